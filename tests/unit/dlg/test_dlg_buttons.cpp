// The simple controls in a DLG v2 session: PushButton, CheckBox,
// RadioButton, StaticText, Image and ProgressBar. Their attributes and
// defaults, their draw items on a first and on update draws (read back with
// the browser-side decoder), the forced item chains, the radio groups, the
// items of browser answers and the rule override in DO results, and hostile
// input from the application and the browser.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlg_controls_fixture.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "tests/unit/log_capture.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_session.h"

using namespace dlgtest;

namespace {

// Builds the string from pointer and length, so byte literals such as "\x0C\x00" keep their zero
// bytes; turning the bare literal into a std::string would end it at the first zero byte.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// Browser class numbers of the test's class list.
enum : uint8_t { BC_DIALOG = 1, BC_PUSH = 2, BC_CHECK = 3, BC_RADIO = 4, BC_STATIC = 5, BC_IMAGE = 6,
                 BC_PROGRESS = 7, BC_GROUP = 8 };

// The items of the simple controls as the browser reads them, by code:
// numbers in decimal, texts quoted, several values joined by ','. The
// common items are read by the decoder's own reader, the Dialog's by its.
bool control_item(br::reader &r, uint32_t cls, uint32_t code, std::pair<uint32_t, std::string> *out)
{
    // The code is stored first, so out->first is set even when the value fails. The value text is
    // built up in out->second by the three readers below, and each returns false as soon as the
    // reader fails, so the caller stops at that item.
    out->first = code;
    std::string &t = out->second;
    auto un = [&]() {
        uint32_t v;
        if (!r.u(&v))
            return false;
        // A ',' goes in only after the first number, so the two signed halves of the Image size
        // item 97, for example 0 and -3, come out as "0,-3".
        t += (t.empty() ? "" : ",") + std::to_string(v);
        return true;
    };
    auto sn = [&]() {
        int32_t v;
        if (!r.sgn(&v))
            return false;
        t += (t.empty() ? "" : ",") + std::to_string(v);
        return true;
    };
    auto st = [&]() {
        std::string v;
        if (!r.str(&v))
            return false;
        // Strings are quoted but get no separator, so each code that reads a string reads only
        // one.
        t += "'" + v + "'";
        return true;
    };
    // The Dialog writes raster, geometry and rule in its own order.
    if (cls == BC_DIALOG && (code == 6 || code == 10 || code == 31 || (code >= 28 && code <= 38) || code == 45))
        return br::dialog_item(r, code, out);
    // Non-Dialog objects, and Dialog codes outside the list above, are read here. So 45 is the
    // plain text of a control but goes to dialog_item on the Dialog, and code 10 of a control
    // reaches the default branch.
    switch (code) {
    case 22:  // Image url
    case 45:  // text
    case 49:  // radio group
    case 50:  // icon
    case 51:  // iconpressed
    case 89:  // percentage
        return st();
    case 46:  // text position
    case 47:  // alignment
    case 48:  // active
    case 86:  // orientation
        return un();
    case 97:  // Image size
        // Both halves must read: && stops after a failed first value, so a half-read size is never
        // returned as success.
        return sn() && sn();
    default:
        // A code that is neither listed here nor known to the common reader fails the decode with
        // its number in the message. An unexpected item therefore breaks the test instead of being
        // skipped.
        return br::is_common_item(code) ? br::common_item(r, code, out)
                                        : r.fail("unknown control item " + std::to_string(code));
    }
}

br::hooks control_hooks()
{
    // Plugs control_item in for items and the decoder's own dialog_header for the Dialog header.
    // The fixture constructor installs this as reader.
    br::hooks h;
    h.item = control_item;
    h.dialog = br::dialog_header;
    return h;
}

// Items as one text: "code:value code:value ...".
std::string join(const std::vector<std::pair<uint32_t, std::string>> &items)
{
    // Items keep their record order, so an expected string such as "46:0 45:'OK' ..." also checks
    // the order in which the server writes them.
    std::string t;
    for (const auto &[code, v] : items)
        t += (t.empty() ? "" : " ") + std::to_string(code) + ":" + v;
    return t;
}

// The common items of a new child at depth 0 with default common settings
// (font, raster, geometry, border, tab-on-enter clear).
const std::string COMMON_FIRST = "5:,0,0 6:3 7:1,0,0,1,0,0 9:1 12:0";

class Buttons : public ControlsSession {
  protected:
    Buttons()
    {
        // Installed before SetUp, so every decode in these tests reads items through control_item.
        reader = control_hooks();
        get_may_answer_status = true;
    }

    void SetUp() override
    {
        ControlsSession::SetUp();
        // Only these two entries of classes are set here. class_map gives each class the browser
        // number from the enum above, and the decoded objects carry that number as cls (BC_PUSH
        // for a PushButton, and so on).
        s->dlg->classes[CLS_DIALOG] = &c_dialog;
        s->dlg->classes[CLS_PUSHBUTTON] = &c_pushbutton;
        s->dlg->class_map[CLS_DIALOG] = BC_DIALOG;
        s->dlg->class_map[CLS_PUSHBUTTON] = BC_PUSH;
        s->dlg->class_map[CLS_CHECKBOX] = BC_CHECK;
        s->dlg->class_map[CLS_RADIOBUTTON] = BC_RADIO;
        s->dlg->class_map[CLS_STATICTEXT] = BC_STATIC;
        s->dlg->class_map[CLS_IMAGE] = BC_IMAGE;
        s->dlg->class_map[CLS_PROGRESSBAR] = BC_PROGRESS;
        s->dlg->class_map[CLS_GROUPBOX] = BC_GROUP;
        Req r;
        r.create(r.obj("main"), "Dialog");
        // Creating main must answer with exactly these result bytes; the _b literal keeps the
        // trailing zero byte in the comparison.
        ASSERT_EQ(call(r).results, "\x0C\x00"_b);
        // main_ is kept for its id, which the byte tests put at the head of records and
        // RadioButtons directly under main name as their group.
        main_ = top("main");
    }

    // DRAW main, answered by SYNCED, in one message: the records the
    // browser got.
    std::vector<br::record> draw_main()
    {
        std::string m = ControlsSession::draw_main();
        // Each call expects exactly one message, so every record of the draw is decoded from m.
        EXPECT_EQ(draw_messages, 1u);
        return decode(m);
    }

