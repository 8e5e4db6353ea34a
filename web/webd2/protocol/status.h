// Status database and the "Status" thread that applies queued session changes.
#pragma once

#include <cstdint>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/srv_buf.h"

struct status_queue_t {
    thread_mutex lk;
    thread_wqueue wq;
};

extern status_queue_t status_queue;

// Start-up: creates the queue and the database; 0, or -1 after logging.
int status_init();
// The body of the "Status" thread.
int status_update_thread();
// Queues the bytes of b from start to its end as one status command and
// truncates b back to start. 0, or -1 when memory is short.
int status_queue_send(srv_buf_ptr &b, uint32_t start);
// During shutdown: wakes the Status thread.
void status_wakeup();
// Shutdown: closes the database and frees the queue (safe when never set up).
void status_cleanup();
