// Drawing the dialog model in the browser: DRAW and DO messages, the update
// walk, focus, forwarding, resynchronisation, CLOSE ALL, DO END and POPUP.
// The messages are read back with the browser-side decoder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "dlg_fixture.h"
#include "web/webd2/dlg/dlg_model.h"

using namespace dlgt;

namespace {

using V = std::vector<std::string>;

// Adds a fixed dialog tree and the record strings the tests compare against; build must run before
// D or whole, since both read the pointers it sets, which stay null until then.
class DlgDraw : public DlgFixture {
  protected:
    // Main (Dialog) > Group (GroupBox) > Check (CheckBox), and Text
    // (StaticText, which the browser does not render) in Main.
    void build()
    {
        d = dialog("Main");
        part(d).label = "Title";
        g = mk(d, "Group", CLS_GROUPBOX);
        c = mk(g, "Check", CLS_CHECKBOX);
        part(c).label = "Ok";
        // Text is a StaticText, a class this fixture's browser cannot render, so it never shows up
        // in whole() even though it is part of the model.
        t = mk(d, "Text", CLS_STATICTEXT);
    }
    std::string D() { return id(d); }
    // Reads ws_seq when called, so it reflects the sequence of the most recent DRAW SYNC or DO
    // record, not the one current when the test started.
    std::string seq() { return "seq=" + std::to_string(s->dlg->ws_seq); }
    std::string whole()
    {
        // Record 7 with an empty parent cssid carries the whole dialog; the braces nest by browser
        // class number (1 Dialog, 2 GroupBox, 3 CheckBox), and item 2 is the label.
        return "7 " + D() + " '' {1 " + css(d) + " 2:Title {2 " + css(g) + " {3 " + css(c) + " 2:Ok}}}";
    }

    obj *d = nullptr, *g = nullptr, *c = nullptr, *t = nullptr;
};

TEST_F(DlgDraw, FirstDrawSendsTheDialogWholeThenOnlyChanges)
{
    LogCapture log("D2");
    build();
    // First draw: header 6 with the dialog name, the whole tree, then DRAW SYNC under sequence 1.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", whole(), "12 seq=1 " + D()}));
    EXPECT_TRUE(log.has("D2: [7] NOTE Cannot render 'Main.Text', UI class 'StaticText' not found"));
    // Text counts as drawn although nothing was sent for it, so its later changes produce no
    // record.
    EXPECT_TRUE(d->has(O_DRAWN) && g->has(O_DRAWN) && c->has(O_DRAWN) && t->has(O_DRAWN));
    // The DRAW goes out unheld; compare DoEndAndSequence, where dlg_do_end with true leaves the
    // last send held.
    EXPECT_FALSE(w.sent_held.back());

    // One SET: one CHANGED OBJECT record.
    EXPECT_EQ(set_int(c, "value", 5), DLG_OK);
    // The CHANGED OBJECT record carries the label together with the new value 3:5, and each draw
    // moves the sequence on by one, here from 1 to 2.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "8 " + D() + " " + css(c) + " 2:Ok 3:5", "12 seq=2 " + D()}));
    // Nothing changed: header and DRAW SYNC only.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "12 seq=3 " + D()}));
    // The object the browser lacks changes: still nothing for it.
    EXPECT_EQ(set_text(t, "label", "x"), DLG_OK);
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "12 seq=4 " + D()}));
    // The note about the unrenderable class is logged at the first draw only, not again on later
    // draws.
    EXPECT_EQ(log.count("D2: [7] NOTE Cannot render 'Main.Text', UI class 'StaticText' not found"), 1);
}

TEST_F(DlgDraw, CommonItemsAndNewChildrenOfDrawnObjects)
{
    build();
    draw(d);
    ASSERT_EQ(set_int(g, "common", 9), DLG_OK);
    obj *p = mk(g, "Push", CLS_PUSHBUTTON);
    // The common item shows as 20:9 on the group; the new push button arrives in its own record 7
    // whose parent cssid is the group's, holding only itself as browser class 4.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "8 " + D() + " " + css(g) + " 20:9",
                          "7 " + D() + " '" + css(g) + "' {4 " + css(p) + "}", "12 seq=2 " + D()}));
}

