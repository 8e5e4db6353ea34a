// Application configuration (reading, inheritance, lookups, checks, reload)
// and token substitution in application copies.
#include "web/webd2/config_app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_testutil.h"
#include "web/webd2/config.h"
#include "web/webd2/config_token.h"

namespace {

namespace fs = std::filesystem;
using nettest::LogCapture;

// Joins the views with commas and never adds a leading comma, so an empty list gives "" and {"ab",
// ""} gives "ab,". An empty first entry leaves s empty, so the next entry also gets no comma.
std::string join(const app_text_list &l)
{
    std::string s;
    for (const app_text &t : l)
        s += (s.empty() ? "" : ",") + std::string(t.view());
    return s;
}

// Builds an app_text_list from C strings, one emplace_back per string and in the given order. It
// lets a test fill a list field in a single expression.
app_text_list texts(std::initializer_list<const char *> l)
{
    app_text_list out;
    for (const char *t : l)
        out.emplace_back(t);
    return out;
}

// A per-test directory holding the application file, a conf record that
// names it, and the log captured at C3.
class AppFixture : public ::testing::Test {
  protected:
    // The mkdtemp directory for this test; TearDown removes it with everything written into it.
    std::string dir;
    // dir + "/test.app": the file that read() rewrites and that c.server.app_file names.
    std::string path;
    // SetUp sets only server.app_file here; app_config_read fills apps.list and apps.def, and
    // app_lookup and app_check read them back.
    conf c;
    // Held through a pointer so that relog can end one capture and start another with other level
    // flags.
    std::unique_ptr<LogCapture> log;

    void SetUp() override
    {
        // TMPDIR is used only when it is set and not empty; otherwise the directory goes under
        // /tmp.
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_app_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated
        // buffer rather than the std::string itself.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        // If the directory cannot be made, the ASSERT stops the test before any file is written.
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        path = dir + "/test.app";
        c.server.app_file = path;
        // C3 captures the item-by-item traces as well, which several tests match.
        relog("C3");
    }

    // A new capture; the old one gives the log back first.
    void relog(const char *flags)
    {
        log.reset();
        log = std::make_unique<LogCapture>(flags);
    }

