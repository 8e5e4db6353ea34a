// URI and MIME configuration: pattern matching, reading and sorting the URI
// file, merging matching records, reloading while lists are held, and the
// MIME type table.
#include "web/webd2/config_uri.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/log_capture.h"
#include "vest/util/gdebug.h"
#include "web/webd2/config.h"

namespace {

namespace fs = std::filesystem;

// A per-test temporary directory with the log captured into a file in it,
// and a configuration record whose files live there.
class UriFixture : public ::testing::Test {
  protected:
    std::string dir;
    // Kept in an optional so the capture can start in SetUp, after the directory exists, and stop
    // in TearDown before the directory is removed.
    std::optional<LogCapture> log;
    std::string uri_path;
    // Owned through a pointer so a test can swap in a fresh record with no list, or drop it while
    // lists taken from it are still held.
    std::unique_ptr<conf> c;

    void SetUp() override
    {
        // An unset or empty TMPDIR falls back to /tmp, and the six X's are the part mkdtemp
        // replaces.
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx_uri_XXXXXX";
        // mkdtemp rewrites its argument in place, so it needs a writable, NUL-terminated buffer
        // rather than the string's own storage.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        // A failed assertion here stops the test before any later step can use an empty directory
        // name.
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        // The capture is opened with "C3", and the item test expects "C3:" lines in it.
        log.emplace("C3");
        uri_path = dir + "/vestwebd2.uri";
        c = std::make_unique<conf>();
        // Relative file names, such as the MIME files loaded by name, resolve against this
        // directory.
        c->config_dir = dir;
        // uri_config_read and the reload checks in uri_list_acquire read the file named here.
        c->server.uri_file = uri_path;
    }

    void TearDown() override
    {
        // The record goes first, then the MIME table, which mime_type reads without any record and
        // so stays between tests unless cleared.
        c.reset();
        mime_clear();
        log.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }

    // Returns the full path. The stream is flushed and closed when it leaves scope, before the
    // caller reads the file.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << text;
        return path;
    }

    // Replaces the URI file in one step (a new inode), as an editor saving it would.
    void replace_uri(const std::string &text)
    {
        // The inner scope closes the stream before the rename, so the name never points at a
        // partly written file.
        std::string tmp = uri_path + ".new";
        {
            std::ofstream out(tmp, std::ios::binary);
            out << text;
        }
        // rename within one directory swaps the name onto the new inode in one step.
        ASSERT_EQ(rename(tmp.c_str(), uri_path.c_str()), 0);
    }

    // Thin wrappers over LogCapture so test bodies read the log in one call.
    int count_logged(const std::string &text) { return log->count(text); }
    bool logged(const std::string &text) { return log->has(text); }
    std::string log_text() { return log->text(); }

    // Writes the URI file and reads it into c.
    int read_uri(const std::string &text)
    {
        // Returns the reader's result, 0 on success and -1 on failure in the cases below.
        write("vestwebd2.uri", text);
        return uri_config_read(c.get());
    }

    // The record's current list, null until a read succeeds.
    const uri_list *current() const { return c->uris.list; }

    // Patterns in stored order, which is the sorted order SortOrder checks; empty when there is no
    // list.
    std::vector<std::string> patterns() const
    {
        std::vector<std::string> out;
        if (current())
            for (const uri &u : current()->uris)
                out.push_back(u.pattern);
        return out;
    }

    // The one record of a file with one valid section.
    const uri &only()
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
        // return void.
        EXPECT_NE(current(), nullptr);
        EXPECT_EQ(current()->uris.size(), 1u);
        return current()->uris.front();
    }
};

// ---------------------------------------------------------------- UriMatch

struct match_case {
    // The pattern tested against path, the expected kind, and for matches the expected remainder.
    const char *pattern;
    const char *path;
    uri_match_kind kind;
    const char *remainder; // compared for matches only
};

// Comparing names rather than enum values makes a failure print "exact" or "prefix" instead of a
// number.
std::string kind_name(uri_match_kind k)
{
    return k == URI_MATCH_EXACT ? "exact" : k == URI_MATCH_PREFIX ? "prefix" : "none";
}

void check_matches(const match_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const match_case &m = cases[i];
        // Tags every failure with its case, since all cases run in one loop.
        SCOPED_TRACE(std::string("pattern ") + m.pattern + " path " + m.path);
        // A local copy owns the bytes, so the remainder can be checked to point inside this
        // buffer.
        std::string path = m.path;
        uri_match_result r = uri_match(path, m.pattern);
        EXPECT_EQ(kind_name(r.kind), kind_name(m.kind));
        // The remainder is compared only when a match was expected and the kinds agree, because a
        // wrong kind has already failed above.
        if (m.kind != URI_NO_MATCH && r.kind == m.kind) {
            EXPECT_EQ(r.remainder, m.remainder);
            // The remainder is a view into the path.
            if (!r.remainder.empty()) {
                // Both ends of the remainder must lie within path, so it is a view into the
                // request path and not a copy.
                EXPECT_GE(r.remainder.data(), path.data());
                EXPECT_LE(r.remainder.data() + r.remainder.size(), path.data() + path.size());
            }
        }
    }
}

// Short aliases keep each row of the tables on one line.
const uri_match_kind NONE = URI_NO_MATCH, EXACT = URI_MATCH_EXACT, PREFIX = URI_MATCH_PREFIX;

