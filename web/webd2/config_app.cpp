// Application configuration: reading the application file, resolved copies,
// the access and port checks, and the session-side setters of a copy.
#include "web/webd2/config_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv_text.h"

// ---------------------------------------------------------------- texts

app_text &app_text::operator=(const app_text &o)
{
    // Copies the text through assign, which builds the new buffer before wiping the old one, then
    // copies the literal flag as well. Assigning a text to itself changes nothing.
    if (this != &o) {
        assign(o.view());
        literal_ = o.literal_;
    }
    return *this;
}

// The source keeps no buffer after the move and gets len_ 0 and literal_ false, so it reads as an
// empty, non-literal text and its own clear has nothing to wipe.
app_text::app_text(app_text &&o) noexcept : buf_(std::move(o.buf_)), len_(o.len_), literal_(o.literal_)
{
    o.len_ = 0;
    o.literal_ = false;
}

app_text &app_text::operator=(app_text &&o) noexcept
{
    if (this != &o) {
        // clear runs first so the target's old bytes are wiped before the unique_ptr assignment
        // frees them; taking the buffer directly would free them unwiped.
        clear();
        buf_ = std::move(o.buf_);
        len_ = o.len_;
        literal_ = o.literal_;
        o.len_ = 0;
        o.literal_ = false;
    }
    return *this;
}

void app_text::assign(std::string_view v)
{
    // An empty value leaves no buffer at all (buf_ null, len_ 0) rather than a one-byte
    // allocation.
    if (v.empty()) {
        clear();
        return;
    }
    // Built aside first: v may be a part of this text.
    std::unique_ptr<char[]> n(new char[v.size() + 1]);
    // The copy gets size + 1 bytes so the text stays NUL-terminated for c_str users; for example
    // "abc" takes 4 bytes.
    memcpy(n.get(), v.data(), v.size());
    n[v.size()] = 0;
    // The old contents are wiped only now, after the copy, so a view into this same text is still
    // readable while it is copied.
    clear();
    buf_ = std::move(n);
    len_ = v.size();
}

void app_text::reset(size_t n)
{
    clear();
    if (n == 0)
        return;
    // The () zero-fills all n + 1 bytes, so the text reads as n NUL bytes and stays terminated
    // until the caller writes into it.
    buf_.reset(new char[n + 1]());
    len_ = n;
}

void app_text::clear()
{
    if (buf_) {
        // len_ + 1 covers the whole allocation, terminator included, matching the n + 1 bytes that
        // assign and reset allocate.
        explicit_bzero(buf_.get(), len_ + 1);
        buf_.reset();
    }
    len_ = 0;
}

// ---------------------------------------------------------------- helpers

