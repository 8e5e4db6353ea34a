// Output queues: a send never waits for the peer. What the socket cannot take
// waits in the connection in order, under a MessageTimeout timer; the worker
// flushes it as the peer reads; a queue above the limit fails the send.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

int handler_calls = 0;
int count_handler(wctx *, conn *)
{
    ++handler_calls;
    return 0;
}

// The connection module with a worker queue but no workers, and a
// connection on one end of a TCP pair over loopback whose send buffer is
// small, so that output has to wait.
class SrvOut : public ::testing::Test {
  protected:
    conf cfg;
    int peer = -1;
    conn *c = nullptr;
    wctx w;

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        cfg.limits.MessageTimeout = 7;
        g_conf = &cfg;
        srv_conn_init();
        worker_start("Worker", 0, 5);
        handler_calls = 0;
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(l, 1), 0);
        ASSERT_EQ(getsockname(l, (sockaddr *)&a, &n), 0);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(connect(peer, (sockaddr *)&a, sizeof a), 0);
        srv_skt skt;
        skt.sd = accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(skt.sd, 0);
        setsockopt(skt.sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ASSERT_EQ(srv_nonblock_mode(&skt, 1), 0);
        c = srv_conn_new(skt, count_handler, "peer", "TEST");
        srv_conn_timer_set(c, 15);  // the connection's own timer (keep-alive)
        srv_conn_unlock(c);
    }
    void TearDown() override
    {
        if (c) {
            srv_conn_lock(c);
            c->cb = nullptr;
            srv_close_connection(c);
        }
        vx_atomic_set(&shutting_down, 1);
        worker_free();
        vx_atomic_set(&shutting_down, 0);
        srv_conn_close_all();
        srv_conn_reap(1);
        srv_conn_cleanup();
        if (peer >= 0)
            close(peer);
        g_conf = nullptr;
    }

    // Bytes that no socket buffer of this pair holds at once.
    static std::string pattern(size_t n, char salt)
    {
        std::string s(n, 0);
        for (size_t i = 0; i < n; ++i)
            s[i] = (char)(i * 7 + salt + i / 4093);
        return s;
    }

    // Reads from the peer what is there (over loopback, what was sent).
    std::string read_some()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return out;
            out.append(buf, (size_t)n);
        }
    }

    // What the worker does at writability: the flush and the handler.
    int serve()
    {
        srv_conn_lock(c);
        int rc = srv_conn_serve(&w, c, count_handler);
        srv_conn_unlock(c);
        return rc;
    }

    // Reads and serves until the peer has want bytes.
    std::string read_all(size_t want)
    {
        std::string got;
        for (int i = 0; i < 20000 && got.size() < want; ++i) {
            got += read_some();
            serve();
        }
        return got;
    }
};

TEST_F(SrvOut, WaitingOutputKeepsOrderAndGivesBackTheTimer)
{
    std::string a = pattern(1 << 20, 1), b = pattern(1000, 2);
    srv_conn_lock(c);
    ASSERT_EQ(srv_send(c, a.data(), a.size()), 0);  // returns without waiting
    ASSERT_TRUE(srv_out_pending(c));
    EXPECT_EQ(c->timer_ticks, 8u);  // MessageTimeout for the output
    ASSERT_EQ(srv_send(c, b.data(), b.size()), 0);  // behind the waiting bytes
    srv_conn_timer_set(c, 9);  // kept for later
    EXPECT_EQ(c->timer_ticks, 8u);
    srv_conn_unlock(c);

    // While the answer waits, the connection is not read.
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(handler_calls, 0);

    std::string got = read_all(a.size() + b.size());
    ASSERT_EQ(got.size(), a.size() + b.size());
    EXPECT_TRUE(got == a + b);
    srv_conn_lock(c);
    EXPECT_FALSE(srv_out_pending(c));
    EXPECT_TRUE(c->has(CONN_TIMER_ACTIVE));
    EXPECT_EQ(c->timer_ticks, 10u);
    srv_conn_unlock(c);
    EXPECT_GE(handler_calls, 1);  // reading goes on once the output is out
}

