// Varints, strings and values: exact encodings, round trips, and the readers
// against truncated, over-long and malformed peer data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/protocol/varint.h"

namespace {

// Builds a byte string from int values, each cut to a char, so wire bytes such as 0x80 or 0x00 can
// be written inline where a string literal would stop at the first NUL.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// Renders every byte as two uppercase hex digits and a space, so a failed EXPECT_EQ on two such
// strings shows which bytes differ. Iterating as unsigned char keeps bytes from 0x80 up from
// sign-extending, and t holds the three characters plus the terminator.
std::string hex(std::string_view s)
{
    std::string out;
    char t[4];
    for (unsigned char c : s) {
        snprintf(t, sizeof t, "%02X ", c);
        out += t;
    }
    return out;
}

// Captures the log of categories D, W and S at level 0 while it lives.
class LogCapture {
  public:
    // open_memstream brings buf_ and len_ up to date only when the stream is flushed or closed, so
    // the text is read only after release() has moved the target away from f. EXPECT_NE lets the
    // test go on if the stream cannot be opened.
    LogCapture()
    {
        FILE *f = open_memstream(&buf_, &len_);
        EXPECT_NE(f, nullptr);
        gdebug_set_target("D0W0S0", f); // the log module owns and closes f
    }
    // Ends the capture before freeing buf_, so the log module no longer writes into it; free is
    // harmless when buf_ stayed null.
    ~LogCapture()
    {
        release();
        free(buf_);
    }
    // Everything logged so far; ends the capture.
    std::string text()
    {
        release();
        return buf_ ? std::string(buf_, len_) : std::string();
    }
    // Each call goes through text(), so the first check ends the capture and anything logged after
    // it is not seen; later checks reread the same text.
    bool has(const std::string &msg) { return text().find(msg) != std::string::npos; }
    // No reader complained (the log starts with a line of flags).
    bool quiet() { return !has("DLG buffer") && !has("WebSocket data"); }

