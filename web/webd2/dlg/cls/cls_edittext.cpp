// EditText: the single-line or multi-line text entry.
//
// The text is one buffer of lines ended by "\n" (never "\r"; the final "\n"
// may be absent), with a cursor (line cy, column cx in characters) that the
// application sets and the browser reports. The application edits it by
// lines: add, insert at the cursor, delete lines, replace a line. A
// single-line field never holds a "\n".
//
// The content may be a password: every buffer that held it is overwritten
// before it is given up. The content is therefore never grown in place (a
// growing string frees its old buffer unwiped): each edit builds the new
// text in a buffer of its final size and replaces the old one, which is
// wiped.
//
// Characters are counted in UTF-16 units as the browser counts them
// (dlg_char_count); a line without a valid count counts its bytes where a
// length is asked for. Counts, lines and offsets are worked out in 64 bits
// and given to the application clamped to 0 ... 2^31 - 1.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_text.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask: the draw items to resend.
enum : uint32_t {
    CH_CONTENT = 0x0001,      // item 60
    CH_PASSWORD = 0x0002,     // item 61
    CH_MULTILINE = 0x0004,    // item 56
    CH_EDITABLE = 0x0008,     // item 57
    CH_ALIGN = 0x0010,
    CH_WRAP = 0x0020,         // item 58
    CH_MAXCHARS = 0x0040,     // item 59
    CH_MAXLINES = 0x0080,
    CH_FITFONT = 0x0100,      // item 62
    CH_TYPEAHEAD = 0x0200,    // item 63
    CH_AUTOTAB = 0x0400,      // item 64
    CH_DRAG = 0x0800,         // item 27
    CH_DROPRULE = 0x1000,     // item 28
    CH_GLOBALDROP = 0x2000,   // item 29
};

// Flag word.
enum : uint32_t {
    FW_ALIGN = 0x3,  // 0 left, 1 center, 2 right
    FW_WRAP_SHIFT = 2,
    FW_WRAP = 3u << FW_WRAP_SHIFT,  // 0 none, 1 soft, 2 hard
    FW_FIT_SHIFT = 4,
    FW_FIT = 3u << FW_FIT_SHIFT,  // 1 width, 2 height
    FW_AUTOTAB_SHIFT = 6,
    FW_AUTOTAB = 7u << FW_AUTOTAB_SHIFT,
    FW_DRAG_SHIFT = 9,
    FW_DRAG = 3u << FW_DRAG_SHIFT,
    FW_DRAGACTIONS_SHIFT = 11,
    FW_DRAGACTIONS = 7u << FW_DRAGACTIONS_SHIFT,
    FW_PASSWORD = 1u << 14,
    FW_MULTILINE = 1u << 15,
    FW_NOT_EDITABLE = 1u << 16,
    FW_WRAP_CHAR = 1u << 17,
};

// Attribute codes.
enum : uint32_t {
    A_ADD = 1,
    A_ALIGN = 2,
    A_AUTOTAB = 3,
    A_CLEAR = 4,
    A_CONTENT = 5,
    A_CX = 6,
    A_CY = 7,
    A_DELLN = 8,
    A_EDITABLE = 9,
    A_FITFONT = 10,
    A_HSB = 11,
    A_INS = 12,
    A_ISPASSWORD = 13,
    A_LENGTH = 14,
    A_LINE = 15,
    A_LINEWRAP = 16,
    A_MAXCHARS = 17,
    A_MAXLINES = 18,
    A_MULTILINE = 19,
    A_TCDELAY = 20,
    A_TCMINCHARS = 21,
    A_TCRULE = 22,
    A_TITLE = 23,
    A_VHEIGHT = 24,
    A_VSB = 25,
    A_VWIDTH = 26,
    A_WRAPMODE = 27,
    A_DRAG = 50,
    A_DRAGACTIONS = 51,
    A_DROPRULE = 52,
    A_GLOBALDROPRULE = 53,
    A_DRAGCONTENT = 54,
    A_DROPCX = 55,
    A_DROPCY = 56,
};

// Draw items.
enum : uint32_t {
    IT_DRAG = 27,
    IT_DROPRULE = 28,
    IT_GLOBALDROPRULE = 29,
    IT_RULE = 10,
    IT_MULTILINE = 56,
    IT_NOT_EDITABLE = 57,
    IT_WRAP = 58,
    IT_MAXCHARS = 59,
    IT_CONTENT = 60,
    IT_PASSWORD = 61,
    IT_FIT = 62,
    IT_TYPEAHEAD = 63,
    IT_AUTOTAB = 64,
};

