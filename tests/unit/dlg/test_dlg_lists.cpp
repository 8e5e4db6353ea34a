// The line list (lines, storage steps, insert and delete with row data,
// joins, the exact content length) and the controls that keep lines or
// text in a DLG v2 session: ComboBox, PopText and HtmlView with their
// attribute tables, draw items (decoded by the test's own reader), browser
// answers, the drop position of an HtmlView, and hostile indexes, counts
// and answers that must end in a status or a failed message.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlg_controls_fixture.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "tests/unit/log_capture.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_lines.h"
#include "web/webd2/dlg/dlg_session.h"

using namespace dlgtest;

namespace {

std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// ---------------------------------------------------------------- the line list

std::vector<std::string> lines_of(const dlg_line_list &l) { return l.lines; }

// The content length is the sum of the lines' bytes after every operation.
void expect_length_exact(const dlg_line_list &l)
{
    uint64_t sum = 0;
    for (const auto &x : l.lines)
        sum += x.size();
    EXPECT_EQ(l.length, sum);
}

std::string row_text(const dlg_line_list &l, size_t i)
{
    const dlg_row_data &d = dlg_lines_row(l, i);
    switch (d.type) {
    case dlg_row_data::INT: return "i" + std::to_string(d.i);
    case dlg_row_data::BYTES: return "b" + d.bytes;
    default: return "-";
    }
}

std::string rows_text(const dlg_line_list &l)
{
    std::string t;
    for (size_t i = 0; i < l.count(); i++)
        t += (i ? " " : "") + row_text(l, i);
    return t;
}

TEST(DlgLines, SplittingValuesIntoLines)
{
    struct tc {
        std::string value;
        std::vector<std::string> lines;
    };
    const tc cases[] = {
        {"alpha\nbeta", {"alpha", "beta"}},
        {"alpha\nbeta\n", {"alpha", "beta"}},
        {"alpha\r\n", {"alpha"}},
        {"alpha\r\nbeta\r\n", {"alpha", "beta"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"", {}},
        {"a\rb", {"a\rb"}},       // a lone carriage return stays
        {"a\r\r\n", {"a\r"}},     // only the one before the line feed goes
        {"\n\nx", {"", "", "x"}},
    };
    for (const tc &k : cases) {
        dlg_line_list l;
        ASSERT_EQ(dlg_lines_add(l, k.value), 0);
        EXPECT_EQ(lines_of(l), k.lines) << k.value;
        expect_length_exact(l);
        dlg_line_list m;
        ASSERT_EQ(dlg_lines_add(m, "old\nlines\n"), 0);
        ASSERT_EQ(dlg_lines_set(m, k.value), 0);
        EXPECT_EQ(lines_of(m), k.lines) << k.value;
        expect_length_exact(m);
        if (k.lines.empty()) {
            EXPECT_EQ(m.lines.capacity(), 0u) << "an empty list holds no storage";
        }
    }
}

TEST(DlgLines, JoinWithLineFeedsOrCarriageReturnLineFeeds)
{
    dlg_line_list l;
    std::string out = "stale";
    ASSERT_EQ(dlg_lines_join(l, false, &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(dlg_lines_join(l, true, &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(dlg_lines_add(l, "one\r\n\r\nthree"), 0);
    ASSERT_EQ(dlg_lines_join(l, false, &out), 0);
    EXPECT_EQ(out, "one\n\nthree\n");
    ASSERT_EQ(dlg_lines_join(l, true, &out), 0);
    EXPECT_EQ(out, "one\r\n\r\nthree\r\n");
}

TEST(DlgLines, StorageGrowsAndShrinksInStepsOfSixteen)
{
    dlg_line_list l;
    EXPECT_EQ(l.lines.capacity(), 0u);
    ASSERT_EQ(dlg_lines_add(l, "a"), 0);
    EXPECT_EQ(l.lines.capacity(), 16u);
    std::string fifteen;
    for (int i = 0; i < 15; i++)
        fifteen += "x\n";
    ASSERT_EQ(dlg_lines_add(l, fifteen), 0);
    EXPECT_EQ(l.count(), 16u);
    EXPECT_EQ(l.lines.capacity(), 16u);
    ASSERT_EQ(dlg_lines_insert(l, "y", 3), 0);
    EXPECT_EQ(l.lines.capacity(), 32u);
    std::string forty;
    for (int i = 0; i < 40; i++)
        forty += "z\n";
    ASSERT_EQ(dlg_lines_set(l, forty), 0);
    EXPECT_EQ(l.lines.capacity(), 48u);
    EXPECT_EQ(dlg_lines_delete(l, 0, 30), 30u);
    EXPECT_EQ(l.lines.capacity(), 16u);
    EXPECT_EQ(dlg_lines_delete(l, 0, 10), 10u);
    EXPECT_EQ(l.lines.capacity(), 0u);
    ASSERT_EQ(dlg_lines_add(l, forty), 0);
    dlg_line_list copy;
    ASSERT_EQ(dlg_lines_copy(copy, l), 0);
    EXPECT_EQ(copy.lines.capacity(), 48u);
    EXPECT_EQ(lines_of(copy), lines_of(l));
    dlg_lines_clear(l);
    EXPECT_EQ(l.lines.capacity(), 0u);
    EXPECT_EQ(l.length, 0u);
}

TEST(DlgLines, InsertClampsItsIndexAndMovesRowData)
{
    struct tc {
        int64_t at;
        std::string want;
    };
    const tc cases[] = {
        {-5, "n a b c"}, {INT64_MIN, "n a b c"}, {0, "n a b c"}, {1, "a n b c"},
        {3, "a b c n"},  {4, "a b c n"},         {INT64_MAX, "a b c n"},
    };
    for (const tc &k : cases) {
        dlg_line_list l;
        ASSERT_EQ(dlg_lines_add(l, "a\nb\nc"), 0);
        ASSERT_EQ(dlg_lines_insert(l, "n", k.at), 0);
        std::string got;
        for (size_t i = 0; i < l.count(); i++)
            got += (i ? " " : "") + l.lines[i];
        EXPECT_EQ(got, k.want) << k.at;
        expect_length_exact(l);
    }
    // Inserted lines get no row data; later rows move down with their lines.
    dlg_line_list l;
    ASSERT_EQ(dlg_lines_add(l, "a\nb\nc"), 0);
    ASSERT_EQ(dlg_lines_row_set_int(l, 0, 10), 0);
    ASSERT_EQ(dlg_lines_row_set_bytes(l, 1, "bee"), 0);
    ASSERT_EQ(dlg_lines_insert(l, "x\ny\n", 1), 0);
    EXPECT_EQ(rows_text(l), "i10 - - bbee -");
    // Past the end of the row array nothing needs to move.
    ASSERT_EQ(dlg_lines_insert(l, "z", 5), 0);
    EXPECT_EQ(rows_text(l), "i10 - - bbee - -");
    // A value without lines inserts nothing.
    ASSERT_EQ(dlg_lines_insert(l, "", 0), 0);
    EXPECT_EQ(l.count(), 6u);
}

TEST(DlgLines, DeleteCutsTheCountAndNeverWraps)
{
    struct tc {
        int64_t i, n;
        size_t deleted;
        std::string left;
        std::string rows;
    };
    // Five lines a..e with row data 0..4.
    const tc cases[] = {
        {-1, 1, 0, "abcde", "0 1 2 3 4"},
        {5, 1, 0, "abcde", "0 1 2 3 4"},
        {0, 0, 0, "abcde", "0 1 2 3 4"},
        {0, -3, 0, "abcde", "0 1 2 3 4"},
        {1, 2, 2, "ade", "0 3 4"},
        {3, INT32_MAX, 2, "abc", "0 1 2"},
        {3, INT64_MAX, 2, "abc", "0 1 2"},
        {INT64_MAX, INT64_MAX, 0, "abcde", "0 1 2 3 4"},
        {INT64_MIN, INT64_MAX, 0, "abcde", "0 1 2 3 4"},
        {0, 5, 5, "", ""},
        {4, 1, 1, "abcd", "0 1 2 3"},
    };
    for (const tc &k : cases) {
        dlg_line_list l;
        ASSERT_EQ(dlg_lines_add(l, "a\nb\nc\nd\ne"), 0);
        for (size_t i = 0; i < 5; i++)
            ASSERT_EQ(dlg_lines_row_set_int(l, i, (int32_t)i), 0);
        EXPECT_EQ(dlg_lines_delete(l, k.i, k.n), k.deleted) << k.i << " " << k.n;
        std::string left;
        for (const auto &x : l.lines)
            left += x;
        EXPECT_EQ(left, k.left) << k.i << " " << k.n;
        std::string rows;
        for (size_t i = 0; i < l.count(); i++)
            rows += (i ? " " : "") + std::to_string(dlg_lines_row(l, i).i);
        EXPECT_EQ(rows, k.rows) << k.i << " " << k.n;
        expect_length_exact(l);
    }
    // Row data shorter than the lines: deleting beyond it is fine.
    dlg_line_list l;
    ASSERT_EQ(dlg_lines_add(l, "a\nb\nc\nd"), 0);
    ASSERT_EQ(dlg_lines_row_set_int(l, 0, 1), 0);
    EXPECT_EQ(dlg_lines_delete(l, 2, 2), 2u);
    EXPECT_EQ(rows_text(l), "i1 -");
}

TEST(DlgLines, RowDataAndTheOperationsThatKeepOrDropIt)
{
    dlg_line_list l;
    ASSERT_EQ(dlg_lines_add(l, "a\nb\nc"), 0);
    EXPECT_EQ(rows_text(l), "- - -");
    // Past the end of the row array: grows; an empty string there changes nothing.
    ASSERT_EQ(dlg_lines_row_set_bytes(l, 2, ""), 0);
    EXPECT_TRUE(l.rows.empty());
    ASSERT_EQ(dlg_lines_row_set_bytes(l, 2, "two"), 0);
    EXPECT_EQ(l.rows.size(), 3u);
    EXPECT_EQ(rows_text(l), "- - btwo");
    ASSERT_EQ(dlg_lines_row_set_int(l, 0, -7), 0);
    ASSERT_EQ(dlg_lines_row_set_bytes(l, 2, ""), 0);  // none again
    EXPECT_EQ(rows_text(l), "i-7 - -");
    ASSERT_EQ(dlg_lines_row_set_bytes(l, 0, "x"), 0);  // an integer becomes bytes
    EXPECT_EQ(rows_text(l), "bx - -");
    // add and set line leave it; set drops it.
    ASSERT_EQ(dlg_lines_add(l, "d"), 0);
    ASSERT_EQ(dlg_lines_set_line(l, 0, "A"), 0);
    EXPECT_EQ(rows_text(l), "bx - - -");
    EXPECT_EQ(l.lines[0], "A");
    ASSERT_EQ(dlg_lines_set_line(l, 1, ""), 0);  // frees the line
    EXPECT_EQ(l.lines[1].capacity(), std::string().capacity());
    EXPECT_EQ(dlg_lines_set_line(l, 4, "past"), DLG_E_VALUE);
    expect_length_exact(l);
    ASSERT_EQ(dlg_lines_set(l, "p\nq"), 0);
    EXPECT_EQ(rows_text(l), "- -");
    EXPECT_TRUE(l.rows.empty());
}

// ---------------------------------------------------------------- the session

// Browser class numbers of the controls in these tests.
constexpr uint32_t BC_COMBO = 3, BC_POP = 4, BC_HTML = 5;

// The class a CHANGED OBJECT record is read as (the record does not say).
uint32_t changed_as = 0;

// One item of the controls, rendered as text: numbers in decimal, texts
// quoted, values joined by ','.
bool control_item(br::reader &r, uint32_t cls, uint32_t code, std::pair<uint32_t, std::string> *out)
{
    if (cls == 0)
        cls = changed_as;
    out->first = code;
    std::string &t = out->second;
    auto add = [&t](const std::string &x) { t += (t.empty() ? "" : ",") + x; };
    auto un = [&](int n) {
        for (int i = 0; i < n; i++) {
            uint32_t v;
            if (!r.u(&v))
                return false;
            add(std::to_string(v));
        }
        return true;
    };
    auto sn = [&]() {
        int32_t v;
        if (!r.sgn(&v))
            return false;
        add(std::to_string(v));
        return true;
    };
    auto st = [&]() {
        std::string v;
        if (!r.str(&v))
            return false;
        add("'" + v + "'");
        return true;
    };
    auto list = [&]() {
        uint32_t n;
        if (!r.u(&n))
            return false;
        if (n > 100000)
            return r.fail("too many lines");
        add(std::to_string(n));
        for (uint32_t i = 0; i < n; i++)
            if (!st())
                return false;
        return true;
    };
    if (br::is_common_item(code))
        return br::common_item(r, code, out);
    switch (cls) {
    case BC_COMBO:
        switch (code) {
        case 94: return list();
        case 95: return un(2);
        case 57:
        case 59:
        case 47:
        case 96:
        case 27: return un(1);
        case 60: return st();
        case 63: {
            uint32_t rule;
            if (!r.u(&rule))
                return false;
            add(std::to_string(rule));
            return rule == 0 || un(2);
        }
        case 28:
        case 29: return sn();
        }
        break;
    case BC_POP:
        switch (code) {
        case 60: return list();
        case 71: return un(1);
        case 95: return un(2);
        }
        break;
    case BC_HTML:
        switch (code) {
        case 60: return un(1) && st();
        case 22: return st();
        case 27: return un(1);
        case 28:
        case 29: return sn();
        }
        break;
    }
    return r.fail("unknown item " + std::to_string(code) + " of class " + std::to_string(cls));
}

br::hooks control_hooks()
{
    br::hooks h;
    h.item = control_item;
    return h;
}

class Lines : public ControlsSession {
  public:
    obj *cb = nullptr, *pt = nullptr, *hv = nullptr;

  protected:
    Lines()
    {
        // The Dialog is the fixture's (no items of its own, no header).
        dialog_ops = false;
        scope = "main.";
        reader = control_hooks();
    }

    void SetUp() override
    {
        ControlsSession::SetUp();
        s->dlg->class_map[CLS_COMBOBOX] = BC_COMBO;
        s->dlg->class_map[CLS_POPTEXT] = BC_POP;
        s->dlg->class_map[CLS_HTMLVIEW] = BC_HTML;
        ASSERT_EQ(s->dlg->classes[CLS_COMBOBOX], &c_combobox);
        ASSERT_EQ(s->dlg->classes[CLS_POPTEXT], &c_poptext);
        ASSERT_EQ(s->dlg->classes[CLS_HTMLVIEW], &c_htmlview);
        Req r;
        uint32_t m = r.obj("main");
        r.create(m, "Dialog")
            .create(r.obj("cb", m), "ComboBox")
            .create(r.obj("pt", m), "PopText")
            .create(r.obj("hv", m), "HtmlView");
        ASSERT_EQ(call(r).results, "\x0C\x00\x0C\x00\x0C\x00\x0C\x00"_b);
        main_ = top("main");
        cb = dlg_obj_child(main_->children, "cb");
        pt = dlg_obj_child(main_->children, "pt");
        hv = dlg_obj_child(main_->children, "hv");
        // Shown, as the Dialog's own operations would make it for a draw.
        main_->flags |= O_VISIBLE;
        changed_as = 0;
    }

    int32_t get_status(const std::string &o, const std::string &a) { return get(o, a).status; }
    // DRAW main alone, answered by SYNCED: the message the browser got.
    std::string draw_main()
    {
        browser.clear();
        return ControlsSession::draw_main();
    }
    // The first draw: the body of object o inside the NEW OBJECT record.
    std::string first_body(const std::string &m, obj *o)
    {
        for (const auto &rec : decode(m))
            if (rec.code == WS_REC_NEW_OBJECT)
                for (const auto &child : rec.body.children)
                    if (child.cssid == css(o))
                        return br::text(child);
        return "(not drawn)";
    }
    // A CHANGED update naming o with its items.
    using ControlsSession::changed;
    // An update draw: the CHANGED OBJECT records of the message.
    std::vector<std::string> changed(const std::string &m, uint32_t as)
    {
        changed_as = as;
        std::vector<std::string> out;
        for (const auto &rec : decode(m))
            if (rec.code == WS_REC_CHANGED_OBJECT)
                out.push_back(br::text(rec));
        changed_as = 0;
        return out;
    }
    // Object o is drawn and unchanged: the next change shows.
    void settle() { draw_main(); }
};

// ---------------------------------------------------------------- ComboBox

TEST_F(Lines, ComboBoxSetAndGetTable)
{
    struct step {
        const char *attr;
        bool text;
        std::string sv;
        int32_t iv;
        int32_t status;
        bool marks;
        const char *read;  // attribute read back (null: none)
        bool read_text;
        std::string want_text;
        int32_t want_int;
    };
    const step steps[] = {
        {"content", true, "first\nsecond", 0, 0, true, "content", true, "first", 0},
        {"content", true, "first", 0, 0, true, "line", true, "first", 0},          // a text SET marks every time
        {"line", true, "other\r\nmore", 0, 0, true, "content", true, "other", 0},  // without index: the content
        {"line[0]", true, "zero", 0, 0, true, "content", true, "zero", 0},         // index 0 is no index
        {"list", true, "a\r\nb\r\n", 0, 0, true, "list", true, "a\nb\n", 0},
        {"items", true, "", 0, 0, true, "items", true, "", 0},
        {"items", true, "", 0, 0, false, "list", true, "", 0},                     // both empty: nothing
        {"add", true, "x\ny", 0, 0, true, "line[2]", true, "y", 0},
        {"add", true, "", 0, 0, false, "list", true, "x\ny\n", 0},
        {"line[1]", true, "X1\nignored", 0, 0, true, "line[1]", true, "X1", 0},
        {"line[3]", true, "z", 0, 0, true, "list", true, "X1\ny\nz\n", 0},         // past the end: added
        {"line[2]", true, "", 0, 0, true, "line[2]", true, "", 0},
        {"align", true, "Center", 0, 0, true, "align", true, "center", 0},
        {"align", true, "center", 0, 0, false, "align", true, "center", 0},
        {"align", true, "middle", 0, 11, false, "align", true, "center", 0},
        {"boxwidth", false, "", 120, 0, true, "boxwidth", false, "", 120},
        {"boxwidth", false, "", 120, 0, false, "boxwidth", false, "", 120},
        {"boxheight", false, "", -4, 0, true, "boxheight", false, "", -4},
        {"editable", false, "", 0, 0, true, "editable", false, "", 0},
        {"editable", false, "", 9, 0, true, "editable", false, "", 1},
        {"maxchars", false, "", 12, 0, true, "maxchars", false, "", 12},
        {"open", false, "", 3, 0, true, "open", false, "", 1},
        {"tcrule", false, "", 5, 0, true, "tcrule", false, "", 5},
        {"tcdelay", false, "", -1, 0, true, "tcdelay", false, "", -1},
        {"tcminchars", false, "", 2, 0, true, "tcminchars", false, "", 2},
        {"drag", false, "", 3, 11, false, "drag", false, "", 0},
        {"drag", false, "", 1, 0, true, "drag", false, "", 1},
        {"dragactions", false, "", 0, 11, false, "dragactions", false, "", 1},
        {"dragactions", false, "", 8, 11, false, "dragactions", false, "", 1},
        {"dragactions", false, "", 7, 0, true, "dragactions", false, "", 7},
        {"droprule", false, "", -9, 0, true, "droprule", false, "", -9},
        {"globaldroprule", false, "", 4, 0, true, "globaldroprule", false, "", 4},
        {"dropcx", false, "", 4, 8, false, "dropcx", false, "", -1},                // read only
        {"dragcontent", true, "x", 0, 8, false, "dragcontent", true, "", 0},
        {"content", false, "", 1, 11, false, nullptr, false, "", 0},                 // wrong type
        {"clear", false, "", 0, 0, true, "content", true, "", 0},
        {"clear", true, "", 0, 0, false, "list", true, "", 0},                       // nothing left to clear
    };
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "StrictMode" : "default");
        const std::string name = strict ? "strict" : "cb";
        if (strict) {
            s->dlg->flags |= DLG_F_STRICT;
            ASSERT_EQ(create(name, "ComboBox"), 0);
        }
        obj *o = dlg_obj_child(main_->children, name);
        ASSERT_NE(o, nullptr);
        for (const step &st : steps) {
            o->flags = static_cast<uint16_t>(o->flags & ~O_CHANGED);
            int32_t rc = st.text ? sets(name, st.attr, st.sv) : seti(name, st.attr, st.iv);
            EXPECT_EQ(rc, st.status) << st.attr;
            EXPECT_EQ(o->has(O_CHANGED), st.marks) << st.attr;
            if (!st.read)
                continue;
            if (st.read_text)
                EXPECT_EQ(gets(name, st.read), st.want_text) << st.attr;
            else
                EXPECT_EQ(geti(name, st.read), st.want_int) << st.attr;
        }
    }
    // The object takes the focus exactly when it is editable.
    ASSERT_EQ(seti("cb", "editable", 0), 0);
    EXPECT_FALSE(cb->has(O_FOCUSABLE));
    ASSERT_EQ(seti("cb", "editable", 1), 0);
    EXPECT_TRUE(cb->has(O_FOCUSABLE));
    EXPECT_TRUE(cb->has(O_TAB_ON_ENTER));
}

TEST_F(Lines, ComboBoxIndexesOutOfRangeAreRefusedNeverWrapped)
{
    ASSERT_EQ(sets("cb", "list", "a\nb"), 0);
    ASSERT_EQ(sets("cb", "content", "c"), 0);
    struct tc {
        const char *attr;
        bool set;
        int32_t status;
    };
    const tc cases[] = {
        {"line[abc]", true, 8},          {"line[abc]", false, 8},      {"line[-1]", true, 8},
        {"line[-1]", false, 8},          {"line[1x]", false, 8},       {"line[]", false, 8},
        {"line[4294967296]", true, 8},   {"line[99999999999999999999]", false, 8},
        {"line[4294967295]", false, 11}, {"line[3]", false, 11},        {"line[2147483648]", false, 11},
    };
    for (const tc &k : cases) {
        int32_t rc = k.set ? sets("cb", k.attr, "v") : get_status("cb", k.attr);
        EXPECT_EQ(rc, k.status) << k.attr << (k.set ? " SET" : " GET");
    }
    EXPECT_EQ(gets("cb", "list"), "a\nb\n") << "refused SETs change nothing";
    // A line past the end, however far, is added at the end.
    EXPECT_EQ(sets("cb", "line[4294967295]", "far\naway"), 0);
    EXPECT_EQ(gets("cb", "list"), "a\nb\nfar\naway\n");
    EXPECT_EQ(gets("cb", "line[4]"), "away");
    EXPECT_EQ(gets("cb", "line[0]"), "c");
}

TEST_F(Lines, ComboBoxFirstAndUpdateDraws)
{
    ASSERT_EQ(sets("cb", "list", "red\r\ngreen\r\n"), 0);
    ASSERT_EQ(sets("cb", "content", "green"), 0);
    ASSERT_EQ(seti("cb", "tcrule", 5), 0);
    ASSERT_EQ(seti("cb", "tcdelay", 0), 0);
    ASSERT_EQ(seti("cb", "boxwidth", -3), 0);
    ASSERT_EQ(seti("cb", "boxheight", 7), 0);
    ASSERT_EQ(seti("cb", "drag", 1), 0);
    ASSERT_EQ(seti("cb", "dragactions", 3), 0);
    ASSERT_EQ(seti("cb", "droprule", -2), 0);
    ASSERT_EQ(seti("cb", "rule", 4), 0);
    ASSERT_EQ(seti("cb", "height", 25), 0);  // held to one line
    std::string m = draw_main();
    // The class items in their order, then the common ones (font, raster,
    // geometry with height 1, border).
    EXPECT_EQ(first_body(m, cb), "{3 " + css(cb) +
                                     " 94:2,'red','green' 10:4 95:0,7 60:'green' 63:5,500,1 27:13 28:-2"
                                     " 5:,0,0 6:3 7:1,0,0,1,0,1 9:1}");
    EXPECT_EQ(cb->common->height, 1);
    // The same items as raw bytes, as the browser reads them.
    const std::string items = u(94) + u(2) + bstr("red") + bstr("green") + u(10) + sv(4) + u(95) + u(0) + u(7) +
                              u(60) + bstr("green") + u(63) + u(5) + u(500) + u(1) + u(27) + u(13) + u(28) + sv(-2);
    EXPECT_NE(m.find(u(3) + bstr(css(cb)) + items + u(5)), std::string::npos);

    // Nothing changed: no record for the ComboBox.
    m = draw_main();
    EXPECT_TRUE(changed(m, BC_COMBO).empty());

    // An update sends only the changed items; a type-ahead rule of 0 is u(0).
    ASSERT_EQ(seti("cb", "tcrule", 0), 0);
    ASSERT_EQ(seti("cb", "editable", 0), 0);
    ASSERT_EQ(sets("cb", "add", "blue"), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_COMBO),
              (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(cb) +
                                        " 94:3,'red','green','blue' 57:1 63:0"}));
    // The common vertical geometry set to another mode comes back as one line.
    ASSERT_EQ(seti("cb", "yauto", 0), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_COMBO),
              (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(cb) + " 7:1,0,0,1,0,1"}));
    EXPECT_EQ(geti("cb", "yauto"), 1);
    EXPECT_EQ(geti("cb", "height"), 1);
    ASSERT_EQ(seti("cb", "height", -6), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_COMBO),
              (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(cb) + " 7:1,0,0,1,0,1"}));
    // drag 2 is sent as it is; alignment, open and maxchars on change.
    ASSERT_EQ(seti("cb", "drag", 2), 0);
    ASSERT_EQ(sets("cb", "align", "right"), 0);
    ASSERT_EQ(seti("cb", "open", 1), 0);
    ASSERT_EQ(seti("cb", "maxchars", -5), 0);
    ASSERT_EQ(seti("cb", "globaldroprule", 3), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_COMBO), (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(cb) +
                                                              " 59:0 47:2 96:1 27:2 29:3"}));
}

