// WebSocket framing and the upgrade checks: the frame decoder, the server
// frame encoders, the message reader and the handshake checks.
#include "web/webd2/protocol/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "web/webd2/srv_http_request.h"
#include "web/webd2/tls.h"

namespace {

using bytes = std::vector<uint8_t>;

// A browser frame: first byte b0 (FIN, RSV, opcode), the shortest length
// form, the mask key and the masked payload.
bytes client_frame(uint8_t b0, const std::string &payload,
                   std::array<uint8_t, 4> mask = {0x12, 0x9a, 0x5c, 0xe3})
{
    // The caller's first byte goes in unchanged, so FIN and the opcode come from b0: 0x82 is a
    // final binary frame, 0x02 opens a fragmented one, 0x00 and 0x80 are continuations.
    bytes f{b0};
    uint64_t n = payload.size();
    if (n <= 125) {
        // The mask bit 0x80 is always set, as a browser must, and lengths up to 125 go straight
        // into the low seven bits: "abc" gives 0x83.
        f.push_back((uint8_t)(0x80 | n));
    } else if (n <= 0xFFFF) {
        // Marker 126 is followed by a big-endian 16-bit length: 300 bytes give 0xFE, 0x01, 0x2C.
        f.insert(f.end(), {0x80 | 126, (uint8_t)(n >> 8), (uint8_t)n});
    } else {
        // Marker 127 is followed by the length as eight big-endian bytes, the most significant
        // first as s falls from 56 to 0.
        f.push_back(0x80 | 127);
        for (int s = 56; s >= 0; s -= 8)
            f.push_back((uint8_t)(n >> s));
    }
    // The four mask bytes come after the length, and the payload is XORed with them in turn (byte
    // i with mask[i % 4]), which the decoder has to undo.
    f.insert(f.end(), mask.begin(), mask.end());
    for (size_t i = 0; i < payload.size(); i++)
        f.push_back((uint8_t)payload[i] ^ mask[i % 4]);
    return f;
}

// Joins several frames into one stream in the given order, as they would arrive on one connection.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Indexes the table by the numeric value of the result, so the names must stay in the same order
// as the ws_result values, starting from zero.
const char *result_name(ws_result r)
{
    static const char *const names[] = {
        "NEED_MORE", "MESSAGE",      "PING",     "PONG",       "CLOSE",      "UNMASKED", "RSV",
        "OPCODE",    "CTL_FRAGMENT", "CTL_SIZE", "CLOSE_SIZE", "CLOSE_CODE", "NO_MESSAGE", "MSG_OPEN",
        "TOO_BIG",
    };
    return names[r];
}

// Decodes what buf holds from rx on and describes every result up to
// NEED_MORE or an error: "PING(p) MESSAGE(abc) NEED_MORE", "RSV/1002".
std::string decode_all(bytes &buf, ws_rx *rx, uint32_t max = WS_MAX_MESSAGE_DEFAULT)
{
    std::string trace;
    for (;;) {
        ws_event ev;
        // Each call reports a single result and, for events, fills ev. Repeated calls on the same
        // buf and rx walk through the frames one after another.
        ws_result r = ws_decode(buf, rx, max, &ev);
        if (!trace.empty())
            trace += ' ';
        trace += result_name(r);
        if (r == WS_NEED_MORE)
            return trace;
        // The results after WS_CLOSE in the enum are the errors. The trace stops there and adds
        // the close code the decoder pairs with the error, e.g. "RSV/1002", or "UNMASKED/0" where
        // no code is given.
        if (r > WS_CLOSE)
            return trace + "/" + std::to_string(ws_close_code(r));
        // For CLOSE the parenthesis holds the raw payload, status bytes included. The status
        // number follows it: "\x03\xe9 bye" traces as ...)1001, an empty CLOSE as ...)0.
        trace += "(" + std::string(ev.payload.begin(), ev.payload.end()) + ")";
        if (r == WS_CLOSE)
            trace += std::to_string(ev.close_status);
    }
}

// Takes the bytes by value so the caller's frame stays as built, and starts a fresh decoder state
// at offset 0.
std::string decode_whole(bytes buf, uint32_t max = WS_MAX_MESSAGE_DEFAULT)
{
    ws_rx rx;
    ws_rx_init(&rx, 0);
    return decode_all(buf, &rx, max);
}

// The same bytes arriving one at a time, the buffer compacted after every
// NEED_MORE when compact is set (as the connection does before receiving).
std::string decode_bytewise(const bytes &in, bool compact)
{
    // The eight 0xEE bytes sit before the frames, and ws_rx_init(&rx, 8) tells the decoder that
    // frames start at offset 8. The check after every step shows that neither decoding nor
    // compaction writes below that offset.
    bytes buf(8, 0xEE); // the connection's own prefix, untouched by the decoder
    ws_rx rx;
    ws_rx_init(&rx, 8);
    std::string trace;
    for (uint8_t b : in) {
        buf.push_back(b);
        // A fresh decode runs after every new byte. A trace that is just "NEED_MORE" means no
        // event has completed yet.
        std::string t = decode_all(buf, &rx);
        // Cuts the trailing " NEED_MORE" so the pieces join into exactly the trace decode_whole
        // would give; the one final " NEED_MORE" is added on return.
        if (t != "NEED_MORE")
            trace += (trace.empty() ? "" : " ") + t.substr(0, t.rfind(" NEED_MORE"));
        // Only error traces contain '/', and nothing is decoded after an error.
        if (t.find('/') != std::string::npos)
            return trace;
        // ws_rx_compact returns the size the buffer should keep, and the buffer is cut to that
        // before the next byte is appended.
        if (compact)
            buf.resize(ws_rx_compact(buf, &rx));
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + 8), bytes(8, 0xEE));
    }
    return trace + " NEED_MORE";
}

