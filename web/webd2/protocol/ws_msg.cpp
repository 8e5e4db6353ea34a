// Session-level browser messages and the decoding of START.
#include "web/webd2/protocol/ws_msg.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/config_app.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

// A class name length of 0 or above this limit refuses the whole START; read_class_section checks
// it before the name's bytes are read.
constexpr uint32_t MAX_NAME = 65535;  // bytes of a plug-in class name
// Limit on the attributes of one class; the sum over all classes is checked separately against the
// caller's max_attrs.
constexpr uint32_t MAX_ATTRS = 65535; // attributes of a plug-in class

// The six ASCII whitespace characters; ws_popup_position splits its value into words on them.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Letters, digits and '_'; ws_logo_icon uses a run of these followed by ':' to spot a scheme
// prefix.
bool is_word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends the fields of one message; after the first failure it writes no
// more, and finish() puts the buffer back as it was.
class msg_writer {
  public:
    // Remembers the used size at construction so that finish() can cut everything this writer
    // appended, whatever field failed.
    explicit msg_writer(srv_buf_ptr &b) : b_(b), start_(srv_buf_used(b.get())) {}

    // Once a put has failed, ok_ stays false and later fields are skipped, so a message is never
    // sent with a gap in it.
    void u(uint32_t v)
    {
        if (ok_ && varint_put(b_, v) < 0)
            ok_ = false;
    }
    void s(int32_t v)
    {
        if (ok_ && varint_put_signed(b_, v) < 0)
            ok_ = false;
    }
    void str(std::string_view t)
    {
        if (ok_ && wsstr_put_n(b_, t.data(), t.size()) < 0)
            ok_ = false;
    }
    void fail() { ok_ = false; }

    int finish()
    {
        if (ok_)
            return 0;
        // The rollback only happens when the pointer b_ refers to is non-null.
        if (b_)
            srv_buf_set_used(b_.get(), start_);
        return -1;
    }

  private:
    srv_buf_ptr &b_;
    uint32_t start_;
    bool ok_ = true;
};

// The second option wins over the first: with both bits set the page gets 2, with only the first
// it gets 1, with neither 0.
uint32_t warn_leaving_page(const app &a)
{
    if (a.options & APP_OPT_WARN_LEAVING_PAGE_2)
        return 2;
    return (a.options & APP_OPT_WARN_LEAVING_PAGE) ? 1 : 0;
}

// Field order is fixed for the page: tag, sid, app fields, four numbers, both list counts, then
// the URLs, the feature pairs, the class names ended by a 0, and a final 0 for the message.
void put_session_fields(msg_writer &w, const ws_session_info &si)
{
    const app &a = *si.a;
    w.str(std::string_view(si.tag, 8));
    w.str(std::string_view(si.sid, 8));
    w.str(a.app_id.view());
    w.str(ws_title(a));
    w.str(a.locale.view());
    w.str(a.font_size_factor.view());
    w.str(srv_font_family(a.default_font_face.view()));
    w.str(a.default_font_size.view());
    w.str(ws_logo_icon(a.logo_icon.view(), a.base_url.view()));
    w.u(ws_popup_position(a.popup_position.view()));
    w.u(warn_leaving_page(a));
    // A zero or negative reconnect timeout is sent as 0.
    w.u(si.reconnect_timeout < 1 ? 0 : (uint32_t)si.reconnect_timeout);
    w.u(si.credentials_known ? 1 : 0);
    w.u((uint32_t)a.plugin_urls.size());
    w.u((uint32_t)a.window_features.size());
    for (const app_text &url : a.plugin_urls)
        w.str(url.view());
    // Each feature goes out as a name and a value: "width=800" gives "width" and "800", while
    // "resizable" without '=' gives "resizable" and an empty value, since substr(0, npos) keeps
    // the whole text.
    for (const app_text &f : a.window_features) {
        std::string_view e = f.view();
        size_t eq = e.find('=');
        w.str(e.substr(0, eq));
        w.str(eq == std::string_view::npos ? std::string_view() : e.substr(eq + 1));
    }
    // Each item srv_list_item yields from css_class is written; p is then stepped past it so the
    // next call starts behind it.
    const char *p = a.css_class.c_str();
    size_t len;
    while ((p = srv_list_item(p, &len)) != nullptr) {
        w.str(std::string_view(p, len));
        p += len;
    }
    w.u(0); // end of the class list
    w.u(0); // end of the message
}

