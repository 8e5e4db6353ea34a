// Text helpers of the server core: ASCII case folding, srv_list_contains,
// srv_list_item, Base64 (RFC 4648), font families and srv_log_escape.
#include "web/webd2/srv_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool contains(const char *list, const char *word)
{
    return srv_list_contains(list, word, strlen(word)) == 1;
}

std::vector<std::string> items(const char *text)
{
    std::vector<std::string> out;
    size_t len;
    for (const char *p = srv_list_item(text, &len); p; p = srv_list_item(p + len, &len))
        out.emplace_back(p, len);
    EXPECT_EQ(len, 0u);
    return out;
}

std::string encode(const std::string &data)
{
    std::string out(srv_base64_length(data.size()), '?');
    size_t n = srv_base64_encode(data.data(), data.size(), out.data());
    EXPECT_EQ(n, out.size());
    return out;
}

// Decoded text, or "<invalid>" for a result of 0.
std::string decode(const std::string &text)
{
    std::string out(text.size() / 4 * 3 + 1, '\x7f');
    size_t n = srv_base64_decode(text.data(), text.size(), out.data());
    EXPECT_EQ(srv_base64_decode(text.data(), text.size(), nullptr), n) << text;
    if (n == 0)
        return "<invalid>";
    EXPECT_EQ(out[n], '\x7f') << "wrote beyond the decoded length";
    return out.substr(0, n);
}

TEST(SrvTextList, ContainsExactWords)
{
    EXPECT_TRUE(contains("a b c", "b"));
    EXPECT_TRUE(contains("alpha,beta, gamma", "gamma"));
    EXPECT_TRUE(contains(" ,alpha", "alpha"));
    EXPECT_TRUE(contains("alpha\tbeta", "beta"));
    EXPECT_TRUE(contains("x", "x"));
}

TEST(SrvTextList, ContainsRejects)
{
    EXPECT_FALSE(contains("alpha beta", "alp"));      // a prefix
    EXPECT_FALSE(contains("alpha beta", "alphabet")); // longer
    EXPECT_FALSE(contains("alpha beta", "Alpha"));    // case-sensitive
    EXPECT_FALSE(contains("alpha beta", "ha"));       // a suffix
    EXPECT_FALSE(contains("", "a"));
    EXPECT_FALSE(contains(" , ", "a"));
    EXPECT_FALSE(contains("a b", "a b")); // a separator inside the word
    EXPECT_EQ(srv_list_contains(nullptr, "a", 1), 0);
    EXPECT_EQ(srv_list_contains("a", nullptr, 0), 0);
    EXPECT_EQ(srv_list_contains("a b", "", 0), 0);
    // The length counts, not a terminating NUL of the word.
    EXPECT_EQ(srv_list_contains("ab abc", "abcdef", 3), 1);
    EXPECT_EQ(srv_list_contains("ab abcd", "abcdef", 3), 0);
}

