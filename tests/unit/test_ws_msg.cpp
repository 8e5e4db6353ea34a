// Session-level browser messages, decoded field by field with the message
// readers, and the decoding of START: login, plug-in classes, the browser's
// class list and start arguments, against well-formed, truncated and hostile
// input.
#include "web/webd2/protocol/ws_msg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "web/webd2/config_app.h"
#include "web/webd2/protocol/varint.h"

namespace {

constexpr size_t RESERVE = 10;

// Reads fields of one written message in order; any failure fails the test.
class Reader {
  public:
    // Each read advances off_, so a test reads the fields in the order they were written. A failed
    // read reports the offset but does not stop the test, and later reads go on from wherever the
    // failed one left off_.
    explicit Reader(std::string_view msg, uint32_t off = 0) : msg_(msg), off_(off) {}

    uint32_t u()
    {
        // v is seeded so that a read which fails without writing v returns a fixed value, not an
        // uninitialised one.
        uint32_t v = 0xDEADBEEF;
        EXPECT_EQ(ws_get_varint(msg_, &v, &off_), 0) << "varint at " << off_;
        return v;
    }
    int32_t s()
    {
        int32_t v = 0x7EADBEEF;
        EXPECT_EQ(ws_get_signed(msg_, &v, &off_), 0) << "signed at " << off_;
        return v;
    }
    std::string str()
    {
        // p stays null if the read fails. It is replaced by "" so the string is never built from a
        // null pointer. Building from pointer and length keeps any NUL bytes in the field.
        const char *p = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(ws_get_bytes(msg_, &p, &n, &off_), 0) << "string at " << off_;
        return std::string(p ? p : "", n);
    }
    // True only when every byte has been consumed. The tests call it after the closing zero to
    // show that nothing trails the message.
    bool at_end() const { return off_ == msg_.size(); }

  private:
    // A span over the caller's bytes, not a copy, so the string passed in must outlive the Reader.
    // Every test keeps it in a local std::string.
    std::span<const char> msg_;
    uint32_t off_;
};

// Builds browser messages.
class Msg {
  public:
    Msg &u(uint32_t v)
    {
        // Appends the varint form of v. Every builder returns *this so fields can be chained in
        // wire order.
        EXPECT_EQ(varint_put(b_, v), 0);
        return *this;
    }
    Msg &bytes(std::string_view s)
    {
        // Writes a length followed by the bytes. An empty string therefore comes out as a lone
        // zero length, which a varint read also sees as 0.
        EXPECT_EQ(bytes_put(b_, s.data(), s.size()), 0);
        return *this;
    }
    Msg &raw(std::string_view s)
    {
        // Appends bytes with no length in front. The tests use it to build cut-off fields such as
        // "\x06" "But", or to splice in runs that were encoded in advance.
        EXPECT_EQ(srv_buf_append_str(b_, s), 0);
        return *this;
    }
    std::string str() const { return std::string(srv_buf_view(b_.get())); }

