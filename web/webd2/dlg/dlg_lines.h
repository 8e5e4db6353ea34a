// The line list of the controls that keep lines of text (ComboBox, PopText,
// ListBox): an ordered array of lines, each an owned text or empty, with
// the exact total of their bytes beside it, and optional row data parallel
// to the lines.
//
// Storage grows in steps of 16 lines (the capacity is the line count raised
// to the next multiple of 16); an empty list holds no storage. Values are
// split into lines as dlg_split_lines does ("\n" ends a line, a "\r" before
// it is dropped, the text after the last "\n" is a line only when not
// empty).
//
// Row data: each entry is none, an integer, or a non-empty byte string. The
// row array may be shorter than the line array (missing entries read as
// none). Insert and delete move row data with their lines; set and clear
// drop it; add and set line leave it.
//
// Results: 0, or DLG_E_MEMORY (5) when memory runs out; the list is then
// as it was before the failing operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct dlg_row_data {
    enum : uint8_t { NONE = 0, INT = 1, BYTES = 2 };
    uint8_t type = NONE;
    int32_t i = 0;
    std::string bytes;  // BYTES: not empty
};

struct dlg_line_list {
    std::vector<std::string> lines;  // an empty string is an empty line
    std::vector<dlg_row_data> rows;  // parallel to lines, possibly shorter
    uint64_t length = 0;             // bytes of all lines (the content length)

    size_t count() const { return lines.size(); }
};

inline constexpr size_t DLG_LINES_STEP = 16;

// Appends the lines of value (a value without lines changes nothing).
int dlg_lines_add(dlg_line_list &l, std::string_view value);
// Replaces every line by the lines of value and drops the row data.
int dlg_lines_set(dlg_line_list &l, std::string_view value);
// to := a copy of from (lines, row data, length).
int dlg_lines_copy(dlg_line_list &to, const dlg_line_list &from);
// Drops every line and the row data; the storage goes too.
void dlg_lines_clear(dlg_line_list &l);
// Line i (i < count) := text; an empty text frees the line.
int dlg_lines_set_line(dlg_line_list &l, size_t i, std::string_view text);
// Inserts the lines of value before line i; i is clamped to 0 .. count.
// Inserted lines have no row data.
int dlg_lines_insert(dlg_line_list &l, std::string_view value, int64_t i);
// Deletes n lines from line i: nothing when n <= 0, i < 0 or i >= count; n
// is cut to count - i. Later lines and their row data move up. The number
// of lines deleted.
size_t dlg_lines_delete(dlg_line_list &l, int64_t i, int64_t n);
// Every line followed by "\n" ("\r\n" with crlf); the empty list joins to
// the empty text.
int dlg_lines_join(const dlg_line_list &l, bool crlf, std::string *out);
// The line i, or the empty text past the end.
std::string_view dlg_lines_at(const dlg_line_list &l, size_t i);

// Row data of line i: none past the end of the row array.
const dlg_row_data &dlg_lines_row(const dlg_line_list &l, size_t i);
// Row data i := the integer v (the array grows as needed, new entries none).
int dlg_lines_row_set_int(dlg_line_list &l, size_t i, int32_t v);
// Row data i := the bytes b; empty bytes make the entry none (and change
// nothing past the end).
int dlg_lines_row_set_bytes(dlg_line_list &l, size_t i, std::string_view b);
