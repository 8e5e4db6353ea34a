// The System and Application objects on real sessions and user agents:
// atoms shared by the sessions of one browser, start atoms handed to the
// next session of an application, notifications between sessions, the
// APPLICATION STATE record (golden bytes, one-shots, the full form after a
// resync), the read-only facts, the start check and the host name look-up
// that never holds up a worker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.h"
#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "web/webd2/config.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/cls/cls_atom.h"
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"

namespace {

// Builds a std::string from the literal's full length, so embedded NUL bytes in the golden byte
// strings survive; a plain char pointer would stop at the first NUL.
std::string operator""_b(const char *p, size_t n) { return std::string(p, n); }

// Every browser message, with the session it was for.
struct sent_msg {
    // Serial of the session the message was sent for, so tests can match messages to sessions.
    uint32_t serial;
    // The message body only, without the reserved head of the buffer.
    std::string bytes;
};
// Filled by capture in the order messages are sent across all sessions; SetUp clears it, so each
// test starts with none.
std::vector<sent_msg> sent;

// Installed as the dlg sender in SetUp, so nothing reaches a browser: each message is recorded and
// reported as sent with status 0. The last argument is ignored.
int capture(ssn *s, char *buf, size_t len, bool)
{
    // The buffer holds DLG_WS_RESERVE bytes ahead of the message, so the copy starts after them
    // and takes len bytes.
    sent.push_back({s->serial, std::string(buf + DLG_WS_RESERVE, len)});
    return 0;
}

// ReadOnlyFactsAnswerAsConfigured expects its facts from this string: osname macOS, osversion
// 10.15.7, useragent Chrome and version 120.0 split into 120 and 0.
const char CHROME_UA[] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0.6099.71 Safari/537.36";

// The class section of START with one plug-in class.
std::string start_classes()
{
    // A class count of 1, then one entry named "plugin.chart". This is why plugin[chart] answers 1
    // and plugin[map] answers 0 on the System object.
    srv_buf_ptr b;
    varint_put(b, 1);
    // The lengths passed match the literals: 12 bytes for "plugin.chart", 6 for "Dialog".
    bytes_put(b, "plugin.chart", 12);
    varint_put(b, 0);
    varint_put(b, 0);
    bytes_put(b, "Dialog", 6);
    bytes_put(b, "", 0);
    return std::string(srv_buf_view(b.get()));
}

// What session() copies into a fresh app. The default id "calc" names a section of the app file
// that SetUp writes. Atoms and features are "name=value" texts.
struct app_cfg {
    std::string id = "calc";
    std::vector<std::string> atoms;
    std::vector<std::string> features;
    std::string base_url, help_base_url, popup, layout;
    // Bits such as APP_OPT_NOTIFY_BUSY or APP_OPT_TYPE_AHEAD, copied unchanged into the app.
    uint32_t options = 0;
};

// Each test gets its own app file in a new temporary directory, fresh session tables, and its own
// hooks, class ops and sender. TearDown ends the sessions still open and restores everything saved
// here.
class AppObjects : public ::testing::Test {
  protected:
    std::string dir;
    conf cfg;
    // Every session made by session() points at this connection, so a test changes its peer or
    // flags to change what all of them report as the browser address.
    conn ws_conn;  // names the browser; never locked here
    dlg_hooks saved_hooks{};
    dlg_class_ops saved_ops{};
    dlg_send_fn saved_sender = nullptr;
    // Sessions still open. TearDown ends each one; close_session takes a session out first, so it
    // is never ended twice.
    std::vector<ssn *> sessions;
    // The send buffer handed to requests, app_message and dlg_resync.
    srv_buf_ptr buf;

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        // mkdtemp replaces the trailing X's in place, so tmpl then holds the path of the new
        // directory.
        char tmpl[] = "/tmp/vx_appobj_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cfg.server.app_file = dir + "/test.app";
        {
            std::ofstream out(cfg.server.app_file);
            // Two sections, calc and report. The start attribute accepts only these ids (see
            // StartAcceptsOnlyAnApplicationTheConfigurationKnows).
            out << "[calc]\nCommand = prog\n[report]\nCommand = prog\n";
        }
        chmod(cfg.server.app_file.c_str(), 0600);
        // The file must be read before g_conf is published and ssn_init runs, since both come
        // after this assertion.
        ASSERT_EQ(app_config_read(&cfg), 0);
        g_conf = &cfg;
        ASSERT_EQ(ssn_init(), 0);
        ws_conn.kind = "WS";
        ws_conn.peer = "127.0.0.1:4000";
        // Only ua_release is set. The old hooks come back from dlg_hooks_set and are restored in
        // TearDown.
        dlg_hooks h{};
        h.ua_release = app_ua_release;
        saved_hooks = dlg_hooks_set(h);
        dlg_class_ops ops{};
        // With app_state_put as the class op, draws and sends carry the APPLICATION STATE record
        // that the tests inspect.
        ops.app_state = app_state_put;
        saved_ops = dlg_class_ops_set(ops);
        saved_sender = dlg_sender_set(capture);
        sent.clear();
    }
    void TearDown() override
    {
        // Sessions end before ssn_cleanup; the sender, class ops and hooks are then restored in
        // the reverse order of SetUp.
        for (ssn *s : sessions)
            end(s);
        sessions.clear();
        ssn_cleanup();
        dlg_sender_set(saved_sender);
        dlg_class_ops_set(saved_ops);
        dlg_hooks_set(saved_hooks);
        g_conf = nullptr;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::filesystem::remove_all(dir, ec);
    }

