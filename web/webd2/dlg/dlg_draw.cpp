// Browser records of the dialog model: the DRAW and DO messages with the
// update walk over a dialog's objects, the focus search, forwarding a call
// to the browser (SYNC REQUEST), resynchronisation after the browser came
// back, redraw, CLOSE ALL, DO END and POPUP.
//
// Every message is composed at the end of the caller's buffer behind
// DLG_WS_RESERVE bytes for the frame header, sent through the sender
// (dlg_send) and then taken off the buffer again. A failure while composing
// leaves the buffer as it was and answers the failure's status (5 for a
// write that could not grow the buffer). What the model must do once the
// browser has been told (freeing deleted objects, marking closed dialogs
// not drawn) waits until the message is complete, so that a failed message
// leaves those objects to the next one; a failure after the walk changed
// drawn marks marks the dialog not drawn, so that the next draw sends it
// whole. Nothing here takes a lock; dlg_send takes the WebSocket connection
// unless the caller holds it.
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

dlg_send_fn sender = dlg_send;

// Longest path or class name in a log line.
constexpr size_t LOG_TEXT_MAX = 128;

// One browser message under construction.
class job {
  public:
    job(ssn *s, srv_buf_ptr &b) : s_(s), b_(b), start_(srv_buf_used(b.get())) {}
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    // The frame header's room in front of the message.
    void reserve()
    {
        if (ok() && !srv_buf_append(b_, DLG_WS_RESERVE))
            st_ = DLG_E_MEMORY;
    }
    void u(uint32_t v)
    {
        if (ok() && varint_put(b_, v) < 0)
            st_ = DLG_E_MEMORY;
    }
    void sgn(int32_t v)
    {
        if (ok() && varint_put_signed(b_, v) < 0)
            st_ = DLG_E_MEMORY;
    }
    void str(std::string_view t)
    {
        if (ok() && wsstr_put_n(b_, t.data(), t.size()) < 0)
            st_ = DLG_E_MEMORY;
    }
    void value(const val &v)
    {
        if (ok() && val_put_ws(b_, v) < 0)
            st_ = DLG_E_MEMORY;
    }
    void raw(std::string_view bytes)
    {
        if (ok() && srv_buf_append_str(b_, bytes) < 0)
            st_ = DLG_E_MEMORY;
    }
    // A slot's status: the first failure stays.
    void status(int st)
    {
        if (ok() && st != DLG_OK)
            st_ = st;
    }
    bool ok() const { return st_ == DLG_OK; }
    int st() const { return st_; }

    // Bytes written after the reserve.
    size_t written() const
    {
        size_t used = srv_buf_used(b_.get());
        return used > start_ + DLG_WS_RESERVE ? used - start_ - DLG_WS_RESERVE : 0;
    }
    size_t pos() const { return srv_buf_used(b_.get()); }
    std::string_view since(size_t at) const { return srv_buf_view(b_.get()).substr(at); }
    srv_buf_ptr &buf() { return b_; }

    // After a complete message: the deferred work, then the send. 0, or 1
    // when the send failed. The buffer is as it was before the message.
    int finish_and_send(bool ws_held)
    {
        after();
        int rc = sender(s_, srv_buf_data(b_.get()) + start_, written(), ws_held);
        drop();
        return rc == 0 ? DLG_OK : DLG_E_PROTOCOL;
    }
    // After a complete message that is not to be sent.
    void finish_silently()
    {
        after();
        drop();
    }
    // Takes the message off the buffer.
    void drop()
    {
        if (b_)
            srv_buf_set_used(b_.get(), start_);
    }

    std::vector<uint32_t> cleanup;  // deleted objects to free once the message is complete
    std::vector<uint32_t> undrawn;  // objects to mark not drawn once it is complete

  private:
    void after()
    {
        for (uint32_t id : undrawn)
            if (obj *o = dlg_obj_by_id(s_, id))
                dlg_obj_mark_undrawn(s_, o);
        for (uint32_t id : cleanup)
            if (obj *o = dlg_obj_by_id(s_, id))  // not freed with an ancestor meanwhile
                dlg_obj_cleanup(s_, o);
    }

    ssn *s_;
    srv_buf_ptr &b_;
    size_t start_;
    int st_ = DLG_OK;
};

