// The common part of every object: its attributes, the common draw items on
// a first and an update draw with the written mask, the masks after a
// failed write, and the side effects on parents. Messages are read back
// with the browser-side decoder (common item encodings of browser_records.h)
// and, where the bytes matter, compared byte for byte.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "dlg_fixture.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_model.h"

using namespace dlgt;

namespace {

using V = std::vector<std::string>;

// Tests the common part that every dialog object shares: reading and setting its attributes, the
// items it writes on first and update draws, and its behaviour when a write fails. The DlgCommon
// fixture draws a dialog through dlg_draw_dialog into the fixture's captured writer. It decodes
// the last message into one text per record with br::decode and the common item hooks. Attribute
// reads go through dlg_get, via get, geti and gets. Most tests first call build() to make the
// dialog Main with the PushButton Ok. After every start(), dlg_common_cls is pointed at c_common
// again, as SetUp does.
std::string u8(uint32_t v)
{
    std::string o;
    // Writes a base-128 varint, low seven bits first, with the high bit set on every byte but the
    // last; for example, 300 gives 0xAC then 0x02, and anything below 0x80 is a single byte.
    while (v >= 0x80) {
        o.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    o.push_back(static_cast<char>(v));
    return o;
}
// Length-prefixed text as the messages carry it: bs("Main") is the varint 4 followed by the four
// letters.
std::string bs(const std::string &t) { return u8(static_cast<uint32_t>(t.size())) + t; }

// Fixture that puts the real common part in place and adds draw, decode and attribute-read helpers
// over the fixture's session s, writer w and buffer buf.
class DlgCommon : public DlgFixture {
  protected:
    void SetUp() override
    {
        DlgFixture::SetUp();
        dlg_common_cls = &c_common;  // the real common part; the fixture restores its own
    }
    // Restarts with the browser also rendering the ToolBar.
    void start_with_toolbar()
    {
        start_section sec;
        sec.browser.push_back("ToolBar");
        ASSERT_EQ(start(sec), 0);
        // start() restarts the fixture, so the real common part has to be put back here, as in
        // SetUp.
        dlg_common_cls = &c_common;
    }
    // The records of the last message, common items decoded.
    V cmsg()
    {
        if (w.sent.empty()) {
            // ADD_FAILURE lets the test go on; the empty result then makes the caller's comparison
            // fail.
            ADD_FAILURE() << "no message";
            return {};
        }
        std::string err;
        // Only the newest message is decoded; the common hooks turn common items into "n:value"
        // text, which is what the expected strings are written in.
        auto recs = br::decode(w.sent.back(), &err, br::common_hooks());
        if (!recs) {
            ADD_FAILURE() << "undecodable message: " << err;
            return {};
        }
        return br::texts(*recs);
    }
    V cdraw(obj *dd, obj *f = nullptr)
    {
        size_t before = w.sent.size();
        // Every draw must succeed and add exactly one message, so the returned records are those
        // of this draw alone.
        EXPECT_EQ(dlg_draw_dialog(s.get(), dd, f, &buf, false), DLG_OK);
        EXPECT_EQ(w.sent.size(), before + 1) << "one message";
        return cmsg();
    }
    // The CHANGED OBJECT records of a draw of d (header and DRAW SYNC left out).
    V changes(obj *dd)
    {
        V all = cdraw(dd);
        V out;
        // rfind with position 0 tests only the start of a record; the "11" prefix has no trailing
        // space.
        for (const auto &r : all)
            if (r.rfind("8 ", 0) == 0 || r.rfind("7 ", 0) == 0 || r.rfind("11", 0) == 0)
                out.push_back(r);
        return out;
    }
    rq get(obj *o, std::string_view name, int *st)
    {
        rq r;
        r.send = &buf;
        r.name = name;
        // RQ_LAST is set on every request, and the status comes back through st, so callers can
        // check refusals as well as values.
        r.flags = RQ_LAST;
        *st = dlg_get(s.get(), o, &r);
        return r;
    }
    int32_t geti(obj *o, std::string_view name)
    {
        int st;
        rq r = get(o, name, &st);
        EXPECT_EQ(st, DLG_OK) << name;
        EXPECT_EQ(r.v.type, T_INT) << name;
        return r.v.v.i;
    }
    std::string gets(obj *o, std::string_view name)
    {
        int st;
        rq r = get(o, name, &st);
        EXPECT_EQ(st, DLG_OK) << name;
        EXPECT_EQ(r.v.type, T_STRING) << name;
        // The value is built from pointer and length, so embedded NUL bytes survive; the udata
        // test depends on this.
        return std::string(r.v.v.s.p, r.v.v.s.l);
    }
    // Main (Dialog) with the PushButton Ok.
    void build()
    {
        d = dialog("Main");
        b = mk(d, "Ok", CLS_PUSHBUTTON);
    }
    // The dialog's id as text, as it appears in expected records.
    std::string D() { return id(d); }

    obj *d = nullptr, *b = nullptr;
};

// ---------------------------------------------------------------- drawing

TEST_F(DlgCommon, FirstDrawOfDefaultObjectsGoldenBytes)
{
    build();
    // The css names are read before the draw, because the expected bytes embed them.
    std::string dc = css(d), bc = css(b);
    cdraw(d);
    // Default common items: 5 font (no face, size 0, plain), 6 both raster
    // bits, 7 xauto 1 with x, width, yauto 1 with y, height, 9 border, and
    // 12 tab-on-enter clear (sent on a first draw only when clear). Visible, sensitive, tabstop on at depth 0:
    // nothing more. The Dialog has no parent: no item 13 either.
    const char raw[] = "\x05\x00\x00\x00" "\x06\x03" "\x07\x02\x00\x00\x02\x00\x00" "\x09\x01" "\x0C\x00";
    // The size minus one drops only the literal's terminating NUL and keeps the embedded zero
    // bytes; building from the bare pointer would stop at the first zero.
    const std::string items(raw, sizeof raw - 1);
    // Both objects are at their defaults, so the same item bytes follow the dialog and Ok.
    const std::string want = u8(6) + u8(d->id) + bs("Main") +                           // header (fixture)
                             u8(7) + u8(d->id) + bs("") + u8(1) + bs(dc) + items +     // the dialog
                             u8(1) + u8(4) + bs(bc) + items + u8(0) +                  // Ok
                             u8(0) +                                                   // end of the dialog
                             u8(12) + u8(1) + u8(d->id) + u8(0);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0], want);
    // A successful first draw leaves Ok with no change bits and no written-item bits.
    EXPECT_EQ(b->common->change, 0u);
    EXPECT_EQ(b->common->draw_state, 0u);
}

