// DES (FIPS 46-3) and the password encipherment of the start-service login:
// single DES block encryption and decryption, two-key triple DES (encrypt,
// decrypt, encrypt), the string-to-key routine of the public-domain d3des
// package with that package's default keys, and the enciphered password
// (hexadecimal text) that the server sends and the start service recovers.
//
// DES is long broken as a cipher; it is here only because the start-service
// login is defined with it. Everything secret that passes through this module
// is overwritten with zeros before its memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- secrets

// Overwrites size bytes at p with zeros in a way the compiler keeps.
void des_wipe(void *p, size_t size);

// A byte buffer for secrets (passwords, keys): it overwrites its contents with
// zeros before it gives them up (clear, assign, destruction). It always keeps
// a zero byte after its contents, so c_str() is a C string when the contents
// hold no zero byte. Copies are not offered; moves leave the source empty.
class des_secret {
  public:
    des_secret() = default;
    explicit des_secret(std::string_view v) { assign(v); }
    ~des_secret() { clear(); }
    des_secret(const des_secret &) = delete;
    des_secret &operator=(const des_secret &) = delete;
    des_secret(des_secret &&o) noexcept;
    des_secret &operator=(des_secret &&o) noexcept;

    // Replaces the contents (the old ones are wiped first); throws
    // std::bad_alloc.
    void assign(std::string_view v);
    // n zero bytes, to be written through data(); throws std::bad_alloc.
    void reset(size_t n);
    // Shortens the contents to n bytes (n <= size()); the dropped bytes are
    // wiped.
    void truncate(size_t n);
    void clear();

    bool empty() const { return len_ == 0; }
    size_t size() const { return len_; }
    char *data() { return buf_.get(); }
    const char *data() const { return buf_.get(); }
    const char *c_str() const { return buf_ ? buf_.get() : ""; }
    std::string_view view() const { return buf_ ? std::string_view(buf_.get(), len_) : std::string_view(); }

  private:
    std::unique_ptr<char[]> buf_; // len_ + 1 bytes, the last one zero
    size_t len_ = 0;
};

// ---------------------------------------------------------------- DES

constexpr size_t DES_BLOCK = 8;

// The 16 round keys of one DES key (48 bits each); wiped on destruction.
struct des_schedule {
    uint64_t k[16] = {};
    des_schedule() = default;
    ~des_schedule() { des_wipe(k, sizeof k); }
    des_schedule(const des_schedule &) = delete;
    des_schedule &operator=(const des_schedule &) = delete;
};

// Computes the round keys of an 8-byte key (the parity bits are ignored).
void des_set_key(des_schedule *ks, const uint8_t key[DES_BLOCK]);
// One block in, one block out; in and out may be the same buffer.
void des_encrypt_block(const des_schedule *ks, const uint8_t in[DES_BLOCK], uint8_t out[DES_BLOCK]);
void des_decrypt_block(const des_schedule *ks, const uint8_t in[DES_BLOCK], uint8_t out[DES_BLOCK]);

// Two-key triple DES of one block: encrypt under key[0..7], decrypt under
// key[8..15], encrypt under key[0..7] again. in and out may be the same.
void des_ede2_encrypt_block(const uint8_t key[2 * DES_BLOCK], const uint8_t in[DES_BLOCK],
                            uint8_t out[DES_BLOCK]);

// ---------------------------------------------------------------- password encipherment

// The d3des string-to-key routine: starting from the first 8 bytes of the
// package's default key, the bytes of text (each masked to 7 bits) are XORed
// into the block 8 at a time, position by position, and after each group of
// up to 8 the block is encrypted in place with des_ede2_encrypt_block under
// the default key pair; an empty string still gives one encryption. The
// string ends at its first zero byte, as the routine reads a C string.
void des_string_to_key(std::string_view text, uint8_t key[DES_BLOCK]);

// The enciphered password for a start-service challenge: the password in
// 8-byte blocks, the last block (always present) carrying the remaining bytes
// in front, zeros, and as its last byte 8 minus the number of password bytes
// it carries; every block encrypted with single DES under
// des_string_to_key(challenge); the cipher bytes as lower-case hexadecimal
// digits (16 per block). Throws std::bad_alloc.
std::string des_encipher_password(std::string_view challenge, std::string_view password);

// The inverse: recovers the password from hexadecimal text (either case) into
// out. 0, or -1 when hex is malformed (empty, not a multiple of 16
// digits, a character that is no hexadecimal digit, or a last block whose
// padding is wrong); out is then empty. The caller reports the failure.
// Throws std::bad_alloc.
int des_decipher_password(std::string_view challenge, std::string_view hex, des_secret *out);