TEST(WsFrame, ValidSequences)
{
    struct {
        const char *what;
        bytes in;
        std::string expect;
    } cases[] = {
        {"one binary frame", client_frame(0x82, "abc"), "MESSAGE(abc) NEED_MORE"},
        {"an empty message", client_frame(0x82, ""), "MESSAGE() NEED_MORE"},
        {"16-bit length", client_frame(0x82, std::string(300, 'x')),
         "MESSAGE(" + std::string(300, 'x') + ") NEED_MORE"},
        {"64-bit length", client_frame(0x82, std::string(70000, 'y')),
         "MESSAGE(" + std::string(70000, 'y') + ") NEED_MORE"},
        {"three fragments with a PING between them",
         cat({client_frame(0x02, "ab"), client_frame(0x89, "p"), client_frame(0x00, "cd"),
              client_frame(0x80, "ef")}),
         "PING(p) MESSAGE(abcdef) NEED_MORE"},
        {"empty fragments and a PONG",
         cat({client_frame(0x02, ""), client_frame(0x00, "a"), client_frame(0x8A, ""), client_frame(0x00, ""),
              client_frame(0x80, "b")}),
         "PONG() MESSAGE(ab) NEED_MORE"},
        {"CLOSE with a status", client_frame(0x88, "\x03\xe9 bye"), "CLOSE(\x03\xe9 bye)1001 NEED_MORE"},
        {"CLOSE without a status", client_frame(0x88, ""), "CLOSE()0 NEED_MORE"},
        {"messages after one another",
         cat({client_frame(0x82, "one"), client_frame(0x02, "t"), client_frame(0x80, "wo"),
              client_frame(0x82, "three")}),
         "MESSAGE(one) MESSAGE(two) MESSAGE(three) NEED_MORE"},
    };
    // Each case is decoded once as a whole and, when under 1000 bytes, also byte by byte. Only the
    // 70000-byte case is left out of the byte-wise runs.
    for (auto &c : cases) {
        EXPECT_EQ(decode_whole(c.in), c.expect) << c.what;
        // Byte by byte the same events come, with and without compaction.
        if (c.in.size() < 1000) {
            EXPECT_EQ(decode_bytewise(c.in, false), c.expect) << c.what << " (byte by byte)";
            EXPECT_EQ(decode_bytewise(c.in, true), c.expect) << c.what << " (byte by byte, compacted)";
        }
    }
}

