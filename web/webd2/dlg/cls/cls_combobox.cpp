// ComboBox: a text field with a list of choices. The field holds one line
// (the content text); the choices are a line list. The browser reports the
// edited text and the last drag and drop (drag content, drop column), which
// hold only until the next DO.
#include <algorithm>
#include <array>
#include <new>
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
    // Each bit names one draw item to send again on the next draw; cb_draw clears the whole mask
    // only after every item was written without error, so a failed draw resends the same items
    // next time.
    CH_CONTENT = 0x001,   // item 60
    CH_LIST = 0x002,      // item 94
    CH_EDITABLE = 0x004,  // item 57
    CH_BOX = 0x008,       // item 95
    CH_ALIGN = 0x010,     // item 47
    CH_MAXCHARS = 0x020,  // item 59
    CH_OPEN = 0x040,      // item 96
    CH_TYPEAHEAD = 0x080, // item 63
    CH_DRAG = 0x100,      // item 27
    CH_DROPRULE = 0x200,  // item 28
    CH_GLOBALDROP = 0x400 // item 29
};

// Flag word.
enum : uint16_t {
    // Bits 0 and 1 hold the alignment that set_align stores, 0 to 2; the value 3 never comes from
    // a SET, and cb_get reads it as "left".
    FW_ALIGN = 0x0003,  // 0 left, 1 center, 2 right
    FW_DRAG_SHIFT = 2,
    // Bits 2 and 3 hold the drag mode 0 to 2; for example drag 2 is stored as 2 << 2 = 0x8.
    FW_DRAG = 0x3 << FW_DRAG_SHIFT,  // 0 to 2
    FW_ACTIONS_SHIFT = 4,
    // Bits 4 to 6 hold the drag actions 1 to 7; dragactions 5 is stored as 5 << 4 = 0x50.
    FW_ACTIONS = 0x7 << FW_ACTIONS_SHIFT,  // 1 to 7
    // Kept inverted so that a flag word of zero means an editable field; cb_copy and the editable
    // SET keep O_FOCUSABLE in step with this bit.
    FW_NOT_EDITABLE = 0x0080,
    FW_OPEN = 0x0100,
};

// Attribute codes.
enum : uint32_t {
    // Codes 1 to 15 are the field and list attributes, 20 to 25 the drag and drop ones; both
    // "list" and "items" in combo_attrs map to A_LIST.
    A_ADD = 1,
    A_ALIGN = 2,
    A_BOXHEIGHT = 3,
    A_BOXWIDTH = 4,
    A_CLEAR = 5,
    A_CONTENT = 6,
    A_EDITABLE = 7,
    A_LIST = 8,
    A_LINE = 9,
    A_MAXCHARS = 11,
    A_OPEN = 12,
    A_TCDELAY = 13,
    A_TCMINCHARS = 14,
    A_TCRULE = 15,
    A_DRAG = 20,
    A_DRAGACTIONS = 21,
    A_DROPRULE = 22,
    A_GLOBALDROPRULE = 23,
    A_DRAGCONTENT = 24,
    A_DROPCX = 25,
};

// Draw items.
enum : uint32_t {
    IT_RULE = 10,
    IT_DRAGMODE = 27,
    IT_DROPRULE = 28,
    IT_GLOBALDROPRULE = 29,
    IT_ALIGN = 47,
    IT_NOT_EDITABLE = 57,
    IT_MAXCHARS = 59,
    IT_CONTENT = 60,
    IT_TYPEAHEAD = 63,
    IT_LIST = 94,
    IT_BOX = 95,
    IT_OPEN = 96,
};

// Response items.
enum : uint32_t { RI_TEXT = 3, RI_DRAGCONTENT = 25, RI_DROPCX = 28 };

// Sent in place of a tcdelay or tcminchars that is 0 or negative; the stored fields stay as set,
// so a GET still answers the value given.
constexpr int32_t TC_DELAY_DEFAULT = 500;
constexpr int32_t TC_MINCHARS_DEFAULT = 1;