TEST(UriMatch, PatternExamples)
{
    // For a match, the remainder is what follows the matched components, with a run of "/" counted
    // as one. For example "/app" against "/app/x" gives "x". An exact match ending on a component
    // gives that component ("/app" gives "app"), and one ending on "/" gives "" ("/app/").
    const match_case cases[] = {
        // The root pattern matches every path, exactly only "/".
        {"/", "/", EXACT, ""},
        {"/", "/x/y", PREFIX, "x/y"},
        {"/", "/x/", PREFIX, "x/"},
        {"/", "x", NONE, ""},
        {"/", "", NONE, ""},
        // Star component at the end: needs the "/".
        {"/app/*", "/app/", EXACT, ""},
        {"/app/*", "/app/x/y", PREFIX, "x/y"},
        {"/app/*", "/app", NONE, ""},
        {"/app/**", "/app/x", PREFIX, "x"},
        // Final "/".
        {"/app/", "/app/", EXACT, ""},
        {"/app/", "/app/x", PREFIX, "x"},
        {"/app/", "/app", NONE, ""},
        {"/app/", "/apple/x", NONE, ""},
        // Leading stars take any number of components, zero included.
        {"*/vx-korvan*.css", "/vx-korvan-1.css", EXACT, "vx-korvan-1.css"},
        {"*/vx-korvan*.css", "/a/b/vx-korvan-1.css", EXACT, "vx-korvan-1.css"},
        {"*/vx-korvan*.css", "/vx-korvan.css", EXACT, "vx-korvan.css"},
        {"*/vx-korvan*.css", "/a/vx-korvan-1.css/", EXACT, ""},
        {"*/vx-korvan*.css", "/a/vx-korvan-1.js", NONE, ""},
        {"*/vx-korvan*.css", "/vx-korvan-1.css/more", PREFIX, "more"},
        {"*/", "/x/y", PREFIX, "x/y"},
        {"*/", "/", EXACT, ""},
        // User patterns.
        {"/~*/www", "/~bob/www/x.html", PREFIX, "x.html"},
        {"/~*/www", "/~bob/web/x.html", NONE, ""},
        {"/~*", "/~bob/a.html", PREFIX, "a.html"},
        {"/~*", "/~bob", EXACT, "~bob"},
        {"/~*", "/bob", NONE, ""},
        // No going back once the stars were given their components.
        {"*/a/b", "/z/a/b", EXACT, "b"},
        {"*/a/b", "/a/b", EXACT, "b"},
        {"*/a/b", "/a/a/b", NONE, ""},
        {"*/a/b", "/a/x/a/b", NONE, ""},
        {"/a/*/b", "/a/b", EXACT, "b"},
        {"/a/*/b", "/a/x/y/b", EXACT, "b"},
        {"/a/*/b", "/a/b/c/b", PREFIX, "c/b"},
        {"/a/*/*/**/b", "/a/x/b", EXACT, "b"},
        {"/a/*/b", "/a/x", NONE, ""},
        // Whole components only.
        {"/app", "/app", EXACT, "app"},
        {"/app", "/app/", EXACT, ""},
        {"/app", "/app/x", PREFIX, "x"},
        {"/app", "/apple", NONE, ""},
        {"/app", "/ap", NONE, ""},
        {"/App", "/app", NONE, ""},
        {"/a/b/c", "/a/b", NONE, ""},
        // Runs of "/" in the path count as one.
        {"/app/x", "//app///x", EXACT, "x"},
        {"/app", "/app//", EXACT, ""},
        {"/", "///", EXACT, ""},
        {"/app/", "/app//x//y", PREFIX, "x//y"},
        {"/app", "/app//x", PREFIX, "x"},
        // "\" quotes the next byte; at the end of a component it matches nothing.
        {"/a\\*b", "/a*b", EXACT, "a*b"},
        {"/a\\*b", "/axb", NONE, ""},
        {"/a\\?", "/a?", EXACT, "a?"},
        {"/a\\?", "/ab", NONE, ""},
        {"/a\\\\", "/a\\", EXACT, "a\\"},
        {"/a\\", "/a\\", NONE, ""},
        {"/a\\", "/a", NONE, ""},
        {"/a\\/b", "/a/b", NONE, ""},
        {"/\\a", "/a", EXACT, "a"},
        // "?" is one byte, "*" any run within a component.
        {"/a?c", "/abc", EXACT, "abc"},
        {"/a?c", "/ac", NONE, ""},
        {"/a?c", "/abbc", NONE, ""},
        {"/?", "/", NONE, ""},
        {"/*.html", "/x.html", EXACT, "x.html"},
        {"/x*", "/x", EXACT, "x"},
        {"/*a*b*", "/xaybz", EXACT, "xaybz"},
        {"/*a*b", "/xaybz", NONE, ""},
        {"/a*", "/a/b", PREFIX, "b"},
        // Not a pattern.
        {"app", "/app", NONE, ""},
        {"x*/a", "/a", NONE, ""},
        {"", "/", NONE, ""},
    };
    check_matches(cases, std::size(cases));
}

TEST(UriMatch, StarsDoNotBacktrackExponentially)
{
    // One component of 20000 "a" bytes, and 3000 components "/a", so any matcher that tried each
    // way to split them would not finish.
    const std::string many_a = "/" + std::string(20000, 'a');
    std::string components;
    for (int i = 0; i < 3000; i++)
        components += "/a";
    // The second row matches exactly, and its remainder is the whole component, the text after the
    // leading "/".
    const match_case cases[] = {
        {"/a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", many_a.c_str(), NONE, ""},
        {"/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", many_a.c_str(), EXACT, many_a.c_str() + 1},
        {"*/a/*/a/*/a/*/a/*/a/*/a/*/a/*/a/b", components.c_str(), NONE, ""},
        {"*/a*a*a*a*a*a*a*b/*/a*a*a*a*a*a*a*b", components.c_str(), NONE, ""},
    };
    // steady_clock is used because it cannot jump while the test runs.
    auto start = std::chrono::steady_clock::now();
    check_matches(cases, std::size(cases));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The five-second limit is the only check that matching stays fast on these inputs.
    EXPECT_LT(seconds, 5.0);
}

