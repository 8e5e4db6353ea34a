// Logging: flags, filtering, line formats, hex dumps, the system log mapping
// and the fatal-error conventions.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"

namespace {

// Sends the log to a fresh file; text() closes it (by switching the target
// back to the standard error stream) and returns what was written.
class LogFile {
  public:
    // Creates an empty file with a unique name, reopens it by name for writing, and makes that
    // stream the log target with the given flags. Every LogFile must end with the target switched
    // back; text() and the destructor both do that.
    explicit LogFile(const char *flags)
    {
        char tmpl[] = "/tmp/gdebug-test-XXXXXX";
        // mkstemp replaces the six X characters of tmpl in place, so the path is read from tmpl
        // only after this call. A negative result is recorded as a test failure, but construction
        // goes on.
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        // Only the name is needed: the descriptor is closed, and the log writes through the stream
        // that fopen opens on the same path.
        close(fd);
        path_ = tmpl;
        gdebug_set_target(flags, fopen(path_.c_str(), "w"));
    }
    ~LogFile()
    {
        // Runs even when a test stopped early, so the process-wide log state never keeps pointing
        // at the file about to be unlinked. As the flag tests show, "*0" sets every letter back to
        // level zero.
        gdebug_set_target("*0", stderr);
        unlink(path_.c_str());
    }
    std::string text()
    {
        // Done before reading, so that the log has finished with the file and all written text is
        // in it.
        gdebug_set_target("*0", stderr);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Splits on newlines. Blank lines inside the log come back as empty strings, which the format
    // tests count; the final newline adds no extra entry.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::stringstream ss(text());
        for (std::string l; std::getline(ss, l);)
            out.push_back(l);
        return out;
    }

  private:
    std::string path_;
};

// Runs gdebug_parse_flags and renders each non-zero level as letter, level and a blank, in A to Z
// order. For "S3N2" the result is "N2 S3 ", and an all-zero result is the empty string.
std::string levels_of(const char *flags)
{
    // One slot per letter A to Z. Being signed char, a level wraps modulo 256, so 300 becomes 44
    // and 200 becomes -56.
    signed char lv[26];
    gdebug_parse_flags(flags, lv);
    std::string s;
    for (int i = 0; i < 26; ++i)
        if (lv[i])
            s += std::string(1, char('A' + i)) + std::to_string(lv[i]) + " ";
    return s;
}

// The cases show the grammar. An item is an upper-case letter with optional digits, and no digits
// means 1. Lower-case letters and stray digits are skipped. '*' sets all 26 letters. Later items
// override earlier ones, so "H3*1" ends with H at 1 and "*0H3" with only H set.
TEST(GdebugFlags, ParsesItemsFromAllZero)
{
    struct {
        const char *flags;
        const char *levels;  // non-zero levels only
    } cases[] = {
        {"S", "S1 "},
        {"S0", ""},
        {"s3", ""},
        {"S3N2", "N2 S3 "},
        {"", ""},
        {"H3*1", "A1 B1 C1 D1 E1 F1 G1 H1 I1 J1 K1 L1 M1 N1 O1 P1 Q1 R1 S1 T1 U1 V1 W1 X1 Y1 Z1 "},
        {"*0H3", "H3 "},
        {"S300", "S44 "},
        {"S200", "S-56 "},
        {"x9S2", "S2 "},
        {"9S", "S1 "},
        {"S99999999999999999999", "S-1 "},  // a huge number still counts modulo 256
    };
    for (auto &c : cases)
        EXPECT_EQ(levels_of(c.flags), c.levels) << "flags \"" << c.flags << "\"";
    // In "*1H3" the later H3 overrides H alone, leaving the other letters at 1.
    EXPECT_EQ(levels_of("*1H3").substr(0, 9), "A1 B1 C1 ");
    EXPECT_NE(levels_of("*1H3").find("H3 "), std::string::npos);
}

// gdebug_enabled compares a message level with the letter's configured level. 'S' at 0 allows
// level 0 and the warning level 9, which counts as 0, but not level 1. 'W' set to 200 wraps to
// -56, so nothing passes. Characters outside 'A' to 'Z', such as '1', 's' and '[', are never
// enabled.
TEST(GdebugFlags, FilterAndEnabled)
{
    gdebug_set_target("S0N3W200", stderr);
    EXPECT_TRUE(gdebug_enabled('S', 0));
    EXPECT_FALSE(gdebug_enabled('S', 1));
    EXPECT_TRUE(gdebug_enabled('S', 9));  // level 9 counts as 0
    EXPECT_TRUE(gdebug_enabled('N', 3));
    EXPECT_FALSE(gdebug_enabled('W', 0));  // 200 is -56
    EXPECT_FALSE(gdebug_enabled('W', 9));
    EXPECT_FALSE(gdebug_enabled('1', 0));
    EXPECT_FALSE(gdebug_enabled('s', 0));
    EXPECT_FALSE(gdebug_enabled('[', 0));
    // Target and flags are process-wide, so each test that changes them puts the default back.
    gdebug_set_target("*0", stderr);
}

// Setting a file target writes a header block: a blank line, "** date time   Flags = [..]" and
// another blank line. The eight lines are that block, four entries, and the blank line plus entry
// that the last message's leading newline produces. S3 is above S2 and '5' is no letter, so
// neither appears. N passes at level 0 although the flags never name it.
TEST(GdebugLines, FileFormatHeaderAndFiltering)
{
    LogFile log("S2");
    gdebug_msg('S', 1, "hello %d", 42);
    gdebug_msg('S', 3, "filtered");
    gdebug_msg('N', 0, "network at zero");
    gdebug_msg('S', 9, "warning");
    gdebug_msg('5', 0, "never");
    gdebug_msg('S', 2, "\nafter blank");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\*\* \d{4}-\d\d-\d\d \d\d:\d\d:\d\d   Flags = \[S2\])")))
        << lines[1];
    EXPECT_EQ(lines[2], "");
    std::string pid = std::to_string(getpid());
    // Each entry is date, time, the process id in parentheses with blank padding, then letter,
    // level, colon and text.
    std::regex line1(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \( *)" + pid + R"(\) S1: hello 42)");
    EXPECT_TRUE(std::regex_match(lines[3], line1)) << lines[3];
    EXPECT_NE(lines[4].find(") N0: network at zero"), std::string::npos);
    // A level-9 message is written with level 0.
    EXPECT_NE(lines[5].find(") S0: warning"), std::string::npos);
    EXPECT_EQ(lines[6], "");
    EXPECT_NE(lines[7].find(") S2: after blank"), std::string::npos);
}