namespace {

// The part of an entry "name=value" before its first "=".
std::string_view entry_name(std::string_view entry)
{
    // find gives npos when there is no "=", and substr(0, npos) keeps the whole entry: "LANG=C"
    // gives "LANG", "FOO" gives "FOO".
    return entry.substr(0, entry.find('='));
}


// ---------------------------------------------------------------- item tables

struct str_item {
    // The item name matched with srv_ieq, the app text it fills, and the APP_SET_ bit that
    // read_item records in set_mask. inherit_text uses that bit to choose between a record and the
    // default.
    const char *name;
    app_text app::*field;
    uint32_t bit;
};

// Scanned in order by read_item. DlgPort is in neither inherit mask, so a copy gets a DlgPort only
// from the port of a port id in build_copy.
const str_item str_items[] = {
    {"Title", &app::title, APP_SET_TITLE},
    {"GroupList", &app::group_list, APP_SET_GROUP_LIST},
    {"DlgPort", &app::dlg_port, APP_SET_DLG_PORT},
    {"Server", &app::server, APP_SET_SERVER},
    {"Login", &app::login, APP_SET_LOGIN},
    {"Password", &app::password, APP_SET_PASSWORD},
    {"LoginDomain", &app::login_domain, APP_SET_LOGIN_DOMAIN},
    {"StartDir", &app::start_dir, APP_SET_START_DIR},
    {"Driver", &app::driver, APP_SET_DRIVER},
    {"Locale", &app::locale, APP_SET_LOCALE},
    {"CssClass", &app::css_class, APP_SET_CSS_CLASS},
    {"BaseURL", &app::base_url, APP_SET_BASE_URL},
    {"HelpBaseURL", &app::help_base_url, APP_SET_HELP_BASE_URL},
    {"LogoIcon", &app::logo_icon, APP_SET_LOGO_ICON},
    {"PopupPosition", &app::popup_position, APP_SET_POPUP_POSITION},
    {"Layout", &app::layout, APP_SET_LAYOUT},
    {"DefaultFontFace", &app::default_font_face, APP_SET_DEFAULT_FONT_FACE},
    {"DefaultFontSize", &app::default_font_size, APP_SET_DEFAULT_FONT_SIZE},
    {"FontSizeFactor", &app::font_size_factor, APP_SET_FONT_SIZE_FACTOR},
    {"ArgEnvAccept", &app::arg_env_accept, APP_SET_ARG_ENV_ACCEPT},
    {"ArgEnvPrefix", &app::arg_env_prefix, APP_SET_ARG_ENV_PREFIX},
    {"ArgAtomAccept", &app::arg_atom_accept, APP_SET_ARG_ATOM_ACCEPT},
    {"ArgAtomPrefix", &app::arg_atom_prefix, APP_SET_ARG_ATOM_PREFIX},
    {"PrinterName", &app::printer_name, APP_SET_PRINTER_NAME},
    {"TLSCAFile", &app::tls_ca_file, APP_SET_TLS_CA_FILE},
};

// Items a copy for an application started by the start service inherits.
const uint32_t inherit_start_items = APP_SET_GROUP_LIST | APP_SET_SERVER | APP_SET_LOGIN | APP_SET_PASSWORD |
                                     APP_SET_LOGIN_DOMAIN | APP_SET_START_DIR | APP_SET_ARG_ENV_ACCEPT |
                                     APP_SET_ARG_ENV_PREFIX | APP_SET_TLS_CA_FILE;
// Items every copy inherits.
const uint32_t inherit_items = APP_SET_TITLE | APP_SET_DRIVER | APP_SET_LOCALE | APP_SET_CSS_CLASS |
                               APP_SET_BASE_URL | APP_SET_HELP_BASE_URL | APP_SET_LOGO_ICON | APP_SET_LAYOUT |
                               APP_SET_POPUP_POSITION | APP_SET_DEFAULT_FONT_FACE |
                               APP_SET_DEFAULT_FONT_SIZE | APP_SET_FONT_SIZE_FACTOR |
                               APP_SET_ARG_ATOM_ACCEPT | APP_SET_ARG_ATOM_PREFIX | APP_SET_PRINTER_NAME;

// The option name and its APP_OPT_ bit. read_item sets or clears the bit in options and always
// records it in options_set.
struct opt_item {
    const char *name;
    uint32_t bit;
};

// WarnLeavingPage is handled apart in read_item because it takes a level, not just on or off.
const opt_item opt_items[] = {
    {"TLS", APP_OPT_TLS},
    {"EnableMaximize", APP_OPT_ENABLE_MAXIMIZE},
    {"EnableReference", APP_OPT_ENABLE_REFERENCE},
    {"EnableScalefactor", APP_OPT_ENABLE_SCALEFACTOR},
    {"NotifyBusy", APP_OPT_NOTIFY_BUSY},
    {"TypeAhead", APP_OPT_TYPE_AHEAD},
    {"StrictMode", APP_OPT_STRICT_MODE},
    {"IgnoreDialogFont", APP_OPT_IGNORE_DIALOG_FONT},
    {"ShowStartErrors", APP_OPT_SHOW_START_ERRORS},
    {"SaveLogin", APP_OPT_SAVE_LOGIN},
    {"TLSVerify", APP_OPT_TLS_VERIFY},
};

// These options are on unless the file sets them. apply_defaults ORs in only the bits missing from
// options_set, so an explicit off survives; for example NotifyBusy=no keeps APP_OPT_NOTIFY_BUSY
// clear.
const uint32_t default_on_options = APP_OPT_ENABLE_MAXIMIZE | APP_OPT_ENABLE_REFERENCE |
                                    APP_OPT_ENABLE_SCALEFACTOR | APP_OPT_NOTIFY_BUSY | APP_OPT_TYPE_AHEAD |
                                    APP_OPT_SHOW_START_ERRORS | APP_OPT_WARN_LEAVING_PAGE | APP_OPT_TLS_VERIFY;
// Both bits are cleared and recorded together by WarnLeavingPage: level 1 sets the first, level 2
// sets both.
const uint32_t warn_leaving_bits = APP_OPT_WARN_LEAVING_PAGE | APP_OPT_WARN_LEAVING_PAGE_2;

// How read_item checks a value. Durations go through cfg_duration; the other kinds use cfg_int
// with n >= 0, where INT_POSITIVE also needs n > 0 and INT_QUIT_STATUS rejects 1 to 649.
enum int_kind { INT_DURATION, INT_NONNEG, INT_QUIT_STATUS, INT_POSITIVE };

// def replaces a field that is still negative when apply_defaults runs; the non-duration kinds
// never store a negative value from the file.
struct int_item {
    const char *name;
    int32_t app::*field;
    int_kind kind;
    int32_t def;
};

// For example DlgQuitTimeout=0 fails as INT_POSITIVE, and DlgQuitStatus=100 fails with the minimum
// message, while 0 and 650 are both accepted.
const int_item int_items[] = {
    {"DlgIdleTimeout", &app::idle_timeout, INT_DURATION, 3600},
    {"DlgCompressionThreshold", &app::compression_threshold, INT_NONNEG, 500},
    {"ReturnLCase", &app::return_lcase, INT_NONNEG, 1},
    {"DlgQuitStatus", &app::quit_status, INT_QUIT_STATUS, 0},
    {"DlgQuitRule", &app::quit_rule, INT_NONNEG, 0},
    {"DlgQuitTimeout", &app::quit_timeout, INT_POSITIVE, 5},
};

// Items whose values are never written to the log.
bool is_credential(const char *item)
{
    // Only the Password item counts, so read_section masks just that value in its trace.
    return srv_ieq(item, "Password");
}

// ---------------------------------------------------------------- values


// A port number of a DlgPort element or a requested port: 1 to 65535
// written as decimal digits only.
enum port_result { PORT_OK, PORT_BAD, PORT_TOO_BIG };

// The bound is checked after each digit, so n cannot overflow: "70000" gives PORT_TOO_BIG at its
// fifth digit. "", "0" and "+80" give PORT_BAD.
port_result parse_port(std::string_view s, uint32_t *out)
{
    if (s.empty())
        return PORT_BAD;
    uint32_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return PORT_BAD;
        n = n * 10 + (uint32_t)(ch - '0');
        if (n > 65535)
            return PORT_TOO_BIG;
    }
    if (n == 0)
        return PORT_BAD;
    *out = n;
    return PORT_OK;
}