// Response items.
enum : uint32_t { RI_TEXT = 3, RI_CARET = 5, RI_DRAGCONTENT = 25, RI_DROP = 28 };

constexpr size_t LOG_TEXT_MAX = 64;
constexpr uint32_t OFFSET_MAX = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

struct edittext_part : obj_part {
    uint32_t change = 0;
    uint32_t fw = 0;
    int32_t cy = 0;
    int32_t cx = 0;
    int32_t maxchars = 0;
    int32_t maxlines = 0;
    std::string content;  // empty: none; its size is the content length
    int32_t tcrule = 0, tcdelay = 0, tcminchars = 0;
    int32_t droprule = 0, globaldroprule = 0;
    // The last browser event (transient).
    std::string dragcontent;
    int32_t dropcx = -1, dropcy = -1;

    edittext_part() = default;
    edittext_part(const edittext_part &) = delete;
    edittext_part &operator=(const edittext_part &) = delete;
    ~edittext_part() override
    {
        cls_wipe(content);
        cls_wipe(dragcontent);
    }

    bool multiline() const { return (fw & FW_MULTILINE) != 0; }
    uint32_t field(uint32_t mask, uint32_t shift) const { return (fw & mask) >> shift; }
};

edittext_part *epart(obj *o) { return cls_part<edittext_part>(o); }

int32_t clamp32(uint64_t v) { return v > OFFSET_MAX ? static_cast<int32_t>(OFFSET_MAX) : static_cast<int32_t>(v); }

// The old text is wiped and the new one takes its place.
void replace_text(std::string &field, std::string &&next)
{
    cls_wipe(field);
    field = std::move(next);
    if (field.empty())
        std::string().swap(field);
}

// ---------------------------------------------------------------- lines of the content

// The number of lines: a final text without "\n" is a line, the empty text
// after a final "\n" is none.
uint64_t line_count(std::string_view t)
{
    uint64_t n = static_cast<uint64_t>(std::count(t.begin(), t.end(), '\n'));
    if (!t.empty() && t.back() != '\n')
        n++;
    return n;
}

// The byte where line k starts (after the k-th "\n"), or none when the text
// has fewer than k "\n".
std::optional<size_t> line_start(std::string_view t, uint64_t k)
{
    size_t at = 0;
    for (uint64_t i = 0; i < k; i++) {
        size_t nl = t.find('\n', at);
        if (nl == std::string_view::npos)
            return std::nullopt;
        at = nl + 1;
    }
    return at;
}

// The text of line k (without its "\n"), or none past the last line.
std::optional<std::string_view> line_at(std::string_view t, uint64_t k)
{
    if (k >= line_count(t))
        return std::nullopt;
    std::optional<size_t> at = line_start(t, k);
    if (!at)
        return std::nullopt;
    size_t nl = t.find('\n', *at);
    return t.substr(*at, nl == std::string_view::npos ? std::string_view::npos : nl - *at);
}

// The character count of a text, its byte count when it has none.
uint64_t count_or_bytes(std::string_view t)
{
    std::optional<uint32_t> c = dlg_char_count(t);
    return c ? *c : t.size();
}

// The first line of a value (single-line fields keep only that).
std::string first_line(std::string_view v) { return std::string(dlg_first_line(v)); }

// A multi-line value: every "\r\n" becomes "\n".
std::string unix_lines(std::string_view v)
{
    size_t crlf = 0;
    for (size_t i = 0; i + 1 < v.size(); i++)
        if (v[i] == '\r' && v[i + 1] == '\n')
            crlf++;
    std::string out;
    out.reserve(v.size() - crlf);
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n')
            continue;
        out.push_back(v[i]);
    }
    return out;
}

// The value as this field stores it.
std::string field_text(const edittext_part &p, std::string_view v)
{
    return p.multiline() ? unix_lines(v) : first_line(v);
}

// Cursor position in bytes: the start of line cy (the end of the content
// when there are fewer lines), plus the bytes of the first cx characters of
// that line when cx is below its character count, else the end of the line.
size_t cursor_byte(const edittext_part &p)
{
    std::string_view t = p.content;
    std::optional<size_t> start = line_start(t, static_cast<uint64_t>(std::max(p.cy, 0)));
    if (!start)
        return t.size();
    size_t nl = t.find('\n', *start);
    std::string_view line = t.substr(*start, nl == std::string_view::npos ? std::string_view::npos : nl - *start);
    const uint64_t cx = static_cast<uint64_t>(std::max(p.cx, 0));
    if (cx < count_or_bytes(line))
        return *start + dlg_char_bytes(line, static_cast<uint32_t>(cx));
    return *start + line.size();
}