TEST_F(Lines, ComboBoxAnswersAndTheDoResult)
{
    ASSERT_EQ(sets("cb", "content", "old"), 0);
    ASSERT_EQ(seti("cb", "rule", 6), 0);
    settle();
    // A CHANGED update: the edited text (no change bit), drag content and
    // drop column; a repeated drag content keeps the last one.
    ASSERT_EQ(changed(cb, u(3) + bstr("typed") + u(25) + bstr("first") + u(25) + bstr("second") + u(28) +
                                     u(12)),
              0);
    EXPECT_EQ(gets("cb", "content"), "typed");
    EXPECT_EQ(gets("cb", "dragcontent"), "second");
    EXPECT_EQ(geti("cb", "dropcx"), 12);
    EXPECT_TRUE(changed(draw_main(), BC_COMBO).empty()) << "the browser's own text is not sent back";
    // An empty drag content leaves the value; a column beyond 2^31 - 1 is -1.
    ASSERT_EQ(changed(cb, u(25) + bstr("") + u(28) + u(0x80000000u)), 0);
    EXPECT_EQ(gets("cb", "dragcontent"), "second");
    EXPECT_EQ(geti("cb", "dropcx"), -1);
    // An empty text frees the content.
    ASSERT_EQ(changed(cb, u(3) + bstr("")), 0);
    EXPECT_EQ(gets("cb", "content"), "");

    // A DO answer with the ComboBox as event object: the common DO result.
    Req d;
    d.do_(d.obj("main"));
    send_pending(d);
    const uint32_t sq = s->dlg->pending.seq;
    ASSERT_EQ(command(4, u(sq) + bstr(css(cb)) + bstr("") + bstr(css(cb)) + u(25) + bstr("dragged") + u(2) + sv(9) +
                             u(0) + bstr("")),
              0);
    EXPECT_EQ(drain().results, "\x0A\x00"_b + sv(9) + dstr("main.cb") + "\x00\x00\x00"_b);
    EXPECT_EQ(gets("cb", "dragcontent"), "dragged");
    // The event before the next DO empties the transient fields.
    c_combobox.m.event(s, cb, EV_MODE_DO);
    EXPECT_EQ(gets("cb", "dragcontent"), "");
    EXPECT_EQ(geti("cb", "dropcx"), -1);
}

