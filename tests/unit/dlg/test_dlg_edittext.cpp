// The EditText class in a DLG v2 session: the attribute table with
// StrictMode, the line editing SETs (add, ins, delln, line, content, clear)
// with the cursor, the character and line counts (UTF-16 units, CR LF,
// invalid UTF-8), golden bytes of the first and update draws (item 56
// forcing the rest of the draw, fit to the box), the response items of a
// real browser answer (text, caret and drop offsets, drag content), the
// reset before a DO, copies, hostile indexes, counts and browser items, and
// a log at the highest debug level that never shows the content.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlg_controls_fixture.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_session.h"

using namespace dlgtest;

namespace {

// Builds the string from both pointer and length, so embedded zero bytes are kept:
// "\x0C\x00\x0C\x00"_b holds four bytes, where the plain const char* constructor would stop at the
// first zero.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// SetUp maps CLS_EDITTEXT to this number, so first-draw records carry it after the record type,
// and et_hooks uses it to route item decoding.
constexpr uint32_t ET_CLS = 3;  // the browser's number for EditText here
const std::string EMOJI = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

// ---------------------------------------------------------------- the EditText items as the browser reads them

bool et_own(uint32_t code) { return code == 27 || code == 28 || code == 29 || (code >= 56 && code <= 64); }

// One EditText item, its values joined by ',' (texts quoted).
bool et_item(br::reader &r, uint32_t code, std::pair<uint32_t, std::string> *out)
{
    // The pair holds the item code and the text form of its values; the code is stored before any
    // read, and the text grows one value at a time.
    out->first = code;
    std::string &t = out->second;
    // Joins values with ',' and puts no comma before the first one, so fit 3 with width 80 and
    // height 20 becomes "3,80,20".
    auto add = [&t](const std::string &x) { t += (t.empty() ? "" : ",") + x; };
    // Reads one unsigned value and appends its decimal form. It hands the raw value back only when
    // asked, so a case can branch on it. On a reader failure it returns false and appends nothing.
    auto un = [&](uint32_t *v = nullptr) {
        uint32_t x;
        if (!r.u(&x))
            return false;
        if (v)
            *v = x;
        add(std::to_string(x));
        return true;
    };
    // Items 28 and 29 are signed (droprule -2 shows as 28:-2), item 60 is a quoted text, and items
    // 62 and 63 have a variable number of values chosen by their first value. Every other owned
    // code is one unsigned value.
    switch (code) {
    case 28:
    case 29: {
        int32_t v;
        if (!r.sgn(&v))
            return false;
        add(std::to_string(v));
        return true;
    }
    case 60: {
        std::string v;
        if (!r.str(&v))
            return false;
        // The quotes make an empty text visible in a record as 60:''.
        add("'" + v + "'");
        return true;
    }
    case 62: {
        uint32_t fit;
        if (!un(&fit))
            return false;
        // Bit 1 of the first value brings one more value and bit 2 another. So fit 3 reads
        // "3,80,20", fit 2 reads "2,20" and fit 0 reads just "0".
        return (!(fit & 1) || un()) && (!(fit & 2) || un());
    }
    case 63: {
        uint32_t rule;
        if (!un(&rule))
            return false;
        // A rule of 0 stands alone ("63:0"); any other rule is followed by exactly two values
        // ("63:5,500,1").
        return rule == 0 || (un() && un());
    }
    default: return un();
    }
}

// Starts from the dialog's reader hooks and replaces only the item decoder. EditText-owned codes
// on class ET_CLS, or on class 0, go to et_item. Everything else, including the common items 5, 6,
// 7, 9 and 17, falls through to the dialog decoder.
br::hooks et_hooks()
{
    br::hooks h = br::dialog_hooks();
    // The previous decoder is captured by value, so the new lambda calls the dialog's decoder
    // rather than itself.
    auto base = h.item;
    h.item = [base](br::reader &r, uint32_t cls, uint32_t code, std::pair<uint32_t, std::string> *out) {
        if ((cls == ET_CLS || cls == 0) && et_own(code))
            return et_item(r, code, out);
        return base(r, cls, code, out);
    };
    return h;
}

// A session holding a Dialog "main" with one EditText "ed". The helpers reorder arguments to
// attribute-first and default the object to ed. The reader is set in the constructor, before
// SetUp, so every draw is decoded with the EditText items.
class EditText : public ControlsSession {
  protected:
    // Non-owning pointer to the field under test, looked up among main's children once the creates
    // succeed.
    obj *ed = nullptr;

    EditText()
    {
        // The Dialog's header and application state are not what is tested.
        dialog_ops = false;
        scope = "main.";
        reader = et_hooks();
    }

    void SetUp() override
    {
        ControlsSession::SetUp();
        // The Dialog class is installed so that "Dialog" can be created, while the EditText class
        // must already be registered. Mapping it to ET_CLS makes draws emit the number the golden
        // bodies expect.
        s->dlg->classes[CLS_DIALOG] = &c_dialog;
        ASSERT_EQ(s->dlg->classes[CLS_EDITTEXT], &c_edittext);
        s->dlg->class_map[CLS_EDITTEXT] = ET_CLS;
        Req r;
        uint32_t m = r.obj("main");
        r.create(m, "Dialog").create(r.obj("ed", m), "EditText");
        // One call creates both objects. Its results must match the expected bytes before the
        // objects are looked up, otherwise ed would stay null.
        ASSERT_EQ(call(r).results, "\x0C\x00\x0C\x00"_b);
        main_ = top("main");
        ed = dlg_obj_child(main_->children, "ed");
        ASSERT_NE(ed, nullptr);
        // Shown, as the Dialog's own operations would do before its draw.
        main_->flags |= O_VISIBLE;
    }