// A DlgPort element: a port or a range "low-high".
port_result parse_port_element(std::string_view e, uint32_t *lo, uint32_t *hi)
{
    // The text is split at the first dash. "8000-8010" gives lo 8000 and hi 8010, "8000" gives hi
    // = lo, and "8000-" fails on its empty high part. lo <= hi is not checked, so "9000-8000"
    // parses but port_allowed can never match it.
    size_t dash = e.find('-');
    port_result r = parse_port(e.substr(0, dash), lo);
    if (r != PORT_OK)
        return r;
    if (dash == std::string_view::npos) {
        *hi = *lo;
        return PORT_OK;
    }
    return parse_port(e.substr(dash + 1), hi);
}

// A DlgPort value at reading: a number above 65535 makes it a bad value.
// Other malformed elements are left to the lookup, whose scan stops there.
bool dlg_port_value_ok(const char *list)
{
    size_t len;
    // Each element is taken from srv_list_item, continuing after the previous one, until it
    // returns null.
    for (const char *e = srv_list_item(list, &len); e; e = srv_list_item(e + len, &len)) {
        uint32_t lo, hi;
        port_result r = parse_port_element(std::string_view(e, len), &lo, &hi);
        // A number above 65535 rejects the whole value. A malformed element ends the check as
        // accepted, so an element 99999 after it is never looked at.
        if (r == PORT_TOO_BIG)
            return false;
        if (r == PORT_BAD)
            return true;
    }
    return true;
}

// Whether the requested port text is allowed by the DlgPort list.
bool port_allowed(const app_text &list, std::string_view port_text)
{
    uint32_t port;
    // An empty list or an unreadable requested port always denies.
    if (list.empty() || parse_port(port_text, &port) != PORT_OK)
        return false;
    size_t len;
    for (const char *e = srv_list_item(list.c_str(), &len); e; e = srv_list_item(e + len, &len)) {
        uint32_t lo, hi;
        // A malformed element ends the scan with a denial, so elements after it never allow a
        // port; dlg_port_value_ok let such a list through.
        if (parse_port_element(std::string_view(e, len), &lo, &hi) != PORT_OK)
            return false;
        // Ranges are inclusive: 8005 and 8010 both match "8000-8010".
        if (port >= lo && port <= hi)
            return true;
    }
    return false;
}

// Splits a Command value into words: white space separates, quotes group
// (and are dropped), a backslash before a quote makes it ordinary.
void split_command(std::string_view v, app_text_list &out)
{
    std::string word;
    word.reserve(v.size()); // no copies of a word are left behind by growth
    // have is set on any quote or ordinary character. flush also needs a non-empty word, so a bare
    // "" yields no word.
    bool have = false;
    char quote = 0;
    // The word's bytes are wiped before clear, since a command line may hold secrets; reserve
    // keeps every byte in this one buffer.
    auto flush = [&] {
        if (have && !word.empty())
            out.emplace_back(word);
        explicit_bzero(word.data(), word.size());
        word.clear();
        have = false;
    };
    for (size_t i = 0; i < v.size(); i++) {
        char ch = v[i];
        // Checked before the quote state, so an escaped quote is literal inside quotes too: "say
        // \"hi\"" gives the single word say "hi". A backslash before any other character stays, as
        // in C:\dir.
        if (ch == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\'')) {
            word += v[++i];
            have = true;
        } else if (quote) {
            // Inside quotes white space is kept and only the same quote character closes the
            // group: 'a"b' gives a"b. An unclosed quote runs to the end of the value and is
            // flushed there.
            if (ch == quote)
                quote = 0;
            else
                word += ch;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
            have = true;
        } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
            // Any run of white space ends at most one word, because flush skips an empty word.
            flush();
        } else {
            word += ch;
            have = true;
        }
    }
    flush();
}

// ---------------------------------------------------------------- reading

// The application file, opened with a stream buffer of its own that is
// wiped when the file is closed (the file may hold passwords).
class app_file {
  public:
    // The e in the mode is the glibc flag that opens the file close-on-exec.
    explicit app_file(const char *path) : f_(fopen(path, "rbe"))
    {
        if (f_)
            setvbuf(f_, buf_, _IOFBF, sizeof buf_);
    }
    ~app_file()
    {
        // The stream uses buf_ until fclose, so it is closed before the wipe.
        if (f_)
            fclose(f_);
        explicit_bzero(buf_, sizeof buf_);
    }
    app_file(const app_file &) = delete;
    app_file &operator=(const app_file &) = delete;
    FILE *get() const { return f_; }

  private:
    FILE *f_;
    char buf_[4096];
};

// Name and value buffers of the reader, wiped when released.
struct item_buffers {
    // Filled by cfg_next_item with CFG_LINESZ bytes each; wiped on every return from read_section.
    char name[CFG_LINESZ];
    char value[CFG_LINESZ];
    item_buffers()
    {
        name[0] = 0;
        value[0] = 0;
    }
    ~item_buffers()
    {
        explicit_bzero(name, sizeof name);
        explicit_bzero(value, sizeof value);
    }
    item_buffers(const item_buffers &) = delete;
    item_buffers &operator=(const item_buffers &) = delete;
};

// "name=value" appended for Atom.* and WindowFeatures.* items.
int named_entry(app_text_list &list, const char *kind, const char *name, const char *value)
{
    // "Atom." with nothing after it gives an empty name; for example Atom.FOO=bar is stored as
    // "FOO=bar".
    if (!name[0]) {
        gdebug_msg('C', 0, "No %s name specified", kind);
        return -1;
    }
    if (!value[0]) {
        gdebug_msg('C', 0, "No value specified for %s.%s", kind, name);
        return -1;
    }
    std::string e = std::string(name) + "=" + value;
    list.emplace_back(e);
    // The temporary copy is wiped after emplace_back has made the app text.
    explicit_bzero(e.data(), e.size());
    return 0;
}

