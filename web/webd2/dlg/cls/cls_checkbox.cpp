// CheckBox and RadioButton: a labelled on/off control. The RadioButton
// children of one parent form a radio group: at most one of them is active
// (a RadioButton without parent is a group of its own).
//
// Draw items (u unsigned varint, str browser string):
//   46 u(text position: 0 right, 1 left)   first: always; update: text
//      position changed. Written on an update, it makes the rest of the draw
//      a first draw: every following class item and every common item is
//      written again.
//   49 str(group name)                      RadioButton, on a first draw: the
//                                           decimal id of the parent
//   10 s(rule)                              the common rule item
//   45 str(text)                            first: if set; update: text
//   48 u(active)                            first: if set; update: active
// Response item: 4 u(active), the browser's state; no change bits.
// The DO result is the rule override.
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask.
constexpr uint32_t CH_ACTIVE = 1;
constexpr uint32_t CH_TEXT = 2;
constexpr uint32_t CH_TEXTPOS = 4;
// Flag word.
constexpr uint32_t FW_ACTIVE = 0x1;
constexpr uint32_t FW_RULEOVERRIDE = 0x2;
constexpr uint32_t FW_TEXTLEFT = 0x4;
// The operations behind the attribute codes of both classes.
enum : uint32_t { OP_ACTIVE = 1, OP_ACTIVEBTN, OP_RULEOVERRIDE, OP_TEXT, OP_TEXTPOS };
// Attribute codes.
enum : uint32_t { CB_ACTIVE = 10, CB_RULEOVERRIDE = 20, CB_TEXT = 30, CB_TEXTPOS = 40 };
enum : uint32_t { RB_ACTIVE = 10, RB_ACTIVEBTN = 20, RB_RULEOVERRIDE = 30, RB_TEXT = 40, RB_TEXTPOS = 50 };
// Draw items and the response item.
enum : uint32_t { IT_RULE = 10, IT_TEXT = 45, IT_TEXTPOS = 46, IT_ACTIVE = 48, IT_GROUP = 49 };
enum : uint32_t { RI_ACTIVE = 4 };

struct checkbox_part : obj_part {
    uint32_t change = 0;
    uint32_t fw = 0;
    std::string text;  // empty: none
};

checkbox_part *part(obj *o)
{
    return cls_part<checkbox_part>(o);
}

bool is_radio(const obj *o)
{
    return o->class_id == CLS_RADIOBUTTON;
}

uint32_t op_of(const obj *o, uint32_t id)
{
    if (is_radio(o)) {
        switch (id) {
        case RB_ACTIVE: return OP_ACTIVE;
        case RB_ACTIVEBTN: return OP_ACTIVEBTN;
        case RB_RULEOVERRIDE: return OP_RULEOVERRIDE;
        case RB_TEXT: return OP_TEXT;
        case RB_TEXTPOS: return OP_TEXTPOS;
        default: return 0;
        }
    }
    switch (id) {
    case CB_ACTIVE: return OP_ACTIVE;
    case CB_RULEOVERRIDE: return OP_RULEOVERRIDE;
    case CB_TEXT: return OP_TEXT;
    case CB_TEXTPOS: return OP_TEXTPOS;
    default: return 0;
    }
}

// Calls f(button, part) for every RadioButton of o's group, o included.
template <class F>
void each_in_group(obj *o, F f)
{
    if (!o->parent) {
        if (checkbox_part *p = part(o))
            f(o, *p);
        return;
    }
    for (const auto &c : o->parent->children) {
        obj *b = c.get();
        if (b->has(O_DELETED) || !is_radio(b))
            continue;
        if (checkbox_part *p = part(b))
            f(b, *p);
    }
}

// Makes o active or inactive; turning a RadioButton on turns the rest of its
// group off. With mark, each button that changed gets its change bit and is
// marked changed; without (the browser's own state), nothing is marked.
void set_active(obj *o, checkbox_part &p, bool on, bool mark)
{
    auto put = [mark](obj *b, checkbox_part &bp, bool v) {
        if (mark)
            cls_set_bits(b, bp.change, bp.fw, FW_ACTIVE, v ? FW_ACTIVE : 0u, CH_ACTIVE);
        else
            bp.fw = v ? (bp.fw | FW_ACTIVE) : (bp.fw & ~FW_ACTIVE);
    };
    if (!on || !is_radio(o)) {
        put(o, p, on);
        return;
    }
    each_in_group(o, [&](obj *b, checkbox_part &bp) { put(b, bp, b == o); });
}

int cb_init(ssn *, obj *o) { return cls_init_part<checkbox_part>(o); }