const cls *klass(ssn *s, const obj *o)
{
    return s->dlg->classes[o->class_id];
}

// The browser's number for o's class, 0 when it does not render it.
uint32_t browser_class(ssn *s, const obj *o)
{
    if (o->class_id < C_FIRST || o->class_id >= s->dlg->class_map.size())
        return 0;
    return s->dlg->class_map[o->class_id];
}

// The index of the first object of the dialog list in the top-level list.
size_t first_dialog(const dlg_state &d)
{
    size_t i = 0;
    while (i < d.top.size() && d.top[i]->class_id < C_FIRST)
        i++;
    return i;
}

bool is_dialog_root(const obj *o)
{
    return o && !o->parent && o->class_id == CLS_DIALOG;
}

void log_unrendered(ssn *s, const obj *o)
{
    if (gdebug_enabled('D', 2))
        gdebug_msg('D', 2, "[%u] NOTE Cannot render '%s', UI class '%s' not found", s->serial,
                   srv_log_escape(dlg_obj_path(s, o), LOG_TEXT_MAX).c_str(),
                   srv_log_escape(klass(s, o)->name, LOG_TEXT_MAX).c_str());
}

// The browser has no class for o: nothing is written for it or below it,
// and it counts as drawn (logged the first time).
void skip_unrendered(ssn *s, obj *o)
{
    if (!o->has(O_DRAWN))
        log_unrendered(s, o);
    o->flags = static_cast<uint16_t>((o->flags | O_DRAWN) & ~O_CHANGED);
}

void class_items(job &j, ssn *s, obj *o, dctx &c)
{
    const cls *k = klass(s, o);
    if (j.ok() && k->m.draw)
        j.status(k->m.draw(s, o, &c));
    if (j.ok() && o->common && dlg_common_cls->m.draw)
        j.status(dlg_common_cls->m.draw(s, o, &c));
}

// The full object body: [browser class][cssid][class items][common items]
// then [1][body] for every child the browser is to get, then 0.
void body(job &j, ssn *s, obj *o, dctx &c, uint32_t level)
{
    if (!j.ok())
        return;
    if (level > DLG_MAX_DEPTH) {
        j.status(DLG_E_PLACE);
        return;
    }
    const cls *k = klass(s, o);
    if (c.mode != DRAW_UPDATE && k->m.event)
        k->m.event(s, o, c.mode);
    j.u(browser_class(s, o));
    j.str(dlg_obj_cssid(s, o));
    class_items(j, s, o, c);
    dctx sub = c;
    if (!o->has(O_SENSITIVE))
        sub.depth++;
    for (size_t i = 0; j.ok() && i < o->children.size(); i++) {
        obj *child = o->children[i].get();
        if (child->has(O_DELETED)) {
            j.cleanup.push_back(child->id);
        } else if (child->has(O_DRAWN) || (klass(s, child)->flags & C_NO_DRAW)) {
            child->flags |= O_DRAWN;
        } else if (browser_class(s, child) == 0) {
            skip_unrendered(s, child);
        } else {
            j.u(1);
            body(j, s, child, sub, level + 1);
        }
    }
    j.u(0);
    if (j.ok())
        o->flags = static_cast<uint16_t>((o->flags | O_DRAWN) & ~O_CHANGED);
}

// The update walk: what changed below o since the browser got it.
void walk(job &j, ssn *s, obj *o, dctx &c, uint32_t level)
{
    if (!j.ok())
        return;
    if (level > DLG_MAX_DEPTH) {
        j.status(DLG_E_PLACE);
        return;
    }
    const cls *k = klass(s, o);
    bool no_draw = (k->flags & C_NO_DRAW) != 0;
    if (o->has(O_DELETED)) {
        if (o->has(O_DRAWN) && !no_draw && browser_class(s, o) != 0) {
            j.u(WS_REC_DELETED_OBJECT);
            j.u(c.root_id);
            j.str(dlg_obj_cssid(s, o));
        }
        j.cleanup.push_back(o->id);
        return;
    }
    if (!no_draw && browser_class(s, o) == 0) {
        skip_unrendered(s, o);
        return;
    }
    if (o->has(O_DRAWN) || no_draw) {
        if (c.mode != DRAW_UPDATE && !no_draw && k->m.event)
            k->m.event(s, o, c.mode);
        if (o->has(O_CHANGED) && !no_draw) {
            j.u(WS_REC_CHANGED_OBJECT);
            j.u(c.root_id);
            j.str(dlg_obj_cssid(s, o));
            class_items(j, s, o, c);
            j.u(0);
            if (!j.ok())
                return;
            o->flags = static_cast<uint16_t>((o->flags | O_DRAWN) & ~O_CHANGED);
        }
        dctx sub = c;
        if (!o->has(O_SENSITIVE))
            sub.depth++;
        // Deleted children are freed only after the message, so the list
        // stays as it is during the walk.
        for (size_t i = 0; j.ok() && i < o->children.size(); i++)
            walk(j, s, o->children[i].get(), sub, level + 1);
        return;
    }
    j.u(WS_REC_NEW_OBJECT);
    j.u(c.root_id);
    j.str(o->parent ? std::string_view(dlg_obj_cssid(s, o->parent)) : std::string_view());
    body(j, s, o, c, level);
}

