// HtmlView: HTML or plain text content, or a page by URL. The server keeps
// the URL as the application set it; what the browser may load is the web
// client's decision. The browser reports the last link fragment followed
// and the last drag and drop (drag content, drop element, and the drop
// position as a character offset into the content, kept as line and
// column), which hold only until the next DO.
#include <array>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_text.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask: the draw items to resend.
enum : uint16_t {
    // A single bit serves both content items because hv_draw sends exactly one of them for each
    // draw: the URL item when a URL is set, else the content item.
    CH_CONTENT = 0x1,     // item 60 or 22
    CH_DRAG = 0x2,        // item 27
    CH_DROPRULE = 0x4,    // item 28
    CH_GLOBALDROP = 0x8,  // item 29
};

// Flag word.
enum : uint16_t {
    // Bit layout of fw: bit 0 is plain text, bits 1 to 2 hold the drag value and bits 3 to 5 hold
    // the drag actions. The default 0x08 reads as HTML, drag 0, dragactions 1.
    FW_PLAIN = 0x01,
    FW_DRAG_SHIFT = 1,
    FW_DRAG = 0x3 << FW_DRAG_SHIFT,  // 0 to 2
    FW_ACTIONS_SHIFT = 3,
    FW_ACTIONS = 0x7 << FW_ACTIONS_SHIFT,  // 1 to 7
};

// Attribute codes.
enum : uint32_t {
    A_ADD = 1,
    A_CLEAR = 2,
    A_CONTENT = 3,
    A_LASTLINKFRAGMENT = 4,
    A_MIMETYPE = 5,
    A_URL = 6,
    A_DRAG = 10,
    A_DRAGACTIONS = 11,
    A_DROPRULE = 12,
    A_GLOBALDROPRULE = 13,
    A_DRAGCONTENT = 14,
    A_DROPCX = 15,
    A_DROPCY = 16,
    A_DROPELEMENT = 17,
};

// Draw items.
enum : uint32_t {
    IT_RULE = 10,
    IT_URL = 22,
    IT_DRAGMODE = 27,
    IT_DROPRULE = 28,
    IT_GLOBALDROPRULE = 29,
    IT_CONTENT = 60,
};

// Response items.
enum : uint32_t { RI_FRAGMENT = 3, RI_DRAGCONTENT = 25, RI_OFFSET = 28, RI_DROPELEMENT = 31 };

// Per-object record of an HtmlView. The change bits gather between draws, and hv_draw clears them
// only after every item was written. Content and URL are never both kept, because each SET of one
// drops the other.
struct html_part : obj_part {
    uint16_t change = 0;
    uint16_t fw = 1u << FW_ACTIONS_SHIFT;  // dragactions 1
    std::string content;                   // empty is none
    std::string url;
    std::string lastlinkfragment;
    int32_t droprule = 0;
    int32_t globaldroprule = 0;
    // The last drag and drop the browser reported (until the next DO).
    std::string dragcontent;
    // A value of -1 in both means no drop position: none was reported since the last reset, or the
    // offset could not be placed in the content.
    int32_t dropcx = -1;
    int32_t dropcy = -1;
    std::string dropelement;

    // Called on EV_UNDRAWN. The texts are wiped, then swapped with empty strings so their buffers
    // are released as well. The last link fragment is kept.
    void reset_transient()
    {
        cls_wipe(dragcontent);
        cls_wipe(dropelement);
        std::string().swap(dragcontent);
        std::string().swap(dropelement);
        dropcx = -1;
        dropcy = -1;
    }
    // Only the two drag and drop texts are overwritten before release; the other strings are freed
    // as usual.
    ~html_part() override
    {
        cls_wipe(dragcontent);
        cls_wipe(dropelement);
    }
};

html_part *hpart(obj *o) { return cls_part<html_part>(o); }

// Swapping with an empty string releases the capacity, which clear alone would keep.
void drop(std::string &t)
{
    std::string().swap(t);
}

int hv_init(ssn *, obj *o) { return cls_init_part<html_part>(o); }

