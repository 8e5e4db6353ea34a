// The process entry's service half: the installation option scan, the saved
// options and the unit text, installing and removing units in a scratch unit
// directory, and the readiness datagrams.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vest/arch/linux/util/service.h"

namespace fs = std::filesystem;

namespace {

// The scan writes the name it settles on into the global service_name, so the name is copied out
// right after the scan, before it is reset.
struct Scanned {
    service_scan s;
    std::string name;
};

// The scan reads argv from index 1, so "prog" goes in front as argv[0]. service_name is set to
// "vestwebd" before the scan so each case starts from the default, and again after so no later
// case or test sees this one's name.
Scanned scan(std::vector<std::string> words)
{
    std::vector<char *> argv;
    words.insert(words.begin(), "prog");
    // argv points into the strings of the by-value words, which stay alive until the scan has
    // returned.
    for (auto &w : words)
        argv.push_back(w.data());
    strcpy(service_name, "vestwebd");
    Scanned r{service_scan_options((int)argv.size(), argv.data()), service_name};
    strcpy(service_name, "vestwebd");
    return r;
}

// next is the index of the first word left for the program, counting "prog" as 0. Example:
// "-install web -c x" takes "web" as the name, so next is 3. The slash form and any case of the
// option are taken, and blanks become underscores, so "web  two three" gives "web__two_three". A
// 100-character name is cut to 79 characters. An empty name after the colon sets bad, and so do a
// second action or a word after -remove that is not its name.
TEST(ServiceScan, Table)
{
    const std::string long_name(100, 'n');
    struct {
        std::vector<std::string> args;
        int install, remove, service, bad, next;
        std::string name;
    } cases[] = {
        {{}, 0, 0, 0, 0, 1, "vestwebd"},
        {{"-c", "x"}, 0, 0, 0, 0, 1, "vestwebd"},
        {{"-install"}, 1, 0, 0, 0, 2, "vestwebd"},
        {{"-install", "-c", "x"}, 1, 0, 0, 0, 2, "vestwebd"},
        {{"-install", "web", "-c", "x"}, 1, 0, 0, 0, 3, "web"},
        {{"/INSTALL:web one", "-c", "x"}, 1, 0, 0, 0, 2, "web_one"},
        {{"-Install", "web  two three"}, 1, 0, 0, 0, 3, "web__two_three"},
        {{"-install:" + long_name}, 1, 0, 0, 0, 2, std::string(79, 'n')},
        {{"-install:", "-c", "x"}, 1, 0, 0, 1, 2, "vestwebd"},
        {{"-install", "-remove"}, 1, 1, 0, 1, 3, "vestwebd"},
        {{"-remove"}, 0, 1, 0, 0, 2, "vestwebd"},
        {{"-remove:web"}, 0, 1, 0, 0, 2, "web"},
        {{"-remove", "web"}, 0, 1, 0, 0, 3, "web"},
        {{"-remove", "name", "extra"}, 0, 1, 0, 1, 3, "name"},
        {{"-remove", "-c", "x"}, 0, 1, 0, 1, 2, "vestwebd"},
        {{"-service:web", "-c", "x"}, 0, 0, 1, 0, 2, "web"},
        {{"-service", "-c", "x"}, 0, 0, 1, 0, 2, "vestwebd"},
        {{"-service", "-install"}, 1, 0, 1, 1, 3, "vestwebd"},
        // Only whole option words count; the scan stops at the first other.
        {{"-installx"}, 0, 0, 0, 0, 1, "vestwebd"},
        {{"-c", "x", "-install"}, 0, 0, 0, 0, 1, "vestwebd"},
        {{"install"}, 0, 0, 0, 0, 1, "vestwebd"},
    };
    for (auto &c : cases) {
        Scanned r = scan(c.args);
        // The case's words, joined, are printed with every failing check, so the failing row can
        // be found.
        std::string where;
        for (auto &a : c.args)
            where += a + " ";
        EXPECT_EQ(r.s.install, c.install) << where;
        EXPECT_EQ(r.s.remove, c.remove) << where;
        EXPECT_EQ(r.s.service, c.service) << where;
        EXPECT_EQ(r.s.bad, c.bad) << where;
        EXPECT_EQ(r.s.next, c.next) << where;
        EXPECT_EQ(r.name, c.name) << where;
    }
}

// Going by these rows, letters, digits, underscore, dash, dot and colon pass. An empty name, a
// slash, a leading dot or dash, '@', a control character and a non-ASCII byte are refused.
TEST(ServiceScan, UnitNames)
{
    struct {
        const char *name;
        bool valid;
    } cases[] = {
        {"vestwebd", true}, {"web_one", true}, {"web-2.a:b", true}, {"", false},     {"../x", false},
        {"a/b", false},     {".hidden", false}, {"-x", false},       {"a@b", false}, {"a\nb", false},
        {"ä", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(service_name_valid(c.name), c.valid) << c.name;
}

// Each word is put in double quotes, with a backslash before a double quote or a backslash.
// Percent and dollar are doubled, and control characters become escapes such as \n, \t and \x01. A
// blank and a single quote stay as they are, and the empty word becomes "".
TEST(ServiceUnit, QuoteTable)
{
    struct {
        std::string word, quoted;
    } cases[] = {
        {"-c", "\"-c\""},
        {"", "\"\""},
        {"/etc/a b.cfg", "\"/etc/a b.cfg\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"it's", "\"it's\""},
        {"a\\b", "\"a\\\\b\""},
        {"100%", "\"100%%\""},
        {"$HOME", "\"$$HOME\""},
        {"a\nb\tc\x01", "\"a\\nb\\tc\\x01\""},
    };
    for (auto &c : cases)
        EXPECT_EQ(service_quote_word(c.word), c.quoted) << c.word;
}

// out starts as "junk" to show that every call replaces it. Saved words are quoted and joined by
// single blanks. A lone "--" or "--anything" saves nothing, while "--" followed by words is kept
// as a word. A leading -save or /SAVE is dropped, but -save later on, or -saved, is kept.
TEST(ServiceUnit, SavedOptionsTable)
{
    struct {
        std::vector<std::string> args;
        int rc;
        std::string saved;
    } cases[] = {
        {{}, 0, ""},
        {{"-c", "/etc/x y.cfg"}, 0, "\"-c\" \"/etc/x y.cfg\""},
        {{"--"}, 0, ""},
        {{"--anything"}, 0, ""},
        {{"--", "-c", "x"}, 0, "\"--\" \"-c\" \"x\""},
        {{"-save", "-c", "x"}, 0, "\"-c\" \"x\""},
        {{"/SAVE", "-d", "*1"}, 0, "\"-d\" \"*1\""},
        {{"-c", "x", "-save"}, 0, "\"-c\" \"x\" \"-save\""},
        {{"-saved"}, 0, "\"-saved\""},
    };
    for (auto &c : cases) {
        std::string out = "junk";
        EXPECT_EQ(service_saved_options(c.args, out), c.rc);
        EXPECT_EQ(out, c.saved);
    }
}

TEST(ServiceUnit, SavedOptionsBound)
{
    // "-c" and a blank take 5 characters; the quoted second word fills the rest.
    std::string out;
    // With a limit of N, the text \"-c\" followed by a blank takes 5 characters and the quotes
    // around the second word take 2. So N-7 x's make out exactly N long, and one more x makes the
    // call return -1 and empty out.
    std::string fits(SERVICE_CMDLINE_MAX - 5 - 2, 'x');
    ASSERT_EQ(service_saved_options({"-c", fits}, out), 0);
    EXPECT_EQ(out.size(), SERVICE_CMDLINE_MAX);
    EXPECT_EQ(service_saved_options({"-c", fits + "x"}, out), -1);
    EXPECT_TRUE(out.empty());
    // Escapes count as they are written.
    std::string percent(SERVICE_CMDLINE_MAX / 2, '%');
    // Each percent is written as two characters, so N/2 of them plus the quotes go over N.
    EXPECT_EQ(service_saved_options({percent}, out), -1);
}

// Splits at newlines. A trailing newline adds no empty last line, since getline stops at the end
// of the text.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Only whole-line equality counts, so a line that merely starts with the wanted text does not
// pass.
bool has_line(const std::string &text, const std::string &line)
{
    for (auto &l : lines(text))
        if (l == line)
            return true;
    return false;
}

// ExecStart holds the quoted program, then "-service:<name>", then the saved options. The percent
// in the working directory is doubled. Without low ports the capability bounding set is empty, and
// there are no AmbientCapabilities or ReadWritePaths lines.
TEST(ServiceUnit, Text)
{
    service_unit u;
    u.name = "web_one";
    u.program = "/usr/bin/vestwebd64";
    ASSERT_EQ(service_saved_options({"-c", "/etc/vestiline/a b.cfg", "-d", "*1"}, u.options), 0);
    u.workdir = "/srv/100%";
    std::string t = service_unit_text(u);
    for (const char *l : {
             "[Unit]", "Description=Vestiline KORVAN2 Server", "[Service]", "Type=notify",
             "ExecStart=\"/usr/bin/vestwebd64\" \"-service:web_one\" \"-c\" \"/etc/vestiline/a b.cfg\" \"-d\" \"*1\"",
             "WorkingDirectory=/srv/100%%", "Restart=on-failure", "RestartPreventExitStatus=2", "User=vestiline",
             "Group=vestiline", "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
             "LogsDirectory=vestiline", "CapabilityBoundingSet=", "[Install]", "WantedBy=multi-user.target"})
        EXPECT_TRUE(has_line(t, l)) << l << "\n" << t;
    EXPECT_EQ(t.find("AmbientCapabilities"), std::string::npos);
    EXPECT_EQ(t.find("ReadWritePaths"), std::string::npos);

    // Low ports and writable paths.
    u.bind_low_ports = true;
    // Each writable path gets a line of its own, written with a leading '-'.
    u.write_paths = {"/var/lib/vx/tmp", "/var/log/vx"};
    // With the options cleared, ExecStart keeps only the program and the service word.
    u.options.clear();
    t = service_unit_text(u);
    EXPECT_TRUE(has_line(t, "ExecStart=\"/usr/bin/vestwebd64\" \"-service:web_one\"")) << t;
    EXPECT_TRUE(has_line(t, "CapabilityBoundingSet=CAP_NET_BIND_SERVICE")) << t;
    EXPECT_TRUE(has_line(t, "AmbientCapabilities=CAP_NET_BIND_SERVICE")) << t;
    EXPECT_TRUE(has_line(t, "ReadWritePaths=-/var/lib/vx/tmp")) << t;
    EXPECT_TRUE(has_line(t, "ReadWritePaths=-/var/log/vx")) << t;
    // No value can start a line of its own.
    u.program = "/opt/a\nExecStartPre=/bin/evil";
    // The program holds a newline followed by an ExecStartPre line. No line of the result may
    // begin with ExecStartPre.
    t = service_unit_text(u);
    for (auto &l : lines(t))
        EXPECT_FALSE(l.starts_with("ExecStartPre")) << t;
}

// Install and remove write into the directory that VESTWEBD_UNIT_DIR names. Each test points it at
// a scratch "units" directory under /tmp. SetUp keeps the old value and whether it was set at all,
// so TearDown can restore it or unset it.
class ServiceDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in tmpl itself, so tmpl holds the created path afterwards.
        char tmpl[] = "/tmp/vx-service-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        units = dir + "/units";
        fs::create_directories(units);
        const char *old = getenv("VESTWEBD_UNIT_DIR");
        saved_env = old ? old : "";
        had_env = old != nullptr;
        setenv("VESTWEBD_UNIT_DIR", units.c_str(), 1);
        // Tests below change the global name, so every test starts from the default.
        strcpy(service_name, "vestwebd");
    }
    void TearDown() override
    {
        if (had_env)
            setenv("VESTWEBD_UNIT_DIR", saved_env.c_str(), 1);
        else
            unsetenv("VESTWEBD_UNIT_DIR");
        strcpy(service_name, "vestwebd");
        // This also removes the units and any files a test wrote.
        fs::remove_all(dir);
    }
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before the path is used.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    static std::string read(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs f with a memory stream; returns (exit code, text written).
    template <class F> std::pair<int, std::string> capture(F f)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        int rc = f(out);
        // fclose flushes the stream and sets buf and len. Reading them before that could miss text
        // still held in the stream.
        fclose(out);
        std::string text(buf, len);
        free(buf);
        return {rc, text};
    }
    std::string dir, units, saved_env;
    bool had_env = false;
};

// Both files carry one port below 1024. In a.cfg it is the Server's 443, so low ports are needed;
// b.cfg has only the Limits 80 and ports above 1024, so none are. a.cfg's relative LogFile makes
// dir/logs writable; console and syslog add nothing. An absolute -c gives the config file's
// directory as workdir. A relative -c gives the directory passed as the third argument.
TEST_F(ServiceDir, UnitFromOptions)
{
    std::string cfg = write("a.cfg", "[Limits]\nServiceHTTP = 80\n[Server]\nServiceHTTP = 8080/4\n"
                                     "ServiceHTTPS = 443/46\nLogFile = logs/server.log\n");
    std::string high = write("b.cfg", "[Server]\nServiceHTTP = 8080\nServiceHTTPS = 8443\nLogFile = console\n");
    struct {
        std::vector<std::string> args;
        std::string workdir;
        bool low;
        std::vector<std::string> paths;
    } cases[] = {
        {{"-c", cfg}, dir, true, {dir + "/logs"}},
        {{"-c", high}, dir, false, {}},
        // -l replaces the file's LogFile; -T is writable itself.
        {{"-c", cfg, "-l", "/var/log/vx/x.log", "-T", "tmpdir"}, dir, true, {dir + "/tmpdir", "/var/log/vx"}},
        {{"-c", high, "-l", "syslog"}, dir, false, {}},
        // A relative -c keeps the directory -install ran in.
        {{"-c", "b.cfg"}, "/cwd", false, {}},
        // Paths that cannot stand in a blank-separated list are left out.
        {{"-c", high, "-T", "/a b"}, dir, false, {}},
    };
    for (auto &c : cases) {
        service_unit u;
        // Only the relative case gets "/cwd", so its workdir can be told apart. The other cases
        // get "/elsewhere", which must not show up in their results.
        service_unit_from_options(u, c.args, c.args[1] == "b.cfg" ? "/cwd" : "/elsewhere");
        EXPECT_EQ(u.workdir, c.workdir) << c.args[1];
        EXPECT_EQ(u.bind_low_ports, c.low) << c.args[1];
        EXPECT_EQ(u.write_paths, c.paths) << c.args[1];
    }
}

TEST_F(ServiceDir, InstallUpdateRemove)
{
    std::string cfg = write("a.cfg", "[Server]\nServiceHTTP = 8080\n");
    std::string unit = units + "/web_one.service";
    // The blank becomes an underscore, so the unit file is web_one.service.
    service_set_name("web one");
    auto [rc, out] = capture([&](FILE *f) { return service_install("/usr/bin/vestwebd64", {"-c", cfg}, f); });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(out.starts_with("web_one successfully installed at /usr/bin/vestwebd64\n")) << out;
    EXPECT_NE(out.find("unit file: " + unit + "\n"), std::string::npos) << out;
    std::string t = read(unit);
    EXPECT_TRUE(has_line(t, "ExecStart=\"/usr/bin/vestwebd64\" \"-service:web_one\" \"-c\" \"" + cfg + "\"")) << t;
    EXPECT_TRUE(has_line(t, "WorkingDirectory=" + dir)) << t;
    struct stat st;
    ASSERT_EQ(stat(unit.c_str(), &st), 0);
    // The unit file must end up with mode 0644, whatever the process umask.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Again with other options: updated, with the new command line.
    std::tie(rc, out) = capture([&](FILE *f) { return service_install("/usr/bin/vestwebd64", {"-c", cfg, "-d", "*2"}, f); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.starts_with("web_one successfully updated at /usr/bin/vestwebd64\n")) << out;
    EXPECT_NE(read(unit).find("\"-d\" \"*2\""), std::string::npos);

    // Enabled by hand (as systemctl enable would); -remove disables it too.
    fs::create_directories(units + "/multi-user.target.wants");
    fs::create_symlink(unit, units + "/multi-user.target.wants/web_one.service");
    // These links make the wants directory look as it does after an enable. Remove must take
    // web_one's link and leave the other one.
    fs::create_symlink("/elsewhere", units + "/multi-user.target.wants/other.service");
    std::tie(rc, out) = capture([](FILE *f) { return service_remove(f); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "web_one successfully removed\n");
    // symlink_status does not follow the link, so a link left dangling still counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(unit)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(units + "/multi-user.target.wants/web_one.service")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(units + "/multi-user.target.wants/other.service")));

    // Removing what is not there.
    std::tie(rc, out) = capture([](FILE *f) { return service_remove(f); });
    EXPECT_EQ(rc, 1);
    // A failure prints "unable to open <name>", then the errno number and the system's text for
    // it.
    EXPECT_EQ(out, "unable to open web_one\n2: No such file or directory\n");
}

// Every refusal returns 1, prints the reason, and leaves the unit directory empty. A bad name
// gives 22, too-long options give 7, and an empty program gives the module-name message with 2.
TEST_F(ServiceDir, InstallRefusals)
{
    struct {
        std::string name, program;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"../evil", "/usr/bin/vestwebd64", {}, "unable to install ../evil at /usr/bin/vestwebd64\n22: Invalid argument\n"},
        {"web", "/usr/bin/vestwebd64", {"-c", std::string(SERVICE_CMDLINE_MAX, 'x')},
         "unable to install web at /usr/bin/vestwebd64\n7: Argument list too long\n"},
        {"web", "", {}, "unable to install web\ncannot determine module file name\n2: No such file or directory\n"},
    };
    for (auto &c : cases) {
        strcpy(service_name, c.name.c_str());
        // errno is cleared so that a value left from the case before cannot be the one printed.
        errno = 0;
        auto [rc, out] = capture([&](FILE *f) { return service_install(c.program, c.args, f); });
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(fs::is_empty(units)) << c.name;
    }
    // A missing unit directory fails the install with the system's reason.
    fs::remove_all(units);
    strcpy(service_name, "web");
    // With the units directory gone, writing the unit fails and reports 2.
    auto [rc, out] = capture([&](FILE *f) { return service_install("/usr/bin/vestwebd64", {}, f); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "unable to install web at /usr/bin/vestwebd64\n2: No such file or directory\n");
    // And an invalid name is not looked for at all on removal.
    strcpy(service_name, "a/b");
    // The invalid name gives 22 without the directory being touched.
    std::tie(rc, out) = capture([](FILE *f) { return service_remove(f); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "unable to open a/b\n22: Invalid argument\n");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket : public ::testing::Test {
protected:
    // The notify target is cleared so a later test does not send to this closed socket. A path
    // socket also leaves a file behind that has to be unlinked.
    void TearDown() override
    {
        service_set_notify_socket(nullptr);
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
    // A name starting with '@' is bound in the abstract namespace: its first byte becomes NUL and
    // no file is made, so path stays empty. The length is the offset of sun_path plus the name
    // size, without a terminating NUL, which gives the abstract name its exact length.
    void bind_to(const std::string &name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            sa.sun_path[0] = '\0';
        else
            path = name;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), len), 0) << strerror(errno);
    }
    // Waits up to timeout_ms for one datagram. A timeout or error gives "(none)", so a missing
    // message fails the comparison instead of hanging the test.
    std::string next(int timeout_ms = 2000)
    {
        // Example: 2000 ms is 2 s and 0 µs, and 2500 ms would be 2 s and 500000 µs.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("(none)") : std::string(buf, (size_t)n);
    }
    int fd = -1;
    std::string path;
};

TEST_F(NotifySocket, Datagrams)
{
    // Both a file path and an abstract '@' name must get each text as exactly one datagram,
    // newlines included.
    for (std::string name : {"/tmp/vx-notify-" + std::to_string(getpid()), "@vx-notify-" + std::to_string(getpid())}) {
        bind_to(name);
        service_set_notify_socket(name.c_str());
        EXPECT_EQ(service_notify("READY=1"), 0) << name;
        EXPECT_EQ(next(), "READY=1") << name;
        EXPECT_EQ(service_notify("STOPPING=1\nSTATUS=x"), 0);
        EXPECT_EQ(next(), "STOPPING=1\nSTATUS=x");
        close(fd);
        // Closing and unlinking here frees the name before the next bind. Resetting fd and path
        // keeps TearDown from doing it twice.
        fd = -1;
        if (!path.empty())
            unlink(path.c_str());
        path.clear();
    }
}

TEST_F(NotifySocket, Unreachable)
{
    // With no socket set, nothing was asked for, so notify succeeds. A missing file, a relative
    // name and an over-long path each give -1.
    service_set_notify_socket(nullptr);
    EXPECT_EQ(service_notify("READY=1"), 0);  // not asked for
    service_set_notify_socket("/tmp/vx-no-such-socket");
    EXPECT_EQ(service_notify("READY=1"), -1);
    service_set_notify_socket("relative");
    EXPECT_EQ(service_notify("READY=1"), -1);
    // This path is 201 characters, more than sun_path holds, so it cannot be used as an address.
    std::string too_long = "/" + std::string(200, 'x');
    service_set_notify_socket(too_long.c_str());
    EXPECT_EQ(service_notify("READY=1"), -1);
}

} // namespace