// Closed dialogs: the dialogs the browser shows that are deleted or no
// longer visible. Deleted ones never drawn are freed without a word.
void closed_dialogs(job &j, ssn *s)
{
    dlg_state &d = *s->dlg;
    bool any = false;
    for (size_t i = first_dialog(d); j.ok() && i < d.top.size(); i++) {
        obj *o = d.top[i].get();
        bool tell = false;
        if (o->has(O_DELETED)) {
            tell = o->has(O_DRAWN);
            j.cleanup.push_back(o->id);
        } else if (o->has(O_DRAWN) && !o->has(O_VISIBLE)) {
            tell = true;
            j.undrawn.push_back(o->id);
        }
        if (!tell)
            continue;
        if (!any)
            j.u(WS_REC_CLOSED_DIALOGS);
        any = true;
        j.u(o->id);
    }
    if (any)
        j.u(0);
}

// ---------------------------------------------------------------- focus

bool can_take_focus(const obj *o, bool tabstop)
{
    if (o->has(O_DELETED) || !o->has(O_VISIBLE) || !o->has(O_SENSITIVE) || !o->has(O_FOCUSABLE))
        return false;
    return !tabstop || (o->common && o->common->tabstop);
}

// The dialog's objects in focus order (depth first, the dialog itself not
// included), each at most once, with whether focus traversal reaches it:
// every container above it (below the dialog) is visible, sensitive and no
// menu.
struct focus_entry {
    obj *o;
    bool reachable;
};

void focus_order(ssn *s, obj *o, bool reachable, uint32_t level, std::vector<focus_entry> &out)
{
    if (level > DLG_MAX_DEPTH)
        return;
    for (auto &child : o->children) {
        obj *c = child.get();
        if (c->has(O_DELETED))
            continue;
        out.push_back({c, reachable});
        bool through = reachable && c->has(O_VISIBLE) && c->has(O_SENSITIVE) && !(klass(s, c)->flags & C_MENU);
        focus_order(s, c, through, level + 1, out);
    }
}

// The dialog's remembered focus object when it is still one of its objects.
obj *remembered_focus(ssn *s, obj *d)
{
    if (!dlg_class_op.focus_get)
        return nullptr;
    obj *f = dlg_obj_by_id(s, dlg_class_op.focus_get(s, d));
    if (!f || f->has(O_DELETED) || f == d || dlg_obj_root(f) != d)
        return nullptr;
    return f;
}

void remember_focus(ssn *s, obj *d, obj *f)
{
    if (dlg_class_op.focus_set)
        dlg_class_op.focus_set(s, d, f);
}

// x can take the focus and focus traversal reaches it in d.
bool focus_reaches(ssn *s, obj *d, obj *x)
{
    if (!can_take_focus(x, false))
        return false;
    uint32_t level = 0;
    for (obj *p = x->parent; p && p != d; p = p->parent)
        if (++level > DLG_MAX_DEPTH || !p->has(O_VISIBLE) || !p->has(O_SENSITIVE) || (klass(s, p)->flags & C_MENU))
            return false;
    return true;
}

