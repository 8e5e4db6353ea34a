// Worker queue and worker threads.
#include "web/webd2/worker.h"

#include <cstdio>
#include <memory>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"

namespace {

struct req {
    req *next = nullptr;
    int event = 0;
    void *arg = nullptr;
};

struct worker_queue_t {
    thread_mutex lk;
    thread_wqueue wq;
    req *req_head = nullptr;
    req *req_tail = nullptr;
    unsigned q_curr = 0;
    unsigned q_max = 0;
};

worker_queue_t worker_queue;
bool queue_ready = false;

// Handlers of a session's connections and the activity bit their readiness
// sets, as the protocol modules registered them.
struct handler_bit {
    conn_handler cb;
    uint32_t bit;
};
constexpr int HANDLERS_MAX = 8;
handler_bit handlers[HANDLERS_MAX];
int handlers_used = 0;

// What the current request of this worker works on, so that an allocation
// failure that unwinds it can close what it concerns.
struct current_request {
    req *r = nullptr;
    conn *c = nullptr;        // a connection without session
    ssn *s = nullptr;         // a session being drained
    srv_listener *l = nullptr;
    bool l_shared = false;    // a server listener (not a session's DLG port)
};
thread_local current_request cur;

int queue_request(int event, void *arg)
{
    req *r = new (std::nothrow) req;
    if (!r) {
        srv_alloc_failed(sizeof(req), __FILE__, __LINE__);
        return -1;
    }
    r->event = event;
    r->arg = arg;
    THREAD_MUTEX_LOCK(&worker_queue.lk);
    if (worker_queue.req_tail) {
        SRV_ASSERT(worker_queue.q_curr != 0);
        SRV_ASSERT(worker_queue.req_tail->next == NULL);
        worker_queue.req_tail->next = r;
    } else {
        SRV_ASSERT(worker_queue.q_curr == 0);
        SRV_ASSERT(worker_queue.req_head == NULL);
        worker_queue.req_head = r;
    }
    worker_queue.req_tail = r;
    if (++worker_queue.q_curr > worker_queue.q_max)
        worker_queue.q_max = worker_queue.q_curr;
    THREAD_WQUEUE_WAKE_SOME(&worker_queue.wq, 1);
    THREAD_MUTEX_UNLOCK(&worker_queue.lk);
    return 0;
}

void handle_accept(wctx *w, req *r)
{
    auto *l = static_cast<srv_listener *>(r->arg);
    // A session's listener may have been closed since its readiness was
    // queued (its record is then free, or already reused).
    srv_listener_lock();
    accept_handler cb = l->sd >= 0 ? l->cb : nullptr;
    const char *what = l->what;
    const bool shared = l->ssn == nullptr;
    srv_listener_unlock();
    if (!cb)
        return;
    if (gdebug_enabled('S', 3))
        gdebug_msg('S', 3, "%s:%p accept %s", w->name, (void *)r, what);
    srv_buf_set_used(w->out.get(), 0);
    if (vx_atomic_read(&shutting_down))
        return;
    cur.l = l;
    cur.l_shared = shared;
    int rc = cb(w, l);
    cur.l = nullptr;
    if (rc == 0 && !vx_atomic_read(&shutting_down))
        srv_notify(nullptr, l, NOTIFY_CONTINUE);
}

void handle_conn(wctx *w, req *r)
{
    auto *c = static_cast<conn *>(r->arg);
    w->in_worker.push_back(c);  // already busy
    cur.c = c;
    srv_conn_lock(c);
    if (gdebug_enabled('S', 3)) {
        char extra[32] = "";
        if (c->has(CONN_CLOSED))
            snprintf(extra, sizeof extra, " (closed)");
        else if (c->state)
            snprintf(extra, sizeof extra, " state:%u", c->state);
        gdebug_msg('S', 3, "%s:%p " SRV_CONN_FMT "%s", w->name, (void *)r, 0u, c->kind, c->peer.c_str(),
                   extra);
    }
    srv_buf_set_used(w->out.get(), 0);
    if (c->has(CONN_CLOSED) || !c->cb || srv_conn_serve(w, c, c->cb) != 0 || srv_buf_shrink(c->io.get()) != 0) {
        if (!c->has(CONN_HANDED_OVER)) {
            cur.c = nullptr;
            srv_close_connection(c);
            return;
        }
    }
    cur.c = nullptr;
    // A connection handed over to a session waits, unarmed, until the
    // session takes it.
    if (!vx_atomic_read(&shutting_down) && !c->has(CONN_HANDED_OVER) && !c->has(CONN_CLOSED))
        srv_notify(c, nullptr, NOTIFY_CONTINUE);
    srv_conn_unlock(c);
}

// ---------------------------------------------------------------- sessions


void trace_action(wctx *w, const ssn *s, const conn *c, uint32_t bit)
{
    if (!gdebug_enabled('S', 3))
        return;
    char tmp[64];
    const char *name = worker_action_name(bit);
    int l = name ? snprintf(tmp, sizeof tmp, " action:%s", name) : snprintf(tmp, sizeof tmp, " action:0x%x", bit);
    SRV_ASSERT(l < (int)sizeof(tmp));
    if (!c) {
        gdebug_msg('S', 3, "%s:%p [%u]%s", w->name, (void *)cur.r, s->serial, tmp);
        return;
    }
    char extra[32] = "";
    if (c->has(CONN_CLOSED))
        snprintf(extra, sizeof extra, " (closed)");
    else if (c->state)
        snprintf(extra, sizeof extra, " state:%u", c->state);
    gdebug_msg('S', 3, "%s:%p " SRV_CONN_FMT "%s%s", w->name, (void *)cur.r, s->serial, c->kind, c->peer.c_str(), tmp,
               extra);
}

// Records the end of the session and frees it with its connections.
void close_session(wctx *w, ssn *s, uint32_t bit)
{
    trace_action(w, s, nullptr, bit);
    srv_buf_set_used(w->out.get(), 0);
    if (varint_put(w->out, STATUS_CLOSE) != 0 || varint_put(w->out, s->serial) != 0 || status_queue_send(w->out, 0) != 0)
        gdebug_msg('M', 0, "[%u] failed to update status (SSN_CLOSE)", s->serial);
    srv_buf_set_used(w->out.get(), 0);
    ssn_close(s);
}

// Runs a connection of the session for one activity bit.
void serve_conn(wctx *w, ssn *s, conn *c, uint32_t bit, uint32_t *done)
{
    if (!c) {
        trace_action(w, s, nullptr, bit);
        return;
    }
    srv_conn_lock(c);
    trace_action(w, s, c, bit);
    if (c->ssn != s) {
        SRV_ASSERT(c->ssn == NULL);
        srv_conn_unlock(c);
        return;
    }
    if (bit == SSN_CLOSE_WS) {
        if (!c->has(CONN_CLOSED)) {
            // A newer connection took the place of the one that closed.
            srv_conn_unlock(c);
            return;
        }
        ssn_conn_detach(s, c, SSN_DETACH_QUIET);
        *done |= SSN_CLOSE_WS;
        return;
    }
    if (c->has(CONN_CLOSED)) {
        srv_conn_unlock(c);
        return;
    }
    srv_buf_set_used(w->out.get(), 0);
    int rc;
    if (bit == SSN_DLG_RESUMED) {
        srv_conn_timer_set(c, s->app->idle_timeout > 0 ? s->app->idle_timeout : 0);
        c->flags = (uint16_t)((c->flags & ~CONN_CLOSE_PENDING) | CONN_CLOSE_BY_WORKER);
        rc = 0;
    } else {
        rc = c->cb ? srv_conn_serve(w, c, c->cb) : 1;
    }
    if (rc == 0 && srv_buf_shrink(c->io.get()) == 0) {
        srv_conn_unlock(c);
        return;
    }
    srv_close_connection(c);
    *done |= bit;
    if (rc > 0)
        return;
    int32_t close_timeout = g_conf->limits.CloseTimeout;
    if (close_timeout != 0 && s->conn_dlg) {
        conn *d = s->conn_dlg;
        srv_conn_lock(d);
        srv_conn_timer_set(d, close_timeout);
        d->flags |= CONN_CLOSE_PENDING | CONN_CLOSE_BY_WORKER;
        srv_conn_unlock(d);
    } else {
        ssn_acquire(s, SSN_CLOSE_REQ);
    }
}

// Re-arms the readiness of a connection of the session that stays open.
void rearm(conn *c)
{
    SRV_ASSERT(c != nullptr);
    srv_conn_lock(c);
    if (!c->has(CONN_CLOSED) && !vx_atomic_read(&shutting_down))
        srv_notify(c, nullptr, NOTIFY_CONTINUE);
    srv_conn_unlock(c);
}

worker_drain_ops drain_ops{serve_conn, close_session, rearm};

enum class step { go_on, session_closed };

step end_session(wctx *w, ssn *s, uint32_t bit)
{
    cur.s = nullptr;  // freed below
    drain_ops.close_session(w, s, bit);
    return step::session_closed;
}

// The browser's WebSocket went away for good: a started session waits for
// the browser to come back, any other one ends.
step websocket_gone(wctx *w, ssn *s)
{
    if (!s->started)
        return end_session(w, s, SSN_CLOSE_WS);
    int32_t t = g_conf->limits.ReconnectTimeout;
    if (t < 1)
        return end_session(w, s, SSN_CLOSE_WS);
    if (!s->conn_ws)
        ssn_away_start(s, (uint32_t)t);
    return step::go_on;
}

// Whether the session is ending: a close is requested, or the browser's
// connection closed (before the application started, that ends it).
bool session_ending(const ssn *s, uint32_t done)
{
    uint32_t word = vx_atomic_read(&s->activity);
    if (word & SSN_CLOSE_REQ)
        return true;
    return !s->started && ((word & SSN_CLOSE_WS) || (done & (SSN_CLOSE_WS | SSN_WS)));
}

// Handles one pending bit of the session.
step serve_bit(wctx *w, ssn *s, uint32_t bit, uint32_t *done)
{
    constexpr uint32_t dlg_bits = SSN_SD | SSN_DLGV1 | SSN_DLGV2;
    switch (bit) {
    case SSN_CLOSE_REQ:
        if (s->started && dlg_hook.quit && dlg_hook.quit(w, s) == 1) {
            trace_action(w, s, nullptr, bit);
            return step::go_on;  // a graceful quit is under way
        }
        return end_session(w, s, bit);
    case SSN_WAKEUP:
    case SSN_RESERVED:
        trace_action(w, s, nullptr, bit);
        *done |= bit;
        return step::go_on;
    case SSN_CLOSE_WS:
        if (!s->started)
            return end_session(w, s, bit);
        drain_ops.serve_conn(w, s, s->conn_ws, bit, done);
        if (*done & SSN_CLOSE_WS)
            return websocket_gone(w, s);
        return step::go_on;
    case SSN_WS:
        if (*done & (SSN_CLOSE_WS | SSN_WS))
            trace_action(w, s, nullptr, bit);
        else
            drain_ops.serve_conn(w, s, s->conn_ws, bit, done);
        if (s->start_pending) {
            if (session_ending(s, *done))
                s->start_pending = 0;  // nothing is started for a session that ends
            else if (ssn_proto.start_application)
                ssn_proto.start_application(w, s);
        }
        return step::go_on;
    case SSN_SD:
    case SSN_DLGV1:
    case SSN_DLGV2:
    case SSN_DLG_RESUMED:
        if (*done & dlg_bits)
            trace_action(w, s, nullptr, bit);
        else
            drain_ops.serve_conn(w, s, s->conn_dlg, bit, done);
        if (s->deferred && ssn_proto.deferred)
            ssn_proto.deferred(w, s);
        return step::go_on;
    default:
        gdebug_msg('S', 0, "[%u] BUG: 0x%x", s->serial, bit);
        srv_assert_failed("BUG: worker_thread: activity", __FILE__, __LINE__);
    }
}

// Notifications from the other sessions of the browser go to the dialog
// model; a session whose application has not started drops them.
void deliver_notifications(wctx *w, ssn *s)
{
    ssn_note_list notes = ssn_notify_take(s);
    if (!notes.empty() && s->started && dlg_hook.notify)
        dlg_hook.notify(w, s, notes);
}

// Drains the session's activity word; one worker at a time does this.
void serve_session(wctx *w, ssn *s)
{
    cur.s = s;
    for (;;) {
        uint32_t curr_active = vx_atomic_add(&s->activity, SSN_PROCESSING);
        SRV_ASSERT((curr_active & SSN_PROCESSING) == 0);
        SRV_ASSERT(curr_active != SSN_INACTIVE);
        if (s->conn_dlg)
            worker_hold(w, s->conn_dlg);
        if (s->conn_ws)
            worker_hold(w, s->conn_ws);
        uint32_t seen = curr_active, done = 0;
        uint32_t word = curr_active;
        while (uint32_t bit = ssn_next_activity(word)) {
            if (serve_bit(w, s, bit, &done) == step::session_closed)
                return;
            word = ssn_release(s, bit);
            seen |= word & ~SSN_PROCESSING;
        }
        // A resume handshake stores its request under the user agent's lock
        // and then sets SSN_WAKEUP, so only a pass that served that bit
        // looks for one; notifications set it the same way.
        if (done & SSN_WAKEUP) {
            if (ssn_proto.accepted_attach)
                ssn_proto.accepted_attach(w, s);
            deliver_notifications(w, s);
            THREAD_MUTEX_LOCK(&s->ua->lock);
            if (s->ws_resume && ssn_proto.resume_attach) {
                srv_buf_set_used(w->out.get(), 0);
                ssn_proto.resume_attach(w, s);  // releases the lock
                seen &= ~SSN_WS;
            } else {
                THREAD_MUTEX_UNLOCK(&s->ua->lock);
            }
        }
        if ((seen & SSN_WS) && !(done & (SSN_CLOSE_WS | SSN_WS)))
            drain_ops.rearm(s->conn_ws);
        if ((seen & (SSN_SD | SSN_DLGV1 | SSN_DLGV2)) && !(done & (SSN_SD | SSN_DLGV1 | SSN_DLGV2)))
            drain_ops.rearm(s->conn_dlg);
        if (ssn_release(s, SSN_PROCESSING) == SSN_INACTIVE) {
            cur.s = nullptr;
            return;
        }
    }
}

void handle_session_conn(wctx *w, req *r)
{
    auto *c = static_cast<conn *>(r->arg);
    w->in_worker.push_back(c);  // already busy
    serve_session(w, c->ssn);
}

void run_request(wctx *w, req *r)
{
    switch (r->event) {
    case WEV_ACCEPT: handle_accept(w, r); break;
    case WEV_CONN:
        if (static_cast<conn *>(r->arg)->ssn)
            handle_session_conn(w, r);
        else
            handle_conn(w, r);
        break;
    case WEV_SSN:
        SRV_ASSERT(r->arg != NULL);
        serve_session(w, static_cast<ssn *>(r->arg));
        break;
    default:
        if (r->event != WEV_WS_REQ)
            srv_assert_failed("req->event == WEV_WS_REQ", __FILE__, __LINE__);
        if (ssn_proto.resume_lookup) {
            if (ssn *s = ssn_proto.resume_lookup(static_cast<wrq *>(r->arg)))
                serve_session(w, s);
        }
        break;
    }
}

// An allocation failure unwound the request: what it held is released, and
// what it concerned is closed, the way a handler failure closes it.
void request_failed(wctx *w)
{
    ssn *s = cur.s;
    conn *c = cur.c;
    // Connections first: their unlock also lets go of their timer pool.
    for (conn *x : w->in_worker)
        if (thread_mutex_held_by_me(&x->lock))
            srv_conn_unlock(x);
    if (c && thread_mutex_held_by_me(&c->lock))
        srv_conn_unlock(c);
    thread_mutex_release_mine();
    srv_buf_set_used(w->out.get(), 0);
    if (s) {
        gdebug_msg('S', 0, "[%u] %s: memory allocation failed, closing session", s->serial, w->name);
        // The drain was cut short with SSN_PROCESSING set: the close is
        // queued on the word and the session drained again, which serves
        // the close first.
        ssn_acquire(s, SSN_CLOSE_REQ);
        ssn_release(s, SSN_PROCESSING);
        try {
            serve_session(w, s);
        } catch (const std::bad_alloc &) {
            srv_assert_failed("Memory allocation failed", __FILE__, __LINE__);
        }
        return;
    }
    if (c) {
        gdebug_msg('S', 0, SRV_CONN_FMT " %s: memory allocation failed, closing", c->ssn_id, w->name, c->kind,
                   c->peer.c_str());
        srv_conn_lock(c);
        if (c->has(CONN_HANDED_OVER))
            srv_conn_unlock(c);  // its session's resume answers and closes it
        else
            srv_close_connection(c);
        return;
    }
    gdebug_msg('S', 0, "%s: memory allocation failed", w->name);
    if (cur.l && cur.l_shared && !vx_atomic_read(&shutting_down))
        srv_notify(nullptr, cur.l, NOTIFY_CONTINUE);
}

int worker_thread()
{
    webd_thread_started();
    thread_task *self = thread_self();
    wctx w;
    w.name = thread_name(self);
    for (;;) {
        thread_set_idle(TS_BLOCKED);
        THREAD_MUTEX_LOCK(&worker_queue.lk);
        while (!vx_atomic_read(&shutting_down) && !worker_queue.req_head)
            THREAD_WQUEUE_SLEEP_ON_LOCKED(&worker_queue.wq, &worker_queue.lk, 0);
        if (vx_atomic_read(&shutting_down)) {
            THREAD_MUTEX_UNLOCK(&worker_queue.lk);
            break;
        }
        req *r = worker_queue.req_head;
        if (r->next) {
            SRV_ASSERT(worker_queue.q_curr > 1);
            worker_queue.req_head = r->next;
        } else {
            SRV_ASSERT(worker_queue.req_tail == r);
            SRV_ASSERT(worker_queue.q_curr == 1);
            worker_queue.req_head = worker_queue.req_tail = nullptr;
        }
        --worker_queue.q_curr;
        THREAD_MUTEX_UNLOCK(&worker_queue.lk);
        thread_set_idle(TS_RUNNING);
        thread_tick();

        std::unique_ptr<req> owned(r);
        cur = current_request{};
        cur.r = r;
        try {
            run_request(&w, r);
        } catch (const std::bad_alloc &) {
            request_failed(&w);
        }
        cur = current_request{};
        // A resume request the handshake replaced may hold the last reference
        // to its parked connection: let go of it now that no connection is held.
        if (wrq *q = w.resume_replaced) {
            w.resume_replaced = nullptr;
            ssn_proto.resume_drop(q);
        }
        if (gdebug_enabled('S', 3))
            gdebug_msg('S', 3, "%s:%p done", w.name, (void *)r);
        for (conn *c : w.in_worker)
            vx_atomic_dec(&c->busy);
        w.in_worker.clear();
        // A buffer that cannot shrink (logged) is given back whole.
        if (srv_buf_shrink(w.out.get()) != 0)
            srv_buf_free(w.out);
    }
    thread_set_idle(TS_RUNNING);
    SRV_ASSERT(w.in_worker.empty());
    webd_thread_ended(false);
    return 0;
}

} // namespace