TEST(UriMatch, PatternKinds)
{
    struct {
        const char *pattern;
        bool valid, user;
    } cases[] = {
        {"/", true, false},         {"/docs", true, false},    {"*/x.css", true, false},
        {"/a/*", true, false},      {"/~*", true, true},       {"/~*/www", true, true},
        {"/~*/", true, true},       {"docs", false, false},    {"", false, false},
        {"*", false, false},        {"**/x", false, false},    {"*x/y", false, false},
        {"/~bob", false, false},    {"/~*x", false, false},    {"/a~b", false, false},
        {"*/~x", false, false},     {"/~*/a~", false, false},  {"/~*/~*", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(uri_pattern_valid(c.pattern), c.valid);
        EXPECT_EQ(uri_pattern_is_user(c.pattern), c.user);
    }
}

// ---------------------------------------------------------------- ConfigUri: items

using ConfigUri = UriFixture;

// Item names match in any case ("index", "deny"). Quotes are stripped, so "#" inside them is kept.
// Repeated HttpHeader items add up, and an unknown item is logged at C1 and skipped without
// failing the read.
TEST_F(ConfigUri, ReadsTheItemsOfASection)
{
    ASSERT_EQ(read_uri("# leading comment\n"
                       "[/docs]\n"
                       "Path = /srv/www/docs\n"
                       "index = index.html\n"
                       "MediaType = text/plain; charset=utf-8\n"
                       "CacheMax = 2h\n"
                       "GroupList = users, @auth\n"
                       "HttpHeader = X-One: 1\n"
                       "HttpHeader = \"X-Two: a # b\"\n"
                       "Allow = All\n"
                       "deny = 10.0.0.0/8\n"
                       "Color = blue\n"),
              0)
        << log_text();
    const uri &u = only();
    EXPECT_EQ(u.pattern, "/docs");
    EXPECT_EQ(u.path, "/srv/www/docs");
    EXPECT_EQ(u.index, "index.html");
    EXPECT_EQ(u.media_type, "text/plain; charset=utf-8");
    // 2h is 2 × 3600 = 7200 seconds.
    EXPECT_EQ(u.cache_max, 7200);
    EXPECT_EQ(u.group_list, "users, @auth");
    EXPECT_EQ(u.headers, (std::vector<std::string>{"X-One: 1", "X-Two: a # b"}));
    ASSERT_EQ(u.acc.size(), 2u);
    EXPECT_EQ(u.acc[0].type(), ACC_ALLOW);
    EXPECT_TRUE(u.acc[0].all());
    EXPECT_EQ(u.acc[1].type(), ACC_DENY);
    // The order of the deny rule is the prefix length, 8 from "/8".
    EXPECT_EQ(u.acc[1].order(), 8);
    EXPECT_NE(u.acc[1].addrlist, nullptr);
    // URI_AUTH comes from the "@auth" token in GroupList and URI_CACHE_GIVEN from the CacheMax
    // item.
    EXPECT_EQ(uri_flags(u), URI_AUTH | URI_CACHE_GIVEN);
    // One reference, the one the record itself holds on its list.
    EXPECT_EQ(current()->refs.load(), 1u);
    EXPECT_TRUE(logged("C3: UriConfig: [/docs] item=\"index\", value=\"index.html\"")) << log_text();
    EXPECT_TRUE(logged("C1: UriConfig: Unknown configuration entry, ignored: [/docs] \"Color\""));
}

// A later item replaces an earlier one, and an empty Index or MediaType clears it.
TEST_F(ConfigUri, DefaultsAndLaterValues)
{
    ASSERT_EQ(read_uri("[/a]\n"
                       "Path = first\nPath = second\n"
                       "Index = i.html\nIndex =\n"
                       "MediaType = text/x\nMediaType =\n"
                       "GroupList = @auth\nGroupList = users\n"
                       "Handler = Status\nHandler = app\n"),
              0)
        << log_text();
    const uri &u = only();
    EXPECT_EQ(u.path, "second");
    EXPECT_EQ(u.index, "");
    EXPECT_EQ(u.media_type, "");
    EXPECT_EQ(u.group_list, "users");
    EXPECT_EQ(u.cache_max, URI_CACHE_DEFAULT);
    // Flags follow the final values, so the dropped "@auth" and the replaced Status handler leave
    // no bits behind.
    EXPECT_EQ(uri_flags(u), URI_HANDLER_APP); // no @auth left, no CacheMax given
}

// Handler values match in any case. "@auth" must be a whole token separated by commas or blanks,
// and it is case-sensitive. Giving CacheMax sets the flag even when the value is 0.
TEST_F(ConfigUri, HandlerAndGroupListFlags)
{
    struct {
        const char *items;
        uint16_t flags;
    } cases[] = {
        {"Handler = Status", URI_HANDLER_STATUS},
        {"Handler = STATUS", URI_HANDLER_STATUS},
        {"Handler = App", URI_HANDLER_APP},
        {"handler = app", URI_HANDLER_APP},
        {"GroupList = @auth", URI_AUTH},
        {"GroupList = a,@auth b", URI_AUTH},
        {"GroupList = \t@auth\t", URI_AUTH},
        {"GroupList = @AUTH", 0},
        {"GroupList = @authx", 0},
        {"GroupList = x@auth", 0},
        {"GroupList =", 0},
        {"CacheMax = 0", URI_CACHE_GIVEN},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.items);
        // Each read replaces the list held by the same record, so only() sees this iteration's
        // section.
        ASSERT_EQ(read_uri(std::string("[/a]\n") + k.items + "\n"), 0) << log_text();
        EXPECT_EQ(uri_flags(only()), k.flags);
    }
}

