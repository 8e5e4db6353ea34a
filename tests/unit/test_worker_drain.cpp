// The session drain: the order in which a session's activity bits are
// served, what ends a pass, the notification queue between the sessions of
// one browser and its delivery after a wakeup, the application start, the
// quit hook, an allocation failure inside a pass, and the race of
// notifications with a termination.
#include "web/webd2/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"

using namespace std::chrono_literals;

namespace {

// What the fake handlers saw, in order.
std::vector<std::string> trail;
// Per bit: what the fake handler of that bit does besides recording.
std::map<uint32_t, std::function<void(ssn *, uint32_t *done)>> on_bit;
int starts = 0;

const char *bit_name(uint32_t bit)
{
    const char *name = worker_action_name(bit);
    return name ? name : "?";
}

void fake_serve_conn(wctx *, ssn *s, conn *c, uint32_t bit, uint32_t *done)
{
    trail.push_back(std::string(bit_name(bit)) + (c == s->conn_ws ? "@ws" : c == s->conn_dlg ? "@dlg" : "@none"));
    auto it = on_bit.find(bit);
    if (it != on_bit.end())
        it->second(s, done);
}

// The real end of a session, without connections to close.
void fake_close_session(wctx *, ssn *s, uint32_t bit)
{
    trail.push_back(std::string("end:") + bit_name(bit));
    s->conn_ws = s->conn_dlg = nullptr;
    ssn_close(s);
}

conn *ws_conn_seen = nullptr;
void fake_rearm(conn *c)
{
    trail.push_back(c == ws_conn_seen ? "rearm@ws" : "rearm@dlg");
}

void fake_start(wctx *, ssn *s)
{
    starts++;
    s->start_pending = false;
}

class DrainTest : public ::testing::Test {
  protected:
    conf cfg;
    wctx w;
    conn ws_conn, dlg_conn;  // never locked: the fake handlers stand in for them
    worker_drain_ops saved_drain{};
    ssn_protocol_ops saved_proto{};
    dlg_hooks saved_hooks{};

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        gdebug_set_target("*0", stderr);
        g_conf = &cfg;
        ASSERT_EQ(ssn_init(), 0);
        ASSERT_EQ(worker_init(), 0);
        w.name = "Worker T";
        trail.clear();
        on_bit.clear();
        starts = 0;
        ws_conn.kind = "WS";
        dlg_conn.kind = "DLG";
        ws_conn_seen = &ws_conn;
        saved_drain = worker_drain_set({fake_serve_conn, fake_close_session, fake_rearm});
        saved_proto = ssn_proto;
        ssn_proto = ssn_protocol_ops{};
        ssn_proto.start_application = fake_start;
        saved_hooks = dlg_hooks_set(dlg_hooks{});
    }
    void TearDown() override
    {
        int event;
        void *arg;
        while (worker_queue_take(&event, &arg))
            ;
        ssn_cleanup();
        worker_drain_set(saved_drain);
        ssn_proto = saved_proto;
        dlg_hooks_set(saved_hooks);
        g_conf = nullptr;
        EXPECT_EQ(ssn_num_sessions(), 0u);
        EXPECT_EQ(ssn_num_clients(), 0u);
    }

    // A session of a user agent (new, or u).
    static ssn *session(ua **u)
    {
        EXPECT_EQ(ssn_session_enter(), 0);
        app_ptr a = std::make_unique<app>();
        a->app_id.assign("calc");
        ssn *s = ssn_create(std::move(a), nullptr, 1);
        if (!*u) {
            EXPECT_EQ(ssn_client_enter(), 0);
            *u = ua_create(s, nullptr);
        } else {
            THREAD_MUTEX_LOCK(&(*u)->lock);
            EXPECT_EQ(ssn_add_to_ua(*u, s), 0);
            THREAD_MUTEX_UNLOCK(&(*u)->lock);
        }
        return s;
    }
    ssn *connected_session(ua **u)
    {
        ssn *s = session(u);
        s->conn_ws = &ws_conn;
        s->conn_dlg = &dlg_conn;
        return s;
    }
    // Sets the bits as producers do; the first one finds the word empty and
    // so owns the drain (a request would be queued: the test drains itself).
    static void raise(ssn *s, std::initializer_list<uint32_t> bits)
    {
        for (uint32_t b : bits)
            ssn_acquire(s, b);
    }
    static void forget_conns(ssn *s) { s->conn_ws = s->conn_dlg = nullptr; }
    static size_t queued_notes(ssn *s)
    {
        THREAD_MUTEX_LOCK(&s->ua->dlg_lock);
        size_t n = s->notify_list.size();
        THREAD_MUTEX_UNLOCK(&s->ua->dlg_lock);
        return n;
    }
};

using DrainOrderTest = DrainTest;
using DrainNotifyTest = DrainTest;
using DrainHookTest = DrainTest;