  private:
    // Switches logging back to stderr only on the first call; done_ makes the destructor and
    // repeated text() calls harmless.
    void release()
    {
        if (!done_)
            gdebug_set_target("*0", stderr);
        done_ = true;
    }
    // Filled by open_memstream and freed by this object in its destructor.
    char *buf_ = nullptr;
    size_t len_ = 0;
    bool done_ = false;
};

// Writes v with the buffered writer into a fresh buffer and returns exactly the bytes produced.
// EXPECT_EQ is used because gtest's ASSERT macros only work in functions returning void.
std::string put_unsigned(uint32_t v)
{
    srv_buf_ptr b;
    EXPECT_EQ(varint_put(b, v), 0);
    return std::string(srv_buf_view(b.get()));
}

// The same for the zigzag signed writer.
std::string put_signed(int32_t n)
{
    srv_buf_ptr b;
    EXPECT_EQ(varint_put_signed(b, n), 0);
    return std::string(srv_buf_view(b.get()));
}

// Each value with its expected wire form: seven bits per byte, lowest group first, the top bit set
// on every byte but the last. For 300 the low seven bits 0x2C plus the top bit give 0xAC, and 300
// >> 7 = 2 gives 0x02. Rows at 2^(7k) - 1 and 2^(7k) mark each length step; for 0xFFFFFFFF only 32
// - 28 = 4 bits remain for the fifth byte, hence 0x0F.
const struct {
    uint32_t v;
    std::string wire;
} unsigned_table[] = {
    {0, B({0x00})},
    {127, B({0x7F})},
    {128, B({0x80, 0x01})},
    {300, B({0xAC, 0x02})},
    {16383, B({0xFF, 0x7F})},
    {16384, B({0x80, 0x80, 0x01})},
    {(1u << 21) - 1, B({0xFF, 0xFF, 0x7F})},
    {1u << 21, B({0x80, 0x80, 0x80, 0x01})},
    {(1u << 28) - 1, B({0xFF, 0xFF, 0xFF, 0x7F})},
    {1u << 28, B({0x80, 0x80, 0x80, 0x80, 0x01})},
    {0xFFFFFFFFu, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
};

// Signed values are zigzag-mapped before the varint step: n >= 0 becomes 2n and n < 0 becomes -2n
// - 1, so -1, 1, -2 give 1, 2, 3, and -64 gives 127, the last one-byte code, while 64 gives 128.
// INT32_MIN maps to 0xFFFFFFFF and INT32_MAX to 0xFFFFFFFE, the two largest codes.
const struct {
    int32_t n;
    std::string wire;
} signed_table[] = {
    {0, B({0x00})},
    {-1, B({0x01})},
    {1, B({0x02})},
    {-2, B({0x03})},
    {-64, B({0x7F})},
    {64, B({0x80, 0x01})},
    {INT32_MIN, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
    {INT32_MAX, B({0xFE, 0xFF, 0xFF, 0xFF, 0x0F})},
};

// For every row, checks the buffered writer, the size function, the span encoder and both readers
// against the same bytes.
TEST(VarintUnsigned, BoundaryTable)
{
    for (const auto &c : unsigned_table) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(hex(put_unsigned(c.v)), hex(c.wire));
        EXPECT_EQ(varint_size(c.v), c.wire.size());

        char raw[VAI_MAX + 1] = {};
        // The span is exactly as long as the encoding, so the encoder must succeed with no spare
        // room and report that length.
        EXPECT_EQ(varint_encode(std::span<char>(raw, c.wire.size()), c.v), c.wire.size());
        EXPECT_EQ(hex(std::string(raw, c.wire.size())), hex(c.wire));

        // Decoded behind a leading byte, with a trailing byte left alone.
        std::string msg = "x" + c.wire + "y";
        // Starting at 1 skips the leading 'x'; a reader that also consumed the trailing 'y' would
        // leave off one too far.
        uint32_t out = 0, off = 1;
        ASSERT_EQ(dlg_get_varint(msg, &out, &off), 0);
        EXPECT_EQ(out, c.v);
        EXPECT_EQ(off, 1 + c.wire.size());
        // Both are reset so the WebSocket reader is judged on its own, not on what the DLG reader
        // left.
        out = 0, off = 1;
        ASSERT_EQ(ws_get_varint(msg, &out, &off), 0);
        EXPECT_EQ(out, c.v);
        EXPECT_EQ(off, 1 + c.wire.size());
    }
}

TEST(VarintSigned, BoundaryTable)
{
    for (const auto &c : signed_table) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(hex(put_signed(c.n)), hex(c.wire));
        EXPECT_EQ(varint_size_signed(c.n), c.wire.size());

        char raw[VAI_MAX] = {};
        EXPECT_EQ(varint_encode_signed(raw, c.n), c.wire.size());
        EXPECT_EQ(hex(std::string(raw, c.wire.size())), hex(c.wire));

        int32_t out = 0;
        uint32_t off = 0;
        // The signed readers start at 0 and must end exactly at the encoding's length.
        ASSERT_EQ(dlg_get_signed(c.wire, &out, &off), 0);
        EXPECT_EQ(out, c.n);
        EXPECT_EQ(off, c.wire.size());
        out = 0, off = 0;
        ASSERT_EQ(ws_get_signed(c.wire, &out, &off), 0);
        EXPECT_EQ(out, c.n);
        EXPECT_EQ(off, c.wire.size());
    }
}

// Values around every 7-bit group boundary, written one after another into
// one buffer and read back in order.
TEST(VarintRoundTrip, SequenceOfValues)
{
    // Collects p - 1, p and p + 1 for every power of two; at bit 0 this gives 0, 1, 2 and at bit
    // 31 it reaches 0x80000001, so every 7-bit group boundary is crossed from both sides.
    std::vector<uint32_t> values;
    for (int bit = 0; bit < 32; bit++) {
        uint32_t p = 1u << bit;
        for (uint32_t v : {p - 1, p, p + 1})
            values.push_back(v);
    }
    values.push_back(UINT32_MAX);

    srv_buf_ptr b;
    for (uint32_t v : values) {
        ASSERT_EQ(varint_put(b, v), 0);
        // The cast reads values from 0x80000000 up as negative, for example 0x80000000 as
        // INT32_MIN.
        ASSERT_EQ(varint_put_signed(b, (int32_t)v), 0);
        // Shifting right first keeps the value at most 0x7FFFFFFF, so negating it cannot overflow.
        ASSERT_EQ(varint_put_signed(b, -(int32_t)(v >> 1)), 0);
    }
    std::string wire(srv_buf_view(b.get()));
    // Each reader keeps its own offset over the same bytes; both must land exactly on the end, so
    // neither takes one byte too many or too few anywhere in the sequence.
    uint32_t dlg_off = 0, ws_off = 0;
    for (uint32_t v : values) {
        SCOPED_TRACE(v);
        uint32_t u = 0;
        int32_t s = 0;
        ASSERT_EQ(dlg_get_varint(wire, &u, &dlg_off), 0);
        EXPECT_EQ(u, v);
        ASSERT_EQ(dlg_get_signed(wire, &s, &dlg_off), 0);
        EXPECT_EQ(s, (int32_t)v);
        ASSERT_EQ(dlg_get_signed(wire, &s, &dlg_off), 0);
        EXPECT_EQ(s, -(int32_t)(v >> 1));

        ASSERT_EQ(ws_get_varint(wire, &u, &ws_off), 0);
        EXPECT_EQ(u, v);
        ASSERT_EQ(ws_get_signed(wire, &s, &ws_off), 0);
        EXPECT_EQ(s, (int32_t)v);
        ASSERT_EQ(ws_get_signed(wire, &s, &ws_off), 0);
        EXPECT_EQ(s, -(int32_t)(v >> 1));
    }
    EXPECT_EQ(dlg_off, wire.size());
    EXPECT_EQ(ws_off, wire.size());
}

// Every proper prefix of every valid encoding, read at offset 2 of its buffer.
TEST(VarintReader, EveryTruncationRejected)
{
    for (const auto &c : unsigned_table) {
        for (size_t cut = 0; cut < c.wire.size(); cut++) {
            std::string msg = "ab" + c.wire.substr(0, cut);
            SCOPED_TRACE(hex(msg));
            uint32_t out = 12345, off = 2;
            {
                LogCapture log;
                EXPECT_EQ(dlg_get_varint(msg, &out, &off), -1);
                EXPECT_TRUE(log.has("DLG buffer offset exceeded: " + std::to_string(msg.size()) +
                                    "+1, max: " + std::to_string(msg.size())))
                    << log.text();
            }
            // A failed read leaves both the offset and the output untouched.
            EXPECT_EQ(off, 2u);
            EXPECT_EQ(out, 12345u);
            {
                LogCapture log;
                EXPECT_EQ(ws_get_varint(msg, &out, &off), -1);
                EXPECT_TRUE(log.has("WebSocket data offset exceeded, length: 1")) << log.text();
            }
            EXPECT_EQ(off, 2u);
            // The signed readers, still starting at 2, must fail the same way; this capture only
            // keeps their complaints off stderr.
            int32_t s = 7;
            LogCapture log;
            EXPECT_EQ(dlg_get_signed(msg, &s, &off), -1);
            EXPECT_EQ(ws_get_signed(msg, &s, &off), -1);
            EXPECT_EQ(s, 7);
            EXPECT_EQ(off, 2u);
        }
    }
}

TEST(VarintReader, OverlongAndFifthByte)
{
    // Five 0xFF bytes fail as truncation, not overflow: the reader looks for a sixth byte at
    // offset 5 before it can refuse, and a sixth byte that is present gives the overflow message
    // instead. For 0x81 0x80 0x80 0x80 0x75 the first byte gives 1 and the low 4 bits of 0x75,
    // 0x5, land at bit 28, so the value is 0x50000001.
    const struct {
        std::string wire;
        bool ok;
        uint32_t value;
        const char *dlg_msg; // null when ok
        const char *ws_msg;
    } cases[] = {
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true, 0xFFFFFFFFu, nullptr, nullptr},
        // A padded zero is still five bytes at most.
        {B({0x80, 0x80, 0x80, 0x80, 0x00}), true, 0, nullptr, nullptr},
        {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false, 0, "DLG buffer varint overflow, offset: 0",
         "WebSocket data varint overflow"},
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false, 0, "DLG buffer varint overflow, offset: 0",
         "WebSocket data varint overflow"},
        // Five continuation bytes at the end: the sixth byte is missing.
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false, 0, "DLG buffer offset exceeded: 5+1, max: 5",
         "WebSocket data offset exceeded, length: 1"},
        // Of a fifth byte only the low 4 bits count; bits 4 to 6 are dropped.
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), true, 0xFFFFFFFFu, nullptr, nullptr},
        {B({0x80, 0x80, 0x80, 0x80, 0x10}), true, 0, nullptr, nullptr},
        {B({0x80, 0x80, 0x80, 0x80, 0x7F}), true, 0xF0000000u, nullptr, nullptr},
        {B({0x81, 0x80, 0x80, 0x80, 0x75}), true, 0x50000001u, nullptr, nullptr},
        // A fifth byte with its continuation bit still needs a sixth byte,
        // which is one too many.
        {B({0x80, 0x80, 0x80, 0x80, 0x8F, 0x00}), false, 0, "DLG buffer varint overflow, offset: 0",
         "WebSocket data varint overflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.wire));
        uint32_t out = 99, off = 0;
        {
            LogCapture log;
            EXPECT_EQ(dlg_get_varint(c.wire, &out, &off), c.ok ? 0 : -1);
            if (c.dlg_msg)
                EXPECT_TRUE(log.has(c.dlg_msg)) << log.text();
            else
                EXPECT_TRUE(log.quiet()) << log.text();
        }
        // On refusal out keeps 99 and off stays 0; on success off moves past every byte of the
        // encoding.
        EXPECT_EQ(out, c.ok ? c.value : 99u);
        EXPECT_EQ(off, c.ok ? c.wire.size() : 0u);
        out = 99, off = 0;
        {
            LogCapture log;
            EXPECT_EQ(ws_get_varint(c.wire, &out, &off), c.ok ? 0 : -1);
            if (c.ws_msg) {
                EXPECT_TRUE(log.has(c.ws_msg)) << log.text();
            }
        }
        EXPECT_EQ(out, c.ok ? c.value : 99u);
        EXPECT_EQ(off, c.ok ? c.wire.size() : 0u);
    }
}

