// DLG calls: object and attribute references, wildcards, and the handler of
// every call of a DLG v2 request.
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_upd.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config_app.h"
#include "web/webd2/protocol/dlgv1.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

// ---------------------------------------------------------------- results

int dlg_put_status(srv_buf_ptr &b, int status)
{
    // Writes the DLG_R_STATUS tag and then the status as a signed varint; -1 as soon as either
    // write fails, else 0.
    return varint_put(b, DLG_R_STATUS) != 0 || varint_put_signed(b, status) != 0 ? -1 : 0;
}

int dlg_put_do_rule(srv_buf_ptr &b, int32_t rule, std::string_view path)
{
    // A DO result in the same form as one that comes back from the browser: the tag, a signed 0,
    // the rule, the path as a DLG string, then three unsigned zeros. The first failed write gives
    // -1.
    if (varint_put(b, DLG_R_DO) != 0 || varint_put_signed(b, 0) != 0 || varint_put_signed(b, rule) != 0 ||
        dlgstr_put_n(b, path.data(), path.size()) != 0 || varint_put(b, 0) != 0 || varint_put(b, 0) != 0 ||
        varint_put(b, 0) != 0)
        return -1;
    return 0;
}

int32_t dlg_take_rule(obj *o)
{
    if (!o->common)
        return 0;
    obj_common &c = *o->common;
    if (c.has_rule_once) {
        c.has_rule_once = false;
        int32_t r = c.rule_once;
        c.rule_once = 0;
        return r;
    }
    return c.rule;
}

// ---------------------------------------------------------------- references

obj *dlg_ref_resolve(ssn *s, const dlg_tables &t, uint32_t ref)
{
    // Table references are 1-based: 0 and anything past the table name no object.
    if (!s->dlg || ref == 0 || ref > t.objs.size())
        return nullptr;
    // The chain up through the parent entries; each parent entry is smaller
    // than its child's, so the chain ends.
    std::vector<uint32_t> chain;
    // The chain is collected leaf first. Example: ref 5 whose parent is 2, whose parent is 0,
    // gives chain {5, 2}.
    for (uint32_t e = ref; e != 0;) {
        // No object lies deeper than the tree may grow: a longer chain
        // names none (and is not walked to its end for every call).
        if (chain.size() > DLG_MAX_DEPTH)
            return nullptr;
        chain.push_back(e);
        uint32_t p = t.objs[e - 1].parent;
        // A parent that is not smaller than its child (itself or a later entry) would loop, so
        // such a table names nothing.
        if (p >= e)
            return nullptr;
        e = p;
    }
    // The reversed chain is then resolved from the top-level list down. For {5, 2}, entry 2's name
    // is looked up in top and entry 5's name among that object's children. A name missing at any
    // level gives null.
    std::span<const std::unique_ptr<obj>> list(s->dlg->top);
    obj *o = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        o = dlg_obj_child(list, t.objs[*it - 1].name);
        if (!o)
            return nullptr;
        list = std::span<const std::unique_ptr<obj>>(o->children);
    }
    return o;
}

// Splits an attribute text "name[index]" into a name and an index. Example: "items[12]" has '[' at
// 5 and size 9, so l = 9 - 1 - 6 = 2, giving name "items" and index "12". A text that does not end
// in ']' is a plain name.
int dlg_attr_ref(ssn *, const dlg_tables &t, uint32_t ref, rq *r)
{
    if (ref == 0 || ref > t.attrs.size())
        return -1;
    std::string_view text = t.attrs[ref - 1];
    // The index fields are cleared first, so a plain name never keeps an index from earlier use of
    // r.
    r->has_index = false;
    r->index_p = nullptr;
    r->index_l = 0;
    if (text.empty() || text.back() != ']') {
        r->name = text;
        return 0;
    }
    size_t p = text.find_first_of("[]");
    // p cannot be npos here because the text ends in ']'. A ']' before any '[' or a '[' at the
    // start (no name) is rejected. Everything between the first '[' and the last ']' is the index.
    if (p == 0 || text[p] != '[')
        return -1;
    size_t l = text.size() - 1 - (p + 1);
    if (l > DLG_MAX_INDEX)
        return -1;
    r->name = text.substr(0, p);
    // The index points into the table's text and is not copied, so it is only valid while t is.
    r->index_p = text.data() + p + 1;
    r->index_l = (uint32_t)l;
    r->has_index = true;
    return 0;
}

// Parses the index as unsigned decimal digits only, with no sign or spaces. No index, an empty
// index or a non-digit gives -1.
int dlg_index_number(const rq *r, uint32_t *out)
{
    if (!r->has_index || r->index_l == 0)
        return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < r->index_l; ++i) {
        char ch = r->index_p[i];
        if (ch < '0' || ch > '9')
            return -1;
        v = v * 10 + (uint64_t)(ch - '0');
        // Checking after each digit keeps v at most 0xFFFFFFFF before the next multiply, so v * 10
        // + 9 cannot overflow 64 bits. "4294967296" is rejected on its last digit.
        if (v > 0xFFFFFFFFu)
            return -1;
    }
    *out = (uint32_t)v;
    return 0;
}

