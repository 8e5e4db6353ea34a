// DLG v2: framing, compression, sequence numbers, the request tags, the call
// loop with its batch rules, the response writer and the pending call.
#include "web/webd2/protocol/dlgv2.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

// Room in front of the results for the response header ([L][U][sequence]
// [status][1][size][count]); at least DLGV2_RESPONSE_SIZE_PREFIX of it stays
// for L and U.
inline constexpr uint32_t DLGV2_RESPONSE_PREFIX = 31;
// L and U are each varints of at most VAI_MAX bytes. frame_send and dlgv2_deflate_frame write them
// backward into this room in front of the body.
inline constexpr uint32_t DLGV2_RESPONSE_SIZE_PREFIX = 10;

// Per-worker zlib streams and buffers, created by worker_state on first use and kept for the
// worker's later requests. The streams are initialised lazily and reset for each message; the ok
// flags tell the destructor which streams to end.
struct dlgv2_worker {
    z_stream inf{};
    z_stream def{};
    bool inf_ok = false;
    bool def_ok = false;
    srv_buf_ptr in;    // the inflated request
    srv_buf_ptr resp;  // the response under construction
    srv_buf_ptr z;     // the deflated response

    ~dlgv2_worker()
    {
        if (inf_ok)
            inflateEnd(&inf);
        if (def_ok)
            deflateEnd(&def);
    }
};

void dlgv2_worker_free::operator()(dlgv2_worker *p) const { delete p; }

namespace {

const conf_limits &limits() { return g_conf->limits; }

uint32_t max_message()
{
    // Without a configuration the cap is 64 MiB; a configured size of 0 or less falls back to 1024
    // bytes.
    int32_t m = g_conf ? g_conf->limits.MaxDlgMessageSize : (64 << 20);
    return m > 0 ? (uint32_t)m : 1024u;
}

// The state is created once per worker. The result is null after a failed allocation has been
// reported, and callers turn that into a failure.
dlgv2_worker *worker_state(wctx *w)
{
    if (!w->dlgv2) {
        dlgv2_worker *p = new (std::nothrow) dlgv2_worker;
        if (!p) {
            srv_alloc_failed(sizeof(dlgv2_worker), __FILE__, __LINE__);
            return nullptr;
        }
        w->dlgv2.reset(p);
    }
    return w->dlgv2.get();
}

// The DLG counter: incremented before each request and each response; it
// restarts at 1 rather than becoming negative.
uint32_t next_dlg_seq(dlg_state *d)
{
    // 0x7FFFFFFF is followed by 1, so after the first step the counter is never 0.
    // dlgv2_quit_start reads a nonzero counter as a sign that DLG v2 messages have passed.
    d->dlg_seq = d->dlg_seq >= 0x7FFFFFFFu ? 1u : d->dlg_seq + 1;
    return d->dlg_seq;
}

// Reads an unsigned varint from the front of data without logging: 1 read
// (*len bytes), 0 more bytes needed, -1 malformed.
int peek_varint(const char *data, uint32_t avail, uint32_t *out, uint32_t *len)
{
    // Seven bits per byte, low group first, with the high bit marking that more bytes follow:
    // bytes AC 02 give 0x2C + (2 << 7) = 300 with *len 2. The last allowed byte may carry only its
    // low 4 bits.
    uint32_t v = 0;
    for (uint32_t i = 0; i < VAI_MAX; ++i) {
        if (i >= avail)
            return 0;
        auto b = (uint8_t)data[i];
        if (i == VAI_MAX - 1 && (b & 0xF0) != 0)
            return -1;  // beyond 32 bits, or a sixth byte
        v |= (uint32_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = v;
            *len = i + 1;
            return 1;
        }
    }
    return -1;
}

}  // namespace

