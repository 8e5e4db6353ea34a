// Server configuration: the section reader, cfg_path, cfg_bool,
// cfg_int, and conf_load with the [Server] and [Limits] sections.
#include "web/webd2/config.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/log_capture.h"
#include "vest/util/gdebug.h"

namespace {

namespace fs = std::filesystem;

// A per-test temporary directory, with the log captured into a file in it.
class ConfigFixture : public ::testing::Test {
  protected:
    // Absolute path of the per-test directory made by mkdtemp; every helper below writes its files
    // relative to it, and TearDown removes it with everything inside.
    std::string dir;
    // Kept in an optional so SetUp can start the capture after the directory exists and TearDown
    // can end it explicitly before the directory is removed.
    std::optional<LogCapture> log;
    // Handles returned by open_text, kept here so TearDown closes them even when an ASSERT leaves
    // the test body early.
    std::vector<FILE *> open_files;

    void SetUp() override
    {
        // An unset or empty TMPDIR falls back to /tmp.
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_config_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // copy of the template rather than the string's own data.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        // If mkdtemp fails, SetUp stops here and the test body never runs with an empty dir.
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        // Captures log output for the whole test at the "C3" setting; the tests below match lines
        // prefixed C0, C1, C3 and A0 against this capture.
        log.emplace("C3");
        // conf_load defaults the application, URI and MIME files to these names in the
        // configuration directory and fails when one is missing, so every loaded file needs them
        // next to it.
        companions(dir);
    }

    // The application, URI and MIME files every configuration needs.
    void companions(const std::string &where)
    {
        // Each file is created empty, truncating any earlier one, and given mode 0600.
        for (const char *name : {"vestwebd2.app", "vestwebd2.uri", "vestwebd2.mime"}) {
            std::ofstream(where + "/" + name) << "";
            chmod((where + "/" + name).c_str(), 0600);
        }
    }

    void TearDown() override
    {
        // The capture ends first, then the open handles are closed, and only then is the directory
        // removed.
        log.reset();
        for (FILE *f : open_files)
            fclose(f);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        fs::remove_all(dir, ec);
    }

    // Writes the text byte for byte, since binary mode keeps CR bytes, and returns the full path;
    // the stream is flushed and closed when out leaves scope, before the caller opens the file.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    }

    FILE *open_text(const std::string &text)
    {
        // Every call reuses the name reader.cfg and overwrites the text of the previous call; a
        // null handle is passed back to the caller, which asserts on it.
        std::string path = write("reader.cfg", text);
        FILE *f = fopen(path.c_str(), "rb");
        if (f)
            open_files.push_back(f);
        return f;
    }

    // These search the whole capture since SetUp, so a line logged by an earlier load in the same
    // test also matches.
    bool logged(const std::string &text) { return log->has(text); }
    int count_logged(const std::string &text) { return log->count(text); }
    std::string log_text() { return log->text(); }

