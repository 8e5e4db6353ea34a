// TLS library binding: loading and unloading, contexts and key files, real
// handshakes over sockets with data both ways, client verification, the
// protocol floor, SHA-1, random bytes and the spoofing check. Certificates
// are made at run time with the openssl command-line tool.
#include "web/webd2/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/log_capture.h"
#include "vest/util/gdebug.h"

extern char **environ;

namespace {

// ---------------------------------------------------------------- helpers

std::string tmp_root()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// Sends the log to a file; lines() gives "S3: text" lines.

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs a shell command; its exit status, or -1.
int run(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Test certificates and keys, made once per process.
struct Certs {
    std::string dir, cert, key, combined, other_key, enc_key, garbage, seclevel0_cnf;
    bool ok = false;
};

const Certs &certs()
{
    // Never destroyed: the clean-up at exit reads it.
    static const Certs *c = [] {
        Certs *p = new Certs;
        Certs &r = *p;
        std::string tmpl = tmp_root() + "/vx-tls-certs-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return p;
        r.dir = buf.data();
        r.cert = r.dir + "/cert.pem";
        r.key = r.dir + "/key.pem";
        r.combined = r.dir + "/combined.pem";
        r.other_key = r.dir + "/other_key.pem";
        r.enc_key = r.dir + "/enc_key.pem";
        r.garbage = r.dir + "/garbage.pem";
        r.seclevel0_cnf = r.dir + "/seclevel0.cnf";
        std::string q = " 2>>" + r.dir + "/openssl.err";
        int rc = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                     r.key + " -out " + r.cert + " -days 2 -subj /CN=localhost" +
                     " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null" + q);
        rc |= run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + r.other_key + q);
        rc |= run("openssl pkey -in " + r.key + " -aes256 -passout pass:secret -out " + r.enc_key + q);
        write_file(r.combined, read_file(r.cert) + read_file(r.key));
        write_file(r.garbage, "this is not a PEM file\n");
        write_file(r.seclevel0_cnf, "openssl_conf = init\n[init]\nssl_conf = ssl_sect\n[ssl_sect]\n"
                                    "system_default = sys\n[sys]\nCipherString = DEFAULT@SECLEVEL=0\n");
        r.ok = rc == 0 && read_file(r.enc_key).find("ENCRYPTED PRIVATE KEY") != std::string::npos;
        std::atexit([] { std::filesystem::remove_all(certs().dir); });
        return p;
    }();
    return *c;
}

#define NEED_CERTS()                                                                                         \
    ASSERT_TRUE(certs().ok) << "openssl could not make the test certificates in " << certs().dir