// Deflates body into st->z behind the reserve, then writes L and U into the reserve just before
// the deflated bytes so the frame is one contiguous span. L counts U's varint plus the data: a
// 1000-byte body deflated to 300 bytes gives U 1000 (2 bytes) and L 302 (2 bytes), a 304-byte
// frame. err is set only for zlib failures.
int dlgv2_deflate_frame(wctx *w, std::span<const char> body, std::span<const char> *out, dlgv2_zerr *err)
{
    dlgv2_worker *st = worker_state(w);
    if (!st)
        return -1;
    if (!st->def_ok) {
        // The first use initialises the stream; later uses reset it and keep its allocations.
        if (int rc = deflateInit(&st->def, Z_DEFAULT_COMPRESSION); rc != Z_OK) {
            *err = {"deflateInit", rc};
            return -1;
        }
        st->def_ok = true;
    } else if (int rc = deflateReset(&st->def); rc != Z_OK) {
        *err = {"deflate", rc};
        return -1;
    }
    const auto body_len = (uint32_t)body.size();
    // deflateBound leaves enough room for a single Z_FINISH call, so any result other than
    // Z_STREAM_END is an error.
    const uLong bound = deflateBound(&st->def, body_len);
    char *z = srv_buf_resize(st->z, DLGV2_RESPONSE_SIZE_PREFIX + bound);
    if (!z)
        return -1;
    st->def.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    st->def.avail_in = body_len;
    st->def.next_out = reinterpret_cast<Bytef *>(z + DLGV2_RESPONSE_SIZE_PREFIX);
    st->def.avail_out = (uInt)bound;
    if (int rc = deflate(&st->def, Z_FINISH); rc != Z_STREAM_END) {
        *err = {"deflate", rc};
        return -1;
    }
    // After the reset, total_out is this body's compressed length.
    const auto zlen = (uint32_t)st->def.total_out;
    const uint32_t l = varint_size(body_len) + zlen;
    const uint32_t pre = varint_size(l) + varint_size(body_len);
    char *p = z + DLGV2_RESPONSE_SIZE_PREFIX - pre;
    uint32_t n = varint_encode(std::span<char>(p, VAI_MAX), l);
    varint_encode(std::span<char>(p + n, VAI_MAX), body_len);
    *out = std::span<const char>(p, pre + zlen);
    return 0;
}