    // A started session of application c; of user agent u when given,
    // else of a new user agent (returned in *made).
    ssn *session(const app_cfg &c, ua *u = nullptr, ua **made = nullptr)
    {
        // ssn_create takes the app by unique_ptr, so the session owns it from then on.
        auto a = std::make_unique<app>();
        a->app_id.assign(c.id);
        for (const auto &t : c.atoms)
            a->atoms.emplace_back(t);
        for (const auto &t : c.features)
            a->window_features.emplace_back(t);
        a->base_url.assign(c.base_url);
        a->help_base_url.assign(c.help_base_url);
        a->popup_position.assign(c.popup);
        a->layout.assign(c.layout);
        a->options = c.options;
        // An idle timeout of 3600 seconds, which the Application's "expires" reports until a test
        // changes it.
        a->idle_timeout = 3600;
        // Counted in as the handshake does: freeing counts them out.
        EXPECT_EQ(ssn_session_enter(), 0);
        // Only a new user agent counts a new client; a session joining an existing one counts as a
        // session only.
        if (!u) {
            EXPECT_EQ(ssn_client_enter(), 0);
        }
        ssn *s = ssn_create(std::move(a), nullptr, 1);
        EXPECT_NE(s, nullptr);
        if (u) {
            // The session joins the user agent under the user agent's lock, as ssn_add_to_ua
            // expects here.
            THREAD_MUTEX_LOCK(&u->lock);
            EXPECT_EQ(ssn_add_to_ua(u, s), 0);
            THREAD_MUTEX_UNLOCK(&u->lock);
        } else {
            // The first session of a browser creates its user agent, with the user-agent string
            // the browser facts come from.
            u = ua_create(s, CHROME_UA);
            EXPECT_NE(u, nullptr);
        }
        if (made)
            *made = u;
        // Remote address, port and host-name facts are read from this connection's peer.
        s->conn_ws = &ws_conn;
        std::string classes = start_classes();
        s->start_info.reset(new ws_start_info);
        // The offset tracks the read position through the class section; the call fills
        // start_info, which dlg_create uses after it.
        uint32_t off = 0;
        EXPECT_EQ(ws_start_read_classes(std::span<const char>(classes.data(), classes.size()), &off, s->serial,
                                        100000, s->start_info.get()),
                  0);
        // Creates the session's dialog state, including the System and Application objects that
        // sys() and appl() look up.
        EXPECT_EQ(dlg_create(s), 0);
        // Notifications are queued, never handed to a worker here.
        vx_atomic_set(&s->activity, SSN_PROCESSING);
        sessions.push_back(s);
        return s;
    }
    // Undoes session(): the connection pointer is cleared, the dialog state is freed if one was
    // made, and activity is reset before ssn_close.
    void end(ssn *s)
    {
        s->conn_ws = nullptr;
        if (s->dlg)
            dlg_free(s);
        vx_atomic_set(&s->activity, 0);
        ssn_close(s);
    }
    void close_session(ssn *s)
    {
        // Removed first, so TearDown does not end this session a second time.
        std::erase(sessions, s);
        end(s);
    }

    // Both objects are found by ids kept in the session's dialog state.
    obj *sys(ssn *s) { return dlg_obj_by_id(s, s->dlg->system_id); }
    obj *appl(ssn *s) { return dlg_obj_by_id(s, s->dlg->application_id); }

    // A single request (RQ_LAST) for one attribute, with an optional index. index_p points into
    // the caller's text, so that text must outlive the dlg_set or dlg_get call.
    rq request(std::string_view name, std::string_view index, bool indexed)
    {
        rq r;
        r.send = &buf;
        r.name = name;
        if (indexed) {
            r.has_index = true;
            r.index_p = index.data();
            r.index_l = static_cast<uint32_t>(index.size());
        }
        r.flags = RQ_LAST;
        return r;
    }
    // name or name[index].
    int set(ssn *s, obj *o, std::string_view name, int32_t v)
    {
        // A name like "atom[x]" becomes the name "atom" with index "x"; a plain name has no index.
        auto [n, i, x] = split(name);
        rq r = request(n, i, x);
        r.v.type = T_INT;
        r.v.v.i = v;
        return dlg_set(s, o, &r);
    }
    int set(ssn *s, obj *o, std::string_view name, std::string_view v)
    {
        auto [n, i, x] = split(name);
        rq r = request(n, i, x);
        r.v.type = T_STRING;
        r.v.v.s.p = v.data();
        r.v.v.s.l = static_cast<uint32_t>(v.size());
        return dlg_set(s, o, &r);
    }
    // The GET answer as text: "i:<n>", "s:<text>", "none", or "status <n>".
    std::string get(ssn *s, obj *o, std::string_view name)
    {
        auto [n, i, x] = split(name);
        rq r = request(n, i, x);
        int st = dlg_get(s, o, &r);
        if (st != 0)
            return "status " + std::to_string(st);
        switch (r.v.type) {
        case T_INT: return "i:" + std::to_string(r.v.v.i);
        case T_STRING: return "s:" + std::string(r.v.v.s.p, r.v.v.s.l);
        case T_NONE: return "none";
        default: return "type " + std::to_string(r.v.type);
        }
    }
    // Indexed only when the name has a '[' and ends in ']'. For "windowfeature[height]" (21 bytes)
    // b is 13, so the index is substr(14, 21-13-2 = 6) = "height". "a[]" gives an empty index, and
    // "atom[x" is taken whole.
    static std::tuple<std::string_view, std::string_view, bool> split(std::string_view name)
    {
        size_t b = name.find('[');
        if (b == std::string_view::npos || name.back() != ']')
            return {name, {}, false};
        return {name.substr(0, b), name.substr(b + 1, name.size() - b - 2), true};
    }

