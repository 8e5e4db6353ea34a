// A browser-side decoder of the server's dialog messages, written apart from
// the server's encoders: its own varint and string readers. A message is a
// list of records ended by a 0 code; object bodies nest.
//
// Items inside object bodies and the contents of the APPLICATION STATE (5)
// and DIALOG (6) records belong to the classes that write them. The decoder
// reads them through hooks; the defaults read what the test fixtures write:
//   item:            [code >= 2][string]
//   record 5:        [string]...[0]: strings up to an empty one (the
//                    fixtures' stand-in), or, when the first code is an
//                    item code (101 to 113), the Application object's items
//                    up to a 0 (read_app_state_items)
//   record 6:        [dialog id][string]
// A decoder failure (truncation, a varint of more than 5 bytes, an unknown
// record) makes br_decode answer std::nullopt with the reason in *error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace br {

class reader {
  public:
    explicit reader(std::string_view data) : d_(data) {}

    bool u(uint32_t *out)
    {
        uint64_t v = 0;
        for (int i = 0; i < 5; i++) {
            if (at_ >= d_.size())
                return fail("truncated varint");
            auto b = static_cast<unsigned char>(d_[at_++]);
            v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                if (v > 0xFFFFFFFFu)
                    return fail("varint beyond 32 bits");
                *out = static_cast<uint32_t>(v);
                return true;
            }
        }
        return fail("varint longer than 5 bytes");
    }
    bool sgn(int32_t *out)
    {
        uint32_t v;
        if (!u(&v))
            return false;
        *out = (v & 1) ? static_cast<int32_t>(~(v >> 1)) : static_cast<int32_t>(v >> 1);
        return true;
    }
    bool str(std::string *out)
    {
        uint32_t n;
        if (!u(&n))
            return false;
        if (n > d_.size() - at_)
            return fail("truncated string");
        out->assign(d_.substr(at_, n));
        at_ += n;
        return true;
    }
    // n bytes as they stand.
    bool bytes(uint32_t n, std::string *out)
    {
        if (n > d_.size() - at_)
            return fail("truncated string");
        out->assign(d_.substr(at_, n));
        at_ += n;
        return true;
    }
    bool fail(std::string why)
    {
        if (error.empty())
            error = std::move(why) + " at " + std::to_string(at_);
        return false;
    }
    size_t at() const { return at_; }
    bool done() const { return at_ >= d_.size(); }

    std::string error;

  private:
    std::string_view d_;
    size_t at_ = 0;
};

struct object {
    uint32_t cls = 0;  // browser class number
    std::string cssid;
    std::vector<std::pair<uint32_t, std::string>> items;
    std::vector<object> children;
};

struct record {
    uint32_t code = 0;
    uint32_t root = 0;    // 7, 8, 9, 10 (its id), 12, 13, 15
    uint32_t seq = 0;     // 12, 13, 14, 15
    uint32_t dialog = 0;  // 6; 15: the dialog id field
    std::string cssid;    // 8, 9, 13 (focus), 15 (the object)
    std::string parent;   // 7: the parent's cssid
    object body;          // 7
    std::vector<std::pair<uint32_t, std::string>> items;  // 8; 5: the Application object's items
    std::vector<uint32_t> ids;                            // 11
    std::vector<std::string> texts;                       // 5, 6, 14 (the texts, then the button labels)
    std::vector<int32_t> ints;                            // 14
    // 15
    uint32_t tag = 0, call = 0, attr = 0, ignore = 0, type = 0;
    std::string other, index;
    int32_t ivalue = 0;
    std::string svalue;
};

// The items of an APPLICATION STATE record from the item whose code was
// read already, up to the 0 that ends the record. Each goes to rec->items
// as (code, text): unsigned values in decimal, one string as it stands,
// two strings joined by "|", 112 (beep) with an empty text.
//   101 u popup position   102 str baseurl      103 str helpbaseurl
//   104 str str feature    105 u layout          106 u notifybusy
//   107 u typeahead        108 str str URL, target
//   109 str message        110 str str application id, target
//   111 str activate       112 beep              113 str sound
inline bool read_app_state_items(reader &r, record *rec, uint32_t code)
{
    for (; code != 0;) {
        std::string a, b;
        uint32_t v;
        switch (code) {
        case 101:
        case 105:
        case 106:
        case 107:
            if (!r.u(&v))
                return false;
            a = std::to_string(v);
            break;
        case 102:
        case 103:
        case 109:
        case 111:
        case 113:
            if (!r.str(&a))
                return false;
            break;
        case 104:
        case 108:
        case 110:
            if (!r.str(&a) || !r.str(&b))
                return false;
            a += "|" + b;
            break;
        case 112: break;
        default: return r.fail("unknown application state item " + std::to_string(code));
        }
        rec->items.emplace_back(code, std::move(a));
        if (!r.u(&code))
            return false;
    }
    return true;
}

