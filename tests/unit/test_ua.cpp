// User-Agent classification and UTF-8 helpers.
#include "web/webd2/srv_ua.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

// One row of the classification table: a label shown in failure traces, the User-Agent text, and
// the four fields expected back, where a null expectation means the field must come back absent.
struct ua_case {
    const char *what;
    const char *ua;
    const char *browser; // null: absent
    const char *browser_version;
    const char *os;
    const char *os_version;
};

// Renders a pointer and length as a string, with a marker for null, so that EXPECT_EQ tells an
// absent field from an empty one. For example, "Wget/ (Linux)" must give a null version, and that
// prints as "<null>", not "".
std::string text(const char *p, uint32_t n)
{
    return p ? std::string(p, n) : std::string("<null>");
}

// Gives the expected side the same null marker as text(), so a null expectation only matches a
// null result.
const char *str(const char *p)
{
    return p ? p : "<null>";
}

// Classifies one row, compares all four fields, then checks the rules that hold for every result:
// an absent browser or OS has length 0, and any version span lies wholly inside the input bytes.
void check(const ua_case &c)
{
    // The table runs as one test, so the label and input are attached to every failure message to
    // show which row broke.
    SCOPED_TRACE(std::string(c.what) + ": " + c.ua);
    http_ua_info info;
    // The length excludes the terminating NUL; the same len bounds the version spans checked
    // below.
    size_t len = strlen(c.ua);
    http_ua_classify(c.ua, len, &info);
    EXPECT_EQ(text(info.browser, info.browser_len), str(c.browser));
    EXPECT_EQ(text(info.browser_version, info.browser_version_len), str(c.browser_version));
    EXPECT_EQ(text(info.os, info.os_len), str(c.os));
    EXPECT_EQ(text(info.os_version, info.os_version_len), str(c.os_version));
    // Absent items are null with length 0; versions point into the text.
    if (!info.browser) {
        EXPECT_EQ(info.browser_len, 0u);
    }
    if (!info.os) {
        EXPECT_EQ(info.os_len, 0u);
    }
    // A version must be a slice of the input itself, so its start may not precede c.ua and its end
    // may not pass c.ua + len.
    if (info.browser_version) {
        EXPECT_GE(info.browser_version, c.ua);
        EXPECT_LE(info.browser_version + info.browser_version_len, c.ua + len);
    } else {
        EXPECT_EQ(info.browser_version_len, 0u);
    }
    if (info.os_version) {
        EXPECT_GE(info.os_version, c.ua);
        EXPECT_LE(info.os_version + info.os_version_len, c.ua + len);
    } else {
        EXPECT_EQ(info.os_version_len, 0u);
    }
}