    // Writes a server file and loads it.
    conf *load(const std::string &text, const std::string &name = "vestwebd2.cfg")
    {
        // The file is written under name in the test directory and its path is handed to
        // conf_load; the result is null on any failure, otherwise the caller releases it with
        // conf_free.
        std::string path = write(name, text);
        return conf_load(path.c_str());
    }
};

// One name/value pair as cfg_next_item returns it; the equality and stream operators let gtest
// compare whole vectors of items and print them when they differ.
struct item {
    std::string name, value;
    bool operator==(const item &o) const { return name == o.name && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const item &i)
{
    return os << "{" << i.name << "=" << i.value << "}";
}

// All items from the current position to the end of the section.
std::vector<item> items(FILE *f)
{
    std::vector<item> out;
    // Both buffers have CFG_LINESZ bytes, the size the reader fills for a name and for a value.
    char name[CFG_LINESZ], value[CFG_LINESZ];
    int r;
    // Stops at the first result that is not CFG_ITEM; the expectation below makes CFG_ERROR, or
    // any result other than CFG_END, fail the calling test.
    while ((r = cfg_next_item(f, name, value)) == CFG_ITEM)
        out.push_back({name, value});
    EXPECT_EQ(r, CFG_END);
    return out;
}

// ---------------------------------------------------------------- section reader

using ConfigReader = ConfigFixture;

// One input line together with the name and value the reader must return for it.
struct value_case {
    const char *line;
    const char *name;
    const char *value;
};

TEST_F(ConfigReader, ItemValues)
{
    // An unquoted value ends at '#' or CR and is trimmed, keeping inner spaces. A quoted value
    // ends at its matching quote and drops whatever follows, so 'it''s' gives "it". An
    // unterminated quote keeps the rest of the line, but a CR still ends it. The name is
    // everything before the first '=', and an indented '#' belongs to the name.
    const value_case cases[] = {
        {"Allow = 10.0.0.0/8 # office", "Allow", "10.0.0.0/8"},
        {"Title = 'A # B'", "Title", "A # B"},
        {"Title = '  A # B  '  trailing", "Title", "  A # B  "},
        {"Title = 'it''s'", "Title", "it"},
        {"Title = \"say 'hi'\" # c", "Title", "say 'hi'"},
        {"Title = 'unterminated # still  ", "Title", "unterminated # still  "},
        {"Title = \"unterminated\r", "Title", "unterminated"},
        {"  Name  =   a b  c   ", "Name", "a b  c"},
        {"Name\t=\tvalue\t", "Name", "value"},
        {"Name =", "Name", ""},
        {"Name = # only a comment", "Name", ""},
        {"Name = ''", "Name", ""},
        {"a = b = c", "a", "b = c"},
        {" = v", "", "v"},
        {"  #name = x", "#name", "x"},
        {"key#x = y", "key#x", "y"},
        {"Name = value\r", "Name", "value"},
        {"Name = value \r", "Name", "value"},
        {"Name = a\rb", "Name", "a"},
        {"Name = 'q'\r", "Name", "q"},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh reader.cfg with a final line feed added and must yield exactly
        // one item.
        FILE *f = open_text(std::string(c.line) + "\n");
        ASSERT_NE(f, nullptr);
        std::vector<item> got = items(f);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.name);
        EXPECT_EQ(got[0].value, c.value);
    }
}

TEST_F(ConfigReader, SkippedLines)
{
    // Comment lines, blank or white-space-only lines and lines without '=' are skipped; CRLF
    // endings and a last line with no line feed still yield items.
    FILE *f = open_text("# comment = not an item\n"
                        "\n"
                        "no equals sign here\n"
                        "   \n"
                        "#\n"
                        "a = 1\r\n"
                        "\r\n"
                        "b = 2\n"
                        "c = 3" // no final line feed
    );
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(items(f), (std::vector<item>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    char name[CFG_LINESZ], value[CFG_LINESZ];
    EXPECT_EQ(cfg_next_item(f, name, value), CFG_END); // stays at the end
}

TEST_F(ConfigReader, SectionEndsAtBracketLine)
{
    FILE *f = open_text("[One]\n"
                        "a = 1\n"
                        "[Two] junk = after\n"
                        "b = 2\n"
                        "[ no closing bracket\n"
                        "c = 3\n"
                        "[Three]\n"
                        "d = 4\n");
    ASSERT_NE(f, nullptr);
    char name[CFG_LINESZ], value[CFG_LINESZ];
    // cfg_next_section returns 1 and puts the bracket text in name, or 0 when no further header is
    // found.
    ASSERT_EQ(cfg_next_section(f, name), 1);
    EXPECT_STREQ(name, "One");
    EXPECT_EQ(items(f), (std::vector<item>{{"a", "1"}}));
    // The file is left at the header: it is read next.
    ASSERT_EQ(cfg_next_section(f, name), 1);
    // The text after "]" on the [Two] line is neither part of the name nor read as an item.
    EXPECT_STREQ(name, "Two");
    EXPECT_EQ(items(f), (std::vector<item>{{"b", "2"}}));
    // A "[" line without "]" ends the section; "c" belongs to no section.
    EXPECT_EQ(cfg_next_item(f, name, value), CFG_END);
    // cfg_next_section skips the bracket line that has no "]", and the "c = 3" line after it, to
    // reach [Three].
    ASSERT_EQ(cfg_next_section(f, name), 1);
    EXPECT_STREQ(name, "Three");
    EXPECT_EQ(items(f), (std::vector<item>{{"d", "4"}}));
    // At end of file no header remains, so the result is 0.
    EXPECT_EQ(cfg_next_section(f, name), 0);
}

TEST_F(ConfigReader, FindSection)
{
    // A file, the section to find, the result cfg_find_section must give and the items read
    // afterwards.
    struct find_case {
        const char *text;
        const char *want;
        int found;
        std::vector<item> items;
    };
    // Matching ignores case and any spaces or tabs inside the brackets, and the first match wins:
    // with two [Server] sections only a = 1 is read, because items stop at the next header.
    const find_case cases[] = {
        {"[Server]\na = 1\n", "Server", 1, {{"a", "1"}}},
        {"[ Server ]\na = 1\n", "Server", 1, {{"a", "1"}}},
        {"[server]\na = 1\n", "Server", 1, {{"a", "1"}}},
        {"[SERVER] anything ] after\na = 1\n", "Server", 1, {{"a", "1"}}},
        {"[\tServer\t]\r\na = 1\r\n", "Server", 1, {{"a", "1"}}},
        {"[Other]\nx = 0\n[Server]\na = 1\n[Server]\na = 2\nb = 3\n", "Server", 1, {{"a", "1"}}},
        {"x = 0\n[Limits]\na = 1\n", "Server", 0, {}},
        {" [Server]\na = 1\n", "Server", 0, {}},         // "[" must be the first byte
        {"[Server\na = 1\n", "Server", 0, {}},           // no "]": no header
        {"#[Server]\na = 1\n", "Server", 0, {}},         // a comment
        {"[Serv]er]\na = 1\n", "Serv", 1, {{"a", "1"}}}, // name ends at the first "]"
        {"[]\na = 1\n", "", 1, {{"a", "1"}}},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *f = open_text(c.text);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(cfg_find_section(f, c.want), c.found);
        // Items are read only after a match; on 0 the test does not rely on the file position.
        if (c.found) {
            EXPECT_EQ(items(f), c.items);
        }
        // Searching again starts from the beginning of the file.
        EXPECT_EQ(cfg_find_section(f, c.want), c.found);
    }
}

TEST_F(ConfigReader, LongLinesAreReadWhole)
{
    // The value of "first" is 2000 bytes and is cut to 1023; its "[x] tail = b" tail belongs to
    // the same line and is discarded with it, just as the 3000-byte comment line hides "[c] c =
    // d".
    std::string text = "[S]\n"
                       "first = " +
                       std::string(2000, 'v') +
                       "[x] tail = b\n"
                       "# " +
                       std::string(3000, 'c') +
                       "[c] c = d\n"
                       "[y]\n"
                       "second = 2\n";
    // A long line without "=" whose tail looks like a header.
    text += std::string(1500, 'n') + "[z]\n";
    // A long line whose tail looks like an item: one item with a cut name.
    text += std::string(1500, 'm') + "a=b\n";
    // The quoted value holds 1030 bytes, so the cut falls inside the quotes and the closing quote
    // and " x" are lost with the rest.
    text += "third = '" + std::string(1030, 'q') + "' x\n";
    // Here the cut comes first: 1500 'w' bytes exceed the limit, so the " # ..." comment and the
    // "[u]" tail are never looked at.
    text += "fourth = " + std::string(1500, 'w') + " # " + std::string(1500, 'k') + " [u]\n";
    // "5" followed by 2000 spaces runs past the limit, but only white space is lost, so no cut is
    // logged.
    text += "fifth = 5" + std::string(2000, ' ') + "\n";
    // The name side can be cut as well: 1500 'N' bytes become 1023, and the value after "=" is
    // still read.
    text += std::string(1500, 'N') + " = long name\n";
    // The value is 1020 'a' bytes, 10 spaces and "b", 1031 bytes in all; the cut at 1023 keeps the
    // 1020 'a' bytes and 3 of the spaces.
    text += "seventh = " + std::string(1020, 'a') + std::string(10, ' ') + "b\n";
    text += "sixth = 6\n";
    FILE *f = open_text(text);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(cfg_find_section(f, "S"), 1);
    char name[CFG_LINESZ], value[CFG_LINESZ];

    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "first");
    // 1023 bytes is the cut length that the log lines checked at the end also name.
    EXPECT_EQ(std::string(value), std::string(1023, 'v'));
    // The long comment is one line; "[y]" on its own line is a real header.
    EXPECT_EQ(cfg_next_item(f, name, value), CFG_END);
    ASSERT_EQ(cfg_next_section(f, name), 1);
    EXPECT_STREQ(name, "y");

    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "second");
    EXPECT_STREQ(value, "2");
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_EQ(std::string(name), std::string(1023, 'm'));
    EXPECT_STREQ(value, "b");
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "third");
    EXPECT_EQ(std::string(value), std::string(1023, 'q'));
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "fourth");
    EXPECT_EQ(std::string(value), std::string(1023, 'w'));
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "fifth");
    EXPECT_STREQ(value, "5"); // only white space beyond the limit: not cut
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_EQ(std::string(name), std::string(1023, 'N'));
    EXPECT_STREQ(value, "long name");
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "seventh");
    EXPECT_EQ(std::string(value), std::string(1020, 'a') + "   "); // cut, not trimmed again
    ASSERT_EQ(cfg_next_item(f, name, value), CFG_ITEM);
    EXPECT_STREQ(name, "sixth");
    EXPECT_STREQ(value, "6");
    EXPECT_EQ(cfg_next_item(f, name, value), CFG_END);
    EXPECT_EQ(cfg_next_section(f, name), 0);

    // A value cut is logged once with the item's name; a name cut logs the start of the name
    // instead, so only that prefix is matched.
    EXPECT_TRUE(logged("C1: Configuration value of item \"first\" cut to 1023 bytes")) << log_text();
    EXPECT_TRUE(logged("C1: Configuration value of item \"third\" cut to 1023 bytes"));
    EXPECT_TRUE(logged("C1: Configuration value of item \"fourth\" cut to 1023 bytes"));
    EXPECT_FALSE(logged("C1: Configuration value of item \"fifth\" cut to 1023 bytes"));
    EXPECT_TRUE(logged("C1: Configuration value of item \"seventh\" cut to 1023 bytes"));
    EXPECT_EQ(log_text().find("\"second\" cut"), std::string::npos);
    EXPECT_NE(log_text().find("C1: Configuration item name cut to 1023 bytes: \"NNNN"), std::string::npos);
    EXPECT_NE(log_text().find("C1: Configuration item name cut to 1023 bytes: \"mmmm"), std::string::npos);
}