// After an edit that ended at byte end: cy is the line that holds end, cx
// the characters from the start of that line up to end; both 0 when that
// text has no valid count.
void cursor_after(edittext_part &p, size_t end)
{
    std::string_view t = std::string_view(p.content).substr(0, end);
    size_t nl = t.rfind('\n');
    std::string_view tail = nl == std::string_view::npos ? t : t.substr(nl + 1);
    std::optional<uint32_t> c = dlg_char_count(tail);
    if (!c) {
        p.cx = p.cy = 0;
        return;
    }
    p.cy = clamp32(static_cast<uint64_t>(std::count(t.begin(), t.end(), '\n')));
    p.cx = clamp32(*c);
}

// ---------------------------------------------------------------- the editing SETs

// add: single-line, the content becomes the first line of v; multi-line,
// every line of v is appended followed by "\n" (after a "\n" that ends a
// last line without one; an empty value appends one empty line).
void edit_add(edittext_part &p, std::string_view v)
{
    if (!p.multiline()) {
        replace_text(p.content, first_line(v));
        return;
    }
    std::vector<std::string_view> lines = dlg_split_lines(v);
    const bool joint = !p.content.empty() && p.content.back() != '\n';
    size_t size = p.content.size() + (joint ? 1 : 0);
    for (std::string_view l : lines)
        size += l.size() + 1;
    if (lines.empty())
        size += 1;
    std::string next;
    next.reserve(size);
    next.append(p.content);
    if (joint)
        next.push_back('\n');
    for (std::string_view l : lines) {
        next.append(l);
        next.push_back('\n');
    }
    if (lines.empty())
        next.push_back('\n');
    replace_text(p.content, std::move(next));
}

// ins: the lines of v joined by "\n" (multi-line; single-line: the first
// line of v) go in at the cursor; at the end of the content a "\n" follows
// them. The cursor then stands at the end of the inserted text.
void edit_ins(edittext_part &p, std::string_view v)
{
    const size_t at = cursor_byte(p);
    std::vector<std::string_view> lines;
    if (p.multiline())
        lines = dlg_split_lines(v);
    else
        lines.push_back(dlg_first_line(v));
    const bool at_end = p.multiline() && at == p.content.size();
    size_t ins = 0;
    for (size_t i = 0; i < lines.size(); i++)
        ins += lines[i].size() + (i + 1 < lines.size() ? 1 : 0);
    if (at_end)
        ins++;
    std::string next;
    next.reserve(p.content.size() + ins);
    next.append(p.content, 0, at);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i)
            next.push_back('\n');
        next.append(lines[i]);
    }
    if (at_end)
        next.push_back('\n');
    next.append(p.content, at, std::string::npos);
    replace_text(p.content, std::move(next));
    cursor_after(p, at + ins);
}

// delln: lines cy ... cy + n - 1 go with their "\n", as far as they exist
// (a single-line field is emptied).
void edit_delln(edittext_part &p, int32_t n)
{
    if (!p.multiline()) {
        replace_text(p.content, std::string());
        return;
    }
    const uint64_t from = static_cast<uint64_t>(std::max(p.cy, 0));
    const uint64_t to = from + static_cast<uint64_t>(n);  // never wraps: both below 2^31
    std::string_view t = p.content;
    std::optional<size_t> a = line_start(t, from);
    if (!a || *a >= t.size())
        return;
    size_t b = line_start(t, to).value_or(t.size());
    std::string next;
    next.reserve(t.size() - (b - *a));
    next.append(t.substr(0, *a));
    next.append(t.substr(b));
    replace_text(p.content, std::move(next));
}

