// DES and the start-service password encipherment: the standard's known
// answers in both directions, the d3des string-to-key routine, the block
// and padding rules of the enciphered password, and the decipher side
// against every kind of malformed text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vest/util/des.h"

namespace {

std::string unhex(std::string_view h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

std::string tohex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::string encrypt_hex(std::string_view key, std::string_view plain)
{
    std::string k = unhex(key), p = unhex(plain);
    des_schedule ks;
    des_set_key(&ks, u8(k));
    uint8_t out[DES_BLOCK];
    des_encrypt_block(&ks, u8(p), out);
    return tohex(out, sizeof out);
}

std::string decrypt_hex(std::string_view key, std::string_view cipher)
{
    std::string k = unhex(key), c = unhex(cipher);
    des_schedule ks;
    des_set_key(&ks, u8(k));
    uint8_t out[DES_BLOCK];
    des_decrypt_block(&ks, u8(c), out);
    return tohex(out, sizeof out);
}

std::string key_hex(std::string_view text)
{
    uint8_t key[DES_BLOCK];
    des_string_to_key(text, key);
    return tohex(key, sizeof key);
}

// ---------------------------------------------------------------- single DES

struct kat {
    const char *what, *key, *plain, *cipher;
};

// Known answers of the DES validation tables (NIST SP 800-17: variable
// plaintext, variable key, permutation and substitution tests) and of the
// published worked examples.
const kat KATS[] = {
    {"variable plaintext, bit 1", "0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"variable plaintext, bit 2", "0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"variable plaintext, bit 3", "0101010101010101", "2000000000000000", "2e8653104f3834ea"},
    {"variable plaintext, bit 64", "0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"variable key, bit 1", "8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"variable key, bit 2", "4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"permutation operation", "1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"substitution table 1", "7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"substitution table 2", "0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
    {"substitution table 3", "1c587f1c13924fef", "305532286d6f295a", "63fac0d034d9f793"},
    {"worked example", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"\"Now is t\"", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"d3des validation set", "0123456789abcdef", "0123456789abcde7", "c95744256a5ed31d"},
    {"all zero", "0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
    {"all one", "fefefefefefefefe", "ffffffffffffffff", "7359b2163e4edc58"},
};

TEST(Des, KnownAnswersEncrypt)
{
    for (const kat &k : KATS)
        EXPECT_EQ(encrypt_hex(k.key, k.plain), k.cipher) << k.what;
}

TEST(Des, KnownAnswersDecrypt)
{
    for (const kat &k : KATS)
        EXPECT_EQ(decrypt_hex(k.key, k.cipher), k.plain) << k.what;
}

TEST(Des, ParityBitsDoNotMatter)
{
    // The low bit of every key byte is a parity bit the key schedule drops.
    for (const kat &k : KATS) {
        std::string key = unhex(k.key);
        for (char &c : key)
            c ^= 1;
        EXPECT_EQ(encrypt_hex(tohex(u8(key), key.size()), k.plain), k.cipher) << k.what;
    }
}

TEST(Des, EncryptsInPlace)
{
    std::string k = unhex("133457799bbcdff1");
    std::string b = unhex("0123456789abcdef");
    des_schedule ks;
    des_set_key(&ks, u8(k));
    uint8_t buf[DES_BLOCK];
    memcpy(buf, b.data(), DES_BLOCK);
    des_encrypt_block(&ks, buf, buf);
    EXPECT_EQ(tohex(buf, DES_BLOCK), "85e813540f0ab405");
    des_decrypt_block(&ks, buf, buf);
    EXPECT_EQ(tohex(buf, DES_BLOCK), "0123456789abcdef");
}

TEST(Des, TwoKeyTripleDesWithEqualHalvesIsSingleDes)
{
    for (const kat &k : KATS) {
        std::string key2 = unhex(k.key) + unhex(k.key), p = unhex(k.plain);
        uint8_t out[DES_BLOCK];
        des_ede2_encrypt_block(u8(key2), u8(p), out);
        EXPECT_EQ(tohex(out, DES_BLOCK), k.cipher) << k.what;
    }
}

TEST(Des, TwoKeyTripleDesIsEncryptDecryptEncrypt)
{
    std::string k1 = "0123456789abcdef", k2 = "fedcba9876543210";
    std::string key = unhex(k1 + k2), p = unhex("4e6f772069732074");
    uint8_t out[DES_BLOCK];
    des_ede2_encrypt_block(u8(key), u8(p), out);
    std::string step = encrypt_hex(k1, "4e6f772069732074");
    step = decrypt_hex(k2, step);
    step = encrypt_hex(k1, step);
    EXPECT_EQ(tohex(out, DES_BLOCK), step);
    EXPECT_NE(step, encrypt_hex(k1, "4e6f772069732074"));
}

// ---------------------------------------------------------------- string to key

TEST(Des, StringToKey)
{
    // Expected keys computed with an independent DES (Python's Cryptodome)
    // following the d3des routine's steps.
    struct {
        const char *text, *key;
    } cases[] = {
        {"", "1a4d672dca6cb335"}, // one encryption of the default block
        {"A", "ab16ece6c1459903"},
        {"ABCDEFGH", "75f0d56c9aed2b75"},  // exactly one group
        {"ABCDEFGHI", "468b9159f5ab493b"}, // a second group of one
        {"ABCDEFGH12345678", "f060e15dcf52b992"},
        {"q7Rz0pLm3XvB9kTa", "c5686b6f5a0df0db"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key_hex(c.text), c.key) << c.text;
}

TEST(Des, StringToKeyMasksToSevenBits)
{
    EXPECT_EQ(key_hex("\xc1"), key_hex("A"));
    EXPECT_EQ(key_hex("\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9"), key_hex("ABCDEFGHI"));
    // 0x80 masks to 0, yet it is no end of the input: nine of them make a
    // second group and so a second encryption.
    EXPECT_EQ(key_hex(std::string(8, '\x80')), key_hex(""));
    EXPECT_NE(key_hex(std::string(9, '\x80')), key_hex(""));
}

TEST(Des, StringToKeyEndsAtZeroByte)
{
    EXPECT_EQ(key_hex(std::string("AB\0CD", 5)), key_hex("AB"));
    EXPECT_EQ(key_hex(std::string("\0XYZ", 4)), key_hex(""));
}

// ---------------------------------------------------------------- enciphered password

TEST(Des, EncipherKnownAnswers)
{
    struct {
        const char *challenge, *password, *hex;
    } cases[] = {
        {"q7Rz0pLm3XvB9kTa", "demo", "3f2b4b7b869f3ef9"},
        {"q7Rz0pLm3XvB9kTa", "", "288b816283910800"},
        {"q7Rz0pLm3XvB9kTa", "12345678", "3a3239e58b9dfa45288b816283910800"},
        {"ABCDEFGH12345678", "secret password!", "5a37f8991ac115d9292617a7d26010256c526a77a43f594e"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(des_encipher_password(c.challenge, c.password), c.hex) << c.password;
}

TEST(Des, EncipherLength)
{
    // One block per full 8 bytes, plus the last block that is always there.
    struct {
        size_t len, digits;
    } cases[] = {{0, 16}, {1, 16}, {7, 16}, {8, 32}, {9, 32}, {15, 32}, {16, 48}, {17, 48}, {64, 144}};
    for (const auto &c : cases) {
        std::string hex = des_encipher_password("challenge", std::string(c.len, 'p'));
        EXPECT_EQ(hex.size(), c.digits) << c.len;
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
}

TEST(Des, EncipherLastBlockPadding)
{
    // Decrypting the last block by hand shows the carried bytes, the zeros
    // and the count byte.
    struct {
        std::string password, last_block;
    } cases[] = {
        {"", "0000000000000008"},         {"a", "6100000000000007"},          {"abcdefg", "6162636465666701"},
        {"abcdefgh", "0000000000000008"}, {"abcdefghij", "696a000000000006"},
    };
    uint8_t key[DES_BLOCK];
    des_string_to_key("XyZ", key);
    std::string k = tohex(key, DES_BLOCK);
    for (const auto &c : cases) {
        std::string hex = des_encipher_password("XyZ", c.password);
        EXPECT_EQ(decrypt_hex(k, hex.substr(hex.size() - 16)), c.last_block) << c.password;
    }
}

TEST(Des, ChallengeChangesTheCipherText)
{
    EXPECT_NE(des_encipher_password("challengeA", "demo"), des_encipher_password("challengeB", "demo"));
    EXPECT_EQ(des_encipher_password("challengeA", "demo"), des_encipher_password("challengeA", "demo"));
}

TEST(Des, RoundTrips)
{
    std::vector<std::string> passwords = {"",
                                          "x",
                                          "demo",
                                          "1234567",
                                          "12345678",
                                          "123456789",
                                          std::string("a\0b", 3),
                                          "\xff\xfe\x80\x01",
                                          std::string(8, '\0'),
                                          std::string(300, 'z')};
    std::vector<std::string> challenges = {"", "A", "q7Rz0pLm3XvB9kTa", std::string(100, 'c')};
    for (const std::string &ch : challenges)
        for (const std::string &pw : passwords) {
            des_secret out;
            ASSERT_EQ(des_decipher_password(ch, des_encipher_password(ch, pw), &out), 0) << pw.size();
            EXPECT_EQ(out.view(), pw);
        }
}

TEST(Des, DecipherAcceptsUpperCaseDigits)
{
    des_secret out;
    EXPECT_EQ(des_decipher_password("q7Rz0pLm3XvB9kTa", "3F2B4B7B869F3EF9", &out), 0);
    EXPECT_EQ(out.view(), "demo");
}

TEST(Des, DecipherRefusesMalformedText)
{
    std::string good = des_encipher_password("ch", "password");
    const std::string cases[] = {
        "",                 // nothing
        good.substr(0, 15), // not whole blocks
        good.substr(0, 17),
        good + "0",
        good.substr(0, 31) + "g", // no hexadecimal digit
        good.substr(0, 31) + " ",
        " " + good.substr(1),
        good.substr(0, 16) + "-" + good.substr(17),
    };
    for (const std::string &t : cases) {
        des_secret out("left over");
        EXPECT_EQ(des_decipher_password("ch", t, &out), -1) << t;
        EXPECT_TRUE(out.empty()) << t;
    }
}

TEST(Des, DecipherChecksPadding)
{
    // Last blocks encrypted by hand under the challenge's key.
    uint8_t key[DES_BLOCK];
    des_string_to_key("ch", key);
    std::string k = tohex(key, DES_BLOCK);
    struct {
        const char *last_block;
        int result;
        const char *password;
    } cases[] = {
        {"0000000000000008", 0, ""},
        {"6100000000000007", 0, "a"},
        {"6162636465666701", 0, "abcdefg"},
        {"0000000000000000", -1, nullptr}, // count 0
        {"0000000000000009", -1, nullptr}, // count above 8
        {"00000000000000ff", -1, nullptr},
        {"0000000000000108", -1, nullptr}, // a filler byte that is not zero
        {"6100000000010007", -1, nullptr},
        {"6162636465666702", -1, nullptr}, // the count claims fewer bytes than are there
    };
    for (const auto &c : cases) {
        std::string hex = encrypt_hex(k, c.last_block);
        des_secret out;
        EXPECT_EQ(des_decipher_password("ch", hex, &out), c.result) << c.last_block;
        if (c.result == 0) {
            EXPECT_EQ(out.view(), c.password);
        }
        // The same last block after a full first block.
        std::string two = des_encipher_password("ch", "12345678").substr(0, 16) + hex;
        EXPECT_EQ(des_decipher_password("ch", two, &out), c.result) << c.last_block;
        if (c.result == 0) {
            EXPECT_EQ(out.view(), std::string("12345678") + c.password);
        }
    }
}

TEST(Des, DecipherWithTheWrongChallengeFails)
{
    // A wrong key almost never yields valid padding; where it does, the result
    // differs. Either way the password is not recovered.
    for (const char *pw : {"", "demo", "12345678", "a longer password"}) {
        des_secret out;
        int r = des_decipher_password("other", des_encipher_password("right", pw), &out);
        EXPECT_TRUE(r == -1 || out.view() != pw) << pw;
    }
}

// ---------------------------------------------------------------- secret buffer

TEST(Des, SecretBuffer)
{
    des_secret a("password");
    EXPECT_EQ(a.view(), "password");
    EXPECT_STREQ(a.c_str(), "password");
    a.truncate(4);
    EXPECT_EQ(a.view(), "pass");
    EXPECT_STREQ(a.c_str(), "pass");
    des_secret b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "pass");
    a = std::move(b);
    EXPECT_EQ(a.view(), "pass");
    EXPECT_TRUE(b.empty());
    a.reset(3);
    EXPECT_EQ(a.view(), std::string(3, '\0'));
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.c_str(), "");
}

} // namespace
