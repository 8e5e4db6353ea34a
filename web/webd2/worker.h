// Worker queue and worker threads: all protocol work runs on a fixed pool of
// workers fed by one first-in-first-out queue.
#pragma once

#include "vxdb/server/thread/thread.h"

// Worker requests.
enum : int { WEV_ACCEPT = 0, WEV_CONN = 1, WEV_SSN = 2, WEV_WS_REQ = 3 };

struct req {
    req *next;
    int event;
    void *arg;
};

struct worker_queue_t {
    thread_mutex lk;
    thread_wqueue wq;
    req *req_head = nullptr;
    req *req_tail = nullptr;
    unsigned q_curr = 0;
    unsigned q_max = 0;
};

extern worker_queue_t worker_queue;

// Creates count worker tasks named "<name> <n>"; 0, or -1 when a task cannot
// be created.
int worker_start(const char *name, int count, int priority);
// During shutdown: wakes every waiting worker.
void worker_wake_all();
// After every thread role has ended: frees queued requests and the queue.
void worker_free();