    // The items an object got in a draw: from the NEW OBJECT body it is in,
    // or from its CHANGED OBJECT record; "-" when it got no record.
    static const br::object *in_body(const br::object &b, const std::string &cssid)
    {
        // Depth-first search through the nested children of a NEW OBJECT body, since a new subtree
        // arrives as one record.
        if (b.cssid == cssid)
            return &b;
        for (const auto &c : b.children)
            if (const br::object *f = in_body(c, cssid))
                return f;
        return nullptr;
    }
    std::string items_of(const std::vector<br::record> &recs, obj *o)
    {
        std::string cssid = css(o);
        // The first record that names the object wins, whether the object is nested in a NEW
        // OBJECT body or named by a CHANGED OBJECT record.
        for (const auto &r : recs) {
            if (r.code == WS_REC_NEW_OBJECT)
                if (const br::object *f = in_body(r.body, cssid))
                    return join(f->items);
            if (r.code == WS_REC_CHANGED_OBJECT && r.cssid == cssid)
                return join(r.items);
        }
        // "-" lets a test tell "no record at all" apart from a record with an empty item list.
        return "-";
    }
    // The items of o in the next draw of main.
    std::string drawn(obj *o) { return items_of(draw_main(), o); }
    std::string drawn(const std::string &p) { return drawn(find(p)); }
};

// ---------------------------------------------------------------- attributes

using value = std::variant<int32_t, std::string>;

// One row sets attr on a fresh cls object to v and expects status. It can then read get_attr back
// and expect back. marked says whether the object must carry O_CHANGED after the set.
struct attr_case {
    const char *cls;
    const char *attr;
    value v;
    int32_t status;
    const char *get_attr;  // read back through this attribute (null: none)
    value back;
    bool marked;
};

// Each case on a new object of its class, with StrictMode off and on (the
// simple controls do not depend on it).
TEST_F(Buttons, AttributeTable)
{
    // Rows worth noting. adjust and textpos share one value, and textpos ignores case ("Bottom"
    // reads "bottom"). A PushButton takes textpos "middle" with status 0 but keeps "right"
    // unmarked, while CheckBox and RadioButton reject it with 11. Any non-zero active reads back
    // as 1, including -7 and INT32_MIN. ruleoverride 7 reads 1. ProgressBar direction 0 reads as
    // orientation 1. A set equal to the default, such as active 0, max 100 or sw 0, leaves the
    // object unmarked.
    const std::vector<attr_case> cases = {
        // PushButton
        {"PushButton", "text", "OK", 0, "text", "OK", true},
        {"PushButton", "icon", "a.png", 0, "icon", "a.png", true},
        {"PushButton", "iconpressed", "b.png", 0, "iconpressed", "b.png", true},
        {"PushButton", "text", "", 0, "text", "", true},
        {"PushButton", "textpos", "left", 0, "textpos", "left", true},
        {"PushButton", "textpos", "Bottom", 0, "textpos", "bottom", true},
        {"PushButton", "adjust", "top", 0, "textpos", "top", true},
        {"PushButton", "textpos", "middle", 0, "textpos", "right", false},
        {"PushButton", "textpos", "right", 0, "adjust", "right", false},
        {"PushButton", "textpos", 1, 11, "textpos", "right", false},
        {"PushButton", "ruleoverride", 0, 0, "ruleoverride", 0, false},
        {"PushButton", "ruleoverride", 7, 0, "ruleoverride", 1, false},
        {"PushButton", "ruleoverride", "1", 11, "ruleoverride", 1, false},
        // CheckBox
        {"CheckBox", "active", 1, 0, "active", 1, true},
        {"CheckBox", "active", -7, 0, "active", 1, true},
        {"CheckBox", "active", INT32_MIN, 0, "active", 1, true},
        {"CheckBox", "active", 0, 0, "active", 0, false},
        {"CheckBox", "text", "Remember me", 0, "text", "Remember me", true},
        {"CheckBox", "textpos", "left", 0, "textpos", "left", true},
        {"CheckBox", "textpos", "right", 0, "textpos", "right", false},
        {"CheckBox", "textpos", "middle", 11, "textpos", "right", false},
        {"CheckBox", "textpos", "", 11, "textpos", "right", false},
        {"CheckBox", "ruleoverride", 1, 0, "ruleoverride", 1, false},
        {"CheckBox", "activebtn", "x", 8, nullptr, 0, false},
        // RadioButton
        {"RadioButton", "active", 1, 0, "active", 1, true},
        {"RadioButton", "active", 0, 0, "active", 0, false},
        {"RadioButton", "text", "Red", 0, "text", "Red", true},
        {"RadioButton", "textpos", "left", 0, "textpos", "left", true},
        {"RadioButton", "textpos", "top", 11, "textpos", "right", false},
        {"RadioButton", "ruleoverride", 1, 0, "ruleoverride", 1, false},
        {"RadioButton", "activebtn", "main.t", 8, nullptr, 0, false},
        // StaticText
        {"StaticText", "text", "Name:", 0, "text", "Name:", true},
        {"StaticText", "align", "center", 0, "align", "center", true},
        {"StaticText", "textpos", "right", 0, "align", "right", true},
        {"StaticText", "align", "left", 0, "textpos", "left", false},
        {"StaticText", "align", "justify", 11, "align", "left", false},
        {"StaticText", "align", 2, 11, "align", "left", false},
        // Image
        {"Image", "url", "pic.png", 0, "url", "pic.png", true},
        {"Image", "sw", 40, 0, "sw", 40, true},
        {"Image", "sh", -5, 0, "sh", -5, true},
        {"Image", "sw", 0, 0, "sw", 0, false},
        {"Image", "scale", 3, 0, nullptr, 0, false},
        {"Image", "ruleoverride", 0, 0, "ruleoverride", 0, false},
        // ProgressBar
        {"ProgressBar", "value", 30, 0, "value", 30, true},
        {"ProgressBar", "value", 0, 0, "value", 0, false},
        {"ProgressBar", "max", 100, 0, "max", 100, false},
        {"ProgressBar", "max", INT32_MAX, 0, "max", INT32_MAX, true},
        {"ProgressBar", "min", INT32_MIN, 0, "min", INT32_MIN, true},
        {"ProgressBar", "direction", 0, 0, "orientation", 1, true},
        {"ProgressBar", "direction", 1, 0, "orientation", 0, false},
        {"ProgressBar", "orientation", 5, 0, "direction", 0, true},
        {"ProgressBar", "indeterminate", 1, 0, "indeterminate", 1, true},
        {"ProgressBar", "text", "%% done", 0, "text", "%% done", true},
        {"ProgressBar", "value", "3", 11, "value", 0, false},
    };
    // n keeps counting across both passes, so each row of each pass gets its own fresh object t0,
    // t1, ... and no row sees state left by another.
    int n = 0;
    for (bool strict : {false, true}) {
        for (const attr_case &k : cases) {
            // The flag is set or cleared before every row; each row runs once per StrictMode
            // setting with the same expectations.
            if (strict)
                s->dlg->flags |= DLG_F_STRICT;
            else
                s->dlg->flags &= static_cast<uint16_t>(~DLG_F_STRICT);
            std::string name = "t" + std::to_string(n++);
            std::string p = "main." + name;
            ASSERT_EQ(create(p, k.cls), 0) << k.cls;
            obj *o = find(p);
            ASSERT_NE(o, nullptr);
            // O_CHANGED is cleared here, whatever create left, so the has() check below sees only
            // the effect of this one set.
            o->flags = static_cast<uint16_t>(o->flags & ~O_CHANGED);
            std::string what = std::string(k.cls) + " " + k.attr + (strict ? " strict" : "");
            int32_t st = std::holds_alternative<int32_t>(k.v) ? seti(p, k.attr, std::get<int32_t>(k.v))
                                                              : sets(p, k.attr, std::get<std::string>(k.v));
            EXPECT_EQ(st, k.status) << what;
            EXPECT_EQ(o->has(O_CHANGED), k.marked) << what;
            // Rows whose set fails with 8, or that write the set-only scale, stop after the status
            // check.
            if (!k.get_attr)
                continue;
            if (std::holds_alternative<int32_t>(k.back))
                EXPECT_EQ(geti(p, k.get_attr), std::get<int32_t>(k.back)) << what;
            else
                EXPECT_EQ(gets(p, k.get_attr), std::get<std::string>(k.back)) << what;
        }
    }
}

TEST_F(Buttons, DefaultsOfNewObjects)
{
    for (auto [name, cls] : {std::pair{"pb", "PushButton"}, {"ck", "CheckBox"}, {"rb", "RadioButton"},
                             {"st", "StaticText"}, {"im", "Image"}, {"pg", "ProgressBar"}})
        ASSERT_EQ(create(std::string("main.") + name, cls), 0) << cls;
    // A PushButton and an Image start with ruleoverride 1, a CheckBox and a RadioButton with 0.
    // RuleOverrideInDoResults relies on this.
    EXPECT_EQ(geti("main.pb", "ruleoverride"), 1);
    EXPECT_EQ(gets("main.pb", "textpos"), "right");
    EXPECT_EQ(gets("main.pb", "text"), "");
    EXPECT_EQ(geti("main.pb", "border"), 1);
    EXPECT_EQ(geti("main.im", "ruleoverride"), 1);
    EXPECT_EQ(geti("main.im", "border"), 0) << "an Image has no border of its own";
    EXPECT_EQ(get("main.im", "scale").status, 8) << "scale can only be set";
    EXPECT_EQ(geti("main.ck", "ruleoverride"), 0);
    EXPECT_EQ(geti("main.ck", "active"), 0);
    EXPECT_EQ(gets("main.ck", "textpos"), "right");
    EXPECT_EQ(geti("main.rb", "ruleoverride"), 0);
    EXPECT_EQ(gets("main.rb", "activebtn"), "");
    EXPECT_EQ(gets("main.st", "align"), "left");
    EXPECT_EQ(geti("main.pg", "max"), 100);
    EXPECT_EQ(geti("main.pg", "min"), 0);
    EXPECT_EQ(geti("main.pg", "value"), 0);
    // direction and orientation read opposite values: direction 1 reads as orientation 0, which
    // matches the AttributeTable rows.
    EXPECT_EQ(geti("main.pg", "direction"), 1);
    EXPECT_EQ(geti("main.pg", "orientation"), 0);
    // An Image whose border the application turns on again keeps it.
    EXPECT_EQ(seti("main.im", "border", 1), 0);
    EXPECT_EQ(geti("main.im", "border"), 1);
}

TEST_F(Buttons, CopiesTakeTheStateAndOwnTheirTexts)
{
    // Every attribute set here differs from its class default (text "", textpos right,
    // ruleoverride 1, max 100, sw 0, Image border 0). The checks on the copies can therefore only
    // pass if the values came from the template.
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    ASSERT_EQ(sets("main.pb", "text", "Save"), 0);
    ASSERT_EQ(sets("main.pb", "icon", "save.png"), 0);
    ASSERT_EQ(sets("main.pb", "textpos", "top"), 0);
    ASSERT_EQ(seti("main.pb", "ruleoverride", 0), 0);
    ASSERT_EQ(create("main.pg", "ProgressBar"), 0);
    ASSERT_EQ(seti("main.pg", "max", 7), 0);
    ASSERT_EQ(sets("main.pg", "text", "x"), 0);
    ASSERT_EQ(create("main.im", "Image"), 0);
    ASSERT_EQ(seti("main.im", "sw", 9), 0);
    ASSERT_EQ(seti("main.im", "border", 1), 0);
    // Copies by template path.
    ASSERT_EQ(create("main.pb2", "main.pb"), 0);
    // Giving an existing object's path in place of a class name creates a copy of that object.
    ASSERT_EQ(create("main.pg2", "main.pg"), 0);
    ASSERT_EQ(create("main.im2", "main.im"), 0);
    EXPECT_EQ(gets("main.pb2", "text"), "Save");
    EXPECT_EQ(gets("main.pb2", "icon"), "save.png");
    EXPECT_EQ(gets("main.pb2", "textpos"), "top");
    EXPECT_EQ(geti("main.pb2", "ruleoverride"), 0);
    EXPECT_EQ(geti("main.pg2", "max"), 7);
    EXPECT_EQ(gets("main.pg2", "text"), "x");
    EXPECT_EQ(geti("main.im2", "sw"), 9);
    EXPECT_EQ(geti("main.im2", "border"), 1) << "the template's border, not the Image default";
    // The copy's texts are its own.
    ASSERT_EQ(sets("main.pb", "text", "Other"), 0);
    // The template's new text does not show through in the copy.
    EXPECT_EQ(gets("main.pb2", "text"), "Save");
}

// ---------------------------------------------------------------- draws

TEST_F(Buttons, FirstDrawOfEveryClass)
{
    // Each object here differs from its class default in at most a few ways. The item lists below
    // show which items a first draw writes only when they are set: text 45, active 48, rule 10,
    // align 47.
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    ASSERT_EQ(sets("main.pb", "text", "OK"), 0);
    ASSERT_EQ(create("main.pi", "PushButton"), 0);
    ASSERT_EQ(sets("main.pi", "icon", "i.png"), 0);
    ASSERT_EQ(sets("main.pi", "textpos", "bottom"), 0);
    ASSERT_EQ(seti("main.pi", "rule", 9), 0);
    ASSERT_EQ(create("main.ck", "CheckBox"), 0);
    ASSERT_EQ(create("main.ck2", "CheckBox"), 0);
    ASSERT_EQ(sets("main.ck2", "text", "On"), 0);
    ASSERT_EQ(seti("main.ck2", "active", 1), 0);
    ASSERT_EQ(sets("main.ck2", "textpos", "left"), 0);
    ASSERT_EQ(create("main.rb", "RadioButton"), 0);
    ASSERT_EQ(create("main.st", "StaticText"), 0);
    ASSERT_EQ(create("main.st2", "StaticText"), 0);
    ASSERT_EQ(sets("main.st2", "text", "Name"), 0);
    ASSERT_EQ(sets("main.st2", "align", "center"), 0);
    ASSERT_EQ(create("main.im", "Image"), 0);
    ASSERT_EQ(seti("main.im", "rule", -4), 0);
    ASSERT_EQ(create("main.pg", "ProgressBar"), 0);
    auto recs = draw_main();
    std::vector<uint32_t> codes;
    for (const auto &r : recs)
        codes.push_back(r.code);
    // All nine children arrive nested in the one NEW OBJECT record of main, between the Dialog
    // record and the closing DRAW SYNC.
    ASSERT_EQ(codes, (std::vector<uint32_t>{WS_REC_APP_STATE, WS_REC_DIALOG, WS_REC_NEW_OBJECT, WS_REC_DRAW_SYNC}));
    // Browser classes of the children, in creation order.
    std::vector<uint32_t> classes;
    // recs[2] is that NEW OBJECT record, by the order checked just above.
    for (const auto &child : recs[2].body.children)
        classes.push_back(child.cls);
    EXPECT_EQ(classes, (std::vector<uint32_t>{BC_PUSH, BC_PUSH, BC_CHECK, BC_CHECK, BC_RADIO, BC_STATIC, BC_STATIC,
                                              BC_IMAGE, BC_PROGRESS}));
    const std::string M = std::to_string(main_->id);
    // For a PushButton, 46 is 0 while there is no icon, whatever textpos says. With an icon it
    // names the position: bottom gives 3 here, and right gives 1 and top 4 in PushButtonUpdates.
    // 45, 50 and 51 are written even when empty, and a set rule (10:9) follows 46.
    EXPECT_EQ(items_of(recs, find("main.pb")), "46:0 45:'OK' 50:'' 51:'' " + COMMON_FIRST);
    EXPECT_EQ(items_of(recs, find("main.pi")), "46:3 10:9 45:'' 50:'i.png' 51:'' " + COMMON_FIRST);
    // A CheckBox writes 46 as 0 for right and 1 for left. It writes 45 only for a non-empty text
    // and 48 only when active is on.
    EXPECT_EQ(items_of(recs, find("main.ck")), "46:0 " + COMMON_FIRST);
    EXPECT_EQ(items_of(recs, find("main.ck2")), "46:1 45:'On' 48:1 " + COMMON_FIRST);
    // A RadioButton's 49 holds its parent's id as a decimal string, here main's.
    EXPECT_EQ(items_of(recs, find("main.rb")), "46:0 49:'" + M + "' " + COMMON_FIRST);
    // A StaticText at its defaults writes only the common items; align center becomes 47:1.
    EXPECT_EQ(items_of(recs, find("main.st")), COMMON_FIRST);
    EXPECT_EQ(items_of(recs, find("main.st2")), "45:'Name' 47:1 " + COMMON_FIRST);
    // An Image writes no 46 but always writes url and size. Its border item is 9:0, where the
    // other classes have 9:1.
    EXPECT_EQ(items_of(recs, find("main.im")), "22:'' 97:0,0 10:-4 5:,0,0 6:3 7:1,0,0,1,0,0 9:0 12:0");
    // A new ProgressBar writes orientation 0 and the percentage '0%', from min 0, max 100 and
    // value 0.
    EXPECT_EQ(items_of(recs, find("main.pg")), "86:0 89:'0%' " + COMMON_FIRST);
    // Nothing changed: the next draw sends nothing for them.
    auto again = draw_main();
    // A second draw still sends records and ends in DRAW SYNC, but it carries no CHANGED OBJECT
    // for the unchanged children.
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().code, (uint32_t)WS_REC_DRAW_SYNC);
    for (const auto &r : again)
        EXPECT_NE(r.code, (uint32_t)WS_REC_CHANGED_OBJECT) << br::text(r);
}

