// vestsd, the start service: authenticates the users of the web dialog
// server and starts their dialog applications, which then speak DLG over the
// very connection the server opened.
//
// The main process listens and forks one process per connection; that
// process holds the conversation and, once a program has started, either
// leaves (plain connections: the program owns the connection) or relays
// between the TLS connection and the program. Programs run with this
// service's own user id.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "install/startup.h"
#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "vestsd/vsd_config.h"
#include "vestsd/vsd_conn.h"
#include "vx_version.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/tls.h"

namespace {

// Total time stop_children gives the connection processes after SIGTERM before it kills the rest;
// it is counted in 100 ms poll steps, so at most 50 passes.
constexpr int STOP_WAIT_MS = 5000;
// Queue length given to listen for connections not yet accepted.
constexpr int LISTEN_BACKLOG = 64;

// Values of -c, -l and -d; each stays null when its option is absent, and a repeated option keeps
// its last value.
struct options {
    const char *c = nullptr; // configuration file
    const char *l = nullptr; // log target
    const char *d = nullptr; // log flags
};

[[noreturn]] void usage(int code)
{
    fprintf(stderr, "usage: vestsd [options]\n"
                    " -help    = show usage\n"
                    " -version = show the version line\n"
                    " -c name  = configuration file (default: <etc>/vestsd.cfg)\n"
                    " -d flags = debug flags (default: [Service] LogFlags)\n"
                    " -l name  = log target: console, syslog or a file name (default: [Service] LogFile)\n");
    exit(code);
}

// Scans the arguments in order; -help and -version end the process at once, even after other
// options, while an unknown argument, or -c, -l or -d as the last argument with no value, prints
// the usage and exits with 2.
void parse_options(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-help") == 0 || strcmp(a, "--help") == 0)
            usage(0);
        if (strcmp(a, "-version") == 0 || strcmp(a, "--version") == 0) {
            printf("vestsd %s (build %s %s)\n", VX_RELEASE, VX_BUILD_DATE, VX_BUILD_ID);
            exit(0);
        }
        // The field that receives the option's value; null for any other argument.
        const char **slot = strcmp(a, "-c") == 0   ? &o->c
                            : strcmp(a, "-l") == 0 ? &o->l
                            : strcmp(a, "-d") == 0 ? &o->d
                                                   : nullptr;
        if (!slot || i + 1 >= argc) {
            fprintf(stderr, "vestsd: unknown option or missing value: %s\n", a);
            usage(2);
        }
        *slot = argv[++i];
    }
}

// Descriptors 0 to 2 are open, so that no socket takes their place.
void ensure_std_fds()
{
    // fcntl fails only on a closed descriptor; open then takes the lowest free one, which is this
    // fd because the lower ones were already checked. The process exits with 1 when /dev/null
    // cannot be opened.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
            exit(1);
}

// The log target: console (standard error), syslog (null) or a file.
FILE *open_target(int kind, const std::string &file)
{
    if (kind == VSD_LOG_CONSOLE)
        return stderr;
    if (kind == VSD_LOG_SYSLOG)
        return nullptr;
    // "a" appends, and with glibc "e" sets close-on-exec, so started programs do not inherit the
    // log file. When the open fails, logging falls back to standard error.
    FILE *f = fopen(file.c_str(), "ae");
    if (!f) {
        int e = errno;
        fprintf(stderr, "vestsd: unable to open log file %s [%d] %s\n", file.c_str(), e,
                gdebug_errtext(e).c_str());
        return stderr;
    }
    return f;
}

// An absent -l or "console" (compared by srv_ieq) means standard error, "syslog" means null, and
// anything else is taken as a file name.
FILE *target_of(const char *l, int *kind)
{
    if (!l || srv_ieq(l, "console")) {
        *kind = VSD_LOG_CONSOLE;
        return stderr;
    }
    if (srv_ieq(l, "syslog")) {
        *kind = VSD_LOG_SYSLOG;
        return nullptr;
    }
    *kind = VSD_LOG_FILE;
    return open_target(VSD_LOG_FILE, l);
}

