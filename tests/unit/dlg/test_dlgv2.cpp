// DLG v2 requests against the real request processing and dialog state:
// pinned wire bytes, the sequence counter, the batch rules, compression,
// references, wildcards and hostile input.
#include <gtest/gtest.h>

#include "tests/unit/dlg/dlgv2_fixture.h"
#include "web/webd2/dlg/dlg_call.h"

using namespace dlgtest;

namespace {

// Builds the string from the pointer and the length the compiler passes, so embedded zero bytes
// such as the status 0 in "\x0C\x00" stay in the expected result. Building it from the pointer
// alone would stop at the first NUL.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// Joins n copies of x. An n of 0 or less gives an empty string. HostileInput uses it to build 1000
// identical status results.
std::string repeat(const std::string &x, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += x;
    return out;
}

// A request of sequence q with only a calls tag holding calls.
std::string calls_msg(uint32_t q, const std::string &calls)
{
    // The body is the sequence, tag 3 with its size and the calls, then 0 to end the tags. The
    // size is taken from calls itself, so a call whose own fields are cut short still sits in a
    // well-formed tag.
    return frame_plain(u(q) + u(3) + u((uint32_t)calls.size()) + calls + u(0));
}

// The log line of the session's application connection.
std::string dlg_line(const std::string &text) { return "D1: [7] DLG app " + text; }

// A session fixture with two helpers: one builds the dialog most tests start from, the other
// reaches an object's test part.
class DlgV2 : public DlgV2Session {
  protected:
    // A dialog "main" with the buttons "ok" and "cancel".
    void make_dialog()
    {
        // All three objects and their CREATE calls go in one request. The buttons name m as their
        // parent entry, so they are created under main.
        Req r;
        uint32_t m = r.obj("main");
        uint32_t ok = r.obj("ok", m);
        uint32_t cancel = r.obj("cancel", m);
        r.create(m, "Dialog").create(ok, "PushButton").create(cancel, "PushButton");
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        // Each CREATE answers result type 12 followed by status 0.
        ASSERT_EQ(x.results, "\x0C\x00\x0C\x00\x0C\x00"_b) << "three status results 0";
    }
    // The static_cast is unchecked. Use it only on objects whose part really is a test_part.
    test_part *part_of(obj *o) { return static_cast<test_part *>(o->part.get()); }
};

// ---------------------------------------------------------------- pinned bytes

TEST_F(DlgV2, VersionAnswerIsPinnedByteForByte)
{
    Req r;
    r.version();
    // next_seq() gives the number the server expects next. Reusing an older number fails the
    // request, as RepeatedSequence shows.
    std::string body = r.body(next_seq());
    ASSERT_EQ(feed(frame_plain(body)), 0);
    // L 9, U 0, then sequence 2, status 0, results tag 1 of 3 bytes: count
    // 1 and the VERSION result [8][2] with 2 as a signed varint.
    EXPECT_EQ(take(), "\x09\x00\x02\x00\x01\x03\x01\x08\x04\x00"_b);
}

// Deleting an object that was never created gives a single result 12 holding 7, written as 0x0E (7
// as a signed varint).
TEST_F(DlgV2, StatusSevenIsTwelveThenFourteen)
{
    Req r;
    uint32_t gone = r.obj("nowhere");
    r.del(gone);
    Resp x = call(r);
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x0C\x0E"_b);
    EXPECT_EQ(x.count, 1u);
}

TEST_F(DlgV2, CompleteFourByteRequestIsAnswered)
{
    // L 3: U 0, sequence 1, end of tags. Nothing else.
    ASSERT_EQ(feed("\x03\x00\x01\x00"_b), 0);
    // Read as in the pinned VERSION answer: L 7, U 0, sequence 2, status 0, results tag 1 of 1
    // byte with count 0, then end of tags. The response number is one past the request's number.
    EXPECT_EQ(take(), "\x07\x00\x02\x00\x01\x01\x00\x00"_b);
}

TEST_F(DlgV2, MessageInPiecesWaitsForItsEnd)
{
    Req r;
    r.version();
    std::string f = frame_plain(r.body(next_seq()));
    // The frame arrives in pieces of 1 byte, then 3 bytes, then the rest. No answer may appear
    // until the last piece completes the message.
    ASSERT_EQ(feed(f.substr(0, 1)), 0);
    EXPECT_EQ(take(), "");
    ASSERT_EQ(feed(f.substr(1, 3)), 0);
    EXPECT_EQ(take(), "");
    ASSERT_EQ(feed(f.substr(4)), 0);
    std::string got = take();
    Resp x = parse_response(got);
    EXPECT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x08\x04"_b);
}

// ---------------------------------------------------------------- sequence

TEST_F(DlgV2, RepeatedSequenceFailsTheRequest)
{
    Req r;
    r.version();
    ASSERT_TRUE(call(r).complete);
    LogCapture log("D1");
    // The first call took sequence 1 and its answer 2, so the server now expects 3. The failed
    // request still moves the counter on, and its answer carries 4. Its status 1 shows as the byte
    // 0x02.
    std::string body = r.body(1);  // the first request's number again
    EXPECT_EQ(feed(frame_plain(body)), 1);
    EXPECT_TRUE(log.has(dlg_line("failed to decode request: unexpected sequence 1, expected: 3"))) << log.text();
    // The short form: sequence 4, status 1, an empty results tag.
    EXPECT_EQ(take(), "\x07\x00\x04\x02\x01\x01\x00\x00"_b);
}

TEST_F(DlgV2, SequenceWrapsToOne)
{
    // The server counter and the test's own counter must be moved together. Otherwise next_seq()
    // would produce a number the server rejects.
    s->dlg->dlg_seq = 0x7FFFFFFE;
    seq = 0x7FFFFFFE;
    Req r;
    r.version();
    // After 0x7FFFFFFF the counter skips 0 and goes to 1. So this request's answer is 1, and the
    // next request goes out as 2.
    Resp x = call(r);  // request 0x7FFFFFFF
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.seq, 1u);
    Resp y = call(r);  // request 2
    ASSERT_TRUE(y.complete);
    EXPECT_EQ(y.seq, 3u);
}