// -1 tells the page the login cache is off (limit 0). Otherwise an explicitly set save-login
// option gives its own value, and without one a non-empty login domain gives 1.
int32_t login_hint(const app &a, int32_t login_cache_max)
{
    if (login_cache_max == 0)
        return -1;
    if (a.options_set & APP_OPT_SAVE_LOGIN)
        return (a.options & APP_OPT_SAVE_LOGIN) ? 1 : 0;
    return a.login_domain.empty() ? 0 : 1;
}

// A byte string read as text.
int get_text(std::span<const char> msg, uint32_t *o, std::string_view *out)
{
    // The view points into msg itself and *o is advanced by ws_get_bytes; on failure *out is left
    // untouched.
    const char *p;
    uint32_t n;
    if (ws_get_bytes(msg, &p, &n, o) < 0)
        return -1;
    *out = std::string_view(p, n);
    return 0;
}

} // namespace

// Takes the fields of the class section as it is read: the first reading
// only counts them (info null), the second stores them into arenas sized by
// the first.
struct ws_start_store {
    // Null during the counting reading, so the add_ methods only count names and bytes.
    ws_start_info *info = nullptr;
    uint32_t classes = 0;
    uint32_t attrs = 0;
    uint32_t browser = 0;
    size_t class_bytes = 0;
    size_t attr_bytes = 0;
    size_t browser_bytes = 0;

    // Each record stores the arena size after its name is appended, so a name spans from the
    // previous record's end to its own. Example: classes "ab" and "cde" give ends 2 and 5, and the
    // second name is bytes 2..5.
    void add_class(std::string_view name, uint16_t flags)
    {
        classes++;
        class_bytes += name.size();
        if (info) {
            info->class_names_.append(name);
            // first_attr is the number of attributes stored so far, because this class's
            // attributes are added right after it.
            info->classes_.push_back({(uint32_t)info->class_names_.size(), (uint32_t)info->attrs_.size(), flags});
        }
    }
    void add_attr(std::string_view name, uint32_t type_flags)
    {
        attrs++;
        attr_bytes += name.size();
        if (info) {
            info->attr_names_.append(name);
            info->attrs_.push_back({(uint32_t)info->attr_names_.size(), type_flags});
        }
    }
    void add_browser_class(std::string_view name)
    {
        browser++;
        browser_bytes += name.size();
        if (info) {
            info->browser_names_.append(name);
            info->browser_ends_.push_back((uint32_t)info->browser_names_.size());
        }
    }
    // Sizes the arenas of info after a counting reading.
    void reserve(ws_start_info *out) const
    {
        // Capacities are exactly the counted totals, so the filling reading appends without
        // reallocating.
        out->class_names_.reserve(class_bytes);
        out->attr_names_.reserve(attr_bytes);
        out->browser_names_.reserve(browser_bytes);
        out->classes_.reserve(classes);
        out->attrs_.reserve(attrs);
        out->browser_ends_.reserve(browser);
    }
};