TEST_F(DlgDraw, DeletedObjects)
{
    build();
    obj *early = mk(g, "Early", CLS_CHECKBOX);
    // Deleted before any draw: the following draw sends no record for it, and afterwards its id no
    // longer resolves.
    ASSERT_EQ(dlg_obj_delete(s.get(), early), DLG_OK);
    uint32_t early_id = early->id;
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", whole(), "12 seq=1 " + D()}))
        << "deleted before it was drawn: nothing";
    EXPECT_EQ(dlg_obj_by_id(s.get(), early_id), nullptr);

    // The cssid and id are kept beforehand because c is freed by the draw that reports its
    // deletion.
    std::string cc = css(c);
    uint32_t cid = c->id;
    obj *late = mk(g, "Late", CLS_CHECKBOX);
    ASSERT_EQ(dlg_obj_delete(s.get(), late), DLG_OK);
    ASSERT_EQ(dlg_obj_delete(s.get(), c), DLG_OK);
    // Only c, which the browser has, gets a DELETE record 9; Late was never drawn, so it leaves
    // without a record.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "9 " + D() + " " + cc, "12 seq=2 " + D()}));
    EXPECT_EQ(dlg_obj_by_id(s.get(), cid), nullptr);
    EXPECT_TRUE(g->children.empty());
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", "12 seq=3 " + D()})) << "then gone";
}

TEST_F(DlgDraw, ClosedDialogs)
{
    build();
    obj *d2 = dialog("Second");
    obj *d3 = dialog("Never");
    draw(d);
    draw(d2);
    // The last drawn dialog moves to the front of top; index 2 follows the two entries top always
    // keeps here, as the size checks in CloseAll and DeletedDialogsAreFreedAtResync show.
    EXPECT_EQ(s->dlg->top[2].get(), d2) << "the drawn dialog is in front";
    uint32_t d3id = d3->id;
    ASSERT_EQ(dlg_obj_delete(s.get(), d3), DLG_OK);
    // Hidden after it was drawn: reported closed, then sent whole again.
    d->flags = static_cast<uint16_t>(d->flags & ~O_VISIBLE);
    // Drawing any dialog first reports the hidden one closed with record 11; d2 itself is
    // unchanged, so only its header and DRAW SYNC follow.
    EXPECT_EQ(draw(d2), (V{"11 " + D(), "6 " + id(d2) + " 'Second'", "12 seq=3 " + id(d2)}));
    EXPECT_FALSE(d->has(O_DRAWN));
    EXPECT_FALSE(c->has(O_DRAWN));
    EXPECT_EQ(dlg_obj_by_id(s.get(), d3id), nullptr) << "never drawn, freed without a word";
    // Main lost its drawn marks when it was reported closed, so drawing it again sends it whole.
    EXPECT_EQ(draw(d), (V{"6 " + D() + " 'Main'", whole(), "12 seq=4 " + D()}));

    // Deleted after it was drawn.
    uint32_t d2id = d2->id;
    // current_id points at d2 so the test can see it reset to 0 once d2 is reported closed.
    s->dlg->current_id = d2id;
    ASSERT_EQ(dlg_obj_delete(s.get(), d2), DLG_OK);
    // The closed report for d2 comes ahead of Main's header, within the same message.
    EXPECT_EQ(draw(d), (V{"11 " + std::to_string(d2id), "6 " + D() + " 'Main'", "12 seq=5 " + D()}));
    EXPECT_EQ(dlg_obj_by_id(s.get(), d2id), nullptr);
    EXPECT_EQ(s->dlg->current_id, 0u);
}

TEST_F(DlgDraw, CloseAll)
{
    build();
    obj *d2 = dialog("Second");
    obj *never = dialog("Never");
    draw(d);
    draw(d2);
    size_t sent = w.sent.size();
    // One CLOSE record lists every drawn dialog, front first: d2 was drawn last, so it comes
    // before Main; Never is not listed.
    std::string closed = "11 " + id(d2) + " " + D();
    EXPECT_EQ(dlg_close_all(s.get(), &buf), DLG_OK);
    ASSERT_EQ(w.sent.size(), sent + 1);
    EXPECT_EQ(msg(), (V{closed}));
    // All dialogs leave top, including the never-drawn one, and only the two fixed entries remain.
    EXPECT_EQ(s->dlg->top.size(), 2u);
    (void)never;

    // Only dialogs never drawn: nothing to tell.
    dialog("Fresh");
    // With only undrawn dialogs nothing is sent, yet they are still removed, as the size check
    // after it shows.
    EXPECT_EQ(dlg_close_all(s.get(), &buf), DLG_OK);
    EXPECT_EQ(w.sent.size(), sent + 1);
    EXPECT_EQ(s->dlg->top.size(), 2u);
    EXPECT_EQ(dlg_close_all(s.get(), &buf), DLG_OK) << "no dialogs at all";
}