TEST(WsFrame, UnmasksTheExampleOfTheStandard)
{
    // RFC 6455 5.7, "Hello" in a masked frame (sent here as binary).
    bytes buf{0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    // The frame carries mask key 37 fa 21 3d and five masked bytes, so the result shows the
    // unmasking is done with the key in its sent order.
    EXPECT_EQ(decode_whole(buf), "MESSAGE(Hello) NEED_MORE");
}

TEST(WsFrame, Errors)
{
    // The 64-bit length field here reads 0x0000000080000000 and no mask or payload follows, so the
    // refusal comes from the header alone.
    bytes long_len{0x82, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0}; // 2^31, header only
    // Only the top bit of the 64-bit length is set.
    bytes huge_len{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}; // 2^63
    struct {
        const char *what;
        bytes in;
        const char *expect;
    } cases[] = {
        {"unmasked frame", {0x82, 0x03, 'a', 'b', 'c'}, "UNMASKED/0"},
        {"RSV1", client_frame(0xC2, "a"), "RSV/1002"},
        {"RSV2", client_frame(0xA2, "a"), "RSV/1002"},
        {"RSV3", client_frame(0x92, "a"), "RSV/1002"},
        {"fragmented PING", client_frame(0x09, "p"), "CTL_FRAGMENT/1002"},
        {"fragmented PONG", client_frame(0x0A, "p"), "CTL_FRAGMENT/1002"},
        {"fragmented CLOSE", client_frame(0x08, ""), "CTL_FRAGMENT/1002"},
        {"126-byte PING", client_frame(0x89, std::string(126, 'p')), "CTL_SIZE/1002"},
        {"126-byte PONG", client_frame(0x8A, std::string(126, 'p')), "CTL_SIZE/1002"},
        {"CLOSE with 1 byte", client_frame(0x88, "x"), "CLOSE_SIZE/1002"},
        {"continuation without a message", client_frame(0x80, "a"), "NO_MESSAGE/1002"},
        {"binary frame inside a message", cat({client_frame(0x02, "a"), client_frame(0x82, "b")}),
         "MSG_OPEN/1002"},
        {"a length of 2^31", long_len, "TOO_BIG/1009"},
        {"a length of 2^63", huge_len, "TOO_BIG/1009"},
        {"above the default limit", {0x82, 0xFF, 0, 0, 0, 0, 0x01, 0, 0, 1}, "TOO_BIG/1009"},
        {"an error after a good message", cat({client_frame(0x82, "ok"), client_frame(0x92, "")}),
         "MESSAGE(ok) RSV/1002"},
        {"a PING answered before the fault",
         cat({client_frame(0x02, "a"), client_frame(0x89, ""), client_frame(0x02, "b")}),
         "PING() MSG_OPEN/1002"},
    };
    // Every trace ends at its first error. The last two cases show that events before the fault
    // are still reported.
    for (auto &c : cases)
        EXPECT_EQ(decode_whole(c.in), c.expect) << c.what;

    // Every opcode the server does not take, as single and as opening frame.
    for (uint8_t op : {1, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        EXPECT_EQ(decode_whole(client_frame((uint8_t)(0x80 | op), "a")), "OPCODE/1003") << (int)op;
        EXPECT_EQ(decode_whole(client_frame(op, "a")), "OPCODE/1003") << (int)op;
    }
}

TEST(WsFrame, MessageLimit)
{
    // The limit counts the joined payload and is judged on the header, before
    // the payload arrives.
    struct {
        const char *what;
        bytes in;
        const char *expect;
    } cases[] = {
        {"at the limit", client_frame(0x82, std::string(100, 'a')), "MESSAGE"},
        {"one above", client_frame(0x82, std::string(101, 'a')), "TOO_BIG/1009"},
        {"one above, header only", {0x82, 0x80 | 101}, "TOO_BIG/1009"},
        {"fragments at the limit",
         cat({client_frame(0x02, std::string(60, 'a')), client_frame(0x80, std::string(40, 'b'))}),
         "MESSAGE"},
        {"fragments one above",
         cat({client_frame(0x02, std::string(60, 'a')), client_frame(0x80, std::string(41, 'b'))}),
         "TOO_BIG/1009"},
        {"control frames do not count",
         cat({client_frame(0x02, std::string(100, 'a')), client_frame(0x89, std::string(125, 'p')),
              client_frame(0x80, "")}),
         "PING"},
    };
    for (auto &c : cases) {
        // Runs every case with a message limit of 100 bytes.
        std::string t = decode_whole(c.in, 100);
        // Keeps only what comes before the first '(', so an event trace compares as its first
        // kind, e.g. "MESSAGE". An error trace has no '(', so find gives npos and the whole
        // "TOO_BIG/1009" is kept.
        EXPECT_EQ(t.substr(0, t.find('(')), c.expect) << c.what;
    }
}

TEST(WsFrame, LengthsAtTwoToThe31)
{
    // With no configured limit below it, 2^31 - 1 is the largest length
    // taken; larger ones are refused from the header alone, also those that
    // would look small if cut to 32 bits.
    struct {
        uint64_t len;
        const char *expect;
    } cases[] = {
        {0x7FFFFFFF, "NEED_MORE"},
        {0x80000000, "TOO_BIG/1009"},
        {0x100000005, "TOO_BIG/1009"},
        {UINT64_MAX, "TOO_BIG/1009"},
    };
    for (auto &c : cases) {
        // 0xFF sets the mask bit together with marker 127, so eight length bytes follow.
        bytes head{0x82, 0xFF};
        for (int s = 56; s >= 0; s -= 8)
            head.push_back((uint8_t)(c.len >> s));
        // A mask key of 1,2,3,4 and five payload bytes follow. At 0x7FFFFFFF the decoder just
        // waits for the rest, while 0x100000005 cut to 32 bits would be 5, exactly the bytes
        // present.
        head.insert(head.end(), {1, 2, 3, 4, 'a', 'b', 'c', 'd', 'e'});
        // UINT32_MAX as the configured limit leaves only the decoder's own ceiling of 2^31 - 1 in
        // force.
        EXPECT_EQ(decode_whole(head, UINT32_MAX), c.expect) << c.len;
    }
}

TEST(WsFrame, TwoAndAHalfFramesThenTheRest)
{
    bytes third = client_frame(0x82, "three");
    for (bool compact : {false, true}) {
        bytes buf = cat({client_frame(0x82, "one"), client_frame(0x82, "two")});
        // Three bytes of the third frame arrive: its two header bytes and one mask byte.
        buf.insert(buf.end(), third.begin(), third.begin() + 3);
        ws_rx rx;
        ws_rx_init(&rx, 0);
        EXPECT_EQ(decode_all(buf, &rx), "MESSAGE(one) MESSAGE(two) NEED_MORE");
        // A partial frame is pending, so the state is not idle.
        EXPECT_FALSE(ws_rx_idle(&rx, buf.size()));
        if (compact) {
            buf.resize(ws_rx_compact(buf, &rx));
            // Each whole frame was 2 + 4 + 3 = 9 bytes, and compaction drops both decoded ones,
            // leaving just the three bytes of the partial frame.
            EXPECT_EQ(buf.size(), 3u); // only the partial frame is left
        }
        // The rest of the third frame is appended, and decoding resumes from the state left in rx.
        buf.insert(buf.end(), third.begin() + 3, third.end());
        EXPECT_EQ(decode_all(buf, &rx), "MESSAGE(three) NEED_MORE");
        // Idle once every byte in the buffer has been consumed and no message is open.
        EXPECT_TRUE(ws_rx_idle(&rx, buf.size()));
    }
}

TEST(WsFrame, CompactionKeepsAnOpenMessage)
{
    // Fragments and PINGs without end would otherwise grow the buffer.
    bytes buf;
    ws_rx rx;
    ws_rx_init(&rx, 0);
    for (int i = 0; i < 50; i++) {
        bytes more =
            cat({client_frame(i == 0 ? 0x02 : 0x00, "x"), client_frame(0x89, std::string(100, 'p'))});
        buf.insert(buf.end(), more.begin(), more.end());
        std::string t = decode_all(buf, &rx);
        // Only the PING is reported each round, because the message stays open.
        EXPECT_EQ(t, "PING(" + std::string(100, 'p') + ") NEED_MORE");
        buf.resize(ws_rx_compact(buf, &rx));
        // After compaction only i + 1 bytes remain, one per fragment received. The PINGs and the
        // frame headers do not pile up.
        EXPECT_EQ(buf.size(), (size_t)i + 1);
        EXPECT_FALSE(ws_rx_idle(&rx, buf.size()));
    }
    bytes last = client_frame(0x80, "!");
    buf.insert(buf.end(), last.begin(), last.end());
    // The final continuation carries FIN, and the message joins the 50 kept bytes with "!".
    EXPECT_EQ(decode_all(buf, &rx), "MESSAGE(" + std::string(50, 'x') + "!) NEED_MORE");
    EXPECT_TRUE(ws_rx_idle(&rx, buf.size()));
}

// A CLOSE may carry only a code that an endpoint may send, and a UTF-8
// reason; the others are protocol errors (RFC 6455 7.4, 5.5.1).
TEST(WsFrame, CloseCodesAndReasons)
{
    // Puts the status in front of the reason as two big-endian bytes: 1001 becomes 0x03, 0xE9.
    auto code = [](unsigned c, std::string reason = "") {
        return std::string{(char)(c >> 8), (char)(c & 0xFF)} + reason;
    };
    struct {
        std::string payload;
        bool ok;
    } cases[] = {
        {"", true},
        {code(1000), true},
        {code(1001, "bye"), true},
        {code(1002), true},
        {code(1003), true},
        {code(1007), true},
        {code(1011), true},
        {code(1014), true},
        {code(3000), true},
        {code(4999), true},
        {code(1000, "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"), true},
        {code(1000, std::string("nul\0inside", 10)), true},
        {code(0), false},
        {code(999), false},
        {code(1004), false},
        {code(1005), false},
        {code(1006), false},
        {code(1015), false},
        {code(1016), false},
        {code(2000), false},
        {code(2999), false},
        {code(5000), false},
        {code(65535), false},
        {code(1000, "\xff"), false},
        {code(1000, "\xc3"), false},             // cut sequence
        {code(1000, "\xc0\xaf"), false},         // overlong
        {code(1000, "\xe0\x80\xaf"), false},     // overlong
        {code(1000, "\xed\xa0\x80"), false},     // surrogate
        {code(1000, "\xf4\x90\x80\x80"), false}, // above U+10FFFF
        {code(1000, "ok\x80"), false},           // stray continuation byte
    };
    for (auto &c : cases) {
        // Checks the same payload directly with ws_close_valid and then inside a CLOSE frame, and
        // expects both to agree.
        std::span<const uint8_t> p(reinterpret_cast<const uint8_t *>(c.payload.data()), c.payload.size());
        EXPECT_EQ(ws_close_valid(p), c.ok) << testing::PrintToString(c.payload);
        std::string t = decode_whole(client_frame(0x88, c.payload));
        // A valid payload traces as "CLOSE(", and an invalid one is refused with 1002.
        EXPECT_EQ(t.substr(0, t.find('(')), c.ok ? "CLOSE" : "CLOSE_CODE/1002") << testing::PrintToString(c.payload);
    }
}

// Whatever the browser sends, a compacted buffer that waits for more bytes
// stays below ws_rx_limit, so a connection that reads no further than that
// limit always makes progress: control frames before and between the
// fragments of a message at the size limit, delivered in odd pieces.
TEST(WsFrame, CompactedBufferStaysBelowTheLimit)
{
    const uint32_t max = 1000, base = 8;
    // The buffer size the connection must never reach before reading, given the 8-byte prefix and
    // a 1000-byte message limit.
    const size_t limit = ws_rx_limit(base, max);
    bytes stream;
    // Each round sends twenty 125-byte PINGs, then four fragments of 400, 0, 599 and 1 bytes
    // (together exactly the limit), each followed by a 125-byte PONG. That is 24 control events
    // and one message per round.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 20; i++) {
            bytes ping = client_frame(0x89, std::string(125, 'p'));
            stream.insert(stream.end(), ping.begin(), ping.end());
        }
        std::vector<size_t> sizes{400, 0, 599, 1};
        for (size_t i = 0; i < sizes.size(); i++) {
            // The first fragment uses opcode 2 and the rest continuation 0. Only the last one gets
            // FIN.
            bytes f = client_frame((uint8_t)((i == 0 ? 0x02 : 0x00) | (i + 1 == sizes.size() ? 0x80 : 0)),
                                   std::string(sizes[i], 'm'));
            bytes pong = client_frame(0x8A, std::string(125, 'q'));
            stream.insert(stream.end(), f.begin(), f.end());
            stream.insert(stream.end(), pong.begin(), pong.end());
        }
    }
    // The same stream is fed in pieces of 1, 7, 131 and 4096 bytes, so frame edges fall at many
    // different places.
    for (size_t piece : {1u, 7u, 131u, 4096u}) {
        bytes buf(base, 0xEE);
        ws_rx rx;
        ws_rx_init(&rx, base);
        size_t at = 0, messages = 0, controls = 0;
        while (at < stream.size()) {
            // Before every read the buffer must be below the limit, or the read at the next line
            // would get no room and stall.
            ASSERT_LT(buf.size(), limit) << piece;
            // Never reads past limit, like the connection, and never past the end of the stream.
            size_t n = std::min({piece, stream.size() - at, limit - buf.size()});
            buf.insert(buf.end(), stream.begin() + (long)at, stream.begin() + (long)(at + n));
            at += n;
            for (;;) {
                ws_event ev;
                ws_result r = ws_decode(buf, &rx, max, &ev);
                // No result may be an error, since the stream keeps every rule at the limit.
                ASSERT_LE(r, WS_CLOSE) << piece;
                if (r == WS_NEED_MORE)
                    break;
                if (r == WS_MESSAGE) {
                    EXPECT_EQ(ev.payload.size(), max);
                    messages++;
                } else {
                    controls++;
                }
            }
            buf.resize(ws_rx_compact(buf, &rx));
        }
        EXPECT_EQ(messages, 3u) << piece;
        EXPECT_EQ(controls, 3u * 24) << piece;
        EXPECT_TRUE(ws_rx_idle(&rx, buf.size())) << piece;
        // When all is done only the 8-byte prefix is left.
        EXPECT_EQ(buf.size(), (size_t)base) << piece;
    }
}