namespace {

// Frames the body at b[start, used) (with at least DLGV2_RESPONSE_SIZE_PREFIX
// bytes free in front of it) and sends it, deflated when the application's
// DlgCompressionThreshold is above 0 and the body exceeds it. 0, or 1.
int frame_send(wctx *w, ssn *s, conn *c, srv_buf_ptr &b, uint32_t start)
{
    // An uncompressed frame is [L][0][body]: the U of 0 marks it, so L = body + 1. A 200-byte body
    // gives L 201 in two bytes, so three bytes are written before start.
    const uint32_t body_len = srv_buf_used(b.get()) - start;
    const int32_t threshold = s->app ? s->app->compression_threshold : 0;
    if (threshold > 0 && body_len > (uint32_t)threshold) {
        std::span<const char> framed;
        dlgv2_zerr err;
        if (dlgv2_deflate_frame(w, std::span<const char>(b->data + start, body_len), &framed, &err) != 0) {
            // Failures outside zlib leave err.what unset and are not logged here.
            if (err.what)
                gdebug_msg('D', 0, SRV_CONN_FMT " failed to encode response, %s: %d", SRV_CONN_ARGS(c), err.what,
                           err.rc);
            return 1;
        }
        return srv_send(c, framed.data(), framed.size()) == 0 ? 0 : 1;
    }
    const uint32_t l = body_len + 1;
    const uint32_t pre = varint_size(l) + 1;
    SRV_ASSERT(start >= pre);
    char *p = b->data + start - pre;
    uint32_t n = varint_encode(std::span<char>(p, VAI_MAX), l);
    p[n] = 0;
    return srv_send(c, p, pre + body_len) == 0 ? 0 : 1;
}

// Sends the response whose results follow the reserve in b.
int send_response(wctx *w, ssn *s, conn *c, srv_buf_ptr &b, uint32_t results)
{
    // The results sit at DLGV2_RESPONSE_PREFIX, and a 0 is appended behind them, outside size. The
    // header is then written so that it ends exactly where the results begin: sequence 5 with 3
    // results in 40 bytes gives size 1 + 40 = 41, a 5-byte header and start 26.
    SRV_ASSERT(srv_buf_used(b.get()) >= DLGV2_RESPONSE_PREFIX);
    const uint32_t result_bytes = srv_buf_used(b.get()) - DLGV2_RESPONSE_PREFIX;
    if (varint_put(b, 0) != 0)
        return 1;
    // Each response takes the next counter value, as each request did.
    const uint32_t seq = next_dlg_seq(s->dlg);
    const uint32_t size = varint_size(results) + result_bytes;
    const uint32_t hdr = varint_size(seq) + 1 + 1 + varint_size(size) + varint_size(results);
    SRV_ASSERT(hdr + DLGV2_RESPONSE_SIZE_PREFIX <= DLGV2_RESPONSE_PREFIX);
    const uint32_t start = DLGV2_RESPONSE_PREFIX - hdr;
    char *p = b->data + start;
    p += varint_encode(std::span<char>(p, VAI_MAX), seq);
    *p++ = 0;  // status 0
    *p++ = 1;  // the results tag
    p += varint_encode(std::span<char>(p, VAI_MAX), size);
    varint_encode(std::span<char>(p, VAI_MAX), results);
    return frame_send(w, s, c, b, start);
}

// The short error form [sequence][status][1][1][0][0]; the counter moves on
// as for any response.
int send_short_error(wctx *w, ssn *s, conn *c, int status)
{
    // Uses a fresh buffer whose first DLGV2_RESPONSE_SIZE_PREFIX bytes stay free for frame_send,
    // leaving the worker's response buffer untouched.
    srv_buf_ptr b;
    if (!srv_buf_resize(b, DLGV2_RESPONSE_SIZE_PREFIX))
        return 1;
    const uint32_t seq = next_dlg_seq(s->dlg);
    if (varint_put(b, seq) != 0 || varint_put_signed(b, status) != 0 || varint_put(b, 1) != 0 ||
        varint_put(b, 1) != 0 || varint_put(b, 0) != 0 || varint_put(b, 0) != 0)
        return 1;
    return frame_send(w, s, c, b, DLGV2_RESPONSE_SIZE_PREFIX);
}

// Inflates a request body of u bytes; 0, or -1 after logging.
int inflate_body(wctx *w, conn *c, std::span<const char> z, uint32_t u, std::span<const char> *out)
{
    // The inflater is initialised on first use and reset for each later body.
    dlgv2_worker *st = worker_state(w);
    if (!st)
        return -1;
    int rc;
    if (!st->inf_ok) {
        rc = inflateInit(&st->inf);
        if (rc != Z_OK) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request, inflateInit: %d", SRV_CONN_ARGS(c), rc);
            return -1;
        }
        st->inf_ok = true;
    } else if ((rc = inflateReset(&st->inf)) != Z_OK) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request, inflate: %d", SRV_CONN_ARGS(c), rc);
        return -1;
    }
    // One byte more than announced: a stream that would pass U shows as
    // output in it, and stops there.
    char *buf = srv_buf_resize(st->in, (size_t)u + 1);
    if (!buf)
        return -1;
    st->inf.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.data()));
    st->inf.avail_in = (uInt)z.size();
    st->inf.next_out = reinterpret_cast<Bytef *>(buf);
    st->inf.avail_out = u + 1;
    rc = inflate(&st->inf, Z_FINISH);
    const auto got = (uint32_t)st->inf.total_out;
    // Success needs Z_STREAM_END with exactly u bytes out and all input used. A stream that is
    // longer or shorter, or that is followed by extra input, fails. Z_BUF_ERROR means the output
    // room or the input ran out.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
        if (rc != Z_STREAM_END || got != u || st->inf.avail_in != 0) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request, compressed data is inconsistent (%u)",
                       SRV_CONN_ARGS(c), got);
            return -1;
        }
        *out = std::span<const char>(buf, u);
        return 0;
    }
    gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request, inflate: %d", SRV_CONN_ARGS(c), rc);
    return -1;
}

// The outcome of decoding and running one request.
struct req_result {
    int status = 0;        // not 0: the request failed with it
    bool pending = false;  // a call waits for the browser
    // Counts the results written so far; a pending call's own result is not included.
    uint32_t results = 0;
};