    // The application state the next draw would carry (written alone).
    std::string state(ssn *s, bool full = false)
    {
        srv_buf_ptr b;
        dctx c{&b, DRAW_UPDATE, 0, 0};
        EXPECT_EQ(app_state_put(s, &c, full), 0);
        return std::string(srv_buf_view(b.get()));
    }
    // The records of a message as text.
    static std::vector<std::string> records(const std::string &m)
    {
        std::string err;
        auto recs = br::decode(m, &err);
        EXPECT_TRUE(recs) << err;
        return recs ? br::texts(*recs) : std::vector<std::string>{};
    }
    // The items of one APPLICATION STATE record written alone ("" when none).
    static std::string items(const std::string &rec)
    {
        if (rec.empty())
            return "";
        auto r = records(rec + "\0"_b);
        return r.size() == 1 ? r[0] : "undecodable";
    }
    // Searches newest first and gives "" when the session was sent nothing.
    std::string last_sent(ssn *s)
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->serial == s->serial)
                return it->bytes;
        return "";
    }
};

// ---------------------------------------------------------------- atoms

TEST_F(AppObjects, SystemAtomsAreSharedByTheSessionsOfOneBrowserOnly)
{
    // u receives the user agent made for a; b joins it, while other gets a user agent of its own.
    ua *u = nullptr;
    ssn *a = session({}, nullptr, &u);
    ssn *b = session({}, u);
    ssn *other = session({});
    EXPECT_EQ(set(a, sys(a), "atom[x]", 5), 0);
    EXPECT_EQ(set(a, sys(a), "atom[name]", "Ann"), 0);
    EXPECT_EQ(get(b, sys(b), "atom[x]"), "i:5");
    EXPECT_EQ(get(b, sys(b), "atom[name]"), "s:Ann");
    // Names come back joined by newlines in sorted order.
    EXPECT_EQ(get(b, sys(b), "atoms"), "s:name\nx");
    EXPECT_EQ(get(other, sys(other), "atom[x]"), "none");
    EXPECT_EQ(get(other, sys(other), "atoms"), "s:");
    // A text atom becomes an integer one; an empty text removes it.
    EXPECT_EQ(set(b, sys(b), "atom[name]", 7), 0);
    EXPECT_EQ(get(a, sys(a), "atom[name]"), "i:7");
    EXPECT_EQ(set(b, sys(b), "atom[x]", ""), 0);
    EXPECT_EQ(get(a, sys(a), "atom[x]"), "none");
    // Names are case-sensitive; the index is required.
    EXPECT_EQ(get(a, sys(a), "atom[NAME]"), "none");
    // The atom attribute needs an index: a set fails with DLG_E_ATTRIBUTE and a get with status 8.
    EXPECT_EQ(set(a, sys(a), "atom", 1), DLG_E_ATTRIBUTE);
    EXPECT_EQ(get(a, sys(a), "atom"), "status 8");
    // The Application's atoms are its own.
    EXPECT_EQ(get(a, appl(a), "atom[name]"), "none");
    EXPECT_EQ(set(a, appl(a), "atom[b]", 2), 0);
    EXPECT_EQ(set(a, appl(a), "atom[a]", "1"), 0);
    EXPECT_EQ(set(a, appl(a), "atom[ab]", "1"), 0);
    // a, ab, b: byte order, with a prefix before the longer names it begins (see AtomTable).
    EXPECT_EQ(get(a, appl(a), "atoms"), "s:a\nab\nb");
    EXPECT_EQ(get(b, appl(b), "atoms"), "s:");
}

TEST_F(AppObjects, ConfiguredAtomsDoNotOverwriteWhatAnEarlierSessionSet)
{
    ua *u = nullptr;
    app_cfg c;
    // Configured atoms are "name=value" texts that seed the browser's System atoms.
    c.atoms = {"color=red", "size=big"};
    ssn *a = session(c, nullptr, &u);
    EXPECT_EQ(get(a, sys(a), "atom[color]"), "s:red");
    EXPECT_EQ(set(a, sys(a), "atom[color]", "blue"), 0);
    // The next session of the browser finds the value set, and an atom
    // configured with an empty value goes.
    app_cfg c2 = c;
    // "size=" has an empty value, so the atom size is removed for this browser.
    c2.atoms = {"color=red", "size="};
    ssn *b = session(c2, u);
    EXPECT_EQ(get(b, sys(b), "atom[color]"), "s:blue");
    EXPECT_EQ(get(b, sys(b), "atom[size]"), "none");
    // Another browser starts from the configuration.
    ssn *other = session(c);
    EXPECT_EQ(get(other, sys(other), "atom[color]"), "s:red");
    // The browser's atoms go with its last session.
    close_session(a);
    close_session(b);
    EXPECT_EQ(get(other, sys(other), "atom[color]"), "s:red");
}

