// The Dialog class: the top-level window of an object tree, with the
// window-wide state no other class has (key rules, timer, margins,
// background, resize policy and maximized state shared with the
// Application object, the last drag and drop, the focus object, the do
// state with its two swap objects, the notify list), and the dialog
// operations of dlg_class_op (open for drawing, front, header, focus, DO
// start, leave), the DIALOG_DO update, DIALOG POLL and the delivery of
// notifications from other sessions of the same browser.
//
// Objects are remembered by id (the focus object) or by path (dohide,
// doshow) and looked up again when used, never kept as pointers.
#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_part.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace {

// Change mask: which draw items the next draw resends.
enum : uint32_t {
    // Bits name the draw items the next d_draw writes again; d_draw clears the whole mask only
    // after a write without error.
    CH_RESIZE = 0x001,       // item 30 (and the geometry)
    // Sends no item of its own: it records that ST_MAXIMIZED came from a SET, so d_draw passes it
    // on to the Application and dialog_open_for_draw does not overwrite it with the Application's
    // state.
    CH_MAX_BY_APP = 0x002,   // maximized was set by the application
    CH_MARGINS = 0x004,      // item 37
    CH_KEYS = 0x008,         // item 33
    CH_TITLE = 0x010,        // item 45
    CH_LOGO = 0x020,         // item 32
    CH_BG = 0x040,           // item 38
    CH_TIMER = 0x080,        // item 34
    CH_RMBR = 0x100,         // item 35
    CH_DROPRULE = 0x200,     // item 28
    CH_GLOBALDROP = 0x400,   // item 29
};

// State word.
enum : uint32_t {
    // Bits 0-1 resize policy, 2-5 margins, 6-7 background fill, 8-10 drop action, 11-16 the enable
    // and set flags, 17 maximized, 18-20 the do state.
    ST_POLICY = 0x3,  // resize policy: 0 none, 1 layout, 2 scale, 3 inline
    ST_MARGIN_TOP = 1u << 2,
    ST_MARGIN_RIGHT = 1u << 3,
    ST_MARGIN_BOTTOM = 1u << 4,
    ST_MARGIN_LEFT = 1u << 5,
    ST_MARGINS = ST_MARGIN_TOP | ST_MARGIN_RIGHT | ST_MARGIN_BOTTOM | ST_MARGIN_LEFT,
    ST_FILL_SHIFT = 6,
    ST_FILL = 3u << ST_FILL_SHIFT,  // background fill: 0 tile, 1 none, 2 center, 3 scale
    ST_DROPACTION_SHIFT = 8,
    ST_DROPACTION = 7u << ST_DROPACTION_SHIFT,
    ST_ENABLEMAXIMIZE = 1u << 11,
    ST_SETMAXIMIZE = 1u << 12,
    ST_ENABLEREFERENCE = 1u << 13,
    ST_SETREFERENCE = 1u << 14,
    ST_ENABLESCALEFACTOR = 1u << 15,
    ST_SETSCALEFACTOR = 1u << 16,
    ST_MAXIMIZED = 1u << 17,
    // Do state: REQUESTED while a do = 1 is in force, CHANGED while the browser still needs item
    // 36, SHOWN while the last item 36 the browser got carried requested = 1.
    ST_DO_REQUESTED = 1u << 18,
    ST_DO_CHANGED = 1u << 19,
    ST_DO_SHOWN = 1u << 20,
};

// Attribute codes.
enum : uint32_t {
    A_BGFILL = 1,
    A_BGIMAGE = 2,
    A_CR = 3,
    A_DO = 4,
    A_DOHIDE = 5,
    A_DOSHOW = 6,
    A_ENABLEMAXIMIZE = 7,
    A_SETMAXIMIZE = 8,
    A_ENABLEREFERENCE = 9,
    A_SETREFERENCE = 10,
    A_ENABLESCALEFACTOR = 11,
    A_SETSCALEFACTOR = 12,
    // F1 to F12 are the codes 20 to 31 and index f[id - A_F1], so f[0] is F1 and f[11] is F12.
    A_F1 = 20,
    A_F12 = 31,
    A_LOGOICON = 50,
    A_MARGIN = 51,
    A_MARGINBOTTOM = 52,
    A_MARGINLEFT = 53,
    A_MARGINRIGHT = 54,
    A_MARGINTOP = 55,
    A_MAXIMIZED = 56,
    A_MINHEIGHT = 57,
    A_MINWIDTH = 58,
    A_NOTIFY = 59,
    A_RESIZEPOLICY = 60,
    A_RMBR = 61,
    A_TIMERFREQUENCY = 62,
    A_TIMERRULE = 63,
    A_TITLE = 64,
    A_YIELD = 65,
    A_DROPRULE = 80,
    A_GLOBALDROPRULE = 81,
    A_DRAGFROM = 82,
    A_DROPCONTENT = 83,
    A_DROPACTION = 84,
    // Names mapped to A_IGNORED are accepted by a SET and answer 0 to a GET.
    A_IGNORED = 98,
    A_SCROLL = 99,
};

// Draw items of the Dialog (record 7/8 items) and of its header.
enum : uint32_t {
    IT_RASTER = 6,
    IT_RULE = 10,
    IT_DROPRULE = 28,
    IT_GLOBALDROPRULE = 29,
    IT_RESIZE = 30,
    IT_GEOMETRY = 31,
    IT_LOGO = 32,
    IT_KEYS = 33,
    IT_TIMER = 34,
    IT_RMBR = 35,
    IT_DO = 36,
    IT_MARGINS = 37,
    IT_BG = 38,
    IT_TITLE = 45,
};

// Response items the Dialog reads from a CHANGED update or a DO answer.
enum : uint32_t {
    RI_FOCUS = 1,
    RI_RULEKEY = 17,
    RI_MOUSEBUTTON = 18,
    RI_CLICKCOUNT = 19,
    RI_MODKEYS = 20,
    RI_MAXIMIZED = 21,
    RI_POSITION = 22,
    RI_SIZE = 23,
    RI_DRAGFROM = 24,
    RI_DROPCONTENT = 26,
    RI_DROPACTION = 27,
};

// Common attribute codes the Dialog reads or writes through the common
// slots.
enum : uint32_t {
    CA_X = 1,
    CA_WIDTH = 4,
    CA_Y = 10,
    CA_HEIGHT = 13,
    CA_FONTFACE = 33,
    CA_FONTSIZE = 34,
    CA_FONTSTYLE = 35,
};
// The Application's logoicon.
constexpr uint32_t APP_A_LOGOICON = 70;

// Limits on browser values: a rule key above RULEKEY_MAX or a mouse value above MOUSE_MAX is
// ignored, a drop action above DROPACTION_MAX fails the response.
constexpr int32_t RULEKEY_MAX = 32767;
constexpr uint32_t MOUSE_MAX = 255;
constexpr uint32_t DROPACTION_MAX = 7;
// set_notify rejects a longer key.
constexpr size_t NOTIFY_KEY_MAX = 65535;
// The longest part of a name, key or cssid that a log line quotes.
constexpr size_t LOG_TEXT_MAX = 64;

// One notify registration of a dialog: the key a note must match and the rule the DO returns, plus
// at most one notification waiting to be taken.
struct notify_entry {
    std::string key;   // 1 to 65535 bytes, compared exactly
    int32_t rule = 0;  // never 0
    std::string data;  // pending data (empty: none)
    bool pending = false;
    bool from_all = false;  // the pending notification came with notifyall

    // Forgets the waiting notification but keeps the key and rule, so the entry stays registered.
    void drop()
    {
        cls_wipe(data);
        pending = false;
        from_all = false;
    }
};