// Loads the library (a no-op when it is loaded). Like the server (process
// entry), the tests ignore SIGPIPE: the library writes to sockets with write(2).
void load()
{
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(tls_load(), 0);
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
int listen_local(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

int connect_local(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Accepts one connection within timeout_ms; -1 on timeout.
int accept_one(int lsd, int timeout_ms = 10000)
{
    pollfd p{lsd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(lsd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool wait_ready(srv_skt *s, int timeout_ms = 10000)
{
    pollfd p{s->sd, (short)(s->tls_want_write ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, timeout_ms) == 1;
}

constexpr int TIMED_OUT = -99;

// Drives a handshake that returned rc to its end.
int drive(srv_skt *s, int rc, bool accept)
{
    while (rc == 1) {
        if (!wait_ready(s))
            return TIMED_OUT;
        rc = accept ? tls_continue_accept(s) : tls_continue_connect(s);
    }
    return rc;
}

// Sends everything (retrying with the unsent bytes copied to a new place, as
// the binding allows); 0, or the failing result.
int send_all(srv_skt *s, const std::string &data)
{
    std::string left = data;
    while (!left.empty()) {
        int n = tls_send(s, left.data(), (int)left.size());
        if (n > 0) {
            left.erase(0, (size_t)n);
            continue;
        }
        if (n < 0)
            return n;
        left = std::string(left); // the retry may come from moved memory
        if (!wait_ready(s))
            return TIMED_OUT;
    }
    return 0;
}

// Receives exactly size bytes into out; 0, or the failing result.
int recv_exact(srv_skt *s, size_t size, std::string *out)
{
    std::vector<char> buf(16384);
    while (out->size() < size) {
        size_t want = size - out->size();
        int n = tls_recv(s, buf.data(), (int)std::min(want, buf.size()));
        if (n > 0) {
            out->append(buf.data(), (size_t)n);
            continue;
        }
        if (n < 0)
            return n;
        if (!wait_ready(s))
            return TIMED_OUT;
    }
    return 0;
}

// Receives until the result is not positive (and not "again"); that result.
int recv_until_end(srv_skt *s, std::string *out)
{
    char buf[4096];
    for (;;) {
        int n = tls_recv(s, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        if (n < 0)
            return n;
        if (!wait_ready(s))
            return TIMED_OUT;
    }
}

void close_skt(srv_skt *s)
{
    tls_free(s);
    if (s->sd >= 0)
        close(s->sd);
    s->sd = -1;
}

// A server context from the test certificate and key.
tls_ctx *server_ctx()
{
    tls_ctx *ctx = tls_setup_server_ctx();
    if (ctx &&
        (tls_ctx_set_private_key(ctx, certs().key.c_str()) != 0 ||
         tls_ctx_set_cert_chain(ctx, certs().cert.c_str()) != 0 || tls_ctx_check_private_key(ctx) != 0))
        tls_ctx_free(&ctx);
    return ctx;
}

// One handshake between a server thread (tls_accept) and this thread
// (tls_connect) over loopback TCP; the sockets stay open for the caller.
struct Pair {
    srv_skt server, client;
    int server_rc = TIMED_OUT, client_rc = TIMED_OUT;
    int port = 0;

    ~Pair()
    {
        close_skt(&server);
        close_skt(&client);
    }

    void run(tls_ctx *sctx, tls_ctx *cctx, const char *host)
    {
        int lsd = listen_local(&port);
        ASSERT_GE(lsd, 0);
        std::thread t([&] {
            server.sd = accept_one(lsd);
            if (server.sd >= 0)
                server_rc = drive(&server, tls_accept(sctx, &server), true);
            tls_thread_cleanup();
        });
        client.sd = connect_local(port);
        if (client.sd >= 0)
            client_rc = drive(&client, tls_connect(cctx, &client, host), false);
        t.join();
        close(lsd);
    }
};

// Runs this test binary again with one TlsChild test, the environment
// variables extra (NAME=value) added; with a terminal, the child gets a new
// session and opens the terminal named by VX_TLS_TTY as its controlling one.
struct ChildResult {
    int status = -1; // exit code, or -1
    bool timed_out = false;
    std::string output;   // standard output and error
    std::string terminal; // what the child wrote to the terminal
};

ChildResult run_child(const std::string &test, std::vector<std::string> extra, bool with_terminal,
                      int timeout_s = 60)
{
    ChildResult r;
    int master = -1;
    if (with_terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            r.output = "no pseudo terminal";
            return r;
        }
        extra.push_back(std::string("VX_TLS_TTY=") + ptsname(master));
    }
    extra.push_back("VX_TLS_CHILD=1");
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (const std::string &x : extra) {
        std::string name = x.substr(0, x.find('='));
        bool replaced = false;
        for (std::string &e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) {
                e = x;
                replaced = true;
            }
        if (!replaced)
            env.push_back(x);
    }
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=TlsChild." + test;
    char *argv[] = {exe.data(), filter.data(), nullptr};

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    if (with_terminal)
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &at, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        if (master >= 0)
            close(master);
        r.output = "posix_spawn failed";
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true;
    while (out_open) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
        int n = poll(p, master >= 0 ? 2 : 1, std::min(left, 200));
        if (n < 0 && errno != EINTR)
            break;
        char buf[4096];
        if (p[0].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0)
                r.output.append(buf, (size_t)k);
            else
                out_open = false;
        }
        if (master >= 0 && (p[1].revents & POLLIN)) {
            ssize_t k = read(master, buf, sizeof buf);
            if (k > 0)
                r.terminal.append(buf, (size_t)k);
        }
        // A prompt on the terminal would wait for ever: stop at once.
        if (r.terminal.find("pass phrase") != std::string::npos) {
            kill(pid, SIGKILL);
            break;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(out[0]);
    if (master >= 0)
        close(master);
    return r;
}

bool is_child()
{
    return getenv("VX_TLS_CHILD") != nullptr;
}

#define CHILD_ONLY()                                                                                         \
    do {                                                                                                     \
        if (!is_child())                                                                                     \
            GTEST_SKIP() << "run by its parent test";                                                        \
    } while (0)

// ---------------------------------------------------------------- loading

TEST(TlsLoad, LoadsOnceAndReportsTheVersion)
{
    tls_cleanup();
    LogCapture log("S3");
    ASSERT_EQ(tls_load(), 0);
    EXPECT_EQ(tls_loaded(), 1);
    EXPECT_EQ(tls_load(), 0); // idempotent: nothing is done again
    std::string v = tls_version();
    EXPECT_EQ(v.compare(0, 8, "OpenSSL "), 0) << v;
    EXPECT_TRUE(log.has("S3: Loading TLS library: libssl.so.3")) << log.text();
    EXPECT_TRUE(log.has("S1: TLS library loaded: " + v)) << log.text();
    int loads = 0;
    for (const std::string &l : log.lines())
        loads += l.rfind("S1: TLS library loaded", 0) == 0;
    EXPECT_EQ(loads, 1);
    // OpenSSL 3 lacks the 1.0 names: noted at level 3, never as required.
    EXPECT_TRUE(log.has("S3: Optional procedure(s) not found in TLS library 'libssl.so.3'")) << log.text();
    EXPECT_TRUE(log.contains("S3: CRYPTO_num_locks: ")) << log.text();
    EXPECT_FALSE(log.contains("Required")) << log.text();
    EXPECT_FALSE(log.contains("spoofing")) << log.text();
    // The library was opened locally: its names are not visible to the program.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "SSL_new"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "ERR_get_error"), nullptr);
}

TEST(TlsLoad, CleanupUnloadsAndALaterLoadWorks)
{
    load();
    {
        LogCapture log("S3");
        tls_cleanup();
        EXPECT_TRUE(log.has("S3: tls_cleanup(initialized=1)")) << log.text();
        EXPECT_EQ(tls_loaded(), 0);
        EXPECT_STREQ(tls_version(), "");
        tls_thread_cleanup(); // harmless when not loaded
        tls_cleanup();
        EXPECT_TRUE(log.has("S3: tls_cleanup(initialized=0)")) << log.text();
    }
    LogCapture log("S3");
    ASSERT_EQ(tls_load(), 0); // no spoofing note: the first load stayed local
    EXPECT_FALSE(log.contains("spoofing")) << log.text();
    NEED_CERTS();
    tls_ctx *ctx = server_ctx();
    EXPECT_NE(ctx, nullptr);
    tls_ctx_free(&ctx);
}

TEST(TlsLoad, MissingLibraryFailsAndStaysFailed)
{
    tls_cleanup();
    {
        LogCapture log("S3");
        EXPECT_EQ(tls_load_names("libvx-no-such-ssl.so", "libvx-no-such-crypto.so"), -1);
        EXPECT_EQ(tls_loaded(), 0);
        EXPECT_TRUE(log.has("S3: Loading TLS library: libvx-no-such-ssl.so")) << log.text();
        EXPECT_TRUE(log.has("S3: Loading TLS dependency: libvx-no-such-crypto.so")) << log.text();
        EXPECT_TRUE(log.contains("S0: Failed to load TLS dependency 'libvx-no-such-crypto.so': "))
            << log.text();
        EXPECT_EQ(tls_load(), -1); // the first result stands until tls_cleanup
    }
    tls_cleanup();
    {
        LogCapture log("S3");
        EXPECT_EQ(tls_load_names("libvx-no-such-ssl.so", ""), -1);
        EXPECT_TRUE(log.contains("S0: Failed to load TLS library 'libvx-no-such-ssl.so': ")) << log.text();
        // Without the library nothing that needs it works, and nothing crashes.
        EXPECT_EQ(tls_setup_server_ctx(), nullptr);
        EXPECT_EQ(tls_setup_client_ctx(1, nullptr), nullptr);
        unsigned char md[20];
        EXPECT_EQ(tls_SHA1("abc", 3, md), nullptr);
        EXPECT_TRUE(log.has("S0: tls_SHA1: TLS library not loaded")) << log.text();
    }
    tls_cleanup();
    load();
}

TEST(TlsLoad, LibraryWithoutTheRequiredFunctionsFails)
{
    tls_cleanup();
    {
        // libcrypto has the crypto names but none of the TLS ones.
        LogCapture log("S3");
        EXPECT_EQ(tls_load_names("libcrypto.so.3", ""), -1);
        EXPECT_EQ(tls_loaded(), 0);
        EXPECT_EQ(log.of('S').size(), log.lines().size());
        EXPECT_TRUE(log.has("S0: Required procedure(s) not found in TLS library 'libcrypto.so.3'"))
            << log.text();
        EXPECT_TRUE(log.contains("S0: SSL_get_error: ")) << log.text();
        EXPECT_FALSE(log.contains("S0: ERR_get_error: ")) << log.text();
        // An optional row with its alternative: noted, then the pair is missing.
        EXPECT_TRUE(log.has("S3: OPENSSL_init_ssl alternative: SSL_library_init")) << log.text();
        EXPECT_TRUE(log.contains("S0: SSL_library_init: ")) << log.text();
        EXPECT_TRUE(log.has("S3: TLS_server_method alternative: SSLv23_server_method")) << log.text();
        EXPECT_TRUE(log.contains("S0: SSLv23_server_method: ")) << log.text();
        // A row found leaves its alternative alone.
        EXPECT_FALSE(log.contains("OpenSSL_version alternative")) << log.text();
    }
    tls_cleanup();
    load();
}

TEST(TlsErr, DecodesTheLayoutOfEachVersion)
{
    int lib = 0, reason = 0;
    // 3.x: library 8 bits from bit 23, reason 23 bits; system errors flagged.
    tls_err_decode(0x30000130UL, 0x0A000126UL, &lib, &reason); // SSL, unexpected eof while reading
    EXPECT_EQ(lib, 20);
    EXPECT_EQ(reason, 294);
    tls_err_decode(0x30000130UL, 0x80000068UL, &lib, &reason); // system error 104
    EXPECT_EQ(lib, 2);
    EXPECT_EQ(reason, 104);
    // 1.1: library 8 bits from bit 24, function 12 bits, reason 12 bits.
    tls_err_decode(0x1010117fUL, 0x0906D06CUL, &lib, &reason); // PEM_read_bio: no start line
    EXPECT_EQ(lib, 9);
    EXPECT_EQ(reason, 108);
    tls_err_decode(0x1010117fUL, 0x1408F119UL, &lib, &reason); // SSL: decryption failed or bad record mac
    EXPECT_EQ(lib, 20);
    EXPECT_EQ(reason, 281);
    // The 3.x macros would misread a 1.1 code: the layouts truly differ.
    tls_err_decode(0x30000130UL, 0x0906D06CUL, &lib, &reason);
    EXPECT_NE(lib, 9);
}

// ---------------------------------------------------------------- contexts

TEST(TlsCtx, ServerContextFromKeyAndChain)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().key.c_str()), 0);
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().cert.c_str()), 0);
    EXPECT_EQ(tls_ctx_check_private_key(ctx), 0);
    tls_ctx_free(&ctx);
    EXPECT_EQ(ctx, nullptr);
    tls_ctx_free(&ctx); // a cleared pointer is fine
    tls_ctx_free(nullptr);

    // One file holding the chain and the key, used for both (the server's
    // default when TLSCertKeyFile is not set).
    ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().combined.c_str()), 0);
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().combined.c_str()), 0);
    EXPECT_EQ(tls_ctx_check_private_key(ctx), 0);
    tls_ctx_free(&ctx);
    EXPECT_FALSE(log.contains("S0:")) << log.text();
}