TEST_F(AppObjects, StartAtomsGoToTheNextSessionOfThatApplication)
{
    ua *u = nullptr;
    ssn *a = session({}, nullptr, &u);
    // Consumes the first state, so the only message captured later is the start record.
    state(a);
    EXPECT_EQ(set(a, appl(a), "startatom[k]", 5), 0);
    EXPECT_EQ(set(a, appl(a), "startatom[t]", "text"), 0);
    EXPECT_EQ(get(a, appl(a), "startatom[k]"), "i:5");
    EXPECT_EQ(get(a, appl(a), "startatoms"), "s:k\nt");
    sent.clear();
    EXPECT_EQ(set(a, appl(a), "start[_blank]", "report"), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Item 110 carries the application id and the target from the index, joined by '|'.
    EXPECT_EQ(records(sent[0].bytes), (std::vector<std::string>{"5 110:report|_blank"}));

    // Another application's session does not take them; the next session
    // of that application (its id in any case) does, once.
    ssn *calc = session({}, u);
    EXPECT_EQ(get(calc, appl(calc), "atoms"), "s:");
    app_cfg r;
    // The id differs from "report" only in case, and still takes the start atoms.
    r.id = "REPORT";
    ssn *b = session(r, u);
    EXPECT_EQ(get(b, appl(b), "atom[k]"), "i:5");
    EXPECT_EQ(get(b, appl(b), "atom[t]"), "s:text");
    // The start atoms were handed over to b already, so this second report session starts empty.
    ssn *c = session(r, u);
    EXPECT_EQ(get(c, appl(c), "atoms"), "s:");
    // Nor does another browser.
    ssn *d = session({});
    // Start atoms set in another browser never reach a session of u.
    EXPECT_EQ(set(d, appl(d), "startatom[k]", 1), 0);
    EXPECT_EQ(set(d, appl(d), "start", "report"), 0);
    ssn *e = session(r, u);
    EXPECT_EQ(get(e, appl(e), "atoms"), "s:");
}

TEST_F(AppObjects, StartThroughTheSystemObjectHandsNoStartAtomsOver)
{
    ua *u = nullptr;
    ssn *a = session({}, nullptr, &u);
    state(a);
    EXPECT_EQ(set(a, appl(a), "startatom[k]", 5), 0);
    sent.clear();
    EXPECT_EQ(set(a, sys(a), "start", "report"), 0);
    ASSERT_EQ(sent.size(), 1u);
    // Through the System object the target part is empty, and the start atom k stays behind.
    EXPECT_EQ(records(sent[0].bytes), (std::vector<std::string>{"5 110:report|"}));
    app_cfg r;
    r.id = "report";
    ssn *b = session(r, u);
    EXPECT_EQ(get(b, appl(b), "atoms"), "s:");
}

TEST_F(AppObjects, StartAcceptsOnlyAnApplicationTheConfigurationKnows)
{
    ssn *s = session({});
    sent.clear();
    // Rejected ids: an empty one, one with a port, one with a bare colon, and one the app file
    // lacks. Each is rejected on both objects.
    for (const char *bad : {"", "calc:8000", "report:", "nosuch"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set(s, appl(s), "start", bad), DLG_E_VALUE);
        EXPECT_EQ(set(s, sys(s), "start", bad), DLG_E_VALUE);
    }
    // A rejected start sends nothing to the browser.
    EXPECT_TRUE(sent.empty());
    // "Calc" is accepted although the app file section is "calc".
    EXPECT_EQ(set(s, appl(s), "start", "Calc"), 0);
    EXPECT_EQ(sent.size(), 1u);
}

// ---------------------------------------------------------------- notifications

TEST_F(AppObjects, NotifyReachesTheOtherSessionsOfTheBrowserOnly)
{
    ua *u = nullptr;
    ssn *a = session({}, nullptr, &u);
    ssn *b = session({}, u);
    ssn *c = session({}, u);
    ssn *other = session({});
    // notify and notifyall are queued for b and c alike; to_all tells them apart, and the sender a
    // gets neither.
    EXPECT_EQ(set(a, sys(a), "notify[reload]", "data 1"), 0);
    EXPECT_EQ(set(a, sys(a), "notifyall[all]", ""), 0);
    for (ssn *t : {b, c}) {
        ssn_note_list n = ssn_notify_take(t);
        ASSERT_EQ(n.size(), 2u);
        EXPECT_EQ(n[0].name, "reload");
        EXPECT_EQ(n[0].data, "data 1");
        EXPECT_FALSE(n[0].to_all);
        EXPECT_EQ(n[1].name, "all");
        EXPECT_TRUE(n[1].to_all);
    }
    EXPECT_TRUE(ssn_notify_take(a).empty());
    EXPECT_TRUE(ssn_notify_take(other).empty());
    // The name is required and at most 65535 bytes long.
    EXPECT_EQ(set(a, sys(a), "notify", "x"), DLG_E_ATTRIBUTE);
    // An index of 65536 bytes, one more than the limit.
    std::string longname = "notify[" + std::string(65536, 'n') + "]";
    EXPECT_EQ(set(a, sys(a), longname, "x"), DLG_E_VALUE);
    // Neither rejected notify queued anything for b.
    EXPECT_TRUE(ssn_notify_take(b).empty());
}

// ---------------------------------------------------------------- APPLICATION STATE

TEST_F(AppObjects, FirstStateCarriesTheConfigurationInGoldenBytes)
{
    app_cfg c;
    c.base_url = "/base/";
    c.popup = "top left";
    c.layout = "inline max";
    c.options = APP_OPT_NOTIFY_BUSY;
    ssn *s = session(c);
    // [5] [102 "/base/"] [105 inline+max] [106 1] [107 0] [0]; the popup
    // position is in the session-start message already.
    EXPECT_EQ(state(s), "\x05\x66\x06/base/\x69\x03\x6A\x01\x6B\x00\x00"_b);
    // Nothing changed since the first state, so nothing is pending.
    EXPECT_EQ(state(s), "");
}

TEST_F(AppObjects, StateItemsInTheirOrderInGoldenBytes)
{
    app_cfg c;
    c.base_url = "/base/";
    c.features = {"width=800"};
    ssn *s = session(c);
    state(s);
    EXPECT_EQ(set(s, sys(s), "popup_pos", "box top"), 0);
    EXPECT_EQ(set(s, appl(s), "baseurl", "sub/"), 0);
    EXPECT_EQ(set(s, appl(s), "windowfeature[height]", "600"), 0);
    EXPECT_EQ(set(s, sys(s), "typeahead", 1), 0);  // sent at once, with the rest
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, "\x05"
                             "\x65\x11"                      // 101 box + top
                             "\x66\x0A/base/sub/"            // 102 the System's URL, then the relative one
                             "\x68\x06height\x03" "600"      // 104 the changed feature
                             "\x6B\x01"                      // 107 typeahead
                             "\x00\x00"_b);
    // A message follows alone, then nothing more.
    EXPECT_EQ(app_message(s, "Saved.", &buf), 0);
    EXPECT_EQ(sent.back().bytes, "\x05\x6D\x06Saved.\x00\x00"_b);
    EXPECT_EQ(state(s), "");
}