struct dialog_part : obj_part {
    uint32_t change = 0;
    uint32_t state = 0;
    // The rules of F1 to F12 in order; d_init starts F1 at -1 and the others at 0.
    std::array<int32_t, 12> f{};
    int32_t cr = 0;
    int32_t timerrule = 0;
    int32_t timerfrequency = 0;
    int32_t rmbr = 0;
    // An empty logoicon means the Application's logo icon is used.
    std::string title, logoicon, bgimage;  // empty: none
    int32_t droprule = 0;
    int32_t globaldroprule = 0;
    // The last drag source path and drop content the browser reported; wiped when the dialog is
    // undrawn.
    std::string dragfrom, dropcontent;
    // Paths below the dialog, resolved at each use; doshow counts only while dohide is set.
    std::string dohide, doshow;
    // Id of the focus object, 0 for none; d_draw passes over it when it is deleted or under
    // another root.
    uint32_t focus_id = 0;
    // Registrations in creation order; take_pending and deliver both favour the entry nearest the
    // head.
    std::vector<notify_entry> ny;  // in creation order
    // The pending DO of this dialog has had its notify hint (DO END).
    bool hinted = false;
    // The pending sequence number the hint was sent for, so each DO gets at most one hint.
    uint32_t hinted_seq = 0;
    // A DO call or do = 1 is drawing the dialog: its coming to the front
    // updates the session's status (cleared by the header).
    bool opening = false;
    // The font the browser got with the last header.
    bool font_sent = false;
    // Compared with the font of the next header, so an unchanged font is not sent again.
    std::string sent_family;
    uint32_t sent_size = 0, sent_style = 0;

    // Wipes drag, drop and notification data before the strings free them.
    ~dialog_part() override
    {
        cls_wipe(dragfrom);
        cls_wipe(dropcontent);
        for (auto &e : ny)
            cls_wipe(e.data);
    }
};

// Checks the class id before the cast, so a null object or one of another class yields null.
dialog_part *dpart(obj *o)
{
    if (!o || o->class_id != CLS_DIALOG)
        return nullptr;
    return dynamic_cast<dialog_part *>(o->part.get());
}

// The root Dialog of o, or null when the root is no Dialog.
obj *root_dialog(obj *o)
{
    if (!o)
        return nullptr;
    obj *r = dlg_obj_root(o);
    return dpart(r) ? r : nullptr;
}

obj *app_obj(ssn *s)
{
    return s->dlg ? dlg_obj_by_id(s, s->dlg->application_id) : nullptr;
}

// ---------------------------------------------------------------- small helpers

bool app_couples(ssn *s, const dialog_part &p)
{
    // The dialog's maximized state is shared with the Application only when the Application
    // enables maximize and the dialog has both its enable and set flags.
    return (app_flags(s) & APP_F_ENABLEMAXIMIZE) && (p.state & ST_ENABLEMAXIMIZE) && (p.state & ST_SETMAXIMIZE);
}

void set_bit(uint32_t &word, uint32_t bit, bool on)
{
    word = on ? (word | bit) : (word & ~bit);
}

// The object a dot-separated path of child names names below d, or null.
obj *resolve(obj *d, std::string_view path)
{
    if (path.empty())
        return nullptr;
    obj *o = d;
    uint32_t depth = 0;
    for (;;) {
        size_t dot = path.find('.');
        std::string_view name = path.substr(0, dot);
        if (name.empty() || ++depth > DLG_MAX_DEPTH)
            return nullptr;
        o = dlg_obj_child(o->children, name);
        if (!o)
            return nullptr;
        if (dot == std::string_view::npos)
            return o;
        path.remove_prefix(dot + 1);
    }
}

// The dohide object and, only when dohide is set, the doshow object.
std::pair<obj *, obj *> swap_objects(obj *d, const dialog_part &p)
{
    if (p.dohide.empty())
        return {nullptr, nullptr};
    // doshow is looked at only when dohide is set.
    return {resolve(d, p.dohide), resolve(d, p.doshow)};
}

// An object becomes visible or invisible as the common attribute makes it.
void show(ssn *s, obj *o, bool on)
{
    if (o)
        common_set_visible(s, o, on);
}

// The swap objects as they are outside a do: dohide visible, doshow not.
void swap_back(ssn *s, obj *d, const dialog_part &p)
{
    auto [hide, shw] = swap_objects(d, p);
    show(s, hide, true);
    show(s, shw, false);
}

// A text value of a GET.
void answer_text(rq *r, std::string text)
{
    // The value points into r->text, so it stays valid as long as the request does and no later
    // answer replaces the text.
    r->text = std::move(text);
    r->v = val{};
    r->v.type = T_STRING;
    r->v.v.s.p = r->text.data();
    r->v.v.s.l = static_cast<uint32_t>(r->text.size());
}

// A GET through another class's slot: the value, or none.
std::optional<val> slot_get(ssn *s, obj *o, const cls *c, uint32_t code, rq &r)
{
    if (!o || !c || !c->m.get)
        return std::nullopt;
    // The request is reset before each call so nothing of the previous answer is left; a text
    // value points into r, so text_of copies it before r is used again.
    r = rq{};
    if (c->m.get(s, o, &r, code) != DLG_OK)
        return std::nullopt;
    return r.v;
}

std::string text_of(const std::optional<val> &v)
{
    // Only string or binary values with data give text; anything else, including no value, gives
    // an empty string.
    if (!v || (v->type != T_STRING && v->type != T_BINARY) || !v->v.s.p)
        return {};
    return std::string(v->v.s.p, v->v.s.l);
}

// The Application's logo icon.
std::string app_logoicon(ssn *s)
{
    obj *a = app_obj(s);
    rq r;
    return a ? text_of(slot_get(s, a, dlg_obj_class(s, a), APP_A_LOGOICON, r)) : std::string();
}

std::string logo_of(ssn *s, const dialog_part &p)
{
    // The dialog's own logo icon wins over the Application's.
    return p.logoicon.empty() ? app_logoicon(s) : p.logoicon;
}

// The CSS family of a font name.
std::string font_family(std::string_view face)
{
    // Maps the generic font names to CSS families, for example "Monospaced" to "monospace"; any
    // other face is passed through as given.
    if (srv_ieq(face, "Serif"))
        return "serif";
    if (srv_ieq(face, "SansSerif") || srv_ieq(face, "Dialog"))
        return "sans-serif";
    if (srv_ieq(face, "Monospaced") || srv_ieq(face, "DialogInput"))
        return "monospace";
    return std::string(face);
}

struct font {
    std::string family;
    uint32_t size = 0;
    uint32_t style = 0;  // 1 bold, 2 italic
};