TEST(TlsCtx, NullArgumentsAndFilesWithoutKeyGiveOne)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_cert_chain(nullptr, certs().cert.c_str()), 1);
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, nullptr), 1);
    EXPECT_EQ(tls_ctx_set_private_key(nullptr, certs().key.c_str()), 1);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, nullptr), 1);
    // A certificate-only key file and a file with no PEM object at all.
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().cert.c_str()), 1);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().garbage.c_str()), 1);
    EXPECT_FALSE(log.contains("S0:")) << log.text();
    // Without a key the context cannot serve: the check says so.
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().cert.c_str()), 0);
    EXPECT_EQ(tls_ctx_check_private_key(ctx), -1);
    EXPECT_TRUE(log.contains("SSL_CTX_check_private_key")) << log.text();
    EXPECT_EQ(tls_ctx_check_private_key(nullptr), -1);
    tls_ctx_free(&ctx);
}

TEST(TlsCtx, MissingFilesFail)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    std::string none = certs().dir + "/no-such.pem";
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, none.c_str()), -1);
    EXPECT_TRUE(log.has("S0: Failed to load TLS certificate chain '" + none + "'")) << log.text();
    EXPECT_TRUE(log.contains("S0: tls_ctx_set_cert_chain:")) << log.text();
    EXPECT_EQ(tls_ctx_set_private_key(ctx, none.c_str()), -1);
    EXPECT_TRUE(log.has("S0: Failed to load TLS private key '" + none + "'")) << log.text();
    // A key file that is not a certificate chain.
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().key.c_str()), -1);
    tls_ctx_free(&ctx);
}

