// Browser answers and events: the DO answer, update requests, the UPDATE
// answer to a forwarded call, the common response reader and the DO result
// of an object.
//
// Wire forms read here (fields after the command code; u unsigned varint,
// s signed varint, str byte string):
//   4 DLG DO   u(seq) str(event 1 cssid) str(event 2 cssid or empty)
//              { str(cssid) items... u(0) }... str(empty)
//   7 UPDATE REQUEST  u(dialog id) str(cssid or empty) u(tag) then by tag:
//              1 CHANGED    { str(cssid) items... u(0) }... str(empty)
//              2 DIALOG_DO  what the Dialog reads
//   8 UPDATE   u(seq) u(root dialog id) str(object cssid) u(tag)
//              str(request object cssid or empty) u(call) u(attribute id)
//              str(index); for a SET u(ignore errors) u(type: 1 int, 2 text)
//              s(int) or str(text)
// Items of an object: u(code) and its value; code 0 ends them. Code 2,
// s(rule), is the one-time rule every object takes; other codes belong to
// the object's class.
//
// An UPDATE answer is held against the SYNC REQUEST the server sent: the
// dialog, object, request object, tag, call, attribute, index and the
// ignore-errors flag must be the ones sent, and a SET value must fit the
// attribute; the browser supplies the value, never the choice of what runs.
#include "web/webd2/dlg/dlg_upd.h"

#include <climits>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// Update request tags.
enum : uint32_t { UPD_CHANGED = 1, UPD_DIALOG_DO = 2, UPD_MENU = 4, UPD_CTXMENU_ACT = 5 };

// Cssids and paths from the browser go through srv_log_escape before they reach a log line.
std::string esc(std::string_view t) { return srv_log_escape(t); }

// A byte string as ws_get_bytes returns it: a pointer into the message and a length, with no copy.
struct bytes {
    const char *p = nullptr;
    uint32_t l = 0;
    std::string_view view() const { return std::string_view(p, l); }
    bool empty() const { return l == 0; }
};

int get_bytes(std::span<const char> msg, uint32_t *off, bytes *b) { return ws_get_bytes(msg, &b->p, &b->l, off); }

// A null o gives false, so a failed lookup can be passed straight in. A dialog is a top-level,
// undeleted object of class Dialog.
bool is_dialog(const obj *o) { return o && !o->parent && o->class_id == CLS_DIALOG && !o->has(O_DELETED); }

// The values of one object of a DO answer or CHANGED update: its class's
// response slot, or the common reader. what names the message in log lines.
int read_values(ssn *s, obj *o, rp *p, const char *what)
{
    const cls *c = dlg_obj_class(s, o);
    // A class with its own response slot reads all its values itself, and the common reader is not
    // tried.
    if (c->m.response) {
        int st = c->m.response(s, o, p);
        return st;
    }
    // The common reader consumes code 2 items and returns the first other code. 0 means the end
    // was reached with every item understood, a positive code is one the object cannot read, and a
    // negative value is a read failure.
    int code = upd_read_common(s, o, p);
    if (code < 0)
        return DLG_E_PROTOCOL;
    if (code != 0) {
        gdebug_msg('D', 0, "[%u] %s failed: '%s' unexpected value type %d", s->serial, what,
                   esc(dlg_obj_path(s, o)).c_str(), code);
        return DLG_E_PROTOCOL;
    }
    return DLG_OK;
}

// The objects and their values up to an empty cssid, all in dialog d.
int read_objects(ssn *s, obj *d, rp *p, const char *what)
{
    // The common reader stores rule_once as it reads, so objects read before a failing cssid keep
    // what was stored for them.
    for (;;) {
        bytes css;
        if (get_bytes(p->msg, p->off, &css) != 0)
            return DLG_E_PROTOCOL;
        if (css.empty())
            return DLG_OK;
        obj *o = dlg_obj_by_cssid(s, d, css.view());
        if (!o) {
            gdebug_msg('D', 0, "[%u] %s failed: cssid '%s' does not exist", s->serial, what, esc(css.view()).c_str());
            return DLG_E_PROTOCOL;
        }
        int st = read_values(s, o, p, what);
        if (st != DLG_OK)
            return st;
    }
}

