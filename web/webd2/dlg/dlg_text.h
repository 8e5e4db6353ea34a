// Text helpers of the controls that keep lines of text (EditText, ComboBox,
// PopText, HtmlView, ListBox): lines, character counts and the mapping of
// a browser's character offset to a line and a column.
//
// Characters are counted as the browser counts them: in UTF-16 units. A
// UTF-8 sequence of one to three bytes is one character, a four-byte
// sequence (a character beyond U+FFFF, such as most emoji) two. A text that
// is not valid UTF-8 (a zero byte, a stray continuation byte, an overlong
// or truncated sequence, a surrogate, a value beyond U+10FFFF) has no
// count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The character count of t, or none when t is not valid UTF-8.
std::optional<uint32_t> dlg_char_count(std::string_view t);
// The byte length of the first n characters of t (t valid UTF-8); all of t
// when it has fewer. A count that ends inside a four-byte sequence takes
// the whole sequence.
size_t dlg_char_bytes(std::string_view t, uint32_t n);

// The first line of a value: up to the first "\n", less a "\r" before it.
std::string_view dlg_first_line(std::string_view v);
// The lines of a value: lines end at "\n"; a "\r" directly before the "\n"
// is not part of the line; the text after the last "\n" is a line only when
// it is not empty. "a\nb" and "a\nb\n" give two lines, "\n" one empty line,
// "" none.
std::vector<std::string_view> dlg_split_lines(std::string_view v);

// A position in a text of lines ending in "\n".
struct dlg_text_pos {
    int32_t line = 0;
    int32_t column = 0;
};
// The line and column of character offset d in content. The empty content
// gives (0, 0). Walking from line 0: when the line's character count c is
// at least d the column is d; otherwise the walk moves to the next line
// with d reduced by c + 1 (a column of 0 when d becomes 0). On the last line
// (no "\n" after it) the column is min(c, d); past the end of a content that
// ends in "\n" the line is the number of lines and the column 0. None when
// a line walked has no character count. Offsets above 2^31 - 1 are for the
// caller to refuse.
std::optional<dlg_text_pos> dlg_offset_pos(std::string_view content, uint32_t d);
