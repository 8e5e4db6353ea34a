// Test helper for the password encipherment: reads requests from the
// standard input, one per line, and answers each with one line.
//
//   k <challenge hex>                  -> the string-to-key result (hex)
//   e <challenge hex> <password hex>   -> the enciphered password
//   d <challenge hex> <cipher text>    -> "ok <password hex>" or "malformed"
//   b <key hex> <block hex>            -> single DES encryption of one block
//
// An empty argument is written as "-". Any other line gives "error".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "vest/util/des.h"

namespace {

bool unhex(const std::string &h, std::string *out)
{
    out->clear();
    if (h == "-")
        return true;
    if (h.size() % 2)
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(h.substr(i, 2).c_str(), "%2x", &v) != 1)
            return false;
        out->push_back((char)v);
    }
    return true;
}

std::string tohex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

std::string answer(const std::string &line)
{
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a;
    if (op == "k") {
        std::string challenge;
        if (!unhex(a, &challenge))
            return "error";
        uint8_t key[DES_BLOCK];
        des_string_to_key(challenge, key);
        return tohex(key, sizeof key);
    }
    in >> b;
    std::string x, y;
    if (op == "e" && unhex(a, &x) && unhex(b, &y))
        return des_encipher_password(x, y);
    if (op == "d" && unhex(a, &x)) {
        des_secret pw;
        if (des_decipher_password(x, b == "-" ? "" : b, &pw) != 0)
            return "malformed";
        return "ok " + (pw.empty() ? std::string("-") : tohex(pw.data(), pw.size()));
    }
    if (op == "b" && unhex(a, &x) && unhex(b, &y) && x.size() == DES_BLOCK && y.size() == DES_BLOCK) {
        des_schedule ks;
        des_set_key(&ks, reinterpret_cast<const uint8_t *>(x.data()));
        uint8_t out[DES_BLOCK];
        des_encrypt_block(&ks, reinterpret_cast<const uint8_t *>(y.data()), out);
        return tohex(out, sizeof out);
    }
    return "error";
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line))
        std::cout << answer(line) << "\n";
    return 0;
}