    // The application's calls name the attribute first; the object is ed
    // unless named.
    int32_t seti(const std::string &a, int32_t v, const std::string &o = "ed")
    {
        // ControlsSession takes the object first and the attribute second; these wrappers swap the
        // order.
        return ControlsSession::seti(o, a, v);
    }
    int32_t sets(const std::string &a, const std::string &v, const std::string &o = "ed")
    {
        return ControlsSession::sets(o, a, v);
    }
    got get(const std::string &a, const std::string &o = "ed") { return ControlsSession::get(o, a); }
    int32_t geti(const std::string &a, const std::string &o = "ed") { return ControlsSession::geti(o, a); }
    std::string gets(const std::string &a, const std::string &o = "ed") { return ControlsSession::gets(o, a); }
    // Toggles DLG_F_STRICT on the session's dialog. The clearing branch casts back to uint16_t
    // because ~ promotes the flag to int.
    void strict(bool on)
    {
        if (on)
            s->dlg->flags |= DLG_F_STRICT;
        else
            s->dlg->flags = static_cast<uint16_t>(s->dlg->flags & ~DLG_F_STRICT);
    }

    // A CHANGED update from the browser with items for ed: the command's
    // result (0, or -1 when the message failed).
    int changed(const std::string &items) { return ControlsSession::changed(ed, items); }
    // A DO answer with event object e1 carrying items.
    static std::string do_answer(uint32_t seq, const std::string &e1, const std::string &items)
    {
        // Passes an empty third argument and a single event-object entry carrying the given items.
        return ControlsSession::do_answer(seq, e1, "", {{e1, items}});
    }
    // The default common items of a new EditText (first draw).
    static std::string common_first(int32_t width = 0, int32_t height = 0)
    {
        // The width and height land in the third and sixth values of item 7. width 100 gives
        // "7:1,0,100,1,0,0", and the later fit test reads "7:1,0,90,1,0,20".
        return u(5) + bstr("") + u(0) + u(0) + u(6) + u(3) + u(7) + sv(1) + sv(0) + sv(width) + sv(1) + sv(0) +
               sv(height) + u(9) + u(1);
    }
};

// ---------------------------------------------------------------- attributes

TEST_F(EditText, NewFieldDefaults)
{
    // A fresh field reads -1 for both drop offsets and empty drag content, the same values a new
    // DO restores.
    EXPECT_EQ(geti("multiline"), 0);
    EXPECT_EQ(geti("editable"), 1);
    EXPECT_EQ(gets("wrapmode"), "word");
    EXPECT_EQ(gets("linewrap"), "none");
    EXPECT_EQ(gets("align"), "left");
    EXPECT_EQ(geti("dragactions"), 1);
    EXPECT_EQ(geti("dropcx"), -1);
    EXPECT_EQ(geti("dropcy"), -1);
    EXPECT_EQ(gets("dragcontent"), "");
    EXPECT_EQ(geti("hsb"), 1);
    EXPECT_EQ(geti("vsb"), 1);
    EXPECT_EQ(gets("title"), "");
    EXPECT_EQ(geti("vheight"), 0);
    EXPECT_EQ(geti("length"), 0);
    // The class: focus and tab-on-enter.
    EXPECT_TRUE(ed->has(O_FOCUSABLE));
    // These class flags are checked before any SET; AttributeTable later shows that editable 0
    // removes O_FOCUSABLE.
    EXPECT_TRUE(ed->has(O_TAB_ON_ENTER));
}

// Rows run in order on one field, and each row reads back what earlier rows left. The lowercase
// "center" row marks nothing because the row before already set center, and "autotab 8" reads 7
// from its predecessor. Status 8 comes from read-only attributes and malformed names; 11 comes
// from a refused value or value type.
TEST_F(EditText, AttributeTable)
{
    // Setting "abc" first lets the later "content abc" row show that identical text marks nothing.
    ASSERT_EQ(sets("content", "abc"), 0);
    // Each row holds: the attribute; whether a text or an integer is set; the values; strict mode;
    // the expected status; what to read back; the expected text or integer; and whether O_CHANGED
    // must be set.
    struct row {
        const char *attr;
        bool text;
        std::string sv;
        int32_t iv;
        bool strict;
        int32_t status;
        const char *read;  // read back (null: nothing)
        std::string want_text;
        int32_t want_int;
        bool marked;
    };
    // Rows worth tracing: ispassword 5 reads 1; multiline 9 after 1 marks nothing; hsb 0 and title
    // "T" return 0 yet keep their old values unmarked. cx -1 reads 0 when lax but fails with 11
    // under strict mode, keeping 2. An integer clear on empty content marks nothing.
    const row rows[] = {
        {"align", true, "CENTER", 0, false, 0, "align", "center", 0, true},
        {"align", true, "center", 0, false, 0, "align", "center", 0, false},  // unchanged
        {"align", true, "middle", 0, false, 11, "align", "center", 0, false},
        {"autotab", false, "", 7, false, 0, "autotab", "", 7, true},
        {"autotab", false, "", 8, false, 11, "autotab", "", 7, false},
        {"autotab", false, "", -1, false, 11, "autotab", "", 7, false},
        {"fitfont", false, "", 3, false, 0, "fitfont", "", 3, true},
        {"fitfont", false, "", 4, false, 11, "fitfont", "", 3, false},
        {"linewrap", true, "hard", 0, false, 0, "linewrap", "hard", 0, true},
        {"linewrap", true, "wide", 0, false, 11, "linewrap", "hard", 0, false},
        {"wrapmode", true, "char", 0, false, 0, "wrapmode", "char", 0, true},
        {"wrapmode", true, "byte", 0, false, 11, "wrapmode", "char", 0, false},
        {"wrapmode", true, "word", 0, false, 0, "wrapmode", "word", 0, true},
        {"drag", false, "", 2, false, 0, "drag", "", 2, true},
        {"drag", false, "", 3, false, 11, "drag", "", 2, false},
        {"dragactions", false, "", 7, false, 0, "dragactions", "", 7, true},
        {"dragactions", false, "", 0, false, 11, "dragactions", "", 7, false},
        {"dragactions", false, "", 8, false, 11, "dragactions", "", 7, false},
        {"ispassword", false, "", 5, false, 0, "ispassword", "", 1, true},
        {"multiline", false, "", 1, false, 0, "multiline", "", 1, true},
        {"multiline", false, "", 9, false, 0, "multiline", "", 1, false},
        {"maxchars", false, "", -4, false, 0, "maxchars", "", -4, true},
        {"maxlines", false, "", 12, false, 0, "maxlines", "", 12, true},
        {"tcrule", false, "", 5, false, 0, "tcrule", "", 5, true},
        {"tcdelay", false, "", 0, false, 0, "tcdelay", "", 0, false},
        {"tcminchars", false, "", 2, false, 0, "tcminchars", "", 2, true},
        {"droprule", false, "", -9, false, 0, "droprule", "", -9, true},
        {"globaldroprule", false, "", 6, false, 0, "globaldroprule", "", 6, true},
        {"hsb", false, "", 0, false, 0, "hsb", "", 1, false},
        {"title", true, "T", 0, false, 0, "title", "", 0, false},
        // Content: the same text marks nothing; clear resets the cursor.
        {"content", true, "abc", 0, false, 0, "content", "abc", 0, false},
        {"content", true, "a\r\nb", 0, false, 0, "content", "a\nb", 0, true},
        // The cursor: no change bit; a negative value is 0, or 11 strictly.
        {"cy", false, "", 1, false, 0, "cy", "", 1, false},
        {"cx", false, "", -1, false, 0, "cx", "", 0, false},
        {"cx", false, "", 2, true, 0, "cx", "", 2, false},
        {"cx", false, "", -1, true, 11, "cx", "", 2, false},
        {"cy", false, "", -5, true, 11, "cy", "", 1, false},
        {"cy", false, "", -5, false, 0, "cy", "", 0, false},
        {"cx", false, "", 2147483647, false, 0, "cx", "", 2147483647, false},
        {"clear", true, "", 0, false, 0, "content", "", 0, true},
        {"clear", false, "", 1, false, 0, "cx", "", 0, false},  // nothing to clear
        {"editable", false, "", 0, false, 0, "editable", "", 0, true},
        // Read-only attributes and wrong value types.
        {"length", false, "", 3, false, 8, nullptr, "", 0, false},
        {"dragcontent", true, "x", 0, false, 8, nullptr, "", 0, false},
        {"content", false, "", 3, false, 11, nullptr, "", 0, false},
        {"align", false, "", 1, false, 11, nullptr, "", 0, false},
        {"delln", true, "1", 0, false, 11, nullptr, "", 0, false},
    };
    for (const row &r : rows) {
        // O_CHANGED is cleared before each row so the mark check sees only this row's SET; the
        // cast is needed because ~ promotes to int.
        ed->flags = static_cast<uint16_t>(ed->flags & ~O_CHANGED);
        // Strict mode wraps only the SET, so the read back is never strict.
        strict(r.strict);
        int32_t st = r.text ? sets(r.attr, r.sv) : seti(r.attr, r.iv);
        strict(false);
        std::string what = std::string(r.attr) + " " + (r.text ? r.sv : std::to_string(r.iv));
        EXPECT_EQ(st, r.status) << what;
        EXPECT_EQ(ed->has(O_CHANGED), r.marked) << what;
        if (!r.read)
            continue;
        const std::string read = r.read;
        // Only these attributes read as text; every other read-back attribute is compared as an
        // integer.
        const bool text_attr = read == "align" || read == "linewrap" || read == "wrapmode" || read == "content" ||
                               read == "title";
        if (text_attr)
            EXPECT_EQ(gets(r.read), r.want_text) << what;
        else
            EXPECT_EQ(geti(r.read), r.want_int) << what;
    }
    // Only an editable field takes the focus.
    EXPECT_FALSE(ed->has(O_FOCUSABLE));
    // Setting editable to 1 again restores O_FOCUSABLE, which the table's editable 0 row had
    // removed.
    EXPECT_EQ(seti("editable", 1), 0);
    EXPECT_TRUE(ed->has(O_FOCUSABLE));
    // length refused a SET with 8, yet it reads with status 0.
    EXPECT_EQ(get("length").status, 0);
    // dropcx refuses an application SET with 8, the same status as the read-only rows.
    EXPECT_EQ(sets("dropcx", "1"), 8);
}

// ---------------------------------------------------------------- editing

struct op {
    const char *attr;
    std::string text;  // a text value unless isint
    int32_t i = 0;
    bool isint = false;
};
op T(const char *a, std::string t) { return op{a, std::move(t), 0, false}; }
op I(const char *a, int32_t i) { return op{a, {}, i, true}; }

// Each row starts from a cleared field in the chosen mode with the cursor at 0,0. In "ins of
// lines", "ab\ncd" at cy 1, cx 1 gets "x\r\ny": CR LF becomes LF and the text goes after 'c',
// giving "ab\ncx\nyd", and the cursor ends after the inserted 'y', at 2,1. Columns count UTF-16
// units, so cx 2 is after the emoji, and an insert inside it lands after it, at 3.
TEST_F(EditText, EditingAndTheCursor)
{
    struct row {
        const char *what;
        bool multiline;
        std::vector<op> ops;
        std::string content;
        int32_t cy, cx;
    };
    const row rows[] = {
        {"multi add after a last line without LF", true, {T("content", "a"), T("add", "b")}, "a\nb\n", 0, 0},
        {"multi add of an empty value to nothing", true, {T("add", "")}, "\n", 0, 0},
        {"multi add of lines with CR LF", true, {T("add", "x\r\ny\r\n")}, "x\ny\n", 0, 0},
        {"single add keeps the first line", false, {T("content", "old"), T("add", "x\r\ny")}, "x", 0, 0},
        {"single content keeps the first line", false, {T("content", "a\nb")}, "a", 0, 0},
        {"multi content turns CR LF into LF", true, {T("content", "a\r\nb\rc")}, "a\nb\rc", 0, 0},
        {"content resets the cursor", true, {I("cy", 3), I("cx", 2), T("content", "z")}, "z", 0, 0},
        {"line 5 on two lines without final LF", true, {T("content", "a\nb"), T("line[5]", "X")}, "a\nb\nX\n", 0, 0},
        {"line 2 is the last line", true, {T("content", "a\nb"), T("line[2]", "Y\nZ")}, "a\nY\n", 0, 0},
        {"line 1 keeps the rest", true, {T("content", "a\nb"), I("cx", 4), T("line[1]", "Y")}, "Y\nb", 0, 0},
        {"line without index is line cy", true, {T("content", "a\nb\n"), I("cy", 1), T("line", "Y")}, "a\nY\n", 1, 0},
        {"line[0] is line cy", true, {T("content", "a\nb\n"), I("cy", 0), T("line[0]", "Y")}, "Y\nb\n", 0, 0},
        {"line past the end of a content with LF", true, {T("content", "a\n"), T("line[3]", "Z")}, "a\nZ\n", 0, 0},
        {"line on nothing", true, {T("line[1]", "Z")}, "Z\n", 0, 0},
        {"line on a single-line field", false, {T("content", "abc"), T("line[7]", "Q\nR")}, "Q", 0, 0},
        {"line at the largest index appends", true, {T("content", "a\n"), T("line[4294967295]", "Z")}, "a\nZ\n", 0, 0},
        {"delln removes from cy", true, {T("content", "a\nb\nc"), I("cy", 1), I("cx", 1), I("delln", 1)}, "a\nc", 1, 0},
        {"delln as far as lines exist", true, {T("content", "a\nb\nc"), I("cy", 1), I("delln", 5)}, "a\n", 1, 0},
        {"delln 0 does nothing", true, {T("content", "a\nb"), I("cx", 1), I("delln", 0)}, "a\nb", 0, 1},
        {"delln past the lines", true, {T("content", "a\nb"), I("cy", 2), I("cx", 1), I("delln", 1)}, "a\nb", 2, 0},
        {"delln at the largest cursor and count", true,
         {T("content", "a\nb"), I("cy", 2147483647), I("delln", 2147483647)}, "a\nb", 2147483647, 0},
        {"delln of a huge count from line 0", true, {T("content", "a\nb"), I("delln", 2147483647)}, "", 0, 0},
        {"single delln empties", false, {T("content", "abc"), I("delln", 1)}, "", 0, 0},
        {"ins in a line", true, {T("content", "ab\ncd"), I("cx", 1), T("ins", "x")}, "axb\ncd", 0, 2},
        {"ins of lines", true, {T("content", "ab\ncd"), I("cy", 1), I("cx", 1), T("ins", "x\r\ny")}, "ab\ncx\nyd", 2,
         1},
        {"ins at the end adds a LF", true, {T("content", "ab"), I("cx", 2), T("ins", "x")}, "abx\n", 1, 0},
        {"ins past the lines goes to the end", true,
         {T("content", "ab\ncd"), I("cy", 2147483647), I("cx", 2147483647), T("ins", "x")}, "ab\ncdx\n", 2, 0},
        {"ins past the end of a line", true, {T("content", "ab\ncd"), I("cx", 9), T("ins", "x")}, "abx\ncd", 0, 3},
        {"ins after an emoji", true, {T("content", EMOJI + "b"), I("cx", 2), T("ins", "x")}, EMOJI + "xb", 0, 3},
        {"ins in the middle of an emoji takes it whole", true, {T("content", EMOJI + "b"), I("cx", 1), T("ins", "x")},
         EMOJI + "xb", 0, 3},
        {"ins after invalid UTF-8 resets the cursor", true, {T("content", "\xff" "b"), I("cx", 1), T("ins", "x")},
         "\xff" "xb", 0, 0},
        {"ins of nothing", true, {T("content", "ab"), I("cx", 1), T("ins", "")}, "ab", 0, 1},
        {"single ins", false, {T("content", "ab"), I("cx", 1), T("ins", "xy\nz")}, "axyb", 0, 3},
        {"clear", true, {T("content", "a\nb"), I("cy", 1), I("cx", 1), I("clear", 0)}, "", 0, 0},
    };
    // clear empties the content first, and multiline is set before the steps, since a single-line
    // field keeps only the first line of content, add and line. The cursor is also zeroed
    // explicitly.
    for (const row &r : rows) {
        ASSERT_EQ(seti("clear", 0), 0);
        ASSERT_EQ(seti("multiline", r.multiline ? 1 : 0), 0);
        ASSERT_EQ(seti("cx", 0), 0);
        ASSERT_EQ(seti("cy", 0), 0);
        for (const op &o : r.ops)
            ASSERT_EQ(o.isint ? seti(o.attr, o.i) : sets(o.attr, o.text), 0) << r.what << ": " << o.attr;
        EXPECT_EQ(gets("content"), r.content) << r.what;
        EXPECT_EQ(geti("cy"), r.cy) << r.what;
        EXPECT_EQ(geti("cx"), r.cx) << r.what;
    }
}

// length counts UTF-16 units of the stored text, with CR LF stored as LF. vheight counts lines,
// and a final LF adds none. vwidth is the longest line. "x\n" plus two emoji and "\n" gives
// 1+1+4+1 = 7 units, 2 lines and width 4. A text that is not valid UTF-8 is counted in bytes.
TEST_F(EditText, CountsAndLines)
{
    struct row {
        std::string content;  // set on a multi-line field
        int32_t length, vheight, vwidth;
        std::vector<std::string> lines;  // GET line[1] ...
    };
    const row rows[] = {
        {"", 0, 0, 0, {}},
        {"a\nb", 3, 2, 1, {"a", "b"}},
        {"a\nb\n", 4, 2, 1, {"a", "b"}},
        {"ab\r\ncd\r\n", 6, 2, 2, {"ab", "cd"}},
        {"\xC3\xA9", 1, 1, 1, {"\xC3\xA9"}},  // one two-byte character
        {EMOJI, 2, 1, 2, {EMOJI}},
        {"x\n" + EMOJI + EMOJI + "\n", 7, 2, 4, {"x", EMOJI + EMOJI}},
        {"\n\n", 2, 2, 0, {"", ""}},
        {"\xff\xfe\nabc", 6, 2, 3, {"\xff\xfe", "abc"}},  // no valid count: bytes
        {"\xED\xA0\x80", 3, 1, 3, {"\xED\xA0\x80"}},     // a surrogate is no character
        {"\xF0\x9F\x98", 3, 1, 3, {"\xF0\x9F\x98"}},     // truncated
    };
    // The mode is set once for all rows; clear leaves it as it is.
    ASSERT_EQ(seti("multiline", 1), 0);
    for (const row &r : rows) {
        ASSERT_EQ(seti("clear", 0), 0);
        ASSERT_EQ(sets("content", r.content), 0);
        EXPECT_EQ(geti("length"), r.length) << r.content;
        EXPECT_EQ(geti("vheight"), r.vheight) << r.content;
        EXPECT_EQ(geti("vwidth"), r.vwidth) << r.content;
        for (size_t i = 0; i < r.lines.size(); i++)
            EXPECT_EQ(gets("line[" + std::to_string(i + 1) + "]"), r.lines[i]) << r.content << " " << i;
        // Reading one line past the last fails with 11. For an empty content that is line[1],
        // which a SET of line[1] still accepts.
        EXPECT_EQ(get("line[" + std::to_string(r.lines.size() + 1) + "]").status, 11) << r.content;
    }
}

// Indexes up to 4294967295 parse and fail only as out of range (11). Anything larger, negative,
// with trailing characters or empty is refused as malformed with 8, on GET and SET alike, and the
// content stays unchanged.
TEST_F(EditText, HostileIndexesAndCounts)
{
    ASSERT_EQ(seti("multiline", 1), 0);
    ASSERT_EQ(sets("content", "a\nb"), 0);
    struct row {
        const char *attr;
        bool set;
        int32_t status;
    };
    const row rows[] = {
        {"line[4294967295]", false, 11},
        {"line[4294967296]", false, 8},
        {"line[99999999999999999999]", false, 8},
        {"line[-1]", false, 8},
        {"line[1x]", false, 8},
        {"line[]", false, 8},
        {"line[2147483648]", false, 11},
        {"line[4294967296]", true, 8},
        {"line[-1]", true, 8},
    };
    for (const row &r : rows) {
        if (r.set)
            EXPECT_EQ(sets(r.attr, "Q"), r.status) << r.attr;
        else
            EXPECT_EQ(get(r.attr).status, r.status) << r.attr;
    }
    EXPECT_EQ(gets("content"), "a\nb");
    // Without an index, a cursor past the lines reads an empty line.
    ASSERT_EQ(seti("cy", 2147483647), 0);
    EXPECT_EQ(gets("line"), "");
    EXPECT_EQ(gets("line[0]"), "");
    // The largest cursor and counts never wrap.
    ASSERT_EQ(seti("cx", 2147483647), 0);
    // A count of 2147483647 from cy 2147483647 removes nothing, and the content is unchanged.
    ASSERT_EQ(seti("delln", 2147483647), 0);
    EXPECT_EQ(gets("content"), "a\nb");
    EXPECT_EQ(seti("ins", 5), 11);  // an integer to a text attribute
    // An insert with the cursor past the lines goes to the end and adds a LF after it, like "ins
    // at the end adds a LF". The cursor then moves to 2,0, the start of the line after the insert.
    ASSERT_EQ(sets("ins", "x"), 0);
    EXPECT_EQ(gets("content"), "a\nbx\n");
    EXPECT_EQ(geti("cy"), 2);
    EXPECT_EQ(geti("cx"), 0);
}

// ---------------------------------------------------------------- drawing

TEST_F(EditText, FirstDrawGoldenBytesSingleLine)
{
    // Every single-line item is given a non-default value so the golden body covers it. droprule
    // -2 and globaldroprule 4 check that items 28 and 29 are signed. maxchars 5 appears as 59:5,
    // autotab 3 as 64:3, rule 7 as 10:7, and the width as the single value after fit 1 in item 62.
    ASSERT_EQ(sets("content", "ab"), 0);
    ASSERT_EQ(seti("ispassword", 1), 0);
    ASSERT_EQ(seti("maxchars", 5), 0);
    ASSERT_EQ(seti("autotab", 3), 0);
    ASSERT_EQ(seti("tcrule", 5), 0);
    ASSERT_EQ(seti("drag", 1), 0);
    ASSERT_EQ(seti("dragactions", 3), 0);
    ASSERT_EQ(seti("droprule", -2), 0);
    ASSERT_EQ(seti("globaldroprule", 4), 0);
    ASSERT_EQ(seti("editable", 0), 0);
    ASSERT_EQ(seti("rule", 7), 0);
    ASSERT_EQ(seti("fitfont", 3), 0);
    ASSERT_EQ(seti("width", 100), 0);  // the height stays 0: width only
    ASSERT_EQ(sets("linewrap", "soft"), 0);  // multi-line only
    // draw_main returns the whole message, which may hold records for other objects too, so the
    // field's body is searched for in it.
    std::string m = draw_main();
    const std::string items = u(56) + u(0) + u(10) + sv(7) + u(57) + u(1) + u(59) + u(5) + u(60) + bstr("ab") +
                              u(61) + u(1) + u(62) + u(1) + u(100) + u(63) + u(5) + u(500) + u(1) + u(64) + u(3) +
                              u(27) + u(13) + u(28) + sv(-2) + u(29) + sv(4);
    // The field's record: 1, the class number, the css name, its own items, the common items, then
    // 0. No 58 appears although linewrap was set, because the field is single-line.
    const std::string body = u(1) + u(ET_CLS) + bstr(css(ed)) + items + common_first(100) + u(0);
    EXPECT_NE(m.find(body), std::string::npos) << ::testing::PrintToString(records(m));
    auto recs = records(m);
    ASSERT_FALSE(recs.empty());
    // The decoded form of the same record, checked so that the item decoders and the golden bytes
    // agree.
    EXPECT_NE(recs[0].find("{3 " + css(ed) +
                           " 56:0 10:7 57:1 59:5 60:'ab' 61:1 62:1,100 63:5,500,1 64:3 27:13 28:-2 29:4 5:,0,0 6:3 "
                           "7:1,0,100,1,0,0 9:1}"),
              std::string::npos)
        << recs[0];
    // Nothing changed: nothing for the field.
    m = draw_main();
    // After a draw with no changes only one record is left and none is for the field.
    EXPECT_EQ(records(m).size(), 1u) << ::testing::PrintToString(records(m));
}

TEST_F(EditText, FirstDrawMultiLineAndAutotabWithoutMaxchars)
{
    // In multi-line mode, items 57, 59, 61 and 64 are absent from the body even though ispassword
    // and autotab were set. Item 58 appears, after linewrap and wrapmode were changed.
    ASSERT_EQ(seti("multiline", 1), 0);
    ASSERT_EQ(sets("linewrap", "soft"), 0);
    ASSERT_EQ(sets("wrapmode", "char"), 0);
    // CR LF is stored as LF, so the draw sends "a\nb".
    ASSERT_EQ(sets("content", "a\r\nb"), 0);
    ASSERT_EQ(seti("ispassword", 1), 0);  // single-line only
    ASSERT_EQ(seti("autotab", 2), 0);     // single-line only
    ASSERT_EQ(seti("tcrule", 0), 0);
    std::string m = draw_main();
    const std::string body =
        u(1) + u(ET_CLS) + bstr(css(ed)) + u(56) + u(1) + u(58) + u(5) + u(60) + bstr("a\nb") + common_first() + u(0);
    EXPECT_NE(m.find(body), std::string::npos) << ::testing::PrintToString(records(m));
    // Back to single-line: autotab without maxchars is sent as 0.
    ASSERT_EQ(seti("multiline", 0), 0);
    m = draw_main();
    EXPECT_EQ(records(m)[0], "8 " + std::to_string(main_->id) + " " + css(ed) +
                                 " 56:0 60:'a' 61:1 64:0 5:,0,0 6:3 7:1,0,0,1,0,0 9:1");
    // A cut that leaves nothing still tells the browser.
    ASSERT_EQ(seti("multiline", 1), 0);
    // The multi-line draw sends the leading LF content. The single-line switch then cuts it at its
    // first LF to an empty text, still sends 60:'', and leaves the stored content and vheight at
    // the cut value.
    ASSERT_EQ(sets("content", "\nsecond"), 0);
    draw_main();
    ASSERT_EQ(seti("multiline", 0), 0);
    m = draw_main();
    EXPECT_EQ(records(m)[0], "8 " + std::to_string(main_->id) + " " + css(ed) +
                                 " 56:0 60:'' 61:1 64:0 5:,0,0 6:3 7:1,0,0,1,0,0 9:1");
    EXPECT_EQ(gets("content"), "");
    EXPECT_EQ(geti("vheight"), 0);
}

TEST_F(EditText, UpdateDrawsAndItem56ForcingTheRest)
{
    ASSERT_EQ(seti("multiline", 1), 0);
    ASSERT_EQ(sets("content", "one\ntwo\n"), 0);
    ASSERT_EQ(seti("maxchars", 9), 0);
    ASSERT_EQ(seti("rule", 4), 0);
    ASSERT_EQ(sets("bgcolor", "red"), 0);
    draw_main();
    // An update record starts with 8, main's id and the field's css name, with no class number.
    const std::string head = u(8) + u(main_->id) + bstr(css(ed));
    // Only what changed.
    ASSERT_EQ(sets("add", "three"), 0);
    std::string m = draw_main();
    // The last four bytes of the message are left out, so only the field's record is compared:
    // after add, only the content item 60 changes.
    EXPECT_EQ(m.substr(0, m.size() - 4), head + u(60) + bstr("one\ntwo\nthree\n") + u(0)) << records(m)[0];
    ASSERT_EQ(seti("tcrule", 3), 0);
    ASSERT_EQ(seti("tcminchars", 4), 0);
    ASSERT_EQ(seti("drag", 2), 0);
    m = draw_main();
    // Changing tcrule and tcminchars resends item 63 whole, with its middle value unchanged; drag
    // 2 is sent as item 27.
    EXPECT_EQ(records(m)[0], "8 " + std::to_string(main_->id) + " " + css(ed) + " 63:3,500,4 27:2");
    ASSERT_EQ(seti("tcrule", 0), 0);
    m = draw_main();
    // With tcrule 0, item 63 is sent alone as 0.
    EXPECT_EQ(records(m)[0], "8 " + std::to_string(main_->id) + " " + css(ed) + " 63:0");
    // Switched to single-line: item 56, the content cut at its first line
    // feed, then every item and every common item as on a first draw.
    ASSERT_EQ(seti("multiline", 0), 0);
    // Items 10, 59 and 27 reappear with their current values, and 17 carries the bgcolor. Item 63
    // is absent while tcrule is 0.
    m = draw_main();
    EXPECT_EQ(m.substr(0, m.size() - 4),
              head + u(56) + u(0) + u(10) + sv(4) + u(59) + u(9) + u(60) + bstr("one") + u(27) + u(2) + common_first() + u(17) +
                  bstr("red") + u(0))
        << records(m)[0];
    EXPECT_EQ(gets("content"), "one");
    // The forced redraw leaves the field marked drawn, like a first draw.
    EXPECT_TRUE(ed->has(O_DRAWN));
    // The browser has it whole again: the next draw sends nothing for it.
    m = draw_main();
    EXPECT_EQ(records(m).size(), 1u) << ::testing::PrintToString(records(m));
    // Back to multi-line: forced again, the content is kept.
    ASSERT_EQ(seti("multiline", 1), 0);
    // The content stays "one", since the cut was applied to the stored text and not just to the
    // draw.
    m = draw_main();
    EXPECT_EQ(records(m)[0], "8 " + std::to_string(main_->id) + " " + css(ed) +
                                 " 56:1 10:4 59:9 60:'one' 27:2 5:,0,0 6:3 7:1,0,0,1,0,0 9:1 17:red");
}

TEST_F(EditText, FitToTheBoxFollowsTheCommonGeometry)
{
    ASSERT_EQ(seti("fitfont", 3), 0);
    ASSERT_EQ(seti("width", 80), 0);
    ASSERT_EQ(seti("height", 20), 0);
    std::string m = draw_main();
    // fitfont 3 with both sizes set sends both values after the fit.
    EXPECT_NE(m.find(u(62) + u(3) + u(80) + u(20)), std::string::npos);
    const std::string rec = "8 " + std::to_string(main_->id) + " " + css(ed);
    // A new width resends item 62 with the geometry.
    ASSERT_EQ(seti("width", 90), 0);
    m = draw_main();
    // A width change resends items 62 and 7 together, so the browser's fit box and geometry agree.
    EXPECT_EQ(records(m)[0], rec + " 62:3,90,20 7:1,0,90,1,0,20");
    // xauto 0 drops the width bit; without sizeraster nothing is fitted.
    ASSERT_EQ(seti("xauto", 0), 0);
    m = draw_main();
    EXPECT_EQ(records(m)[0], rec + " 62:2,20 7:0,0,0,1,0,20");
    ASSERT_EQ(seti("sizeraster", 0), 0);
    m = draw_main();
    // Once sizeraster is 0, the fit is 0 and carries no values, and item 6 changes with it.
    EXPECT_EQ(records(m)[0], rec + " 62:0 6:1 7:0,0,0,1,0,20");
    ASSERT_EQ(seti("fitfont", 0), 0);
    m = draw_main();
    // fitfont 0 still resends 62:0 after the effective fit was already 0, because the attribute
    // itself changed.
    EXPECT_EQ(records(m)[0], rec + " 62:0");
}

// ---------------------------------------------------------------- browser answers

TEST_F(EditText, DoAnswerItemsThenGetAndTheDoResult)
{
    // Rule 12 comes back in the DO result as sv(12), followed by the field's full name.
    ASSERT_EQ(seti("multiline", 1), 0);
    ASSERT_EQ(seti("rule", 12), 0);
    draw_main();
    uint32_t sq = do_main();
    // The text as edited, the caret at character 4, drag content and a drop
    // at character 3.
    const std::string items = u(3) + bstr("ab\r\ncd") + u(5) + u(4) + u(25) + bstr("dragged") + u(28) + u(3);
    // Command 4 carries the DO answer; drain then collects the whole response, which must be
    // complete before GETs read the applied items.
    ASSERT_EQ(command(4, do_answer(sq, css(ed), items)), 0);
    Resp r = drain();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.results, "\x0A\x00"_b + sv(12) + dstr("main.ed") + "\x00\x00\x00"_b);
    EXPECT_EQ(gets("content"), "ab\ncd");
    EXPECT_EQ(geti("cy"), 1);
    EXPECT_EQ(geti("cx"), 1);
    EXPECT_EQ(gets("dragcontent"), "dragged");
    EXPECT_EQ(geti("dropcy"), 1);
    EXPECT_EQ(geti("dropcx"), 0);
    // The text from the browser set no change bit.
    EXPECT_FALSE(ed->has(O_CHANGED));
    // A copy takes everything but the last browser event.
    Req cr;
    // The copy's class is given as "main.ed", making it a copy of the field placed under main.
    cr.create(cr.obj("copy", cr.obj("main")), "main.ed");
    ASSERT_EQ(status_of(call(cr)), 0);
    // Content, mode and cursor are copied, while the drag content and drop offsets start at their
    // defaults.
    EXPECT_EQ(gets("content", "copy"), "ab\ncd");
    EXPECT_EQ(geti("multiline", "copy"), 1);
    EXPECT_EQ(geti("cx", "copy"), 1);
    EXPECT_EQ(gets("dragcontent", "copy"), "");
    EXPECT_EQ(geti("dropcx", "copy"), -1);
    // The next DO forgets the last event before it starts.
    sq = do_main();
    // An answer with no items for the field still clears the drag content and drop offsets,
    // leaving the text as it was.
    ASSERT_EQ(command(4, do_answer(sq, css(ed), "")), 0);
    ASSERT_TRUE(drain().complete);
    EXPECT_EQ(gets("dragcontent"), "");
    EXPECT_EQ(geti("dropcx"), -1);
    EXPECT_EQ(geti("dropcy"), -1);
    EXPECT_EQ(gets("content"), "ab\ncd");
}

