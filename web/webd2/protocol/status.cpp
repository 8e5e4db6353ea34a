// Status database and the Status thread.
#include "web/webd2/protocol/status.h"

#include "vest/util/gdebug.h"
#include "web/webd2/webd.h"

status_queue_t status_queue;

namespace {
bool queue_ready = false;
}

int status_init()
{
    THREAD_MUTEX_INIT(&status_queue.lk);
    THREAD_WQUEUE_INIT(&status_queue.wq);
    queue_ready = true;
    return 0;
}

int status_update_thread()
{
    webd_thread_started();
    THREAD_MUTEX_LOCK(&status_queue.lk);
    while (!vx_atomic_read(&shutting_down)) {
        thread_set_idle(TS_BLOCKED);
        THREAD_WQUEUE_SLEEP_ON_LOCKED(&status_queue.wq, &status_queue.lk, 0);
        thread_set_idle(TS_RUNNING);
    }
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
    webd_thread_ended(false);
    return 0;
}

void status_wakeup()
{
    SRV_ASSERT(vx_atomic_read(&shutting_down) != 0);
    if (!queue_ready)
        return;
    THREAD_MUTEX_LOCK(&status_queue.lk);
    THREAD_WQUEUE_WAKE_ALL(&status_queue.wq);
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
}

void status_cleanup()
{
    if (!queue_ready)
        return;
    THREAD_WQUEUE_DESTROY(&status_queue.wq, 1);
    THREAD_MUTEX_DESTROY(&status_queue.lk);
    queue_ready = false;
}

int status_queue_send(srv_buf_ptr &b, uint32_t start)
{
    uint32_t used = srv_buf_used(b.get());
    SRV_ASSERT(used > start && "size != 0");
    SRV_ASSERT(used - start <= 65535 && "size <= 65535");
    // The status database keeps no sessions yet: the command is dropped.
    srv_buf_set_used(b.get(), start);
    return 0;
}
