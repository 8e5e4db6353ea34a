// The browser's answers in a DLG v2 session: DO answers with the event 1
// and event 2 objects and one-time rules, the next DO answered at once,
// UPDATE answers to forwarded SET and GET, update requests, and a table of
// hostile browser messages that must fail the message (answering the
// waiting call with status 1) and leave the process running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlg_controls_fixture.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "tests/unit/log_capture.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_session.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/webd.h"

using namespace dlgtest;

namespace {

// Tests how a DLG v2 session handles the browser's answers and requests, using a PushButton class
// whose SET and GET forward to the browser and finish only when the UPDATE answer runs them again
// with RQ_SYNC. SetUp builds two dialogs through application calls; each test then leaves a call
// pending, with do_main for a DO or forward_set for a forwarded SET, feeds a browser message
// through command(code, bytes), and collects the application's answer with drain. forward_set
// returns the SYNC REQUEST the browser would read, answer mirrors it into an update, and
// update::bytes serialises that answer. The hostile table alters one field of an otherwise valid
// message per case, and the truncation test cuts valid answers at every length.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// ---------------------------------------------------------------- a class whose values live in the browser

struct upart : obj_part {
    // Set from the browser's value when an UPDATE answer runs a SET, and read back by the GET
    // answer.
    int32_t remote = 0;
    // The value of the last items SET plus its index.
    int32_t indexed = 0;
};
// Valid only for objects of u_button, whose init slot made the upart.
upart &up(obj *o) { return *static_cast<upart *>(o->part.get()); }

// These ids travel as the attr field of the forwarded request and of its answer.
enum : uint32_t { UA_REMOTE = 4, UA_TAGTEN = 5, UA_PAIR = 6, UA_ITEMS = 7 };

int u_init(ssn *, obj *o)
{
    o->part = std::make_unique<upart>();
    return 0;
}

// SET and GET go to the browser; its UPDATE answer (RQ_SYNC) stores or
// reads the value here. pair forwards with the object Cancel as the request
// object; tagten is a faulty class that forwards a PushButton with the
// ListBox tag.
int u_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    // First pass, straight from the application: forward and let the call wait. pair names cancel
    // as the request object; tagten sends the ListBox tag.
    if (!(r->flags & RQ_SYNC)) {
        obj *other = id == UA_PAIR ? dlg_obj_child(o->parent->children, "cancel") : nullptr;
        return dlg_forward(s, o, r, other, DLG_SET, id, id == UA_TAGTEN ? DLG_TAG_LISTBOX : DLG_TAG_PLAIN);
    }
    // items needs a numeric index; items[30] set to 5 by the browser stores 35.
    if (id == UA_ITEMS) {
        uint32_t i;
        if (dlg_index_number(r, &i) != 0)
            return DLG_E_ATTRIBUTE;
        up(o).indexed = r->v.v.i + static_cast<int32_t>(i);
        return DLG_OK;
    }
    // The value is stored even when negative, so a negative value still lands here while
    // DLG_E_VALUE goes back to the application.
    up(o).remote = r->v.v.i;
    return r->v.v.i < 0 ? DLG_E_VALUE : DLG_OK;
}

int u_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    // Same scheme as u_set: forward first, and answer from remote when the UPDATE comes back.
    if (!(r->flags & RQ_SYNC))
        return dlg_forward(s, o, r, nullptr, DLG_GET, id, DLG_TAG_PLAIN);
    r->v.type = T_INT;
    r->v.v.i = up(o).remote;
    return DLG_OK;
}

// items takes an index and tagten is SET only; remote and pair allow both GET and SET.
const attr u_attrs[] = {
    {"pair", UA_PAIR, A_GET | A_SET | A_INT},
    {"items", UA_ITEMS, A_SET | A_INDEX | A_INT},
    {"remote", UA_REMOTE, A_GET | A_SET | A_INT},
    {"tagten", UA_TAGTEN, A_SET | A_INT},
};
// Only the init slot and the last two, SET and GET, are given; SetUp installs this class in place
// of the built-in PushButton.
const cls u_button{"PushButton", C_FOCUS, u_attrs, {u_init, nullptr, nullptr, nullptr, nullptr, nullptr, u_set, u_get}};

