// The common part of every object: geometry, raster, font, colours, CSS
// naming, focus, visibility, help, rules and user data; the common
// attribute table with its SET and GET, the common draw items and the
// common DO result.
//
// Common draw items, in the order the common draw writes them (u unsigned
// varint, s signed varint, str browser string):
//   2  str(pending cssid)           first and update: a cssid SET is pending
//   3  str(word)... u(0)            update, cssclass changed: words dropped
//   4  str(word)... u(0)            first: cssclass set (every word);
//                                   update, cssclass changed: words added
//   5  str(family) u(size) u(style) first: always; update: font changed
//   6  u(posraster + 2 sizeraster)  first: always; update: raster changed
//   7  s(xauto) s(p) s(q) s(yauto) s(r) s(t)
//                                   first: always; update: geometry changed
//   8  s(width) s(height)           in place of 7 for a child of a ToolBar
//   9  u(border)                    first: always; update: border changed
//   13 u(visible)                   objects with a parent: first when
//                                   invisible; update when changed
//   14 u(sensitive + 2 depth)       first: insensitive or depth not 0;
//      u(sensitive)                 update: when changed
//   15 u(hidden page)               first: set; update: changed
//   12 u(tab-on-enter)              first: clear; update: changed
//   16 u(tabstop)                   first: clear; update: changed
//   17 str(bgcolor), 18 str(fgcolor), 19 str(focuscolor)
//                                   first: set; update: changed
//   20 u(rmbmask)                   first: not 0; update: changed
//   21 u(contextmenu set)           first: set; update: changed
//   23 str(help), 24 str(toolhelp)  first: set; update: changed
// Items 5, 6, 7/8 and 24 are left out when their written bit is set; item
// 10, s(rule), and the Dialog's item 31, s(x) s(y) s(width) s(height), are
// written only by the classes (common_put_item).
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Attribute codes of the common table.
enum : uint32_t {
    // Codes that common_set and common_get switch on. Several names in the table share one code: w
    // and width share CA_WIDTH, h and height share CA_HEIGHT, and tabonenter and traversecr share
    // CA_TABONENTER. Every name that is accepted but has no effect maps to CA_IGNORED.
    CA_X = 1, CA_XLEFT = 2, CA_XRIGHT = 3, CA_WIDTH = 4, CA_WMIN = 5, CA_WMAX = 6, CA_XAUTO = 7,
    CA_Y = 10, CA_YTOP = 11, CA_YBOTTOM = 12, CA_HEIGHT = 13, CA_HMIN = 14, CA_HMAX = 15, CA_YAUTO = 16,
    CA_POSRASTER = 20, CA_SIZERASTER = 21, CA_RASTER = 22, CA_BGC = 23, CA_BGCOLOR = 24,
    CA_CLIPBOARDCONTEXTMENU = 25, CA_CONTEXTMENU = 26, CA_FGC = 27, CA_FGCOLOR = 28, CA_FIRST = 29,
    CA_FOCUS = 30, CA_FOCUSCOLOR = 31, CA_FOCUSOBJ = 32, CA_FONTFACE = 33, CA_FONTSIZE = 34,
    CA_FONTSTYLE = 35, CA_HELP = 36, CA_ID = 37, CA_NEXT = 38, CA_PATH = 39, CA_RMBMASK = 40,
    CA_RULE = 41, CA_SENSITIVE = 42, CA_TABSTOP = 43, CA_TOOLHELP = 44, CA_UDATA = 45, CA_VISIBLE = 46,
    CA_BORDER = 50, CA_RULEKEY = 51, CA_MOUSEBUTTON = 52, CA_MOUSECLICKCOUNT = 53, CA_MOUSEMODKEYS = 54,
    CA_TABONENTER = 55, CA_CSSID = 56, CA_CSSCLASS = 57, CA_IGNORED = 58, CA_BORDERSTYLE = 59,
};

// Access bits of each table entry. dlg_attr_find refuses a name whose type lacks any bit of the
// requested access, so a SET lookup on an RO_ entry (no A_SET) fails before common_set is reached.
constexpr uint32_t RW_INT = A_GET | A_SET | A_INT;          // 0x0b
constexpr uint32_t RW_TEXT = A_GET | A_SET | A_STRING;      // 0x13
constexpr uint32_t RW_BOTH = A_GET | A_SET | A_INT | A_STRING;  // 0x1b
constexpr uint32_t RO_TEXT = A_GET | A_STRING;              // 0x11
constexpr uint32_t RO_INT = A_GET | A_INT;                  // 0x09

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr common_attrs[] = {
    {"x", CA_X, RW_INT},
    {"w", CA_WIDTH, RW_INT},
    {"y", CA_Y, RW_INT},
    {"h", CA_HEIGHT, RW_INT},
    {"id", CA_ID, RW_TEXT},
    {"bgc", CA_BGC, RW_BOTH},
    {"fgc", CA_FGC, RW_BOTH},
    {"wmin", CA_WMIN, RW_INT},
    {"wmax", CA_WMAX, RW_INT},
    {"ytop", CA_YTOP, RW_INT},
    {"hmin", CA_HMIN, RW_INT},
    {"hmax", CA_HMAX, RW_INT},
    {"help", CA_HELP, RW_TEXT},
    {"next", CA_NEXT, RO_TEXT},
    {"path", CA_PATH, RO_TEXT},
    {"rule", CA_RULE, RW_INT},
    {"xleft", CA_XLEFT, RW_INT},
    {"width", CA_WIDTH, RW_INT},
    {"xauto", CA_XAUTO, RW_INT},
    {"yauto", CA_YAUTO, RW_INT},
    {"first", CA_FIRST, RO_TEXT},
    {"focus", CA_FOCUS, RW_INT},
    {"udata", CA_UDATA, RW_BOTH},
    {"cssid", CA_CSSID, RW_TEXT},
    {"kbind", CA_IGNORED, RW_INT},
    {"xright", CA_XRIGHT, RW_INT},
    {"height", CA_HEIGHT, RW_INT},
    {"raster", CA_RASTER, RW_INT},
    {"border", CA_BORDER, RW_INT},
    {"kbcode", CA_IGNORED, RO_INT},
    {"ybottom", CA_YBOTTOM, RW_INT},
    {"bgcolor", CA_BGCOLOR, RW_TEXT},
    {"fgcolor", CA_FGCOLOR, RW_TEXT},
    {"rmbmask", CA_RMBMASK, RW_INT},
    {"visible", CA_VISIBLE, RW_INT},
    {"tabstop", CA_TABSTOP, RW_INT},
    {"rulekey", CA_RULEKEY, RO_INT},
    {"xraster", CA_IGNORED, RW_INT},
    {"yraster", CA_IGNORED, RW_INT},
    {"focusobj", CA_FOCUSOBJ, RO_TEXT},
    {"fontface", CA_FONTFACE, RW_TEXT},
    {"fontsize", CA_FONTSIZE, RW_INT},
    {"toolhelp", CA_TOOLHELP, RW_TEXT},
    {"cssclass", CA_CSSCLASS, RW_TEXT},
    {"csswidth", CA_IGNORED, RW_INT},
    {"posraster", CA_POSRASTER, RW_INT},
    {"fontstyle", CA_FONTSTYLE, RW_TEXT},
    {"sensitive", CA_SENSITIVE, RW_INT},
    {"cssheight", CA_IGNORED, RW_INT},
    {"sizeraster", CA_SIZERASTER, RW_INT},
    {"focuscolor", CA_FOCUSCOLOR, RW_TEXT},
    {"tabonenter", CA_TABONENTER, RW_INT},
    {"traversecr", CA_TABONENTER, RW_INT},
    {"selonfocus", CA_IGNORED, RW_INT},
    {"contextmenu", CA_CONTEXTMENU, RW_TEXT},
    {"mousebutton", CA_MOUSEBUTTON, RO_INT},
    {"borderstyle", CA_BORDERSTYLE, RW_TEXT},
    {"mousemodkeys", CA_MOUSEMODKEYS, RO_INT},
    {"ruleonchange", CA_IGNORED, RW_INT},
    {"mouseclickcount", CA_MOUSECLICKCOUNT, RO_INT},
    {"clipboardcontextmenu", CA_CLIPBOARDCONTEXTMENU, RW_TEXT},
};

