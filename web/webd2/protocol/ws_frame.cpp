// WebSocket framing and the upgrade checks, without sockets.
#include "web/webd2/protocol/ws_frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/srv_http.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/srv_ua.h"
#include "web/webd2/tls.h"

namespace {

// The largest frame length the server takes or sends (and the largest
// message, whatever the configured limit).
constexpr uint64_t FRAME_MAX = 0x7FFFFFFF;

// Appended to the browser's key before hashing in ws_accept_key; the browser checks the resulting
// accept value against the same computation.
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes 8 to 15 are control frames (CLOSE, PING, PONG and reserved ones); 0 to 7 carry message
// data.
bool is_control(uint8_t op)
{
    return (op & 0x08) != 0;
}

bool known_opcode(uint8_t op)
{
    return op == WS_OP_CONTINUATION || op == WS_OP_BINARY || op == WS_OP_CLOSE || op == WS_OP_PING ||
           op == WS_OP_PONG;
}

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::span<const uint8_t> t)
{
    // Each step advances by the length of one whole sequence, so a sequence cut off at the end of
    // t makes utf8_sequence return 0 and the text is rejected.
    for (size_t i = 0; i < t.size();) {
        size_t n = utf8_sequence(t.data() + i, t.size() - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- frames

uint16_t ws_close_code(ws_result r)
{
    // The result is the code of the CLOSE the server sends before dropping the connection; 0 means
    // no CLOSE is sent at all.
    switch (r) {
    case WS_ERR_OPCODE:
        return WS_CLOSE_UNSUPPORTED;
    case WS_ERR_RSV:
    case WS_ERR_CONTROL_FRAGMENTED:
    case WS_ERR_CONTROL_SIZE:
    case WS_ERR_CLOSE_SIZE:
    case WS_ERR_CLOSE_CODE:
    case WS_ERR_NO_MESSAGE:
    case WS_ERR_MESSAGE_OPEN:
        return WS_CLOSE_PROTOCOL;
    case WS_ERR_TOO_BIG:
        return WS_CLOSE_TOO_BIG;
    default: // no error, or an unmasked frame: dropped without a CLOSE
        return 0;
    }
}

void ws_rx_init(ws_rx *rx, uint32_t base)
{
    *rx = ws_rx{};
    // The receive state starts at base; bytes below base belong to the caller and are never
    // touched by decoding or compaction.
    rx->base = rx->curr = rx->msg_off = base;
}

size_t ws_rx_limit(uint32_t base, uint32_t max_message)
{
    // The receive buffer never needs more than base, one largest message, one largest header and
    // one control payload; the configured limit is capped at FRAME_MAX so the sum stays bounded.
    return (size_t)base + std::min<uint64_t>(max_message, FRAME_MAX) + WS_MAX_HEADER + WS_MAX_CONTROL;
}

bool ws_close_valid(std::span<const uint8_t> payload)
{
    if (payload.empty())
        return true;
    if (payload.size() < 2)
        return false;
    // The first two payload bytes are the status code, big-endian; the rest must be UTF-8 text.
    // For 0x03 0xE8 the code is 1000, which is accepted; 1005 or 1015 falls outside every accepted
    // range.
    uint16_t code = (uint16_t)(payload[0] << 8 | payload[1]);
    bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    return sendable && valid_utf8(payload.subspan(2));
}

ws_result ws_decode(std::span<uint8_t> buf, ws_rx *rx, uint32_t max_message, ws_event *ev)
{
    // Offsets are kept as uint32_t, which is why the buffer may not exceed UINT32_MAX bytes.
    SRV_ASSERT(buf.size() <= UINT32_MAX && rx->base <= rx->curr && rx->curr <= buf.size());
    *ev = ws_event{};
    const uint64_t limit = std::min<uint64_t>(max_message, FRAME_MAX);
    for (;;) {
        uint8_t *f = buf.data() + rx->curr;
        size_t avail = buf.size() - rx->curr;
        if (avail < 2)
            return WS_NEED_MORE;
        uint8_t op = f[0] & 0x0F;
        bool fin = (f[0] & 0x80) != 0;
        ev->opcode = op;
        // Everything that the first two bytes tell is judged before waiting
        // for the rest of the frame.
        if (!(f[1] & 0x80))
            return WS_ERR_UNMASKED;
        if (f[0] & 0x70)
            return WS_ERR_RSV;
        if (!known_opcode(op))
            return WS_ERR_OPCODE;
        if (is_control(op) && !fin)
            return WS_ERR_CONTROL_FRAGMENTED;
        // A continuation must follow an unfinished binary frame, and a new binary frame may not
        // start while one is unfinished; control frames may arrive between fragments.
        if (op == WS_OP_CONTINUATION && !rx->open)
            return WS_ERR_NO_MESSAGE;
        if (op == WS_OP_BINARY && rx->open)
            return WS_ERR_MESSAGE_OPEN;

        size_t head = 2;
        uint64_t len = f[1] & 0x7F;
        // Length 126 takes a 16-bit big-endian length from bytes 2 and 3 (0x01 0x2C is 300); 127
        // takes a 64-bit one from bytes 2 to 9, which alone can exceed FRAME_MAX.
        if (len == 126) {
            head = 4;
            if (avail < head)
                return WS_NEED_MORE;
            len = (uint64_t)f[2] << 8 | f[3];
        } else if (len == 127) {
            head = 10;
            if (avail < head)
                return WS_NEED_MORE;
            len = 0;
            for (int i = 2; i < 10; i++)
                len = len << 8 | f[i];
            if (len > FRAME_MAX)
                return WS_ERR_TOO_BIG;
        }
        if (is_control(op)) {
            if (len > WS_MAX_CONTROL)
                return WS_ERR_CONTROL_SIZE;
            if (op == WS_OP_CLOSE && len == 1)
                return WS_ERR_CLOSE_SIZE;
        } else if ((rx->open ? rx->msg_len : 0) + len > limit) {
            return WS_ERR_TOO_BIG;
        }
        // Four mask bytes follow the length. For a 5-byte payload with a 7-bit length, head is 2,
        // meta 6, and 11 bytes must be present before the frame is taken.
        size_t meta = head + 4;
        if (avail < meta + len)
            return WS_NEED_MORE;

        const uint8_t *mask = f + head;
        uint8_t *p = f + meta;
        // Unmasking happens in place, so the buffer must be writable; once curr has passed a frame
        // it is never unmasked again.
        for (size_t i = 0; i < len; i++)
            p[i] ^= mask[i & 3];
        uint32_t frame_off = rx->curr;
        rx->curr += (uint32_t)(meta + len);

        // Control payloads are reported where they lie, without moving; they stay valid only until
        // the next call moves message data over them or compaction runs.
        if (is_control(op)) {
            ev->payload = std::span<const uint8_t>(p, len);
            if (op == WS_OP_PING)
                return WS_PING;
            if (op == WS_OP_PONG)
                return WS_PONG;
            if (len >= 2)
                ev->close_status = (uint16_t)(p[0] << 8 | p[1]);
            return ws_close_valid(ev->payload) ? WS_CLOSE : WS_ERR_CLOSE_CODE;
        }
        // A first fragment starts the message at its own frame's offset, so its payload moves down
        // by the header size alone.
        if (!rx->open) {
            rx->msg_off = frame_off;
            rx->msg_len = 0;
        }
        // The payload moves down over its own header and whatever lies
        // between the message and this frame; each byte moves once.
        uint8_t *dst = buf.data() + rx->msg_off + rx->msg_len;
        if (dst != p && len > 0)
            memmove(dst, p, len);
        rx->msg_len += (uint32_t)len;
        // Unfinished fragments loop on to the next frame in the same call, so one call can join
        // several fragments and returns only at a complete message, a control frame, an error or
        // missing bytes.
        if (!fin) {
            rx->open = true;
            continue;
        }
        rx->open = false;
        ev->payload = std::span<const uint8_t>(buf.data() + rx->msg_off, rx->msg_len);
        return WS_MESSAGE;
    }
}

bool ws_rx_idle(const ws_rx *rx, size_t used)
{
    // Idle means no unfinished message and no undecoded bytes past curr; used is the number of
    // bytes in the receive buffer.
    return !rx->open && rx->curr == used;
}

size_t ws_rx_compact(std::span<uint8_t> buf, ws_rx *rx)
{
    SRV_ASSERT(rx->base <= rx->curr && rx->curr <= buf.size());
    // Only an unfinished message's payload survives compaction; a completed message must have been
    // consumed before this call.
    if (rx->open) {
        // Control frames that came before the message's first fragment lie
        // below its payload.
        SRV_ASSERT(rx->base <= rx->msg_off && rx->msg_off + rx->msg_len <= rx->curr);
        if (rx->msg_off != rx->base && rx->msg_len > 0)
            memmove(buf.data() + rx->base, buf.data() + rx->msg_off, rx->msg_len);
    }
    rx->msg_off = rx->base;
    // Undecoded bytes after curr move down directly behind the kept payload. The return value is
    // the new used size: with base 0, a kept payload of 40 and 10 undecoded bytes it is 50.
    uint32_t dst = rx->base + (rx->open ? rx->msg_len : 0);
    size_t rest = buf.size() - rx->curr;
    if (dst != rx->curr && rest > 0)
        memmove(buf.data() + dst, buf.data() + rx->curr, rest);
    rx->curr = dst;
    return dst + rest;
}

int ws_read(ws_reader *rd, const uint8_t **out, size_t n)
{
    *out = nullptr;
    // Written as a comparison against the remaining size so that pos plus n cannot overflow; pos
    // never exceeds the message size.
    if (n > rd->msg.size() - rd->pos)
        return -1;
    // A read of zero bytes succeeds and leaves *out null.
    if (n > 0)
        *out = rd->msg.data() + rd->pos;
    rd->pos += n;
    return 0;
}

// The header is written so that it ends at byte 9 of the reserve, directly before the payload; the
// return value is where it starts. For 300 bytes the 16-bit form is used: 0x82 (FIN, binary), 126,
// 0x01, 0x2C, returning 6.
int ws_frame_header(std::span<uint8_t, WS_RESERVE> reserve, size_t payload_len)
{
    uint8_t *h = reserve.data();
    if (payload_len <= WS_MAX_CONTROL) {
        h[8] = 0x82;
        h[9] = (uint8_t)payload_len;
        return 8;
    }
    if (payload_len <= 0xFFFF) {
        h[6] = 0x82;
        h[7] = 126;
        h[8] = (uint8_t)(payload_len >> 8);
        h[9] = (uint8_t)payload_len;
        return 6;
    }
    // The whole sent length, reserve included, must fit FRAME_MAX; the upper four bytes of the
    // 64-bit length are then always zero.
    if (payload_len > FRAME_MAX - WS_RESERVE) {
        gdebug_msg('W', 0, "WebSocket message of %zu bytes too large to send", payload_len);
        return -1;
    }
    h[0] = 0x82;
    h[1] = 127;
    h[2] = h[3] = h[4] = h[5] = 0;
    h[6] = (uint8_t)(payload_len >> 24);
    h[7] = (uint8_t)(payload_len >> 16);
    h[8] = (uint8_t)(payload_len >> 8);
    h[9] = (uint8_t)payload_len;
    return 0;
}

size_t ws_control_frame(uint8_t opcode, std::span<const uint8_t> payload,
                        std::span<uint8_t, 2 + WS_MAX_CONTROL> out)
{
    // Returns 0 for a data opcode or a payload too long for the 7-bit length, so the caller can
    // tell a refused frame from a built one, whose size is at least 2.
    if ((opcode != WS_OP_CLOSE && opcode != WS_OP_PING && opcode != WS_OP_PONG) ||
        payload.size() > WS_MAX_CONTROL)
        return 0;
    out[0] = (uint8_t)(0x80 | opcode);
    out[1] = (uint8_t)payload.size();
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return 2 + payload.size();
}

void ws_close_frame(uint16_t code, std::span<uint8_t, 4> out)
{
    // Server frames are never masked, so the second byte is the payload length alone: two bytes of
    // status code.
    out[0] = 0x80 | WS_OP_CLOSE;
    out[1] = 2;
    out[2] = (uint8_t)(code >> 8);
    out[3] = (uint8_t)code;
}

// ---------------------------------------------------------------- upgrade

int ws_hs_status(ws_hs_result r)
{
    // The HTTP status of a refused upgrade; the codes that have no case of their own, such as a
    // missing key, version or protocol, all answer 422.
    switch (r) {
    case WS_HS_OK:
        return 0;
    case WS_HS_METHOD:
        return 405;
    case WS_HS_NOT_UPGRADE:
        return 400;
    case WS_HS_ORIGIN:
        return 403;
    default:
        return 422;
    }
}

bool ws_hs_logged(ws_hs_result r)
{
    // These two results were logged in ws_handshake_check, so the caller passes no log category
    // for its error answer.
    return r == WS_HS_BAD_PROTOCOL || r == WS_HS_BAD_VERSION;
}

int ws_protocol_parse(std::string_view token, uint32_t *protocol, std::string_view *sid)
{
    constexpr std::string_view prefix = WS_PROTOCOL_PREFIX;
    if (!srv_ieq_prefix(token, prefix))
        return -1;
    std::string_view rest = token.substr(prefix.size());
    // The number saturates, so that no count of digits can wrap it round
    // to the one accepted.
    constexpr uint64_t CAP = (uint64_t)UINT32_MAX + 1;
    uint64_t number = 0;
    size_t i = 0;
    // Saturating at 2^32 keeps any long run of digits from ever equalling WS_PROTOCOL; "007" still
    // parses as 7.
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++)
        number = std::min(number * 10 + (uint64_t)(rest[i] - '0'), CAP);
    if (i == 0 || number != WS_PROTOCOL)
        return -1;
    std::string_view id;
    // After the number the token may end, continue at ',' or ';' with no session id, or give '.'
    // and an id of exactly WS_SID_LEN characters ending at ',' or ';' or the token's end.
    if (i < rest.size()) {
        if (rest[i] == '.') {
            id = rest.substr(i + 1);
            id = id.substr(0, std::min(id.size(), id.find_first_of(",;")));
            if (id.size() != WS_SID_LEN)
                return -1;
        } else if (rest[i] != ',' && rest[i] != ';') {
            return -1;
        }
    }
    *protocol = (uint32_t)number;
    *sid = id;
    return 0;
}

namespace {

// Host and port of an authority "host[:port]" (host a name, an IPv4
// address or a bracketed IPv6 address); *port -1 when none is given.
int split_authority(std::string_view a, std::string_view *host, long *port)
{
    // Characters of a path, query, fragment or user part make the authority invalid rather than
    // being cut off.
    if (a.empty() || a.find_first_of("/?#@ ") != std::string_view::npos)
        return -1;
    size_t end;
    // A bracketed IPv6 host keeps its brackets: for "[::1]:8080" the host is "[::1]" and the port
    // 8080.
    if (a[0] == '[') {
        end = a.find(']');
        if (end == std::string_view::npos || end == 1)
            return -1;
        end++;
    } else {
        end = std::min(a.size(), a.find(':'));
        if (end == 0)
            return -1;
    }
    *host = a.substr(0, end);
    std::string_view rest = a.substr(end);
    *port = -1;
    if (rest.empty())
        return 0;
    // A port is ':' and 1 to 5 digits, so v is at most 99999 before the range check.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
        return -1;
    long v = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    if (v > 65535)
        return -1;
    *port = v;
    return 0;
}

} // namespace

int ws_origin_check(const char *origin, const char *host)
{
    // A request without an Origin header, as from a non-browser client, passes; one with an Origin
    // but no Host fails.
    if (!origin)
        return 0;
    if (!host)
        return -1;
    std::string_view o(origin);
    size_t sep = o.find("://");
    if (sep == std::string_view::npos)
        return -1; // "null" and other opaque origins
    std::string_view scheme = o.substr(0, sep);
    long scheme_port = srv_ieq(scheme, "http") ? 80 : srv_ieq(scheme, "https") ? 443 : -1;
    std::string_view o_host, h_host;
    long o_port, h_port;
    if (split_authority(o.substr(sep + 3), &o_host, &o_port) != 0 ||
        split_authority(host, &h_host, &h_port) != 0)
        return -1;
    if (o_port < 0)
        o_port = scheme_port;
    if (h_port < 0)
        h_port = scheme_port;
    if (o_port < 0 || o_port != h_port || !srv_ieq(o_host, h_host))
        return -1;
    return 0;
}

ws_hs_result ws_handshake_check(const http_request *r, const ws_peer &who, ws_upgrade *out)
{
    if (r->method != HTTP_METHOD_GET)
        return WS_HS_METHOD;
    if (!http_header_token(r, "Connection", "Upgrade") || !http_header_token(r, "Upgrade", "websocket"))
        return WS_HS_NOT_UPGRADE;
    // An upgrade URL must carry neither query parameters nor a fragment.
    if (r->param_count > 0 || r->fragment_len > 0)
        return WS_HS_QUERY;

    uint32_t token_len = 0;
    const char *token = http_header_token(r, "Sec-WebSocket-Protocol", WS_PROTOCOL_PREFIX, &token_len);
    if (!token)
        return WS_HS_NO_PROTOCOL;
    ws_upgrade u;
    u.wsp = std::string_view(token, token_len);
    if (ws_protocol_parse(u.wsp, &u.protocol, &u.sid) != 0) {
        std::string shown = http_printable(u.wsp);
        GDEBUG('W', 1, SRV_CONN_FMT " bad protocol %.*s", who.serial, who.kind, who.peer, (int)shown.size(),
               shown.data());
        return WS_HS_BAD_PROTOCOL;
    }

    const char *version = http_header(r, "Sec-WebSocket-Version");
    if (!version)
        return WS_HS_NO_VERSION;
    if (strcmp(version, "13") != 0) {
        GDEBUG('W', 2, SRV_CONN_FMT " bad version %s", who.serial, who.kind, who.peer,
               http_printable(version).c_str());
        return WS_HS_BAD_VERSION;
    }

    const char *key = http_header(r, "Sec-WebSocket-Key");
    if (!key)
        return WS_HS_NO_KEY;
    u.key = key;
    // A valid key is 24 base64 characters that decode to 16 bytes.
    if (u.key.size() != 24 || srv_base64_decode(key, u.key.size(), nullptr) != 16)
        return WS_HS_BAD_KEY;

    std::string_view path(http_request_path(r), r->path_len);
    // The path is the application id after the leading slash; a bare "/" names none and fails.
    if (path.size() < 2 || path[0] != '/')
        return WS_HS_BAD_PATH;
    u.app_id = path.substr(1);

    if (ws_origin_check(http_header(r, "Origin"), http_header(r, "Host")) != 0)
        return WS_HS_ORIGIN;

    // The header may be absent; user_agent is then null and ws.cpp keeps no user agent text.
    u.user_agent = http_header(r, "User-Agent");
    *out = u;
    return WS_HS_OK;
}

int ws_accept_key(std::string_view key, std::span<char, WS_ACCEPT_LEN> out)
{
    std::string text;
    text.reserve(key.size() + ACCEPT_GUID.size());
    text.append(key).append(ACCEPT_GUID);
    unsigned char digest[20];
    // The accept value is the base64 of the 20-byte SHA-1 of key and GUID; a hash failure aborts
    // the handshake.
    if (!tls_SHA1(text.data(), text.size(), digest))
        return -1;
    srv_base64_encode(digest, sizeof digest, out.data());
    return 0;
}