int list16_append(app_text_list &list, const char *what, std::string_view v)
{
    // The message counts the entry being added, which is one over the limit.
    if (list.size() >= APP_MAX_LIST16) {
        gdebug_msg('C', 0, "AppConfig: too many %s definitions (%u)", what, (unsigned)(list.size() + 1));
        return -1;
    }
    list.emplace_back(v);
    return 0;
}

// One item of a section into a; 0, or -1 after logging.
int read_item(app &a, bool is_default, const char *section, const char *name, const char *value)
{
    // The string, option and integer tables are tried in that order, then the named forms below;
    // the first match takes the item.
    for (const str_item &si : str_items) {
        if (!srv_ieq(name, si.name))
            continue;
        // Only Server must be non-empty. Another string item may be empty: assign clears the text
        // but the bit is still set, so an empty Title in a record overrides the default's title.
        if (si.bit == APP_SET_SERVER && !value[0]) {
            gdebug_msg('C', 0, "No value specified for %s", name);
            return -1;
        }
        if (si.bit == APP_SET_DLG_PORT && !dlg_port_value_ok(value)) {
            gdebug_msg('C', 0, "Bad value specified for %s: \"%s\"", name, value);
            return -1;
        }
        (a.*si.field).assign(value);
        a.set_mask |= si.bit;
        return 0;
    }
    for (const opt_item &oi : opt_items) {
        if (!srv_ieq(name, oi.name))
            continue;
        if (cfg_bool(value))
            a.options |= oi.bit;
        else
            a.options &= ~oi.bit;
        // options_set marks the option as given, so neither apply_defaults nor build_copy replaces
        // it.
        a.options_set |= oi.bit;
        return 0;
    }
    for (const int_item &ii : int_items) {
        if (!srv_ieq(name, ii.name))
            continue;
        int32_t n = 0;
        bool ok;
        if (ii.kind == INT_DURATION) {
            ok = cfg_duration(value, &n);
        } else {
            ok = cfg_int(value, &n) == 0 && n >= 0;
            if (ok && ii.kind == INT_POSITIVE)
                ok = n > 0;
            // Statuses 1 to 649 get their own message; 0 is allowed.
            if (ok && ii.kind == INT_QUIT_STATUS && n > 0 && n < 650) {
                gdebug_msg('C', 0, "Bad value specified for %s: %d (min. value: 650)", name, n);
                return -1;
            }
        }
        if (!ok) {
            gdebug_msg('C', 0, "Bad value specified for %s: \"%s\"", name, value);
            return -1;
        }
        // A failed value leaves the field as it was and makes the section fail.
        a.*ii.field = n;
        return 0;
    }

    std::string_view n(name);
    if (srv_ieq(n, "Allow") || srv_ieq(n, "Deny") || srv_ieq(n, "AllowDlg") || srv_ieq(n, "DenyDlg")) {
        // Allow and AllowDlg both start with Allow; Deny and DenyDlg give ACC_DENY.
        int type = srv_ieq_prefix(n, "Allow") ? ACC_ALLOW : ACC_DENY;
        if (!value[0]) {
            gdebug_msg('C', 0, "%s: access rule not specified", type == ACC_ALLOW ? "Allow" : "Deny");
            return -1;
        }
        app_rule_list &list = srv_ieq_suffix(n, "Dlg") ? a.dlg_rules : a.rules;
        // Rules stay as text here. They become access entries only in copies, through
        // resolve_rules, so host names are looked up outside app_lock.
        list.push_back(app_rule{type, app_text(value)});
        return 0;
    }
    if (srv_ieq(n, "Command")) {
        // A Command in the default section is logged and skipped without failing the read.
        if (is_default) {
            gdebug_msg('C', 1, "AppConfig: Unsupported default configuration entry, ignored: [%s] \"%s\"",
                       section, name);
            return 0;
        }
        // Repeated Command items append their words to the same list.
        split_command(value, a.command);
        return 0;
    }
    if (srv_ieq(n, "Environment")) {
        const char *eq = strchr(value, '=');
        // "=x" has no name; "NAME" and "NAME=" have no value, and the message prints only the part
        // before the "=". A good item is stored whole.
        if (eq == value) {
            gdebug_msg('C', 0, "No Environment name specified");
            return -1;
        }
        if (!eq || !eq[1]) {
            int l = eq ? (int)(eq - value) : (int)strlen(value);
            gdebug_msg('C', 0, "No value specified for Environment '%.*s'", l, value);
            return -1;
        }
        a.environment.emplace_back(value);
        return 0;
    }
    if (srv_ieq_prefix(n, "Atom."))
        return named_entry(a.atoms, "Atom", name + 5, value);
    if (srv_ieq_prefix(n, "WindowFeatures.")) {
        // name + 15 skips "WindowFeatures.". The limit is checked here because named_entry has
        // none.
        if (a.window_features.size() >= APP_MAX_LIST16) {
            gdebug_msg('C', 0, "AppConfig: too many WindowFeatures definitions (%u)",
                       (unsigned)(a.window_features.size() + 1));
            return -1;
        }
        return named_entry(a.window_features, "WindowFeatures", name + 15, value);
    }
    if (srv_ieq(n, "PluginURL")) {
        std::string_view v(value);
        if (v.empty()) {
            gdebug_msg('C', 0, "No Plugin URL specified");
            return -1;
        }
        // Something must come before the extension: ".js" alone (size 3) fails, "a.js" passes.
        if (!((v.size() > 3 && srv_ieq_suffix(v, ".js")) || (v.size() > 4 && srv_ieq_suffix(v, ".css")))) {
            gdebug_msg('C', 0, "Invalid Plugin URL '%s', extension '.js' or '.css' expected", value);
            return -1;
        }
        return list16_append(a.plugin_urls, "PluginURL", v);
    }
    if (srv_ieq(n, "WarnLeavingPage")) {
        int32_t level = 0;
        char first = value[0];
        // Values that look numeric must be 0, 1 or 2; any other text goes through cfg_bool and
        // gives level 0 or 1.
        if ((first >= '0' && first <= '9') || first == '-' || first == '+') {
            // Only 0, 1 and 2 have a meaning.
            if (cfg_int(value, &level) < 0 || level < 0 || level > 2) {
                gdebug_msg('C', 0, "Bad value specified for %s: \"%s\"", name, value);
                return -1;
            }
        } else {
            level = cfg_bool(value) ? 1 : 0;
        }
        a.options &= ~warn_leaving_bits;
        if (level >= 1)
            a.options |= APP_OPT_WARN_LEAVING_PAGE;
        if (level == 2)
            a.options |= APP_OPT_WARN_LEAVING_PAGE_2;
        a.options_set |= warn_leaving_bits;
        return 0;
    }
    // Unknown items are logged but do not fail the section.
    gdebug_msg('C', 1, "AppConfig: Unknown configuration entry, ignored: [%s] \"%s\"", section, name);
    return 0;
}