TEST_F(ConfigReader, LongHeaderName)
{
    // The first header name is 1500 bytes; the second bracket line has 1500 bytes after "[" and no
    // "]".
    FILE *f = open_text("[" + std::string(1500, 'h') + "]\na = 1\n[" + std::string(1500, 'x') + "\nb = 2\n");
    ASSERT_NE(f, nullptr);
    char name[CFG_LINESZ];
    ASSERT_EQ(cfg_next_section(f, name), 1);
    EXPECT_EQ(std::string(name), std::string(1023, 'h'));
    EXPECT_EQ(items(f), (std::vector<item>{{"a", "1"}}));
    EXPECT_EQ(cfg_next_section(f, name), 0); // the second "[" line has no "]"
}

TEST_F(ConfigReader, BinaryBytes)
{
    // Bytes above 0x7f and control bytes pass through unchanged, both in values and in header
    // names.
    FILE *f = open_text(std::string("a = x\xff\x01y\n[\xc3\xa9]\n", 13) + "b = 1\n");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(items(f), (std::vector<item>{{"a", "x\xff\x01y"}}));
    char name[CFG_LINESZ];
    ASSERT_EQ(cfg_next_section(f, name), 1);
    EXPECT_STREQ(name, "\xc3\xa9");
}

TEST(ConfigBool, Values)
{
    const struct {
        const char *value;
        int want;
    } cases[] = {
        {"1", 1},    {"0", 0},     {"42", 1}, {"-1", 1},   {"007", 1},         {"00", 0}, {"true", 1},
        {"TRUE", 1}, {"Yes", 1},   {"on", 1}, {"ON", 1},   {"false", 0},       {"no", 0}, {"off", 0},
        {"", 0},     {"truex", 0}, {"y", 0},  {"1abc", 1}, {"99999999999", 1}, {" 2", 1}, {"0x1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cfg_bool(c.value), c.want) << c.value;
}

TEST(ConfigInt, Values)
{
    // cfg_int returns 0 and stores the leading decimal number, ignoring any text after it and
    // storing 0 when there are no digits; outside the int32 range it returns -1 and leaves the
    // target untouched.
    const struct {
        const char *value;
        int rc;
        int32_t want;
    } cases[] = {
        {"0", 0, 0},
        {"100", 0, 100},
        {"abc", 0, 0},
        {"", 0, 0},
        {"12abc", 0, 12},
        {"  7", 0, 7},
        {"+5", 0, 5},
        {"-5", 0, -5},
        {"2147483647", 0, INT32_MAX},
        {"-2147483648", 0, INT32_MIN},
        {"2147483648", -1, 0},
        {"-2147483649", -1, 0},
        {"99999999999", -1, 0},
        {"000000000000000000001", 0, 1},
        {"4294967297", -1, 0}, // would wrap to 1 in 32 bits
        {"99999999999999999999999999", -1, 0},
    };
    for (const auto &c : cases) {
        // 12345 is a sentinel that every failing call must leave in place.
        int32_t v = 12345;
        EXPECT_EQ(cfg_int(c.value, &v), c.rc) << c.value;
        EXPECT_EQ(v, c.rc == 0 ? c.want : 12345) << c.value;
    }
}

// ---------------------------------------------------------------- cfg_path

using ConfigPath = ConfigFixture;

TEST_F(ConfigPath, JoinsRelativeNames)
{
    // A default-constructed conf with only config_dir set is enough for cfg_path.
    conf c;
    c.config_dir = "/etc/vx";
    const char *abs = "/opt/x.app";
    // An absolute name comes back as the very same pointer.
    EXPECT_EQ(cfg_path(&c, abs), abs); // used as it is
    EXPECT_STREQ(cfg_path(&c, "sub/my.app"), "/etc/vx/sub/my.app");
    EXPECT_STREQ(cfg_path(&c, "vestwebd2.app"), "/etc/vx/vestwebd2.app");
    // A relative name is joined into the conf's own cfg_buf, and that buffer is what is returned.
    EXPECT_EQ(cfg_path(&c, "x"), c.cfg_buf);
    // Drive letters and backslashes mean nothing on Linux.
    EXPECT_STREQ(cfg_path(&c, "C:\\x.app"), "/etc/vx/C:\\x.app");
    EXPECT_STREQ(cfg_path(&c, "C:/x.app"), "/etc/vx/C:/x.app");
    EXPECT_STREQ(cfg_path(&c, "\\x.app"), "/etc/vx/\\x.app");
    // An empty name still gets the separator, which gives the directory with a trailing slash.
    EXPECT_STREQ(cfg_path(&c, ""), "/etc/vx/");
    c.config_dir = ""; // the server file is in "/"
    EXPECT_STREQ(cfg_path(&c, "a.app"), "/a.app");
}

TEST_F(ConfigPath, TooLongFailsWithoutAborting)
{
    conf c;
    // Worked sizes: config_dir is 1101 bytes, so the name gets CFG_BUFSZ - 1 - 1101 - 1 bytes, and
    // directory, "/" and name add up to exactly CFG_BUFSZ - 1.
    c.config_dir = "/" + std::string(1100, 'd');
    std::string name(CFG_BUFSZ - 1 - c.config_dir.size() - 1, 'n');
    const char *p = cfg_path(&c, name.c_str()); // exactly CFG_BUFSZ - 1 bytes
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p), (size_t)CFG_BUFSZ - 1);
    // One more byte makes the joined name CFG_BUFSZ bytes long, which the log reports as 2048
    // against at most 2047, and the call returns null.
    name += "n";
    EXPECT_EQ(cfg_path(&c, name.c_str()), nullptr);
    EXPECT_NE(log_text().find("C0: File name too long (2048 bytes, at most 2047)"), std::string::npos)
        << log_text();
    std::string abs = "/" + std::string(3000, 'a');
    // Absolute names skip the length check, so this 3001-byte name passes through.
    EXPECT_EQ(cfg_path(&c, abs.c_str()), abs.c_str()); // absolute names are not joined
}

// ---------------------------------------------------------------- conf_load

using ConfigLoad = ConfigFixture;

TEST_F(ConfigLoad, LocksAreNamed)
{
    conf c;
    // The conf constructor gives its locks these names.
    EXPECT_STREQ(c.app_lock.name, "&conf->app_lock");
    EXPECT_STREQ(c.uri_lock.name, "&conf->uri_lock");
}