namespace {

// The class section at *o into st; only a counting reading logs.
int read_class_section(std::span<const char> msg, uint32_t *o, uint32_t serial, uint32_t max_attrs,
                       ws_start_store &st)
{
    uint32_t n;
    if (ws_get_varint(msg, &n, o) < 0)
        return -1;
    // Widened to 64 bits so that a huge count cannot wrap past the limit of class ids.
    if ((uint64_t)n + WS_FIRST_PLUGIN_CLASS > WS_MAX_CLASS_ID) {
        GDEBUG('D', 0, "[%u] BUG: invalid number of DLG classes (%u)", serial, n);
        return -1;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t name_len;
        // The length is read from a copy of the offset so that it can be checked before get_text
        // consumes the name; *o is not moved here.
        uint32_t peek = *o;
        if (ws_get_varint(msg, &name_len, &peek) < 0)
            return -1;
        if (name_len == 0 || name_len > MAX_NAME) {
            GDEBUG('D', 0, "[%u] BUG: plugin class %u invalid name length (%u)", serial, i, name_len);
            return -1;
        }
        std::string_view name;
        uint32_t flags;
        uint32_t nattr;
        if (get_text(msg, o, &name) < 0 || ws_get_varint(msg, &flags, o) < 0 || ws_get_varint(msg, &nattr, o) < 0)
            return -1;
        if (nattr > MAX_ATTRS) {
            GDEBUG('D', 0, "[%u] BUG: plugin class %u '%s' invalid number of attributes (%u)", serial, i,
                   srv_log_escape(name).c_str(), nattr);
            return -1;
        }
        // total is cumulative over classes. Example: with max_attrs 100, classes of 60 and 50
        // attributes refuse the second class.
        if (total + nattr > max_attrs) {
            GDEBUG('D', 0, "[%u] plugin class %u '%s': more than %u plug-in attributes (MaxPluginAttributes)",
                   serial, i, srv_log_escape(name).c_str(), max_attrs);
            return -1;
        }
        total += nattr;
        // Only the low 16 bits of the flags are kept.
        st.add_class(name, (uint16_t)(flags & 0xFFFF));
        for (uint32_t j = 0; j < nattr; j++) {
            std::string_view attr;
            uint32_t type_flags;
            if (get_text(msg, o, &attr) < 0 || ws_get_varint(msg, &type_flags, o) < 0)
                return -1;
            if (attr.empty()) {
                GDEBUG('D', 0, "[%u] BUG: plugin class %u '%s' attribute %u without a name", serial, i,
                       srv_log_escape(name).c_str(), j);
                return -1;
            }
            st.add_attr(attr, type_flags);
        }
    }
    // The browser class names end at the first empty name, which is also consumed.
    for (;;) {
        std::string_view name;
        if (get_text(msg, o, &name) < 0)
            return -1;
        if (name.empty())
            return 0;
        st.add_browser_class(name);
    }
}

} // namespace

// ---------------------------------------------------------------- START info

std::string_view ws_plugin_class::name() const
{
    const auto &c = info_->classes_;
    // The first class starts at offset 0, every other one at the end of the class before it.
    uint32_t begin = index_ ? c[index_ - 1].name_end : 0;
    return std::string_view(info_->class_names_).substr(begin, c[index_].name_end - begin);
}

uint16_t ws_plugin_class::flags() const
{
    return info_->classes_[index_].flags;
}

uint32_t ws_plugin_class::attr_count() const
{
    const auto &c = info_->classes_;
    // The last class owns the attributes up to the end of attrs_, every other one up to the first
    // attribute of the next class.
    uint32_t end = index_ + 1 < c.size() ? c[index_ + 1].first_attr : (uint32_t)info_->attrs_.size();
    return end - c[index_].first_attr;
}

std::string_view ws_plugin_class::attr_name(uint32_t j) const
{
    SRV_ASSERT(j < attr_count());
    const auto &a = info_->attrs_;
    uint32_t k = info_->classes_[index_].first_attr + j;
    // k indexes the attributes of all classes, so its predecessor may belong to the previous
    // class; only its end offset is used.
    uint32_t begin = k ? a[k - 1].name_end : 0;
    return std::string_view(info_->attr_names_).substr(begin, a[k].name_end - begin);
}

