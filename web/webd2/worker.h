// Worker queue and worker threads: all protocol work runs on a fixed pool of
// workers fed by one first-in-first-out queue.
#pragma once

#include <vector>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/srv_buf.h"

struct conn;
struct srv_listener;
struct ssn;
struct wrq;

// Worker requests.
enum : int { WEV_ACCEPT = 0, WEV_CONN = 1, WEV_SSN = 2, WEV_WS_REQ = 3 };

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

extern worker_queue_t worker_queue;

// A worker's context, handed to every handler.
struct wctx {
    const char *name = "";
    srv_buf_ptr out;                // handlers compose bodies here
    std::vector<conn *> in_worker;  // connections this request holds busy
    wrq *resume_replaced = nullptr;  // let go of once the request holds no connection
};

// Sets up the queue; it must exist before any readiness can queue a
// request, that is before the first listener is registered.
int worker_init();
// Creates count worker tasks named "<name> <n>"; 0, or -1 when a task cannot
// be created.
int worker_start(const char *name, int count, int priority);
// Queue requests: 0, or -1 when memory runs out.
int worker_request_accept(srv_listener *l);
// A readable or closed connection; for a connection of a session this sets
// the session's activity bit and queues only when the session was idle.
int worker_request_conn(conn *c);
// Wakes a session for its queued work (SSN_WAKEUP).
int worker_request_ssn(ssn *s);
// Queues a session whose activity word the caller found empty.
int worker_request_session(ssn *s);
// A WebSocket resume request to be looked up by a worker.
int worker_request_ws(wrq *q);
// The activity bit of a connection event of session s: by the handler, or
// the close bit of the connection without one.
uint32_t worker_conn_activity(const conn *c, const ssn *s);
// Holds an additional connection busy for the current request.
void worker_hold(wctx *w, conn *c);
// During shutdown: wakes every waiting worker.
void worker_wake_all();
// After every thread role has ended: frees queued requests and the queue.
void worker_free();
