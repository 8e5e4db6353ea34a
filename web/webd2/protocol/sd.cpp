// Application start: the start-service client.
#include "web/webd2/protocol/sd.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "vest/util/des.h"
#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/dlgv1.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/sd_internal.h"
#include "web/webd2/protocol/sd_port.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

// Request codes that the start service is sent; enter() picks one for each state, and a reply is
// read according to the state that sent its request.
enum : uint16_t { SD_REQ_TLS = 2, SD_REQ_LOGIN = 10, SD_REQ_LOGIN_GROUPS = 12, SD_REQ_START = 23 };

// Reads a big-endian 16-bit value, so bytes 0x01 0x02 give 258; the caller must make sure that two
// bytes are there.
uint16_t get16(const char *p) { return (uint16_t)((uint8_t)p[0] << 8 | (uint8_t)p[1]); }

// ---------------------------------------------------------------- writing

// A start-service message composed at the end of the worker's buffer: a
// reserved length, then the payload.
struct sd_msg {
    // The worker whose out buffer holds the message; the message is written after whatever that
    // buffer already holds.
    wctx *w;
    // Offset in the out buffer where this message begins; the destructor cuts the buffer back to
    // it.
    uint32_t start;
    // Once set, every later write is skipped and send() returns -1, so the callers need to check
    // only once, at the end.
    bool failed = false;

    // Reserves the 4-byte length prefix at once; send() fills it in when the payload size is
    // known.
    explicit sd_msg(wctx *wc) : w(wc), start(srv_buf_used(wc->out.get()))
    {
        if (!srv_buf_append(w->out, 4))
            failed = true;
    }
    // The message is wiped from the buffer: a login carries the enciphered
    // password.
    ~sd_msg()
    {
        // The wipe and cut-back run whether or not the message was sent, so the buffer always
        // leaves in the state it had before the message.
        uint32_t used = srv_buf_used(w->out.get());
        if (used > start)
            memset(w->out->data + start, 0, used - start);
        srv_buf_set_used(w->out.get(), start);
    }

    // Appends two big-endian bytes of v; any higher bits are dropped.
    void u16(uint32_t v)
    {
        char *p = failed ? nullptr : srv_buf_append(w->out, 2);
        if (!p) {
            failed = true;
            return;
        }
        p[0] = (char)(v >> 8);
        p[1] = (char)v;
    }
    // Appends four bytes through set32, the same encoding that send() uses for the length prefix.
    void u32(uint32_t v)
    {
        char *p = failed ? nullptr : srv_buf_append(w->out, 4);
        if (!p) {
            failed = true;
            return;
        }
        set32(p, v);
    }
    // A string: u16 length with the NUL, the bytes, the NUL. A text of 65535
    // bytes or more cannot be sent: its length would wrap.
    void str(std::string_view t)
    {
        // The length field counts the NUL, so 65534 bytes gives 65535, the largest value that
        // fits; 65535 bytes would need 65536.
        if (t.size() >= 65535) {
            failed = true;
            return;
        }
        // For "abc" this writes 00 04, then a b c 00: six bytes in all.
        u16((uint32_t)t.size() + 1);
        char *p = failed ? nullptr : srv_buf_append(w->out, t.size() + 1);
        if (!p) {
            failed = true;
            return;
        }
        if (!t.empty())
            memcpy(p, t.data(), t.size());
        p[t.size()] = 0;
    }
    // A count of entries that follow; more than 65535 cannot be sent.
    void count(size_t n)
    {
        // Checked here because u16() would otherwise silently drop the high bits of a larger
        // count.
        if (n > 65535)
            failed = true;
        else
            u16((uint32_t)n);
    }
    // Sends the message; the written bytes are wiped afterwards (a login
    // carries the enciphered password).
    int send(conn *c, bool secret = false)
    {
        // The message stays unsent, and the destructor still removes its partial bytes.
        if (failed)
            return -1;
        char *base = w->out->data + start;
        uint32_t len = srv_buf_used(w->out.get()) - start;
        // The prefix counts only the payload: a lone u16 code makes len 6 and a prefix of 2.
        set32(base, len - 4);
        // The secret flag goes to srv_send_flags for the login, which carries the enciphered
        // password.
        return srv_send_flags(c, base, len, secret ? SRV_SEND_SECRET : 0);
    }
};