TEST(GdebugLines, ProcessIdTakesFiveColumns)
{
    LogFile log("S1");
    gdebug_msg('S', 1, "x");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    char expect[32];
    // %5u right-aligns the id in five columns, so a three-digit id gets two leading blanks; a
    // longer id simply widens the field.
    snprintf(expect, sizeof expect, "(%5u) S1: x", (unsigned)getpid());
    EXPECT_NE(lines.back().find(expect), std::string::npos);
}

// A 5000-character message keeps only 1023 characters after the "C3: " tag; the 4 subtracted below
// is that tag's length.
TEST(GdebugLines, LongMessageIsCutAtTheBuffer)
{
    LogFile log("C3");
    std::string big(5000, 'x');
    gdebug_msg('C', 3, "%s", big.c_str());
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    auto pos = lines.back().find("C3: ");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(lines.back().size() - pos - 4, 1023u);
}

TEST(GdebugLines, SyserrAppendsSystemText)
{
    LogFile log("N1");
    // gdebug_syserr appends ": [number] system text" for the given error number; 2 is ENOENT on
    // Linux and yields the standard message.
    gdebug_syserr('N', 1, 2, "open");
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("N1: open: [2] No such file or directory"), std::string::npos) << lines.back();
    // An unknown number still yields text, starting with the C library's "Unknown error" wording.
    EXPECT_EQ(gdebug_errtext(99999).find("Unknown error"), 0u);
}

// One hexdump expectation: the byte count, the offsets expected on the first rows, the number of
// data rows, and whether the skip marker line appears.
struct DumpCase {
    size_t size;
    std::vector<std::string> first_offsets;  // row offsets expected in order (prefix)
    size_t rows;
    bool skipped;
};