    void TearDown() override
    {
        // The capture ends before the directory goes. The error_code overload keeps a failed
        // removal from throwing inside TearDown.
        log.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Rewrites p with text and then applies mode. The 0400 and 0640 cases rely on this order,
    // since a read-only mode set first would block the write.
    void write_file(const std::string &p, const std::string &text, mode_t mode = 0600)
    {
        chmod(p.c_str(), 0600); // writable again after a read-only case
        {
            // The inner scope closes the stream, so the whole text is on disk before the chmod and
            // before any read of the file.
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // An ASSERT inside a void helper stops only this helper. The calling test goes on, but the
        // failure is still recorded.
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }

    // Returns what app_config_read returns: 0 when the whole file was taken and -1 when it was
    // rejected, as the tests below expect.
    int read(const std::string &text, mode_t mode = 0600)
    {
        write_file(path, text, mode);
        return app_config_read(&c);
    }

    // app_lookup hands back a separate app that owns its values. A null result means no record
    // fits, or that building the copy failed.
    app_ptr lookup(const std::string &id) { return app_lookup(&c, id); }
};

// ---------------------------------------------------------------- reading

using ConfigAppRead = AppFixture;

// Each bad item must fail the whole read with -1 and log its C0 line, while the list from the last
// good read stays in place. The numbers sit just past the limits: 2147483648 is 2^31, 3551w is
// 3551 * 604800 = 2147644800 and so above INT32_MAX, while 3550w is accepted below. 4294967297 is
// 2^32 + 1, 70000 and 65536 are above 65535, and DlgQuitStatus rejects 1 to 649 with the minimum
// message.
TEST_F(ConfigAppRead, BadValuesFailTheReadAndKeepTheOldList)
{
    struct row {
        // A single-section file that holds one bad item.
        const char *text;
        // The exact C0 line expected in the capture.
        const char *line; // logged
    } rows[] = {
        {"[a]\nServer =\n", "C0: No value specified for Server"},
        {"[a]\nCommand = x\n[my:app]\nCommand = y\n",
         "C0: AppConfig: [my:app] Invalid app_id (colon not allowed)"},
        {"[a]\nAllow =\n", "C0: Allow: access rule not specified"},
        {"[a]\nDenyDlg =\n", "C0: Deny: access rule not specified"},
        {"[a]\nEnvironment = =x\n", "C0: No Environment name specified"},
        {"[a]\nEnvironment = X\n", "C0: No value specified for Environment 'X'"},
        {"[a]\nEnvironment = X=\n", "C0: No value specified for Environment 'X'"},
        {"[a]\nAtom. = 1\n", "C0: No Atom name specified"},
        {"[a]\nAtom.A =\n", "C0: No value specified for Atom.A"},
        {"[a]\nWindowFeatures. = 1\n", "C0: No WindowFeatures name specified"},
        {"[a]\nWindowFeatures.w =\n", "C0: No value specified for WindowFeatures.w"},
        {"[a]\nPluginURL =\n", "C0: No Plugin URL specified"},
        {"[a]\nPluginURL = .js\n", "C0: Invalid Plugin URL '.js', extension '.js' or '.css' expected"},
        {"[a]\nPluginURL = .css\n", "C0: Invalid Plugin URL '.css', extension '.js' or '.css' expected"},
        {"[a]\nPluginURL = a.jsx\n", "C0: Invalid Plugin URL 'a.jsx', extension '.js' or '.css' expected"},
        {"[a]\nDlgIdleTimeout = x\n", "C0: Bad value specified for DlgIdleTimeout: \"x\""},
        {"[a]\nDlgIdleTimeout =\n", "C0: Bad value specified for DlgIdleTimeout: \"\""},
        {"[a]\nDlgIdleTimeout = 10s\n", "C0: Bad value specified for DlgIdleTimeout: \"10s\""},
        {"[a]\nDlgIdleTimeout = 10mm\n", "C0: Bad value specified for DlgIdleTimeout: \"10mm\""},
        {"[a]\nDlgIdleTimeout = -5\n", "C0: Bad value specified for DlgIdleTimeout: \"-5\""},
        {"[a]\nDlgIdleTimeout = 2147483648\n", "C0: Bad value specified for DlgIdleTimeout: \"2147483648\""},
        {"[a]\nDlgIdleTimeout = 3551w\n", "C0: Bad value specified for DlgIdleTimeout: \"3551w\""},
        {"[a]\nDlgIdleTimeout = 99999999999999999999d\n",
         "C0: Bad value specified for DlgIdleTimeout: \"99999999999999999999d\""},
        {"[a]\nDlgCompressionThreshold = -1\n",
         "C0: Bad value specified for DlgCompressionThreshold: \"-1\""},
        {"[a]\nReturnLCase = 4294967297\n", "C0: Bad value specified for ReturnLCase: \"4294967297\""},
        {"[a]\nDlgQuitRule = -2\n", "C0: Bad value specified for DlgQuitRule: \"-2\""},
        {"[a]\nDlgQuitStatus = 600\n", "C0: Bad value specified for DlgQuitStatus: 600 (min. value: 650)"},
        {"[a]\nDlgQuitStatus = 1\n", "C0: Bad value specified for DlgQuitStatus: 1 (min. value: 650)"},
        {"[a]\nDlgQuitStatus = -1\n", "C0: Bad value specified for DlgQuitStatus: \"-1\""},
        {"[a]\nDlgQuitTimeout = 0\n", "C0: Bad value specified for DlgQuitTimeout: \"0\""},
        {"[a]\nDlgQuitTimeout = 3000000000\n", "C0: Bad value specified for DlgQuitTimeout: \"3000000000\""},
        {"[a]\nWarnLeavingPage = -1\n", "C0: Bad value specified for WarnLeavingPage: \"-1\""},
        {"[a]\nWarnLeavingPage = 3\n", "C0: Bad value specified for WarnLeavingPage: \"3\""},
        {"[a]\nDlgPort = 70000\n", "C0: Bad value specified for DlgPort: \"70000\""},
        {"[a]\nDlgPort = 8000-65536\n", "C0: Bad value specified for DlgPort: \"8000-65536\""},
        {"[a]\nDlgPort = 8000, 99999999999\n", "C0: Bad value specified for DlgPort: \"8000, 99999999999\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // A new capture for each row, so has() sees only the messages of this row.
        relog("C3");
        // A good list is loaded again each time, so the check at the end of the row does not
        // depend on the row before it.
        ASSERT_EQ(read("[good]\nCommand = prog\n"), 0);
        EXPECT_EQ(read(r.text), -1);
        EXPECT_TRUE(log->has(r.line)) << log->text();
        // The rejected text must not have replaced or added to the list.
        ASSERT_EQ(c.apps.list.size(), 1u);
        EXPECT_EQ(c.apps.list[0]->app_id.view(), "good");
    }
}

// Values that read() must accept, together with the number each one is stored as. 2H = 2 * 3600 =
// 7200, 3d = 259200, 5m = 300 and 1w = 604800 seconds. DlgCompressionThreshold does not fail on
// junk: "abc" gives 0 and "12k" gives its leading 12. WarnLeavingPage uses mask 1536 = 512 | 1024;
// 1 and yes set 512 only, 2 sets both bits, and 0 and off set neither.
TEST_F(ConfigAppRead, AcceptedValues)
{
    struct row {
        const char *item;
        // Turns the field under test into a string, so one table can cover fields of different
        // types.
        std::function<std::string(const app &)> get;
        // The expected result of get, as text.
        const char *expect;
    } rows[] = {
        {"DlgIdleTimeout = 15", [](const app &a) { return std::to_string(a.idle_timeout); }, "15"},
        {"DlgIdleTimeout = 0", [](const app &a) { return std::to_string(a.idle_timeout); }, "0"},
        {"DlgIdleTimeout = 2H", [](const app &a) { return std::to_string(a.idle_timeout); }, "7200"},
        {"DlgIdleTimeout = 3d", [](const app &a) { return std::to_string(a.idle_timeout); }, "259200"},
        {"DlgIdleTimeout = 5m", [](const app &a) { return std::to_string(a.idle_timeout); }, "300"},
        {"DlgIdleTimeout = 1w", [](const app &a) { return std::to_string(a.idle_timeout); }, "604800"},
        {"DlgIdleTimeout = 3550w", [](const app &a) { return std::to_string(a.idle_timeout); }, "2147040000"},
        {"DlgCompressionThreshold = abc",
         [](const app &a) { return std::to_string(a.compression_threshold); }, "0"},
        {"DlgCompressionThreshold = 12k",
         [](const app &a) { return std::to_string(a.compression_threshold); }, "12"},
        {"DlgQuitStatus = 0", [](const app &a) { return std::to_string(a.quit_status); }, "0"},
        {"DlgQuitStatus = 650", [](const app &a) { return std::to_string(a.quit_status); }, "650"},
        {"DlgQuitTimeout = 1", [](const app &a) { return std::to_string(a.quit_timeout); }, "1"},
        {"WarnLeavingPage = 0", [](const app &a) { return std::to_string(a.options & 1536); }, "0"},
        {"WarnLeavingPage = 1", [](const app &a) { return std::to_string(a.options & 1536); }, "512"},
        {"WarnLeavingPage = 2", [](const app &a) { return std::to_string(a.options & 1536); }, "1536"},
        {"WarnLeavingPage = yes", [](const app &a) { return std::to_string(a.options & 1536); }, "512"},
        {"WarnLeavingPage = off", [](const app &a) { return std::to_string(a.options & 1536); }, "0"},
        {"TLS = on", [](const app &a) { return std::to_string(a.options & APP_OPT_TLS); }, "1"},
        {"EnableMaximize = 0",
         [](const app &a) { return std::to_string(a.options & APP_OPT_ENABLE_MAXIMIZE); }, "0"},
        {"PluginURL = x.JS", [](const app &a) { return join(a.plugin_urls); }, "x.JS"},
        {"PluginURL = s/y.Css", [](const app &a) { return join(a.plugin_urls); }, "s/y.Css"},
        {"DlgPort = 8000-8010, 9000", [](const app &a) { return std::string(a.dlg_port.view()); },
         "8000-8010, 9000"},
        {"Environment = Path=a=b", [](const app &a) { return join(a.environment); }, "Path=a=b"},
        {"Atom.MixedCase = v", [](const app &a) { return join(a.atoms); }, "MixedCase=v"},
        {"windowfeatures.Width = 10", [](const app &a) { return join(a.window_features); }, "Width=10"},
        {"title = x\nTITLE = y", [](const app &a) { return std::string(a.title.view()); }, "y"},
        {"Title =",
         [](const app &a) { return std::to_string(a.title.empty() && (a.set_mask & APP_SET_TITLE)); }, "1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.item);
        // With a [default] section present, the record keeps only what its own section sets. That
        // is why "Title =" can be told apart from an absent Title through set_mask, and why a
        // repeated item, in any letter case, leaves the last value.
        ASSERT_EQ(read(std::string("[default]\n[a]\nCommand = prog\n") + r.item + "\n"), 0) << log->text();
        ASSERT_EQ(c.apps.list.size(), 1u);
        EXPECT_EQ(r.get(*c.apps.list[0]), r.expect);
    }
}

// Section names compare without regard to case, so [DEFAULT] is a second default section and is
// ignored with a C1 note. Command in the default section and unknown items are also ignored with
// C1 notes, and none of these fails the read. Records with the same name are all kept in file
// order; [b] is listed even without a Command.
TEST_F(ConfigAppRead, Sections)
{
    ASSERT_EQ(read("[default]\nTitle = D\nCommand = nope\nColour = red\n"
                   "[DEFAULT]\nTitle = second\n"
                   "[a]\nCommand = one\n"
                   "[a]\nCommand = two\n"
                   "[b]\n"),
              0);
    EXPECT_TRUE(log->has("C1: AppConfig: Duplicate default configuration, ignored"));
    EXPECT_TRUE(
        log->has("C1: AppConfig: Unsupported default configuration entry, ignored: [default] \"Command\""));
    EXPECT_TRUE(log->has("C1: AppConfig: Unknown configuration entry, ignored: [default] \"Colour\""));
    ASSERT_NE(c.apps.def, nullptr);
    EXPECT_EQ(c.apps.def->title.view(), "D");
    // The Command item that was refused in [default] left the default's command list empty.
    EXPECT_TRUE(c.apps.def->command.empty());
    ASSERT_EQ(c.apps.list.size(), 3u); // both [a] are kept, in file order
    EXPECT_EQ(join(c.apps.list[0]->command), "one");
    EXPECT_EQ(join(c.apps.list[1]->command), "two");
    EXPECT_EQ(c.apps.list[2]->app_id.view(), "b");
    app_ptr a = lookup("a");
    ASSERT_NE(a, nullptr);
    // Lookup walks the list in order and takes the first record that fits the id.
    EXPECT_EQ(join(a->command), "one"); // the first that fits
}

// With no default section, every record gets the built-in defaults itself. With one, the defaults
// go to apps.def and the record keeps its unset markers: an empty server, idle_timeout -1 and
// options 0. The merge happens in app_lookup, whose copy then matches the defaults.
TEST_F(ConfigAppRead, DefaultsGoToTheDefaultSectionOrEveryRecord)
{
    // The option bits that are on by default.
    const uint32_t on = APP_OPT_ENABLE_MAXIMIZE | APP_OPT_ENABLE_REFERENCE | APP_OPT_ENABLE_SCALEFACTOR |
                        APP_OPT_NOTIFY_BUSY | APP_OPT_TYPE_AHEAD | APP_OPT_SHOW_START_ERRORS |
                        APP_OPT_WARN_LEAVING_PAGE | APP_OPT_TLS_VERIFY;
    // options_set == 0 says that no option was set explicitly, so every bit in on comes from the
    // defaults.
    auto has_defaults = [&](const app &a) {
        return a.server.view() == "localhost:vestsd" && a.idle_timeout == 3600 &&
               a.compression_threshold == 500 && a.return_lcase == 1 && a.quit_status == 0 &&
               a.quit_rule == 0 && a.quit_timeout == 5 && a.options == on && a.options_set == 0;
    };

    ASSERT_EQ(read("[a]\nCommand = prog\n[b]\nCommand = prog\n"), 0);
    EXPECT_EQ(c.apps.def, nullptr);
    EXPECT_TRUE(has_defaults(*c.apps.list[0]));
    EXPECT_TRUE(has_defaults(*c.apps.list[1]));

    ASSERT_EQ(read("[default]\n[a]\nCommand = prog\n"), 0);
    ASSERT_NE(c.apps.def, nullptr);
    EXPECT_TRUE(has_defaults(*c.apps.def));
    const app &rec = *c.apps.list[0];
    EXPECT_TRUE(rec.server.empty());
    EXPECT_EQ(rec.idle_timeout, -1);
    EXPECT_EQ(rec.options, 0u);
    app_ptr copy = lookup("a");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(has_defaults(*copy));
}

// One section with 65536 PluginURL items fails the read. 40000 and 30000 WindowFeatures items each
// pass in their own sections, but the merged 70000 is refused when lookup builds the copy, which
// gives no result. C1 keeps the many C3 item traces out of the capture.
TEST_F(ConfigAppRead, ListLimit)
{
    relog("C1");
    std::string text = "[a]\nCommand = prog\n";
    for (int i = 0; i < 65536; i++)
        text += "PluginURL = p" + std::to_string(i) + ".js\n";
    EXPECT_EQ(read(text), -1);
    EXPECT_TRUE(log->has("C0: AppConfig: too many PluginURL definitions (65536)"));

    // Within the limit in each section, beyond it when merged.
    text = "[default]\n";
    for (int i = 0; i < 40000; i++)
        text += "WindowFeatures.d" + std::to_string(i) + " = 1\n";
    text += "[a]\nCommand = prog\n";
    for (int i = 0; i < 30000; i++)
        text += "WindowFeatures.a" + std::to_string(i) + " = 1\n";
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(lookup("a"), nullptr);
    EXPECT_TRUE(log->has("C0: AppConfig: too many WindowFeatures definitions (70000)"));
}

// In the C3 item trace a non-empty Password value, whatever the case of the item name, shows as
// eight asterisks, and an empty one shows as "". Other items show their values. The stored
// password has its single quotes removed.
TEST_F(ConfigAppRead, PasswordIsMaskedInTheTrace)
{
    ASSERT_EQ(read("[default]\nPassword = s3cret!\n[a]\nCommand = prog\nLogin = bob\npassword = 'other pw'\n"
                   "[b]\nPassword =\n"),
              0);
    EXPECT_TRUE(log->has("C3: AppConfig: [default] item=\"Password\", value=\"********\""));
    EXPECT_TRUE(log->has("C3: AppConfig: [a] item=\"password\", value=\"********\""));
    EXPECT_TRUE(log->has("C3: AppConfig: [b] item=\"Password\", value=\"\""));
    EXPECT_TRUE(log->has("C3: AppConfig: [a] item=\"Login\", value=\"bob\""));
    std::string all = log->text();
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.find("other pw"), std::string::npos);
    EXPECT_EQ(c.apps.list[0]->password.view(), "other pw");
}

// Any group or other permission bit on the file brings a message naming the mode, and the mode
// check runs even when the read then fails, as in the [my:app] row. The level is C0 when some
// section holds a non-empty Password and C1 otherwise; 0600 and 0400 bring no message.
TEST_F(ConfigAppRead, WarnsWhenOthersCanReadTheFile)
{
    struct row {
        mode_t mode;
        const char *items;
        // Empty means neither the C0 nor the C1 form of the line may appear.
        const char *level; // of the message, "" for none
    } rows[] = {
        {0600, "Password = pw", ""},   {0400, "Password = pw", ""},
        {0640, "Password = pw", "C0"},                             // a warning
        {0604, "Password = pw", "C0"}, {0644, "Password =", "C1"}, // a notice: no password in the file
        {0644, "Login = u", "C1"},     {0644, "Password = pw\n[my:app]", "C0"},
    };
    for (const row &r : rows) {
        // r.mode is printed in decimal here, e.g. 0644 shows as 420.
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.items);
        relog("C1");
        // The result is not checked, because the [my:app] row is expected to fail the read.
        read(std::string("[a]\nCommand = prog\n") + r.items + "\n", r.mode);
        char mode[8];
        // The mode is printed as three octal digits, e.g. 0644 gives "644", to match the message.
        snprintf(mode, sizeof mode, "%03o", (unsigned)r.mode);
        std::string text = ": App config file '" + path + "' is readable by group or others (mode " + mode +
                           "); it may hold passwords";
        // Each row expects the line at its own level and not at the other one, or at neither level
        // when level is empty.
        EXPECT_EQ(log->has("C0" + text), std::string(r.level) == "C0") << log->text();
        EXPECT_EQ(log->has("C1" + text), std::string(r.level) == "C1") << log->text();
    }
}

TEST_F(ConfigAppRead, ReadErrorKeepsTheOldList)
{
    ASSERT_EQ(read("[good]\nCommand = prog\n"), 0);
    // Reading /proc/self/mem at offset 0 fails with EIO.
    c.server.app_file = "/proc/self/mem";
    // The read fails with -1, and the list from the earlier good read is kept.
    EXPECT_EQ(app_config_read(&c), -1);
    EXPECT_TRUE(log->has("C0: Unable to read app config file.")) << log->text();
    // The errno number goes in brackets before its text; 5 is EIO.
    EXPECT_TRUE(log->has("C0: /proc/self/mem: [5] Input/output error"));
    ASSERT_EQ(c.apps.list.size(), 1u);
    EXPECT_EQ(c.apps.list[0]->app_id.view(), "good");
}

// conf_load fails as a whole when the application file is missing, and succeeds once the file
// exists. The relative appFile is taken from the config file's directory, so the message names
// path. The empty uri and mime files are there so that the application file is the only thing
// missing.
TEST_F(ConfigAppRead, MissingFileFailsTheConfiguration)
{
    std::string cfg = dir + "/vestwebd2.cfg";
    write_file(cfg, "[Server]\nappFile = test.app\nLogFile = console\n");
    write_file(dir + "/vestwebd2.uri", "");
    write_file(dir + "/vestwebd2.mime", "");
    EXPECT_EQ(conf_load(cfg.c_str()), nullptr);
    EXPECT_TRUE(log->has("C0: Unable to open app config file.")) << log->text();
    // starting() gives the captured line that begins with the prefix, or "" when none does; only
    // the "[2]" (ENOENT) part is checked, not the text after it.
    EXPECT_TRUE(log->starting("C0: " + path + ": [2] ") != "");

    write_file(path, "[a]\nCommand = prog\n");
    conf *loaded = conf_load(cfg.c_str());
    ASSERT_NE(loaded, nullptr) << log->text();
    ASSERT_EQ(loaded->apps.list.size(), 1u);
    EXPECT_EQ(loaded->apps.list[0]->app_id.view(), "a");
    // conf_load returned a separate record, which the caller must free.
    conf_free(loaded);
}

// ---------------------------------------------------------------- Command

using ConfigAppCommand = AppFixture;

// How a Command value is split into words. Blanks and tabs separate words. Double quotes group and
// honour \" inside, single quotes group with no escapes, and a backslash outside quotes is kept
// unless a quote follows it. Empty quoted words are dropped, and an unclosed quote runs to the end
// of the line. Several Command items append their words in order.
TEST_F(ConfigAppCommand, Words)
{
    struct row {
        // One or more Command item lines of [a].
        const char *lines; // Command items
        const char *words; // comma-joined
    } rows[] = {
        {"Command = prog \"a b\" c\\\"d", "prog,a b,c\"d"},
        {"Command = a  b\tc", "a,b,c"},
        {"Command = x\"\"y", "xy"},
        {"Command = a \"\" '' b", "a,b"},
        {"Command = a 'b \"c\" d' e", "a,b \"c\" d,e"},
        {"Command = a \"it's\" b", "a,it's,b"},
        {"Command = a\\b c\\\\d", "a\\b,c\\\\d"},
        {"Command = a \\'b", "a,'b"},
        {"Command = a \"b \\\" c\"", "a,b \" c"},
        {"Command = x \"open to the end", "x,open to the end"},
        {"Command = x\"y z\"w", "xy zw"},
        // The reader takes a value that begins with a quote up to its
        // closing quote; the rest of the line is lost.
        {"Command = \"my prog\" -x", "my,prog"},
        {"Command = a b\nCommand = c", "a,b,c"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lines);
        // Every row is a valid file; only the split differs.
        ASSERT_EQ(read(std::string("[a]\n") + r.lines + "\n"), 0);
        app_ptr a = lookup("a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(join(a->command), r.words);
    }
}

// ---------------------------------------------------------------- lookups

using ConfigAppLookup = AppFixture;

// Ids match section names without regard to case. "name:port" fits a record only when port is in
// its DlgPort list, and the port text must be plain decimal: a sign, a blank, a leading 0 or an
// empty port do not fit. Large values do not wrap: 131071 (65535 + 65536) and 4294967396 (2^32 +
// 100) fail, even though 65535 and 100 are listed. A plain id needs a Command, while a port id
// does not.
TEST_F(ConfigAppLookup, NamesAndPorts)
{
    // The DlgPort scan stops at the first item it cannot read ("x", or the 0 in "0 5"), so only
    // the ports before that count. [nocmd] has no DlgPort of its own and takes 7000 from
    // [default].
    ASSERT_EQ(read("[default]\nDlgPort = 7000\n"
                   "[sales]\nCommand = prog\nDlgPort = 8000-8010, 8020 x 8030\n"
                   "[nocmd]\nTitle = t\n"
                   "[ports]\nDlgPort = 65535,100-200\n"
                   "[zero]\nDlgPort = 0 5\n"
                   "[dup]\nDlgPort = 1\n"
                   "[dup]\nDlgPort = 2\nCommand = second\n"),
              0);
    struct row {
        const char *id;
        // The expected app_id of the copy; a port id keeps its ":port" in lower case.
        const char *app_id; // null: no result
        // The copy's dlg_port: the port that was asked for, or empty for a plain id.
        const char *dlg_port;
    } rows[] = {
        {"sales", "sales", ""},
        {"SALES", "sales", ""},
        {"sale", nullptr, ""},
        {"sales:8000", "sales:8000", "8000"},
        {"sales:8001", "sales:8001", "8001"},
        {"sales:8010", "sales:8010", "8010"},
        {"sales:8011", nullptr, ""},
        {"sales:7999", nullptr, ""},
        {"sales:8020", "sales:8020", "8020"},
        {"sales:8030", nullptr, ""}, // the scan stops at "x"
        {"sales:08x", nullptr, ""},
        {"sales:+8001", nullptr, ""},
        {"sales:8001 ", nullptr, ""},
        {"sales:", nullptr, ""},
        {"sales:0", nullptr, ""},
        {"ports:65535", "ports:65535", "65535"},
        {"ports:131071", nullptr, ""}, // 65535 + 65536
        {"ports:4294967396", nullptr, ""},
        {"ports:150", "ports:150", "150"},
        {"ports", nullptr, ""},
        {"zero:5", nullptr, ""}, // 0 is no port: the scan stops there
        {"nocmd", nullptr, ""},
        {"nocmd:7000", "nocmd:7000", "7000"}, // the default section's DlgPort
        {"nocmd:7001", nullptr, ""},
        {"dup:1", "dup:1", "1"},
        {"dup:2", "dup:2", "2"},
        {"dup", "dup", ""},
        {"unknown", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        app_ptr a = lookup(r.id);
        if (!r.app_id) {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->app_id.view(), r.app_id);
        EXPECT_EQ(a->dlg_port.view(), r.dlg_port);
    }
    // The first [dup] has no Command, so a plain "dup" falls through to the second record.
    app_ptr d = lookup("dup");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(join(d->command), "second");
}

// Which values a copy takes from [default] and from its record. A value the record sets, even to
// empty, replaces the default. Atom and Environment entries merge by name, with case counting for
// Atom, and PluginURL entries merge without regard to case. Either way the record's entry takes
// the default entry's place, and new names are appended. A port copy drops Server, StartDir,
// ArgEnvPrefix, Environment and Command but keeps Title, ArgAtomPrefix and ReturnLCase.
TEST_F(ConfigAppLookup, Inheritance)
{
    using get_fn = std::function<std::string(const app &)>;
    // Builds a getter that returns the text field that f points to.
    auto text = [](app_text app::*f) -> get_fn {
        return [f](const app &a) { return std::string((a.*f).view()); };
    };
    auto list = [](app_text_list app::*f) -> get_fn { return [f](const app &a) { return join(a.*f); }; };
    auto num = [](int32_t app::*f) -> get_fn { return [f](const app &a) { return std::to_string(a.*f); }; };
    // Gives "value/explicit": the option bit, then whether options_set marks it as set by an item.
    // For example, TLS = no in the record over TLS = yes in the default gives "0/1".
    auto opt = [](uint32_t bit) -> get_fn {
        return [bit](const app &a) {
            return std::to_string((a.options & bit) != 0) + "/" + std::to_string((a.options_set & bit) != 0);
        };
    };
    struct row {
        // Null leaves the default section out of the file.
        const char *def; // items of [default]; null: no default section
        // Extra item lines of [sales].
        const char *rec; // items of [sales] besides Command and DlgPort
        // The id passed to lookup: "sales", or "sales:8000" for the port copy.
        const char *id;
        get_fn get;
        const char *expect;
    } rows[] = {
        {"Title = D", "", "sales", text(&app::title), "D"},
        {"Title = D", "Title =", "sales", text(&app::title), ""},
        {"Title = D", "Title = R", "sales", text(&app::title), "R"},
        {"Title = D", "", "sales:8000", text(&app::title), "D"},
        {"Server = sd1:vestsd", "", "sales", text(&app::server), "sd1:vestsd"},
        {"", "", "sales", text(&app::server), "localhost:vestsd"},
        {nullptr, "", "sales", text(&app::server), "localhost:vestsd"},
        {"Server = sd1:vestsd", "", "sales:8000", text(&app::server), ""},
        {"Login = u\nPassword = p", "", "sales", text(&app::password), "p"},
        {"Login = u", "Login =", "sales", text(&app::login), ""},
        {"StartDir = /d", "", "sales:8000", text(&app::start_dir), ""},
        {"ArgAtomPrefix = x_", "", "sales:8000", text(&app::arg_atom_prefix), "x_"},
        {"ArgEnvPrefix = x_", "", "sales:8000", text(&app::arg_env_prefix), ""},
        {"", "", "sales", text(&app::app_id), "sales"},
        {"Atom.A = 1\nAtom.B = 2", "Atom.B = 3", "sales", list(&app::atoms), "A=1,B=3"},
        {"Atom.A = 1", "Atom.a = 3", "sales", list(&app::atoms), "A=1,a=3"},
        {"Environment = X=1\nEnvironment = Y=2", "Environment = Y=3\nEnvironment = Z=4", "sales",
         list(&app::environment), "X=1,Y=3,Z=4"},
        {"Environment = X=1", "", "sales:8000", list(&app::environment), ""},
        {"WindowFeatures.w = 1", "WindowFeatures.h = 2", "sales", list(&app::window_features), "w=1,h=2"},
        {"PluginURL = a.js\nPluginURL = B.css", "PluginURL = b.CSS", "sales", list(&app::plugin_urls),
         "a.js,b.CSS"},
        {"", "", "sales", list(&app::command), "prog"},
        {"", "", "sales:8000", list(&app::command), ""},
        {"DlgQuitTimeout = 9", "", "sales", num(&app::quit_timeout), "9"},
        {"", "", "sales", num(&app::quit_timeout), "5"},
        {"DlgIdleTimeout = 2m", "DlgIdleTimeout = 1h", "sales", num(&app::idle_timeout), "3600"},
        {"ReturnLCase = 0", "", "sales:8000", num(&app::return_lcase), "0"},
        {"TLS = yes", "", "sales", opt(APP_OPT_TLS), "1/1"},
        {"TLS = yes", "TLS = no", "sales", opt(APP_OPT_TLS), "0/1"},
        {"", "", "sales", opt(APP_OPT_TLS), "0/0"},
        {"", "NotifyBusy = off", "sales", opt(APP_OPT_NOTIFY_BUSY), "0/1"},
        {"", "", "sales", opt(APP_OPT_ENABLE_MAXIMIZE), "1/0"},
        {nullptr, "", "sales", opt(APP_OPT_ENABLE_MAXIMIZE), "1/0"},
        {"SaveLogin = 1", "", "sales", opt(APP_OPT_SAVE_LOGIN), "1/1"},
        {"WarnLeavingPage = 2", "", "sales", opt(APP_OPT_WARN_LEAVING_PAGE_2), "1/1"},
        {"Allow = 10.0.0.1", "", "sales", [](const app &a) { return std::to_string(a.acc.size()); }, "1"},
        {"Allow = 10.0.0.1", "Deny = 10.0.0.2\nDeny = 10.0.0.3", "sales",
         [](const app &a) { return std::to_string(a.acc.size()); }, "2"},
        {"AllowDlg = 10.0.0.1", "", "sales:8000",
         [](const app &a) { return std::to_string(a.dlg_acc.size()); }, "1"},
        {"AllowDlg = 10.0.0.1", "", "sales", [](const app &a) { return std::to_string(a.dlg_acc.size()); },
         "0"},
    };
    for (const row &r : rows) {
        std::string file;
        if (r.def)
            file += std::string("[default]\n") + r.def + "\n";
        // Every file gives [sales] a Command and DlgPort 8000, so both ids fit.
        file += std::string("[sales]\nCommand = prog\nDlgPort = 8000\n") + r.rec + "\n";
        SCOPED_TRACE(file + " id " + r.id);
        ASSERT_EQ(read(file), 0) << log->text();
        app_ptr a = lookup(r.id);
        ASSERT_NE(a, nullptr) << log->text();
        EXPECT_EQ(r.get(*a), r.expect);
    }
}

// Access rules are not parsed while the file is read, so the bad /129 subnet passes read() and
// only makes the lookup fail, with an A0 line.
TEST_F(ConfigAppLookup, UnresolvableRuleGivesNoCopy)
{
    ASSERT_EQ(read("[sales]\nCommand = prog\nAllow = 10.0.0.0/129\n"), 0);
    EXPECT_EQ(lookup("sales"), nullptr);
    EXPECT_TRUE(log->has("A0: Allow = '10.0.0.0/129': bad subnet specification"));
}

// Host names of the rules are looked up after app_lock is released: the
// traces of the rule parser tell whether the lock is held at that moment.
thread_mutex *watched_lock = nullptr;
// The counters are atomic because the sink is called from inside the logging code rather than from
// the test body.
std::atomic<int> rules_parsed{0}, rules_parsed_locked{0};

void watch_rule_parsing(int, const char *line)
{
    if (strncmp(line, "A3: Allow = '127.0.0.1': order=", 31) != 0)
        return;
    rules_parsed++;
    // The flag is read with a relaxed atomic load, so it is seen even while another function holds
    // the lock.
    if (__atomic_load_n(&watched_lock->mutex_is_locked, __ATOMIC_RELAXED) != 0)
        rules_parsed_locked++;
}

// Every rule parse must happen while app_lock is not held. Five parses are expected over the four
// calls: one for "sales" and two for "sales:8000", so the two app_check calls add two between
// them.
TEST_F(ConfigAppLookup, RulesAreResolvedOutsideTheLock)
{
    ASSERT_EQ(read("[sales]\nCommand = p\nAllow = 127.0.0.1\nDlgPort = 8000\nAllowDlg = 127.0.0.1\n"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The capture ends before the sink is installed, so the traces reach watch_rule_parsing.
    log.reset();
    watched_lock = &c.app_lock;
    rules_parsed = 0;
    rules_parsed_locked = 0;
    // Turns on the A3 rule traces without a file, so each line goes only to the sink.
    gdebug_set_target("A3", nullptr);
    gdebug_set_syslog_sink(watch_rule_parsing);
    EXPECT_NE(lookup("sales"), nullptr);      // Allow
    EXPECT_NE(lookup("sales:8000"), nullptr); // Allow and AllowDlg
    std::string id, title;
    EXPECT_EQ(app_check(&c, "sales", &id, &title, sv[0]), 1);
    EXPECT_EQ(app_check(&c, "sales:8000", &id, &title, sv[0]), 1);
    // Restores the logging state: no sink, and output back to stderr.
    gdebug_set_syslog_sink(nullptr);
    gdebug_set_target("", stderr);
    EXPECT_EQ(rules_parsed.load(), 5);
    EXPECT_EQ(rules_parsed_locked.load(), 0);
    close(sv[0]);
    close(sv[1]);
}

// A copy stays valid and keeps its values after a later read replaces the whole list, even though
// the list no longer holds its record.
TEST_F(ConfigAppLookup, CopiesAreIndependentOfTheList)
{
    ASSERT_EQ(read("[sales]\nCommand = prog\nLogin = bob\n"), 0);
    app_ptr a = lookup("sales");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(read("[other]\nCommand = x\n"), 0);
    EXPECT_EQ(a->login.view(), "bob");
    EXPECT_EQ(join(a->command), "prog");
    EXPECT_EQ(lookup("sales"), nullptr);
}

// ---------------------------------------------------------------- app_check

using ConfigAppCheck = AppFixture;

TEST_F(ConfigAppCheck, Results)
{
    // The peer of a socket pair counts as 127.0.0.1 and ::1.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct row {
        const char *file;
        const char *id;
        bool with_socket;
        // 1 allowed, 0 no such application, -1 refused.
        int rc;
        const char *canonical;
        const char *title;
    } rows[] = {
        {"[sales]\nCommand = p\nTitle = Sales", "sales", true, 1, "sales", "Sales"},
        {"[sales]\nCommand = p\nTitle = Sales", "SALES", true, 1, "sales", "Sales"},
        {"[sales]\nCommand = p", "nope", true, 0, "", ""},
        {"[sales]\nCommand = p", "sales", true, 1, "sales", "sales"},
        {"[default]\nTitle = D\n[sales]\nCommand = p", "sales", true, 1, "sales", "sales"},
        {"[sales]\nCommand = p\nTitle =", "sales", true, 1, "sales", "sales"},
        {"[nocmd]\nDlgPort = 8000", "nocmd", true, 0, "", ""},
        {"[nocmd]\nDlgPort = 8000", "NoCmd:8000", true, 1, "nocmd:8000", "nocmd"},
        {"[sales]\nCommand = p\nDlgPort = 8000", "sales:9999", true, -1, "", ""},
        {"[sales]\nCommand = p\nDlgPort = 8000", "sales:abc", false, -1, "", ""},
        {"[sales]\nCommand = p\nDlgPort = 8000", "sales:70000", false, -1, "", ""},
        {"[sales]\nCommand = p\nDeny = 127.0.0.1", "sales", true, -1, "", ""},
        {"[sales]\nCommand = p\nDeny = 127.0.0.1", "sales", false, 1, "sales", "sales"},
        {"[sales]\nCommand = p\nAllow = 10.0.0.0/8", "sales", true, -1, "", ""},
        {"[sales]\nCommand = p\nAllow = 127.0.0.1", "sales", true, 1, "sales", "sales"},
        {"[default]\nDeny = 127.0.0.1\n[sales]\nCommand = p", "sales", true, -1, "", ""},
        {"[sales]\nCommand = p\nAllow = 10.0.0.0/129", "sales", true, 0, "", ""},
        {"[sales]\nCommand = p\nAllow = 10.0.0.0/129", "sales", false, 1, "sales", "sales"},
        {"[default]\nDenyDlg = 127.0.0.1\n[x]\nCommand = p\nAllow = All\nDlgPort = 8000", "x:8000", true, -1,
         "", ""},
        {"[default]\nDenyDlg = 127.0.0.1\n[x]\nCommand = p\nAllow = All\nDlgPort = 8000", "x", true, 1, "x",
         "x"},
        {"[default]\nDenyDlg = 127.0.0.1\n[x]\nAllowDlg = All\nDlgPort = 8000", "x:8000", true, 1, "x:8000",
         "x"},
        {"[x]\nDeny = 127.0.0.1\nDlgPort = 8000", "x:8000", true, -1, "", ""},
        {"[default]\nDeny = 127.0.0.1\n[x]\nDlgPort = 8000", "x:8000", true, -1, "", ""},
        {"[s]\nCommand = p\nTitle = \"<html><b>Big</b> <span title='a>b'>Sales</span></html>\"", "s", true, 1,
         "s", "Big Sales"},
        {"[s]\nCommand = p\nTitle = '<HTML><i x=\"1>2\">A</i>&amp;B'", "s", true, 1, "s", "A&amp;B"},
        {"[s]\nCommand = p\nTitle = <html>x<y", "s", true, 1, "s", "x"},
        {"[s]\nCommand = p\nTitle = Plain <b>", "s", true, 1, "s", "Plain <b>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " id " + r.id);
        ASSERT_EQ(read(std::string(r.file) + "\n"), 0) << log->text();
        // "unset" is there so that a value app_check did not write can be told apart; both are
        // checked only when rc is 1.
        std::string canonical = "unset", title = "unset";
        EXPECT_EQ(app_check(&c, r.id, &canonical, &title, r.with_socket ? sv[0] : -1), r.rc);
        if (r.rc == 1) {
            EXPECT_EQ(canonical, r.canonical);
            EXPECT_EQ(title, r.title);
        }
    }
    // The pair is closed only after every row has used sv[0].
    close(sv[0]);
    close(sv[1]);
}

// ---------------------------------------------------------------- reload

using ConfigAppReload = AppFixture;

// Sets both the access and the modification time to sec and nsec. Flags 0 follows a symlink at p.
void set_mtime(const std::string &p, time_t sec, long nsec)
{
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A rewrite must be seen whether it changes only the size, only the nanoseconds of the
// modification time, or only the inode. The last case uses a new file with equal size and time
// renamed over the old one.
TEST_F(ConfigAppReload, EveryChangeOfTheFileIsSeen)
{
    // A fixed time, so the rows can differ in just one part of the file's state.
    const time_t t = 1700000000;
    struct row {
        const char *change;
        const char *text; // the new content
        bool replace;     // written to a new file renamed over the old one
        long nsec;        // new modification time: t seconds and nsec
    } rows[] = {
        {"same time, other size", "[a]\nCommand = three\n", false, 0},
        {"same size, time differs by 1 ns", "[a]\nCommand = two\n", false, 1},
        {"same size and time, new inode", "[a]\nCommand = two\n", true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.change);
        ASSERT_EQ(read("[a]\nCommand = one\n"), 0);
        set_mtime(path, t, 0);
        app_ptr a = lookup("a"); // takes up the forced time
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(join(a->command), "one");
        if (r.replace) {
            std::string tmp = dir + "/new.app";
            write_file(tmp, r.text);
            set_mtime(tmp, t, r.nsec);
            ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
        } else {
            write_file(path, r.text);
            set_mtime(path, t, r.nsec);
        }
        a = lookup("a");
        ASSERT_NE(a, nullptr);
        // Drops the 14 characters of "[a]\nCommand = " and the final newline, e.g. "[a]\nCommand =
        // two\n" (18 bytes) leaves substr(14, 3) = "two".
        EXPECT_EQ(join(a->command), std::string(r.text).substr(14, std::string(r.text).size() - 15));
        EXPECT_TRUE(log->has("C2: Updating app config '" + path + "'"));
    }
}

// Three rewrites come quickly, one after another. Each word has a different length, so every
// rewrite changes the file size as well as the content, and each must be seen by the next lookup.
TEST_F(ConfigAppReload, TwoEditsWithinOneSecond)
{
    ASSERT_EQ(read("[a]\nCommand = one\n"), 0);
    for (const char *word : {"two_", "three_", "four___"}) {
        write_file(path, std::string("[a]\nCommand = ") + word + "\n");
        app_ptr a = lookup("a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(join(a->command), word);
    }
}

// A reload that fails keeps the old list and logs the failure once. The file is not read again
// until it changes, so a second lookup brings neither a second note nor a second update line. A
// removed file also keeps the last list, with C1 notes that give errno 2.
TEST_F(ConfigAppReload, FailedReloadKeepsTheOldList)
{
    ASSERT_EQ(read("[a]\nCommand = one\n"), 0);
    write_file(path, "[a]\nCommand = two\n[my:app]\n");
    for (int i = 0; i < 2; i++) {
        app_ptr a = lookup("a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(join(a->command), "one");
    }
    EXPECT_EQ(log->count("C0: NOTE: Failed to update app config."), 1); // not read again until it changes
    EXPECT_EQ(log->count("C2: Updating app config '" + path + "'"), 1);

    write_file(path, "[a]\nCommand = three\n");
    app_ptr a = lookup("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(join(a->command), "three");

    ASSERT_EQ(unlink(path.c_str()), 0);
    a = lookup("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(join(a->command), "three");
    EXPECT_TRUE(log->has("C1: NOTE: Unable to stat app config file."));
    EXPECT_TRUE(log->has("C1: " + path + ": [2] No such file or directory"));
}

TEST_F(ConfigAppReload, LookupsWhileTheFileIsRewritten)
{
    // C1 keeps the update and item traces of the 200 rewrites out of the capture.
    relog("C1");
    ASSERT_EQ(read("[a]\nCommand = one\nAllow = 127.0.0.1\n"), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                if (t % 2) {
                    app_ptr a = app_lookup(&c, "a");
                    // A null copy gives "", which is not one of the two contents and so also
                    // counts as bad.
                    std::string w = a ? join(a->command) : "";
                    if (w != "one" && w != "twotwo")
                        bad++;
                } else {
                    std::string id, title;
                    if (app_check(&c, "a", &id, &title, sv[0]) != 1 || id != "a")
                        bad++;
                }
            }
        });
    }
    for (int i = 0; i < 200; i++) {
        std::string tmp = dir + "/new.app";
        // Each version is written to a separate file and renamed over path, so a reader opens
        // either the whole old file or the whole new one.
        write_file(tmp, i % 2 ? "[a]\nCommand = one\nAllow = 127.0.0.1\n"
                              : "[a]\nCommand = twotwo\nAllow = ::1\n");
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    // No lookup or check saw a missing, partial or mixed configuration.
    EXPECT_EQ(bad.load(), 0);
    app_ptr a = lookup("a");
    ASSERT_NE(a, nullptr);
    // The last pass is i = 199, which is odd, so the file ends with "one".
    EXPECT_EQ(join(a->command), "one");
    close(sv[0]);
    close(sv[1]);
}

// ---------------------------------------------------------------- session setters

using ConfigAppSession = AppFixture;

// With a login in the browser's answer, the flag alone picks save or nosave, whatever SaveLogin
// says. With no login there, the configured SaveLogin decides, but only when the record also has a
// Password; without either, neither bit is set.
TEST_F(ConfigAppSession, LoginReplySetsTheSaveState)
{
    const uint32_t save = APP_OPT_LOGIN_SAVE, nosave = APP_OPT_LOGIN_NOSAVE;
    struct row {
        const char *conf_items;       // of [a]
        // What the browser sent back; an empty login means none was typed.
        const char *login, *password; // the browser's answer
        // The browser's save choice: 1 asks to keep the login, 0 not to.
        int flag;
        uint32_t state;
    } rows[] = {
        {"", "bob", "pw", 1, save},
        {"", "bob", "pw", 0, nosave},
        {"SaveLogin = 1", "bob", "pw", 0, nosave}, // the browser's answer wins
        {"Login = u\nPassword = p\nSaveLogin = 1", "", "", 0, save},
        {"Login = u\nPassword = p\nSaveLogin = 0", "", "pw", 1, nosave},
        {"Login = u\nPassword = p", "", "", 1, 0},  // SaveLogin not given
        {"Login = u\nSaveLogin = 1", "", "", 1, 0}, // no password
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.conf_items) + " / " + r.login + " / " + r.password);
        ASSERT_EQ(read(std::string("[a]\nCommand = p\n") + r.conf_items + "\n"), 0);
        app_ptr a = lookup("a");
        ASSERT_NE(a, nullptr);
        app_login_reply(a.get(), r.login, r.password, r.flag);
        EXPECT_EQ(a->options & (save | nosave), r.state);
        // A browser login replaces the configured one and is marked literal, so token resolution
        // leaves it as typed.
        if (*r.login) {
            EXPECT_EQ(a->login.view(), r.login);
            EXPECT_TRUE(a->login.literal());
        }
    }
}

// A URL argument is taken only when its name is in an accept list, compared with case counting.
// ArgEnvPrefix and ArgAtomPrefix are put before the name. An existing entry of that name is
// replaced in place, and a new one is appended. Values from URL arguments are marked literal,
// unlike the configured entries. Every call here returns 0, including those that are not accepted.
TEST_F(ConfigAppSession, UrlArgumentsAndStrip)
{
    ASSERT_EQ(read("[a]\nCommand = p -x\nEnvironment = A_q=old\nEnvironment = K=k\nAtom.z = 1\n"
                   "ArgEnvAccept = q, r\nArgEnvPrefix = A_\nArgAtomAccept = r\nArgAtomPrefix = T_\n"
                   "Login = u\nPassword = p\nServer = s:1\nStartDir = /d\nHelpBaseURL = h\nTitle = t\n"),
              0);
    app_ptr a = lookup("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(app_apply_url_arg(a.get(), "q", "new"), 0);
    EXPECT_EQ(app_apply_url_arg(a.get(), "r", "both"), 0);
    EXPECT_EQ(app_apply_url_arg(a.get(), "Q", "case"), 0);
    EXPECT_EQ(app_apply_url_arg(a.get(), "s", "no"), 0);
    EXPECT_EQ(join(a->environment), "A_q=new,K=k,A_r=both");
    EXPECT_EQ(join(a->atoms), "z=1,T_r=both");
    EXPECT_TRUE(a->environment[0].literal());
    EXPECT_FALSE(a->environment[1].literal());

    // Clears what is needed only to start the program, and keeps login and title.
    app_strip_start_data(a.get());
    EXPECT_TRUE(a->command.empty() && a->environment.empty() && a->atoms.empty());
    for (const app_text *t :
         {&a->group_list, &a->server, &a->password, &a->login_domain, &a->start_dir, &a->help_base_url,
          &a->arg_env_accept, &a->arg_env_prefix, &a->arg_atom_accept, &a->arg_atom_prefix})
        EXPECT_TRUE(t->empty());
    EXPECT_EQ(a->login.view(), "u");
    EXPECT_EQ(a->title.view(), "t");
}

// ---------------------------------------------------------------- tokens

struct token_case {
    // Shown by SCOPED_TRACE when a case fails.
    const char *name = "";
    std::vector<const char *> env = {};
    std::vector<const char *> command = {};
    const char *login = "";
    // When true, the login is set through app_set_login as the browser's answer; otherwise it is
    // assigned as a configured value.
    bool browser_login = false; // the login came from the browser
    const char *password = "";
    const char *start_dir = "";
    // Peer text in "address:port" form, with IPv6 addresses in brackets.
    const char *peer = "10.0.0.7:5012";
    const char *remotename = "host.example.com";
    // Expected result of token_resolve_app: 0 on success, -1 on failure.
    int rc = 0;
    // Expected values after resolution; null leaves that field unchecked.
    const char *env_after = nullptr;     // comma-joined
    const char *command_after = nullptr; // comma-joined
    const char *login_after = nullptr;
    const char *password_after = nullptr;
    const char *start_dir_after = nullptr;
    // A C0 line that must appear in the capture; the [7] in it is the session serial.
    const char *line = nullptr; // logged
};

// Each case gets its own app, capture and session, so nothing carries over between cases. The
// session always uses serial 7.
void run_token_cases(const std::vector<token_case> &cases)
{
    for (const token_case &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log("C0");
        app a;
        for (const char *e : k.env)
            a.environment.emplace_back(e);
        for (const char *w : k.command)
            a.command.emplace_back(w);
        if (k.browser_login)
            app_set_login(&a, k.login, "");
        else
            a.login.assign(k.login);
        a.password.assign(k.password);
        a.start_dir.assign(k.start_dir);
        token_session s;
        s.serial = 7;
        s.peer = k.peer;
        s.remotename = k.remotename;
        EXPECT_EQ(token_resolve_app(&a, s), k.rc) << log.text();
        if (k.env_after) {
            EXPECT_EQ(join(a.environment), k.env_after);
        }
        if (k.command_after) {
            EXPECT_EQ(join(a.command), k.command_after);
        }
        if (k.login_after) {
            EXPECT_EQ(a.login.view(), k.login_after);
        }
        if (k.password_after) {
            EXPECT_EQ(a.password.view(), k.password_after);
        }
        if (k.start_dir_after) {
            EXPECT_EQ(a.start_dir.view(), k.start_dir_after);
        }
        if (k.line) {
            EXPECT_TRUE(log.has(k.line)) << log.text();
        }
    }
}

// $login is matched even with letters after it ("$loginx" gives "bobx"), but not as "$Login".
// $remoteaddr keeps IPv6 brackets, and $remoteport takes what follows the address, or nothing.
// $(NAME) takes app environment entries first, then the process environment, and an unknown name
// gives nothing. The name runs to the first ")" and may hold "(" or "$"; with no ")" the text
// stays as written. A configured login is itself resolved.
TEST(TokenResolve, Kinds)
{
    // A process environment variable for the "process environment" and "$((" rows.
    setenv("VX_TOKEN_TEST", "srv", 1);
    run_token_cases({
        {.name = "login",
         .command = {"-u$login", "$loginx", "$login"},
         .login = "bob",
         .command_after = "-ubob,bobx,bob"},
        {.name = "empty login", .command = {"a$login"}, .command_after = "a"},
        {.name = "addresses v4",
         .command = {"$remoteaddr", "$remoteport", "$remotename"},
         .command_after = "10.0.0.7,5012,host.example.com"},
        {.name = "addresses v6",
         .command = {"$remoteaddr", "$remoteport"},
         .peer = "[2001:db8::5]:5012",
         .command_after = "[2001:db8::5],5012"},
        {.name = "no port",
         .command = {"$remoteaddr", "p$remoteport"},
         .peer = "[::1]",
         .command_after = "[::1],p"},
        {.name = "host only",
         .command = {"$remoteaddr", "p$remoteport"},
         .peer = "somehost",
         .command_after = "somehost,p"},
        {.name = "address name",
         .command = {"$remotename"},
         .remotename = "[2001:db8::5]",
         .command_after = "[2001:db8::5]"},
        {.name = "zone",
         .command = {"$remotename"},
         .remotename = "[fe80::1%eth0]",
         .command_after = "[fe80::1%eth0]"},
        {.name = "environment",
         .env = {"A=1", "B=$(A)2"},
         .command = {"$(B)/x"},
         .env_after = "A=1,B=12",
         .command_after = "12/x"},
        {.name = "process environment",
         .env = {"VX_TOKEN_TEST=$(VX_TOKEN_TEST);C:\\app"},
         .env_after = "VX_TOKEN_TEST=srv;C:\\app"},
        {.name = "missing", .command = {"a$(VX_NO_SUCH_VARIABLE)b", "$()"}, .command_after = "ab,"},
        {.name = "not tokens",
         .command = {"$", "a$", "$foo", "$$", "$Login", "$(open"},
         .command_after = "$,a$,$foo,$$,$Login,$(open"},
        {.name = "$((",
         .command = {"$((VX_TOKEN_TEST))", "$((", "a$(()", "$(()))", "$($login)", "$(($("},
         .login = "bob",
         .command_after = "),$((,a,)),,$(($("},
        {.name = "start dir and password",
         .login = "bob",
         .password = "p$remoteport",
         .start_dir = "/home/$login",
         .password_after = "p5012",
         .start_dir_after = "/home/bob"},
        {.name = "configured login with tokens",
         .command = {"$login"},
         .login = "$remoteaddr-user",
         .command_after = "10.0.0.7-user",
         .login_after = "10.0.0.7-user"},
    });
}

// Entries may refer to ones defined later, and each entry is resolved once. A name that refers
// only to itself falls back to the process environment, which is unset here, so VX_SELF becomes
// empty. A two-way cycle names the token, while longer cycles get the general message; anything
// waiting on a cycle fails as well. A value inserted from the process environment is not scanned
// again.
TEST(TokenResolve, OrderAndCycles)
{
    // Must be unset so that the self-reference finds no process value.
    unsetenv("VX_SELF");
    setenv("VX_TOKEN_DOLLAR", "$login", 1);
    run_token_cases({
        {.name = "chain", .env = {"A=$(B)/x", "B=$(C)y", "C=z"}, .env_after = "A=zy/x,B=zy,C=z"},
        {.name = "self", .env = {"VX_SELF=$(VX_SELF)"}, .env_after = "VX_SELF="},
        {.name = "pair",
         .env = {"A=$(B)", "B=$(A)"},
         .rc = -1,
         .line = "C0: [7] Failed to resolve $(A), circular reference detected"},
        {.name = "three",
         .env = {"A=$(B)", "B=$(C)", "C=$(A)"},
         .rc = -1,
         .line = "C0: [7] Token resolution failed, circular reference detected"},
        {.name = "login itself",
         .login = "$login",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $login, circular reference detected"},
        {.name = "login and environment",
         .env = {"A=$login"},
         .login = "$(A)",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $(A), circular reference detected"},
        {.name = "last waits for a cycle", .env = {"A=$(B)", "B=$(C)", "C=$(B)", "D=$(A)"}, .rc = -1},
        // A resolved value that holds "$" text is plain: B waits only once.
        {.name = "resolved values are plain",
         .env = {"B=$(A)", "A=$(VX_TOKEN_DOLLAR)"},
         .env_after = "B=$login,A=$login"},
        {.name = "long chain",
         .env = {"A=$(B)", "B=$(C)", "C=$(D)", "D=$(E)", "E=$(F)", "F=1"},
         .command = {"$(A)"},
         .command_after = "1"},
    });
}

// Values from the browser or from URL arguments are never scanned for tokens, and neither are
// values inserted from other entries. The login "$(SECRET)" therefore stays as typed, even though
// SECRET exists in both environments.
TEST(TokenResolve, BrowserValuesStayLiteral)
{
    setenv("SECRET", "from-process", 1);
    setenv("VX_TOKEN_DOLLAR", "$login", 1);
    run_token_cases({
        {.name = "browser login",
         .env = {"SECRET=hidden"},
         .command = {"$login"},
         .login = "$(SECRET)",
         .browser_login = true,
         .command_after = "$(SECRET)",
         .login_after = "$(SECRET)"},
        {.name = "inserted values are not scanned",
         .command = {"$(VX_TOKEN_DOLLAR)"},
         .login = "bob",
         .command_after = "$login"},
    });

    // URL arguments taken into the environment and the atoms.
    app a;
    a.arg_env_accept.assign("q");
    a.arg_atom_accept.assign("q");
    a.environment = texts({"B=$(q)"});
    a.atoms = texts({"C=$login"});
    a.login.assign("bob");
    // arg_env_prefix is empty, so the environment entry is named plain "q"; its literal value is
    // copied without change into B and into the atom q. C=$login is configured and so still
    // resolves to bob.
    ASSERT_EQ(app_apply_url_arg(&a, "q", "$login$(B)"), 0);
    token_session s;
    ASSERT_EQ(token_resolve_app(&a, s), 0);
    EXPECT_EQ(join(a.environment), "B=$login$(B),q=$login$(B)");
    EXPECT_EQ(join(a.atoms), "C=bob,q=$login$(B)");
}

// Session values are checked only when a token uses them: a login with LF or DEL fails only where
// $login appears. $remotename must be a host name of letters, digits, hyphens and dots, or a
// bracketed address. Blanks, underscores, semicolons, control characters, a missing bracket and an
// empty name all fail.
TEST(TokenResolve, SessionValuesAreChecked)
{
    run_token_cases({
        {.name = "login with a line feed",
         .command = {"$login"},
         .login = "bob\nx",
         .browser_login = true,
         .rc = -1,
         .line = "C0: [7] Failed to resolve $login, control character in value"},
        {.name = "login with DEL",
         .command = {"$login"},
         .login = "bob\x7f",
         .browser_login = true,
         .rc = -1},
        {.name = "unused login",
         .command = {"x"},
         .login = "bob\nx",
         .browser_login = true,
         .command_after = "x"},
        {.name = "address",
         .command = {"$remoteaddr"},
         .peer = "10.0.0.7\r:1",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $remoteaddr, control character in value"},
        {.name = "port",
         .command = {"$remoteport"},
         .peer = "10.0.0.7:1\n",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $remoteport, control character in value"},
        {.name = "name with control",
         .command = {"$remotename"},
         .remotename = "evil\x01.example",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $remotename, invalid host name"},
        {.name = "name with blank", .command = {"$remotename"}, .remotename = "a b", .rc = -1},
        {.name = "name with underscore", .command = {"$remotename"}, .remotename = "a_b.example", .rc = -1},
        {.name = "name with semicolon", .command = {"$remotename"}, .remotename = "a;rm", .rc = -1},
        {.name = "bad bracket", .command = {"$remotename"}, .remotename = "[2001:db8::5", .rc = -1},
        {.name = "bad address", .command = {"$remotename"}, .remotename = "[x y]", .rc = -1},
        {.name = "no name",
         .command = {"$remotename"},
         .remotename = "",
         .rc = -1,
         .line = "C0: [7] Failed to resolve $remotename, unable to obtain peer name"},
        {.name = "good name",
         .command = {"$remotename"},
         .remotename = "Host-1.example.com",
         .command_after = "Host-1.example.com"},
    });
}

// Each Ai is two copies of A(i+1), and A20 = "x", so A0 would grow to 2^20 = 1048576 bytes;
// resolution must stop at the length limit instead. A value of exactly TOKEN_MAX_VALUE bytes is
// accepted, and one more byte fails.
TEST(TokenResolve, GrowthIsBounded)
{
    // Each entry doubles the one it refers to: 2^20 bytes unless stopped.
    std::vector<std::string> env;
    for (int i = 0; i < 20; i++)
        env.push_back("A" + std::to_string(i) + "=$(A" + std::to_string(i + 1) + ")$(A" +
                      std::to_string(i + 1) + ")");
    env.push_back("A20=x");
    // Taken only after env is complete, since a later push_back could move the strings and
    // invalidate their c_str pointers.
    std::vector<const char *> ptrs;
    for (const std::string &e : env)
        ptrs.push_back(e.c_str());
    std::string big(TOKEN_MAX_VALUE, 'x');
    std::string big_entry = "B=" + big;
    run_token_cases({
        {.name = "doubling",
         .env = ptrs,
         .rc = -1,
         .line = "C0: [7] Token resolution failed, value longer than 65534 bytes"},
        {.name = "at the limit", .env = {big_entry.c_str()}, .command = {"$(B)"}},
        {.name = "beyond the limit", .env = {big_entry.c_str()}, .command = {"$(B)x"}, .rc = -1},
    });
}

// Checks the $remotename lookup with real sockets. An unconnected socket has no peer, so
// resolution fails, and only one message is logged although the token appears twice. An accepted
// loopback connection gives either a name or an address, so only a non-empty result with no
// leftover "$" is required.
TEST(TokenResolve, PeerNameFromTheSocket)
{
    // A socket that is not connected has no peer to look up.
    int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    LogCapture log("C0");
    app a;
    a.command = texts({"$remotename", "$remotename"});
    token_session s;
    s.serial = 3;
    s.sock = unconnected;
    EXPECT_EQ(token_resolve_app(&a, s), -1);
    EXPECT_EQ(log.count("C0: [3] Failed to resolve $remotename, unable to obtain peer name"), 1);
    close(unconnected);

    // A loopback connection has: its name or its address.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    // Port 0 lets the system pick a free port, which bound_port then reads back.
    nettest::addr any("127.0.0.1", 0);
    ASSERT_EQ(bind(l, any.sa(), any.len), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int cl = nettest::connect_to("127.0.0.1", nettest::bound_port(l));
    ASSERT_GE(cl, 0);
    int sv2 = nettest::accept_one(l);
    ASSERT_GE(sv2, 0);
    app b;
    b.command = texts({"$remotename"});
    // The same session is reused, with only the socket changed from the unconnected one.
    s.sock = sv2;
    EXPECT_EQ(token_resolve_app(&b, s), 0) << log.text();
    ASSERT_EQ(b.command.size(), 1u);
    EXPECT_FALSE(b.command[0].empty());
    EXPECT_EQ(b.command[0].view().find('$'), std::string_view::npos);
    close(cl);
    close(sv2);
    close(l);
}

} // namespace
