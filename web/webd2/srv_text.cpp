// Text helpers of the server core: case folding, word lists, Base64, font
// families.
#include "web/webd2/srv_text.h"

#include <cstdint>
#include <cstring>

namespace {

inline bool is_list_sep(char c)
{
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
    return (n + 2) / 3 * 4;
}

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
    if (rest) {
        uint32_t v = (uint32_t)p[i] << 16 | (rest == 2 ? (uint32_t)p[i + 1] << 8 : 0);
        *o++ = B64_ALPHABET[v >> 18];
        *o++ = B64_ALPHABET[(v >> 12) & 63];
        *o++ = rest == 2 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return (size_t)(o - out);
}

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
    size_t n = len / 4 * 3 - pad;
    if (!out)
        return n;
    unsigned char *o = static_cast<unsigned char *>(out);
    size_t k = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; j++) {
            int d = text[i + j] == '=' ? 0 : b64_value((unsigned char)text[i + j]);
            v = v << 6 | (uint32_t)d;
        }
        unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
        for (size_t j = 0; j < 3 && k < n; j++)
            o[k++] = b[j];
    }
    return n;
}