TEST(TlsCtx, EncryptedKeyFailsWithoutPrompting)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().enc_key.c_str()), -1);
    EXPECT_TRUE(log.has("S0: Failed to load TLS private key '" + certs().enc_key + "'")) << log.text();
    tls_ctx_free(&ctx);
}

TEST(TlsCtx, MismatchedKeyFailsTheCheck)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    // The server's order: key, then chain, then the check.
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().other_key.c_str()), 0);
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().cert.c_str()), 0);
    EXPECT_EQ(tls_ctx_check_private_key(ctx), -1);
    EXPECT_TRUE(log.has("S0: TLS private key missing or not matching the certificate")) << log.text();
    tls_ctx_free(&ctx);
    // The other order: the library refuses the key at once, the check too.
    ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_cert_chain(ctx, certs().cert.c_str()), 0);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().other_key.c_str()), -1);
    EXPECT_EQ(tls_ctx_check_private_key(ctx), -1);
    tls_ctx_free(&ctx);
}

TEST(TlsCtx, ClientContexts)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *ctx = tls_setup_client_ctx(1, nullptr); // the system's trust store
    EXPECT_NE(ctx, nullptr);
    tls_ctx_free(&ctx);
    ctx = tls_setup_client_ctx(1, certs().cert.c_str());
    EXPECT_NE(ctx, nullptr);
    tls_ctx_free(&ctx);
    ctx = tls_setup_client_ctx(0, nullptr);
    EXPECT_NE(ctx, nullptr);
    EXPECT_TRUE(log.has("S1: NOTE: TLS client certificate verification is off")) << log.text();
    tls_ctx_free(&ctx);
    std::string none = certs().dir + "/no-such-ca.pem";
    EXPECT_EQ(tls_setup_client_ctx(1, none.c_str()), nullptr);
    EXPECT_TRUE(log.has("S0: Failed to load TLS CA file '" + none + "'")) << log.text();
}

// ---------------------------------------------------------------- handshakes and data