// Gives x (an object of dialog d) the focus, or the next object after it
// that can take it. DLG_E_NO_FOCUS when none can.
int give_focus(ssn *s, obj *d, obj *x)
{
    // Below an invisible or insensitive container the search starts at the
    // parent of the outermost one.
    obj *start = x;
    uint32_t level = 0;
    for (obj *p = x->parent; p && p != d && level <= DLG_MAX_DEPTH; p = p->parent, level++)
        if (!p->has(O_VISIBLE) || !p->has(O_SENSITIVE) || (klass(s, p)->flags & C_MENU))
            start = p->parent;
    if (start == x && can_take_focus(x, false)) {
        dlg_obj_focus_event(s, x, EV_FOCUS);
        remember_focus(s, d, x);
        return DLG_OK;
    }
    std::vector<focus_entry> order;
    focus_order(s, d, true, 0, order);
    size_t n = order.size();
    size_t from = n;  // start is the dialog: from the first object on
    for (size_t i = 0; i < n; i++)
        if (order[i].o == start)
            from = i;
    // Forward from the start, wrapping at the end, never reaching it again.
    for (size_t k = 1; k <= n; k++) {
        size_t i = from == n ? k - 1 : (from + k) % n;
        if (i == from)
            break;
        if (order[i].reachable && can_take_focus(order[i].o, false)) {
            remember_focus(s, d, order[i].o);
            return DLG_OK;
        }
    }
    return DLG_E_NO_FOCUS;
}

// The first object of d that can take the focus (with tabstop when asked).
obj *first_focusable(ssn *s, obj *d, bool tabstop)
{
    std::vector<focus_entry> order;
    focus_order(s, d, true, 0, order);
    for (const auto &e : order)
        if (e.reachable && can_take_focus(e.o, tabstop))
            return e.o;
    return nullptr;
}

// The object a DO record of d names: the remembered focus object, else the
// first that can take the focus with tabstop, else the first that can take
// it at all, else d.
obj *focus_of(ssn *s, obj *d)
{
    obj *focus = remembered_focus(s, d);
    if (!focus)
        focus = first_focusable(s, d, true);
    if (!focus)
        focus = first_focusable(s, d, false);
    return focus ? focus : d;
}

// The focus of a DO of f in dialog d: *out is the object whose cssid the DO
// record names (d itself when nothing can take the focus).
int do_focus(ssn *s, obj *d, obj *f, obj **out)
{
    if (f == d) {
        obj *r = remembered_focus(s, d);
        if (r && focus_reaches(s, d, r)) {
            dlg_obj_focus_event(s, r, EV_FOCUS);
            remember_focus(s, d, r);
        } else {
            remember_focus(s, d, nullptr);
        }
    } else {
        int st = give_focus(s, d, f);
        if (st != DLG_OK)
            return st;
    }
    *out = focus_of(s, d);
    return DLG_OK;
}

// Moves d to the front of the dialog list; tells the Dialog class unless it
// was in front already and the browser has it as it is.
void to_front(ssn *s, obj *d)
{
    dlg_state &st = *s->dlg;
    size_t first = first_dialog(st);
    size_t at = first;
    while (at < st.top.size() && st.top[at].get() != d)
        at++;
    if (at == st.top.size())
        return;
    if (at == first && d->has(O_DRAWN) && !d->has(O_CHANGED))
        return;
    if (at != first) {
        std::unique_ptr<obj> own = std::move(st.top[at]);
        for (size_t i = at; i > first; i--)
            st.top[i] = std::move(st.top[i - 1]);
        st.top[first] = std::move(own);
    }
    if (dlg_class_op.to_front)
        dlg_class_op.to_front(s, d);
}

// The temporary copy of an object the browser does not have, for a SYNC
// REQUEST: [7][object id]["vx-temp"][body]. The object and its subtree are
// marked not drawn again once the message is complete.
void temp_object(job &j, ssn *s, obj *o)
{
    if (browser_class(s, o) == 0) {
        log_unrendered(s, o);
        return;
    }
    dctx c{&j.buf(), DRAW_FORWARD, 0, o->id};
    j.u(WS_REC_NEW_OBJECT);
    j.u(o->id);
    j.str("vx-temp");
    body(j, s, o, c, dlg_obj_depth(o));
    j.undrawn.push_back(o->id);
}