TEST_F(Buttons, PushButtonUpdates)
{
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    ASSERT_EQ(sets("main.pb", "text", "OK"), 0);
    draw_main();
    ASSERT_EQ(sets("main.pb", "text", "Go"), 0);
    EXPECT_EQ(drawn("main.pb"), "45:'Go'");
    ASSERT_EQ(sets("main.pb", "text", "Go"), 0);
    EXPECT_EQ(drawn("main.pb"), "45:'Go'") << "a text SET is sent also when unchanged";
    ASSERT_EQ(sets("main.pb", "iconpressed", "p.png"), 0);
    // iconpressed alone is an ordinary update: only 51 is sent.
    EXPECT_EQ(drawn("main.pb"), "51:'p.png'");
    // Gaining the icon: the layout, then the geometry again and every item
    // after the layout item.
    ASSERT_EQ(sets("main.pb", "icon", "i.png"), 0);
    // Going from no icon to an icon moves 46 from 0 to 1 (right with icon). The record then
    // repeats 10, even at 0, plus every item after 46 and the geometry 7. The other common items
    // are not repeated.
    EXPECT_EQ(drawn("main.pb"), "46:1 10:0 45:'Go' 50:'i.png' 51:'p.png' 7:1,0,0,1,0,0");
    // An icon replaced by another: the icon alone.
    ASSERT_EQ(sets("main.pb", "icon", "j.png"), 0);
    EXPECT_EQ(drawn("main.pb"), "50:'j.png'");
    ASSERT_EQ(sets("main.pb", "textpos", "top"), 0);
    ASSERT_EQ(seti("main.pb", "rule", 6), 0);
    // textpos top with an icon is 46:4. The rule set in the same round goes out as 10:6 inside
    // that one record.
    EXPECT_EQ(drawn("main.pb"), "46:4 10:6 45:'Go' 50:'j.png' 51:'p.png' 7:1,0,0,1,0,0");
    // The same position again changes nothing.
    ASSERT_EQ(sets("main.pb", "textpos", "top"), 0);
    EXPECT_EQ(drawn("main.pb"), "-");
    // Losing the icon: the layout says no icon.
    ASSERT_EQ(sets("main.pb", "icon", ""), 0);
    // Without an icon the layout is 0 again, even though textpos is still top.
    EXPECT_EQ(drawn("main.pb"), "46:0 10:6 45:'Go' 50:'' 51:'p.png' 7:1,0,0,1,0,0");
    // The rule alone.
    ASSERT_EQ(seti("main.pb", "rule", 2), 0);
    // Once the layout is settled, a rule change sends 10 alone.
    EXPECT_EQ(drawn("main.pb"), "10:2");
}