// A bare number is seconds, and m, h, d and W scale it by 60, 3600, 86400 and 604800. The result
// must fit int32_t: 24855d is 2147472000 seconds, but 24856d is 2147558400 and 3551w is
// 2147644800, both above INT32_MAX.
TEST_F(ConfigUri, CacheMaxValues)
{
    struct {
        const char *value;
        int32_t seconds; // -1: a bad value
    } cases[] = {
        {"2h", 7200},
        {"90", 90},
        {"1W", 604800},
        {"3d", 259200},
        {"5m", 300},
        {"0", 0},
        {"0d", 0},
        {"2147483647", INT32_MAX},
        {"24855d", 24855 * 86400},
        {"5x", -1},
        {"1dd", -1},
        {"1hm", -1},
        {"h", -1},
        {"-5", -1},
        {"+5", -1},
        {"5 h", -1},
        {"2147483648", -1},
        {"24856d", -1},
        {"3551w", -1},
        {"99999999999999999999", -1},
        {"", -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        // A bad value fails the whole read with -1 and is logged at C0 with the text as given.
        int rc = read_uri(std::string("[/a]\nCacheMax = ") + k.value + "\n");
        if (k.seconds < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(logged(std::string("C0: UriConfig: Bad value specified for CacheMax: \"") + k.value + "\""))
                << log_text();
        } else {
            ASSERT_EQ(rc, 0) << log_text();
            EXPECT_EQ(only().cache_max, k.seconds);
        }
    }
}

// Each error here fails the read with -1 and leaves no list. The message names the item as it was
// written, as the lowercase "path" shows, and '' counts as empty.
TEST_F(ConfigUri, ItemErrorsFailTheFile)
{
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"[/a]\nPath =\n", "C0: No value specified for Path"},
        {"[/a]\npath = ''\n", "C0: No value specified for path"},
        {"[/a]\nHandler = Files\n", "C0: UriConfig: Bad value specified for [/a] Handler: \"Files\""},
        {"[/a]\nHandler =\n", "C0: UriConfig: Bad value specified for [/a] Handler: \"\""},
        {"[/~*]\nHandler = App\n", "C0: UriConfig Handler: Not allowed for user pattern [/~*]"},
        {"[/~*/www]\nHandler = Status\n", "C0: UriConfig Handler: Not allowed for user pattern [/~*/www]"},
        {"[/a]\nHttpHeader =\n", "C0: No HTTP header specified"},
        {"[/a]\nAllow =\n", "C0: Allow: access rule not specified"},
        {"[/a]\nDeny = 10.0.0.0/mask\n", "A0: Deny = '10.0.0.0/mask': bad subnet specification"},
        {"[/a]\nCacheMax = 1dd\n", "C0: UriConfig: Bad value specified for CacheMax: \"1dd\""},
        // An error in a later section fails the earlier good ones too.
        {"[/ok]\nPath = x\n[/b]\nPath =\n", "C0: No value specified for Path"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // A fresh record each time, because a failed read keeps the previous list and current()
        // would no longer be null.
        c = std::make_unique<conf>();
        c->config_dir = dir;
        c->server.uri_file = uri_path;
        EXPECT_EQ(read_uri(k.text), -1);
        EXPECT_EQ(current(), nullptr);
        EXPECT_TRUE(logged(k.message)) << log_text();
    }
}

// A section with a bad pattern is skipped with all its items, so even its bad Handler value does
// not fail the file.
TEST_F(ConfigUri, BadPatternsAreSkipped)
{
    ASSERT_EQ(read_uri("[docs]\nPath = x\n"
                       "[/~bob]\nPath = x\n"
                       "[/a~b]\nHandler = nonsense\n"
                       "[/ok]\nPath = y\n"),
              0)
        << log_text();
    EXPECT_EQ(patterns(), std::vector<std::string>{"/ok"});
    EXPECT_EQ(only().path, "y");
    for (const char *p : {"docs", "/~bob", "/a~b"})
        EXPECT_TRUE(logged(std::string("C0: UriConfig: Bad pattern, ignored: [") + p + "]")) << log_text();
}

// 255 headers or rules in a section are accepted. The read with 257 must still fail, and the
// message must appear exactly once.
TEST_F(ConfigUri, HeaderAndRuleLimits)
{
    struct {
        const char *item;
        const char *message;
    } cases[] = {
        {"HttpHeader = X-A: b", "C0: UriConfig: [/a] Too many HTTP headers (max: 255)"},
        {"Allow = All", "C0: UriConfig: [/a] Too many access rules (max: 255)"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.item);
        std::string text = "[/a]\n";
        // 255 copies of the item: the most one section may hold.
        for (int i = 0; i < 255; i++)
            text += std::string(k.item) + "\n";
        ASSERT_EQ(read_uri(text), 0) << log_text();
        EXPECT_FALSE(logged(k.message));
        // One more fails the file, reported once.
        EXPECT_EQ(read_uri(text + k.item + "\n" + k.item + "\n"), -1);
        EXPECT_EQ(count_logged(k.message), 1) << log_text();
    }
}

TEST_F(ConfigUri, PatternLimit)
{
    std::string text;
    // Reserving about 8 bytes per section avoids regrowing the 65536-section text in the loop.
    text.reserve(65536 * 8);
    for (int i = 0; i < 65535; i++)
        text += "[/" + std::to_string(i) + "]\n";
    // 65535 sections are the most a file may hold.
    ASSERT_EQ(read_uri(text), 0);
    EXPECT_EQ(current()->uris.size(), 65535u);
    // One section more fails the read and logs the limit.
    EXPECT_EQ(read_uri(text + "[/x]\n"), -1);
    EXPECT_TRUE(logged("C0: UriConfig: Too many patterns (max: 65535)"));
    EXPECT_EQ(current()->uris.size(), 65535u); // the old list stays
}

// Nothing is written, so the open fails with errno 2, and both the failure and the path with the
// system message are logged.
TEST_F(ConfigUri, MissingFileFails)
{
    EXPECT_EQ(uri_config_read(c.get()), -1);
    EXPECT_EQ(current(), nullptr);
    EXPECT_TRUE(logged("C0: Unable to open URI config file.")) << log_text();
    EXPECT_TRUE(logged("C0: " + uri_path + ": [2] No such file or directory"));
}