uint32_t ws_plugin_class::attr_type(uint32_t j) const
{
    SRV_ASSERT(j < attr_count());
    return info_->attrs_[info_->classes_[index_].first_attr + j].type_flags;
}

ws_plugin_class ws_start_info::plugin(uint32_t i) const
{
    SRV_ASSERT(i < classes_.size());
    return ws_plugin_class(this, i);
}

std::string_view ws_start_info::browser_class(uint32_t j) const
{
    SRV_ASSERT(j < browser_ends_.size());
    uint32_t begin = j ? browser_ends_[j - 1] : 0;
    return std::string_view(browser_names_).substr(begin, browser_ends_[j] - begin);
}

size_t ws_start_info::memory() const
{
    // Capacities rather than sizes are counted, which is what the arenas hold in memory.
    return sizeof(*this) + class_names_.capacity() + attr_names_.capacity() + browser_names_.capacity() +
           classes_.capacity() * sizeof(class_rec) + attrs_.capacity() * sizeof(attr_rec) +
           browser_ends_.capacity() * sizeof(uint32_t);
}

// ---------------------------------------------------------------- field helpers

uint32_t ws_popup_position(std::string_view value)
{
    // Words are matched without case and unknown words are ignored.
    static constexpr struct {
        std::string_view word;
        uint32_t bit;
    } words[] = {{"top", WS_POPUP_TOP},
                 {"left", WS_POPUP_LEFT},
                 {"login", WS_POPUP_LOGIN},
                 {"message", WS_POPUP_MESSAGE},
                 {"box", WS_POPUP_BOX}};
    constexpr uint32_t kinds = WS_POPUP_LOGIN | WS_POPUP_MESSAGE | WS_POPUP_BOX;
    uint32_t bits = 0;
    size_t i = 0;
    // Leading, trailing and repeated whitespace only produce empty words, which match nothing.
    while (i < value.size()) {
        while (i < value.size() && is_space(value[i]))
            i++;
        size_t start = i;
        while (i < value.size() && !is_space(value[i]))
            i++;
        std::string_view word = value.substr(start, i - start);
        for (const auto &w : words)
            if (srv_ieq(word, w.word))
                bits |= w.bit;
    }
    // Without any of the three kind words every kind is set. Example: "top box" gives TOP|BOX,
    // while "left" gives LEFT|LOGIN|MESSAGE|BOX.
    if (!(bits & kinds))
        bits |= kinds;
    return bits;
}

std::string ws_logo_icon(std::string_view logo, std::string_view base_url)
{
    // An empty logo, a missing base URL or a path beginning with '/' is returned unchanged.
    if (logo.empty() || base_url.empty() || logo[0] == '/')
        return std::string(logo);
    size_t i = 0;
    while (i < logo.size() && is_word_char(logo[i]))
        i++;
    // A scheme prefix such as "data:" or "https:" keeps the logo as it is; otherwise the base URL
    // is prefixed, e.g. base "/app/" and logo "img/x.png" give "/app/img/x.png".
    if (i > 0 && i < logo.size() && logo[i] == ':')
        return std::string(logo);
    std::string out;
    out.reserve(base_url.size() + logo.size());
    out.append(base_url).append(logo);
    return out;
}

std::string ws_title(const app &a)
{
    // Without a title the app id up to its first ':' is used: "demo:2" gives "demo", an id without
    // ':' is used whole.
    if (!a.title.empty())
        return std::string(a.title.view());
    std::string_view id = a.app_id.view();
    return std::string(id.substr(0, id.find(':')));
}

// ---------------------------------------------------------------- server messages

int ws_msg_session_start(srv_buf_ptr &b, uint32_t kind, const ws_session_info &si)
{
    // The string building in the fields can throw; the catch marks the writer failed so that
    // finish() removes the partial message.
    SRV_ASSERT(kind == WS_MSG_SESSION_NEW || kind == WS_MSG_SESSION_RESUMED);
    SRV_ASSERT(si.tag && si.sid && si.a);
    msg_writer w(b);
    try {
        w.u(kind);
        put_session_fields(w, si);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        w.fail();
    }
    return w.finish();
}