// The first message after connecting: a fixed 8-byte tag, two 16-bit values and two strings, as
// fixed in the code.
int sd_send_startup(wctx *w, conn *c)
{
    // The constructor can fail to reserve room, so the tag append below is skipped in that case
    // and the failure is carried into send().
    sd_msg m(w);
    if (char *p = m.failed ? nullptr : srv_buf_append(w->out, 8))
        memcpy(p, "VX.VESTD", 8);
    else
        m.failed = true;
    m.u16(5);
    m.u16(1234);
    m.str("WIN32/Ix86");
    m.str("ISO8859/1");
    return m.send(c);
}

// ---------------------------------------------------------------- reading

// Reads the fields of one received message; failures are logged with the
// offset in the message (counted after the length).
struct sd_reader {
    // Used only to name the connection in the failure log.
    const conn *c;
    // The payload after the length prefix; the string views returned by str() point into it, so
    // they last only until the receive buffer is reset.
    std::span<const char> p;
    // Read position in the payload; every advance is checked against its size first, so it never
    // passes the end.
    uint32_t off = 0;
    bool failed = false;

    // Only the first failure is logged, because every later read fails at once; the offset logged
    // adds 4 for the prefix.
    void fail(const char *what)
    {
        if (!failed)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode %s at message offset %u", SRV_CONN_ARGS(c),
                       what, off + 4);
        failed = true;
    }
    // Returns 0 on failure, so the caller must test failed rather than the value.
    uint16_t u16()
    {
        if (failed || p.size() - off < 2) {
            fail("UINT16");
            return 0;
        }
        uint16_t v = get16(p.data() + off);
        off += 2;
        return v;
    }
    // Wire form: a 16-bit length that counts a final NUL, then the bytes. 00 04 a b c 00 gives
    // "abc" and moves off by 6.
    std::string_view str()
    {
        if (failed || p.size() - off < 2) {
            fail("STRING");
            return {};
        }
        uint32_t n = get16(p.data() + off);
        // A zero length, a length that runs past the payload, or a last byte that is not NUL all
        // fail.
        if (n == 0 || p.size() - off - 2 < n || p[off + 2 + n - 1] != 0) {
            fail("STRING");
            return {};
        }
        std::string_view t(p.data() + off + 2, n - 1);
        off += 2 + n;
        return t;
    }
};

// ---------------------------------------------------------------- TLS

std::mutex tls_lk;
// One client context for each key, made on first use and shared by all sessions until sd_cleanup
// frees them; tls_lk guards it.
std::map<std::string, tls_ctx *> tls_ctxs;  // by verify flag and CA file

// Builds the key from the verify flag and the CA file: '0' with no CA file gives "0". The context
// is created while the lock is held, so two threads never create one for the same key.
tls_ctx *client_ctx(const conn *c, const app &a)
{
    if (a.options & APP_OPT_TLS_VERIFY) {
        if (a.tls_ca_file.empty())
            return nullptr;  // the shared context over the system's trust store
    }
    // From here the application either does not verify or names a CA file.
    const bool verify = (a.options & APP_OPT_TLS_VERIFY) != 0;
    std::string key(1, verify ? '1' : '0');
    key.append(a.tls_ca_file.view());
    std::lock_guard<std::mutex> g(tls_lk);
    auto it = tls_ctxs.find(key);
    if (it != tls_ctxs.end())
        return it->second;
    tls_ctx *ctx = tls_setup_client_ctx(verify ? 1 : 0, a.tls_ca_file.empty() ? nullptr : a.tls_ca_file.c_str());
    if (!ctx) {
        gdebug_msg('N', 0, SRV_CONN_FMT " TLS initialization failed", SRV_CONN_ARGS(c));
        return nullptr;
    }
    tls_ctxs.emplace(key, ctx);
    return ctx;
}