TEST_F(Buttons, PushButtonLayoutRecordBytes)
{
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    draw_main();
    ASSERT_EQ(sets("main.pb", "icon", "i"), 0);
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    std::string cssid = css(find("main.pb"));
    // CHANGED OBJECT: 46 u(1), 10 s(0), 45 str(), 50 str(i), 51 str(), 7 s(1) s(0) s(0) s(1) s(0) s(0), 0.
    std::string want = u(8) + u(main_->id) + bstr(cssid) + "\x2E\x01\x0A\x00\x2D\x00\x32\x01i\x33\x00"_b +
                       "\x07\x02\x00\x00\x02\x00\x00\x00"_b;
    // The expected bytes are compared with the start of the last browser message, so the CHANGED
    // OBJECT record must open that message. The unsigned 1 of item 46 is the byte 0x01, while the
    // signed 1s of item 7 are 0x02.
    ASSERT_FALSE(browser.empty());
    EXPECT_EQ(browser.back().substr(0, want.size()), want);
}

TEST_F(Buttons, CheckBoxUpdatesAndTheForcedRedraw)
{
    ASSERT_EQ(create("main.ck", "CheckBox"), 0);
    draw_main();
    ASSERT_EQ(seti("main.ck", "active", 1), 0);
    // Toggling active after the first draw is a plain update: only 48 is sent.
    EXPECT_EQ(drawn("main.ck"), "48:1");
    ASSERT_EQ(seti("main.ck", "active", 0), 0);
    EXPECT_EQ(drawn("main.ck"), "48:0") << "an update sends the change, also to 0";
    ASSERT_EQ(sets("main.ck", "text", "Go"), 0);
    EXPECT_EQ(drawn("main.ck"), "45:'Go'");
    // The text position: the rest of the draw is a first draw, common items
    // included; active 0 and rule 0 are not set, so they stay out.
    ASSERT_EQ(sets("main.ck", "textpos", "left"), 0);
    // A textpos change makes the CheckBox redraw as if new: 46, the non-empty text and all of
    // COMMON_FIRST. 48 and 10 stay out because active and rule are still 0.
    EXPECT_EQ(drawn("main.ck"), "46:1 45:'Go' " + COMMON_FIRST);
    EXPECT_TRUE(find("main.ck")->has(O_DRAWN)) << "drawn again after the draw";
    // The forced draw leaves the object clean, so the following draw has nothing for it.
    EXPECT_EQ(drawn("main.ck"), "-");
    ASSERT_EQ(seti("main.ck", "active", 1), 0);
    ASSERT_EQ(seti("main.ck", "rule", 5), 0);
    ASSERT_EQ(sets("main.ck", "fgcolor", "red"), 0);
    ASSERT_EQ(sets("main.ck", "textpos", "right"), 0);
    // Four changes made in one round travel in the one forced record: 10:5 before the text, 48:1,
    // the common items, and fgcolor as 18:red after them.
    EXPECT_EQ(drawn("main.ck"), "46:0 10:5 45:'Go' 48:1 5:,0,0 6:3 7:1,0,0,1,0,0 9:1 12:0 18:red");
    // A text emptied together with the position: the change is still sent.
    ASSERT_EQ(sets("main.ck", "text", ""), 0);
    ASSERT_EQ(sets("main.ck", "textpos", "left"), 0);
    EXPECT_EQ(drawn("main.ck"), "46:1 10:5 45:'' 48:1 5:,0,0 6:3 7:1,0,0,1,0,0 9:1 12:0 18:red");
}