TEST_F(DlgCommon, FirstDrawWritesWhatDiffersFromTheDefaults)
{
    build();
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(g, "Check", CLS_CHECKBOX);
    // The group is made insensitive so that the expected records show how sensitivity is sent at
    // depth 0 and at depth 1.
    ASSERT_EQ(set_int(g, "sensitive", 0), DLG_OK);
    ASSERT_EQ(set_int(b, "visible", 0), DLG_OK);
    ASSERT_EQ(set_int(b, "tabonenter", 1), DLG_OK);
    ASSERT_EQ(set_int(b, "tabstop", 0), DLG_OK);
    ASSERT_EQ(set_int(b, "x", -4), DLG_OK);
    ASSERT_EQ(set_int(b, "xright", 30), DLG_OK);
    ASSERT_EQ(set_int(b, "xauto", 0), DLG_OK);
    ASSERT_EQ(set_int(b, "rmbmask", 6), DLG_OK);
    // The face is sent as a family in lower case, and "a, b" is sent as the words "a b".
    for (auto [name, v] : {std::pair{"fontface", "Monospaced"}, {"fontstyle", "bold"}, {"bgcolor", "#fff"},
                           {"fgcolor", "red"}, {"focuscolor", "blue"}, {"contextmenu", "m"}, {"help", "Press"},
                           {"toolhelp", "Tip"}, {"cssclass", "a, b"}})
        ASSERT_EQ(set_text(b, name, v), DLG_OK) << name;
    ASSERT_EQ(set_int(b, "fontsize", 12), DLG_OK);
    V recs = cdraw(d);
    ASSERT_EQ(recs.size(), 3u);
    // The items that every object at its defaults carries.
    const std::string dflt = " 5:,0,0 6:3 7:1,0,0,1,0,0 9:1";
    // With xauto 0, x -4 and xright 30, item 7 reads 0,-4,30 followed by the default y part; Ok
    // also carries 13, 16 and 21 because visible, tabstop and contextmenu differ from their
    // defaults.
    EXPECT_EQ(recs[1], "7 " + D() + " '' {1 " + css(d) + dflt + " 12:0" +
                           " {4 " + css(b) + " 4:a b 5:monospace,12,1 6:3 7:0,-4,30,1,0,0 9:1 13:0 16:0"
                           " 17:#fff 18:red 19:blue 20:6 21:1 23:Press 24:Tip}" +
                           " {2 " + css(g) + dflt + " 14:0 12:0" +      // insensitive at depth 0
                           " {3 " + css(c) + dflt + " 14:3 12:0}}}")   // sensitive at depth 1
        << recs[1];
}

