// The Dialog class in a DLG v2 session: its attributes and defaults, the
// dialog header and its draw items (golden bytes), the key rules, the do
// state with dohide and doshow, SET do = 1 answered by SYNCED, the
// response items of a browser answer, the notify list with its delivery,
// the notify hint and DIALOG POLL.
#include <gtest/gtest.h>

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

std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

class DialogClass : public ControlsSession {
  protected:
    DialogClass() { reader = br::dialog_hooks(); }

    void SetUp() override
    {
        ControlsSession::SetUp();
        // The real Dialog, drawn as browser class 1; PushButtons are the
        // fixture's (class 2, no items of their own).
        s->dlg->classes[CLS_DIALOG] = &c_dialog;
        ASSERT_NO_FATAL_FAILURE(make_dialog());
        main_ = top("main");
        ok_ = dlg_obj_child(main_->children, "ok");
        cancel_ = dlg_obj_child(main_->children, "cancel");
    }

    std::string id(obj *o) { return std::to_string(o->id); }
    static Req back_do(const std::string &dialog)
    {
        Req r;
        r.do_(r.obj(dialog));
        return r;
    }

    // The notifications of other sessions reach this one.
    void notes(std::vector<ssn_note> n) { dialog_notes(&w, s, n); }

    // A browser answer's items for o through the Dialog's response slot.
    int respond(obj *o, const std::string &items)
    {
        rp p;
        uint32_t off = 0;
        p.msg = std::span<const char>(items.data(), items.size());
        p.off = &off;
        int st = c_dialog.m.response(s, o, &p);
        if (st == 0) {
            EXPECT_EQ(off, items.size()) << "the items are read to their end";
        }
        return st;
    }

    obj *ok_ = nullptr, *cancel_ = nullptr;
};

// ---------------------------------------------------------------- attributes

TEST_F(DialogClass, NewDialogDefaults)
{
    EXPECT_EQ(geti("main", "f1"), -1);
    EXPECT_EQ(geti("main", "f2"), 0);
    EXPECT_EQ(geti("main", "cr"), 0);
    EXPECT_EQ(geti("main", "setmaximize"), 1);
    EXPECT_EQ(geti("main", "setreference"), 1);
    EXPECT_EQ(geti("main", "setscalefactor"), 1);
    // enablemaximize follows the Application.
    EXPECT_EQ(geti("main", "enablemaximize"), (app_flags(s) & APP_F_ENABLEMAXIMIZE) ? 1 : 0);
    EXPECT_EQ(gets("main", "bgfill"), "tile");
    EXPECT_EQ(gets("main", "resizepolicy"), "none");
    EXPECT_EQ(geti("main", "maximized"), 0);
    EXPECT_EQ(geti("main", "do"), 0);  // invisible and no do
    EXPECT_EQ(geti("main", "scroll"), 1);
    EXPECT_EQ(geti("main", "minwidth"), 0);
    EXPECT_EQ(gets("main", "title"), "");
    EXPECT_EQ(gets("main", "dragfrom"), "");
    EXPECT_EQ(geti("main", "dropaction"), 0);
}