TEST_F(ConfigUri, LongLinesAreNotSplit)
{
    // The tail of an over-long line never becomes an item or a section.
    std::string long_value = std::string(1500, 'p') + "[/tail]";
    // Index keeps the first 1023 value bytes, and the rest of its line, including "[/tail]", is
    // dropped. The "Path=" at the end of the over-long HttpHeader line is dropped the same way, so
    // Path stays empty.
    ASSERT_EQ(read_uri("[/a]\nIndex = " + long_value + "\nHttpHeader = " + std::string(1100, 'h') + "Path=\n"),
              0)
        << log_text();
    EXPECT_EQ(only().index, std::string(1023, 'p'));
    EXPECT_EQ(only().path, "");
}

// ---------------------------------------------------------------- sorting and merging

TEST_F(ConfigUri, SortOrder)
{
    ASSERT_EQ(read_uri("[/app]\nHandler = App\n"
                       "[/]\n"
                       "[/status]\nHandler = Status\n"
                       "[/a]\n"
                       "[*/x.css]\n"
                       "[/a/b]\n"
                       "[/s/]\nHandler = Status\n"
                       "[*/y/z]\n"
                       "[/a/bc]\n"
                       "[/apps/x]\nHandler = App\n"),
              0)
        << log_text();
    EXPECT_EQ(patterns(), (std::vector<std::string>{"*/y/z", "*/x.css", "/a/bc", "/a/b", "/a", "/", "/s/",
                                                    "/status", "/apps/x", "/app"}));
}

// Walks the records without handler as the dispatcher does and merges those
// that match path.
uri_merged walk(uri_list *list, std::string_view path, std::vector<std::string> *matched = nullptr)
{
    // Starts empty, and each matching record adds what it gives.
    uri_merged m;
    for (uri &u : list->uris) {
        // Stopping at the first handler record relies on the sort putting those records after all
        // the others.
        if (uri_handler(u) != URI_HANDLER_NONE)
            break;
        uri_match_result r = uri_match(path, u.pattern);
        if (r.kind == URI_NO_MATCH)
            continue;
        if (matched)
            matched->push_back(u.pattern);
        // uri_merge returns true to end the walk, and in the tests below it does so at the first
        // matching record that has a Path.
        if (uri_merge(&m, u, r))
            break;
    }
    return m;
}

// "/docs/private" is merged first and gives the rules, the header and the group list. "/docs" then
// gives Path, Index and CacheMax and ends the walk, so "/" adds nothing.
TEST_F(ConfigUri, MergeTakesRulesFromTheMoreSpecificAndPathFromTheFirstWithOne)
{
    ASSERT_EQ(read_uri("[/docs]\nPath = C:/www/docs\nIndex = index.html\nCacheMax = 1d\n"
                       "[/docs/private]\nAllow = 10.0.0.0/8\nGroupList = @auth\nHttpHeader = X-P: 1\n"
                       "[/]\nPath = /var/www\nIndex = default.html\nMediaType = text/x\n"),
              0)
        << log_text();
    std::string path = "/docs/private/a.html";
    std::vector<std::string> matched;
    uri_merged m = walk(c->uris.list, path, &matched);
    EXPECT_EQ(matched, (std::vector<std::string>{"/docs/private", "/docs"}));
    ASSERT_NE(m.served, nullptr);
    EXPECT_EQ(m.served->pattern, "/docs");
    EXPECT_EQ(m.path, "C:/www/docs");
    ASSERT_NE(m.acc, nullptr);
    // acc and headers point at the vectors of the record that gave them, not copies, so they are
    // null when no record gave any.
    EXPECT_EQ(m.acc->size(), 1u);
    ASSERT_NE(m.headers, nullptr);
    EXPECT_EQ(*m.headers, std::vector<std::string>{"X-P: 1"});
    EXPECT_EQ(m.index, "index.html");
    EXPECT_EQ(m.media_type, ""); // the record of "/" was never reached
    EXPECT_EQ(m.group_list, "@auth");
    EXPECT_EQ(m.flags, URI_AUTH | URI_CACHE_GIVEN);
    EXPECT_EQ(m.cache_max, 86400);
    EXPECT_TRUE(m.has_remainder);
    // The remainder is taken against the record that was served, "/docs", so "private/a.html" is
    // left.
    EXPECT_EQ(m.remainder, "private/a.html");
}

// Each row gives the record that was served and the values merged up to it. A value comes from the
// first matching record in sorted order that gives it.
TEST_F(ConfigUri, MergeCases)
{
    ASSERT_EQ(read_uri("[*/vx-*.css]\nPath = /css\nCacheMax = 60\n"
                       "[/a/b]\nIndex = b.html\nCacheMax = 0\n"
                       "[/a]\nIndex = a.html\nMediaType = text/a\nPath = /srv/a\nCacheMax = 2m\n"
                       "[/z/y]\nMediaType = text/zy\n"
                       "[/z]\nPath = /srv/z\n"
                       "[/]\nPath = /srv/root\n"),
              0)
        << log_text();
    struct {
        const char *path;
        const char *served; // pattern, or null when nothing with a Path matched
        const char *remainder; // null: none
        const char *index;
        const char *media_type;
        int32_t cache_max;
    } cases[] = {
        // An exact match of a "*" pattern keeps its remainder ...
        {"/q/vx-main.css", "*/vx-*.css", "vx-main.css", "", "", 60},
        // ... an exact match of a "/" pattern has none.
        {"/a", "/a", nullptr, "a.html", "text/a", 120},
        {"/a/", "/a", nullptr, "a.html", "text/a", 120},
        {"/a/x.html", "/a", "x.html", "a.html", "text/a", 120},
        // The first record that gave CacheMax wins, even when it gave 0.
        {"/a/b/c", "/a", "b/c", "b.html", "text/a", 0},
        // No CacheMax given: the default.
        {"/z/y/w", "/z", "y/w", "", "text/zy", 3600},
        {"/other", "/", "other", "", "", 3600},
        {"/", "/", nullptr, "", "", 3600},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        uri_merged m = walk(c->uris.list, k.path);
        ASSERT_NE(m.served, nullptr);
        EXPECT_EQ(m.served->pattern, k.served);
        // has_remainder is false only for the rows whose expected remainder is null.
        EXPECT_EQ(m.has_remainder, k.remainder != nullptr);
        if (k.remainder) {
            EXPECT_EQ(m.remainder, k.remainder);
        }
        EXPECT_EQ(m.index, k.index);
        EXPECT_EQ(m.media_type, k.media_type);
        EXPECT_EQ(m.cache_max, k.cache_max);
    }
}