TEST_F(DlgDraw, PluginClassIdsBeyondOneByte)
{
    start_section sec;
    // 300 plugins push the last server class id past 255, that is, beyond one byte.
    for (int i = 0; i < 300; i++)
        sec.plugins.push_back({"p" + std::to_string(i), 0x3F, {}});
    sec.browser = {"Dialog", "P299"};
    ASSERT_EQ(start(sec), 0);
    uint16_t last = static_cast<uint16_t>(CLS_FIRST_PLUGIN + 299);
    ASSERT_EQ(dlg_class_by_name(s.get(), "p299"), last);
    obj *dd = dialog("Main");
    obj *p = mk(dd, "Plugin", last);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->class_id, last);
    // In the browser the plugin is class 2, its position in the browser list after Dialog, not its
    // server class id; the list spells it P299 while lookup used p299.
    EXPECT_EQ(draw(dd), (V{"6 " + id(dd) + " 'Main'", "7 " + id(dd) + " '' {1 " + css(dd) + " {2 " + css(p) + "}}",
                           "12 seq=1 " + id(dd)}));
}

TEST_F(DlgDraw, OnlyDialogsAtTheTopAreDrawn)
{
    build();
    obj *sys = dlg_obj_by_id(s.get(), s->dlg->system_id);
    obj *loose = mk(nullptr, "Loose", CLS_CHECKBOX);
    obj *group = mk(nullptr, "TopGroup", CLS_GROUPBOX);
    obj *inner = mk(group, "Inner", CLS_CHECKBOX);
    // Each call gets DLG_E_VALUE: only a Dialog at the top of the model can be drawn, and a focus
    // object must lie inside that dialog's own tree.
    EXPECT_EQ(dlg_draw_dialog(s.get(), sys, nullptr, &buf, false), DLG_E_VALUE);
    EXPECT_EQ(dlg_draw_dialog(s.get(), loose, nullptr, &buf, false), DLG_E_VALUE);
    EXPECT_EQ(dlg_draw_dialog(s.get(), group, inner, &buf, false), DLG_E_VALUE);
    EXPECT_EQ(dlg_draw_dialog(s.get(), g, nullptr, &buf, false), DLG_E_VALUE) << "not top-level";
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, inner, &buf, false), DLG_E_VALUE) << "focus in another tree";
    rq r;
    r.send = &buf;
    r.flags = RQ_LAST;
    // Forwarding is refused likewise for an object whose top ancestor is no Dialog, and for the
    // system object.
    EXPECT_EQ(dlg_forward(s.get(), inner, &r, nullptr, DLG_GET, 1, DLG_TAG_PLAIN), DLG_E_VALUE);
    EXPECT_EQ(dlg_forward(s.get(), sys, &r, nullptr, DLG_GET, 1, DLG_TAG_PLAIN), DLG_E_VALUE);
    EXPECT_TRUE(w.sent.empty());
}

TEST_F(DlgDraw, ApplicationStateAlone)
{
    // A null dialog draws only the application state, and only when that state is dirty.
    EXPECT_EQ(dlg_draw_dialog(s.get(), nullptr, nullptr, &buf, false), DLG_OK);
    EXPECT_TRUE(w.sent.empty()) << "nothing changed, nothing sent";
    w.app_dirty = true;
    EXPECT_EQ(dlg_draw_dialog(s.get(), nullptr, nullptr, &buf, false), DLG_OK);
    EXPECT_EQ(msg(), (V{"5 'delta'"}));
    // No DRAW SYNC is sent for the state alone, so the sequence stays at 0.
    EXPECT_EQ(s->dlg->ws_seq, 0u);
}