struct hooks {
    // Reads one item of code (>= 2) in an object of browser class cls.
    std::function<bool(reader &, uint32_t cls, uint32_t code, std::pair<uint32_t, std::string> *)> item =
        [](reader &r, uint32_t, uint32_t code, std::pair<uint32_t, std::string> *out) {
            out->first = code;
            return r.str(&out->second);
        };
    std::function<bool(reader &, record *)> app_state = [](reader &r, record *rec) {
        uint32_t first;
        if (!r.u(&first))
            return false;
        if (first >= 101 && first <= 113)
            return read_app_state_items(r, rec, first);
        // The stand-in: first was the length of its first string.
        for (uint32_t n = first; n != 0;) {
            std::string t;
            if (!r.bytes(n, &t))
                return false;
            rec->texts.push_back(t);
            if (!r.u(&n))
                return false;
        }
        return true;
    };
    std::function<bool(reader &, record *)> dialog = [](reader &r, record *rec) {
        std::string t;
        if (!r.u(&rec->dialog) || !r.str(&t))
            return false;
        rec->texts.push_back(t);
        return true;
    };
};

inline bool read_items_and_children(reader &r, const hooks &h, object *o, bool children, int depth)
{
    if (depth > 300)
        return r.fail("nesting too deep");
    for (;;) {
        uint32_t code;
        if (!r.u(&code))
            return false;
        if (code == 0)
            return true;
        if (code == 1) {
            if (!children)
                return r.fail("child entry where none may be");
            object c;
            if (!r.u(&c.cls) || !r.str(&c.cssid) || !read_items_and_children(r, h, &c, true, depth + 1))
                return false;
            o->children.push_back(std::move(c));
            continue;
        }
        if (!o->children.empty())
            return r.fail("item after a child entry");
        std::pair<uint32_t, std::string> item;
        if (!h.item(r, o->cls, code, &item))
            return false;
        o->items.push_back(std::move(item));
    }
}

inline bool read_record(reader &r, const hooks &h, uint32_t code, record *rec)
{
    rec->code = code;
    switch (code) {
    case 5:
        return h.app_state(r, rec);
    case 6:
        return h.dialog(r, rec);
    case 7:
        return r.u(&rec->root) && r.str(&rec->parent) && r.u(&rec->body.cls) && r.str(&rec->body.cssid) &&
               read_items_and_children(r, h, &rec->body, true, 0);
    case 8: {
        object o;
        if (!r.u(&rec->root) || !r.str(&rec->cssid) || !read_items_and_children(r, h, &o, false, 0))
            return false;
        rec->items = std::move(o.items);
        return true;
    }
    case 9:
        return r.u(&rec->root) && r.str(&rec->cssid);
    case 10:
        return r.u(&rec->root);
    case 11:
        for (;;) {
            uint32_t id;
            if (!r.u(&id))
                return false;
            if (id == 0)
                return true;
            rec->ids.push_back(id);
        }
    case 12:
        return r.u(&rec->seq) && r.u(&rec->root);
    case 13:
        return r.u(&rec->seq) && r.u(&rec->root) && r.str(&rec->cssid);
    case 14: {
        int32_t a, b, c;
        std::string t1, t2;
        if (!r.u(&rec->seq) || !r.sgn(&a) || !r.sgn(&b) || !r.str(&t1) || !r.str(&t2) || !r.sgn(&c))
            return false;
        rec->ints = {a, b, c};
        rec->texts = {t1, t2};
        for (;;) {
            std::string label;
            if (!r.str(&label))
                return false;
            if (label.empty())
                return true;
            rec->texts.push_back(label);
        }
    }
    case 15:
        if (!r.u(&rec->seq) || !r.u(&rec->dialog) || !r.u(&rec->root) || !r.str(&rec->cssid) || !r.u(&rec->tag) ||
            !r.str(&rec->other) || !r.u(&rec->call) || !r.u(&rec->attr) || !r.str(&rec->index))
            return false;
        if (rec->call == 6) {
            if (!r.u(&rec->ignore) || !r.u(&rec->type))
                return false;
            switch (rec->type) {
            case 0: return true;
            case 1: return r.sgn(&rec->ivalue);
            case 2:
            case 3: return r.str(&rec->svalue);
            default: return r.fail("unknown value type");
            }
        }
        return true;
    default:
        return r.fail("unknown record " + std::to_string(code));
    }
}