// ---------------------------------------------------------------- batch rules

TEST_F(DlgV2, BatchRuleFollowsTheContinueBit)
{
    // async is the mode set before the batch; results are the expected answers of the CREATE and
    // the two SETs.
    struct Row {
        int32_t async;
        std::string results;
    } rows[] = {
        {0, "\x0C\x16"_b},                          // CREATE answers 11, the rest is skipped
        {1, "\x0C\x16\x0C\x0E\x0C\x0E"_b},          // all three: 11, 7, 7
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.async);
        Req a;
        a.async(row.async);
        // The mode is set in its own request, before the batch it governs.
        ASSERT_TRUE(call(a).complete);
        Req r;
        uint32_t x = r.obj("x");
        uint32_t n = r.attr("n");
        // CREATE fails because the class is unknown. Whether the two SETs on the missing object
        // still run depends only on the mode.
        r.create(x, "NoSuchClass").set_int(x, n, 1).set_int(x, n, 2);
        Resp resp = call(r);
        ASSERT_TRUE(resp.complete);
        // The request status stays 0 even when calls fail. Call failures appear only in the
        // results.
        EXPECT_EQ(resp.status, 0);
        EXPECT_EQ(resp.results, row.results);
    }
}

TEST_F(DlgV2, CallsThatMustBeLastFailTheRequestWhenFollowed)
{
    make_dialog();
    struct Row {
        const char *name;
        // add gets main's reference and the n attribute. Rows that need neither ignore them.
        void (*add)(Req &, uint32_t, uint32_t);
        const char *line;
    } rows[] = {
        {"GET", [](Req &r, uint32_t o, uint32_t a) { r.get(o, a); }, "request 7 unexpectedly followed by 1 more requests"},
        {"VERSION", [](Req &r, uint32_t, uint32_t) { r.version(); }, "request 8 unexpectedly followed by 1 more requests"},
        {"DRAW", [](Req &r, uint32_t o, uint32_t) { r.draw(o); }, "request 9 unexpectedly followed by 1 more requests"},
        {"CLOSE ALL", [](Req &r, uint32_t, uint32_t) { r.close_all(); }, "request 2 unexpectedly followed by 1 more requests"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Req r;
        uint32_t m = r.obj("main");
        uint32_t n = r.attr("n");
        row.add(r, m, n);
        // The VERSION appended after the row's call is what breaks the rule for every row.
        r.version();
        LogCapture log("D1");
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        // Status 1, an empty result count and a receive handler result of 1 together mark the
        // whole request as failed.
        EXPECT_EQ(x.status, 1);
        EXPECT_EQ(x.count, 0u);
        EXPECT_EQ(last_rc, 1);
        EXPECT_TRUE(log.contains(row.line)) << log.text();
        // The request failed before any of its calls ran.
        EXPECT_EQ(part_of(top("main"))->n, 0);
    }
}

TEST_F(DlgV2, AsyncModeBits)
{
    struct Row {
        int32_t t;
        std::string result;
        bool cont;
    } rows[] = {
        {2, "\x10\x04"_b, false}, {3, "\x10\x06"_b, true}, {7, "\x10\x00"_b, false}, {1, "\x10\x02"_b, true}, {-1, "\x10\x00"_b, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.t);
        Req r;
        r.async(row.t);
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.results, row.result);
        EXPECT_EQ((s->dlg->flags & DLG_F_ASYNC_CONTINUE) != 0, row.cont);
    }
    // The session attribute reports the same mode.
    Req a;
    a.async(3);
    ASSERT_TRUE(call(a).complete);
    Req g;
    g.get(0, g.attr("async"));
    // GET answers type 7, status 0, value type 1 (the integer type used by the raw SET in
    // AttributeReferences) and 6, i.e. mode 3.
    EXPECT_EQ(call(g).results, "\x07\x00\x01\x06"_b);
}