// Queues a status update of this session's LAST_ACTIVE. A failure is only logged and does not fail
// the caller.
void status_last_active(ssn *s)
{
    srv_buf_ptr b;
    if (varint_put(b, STATUS_UPDATE) != 0 || varint_put(b, s->serial) != 0 ||
        varint_put(b, STAT_SSN_LAST_ACTIVE) != 0 || status_queue_send(b, 0) != 0)
        gdebug_msg('M', 0, "[%u] failed to update status (SSN_UPDATE LAST_ACTIVE)", s->serial);
}

// ---------------------------------------------------------------- the forwarded request

// The fields of a SYNC REQUEST as the server sent them (pending.record).
struct sync_fields {
    // The string views point into pending.record and hold only while that record is unchanged.
    uint32_t dialog_field = 0, root = 0, tag = 0, call = 0, attr = 0, ignore = 0;
    std::string_view cssid, other, index;
};

// The record holds the fields in the UPDATE answer's order, led by a dialog field the answer
// lacks. The ignore flag follows only for a SET.
int parse_sent(std::string_view rec, sync_fields *f)
{
    std::span<const char> m(rec.data(), rec.size());
    uint32_t off = 0;
    bytes css, other, index;
    if (ws_get_varint(m, &f->dialog_field, &off) != 0 || ws_get_varint(m, &f->root, &off) != 0 ||
        get_bytes(m, &off, &css) != 0 || ws_get_varint(m, &f->tag, &off) != 0 || get_bytes(m, &off, &other) != 0 ||
        ws_get_varint(m, &f->call, &off) != 0 || ws_get_varint(m, &f->attr, &off) != 0 ||
        get_bytes(m, &off, &index) != 0)
        return -1;
    if (f->call == DLG_SET && ws_get_varint(m, &f->ignore, &off) != 0)
        return -1;
    f->cssid = css.view();
    f->other = other.view();
    f->index = index.view();
    return 0;
}

// Whether some SET entry of class c with attribute id takes a value of type.
bool value_fits(const cls *c, uint32_t id, bool indexed, uint32_t type)
{
    // T_INT asks for A_INT and T_STRING for A_STRING. Any other type fits nothing, so a SET of
    // another type is refused.
    uint32_t want = type == T_INT ? uint32_t{A_INT} : type == T_STRING ? uint32_t{A_STRING} : 0u;
    if (!want)
        return false;
    // An indexed SET needs both the A_SET and A_INDEX bits on the attribute; an unindexed one
    // needs only A_SET.
    uint32_t access = A_SET | (indexed ? A_INDEX : 0u);
    if (c->plugin) {
        // A plugin class describes its attributes by position in the plugin's table, so an id at
        // or past attr_count is refused before attr_type is asked.
        ws_plugin_class pc = c->plugin->info->plugin(c->plugin->index);
        if (id >= pc.attr_count())
            return false;
        uint32_t t = pc.attr_type(id);
        return (t & access) == access && (t & want);
    }
    // For a built-in class, one entry with this id that passes both tests is enough.
    for (const attr &a : c->attrs)
        if (a.id == id && (a.type & access) == access && (a.type & want))
            return true;
    return false;
}

int mismatch(ssn *s, const char *field)
{
    gdebug_msg('D', 0, "[%u] update response failed: %s differs from the request", s->serial, field);
    return DLG_E_PROTOCOL;
}

// Writes the result of a forwarded call into the pending response and
// completes it.
int complete(ssn *s, bool ok)
{
    // ok false means writing the result failed; that is a memory error, and the call is not
    // completed. A failing dlgv2_complete becomes a protocol error.
    if (!ok)
        return DLG_E_MEMORY;
    return dlgv2_complete(s) == 0 ? DLG_OK : DLG_E_PROTOCOL;
}

}  // namespace

// ---------------------------------------------------------------- public

obj *upd_dialog(ssn *s, uint32_t id)
{
    obj *o = dlg_obj_by_id(s, id);
    return is_dialog(o) ? o : nullptr;
}

int upd_read_common(ssn *, obj *o, rp *p)
{
    for (;;) {
        uint32_t code;
        if (ws_get_varint(p->msg, &code, p->off) != 0)
            return -1;
        // Code 2 is consumed here only when the object has common data. Otherwise it is returned
        // like any other code. Example: items 2 s(5), 2 s(7), 0 on such an object leave rule_once
        // 7 and return 0. Codes above INT_MAX are clamped so they stay positive, apart from the -1
        // of a read failure.
        if (code != 2 || !o->common)
            return code > INT_MAX ? INT_MAX : static_cast<int>(code);
        int32_t rule;
        if (ws_get_signed(p->msg, &rule, p->off) != 0)
            return -1;
        o->common->rule_once = rule;
        // A rule of 0 clears the flag and so cancels an earlier rule.
        o->common->has_rule_once = rule != 0;
    }
}

