// Image: a picture by URL, in a size of its own. An Image has no border
// unless the application gives it one.
//
// Draw items (u unsigned varint, s signed varint, str browser string):
//   22 str(url)          first: always; update: url changed
//   97 s(sw) s(sh)       first: always; update: size changed
//   10 s(rule)           the common rule item
// No response items of its own; the DO result is the rule override.
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Change mask.
constexpr uint32_t CH_URL = 1;
constexpr uint32_t CH_SIZE = 2;
// Flag word.
constexpr uint32_t FW_RULEOVERRIDE = 0x1;
// Attribute codes.
enum : uint32_t { A_RULEOVERRIDE = 10, A_SCALE = 20, A_SH = 30, A_SW = 40, A_URL = 50 };
// Draw items.
enum : uint32_t { IT_RULE = 10, IT_URL = 22, IT_SIZE = 97 };

struct image_part : obj_part {
    uint32_t change = 0;
    uint32_t fw = 0;
    int32_t sw = 0;
    int32_t sh = 0;
    std::string url;  // empty: none
};

image_part *part(obj *o)
{
    return cls_part<image_part>(o);
}

int im_init(ssn *, obj *o)
{
    try {
        auto p = std::make_unique<image_part>();
        p->fw = FW_RULEOVERRIDE;
        o->part = std::move(p);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(image_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    // Part of the initial state: the first draw sends the border as it is,
    // so no change bit is needed.
    if (o->common)
        o->common->fw &= ~CF_BORDER;
    return DLG_OK;
}

int im_copy(ssn *, obj *o, const obj *tmpl, int)
{
    image_part *p = part(o);
    const image_part *t = part(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    if (cls_copy_text(p->url, t->url) != DLG_OK)
        return DLG_E_MEMORY;
    p->change = t->change;
    p->fw = t->fw;
    p->sw = t->sw;
    p->sh = t->sh;
    return DLG_OK;
}

int im_set(ssn *, obj *o, rq *r, uint32_t id)
{
    image_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    image_part &p = *pp;
    switch (id) {
    case A_RULEOVERRIDE: return cls_set_bits(o, p.change, p.fw, FW_RULEOVERRIDE, r->v.v.i != 0 ? FW_RULEOVERRIDE : 0u, 0);
    case A_SH: return cls_set_int(o, p.change, p.sh, r->v.v.i, CH_SIZE);
    case A_SW: return cls_set_int(o, p.change, p.sw, r->v.v.i, CH_SIZE);
    case A_URL: return cls_set_text(o, p.change, p.url, cls_value_text(r), CH_URL);
    default: return DLG_OK;  // scale: accepted, no effect
    }
}

int im_get(ssn *, obj *o, rq *r, uint32_t id)
{
    image_part *pp = part(o);
    if (!pp)
        return DLG_E_VALUE;
    image_part &p = *pp;
    switch (id) {
    case A_RULEOVERRIDE: return cls_answer_int(r, (p.fw & FW_RULEOVERRIDE) ? 1 : 0);
    case A_SH: return cls_answer_int(r, p.sh);
    case A_SW: return cls_answer_int(r, p.sw);
    case A_URL: return cls_answer_text(r, p.url);
    default: return DLG_OK;
    }
}

int im_draw(ssn *s, obj *o, dctx *c)
{
    image_part *pp = part(o);
    if (!pp)
        return DLG_OK;
    image_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    const uint32_t ch = p.change;
    cls_writer w{*c->b};
    if (first || (ch & CH_URL)) {
        w.u(IT_URL);
        w.str(p.url);
    }
    if (first || (ch & CH_SIZE)) {
        w.u(IT_SIZE);
        w.sgn(p.sw);
        w.sgn(p.sh);
    }
    w.common(s, o, c, IT_RULE);
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Browser answers carry no items of an Image beside the common ones; the DO
// result is the rule override.
int im_response(ssn *s, obj *o, rp *p)
{
    image_part *pp = part(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    if (p->b_send_p)
        return common_rule_result(s, o, p, (pp->fw & FW_RULEOVERRIDE) != 0);
    return cls_read_no_items(s, o, p);
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr image_attrs[] = {
    {"sh", A_SH, CLS_RW_INT},
    {"sw", A_SW, CLS_RW_INT},
    {"url", A_URL, CLS_RW_TEXT},
    {"scale", A_SCALE, CLS_WO_INT},
    {"ruleoverride", A_RULEOVERRIDE, CLS_RW_INT},
};
static_assert(std::size(image_attrs) == 5);
static_assert(dlg_attrs_sorted(image_attrs));

}  // namespace

const cls c_image{"Image",
                  0,
                  image_attrs,
                  {im_init, cls_destroy_part<image_part>, im_copy, nullptr, nullptr, nullptr, im_set, im_get,
                   nullptr, im_draw, im_response}};