TEST_F(DlgCommon, UpdateDrawSendsExactlyTheChangedItems)
{
    struct tc {
        const char *what;
        std::function<int(DlgCommon &, obj *)> set;
        // An empty items string means a record that names the object but carries no common item,
        // as in the rule case.
        std::string items;  // of the CHANGED OBJECT record; "none": no record
    };
    const std::vector<tc> cases = {
        {"x", [this](DlgCommon &, obj *o) { return set_int(o, "x", 5); }, "7:1,5,0,1,0,0"},
        {"x unchanged", [this](DlgCommon &, obj *o) { return set_int(o, "xleft", 0); }, "none"},
        {"width", [this](DlgCommon &, obj *o) { return set_int(o, "w", 80); }, "7:1,0,80,1,0,0"},
        {"xauto -1", [this](DlgCommon &, obj *o) { return set_int(o, "xright", 9) | set_int(o, "xauto", -1); },
         "7:-1,9,0,1,0,0"},
        {"yauto 0", [this](DlgCommon &, obj *o) { return set_int(o, "ybottom", 7) | set_int(o, "yauto", 0); },
         "7:1,0,0,0,0,7"},
        {"height", [this](DlgCommon &, obj *o) { return set_int(o, "height", 3); }, "7:1,0,0,1,0,3"},
        {"raster 0", [this](DlgCommon &, obj *o) { return set_int(o, "raster", 0); }, "6:0 7:1,0,0,1,0,0"},
        {"posraster 0", [this](DlgCommon &, obj *o) { return set_int(o, "posraster", 0); }, "6:2 7:1,0,0,1,0,0"},
        {"raster 1 when on", [this](DlgCommon &, obj *o) { return set_int(o, "raster", 1); }, "none"},
        {"fontsize", [this](DlgCommon &, obj *o) { return set_int(o, "fontsize", 14); }, "5:,14,0"},
        {"fontsize negative", [this](DlgCommon &, obj *o) { return set_int(o, "fontsize", -3); }, "none"},
        {"fontface", [this](DlgCommon &, obj *o) { return set_text(o, "fontface", "Serif"); }, "5:serif,0,0"},
        {"fontstyle", [this](DlgCommon &, obj *o) { return set_text(o, "fontstyle", "ITALIC, Bold"); }, "5:,0,3"},
        {"fontstyle plain", [this](DlgCommon &, obj *o) { return set_text(o, "fontstyle", "Plain"); }, "none"},
        {"border", [this](DlgCommon &, obj *o) { return set_int(o, "border", 0); }, "9:0"},
        {"visible", [this](DlgCommon &, obj *o) { return set_int(o, "visible", 0); }, "13:0"},
        {"sensitive", [this](DlgCommon &, obj *o) { return set_int(o, "sensitive", 0); }, "14:0"},
        {"tabonenter", [this](DlgCommon &, obj *o) { return set_int(o, "traversecr", 1); }, "12:1"},
        {"tabstop", [this](DlgCommon &, obj *o) { return set_int(o, "tabstop", 0); }, "16:0"},
        {"bgcolor", [this](DlgCommon &, obj *o) { return set_text(o, "bgc", "red"); }, "17:red"},
        {"bgc integer", [this](DlgCommon &, obj *o) { return set_int(o, "bgc", 3); }, "none"},
        {"fgcolor", [this](DlgCommon &, obj *o) { return set_text(o, "fgcolor", "blue"); }, "18:blue"},
        {"focuscolor", [this](DlgCommon &, obj *o) { return set_text(o, "focuscolor", "x"); }, "19:x"},
        {"rmbmask", [this](DlgCommon &, obj *o) { return set_int(o, "rmbmask", 13); }, "20:5"},
        {"contextmenu", [this](DlgCommon &, obj *o) { return set_text(o, "contextmenu", "m"); }, "21:1"},
        {"help", [this](DlgCommon &, obj *o) { return set_text(o, "help", "h"); }, "23:h"},
        {"toolhelp", [this](DlgCommon &, obj *o) { return set_text(o, "toolhelp", "t"); }, "24:t"},
        {"cssclass", [this](DlgCommon &, obj *o) { return set_text(o, "cssclass", "a b"); }, "4:a b"},
        {"rule (the classes write item 10)", [this](DlgCommon &, obj *o) { return set_int(o, "rule", 4); }, ""},
        {"ignored names", [this](DlgCommon &, obj *o) { return set_int(o, "wmin", 4) | set_int(o, "kbind", 1); }, "none"},
        {"udata", [this](DlgCommon &, obj *o) { return set_int(o, "udata", 1); }, "none"},
    };
    // Each case restarts and rebuilds, so every case meets a freshly drawn Ok; the first draw
    // consumes the first-draw state, so the next draw is an update.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(start(start_section{}), 0);
        dlg_common_cls = &c_common;
        build();
        cdraw(d);
        ASSERT_EQ(c.set(*this, b), DLG_OK);
        V got = changes(d);
        if (c.items == "none")
            EXPECT_EQ(got, V{});
        else
            EXPECT_EQ(got, V{"8 " + D() + " " + css(b) + (c.items.empty() ? "" : " " + c.items)});
        // The update draw clears the change bits, and a second draw sends nothing.
        EXPECT_EQ(b->common->change, 0u);
        EXPECT_EQ(changes(d), V{}) << "sent once";
    }
    // A text SET always counts: the same font name again is sent again.
    ASSERT_EQ(set_text(b, "fontface", "Dialog"), DLG_OK);
    // "Dialog" maps to sans-serif, as FontFamilies also checks.
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(b) + " 5:sans-serif,0,0"});
    ASSERT_EQ(set_text(b, "fontface", "Dialog"), DLG_OK);
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(b) + " 5:sans-serif,0,0"});
}