// ---------------------------------------------------------------- compression

TEST_F(DlgV2, ThresholdCompressesOnlyLargerBodies)
{
    make_dialog();
    s->app->compression_threshold = 500;
    // A GET of a text of n bytes answers a body of 13 + n bytes: sequence,
    // status, tag, a two-byte size, count, [7][0][2], a two-byte DLG string
    // length, the text, its NUL and the final 0.
    struct Row {
        size_t text;
        uint32_t u;
    } rows[] = {{487, 0}, {488, 501}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        part_of(top("main"))->text.assign(row.text, 'x');
        Req r;
        r.get(r.obj("main"), r.attr("text"));
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.u, row.u);
        // The body checked here is the uncompressed one, so its size does not depend on whether
        // compression happened.
        EXPECT_EQ(x.body.size(), row.text + 13);
        // The length counts the trailing NUL: a text of 487 bytes announces 488.
        EXPECT_EQ(x.results, "\x07\x00\x02"_b + u((uint32_t)row.text + 1) + std::string(row.text, 'x') + std::string(1, '\0'));
    }
    // 0 never compresses.
    s->app->compression_threshold = 0;
    Req r;
    r.get(r.obj("main"), r.attr("text"));
    Resp x = call(r);
    EXPECT_EQ(x.u, 0u);
}

TEST_F(DlgV2, CompressedRequestsAreInflatedWithOneStreamPerWorker)
{
    // Repeating the round shows that a compressed request still decodes after earlier compressed
    // requests were inflated.
    for (int i = 0; i < 3; ++i) {
        Req r;
        r.version();
        Resp x = call(r, true);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.results, "\x08\x04"_b);
    }
}

TEST_F(DlgV2, InflateMustFillExactlyTheAnnouncedSize)
{
    Req r;
    r.version();
    struct Row {
        const char *name;
        int delta;  // announced size minus the real one
    } rows[] = {{"short stream", 5}, {"stream passes U", -3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh sequence each row, since the failed request of the row before still used up a
        // number.
        std::string body = r.body(next_seq());
        LogCapture log("D1");
        // A delta of +5 announces more than the stream yields; -3 leaves stream data beyond U.
        // Both are rejected with result 1.
        EXPECT_EQ(feed(frame_deflated(body, (uint32_t)((int)body.size() + row.delta))), 1);
        EXPECT_TRUE(log.contains("failed to decode request, compressed data is inconsistent")) << log.text();
        std::string got = take();
        Resp x = parse_response(got);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.status, 1);
        saw_response();
        // Marks the connection buffer empty, so bytes left from the rejected frame are not read as
        // the start of the next row's message.
        srv_buf_set_used(c->io.get(), 0);
    }
}

