// The in-process DLG v2 session of the dialog tests.
#include "tests/unit/dlg/dlgv2_fixture.h"

#include <poll.h>

#include <cerrno>

#include "web/webd2/webd.h"

namespace dlgtest {

// Filled by capture and cleared by each SetUp, so it holds only the current test's messages.
std::vector<std::string> browser;

namespace {

// Drops the DLG_WS_RESERVE frame reserve in front of the payload and always reports the send as
// successful.
int capture(ssn *, char *buf, size_t len, bool)
{
    browser.emplace_back(buf + DLG_WS_RESERVE, len);
    return 0;
}

test_part *part(obj *o) { return static_cast<test_part *>(o->part.get()); }

// Sorted by name length.
const attr test_attrs[] = {
    {"n", TA_N, A_GET | A_SET | A_INT},
    {"list", TA_LIST, A_GET | A_SET | A_INDEX | A_INT},
    {"text", TA_TEXT, A_GET | A_SET | A_STRING},
    {"remote", TA_REMOTE, A_GET | A_SET | A_INT},
};

} // namespace

int test_init(ssn *, obj *o)
{
    o->part = std::make_unique<test_part>();
    return 0;
}

// TA_LIST parses the index with dlg_index_number; an index of 4 or more gives DLG_E_VALUE.
// TA_REMOTE returns the forward's result directly and skips dlg_obj_changed, which the local
// attributes call.
int test_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    test_part *p = part(o);
    switch (id) {
    case TA_N: p->n = r->v.v.i; break;
    case TA_TEXT: p->text.assign(r->v.v.s.p, r->v.v.s.l); break;
    case TA_LIST: {
        uint32_t i;
        if (dlg_index_number(r, &i) != 0)
            return DLG_E_ATTRIBUTE;
        if (i >= p->list.size())
            return DLG_E_VALUE;
        p->list[i] = r->v.v.i;
        break;
    }
    case TA_REMOTE: return dlg_forward(s, o, r, nullptr, DLG_SET, id, DLG_TAG_PLAIN);
    default: return DLG_E_ATTRIBUTE;
    }
    dlg_obj_changed(o);
    return DLG_OK;
}

int test_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    test_part *p = part(o);
    switch (id) {
    case TA_N:
        r->v.type = T_INT;
        r->v.v.i = p->n;
        return DLG_OK;
    case TA_TEXT:
        // The text is copied into the request, so the returned pointer refers to r->text rather
        // than to the part.
        r->text = p->text;
        r->v.type = T_STRING;
        r->v.v.s.p = r->text.data();
        r->v.v.s.l = (uint32_t)r->text.size();
        return DLG_OK;
    case TA_LIST: {
        uint32_t i;
        if (dlg_index_number(r, &i) != 0)
            return DLG_E_ATTRIBUTE;
        if (i >= p->list.size())
            return DLG_E_VALUE;
        r->v.type = T_INT;
        r->v.v.i = p->list[i];
        return DLG_OK;
    }
    case TA_REMOTE: return dlg_forward(s, o, r, nullptr, DLG_GET, id, DLG_TAG_PLAIN);
    default: return DLG_E_ATTRIBUTE;
    }
}

// Both classes share the attribute table and slots; they differ only in name and flags.
const cls t_dialog{"Dialog", C_CONTAINER, test_attrs, {test_init, nullptr, nullptr, nullptr, nullptr, nullptr, test_set, test_get}};
const cls t_button{"PushButton", C_FOCUS, test_attrs, {test_init, nullptr, nullptr, nullptr, nullptr, nullptr, test_set, test_get}};