TEST_F(DlgCommon, CssidIsPendingUntilTheDrawSendsIt)
{
    build();
    cdraw(d);
    const std::string old = css(b);
    // A generated cssid is "vx-i" followed by the object id.
    ASSERT_EQ(old, "vx-i" + std::to_string(b->id));
    // The reserved prefix is refused even in upper case.
    EXPECT_EQ(set_text(b, "cssid", "VX-main"), DLG_E_VALUE);
    EXPECT_EQ(gets(b, "cssid"), "") << "a generated cssid reads empty";
    ASSERT_EQ(set_text(b, "cssid", "main"), DLG_OK);
    EXPECT_EQ(gets(b, "cssid"), "main");
    // The lookup keeps the old cssid until a draw has sent the new one.
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, old), b) << "the browser still knows the old one";
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "main"), nullptr);
    // The record still names Ok by its old cssid and carries the new cssid as item 2; after the
    // draw, the lookups swap.
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + old + " 2:main"});
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "main"), b);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, old), nullptr);
    ASSERT_EQ(set_int(b, "x", 1), DLG_OK);
    // Later records use the new cssid.
    EXPECT_EQ(changes(d), V{"8 " + D() + " main 7:1,1,0,1,0,0"});
    // An empty cssid returns the object to its generated one.
    ASSERT_EQ(set_text(b, "cssid", ""), DLG_OK);
    // The reset is sent under the cssid that the browser knows, with an empty item 2.
    EXPECT_EQ(changes(d), V{"8 " + D() + " main 2:"});
    EXPECT_EQ(css(b), old);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, old), b);
}

TEST_F(DlgCommon, CssclassSendsTheWordsDroppedAndAdded)
{
    build();
    // A comma separates words as well as a space does.
    ASSERT_EQ(set_text(b, "cssclass", "a,b"), DLG_OK);
    V first = cdraw(d);
    EXPECT_NE(first[1].find("{4 " + css(b) + " 4:a b 5:"), std::string::npos) << first[1];
    ASSERT_EQ(set_text(b, "cssclass", "b c"), DLG_OK);
    // Going from {a, b} to {b, c} sends the dropped word a as item 3 and the added word c as item
    // 4; b is left out.
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(b) + " 3:a 4:c"});
    ASSERT_EQ(set_text(b, "cssclass", ""), DLG_OK);
    // Clearing the class drops every word that was sent before.
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(b) + " 3:b c"});
    // Words of more than two characters must not take the reserved prefix.
    EXPECT_EQ(set_text(b, "cssclass", "ok vx-x"), DLG_E_VALUE);
    // "vx" alone has only two characters, so it is accepted.
    EXPECT_EQ(set_text(b, "cssclass", "vx ok"), DLG_OK);
    EXPECT_EQ(gets(b, "cssclass"), "vx ok");
    // A redraw (the browser starts over) lists every word again.
    dlg_redraw(s.get(), d->id);
    V again = cdraw(d);
    EXPECT_NE(again[1].find("{4 " + css(b) + " 4:vx ok 5:"), std::string::npos) << again[1];
}