// ---------------------------------------------------------------- session attributes

TEST_F(DlgV2, SessionAttributes)
{
    make_dialog();
    Req d;
    uint32_t second = d.obj("second");
    d.create(second, "Dialog");
    ASSERT_TRUE(call(d).complete);
    struct Row {
        const char *name;
        std::string results;
    } rows[] = {
        {"first", "\x07\x00\x02"_b + dstr("main")},
        {"next", "\x07\x00\x02"_b + dstr("second")},
        {"next", "\x07\x00\x02"_b + dstr("")},
        {"FIRST", "\x07\x00\x02"_b + dstr("main")},
        {"nothing", "\x07\x10\x00"_b},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Req r;
        r.get(0, r.attr(row.name));
        EXPECT_EQ(call(r).results, row.results);
    }
    s->app->compression_threshold = 500;
    Req g;
    g.get(0, g.attr("driver_properties"));
    // The zip field mirrors the compression threshold set just above.
    EXPECT_EQ(call(g).results, "\x07\x00\x02"_b + dstr("driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;"));
    Req ok;
    // Differences of case and spaces from the reported string are accepted. A string with the
    // driver field alone answers 11.
    ok.set_str(0, ok.attr("driver_properties"), "DRIVER=krv2; printer=0; charset=UTF-8; bulk=1; zip=500;");
    EXPECT_EQ(call(ok).results, "\x0C\x00"_b);
    Req bad;
    bad.set_str(0, bad.attr("driver_properties"), "driver=KRV2;");
    EXPECT_EQ(call(bad).results, "\x0C\x16"_b);
}

// ---------------------------------------------------------------- references

TEST_F(DlgV2, AttributeReferences)
{
    make_dialog();
    struct Row {
        std::string attr;
        std::string result;  // of a SET of the integer 5 on main
    } rows[] = {
        {"n", "\x0C\x00"_b},
        {"list[2]", "\x0C\x00"_b},
        {"list[0002]", "\x0C\x00"_b},
        {"list[9]", "\x0C\x16"_b},                    // the class refuses the value
        {"list[x]", "\x0C\x10"_b},                    // not a number
        {"list[]", "\x0C\x10"_b},                     // "x[]": an empty index
        {"list[4294967296]", "\x0C\x10"_b},           // overflows
        {"list[99999999999999999999]", "\x0C\x10"_b}, // overflows
        {"list[" + std::string(65536, '1') + "]", "\x0C\x10"_b},
        {"[2]", "\x0C\x10"_b},
        {"list]", "\x0C\x10"_b},
        {"list[2]x]", "\x0C\x10"_b},  // index "2]x" is not a number
        {"nosuch", "\x0C\x10"_b},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.attr.substr(0, 40));
        Req r;
        r.set_int(r.obj("main"), r.attr(row.attr), 5);
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.results, row.result);
    }
    // Both "list[2]" and "list[0002]" wrote 5 to the same slot.
    EXPECT_EQ(part_of(top("main"))->list[2], 5);
    // References 0 and past the table.
    Req r;
    uint32_t m = r.obj("main");
    // A raw SET: call 6, object, attribute reference 0, value type 1 and the integer 1. Reference
    // 0 names no attribute and answers 8.
    r.raw(u(6) + u(m) + u(0) + u(1) + sv(1));
    EXPECT_EQ(call(r).results, "\x0C\x10"_b);
    Req past;
    // No attribute was declared in this request, so reference 3 lies past the table.
    past.raw(u(6) + u(past.obj("main")) + u(3) + u(1) + sv(1));
    EXPECT_EQ(call(past).results, "\x0C\x10"_b);
    Req del0;
    // Object reference 0 and a reference beyond every declared object both answer 7.
    del0.del(0);
    EXPECT_EQ(call(del0).results, "\x0C\x0E"_b);
    Req delpast;
    delpast.del(4);
    EXPECT_EQ(call(delpast).results, "\x0C\x0E"_b);
}

