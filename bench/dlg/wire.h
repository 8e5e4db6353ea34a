// Byte helpers of the dialog benchmark's browser side: varints, strings and
// the record that closes a server message, written from the protocol's
// description and independent of the server's encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using bytes = std::vector<uint8_t>;

inline void put_u(bytes &b, uint32_t v)
{
    while (v >= 0x80) {
        b.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(uint8_t(v));
}

inline uint32_t zigzag(int32_t v) { return (uint32_t(v) << 1) ^ uint32_t(v >> 31); }
inline void put_s(bytes &b, int32_t v) { put_u(b, zigzag(v)); }

// Browser string / byte string: length, bytes.
inline void put_bytes(bytes &b, std::string_view s)
{
    put_u(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// DLG string: length + 1, bytes, NUL.
inline void put_dlgstr(bytes &b, std::string_view s)
{
    put_u(b, uint32_t(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// A reader over one message; every read checks the bounds and sets ok to
// false on the first fault (later reads then return 0 or empty).
struct reader {
    std::span<const uint8_t> m;
    size_t pos = 0;
    bool ok = true;

    bool at_end() const { return pos >= m.size(); }

    uint32_t u()
    {
        uint32_t v = 0;
        for (int i = 0; i < 5; i++) {
            if (!ok || pos >= m.size()) {
                ok = false;
                return 0;
            }
            uint8_t c = m[pos++];
            v |= uint32_t(c & 0x7F) << (7 * i);
            if (!(c & 0x80))
                return v;
        }
        ok = false;
        return 0;
    }

    int32_t s()
    {
        uint32_t v = u();
        return (v & 1) ? int32_t(~(v >> 1)) : int32_t(v >> 1);
    }

    std::string_view str()  // browser string or byte string
    {
        uint32_t n = u();
        if (!ok || n > m.size() - pos) {
            ok = false;
            return {};
        }
        std::string_view v(reinterpret_cast<const char *>(m.data() + pos), n);
        pos += n;
        return v;
    }

    std::string_view dlgstr()  // DLG string: the text without its NUL
    {
        std::string_view v = str();
        if (!ok || v.empty() || v.back() != '\0') {
            ok = false;
            return {};
        }
        return v.substr(0, v.size() - 1);
    }
};

// The record that ends a browser message: [code][sequence][dialog id] for
// DRAW SYNC (12), the same and the focus cssid for DO (13), then the final 0.
struct tail_record {
    uint32_t code = 0;
    uint32_t seq = 0;
    uint32_t dialog = 0;
    std::string cssid;
};

// Finds the closing record of a browser message by trying each start from
// the end (records 12 and 13 end their message); the sequence must be the
// expected one. The records before it belong to the classes and are not
// read here.
inline std::optional<tail_record> find_tail(std::span<const uint8_t> m, uint32_t expected_seq)
{
    if (m.size() < 4 || m.back() != 0)
        return std::nullopt;
    size_t lowest = m.size() > 1024 ? m.size() - 1024 : 0;
    for (size_t p = m.size() - 4 + 1; p-- > lowest;) {
        if (m[p] != 12 && m[p] != 13)
            continue;
        reader r{m.first(m.size() - 1), p + 1};
        tail_record t;
        t.code = m[p];
        t.seq = r.u();
        t.dialog = r.u();
        if (t.code == 13)
            t.cssid = std::string(r.str());
        if (r.ok && r.at_end() && t.seq == expected_seq)
            return t;
    }
    return std::nullopt;
}

} // namespace bench
