// Varints, strings and values: the writers and the DLG and WebSocket readers.
#include "web/webd2/protocol/varint.h"

#include <cstring>

#include "vest/util/gdebug.h"

namespace {

// Spans are read up to 4 GiB; offsets and sizes on the wire are 32-bit.
uint32_t span_size(std::span<const char> s)
{
    // A span over 4 GiB is treated as exactly UINT32_MAX bytes long, so the 32-bit offsets
    // compared against it never wrap.
    return s.size() > UINT32_MAX ? UINT32_MAX : (uint32_t)s.size();
}

uint32_t zigzag(int32_t n)
{
    // Maps signed to unsigned so that small magnitudes get short varints: 0 gives 0, -1 gives 1, 1
    // gives 2, -2 gives 3. n >> 31 is all ones for a negative n and 0 otherwise.
    return ((uint32_t)n << 1) ^ (uint32_t)(n >> 31);
}

int32_t unzigzag(uint32_t u)
{
    // Reverses zigzag: an odd value is negative, so 3 gives ~1, which is -2.
    return (int32_t)((u & 1) ? ~(u >> 1) : (u >> 1));
}

enum class vai_status { ok, short_data, overflow };

struct vai_read {
    vai_status status;
    uint32_t value; // when ok
    uint32_t pos;   // after the varint when ok, else at the byte that failed
};

// The decoder shared by the DLG and WebSocket readers.
vai_read vai_decode(std::span<const char> in, uint32_t start)
{
    uint32_t m = span_size(in);
    uint32_t o = start;
    uint32_t value = 0;
    // Each byte carries seven payload bits, low groups first, and a byte with the top bit clear
    // ends the varint. Example: 0xAC 0x02 gives 0x2C | 2<<7 = 300.
    for (uint32_t i = 0;; i++) {
        if (o >= m)
            return {vai_status::short_data, 0, o};
        // A varint still continuing after VAI_MAX bytes is an overflow, reported at the offset
        // where the next byte would be read.
        if (i == VAI_MAX)
            return {vai_status::overflow, 0, o};
        auto b = (uint8_t)in[o++];
        // Shifts in 32 bits: of the fifth byte only the low 4 bits count and
        // bits 4 to 6 fall away, as writers have always been allowed to rely on.
        value |= (uint32_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            return {vai_status::ok, value, o};
    }
}

// Appends a length varint and n bytes, then a NUL when nul is set, in one
// step so that a failure leaves the buffer as it was.
int put_counted(srv_buf_ptr &b, const char *p, size_t n, bool nul)
{
    // Keeps n plus a NUL plus the longest varint head within 32 bits, so neither len nor head +
    // len can wrap.
    if (n > UINT32_MAX - VAI_MAX - 1) {
        srv_alloc_failed(n, __FILE__, __LINE__);
        return -1;
    }
    auto len = (uint32_t)(n + (nul ? 1 : 0));
    uint32_t head = varint_size(len);
    // Head and payload are appended in one step, so if it fails nothing has been written.
    char *out = srv_buf_append(b, head + (size_t)len);
    if (!out)
        return -1;
    // Example: "ab" with nul gives the bytes 03 61 62 00.
    varint_encode(std::span<char>(out, head), len);
    if (n)
        memcpy(out + head, p, n);
    if (nul)
        out[head + n] = '\0';
    return 0;
}

int dlg_varint(std::span<const char> buf, uint32_t *out, uint32_t *offset)
{
    // *offset moves only on success; on failure it still points at the varint's start.
    vai_read r = vai_decode(buf, *offset);
    switch (r.status) {
    case vai_status::ok:
        *out = r.value;
        *offset = r.pos;
        return 0;
    case vai_status::short_data:
        // r.pos is the offset where the missing byte was looked for.
        GDEBUG('D', 0, "DLG buffer offset exceeded: %u+1, max: %u", r.pos, span_size(buf));
        return -1;
    case vai_status::overflow:
        GDEBUG('D', 0, "DLG buffer varint overflow, offset: %u", *offset);
        return -1;
    }
    return -1;
}

int ws_varint(std::span<const char> msg, uint32_t *out, uint32_t *offset)
{
    vai_read r = vai_decode(msg, *offset);
    switch (r.status) {
    case vai_status::ok:
        *out = r.value;
        *offset = r.pos;
        return 0;
    case vai_status::short_data:
        GDEBUG('W', 0, "WebSocket data offset exceeded, length: 1");
        return -1;
    case vai_status::overflow:
        GDEBUG('W', 0, "WebSocket data varint overflow");
        return -1;
    }
    return -1;
}

} // namespace

uint32_t varint_size(uint32_t v)
{
    // Counts the bytes varint_encode writes for v: 1 for 0 to 127, 2 for 300, and one more for
    // each further 7 bits.
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

uint32_t varint_size_signed(int32_t n)
{
    return varint_size(zigzag(n));
}

uint32_t varint_encode(std::span<char> out, uint32_t v)
{
    SRV_ASSERT(out.size() >= varint_size(v));
    uint32_t cnt = 0;
    while (v >= 0x80) {
        // Stops the writes from going past the VAI_MAX bytes a varint may take.
        if (cnt >= VAI_MAX - 1)
            srv_assert_failed("cnt < VAI_MAX", __FILE__, __LINE__);
        out[cnt++] = (char)((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out[cnt++] = (char)v;
    // Returns the number of bytes written, which equals varint_size(v).
    return cnt;
}

uint32_t varint_encode_signed(std::span<char> out, int32_t n)
{
    return varint_encode(out, zigzag(n));
}

int varint_put(srv_buf_ptr &b, uint32_t v)
{
    uint32_t n = varint_size(v);
    char *out = srv_buf_append(b, n);
    if (!out)
        return -1;
    varint_encode(std::span<char>(out, n), v);
    return 0;
}

int varint_put_signed(srv_buf_ptr &b, int32_t n)
{
    return varint_put(b, zigzag(n));
}

int dlgstr_put(srv_buf_ptr &b, const char *text)
{
    return put_counted(b, text, strlen(text), true);
}

int dlgstr_put_n(srv_buf_ptr &b, const char *p, size_t n)
{
    return put_counted(b, p, n, true);
}

int bytes_put(srv_buf_ptr &b, const char *p, size_t n)
{
    return put_counted(b, p, n, false);
}

int wsstr_put(srv_buf_ptr &b, const char *text)
{
    // A null text is written as an empty string, a single zero length byte.
    return put_counted(b, text, text ? strlen(text) : 0, false);
}

int wsstr_put_n(srv_buf_ptr &b, const char *p, size_t n)
{
    return put_counted(b, p, n, false);
}

namespace {

int val_put(srv_buf_ptr &b, const val &x, bool dlg)
{
    // Typed values are built by the server; the type of a received value is
    // checked where it is decoded.
    SRV_ASSERT(x.type <= T_BINARY);
    // The type goes first as a varint. T_INT adds a zigzag varint, T_STRING a counted text with a
    // NUL only for DLG, T_BINARY counted bytes, and any other type nothing more.
    if (varint_put(b, x.type) < 0)
        return -1;
    switch (x.type) {
    case T_INT:
        return varint_put_signed(b, x.v.i);
    case T_STRING:
        return dlg ? dlgstr_put_n(b, x.v.s.p, x.v.s.l) : wsstr_put_n(b, x.v.s.p, x.v.s.l);
    case T_BINARY:
        return bytes_put(b, x.v.s.p, x.v.s.l);
    default:
        return 0;
    }
}

} // namespace

int val_put_dlg(srv_buf_ptr &b, const val &x)
{
    return val_put(b, x, true);
}

int val_put_ws(srv_buf_ptr &b, const val &x)
{
    return val_put(b, x, false);
}

int dlg_get_varint(std::span<const char> buf, uint32_t *out, uint32_t *offset)
{
    return dlg_varint(buf, out, offset);
}

int dlg_get_signed(std::span<const char> buf, int32_t *out, uint32_t *offset)
{
    uint32_t u;
    if (dlg_varint(buf, &u, offset) < 0)
        return -1;
    *out = unzigzag(u);
    return 0;
}

int dlg_get_bytes(std::span<const char> buf, const char **out, uint32_t *len, uint32_t *offset)
{
    uint32_t o = *offset;
    uint32_t n;
    // The read goes into a local offset, so *offset is left unchanged when the length or the bytes
    // are missing.
    if (dlg_varint(buf, &n, &o) < 0)
        return -1;
    uint32_t m = span_size(buf);
    // The sum is taken in 64 bits, so a huge n cannot wrap past the end check.
    if ((uint64_t)o + n > m) {
        GDEBUG('D', 0, "DLG buffer offset exceeded: %u+%u, max: %u", o, n, m);
        return -1;
    }
    *out = buf.data() + o;
    *len = n;
    *offset = o + n;
    return 0;
}

int dlg_get_string_n(std::span<const char> buf, const char **out, uint32_t *len, uint32_t *offset)
{
    uint32_t start = *offset;
    uint32_t o = start;
    const char *p;
    uint32_t n;
    if (dlg_get_bytes(buf, &p, &n, &o) < 0)
        return -1;
    *offset = o;
    // A DLG string carries its NUL inside the counted length, and the returned length leaves it
    // out: the counted bytes "ab\0" give len 2.
    if (n == 0 || p[n - 1] != '\0') {
        GDEBUG('D', 0, "DLG buffer invalid STRING encoding, offset: %u", start);
        return -1;
    }
    *out = p;
    *len = n - 1;
    return 0;
}

int dlg_get_string(std::span<const char> buf, const char **out, uint32_t *offset)
{
    uint32_t len;
    // Same as dlg_get_string_n, with the length dropped.
    return dlg_get_string_n(buf, out, &len, offset);
}

int ws_get_varint(std::span<const char> msg, uint32_t *out, uint32_t *offset)
{
    return ws_varint(msg, out, offset);
}

int ws_get_signed(std::span<const char> msg, int32_t *out, uint32_t *offset)
{
    uint32_t u;
    if (ws_varint(msg, &u, offset) < 0)
        return -1;
    *out = unzigzag(u);
    return 0;
}

int ws_get_bytes(std::span<const char> msg, const char **out, uint32_t *len, uint32_t *offset)
{
    uint32_t o = *offset;
    uint32_t n;
    if (ws_varint(msg, &n, &o) < 0)
        return -1;
    // Same bounds check as dlg_get_bytes, with WebSocket logging.
    if ((uint64_t)o + n > span_size(msg)) {
        GDEBUG('W', 0, "WebSocket data offset exceeded, length: %u", n);
        return -1;
    }
    *out = msg.data() + o;
    *len = n;
    *offset = o + n;
    return 0;
}