// Offsets become a line and column over the answer's text. Offsets past the end clamp to the end,
// so 9 in "ab\ncd" gives 1,2, and 5 in "ab\n" gives 1,0. With an emoji, 3 in the emoji, LF, "b"
// text is 2+1 units, giving 1,0. Invalid UTF-8, or an offset above 2147483647, zeroes the caret
// and sets the drop to -1,-1.
TEST_F(EditText, CaretAndDropOffsets)
{
    struct row {
        bool multiline;
        std::string content;
        uint32_t offset;
        int32_t cy, cx;          // from the caret
        int32_t dropcy, dropcx;  // from the drop
    };
    const row rows[] = {
        {true, "ab\ncd", 4, 1, 1, 1, 1},
        {true, "ab\ncd", 3, 1, 0, 1, 0},
        {true, "ab\ncd", 2, 0, 2, 0, 2},
        {true, "ab\ncd", 9, 1, 2, 1, 2},
        {true, "ab\n", 5, 1, 0, 1, 0},  // past the end of a content with LF
        {true, "", 5, 0, 0, 0, 0},
        {false, EMOJI + "b", 2, 0, 2, 0, 2},  // after the emoji
        {false, EMOJI + "b", 3, 0, 3, 0, 3},
        {true, EMOJI + "\nb", 3, 1, 0, 1, 0},
        {true, EMOJI + "\nb", 4, 1, 1, 1, 1},
        {true, "x" + EMOJI + "\n" + EMOJI + "y", 6, 1, 2, 1, 2},
        {true, "\xff\nab", 3, 0, 0, -1, -1},  // no character count
        {true, "ab\ncd", 2147483647u, 1, 2, 1, 2},
        {true, "ab\ncd", 2147483648u, 0, 0, -1, -1},  // above 2^31 - 1
        {true, "ab\ncd", 4294967295u, 0, 0, -1, -1},
    };
    for (const row &r : rows) {
        ASSERT_EQ(seti("multiline", r.multiline ? 1 : 0), 0);
        // The cursor starts at 7,7 before each answer, so a row that left it unchanged would show
        // up.
        ASSERT_EQ(seti("cx", 7), 0);
        ASSERT_EQ(seti("cy", 7), 0);
        ASSERT_EQ(changed(u(3) + bstr(r.content) + u(5) + u(r.offset) + u(28) + u(r.offset)), 0) << r.content;
        std::string what = r.content + " @" + std::to_string(r.offset);
        EXPECT_EQ(geti("cy"), r.cy) << what;
        EXPECT_EQ(geti("cx"), r.cx) << what;
        EXPECT_EQ(geti("dropcy"), r.dropcy) << what;
        EXPECT_EQ(geti("dropcx"), r.dropcx) << what;
    }
    // The offsets refer to the text of the same answer, whatever the order.
    ASSERT_EQ(seti("multiline", 1), 0);
    // The caret comes before the text in this answer and is still measured against that text: 4 in
    // "ab\ncd" gives 1,1.
    ASSERT_EQ(changed(u(5) + u(4) + u(3) + bstr("ab\ncd")), 0);
    EXPECT_EQ(geti("cy"), 1);
    EXPECT_EQ(geti("cx"), 1);
    // A single-line field takes the first line of the text.
    ASSERT_EQ(seti("multiline", 0), 0);
    ASSERT_EQ(changed(u(3) + bstr("first\r\nsecond")), 0);
    EXPECT_EQ(gets("content"), "first");
    // A repeated drag content replaces the first one; an empty one keeps it.
    ASSERT_EQ(changed(u(25) + bstr("one") + u(25) + bstr("two") + u(25) + bstr("")), 0);
    EXPECT_EQ(gets("dragcontent"), "two");
}

