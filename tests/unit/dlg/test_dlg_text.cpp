// Character counts (UTF-16 units, as the browser counts), lines of a value
// and the mapping of a browser's character offset to a line and a column.
#include <gtest/gtest.h>

#include "web/webd2/dlg/dlg_text.h"

namespace {

TEST(DlgText, CharCount)
{
    struct row {
        std::string text;
        std::optional<uint32_t> count;
    } rows[] = {
        {"", 0u},
        {"abc", 3u},
        {"\xC3\xA4", 1u},                  // two-byte sequence
        {"\xE2\x82\xAC", 1u},              // three-byte sequence
        {"\xE0\xA0\x80", 1u},              // U+0800, the first three-byte character
        {"a\xF0\x9F\x98\x80" "b", 4u},     // an emoji is two UTF-16 units
        {"\xF4\x8F\xBF\xBF", 2u},          // U+10FFFF
        {std::string("a\0b", 3), std::nullopt},
        {"\x80", std::nullopt},            // stray continuation byte
        {"\xC0\x80", std::nullopt},        // overlong two-byte
        {"\xC1\xBF", std::nullopt},
        {"\xE0\x80\x80", std::nullopt},    // overlong three-byte
        {"\xED\xA0\x80", std::nullopt},    // surrogate
        {"\xF0\x80\x80\x80", std::nullopt},// overlong four-byte
        {"\xF4\x90\x80\x80", std::nullopt},// beyond U+10FFFF
        {"\xF5\x80\x80\x80", std::nullopt},
        {"\xE2\x82", std::nullopt},        // truncated
        {"\xF0\x9F\x98", std::nullopt},
    };
    for (const row &r : rows)
        EXPECT_EQ(dlg_char_count(r.text), r.count) << testing::PrintToString(r.text);
}

TEST(DlgText, CharBytes)
{
    std::string t = "a\xC3\xA4\xF0\x9F\x98\x80z";
    EXPECT_EQ(dlg_char_bytes(t, 0), 0u);
    EXPECT_EQ(dlg_char_bytes(t, 2), 3u);
    EXPECT_EQ(dlg_char_bytes(t, 4), 7u);  // past the emoji
    EXPECT_EQ(dlg_char_bytes(t, 3), 7u);  // inside it: the whole sequence
    EXPECT_EQ(dlg_char_bytes(t, 99), t.size());
}

TEST(DlgText, Lines)
{
    using v = std::vector<std::string_view>;
    struct row {
        std::string_view text;
        v lines;
        std::string_view first;
    } rows[] = {
        {"", {}, ""},
        {"\n", {""}, ""},
        {"a\nb", {"a", "b"}, "a"},
        {"a\nb\n", {"a", "b"}, "a"},
        {"word\r\n", {"word"}, "word"},
        {"a\r\nb\r\n", {"a", "b"}, "a"},
        {"a\n\nb", {"a", "", "b"}, "a"},
        {"a\r", {"a\r"}, "a\r"},  // a carriage return without line feed stays
    };
    for (const row &r : rows) {
        EXPECT_EQ(dlg_split_lines(r.text), r.lines) << r.text;
        EXPECT_EQ(dlg_first_line(r.text), r.first) << r.text;
    }
}

TEST(DlgText, OffsetToLineAndColumn)
{
    struct row {
        std::string_view content;
        uint32_t offset;
        int32_t line, column;
    } rows[] = {
        {"", 5, 0, 0},
        {"ab\ncd", 4, 1, 1},
        {"ab\ncd", 3, 1, 0},
        {"ab\ncd", 9, 1, 2},
        {"ab\ncd", 2, 0, 2},
        {"ab\ncd", 0, 0, 0},
        {"ab\ncd\n", 6, 2, 0},   // past the end of a content ending in a line feed
        {"ab\ncd\n", 60, 2, 0},
        {"\xF0\x9F\x98\x80x\ny", 3, 0, 3},  // after the emoji and the x
        {"\xF0\x9F\x98\x80x\ny", 4, 1, 0},
        {"\xC3\xA4\xC3\xA4\nb", 2, 0, 2},
    };
    for (const row &r : rows) {
        auto p = dlg_offset_pos(r.content, r.offset);
        ASSERT_TRUE(p) << r.content << " @" << r.offset;
        EXPECT_EQ(p->line, r.line) << r.content << " @" << r.offset;
        EXPECT_EQ(p->column, r.column) << r.content << " @" << r.offset;
    }
    EXPECT_FALSE(dlg_offset_pos("a\x80\nb", 5));  // a line without a count
    EXPECT_TRUE(dlg_offset_pos("ab\n\x80", 1));    // not walked that far
}

}  // namespace