TEST_F(ConfigLoad, NoSectionsGivesDefaults)
{
    // Neither line is inside a section, so every field keeps its default.
    conf *c = load("# nothing but a comment\nstray = item\n");
    ASSERT_NE(c, nullptr) << log_text();
    // config_dir is the directory part of the loaded path without a trailing slash, and
    // config_file is the rest.
    EXPECT_EQ(c->config_dir, dir);
    EXPECT_EQ(c->config_file, "vestwebd2.cfg");
    const conf_server &s = c->server;
    EXPECT_EQ(s.http.service, "");
    // 7 is the af value the tests expect when a service has no "/" suffix.
    EXPECT_EQ(s.http.af, 7u);
    EXPECT_TRUE(s.http.rules.empty());
    EXPECT_EQ(s.https.service, "");
    EXPECT_EQ(s.https.af, 7u);
    EXPECT_TRUE(s.https.rules.empty());
    EXPECT_EQ(s.tls_cert_chain_file, "");
    EXPECT_EQ(s.tls_cert_key_file, "");
    EXPECT_EQ(s.log_target, LOG_TARGET_SYSLOG);
    EXPECT_EQ(s.log_file, "");
    EXPECT_FALSE(s.has_log_flags);
    EXPECT_EQ(s.proxy_header, "");
    // The three companion files default to standard names joined with config_dir, which is why the
    // fixture creates them.
    EXPECT_EQ(s.app_file, dir + "/vestwebd2.app");
    EXPECT_EQ(s.uri_file, dir + "/vestwebd2.uri");
    EXPECT_EQ(s.mime_files, std::vector<std::string>{dir + "/vestwebd2.mime"});
    const conf_limits d;
    const conf_limits &l = c->limits;
    EXPECT_EQ(l.MaxClients, 100);
    EXPECT_EQ(l.MaxSessions, 1000);
    EXPECT_EQ(l.WorkerThreads, 10);
    EXPECT_EQ(l.RateBlock, 5000);
    EXPECT_EQ(l.RateResume, 50);
    EXPECT_EQ(l.LoginCacheMax, 5);
    EXPECT_EQ(l.LoginCacheTimeout, 600);
    EXPECT_EQ(l.MessageTimeout, 30);
    EXPECT_EQ(l.LoginTimeout, 60);
    EXPECT_EQ(l.DlgConnectTimeout, 60);
    EXPECT_EQ(l.CloseTimeout, 60);
    EXPECT_EQ(l.ReconnectTimeout, 60);
    EXPECT_EQ(l.HTTPKeepAlive, 15);
    EXPECT_EQ(l.MaxMessageSize, 16 << 20);
    EXPECT_EQ(l.MaxPluginAttributes, 4096);
    (void)d;
    conf_free(c);
}

TEST_F(ConfigLoad, FullServerSection)
{
    // The subdirectories let the test cover a relative companion name as well as an absolute one.
    fs::create_directories(dir + "/sub");
    fs::create_directories(dir + "/abs");
    write("sub/my.app", "");
    chmod((dir + "/sub/my.app").c_str(), 0600);
    write("abs/vx.uri", "");
    write("a.mime", "html text/html\n");
    write("abs/b.mime", "css text/css\n");
    // CRLF endings throughout; item names match in any case, as "allowhttp" and "DENYHTTPS" show.
    conf *c = load("[Server]\r\n"
                   "ServiceHTTP = 8080/46\r\n"
                   "ServiceHTTPS = https/6\r\n"
                   "AllowHTTP = All\r\n"
                   "DenyHTTP = 10.1.2.3\r\n"
                   "allowhttp = 10.0.0.0/8 # office\r\n"
                   "AllowHTTPS = 192.168.0.0/255.255.0.0\r\n"
                   "DENYHTTPS = bad.example\r\n"
                   "TLSCertChainFile = certs/chain.pem\r\n"
                   "TLSCertKeyFile = /secure/key.pem\r\n"
                   "LogFile = logs/vx.log\r\n"
                   "LogFlags = *1H3\r\n"
                   "HttpProxyHeader = X-Forwarded-For\r\n"
                   "appFile = sub/my.app\r\n"
                   "uriFile = " + dir + "/abs/vx.uri\r\n"
                   "mimeFile = a.mime\r\n"
                   "mimeFile = " + dir + "/abs/b.mime\r\n"
                   "[Limits]\r\n"
                   "MaxClients = 7\r\n"
                   "RateBlock = 0\r\n"
                   "closetimeout = 0\r\n"
                   "HTTPKeepAlive = 2147483647\r\n");
    ASSERT_NE(c, nullptr) << log_text();
    const conf_server &s = c->server;
    EXPECT_EQ(s.http.service, "8080");
    // As the suffix cases below confirm, "/46" gives af 3 and "/6" gives af 2.
    EXPECT_EQ(s.http.af, 3u);
    EXPECT_EQ(s.https.service, "https");
    EXPECT_EQ(s.https.af, 2u);
    // AllowHTTP and DenyHTTP items append to one list in file order, whatever their type.
    ASSERT_EQ(s.http.rules.size(), 3u);
    EXPECT_EQ(s.http.rules[0].type(), ACC_ALLOW);
    // The word All sets all() instead of naming a host.
    EXPECT_TRUE(s.http.rules[0].all());
    EXPECT_EQ(s.http.rules[1].type(), ACC_DENY);
    EXPECT_STREQ(s.http.rules[1].hostname, "10.1.2.3");
    EXPECT_EQ(s.http.rules[1].order(), 0);
    // Rule hosts are resolved while loading, so addrlist is already filled here.
    EXPECT_NE(s.http.rules[1].addrlist, nullptr); // resolved at load
    EXPECT_EQ(s.http.rules[2].type(), ACC_ALLOW);
    EXPECT_STREQ(s.http.rules[2].hostname, "10.0.0.0");
    EXPECT_EQ(s.http.rules[2].order(), 8);
    ASSERT_EQ(s.https.rules.size(), 2u);
    EXPECT_EQ(s.https.rules[0].type(), ACC_ALLOW);
    EXPECT_STREQ(s.https.rules[0].hostname, "192.168.0.0");
    EXPECT_EQ(s.https.rules[0].order(), 16);
    EXPECT_EQ(s.https.rules[0].ipv4mask, 0xffff0000u);
    EXPECT_EQ(s.https.rules[1].type(), ACC_DENY);
    EXPECT_STREQ(s.https.rules[1].hostname, "bad.example");
    // An unresolvable host only disables its rule.
    EXPECT_EQ(s.https.rules[1].addrlist, nullptr);
    // The test relies on bad.example failing to resolve; the load as a whole still succeeds.
    EXPECT_TRUE(logged("A0: Deny = 'bad.example': ignored, unable to resolve host 'bad.example'"));
    // A relative TLS file name is joined with the configuration directory, while the absolute key
    // file name is kept as it is.
    EXPECT_EQ(s.tls_cert_chain_file, dir + "/certs/chain.pem");
    EXPECT_EQ(s.tls_cert_key_file, "/secure/key.pem");
    // Any LogFile value other than the words Console and syslog selects file logging.
    EXPECT_EQ(s.log_target, LOG_TARGET_FILE);
    EXPECT_EQ(s.log_file, "logs/vx.log"); // used as given
    EXPECT_TRUE(s.has_log_flags);
    EXPECT_EQ(s.log_flags, "*1H3");
    EXPECT_EQ(s.proxy_header, "X-Forwarded-For");
    EXPECT_EQ(s.app_file, dir + "/sub/my.app");
    EXPECT_EQ(s.uri_file, dir + "/abs/vx.uri");
    // Each mimeFile item adds one file, in order, and the list replaces the default.
    EXPECT_EQ(s.mime_files, (std::vector<std::string>{dir + "/a.mime", dir + "/abs/b.mime"}));
    EXPECT_EQ(c->limits.MaxClients, 7);
    // 0 is accepted for RateBlock and CloseTimeout, unlike for MaxClients in the error cases, and
    // INT32_MAX is accepted for HTTPKeepAlive.
    EXPECT_EQ(c->limits.RateBlock, 0);
    EXPECT_EQ(c->limits.CloseTimeout, 0);
    EXPECT_EQ(c->limits.HTTPKeepAlive, INT32_MAX);
    // Limits that are not named keep their defaults.
    EXPECT_EQ(c->limits.MaxSessions, 1000);
    // Every item read is logged at C3 under its section's tag, with the name spelled as in the
    // file and the value after quotes and comment are removed.
    EXPECT_TRUE(logged("C3: ServerConfig: item=\"ServiceHTTP\", value=\"8080/46\"")) << log_text();
    EXPECT_TRUE(logged("C3: ServerConfig: item=\"allowhttp\", value=\"10.0.0.0/8\""));
    EXPECT_TRUE(logged("C3: ServerLimits: item=\"MaxClients\", value=\"7\""));
    conf_free(c);
}

