// Connection timers: a timer of S seconds expires at the S-th or (S+1)-th
// one-second check, 0 removes it, and an expired connection goes to a worker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

int dummy_handler(wctx *, conn *) { return 0; }

// The connection module with a worker queue but no workers: expired
// connections stay in the queue, where the test sees them.
class SrvTimers : public ::testing::Test {
  protected:
    conf cfg;
    std::vector<int> fds;

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        g_conf = &cfg;
        srv_conn_init();
        worker_start("Worker", 0, 5);
    }
    void TearDown() override
    {
        vx_atomic_set(&shutting_down, 1);
        worker_free();
        vx_atomic_set(&shutting_down, 0);
        srv_conn_close_all();
        srv_conn_reap(1);
        srv_conn_cleanup();
        for (int fd : fds)
            close(fd);
        g_conf = nullptr;
    }

    // A connection on one end of a socket pair, with a timer of seconds.
    conn *make(int seconds)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[1]);
        srv_skt skt;
        skt.sd = sv[0];
        conn *c = srv_conn_new(skt, dummy_handler, "peer", "TEST");
        srv_conn_timer_set(c, seconds);
        srv_conn_unlock(c);
        return c;
    }

    static unsigned queued() { return worker_queued(); }

    // One-second checks until the connection is handed over; the count.
    static int ticks_until_expired(int limit)
    {
        unsigned before = queued();
        for (int i = 1; i <= limit; ++i) {
            EXPECT_EQ(srv_conn_timers_run(1), 0);
            if (queued() > before)
                return i;
        }
        return -1;
    }
};

TEST_F(SrvTimers, ExpiresAtTheSecondsOrOneMore)
{
    for (int seconds : {1, 2, 10}) {
        SCOPED_TRACE(seconds);
        conn *c = make(seconds);
        int t = ticks_until_expired(seconds + 5);
        EXPECT_TRUE(t == seconds || t == seconds + 1) << t;
        // It went to a worker closed, without its handler.
        srv_conn_lock(c);
        EXPECT_TRUE(c->has(CONN_CLOSED));
        EXPECT_EQ(c->cb, nullptr);
        EXPECT_FALSE(c->has(CONN_TIMER_ACTIVE));
        srv_conn_unlock(c);
        EXPECT_EQ(vx_atomic_read(&c->busy), 1u);  // held for the queued request
    }
}

TEST_F(SrvTimers, ZeroRemovesTheTimer)
{
    conn *c = make(2);
    srv_conn_lock(c);
    srv_conn_timer_set(c, 0);
    EXPECT_FALSE(c->has(CONN_TIMER_ACTIVE));
    srv_conn_unlock(c);
    EXPECT_EQ(ticks_until_expired(5), -1);
}

TEST_F(SrvTimers, SetAgainRestartsTheTime)
{
    conn *c = make(3);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(srv_conn_timers_run(1), 0);
        srv_conn_lock(c);
        srv_conn_timer_set(c, 3);  // activity: the time starts again
        srv_conn_unlock(c);
    }
    EXPECT_EQ(queued(), 0u);
    int t = ticks_until_expired(10);
    EXPECT_TRUE(t == 3 || t == 4) << t;
}

TEST_F(SrvTimers, HeldConnectionIsSkippedNotWaitedFor)
{
    conn *c = make(1);
    // A worker holds it (its pool is locked too) while the Timer runs.
    std::promise<void> locked, done;
    std::thread worker([&] {
        srv_conn_lock(c);
        locked.set_value();
        done.get_future().wait();
        srv_conn_unlock(c);
    });
    locked.get_future().wait();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(srv_conn_timers_run(1), 0);
    EXPECT_EQ(queued(), 0u);
    done.set_value();
    worker.join();
    // Time while held does not count: the timer runs once it is let go.
    int t = ticks_until_expired(5);
    EXPECT_TRUE(t == 1 || t == 2) << t;
}

TEST_F(SrvTimers, CloseByWorkerHandsOverWithoutClosing)
{
    conn *c = make(1);
    srv_conn_lock(c);
    c->flags |= CONN_CLOSE_BY_WORKER;
    srv_conn_unlock(c);
    EXPECT_GE(ticks_until_expired(3), 1);
    srv_conn_lock(c);
    EXPECT_FALSE(c->has(CONN_CLOSED));
    EXPECT_EQ(c->cb, nullptr);
    srv_conn_unlock(c);
}

TEST_F(SrvTimers, ManyConnectionsSpreadOverPools)
{
    std::vector<conn *> cs;
    for (int i = 0; i < 1200; ++i)
        cs.push_back(make(1));
    std::set<uint32_t> pools;
    for (conn *c : cs)
        pools.insert(c->timer_i);
    EXPECT_EQ(pools.size(), (size_t)SRV_TIMER_POOLS);
    EXPECT_EQ(srv_conn_timers_run(1), 0);
    EXPECT_EQ(srv_conn_timers_run(1), 0);
    EXPECT_EQ(queued(), 1200u);
}

} // namespace