// Keeps a record's fields in the pending call for a resync.
int keep_record(ssn *s, uint32_t code, uint32_t seq, std::string_view fields)
{
    dlg_pending &p = s->dlg->pending;
    try {
        p.record.assign(fields);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    p.record_code = code;
    p.seq = seq;
    return DLG_OK;
}

// The dialog id field of a SYNC REQUEST: the root dialog when the browser has
// the object, else the object itself (its temporary copy).
uint32_t sync_dialog_id(obj *o)
{
    return o->has(O_DRAWN) ? dlg_obj_root(o)->id : o->id;
}

}  // namespace

dlg_send_fn dlg_sender_set(dlg_send_fn f)
{
    dlg_send_fn old = sender;
    sender = f ? f : dlg_send;
    return old;
}

int dlg_sender_send(ssn *s, char *buf, size_t len, bool ws_held)
{
    return sender(s, buf, len, ws_held);
}

int dlg_obj_give_focus(ssn *s, obj *o)
{
    obj *d = dlg_obj_root(o);
    if (!is_dialog_root(d) || d->has(O_DELETED) || o->has(O_DELETED))
        return DLG_E_VALUE;
    return give_focus(s, d, o);
}

uint32_t dlg_next_ws_seq(ssn *s)
{
    if (++s->dlg->ws_seq == 0)
        s->dlg->ws_seq = 1;
    return s->dlg->ws_seq;
}

namespace {

// A DRAW (f null) or DO message of d; with sync_record the message of a DO
// draw ends with DRAW SYNC instead of DO.
int draw_dialog(ssn *s, obj *d, obj *f, srv_buf_ptr *b, bool ws_held, bool sync_record)
{
    job j(s, *b);
    if (!d) {
        dctx c{b, DRAW_UPDATE, 0, 0};
        j.reserve();
        if (j.ok() && dlg_class_op.app_state)
            j.status(dlg_class_op.app_state(s, &c, false));
        if (!j.ok()) {
            j.drop();
            return j.st();
        }
        if (j.written() == 0) {
            j.drop();
            return DLG_OK;
        }
        j.u(0);
        if (!j.ok()) {
            j.drop();
            return j.st();
        }
        return j.finish_and_send(ws_held);
    }
    if (!is_dialog_root(d) || (f && dlg_obj_root(f) != d))
        return DLG_E_VALUE;
    if (d->has(O_DELETED) || (f && f->has(O_DELETED)))
        return DLG_E_NO_OBJECT;
    if (dlg_class_op.open_for_draw) {
        int st = dlg_class_op.open_for_draw(s, d);
        if (st != DLG_OK)
            return st;
    }
    to_front(s, d);

    dctx c{b, f ? DRAW_DO : DRAW_UPDATE, 0, d->id};
    j.reserve();
    closed_dialogs(j, s);
    if (j.ok() && dlg_class_op.app_state)
        j.status(dlg_class_op.app_state(s, &c, false));
    if (j.ok() && dlg_class_op.header)
        j.status(dlg_class_op.header(s, d, &c));
    walk(j, s, d, c, 0);
    obj *focus = nullptr;
    if (j.ok() && f)
        j.status(do_focus(s, d, f, &focus));
    if (j.ok()) {
        uint32_t seq = dlg_next_ws_seq(s);
        bool do_record = f && !sync_record;
        j.u(do_record ? WS_REC_DO : WS_REC_DRAW_SYNC);
        j.u(seq);
        j.u(d->id);
        if (do_record)
            j.str(focus == d ? std::string_view() : std::string_view(dlg_obj_cssid(s, focus)));
        j.u(0);
    }
    if (!j.ok()) {
        j.drop();
        dlg_obj_mark_undrawn(s, d);
        return j.st();
    }
    return j.finish_and_send(ws_held);
}

}  // namespace

int dlg_draw_dialog(ssn *s, obj *d, obj *f, srv_buf_ptr *b, bool ws_held)
{
    return draw_dialog(s, d, f, b, ws_held, false);
}

int dlg_draw_dialog_sync(ssn *s, obj *d, obj *f, srv_buf_ptr *b, bool ws_held)
{
    if (!f)
        return DLG_E_VALUE;
    return draw_dialog(s, d, f, b, ws_held, true);
}

