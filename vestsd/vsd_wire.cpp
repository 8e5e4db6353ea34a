// The start-service wire format.
#include "vestsd/vsd_wire.h"

bool vsd_reader::bytes(size_t n, std::string_view *v)
{
    // Written as n > size - off_ so that a huge n cannot overflow; off_ never exceeds the size.
    // Once failed_ is set, every later read fails.
    if (failed_ || n > d_.size() - off_) {
        failed_ = true;
        return false;
    }
    *v = d_.substr(off_, n);
    off_ += n;
    return true;
}

bool vsd_reader::u16(uint16_t *v)
{
    std::string_view b;
    if (!bytes(2, &b))
        return false;
    *v = (uint16_t)((unsigned char)b[0] << 8 | (unsigned char)b[1]);
    return true;
}

bool vsd_reader::u32(uint32_t *v)
{
    std::string_view b;
    if (!bytes(4, &b))
        return false;
    *v = (uint32_t)(unsigned char)b[0] << 24 | (uint32_t)(unsigned char)b[1] << 16 |
         (uint32_t)(unsigned char)b[2] << 8 | (uint32_t)(unsigned char)b[3];
    return true;
}

bool vsd_reader::str(std::string_view *v)
{
    uint16_t n;
    std::string_view b;
    if (!u16(&n))
        return false;
    // n counts the terminator: bytes 00 03 'h' 'i' 00 give "hi", while a length of 00 00 fails.
    if (n == 0 || !bytes(n, &b) || b[n - 1] != '\0' ||
        b.substr(0, n - 1).find('\0') != std::string_view::npos) {
        failed_ = true;
        return false;
    }
    *v = b.substr(0, n - 1);
    return true;
}

void vsd_writer::u16(uint16_t v)
{
    p_.push_back((uint8_t)(v >> 8));
    p_.push_back((uint8_t)v);
}

void vsd_writer::u32(uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        p_.push_back((uint8_t)(v >> s));
}

void vsd_writer::str(std::string_view v)
{
    // Cut to 65534 so that the length with its zero byte, 65535, still fits the u16 field.
    if (v.size() > VSD_MAX_STRING)
        v = v.substr(0, VSD_MAX_STRING);
    u16((uint16_t)(v.size() + 1));
    p_.insert(p_.end(), v.begin(), v.end());
    p_.push_back(0);
}

std::vector<uint8_t> vsd_writer::message() const
{
    std::vector<uint8_t> m;
    m.reserve(4 + p_.size());
    // The 4-byte big-endian prefix counts only the payload, not itself.
    uint32_t n = (uint32_t)p_.size();
    for (int s = 24; s >= 0; s -= 8)
        m.push_back((uint8_t)(n >> s));
    m.insert(m.end(), p_.begin(), p_.end());
    return m;
}