TEST_F(DialogClass, SetAndGetTable)
{
    struct step {
        const char *attr;
        bool text;
        std::string sv;
        int32_t iv;
        int32_t status;
        const char *read;      // attribute read back (null: none)
        std::string want_text;  // expected text, or
        int32_t want_int;       // expected integer
        bool read_text;
    };
    const step steps[] = {
        {"bgfill", true, "CENTER", 0, 0, "bgfill", "center", 0, true},
        {"bgfill", true, "stretch", 0, 11, "bgfill", "center", 0, true},
        {"resizepolicy", true, "stretch", 0, 0, "resizepolicy", "none", 0, true},
        {"resizepolicy", true, "Layout", 0, 0, "resizepolicy", "layout", 0, true},
        {"margin", false, "", 1, 0, "marginleft", "", 1, false},
        {"margintop", false, "", 0, 0, "margin", "", 0, false},
        {"marginright", false, "", 0, 0, "marginbottom", "", 1, false},
        {"timerfrequency", false, "", -5, 0, "timerfrequency", "", 0, false},
        {"f12", false, "", -3, 0, "f12", "", -3, false},
        {"rmbr", false, "", 9, 0, "rmbr", "", 9, false},
        {"title", true, "Payroll", 0, 0, "title", "Payroll", 0, true},
        {"title", true, "", 0, 0, "title", "", 0, true},
        {"minheight", false, "", 40, 0, "minheight", "", 0, false},
        {"w_overlap", false, "", 40, 0, "alt", "", 0, false},
        {"enablemaximize", false, "", 7, 0, "enablemaximize", "", 1, false},
        {"dohide", true, "ok", 0, 0, "dohide", "ok", 0, true},
        // Read-only and wrong types.
        {"dragfrom", true, "x", 0, 8, nullptr, "", 0, false},
        {"title", false, "", 1, 11, nullptr, "", 0, false},
    };
    for (const step &st : steps) {
        int32_t rc = st.text ? sets("main", st.attr, st.sv) : seti("main", st.attr, st.iv);
        EXPECT_EQ(rc, st.status) << st.attr;
        if (!st.read)
            continue;
        if (st.read_text)
            EXPECT_EQ(gets("main", st.read), st.want_text) << st.attr;
        else
            EXPECT_EQ(geti("main", st.read), st.want_int) << st.attr;
    }
    // The application's logo icon stands in for a dialog without one.
    rq r;
    obj *app = dlg_obj_by_id(s, s->dlg->application_id);
    const cls *ac = dlg_obj_class(s, app);
    std::string app_logo;
    if (ac->m.get && ac->m.get(s, app, &r, 70) == 0 && r.v.type == T_STRING)
        app_logo.assign(r.v.v.s.p, r.v.v.s.l);
    EXPECT_EQ(gets("main", "logoicon"), app_logo);
    EXPECT_EQ(sets("main", "logoicon", "/img/own.png"), 0);
    EXPECT_EQ(gets("main", "logoicon"), "/img/own.png");
}

TEST_F(DialogClass, NotifyEntries)
{
    EXPECT_EQ(seti("main", "notify[a]", 3), 0);
    EXPECT_EQ(seti("main", "notify[b]", 4), 0);
    EXPECT_EQ(geti("main", "notify[a]"), 3);
    EXPECT_EQ(geti("main", "notify[b]"), 4);
    EXPECT_EQ(seti("main", "notify[a]", 5), 0);  // re-bound
    EXPECT_EQ(geti("main", "notify[a]"), 5);
    EXPECT_EQ(seti("main", "notify[b]", 0), 0);  // removed
    EXPECT_EQ(geti("main", "notify[b]"), 0);
    EXPECT_EQ(geti("main", "notify[A]"), 0);  // keys are case-sensitive
    // Without an index: only 0, which empties the list; GET needs one.
    EXPECT_EQ(seti("main", "notify", 2), 11);
    EXPECT_EQ(get("main", "notify").status, 8);
    EXPECT_EQ(seti("main", "notify", 0), 0);
    EXPECT_EQ(geti("main", "notify[a]"), 0);
    EXPECT_EQ(seti("main", "notify[]", 1), 11);

    // A copy takes the entries' keys and rules.
    EXPECT_EQ(seti("main", "notify[k]", 8), 0);
    EXPECT_EQ(sets("main", "title", "Original"), 0);
    Req r;
    r.create(r.obj("copy"), "main");
    EXPECT_EQ(status_of(call(r)), 0);
    EXPECT_EQ(geti("copy", "notify[k]"), 8);
    EXPECT_EQ(gets("copy", "title"), "Original");
    EXPECT_EQ(geti("copy", "f1"), -1);
}

// ---------------------------------------------------------------- drawing