TEST(WsFrame, ReaderOverAMessage)
{
    bytes buf = cat({client_frame(0x02, "abc"), client_frame(0x89, "ping"), client_frame(0x80, "defg")});
    ws_rx rx;
    ws_rx_init(&rx, 0);
    ws_event ev;
    // The PING lies before the final fragment, so it is reported first and the message after it.
    ASSERT_EQ(ws_decode(buf, &rx, WS_MAX_MESSAGE_DEFAULT, &ev), WS_PING);
    ASSERT_EQ(ws_decode(buf, &rx, WS_MAX_MESSAGE_DEFAULT, &ev), WS_MESSAGE);
    // Reads from the joined payload "abcdefg". Successful reads consume it in order.
    ws_reader rd{ev.payload};
    const uint8_t *p;
    struct {
        size_t n;
        int rc;
        const char *expect; // null: no bytes
    } steps[] = {{2, 0, "ab"},     {0, 0, nullptr}, {4, 0, "cdef"},
                 {2, -1, nullptr}, {1, 0, "g"},     {1, -1, nullptr}};
    for (auto &s : steps) {
        ASSERT_EQ(ws_read(&rd, &p, s.n), s.rc) << s.n;
        EXPECT_EQ(p ? std::string((const char *)p, s.n) : "(null)", s.expect ? s.expect : "(null)");
    }
}

