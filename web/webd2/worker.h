// Worker queue and worker threads: all protocol work runs on a fixed pool of
// workers fed by one first-in-first-out queue.
#pragma once

#include <cstdint>
#include <vector>

#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/srv_buf.h"

struct conn;
struct srv_listener;
struct ssn;
struct wrq;

// Worker requests.
enum : int { WEV_ACCEPT = 0, WEV_CONN = 1, WEV_SSN = 2, WEV_WS_REQ = 3 };

// A worker's context, handed to every handler.
struct wctx {
    const char *name = "";
    srv_buf_ptr out;                // handlers compose bodies here
    std::vector<conn *> in_worker;  // connections this request holds busy
    wrq *resume_replaced = nullptr;  // let go of once the request holds no connection
    dlgv2_worker_ptr dlgv2;          // DLG v2 compression streams and buffers, made on first use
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
// A protocol module tells which activity bit the readiness of a session's
// connection with handler cb sets (at start-up, before the workers run).
void worker_register_handler(int (*cb)(wctx *, conn *), uint32_t activity);
// The name of an activity bit in traces ("CLOSE", "WS", ...), or null.
const char *worker_action_name(uint32_t bit);
// Holds an additional connection busy for the current request.
void worker_hold(wctx *w, conn *c);
// During shutdown: wakes every waiting worker.
void worker_wake_all();
// After every thread role has ended: frees queued requests and the queue.
void worker_free();

// ---------------------------------------------------------------- tests

// Takes the oldest request off the queue without running it: 1 with its
// event and argument, 0 when the queue is empty.
int worker_queue_take(int *event, void **arg);
// Requests queued now.
unsigned worker_queued();
// Drains session s as a worker does (the caller found or made its word
// non-empty and owns the drain).
void worker_serve_session(wctx *w, ssn *s);

// What the drain does for one bit, replaceable by tests (null entries: the
// server's own). serve_conn runs the handler of a session's connection
// (null: the session has none) for bit and adds bit to *done when it closed
// the connection; close_session records the end and frees s; rearm arms a
// connection's readiness again.
struct worker_drain_ops {
    void (*serve_conn)(wctx *w, ssn *s, conn *c, uint32_t bit, uint32_t *done);
    void (*close_session)(wctx *w, ssn *s, uint32_t bit);
    void (*rearm)(conn *c);
};
worker_drain_ops worker_drain_set(const worker_drain_ops &ops);