// The common items of every object with a common part, in their own
// encodings, rendered as text: numbers in decimal, several values joined by
// ',', a word list by ' '. Codes that are not common items go to other (by
// default [code][string]). Use: decode(msg, &err, common_hooks()).
inline bool common_item(reader &r, uint32_t code, std::pair<uint32_t, std::string> *out)
{
    out->first = code;
    std::string &t = out->second;
    auto un = [&](bool comma) {
        uint32_t v;
        if (!r.u(&v))
            return false;
        t += (comma ? "," : "") + std::to_string(v);
        return true;
    };
    auto sn = [&](bool comma) {
        int32_t v;
        if (!r.sgn(&v))
            return false;
        t += (comma ? "," : "") + std::to_string(v);
        return true;
    };
    switch (code) {
    case 2:
    case 17:
    case 18:
    case 19:
    case 23:
    case 24:
        return r.str(&t);
    case 3:
    case 4:
        for (bool first = true;; first = false) {
            std::string w;
            if (!r.str(&w))
                return false;
            if (w.empty())
                return true;
            t += (first ? "" : " ") + w;
        }
    case 5: {
        if (!r.str(&t))
            return false;
        return un(true) && un(true);
    }
    case 6:
    case 9:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 20:
    case 21:
        return un(false);
    case 7:
        return sn(false) && sn(true) && sn(true) && sn(true) && sn(true) && sn(true);
    case 8:
        return sn(false) && sn(true);
    case 10:
        return sn(false);
    case 31:
        return sn(false) && sn(true) && sn(true) && sn(true);
    default:
        return r.fail("not a common item: " + std::to_string(code));
    }
}

inline bool is_common_item(uint32_t code)
{
    switch (code) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 12: case 13: case 14: case 15:
    case 16: case 17: case 18: case 19: case 20: case 21: case 23: case 24: case 31:
        return true;
    default:
        return false;
    }
}

inline hooks common_hooks(decltype(hooks::item) other = hooks{}.item)
{
    hooks h;
    h.item = [other](reader &r, uint32_t cls, uint32_t code, std::pair<uint32_t, std::string> *out) {
        return is_common_item(code) ? common_item(r, code, out) : other(r, cls, code, out);
    };
    return h;
}

// The records of one whole message (its final 0 must end it exactly).
inline std::optional<std::vector<record>> decode(std::string_view msg, std::string *error = nullptr,
                                                 const hooks &h = hooks{})
{
    reader r(msg);
    std::vector<record> out;
    for (;;) {
        uint32_t code;
        if (!r.u(&code))
            break;
        if (code == 0) {
            if (!r.done()) {
                r.fail("bytes after the final 0");
                break;
            }
            return out;
        }
        record rec;
        if (!read_record(r, h, code, &rec))
            break;
        out.push_back(std::move(rec));
    }
    if (error)
        *error = r.error;
    return std::nullopt;
}

// A compact text of an object body: {cls cssid [code:text ...] children...}.
inline std::string text(const object &o)
{
    std::string t = "{" + std::to_string(o.cls) + " " + o.cssid;
    for (const auto &[code, v] : o.items)
        t += " " + std::to_string(code) + ":" + v;
    for (const auto &c : o.children)
        t += " " + text(c);
    return t + "}";
}

// A compact text of one record, the fields in wire order.
inline std::string text(const record &r)
{
    std::string t = std::to_string(r.code);
    auto add = [&t](const std::string &x) { t += " " + x; };
    auto q = [](const std::string &x) { return "'" + x + "'"; };
    switch (r.code) {
    case 5:
        for (const auto &x : r.texts)
            add(q(x));
        for (const auto &[code, v] : r.items)
            add(std::to_string(code) + ":" + v);
        break;
    case 6:
        add(std::to_string(r.dialog));
        add(q(r.texts.empty() ? "" : r.texts[0]));
        for (int32_t i : r.ints)  // the font size and style of the Dialog's header
            add(std::to_string(i));
        break;
    case 7:
        add(std::to_string(r.root));
        add(q(r.parent));
        add(text(r.body));
        break;
    case 8:
        add(std::to_string(r.root));
        add(r.cssid);
        for (const auto &[code, v] : r.items)
            add(std::to_string(code) + ":" + v);
        break;
    case 9:
        add(std::to_string(r.root));
        add(r.cssid);
        break;
    case 10:
        add(std::to_string(r.root));
        break;
    case 11:
        for (uint32_t id : r.ids)
            add(std::to_string(id));
        break;
    case 12:
        add("seq=" + std::to_string(r.seq));
        add(std::to_string(r.root));
        break;
    case 13:
        add("seq=" + std::to_string(r.seq));
        add(std::to_string(r.root));
        add(q(r.cssid));
        break;
    case 14:
        add("seq=" + std::to_string(r.seq));
        for (int32_t i : r.ints)
            add(std::to_string(i));
        for (const auto &x : r.texts)
            add(q(x));
        break;
    case 15:
        add("seq=" + std::to_string(r.seq));
        add(std::to_string(r.dialog));
        add(std::to_string(r.root));
        add(r.cssid);
        add("tag=" + std::to_string(r.tag));
        add(q(r.other));
        add("call=" + std::to_string(r.call));
        add("attr=" + std::to_string(r.attr));
        add(q(r.index));
        if (r.call == 6) {
            add("ignore=" + std::to_string(r.ignore));
            add("type=" + std::to_string(r.type));
            add(r.type == 1 ? std::to_string(r.ivalue) : q(r.svalue));
        }
        break;
    default:
        break;
    }
    return t;
}