TEST_F(Lines, ComboBoxCopyLeavesTheDragContentBehind)
{
    ASSERT_EQ(sets("cb", "list", "a\nb"), 0);
    ASSERT_EQ(sets("cb", "content", "a"), 0);
    ASSERT_EQ(seti("cb", "editable", 0), 0);
    ASSERT_EQ(seti("cb", "tcrule", 3), 0);
    settle();
    ASSERT_EQ(changed(cb, u(25) + bstr("drag") + u(28) + u(2)), 0);
    Req r;
    r.create(r.obj("cb2", r.obj("main")), "main.cb");
    ASSERT_EQ(status_of(call(r)), 0);
    EXPECT_EQ(gets("cb2", "list"), "a\nb\n");
    EXPECT_EQ(gets("cb2", "content"), "a");
    EXPECT_EQ(geti("cb2", "editable"), 0);
    EXPECT_EQ(geti("cb2", "tcrule"), 3);
    EXPECT_EQ(gets("cb2", "dragcontent"), "");
    EXPECT_EQ(geti("cb2", "dropcx"), -1);
    EXPECT_EQ(gets("cb", "dragcontent"), "drag");
    obj *copy = dlg_obj_child(main_->children, "cb2");
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->has(O_FOCUSABLE));
}

// ---------------------------------------------------------------- PopText

