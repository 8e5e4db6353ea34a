// The shared way of working of the control classes: a class record that
// begins with a change mask (the draw items to resend), SETs that mark the
// object changed only when a stored value changes (texts: every time), GET
// answers, and a writer of draw items that stops at the first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vest/util/des.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_buf.h"

// Attribute type flags as the tables write them.
inline constexpr uint32_t CLS_RW_INT = A_GET | A_SET | A_INT;              // 0x0b
inline constexpr uint32_t CLS_WO_INT = A_SET | A_INT;                      // 0x0a
inline constexpr uint32_t CLS_RO_INT = A_GET | A_INT;                      // 0x09
inline constexpr uint32_t CLS_RW_TEXT = A_GET | A_SET | A_STRING;          // 0x13
inline constexpr uint32_t CLS_WO_TEXT = A_SET | A_STRING;                  // 0x12
inline constexpr uint32_t CLS_RO_TEXT = A_GET | A_STRING;                  // 0x11
inline constexpr uint32_t CLS_RW_TEXT_IX = A_GET | A_SET | A_INDEX | A_STRING;  // 0x17
inline constexpr uint32_t CLS_WO_TEXT_NONE = A_SET | A_STRING | A_INT;     // 0x1a (clear)
inline constexpr uint32_t CLS_RW_ANY_IX = A_GET | A_SET | A_INDEX | A_INT | A_STRING;  // 0x1f

// The class record of o as type P, or null when o has another record.
template <class P>
P *cls_part(obj *o)
{
    return o ? dynamic_cast<P *>(o->part.get()) : nullptr;
}

// Logs a failed allocation of size bytes: status 5.
int cls_alloc_failed(size_t size);

// Creates o's class record of type P with its defaults: the init slot of a
// class whose record needs nothing more. 0 or 5.
template <class P>
int cls_init_part(obj *o)
{
    try {
        o->part = std::make_unique<P>();
    } catch (const std::bad_alloc &) {
        return cls_alloc_failed(sizeof(P));
    }
    return DLG_OK;
}

// Releases o's class record if it is a P: the destroy slot of a class whose
// record needs nothing more.
template <class P>
void cls_destroy_part(ssn *, obj *o)
{
    if (cls_part<P>(o))
        o->part.reset();
}

// Copies a template's text into a copy's record. 0 or 5 (to unchanged).
int cls_copy_text(std::string &to, const std::string &from);

// The index of a request as a line number: 0 for none (no index, or index
// 0), the number, or -1 when it is not a number (status 8).
int64_t cls_index_of(const rq *r);

// A one-line control: the common vertical geometry is held to one line
// (yauto 0 becomes 1 with height 1; any height other than 0 and 1 becomes
// 1), and a change is sent with the next draw.
void cls_hold_one_line(obj *o);

// The browser answer of a control without items of its own: the common
// items are read; any other item fails the answer. 0 or 1.
int cls_read_no_items(ssn *s, obj *o, rp *p);

// The text of a SET value (a string value; anything else reads as empty).
inline std::string_view cls_value_text(const rq *r)
{
    if ((r->v.type != T_STRING && r->v.type != T_BINARY) || !r->v.v.s.p)
        return {};
    return {r->v.v.s.p, r->v.v.s.l};
}

// GET answers.
inline int cls_answer_int(rq *r, int32_t v)
{
    r->v = val{};
    r->v.type = T_INT;
    r->v.v.i = v;
    return DLG_OK;
}
inline int cls_answer_text(rq *r, std::string_view text)
{
    try {
        r->text.assign(text);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    r->v = val{};
    r->v.type = T_STRING;
    r->v.v.s.p = r->text.data();
    r->v.v.s.l = static_cast<uint32_t>(r->text.size());
    return DLG_OK;
}

// Change bits are set and the object is marked changed.
template <class Mask>
void cls_mark(obj *o, Mask &change, uint32_t bits)
{
    change = static_cast<Mask>(change | bits);
    dlg_obj_changed(o);
}

// An integer SET: an unchanged value marks nothing.
template <class Mask, class Field>
int cls_set_int(obj *o, Mask &change, Field &field, Field v, uint32_t bits)
{
    if (field == v)
        return DLG_OK;
    field = v;
    cls_mark(o, change, bits);
    return DLG_OK;
}

// Bits of a flag word (mask) set to value; an unchanged word marks nothing.
template <class Mask, class Word>
int cls_set_bits(obj *o, Mask &change, Word &word, uint32_t mask, uint32_t value, uint32_t bits)
{
    Word next = static_cast<Word>((word & ~mask) | (value & mask));
    if (next == word)
        return DLG_OK;
    word = next;
    if (bits)
        cls_mark(o, change, bits);
    return DLG_OK;
}

// Overwrites a text before it is given up (client data, passwords).
inline void cls_wipe(std::string &t)
{
    if (!t.empty())
        des_wipe(t.data(), t.size());
    t.clear();
}

// A text SET: the text is stored (empty frees it) and the object marked,
// also for an unchanged text. 0 or 5 (the text as it was).
template <class Mask>
int cls_set_text(obj *o, Mask &change, std::string &field, std::string_view v, uint32_t bits)
{
    try {
        if (v.empty()) {
            std::string().swap(field);
        } else {
            field.assign(v);
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    cls_mark(o, change, bits);
    return DLG_OK;
}

// The drag mode of draw item 27: the drag value, except that drag 1 is sent
// as dragactions * 4 + 1.
inline uint32_t cls_drag_mode(uint32_t drag, uint32_t dragactions)
{
    return drag == 1 ? dragactions * 4 + 1 : drag;
}

// Writes draw items into the draw buffer; after the first failure nothing
// more is written and st is DLG_E_MEMORY.
struct cls_writer {
    srv_buf_ptr &b;
    int st = DLG_OK;
    void u(uint32_t v)
    {
        if (st == DLG_OK && varint_put(b, v) != 0)
            st = DLG_E_MEMORY;
    }
    void sgn(int32_t v)
    {
        if (st == DLG_OK && varint_put_signed(b, v) != 0)
            st = DLG_E_MEMORY;
    }
    void str(std::string_view t)
    {
        if (st == DLG_OK && wsstr_put_n(b, t.data(), t.size()) != 0)
            st = DLG_E_MEMORY;
    }
    // A common item in the class's own order (common_put_item).
    void common(ssn *s, obj *o, dctx *c, uint32_t item)
    {
        if (st == DLG_OK && o->common)
            st = common_put_item(s, o, c, item);
    }
};