  private:
    srv_buf_ptr b_;
};

std::span<const char> span(const std::string &s)
{
    // Adapts a std::string to the span form taken by the ws_start_read_* functions.
    return std::span<const char>(s.data(), s.size());
}

std::vector<std::string> texts(const app_text_list &l)
{
    // Copies each entry's view into a std::string so whole lists can be compared with one
    // EXPECT_EQ.
    std::vector<std::string> out;
    for (const app_text &t : l)
        out.emplace_back(t.view());
    return out;
}

using strings = std::vector<std::string>;

// ---------------------------------------------------------------- field helpers

TEST(WsMsgFields, PopupPosition)
{
    // Words are split on spaces, tabs and newlines and matched without regard to case. Input with
    // no known word, such as "", "topleft boxes centre" or the comma-joined "top,box", gives the
    // same code, 0x1C.
    struct {
        const char *value;
        uint32_t code;
    } cases[] = {
        {"", 0x1C},
        {"Top box", 0x11},
        {"left", 0x1E},
        {"TOP Left", 0x1F},
        {"top\tLOGIN\n message", 0x0D},
        {"  box  ", 0x10},
        {"topleft boxes centre", 0x1C}, // no word known
        {"center message", 0x08},
        {"top,box", 0x1C}, // commas do not separate words
    };
    for (const auto &c : cases)
        EXPECT_EQ(ws_popup_position(c.value), c.code) << '"' << c.value << '"';
}

TEST(WsMsgFields, Title)
{
    // An empty title falls back to app_id up to its first ':'. For example "payroll:8001" gives
    // "payroll", "sales" has no ':' and is kept whole, and ":8001" leaves nothing. A title that is
    // set is returned unchanged.
    struct {
        const char *title;
        const char *app_id;
        const char *expect;
    } cases[] = {
        {"", "payroll:8001", "payroll"},
        {"", "sales", "sales"},
        {"Pay roll", "payroll:8001", "Pay roll"},
        {"", ":8001", ""},
    };
    for (const auto &c : cases) {
        // A fresh app for each case, so no field carries over from the case before.
        app a;
        a.title.assign(c.title);
        a.app_id.assign(c.app_id);
        EXPECT_EQ(ws_title(a), c.expect) << c.title << " / " << c.app_id;
    }
}

TEST(WsMsgFields, LogoIcon)
{
    const std::string base = "https://h.example/app/";
    // A relative logo is prefixed with the base by plain concatenation. Logos that are empty, that
    // start with '/', or that begin with a run of letters, digits or '_' ending in ':' are
    // returned as they are. A '-', a '.' or an empty run before the ':' breaks that rule, so
    // "web-res:logo", ":logo" and "logo.png?v=1:2" all get the base.
    struct {
        const char *logo;
        std::string base;
        std::string expect;
    } cases[] = {
        {"", base, ""},
        {"img/logo.png", "", "img/logo.png"},
        {"img/logo.png", base, base + "img/logo.png"},
        {"logo.png", "x", "xlogo.png"}, // no separator is added
        {"/img/logo.png", base, "/img/logo.png"},
        {"http://cdn/logo.png", base, "http://cdn/logo.png"},
        {"data:image/png;base64,AA==", base, "data:image/png;base64,AA=="},
        {"my_res2:logo", base, "my_res2:logo"},
        {"C:", base, "C:"},
        {"web-res:logo", base, base + "web-res:logo"}, // '-' ends the run
        {":logo", base, base + ":logo"},               // an empty run is no scheme
        {"logo.png?v=1:2", base, base + "logo.png?v=1:2"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ws_logo_icon(c.logo, c.base), c.expect) << c.logo << " / " << c.base;
}

// ---------------------------------------------------------------- server messages

// Reserve bytes in front, as the sender puts them.
srv_buf_ptr reserved_buffer()
{
    // Grows the empty buffer by RESERVE bytes and fills them with 0x5A. A message writer must
    // append after them, and payload() checks that it did.
    srv_buf_ptr b;
    EXPECT_NE(srv_buf_append(b, RESERVE), nullptr);
    memset(b->data, 0x5A, RESERVE);
    return b;
}

std::string payload(const srv_buf_ptr &b)
{
    // The marker bytes must still be 0x5A. Otherwise the writer wrote from the start of the buffer
    // rather than appending. What follows the reserve is the message itself.
    std::string_view v = srv_buf_view(b.get());
    EXPECT_GE(v.size(), RESERVE);
    EXPECT_EQ(v.substr(0, RESERVE), std::string(RESERVE, 0x5A)) << "reserve bytes overwritten";
    return std::string(v.substr(RESERVE));
}

TEST(WsMsgSession, NewWithEveryField)
{
    app a;
    a.app_id.assign("payroll:8001");
    a.locale.assign("de_DE");
    a.font_size_factor.assign("1.25");
    a.default_font_face.assign("Dialog");
    a.default_font_size.assign("12");
    a.logo_icon.assign("img/logo.png");
    a.base_url.assign("https://h.example/app/");
    a.popup_position.assign("Top box");
    a.options = APP_OPT_WARN_LEAVING_PAGE | APP_OPT_WARN_LEAVING_PAGE_2;
    a.plugin_urls.emplace_back("plugins/chart.js");
    a.plugin_urls.emplace_back("plugins/chart.css");
    a.window_features.emplace_back("width=800");
    a.window_features.emplace_back("opts=a=b");
    a.window_features.emplace_back("menubar=");
    a.css_class.assign(",a, b  c,,\td ");

    // The fields are the tag, the session id, the app, the reconnect timeout and whether
    // credentials are known, as the WarnReconnectCredentials cases name them.
    ws_session_info si{"TAG45678", "SID45678", &a, 30, true};
    srv_buf_ptr b = reserved_buffer();
    ASSERT_EQ(ws_msg_session_start(b, WS_MSG_SESSION_NEW, si), 0);

    std::string m = payload(b);
    Reader r(m);
    EXPECT_EQ(r.u(), WS_MSG_SESSION_NEW);
    EXPECT_EQ(r.str(), "TAG45678");
    EXPECT_EQ(r.str(), "SID45678");
    EXPECT_EQ(r.str(), "payroll:8001");
    // No title is set, so field 4 is the app_id cut at ':'.
    EXPECT_EQ(r.str(), "payroll");
    EXPECT_EQ(r.str(), "de_DE");
    EXPECT_EQ(r.str(), "1.25");
    // The configured face "Dialog" goes out as "sans-serif", not as given.
    EXPECT_EQ(r.str(), "sans-serif");
    EXPECT_EQ(r.str(), "12");
    // The logo is joined to base_url because "img/logo.png" has no scheme and no leading '/'.
    EXPECT_EQ(r.str(), "https://h.example/app/img/logo.png");
    // 0x11 is the same code PopupPosition expects for "Top box".
    EXPECT_EQ(r.u(), 0x11u);
    // Both warn bits set give 2, as in the third WarnReconnectCredentials case.
    EXPECT_EQ(r.u(), 2u);
    EXPECT_EQ(r.u(), 30u);
    EXPECT_EQ(r.u(), 1u);
    // Both counts come before either list, so a reader knows the list sizes before reading any
    // URL.
    EXPECT_EQ(r.u(), 2u); // plug-in URLs
    EXPECT_EQ(r.u(), 3u); // window features
    EXPECT_EQ(r.str(), "plugins/chart.js");
    EXPECT_EQ(r.str(), "plugins/chart.css");
    strings features;
    // Six strings, because each of the 3 window features is sent as a name and a value split at
    // the first '='. So "opts=a=b" becomes "opts" and "a=b", and "menubar=" gets an empty value.
    for (int i = 0; i < 6; i++)
        features.push_back(r.str());
    EXPECT_EQ(features, (strings{"width", "800", "opts", "a=b", "menubar", ""}));
    strings classes;
    // css_class ",a, b  c,,\td " is split on commas and whitespace with the empty pieces dropped.
    // The list on the wire ends with an empty string, which is why the loop stops at the first
    // empty read.
    for (std::string c = r.str(); !c.empty(); c = r.str())
        classes.push_back(c);
    EXPECT_EQ(classes, (strings{"a", "b", "c", "d"}));
    EXPECT_EQ(r.u(), 0u); // end of message
    EXPECT_TRUE(r.at_end());
}

TEST(WsMsgSession, ResumedWithNothingSet)
{
    // Only app_id is set, so every other field must come out at its empty or zero default.
    app a;
    a.app_id.assign("sales");
    ws_session_info si{"TTTTTTTT", "SSSSSSSS", &a, 0, false};
    srv_buf_ptr b = reserved_buffer();
    ASSERT_EQ(ws_msg_session_start(b, WS_MSG_SESSION_RESUMED, si), 0);

    std::string m = payload(b);
    Reader r(m);
    EXPECT_EQ(r.u(), WS_MSG_SESSION_RESUMED);
    EXPECT_EQ(r.str(), "TTTTTTTT");
    EXPECT_EQ(r.str(), "SSSSSSSS");
    EXPECT_EQ(r.str(), "sales");
    // The title again falls back to app_id, and "sales" has no ':' to cut at.
    EXPECT_EQ(r.str(), "sales");
    for (int i = 0; i < 5; i++) // locale, factor, font, font size, logo
        EXPECT_EQ(r.str(), "") << "field " << 5 + i;
    // With no popup_position, the default code is the same one an empty value gives in
    // PopupPosition.
    EXPECT_EQ(r.u(), 0x1Cu);
    // The empty string ending the class list is a lone zero length, so it reads back as varint 0
    // like the counts around it. Seven zeros in a row means the message has no plug-in URLs,
    // features or classes.
    for (int i = 0; i < 7; i++) // warn, reconnect, credentials, 2 counts, end of classes, end
        EXPECT_EQ(r.u(), 0u) << "field " << 11 + i;
    EXPECT_TRUE(r.at_end());
}

// The varint fields 11 to 13 of the session start.
TEST(WsMsgSession, WarnReconnectCredentials)
{
    // warn follows the two warn bits, and other option bits such as APP_OPT_SHOW_START_ERRORS do
    // not change it. A negative reconnect value such as -5 goes out as 0, while 1 and INT32_MAX
    // pass unchanged. credentials is 1 exactly when known is true.
    struct {
        uint32_t options;
        int32_t reconnect;
        bool known;
        uint32_t warn, timeout, credentials;
    } cases[] = {
        {0, 0, false, 0, 0, 0},
        {APP_OPT_WARN_LEAVING_PAGE, -5, true, 1, 0, 1},
        {APP_OPT_WARN_LEAVING_PAGE | APP_OPT_WARN_LEAVING_PAGE_2, 1, false, 2, 1, 0},
        {APP_OPT_WARN_LEAVING_PAGE | APP_OPT_SHOW_START_ERRORS, INT32_MAX, true, 1, (uint32_t)INT32_MAX, 1},
    };
    for (const auto &c : cases) {
        app a;
        a.app_id.assign("x");
        a.options = c.options;
        ws_session_info si{"12345678", "87654321", &a, c.reconnect, c.known};
        // A buffer without reserve bytes: these cases compare only fields, not the buffer layout.
        srv_buf_ptr b;
        ASSERT_EQ(ws_msg_session_start(b, WS_MSG_SESSION_NEW, si), 0);
        std::string m(srv_buf_view(b.get()));
        Reader r(m);
        // Skips the kind, the nine strings and the popup code to land on field 11.
        r.u();
        for (int i = 0; i < 9; i++)
            r.str();
        r.u(); // popup position
        EXPECT_EQ(r.u(), c.warn) << c.options;
        EXPECT_EQ(r.u(), c.timeout) << c.reconnect;
        EXPECT_EQ(r.u(), c.credentials) << c.known;
    }
}

TEST(WsMsgSession, LoginRequestHint)
{
    // With cache_max 0 the hint is always -1, whatever the other inputs. Otherwise an explicit
    // SaveLogin value (0 or 1) is the hint. When SaveLogin is not given, the hint is 1 if a login
    // domain is set and 0 if not. For example, {10, -1, "CORP"} gives 1 and {1, -1, ""} gives 0.
    struct {
        int32_t cache_max;
        int save_login; // -1 not given, else the SaveLogin value
        const char *domain;
        int32_t hint;
    } cases[] = {
        {0, 1, "CORP", -1}, {0, -1, "", -1}, {10, 1, "", 1},  {10, 0, "CORP", 0},
        {10, -1, "CORP", 1}, {10, -1, "", 0}, {1, -1, "", 0},
    };
    for (const auto &c : cases) {
        app a;
        a.login.assign("alice");
        a.login_domain.assign(c.domain);
        if (c.save_login >= 0) {
            // options_set records that SaveLogin was given at all. Only then is the bit in options
            // read as its value.
            a.options_set |= APP_OPT_SAVE_LOGIN;
            if (c.save_login)
                a.options |= APP_OPT_SAVE_LOGIN;
        } else {
            a.options |= APP_OPT_SAVE_LOGIN; // the bit alone, not given, is no answer
        }
        srv_buf_ptr b = reserved_buffer();
        ASSERT_EQ(ws_msg_login_request(b, a, c.cache_max), 0);
        std::string m = payload(b);
        Reader r(m);
        EXPECT_EQ(r.u(), WS_MSG_LOGIN_REQUEST);
        EXPECT_EQ(r.str(), "alice");
        // The hint can be -1, so it is read with the signed reader, not as a varint.
        EXPECT_EQ(r.s(), c.hint) << "cache " << c.cache_max << " save " << c.save_login << " domain " << c.domain;
        EXPECT_EQ(r.u(), 0u);
        EXPECT_TRUE(r.at_end());
    }
}

TEST(WsMsgSession, LoginRequestWithoutLogin)
{
    // An app with no login set, and cache_max 5.
    app a;
    srv_buf_ptr b;
    ASSERT_EQ(ws_msg_login_request(b, a, 5), 0);
    // Four single bytes: the message kind, a zero-length login, a hint of 0 (caching on, SaveLogin
    // not given, no domain) and the closing zero.
    EXPECT_EQ(std::string(srv_buf_view(b.get())), std::string("\x04\x00\x00\x00", 4));
}

TEST(WsMsgSession, ErrorText)
{
    srv_buf_ptr b = reserved_buffer();
    ASSERT_EQ(ws_msg_error_text(b, "Failed to start application."), 0);
    std::string m = payload(b);
    Reader r(m);
    EXPECT_EQ(r.u(), WS_MSG_ERROR_TEXT);
    EXPECT_EQ(r.str(), "Failed to start application.");
    EXPECT_EQ(r.u(), 0u);
    EXPECT_TRUE(r.at_end());

    srv_buf_ptr n;
    // A null text is written as an empty string. The result is three bytes: the kind, a zero
    // length and the closing zero.
    ASSERT_EQ(ws_msg_error_text(n, nullptr), 0);
    EXPECT_EQ(std::string(srv_buf_view(n.get())), std::string("\x03\x00\x00", 3));
}

// ---------------------------------------------------------------- START: login

TEST(WsMsgStart, LoginRead)
{
    // The message starts with the command itself, so reading begins at offset 1, past the one-byte
    // WS_CMD_START. The final u(0) stands for what follows and is left unread.
    std::string m = Msg().u(WS_CMD_START).bytes("alice").bytes("pw").u(1).u(0).str();
    uint32_t off = 1;
    std::string_view login, password;
    uint32_t save = 9;
    // 7 is the value that appears as "[7]" in the log lines of the refusal test below.
    ASSERT_EQ(ws_start_read_login(span(m), &off, 7, &login, &password, &save), 0);
    EXPECT_EQ(login, "alice");
    EXPECT_EQ(password, "pw");
    EXPECT_EQ(save, 1u);
    // The login reader consumed the login, the password and the save flag, and stopped one byte
    // short of the end.
    EXPECT_EQ(off, m.size() - 1);
    // The results are views into m, not copies, so they are valid only while the message buffer
    // lives.
    EXPECT_GE(login.data(), m.data()); // views into the message
    EXPECT_LT(login.data(), m.data() + m.size());

    // An empty login and an empty password are accepted. The three fields take one byte each, so
    // off ends at 3.
    std::string empty = Msg().bytes("").bytes("").u(0).str();
    off = 0;
    ASSERT_EQ(ws_start_read_login(span(empty), &off, 7, &login, &password, &save), 0);
    EXPECT_TRUE(login.empty());
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(save, 0u);
    EXPECT_EQ(off, 3u);
}

TEST(WsMsgStart, LoginRefusedWithoutShowingSecrets)
{
    const std::string user("Zebra\0Login", 11);
    const std::string pw("Secret\0Pass", 11);
    // A NUL byte in either field is refused with a warning that names the field but not its
    // content. A field cut short is reported as an exceeded offset together with the length of the
    // read that ran past the end: 10 for the declared password length, 1 for the missing flag
    // byte.
    struct {
        const char *what;
        std::string msg;
        const char *line; // expected log line
    } cases[] = {
        {"NUL in login", Msg().bytes(user).bytes("SecretPass").u(0).str(), "W0: [7] START: login contains a NUL byte"},
        {"NUL in password", Msg().bytes("ZebraLogin").bytes(pw).u(1).str(),
         "W0: [7] START: password contains a NUL byte"},
        {"password cut", Msg().bytes("ZebraLogin").str() + std::string("\x0ASecretP", 8),
         "W0: WebSocket data offset exceeded, length: 10"},
        {"no save flag", Msg().bytes("ZebraLogin").bytes("SecretPass").str(),
         "W0: WebSocket data offset exceeded, length: 1"},
    };
    for (const auto &c : cases) {
        // A capture for each case, so a log line from one case cannot satisfy the next.
        LogCapture log("*3");
        uint32_t off = 0;
        std::string_view login = "untouched", password = "untouched";
        uint32_t save = 9;
        EXPECT_EQ(ws_start_read_login(span(c.msg), &off, 7, &login, &password, &save), -1) << c.what;
        // A refusal leaves off and the output views as they were, so the caller sees no half-read
        // login.
        EXPECT_EQ(off, 0u) << c.what;
        EXPECT_EQ(login, "untouched") << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << "\n" << log.text();
        // None of the login or password text may reach the log, not even the part before a NUL
        // byte.
        EXPECT_FALSE(log.contains("Zebra")) << c.what;
        EXPECT_FALSE(log.contains("Secret")) << c.what;
        EXPECT_FALSE(log.contains("Pass")) << c.what;
    }
}

// ---------------------------------------------------------------- START: classes

// The class section of START with no plug-in class and the given browser list.
Msg &browser_list(Msg &m, std::initializer_list<const char *> names)
{
    // Only the browser list: each name as a string, then an empty string to end the list. The
    // caller writes the plug-in count and any classes first.
    for (const char *n : names)
        m.bytes(n);
    return m.bytes("");
}

constexpr uint32_t NO_CAP = 0xFFFFFFFF; // MaxPluginAttributes out of the way

strings browser_classes(const ws_start_info &info)
{
    // Keeps the order and any duplicates as received.
    strings out;
    for (uint32_t j = 0; j < info.browser_class_count(); j++)
        out.emplace_back(info.browser_class(j));
    return out;
}

TEST(WsMsgStart, PluginAndBrowserClasses)
{
    Msg m;
    // Three classes, each written as a name, a flags varint, an attribute count, and then a name
    // and a type varint for each attribute.
    m.u(3);
    m.bytes("plugin.chart").u(0x12345).u(2).bytes("data").u(0x8001).bytes("ruleoverride").u(0xFFFFFFFF);
    m.bytes("x").u(7).u(0);
    m.bytes("plugin.gauge").u(1).u(1).bytes("v").u(3);
    browser_list(m, {"Dialog", "Dialog", "plugin.chart", "NoSuchClass"});
    // 0xAB is above 127, so it takes two varint bytes. That is why off must end at size - 2.
    m.u(0xAB); // what follows the class section
    std::string msg = m.str();

    ws_start_info info;
    uint32_t off = 0;
    // The second argument 3 is the cap, and the three attributes in all meet it exactly, so the
    // section is accepted.
    ASSERT_EQ(ws_start_read_classes(span(msg), &off, 3, 3, &info), 0);
    EXPECT_EQ(off, msg.size() - 2);
    ASSERT_EQ(info.plugin_count(), 3u);
    EXPECT_EQ(info.attr_total(), 3u);
    ws_plugin_class chart = info.plugin(0);
    EXPECT_EQ(chart.name(), "plugin.chart");
    // Class ids are given in order of arrival, starting at 26: 26, 27, 28.
    EXPECT_EQ(chart.id(), 26u);
    // Only the low 16 bits of the flags are kept: 0x12345 becomes 0x2345.
    EXPECT_EQ(chart.flags(), 0x2345); // low 16 bits
    ASSERT_EQ(chart.attr_count(), 2u);
    EXPECT_EQ(chart.attr_name(0), "data");
    EXPECT_EQ(chart.attr_type(0), 0x8001u);
    EXPECT_EQ(chart.attr_name(1), "ruleoverride");
    // An attribute type keeps all 32 bits.
    EXPECT_EQ(chart.attr_type(1), 0xFFFFFFFFu);
    ws_plugin_class x = info.plugin(1);
    EXPECT_EQ(x.name(), "x");
    EXPECT_EQ(x.id(), 27u);
    EXPECT_EQ(x.flags(), 7);
    EXPECT_EQ(x.attr_count(), 0u);
    ws_plugin_class gauge = info.plugin(2);
    EXPECT_EQ(gauge.name(), "plugin.gauge");
    EXPECT_EQ(gauge.id(), 28u);
    ASSERT_EQ(gauge.attr_count(), 1u);
    EXPECT_EQ(gauge.attr_name(0), "v");
    EXPECT_EQ(gauge.attr_type(0), 3u);
    // The browser list is kept verbatim: the duplicate "Dialog", a plug-in name and an unknown
    // name included.
    EXPECT_EQ(browser_classes(info), (strings{"Dialog", "Dialog", "plugin.chart", "NoSuchClass"}));
}

TEST(WsMsgStart, BrowserListOnly)
{
    // A first decode fills info with one class and one browser name.
    std::string stale = browser_list(Msg().u(1).bytes("old").u(0).u(0), {"Old"}).str();
    ws_start_info info;
    uint32_t off = 0;
    ASSERT_EQ(ws_start_read_classes(span(stale), &off, 3, NO_CAP, &info), 0);
    Msg m;
    m.u(0);
    browser_list(m, {});
    std::string msg = m.str();
    off = 0;
    // A second decode with no classes and an empty list must replace all of the earlier content. A
    // cap of 0 is met when no attribute is declared. The two single bytes, the count and the list
    // end, give off 2.
    ASSERT_EQ(ws_start_read_classes(span(msg), &off, 3, 0, &info), 0);
    EXPECT_EQ(off, 2u);
    EXPECT_EQ(info.plugin_count(), 0u);
    EXPECT_EQ(info.attr_total(), 0u);
    EXPECT_TRUE(browser_classes(info).empty());
}

// The most plug-in classes that fit into 16-bit class ids, all of them sent.
TEST(WsMsgStart, LargestClassCountAccepted)
{
    // Ids start at 26, so 65509 classes end at id 26 + 65508 = 65534, the largest count accepted.
    // ClassSectionRefused shows that 65510 is refused.
    const uint32_t n = 65535 - 26;
    Msg m;
    m.u(n);
    // 0xFFFF0001 keeps only its low 16 bits, so every class has flags 1.
    std::string one = Msg().bytes("c").u(0xFFFF0001).u(0).str();
    std::string all;
    for (uint32_t i = 0; i < n; i++)
        all += one;
    m.raw(all);
    browser_list(m, {"Dialog"});
    std::string msg = m.str();

    ws_start_info info;
    uint32_t off = 0;
    ASSERT_EQ(ws_start_read_classes(span(msg), &off, 3, 0, &info), 0);
    EXPECT_EQ(off, msg.size());
    ASSERT_EQ(info.plugin_count(), n);
    EXPECT_EQ(info.plugin(n - 1).flags(), 1);
    EXPECT_EQ(info.plugin(n - 1).id(), 65534u);
    EXPECT_EQ(info.plugin(n - 1).name(), "c");
    EXPECT_EQ(browser_classes(info), (strings{"Dialog"}));
}

// The decoded form of the densest class sections a browser can send costs a
// small multiple of their bytes: many attributes with one-byte names, many
// classes, many browser class names.
TEST(WsMsgStart, DecodedSizeIsBoundedByTheBytesReceived)
{
    // The three densest layouts. Each attribute takes 3 bytes (length 1, "a", type 0), giving 16 ×
    // 65535 = 1048560 attributes. Each class takes 4 bytes, up to the largest count, 65509. Each
    // browser name takes 2 bytes, 500000 of them. The decoded info must stay within 4 bytes per
    // received byte plus 256.
    struct {
        const char *what;
        std::string msg;
        uint32_t attrs;
    } cases[] = {
        {"attributes", [] {
             std::string attrs;
             for (int j = 0; j < 65535; j++)
                 attrs.append("\x01" "a\x00", 3);
             Msg m;
             m.u(16);
             for (int i = 0; i < 16; i++)
                 m.bytes("c").u(0).u(65535).raw(attrs);
             return browser_list(m, {}).str();
         }(), 16 * 65535},
        {"classes", [] {
             std::string classes;
             for (int i = 0; i < 65509; i++)
                 classes.append("\x01" "c\x00\x00", 4);
             Msg m;
             m.u(65509).raw(classes);
             return browser_list(m, {}).str();
         }(), 0},
        {"browser classes", [] {
             std::string names;
             for (int i = 0; i < 500000; i++)
                 names.append("\x01" "B", 2);
             Msg m;
             m.u(0).raw(names);
             return browser_list(m, {}).str();
         }(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ws_start_info info;
        uint32_t off = 0;
        ASSERT_EQ(ws_start_read_classes(span(c.msg), &off, 3, NO_CAP, &info), 0);
        EXPECT_EQ(off, c.msg.size());
        EXPECT_EQ(info.attr_total(), c.attrs);
        EXPECT_LE(info.memory(), 4 * c.msg.size() + 256) << c.msg.size() << " bytes received";
    }
}

// MaxPluginAttributes counts the attributes of all classes together; the
// refusal comes at the class that declares one too many, before its
// attributes are read.
TEST(WsMsgStart, AttributeCap)
{
    // Builds a class section whose classes are named plugin.0, plugin.1 and so on. Class i
    // declares counts[i] attributes named a0, a1, … with type j, and the section ends with the
    // browser list {"Dialog"}.
    auto section = [](std::initializer_list<uint32_t> counts) {
        Msg m;
        m.u((uint32_t)counts.size());
        uint32_t i = 0;
        for (uint32_t n : counts) {
            m.bytes("plugin." + std::to_string(i++)).u(0).u(n);
            for (uint32_t j = 0; j < n; j++)
                m.bytes("a" + std::to_string(j)).u(j);
        }
        return browser_list(m, {"Dialog"}).str();
    };
    struct {
        const char *what;
        std::string msg;
        uint32_t cap;
        int rc;
    } cases[] = {
        {"exactly the cap", section({4000, 96}), 4096, 0},
        {"one over, in the second class", section({4000, 97}), 4096, -1},
        {"one class over", section({4097}), 4096, -1},
        {"cap 0, no attributes", section({0, 0}), 0, 0},
        {"cap 0, one attribute", section({0, 1}), 0, -1},
        {"the most of one class", section({65535}), 65535, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("*3");
        ws_start_info info;
        uint32_t off = 0;
        // 9 is the value the log lines show as "[9]".
        EXPECT_EQ(ws_start_read_classes(span(c.msg), &off, 9, c.cap, &info), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(off, c.msg.size());
            EXPECT_LE(info.attr_total(), c.cap);
            EXPECT_TRUE(log.lines().empty()) << log.text();
        } else {
            // A refused section leaves off at 0 and adds no class to the fresh info.
            EXPECT_EQ(off, 0u);
            EXPECT_EQ(info.plugin_count(), 0u);
            EXPECT_FALSE(log.starting("D0: [9] plugin class ").empty()) << log.text();
            // Exactly one category-D line: the refusal names the class once and nothing else is
            // reported.
            EXPECT_EQ(log.of('D').size(), 1u) << log.text();
            EXPECT_TRUE(log.contains("more than " + std::to_string(c.cap) + " plug-in attributes (MaxPluginAttributes)"))
                << log.text();
        }
    }
}

TEST(WsMsgStart, ClassSectionRefused)
{
    // 65535 is the longest accepted class name, and 65536 is one over.
    const std::string name_max(65535, 'n');
    const std::string name_over(65536, 'n');
    struct {
        const char *what;
        std::string msg;
        const char *line; // expected log line; "" when none of category D
    } cases[] = {
        {"count one too many", Msg().u(65510).str(), "D0: [3] BUG: invalid number of DLG classes (65510)"},
        {"count wraps 32 bits", Msg().u(0xFFFFFFFF).str(), "D0: [3] BUG: invalid number of DLG classes (4294967295)"},
        // A count within bounds that the message cannot hold ends at the data.
        {"count beyond the data", Msg().u(65509).bytes("plugin.a").u(0).u(0).str(),
         "W0: WebSocket data offset exceeded, length: 1"},
        {"name too long", Msg().u(2).bytes("plugin.a").u(0).u(0).bytes(name_over).u(0).u(0).bytes("").str(),
         "D0: [3] BUG: plugin class 1 invalid name length (65536)"},
        {"empty name", Msg().u(2).bytes("plugin.a").u(0).u(0).bytes("").u(0).u(0).bytes("").str(),
         "D0: [3] BUG: plugin class 1 invalid name length (0)"},
        {"name length beyond the data", Msg().u(1).u(0xFFFFFF).str(),
         "D0: [3] BUG: plugin class 0 invalid name length (16777215)"},
        {"longest name, then cut", Msg().u(1).bytes(name_max).u(0).str(),
         "W0: WebSocket data offset exceeded, length: 1"},
        {"too many attributes", Msg().u(1).bytes("plugin.big").u(0).u(65536).str(),
         "D0: [3] BUG: plugin class 0 'plugin.big' invalid number of attributes (65536)"},
        {"most attributes, not sent", Msg().u(1).bytes("plugin.big").u(0).u(65535).bytes("a").u(1).str(),
         "W0: WebSocket data offset exceeded, length: 1"},
        {"attribute flags cut", Msg().u(1).bytes("plugin.x").u(0).u(1).bytes("a").str(),
         "W0: WebSocket data offset exceeded, length: 1"},
        {"empty attribute name", Msg().u(1).bytes("plugin.x").u(0).u(2).bytes("a").u(0).bytes("").u(0).bytes("").str(),
         "D0: [3] BUG: plugin class 0 'plugin.x' attribute 1 without a name"},
        {"browser list not ended", Msg().u(0).bytes("Dialog").bytes("Button").str(),
         "W0: WebSocket data offset exceeded, length: 1"},
        {"browser name cut", Msg().u(0).bytes("Dialog").raw("\x06" "But").str(),
         "W0: WebSocket data offset exceeded, length: 6"},
    };
    // A section that decodes cleanly. Every case below first loads it into info, so that a later
    // refusal can be shown to leave info untouched.
    const std::string kept = browser_list(Msg().u(1).bytes("kept").u(0).u(1).bytes("k").u(5), {"Kept"}).str();
    for (const auto &c : cases) {
        LogCapture log("*3");
        ws_start_info info;
        uint32_t off = 0;
        ASSERT_EQ(ws_start_read_classes(span(kept), &off, 3, NO_CAP, &info), 0);
        off = 0;
        // A refused decode must leave the earlier result whole: one class "kept" with its
        // attribute "k", and the browser list {"Kept"}.
        EXPECT_EQ(ws_start_read_classes(span(c.msg), &off, 3, NO_CAP, &info), -1) << c.what;
        EXPECT_EQ(off, 0u) << c.what;
        ASSERT_EQ(info.plugin_count(), 1u) << c.what;
        EXPECT_EQ(info.plugin(0).name(), "kept") << c.what;
        EXPECT_EQ(info.plugin(0).attr_name(0), "k") << c.what;
        EXPECT_EQ(browser_classes(info), (strings{"Kept"})) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << "\n" << log.text();
        // The expected line must appear once, not repeated for each retry or nesting level.
        EXPECT_EQ(log.count(c.line), 1) << c.what << "\n" << log.text();
        // A cut-off message is reported only by the offset warning, with no category-D line
        // besides it.
        if (c.line[0] == 'W') {
            EXPECT_TRUE(log.of('D').empty()) << c.what << "\n" << log.text();
        }
    }
}

// ---------------------------------------------------------------- START: arguments

class WsMsgArgs : public ::testing::Test {
  protected:
    // Fixture app. Environment names user and lang are accepted with prefix WEB_, and atom names
    // lang and theme with prefix arg. It starts with an existing WEB_user entry so that a
    // replacement can be seen.
    app a;
    void SetUp() override
    {
        // The accept list is split on commas, and the space after a comma is not part of the name.
        a.arg_env_accept.assign("user, lang");
        a.arg_env_prefix.assign("WEB_");
        a.arg_atom_accept.assign("lang,theme");
        a.arg_atom_prefix.assign("arg.");
        a.environment.emplace_back("PATH=/bin");
        a.environment.emplace_back("WEB_user=old");
        a.atoms.emplace_back("site=main");
    }
};

TEST_F(WsMsgArgs, AcceptedNamesTakenIntoEnvironmentAndAtoms)
{
    Msg m;
    // Arguments are name and value string pairs. The list ends with an empty name.
    m.bytes("user").bytes("bob");
    m.bytes("lang").bytes("de");
    m.bytes("theme").bytes("dark");
    m.bytes("User").bytes("x");   // names compare exactly
    m.bytes("other").bytes("y");  // not accepted
    m.bytes("us").bytes("z");     // a part of a word is no word
    m.bytes("").u(0xAB);          // what follows the arguments
    std::string msg = m.str();

    uint32_t off = 0;
    // The empty name ends the list. The two bytes of 0xAB are left unread, so off ends at size -
    // 2.
    ASSERT_EQ(ws_start_read_args(span(msg), &off, 5, &a), 0);
    EXPECT_EQ(off, msg.size() - 2);
    // WEB_user=old is replaced in place by WEB_user=bob, and WEB_lang=de is appended. lang is
    // accepted for both lists, so it reaches both. User, other and us reach neither.
    EXPECT_EQ(texts(a.environment), (strings{"PATH=/bin", "WEB_user=bob", "WEB_lang=de"}));
    // The existing atom site=main stays first, and the accepted names follow in the order they
    // were received.
    EXPECT_EQ(texts(a.atoms), (strings{"site=main", "arg.lang=de", "arg.theme=dark"}));
    for (const app_text &t : a.environment)
        if (t.view().starts_with("WEB_")) {
            EXPECT_TRUE(t.literal()) << t.view(); // never scanned for tokens
        }
}

TEST_F(WsMsgArgs, NoArguments)
{
    // A lone terminator: off moves past its one byte and the environment keeps its two entries
    // unchanged.
    std::string msg = Msg().bytes("").str();
    uint32_t off = 0;
    ASSERT_EQ(ws_start_read_args(span(msg), &off, 5, &a), 0);
    EXPECT_EQ(off, 1u);
    EXPECT_EQ(texts(a.environment), (strings{"PATH=/bin", "WEB_user=old"}));
}

TEST_F(WsMsgArgs, TruncatedListRefused)
{
    // Each case lacks the terminating empty name or part of a field. Even an empty message is
    // refused, because the terminator is missing.
    struct {
        const char *what;
        std::string msg;
    } cases[] = {
        {"empty message", ""},
        {"value missing", Msg().bytes("theme").str()},
        {"value cut", Msg().bytes("theme").raw("\x04" "da").str()},
        {"not ended", Msg().bytes("theme").bytes("dark").str()},
    };
    for (const auto &c : cases) {
        LogCapture log("*3");
        uint32_t off = 0;
        EXPECT_EQ(ws_start_read_args(span(c.msg), &off, 5, &a), -1) << c.what;
        // A refused list leaves off at 0, and each case logs a warning starting "W0: WebSocket
        // data".
        EXPECT_EQ(off, 0u) << c.what;
        EXPECT_FALSE(log.starting("W0: WebSocket data").empty()) << c.what << "\n" << log.text();
    }
}

} // namespace