TEST_F(Lines, PopTextSetAndGetTable)
{
    struct step {
        const char *attr;
        bool text;
        std::string sv;
        int32_t iv;
        int32_t status;
        bool marks;
        const char *read;
        bool read_text;
        std::string want_text;
        int32_t want_int;
    };
    const step steps[] = {
        {"content", true, "one\ntwo\nthree\n", 0, 0, true, "vheight", false, "", 3},
        {"activeline", false, "", 7, 0, false, "activeline", false, "", 0},   // 3 lines: no line 7
        {"activeline", false, "", 2, 0, true, "activeitem", false, "", 2},
        {"activeline", false, "", 2, 0, false, "cy", false, "", 1},
        {"cy", false, "", 1, 0, false, "activeline", false, "", 2},            // cy 1 is line 2
        {"topitem", false, "", 0, 0, true, "activeline", false, "", 1},
        {"cy", false, "", INT32_MAX, 0, true, "activeline", false, "", 0},
        {"activeline", false, "", -1, 0, false, "activeline", false, "", 0},
        {"height", false, "", 1, 0, false, "height", false, "", 1},            // boxheight stays 0
        {"h", false, "", 1, 0, false, "boxheight", false, "", 0},
        {"h", false, "", INT32_MIN, 0, false, "boxheight", false, "", 0},
        {"height", false, "", 5, 0, true, "boxheight", false, "", 4},
        {"height", false, "", 32769, 11, false, "boxheight", false, "", 4},
        {"height", false, "", 32768, 0, true, "h", false, "", 32768},
        {"boxheight", false, "", -32768, 0, true, "height", false, "", 1},
        {"boxheight", false, "", -32769, 11, false, "boxheight", false, "", -32768},
        {"boxwidth", false, "", 32767, 0, true, "boxwidth", false, "", 32767},
        {"boxwidth", false, "", 32768, 11, false, "boxwidth", false, "", 32767},
        {"length", false, "", 1, 8, false, "length", false, "", 14},           // 11 bytes + 3 lines
        {"add", true, "four", 0, 0, true, "line[4]", true, "four", 0},
        {"add", true, "", 0, 0, false, "vheight", false, "", 4},
        {"line[2]", true, "TWO\nx", 0, 0, true, "text[2]", true, "TWO", 0},
        {"line", true, "none", 0, 0, false, "content", true, "one\nTWO\nthree\nfour\n", 0},  // no active line
        {"activeline", false, "", 4, 0, true, "line", true, "four", 0},
        {"text", true, "FOUR", 0, 0, true, "line[0]", true, "FOUR", 0},
        {"ins", true, "new", 0, 0, true, "line[4]", true, "new", 0},           // before the active line
        {"ins", true, "", 0, 0, false, "vheight", false, "", 5},
        {"delln", false, "", 1, 0, true, "content", true, "one\nTWO\nthree\nFOUR\n", 0},
        {"delln", false, "", 0, 0, false, "vheight", false, "", 4},
        {"clear", false, "", 0, 0, true, "activeline", false, "", 0},
        {"clear", false, "", 0, 0, false, "length", false, "", 0},
        {"content", true, "", 0, 0, false, "content", true, "", 0},            // both empty: nothing
        {"delln", false, "", 1, 0, false, "vheight", false, "", 0},
    };
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "StrictMode" : "default");
        const std::string name = strict ? "strict" : "pt";
        if (strict) {
            s->dlg->flags |= DLG_F_STRICT;
            ASSERT_EQ(create(name, "PopText"), 0);
        }
        obj *o = dlg_obj_child(main_->children, name);
        ASSERT_NE(o, nullptr);
        for (const step &st : steps) {
            o->flags = static_cast<uint16_t>(o->flags & ~O_CHANGED);
            int32_t rc = st.text ? sets(name, st.attr, st.sv) : seti(name, st.attr, st.iv);
            EXPECT_EQ(rc, st.status) << st.attr << " " << st.iv;
            EXPECT_EQ(o->has(O_CHANGED), st.marks) << st.attr << " " << st.iv;
            if (!st.read)
                continue;
            if (st.read_text)
                EXPECT_EQ(gets(name, st.read), st.want_text) << st.attr;
            else
                EXPECT_EQ(geti(name, st.read), st.want_int) << st.attr << " " << st.iv;
        }
    }
}