const char *worker_action_name(uint32_t bit)
{
    switch (bit) {
    case SSN_CLOSE_REQ: return "CLOSE";
    case SSN_CLOSE_WS: return "CLOSE_WS";
    case SSN_WS: return "WS";
    case SSN_SD: return "SD";
    case SSN_DLGV1: return "DLGv1";
    case SSN_DLGV2: return "DLGv2";
    case SSN_DLG_RESUMED: return "DLG_RESUMED";
    default: return nullptr;
    }
}

int worker_init()
{
    if (queue_ready)
        return 0;
    THREAD_MUTEX_INIT(&worker_queue.lk);
    THREAD_WQUEUE_INIT(&worker_queue.wq);
    queue_ready = true;
    return 0;
}

int worker_start(const char *name, int count, int priority)
{
    worker_init();
    for (int i = 1; i <= count; ++i) {
        char task_name[64];
        snprintf(task_name, sizeof task_name, "%s %d", name, i);
        if (!webd_task_create(worker_thread, priority, task_name))
            return -1;
    }
    return 0;
}

int worker_request_accept(srv_listener *l) { return queue_request(WEV_ACCEPT, l); }

void worker_register_handler(conn_handler cb, uint32_t activity)
{
    for (int i = 0; i < handlers_used; i++) {
        if (handlers[i].cb == cb) {
            handlers[i].bit = activity;
            return;
        }
    }
    SRV_ASSERT(handlers_used < HANDLERS_MAX);
    handlers[handlers_used++] = handler_bit{cb, activity};
}

