// ProgressBar: progress between min and max, shown with a percentage; a
// text shown with it may name the percentage by a placeholder, a run of
// exactly two percent signs.
//
// Draw items (u unsigned varint, str browser string):
//   86 u(orientation)         first: always; update: orientation changed
//   89 str(percentage)        first: always; update: value, min, max or
//                             indeterminate changed; empty while
//                             indeterminate. When the text holds a
//                             placeholder, item 45 follows in the same draw.
//   45 str(text)              first: if set; update: text changed; each
//                             placeholder replaced by the percentage
// No rule item and no response items.
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"

namespace {

// Change mask.
constexpr uint32_t CH_ORIENTATION = 1;
constexpr uint32_t CH_VALUE = 4;
constexpr uint32_t CH_TEXT = 8;
// Flag word.
constexpr uint32_t FW_ORIENTATION = 0x1;
constexpr uint32_t FW_INDETERMINATE = 0x2;
// Attribute codes.
enum : uint32_t {
    A_DIRECTION = 10,
    A_INDETERMINATE = 20,
    A_MAX = 30,
    A_MIN = 40,
    A_ORIENTATION = 50,
    A_TEXT = 60,
    A_VALUE = 70,
};
// Draw items.
enum : uint32_t { IT_TEXT = 45, IT_ORIENTATION = 86, IT_PERCENT = 89 };

struct progressbar_part : obj_part {
    uint16_t change = 0;
    uint16_t fw = 0;
    int32_t value = 0;
    int32_t min = 0;
    int32_t max = 100;
    std::string text;  // empty: none
};

progressbar_part *part(obj *o)
{
    return cls_part<progressbar_part>(o);
}

// Where a placeholder (a run of exactly two '%') begins at or after from,
// or npos.
size_t find_placeholder(std::string_view t, size_t from)
{
    while (from < t.size()) {
        size_t at = t.find('%', from);
        if (at == std::string_view::npos)
            return at;
        size_t end = t.find_first_not_of('%', at);
        if (end == std::string_view::npos)
            end = t.size();
        if (end - at == 2)
            return at;
        from = end;
    }
    return std::string_view::npos;
}

// The percentage text of value between min and max: "0%" when min >= max
// or min >= value, "100%" when value >= max, else the thousandths of a
// percent P = (value - min) * 100000 / (max - min), computed in 64 bits so
// that it is exact for every value, min and max, shown as P / 1000 with
// "%.6g%%".
std::string progressbar_percent(int32_t value, int32_t min, int32_t max)
{
    if (min >= max || min >= value)
        return "0%";
    if (value >= max)
        return "100%";
    const int64_t span = static_cast<int64_t>(max) - min;  // 1 .. 2^32 - 1
    const int64_t p = (static_cast<int64_t>(value) - min) * 100000 / span;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g%%", static_cast<double>(p) / 1000.0);
    return buf;
}

int pg_init(ssn *, obj *o) { return cls_init_part<progressbar_part>(o); }

int pg_copy(ssn *, obj *o, const obj *tmpl, int)
{
    progressbar_part *p = part(o);
    const progressbar_part *t = part(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    if (cls_copy_text(p->text, t->text) != DLG_OK)
        return DLG_E_MEMORY;
    p->change = t->change;
    p->fw = t->fw;
    p->value = t->value;
    p->min = t->min;
    p->max = t->max;
    return DLG_OK;
}

int pg_set(ssn *, obj *o, rq *r, uint32_t id)
{
    progressbar_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    progressbar_part &p = *pp;
    const int32_t v = r->v.v.i;
    switch (id) {
    case A_DIRECTION: return cls_set_bits(o, p.change, p.fw, FW_ORIENTATION, v == 0 ? FW_ORIENTATION : 0u, CH_ORIENTATION);
    case A_ORIENTATION: return cls_set_bits(o, p.change, p.fw, FW_ORIENTATION, v != 0 ? FW_ORIENTATION : 0u, CH_ORIENTATION);
    case A_INDETERMINATE: return cls_set_bits(o, p.change, p.fw, FW_INDETERMINATE, v != 0 ? FW_INDETERMINATE : 0u, CH_VALUE);
    case A_MAX: return cls_set_int(o, p.change, p.max, v, CH_VALUE);
    case A_MIN: return cls_set_int(o, p.change, p.min, v, CH_VALUE);
    case A_VALUE: return cls_set_int(o, p.change, p.value, v, CH_VALUE);
    case A_TEXT: return cls_set_text(o, p.change, p.text, cls_value_text(r), CH_TEXT);
    default: return DLG_OK;
    }
}

int pg_get(ssn *, obj *o, rq *r, uint32_t id)
{
    progressbar_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    progressbar_part &p = *pp;
    switch (id) {
    case A_DIRECTION: return cls_answer_int(r, (p.fw & FW_ORIENTATION) ? 0 : 1);
    case A_ORIENTATION: return cls_answer_int(r, (p.fw & FW_ORIENTATION) ? 1 : 0);
    case A_INDETERMINATE: return cls_answer_int(r, (p.fw & FW_INDETERMINATE) ? 1 : 0);
    case A_MAX: return cls_answer_int(r, p.max);
    case A_MIN: return cls_answer_int(r, p.min);
    case A_VALUE: return cls_answer_int(r, p.value);
    case A_TEXT: return cls_answer_text(r, p.text);
    default: return DLG_OK;
    }
}

int pg_draw(ssn *, obj *o, dctx *c)
{
    progressbar_part *pp = part(o);
    if (!pp)
        return DLG_OK;
    progressbar_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    uint32_t ch = p.change;
    cls_writer w{*c->b};
    if (first || (ch & CH_ORIENTATION)) {
        w.u(IT_ORIENTATION);
        w.u((p.fw & FW_ORIENTATION) ? 1 : 0);
    }
    const std::string percent = progressbar_percent(p.value, p.min, p.max);
    if (first || (ch & CH_VALUE)) {
        w.u(IT_PERCENT);
        w.str((p.fw & FW_INDETERMINATE) ? std::string_view() : std::string_view(percent));
        // The text names the percentage: it is sent again with it.
        if (find_placeholder(p.text, 0) != std::string_view::npos)
            ch |= CH_TEXT;
    }
    if ((first && !p.text.empty()) || (ch & CH_TEXT)) {
        std::string text;
        try {
            std::string_view t = p.text;
            size_t at = 0;
            for (size_t ph; (ph = find_placeholder(t, at)) != std::string_view::npos; at = ph + 2) {
                text.append(t.substr(at, ph - at));
                text.append(percent);
            }
            text.append(t.substr(at));
        } catch (const std::bad_alloc &) {
            return DLG_E_MEMORY;
        }
        w.u(IT_TEXT);
        w.str(text);
    }
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr progressbar_attrs[] = {
    {"max", A_MAX, CLS_RW_INT},
    {"min", A_MIN, CLS_RW_INT},
    {"text", A_TEXT, CLS_RW_TEXT},
    {"value", A_VALUE, CLS_RW_INT},
    {"direction", A_DIRECTION, CLS_RW_INT},
    {"orientation", A_ORIENTATION, CLS_RW_INT},
    {"indeterminate", A_INDETERMINATE, CLS_RW_INT},
};
static_assert(std::size(progressbar_attrs) == 7);
static_assert(dlg_attrs_sorted(progressbar_attrs));

}  // namespace

const cls c_progressbar{"ProgressBar",
                        0,
                        progressbar_attrs,
                        {pg_init, cls_destroy_part<progressbar_part>, pg_copy, nullptr, nullptr, nullptr,
                         pg_set, pg_get, nullptr, pg_draw, nullptr}};