TEST_F(Lines, PopTextDeleteAndIndexesNeverWrap)
{
    ASSERT_EQ(sets("pt", "content", "a\nb\nc\nd\ne"), 0);
    // delln with no active line changes nothing.
    pt->flags = static_cast<uint16_t>(pt->flags & ~O_CHANGED);
    EXPECT_EQ(seti("pt", "delln", 2), 0);
    EXPECT_EQ(geti("pt", "vheight"), 5);
    EXPECT_FALSE(pt->has(O_CHANGED));
    // From a late active line the count is cut to the lines there are.
    ASSERT_EQ(seti("pt", "activeline", 4), 0);
    EXPECT_EQ(seti("pt", "delln", INT32_MAX), 0);
    EXPECT_EQ(gets("pt", "content"), "a\nb\nc\n");
    // The active line went with them: none, never a line past the list.
    EXPECT_EQ(geti("pt", "activeline"), 0);
    ASSERT_EQ(seti("pt", "activeline", 2), 0);
    EXPECT_EQ(seti("pt", "delln", 1), 0);
    EXPECT_EQ(geti("pt", "activeline"), 2);  // still a line: kept
    EXPECT_EQ(gets("pt", "content"), "a\nc\n");
    ASSERT_EQ(sets("pt", "content", "a\nb\nc"), 0);
    EXPECT_EQ(seti("pt", "delln", INT32_MIN), 0);
    EXPECT_EQ(geti("pt", "vheight"), 3);
    // Indexes: not a number 8, out of range 11, never a negative line.
    struct tc {
        const char *attr;
        bool set;
        int32_t status;
    };
    const tc cases[] = {
        {"line[4294967295]", false, 11}, {"line[4]", false, 11},      {"line[x]", false, 8},
        {"line[x]", true, 8},            {"line[4294967296]", true, 8}, {"rowdata[4294967295]", true, 11},
        {"rowdata[4294967295]", false, 11}, {"rowdata[4]", true, 11},   {"rowdata[-1]", true, 8},
        {"rowdata[2147483649]", false, 11}, {"rowdata[y]", false, 8},   {"text[2147483648]", false, 11},
    };
    for (const tc &k : cases) {
        int32_t rc = k.set ? sets("pt", k.attr, "v") : get_status("pt", k.attr);
        EXPECT_EQ(rc, k.status) << k.attr << (k.set ? " SET" : " GET");
    }
    EXPECT_EQ(gets("pt", "content"), "a\nb\nc\n");
    // Without an active line, rowdata without an index is out of range and
    // line without one reads empty.
    EXPECT_EQ(sets("pt", "rowdata", "r"), 11);
    EXPECT_EQ(gets("pt", "line"), "");
    // A line past the end is added.
    EXPECT_EQ(sets("pt", "line[4294967295]", "z"), 0);
    EXPECT_EQ(gets("pt", "content"), "a\nb\nc\nz\n");
    // ins from no active line goes to the front.
    ASSERT_EQ(seti("pt", "activeline", 0), 0);
    ASSERT_EQ(sets("pt", "ins", "front"), 0);
    EXPECT_EQ(gets("pt", "line[1]"), "front");
}