int dlg_forward(ssn *s, obj *o, rq *r, obj *other, uint32_t call, uint32_t attr_id, uint32_t tag)
{
    const char *what = call == DLG_DRAW ? "DRAW" : call == DLG_SET ? "SET" : call == DLG_GET ? "GET" : nullptr;
    if (!what || (r->flags & RQ_SYNC) || !r->send) {
        gdebug_msg('D', 0, "[%u] BUG: call %u cannot be forwarded", s->serial, call);
        return DLG_E_PROTOCOL;
    }
    if (!(r->flags & RQ_LAST)) {
        gdebug_msg('D', 1, "[%u] synchronous DLG %s failed: not last request in transaction", s->serial, what);
        return DLG_E_PROTOCOL;
    }
    obj *root = dlg_obj_root(o);
    if (!is_dialog_root(root) || (other && dlg_obj_root(other) != root))
        return DLG_E_VALUE;
    if (o->has(O_DELETED))
        return DLG_E_NO_OBJECT;

    job j(s, *r->send);
    j.reserve();
    uint32_t dialog_id = sync_dialog_id(o);
    if (o->has(O_DRAWN)) {
        dctx c{r->send, DRAW_FORWARD, 0, root->id};
        walk(j, s, o, c, dlg_obj_depth(o));
    } else {
        temp_object(j, s, o);
    }
    uint32_t seq = j.ok() ? dlg_next_ws_seq(s) : 0;
    j.u(WS_REC_SYNC_REQUEST);
    j.u(seq);
    size_t fields = j.pos();
    j.u(dialog_id);
    j.u(root->id);
    j.str(dlg_obj_cssid(s, o));
    j.u(tag);
    j.str(other && other != o ? std::string_view(dlg_obj_cssid(s, other)) : std::string_view());
    j.u(call);
    j.u(attr_id);
    j.str(r->has_index ? std::string_view(r->index_p, r->index_l) : std::string_view());
    if (call == DLG_SET) {
        j.u((r->flags & RQ_IGNORE) ? 1u : 0u);
        j.value(r->v);
    }
    if (j.ok()) {
        j.status(keep_record(s, WS_REC_SYNC_REQUEST, seq, j.since(fields)));
        s->dlg->pending.obj_id = o->id;
    }
    j.u(0);
    if (!j.ok()) {
        j.drop();
        dlg_obj_mark_undrawn(s, root);
        return j.st();
    }
    int st = j.finish_and_send(false);
    if (st == DLG_OK)
        r->flags |= RQ_SYNC;
    return st;
}