// Reads the items of the current section into a; -1 when an item failed
// (all items are read and reported).
int read_section(FILE *f, app &a, bool is_default, const char *section, bool *credentials)
{
    item_buffers b;
    int rc = 0, r;
    while ((r = cfg_next_item(f, b.name, b.value)) == CFG_ITEM) {
        // An empty Password is not masked and does not count toward credentials. The flag carries
        // over sections so warn_readable knows whether the file held any.
        bool secret = is_credential(b.name) && b.value[0];
        *credentials = *credentials || secret;
        const char *shown = secret ? "********" : b.value;
        gdebug_msg('C', 3, "AppConfig: [%s] item=\"%s\", value=\"%s\"", section, b.name, shown);
        // The loop goes on after a failed item, so every bad item of the section is reported.
        if (read_item(a, is_default, section, b.name, b.value) < 0)
            rc = -1;
    }
    // Only CFG_ERROR makes the end of the loop a failure.
    if (r == CFG_ERROR)
        rc = -1;
    return rc;
}

void apply_defaults(app &a)
{
    // A Server left empty gets "localhost:vestsd".
    if (a.server.empty())
        a.server.assign("localhost:vestsd");
    // Integer fields still negative after reading take the int_items default.
    for (const int_item &ii : int_items)
        if (a.*ii.field < 0)
            a.*ii.field = ii.def;
    a.options |= default_on_options & ~a.options_set;
}

// ---------------------------------------------------------------- copies

void inherit_text(app &out, const app &rec, const app *def, const str_item &si)
{
    // rec's text is used when rec set the item or there is no default. The copy is never literal,
    // and set_mask gets only the bits rec set itself.
    const app &from = (rec.set_mask & si.bit) || !def ? rec : *def;
    (out.*si.field) = from.*si.field;
    (out.*si.field).set_literal(false);
    if (rec.set_mask & si.bit)
        out.set_mask |= si.bit;
}

// Default entries whose name is not among the record's own, then the own.
void merge_named(app_text_list &out, const app_text_list &def, const app_text_list &own)
{
    // The names are views into own's texts, which outlive the set. Example: default PATH=/a and
    // LANG=C, own LANG=de gives PATH=/a, LANG=de. Duplicate names within own all stay.
    std::unordered_set<std::string_view> names;
    for (const app_text &t : own)
        names.insert(entry_name(t.view()));
    out.reserve(def.size() + own.size());
    for (const app_text &t : def)
        if (!names.count(entry_name(t.view())))
            out.push_back(t);
    for (const app_text &t : own)
        out.push_back(t);
}

void merge_urls(app_text_list &out, const app_text_list &def, const app_text_list &own)
{
    // URLs are compared after srv_lower_ascii, so a default "a.js" is dropped when own has "A.JS";
    // the own spelling is kept.
    std::unordered_set<std::string> urls;
    for (const app_text &t : own) {
        std::string u = srv_lower_ascii(t.view());
        urls.insert(std::move(u));
    }
    out.reserve(def.size() + own.size());
    for (const app_text &t : def) {
        std::string u = srv_lower_ascii(t.view());
        if (!urls.count(u))
            out.push_back(t);
    }
    for (const app_text &t : own)
        out.push_back(t);
}

// Stands in for the default lists when there is no default section.
const app_text_list no_entries;

// An application id: "name", or "name:port" for an application that connects
// by itself to a DLG port.
struct app_id_parts {
    // name is the part before the first colon, port the part after it; port_id tells whether a
    // colon was present.
    std::string_view name;
    std::string_view port;
    bool port_id = false;
};