TEST_F(Lines, PopTextRowData)
{
    ASSERT_EQ(sets("pt", "content", "a\nb\nc"), 0);
    pt->flags = static_cast<uint16_t>(pt->flags & ~O_CHANGED);
    EXPECT_EQ(seti("pt", "rowdata[1]", 42), 0);
    EXPECT_EQ(sets("pt", "rowdata[3]", "bytes"), 0);
    EXPECT_FALSE(pt->has(O_CHANGED)) << "row data is not drawn";
    EXPECT_EQ(geti("pt", "rowdata[1]"), 42);
    EXPECT_EQ(gets("pt", "rowdata[3]"), "bytes");
    EXPECT_EQ(gets("pt", "rowdata[2]"), "");
    // Without an index: the active line's.
    ASSERT_EQ(seti("pt", "activeline", 2), 0);
    EXPECT_EQ(seti("pt", "rowdata", -5), 0);
    EXPECT_EQ(geti("pt", "rowdata[2]"), -5);
    EXPECT_EQ(geti("pt", "rowdata"), -5);
    // Inserted before the active line (2): rows move with their lines.
    ASSERT_EQ(sets("pt", "ins", "n"), 0);
    EXPECT_EQ(geti("pt", "rowdata[1]"), 42);
    EXPECT_EQ(gets("pt", "rowdata[2]"), "");
    EXPECT_EQ(geti("pt", "rowdata[3]"), -5);
    EXPECT_EQ(gets("pt", "rowdata[4]"), "bytes");
    // delln from the active line (2) deletes n and the row moves up.
    ASSERT_EQ(seti("pt", "delln", 1), 0);
    EXPECT_EQ(geti("pt", "rowdata[2]"), -5);
    // An empty string makes it none; content drops all row data.
    EXPECT_EQ(sets("pt", "rowdata[3]", ""), 0);
    EXPECT_EQ(gets("pt", "rowdata[3]"), "");
    ASSERT_EQ(sets("pt", "content", "p\nq"), 0);
    EXPECT_EQ(gets("pt", "rowdata[1]"), "");
}

TEST_F(Lines, PopTextWidthCountsCharactersOrBytes)
{
    struct tc {
        std::string content;
        int32_t vwidth, vheight, length;
    };
    const tc cases[] = {
        {"ab\r\ncdef\r\n", 4, 2, 8},
        {"abc\n", 3, 1, 4},
        {"\n", 0, 1, 1},
        {"", 0, 0, 0},
        {"\xC3\xA4\xC3\xB6\n" "abc", 3, 2, 9},          // two 2-byte characters, and 3
        {"\xC3(\nab", 2, 2, 6},                          // not valid: its bytes
        {"a\xF0\x9F\x98\x80" "b", 4, 1, 7},              // a 4-byte character counts two
        {"\xF0\x9F\x98\n", 3, 1, 4},                     // truncated: its bytes
        {"\xE0\x80\x80z\nq", 4, 2, 7},                   // overlong: its bytes
    };
    for (const tc &k : cases) {
        ASSERT_EQ(sets("pt", "clear", ""), 0);
        ASSERT_EQ(sets("pt", "content", k.content), 0);
        EXPECT_EQ(geti("pt", "vwidth"), k.vwidth) << k.content;
        EXPECT_EQ(geti("pt", "vheight"), k.vheight) << k.content;
        EXPECT_EQ(geti("pt", "length"), k.length) << k.content;
    }
}

