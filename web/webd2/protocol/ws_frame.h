// WebSocket framing and the upgrade checks, without sockets: the decoder of
// browser frames in a receive buffer, the encoders of server frames, the
// reader over a complete message, and the checks and answer of the HTTP
// upgrade request. Every function may run on any thread and keeps no state
// of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "web/webd2/srv_http_request.h"

// ---------------------------------------------------------------- frames

enum : uint8_t {
    WS_OP_CONTINUATION = 0,
    WS_OP_TEXT = 1,
    WS_OP_BINARY = 2,
    WS_OP_CLOSE = 8,
    WS_OP_PING = 9,
    WS_OP_PONG = 10,
};

// Close codes the server sends.
enum : uint16_t {
    WS_CLOSE_NORMAL = 1000,      // the session is closing
    WS_CLOSE_GOING_AWAY = 1001,  // the server shuts down
    // A resume on another connection (another page, or the same page
    // after a network change) took the session over: a code of the range
    // that RFC 6455 leaves to applications, so that the page can tell it
    // from a shutdown and need not try to win the session back.
    WS_CLOSE_REPLACED = 4001,
    WS_CLOSE_PROTOCOL = 1002,    // protocol error
    WS_CLOSE_UNSUPPORTED = 1003, // an opcode the server does not take
    WS_CLOSE_TOO_BIG = 1009,     // a message above the size limit
};

constexpr uint32_t WS_MAX_MESSAGE_DEFAULT = 16u << 20; // payload bytes of one message
constexpr size_t WS_MAX_CONTROL = 125;                 // payload bytes of a control frame
constexpr size_t WS_RESERVE = 10;                      // bytes kept in front of an outgoing payload
constexpr size_t WS_MAX_HEADER = 14;                   // a browser frame's header with its mask key

// Results of ws_decode. The errors end the connection; ws_close_code tells
// which CLOSE to send first.
enum ws_result : int {
    WS_NEED_MORE = 0, // the frame at the parse position is not complete yet
    WS_MESSAGE,       // a complete data message (all its fragments joined)
    WS_PING,          // control frames, reported as they come, also between
    WS_PONG,          // the fragments of a message
    WS_CLOSE,
    WS_ERR_UNMASKED,           // a frame without the mask bit
    WS_ERR_RSV,                // a reserved bit set
    WS_ERR_OPCODE,             // text and reserved opcodes
    WS_ERR_CONTROL_FRAGMENTED, // a control frame without FIN
    WS_ERR_CONTROL_SIZE,       // a control frame above 125 payload bytes
    WS_ERR_CLOSE_SIZE,         // a CLOSE with a 1-byte payload
    WS_ERR_CLOSE_CODE,         // a CLOSE with a code that may not be sent, or a reason that is not UTF-8
    WS_ERR_NO_MESSAGE,         // a continuation frame with no message open
    WS_ERR_MESSAGE_OPEN,       // a new data frame inside an open message
    WS_ERR_TOO_BIG,            // a length of 2^31 or more, or a message above the limit
};

// The CLOSE code to send before dropping the connection for an error result,
// or 0: an unmasked frame is dropped without a CLOSE, and the results that
// are no error need none.
uint16_t ws_close_code(ws_result r);

// Receive state of one connection between passes. The receive buffer holds,
// from base on: the joined payload of the open message (msg_len bytes from
// msg_off), bytes already used up, and from curr on the frames not yet
// parsed.
struct ws_rx {
    uint32_t base = 0;    // offset of the first byte of the frames
    uint32_t curr = 0;    // offset of the next frame to parse
    uint32_t msg_off = 0; // offset of the open message's payload
    uint32_t msg_len = 0; // payload bytes of the open message joined so far
    bool open = false;    // a fragmented message is open
};

// Starts the state for a buffer whose frames begin at offset base (the
// bytes before it are the caller's).
void ws_rx_init(ws_rx *rx, uint32_t base);

// The most bytes a receive buffer with frames from base on must hold to
// decode any message of up to max_message payload bytes (with a control
// frame behind a message at the limit): once compacted (ws_rx_compact), a
// buffer that waits for more bytes is always shorter.
size_t ws_rx_limit(uint32_t base, uint32_t max_message);

// Whether a CLOSE payload may be taken: empty, or a code that an endpoint may
// send (1000 to 1003, 1007 to 1014, 3000 to 4999) followed by a UTF-8 reason.
bool ws_close_valid(std::span<const uint8_t> payload);

// What ws_decode reports.
struct ws_event {
    uint8_t opcode = 0;               // of the frame reported or refused
    uint16_t close_status = 0;        // WS_CLOSE: the peer's code, 0 when it sent none
    std::span<const uint8_t> payload; // WS_MESSAGE and control frames: in the buffer
};

// Parses frames of buf from rx->curr on (buf is the whole receive buffer,
// base included) until one has to be reported. Frames are unmasked in place;
// the payload of every data frame is moved down to follow the open message's
// payload, so that a message lies contiguous at its end. Non-final fragments
// are taken silently. The payload of a reported frame stays valid until the
// next call or ws_rx_compact. A message whose joined payload would exceed
// max_message is refused before its bytes arrive. Partial frames are
// left as they are (WS_NEED_MORE): call again when more bytes have been
// appended.
ws_result ws_decode(std::span<uint8_t> buf, ws_rx *rx, uint32_t max_message, ws_event *ev);