TEST_F(ConfigLoad, ServiceSuffix)
{
    const struct {
        const char *value;
        const char *service;
        uint32_t af;
    } cases[] = {
        {"8080", "8080", 7},    {"8080/4", "8080", 1}, {"8080/6", "8080", 2},
        {"8080/46", "8080", 3}, {"http", "http", 7},   {"'8443/4'", "8443", 1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.value);
        // The same value is used for both services, which must parse it alike; quotes are removed
        // before the suffix is split, so '8443/4' gives 8443 with af 1.
        conf *c =
            load(std::string("[Server]\nServiceHTTP = ") + t.value + "\nServiceHTTPS = " + t.value + "\n");
        ASSERT_NE(c, nullptr) << log_text();
        EXPECT_EQ(c->server.http.service, t.service);
        EXPECT_EQ(c->server.http.af, t.af);
        EXPECT_EQ(c->server.https.service, t.service);
        EXPECT_EQ(c->server.https.af, t.af);
        conf_free(c);
    }
}

// One failing input and the message the load must log for it.
struct error_case {
    const char *lines; // in [Server] or [Limits] as given
    const char *message;
};

TEST_F(ConfigLoad, ItemErrors)
{
    // Zero is rejected for MaxClients, MaxSessions, WorkerThreads, MessageTimeout and
    // DlgConnectTimeout, negatives for RateBlock and httpkeepalive, and out-of-range numbers
    // everywhere; an empty part before "/" counts as no value, and "/5", "/", "/4/6" and "/ 4" are
    // bad service types.
    const error_case cases[] = {
        {"[Server]\nServiceHTTP = 8080/5\n", "C1: Bad Service type (4/6/46): \"8080\""},
        {"[Server]\nServiceHTTPS = 443/\n", "C1: Bad Service type (4/6/46): \"443\""},
        {"[Server]\nServiceHTTP = 80/4/6\n", "C1: Bad Service type (4/6/46): \"80\""},
        {"[Server]\nServiceHTTP = 80/ 4\n", "C1: Bad Service type (4/6/46): \"80\""},
        {"[Server]\nServiceHTTP = /4\n", "C0: No value specified for ServiceHTTP"},
        {"[Server]\nServiceHTTP =\n", "C0: No value specified for ServiceHTTP"},
        {"[Server]\nservicehttps = # none\n", "C0: No value specified for servicehttps"},
        {"[Server]\nAllowHTTP =\n", "C0: Allow: access rule not specified"},
        {"[Server]\nDenyHTTP = ''\n", "C0: Deny: access rule not specified"},
        {"[Server]\nAllowHTTPS =\n", "C0: Allow: access rule not specified"},
        {"[Server]\nDenyHTTPS =\n", "C0: Deny: access rule not specified"},
        {"[Server]\nAllowHTTP = 10.0.0.0/0\n", "A0: Allow = '10.0.0.0/0': bad subnet specification"},
        {"[Server]\nDenyHTTPS = 10.0.0.0/255.255.0.256\n",
         "A0: Deny = '10.0.0.0/255.255.0.256': bad subnet specification"},
        {"[Server]\nTLSCertChainFile =\n", "C0: No value specified for TLSCertChainFile"},
        {"[Server]\nTLSCertKeyFile =\n", "C0: No value specified for TLSCertKeyFile"},
        {"[Server]\nLogFile =\n", "C0: No value specified for LogFile"},
        {"[Server]\nappFile =\n", "C0: No value specified for appFile"},
        {"[Server]\nURIFILE =\n", "C0: No value specified for URIFILE"},
        {"[Limits]\nMaxClients = 0\n", "C0: Bad value specified for MaxClients: \"0\""},
        {"[Limits]\nMaxClients = abc\n", "C0: Bad value specified for MaxClients: \"abc\""},
        {"[Limits]\nMaxClients = 99999999999\n", "C0: Bad value specified for MaxClients: \"99999999999\""},
        {"[Limits]\nMaxClients = 4294967297\n", "C0: Bad value specified for MaxClients: \"4294967297\""},
        {"[Limits]\nMaxSessions = 0\n", "C0: Bad value specified for MaxSessions: \"0\""},
        {"[Limits]\nWorkerThreads = -3\n", "C0: Bad value specified for WorkerThreads: \"-3\""},
        {"[Limits]\nRateBlock = -1\n", "C0: Bad value specified for RateBlock: \"-1\""},
        {"[Limits]\nRateResume = 2147483648\n", "C0: Bad value specified for RateResume: \"2147483648\""},
        {"[Limits]\nMessageTimeout = 0\n", "C0: Bad value specified for MessageTimeout: \"0\""},
        {"[Limits]\nLoginTimeout = x\n", "C0: Bad value specified for LoginTimeout: \"x\""},
        {"[Limits]\nDlgConnectTimeout = 0\n", "C0: Bad value specified for DlgConnectTimeout: \"0\""},
        {"[Limits]\nhttpkeepalive = -2\n", "C0: Bad value specified for httpkeepalive: \"-2\""},
    };
    for (const error_case &t : cases) {
        SCOPED_TRACE(t.lines);
        // The log grows across the loop, so only the text this load adds is searched.
        std::string before = log_text();
        conf *c = load(t.lines);
        EXPECT_EQ(c, nullptr);
        conf_free(c);
        std::string added = log_text().substr(before.size());
        // Appending the line feed makes the message match up to the end of its line, so a longer
        // message with the same start does not count.
        EXPECT_NE(added.find(std::string(t.message) + "\n"), std::string::npos) << added;
        // Every failing load ends with this summary line as well.
        EXPECT_NE(added.find("C0: Configuration problem detected.\n"), std::string::npos) << added;
    }
}

