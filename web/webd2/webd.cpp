// The server main.
#include "web/webd2/webd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "install/startup.h"
#include "vest/util/gdebug.h"
#include "vest/arch/linux/util/service.h"
#include "vx_version.h"
#include "web/webd2/config.h"
#include "web/webd2/dlg/dlg_session.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"
#include "web/webd2/tls.h"
#include "web/webd2/protocol/sd.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/worker.h"

int webd_console = 0;
const char *webd_tempdir = nullptr;
std::string webd_home;
std::string srv_tmpdir;
std::string srv_tmpdir_prefix;
vx_atomic_t shutting_down{0};
vx_atomic_t exit_failure{0};
vx_atomic_t active_threads{0};

namespace {

constexpr size_t TMP_PATH_MAX = 1024;

// Thrown by webd_exit and caught at the top of webd_main: it ends the server
// main from any depth of the start-up with an exit code.
struct webd_exit_request {
    int code;
};

const char *argv0 = "vestwebd";

void version_line()
{
    // Three writes, as scripts that read the line expect nothing else.
    fputs(VX_VERSION_TEXT, stderr);
    fprintf(stderr, " / %s", VX_BUILD_ID);
    fputs("\n", stderr);
}

[[noreturn]] void usage()
{
    if (!webd_console)
        webd_exit(1);
    webd_print_usage(argv0);
    webd_exit(2);
}

} // namespace

void webd_print_usage(const char *prog)
{
    // The usage text is wanted most where nothing is installed yet: a
    // directory that is not known is named as such.
    std::string etc, share;
    if (startup_find_dir("etc", etc) != 0)
        etc = "not installed";
    else
        etc += "/vestwebd2.cfg";
    if (startup_find_dir("share", share) != 0)
        share = "not installed";
    else
        share += "/korvan2";
    fprintf(stderr, "usage: %s [options]\n", prog);
    fprintf(stderr, "options:\n");
    fprintf(stderr, " -help        = show usage (this list)\n");
    fprintf(stderr, " -c name      = configuration file, default:\n");
    fprintf(stderr, "                 %s\n", etc.c_str());
    fprintf(stderr, " -d flags     = debug flags, default:\n");
    fprintf(stderr, "                 configuration file [Server] LogFlags\n");
    fprintf(stderr, " -l name      = log file name (or console/syslog), default:\n");
    fprintf(stderr, "                 configuration file [Server] LogFile\n");
    fprintf(stderr, " -H directory = %%KORVAN2_HOME%% directory, default:\n");
    fprintf(stderr, "                 %s\n", share.c_str());
    fprintf(stderr, " -T directory = %%KORVAN2_TEMP%% directory, default:\n");
    fprintf(stderr, "                 $TMPDIR/korvan2.tmp\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Service installation (default name: vestwebd)\n");
    fprintf(stderr, " -install[:name] [options] = install system service\n");
    fprintf(stderr, " -remove[:name]            = remove system service\n");
    fprintf(stderr, "\n");
}