// Each row sends command 7 with main's id, an empty text, a count of 1, the field's css name and
// one bad item. Each must fail with -1 and leave the content as "before". Both unknown codes and
// truncated or overlong values fail.
TEST_F(EditText, HostileBrowserItems)
{
    ASSERT_EQ(sets("content", "before"), 0);
    struct row {
        const char *what;
        std::string items;
    };
    const row rows[] = {
        {"unknown item", u(4) + u(1)},
        {"item 6", u(6) + u(1)},
        {"truncated caret", u(5)},
        {"caret varint too long", u(5) + "\xFF\xFF\xFF\xFF\xFF\x01"_b},
        {"text longer than the message", u(3) + u(50) + "abc"},
        {"drag content truncated", u(25) + u(4) + "ab"},
        {"truncated drop", u(28) + "\x80"_b},
        {"rule item truncated", u(2)},
    };
    for (const row &r : rows) {
        std::string m = u(main_->id) + bstr("") + u(1) + bstr(css(ed)) + r.items;
        EXPECT_EQ(command(7, m), -1) << r.what;
        EXPECT_EQ(gets("content"), "before") << r.what;
    }
    // A text is applied even when a later item fails.
    EXPECT_EQ(changed(u(3) + bstr("kept") + u(99) + u(0)), -1);
    EXPECT_EQ(gets("content"), "kept");
    // The caret of a failed answer is not applied.
    ASSERT_EQ(seti("cx", 1), 0);
    // The caret is applied only after the whole answer is read. So a failing answer leaves cx at
    // 1, and a caret placed before the text can use that text.
    EXPECT_EQ(changed(u(5) + u(3) + u(99)), -1);
    EXPECT_EQ(geti("cx"), 1);
}