TEST_F(Buttons, CheckBoxForcedRecordBytes)
{
    ASSERT_EQ(create("main.ck", "CheckBox"), 0);
    ASSERT_EQ(sets("main.ck", "text", "Go"), 0);
    draw_main();
    ASSERT_EQ(sets("main.ck", "textpos", "left"), 0);
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    obj *ck = find("main.ck");
    // CHANGED OBJECT: 46 u(1), 45 str(Go), then the common items of a first
    // draw: 5 str() u(0) u(0), 6 u(3), 7 s(1) s(0) s(0) s(1) s(0) s(0),
    // 9 u(1), 12 u(0); then 0 and DRAW SYNC.
    std::string want = u(8) + u(main_->id) + bstr(css(ck)) + "\x2E\x01\x2D\x02Go"_b + "\x05\x00\x00\x00"_b +
                       "\x06\x03\x07\x02\x00\x00\x02\x00\x00\x09\x01\x0C\x00\x00"_b + u(WS_REC_DRAW_SYNC);
    // find is used instead of a prefix compare, so the record may sit anywhere in the message. It
    // must, however, be followed at once by its closing 0 and the DRAW SYNC record.
    ASSERT_FALSE(browser.empty());
    EXPECT_NE(browser.back().find(want), std::string::npos) << ::testing::PrintToString(browser.back());
    // After the forced draw the CheckBox is marked drawn and no longer changed, so it is not sent
    // again.
    EXPECT_TRUE(ck->has(O_DRAWN));
    EXPECT_FALSE(ck->has(O_CHANGED));
}

TEST_F(Buttons, RadioButtonNamesItsGroupOnFirstAndForcedDraws)
{
    ASSERT_EQ(create("main.g", "GroupBox"), 0);
    ASSERT_EQ(create("main.g.r", "RadioButton"), 0);
    const std::string G = std::to_string(find("main.g")->id);
    // A RadioButton inside a GroupBox names the GroupBox's id in 49, not main's.
    EXPECT_EQ(drawn("main.g.r"), "46:0 49:'" + G + "' " + COMMON_FIRST);
    ASSERT_EQ(seti("main.g.r", "active", 1), 0);
    // A plain active update does not repeat 49.
    EXPECT_EQ(drawn("main.g.r"), "48:1");
    ASSERT_EQ(sets("main.g.r", "textpos", "left"), 0);
    // The forced draw caused by textpos repeats 49, together with 48:1 now that active is on.
    EXPECT_EQ(drawn("main.g.r"), "46:1 49:'" + G + "' 48:1 " + COMMON_FIRST);
}

TEST_F(Buttons, RadioGroupsAreTheRadioButtonsOfOneParent)
{
    ASSERT_EQ(create("main.g", "GroupBox"), 0);
    ASSERT_EQ(create("main.g.r1", "RadioButton"), 0);
    ASSERT_EQ(create("main.g.ck", "CheckBox"), 0);
    ASSERT_EQ(create("main.g.r2", "RadioButton"), 0);
    ASSERT_EQ(create("main.r3", "RadioButton"), 0);
    // The CheckBox and r3 are turned on before the first draw, so the checks below can show that
    // they stay on.
    ASSERT_EQ(seti("main.g.ck", "active", 1), 0);
    ASSERT_EQ(seti("main.r3", "active", 1), 0);
    draw_main();
    ASSERT_EQ(seti("main.g.r1", "active", 1), 0);
    // activebtn reads the same for each member of a group: r2 reports r1 once r1 is on.
    EXPECT_EQ(gets("main.g.r2", "activebtn"), "main.g.r1");
    ASSERT_EQ(seti("main.g.r2", "active", 1), 0);
    // Turning r2 on turns r1 off.
    EXPECT_EQ(geti("main.g.r1", "active"), 0);
    EXPECT_EQ(geti("main.g.r2", "active"), 1);
    EXPECT_EQ(gets("main.g.r1", "activebtn"), "main.g.r2");
    EXPECT_EQ(gets("main.g.r2", "activebtn"), "main.g.r2");
    EXPECT_EQ(geti("main.r3", "active"), 1) << "another parent's group is not touched";
    EXPECT_EQ(gets("main.r3", "activebtn"), "main.r3");
    EXPECT_EQ(geti("main.g.ck", "active"), 1) << "a CheckBox is in no group";
    auto recs = draw_main();
    EXPECT_EQ(items_of(recs, find("main.g.r1")), "48:0") << "changed twice: sent as it is now";
    EXPECT_EQ(items_of(recs, find("main.g.r2")), "48:1");
    // r3 is in main's group, not g's, so it got no change and no record.
    EXPECT_EQ(items_of(recs, find("main.r3")), "-");
    // Clearing one button clears only that one.
    ASSERT_EQ(seti("main.g.r2", "active", 0), 0);
    // With r2 off, the group has no active button, and activebtn reads empty for its members.
    EXPECT_EQ(gets("main.g.r1", "activebtn"), "");
    ASSERT_EQ(seti("main.g.r1", "active", 1), 0);
    recs = draw_main();
    EXPECT_EQ(items_of(recs, find("main.g.r1")), "48:1");
    // Both buttons get records: r1 was switched on here, and r2 was switched off by the earlier
    // set.
    EXPECT_EQ(items_of(recs, find("main.g.r2")), "48:0");
    // A deleted button is out of the group.
    Req r;
    r.del(path(r, "main.g.r1"));
    ASSERT_EQ(status_of(call(r)), 0);
    // Deleting r1, the active button, leaves the group without an active button.
    EXPECT_EQ(gets("main.g.r2", "activebtn"), "");
}