TEST_F(ConfigLoad, AllFailingItemsAreReported)
{
    // An error does not stop the reading: the empty LogFile after the bad ServiceHTTP, the good
    // ServiceHTTPS after that and both [Limits] errors all reach the log.
    conf *c = load("[Server]\n"
                   "ServiceHTTP = 1/9\n"
                   "LogFile =\n"
                   "ServiceHTTPS = 443\n"
                   "[Limits]\n"
                   "MaxClients = 0\n"
                   "WorkerThreads = 0\n");
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(logged("C1: Bad Service type (4/6/46): \"1\"")) << log_text();
    EXPECT_TRUE(logged("C0: No value specified for LogFile"));
    EXPECT_TRUE(logged("C3: ServerConfig: item=\"ServiceHTTPS\", value=\"443\""));
    EXPECT_TRUE(logged("C0: Bad value specified for MaxClients: \"0\""));
    EXPECT_TRUE(logged("C0: Bad value specified for WorkerThreads: \"0\""));
    // The summary is logged once per load, not once per bad item.
    EXPECT_EQ(count_logged("C0: Configuration problem detected."), 1);
}

TEST_F(ConfigLoad, LimitValues)
{
    const struct {
        const char *line;
        // Pointer to the conf_limits field that the line sets.
        int32_t conf_limits::*field;
        int32_t want;
    } cases[] = {
        {"RateBlock = abc", &conf_limits::RateBlock, 0},
        {"RateBlock = 12abc", &conf_limits::RateBlock, 12},
        {"RateResume = 0", &conf_limits::RateResume, 0},
        {"LoginCacheMax = 0", &conf_limits::LoginCacheMax, 0},
        {"LoginCacheTimeout = 1", &conf_limits::LoginCacheTimeout, 1},
        {"ReconnectTimeout = 0", &conf_limits::ReconnectTimeout, 0},
        {"MaxClients = 1", &conf_limits::MaxClients, 1},
        {"MAXCLIENTS = 2147483647", &conf_limits::MaxClients, INT32_MAX},
        {"WorkerThreads = '4'", &conf_limits::WorkerThreads, 4},
        {"MessageTimeout = 5 # seconds", &conf_limits::MessageTimeout, 5},
        {"MaxPluginAttributes = 0", &conf_limits::MaxPluginAttributes, 0},
    };
    // "RateBlock = abc" loads as 0 because cfg_int reads no digits as 0 and RateBlock allows 0,
    // whereas the same text fails for MaxClients; quotes and a trailing comment are removed before
    // the number is read.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.line);
        conf *c = load(std::string("[Limits]\n") + t.line + "\n");
        ASSERT_NE(c, nullptr) << log_text();
        EXPECT_EQ(c->limits.*t.field, t.want);
        conf_free(c);
    }
}

TEST_F(ConfigLoad, UnknownItemsAreNotices)
{
    // The indented "#ServiceHTTP" is an item name rather than a comment, so it is reported as
    // unknown, and a [Server] name inside [Limits] is unknown there too.
    conf *c = load("[Server]\n"
                   "  #ServiceHTTP = 80\n"
                   "Bogus = 1\n"
                   "[Limits]\n"
                   "MaxThings = 3\n"
                   "ServiceHTTP = 81\n");
    ASSERT_NE(c, nullptr) << log_text();
    // The commented-out name did not set the HTTP service.
    EXPECT_EQ(c->server.http.service, "");
    EXPECT_TRUE(logged("C1: ServerConfig: Unknown configuration entry, ignored: \"#ServiceHTTP\""))
        << log_text();
    EXPECT_TRUE(logged("C1: ServerConfig: Unknown configuration entry, ignored: \"Bogus\""));
    EXPECT_TRUE(logged("C1: ServerLimits: Unknown configuration entry, ignored: \"MaxThings\""));
    EXPECT_TRUE(logged("C1: ServerLimits: Unknown configuration entry, ignored: \"ServiceHTTP\""));
    conf_free(c);
}

TEST_F(ConfigLoad, SectionsAndComments)
{
    // Only the first [Server] and the first [Limits] are read; the "[Other" line ends [Limits]
    // without starting a section, and items outside both sections are never looked at.
    conf *c = load("ServiceHTTP = 1\n" // before any section
                   "[ server ]\n"
                   "# ServiceHTTP = 2\n"
                   "ServiceHTTP = 3\n"
                   "[limits] trailing\n"
                   "MaxClients = 4\n"
                   "[Other\n" // ends [Limits]
                   "MaxSessions = 5\n"
                   "[SERVER]\n" // a second [Server]: ignored
                   "ServiceHTTP = 6\n"
                   "ServiceHTTPS = 7\n"
                   "[Limits]\n"
                   "MaxClients = 8\n");
    ASSERT_NE(c, nullptr) << log_text();
    EXPECT_EQ(c->server.http.service, "3");
    // ServiceHTTPS = 7 sits in the second [SERVER] section, so it is not used.
    EXPECT_EQ(c->server.https.service, "");
    EXPECT_EQ(c->limits.MaxClients, 4);
    // MaxSessions = 5 follows the "[Other" line and therefore belongs to no section that is read.
    EXPECT_EQ(c->limits.MaxSessions, 1000);
    conf_free(c);
}

TEST_F(ConfigLoad, LogTargetAndClearing)
{
    const struct {
        const char *lines;
        int32_t target;
        const char *file;
        bool has_flags;
        const char *flags;
        const char *proxy;
    } cases[] = {
        {"LogFile = Console\n", LOG_TARGET_CONSOLE, "", false, "", ""},
        {"LogFile = CONSOLE\n", LOG_TARGET_CONSOLE, "", false, "", ""},
        {"LogFile = syslog\n", LOG_TARGET_SYSLOG, "", false, "", ""},
        {"LogFile = SysLog\n", LOG_TARGET_SYSLOG, "", false, "", ""},
        {"LogFile = /var/log/vx.log\nLogFile = Console\n", LOG_TARGET_CONSOLE, "", false, "", ""},
        {"LogFile = console\nLogFile = x.log\n", LOG_TARGET_FILE, "x.log", false, "", ""},
        {"LogFile = 'my log.txt'\n", LOG_TARGET_FILE, "my log.txt", false, "", ""},
        {"LogFlags = S3\n", LOG_TARGET_SYSLOG, "", true, "S3", ""},
        {"LogFlags = S3\nLogFlags =\n", LOG_TARGET_SYSLOG, "", false, "", ""},
        {"LogFlags = S3\nLogFlags = N2\n", LOG_TARGET_SYSLOG, "", true, "N2", ""},
        {"HttpProxyHeader = X-Real-IP\n", LOG_TARGET_SYSLOG, "", false, "", "X-Real-IP"},
        {"HttpProxyHeader = X-Real-IP\nhttpproxyheader =\n", LOG_TARGET_SYSLOG, "", false, "", ""},
    };
    // The words Console and syslog, in any case, choose those targets and clear log_file; any
    // other LogFile value is a file name kept as written, and the last LogFile wins. An empty
    // LogFlags or HttpProxyHeader clears the earlier value, whereas an empty LogFile is an error.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.lines);
        conf *c = load(std::string("[Server]\n") + t.lines);
        ASSERT_NE(c, nullptr) << log_text();
        EXPECT_EQ(c->server.log_target, t.target);
        EXPECT_EQ(c->server.log_file, t.file);
        EXPECT_EQ(c->server.has_log_flags, t.has_flags);
        EXPECT_EQ(c->server.log_flags, t.flags);
        EXPECT_EQ(c->server.proxy_header, t.proxy);
        conf_free(c);
    }
}

