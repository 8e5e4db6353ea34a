// Process entry: systemd service installation and removal, service mode with
// the readiness protocol, console mode.
#include "vest/arch/linux/util/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "install/startup.h"
#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/webd.h"

extern char **environ;

// Fixed 80-byte buffer: at most 79 characters plus the terminator. It holds "vestwebd" until
// service_set_name overwrites it, and it is read by the install, remove, logging and unit-naming
// code below.
char service_name[80] = "vestwebd";

namespace {

// Goes only into the unit's Description= line; the notification STATUS texts carry their own
// wording.
constexpr const char *DISPLAY_NAME = "Vestiline KORVAN2 Server";
// How long a stop request waits before it is repeated, and how much longer
// systemd is asked to wait each time.
constexpr int STOP_WAIT_MS = 10000;
// 13000000 microseconds is 13 s, 3 s more than STOP_WAIT_MS. Each extension therefore outlasts the
// 10 s poll wait that comes before the next repeat.
constexpr const char *STOP_EXTEND = "EXTEND_TIMEOUT_USEC=13000000";

// The socket named by NOTIFY_SOCKET, read once at the start of the process.
std::string notify_socket;
// exchange() on these flags lets only the first caller send its datagram, even when several
// threads report.
std::atomic<bool> ready_sent{false};
std::atomic<bool> stopping_sent{false};

// "-install", "/install:name", ... : the option word (case-insensitive) and
// the name after a colon (null when none).
bool match_option(const char *arg, const char *word, const char **name)
{
    // The length check comes before the prefix test, so arg[1 + n] is always in bounds.
    // "/Install:web" matches with name "web". "-installer" fails, because the character after the
    // word is 'e', not NUL or ':'.
    if (arg[0] != '-' && arg[0] != '/')
        return false;
    size_t n = strlen(word);
    if (strlen(arg + 1) < n || !srv_ieq_prefix(arg + 1, word))
        return false;
    if (arg[1 + n] == '\0') {
        *name = nullptr;
        return true;
    }
    if (arg[1 + n] == ':') {
        *name = arg + 2 + n;
        return true;
    }
    return false;
}

std::string program_path()
{
    char buf[4096];
    // readlink does not terminate the text; one byte is kept back for the NUL. A failure or empty
    // result gives "", which service_install reports as an error.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return buf;
}

std::string current_dir()
{
    char buf[4096];
    if (!getcwd(buf, sizeof buf))
        return "/";
    return buf;
}

std::string dir_of(const std::string &path)
{
    // "/etc/w.cfg" gives "/etc", "/w.cfg" gives "/", and "w.cfg" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolute(const std::string &path, const std::string &base)
{
    if (!path.empty() && path[0] == '/')
        return path;
    // A base of "/" is special-cased so that "x" becomes "/x" and not "//x".
    return base == "/" ? "/" + path : base + "/" + path;
}

bool has_control(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A path as a unit setting value: "%" doubled (systemd's specifiers).
std::string unit_path(std::string_view p)
{
    // "/srv/50%" becomes "/srv/50%%", so systemd reads a literal percent sign and not a specifier.
    std::string out;
    for (char c : p) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// A path that can stand in a blank-separated list of paths as it is.
bool list_path(std::string_view p)
{
    // Only absolute paths without blanks, quotes, backslashes or control characters qualify,
    // because they are written unquoted after "ReadWritePaths=-". add_path silently skips any
    // other path.
    if (p.empty() || p[0] != '/' || has_control(p))
        return false;
    return p.find_first_of(" \t\"'\\") == std::string_view::npos;
}

// The port of a ServiceHTTP(S) value ("80", "443/46", "http"); 0 when none.
int service_port(const char *value)
{
    // "443/46" is cut at the slash and gives 443. "http" is not all digits, so the services
    // database is consulted for its TCP port. "0", "-5" and "70000" all give 0.
    std::string v = value;
    size_t slash = v.find('/');
    if (slash != std::string::npos)
        v.resize(slash);
    if (v.empty())
        return 0;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (*end == '\0')
        return n > 0 && n < 65536 ? (int)n : 0;
    struct servent se, *res = nullptr;
    char buf[1024];
    if (getservbyname_r(v.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res)
        return ntohs((uint16_t)res->s_port);
    return 0;
}

bool systemd_running()
{
    struct stat st;
    // lstat is used so that a symbolic link at that path does not count; only a real directory
    // means systemd booted the machine.
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool unit_dir_overridden()
{
    const char *d = getenv("VESTWEBD_UNIT_DIR");
    return d && *d;
}

// Runs systemctl with the words given; its exit status, or -1.
int systemctl(std::initializer_list<const char *> words)
{
    // posix_spawnp searches PATH and passes this process's environment. A child killed by a
    // signal, a spawn failure or a wait error all give -1; EINTR during the wait is retried.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("systemctl"));
    for (const char *w : words)
        argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Writes text to path through a temporary file in the same directory, so that
// systemd never reads half a unit. 0, or the error number.
int write_file_atomic(const std::string &path, const std::string &text)
{
    // The temporary name carries the pid and lives in the target directory, so the final rename
    // stays on one filesystem and replaces the unit in one step.
    std::string tmp = path + ".tmp" + std::to_string((long)getpid());
    int fd;
    do {
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // fchmod is not subject to the umask, unlike the mode given to open, so the unit always ends
    // up 0644.
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            return e;
        }
        done += (size_t)n;
    }
    // fsync comes before rename, so the new name never points at contents still only in the page
    // cache. On any failure the temporary file is unlinked.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    return 0;
}

// Removes the links that enable the unit (what "systemctl disable" removes):
// an entry named like the unit in every *.wants, *.requires and *.upholds
// directory of the unit directory.
void remove_enablement(const std::string &dir, const std::string &unit)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return;
    while (dirent *e = readdir(d.get())) {
        std::string_view n = e->d_name;
        if (!n.ends_with(".wants") && !n.ends_with(".requires") && !n.ends_with(".upholds"))
            continue;
        std::string link = dir + "/" + e->d_name + "/" + unit;
        struct stat st;
        // Only symbolic links are removed. A failed unlink is logged and the scan goes on, so
        // removal of the unit itself still proceeds.
        if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(link.c_str()) != 0)
            gdebug_msg('S', 0, "unlink(%s) failed [%d] %s", link.c_str(), errno, gdebug_errtext(errno).c_str());
    }
}

// Shared between service_run and the server thread. exit_code stays 1 unless webd_main returns,
// and it is read only after pthread_join.
struct server_thread_args {
    int argc;
    char **argv;
    int console;
    int done_fd;
    int exit_code = 1;
};

void *server_thread(void *p)
{
    auto *a = static_cast<server_thread_args *>(p);
    // After webd_main returns, one count is added to the eventfd; this is what wakes the poll in
    // service_run.
    a->exit_code = webd_main(a->argc, a->argv, a->console);
    uint64_t one = 1;
    while (write(a->done_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return nullptr;
}

} // namespace

void service_set_name(std::string_view name)
{
    // Longer names are cut to 79 characters. "my web" becomes "my_web"; other characters pass
    // through unchanged, for service_name_valid to judge.
    size_t n = std::min(name.size(), sizeof service_name - 1);
    for (size_t i = 0; i < n; ++i)
        service_name[i] = name[i] == ' ' ? '_' : name[i];
    service_name[n] = '\0';
}

bool service_name_valid(std::string_view name)
{
    if (name.empty() || name[0] == '.' || name[0] == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                  c == '_' || c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Trace of "-install web -c x.cfg": i=1 sets install; "web" does not begin with '-', so it becomes
// the name and i=2. "-c" at i=3 is no option, so the loop breaks with next=3.
service_scan service_scan_options(int argc, char **argv)
{
    service_scan s;
    int i = 1;
    for (; i < argc; ++i) {
        const char *name = nullptr;
        int *which = nullptr;
        if (match_option(argv[i], "install", &name))
            which = &s.install;
        else if (match_option(argv[i], "remove", &name))
            which = &s.remove;
        else if (match_option(argv[i], "service", &name))
            which = &s.service;
        else
            break;
        // This is tested before *which is set, so a second installation option of any kind,
        // repeated or mixed, marks a usage error.
        if (s.install || s.remove || s.service)
            s.bad = 1;
        *which = 1;
        if (name) {
            // "-install:" with nothing after the colon is an error, not the default name.
            if (!*name)
                s.bad = 1;
            else
                service_set_name(name);
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
            service_set_name(argv[++i]);
        }
    }
    // -remove takes no further arguments besides its name.
    if (s.remove && i < argc)
        s.bad = 1;
    s.next = i;
    return s;
}

std::string service_quote_word(std::string_view word)
{
    // `a"b%` becomes `"a\"b%%"`. Byte 0x01 becomes \x01, and bytes from 0x80 upward are copied as
    // they are.
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : word) {
        auto c = (unsigned char)ch;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

int service_saved_options(const std::vector<std::string> &args, std::string &out)
{
    out.clear();
    size_t first = 0;
    // A lone word such as "--" yields an empty option text with success. service_install also
    // clears the server arguments in that case, so both stay consistent.
    if (args.size() == 1 && args[0].starts_with("--"))
        return 0;
    if (!args.empty() && args[0].size() == 5 && (args[0][0] == '-' || args[0][0] == '/') &&
        srv_ieq(std::string_view(args[0]).substr(1), "save"))
        first = 1;
    for (size_t i = first; i < args.size(); ++i) {
        if (!out.empty())
            out += ' ';
        out += service_quote_word(args[i]);
        // The limit is checked after each word is appended. As soon as the joined text passes 8191
        // characters, nothing is kept and -1 is returned.
        if (out.size() > SERVICE_CMDLINE_MAX) {
            out.clear();
            return -1;
        }
    }
    return 0;
}

std::string service_unit_text(const service_unit &u)
{
    std::string t;
    t += "[Unit]\n";
    t += std::string("Description=") + DISPLAY_NAME + "\n";
    t += "After=network-online.target\n";
    t += "Wants=network-online.target\n";
    t += "\n[Service]\n";
    // Type=notify has systemd wait for the READY=1 datagram from service_report_ready.
    // NotifyAccess=main accepts datagrams from any thread of this process.
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    // The unit starts the program with "-service:<name>", so the started process runs in service
    // mode and its log source keeps the unit's name.
    t += "ExecStart=" + service_quote_word(u.program) + " " + service_quote_word("-service:" + u.name);
    if (!u.options.empty())
        t += " " + u.options;
    t += "\n";
    if (!u.workdir.empty())
        t += "WorkingDirectory=" + unit_path(u.workdir) + "\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=5s\n";
    // A usage error does not mend itself by a restart.
    t += "RestartPreventExitStatus=2\n";
    t += "TimeoutStopSec=90s\n";
    t += std::string("User=") + SERVICE_USER + "\n";
    t += std::string("Group=") + SERVICE_USER + "\n";
    t += "NoNewPrivileges=yes\n";
    t += "ProtectSystem=strict\n";
    t += "PrivateTmp=yes\n";
    t += "LogsDirectory=vestiline\n";
    for (const std::string &p : u.write_paths)
        t += "ReadWritePaths=-" + unit_path(p) + "\n";
    if (u.bind_low_ports) {
        t += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
        t += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    } else {
        // An empty bounding set drops every capability when no port below 1024 is configured.
        t += "CapabilityBoundingSet=\n";
    }
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

void service_unit_from_options(service_unit &u, const std::vector<std::string> &args, const std::string &cwd)
{
    // The options as the server main will read them.
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("vestwebd"));
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    webd_options o;
    webd_parse_options((int)argv.size() - 1, argv.data(), o, nullptr);

    // The service runs in the configuration's directory, where the sample
    // files name their neighbours; a relative -c keeps the directory it was
    // typed in.
    std::string cfg;
    // An absolute o.c such as "/opt/v/etc/w.cfg" makes "/opt/v/etc" the working directory. A
    // relative one is resolved against cwd, which also stays the working directory.
    if (o.c && o.c[0] == '/') {
        cfg = o.c;
        u.workdir = dir_of(cfg);
    } else if (o.c) {
        cfg = absolute(o.c, cwd);
        u.workdir = cwd;
    } else {
        std::string etc;
        // With no o.c, the file vestwebd2.cfg is looked for in the etc directory when
        // startup_find_dir finds one; otherwise no configuration is read.
        if (startup_find_dir("etc", etc) == 0) {
            cfg = etc + "/vestwebd2.cfg";
            u.workdir = etc;
        } else {
            u.workdir = cwd;
        }
    }

    // Keeps the list free of duplicates and of paths that list_path rejects.
    auto add_path = [&u](const std::string &p) {
        if (!list_path(p))
            return;
        for (const std::string &q : u.write_paths)
            if (q == p)
                return;
        u.write_paths.push_back(p);
    };
    if (o.T && *o.T)
        add_path(absolute(o.T, u.workdir));
    // "console" and "syslog", in any case, name no file. For any other value its directory,
    // resolved against the working directory, must be writable.
    if (o.l && !srv_ieq(o.l, "console") && !srv_ieq(o.l, "syslog"))
        add_path(dir_of(absolute(o.l, u.workdir)));

    if (cfg.empty())
        return;
    // The "e" mode, a glibc extension, opens the file close-on-exec. A missing file or a missing
    // [Server] section leaves the unit as built so far.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(cfg.c_str(), "re"), fclose);
    if (!f || cfg_find_section(f.get(), "Server") != 1)
        return;
    char name[CFG_LINESZ], value[CFG_LINESZ];
    int r;
    while ((r = cfg_next_item(f.get(), name, value)) == CFG_ITEM) {
        if (srv_ieq(name, "ServiceHTTP") || srv_ieq(name, "ServiceHTTPS")) {
            int port = service_port(value);
            // For example, ServiceHTTP=80 or ServiceHTTPS=443/46 sets bind_low_ports, while 8080
            // does not.
            if (port > 0 && port < 1024)
                u.bind_low_ports = true;
        } else if (srv_ieq(name, "LogFile") && !o.l && *value && !srv_ieq(value, "console") &&
                   !srv_ieq(value, "syslog")) {
            add_path(dir_of(absolute(value, dir_of(cfg))));
        }
    }
}

std::string service_unit_dir()
{
    const char *d = getenv("VESTWEBD_UNIT_DIR");
    return d && *d ? d : SERVICE_UNIT_DIR;
}

int service_install(const std::string &program, const std::vector<std::string> &args, FILE *out)
{
    if (program.empty()) {
        // program_path returns "" when readlink fails, so errno normally still holds its error;
        // ENOENT covers the case of an empty link.
        int e = errno ? errno : ENOENT;
        fprintf(out, "unable to install %s\ncannot determine module file name\n%d: %s\n", service_name, e,
                gdebug_errtext(e).c_str());
        return 1;
    }
    auto failed = [&](int e) {
        fprintf(out, "unable to install %s at %s\n%d: %s\n", service_name, program.c_str(), e,
                gdebug_errtext(e).c_str());
        return 1;
    };
    if (!service_name_valid(service_name))
        return failed(EINVAL);

    service_unit u;
    u.name = service_name;
    u.program = program;
    if (service_saved_options(args, u.options) != 0)
        return failed(E2BIG);
    std::vector<std::string> server_args = args;
    if (args.size() == 1 && args[0].starts_with("--"))
        server_args.clear();
    service_unit_from_options(u, server_args, current_dir());
    // The working directory is written unquoted into the unit; only "%" is doubled, so a control
    // character there is refused.
    if (has_control(u.workdir))
        return failed(EINVAL);

    std::string dir = service_unit_dir();
    std::string path = dir + "/" + u.name + ".service";
    struct stat st;
    // Checked before writing, only to choose between the "installed" and "updated" messages.
    bool existed = lstat(path.c_str(), &st) == 0;
    if (int e = write_file_atomic(path, service_unit_text(u)))
        return failed(e);

    if (existed) {
        fprintf(out, "%s successfully updated at %s\n", service_name, program.c_str());
        gdebug_msg('S', 1, "%s has been updated successfully at %s.", service_name, program.c_str());
    } else {
        fprintf(out, "%s successfully installed at %s\n", service_name, program.c_str());
        gdebug_msg('S', 1, "%s has been installed successfully at %s.", service_name, program.c_str());
    }
    fprintf(out, "unit file: %s\n", path.c_str());
    // A missing account is only reported; the unit is written regardless.
    if (!getpwnam(SERVICE_USER))
        fprintf(out, "the service runs as the user %s, which does not exist yet: "
                     "adduser --system --group --no-create-home %s\n",
                SERVICE_USER, SERVICE_USER);
    // With an overridden directory, systemd is not reloaded, because the unit was not written
    // where systemd looks.
    if (unit_dir_overridden()) {
        fprintf(out, "VESTWEBD_UNIT_DIR is set: systemd has not been told about the unit\n");
    } else if (systemd_running()) {
        // Flushed so that everything printed so far appears before anything systemctl prints.
        fflush(out);
        if (systemctl({"daemon-reload"}) != 0)
            fprintf(out, "systemctl daemon-reload failed: run it before starting the service\n");
        fprintf(out, "start it now and at every boot with: systemctl enable --now %s\n", service_name);
    } else {
        fprintf(out, "systemd is not running: once it runs, start the service with: systemctl enable --now %s\n",
                service_name);
    }
    return 0;
}

int service_remove(FILE *out)
{
    if (!service_name_valid(service_name)) {
        fprintf(out, "unable to open %s\n%d: %s\n", service_name, EINVAL, gdebug_errtext(EINVAL).c_str());
        return 1;
    }
    std::string dir = service_unit_dir();
    std::string unit = std::string(service_name) + ".service";
    std::string path = dir + "/" + unit;
    struct stat st;
    // A missing unit file gives "unable to open" with errno, for example ENOENT, and nothing is
    // touched.
    if (lstat(path.c_str(), &st) != 0) {
        int e = errno;
        fprintf(out, "unable to open %s\n%d: %s\n", service_name, e, gdebug_errtext(e).c_str());
        return 1;
    }
    bool live = !unit_dir_overridden() && systemd_running();
    if (live) {
        fflush(out);
        // The unit is stopped before its file disappears; a failed stop does not prevent removal.
        systemctl({"stop", unit.c_str()});
    }
    remove_enablement(dir, unit);
    if (unlink(path.c_str()) != 0) {
        int e = errno;
        fprintf(out, "unable to remove %s\n%d: %s\n", service_name, e, gdebug_errtext(e).c_str());
        return 1;
    }
    // The reload runs only after the unlink, so systemd drops its record of the unit.
    if (live)
        systemctl({"daemon-reload"});
    fprintf(out, "%s successfully removed\n", service_name);
    gdebug_msg('S', 1, "%s has been removed successfully.", service_name);
    return 0;
}

void service_set_notify_socket(const char *path) { notify_socket = path ? path : ""; }

int service_notify(std::string_view state)
{
    if (notify_socket.empty())
        return 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string &p = notify_socket;
    // An abstract name starts with '@', which is replaced by a NUL byte. The name must be shorter
    // than sun_path, whose size glibc on Linux sets at 108 bytes.
    if ((p[0] != '/' && p[0] != '@') || p.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, p.data(), p.size());
    if (p[0] == '@')
        sa.sun_path[0] = '\0';  // abstract name
    // The length covers exactly the name bytes with no trailing NUL, which matters for abstract
    // names, where every byte is significant.
    auto len = (socklen_t)(offsetof(sockaddr_un, sun_path) + p.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), len);
    } while (n < 0 && errno == EINTR);
    // errno is saved before close can change it.
    int e = errno;
    close(fd);
    if (n < 0) {
        gdebug_msg('S', 1, "Unable to notify the service manager at %s [%d] %s", p.c_str(), e,
                   gdebug_errtext(e).c_str());
        return -1;
    }
    return 0;
}

void service_report_ready()
{
    if (!ready_sent.exchange(true))
        service_notify("READY=1\nSTATUS=Vestiline KORVAN Server active");
}

void service_report_stopping()
{
    if (!stopping_sent.exchange(true))
        service_notify("STOPPING=1\nSTATUS=Vestiline KORVAN Server terminating");
}

int service_run(int argc, char **argv, int console)
{
    int done_fd = eventfd(0, EFD_CLOEXEC);
    if (done_fd < 0) {
        int e = errno;
        gdebug_msg('S', 0, "%s fatal error: %s, %d: %s", service_name, "setting up service failed on eventfd(done)",
                   e, gdebug_errtext(e).c_str());
        return 1;
    }
    // In service mode this thread takes the stop signals: every other thread
    // inherits the blocked set from here.
    int sig_fd = -1;
    // The signals are blocked before the server thread is created, so that thread and every thread
    // it starts inherit the mask. SIGTERM then reaches only sig_fd instead of its default action
    // of ending the process.
    if (!console) {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        sig_fd = signalfd(-1, &stop, SFD_CLOEXEC);
        if (sig_fd < 0) {
            int e = errno;
            gdebug_msg('S', 0, "%s fatal error: %s, %d: %s", service_name,
                       "setting up service failed on signalfd()", e, gdebug_errtext(e).c_str());
            close(done_fd);
            return 1;
        }
    }

    // a lives on this stack; the pthread_join below keeps it alive for as long as the server
    // thread uses it.
    server_thread_args a{argc, argv, console, done_fd};
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, server_thread, &a);
    if (rc != 0) {
        gdebug_msg('S', 0, "%s fatal error: %s, %d: %s", service_name, "setting up service failed on starting server thread",
                   rc, gdebug_errtext(rc).c_str());
        close(done_fd);
        if (sig_fd >= 0)
            close(sig_fd);
        return 1;
    }

    // Stop loop: the first stop signal asks the server to end and tells
    // systemd; while it has not ended, it is asked again every 10 seconds.
    int attempt = 0;
    for (;;) {
        pollfd p[2] = {{done_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        // In console mode sig_fd is -1 and only done_fd is polled. The timeout is infinite until
        // the first stop request, then 10 s.
        int n = poll(p, sig_fd >= 0 ? 2 : 1, attempt ? STOP_WAIT_MS : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;  // the server thread is joined below
        }
        // The server's end is checked first, so a stop signal arriving together with it is not
        // acted on.
        if (p[0].revents)
            break;
        // n == 0 is the 10 s timeout and falls through to a repeated request. Reading the signal
        // keeps sig_fd from staying readable; a hard read error skips this request.
        if (n > 0 && p[1].revents) {
            signalfd_siginfo si;
            if (read(sig_fd, &si, sizeof si) < 0 && errno != EAGAIN && errno != EINTR)
                continue;
        }
        // Trace: SIGTERM at 0 s gives attempt 1; if the server has not ended by 10 s, attempt 2,
        // and so on. STOPPING=1 goes out only once, while the shutdown event and the extension are
        // repeated each time.
        ++attempt;
        service_report_stopping();
        srv_shutdown_event_set();
        gdebug_msg('S', 3, "Shutdown requested (%d)", attempt);
        service_notify(STOP_EXTEND);
    }
    pthread_join(tid, nullptr);
    close(done_fd);
    if (sig_fd >= 0)
        close(sig_fd);
    return a.exit_code;
}

int service_process_main(int argc, char **argv)
{
    gdebug_set_event_source(service_name);
    gdebug_set_target("*1", nullptr);
    // A peer that closes its end must never end the process.
    signal(SIGPIPE, SIG_IGN);
    // Read once, before any thread exists, so later notifications need no environment access.
    service_set_notify_socket(getenv("NOTIFY_SOCKET"));

    // Installation options come first; the scan stops at the first other word.
    service_scan s = service_scan_options(argc, argv);
    // Exit code 2 is the one the unit's RestartPreventExitStatus exempts from restarts.
    if (s.bad) {
        webd_print_usage(argv[0]);
        return 2;
    }
    std::vector<std::string> rest(argv + s.next, argv + argc);
    if (s.install)
        return service_install(program_path(), rest, stdout);
    if (s.remove)
        return service_remove(stdout);

    // The server sees argv[0] followed only by the words after the installation options. "vestwebd
    // -service:web -c x.cfg" becomes "vestwebd -c x.cfg".
    std::vector<char *> args;
    args.push_back(argv[0]);
    for (int i = s.next; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // Without -service, the server runs in console mode, with no signal thread and no stop loop.
    if (!s.service)
        return service_run((int)args.size() - 1, args.data(), 1);

    gdebug_msg('S', 1, "%s has been started.", service_name);
    int code = service_run((int)args.size() - 1, args.data(), 0);
    gdebug_set_target("*1", nullptr);
    gdebug_msg('S', 1, "%s has been stopped.", service_name);
    return code;
}
