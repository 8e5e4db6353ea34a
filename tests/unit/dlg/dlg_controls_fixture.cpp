// The DLG v2 session with the real dialog model and a browser attached.
#include "tests/unit/dlg/dlg_controls_fixture.h"

#include <span>

#include "web/webd2/dlg/dlg_session.h"

namespace dlgtest {

namespace {

// The answer of a call that completed: one STATUS result, status 0.
const std::string OK_RESULT("\x0C\x00", 2);

} // namespace

// Builds the fields of a browser DO answer: the sequence, the two event names as length-prefixed
// byte strings, then for each object its CSS id, its items as given and a 0 that ends them. An
// empty byte string ends the object list, so callers pass items without their ending 0.
std::string ControlsSession::do_answer(uint32_t seq, const std::string &e1, const std::string &e2,
                                       const std::vector<std::pair<std::string, std::string>> &objs)
{
    std::string m = u(seq) + bstr(e1) + bstr(e2);
    for (const auto &[cssid, items] : objs)
        m += bstr(cssid) + items + u(0);
    return m + bstr("");
}

// The rule goes out as a zigzag varint (rule -1 gives byte 1, rule 2 gives byte 4). The path is a
// dstr, whose length counts the trailing NUL, and three zero bytes follow it.
std::string ControlsSession::do_result(int32_t rule, const std::string &path)
{
    return std::string("\x0A\x00", 2) + sv(rule) + dstr(path) + std::string(3, '\0');
}

void ControlsSession::SetUp()
{
    // The base SetUp must run first: it creates s, which the WebSocket connection and the hooks
    // are attached to.
    DlgV2Session::SetUp();
    ws_conn.kind = "WS";
    ws_conn.peer = "127.0.0.1:4000";
    ws_conn.ssn_id = 7;
    s->conn_ws = &ws_conn;
    // The hooks and class operations are saved before dlg_register runs, so TearDown can put back
    // what was there before.
    saved_hooks = dlg_hook;
    saved_ops = dlg_class_op;
    dlg_register();
    // With dialog_ops off, an empty operations table replaces the Dialog's header,
    // application-state and focus operations for the whole test.
    if (!dialog_ops)
        dlg_class_ops_set(dlg_class_ops{});
}

void ControlsSession::TearDown()
{
    // s->conn_ws points at the member ws_conn, so it is cleared before the base TearDown frees the
    // session.
    if (s)
        s->conn_ws = nullptr;
    dlg_class_ops_set(saved_ops);
    dlg_hooks_set(saved_hooks);
    DlgV2Session::TearDown();
}

// Splits p on '.' and appends each segment to r's object table, using the previous segment's entry
// as its parent; the first segment gets parent 0. For "main.ok", obj("main",0) gives 1 and
// obj("ok",1) gives 2, so the result is 2. Repeated names are appended again, not shared.
uint32_t ControlsSession::path(Req &r, const std::string &p)
{
    uint32_t parent = 0;
    size_t at = 0;
    for (;;) {
        size_t dot = p.find('.', at);
        parent = r.obj(p.substr(at, dot == std::string::npos ? std::string::npos : dot - at), parent);
        if (dot == std::string::npos)
            return parent;
        at = dot + 1;
    }
}

// Only the first result is checked; any results after it are ignored.
int32_t ControlsSession::status_of(const Resp &x)
{
    EXPECT_TRUE(x.complete);
    Cursor cur{x.results};
    EXPECT_EQ(cur.get(), (uint32_t)DLG_R_STATUS);
    return cur.sget();
}

// Walks the live model, not a request. The first segment is looked up among the top-level objects
// and each later one among the children of the previous object. It stops with null at the first
// segment that is missing.
obj *ControlsSession::find(const std::string &p)
{
    const std::string full = scope + p;
    obj *o = nullptr;
    size_t at = 0;
    for (;;) {
        size_t dot = full.find('.', at);
        std::string name = full.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        o = o ? dlg_obj_child(o->children, name) : top(name);
        if (!o || dot == std::string::npos)
            return o;
        at = dot + 1;
    }
}

int32_t ControlsSession::create(const std::string &p, const std::string &cls)
{
    Req r;
    r.create(path(r, scope + p), cls);
    return status_of(call(r));
}

int32_t ControlsSession::seti(const std::string &o, const std::string &a, int32_t v)
{
    Req r;
    r.set_int(path(r, scope + o), r.attr(a), v);
    return status_of(call(r));
}

int32_t ControlsSession::sets(const std::string &o, const std::string &a, const std::string &v)
{
    Req r;
    r.set_str(path(r, scope + o), r.attr(a), v);
    return status_of(call(r));
}

// A STRING value's length counts its trailing NUL, as dstr writes it, so "abc" arrives as n=4 and
// text keeps 3 bytes. A zero or overrunning length leaves text empty.
got ControlsSession::get(const std::string &o, const std::string &a)
{
    Req r;
    r.get(path(r, scope + o), r.attr(a));
    Resp x = call(r);
    got g;
    EXPECT_TRUE(x.complete);
    Cursor cur{x.results};
    uint32_t code = cur.get();
    // In this case type stays 0 and only the status is filled in.
    if (get_may_answer_status && code == DLG_R_STATUS) {
        g.status = cur.sget();
        return g;
    }
    EXPECT_EQ(code, (uint32_t)DLG_R_GET);
    g.status = cur.sget();
    g.type = cur.get();
    if (g.type == T_INT) {
        g.i = cur.sget();
    } else if (g.type == T_STRING) {
        uint32_t n = cur.get();
        if (n >= 1 && cur.at + n <= x.results.size())
            g.text = x.results.substr(cur.at, n - 1);
    }
    return g;
}

int32_t ControlsSession::geti(const std::string &o, const std::string &a)
{
    got g = get(o, a);
    EXPECT_EQ(g.status, 0) << o << " " << a;
    EXPECT_EQ(g.type, (uint32_t)T_INT) << o << " " << a;
    return g.i;
}

std::string ControlsSession::gets(const std::string &o, const std::string &a)
{
    got g = get(o, a);
    EXPECT_EQ(g.status, 0) << o << " " << a;
    EXPECT_EQ(g.type, (uint32_t)T_STRING) << o << " " << a;
    return g.text;
}

// Not scoped: main is always created at the top level. The three calls go in one request, so the
// answer is three OK results back to back.
void ControlsSession::make_dialog()
{
    Req r;
    uint32_t m = r.obj("main");
    r.create(m, "Dialog").create(r.obj("ok", m), "PushButton").create(r.obj("cancel", m), "PushButton");
    ASSERT_EQ(call(r).results, OK_RESULT + OK_RESULT + OK_RESULT);
}

void ControlsSession::send_pending(const Req &r)
{
    // The request must be accepted, produce no answer to the application, and leave a call
    // recorded as pending.
    ASSERT_EQ(feed(frame_plain(r.body(next_seq()))), 0);
    ASSERT_EQ(take(), "");
    ASSERT_NE(s->dlg->pending.call, 0u);
}

int ControlsSession::command(uint32_t code, const std::string &fields)
{
    // The fields are copied because the hook takes a mutable span; off reports how far the hook
    // read.
    std::string m = fields;
    uint32_t off = 0;
    int rc = dlg_hook.command(&w, s, code, std::span<char>(m.data(), m.size()), &off);
    if (commands_read_whole && rc == 0) {
        EXPECT_EQ(off, m.size()) << "the command is read whole";
    }
    return rc;
}

Resp ControlsSession::drain()
{
    // The deferred answer only goes out when the SSN_DLGV2 activity bit was raised. Clearing the
    // activity and then running the receive handler under the connection lock repeats the drain's
    // pass.
    EXPECT_NE(vx_atomic_read(&s->activity) & SSN_DLGV2, 0u) << "the answer waits for the drain";
    vx_atomic_set(&s->activity, 0);
    srv_conn_lock(c);
    last_rc = dlgv2_recv(&w, c);
    srv_conn_unlock(c);
    std::string bytes = take();
    Resp x = parse_response(bytes);
    if (x.complete)
        saw_response();
    return x;
}

std::string ControlsSession::draw_main()
{
    // draw_messages counts every message sent during the DRAW. Only the last one is returned, and
    // it is answered with command 3 (SYNCED) carrying the pending sequence.
    size_t before = browser.size();
    Req r;
    r.draw(r.obj("main"));
    send_pending(r);
    draw_messages = browser.size() - before;
    EXPECT_FALSE(browser.empty());
    std::string m = browser.empty() ? std::string() : browser.back();
    EXPECT_EQ(command(3u, u(s->dlg->pending.seq)), 0);
    EXPECT_EQ(drain().results, OK_RESULT);
    return m;
}

uint32_t ControlsSession::do_main()
{
    Req r;
    // The returned sequence is the one a do_answer must carry.
    r.do_(r.obj("main"));
    send_pending(r);
    EXPECT_EQ(s->dlg->pending.call, (uint32_t)DLG_DO);
    return s->dlg->pending.seq;
}

int ControlsSession::changed(obj *o, const std::string &items)
{
    // main_ must be set. The fields are main's id, an empty byte string, a count of 1 object, its
    // CSS id, the items with the 0 that ends them, and a final empty byte string.
    return command(7, u(main_->id) + bstr("") + u(1) + bstr(css(o)) + items + u(0) + bstr(""));
}

std::vector<br::record> ControlsSession::decode(const std::string &m)
{
    std::string err;
    auto recs = br::decode(m, &err, reader);
    EXPECT_TRUE(recs) << err;
    // A message that fails to decode is reported with the decoder's error and yields no records.
    return recs ? *recs : std::vector<br::record>{};
}

} // namespace dlgtest