// HttpProxyTrusted: one rule per item, in access-rule syntax, added up; an
// empty value forgets the ones before; a bad rule fails the configuration.
TEST_F(ConfigLoad, ProxyTrustedRules)
{
    // Without HttpProxyTrusted items the list stays empty, even when a proxy header is set.
    conf *c = load("[Server]\nHttpProxyHeader = X-Forwarded-For\n");
    ASSERT_NE(c, nullptr) << log_text();
    EXPECT_TRUE(c->server.proxy_trusted.empty());
    conf_free(c);

    c = load("[Server]\nHttpProxyTrusted = 127.0.0.2\nhttpproxytrusted = 10.1.0.0/16\n"
             "HttpProxyTrusted = ::1\n");
    ASSERT_NE(c, nullptr) << log_text();
    const access_list &t = c->server.proxy_trusted;
    ASSERT_EQ(t.size(), 3u);
    for (const access_entry &e : t)
        EXPECT_EQ(e.type(), ACC_ALLOW);
    // The /16 rule is the second entry; "::1" is accepted as the third.
    EXPECT_EQ(t[1].order(), 16);
    struct {
        const char *addr;
        int trusted;
    } peers[] = {{"127.0.0.2", 1}, {"127.0.0.1", 0}, {"10.1.200.3", 1}, {"10.2.0.1", 0}};
    for (const auto &p : peers) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, p.addr, &a.sin_addr), 1);
        // acc_check_addr gives 1 for a peer the list allows and 0 otherwise.
        EXPECT_EQ(acc_check_addr(reinterpret_cast<const sockaddr *>(&a), sizeof a, t), p.trusted) << p.addr;
    }
    conf_free(c);

    c = load("[Server]\nHttpProxyTrusted = 127.0.0.2\nHttpProxyTrusted =\nHttpProxyTrusted = 10.0.0.1\n");
    ASSERT_NE(c, nullptr) << log_text();
    ASSERT_EQ(c->server.proxy_trusted.size(), 1u);
    EXPECT_STREQ(c->server.proxy_trusted[0].hostname, "10.0.0.1");
    conf_free(c);

    // A prefix of 129 fails the whole load, and the message uses the Allow wording.
    EXPECT_EQ(load("[Server]\nHttpProxyTrusted = 10.0.0.0/129\n"), nullptr);
    EXPECT_TRUE(logged("A0: Allow = '10.0.0.0/129': bad subnet specification")) << log_text();
}

TEST_F(ConfigLoad, LaterStringValueReplaces)
{
    // b.app has to exist with the companion mode because it is the app file in effect after
    // loading.
    write("b.app", "");
    chmod((dir + "/b.app").c_str(), 0600);
    // ServiceHTTP = 81 without a suffix also resets af to 7, the first appFile names a file that
    // does not exist, and the relative second chain file is joined with the directory.
    conf *c = load("[Server]\nServiceHTTP = 80/4\nServiceHTTP = 81\nappFile = a.app\nappFile = " + dir +
                   "/b.app\nTLSCertChainFile = /c1\nTLSCertChainFile = c2\n");
    ASSERT_NE(c, nullptr) << log_text();
    EXPECT_EQ(c->server.http.service, "81");
    EXPECT_EQ(c->server.http.af, 7u);
    // The missing a.app causes no failure, so companion files are checked only for the values left
    // after all items are read.
    EXPECT_EQ(c->server.app_file, dir + "/b.app");
    EXPECT_EQ(c->server.tls_cert_chain_file, dir + "/c2");
    conf_free(c);
}

TEST_F(ConfigLoad, EmptyMimeFileNameFails)
{
    // The empty name is joined to the configuration directory, which is no file.
    EXPECT_EQ(load("[Server]\nmimeFile =\n"), nullptr);
    EXPECT_TRUE(logged("C0: Configuration problem detected.")) << log_text();
}

TEST_F(ConfigLoad, LongValueIsCutNotSplit)
{
    // 1500 'x' bytes push the "[Limits] MaxClients=0" tail past the 1023-byte cut, so it is
    // dropped with the line rather than starting a section or setting MaxClients.
    std::string longname = std::string(1500, 'x') + "[Limits] MaxClients=0";
    conf *c = load("[Server]\n"
                   "HttpProxyHeader = " +
                   longname +
                   "\n"
                   "ServiceHTTP = 80\n"
                   "[Limits]\n"
                   "MaxClients = 9\n");
    ASSERT_NE(c, nullptr) << log_text();
    EXPECT_EQ(c->server.proxy_header, std::string(1023, 'x'));
    // The lines after the long one are read normally.
    EXPECT_EQ(c->server.http.service, "80");
    EXPECT_EQ(c->limits.MaxClients, 9);
    EXPECT_TRUE(logged("C1: Configuration value of item \"HttpProxyHeader\" cut to 1023 bytes"))
        << log_text();
    conf_free(c);
}

