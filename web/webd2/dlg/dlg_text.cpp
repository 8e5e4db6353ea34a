/*
 * Counts and maps text in UTF-16 units by walking UTF-8 sequences with seq_at, which checks one
 * sequence and reports its byte length and unit count. dlg_char_count sums the units over the
 * whole text and refuses any invalid sequence. dlg_char_bytes walks the same way but takes an
 * invalid byte as one unit, so it keeps advancing. The line helpers split at "\n" and drop one
 * "\r" before it. dlg_offset_pos counts each line and steps past its "\n" as one more unit.
 */
#include "web/webd2/dlg/dlg_text.h"

namespace {

// A continuation byte has the form 10xxxxxx; for example 0xA9 & 0xC0 is 0x80.
bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid sequence at t[i] and its character count, or 0.
uint32_t seq_at(std::string_view t, size_t i, uint32_t *units)
{
    // Bytes past the first are read only after the length test against left, through short-circuit
    // evaluation, so no read goes beyond t.
    auto b = [&](size_t k) { return static_cast<unsigned char>(t[i + k]); };
    const size_t left = t.size() - i;
    const unsigned char c = b(0);
    *units = 1;
    // A zero byte is refused, so a text that holds a NUL has no count.
    if (c == 0)
        return 0;
    if (c < 0x80)
        return 1;
    if (c < 0xC2)  // continuation byte, or overlong two-byte lead
        return 0;
    if (c < 0xE0)
        return left >= 2 && cont(b(1)) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || !cont(b(1)) || !cont(b(2)))
            return 0;
        // E0 followed by 80..9F would encode a value below U+0800, which two bytes already cover.
        if (c == 0xE0 && b(1) < 0xA0)  // overlong
            return 0;
        if (c == 0xED && b(1) >= 0xA0)  // surrogate
            return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (left < 4 || !cont(b(1)) || !cont(b(2)) || !cont(b(3)))
            return 0;
        // F0 with a second byte below 0x90 is overlong; F4 with 0x90 or more goes beyond U+10FFFF.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))
            return 0;
        *units = 2;
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<uint32_t> dlg_char_count(std::string_view t)
{
    // The sum is kept in 64 bits, so a long text cannot wrap before the UINT32_MAX test.
    uint64_t n = 0;
    for (size_t i = 0; i < t.size();) {
        uint32_t units;
        uint32_t len = seq_at(t, i, &units);
        if (len == 0)
            return std::nullopt;
        i += len;
        n += units;
    }
    if (n > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(n);
}

size_t dlg_char_bytes(std::string_view t, uint32_t n)
{
    size_t i = 0;
    uint32_t counted = 0;
    // Example: t is "a" followed by a four-byte character and "b", n = 2. "a" takes counted to 1
    // and the four-byte character to 3, so 5 bytes are returned and the sequence stays whole.
    while (i < t.size() && counted < n) {
        uint32_t units;
        uint32_t len = seq_at(t, i, &units);
        if (len == 0)
            len = 1;  // not valid: one byte per character
        i += len;
        counted += units;
    }
    return i;
}

std::string_view dlg_first_line(std::string_view v)
{
    size_t nl = v.find('\n');
    if (nl == std::string_view::npos)
        return v;
    std::string_view line = v.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> dlg_split_lines(std::string_view v)
{
    std::vector<std::string_view> out;
    while (!v.empty()) {
        size_t nl = v.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(v);
            break;
        }
        // nl + 1 skips the "\n" itself, so a trailing "\n" leaves v empty and adds no further
        // line.
        out.push_back(dlg_first_line(v));
        v.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<dlg_text_pos> dlg_offset_pos(std::string_view content, uint32_t d)
{
    dlg_text_pos p;
    if (content.empty())
        return p;
    size_t at = 0;
    for (;;) {
        size_t nl = content.find('\n', at);
        std::string_view line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        std::optional<uint32_t> c = dlg_char_count(line);
        if (!c)
            return std::nullopt;
        if (nl == std::string_view::npos) {
            p.column = static_cast<int32_t>(*c < d ? *c : d);
            return p;
        }
        if (*c >= d) {
            p.column = static_cast<int32_t>(d);
            return p;
        }
        // c < d here, so c + 1 ≤ d and d cannot go below zero.
        d -= *c + 1;
        p.line++;
        at = nl + 1;
        // Example: "ab\n" with d = 3 gives d = 0 and (1, 0), and the empty rest is never counted.
        if (d == 0)
            return p;  // column 0 of the next line
        // Stops line from passing INT32_MAX.
        if (p.line == INT32_MAX)
            return std::nullopt;
    }
}