uint32_t worker_conn_activity(const conn *c, const ssn *s)
{
    for (int i = 0; c->cb && i < handlers_used; i++)
        if (handlers[i].cb == c->cb)
            return handlers[i].bit;
    if (c->cb) {
        gdebug_msg('S', 0, "[%u] BUG: unknown callback", s->serial);
        srv_assert_failed("BUG: unknown callback", __FILE__, __LINE__);
    }
    // Without a handler the connection is gone: the browser's, or the
    // application's.
    return c->has(CONN_WEBSOCKET) ? SSN_CLOSE_WS : SSN_CLOSE_REQ;
}

int worker_request_conn(conn *c)
{
    // The reaper frees a closed connection only when no worker holds it.
    vx_atomic_inc(&c->busy);
    if (ssn *s = c->ssn) {
        if (ssn_acquire(s, worker_conn_activity(c, s)) != SSN_INACTIVE) {
            // The worker draining the session sees the bit and holds the
            // connection itself.
            vx_atomic_dec(&c->busy);
            return 0;
        }
    }
    if (queue_request(WEV_CONN, c) != 0) {
        vx_atomic_dec(&c->busy);
        return -1;
    }
    return 0;
}

int worker_request_ssn(ssn *s)
{
    if (ssn_acquire(s, SSN_WAKEUP) != SSN_INACTIVE)
        return 0;
    return queue_request(WEV_SSN, s);
}