void DlgV2Session::SetUp()
{
    gdebug_set_target("*0", stderr);
    cfg.limits.MessageTimeout = 30;
    cfg.limits.MaxDlgMessageSize = 1 << 20;
    g_conf = &cfg;
    srv_conn_init();
    worker_start("Worker", 0, 5);
    browser.clear();
    saved_sender = dlg_sender_set(capture);

    // sv[0] is the server's end, wrapped in srv_skt; app_fd plays the application. Both ends are
    // non-blocking, so feed and take never wait.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    app_fd = sv[1];
    srv_skt skt;
    skt.sd = sv[0];
    ASSERT_EQ(srv_nonblock_mode(&skt, 1), 0);
    fcntl(app_fd, F_SETFL, fcntl(app_fd, F_GETFL) | O_NONBLOCK);

    s = new ssn;
    s->serial = 7;
    auto a = std::make_unique<app>();
    a->app_id.assign("calc");
    a->compression_threshold = 0;
    a->idle_timeout = 3600;
    a->quit_status = 0;
    a->quit_rule = 0;
    a->quit_timeout = 5;
    s->app = std::move(a);
    // Later calls lock the connection around each dlgv2_recv, as the server's own pass does.
    c = srv_conn_new(skt, dlgv2_recv, "app", "DLG");
    c->ssn = s;
    c->ssn_id = s->serial;
    srv_conn_unlock(c);
    s->conn_dlg = c;
    ASSERT_EQ(dlg_create(s), 0);
    // The class map gives Dialog browser class 1 and PushButton class 2.
    s->dlg->classes[CLS_DIALOG] = &t_dialog;
    s->dlg->classes[CLS_PUSHBUTTON] = &t_button;
    s->dlg->class_map[CLS_DIALOG] = 1;
    s->dlg->class_map[CLS_PUSHBUTTON] = 2;
}

void DlgV2Session::TearDown()
{
    if (s) {
        // The dialog state is freed before the connection closes. The connection's callback and
        // session are cleared under its lock, so closing it cannot reach the deleted session.
        if (s->dlg)
            dlg_free(s);
        s->conn_dlg = nullptr;
    }
    if (c) {
        srv_conn_lock(c);
        c->cb = nullptr;
        c->ssn = nullptr;
        srv_close_connection(c);
    }
    delete s;
    // shutting_down is raised only while the worker is freed, then cleared for the next test.
    vx_atomic_set(&shutting_down, 1);
    worker_free();
    vx_atomic_set(&shutting_down, 0);
    srv_conn_close_all();
    srv_conn_reap(1);
    srv_conn_cleanup();
    if (app_fd >= 0)
        close(app_fd);
    dlg_sender_set(saved_sender);
    g_conf = nullptr;
}

int DlgV2Session::feed(const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(app_fd, bytes.data() + at, bytes.size() - at);
        // When the socket pair is full, the server reads to make room; a nonzero result ends the
        // feed early.
        if (n < 0 && errno == EAGAIN) {
            // The socket pair is full: the server takes what is there.
            srv_conn_lock(c);
            int rc = dlgv2_recv(&w, c);
            srv_conn_unlock(c);
            if (rc != 0)
                return rc;
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "write to the server's end failed";
            return 1;
        }
        at += (size_t)n;
    }
    // A final receive runs even after all bytes were written, and its result is the one returned.
    srv_conn_lock(c);
    int rc = dlgv2_recv(&w, c);
    srv_conn_unlock(c);
    return rc;
}

std::string DlgV2Session::take()
{
    std::string out;
    char buf[65536];
    for (;;) {
        // On the non-blocking socket, read returns -1 once nothing is left, which ends the loop.
        ssize_t n = read(app_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

Resp DlgV2Session::call(const Req &r, bool compress)
{
    std::string body = r.body(next_seq());
    // A compressed frame announces the uncompressed body size ahead of the deflated bytes.
    int rc = feed(compress ? frame_deflated(body, (uint32_t)body.size()) : frame_plain(body));
    std::string got = take();
    // One response is split off what arrived; any bytes after it are dropped. A complete response
    // moves the counter on once more, matching the server's counter.
    Resp resp = parse_response(got);
    if (resp.complete)
        saw_response();
    last_rc = rc;
    return resp;
}

obj *DlgV2Session::top(const std::string &name) { return dlg_obj_child(s->dlg->top, name); }

} // namespace dlgtest