int read_object_table(conn *c, std::span<const char> tag, uint32_t *off, dlg_tables *t)
{
    uint32_t n;
    if (dlg_get_varint(tag, &n, off) != 0)
        return -1;
    // Each entry takes at least two bytes: a count beyond that is a lie.
    if (n > (tag.size() - *off) / 2) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: %u object entries in %u bytes", SRV_CONN_ARGS(c), n,
                   (uint32_t)(tag.size() - *off));
        return -1;
    }
    // The count is checked before reserving, so a forged count cannot force a large allocation: 3
    // entries in 5 remaining bytes are refused, as 3 > 5 / 2.
    t->objs.reserve(n);
    // Entries are numbered from 1 and each names an earlier entry as its parent, so the first
    // entry can only have parent 0.
    for (uint32_t i = 1; i <= n; ++i) {
        const char *p;
        uint32_t l, parent;
        if (dlg_get_bytes(tag, &p, &l, off) != 0 || dlg_get_varint(tag, &parent, off) != 0)
            return -1;
        // Parents come first: no cycles and no forward references.
        if (parent >= i) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: object entry %u has parent entry %u",
                       SRV_CONN_ARGS(c), i, parent);
            return -1;
        }
        // The names are views into the request body, so the tables live only as long as the body
        // does.
        t->objs.push_back({std::string_view(p, l), parent});
    }
    return 0;
}

int read_attribute_table(conn *c, std::span<const char> tag, uint32_t *off, dlg_tables *t)
{
    uint32_t n;
    if (dlg_get_varint(tag, &n, off) != 0)
        return -1;
    // A count above the remaining bytes is refused before reserving.
    if (n > tag.size() - *off) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: %u attribute entries in %u bytes", SRV_CONN_ARGS(c),
                   n, (uint32_t)(tag.size() - *off));
        return -1;
    }
    t->attrs.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const char *p;
        uint32_t l;
        if (dlg_get_bytes(tag, &p, &l, off) != 0)
            return -1;
        t->attrs.emplace_back(p, l);
    }
    return 0;
}

// The batch rule: whether a call's status ends the calls of its request.
bool batch_stops(uint32_t code, int status)
{
    // CREATE and SET stop the batch on any error; DELETE, DRAW and DO stop it only when the object
    // is missing; other calls never stop it.
    switch (code) {
    case DLG_CREATE:
    case DLG_SET: return status != 0;
    case DLG_DELETE:
    case DLG_DRAW:
    case DLG_DO: return status == DLG_E_NO_OBJECT;
    default: return false;
    }
}

// Calls that take the continue bit as their flag; the others clear it.
bool takes_continue(uint32_t code)
{
    switch (code) {
    case DLG_CREATE:
    case DLG_DELETE:
    case DLG_SET:
    case DLG_DRAW:
    case DLG_CLOSE_ALL:
    case DLG_APP_MESSAGE: return true;
    default: return false;
    }
}

// Tag 3: the calls. Sets *stopped when the batch rule skipped the rest.
int run_calls(wctx *w, ssn *s, conn *c, std::span<const char> tag, uint32_t *off, const dlg_tables &t,
              srv_buf_ptr &resp, req_result *rr)
{
    // One dlg_call_ctx serves every call. x.off carries the position through each call's
    // arguments, RQ_LAST marks the final call, and w->out is emptied before each call so that no
    // records are left over from the previous one.
    uint32_t n;
    if (dlg_get_varint(tag, &n, off) != 0)
        return -1;
    dlg_call_ctx x;
    x.s = s;
    x.c = c;
    x.body = tag;
    x.t = &t;
    x.resp = &resp;
    x.send = &w->out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = *off;
        uint32_t code;
        if (dlg_get_varint(tag, &code, off) != 0)
            return -1;
        if (!dlg_call_known(code)) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: unexpected DLG call %u, offset: %u",
                       SRV_CONN_ARGS(c), code, at);
            return -1;
        }
        if (dlg_call_must_be_last(code) && i + 1 < n) {
            gdebug_msg('D', 1, SRV_CONN_FMT " request %d unexpectedly followed by %u more requests, offset: %u",
                       SRV_CONN_ARGS(c), (int)code, n - i - 1, at);
            return -1;
        }
        // While the dialog's flags hold DLG_F_ASYNC_CONTINUE, the calls listed in takes_continue
        // never stop the batch.
        const bool cont = takes_continue(code) && (s->dlg->flags & DLG_F_ASYNC_CONTINUE);
        x.off = *off;
        x.flags = i + 1 == n ? (uint32_t)RQ_LAST : 0u;
        srv_buf_set_used(w->out.get(), 0);
        int st = dlg_call(x, code);
        *off = x.off;
        // A failed call fails the whole request; a failure without its own status counts as a
        // protocol error.
        if (st == DLG_CALL_FAIL) {
            rr->status = x.fail_status ? x.fail_status : (int)DLG_E_PROTOCOL;
            return 1;
        }
        rr->results++;
        // A waiting call must be the last. dlgv2_send_pending adds its result once the browser has
        // answered.
        if (st == DLG_CALL_PENDING) {
            rr->results--;  // its result comes with the browser's answer
            rr->pending = true;
            SRV_ASSERT(i + 1 == n);
            return 0;
        }
        // Stopping jumps to the tag's end so that run_request's size check passes. The unread
        // calls give no results, and the calls already run are still answered.
        if (!cont && batch_stops(code, st)) {
            *off = (uint32_t)tag.size();  // on after the calls tag
            return 0;
        }
    }
    return 0;
}