TEST_F(DlgDraw, FailuresLeaveTheBufferAndSendTheDialogWholeNextTime)
{
    build();
    draw(d);
    ASSERT_EQ(srv_buf_append_str(buf, "keep"), 0);
    ASSERT_EQ(set_int(c, "value", 1), DLG_OK);
    // Makes the draw of c fail; because c changed, the update walk reaches it.
    w.fail_draw_of = static_cast<int>(c->id);
    size_t sent = w.sent.size();
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, nullptr, &buf, false), DLG_E_MEMORY);
    EXPECT_EQ(srv_buf_view(buf.get()), "keep");
    EXPECT_EQ(w.sent.size(), sent);
    EXPECT_FALSE(d->has(O_DRAWN));
    // On failure the dialog loses its drawn marks and the buffer's earlier content stays, so the
    // next draw sends it whole.
    EXPECT_FALSE(g->has(O_DRAWN)) << "the whole dialog is not drawn";
    w.fail_draw_of = 0;

    // The message goes behind what the buffer holds, and leaves it so.
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, nullptr, &buf, false), DLG_OK);
    EXPECT_EQ(srv_buf_view(buf.get()), "keep");
    // Sent whole, the tree now includes the value 3:1 set before the failure, and the message is
    // built behind "keep" without consuming it.
    EXPECT_EQ(msg()[1], "7 " + D() + " '' {1 " + css(d) + " 2:Title {2 " + css(g) + " {3 " + css(c) + " 2:Ok 3:1}}}");

    // A failed send answers 1 and leaves the buffer too.
    w.fail_sends = 1;
    // A failed send surfaces as DLG_E_PROTOCOL.
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, nullptr, &buf, false), DLG_E_PROTOCOL);
    EXPECT_EQ(srv_buf_view(buf.get()), "keep");
}

TEST_F(DlgDraw, RedrawMarksTheDialogNotDrawn)
{
    build();
    draw(d);
    w.events.clear();
    // The group is not a top-level dialog, so the call changes nothing and it keeps its drawn
    // mark.
    dlg_redraw(s.get(), g->id);  // not top-level: ignored
    EXPECT_TRUE(g->has(O_DRAWN));
    dlg_redraw(s.get(), d->id);
    EXPECT_FALSE(d->has(O_DRAWN) || g->has(O_DRAWN) || c->has(O_DRAWN));
    // Event 2 reaches each object of the dialog in tree order, Text included.
    EXPECT_EQ(w.events, (V{"Main:2", "Group:2", "Check:2", "Text:2"}));
    EXPECT_EQ(draw(d)[1], whole());
}

TEST_F(DlgDraw, DoEndAndSequence)
{
    build();
    // Given the check box, DO END names the dialog that contains it, not the check box itself.
    EXPECT_EQ(dlg_do_end(s.get(), c, &buf, true), DLG_OK);
    EXPECT_EQ(msg(), (V{"10 " + D()}));
    EXPECT_TRUE(w.sent_held.back());
    EXPECT_EQ(dlg_do_end(s.get(), nullptr, &buf, false), DLG_OK);
    EXPECT_EQ(msg(), (V{"10 0"}));

    // Counting up from 0xFFFFFFFE, the next values are 0xFFFFFFFF and then 1: the sequence skips 0
    // when it wraps.
    s->dlg->ws_seq = 0xFFFFFFFE;
    EXPECT_EQ(dlg_next_ws_seq(s.get()), 0xFFFFFFFFu);
    EXPECT_EQ(dlg_next_ws_seq(s.get()), 1u);
}

// ---------------------------------------------------------------- DO and focus

class DlgFocus : public DlgFixture {
  protected:
    obj *d = nullptr;
    void SetUp() override
    {
        DlgFixture::SetUp();
        d = dialog("Main");
    }
    // The focus cssid of the DO record of a DO of f.
    std::string do_focus(obj *f)
    {
        // draw with a focus object runs a DO whose last record 13 carries the chosen focus cssid.
        V recs = draw(d, f);
        if (recs.empty())
            return "<none>";
        const std::string &last = recs.back();
        // The head is 13, the sequence, then the dialog id; what follows is the quoted focus
        // cssid, or '' when no focus was found.
        std::string head = "13 " + seq() + " " + id(d) + " ";
        EXPECT_EQ(last.substr(0, head.size()), head) << last;
        return last.substr(head.size());
    }
    std::string seq() { return "seq=" + std::to_string(s->dlg->ws_seq); }
    void hide(obj *o) { o->flags = static_cast<uint16_t>(o->flags & ~O_VISIBLE); }
};