TEST_F(ConfigLoad, JoinedPathTooLongFailsTheItem)
{
    // A directory deep enough that joining a 1000-byte name overflows CFG_BUFSZ.
    std::string deep = dir;
    // Each step adds 101 bytes until the path is at least 1200 bytes long; joining the 1000-byte
    // appFile name then needs at least 1200 + 1 + 1000 = 2201 bytes, more than the 2047 that
    // cfg_path allows.
    while (deep.size() < 1200)
        deep += "/" + std::string(100, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    std::string path = deep + "/v.cfg";
    {
        std::ofstream out(path);
        out << "[Server]\nappFile = " << std::string(1000, 'a') << "\nuriFile = u\n";
    }
    // conf_load is called directly because this file lives in the deep directory, not in dir.
    conf *c = conf_load(path.c_str());
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(log_text().find("C0: File name too long ("), std::string::npos) << log_text();
    EXPECT_TRUE(logged("C0: Configuration problem detected."));
}

TEST_F(ConfigLoad, MissingFile)
{
    // A path that does not exist is reported with the strerror text and errno, and, unlike read
    // and item errors, without the summary line.
    std::string path = dir + "/nosuch.cfg";
    EXPECT_EQ(conf_load(path.c_str()), nullptr);
    EXPECT_TRUE(
        logged("C0: Failed to open configuration file '" + path + "': No such file or directory, errno=2"))
        << log_text();
    EXPECT_FALSE(logged("C0: Configuration problem detected."));
}

TEST_F(ConfigLoad, DirectoryIsNoFile)
{
    // Passing the directory itself fails at open, with the "Is a directory" error.
    EXPECT_EQ(conf_load(dir.c_str()), nullptr);
    EXPECT_TRUE(logged("C0: Failed to open configuration file '" + dir + "': Is a directory, errno=21"))
        << log_text();
}

TEST_F(ConfigLoad, UnopenableFile)
{
    // A socket exists but cannot be opened (also for root).
    std::string path = dir + "/sock.cfg";
    // A Unix socket bound at the path gives a file that exists but cannot be opened; the expected
    // log shows error 6.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // The socket stays bound through conf_load and is closed afterwards; its file is left for
    // TearDown to remove.
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(conf_load(path.c_str()), nullptr);
    close(s);
    EXPECT_TRUE(logged("C0: Unable to open config file.")) << log_text();
    // This failure produces a two-line report, a generic message followed by the path with the
    // errno in brackets, unlike the message for a missing file.
    EXPECT_TRUE(logged("C0: " + path + ": [6] No such device or address"));
    EXPECT_FALSE(logged("C0: Configuration problem detected."));
}

TEST_F(ConfigLoad, UnreadableFile)
{
    // Mode 0 does not stop root, so the test could not see the failure.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    std::string path = write("locked.cfg", "[Server]\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(conf_load(path.c_str()), nullptr);
    EXPECT_TRUE(logged("C0: Unable to open config file.")) << log_text();
    EXPECT_TRUE(logged("C0: " + path + ": [13] Permission denied"));
}

TEST_F(ConfigLoad, ReadErrorFails)
{
    // Reading /proc/self/mem at offset 0 fails with EIO.
    FILE *f = fopen("/proc/self/mem", "rb");
    if (!f)
        GTEST_SKIP() << "no /proc/self/mem";
    // When the read fails, cfg_next_item returns CFG_ERROR and the two section functions return 0.
    char name[CFG_LINESZ], value[CFG_LINESZ];
    EXPECT_EQ(cfg_next_item(f, name, value), CFG_ERROR);
    EXPECT_EQ(cfg_find_section(f, "Server"), 0);
    EXPECT_EQ(cfg_next_section(f, name), 0);
    fclose(f);
    // conf_load reports a read failure with the path and errno and, unlike open failures, adds the
    // summary line.
    EXPECT_EQ(conf_load("/proc/self/mem"), nullptr);
    EXPECT_TRUE(logged("C0: Unable to read config file.")) << log_text();
    EXPECT_TRUE(logged("C0: /proc/self/mem: [5] Input/output error"));
    EXPECT_TRUE(logged("C0: Configuration problem detected."));
}

TEST_F(ConfigLoad, RelativePathIsMadeAbsolute)
{
    // The configuration goes in a subdirectory with its own companions and the x.app it names.
    fs::create_directories(dir + "/etc");
    write("etc/my.cfg", "[Server]\nappFile = x.app\n");
    companions(dir + "/etc");
    write("etc/x.app", "");
    chmod((dir + "/etc/x.app").c_str(), 0600);
    char old[4096];
    // The old working directory is saved here and restored at the end, so later tests are not
    // affected.
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Three spellings of the same relative path, including "./" and "//./" pieces, must all give
    // the same config_dir.
    const char *rel[] = {"etc/my.cfg", "./etc/my.cfg", "etc//./my.cfg"};
    for (const char *r : rel) {
        SCOPED_TRACE(r);
        conf *c = conf_load(r);
        EXPECT_NE(c, nullptr) << log_text();
        if (c) {
            // Compare through the real path: TMPDIR may itself be a link.
            EXPECT_EQ(c->config_dir, fs::current_path().string() + "/etc");
            EXPECT_EQ(c->config_file, "my.cfg");
            // The relative appFile is joined with the now absolute config_dir.
            EXPECT_EQ(c->server.app_file, c->config_dir + "/x.app");
        }
        conf_free(c);
    }
    ASSERT_EQ(chdir(old), 0);
}

// Sets XDG_CONFIG_HOME for the installation directories look-up, restoring it after.
class ConfigDefault : public ConfigFixture {
  protected:
    // The caller's XDG_CONFIG_HOME, restored in TearDown; had records whether the variable was set
    // at all.
    std::string saved;
    bool had = false;

    void SetUp() override
    {
        ConfigFixture::SetUp();
        // It is read before setenv, so the value saved is the caller's own.
        if (const char *v = getenv("XDG_CONFIG_HOME")) {
            had = true;
            saved = v;
        }
        setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
        // The directories file goes here; conf_load(nullptr) takes its etc item as the
        // configuration directory.
        fs::create_directories(dir + "/xdg/vestiline/8.3");
        fs::create_directories(dir + "/inst/etc");
        // The etc directory gets the companions that a loaded file needs.
        companions(dir + "/inst/etc");
    }

    void TearDown() override
    {
        if (had)
            setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // The base TearDown runs last, after the variable is restored.
        ConfigFixture::TearDown();
    }

    void directories(const std::string &etc)
    {
        // Overwrites the directories file, so each call can point etc somewhere else.
        write("xdg/vestiline/8.3/directories", "[Directories]\netc = " + etc + "\n");
    }
};

TEST_F(ConfigDefault, UsesTheEtcDirectory)
{
    write("inst/etc/vestwebd2.cfg", "[Server]\nServiceHTTP = 8088\n");
    // One or two trailing slashes on etc are dropped from config_dir.
    for (const std::string &etc : {dir + "/inst/etc", dir + "/inst/etc/", dir + "/inst/etc//"}) {
        SCOPED_TRACE(etc);
        directories(etc);
        // A null path makes conf_load look for vestwebd2.cfg in the etc directory.
        conf *c = conf_load(nullptr);
        ASSERT_NE(c, nullptr) << log_text();
        EXPECT_EQ(c->config_dir, dir + "/inst/etc");
        EXPECT_EQ(c->config_file, "vestwebd2.cfg");
        EXPECT_EQ(c->server.http.service, "8088");
        EXPECT_EQ(c->server.app_file, dir + "/inst/etc/vestwebd2.app");
        conf_free(c);
    }
}

TEST_F(ConfigDefault, MissingDefaultFile)
{
    directories(dir + "/inst/etc");
    // etc holds no vestwebd2.cfg, so the load fails with the two-line open report naming the full
    // default path.
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_TRUE(logged("C0: Unable to open config file.")) << log_text();
    EXPECT_TRUE(logged("C0: " + dir + "/inst/etc/vestwebd2.cfg: [2] No such file or directory"));
}

TEST_F(ConfigLoad, BackslashIsPartOfTheName)
{
    // The C++ literal holds a single backslash, so the name is "a\b.cfg".
    std::string name = "a\\b.cfg";
    conf *c = load("[Server]\n", name);
    ASSERT_NE(c, nullptr) << log_text();
    // The backslash is not a separator, so the whole name becomes config_file and the test
    // directory stays config_dir.
    EXPECT_EQ(c->config_dir, dir);
    EXPECT_EQ(c->config_file, name);
    conf_free(c);
}

TEST_F(ConfigLoad, MissingCompanionFilesFail)
{
    struct {
        const char *item;
        const char *message;
    } cases[] = {
        {"appFile = none.app", "Unable to open app config file."},
        {"uriFile = none.uri", "Unable to open URI config file."},
        {"mimeFile = none.mime", "Unable to open mime config file."},
    };
    // Each companion item names a file that does not exist; the load fails with that file's own
    // message plus the summary.
    for (auto &k : cases) {
        SCOPED_TRACE(k.item);
        EXPECT_EQ(load(std::string("[Server]\n") + k.item + "\n"), nullptr);
        EXPECT_TRUE(logged(std::string("C0: ") + k.message)) << log_text();
        EXPECT_TRUE(logged("C0: Configuration problem detected."));
    }
}

} // namespace