int dlg_resync(ssn *s, srv_buf_ptr *b)
{
    dlg_state &d = *s->dlg;
    job j(s, *b);
    j.reserve();
    if (!j.ok()) {
        j.drop();
        return j.st();
    }
    // The dialogs the browser showed, the back one first.
    std::vector<uint32_t> shown;
    size_t first = first_dialog(d);
    for (size_t i = d.top.size(); i > first; i--) {
        obj *o = d.top[i - 1].get();
        if (is_dialog_root(o) && !o->has(O_DELETED) && o->has(O_VISIBLE) && o->has(O_DRAWN))
            shown.push_back(o->id);
    }
    // The browser starts over: nothing is drawn, deleted dialogs need no word.
    for (size_t i = first; i < d.top.size(); i++) {
        obj *o = d.top[i].get();
        if (o->has(O_DELETED))
            j.cleanup.push_back(o->id);
        else
            dlg_obj_mark_undrawn(s, o);
    }
    dctx c{b, DRAW_FULL, 0, 0};
    if (dlg_class_op.app_state)
        j.status(dlg_class_op.app_state(s, &c, true));
    for (uint32_t id : shown) {
        obj *o = dlg_obj_by_id(s, id);
        c.root_id = id;
        c.depth = 0;
        if (j.ok() && dlg_class_op.header)
            j.status(dlg_class_op.header(s, o, &c));
        walk(j, s, o, c, 0);
    }

    // The pending call's record again, under its old sequence.
    dlg_pending &p = d.pending;
    if (p.call != 0) {
        obj *o = dlg_obj_by_id(s, p.obj_id);
        uint32_t code = p.record_code;
        bool sync_set = p.call == DLG_SET && code == WS_REC_DRAW_SYNC;
        if (p.call == DLG_DRAW || p.call == DLG_DO || sync_set) {
            // From the object: the dialog may have been drawn again by a
            // browser command since.
            obj *root = o ? dlg_obj_root(o) : nullptr;
            if (!is_dialog_root(root) || root->has(O_DELETED)) {
                gdebug_msg('D', 0, "[%u] BUG: pending call %d without its dialog", s->serial,
                           static_cast<int>(p.call));
            } else {
                j.u(p.call == DLG_DO ? WS_REC_DO : WS_REC_DRAW_SYNC);
                j.u(p.seq);
                j.u(root->id);
                if (p.call == DLG_DO) {
                    obj *f = focus_of(s, root);
                    j.str(f == root ? std::string_view() : std::string_view(dlg_obj_cssid(s, f)));
                }
            }
        } else if ((p.call == DLG_SET || p.call == DLG_GET) && code == WS_REC_SYNC_REQUEST) {
            // The dialog id field follows the object: a temporary copy when
            // the browser does not have it now.
            std::string_view rest = p.record;
            uint32_t off = 0;
            uint32_t old_id = 0;
            if (ws_get_varint(rest, &old_id, &off) != 0) {
                gdebug_msg('D', 0, "[%u] BUG: pending SYNC REQUEST record broken", s->serial);
            } else {
                uint32_t dialog_id = old_id;
                if (o && !o->has(O_DELETED) && is_dialog_root(dlg_obj_root(o))) {
                    dialog_id = sync_dialog_id(o);
                    if (!o->has(O_DRAWN))
                        temp_object(j, s, o);
                }
                j.u(WS_REC_SYNC_REQUEST);
                j.u(p.seq);
                j.u(dialog_id);
                j.raw(rest.substr(off));
            }
        } else if (p.call == DLG_POPUP && code == WS_REC_POPUP) {
            j.u(code);
            j.u(p.seq);
            j.raw(p.record);
        } else {
            gdebug_msg('D', 0, "[%u] BUG: pending call %d not handled", s->serial, static_cast<int>(p.call));
        }
    }
    if (!j.ok()) {
        j.drop();
        for (uint32_t id : shown)
            if (obj *o = dlg_obj_by_id(s, id))
                dlg_obj_mark_undrawn(s, o);
        return j.st();
    }
    if (j.written() == 0) {
        j.finish_silently();
        return DLG_OK;
    }
    j.u(0);
    if (!j.ok()) {
        j.drop();
        return j.st();
    }
    return j.finish_and_send(true);
}

void dlg_redraw(ssn *s, uint32_t dialog_id)
{
    obj *o = dlg_obj_by_id(s, dialog_id);
    if (o && !o->parent && !o->has(O_DELETED))
        dlg_obj_mark_undrawn(s, o);
}

int dlg_close_all(ssn *s, srv_buf_ptr *b)
{
    dlg_state &d = *s->dlg;
    bool any = false;
    for (size_t i = first_dialog(d); i < d.top.size(); i++) {
        obj *o = d.top[i].get();
        if (o->class_id == CLS_DIALOG && !o->has(O_DELETED)) {
            o->flags |= O_DELETED;
            any = true;
        }
    }
    if (!any)
        return DLG_OK;
    job j(s, *b);
    j.reserve();
    closed_dialogs(j, s);
    if (j.ok() && j.written() == 0) {
        j.finish_silently();
        return DLG_OK;
    }
    j.u(0);
    if (!j.ok()) {
        j.drop();
        return j.st();
    }
    return j.finish_and_send(false);
}

int dlg_do_end(ssn *s, obj *o, srv_buf_ptr *b, bool ws_held)
{
    job j(s, *b);
    j.reserve();
    j.u(WS_REC_DO_END);
    j.u(o ? dlg_obj_root(o)->id : 0);
    j.u(0);
    if (!j.ok()) {
        j.drop();
        return j.st();
    }
    return j.finish_and_send(ws_held);
}

int dlg_popup_send(ssn *s, std::string_view fields, uint32_t *seq, srv_buf_ptr *b)
{
    job j(s, *b);
    j.reserve();
    closed_dialogs(j, s);
    uint32_t n = 0;
    if (j.ok()) {
        n = dlg_next_ws_seq(s);
        j.u(WS_REC_POPUP);
        j.u(n);
        j.raw(fields);
        j.u(0);
    }
    if (!j.ok()) {
        j.drop();
        return j.st();
    }
    if (int st = keep_record(s, WS_REC_POPUP, n, fields); st != DLG_OK) {
        j.drop();
        return st;
    }
    if (seq)
        *seq = n;
    return j.finish_and_send(false);
}