TEST(VarintWriter, Strings)
{
    srv_buf_ptr b;
    // Returns the buffer's bytes as hex and frees the buffer, so each put below starts on an empty
    // one.
    auto take = [&b] {
        std::string s(srv_buf_view(b.get()));
        srv_buf_free(b);
        return hex(s);
    };
    // A DLG string's length counts the NUL written after the text: "AB" gives 03 'A' 'B' 00 and ""
    // gives 01 00.
    ASSERT_EQ(dlgstr_put(b, "AB"), 0);
    EXPECT_EQ(take(), hex(B({0x03, 'A', 'B', 0x00})));
    ASSERT_EQ(dlgstr_put(b, ""), 0);
    EXPECT_EQ(take(), hex(B({0x01, 0x00})));
    // The _n form writes exactly n bytes, embedded NUL included, then the terminator; with n = 0
    // nothing of "ABC" is taken.
    ASSERT_EQ(dlgstr_put_n(b, "A\0B", 3), 0);
    EXPECT_EQ(take(), hex(B({0x04, 'A', 0x00, 'B', 0x00})));
    ASSERT_EQ(dlgstr_put_n(b, "ABC", 0), 0);
    EXPECT_EQ(take(), hex(B({0x01, 0x00})));
    // Raw bytes carry no terminator, and a null pointer with length 0 writes only the length 0.
    ASSERT_EQ(bytes_put(b, "a\0b", 3), 0);
    EXPECT_EQ(take(), hex(B({0x03, 'a', 0x00, 'b'})));
    ASSERT_EQ(bytes_put(b, nullptr, 0), 0);
    EXPECT_EQ(take(), hex(B({0x00})));
    // WebSocket strings carry no terminator; null and "" both give a single 00.
    ASSERT_EQ(wsstr_put(b, nullptr), 0);
    EXPECT_EQ(take(), hex(B({0x00})));
    ASSERT_EQ(wsstr_put(b, ""), 0);
    EXPECT_EQ(take(), hex(B({0x00})));
    ASSERT_EQ(wsstr_put(b, "AB"), 0);
    EXPECT_EQ(take(), hex(B({0x02, 'A', 'B'})));
    ASSERT_EQ(wsstr_put_n(b, "ABC", 0), 0);
    EXPECT_EQ(take(), hex(B({0x00})));

    // A length that needs two varint bytes.
    std::string big(200, 'z');
    // 200 bytes plus the NUL give length 201: its low seven bits 0x49 with the continuation bit
    // make 0xC9, and 201 >> 7 = 1 follows.
    ASSERT_EQ(dlgstr_put(b, big.c_str()), 0);
    std::string wire(srv_buf_view(b.get()));
    ASSERT_EQ(wire.size(), 2u + 200u + 1u);
    EXPECT_EQ(hex(wire.substr(0, 2)), hex(B({0xC9, 0x01})));
    const char *p = nullptr;
    uint32_t len = 0, off = 0;
    // len leaves out the NUL (200) while off moves past it, and p points at text ending in that
    // NUL.
    ASSERT_EQ(dlg_get_string_n(wire, &p, &len, &off), 0);
    EXPECT_EQ(std::string(p), big);
    EXPECT_EQ(len, 200u);
    EXPECT_EQ(off, wire.size());
}