TEST(DlgNameMatch, Patterns)
{
    struct Row {
        const char *pattern;
        const char *name;
        bool match;
    } rows[] = {
        {"ok*", "OK_button", true},     // the prefix before the first wildcard ignores case
        {"ok*", "ok", true},
        {"*Button", "okButton", true},  // after it, case counts
        {"*button", "okButton", false},
        {"b?t", "bit", true},
        {"b?t", "bt", false},
        {"B?t", "bit", true},
        {"b?T", "bit", false},
        {"a\\*", "a*", true},           // an escaped star is a literal
        {"a\\*", "ab", false},
        {"a\\", "a\\", true},           // a trailing '\' is itself a literal
        {"a\\", "a", false},
        {"*", "", true},
        {"**x", "abx", true},
        {"*a*b*c", "xaybzc", true},
        {"*a*b*c", "xaybz", false},
        {"?", "", false},
    };
    // The pattern comes first, the name second.
    for (const Row &row : rows)
        EXPECT_EQ(dlg_name_match(row.pattern, row.name), row.match) << row.pattern << " / " << row.name;
}

TEST_F(DlgV2, WildcardPaths)
{
    make_dialog();
    // A second dialog with a group of its own: other.box.OK and a StaticText
    // "ok" that lacks every attribute.
    Req d;
    uint32_t o = d.obj("other");
    uint32_t box = d.obj("box", o);
    d.create(o, "Dialog").create(box, "GroupBox").create(d.obj("OK", box), "PushButton").create(d.obj("ok", o), "StaticText");
    ASSERT_EQ(call(d).results, "\x0C\x00\x0C\x00\x0C\x00\x0C\x00"_b);
    // Pointers to these object pointers are stored in the rows, so the expected sets refer to the
    // objects found here.
    obj *main_ok = dlg_obj_child(top("main")->children, "ok");
    obj *box_ok = dlg_obj_child(dlg_obj_child(top("other")->children, "box")->children, "ok");
    obj *main_cancel = dlg_obj_child(top("main")->children, "cancel");

    struct Row {
        std::vector<std::string> path;
        int32_t value;
        std::string result;
        // The objects whose n must equal value after the SET.
        std::vector<obj **> set;
    } rows[] = {
        // "*" then "OK": every object of that name at any depth; the one
        // without the attribute does not make it fail.
        {{"*", "OK"}, 1, "\x0C\x00"_b, {&main_ok, &box_ok}},
        {{"*", "*", "ok"}, 2, "\x0C\x00"_b, {&main_ok, &box_ok}},
        {{"main", "c*"}, 3, "\x0C\x00"_b, {&main_cancel}},
        {{"m?in", "*"}, 4, "\x0C\x00"_b, {&main_ok, &main_cancel}},
        {{"nomatch*"}, 5, "\x0C\x00"_b, {}},  // ignore-errors: 0 without a match
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        Req r;
        uint32_t ref = 0;
        // Each segment becomes a parent entry of the one before it, starting at the top level with
        // reference 0.
        for (const auto &seg : row.path)
            ref = r.obj(seg, ref);
        r.set_int(ref, r.attr("n"), row.value);
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.results, row.result);
        for (obj **p : row.set)
            EXPECT_EQ(part_of(*p)->n, row.value) << (*p)->name;
    }
    // Without wildcards: a missing object answers 7, a missing attribute 8.
    Req miss;
    miss.get(miss.obj("main", miss.obj("nowhere")), miss.attr("n"));
    EXPECT_EQ(call(miss).results, "\x07\x0E\x00"_b);
    Req noattr;
    noattr.get(noattr.obj("ok", noattr.obj("other")), noattr.attr("n"));
    EXPECT_EQ(call(noattr).results, "\x07\x10\x00"_b);
}

// ---------------------------------------------------------------- create and delete

