// PopText: a choice of one line from a list of lines, each of which may
// carry row data for the application. The active line is 1-based, 0 for
// none; the browser reports the line the user chose.
#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_lines.h"
#include "web/webd2/dlg/dlg_text.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask: the draw items to resend.
enum : uint16_t {
    CH_ACTIVE = 0x1,  // item 71
    CH_LINES = 0x2,   // item 60
    CH_BOX = 0x4,     // item 95
};

// Attribute codes.
enum : uint32_t {
    A_ACTIVELINE = 10,
    A_ADD = 20,
    A_BOXHEIGHT = 30,
    A_BOXWIDTH = 40,
    A_CLEAR = 50,
    A_CONTENT = 60,
    A_CY = 70,
    A_DELLN = 80,
    A_HEIGHT = 90,
    A_INS = 100,
    A_LENGTH = 110,
    A_LINE = 120,
    A_ROWDATA = 130,
    A_VHEIGHT = 140,
    A_VWIDTH = 150,
};

// Draw items.
enum : uint32_t { IT_RULE = 10, IT_LINES = 60, IT_ACTIVE = 71, IT_BOX = 95 };

// Response items.
enum : uint32_t { RI_LINE = 6 };

// Per-object record of a PopText. The active line is kept within the list by set_active, by the
// delete and clear handlers, and by the response reader.
struct pop_part : obj_part {
    uint16_t change = 0;
    int32_t active = 0;  // 0 none, else 1-based; never beyond what was checked when set
    int16_t boxwidth = 0;
    int16_t boxheight = 0;
    dlg_line_list lines;  // with the content length and the row data
};

pop_part *ppart(obj *o) { return cls_part<pop_part>(o); }

// Clamps a 64-bit count for an int32 answer. For example, 3,000,000,000 becomes INT32_MAX.
int32_t saturate(uint64_t v)
{
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// The active line := v when it names a line (1 .. count), else 0.
int set_active(obj *o, pop_part &p, int64_t v)
{
    // For example, with 3 lines, v = 2 stays 2, while v = 4 or v = -1 becomes 0. A line count past
    // INT32_MAX cannot let a value past it through, because v is checked against the count first.
    const int32_t next = v >= 1 && static_cast<uint64_t>(v) <= p.lines.count() ? static_cast<int32_t>(v) : 0;
    return cls_set_int(o, p.change, p.active, next, CH_ACTIVE);
}

int set_box(obj *o, pop_part &p, int16_t &field, int64_t v)
{
    // Values outside the int16 range are rejected, not clamped.
    if (v < INT16_MIN || v > INT16_MAX)
        return DLG_E_VALUE;
    return cls_set_int(o, p.change, field, static_cast<int16_t>(v), CH_BOX);
}

// The line a request names: its index, else the active line (0 none).
int64_t line_of(const rq *r, const pop_part &p)
{
    // An index of -1 passes through unchanged, so callers check cls_index_of for a negative result
    // first.
    int64_t ix = cls_index_of(r);
    return ix == 0 ? p.active : ix;
}

// The largest character count of any line; a line that is not valid UTF-8
// counts its bytes.
int32_t widest(const dlg_line_list &l)
{
    uint64_t w = 0;
    for (const std::string &line : l.lines) {
        std::optional<uint32_t> n = dlg_char_count(line);
        // For example, the lines "ab" and "héllo" give 5, because the second counts characters
        // rather than its 6 bytes.
        w = std::max<uint64_t>(w, n ? *n : line.size());
    }
    return saturate(w);
}

int pt_init(ssn *, obj *o) { return cls_init_part<pop_part>(o); }

int pt_copy(ssn *, obj *o, const obj *tmpl, int)
{
    pop_part *p = ppart(o);
    const pop_part *t = cls_part<pop_part>(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    // The lines are copied first. If that fails, no other field is copied.
    if (dlg_lines_copy(p->lines, t->lines) != DLG_OK) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    p->change = t->change;
    p->active = t->active;
    p->boxwidth = t->boxwidth;
    p->boxheight = t->boxheight;
    return DLG_OK;
}

int pt_set(ssn *, obj *o, rq *r, uint32_t id)
{
    pop_part *pp = ppart(o);
    if (!pp)
        return DLG_E_VALUE;
    pop_part &p = *pp;
    const int32_t i = r->v.v.i;
    const std::string_view t = cls_value_text(r);
    switch (id) {
    // Out-of-range values become 0 (no active line) rather than an error.
    case A_ACTIVELINE: return set_active(o, p, i);
    case A_ADD: {
        // An empty text is ignored and marks nothing. The active line is unaffected by an append.
        if (t.empty())
            return DLG_OK;
        int st = dlg_lines_add(p.lines, t);
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LINES);
        return st;
    }
    case A_BOXHEIGHT: return set_box(o, p, p.boxheight, i);
    case A_BOXWIDTH: return set_box(o, p, p.boxwidth, i);
    // An already empty list marks nothing. Otherwise the list is cleared and the active line goes
    // to 0.
    case A_CLEAR:
        if (p.lines.count() == 0)
            return DLG_OK;
        dlg_lines_clear(p.lines);
        cls_mark(o, p.change, CH_LINES);
        return set_active(o, p, 0);
    case A_CONTENT: {
        if (t.empty() && p.lines.count() == 0)
            return DLG_OK;
        // The whole list is replaced, so old line numbers mean nothing and the active line is
        // reset.
        int st = dlg_lines_set(p.lines, t);
        if (st != DLG_OK)
            return st;
        cls_mark(o, p.change, CH_LINES);
        return set_active(o, p, 0);
    }
    case A_CY: return set_active(o, p, static_cast<int64_t>(i) + 1);
    case A_DELLN: {
        // The deletion starts at the 0-based active line, which is -1 with no active line, and i
        // gives the count. A result of 0 marks nothing.
        if (dlg_lines_delete(p.lines, static_cast<int64_t>(p.active) - 1, i) == 0)
            return DLG_OK;
        cls_mark(o, p.change, CH_LINES);
        // An active line that went with the deleted lines is none, so the
        // browser is never told of a line past the list.
        if (static_cast<uint64_t>(p.active) > p.lines.count())
            return set_active(o, p, 0);
        return DLG_OK;
    }
    // Height counts the line itself plus the box. For example, h 5 stores boxheight 4, and any h
    // below 2 stores 0. pt_get reverses this as boxheight + 1, at least 1.
    case A_HEIGHT: return set_box(o, p, p.boxheight, i < 2 ? 0 : static_cast<int64_t>(i) - 1);
    case A_INS: {
        if (t.empty())
            return DLG_OK;
        // The position is the 0-based active line, which is -1 with no active line. The active
        // number itself is not moved.
        int st = dlg_lines_insert(p.lines, t, static_cast<int64_t>(p.active) - 1);
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LINES);
        return st;
    }
    // A negative index is an attribute error, and index 0 means the active line. With neither, the
    // SET is ignored. A line past the end is appended as the whole text, for example index 7 of 3
    // lines. An existing line takes only the first line of the text.
    case A_LINE: {
        const int64_t ix = cls_index_of(r);
        if (ix < 0)
            return DLG_E_ATTRIBUTE;
        const int64_t n = ix == 0 ? p.active : ix;
        if (n <= 0)
            return DLG_OK;
        int st;
        if (static_cast<uint64_t>(n) > p.lines.count())
            st = dlg_lines_add(p.lines, t);
        else
            st = dlg_lines_set_line(p.lines, static_cast<size_t>(n - 1), dlg_first_line(t));
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LINES);
        return st;
    }
    // Integer values are stored as integers and anything else as bytes. No change bit is set,
    // since row data is never drawn.
    case A_ROWDATA: {
        if (cls_index_of(r) < 0)
            return DLG_E_ATTRIBUTE;
        const int64_t n = line_of(r, p);
        if (n < 1 || static_cast<uint64_t>(n) > p.lines.count())
            return DLG_E_VALUE;
        const size_t at = static_cast<size_t>(n - 1);
        if (r->v.type == T_INT)
            return dlg_lines_row_set_int(p.lines, at, i);
        return dlg_lines_row_set_bytes(p.lines, at, t);
    }
    default: return DLG_OK;
    }
}