int worker_request_session(ssn *s) { return queue_request(WEV_SSN, s); }

int worker_request_ws(wrq *q) { return queue_request(WEV_WS_REQ, q); }

void worker_hold(wctx *w, conn *c)
{
    for (conn *x : w->in_worker)
        if (x == c)
            return;
    vx_atomic_inc(&c->busy);
    w->in_worker.push_back(c);
}

void worker_wake_all()
{
    SRV_ASSERT(vx_atomic_read(&shutting_down) != 0);
    if (!queue_ready)
        return;
    THREAD_MUTEX_LOCK(&worker_queue.lk);
    THREAD_WQUEUE_WAKE_ALL(&worker_queue.wq);
    THREAD_MUTEX_UNLOCK(&worker_queue.lk);
}

void worker_free()
{
    SRV_ASSERT(vx_atomic_read(&shutting_down) != 0);
    SRV_ASSERT(vx_atomic_read(&active_threads) == 0);
    if (!queue_ready)
        return;
    while (req *r = worker_queue.req_head) {
        worker_queue.req_head = r->next;
        if (r->event == WEV_CONN)
            vx_atomic_dec(&static_cast<conn *>(r->arg)->busy);
        else if (r->event == WEV_WS_REQ && ssn_proto.resume_drop)
            ssn_proto.resume_drop(static_cast<wrq *>(r->arg));
        delete r;
    }
    worker_queue.req_tail = nullptr;
    worker_queue.q_curr = 0;
    THREAD_WQUEUE_DESTROY(&worker_queue.wq, 1);
    THREAD_MUTEX_DESTROY(&worker_queue.lk);
    queue_ready = false;
}