TEST_F(DlgV2, CreateByClassOrTemplate)
{
    make_dialog();
    struct Row {
        const char *name;
        // An empty parent makes the new object top-level, with reference 0.
        const char *parent;  // "" top level
        const char *what;
        std::string result;
    } rows[] = {
        {"sys", "", "SYSTEM", "\x0C\x00"_b},  // nothing created, 0 at top level
        {"sys", "main", "system", "\x0C\x16"_b},              // 11 below a parent
        {"copy", "", "main", "\x0C\x00"_b},   // a copy of main with its buttons
        {"inner", "main", "main", "\x0C\x12"_b},              // into the template itself: 9
        {"x", "", "main.nothing", "\x0C\x16"_b},
        {"OK", "main", "PushButton", "\x0C\x0C"_b},           // the name exists: 6
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Req r;
        uint32_t p = *row.parent ? r.obj(row.parent) : 0;
        r.create(r.obj(row.name, p), row.what);
        Resp x = call(r);
        ASSERT_TRUE(x.complete);
        EXPECT_EQ(x.results, row.result);
    }
    // The SYSTEM create answered 0 but left no top-level "sys".
    EXPECT_EQ(top("sys"), nullptr);
    ASSERT_NE(top("copy"), nullptr);
    EXPECT_NE(dlg_obj_child(top("copy")->children, "cancel"), nullptr);
    // Copying into a child of the template is refused as well.
    Req deep;
    // "inner" is created below the copy while the copy itself is the template, so it answers 9
    // like the direct case.
    deep.create(deep.obj("inner", deep.obj("copy")), "copy");
    EXPECT_EQ(call(deep).results, "\x0C\x12"_b);
}

// ---------------------------------------------------------------- hostile input