TEST_F(Buttons, TopLevelRadioButtonIsAGroupOfOne)
{
    // Objects with no parent each form a group of one, so both stay on together.
    ASSERT_EQ(create("lone", "RadioButton"), 0);
    ASSERT_EQ(create("lone2", "RadioButton"), 0);
    ASSERT_EQ(seti("lone", "active", 1), 0);
    ASSERT_EQ(seti("lone2", "active", 1), 0);
    EXPECT_EQ(geti("lone", "active"), 1);
    EXPECT_EQ(gets("lone", "activebtn"), "lone");
    EXPECT_EQ(gets("lone2", "activebtn"), "lone2");
}

TEST_F(Buttons, StaticTextAndImageUpdates)
{
    ASSERT_EQ(create("main.st", "StaticText"), 0);
    ASSERT_EQ(create("main.im", "Image"), 0);
    draw_main();
    ASSERT_EQ(sets("main.st", "align", "right"), 0);
    ASSERT_EQ(sets("main.im", "url", "a.png"), 0);
    auto recs = draw_main();
    // align right is 47:2. With center as 1 from the first draw and left as 0 below, 47 holds left
    // 0, center 1 and right 2.
    EXPECT_EQ(items_of(recs, find("main.st")), "47:2");
    EXPECT_EQ(items_of(recs, find("main.im")), "22:'a.png'");
    ASSERT_EQ(sets("main.st", "text", "Hi"), 0);
    ASSERT_EQ(sets("main.st", "align", "left"), 0);
    ASSERT_EQ(seti("main.im", "sh", -3), 0);
    ASSERT_EQ(seti("main.im", "rule", 8), 0);
    recs = draw_main();
    EXPECT_EQ(items_of(recs, find("main.st")), "45:'Hi' 47:0");
    // Only sh was set, so 97 carries sw 0 and sh -3; the rule travels in the same record.
    EXPECT_EQ(items_of(recs, find("main.im")), "97:0,-3 10:8");
    ASSERT_EQ(seti("main.im", "scale", 1), 0);
    EXPECT_EQ(drawn("main.im"), "-") << "scale is ignored";
}

// ---------------------------------------------------------------- the ProgressBar

struct percent_case {
    // min, max and value to set, and the percentage text the draw must carry.
    int32_t min, max, value;
    const char *text;
};

TEST_F(Buttons, ProgressBarPercentages)
{
    // Percentages keep up to three decimals, cut rather than rounded, with trailing zeros dropped:
    // 1 of 3 gives 33.333, 2 of 3 gives 66.666, 1 of 100000 gives 0.001, and 1 of 1000000 gives 0.
    // A value above max gives 100% and one below min gives 0%; min equal to or above max gives 0%.
    // The INT32 rows span 2^32 - 1. Value 0 from INT32_MIN is 2^31 of that span, just over 50%.
    // INT32_MAX - 1 is 2^32 - 2 of it, just under 100%, and is cut to 99.999%.
    const std::vector<percent_case> cases = {
        {0, 3, 1, "33.333%"},
        {0, 3, 3, "100%"},
        {0, 3, 4, "100%"},
        {5, 5, 5, "0%"},
        {5, 5, 9, "0%"},
        {0, 100000, 50000, "50%"},
        {0, 100, 0, "0%"},
        {0, 100, -10, "0%"},
        {10, 0, 5, "0%"},
        {0, 3, 2, "66.666%"},
        {-100, 100, 0, "50%"},
        {0, 1000000, 1, "0%"},
        {0, 100000, 1, "0.001%"},
        {INT32_MIN, INT32_MAX, 0, "50%"},
        {INT32_MIN, INT32_MAX, INT32_MAX - 1, "99.999%"},
        {INT32_MIN, INT32_MAX, INT32_MIN + 1, "0%"},
        {INT32_MIN, INT32_MAX, INT32_MAX, "100%"},
        {INT32_MIN, 0, -1, "99.999%"},
        {INT32_MAX - 2, INT32_MAX, INT32_MAX - 1, "50%"},
    };
    ASSERT_EQ(create("main.pg", "ProgressBar"), 0);
    // One draw comes first, so the loop sees plain updates and not a first draw with every item.
    draw_main();
    for (const percent_case &k : cases) {
        // max first when it grows, min first when it falls, so that every
        // case is reached whatever came before.
        ASSERT_EQ(seti("main.pg", "min", INT32_MIN), 0);
        ASSERT_EQ(seti("main.pg", "max", k.max), 0);
        ASSERT_EQ(seti("main.pg", "min", k.min), 0);
        ASSERT_EQ(seti("main.pg", "value", k.value), 0);
        // min, max and value write no items of their own; the draw holds only the percentage 89.
        EXPECT_EQ(drawn("main.pg"), std::string("89:'") + k.text + "'")
            << k.min << " " << k.max << " " << k.value;
    }
}

