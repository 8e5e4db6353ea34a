// The dialog-application library's DLG v2 calls: the request bytes it
// builds, the responses it decodes, compression both ways, the sequence
// counter, the short error form and the pending-call wait. Every expected
// byte is written out here by hand; zlib on the test's side plays the
// server's compression.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include <vxdlg.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using vxdlg::call;
using vxdlg::errc;

// Copies the characters of s as unsigned bytes with no closing NUL, so "dlg" gives three bytes;
// the expected frames append {0x00} themselves wherever a NUL belongs on the wire.
Bytes bytes(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// Joins the parts in order into one buffer, so an expected frame can be spelled piece by piece
// next to its own comments.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Renders bytes as "02 00 01 ", one space after each byte, so a failed EXPECT_EQ shows both sides
// as readable aligned hex rather than two raw vectors.
std::string hex(const Bytes &b)
{
    std::string out;
    char t[4];
    for (auto c : b) {
        // The buffer holds two hex digits, a space and the NUL that snprintf writes, four chars in
        // all; %02X keeps the leading zero, so 0x0A prints as "0A".
        std::snprintf(t, sizeof t, "%02X ", c);
        out += t;
    }
    return out;
}

// The error code of what fn throws; std::nullopt when it returns.
template <class F> std::optional<std::error_code> thrown(F &&fn)
{
    // Only vxdlg::error is caught here; any other exception leaves the test as an uncaught failure
    // that gtest reports.
    try {
        fn();
    } catch (const vxdlg::error &e) {
        // Each error that passes through this helper must carry a non-empty message as well as its
        // code.
        EXPECT_NE(std::string(e.what()), "");
        return e.code();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- requests

struct RequestCase {
    const char *what;
    // Adds calls to a fresh batch; the batch is then encoded with sequence and compared with body.
    std::function<void(vxdlg::batch &)> build;
    std::uint32_t sequence;
    Bytes body;
};

TEST(VxdlgV2, RequestBytes)
{
    // Layout as the cases spell it: the sequence first, then tagged tables, each with a size and a
    // count. Object names carry a length prefix, no NUL and a parent entry number. Texts carry a
    // length that counts their NUL, so "Dialog" goes out as 0x07. In the dialog case, tag 1's size
    // 0x0A is the count byte plus 0x03 "dlg" 0x00 plus 0x02 "ok" 0x01: 1+1+3+1+1+2+1 = 10. Signed
    // values appear doubled, negatives odd: 1 as 0x02, -1 as 0x01, -2 as 0x03, 300 as 0xD8 0x04.
    const std::vector<RequestCase> cases = {
        {"VERSION with an empty text: only the calls tag",
         [](vxdlg::batch &b) { b.version(); }, 1, {0x01, 0x03, 0x04, 0x01, 0x08, 0x01, 0x00}},
        {"a dialog with a button: tables with a parent entry, shared entries",
         [](vxdlg::batch &b) {
             b.create("dlg", "Dialog");
             b.create("dlg.ok", "PushButton");
             b.set("dlg.ok", "rule", 1);
             b.set("dlg", "title", "Hi");
             b.draw("dlg");
         },
         3,
         cat({{0x03},
              // tag 1: two objects, "ok" under entry 1
              {0x01, 0x0A, 0x02, 0x03}, bytes("dlg"), {0x00, 0x02}, bytes("ok"), {0x01},
              // tag 2: two attributes
              {0x02, 0x0C, 0x02, 0x04}, bytes("rule"), {0x05}, bytes("title"),
              // tag 3: five calls
              {0x03, 0x28, 0x05},
              {0x04, 0x01, 0x07}, bytes("Dialog"), {0x00},
              {0x04, 0x02, 0x0B}, bytes("PushButton"), {0x00},
              {0x06, 0x02, 0x01, 0x01, 0x02},
              {0x06, 0x01, 0x02, 0x02, 0x03}, bytes("Hi"), {0x00},
              {0x09, 0x01}})},
        {"session-level GET: object reference 0",
         [](vxdlg::batch &b) { b.get("", "async"); }, 5,
         cat({{0x05, 0x02, 0x07, 0x01, 0x05}, bytes("async"), {0x03, 0x04, 0x01, 0x07, 0x00, 0x01}})},
        {"signed integers: ASYNC -1, POPUP -2 and 300, button count 2",
         [](vxdlg::batch &b) {
             b.async(-1);
             b.popup({-2, 300, "T", "", 0, {"OK", "No"}});
         },
         7,
         cat({{0x07, 0x03, 0x16, 0x02},
              {0x10, 0x01},
              {0x0D, 0x03, 0xD8, 0x04, 0x02}, bytes("T"), {0x00, 0x01, 0x00, 0x00, 0x04, 0x03}, bytes("OK"),
              {0x00, 0x03}, bytes("No"), {0x00}})},
        {"integer extremes, bytes with NUL, no value, text through the session",
         [](vxdlg::batch &b) {
             // INT32_MIN goes out as FF FF FF FF 0F, five bytes, the longest a 32-bit varint
             // takes; the sequence 0x80 itself already needs two bytes, 0x80 0x01.
             b.set("a", "b", INT32_MIN);
             const Bytes raw = {0x00, 0xFF};
             b.set_bytes("a", "c", raw);
             b.set("a", "b", vxdlg::value{});
             // An empty path names the session: this SET carries object reference 0, and tag 1
             // gets no entry for it, holding only "a".
             b.set("", "driver_properties", "x");
         },
         0x80,
         cat({{0x80, 0x01},
              {0x01, 0x04, 0x01, 0x01}, bytes("a"), {0x00},
              {0x02, 0x17, 0x03, 0x01}, bytes("b"), {0x01}, bytes("c"), {0x11}, bytes("driver_properties"),
              {0x03, 0x1C, 0x04},
              {0x06, 0x01, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
              {0x06, 0x01, 0x02, 0x03, 0x02, 0x00, 0xFF},
              {0x06, 0x01, 0x01, 0x00},
              {0x06, 0x00, 0x03, 0x02, 0x02}, bytes("x"), {0x00}})},
        {"DELETE, APPLICATION MESSAGE, DO; the same name under two parents",
         [](vxdlg::batch &b) {
             // "x" and "y" each get their own "ok" entry, four object entries in all, so the
             // DELETE refers to entry 2 and the DO to entry 4.
             b.remove("x.ok");
             b.app_message("m");
             b.run("y.ok");
         },
         9,
         cat({{0x09},
              {0x01, 0x0F, 0x04, 0x01}, bytes("x"), {0x00, 0x02}, bytes("ok"), {0x01, 0x01}, bytes("y"), {0x00, 0x02},
              bytes("ok"), {0x03},
              {0x03, 0x09, 0x03, 0x05, 0x02, 0x11, 0x02}, bytes("m"), {0x00, 0x0A, 0x04}})},
        {"CLOSE ALL", [](vxdlg::batch &b) { b.close_all(); }, 11, {0x0B, 0x03, 0x02, 0x01, 0x02}},
    };
    // Each case builds a fresh batch, so the tables and calls of one case never reach the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vxdlg::batch b;
        c.build(b);
        EXPECT_EQ(hex(b.encode(c.sequence)), hex(c.body));
    }
}

// Each refused call is tried on a batch holding one CREATE, whose encoding is saved first;
// comparing afterwards shows the refusal left both the calls and the name tables unchanged.
TEST(VxdlgV2, BatchRefusesWhatTheServerWouldRefuse)
{
    const std::vector<std::pair<const char *, std::function<void(vxdlg::batch &)>>> refused = {
        {"a call after GET", [](vxdlg::batch &b) { b.remove("a"); }},
        {"an empty name inside a path", [](vxdlg::batch &b) { b.create("dlg..ok", "PushButton"); }},
        {"a trailing dot", [](vxdlg::batch &b) { b.draw("dlg."); }},
        {"an empty path where an object is needed", [](vxdlg::batch &b) { b.run(""); }},
        {"an empty attribute name", [](vxdlg::batch &b) { b.set("dlg", "", 1); }},
        {"a NUL inside a text", [](vxdlg::batch &b) { b.set("dlg", "title", std::string_view("a\0b", 3)); }},
    };
    // must_be_last lists the calls after which a batch takes no more; the second loop pins the
    // calls that may still be followed.
    const std::vector<call> last = {call::close_all, call::get, call::version, call::draw, call::run, call::popup};
    for (const call c : last)
        EXPECT_TRUE(vxdlg::must_be_last(c)) << static_cast<unsigned>(c);
    for (const call c : {call::create, call::remove, call::set, call::async, call::app_message})
        EXPECT_FALSE(vxdlg::must_be_last(c)) << static_cast<unsigned>(c);

    for (const auto &[what, add] : refused) {
        SCOPED_TRACE(what);
        vxdlg::batch b;
        b.create("dlg", "Dialog");
        const Bytes before = b.encode(1);
        // GET is one of those calls, so this case closes the batch with it and then checks that
        // the later call is refused and that the encoding still ends with the GET.
        if (std::string_view(what) == "a call after GET") {
            b.get("dlg", "title");
            EXPECT_TRUE(b.closed());
            const Bytes with_get = b.encode(1);
            EXPECT_EQ(thrown([&] { add(b); }), errc::bad_argument);
            EXPECT_EQ(hex(b.encode(1)), hex(with_get));
            continue;
        }
        EXPECT_EQ(thrown([&] { add(b); }), errc::bad_argument);
        // A refused call leaves the batch and its tables as they were.
        EXPECT_EQ(hex(b.encode(1)), hex(before));
        // size() counts calls, so only the CREATE remains.
        EXPECT_EQ(b.size(), 1u);
    }
}

// ---------------------------------------------------------------- responses

struct ResponseCase {
    const char *what;
    // The calls of the request this body answers, in order; the decoder matches each result
    // against its call, so a GET result for a SET is refused.
    std::vector<call> calls;
    Bytes body;
    std::function<void(const vxdlg::response &)> check;
};

TEST(VxdlgV2, ResponsesDecoded)
{
    using vxdlg::result_code;
    using vxdlg::value_type;
    // Bodies are [sequence][status][1][results size][count], then the results, then 0. The size
    // covers the count byte and the results: in the first case 0x05 spans 0x02, 0x0C 0x00 and 0x0C
    // 0x0E. Fewer results than calls is accepted: skipped() counts the rest, and at() gives
    // nullptr for them.
    const std::vector<ResponseCase> cases = {
        {"two status results, 0 and 7",
         {call::create, call::set},
         {0x02, 0x00, 0x01, 0x05, 0x02, 0x0C, 0x00, 0x0C, 0x0E, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.sequence, 2u);
             ASSERT_TRUE(r.complete());
             EXPECT_EQ(r.results[0].code, result_code::status);
             EXPECT_EQ(r.results[0].status, 0);
             EXPECT_EQ(r.results[0].for_call, call::create);
             EXPECT_EQ(r.results[1].status, 7);
             EXPECT_FALSE(r.results[1].ok());
         }},
        {"the batch stopped after the first call (status 11)",
         {call::create, call::set, call::set},
         {0x04, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x16, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.size(), 1u);
             EXPECT_EQ(r.skipped(), 2u);
             EXPECT_EQ(r.results[0].status, 11);
             EXPECT_EQ(r.at(1), nullptr);
         }},
        {"GET of an integer -3",
         {call::get},
         {0x02, 0x00, 0x01, 0x05, 0x01, 0x07, 0x00, 0x01, 0x05, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).code, result_code::get);
             EXPECT_EQ(r.results[0].val, vxdlg::value::of(-3));
             EXPECT_EQ(r.results[0].val.as_int(), -3);
         }},
        {"GET of a text",
         {call::get},
         cat({{0x02, 0x00, 0x01, 0x0A, 0x01, 0x07, 0x00, 0x02, 0x05}, bytes("KRV2"), {0x00, 0x00}}),
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).val, vxdlg::value::of("KRV2"));
             EXPECT_EQ(r.results[0].val.as_text(), "KRV2");
             EXPECT_EQ(thrown([&] { (void)r.results[0].val.as_int(); }), errc::bad_message);
         }},
        {"GET of bytes with a NUL",
         {call::set, call::get},
         {0x06, 0x00, 0x01, 0x09, 0x02, 0x0C, 0x00, 0x07, 0x00, 0x03, 0x02, 0x00, 0xFF, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(1).val.type, value_type::bytes);
             EXPECT_EQ(r.results[1].val.data, std::string("\0\xFF", 2));
         }},
        {"GET answered 8, no value",
         {call::get},
         {0x02, 0x00, 0x01, 0x04, 0x01, 0x07, 0x10, 0x00, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).status, 8);
             EXPECT_EQ(r.results[0].val.type, value_type::none);
         }},
        {"DO result: rule 1 from dlg.ok",
         {call::set, call::run},
         cat({{0x02, 0x00, 0x01, 0x11, 0x02, 0x0C, 0x00, 0x0A, 0x00, 0x02, 0x07}, bytes("dlg.ok"),
              {0x00, 0x00, 0x00, 0x00, 0x00}}),
         [](const vxdlg::response &r) {
             const auto &d = r.results.at(1);
             EXPECT_EQ(d.code, result_code::run);
             EXPECT_EQ(d.status, 0);
             EXPECT_EQ(d.rule, 1);
             EXPECT_EQ(d.path, "dlg.ok");
         }},
        {"DO result with a negative rule",
         {call::run},
         cat({{0x02, 0x00, 0x01, 0x0C, 0x01, 0x0A, 0x00, 0x03, 0x04}, bytes("d.x"), {0x00, 0x00, 0x00, 0x00, 0x00}}),
         [](const vxdlg::response &r) { EXPECT_EQ(r.results.at(0).rule, -2); }},
        {"DO answered by a status result (quit status 1)",
         {call::run},
         {0x02, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x02, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).code, result_code::status);
             EXPECT_EQ(r.results[0].status, 1);
             EXPECT_EQ(r.results[0].for_call, call::run);
         }},
        {"POPUP: button 2; then the quit answer [13][0][-1]",
         {call::popup},
         {0x02, 0x00, 0x01, 0x04, 0x01, 0x0D, 0x00, 0x04, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).code, result_code::popup);
             EXPECT_EQ(r.results[0].button, 2);
         }},
        {"POPUP quit",
         {call::popup},
         {0x02, 0x00, 0x01, 0x04, 0x01, 0x0D, 0x00, 0x01, 0x00},
         [](const vxdlg::response &r) { EXPECT_EQ(r.results.at(0).button, -1); }},
        {"POPUP without buttons: [13][11][0]",
         {call::popup},
         {0x02, 0x00, 0x01, 0x04, 0x01, 0x0D, 0x16, 0x00, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).status, 11);
             EXPECT_EQ(r.results[0].button, 0);
         }},
        {"ASYNC 2 then VERSION 2 (0x08 0x04)",
         {call::async, call::version},
         {0x02, 0x00, 0x01, 0x05, 0x02, 0x10, 0x04, 0x08, 0x04, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.results.at(0).code, result_code::async);
             EXPECT_EQ(r.results[0].mode, 2);
             EXPECT_EQ(r.results.at(1).code, result_code::version);
             EXPECT_EQ(r.results[1].version, 2);
         }},
        {"no results at all (a large sequence number)",
         {call::create},
         {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x01, 0x01, 0x00, 0x00},
         [](const vxdlg::response &r) {
             EXPECT_EQ(r.sequence, 0x7FFFFFFFu);
             EXPECT_EQ(r.skipped(), 1u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<vxdlg::response> r;
        // Decoding inside thrown turns an error into a code whose message the next line can print.
        const auto err = thrown([&] { r = vxdlg::decode_response(c.body, c.calls); });
        // ASSERT ends the whole test at the first case that fails to decode, before the empty
        // optional would be dereferenced.
        ASSERT_FALSE(err) << err->message();
        c.check(*r);
    }
}

// The short form answers the request as a whole with one status. decode_response throws
// request_error, carrying that status and the code request_failed, instead of returning results.
// Here 0x02 gives 1, 0x16 gives 11 and 0x01 gives -1. The sequence 0x08 is accepted too: the
// decoder leaves numbering to the session.
TEST(VxdlgV2, ShortErrorFormIsARequestError)
{
    // [sequence][status][1][1][0][0]
    for (const auto &[body, status] : std::vector<std::pair<Bytes, std::int32_t>>{
             {{0x02, 0x02, 0x01, 0x01, 0x00, 0x00}, 1},
             {{0x02, 0x0A, 0x01, 0x01, 0x00, 0x00}, 5},
             {{0x08, 0x16, 0x01, 0x01, 0x00, 0x00}, 11},
             {{0x02, 0x01, 0x01, 0x01, 0x00, 0x00}, -1}}) {
        SCOPED_TRACE(hex(body));
        // The calls only give the decoder a request to match; no result of the short form is
        // matched against them.
        const std::vector<call> calls = {call::create, call::draw};
        try {
            (void)vxdlg::decode_response(body, calls);
            ADD_FAILURE() << "no error";
        } catch (const vxdlg::request_error &e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.code(), errc::request_failed);
        }
    }
}