TEST(TlsConn, HandshakeAndDataBothWays)
{
    load();
    NEED_CERTS();
    LogCapture log("*2");
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(0, nullptr);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    {
        Pair p;
        p.run(sctx, cctx, "localhost");
        ASSERT_EQ(p.server_rc, 0) << log.text();
        ASSERT_EQ(p.client_rc, 0) << log.text();
        ASSERT_NE(p.server.tls, nullptr);
        ASSERT_NE(p.client.tls, nullptr);
        // The sockets were switched to non-blocking mode.
        EXPECT_TRUE(fcntl(p.server.sd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(p.client.sd, F_GETFL) & O_NONBLOCK);

        // Nothing to read yet: 0, waiting for readability.
        char c;
        EXPECT_EQ(tls_recv(&p.server, &c, 1), 0);
        EXPECT_EQ(p.server.tls_want_write, 0);
        EXPECT_EQ(tls_pending(&p.server), 0);

        // Client to server: one record of 100 bytes read in parts.
        std::string msg(100, 'x');
        for (size_t i = 0; i < msg.size(); ++i)
            msg[i] = (char)('a' + i % 26);
        ASSERT_EQ(send_all(&p.client, msg), 0);
        std::string got;
        ASSERT_EQ(recv_exact(&p.server, 10, &got), 0);
        EXPECT_EQ(tls_pending(&p.server), 90); // the rest of the record waits decrypted
        ASSERT_EQ(recv_exact(&p.server, 100, &got), 0);
        EXPECT_EQ(got, msg);
        EXPECT_EQ(tls_pending(&p.server), 0);

        // Server to client.
        got.clear();
        ASSERT_EQ(send_all(&p.server, "hello client"), 0);
        ASSERT_EQ(recv_exact(&p.client, 12, &got), 0);
        EXPECT_EQ(got, "hello client");

        // The client closes (socket only, no close_notify): end of file.
        close_skt(&p.client);
        got.clear();
        EXPECT_EQ(recv_until_end(&p.server, &got), -2) << log.text();
        EXPECT_EQ(got, "");
    }
    EXPECT_TRUE(log.of('N').empty()) << log.text();
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsConn, LargeTransfersWaitForWritability)
{
    load();
    NEED_CERTS();
    LogCapture log("*2");
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(1, certs().cert.c_str());
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    Pair p;
    p.run(sctx, cctx, "localhost");
    ASSERT_EQ(p.server_rc, 0) << log.text();
    ASSERT_EQ(p.client_rc, 0) << log.text();
    // Small socket buffers and a late reader: the writer must wait.
    int small = 65536;
    setsockopt(p.client.sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.server.sd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7 + i / 4096);
    std::atomic<bool> saw_want_write{false};
    std::string got;
    int recv_rc = TIMED_OUT;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        recv_rc = recv_exact(&p.server, data.size(), &got);
        tls_thread_cleanup();
    });
    // The writer sends in pieces and records the writability waits.
    std::string left = data;
    int send_rc = 0;
    while (!left.empty()) {
        int n = tls_send(&p.client, left.data(), (int)left.size());
        if (n > 0) {
            left.erase(0, (size_t)n);
            continue;
        }
        if (n < 0) {
            send_rc = n;
            break;
        }
        if (p.client.tls_want_write)
            saw_want_write = true;
        left = std::string(left); // repeated from moved memory
        if (!wait_ready(&p.client)) {
            send_rc = TIMED_OUT;
            break;
        }
    }
    reader.join();
    EXPECT_EQ(send_rc, 0) << log.text();
    EXPECT_EQ(recv_rc, 0) << log.text();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(saw_want_write.load());
    EXPECT_TRUE(log.of('N').empty()) << log.text();
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsConn, ServerCloseGivesEndOfFileToTheClient)
{
    load();
    NEED_CERTS();
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(0, nullptr);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    Pair p;
    p.run(sctx, cctx, nullptr);
    ASSERT_EQ(p.server_rc, 0);
    ASSERT_EQ(p.client_rc, 0);
    ASSERT_EQ(send_all(&p.server, "last words"), 0);
    close_skt(&p.server);
    std::string got;
    EXPECT_EQ(recv_until_end(&p.client, &got), -2);
    EXPECT_EQ(got, "last words");
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsConn, PeerClosingDuringTheHandshake)
{
    load();
    NEED_CERTS();
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(0, nullptr);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    {
        // A client that connects and closes at once: -2 and only the EOF note.
        LogCapture log("*3");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        close(sv[1]);
        srv_skt s;
        s.sd = sv[0];
        s.err_level = 1;
        EXPECT_EQ(drive(&s, tls_accept(sctx, &s), true), -2);
        EXPECT_EQ(s.tls, nullptr); // freed on failure
        std::vector<std::string> n = log.of('N');
        ASSERT_EQ(n.size(), 1u) << log.text();
        EXPECT_TRUE(n[0] == "N1: tls_accept: SSL_accept EOF" ||
                    n[0] == "N1: tls_continue_accept: SSL_accept EOF")
            << n[0];
        close(sv[0]);
    }
    {
        // A client that sends part of a hello and closes: the continuation sees it.
        LogCapture log("*3");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt s;
        s.sd = sv[0];
        s.err_level = 1;
        EXPECT_EQ(tls_accept(sctx, &s), 1);
        const unsigned char part[] = {0x16, 0x03, 0x01, 0x00, 0x80, 0x01};
        ASSERT_EQ(write(sv[1], part, sizeof part), (ssize_t)sizeof part);
        close(sv[1]);
        EXPECT_EQ(drive(&s, 1, true), -2);
        EXPECT_TRUE(log.has("N1: tls_continue_accept: SSL_accept EOF")) << log.text();
        EXPECT_EQ(log.of('N').size(), 1u) << log.text();
        close(sv[0]);
    }
    {
        // A server that reads the hello and closes: the client's handshake
        // fails (-1) with the EOF note.
        LogCapture log("*3");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt s;
        s.sd = sv[0];
        s.err_level = 1;
        int rc = tls_connect(cctx, &s, nullptr);
        EXPECT_EQ(rc, 1);
        char hello[4096];
        EXPECT_GT(read(sv[1], hello, sizeof hello), 0);
        close(sv[1]);
        EXPECT_EQ(drive(&s, rc, false), -1);
        EXPECT_EQ(s.tls, nullptr);
        EXPECT_TRUE(log.has("N1: tls_continue_connect: SSL_connect EOF")) << log.text();
        EXPECT_EQ(log.of('N').size(), 1u) << log.text();
        close(sv[0]);
    }
    {
        // A server that resets the connection: a real error, logged.
        LogCapture log("*3");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt s;
        s.sd = sv[0];
        s.err_level = 1;
        int rc = tls_connect(cctx, &s, nullptr);
        close(sv[1]); // with the hello unread
        EXPECT_EQ(drive(&s, rc, false), -1);
        EXPECT_TRUE(log.contains("N1: tls_continue_connect:")) << log.text();
        EXPECT_TRUE(log.contains(": SSL_connect failed (5): [104] Connection reset by peer")) << log.text();
        close(sv[0]);
    }
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsConn, GarbageIsARealError)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *sctx = server_ctx();
    ASSERT_NE(sctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(sv[1], req, sizeof req - 1), (ssize_t)(sizeof req - 1));
    srv_skt s;
    s.sd = sv[0];
    s.err_level = 1;
    EXPECT_EQ(drive(&s, tls_accept(sctx, &s), true), -1);
    EXPECT_EQ(s.tls, nullptr);
    EXPECT_TRUE(log.contains("N1: tls_accept:")) << log.text();
    EXPECT_TRUE(log.contains(": SSL_accept failed (1)")) << log.text();
    EXPECT_TRUE(log.contains("http request")) << log.text();
    close(sv[0]);
    close(sv[1]);
    tls_ctx_free(&sctx);
}

