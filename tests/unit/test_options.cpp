// The server's option parser: POSIX getopt rules over "c:d:l:H:T:".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "web/webd2/webd.h"

namespace {

// Tests webd_parse_options by running it on argument lists with "prog" put in front, capturing
// what it writes to its error stream in memory, and comparing the option values, error count and
// messages with expected results. Parsed holds one run's results, with any unset option shown as
// "-". parse builds argv and gathers the results. The table test checks many argument lists, and
// the last test checks "-help" placed after another option.
struct Parsed {
    std::string c, d, l, H, T, err;
    int errors;
};

Parsed parse(std::vector<std::string> words)
{
    std::vector<char *> argv;
    // "prog" becomes argv[0], which the expected messages use as their prefix, as in "prog:
    // invalid option -- x".
    words.insert(words.begin(), "prog");
    // argv points into the strings held by words, so words must stay alive until the parser
    // returns.
    for (auto &w : words)
        argv.push_back(w.data());
    webd_options o;
    char *buf = nullptr;
    size_t len = 0;
    // The stream gathers everything the parser writes to err, and buf and len can be read only
    // after fclose flushes it.
    FILE *err = open_memstream(&buf, &len);
    webd_parse_options((int)argv.size(), argv.data(), o, err);
    fclose(err);
    // A null option pointer becomes "-" so set and unset options can be compared as plain strings.
    Parsed p{o.c ? o.c : "-", o.d ? o.d : "-", o.l ? o.l : "-", o.H ? o.H : "-", o.T ? o.T : "-",
             std::string(buf, len), o.errors};
    free(buf);
    return p;
}

TEST(Options, Table)
{
    struct {
        std::vector<std::string> args;
        const char *c, *d, *l, *H, *T;
        int errors;
        const char *err;
    } cases[] = {
        {{}, "-", "-", "-", "-", "-", 0, ""},
        {{"-c", "a.cfg"}, "a.cfg", "-", "-", "-", "-", 0, ""},
        {{"-ca.cfg"}, "a.cfg", "-", "-", "-", "-", 0, ""},
        {{"-Help"}, "-", "-", "-", "elp", "-", 0, ""},
        {{"-d", "*3", "-l", "console", "-H", "/h", "-T", "/t"}, "-", "*3", "console", "/h", "/t", 0, ""},
        {{"-c", "x", "-c", "y"}, "y", "-", "-", "-", "-", 0, ""},
        {{"-c", "x", "--", "-d", "1"}, "x", "-", "-", "-", "-", 0, ""},
        {{"-c", "x", "plain", "-d", "1"}, "x", "-", "-", "-", "-", 0, ""},
        {{"-", "-d", "1"}, "-", "-", "-", "-", "-", 0, ""},
        {{"-c", "-d"}, "-d", "-", "-", "-", "-", 0, ""},
        {{"-x"}, "-", "-", "-", "-", "-", 1, "prog: invalid option -- x\n"},
        {{"-xy"}, "-", "-", "-", "-", "-", 2, "prog: invalid option -- x\nprog: invalid option -- y\n"},
        {{"-help"}, "-", "-", "p", "-", "-", 2, "prog: invalid option -- h\nprog: invalid option -- e\n"},
        {{"-c"}, "-", "-", "-", "-", "-", 1, "prog: option requires an argument -- c\n"},
        {{"-xc", "v"}, "v", "-", "-", "-", "-", 1, "prog: invalid option -- x\n"},
        {{"--version"}, "-", "-", "-", "-", "-", 8, nullptr},
    };
    for (auto &c : cases) {
        Parsed p = parse(c.args);
        std::string where;
        // where joins the arguments with spaces so that each failed check names its case.
        for (auto &a : c.args)
            where += a + " ";
        EXPECT_EQ(p.c, c.c) << where;
        EXPECT_EQ(p.d, c.d) << where;
        EXPECT_EQ(p.l, c.l) << where;
        EXPECT_EQ(p.H, c.H) << where;
        EXPECT_EQ(p.T, c.T) << where;
        EXPECT_EQ(p.errors, c.errors) << where;
        // A null err skips the message check, as in the "--version" case, where only the error
        // count of 8 is checked.
        if (c.err) {
            EXPECT_EQ(p.err, c.err) << where;
        }
    }
}

TEST(Options, HelpLaterIsParsedAsLetters)
{
    // Only the first argument can be -help; later it is h, e, l with value "p".
    Parsed p = parse({"-c", "x", "-help"});
    EXPECT_EQ(p.l, "p");
    EXPECT_EQ(p.errors, 2);
}

} // namespace