// A writer that refuses a length must log the allocation failure and leave what was written
// before, "ab" with its length, exactly as it was.
TEST(VarintWriter, FailureLeavesBufferUnchanged)
{
    srv_buf_ptr b;
    ASSERT_EQ(bytes_put(b, "ab", 2), 0);
    std::string before(srv_buf_view(b.get()));
    static const char dummy = 0; // never read: the length is refused first
    LogCapture log;
    EXPECT_EQ(bytes_put(b, &dummy, SIZE_MAX), -1);
    EXPECT_EQ(dlgstr_put_n(b, &dummy, UINT32_MAX), -1);
    EXPECT_EQ(wsstr_put_n(b, &dummy, (size_t)UINT32_MAX - 8), -1); // beyond the buffer's limit
    EXPECT_EQ(srv_buf_view(b.get()), before);
    EXPECT_TRUE(log.has("Memory allocation failed")) << log.text();
}

// Each value is a type byte then the payload: 0 for none, 1 for an integer in zigzag form (-2
// gives 3), 2 for text and 3 for binary. Only text differs between the two forms: DLG uses the
// terminated string layout, WebSocket the plain length and bytes.
TEST(VarintWriter, Values)
{
    val none;
    val num;
    num.type = T_INT;
    num.v.i = -2;
    val text;
    text.type = T_STRING;
    text.v.s.p = "AB";
    text.v.s.l = 2;
    val bin;
    bin.type = T_BINARY;
    bin.v.s.p = "a\0";
    bin.v.s.l = 2;
    // No pointer or length is set; the expected encoding is a length of 0.
    val empty_bin;
    empty_bin.type = T_BINARY;

    const struct {
        const val *x;
        std::string dlg, ws;
    } cases[] = {
        {&none, B({0x00}), B({0x00})},
        {&num, B({0x01, 0x03}), B({0x01, 0x03})},
        {&text, B({0x02, 0x03, 'A', 'B', 0x00}), B({0x02, 0x02, 'A', 'B'})},
        {&bin, B({0x03, 0x02, 'a', 0x00}), B({0x03, 0x02, 'a', 0x00})},
        {&empty_bin, B({0x03, 0x00}), B({0x03, 0x00})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x->type);
        srv_buf_ptr d, w;
        ASSERT_EQ(val_put_dlg(d, *c.x), 0);
        ASSERT_EQ(val_put_ws(w, *c.x), 0);
        EXPECT_EQ(hex(srv_buf_view(d.get())), hex(c.dlg));
        EXPECT_EQ(hex(srv_buf_view(w.get())), hex(c.ws));
    }
}