// The upper rows are real browser strings; the lower rows pin down the parser's rules. They show
// that the last slash of the first token splits name from version ("a/b/1.0"). They show that an
// empty version is reported as absent, and that the comment is only read after exactly one blank.
// They also show that Version/ counts only after Safari, and that a later Chrome-like token
// replaces an earlier Edg.
const ua_case ua_cases[] = {
    // Typical strings and their classification.
    {"Chrome on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     "Chrome", "120.0.0.0", "Windows", "10.0"},
    {"Edge on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
     "Edge", "120.0.0.0", "Windows", "10.0"},
    {"Safari on macOS",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.1 Safari/605.1.15",
     "Safari", "17.1", "macOS", "10_15_7"},
    {"Pixel 8",
     "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.6099.144 Mobile Safari/537.36",
     "Chrome", "120.0.6099.144", "Android", "14"},
    {"curl", "curl/8.4.0", "curl", "8.4.0", nullptr, nullptr},
    {"iPad Safari",
     "Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.1 Mobile/15E148 Safari/604.1",
     "Safari", "17.1", "iPadOS", "17_1"},
    {"IE 10", "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2; Trident/6.0)", "IE", "10.0", "Windows",
     "6.2"},
    {"IE 11", "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko", "IE", "11.0", "Windows",
     "10.0"},

    // Current browsers.
    {"IE 11 WOW64", "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko", "IE", "11.0",
     "Windows", "6.1"},
    {"Firefox on Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
     "Firefox", "121.0", "Windows", "10.0"},
    {"Firefox on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox",
     "121.0", "Linux", nullptr},
    {"Firefox on Ubuntu", "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
     "Firefox", "121.0", "Linux", nullptr},
    {"Firefox on macOS",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox",
     "121.0", "macOS", "10.15"},
    {"Chrome on macOS",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     "Chrome", "120.0.0.0", "macOS", "10_15_7"},
    {"Chrome on Linux",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36",
     "Chrome", "120.0.0.0", "Linux", nullptr},
    {"Chrome OS",
     "Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     "Chrome", "120.0.0.0", "Chrome OS", "14541.0.0"},
    {"Opera",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
     "Safari/537.36 OPR/106.0.0.0",
     "Opera", "106.0.0.0", "Windows", "10.0"},
    {"Opera Presto", "Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18", "Opera", "9.80",
     "Windows", "6.1"},
    {"Edge Legacy",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/70.0.3538.102 Safari/537.36 Edge/18.19045",
     "Edge", "18.19045", "Windows", "10.0"},
    {"Safari on iPhone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
     "like Gecko) Version/17.1.2 Mobile/15E148 Safari/604.1",
     "Safari", "17.1.2", "iOS", "17_1_2"},
    {"Chrome on iPhone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
     "Chrome", "120.0.6099.119", "iOS", "17_1"},
    {"Firefox on iPhone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
     "like Gecko) FxiOS/121.0 Mobile/15E148 Safari/605.1.15",
     "Firefox", "121.0", "iOS", "17_1"},
    {"Edge on iPhone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) EdgiOS/120.0.2210.126 Version/17.0 Mobile/15E148 Safari/604.1",
     "Edge", "120.0.2210.126", "iOS", "17_1"},
    {"Safari on iPad, desktop mode",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
     "like Gecko) Version/17.1 Safari/605.1.15",
     "Safari", "17.1", "macOS", "10_15_7"},
    {"Chrome on Android, reduced",
     "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Mobile Safari/537.36",
     "Chrome", "120.0.0.0", "Android", "10"},
    {"Samsung Internet",
     "Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
     "SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
     "Chrome", "115.0.0.0", "Android", "13"},
    {"Firefox on Android", "Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Firefox",
     "121.0", "Android", "14"},
    {"Firefox on FreeBSD", "Mozilla/5.0 (X11; FreeBSD amd64; rv:109.0) Gecko/20100101 Firefox/115.0",
     "Firefox", "115.0", "FreeBSD", nullptr},
    {"Firefox on OpenBSD", "Mozilla/5.0 (X11; OpenBSD amd64; rv:109.0) Gecko/20100101 Firefox/109.0",
     "Firefox", "109.0", "OpenBSD", nullptr},
    {"Chrome on OpenBSD 7.4",
     "Mozilla/5.0 (X11; OpenBSD 7.4 amd64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/118.0.0.0 Safari/537.36",
     "Chrome", "118.0.0.0", "OpenBSD", "7.4"},

    {"Chromium on Linux",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chromium/119.0.6045.199 Chrome/119.0.6045.199 Safari/537.36",
     "Chrome", "119.0.6045.199", "Linux", nullptr},
    {"Edge 12",
     "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/42.0.2311.135 Safari/537.36 Edge/12.10136",
     "Edge", "12.10136", "Windows", "10.0"},

    // Edge cases of the algorithm.
    {"empty", "", nullptr, nullptr, nullptr, nullptr},
    {"no slash", "Mozilla", nullptr, nullptr, nullptr, nullptr},
    {"slash first", "/5.0 (Windows NT 10.0) Chrome/1", nullptr, nullptr, nullptr, nullptr},
    {"leading blank", " Mozilla/5.0 (Windows NT 10.0)", nullptr, nullptr, nullptr, nullptr},
    {"Mozilla only", "Mozilla/5.0", nullptr, nullptr, nullptr, nullptr},
    {"product, empty version", "Wget/ (Linux)", "Wget", nullptr, "Linux", nullptr},
    {"last slash splits", "a/b/1.0", "a/b", "1.0", nullptr, nullptr},
    {"mozilla any case", "MOZILLA/5.0 (Windows NT 10.0) Firefox/1", "Firefox", "1", "Windows", "10.0"},
    {"comment needs one blank", "Mozilla/5.0  (Windows NT 10.0) Firefox/1", "Firefox", "1", nullptr, nullptr},
    {"comment unterminated", "Mozilla/5.0 (Windows NT 10.0", nullptr, nullptr, "Windows", "10.0"},
    {"later digit replaces browser version", "Mozilla/5.0 (MSIE 9.0 10.0)", "IE", "10.0", nullptr, nullptr},
    {"rv: only for a browser version", "Mozilla/5.0 (rv:5.0)", nullptr, nullptr, nullptr, nullptr},
    {"Linux after Android", "Mozilla/5.0 (Android 14; Linux)", nullptr, nullptr, "Android", "14"},
    {"mac needs four bytes", "Mozilla/5.0 (Mac 10)", nullptr, nullptr, nullptr, nullptr},
    {"Version without Safari", "Mozilla/5.0 (X11) Version/17.1", nullptr, nullptr, nullptr, nullptr},
    {"Safari without version", "Mozilla/5.0 (X11) Safari/", "Safari", nullptr, nullptr, nullptr},
    {"Version after Safari ignored", "Mozilla/5.0 (X11) Safari/1 Version/2", "Safari", "1", nullptr, nullptr},
    {"comments skipped", "Mozilla/5.0 (X11) Foo (Chrome/1 x) Bar/2", nullptr, nullptr, nullptr, nullptr},
    {"no comment", "Mozilla/5.0 Chrome/99", "Chrome", "99", nullptr, nullptr},
    {"cr needs three bytes", "Mozilla/5.0 (X11) cr/1", nullptr, nullptr, nullptr, nullptr},
    {"CriOS", "Mozilla/5.0 (X11) CriOS/2 Safari/1", "Chrome", "2", nullptr, nullptr},
    {"Chrome before Safari wins", "Mozilla/5.0 (X11) Chrome/2 Safari/1 Version/3", "Chrome", "2", nullptr,
     nullptr},
    {"the last Chrome-like token wins", "Mozilla/5.0 (X11) Edg/1 Chrome/2", "Chrome", "2", nullptr, nullptr},
    {"Firefox by fx", "Mozilla/5.0 (X11) FxiOS/9", "Firefox", "9", nullptr, nullptr},
    {"fx needs three bytes", "Mozilla/5.0 (X11) fx/9", nullptr, nullptr, nullptr, nullptr},
};

// EXPECT rather than ASSERT inside check() means every row is run even after one fails.
TEST(UaClassify, Table)
{
    for (const ua_case &c : ua_cases)
        check(c);
}

// Checks, for every prefix length of one string, that no version span reaches past the given
// length. Fixed cut points then show a field appearing only once its bytes are inside the length.
TEST(UaClassify, LengthBoundsTheText)
{
    // Only the first len bytes count; nothing beyond them is read (AddressSanitizer
    // checks the copy, which is exactly len bytes long).
    const char *full = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/121.0";
    // n runs from 0 up to and including the full length, so both the empty text and the whole text
    // are tried.
    for (size_t n = 0; n <= strlen(full); n++) {
        // At least one byte is allocated, so the buffer is real even for n = 0. The classifier is
        // told n, not the allocation size, and the copy has no terminating NUL.
        std::unique_ptr<char[]> copy(new char[n ? n : 1]);
        memcpy(copy.get(), full, n);
        http_ua_info info;
        http_ua_classify(copy.get(), n, &info);
        if (info.browser_version) {
            EXPECT_LE(info.browser_version + info.browser_version_len, copy.get() + n);
        }
        if (info.os_version) {
            EXPECT_LE(info.os_version + info.os_version_len, copy.get() + n);
        }
    }
    http_ua_info info;
    // Sixteen bytes stop inside "Windows", so no OS may be reported.
    http_ua_classify(full, 16, &info); // "Mozilla/5.0 (Win"
    EXPECT_EQ(info.os, nullptr);
    // Twenty-four bytes hold "Windows NT " but no digits after it, so the OS is found while its
    // version stays null.
    http_ua_classify(full, 24, &info); // "Mozilla/5.0 (Windows NT "
    EXPECT_EQ(text(info.os, info.os_len), "Windows");
    EXPECT_EQ(info.os_version, nullptr);
    // A null text with a nonzero length must give no browser rather than be read.
    http_ua_classify(nullptr, 10, &info);
    EXPECT_EQ(info.browser, nullptr);
}

// Feeds 2000 random byte strings to the classifier and checks only the span rules, not the fields
// found.
TEST(UaClassify, RandomBytesStayInBounds)
{
    // The fixed seed makes every run see the same strings, so a failure can be reproduced.
    std::mt19937 rng(33);
    // The pool mixes the tokens the classifier searches for with separators and two high bytes, so
    // random draws often form partial or broken matches.
    const char pool[] = "Mozilla/5.0 ( ) ; Windows Linux Mac iPad Android CrOS MSIE Trident/7.0 rv:1 "
                        "Chrome/1 Safari/2 Version/3 Edg/4 OPR/5 Firefox/6 10.0 x\x80\xff";
    for (int round = 0; round < 2000; round++) {
        // Lengths range from 0 to 119, which includes the empty text.
        size_t n = rng() % 120;
        std::unique_ptr<char[]> buf(new char[n ? n : 1]);
        for (size_t i = 0; i < n; i++)
            buf[i] = pool[rng() % (sizeof pool - 1)];
        http_ua_info info;
        http_ua_classify(buf.get(), n, &info);
        // The same three checks apply to both version spans.
        for (auto [p, l] : {std::pair{info.browser_version, info.browser_version_len},
                            std::pair{info.os_version, info.os_version_len}}) {
            if (p) {
                EXPECT_GE(p, buf.get());
                EXPECT_LE(p + l, buf.get() + n);
                // A reported version is never empty; an empty one must come back as null, as the
                // "product, empty version" row also requires.
                EXPECT_GT(l, 0u);
            }
        }
    }
}

// ---------------------------------------------------------------- UTF-8

int count(const std::string &s)
{
    // Passes the string's size rather than relying on a terminator, so embedded NUL bytes reach
    // utf8_count.
    return utf8_count(s.data(), s.size());
}

TEST(Utf8Count, TextExamples)
{
    // Two bytes, one character.
    EXPECT_EQ(count("\xC3\xA4"), 1);
    // The text refuses the lead byte 0xE0 altogether; RFC 3629 accepts it with
    // a second byte A0..BF, so U+0905 counts as one character.
    EXPECT_EQ(count("\xE0\xA4\x85"), 1);
}

// Covers the smallest and largest code point of each sequence length, plus the edges around the
// surrogate range.
TEST(Utf8Count, Valid)
{
    EXPECT_EQ(count(""), 0);
    // A null pointer with length 0 is the empty text and counts 0.
    EXPECT_EQ(utf8_count(nullptr, 0), 0);
    EXPECT_EQ(count("hello"), 5);
    EXPECT_EQ(count("\x7F"), 1);
    EXPECT_EQ(count("\xC2\x80"), 1);         // U+0080
    EXPECT_EQ(count("\xDF\xBF"), 1);         // U+07FF
    EXPECT_EQ(count("\xE0\xA0\x80"), 1);     // U+0800
    EXPECT_EQ(count("\xE2\x82\xAC"), 1);     // U+20AC
    EXPECT_EQ(count("\xED\x9F\xBF"), 1);     // U+D7FF
    EXPECT_EQ(count("\xEE\x80\x80"), 1);     // U+E000
    EXPECT_EQ(count("\xEF\xBF\xBF"), 1);     // U+FFFF
    // Four-byte sequences count 2, so the result is a length in UTF-16 code units, not in code
    // points.
    EXPECT_EQ(count("\xF0\x90\x80\x80"), 2); // U+10000: two UTF-16 code units
    EXPECT_EQ(count("\xF0\x9F\x98\x80"), 2); // U+1F600
    EXPECT_EQ(count("\xF3\xBF\xBF\xBF"), 2); // U+FFFFF
    EXPECT_EQ(count("\xF4\x8F\xBF\xBF"), 2); // U+10FFFF
    EXPECT_EQ(count("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z"), 6);
}

// Each rejected input yields -1 as a whole, whatever valid bytes precede the fault.
TEST(Utf8Count, Invalid)
{
    const char *bad[] = {
        "\x80",             // stray continuation
        "\xBF",             //
        "a\x80",            //
        "\xC0\x80",         // overlong NUL
        "\xC1\xBF",         // overlong
        "\xC2",             // cut off
        "\xC2\x41",         // bad continuation
        "\xC2\xC2\x80",     //
        "\xE0\x80\x80",     // overlong
        "\xE0\x9F\xBF",     // overlong
        "\xE2\x82",         // cut off
        "\xE2\x28\xA1",     // bad continuation
        "\xE2\x82\x28",     //
        "\xED\xA0\x80",     // surrogate U+D800
        "\xED\xBF\xBF",     // surrogate U+DFFF
        "\xF0\x80\x80\x80", // overlong
        "\xF0\x8F\xBF\xBF", // overlong
        "\xF0\x9F\x98",     // cut off
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80", //
        "\xF8\x88\x80\x80\x80",
        "\xFC\x84\x80\x80\x80\x80",
        "\xFE",
        "\xFF",
    };
    // PrintToString shows the raw bytes escaped in the failure message.
    for (const char *b : bad)
        EXPECT_EQ(count(b), -1) << testing::PrintToString(std::string(b));
    // The std::string length constructor is needed to keep the NUL inside the text; the NUL is
    // then rejected like any invalid byte.
    EXPECT_EQ(count(std::string("a\0b", 3)), -1); // a NUL byte
    // A byte count of 1 cuts the two-byte sequence in half.
    EXPECT_EQ(utf8_count("\xC3\xA4", 1), -1);     // cut off by the byte count
    // Only the first two bytes are examined, so the trailing character has no effect on the
    // result.
    EXPECT_EQ(utf8_count("ab\xC3\xA4", 2), 2);    // the rest is not looked at
    // A null pointer with a nonzero length is rejected rather than read.
    EXPECT_EQ(utf8_count(nullptr, 1), -1);
}

// An independent reference: decode by bit patterns, then check the shortest
// form, the range and the surrogates.
int ref_seq(const unsigned char *p, size_t n, int *units)
{
    // The caller guarantees n >= 1, so p[0] may be read. The return value is the number of bytes
    // consumed, with 0 meaning invalid, and units receives 1 or 2 UTF-16 code units.
    unsigned char c = p[0];
    *units = 1;
    // NUL is treated as invalid here, matching utf8_count's rejection of a NUL byte.
    if (c == 0)
        return 0;
    if (c < 0x80)
        return 1;
    size_t len;
    uint32_t cp;
    // The lead bit patterns 110xxxxx, 1110xxxx and 11110xxx fix the length. Lone continuation
    // bytes 80..BF and leads F8..FF fall through to the rejecting else.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the remaining length is invalid.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        // Every trailing byte must be of the form 10xxxxxx.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each trailing byte adds six bits. For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Indexed by sequence length, this gives the smallest code point that really needs that many
    // bytes. So C0 80 decodes to 0, which is below 0x80, and is rejected as overlong.
    static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    // F4 90 80 80 decodes to 0x110000, which is above the Unicode limit. ED A0 80 decodes to
    // 0xD800, which is a surrogate.
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *units = cp >= 0x10000 ? 2 : 1;
    return (int)len;
}

// Walks the text one sequence at a time, summing code units; a single bad sequence makes the whole
// result -1.
int ref_count(const std::string &s)
{
    // Bytes are read as unsigned so comparisons against 0x80 and above work.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t i = 0;
    int c = 0;
    while (i < s.size()) {
        int u;
        int n = ref_seq(p + i, s.size() - i, &u);
        if (n == 0)
            return -1;
        i += (size_t)n;
        c += u;
    }
    return c;
}

// ASSERT stops at the first disagreement and prints the offending byte values in decimal.
TEST(Utf8Count, AgreesWithReferenceOnAllShortSequences)
{
    // Every one- and two-byte text, every three-byte text with a lead byte
    // of 0xE0 or more, and four-byte texts with lead bytes F0..FF.
    for (int a = 0; a < 256; a++) {
        std::string s1(1, (char)a);
        ASSERT_EQ(count(s1), ref_count(s1)) << a;
        for (int b = 0; b < 256; b++) {
            std::string s2{(char)a, (char)b};
            ASSERT_EQ(count(s2), ref_count(s2)) << a << " " << b;
        }
    }
    // Lead bytes 0xE0 and up cover the three-byte overlong and surrogate edges and the four-byte
    // leads cut short, about two million strings.
    for (int a = 0xE0; a < 256; a++)
        for (int b = 0; b < 256; b++)
            for (int c = 0; c < 256; c++) {
                std::string s{(char)a, (char)b, (char)c};
                ASSERT_EQ(count(s), ref_count(s)) << a << " " << b << " " << c;
            }
    // The sample values sit on either side of the continuation-byte limits (7F/80, BF/C0) and of
    // the second-byte limits that F0 and F4 impose (8F/90, 9F/A0).
    const int some[] = {0x00, 0x3F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int a = 0xF0; a < 256; a++)
        for (int b = 0; b < 256; b++)
            for (int c : some)
                for (int d : some) {
                    std::string s{(char)a, (char)b, (char)c, (char)d};
                    ASSERT_EQ(count(s), ref_count(s)) << a << " " << b << " " << c << " " << d;
                }
}

// utf8_bytes(s, k) gives the byte length of the first k UTF-16 units, reading up to the
// terminating NUL. Here a, ä, € and the emoji end at bytes 1, 3, 6 and 10, and the emoji counts
// two units.
TEST(Utf8Bytes, Counts)
{
    const char *s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a ä € 😀 z
    EXPECT_EQ(utf8_bytes(s, 0), 0);
    EXPECT_EQ(utf8_bytes(s, 1), 1);
    EXPECT_EQ(utf8_bytes(s, 2), 3);
    EXPECT_EQ(utf8_bytes(s, 3), 6);
    // Four units would end halfway through the emoji's pair, so the answer stops before it at 6
    // bytes.
    EXPECT_EQ(utf8_bytes(s, 4), 6); // the four-byte character is not split
    EXPECT_EQ(utf8_bytes(s, 5), 10);
    EXPECT_EQ(utf8_bytes(s, 6), 11);
    // The whole text is only 6 units, so asking for 7 fails.
    EXPECT_EQ(utf8_bytes(s, 7), -1); // the text ends first
}

TEST(Utf8Bytes, EndsAndInvalid)
{
    EXPECT_EQ(utf8_bytes("ab", 3), -1); // more characters asked for than there are
    EXPECT_EQ(utf8_bytes("ab", 2), 2);
    EXPECT_EQ(utf8_bytes("", 0), 0);
    EXPECT_EQ(utf8_bytes("", 1), -1);
    EXPECT_EQ(utf8_bytes("a\xC0\x80", 2), -1);
    // Invalid bytes after the requested count are never examined.
    EXPECT_EQ(utf8_bytes("a\xC0\x80", 1), 1); // not reached
    EXPECT_EQ(utf8_bytes("a\xED\xA0\x80", 2), -1);
    // The NUL terminator cuts the three-byte sequence short.
    EXPECT_EQ(utf8_bytes("\xE2\x82", 1), -1); // cut off by the NUL
    EXPECT_EQ(utf8_bytes("\xF0\x9F\x98", 2), -1);
    // A negative count is rejected.
    EXPECT_EQ(utf8_bytes("ab", -1), -1);
    EXPECT_EQ(utf8_bytes(nullptr, 1), -1);
    // A null pointer with a count of 0 asks for nothing and gives 0.
    EXPECT_EQ(utf8_bytes(nullptr, 0), 0);
}

// Builds random texts from valid pieces and checks that utf8_bytes and utf8_count undo each other.
TEST(Utf8Bytes, InverseOfCount)
{
    // The fixed seed keeps the texts the same on every run.
    std::mt19937 rng(3629);
    // The pieces cover each sequence length, including the edge code points U+07FF, U+0800, U+D7FF
    // and U+10FFFF.
    const char *pieces[] = {"a",
                            "Z",
                            "\xC3\xA4",
                            "\xDF\xBF",
                            "\xE2\x82\xAC",
                            "\xE0\xA0\x80",
                            "\xED\x9F\xBF",
                            "\xF0\x9F\x98\x80",
                            "\xF4\x8F\xBF\xBF"};
    for (int round = 0; round < 500; round++) {
        std::string s;
        // Zero to nineteen pieces, so the empty text is among the cases.
        int pieces_n = (int)(rng() % 20);
        for (int i = 0; i < pieces_n; i++)
            s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        int c = count(s);
        ASSERT_EQ(c, ref_count(s));
        // Asking for the full unit count must take exactly the whole string.
        ASSERT_EQ(utf8_bytes(s.c_str(), c), (int)s.size());
        // Asking for one unit more than exists must fail.
        ASSERT_EQ(utf8_bytes(s.c_str(), c + 1), -1);
        // Every prefix count maps to a byte length that counts back to at most it.
        for (int k = 0; k <= c; k++) {
            int b = utf8_bytes(s.c_str(), k);
            ASSERT_GE(b, 0);
            int back = utf8_count(s.data(), (size_t)b);
            // Counting back can fall one short when k lands inside a two-unit character. For the
            // text "😀" with k = 1, b is 0, which counts back to 0.
            ASSERT_TRUE(back == k || back == k - 1) << k;
        }
    }
}

} // namespace
