// The pending call: DRAW, DO, POPUP and forwarded SET wait for the browser;
// the browser's answers complete them through the session's drain; resync
// repeats them; the graceful quit answers a waiting DO or POPUP.
#include <gtest/gtest.h>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlg_controls_fixture.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_session.h"

using namespace dlgtest;

namespace {

// A user-defined literal that builds the string from pointer and length, so embedded zero bytes
// are kept; a plain literal converted to std::string would stop at the first \x00, and the
// expected result bytes would be cut short.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// Each test starts from a controls session with a dialog already built by make_dialog, so tests
// can look up objects such as "main" and its child "ok" at once.
class DlgV2Pending : public ControlsSession {
  protected:
    void SetUp() override
    {
        ControlsSession::SetUp();
        make_dialog();
    }
    // Decodes the most recent message sent to the browser into records. An empty browser log is
    // recorded as a test failure and yields an empty vector, so callers must ASSERT the result is
    // not empty before using back().
    std::vector<br::record> last_browser()
    {
        EXPECT_FALSE(browser.empty());
        if (browser.empty())
            return {};
        return decode(browser.back());
    }
};

TEST_F(DlgV2Pending, DrawWaitsForSyncedAndIsAnsweredFromTheDrain)
{
    Req r;
    uint32_t m = r.obj("main");
    r.async(0).draw(m);
    send_pending(r);
    auto recs = last_browser();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().code, (uint32_t)WS_REC_DRAW_SYNC);
    // The browser must echo this sequence in its answer; any other value is refused, as the next
    // test shows.
    const uint32_t sq = recs.back().seq;
    EXPECT_EQ(recs.back().root, top("main")->id);

    // The answer is not sent from the browser's command.
    ASSERT_EQ(command(3, u(sq)), 0);
    EXPECT_EQ(take(), "");
    Resp x = drain();
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x10\x00\x0C\x00"_b);
    EXPECT_EQ(x.count, 2u);
    // pending.call back at 0 is what lets the next request through; while it is set, a new request
    // is refused (see RequestWhileACallIsPendingFails).
    EXPECT_EQ(s->dlg->pending.call, 0u);
    // The next request is served as usual.
    Req v;
    v.version();
    EXPECT_EQ(call(v).results, "\x08\x04"_b);
}

// Each refused answer returns -1 and writes one W1 line: there is no call pending, the sequence is
// wrong (sq + 5), or the answer is of a kind that does not fit the pending call.
TEST_F(DlgV2Pending, AnswersWithTheWrongSequenceOrWithoutACallFail)
{
    LogCapture log("W1");
    EXPECT_EQ(command(3, u(0)), -1);
    EXPECT_TRUE(log.has("W1: [7] WS 127.0.0.1:4000 invalid SYNCED response, no pending call")) << log.text();
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    const uint32_t sq = s->dlg->pending.seq;
    EXPECT_EQ(command(3, u(sq + 5)), -1);
    EXPECT_TRUE(log.has("W1: [7] WS 127.0.0.1:4000 invalid SYNCED response (" + std::to_string(sq + 5) +
                        ", expected: " + std::to_string(sq) + ")"))
        << log.text();
    // A POPUP BOX does not answer a DRAW.
    EXPECT_EQ(command(5, u(sq) + sv(1)), -1);
    EXPECT_TRUE(log.has("W1: [7] WS 127.0.0.1:4000 invalid POPUP BOX response, no pending call")) << log.text();
    // None of the refused answers completes or clears the pending DRAW.
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_DRAW);
}

TEST_F(DlgV2Pending, RequestWhileACallIsPendingFails)
{
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    Req v;
    v.version();
    LogCapture log("D1");
    // feed returns 1 for the frame that arrives while the DRAW still waits, and the refusal is
    // logged at D1.
    EXPECT_EQ(feed(frame_plain(v.body(next_seq()))), 1);
    EXPECT_TRUE(log.has("D1: [7] DLG app unexpected pending call 9")) << log.text();
}