// DLG strings read at offset 1 of "#" + wire.
TEST(VarintDlgString, DecodeTable)
{
    // Refusals split in two: a string that lies in bounds but is malformed still moves off past
    // its declared bytes (00 gives 2, 02 'A' 'B' gives 4), while a length or varint that runs past
    // the buffer leaves off at 1.
    const struct {
        std::string wire;
        bool ok;
        std::string text;   // when ok
        uint32_t off_after; // offset after the call
        const char *msg;    // expected log line part when failing
    } cases[] = {
        {B({0x01, 0x00}), true, "", 3, nullptr},
        {B({0x03, 'A', 'B', 0x00}), true, "AB", 5, nullptr},
        {B({0x03, 'A', 'B', 0x00, 'x'}), true, "AB", 5, nullptr},
        {B({0x00}), false, "", 2, "DLG buffer invalid STRING encoding, offset: 1"},
        {B({0x02, 'A', 'B'}), false, "", 4, "DLG buffer invalid STRING encoding, offset: 1"},
        {B({0x03, 'A', 0x00, 'B'}), false, "", 5, "DLG buffer invalid STRING encoding, offset: 1"},
        {B({0x05, 'A', 'B', 0x00}), false, "", 1, "DLG buffer offset exceeded: 2+5, max: 5"},
        {B({0x80}), false, "", 1, "DLG buffer offset exceeded: 2+1, max: 2"},
        {B({}), false, "", 1, "DLG buffer offset exceeded: 1+1, max: 1"},
        // A length that would wrap a 32-bit offset.
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), false, "", 1,
         "DLG buffer offset exceeded: 6+4294967295, max: 7"},
    };
    // In the last row the length 4294967295 is read at offset 6; 6 + 4294967295 is 5 modulo 2^32,
    // below the maximum 7, so the expected refusal needs a bound check that does not wrap.
    for (const auto &c : cases) {
        std::string msg = "#" + c.wire;
        SCOPED_TRACE(hex(msg));
        const char *p = nullptr;
        uint32_t len = 77, off = 1;
        {
            LogCapture log;
            EXPECT_EQ(dlg_get_string_n(msg, &p, &len, &off), c.ok ? 0 : -1);
            if (c.msg)
                EXPECT_TRUE(log.has(c.msg)) << log.text();
            else
                EXPECT_TRUE(log.quiet()) << log.text();
        }
        EXPECT_EQ(off, c.off_after);
        if (c.ok) {
            ASSERT_NE(p, nullptr);
            // p points into msg itself, not into a copy, and the text ends at a NUL inside the
            // buffer.
            EXPECT_EQ(std::string(p), c.text); // terminated in the buffer
            EXPECT_EQ(len, c.text.size());
            EXPECT_GE(p, msg.data());
            EXPECT_LT(p, msg.data() + msg.size());
        } else {
            // On refusal p and len are left as they were.
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(len, 77u);
        }
        p = nullptr;
        off = 1;
        LogCapture log;
        // dlg_get_string applies the same checks without returning the length and ends at the same
        // offset.
        EXPECT_EQ(dlg_get_string(msg, &p, &off), c.ok ? 0 : -1);
        EXPECT_EQ(off, c.off_after);
        if (c.ok) {
            EXPECT_EQ(std::string(p), c.text);
        }
    }
}