// The dialog's font from its common part.
font dialog_font(ssn *s, obj *d)
{
    font f;
    // The application option turns the dialog font off: the header then carries an empty family
    // and size and style 0.
    if (s->app && (s->app->options & APP_OPT_IGNORE_DIALOG_FONT))
        return f;
    if (!d->common)
        return f;
    rq r;
    f.family = font_family(text_of(slot_get(s, d, dlg_common_cls, CA_FONTFACE, r)));
    // Only a positive integer size is taken; anything else leaves 0.
    if (auto v = slot_get(s, d, dlg_common_cls, CA_FONTSIZE, r); v && v->type == T_INT && v->v.i > 0)
        f.size = static_cast<uint32_t>(v->v.i);
    std::string style = text_of(slot_get(s, d, dlg_common_cls, CA_FONTSTYLE, r));
    // Splits the style at spaces and commas and adds 1 for "bold" and 2 for "italic";
    // "bold,italic" gives 3, and empty pieces or other words add nothing.
    size_t at = 0;
    while (at < style.size()) {
        size_t end = style.find_first_of(" ,", at);
        std::string_view word = std::string_view(style).substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (srv_ieq(word, "bold"))
            f.style |= 1;
        else if (srv_ieq(word, "italic"))
            f.style |= 2;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return f;
}

// Marks o and every not deleted object below it changed, with the common
// geometry to be sent again.
void mark_tree_changed(obj *o, uint32_t depth)
{
    // Stops below DLG_MAX_DEPTH levels and skips deleted subtrees.
    if (depth > DLG_MAX_DEPTH || o->has(O_DELETED))
        return;
    dlg_obj_changed(o);
    if (o->common)
        common_resend_geometry(o);
    for (auto &c : o->children)
        mark_tree_changed(c.get(), depth + 1);
}

// The status database learns the title of the dialog in front.
void status_dialog(ssn *s, const dialog_part &p)
{
    // One STATUS_UPDATE with the session serial and the title; a failure is only logged.
    srv_buf_ptr b;
    if (varint_put(b, STATUS_UPDATE) != 0 || varint_put(b, s->serial) != 0 ||
        status_put_field(b, 0, STAT_SSN_DIALOG, p.title) != 0 || status_queue_send(b, 0) != 0)
        gdebug_msg('M', 0, "[%u] failed to update status (SSN_UPDATE DIALOG)", s->serial);
}

// ---------------------------------------------------------------- notifications

// The first pending entry hands over its data: its rule (0 none).
int32_t take_pending(dialog_part &p, std::string *data)
{
    // Takes the first pending entry in creation order: its data moves out and it stops pending but
    // stays registered. A result of 0 means nothing was pending, since set_notify never stores
    // rule 0.
    for (auto &e : p.ny) {
        if (!e.pending)
            continue;
        *data = std::move(e.data);
        e.data.clear();
        e.pending = false;
        e.from_all = false;
        return e.rule;
    }
    return 0;
}

// Pending notifications not sent with notifyall are dropped.
void drop_plain(dialog_part &p)
{
    // Used when the dialog stops being current: only notifications sent to all sessions outlive
    // it.
    for (auto &e : p.ny)
        if (e.pending && !e.from_all)
            e.drop();
}

// The DO call waiting for the browser is one on d.
bool do_pending_on(ssn *s, obj *d)
{
    // True only while the pending call is an unfinished DO whose object has d as its root.
    const dlg_pending &pc = s->dlg->pending;
    if (pc.call != DLG_DO || pc.done)
        return false;
    obj *o = dlg_obj_by_id(s, pc.obj_id);
    return o && dlg_obj_root(o) == d;
}

bool browser_attached(const ssn *s)
{
    // A connection that is closed or has a close sent counts as detached.
    return s->conn_ws && !s->conn_ws->has(CONN_CLOSED) && !s->conn_ws->has(CONN_CLOSE_SENT);
}

bool dlg_link_up(const ssn *s)
{
    return s->conn_dlg && !s->conn_dlg->has(CONN_CLOSED) && !s->conn_dlg->has(CONN_CLOSE_SENT);
}

// The DO result of a notification taken from d: its rule and the data, or
// the dialog's path without data; lastnotify follows. 0 or 5.
int put_notify_result(ssn *s, obj *d, srv_buf_ptr &b, int32_t rule, std::string &data)
{
    // The DO result carries the rule and the data, or the dialog's path when the data is empty;
    // lastnotify gets the data or none. The data is wiped whether or not the writes succeed.
    int st = DLG_OK;
    try {
        std::string text = data.empty() ? dlg_obj_path(s, d) : data;
        if (dlg_put_do_rule(b, rule, text) != 0)
            st = DLG_E_MEMORY;
        else if (app_set_lastnotify(s, data.empty() ? std::nullopt : std::optional<std::string_view>(data)) != 0)
            st = DLG_E_MEMORY;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(data.size(), __FILE__, __LINE__);
        st = DLG_E_MEMORY;
    }
    cls_wipe(data);
    return st;
}

// Delivers the queued notifications to d. 0, or 5 when a copy failed
// (entries already filled stay pending).
int deliver(wctx *w, ssn *s, obj *d, dialog_part &p, const ssn_note_list &notes, bool restricted)
{
    // taker == ny.size() means no entry took a note yet; the outer loop stops at the first entry
    // that does, and that entry takes the first matching note of the list. With entries [A, B] and
    // notes for B and A, A takes its note and B gets nothing in this call. A dialog that is not
    // current (restricted) takes only notes sent to all.
    size_t taker = p.ny.size();
    for (size_t i = 0; i < p.ny.size() && taker == p.ny.size(); i++) {
        notify_entry &e = p.ny[i];
        for (const ssn_note &n : notes) {
            if (n.name != e.key || (restricted && !n.to_all))
                continue;
            std::string copy;
            // The copy is made before the entry is touched, so a failed copy leaves the entry's
            // old data in place.
            try {
                copy.assign(n.data);
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(n.data.size(), __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            if (e.pending)
                gdebug_msg('D', 1, "[%u] dialog '%s' notification '%s' dropped: a newer one takes its place",
                           s->serial, srv_log_escape(d->name, LOG_TEXT_MAX).c_str(),
                           srv_log_escape(e.key, LOG_TEXT_MAX).c_str());
            cls_wipe(e.data);
            e.data = std::move(copy);
            e.pending = true;
            e.from_all = n.to_all;
            taker = i;
            break;
        }
    }
    if (taker == p.ny.size())
        return DLG_OK;
    // A dialog holds one pending notification: the entry nearest the head
    // wins, older pending ones are dropped.
    for (size_t i = 0; i < p.ny.size(); i++) {
        if (i == taker || !p.ny[i].pending)
            continue;
        gdebug_msg('D', 1, "[%u] dialog '%s' notification '%s' dropped: a newer one takes its place", s->serial,
                   srv_log_escape(d->name, LOG_TEXT_MAX).c_str(), srv_log_escape(p.ny[i].key, LOG_TEXT_MAX).c_str());
        p.ny[i].drop();
    }
    // The browser is told that the DO it shows has something waiting.
    if (browser_attached(s) && do_pending_on(s, d)) {
        uint32_t seq = s->dlg->pending.seq;
        if (!p.hinted || p.hinted_seq != seq) {
            if (dlg_do_end(s, d, &w->out, false) == DLG_OK) {
                p.hinted = true;
                p.hinted_seq = seq;
            }
        }
    }
    return DLG_OK;
}

// ---------------------------------------------------------------- do state

// The end-do step (SET do = 0, SET visible = 0, DIALOG_DO without dohide).
void end_do(ssn *s, obj *d, dialog_part &p)
{
    // Does nothing for a dialog that is not visible. Otherwise hides it, puts the swap objects
    // back if a do was shown, and turns a requested do into a changed one so the next draw sends
    // item 36 with 0. For the current dialog the pending rule and the plain notifications are
    // dropped.
    if (!d->has(O_VISIBLE))
        return;
    d->flags = static_cast<uint16_t>(d->flags & ~O_VISIBLE);
    if (p.state & ST_DO_SHOWN)
        swap_back(s, d, p);
    if (p.state & ST_DO_REQUESTED) {
        p.state = (p.state & ~ST_DO_REQUESTED) | ST_DO_CHANGED;
        dlg_obj_changed(d);
    }
    if (s->dlg->current_id == d->id) {
        s->dlg->pending_rule_id = 0;
        drop_plain(p);
    }
}

// SET do = 1: the dialog is shown for interaction, with itself as focus
// object, in a message that ends with DRAW SYNC; the SET waits for SYNCED.
int do_request(ssn *s, obj *d, dialog_part &p, rq *r)
{
    // Only a top-level dialog can run a do, and the SET must be the last request of its
    // transaction, since it leaves the request waiting with RQ_SYNC set.
    if (d->parent)
        return DLG_E_VALUE;
    if (!r->send || (r->flags & RQ_SYNC)) {
        gdebug_msg('D', 0, "[%u] BUG: SET do cannot be sent", s->serial);
        return DLG_E_PROTOCOL;
    }
    if (!(r->flags & RQ_LAST)) {
        gdebug_msg('D', 1, "[%u] synchronous DLG %s failed: not last request in transaction", s->serial, "SET");
        return DLG_E_PROTOCOL;
    }
    p.state |= ST_DO_REQUESTED | ST_DO_CHANGED;
    dlg_obj_changed(d);
    // opening is set only for this draw, so dialog_to_front updates the status when the drawn
    // dialog comes to the front, and it is cleared again whether or not the draw succeeded.
    p.opening = true;
    int st = dlg_draw_dialog_sync(s, d, d, r->send, false);
    p.opening = false;
    if (st != DLG_OK)
        return st;
    // The pending call now waits for the answer to the DRAW SYNC record of the message just sent,
    // identified by its sequence number and this dialog.
    dlg_pending &pc = s->dlg->pending;
    pc.seq = s->dlg->ws_seq;
    pc.obj_id = d->id;
    pc.record.clear();
    pc.record_code = WS_REC_DRAW_SYNC;
    r->flags |= RQ_SYNC;
    return DLG_OK;
}

// ---------------------------------------------------------------- slots

int d_init(ssn *s, obj *o)
{
    try {
        auto p = std::make_unique<dialog_part>();
        // The enable flags start from the Application's flags; the three set flags always start
        // on.
        uint16_t af = app_flags(s);
        if (af & APP_F_ENABLEMAXIMIZE)
            p->state |= ST_ENABLEMAXIMIZE;
        if (af & APP_F_ENABLEREFERENCE)
            p->state |= ST_ENABLEREFERENCE;
        if (af & APP_F_ENABLESCALEFACTOR)
            p->state |= ST_ENABLESCALEFACTOR;
        p->state |= ST_SETMAXIMIZE | ST_SETREFERENCE | ST_SETSCALEFACTOR;
        p->f[0] = -1;
        o->part = std::move(p);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(dialog_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

void d_destroy(ssn *, obj *o)
{
    if (dpart(o))
        o->part.reset();
}

// Builds the copy in a local part and moves it in at the end. Notify entries keep key and rule but
// no pending data, and the focus, drag and drop, hint and font fields start fresh.
int d_copy(ssn *, obj *o, const obj *tmpl, int)
{
    dialog_part *p = dpart(o);
    const dialog_part *t = dpart(const_cast<obj *>(tmpl));
    if (!p || !t)
        return DLG_OK;
    try {
        dialog_part c;
        c.change = t->change;
        c.state = t->state;
        c.f = t->f;
        c.cr = t->cr;
        c.timerrule = t->timerrule;
        c.timerfrequency = t->timerfrequency;
        c.rmbr = t->rmbr;
        c.title = t->title;
        c.logoicon = t->logoicon;
        c.bgimage = t->bgimage;
        c.droprule = t->droprule;
        c.globaldroprule = t->globaldroprule;
        c.dohide = t->dohide;
        c.doshow = t->doshow;
        c.ny.reserve(t->ny.size());
        for (const auto &e : t->ny) {
            notify_entry n;
            n.key = e.key;
            n.rule = e.rule;
            c.ny.push_back(std::move(n));
        }
        *p = std::move(c);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(dialog_part), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

// An integer SET: unchanged values mark nothing.
int set_int(obj *o, dialog_part &p, int32_t &field, int32_t v, uint32_t change)
{
    if (field == v)
        return DLG_OK;
    field = v;
    p.change |= change;
    dlg_obj_changed(o);
    return DLG_OK;
}

int set_bits(obj *o, dialog_part &p, uint32_t mask, uint32_t value, uint32_t change)
{
    // Only the bits in mask change; A_MARGIN with v 1 passes ~0u, which the mask cuts to the four
    // margin bits. With change 0 the state changes but the object is not marked, since no draw
    // item carries it.
    uint32_t next = (p.state & ~mask) | (value & mask);
    if (next == p.state)
        return DLG_OK;
    p.state = next;
    p.change |= change;
    if (change)
        dlg_obj_changed(o);
    return DLG_OK;
}

int set_text(obj *o, dialog_part &p, std::string &field, const rq *r, uint32_t change, bool mark)
{
    // Text SETs store without comparing, so an equal value still sets the change bit; mark false
    // (dohide, doshow) stores the path without marking the dialog.
    try {
        field.assign(r->v.v.s.p, r->v.v.s.l);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(r->v.v.s.l, __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    p.change |= change;
    if (mark)
        dlg_obj_changed(o);
    return DLG_OK;
}

// Without an index only 0 is accepted and clears every registration. With an index the key must be
// 1 to 65535 bytes: an existing entry loses its pending data and then takes the new rule, or is
// erased for 0; a new key is added only for a non-zero rule. notify["x"] = 5 adds x, notify["x"] =
// 0 removes it.
int set_notify(dialog_part &p, const rq *r)
{
    int32_t v = r->v.v.i;
    if (!r->has_index) {
        if (v != 0)
            return DLG_E_VALUE;
        p.ny.clear();
        return DLG_OK;
    }
    std::string_view key(r->index_p, r->index_l);
    if (key.empty() || key.size() > NOTIFY_KEY_MAX)
        return DLG_E_VALUE;
    for (auto it = p.ny.begin(); it != p.ny.end(); ++it) {
        if (it->key != key)
            continue;
        it->drop();
        if (v != 0)
            it->rule = v;
        else
            p.ny.erase(it);
        return DLG_OK;
    }
    if (v == 0)
        return DLG_OK;
    try {
        notify_entry e;
        e.key.assign(key);
        e.rule = v;
        p.ny.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(key.size(), __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int d_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    dialog_part *pp = dpart(o);
    if (!pp)
        return DLG_E_VALUE;
    dialog_part &p = *pp;
    // A value of the other type reads as 0 or as an empty text.
    const int32_t v = r->v.type == T_INT ? r->v.v.i : 0;
    const std::string_view text =
        r->v.type == T_STRING && r->v.v.s.p ? std::string_view(r->v.v.s.p, r->v.v.s.l) : std::string_view();
    if (id >= A_F1 && id <= A_F12)
        return set_int(o, p, p.f[id - A_F1], v, CH_KEYS);
    switch (id) {
    case A_BGFILL: {
        // An unknown word fails with DLG_E_VALUE and leaves the fill as it is.
        uint32_t fill;
        if (srv_ieq(text, "tile"))
            fill = 0;
        else if (srv_ieq(text, "none"))
            fill = 1;
        else if (srv_ieq(text, "center"))
            fill = 2;
        else if (srv_ieq(text, "scale"))
            fill = 3;
        else
            return DLG_E_VALUE;
        return set_bits(o, p, ST_FILL, fill << ST_FILL_SHIFT, CH_BG);
    }
    case A_BGIMAGE: return set_text(o, p, p.bgimage, r, CH_BG, true);
    case A_CR: return set_int(o, p, p.cr, v, CH_KEYS);
    case A_DO:
        // do = 1 starts a do through do_request; any other value ends it at once.
        if (v != 0)
            return do_request(s, o, p, r);
        end_do(s, o, p);
        return DLG_OK;
    case A_DOHIDE: return set_text(o, p, p.dohide, r, 0, false);
    case A_DOSHOW: return set_text(o, p, p.doshow, r, 0, false);
    // The enable and set flags change no draw item, so the object is not marked.
    case A_ENABLEMAXIMIZE: return set_bits(o, p, ST_ENABLEMAXIMIZE, v ? ~0u : 0, 0);
    case A_SETMAXIMIZE: return set_bits(o, p, ST_SETMAXIMIZE, v ? ~0u : 0, 0);
    case A_ENABLEREFERENCE: return set_bits(o, p, ST_ENABLEREFERENCE, v ? ~0u : 0, 0);
    case A_SETREFERENCE: return set_bits(o, p, ST_SETREFERENCE, v ? ~0u : 0, 0);
    case A_ENABLESCALEFACTOR: return set_bits(o, p, ST_ENABLESCALEFACTOR, v ? ~0u : 0, 0);
    case A_SETSCALEFACTOR: return set_bits(o, p, ST_SETSCALEFACTOR, v ? ~0u : 0, 0);
    case A_LOGOICON: return set_text(o, p, p.logoicon, r, CH_LOGO, true);
    case A_MARGIN: return set_bits(o, p, ST_MARGINS, v ? ~0u : 0, CH_MARGINS);
    case A_MARGINBOTTOM: return set_bits(o, p, ST_MARGIN_BOTTOM, v ? ~0u : 0, CH_MARGINS);
    case A_MARGINLEFT: return set_bits(o, p, ST_MARGIN_LEFT, v ? ~0u : 0, CH_MARGINS);
    case A_MARGINRIGHT: return set_bits(o, p, ST_MARGIN_RIGHT, v ? ~0u : 0, CH_MARGINS);
    case A_MARGINTOP: return set_bits(o, p, ST_MARGIN_TOP, v ? ~0u : 0, CH_MARGINS);
    // CH_MAX_BY_APP records that this maximized state was set by the application.
    case A_MAXIMIZED: return set_bits(o, p, ST_MAXIMIZED, v ? ~0u : 0, CH_RESIZE | CH_MAX_BY_APP);
    case A_NOTIFY: return set_notify(p, r);
    case A_RESIZEPOLICY: {
        // Unlike bgfill, an unknown word is no error: it sets policy 0, "none".
        uint32_t policy = 0;
        if (srv_ieq(text, "layout"))
            policy = 1;
        else if (srv_ieq(text, "scale"))
            policy = 2;
        else if (srv_ieq(text, "inline"))
            policy = 3;
        return set_bits(o, p, ST_POLICY, policy, CH_RESIZE);
    }
    case A_RMBR: return set_int(o, p, p.rmbr, v, CH_RMBR);
    // A negative frequency is stored as 0, which keeps the timer off at draw time.
    case A_TIMERFREQUENCY: return set_int(o, p, p.timerfrequency, std::max(v, 0), CH_TIMER);
    case A_TIMERRULE: return set_int(o, p, p.timerrule, v, CH_TIMER);
    case A_TITLE: return set_text(o, p, p.title, r, CH_TITLE, true);
    case A_DROPRULE: return set_int(o, p, p.droprule, v, CH_DROPRULE);
    case A_GLOBALDROPRULE: return set_int(o, p, p.globaldroprule, v, CH_GLOBALDROP);
    // Accepted and stored nowhere; a GET answers 0 for these, or 1 for scroll.
    case A_MINHEIGHT:
    case A_MINWIDTH:
    case A_YIELD:
    case A_IGNORED:
    case A_SCROLL: return DLG_OK;
    // Unlike ComboBox, an unknown code fails here.
    default: return DLG_E_ATTRIBUTE;
    }
}

int d_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    dialog_part *pp = dpart(o);
    if (!pp)
        return DLG_E_VALUE;
    dialog_part &p = *pp;
    auto bit = [&](uint32_t b) { cls_answer_int(r, (p.state & b) ? 1 : 0); };
    if (id >= A_F1 && id <= A_F12) {
        cls_answer_int(r, p.f[id - A_F1]);
        return DLG_OK;
    }
    // answer_text copies strings, so an allocation failure of any case is caught here once.
    try {
        switch (id) {
        case A_BGFILL: {
            static constexpr const char *words[] = {"tile", "none", "center", "scale"};
            answer_text(r, words[(p.state & ST_FILL) >> ST_FILL_SHIFT]);
            break;
        }
        case A_BGIMAGE: answer_text(r, p.bgimage); break;
        case A_CR: cls_answer_int(r, p.cr); break;
        case A_DO:
            // While a do is shown to the browser the answer is the requested bit; otherwise it is
            // whether the dialog is visible.
            cls_answer_int(r, (p.state & ST_DO_SHOWN) ? ((p.state & ST_DO_REQUESTED) ? 1 : 0)
                                                      : (o->has(O_VISIBLE) ? 1 : 0));
            break;
        case A_DOHIDE: answer_text(r, p.dohide); break;
        case A_DOSHOW: answer_text(r, p.doshow); break;
        case A_ENABLEMAXIMIZE: bit(ST_ENABLEMAXIMIZE); break;
        case A_SETMAXIMIZE: bit(ST_SETMAXIMIZE); break;
        case A_ENABLEREFERENCE: bit(ST_ENABLEREFERENCE); break;
        case A_SETREFERENCE: bit(ST_SETREFERENCE); break;
        case A_ENABLESCALEFACTOR: bit(ST_ENABLESCALEFACTOR); break;
        case A_SETSCALEFACTOR: bit(ST_SETSCALEFACTOR); break;
        case A_LOGOICON: answer_text(r, logo_of(s, p)); break;
        // 1 only when all four margins are on.
        case A_MARGIN: cls_answer_int(r, (p.state & ST_MARGINS) == ST_MARGINS ? 1 : 0); break;
        case A_MARGINBOTTOM: bit(ST_MARGIN_BOTTOM); break;
        case A_MARGINLEFT: bit(ST_MARGIN_LEFT); break;
        case A_MARGINRIGHT: bit(ST_MARGIN_RIGHT); break;
        case A_MARGINTOP: bit(ST_MARGIN_TOP); break;
        case A_MAXIMIZED: bit(ST_MAXIMIZED); break;
        case A_NOTIFY: {
            // notify needs a key; an unregistered key answers 0.
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            std::string_view key(r->index_p, r->index_l);
            int32_t rule = 0;
            for (const auto &e : p.ny)
                if (e.key == key) {
                    rule = e.rule;
                    break;
                }
            cls_answer_int(r, rule);
            break;
        }
        case A_RESIZEPOLICY: {
            static constexpr const char *words[] = {"none", "layout", "scale", "inline"};
            answer_text(r, words[p.state & ST_POLICY]);
            break;
        }
        case A_RMBR: cls_answer_int(r, p.rmbr); break;
        case A_TIMERFREQUENCY: cls_answer_int(r, p.timerfrequency); break;
        case A_TIMERRULE: cls_answer_int(r, p.timerrule); break;
        case A_TITLE: answer_text(r, p.title); break;
        case A_DROPRULE: cls_answer_int(r, p.droprule); break;
        case A_GLOBALDROPRULE: cls_answer_int(r, p.globaldroprule); break;
        case A_DRAGFROM: answer_text(r, p.dragfrom); break;
        case A_DROPCONTENT: answer_text(r, p.dropcontent); break;
        case A_DROPACTION:
            cls_answer_int(r, static_cast<int32_t>((p.state & ST_DROPACTION) >> ST_DROPACTION_SHIFT));
            break;
        case A_MINHEIGHT:
        case A_MINWIDTH:
        case A_YIELD:
        case A_IGNORED: cls_answer_int(r, 0); break;
        case A_SCROLL: cls_answer_int(r, 1); break;
        default: return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

// Undrawing forgets the last drag and drop and the drop action, and resets the Application's event
// fields.
void d_event(ssn *s, obj *o, int reason)
{
    dialog_part *p = dpart(o);
    if (!p || reason != EV_UNDRAWN)
        return;
    cls_wipe(p->dragfrom);
    cls_wipe(p->dropcontent);
    p->state &= ~ST_DROPACTION;
    app_event_set(s, app_event{});
}

// Writes the resize item and the common raster and geometry first, then margins, keys, title,
// logo, background, rule, timer, drop rules and the do item last. A first draw sends each item
// whose condition holds, later draws only items with a change bit, and the change mask is cleared
// only when every write succeeded.
int d_draw(ssn *s, obj *o, dctx *c)
{
    dialog_part *pp = dpart(o);
    if (!pp)
        return DLG_OK;
    dialog_part &p = *pp;
    const bool first = !o->has(O_DRAWN);
    const uint32_t ch = p.change;
    auto want = [&](bool first_cond, uint32_t bits) { return (first && first_cond) || (ch & bits); };
    cls_writer w{*c->b};

    // Resize policy and maximized: without a policy the dialog never stays
    // maximized; a maximized state the application set becomes the
    // Application's when the two are coupled.
    if ((p.state & ST_POLICY) == 0)
        p.state &= ~ST_MAXIMIZED;
    else if ((ch & CH_MAX_BY_APP) && app_couples(s, p))
        app_set_maximize(s, (p.state & ST_MAXIMIZED) != 0);
    const bool resized = want(true, CH_RESIZE);
    if (resized) {
        w.u(IT_RESIZE);
        // The policy in the low bits plus 4 when maximized: layout and maximized send 1 + 4 = 5.
        w.u((p.state & ST_POLICY) + ((p.state & ST_MAXIMIZED) ? 4u : 0u));
    }
    // Raster and geometry in the dialog's own order; a new policy sends the
    // geometry again.
    if (resized && !first && o->common)
        common_resend_geometry(o);
    w.common(s, o, c, IT_RASTER);
    w.common(s, o, c, IT_GEOMETRY);
    if (want((p.state & ST_MARGINS) != 0, CH_MARGINS)) {
        // The margin bits are renumbered for the item: top 1, right 2, bottom 4, left 8, so top
        // and left send 9.
        uint32_t m = ((p.state & ST_MARGIN_TOP) ? 1u : 0u) | ((p.state & ST_MARGIN_RIGHT) ? 2u : 0u) |
                     ((p.state & ST_MARGIN_BOTTOM) ? 4u : 0u) | ((p.state & ST_MARGIN_LEFT) ? 8u : 0u);
        w.u(IT_MARGINS);
        w.u(m);
    }
    if (want(true, CH_KEYS)) {
        w.u(IT_KEYS);
        // 13 values follow: the cr rule and the twelve F-key rules, all signed.
        w.u(13);
        w.sgn(p.cr);
        for (int32_t k : p.f)
            w.sgn(k);
    }
    if (want(true, CH_TITLE)) {
        w.u(IT_TITLE);
        w.str(p.title);
    }
    // The logo is looked up only when it may be sent, falling back to the Application's logo icon;
    // a first draw sends no empty logo.
    if (first || (ch & CH_LOGO)) {
        std::string logo;
        try {
            logo = logo_of(s, p);
        } catch (const std::bad_alloc &) {
            return DLG_E_MEMORY;
        }
        if (want(!logo.empty(), CH_LOGO)) {
            w.u(IT_LOGO);
            w.str(logo);
        }
    }
    if (want(!p.bgimage.empty(), CH_BG)) {
        w.u(IT_BG);
        w.str(p.bgimage);
        // The fill follows the image in the same item, which is why a fill change also marks
        // CH_BG.
        w.u((p.state & ST_FILL) >> ST_FILL_SHIFT);
    }
    w.common(s, o, c, IT_RULE);
    // Both a rule and a frequency are needed; a change that turns either off sends a single 0.
    if (want(p.timerrule != 0 && p.timerfrequency != 0, CH_TIMER)) {
        w.u(IT_TIMER);
        if (p.timerrule != 0 && p.timerfrequency != 0) {
            w.u(static_cast<uint32_t>(p.timerfrequency));
            w.sgn(p.timerrule);
        } else {
            w.u(0);
        }
    }
    if (want(p.rmbr != 0, CH_RMBR)) {
        w.u(IT_RMBR);
        w.sgn(p.rmbr);
    }
    if (want(p.droprule != 0, CH_DROPRULE)) {
        w.u(IT_DROPRULE);
        w.sgn(p.droprule);
    }
    if (want(p.globaldroprule != 0, CH_GLOBALDROP)) {
        w.u(IT_GLOBALDROPRULE);
        w.sgn(p.globaldroprule);
    }
    // Item 36 goes out only in full and DO draws: on a first draw when the do is shown or changed,
    // later only when changed. With requested it carries the cssids of the hide, show and focus
    // objects, empty for none; the focus counts only if not deleted and inside this dialog.
    if (c->mode == DRAW_FULL || c->mode == DRAW_DO) {
        const bool requested = (p.state & ST_DO_REQUESTED) != 0;
        if ((first && (p.state & (ST_DO_SHOWN | ST_DO_CHANGED))) || (!first && (p.state & ST_DO_CHANGED))) {
            w.u(IT_DO);
            w.u(requested ? 1 : 0);
            if (requested) {
                auto [hide, shw] = swap_objects(o, p);
                obj *focus = dlg_obj_by_id(s, p.focus_id);
                if (focus && (focus->has(O_DELETED) || dlg_obj_root(focus) != o))
                    focus = nullptr;
                w.str(hide ? std::string_view(dlg_obj_cssid(s, hide)) : std::string_view());
                w.str(shw ? std::string_view(dlg_obj_cssid(s, shw)) : std::string_view());
                w.str(focus ? std::string_view(dlg_obj_cssid(s, focus)) : std::string_view());
                // The swap objects change visibility only after all three strings were written.
                if (w.st == DLG_OK) {
                    show(s, hide, true);
                    show(s, shw, false);
                }
            }
        }
        // SHOWN follows what was drawn and CHANGED is cleared only when the writes succeeded, so a
        // failed draw sends item 36 again.
        if (w.st == DLG_OK) {
            set_bit(p.state, ST_DO_SHOWN, requested);
            p.state &= ~ST_DO_CHANGED;
        }
    }
    if (w.st != DLG_OK)
        return w.st;
    p.change = 0;
    return DLG_OK;
}

// Reads the cssid of an item: the object of this dialog, or null for an
// empty one. -1 on a read error or an unknown cssid (logged with what).
int read_cssid(ssn *s, obj *d, rp *p, const char *what, obj **out)
{
    // An empty cssid is no object and no error; a cssid not found under d fails the read.
    const char *t;
    uint32_t l;
    *out = nullptr;
    if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
        return -1;
    if (l == 0)
        return 0;
    std::string_view cssid(t, l);
    *out = dlg_obj_by_cssid(s, d, cssid);
    if (!*out) {
        gdebug_msg('D', 0, "[%u] DLG DO response failed: %s object cssid '%s' does not exist", s->serial, what,
                   srv_log_escape(cssid, LOG_TEXT_MAX).c_str());
        return -1;
    }
    return 0;
}

// The common geometry takes what the browser reports (x and y, or width
// and height); the object is not marked changed for it.
void browser_geometry(ssn *s, obj *o, uint32_t code_a, int32_t a, uint32_t code_b, int32_t b)
{
    // Each value goes through the common class's SET; if the object was not marked changed before,
    // the mark those SETs leave is cleared again, so the browser's own geometry is not drawn back
    // to it.
    if (!o->common || !dlg_common_cls->m.set)
        return;
    const bool was_changed = o->has(O_CHANGED);
    for (auto [code, v] : {std::pair{code_a, a}, std::pair{code_b, b}}) {
        rq r;
        r.v.type = T_INT;
        r.v.v.i = v;
        dlg_common_cls->m.set(s, o, &r, code);
    }
    if (!was_changed)
        o->flags = static_cast<uint16_t>(o->flags & ~O_CHANGED);
}

int d_response(ssn *s, obj *o, rp *p)
{
    dialog_part *pp = dpart(o);
    if (!pp)
        return DLG_E_PROTOCOL;
    // The DO result of a dialog is the common one.
    if (p->b_send_p || !p->off)
        return DLG_OK;
    dialog_part &d = *pp;
    // Cssids are looked up under the root of the reporting object.
    obj *root = dlg_obj_root(o);
    for (;;) {
        int code = upd_read_common(s, o, p);
        if (code < 0)
            return DLG_E_PROTOCOL;
        if (code == 0)
            return DLG_OK;
        uint32_t v = 0;
        int32_t a = 0, b = 0;
        switch (static_cast<uint32_t>(code)) {
        case RI_FOCUS: {
            obj *f;
            if (read_cssid(s, root, p, "focus", &f) != 0)
                return DLG_E_PROTOCOL;
            // An empty focus cssid leaves no focus object.
            d.focus_id = f ? f->id : 0;
            break;
        }
        case RI_RULEKEY:
        case RI_MOUSEBUTTON:
        case RI_CLICKCOUNT:
        case RI_MODKEYS: {
            if (ws_get_varint(p->msg, &v, p->off) != 0)
                return DLG_E_PROTOCOL;
            // Out of range values are ignored, never wrapped.
            app_event e = app_event_get(s);
            if (code == RI_RULEKEY) {
                if (v > static_cast<uint32_t>(RULEKEY_MAX))
                    break;
                e.rulekey = static_cast<int16_t>(v);
            } else {
                if (v > MOUSE_MAX)
                    break;
                uint8_t &field = code == RI_MOUSEBUTTON ? e.mousebutton
                                 : code == RI_CLICKCOUNT ? e.mouseclickcount
                                                         : e.mousemodkeys;
                field = static_cast<uint8_t>(v);
            }
            app_event_set(s, e);
            break;
        }
        case RI_MAXIMIZED:
            if (ws_get_varint(p->msg, &v, p->off) != 0)
                return DLG_E_PROTOCOL;
            // The browser's state is stored without a change bit, so it is not sent back, and
            // passed to the Application when the two are coupled.
            set_bit(d.state, ST_MAXIMIZED, v != 0);
            if (app_couples(s, d))
                app_set_maximize(s, v != 0);
            break;
        case RI_POSITION:
            if (ws_get_signed(p->msg, &a, p->off) != 0 || ws_get_signed(p->msg, &b, p->off) != 0)
                return DLG_E_PROTOCOL;
            browser_geometry(s, o, CA_X, a, CA_Y, b);
            break;
        case RI_SIZE:
            if (ws_get_signed(p->msg, &a, p->off) != 0 || ws_get_signed(p->msg, &b, p->off) != 0)
                return DLG_E_PROTOCOL;
            browser_geometry(s, o, CA_WIDTH, a, CA_HEIGHT, b);
            break;
        case RI_DRAGFROM: {
            obj *f;
            if (read_cssid(s, root, p, "dragfrom", &f) != 0)
                return DLG_E_PROTOCOL;
            // An empty source cssid keeps the previous dragfrom; a new path is built before the
            // old one is wiped.
            if (f) {
                try {
                    std::string path = dlg_obj_path(s, f);
                    cls_wipe(d.dragfrom);
                    d.dragfrom = std::move(path);
                } catch (const std::bad_alloc &) {
                    srv_alloc_failed(0, __FILE__, __LINE__);
                    return DLG_E_MEMORY;
                }
            }
            break;
        }
        case RI_DROPCONTENT: {
            const char *t;
            uint32_t l;
            if (ws_get_bytes(p->msg, &t, &l, p->off) != 0)
                return DLG_E_PROTOCOL;
            // An empty drop content keeps the previous one.
            if (l == 0)
                break;
            try {
                std::string copy(t, l);
                cls_wipe(d.dropcontent);
                d.dropcontent = std::move(copy);
            } catch (const std::bad_alloc &) {
                srv_alloc_failed(l, __FILE__, __LINE__);
                return DLG_E_MEMORY;
            }
            break;
        }
        case RI_DROPACTION:
            // Unlike the mouse values, a drop action above 7 fails the whole response.
            if (ws_get_varint(p->msg, &v, p->off) != 0 || v > DROPACTION_MAX)
                return DLG_E_PROTOCOL;
            d.state = (d.state & ~ST_DROPACTION) | (v << ST_DROPACTION_SHIFT);
            break;
        default:
            gdebug_msg('D', 0, "[%u] DLG DO response failed: '%s' unexpected value type %d", s->serial,
                       srv_log_escape(dlg_obj_path(s, o), LOG_TEXT_MAX).c_str(), code);
            return DLG_E_PROTOCOL;
        }
    }
}

// Sorted by name length (the lookup stops at the first longer name).
constexpr attr dialog_attrs[] = {
    {"cr", A_CR, 0x0b},
    {"do", A_DO, 0x0b},
    {"f1", 20, 0x0b},
    {"f2", 21, 0x0b},
    {"f3", 22, 0x0b},
    {"f4", 23, 0x0b},
    {"f5", 24, 0x0b},
    {"f6", 25, 0x0b},
    {"f7", 26, 0x0b},
    {"f8", 27, 0x0b},
    {"f9", 28, 0x0b},
    {"f10", 29, 0x0b},
    {"f11", 30, 0x0b},
    {"f12", 31, 0x0b},
    {"alt", A_IGNORED, 0x0b},
    {"rmbr", A_RMBR, 0x0b},
    {"title", A_TITLE, 0x13},
    {"yield", A_YIELD, 0x0b},
    {"bgfill", A_BGFILL, 0x13},
    {"dohide", A_DOHIDE, 0x13},
    {"doshow", A_DOSHOW, 0x13},
    {"margin", A_MARGIN, 0x0b},
    {"notify", A_NOTIFY, 0x0f},
    {"scroll", A_SCROLL, 0x0b},
    {"bgimage", A_BGIMAGE, 0x13},
    {"setsnap", A_IGNORED, 0x0b},
    {"logoicon", A_LOGOICON, 0x13},
    {"minwidth", A_MINWIDTH, 0x0b},
    {"droprule", A_DROPRULE, 0x0b},
    {"dragfrom", A_DRAGFROM, 0x11},
    {"margintop", A_MARGINTOP, 0x0b},
    {"maximized", A_MAXIMIZED, 0x0b},
    {"minheight", A_MINHEIGHT, 0x0b},
    {"timerrule", A_TIMERRULE, 0x0b},
    {"w_overlap", A_IGNORED, 0x0b},
    {"h_overlap", A_IGNORED, 0x0b},
    {"marginleft", A_MARGINLEFT, 0x0b},
    {"dropaction", A_DROPACTION, 0x09},
    {"enablesnap", A_IGNORED, 0x0b},
    {"setmaximize", A_SETMAXIMIZE, 0x0b},
    {"marginright", A_MARGINRIGHT, 0x0b},
    {"dropcontent", A_DROPCONTENT, 0x11},
    {"setreference", A_SETREFERENCE, 0x0b},
    {"marginbottom", A_MARGINBOTTOM, 0x0b},
    {"resizepolicy", A_RESIZEPOLICY, 0x13},
    {"enablemaximize", A_ENABLEMAXIMIZE, 0x0b},
    {"setscalefactor", A_SETSCALEFACTOR, 0x0b},
    {"timerfrequency", A_TIMERFREQUENCY, 0x0b},
    {"globaldroprule", A_GLOBALDROPRULE, 0x0b},
    {"snapadjustsize", A_IGNORED, 0x0b},
    {"enablereference", A_ENABLEREFERENCE, 0x0b},
    {"enablescalefactor", A_ENABLESCALEFACTOR, 0x0b},
};
// F1 to F12 use the codes 20 to 31 directly, and several names share A_IGNORED.
static_assert(std::size(dialog_attrs) == 52);

static_assert(dlg_attrs_sorted(dialog_attrs));

}  // namespace

const cls c_dialog{"Dialog",
                   C_CONTAINER,
                   dialog_attrs,
                   {d_init, d_destroy, d_copy, nullptr, nullptr, nullptr, d_set, d_get, d_event, d_draw, d_response}};

// ---------------------------------------------------------------- dialog operations

int dialog_open_for_draw(ssn *s, obj *d)
{
    // A no-op for a visible dialog. Otherwise the dialog takes the Application's maximized state
    // when both enable maximize and the application set none of its own since the last draw, then
    // gets its geometry resent and becomes visible and changed.
    dialog_part *p = dpart(d);
    if (!p || d->has(O_VISIBLE))
        return DLG_OK;
    // An opened dialog follows the Application's maximized state, unless
    // the application set its own since the last draw.
    if (!(p->change & CH_MAX_BY_APP) && (app_flags(s) & APP_F_ENABLEMAXIMIZE) && (p->state & ST_ENABLEMAXIMIZE)) {
        bool app_max = (app_flags(s) & APP_F_MAXIMIZE) != 0;
        if (((p->state & ST_MAXIMIZED) != 0) != app_max) {
            set_bit(p->state, ST_MAXIMIZED, app_max);
            p->change |= CH_RESIZE;
        }
    }
    if (d->common)
        common_resend_geometry(d);
    d->flags |= O_VISIBLE;
    dlg_obj_changed(d);
    return DLG_OK;
}

// Sends the title to the status database once, only for a dialog that a DO call or do = 1 is
// opening.
void dialog_to_front(ssn *s, obj *d)
{
    dialog_part *p = dpart(d);
    if (!p || !p->opening)
        return;
    p->opening = false;
    status_dialog(s, *p);
}

// Writes the WS_REC_DIALOG record with the dialog id and font family, size and style. A drawn
// dialog whose font equals the one last sent gets no record; the sent font is remembered only
// after the write succeeded, and a new font on a drawn dialog marks the whole tree changed.
int dialog_header(ssn *s, obj *d, dctx *c)
{
    dialog_part *p = dpart(d);
    if (!p)
        return DLG_OK;
    p->opening = false;
    font f;
    try {
        f = dialog_font(s, d);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    const bool drawn = d->has(O_DRAWN);
    if (drawn && p->font_sent && f.family == p->sent_family && f.size == p->sent_size && f.style == p->sent_style)
        return DLG_OK;
    cls_writer w{*c->b};
    w.u(WS_REC_DIALOG);
    w.u(d->id);
    w.str(f.family);
    w.u(f.size);
    w.u(f.style);
    if (w.st != DLG_OK)
        return w.st;
    p->font_sent = true;
    p->sent_family = std::move(f.family);
    p->sent_size = f.size;
    p->sent_style = f.style;
    // The browser lays the dialog out again in the new font.
    if (drawn)
        mark_tree_changed(d, 0);
    return DLG_OK;
}

uint32_t dialog_focus_get(ssn *, obj *d)
{
    dialog_part *p = dpart(d);
    return p ? p->focus_id : 0;
}

void dialog_focus_set(ssn *, obj *d, obj *f)
{
    if (dialog_part *p = dpart(d))
        p->focus_id = f && root_dialog(f) == d ? f->id : 0;
}

// Returns 1 when a pending notification ends the DO at once with its result written to result, 0
// when the DO goes on, or an error code. A do still shown is undone first, and opening is set so
// the next front update sends the status.
int dialog_do_start(ssn *s, obj *d, srv_buf_ptr *result)
{
    dialog_part *p = dpart(d);
    if (!p)
        return DLG_OK;
    if (p->state & ST_DO_SHOWN) {
        swap_back(s, d, *p);
        if (p->state & ST_DO_REQUESTED) {
            p->state = (p->state & ~ST_DO_REQUESTED) | ST_DO_CHANGED;
            dlg_obj_changed(d);
        }
    }
    p->state &= ~ST_DO_SHOWN;
    // A do state still to be sent keeps the dialog marked for the next draw.
    if (p->state & ST_DO_CHANGED)
        dlg_obj_changed(d);
    // A notification that arrived meanwhile ends the DO at once.
    std::string data;
    int32_t rule = take_pending(*p, &data);
    if (rule != 0) {
        int st = put_notify_result(s, d, *result, rule, data);
        return st == DLG_OK ? 1 : st;
    }
    p->opening = true;
    return DLG_OK;
}

void dialog_leave(ssn *, obj *prev)
{
    if (dialog_part *p = dpart(prev))
        drop_plain(*p);
}

int dialog_end_do(ssn *s, obj *d)
{
    if (dialog_part *p = dpart(d)) {
        end_do(s, d, *p);
        return DLG_OK;
    }
    // A dialog without its class record (a replaced class): closed all the
    // same, and its pending rule dropped.
    if (!d->has(O_VISIBLE))
        return DLG_OK;
    common_set_visible(s, d, false);
    if (s->dlg->current_id == d->id)
        s->dlg->pending_rule_id = 0;
    return DLG_OK;
}

// Accepts only a live top-level dialog and an object inside it. Nothing happens unless a do is
// shown; then the swap objects change places, a requested do turns into a changed one with o as
// focus (none when o is the dialog), and without dohide the do ends at once.
int dialog_update_do(ssn *s, obj *d, obj *o, std::span<const char>, uint32_t *, srv_buf_ptr *)
{
    dialog_part *p = dpart(d);
    if (!p || d->parent || d->has(O_DELETED)) {
        gdebug_msg('D', 0, "[%u] DLG update DIALOG_DO failed: object %u is not a dialog", s->serial, d ? d->id : 0);
        return DLG_E_PROTOCOL;
    }
    if (o && root_dialog(o) != d)
        return DLG_E_PROTOCOL;
    if (!(p->state & ST_DO_SHOWN))
        return DLG_OK;
    auto [hide, shw] = swap_objects(d, *p);
    show(s, hide, false);
    show(s, shw, true);
    if (p->state & ST_DO_REQUESTED) {
        p->state = (p->state & ~ST_DO_REQUESTED) | ST_DO_CHANGED;
        dlg_obj_changed(d);
        p->focus_id = o && o != d ? o->id : 0;
        if (p->dohide.empty())
            end_do(s, d, *p);
    }
    return DLG_OK;
}

// Completes a waiting DO on this dialog with its first pending notification; a failure to write
// the result fails the call, and every path returns DLG_OK.
int dialog_poll(ssn *s, uint32_t dialog_id)
{
    if (!s->dlg)
        return DLG_OK;
    obj *d = dlg_obj_by_id(s, dialog_id);
    dialog_part *p = dpart(d);
    if (!p || d->parent || d->has(O_DELETED) || !do_pending_on(s, d))
        return DLG_OK;
    std::string data;
    int32_t rule = take_pending(*p, &data);
    if (rule == 0)
        return DLG_OK;
    int st = put_notify_result(s, d, s->dlg->pending.response, rule, data);
    if (st != DLG_OK) {
        dlgv2_fail(s, st);
        return DLG_OK;
    }
    dlgv2_complete(s);
    return DLG_OK;
}

// Offers the notes to each live top-level dialog; a dialog other than the current one takes only
// notes sent to all. Nothing happens without a working dlg link, and the walk stops at the first
// failed copy.
void dialog_notes(wctx *w, ssn *s, ssn_note_list &notes)
{
    if (!s->dlg || notes.empty() || !dlg_link_up(s))
        return;
    dlg_state &ds = *s->dlg;
    // Ids first: delivery may send a message, and the list stays as it is.
    std::vector<uint32_t> ids;
    try {
        for (const auto &o : ds.top)
            if (!o->parent && !o->has(O_DELETED) && dpart(o.get()))
                ids.push_back(o->id);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return;
    }
    for (uint32_t id : ids) {
        // Each id is looked up again and checked, as the dialog may be gone or deleted by the time
        // its turn comes.
        obj *d = dlg_obj_by_id(s, id);
        dialog_part *p = dpart(d);
        if (!p || d->has(O_DELETED))
            continue;
        if (deliver(w, s, d, *p, notes, ds.current_id != id) != DLG_OK)
            break;
    }
}
