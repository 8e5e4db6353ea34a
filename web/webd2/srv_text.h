// Text helpers of the server core: ASCII case folding, word lists separated
// by blanks and commas, Base64 (RFC 4648, standard alphabet, "=" padding),
// the CSS family of a font name, and peer texts made safe for log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII case folding, independent of the C library's locale: only the
// letters A to Z and a to z fold; every other byte (those of 0x80 and above
// included) stands for itself. Names in configuration files, HTTP header
// names and tokens, command-line words and the like are compared this way.
constexpr char srv_lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A to Z lowered.
std::string srv_lower_ascii(std::string_view text);

// true when a and b have the same length and the same bytes up to ASCII case.
constexpr bool srv_ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (srv_lower_ascii(a[i]) != srv_lower_ascii(b[i]))
            return false;
    return true;
}

// true when text begins with prefix, up to ASCII case.
constexpr bool srv_ieq_prefix(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && srv_ieq(text.substr(0, prefix.size()), prefix);
}

// true when text ends with suffix, up to ASCII case.
constexpr bool srv_ieq_suffix(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && srv_ieq(text.substr(text.size() - suffix.size()), suffix);
}

// The CSS font family for an application's font name, as the session start
// sends the default font and dialogs send their objects' fonts: "Serif" ->
// "serif"; "SansSerif" and "Dialog" -> "sans-serif"; "Monospaced" and
// "DialogInput" -> "monospace" (names compared up to ASCII case); any other
// name (the empty one included) unchanged. The result is a static text or
// face itself.
std::string_view srv_font_family(std::string_view face);

// 1 when list, whose items are separated by blanks (space, TAB) and commas,
// contains the word of word_len bytes exactly (case-sensitive, same length),
// else 0. A null list, a null word or an empty word gives 0.
int srv_list_contains(const char *list, const char *word, size_t word_len);

// Skips leading blanks and commas of text and returns the next item with its
// length in *len (up to the next blank, comma or the end), or null with *len 0
// when nothing is left (or text is null). The caller steps on with the
// result plus *len.
const char *srv_list_item(const char *text, size_t *len);

// Encodes len bytes of data as Base64 into out, 4 characters for every
// started group of 3 bytes, and returns the text length
// (srv_base64_length(len)). No terminating NUL is written.
size_t srv_base64_encode(const void *data, size_t len, char *out);

// Text length of the Base64 form of n bytes: (n + 2) / 3 * 4.
size_t srv_base64_length(size_t n);

// Decodes len characters of Base64 text. Accepted is only a non-zero length
// that is a multiple of 4, made of characters of the standard alphabet, with
// at most two "=" at the very end; anything else (white space, line breaks,
// the URL-safe alphabet, a missing padding) gives 0. Returns the decoded
// length; writes the bytes to out unless it is null (then only the length is
// computed; out must hold len / 4 * 3 bytes). Non-zero padding bits in the
// last group are ignored, as RFC 4648 section 3.5 allows.
size_t srv_base64_decode(const char *text, size_t len, void *out);

// Longest escaped text srv_log_escape gives by default, "..." not counted.
inline constexpr size_t SRV_LOG_TEXT_MAX = 256;

// A copy of text from a peer (a browser, an application, a start service)
// that is safe to put into a log line: printable ASCII stays, and so do
// well-formed UTF-8 characters, except the C1 controls (U+0080 to U+009F),
// the line and paragraph separators (U+2028, U+2029) and the bidirectional
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069). Every other
// byte (control bytes, DEL, bytes of malformed or refused UTF-8) is written
// as \xHH with two lower-case hexadecimal digits, and so is the backslash
// itself, so that an escape in the log always stands for one byte. The
// result holds at most max characters of escaped text; a text that does not
// fit is cut before the first piece that would not fit (never inside an
// escape or a character) and "..." is appended.
std::string srv_log_escape(std::string_view text, size_t max = SRV_LOG_TEXT_MAX);