namespace {

// Opens a log file for appending (created with mode 0640); null on failure
// with errno set.
FILE *open_log_file(const char *name)
{
    int fd;
    do {
        fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

// The target for a log file name; on failure reports it and falls back to the
// system log (null).
FILE *log_file_target(const char *name)
{
    FILE *f = open_log_file(name);
    if (f)
        return f;
    int e = errno;
    std::string t = gdebug_errtext(e);
    if (webd_console) {
        fprintf(stderr, "%s: Unable to open log file %s [%d] %s\n", argv0, name, e, t.c_str());
    } else {
        gdebug_msg('S', 0, "Unable to open log file %s [%d] %s", name, e, t.c_str());
    }
    return nullptr;
}

FILE *console_target() { return webd_console ? stderr : nullptr; }

void on_signal(int)
{
    // Only the shutdown event is set here; sigaction keeps the handler.
    srv_shutdown_event_set();
}

void install_signal_handlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void wait_for_threads()
{
    while (vx_atomic_read(&active_threads) != 0) {
        worker_wake_all();
        status_wakeup();
        usleep(100 * 1000);
    }
}

[[noreturn]] void init_failed_with_tmpfiles()
{
    gdebug_msg('S', 0, "Server initialization failed - terminating");
    webd_tmpdir_cleanup();
    webd_exit(1);
}

bool create_thread_roles()
{
    int workers = g_conf->limits.WorkerThreads;
    if (thread_init(workers + 3, 0) != 0)
        return false;
    if (!webd_task_create(status_update_thread, 3, "Status"))
        return false;
    if (!webd_task_create(srv_reaper_thread, 5, "Server"))
        return false;
    if (!webd_task_create(srv_timer_thread, 3, "Timer"))
        return false;
    return worker_start("Worker", workers, 5) == 0;
}

void shutdown_sequence()
{
    service_report_stopping();
    vx_atomic_set(&shutting_down, 1);
    srv_listeners_close_all();
    wait_for_threads();
    gdebug_msg('S', 1, "%s terminating", VX_SERVER_NAME);
    srv_dispatch_stop();  // no readiness may queue work from here on
    worker_free();
    status_cleanup();
    ssn_cleanup();
    sd_cleanup();
    srv_cleanup();  // frees every connection, closed or not, and the listeners
    webd_tmpdir_cleanup();
    tls_cleanup();
    cfg_watch_stop();
    conf_free(g_conf);
    g_conf = nullptr;
    webd_home.clear();
}

int server_main(int argc, char **argv, int console)
{
    webd_console = console;
    setlocale(LC_ALL, "C");
    if (argc > 0 && argv[0])
        argv0 = argv[0];
    gdebug_set_version(VX_VERSION_TEXT, VX_BUILD_ID);

    if (console)
        fprintf(stderr, "\n%s %s %s (%s)\n", VX_PRODUCT, VX_PROGRAM, VX_NOTICE, VX_RELEASE_NUMBER);

    if (argc > 1) {
        if (strcmp(argv[1], "-help") == 0)
            usage();
        if (strcmp(argv[1], "-version") == 0 || strcmp(argv[1], "--version") == 0) {
            if (console)
                version_line();
            webd_exit(1);
        }
    }

    vx_atomic_set(&exit_failure, 1);

    // S1, S2
    if (webd_tempdir != nullptr)
        srv_assert_failed("webd_tempdir == NULL", __FILE__, __LINE__);
    webd_options opt;
    webd_parse_options(argc, argv, opt, console ? stderr : nullptr);
    webd_tempdir = opt.T;

    // S3, S4
    if (console)
        version_line();
    if (opt.errors)
        usage();

    // S5: first log set-up.
    FILE *target = nullptr;
    if (!opt.l || srv_ieq(opt.l, "console"))
        target = console_target();
    else if (srv_ieq(opt.l, "syslog"))
        target = nullptr;
    else
        target = log_file_target(opt.l);
    gdebug_set_target(opt.d ? opt.d : "*0", target);

    // S6: network start-up has nothing to prepare on this platform.

    // S7
    g_conf = conf_load(opt.c);
    if (!g_conf) {
        gdebug_msg('S', 0, "Fatal configuration problem - terminating");
        webd_exit(1);
    }

    // Changes of the files read again at run time are noticed through the
    // watch, so that requests need not look at the files each time.
    const char *watched[] = {g_conf->server.app_file.c_str(), g_conf->server.uri_file.c_str()};
    cfg_watch_start(watched, 2);

    // S8
    install_signal_handlers();

    // S9: second log set-up.
    const conf_server &cs = g_conf->server;
    const char *flags = opt.d ? opt.d : (cs.has_log_flags ? cs.log_flags.c_str() : "*0");
    if (!opt.l) {
        switch (cs.log_target) {
        case LOG_TARGET_CONSOLE: target = console_target(); break;
        case LOG_TARGET_FILE: target = log_file_target(cs.log_file.c_str()); break;
        default: target = nullptr; break;
        }
    }
    gdebug_set_target(flags, target);

    // S10
    gdebug_msg('S', 1, "%s %s initializing", VX_SERVER_NAME, VX_BUILD_ID);
    if (!cs.proxy_header.empty() && cs.proxy_trusted.empty())
        gdebug_msg('C', 0, "WARNING: the proxy header \"%s\" (HttpProxyHeader) is trusted from every peer: "
                           "name the proxies in HttpProxyTrusted",
                   cs.proxy_header.c_str());

    // S11, S12: home and temporary directories.
    const char *home = opt.H ? opt.H : getenv("KORVAN2_HOME");
    std::string h = home ? home : "";
    if (!h.empty() && h.back() == '/')
        h.pop_back();
    webd_home = h.empty() ? startup_dir("share") + "/korvan2" : h;
    if (!opt.T)
        webd_tempdir = getenv("KORVAN2_TEMP");

    // S14 to S19 (every failure here is logged by the module, then reported)
    if (ssn_init() != 0) {
        gdebug_msg('S', 0, "Server initialization failed - terminating");
        webd_exit(1);
    }
    // The protocol modules tell the session core what they do for it.
    ws_register();
    sd_register();
    dlg_register();
    // The worker queue exists before anything can queue work into it (the
    // listeners' readiness does from S17 on); its workers come with the
    // thread roles.
    worker_init();
    if (srv_init() != 0) {
        gdebug_msg('S', 0, "Server initialization failed - terminating");
        webd_exit(1);
    }
    if (tls_load() != 0) {
        gdebug_msg('S', 0, "Failed to load TLS library - terminating");
        webd_exit(1);
    }
    if (srv_listeners_create() != 0)
        webd_exit(1);
    if (webd_tmpdir_create() != 0)
        init_failed_with_tmpfiles();
    if (status_init() != 0)
        init_failed_with_tmpfiles();

    // Thread roles.
    if (!create_thread_roles()) {
        gdebug_msg('S', 0, "Thread initialization failed");
        vx_atomic_set(&shutting_down, 1);
        if (thread_state() == 1)
            thread_start_abort();
    } else {
        gdebug_msg('S', 1, "%s active", VX_SERVER_NAME);
        vx_atomic_set(&exit_failure, 0);
        // The listeners are open: a service manager may send work now.
        service_report_ready();
        thread_start();
    }

    shutdown_sequence();
    if (thread_state() == 3)
        thread_reset();
    return vx_atomic_read(&exit_failure) ? 1 : 0;
}

} // namespace

void webd_parse_options(int argc, char **argv, webd_options &o, FILE *err)
{
    const char *prog = argc > 0 && argv[0] ? argv[0] : "vestwebd";
    int ind = 1;
    while (ind < argc) {
        const char *arg = argv[ind];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (strcmp(arg, "--") == 0) {
            ++ind;
            break;
        }
        ++ind;
        for (int i = 1; arg[i]; ++i) {
            char c = arg[i];
            const char **slot = nullptr;
            switch (c) {
            case 'c': slot = &o.c; break;
            case 'd': slot = &o.d; break;
            case 'l': slot = &o.l; break;
            case 'H': slot = &o.H; break;
            case 'T': slot = &o.T; break;
            default: break;
            }
            if (!slot) {
                if (err)
                    fprintf(err, "%s: invalid option -- %c\n", prog, c);
                ++o.errors;
                continue;
            }
            if (arg[i + 1]) {
                *slot = arg + i + 1;
            } else if (ind < argc) {
                *slot = argv[ind++];
            } else {
                if (err)
                    fprintf(err, "%s: option requires an argument -- %c\n", prog, c);
                ++o.errors;
            }
            break;
        }
    }
}

int webd_main(int argc, char **argv, int console)
{
    try {
        return server_main(argc, argv, console);
    } catch (const webd_exit_request &r) {
        return r.code;
    }
}

void webd_exit(int code) { throw webd_exit_request{code}; }

thread_task *webd_task_create(thread_entry entry, int priority, const char *name)
{
    // Counted before the task exists, so that a stop right after thread_start
    // cannot run the teardown under a task that has not counted itself yet.
    vx_atomic_inc(&active_threads);
    thread_task *t = thread_create(entry, priority, 0);
    if (!t) {
        vx_atomic_dec(&active_threads);
        return nullptr;
    }
    thread_set_name(t, name);
    return t;
}

void webd_thread_started()
{
    thread_task *t = thread_self();
    gdebug_msg('S', 3, "Thread %d (%s) started", thread_id(t), thread_name(t));
}

void webd_thread_ended(bool initiate)
{
    thread_task *t = thread_self();
    tls_thread_cleanup();
    gdebug_msg('S', 3, "Thread %d (%s) terminated", thread_id(t), thread_name(t));
    vx_atomic_dec(&active_threads);
    if (!initiate || vx_atomic_cas(&shutting_down, 1, 0) != 0)
        return;
    service_report_stopping();
    srv_listeners_close_all();
    wait_for_threads();
    thread_stop();
}

int webd_tmpdir_create()
{
    if (!srv_tmpdir.empty())
        srv_assert_failed("srv_tmpdir == NULL", __FILE__, __LINE__);
    if (!srv_tmpdir_prefix.empty())
        srv_assert_failed("srv_tmpdir_prefix == NULL", __FILE__, __LINE__);
    srv_tmpdir_prefix = std::to_string((long)getpid()) + "-";

    std::string dir;
    if (webd_tempdir && *webd_tempdir) {
        dir = webd_tempdir;
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (dir.size() > TMP_PATH_MAX - 2) {
            gdebug_msg('S', 0, "Temporary directory path too long");
            srv_tmpdir_prefix.clear();
            return -1;
        }
    } else {
        const char *sys = getenv("TMPDIR");
        std::string base = sys && sys[0] == '/' ? sys : "/tmp";
        if (base.back() != '/')
            base += '/';
        dir = base + "vestwebd2.tmp";
        if (dir.size() + 1 > TMP_PATH_MAX) {
            gdebug_msg('S', 0, "Temporary directory path too long");
            srv_tmpdir_prefix.clear();
            return -1;
        }
    }

    if (mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        if (e != EEXIST) {
            gdebug_msg('S', 0, "Failed to create temporary directory '%s' [%d] %s", dir.c_str(), e,
                       gdebug_errtext(e).c_str());
            srv_tmpdir_prefix.clear();
            return -1;
        }
        // It exists: it must be a real directory of ours that nobody else can
        // write to, since other users share the system temporary directory.
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0) {
            e = errno;
            gdebug_msg('S', 0, "Failed to create temporary directory '%s': stat [%d] %s", dir.c_str(), e,
                       gdebug_errtext(e).c_str());
            srv_tmpdir_prefix.clear();
            return -1;
        }
        const char *why = nullptr;
        if (S_ISLNK(st.st_mode))
            why = "symbolic link with same name already exists";
        else if (!S_ISDIR(st.st_mode))
            why = "file with same name already exists";
        else if (st.st_uid != geteuid())
            why = "directory is owned by another user";
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            why = "directory is writable by group or others";
        if (why) {
            gdebug_msg('S', 0, "Failed to create temporary directory '%s': %s", dir.c_str(), why);
            srv_tmpdir_prefix.clear();
            return -1;
        }
    }
    srv_tmpdir = dir + "/";
    return 0;
}

void webd_tmpdir_cleanup()
{
    if (srv_tmpdir.empty()) {
        srv_tmpdir_prefix.clear();
        return;
    }
    if (DIR *d = opendir(srv_tmpdir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, srv_tmpdir_prefix.c_str(), srv_tmpdir_prefix.size()) != 0)
                continue;
            std::string path = srv_tmpdir + e->d_name;
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                int err = errno;
                gdebug_msg('S', 0, "unlink(%s) failed [%d] %s", path.c_str(), err, gdebug_errtext(err).c_str());
            }
        }
        closedir(d);
    }
    srv_tmpdir.clear();
    srv_tmpdir_prefix.clear();
}