// Builds the copy of rec (under app_lock); the rule texts are copied, to be
// resolved after the lock is released. False after logging.
bool build_copy(app &out, const app &rec, const app *def, const app_id_parts &id)
{
    // A port id copy gets "name:port" with the record's spelling and the requested port as its
    // only DlgPort. It gets none of the start items, no Command and no Environment.
    if (id.port_id) {
        out.app_id.assign(std::string(rec.app_id.view()) + ":" + std::string(id.port));
        out.dlg_port.assign(id.port);
        // A non-empty rule list in the record replaces the default's list whole; the two are never
        // merged. The same holds for Allow and Deny below.
        out.dlg_rules = !rec.dlg_rules.empty() || !def ? rec.dlg_rules : def->dlg_rules;
    } else {
        out.app_id.assign(rec.app_id.view());
        for (const str_item &si : str_items)
            if (si.bit & inherit_start_items)
                inherit_text(out, rec, def, si);
        // The Command comes only from the record, which find_record made sure has one.
        out.command = rec.command;
        merge_named(out.environment, def ? def->environment : no_entries, rec.environment);
    }
    for (const str_item &si : str_items)
        if (si.bit & inherit_items)
            inherit_text(out, rec, def, si);
    for (const int_item &ii : int_items)
        out.*ii.field = rec.*ii.field >= 0 || !def ? rec.*ii.field : def->*ii.field;
    // Only option bits up to APP_OPT_TLS_VERIFY are taken over, each from the record when it set
    // that bit or there is no default, else from the default.
    for (uint32_t bit = 1; bit <= APP_OPT_TLS_VERIFY; bit <<= 1) {
        const app &from = (rec.options_set & bit) || !def ? rec : *def;
        out.options |= from.options & bit;
        out.options_set |= from.options_set & bit;
    }
    merge_named(out.atoms, def ? def->atoms : no_entries, rec.atoms);
    merge_named(out.window_features, def ? def->window_features : no_entries, rec.window_features);
    merge_urls(out.plugin_urls, def ? def->plugin_urls : no_entries, rec.plugin_urls);
    // The limits are checked again after merging, because the union can exceed what each part held
    // when it was read.
    if (out.plugin_urls.size() > APP_MAX_LIST16) {
        gdebug_msg('C', 0, "AppConfig: too many PluginURL definitions (%u)",
                   (unsigned)out.plugin_urls.size());
        return false;
    }
    if (out.window_features.size() > APP_MAX_LIST16) {
        gdebug_msg('C', 0, "AppConfig: too many WindowFeatures definitions (%u)",
                   (unsigned)out.window_features.size());
        return false;
    }
    out.rules = !rec.rules.empty() || !def ? rec.rules : def->rules;
    return true;
}

// Resolves rule texts into access entries (host names are looked up now).
// -1 when a rule is bad.
int resolve_rules(const app_rule_list &rules, access_list &out)
{
    // On -1, out keeps the entries added before the bad rule; both callers then give up.
    out.clear();
    out.reserve(rules.size());
    for (const app_rule &r : rules)
        if (acc_add(out, r.text.c_str(), r.type) < 0)
            return -1;
    return 0;
}

// ---------------------------------------------------------------- lookups

// Holds conf->app_lock while it lives.
class app_lock_guard {
  public:
    explicit app_lock_guard(conf *c) : c_(c)
    {
        // Held until the guard is destroyed, so it is also released on early returns and when
        // bad_alloc unwinds.
        thread_mutex_lock(&c_->app_lock, "&conf->app_lock", __FILE__, __LINE__);
    }
    ~app_lock_guard() { thread_mutex_unlock(&c_->app_lock, "&conf->app_lock", __FILE__, __LINE__); }
    app_lock_guard(const app_lock_guard &) = delete;
    app_lock_guard &operator=(const app_lock_guard &) = delete;

  private:
    conf *c_;
};

// Reads the file again when it changed (app_lock held).
void reload_check(conf *c)
{
    const char *path = c->server.app_file.c_str();
    struct stat st;
    // When stat fails, the lists already loaded stay in use and only a note is logged.
    if (stat(path, &st) != 0) {
        int err = errno;
        gdebug_msg('C', 1, "NOTE: Unable to stat app config file.");
        gdebug_syserr('C', 1, err, path);
        return;
    }
    // cfg_file_key_of's value is compared with the key recorded at the last read; the same key
    // means no reread.
    if (cfg_file_key_of(st) == c->apps.key)
        return;
    gdebug_msg('C', 2, "Updating app config '%s'", path);
    // app_config_read swaps in new lists only on success, so after a failure the old ones stay in
    // use.
    if (app_config_read(c) < 0)
        gdebug_msg('C', 0, "NOTE: Failed to update app config.");
}

app_id_parts split_id(std::string_view id)
{
    app_id_parts p;
    // Split at the first colon: "calc:8000" gives name calc and port "8000"; "calc:" is a port id
    // with an empty port, which parse_port rejects.
    size_t colon = id.find(':');
    p.name = id.substr(0, colon);
    if (colon != std::string_view::npos) {
        p.port_id = true;
        p.port = id.substr(colon + 1);
    }
    return p;
}

// The DlgPort list a record's port ids are checked against.
const app_text &port_list(const app &rec, const app *def)
{
    // The record's own DlgPort wins when it is not empty; otherwise the default's is used.
    return !rec.dlg_port.empty() || !def ? rec.dlg_port : def->dlg_port;
}

// The first record for the id (app_lock held): by name, with a Command for an
// id without port, with the port allowed for a port id. With any_port, a
// record of that name whose port is not allowed is taken when no other fits
// (*port_ok tells which).
const app *find_record(const conf *c, const app_id_parts &id, bool any_port, bool *port_ok)
{
    // The fallback is the first record of that name whose port was refused, used only with
    // any_port. A plain id needs a Command, a port id does not.
    const app *fallback = nullptr;
    for (const app_ptr &r : c->apps.list) {
        if (!srv_ieq(r->app_id.view(), id.name))
            continue;
        if (!id.port_id) {
            if (r->command.empty())
                continue;
            *port_ok = true;
            return r.get();
        }
        if (port_allowed(port_list(*r, c->apps.def.get()), id.port)) {
            *port_ok = true;
            return r.get();
        }
        if (any_port && !fallback)
            fallback = r.get();
    }
    *port_ok = false;
    return fallback;
}

