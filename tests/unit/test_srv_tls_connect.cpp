// Outgoing TLS connections: the peer's certificate and host name are
// checked, and a peer that never answers the handshake is given up on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/tls.h"

namespace fs = std::filesystem;

namespace {

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads that port back with
// getsockname and closes the socket so that openssl s_server can bind it; the port is returned in
// host byte order.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, (sockaddr *)&a, &n);
    close(s);
    return ntohs(a.sin_port);
}

// Each test gets a fresh self-signed certificate and key in a temporary directory, plus the
// connection module and the TLS client layer set up over its own configuration, which is installed
// as g_conf.
class SrvTlsConnect : public ::testing::Test {
  protected:
    conf cfg;
    std::string dir, cert, key;
    pid_t server = -1;
    int port = 0;

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        // With SIGPIPE ignored, a write to a peer that has already closed fails with an error
        // instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // When no TLS library loads, the test is skipped before the directory is made, so dir
        // stays empty and TearDown skips the cleanup calls that would pair with inits never run.
        if (tls_load() != 0)
            GTEST_SKIP() << "no TLS library";
        char tmpl[] = "/tmp/srv-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        cert = dir + "/c.pem";
        key = dir + "/k.pem";
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                          " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                          " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // A one-second MessageTimeout is what lets the silent-peer test expect the handshake to
        // fail well under five seconds.
        cfg.limits.MessageTimeout = 1;
        g_conf = &cfg;
        srv_conn_init();
        srv_tls_client_init();
    }
    void TearDown() override
    {
        // server stays -1 unless start_s_server forked, so only tests that started s_server kill
        // it; waitpid reaps the child so none outlives the test.
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        if (!dir.empty()) {
            srv_tls_client_cleanup();
            srv_conn_cleanup();
            fs::remove_all(dir);
        }
        g_conf = nullptr;
    }

    void start_s_server()
    {
        port = free_port();
        // In the child, stdin, stdout and stderr go to /dev/null so s_server's output does not mix
        // with the test's; if execlp fails, _exit(127) ends the child without running the parent's
        // gtest handlers or atexit code.
        server = fork();
        if (server == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string p = std::to_string(port);
            execlp("openssl", "openssl", "s_server", "-accept", p.c_str(), "-cert", cert.c_str(), "-key",
                   key.c_str(), "-quiet", (char *)nullptr);
            _exit(127);
        }
        // Ready when it accepts.
        for (int i = 0; i < 100; ++i) {
            int s = net_connect_remote("127.0.0.1", std::to_string(port).c_str(), 1000);
            if (s >= 0) {
                close(s);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "openssl s_server did not start";
    }

    // Connects to port and runs the TLS client handshake for host.
    int handshake(int to_port, const char *host, tls_ctx *ctx)
    {
        // srv_conn_new hands the connection back locked, which is why it is unlocked after the
        // handshake; the connection is then taken apart by hand: TLS state freed, socket closed,
        // mutex destroyed, object deleted.
        srv_skt skt;
        skt.sd = net_connect_remote("127.0.0.1", std::to_string(to_port).c_str(), 2000);
        EXPECT_GE(skt.sd, 0);
        conn *c = srv_conn_new(skt, nullptr, "127.0.0.1", "vestsd");
        int rc = srv_tls_connect(c, host, ctx);
        srv_conn_unlock(c);
        tls_free(&c->skt);
        close(c->skt.sd);
        c->skt.sd = -1;
        THREAD_MUTEX_DESTROY(&c->lock);
        delete c;
        return rc;
    }
};

TEST_F(SrvTlsConnect, CertificateAndHostNameAreChecked)
{
    start_s_server();
    // This context is given the generated certificate, so the chain checks out and only the host
    // name decides the result.
    tls_ctx *trusting = tls_setup_client_ctx(1, cert.c_str());
    ASSERT_NE(trusting, nullptr);
    EXPECT_EQ(handshake(port, "localhost", trusting), 0);
    EXPECT_EQ(handshake(port, "127.0.0.1", trusting), 0);
    EXPECT_EQ(handshake(port, "other.example", trusting), -1);
    // The shared context trusts only the system's store, which does not
    // know this self-signed certificate.
    EXPECT_EQ(handshake(port, "localhost", nullptr), -1);
    tls_ctx_free(&trusting);
}

TEST_F(SrvTlsConnect, SilentPeerIsGivenUpAfterMessageTimeout)
{
    // A listening socket that nobody accepts from: the kernel completes the TCP connect into the
    // backlog, so net_connect_remote succeeds, but no bytes ever come back, so the handshake can
    // end only by timeout.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(l, (sockaddr *)&a, &n);
    ASSERT_EQ(listen(l, 4), 0);  // accepted by the kernel, never answered
    tls_ctx *ctx = tls_setup_client_ctx(0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(handshake(ntohs(a.sin_port), "localhost", ctx), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    // Five seconds leaves room above the one-second MessageTimeout set in SetUp.
    EXPECT_LT(took, std::chrono::seconds(5));
    tls_ctx_free(&ctx);
    close(l);
}

} // namespace