int upd_do_result(ssn *s, obj *o, rp *p)
{
    // Whether a result was written is judged only by the send buffer growing past start.
    srv_buf_ptr &b = *p->b_send_p;
    const uint32_t start = srv_buf_used(b.get());
    const cls *c = dlg_obj_class(s, o);
    if (c->m.response) {
        int st = c->m.response(s, o, p);
        if (st != DLG_OK)
            return st;
    }
    // A class slot that succeeds without writing leaves the common class to answer, unless the
    // class carries C_NO_COMMON or the object has no common data.
    if (srv_buf_used(b.get()) == start && !(c->flags & C_NO_COMMON) && o->common && dlg_common_cls->m.response) {
        int st = dlg_common_cls->m.response(s, o, p);
        if (st != DLG_OK)
            return st;
    }
    // When neither writes a result, the answer fails.
    if (srv_buf_used(b.get()) == start) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' no result", s->serial, esc(dlg_obj_path(s, o)).c_str());
        return DLG_E_PROTOCOL;
    }
    return DLG_OK;
}

int upd_put_do(ssn *s, obj *o, srv_buf_ptr &b)
{
    // The same framing as the DO answer in upd_do: DLG_R_DO, status 0, the object's result, then
    // three zero varints. Here no browser message is read (empty msg, null off) and the event id
    // is 0.
    if (varint_put(b, DLG_R_DO) != 0 || varint_put_signed(b, 0) != 0)
        return DLG_E_MEMORY;
    rp w{{}, nullptr, &b, 0};
    int st = upd_do_result(s, o, &w);
    if (st != DLG_OK)
        return st;
    if (varint_put(b, 0) != 0 || varint_put(b, 0) != 0 || varint_put(b, 0) != 0)
        return DLG_E_MEMORY;
    return DLG_OK;
}

int upd_do(ssn *s, std::span<const char> msg, uint32_t *off)
{
    dlg_state *ds = s->dlg;
    dlg_pending &p = ds->pending;
    // check_response accepts any pending call for commands 4 and 8, so the DO kind is checked
    // here.
    if (p.call != DLG_DO) {
        gdebug_msg('D', 0, "[%u] BUG: invalid response call %d, expected: %d", s->serial, static_cast<int>(p.call),
                   static_cast<int>(DLG_DO));
        return DLG_E_PROTOCOL;
    }
    // The session is marked active as soon as a DO answer arrives, before the answer is checked.
    status_last_active(s);
    obj *f = dlg_obj_by_id(s, p.obj_id);
    // The dialog is found from the object the DO was made for (p.obj_id). If that object, or its
    // root as a live Dialog, is gone, the answer cannot be applied.
    obj *d = f ? dlg_obj_root(f) : nullptr;
    if (!is_dialog(d)) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: the dialog of the DO is gone", s->serial);
        return DLG_E_PROTOCOL;
    }
    bytes e1, e2;
    if (get_bytes(msg, off, &e1) != 0)
        return DLG_E_PROTOCOL;
    obj *o1 = dlg_obj_by_cssid(s, d, e1.view());
    if (!o1) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: event 1 cssid '%s' does not exist", s->serial,
                   esc(e1.view()).c_str());
        return DLG_E_PROTOCOL;
    }
    // Event 1 must name an object in the dialog. Event 2 may be empty, and then o2 stays null.
    if (get_bytes(msg, off, &e2) != 0)
        return DLG_E_PROTOCOL;
    obj *o2 = nullptr;
    if (!e2.empty() && !(o2 = dlg_obj_by_cssid(s, d, e2.view()))) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: event 2 cssid '%s' does not exist", s->serial,
                   esc(e2.view()).c_str());
        return DLG_E_PROTOCOL;
    }
    // Event 2's id travels in the reader state, 0 without a second event. Its value after all
    // objects are read is what the result writer gets.
    rp r{msg, off, nullptr, o2 ? o2->id : 0};
    int st = read_objects(s, d, &r, "DLG DO response");
    // All browser values are read into the objects before any of the DO result is written.
    if (st != DLG_OK)
        return st;
    srv_buf_ptr &b = p.response;
    if (varint_put(b, DLG_R_DO) != 0 || varint_put_signed(b, 0) != 0)
        return DLG_E_MEMORY;
    rp w{{}, nullptr, &b, r.event_id};
    if ((st = upd_do_result(s, o1, &w)) != DLG_OK)
        return st;
    if (varint_put(b, 0) != 0 || varint_put(b, 0) != 0 || varint_put(b, 0) != 0)
        return DLG_E_MEMORY;
    return dlgv2_complete(s) == 0 ? DLG_OK : DLG_E_PROTOCOL;
}