// ---------------------------------------------------------------- wildcards

namespace {

bool is_wild(char ch) { return ch == '*' || ch == '?' || ch == '\\'; }

bool has_wild(std::string_view seg)
{
    for (char ch : seg)
        if (is_wild(ch))
            return true;
    return false;
}

// lit is one literal character, one comes from '?', any from '*'.
enum class tok_kind : uint8_t { lit, one, any };
struct tok {
    tok_kind kind;
    char ch;
    bool ci;  // compared ASCII case-insensitively
};

bool tok_eq(const tok &t, char ch)
{
    // A '?' token matches any single character.
    if (t.kind == tok_kind::one)
        return true;
    return t.ci ? srv_lower_ascii(t.ch) == srv_lower_ascii(ch) : t.ch == ch;
}

} // namespace

// '*' matches any run, '?' one character, '\' makes the next character a
// literal (a trailing '\' is itself a literal). The characters before the
// first wildcard are compared ASCII case-insensitively, the rest exactly.
bool dlg_name_match(std::string_view pattern, std::string_view name)
{
    std::vector<tok> toks;
    toks.reserve(pattern.size());
    bool seen_wild = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char ch = pattern[i];
        // seen_wild is set before the branch, so the wildcard character itself and everything
        // after it count as past the first wildcard. Example: "Ab\*c" compares 'A' and 'b'
        // case-insensitively, and '*' (escaped) and 'c' exactly.
        if (is_wild(ch))
            seen_wild = true;
        if (ch == '*') {
            // A run of '*' becomes one token, so "a**b" behaves as "a*b".
            if (toks.empty() || toks.back().kind != tok_kind::any)
                toks.push_back({tok_kind::any, 0, false});
        } else if (ch == '?') {
            toks.push_back({tok_kind::one, 0, false});
        } else if (ch == '\\' && i + 1 < pattern.size()) {
            toks.push_back({tok_kind::lit, pattern[++i], false});
        } else {
            toks.push_back({tok_kind::lit, ch, !seen_wild});
        }
    }
    // Greedy match with one backtracking point: the last '*' seen.
    size_t ti = 0, ni = 0, star = SIZE_MAX, star_n = 0;
    // Example: "*c" against "abc". The star is recorded with star_n 0. 'a' and 'b' fail against
    // 'c', so each retry restarts after the star one character further on, until 'c' matches at ni
    // 2.
    while (ni < name.size()) {
        if (ti < toks.size() && toks[ti].kind == tok_kind::any) {
            star = ti++;
            star_n = ni;
        } else if (ti < toks.size() && tok_eq(toks[ti], name[ni])) {
            ++ti;
            ++ni;
        } else if (star != SIZE_MAX) {
            ti = star + 1;
            ni = ++star_n;
        } else {
            return false;
        }
    }
    // Trailing '*' tokens match the empty rest of the name.
    while (ti < toks.size() && toks[ti].kind == tok_kind::any)
        ++ti;
    return ti == toks.size();
}

namespace {

// The longest object path a reference may form: a name for each level of
// the deepest tree, each with a "*" segment in front, and a final "*".
constexpr uint32_t DLG_PATH_MAX = 2 * (DLG_MAX_DEPTH + 1) + 1;

// One level of an object path: the entry's name, whether it holds any wildcard character, and
// whether it is exactly "*".
struct seg {
    std::string_view text;
    bool wild = false;
    bool star = false;  // exactly "*": the next segment at any depth below
};

// Applies op to each live object whose path matches all segments, descending from s->dlg->top.
// status keeps the result of the op that stopped the walk; stop ends every loop once it is set.
struct walker {
    ssn *s;
    int (*op)(ssn *, obj *, rq *);
    rq *r;
    const std::vector<seg> &segs;
    std::unordered_set<uint32_t> applied;  // each object at most once
    int status = 0;
    bool stop = false;

    bool matches(const seg &g, const obj &o) const
    {
        // A wildcard segment uses dlg_name_match; a plain segment is compared with srv_ieq.
        return g.wild ? dlg_name_match(g.text, o.name) : srv_ieq(g.text, o.name);
    }

    void hit(obj *o, size_t i)
    {
        if (i + 1 == segs.size()) {
            // A "*" search can reach one object through several routes. Example: tree a/a/b with
            // segments *, a, *, b finds b under both a's. The id set lets op run only once.
            if (!applied.insert(o->id).second)
                return;
            // count grows before op runs, so callers can tell "objects were found" from "nothing
            // matched" even when op sets no flag.
            r->count++;
            int st = op(s, o, r);
            // A forwarded request has its one browser round trip: the walk
            // ends with it.
            if (st != 0 || (r->flags & (RQ_FOUND | RQ_SYNC))) {
                status = st;
                stop = true;
            }
            return;
        }
        if (!o->children.empty())
            walk(o->children, i + 1);
    }