// Each row ends in a status result or a failed request; nothing else.
TEST_F(DlgV2, HostileInput)
{
    make_dialog();
    struct Row {
        const char *name;
        // bytes gets the sequence the server expects, so each row fails only for the flaw it
        // carries.
        std::string (*bytes)(uint32_t seq);  // the whole message
        int rc;                              // of the receive handler
        int status;                          // of the response; -2 none
        std::string results;                 // when status is 0
    };
    static const Row rows[] = {
        {"L above the limit",
         [](uint32_t) { return u((2u << 20)) + std::string(16, 'x'); }, 1, 1, ""},
        {"L of six bytes",
         [](uint32_t) { return "\xFF\xFF\xFF\xFF\xFF\x01"_b; }, 1, 1, ""},
        {"U above the limit",
         [](uint32_t q) {
             std::string b = u(q) + u(0);
             std::string rest = u(64u << 20) + deflate_text(b);
             return u((uint32_t)rest.size()) + rest;
         }, 1, 1, ""},
        {"more than one message",
         [](uint32_t q) { return frame_plain(u(q) + u(0)) + "x"; }, 1, -2, ""},
        {"parent entry of itself",
         [](uint32_t q) {
             // Object table: count 1, name "a", parent entry 1, which is the entry itself.
             std::string t = u(1) + bstr("a") + u(1);
             return frame_plain(u(q) + u(1) + u((uint32_t)t.size()) + t + u(0));
         }, 1, 1, ""},
        {"parent entry ahead",
         [](uint32_t q) {
             std::string t = u(2) + bstr("a") + u(2) + bstr("b") + u(0);
             return frame_plain(u(q) + u(1) + u((uint32_t)t.size()) + t + u(0));
         }, 1, 1, ""},
        {"object count beyond the tag",
         [](uint32_t q) {
             // The count claims far more objects than the tag's bytes could hold.
             std::string t = u(0x0FFFFFFF);
             return frame_plain(u(q) + u(1) + u((uint32_t)t.size()) + t + u(0));
         }, 1, 1, ""},
        {"tags out of order",
         [](uint32_t q) { return frame_plain(u(q) + u(2) + u(1) + u(0) + u(1) + u(1) + u(0) + u(0)); }, 1, 1, ""},
        {"tag larger than the body",
         [](uint32_t q) { return frame_plain(u(q) + u(3) + u(50) + u(0)); }, 1, 1, ""},
        {"tag size mismatch",
         [](uint32_t q) { return frame_plain(u(q) + u(3) + u(2) + u(0) + u(0) + u(0)); }, 1, 1, ""},
        {"unknown call",
         [](uint32_t q) { return frame_plain(u(q) + u(3) + u(2) + u(1) + u(99) + u(0)); }, 1, 1, ""},
        {"invalid value type",
         [](uint32_t q) {
             return calls_msg(q, u(1) + u(6) + u(0) + u(0) + u(9));
         }, 1, 1, ""},
        {"call cut short",
         [](uint32_t q) {
             return calls_msg(q, u(1) + u(13) + sv(1));
         }, 1, 1, ""},
        {"popup with two billion buttons",
         [](uint32_t q) {
             // A button count of 0x7FFFFFFF fails the whole request. The same call with 0 buttons
             // runs and answers type 13 with 11 and 0.
             return calls_msg(q, u(1) + u(13) + sv(1) + sv(2) + dstr("a") + dstr("b") + sv(3) + sv(0x7FFFFFFF));
         }, 1, 1, ""},
        {"popup without buttons",
         [](uint32_t q) {
             return calls_msg(q, u(1) + u(13) + sv(1) + sv(2) + dstr("a") + dstr("b") + sv(3) + sv(0));
         }, 0, 0, "\x0D\x16\x00"_b},
        {"string without NUL",
         [](uint32_t q) {
             // A string whose length covers its bytes but no terminating NUL.
             return calls_msg(q, u(1) + u(17) + u(2) + "ab");
         }, 1, 1, ""},
        {"DRAW of System",
         [](uint32_t q) {
             Req r;
             r.draw(r.obj("system"));
             return frame_plain(r.body(q));
         }, 0, 0, "\x0C\x16"_b},
        {"DO of Application",
         [](uint32_t q) {
             Req r;
             r.do_(r.obj("application"));
             return frame_plain(r.body(q));
         }, 0, 0, "\x0C\x16"_b},
        {"DRAW of a top-level button",
         [](uint32_t q) {
             Req r;
             uint32_t b = r.obj("lonely");
             r.create(b, "PushButton").draw(b);
             return frame_plain(r.body(q));
         }, 0, 0, "\x0C\x00\x0C\x16"_b},
        {"DRAW of reference 0",
         [](uint32_t q) {
             Req r;
             r.draw(0);
             return frame_plain(r.body(q));
         }, 0, 0, "\x0C\x0E"_b},
        {"x[] on the session",
         [](uint32_t q) {
             Req r;
             r.get(0, r.attr("x[]"));
             return frame_plain(r.body(q));
         }, 0, 0, "\x07\x10\x00"_b},
        {"chain of 100000 parent entries, 1000 calls",
         [](uint32_t q) {
             // The chain alternates "x" and "*" down 100000 levels. Mode 1 lets all 1000 SETs run,
             // so each one answers 7 after the ASYNC answer 0x10 0x02.
             Req r;
             uint32_t e = 0;
             for (int i = 0; i < 100000; ++i)
                 e = r.obj(i % 2 ? "*" : "x", e);
             r.async(1);
             for (int i = 0; i < 1000; ++i)
                 r.set_int(e, r.attr("n"), i);
             return frame_plain(r.body(q));
         }, 0, 0, "\x10\x02"_b + repeat("\x0C\x0E"_b, 1000)},
        {"trailing backslash pattern",
         [](uint32_t q) {
             Req r;
             // The pattern ends in a lone backslash. The request still completes with status 0 and
             // a 0 result.
             r.set_int(r.obj("main\\"), r.attr("n"), 1);
             return frame_plain(r.body(q));
         }, 0, 0, "\x0C\x00"_b},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The sequence is fixed before bytes() runs, since rows build their bodies with it.
        uint32_t sq = next_seq();
        int rc = feed(row.bytes(sq));
        EXPECT_EQ(rc, row.rc);
        std::string got = take();
        if (row.status == -2) {
            EXPECT_EQ(got, "");
        } else {
            Resp x = parse_response(got);
            ASSERT_TRUE(x.complete);
            EXPECT_EQ(x.status, row.status);
            if (row.status == 0)
                EXPECT_EQ(x.results, row.results);
            else
                EXPECT_EQ(x.count, 0u);
        }
        // A fresh start for the next row, as a new connection would have:
        // what a failed request left unread goes.
        char junk[4096];
        // Reads and discards whatever is still waiting on the socket, so it cannot be taken as
        // part of the next row's answer.
        while (read(c->skt.sd, junk, sizeof junk) > 0) {
        }
        srv_buf_set_used(c->io.get(), 0);
        // Failed rows advance the server counter in their own way, so the test counter is copied
        // from it rather than predicted.
        seq = s->dlg->dlg_seq;
        s->dlg->pending = dlg_pending{};
        // Clears the continue flag that a row with mode 1 leaves set, so the next row starts in
        // mode 0.
        s->dlg->flags = (uint16_t)(s->dlg->flags & ~DLG_F_ASYNC_CONTINUE);
    }
}

} // namespace