int pt_get(ssn *, obj *o, rq *r, uint32_t id)
{
    pop_part *pp = ppart(o);
    if (!pp)
        return DLG_E_VALUE;
    const pop_part &p = *pp;
    switch (id) {
    case A_ACTIVELINE: return cls_answer_int(r, p.active);
    case A_BOXHEIGHT: return cls_answer_int(r, p.boxheight);
    case A_BOXWIDTH: return cls_answer_int(r, p.boxwidth);
    case A_CONTENT: {
        std::string joined;
        if (dlg_lines_join(p.lines, false, &joined) != DLG_OK)
            return DLG_E_MEMORY;
        return cls_answer_text(r, joined);
    }
    // With no active line this answers -1, which matches A_CY on SET.
    case A_CY: return cls_answer_int(r, p.active - 1);
    case A_HEIGHT: return cls_answer_int(r, std::max<int32_t>(p.boxheight + 1, 1));
    // One is counted per line on top of lines.length. For example, 2 lines with length 5 answer 7.
    case A_LENGTH: return cls_answer_int(r, saturate(p.lines.length + p.lines.count()));
    case A_LINE: {
        const int64_t ix = cls_index_of(r);
        if (ix < 0)
            return DLG_E_ATTRIBUTE;
        if (ix == 0) {
            // The active line, or the empty text without one.
            if (p.active < 1)
                return cls_answer_text(r, {});
            return cls_answer_text(r, dlg_lines_at(p.lines, static_cast<size_t>(p.active - 1)));
        }
        // An index past the end is a value error here, while SET appends in that case.
        if (static_cast<uint64_t>(ix) > p.lines.count())
            return DLG_E_VALUE;
        return cls_answer_text(r, dlg_lines_at(p.lines, static_cast<size_t>(ix - 1)));
    }
    case A_ROWDATA: {
        if (cls_index_of(r) < 0)
            return DLG_E_ATTRIBUTE;
        const int64_t n = line_of(r, p);
        if (n < 1 || static_cast<uint64_t>(n) > p.lines.count())
            return DLG_E_VALUE;
        const dlg_row_data &d = dlg_lines_row(p.lines, static_cast<size_t>(n - 1));
        if (d.type == dlg_row_data::INT)
            return cls_answer_int(r, d.i);
        return cls_answer_text(r, d.bytes);
    }
    case A_VHEIGHT: return cls_answer_int(r, saturate(p.lines.count()));
    case A_VWIDTH: return cls_answer_int(r, widest(p.lines));
    default: return DLG_OK;
    }
}