// Replace line k by the first line of v: a last line without "\n" gets one;
// past the last line the text is appended as a new line with "\n" (after a
// "\n" that ends a last line without one). Single-line: the content becomes
// the first line of v.
void edit_line(edittext_part &p, uint64_t k, std::string_view v)
{
    std::string_view text = dlg_first_line(v);
    if (!p.multiline()) {
        replace_text(p.content, std::string(text));
        return;
    }
    std::string_view t = p.content;
    std::string next;
    if (k >= line_count(t)) {
        const bool joint = !t.empty() && t.back() != '\n';
        next.reserve(t.size() + (joint ? 1 : 0) + text.size() + 1);
        next.append(t);
        if (joint)
            next.push_back('\n');
        next.append(text);
        next.push_back('\n');
    } else {
        size_t a = *line_start(t, k);
        size_t nl = t.find('\n', a);
        size_t b = nl == std::string_view::npos ? t.size() : nl;
        next.reserve(t.size() - (b - a) + text.size() + 1);
        next.append(t.substr(0, a));
        next.append(text);
        if (nl == std::string_view::npos)
            next.push_back('\n');
        next.append(t.substr(b));
    }
    replace_text(p.content, std::move(next));
}

// ---------------------------------------------------------------- slots

int e_init(ssn *, obj *o)
{
    try {
        auto p = std::make_unique<edittext_part>();
        p->fw = 1u << FW_DRAGACTIONS_SHIFT;
        o->part = std::move(p);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(edittext_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

// Every field but the transient drag-and-drop ones.
int e_copy(ssn *, obj *o, const obj *tmpl, int)
{
    edittext_part *p = epart(o);
    const edittext_part *t = tmpl ? dynamic_cast<const edittext_part *>(tmpl->part.get()) : nullptr;
    if (!p || !t)
        return DLG_OK;
    std::string content;
    try {
        content = t->content;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(t->content.size(), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    p->change = t->change;
    p->fw = t->fw;
    p->cy = t->cy;
    p->cx = t->cx;
    p->maxchars = t->maxchars;
    p->maxlines = t->maxlines;
    replace_text(p->content, std::move(content));
    p->tcrule = t->tcrule;
    p->tcdelay = t->tcdelay;
    p->tcminchars = t->tcminchars;
    p->droprule = t->droprule;
    p->globaldroprule = t->globaldroprule;
    return DLG_OK;
}

// An enumeration word: its number, or -1.
int word_of(std::string_view v, std::initializer_list<std::string_view> words)
{
    int i = 0;
    for (std::string_view w : words) {
        if (srv_ieq(v, w))
            return i;
        i++;
    }
    return -1;
}

// cx and cy: a negative value is 0, or status 11 under StrictMode.
int set_cursor(ssn *s, int32_t &field, int32_t v)
{
    if (v < 0) {
        if (s->dlg && (s->dlg->flags & DLG_F_STRICT))
            return DLG_E_VALUE;
        v = 0;
    }
    field = v;
    return DLG_OK;
}

// The line an index names: index - 1, or none without an index (an index
// of 0 counts as none). -1 for an index that is not a number.
int line_index(const rq *r, std::optional<uint64_t> *out)
{
    out->reset();
    if (!r->has_index)
        return 0;
    uint32_t i;
    if (dlg_index_number(r, &i) != 0)
        return -1;
    if (i != 0)
        *out = static_cast<uint64_t>(i) - 1;
    return 0;
}

int e_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    edittext_part *pp = epart(o);
    if (!pp)
        return DLG_E_VALUE;
    edittext_part &p = *pp;
    const int32_t v = r->v.type == T_INT ? r->v.v.i : 0;
    const std::string_view text = cls_value_text(r);
    auto bits = [&](uint32_t mask, uint32_t shift, uint32_t value, uint32_t change) {
        return cls_set_bits(o, p.change, p.fw, mask, value << shift, change);
    };
    auto ranged = [&](int32_t lo, int32_t hi, uint32_t mask, uint32_t shift, uint32_t change) {
        if (v < lo || v > hi)
            return static_cast<int>(DLG_E_VALUE);
        return bits(mask, shift, static_cast<uint32_t>(v), change);
    };
    auto content_changed = [&]() { cls_mark(o, p.change, CH_CONTENT); };
    try {
        switch (id) {
        case A_ADD:
            edit_add(p, text);
            content_changed();
            return DLG_OK;
        case A_ALIGN: {
            int a = word_of(text, {"left", "center", "right"});
            return a < 0 ? DLG_E_VALUE : bits(FW_ALIGN, 0, static_cast<uint32_t>(a), CH_ALIGN);
        }
        case A_AUTOTAB: return ranged(0, 7, FW_AUTOTAB, FW_AUTOTAB_SHIFT, CH_AUTOTAB);
        case A_CLEAR:
            if (p.content.empty())
                return DLG_OK;
            replace_text(p.content, std::string());
            p.cx = p.cy = 0;
            content_changed();
            return DLG_OK;
        case A_CONTENT:
            if (text == std::string_view(p.content))
                return DLG_OK;
            replace_text(p.content, field_text(p, text));
            p.cx = p.cy = 0;
            content_changed();
            return DLG_OK;
        case A_CX: return set_cursor(s, p.cx, v);
        case A_CY: return set_cursor(s, p.cy, v);
        case A_DELLN:
            if (v <= 0)
                return DLG_OK;
            edit_delln(p, v);
            p.cx = 0;
            content_changed();
            return DLG_OK;
        case A_EDITABLE:
            // Only an editable field takes the focus.
            if (v != 0)
                o->flags |= O_FOCUSABLE;
            else
                o->flags = static_cast<uint16_t>(o->flags & ~O_FOCUSABLE);
            return bits(FW_NOT_EDITABLE, 16, v == 0 ? 1 : 0, CH_EDITABLE);
        case A_FITFONT: return ranged(0, 3, FW_FIT, FW_FIT_SHIFT, CH_FITFONT);
        case A_HSB:
        case A_VSB:
        case A_TITLE: return DLG_OK;
        case A_INS:
            if (text.empty())
                return DLG_OK;
            edit_ins(p, text);
            content_changed();
            return DLG_OK;
        case A_ISPASSWORD: return bits(FW_PASSWORD, 14, v != 0 ? 1 : 0, CH_PASSWORD);
        case A_LINE: {
            std::optional<uint64_t> k;
            if (line_index(r, &k) != 0)
                return DLG_E_ATTRIBUTE;
            edit_line(p, k.value_or(static_cast<uint64_t>(std::max(p.cy, 0))), text);
            p.cx = 0;
            content_changed();
            return DLG_OK;
        }
        case A_LINEWRAP: {
            int w = word_of(text, {"none", "soft", "hard"});
            return w < 0 ? DLG_E_VALUE : bits(FW_WRAP, FW_WRAP_SHIFT, static_cast<uint32_t>(w), CH_WRAP);
        }
        case A_MAXCHARS: return cls_set_int(o, p.change, p.maxchars, v, CH_MAXCHARS);
        case A_MAXLINES: return cls_set_int(o, p.change, p.maxlines, v, CH_MAXLINES);
        case A_MULTILINE: return bits(FW_MULTILINE, 15, v != 0 ? 1 : 0, CH_MULTILINE);
        case A_TCDELAY: return cls_set_int(o, p.change, p.tcdelay, v, CH_TYPEAHEAD);
        case A_TCMINCHARS: return cls_set_int(o, p.change, p.tcminchars, v, CH_TYPEAHEAD);
        case A_TCRULE: return cls_set_int(o, p.change, p.tcrule, v, CH_TYPEAHEAD);
        case A_WRAPMODE: {
            int w = word_of(text, {"word", "char"});
            return w < 0 ? DLG_E_VALUE : bits(FW_WRAP_CHAR, 17, static_cast<uint32_t>(w), CH_WRAP);
        }
        case A_DRAG: return ranged(0, 2, FW_DRAG, FW_DRAG_SHIFT, CH_DRAG);
        case A_DRAGACTIONS: return ranged(1, 7, FW_DRAGACTIONS, FW_DRAGACTIONS_SHIFT, CH_DRAG);
        case A_DROPRULE: return cls_set_int(o, p.change, p.droprule, v, CH_DROPRULE);
        case A_GLOBALDROPRULE: return cls_set_int(o, p.change, p.globaldroprule, v, CH_GLOBALDROP);
        default: return DLG_OK;  // listed, nothing to do
        }
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(text.size(), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
}

int e_get(ssn *, obj *o, rq *r, uint32_t id)
{
    edittext_part *pp = epart(o);
    if (!pp)
        return DLG_E_VALUE;
    const edittext_part &p = *pp;
    auto num = [&](uint64_t v) { return cls_answer_int(r, clamp32(v)); };
    switch (id) {
    case A_ALIGN: {
        static constexpr std::string_view words[] = {"left", "center", "right", "left"};
        return cls_answer_text(r, words[p.fw & FW_ALIGN]);
    }
    case A_AUTOTAB: return num(p.field(FW_AUTOTAB, FW_AUTOTAB_SHIFT));
    case A_CONTENT: return cls_answer_text(r, p.content);
    case A_CX: return cls_answer_int(r, p.cx);
    case A_CY: return cls_answer_int(r, p.cy);
    case A_EDITABLE: return num((p.fw & FW_NOT_EDITABLE) ? 0 : 1);
    case A_FITFONT: return num(p.field(FW_FIT, FW_FIT_SHIFT));
    case A_HSB:
    case A_VSB: return num(1);
    case A_ISPASSWORD: return num((p.fw & FW_PASSWORD) ? 1 : 0);
    case A_LENGTH: return num(count_or_bytes(p.content));
    case A_LINE: {
        std::optional<uint64_t> k;
        if (line_index(r, &k) != 0)
            return DLG_E_ATTRIBUTE;
        std::optional<std::string_view> line =
            line_at(p.content, k.value_or(static_cast<uint64_t>(std::max(p.cy, 0))));
        if (!line && k)
            return DLG_E_VALUE;
        return cls_answer_text(r, line.value_or(std::string_view()));
    }
    case A_LINEWRAP: {
        static constexpr std::string_view words[] = {"none", "soft", "hard", "none"};
        return cls_answer_text(r, words[p.field(FW_WRAP, FW_WRAP_SHIFT)]);
    }
    case A_MAXCHARS: return cls_answer_int(r, p.maxchars);
    case A_MAXLINES: return cls_answer_int(r, p.maxlines);
    case A_MULTILINE: return num(p.multiline() ? 1 : 0);
    case A_TCDELAY: return cls_answer_int(r, p.tcdelay);
    case A_TCMINCHARS: return cls_answer_int(r, p.tcminchars);
    case A_TCRULE: return cls_answer_int(r, p.tcrule);
    case A_TITLE: return cls_answer_text(r, {});
    case A_VHEIGHT: return num(line_count(p.content));
    case A_VWIDTH: {
        uint64_t widest = 0;
        std::string_view t = p.content;
        while (!t.empty()) {
            size_t nl = t.find('\n');
            std::string_view line = t.substr(0, nl);
            widest = std::max(widest, count_or_bytes(line));
            t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
        }
        return num(widest);
    }
    case A_WRAPMODE: return cls_answer_text(r, (p.fw & FW_WRAP_CHAR) ? "char" : "word");
    case A_DRAG: return num(p.field(FW_DRAG, FW_DRAG_SHIFT));
    case A_DRAGACTIONS: return num(p.field(FW_DRAGACTIONS, FW_DRAGACTIONS_SHIFT));
    case A_DROPRULE: return cls_answer_int(r, p.droprule);
    case A_GLOBALDROPRULE: return cls_answer_int(r, p.globaldroprule);
    case A_DRAGCONTENT: return cls_answer_text(r, p.dragcontent);
    case A_DROPCX: return cls_answer_int(r, p.dropcx);
    case A_DROPCY: return cls_answer_int(r, p.dropcy);
    default: return DLG_OK;  // listed, no value
    }
}

// Before a DO (and when the object is marked not drawn) the last browser
// event is forgotten.
void e_event(ssn *, obj *o, int reason)
{
    edittext_part *p = epart(o);
    if (!p || reason != EV_UNDRAWN)
        return;
    replace_text(p->dragcontent, std::string());
    p->dropcx = p->dropcy = -1;
}

// The fit-to-box bits of item 62: fitfont's width bit only when the common
// sizeraster is on, xauto is not 0 and the width is positive; the height
// bit likewise with yauto and the height.
uint32_t fit_bits(const obj *o, const edittext_part &p)
{
    const obj_common *c = o->common.get();
    if (!c || !(c->fw & CF_SIZERASTER))
        return 0;
    uint32_t fit = p.field(FW_FIT, FW_FIT_SHIFT);
    if (c->xauto == 0 || c->width <= 0)
        fit &= ~1u;
    if (c->yauto == 0 || c->height <= 0)
        fit &= ~2u;
    return fit;
}

int e_draw(ssn *s, obj *o, dctx *c)
{
    edittext_part *pp = epart(o);
    if (!pp)
        return DLG_OK;
    edittext_part &p = *pp;
    bool first = !o->has(O_DRAWN);
    bool undrawn = false;  // O_DRAWN was cleared here
    const bool multi = p.multiline();
    // A field that fits its text to the box tells the browser again when
    // the font or the box changed (also when nothing is left to fit).
    const uint32_t fit = fit_bits(o, p);
    if ((p.fw & FW_FIT) && o->common && (o->common->change & (CC_FONT | CC_GEOMETRY)))
        p.change |= CH_FITFONT;
    uint32_t ch = p.change;
    auto want = [&](bool first_cond, uint32_t bit) { return (first && first_cond) || (ch & bit) != 0; };
    cls_writer w{*c->b};

    if (first || (ch & CH_MULTILINE)) {
        w.u(IT_MULTILINE);
        w.u(multi ? 1 : 0);
        if (!multi && p.content.find('\n') != std::string::npos) {
            try {
                replace_text(p.content, first_line(p.content));
            } catch (const std::bad_alloc &) {
                return DLG_E_MEMORY;
            }
            ch |= CH_CONTENT;
        }
        // Everything after this item, the common items too, is sent again.
        if (w.st == DLG_OK && o->has(O_DRAWN)) {
            o->flags = static_cast<uint16_t>(o->flags & ~O_DRAWN);
            undrawn = true;
        }
        first = true;
    }
    const uint32_t wrap = p.field(FW_WRAP, FW_WRAP_SHIFT);
    if (multi && want(wrap != 0, CH_WRAP)) {
        w.u(IT_WRAP);
        w.u(wrap + ((p.fw & FW_WRAP_CHAR) ? 4 : 0));
    }
    w.common(s, o, c, IT_RULE);
    const bool not_editable = (p.fw & FW_NOT_EDITABLE) != 0;
    if (want(not_editable, CH_EDITABLE)) {
        w.u(IT_NOT_EDITABLE);
        w.u(not_editable ? 1 : 0);
    }
    if (want(p.maxchars > 0, CH_MAXCHARS)) {
        w.u(IT_MAXCHARS);
        w.u(static_cast<uint32_t>(std::max(p.maxchars, 0)));
    }
    if (want(!p.content.empty(), CH_CONTENT)) {
        w.u(IT_CONTENT);
        w.str(p.content);
    }
    const bool password = (p.fw & FW_PASSWORD) != 0;
    if (!multi && want(password, CH_PASSWORD)) {
        w.u(IT_PASSWORD);
        w.u(password ? 1 : 0);
    }
    if (!multi && want(fit != 0, CH_FITFONT)) {
        w.u(IT_FIT);
        w.u(fit);
        if (fit & 1)
            w.u(static_cast<uint32_t>(o->common->width));
        if (fit & 2)
            w.u(static_cast<uint32_t>(o->common->height));
    }
    if (want(p.tcrule > 0, CH_TYPEAHEAD)) {
        w.u(IT_TYPEAHEAD);
        if (p.tcrule > 0) {
            w.u(static_cast<uint32_t>(p.tcrule));
            w.u(p.tcdelay > 0 ? static_cast<uint32_t>(p.tcdelay) : 500);
            w.u(p.tcminchars > 0 ? static_cast<uint32_t>(p.tcminchars) : 1);
        } else {
            w.u(0);
        }
    }
    const uint32_t autotab = p.field(FW_AUTOTAB, FW_AUTOTAB_SHIFT);
    if (!multi && want(autotab != 0, CH_AUTOTAB)) {
        w.u(IT_AUTOTAB);
        w.u(p.maxchars > 0 ? autotab : 0);
    }
    const uint32_t drag = p.field(FW_DRAG, FW_DRAG_SHIFT);
    if (want(drag != 0, CH_DRAG)) {
        w.u(IT_DRAG);
        w.u(cls_drag_mode(drag, p.field(FW_DRAGACTIONS, FW_DRAGACTIONS_SHIFT)));
    }
    if (want(p.droprule != 0, CH_DROPRULE)) {
        w.u(IT_DROPRULE);
        w.sgn(p.droprule);
    }
    if (want(p.globaldroprule != 0, CH_GLOBALDROP)) {
        w.u(IT_GLOBALDROPRULE);
        w.sgn(p.globaldroprule);
    }
    if (w.st != DLG_OK) {
        // The browser still has the object: the next draw tries again.
        if (undrawn)
            o->flags |= O_DRAWN;
        p.change = ch;
        return w.st;
    }
    p.change = 0;
    return DLG_OK;
}

// A character offset of the browser as (line, column); none when the offset
// is above 2^31 - 1 or a line walked has no character count.
std::optional<dlg_text_pos> offset_pos(std::string_view content, uint32_t d)
{
    if (d > OFFSET_MAX)
        return std::nullopt;
    return dlg_offset_pos(content, d);
}

int e_response(ssn *s, obj *o, rp *p)
{
    edittext_part *pp = epart(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    // The DO result is the common one.
    if (p->b_send_p || !p->off)
        return DLG_OK;
    edittext_part &e = *pp;
    std::optional<uint32_t> caret, drop;
    for (;;) {
        int code = upd_read_common(s, o, p);
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            break;
        const uint32_t item = static_cast<uint32_t>(code);
        switch (item) {
        case RI_TEXT:
        case RI_DRAGCONTENT: {
            const char *t;
            uint32_t l;
            if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
                return DLG_E_PROTOCOL;
            std::string_view v(t, l);
            try {
                if (item == RI_TEXT)
                    replace_text(e.content, field_text(e, v));
                else if (l != 0)
                    replace_text(e.dragcontent, std::string(v));
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(l, __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            break;
        }
        case RI_CARET:
        case RI_DROP: {
            uint32_t d;
            if (ws_get_varint(p->msg, &d, p->off) != 0)
                return DLG_E_PROTOCOL;
            (item == RI_CARET ? caret : drop) = d;
            break;
        }
        default:
            gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o), LOG_TEXT_MAX).c_str(), code);
            return DLG_E_PROTOCOL;
        }
    }
    // The offsets refer to the content as the browser reported it.
    if (caret) {
        dlg_text_pos at = offset_pos(e.content, *caret).value_or(dlg_text_pos{0, 0});
        e.cy = at.line;
        e.cx = at.column;
    }
    if (drop) {
        dlg_text_pos at = offset_pos(e.content, *drop).value_or(dlg_text_pos{-1, -1});
        e.dropcy = at.line;
        e.dropcx = at.column;
    }
    return DLG_OK;
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr edittext_attrs[] = {
    {"cx", A_CX, CLS_RW_INT},
    {"cy", A_CY, CLS_RW_INT},
    {"add", A_ADD, CLS_WO_TEXT},
    {"hsb", A_HSB, CLS_RW_INT},
    {"ins", A_INS, CLS_WO_TEXT},
    {"vsb", A_VSB, CLS_RW_INT},
    {"drag", A_DRAG, CLS_RW_INT},
    {"line", A_LINE, CLS_RW_TEXT_IX},
    {"align", A_ALIGN, CLS_RW_TEXT},
    {"clear", A_CLEAR, CLS_WO_TEXT_NONE},
    {"delln", A_DELLN, CLS_WO_INT},
    {"title", A_TITLE, CLS_RW_TEXT},
    {"dropcx", A_DROPCX, CLS_RO_INT},
    {"dropcy", A_DROPCY, CLS_RO_INT},
    {"length", A_LENGTH, CLS_RO_INT},
    {"tcrule", A_TCRULE, CLS_RW_INT},
    {"vwidth", A_VWIDTH, CLS_RO_INT},
    {"autotab", A_AUTOTAB, CLS_RW_INT},
    {"content", A_CONTENT, CLS_RW_TEXT},
    {"fitfont", A_FITFONT, CLS_RW_INT},
    {"tcdelay", A_TCDELAY, CLS_RW_INT},
    {"vheight", A_VHEIGHT, CLS_RO_INT},
    {"editable", A_EDITABLE, CLS_RW_INT},
    {"linewrap", A_LINEWRAP, CLS_RW_TEXT},
    {"maxchars", A_MAXCHARS, CLS_RW_INT},
    {"maxlines", A_MAXLINES, CLS_RW_INT},
    {"wrapmode", A_WRAPMODE, CLS_RW_TEXT},
    {"droprule", A_DROPRULE, CLS_RW_INT},
    {"multiline", A_MULTILINE, CLS_RW_INT},
    {"ispassword", A_ISPASSWORD, CLS_RW_INT},
    {"tcminchars", A_TCMINCHARS, CLS_RW_INT},
    {"dragactions", A_DRAGACTIONS, CLS_RW_INT},
    {"dragcontent", A_DRAGCONTENT, CLS_RO_TEXT},
    {"globaldroprule", A_GLOBALDROPRULE, CLS_RW_INT},
};
static_assert(std::size(edittext_attrs) == 34);
static_assert(dlg_attrs_sorted(edittext_attrs));

}  // namespace

const cls c_edittext{"EditText",
                     C_FOCUS | C_TAB_ON_ENTER,
                     edittext_attrs,
                     {e_init, cls_destroy_part<edittext_part>, e_copy, nullptr, nullptr, nullptr, e_set,
                      e_get, e_event, e_draw, e_response}};