// Decodes and runs the request body. -1 a decoding failure (logged).
int run_request(wctx *w, ssn *s, conn *c, std::span<const char> body, srv_buf_ptr &resp, req_result *rr)
{
    // The request's sequence must equal the counter dlgv2_recv has just advanced, and no earlier
    // call may still be waiting for its answer.
    dlg_state *d = s->dlg;
    uint32_t off = 0;
    uint32_t seq;
    if (dlg_get_varint(body, &seq, &off) != 0)
        return -1;
    if (seq != d->dlg_seq) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: unexpected sequence %u, expected: %d", SRV_CONN_ARGS(c),
                   seq, (int)d->dlg_seq);
        return -1;
    }
    if (d->pending.call) {
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected pending call %d", SRV_CONN_ARGS(c), (int)d->pending.call);
        return -1;
    }
    if (!srv_buf_resize(resp, DLGV2_RESPONSE_PREFIX)) {
        rr->status = DLG_E_MEMORY;
        return 1;
    }
    dlg_tables t;
    // Tags must rise strictly, so each appears at most once and any of them may be absent. A tag
    // of 0 or above 3 ends decoding, and the rest of the body is ignored.
    uint32_t expect = 1;
    while (off < body.size()) {
        const uint32_t at = off;
        uint32_t tag, size;
        if (dlg_get_varint(body, &tag, &off) != 0)
            return -1;
        if (tag == 0 || tag > 3)
            break;
        // Nothing may follow a call that waits for the browser.
        if (rr->pending) {
            gdebug_msg('D', 1, SRV_CONN_FMT " unexpected pending call %d, tag: %u, offset: %u", SRV_CONN_ARGS(c),
                       (int)d->pending.call, tag, at);
            return -1;
        }
        if (tag < expect) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: unexpected tag %u, expected: %u, offset: %u",
                       SRV_CONN_ARGS(c), tag, expect, at);
            return -1;
        }
        if (dlg_get_varint(body, &size, &off) != 0)
            return -1;
        if (size > body.size() - off) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: tag %u size mismatch, offset: %u, received: %u, expected: %u",
                       SRV_CONN_ARGS(c), tag, off, (uint32_t)(body.size() - off), size);
            return -1;
        }
        const uint32_t begin = off;
        // Readers see the body cut at the tag's end, so they cannot run past it while their
        // offsets stay relative to the body.
        std::span<const char> in_tag = body.first(begin + size);
        int rc = 0;
        switch (tag) {
        case 1: rc = read_object_table(c, in_tag, &off, &t); break;
        case 2: rc = read_attribute_table(c, in_tag, &off, &t); break;
        default: rc = run_calls(w, s, c, in_tag, &off, t, resp, rr); break;
        }
        if (rc != 0)
            return rc;
        // Each reader must use exactly the bytes its tag announced.
        if (off - begin != size) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: tag %u size mismatch, offset: %u, received: %u, expected: %u",
                       SRV_CONN_ARGS(c), tag, begin, off - begin, size);
            return -1;
        }
        expect = tag + 1;
    }
    return 0;
}

// A worker keeps its buffers between requests, but not one that a large
// message grew.
void release_large(srv_buf_ptr &b)
{
    // Buffers above 1 MiB are freed, so one large message does not keep memory in the worker.
    if (b && b->allocated > (1u << 20))
        srv_buf_free(b);
}

// Drops the pending call (its response buffer with it).
void drop_pending(dlg_state *d) { d->pending = dlg_pending{}; }