    // Every object at any depth in list whose name matches segment i.
    void search(const std::vector<std::unique_ptr<obj>> &list, size_t i)
    {
        // Every child list is searched whether or not its parent matched, so segment i can match
        // at any depth below a "*".
        for (size_t k = 0; k < list.size() && !stop; ++k) {
            obj *o = list[k].get();
            if (o->has(O_DELETED))
                continue;
            // i equals segs.size() only when "*" is the last segment and search was called with i
            // + 1. Every object then counts as matching that final "*" (index i - 1).
            if (i == segs.size() || matches(segs[i], *o)) {
                if (i == segs.size())
                    hit(o, i - 1);  // a trailing "*": every object
                else
                    hit(o, i);
            }
            if (!stop && !o->children.empty())
                search(o->children, i);
        }
    }

    void walk(const std::vector<std::unique_ptr<obj>> &list, size_t i)
    {
        const seg &g = segs[i];
        // A "*" segment hands the next segment to search, which tries it at every depth below.
        if (g.star) {
            search(list, i + 1);
            return;
        }
        for (size_t k = 0; k < list.size() && !stop; ++k) {
            obj *o = list[k].get();
            if (o->has(O_DELETED) || !matches(g, *o))
                continue;
            hit(o, i);
            if (!g.wild)
                break;  // names are unique among non-deleted siblings
        }
    }
};

} // namespace

// Builds the segment list from the leaf entry up, then reverses it into top-down order.
int dlg_apply(ssn *s, int (*op)(ssn *, obj *, rq *), rq *r, const dlg_tables &t, uint32_t ref)
{
    if (!s->dlg || ref == 0 || ref > t.objs.size())
        return DLG_E_NO_OBJECT;
    std::vector<seg> segs;
    bool wild = false;
    uint32_t entries = 0;
    for (uint32_t e = ref; e != 0;) {
        // Names deeper than the tree, or runs of "*" (which count as one),
        // can make a path no longer than this.
        if (++entries > DLG_PATH_MAX)
            return DLG_E_NO_OBJECT;
        const dlg_objtab_entry &en = t.objs[e - 1];
        seg g;
        g.text = en.name;
        g.star = en.name == "*";
        g.wild = has_wild(en.name);
        wild = wild || g.wild;
        // Consecutive "*" segments count as one.
        if (!(g.star && !segs.empty() && segs.back().star))
            segs.push_back(g);
        // The same rule as in dlg_ref_resolve: parents must shrink, or the walk would not end.
        if (en.parent >= e)
            return DLG_E_NO_OBJECT;
        e = en.parent;
    }
    std::reverse(segs.begin(), segs.end());
    // A path with no wildcard goes through dlg_ref_resolve. A missing object returns 0 with count
    // unchanged, which call_set and call_get turn into DLG_E_NO_OBJECT.
    if (!wild) {
        obj *o = dlg_ref_resolve(s, t, ref);
        if (!o)
            return 0;
        r->count++;
        return op(s, o, r);
    }
    // A wildcard path sets RQ_IGNORE, which call_set and call_get read to report DLG_OK however
    // many objects matched.
    r->flags |= RQ_IGNORE;
    walker wk{s, op, r, segs, {}, 0, false};
    wk.walk(s->dlg->top, 0);
    return wk.status;
}

// ---------------------------------------------------------------- the calls

bool dlg_call_known(uint32_t code)
{
    // Each code listed here is dispatched by dlg_call. A code added to one switch and not the
    // other would be rejected there as a protocol failure.
    switch (code) {
    case DLG_CLOSE_ALL:
    case DLG_CREATE:
    case DLG_DELETE:
    case DLG_SET:
    case DLG_GET:
    case DLG_VERSION:
    case DLG_DRAW:
    case DLG_DO:
    case DLG_POPUP:
    case DLG_ASYNC:
    case DLG_APP_MESSAGE: return true;
    default: return false;
    }
}

// True for six of the eleven known codes.
bool dlg_call_must_be_last(uint32_t code)
{
    switch (code) {
    case DLG_CLOSE_ALL:
    case DLG_GET:
    case DLG_VERSION:
    case DLG_DRAW:
    case DLG_DO:
    case DLG_POPUP: return true;
    default: return false;
    }
}

