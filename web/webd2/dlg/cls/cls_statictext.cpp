// StaticText: a label with its alignment.
//
// Draw items (u unsigned varint, str browser string):
//   45 str(text)        first: if set; update: text changed
//   47 u(alignment)     first: if not left; update: alignment changed
// No rule item and no response items.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/srv_text.h"

namespace {

// Change mask.
constexpr uint32_t CH_TEXT = 1;
constexpr uint32_t CH_ALIGN = 2;
// Flag word: the alignment (0 left, 1 center, 2 right).
constexpr uint32_t FW_ALIGN = 0x3;
// Attribute codes.
enum : uint32_t { A_ALIGN = 10, A_TEXT = 20 };
// Draw items.
enum : uint32_t { IT_TEXT = 45, IT_ALIGN = 47 };

// The index of each word is the alignment code kept in the low two bits of fw; st_get clamps that
// field to 2, so a code of 3 reads back as "right".
constexpr std::string_view align_words[] = {"left", "center", "right"};

// Per-object state: change collects CH_* bits from st_set until a successful st_draw clears them,
// and fw holds the alignment code.
struct statictext_part : obj_part {
    uint32_t change = 0;
    uint32_t fw = 0;
    std::string text;  // empty: none
};

statictext_part *part(obj *o)
{
    return cls_part<statictext_part>(o);
}

int st_init(ssn *, obj *o) { return cls_init_part<statictext_part>(o); }

int st_copy(ssn *, obj *o, const obj *tmpl, int)
{
    statictext_part *p = part(o);
    const statictext_part *t = part(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    // The text is copied first, so a failed allocation leaves change and fw of o as they were.
    if (cls_copy_text(p->text, t->text) != DLG_OK)
        return DLG_E_MEMORY;
    p->change = t->change;
    p->fw = t->fw;
    return DLG_OK;
}

int st_set(ssn *, obj *o, rq *r, uint32_t id)
{
    statictext_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    statictext_part &p = *pp;
    switch (id) {
    case A_TEXT: return cls_set_text(o, p.change, p.text, cls_value_text(r), CH_TEXT);
    case A_ALIGN: {
        // Words match case-insensitively, so "Center" stores code 1; an unknown word returns
        // DLG_E_VALUE and keeps the current alignment.
        std::string_view word = cls_value_text(r);
        for (uint32_t i = 0; i < std::size(align_words); i++)
            if (srv_ieq(word, align_words[i]))
                return cls_set_bits(o, p.change, p.fw, FW_ALIGN, i, CH_ALIGN);
        return DLG_E_VALUE;
    }
    default: return DLG_OK;
    }
}

int st_get(ssn *, obj *o, rq *r, uint32_t id)
{
    statictext_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    statictext_part &p = *pp;
    switch (id) {
    case A_TEXT: return cls_answer_text(r, p.text);
    case A_ALIGN: return cls_answer_text(r, align_words[std::min<uint32_t>(p.fw & FW_ALIGN, 2)]);
    default: return DLG_OK;
    }
}

int st_draw(ssn *, obj *o, dctx *c)
{
    statictext_part *pp = part(o);
    if (!pp)
        return DLG_OK;
    statictext_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    const uint32_t ch = p.change;
    // On the first draw an item goes out only when it differs from the default (text set,
    // alignment not left); later only when its change bit is set, so a new left-aligned empty
    // label writes nothing.
    auto due = [&](bool set, uint32_t bit) { return (first && set) || (ch & bit); };
    cls_writer w{*c->b};
    if (due(!p.text.empty(), CH_TEXT)) {
        w.u(IT_TEXT);
        w.str(p.text);
    }
    if (due((p.fw & FW_ALIGN) != 0, CH_ALIGN)) {
        w.u(IT_ALIGN);
        w.u(p.fw & FW_ALIGN);
    }
    // On a writer error change is kept, so the next draw sends the pending items again.
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr statictext_attrs[] = {
    {"text", A_TEXT, CLS_RW_TEXT},
    {"align", A_ALIGN, CLS_RW_TEXT},
    {"textpos", A_ALIGN, CLS_RW_TEXT},
};
static_assert(std::size(statictext_attrs) == 3);
static_assert(dlg_attrs_sorted(statictext_attrs));

}  // namespace

// Registered with no class flags; the handler slots given as nullptr have no handler.
const cls c_statictext{"StaticText",
                       0,
                       statictext_attrs,
                       {st_init, cls_destroy_part<statictext_part>, st_copy, nullptr, nullptr, nullptr,
                        st_set, st_get, nullptr, st_draw, nullptr}};