struct combo_part : obj_part {
    uint16_t change = 0;
    // Starts with dragactions 1, the lowest value the SET accepts, so a GET on a new object
    // answers 1 and the drag item gets a count in range.
    uint16_t fw = 1u << FW_ACTIONS_SHIFT;  // dragactions 1
    int32_t maxchars = 0;
    int32_t boxwidth = 0;
    int32_t boxheight = 0;
    int32_t tcrule = 0;
    int32_t tcdelay = 0;
    int32_t tcminchars = 0;
    // A SET keeps only the first line of its value here; a text reported by the browser is stored
    // as it came.
    std::string content;  // one line; empty is none
    dlg_line_list list;
    // Written signed, and on a first draw only when non-zero.
    int32_t droprule = 0;
    int32_t globaldroprule = 0;
    // The last drag and drop the browser reported (until the next DO).
    std::string dragcontent;
    // -1 means no drop column was reported; cb_response also stores -1 for a reported value beyond
    // the int32 range.
    int32_t dropcx = -1;

    // Clears the last drag and drop: the content is wiped and then swapped with an empty string so
    // its buffer is released, not just emptied.
    void reset_transient()
    {
        cls_wipe(dragcontent);
        std::string().swap(dragcontent);
        dropcx = -1;
    }
    // Wipes the drag content before the string frees its buffer.
    ~combo_part() override { cls_wipe(dragcontent); }
};

combo_part *cpart(obj *o) { return cls_part<combo_part>(o); }

int cb_init(ssn *, obj *o) { return cls_init_part<combo_part>(o); }