TEST_F(Buttons, ProgressBarTextPlaceholders)
{
    ASSERT_EQ(create("main.pg", "ProgressBar"), 0);
    ASSERT_EQ(seti("main.pg", "max", 3), 0);
    ASSERT_EQ(seti("main.pg", "value", 1), 0);
    ASSERT_EQ(sets("main.pg", "text", "Loaded %% so far"), 0);
    // The placeholder %% in the text becomes the current percentage. The percentage item 89 is
    // written before the text 45.
    EXPECT_EQ(drawn("main.pg"), "86:0 89:'33.333%' 45:'Loaded 33.333% so far' " + COMMON_FIRST);
    // A new value resends the text that names it.
    ASSERT_EQ(seti("main.pg", "value", 3), 0);
    EXPECT_EQ(drawn("main.pg"), "89:'100%' 45:'Loaded 100% so far'");
    struct text_case {
        const char *text, *drawn;
    };
    // Only a run of exactly two '%' is replaced; single, triple and quadruple runs stay as
    // written. Each separate %% run is replaced, as in '%%/%%'.
    for (const text_case &k : std::vector<text_case>{
             {"50 % off", "50 % off"},
             {"%%", "100%"},
             {"%%%", "%%%"},
             {"%%%% and %%", "%%%% and 100%"},
             {"%%/%%", "100%/100%"},
             {"a % b %% c %%% d", "a % b 100% c %%% d"},
             {"%", "%"},
         }) {
        ASSERT_EQ(sets("main.pg", "text", k.text), 0);
        EXPECT_EQ(drawn("main.pg"), std::string("45:'") + k.drawn + "'") << k.text;
    }
    // A text without placeholder is not resent with the value.
    ASSERT_EQ(sets("main.pg", "text", "50 % off"), 0);
    draw_main();
    ASSERT_EQ(seti("main.pg", "value", 2), 0);
    EXPECT_EQ(drawn("main.pg"), "89:'66.666%'");
    // Indeterminate: no percentage item text; a placeholder still gets the
    // percentage.
    ASSERT_EQ(sets("main.pg", "text", "%%"), 0);
    ASSERT_EQ(seti("main.pg", "indeterminate", 1), 0);
    // Indeterminate empties 89, but the text's %% still shows the last computed percentage, 2 of
    // 3.
    EXPECT_EQ(drawn("main.pg"), "89:'' 45:'66.666%'");
    ASSERT_EQ(seti("main.pg", "orientation", 1), 0);
    // orientation alone sends 86.
    EXPECT_EQ(drawn("main.pg"), "86:1");
}

// ---------------------------------------------------------------- browser answers

TEST_F(Buttons, CheckBoxAndRadioButtonTakeTheBrowsersState)
{
    ASSERT_EQ(create("main.ck", "CheckBox"), 0);
    ASSERT_EQ(create("main.g", "GroupBox"), 0);
    ASSERT_EQ(create("main.g.r1", "RadioButton"), 0);
    ASSERT_EQ(create("main.g.r2", "RadioButton"), 0);
    ASSERT_EQ(create("main.r3", "RadioButton"), 0);
    ASSERT_EQ(seti("main.g.r1", "active", 1), 0);
    ASSERT_EQ(seti("main.r3", "active", 1), 0);
    draw_main();
    obj *ck = find("main.ck"), *r1 = find("main.g.r1"), *r2 = find("main.g.r2");
    // Any value other than 0 is on, also beyond 2^31 - 1.
    struct flip {
        uint32_t v;
        int32_t active;
    };
    // Item code 4 of a browser answer carries the state: 0 is off and anything else is on,
    // including 0x80000000 and 0xFFFFFFFF, which do not fit in an int32_t.
    for (flip f : {flip{1, 1}, flip{0, 0}, flip{0x80000000u, 1}, flip{0, 0}, flip{0xFFFFFFFFu, 1}, flip{7, 1}}) {
        ASSERT_EQ(changed(ck, u(4) + u(f.v)), 0) << f.v;
        EXPECT_EQ(geti("main.ck", "active"), f.active) << f.v;
    }
    // A RadioButton turned on by the browser turns its group partner off, just as a set from the
    // application does, and leaves r3 in main's group alone.
    ASSERT_EQ(changed(r2, u(4) + u(0x80000000u)), 0);
    EXPECT_EQ(geti("main.g.r1", "active"), 0);
    EXPECT_EQ(geti("main.g.r2", "active"), 1);
    EXPECT_EQ(gets("main.g.r1", "activebtn"), "main.g.r2");
    EXPECT_EQ(geti("main.r3", "active"), 1);
    // The browser has shown all this: nothing is sent back.
    auto recs = draw_main();
    EXPECT_EQ(items_of(recs, ck), "-");
    EXPECT_EQ(items_of(recs, r1), "-");
    EXPECT_EQ(items_of(recs, r2), "-");
    ASSERT_EQ(changed(r2, u(4) + u(0)), 0);
    // The browser turning r2 off leaves g without an active button.
    EXPECT_EQ(gets("main.g.r1", "activebtn"), "");
    // A one-time rule with the state.
    ASSERT_EQ(changed(ck, u(2) + sv(12) + u(4) + u(1)), 0);
    // Item code 2, sent before the state, carries a one-time rule, which lands in the common data
    // as rule_once.
    EXPECT_EQ(ck->common->rule_once, 12);
}

TEST_F(Buttons, RuleOverrideInDoResults)
{
    for (auto [name, cls] : {std::pair{"pb", "PushButton"}, {"ck", "CheckBox"}, {"rb", "RadioButton"},
                             {"im", "Image"}, {"ev", "PushButton"}})
        ASSERT_EQ(create(std::string("main.") + name, cls), 0) << cls;
    // Each control gets a distinct rule, so each result below shows whose rule was used.
    for (auto [name, rule] : {std::pair{"pb", 3}, {"ck", 4}, {"rb", 5}, {"im", 6}, {"ev", 9}})
        ASSERT_EQ(seti(std::string("main.") + name, "rule", rule), 0);
    // ev serves as the second object in the DO answers.
    obj *ev = find("main.ev");
    // With the override on: the control's rule and the second object's path,
    // nothing kept for the next DO. CheckBox and RadioButton have it off
    // until the application turns it on.
    for (auto [name, rule] : {std::pair{"pb", 3}, {"im", 6}, {"ck", 4}, {"rb", 5}}) {
        std::string p = std::string("main.") + name;
        // CheckBox and RadioButton start with ruleoverride 0, so it is switched on here;
        // PushButton and Image already have it on.
        if (geti(p, "ruleoverride") == 0) {
            ASSERT_EQ(seti(p, "ruleoverride", 1), 0);
        }
        uint32_t sq = do_main();
        // Command 4 carries the browser's answer to the DO with sequence sq, naming the control
        // and then ev.
        ASSERT_EQ(command(4, do_answer(sq, css(find(p)), css(ev))), 0) << name;
        // With the override on, the result is the control's rule (3 for pb) paired with ev's path,
        // and no rule is left pending.
        EXPECT_EQ(drain().results, do_result(rule, "main.ev")) << name;
        EXPECT_EQ(s->dlg->pending_rule_id, 0u) << name;
    }
    // With the override off: the common result, the second object's own rule
    // and path, and the control is reported at the next DO.
    ASSERT_EQ(seti("main.pb", "ruleoverride", 0), 0);
    uint32_t sq = do_main();
    ASSERT_EQ(command(4, do_answer(sq, css(find("main.pb")), css(ev))), 0);
    EXPECT_EQ(drain().results, do_result(9, "main.ev"));
    // With the override off, the control's id waits in pending_rule_id until the next DO.
    EXPECT_EQ(s->dlg->pending_rule_id, find("main.pb")->id);
    Req r;
    r.do_(r.obj("main"));
    // That next DO from the application reports the pending control with its own rule 3 and path,
    // not a fresh browser round.
    EXPECT_EQ(call(r).results, do_result(3, "main.pb"));
    // Without a second object: the control's own result, whatever the
    // override; a one-time rule from the browser comes first.
    sq = do_main();
    // The answer's items for im carry a one-time rule -2, which is used in place of im's rule 6.
    ASSERT_EQ(command(4, do_answer(sq, css(find("main.im")), "", {{css(find("main.im")), u(2) + sv(-2)}})), 0);
    EXPECT_EQ(drain().results, do_result(-2, "main.im"));
    sq = do_main();
    ASSERT_EQ(command(4, do_answer(sq, css(find("main.ck")), "", {{css(find("main.ck")), u(4) + u(1)}})), 0);
    // The state item in ck's answer is applied as well as producing the result: rule 4 is ck's
    // own, and active becomes 1.
    EXPECT_EQ(drain().results, do_result(4, "main.ck"));
    EXPECT_EQ(geti("main.ck", "active"), 1);
}