// Tries each address getaddrinfo returns for the Listen host and port, in order, and keeps the
// first that both binds and listens; err keeps the errno of the last failure for the message.
int listen_socket(const vsd_config &cfg)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(cfg.listen_host.c_str(), cfg.listen_port.c_str(), &hints, &res);
    if (rc != 0) {
        gdebug_msg('S', 0, "Unable to resolve Listen %s:%s: %s", cfg.listen_host.c_str(),
                   cfg.listen_port.c_str(), gai_strerror(rc));
        return -1;
    }
    int sd = -1, err = 0;
    for (addrinfo *a = res; a && sd < 0; a = a->ai_next) {
        sd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sd < 0) {
            err = errno;
            continue;
        }
        int one = 1;
        // Lets a restart bind the port while earlier connections are still in TIME_WAIT; the
        // result is not checked.
        setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(sd, a->ai_addr, a->ai_addrlen) != 0 || listen(sd, LISTEN_BACKLOG) != 0) {
            err = errno;
            close(sd);
            sd = -1;
        }
    }
    freeaddrinfo(res);
    if (sd < 0)
        gdebug_msg('S', 0, "Unable to listen on %s:%s: [%d] %s", cfg.listen_host.c_str(),
                   cfg.listen_port.c_str(), err, gdebug_errtext(err).c_str());
    return sd;
}

// Returns null both when TLS is not configured (empty chain file) and when set-up fails; main
// tells the two apart by checking the chain file again. The key file defaults to the chain file,
// for a file that holds both.
tls_ctx *tls_setup(const vsd_config &cfg)
{
    if (cfg.tls_cert_chain_file.empty()) {
        gdebug_msg('S', 1, "NOTE: TLS is not configured");
        return nullptr;
    }
    if (tls_load() != 0)
        return nullptr;
    tls_ctx *ctx = tls_setup_server_ctx();
    if (ctx) {
        const std::string &key =
            cfg.tls_cert_key_file.empty() ? cfg.tls_cert_chain_file : cfg.tls_cert_key_file;
        if (tls_ctx_set_private_key(ctx, key.c_str()) < 0 ||
            tls_ctx_set_cert_chain(ctx, cfg.tls_cert_chain_file.c_str()) < 0 ||
            tls_ctx_check_private_key(ctx) < 0)
            tls_ctx_free(&ctx);
    }
    return ctx;
}

// Reaps ended children without waiting.
void reap(std::set<pid_t> &children)
{
    // With WNOHANG, waitpid returns 0 while children still run and -1 when none are left; either
    // ends the loop. Erasing the pid keeps the set to live processes, which is what the MaxClients
    // check counts.
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        children.erase(pid);
        GDEBUG('S', 3, "connection process %d ended (status 0x%x)", (int)pid, status);
    }
}

// Reads the queued signals; true when one asks to stop.
bool read_signals(int sfd, std::set<pid_t> &children)
{
    bool stop = false;
    signalfd_siginfo si;
    // The signalfd is nonblocking, so this drains every queued signal and stops when read fails.
    // Several SIGCHLD may arrive as one, which is why reap collects all ended children instead of
    // one per signal.
    while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
            stop = true;
    }
    reap(children);
    return stop;
}