TEST_F(DialogClass, HeaderAndFirstDrawGoldenBytes)
{
    ASSERT_EQ(sets("main", "title", "Pay"), 0);
    ASSERT_EQ(seti("main", "cr", 5), 0);
    ASSERT_EQ(seti("main", "f12", -3), 0);
    ASSERT_EQ(seti("main", "timerrule", 7), 0);
    ASSERT_EQ(seti("main", "timerfrequency", 300), 0);
    ASSERT_EQ(seti("main", "margintop", 1), 0);
    ASSERT_EQ(seti("main", "droprule", -2), 0);
    std::string m = draw_main();
    // The first draw brings the application state (layout dialog, no busy
    // notification, no type-ahead) and the dialog header.
    const std::string state = u(5) + u(105) + u(4) + u(106) + u(0) + u(107) + u(0) + u(0);
    const std::string header = u(6) + u(3) + bstr("") + u(0) + u(0);
    const std::string items = u(30) + u(0) +                                   // no resize policy
                              u(6) + u(3) +                                    // raster (common)
                              u(31) + sv(0) + sv(0) + sv(0) + sv(0) +          // geometry (common)
                              u(37) + u(1) +                                   // margin top
                              u(33) + u(13) + sv(5) + sv(-1) + std::string(10, '\0') + sv(-3) +  // keys
                              u(45) + bstr("Pay") +                            // title
                              u(34) + u(300) + sv(7) +                         // timer
                              u(28) + sv(-2) +                                 // droprule
                              u(5) + bstr("") + u(0) + u(0) +                  // the other common items:
                              u(9) + u(1) + u(12) + u(0);                      // font, border, tab-on-enter
    // The push buttons: default common items.
    const std::string button = u(5) + bstr("") + u(0) + u(0) + u(6) + u(3) + u(7) + sv(1) + sv(0) + sv(0) +
                               sv(1) + sv(0) + sv(0) + u(9) + u(1) + u(12) + u(0);
    const std::string tree = u(1) + bstr("vx-i3") + items + u(1) + u(2) + bstr("vx-i4") + button + u(0) + u(1) +
                             u(2) + bstr("vx-i5") + button + u(0) + u(0);
    const std::string want =
        state + header + u(7) + u(3) + bstr("") + tree + u(12) + u(s->dlg->ws_seq) + u(3) + u(0);
    EXPECT_EQ(m, want) << records(m).size();
    EXPECT_EQ(records(m)[0], "5 105:4 106:0 107:0");
    EXPECT_EQ(records(m)[1], "6 3 '' 0 0");

    // Nothing changed: the next DRAW sends neither header nor record.
    m = draw_main();
    EXPECT_EQ(records(m), (std::vector<std::string>{"12 seq=" + std::to_string(s->dlg->ws_seq) + " 3"}));
}

TEST_F(DialogClass, UpdateDrawSendsTheChangedItemsOnly)
{
    draw_main();
    // The same title again still resends it; keys and a zero-frequency
    // timer come as one record.
    ASSERT_EQ(sets("main", "title", ""), 0);
    ASSERT_EQ(seti("main", "f1", 4), 0);
    ASSERT_EQ(seti("main", "timerrule", 9), 0);
    std::string m = draw_main();
    EXPECT_EQ(m, u(8) + u(3) + bstr("vx-i3") + u(33) + u(13) + sv(0) + sv(4) + std::string(11, '\0') + u(45) +
                     bstr("") + u(34) + u(0) + u(0) + u(12) + u(s->dlg->ws_seq) + u(3) + u(0));
    // An unchanged value marks nothing.
    ASSERT_EQ(seti("main", "f1", 4), 0);
    ASSERT_EQ(seti("main", "enablemaximize", 0), 0);  // no item at all
    m = draw_main();
    EXPECT_EQ(records(m), (std::vector<std::string>{"12 seq=" + std::to_string(s->dlg->ws_seq) + " 3"}));
    // Background, logo, right mouse rule.
    ASSERT_EQ(sets("main", "bgimage", "bg.png"), 0);
    ASSERT_EQ(sets("main", "bgfill", "scale"), 0);
    ASSERT_EQ(sets("main", "logoicon", "l.png"), 0);
    ASSERT_EQ(seti("main", "rmbr", 12), 0);
    m = draw_main();
    EXPECT_EQ(records(m)[0], "8 3 vx-i3 32:'l.png' 38:'bg.png',3 35:12");
}