// A Dialog stand-in that writes raster, geometry (31) and rule itself, in
// its own order, and suppresses the tool help.
int dialog_draw_own(ssn *s, obj *o, dctx *c)
{
    // Children write nothing of their own; only the top-level dialog takes this path.
    if (o->parent)
        return DLG_OK;
    // Marking the tool help as written makes the common draw leave item 24 out.
    o->common->draw_state |= CW_TOOLHELP;
    // Each common_put_item writes one item and stops the chain at its first failure; as the test
    // below shows, the common draw does not write these items again.
    int st = common_put_item(s, o, c, 6);
    if (st == DLG_OK)
        st = common_put_item(s, o, c, 31);
    // The rule is written only when it is nonzero.
    if (st == DLG_OK && o->common->rule != 0)
        st = common_put_item(s, o, c, 10);
    return st;
}

TEST_F(DlgCommon, WrittenMaskLeavesOutWhatTheClassWrote)
{
    // Replaces the Dialog class's draw method in the test class table, so the class writes its own
    // items first.
    test_classes[CLS_DIALOG].m.draw = dialog_draw_own;
    build();
    ASSERT_EQ(set_int(d, "rule", -3), DLG_OK);
    ASSERT_EQ(set_int(d, "width", 40), DLG_OK);
    ASSERT_EQ(set_text(d, "toolhelp", "tip"), DLG_OK);
    V recs = cdraw(d);
    // Only the dialog's own items, before Ok's record, are compared: the class items 6, 31 and 10
    // come first in the class's order, then the common items it did not write; 31 replaces item 7.
    EXPECT_EQ(recs[1].substr(0, recs[1].find(" {4")),
              "7 " + D() + " '' {1 " + css(d) + " 6:3 31:0,0,40,0 10:-3 5:,0,0 9:1 12:0")
        << "no second 6 or 7, no 24";
    EXPECT_EQ(d->common->draw_state, 0u) << "cleared once the draw succeeded";
    // An update: the class asks for its items again, but only the changed
    // geometry goes out (raster and rule are unchanged); the common draw
    // adds the font.
    ASSERT_EQ(set_int(d, "height", 9), DLG_OK);
    ASSERT_EQ(set_int(d, "fontsize", 10), DLG_OK);
    // Only the changed geometry is sent again; item 6 and item 10 are unchanged and stay out.
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(d) + " 31:0,0,40,9 5:,10,0"});
    // A changed rule is sent again, in the class's place for it.
    ASSERT_EQ(set_int(d, "rule", 4), DLG_OK);
    EXPECT_EQ(changes(d), V{"8 " + D() + " " + css(d) + " 10:4"});
}

TEST_F(DlgCommon, ChildOfAToolBarGetsWidthAndHeight)
{
    start_with_toolbar();
    obj *dd = dialog("Main");
    obj *tb = mk(dd, "Tools", CLS_TOOLBAR);
    obj *p = mk(tb, "Cut", CLS_PUSHBUTTON);
    ASSERT_EQ(set_int(p, "width", 24), DLG_OK);
    ASSERT_EQ(set_int(p, "h", 16), DLG_OK);
    V recs = cdraw(dd);
    // A ToolBar child carries width and height as item 8, and no item 7.
    EXPECT_NE(recs[1].find("{4 " + css(p) + " 5:,0,0 6:3 8:24,16 9:1 12:0}"), std::string::npos) << recs[1];
    ASSERT_EQ(set_int(p, "x", 3), DLG_OK);
    V upd = changes(dd);
    // Changing x still sends item 8, which holds only the width and height 24,16.
    EXPECT_EQ(upd, V{"8 " + id(dd) + " " + css(p) + " 8:24,16"});
}

// A buffer with room for only so many more bytes: its memory is reserved
// address space, so the next append beyond the room fails as a buffer that
// cannot grow does.
class tight_buf {
  public:
    explicit tight_buf(size_t room)
    {
        // MAP_NORESERVE reserves address space without backing it; used is set so that only room
        // bytes remain, and allocated is the largest size, so the buffer cannot grow.
        map_ = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // If the mapping fails, b stays empty, and ok() reports the failure.
        if (map_ == MAP_FAILED)
            return;
        b.reset(new srv_buf);
        b->data = static_cast<char *>(map_);
        b->allocated = static_cast<uint32_t>(SIZE);
        b->used = static_cast<uint32_t>(SIZE - room);
    }
    ~tight_buf()
    {
        if (b)
            b->data = nullptr;  // not malloc's
        // b is released before the memory is unmapped.
        b.reset();
        if (map_ != MAP_FAILED)
            munmap(map_, SIZE);
    }
    bool ok() const { return map_ != MAP_FAILED; }

    srv_buf_ptr b;

  private:
    static constexpr size_t SIZE = UINT32_MAX - 1024;  // the largest buffer
    void *map_ = MAP_FAILED;
};

