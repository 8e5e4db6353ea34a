// The Application object (id 1, "application"): the application's own
// atoms and start atoms, the serial counter, URLs, window features, the
// browser actions (open a URL, start an application, beep, sound,
// message), facts about the browser and its connection, and the
// APPLICATION STATE record (5) that carries to the browser what it must
// know of both the System and the Application object.
#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/cls/cls_app_internal.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/srv_ua.h"
#include "web/webd2/ssn.h"

namespace {

// Attribute ids.
enum : uint32_t {
    // Attribute ids that app_set and app_get switch on. Several names share one id (A_ZERO_SET,
    // A_EMPTY_TEXT, A_ZERO), so every name under such an id answers the same way and ignores what
    // is set.
    A_ATOM = 10,
    A_ATOMS = 20,
    A_BASEURL = 30,
    A_BROWSER = 40,
    A_ZERO_SET = 50,  // dialogscaling, referencepoint, referencex, referencey, scalefactor
    A_HELPBASEURL = 60,
    A_ID = 65,
    A_LOGOICON = 70,
    A_MAXIMIZE = 80,
    A_MOUSEBUTTON = 90,
    A_MOUSECLICKCOUNT = 100,
    A_MOUSEMODKEYS = 110,
    A_SID = 151,
    A_STARTATOM = 160,
    A_STARTATOMS = 170,
    A_PRINTERNAME = 180,
    A_PRINTERS = 181,
    A_SERIAL = 190,
    A_EXPIRES = 200,
    A_RULEKEY = 210,
    A_LASTNOTIFY = 220,
    A_NAME = 221,
    A_QUITRULE = 222,
    A_QUITSTATUS = 223,
    A_QUITTIMEOUT = 224,
    A_WINDOWFEATURE = 225,
    A_EMPTY_TEXT = 230,
    A_ZERO = 231,
    A_CLIPBOARDCONTEXTMENU = 1000,
    A_ENABLEMAXIMIZE = 1001,
    A_ENABLEREFERENCE = 1002,
    A_ENABLESCALEFACTOR = 1003,
    A_DNSNAME = 1004,
    A_IPADDRESS = 1005,
    A_REMOTEADDR = 1006,
    A_REMOTENAME = 1007,
    A_REMOTEPORT = 1008,
    A_AUTHLOGIN = 1009,
    A_USERNAME = 1010,
    A_USERAGENT = 1011,
    A_USERAGENTSTRING = 1012,
    A_USERAGENTVERSION = 1013,
    A_USERAGENTVMAJOR = 1014,
    A_USERAGENTVMINOR = 1015,
    A_START = 1016,
    A_BEEP = 1017,
    A_SOUND = 1018,
    A_RETURNLCASE = 1019,
};

// Access and type masks for the attribute table. A_GET and A_SET say which of app_get and app_set
// serves the name. A_STRING and A_INT give the value type. A_INDEX marks names that are addressed
// with an index, such as browser, windowfeature and start.
constexpr uint32_t GET_T = A_GET | A_STRING;
constexpr uint32_t SET_T = A_SET | A_STRING;
constexpr uint32_t GETSET_T = A_GET | A_SET | A_STRING;
constexpr uint32_t GET_I = A_GET | A_INT;
constexpr uint32_t GETSET_I = A_GET | A_SET | A_INT;
constexpr uint32_t ATOM_T = 0x1f;
constexpr uint32_t INDEXED_SET_T = A_SET | A_INDEX | A_STRING;

// The template argument 65 must stay equal to the number of entries listed. With fewer entries,
// std::array would pad the table with value-initialized attributes and no error would be reported.
constexpr auto app_attrs = dlg_attrs_by_length(std::array<attr, 65>{{
    {"atom", A_ATOM, ATOM_T},
    {"atoms", A_ATOMS, GET_T},
    {"baseurl", A_BASEURL, GETSET_T},
    {"browser", A_BROWSER, INDEXED_SET_T},
    {"dialogscaling", A_ZERO_SET, GETSET_I},
    {"referencepoint", A_ZERO_SET, GETSET_I},
    {"referencex", A_ZERO_SET, GETSET_I},
    {"referencey", A_ZERO_SET, GETSET_I},
    {"scalefactor", A_ZERO_SET, A_GET | A_SET | A_INT | A_STRING},
    {"helpbaseurl", A_HELPBASEURL, GETSET_T},
    {"id", A_ID, GET_T},
    {"logoicon", A_LOGOICON, GETSET_T},
    {"maximize", A_MAXIMIZE, GETSET_I},
    {"mousebutton", A_MOUSEBUTTON, GET_I},
    {"mouseclickcount", A_MOUSECLICKCOUNT, GET_I},
    {"mousemodkeys", A_MOUSEMODKEYS, GET_I},
    {"sid", A_SID, GET_I},
    {"startatom", A_STARTATOM, ATOM_T},
    {"startatoms", A_STARTATOMS, GET_T},
    {"printername", A_PRINTERNAME, GETSET_T},
    {"printers", A_PRINTERS, GET_T},
    {"serial", A_SERIAL, GETSET_I},
    {"expires", A_EXPIRES, GETSET_I},
    {"rulekey", A_RULEKEY, GET_I},
    {"lastnotify", A_LASTNOTIFY, GET_T},
    {"name", A_NAME, GET_T},
    {"quitrule", A_QUITRULE, GETSET_I},
    {"quitstatus", A_QUITSTATUS, GETSET_I},
    {"quittimeout", A_QUITTIMEOUT, GETSET_I},
    {"windowfeature", A_WINDOWFEATURE, A_GET | A_SET | A_INDEX | A_STRING},
    {"authpassword", A_EMPTY_TEXT, GET_T},
    {"printerlasterror", A_EMPTY_TEXT, GET_T},
    {"extcharset", A_EMPTY_TEXT, GETSET_T},
    {"snap", A_ZERO, GETSET_I},
    {"xraster", A_ZERO, GETSET_I},
    {"yraster", A_ZERO, GETSET_I},
    {"enableajax", A_ZERO, GETSET_I},
    {"enablesnap", A_ZERO, GETSET_I},
    {"selonfocus", A_ZERO, GETSET_I},
    {"popupborder", A_ZERO, GETSET_I},
    {"ruleonchange", A_ZERO, GETSET_I},
    {"dialog_scroll", A_ZERO, GETSET_I},
    {"snapadjustsize", A_ZERO, GETSET_I},
    {"dialog_w_overlap", A_ZERO, GETSET_I},
    {"dialog_h_overlap", A_ZERO, GETSET_I},
    {"clipboardcontextmenu", A_CLIPBOARDCONTEXTMENU, GETSET_T},
    {"enablemaximize", A_ENABLEMAXIMIZE, GETSET_I},
    {"enablereference", A_ENABLEREFERENCE, GETSET_I},
    {"enablescalefactor", A_ENABLESCALEFACTOR, GETSET_I},
    {"dnsname", A_DNSNAME, GET_T},
    {"remotename", A_REMOTENAME, GET_T},
    {"ipaddress", A_IPADDRESS, GET_T},
    {"remoteaddr", A_REMOTEADDR, GET_T},
    {"remoteport", A_REMOTEPORT, GET_T},
    {"authlogin", A_AUTHLOGIN, GET_T},
    {"username", A_USERNAME, GET_T},
    {"useragent", A_USERAGENT, GET_T},
    {"useragentstring", A_USERAGENTSTRING, GET_T},
    {"useragentversion", A_USERAGENTVERSION, GET_T},
    {"useragentvmajor", A_USERAGENTVMAJOR, GET_T},
    {"useragentvminor", A_USERAGENTVMINOR, GET_T},
    {"start", A_START, INDEXED_SET_T},
    {"beep", A_BEEP, A_SET | A_INT | A_STRING},
    {"sound", A_SOUND, SET_T},
    {"returnlcase", A_RETURNLCASE, GETSET_I},
}});

// The part is always an app_part, because app_init installs one before any slot can run, so no
// check is made here.
app_part &part(obj *o) { return *static_cast<app_part *>(o->part.get()); }

// A null pointer becomes an empty view. Callers can then compare, assign and store index and text
// without checking for null first.
std::string_view index_of(const rq *r) { return std::string_view(r->index_p ? r->index_p : "", r->index_l); }
std::string_view text_of(const rq *r) { return std::string_view(r->v.v.s.p ? r->v.v.s.p : "", r->v.v.s.l); }

// What the browser needs to know at once goes in a message of its own.
// Without a buffer (no DLG request) it goes with the next draw.
int send_now(ssn *s, rq *r)
{
    // dlg_draw_dialog writes into r->send at once, so a one-shot such as a browser URL or a beep
    // leaves with this reply. Without a buffer the one-shot stays set in the part until a later
    // draw sends it.
    return r->send ? dlg_draw_dialog(s, nullptr, nullptr, r->send, false) : DLG_OK;
}

int app_init(ssn *s, obj *o)
{
    // nothrow new turns an allocation failure into DLG_E_MEMORY instead of an exception. Once
    // reset, o->part owns the part, so app_destroy frees it even if a later step fails.
    app_part *p = new (std::nothrow) app_part;
    if (!p)
        return DLG_E_MEMORY;
    o->part.reset(p);
    const app *a = s->app.get();
    // A session without an app configuration keeps the defaults: no enable flags and an empty logo
    // icon.
    if (!a)
        return DLG_OK;
    if (a->options & APP_OPT_ENABLE_MAXIMIZE)
        p->flags |= APP_F_ENABLEMAXIMIZE;
    if (a->options & APP_OPT_ENABLE_REFERENCE)
        p->flags |= APP_F_ENABLEREFERENCE;
    if (a->options & APP_OPT_ENABLE_SCALEFACTOR)
        p->flags |= APP_F_ENABLESCALEFACTOR;
    try {
        p->logoicon.assign(a->logo_icon.view());
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    // Atoms an earlier session left for this application.
    ua_shared sh(s);
    // The shared data may be absent. The first hand-over whose key equals this application's id,
    // ignoring case, is moved into the ordinary atoms and then erased, so only one session takes
    // each table. The break is required because erase invalidates the iterator.
    if (ua_dlg_data *d = sh.data()) {
        for (auto it = d->start_atoms.begin(); it != d->start_atoms.end(); ++it)
            if (srv_ieq(it->first, a->app_id.view())) {
                p->atoms = std::move(it->second);
                d->start_atoms.erase(it);
                break;
            }
    }
    return DLG_OK;
}

void app_destroy(ssn *, obj *o) { o->part.reset(); }

// Only plug-in classes may be placed under the Application: the name must be "plugin." followed by
// at least one more character. "plugin." alone fails the size test, and an out-of-range class id
// is refused.
int app_accept_child(ssn *s, obj *, uint32_t child_class)
{
    if (child_class >= s->dlg->classes.size())
        return DLG_E_PLACE;
    std::string_view n = s->dlg->classes[child_class]->name;
    return n.size() > 7 && n.substr(0, 7) == "plugin." ? DLG_OK : DLG_E_PLACE;
}

// The index names the atom. An integer value is stored as an integer and any other type as text; a
// null text is stored as empty. A request without an index is refused with DLG_E_ATTRIBUTE.
int set_atom(atom_table &t, rq *r)
{
    if (!r->has_index)
        return DLG_E_ATTRIBUTE;
    if (r->v.type == T_INT)
        t.set_int(index_of(r), r->v.v.i);
    else
        t.set_text(index_of(r), text_of(r));
    return DLG_OK;
}

int get_atom(const atom_table &t, rq *r)
{
    if (!r->has_index)
        return DLG_E_ATTRIBUTE;
    // An unknown atom is not an error. The answer is an empty val.
    const atom_table::value *v = t.find(index_of(r));
    if (!v) {
        r->v = val{};
        return DLG_OK;
    }
    // The stored type decides the type of the answer, so an atom set as 5 reads back as an integer
    // and one set as "5" reads back as text.
    if (const int32_t *i = std::get_if<int32_t>(v))
        return app_answer_int(r, *i);
    return app_answer_text(r, std::get<std::string>(*v));
}

// The configured value of a window feature ("name=value" entries), empty
// when the name is not configured.
std::string_view configured_feature(const ssn *s, std::string_view name)
{
    // Entries have the form "name=value", and names are compared ignoring case; the first matching
    // entry wins. An entry without "=" uses the whole text as its name and yields an empty value,
    // the same as a name that is not configured. Lengths are compared before srv_ieq is called.
    if (!s->app)
        return {};
    for (const app_text &t : s->app->window_features) {
        std::string_view e = t.view();
        size_t eq = e.find('=');
        std::string_view n = e.substr(0, eq);
        if (n.size() == name.size() && srv_ieq(n, name))
            return eq == std::string_view::npos ? std::string_view() : e.substr(eq + 1);
    }
    return {};
}

window_feature *find_feature(app_part &p, std::string_view name)
{
    for (window_feature &f : p.features)
        if (f.name.size() == name.size() && srv_ieq(f.name, name))
            return &f;
    return nullptr;
}

// Overrides only accumulate. Example: with "width=800" configured, setting width to 800 stores
// nothing; setting 900 adds a changed entry and sets APP_C_FEATURES. Setting 800 again after that
// updates the existing entry and marks it for sending. A new unconfigured name set to "" is not
// stored.
int set_feature(ssn *s, app_part &p, rq *r)
{
    if (!r->has_index)
        return DLG_E_ATTRIBUTE;
    std::string_view name = index_of(r), value = text_of(r);
    if (window_feature *f = find_feature(p, name)) {
        if (f->value == value)
            return DLG_OK;
        f->value.assign(value);
        f->changed = true;
        p.change |= APP_C_FEATURES;
        return DLG_OK;
    }
    if (configured_feature(s, name) == value)
        return DLG_OK;
    // The list is capped at APP_FEATURES_MAX entries. One more distinct name is refused with
    // DLG_E_PROTOCOL.
    if (p.features.size() >= APP_FEATURES_MAX)
        return DLG_E_PROTOCOL;
    p.features.push_back(window_feature{std::string(name), std::string(value), true});
    p.change |= APP_C_FEATURES;
    return DLG_OK;
}

// The text is the application id and the index is the target, which may be empty. The id must be
// non-empty, contain no ':', the configuration must be loaded, and app_check must return 1;
// otherwise DLG_E_VALUE is returned and nothing is recorded.
int set_start(ssn *s, app_part &p, rq *r)
{
    std::string_view id = text_of(r);
    if (id.empty() || id.find(':') != std::string_view::npos || !g_conf ||
        app_check(g_conf, id, nullptr, nullptr, -1) != 1)
        return DLG_E_VALUE;
    p.start_id.emplace(id);
    p.start_target.emplace(index_of(r));
    return send_now(s, r);
}

// ---------------------------------------------------------------- the browser's connection

// The address part of a peer text ("host:port", "[v6]:port").
std::string_view peer_address(std::string_view peer)
{
    if (!peer.empty() && peer[0] == '[') {
        size_t e = peer.find(']');
        return e == std::string_view::npos ? peer : peer.substr(0, e + 1);
    }
    size_t c = peer.find(':');
    return c == std::string_view::npos ? peer : peer.substr(0, c);
}

// "[::1]:80" gives "80", "[::1]" gives "", and "host:80" gives "80". Only the text after the first
// ':' (or after "]:") is taken.
std::string_view peer_port(std::string_view peer)
{
    size_t at;
    if (!peer.empty() && peer[0] == '[') {
        at = peer.find("]:");
        return at == std::string_view::npos ? std::string_view() : peer.substr(at + 2);
    }
    at = peer.find(':');
    return at == std::string_view::npos ? std::string_view() : peer.substr(at + 1);
}

// Without a live connection the answer is empty. Brackets are removed before the look-up, so
// "[::1]:80" is looked up as "::1", and app_host_name answers with the name or with that address.
std::string host_name(ssn *s)
{
    conn *c = s->conn_ws;
    if (!c || c->has(CONN_CLOSED))
        return {};
    std::string_view addr = peer_address(c->peer);
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
        addr = addr.substr(1, addr.size() - 2);
    if (addr.empty())
        return {};
    return app_host_name(s, addr);
}

struct ua_version {
    bool known = false;
    std::string v;
};

// The version is known only when the classifier found one in the User-Agent text. known stays
// false for an empty or missing User-Agent.
ua_version browser_version(const ssn *s)
{
    ua_version out;
    if (!s->ua || s->ua->user_agent.empty())
        return out;
    http_ua_info i;
    http_ua_classify(s->ua->user_agent.c_str(), s->ua->user_agent.size(), &i);
    if (!i.browser_version)
        return out;
    out.known = true;
    out.v.assign(i.browser_version, i.browser_version_len);
    return out;
}

// A '_' between two digits becomes '.', and the text is then cut before the second '.'. Examples:
// "10_15_7" becomes "10.15.7" and then "10.15"; "118.0.1" becomes "118.0"; "5" stays "5". The loop
// skips the first and last byte, so each '_' it tests has neighbours on both sides.
std::string dotted_major_minor(std::string v)
{
    for (size_t i = 1; i + 1 < v.size(); i++)
        if (v[i] == '_' && v[i - 1] >= '0' && v[i - 1] <= '9' && v[i + 1] >= '0' && v[i + 1] <= '9')
            v[i] = '.';
    size_t first = v.find('.');
    if (first != std::string::npos) {
        size_t second = v.find('.', first + 1);
        if (second != std::string::npos)
            v.resize(second);
    }
    return v;
}

// Serves the connection and browser facts that app_get does not handle itself. Any other id gives
// DLG_E_ATTRIBUTE, which is how unknown names are refused.
int get_browser(ssn *s, rq *r, uint32_t id)
{
    switch (id) {
    case A_DNSNAME:
    case A_REMOTENAME: return app_answer_text(r, host_name(s));
    case A_IPADDRESS:
    case A_REMOTEADDR: return app_answer_text(r, s->conn_ws ? peer_address(s->conn_ws->peer) : std::string_view());
    case A_REMOTEPORT: return app_answer_text(r, s->conn_ws ? peer_port(s->conn_ws->peer) : std::string_view());
    case A_USERAGENT: {
        // When no User-Agent is present the info is left unclassified, and the answer falls back
        // to "unknown".
        http_ua_info i;
        if (s->ua && !s->ua->user_agent.empty())
            http_ua_classify(s->ua->user_agent.c_str(), s->ua->user_agent.size(), &i);
        return app_answer_text(r, i.browser ? std::string_view(i.browser, i.browser_len) : "unknown");
    }
    case A_USERAGENTSTRING: return app_answer_text(r, s->ua ? s->ua->user_agent.view() : std::string_view());
    case A_USERAGENTVERSION: {
        ua_version v = browser_version(s);
        return app_answer_text(r, v.known ? dotted_major_minor(v.v) : std::string("unknown"));
    }
    case A_USERAGENTVMAJOR: {
        ua_version v = browser_version(s);
        if (!v.known)
            return app_answer_text(r, "unknown");
        // The major part is the text before the first '.' or '_': "10_15_7" gives "10", and a
        // version without either gives the whole text.
        return app_answer_text(r, std::string_view(v.v).substr(0, v.v.find_first_of("._")));
    }
    case A_USERAGENTVMINOR: {
        ua_version v = browser_version(s);
        if (!v.known)
            return app_answer_text(r, "unknown");
        // "10_15_7" gives "15", "118.0.1" gives "0", and "118" gives an empty answer, not
        // "unknown".
        size_t a = v.v.find_first_of("._");
        if (a == std::string::npos)
            return app_answer_text(r, "");
        std::string_view rest = std::string_view(v.v).substr(a + 1);
        return app_answer_text(r, rest.substr(0, rest.find_first_of("._")));
    }
    default: return DLG_E_ATTRIBUTE;
    }
}

}  // namespace

int app_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    app_part &p = part(o);
    app *a = s->app.get();
    // v is 0 for any value that is not an integer, so text sent to an integer attribute acts as 0.
    const int32_t v = r->v.type == T_INT ? r->v.v.i : 0;
    // assign and emplace may throw bad_alloc, which is answered with DLG_E_MEMORY. Most changes
    // only set change bits and reach the browser with the next APPLICATION STATE.
    try {
        switch (id) {
        case A_ATOM: return set_atom(p.atoms, r);
        case A_STARTATOM: return set_atom(p.start_atoms, r);
        case A_BASEURL:
            p.baseurl.assign(text_of(r));
            p.change |= APP_C_BASEURL;
            return DLG_OK;
        case A_HELPBASEURL:
            p.helpbaseurl.assign(text_of(r));
            p.change |= APP_C_HELPBASEURL;
            return DLG_OK;
        case A_BROWSER:
            p.browser_url.emplace(text_of(r));
            p.browser_target.emplace(index_of(r));
            return send_now(s, r);
        case A_LOGOICON: p.logoicon.assign(text_of(r)); return DLG_OK;
        case A_MAXIMIZE: app_set_maximize(s, v != 0); return DLG_OK;
        case A_SERIAL:
            // serial can only be raised: setting 5 while it is 10 leaves 10. Combined with the
            // increment on each read, values handed out do not repeat until it wraps.
            if (v > p.serial)
                p.serial = v;
            return DLG_OK;
        case A_EXPIRES:
            // The value is validated even without an app configuration, so an invalid value is
            // refused in that case too. A valid one is kept only when an app exists.
            if (v < 0)
                return DLG_E_VALUE;
            if (a)
                a->idle_timeout = v;
            return DLG_OK;
        case A_QUITRULE:
            if (v < 0)
                return DLG_E_VALUE;
            if (a)
                a->quit_rule = v;
            return DLG_OK;
        case A_QUITSTATUS:
            // 0 or at least 650 is accepted. 649 gives DLG_E_VALUE and 650 is stored.
            if (v < 0 || (v > 0 && v < 650))
                return DLG_E_VALUE;
            if (a)
                a->quit_status = v;
            return DLG_OK;
        case A_QUITTIMEOUT:
            if (v <= 0)
                return DLG_E_VALUE;
            if (a)
                a->quit_timeout = v;
            return DLG_OK;
        case A_WINDOWFEATURE: return set_feature(s, p, r);
        case A_ENABLEMAXIMIZE:
        case A_ENABLEREFERENCE:
        case A_ENABLESCALEFACTOR: {
            // One case handles all three flags: a non-zero value sets the matching bit and 0
            // clears it.
            const uint16_t bit = id == A_ENABLEMAXIMIZE    ? APP_F_ENABLEMAXIMIZE
                                 : id == A_ENABLEREFERENCE ? APP_F_ENABLEREFERENCE
                                                           : APP_F_ENABLESCALEFACTOR;
            p.flags = static_cast<uint16_t>(v != 0 ? p.flags | bit : p.flags & ~bit);
            return DLG_OK;
        }
        case A_START: return set_start(s, p, r);
        case A_BEEP:
            // APP_F_BEEP is a one-shot. write_state clears it when it writes the beep entry.
            p.flags |= APP_F_BEEP;
            return send_now(s, r);
        case A_SOUND:
            p.sound.emplace(text_of(r));
            return send_now(s, r);
        case A_RETURNLCASE: {
            dlg_state &d = *s->dlg;
            // Both bits are cleared first, so the value replaces the setting: 1 lowers paths only,
            // 2 lowers classes only, 3 lowers both and 0 lowers neither.
            d.flags = static_cast<uint16_t>(d.flags & ~(DLG_F_LOWER_PATHS | DLG_F_LOWER_CLASSES));
            if (v & 1)
                d.flags |= DLG_F_LOWER_PATHS;
            if (v & 2)
                d.flags |= DLG_F_LOWER_CLASSES;
            return DLG_OK;
        }
        case A_ZERO_SET:
        case A_PRINTERNAME:
        case A_EMPTY_TEXT:
        case A_ZERO:
        // These names are accepted and ignored. app_get answers them with fixed values or, for
        // printername, with the configured name.
        case A_CLIPBOARDCONTEXTMENU: return DLG_OK;
        default: return DLG_E_ATTRIBUTE;
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
}

int app_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    app_part &p = part(o);
    const app *a = s->app.get();
    try {
        switch (id) {
        case A_ATOM: return get_atom(p.atoms, r);
        case A_STARTATOM: return get_atom(p.start_atoms, r);
        case A_ATOMS: return app_answer_text(r, p.atoms.names());
        case A_STARTATOMS: return app_answer_text(r, p.start_atoms.names());
        case A_BASEURL: return app_answer_text(r, p.baseurl);
        case A_HELPBASEURL: return app_answer_text(r, p.helpbaseurl);
        case A_ID: return app_answer_text(r, o->name);
        case A_LOGOICON: return app_answer_text(r, p.logoicon);
        case A_MAXIMIZE: return app_answer_int(r, (p.flags & APP_F_MAXIMIZE) ? 1 : 0);
        case A_MOUSEBUTTON: return app_answer_int(r, p.ev.mousebutton);
        case A_MOUSECLICKCOUNT: return app_answer_int(r, p.ev.mouseclickcount);
        case A_MOUSEMODKEYS: return app_answer_int(r, p.ev.mousemodkeys);
        case A_RULEKEY: return app_answer_int(r, p.ev.rulekey);
        case A_SID: return app_answer_int(r, static_cast<int32_t>(s->serial));
        case A_PRINTERNAME:
        case A_PRINTERS: {
            // The configured printer name, or "PDF" when there is none. printers adds a newline,
            // giving a list of one newline-terminated name.
            std::string n(a && !a->printer_name.empty() ? a->printer_name.view() : "PDF");
            if (id == A_PRINTERS)
                n += '\n';
            return app_answer_text(r, n);
        }
        case A_SERIAL: {
            // Reading hands out the current value and advances it: a serial of 10 answers 10 and
            // leaves 11.
            const int32_t n = p.serial;
            // Wraps from the largest value to the smallest, never overflowing.
            p.serial = static_cast<int32_t>(static_cast<uint32_t>(n) + 1u);
            return app_answer_int(r, n);
        }
        case A_EXPIRES: return app_answer_int(r, a ? a->idle_timeout : 0);
        case A_QUITRULE: return app_answer_int(r, a ? a->quit_rule : 0);
        case A_QUITSTATUS: return app_answer_int(r, a ? a->quit_status : 0);
        case A_QUITTIMEOUT: return app_answer_int(r, a ? a->quit_timeout : 0);
        case A_LASTNOTIFY: return app_answer_text(r, p.lastnotify ? *p.lastnotify : std::string());
        case A_NAME: {
            std::string_view id_text = a ? a->app_id.view() : std::string_view();
            // Only the id up to its first ':' is answered: "demo:2" gives "demo", and an id
            // without ':' is given whole.
            return app_answer_text(r, id_text.substr(0, id_text.find(':')));
        }
        case A_WINDOWFEATURE: {
            if (!r->has_index)
                return DLG_E_ATTRIBUTE;
            // The session's override comes first, then the configured value, then empty.
            if (const window_feature *f = find_feature(p, index_of(r)))
                return app_answer_text(r, f->value);
            return app_answer_text(r, configured_feature(s, index_of(r)));
        }
        case A_EMPTY_TEXT:
        case A_CLIPBOARDCONTEXTMENU: return app_answer_text(r, "");
        case A_ZERO_SET:
        case A_ZERO: return app_answer_int(r, 0);
        case A_ENABLEMAXIMIZE: return app_answer_int(r, (p.flags & APP_F_ENABLEMAXIMIZE) ? 1 : 0);
        case A_ENABLEREFERENCE: return app_answer_int(r, (p.flags & APP_F_ENABLEREFERENCE) ? 1 : 0);
        case A_ENABLESCALEFACTOR: return app_answer_int(r, (p.flags & APP_F_ENABLESCALEFACTOR) ? 1 : 0);
        case A_AUTHLOGIN:
        case A_USERNAME: return app_answer_text(r, a ? a->login.view() : std::string_view());
        case A_RETURNLCASE:
            // Encodes the setting made through returnlcase: bit 1 for lowered paths and bit 2 for
            // lowered classes.
            return app_answer_int(r, ((s->dlg->flags & DLG_F_LOWER_PATHS) ? 1 : 0) |
                                         ((s->dlg->flags & DLG_F_LOWER_CLASSES) ? 2 : 0));
        default: return get_browser(s, r, id);
        }
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
}

const cls c_application{"Application", C_NO_COMMON | C_CONTAINER, app_attrs,
                        {app_init, app_destroy, nullptr, app_accept_child, nullptr, nullptr, app_set, app_get}};

app_part *app_of(const ssn *s)
{
    if (!s->dlg)
        return nullptr;
    // The recorded application id is tried first, and a scan of the top-level objects for
    // CLS_APPLICATION is the fallback. dynamic_cast gives null when the object has no app_part
    // yet.
    obj *o = s->dlg->application_id ? dlg_obj_by_id(s, s->dlg->application_id) : nullptr;
    if (!o) {
        for (const auto &t : s->dlg->top)
            if (t->class_id == CLS_APPLICATION) {
                o = t.get();
                break;
            }
    }
    return o ? dynamic_cast<app_part *>(o->part.get()) : nullptr;
}

uint16_t app_flags(const ssn *s)
{
    const app_part *p = app_of(s);
    // Only the maximize and the three enable bits are passed on. APP_F_BEEP stays internal.
    return p ? static_cast<uint16_t>(p->flags & (APP_F_MAXIMIZE | APP_F_ENABLEMAXIMIZE | APP_F_ENABLEREFERENCE |
                                                 APP_F_ENABLESCALEFACTOR))
             : 0;
}

void app_set_maximize(ssn *s, bool on)
{
    // Without an Application object, the call does nothing.
    if (app_part *p = app_of(s))
        p->flags = static_cast<uint16_t>(on ? p->flags | APP_F_MAXIMIZE : p->flags & ~APP_F_MAXIMIZE);
}

app_event app_event_get(const ssn *s)
{
    const app_part *p = app_of(s);
    return p ? p->ev : app_event{};
}

void app_event_set(ssn *s, const app_event &e)
{
    if (app_part *p = app_of(s))
        p->ev = e;
}

int app_set_lastnotify(ssn *s, std::optional<std::string_view> text)
{
    // Without an Application object, the call succeeds and stores nothing. A null optional clears
    // the value, so lastnotify then reads as empty.
    app_part *p = app_of(s);
    if (!p)
        return DLG_OK;
    try {
        if (text)
            p->lastnotify.emplace(*text);
        else
            p->lastnotify.reset();
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return DLG_OK;
}

int app_message(ssn *s, std::string_view text, srv_buf_ptr *b)
{
    // The message is stored first and then drawn at once into b, where write_state emits it and
    // clears it.
    app_part *p = app_of(s);
    if (!p)
        return DLG_E_NO_OBJECT;
    try {
        p->message.emplace(text);
    } catch (const std::bad_alloc &) {
        return DLG_E_MEMORY;
    }
    return dlg_draw_dialog(s, nullptr, nullptr, b, false);
}

bool app_url_absolute(std::string_view url)
{
    if (!url.empty() && url[0] == '/')
        return true;
    size_t i = 0;
    while (i < url.size() && ((url[i] >= 'a' && url[i] <= 'z') || (url[i] >= 'A' && url[i] <= 'Z') ||
                              (url[i] >= '0' && url[i] <= '9') || url[i] == '_'))
        i++;
    return i > 0 && i < url.size() && url[i] == ':';
}

// ---------------------------------------------------------------- APPLICATION STATE

namespace {

std::string effective_url(std::string_view app_value, std::string_view sys_value)
{
    if (app_url_absolute(app_value))
        return std::string(app_value);
    std::string out(sys_value);
    out += app_value;
    return out;
}

// Writes the record; false when the buffer could not grow.
bool write_state(ssn *s, sys_part &sp, app_part &ap, srv_buf_ptr &b)
{
    // Both helpers report success as true. Once ok is false, each later && skips writing, so
    // nothing is appended after a failure.
    auto u = [&b](uint32_t v) { return varint_put(b, v) == 0; };
    auto str = [&b](std::string_view t) { return wsstr_put_n(b, t.data(), t.size()) == 0; };
    // The record is the record type, then entries of a varint tag (101 to 113) followed by their
    // values, then 0. The one-shots and feature marks below are cleared whether or not their
    // entries could be written.
    bool ok = u(WS_REC_APP_STATE);
    if (ok && (sp.change & SYS_C_POPUP))
        ok = u(101) && u(sp.flags & SYS_F_POPUP);
    if (ok && (ap.change & APP_C_BASEURL))
        ok = u(102) && str(effective_url(ap.baseurl, sp.baseurl));
    if (ok && (ap.change & APP_C_HELPBASEURL))
        ok = u(103) && str(effective_url(ap.helpbaseurl, sp.helpbaseurl));
    // Each changed feature becomes one 104 entry with its name and value, and its mark is cleared.
    if (ap.change & APP_C_FEATURES)
        for (window_feature &f : ap.features)
            if (f.changed) {
                f.changed = false;
                ok = ok && u(104) && str(f.name) && str(f.value);
            }
    if (ap.flags & APP_F_BEEP) {
        ap.flags = static_cast<uint16_t>(ap.flags & ~APP_F_BEEP);
        ok = ok && u(112);
    }
    if (ap.sound) {
        ok = ok && u(113) && str(*ap.sound);
        ap.sound.reset();
    }
    // The layout is sent as a sum: inline counts 1, max 2 and dialog 4. Inline together with
    // dialog is sent as 5.
    if (ok && (sp.change & SYS_C_LAYOUT))
        ok = u(105) && u(((sp.flags & SYS_F_INLINE) ? 1 : 0) + ((sp.flags & SYS_F_MAX) ? 2 : 0) +
                         ((sp.flags & SYS_F_DIALOG) ? 4 : 0));
    if (ok && (sp.change & SYS_C_NOTIFYBUSY))
        ok = u(106) && u((sp.flags & SYS_F_NOTIFYBUSY) ? 1 : 0);
    if (ok && (sp.change & SYS_C_TYPEAHEAD))
        ok = u(107) && u((sp.flags & SYS_F_TYPEAHEAD) ? 1 : 0);
    if (ap.browser_url) {
        ok = ok && u(108) && str(*ap.browser_url) && str(ap.browser_target ? *ap.browser_target : std::string());
        ap.browser_url.reset();
        ap.browser_target.reset();
    }
    if (ap.message) {
        ok = ok && u(109) && str(*ap.message);
        ap.message.reset();
    }
    if (ap.start_id) {
        ok = ok && u(110) && str(*ap.start_id) && str(ap.start_target ? *ap.start_target : std::string());
        // The next session of that application takes the start atoms over.
        if (!ap.start_atoms.empty() && !(sp.change & SYS_C_STARTING)) {
            try {
                ua_shared sh(s);
                if (ua_dlg_data *d = sh.data())
                    d->start_atoms.emplace_back(*ap.start_id, ap.start_atoms);
            } catch (const std::bad_alloc &) {
                // Running out of memory here is only logged; the start entry is still written.
                gdebug_msg('D', 0, "[%u] out of memory handing start atoms over", s->serial);
            }
        }
        ap.start_id.reset();
        ap.start_target.reset();
    }
    if (sp.activate) {
        ok = ok && u(111) && str(*sp.activate);
        sp.activate.reset();
    }
    // The 0 tag ends the record.
    return ok && u(0);
}

}  // namespace

// Returns DLG_OK without writing when either part is missing. A failed write is reported as
// DLG_E_MEMORY.
int app_state_put(ssn *s, dctx *c, bool full)
{
    sys_part *sp = sys_of(s);
    app_part *ap = app_of(s);
    if (!sp || !ap)
        return DLG_OK;
    // After a full reset, the browser receives the URLs, the System settings and every feature
    // override again.
    if (full) {
        // The browser starts over: everything it keeps is sent again.
        ap->change |= APP_C_BASEURL | APP_C_HELPBASEURL;
        sp->change |= SYS_C_POPUP | SYS_C_LAYOUT | SYS_C_NOTIFYBUSY | SYS_C_TYPEAHEAD;
        if (!ap->features.empty()) {
            ap->change |= APP_C_FEATURES;
            for (window_feature &f : ap->features)
                f.changed = true;
        }
    } else {
        // The sent URL combines the system base with a relative application value. A change of the
        // system base therefore resends the application URL only when that value is relative.
        if ((sp->change & SYS_C_BASEURL) && !app_url_absolute(ap->baseurl))
            ap->change |= APP_C_BASEURL;
        if ((sp->change & SYS_C_HELPBASEURL) && !app_url_absolute(ap->helpbaseurl))
            ap->change |= APP_C_HELPBASEURL;
    }
    // The system URL bits count only through the application bits set above. Without any pending
    // entry no record is written, not even the bare record type.
    const bool any = (ap->change & (APP_C_BASEURL | APP_C_HELPBASEURL | APP_C_FEATURES)) ||
                     (sp->change & (SYS_C_POPUP | SYS_C_LAYOUT | SYS_C_NOTIFYBUSY | SYS_C_TYPEAHEAD)) ||
                     ap->browser_url || ap->message || ap->start_id || (ap->flags & APP_F_BEEP) || ap->sound ||
                     sp->activate;
    int st = DLG_OK;
    if (any && !write_state(s, *sp, *ap, *c->b))
        st = DLG_E_MEMORY;
    // Change bits are cleared whether or not the write succeeded.
    ap->change = 0;
    // Only SYS_C_STARTING survives, so start atoms keep being withheld from hand-over while a
    // start set through the System object is pending.
    sp->change &= SYS_C_STARTING;
    return st;
}