TEST_F(DlgFocus, NothingCanTakeTheFocus)
{
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    mk(g, "Text", CLS_STATICTEXT);
    obj *m = mk(d, "Menu", CLS_MENU);
    // Children of a menu are left out of the focus search, so the push button is never chosen.
    mk(m, "Item", CLS_PUSHBUTTON);  // menu children take no part
    EXPECT_EQ(do_focus(d), "''");
    // An empty focus leaves nothing remembered for the dialog.
    EXPECT_EQ(w.focus.count(d->id), 0u);

    // A DO of an object: the search comes back to it and answers 12.
    obj *hidden = mk(g, "Hidden", CLS_CHECKBOX);
    hide(hidden);
    size_t sent = w.sent.size();
    // The search wraps around and returns to the hidden check box, so the DO fails: nothing is
    // sent, the buffer stays empty, and the dialog is not marked drawn.
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, hidden, &buf, false), DLG_E_NO_FOCUS);
    EXPECT_EQ(w.sent.size(), sent);
    EXPECT_EQ(srv_buf_used(buf.get()), 0u);
    EXPECT_FALSE(d->has(O_DRAWN));
}

TEST_F(DlgFocus, SearchTable)
{
    // Main: A (check), G (group: B (check), C (check)), E (edit), M (menu: P)
    obj *a = mk(d, "A", CLS_CHECKBOX);
    obj *g = mk(d, "G", CLS_GROUPBOX);
    obj *b = mk(g, "B", CLS_CHECKBOX);
    obj *c = mk(g, "C", CLS_CHECKBOX);
    obj *e = mk(d, "E", CLS_EDITTEXT);
    obj *m = mk(d, "M", CLS_MENU);
    obj *p = mk(m, "P", CLS_PUSHBUTTON);
    struct row {
        const char *what;
        std::function<void()> prepare;
        obj *f;
        obj *expect;
    } rows[] = {
        {"the object itself", [] {}, b, b},
        {"invisible: the next one", [&] { hide(b); }, b, c},
        {"insensitive: the next one",
         [&] { b->flags = static_cast<uint16_t>(b->flags & ~O_SENSITIVE); }, b, c},
        {"not focusable: the next one", [&] { b->flags = static_cast<uint16_t>(b->flags & ~O_FOCUSABLE); }, b, c},
        {"wraps to the first", [&] { hide(e); }, e, a},
        {"inside an invisible group: from the group's parent on", [&] { hide(g); }, c, a},
        {"inside an insensitive group after A",
         [&] { g->flags = static_cast<uint16_t>(g->flags & ~O_SENSITIVE); hide(a); }, b, e},
        {"inside a menu: from the dialog on", [&] { hide(a); }, p, b},
        {"the dialog: the first with tabstop", [&] { e->common->tabstop = true; }, d, e},
        {"the dialog: the first that can take it", [] {}, d, a},
    };
    // Each row starts from the same state: everything visible and sensitive, no tabstops, and only
    // the check boxes and the edit field focusable.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (obj *o : {a, g, b, c, e, m, p}) {
            o->flags = static_cast<uint16_t>(o->flags | O_VISIBLE | O_SENSITIVE);
            o->common->tabstop = false;
        }
        for (obj *o : {a, b, c, e})
            o->flags |= O_FOCUSABLE;
        // Clears the remembered focus so the earlier row cannot steer the dialog's DO.
        w.focus.clear();
        r.prepare();
        // Example, the wrap row: starting past the hidden E, the menu child P is skipped, so the
        // search comes round to A.
        EXPECT_EQ(do_focus(r.f), "'" + css(r.expect) + "'");
    }
}