// ---------------------------------------------------------------- order

TEST_F(DrainOrderTest, BitsAreServedLowestFirstAndLateBitsJoinThePass)
{
    ua *u = nullptr;
    ssn *s = connected_session(&u);
    s->started = true;
    // SD raises WS while it runs: the WebSocket comes next, then DLG v1.
    on_bit[SSN_SD] = [](ssn *x, uint32_t *) { ssn_acquire(x, SSN_WS); };
    raise(s, {SSN_DLGV1, SSN_SD, SSN_WAKEUP, SSN_DLG_RESUMED});
    worker_serve_session(&w, s);
    const std::vector<std::string> want = {"SD@dlg", "WS@ws", "DLGv1@dlg", "DLG_RESUMED@dlg", "rearm@ws",
                                           "rearm@dlg"};
    EXPECT_EQ(trail, want);
    EXPECT_EQ(vx_atomic_read(&s->activity), SSN_INACTIVE);
    forget_conns(s);
}

// A connection closed by its handler is not served again in the pass, nor
// armed again; the other one is.
TEST_F(DrainOrderTest, ClosedConnectionIsNeitherServedAgainNorRearmed)
{
    ua *u = nullptr;
    ssn *s = connected_session(&u);
    s->started = true;
    on_bit[SSN_SD] = [](ssn *, uint32_t *done) { *done |= SSN_SD; };
    raise(s, {SSN_SD, SSN_DLGV2, SSN_WS});
    worker_serve_session(&w, s);
    const std::vector<std::string> want = {"WS@ws", "SD@dlg", "rearm@ws"};
    EXPECT_EQ(trail, want);
    forget_conns(s);
}