// An answer to a SYNC REQUEST, field by field.
struct update {
    // Fields in wire order; bytes() adds the value part only for a SET.
    uint32_t seq = 0, root = 0, tag = 0, call = 0, attr = 0;
    std::string cssid, other, index;
    uint32_t ignore = 0, type = 1;
    int32_t i = 0;
    std::string text;

    std::string bytes() const
    {
        // seq, root, cssid, tag, other, call, attr and index come first; for a SET the ignore flag
        // and the type follow, then an integer or a text depending on the type, and no value at
        // all for any other type.
        std::string m = u(seq) + u(root) + bstr(cssid) + u(tag) + bstr(other) + u(call) + u(attr) + bstr(index);
        if (call == DLG_SET) {
            m += u(ignore) + u(type);
            if (type == T_INT)
                m += sv(i);
            else if (type == T_STRING || type == T_BINARY)
                m += bstr(text);
        }
        return m;
    }
};

class DlgUpd : public ControlsSession {
  protected:
    obj *ok = nullptr, *cancel = nullptr, *other = nullptr, *x = nullptr;

    // Fixture options are set in the constructor so that they hold when SetUp runs.
    DlgUpd()
    {
        // The Dialog's own operations are not what is tested here.
        dialog_ops = false;
        commands_read_whole = true;
    }

    void SetUp() override
    {
        ControlsSession::SetUp();
        // The built-in Dialog class is put in place, and PushButton becomes u_button, so the push
        // buttons created next forward to the browser.
        s->dlg->classes[CLS_DIALOG] = dlg_builtin_classes[CLS_DIALOG];
        s->dlg->classes[CLS_PUSHBUTTON] = &u_button;
        Req r;
        // main holds ok and cancel; other holds x, which the hostile cases use as an object of
        // another dialog.
        uint32_t m = r.obj("main"), o = r.obj("other");
        r.create(m, "Dialog").create(r.obj("ok", m), "PushButton").create(r.obj("cancel", m), "PushButton");
        r.create(o, "Dialog").create(r.obj("x", o), "PushButton");
        // The five creates must produce exactly the expected results before any test runs.
        ASSERT_EQ(call(r).results, "\x0C\x00\x0C\x00\x0C\x00\x0C\x00\x0C\x00"_b);
        main_ = top("main");
        other = top("other");
        ok = dlg_obj_child(main_->children, "ok");
        cancel = dlg_obj_child(main_->children, "cancel");
        x = dlg_obj_child(other->children, "x");
    }
    // An application SET of ok's or cancel's rule attribute, answered at once.
    Resp set_rule(const std::string &name, int32_t rule)
    {
        Req r;
        r.set_int(r.obj(name, r.obj("main")), r.attr("rule"), rule);
        return call(r);
    }
    // The application SETs attribute name of ok to v: forwarded, pending.
    // The SYNC REQUEST as the browser reads it.
    br::record forward_set(const std::string &name, int32_t v, const std::string &object = "ok")
    {
        // The SET is sent and left pending; the last record the browser received must be the SYNC
        // REQUEST.
        Req r;
        r.set_int(r.obj(object, r.obj("main")), r.attr(name), v);
        send_pending(r);
        auto recs = decode(browser.back());
        // An empty record lets the caller's checks fail rather than index an empty list.
        if (recs.empty())
            return {};
        EXPECT_EQ(recs.back().code, (uint32_t)WS_REC_SYNC_REQUEST);
        return recs.back();
    }
  public:
    // The faithful answer to a SYNC REQUEST, with the browser's value.
    static update answer(const br::record &q, int32_t v)
    {
        // Every identifying field is copied, so only the value differs from the request; the
        // hostile cases then change one field.
        update a;
        a.seq = q.seq;
        a.root = q.root;
        a.cssid = q.cssid;
        a.tag = q.tag;
        a.other = q.other;
        a.call = q.call;
        a.attr = q.attr;
        a.index = q.index;
        a.ignore = q.ignore;
        a.type = T_INT;
        a.i = v;
        return a;
    }
};