TEST(WsFrame, ServerFrameHeaders)
{
    struct {
        size_t len;
        int offset;
        bytes header;
    } cases[] = {
        {0, 8, {0x82, 0}},
        {125, 8, {0x82, 125}},
        {126, 6, {0x82, 126, 0x00, 0x7E}},
        {65535, 6, {0x82, 126, 0xFF, 0xFF}},
        {65536, 0, {0x82, 127, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
        {0x7FFFFFF5, 0, {0x82, 127, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xF5}}, // 2^31 - 1 in all
        {0x7FFFFFF6, -1, {}},
        {SIZE_MAX, -1, {}},  // far above the limit on 32-bit and 64-bit builds alike
    };
    for (auto &c : cases) {
        std::array<uint8_t, WS_RESERVE> reserve;
        // The fill marks the unused bytes. Only the bytes from the returned offset onward are
        // compared.
        reserve.fill(0xAA);
        // Writes the header at the end of the reserve and returns where it starts, so it sits
        // right before a payload stored after the reserve. A 2-byte header starts at 8, a 4-byte
        // one at 6 and a 10-byte one at 0, or -1 is returned on refusal.
        int off = ws_frame_header(reserve, c.len);
        ASSERT_EQ(off, c.offset) << c.len;
        if (off >= 0) {
            EXPECT_EQ(bytes(reserve.begin() + off, reserve.end()), c.header) << c.len;
        }
    }
}

TEST(WsFrame, ServerFramesDecodeAsSent)
{
    // A server frame, masked the way a browser would send it, decodes to the
    // same payload: the header and the length forms agree.
    for (size_t len : {125, 126, 65535, 65536}) {
        std::string payload(len, 0);
        for (size_t i = 0; i < len; i++)
            payload[i] = (char)(i * 7);
        // The frame starts with WS_RESERVE spare bytes for the header, and the payload follows
        // them.
        bytes frame(WS_RESERVE);
        frame.insert(frame.end(), payload.begin(), payload.end());
        int off = ws_frame_header(std::span<uint8_t, WS_RESERVE>(frame.data(), WS_RESERVE), len);
        ASSERT_GE(off, 0);
        bytes sent(frame.begin() + off, frame.end());
        // Rebuilds the frame with the server's first byte and a mask, as a browser would send it.
        bytes masked = client_frame(sent[0], payload);
        // client_frame picks the shortest length form, so its length byte without the mask bit
        // must equal the server's. For example, 126 gives marker 126 in both.
        EXPECT_EQ(masked[1] & 0x7F, sent[1]) << len;
        EXPECT_EQ(decode_whole(masked), "MESSAGE(" + payload + ") NEED_MORE") << len;
    }
}

TEST(WsFrame, ControlFrames)
{
    // Two header bytes plus the largest control payload, WS_MAX_CONTROL.
    std::array<uint8_t, 2 + WS_MAX_CONTROL> out;
    std::string p125(125, 'z');
    struct {
        uint8_t op;
        std::string payload;
        bytes expect; // empty: refused
    } cases[] = {
        {WS_OP_PONG, "hi", {0x8A, 2, 'h', 'i'}},
        {WS_OP_PING, "", {0x89, 0}},
        {WS_OP_CLOSE, "\x03\xe8", {0x88, 2, 0x03, 0xE8}},
        {WS_OP_PONG, std::string(126, 'z'), {}},
        {WS_OP_BINARY, "a", {}},
    };
    for (auto &c : cases) {
        // Returns the bytes written, or 0 when refused: a payload over 125 bytes or an opcode that
        // is not a control one gives an empty result.
        size_t n = ws_control_frame(
            c.op, std::span<const uint8_t>((const uint8_t *)c.payload.data(), c.payload.size()), out);
        EXPECT_EQ(bytes(out.begin(), out.begin() + n), c.expect) << (int)c.op;
    }
    size_t n = ws_control_frame(WS_OP_PONG, std::span<const uint8_t>((const uint8_t *)p125.data(), 125), out);
    // 125 payload bytes fill the 7-bit length exactly, so the frame is 127 bytes.
    EXPECT_EQ(n, 127u);
    EXPECT_EQ(out[1], 125);

    struct {
        uint16_t code;
        bytes expect;
    } closes[] = {
        {WS_CLOSE_NORMAL, {0x88, 2, 0x03, 0xE8}},   {WS_CLOSE_GOING_AWAY, {0x88, 2, 0x03, 0xE9}},
        {WS_CLOSE_PROTOCOL, {0x88, 2, 0x03, 0xEA}}, {WS_CLOSE_UNSUPPORTED, {0x88, 2, 0x03, 0xEB}},
        {WS_CLOSE_TOO_BIG, {0x88, 2, 0x03, 0xF1}},
    };
    for (auto &c : closes) {
        std::array<uint8_t, 4> f;
        // Writes four bytes: 0x88, length 2 and the code in big-endian order, e.g. 1000 as 0x03,
        // 0xE8.
        ws_close_frame(c.code, f);
        EXPECT_EQ(bytes(f.begin(), f.end()), c.expect) << c.code;
    }
}

// ---------------------------------------------------------------- handshake

const ws_peer PEER{7, "WS", "192.0.2.1"};

http_request_ptr parse(const std::string &head)
{
    // Hands the parser a writable copy of the text, since it takes a non-const pointer. On failure
    // r may stay empty, which the callers catch with ASSERT_TRUE.
    std::vector<char> copy(head.begin(), head.end());
    http_request_ptr r;
    EXPECT_EQ(http_parse_request(copy.data(), copy.size(), &r), HTTP_PARSE_COMPLETE) << head;
    return r;
}

// An upgrade request; a header of the list is replaced by the one of the
// same name in change, removed when that is "Name:" alone, and added when
// the list has none.
std::string upgrade_request(const std::string &line, std::vector<std::string> change)
{
    // The default list is a complete upgrade that passes every check, so each case changes only
    // what it tests.
    std::vector<std::string> headers = {
        "Host: example.com:8080",
        "Connection: keep-alive, Upgrade",
        "Upgrade: websocket",
        "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Protocol: vestiline.korvan.20020",
        "Origin: http://example.com:8080",
        "User-Agent: Test/1.0",
    };
    for (auto &c : change) {
        // The name keeps its colon, so "Host:" matches only a header named Host.
        std::string name = c.substr(0, c.find(':') + 1);
        bool found = false;
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it->compare(0, name.size(), name) == 0) {
                found = true;
                // A bare "Name:" removes the header, and anything else replaces it. Only the first
                // header with that name is touched.
                if (c == name)
                    headers.erase(it);
                else
                    *it = c;
                break;
            }
        }
        if (!found)
            headers.push_back(c);
    }
    std::string head = line + "\r\n";
    for (auto &h : headers)
        head += h + "\r\n";
    return head + "\r\n";
}