// A close, requested before the pass or by a handler during it, ends the
// pass: nothing after it is served and the session is gone.
TEST_F(DrainOrderTest, CloseEndsThePass)
{
    struct {
        const char *what;
        std::vector<uint32_t> bits;
        bool ws_asks_close;
        bool started;
        std::vector<std::string> want;
    } cases[] = {
        {"close requested", {SSN_WS, SSN_CLOSE_REQ, SSN_SD}, false, true, {"end:CLOSE"}},
        {"handler failure", {SSN_WS, SSN_DLGV2}, true, true, {"WS@ws", "end:CLOSE"}},
        {"browser gone before the start", {SSN_CLOSE_WS, SSN_WS}, false, false, {"end:CLOSE_WS"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trail.clear();
        on_bit.clear();
        if (c.ws_asks_close)
            on_bit[SSN_WS] = [](ssn *x, uint32_t *done) {
                *done |= SSN_WS;
                ssn_acquire(x, SSN_CLOSE_REQ);
            };
        ua *u = nullptr;
        ssn *s = connected_session(&u);
        s->started = c.started;
        for (uint32_t b : c.bits)
            ssn_acquire(s, b);
        worker_serve_session(&w, s);
        EXPECT_EQ(trail, c.want);
        EXPECT_EQ(ssn_num_sessions(), 0u);
    }
}

// ---------------------------------------------------------------- application start

TEST_F(DrainHookTest, StartRunsOnlyForASessionThatGoesOn)
{
    struct {
        const char *what;
        std::function<void(ssn *, uint32_t *)> ws;
        int starts;
    } cases[] = {
        {"plain pass", nullptr, 1},
        {"close requested in the same pass", [](ssn *x, uint32_t *) { ssn_acquire(x, SSN_CLOSE_REQ); }, 0},
        {"browser connection closed in the same pass", [](ssn *, uint32_t *done) { *done |= SSN_WS; }, 0},
        {"browser gone meanwhile", [](ssn *x, uint32_t *) { ssn_acquire(x, SSN_CLOSE_WS); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        starts = 0;
        on_bit.clear();
        if (c.ws)
            on_bit[SSN_WS] = c.ws;
        ua *u = nullptr;
        ssn *s = connected_session(&u);
        s->start_pending = true;
        raise(s, {SSN_WS});
        worker_serve_session(&w, s);
        EXPECT_EQ(starts, c.starts);
        if (ssn_num_sessions() != 0) {
            EXPECT_FALSE(s->start_pending);
            forget_conns(s);
            ssn_close(s);
        }
    }
}

// ---------------------------------------------------------------- quit

int quit_answer = 0;
int quits = 0;
int fake_quit(wctx *, ssn *)
{
    quits++;
    return quit_answer;
}

TEST_F(DrainHookTest, CloseRequestOffersTheQuitToTheDialogModel)
{
    dlg_hooks h{};
    h.quit = fake_quit;
    dlg_hooks_set(h);
    struct {
        bool started;
        int answer;
        int quits;
        bool closed;
    } cases[] = {{true, 1, 1, false}, {true, 0, 1, true}, {false, 1, 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.started * 10 + c.answer);
        quits = 0;
        quit_answer = c.answer;
        ua *u = nullptr;
        ssn *s = session(&u);
        s->started = c.started;
        raise(s, {SSN_CLOSE_REQ});
        worker_serve_session(&w, s);
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(ssn_num_sessions(), c.closed ? 0u : 1u);
        if (!c.closed) {
            EXPECT_EQ(vx_atomic_read(&s->activity), SSN_INACTIVE);
            ssn_close(s);
        }
    }
}

// ---------------------------------------------------------------- allocation failure

TEST_F(DrainHookTest, AllocationFailureInAPassClosesTheSession)
{
    ua *u = nullptr;
    ssn *s = connected_session(&u);
    s->started = true;
    // Thrown with the user agent's locks held: they are let go before the
    // session is closed (which takes them again).
    on_bit[SSN_WS] = [](ssn *x, uint32_t *) {
        THREAD_MUTEX_LOCK(&x->ua->lock);
        THREAD_MUTEX_LOCK(&x->ua->dlg_lock);
        throw std::bad_alloc();
    };
    raise(s, {SSN_WS, SSN_DLGV2});
    worker_serve_session(&w, s);
    const std::vector<std::string> want = {"WS@ws", "end:CLOSE"};
    EXPECT_EQ(trail, want);
    EXPECT_EQ(ssn_num_sessions(), 0u);
}

// ---------------------------------------------------------------- notifications

std::vector<std::string> delivered;
void record_notes(wctx *, ssn *s, ssn_note_list &notes)
{
    for (const ssn_note &n : notes)
        delivered.push_back(std::to_string(s->serial) + ":" + n.name + "=" + n.data + (n.to_all ? "*" : ""));
}

TEST_F(DrainNotifyTest, WakeupDeliversTheQueueToTheHook)
{
    dlg_hooks h{};
    h.notify = record_notes;
    dlg_hooks_set(h);
    delivered.clear();
    ua *u = nullptr;
    ssn *a = session(&u);
    ssn *b = session(&u);
    ssn *c = session(&u);
    b->started = c->started = true;

    EXPECT_EQ(ssn_notify_others(a, "k", "one", false), 0);
    EXPECT_EQ(ssn_notify_others(a, "all", "two", true), 0);
    // One request per woken session, not one per notification; never for
    // the sender.
    int event;
    void *arg;
    std::vector<void *> woken;
    while (worker_queue_take(&event, &arg)) {
        EXPECT_EQ(event, WEV_SSN);
        woken.push_back(arg);
    }
    EXPECT_EQ(woken, (std::vector<void *>{c, b}));  // ssn_list order: newest first
    EXPECT_EQ(queued_notes(a), 0u);
    for (ssn *s : {b, c})
        worker_serve_session(&w, s);
    const std::string sb = std::to_string(b->serial), sc = std::to_string(c->serial);
    EXPECT_EQ(delivered, (std::vector<std::string>{sb + ":k=one", sb + ":all=two*", sc + ":k=one", sc + ":all=two*"}));
    EXPECT_EQ(queued_notes(b), 0u);

    // The queue is empty again: the next notification wakes again.
    EXPECT_EQ(ssn_notify_others(c, "k", "three", false), 0);
    std::vector<void *> again;
    while (worker_queue_take(&event, &arg))
        again.push_back(arg);
    EXPECT_EQ(again, (std::vector<void *>{b, a}));  // a has not started: woken all the same
    EXPECT_EQ(queued_notes(a), 1u);  // closing a drops it
    ssn_close(a);
    ssn_close(b);
    ssn_close(c);
}

// Before its application has started, or without a dialog model, a session
// drops what it is sent when it wakes.
TEST_F(DrainNotifyTest, NotificationsAreDroppedWithoutAStartedApplicationOrHook)
{
    delivered.clear();
    for (bool hook : {true, false}) {
        SCOPED_TRACE(hook);
        dlg_hooks h{};
        if (hook)
            h.notify = record_notes;
        dlg_hooks_set(h);
        ua *u = nullptr;
        ssn *a = session(&u);
        ssn *b = session(&u);
        b->started = !hook;
        EXPECT_EQ(ssn_notify_others(a, "k", "v", false), 0);
        worker_serve_session(&w, b);
        EXPECT_EQ(queued_notes(b), 0u);
        EXPECT_TRUE(delivered.empty());
        ssn_close(a);
        ssn_close(b);
        int event;
        void *arg;
        while (worker_queue_take(&event, &arg))
            ;
    }
}

TEST_F(DrainNotifyTest, QueueIsBounded)
{
    ua *u = nullptr;
    ssn *a = session(&u);
    ssn *b = session(&u);
    for (size_t i = 0; i < SSN_NOTIFY_MAX + 5; i++)
        EXPECT_EQ(ssn_notify_others(a, "k", std::to_string(i), false), 0);
    EXPECT_EQ(queued_notes(b), SSN_NOTIFY_MAX);
    int event;
    void *arg;
    EXPECT_EQ(worker_queue_take(&event, &arg), 1);  // one wakeup
    EXPECT_EQ(worker_queue_take(&event, &arg), 0);
    // The earliest stay.
    ssn_note_list notes = ssn_notify_take(b);
    ASSERT_EQ(notes.size(), SSN_NOTIFY_MAX);
    EXPECT_EQ(notes.front().data, "0");
    EXPECT_EQ(notes.back().data, std::to_string(SSN_NOTIFY_MAX - 1));

    // Bytes count too; a name too long is refused with status 11.
    std::string half(SSN_NOTIFY_BYTES / 2, 'x');
    EXPECT_EQ(ssn_notify_others(a, "k", half, false), 0);
    EXPECT_EQ(ssn_notify_others(a, "k", half, false), 0);  // name bytes push it over
    EXPECT_EQ(queued_notes(b), 1u);
    EXPECT_EQ(ssn_notify_others(a, std::string(SSN_NOTIFY_NAME_MAX + 1, 'n'), "", false), 11);
    EXPECT_EQ(ssn_notify_others(a, std::string(SSN_NOTIFY_NAME_MAX, 'n'), "", false), 0);
    EXPECT_EQ(queued_notes(b), 2u);
    ssn_close(a);
    ssn_close(b);
}

// ---------------------------------------------------------------- race

// Two sessions of one browser notify each other from their drains, as the
// dialog model does while it holds the session's DLG connection, while a
// third thread terminates one of them as the status API does. Run under
// ThreadSanitizer, and with the lock-order check of debug builds.
std::atomic<int> rounds{0};
constexpr int ROUNDS_MAX = 4000;
thread_mutex fake_dlg_conn_lock[2];
std::atomic<int> notes_seen{0};

void ping_back(wctx *, ssn *s, ssn_note_list &notes)
{
    notes_seen += (int)notes.size();
    if (rounds.fetch_add(1) >= ROUNDS_MAX)
        return;
    thread_mutex *held = &fake_dlg_conn_lock[s->serial & 1];
    THREAD_MUTEX_LOCK(held);
    ssn_notify_others(s, "ping", "data", (s->serial & 1) != 0);
    THREAD_MUTEX_UNLOCK(held);
}

TEST_F(DrainNotifyTest, NotifyBetweenSessionsRacesTerminate)
{
    worker_drain_set(worker_drain_ops{});  // the server's own drain: no connections here
    for (thread_mutex &m : fake_dlg_conn_lock) {
        THREAD_MUTEX_INIT(&m);
        thread_mutex_set_order(&m, LOCK_ORDER_CONN);
    }
    dlg_hooks h{};
    h.notify = ping_back;
    dlg_hooks_set(h);
    for (int run = 0; run < 5; run++) {
        SCOPED_TRACE(run);
        rounds = 0;
        notes_seen = 0;
        ua *u = nullptr;
        ssn *a = session(&u);
        ssn *b = session(&u);
        a->started = b->started = true;
        const uint32_t victim = (run & 1) ? a->serial : b->serial;
        ssn *survivor = (run & 1) ? b : a;

        std::atomic<bool> stop{false};
        auto worker = [&](const char *name) {
            wctx wc;
            wc.name = name;
            while (!stop) {
                int event;
                void *arg;
                if (!worker_queue_take(&event, &arg)) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(event, WEV_SSN);
                worker_serve_session(&wc, static_cast<ssn *>(arg));
            }
        };
        std::thread w1(worker, "Worker 1"), w2(worker, "Worker 2");
        std::thread terminator([&] {
            auto until = std::chrono::steady_clock::now() + 5s;
            while (notes_seen < 50 * (run + 1) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            ssn_terminate(victim);
        });
        ssn_notify_others(survivor, "ping", "start", false);
        terminator.join();
        // The victim ends; then nobody is left to notify and the survivor
        // goes quiet.
        auto until = std::chrono::steady_clock::now() + 20s;
        while ((ssn_num_sessions() != 1 || worker_queued() != 0 ||
                vx_atomic_read(&survivor->activity) != SSN_INACTIVE) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        stop = true;
        w1.join();
        w2.join();
        EXPECT_EQ(ssn_num_sessions(), 1u);
        EXPECT_EQ(vx_atomic_read(&survivor->activity), SSN_INACTIVE);
        EXPECT_GT(notes_seen.load(), 0);
        EXPECT_EQ(u->ssn_list, survivor);
        EXPECT_EQ(survivor->next, nullptr);
        ssn_close(survivor);
    }
    for (thread_mutex &m : fake_dlg_conn_lock)
        THREAD_MUTEX_DESTROY(&m);
}

} // namespace