// The first path kind set on a record sticks: setting it again changes nothing, and a different
// kind is ignored, while the handler and auth bits stay.
TEST_F(ConfigUri, PathKindBitsAreKeptWithTheRecord)
{
    ASSERT_EQ(read_uri("[/a]\nPath = /srv\nHandler = Status\nGroupList = @auth\n"), 0) << log_text();
    uri &u = c->uris.list->uris.front();
    EXPECT_EQ(uri_flags(u), URI_HANDLER_STATUS | URI_AUTH);
    uri_set_path_kind(u, URI_PATH_DIR);
    uri_set_path_kind(u, URI_PATH_DIR);
    EXPECT_EQ(uri_flags(u), URI_HANDLER_STATUS | URI_AUTH | URI_PATH_DIR);
    uri_set_path_kind(u, URI_PATH_FILE); // the first kind learnt stays
    EXPECT_EQ(uri_flags(u), URI_HANDLER_STATUS | URI_AUTH | URI_PATH_DIR);
}

// ---------------------------------------------------------------- reloading

using ConfigUriReload = UriFixture;

// Acquiring takes a reference, giving 2 with the record's own. It rereads only after the file
// changes, so no "Updating" line appears yet.
TEST_F(ConfigUriReload, NextAcquireSeesTheEditWhileHeldListsStay)
{
    ASSERT_EQ(read_uri("[/v1]\nIndex = one\n"), 0) << log_text();
    uri_list *first = uri_list_acquire(c.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, current());
    EXPECT_EQ(first->refs.load(), 2u);
    EXPECT_FALSE(logged("C2: Updating URI config '" + uri_path + "'"));

    // The replaced file has a new inode, so the next acquire reads it and returns a new list.
    replace_uri("[/v2]\nIndex = two\n");
    uri_list *second = uri_list_acquire(c.get());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->uris.front().pattern, "/v2");
    EXPECT_TRUE(logged("C2: Updating URI config '" + uri_path + "'")) << log_text();
    // The request that started with the first list finishes with it.
    EXPECT_EQ(first->refs.load(), 1u);
    EXPECT_EQ(first->uris.front().index, "one");
    uri_list_release(first);

    // The configuration goes away before the last request ends.
    uri_list_ref keep(uri_list_acquire(c.get()));
    EXPECT_EQ(keep.get(), second);
    uri_list_release(second);
    // Freeing the record drops its own reference, so the held list keeps exactly one.
    c.reset();
    EXPECT_EQ(keep->refs.load(), 1u);
    EXPECT_EQ(keep->uris.front().index, "two");
}

// The second write has the same size and goes into the same inode, so only the modification time
// in nanoseconds tells the edit apart.
TEST_F(ConfigUriReload, EditsWithinOneSecondAreSeen)
{
    ASSERT_EQ(read_uri("[/aaa]\n"), 0);
    // Same size, same inode, same second: only the nanoseconds differ.
    struct timespec t[2] = {{1700000000, 100}, {1700000000, 100}};
    // utimensat sets access and modification times to the given values.
    ASSERT_EQ(utimensat(AT_FDCWD, uri_path.c_str(), t, 0), 0);
    uri_list_ref a(uri_list_acquire(c.get())); // notices the new time: reads again
    ASSERT_EQ(a->uris.front().pattern, "/aaa");
    // Rewriting through ofstream truncates in place, keeping the inode, and "[/bbb]\n" has the
    // same length as "[/aaa]\n".
    write("vestwebd2.uri", "[/bbb]\n");
    t[1].tv_nsec = 200;
    ASSERT_EQ(utimensat(AT_FDCWD, uri_path.c_str(), t, 0), 0);
    uri_list_ref b(uri_list_acquire(c.get()));
    EXPECT_EQ(b->uris.front().pattern, "/bbb");
}

// Three acquires with the file untouched all return the current list, and none logs an update.
TEST_F(ConfigUriReload, UnchangedFileIsNotReadAgain)
{
    ASSERT_EQ(read_uri("[/a]\n"), 0);
    for (int i = 0; i < 3; i++) {
        uri_list_ref l(uri_list_acquire(c.get()));
        EXPECT_EQ(l.get(), current());
    }
    EXPECT_EQ(count_logged("C2: Updating URI config '" + uri_path + "'"), 0) << log_text();
}

// A reload that fails to read keeps the old list and logs a NOTE.
TEST_F(ConfigUriReload, FailedReloadKeepsTheOldList)
{
    ASSERT_EQ(read_uri("[/good]\nPath = x\n"), 0);
    uri_list *good = c->uris.list;
    replace_uri("[/bad]\nPath =\n");
    {
        uri_list_ref l(uri_list_acquire(c.get()));
        EXPECT_EQ(l.get(), good);
    }
    EXPECT_TRUE(logged("C0: NOTE: Failed to update URI config.")) << log_text();
    // Not read again until it changes once more.
    {
        // The failed version is not read again until the file changes once more, as the single
        // "Updating" line shows.
        uri_list_ref l(uri_list_acquire(c.get()));
        EXPECT_EQ(l.get(), good);
    }
    EXPECT_EQ(count_logged("C2: Updating URI config '" + uri_path + "'"), 1);
    replace_uri("[/fixed]\nPath = y\n");
    uri_list_ref l(uri_list_acquire(c.get()));
    EXPECT_EQ(l->uris.front().pattern, "/fixed");
}