// Fails the current request: the short error form, then the connection ends.
int fail_request(wctx *w, ssn *s, conn *c, int status)
{
    // The outcome of the send does not matter, because returning 1 ends the connection either way.
    send_short_error(w, s, c, status);
    return 1;
}

} // namespace

// Switches the connection to DLG v2. Unless a close is already under way, the idle timeout (0 when
// none is set) replaces the message timeout and the worker takes over closing. The handler becomes
// dlgv2_recv with state 0.
void dlgv2_start(conn *c)
{
    ssn *s = c->ssn;
    if (!c->has(CONN_CLOSE_SENT) && !c->has(CONN_CLOSE_PENDING)) {
        srv_conn_timer_set(c, s && s->app && s->app->idle_timeout > 0 ? s->app->idle_timeout : 0);
        c->flags |= CONN_CLOSE_BY_WORKER;
    }
    c->cb = dlgv2_recv;
    c->state = 0;
}

// Sends the answer of a completed pending call. A failure status fails the request; otherwise the
// stored response goes out with one more result for the call itself. The pending state is dropped
// first, even when there is no connection to send to, and nothing happens when no call waits or
// the call is not done.
int dlgv2_send_pending(wctx *w, ssn *s, conn *c)
{
    dlg_state *d = s->dlg;
    if (!d || !d->pending.call || !d->pending.done)
        return 0;
    const int status = d->pending.status;
    srv_buf_ptr resp = std::move(d->pending.response);
    const uint32_t results = d->pending.results + 1;
    drop_pending(d);
    if (!c)
        return 0;
    if (status != 0)
        return fail_request(w, s, c, status);
    if (!resp || srv_buf_used(resp.get()) < DLGV2_RESPONSE_PREFIX)
        return fail_request(w, s, c, DLG_E_MEMORY);
    return send_response(w, s, c, resp, results);
}