// Commands of the browser's own, not answers to a call: the reply, if any, goes out through the
// session's sender rather than into the pending response.
int upd_request(ssn *s, std::span<const char> msg, uint32_t *off, srv_buf_ptr *send)
{
    uint32_t id, tag;
    bytes css;
    if (ws_get_varint(msg, &id, off) != 0 || get_bytes(msg, off, &css) != 0 || ws_get_varint(msg, &tag, off) != 0)
        return DLG_E_PROTOCOL;
    obj *named = dlg_obj_by_id(s, id);
    // An id that names no object, or a deleted one, is not an error here. d is then null and each
    // tag decides.
    if (named && !named->has(O_DELETED) && !is_dialog(named)) {
        gdebug_msg('D', 0, "[%u] DLG update failed: object %u is not a dialog", s->serial, id);
        return DLG_E_PROTOCOL;
    }
    obj *d = upd_dialog(s, id);
    obj *o = nullptr;
    // A cssid is looked up only inside a live dialog; with no dialog, o stays null.
    if (d && !css.empty() && !(o = dlg_obj_by_cssid(s, d, css.view()))) {
        gdebug_msg('D', 0, "[%u] DLG update failed: cssid '%s' does not exist", s->serial, esc(css.view()).c_str());
        return DLG_E_PROTOCOL;
    }
    // The reply is built in send after DLG_WS_RESERVE bytes kept at start. start is restored at
    // the end on every path, so send leaves with its previous length.
    const uint32_t start = srv_buf_used(send->get());
    if (!srv_buf_append(*send, DLG_WS_RESERVE))
        return DLG_E_MEMORY;
    int st;
    switch (tag) {
    case UPD_CHANGED: {
        // CHANGED values can only be stored into a live dialog.
        if (!d) {
            gdebug_msg('D', 0, "[%u] DLG update CHANGED failed: Dialog %u does not exist", s->serial, id);
            st = DLG_E_PROTOCOL;
            break;
        }
        rp r{msg, off, nullptr, 0};
        st = read_objects(s, d, &r, "DLG update");
        break;
    }
    case UPD_DIALOG_DO:
        if (!d) {
            gdebug_msg('D', 0, "[%u] DLG update DIALOG_DO failed: Dialog %u does not exist", s->serial, id);
            st = DLG_E_PROTOCOL;
            break;
        }
        // o may be null here, when the request named no cssid.
        st = dialog_update_do(s, d, o, msg, off, send);
        break;
    case UPD_CTXMENU_ACT:
        // A named object that is not a ListBox gets its own log line. Every other CTXMENU_ACT
        // falls through and fails like MENU.
        if (d && o && o->class_id != CLS_LISTBOX) {
            gdebug_msg('D', 0, "[%u] DLG update CTXMENU_ACT failed: '%s' is not a ListBox", s->serial,
                       esc(dlg_obj_path(s, o)).c_str());
            st = DLG_E_PROTOCOL;
            break;
        }
        [[fallthrough]];
    case UPD_MENU:
        gdebug_msg('D', 0, "[%u] DLG update %u failed: no menu is offered", s->serial, tag);
        st = DLG_E_PROTOCOL;
        break;
    default:
        gdebug_msg('D', 0, "[%u] invalid update request tag %u", s->serial, tag);
        st = DLG_E_PROTOCOL;
        break;
    }
    // A reply goes out only when the tag's handler succeeded and wrote past the reserve; the 0
    // varint ends it. A failed handler sends nothing, even after writing.
    if (st == DLG_OK && srv_buf_used(send->get()) > start + DLG_WS_RESERVE) {
        if (varint_put(*send, 0) != 0) {
            st = DLG_E_MEMORY;
        } else {
            uint32_t end = srv_buf_used(send->get());
            // The sender gets the buffer from start, reserve included, and the length of what was
            // written after the reserve.
            if (dlg_sender_send(s, srv_buf_data(send->get()) + start, end - start - DLG_WS_RESERVE, true) != 0)
                st = DLG_E_PROTOCOL;
        }
    }
    srv_buf_set_used(send->get(), start);
    return st;
}