TEST_F(DlgV2Pending, PopupAnsweredByPopupBox)
{
    Req r;
    r.popup({"Yes", "No"});
    send_pending(r);
    auto recs = last_browser();
    ASSERT_FALSE(recs.empty());
    const br::record &p = recs.back();
    EXPECT_EQ(p.code, (uint32_t)WS_REC_POPUP);
    EXPECT_EQ(p.ints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(p.texts, (std::vector<std::string>{"Title", "Text", "Yes", "No"}));
    // The answer echoes the POPUP record's sequence and carries the value -2; the response is
    // checked only as raw bytes.
    ASSERT_EQ(command(5, u(p.seq) + sv(-2)), 0);
    Resp x = drain();
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x0D\x00\x03"_b);
}

TEST_F(DlgV2Pending, ResyncRepeatsThePendingRecordWithItsSequence)
{
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    const uint32_t sq = s->dlg->pending.seq;
    // Clearing the browser log lets last_browser see only what the resync sends.
    browser.clear();
    ASSERT_EQ(command(2, ""), 0);
    // Command 2 marks the session as resumed through the SSN_DLG_RESUMED bit of its activity word.
    EXPECT_NE(vx_atomic_read(&s->activity) & SSN_DLG_RESUMED, 0u);
    auto recs = last_browser();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().code, (uint32_t)WS_REC_DRAW_SYNC);
    EXPECT_EQ(recs.back().seq, sq);
    vx_atomic_set(&s->activity, 0);
    // After the resync, the answer with the original sequence still completes the DRAW.
    ASSERT_EQ(command(3, u(sq)), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
}

TEST_F(DlgV2Pending, ForwardedSetWaitsAndAWildcardSetForwardsOnce)
{
    Req r;
    uint32_t star = r.obj("*");
    // A wildcard child of the wildcard object, so the SET reaches every object, and each of them
    // forwards.
    r.set_int(r.obj("*", star), r.attr("remote"), 9);  // every object: all forward
    send_pending(r);
    // Although many objects forward, only one SYNC REQUEST message goes to the browser, and the
    // call waits as DLG_SET.
    EXPECT_EQ(browser.size(), 1u);
    auto recs = last_browser();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().code, (uint32_t)WS_REC_SYNC_REQUEST);
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_SET);
    ASSERT_EQ(command(3, u(recs.back().seq)), 0);
    EXPECT_EQ(drain().results, "\x0C\x00"_b);
    // Not the last call: the class cannot forward and answers 1, which
    // ends the batch.
    Req n;
    uint32_t m = n.obj("main");
    n.set_int(m, n.attr("remote"), 1).version();
    Resp x = call(n);
    EXPECT_EQ(x.results, "\x0C\x02"_b);
}

TEST_F(DlgV2Pending, DoWithAPendingRuleAnswersAtOnce)
{
    obj *mn = top("main");
    obj *ok = dlg_obj_child(mn->children, "ok");
    ASSERT_TRUE(ok->common);
    // These lines stage a pending rule by hand: "ok" in the current dialog "main" holds a one-shot
    // rule value of 17. A DO then answers at once with 17 and the name "main.ok", and uses up both
    // the one-shot value and pending_rule_id.
    s->dlg->current_id = mn->id;
    s->dlg->pending_rule_id = ok->id;
    ok->common->rule = 3;
    ok->common->rule_once = 17;
    ok->common->has_rule_once = true;
    Req r;
    r.do_(r.obj("main"));
    Resp x = call(r);
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x0A\x00"_b + sv(17) + dstr("main.ok") + "\x00\x00\x00"_b);
    EXPECT_FALSE(ok->common->has_rule_once);
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
    // The next DO draws and waits.
    browser.clear();
    // With the pending rule used up, the same request is sent to the browser and waits.
    send_pending(r);
    auto recs = last_browser();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().code, (uint32_t)WS_REC_DO);
}