int cb_copy(ssn *, obj *o, const obj *tmpl, int)
{
    checkbox_part *p = part(o);
    const checkbox_part *t = part(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    if (cls_copy_text(p->text, t->text) != DLG_OK)
        return DLG_E_MEMORY;
    p->change = t->change;
    p->fw = t->fw;
    return DLG_OK;
}

int cb_set(ssn *, obj *o, rq *r, uint32_t id)
{
    checkbox_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    checkbox_part &p = *pp;
    switch (op_of(o, id)) {
    case OP_ACTIVE: set_active(o, p, r->v.v.i != 0, true); return DLG_OK;
    case OP_RULEOVERRIDE: return cls_set_bits(o, p.change, p.fw, FW_RULEOVERRIDE, r->v.v.i != 0 ? FW_RULEOVERRIDE : 0u, 0);
    case OP_TEXT: return cls_set_text(o, p.change, p.text, cls_value_text(r), CH_TEXT);
    case OP_TEXTPOS: {
        std::string_view word = cls_value_text(r);
        uint32_t left;
        if (srv_ieq(word, "right"))
            left = 0;
        else if (srv_ieq(word, "left"))
            left = FW_TEXTLEFT;
        else
            return DLG_E_VALUE;
        return cls_set_bits(o, p.change, p.fw, FW_TEXTLEFT, left, CH_TEXTPOS);
    }
    default: return DLG_OK;
    }
}

int cb_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    checkbox_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    checkbox_part &p = *pp;
    switch (op_of(o, id)) {
    case OP_ACTIVE: return cls_answer_int(r, (p.fw & FW_ACTIVE) ? 1 : 0);
    case OP_RULEOVERRIDE: return cls_answer_int(r, (p.fw & FW_RULEOVERRIDE) ? 1 : 0);
    case OP_TEXT: return cls_answer_text(r, p.text);
    case OP_TEXTPOS: return cls_answer_text(r, (p.fw & FW_TEXTLEFT) ? "left" : "right");
    case OP_ACTIVEBTN: {
        obj *active = nullptr;
        each_in_group(o, [&](obj *b, checkbox_part &bp) {
            if (!active && (bp.fw & FW_ACTIVE))
                active = b;
        });
        try {
            return cls_answer_text(r, active ? dlg_obj_path(s, active) : std::string());
        } catch (const std::bad_alloc &) {
            return DLG_E_MEMORY;
        }
    }
    default: return DLG_OK;
    }
}

int cb_draw(ssn *s, obj *o, dctx *c)
{
    checkbox_part *pp = part(o);
    if (!pp)
        return DLG_OK;
    checkbox_part &p = *pp;
    const bool drawn = o->has(O_DRAWN);
    bool first = !drawn;
    const uint32_t ch = p.change;
    // first: always, or on change; "if set" items on a first draw also when
    // their value is set.
    auto due = [&](bool set, uint32_t bit) { return (first && set) || (ch & bit); };
    cls_writer w{*c->b};
    if (due(true, CH_TEXTPOS)) {
        w.u(IT_TEXTPOS);
        w.u((p.fw & FW_TEXTLEFT) ? 1 : 0);
        if (!first && w.st == DLG_OK) {
            // The browser builds the control again: for the rest of this
            // draw the object counts as not drawn (the draw walk marks it
            // drawn again afterwards).
            o->flags = static_cast<uint16_t>(o->flags & ~O_DRAWN);
            first = true;
        }
    }
    if (first && is_radio(o)) {
        // The group's name: the parent's id, or the button's own for a
        // button without parent.
        w.u(IT_GROUP);
        w.str(std::to_string(o->parent ? o->parent->id : o->id));
    }
    w.common(s, o, c, IT_RULE);
    if (due(!p.text.empty(), CH_TEXT)) {
        w.u(IT_TEXT);
        w.str(p.text);
    }
    if (due((p.fw & FW_ACTIVE) != 0, CH_ACTIVE)) {
        w.u(IT_ACTIVE);
        w.u((p.fw & FW_ACTIVE) ? 1 : 0);
    }
    if (w.st != DLG_OK) {
        // The draw is given up: the browser still has the object.
        if (drawn)
            o->flags |= O_DRAWN;
        return w.st;
    }
    p.change = 0;
    return DLG_OK;
}

int cb_response(ssn *s, obj *o, rp *p)
{
    checkbox_part *pp = part(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    if (p->b_send_p)
        return common_rule_result(s, o, p, (pp->fw & FW_RULEOVERRIDE) != 0);
    for (;;) {
        int code = upd_read_common(s, o, p);
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            return DLG_OK;
        if (static_cast<uint32_t>(code) != RI_ACTIVE) {
            gdebug_msg('D', 0, "[%u] DLG response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o)).c_str(), code);
            return DLG_E_PROTOCOL;
        }
        // Any value other than 0 is on, however large.
        uint32_t v;
        if (ws_get_varint(p->msg, &v, p->off) != 0)
            return DLG_E_PROTOCOL;
        set_active(o, *pp, v != 0, false);
    }
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr checkbox_attrs[] = {
    {"text", CB_TEXT, CLS_RW_TEXT},
    {"active", CB_ACTIVE, CLS_RW_INT},
    {"textpos", CB_TEXTPOS, CLS_RW_TEXT},
    {"ruleoverride", CB_RULEOVERRIDE, CLS_RW_INT},
};
static_assert(std::size(checkbox_attrs) == 4);
static_assert(dlg_attrs_sorted(checkbox_attrs));

constexpr attr radiobutton_attrs[] = {
    {"text", RB_TEXT, CLS_RW_TEXT},
    {"active", RB_ACTIVE, CLS_RW_INT},
    {"textpos", RB_TEXTPOS, CLS_RW_TEXT},
    {"activebtn", RB_ACTIVEBTN, CLS_RO_TEXT},
    {"ruleoverride", RB_RULEOVERRIDE, CLS_RW_INT},
};
static_assert(std::size(radiobutton_attrs) == 5);
static_assert(dlg_attrs_sorted(radiobutton_attrs));

}  // namespace

const cls c_checkbox{"CheckBox",
                     C_FOCUS,
                     checkbox_attrs,
                     {cb_init, cls_destroy_part<checkbox_part>, cb_copy, nullptr, nullptr, nullptr, cb_set,
                      cb_get, nullptr, cb_draw, cb_response}};
const cls c_radiobutton{"RadioButton",
                        C_FOCUS,
                        radiobutton_attrs,
                        {cb_init, cls_destroy_part<checkbox_part>, cb_copy, nullptr, nullptr, nullptr, cb_set,
                         cb_get, nullptr, cb_draw, cb_response}};
