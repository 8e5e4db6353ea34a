// Byte helpers of the dialog benchmark: varints, strings and the DLG v2
// request and response forms, written from the protocol's description and
// independent of the server's encoders.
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

// One DLG v2 request under construction: the object table (tag 1), the
// attribute table (tag 2) and the calls (tag 3).
struct request {
    struct object_entry {
        std::string name;
        uint32_t parent;
    };
    std::vector<object_entry> objects;
    std::vector<std::string> attributes;
    bytes calls;
    uint32_t count = 0;

    // 1-based references into the tables.
    uint32_t object(std::string name, uint32_t parent = 0)
    {
        objects.push_back({std::move(name), parent});
        return uint32_t(objects.size());
    }
    uint32_t attribute(std::string name)
    {
        attributes.push_back(std::move(name));
        return uint32_t(attributes.size());
    }

    void create(uint32_t obj, std::string_view cls)
    {
        call(4);
        put_u(calls, obj);
        put_dlgstr(calls, cls);
    }
    void set_text(uint32_t obj, uint32_t attr, std::string_view text)
    {
        call(6);
        put_u(calls, obj);
        put_u(calls, attr);
        put_u(calls, 2);
        put_dlgstr(calls, text);
    }
    void draw(uint32_t obj)
    {
        call(9);
        put_u(calls, obj);
    }
    void run(uint32_t obj)  // DLG_DO
    {
        call(10);
        put_u(calls, obj);
    }
    void async(int32_t mode)
    {
        call(16);
        put_s(calls, mode);
    }

    // The body [sequence][tags...] of the request.
    bytes body(uint32_t seq) const
    {
        bytes b;
        put_u(b, seq);
        if (!objects.empty()) {
            bytes t;
            put_u(t, uint32_t(objects.size()));
            for (const object_entry &e : objects) {
                put_u(t, uint32_t(e.name.size()));
                t.insert(t.end(), e.name.begin(), e.name.end());
                put_u(t, e.parent);
            }
            tag(b, 1, t);
        }
        if (!attributes.empty()) {
            bytes t;
            put_u(t, uint32_t(attributes.size()));
            for (const std::string &a : attributes)
                put_bytes(t, a);
            tag(b, 2, t);
        }
        bytes t;
        put_u(t, count);
        t.insert(t.end(), calls.begin(), calls.end());
        tag(b, 3, t);
        return b;
    }

  private:
    void call(uint32_t code)
    {
        put_u(calls, code);
        count++;
    }
    static void tag(bytes &b, uint32_t n, const bytes &content)
    {
        put_u(b, n);
        put_u(b, uint32_t(content.size()));
        b.insert(b.end(), content.begin(), content.end());
    }
};

// One result of a response.
struct result {
    uint32_t code = 0;      // 12 status, 16 ASYNC, 10 DO, 7 GET, 13 POPUP, 8 VERSION
    int32_t status = 0;     // the status (ASYNC: the mode)
    int32_t rule = 0;       // DO
    std::string path;       // DO
};

// A decoded response body.
struct response {
    uint32_t seq = 0;
    int32_t status = 0;  // 0: processed; else the short error form
    std::vector<result> results;
};

// Decodes a response body; nullopt when it is malformed.
inline std::optional<response> parse_response(std::span<const uint8_t> body)
{
    reader r{body};
    response out;
    out.seq = r.u();
    out.status = r.s();
    if (r.u() != 1 || !r.ok)
        return std::nullopt;
    uint32_t size = r.u();
    if (!r.ok || size > body.size() - r.pos)
        return std::nullopt;
    uint32_t n = r.u();
    for (uint32_t i = 0; i < n && r.ok; i++) {
        result x;
        x.code = r.u();
        switch (x.code) {
        case 12:
        case 16:
            x.status = r.s();
            break;
        case 8:
            x.status = r.s();
            break;
        case 10:
            x.status = r.s();
            if (x.status == 0) {
                x.rule = r.s();
                x.path = std::string(r.dlgstr());
                r.u();
                r.u();
                r.u();
            }
            break;
        case 13:
            x.status = r.s();
            x.rule = r.s();
            break;
        case 7:
            x.status = r.s();
            if (uint32_t type = r.u(); x.status == 0 && type != 0) {
                if (type == 1)
                    r.s();
                else if (type == 2)
                    r.dlgstr();
                else
                    r.str();
            }
            break;
        default:
            return std::nullopt;
        }
        out.results.push_back(std::move(x));
    }
    if (!r.ok)
        return std::nullopt;
    return out;
}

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