TEST_F(DlgV2Pending, GracefulQuitAnswersTheWaitingDoThenEveryDoAndPopup)
{
    s->app->quit_rule = 42;
    s->app->quit_timeout = 5;
    Req r;
    r.do_(r.obj("ok", r.obj("main")));
    send_pending(r);
    browser.clear();
    // With quit_rule set, quit returns 1 and sends the close itself (CONN_CLOSE_SENT) instead of
    // leaving it to the worker. It also answers the waiting DO with rule 42.
    ASSERT_EQ(dlg_hook.quit(&w, s), 1);
    EXPECT_TRUE(c->has(CONN_CLOSE_SENT));
    EXPECT_FALSE(c->has(CONN_CLOSE_BY_WORKER));
    // DO END with dialog id 0 went to the browser.
    auto recs = last_browser();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].code, (uint32_t)WS_REC_DO_END);
    EXPECT_EQ(recs[0].root, 0u);
    std::string got = take();
    Resp x = parse_response(got);
    ASSERT_TRUE(x.complete);
    saw_response();
    EXPECT_EQ(x.results, "\x0A\x00"_b + sv(42) + dstr("main") + "\x00\x00\x00"_b);
    // From now on DO and POPUP are answered at once, DRAW with 0.
    Req d;
    d.do_(d.obj("main"));
    EXPECT_EQ(call(d).results, "\x0A\x00"_b + sv(42) + dstr("main") + "\x00\x00\x00"_b);
    Req p;
    p.popup({"Yes"});
    EXPECT_EQ(call(p).results, "\x0D\x00\x01"_b);
    Req dr;
    dr.draw(dr.obj("main"));
    EXPECT_EQ(call(dr).results, "\x0C\x00"_b);
    // A second close request closes at once.
    EXPECT_EQ(dlg_hook.quit(&w, s), 0);
}

TEST_F(DlgV2Pending, QuitStatusAnswersAndOtherPendingCallsCloseAtOnce)
{
    s->app->quit_status = 652;
    Req r;
    r.popup({"Yes"});
    send_pending(r);
    // With only quit_status set, a waiting POPUP is still answered and quit returns 1.
    ASSERT_EQ(dlg_hook.quit(&w, s), 1);
    std::string got = take();
    Resp x = parse_response(got);
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x0D\x06\x00"_b);
}

TEST_F(DlgV2Pending, PendingDrawClosesAtOnceOnQuit)
{
    s->app->quit_status = 652;
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    // A pending DRAW gets no quit answer, so quit returns 0 whether quit_status is set or not.
    EXPECT_EQ(dlg_hook.quit(&w, s), 0);
    // Without a quit answer configured, nothing waits.
    s->app->quit_status = 0;
    EXPECT_EQ(dlg_hook.quit(&w, s), 0);
}

} // namespace

namespace {

// A receive handler that does nothing. It only marks the connection as served by something other
// than dlgv2_recv.
int other_handler(wctx *, conn *) { return 0; }

TEST_F(DlgV2Pending, QuitAfterTheIdleTimerTakesTheConnectionBack)
{
    s->app->quit_rule = 1;
    Req r;
    r.do_(r.obj("main"));
    send_pending(r);
    // The idle timer handed the connection to a worker without its handler.
    srv_conn_lock(c);
    c->cb = nullptr;
    srv_conn_unlock(c);
    ASSERT_EQ(dlg_hook.quit(&w, s), 1);
    EXPECT_EQ(c->cb, &dlgv2_recv);
    std::string got = take();
    EXPECT_TRUE(parse_response(got).complete);
}

TEST_F(DlgV2Pending, QuitLeavesAConnectionThatDoesNotSpeakDlgV2)
{
    s->app->quit_rule = 1;
    srv_conn_lock(c);
    c->cb = other_handler;
    c->flags |= CONN_CLOSE_BY_WORKER;
    srv_conn_unlock(c);
    // The handler is not dlgv2_recv, so quit returns 0 and leaves the connection's handler and
    // flags as they are.
    EXPECT_EQ(dlg_hook.quit(&w, s), 0);
    EXPECT_EQ(c->cb, &other_handler);
}

} // namespace