// ---------------------------------------------------------------- DO answers

TEST_F(DlgUpd, DoAnswerReportsTheEventObjectAndItsOneTimeRuleOnce)
{
    // Rule 3 is ok's configured rule.
    ASSERT_EQ(set_rule("ok", 3).results, "\x0C\x00"_b);
    // do_main starts a DO on main and returns its sequence number.
    uint32_t sq = do_main();
    // Ok ends the DO with the one-time rule 17 that the browser reports.
    ASSERT_EQ(command(4, do_answer(sq, css(ok), "", {{css(ok), u(2) + sv(17)}})), 0);
    // Nothing is answered while the command runs; the answer comes from the drain.
    EXPECT_EQ(take(), "") << "answered from the drain";
    Resp r = drain();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.results, do_result(17, "main.ok"));
    EXPECT_EQ(s->dlg->pending.call, 0u);
    // Used once: the next DO reports the configured rule.
    sq = do_main();
    // An empty value entry carries no one-time rule, so the configured 3 is reported.
    ASSERT_EQ(command(4, do_answer(sq, css(ok), "", {{css(ok), ""}})), 0);
    EXPECT_EQ(drain().results, do_result(3, "main.ok"));
    // A one-time rule 0 is no one-time rule.
    sq = do_main();
    ASSERT_EQ(command(4, do_answer(sq, css(ok), "", {{css(ok), u(2) + sv(0)}})), 0);
    EXPECT_EQ(drain().results, do_result(3, "main.ok"));
}

TEST_F(DlgUpd, EventTwoIsReportedFirstAndTheEventOneObjectAtTheNextDo)
{
    ASSERT_EQ(set_rule("ok", 3).results, "\x0C\x00"_b);
    ASSERT_EQ(set_rule("cancel", 5).results, "\x0C\x00"_b);
    uint32_t sq = do_main();
    // Event 2 is cancel, reported with its rule 5; ok's one-time rule -8 is held for the next DO.
    ASSERT_EQ(command(4, do_answer(sq, css(ok), css(cancel), {{css(ok), u(2) + sv(-8)}})), 0);
    EXPECT_EQ(drain().results, do_result(5, "main.cancel"));
    EXPECT_EQ(s->dlg->pending_rule_id, ok->id);
    // The next DO on the same dialog is answered at once, without the browser.
    size_t before = browser.size();
    Req r;
    r.do_(r.obj("main"));
    // The held answer completes the call without a message to the browser and clears
    // pending_rule_id.
    Resp at_once = call(r);
    ASSERT_TRUE(at_once.complete);
    EXPECT_EQ(at_once.results, do_result(-8, "main.ok"));
    EXPECT_EQ(browser.size(), before);
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
    // And the one after that waits for the browser again.
    do_main();
    EXPECT_GT(browser.size(), before);
}

TEST_F(DlgUpd, AnotherDialogsDoDropsThePendingRuleObject)
{
    uint32_t sq = do_main();
    // Leaves ok held as the pending rule object.
    ASSERT_EQ(command(4, do_answer(sq, css(ok), css(cancel))), 0);
    drain();
    ASSERT_EQ(s->dlg->pending_rule_id, ok->id);
    Req r;
    r.do_(r.obj("other"));
    // A DO on another dialog drops the held object.
    send_pending(r);
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
}

TEST_F(DlgUpd, DoAnswerQueuesTheLastActiveStatusUpdate)
{
    // status_init needs a temporary directory and a prefix for its files; they are removed at the
    // end.
    char tmpl[] = "/tmp/dlgupd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    srv_tmpdir = std::string(tmpl) + "/";
    srv_tmpdir_prefix = "4242-";
    ASSERT_EQ(status_init(), 0);
    uint32_t sq = do_main();
    ASSERT_EQ(command(4, do_answer(sq, css(cancel), "")), 0);
    // The DO answer queued a status update before the application's call was answered.
    ASSERT_NE(status_queue.req_head, nullptr);
    EXPECT_EQ(std::string(status_queue.req_head->data(), status_queue.req_head->len),
              u(STATUS_UPDATE) + u(7) + u(STAT_SSN_LAST_ACTIVE));
    EXPECT_EQ(drain().results, do_result(0, "main.cancel"));
    status_cleanup();
    srv_tmpdir.clear();
    srv_tmpdir_prefix.clear();
    std::filesystem::remove_all(tmpl);
}