// True when every byte of a buffer of size used has been parsed and no
// message is open: the buffer can be emptied down to its base.
bool ws_rx_idle(const ws_rx *rx, size_t used);

// Moves the open message's payload down to the base and the unparsed bytes
// behind it, over the bytes used up (headers of joined fragments, control
// frames), and returns the new used size of buf. Keeps a message that is
// sent in many small frames, or with control frames before or between its
// fragments, from growing the buffer beyond its payload and one frame.
size_t ws_rx_compact(std::span<uint8_t> buf, ws_rx *rx);

// Cursor over a complete message: ws_read sets *out to n contiguous bytes
// of it (null for 0 bytes) and steps over them; 0, or -1 with *out null
// when fewer than n bytes are left.
struct ws_reader {
    std::span<const uint8_t> msg;
    size_t pos = 0;
};
int ws_read(ws_reader *rd, const uint8_t **out, size_t n);

// Writes the header of an unfragmented, unmasked binary frame of payload_len
// bytes into the end of reserve, the WS_RESERVE bytes that precede the
// payload. Returns the offset in reserve where the frame begins (8, 6 or 0
// for the 2-, 4- and 10-byte headers), or -1 after logging when header and
// payload together would exceed 2^31 - 1 bytes.
int ws_frame_header(std::span<uint8_t, WS_RESERVE> reserve, size_t payload_len);

// A control frame (CLOSE, PING or PONG, FIN set, unmasked) with payload into
// out; its size, or 0 for another opcode or a payload above 125 bytes.
size_t ws_control_frame(uint8_t opcode, std::span<const uint8_t> payload,
                        std::span<uint8_t, 2 + WS_MAX_CONTROL> out);

// The 4 bytes of a CLOSE frame with the status code.
void ws_close_frame(uint16_t code, std::span<uint8_t, 4> out);

// ---------------------------------------------------------------- upgrade

inline constexpr char WS_PROTOCOL_PREFIX[] = "vestiline.korvan.";
constexpr uint32_t WS_PROTOCOL = 20020;
constexpr size_t WS_SID_LEN = 8;     // session id in a resume token
constexpr size_t WS_ACCEPT_LEN = 28; // Sec-WebSocket-Accept value

// Outcome of the upgrade checks, in the order they are made.
enum ws_hs_result : int {
    WS_HS_OK = 0,
    WS_HS_METHOD,       // not GET: 405
    WS_HS_NOT_UPGRADE,  // Connection without "Upgrade" or Upgrade without "websocket": 400
    WS_HS_QUERY,        // query parameters or a fragment: 422
    WS_HS_NO_PROTOCOL,  // no sub-protocol token with the prefix: 422
    WS_HS_BAD_PROTOCOL, // the token does not parse (logged): 422
    WS_HS_NO_VERSION,   // 422
    WS_HS_BAD_VERSION,  // not "13" (logged): 422
    WS_HS_NO_KEY,       // 422
    WS_HS_BAD_KEY,      // not the Base64 form of 16 bytes: 422
    WS_HS_BAD_PATH,     // no application id: 422
    WS_HS_ORIGIN,       // Origin names another host or port than Host: 403
};

// The HTTP status of a refusal, and whether the check logged its own line
// (then the error response is sent without logging).
int ws_hs_status(ws_hs_result r);
bool ws_hs_logged(ws_hs_result r);

// The connection as log lines name it.
struct ws_peer {
    uint32_t serial;
    const char *kind; // "WS" or "WSS"
    const char *peer;
};

// What an accepted upgrade request asks for; the views point into the
// request record.
struct ws_upgrade {
    std::string_view app_id; // the path without its leading '/'
    std::string_view wsp;    // the matched sub-protocol token as received
    std::string_view sid;    // the session id inside wsp, or empty
    std::string_view key;    // Sec-WebSocket-Key as received
    const char *user_agent = nullptr;
    uint32_t protocol = 0;
};

// Checks an upgrade request and fills *out when it passes.
ws_hs_result ws_handshake_check(const http_request *r, const ws_peer &who, ws_upgrade *out);

// Parses a sub-protocol token that begins with the prefix: the protocol
// number, then the end or '.' and a session id of exactly 8 characters (up
// to ',' or ';' or the end). 0 with *protocol and *sid (empty when none)
// set, or -1.
int ws_protocol_parse(std::string_view token, uint32_t *protocol, std::string_view *sid);

// 0 when the request may come from the page: without an Origin header, or
// when its host and port are those of the Host header (a missing port is
// the default of the Origin's scheme on both sides); else -1.
int ws_origin_check(const char *origin, const char *host);

// The Sec-WebSocket-Accept value for key: Base64 of the SHA-1 of the key
// followed by the GUID of RFC 6455. 0, or -1 when the hash failed (logged by
// the TLS binding, which must be loaded).
int ws_accept_key(std::string_view key, std::span<char, WS_ACCEPT_LEN> out);
