// The browser link of every live session (ssn_links) and its JSON answer
// (/status/api/connections): connected, away with the time left, closing;
// the walk under the table's locks while sessions come, go and lose their
// browsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/srv_buf.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace {

class StatusConnectionsTest : public ::testing::Test {
  protected:
    conf cfg;

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        g_conf = &cfg;
        ASSERT_EQ(ssn_init(), 0);
        ASSERT_EQ(worker_init(), 0);
    }
    void TearDown() override
    {
        drain_queue();
        ssn_cleanup();
        g_conf = nullptr;
        EXPECT_EQ(ssn_num_clients(), 0u);
        EXPECT_EQ(ssn_num_sessions(), 0u);
    }

    static ssn *session()
    {
        EXPECT_EQ(ssn_session_enter(), 0);
        app_ptr a = std::make_unique<app>();
        a->app_id.assign("calc");
        return ssn_create(std::move(a), nullptr, 1);
    }
    // A new browser with one session.
    static ua *agent(ssn **first)
    {
        EXPECT_EQ(ssn_client_enter(), 0);
        *first = session();
        ua *u = ua_create(*first, "Mozilla/5.0");
        EXPECT_NE(u, nullptr);
        return u;
    }
    // A further session of the browser u.
    static ssn *another(ua *u)
    {
        ssn *s = session();
        THREAD_MUTEX_LOCK(&u->lock);
        EXPECT_EQ(ssn_add_to_ua(u, s), 0);
        THREAD_MUTEX_UNLOCK(&u->lock);
        return s;
    }
    // No worker runs here: queued requests are dropped.
    static void drain_queue()
    {
        int event;
        void *arg;
        while (worker_queue_take(&event, &arg)) {
        }
    }
    static std::vector<ssn_link> links()
    {
        std::vector<ssn_link> v;
        EXPECT_EQ(ssn_links(&v), 0);
        return v;
    }
    static std::string json(const std::vector<ssn_link> &v)
    {
        srv_buf_ptr b;
        EXPECT_EQ(status_connections_json(v, b), 0);
        return std::string(srv_buf_view(b.get()));
    }
};

struct seen {
    uint32_t serial;
    ssn_link_state state;
    uint32_t away, left;
    bool operator==(const seen &) const = default;
};

std::vector<seen> simple(const std::vector<ssn_link> &v)
{
    std::vector<seen> r;
    for (const ssn_link &l : v)
        r.push_back({l.serial, l.state, l.away, l.left});
    return r;
}

void PrintTo(const seen &s, std::ostream *os)
{
    *os << "{" << s.serial << ", " << status_link_text(s.state) << ", away " << s.away << ", left " << s.left << "}";
}

// One browser with two sessions and two browsers with one each: every
// session is listed once, in serial order, whichever bucket holds it; a
// browser that leaves is away with its time counting down, and connected
// again when it comes back; a terminated session and one whose browser did
// not come back in time are closing until they are gone.
TEST_F(StatusConnectionsTest, StatesFollowTheBrowser)
{
    ssn *a = nullptr, *c = nullptr, *d = nullptr;
    ua *ua1 = agent(&a);
    ssn *b = another(ua1);
    agent(&c);
    ua *ua4 = agent(&d);
    ssn *e = another(ua4);
    const uint32_t A = a->serial, B = b->serial, C = c->serial, D = d->serial, E = e->serial;
    ASSERT_TRUE(A < B && B < C && C < D && D < E);

    EXPECT_EQ(simple(links()), (std::vector<seen>{{A, SSN_LINK_CONNECTED, 0, 0},
                                                  {B, SSN_LINK_CONNECTED, 0, 0},
                                                  {C, SSN_LINK_CONNECTED, 0, 0},
                                                  {D, SSN_LINK_CONNECTED, 0, 0},
                                                  {E, SSN_LINK_CONNECTED, 0, 0}}));

    ssn_away_start(b, 30);
    ssn_away_start(c, 2);
    ssn_away_start(e, 30);
    EXPECT_EQ(simple(links()), (std::vector<seen>{{A, SSN_LINK_CONNECTED, 0, 0},
                                                  {B, SSN_LINK_AWAY, 0, 30},
                                                  {C, SSN_LINK_AWAY, 0, 2},
                                                  {D, SSN_LINK_CONNECTED, 0, 0},
                                                  {E, SSN_LINK_AWAY, 0, 30}}));
    // Two seconds pass: c's time is up and its close is queued. d is
    // terminated with its browser there, e while its browser is away.
    ASSERT_EQ(ssn_away_tick(), 0);
    ASSERT_EQ(ssn_away_tick(), 0);
    EXPECT_TRUE(ssn_terminate(D));
    EXPECT_TRUE(ssn_terminate(E));
    EXPECT_EQ(simple(links()), (std::vector<seen>{{A, SSN_LINK_CONNECTED, 0, 0},
                                                  {B, SSN_LINK_AWAY, 2, 28},
                                                  {C, SSN_LINK_CLOSING, 0, 0},
                                                  {D, SSN_LINK_CLOSING, 0, 0},
                                                  {E, SSN_LINK_CLOSING, 0, 0}}));

    // b's browser comes back; c, d and e end.
    ssn_away_stop(b);
    drain_queue();
    ssn_close(c);
    ssn_close(d);
    ssn_close(e);
    EXPECT_EQ(simple(links()), (std::vector<seen>{{A, SSN_LINK_CONNECTED, 0, 0}, {B, SSN_LINK_CONNECTED, 0, 0}}));

    // Leaving again starts with the full time.
    ssn_away_start(b, 30);
    ASSERT_EQ(ssn_away_tick(), 0);
    ssn_away_start(b, 30);
    EXPECT_EQ(simple(links())[1], (seen{B, SSN_LINK_AWAY, 0, 30}));
    ssn_away_stop(b);

    ssn_close(a);
    ssn_close(b);
    EXPECT_TRUE(links().empty());
}