namespace {

// With no DLG connection (x.c null), a close has never been sent.
bool close_sent(const dlg_call_ctx &x) { return x.c && x.c->has(CONN_CLOSE_SENT); }

// A quit answer exists when either a quit status of at least 650 or a positive quit rule is set
// for the application.
bool quit_configured(const ssn *s) { return s->app && (s->app->quit_status >= 650 || s->app->quit_rule > 0); }

// A decoding failure of a call's fields (the reader has logged).
int decode_failed(dlg_call_ctx &x)
{
    // Both failures end the whole request with DLG_CALL_FAIL. Neither writes anything to the
    // response; only fail_status carries the reason.
    x.fail_status = DLG_E_PROTOCOL;
    return DLG_CALL_FAIL;
}

int request_failed(dlg_call_ctx &x, int status)
{
    x.fail_status = status;
    return DLG_CALL_FAIL;
}

// Writes a status result; the status, or a failed request.
int status_result(dlg_call_ctx &x, int status)
{
    // DLG_E_MEMORY is never written as a call's status. Like a failed write, it turns into a
    // failed request.
    if (status == DLG_E_MEMORY || dlg_put_status(*x.resp, status) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return status;
}

// The call waits for the browser. The browser record's sequence and fields
// are in the pending call already (put there by the drawing, forwarding or
// popup that sent it); obj_id 0 keeps the object the forward recorded.
int make_pending(dlg_call_ctx &x, uint32_t call, uint32_t obj_id)
{
    // Records which call waits and resets done and status for the browser's answer.
    dlg_pending &p = x.s->dlg->pending;
    p.call = call;
    if (obj_id)
        p.obj_id = obj_id;
    // A sequence already set by the sender is kept; otherwise the current WebSocket sequence is
    // used.
    if (!p.seq)
        p.seq = x.s->dlg->ws_seq;
    p.done = false;
    p.status = 0;
    return DLG_CALL_PENDING;
}

// A browser record was sent, or begun, without the call becoming pending:
// nothing of it is kept for a resync.
void forget_record(dlg_call_ctx &x) { x.s->dlg->pending = dlg_pending{}; }

// An object whose root is a Dialog: DRAW, DO and focus need one.
obj *dialog_root(obj *o)
{
    // dlg_obj_root may give null, and a root of any other class also gives null.
    obj *r = dlg_obj_root(o);
    return r && r->class_id == CLS_DIALOG ? r : nullptr;
}

// The object a template path names: '.'-separated names from the dialog
// list down, through containers only.
obj *template_by_path(ssn *s, std::string_view path)
{
    // Example: "Main.Panel.Ok" looks up "Main" among the top-level objects, then "Panel" and "Ok"
    // each in the previous object's children. Each of those previous objects must be of a
    // container class. An empty name (from "a..b") is looked up as it is.
    dlg_state *d = s->dlg;
    obj *o = nullptr;
    size_t at = 0;
    bool first = true;
    for (;;) {
        size_t dot = path.find('.', at);
        std::string_view name = path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (first) {
            o = nullptr;
            for (const auto &p : d->top) {
                // The system and application objects and deleted objects are never templates.
                if (p->id == d->system_id || p->id == d->application_id || p->has(O_DELETED))
                    continue;
                if (srv_ieq(p->name, name)) {
                    o = p.get();
                    break;
                }
            }
            first = false;
        } else {
            const cls *c = dlg_obj_class(s, o);
            if (!c || !(c->flags & C_CONTAINER))
                return nullptr;
            o = dlg_obj_child(o->children, name);
        }
        if (!o)
            return nullptr;
        if (dot == std::string_view::npos)
            return o;
        at = dot + 1;
    }
}

bool within(const obj *o, const obj *top)
{
    // Follows parent links, so an object counts as within itself.
    for (; o; o = o->parent)
        if (o == top)
            return true;
    return false;
}

// Fields: the new object's reference, then a class name or a template path. The reference's table
// entry supplies the name, and its parent entry the parent (0: top level).
int call_create(dlg_call_ctx &x)
{
    uint32_t ref;
    const char *text;
    uint32_t len;
    if (dlg_get_varint(x.body, &ref, &x.off) != 0 || dlg_get_string_n(x.body, &text, &len, &x.off) != 0)
        return decode_failed(x);
    ssn *s = x.s;
    const dlg_tables &t = *x.t;
    if (ref == 0 || ref > t.objs.size())
        return status_result(x, DLG_E_NO_OBJECT);
    const dlg_objtab_entry &en = t.objs[ref - 1];
    obj *parent = nullptr;
    if (en.parent != 0 && !(parent = dlg_ref_resolve(s, t, en.parent)))
        return status_result(x, DLG_E_NO_OBJECT);
    std::string_view what(text, len);
    const cls *pc = parent ? dlg_obj_class(s, parent) : nullptr;
    obj *created = nullptr;
    int st;
    int class_id = dlg_class_by_name(s, what);
    // System and Application are not created: at top level the call reports DLG_OK with nothing
    // made, and under a parent it reports DLG_E_VALUE.
    if (class_id == CLS_SYSTEM || class_id == CLS_APPLICATION)
        return status_result(x, parent ? DLG_E_VALUE : DLG_OK);
    // A known class name creates a fresh object; any other text is taken as a template path and
    // copied.
    if (class_id >= 0) {
        if (pc && pc->m.accept_child && (st = pc->m.accept_child(s, parent, (uint32_t)class_id)) != 0)
            return status_result(x, st);
        st = dlg_obj_create(s, &created, parent, en.name, (uint16_t)class_id);
    } else {
        const obj *tmpl = template_by_path(s, what);
        if (!tmpl)
            return status_result(x, DLG_E_VALUE);
        // A copy inside its own template would copy itself without end.
        if (parent && within(parent, tmpl))
            return status_result(x, DLG_E_PLACE);
        if (pc && pc->m.accept_child && (st = pc->m.accept_child(s, parent, tmpl->class_id)) != 0)
            return status_result(x, st);
        st = dlg_obj_copy(s, &created, parent, tmpl, en.name, 0);
    }
    // child_added is told only after a successful create under a parent whose class has the hook.
    if (st == 0 && parent && created && pc && pc->m.child_added)
        pc->m.child_added(s, parent, created);
    return status_result(x, st);
}

// A missing object is an ordinary status. A refused delete is logged and fails the whole request.
int call_delete(dlg_call_ctx &x)
{
    uint32_t ref;
    if (dlg_get_varint(x.body, &ref, &x.off) != 0)
        return decode_failed(x);
    obj *o = dlg_ref_resolve(x.s, *x.t, ref);
    if (!o)
        return status_result(x, DLG_E_NO_OBJECT);
    int st = dlg_obj_delete(x.s, o);
    if (st != 0) {
        gdebug_msg('D', 1, SRV_CONN_FMT " DELETE '%s' refused: %d", SRV_CONN_ARGS(x.c),
                   srv_log_escape(dlg_obj_path(x.s, o)).c_str(), st);
        return request_failed(x, st);
    }
    return status_result(x, DLG_OK);
}

// Reads a value of the given type from the call's fields.
int read_value(dlg_call_ctx &x, uint32_t type, uint32_t at, val *v)
{
    // The type is stored before decoding, and T_NONE reads no further field. at is the offset of
    // the type field and is used only in the log.
    v->type = type;
    switch (type) {
    case T_NONE: return 0;
    case T_INT: return dlg_get_signed(x.body, &v->v.i, &x.off);
    case T_STRING: return dlg_get_string_n(x.body, &v->v.s.p, &v->v.s.l, &x.off);
    case T_BINARY: return dlg_get_bytes(x.body, &v->v.s.p, &v->v.s.l, &x.off);
    default:
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid data type %u, offset: %u",
                   SRV_CONN_ARGS(x.c), type, at);
        return -1;
    }
}

std::string driver_properties(const ssn *s)
{
    return sd_driver_properties(s->app->driver.view(), s->app->compression_threshold, true);
}

int session_set(dlg_call_ctx &x, const rq &r)
{
    // Only driver_properties without an index can be set on the session. The value must be a
    // string that sd_driver_properties_match accepts against this session's properties.
    if (srv_ieq(r.name, "driver_properties") && !r.has_index) {
        if (r.v.type != T_STRING)
            return DLG_E_VALUE;
        return sd_driver_properties_match(std::string_view(r.v.v.s.p, r.v.v.s.l), driver_properties(x.s)) ? DLG_OK
                                                                                                           : DLG_E_VALUE;
    }
    return DLG_E_ATTRIBUTE;
}

// Encodes the two flags as bit 0 (continue) and bit 1 (second), giving 0..3, the same encoding
// call_async reads.
int async_mode(const dlg_state *d)
{
    return ((d->flags & DLG_F_ASYNC_CONTINUE) ? 1 : 0) + ((d->flags & DLG_F_ASYNC_SECOND) ? 2 : 0);
}

// The next non-deleted top-level dialog after the one with id after (0:
// from the start), or null.
obj *dialog_after(dlg_state *d, uint32_t after)
{
    // The dialog with id after is skipped itself. If no entry has that id, on never turns true and
    // the result is null.
    bool on = after == 0;
    for (const auto &p : d->top) {
        if (!on) {
            on = p->id == after;
            continue;
        }
        if (p->class_id == CLS_DIALOG && !p->has(O_DELETED))
            return p.get();
    }
    return nullptr;
}

// "first" and "next" walk the top-level dialogs with d->cursor_id. When the cursor object has
// gone, "next" gives an empty string and the cursor resets to 0 until "first" is read again.
int session_get(dlg_call_ctx &x, rq &r)
{
    dlg_state *d = x.s->dlg;
    if (r.has_index)
        return DLG_E_ATTRIBUTE;
    if (srv_ieq(r.name, "driver_properties")) {
        r.text = driver_properties(x.s);
    } else if (srv_ieq(r.name, "first") || srv_ieq(r.name, "next")) {
        obj *o;
        if (srv_ieq(r.name, "first"))
            o = dialog_after(d, 0);
        else
            o = d->cursor_id && dlg_obj_by_id(x.s, d->cursor_id) ? dialog_after(d, d->cursor_id) : nullptr;
        d->cursor_id = o ? o->id : 0;
        r.text = o ? dlg_obj_path(x.s, o) : std::string();
    } else if (srv_ieq(r.name, "async")) {
        r.v.type = T_INT;
        r.v.v.i = async_mode(d);
        return DLG_OK;
    } else {
        return DLG_E_ATTRIBUTE;
    }
    // String results point into r.text, so the value lives only as long as r.
    r.v.type = T_STRING;
    r.v.v.s.p = r.text.c_str();
    r.v.v.s.l = (uint32_t)r.text.size();
    return DLG_OK;
}

int call_set(dlg_call_ctx &x)
{
    uint32_t oref, aref, type;
    if (dlg_get_varint(x.body, &oref, &x.off) != 0 || dlg_get_varint(x.body, &aref, &x.off) != 0)
        return decode_failed(x);
    // The offset of the type field, kept for read_value's log line.
    const uint32_t at = x.off;
    rq r;
    r.send = x.send;
    // Only RQ_LAST is carried from the call into the request.
    r.flags = x.flags & RQ_LAST;
    if (dlg_get_varint(x.body, &type, &x.off) != 0 || read_value(x, type, at, &r.v) != 0)
        return decode_failed(x);
    if (dlg_attr_ref(x.s, *x.t, aref, &r) != 0)
        return status_result(x, DLG_E_ATTRIBUTE);
    // Object reference 0 addresses the session itself.
    if (oref == 0)
        return status_result(x, session_set(x, r));
    int st = dlg_apply(x.s, dlg_set, &r, *x.t, oref);
    // RQ_SYNC means the set went on to the browser. It waits only as the request's last call and
    // while no close has been sent; otherwise the record is dropped and the status is reported
    // now.
    if (r.flags & RQ_SYNC) {
        if (!close_sent(x) && (x.flags & RQ_LAST))
            return make_pending(x, DLG_SET, 0);
        forget_record(x);
    }
    // Wildcards report DLG_OK. For a plain path with nothing found or forwarded, count 0 means no
    // object and count above 0 means the object lacks the attribute.
    if (r.flags & RQ_IGNORE)
        st = DLG_OK;
    else if (st == 0 && !(r.flags & RQ_FOUND) && !(r.flags & RQ_SYNC))
        st = r.count ? DLG_E_ATTRIBUTE : DLG_E_NO_OBJECT;
    return status_result(x, st);
}

// Unlike the other calls, the GET result (tag, status, value) is written for error statuses too.
// Only DLG_E_MEMORY fails the request.
int call_get(dlg_call_ctx &x)
{
    uint32_t oref, aref;
    if (dlg_get_varint(x.body, &oref, &x.off) != 0 || dlg_get_varint(x.body, &aref, &x.off) != 0)
        return decode_failed(x);
    rq r;
    r.send = x.send;
    r.flags = x.flags & RQ_LAST;
    int st;
    if (dlg_attr_ref(x.s, *x.t, aref, &r) != 0) {
        st = DLG_E_ATTRIBUTE;
    } else if (oref == 0) {
        st = session_get(x, r);
    } else {
        st = dlg_apply(x.s, dlg_get, &r, *x.t, oref);
        if (r.flags & RQ_SYNC) {
            if (!close_sent(x) && (x.flags & RQ_LAST))
                return make_pending(x, DLG_GET, 0);
            forget_record(x);
            // A forward that cannot wait leaves no value to report.
            r.v = val{};
        }
        if (r.flags & RQ_IGNORE)
            st = DLG_OK;
        else if (st == 0 && !(r.flags & RQ_FOUND) && !(r.flags & RQ_SYNC))
            st = r.count ? DLG_E_ATTRIBUTE : DLG_E_NO_OBJECT;
    }
    if (st == DLG_E_MEMORY)
        return request_failed(x, st);
    srv_buf_ptr &b = *x.resp;
    if (varint_put(b, DLG_R_GET) != 0 || varint_put_signed(b, st) != 0)
        return request_failed(x, DLG_E_MEMORY);
    val none;
    // An error status, or a value type above T_BINARY, is written as an empty value.
    const val &v = st == 0 && r.v.type <= T_BINARY ? r.v : none;
    if (val_put_dlg(b, v) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return st;
}

// Once the DLG connection has sent its close, a DRAW of an existing object reports DLG_OK without
// drawing. An object outside a Dialog gives DLG_E_VALUE.
int call_draw(dlg_call_ctx &x)
{
    uint32_t ref;
    if (dlg_get_varint(x.body, &ref, &x.off) != 0)
        return decode_failed(x);
    obj *o = dlg_ref_resolve(x.s, *x.t, ref);
    if (!o)
        return status_result(x, DLG_E_NO_OBJECT);
    if (close_sent(x))
        return status_result(x, DLG_OK);
    obj *d = dialog_root(o);
    if (!d)
        return status_result(x, DLG_E_VALUE);
    int st = dlg_draw_dialog(x.s, d, nullptr, x.send, false);
    if (st != 0) {
        forget_record(x);
        return status_result(x, st);
    }
    x.s->dlg->pending.seq = x.s->dlg->ws_seq;  // the DRAW SYNC's
    return make_pending(x, DLG_DRAW, o->id);
}

// The quit answer of a DO: DlgQuitStatus as a status, else DlgQuitRule with
// the dialog's path.
int quit_do(dlg_call_ctx &x, obj *d)
{
    // Example: quit_status 650 gives status 1 and 652 gives 3. Below 650, the quit rule is
    // reported with the dialog's path.
    const app &a = *x.s->app;
    if (a.quit_status >= 650)
        return status_result(x, a.quit_status - 649);
    if (dlg_put_do_rule(*x.resp, a.quit_rule, dlg_obj_path(x.s, d)) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return DLG_OK;
}

// Moving to another dialog tells the class that the previous dialog is left and drops any stored
// rule. Staying on the same dialog with a stored rule object answers from it without drawing.
int call_do(dlg_call_ctx &x)
{
    uint32_t ref;
    if (dlg_get_varint(x.body, &ref, &x.off) != 0)
        return decode_failed(x);
    ssn *s = x.s;
    dlg_state *ds = s->dlg;
    obj *o = dlg_ref_resolve(s, *x.t, ref);
    if (!o)
        return status_result(x, DLG_E_NO_OBJECT);
    obj *d = dialog_root(o);
    if (!d)
        return status_result(x, DLG_E_VALUE);
    if (ds->current_id != d->id) {
        // leave is called only when the previous dialog still exists and the hook is set.
        if (obj *prev = ds->current_id ? dlg_obj_by_id(s, ds->current_id) : nullptr; prev && dlg_class_op.leave)
            dlg_class_op.leave(s, prev);
        ds->current_id = d->id;
        ds->pending_rule_id = 0;
    } else if (ds->pending_rule_id) {
        obj *p = dlg_obj_by_id(s, ds->pending_rule_id);
        ds->pending_rule_id = 0;
        if (p && !p->has(O_DELETED)) {
            // Reported as the browser's answer would have reported it.
            int st = upd_put_do(s, p, *x.resp);
            if (st != DLG_OK)
                return request_failed(x, st);
            return DLG_OK;
        }
    }
    if (close_sent(x) && quit_configured(s))
        return quit_do(x, d);
    // do_start returning 1 means it wrote the result itself, another nonzero value is the call's
    // status, and 0 goes on to draw.
    if (dlg_class_op.do_start) {
        int st = dlg_class_op.do_start(s, d, x.resp);
        if (st == 1)
            return DLG_OK;  // the Dialog class wrote the DO result
        if (st != 0)
            return status_result(x, st);
    }
    // The dialog is drawn with o passed along, and the DO then waits for the browser's answer.
    int st = dlg_draw_dialog(s, d, o, x.send, false);
    if (st != 0) {
        forget_record(x);
        return status_result(x, st);
    }
    ds->pending.seq = ds->ws_seq;  // the DO record's
    return make_pending(x, DLG_DO, o->id);
}

// The POPUP result: tag, status and button number.
int popup_result(dlg_call_ctx &x, int status, int32_t button)
{
    srv_buf_ptr &b = *x.resp;
    if (status == DLG_E_MEMORY || varint_put(b, DLG_R_POPUP) != 0 || varint_put_signed(b, status) != 0 ||
        varint_put_signed(b, button) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return status;
}

// Fields: two ints, two strings, an int, a label count n, then n labels. They are re-encoded into
// f for the browser. All labels are read before any check, so the offset always ends past this
// call.
int call_popup(dlg_call_ctx &x)
{
    int32_t i1, i2, i3, n;
    const char *t1, *t2;
    uint32_t l1, l2;
    if (dlg_get_signed(x.body, &i1, &x.off) != 0 || dlg_get_signed(x.body, &i2, &x.off) != 0 ||
        dlg_get_string_n(x.body, &t1, &l1, &x.off) != 0 || dlg_get_string_n(x.body, &t2, &l2, &x.off) != 0 ||
        dlg_get_signed(x.body, &i3, &x.off) != 0 || dlg_get_signed(x.body, &n, &x.off) != 0)
        return decode_failed(x);
    srv_buf_ptr f;
    if (varint_put_signed(f, i1) != 0 || varint_put_signed(f, i2) != 0 || wsstr_put_n(f, t1, l1) != 0 ||
        wsstr_put_n(f, t2, l2) != 0 || varint_put_signed(f, i3) != 0)
        return request_failed(x, DLG_E_MEMORY);
    // Each label takes at least one byte: the loop ends with the fields.
    for (int32_t i = 0; i < n; ++i) {
        const char *p;
        uint32_t l;
        if (dlg_get_string_n(x.body, &p, &l, &x.off) != 0)
            return decode_failed(x);
        if (wsstr_put_n(f, p, l) != 0)
            return request_failed(x, DLG_E_MEMORY);
    }
    // A popup without labels is a value error with button 0.
    if (n < 1)
        return popup_result(x, DLG_E_VALUE, 0);
    ssn *s = x.s;
    if (close_sent(x) && quit_configured(s)) {
        const app &a = *s->app;
        // The quit answer: a quit status gives that status with button 0; a quit rule alone gives
        // DLG_OK with button -1.
        return a.quit_status >= 650 ? popup_result(x, a.quit_status - 649, 0) : popup_result(x, DLG_OK, -1);
    }
    // The label terminator is appended only when the popup is really sent.
    if (varint_put(f, 0) != 0)  // the end of the labels
        return request_failed(x, DLG_E_MEMORY);
    uint32_t seq = 0;
    // dlg_popup_send reports the sequence of its record, which the pending call keeps.
    int st = dlg_popup_send(s, srv_buf_view(f.get()), &seq, x.send);
    if (st != 0) {
        forget_record(x);
        return popup_result(x, st, 0);
    }
    s->dlg->pending.seq = seq;
    return make_pending(x, DLG_POPUP, 0);
}

int call_close_all(dlg_call_ctx &x)
{
    // The DLG connection's CONN_CLOSE_BY_WORKER flag is cleared before the dialogs are closed.
    if (x.c)
        x.c->flags = (uint16_t)(x.c->flags & ~CONN_CLOSE_BY_WORKER);
    int st = dlg_close_all(x.s, x.send);
    if (st != 0)
        return request_failed(x, st);
    return status_result(x, DLG_OK);
}

int call_app_message(dlg_call_ctx &x)
{
    const char *p;
    uint32_t l;
    if (dlg_get_string_n(x.body, &p, &l, &x.off) != 0)
        return decode_failed(x);
    // A failure from app_message fails the whole request, not just this call.
    int st = app_message(x.s, std::string_view(p, l), x.send);
    if (st != 0)
        return request_failed(x, st);
    return status_result(x, DLG_OK);
}

int call_async(dlg_call_ctx &x)
{
    int32_t t;
    if (dlg_get_signed(x.body, &t, &x.off) != 0)
        return decode_failed(x);
    dlg_state *d = x.s->dlg;
    // Both flags are cleared first, so a value outside 0..3 (such as -1 or 5) leaves mode 0. The
    // mode actually in force is echoed back.
    d->flags = (uint16_t)(d->flags & ~(DLG_F_ASYNC_CONTINUE | DLG_F_ASYNC_SECOND));
    if (t >= 0 && t <= 3) {
        if (t & 1)
            d->flags |= DLG_F_ASYNC_CONTINUE;
        if (t & 2)
            d->flags |= DLG_F_ASYNC_SECOND;
    }
    if (varint_put(*x.resp, DLG_R_ASYNC) != 0 || varint_put_signed(*x.resp, async_mode(d)) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return DLG_OK;
}

int call_version(dlg_call_ctx &x)
{
    const char *p;
    uint32_t l;
    if (dlg_get_string_n(x.body, &p, &l, &x.off) != 0)
        return decode_failed(x);
    // The requester's string field is consumed, and the reply always carries version 2.
    if (varint_put(*x.resp, DLG_R_VERSION) != 0 || varint_put_signed(*x.resp, 2) != 0)
        return request_failed(x, DLG_E_MEMORY);
    return DLG_OK;
}

} // namespace

// Each known code goes to its handler. Any other code is treated as a decoding failure of the
// request.
int dlg_call(dlg_call_ctx &x, uint32_t code)
{
    switch (code) {
    case DLG_CLOSE_ALL: return call_close_all(x);
    case DLG_CREATE: return call_create(x);
    case DLG_DELETE: return call_delete(x);
    case DLG_SET: return call_set(x);
    case DLG_GET: return call_get(x);
    case DLG_VERSION: return call_version(x);
    case DLG_DRAW: return call_draw(x);
    case DLG_DO: return call_do(x);
    case DLG_POPUP: return call_popup(x);
    case DLG_ASYNC: return call_async(x);
    case DLG_APP_MESSAGE: return call_app_message(x);
    default: return decode_failed(x);
    }
}