TEST_F(AppObjects, OneShotsAreSentOnceEachInAMessageOfTheirOwn)
{
    ssn *s = session({});
    state(s);
    // For each one-shot: a label, the action, and the single record text it must send.
    struct step {
        const char *what;
        std::function<int()> act;
        std::string record;
    } steps[] = {
        {"browser", [&] { return set(s, appl(s), "browser[_blank]", "https://example.org/a?b=<i>"); },
         "5 108:https://example.org/a?b=<i>|_blank"},
        {"browser without target", [&] { return set(s, appl(s), "browser", "rel/x.html"); }, "5 108:rel/x.html|"},
        {"sound", [&] { return set(s, appl(s), "sound", "ding.wav"); }, "5 113:ding.wav"},
        {"beep", [&] { return set(s, appl(s), "beep", 1); }, "5 112:"},
        {"beep forwarded", [&] { return set(s, sys(s), "beep", "x"); }, "5 112:"},
        {"activate", [&] { return set(s, sys(s), "activate", "<b>main</b>"); }, "5 111:<b>main</b>"},
        {"message", [&] { return app_message(s, "Done & <ok>", &buf); }, "5 109:Done & <ok>"},
        {"notifybusy", [&] { return set(s, sys(s), "notifybusy", 1); }, "5 106:1"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        sent.clear();
        EXPECT_EQ(st.act(), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(records(sent[0].bytes), std::vector<std::string>{st.record});
        // A one-shot is not pending again after it has been sent.
        EXPECT_EQ(state(s), "") << "sent once";
    }
    // An unchanged flag sends nothing.
    sent.clear();
    // notifybusy is already on from the last step, and any nonzero value counts as on, so 5
    // changes nothing; typeahead 0 is already off. The get shows the value kept as 1.
    EXPECT_EQ(set(s, sys(s), "notifybusy", 5), 0);
    EXPECT_EQ(set(s, sys(s), "typeahead", 0), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(get(s, sys(s), "notifybusy"), "i:1");
}

TEST_F(AppObjects, FullStateAfterAResyncKeepsWhatTheApplicationSet)
{
    app_cfg c;
    c.base_url = "/base/";
    c.help_base_url = "https://help.example/";
    c.features = {"width=800"};
    ssn *s = session(c);
    state(s);
    EXPECT_EQ(set(s, sys(s), "popup_pos", "message left"), 0);
    EXPECT_EQ(set(s, appl(s), "windowfeature[width]", "1024"), 0);
    EXPECT_EQ(set(s, appl(s), "windowfeature[menubar]", "no"), 0);
    sent.clear();
    // The one-shot browser item sends at once, taking the popup and feature changes along in the
    // same record.
    EXPECT_EQ(set(s, appl(s), "browser", "https://example.org/"), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(records(sent[0].bytes),
              (std::vector<std::string>{"5 101:10 104:width|1024 104:menubar|no 108:https://example.org/|"}));
    // The page was reloaded: everything the browser keeps comes again,
    // the one-shots do not.
    sent.clear();
    // After a resync the full state comes again, including the URLs and flags that had not
    // changed; the browser item 108 is not repeated.
    ASSERT_EQ(dlg_resync(s, &buf), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(records(sent[0].bytes),
              (std::vector<std::string>{"5 101:10 102:/base/ 103:https://help.example/ 104:width|1024 104:menubar|no "
                                        "105:4 106:0 107:0"}));
    EXPECT_EQ(state(s), "");
}

TEST_F(AppObjects, EffectiveUrlsJoinTheSystemAndApplicationValues)
{
    // absolute marks application URLs that replace the System URL. The cases show a leading '/',
    // or a scheme such as "my_scheme2:" or "rel:", counts as absolute, while ":x" and "a.b:x" are
    // joined to the System URL.
    struct {
        const char *sys_url, *app_url, *want;
        bool absolute;
    } cases[] = {
        {"/base/", "rel/", "/base/rel/", false},
        {"/base/", "https://cdn.example/x/", "https://cdn.example/x/", true},
        {"/base/", "/abs/", "/abs/", true},
        {"/base/", "my_scheme2:x", "my_scheme2:x", true},
        {"/base/", "rel:", "rel:", true},
        {"/base/", ":x", "/base/:x", false},
        {"/base/", "a.b:x", "/base/a.b:x", false},
        {"", "rel/", "rel/", false},
        {"/base/", "", "/base/", false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.sys_url) + " + " + t.app_url);
        // A fresh session per case, closed at the end, so cases do not share a state.
        ssn *s = session({});
        state(s);
        EXPECT_EQ(set(s, sys(s), "baseurl", t.sys_url), 0);
        EXPECT_EQ(set(s, appl(s), "baseurl", t.app_url), 0);
        EXPECT_EQ(items(state(s)), std::string("5 102:") + t.want);
        // The System's URL alone reaches the browser through a relative
        // Application URL, not past an absolute one.
        EXPECT_EQ(set(s, sys(s), "baseurl", "/other/"), 0);
        // A later System URL changes the joined URL only when the Application URL is relative;
        // otherwise nothing is pending.
        std::string again = items(state(s));
        if (t.absolute) {
            EXPECT_EQ(again, "");
        } else {
            EXPECT_EQ(again, std::string("5 102:/other/") + t.app_url);
        }
        close_session(s);
    }
}

TEST_F(AppObjects, WindowFeaturesSendOnlyWhatDiffersFromTheConfiguration)
{
    app_cfg c;
    c.features = {"width=800"};
    ssn *s = session(c);
    state(s);
    // Feature names match regardless of case, so "WIDTH" 800 equals the configured width=800. An
    // empty toolbar matches a feature that was never configured, so nothing is pending.
    EXPECT_EQ(set(s, appl(s), "windowfeature[WIDTH]", "800"), 0);
    EXPECT_EQ(set(s, appl(s), "windowfeature[toolbar]", ""), 0);
    EXPECT_EQ(state(s), "");
    EXPECT_EQ(get(s, appl(s), "windowfeature[width]"), "s:800");
    EXPECT_EQ(get(s, appl(s), "windowfeature[toolbar]"), "s:");
    EXPECT_EQ(set(s, appl(s), "windowfeature[Width]", "640"), 0);
    EXPECT_EQ(get(s, appl(s), "windowfeature[width]"), "s:640");
    // The record keeps the spelling of the name as set, "Width".
    EXPECT_EQ(items(state(s)), "5 104:Width|640");
    // Setting the same value again changes nothing; an empty one is sent.
    EXPECT_EQ(set(s, appl(s), "windowfeature[width]", "640"), 0);
    EXPECT_EQ(state(s), "");
    EXPECT_EQ(set(s, appl(s), "windowfeature[width]", ""), 0);
    // The empty value is sent under the spelling set first, "Width", although this set used
    // "width".
    EXPECT_EQ(items(state(s)), "5 104:Width|");
    EXPECT_EQ(set(s, appl(s), "windowfeature", "1"), DLG_E_ATTRIBUTE);
}

// ---------------------------------------------------------------- values

TEST_F(AppObjects, SerialCountsOnAndWrapsWithoutOverflow)
{
    ssn *s = session({});
    // Each get answers the current value and then counts on by one: 10, 11, 12.
    EXPECT_EQ(set(s, appl(s), "serial", 10), 0);
    EXPECT_EQ(get(s, appl(s), "serial"), "i:10");
    EXPECT_EQ(get(s, appl(s), "serial"), "i:11");
    EXPECT_EQ(get(s, appl(s), "serial"), "i:12");
    // A value below the current one, 5 below 13, leaves the counter where it is.
    EXPECT_EQ(set(s, appl(s), "serial", 5), 0);
    EXPECT_EQ(get(s, appl(s), "serial"), "i:13");
    EXPECT_EQ(set(s, appl(s), "serial", 2147483646), 0);
    EXPECT_EQ(get(s, appl(s), "serial"), "i:2147483646");
    EXPECT_EQ(get(s, appl(s), "serial"), "i:2147483647");
    // After 2147483647 the next value is -2147483648, and counting goes on upward from there.
    EXPECT_EQ(get(s, appl(s), "serial"), "i:-2147483648");
    EXPECT_EQ(get(s, appl(s), "serial"), "i:-2147483647");
}

TEST_F(AppObjects, QuitAndTimeoutValuesAreChecked)
{
    ssn *s = session({});
    struct {
        const char *name;
        int32_t v;
        int status;
    } cases[] = {
        {"quitstatus", 649, DLG_E_VALUE}, {"quitstatus", -1, DLG_E_VALUE}, {"quitstatus", 1, DLG_E_VALUE},
        {"quitstatus", 0, 0},             {"quitstatus", 650, 0},          {"quitrule", -1, DLG_E_VALUE},
        {"quitrule", 0, 0},               {"quitrule", 42, 0},             {"quittimeout", 0, DLG_E_VALUE},
        {"quittimeout", 1, 0},            {"expires", -1, DLG_E_VALUE},    {"expires", 0, 0},
        {"expires", 60, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.name) + " " + std::to_string(t.v));
        EXPECT_EQ(set(s, appl(s), t.name, t.v), t.status);
        if (t.status == 0) {
            EXPECT_EQ(get(s, appl(s), t.name), "i:" + std::to_string(t.v));
        }
    }
    // expires writes the app's idle timeout, and the last accepted quitstatus was 650.
    EXPECT_EQ(s->app->idle_timeout, 60);
    EXPECT_EQ(s->app->quit_status, 650);
    // A text where an integer is taken.
    EXPECT_EQ(set(s, appl(s), "quitrule", "1"), DLG_E_VALUE);
}

TEST_F(AppObjects, ReadOnlyFactsAnswerAsConfigured)
{
    app_cfg c;
    c.id = "calc";
    c.popup = "top left";
    c.layout = "max dialog";
    c.options = APP_OPT_ENABLE_MAXIMIZE | APP_OPT_TYPE_AHEAD;
    ssn *s = session(c);
    // username and authlogin both answer with this login.
    s->app->login.assign("alice");
    struct {
        bool on_system;
        const char *name, *want;
    } cases[] = {
        {true, "version", "s:2.0.20"},
        {true, "jdlgversion", "s:2.0.20"},
        {true, "javavendor", "s:Quorndale Software AG"},
        {true, "driver", "s:KRV2"},
        {true, "editmode", "s:insert-only"},
        {true, "id", "s:system"},
        {true, "class", "s:System"},
        {true, "osname", "s:macOS"},
        {true, "osversion", "s:10.15.7"},
        {true, "osarch", "s:unknown"},
        {true, "layout", "s:dialog"},
        {true, "popup_pos", "s:top left"},
        {true, "typeahead", "i:1"},
        {true, "notifybusy", "i:0"},
        {true, "plugin[chart]", "i:1"},
        {true, "plugin[CHART]", "i:1"},
        {true, "plugin[map]", "i:0"},
        {true, "plugin", "status 8"},
        {true, "userdir", "s:"},
        {true, "screenwidth", "i:0"},
        {true, "dlgport", "status 1"},
        {true, "useragent", "s:Chrome"},
        {true, "username", "s:alice"},
        {true, "enablemaximize", "i:1"},
        {true, "nosuch", "status 8"},
        {false, "id", "s:application"},
        {false, "name", "s:calc"},
        {false, "sid", ""},
        {false, "printername", "s:PDF"},
        {false, "printers", "s:PDF\n"},
        {false, "useragentstring", ""},
        {false, "useragentversion", "s:120.0"},
        {false, "useragentvmajor", "s:120"},
        {false, "useragentvminor", "s:0"},
        {false, "ipaddress", "s:127.0.0.1"},
        {false, "remoteaddr", "s:127.0.0.1"},
        {false, "remoteport", "s:4000"},
        {false, "authlogin", "s:alice"},
        {false, "enablemaximize", "i:1"},
        {false, "enablereference", "i:0"},
        {false, "maximize", "i:0"},
        {false, "lastnotify", "s:"},
        {false, "mousebutton", "i:0"},
        {false, "scalefactor", "i:0"},
        {false, "expires", "i:3600"},
    };
    // Collects D0 log lines, so the failed dlgport look-up can be checked below.
    LogCapture log("D0");
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        obj *o = t.on_system ? sys(s) : appl(s);
        std::string want = t.want;
        // The serial and the full user-agent string are known only at run time, so the expected
        // text is built here.
        if (std::string(t.name) == "sid")
            want = "i:" + std::to_string(s->serial);
        if (std::string(t.name) == "useragentstring")
            want = std::string("s:") + CHROME_UA;
        EXPECT_EQ(get(s, o, t.name), want);
    }
    // No application connection: no port, and a line that says so.
    EXPECT_TRUE(log.has("D0: [" + std::to_string(s->serial) + "] DLG - unable to obtain local DLG port")) << log.text();
    // Written through one object, read through the other.
    EXPECT_EQ(set(s, sys(s), "enablemaximize", 0), 0);
    EXPECT_EQ(get(s, appl(s), "enablemaximize"), "i:0");
    EXPECT_EQ(set(s, appl(s), "returnlcase", 3), 0);
    EXPECT_EQ(get(s, sys(s), "returnlcase"), "i:3");
    // Earlier "class" answered "System"; with returnlcase 3 set it comes back in lower case.
    EXPECT_EQ(get(s, sys(s), "class"), "s:system");
    EXPECT_EQ(set(s, appl(s), "maximize", 1), 0);
    // Setting maximize raises APP_F_MAXIMIZE in the session's flags.
    EXPECT_EQ(app_flags(s) & APP_F_MAXIMIZE, APP_F_MAXIMIZE);
    EXPECT_EQ(app_set_lastnotify(s, "note"), 0);
    EXPECT_EQ(get(s, appl(s), "lastnotify"), "s:note");
}

TEST_F(AppObjects, PopupWordsAndLayoutWords)
{
    struct {
        const char *popup, *words;
    } popups[] = {
        {"", "center"},          {"top", "top center"},       {"Top left", "top left"},
        {"box top", "box top center"}, {"left", "center left"}, {"login message box", "center"},
    };
    for (const auto &p : popups) {
        SCOPED_TRACE(p.popup);
        app_cfg c;
        c.popup = p.popup;
        ssn *s = session(c);
        EXPECT_EQ(get(s, sys(s), "popup_pos"), std::string("s:") + p.words);
        close_session(s);
    }
    struct {
        const char *layout, *words;
    } layouts[] = {
        {"", "dialog"}, {"max", "dialog"}, {"INLINE max", "inline max"}, {"inline dialog other", "inline dialog"},
    };
    ssn *s = session({});
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.layout);
        EXPECT_EQ(set(s, sys(s), "layout", l.layout), 0);
        EXPECT_EQ(get(s, sys(s), "layout"), std::string("s:") + l.words);
    }
}

