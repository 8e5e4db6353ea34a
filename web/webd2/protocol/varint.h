// The encodings of every binary exchange that is neither HTTP nor TLS: the
// messages to and from the browser, the DLG messages to and from the
// application and the records queued to the Status thread.
//
// Unsigned varint: a 32-bit value in 1 to VAI_MAX bytes, least significant
// 7-bit group first, bit 7 set when another byte follows (300 is 0xAC 0x02).
// Signed varint: n mapped to (n << 1) ^ (n >> 31) (0, -1, 1, -2 -> 0, 1, 2, 3)
// and written as an unsigned varint.
// Byte string: varint n, then n bytes.
// DLG string: varint n+1, then the n bytes of the text and one NUL byte.
// Browser string: varint n, then n bytes; a null text is the empty one.
//
// Writers append to a growable buffer and return 0, or -1 when it cannot grow
// (the buffer has logged); the buffer is unchanged then. Readers decode from
// peer data: a byte span and an offset into it that they advance; they return
// 0, or -1 after logging (DLG readers in category D, WebSocket readers in
// category W, level 0) and never look beyond the span. Text and bytes that
// readers return point into the span; they are not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "web/webd2/srv_buf.h"

inline constexpr uint32_t VAI_MAX = 5;

enum : uint32_t { T_NONE = 0, T_INT = 1, T_STRING = 2, T_BINARY = 3 };

// A value of SET, GET and DRAW requests and their results. On every wire it
// is its type code (unsigned varint) followed by nothing (T_NONE), a signed
// varint (T_INT), a string (T_STRING: DLG string towards the application,
// browser string towards the browser) or a byte string (T_BINARY). Text
// received as T_STRING from the application is NUL-terminated in the receive
// buffer: v.s.p is then a C string and v.s.l excludes the NUL.
struct val {
    uint32_t type = T_NONE;
    struct {
        int32_t i = 0; // T_INT
        struct {
            const char *p = nullptr; // T_STRING, T_BINARY
            uint32_t l = 0;
        } s;
    } v;
};

// Encoded sizes, 1..VAI_MAX, without writing.
uint32_t varint_size(uint32_t v);
uint32_t varint_size_signed(int32_t n);

// Encodes into the start of out, which must hold varint_size(v) bytes, and
// returns the number of bytes written.
uint32_t varint_encode(std::span<char> out, uint32_t v);
uint32_t varint_encode_signed(std::span<char> out, int32_t n);

// Unsigned and signed varint.
int varint_put(srv_buf_ptr &b, uint32_t v);
int varint_put_signed(srv_buf_ptr &b, int32_t n);
// DLG string of a NUL-terminated text (not null), or of n bytes (a NUL is
// appended).
int dlgstr_put(srv_buf_ptr &b, const char *text);
int dlgstr_put_n(srv_buf_ptr &b, const char *p, size_t n);
// Byte string of n bytes (n 0 writes only the 0 byte).
int bytes_put(srv_buf_ptr &b, const char *p, size_t n);
// Browser string of a NUL-terminated text or null (null writes a single 0
// byte), or of n bytes.
int wsstr_put(srv_buf_ptr &b, const char *text);
int wsstr_put_n(srv_buf_ptr &b, const char *p, size_t n);
// A value towards the application (T_STRING as DLG string) or towards the
// browser (T_STRING as browser string). The type must be one of T_*.
int val_put_dlg(srv_buf_ptr &b, const val &x);
int val_put_ws(srv_buf_ptr &b, const val &x);

// DLG buffer readers. The offset moves only on success, except for a DLG
// string that is not NUL-terminated: the offset has then moved past it.
// A varint of more than VAI_MAX bytes or with a value beyond 32 bits fails.
int dlg_get_varint(std::span<const char> buf, uint32_t *out, uint32_t *offset);
int dlg_get_signed(std::span<const char> buf, int32_t *out, uint32_t *offset);
// DLG string: *out points at the text in buf (NUL-terminated there); the
// length excludes the NUL.
int dlg_get_string(std::span<const char> buf, const char **out, uint32_t *offset);
int dlg_get_string_n(std::span<const char> buf, const char **out, uint32_t *len, uint32_t *offset);
// Byte string: *out points at the bytes in buf.
int dlg_get_bytes(std::span<const char> buf, const char **out, uint32_t *len, uint32_t *offset);

// WebSocket message readers, over the payload of one whole browser message.
// The offset moves only on success. ws_get_bytes also reads browser strings;
// the bytes it points at are not terminated.
int ws_get_varint(std::span<const char> msg, uint32_t *out, uint32_t *offset);
int ws_get_signed(std::span<const char> msg, int32_t *out, uint32_t *offset);
int ws_get_bytes(std::span<const char> msg, const char **out, uint32_t *len, uint32_t *offset);