TEST(TlsConn, ResetByPeerIsARealError)
{
    load();
    NEED_CERTS();
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(0, nullptr);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    LogCapture log("*3");
    Pair p;
    p.run(sctx, cctx, nullptr);
    ASSERT_EQ(p.server_rc, 0);
    ASSERT_EQ(p.client_rc, 0);
    // The client aborts the connection (RST) while data is on its way.
    ASSERT_EQ(send_all(&p.server, std::string(1000, 'z')), 0);
    linger lg{1, 0};
    setsockopt(p.client.sd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close_skt(&p.client);
    std::string got;
    EXPECT_EQ(recv_until_end(&p.server, &got), -1) << log.text();
    EXPECT_TRUE(log.contains("SSL_read failed (5): [104] Connection reset by peer")) << log.text();
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

// ---------------------------------------------------------------- client verification

TEST(TlsVerify, SelfSignedCertificateFailsAgainstTheSystemStore)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(1, nullptr);
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    Pair p;
    p.client.err_level = 1;
    p.run(sctx, cctx, "localhost");
    EXPECT_EQ(p.client_rc, -1);
    EXPECT_EQ(p.client.tls, nullptr);
    EXPECT_NE(p.server_rc, 0);
    EXPECT_TRUE(log.contains("connect: certificate verification failed (18): self")) << log.text();
    EXPECT_TRUE(log.contains("certificate verify failed")) << log.text();
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsVerify, CaFileAndTheRightNamePass)
{
    load();
    NEED_CERTS();
    LogCapture log("*3");
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(1, certs().cert.c_str());
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    for (const char *host : {"localhost", "LocalHost", "127.0.0.1"}) {
        Pair p;
        p.run(sctx, cctx, host);
        EXPECT_EQ(p.client_rc, 0) << host << "\n" << log.text();
        EXPECT_EQ(p.server_rc, 0) << host << "\n" << log.text();
    }
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

TEST(TlsVerify, WrongNameFails)
{
    load();
    NEED_CERTS();
    tls_ctx *sctx = server_ctx();
    tls_ctx *cctx = tls_setup_client_ctx(1, certs().cert.c_str());
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    struct {
        const char *host;
        const char *why;
    } cases[] = {{"wrong.example", "(62): hostname mismatch"},
                 {"127.0.0.2", "(64): IP address mismatch"},
                 {"localhost.example", "(62): hostname mismatch"}};
    for (const auto &c : cases) {
        LogCapture log("*3");
        Pair p;
        p.client.err_level = 1;
        p.run(sctx, cctx, c.host);
        EXPECT_EQ(p.client_rc, -1) << c.host;
        EXPECT_NE(p.server_rc, 0) << c.host;
        EXPECT_TRUE(log.contains(std::string("certificate verification failed ") + c.why)) << log.text();
    }
    {
        // Verification without a name to verify is refused before any traffic.
        LogCapture log("*3");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt s;
        s.sd = sv[0];
        s.err_level = 1;
        EXPECT_EQ(tls_connect(cctx, &s, nullptr), -1);
        EXPECT_EQ(tls_connect(cctx, &s, ""), -1);
        EXPECT_EQ(s.tls, nullptr);
        EXPECT_TRUE(log.has("N1: tls_connect: no host name to verify the certificate against")) << log.text();
        char b;
        EXPECT_EQ(recv(sv[1], &b, 1, MSG_DONTWAIT), -1); // no hello was sent
        close(sv[0]);
        close(sv[1]);
    }
    tls_ctx_free(&sctx);
    tls_ctx_free(&cctx);
}

// The client hello names the host (SNI), but never an IP address.
TEST(TlsVerify, ClientHelloCarriesTheHostName)
{
    load();
    NEED_CERTS();
    tls_ctx *cctx = tls_setup_client_ctx(1, certs().cert.c_str());
    ASSERT_NE(cctx, nullptr);
    struct {
        const char *host;
        bool named;
    } cases[] = {{"vx-sni.example", true}, {"127.0.0.1", false}, {"::1", false}};
    for (const auto &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        srv_skt s;
        s.sd = sv[0];
        EXPECT_EQ(tls_connect(cctx, &s, c.host), 1) << c.host;
        char hello[8192];
        ssize_t n = read(sv[1], hello, sizeof hello);
        ASSERT_GT(n, 0);
        std::string h(hello, (size_t)n);
        EXPECT_EQ(h.find(c.host) != std::string::npos, c.named) << c.host;
        close_skt(&s);
        close(sv[1]);
    }
    tls_ctx_free(&cctx);
}

// ---------------------------------------------------------------- protocol floor

// A server on a loopback port against `openssl s_client` with one protocol
// version; the server's handshake result.
int server_vs_s_client(tls_ctx *sctx, const char *version_opt, int *client_status, std::string *client_out)
{
    int port = 0;
    int lsd = listen_local(&port);
    if (lsd < 0)
        return TIMED_OUT;
    int server_rc = TIMED_OUT;
    std::thread t([&] {
        srv_skt s;
        s.sd = accept_one(lsd);
        if (s.sd >= 0) {
            server_rc = drive(&s, tls_accept(sctx, &s), true);
            if (server_rc == 0) {
                std::string got;
                recv_until_end(&s, &got); // s_client closes when its input ends
            }
        }
        close_skt(&s);
        tls_thread_cleanup();
    });
    std::string out = certs().dir + "/s_client." + std::to_string(port) + ".out";
    *client_status =
        run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername localhost " +
            version_opt + " -cipher DEFAULT@SECLEVEL=0 </dev/null >" + out + " 2>&1");
    t.join();
    close(lsd);
    *client_out = read_file(out);
    return server_rc;
}

void check_protocol_floor()
{
    NEED_CERTS();
    load();
    tls_ctx *sctx = server_ctx();
    ASSERT_NE(sctx, nullptr);
    int status = 0;
    std::string out;
    {
        LogCapture log("*3");
        EXPECT_EQ(server_vs_s_client(sctx, "-tls1_1", &status, &out), -1) << out << log.text();
        EXPECT_NE(status, 0) << out;
        // The server refused the version (the client offered it).
        EXPECT_TRUE(log.contains("unsupported protocol")) << log.text();
    }
    for (const char *ok : {"-tls1_2", "-tls1_3"}) {
        LogCapture log("*3");
        EXPECT_EQ(server_vs_s_client(sctx, ok, &status, &out), 0) << ok << "\n" << out << log.text();
        EXPECT_EQ(status, 0) << out;
    }
    tls_ctx_free(&sctx);
}

TEST(TlsProtocol, ServerRefusesTls11)
{
    ASSERT_EQ(run("openssl version >/dev/null 2>&1"), 0) << "the openssl tool is needed";
    check_protocol_floor();
}

// The same with the library's default security level lowered to 0, under
// which OpenSSL 3 itself would accept TLS 1.1: only the context's floor refuses.
TEST(TlsProtocol, ServerRefusesTls11AtSecurityLevel0)
{
    NEED_CERTS();
    ChildResult r = run_child("ProtocolFloor", {"OPENSSL_CONF=" + certs().seclevel0_cnf}, false);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(TlsChild, ProtocolFloor)
{
    CHILD_ONLY();
    check_protocol_floor();
}

// ---------------------------------------------------------------- crypto

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(TlsCrypto, Sha1)
{
    load();
    unsigned char md[20];
    ASSERT_EQ(tls_SHA1("abc", 3, md), md);
    EXPECT_EQ(hex(md, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(tls_SHA1("", 0, md), md);
    EXPECT_EQ(hex(md, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The WebSocket accept key of RFC 6455's example.
    std::string k = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    ASSERT_EQ(tls_SHA1(k.data(), k.size(), md), md);
    EXPECT_EQ(hex(md, 20), "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
}

TEST(TlsCrypto, RandomBytes)
{
    load();
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(tls_random_bytes(a, sizeof a), 1);
    EXPECT_EQ(tls_random_bytes(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(hex(a, sizeof a), std::string(128, '0'));
    EXPECT_EQ(tls_random_bytes(a, 0), 1);
    std::vector<unsigned char> big(1 << 20);
    EXPECT_EQ(tls_random_bytes(big.data(), big.size()), 1);
    size_t zeros = 0;
    for (unsigned char c : big)
        zeros += c == 0;
    EXPECT_LT(zeros, 6000u); // about 4096 expected

    // Several threads at once (each seeds once).
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            unsigned char x[32];
            for (int j = 0; j < 100; ++j)
                if (tls_random_bytes(x, sizeof x) == 1)
                    good++;
            tls_thread_cleanup();
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(good.load(), 400);

    // Without the library: the system's generator.
    tls_cleanup();
    memset(a, 0, sizeof a);
    EXPECT_EQ(tls_random_bytes(a, sizeof a), 1);
    EXPECT_NE(hex(a, sizeof a), std::string(128, '0'));
    load();
}

// ---------------------------------------------------------------- spoofing check

// The names of the shared libraries a program needs, as ldd lists them.
std::string ldd(const std::string &path)
{
    std::string out = certs().dir + "/ldd.out";
    run("ldd '" + path + "' >" + out + " 2>&1");
    return read_file(out);
}

TEST(TlsSpoof, ProgramsDoNotLinkTheLibrary)
{
    NEED_CERTS();
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string l = ldd(self);
    EXPECT_NE(l.find("libc.so"), std::string::npos) << l;
    EXPECT_EQ(l.find("libssl"), std::string::npos) << l;
    EXPECT_EQ(l.find("libcrypto"), std::string::npos) << l;
    std::filesystem::path server = std::filesystem::path(self).parent_path().parent_path() /
                                   (sizeof(void *) == 8 ? "vestwebd64" : "vestwebd32");
    if (std::filesystem::exists(server)) {
        l = ldd(server);
        EXPECT_NE(l.find("libc.so"), std::string::npos) << l;
        EXPECT_EQ(l.find("libssl"), std::string::npos) << l;
        EXPECT_EQ(l.find("libcrypto"), std::string::npos) << l;
    }
}

// A process with libcrypto preloaded must not load the TLS library.
TEST(TlsSpoof, PreloadedLibraryDisablesTls)
{
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    ChildResult r = run_child("Preloaded", {"LD_PRELOAD=libcrypto.so.3", "ASAN_OPTIONS=" + asan}, false);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(TlsChild, Preloaded)
{
    CHILD_ONLY();
    ASSERT_NE(dlsym(RTLD_DEFAULT, "ERR_get_error"), nullptr) << "libcrypto was not preloaded";
    LogCapture log("S3");
    EXPECT_EQ(tls_load(), -1);
    EXPECT_EQ(tls_loaded(), 0);
    EXPECT_TRUE(log.has("S0: NOTE: Possible TLS library spoofing detected (found preloaded symbol "
                        "ERR_error_string_n): TLS library functionality is disabled"))
        << log.text();
    EXPECT_FALSE(log.contains("Loading TLS library")) << log.text();
    EXPECT_EQ(tls_load(), -1);
    tls_cleanup();
}

// ---------------------------------------------------------------- no passphrase prompt

// With a controlling terminal, OpenSSL's default would ask for the passphrase
// of an encrypted key on it and wait; the binding's callback refuses instead.
TEST(TlsPassphrase, EncryptedKeyNeverPromptsOnTheTerminal)
{
    NEED_CERTS();
    ChildResult r = run_child("EncryptedKeyOnTerminal", {}, true, 30);
    EXPECT_FALSE(r.timed_out) << r.output << r.terminal;
    EXPECT_EQ(r.terminal.find("pass phrase"), std::string::npos) << r.terminal;
    EXPECT_EQ(r.status, 0) << r.output << r.terminal;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(TlsChild, EncryptedKeyOnTerminal)
{
    CHILD_ONLY();
    const char *tty = getenv("VX_TLS_TTY");
    ASSERT_NE(tty, nullptr);
    int fd = open(tty, O_RDWR); // the session leader's first terminal becomes its controlling one
    ASSERT_GE(fd, 0);
    ioctl(fd, TIOCSCTTY, 0);
    int ctty = open("/dev/tty", O_RDWR);
    ASSERT_GE(ctty, 0) << "no controlling terminal";
    close(ctty);
    NEED_CERTS();
    load();
    tls_ctx *ctx = tls_setup_server_ctx();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tls_ctx_set_private_key(ctx, certs().enc_key.c_str()), -1);
    tls_ctx_free(&ctx);
    close(fd);
}

} // namespace
