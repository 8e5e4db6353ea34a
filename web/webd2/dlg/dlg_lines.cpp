/*
 * Keeps a list of owned text lines, the total of their bytes in length, and a per-line row data
 * array (rows) that may be shorter than lines, where missing entries read as an empty row.
 * Incoming text is cut into lines by dlg_split_lines; array storage is reserved in steps of
 * DLG_LINES_STEP and handed back after deletes. Methods that allocate catch std::bad_alloc and
 * return DLG_E_MEMORY, leaving the list unchanged, because new storage is reserved or built before
 * anything is swapped in.
 */
#include "web/webd2/dlg/dlg_lines.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>

#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/dlg/dlg_text.h"

namespace {

// Rounds n up to a multiple of DLG_LINES_STEP; 0 stays 0.
size_t round_step(size_t n)
{
    return (n + DLG_LINES_STEP - 1) / DLG_LINES_STEP * DLG_LINES_STEP;
}

// Room for need entries, grown in steps (may throw std::bad_alloc).
template <class T>
void grow(std::vector<T> &v, size_t need)
{
    // Reserves only past the current capacity, and then to the next step, so each append costs at
    // most one reallocation.
    if (need > v.capacity())
        v.reserve(round_step(need));
}

// Gives back storage above the step the count needs; an empty array holds
// none. When memory is short the larger storage simply stays.
template <class T>
void shrink(std::vector<T> &v)
{
    if (v.empty()) {
        // Swapping with a new empty vector releases the storage, which clear() alone would keep.
        std::vector<T>().swap(v);
        return;
    }
    const size_t want = round_step(v.size());
    // Storage within one step of the count is kept, so deletes near a step boundary do not
    // reallocate each time.
    if (v.capacity() <= want)
        return;
    try {
        std::vector<T> n;
        // If this reserve throws, v has not been touched yet.
        n.reserve(want);
        std::move(v.begin(), v.end(), std::back_inserter(n));
        v.swap(n);
    } catch (const std::bad_alloc &) {
    }
}

// The lines of value as owned texts, with their total of bytes.
std::vector<std::string> owned_lines(std::string_view value, uint64_t *bytes)
{
    // The parts are views into value, copied into owned strings below.
    std::vector<std::string_view> parts = dlg_split_lines(value);
    std::vector<std::string> out;
    out.reserve(parts.size());
    *bytes = 0;
    for (std::string_view p : parts) {
        out.emplace_back(p);
        *bytes += p.size();
    }
    return out;
}

// Returned for any index beyond rows, so callers never see a missing entry.
const dlg_row_data no_row{};

}  // namespace