TEST(SrvTextList, Items)
{
    EXPECT_EQ(items("a b,c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(items("  ,, one ,two,,\tthree  "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(items(""), std::vector<std::string>{});
    EXPECT_EQ(items(" , \t,"), std::vector<std::string>{});
    size_t len = 99;
    EXPECT_EQ(srv_list_item(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    const char *text = ", word";
    EXPECT_EQ(srv_list_item(text, &len), text + 2);
    EXPECT_EQ(len, 4u);
}

TEST(Base64, Rfc4648Vectors)
{
    const char *vectors[][2] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto &v : vectors) {
        EXPECT_EQ(encode(v[0]), v[1]);
        EXPECT_EQ(decode(v[1]), v[0]);
    }
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(srv_base64_decode("", 0, nullptr), 0u); // empty is not valid input
}

TEST(Base64, Length)
{
    EXPECT_EQ(srv_base64_length(0), 0u);
    EXPECT_EQ(srv_base64_length(1), 4u);
    EXPECT_EQ(srv_base64_length(2), 4u);
    EXPECT_EQ(srv_base64_length(3), 4u);
    EXPECT_EQ(srv_base64_length(4), 8u);
    EXPECT_EQ(srv_base64_length(24), 32u); // a user-agent id
}

TEST(Base64, AllByteValuesAndAlphabet)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += (char)i;
    std::string text = encode(all);
    EXPECT_EQ(decode(text), all);
    EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(decode("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64, RoundTripRandom)
{
    std::mt19937 rng(4648);
    for (size_t n = 0; n < 200; n++) {
        std::string data(n, '\0');
        for (char &c : data)
            c = (char)(rng() & 0xff);
        std::string text = encode(data);
        ASSERT_EQ(text.size(), srv_base64_length(n));
        if (n) {
            ASSERT_EQ(decode(text), data);
        }
    }
}

TEST(Base64, InvalidInput)
{
    const char *bad[] = {
        "Zg",         // not a multiple of 4
        "Zg=",        // not a multiple of 4
        "Zm9vY",      // not a multiple of 4
        "Z===",       // three "="
        "====",       // padding only
        "Zg=a",       // "=" not at the end
        "Z=g=",       // "=" not at the end
        "=Zg=",       //
        "Zg==Zg==",   // padding inside
        "Zm9vYg==\n", // a line break
        "Zm9v\nYg==", // a line break inside (length 9)
        "Zm9 ",       // a blank
        " Zm9",       //
        "Zm8-",       // the URL-safe alphabet
        "Zm8_",       //
        "Zm8.",       //
        "Zm8\x80",    // a byte above 0x7f
    };
    for (const char *t : bad)
        EXPECT_EQ(decode(t), "<invalid>") << t;
    EXPECT_EQ(srv_base64_decode("Zm9v", 3, nullptr), 0u);
    EXPECT_EQ(srv_base64_decode(std::string("Zm\0v", 4).data(), 4, nullptr), 0u); // a NUL
    EXPECT_EQ(srv_base64_decode(nullptr, 4, nullptr), 0u);
}

TEST(Base64, DecodedLengthOnly)
{
    EXPECT_EQ(srv_base64_decode("Zm9vYmFy", 8, nullptr), 6u);
    EXPECT_EQ(srv_base64_decode("Zm9vYmE=", 8, nullptr), 5u);
    EXPECT_EQ(srv_base64_decode("Zm9vYg==", 8, nullptr), 4u);
    // A length argument shorter than the text decodes only that part.
    EXPECT_EQ(srv_base64_decode("Zm9vYmFy", 4, nullptr), 3u);
}

TEST(Base64, NonZeroPaddingBitsAccepted)
{
    // RFC 4648 3.5 lets decoders ignore them; "Zh==" decodes like "Zg==".
    EXPECT_EQ(decode("Zh=="), "f");
    EXPECT_EQ(decode("Zm9="), "fo");
}

TEST(SrvIeq, CompareTable)
{
    using namespace std::string_view_literals;
    struct {
        std::string_view a, b;
        bool eq, prefix; // srv_ieq(a, b), srv_ieq_prefix(a, b)
    } cases[] = {
        {"Content-Length", "content-length", true, true},
        {"CONSOLE", "console", true, true},
        {"", "", true, true},
        {"syslog", "", false, true},
        {"", "x", false, false},
        {"Password", "Pass", false, true},
        {"Pass", "Password", false, false},
        {"abc", "abd", false, false},
        {"a\0b"sv, "A\0B"sv, true, true}, // NUL bytes do not end the text
        {"a\0b"sv, "a"sv, false, true},
        {"@[\\]^_", "`{|}~\x7f", false, false}, // neighbours of the letters differ by 0x20 too
        {"\xc3\x89", "\xc3\xa9", false, false}, // UTF-8 E and e with acute accent
        {"\xc0", "\xe0", false, false},         // Latin-1 A and a with grave accent
        {"\xc0", "\xc0", true, true},
        {"stra\xdf!", "STRA\xdf!", true, true}, // a byte above 0x7f stands for itself
        {"k", "\xe2\x84\xaa", false, false},    // the Kelvin sign is no K
    };
    for (const auto &c : cases) {
        EXPECT_EQ(srv_ieq(c.a, c.b), c.eq) << '"' << c.a << "\" \"" << c.b << '"';
        EXPECT_EQ(srv_ieq(c.b, c.a), c.eq) << '"' << c.b << "\" \"" << c.a << '"';
        EXPECT_EQ(srv_ieq_prefix(c.a, c.b), c.prefix) << '"' << c.a << "\" \"" << c.b << '"';
    }
    EXPECT_TRUE(srv_ieq_suffix("main.JS", ".js"));
    EXPECT_TRUE(srv_ieq_suffix(".css", ".CSS"));
    EXPECT_FALSE(srv_ieq_suffix("js", ".js"));
    EXPECT_FALSE(srv_ieq_suffix("main.jsx", ".js"));
    static_assert(srv_ieq("AllowDlg", "allowdlg") && !srv_ieq("Allow", "Deny"));
}

TEST(SrvIeq, OnlyAsciiLettersFold)
{
    for (int i = 0; i < 256; i++) {
        char c = (char)i;
        bool upper = i >= 'A' && i <= 'Z';
        EXPECT_EQ(srv_lower_ascii(c), upper ? (char)(i + 32) : c) << i;
        for (int j = 0; j < 256; j++) {
            char d = (char)j;
            bool same = i == j || (upper && j == i + 32) || (j >= 'A' && j <= 'Z' && i == j + 32);
            ASSERT_EQ(srv_ieq(std::string_view(&c, 1), std::string_view(&d, 1)), same) << i << " " << j;
        }
    }
    EXPECT_EQ(srv_lower_ascii("Vestiline-KORVAN \xc3\x84\xc3\xa4 [Z]"),
              "vestiline-korvan \xc3\x84\xc3\xa4 [z]");
    EXPECT_EQ(srv_lower_ascii(""), "");
}

TEST(SrvFontFamily, MapTable)
{
    struct {
        const char *face;
        const char *family;
    } cases[] = {
        {"Serif", "serif"},
        {"SERIF", "serif"},
        {"SansSerif", "sans-serif"},
        {"sansserif", "sans-serif"},
        {"Dialog", "sans-serif"},
        {"Monospaced", "monospace"},
        {"DialogInput", "monospace"},
        {"dialoginput", "monospace"},
        {"Arial", "Arial"},
        {"Serif ", "Serif "},
        {"Sans Serif", "Sans Serif"},
        {"", ""},
        {"monospace", "monospace"},
        {"DIALOG", "sans-serif"},
        {"Dialog\xc4\xb1nput", "Dialog\xc4\xb1nput"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(srv_font_family(c.face), c.family) << '"' << c.face << '"';
    // An unknown name comes back as the very text given, not a copy.
    std::string face = "Courier New";
    EXPECT_EQ(srv_font_family(face).data(), face.data());
}

} // namespace

// ---------------------------------------------------------------- log texts

TEST(SrvLogEscape, OneEscapePerRefusedByte)
{
    const std::string nul(1, '\0');
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"alice", "alice"},
        {"", ""},
        {"a b~!\"'", "a b~!\"'"},
        // A line break can never start a forged line.
        {"x\nS1: forged", "x\\x0aS1: forged"},
        {"x\r\nS1: forged", "x\\x0d\\x0aS1: forged"},
        {"a" + nul + "b", "a\\x00b"},
        {"\t", "\\x09"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x7f", "\\x7f"},
        // The backslash itself, so that "\x0a" in the log is never taken
        // for a line feed someone sent.
        {"a\\x0ab", "a\\x5cx0ab"},
        // Well-formed UTF-8 stays readable.
        {"J\xc3\xbcrgen", "J\xc3\xbcrgen"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},         // U+20AC
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // U+1F600
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},         // U+FFFD
        // C1 controls, separators and bidirectional controls do not.
        {"\xc2\x85", "\\xc2\\x85"},         // U+0085 next line
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"}, // U+009B CSI
        {"\xc2\xa0", "\xc2\xa0"},           // U+00A0 stays
        {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"}, // U+2028
        {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"}, // U+2029
        {"\xe2\x80\xae", "\\xe2\\x80\\xae"}, // U+202E
        {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"}, // U+2066
        {"\xe2\x80\xa7", "\xe2\x80\xa7"},   // U+2027 stays
        // Malformed UTF-8: every byte on its own.
        {"\x80", "\\x80"},
        {"\xc3", "\\xc3"},
        {"\xc3(", "\\xc3("},
        {"\xc0\xaf", "\\xc0\\xaf"},         // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"}, // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (auto &c : cases)
        EXPECT_EQ(srv_log_escape(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(SrvLogEscape, EveryByteValue)
{
    for (int b = 0; b < 256; b++) {
        std::string out = srv_log_escape(std::string(1, (char)b));
        bool plain = b >= 0x20 && b < 0x7f && b != '\\';
        if (plain) {
            EXPECT_EQ(out, std::string(1, (char)b));
        } else {
            char want[5];
            snprintf(want, sizeof want, "\\x%02x", b);
            EXPECT_EQ(out, want);
        }
        for (char ch : out)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << b;
    }
}

TEST(SrvLogEscape, Bounded)
{
    EXPECT_EQ(srv_log_escape(std::string(300, 'a')), std::string(SRV_LOG_TEXT_MAX, 'a') + "...");
    EXPECT_EQ(srv_log_escape(std::string(SRV_LOG_TEXT_MAX, 'a')), std::string(SRV_LOG_TEXT_MAX, 'a'));
    EXPECT_EQ(srv_log_escape("abcdef", 4), "abcd...");
    EXPECT_EQ(srv_log_escape("abcd", 4), "abcd");
    // An escape or a character is never cut.
    EXPECT_EQ(srv_log_escape("ab\n", 4), "ab...");
    EXPECT_EQ(srv_log_escape("abc\xc3\xbc", 4), "abc...");
    EXPECT_EQ(srv_log_escape("\n\n", 5), "\\x0a...");
    EXPECT_EQ(srv_log_escape("abc", 0), "...");
    // A long text of line feeds stays within the bound.
    std::string lf = srv_log_escape(std::string(100000, '\n'));
    EXPECT_LE(lf.size(), SRV_LOG_TEXT_MAX + 3);
    EXPECT_EQ(lf.find('\n'), std::string::npos);
}
