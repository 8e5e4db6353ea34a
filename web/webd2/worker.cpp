// Worker queue and worker threads.
#include "web/webd2/worker.h"

#include <cstdio>
#include <memory>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/srv.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"

worker_queue_t worker_queue;

namespace {

bool queue_ready = false;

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
    if (gdebug_enabled('S', 3))
        gdebug_msg('S', 3, "%s:%p accept %s", w->name, (void *)r, l->what);
    srv_buf_set_used(w->out.get(), 0);
    if (vx_atomic_read(&shutting_down))
        return;
    if (l->cb(w, l) == 0 && !vx_atomic_read(&shutting_down))
        srv_notify(nullptr, l, NOTIFY_CONTINUE);
}

void handle_conn(wctx *w, req *r)
{
    auto *c = static_cast<conn *>(r->arg);
    w->in_worker.push_back(c);  // already busy
    srv_conn_lock(c);
    if (gdebug_enabled('S', 3)) {
        char extra[32] = "";
        if (c->has(CONN_CLOSED))
            snprintf(extra, sizeof extra, " (closed)");
        else if (c->state)
            snprintf(extra, sizeof extra, " state:%u", c->state);
        gdebug_msg('S', 3, "%s:%p [%u] %s %s%s", w->name, (void *)r, 0u, c->kind, c->peer.c_str(), extra);
    }
    srv_buf_set_used(w->out.get(), 0);
    if (c->has(CONN_CLOSED) || !c->cb || c->cb(w, c) != 0 || srv_buf_shrink(c->io.get()) != 0) {
        srv_close_connection(c);
        return;
    }
    if (!vx_atomic_read(&shutting_down))
        srv_notify(c, nullptr, NOTIFY_CONTINUE);
    srv_conn_unlock(c);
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
        switch (r->event) {
        case WEV_ACCEPT: handle_accept(&w, r); break;
        case WEV_CONN: handle_conn(&w, r); break;
        default: srv_assert_failed("req->event == WEV_WS_REQ", __FILE__, __LINE__);
        }
        if (gdebug_enabled('S', 3))
            gdebug_msg('S', 3, "%s:%p done", w.name, (void *)r);
        for (conn *c : w.in_worker)
            vx_atomic_dec(&c->busy);
        w.in_worker.clear();
        if (srv_buf_shrink(w.out.get()) != 0)
            srv_assert_failed("Memory allocation failed", __FILE__, __LINE__);
    }
    thread_set_idle(TS_RUNNING);
    SRV_ASSERT(w.in_worker.empty());
    webd_thread_ended(false);
    return 0;
}

} // namespace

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

int worker_request_conn(conn *c)
{
    // The reaper frees a closed connection only when no worker holds it.
    vx_atomic_inc(&c->busy);
    if (queue_request(WEV_CONN, c) != 0) {
        vx_atomic_dec(&c->busy);
        return -1;
    }
    return 0;
}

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
        delete r;
    }
    worker_queue.req_tail = nullptr;
    worker_queue.q_curr = 0;
    THREAD_WQUEUE_DESTROY(&worker_queue.wq, 1);
    THREAD_MUTEX_DESTROY(&worker_queue.lk);
    queue_ready = false;
}