// A title beginning with "<html>" reduced to its text.
std::string reduce_title(std::string_view t)
{
    // Text not starting with "<html>" is returned unchanged. Otherwise tags are dropped, so
    // "<html><b>Sales</b> report" gives "Sales report". A ">" inside a quoted attribute does not
    // end the tag.
    if (!srv_ieq_prefix(t, "<html>"))
        return std::string(t);
    std::string out;
    bool in_tag = false;
    char quote = 0;
    for (char ch : t) {
        if (!in_tag) {
            if (ch == '<')
                in_tag = true;
            else
                out += ch;
        } else if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '>') {
            in_tag = false;
        }
    }
    return out;
}

int set_entry(app_text_list &list, std::string_view name, std::string_view value)
{
    // The entry is marked literal. It replaces the first entry whose name matches exactly, else it
    // is appended. The return is always 0; bad_alloc reaches the callers.
    std::string e;
    e.reserve(name.size() + 1 + value.size());
    e.append(name).append("=").append(value);
    app_text t(e);
    // The temporary string is wiped once the app text has its own copy.
    explicit_bzero(e.data(), e.size());
    t.set_literal(true);
    for (app_text &x : list) {
        if (entry_name(x.view()) == name) {
            x = std::move(t);
            return 0;
        }
    }
    list.push_back(std::move(t));
    return 0;
}

} // namespace

// ---------------------------------------------------------------- interface

int app_config_read(conf *c)
{
    // The file is read through app_file, whose buffer is wiped when it closes.
    const char *path = c->server.app_file.c_str();
    app_file file(path);
    FILE *f = file.get();
    if (!f) {
        int err = errno;
        gdebug_msg('C', 0, "Unable to open app config file.");
        gdebug_syserr('C', 0, err, path);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        int err = errno;
        gdebug_msg('C', 1, "Unable to stat app config file.");
        gdebug_syserr('C', 1, err, path);
        return -1;
    }
    // Recorded before the content is read: a file that fails to read is
    // read again only after it changed once more.
    c->apps.key = cfg_file_key_of(st);

    bool credentials = false;
    // Others may read the file: a warning when it holds passwords, else a notice.
    auto warn_readable = [&] {
        // The warning level depends on whether any section held a non-empty Password.
        if (st.st_mode & (S_IRGRP | S_IROTH))
            gdebug_msg(
                'C', credentials ? 9 : 1,
                "App config file '%s' is readable by group or others (mode %03o); it may hold passwords",
                path, (unsigned)(st.st_mode & 0777));
    };
    try {
        std::vector<app_ptr> list;
        app_ptr def;
        int rc = 0;
        char section[CFG_LINESZ];
        while (cfg_next_section(f, section)) {
            // Only the first default section is kept; a later one is not read into any record.
            if (srv_ieq(section, "default")) {
                if (def) {
                    gdebug_msg('C', 1, "AppConfig: Duplicate default configuration, ignored");
                    continue;
                }
                def = std::make_unique<app>();
                def->app_id.assign(section);
                if (read_section(f, *def, true, section, &credentials) < 0)
                    rc = -1;
                continue;
            }
            // A colon marks a port id in split_id, so such a section fails the whole read at once.
            if (strchr(section, ':')) {
                gdebug_msg('C', 0, "AppConfig: [%s] Invalid app_id (colon not allowed)", section);
                warn_readable();
                return -1;
            }
            app_ptr a = std::make_unique<app>();
            a->app_id.assign(section);
            if (read_section(f, *a, false, section, &credentials) < 0)
                rc = -1;
            // A record is kept even when its items failed, but rc then discards the whole new
            // list.
            list.push_back(std::move(a));
        }
        // errno is saved right after ferror, before warn_readable's logging can change it.
        bool read_error = ferror(f) != 0;
        int err = errno;
        warn_readable();
        if (read_error) {
            gdebug_msg('C', 0, "Unable to read app config file.");
            gdebug_syserr('C', 0, err, path);
            return -1;
        }
        if (rc < 0)
            return -1;
        // With a default section only the default gets the defaults; records keep unset values,
        // which build_copy fills from the default. Without one, each record gets them.
        if (def) {
            apply_defaults(*def);
        } else {
            for (app_ptr &a : list)
                apply_defaults(*a);
        }
        // The swaps install the new lists; the old ones end up in the locals and are freed on
        // return.
        c->apps.list.swap(list);
        c->apps.def.swap(def);
        return 0;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return -1;
    }
}

app_ptr app_lookup(conf *c, std::string_view app_id)
{
    try {
        // The record is found and copied under app_lock; rules are resolved afterwards on the
        // private copy.
        app_id_parts id = split_id(app_id);
        app_ptr out = std::make_unique<app>();
        {
            app_lock_guard lock(c);
            reload_check(c);
            bool port_ok = false;
            const app *rec = find_record(c, id, false, &port_ok);
            // No record with a Command (plain id) or an allowed port (port id) means no copy.
            if (!rec || !build_copy(*out, *rec, c->apps.def.get(), id))
                return nullptr;
        }
        // Host names are looked up outside the lock: a slow resolver must
        // not hold up every other lookup.
        if (resolve_rules(out->rules, out->acc) < 0 || resolve_rules(out->dlg_rules, out->dlg_acc) < 0)
            return nullptr;
        // The rule texts are no longer needed once resolved into acc and dlg_acc.
        out->rules.clear();
        out->dlg_rules.clear();
        return out;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return nullptr;
    }
}