// The host part of a Server value: "host", "host:port", "[v6]:port", "[v6]".
std::string server_host(std::string_view server)
{
    // A bracketed form yields what lies inside the brackets: "[::1]:443" gives "::1". With no
    // closing bracket, the rest after '[' is used.
    if (!server.empty() && server[0] == '[') {
        size_t e = server.find(']');
        return std::string(server.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
    }
    size_t colon = server.find(':');
    // Exactly one colon means host:port, so "h:80" gives "h". Any other count, as in a bare "::1",
    // returns the whole value.
    if (colon != std::string_view::npos && server.find(':', colon + 1) == std::string_view::npos)
        return std::string(server.substr(0, colon));
    return std::string(server);
}

// The note about the start service without TLS is logged once per process, across all applications
// and threads, through exchange().
std::atomic<bool> plain_notice_given{false};

// ---------------------------------------------------------------- start failures

// The browser is told that the start failed (when the application shows
// start errors); the caller then fails the handler.
int start_failed(wctx *w, conn *c)
{
    // Always returns 1, whether or not the browser was told.
    ssn *s = c->ssn;
    if (s && (s->app->options & APP_OPT_SHOW_START_ERRORS))
        ws_send_error(w, s, WS_START_FAILED);
    return 1;
}

// Returns 0 when the application does not show start errors, otherwise the result of
// ws_send_error.
int show_error(wctx *w, ssn *s, const char *text)
{
    if (s->app->options & APP_OPT_SHOW_START_ERRORS)
        return ws_send_error(w, s, text);
    return 0;
}

// ---------------------------------------------------------------- requests

int send_login(wctx *w, conn *c, ssn *s, uint16_t code)
{
    // The first string is the login and the second the enciphered password that the greeting reply
    // left in s->ctx.
    sd_msg m(w);
    m.u16(code);
    m.str(s->app->login.view());
    m.str(s->ctx.view());
    int rc = m.send(c, true);
    // The enciphered password is dropped whether or not the send succeeded, so it is sent at most
    // once.
    s->ctx.clear();
    return rc;
}

// The start directory, an empty string field, then the command and environment as counted lists of
// strings.
int send_start(wctx *w, conn *c, const app &a)
{
    sd_msg m(w);
    m.u16(SD_REQ_START);
    m.str(a.start_dir.view());
    m.str("");
    m.count(a.command.size());
    for (const app_text &t : a.command)
        m.str(t.view());
    m.count(a.environment.size());
    for (const app_text &t : a.environment)
        m.str(t.view());
    // Fails on a string of 65535 bytes or more, on more than 65535 entries, or when the buffer
    // cannot grow.
    if (m.failed) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to build the start request", SRV_CONN_ARGS(c));
        return -1;
    }
    return m.send(c);
}

int send_simple(wctx *w, conn *c, uint16_t code)
{
    sd_msg m(w);
    m.u16(code);
    return m.send(c);
}

// Enters state next and sends its request.
int enter(wctx *w, conn *c, ssn *s, uint16_t next)
{
    // The state is set before sending, so the reply that comes back is read as the answer to this
    // request.
    c->state = next;
    switch (next) {
    case SD_TLS: return send_simple(w, c, SD_REQ_TLS);
    case SD_LOGIN: return send_login(w, c, s, SD_REQ_LOGIN);
    case SD_GROUPS: return send_login(w, c, s, SD_REQ_LOGIN_GROUPS);
    // Any other state, in practice SD_VX_RDLG, sends the start request, after which the
    // application's DLG greeting is expected.
    default: return send_start(w, c, *s->app);
    }
}

// With a group list, the login request asks the service for the user's groups as well, which are
// checked in the SD_GROUPS reply.
uint16_t after_login_state(const app &a) { return a.group_list.empty() ? SD_LOGIN : SD_GROUPS; }

int status_application(wctx *w, ssn *s, conn *c)
{
    // The status update is composed after the existing contents of the out buffer and always cut
    // back afterwards, whether or not it was queued.
    uint32_t start = srv_buf_used(w->out.get());
    int rc = varint_put(w->out, STATUS_UPDATE);
    if (rc == 0)
        rc = varint_put(w->out, s->serial);
    if (rc == 0)
        rc = status_put_field(w->out, start, STAT_SSN_PEER_DLG, c->peer);
    if (rc == 0)
        rc = varint_put(w->out, STAT_SSN_LAST_ACTIVE);
    // The login field is left out when the application has no login.
    if (rc == 0 && !s->app->login.empty())
        rc = status_put_field(w->out, start, STAT_SSN_LOGIN, s->app->login.view());
    if (rc == 0)
        rc = status_queue_send(w->out, start);
    srv_buf_set_used(w->out.get(), start);
    return rc;
}