int dlgv2_recv(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    if (!s->dlg) {
        gdebug_msg('D', 1, SRV_CONN_FMT " DLG v2 request without dialog state", SRV_CONN_ARGS(c));
        return 1;
    }
    // An answer the browser completed is sent first, from here, where no
    // WebSocket lock is held.
    if (s->dlg->pending.call && s->dlg->pending.done && dlgv2_send_pending(w, s, c) != 0)
        return 1;

    // Read at most one message: its L first, then exactly the rest.
    const uint32_t cap = max_message();
    uint32_t l = 0, lsize = 0;
    bool have_l = false, got_new = false;
    // With L unknown, pass 0 reads at most VAI_MAX bytes; once L is known, a pass reads up to the
    // message's end. More bytes than the message holds fail the connection without an answer.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t used = srv_buf_used(c->io.get());
        int pr = peek_varint(srv_buf_data(c->io.get()), used, &l, &lsize);
        if (pr < 0) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size", SRV_CONN_ARGS(c));
            // The counter advances as if the request had been taken, so the short error carries
            // that request's sequence.
            next_dlg_seq(s->dlg);
            return fail_request(w, s, c, DLG_E_PROTOCOL);
        }
        have_l = pr == 1;
        if (have_l && l > cap) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                       SRV_CONN_ARGS(c), l, cap);
            next_dlg_seq(s->dlg);
            return fail_request(w, s, c, DLG_E_PROTOCOL);
        }
        // L = 300 in 2 bytes gives a target of 302 bytes.
        const uint32_t target = have_l ? lsize + l : VAI_MAX;
        if (have_l && used >= target)
            break;
        uint32_t want = target;
        int rc = srv_recv_avail(c, &want);
        if (rc < 0)
            return 1;
        if (rc == 1)
            break;
        got_new = true;
        if (have_l && want > target) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                       SRV_CONN_ARGS(c), want, target);
            return 1;
        }
    }
    const uint32_t used = srv_buf_used(c->io.get());
    // With no bytes there is nothing to do, and the timer stays as it was.
    if (used == 0)
        return 0;
    if (!have_l) {
        int pr = peek_varint(srv_buf_data(c->io.get()), used, &l, &lsize);
        have_l = pr == 1;
    }
    if (!have_l || used < lsize + l) {
        // A message has begun: it must be complete within MessageTimeout
        // of its last bytes.
        if (got_new && !c->has(CONN_CLOSE_SENT) && !c->has(CONN_CLOSE_PENDING))
            srv_conn_timer_set(c, limits().MessageTimeout);
        return 0;
    }
    // Bytes beyond one message fail the connection without an answer.
    if (used > lsize + l) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), used, lsize + l);
        return 1;
    }
    // An application silent for DlgIdleTimeout ends the session; a DO may
    // wait that long for the user.
    if (!c->has(CONN_CLOSE_SENT) && !c->has(CONN_CLOSE_PENDING)) {
        srv_conn_timer_set(c, s->app->idle_timeout > 0 ? s->app->idle_timeout : 0);
        c->flags |= CONN_CLOSE_BY_WORKER;
    }
    // The request takes the next counter value, and run_request requires the request to carry that
    // value.
    next_dlg_seq(s->dlg);

    // The message is [U][body]. U 0 marks an uncompressed body; otherwise the body must inflate to
    // exactly U bytes, which are capped like L.
    std::span<const char> msg(c->io->data + lsize, l);
    uint32_t off = 0;
    uint32_t u;
    if (dlg_get_varint(msg, &u, &off) != 0)
        return fail_request(w, s, c, DLG_E_PROTOCOL);
    std::span<const char> body = msg.subspan(off);
    if (u > 0) {
        if (u > cap) {
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: inflated size %u, max: %u", SRV_CONN_ARGS(c), u,
                       cap);
            return fail_request(w, s, c, DLG_E_PROTOCOL);
        }
        if (inflate_body(w, c, body, u, &body) != 0)
            return fail_request(w, s, c, DLG_E_PROTOCOL);
    }

    dlgv2_worker *st = worker_state(w);
    if (!st)
        return fail_request(w, s, c, DLG_E_MEMORY);
    // The worker's response buffer is reused from its start.
    srv_buf_set_used(st->resp.get(), 0);
    req_result rr;
    int rc = run_request(w, s, c, body, st->resp, &rr);
    if (u > 0)
        release_large(st->in);
    srv_buf_set_used(w->out.get(), 0);
    // A failed request drops any pending call it made along with its input, and is answered with
    // the short error: DLG_E_PROTOCOL for decoding failures, otherwise the failed call's status.
    if (rc != 0) {
        if (rr.pending)
            drop_pending(s->dlg);
        srv_buf_set_used(c->io.get(), 0);
        return fail_request(w, s, c, rc < 0 ? DLG_E_PROTOCOL : rr.status);
    }
    srv_buf_set_used(c->io.get(), 0);
    // A waiting call keeps its response buffer in the session until dlgv2_send_pending sends it;
    // the worker's buffer is allocated anew by the next request's resize.
    if (rr.pending) {
        dlg_pending &p = s->dlg->pending;
        p.results = rr.results;
        p.response = std::move(st->resp);
        return 0;
    }
    // Large buffers are released only after the send.
    rc = send_response(w, s, c, st->resp, rr.results);
    release_large(st->resp);
    release_large(st->z);
    return rc;
}

void dlgv2_register()
{
    worker_register_handler(dlgv2_recv, SSN_DLGV2);
}

// Marks the pending call answered with status 0. When the application's connection exists, it
// acquires the session for SSN_DLGV2 so that dlgv2_recv sends the answer. Returns -1 when no call
// waits or the call is already done.
int dlgv2_complete(ssn *s)
{
    dlg_state *d = s->dlg;
    if (!d || !d->pending.call || d->pending.done)
        return -1;
    d->pending.done = true;
    d->pending.status = 0;
    // Without the application's connection there is no one to answer (and
    // no readiness for the drain to re-arm).
    if (s->conn_dlg)
        ssn_acquire(s, SSN_DLGV2);
    return 0;
}

// Works like dlgv2_complete but records a failure status, with 0 becoming DLG_E_PROTOCOL. It
// returns the status it was given so the caller can pass it on, and does nothing when no
// unanswered call waits.
int dlgv2_fail(ssn *s, int status)
{
    dlg_state *d = s->dlg;
    if (d && d->pending.call && !d->pending.done) {
        d->pending.done = true;
        d->pending.status = status ? status : (int)DLG_E_PROTOCOL;
        if (s->conn_dlg)
            ssn_acquire(s, SSN_DLGV2);
    }
    return status;
}