TEST(GdebugHexdump, RowsOffsetsAndSkip)
{
    // Rows hold 16 bytes, so 17 bytes take two rows. 1024 bytes show the first 256 (16 rows), the
    // marker, then 0x300 to 0x3ff (16 rows). 1030 bytes end with a six-byte row at 0x400, giving
    // 17 rows after the marker.
    const DumpCase cases[] = {
        {0, {}, 0, false},
        {15, {"000:"}, 1, false},
        {16, {"000:"}, 1, false},
        {17, {"000:", "010:"}, 2, false},
        {1024, {"000:", "010:"}, 16 + 16, true},
        {1030, {"000:", "010:"}, 16 + 17, true},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> data(c.size);
        for (size_t i = 0; i < c.size; ++i)
            data[i] = (unsigned char)i;
        // Even with no letter enabled, the dump is written to the file target.
        LogFile log("");
        gdebug_hexdump("lbl", data.data(), data.size());
        auto lines = log.lines();
        ASSERT_GE(lines.size(), 2u) << c.size;
        // The first line carries the label after a blank and the second gives the byte count; a
        // zero-length buffer ends there with no rows.
        EXPECT_NE(lines[0].find(" lbl"), std::string::npos);
        EXPECT_EQ(lines[1], "buffer contains " + std::to_string(c.size) + " bytes of data");
        std::vector<std::string> rows;
        bool skipped = false;
        for (size_t i = 2; i < lines.size(); ++i) {
            if (lines[i] == "... skipped ...")
                skipped = true;
            else
                rows.push_back(lines[i]);
        }
        EXPECT_EQ(rows.size(), c.rows) << c.size;
        EXPECT_EQ(skipped, c.skipped) << c.size;
        for (size_t i = 0; i < c.first_offsets.size() && i < rows.size(); ++i)
            EXPECT_EQ(rows[i].substr(0, 4), c.first_offsets[i]);
        for (auto &r : rows)
            EXPECT_EQ(r.size(), 4u + 16 * 3 + 2 + 16 + 1) << r;  // short rows are padded
        if (c.size == 1030) {
            // After the first 256 bytes the dump resumes at 0x300 and ends at 0x400.
            EXPECT_EQ(rows[15].substr(0, 4), "0f0:");
            EXPECT_EQ(rows[16].substr(0, 4), "300:");
            EXPECT_EQ(rows.back().substr(0, 4), "400:");
        }
    }
}

TEST(GdebugHexdump, RowFormat)
{
    LogFile log("");
    const char data[] = "AB\x01\x7f~ ";
    gdebug_hexdump("x", data, 6);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Six bytes leave ten empty columns: 30 blanks after the hex and 10 before the closing bar.
    // 0x01 and 0x7f print as '.', while '~' and the blank print as themselves.
    EXPECT_EQ(lines[2], "000: 41 42 01 7f 7e 20" + std::string(30, ' ') + " |AB..~ " + std::string(10, ' ') + "|");
}

// Collects each (priority, line) pair the logger passes to the sink installed below.
std::vector<std::pair<int, std::string>> sys_lines;
void sink(int prio, const char *line) { sys_lines.emplace_back(prio, line); }

TEST(GdebugSyslog, LevelsMapToPriorities)
{
    sys_lines.clear();
    gdebug_set_syslog_sink(sink);
    // With no stream and the sink set, entries go to the sink, with every letter at level 3.
    gdebug_set_target("*3", nullptr);
    gdebug_msg('S', 0, "zero");
    gdebug_msg('S', 9, "nine");
    gdebug_msg('C', 1, "one");
    gdebug_msg('H', 2, "two");
    gdebug_msg('T', 3, "three");
    gdebug_hexdump("never", "abc", 3);
    gdebug_set_target("*0", stderr);
    gdebug_set_syslog_sink(nullptr);
    // Levels map to priorities: 0 error, 9 warning (still shown as level 0), 1 notice, 2 info, 3
    // debug. The lines carry no date or process id, and the hexdump produces no sink line.
    std::vector<std::pair<int, std::string>> want = {
        {LOG_ERR, "S0: zero"}, {LOG_WARNING, "S0: nine"}, {LOG_NOTICE, "C1: one"},
        {LOG_INFO, "H2: two"}, {LOG_DEBUG, "T3: three"},
    };
    EXPECT_EQ(sys_lines, want);
}

TEST(GdebugFatal, AllocFailedNamesBaseFile)
{
    LogFile log("S0");
    // Only the part after the last '/' or '\\' names the file, so "/a/b/web\\x.cpp" becomes
    // "x.cpp"; a size of 0 leaves out the byte count.
    srv_alloc_failed(64, "/a/b/web\\x.cpp", 12);
    srv_alloc_failed(0, "dir/y.cpp", 7);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("S0: Memory allocation failed, 64 bytes (x.cpp:12)"), std::string::npos);
    EXPECT_NE(lines.back().find("S0: Memory allocation failed (y.cpp:7)"), std::string::npos);
}

TEST(GdebugFatalDeathTest, AssertionReportsAndAborts)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary rather
    // than a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fail = [] {
        // Everything is set up inside the child, since only the child's standard error is matched.
        gdebug_set_version("VERSION TEXT", "BUILD");
        gdebug_set_target("S0", stderr);
        srv_assert_failed("conn->accept_state == 0", "/src/web/srv.cpp", 321);
    };
    // (.|\n)* lets other lines come between the three expected parts, because '.' alone does not
    // match a newline. The version and build text set above end the report.
    EXPECT_DEATH(fail(), "Assertion failed: conn->accept_state == 0(.|\n)*"
                         "server panic: Aborting on internal failure, file srv.cpp, line 321(.|\n)*"
                         "VERSION TEXT / BUILD");
}

} // namespace