// The application's DLG greeting arrived: answer it and go on with DLG v1.
int greeting(wctx *w, conn *c, ssn *s)
{
    // A fixed 12-byte answer to the greeting; if it cannot be sent, the start fails.
    if (srv_send(c, "\0\0\0\x08" "VX.DLG\x01\x00", 12) != 0)
        return start_failed(w, c);
    s->started = 1;
    if (conn *ws = s->conn_ws) {
        // The browser's connection needs no timer while the application runs.
        srv_conn_lock_other(ws);
        srv_conn_timer_set(ws, 0);
        srv_conn_unlock(ws);
    }
    if (!s->app->dlg_port.empty()) {
        ssn_log(s, "started", 1);
        // The authentication and the saving of the login are only flagged here; sd_deferred
        // applies them later.
        s->deferred |= SD_DEFER_AUTHENTICATED;
    } else {
        gdebug_msg('S', 2, SRV_CONN_FMT " protocol: DLG", SRV_CONN_ARGS(c));
    }
    s->deferred |= SD_DEFER_LOGIN_SAVE;
    // From now on this connection carries DLG: its handler and state change, and the greeting is
    // dropped from the receive buffer.
    c->cb = dlgv1_recv;
    c->kind = "DLG";
    c->state = SD_DLGV1_GET;
    srv_buf_set_used(c->io.get(), 0);
    // A failed status update is only logged; the start still counts as successful.
    if (status_application(w, s, c) != 0)
        gdebug_msg('M', 0, SRV_CONN_FMT " failed to update status (SSN_UPDATE PEER_DLG LOGIN)",
                   SRV_CONN_ARGS(c));
    return 0;
}