// ---------------------------------------------------------------- tests

int worker_queue_take(int *event, void **arg)
{
    THREAD_MUTEX_LOCK(&worker_queue.lk);
    req *r = worker_queue.req_head;
    if (r) {
        worker_queue.req_head = r->next;
        if (!worker_queue.req_head)
            worker_queue.req_tail = nullptr;
        worker_queue.q_curr--;
    }
    THREAD_MUTEX_UNLOCK(&worker_queue.lk);
    if (!r)
        return 0;
    *event = r->event;
    *arg = r->arg;
    delete r;
    return 1;
}

unsigned worker_queued()
{
    THREAD_MUTEX_LOCK(&worker_queue.lk);
    unsigned n = worker_queue.q_curr;
    THREAD_MUTEX_UNLOCK(&worker_queue.lk);
    return n;
}

void worker_serve_session(wctx *w, ssn *s)
{
    cur = current_request{};
    try {
        serve_session(w, s);
    } catch (const std::bad_alloc &) {
        request_failed(w);
    }
    cur = current_request{};
}

worker_drain_ops worker_drain_set(const worker_drain_ops &ops)
{
    worker_drain_ops old = drain_ops;
    drain_ops.serve_conn = ops.serve_conn ? ops.serve_conn : serve_conn;
    drain_ops.close_session = ops.close_session ? ops.close_session : close_session;
    drain_ops.rearm = ops.rearm ? ops.rearm : rearm;
    return old;
}