TEST_F(Lines, PopTextDrawsAndTheBrowsersActiveLine)
{
    ASSERT_EQ(sets("pt", "content", "x\ny\nz"), 0);
    ASSERT_EQ(seti("pt", "activeline", 2), 0);
    ASSERT_EQ(seti("pt", "boxwidth", -4), 0);
    ASSERT_EQ(seti("pt", "height", 3), 0);
    ASSERT_EQ(seti("pt", "yauto", -1), 0);  // the common height is 0: left as it is
    std::string m = draw_main();
    EXPECT_EQ(first_body(m, pt),
              "{4 " + css(pt) + " 60:3,'x','y','z' 71:2 95:0,2 5:,0,0 6:3 7:1,0,0,-1,0,0 9:1}");
    EXPECT_NE(m.find(u(4) + bstr(css(pt)) + u(60) + u(3) + bstr("x") + bstr("y") + bstr("z") + u(71) + u(2) + u(95) +
                     u(0) + u(2) + u(5)),
              std::string::npos);

    // The browser's line, clamped to the lines there are; no change bit.
    struct tc {
        uint32_t line;
        int32_t active;
    };
    const tc cases[] = {{3, 3}, {0, 0}, {1, 1}, {4, 0}, {7, 0}, {0x7FFFFFFFu, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
    for (const tc &k : cases) {
        ASSERT_EQ(changed(pt, u(6) + u(k.line)), 0) << k.line;
        EXPECT_EQ(geti("pt", "activeline"), k.active) << k.line;
        EXPECT_EQ(geti("pt", "cy"), k.active - 1) << k.line;
    }
    EXPECT_TRUE(changed(draw_main(), BC_POP).empty());
    // Update draws: the active line, the lines, the box.
    ASSERT_EQ(seti("pt", "activeline", 1), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_POP), (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(pt) + " 71:1"}));
    ASSERT_EQ(sets("pt", "clear", ""), 0);
    ASSERT_EQ(seti("pt", "boxheight", 6), 0);
    m = draw_main();
    EXPECT_EQ(changed(m, BC_POP),
              (std::vector<std::string>{"8 " + std::to_string(main_->id) + " " + css(pt) + " 60:0 71:0 95:0,6"}));
}

// ---------------------------------------------------------------- HtmlView

TEST_F(Lines, HtmlViewAttributes)
{
    EXPECT_EQ(gets("hv", "mimetype"), "text/html");
    hv->flags = static_cast<uint16_t>(hv->flags & ~O_CHANGED);
    EXPECT_EQ(sets("hv", "mimetype", "text/plain"), 0);
    EXPECT_EQ(gets("hv", "mimetype"), "text/plain");
    EXPECT_FALSE(hv->has(O_CHANGED));
    EXPECT_EQ(sets("hv", "mimetype", "text/xml"), 11);
    EXPECT_EQ(gets("hv", "mimetype"), "text/plain");
    EXPECT_EQ(sets("hv", "mimetype", "text/html"), 0);
    EXPECT_EQ(gets("hv", "mimetype"), "text/html");

    // url and content exclude each other; add appends bytes as they are.
    EXPECT_EQ(sets("hv", "content", "<b>a</b>"), 0);
    EXPECT_EQ(sets("hv", "add", "\nmore"), 0);
    EXPECT_EQ(gets("hv", "content"), "<b>a</b>\nmore");
    settle();
    ASSERT_EQ(changed(hv, u(3) + bstr("#frag")), 0);
    EXPECT_EQ(gets("hv", "lastlinkfragment"), "#frag");
    EXPECT_EQ(sets("hv", "url", "javascript:alert(1)"), 0);  // stored as set
    EXPECT_EQ(gets("hv", "url"), "javascript:alert(1)");
    EXPECT_EQ(gets("hv", "content"), "");
    EXPECT_EQ(gets("hv", "lastlinkfragment"), "");
    EXPECT_EQ(sets("hv", "add", "x"), 0);
    EXPECT_EQ(gets("hv", "url"), "");
    EXPECT_EQ(gets("hv", "content"), "x");
    hv->flags = static_cast<uint16_t>(hv->flags & ~O_CHANGED);
    EXPECT_EQ(seti("hv", "clear", 0), 0);
    EXPECT_TRUE(hv->has(O_CHANGED));
    hv->flags = static_cast<uint16_t>(hv->flags & ~O_CHANGED);
    EXPECT_EQ(seti("hv", "clear", 0), 0);
    EXPECT_FALSE(hv->has(O_CHANGED)) << "nothing to drop";
    // Drag values and rules.
    EXPECT_EQ(seti("hv", "drag", 3), 11);
    EXPECT_EQ(seti("hv", "drag", -1), 11);
    EXPECT_EQ(seti("hv", "dragactions", 0), 11);
    EXPECT_EQ(geti("hv", "dragactions"), 1);
    EXPECT_EQ(seti("hv", "dragactions", 5), 0);
    EXPECT_EQ(geti("hv", "dragactions"), 5);
    EXPECT_EQ(geti("hv", "dropcx"), -1);
    EXPECT_EQ(geti("hv", "dropcy"), -1);
    EXPECT_EQ(sets("hv", "dropelement", "x"), 8);
    EXPECT_EQ(get_status("hv", "nosuch"), 8);
}

TEST_F(Lines, HtmlViewDraws)
{
    ASSERT_EQ(sets("hv", "content", "<p>hi</p>"), 0);
    ASSERT_EQ(seti("hv", "drag", 1), 0);
    ASSERT_EQ(seti("hv", "globaldroprule", -1), 0);
    std::string m = draw_main();
    EXPECT_EQ(first_body(m, hv), "{5 " + css(hv) + " 60:0,'<p>hi</p>' 27:5 29:-1 5:,0,0 6:3 7:1,0,0,1,0,0 9:1 12:0}");
    EXPECT_NE(m.find(u(5) + bstr(css(hv)) + u(60) + u(0) + bstr("<p>hi</p>") + u(27) + u(5) + u(29) + sv(-1)),
              std::string::npos);
    // The mime type alone sends nothing; it goes with the next content.
    ASSERT_EQ(sets("hv", "mimetype", "text/plain"), 0);
    EXPECT_TRUE(changed(draw_main(), BC_HTML).empty());
    ASSERT_EQ(sets("hv", "content", "plain"), 0);
    const std::string head = "8 " + std::to_string(main_->id) + " " + css(hv);
    EXPECT_EQ(changed(draw_main(), BC_HTML), (std::vector<std::string>{head + " 60:1,'plain'"}));
    ASSERT_EQ(sets("hv", "url", "https://example.org/"), 0);
    ASSERT_EQ(seti("hv", "drag", 0), 0);
    ASSERT_EQ(seti("hv", "droprule", 8), 0);
    EXPECT_EQ(changed(draw_main(), BC_HTML), (std::vector<std::string>{head + " 22:'https://example.org/' 27:0 28:8"}));
}