// Byte strings (and browser strings) from both sources, read at offset 1.
TEST(VarintBytes, DecodeTable)
{
    // Byte strings have no terminator: the length alone bounds them, so 00 is a valid empty value
    // and trailing bytes stay unread. Unlike DLG strings, every refusal here leaves off at 1.
    const struct {
        std::string wire;
        bool ok;
        std::string bytes; // when ok
        const char *dlg_msg;
        const char *ws_msg;
    } cases[] = {
        {B({0x00}), true, "", nullptr, nullptr},
        {B({0x03, 'a', 0x00, 'b'}), true, B({'a', 0x00, 'b'}), nullptr, nullptr},
        {B({0x02, 0x00, 0x00, 'x'}), true, B({0x00, 0x00}), nullptr, nullptr},
        {B({0x04, 'a', 'b', 'c'}), false, "", "DLG buffer offset exceeded: 2+4, max: 5",
         "WebSocket data offset exceeded, length: 4"},
        {B({0x01}), false, "", "DLG buffer offset exceeded: 2+1, max: 2",
         "WebSocket data offset exceeded, length: 1"},
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), false, "",
         "DLG buffer offset exceeded: 6+4294967295, max: 7",
         "WebSocket data offset exceeded, length: 4294967295"},
        {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false, "", "DLG buffer varint overflow, offset: 1",
         "WebSocket data varint overflow"},
        {B({0x81}), false, "", "DLG buffer offset exceeded: 2+1, max: 2",
         "WebSocket data offset exceeded, length: 1"},
    };
    using reader = int (*)(std::span<const char>, const char **, uint32_t *, uint32_t *);
    for (const auto &c : cases) {
        std::string msg = "#" + c.wire;
        SCOPED_TRACE(hex(msg));
        // Runs both readers on each row, each with the log line it must write.
        for (auto [read, expect] : {std::pair<reader, const char *>{dlg_get_bytes, c.dlg_msg},
                                    std::pair<reader, const char *>{ws_get_bytes, c.ws_msg}}) {
            const char *p = nullptr;
            uint32_t len = 77, off = 1;
            {
                LogCapture log;
                EXPECT_EQ(read(msg, &p, &len, &off), c.ok ? 0 : -1);
                if (expect)
                    EXPECT_TRUE(log.has(expect)) << log.text();
                else
                    EXPECT_TRUE(log.quiet()) << log.text();
            }
            if (c.ok) {
                EXPECT_EQ(std::string(p, len), c.bytes);
                // For 03 'a' 00 'b' this is 1 + 1 + 3 = 5.
                EXPECT_EQ(off, 1 + varint_size(len) + len);
            } else {
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(len, 77u);
                EXPECT_EQ(off, 1u);
            }
        }
    }
}