TEST_F(DialogClass, ResizePolicyNoneClearsMaximized)
{
    ASSERT_EQ(seti("main", "maximized", 1), 0);
    EXPECT_EQ(geti("main", "maximized"), 1);
    std::string m = draw_main();
    EXPECT_NE(m.find(u(30) + u(0)), std::string::npos);
    EXPECT_EQ(geti("main", "maximized"), 0);
    // With a policy the dialog keeps it: item 30 carries policy + 4.
    ASSERT_EQ(sets("main", "resizepolicy", "scale"), 0);
    ASSERT_EQ(seti("main", "maximized", 1), 0);
    m = draw_main();
    // A new policy sends the geometry again.
    EXPECT_EQ(records(m)[0], "8 3 vx-i3 30:6 31:0,0,0,0");
    EXPECT_EQ(geti("main", "maximized"), 1);
    // Back to none: the next draw drops it again.
    ASSERT_EQ(sets("main", "resizepolicy", "none"), 0);
    m = draw_main();
    EXPECT_EQ(records(m)[0], "8 3 vx-i3 30:0 31:0,0,0,0");
    EXPECT_EQ(geti("main", "maximized"), 0);
}

// ---------------------------------------------------------------- do state

TEST_F(DialogClass, SetDoShowsTheDialogAndEndsWithDrawSync)
{
    ASSERT_EQ(sets("main", "dohide", "ok"), 0);
    ASSERT_EQ(sets("main", "doshow", "cancel"), 0);
    ASSERT_EQ(sets("main", "title", "Busy"), 0);
    Req r;
    r.set_int(r.obj("main"), r.attr("do"), 1);
    send_pending(r);
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_SET);
    const uint32_t sq = s->dlg->ws_seq;
    // Drawn as for a DO (item 36 with the swap objects, the focus is the
    // dialog itself), but the record that ends it is DRAW SYNC.
    auto recs = records(browser.back());
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0], "5 105:4 106:0 107:0");
    EXPECT_EQ(recs[1], "6 3 '' 0 0");
    EXPECT_NE(recs[2].find("45:'Busy' 36:1,'vx-i4','vx-i5',''"), std::string::npos) << recs[2];
    EXPECT_EQ(recs.back(), "12 seq=" + std::to_string(sq) + " 3");
    EXPECT_TRUE(ok_->has(O_VISIBLE));
    EXPECT_FALSE(cancel_->has(O_VISIBLE));

    // A resync sends the DRAW SYNC again under the same sequence.
    browser.clear();
    ASSERT_EQ(command(2u, ""), 0);
    ASSERT_FALSE(browser.empty());
    recs = records(browser.back());
    EXPECT_EQ(recs.back(), "12 seq=" + std::to_string(sq) + " 3");

    // SYNCED completes the SET.
    ASSERT_EQ(command(3u, u(sq)), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    EXPECT_EQ(geti("main", "do"), 1);  // requested and shown

    // The user's action arrives as DIALOG_DO naming the push button.
    ASSERT_EQ(dialog_update_do(s, main_, ok_, {}, nullptr, &w.out), 0);
    EXPECT_FALSE(ok_->has(O_VISIBLE));
    EXPECT_TRUE(cancel_->has(O_VISIBLE));
    EXPECT_EQ(dialog_focus_get(s, main_), ok_->id);
    EXPECT_EQ(geti("main", "do"), 0);
    EXPECT_TRUE(main_->has(O_VISIBLE));  // dohide is set: the dialog stays

    // The next DO starts over: the swap objects go back, item 36 says 0.
    Req d;
    d.do_(d.obj("main"));
    send_pending(d);
    EXPECT_TRUE(ok_->has(O_VISIBLE));
    EXPECT_FALSE(cancel_->has(O_VISIBLE));
    recs = records(browser.back());
    EXPECT_NE(recs[0].find(" 36:0"), std::string::npos) << recs[0];
    EXPECT_EQ(recs.back().substr(0, 3), "13 ");
}