// An unlinked temporary file holding body, or -1.
int file_with(const std::string &body)
{
    char name[] = "/tmp/vx-srv-out-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    unlink(name);
    if (write(fd, body.data(), body.size()) != (ssize_t)body.size()) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SrvOut, FileRegionWaitsWithItsOwnDescriptor)
{
    std::string head = pattern(100, 3), body = pattern(2 << 20, 4);
    int fd = file_with(body);
    ASSERT_GE(fd, 0);
    srv_conn_lock(c);
    ASSERT_EQ(srv_send_flags(c, head.data(), head.size(), SRV_SEND_MORE), 0);
    ASSERT_EQ(srv_sendfile(c, fd, 10, body.size() - 10), 0);
    ASSERT_TRUE(srv_out_pending(c));
    srv_conn_unlock(c);
    close(fd);  // the caller's descriptor goes; the connection has its own
    std::string got = read_all(head.size() + body.size() - 10);
    EXPECT_TRUE(got == head + body.substr(10));
}

TEST_F(SrvOut, FileThatShrankFailsTheConnection)
{
    std::string body = pattern(2 << 20, 5);
    int fd = file_with(body);
    ASSERT_GE(fd, 0);
    srv_conn_lock(c);
    ASSERT_EQ(srv_sendfile(c, fd, 0, body.size()), 0);
    ASSERT_TRUE(srv_out_pending(c));
    srv_conn_unlock(c);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    int rc = 0;
    for (int i = 0; i < 20000 && rc == 0; ++i) {
        read_some();
        rc = serve();
    }
    EXPECT_EQ(rc, 1);
}

TEST_F(SrvOut, AnswerThatEndsTheConnectionGoesOutFirst)
{
    std::string a = pattern(1 << 20, 6);
    srv_conn_lock(c);
    int rc = srv_conn_serve(&w, c, [](wctx *, conn *x) {
        std::string answer = pattern(1 << 20, 6);
        return srv_send(x, answer.data(), answer.size()) == 0 ? 1 : -1;
    });
    EXPECT_EQ(rc, 0);  // kept until the answer is out
    EXPECT_TRUE(c->has(CONN_OUT_CLOSE));
    srv_conn_unlock(c);
    std::string got;
    rc = 0;
    for (int i = 0; i < 20000 && rc == 0; ++i) {
        got += read_some();
        rc = serve();
    }
    EXPECT_EQ(rc, 1);  // then it closes
    EXPECT_TRUE(got + read_some() == a);
    EXPECT_EQ(handler_calls, 0);
}

TEST_F(SrvOut, OutputAboveTheLimitFailsTheSend)
{
    cfg.limits.MaxMessageSize = 1024;
    std::string a = pattern(512 << 10, 7);
    srv_conn_lock(c);
    int rc = 0, sends = 0;
    while (rc == 0 && sends < 10) {
        rc = srv_send(c, a.data(), a.size());
        ++sends;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_LE(sends, 4);  // 1 MiB and 1 KiB at most wait
    EXPECT_TRUE(c->has(CONN_OUT_FAILED));
    EXPECT_EQ(srv_send(c, "x", 1), -1);
    EXPECT_EQ(srv_conn_serve(&w, c, count_handler), 1);
    srv_conn_unlock(c);
}

TEST_F(SrvOut, PeerThatNeverReadsIsEndedByTheTimer)
{
    std::string a = pattern(1 << 20, 8);
    srv_conn_lock(c);
    ASSERT_EQ(srv_send(c, a.data(), a.size()), 0);
    srv_conn_timer_set(c, 0);  // the connection itself would wait forever
    srv_conn_unlock(c);
    unsigned before = worker_queued();
    int t = 0;
    while (worker_queued() == before && t < 20) {
        EXPECT_EQ(srv_conn_timers_run(1), 0);
        ++t;
    }
    EXPECT_TRUE(t == 7 || t == 8) << t;
    srv_conn_lock(c);
    EXPECT_TRUE(c->has(CONN_CLOSED));
    srv_conn_unlock(c);
}

} // namespace
