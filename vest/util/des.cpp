// DES (FIPS 46-3), written from the standard's tables: bit 1 of a table is
// the most significant bit of the block, as the standard counts.
#include "vest/util/des.h"

#include <cstring>
#include <new>
#include <string.h>

namespace {

// The standard's tables, laid out as printed there.
// clang-format off

// Initial permutation IP and its inverse.
constexpr uint8_t IP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};
// Applied by crypt_block to the swapped halves R16 L16 after the last round, so entry i names the
// pre-output bit that becomes output bit i of the cipher block.
constexpr uint8_t IP_INV[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

// Expansion E of the 32-bit half block to 48 bits.
constexpr uint8_t E[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

// Permutation P of the selection functions' output.
constexpr uint8_t P[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// Permuted choice 1 (64 key bits to C and D, 28 bits each) and 2 (56 bits to
// a 48-bit round key).
constexpr uint8_t PC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};
// Entries run from 1 to 56 and index the C||D value that des_set_key builds, with C in the high 28
// bits; of those 56 bits, 8 are never chosen, which leaves the 48 bits of a round key.
constexpr uint8_t PC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

// Left shifts of C and D before each round.
constexpr uint8_t SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Selection functions S1..S8: row (first and last input bit) by column (the
// four middle bits).
constexpr uint8_t S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// The d3des package's default key: the first 8 bytes start the string-to-key
// block, the first 16 are its two-key triple DES key.
constexpr uint8_t D3DES_DEFAULT_KEY[24] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
    0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
};

// clang-format on

// Output bit i (from the most significant) is input bit table[i] of an
// in_bits-wide value, counted from 1 at its most significant bit.
template <size_t N> uint64_t permute(uint64_t in, int in_bits, const uint8_t (&table)[N])
{
    // The result is N bits wide, and table[0] ends up in its most significant bit because out is
    // shifted left once per entry. Example: in_bits 64 and pos 58 shift in right by 6, which picks
    // bit 58 counted from the top. Every entry must lie in 1..in_bits for the shift to be defined.
    uint64_t out = 0;
    for (uint8_t pos : table)
        out = (out << 1) | ((in >> (in_bits - pos)) & 1u);
    return out;
}

// Big-endian load: b[0] becomes the top byte, so bit 1 of the standard is the most significant bit
// of the first byte.
uint64_t load_be(const uint8_t b[DES_BLOCK])
{
    uint64_t v = 0;
    for (size_t i = 0; i < DES_BLOCK; ++i)
        v = (v << 8) | b[i];
    return v;
}

void store_be(uint64_t v, uint8_t b[DES_BLOCK])
{
    // Walks from the last byte back, so b[7] gets the lowest byte and b[0] the highest, the
    // inverse of load_be.
    for (size_t i = DES_BLOCK; i-- > 0;) {
        b[i] = (uint8_t)(v & 0xff);
        v >>= 8;
    }
}

// The cipher function f(R, K).
uint32_t feistel(uint32_t r, uint64_t k)
{
    // E widens the 32-bit half to 48 bits by repeating edge bits of each 4-bit group; the round
    // key is XORed in at the same width.
    uint64_t x = permute(r, 32, E) ^ k;
    uint32_t s = 0;
    for (int j = 0; j < 8; ++j) {
        // Group j sits at bits 47-6j down to 42-6j, so j = 0 shifts by 42 and takes the top six
        // bits, and j = 7 shifts by 0.
        unsigned six = (unsigned)((x >> (42 - 6 * j)) & 0x3f);
        // Row comes from the outer bits and column from the middle four. Example: six = 37
        // (100101) gives row (2 | 1) = 3 and col 0010 = 2, so S[j][50] is read.
        unsigned row = ((six >> 4) & 2u) | (six & 1u);
        unsigned col = (six >> 1) & 0xfu;
        // Each selection function adds four bits, and S1's output ends up in the top nibble of the
        // 32-bit result.
        s = (s << 4) | S[j][row * 16 + col];
    }
    return (uint32_t)permute(s, 32, P);
}

void crypt_block(const des_schedule *ks, bool decrypt, const uint8_t in[DES_BLOCK], uint8_t out[DES_BLOCK])
{
    // The whole input is loaded before anything is stored, which is why in and out may be the same
    // buffer.
    uint64_t x = permute(load_be(in), 64, IP);
    uint32_t l = (uint32_t)(x >> 32);
    uint32_t r = (uint32_t)x;
    for (int i = 0; i < 16; ++i) {
        uint32_t t = r;
        // Decryption is the same network with the round keys taken in reverse order, k[15] first.
        r = l ^ feistel(r, ks->k[decrypt ? 15 - i : i]);
        l = t;
    }
    // The pre-output block is R16 L16.
    store_be(permute(((uint64_t)r << 32) | l, 64, IP_INV), out);
    // The intermediates are zeroed so the block's plaintext does not linger on the stack.
    des_wipe(&x, sizeof x);
    des_wipe(&l, sizeof l);
    des_wipe(&r, sizeof r);
}

// -1 marks a non-hexadecimal character; des_decipher_password rejects such text before it converts
// any pair.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// ---------------------------------------------------------------- secrets

void des_wipe(void *p, size_t size)
{
    // A null pointer or a zero size does nothing, so callers can wipe an empty des_secret buffer
    // without checks.
    if (p && size)
        explicit_bzero(p, size);
}

des_secret::des_secret(des_secret &&o) noexcept : buf_(std::move(o.buf_)), len_(o.len_)
{
    // The moved-from unique_ptr is null; zeroing len_ keeps size() and empty() consistent with it.
    o.len_ = 0;
}

des_secret &des_secret::operator=(des_secret &&o) noexcept
{
    // The self-move check keeps clear() from wiping the very buffer that is about to be taken
    // over.
    if (this != &o) {
        clear();
        buf_ = std::move(o.buf_);
        len_ = o.len_;
        o.len_ = 0;
    }
    return *this;
}

void des_secret::assign(std::string_view v)
{
    // reset runs clear() first, so if the allocation throws, the old contents are already wiped
    // and the object is left empty.
    reset(v.size());
    // An empty view may hold a null data pointer, so the copy is skipped rather than passing it to
    // memcpy.
    if (!v.empty())
        memcpy(buf_.get(), v.data(), v.size());
}

void des_secret::reset(size_t n)
{
    clear();
    // The trailing () zero-fills all n + 1 bytes, which gives the terminating zero that c_str
    // relies on.
    buf_.reset(new char[n + 1]());
    len_ = n;
}

void des_secret::truncate(size_t n)
{
    if (n >= len_)
        return;
    // Wiping from offset n also zeroes the byte at the new end, so the zero after the contents
    // still holds.
    des_wipe(buf_.get() + n, len_ - n);
    len_ = n;
}

void des_secret::clear()
{
    if (buf_)
        des_wipe(buf_.get(), len_ + 1);
    buf_.reset();
    len_ = 0;
}

// ---------------------------------------------------------------- DES

void des_set_key(des_schedule *ks, const uint8_t key[DES_BLOCK])
{
    // PC1 never names bits 8, 16, ..., 64, the lowest bit of each key byte, so the parity bits
    // drop out here.
    uint64_t cd = permute(load_be(key), 64, PC1);
    uint32_t c = (uint32_t)(cd >> 28) & 0xfffffffu;
    uint32_t d = (uint32_t)cd & 0xfffffffu;
    for (int i = 0; i < 16; ++i) {
        for (int s = 0; s < SHIFTS[i]; ++s) {
            // A rotation within 28 bits. The SHIFTS entries add up to 28, so after round 16 C and
            // D are back to their starting values.
            c = ((c << 1) | (c >> 27)) & 0xfffffffu;
            d = ((d << 1) | (d >> 27)) & 0xfffffffu;
        }
        // Round key i is taken after its shifts, so k[0] already reflects the first rotation.
        ks->k[i] = permute(((uint64_t)c << 28) | d, 56, PC2);
    }
    des_wipe(&cd, sizeof cd);
    des_wipe(&c, sizeof c);
    des_wipe(&d, sizeof d);
}

void des_encrypt_block(const des_schedule *ks, const uint8_t in[DES_BLOCK], uint8_t out[DES_BLOCK])
{
    crypt_block(ks, false, in, out);
}

void des_decrypt_block(const des_schedule *ks, const uint8_t in[DES_BLOCK], uint8_t out[DES_BLOCK])
{
    crypt_block(ks, true, in, out);
}

void des_ede2_encrypt_block(const uint8_t key[2 * DES_BLOCK], const uint8_t in[DES_BLOCK],
                            uint8_t out[DES_BLOCK])
{
    // Both schedules wipe their round keys in their destructors when the function returns.
    des_schedule k1, k2;
    des_set_key(&k1, key);
    des_set_key(&k2, key + DES_BLOCK);
    uint8_t t[DES_BLOCK];
    des_encrypt_block(&k1, in, t);
    // The decryption runs in place on t, which crypt_block allows because it loads its input
    // before it stores the result.
    des_decrypt_block(&k2, t, t);
    des_encrypt_block(&k1, t, out);
    des_wipe(t, sizeof t);
}

// ---------------------------------------------------------------- password encipherment

void des_string_to_key(std::string_view text, uint8_t key[DES_BLOCK])
{
    // The key block starts from the first 8 bytes of the default key, and the text is then folded
    // into it.
    memcpy(key, D3DES_DEFAULT_KEY, DES_BLOCK);
    // Only the text before the first zero byte counts, matching the C-string reading given in the
    // header.
    size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    size_t i = 0;
    // A do-while runs once even for empty text. Example: 10 bytes take two passes, bytes 0..7 and
    // then bytes 8 and 9 XORed into key[0] and key[1], with an encryption after each pass.
    do {
        for (size_t j = 0; j < DES_BLOCK && i < text.size(); ++j, ++i)
            key[j] ^= (uint8_t)((unsigned char)text[i] & 0x7f);
        // The 24-byte array goes in as the key pair; des_ede2_encrypt_block reads only its first
        // 16 bytes.
        des_ede2_encrypt_block(D3DES_DEFAULT_KEY, key, key);
    } while (i < text.size());
}

std::string des_encipher_password(std::string_view challenge, std::string_view password)
{
    static constexpr char digits[] = "0123456789abcdef";
    uint8_t key[DES_BLOCK];
    des_string_to_key(challenge, key);
    des_schedule ks;
    des_set_key(&ks, key);
    des_wipe(key, sizeof key);

    // One more block than whole blocks, so a length that is a multiple of 8 gets a full padding
    // block. Example: 8 bytes give 2 blocks, the second being seven zeros and then 8.
    size_t blocks = password.size() / DES_BLOCK + 1;
    std::string hex;
    hex.reserve(blocks * 2 * DES_BLOCK);
    uint8_t block[DES_BLOCK];
    for (size_t b = 0; b < blocks; ++b) {
        size_t off = b * DES_BLOCK;
        if (b + 1 < blocks) {
            memcpy(block, password.data() + off, DES_BLOCK);
        } else {
            // carried is 0..7, so the count byte at index 7 never overwrites password bytes.
            // Example: 5 bytes leave indexes 5 and 6 zero and put 3 at index 7.
            size_t carried = password.size() - off;
            memset(block, 0, sizeof block);
            if (carried)
                memcpy(block, password.data() + off, carried);
            block[DES_BLOCK - 1] = (uint8_t)(DES_BLOCK - carried);
        }
        des_encrypt_block(&ks, block, block);
        // High nibble first in lower case, 16 digits per block.
        for (uint8_t v : block) {
            hex.push_back(digits[v >> 4]);
            hex.push_back(digits[v & 0xf]);
        }
    }
    des_wipe(block, sizeof block);
    return hex;
}

int des_decipher_password(std::string_view challenge, std::string_view hex, des_secret *out)
{
    // Clearing first means every -1 return leaves out empty.
    out->clear();
    if (hex.empty() || hex.size() % (2 * DES_BLOCK) != 0)
        return -1;
    // All digits are checked before decoding, so the conversion below never sees hex_value return
    // -1.
    for (char c : hex)
        if (hex_value(c) < 0)
            return -1;

    uint8_t key[DES_BLOCK];
    des_string_to_key(challenge, key);
    des_schedule ks;
    des_set_key(&ks, key);
    des_wipe(key, sizeof key);

    size_t blocks = hex.size() / (2 * DES_BLOCK);
    des_secret plain;
    // The plaintext is built in a des_secret so it is wiped however the function returns.
    plain.reset(blocks * DES_BLOCK);
    uint8_t block[DES_BLOCK];
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < DES_BLOCK; ++i) {
            size_t h = (b * DES_BLOCK + i) * 2;
            block[i] = (uint8_t)(hex_value(hex[h]) << 4 | hex_value(hex[h + 1]));
        }
        des_decrypt_block(&ks, block, block);
        memcpy(plain.data() + b * DES_BLOCK, block, DES_BLOCK);
    }
    des_wipe(block, sizeof block);

    // The last block: the carried bytes, zeros, and 8 minus their number.
    const uint8_t *last = reinterpret_cast<const uint8_t *>(plain.data()) + (blocks - 1) * DES_BLOCK;
    // The last byte must be 1..8; anything else cannot have come from des_encipher_password.
    unsigned pad = last[DES_BLOCK - 1];
    if (pad < 1 || pad > DES_BLOCK)
        return -1;
    size_t carried = DES_BLOCK - pad;
    // The bytes between the carried data and the count byte must be zero. Example: pad 3 means
    // carried 5, and indexes 5 and 6 are checked.
    for (size_t i = carried; i < DES_BLOCK - 1; ++i)
        if (last[i] != 0)
            return -1;
    // truncate wipes the padding. Example: 32 digits with pad 8 leave 8 password bytes.
    plain.truncate((blocks - 1) * DES_BLOCK + carried);
    *out = std::move(plain);
    return 0;
}