// ---------------------------------------------------------------- UPDATE answers

TEST_F(DlgUpd, UpdateAnswerRunsTheForwardedSetWithTheBrowsersValue)
{
    br::record q = forward_set("remote", 9);
    // The browser does not have Ok: the dialog field names its temporary copy.
    EXPECT_EQ(br::text(q), "15 seq=" + std::to_string(q.seq) + " " + std::to_string(ok->id) + " " +
                               std::to_string(main_->id) + " " + css(ok) + " tag=11 '' call=6 attr=4 '' ignore=0 "
                               "type=1 9");
    // The browser's value 12, not the application's 9, is the one the SET runs with.
    ASSERT_EQ(command(8, answer(q, 12).bytes()), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    EXPECT_EQ(up(ok).remote, 12);
    // The class's status reaches the application.
    q = forward_set("remote", 1);
    ASSERT_EQ(command(8, answer(q, -1).bytes()), 0);
    // The -1 makes u_set return DLG_E_VALUE, and that status goes back to the application.
    EXPECT_EQ(drain().results, "\x0C\x16"_b);
    // A GET: the class answers from what the browser left.
    Req g;
    g.get(g.obj("ok", g.obj("main")), g.attr("remote"));
    send_pending(g);
    auto recs = br::decode(browser.back(), nullptr, br::common_hooks());
    ASSERT_TRUE(recs);
    // A GET answer carries no value, so the 0 is never sent; u_get answers with remote, still -1
    // from the SET above.
    update a = answer(recs->back(), 0);
    EXPECT_EQ(a.call, (uint32_t)DLG_GET);
    ASSERT_EQ(command(8, a.bytes()), 0);
    EXPECT_EQ(drain().results, "\x07\x00\x01"_b + sv(-1));
}

TEST_F(DlgUpd, UpdateAnswerForARequestObjectAndAnIndex)
{
    br::record q = forward_set("pair", 4);
    EXPECT_EQ(q.other, css(cancel));
    ASSERT_EQ(command(8, answer(q, 6).bytes()), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    // The SET runs on cancel, the object named in other.
    EXPECT_EQ(up(cancel).remote, 6) << "the request object runs the SET";
    EXPECT_EQ(up(ok).remote, 0);
    Req r;
    r.set_int(r.obj("ok", r.obj("main")), r.attr("items[30]"), 2);
    send_pending(r);
    auto recs = br::decode(browser.back(), nullptr, br::common_hooks());
    ASSERT_TRUE(recs);
    EXPECT_EQ(recs->back().index, "30");
    // The browser answers 5 for index 30, so indexed becomes 30 + 5 = 35.
    ASSERT_EQ(command(8, answer(recs->back(), 5).bytes()), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    EXPECT_EQ(up(ok).indexed, 35);
}

// ---------------------------------------------------------------- update requests

TEST_F(DlgUpd, ChangedUpdateStoresTheOneTimeRule)
{
    size_t before = browser.size();
    // An empty first cssid: nothing changes, nothing is sent.
    ASSERT_EQ(command(7, u(main_->id) + bstr("") + u(1) + bstr("")), 0);
    // cancel's entry carries code 2 with 44 and is closed by code 0, and the empty cssid ends the
    // list; 44 becomes cancel's one-time rule.
    ASSERT_EQ(command(7, u(main_->id) + bstr("") + u(1) + bstr(css(cancel)) + u(2) + sv(44) + u(0) + bstr("")), 0);
    EXPECT_EQ(browser.size(), before);
    // A browser request answers no application call, so SSN_DLGV2 stays clear.
    EXPECT_EQ(vx_atomic_read(&s->activity) & SSN_DLGV2, 0u) << "no call answered";
    uint32_t sq = do_main();
    ASSERT_EQ(command(4, do_answer(sq, css(cancel), "")), 0);
    // The stored 44 is reported when the next DO ends on cancel.
    EXPECT_EQ(drain().results, do_result(44, "main.cancel"));
}

TEST_F(DlgUpd, RedrawAndPollOfADialog)
{
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    // Code 3 with the pending sequence number answers the draw, which marks main as drawn.
    ASSERT_EQ(command(3, u(s->dlg->pending.seq)), 0);
    drain();
    ASSERT_TRUE(main_->has(O_DRAWN));
    // Code 6 with the dialog's id clears O_DRAWN on the dialog and on its children.
    ASSERT_EQ(command(6, u(main_->id)), 0);
    EXPECT_FALSE(main_->has(O_DRAWN));
    EXPECT_FALSE(ok->has(O_DRAWN));
    // Ids that name nothing (any more) are ignored.
    EXPECT_EQ(command(6, u(999)), 0);
    EXPECT_EQ(command(9, u(999)), 0);
    EXPECT_EQ(command(9, u(main_->id)), 0);
}

// ---------------------------------------------------------------- hostile browsers

enum class state { none, pending_do, pending_set };

class DlgUpdHostile;

// name also serves as the test name; st chooses what is pending before the message; fields builds
// the message from the fixture and, for a pending SET, its SYNC REQUEST.
struct hostile {
    const char *name;
    state st;
    uint32_t code;
    std::function<std::string(DlgUpdHostile &, const br::record &)> fields;  // the record: the SYNC REQUEST, if any
};

// Exposes the fixture's protected members to the table's lambdas, which live outside the class.
class DlgUpdHostile : public DlgUpd, public ::testing::WithParamInterface<hostile> {
  public:
    // The test body's view of the fixture.
    uint32_t id_of(obj *o) { return o->id; }
    std::string cssid(obj *o) { return css(o); }
    obj *obj_ok() { return ok; }
    obj *obj_cancel() { return cancel; }
    obj *obj_x() { return x; }
    obj *obj_main() { return main_; }
    uint32_t seq_now() { return s->dlg->pending.seq; }
    uint32_t system_id() { return s->dlg->system_id; }
    uint32_t application_id() { return s->dlg->application_id; }
    // Value 1 is the one forward_set sends in the parameterised test, so the faithful answer
    // matches the request completely.
    static update faithful(const br::record &q) { return answer(q, 1); }
};

TEST_P(DlgUpdHostile, FailsTheMessageAndAnswersTheWaitingCall)
{
    const hostile &h = GetParam();
    br::record q;
    if (h.st == state::pending_do)
        do_main();
    else if (h.st == state::pending_set)
        q = forward_set(std::string(h.name).find("tagten") != std::string::npos ? "tagten" : "remote", 1);
    std::string fields = h.fields(*this, q);
    EXPECT_EQ(command(h.code, fields), -1);
    // A waiting call completes with status 1 and no results; with nothing pending no call is
    // answered at all.
    if (h.st != state::none) {
        Resp r = drain();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, 1) << "the application is told";
        EXPECT_EQ(r.count, 0u);
    } else {
        EXPECT_EQ(vx_atomic_read(&s->activity) & SSN_DLGV2, 0u);
    }
}

using D = DlgUpdHostile;
using R = const br::record &;

// Each entry gives the state to set up, the message code and how the message differs from a valid
// one.
const hostile hostile_cases[] = {
    // UPDATE answers that differ from the request the server sent.
    {"update_call_get_for_a_set", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.call = DLG_GET; return a.bytes(); }},
    {"update_other_attribute", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.attr = UA_PAIR; return a.bytes(); }},
    {"update_foreign_cssid", state::pending_set, 8,
     [](D &f, R q) { auto a = D::faithful(q); a.cssid = f.cssid(f.obj_x()); return a.bytes(); }},
    {"update_sibling_cssid", state::pending_set, 8,
     [](D &f, R q) { auto a = D::faithful(q); a.cssid = f.cssid(f.obj_cancel()); return a.bytes(); }},
    {"update_request_object", state::pending_set, 8,
     [](D &f, R q) { auto a = D::faithful(q); a.other = f.cssid(f.obj_cancel()); return a.bytes(); }},
    {"update_dialog_id_of_system", state::pending_set, 8,
     [](D &f, R q) { auto a = D::faithful(q); a.root = f.system_id(); return a.bytes(); }},
    {"update_tag_10_on_a_pushbutton", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.tag = DLG_TAG_LISTBOX; return a.bytes(); }},
    {"update_tag_12_on_a_pushbutton", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.tag = DLG_TAG_PLUGIN; return a.bytes(); }},
    {"update_tagten_forwarded_on_a_pushbutton", state::pending_set, 8,
     [](D &, R q) { return D::faithful(q).bytes(); }},
    {"update_unknown_tag", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.tag = 0xFFFFFFFF; return a.bytes(); }},
    {"update_index", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.index = "1"; return a.bytes(); }},
    {"update_ignore_errors", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.ignore = 1; return a.bytes(); }},
    {"update_text_for_an_integer", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.type = T_STRING; a.text = "7"; return a.bytes(); }},
    {"update_bytes_value", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.type = T_BINARY; a.text = "7"; return a.bytes(); }},
    {"update_no_value", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.type = T_NONE; return a.bytes(); }},
    {"update_value_type_huge", state::pending_set, 8,
     [](D &, R q) { auto a = D::faithful(q); a.type = 0xFFFFFFFF; return a.bytes(); }},
    {"update_while_a_do_waits", state::pending_do, 8,
     [](D &f, R) {
         // A GET answer with the current sequence number, sent while a DO rather than a SET waits.
         update a;
         a.seq = f.seq_now();
         a.root = f.id_of(f.obj_main());
         a.cssid = f.cssid(f.obj_ok());
         a.tag = DLG_TAG_PLAIN;
         a.call = DLG_GET;
         a.attr = UA_REMOTE;
         return a.bytes();
     }},
    {"update_truncated", state::pending_set, 8,
     [](D &, R q) { std::string b = D::faithful(q).bytes(); return b.substr(0, b.size() - 1); }},
    // DO answers.
    {"do_event_1_of_another_dialog", state::pending_do, 4,
     [](D &f, R) { return D::do_answer(f.seq_now(), f.cssid(f.obj_x()), ""); }},
    {"do_event_1_empty", state::pending_do, 4, [](D &f, R) { return D::do_answer(f.seq_now(), "", ""); }},
    {"do_event_2_unknown", state::pending_do, 4,
     [](D &f, R) { return D::do_answer(f.seq_now(), f.cssid(f.obj_ok()), "nope"); }},
    {"do_object_of_another_dialog", state::pending_do, 4,
     [](D &f, R) { return D::do_answer(f.seq_now(), f.cssid(f.obj_ok()), "", {{f.cssid(f.obj_x()), ""}}); }},
    {"do_unknown_value_code", state::pending_do, 4,
     [](D &f, R) {
         // 77 is a value code the server does not know.
         return D::do_answer(f.seq_now(), f.cssid(f.obj_ok()), "", {{f.cssid(f.obj_ok()), u(77) + sv(1)}});
     }},
    {"do_answering_a_forwarded_set", state::pending_set, 4,
     [](D &f, R q) { return D::do_answer(q.seq, f.cssid(f.obj_ok()), ""); }},
    {"do_list_without_end", state::pending_do, 4,
     [](D &f, R) { return u(f.seq_now()) + bstr(f.cssid(f.obj_ok())) + bstr("") + bstr(f.cssid(f.obj_ok())); }},
    {"do_cssid_longer_than_the_message", state::pending_do, 4,
     [](D &f, R) { return u(f.seq_now()) + u(200) + "vx-i"; }},
    // Update requests.
    {"request_changed_on_system", state::pending_do, 7,
     [](D &f, R) { return u(f.system_id()) + bstr("") + u(1) + bstr(""); }},
    {"request_dialog_do_on_the_application", state::none, 7,
     [](D &f, R) { return u(f.application_id()) + bstr("") + u(2); }},
    {"request_changed_on_a_child_id", state::none, 7,
     [](D &f, R) { return u(f.id_of(f.obj_ok())) + bstr("") + u(1) + bstr(""); }},
    {"request_changed_on_no_dialog", state::none, 7, [](D &, R) { return u(4711) + bstr("") + u(1) + bstr(""); }},
    {"request_changed_unknown_cssid", state::pending_do, 7,
     [](D &f, R) { return u(f.id_of(f.obj_main())) + bstr("") + u(1) + bstr("vx-i999") + u(0) + bstr(""); }},
    {"request_changed_foreign_cssid", state::none, 7,
     [](D &f, R) {
         return u(f.id_of(f.obj_main())) + bstr("") + u(1) + bstr(f.cssid(f.obj_x())) + u(0) + bstr("");
     }},
    {"request_changed_unknown_value_code", state::none, 7,
     [](D &f, R) {
         return u(f.id_of(f.obj_main())) + bstr("") + u(1) + bstr(f.cssid(f.obj_ok())) + u(3) + bstr("");
     }},
    {"request_ctxmenu_on_a_pushbutton", state::none, 7,
     [](D &f, R) { return u(f.id_of(f.obj_main())) + bstr(f.cssid(f.obj_ok())) + u(5); }},
    {"request_menu", state::none, 7, [](D &f, R) { return u(f.id_of(f.obj_main())) + bstr("") + u(4); }},
    {"request_unknown_tag", state::none, 7, [](D &f, R) { return u(f.id_of(f.obj_main())) + bstr("") + u(3); }},
    {"request_object_of_another_dialog", state::none, 7,
     [](D &f, R) { return u(f.id_of(f.obj_main())) + bstr(f.cssid(f.obj_x())) + u(2); }},
    {"request_truncated", state::none, 7, [](D &f, R) { return u(f.id_of(f.obj_main())) + u(3) + "vx"; }},
    // Dialog ids of REDRAW and DIALOG POLL.
    {"redraw_system", state::none, 6, [](D &f, R) { return u(f.system_id()); }},
    {"redraw_a_child", state::pending_do, 6, [](D &f, R) { return u(f.id_of(f.obj_ok())); }},
    {"poll_the_application", state::none, 9, [](D &f, R) { return u(f.application_id()); }},
    {"poll_overlong_varint", state::none, 9, [](D &, R) { return "\xFF\xFF\xFF\xFF\xFF\x01"_b; }},
};