TEST_F(DlgFocus, RememberedFocusAndEvents)
{
    obj *g = mk(d, "G", CLS_GROUPBOX);
    obj *a = mk(g, "A", CLS_CHECKBOX);
    obj *b = mk(g, "B", CLS_CHECKBOX);
    // Drawn first, so the draw-mode events of the DO below reach every object.
    draw(d);
    w.events.clear();
    EXPECT_EQ(do_focus(b), "'" + css(b) + "'");
    // A DO of an object remembers that object as the dialog's focus.
    EXPECT_EQ(w.focus[d->id], b->id);
    // Events: the draw mode on the drawn objects, then focus on B and up.
    EXPECT_EQ(w.events, (V{"Main:2", "G:2", "A:2", "B:2", "B:4", "G:4", "Main:4"}));

    // A DO of the dialog takes the remembered object when it can.
    EXPECT_EQ(do_focus(d), "'" + css(b) + "'");
    hide(b);
    // B is hidden, so the remembered focus is dropped; A is chosen instead but is not remembered,
    // as the next line shows.
    EXPECT_EQ(do_focus(d), "'" + css(a) + "'") << "forgotten, then the first that can take it";
    EXPECT_EQ(w.focus.count(d->id), 0u);
}

TEST_F(DlgFocus, LargeDialogWithoutFocusEnds)
{
    // Many nested containers, nothing focusable: the search visits each once.
    obj *p = d;
    // 200 nested groups with five static texts in each; p moves down one level per pass, and the
    // one check box sits at the bottom.
    for (int i = 0; i < 200; i++) {
        obj *g = mk(p, "G" + std::to_string(i), CLS_GROUPBOX);
        for (int k = 0; k < 5; k++)
            mk(g, "T" + std::to_string(k), CLS_STATICTEXT);
        p = g;
    }
    obj *x = mk(p, "X", CLS_CHECKBOX);
    hide(x);
    // Its hidden state leaves no candidate, so the search over about 1200 objects ends with
    // DLG_E_NO_FOCUS rather than looping.
    EXPECT_EQ(dlg_draw_dialog(s.get(), d, x, &buf, false), DLG_E_NO_FOCUS);
    EXPECT_EQ(do_focus(d), "''");
}

// ---------------------------------------------------------------- forwarding and resync

class DlgSync : public DlgDraw {};

TEST_F(DlgSync, ForwardedSetOfADrawnObject)
{
    build();
    draw(d);
    ASSERT_EQ(set_text(c, "label", "New"), DLG_OK);
    rq r;
    r.send = &buf;
    r.name = "synced";
    r.flags = RQ_LAST;
    r.v.type = T_INT;
    r.v.v.i = -3;
    // A SET of a drawn object is forwarded to the browser, and RQ_SYNC marks the request as
    // waiting for the browser's answer.
    EXPECT_EQ(dlg_set(s.get(), c, &r), DLG_OK);
    EXPECT_TRUE(r.flags & RQ_SYNC);
    EXPECT_EQ(msg(), (V{"8 " + D() + " " + css(c) + " 2:New",
                        "15 seq=2 " + D() + " " + D() + " " + css(c) + " tag=11 '' call=6 attr=3 '' ignore=0 type=1 -3"}));
    EXPECT_EQ(s->dlg->pending.seq, 2u);
    // pending keeps the sequence and object of the forwarded call, which the resync tests rely on.
    EXPECT_EQ(s->dlg->pending.obj_id, c->id);

    // A GET with an index and another object.
    rq q;
    q.send = &buf;
    q.flags = RQ_LAST;
    q.index_p = "7";
    q.index_l = 1;
    q.has_index = true;
    // Another object in the call travels as its cssid ahead of the call, attribute and index.
    EXPECT_EQ(dlg_forward(s.get(), c, &q, g, DLG_GET, 5, DLG_TAG_LISTBOX), DLG_OK);
    EXPECT_EQ(msg(), (V{"15 seq=3 " + D() + " " + D() + " " + css(c) + " tag=10 '" + css(g) + "' call=7 attr=5 '7'"}));
    // The same request cannot be forwarded a second time.
    EXPECT_EQ(dlg_forward(s.get(), c, &q, g, DLG_GET, 5, DLG_TAG_LISTBOX), DLG_E_PROTOCOL) << "forwarded once";
}