TEST_F(DialogClass, SetDoZeroEndsTheDoAndDoMustBeLast)
{
    // do = 1 in the middle of a request cannot wait for the browser.
    Req r;
    uint32_t m = r.obj("main");
    r.set_int(m, r.attr("do"), 1).set_int(m, r.attr("cr"), 2);
    Resp x = call(r);
    EXPECT_EQ(x.results.substr(0, 2), "\x0C\x02"_b);
    EXPECT_EQ(s->dlg->pending.call, 0u);

    // DIALOG_DO without dohide runs the end-do step: the dialog closes.
    Req q;
    q.set_int(q.obj("main"), q.attr("do"), 1);
    send_pending(q);
    ASSERT_EQ(command(3u, u(s->dlg->ws_seq)), 0);
    drain();
    EXPECT_TRUE(main_->has(O_VISIBLE));
    ASSERT_EQ(dialog_update_do(s, main_, nullptr, {}, nullptr, &w.out), 0);
    EXPECT_FALSE(main_->has(O_VISIBLE));
    EXPECT_EQ(dialog_focus_get(s, main_), 0u);
    // A second DIALOG_DO changes nothing.
    ASSERT_EQ(dialog_update_do(s, main_, nullptr, {}, nullptr, &w.out), 0);
    // SET do = 0 on an invisible dialog does nothing either.
    EXPECT_EQ(seti("main", "do", 0), 0);
    EXPECT_EQ(geti("main", "do"), 0);
    // A DIALOG_DO naming an object that is no Dialog fails.
    EXPECT_NE(dialog_update_do(s, ok_, nullptr, {}, nullptr, &w.out), 0);
}

// ---------------------------------------------------------------- response items

TEST_F(DialogClass, ResponseItems)
{
    const std::string good = u(1) + bstr(css(ok_)) + u(17) + u(40000) + u(18) + u(300) + u(27) + u(7) + u(24) +
                             bstr(css(cancel_)) + u(26) + bstr("payload") + u(21) + u(1) + u(2) + sv(6) + u(0);
    ASSERT_EQ(respond(main_, good), 0);
    EXPECT_EQ(dialog_focus_get(s, main_), ok_->id);
    EXPECT_EQ(geti("main", "dropaction"), 7);
    EXPECT_EQ(gets("main", "dragfrom"), "main.cancel");
    EXPECT_EQ(gets("main", "dropcontent"), "payload");
    EXPECT_EQ(geti("main", "maximized"), 1);
    EXPECT_EQ(main_->common->rule_once, 6);  // the common one-time rule
    // Out of range browser values are ignored, never wrapped.
    app_event e = app_event_get(s);
    EXPECT_NE(e.rulekey, static_cast<int16_t>(40000 & 0xFFFF));
    EXPECT_NE(e.mousebutton, static_cast<uint8_t>(300 & 0xFF));

    // An empty focus cssid clears the focus.
    ASSERT_EQ(respond(main_, u(1) + bstr("") + u(0)), 0);
    EXPECT_EQ(dialog_focus_get(s, main_), 0u);

    LogCapture log("D0");
    struct bad {
        std::string items;
        const char *line;
    };
    const bad cases[] = {
        {u(27) + u(8) + u(0), nullptr},
        {u(1) + bstr("nope") + u(0), "D0: [7] DLG DO response failed: focus object cssid 'nope' does not exist"},
        {u(24) + bstr("vx-i1") + u(0), "D0: [7] DLG DO response failed: dragfrom object cssid 'vx-i1' does not exist"},
        {u(99) + u(0), "D0: [7] DLG DO response failed: 'main' unexpected value type 99"},
        {u(22) + sv(1), nullptr},  // truncated
        {u(26), nullptr},
    };
    for (const bad &b : cases) {
        EXPECT_NE(respond(main_, b.items), 0);
        if (b.line) {
            EXPECT_TRUE(log.has(b.line)) << log.text();
        }
    }
    // Fields stored before a failing item stay; the next DO's event empties
    // them.
    EXPECT_EQ(geti("main", "dropaction"), 7);
    c_dialog.m.event(s, main_, EV_UNDRAWN);
    EXPECT_EQ(geti("main", "dropaction"), 0);
    EXPECT_EQ(gets("main", "dragfrom"), "");
    EXPECT_EQ(gets("main", "dropcontent"), "");
}

// ---------------------------------------------------------------- notifications