// dlg_attr_find stops at the first name longer than the one it looks for. An entry out of length
// order would make later names of its length unreachable, so the build fails instead.
static_assert(dlg_attrs_sorted(common_attrs), "the common attribute table is sorted by name length");

// Dereferences o->common without a check, unlike common_resend_geometry and common_set_visible,
// which test it first.
obj_common &cm(obj *o) { return *o->common; }

// The change bits are set and the object is marked changed.
void mark(obj *o, uint32_t bits)
{
    // Change bits accumulate across SETs until common_draw clears them after a successful write.
    cm(o).change |= bits;
    dlg_obj_changed(o);
}

// A top-level object yields UINT16_MAX instead of a parent's class id, so callers can compare the
// result without testing o->parent first.
uint16_t parent_class(const obj *o) { return o->parent ? o->parent->class_id : UINT16_MAX; }

// A ListBox draws its columns and children itself: it is sent again too.
void listbox_parent_changed(obj *o)
{
    if (parent_class(o) == CLS_LISTBOX)
        dlg_obj_changed(o->parent);
}

// Font changes reach the ListBox or TabBox around the object.
void font_changed(obj *o)
{
    // The object's own item 5 is marked first. A ListBox or TabBox parent is then queued whole,
    // because it draws its children's text itself.
    mark(o, CC_FONT);
    uint16_t pc = parent_class(o);
    if (pc == CLS_LISTBOX || pc == CLS_TABBOX)
        dlg_obj_changed(o->parent);
}

// An unchanged value returns DLG_OK without marking, so repeating a SET with the same number
// queues no redraw. Every path returns DLG_OK.
int set_int(obj *o, int32_t &field, int32_t v, uint32_t bits)
{
    if (field == v)
        return DLG_OK;
    field = v;
    mark(o, bits);
    return DLG_OK;
}

// Compares the current state of one bit with on. Only a real flip rewrites word and marks the
// change bits.
int set_bit(obj *o, uint32_t &word, uint32_t bit, bool on, uint32_t bits)
{
    if (((word & bit) != 0) == on)
        return DLG_OK;
    word = on ? (word | bit) : (word & ~bit);
    mark(o, bits);
    return DLG_OK;
}

// Like set_bit, but works on the object's own flags (o->flags) rather than the common fw word.
int set_flag(obj *o, uint16_t flag, bool on, uint32_t bits)
{
    if (o->has(flag) == on)
        return DLG_OK;
    o->flags = static_cast<uint16_t>(on ? (o->flags | flag) : (o->flags & ~flag));
    mark(o, bits);
    return DLG_OK;
}

// Words of a class list or a font style: separated by blanks and commas.
std::vector<std::string_view> words(std::string_view text)
{
    // Runs of blanks and commas are skipped as one separator. For example, " bold,,italic " gives
    // {"bold", "italic"}, and an empty text gives an empty vector. The views point into text,
    // which must outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ','))
            i++;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != ',')
            i++;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Case-insensitive test for the "vx-" prefix. Such cssid and cssclass values are refused by
// common_set.
bool reserved_prefix(std::string_view word) { return srv_ieq_prefix(word, "vx-"); }

// "plain" (any case) clears both bits. Otherwise unknown words are skipped, so "bold, underline"
// sets bold only and an empty text clears both. A repeated word such as "bold bold" returns
// DLG_E_VALUE before anything changes.
int set_fontstyle(obj *o, std::string_view v)
{
    bool bold = false, italic = false;
    if (!srv_ieq(v, "plain")) {
        for (std::string_view w : words(v)) {
            bool *bit = srv_ieq(w, "bold") ? &bold : srv_ieq(w, "italic") ? &italic : nullptr;
            if (!bit)
                continue;
            if (*bit)
                return DLG_E_VALUE;  // a doubled word
            *bit = true;
        }
    }
    obj_common &c = cm(o);
    // An unchanged style returns before font_changed, so no item 5 and no parent redraw are
    // queued.
    if (((c.fw & CF_BOLD) != 0) == bold && ((c.fw & CF_ITALIC) != 0) == italic)
        return DLG_OK;
    // Only the bold and italic bits are replaced. Raster, border and rmbmask bits in fw are kept.
    c.fw = (c.fw & ~(CF_BOLD | CF_ITALIC)) | (bold ? CF_BOLD : 0u) | (italic ? CF_ITALIC : 0u);
    font_changed(o);
    return DLG_OK;
}

