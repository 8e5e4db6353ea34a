// The System object (id 0, "system"): facts about the browser, the server
// and the configuration, the atoms shared by every session of one browser,
// notifications to the other sessions, and the settings that the
// APPLICATION STATE record carries (popup position, layout, busy
// notification, type-ahead, base URLs).
#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "vx_version.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_app_internal.h"
#include "web/webd2/protocol/ws_frame.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/srv_ua.h"
#include "web/webd2/ssn.h"

namespace {

// Attribute ids.
enum : uint32_t {
    S_ACTIVATE = 10,
    S_ATOM = 20,
    S_ATOMS = 30,
    S_BASEURL = 40,
    S_CLIPBOARD = 50,
    S_DLGPORT = 60,
    S_DRIVER = 70,
    S_EDITMODE = 80,
    S_HELPBASEURL = 90,
    S_ID = 95,
    S_JAVAVENDOR = 100,
    S_JAVAVERSION = 110,
    S_JDLGVERSION = 120,
    S_NOTIFY = 130,
    S_NOTIFYALL = 140,
    S_NOTIFYBUSY = 150,
    S_OSARCH = 160,
    S_OSNAME = 170,
    S_OSVERSION = 180,
    S_PLUGIN = 190,
    S_TYPEAHEAD = 200,
    S_VERSION = 210,
    S_LAYOUT = 220,
    S_POPUP_POS = 221,
    S_EMPTY_TEXT = 230,
    S_ZERO = 231,
    // sys_set and sys_get hand ids in this range to app_set and app_get on the Application object
    // when it exists and answer DLG_E_ATTRIBUTE otherwise; sys_set handles 1016 (start) apart,
    // with SYS_C_STARTING raised during the call.
    S_FORWARD_FIRST = 1000,  // 1000 to 1018 are the Application's
    S_START = 1016,
    S_FORWARD_LAST = 1018,
    S_RETURNLCASE = 1019,
};

constexpr uint32_t GET_T = A_GET | A_STRING;           // 0x11
constexpr uint32_t SET_T = A_SET | A_STRING;           // 0x12
constexpr uint32_t GETSET_T = A_GET | A_SET | A_STRING; // 0x13
constexpr uint32_t GET_I = A_GET | A_INT;              // 0x09
constexpr uint32_t GETSET_I = A_GET | A_SET | A_INT;   // 0x0b
constexpr uint32_t ATOM_T = 0x1f;
constexpr uint32_t NOTE_T = A_SET | A_INDEX | A_STRING;  // 0x16

// Several names share an id: the S_EMPTY_TEXT names read as empty text and the S_ZERO names as 0,
// and sys_set accepts a SET of any of them and changes nothing.
constexpr auto sys_attrs = dlg_attrs_by_length(std::array<attr, 58>{{
    {"activate", S_ACTIVATE, SET_T},
    {"atom", S_ATOM, ATOM_T},
    {"atoms", S_ATOMS, GET_T},
    {"baseurl", S_BASEURL, GETSET_T},
    {"clipboard", S_CLIPBOARD, GETSET_T},
    {"dlgport", S_DLGPORT, GET_T},
    {"driver", S_DRIVER, GET_T},
    {"editmode", S_EDITMODE, GETSET_T},
    {"helpbaseurl", S_HELPBASEURL, GETSET_T},
    {"id", S_ID, GET_T},
    {"javavendor", S_JAVAVENDOR, GET_T},
    {"javaversion", S_JAVAVERSION, GET_T},
    {"jdlgversion", S_JDLGVERSION, GET_T},
    {"notify", S_NOTIFY, NOTE_T},
    {"notifyall", S_NOTIFYALL, NOTE_T},
    {"notifybusy", S_NOTIFYBUSY, GETSET_I},
    {"osarch", S_OSARCH, GET_T},
    {"osname", S_OSNAME, GET_T},
    {"osversion", S_OSVERSION, GET_T},
    {"plugin", S_PLUGIN, A_GET | A_INDEX | A_INT},
    {"typeahead", S_TYPEAHEAD, GETSET_I},
    {"version", S_VERSION, GET_T},
    {"layout", S_LAYOUT, GETSET_T},
    {"popup_pos", S_POPUP_POS, GETSET_T},
    {"userdir", S_EMPTY_TEXT, GET_T},
    {"javahome", S_EMPTY_TEXT, GET_T},
    {"lookandfeel", S_EMPTY_TEXT, GET_T},
    {"authpassword", S_EMPTY_TEXT, GET_T},
    {"snapmargin", S_EMPTY_TEXT, GETSET_T},
    {"multiscreen", S_ZERO, GET_I},
    {"screenwidth", S_ZERO, GET_I},
    {"screenheight", S_ZERO, GET_I},
    {"screenresolution", S_ZERO, GET_I},
    {"enablesnap", S_ZERO, GETSET_I},
    {"dialog_scroll", S_ZERO, GETSET_I},
    {"snapadjustsize", S_ZERO, GETSET_I},
    {"dialog_w_overlap", S_ZERO, GETSET_I},
    {"dialog_h_overlap", S_ZERO, GETSET_I},
    {"clipboardcontextmenu", 1000, GETSET_T},
    {"enablemaximize", 1001, GETSET_I},
    {"enablereference", 1002, GETSET_I},
    {"enablescalefactor", 1003, GETSET_I},
    {"dnsname", 1004, GET_I},
    {"ipaddress", 1005, GET_I},
    {"remoteaddr", 1006, GET_T},
    {"remotename", 1007, GET_T},
    {"remoteport", 1008, GET_T},
    {"authlogin", 1009, GET_T},
    {"username", 1010, GET_T},
    {"useragent", 1011, GET_T},
    {"useragentstring", 1012, GET_T},
    {"useragentversion", 1013, GET_T},
    {"useragentvmajor", 1014, GET_T},
    {"useragentvminor", 1015, GET_T},
    {"start", S_START, NOTE_T},
    {"beep", 1017, A_SET | A_INT | A_STRING},
    {"sound", 1018, SET_T},
    {"returnlcase", S_RETURNLCASE, GETSET_I},
}});

// Precondition: o's part is the sys_part that sys_init installs; the cast is static and the result
// is dereferenced directly, whereas sys_of uses dynamic_cast and can yield null.
sys_part &part(obj *o) { return *static_cast<sys_part *>(o->part.get()); }

// The same six characters that std::isspace accepts in the C locale, without depending on the
// current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The Layout words: inline, max, dialog (max only with inline; dialog when
// nothing else is left).
uint32_t layout_bits(std::string_view value)
{
    // Words are split on whitespace and compared case-insensitively; unknown words are ignored.
    // Example: "MAX" alone sets SYS_F_MAX, which is dropped for lack of inline, leaving 0 and so
    // dialog; "max Inline" yields inline and max.
    uint32_t bits = 0;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i]))
            i++;
        size_t start = i;
        while (i < value.size() && !is_space(value[i]))
            i++;
        std::string_view w = value.substr(start, i - start);
        if (srv_ieq(w, "inline"))
            bits |= SYS_F_INLINE;
        else if (srv_ieq(w, "max"))
            bits |= SYS_F_MAX;
        else if (srv_ieq(w, "dialog"))
            bits |= SYS_F_DIALOG;
    }
    if ((bits & SYS_F_MAX) && !(bits & SYS_F_INLINE))
        bits &= ~SYS_F_MAX;
    if (bits == 0)
        bits = SYS_F_DIALOG;
    return bits;
}