TEST_F(DialogClass, TwoNotificationsOnlyTheFirstEntryIsPendingAndTheDoEndsAtOnce)
{
    ASSERT_EQ(seti("main", "notify[first]", 3), 0);
    ASSERT_EQ(seti("main", "notify[second]", 4), 0);
    // The dialog becomes the active one with a DO, which the browser answers
    // later: the notifications arrive while the DO waits.
    Req d;
    d.do_(d.obj("main"));
    send_pending(d);
    const uint32_t sq = s->dlg->pending.seq;
    browser.clear();
    notes({{"second", "two", false}, {"first", "one", false}, {"first", "uno", false}});
    // The browser is told once that the DO has something waiting.
    ASSERT_EQ(browser.size(), 1u);
    EXPECT_EQ(records(browser[0]), (std::vector<std::string>{"10 3"}));
    notes({{"first", "again", false}});
    EXPECT_EQ(browser.size(), 1u) << "one hint per DO";
    EXPECT_EQ(s->dlg->pending.seq, sq);

    // DIALOG POLL: the DO ends with the first entry's rule and data.
    ASSERT_EQ(dialog_poll(s, main_->id), 0);
    Resp x = drain();
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(3) + dstr("again") + u(0) + u(0) + u(0));
    EXPECT_EQ(s->dlg->pending.call, 0u);

    // The second entry lost its pending data: the next DO waits.
    send_pending(d);
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_DO);
    // A poll without a pending notification, for another object or for an
    // unknown id, is ignored.
    EXPECT_EQ(dialog_poll(s, main_->id), 0);
    EXPECT_EQ(dialog_poll(s, s->dlg->system_id), 0);
    EXPECT_EQ(dialog_poll(s, ok_->id), 0);
    EXPECT_EQ(dialog_poll(s, 999), 0);
    EXPECT_EQ(vx_atomic_read(&s->activity) & SSN_DLGV2, 0u);
}

TEST_F(DialogClass, PendingNotificationEndsTheNextDoWithoutDrawing)
{
    ASSERT_EQ(seti("main", "notify[a]", 3), 0);
    ASSERT_EQ(seti("main", "notify[b]", 4), 0);
    // Not the active dialog: a plain notification does not reach it, one
    // sent with notifyall does.
    notes({{"a", "plain", false}});
    notes({{"b", "all", true}});
    // A newer notification replaces an older pending one, with a log line.
    LogCapture log("D1");
    notes({{"a", "later", true}});
    EXPECT_TRUE(log.has("D1: [7] dialog 'main' notification 'b' dropped: a newer one takes its place")) << log.text();
    browser.clear();
    Req d;
    d.do_(d.obj("main"));
    Resp x = call(d);
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(3) + dstr("later") + u(0) + u(0) + u(0));
    EXPECT_TRUE(browser.empty()) << "nothing is drawn";

    // Without data the event text is the dialog's path.
    notes({{"b", "", true}});
    x = call(d);
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(4) + dstr("main") + u(0) + u(0) + u(0));
}

TEST_F(DialogClass, PlainNotificationsAreDroppedWhenTheDialogIsLeft)
{
    ASSERT_EQ(seti("main", "notify[a]", 3), 0);
    Req r;
    uint32_t o = r.obj("other");
    r.create(o, "Dialog");
    ASSERT_EQ(call(r).results, "\x0C\x00"_b);
    ASSERT_EQ(seti("other", "notify[a]", 5), 0);
    // main is the active dialog (its DO is answered through the poll).
    Req d;
    d.do_(d.obj("main"));
    send_pending(d);
    // A plain notification reaches main only; notifyall reaches both.
    notes({{"a", "x", false}});
    notes({{"a", "y", true}});
    ASSERT_EQ(dialog_poll(s, main_->id), 0);
    EXPECT_EQ(drain().results, u(10) + sv(0) + sv(3) + dstr("y") + u(0) + u(0) + u(0));
    // other's notifyall data survives main being left.
    Req e;
    e.do_(e.obj("other"));
    Resp x = call(e);
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(5) + dstr("y") + u(0) + u(0) + u(0));

    // Both dialogs get a notifyall; main's DO takes its own at once.
    notes({{"a", "m", true}});
    x = call(back_do("main"));
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(3) + dstr("m") + u(0) + u(0) + u(0));
    // A plain one reaches main, the active dialog; when other becomes
    // active, main loses it, while other keeps its notifyall one.
    notes({{"a", "z", false}});
    x = call(back_do("other"));
    EXPECT_EQ(x.results, u(10) + sv(0) + sv(5) + dstr("m") + u(0) + u(0) + u(0));
    browser.clear();
    send_pending(back_do("main"));
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_DO);
    ASSERT_FALSE(browser.empty());
    EXPECT_EQ(records(browser.back()).back().substr(0, 3), "13 ");
}

}  // namespace