// One reply of the start service in the current state.
int reply(wctx *w, conn *c, ssn *s, sd_reader &rd)
{
    // Every reply starts with a status; a nonzero status is followed by an error text.
    uint16_t status = rd.u16();
    if (rd.failed)
        return start_failed(w, c);
    if (status != 0) {
        std::string text(rd.str());
        if (rd.failed)
            return start_failed(w, c);
        const conn *ws = s->conn_ws;
        if (ws)
            gdebug_msg('D', 1, SRV_CONN_FMT " %s from %s", SRV_CONN_ARGS(c), srv_log_escape(text).c_str(), ws->peer.c_str());
        else
            gdebug_msg('D', 1, SRV_CONN_FMT " %s", SRV_CONN_ARGS(c), srv_log_escape(text).c_str());
        show_error(w, s, text.c_str());
        return start_failed(w, c);
    }
    const app &a = *s->app;
    // The states follow this order: SD_GREETING, then SD_TLS when enabled, then SD_LOGIN or
    // SD_GROUPS, then SD_VX_RDLG.
    uint16_t next = SD_VX_RDLG;
    switch (c->state) {
    case SD_GREETING: {
        // The greeting reply carries a challenge; the password is enciphered with it, and the hex
        // result waits in s->ctx for the login request.
        std::string_view challenge = rd.str();
        if (rd.failed)
            return start_failed(w, c);
        if (a.login.empty() || a.password.empty()) {
            gdebug_msg('D', 1, SRV_CONN_FMT " no login or password for '%s'", SRV_CONN_ARGS(c),
                       a.app_id.c_str());
            return start_failed(w, c);
        }
        // s->ctx must be empty here, because it is about to take the enciphered password.
        SRV_ASSERT(s->ctx.empty());
        try {
            std::string hex = des_encipher_password(challenge, a.password.view());
            s->ctx.assign(hex);
            // The local copy is wiped; only s->ctx keeps the enciphered password until send_login
            // clears it.
            des_wipe(hex.data(), hex.size());
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(a.password.size() * 2 + 16, __FILE__, __LINE__);
            return start_failed(w, c);
        }
        // With TLS, the login waits until the handshake is done, so the enciphered password is
        // never sent in clear.
        if (a.options & APP_OPT_TLS) {
            next = SD_TLS;
        } else {
            if (!plain_notice_given.exchange(true))
                gdebug_msg('S', 1, "NOTE: the start service of '%s' is used without TLS: anyone on the path "
                                   "can read the enciphered password",
                           a.app_id.c_str());
            next = after_login_state(a);
        }
        break;
    }
    case SD_TLS: {
        if (!(a.options & APP_OPT_TLS_VERIFY))
            gdebug_msg('S', 1, SRV_CONN_FMT " WARNING: the certificate of '%s' is not verified",
                       SRV_CONN_ARGS(c), a.server.c_str());
        tls_ctx *ctx = client_ctx(c, a);
        // A null context is accepted only when verifying without a CA file; otherwise a null
        // context means setup failed. The handshake runs on this same connection, with the host
        // part of Server as the name.
        if ((!ctx && (!(a.options & APP_OPT_TLS_VERIFY) || !a.tls_ca_file.empty())) ||
            srv_tls_connect(c, server_host(a.server.view()).c_str(), ctx) != 0) {
            gdebug_msg('D', 1, SRV_CONN_FMT " TLS handshake with '%s' failed", SRV_CONN_ARGS(c),
                       a.server.c_str());
            return start_failed(w, c);
        }
        gdebug_msg('S', 2, SRV_CONN_FMT " using TLS", SRV_CONN_ARGS(c));
        next = after_login_state(a);
        break;
    }
    case SD_GROUPS: {
        // Every group name is read, even after a match, so a malformed reply is still caught.
        uint16_t n = rd.u16();
        bool member = false;
        for (uint32_t i = 0; i < n && !rd.failed; i++) {
            std::string_view g = rd.str();
            if (!rd.failed && !member && sd_group_match(a.group_list.view(), g))
                member = true;
        }
        if (rd.failed)
            return start_failed(w, c);
        if (!member) {
            gdebug_msg('A', 2, SRV_CONN_FMT " user '%s' access denied, not a '%s' group list member", SRV_CONN_ARGS(c),
                       srv_log_escape(a.login.view()).c_str(), a.app_id.c_str());
            show_error(w, s, "Access denied.");
            return start_failed(w, c);
        }
        // A member goes on to the same success steps as a plain login.
        [[fallthrough]];
    }
    case SD_LOGIN:
        s->deferred |= SD_DEFER_AUTHENTICATED;
        gdebug_msg('S', 2, SRV_CONN_FMT " user '%s' logged in", SRV_CONN_ARGS(c), srv_log_escape(a.login.view()).c_str());
        next = SD_VX_RDLG;
        break;
    default:
        // In SD_VX_RDLG, anything but the DLG greeting comes here, since sd_recv catches the
        // greeting before reply() is called.
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected reply where the DLG greeting was expected",
                   SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    // In the SD_TLS case s->ctx still holds the enciphered password when the login send fails, so
    // it is cleared here too.
    if (enter(w, c, s, next) != 0) {
        s->ctx.clear();
        return start_failed(w, c);
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- helpers

bool sd_group_match(std::string_view group_list, std::string_view group)
{
    // Both are copied because srv_list_item and fnmatch work on NUL-terminated strings. Each list
    // item is an fnmatch pattern, so an item adm* matches the group admins.
    std::string list(group_list), name(group);
    size_t len = 0;
    for (const char *p = srv_list_item(list.c_str(), &len); p; p = srv_list_item(p + len, &len)) {
        std::string pattern(p, len);
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- start

int sd_app_start(wctx *w, ssn *s)
{
    // With a DLG port, sd_listen is used instead of a connection to the start service.
    if (!s->app->dlg_port.empty())
        return sd_listen(s);
    return sd_start(w, s);
}

int sd_start(wctx *w, ssn *s)
{
    SRV_ASSERT(s->conn_dlg == nullptr);
    const app &a = *s->app;
    // MessageTimeout is in seconds; net_connect takes milliseconds.
    const int timeout_ms = limits().MessageTimeout * 1000;
    int sd = net_connect(a.server.c_str(), "vestsd", timeout_ms);
    if (sd < 0) {
        gdebug_msg('D', 1, "[%u] vestsd '%s' connection failed", s->serial, a.server.c_str());
        return -1;
    }
    char local[80];
    // The numeric local address becomes the connection's name in srv_conn_new.
    if (!net_local_addr(sd, NET_ADDR_NUMERIC, nullptr, local, sizeof local)) {
        gdebug_msg('D', 0, "[%u] vestsd '%s' connection failed, unable to obtain local address", s->serial,
                   a.server.c_str());
        net_disconnect(sd);
        return -1;
    }
    srv_skt skt;
    skt.sd = sd;
    if (srv_nonblock_mode(&skt, 1) != 0) {
        net_disconnect(sd);
        return -1;
    }
    // From here on, the connection owns the socket: a later failure closes it through
    // srv_close_connection.
    conn *c = srv_conn_new(skt, sd_recv, local, "vestsd");
    if (!c) {
        net_disconnect(sd);
        return -1;
    }
    srv_conn_attach(c, s, s->serial);
    // The first reply expected is the answer to the startup message.
    c->state = SD_GREETING;
    s->conn_dlg = c;
    worker_hold(w, c);
    srv_conn_timer_set(c, limits().MessageTimeout);
    gdebug_msg('S', 2, SRV_CONN_FMT " connected to '%s'", SRV_CONN_ARGS(c), a.server.c_str());
    if (sd_send_startup(w, c) != 0) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed", SRV_CONN_ARGS(c));
        srv_close_connection(c);
        return -1;
    }
    // Receiving is enabled and the connection unlocked only once the session link, the timer and
    // the startup message are in place.
    srv_notify(c, nullptr, NOTIFY_ENABLE);
    srv_conn_unlock(c);
    return 0;
}

int sd_recv(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    uint32_t want = SD_RECV_MAX;
    // A negative result fails the start; 1 means nothing to process yet.
    int rc = srv_recv_avail(c, &want);
    if (rc < 0) {
        if (c->state == SD_VX_RDLG)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to start application", SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    if (rc == 1)
        return 0;
    if (want > SD_RECV_MAX) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode response: maximum message size exceeded (%u)",
                   SRV_CONN_ARGS(c), want);
        if (c->state == SD_VX_RDLG)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to start application", SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    // A session that is ending keeps its close timer, and starts nothing.
    if (c->has(CONN_CLOSE_PENDING))
        return 1;
    // Each arrival re-arms the message timer, so a service that stalls mid-message still times
    // out.
    srv_conn_timer_set(c, limits().MessageTimeout);
    uint32_t used = srv_buf_used(c->io.get());
    if (used < 4)
        return 0;
    const char *base = c->io->data;
    uint32_t len = get32(base);
    // Before the application starts, a smaller limit applies to the greeting and the start reply.
    if ((c->state == SD_GREETING || c->state == SD_VX_RDLG) && len > SD_GREETING_MAX) {
        gdebug_msg('D', 1,
                   SRV_CONN_FMT " failed to decode response: maximum startup message size exceeded (%u)",
                   SRV_CONN_ARGS(c), len);
        return start_failed(w, c);
    }
    if (used - 4 < len)
        return 0;
    // The service sends one message per request, so bytes beyond the declared length are an error,
    // not the next message.
    if (used - 4 > len) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode response: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), used - 4, len);
        return start_failed(w, c);
    }
    // An empty message is dropped and the wait goes on.
    if (len == 0) {
        srv_buf_set_used(c->io.get(), 0);
        return 0;
    }
    std::span<const char> payload(base + 4, len);
    // After the start request the application itself answers; its greeting is told apart from a
    // service reply by its first 8 bytes.
    if (c->state == SD_VX_RDLG && len >= 8 && memcmp(payload.data(), SD_DLG_GREETING, 8) == 0)
        return greeting(w, c, s);
    sd_reader rd{c, payload};
    rc = reply(w, c, s, rd);
    // The buffer is reset after each reply, even a failed one; the string views in rd are not used
    // past this point.
    srv_buf_set_used(c->io.get(), 0);
    return rc;
}

// ---------------------------------------------------------------- deferred

void sd_deferred(wctx *w, ssn *s)
{
    // The flags are taken and cleared first, so each deferred action runs only once.
    uint8_t d = s->deferred;
    s->deferred = 0;
    if (d & SD_DEFER_AUTHENTICATED) {
        THREAD_MUTEX_LOCK(&s->ua->lock);
        s->ua->state |= UA_AUTHENTICATED;
        THREAD_MUTEX_UNLOCK(&s->ua->lock);
    }
    if (d & SD_DEFER_LOGIN_SAVE) {
        // ssn_app_started is still called when saving the login fails; only a log line records the
        // failure.
        if (ssn_login_cache_save(s) != 0)
            gdebug_msg('S', 1, "[%u] unable to remember the login", s->serial);
        // What only the start needed goes now.
        ssn_app_started(w, s);
    }
}

void sd_register()
{
    // Both the start-service and the DLG v1 handlers are registered, since greeting() switches the
    // connection from one to the other.
    worker_register_handler(sd_recv, SSN_SD);
    worker_register_handler(dlgv1_recv, SSN_DLGV1);
    ssn_proto.accepted_attach = sd_attach_accepted;
    ssn_proto.accepted_drop = sd_drop_accepted;
    ssn_proto.deferred = sd_deferred;
    dlgv2_register();
}

void sd_cleanup()
{
    // After this, tls_ctxs is empty, and client_ctx would create new contexts if it were called
    // again.
    std::lock_guard<std::mutex> g(tls_lk);
    for (auto &[key, ctx] : tls_ctxs)
        tls_ctx_free(&ctx);
    tls_ctxs.clear();
}