// A failed stat is logged at C1 with errno 2, and the list in use stays.
TEST_F(ConfigUriReload, VanishedFileKeepsTheList)
{
    ASSERT_EQ(read_uri("[/a]\n"), 0);
    uri_list *before = c->uris.list;
    ASSERT_EQ(unlink(uri_path.c_str()), 0);
    uri_list_ref l(uri_list_acquire(c.get()));
    EXPECT_EQ(l.get(), before);
    EXPECT_TRUE(logged("C1: NOTE: Unable to stat URI config file.")) << log_text();
    EXPECT_TRUE(logged("C1: " + uri_path + ": [2] No such file or directory"));
}

// An explicit read that fails also leaves the record's list untouched.
TEST_F(ConfigUriReload, ExplicitReadFailureKeepsTheOldList)
{
    ASSERT_EQ(read_uri("[/a]\n"), 0);
    uri_list *before = c->uris.list;
    EXPECT_EQ(read_uri("[/a]\nHandler = x\n"), -1);
    EXPECT_EQ(c->uris.list, before);
}

TEST_F(ConfigUriReload, ConcurrentRequestsWhileTheFileIsRewritten)
{
    // Every version of the file names its version in both pattern and Index,
    // so a request can tell a torn or freed list from a whole one.
    auto version = [](int v) {
        std::string n = std::to_string(v);
        return "[/v" + n + "]\nIndex = " + n + "\nPath = /srv\n[/]\nIndex = " + n + "\n";
    };
    // Version 0 gives the workers a list before they start.
    ASSERT_EQ(read_uri(version(0)), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, requests{0};
    std::vector<std::thread> workers;
    // Four threads acquire, check and release lists as fast as they can while the main thread
    // replaces the file.
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&] {
            while (!stop.load()) {
                uri_list_ref l(uri_list_acquire(c.get()));
                // A null list or one without exactly two records counts as bad, and the rest of
                // the checks are skipped for it.
                if (!l || l->uris.size() != 2) {
                    bad++;
                    continue;
                }
                uri &u = l->uris[0];
                // The pattern, its Index and the Index of "/" must all name the same version, or
                // the list mixed two files.
                if (u.pattern != "/v" + u.index || l->uris[1].index != u.index)
                    bad++;
                // Every request learns the same kind for the record.
                uri_set_path_kind(u, URI_PATH_DIR);
                if ((uri_flags(u) & URI_PATH_MASK) != URI_PATH_DIR)
                    bad++;
                requests++;
            }
        });
    // Forty replacements, 2 ms apart, so reloads overlap the workers' requests.
    for (int v = 1; v <= 40; v++) {
        replace_uri(version(v));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Let the workers see the last version.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each acquire here can also trigger the reload, and the loop gives up after ten seconds.
    while (std::chrono::steady_clock::now() < until) {
        uri_list_ref l(uri_list_acquire(c.get()));
        if (l->uris[0].pattern == "/v40")
            break;
    }
    stop = true;
    for (std::thread &t : workers)
        t.join();
    // No bad list, at least one request, the last version installed, only the record's reference
    // left, and no failed reload, since each rename made a whole file visible.
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(requests.load(), 0);
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(current()->uris[0].pattern, "/v40");
    EXPECT_EQ(current()->refs.load(), 1u);
    EXPECT_FALSE(logged("C0: NOTE: Failed to update URI config.")) << log_text();
}

// ---------------------------------------------------------------- MIME

using Mime = UriFixture;

TEST_F(Mime, Lookups)
{
    // One extension and one type per line, separated by blanks or a tab. Lines starting with "#",
    // after any blanks, are comments.
    write("vestwebd2.mime", "# media types\n"
                            "\n"
                            "   # indented comment\n"
                            "HTML text/html\n"
                            "css\ttext/css\n"
                            "  js    application/javascript\n"
                            "txt text/plain  \n"
                            "crlf text/crlf\r\n"
                            "lonely\n"
                            "lonely2   \n"
                            "dup first/type\n"
                            "DUP second/type\n"
                            "sp type with inner  blanks\n" +
                                std::string(255, 'e') + " long/ok\n" + "last no/line-feed");
    // The name is relative, so it is read from config_dir.
    ASSERT_EQ(mime_load(c.get(), "vestwebd2.mime"), 0) << log_text();
    struct {
        const char *ext;
        const char *type;
    } cases[] = {
        {"html", "text/html"},
        {"HTML", "text/html"},
        {"Html", "text/html"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"txt", "text/plain  "},
        {"crlf", "text/crlf"},
        {"lonely", "application/octet-stream"},
        {"lonely2", "application/octet-stream"},
        {"dup", "second/type"},
        {"sp", "type with inner  blanks"},
        {"last", "no/line-feed"},
        {"pdf", "application/octet-stream"},
        {"#", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"htm", "application/octet-stream"},
        {"html5", "application/octet-stream"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ext);
        EXPECT_STREQ(mime_type(k.ext), k.type);
        // Both overloads, the C string and the string_view, must give the same answer.
        EXPECT_STREQ(mime_type(std::string_view(k.ext)), k.type);
    }
    // A null extension gets the default type.
    EXPECT_STREQ(mime_type(nullptr), "application/octet-stream");
    // 255 bytes is the longest extension kept, so a 256-byte lookup finds nothing.
    EXPECT_STREQ(mime_type(std::string(255, 'E')), "long/ok");
    EXPECT_STREQ(mime_type(std::string(256, 'e')), "application/octet-stream");
}

// 500 entries force many extensions into the same buckets. Looking them up in uppercase also
// checks case folding.
TEST_F(Mime, ManyExtensionsShareTheBuckets)
{
    std::string text;
    for (int i = 0; i < 500; i++)
        text += "x" + std::to_string(i) + " type/" + std::to_string(i) + "\n";
    write("many.mime", text);
    ASSERT_EQ(mime_load(c.get(), "many.mime"), 0);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(std::string(mime_type("X" + std::to_string(i))), "type/" + std::to_string(i));
    // After mime_clear every lookup gives the default again.
    mime_clear();
    EXPECT_STREQ(mime_type("x1"), "application/octet-stream");
}