TEST_F(DlgCommon, MasksStayAfterAFailedWrite)
{
    build();
    cdraw(d);
    ASSERT_EQ(set_text(b, "cssid", "next"), DLG_OK);
    ASSERT_EQ(set_text(b, "cssclass", "k"), DLG_OK);
    ASSERT_EQ(set_int(b, "x", 2), DLG_OK);
    ASSERT_EQ(set_text(b, "help", "h"), DLG_OK);
    // A written-item bit is set by hand to check that a failed write leaves it in place.
    b->common->draw_state = CW_TOOLHELP;
    const uint32_t change = b->common->change;
    // The four SETs above set exactly these four change bits.
    EXPECT_EQ(change, CC_CSSID | CC_CSSCLASS | CC_GEOMETRY | CC_HELP);
    // Each room is too small for the whole record, so the write fails, each time after a different
    // number of bytes.
    for (size_t room : {size_t{0}, size_t{3}, size_t{9}, size_t{14}}) {
        SCOPED_TRACE(room);
        tight_buf tb(room);
        // A mapping of almost 4 GiB cannot succeed in a 32-bit process, so there the test is
        // skipped.
        if (!tb.ok() && sizeof(void *) == 4)
            GTEST_SKIP() << "a buffer at its 4 GiB limit does not fit in a 32-bit address space";
        ASSERT_TRUE(tb.ok());
        dctx c{&tb.b, DRAW_UPDATE, 0, d->id};
        // Calls the common draw directly, without dlg_draw_dialog, so that only the common part's
        // write meets the tight buffer.
        EXPECT_EQ(c_common.m.draw(s.get(), b, &c), DLG_E_MEMORY);
        // After a failure, nothing is cleared: the change bits, the written bits and the pending
        // cssid stay, and no class word counts as sent.
        EXPECT_EQ(b->common->change, change);
        EXPECT_EQ(b->common->draw_state, uint32_t{CW_TOOLHELP});
        EXPECT_TRUE(b->common->has_pending_cssid);
        EXPECT_EQ(b->common->sent_cssclass, "");
    }
    // A draw that can write sends all of it.
    b->common->draw_state = 0;
    // The record is still named by the generated cssid, because the new one was never sent.
    EXPECT_EQ(changes(d), V{"8 " + D() + " vx-i" + std::to_string(b->id) + " 2:next 4:k 7:1,2,0,1,0,0 23:h"});
}

TEST_F(DlgCommon, FailedDrawOfAChildLeavesTheParentWholeForTheNextDraw)
{
    build();
    cdraw(d);
    ASSERT_EQ(set_int(d, "x", 7), DLG_OK);
    obj *c = mk(d, "Late", CLS_CHECKBOX);
    // The fixture's writer is made to fail when it draws the newly added child.
    w.fail_draw_of = static_cast<int>(c->id);
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, nullptr, &buf, false), DLG_E_MEMORY);
    w.fail_draw_of = 0;
    // The next draw sends the dialog with all its default items plus x 7, not only the change.
    V recs = cdraw(d);
    EXPECT_NE(recs[1].find("7 " + D() + " '' {1 " + css(d) + " 5:,0,0 6:3 7:1,7,0,1,0,0"), std::string::npos)
        << recs[1];
}

// ---------------------------------------------------------------- attributes