// The case names become the test names, so each must be a unique valid identifier.
INSTANTIATE_TEST_SUITE_P(Table, DlgUpdHostile, ::testing::ValuesIn(hostile_cases),
                         [](const ::testing::TestParamInfo<hostile> &i) { return std::string(i.param.name); });

// Every cut of a valid answer fails cleanly; the whole one succeeds.
TEST_F(DlgUpd, EveryTruncationOfAnAnswerFails)
{
    // Every proper prefix, the empty one included, must fail; then the whole message must succeed.
    auto each_prefix = [&](uint32_t code, const std::string &whole) {
        for (size_t n = 0; n < whole.size(); n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(command(code, whole.substr(0, n)), -1);
            // Keep the call waiting for the next cut.
            s->dlg->pending.done = false;
            s->dlg->pending.status = 0;
            vx_atomic_set(&s->activity, 0);
        }
        EXPECT_EQ(command(code, whole), 0);
    };
    br::record q = forward_set("remote", 3);
    // The browser answers 4 to the forwarded SET of 3.
    each_prefix(8, answer(q, 4).bytes());
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    uint32_t sq = do_main();
    // cancel has no rule and ok's one-time rule 300 is held for the next DO, so the DO reports 0
    // for main.cancel.
    each_prefix(4, do_answer(sq, css(ok), css(cancel), {{css(ok), u(2) + sv(300)}, {css(cancel), ""}}));
    EXPECT_EQ(drain().results, do_result(0, "main.cancel"));
}

}  // namespace