int app_check(conf *c, std::string_view app_id, std::string *canonical_id, std::string *title, int sock,
              const sockaddr *client, socklen_t client_len)
{
    // 1 allows, -1 denies (rules refuse the client, or a port id's port is not allowed), and 0
    // means unknown or failed (no record, bad rule, no memory).
    try {
        app_id_parts id = split_id(app_id);
        bool port_id = id.port_id;
        bool port_ok = false;
        app_rule_list rules;
        std::string name, own_title;
        {
            app_lock_guard lock(c);
            reload_check(c);
            const app *rec = find_record(c, id, true, &port_ok);
            if (!rec)
                return 0;
            const app *def = c->apps.def.get();
            if (sock >= 0) {
                // With a socket, port ids take the record's Dlg rules, then the default's, then
                // the plain rules. A negative sock skips the access check.
                if (port_id && !rec->dlg_rules.empty())
                    rules = rec->dlg_rules;
                else if (port_id && def && !def->dlg_rules.empty())
                    rules = def->dlg_rules;
                else if (!rec->rules.empty())
                    rules = rec->rules;
                else if (def)
                    rules = def->rules;
            }
            name = rec->app_id.view();
            // An empty title falls back to the record's name.
            own_title = rec->title.empty() ? name : reduce_title(rec->title.view());
        }
        if (!rules.empty()) {
            access_list acc;
            if (resolve_rules(rules, acc) < 0)
                return 0;
            // The client address is used when given; otherwise the peer of sock is checked.
            if (client ? !acc_check_addr(client, client_len, acc) : !acc_check(sock, acc))
                return -1;
        }
        // A record found only as the fallback is refused here, after the access check.
        if (port_id && !port_ok)
            return -1;
        if (canonical_id)
            *canonical_id = port_id ? name + ":" + std::string(id.port) : name;
        if (title)
            *title = std::move(own_title);
        return 1;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return 0;
    }
}

void app_free(app_ptr &a)
{
    // Resetting frees the app; its texts wipe themselves as they go.
    a.reset(); // every text wipes itself
}

void app_set_login(app *a, std::string_view login, std::string_view password)
{
    // An empty login or password leaves the current value in place.
    if (!login.empty()) {
        a->login.assign(login);
        a->login.set_literal(true);
    }
    if (!password.empty()) {
        a->password.assign(password);
        a->password.set_literal(true);
    }
}

void app_login_reply(app *a, std::string_view login, std::string_view password, int save)
{
    app_set_login(a, login, password);
    uint32_t state = 0;
    // New credentials set the state from save. Otherwise a record holding both login and password,
    // with SaveLogin given in the file, takes its state from that option. In any other case the
    // state is left as it was.
    if (!login.empty() && !password.empty())
        state = save ? APP_OPT_LOGIN_SAVE : APP_OPT_LOGIN_NOSAVE;
    else if (!a->login.empty() && !a->password.empty() && (a->options_set & APP_OPT_SAVE_LOGIN))
        state = (a->options & APP_OPT_SAVE_LOGIN) ? APP_OPT_LOGIN_SAVE : APP_OPT_LOGIN_NOSAVE;
    if (state) {
        a->options &= ~(APP_OPT_LOGIN_SAVE | APP_OPT_LOGIN_NOSAVE);
        a->options |= state;
    }
}

int app_set_env(app *a, std::string_view name, std::string_view value)
{
    try {
        return set_entry(a->environment, name, value);
    } catch (const std::bad_alloc &) {
        // The size reported is name, "=", value and the terminator.
        srv_alloc_failed(name.size() + value.size() + 2, __FILE__, __LINE__);
        return -1;
    }
}

int app_set_atom(app *a, std::string_view name, std::string_view value)
{
    try {
        return set_entry(a->atoms, name, value);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(name.size() + value.size() + 2, __FILE__, __LINE__);
        return -1;
    }
}

int app_apply_url_arg(app *a, std::string_view name, std::string_view value)
{
    try {
        int rc = 0;
        // Only a name in arg_env_accept is taken, stored under arg_env_prefix plus name. The same
        // name can also become an atom.
        if (srv_list_contains(a->arg_env_accept.c_str(), name.data(), name.size())) {
            std::string n = std::string(a->arg_env_prefix.view()) + std::string(name);
            if (set_entry(a->environment, n, value) < 0)
                rc = -1;
        }
        if (srv_list_contains(a->arg_atom_accept.c_str(), name.data(), name.size())) {
            std::string n = std::string(a->arg_atom_prefix.view()) + std::string(name);
            if (set_entry(a->atoms, n, value) < 0)
                rc = -1;
        }
        return rc;
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(name.size() + value.size() + 2, __FILE__, __LINE__);
        return -1;
    }
}

void app_strip_start_data(app *a)
{
    // The start items and the command, environment and atom lists are cleared; login and the
    // display items are kept.
    for (app_text *t :
         {&a->group_list, &a->server, &a->password, &a->login_domain, &a->start_dir, &a->help_base_url,
          &a->arg_env_accept, &a->arg_env_prefix, &a->arg_atom_accept, &a->arg_atom_prefix})
        t->clear();
    for (app_text_list *l : {&a->command, &a->environment, &a->atoms})
        l->clear(); // each text wipes itself
}