// A whole browser message of mixed fields written and read back.
TEST(VarintRoundTrip, BrowserMessage)
{
    srv_buf_ptr b;
    ASSERT_EQ(varint_put(b, 7), 0);
    ASSERT_EQ(wsstr_put(b, "dlg1.btn"), 0);
    ASSERT_EQ(varint_put_signed(b, -300), 0);
    ASSERT_EQ(bytes_put(b, "\0\1\2", 3), 0);
    ASSERT_EQ(wsstr_put(b, nullptr), 0);
    ASSERT_EQ(varint_put(b, 0), 0);

    std::string wire(srv_buf_view(b.get()));
    uint32_t off = 0, code = 99, end = 99;
    int32_t n = 0;
    const char *p = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(ws_get_varint(wire, &code, &off), 0);
    EXPECT_EQ(code, 7u);
    // A WebSocket string reads back with the byte-string reader, since both are a length followed
    // by raw bytes.
    ASSERT_EQ(ws_get_bytes(wire, &p, &len, &off), 0);
    EXPECT_EQ(std::string(p, len), "dlg1.btn");
    ASSERT_EQ(ws_get_signed(wire, &n, &off), 0);
    EXPECT_EQ(n, -300);
    ASSERT_EQ(ws_get_bytes(wire, &p, &len, &off), 0);
    EXPECT_EQ(std::string(p, len), std::string("\0\1\2", 3));
    // The null text written above reads back as length 0.
    ASSERT_EQ(ws_get_bytes(wire, &p, &len, &off), 0);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(ws_get_varint(wire, &end, &off), 0);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(off, wire.size());
    LogCapture log;
    // With every field taken, one more read must fail at the end of the buffer.
    EXPECT_EQ(ws_get_varint(wire, &end, &off), -1);
    EXPECT_TRUE(log.has("WebSocket data offset exceeded, length: 1"));
}

} // namespace