// The answer: one object per session, every value a string, the times
// only while the browser is away; an empty table is an empty array.
TEST_F(StatusConnectionsTest, JsonAnswer)
{
    EXPECT_EQ(json({}), "[\n]\n");
    std::vector<ssn_link> v(3);
    v[0].serial = 7;
    v[1].serial = 9;
    v[1].state = SSN_LINK_AWAY;
    v[1].away = 18;
    v[1].left = 42;
    v[2].serial = 4294967295u;
    v[2].state = SSN_LINK_CLOSING;
    EXPECT_EQ(json(v), "[\n"
                       "\t{\n\t\t\"id\" : \"7\",\n\t\t\"state\" : \"connected\",\n\t\t\"away\" : \"\",\n"
                       "\t\t\"left\" : \"\"\n\t},\n"
                       "\t{\n\t\t\"id\" : \"9\",\n\t\t\"state\" : \"reconnecting\",\n\t\t\"away\" : \"18\",\n"
                       "\t\t\"left\" : \"42\"\n\t},\n"
                       "\t{\n\t\t\"id\" : \"4294967295\",\n\t\t\"state\" : \"closing\",\n\t\t\"away\" : \"\",\n"
                       "\t\t\"left\" : \"\"\n\t}\n"
                       "]\n");
}

// Room for the listing is made from the session count before the locks are
// taken; when more sessions are there than counted, the walk starts again
// with more room and still lists each one once.
TEST_F(StatusConnectionsTest, MoreSessionsThanCounted)
{
    constexpr int N = 100;
    std::vector<ssn *> all(N);
    for (int i = 0; i < N; i++)
        agent(&all[i]);
    for (int i = 0; i < N; i++)
        ssn_session_leave();
    ASSERT_EQ(ssn_num_sessions(), 0u);
    std::vector<ssn_link> v = links();
    ASSERT_EQ(v.size(), (size_t)N);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(v[i].serial, all[i]->serial);
    for (int i = 0; i < N; i++)
        ASSERT_EQ(ssn_session_enter(), 0);
    for (ssn *s : all)
        ssn_close(s);
}

// Listings run while browsers come and go, leave and come back, the away
// countdown runs and sessions are terminated: each listing is in serial
// order with each session once and the times of an away session within
// what it was given. Bounded in rounds; ThreadSanitizer watches the locks.
TEST_F(StatusConnectionsTest, ListingWhileSessionsChange)
{
    constexpr int ROUNDS = 300;
    constexpr uint32_t GIVEN = 1000;
    std::atomic<bool> done{false};
    std::atomic<int> listings{0};
    std::atomic<int> faults{0};

    std::thread reader([&] {
        while (!done.load()) {
            std::vector<ssn_link> v;
            if (ssn_links(&v) != 0) {
                faults++;
                continue;
            }
            for (size_t i = 0; i < v.size(); i++) {
                if (i && v[i - 1].serial >= v[i].serial)
                    faults++;
                if (v[i].state == SSN_LINK_AWAY && v[i].away + v[i].left > GIVEN)
                    faults++;
                if (v[i].state != SSN_LINK_AWAY && (v[i].away || v[i].left))
                    faults++;
            }
            listings++;
        }
    });
    std::thread ticker([&] {
        while (!done.load()) {
            ssn_away_tick();
            std::this_thread::yield();
        }
    });
    // Sessions of their own per thread: a worker never shares its session.
    auto churn = [&](int seed) {
        std::vector<ssn *> mine;
        for (int r = 0; r < ROUNDS; r++) {
            ssn *s = nullptr;
            ua *u = agent(&s);
            mine.push_back(s);
            if ((r + seed) % 3 == 0)
                mine.push_back(another(u));
            ssn_away_start(mine[(size_t)r % mine.size()], GIVEN);
            if (r % 5 == 0)
                ssn_away_stop(mine[(size_t)r % mine.size()]);
            if (r % 7 == 0)
                ssn_terminate(mine.back()->serial);
            while (mine.size() > 8) {
                ssn_close(mine.front());
                mine.erase(mine.begin());
            }
        }
        for (ssn *s : mine)
            ssn_close(s);
    };
    std::thread w1(churn, 0), w2(churn, 1);
    w1.join();
    w2.join();
    // At least one listing after all sessions have gone.
    int before = listings.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (listings.load() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    reader.join();
    ticker.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(listings.load(), before);
    EXPECT_TRUE(links().empty());
}

}  // namespace