// Only the three layout bits are read, always in the order inline, max, dialog, so flags with max
// and inline give "inline max" whatever order they were set in.
std::string layout_words(uint32_t flags)
{
    std::string out;
    for (auto [bit, word] : {std::pair{SYS_F_INLINE, "inline"}, {SYS_F_MAX, "max"}, {SYS_F_DIALOG, "dialog"}})
        if (flags & bit) {
            if (!out.empty())
                out += ' ';
            out += word;
        }
    return out;
}

std::string popup_words(uint32_t code)
{
    std::string out;
    auto add = [&out](const char *w) {
        if (!out.empty())
            out += ' ';
        out += w;
    };
    // When all three kind bits are set no kind word is written; with none set, none is written
    // either.
    constexpr uint32_t kinds = WS_POPUP_LOGIN | WS_POPUP_MESSAGE | WS_POPUP_BOX;
    if ((code & kinds) != kinds) {
        if (code & WS_POPUP_LOGIN)
            add("login");
        if (code & WS_POPUP_MESSAGE)
            add("message");
        if (code & WS_POPUP_BOX)
            add("box");
    }
    // The vertical word comes first, then the horizontal one: TOP alone gives "top center", LEFT
    // alone "center left", neither of them just "center".
    add(code & WS_POPUP_TOP ? "top" : "center");
    if (code & WS_POPUP_LEFT)
        add("left");
    else if (code & WS_POPUP_TOP)
        add("center");
    return out;
}