// The order of checks matters. An identical name (case-sensitive compare) succeeds at once. An
// empty name gives DLG_E_VALUE, and an over-long name gives DLG_E_NO_OBJECT. Then a
// case-insensitive clash with a live sibling gives DLG_E_EXISTS. A pure case change passes,
// because o itself is skipped.
int rename(ssn *s, obj *o, std::string_view v)
{
    if (v == o->name)
        return DLG_OK;
    if (v.empty())
        return DLG_E_VALUE;
    if (v.size() > DLG_MAX_NAME)
        return DLG_E_NO_OBJECT;
    // Siblings are the parent's children, or the session's top-level list for an object without a
    // parent.
    const auto &list = o->parent ? o->parent->children : s->dlg->top;
    for (const auto &p : list)
        if (p.get() != o && !p->has(O_DELETED) && srv_ieq(p->name, v))
            return DLG_E_EXISTS;
    o->name.assign(v);
    return DLG_OK;
}

// The root of o when it is a top-level Dialog that is not deleted.
obj *dialog_of(obj *o)
{
    // Null when the root is not a Dialog, has a parent, or is deleted. Focus attributes then fail
    // with DLG_E_VALUE.
    obj *r = dlg_obj_root(o);
    return r->class_id == CLS_DIALOG && !r->parent && !r->has(O_DELETED) ? r : nullptr;
}

// A child only flips its visible flag and always succeeds. A top-level object other than a Dialog
// refuses the SET. A Dialog ignores visible = 1 and runs its end-do step on visible = 0.
int set_visible(ssn *s, obj *o, bool on)
{
    if (o->parent) {
        common_set_visible(s, o, on);
        return DLG_OK;
    }
    // A top-level object: only a Dialog, which only DO, DRAW or do = 1 opens.
    if (o->class_id != CLS_DIALOG)
        return DLG_E_VALUE;
    // Setting it invisible is the Dialog's end-do step.
    return on ? DLG_OK : dialog_end_do(s, o);
}

// The value being set is not consulted: any SET of focus moves the focus to o, provided o lies in
// a live top-level Dialog.
int set_focus(ssn *s, obj *o)
{
    obj *d = dialog_of(o);
    if (!d)
        return DLG_E_VALUE;
    // For the current dialog, this drops the object that common_response kept, whose rule the next
    // DO would report.
    if (d->id == s->dlg->current_id)
        s->dlg->pending_rule_id = 0;
    return dlg_obj_give_focus(s, o);
}

// Unlike set_int, this marks the change bits even when the text is unchanged, so the item is sent
// again on the next update.
int set_text(obj *o, std::string &field, std::string_view v, uint32_t bits)
{
    field.assign(v);
    mark(o, bits);
    return DLG_OK;
}

