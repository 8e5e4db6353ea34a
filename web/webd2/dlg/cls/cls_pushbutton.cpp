// PushButton: a button with a text, an icon and a pressed icon, the text
// placed beside, below or above the icon.
//
// Draw items (u unsigned varint, s signed varint, str browser string):
//   46 u(icon set ? text position + 1 : 0)   first: always; update: layout
//      changed. On an update it sends the common geometry again and forces
//      every item after it in this draw.
//   10 s(rule)                               the common rule item
//   45 str(text)                             first: always; update: text
//   50 str(icon)                             first: always; update: icon
//   51 str(iconpressed)                      first: always; update: iconpressed
// No response items of its own; the DO result is the rule override.
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask.
constexpr uint32_t CH_LAYOUT = 1;
constexpr uint32_t CH_TEXT = 2;
constexpr uint32_t CH_ICON = 4;
constexpr uint32_t CH_ICONPRESSED = 8;
// Flag word: the text position (0 right, 1 left, 2 bottom, 3 top) and the
// rule override.
constexpr uint32_t FW_TEXTPOS = 0x3;
constexpr uint32_t FW_RULEOVERRIDE = 0x4;
// Attribute codes.
enum : uint32_t { A_ICON = 10, A_ICONPRESSED = 20, A_RULEOVERRIDE = 30, A_TEXT = 40, A_TEXTPOS = 50 };
// Draw items.
enum : uint32_t { IT_RULE = 10, IT_TEXT = 45, IT_LAYOUT = 46, IT_ICON = 50, IT_ICONPRESSED = 51 };

constexpr std::string_view textpos_words[] = {"right", "left", "bottom", "top"};

struct pushbutton_part : obj_part {
    uint32_t change = 0;
    uint32_t fw = 0;
    std::string text, icon, iconpressed;  // empty: none
};

pushbutton_part *part(obj *o)
{
    return cls_part<pushbutton_part>(o);
}

int pb_init(ssn *, obj *o)
{
    try {
        auto p = std::make_unique<pushbutton_part>();
        p->fw = FW_RULEOVERRIDE;
        o->part = std::move(p);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(pushbutton_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int pb_copy(ssn *, obj *o, const obj *tmpl, int)
{
    pushbutton_part *p = part(o);
    const pushbutton_part *t = part(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    try {
        pushbutton_part c;
        c.change = t->change;
        c.fw = t->fw;
        c.text = t->text;
        c.icon = t->icon;
        c.iconpressed = t->iconpressed;
        p->change = c.change;
        p->fw = c.fw;
        p->text = std::move(c.text);
        p->icon = std::move(c.icon);
        p->iconpressed = std::move(c.iconpressed);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int pb_set(ssn *, obj *o, rq *r, uint32_t id)
{
    pushbutton_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    pushbutton_part &p = *pp;
    switch (id) {
    case A_ICON: {
        // Gaining or losing the icon changes the layout as well.
        const bool had = !p.icon.empty();
        int st = cls_set_text(o, p.change, p.icon, cls_value_text(r), CH_ICON);
        if (st == DLG_OK && had != !p.icon.empty())
            cls_mark(o, p.change, CH_LAYOUT);
        return st;
    }
    case A_ICONPRESSED: return cls_set_text(o, p.change, p.iconpressed, cls_value_text(r), CH_ICONPRESSED);
    case A_TEXT: return cls_set_text(o, p.change, p.text, cls_value_text(r), CH_TEXT);
    case A_RULEOVERRIDE: return cls_set_bits(o, p.change, p.fw, FW_RULEOVERRIDE, r->v.v.i != 0 ? FW_RULEOVERRIDE : 0u, 0);
    case A_TEXTPOS: {
        // Any word but left, bottom and top places the text on the right.
        std::string_view word = cls_value_text(r);
        uint32_t pos = 0;
        for (uint32_t i = 1; i < std::size(textpos_words); i++)
            if (srv_ieq(word, textpos_words[i]))
                pos = i;
        return cls_set_bits(o, p.change, p.fw, FW_TEXTPOS, pos, CH_LAYOUT);
    }
    default: return DLG_OK;
    }
}

int pb_get(ssn *, obj *o, rq *r, uint32_t id)
{
    pushbutton_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    pushbutton_part &p = *pp;
    switch (id) {
    case A_ICON: return cls_answer_text(r, p.icon);
    case A_ICONPRESSED: return cls_answer_text(r, p.iconpressed);
    case A_TEXT: return cls_answer_text(r, p.text);
    case A_RULEOVERRIDE: return cls_answer_int(r, (p.fw & FW_RULEOVERRIDE) ? 1 : 0);
    case A_TEXTPOS: return cls_answer_text(r, textpos_words[p.fw & FW_TEXTPOS]);
    default: return DLG_OK;
    }
}

int pb_draw(ssn *s, obj *o, dctx *c)
{
    pushbutton_part *pp = part(o);
    if (!pp)
        return DLG_OK;
    pushbutton_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    uint32_t ch = p.change;
    cls_writer w{*c->b};
    if (first || (ch & CH_LAYOUT)) {
        w.u(IT_LAYOUT);
        w.u(p.icon.empty() ? 0 : (p.fw & FW_TEXTPOS) + 1);
        if (!first && w.st == DLG_OK) {
            // A new layout: the browser builds the button again, so the
            // geometry and everything after this item are sent once more.
            common_resend_geometry(o);
            if (o->common)
                o->common->change |= CC_RULE;
            ch = CH_LAYOUT | CH_TEXT | CH_ICON | CH_ICONPRESSED;
        }
    }
    w.common(s, o, c, IT_RULE);
    if (first || (ch & CH_TEXT)) {
        w.u(IT_TEXT);
        w.str(p.text);
    }
    if (first || (ch & CH_ICON)) {
        w.u(IT_ICON);
        w.str(p.icon);
    }
    if (first || (ch & CH_ICONPRESSED)) {
        w.u(IT_ICONPRESSED);
        w.str(p.iconpressed);
    }
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Browser answers carry no items of a PushButton beside the common ones;
// the DO result is the rule override.
int pb_response(ssn *s, obj *o, rp *p)
{
    pushbutton_part *pp = part(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    if (p->b_send_p)
        return common_rule_result(s, o, p, (pp->fw & FW_RULEOVERRIDE) != 0);
    return cls_read_no_items(s, o, p);
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr pushbutton_attrs[] = {
    {"icon", A_ICON, CLS_RW_TEXT},
    {"text", A_TEXT, CLS_RW_TEXT},
    {"adjust", A_TEXTPOS, CLS_RW_TEXT},
    {"textpos", A_TEXTPOS, CLS_RW_TEXT},
    {"iconpressed", A_ICONPRESSED, CLS_RW_TEXT},
    {"ruleoverride", A_RULEOVERRIDE, CLS_RW_INT},
};
static_assert(std::size(pushbutton_attrs) == 6);
static_assert(dlg_attrs_sorted(pushbutton_attrs));

}  // namespace

const cls c_pushbutton{"PushButton",
                       C_FOCUS,
                       pushbutton_attrs,
                       {pb_init, cls_destroy_part<pushbutton_part>, pb_copy, nullptr, nullptr, nullptr,
                        pb_set, pb_get, nullptr, pb_draw, pb_response}};