// The texts are copied into locals and only then swapped in, so an allocation failure leaves the
// copy's content and URL untouched. A missing record on either side is not an error. Pending
// change bits are taken over, so the copy resends what the template had not yet drawn.
int hv_copy(ssn *, obj *o, const obj *tmpl, int)
{
    html_part *p = hpart(o);
    const html_part *t = cls_part<html_part>(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    try {
        std::string content = t->content;
        std::string url = t->url;
        p->content.swap(content);
        p->url.swap(url);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(t->content.size() + t->url.size(), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    // Neither the browser's last link fragment nor its last drag and drop.
    p->change = t->change;
    p->fw = t->fw;
    p->droprule = t->droprule;
    p->globaldroprule = t->globaldroprule;
    return DLG_OK;
}

int hv_set(ssn *, obj *o, rq *r, uint32_t id)
{
    html_part *pp = hpart(o);
    if (!pp)
        return DLG_E_VALUE;
    html_part &p = *pp;
    // Both views are read for every id. The integer is only meaningful for integer attributes, and
    // the text is empty for any value that is not a string.
    const int32_t i = r->v.v.i;
    const std::string_view t = cls_value_text(r);
    switch (id) {
    // Appending switches the view from a URL to content. It marks the object even for an empty
    // text, and length_error covers an append past the string's maximum size.
    case A_ADD:
        try {
            p.content.append(t);
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(p.content.size() + t.size(), __FILE__, __LINE__);
            return DLG_E_MEMORY;
        } catch (const std::length_error &) {
            return DLG_E_MEMORY;
        }
        drop(p.url);
        drop(p.lastlinkfragment);
        cls_mark(o, p.change, CH_CONTENT);
        return DLG_OK;
    case A_CLEAR:
        // When the view is already empty, nothing is marked, so a repeated clear sends no item.
        if (p.url.empty() && p.content.empty() && p.lastlinkfragment.empty())
            return DLG_OK;
        drop(p.url);
        drop(p.content);
        drop(p.lastlinkfragment);
        cls_mark(o, p.change, CH_CONTENT);
        return DLG_OK;
    case A_CONTENT: {
        // cls_set_text marks the object even for an unchanged text. On failure the URL and
        // fragment stay as they were.
        int st = cls_set_text(o, p.change, p.content, t, CH_CONTENT);
        if (st != DLG_OK)
            return st;
        drop(p.url);
        drop(p.lastlinkfragment);
        return DLG_OK;
    }
    // The match ignores case. No change bit is set, so a new type reaches the browser only with
    // the next draw that sends the content item (the first draw, or a content change).
    case A_MIMETYPE:
        if (srv_ieq(t, "text/html"))
            p.fw = static_cast<uint16_t>(p.fw & ~FW_PLAIN);
        else if (srv_ieq(t, "text/plain"))
            p.fw = static_cast<uint16_t>(p.fw | FW_PLAIN);
        else
            return DLG_E_VALUE;
        return DLG_OK;
    case A_URL: {
        // Stored as given: the web client decides what it loads.
        int st = cls_set_text(o, p.change, p.url, t, CH_CONTENT);
        if (st != DLG_OK)
            return st;
        drop(p.content);
        drop(p.lastlinkfragment);
        return DLG_OK;
    }
    case A_DRAG:
        // Two bits hold 0 to 2. For example, i = 2 stores 2 << 1 = 0x04.
        if (i < 0 || i > 2)
            return DLG_E_VALUE;
        return cls_set_bits(o, p.change, p.fw, FW_DRAG, static_cast<uint32_t>(i) << FW_DRAG_SHIFT, CH_DRAG);
    case A_DRAGACTIONS:
        // Zero is rejected. For example, i = 5 stores 5 << 3 = 0x28 in the three action bits.
        if (i < 1 || i > 7)
            return DLG_E_VALUE;
        return cls_set_bits(o, p.change, p.fw, FW_ACTIONS, static_cast<uint32_t>(i) << FW_ACTIONS_SHIFT, CH_DRAG);
    case A_DROPRULE: return cls_set_int(o, p.change, p.droprule, i, CH_DROPRULE);
    case A_GLOBALDROPRULE: return cls_set_int(o, p.change, p.globaldroprule, i, CH_GLOBALDROP);
    // Read-only and unknown ids are accepted without effect.
    default: return DLG_OK;
    }
}

int hv_get(ssn *, obj *o, rq *r, uint32_t id)
{
    html_part *pp = hpart(o);
    if (!pp)
        return DLG_E_VALUE;
    const html_part &p = *pp;
    switch (id) {
    case A_CONTENT: return cls_answer_text(r, p.content);
    case A_LASTLINKFRAGMENT: return cls_answer_text(r, p.lastlinkfragment);
    // The type is derived from FW_PLAIN alone, so an unset flag answers "text/html".
    case A_MIMETYPE: return cls_answer_text(r, (p.fw & FW_PLAIN) ? "text/plain" : "text/html");
    case A_URL: return cls_answer_text(r, p.url);
    // For example, fw 0x0C gives (0x0C & 0x06) >> 1 = 2.
    case A_DRAG: return cls_answer_int(r, (p.fw & FW_DRAG) >> FW_DRAG_SHIFT);
    case A_DRAGACTIONS: return cls_answer_int(r, (p.fw & FW_ACTIONS) >> FW_ACTIONS_SHIFT);
    case A_DROPRULE: return cls_answer_int(r, p.droprule);
    case A_GLOBALDROPRULE: return cls_answer_int(r, p.globaldroprule);
    // The four drag and drop answers hold only what the last response reported, and are cleared
    // when the object is undrawn.
    case A_DRAGCONTENT: return cls_answer_text(r, p.dragcontent);
    case A_DROPCX: return cls_answer_int(r, p.dropcx);
    case A_DROPCY: return cls_answer_int(r, p.dropcy);
    case A_DROPELEMENT: return cls_answer_text(r, p.dropelement);
    default: return DLG_OK;
    }
}

void hv_event(ssn *, obj *o, int reason)
{
    html_part *p = hpart(o);
    // Other event reasons leave the record as it is.
    if (p && reason == EV_UNDRAWN)
        p->reset_transient();
}

// Items go out in a fixed order: content or URL, the common rule, the drag mode, then the two drop
// rules. The change mask is read once at the start and cleared only when every write succeeded, so
// a failed draw resends the same items next time.
int hv_draw(ssn *s, obj *o, dctx *c)
{
    html_part *pp = hpart(o);
    if (!pp)
        return DLG_OK;
    html_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    const uint16_t ch = p.change;
    // On the first draw, an item goes out only if first_cond holds, which skips default values.
    // Later draws go by the change bits alone.
    auto want = [&](bool first_cond, uint16_t bits) { return (first && first_cond) || (ch & bits); };
    cls_writer w{*c->b};
    if (want(true, CH_CONTENT)) {
        if (p.url.empty()) {
            w.u(IT_CONTENT);
            w.u((p.fw & FW_PLAIN) ? 1 : 0);
            w.str(p.content);
        } else {
            w.u(IT_URL);
            w.str(p.url);
        }
    }
    w.common(s, o, c, IT_RULE);
    const uint32_t drag = (p.fw & FW_DRAG) >> FW_DRAG_SHIFT;
    if (want(drag != 0, CH_DRAG)) {
        w.u(IT_DRAGMODE);
        // Drag 1 is folded together with its actions. For example, dragactions 3 gives 3 * 4 + 1 =
        // 13, while drag 2 is sent as 2.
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
    // The change bits are kept on failure, so nothing pending is lost.
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// A browser string into a transient field: a copy when not empty, the old
// value wiped first.
int take_bytes(rp *p, std::string &field)
{
    const char *t;
    uint32_t l;
    if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
        return DLG_E_PROTOCOL;
    // An empty string leaves the previous value in place. These fields are emptied only by
    // reset_transient.
    if (l == 0)
        return DLG_OK;
    try {
        // The copy is built before the wipe, so a failed allocation keeps the old value intact.
        std::string copy(t, l);
        cls_wipe(field);
        field.swap(copy);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(l, __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

// The drop position of character offset d in the content.
void drop_position(html_part &p, uint32_t d)
{
    // Both coordinates are reset first, so a rejected or unplaceable offset leaves -1 rather than
    // an older position.
    p.dropcx = p.dropcy = -1;
    if (d > static_cast<uint32_t>(INT32_MAX))
        return;
    // The offset is counted in the content as stored now, and only a found position is kept as
    // column and line.
    std::optional<dlg_text_pos> at = dlg_offset_pos(p.content, d);
    if (!at)
        return;
    p.dropcx = at->column;
    p.dropcy = at->line;
}

// Items are read until upd_read_common reports the end. Only the last offset is kept, and it is
// converted once after the loop, so the order of the items does not matter. Without an offset
// item, the previous drop position stays.
int hv_response(ssn *s, obj *o, rp *p)
{
    html_part *pp = hpart(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    // The DO result is the common one.
    if (p->b_send_p || !p->off)
        return DLG_OK;
    html_part &h = *pp;
    std::optional<uint32_t> offset;
    for (;;) {
        int code = upd_read_common(s, o, p);
        // A negative code is a read error, 0 ends the items, and anything else is an item of this
        // class.
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            break;
        int st = DLG_OK;
        const char *t;
        uint32_t l;
        uint32_t v;
        switch (static_cast<uint32_t>(code)) {
        case RI_FRAGMENT:
            if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
                return DLG_E_PROTOCOL;
            try {
                // An empty fragment frees the field instead of storing an empty string.
                if (l == 0)
                    drop(h.lastlinkfragment);
                else
                    h.lastlinkfragment.assign(t, l);
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(l, __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            break;
        case RI_DRAGCONTENT: st = take_bytes(p, h.dragcontent); break;
        case RI_DROPELEMENT: st = take_bytes(p, h.dropelement); break;
        case RI_OFFSET:
            if (ws_get_varint(p->msg, &v, p->off) != 0)
                return DLG_E_PROTOCOL;
            offset = v;
            break;
        // An unknown item fails the whole answer, but the items already read stay applied.
        default:
            gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o)).c_str(), code);
            return DLG_E_PROTOCOL;
        }
        if (st != DLG_OK)
            return st;
    }
    if (offset)
        drop_position(h, *offset);
    return DLG_OK;
}

// The table is sorted by name length at compile time, and the static_assert below checks the
// order. The array size must match the 14 entries.
constexpr auto html_attrs = dlg_attrs_by_length(std::array<attr, 14>{{
    {"add", A_ADD, CLS_WO_TEXT},
    {"clear", A_CLEAR, CLS_WO_TEXT_NONE},
    {"content", A_CONTENT, CLS_RW_TEXT},
    {"lastlinkfragment", A_LASTLINKFRAGMENT, CLS_RO_TEXT},
    {"mimetype", A_MIMETYPE, CLS_RW_TEXT},
    {"url", A_URL, CLS_RW_TEXT},
    {"drag", A_DRAG, CLS_RW_INT},
    {"dragactions", A_DRAGACTIONS, CLS_RW_INT},
    {"droprule", A_DROPRULE, CLS_RW_INT},
    {"globaldroprule", A_GLOBALDROPRULE, CLS_RW_INT},
    {"dragcontent", A_DRAGCONTENT, CLS_RO_TEXT},
    {"dropcx", A_DROPCX, CLS_RO_INT},
    {"dropcy", A_DROPCY, CLS_RO_INT},
    {"dropelement", A_DROPELEMENT, CLS_RO_TEXT},
}});
static_assert(dlg_attrs_sorted(html_attrs));

}  // namespace

// The slot order is fixed by cls; the null slots are hooks this class does not use.
const cls c_htmlview{"HtmlView",
                     0,
                     html_attrs,
                     {hv_init, cls_destroy_part<html_part>, hv_copy, nullptr, nullptr, nullptr, hv_set,
                      hv_get, hv_event, hv_draw, hv_response}};