TEST_F(DlgCommon, AttributeValuesAndRefusals)
{
    build();
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(g, "Check", CLS_CHECKBOX);
    // xauto and yauto take only -1, 0 and 1.
    EXPECT_EQ(set_int(b, "xauto", 2), DLG_E_VALUE);
    EXPECT_EQ(set_int(b, "yauto", -2), DLG_E_VALUE);
    // A repeated word is refused, and the style stays as it was.
    EXPECT_EQ(set_text(b, "fontstyle", "bold italic BOLD"), DLG_E_VALUE);
    EXPECT_EQ(gets(b, "fontstyle"), "plain");
    ASSERT_EQ(set_text(b, "fontstyle", "ITALIC, bold"), DLG_OK);
    // Words are case-insensitive and are read back in a fixed order, in lower case, without
    // commas.
    EXPECT_EQ(gets(b, "fontstyle"), "bold italic");
    ASSERT_EQ(set_text(b, "fontstyle", "underline"), DLG_OK);
    // An unknown word is accepted and leaves the style plain.
    EXPECT_EQ(gets(b, "fontstyle"), "plain");
    // raster and sizeraster read the same value, and raster 0 leaves posraster set.
    ASSERT_EQ(set_int(b, "sizeraster", 0), DLG_OK);
    EXPECT_EQ(geti(b, "raster"), 0);
    ASSERT_EQ(set_int(b, "raster", 0), DLG_OK);
    EXPECT_EQ(geti(b, "posraster"), 1) << "raster 0 leaves a single raster bit";
    ASSERT_EQ(set_int(b, "raster", 1), DLG_OK);
    EXPECT_EQ(geti(b, "sizeraster"), 1);
    EXPECT_EQ(geti(b, "fontsize"), 0);
    // A negative size is accepted but reads back as 0, and in an update it sends nothing.
    ASSERT_EQ(set_int(b, "fontsize", -5), DLG_OK);
    EXPECT_EQ(geti(b, "fontsize"), 0);
    // udata: an integer, a text, then removed.
    ASSERT_EQ(set_int(b, "udata", 5), DLG_OK);
    EXPECT_EQ(geti(b, "udata"), 5);
    ASSERT_EQ(set_text(b, "udata", std::string_view("a\0b", 3)), DLG_OK);
    EXPECT_EQ(gets(b, "udata"), std::string("a\0b", 3));
    // An empty text removes udata, and it then reads as T_NONE.
    ASSERT_EQ(set_text(b, "udata", ""), DLG_OK);
    int st;
    EXPECT_EQ(get(b, "udata", &st).v.type, T_NONE);
    // Names, paths and neighbours.
    EXPECT_EQ(gets(d, "first"), "Main.Ok");
    EXPECT_EQ(gets(b, "first"), "") << "not a container";
    EXPECT_EQ(gets(b, "next"), "Main.Group");
    EXPECT_EQ(gets(g, "next"), "");
    EXPECT_EQ(gets(c, "path"), "Main.Group.Check");
    EXPECT_EQ(gets(b, "borderstyle"), "solid");
    EXPECT_EQ(gets(b, "clipboardcontextmenu"), "");
    EXPECT_EQ(geti(b, "kbcode"), 0);
    EXPECT_EQ(geti(b, "rulekey"), 0);
    EXPECT_EQ(geti(b, "mouseclickcount"), 0);
    EXPECT_EQ(geti(b, "tabstop"), 1);
    EXPECT_EQ(geti(b, "border"), 1);
    // Renaming.
    b->flags = static_cast<uint16_t>(b->flags & ~O_CHANGED);
    // "GROUP" clashes with "Group", so names are compared without case; a 256-character name is
    // refused with DLG_E_NO_OBJECT.
    EXPECT_EQ(set_text(b, "id", "GROUP"), DLG_E_EXISTS);
    EXPECT_EQ(set_text(b, "id", ""), DLG_E_VALUE);
    EXPECT_EQ(set_text(b, "id", std::string(256, 'n')), DLG_E_NO_OBJECT);
    ASSERT_EQ(set_text(b, "id", "Yes"), DLG_OK);
    EXPECT_EQ(gets(b, "id"), "Yes");
    EXPECT_FALSE(b->has(O_CHANGED)) << "the name is not sent";
    // Reading only.
    EXPECT_EQ(set_text(b, "path", "x"), DLG_E_ATTRIBUTE);
    EXPECT_EQ(set_int(b, "rulekey", 1), DLG_E_ATTRIBUTE);
    // Integers and texts only where the table takes them.
    EXPECT_EQ(set_text(b, "x", "1"), DLG_E_VALUE);
    EXPECT_EQ(set_int(b, "help", 1), DLG_E_VALUE);
}

TEST_F(DlgCommon, FocusAndVisibleOfDialogsAndTheirObjects)
{
    build();
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    EXPECT_EQ(geti(c, "focus"), 0);
    // Any value moves the focus to c, and focusobj then names c.
    ASSERT_EQ(set_int(c, "focus", 0), DLG_OK) << "the value is not looked at";
    EXPECT_EQ(geti(c, "focus"), 1);
    EXPECT_EQ(gets(b, "focusobj"), "Main.Check");
    // The dialog of the last DO drops its pending rule object.
    s->dlg->current_id = d->id;
    s->dlg->pending_rule_id = b->id;
    ASSERT_EQ(set_int(b, "focus", 1), DLG_OK);
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
    EXPECT_EQ(gets(d, "focusobj"), "Main.Ok");
    // Nothing can take the focus.
    ASSERT_EQ(set_int(b, "sensitive", 0), DLG_OK);
    ASSERT_EQ(set_int(c, "visible", 0), DLG_OK);
    // Ok is insensitive and Check is invisible, so no object can take the focus.
    EXPECT_EQ(set_int(b, "focus", 1), DLG_E_NO_FOCUS);
    // A top-level object that is no Dialog has neither focus nor visible.
    obj *t = mk(nullptr, "Loose", CLS_PUSHBUTTON);
    EXPECT_EQ(set_int(t, "focus", 1), DLG_E_VALUE);
    EXPECT_EQ(set_int(t, "visible", 0), DLG_E_VALUE);
    int st;
    get(t, "focus", &st);
    EXPECT_EQ(st, DLG_E_VALUE);
    // A Dialog: visible 1 does not open it; visible 0 closes it.
    EXPECT_EQ(set_int(d, "visible", 1), DLG_OK);
    EXPECT_FALSE(d->has(O_VISIBLE));
    cdraw(d);
    ASSERT_TRUE(d->has(O_VISIBLE));
    s->dlg->pending_rule_id = b->id;
    ASSERT_EQ(set_int(d, "visible", 0), DLG_OK);
    EXPECT_FALSE(d->has(O_VISIBLE));
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
    obj *other = dialog("Other");
    V recs = cdraw(other);
    // Drawing another dialog first sends the record that closes Main.
    EXPECT_EQ(recs[0], "11 " + D()) << "closed";
}