TEST_F(AppObjects, OnlyPluginObjectsMayLiveBelowSystemAndApplication)
{
    ssn *s = session({});
    for (obj *o : {sys(s), appl(s)}) {
        const cls *c = dlg_obj_class(s, o);
        ASSERT_NE(c->m.accept_child, nullptr);
        // A built-in class such as CLS_PUSHBUTTON is refused with DLG_E_PLACE; the first plug-in
        // class is accepted.
        EXPECT_EQ(c->m.accept_child(s, o, CLS_PUSHBUTTON), DLG_E_PLACE);
        EXPECT_EQ(c->m.accept_child(s, o, CLS_FIRST_PLUGIN), 0);
    }
}

// ---------------------------------------------------------------- host names

std::mutex gate_m;
// Keeps gated_resolver waiting until open_gate; gate_open is set under gate_m.
std::condition_variable gate_cv;
bool gate_open = false;
// Every address the resolver was asked for, in order, guarded by gate_m.
std::vector<std::string> looked_up;

// The wait releases gate_m while blocked, so tests can read looked_up and open the gate meanwhile.
// "::1" answers "" for an address without a name; any other address answers "browser.example".
std::string gated_resolver(const std::string &addr)
{
    std::unique_lock<std::mutex> g(gate_m);
    looked_up.push_back(addr);
    gate_cv.wait(g, [] { return gate_open; });
    return addr == "::1" ? "" : "browser.example";
}