// Runs in the forked child: drops the parent's listen socket and signalfd, and clears the signal
// mask inherited from serve so that the conversation gets SIGTERM, SIGINT and SIGCHLD in the
// normal way. fflush is needed because _exit does not flush stdio buffers.
[[noreturn]] void serve_connection(const vsd_config &cfg, tls_ctx *ctx, int sd, int lsd, int sfd)
{
    close(lsd);
    close(sfd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int rc = vsd_conversation(cfg, ctx, sd);
    fflush(nullptr);
    _exit(rc);
}

// Ends the connection processes: SIGTERM, then SIGKILL for those still
// there after STOP_WAIT_MS.
void stop_children(int sfd, std::set<pid_t> &children)
{
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    int64_t waited = 0;
    // Each pass waits up to 100 ms on the signalfd, so a SIGCHLD wakes it early and read_signals
    // reaps. waited grows by 100 even when poll returns early, so the loop can end before
    // STOP_WAIT_MS of real time has passed.
    while (!children.empty() && waited < STOP_WAIT_MS) {
        pollfd p{sfd, POLLIN, 0};
        poll(&p, 1, 100);
        waited += 100;
        read_signals(sfd, children);
    }
    // Processes still listed get SIGKILL and are reaped by a blocking waitpid, which is retried
    // only on EINTR.
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    children.clear();
}

// SIGTERM, SIGINT and SIGCHLD are blocked and read from a signalfd, so signals and new connections
// arrive as events of one poll. Returns 1 only when the signalfd cannot be created; a stop by
// signal or a poll failure returns 0.
int serve(const vsd_config &cfg, tls_ctx *ctx, int lsd)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd < 0) {
        gdebug_syserr('S', 0, errno, "signalfd failed");
        return 1;
    }

    char addr[128];
    gdebug_msg('S', 1, "vestsd %s listening on %s", VX_RELEASE,
               net_local_addr(lsd, NET_ADDR_NUMERIC, nullptr, addr, sizeof addr) ? addr : "?");

    std::set<pid_t> children;
    for (;;) {
        pollfd p[2] = {{lsd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            gdebug_syserr('S', 0, errno, "poll failed");
            break;
        }
        // Signals are handled first, so a stop request wins over a waiting connection, and reaping
        // updates the child count before the MaxClients check.
        if ((p[1].revents & POLLIN) && read_signals(sfd, children))
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        int sd = accept4(lsd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sd < 0) {
            // EINTR, EAGAIN and ECONNABORTED (the peer gave up before the accept) are not logged.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                gdebug_syserr('N', 1, errno, "accept failed");
            continue;
        }
        // The limit counts live connection processes: with MaxClients 10 and 10 children, an 11th
        // connection is logged and closed at once.
        if ((int)children.size() >= cfg.max_clients) {
            char peer[128];
            gdebug_msg(
                'N', 1, "[%s] connection refused: %d connections served (MaxClients)",
                net_peer_addr(sd, NET_ADDR_NUMERIC | NET_ADDR_QUIET_NOTCONN, nullptr, peer, sizeof peer)
                    ? peer
                    : "unknown",
                cfg.max_clients);
            close(sd);
            continue;
        }
        // The child never returns from serve_connection. The parent closes its copy of the socket
        // in every case, so after a failed fork the connection is simply closed.
        pid_t pid = fork();
        if (pid == 0)
            serve_connection(cfg, ctx, sd, lsd, sfd);
        if (pid < 0)
            gdebug_syserr('S', 0, errno, "fork failed");
        else
            children.insert(pid);
        close(sd);
    }

    gdebug_msg('S', 1, "vestsd stopping");
    close(lsd);
    stop_children(sfd, children);
    close(sfd);
    return 0;
}

} // namespace

// The log target is set twice: first from -l and -d (default flags "*1") so that configuration
// errors are logged, then, unless -l was given, from [Service] LogFile, after closing a file
// opened for -l. When -d is given, it replaces LogFlags.
int main(int argc, char **argv)
{
    ensure_std_fds();
    gdebug_set_event_source("vestsd");
    gdebug_set_version("vestsd " VX_RELEASE, VX_BUILD_ID);
    options opt;
    parse_options(argc, argv, &opt);

    int kind = VSD_LOG_CONSOLE;
    FILE *target = target_of(opt.l, &kind);
    gdebug_set_target(opt.d ? opt.d : "*1", target);

    std::string path = opt.c ? opt.c : startup_dir("etc") + "/vestsd.cfg";
    vsd_config cfg;
    if (vsd_config_read(path.c_str(), &cfg) != 0) {
        gdebug_msg('S', 0, "Fatal configuration problem - terminating");
        return 1;
    }
    if (!opt.l) {
        if (target && target != stderr)
            fclose(target);
        kind = cfg.log_target;
        target = open_target(cfg.log_target, cfg.log_file);
    }
    gdebug_set_target(opt.d ? opt.d : cfg.log_flags.c_str(), target);

    // Writes to closed connections fail with EPIPE; started programs get
    // the default action back.
    signal(SIGPIPE, SIG_IGN);

    if (geteuid() == 0)
        gdebug_msg('S', 1, "NOTE: vestsd runs as root: the programs it starts run as root");
    if (cfg.programs.empty())
        gdebug_msg('S', 1, "NOTE: no programs are listed in [Programs]: every start is refused");
    for (const std::string &p : cfg.programs)
        GDEBUG('S', 2, "Program: %s", p.c_str());

    tls_ctx *ctx = tls_setup(cfg);
    // An empty chain file means plain connections; a configured TLS set-up that fails stops the
    // service.
    if (!cfg.tls_cert_chain_file.empty() && !ctx) {
        gdebug_msg('S', 0, "TLS initialization failed - terminating");
        return 1;
    }
    int lsd = listen_socket(cfg);
    if (lsd < 0) {
        tls_ctx_free(&ctx);
        return 1;
    }
    // serve returns only after the connection processes have been ended, so the TLS context is
    // freed after its last user.
    int rc = serve(cfg, ctx, lsd);
    tls_ctx_free(&ctx);
    tls_cleanup();
    gdebug_msg('S', 1, "vestsd stopped");
    if (target && target != stderr)
        fclose(target);
    return rc;
}