int dlg_lines_add(dlg_line_list &l, std::string_view value)
{
    try {
        uint64_t bytes;
        std::vector<std::string> add = owned_lines(value, &bytes);
        if (add.empty())
            return DLG_OK;
        // All growth happens before the move, so a failure leaves l as it was.
        grow(l.lines, l.lines.size() + add.size());
        std::move(add.begin(), add.end(), std::back_inserter(l.lines));
        l.length += bytes;
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int dlg_lines_set(dlg_line_list &l, std::string_view value)
{
    try {
        uint64_t bytes;
        std::vector<std::string> add = owned_lines(value, &bytes);
        std::vector<std::string> next;
        // The new lines go into a fresh array of step size, and the old lines are freed when next
        // leaves scope.
        if (!add.empty()) {
            next.reserve(round_step(add.size()));
            std::move(add.begin(), add.end(), std::back_inserter(next));
        }
        l.lines.swap(next);
        // Row data belonged to the old lines, so all of it is dropped.
        std::vector<dlg_row_data>().swap(l.rows);
        l.length = bytes;
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int dlg_lines_copy(dlg_line_list &to, const dlg_line_list &from)
{
    try {
        // The copy is built whole in c before to is touched; to's old contents are freed with c.
        dlg_line_list c;
        if (!from.lines.empty()) {
            c.lines.reserve(round_step(from.lines.size()));
            c.lines.insert(c.lines.end(), from.lines.begin(), from.lines.end());
        }
        if (!from.rows.empty()) {
            c.rows.reserve(round_step(from.rows.size()));
            c.rows.insert(c.rows.end(), from.rows.begin(), from.rows.end());
        }
        c.length = from.length;
        to.lines.swap(c.lines);
        to.rows.swap(c.rows);
        to.length = c.length;
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

void dlg_lines_clear(dlg_line_list &l)
{
    std::vector<std::string>().swap(l.lines);
    std::vector<dlg_row_data>().swap(l.rows);
    l.length = 0;
}

int dlg_lines_set_line(dlg_line_list &l, size_t i, std::string_view text)
{
    // Only existing lines can be replaced; no line is appended.
    if (i >= l.lines.size())
        return DLG_E_VALUE;
    try {
        std::string next(text);
        // For example, with length 20, replacing a 5-byte line by a 3-byte one gives 18.
        l.length = l.length - l.lines[i].size() + next.size();
        l.lines[i].swap(next);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int dlg_lines_insert(dlg_line_list &l, std::string_view value, int64_t i)
{
    // Clamps the position: a negative i inserts at the front, and i = 10 on 4 lines appends at 4.
    const size_t at =
        i <= 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(i), l.lines.size()));
    try {
        uint64_t bytes;
        std::vector<std::string> add = owned_lines(value, &bytes);
        if (add.empty())
            return DLG_OK;
        // Every allocation before the first change.
        grow(l.lines, l.lines.size() + add.size());
        // Rows are shifted only when the insertion point lies within them; otherwise the new lines
        // are simply past the end of rows.
        const bool rows_move = at < l.rows.size();
        if (rows_move)
            grow(l.rows, l.rows.size() + add.size());
        l.lines.insert(l.lines.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(add.begin()),
                       std::make_move_iterator(add.end()));
        if (rows_move)
            l.rows.insert(l.rows.begin() + static_cast<ptrdiff_t>(at), add.size(), dlg_row_data{});
        l.length += bytes;
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

size_t dlg_lines_delete(dlg_line_list &l, int64_t i, int64_t n)
{
    const uint64_t count = l.lines.size();
    if (n <= 0 || i < 0 || static_cast<uint64_t>(i) >= count)
        return 0;
    const uint64_t from = static_cast<uint64_t>(i);
    // The count is clamped to the lines left, so i = 3, n = 10 on 5 lines deletes 2.
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), count - from);
    auto first = l.lines.begin() + static_cast<ptrdiff_t>(from);
    auto last = first + static_cast<ptrdiff_t>(k);
    for (auto it = first; it != last; ++it)
        l.length -= it->size();
    l.lines.erase(first, last);
    // Rows may be shorter than lines, so only the overlapping part is erased.
    if (from < l.rows.size()) {
        const uint64_t end = std::min<uint64_t>(from + k, l.rows.size());
        l.rows.erase(l.rows.begin() + static_cast<ptrdiff_t>(from), l.rows.begin() + static_cast<ptrdiff_t>(end));
    }
    shrink(l.lines);
    shrink(l.rows);
    return static_cast<size_t>(k);
}

int dlg_lines_join(const dlg_line_list &l, bool crlf, std::string *out)
{
    // Every line, including the last, gets a terminator; two 3-byte lines with crlf need 10 bytes.
    const uint64_t total = l.length + l.lines.size() * (crlf ? 2u : 1u);
    try {
        std::string t;
        if (total > t.max_size())
            return DLG_E_MEMORY;
        t.reserve(static_cast<size_t>(total));
        for (const std::string &line : l.lines) {
            t += line;
            t += crlf ? "\r\n" : "\n";
        }
        // out changes only on success.
        out->swap(t);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

std::string_view dlg_lines_at(const dlg_line_list &l, size_t i)
{
    return i < l.lines.size() ? std::string_view(l.lines[i]) : std::string_view();
}

const dlg_row_data &dlg_lines_row(const dlg_line_list &l, size_t i)
{
    return i < l.rows.size() ? l.rows[i] : no_row;
}

int dlg_lines_row_set_int(dlg_line_list &l, size_t i, int32_t v)
{
    try {
        if (i >= l.rows.size()) {
            // Unfilled entries up to i are default rows; a resize too large for the vector is also
            // reported as a memory failure.
            grow(l.rows, i + 1);
            l.rows.resize(i + 1);
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    } catch (const std::length_error &) {
        return DLG_E_MEMORY;
    }
    dlg_row_data &r = l.rows[i];
    // Frees bytes left from an earlier BYTES value.
    std::string().swap(r.bytes);
    r.type = dlg_row_data::INT;
    r.i = v;
    return DLG_OK;
}

int dlg_lines_row_set_bytes(dlg_line_list &l, size_t i, std::string_view b)
{
    // Empty bytes reset an existing row and never extend rows.
    if (b.empty()) {
        if (i < l.rows.size())
            l.rows[i] = dlg_row_data{};
        return DLG_OK;
    }
    try {
        // The copy is made before rows grow, so a failed copy leaves rows unchanged.
        std::string copy(b);
        if (i >= l.rows.size()) {
            grow(l.rows, i + 1);
            l.rows.resize(i + 1);
        }
        dlg_row_data &r = l.rows[i];
        r.type = dlg_row_data::BYTES;
        r.i = 0;
        r.bytes.swap(copy);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    } catch (const std::length_error &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}