// cls_hold_one_line runs on every draw, so any geometry change it makes goes out with this draw's
// common item. Items go out in a fixed order: lines, rule, active line, box. Negative values are
// sent as 0. The change bits are cleared only after every write succeeded.
int pt_draw(ssn *s, obj *o, dctx *c)
{
    pop_part *pp = ppart(o);
    if (!pp)
        return DLG_OK;
    pop_part &p = *pp;
    cls_hold_one_line(o);
    const bool first = !o->has(O_DRAWN);
    const uint16_t ch = p.change;
    cls_writer w{*c->b};
    if (first || (ch & CH_LINES)) {
        w.u(IT_LINES);
        // The count precedes the strings so the browser knows how many lines follow.
        w.u(static_cast<uint32_t>(p.lines.count()));
        for (const std::string &line : p.lines.lines)
            w.str(line);
    }
    w.common(s, o, c, IT_RULE);
    if (first || (ch & CH_ACTIVE)) {
        w.u(IT_ACTIVE);
        w.u(static_cast<uint32_t>(std::max(p.active, 0)));
    }
    if (first || (ch & CH_BOX)) {
        w.u(IT_BOX);
        w.u(static_cast<uint32_t>(std::max<int32_t>(p.boxwidth, 0)));
        w.u(static_cast<uint32_t>(std::max<int32_t>(p.boxheight, 0)));
    }
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

int pt_response(ssn *s, obj *o, rp *p)
{
    pop_part *pp = ppart(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    // The DO result is the common one.
    if (p->b_send_p || !p->off)
        return DLG_OK;
    pop_part &pt = *pp;
    for (;;) {
        int code = upd_read_common(s, o, p);
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            return DLG_OK;
        uint32_t v;
        switch (static_cast<uint32_t>(code)) {
        // The browser's choice is stored without a change bit, so it is not sent back to the
        // browser.
        case RI_LINE:
            if (ws_get_varint(p->msg, &v, p->off) != 0)
                return DLG_E_PROTOCOL;
            // A line the list does not have is no line.
            pt.active = v <= static_cast<uint32_t>(INT32_MAX) && v <= pt.lines.count() ? static_cast<int32_t>(v) : 0;
            break;
        default:
            gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o)).c_str(), code);
            return DLG_E_PROTOCOL;
        }
    }
}

// Several names share a code as aliases: activeitem and activeline, cy and topitem (topitem is
// write-only), h and height, line and text.
constexpr auto pop_attrs = dlg_attrs_by_length(std::array<attr, 19>{{
    {"activeitem", A_ACTIVELINE, CLS_RW_INT},
    {"activeline", A_ACTIVELINE, CLS_RW_INT},
    {"add", A_ADD, CLS_WO_TEXT},
    {"boxheight", A_BOXHEIGHT, CLS_RW_INT},
    {"boxwidth", A_BOXWIDTH, CLS_RW_INT},
    {"clear", A_CLEAR, CLS_WO_TEXT_NONE},
    {"content", A_CONTENT, CLS_RW_TEXT},
    {"cy", A_CY, CLS_RW_INT},
    {"topitem", A_CY, CLS_WO_INT},
    {"delln", A_DELLN, CLS_WO_INT},
    {"h", A_HEIGHT, CLS_RW_INT},
    {"height", A_HEIGHT, CLS_RW_INT},
    {"ins", A_INS, CLS_WO_TEXT},
    {"length", A_LENGTH, CLS_RO_INT},
    {"line", A_LINE, CLS_RW_TEXT_IX},
    {"text", A_LINE, CLS_RW_TEXT_IX},
    {"rowdata", A_ROWDATA, CLS_RW_ANY_IX},
    {"vheight", A_VHEIGHT, CLS_RO_INT},
    {"vwidth", A_VWIDTH, CLS_RO_INT},
}});
static_assert(dlg_attrs_sorted(pop_attrs));

}  // namespace

// An empty event slot means nothing in this record is reset when the object is undrawn.
const cls c_poptext{"PopText",
                    C_FOCUS | C_TAB_ON_ENTER,
                    pop_attrs,
                    {pt_init, cls_destroy_part<pop_part>, pt_copy, nullptr, nullptr, nullptr, pt_set, pt_get,
                     nullptr, pt_draw, pt_response}};