TEST_F(DlgCommon, ParentsThatLayOutTheirChildrenAreSentAgain)
{
    build();
    obj *lb = mk(d, "List", CLS_LISTBOX);
    obj *col = mk(lb, "Col", CLS_CHECKBOX);
    obj *tab = mk(d, "Tabs", CLS_TABBOX);
    obj *page = mk(tab, "Page", CLS_GROUPBOX);
    cdraw(d);
    struct tc {
        const char *what;
        obj *parent;
        std::function<int()> set;
    };
    // Each case changes a child whose parent lays out its children; the parent must be marked
    // O_CHANGED, and the draw must clear the mark.
    const std::vector<tc> cases = {
        {"visible in a ListBox", lb, [&] { return set_int(col, "visible", 0); }},
        {"width in a ListBox", lb, [&] { return set_int(col, "width", 5); }},
        {"bgcolor in a ListBox", lb, [&] { return set_text(col, "bgcolor", "red"); }},
        {"font in a ListBox", lb, [&] { return set_int(col, "fontsize", 9); }},
        {"sensitive in a TabBox", tab, [&] { return set_int(page, "sensitive", 0); }},
        {"font in a TabBox", tab, [&] { return set_text(page, "fontstyle", "bold"); }},
        {"visible in a TabBox", tab, [&] { return set_int(page, "visible", 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.set(), DLG_OK);
        EXPECT_TRUE(c.parent->has(O_CHANGED));
        cdraw(d);
        EXPECT_FALSE(c.parent->has(O_CHANGED));
    }
    // An unchanged value marks no one.
    ASSERT_EQ(set_int(col, "width", 5), DLG_OK);
    EXPECT_FALSE(lb->has(O_CHANGED));
    EXPECT_FALSE(col->has(O_CHANGED));
}

TEST_F(DlgCommon, CopyTakesTheSettingsButNotTheCssid)
{
    build();
    ASSERT_EQ(set_text(b, "cssid", "orig"), DLG_OK);
    ASSERT_EQ(set_text(b, "help", "h"), DLG_OK);
    ASSERT_EQ(set_int(b, "rule", 8), DLG_OK);
    ASSERT_EQ(set_int(b, "udata", 3), DLG_OK);
    ASSERT_EQ(set_int(b, "focus", 1), DLG_OK);
    obj *cp = nullptr;
    // Copies Ok into Main under the name "Copy".
    ASSERT_EQ(dlg_obj_copy(s.get(), &cp, d, b, "Copy", 0), DLG_OK);
    EXPECT_EQ(gets(cp, "help"), "h");
    EXPECT_EQ(geti(cp, "rule"), 8);
    EXPECT_EQ(geti(cp, "udata"), 3);
    // The copy gets a generated cssid, not "orig".
    EXPECT_EQ(gets(cp, "cssid"), "");
    EXPECT_EQ(css(cp), "vx-i" + std::to_string(cp->id));
    // Ok had the focus, so its copy takes the focus.
    EXPECT_EQ(gets(d, "focusobj"), "Main.Copy") << "the copy of the focus object takes the focus";
}

TEST_F(DlgCommon, FontFamilies)
{
    // The lookup ignores case, and an unknown face comes back unchanged.
    for (auto [face, family] : {std::pair{"serif", "serif"}, {"SansSerif", "sans-serif"}, {"DIALOG", "sans-serif"},
                                {"Monospaced", "monospace"}, {"dialoginput", "monospace"}, {"Fira", "Fira"}})
        EXPECT_EQ(common_font_family(face), family) << face;
}

}  // namespace