TEST_F(Lines, HtmlViewDropPosition)
{
    struct tc {
        std::string content;
        uint32_t offset;
        int32_t cx, cy;
    };
    const tc cases[] = {
        {"ab\ncd", 4, 1, 1},
        {"ab\ncd", 3, 0, 1},
        {"ab\ncd", 9, 2, 1},
        {"ab\ncd", 2, 2, 0},
        {"ab\ncd", 0, 0, 0},
        {"ab\ncd", 0x7FFFFFFFu, 2, 1},
        {"ab\ncd", 0x80000000u, -1, -1},
        {"ab\ncd", 0xFFFFFFFFu, -1, -1},
        {"", 5, 0, 0},
        {"ab\n", 7, 0, 1},                // past the end of a content ending in a line feed
        {"\xC3(\nab", 4, -1, -1},         // a line without a character count
        {"\xF0\x9F\x98\x80x\ny", 3, 3, 0},  // the emoji counts two
    };
    for (const tc &k : cases) {
        ASSERT_EQ(sets("hv", "content", k.content), 0);
        ASSERT_EQ(changed(hv, u(28) + u(k.offset)), 0);
        EXPECT_EQ(geti("hv", "dropcx"), k.cx) << k.content << " @" << k.offset;
        EXPECT_EQ(geti("hv", "dropcy"), k.cy) << k.content << " @" << k.offset;
    }
    // The position is taken after the last item, with the other fields.
    ASSERT_EQ(sets("hv", "content", "ab\ncd"), 0);
    ASSERT_EQ(changed(hv, u(28) + u(4) + u(25) + bstr("one") + u(31) + bstr("el") + u(25) + bstr("two") +
                                     u(31) + bstr("")),
              0);
    EXPECT_EQ(gets("hv", "dragcontent"), "two");
    EXPECT_EQ(gets("hv", "dropelement"), "el");
    EXPECT_EQ(geti("hv", "dropcx"), 1);
    c_htmlview.m.event(s, hv, EV_MODE_DO);
    EXPECT_EQ(gets("hv", "dragcontent"), "");
    EXPECT_EQ(gets("hv", "dropelement"), "");
    EXPECT_EQ(geti("hv", "dropcx"), -1);
    EXPECT_EQ(geti("hv", "dropcy"), -1);
    // Other draw modes leave them.
    ASSERT_EQ(changed(hv, u(25) + bstr("kept")), 0);
    c_htmlview.m.event(s, hv, EV_MODE_FULL);
    EXPECT_EQ(gets("hv", "dragcontent"), "kept");
    // A copy takes neither the transient fields nor the link fragment.
    ASSERT_EQ(changed(hv, u(3) + bstr("#f")), 0);
    Req r;
    r.create(r.obj("hv2", r.obj("main")), "main.hv");
    ASSERT_EQ(status_of(call(r)), 0);
    EXPECT_EQ(gets("hv2", "content"), "ab\ncd");
    EXPECT_EQ(gets("hv2", "dragcontent"), "");
    EXPECT_EQ(gets("hv2", "lastlinkfragment"), "");
    EXPECT_EQ(geti("hv2", "dropcx"), -1);
}

// ---------------------------------------------------------------- a DO answer for all three

TEST_F(Lines, DoAnswerThenTheNextDoEmptiesTheDragAndDropFields)
{
    ASSERT_EQ(sets("pt", "content", "a\nb\nc"), 0);
    ASSERT_EQ(seti("pt", "rule", 3), 0);
    ASSERT_EQ(sets("hv", "content", "ab\ncd"), 0);
    settle();
    Req d;
    d.do_(d.obj("main"));
    send_pending(d);
    ASSERT_EQ(command(4, u(s->dlg->pending.seq) + bstr(css(pt)) + bstr("") +            //
                             bstr(css(pt)) + u(6) + u(2) + u(0) +                          //
                             bstr(css(hv)) + u(25) + bstr("d") + u(28) + u(4) + u(31) + bstr("el") + u(0) +
                             bstr(css(cb)) + u(25) + bstr("c") + u(28) + u(3) + u(0) + bstr("")),
              0);
    // PopText and HtmlView have no DO result of their own: the common one.
    EXPECT_EQ(drain().results, "\x0A\x00"_b + sv(3) + dstr("main.pt") + "\x00\x00\x00"_b);
    EXPECT_EQ(geti("pt", "activeline"), 2);
    EXPECT_EQ(gets("hv", "dragcontent"), "d");
    EXPECT_EQ(gets("hv", "dropelement"), "el");
    EXPECT_EQ(geti("hv", "dropcx"), 1);
    EXPECT_EQ(geti("hv", "dropcy"), 1);
    EXPECT_EQ(gets("cb", "dragcontent"), "c");
    EXPECT_EQ(geti("cb", "dropcx"), 3);

    // The next DO: the draw gives every object the event before it is
    // drawn, which empties the fields of the last drag and drop.
    send_pending(d);
    auto slot = [&](const cls &k, obj *o, uint32_t id) {
        rq r;
        EXPECT_EQ(k.m.get(s, o, &r, id), 0);
        return r.v.type == T_INT ? std::to_string(r.v.v.i) : "'" + std::string(r.v.v.s.p, r.v.v.s.l) + "'";
    };
    EXPECT_EQ(slot(c_htmlview, hv, 14), "''");   // dragcontent
    EXPECT_EQ(slot(c_htmlview, hv, 15), "-1");   // dropcx
    EXPECT_EQ(slot(c_htmlview, hv, 16), "-1");   // dropcy
    EXPECT_EQ(slot(c_htmlview, hv, 17), "''");   // dropelement
    EXPECT_EQ(slot(c_combobox, cb, 24), "''");   // dragcontent
    EXPECT_EQ(slot(c_combobox, cb, 25), "-1");   // dropcx
    EXPECT_EQ(slot(c_poptext, pt, 10), "2");     // the active line stays
}

// ---------------------------------------------------------------- hostile answers

TEST_F(Lines, MalformedAnswersFailTheMessage)
{
    settle();
    LogCapture log("D0");
    struct tc {
        obj *Lines::*o;
        std::string items;
        const char *line;
    };
    const tc cases[] = {
        {&Lines::cb, u(99), "D0: [7] DLG DO response failed: 'main.cb' unexpected value type 99"},
        {&Lines::cb, u(6) + u(1), "D0: [7] DLG DO response failed: 'main.cb' unexpected value type 6"},
        {&Lines::cb, u(3), nullptr},                                  // truncated text
        {&Lines::cb, u(3) + u(10) + "ab", nullptr},                   // text longer than the message
        {&Lines::cb, u(28) + "\xFF\xFF\xFF\xFF\xFF\x01"_b, nullptr},  // varint beyond 32 bits
        {&Lines::cb, u(25) + "\xFF\xFF\xFF\xFF\x0F"_b, nullptr},
        {&Lines::pt, u(3) + bstr("x"), "D0: [7] DLG DO response failed: 'main.pt' unexpected value type 3"},
        {&Lines::pt, u(6), nullptr},
        {&Lines::pt, u(2), nullptr},                                  // one-time rule without its value
        {&Lines::hv, u(6) + u(1), "D0: [7] DLG DO response failed: 'main.hv' unexpected value type 6"},
        {&Lines::hv, u(31) + u(5) + "abc", nullptr},
        {&Lines::hv, u(28), nullptr},
    };
    for (const tc &k : cases) {
        obj *o = this->*(k.o);
        std::string m = u(main_->id) + bstr("") + u(1) + bstr(css(o)) + k.items;
        EXPECT_NE(command(7, m), 0) << o->name;
        if (k.line) {
            EXPECT_TRUE(log.has(k.line)) << log.text();
        }
    }
    // The session goes on: the objects answer as before.
    EXPECT_EQ(gets("cb", "content"), "");
    EXPECT_EQ(geti("pt", "activeline"), 0);
    EXPECT_EQ(gets("hv", "dragcontent"), "");
}

}  // namespace