TEST_F(DlgSync, ForwardNotLastFails)
{
    LogCapture log("D1");
    build();
    rq r;
    r.send = &buf;
    // Without RQ_LAST the request is refused with a log line, and nothing is sent.
    EXPECT_EQ(dlg_forward(s.get(), c, &r, nullptr, DLG_GET, 1, DLG_TAG_PLAIN), DLG_E_PROTOCOL);
    EXPECT_TRUE(log.has("D1: [7] synchronous DLG GET failed: not last request in transaction"));
    EXPECT_TRUE(w.sent.empty());
}

TEST_F(DlgSync, ForwardOfAnUndrawnSubtree)
{
    build();
    obj *inner = mk(g, "Inner", CLS_CHECKBOX);
    rq r;
    r.send = &buf;
    r.flags = RQ_LAST;
    EXPECT_EQ(dlg_forward(s.get(), g, &r, nullptr, DLG_GET, 1, DLG_TAG_PLAIN), DLG_OK);
    // The undrawn group goes out as a temporary copy under its own id with parent 'vx-temp', ahead
    // of the forward record.
    EXPECT_EQ(msg(), (V{"7 " + id(g) + " 'vx-temp' {2 " + css(g) + " {3 " + css(c) + " 2:Ok} {3 " + css(inner) + "}}",
                        "15 seq=1 " + id(g) + " " + D() + " " + css(g) + " tag=11 '' call=7 attr=1 ''"}));
    EXPECT_FALSE(g->has(O_DRAWN));
    // The copy leaves no drawn marks behind, so the next draw of Main sends the whole tree, Inner
    // included.
    EXPECT_FALSE(c->has(O_DRAWN)) << "the whole subtree is not drawn afterwards";
    EXPECT_FALSE(inner->has(O_DRAWN));
    EXPECT_EQ(draw(d)[1],
              "7 " + D() + " '' {1 " + css(d) + " 2:Title {2 " + css(g) + " {3 " + css(c) + " 2:Ok} {3 " +
                  css(inner) + "}}}");
}

TEST_F(DlgSync, ResyncRepeatsThePendingDoWithItsSequence)
{
    build();
    obj *d2 = dialog("Back");
    obj *hidden = dialog("Hidden");
    draw(d2);
    draw(hidden);
    hidden->flags = static_cast<uint16_t>(hidden->flags & ~O_VISIBLE);
    draw(d, c);
    uint32_t do_seq = s->dlg->ws_seq;
    // Marks a DO of the check box as pending under the sequence its own draw used.
    s->dlg->pending.call = DLG_DO;
    s->dlg->pending.obj_id = c->id;
    s->dlg->pending.seq = do_seq;
    // A browser command draws meanwhile: the pending DO stays as it was.
    ASSERT_EQ(dlg_draw_dialog(s.get(), d, nullptr, &buf, true), DLG_OK);
    ASSERT_NE(s->dlg->ws_seq, do_seq);
    std::string back_whole = "7 " + id(d2) + " '' {1 " + css(d2) + "}";

    EXPECT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    EXPECT_TRUE(w.sent_held.back());
    // Resync sends the full state, then each visible dialog from the back to the front, and the
    // pending DO last under its old sequence.
    EXPECT_EQ(msg(), (V{"5 'full'", "6 " + id(d2) + " 'Back'", back_whole, "6 " + D() + " 'Main'", whole(),
                        "13 seq=" + std::to_string(do_seq) + " " + D() + " '" + css(c) + "'"}));
    EXPECT_EQ(s->dlg->ws_seq, do_seq + 1) << "no new sequence";
    // The hidden dialog is neither redrawn nor marked drawn again.
    EXPECT_FALSE(hidden->has(O_DRAWN));
    EXPECT_TRUE(c->has(O_DRAWN));
    EXPECT_EQ(srv_buf_used(buf.get()), 0u);
}