TEST(WsHandshake, Answers)
{
    const std::string GET = "GET /app HTTP/1.1";
    struct {
        const char *what;
        std::string line;
        std::vector<std::string> change;
        ws_hs_result expect;
        int status;
    } cases[] = {
        {"valid", GET, {}, WS_HS_OK, 0},
        {"POST", "POST /app HTTP/1.1", {}, WS_HS_METHOD, 405},
        {"HEAD", "HEAD /app HTTP/1.1", {}, WS_HS_METHOD, 405},
        {"other method", "PUT /app HTTP/1.1", {}, WS_HS_METHOD, 405},
        {"no Connection", GET, {"Connection:"}, WS_HS_NOT_UPGRADE, 400},
        {"Connection without Upgrade", GET, {"Connection: keep-alive"}, WS_HS_NOT_UPGRADE, 400},
        {"Upgrade to another protocol", GET, {"Upgrade: h2c"}, WS_HS_NOT_UPGRADE, 400},
        {"no Upgrade", GET, {"Upgrade:"}, WS_HS_NOT_UPGRADE, 400},
        {"Upgrade in other case", GET, {"Upgrade: WebSocket", "Connection: upgrade"}, WS_HS_OK, 0},
        {"query", "GET /app?x=1 HTTP/1.1", {}, WS_HS_QUERY, 422},
        {"fragment", "GET /app#top HTTP/1.1", {}, WS_HS_QUERY, 422},
        {"no protocol", GET, {"Sec-WebSocket-Protocol:"}, WS_HS_NO_PROTOCOL, 422},
        {"only other protocols", GET, {"Sec-WebSocket-Protocol: chat, superchat"}, WS_HS_NO_PROTOCOL, 422},
        {"protocol 20021", GET, {"Sec-WebSocket-Protocol: vestiline.korvan.20021"}, WS_HS_BAD_PROTOCOL, 422},
        {"7-character session id",
         GET,
         {"Sec-WebSocket-Protocol: vestiline.korvan.20020.ABCDEFG"},
         WS_HS_BAD_PROTOCOL,
         422},
        {"protocol number wrapping to 20020",
         GET,
         {"Sec-WebSocket-Protocol: vestiline.korvan.4294987316"},
         WS_HS_BAD_PROTOCOL,
         422},
        {"no version", GET, {"Sec-WebSocket-Version:"}, WS_HS_NO_VERSION, 422},
        {"version 8", GET, {"Sec-WebSocket-Version: 8"}, WS_HS_BAD_VERSION, 422},
        {"version 130", GET, {"Sec-WebSocket-Version: 130"}, WS_HS_BAD_VERSION, 422},
        {"version list", GET, {"Sec-WebSocket-Version: 13, 8"}, WS_HS_BAD_VERSION, 422},
        {"no key", GET, {"Sec-WebSocket-Key:"}, WS_HS_NO_KEY, 422},
        {"key not Base64", GET, {"Sec-WebSocket-Key: not a key at all, no!!"}, WS_HS_BAD_KEY, 422},
        {"key of 15 bytes", GET, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA"}, WS_HS_BAD_KEY, 422},
        {"key of 18 bytes", GET, {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAA"}, WS_HS_BAD_KEY, 422},
        {"key in the URL-safe alphabet",
         GET,
         {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ-=="},
         WS_HS_BAD_KEY,
         422},
        {"no application", "GET / HTTP/1.1", {}, WS_HS_BAD_PATH, 422},
        {"Origin of another host", GET, {"Origin: http://evil.example:8080"}, WS_HS_ORIGIN, 403},
        {"Origin of another port", GET, {"Origin: http://example.com:8081"}, WS_HS_ORIGIN, 403},
        {"opaque Origin", GET, {"Origin: null"}, WS_HS_ORIGIN, 403},
        {"Origin without Host", GET, {"Host:"}, WS_HS_ORIGIN, 403},
        {"no Origin", GET, {"Origin:"}, WS_HS_OK, 0},
    };
    for (auto &c : cases) {
        http_request_ptr r = parse(upgrade_request(c.line, c.change));
        ASSERT_TRUE(r) << c.what;
        ws_upgrade u;
        // Fills u only as far as the later test reads it, after WS_HS_OK.
        ws_hs_result res = ws_handshake_check(r.get(), PEER, &u);
        EXPECT_EQ(res, c.expect) << c.what;
        // Maps each result to the HTTP status sent back, with 0 for success: 405 for the method,
        // 400 for the upgrade headers, 403 for the Origin, 422 for the rest.
        EXPECT_EQ(ws_hs_status(res), c.status) << c.what;
        // Only a bad protocol number and a bad version are marked for logging.
        EXPECT_EQ(ws_hs_logged(res), res == WS_HS_BAD_PROTOCOL || res == WS_HS_BAD_VERSION) << c.what;
    }
}

TEST(WsHandshake, WhatAnUpgradeAsksFor)
{
    struct {
        std::string target;
        std::string protocol;
        const char *app, *wsp, *sid;
        bool user_agent;
    } cases[] = {
        {"/app", "vestiline.korvan.20020", "app", "vestiline.korvan.20020", "", true},
        {"/my%20app", "chat;  Vestiline.Korvan.20020.Ab3dE6gH,x", "my app", "Vestiline.Korvan.20020.Ab3dE6gH",
         "Ab3dE6gH", true},
        {"/a/b", "chat, vestiline.korvan.20020.Ab3dE6gH", "a/b", "vestiline.korvan.20020.Ab3dE6gH",
         "Ab3dE6gH", false},
    };
    for (auto &c : cases) {
        // The protocol list is split at commas and semicolons with spaces around them. The first
        // matching token wins, its prefix matched without regard to case.
        std::vector<std::string> change = {"Sec-WebSocket-Protocol: " + c.protocol};
        if (!c.user_agent)
            change.push_back("User-Agent:");
        http_request_ptr r = parse(upgrade_request("GET " + c.target + " HTTP/1.1", change));
        ASSERT_TRUE(r);
        ws_upgrade u;
        ws_hs_result res = ws_handshake_check(r.get(), PEER, &u);
        ASSERT_EQ(res, WS_HS_OK) << c.protocol;
        // The path loses its leading slash and is percent-decoded: "/my%20app" gives "my app", and
        // inner slashes stay, as in "a/b".
        EXPECT_EQ(u.app_id, c.app);
        // wsp is the matching token exactly as sent, and sid is its 8-character tail, or empty
        // when there is none.
        EXPECT_EQ(u.wsp, c.wsp);
        EXPECT_EQ(u.sid, c.sid);
        EXPECT_EQ(u.protocol, WS_PROTOCOL);
        EXPECT_EQ(u.key, "dGhlIHNhbXBsZSBub25jZQ==");
        // user_agent is null when the request has no User-Agent header.
        EXPECT_STREQ(u.user_agent, c.user_agent ? "Test/1.0" : nullptr);
    }
}

TEST(WsHandshake, ProtocolTokens)
{
    std::string many(1000, '9');
    struct {
        std::string token;
        int rc;
        const char *sid;
    } cases[] = {
        {"vestiline.korvan.20020", 0, ""},
        {"VESTILINE.korvan.20020", 0, ""},
        {"vestiline.korvan.20020.ABCDEFGH", 0, "ABCDEFGH"},
        {"vestiline.korvan.20020.ABCDEFGH,next", 0, "ABCDEFGH"},
        {"vestiline.korvan.20020;next", 0, ""},
        {"vestiline.korvan.20020.ABCDEFG", -1, nullptr},
        {"vestiline.korvan.20020.ABCDEFGHI", -1, nullptr},
        {"vestiline.korvan.20020.", -1, nullptr},
        {"vestiline.korvan.20021", -1, nullptr},
        {"vestiline.korvan.2002", -1, nullptr},
        {"vestiline.korvan.", -1, nullptr},
        {"vestiline.korvan.x20020", -1, nullptr},
        {"vestiline.korvan.20020x", -1, nullptr},
        {"vestiline.korvan.20020 ", -1, nullptr},
        {"vestiline.korvan-20020", -1, nullptr},
        {"vestiline.korvan.4294987316", -1, nullptr},           // 2^32 + 20020
        {"vestiline.korvan.18446744073709571636", -1, nullptr}, // 2^64 + 20020
        {"vestiline.korvan." + many + "20020", -1, nullptr},
    };
    for (auto &c : cases) {
        // The seed values show whether a failed parse writes anything. The checks require protocol
        // to stay 1.
        uint32_t protocol = 1;
        std::string_view sid = "unchanged";
        // The token ends at ',' or ';', but not at a space. The tail after the number must be
        // exactly 8 characters.
        ASSERT_EQ(ws_protocol_parse(c.token, &protocol, &sid), c.rc) << c.token.substr(0, 60);
        if (c.rc == 0) {
            EXPECT_EQ(protocol, WS_PROTOCOL);
            EXPECT_EQ(sid, c.sid);
        } else {
            EXPECT_EQ(protocol, 1u);
        }
    }
}

TEST(WsHandshake, Origins)
{
    struct {
        const char *origin, *host;
        int rc;
    } cases[] = {
        {nullptr, "example.com", 0},
        {nullptr, nullptr, 0},
        {"http://example.com", "example.com", 0},
        {"https://Example.COM", "example.com", 0},
        {"http://example.com:8080", "example.com:8080", 0},
        {"https://example.com", "example.com:443", 0},
        {"https://example.com:443", "example.com", 0},
        {"http://example.com:80", "example.com", 0},
        {"http://[2001:db8::1]:8080", "[2001:DB8::1]:8080", 0},
        {"http://192.0.2.1", "192.0.2.1", 0},
        {"http://example.com:8080", "example.com", -1},
        {"http://example.com", "example.com:8080", -1},
        {"https://example.com", "example.com:80", -1},
        {"http://evil.example", "example.com", -1},
        {"http://example.com.evil.example", "example.com", -1},
        {"http://[2001:db8::1]", "[2001:db8::2]", -1},
        {"null", "example.com", -1},
        {"http://example.com", nullptr, -1},
        {"http://example.com/", "example.com", -1},
        {"http://user@example.com", "example.com", -1},
        {"http://example.com:", "example.com", -1},
        {"http://example.com:99999", "example.com:99999", -1},
        {"http://example.com:80x", "example.com:80x", -1},
        {"ftp://example.com", "example.com", -1},
        {"ftp://example.com:21", "example.com:21", 0},
        {"http://", "example.com", -1},
        {"http://[]:80", "[]:80", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(ws_origin_check(c.origin, c.host), c.rc)
            << (c.origin ? c.origin : "(none)") << " / " << (c.host ? c.host : "(none)");
}

TEST(WsHandshake, AcceptKey)
{
    // tls_load must succeed before ws_accept_key is called.
    ASSERT_EQ(tls_load(), 0);
    struct {
        const char *key, *accept;
    } cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}, // RFC 6455 1.3
        {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
    };
    for (auto &c : cases) {
        std::array<char, WS_ACCEPT_LEN> out;
        // Fills all WS_ACCEPT_LEN characters with no terminator, and returns 0 even for an empty
        // key.
        ASSERT_EQ(ws_accept_key(c.key, out), 0);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.accept) << c.key;
    }
}

} // namespace