// i and t are both taken from r->v up front. t is empty unless the value is a string, so a text
// case reached with a non-string value stores an empty text.
int common_set(ssn *s, obj *o, rq *r, uint32_t code)
{
    obj_common &c = cm(o);
    const int32_t i = r->v.v.i;
    const bool is_text = r->v.type == T_STRING;
    const std::string_view t = is_text ? std::string_view(r->v.v.s.p, r->v.v.s.l) : std::string_view();
    // String assignments may throw std::bad_alloc. That is reported as DLG_E_MEMORY with the field
    // left as the failed assign left it and no change bits set by that step.
    try {
        switch (code) {
        case CA_X:
        case CA_XLEFT: return set_int(o, c.x, i, CC_GEOMETRY);
        case CA_XRIGHT: return set_int(o, c.xright, i, CC_GEOMETRY);
        case CA_WIDTH:
            // The ListBox parent is queued only when the width really changes, and before set_int
            // stores it.
            if (c.width != i)
                listbox_parent_changed(o);
            return set_int(o, c.width, i, CC_GEOMETRY);
        case CA_XAUTO:
        case CA_YAUTO:
            // Only -1, 0 and 1 are accepted (see item 7 in put for how each places the object).
            // For example, 2 gives DLG_E_VALUE and keeps the old value.
            if (i < -1 || i > 1)
                return DLG_E_VALUE;
            return set_int(o, code == CA_XAUTO ? c.xauto : c.yauto, i, CC_GEOMETRY);
        case CA_Y:
        case CA_YTOP: return set_int(o, c.y, i, CC_GEOMETRY);
        case CA_YBOTTOM: return set_int(o, c.ybottom, i, CC_GEOMETRY);
        case CA_HEIGHT: return set_int(o, c.height, i, CC_GEOMETRY);
        // Raster bits change both item 6 and item 7, so both change bits are set.
        case CA_POSRASTER: return set_bit(o, c.fw, CF_POSRASTER, i != 0, CC_RASTER | CC_GEOMETRY);
        case CA_SIZERASTER: return set_bit(o, c.fw, CF_SIZERASTER, i != 0, CC_RASTER | CC_GEOMETRY);
        // raster sets or clears both raster bits together. It counts as on only when both are set,
        // so SET raster = 1 with only posraster on turns sizeraster on too.
        case CA_RASTER: {
            const uint32_t both = CF_POSRASTER | CF_SIZERASTER;
            if (((c.fw & both) == both) == (i != 0))
                return DLG_OK;
            c.fw = i != 0 ? (c.fw | both) : (c.fw & ~both);
            mark(o, CC_RASTER | CC_GEOMETRY);
            return DLG_OK;
        }
        case CA_BGC:
        case CA_BGCOLOR:
        case CA_FGC:
        case CA_FGCOLOR: {
            // An integer value is accepted but neither stored nor marked. GET of bgc and fgc
            // always answers 0.
            if (!is_text)
                return DLG_OK;  // bgc, fgc: an integer is accepted
            // The ListBox parent is queued on every text SET, even one that repeats the current
            // colour.
            listbox_parent_changed(o);
            bool bg = code == CA_BGC || code == CA_BGCOLOR;
            return set_text(o, bg ? c.bgcolor : c.fgcolor, t, bg ? CC_BGCOLOR : CC_FGCOLOR);
        }
        case CA_CONTEXTMENU: return set_text(o, c.contextmenu, t, CC_CONTEXTMENU);
        case CA_FOCUS: return set_focus(s, o);
        case CA_FOCUSCOLOR: return set_text(o, c.focuscolor, t, CC_FOCUSCOLOR);
        // Any SET of the face runs font_changed, even with the same text.
        case CA_FONTFACE:
            c.fontface.assign(t);
            font_changed(o);
            return DLG_OK;
        case CA_FONTSIZE: {
            // Negative sizes are clamped, for example -5 is stored as 0. Only an actual change
            // runs font_changed.
            int32_t v = std::max(i, 0);
            if (v != c.font_size) {
                c.font_size = v;
                font_changed(o);
            }
            return DLG_OK;
        }
        case CA_FONTSTYLE: return set_fontstyle(o, t);
        case CA_HELP: return set_text(o, c.help, t, CC_HELP);
        case CA_ID: return rename(s, o, t);
        case CA_RMBMASK: {
            // Bits outside CF_RMBMASK are dropped without an error. Only a change of the masked
            // bits marks CC_RMBMASK.
            uint32_t v = static_cast<uint32_t>(i) & CF_RMBMASK;
            if ((c.fw & CF_RMBMASK) == v)
                return DLG_OK;
            c.fw = (c.fw & ~CF_RMBMASK) | v;
            mark(o, CC_RMBMASK);
            return DLG_OK;
        }
        case CA_RULE: return set_int(o, c.rule, i, CC_RULE);
        case CA_SENSITIVE:
            // A TabBox parent is queued only when the sensitive flag actually flips. The check
            // runs before set_flag changes it.
            if (o->has(O_SENSITIVE) != (i != 0) && parent_class(o) == CLS_TABBOX)
                dlg_obj_changed(o->parent);
            return set_flag(o, O_SENSITIVE, i != 0, CC_SENSITIVE);
        case CA_TABSTOP:
            if (c.tabstop == (i != 0))
                return DLG_OK;
            c.tabstop = i != 0;
            mark(o, CC_TABSTOP);
            return DLG_OK;
        case CA_TOOLHELP: return set_text(o, c.toolhelp, t, CC_TOOLHELP);
        // udata_type records the kind: 1 integer, 2 text, 0 none. An empty string clears to none,
        // so a later GET answers an empty val. Nothing is marked, since user data is never drawn.
        case CA_UDATA:
            if (!is_text) {
                c.udata_type = 1;
                c.udata_int = i;
                c.udata_text.clear();
            } else if (t.empty()) {
                c.udata_type = 0;
                c.udata_int = 0;
                c.udata_text.clear();
            } else {
                c.udata_text.assign(t);
                c.udata_type = 2;
                c.udata_int = 0;
            }
            return DLG_OK;
        case CA_VISIBLE: return set_visible(s, o, i != 0);
        case CA_BORDER: return set_bit(o, c.fw, CF_BORDER, i != 0, CC_BORDER);
        case CA_TABONENTER: return set_flag(o, O_TAB_ON_ENTER, i != 0, CC_TAB_ON_ENTER);
        // The new cssid waits in pending_cssid until common_draw sends item 2 and moves it to
        // cssid. A vx- value is refused and the pending one is kept.
        case CA_CSSID:
            if (reserved_prefix(t))
                return DLG_E_VALUE;
            c.pending_cssid.assign(t);
            c.has_pending_cssid = true;
            mark(o, CC_CSSID);
            return DLG_OK;
        case CA_CSSCLASS:
            // One reserved word anywhere refuses the whole list, and nothing is stored.
            for (std::string_view w : words(t))
                if (w.size() > 2 && reserved_prefix(w))
                    return DLG_E_VALUE;
            return set_text(o, c.cssclass, t, CC_CSSCLASS);
        // These names are accepted and dropped. Their GET answers a fixed value (0, "solid" or
        // "").
        case CA_WMIN:
        case CA_WMAX:
        case CA_HMIN:
        case CA_HMAX:
        case CA_CLIPBOARDCONTEXTMENU:
        case CA_IGNORED:
        case CA_BORDERSTYLE: return DLG_OK;
        // Codes outside the common table are reported as DLG_E_ATTRIBUTE, leaving the caller to
        // try elsewhere.
        default: return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        gdebug_msg('D', 0, "[%u] out of memory setting a common attribute", s->serial);
        return DLG_E_MEMORY;
    }
}

// r->v is reset first so no part of an earlier string answer survives in the union.
void answer_int(rq *r, int32_t v)
{
    r->v = val{};
    r->v.type = T_INT;
    r->v.v.i = v;
}

// The answer points into r->text. The text is moved in before the pointer is taken, and the view
// stays valid only while r->text is not changed.
void answer_text(rq *r, std::string text)
{
    r->text = std::move(text);
    r->v = val{};
    r->v.type = T_STRING;
    r->v.v.s.p = r->text.data();
    r->v.v.s.l = static_cast<uint32_t>(r->text.size());
}

// The next non-deleted object of list after position at.
obj *next_alive(const std::vector<std::unique_ptr<obj>> &list, size_t at)
{
    // Scans from index at itself, so next_alive(list, 0) gives the first live entry.
    for (size_t i = at; i < list.size(); i++)
        if (!list[i]->has(O_DELETED))
            return list[i].get();
    return nullptr;
}

// Finds o in its own list and returns the next live entry after it. Null when o is last, only
// deleted siblings follow, or o is not found.
obj *next_sibling(ssn *s, obj *o)
{
    const auto &list = o->parent ? o->parent->children : s->dlg->top;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].get() == o)
            return next_alive(list, i + 1);
    return nullptr;
}

// The dialog's remembered focus object, when it is still one of its objects.
obj *focus_object(ssn *s, obj *d)
{
    // Without a registered focus_get operation no object has the focus. The id it returns counts
    // only when it names a live object inside d other than d itself.
    if (!dlg_class_op.focus_get)
        return nullptr;
    obj *f = dlg_obj_by_id(s, dlg_class_op.focus_get(s, d));
    return f && !f->has(O_DELETED) && f != d && dlg_obj_root(f) == d ? f : nullptr;
}