void open_gate()
{
    std::lock_guard<std::mutex> g(gate_m);
    gate_open = true;
    gate_cv.notify_all();
}

bool lookups_end()
{
    // Polls at most 500 times, 10 ms apart, so it waits about 5 seconds for running look-ups
    // before giving up.
    for (int i = 0; i < 500 && app_host_lookups_running() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return app_host_lookups_running() == 0;
}

TEST_F(AppObjects, HostNameIsLookedUpOncePerBrowserAwayFromTheWorker)
{
    {
        // These globals outlive a test, so the gate is closed and the address list cleared first.
        std::lock_guard<std::mutex> g(gate_m);
        gate_open = false;
        looked_up.clear();
    }
    // The previous resolver is returned here and put back at the end of the test.
    app_host_resolver old = app_host_resolver_set(gated_resolver);
    ua *u = nullptr;
    ssn *a = session({}, nullptr, &u);
    // The name server does not answer: the address does, at once.
    EXPECT_EQ(get(a, appl(a), "dnsname"), "s:127.0.0.1");
    EXPECT_EQ(get(a, sys(a), "remotename"), "s:127.0.0.1");
    // b shares u, so it starts no second look-up, as the address list below shows.
    ssn *b = session({}, u);
    EXPECT_EQ(get(b, appl(b), "remotename"), "s:127.0.0.1");
    open_gate();
    ASSERT_TRUE(lookups_end());
    EXPECT_EQ(get(a, appl(a), "dnsname"), "s:browser.example");
    EXPECT_EQ(get(b, appl(b), "dnsname"), "s:browser.example");
    // A browser whose address has no name keeps its address.
    conn v6;
    v6.kind = "WS";
    v6.peer = "[::1]:5000";
    ssn *c = session({});
    c->conn_ws = &v6;
    // dnsname gives the bare IPv6 address, while ipaddress keeps the brackets of the peer text.
    EXPECT_EQ(get(c, appl(c), "dnsname"), "s:::1");
    EXPECT_EQ(get(c, appl(c), "ipaddress"), "s:[::1]");
    EXPECT_EQ(get(c, appl(c), "remoteport"), "s:5000");
    ASSERT_TRUE(lookups_end());
    EXPECT_EQ(get(c, appl(c), "dnsname"), "s:::1");
    {
        std::lock_guard<std::mutex> g(gate_m);
        // One look-up for the user agent of a and b, and one for c.
        EXPECT_EQ(looked_up, (std::vector<std::string>{"127.0.0.1", "::1"}));
    }
    // The user agent may go while its look-up runs.
    {
        std::lock_guard<std::mutex> g(gate_m);
        gate_open = false;
    }
    // d gets a new address; its session closes while the gated look-up is still running.
    ws_conn.peer = "10.0.0.9:1";
    ssn *d = session({});
    EXPECT_EQ(get(d, appl(d), "dnsname"), "s:10.0.0.9");
    close_session(d);
    open_gate();
    // The look-up still ends after its user agent has gone.
    ASSERT_TRUE(lookups_end());
    // No browser connection, or a closed one: no name.
    c->conn_ws = nullptr;
    EXPECT_EQ(get(c, appl(c), "dnsname"), "s:");
    EXPECT_EQ(get(c, appl(c), "remoteaddr"), "s:");
    // A connection flagged CONN_CLOSED also gives an empty name; the flag is cleared again so
    // TearDown sees an open connection.
    ws_conn.flags = CONN_CLOSED;
    EXPECT_EQ(get(a, appl(a), "dnsname"), "s:");
    ws_conn.flags = 0;
    app_host_resolver_set(old);
}

// ---------------------------------------------------------------- over DLG v2

// The application's own requests, on the wire: a start of an application id
// with a port answers status 11; APPLICATION MESSAGE sends the application
// state at once.
class AppOverDlgV2 : public dlgtest::DlgV2Session {
  protected:
    dlg_class_ops saved{};
    // Installs app_state_put like AppObjects does, so the APPLICATION MESSAGE request sends the
    // state; TearDown restores the old ops.
    void SetUp() override
    {
        DlgV2Session::SetUp();
        dlg_class_ops ops{};
        ops.app_state = app_state_put;
        saved = dlg_class_ops_set(ops);
    }
    void TearDown() override
    {
        dlg_class_ops_set(saved);
        DlgV2Session::TearDown();
    }
};

TEST_F(AppOverDlgV2, StartWithAPortAnswersElevenAndAMessageIsSentAtOnce)
{
    using dlgtest::Req;
    Req r;
    // A start id with a port is refused, and nothing is sent to the browser.
    r.set_str(r.obj("application"), r.attr("start[_self]"), "calc:8000");
    dlgtest::Resp x = call(r);
    ASSERT_TRUE(x.complete);
    EXPECT_EQ(x.results, "\x0C\x16"_b);
    EXPECT_TRUE(dlgtest::browser.empty());
    Req m;
    // Both requests go in one call: the message first, then a GET of the System version.
    m.app_message("Hi <b>").get(m.obj("system"), m.attr("version"));
    x = call(m);
    ASSERT_TRUE(x.complete);
    // [12][0], then the GET result [7][status 0][text]"2.0.20\0".
    EXPECT_EQ(x.results, "\x0C\x00\x07\x00\x02\x07" "2.0.20" "\x00"_b);
    ASSERT_FALSE(dlgtest::browser.empty());
    // The first state: layout, busy notification and type-ahead, then the
    // message, then the end of the record and of the message.
    EXPECT_EQ(dlgtest::browser.back(), "\x05\x69\x04\x6A\x00\x6B\x00\x6D\x06Hi <b>\x00\x00"_b);
}

// ---------------------------------------------------------------- atom tables

TEST(AtomTable, SortedByBytesShorterFirst)
{
    atom_table t;
    // Six names, including an upper-case one, a control byte and two high bytes.
    for (const char *n : {"b", "ab", "a", "B", "\xC3\xA9", "a\x01"})
        t.set_int(n, 1);
    // Bytes compare as unsigned, so "B" comes before "a", a name comes before longer ones it
    // begins ("a" before "a\x01" and "ab"), and the high bytes sort last.
    EXPECT_EQ(t.names(), "B\na\na\x01\nab\nb\n\xC3\xA9");
    t.set_text("a", "x");
    ASSERT_NE(t.find("a"), nullptr);
    EXPECT_EQ(std::get<std::string>(*t.find("a")), "x");
    // An empty text removes the atom, as it does through atom[...] on the System object.
    t.set_text("a", "");
    EXPECT_EQ(t.find("a"), nullptr);
    atom_table copy = t;
    t.clear();
    // The copy keeps its five entries after the original is cleared, so copying duplicates the
    // table rather than sharing it.
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_TRUE(t.empty());
}

}  // namespace