// ---------------------------------------------------------------- the Dialog's records

// Record 6 as the Dialog writes it: [dialog id][font family][font size]
// [font style]; the family goes to texts, size and style to ints.
inline bool dialog_header(reader &r, record *rec)
{
    std::string family;
    uint32_t size, style;
    if (!r.u(&rec->dialog) || !r.str(&family) || !r.u(&size) || !r.u(&style))
        return false;
    rec->texts.push_back(family);
    rec->ints = {static_cast<int32_t>(size), static_cast<int32_t>(style)};
    return true;
}

// One item of a Dialog object, its values joined by ',' (texts quoted).
inline bool dialog_item(reader &r, uint32_t code, std::pair<uint32_t, std::string> *out)
{
    out->first = code;
    std::string &t = out->second;
    auto add = [&t](const std::string &x) { t += (t.empty() ? "" : ",") + x; };
    auto un = [&](int n) {
        for (int i = 0; i < n; i++) {
            uint32_t v;
            if (!r.u(&v))
                return false;
            add(std::to_string(v));
        }
        return true;
    };
    auto sn = [&](int n) {
        for (int i = 0; i < n; i++) {
            int32_t v;
            if (!r.sgn(&v))
                return false;
            add(std::to_string(v));
        }
        return true;
    };
    auto st = [&](int n) {
        for (int i = 0; i < n; i++) {
            std::string v;
            if (!r.str(&v))
                return false;
            add("'" + v + "'");
        }
        return true;
    };
    switch (code) {
    case 6:   // raster bits
    case 30:  // resize policy + 4 x maximized
    case 37:  // margins
        return un(1);
    case 10:  // rule
    case 28:  // droprule
    case 29:  // globaldroprule
    case 35:  // rmbr
        return sn(1);
    case 31:  // x, y, width, height
        return sn(4);
    case 32:  // logo icon
    case 45:  // title
        return st(1);
    case 33: {  // count, then Enter and F1..F12
        uint32_t n;
        if (!r.u(&n))
            return false;
        if (n > 64)
            return r.fail("too many keys");
        add(std::to_string(n));
        return sn(static_cast<int>(n));
    }
    case 34: {  // frequency, then the rule unless 0
        uint32_t f;
        if (!r.u(&f))
            return false;
        add(std::to_string(f));
        return f == 0 || sn(1);
    }
    case 36: {  // do requested, then dohide, doshow and focus cssids
        uint32_t on;
        if (!r.u(&on))
            return false;
        add(std::to_string(on));
        return on == 0 || st(3);
    }
    case 38:  // background image and fill
        return st(1) && un(1);
    default:
        return r.fail("unknown Dialog item " + std::to_string(code));
    }
}

// Hooks for messages with real Dialogs (browser class dialog_cls): their
// header and their items; other classes use the defaults. A CHANGED OBJECT
// record does not name its class (the hook sees class 0): with
// changed_dialogs its items are read as a Dialog's.
inline hooks dialog_hooks(uint32_t dialog_cls = 1, bool changed_dialogs = true)
{
    hooks h;
    auto plain = h.item;
    h.item = [dialog_cls, changed_dialogs, plain](reader &r, uint32_t cls, uint32_t code,
                                                  std::pair<uint32_t, std::string> *out) {
        bool dialog = cls == dialog_cls || (cls == 0 && changed_dialogs);
        // The Dialog writes raster, geometry and rule in its own order; its
        // other common items, and every item of other objects, are common.
        bool own = code == 6 || code == 10 || code == 31 || (code >= 28 && code <= 38) || code == 45;
        if (dialog && own)
            return dialog_item(r, code, out);
        return is_common_item(code) ? common_item(r, code, out) : plain(r, cls, code, out);
    };
    h.dialog = dialog_header;
    return h;
}

inline std::vector<std::string> texts(const std::vector<record> &recs)
{
    std::vector<std::string> out;
    for (const auto &r : recs)
        out.push_back(text(r));
    return out;
}

}  // namespace br
