// Worker queue and worker threads.
#include "web/webd2/worker.h"

#include <cstdio>
#include <memory>

#include "vest/util/gdebug.h"
#include "web/webd2/webd.h"

worker_queue_t worker_queue;

namespace {

bool queue_ready = false;

int worker_thread()
{
    webd_thread_started();
    THREAD_MUTEX_LOCK(&worker_queue.lk);
    while (!vx_atomic_read(&shutting_down)) {
        req *r = worker_queue.req_head;
        if (!r) {
            thread_set_idle(TS_BLOCKED);
            THREAD_WQUEUE_SLEEP_ON_LOCKED(&worker_queue.wq, &worker_queue.lk, 0);
            thread_set_idle(TS_RUNNING);
            continue;
        }
        worker_queue.req_head = r->next;
        if (!worker_queue.req_head)
            worker_queue.req_tail = nullptr;
        --worker_queue.q_curr;
        THREAD_MUTEX_UNLOCK(&worker_queue.lk);
        // Requests are dispatched to their handlers here.
        std::unique_ptr<req> owned(r);
        thread_tick();
        THREAD_MUTEX_LOCK(&worker_queue.lk);
    }
    THREAD_MUTEX_UNLOCK(&worker_queue.lk);
    webd_thread_ended(false);
    return 0;
}

} // namespace

int worker_start(const char *name, int count, int priority)
{
    THREAD_MUTEX_INIT(&worker_queue.lk);
    THREAD_WQUEUE_INIT(&worker_queue.wq);
    queue_ready = true;
    for (int i = 1; i <= count; ++i) {
        char task_name[64];
        snprintf(task_name, sizeof task_name, "%s %d", name, i);
        if (!webd_task_create(worker_thread, priority, task_name))
            return -1;
    }
    return 0;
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
        delete r;
    }
    worker_queue.req_tail = nullptr;
    worker_queue.q_curr = 0;
    THREAD_WQUEUE_DESTROY(&worker_queue.wq, 1);
    THREAD_MUTEX_DESTROY(&worker_queue.lk);
    queue_ready = false;
}
