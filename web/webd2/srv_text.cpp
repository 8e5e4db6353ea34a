// Text helpers of the server core: case folding, word lists, Base64, font
// families, log escapes.
#include "web/webd2/srv_text.h"

#include <cstdint>
#include <cstring>

#include "web/webd2/srv_ua.h"

namespace {

inline bool is_list_sep(char c)
{
    // Runs of separators collapse, so "a, ,b" holds the two items a and b.
    return c == ' ' || c == '\t' || c == ',';
}

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, or -1.
inline int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string srv_lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = srv_lower_ascii(c);
    return out;
}

// A face that srv_ieq matches to a name maps to that name's family. Any other face is returned as
// given, so the result may view the caller's data.
std::string_view srv_font_family(std::string_view face)
{
    static constexpr struct {
        std::string_view name;
        std::string_view family;
    } map[] = {{"Serif", "serif"},
               {"SansSerif", "sans-serif"},
               {"Dialog", "sans-serif"},
               {"Monospaced", "monospace"},
               {"DialogInput", "monospace"}};
    for (const auto &m : map)
        if (srv_ieq(face, m.name))
            return m.family;
    return face;
}

// Matches whole items byte for byte. For example, list "gzip, br" with word "br" (length 2) gives
// 1, and "b" (length 1) gives 0. A null list or word, or a zero length, gives 0.
int srv_list_contains(const char *list, const char *word, size_t word_len)
{
    if (!list || !word || word_len == 0)
        return 0;
    size_t len;
    for (const char *item = srv_list_item(list, &len); item; item = srv_list_item(item + len, &len))
        if (len == word_len && memcmp(item, word, len) == 0)
            return 1;
    return 0;
}

// Returns the start of the next item after skipping separators, with its length in *len. At the
// end of the text it returns null with *len 0. The next call starts at item + len.
const char *srv_list_item(const char *text, size_t *len)
{
    *len = 0;
    if (!text)
        return nullptr;
    while (is_list_sep(*text))
        text++;
    if (*text == '\0')
        return nullptr;
    size_t n = 0;
    while (text[n] != '\0' && !is_list_sep(text[n]))
        n++;
    *len = n;
    return text;
}

size_t srv_base64_length(size_t n)
{
    // Each 3 bytes, or a final part of 1 or 2 bytes, takes 4 characters: 4 bytes need 8, and 0
    // bytes need 0. No terminator is counted.
    return (n + 2) / 3 * 4;
}

// out must hold srv_base64_length(len) characters. No terminator is written, and the number of
// characters written is returned.
size_t srv_base64_encode(const void *data, size_t len, char *out)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *o++ = B64_ALPHABET[v >> 18];
        *o++ = B64_ALPHABET[(v >> 12) & 63];
        *o++ = B64_ALPHABET[(v >> 6) & 63];
        *o++ = B64_ALPHABET[v & 63];
    }
    size_t rest = len - i;
    // For example, one byte 'M' (0x4D) gives 19 and 16, which encodes as "TQ==".
    if (rest) {
        uint32_t v = (uint32_t)p[i] << 16 | (rest == 2 ? (uint32_t)p[i + 1] << 8 : 0);
        *o++ = B64_ALPHABET[v >> 18];
        *o++ = B64_ALPHABET[(v >> 12) & 63];
        *o++ = rest == 2 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return (size_t)(o - out);
}

// Returns the decoded length, or 0 for malformed input, which a valid empty result cannot be told
// apart from. With out null it only measures.
size_t srv_base64_decode(const char *text, size_t len, void *out)
{
    if (!text || len == 0 || len % 4 != 0)
        return 0;
    size_t pad = 0;
    if (text[len - 1] == '=')
        pad = text[len - 2] == '=' ? 2 : 1;
    // Every character before the padding must be of the alphabet (so an "="
    // anywhere else, and a third "=", are refused).
    for (size_t i = 0; i < len - pad; i++)
        if (b64_value((unsigned char)text[i]) < 0)
            return 0;
    // For example, "TQ==" gives 4 / 4 * 3 - 2 = 1 byte.
    size_t n = len / 4 * 3 - pad;
    if (!out)
        return n;
    unsigned char *o = static_cast<unsigned char *>(out);
    size_t k = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; j++) {
            // Padding decodes as zero bits, and the k < n check drops the bytes they produce.
            int d = text[i + j] == '=' ? 0 : b64_value((unsigned char)text[i + j]);
            v = v << 6 | (uint32_t)d;
        }
        unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
        for (size_t j = 0; j < 3 && k < n; j++)
            o[k++] = b[j];
    }
    return n;
}

namespace {

// The length of the UTF-8 character at p (left bytes available) that may
// stand unescaped in a log line, or 0.
size_t log_utf8_char(const unsigned char *p, size_t left)
{
    unsigned char b = p[0];
    size_t n = utf8_sequence(p, left);
    // A result below 2 (ASCII or an invalid sequence) makes the caller escape the byte.
    if (n < 2)
        return 0;
    if (n == 2 && b == 0xC2 && p[1] <= 0x9F)
        return 0; // C1 controls
    if (n == 3 && b == 0xE2) {
        // For example, E2 80 AE (U+202E) gives cp 0x02E and is escaped.
        uint32_t cp = (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F); // low 12 bits of U+2xxx
        if ((cp >= 0x028 && cp <= 0x02E) || (cp >= 0x066 && cp <= 0x069))
            return 0; // separators, bidirectional overrides and isolates
    }
    return n;
}

} // namespace

// Printable ASCII other than backslash is copied. Backslash and all other bytes become \xHH, so
// escapes stay unambiguous. Allowed UTF-8 characters are copied whole. When the next piece does
// not fit in max, "..." is appended and copying stops, so the result can be max + 3 long: max 10
// with 12 'a' gives ten 'a' and "...".
std::string srv_log_escape(std::string_view text, size_t max)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char b = p[i];
        size_t take = 0; // bytes copied as they are
        if (b >= 0x20 && b < 0x7F && b != '\\')
            take = 1;
        else if (b >= 0x80)
            take = log_utf8_char(p + i, n - i);
        // An escape always costs four characters, so the fit check uses width 4 when nothing is
        // copied.
        size_t width = take ? take : 4;
        if (out.size() + width > max) {
            out += "...";
            break;
        }
        if (take) {
            out.append(text.data() + i, take);
            i += take;
        } else {
            char esc[4] = {'\\', 'x', HEX[b >> 4], HEX[b & 15]};
            out.append(esc, 4);
            i++;
        }
    }
    return out;
}