// Fills the waiting DO's or popup's response with the quit outcome and marks it done; any other
// pending state gives DLG_E_PROTOCOL. A quit_status of 650 or more becomes status quit_status -
// 649, so 651 gives 2. Below that, a popup reports 0 and -1, and a DO reports the quit rule with
// the path of its object's root dialog, or an empty path if the object is gone.
int dlgv2_quit(ssn *s)
{
    dlg_state *d = s->dlg;
    if (!d || d->pending.done || (d->pending.call != DLG_DO && d->pending.call != DLG_POPUP))
        return DLG_E_PROTOCOL;
    const app &a = *s->app;
    srv_buf_ptr &b = d->pending.response;
    int rc;
    if (d->pending.call == DLG_POPUP) {
        if (a.quit_status >= 650)
            rc = varint_put(b, DLG_R_POPUP) | varint_put_signed(b, a.quit_status - 649) | varint_put_signed(b, 0);
        else
            rc = varint_put(b, DLG_R_POPUP) | varint_put_signed(b, 0) | varint_put_signed(b, -1);
    } else if (a.quit_status >= 650) {
        rc = dlg_put_status(b, a.quit_status - 649);
    } else {
        obj *o = dlg_obj_by_id(s, d->pending.obj_id);
        obj *root = o ? dlg_obj_root(o) : nullptr;
        rc = dlg_put_do_rule(b, a.quit_rule, root ? dlg_obj_path(s, root) : std::string());
    }
    // The put results are ORed together, so any nonzero one counts as a memory failure.
    if (rc != 0)
        return DLG_E_MEMORY;
    d->pending.done = true;
    d->pending.status = 0;
    return 0;
}

// Begins ending the session from the server side. Under the connection lock it ends any DO or
// popup the browser had, gives the application quit_timeout seconds, marks the close as sent and
// answers any pending call. Returns 1 when the quit began and any answer was sent, otherwise 0.
int dlgv2_quit_start(wctx *w, ssn *s)
{
    conn *c = s->conn_dlg;
    if (!c || !s->dlg || !s->app)
        return 0;
    const app &a = *s->app;
    // There is nothing to report without a status of 650 or more or a positive rule, or without a
    // timeout of at least 1.
    if ((a.quit_status < 650 && a.quit_rule <= 0) || a.quit_timeout < 1)
        return 0;
    srv_conn_lock(c);
    // Only a connection that speaks DLG v2 (its handler, or none after its
    // idle timer expired) can be answered in DLG v2.
    const bool v2 = c->cb == dlgv2_recv || (c->cb == nullptr && s->dlg->dlg_seq != 0);
    // A connection of another session, a closed one, or one whose close is already sent or not
    // handled by the worker is left alone.
    if (c->ssn != s || !v2 || c->has(CONN_CLOSED) || c->has(CONN_CLOSE_SENT) || !c->has(CONN_CLOSE_BY_WORKER)) {
        srv_conn_unlock(c);
        return 0;
    }
    dlg_state *d = s->dlg;
    // A call that is already done counts as none; a waiting call other than DO or popup prevents
    // the quit.
    const uint32_t call = d->pending.done ? 0 : d->pending.call;
    if (call && call != DLG_DO && call != DLG_POPUP) {
        srv_conn_unlock(c);
        return 0;
    }
    if (call) {
        // The browser's DO or popup is over before the DLG side says so.
        srv_buf_set_used(w->out.get(), 0);
        dlg_do_end(s, nullptr, &w->out, false);
        srv_buf_set_used(w->out.get(), 0);
    }
    srv_conn_timer_set(c, a.quit_timeout);
    c->cb = dlgv2_recv;
    // The worker no longer closes on its own, and CONN_CLOSE_SENT keeps later requests in
    // dlgv2_recv from resetting the timer.
    c->flags = (uint16_t)((c->flags | CONN_CLOSE_SENT) & ~CONN_CLOSE_BY_WORKER);
    int rc = 1;
    // A waiting DO or popup gets the quit answer; otherwise an answer already completed is sent. A
    // failure in either makes the result 0.
    if (call && (dlgv2_quit(s) != 0 || dlgv2_send_pending(w, s, c) != 0))
        rc = 0;
    else if (d->pending.call && d->pending.done && dlgv2_send_pending(w, s, c) != 0)
        rc = 0;
    gdebug_msg('D', 2, SRV_CONN_FMT " closing: the application has %d s to end", SRV_CONN_ARGS(c), a.quit_timeout);
    srv_conn_unlock(c);
    return rc;
}