int upd_response(ssn *s, std::span<const char> msg, uint32_t *off)
{
    dlg_pending &p = s->dlg->pending;
    uint32_t root, tag, call, attr_id;
    bytes css, other, index;
    if (ws_get_varint(msg, &root, off) != 0 || get_bytes(msg, off, &css) != 0 || ws_get_varint(msg, &tag, off) != 0 ||
        get_bytes(msg, off, &other) != 0 || ws_get_varint(msg, &call, off) != 0 ||
        ws_get_varint(msg, &attr_id, off) != 0 || get_bytes(msg, off, &index) != 0)
        return DLG_E_PROTOCOL;
    // Only a pending SET or GET that went out as a SYNC REQUEST can be answered by UPDATE.
    if ((p.call != DLG_SET && p.call != DLG_GET) || p.record_code != WS_REC_SYNC_REQUEST) {
        gdebug_msg('D', 0, "[%u] BUG: invalid response call %u, expected: %u", s->serial, call, p.call);
        return DLG_E_PROTOCOL;
    }
    sync_fields sent;
    if (parse_sent(p.record, &sent) != 0) {
        gdebug_msg('D', 0, "[%u] BUG: pending SYNC REQUEST record broken", s->serial);
        return DLG_E_PROTOCOL;
    }
    // What the server asked for, field by field.
    if (root != sent.root)
        return mismatch(s, "dialog");
    if (css.view() != sent.cssid)
        return mismatch(s, "object");
    if (tag != sent.tag)
        return mismatch(s, "tag");
    if (other.view() != sent.other)
        return mismatch(s, "request object");
    if (call != sent.call)
        return mismatch(s, "call");
    if (attr_id != sent.attr)
        return mismatch(s, "attribute");
    if (index.view() != sent.index)
        return mismatch(s, "index");
    obj *d = upd_dialog(s, root);
    obj *o = d ? dlg_obj_by_cssid(s, d, css.view()) : nullptr;
    // Matching the sent cssid is not enough: the cssid must still name the very object of the call
    // (p.obj_id), so an object that now holds that cssid is refused.
    if (!o || o->id != p.obj_id) {
        gdebug_msg('D', 0, "[%u] update response failed: object cssid '%s' does not exist", s->serial,
                   esc(css.view()).c_str());
        return DLG_E_PROTOCOL;
    }
    // An empty request-object cssid means the object itself. The class methods below run on ro and
    // its class, not on o.
    obj *ro = other.empty() ? o : dlg_obj_by_cssid(s, d, other.view());
    if (!ro) {
        gdebug_msg('D', 0, "[%u] update response failed: request object cssid '%s' does not exist", s->serial,
                   esc(other.view()).c_str());
        return DLG_E_PROTOCOL;
    }
    const cls *rc = dlg_obj_class(s, ro);
    rq r;
    r.flags = RQ_SYNC;
    // The index stays a pointer into the message, so it must not be used once the message is gone.
    if (!index.empty()) {
        r.has_index = true;
        r.index_p = index.p;
        r.index_l = index.l;
    }
    // text outlives the set call below, and r.v.v.s.l keeps the byte length t.l.
    std::string text;  // a text value, NUL-terminated for the class
    if (call == DLG_SET) {
        uint32_t ignore, type;
        if (ws_get_varint(msg, &ignore, off) != 0 || ws_get_varint(msg, &type, off) != 0)
            return DLG_E_PROTOCOL;
        // The browser may not turn the ignore-errors flag on or off.
        if (ignore != sent.ignore)
            return mismatch(s, "ignore-errors flag");
        if (ignore)
            r.flags |= RQ_IGNORE;
        // For a type other than T_INT or T_STRING no value is read, and value_fits then refuses
        // it.
        r.v.type = type;
        if (type == T_INT) {
            if (ws_get_signed(msg, &r.v.v.i, off) != 0)
                return DLG_E_PROTOCOL;
        } else if (type == T_STRING) {
            bytes t;
            if (get_bytes(msg, off, &t) != 0)
                return DLG_E_PROTOCOL;
            try {
                text.assign(t.view());
            } catch (const std::bad_alloc &) {
                return DLG_E_MEMORY;
            }
            r.v.v.s.p = text.c_str();
            r.v.v.s.l = t.l;
        }
        // The value is held against the request object's class rc, whose set method will receive
        // it.
        if (!value_fits(rc, attr_id, r.has_index, type)) {
            gdebug_msg('D', 0, "[%u] update response failed: value type %u does not fit attribute %u of %s",
                       s->serial, type, attr_id, esc(rc->name).c_str());
            return DLG_E_PROTOCOL;
        }
    }
    // Only DLG_TAG_PLAIN goes on. LISTBOX and PLUGIN tags are checked against the object's class
    // only to pick the log line, and are refused either way, as is any other tag.
    switch (tag) {
    case DLG_TAG_PLAIN: break;
    case DLG_TAG_LISTBOX:
    case DLG_TAG_PLUGIN: {
        bool fits = tag == DLG_TAG_LISTBOX ? o->class_id == CLS_LISTBOX : o->class_id >= CLS_FIRST_PLUGIN;
        if (!fits) {
            gdebug_msg('D', 0, "[%u] update response failed: tag %u on '%s' of class %s", s->serial, tag,
                       esc(dlg_obj_path(s, o)).c_str(), esc(dlg_obj_class(s, o)->name).c_str());
            return DLG_E_PROTOCOL;
        }
        gdebug_msg('D', 0, "[%u] update response failed: class %s reads no tag %u data", s->serial,
                   esc(dlg_obj_class(s, o)->name).c_str(), tag);
        return DLG_E_PROTOCOL;
    }
    default:
        gdebug_msg('D', 0, "[%u] invalid update response tag %u", s->serial, tag);
        return DLG_E_PROTOCOL;
    }
    srv_buf_ptr &b = p.response;
    // call already equals the sent call; the p.call tests below keep the answer's shape that of
    // the pending call.
    switch (call) {
    case DLG_SET: {
        if (!rc->m.set) {
            gdebug_msg('D', 0, "[%u] update response failed: %s SET method undefined", s->serial,
                       esc(rc->name).c_str());
            return DLG_E_PROTOCOL;
        }
        if (p.call != DLG_SET)
            return mismatch(s, "call");
        int st = rc->m.set(s, ro, &r, attr_id);
        // If RQ_IGNORE is still set after set returns, the status becomes DLG_OK before the memory
        // test, so the application gets OK whatever set returned. Otherwise a memory failure fails
        // the message, and any other status is the call's answer.
        if (r.flags & RQ_IGNORE)
            st = DLG_OK;
        if (st == DLG_E_MEMORY)
            return st;
        return complete(s, dlg_put_status(b, st) == 0);
    }
    case DLG_GET: {
        if (!rc->m.get) {
            gdebug_msg('D', 0, "[%u] update response failed: %s GET method undefined", s->serial,
                       esc(rc->name).c_str());
            return DLG_E_PROTOCOL;
        }
        if (p.call != DLG_GET)
            return mismatch(s, "call");
        int st = rc->m.get(s, ro, &r, attr_id);
        if (st == DLG_E_MEMORY)
            return st;
        val none;
        // A failed get, or a value whose type lies above T_BINARY, is answered with an empty val
        // next to st.
        const val &v = st == DLG_OK && r.v.type <= T_BINARY ? r.v : none;
        return complete(s, varint_put(b, DLG_R_GET) == 0 && varint_put_signed(b, st) == 0 && val_put_dlg(b, v) == 0);
    }
    case DLG_DRAW:
        // No class method runs for DRAW. A pending SET gets a plain OK status, and a pending GET
        // gets status 0 with an empty value.
        return complete(s, p.call == DLG_SET ? dlg_put_status(b, DLG_OK) == 0
                                             : varint_put(b, DLG_R_GET) == 0 && varint_put_signed(b, 0) == 0 &&
                                                   val_put_dlg(b, val{}) == 0);
    default:
        gdebug_msg('D', 0, "[%u] invalid update response call %u", s->serial, call);
        return DLG_E_PROTOCOL;
    }
}