// Builds the whole copy in a local part and moves it in at the end, so a failed allocation leaves
// the object's part unchanged; the drag content and drop column are not copied and keep their
// defaults.
int cb_copy(ssn *, obj *o, const obj *tmpl, int)
{
    combo_part *p = cpart(o);
    const combo_part *t = cls_part<combo_part>(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    try {
        combo_part c;
        c.change = t->change;
        c.fw = t->fw;
        c.maxchars = t->maxchars;
        c.boxwidth = t->boxwidth;
        c.boxheight = t->boxheight;
        c.tcrule = t->tcrule;
        c.tcdelay = t->tcdelay;
        c.tcminchars = t->tcminchars;
        c.content = t->content;
        // A failed line copy is turned into bad_alloc so the one catch below handles every failure
        // the same way.
        if (dlg_lines_copy(c.list, t->list) != DLG_OK)
            throw std::bad_alloc();
        c.droprule = t->droprule;
        c.globaldroprule = t->globaldroprule;
        // The drag and drop of the template's last event stays with it.
        *p = std::move(c);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(combo_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    // The object's focusable flag follows the copied editable bit: a box that is not editable
    // cannot take the focus.
    o->flags = static_cast<uint16_t>((p->fw & FW_NOT_EDITABLE) ? (o->flags & ~O_FOCUSABLE) : (o->flags | O_FOCUSABLE));
    return DLG_OK;
}

// Maps the word to the two alignment bits, for example "center" to 1; any other word is
// DLG_E_VALUE and nothing changes.
int set_align(obj *o, combo_part &p, std::string_view v)
{
    uint32_t a;
    if (srv_ieq(v, "left"))
        a = 0;
    else if (srv_ieq(v, "center"))
        a = 1;
    else if (srv_ieq(v, "right"))
        a = 2;
    else
        return DLG_E_VALUE;
    return cls_set_bits(o, p.change, p.fw, FW_ALIGN, a, CH_ALIGN);
}

// The content text := the first line of v (text SET: marks every time).
int set_content(obj *o, combo_part &p, std::string_view v)
{
    return cls_set_text(o, p.change, p.content, dlg_first_line(v), CH_CONTENT);
}

int cb_set(ssn *, obj *o, rq *r, uint32_t id)
{
    combo_part *pp = cpart(o);
    if (!pp)
        return DLG_E_VALUE;
    combo_part &p = *pp;
    // Both forms of the value are read up front; each case uses the one that matches its
    // attribute's type.
    const int32_t i = r->v.v.i;
    const std::string_view t = cls_value_text(r);
    switch (id) {
    // An empty add is ignored without marking; otherwise the line list grows and the whole list is
    // resent.
    case A_ADD: {
        if (t.empty())
            return DLG_OK;
        int st = dlg_lines_add(p.list, t);
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LIST);
        return st;
    }
    case A_ALIGN: return set_align(o, p, t);
    case A_BOXHEIGHT: return cls_set_int(o, p.change, p.boxheight, i, CH_BOX);
    case A_BOXWIDTH: return cls_set_int(o, p.change, p.boxwidth, i, CH_BOX);
    // Empties both the content and the list and marks only the parts that held something, so
    // clearing an empty box sends nothing on the next draw.
    case A_CLEAR:
        if (!p.content.empty()) {
            std::string().swap(p.content);
            cls_mark(o, p.change, CH_CONTENT);
        }
        if (p.list.count() != 0) {
            dlg_lines_clear(p.list);
            cls_mark(o, p.change, CH_LIST);
        }
        return DLG_OK;
    case A_CONTENT: return set_content(o, p, t);
    // The focus flag is set directly and the stored bit is inverted: editable 0 stores
    // FW_NOT_EDITABLE, any other value clears it.
    case A_EDITABLE:
        o->flags = static_cast<uint16_t>(i != 0 ? (o->flags | O_FOCUSABLE) : (o->flags & ~O_FOCUSABLE));
        return cls_set_bits(o, p.change, p.fw, FW_NOT_EDITABLE, i == 0 ? uint32_t{FW_NOT_EDITABLE} : 0u, CH_EDITABLE);
    case A_LIST: {
        // Setting an empty text on an empty list changes nothing and marks nothing.
        if (t.empty() && p.list.count() == 0)
            return DLG_OK;
        int st = dlg_lines_set(p.list, t);
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LIST);
        return st;
    }
    // Index 0 is the content text; 1 to count replaces list line ix - 1 with the first line of the
    // value; a larger index appends instead of failing. For a list of 2 lines, line[5] = "x" adds
    // a third line.
    case A_LINE: {
        const int64_t ix = cls_index_of(r);
        if (ix < 0)
            return DLG_E_ATTRIBUTE;
        if (ix == 0)
            return set_content(o, p, t);
        int st;
        if (static_cast<uint64_t>(ix) > p.list.count())
            st = dlg_lines_add(p.list, t);
        else
            st = dlg_lines_set_line(p.list, static_cast<size_t>(ix - 1), dlg_first_line(t));
        if (st == DLG_OK)
            cls_mark(o, p.change, CH_LIST);
        return st;
    }
    case A_MAXCHARS: return cls_set_int(o, p.change, p.maxchars, i, CH_MAXCHARS);
    case A_OPEN: return cls_set_bits(o, p.change, p.fw, FW_OPEN, i != 0 ? uint32_t{FW_OPEN} : 0u, CH_OPEN);
    // The three typeahead values share CH_TYPEAHEAD because item 63 carries all of them together.
    case A_TCDELAY: return cls_set_int(o, p.change, p.tcdelay, i, CH_TYPEAHEAD);
    case A_TCMINCHARS: return cls_set_int(o, p.change, p.tcminchars, i, CH_TYPEAHEAD);
    case A_TCRULE: return cls_set_int(o, p.change, p.tcrule, i, CH_TYPEAHEAD);
    case A_DRAG:
        // Only 0, 1 and 2 are accepted; any other value leaves the bits as they are.
        if (i < 0 || i > 2)
            return DLG_E_VALUE;
        return cls_set_bits(o, p.change, p.fw, FW_DRAG, static_cast<uint32_t>(i) << FW_DRAG_SHIFT, CH_DRAG);
    case A_DRAGACTIONS:
        // The range 1 to 7 fits the three bits of FW_ACTIONS; both drag attributes mark CH_DRAG
        // because they are drawn as one item.
        if (i < 1 || i > 7)
            return DLG_E_VALUE;
        return cls_set_bits(o, p.change, p.fw, FW_ACTIONS, static_cast<uint32_t>(i) << FW_ACTIONS_SHIFT, CH_DRAG);
    case A_DROPRULE: return cls_set_int(o, p.change, p.droprule, i, CH_DROPRULE);
    case A_GLOBALDROPRULE: return cls_set_int(o, p.change, p.globaldroprule, i, CH_GLOBALDROP);
    // Unknown codes are accepted and change nothing.
    default: return DLG_OK;
    }
}

int cb_get(ssn *, obj *o, rq *r, uint32_t id)
{
    combo_part *pp = cpart(o);
    if (!pp)
        return DLG_E_VALUE;
    const combo_part &p = *pp;
    switch (id) {
    case A_ALIGN: {
        // Four entries so any two-bit value indexes in range; 3 reads as "left".
        static constexpr std::string_view words[] = {"left", "center", "right", "left"};
        return cls_answer_text(r, words[p.fw & FW_ALIGN]);
    }
    case A_BOXHEIGHT: return cls_answer_int(r, p.boxheight);
    case A_BOXWIDTH: return cls_answer_int(r, p.boxwidth);
    case A_CONTENT: return cls_answer_text(r, p.content);
    case A_EDITABLE: return cls_answer_int(r, (p.fw & FW_NOT_EDITABLE) ? 0 : 1);
    case A_LIST: {
        std::string joined;
        if (dlg_lines_join(p.list, false, &joined) != DLG_OK)
            return DLG_E_MEMORY;
        return cls_answer_text(r, joined);
    }
    // Unlike the SET, a GET with an index beyond the list count fails with DLG_E_VALUE instead of
    // appending.
    case A_LINE: {
        const int64_t ix = cls_index_of(r);
        if (ix < 0)
            return DLG_E_ATTRIBUTE;
        if (ix == 0)
            return cls_answer_text(r, p.content);
        if (static_cast<uint64_t>(ix) > p.list.count())
            return DLG_E_VALUE;
        return cls_answer_text(r, dlg_lines_at(p.list, static_cast<size_t>(ix - 1)));
    }
    case A_MAXCHARS: return cls_answer_int(r, p.maxchars);
    case A_OPEN: return cls_answer_int(r, (p.fw & FW_OPEN) ? 1 : 0);
    case A_TCDELAY: return cls_answer_int(r, p.tcdelay);
    case A_TCMINCHARS: return cls_answer_int(r, p.tcminchars);
    case A_TCRULE: return cls_answer_int(r, p.tcrule);
    case A_DRAG: return cls_answer_int(r, (p.fw & FW_DRAG) >> FW_DRAG_SHIFT);
    case A_DRAGACTIONS: return cls_answer_int(r, (p.fw & FW_ACTIONS) >> FW_ACTIONS_SHIFT);
    case A_DROPRULE: return cls_answer_int(r, p.droprule);
    case A_GLOBALDROPRULE: return cls_answer_int(r, p.globaldroprule);
    case A_DRAGCONTENT: return cls_answer_text(r, p.dragcontent);
    case A_DROPCX: return cls_answer_int(r, p.dropcx);
    default: return DLG_OK;
    }
}

// Forgets the last drag and drop when the object is no longer drawn, so a later GET answers an
// empty drag content and -1.
void cb_event(ssn *, obj *o, int reason)
{
    combo_part *p = cpart(o);
    if (p && reason == EV_UNDRAWN)
        p->reset_transient();
}

// On a first draw each item is written when its first-draw condition holds, on later draws only
// when its change bit is set. The list and box items always go out on a first draw, the others
// only when their value differs from the default.
int cb_draw(ssn *s, obj *o, dctx *c)
{
    combo_part *pp = cpart(o);
    if (!pp)
        return DLG_OK;
    combo_part &p = *pp;
    cls_hold_one_line(o);
    const bool first = !o->has(O_DRAWN);
    const uint16_t ch = p.change;
    // For example, a first draw with maxchars 0 skips item 59; a later SET maxchars 0 after 10
    // sets CH_MAXCHARS, so item 59 goes out with 0.
    auto want = [&](bool first_cond, uint16_t bits) { return (first && first_cond) || (ch & bits); };
    cls_writer w{*c->b};

    if (want(true, CH_LIST)) {
        w.u(IT_LIST);
        // The line count comes before the lines so the browser knows how many strings follow; an
        // empty list sends count 0 and no strings.
        w.u(static_cast<uint32_t>(p.list.count()));
        for (const std::string &line : p.list.lines)
            w.str(line);
    }
    w.common(s, o, c, IT_RULE);
    if (want(true, CH_BOX)) {
        w.u(IT_BOX);
        // Negative box sizes are sent as 0, since the item values are unsigned.
        w.u(static_cast<uint32_t>(std::max(p.boxwidth, 0)));
        w.u(static_cast<uint32_t>(std::max(p.boxheight, 0)));
    }
    if (want((p.fw & FW_NOT_EDITABLE) != 0, CH_EDITABLE)) {
        w.u(IT_NOT_EDITABLE);
        w.u((p.fw & FW_NOT_EDITABLE) ? 1 : 0);
    }
    if (want(p.maxchars > 0, CH_MAXCHARS)) {
        w.u(IT_MAXCHARS);
        w.u(static_cast<uint32_t>(std::max(p.maxchars, 0)));
    }
    if (want(!p.content.empty(), CH_CONTENT)) {
        w.u(IT_CONTENT);
        w.str(p.content);
    }
    if (want((p.fw & FW_ALIGN) != 0, CH_ALIGN)) {
        w.u(IT_ALIGN);
        w.u(p.fw & FW_ALIGN);
    }
    if (want((p.fw & FW_OPEN) != 0, CH_OPEN)) {
        w.u(IT_OPEN);
        w.u((p.fw & FW_OPEN) ? 1 : 0);
    }
    // A change that turned the typeahead off (tcrule 0 or less) sends a single 0; otherwise the
    // rule, delay and minimum follow. tcrule 7 with tcdelay 0 and tcminchars 0 sends 7, 500, 1.
    if (want(p.tcrule > 0, CH_TYPEAHEAD)) {
        w.u(IT_TYPEAHEAD);
        if (p.tcrule > 0) {
            w.u(static_cast<uint32_t>(p.tcrule));
            w.u(static_cast<uint32_t>(p.tcdelay > 0 ? p.tcdelay : TC_DELAY_DEFAULT));
            w.u(static_cast<uint32_t>(p.tcminchars > 0 ? p.tcminchars : TC_MINCHARS_DEFAULT));
        } else {
            w.u(0);
        }
    }
    const uint32_t drag = (p.fw & FW_DRAG) >> FW_DRAG_SHIFT;
    if (want(drag != 0, CH_DRAG)) {
        w.u(IT_DRAGMODE);
        // The mode and the action count are merged into one value by cls_drag_mode.
        w.u(cls_drag_mode(drag, (p.fw & FW_ACTIONS) >> FW_ACTIONS_SHIFT));
    }
    if (want(p.droprule != 0, CH_DROPRULE)) {
        w.u(IT_DROPRULE);
        w.sgn(p.droprule);
    }
    if (want(p.globaldroprule != 0, CH_GLOBALDROP)) {
        w.u(IT_GLOBALDROPRULE);
        w.sgn(p.globaldroprule);
    }
    // The change mask is kept on a failed write, so the next draw tries the same items again.
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Reads the items of the browser's update until upd_read_common returns 0; a negative code or an
// unknown item fails the whole response with DLG_E_PROTOCOL.
int cb_response(ssn *s, obj *o, rp *p)
{
    combo_part *pp = cpart(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    // The DO result is the common one.
    if (p->b_send_p || !p->off)
        return DLG_OK;
    combo_part &cb = *pp;
    for (;;) {
        int code = upd_read_common(s, o, p);
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            return DLG_OK;
        const char *t;
        uint32_t l;
        uint32_t v;
        switch (static_cast<uint32_t>(code)) {
        // The browser's text replaces the content without a change bit, so it is not sent back,
        // and unlike a SET it is not cut to its first line. An empty text swaps in an empty string
        // to release the buffer.
        case RI_TEXT:
            if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
                return DLG_E_PROTOCOL;
            try {
                if (l == 0)
                    std::string().swap(cb.content);
                else
                    cb.content.assign(t, l);
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(l, __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            break;
        // An empty drag content keeps the previous one; a new one is copied first and the old one
        // wiped only after the copy succeeded.
        case RI_DRAGCONTENT:
            if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
                return DLG_E_PROTOCOL;
            if (l == 0)
                break;
            try {
                std::string copy(t, l);
                cls_wipe(cb.dragcontent);
                cb.dragcontent.swap(copy);
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(l, __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            break;
        case RI_DROPCX:
            if (ws_get_varint(p->msg, &v, p->off) != 0)
                return DLG_E_PROTOCOL;
            // Values above INT32_MAX become -1 (no drop) rather than wrapping to a negative
            // column; 3000000000 stores -1.
            cb.dropcx = v > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(v);
            break;
        default:
            gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o)).c_str(), code);
            return DLG_E_PROTOCOL;
        }
    }
}

// dlg_attrs_by_length orders the 21 entries by name length at compile time, as the lookup needs,
// and the static_assert below checks the result.
constexpr auto combo_attrs = dlg_attrs_by_length(std::array<attr, 21>{{
    {"add", A_ADD, CLS_WO_TEXT},
    {"align", A_ALIGN, CLS_RW_TEXT},
    {"boxheight", A_BOXHEIGHT, CLS_RW_INT},
    {"boxwidth", A_BOXWIDTH, CLS_RW_INT},
    {"clear", A_CLEAR, CLS_WO_TEXT_NONE},
    {"content", A_CONTENT, CLS_RW_TEXT},
    {"editable", A_EDITABLE, CLS_RW_INT},
    {"list", A_LIST, CLS_RW_TEXT},
    {"items", A_LIST, CLS_RW_TEXT},
    {"line", A_LINE, CLS_RW_TEXT_IX},
    {"maxchars", A_MAXCHARS, CLS_RW_INT},
    {"open", A_OPEN, CLS_RW_INT},
    {"tcdelay", A_TCDELAY, CLS_RW_INT},
    {"tcminchars", A_TCMINCHARS, CLS_RW_INT},
    {"tcrule", A_TCRULE, CLS_RW_INT},
    {"drag", A_DRAG, CLS_RW_INT},
    {"dragactions", A_DRAGACTIONS, CLS_RW_INT},
    {"droprule", A_DROPRULE, CLS_RW_INT},
    {"globaldroprule", A_GLOBALDROPRULE, CLS_RW_INT},
    {"dragcontent", A_DRAGCONTENT, CLS_RO_TEXT},
    {"dropcx", A_DROPCX, CLS_RO_INT},
}});
static_assert(dlg_attrs_sorted(combo_attrs));

}  // namespace

// The slot table in its fixed order: init, destroy, copy, three empty slots, set, get, event,
// draw, response.
const cls c_combobox{"ComboBox",
                     C_FOCUS | C_TAB_ON_ENTER,
                     combo_attrs,
                     {cb_init, cls_destroy_part<combo_part>, cb_copy, nullptr, nullptr, nullptr, cb_set,
                      cb_get, cb_event, cb_draw, cb_response}};