TEST_F(DlgSync, ResyncRepeatsDrawAndPopup)
{
    build();
    draw(d);
    s->dlg->pending.call = DLG_DRAW;
    s->dlg->pending.obj_id = d->id;
    s->dlg->pending.seq = s->dlg->ws_seq;
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    // A pending DRAW is repeated as DRAW SYNC under its stored sequence, 1.
    EXPECT_EQ(msg(), (V{"5 'full'", "6 " + D() + " 'Main'", whole(), "12 seq=1 " + D()}));

    // POPUP: its fields again behind the old sequence.
    srv_buf_ptr f;
    varint_put_signed(f, 1);
    varint_put_signed(f, -2);
    wsstr_put(f, "Title");
    wsstr_put(f, "Text");
    varint_put_signed(f, 3);
    wsstr_put(f, "Yes");
    wsstr_put(f, "No");
    varint_put(f, 0);
    std::string fields(srv_buf_view(f.get()));
    // Main is deleted so that the popup message opens with its close record.
    ASSERT_EQ(dlg_obj_delete(s.get(), d), DLG_OK);  // closed with the popup
    uint32_t n = 0;
    std::string closed = "11 " + D();
    ASSERT_EQ(dlg_popup_send(s.get(), fields, &n, &buf), DLG_OK);
    // The popup takes the next sequence, 2, which is also written to n.
    EXPECT_EQ(n, 2u);
    std::string popup = "14 seq=2 1 -2 3 'Title' 'Text' 'Yes' 'No'";
    EXPECT_EQ(msg(), (V{closed, popup}));
    s->dlg->pending = dlg_pending{};
    s->dlg->pending.call = DLG_POPUP;
    s->dlg->pending.seq = n;
    s->dlg->pending.record = fields;
    s->dlg->pending.record_code = WS_REC_POPUP;
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    // No dialog is left, so the resync holds only the full state and the popup again.
    EXPECT_EQ(msg(), (V{"5 'full'", popup}));
}

TEST_F(DlgSync, ResyncSendsTheForwardedSetAgain)
{
    build();
    draw(d);
    rq r;
    r.send = &buf;
    r.name = "synced";
    r.flags = RQ_LAST;
    r.v.type = T_STRING;
    r.v.v.s.p = "abc";
    r.v.v.s.l = 3;
    ASSERT_EQ(dlg_set(s.get(), c, &r), DLG_OK);
    std::string request = "15 seq=2 " + D() + " " + D() + " " + css(c) + " tag=11 '' call=6 attr=3 '' ignore=0 type=2 'abc'";
    ASSERT_EQ(msg().back(), request);
    s->dlg->pending.call = DLG_SET;
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    // The forwarded SET is sent again as it was, after Main whole, and no new sequence is drawn.
    EXPECT_EQ(msg(), (V{"5 'full'", "6 " + D() + " 'Main'", whole(), request}));
    EXPECT_EQ(s->dlg->ws_seq, 2u);
}

TEST_F(DlgSync, ResyncOfAForwardedObjectTheBrowserDoesNotHave)
{
    build();
    rq r;
    r.send = &buf;
    r.flags = RQ_LAST;
    ASSERT_EQ(dlg_forward(s.get(), c, &r, nullptr, DLG_GET, 1, DLG_TAG_PLAIN), DLG_OK);
    V first = msg();
    s->dlg->pending.call = DLG_GET;
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    V again = msg();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0], "5 'full'");
    // Resync repeats the temporary copy ahead of the forward record, and the check box still stays
    // undrawn.
    EXPECT_EQ(again[1], first[0]) << "the temporary copy again";
    EXPECT_EQ(again[2], first[1]);
    EXPECT_FALSE(c->has(O_DRAWN));
}

TEST_F(DlgSync, ResyncWithoutDialogsOrPendingCall)
{
    LogCapture log("D0");
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    EXPECT_EQ(msg(), (V{"5 'full'"}));
    // An unknown pending call is logged, and the resync still succeeds.
    s->dlg->pending.call = 99;
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    EXPECT_TRUE(log.has("D0: [7] BUG: pending call 99 not handled"));
}

TEST_F(DlgSync, DeletedDialogsAreFreedAtResync)
{
    build();
    draw(d);
    uint32_t cid = c->id;
    ASSERT_EQ(dlg_obj_delete(s.get(), d), DLG_OK);
    // A dialog deleted after it was drawn is freed by the resync with its children, and no close
    // record is sent for it.
    ASSERT_EQ(dlg_resync(s.get(), &buf), DLG_OK);
    EXPECT_EQ(msg(), (V{"5 'full'"}));
    EXPECT_EQ(dlg_obj_by_id(s.get(), cid), nullptr);
    EXPECT_EQ(s->dlg->top.size(), 2u);
}

}  // namespace