// Produces text that set_fontstyle parses back to the same bits; for example, both bits give "bold
// italic".
std::string fontstyle_text(uint32_t fw)
{
    bool bold = fw & CF_BOLD, italic = fw & CF_ITALIC;
    if (bold && italic)
        return "bold italic";
    return bold ? "bold" : italic ? "italic" : "plain";
}

// Writes the answer into r and returns DLG_OK. Text answers are built as std::string, so bad_alloc
// is caught like in common_set.
int common_get(ssn *s, obj *o, rq *r, uint32_t code)
{
    obj_common &c = cm(o);
    try {
        switch (code) {
        case CA_X:
        case CA_XLEFT: answer_int(r, c.x); break;
        case CA_XRIGHT: answer_int(r, c.xright); break;
        case CA_WIDTH: answer_int(r, c.width); break;
        case CA_XAUTO: answer_int(r, c.xauto); break;
        case CA_Y:
        case CA_YTOP: answer_int(r, c.y); break;
        case CA_YBOTTOM: answer_int(r, c.ybottom); break;
        case CA_HEIGHT: answer_int(r, c.height); break;
        case CA_YAUTO: answer_int(r, c.yauto); break;
        case CA_POSRASTER: answer_int(r, (c.fw & CF_POSRASTER) ? 1 : 0); break;
        case CA_SIZERASTER: answer_int(r, (c.fw & CF_SIZERASTER) ? 1 : 0); break;
        case CA_RASTER: {
            const uint32_t both = CF_POSRASTER | CF_SIZERASTER;
            answer_int(r, (c.fw & both) == both ? 1 : 0);
            break;
        }
        case CA_BGCOLOR: answer_text(r, c.bgcolor); break;
        case CA_FGCOLOR: answer_text(r, c.fgcolor); break;
        case CA_CONTEXTMENU: answer_text(r, c.contextmenu); break;
        case CA_FIRST: {
            // Only classes flagged C_CONTAINER have a first child. Others, and containers without
            // a live child, answer "".
            obj *f = (dlg_obj_class(s, o)->flags & C_CONTAINER) ? next_alive(o->children, 0) : nullptr;
            answer_text(r, f ? dlg_obj_path(s, f) : std::string());
            break;
        }
        case CA_FOCUS: {
            // 1 only when o is the focus object of its top-level Dialog. Objects outside one
            // refuse the GET.
            obj *d = dialog_of(o);
            if (!d)
                return DLG_E_VALUE;
            answer_int(r, focus_object(s, d) == o ? 1 : 0);
            break;
        }
        case CA_FOCUSCOLOR: answer_text(r, c.focuscolor); break;
        case CA_FOCUSOBJ: {
            obj *d = dialog_of(o);
            if (!d)
                return DLG_E_VALUE;
            obj *f = focus_object(s, d);
            answer_text(r, f ? dlg_obj_path(s, f) : std::string());
            break;
        }
        case CA_FONTFACE: answer_text(r, c.fontface); break;
        case CA_FONTSIZE: answer_int(r, c.font_size); break;
        case CA_FONTSTYLE: answer_text(r, fontstyle_text(c.fw)); break;
        case CA_HELP: answer_text(r, c.help); break;
        case CA_ID:
            // With DLG_F_LOWER_PATHS the name is answered in lower case, while the stored name
            // keeps its case.
            answer_text(r, (s->dlg->flags & DLG_F_LOWER_PATHS) ? srv_lower_ascii(o->name) : o->name);
            break;
        case CA_NEXT: {
            obj *n = next_sibling(s, o);
            answer_text(r, n ? dlg_obj_path(s, n) : std::string());
            break;
        }
        case CA_PATH: answer_text(r, dlg_obj_path(s, o)); break;
        case CA_RMBMASK: answer_int(r, static_cast<int32_t>(c.fw & CF_RMBMASK)); break;
        case CA_RULE: answer_int(r, c.rule); break;
        case CA_SENSITIVE: answer_int(r, o->has(O_SENSITIVE) ? 1 : 0); break;
        case CA_TABSTOP: answer_int(r, c.tabstop ? 1 : 0); break;
        case CA_TOOLHELP: answer_text(r, c.toolhelp); break;
        case CA_UDATA:
            // Answers in the kind that was last set; for example, after SET udata = 7, GET returns
            // integer 7.
            if (c.udata_type == 1)
                answer_int(r, c.udata_int);
            else if (c.udata_type == 2)
                answer_text(r, c.udata_text);
            else
                r->v = val{};
            break;
        case CA_VISIBLE: answer_int(r, o->has(O_VISIBLE) ? 1 : 0); break;
        case CA_BORDER: answer_int(r, (c.fw & CF_BORDER) ? 1 : 0); break;
        // These four come from the session's last browser event, so every object answers the same
        // values.
        case CA_RULEKEY: answer_int(r, app_event_get(s).rulekey); break;
        case CA_MOUSEBUTTON: answer_int(r, app_event_get(s).mousebutton); break;
        case CA_MOUSECLICKCOUNT: answer_int(r, app_event_get(s).mouseclickcount); break;
        case CA_MOUSEMODKEYS: answer_int(r, app_event_get(s).mousemodkeys); break;
        case CA_TABONENTER: answer_int(r, o->has(O_TAB_ON_ENTER) ? 1 : 0); break;
        case CA_CSSID:
            // A pending cssid wins over the applied one, so a GET right after a SET sees the new
            // value before any draw.
            answer_text(r, c.has_pending_cssid ? c.pending_cssid : c.cssid_set ? c.cssid : std::string());
            break;
        case CA_CSSCLASS: answer_text(r, c.cssclass); break;
        case CA_BORDERSTYLE: answer_text(r, "solid"); break;
        case CA_CLIPBOARDCONTEXTMENU: answer_text(r, std::string()); break;
        // Ignored or write-only names read as 0 whatever was set.
        case CA_BGC:
        case CA_FGC:
        case CA_WMIN:
        case CA_WMAX:
        case CA_HMIN:
        case CA_HMAX:
        case CA_IGNORED: answer_int(r, 0); break;
        default: return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        gdebug_msg('D', 0, "[%u] out of memory reading a common attribute", s->serial);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

// Defaults of a new object: both rasters, border and tabstop on, and xauto = yauto = 1, which
// places it by x/y with width/height (see put, item 7).
int common_init(ssn *, obj *o)
{
    obj_common &c = cm(o);
    c.fw = CF_POSRASTER | CF_SIZERASTER | CF_BORDER;
    c.tabstop = true;
    c.xauto = 1;
    c.yauto = 1;
    return DLG_OK;
}

// Only the user-data text is released here.
void common_destroy(ssn *, obj *o)
{
    if (o->common)
        o->common->udata_text.clear();
}

// The int argument is unused. change and draw_state are copied too, so the copy carries the
// template's queued items. The cssid fields and the sent class list are not copied, so the copy
// starts with neither.
int common_copy(ssn *s, obj *o, const obj *tmpl, int)
{
    if (!tmpl->common)
        return DLG_OK;
    const obj_common &t = *tmpl->common;
    obj_common &c = cm(o);
    try {
        c.change = t.change;
        c.draw_state = t.draw_state;
        c.font_size = t.font_size;
        c.fw = t.fw;
        c.tabstop = t.tabstop;
        c.xauto = t.xauto, c.x = t.x, c.xright = t.xright, c.width = t.width;
        c.yauto = t.yauto, c.y = t.y, c.ybottom = t.ybottom, c.height = t.height;
        c.rule = t.rule;
        c.rule_once = t.rule_once;
        c.has_rule_once = t.has_rule_once;
        c.cssclass = t.cssclass;
        c.fontface = t.fontface;
        c.fgcolor = t.fgcolor;
        c.bgcolor = t.bgcolor;
        c.focuscolor = t.focuscolor;
        c.help = t.help;
        c.contextmenu = t.contextmenu;
        c.toolhelp = t.toolhelp;
        c.udata_type = t.udata_type;
        c.udata_int = t.udata_int;
        c.udata_text = t.udata_text;
    } catch (const std::bad_alloc &) {
        gdebug_msg('D', 0, "[%u] out of memory copying an object", s->serial);
        return DLG_E_MEMORY;
    }
    // The copy takes the focus of a template that has it.
    obj *td = dialog_of(const_cast<obj *>(tmpl));
    if (td && focus_object(s, td) == tmpl && dialog_of(o))
        return dlg_obj_give_focus(s, o);
    return DLG_OK;
}

// ---------------------------------------------------------------- drawing

class writer {
  public:
    explicit writer(srv_buf_ptr &b) : b_(b) {}
    void u(uint32_t v)
    {
        if (ok_ && varint_put(b_, v) < 0)
            ok_ = false;
    }
    void sgn(int32_t v)
    {
        if (ok_ && varint_put_signed(b_, v) < 0)
            ok_ = false;
    }
    void str(std::string_view t)
    {
        if (ok_ && wsstr_put_n(b_, t.data(), t.size()) < 0)
            ok_ = false;
    }
    bool ok() const { return ok_; }

  private:
    srv_buf_ptr &b_;
    bool ok_ = true;
};

// Exact, case-sensitive comparison.
bool contains(const std::vector<std::string_view> &list, std::string_view w)
{
    return std::find(list.begin(), list.end(), w) != list.end();
}

// Item 3 or 4: the words of from that are not in other, then 0; nothing
// when there are none (unless all is asked for).
void class_words(writer &w, uint32_t item, const std::vector<std::string_view> &from,
                 const std::vector<std::string_view> &other)
{
    bool any = false;
    for (std::string_view x : from) {
        if (contains(other, x))
            continue;
        if (!any)
            w.u(item);
        any = true;
        w.str(x);
    }
    if (any)
        w.u(0);
}

bool in_toolbar(const obj *o) { return parent_class(o) == CLS_TOOLBAR; }

// Writes item (one of the common items) of o, whatever its conditions.
void put(writer &w, ssn *s, obj *o, dctx *d, uint32_t item)
{
    obj_common &c = cm(o);
    switch (item) {
    case 2:
        w.u(2);
        w.str(c.pending_cssid);
        break;
    case 5:
        w.u(5);
        // An empty face is sent as an empty string. Otherwise the mapped family is sent, for
        // example "Monospaced" becomes "monospace" and an unknown face goes out as given.
        w.str(c.fontface.empty() ? std::string_view() : std::string_view(common_font_family(c.fontface)));
        w.u(static_cast<uint32_t>(c.font_size));
        // Style coding: bold 1 plus italic 2, so both give 3.
        w.u(((c.fw & CF_BOLD) ? 1u : 0u) + ((c.fw & CF_ITALIC) ? 2u : 0u));
        break;
    case 6:
        w.u(6);
        // Same coding as the style: posraster 1 plus sizeraster 2. The defaults of common_init
        // give 3.
        w.u(((c.fw & CF_POSRASTER) ? 1u : 0u) + ((c.fw & CF_SIZERASTER) ? 2u : 0u));
        break;
    case 7: {
        // xauto -1 sends xright and width, 0 sends x and xright, 1 sends x and width. For example,
        // xauto 0 with x 10 and xright 5 writes 0 10 5. The y pair follows yauto the same way.
        int32_t p = c.xauto == -1 ? c.xright : c.x;
        int32_t q = c.xauto == 0 ? c.xright : c.width;
        int32_t rr = c.yauto == -1 ? c.ybottom : c.y;
        int32_t t = c.yauto == 0 ? c.ybottom : c.height;
        w.u(7);
        w.sgn(c.xauto);
        w.sgn(p);
        w.sgn(q);
        w.sgn(c.yauto);
        w.sgn(rr);
        w.sgn(t);
        break;
    }
    // A ToolBar child is sent only its size, with no position or anchoring.
    case 8:
        w.u(8);
        w.sgn(c.width);
        w.sgn(c.height);
        break;
    case 9:
        w.u(9);
        w.u((c.fw & CF_BORDER) ? 1 : 0);
        break;
    case 10:
        w.u(10);
        w.sgn(c.rule);
        break;
    case 12:
        w.u(12);
        w.u(o->has(O_TAB_ON_ENTER) ? 1 : 0);
        break;
    case 13:
        w.u(13);
        w.u(o->has(O_VISIBLE) ? 1 : 0);
        break;
    case 15:
        w.u(15);
        w.u(o->has(O_HIDDEN_PAGE) ? 1 : 0);
        break;
    case 16:
        w.u(16);
        w.u(c.tabstop ? 1 : 0);
        break;
    case 17:
        w.u(17);
        w.str(c.bgcolor);
        break;
    case 18:
        w.u(18);
        w.str(c.fgcolor);
        break;
    case 19:
        w.u(19);
        w.str(c.focuscolor);
        break;
    case 20:
        w.u(20);
        w.u(c.fw & CF_RMBMASK);
        break;
    case 21:
        w.u(21);
        // Only whether a context menu is set is sent, not its text.
        w.u(c.contextmenu.empty() ? 0 : 1);
        break;
    case 23:
        w.u(23);
        w.str(c.help);
        break;
    case 24:
        w.u(24);
        w.str(c.toolhelp);
        break;
    case 31:
        w.u(31);
        w.sgn(c.x);
        w.sgn(c.y);
        w.sgn(c.width);
        w.sgn(c.height);
        break;
    default:
        gdebug_msg('D', 0, "[%u] BUG: common item %u", s->serial, item);
        srv_assert_failed("common item", __FILE__, __LINE__);
    }
    (void)d;
}

// first is decided by O_DRAWN, and ch and wr are snapshots of the masks at entry. due picks the
// first-draw condition on a first draw and the change bit otherwise.
int common_draw(ssn *s, obj *o, dctx *d)
{
    obj_common &c = cm(o);
    const bool first = !o->has(O_DRAWN);
    const uint32_t ch = c.change;
    const uint32_t wr = c.draw_state;
    writer w(*d->b);
    auto due = [&](bool on_first, uint32_t bit) { return first ? on_first : (ch & bit) != 0; };

    // A pending cssid is sent on first and update draws alike.
    if (c.has_pending_cssid)
        put(w, s, o, d, 2);
    // The class lists: on a first draw the browser has none.
    const bool classes = first || (ch & CC_CSSCLASS);
    // On a first draw sent is taken as empty, so item 4 lists every word and item 3 is skipped. On
    // an update with "a b" sent and "b c" now, the draw writes 3 "a" 0 and then 4 "c" 0.
    if (classes) {
        std::vector<std::string_view> now = words(c.cssclass);
        std::vector<std::string_view> sent = first ? std::vector<std::string_view>() : words(c.sent_cssclass);
        if (!first)
            class_words(w, 3, sent, now);
        class_words(w, 4, now, sent);
    }
    // A set written bit means common_put_item already wrote the item earlier in this draw, so it
    // is not written twice.
    if (!(wr & CW_FONT) && due(true, CC_FONT))
        put(w, s, o, d, 5);
    if (!(wr & CW_RASTER) && due(true, CC_RASTER)) {
        put(w, s, o, d, 6);
    }
    if (!(wr & CW_GEOMETRY) && due(true, CC_GEOMETRY)) {
        put(w, s, o, d, in_toolbar(o) ? 8 : 7);
    }
    if (due(true, CC_BORDER))
        put(w, s, o, d, 9);
    // Objects without a parent never get item 13. A child's first draw sends it only when the
    // child starts invisible.
    if (o->parent && due(!o->has(O_VISIBLE), CC_VISIBLE))
        put(w, s, o, d, 13);
    // First draw: sensitive plus twice the draw depth; for example, insensitive at depth 2 sends
    // 4, and sensitive at depth 0 sends nothing. An update sends only the sensitive bit.
    if (first) {
        if (!o->has(O_SENSITIVE) || d->depth != 0) {
            w.u(14);
            w.u((o->has(O_SENSITIVE) ? 1u : 0u) + 2u * d->depth);
        }
    } else if (ch & CC_SENSITIVE) {
        w.u(14);
        w.u(o->has(O_SENSITIVE) ? 1 : 0);
    }
    if (due(o->has(O_HIDDEN_PAGE), CC_HIDDEN_PAGE))
        put(w, s, o, d, 15);
    if (due(!o->has(O_TAB_ON_ENTER), CC_TAB_ON_ENTER))
        put(w, s, o, d, 12);
    if (due(!c.tabstop, CC_TABSTOP))
        put(w, s, o, d, 16);
    if (due(!c.bgcolor.empty(), CC_BGCOLOR))
        put(w, s, o, d, 17);
    if (due(!c.fgcolor.empty(), CC_FGCOLOR))
        put(w, s, o, d, 18);
    if (due(!c.focuscolor.empty(), CC_FOCUSCOLOR))
        put(w, s, o, d, 19);
    if (due((c.fw & CF_RMBMASK) != 0, CC_RMBMASK))
        put(w, s, o, d, 20);
    if (due(!c.contextmenu.empty(), CC_CONTEXTMENU))
        put(w, s, o, d, 21);
    if (due(!c.help.empty(), CC_HELP))
        put(w, s, o, d, 23);
    if (!(wr & CW_TOOLHELP) && due(!c.toolhelp.empty(), CC_TOOLHELP))
        put(w, s, o, d, 24);
    // On failure neither mask is cleared and the sent class list and cssid stay as they were, so
    // the next draw writes the same items again.
    if (!w.ok())
        return DLG_E_MEMORY;  // what was to be written stays so: both masks as they were
    try {
        // Updated only after a successful write, so the next diff is against what the browser was
        // actually sent.
        if (classes)
            c.sent_cssclass = c.cssclass;
        if (c.has_pending_cssid) {
            // The browser knows the object by the new cssid from now on.
            c.cssid_set = !c.pending_cssid.empty();
            c.cssid = c.cssid_set ? std::move(c.pending_cssid) : std::string();
            c.pending_cssid.clear();
            c.has_pending_cssid = false;
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    // Both masks are cleared together: the written bits set by common_put_item last only for the
    // draw in progress.
    c.change = 0;
    c.draw_state = 0;
    return DLG_OK;
}

// Declared here because c_common below names it before its definition further down.
int common_response(ssn *s, obj *o, rp *p);

}  // namespace

// The common part's operations in the slot order of cls. The null slots are operations the common
// part does not provide.
const cls c_common{{},
                   0,
                   common_attrs,
                   {common_init, common_destroy, common_copy, nullptr, nullptr, nullptr, common_set, common_get,
                    nullptr, common_draw, common_response}};
const cls *dlg_common_cls = &c_common;

// Case-insensitive. The result may be a view of face itself, so face must outlive it.
std::string_view common_font_family(std::string_view face)
{
    if (srv_ieq(face, "Serif"))
        return "serif";
    if (srv_ieq(face, "SansSerif") || srv_ieq(face, "Dialog"))
        return "sans-serif";
    if (srv_ieq(face, "Monospaced") || srv_ieq(face, "DialogInput"))
        return "monospace";
    return face;
}

// Items 7, 8 and 31 share CW_GEOMETRY, so after the Dialog writes 31 the common draw leaves 7 or 8
// out of the same draw. Items 10 and 31 are written only through here.
int common_put_item(ssn *s, obj *o, dctx *d, uint32_t item)
{
    SRV_ASSERT(o->common);
    uint32_t bit = 0;
    switch (item) {
    case 5: bit = CW_FONT; break;
    case 6: bit = CW_RASTER; break;
    case 7:
    case 8:
    case 31: bit = CW_GEOMETRY; break;
    case 10: bit = CW_RULE; break;
    case 24: bit = CW_TOOLHELP; break;
    default: srv_assert_failed("common_put_item: item with a written bit", __FILE__, __LINE__);
    }
    // The item's own first-draw and update conditions hold here as in the
    // common draw: a class that writes it in its own order sends it no more
    // often than the common draw would.
    const obj_common &c = *o->common;
    const bool first = !o->has(O_DRAWN);
    bool due = false;
    switch (item) {
    case 5: due = first || (c.change & CC_FONT); break;
    case 6: due = first || (c.change & CC_RASTER); break;
    // On a first draw the rule is sent only when it is not 0; on an update only when CC_RULE is
    // set.
    case 10: due = first ? c.rule != 0 : (c.change & CC_RULE) != 0; break;
    case 24: due = first ? !c.toolhelp.empty() : (c.change & CC_TOOLHELP) != 0; break;
    default: due = first || (c.change & CC_GEOMETRY); break;
    }
    // Returns DLG_OK without writing when the item is not due or was already written in this draw.
    if (!due || (c.draw_state & bit))
        return DLG_OK;
    writer w(*d->b);
    put(w, s, o, d, item);
    if (!w.ok())
        return DLG_E_MEMORY;
    // The written bit is set only after a successful write. common_draw clears it at the end of
    // the draw.
    o->common->draw_state |= bit;
    return DLG_OK;
}

// Writes o's rule together with the event object's path. With no response buffer, no override, or
// no event object it writes nothing, and the common result follows.
int common_rule_result(ssn *s, obj *o, rp *p, bool ruleoverride)
{
    if (!p->b_send_p || !ruleoverride || !p->event_id)
        return DLG_OK;
    obj *ev = dlg_obj_by_id(s, p->event_id);
    if (!ev || ev->has(O_DELETED)) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: event 2 object %u is gone", s->serial, p->event_id);
        return DLG_E_PROTOCOL;
    }
    srv_buf_ptr &b = *p->b_send_p;
    int32_t rule = dlg_take_rule(o);
    std::string path = dlg_obj_path(s, ev);
    if (varint_put_signed(b, rule) < 0 || dlgstr_put_n(b, path.data(), path.size()) < 0)
        return DLG_E_MEMORY;
    return DLG_OK;
}

// Objects without a common part are left alone.
void common_resend_geometry(obj *o)
{
    if (!o->common)
        return;
    mark(o, CC_GEOMETRY);
}

// Sets the flag even without a common part. The change bit goes only where a common part exists,
// and the object is queued either way.
void common_set_visible(ssn *, obj *o, bool visible)
{
    if (o->has(O_VISIBLE) == visible)
        return;
    o->flags = static_cast<uint16_t>(visible ? (o->flags | O_VISIBLE) : (o->flags & ~O_VISIBLE));
    if (o->common)
        o->common->change |= CC_VISIBLE;
    dlg_obj_changed(o);
    // Containers that lay out their children themselves are sent again.
    uint16_t pc = parent_class(o);
    if (pc == CLS_LISTBOX || pc == CLS_SPLITTER || pc == CLS_TABBOX)
        dlg_obj_changed(o->parent);
}

namespace {

// The common DO result: [rule][path] of the object, or, when the answer
// named an event 2 object, that object's result, with o kept as the object
// whose rule the next DO on the dialog reports.
int common_response(ssn *s, obj *o, rp *p)
{
    // Nothing is written when the answer has no response buffer.
    if (!p->b_send_p)
        return DLG_OK;
    // With an event object, that object's result is written instead and o is kept in
    // pending_rule_id. Only one such object may wait, so a second one fails the response.
    if (p->event_id) {
        obj *ev = dlg_obj_by_id(s, p->event_id);
        if (!ev || ev->has(O_DELETED)) {
            gdebug_msg('D', 0, "[%u] DLG DO response failed: event 2 object %u is gone", s->serial, p->event_id);
            return DLG_E_PROTOCOL;
        }
        if (s->dlg->pending_rule_id != 0) {
            gdebug_msg('D', 0, "[%u] BUG: pending rule object %u not reported", s->serial, s->dlg->pending_rule_id);
            return DLG_E_PROTOCOL;
        }
        s->dlg->pending_rule_id = o->id;
        // A copy with event_id cleared, so the nested upd_do_result takes the plain path and p
        // stays unchanged for the caller.
        rp sub = *p;
        sub.event_id = 0;
        return upd_do_result(s, ev, &sub);
    }
    srv_buf_ptr &b = *p->b_send_p;
    // Plain path: o's rule (a one-time rule first, which dlg_take_rule clears), then o's path as a
    // DLG string.
    int32_t rule = dlg_take_rule(o);
    std::string path = dlg_obj_path(s, o);
    if (varint_put_signed(b, rule) < 0 || dlgstr_put_n(b, path.data(), path.size()) < 0)
        return DLG_E_MEMORY;
    return DLG_OK;
}

}  // namespace