// ---------------------------------------------------------------- hostile input

TEST_F(Buttons, MalformedBrowserItemsFailTheMessage)
{
    for (auto [name, cls] : {std::pair{"pb", "PushButton"}, {"ck", "CheckBox"}, {"rb", "RadioButton"},
                             {"st", "StaticText"}, {"im", "Image"}, {"pg", "ProgressBar"}})
        ASSERT_EQ(create(std::string("main.") + name, cls), 0) << cls;
    draw_main();
    struct bad {
        const char *name;
        std::string items;
    };
    const std::string too_long = "\xFF\xFF\xFF\xFF\xFF\x01"_b;  // a varint of six bytes
    // Each answer is wrong for its object: a state item on a PushButton, an unknown or
    // out-of-range code, url, text and percentage items sent for an Image, StaticText or
    // ProgressBar, item 3 on a CheckBox, and a state value longer than the reader takes.
    for (const bad &k : std::vector<bad>{
             {"pb", u(4) + u(1)},
             {"pb", u(99)},
             {"pb", u(0xFFFFFFFFu)},
             {"im", u(22) + bstr("x")},
             {"ck", u(3) + u(1)},
             {"ck", u(4) + too_long},
             {"rb", u(4) + too_long},
             {"st", u(45) + bstr("x")},
             {"pg", u(89) + bstr("1%")},
         }) {
        obj *o = find(std::string("main.") + k.name);
        // Each case gets its own capture, so the log lines of one failure are held apart from the
        // next.
        LogCapture log("D0");
        EXPECT_NE(changed(o, k.items), 0) << k.name;
    }
    // Cut short: a code without its value, a truncated message.
    LogCapture log("D0");
    for (const char *name : {"ck", "rb"}) {
        obj *o = find(std::string("main.") + name);
        // A hand-built command 7 message ends right after item code 4 with no value. The second
        // try adds one byte 0x80, whose high bit promises more bytes that never come.
        std::string m = u(main_->id) + bstr("") + u(1) + bstr(css(o)) + u(4);
        EXPECT_NE(command(7, m), 0) << name;
        EXPECT_NE(command(7, m + "\x80"_b), 0) << name;
    }
    // None of the failed messages changed the state.
    EXPECT_EQ(geti("main.ck", "active"), 0);
    EXPECT_EQ(geti("main.rb", "active"), 0);
}

TEST_F(Buttons, UnknownItemIsLogged)
{
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    draw_main();
    LogCapture log("D0");
    // Code 17 is not an item that a PushButton answer takes. The failure is logged with the
    // object's path and the code.
    EXPECT_NE(changed(find("main.pb"), u(17) + u(1)), 0);
    EXPECT_TRUE(log.has("D0: [7] DLG response failed: 'main.pb' unexpected value type 17")) << ::testing::PrintToString(log.lines());
}

TEST_F(Buttons, HostileApplicationValues)
{
    ASSERT_EQ(create("main.pb", "PushButton"), 0);
    ASSERT_EQ(create("main.pg", "ProgressBar"), 0);
    ASSERT_EQ(create("main.rb", "RadioButton"), 0);
    // Indexes on attributes that take none: status 8.
    for (const char *a : {"text[1]", "text[]", "textpos[4294967295]", "text[-1]"}) {
        Req r;
        // Index brackets on an attribute that takes no index fail with 8 for set and get alike,
        // whether the index is empty, negative or huge.
        r.set_str(path(r, "main.pb"), r.attr(a), "x");
        EXPECT_EQ(status_of(call(r)), 8) << a;
        EXPECT_EQ(get("main.pb", a).status, 8) << a;
    }
    {
        Req r;
        // An index too large for 32 bits gets the same 8.
        r.set_int(path(r, "main.pg"), r.attr("value[99999999999]"), 5);
        EXPECT_EQ(status_of(call(r)), 8);
    }
    // None of the failed sets reached the text.
    EXPECT_EQ(gets("main.pb", "text"), "");
    // Values of the wrong type, and the read-only activebtn.
    EXPECT_EQ(sets("main.pg", "max", "100"), 11);
    // Type mismatches fail with 11, and activebtn, being read-only, fails with 8.
    EXPECT_EQ(seti("main.pb", "icon", 5), 11);
    EXPECT_EQ(sets("main.rb", "activebtn", "main.rb"), 8);
    // Extreme numbers are stored as they are and drawn without overflow.
    EXPECT_EQ(seti("main.pg", "min", INT32_MIN), 0);
    EXPECT_EQ(seti("main.pg", "max", INT32_MAX), 0);
    // value INT32_MAX with min INT32_MIN spans the whole int32 range; the draw below shows 100%
    // without overflow.
    EXPECT_EQ(seti("main.pg", "value", INT32_MAX), 0);
    EXPECT_EQ(geti("main.pg", "min"), INT32_MIN);
    ASSERT_EQ(create("main.im", "Image"), 0);
    EXPECT_EQ(seti("main.im", "sw", INT32_MIN), 0);
    EXPECT_EQ(seti("main.im", "sh", INT32_MAX), 0);
    auto recs = draw_main();
    EXPECT_EQ(items_of(recs, find("main.pg")), "86:0 89:'100%' " + COMMON_FIRST);
    // The Image size values go out unchanged at the int32 limits, before the common items with the
    // Image's border 0.
    EXPECT_EQ(items_of(recs, find("main.im")), "22:'' 97:" + std::to_string(INT32_MIN) + "," +
                                                   std::to_string(INT32_MAX) + " 5:,0,0 6:3 7:1,0,0,1,0,0 9:0 12:0");
    // A long text goes through whole.
    std::string big(100000, 'x');
    // A text of 100000 characters is stored and read back at full length.
    EXPECT_EQ(sets("main.pb", "text", big), 0);
    EXPECT_EQ(gets("main.pb", "text").size(), big.size());
}

}  // namespace