int ws_msg_login_request(srv_buf_ptr &b, const app &a, int32_t login_cache_max)
{
    msg_writer w(b);
    w.u(WS_MSG_LOGIN_REQUEST);
    w.str(a.login.view());
    w.s(login_hint(a, login_cache_max));
    w.u(0);
    return w.finish();
}

int ws_msg_error_text(srv_buf_ptr &b, const char *text)
{
    msg_writer w(b);
    w.u(WS_MSG_ERROR_TEXT);
    // A null text is sent as an empty string.
    w.str(text ? std::string_view(text) : std::string_view());
    w.u(0);
    return w.finish();
}

// ---------------------------------------------------------------- START

int ws_start_read_login(std::span<const char> msg, uint32_t *off, uint32_t serial, std::string_view *login,
                        std::string_view *password, uint32_t *save)
{
    // All reads go through the copy o; *off and the outputs are written only after every check has
    // passed, so a refusal leaves the caller's state unchanged.
    uint32_t o = *off;
    std::string_view l;
    std::string_view p;
    uint32_t s;
    if (get_text(msg, &o, &l) < 0 || get_text(msg, &o, &p) < 0 || ws_get_varint(msg, &s, &o) < 0)
        return -1;
    // Neither may reach the log: only which of the two was refused.
    if (l.find('\0') != std::string_view::npos) {
        GDEBUG('W', 0, "[%u] START: login contains a NUL byte", serial);
        return -1;
    }
    if (p.find('\0') != std::string_view::npos) {
        GDEBUG('W', 0, "[%u] START: password contains a NUL byte", serial);
        return -1;
    }
    *login = l;
    *password = p;
    *save = s;
    *off = o;
    return 0;
}

void ws_start_info_free::operator()(ws_start_info *p) const
{
    delete p;
}

int ws_start_read_classes(std::span<const char> msg, uint32_t *off, uint32_t serial, uint32_t max_attrs,
                          ws_start_info *out)
{
    // Read twice: once to check and count, once to store into arenas of
    // the counted sizes, so that nothing grows by doubling.
    uint32_t o = *off;
    // First reading: validates the section, logs any refusal and counts names and bytes; nothing
    // is stored.
    ws_start_store count;
    if (read_class_section(msg, &o, serial, max_attrs, count) < 0)
        return -1;
    try {
        ws_start_info info;
        count.reserve(&info);
        ws_start_store fill;
        fill.info = &info;
        // The filling reading starts again from the caller's offset over the same bytes, so it
        // must succeed and stop exactly where the counting reading did.
        uint32_t again = *off;
        int rc = read_class_section(msg, &again, serial, max_attrs, fill);
        SRV_ASSERT(rc == 0 && again == o);
        *out = std::move(info);
    } catch (const std::bad_alloc &) {
        // The counted name bytes are reported as the size of the allocation that failed.
        srv_alloc_failed(count.class_bytes + count.attr_bytes + count.browser_bytes, __FILE__, __LINE__);
        return -1;
    }
    *off = o;
    return 0;
}

int ws_start_read_args(std::span<const char> msg, uint32_t *off, uint32_t serial, app *a)
{
    // Name and value pairs are read until an empty name; on a refused pair only the name is
    // logged, never the value.
    uint32_t o = *off;
    for (;;) {
        std::string_view name;
        std::string_view value;
        if (get_text(msg, &o, &name) < 0)
            return -1;
        if (name.empty())
            break;
        if (get_text(msg, &o, &value) < 0)
            return -1;
        if (app_apply_url_arg(a, name, value) < 0) {
            GDEBUG('D', 0, "[%u] Unable to take start argument '%s'", serial, srv_log_escape(name).c_str());
            return -1;
        }
    }
    *off = o;
    return 0;
}