// ---------------------------------------------------------------- the log

// The whole log at the highest level, read back as written (hex dumps
// included).
class RawLog {
  public:
    // mkstemp only reserves a unique name; its descriptor is closed and the file is reopened by
    // name for the log module. EXPECT is used rather than ASSERT because gtest's fatal assertions
    // cannot be used in a constructor.
    RawLog()
    {
        char tmpl[] = "/tmp/vx-etlog-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        gdebug_set_target("*3", fopen(path_.c_str(), "w"));  // the log module closes it
    }
    // Setting the target back to stderr lets the module close the file before it is unlinked.
    ~RawLog()
    {
        gdebug_set_target("", stderr);
        unlink(path_.c_str());
    }
    // Copying is deleted so that no two objects unlink the same file or reset the log target
    // twice.
    RawLog(const RawLog &) = delete;
    RawLog &operator=(const RawLog &) = delete;
    std::string text() const
    {
        // The file is reread from the start in binary, so hex dumps and any bytes are compared as
        // written.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
};

TEST_F(EditText, PasswordNeverInTheLog)
{
    // The log must never contain this text, from the SET, the DO answer, a failing answer or a
    // WebSocket send.
    const std::string secret = "Pw-9f3kQ";
    {
        // The block scope ends RawLog's lifetime, restoring the log target and removing the file,
        // before the test ends.
        RawLog log;
        // The level check makes sure the run really logs at level 3, so an absent secret means it
        // is masked, not that logging is off.
        ASSERT_TRUE(gdebug_enabled('N', 3));
        ASSERT_EQ(seti("ispassword", 1), 0);
        ASSERT_EQ(sets("content", secret), 0);
        EXPECT_EQ(gets("content"), secret);
        draw_main();
        uint32_t sq = do_main();
        ASSERT_EQ(command(4, do_answer(sq, css(ed), u(3) + bstr(secret + "2"))), 0);
        ASSERT_TRUE(drain().complete);
        EXPECT_EQ(gets("content"), secret + "2");
        // A failing answer logs the object, not its values.
        EXPECT_EQ(changed(u(3) + bstr(secret + "3") + u(99)), -1);
        // The WebSocket's sends are not dumped either.
        int sv[2];
        // A connected local socket pair: one end is wrapped as the server connection's socket, and
        // the other is closed at the end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt skt;
        skt.sd = sv[0];
        ASSERT_EQ(srv_nonblock_mode(&skt, 1), 0);
        // The connection is unlocked after creation and locked again before it is closed.
        conn *wsc = srv_conn_new(skt, nullptr, "127.0.0.1:4000", "WS");
        ASSERT_NE(wsc, nullptr);
        srv_conn_unlock(wsc);
        wsc->flags |= CONN_WEBSOCKET;
        // The send itself must succeed while neither the payload nor the srv_send trace shows up
        // in the log.
        EXPECT_EQ(srv_send(wsc, secret.data(), secret.size()), 0);
        std::string t = log.text();
        EXPECT_EQ(t.find(secret), std::string::npos) << t;
        EXPECT_EQ(t.find("srv_send"), std::string::npos) << t;
        EXPECT_EQ(t.find("srv_recv_avail"), std::string::npos) << t;
        // The failing answer must still be logged by its reason, without the rejected text.
        EXPECT_NE(t.find("unexpected value type 99"), std::string::npos) << t;
        // Other connections are still traced.
        wsc->flags = static_cast<uint16_t>(wsc->flags & ~CONN_WEBSOCKET);
        wsc->kind = "HTTP";
        EXPECT_EQ(srv_send(wsc, "visible", 7), 0);
        EXPECT_NE(log.text().find("srv_send"), std::string::npos);
        srv_conn_lock(wsc);
        // The callback is cleared before srv_close_connection, then the peer end of the pair is
        // closed.
        wsc->cb = nullptr;
        srv_close_connection(wsc);
        close(sv[1]);
    }
}

}  // namespace