std::string version_text()
{
    // The number is read as three decimal fields, major * 10000 + minor * 100 + patch; 30102, for
    // example, would be shown as "3.1.2".
    const uint32_t n = WS_PROTOCOL;
    return std::to_string(n / 10000) + "." + std::to_string((n % 10000) / 100) + "." + std::to_string(n % 100);
}

// Every "_" that stands between two digits becomes ".".
std::string dotted(std::string_view v)
{
    // Example: "10_15_7" becomes "10.15.7", while a "_" at either end or beside a non-digit, as in
    // "v_1", is kept.
    std::string out(v);
    for (size_t i = 1; i + 1 < out.size(); i++)
        if (out[i] == '_' && out[i - 1] >= '0' && out[i - 1] <= '9' && out[i + 1] >= '0' && out[i + 1] <= '9')
            out[i] = '.';
    return out;
}

int sys_init(ssn *s, obj *o)
{
    // The part is installed before anything can fail, so an early return leaves a partly filled
    // part that sys_destroy still releases.
    sys_part *p = new (std::nothrow) sys_part;
    if (!p)
        return DLG_E_MEMORY;
    o->part.reset(p);
    const app *a = s->app.get();
    try {
        // Each configured atom is "name=value" and goes into the table shared by all sessions of
        // this browser: an empty value removes the name, as "lang=" deletes lang, and a name
        // already present keeps its value, so a later session does not overwrite it.
        if (a && !a->atoms.empty()) {
            ua_shared sh(s);
            ua_dlg_data *d = sh.data();
            if (!d)
                return DLG_E_MEMORY;
            for (const app_text &t : a->atoms) {
                std::string_view e = t.view();
                size_t eq = e.find('=');
                if (eq == std::string_view::npos) {
                    gdebug_msg('D', 0, "[%u] BUG: atom without '=' ignored", s->serial);
                    continue;
                }
                std::string_view name = e.substr(0, eq), value = e.substr(eq + 1);
                if (value.empty())
                    d->sys_atoms.remove(name);
                else if (!d->sys_atoms.find(name))
                    d->sys_atoms.set_text(name, value);
            }
        }
        // The configured base URLs raise their change bits so that the application state record
        // carries them.
        if (a && !a->base_url.empty()) {
            p->baseurl.assign(a->base_url.view());
            p->change |= SYS_C_BASEURL;
        }
        if (a && !a->help_base_url.empty()) {
            p->helpbaseurl.assign(a->help_base_url.view());
            p->change |= SYS_C_HELPBASEURL;
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    // Flags are assigned here, not merged, so they start from the configured popup position and
    // layout; without an application both come from empty text, and an empty layout becomes
    // dialog.
    p->flags = popup_code(a ? a->popup_position.view() : std::string_view()) & SYS_F_POPUP;
    p->flags |= layout_bits(a ? a->layout.view() : std::string_view());
    p->change |= SYS_C_LAYOUT;
    // Bit 1 of return_lcase lowers paths and bit 2 class names, so 3 turns on both; zero or
    // negative settings, or no application, clear both.
    const int32_t lcase = a && a->return_lcase > 0 ? a->return_lcase : 0;
    dlg_state &d = *s->dlg;
    // The strict flag is cleared together with the two lowercase flags and set again only from the
    // application options.
    d.flags = static_cast<uint16_t>(d.flags & ~(DLG_F_LOWER_PATHS | DLG_F_LOWER_CLASSES | DLG_F_STRICT));
    if (lcase & 1)
        d.flags |= DLG_F_LOWER_PATHS;
    if (lcase & 2)
        d.flags |= DLG_F_LOWER_CLASSES;
    if (a && (a->options & APP_OPT_STRICT_MODE))
        d.flags |= DLG_F_STRICT;
    if (a && (a->options & APP_OPT_NOTIFY_BUSY))
        p->flags |= SYS_F_NOTIFYBUSY;
    if (a && (a->options & APP_OPT_TYPE_AHEAD))
        p->flags |= SYS_F_TYPEAHEAD;
    // Both change bits are raised whether or not the flags are on, so the next record states them
    // either way.
    p->change |= SYS_C_NOTIFYBUSY | SYS_C_TYPEAHEAD;
    return DLG_OK;
}

void sys_destroy(ssn *, obj *o) { o->part.reset(); }

// Plug-in objects only: a class named "plugin." and more.
int sys_accept_child(ssn *s, obj *, uint32_t child_class)
{
    // An out-of-range class id is refused. The "plugin." prefix is compared case-sensitively here
    // and must be followed by at least one character.
    if (child_class >= s->dlg->classes.size())
        return DLG_E_PLACE;
    std::string_view n = s->dlg->classes[child_class]->name;
    return n.size() > 7 && n.substr(0, 7) == "plugin." ? DLG_OK : DLG_E_PLACE;
}

// A null index pointer reads as empty; index_l is taken as given.
std::string_view index_of(const rq *r) { return std::string_view(r->index_p ? r->index_p : "", r->index_l); }

// SET of an integer flag that the browser learns at once: an unchanged value
// sends nothing.
int set_sent_flag(ssn *s, rq *r, uint32_t flag, uint32_t change)
{
    // Works on the session's System part found by sys_of, not on the target object. A changed flag
    // is drawn at once when the request carries send, otherwise on a later draw. Example: with
    // notifybusy on, SET 5 is still on and sends nothing.
    sys_part &p = *sys_of(s);
    const bool on = r->v.v.i != 0;
    if (((p.flags & flag) != 0) == on)
        return DLG_OK;
    p.flags = on ? p.flags | flag : p.flags & ~flag;
    p.change |= change;
    return r->send ? dlg_draw_dialog(s, nullptr, nullptr, r->send, false) : DLG_OK;
}

// A null string pointer reads as empty text.
std::string_view text_of(const rq *r) { return std::string_view(r->v.v.s.p ? r->v.v.s.p : "", r->v.v.s.l); }

int sys_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    sys_part &p = part(o);
    // Looked up once, for the start attribute and for the ids forwarded to the Application.
    obj *app_obj = dlg_obj_by_id(s, s->dlg->application_id);
    try {
        switch (id) {
        case S_ACTIVATE:
            // The text is stored in activate; when the request carries send, the dialog is drawn
            // at once.
            p.activate.emplace(text_of(r));
            return r->send ? dlg_draw_dialog(s, nullptr, nullptr, r->send, false) : DLG_OK;
        case S_ATOM: {
            // Atoms need an index, the atom's name; the value is stored as an integer or as text
            // according to the request's value type, in the table every session of the browser
            // shares.
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            ua_shared sh(s);
            ua_dlg_data *d = sh.data();
            if (!d)
                return DLG_E_MEMORY;
            if (r->v.type == T_INT)
                d->sys_atoms.set_int(index_of(r), r->v.v.i);
            else
                d->sys_atoms.set_text(index_of(r), text_of(r));
            return DLG_OK;
        }
        // Base URLs are not drawn from here: only their change bits are raised, unlike notifybusy
        // and typeahead, which set_sent_flag may draw at once.
        case S_BASEURL:
            p.baseurl.assign(text_of(r));
            p.change |= SYS_C_BASEURL;
            return DLG_OK;
        case S_HELPBASEURL:
            p.helpbaseurl.assign(text_of(r));
            p.change |= SYS_C_HELPBASEURL;
            return DLG_OK;
        case S_NOTIFY:
        case S_NOTIFYALL:
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            // The limit applies to the name in the index; the value text is passed as is, and
            // notifyall is told apart by the last argument.
            if (r->index_l > SSN_NOTIFY_NAME_MAX)
                return DLG_E_VALUE;
            return ssn_notify_others(s, index_of(r), text_of(r), id == S_NOTIFYALL);
        case S_NOTIFYBUSY: return set_sent_flag(s, r, SYS_F_NOTIFYBUSY, SYS_C_NOTIFYBUSY);
        case S_TYPEAHEAD: return set_sent_flag(s, r, SYS_F_TYPEAHEAD, SYS_C_TYPEAHEAD);
        case S_LAYOUT:
            // Only the layout bits are replaced; popup position and the other flags stay.
            p.flags = (p.flags & ~SYS_F_LAYOUT) | layout_bits(text_of(r));
            p.change |= SYS_C_LAYOUT;
            return DLG_OK;
        case S_POPUP_POS:
            p.flags = (p.flags & ~SYS_F_POPUP) | (popup_code(text_of(r)) & SYS_F_POPUP);
            p.change |= SYS_C_POPUP;
            return DLG_OK;
        // A SET of these succeeds and stores nothing.
        case S_CLIPBOARD:
        case S_EDITMODE:
        case S_EMPTY_TEXT:
        case S_ZERO: return DLG_OK;
        case S_RETURNLCASE: {
            // Unlike sys_init, this keeps the strict flag; only the two lowercase flags are
            // replaced, from bits 1 and 2 of the value.
            dlg_state &d = *s->dlg;
            d.flags = static_cast<uint16_t>(d.flags & ~(DLG_F_LOWER_PATHS | DLG_F_LOWER_CLASSES));
            if (r->v.v.i & 1)
                d.flags |= DLG_F_LOWER_PATHS;
            if (r->v.v.i & 2)
                d.flags |= DLG_F_LOWER_CLASSES;
            return DLG_OK;
        }
        case S_START: {
            if (!app_obj)
                return DLG_E_NO_OBJECT;
            // The start atoms stay where they are: they belong to a start
            // through the Application object.
            const uint32_t was = p.change & SYS_C_STARTING;
            // SYS_C_STARTING is raised only for the app_set call and then put back to what it was,
            // so a start already marked keeps the bit.
            p.change |= SYS_C_STARTING;
            int st = app_set(s, app_obj, r, id);
            p.change = (p.change & ~SYS_C_STARTING) | was;
            return st;
        }
        default:
            // Other ids in the Application's range are forwarded; anything else is an unknown
            // attribute.
            if (id >= S_FORWARD_FIRST && id <= S_FORWARD_LAST && app_obj)
                return app_set(s, app_obj, r, id);
            return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
}

int dlg_port(ssn *s, rq *r)
{
    // Answers the local end of the DLG connection's socket, formatted numerically without a host;
    // with no connection, a closed socket or a failed lookup it logs and returns DLG_E_PROTOCOL.
    conn *c = s->conn_dlg;
    char buf[64];
    if (c && c->skt.sd >= 0 &&
        net_local_addr(c->skt.sd, NET_ADDR_NUMERIC | NET_ADDR_NOHOST, nullptr, buf, sizeof buf) != nullptr)
        return app_answer_text(r, buf);
    if (c)
        gdebug_msg('D', 0, SRV_CONN_FMT " unable to obtain local DLG port", SRV_CONN_ARGS(c));
    else
        gdebug_msg('D', 0, "[%u] DLG - unable to obtain local DLG port", s->serial);
    return DLG_E_PROTOCOL;
}

http_ua_info classify(const ssn *s)
{
    // With no user agent the info is left as constructed and not classified.
    http_ua_info info;
    if (s->ua && !s->ua->user_agent.empty())
        http_ua_classify(s->ua->user_agent.c_str(), s->ua->user_agent.size(), &info);
    return info;
}

int sys_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    sys_part &p = part(o);
    obj *app_obj = dlg_obj_by_id(s, s->dlg->application_id);
    try {
        switch (id) {
        case S_ATOM: {
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            ua_shared sh(s);
            ua_dlg_data *d = sh.data();
            if (!d)
                return DLG_E_MEMORY;
            // A missing atom answers an empty value and still succeeds; a present one answers as
            // integer or text by what it holds.
            const atom_table::value *v = d->sys_atoms.find(index_of(r));
            if (!v) {
                r->v = val{};
                return DLG_OK;
            }
            if (const int32_t *i = std::get_if<int32_t>(v))
                return app_answer_int(r, *i);
            return app_answer_text(r, std::get<std::string>(*v));
        }
        case S_ATOMS: {
            std::string names;
            {
                // The inner scope ends sh's life before the answer is built, so the shared data is
                // held only while the names are copied.
                ua_shared sh(s);
                ua_dlg_data *d = sh.data();
                if (!d)
                    return DLG_E_MEMORY;
                names = d->sys_atoms.names();
            }
            return app_answer_text(r, names);
        }
        case S_BASEURL: return app_answer_text(r, p.baseurl);
        case S_HELPBASEURL: return app_answer_text(r, p.helpbaseurl);
        case S_CLIPBOARD:
        case S_EMPTY_TEXT: return app_answer_text(r, "");
        case S_ZERO: return app_answer_int(r, 0);
        case S_DLGPORT: return dlg_port(s, r);
        case S_DRIVER:
            // Without a configured driver the fixed default is answered.
            return app_answer_text(r, s->app && !s->app->driver.empty() ? s->app->driver.view() : "KRV2");
        case S_EDITMODE: return app_answer_text(r, "insert-only");
        case S_ID: return app_answer_text(r, o->name);
        case S_JAVAVENDOR: return app_answer_text(r, "Quorndale Software AG");
        case S_JAVAVERSION: return app_answer_text(r, "Vestiline KORVAN2 " VX_RELEASE " " VX_BUILD_ID);
        case S_JDLGVERSION:
        case S_VERSION: return app_answer_text(r, version_text());
        case S_NOTIFYBUSY: return app_answer_int(r, (p.flags & SYS_F_NOTIFYBUSY) ? 1 : 0);
        case S_TYPEAHEAD: return app_answer_int(r, (p.flags & SYS_F_TYPEAHEAD) ? 1 : 0);
        case S_OSARCH: return app_answer_text(r, "unknown");
        case S_OSNAME: {
            http_ua_info i = classify(s);
            return app_answer_text(r, i.os ? std::string_view(i.os, i.os_len) : "unknown");
        }
        case S_OSVERSION: {
            http_ua_info i = classify(s);
            return app_answer_text(r, i.os_version ? dotted(std::string_view(i.os_version, i.os_version_len))
                                                   : std::string("unknown"));
        }
        case S_PLUGIN: {
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            std::string_view want = index_of(r);
            const auto &classes = s->dlg->classes;
            // Only classes from CLS_FIRST_PLUGIN on are searched; a class matches when its name is
            // "plugin." followed by exactly the index, both compared case-insensitively, so index
            // "Chart" finds "plugin.chart". The answer is 1 or 0.
            for (size_t i = CLS_FIRST_PLUGIN; i < classes.size(); i++) {
                std::string_view n = classes[i]->name;
                if (n.size() == 7 + want.size() && srv_ieq(n.substr(0, 7), "plugin.") && srv_ieq(n.substr(7), want))
                    return app_answer_int(r, 1);
            }
            return app_answer_int(r, 0);
        }
        case S_LAYOUT: return app_answer_text(r, layout_words(p.flags));
        case S_POPUP_POS: return app_answer_text(r, popup_words(p.flags & SYS_F_POPUP));
        case S_RETURNLCASE:
            // Bit 1 reports lowered paths and bit 2 lowered class names, the same encoding sys_set
            // accepts.
            return app_answer_int(r, ((s->dlg->flags & DLG_F_LOWER_PATHS) ? 1 : 0) |
                                         ((s->dlg->flags & DLG_F_LOWER_CLASSES) ? 2 : 0));
        default:
            if (id >= S_FORWARD_FIRST && id <= S_FORWARD_LAST && app_obj)
                return app_get(s, app_obj, r, id);
            return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
}

}  // namespace

// Registered with C_NO_COMMON and C_CONTAINER; copy is nullptr and the handler slots after sys_get
// are left null, so it has no draw or response handler.
const cls c_system{"System", C_NO_COMMON | C_CONTAINER, sys_attrs,
                   {sys_init, sys_destroy, nullptr, sys_accept_child, nullptr, nullptr, sys_set, sys_get}};

// Callers keep only the SYS_F_POPUP bits of the result.
uint32_t popup_code(std::string_view text) { return ws_popup_position(text); }

sys_part *sys_of(const ssn *s)
{
    if (!s->dlg)
        return nullptr;
    // A system_id of 0 skips the lookup by id; then, as while the dialog state is being built, the
    // first top-level object of class CLS_SYSTEM is used, and dynamic_cast yields null when its
    // part is not a sys_part.
    obj *o = s->dlg->system_id ? dlg_obj_by_id(s, s->dlg->system_id) : nullptr;
    if (!o) {
        // While the dialog state is being built: the first top-level object.
        for (const auto &t : s->dlg->top)
            if (t->class_id == CLS_SYSTEM) {
                o = t.get();
                break;
            }
    }
    return o ? dynamic_cast<sys_part *>(o->part.get()) : nullptr;
}

int app_answer_text(rq *r, std::string_view text)
{
    // The answer value points into r->text, so it stays valid only while r->text is not changed
    // again; its length is narrowed to 32 bits.
    r->text.assign(text);
    r->v = val{};
    r->v.type = T_STRING;
    r->v.v.s.p = r->text.data();
    r->v.v.s.l = static_cast<uint32_t>(r->text.size());
    return DLG_OK;
}

int app_answer_int(rq *r, int32_t v)
{
    // The value is reset first, so no field of an earlier answer remains.
    r->v = val{};
    r->v.type = T_INT;
    r->v.v.i = v;
    return DLG_OK;
}
