// Text helpers of the server core: srv_list_contains,
// srv_list_item and Base64 (RFC 4648).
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

} // namespace