// A second load adds to the table and overrides earlier entries of the same extension.
TEST_F(Mime, FilesAddUp)
{
    write("a.mime", "html text/html\n");
    std::string b = write("b.mime", "pdf application/pdf\nhtml text/other\n");
    ASSERT_EQ(mime_load(c.get(), "a.mime"), 0);
    ASSERT_EQ(mime_load(c.get(), b.c_str()), 0); // an absolute name is used as it is
    EXPECT_STREQ(mime_type("pdf"), "application/pdf");
    EXPECT_STREQ(mime_type("html"), "text/other");
}

// A missing file fails with -1, and the logged path is config_dir joined with the name.
TEST_F(Mime, Failures)
{
    EXPECT_EQ(mime_load(c.get(), "none.mime"), -1);
    EXPECT_TRUE(logged("C0: Unable to open mime config file.")) << log_text();
    EXPECT_TRUE(logged("C0: " + dir + "/none.mime: [2] No such file or directory"));

    // An extension over 255 bytes makes the load return -1, but the other lines are still read.
    // The message quotes the first 32 bytes followed by "...".
    write("long.mime", std::string(256, 'e') + " too/long\nok fine/type\n");
    EXPECT_EQ(mime_load(c.get(), "long.mime"), -1);
    EXPECT_TRUE(logged("C0: MimeConfig: Extension too long (max: 255): \"" + std::string(32, 'e') + "...\""))
        << log_text();
    EXPECT_STREQ(mime_type("ok"), "fine/type"); // the other lines were read
}

TEST_F(Mime, LongLineIsNotSplit)
{
    // The line is cut to 1023 bytes: "big " plus 1019 "t" bytes. The rest, including " tail
    // evil/type", is dropped and never read as its own line.
    write("x.mime", "big " + std::string(1500, 't') + " tail evil/type\nnext ok/type\n");
    ASSERT_EQ(mime_load(c.get(), "x.mime"), 0);
    EXPECT_EQ(std::string(mime_type("big")), std::string(1019, 't'));
    EXPECT_STREQ(mime_type("tail"), "application/octet-stream");
    EXPECT_STREQ(mime_type("next"), "ok/type");
    // The log quotes the first 32 bytes of the cut line, "big " plus 28 "t", then "...".
    EXPECT_TRUE(logged("C1: MimeConfig: Line cut to 1023 bytes: \"big " + std::string(28, 't') + "...\""))
        << log_text();
}

// ---------------------------------------------------------------- conf_load

// The server file with the files it names; the application file is empty.
class ConfigUriLoad : public UriFixture {
  protected:
    // The server file is written next to an empty application file, and its path is returned.
    std::string server_file(const std::string &text)
    {
        write("vestwebd2.app", "");
        return write("vestwebd2.cfg", text);
    }
};

TEST_F(ConfigUriLoad, StartReadsTheUriAndMimeFiles)
{
    // conf_load reads the URI and MIME files from the same directory by these default names.
    write("vestwebd2.uri", "[/docs]\nPath = docs\n");
    write("vestwebd2.mime", "html text/html\n");
    std::string cfg = server_file("[Server]\n");
    conf *loaded = conf_load(cfg.c_str());
    ASSERT_NE(loaded, nullptr) << log_text();
    ASSERT_NE(loaded->uris.list, nullptr);
    EXPECT_EQ(loaded->uris.list->uris.front().pattern, "/docs");
    EXPECT_STREQ(mime_type("HTML"), "text/html");
    // The loaded record is freed with conf_free, since the fixture only frees its own record.
    conf_free(loaded);
}

// When mimeFile items are given, only those files are loaded, so the default-named file is not
// read. An empty URI file gives an empty list, not a null one.
TEST_F(ConfigUriLoad, MimeFileItemsReplaceTheDefault)
{
    write("vestwebd2.uri", "");
    write("vestwebd2.mime", "def default/type\n");
    write("one.mime", "a type/a\n");
    write("two.mime", "b type/b\n");
    std::string cfg = server_file("[Server]\nmimeFile = one.mime\nmimeFile = two.mime\n");
    conf *loaded = conf_load(cfg.c_str());
    ASSERT_NE(loaded, nullptr) << log_text();
    EXPECT_STREQ(mime_type("a"), "type/a");
    EXPECT_STREQ(mime_type("b"), "type/b");
    EXPECT_STREQ(mime_type("def"), "application/octet-stream");
    EXPECT_TRUE(loaded->uris.list->uris.empty());
    conf_free(loaded);
}

TEST_F(ConfigUriLoad, MissingFilesFailTheStart)
{
    struct {
        const char *uri_text; // null: no file
        const char *mime_text;
        const char *message;
    } cases[] = {
        {"", nullptr, "C0: Unable to open mime config file."},
        {nullptr, "", "C0: Unable to open URI config file."},
        {"[/a]\nPath =\n", "", "C0: No value specified for Path"},
    };
    // Each case removes both files first so nothing is left from the case before. unlink's result
    // is ignored because the file may already be absent.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        unlink((dir + "/vestwebd2.uri").c_str());
        unlink((dir + "/vestwebd2.mime").c_str());
        if (k.uri_text)
            write("vestwebd2.uri", k.uri_text);
        if (k.mime_text)
            write("vestwebd2.mime", k.mime_text);
        std::string cfg = server_file("[Server]\n");
        // Any of these failures makes conf_load return null and log the general configuration
        // problem after the specific message.
        EXPECT_EQ(conf_load(cfg.c_str()), nullptr);
        EXPECT_TRUE(logged(k.message)) << log_text();
        EXPECT_TRUE(logged("C0: Configuration problem detected."));
    }
}

} // namespace