TEST(VxdlgV2, MalformedResponsesRefused)
{
    // Each body breaks exactly one rule of the layout, and each must be refused with bad_message
    // rather than decoded in part. A text result whose length byte is 0, or whose bytes lack the
    // closing NUL, counts as broken. So do five continuation bytes before a sixth.
    const std::vector<std::tuple<const char *, std::vector<call>, Bytes>> cases = {
        {"empty body", {call::create}, {}},
        {"ends after the status", {call::create}, {0x02, 0x00}},
        {"results tag 2", {call::create}, {0x02, 0x00, 0x02, 0x03, 0x01, 0x0C, 0x00, 0x00}},
        {"results size past the body", {call::create}, {0x02, 0x00, 0x01, 0x09, 0x01, 0x0C, 0x00, 0x00}},
        {"results size too small", {call::create}, {0x02, 0x00, 0x01, 0x02, 0x01, 0x0C, 0x00, 0x00}},
        {"more results than calls", {call::create}, {0x02, 0x00, 0x01, 0x05, 0x02, 0x0C, 0x00, 0x0C, 0x00, 0x00}},
        {"a GET result for a SET", {call::set}, {0x02, 0x00, 0x01, 0x04, 0x01, 0x07, 0x00, 0x00, 0x00}},
        {"a DO result for a DRAW", {call::draw},
         {0x02, 0x00, 0x01, 0x08, 0x01, 0x0A, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"unknown result code 3", {call::create}, {0x02, 0x00, 0x01, 0x03, 0x01, 0x03, 0x00, 0x00}},
        {"unknown value type 4", {call::get}, {0x02, 0x00, 0x01, 0x05, 0x01, 0x07, 0x00, 0x04, 0x00, 0x00}},
        {"DLG string without its NUL", {call::get},
         {0x02, 0x00, 0x01, 0x07, 0x01, 0x07, 0x00, 0x02, 0x02, 0x41, 0x42, 0x00}},
        {"DLG string of length 0", {call::get}, {0x02, 0x00, 0x01, 0x05, 0x01, 0x07, 0x00, 0x02, 0x00, 0x00}},
        {"DO result without its trailer", {call::run},
         {0x02, 0x00, 0x01, 0x07, 0x01, 0x0A, 0x00, 0x02, 0x02, 0x41, 0x00, 0x00}},
        {"no end mark", {call::create}, {0x02, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00}},
        {"end mark not 0", {call::create}, {0x02, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x01}},
        {"bytes after the end mark", {call::create}, {0x02, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00, 0x00}},
        {"a sixth varint byte", {call::create}, {0x82, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}},
    };
    // Each case runs alone under its trace, so a body that decodes shows up as a nullopt mismatch
    // named by its description.
    for (const auto &[what, calls, body] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(thrown([&] { (void)vxdlg::decode_response(body, calls); }), errc::bad_message);
    }
}

// ---------------------------------------------------------------- a fake server on a socketpair

Bytes be32(std::uint32_t v)
{
    // Most significant byte first: be32(20) is 00 00 00 14.
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// A DLG v1 message: u32 fields after the call code, zeros up to 92, strings.
Bytes v1(std::uint32_t call_code, const std::vector<std::uint32_t> &fields, const Bytes &strings)
{
    // The 92-byte head holds the total size at offset 0, the total minus those four bytes at 4,
    // the call code at 12 and the fields from 16, four bytes each; the strings follow. Example:
    // cstr(".driver_properties") is 19 bytes, so that GET totals 111, and its head starts 00 00 00
    // 6F 00 00 00 6B.
    Bytes m(92, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        const Bytes b = be32(v);
        std::copy(b.begin(), b.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto total = static_cast<std::uint32_t>(92 + strings.size());
    put(0, total);
    put(4, total - 4);
    put(12, call_code);
    for (std::size_t i = 0; i < fields.size(); ++i)
        put(16 + 4 * i, fields[i]);
    return cat({m, strings});
}

Bytes cstr(std::string_view s)
{
    Bytes b = bytes(s);
    b.push_back(0);
    return b;
}

// The server's end: the handshake (zip threshold z), then DLG v2 frames.
class FakeServer {
  public:
    explicit FakeServer(int fd) : fd_(fd) {}

    // Collects exactly n bytes, or fewer when 20 s pass without data or the peer closes. A message
    // that never comes then shows as a failed comparison instead of a hung test.
    Bytes read_n(std::size_t n)
    {
        Bytes out;
        while (out.size() < n) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            std::uint8_t buf[4096];
            // Asks for no more than is still missing, so bytes of the next message stay in the
            // socket for the next read.
            const ssize_t r = ::recv(fd_.get(), buf, std::min(n - out.size(), sizeof buf), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test process; a short
    // or failed send fails the expectation instead.
    void send(const Bytes &b) { EXPECT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    // Order: the client's greeting, echoed back; the client's GET of the driver properties,
    // answered with a text holding zip=z; then the client's SET, answered with a 20-byte reply.
    // Each client message is compared byte for byte. The zip value becomes the session's starting
    // compression threshold, as the deflate test shows with 500.
    void handshake(unsigned zip)
    {
        // The explicit size of 8 keeps the text's embedded NUL; a plain literal would stop before
        // it.
        const Bytes greeting = cat({be32(8), bytes(std::string_view("VX.DLG\x01\x00", 8))});
        const std::string z = std::to_string(zip);
        const Bytes get = v1(7, {1}, cstr(".driver_properties"));
        const Bytes set = v1(6, {1, 2, 20}, cat({cstr(".driver_properties"),
                                                  cstr("driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=" + z + ";")}));
        EXPECT_EQ(hex(read_n(greeting.size())), hex(greeting));
        send(greeting);
        EXPECT_EQ(hex(read_n(get.size())), hex(get));
        // The answer is itself a v1 message with call code 7; the client's own property text then
        // follows in the SET checked next.
        send(v1(7, {0, 2, 1}, cstr("driver=KRV2;printer=0;charset=x;bulk=0;zip=" + z + ";")));
        EXPECT_EQ(hex(read_n(set.size())), hex(set));
        // Built like a v1 head cut to 20 bytes: total 20, 16 after the first word, and call code
        // 12 at offset 12.
        send(cat({be32(20), be32(16), be32(0), be32(12), be32(0)}));
    }

    // One whole frame [L][U][body] as received.
    Bytes read_frame()
    {
        // Returns what was read so far if the peer stops inside the length, so the caller's
        // comparison fails rather than waiting.
        Bytes out;
        std::uint32_t len = 0;
        for (int i = 0; i < 5; ++i) {
            const Bytes b = read_n(1);
            if (b.empty())
                return out;
            out.push_back(b[0]);
            // Seven bits per byte, low bits first: 0x21 alone gives a length of 33, while 0x96
            // 0x01 would give 0x16 + (1 << 7) = 150.
            len |= std::uint32_t(b[0] & 0x7F) << (7 * i);
            if ((b[0] & 0x80) == 0)
                break;
        }
        // len covers U and the body, so the returned frame is L's bytes, U and the body, compared
        // whole by the tests.
        const Bytes rest = read_n(len);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    // Closing the server's end lets the client see end of stream, which the closed-error tests
    // rely on.
    void close() { fd_.reset(); }

  private:
    vxdlg::unique_fd fd_;
};

// Frames a plain body: [L][0][body] (bodies under 127 bytes here).
Bytes plain(const Bytes &body)
{
    // One length byte holds only while body.size() + 1 < 128; U = 0 marks an uncompressed body. An
    // 8-byte body gets 09 00 in front.
    return cat({{std::uint8_t(body.size() + 1), 0x00}, body});
}

// Low seven bits first, with the high bit set on every byte but the last. 601 gives 0xD9 0x04:
// 0x259 & 0x7F = 0x59, with 0x80 added, then 601 >> 7 = 4.
Bytes varint(std::uint32_t v)
{
    Bytes out;
    while (v >= 0x80) {
        out.push_back(std::uint8_t((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(std::uint8_t(v));
    return out;
}

Bytes zlib_compress(const Bytes &in)
{
    // compressBound gives the worst-case output size; compress2 shrinks n to the size it wrote,
    // and resize trims to that.
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(n);
    return out;
}

Bytes zlib_uncompress(const Bytes &in, std::size_t size)
{
    // size is the U taken from the frame; uncompress fails the expectation if the stream needs
    // more room, and n reports what it produced.
    Bytes out(size);
    uLongf n = uLongf(size);
    EXPECT_EQ(uncompress(out.data(), &n, in.data(), uLong(in.size())), Z_OK);
    out.resize(n);
    return out;
}

// A connection after the handshake, its session and the server's end run
// by a thread that plays `script` once the handshake is done.
struct Link {
    // The jthread destructor joins, and the scripts never check the stop token, so joining waits
    // for the script; the script's reads end once conn's end closes or the poll limit passes.
    std::jthread server; // joined last: closing conn first ends its reads
    vxdlg::connection conn;
};

Link make_link(unsigned zip, std::function<void(FakeServer &)> script)
{
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // adopt takes sv[0]; sv[1] goes to the thread's FakeServer, whose unique_fd closes it.
    auto conn = vxdlg::connection::adopt(vxdlg::unique_fd(sv[0]));
    // The server thread must be running before conn.handshake(), since each side blocks waiting
    // for the other's messages on the same socketpair.
    std::jthread t([fd = sv[1], zip, script = std::move(script)] {
        FakeServer s(fd);
        s.handshake(zip);
        script(s);
    });
    // Returns once the server's last handshake reply arrives; from then on the script runs
    // alongside the test body.
    conn.handshake();
    return Link{std::move(t), std::move(conn)};
}

// Numbering pinned here: the answer carries request + 1, the next request carries answer + 1, and
// sequence() reports the last answer's number. After set_sequence(0x7FFFFFFE), the request goes
// out as 0x7FFFFFFF (FF FF FF FF 07), the answer numbered 1 is accepted, and the next request is
// 2.
TEST(VxdlgV2, SessionCountsSequencesAndWraps)
{
    Link l = make_link(0, [](FakeServer &s) {
        // VERSION: request 1, response 2 with [8][2].
        EXPECT_EQ(hex(s.read_frame()), hex({0x08, 0x00, 0x01, 0x03, 0x04, 0x01, 0x08, 0x01, 0x00}));
        s.send(plain({0x02, 0x00, 0x01, 0x03, 0x01, 0x08, 0x04, 0x00}));
        // ASYNC 1: request 3, response 4.
        EXPECT_EQ(hex(s.read_frame()), hex({0x07, 0x00, 0x03, 0x03, 0x03, 0x01, 0x10, 0x02}));
        s.send(plain({0x04, 0x00, 0x01, 0x03, 0x01, 0x10, 0x02, 0x00}));
        // After 0x7FFFFFFE: request 0x7FFFFFFF, response 1, request 2.
        EXPECT_EQ(hex(s.read_frame()),
                  hex({0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x03, 0x02, 0x01, 0x02}));
        s.send(plain({0x01, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00}));
        EXPECT_EQ(hex(s.read_frame()), hex({0x06, 0x00, 0x02, 0x03, 0x02, 0x01, 0x02}));
        s.send(plain({0x03, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00}));
    });
    vxdlg::session dlg(l.conn);
    EXPECT_EQ(dlg.version(), 2);
    EXPECT_EQ(dlg.sequence(), 2u);
    EXPECT_EQ(dlg.async(1), 1);
    dlg.set_sequence(0x7FFFFFFE);
    EXPECT_EQ(dlg.close_all(), 0);
    EXPECT_EQ(dlg.sequence(), 1u);
    EXPECT_EQ(dlg.close_all(), 0);
    EXPECT_EQ(dlg.sequence(), 3u);
}

// An answer must carry request + 1 exactly: its own number or one ahead is refused. So is a short
// error form with a wrong number, which yields bad_sequence rather than its status.
TEST(VxdlgV2, SessionRefusesAnotherSequence)
{
    const std::vector<Bytes> answers = {
        {0x01, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00}, // the request's own number
        {0x04, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00}, // one ahead
        {0x03, 0x02, 0x01, 0x01, 0x00, 0x00},             // a short error form, wrong number too
    };
    for (const auto &answer : answers) {
        SCOPED_TRACE(hex(answer));
        // Each answer gets a new link and session, so each request is numbered 1 and expects 2.
        Link l = make_link(0, [&](FakeServer &s) {
            (void)s.read_frame();
            s.send(plain(answer));
        });
        vxdlg::session dlg(l.conn);
        EXPECT_EQ(thrown([&] { (void)dlg.draw("dlg"); }), errc::bad_sequence);
    }
}

// After a short error the answer's number still counts (sequence 2), and the server's close makes
// the next call fail with closed.
TEST(VxdlgV2, SessionSurfacesTheShortErrorForm)
{
    Link l = make_link(0, [](FakeServer &s) {
        (void)s.read_frame();
        s.send(plain({0x02, 0x02, 0x01, 0x01, 0x00, 0x00}));
        s.close(); // the server ends the session after a failed request
    });
    vxdlg::session dlg(l.conn);
    vxdlg::batch b;
    b.create("dlg", "Dialog");
    b.draw("dlg");
    try {
        (void)dlg.send(b);
        ADD_FAILURE() << "no error";
    } catch (const vxdlg::request_error &e) {
        EXPECT_EQ(e.status(), 1);
    }
    EXPECT_EQ(dlg.sequence(), 2u);
    EXPECT_EQ(thrown([&] { (void)dlg.version(); }), errc::closed);
}

TEST(VxdlgV2, ResponsesInflated)
{
    // The body of a GET answer with a text of 600 'a': compressed by the
    // server above its threshold.
    const std::string text(600, 'a');
    // The one GET result: code 0x07, status 0, type 0x02 for text, then the length 601 as 0xD9
    // 0x04 (600 letters plus the NUL), the text and its NUL.
    const Bytes inner = cat({{0x07, 0x00, 0x02, 0xD9, 0x04}, bytes(text), {0x00}});
    // The results size is inner plus one for the count byte, and the last 0x00 is the end mark;
    // the body is too long for plain(), so frame() writes L as a varint.
    const Bytes body =
        cat({{0x02, 0x00, 0x01}, varint(std::uint32_t(inner.size() + 1)), {0x01}, inner, {0x00}});
    const Bytes z = zlib_compress(body);
    // L counts U's varint bytes plus data; a nonzero U is the size the data must inflate to.
    auto frame = [&](std::uint32_t u, const Bytes &data) {
        const Bytes uv = varint(u);
        return cat({varint(std::uint32_t(uv.size() + data.size())), uv, data});
    };
    struct Case {
        const char *what;
        Bytes frame;
        std::optional<errc> err;
    };
    // Dropping 6 bytes removes the end of the zlib stream, its 4-byte checksum included; trailing
    // adds one byte after a complete stream.
    Bytes cut = z;
    cut.resize(z.size() - 6);
    Bytes trailing = z;
    trailing.push_back(0x00);
    // U must match the inflated size exactly in both directions, and a U of 4096, above the 2048
    // set below, is refused as message_too_large.
    const std::vector<Case> cases = {
        {"U exact", frame(std::uint32_t(body.size()), z), std::nullopt},
        {"U one more than the stream gives", frame(std::uint32_t(body.size() + 1), z), errc::bad_message},
        {"U one less than the stream gives", frame(std::uint32_t(body.size() - 1), z), errc::bad_message},
        {"a cut stream", frame(std::uint32_t(body.size()), cut), errc::bad_message},
        {"bytes after the stream", frame(std::uint32_t(body.size()), trailing), errc::bad_message},
        {"not zlib", frame(std::uint32_t(body.size()), bytes("not a zlib stream")), errc::bad_message},
        {"U beyond the size limit", frame(4096, z), errc::message_too_large},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link l = make_link(0, [&](FakeServer &s) {
            (void)s.read_frame();
            s.send(c.frame);
        });
        // Set after the handshake and before the request, so the limit applies to the answer.
        l.conn.set_max_message_size(2048);
        vxdlg::session dlg(l.conn);
        std::optional<vxdlg::result> r;
        EXPECT_EQ(thrown([&] { r = dlg.get("dlg.text", "text"); }), c.err);
        // The value is compared only in the case that decodes.
        if (!c.err && r) {
            EXPECT_EQ(r->val, vxdlg::value::of(text));
        }
    }
}

// An APPLICATION MESSAGE of k bytes (k + 1 >= 128) as request 1:
// [1][3][k + 5][1][17][k + 1][text][NUL], k + 9 bytes in all.
Bytes app_message_body(const std::string &text)
{
    // For k = 491 (the 500-byte case), varint(496) and varint(492) are two bytes each, so 2 + 2 +
    // 2 + 2 + 491 + 1 = 500 = k + 9.
    const auto k = std::uint32_t(text.size());
    return cat({{0x01, 0x03}, varint(k + 5), {0x01, 0x11}, varint(k + 1), bytes(text), {0x00}});
}

// The rule the cases show: a body larger than the threshold is deflated, one equal to it is not,
// and 0 turns deflation off. The handshake's zip value is the starting threshold, and
// set_compression_threshold replaces it.
TEST(VxdlgV2, RequestsDeflatedAboveTheThreshold)
{
    struct Case {
        const char *what;
        std::size_t body_size;
        std::optional<std::uint32_t> threshold; // nullopt: the handshake's 500
        bool compressed;
    };
    const std::vector<Case> cases = {
        {"500 bytes at threshold 500: plain", 500, std::nullopt, false},
        {"501 bytes at threshold 500: compressed", 501, std::nullopt, true},
        {"501 bytes at the application's threshold 501: plain", 501, 501u, false},
        {"200 bytes at the application's threshold 100: compressed", 200, 100u, true},
        {"threshold 0: never", 5000, 0u, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // body_size - 9 letters makes a body of exactly body_size, which the ASSERT below guards.
        const std::string text(c.body_size - 9, 'x');
        const Bytes body = app_message_body(text);
        ASSERT_EQ(body.size(), c.body_size);
        Link l = make_link(500, [&](FakeServer &s) {
            const Bytes f = s.read_frame();
            // [L][U][data]
            std::size_t at = 0;
            // Skips L: advances past its continuation bytes, then past its last byte.
            while (at < f.size() && (f[at] & 0x80))
                ++at;
            ++at;
            // U is read as a varint from where L ends; data is whatever follows it.
            std::uint32_t u = 0;
            for (int i = 0; at < f.size(); ++i) {
                u |= std::uint32_t(f[at] & 0x7F) << (7 * i);
                if ((f[at++] & 0x80) == 0)
                    break;
            }
            const Bytes data(f.begin() + std::ptrdiff_t(at), f.end());
            // A compressed frame carries U as the body's plain size, and its data must be smaller;
            // a plain frame carries U = 0 and the body as it is.
            if (c.compressed) {
                EXPECT_EQ(u, body.size());
                EXPECT_LT(data.size(), body.size());
                EXPECT_EQ(hex(zlib_uncompress(data, u)), hex(body));
            } else {
                EXPECT_EQ(u, 0u);
                EXPECT_EQ(hex(data), hex(body));
            }
            // The answer is numbered 2 for request 1, with status 0, which app_message returns.
            s.send(plain({0x02, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x00, 0x00}));
        });
        vxdlg::session dlg(l.conn);
        EXPECT_EQ(dlg.compression_threshold(), 500u);
        if (c.threshold)
            dlg.set_compression_threshold(*c.threshold);
        EXPECT_EQ(dlg.app_message(text), 0);
    }
}

TEST(VxdlgV2, PendingCallWaitsForTheBrowser)
{
    // The DO stays unanswered while the browser shows the dialog; the
    // application's wait ends by its interrupt descriptor and by a time
    // limit, and goes on afterwards; the answer arrives in two pieces.
    const Bytes answer = cat({{0x02, 0x00, 0x01, 0x11, 0x02, 0x0C, 0x00, 0x0A, 0x00, 0x02, 0x07}, bytes("dlg.ok"),
                              {0x00, 0x00, 0x00, 0x00, 0x00}});
    const Bytes framed = plain(answer);
    // Used as a gate: each read in the server thread blocks until the main thread writes 1, and
    // the read resets the counter to 0.
    vxdlg::unique_fd go(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(go);
    Link l = make_link(0, [&](FakeServer &s) {
        EXPECT_EQ(hex(s.read_frame()),
                  hex(cat({{0x21, 0x00, 0x01, 0x01, 0x0A, 0x02, 0x03}, bytes("dlg"), {0x00, 0x02}, bytes("ok"),
                           {0x01, 0x03, 0x11, 0x02, 0x04, 0x02, 0x0B}, bytes("PushButton"), {0x00, 0x0A, 0x02}})));
        // Half the answer once the application stopped waiting twice.
        std::uint64_t n = 0;
        // The first gate opens only after the interrupt and timeout checks, so no answer bytes
        // exist while those waits run.
        EXPECT_EQ(::read(go.get(), &n, sizeof n), ssize_t(sizeof n));
        // The first 9 bytes of the framed answer: L, U and the start of the body, not a whole
        // frame.
        s.send(Bytes(framed.begin(), framed.begin() + 9));
        EXPECT_EQ(::read(go.get(), &n, sizeof n), ssize_t(sizeof n));
        s.send(Bytes(framed.begin() + 9, framed.end()));
    });
    vxdlg::session dlg(l.conn);
    vxdlg::batch b;
    b.draw("dlg"); // a DRAW first would end the batch: it must be last
    EXPECT_EQ(thrown([&] { b.run("dlg.ok"); }), errc::bad_argument);
    // clear() empties the batch, so the frame checked above holds only this CREATE and DO.
    b.clear();
    b.create("dlg.ok", "PushButton");
    b.run("dlg.ok");
    dlg.submit(b);
    // submit sends without reading; waiting() stays true until a receive gets the answer, and a
    // second submit meanwhile is refused as wrong_state.
    EXPECT_TRUE(dlg.waiting());
    EXPECT_EQ(thrown([&] { dlg.submit(b); }), errc::wrong_state);

    vxdlg::unique_fd stop(::eventfd(0, EFD_CLOEXEC));
    // A readable interrupt descriptor ends the wait. Nobody reads stop, so its counter stays at 1,
    // and it is taken off with -1 before the next waits.
    l.conn.set_interrupt_descriptor(stop.get());
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
    // An interrupted wait leaves the call pending; its answer can still be received afterwards.
    EXPECT_EQ(thrown([&] { (void)dlg.receive(); }), errc::interrupted);
    EXPECT_TRUE(dlg.waiting());
    l.conn.set_interrupt_descriptor(-1);

    // Each receive now waits at most 20 ms, and no answer bytes have been sent yet, so this one
    // times out.
    l.conn.set_timeout(std::chrono::milliseconds(20));
    EXPECT_EQ(thrown([&] { (void)dlg.receive(); }), errc::timeout);
    ASSERT_EQ(::write(go.get(), &one, sizeof one), ssize_t(sizeof one));
    // The first piece arrives; the rest does not come within the limit.
    std::optional<std::error_code> err;
    // Receives until the client holds the first piece, at most 200 tries of about 20 ms; the last
    // try times out as well, since the rest is held back. The later receive completes the frame
    // from the held bytes.
    for (int i = 0; i < 200 && !l.conn.has_buffered_data(); ++i)
        err = thrown([&] { (void)dlg.receive(); });
    EXPECT_EQ(err, errc::timeout);
    EXPECT_TRUE(dlg.waiting());
    ASSERT_EQ(::write(go.get(), &one, sizeof one), ssize_t(sizeof one));
    // nullopt removes the limit, so the final receive blocks until the rest arrives.
    l.conn.set_timeout(std::nullopt);
    const vxdlg::response r = dlg.receive();
    EXPECT_FALSE(dlg.waiting());
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.results[1].rule, 1);
    EXPECT_EQ(r.results[1].path, "dlg.ok");
}

// The server closes after reading the DO, so the pending run ends with closed.
TEST(VxdlgV2, ServerGoneDuringThePendingCall)
{
    Link l = make_link(0, [](FakeServer &s) {
        (void)s.read_frame();
        s.close();
    });
    vxdlg::session dlg(l.conn);
    EXPECT_EQ(thrown([&] { (void)dlg.run("dlg"); }), errc::closed);
}

// first, next, async_mode and driver_properties go out as session-level GETs; the first frame,
// with attribute "first" and object reference 0, is checked byte for byte.
TEST(VxdlgV2, SessionAttributes)
{
    Link l = make_link(0, [](FakeServer &s) {
        // GET first: "dlg"
        EXPECT_EQ(hex(s.read_frame()),
                  hex(cat({{0x11, 0x00, 0x01, 0x02, 0x07, 0x01, 0x05}, bytes("first"),
                           {0x03, 0x04, 0x01, 0x07, 0x00, 0x01}})));
        s.send(plain(cat({{0x02, 0x00, 0x01, 0x09, 0x01, 0x07, 0x00, 0x02, 0x04}, bytes("dlg"), {0x00, 0x00}})));
        // GET next: none left, an empty text
        (void)s.read_frame();
        s.send(plain({0x04, 0x00, 0x01, 0x06, 0x01, 0x07, 0x00, 0x02, 0x01, 0x00, 0x00}));
        // GET async: 1
        (void)s.read_frame();
        s.send(plain({0x06, 0x00, 0x01, 0x05, 0x01, 0x07, 0x00, 0x01, 0x02, 0x00}));
        // SET driver_properties: refused with 11
        (void)s.read_frame();
        s.send(plain({0x08, 0x00, 0x01, 0x03, 0x01, 0x0C, 0x16, 0x00}));
        // GET driver_properties: status 8 (not expected, but a status)
        (void)s.read_frame();
        s.send(plain({0x0A, 0x00, 0x01, 0x04, 0x01, 0x07, 0x10, 0x00, 0x00}));
    });
    vxdlg::session dlg(l.conn);
    EXPECT_EQ(dlg.first(), "dlg");
    EXPECT_EQ(dlg.next(), "");
    EXPECT_EQ(dlg.async_mode(), 1);
    // A SET's status comes back as the return value, not as an error.
    EXPECT_EQ(dlg.set_driver_properties("driver=other;"), 11);
    // A GET answered with a status and no value is reported as peer_error.
    EXPECT_EQ(thrown([&] { (void)dlg.driver_properties(); }), errc::peer_error);
}

TEST(VxdlgV2, SessionNeedsTheHandshake)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Keeps the peer end open for the whole test, so the connection sees no end of stream and only
    // the missing handshake is tested.
    vxdlg::unique_fd other(sv[1]);
    auto conn = vxdlg::connection::adopt(vxdlg::unique_fd(sv[0]));
    // A session refuses a connection whose handshake has not run.
    EXPECT_EQ(thrown([&] { vxdlg::session s(conn); }), errc::wrong_state);
}

} // namespace
