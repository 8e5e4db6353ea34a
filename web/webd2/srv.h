// Server core: the shutdown event, readiness notification, connections with
// their timers, listeners with accept and the connection rate limit, the
// Timer thread and the reaper of closed connections.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/srv_buf.h"
#include "web/webd2/srv_skt.h"

struct wctx;
struct ssn;
struct conn;
struct srv_listener;
struct tls_ctx;
struct conn_out;  // output waiting for the socket (srv_conn.cpp)
struct conn_out_delete {
    void operator()(conn_out *o) const;
};

// ---------------------------------------------------------------- start and stop

// Start-up: the server locks, the timer pools, the spare socket, the
// shutdown event and the readiness dispatchers. 0, or -1 after logging.
int srv_init();
// Stops the readiness dispatchers (after every task has ended).
void srv_dispatch_stop();
// Shutdown: releases what srv_init set up (safe when it never ran).
void srv_cleanup();

// Requests termination; async-signal-safe (signal handlers call it).
void srv_shutdown_event_set();
// 1 when termination was requested.
int srv_shutdown_requested();

// Thread roles: the "Timer" task and the "Server" task (the reaper).
int srv_timer_thread();
int srv_reaper_thread();

// Current time in seconds (refreshed by the Timer thread) and the monotonic
// clock in nanoseconds.
int64_t srv_now();
int64_t srv_clock_ns();

// ---------------------------------------------------------------- notification

constexpr uint32_t NOTIFY_MODE_LISTENER = 0x4C53544E;  // "LSTN"
constexpr uint32_t NOTIFY_MODE_CONN = 0x434F4E4E;      // "CONN"
enum : int { NOTIFY_ENABLE = 0, NOTIFY_PAUSE = 1, NOTIFY_CONTINUE = 2, NOTIFY_DISABLE = 3 };

// Readiness notification of a connection or a listener (exactly one given).
// Registrations are one-shot: a readiness queues one worker request, and the
// worker re-arms with NOTIFY_CONTINUE. NOTIFY_DISABLE waits for a callback in
// flight, so it must be called without the connection's lock, after the
// caller has cleared CONN_NOTIFY_ENABLED under it.
void srv_notify(conn *c, srv_listener *l, int opcode);

// ---------------------------------------------------------------- connections

enum : uint16_t {
    CONN_ACCEPT_TLS_PEEK = 1,
    CONN_ACCEPT_TLS_CONTINUE = 2,
    CONN_ACCEPT_STATE = 0x0003,
    CONN_CLOSED = 0x0004,
    CONN_CLOSE_SENT = 0x0008,
    CONN_CLOSE_PENDING = 0x0010,
    CONN_CLOSE_BY_WORKER = 0x0020,
    CONN_NOTIFY_ENABLED = 0x0040,
    CONN_HANDED_OVER = 0x0080,
    CONN_TIMER_ACTIVE = 0x0100,
    CONN_TIMER_STOPPED = 0x0200,
    CONN_WEBSOCKET = 0x0400,  // a session's WebSocket connection
    CONN_OUT_WANT_READ = 0x0800,  // waiting output needs readability first (TLS)
    CONN_OUT_CLOSE = 0x1000,      // closes once its waiting output is sent
    CONN_OUT_FAILED = 0x2000,     // a send failed: the next worker closes it
};

// A connection handler runs on a worker when the socket is readable: 0 keeps
// the connection, non-zero closes it.
using conn_handler = int (*)(wctx *w, conn *c);

constexpr int SRV_TIMER_POOLS = 512;

struct conn {
    uint32_t notify_mode = NOTIFY_MODE_CONN;
    uint32_t ssn_id = 0;          // owning session's serial number, kept for messages
    srv_skt skt;
    conn_handler cb = nullptr;    // null: close when a worker gets it
    const char *kind = "";        // "HTTP", "HTTPS", "HTTP?", "WS", "WSS", ...
    std::string peer;
    // The client a trusted proxy named in the request (HttpProxyTrusted),
    // which the access rules then see; client_len 0: the socket peer.
    sockaddr_storage client{};
    socklen_t client_len = 0;
    bool peer_named = false;      // peer came from the proxy header
    bool proxy_ignored = false;   // an untrusted peer's proxy header was logged
    srv_buf_ptr io;
    ::ssn *ssn = nullptr;
    vx_atomic_t busy{0};          // workers holding it; a closed connection is freed at 0
    uint16_t state = 0;
    uint16_t flags = 0;           // CONN_*; changed under the lock
    uint32_t timer_i = 0;
    uint32_t timer_ticks = 0;     // seconds left plus one; 0 no timeout
    conn *next = nullptr;         // link in a timer pool list or the closed list
    thread_mutex lock;
    std::atomic<uint64_t> notify_handle{0};  // readiness registration; 0 when off
    // Output the socket could not take yet, in order; null when none waits.
    std::unique_ptr<conn_out, conn_out_delete> out;

    uint16_t accept_state() const { return flags & CONN_ACCEPT_STATE; }
    void set_accept_state(uint16_t s) { flags = (uint16_t)((flags & ~CONN_ACCEPT_STATE) | s); }
    bool has(uint16_t f) const { return (flags & f) != 0; }
};

// A new connection, returned locked (its pool and itself, timer stopped).
conn *srv_conn_new(const srv_skt &skt, conn_handler cb, const char *peer, const char *kind);
void srv_conn_lock(conn *c);
// Locks a second connection while one is held (the worker of a session
// holding its application connection and reaching for the browser's): only
// the connection itself, not its timer pool, so a timer can only be switched
// off (srv_conn_timer_set with 0) under it. Released with srv_conn_unlock.
void srv_conn_lock_other(conn *c);
// Gives the connection to a session (or takes it back with null); the lock
// order then puts the session's user agent before the connection.
void srv_conn_attach(conn *c, ::ssn *s, uint32_t serial);
void srv_conn_unlock(conn *c);
// The caller holds the connection; seconds 0 removes the timer, -1 sets none.
void srv_conn_timer_set(conn *c, int seconds);
// Closes (or hands to a worker, when it has a session or a handler); the
// caller holds the connection, which is released on return.
void srv_close_connection(conn *c);
// Frees closed connections no longer busy (all of them when force is set).
void srv_conn_reap(int force);
// Runs the connection timers for n elapsed seconds (the Timer thread); -1
// when a worker request could not be queued.
int srv_conn_timers_run(unsigned n);

// Receives what is available into c->io: 0 success, 1 nothing yet (TLS), -1
// failure or peer closed. With want: reads only up to *want bytes in total
// and sets *want to what would be there.
int srv_recv_avail(conn *c, uint32_t *want);

// Sending never waits for the peer. What the socket takes at once goes out;
// the rest waits in the connection's output queue, in order, and every later
// send joins the queue behind it. The worker that next holds the connection
// flushes the queue (srv_conn_serve); meanwhile the connection is armed for
// writability and its timer runs MessageTimeout from the last progress (the
// timer the connection had, or was given meanwhile, comes back when the queue
// is empty). A queue above srv_out_limit bytes fails the send.
// 0 sent or queued, -1 failure (logged).
int srv_send(conn *c, const void *data, size_t size);
// The same with flags: SRV_SEND_MORE tells the system that more follows at
// once; SRV_SEND_SECRET keeps the bytes out of the network trace (queued
// bytes are wiped when they are released, whatever they hold).
enum : int { SRV_SEND_MORE = 1, SRV_SEND_SECRET = 2 };
int srv_send_flags(conn *c, const void *data, size_t size, int flags);
// Sends size bytes of file fd from offset: by sendfile on a plain
// connection, read and written in pieces through TLS. A part the socket
// cannot take waits as a file region (the connection keeps a duplicate of
// fd); a file that ends early is a failure.
int srv_sendfile(conn *c, int fd, off_t offset, size_t size);
// Appends text to c->io and sends the whole of it.
int srv_send_buffered(conn *c, const char *text);
// 1 when output waits in the connection's queue.
inline int srv_out_pending(const conn *c) { return c->out != nullptr; }
// Queued bytes a connection may hold (MaxMessageSize and 1 MiB).
size_t srv_out_limit();
// Runs handler h for connection c (locked by srv_conn_lock) after flushing
// its waiting output. While output still waits, a connection without a
// session is not read (an HTTP connection reads its next request only after
// the answer went out); a session's connection is. A handler result other
// than 0 on a connection without a session whose answer still waits keeps it
// until the answer is sent, then closes it. The handler's result, or 1 when
// the flush failed.
int srv_conn_serve(wctx *w, conn *c, conn_handler h);
int srv_set_nodelay(conn *c, int on, int flush);
// Makes an outgoing connection a TLS client connection to host: with ctx, or
// with the shared client context that checks the system's trust store. The
// handshake takes at most MessageTimeout and ends on shutdown. 0, or -1.
int srv_tls_connect(conn *c, const char *host, tls_ctx *ctx);
// Every message about a connection begins with the session serial number
// (0 without a session), the connection kind and the peer address; the text
// follows after a blank:
//   gdebug_msg('S', 2, SRV_CONN_FMT " closed", SRV_CONN_ARGS(c));
// Where the serial comes from elsewhere (a session being set up), the three
// arguments are given one by one.
#define SRV_CONN_FMT "[%u] %s %s"
#define SRV_CONN_ARGS(c) (c)->ssn_id, (c)->kind, (c)->peer.c_str()
// The session serial of a connection's messages.
inline unsigned conn_sid(const conn *c) { return c->ssn_id; }

// ---------------------------------------------------------------- listeners

using accept_handler = int (*)(wctx *w, srv_listener *l);

struct srv_listener {
    uint32_t notify_mode = NOTIFY_MODE_LISTENER;
    int sd = -1;
    accept_handler cb = nullptr;
    const char *what = nullptr;
    srv_listener *next = nullptr;
    ::ssn *ssn = nullptr;
    std::atomic<uint64_t> notify_handle{0};
};

// Creates the configured HTTP and HTTPS listeners; -1 after logging.
int srv_listeners_create();
void srv_listeners_close_all();
// Registers a listen socket; with a session, the session owns it (its
// listener bit is set).
srv_listener *srv_listener_add(int sd, accept_handler cb, const char *what, ::ssn *s);
// The listener list's lock, for accept callbacks that must know their
// listener still stands (and its session still lives) while they work.
void srv_listener_lock();
void srv_listener_unlock();
// The caller holds the listener lock: stops and closes a listener and frees
// its record for reuse; its session no longer owns a listener.
void srv_listener_remove(srv_listener *l);
// Closes the listener of session s (it must own one).
void srv_ssn_listener_close(::ssn *s);

// Accepts one connection of listener l into result: 0 ready, 1 TLS detection
// pending, 2 TLS handshake pending, 3 nothing to do, -1 failure.
int srv_accept(srv_skt *result, srv_listener *l, tls_ctx *tls, int detect, int level);
// Continues a pending detection or handshake: 0 (see accept_state), 3 closed
// quietly, -1 failure.
int srv_continue_accept(conn *c, tls_ctx *tls);
tls_ctx *srv_tls_server_ctx(int create);

// Readiness callbacks (run by the dispatchers).
void srv_listener_ready(srv_listener *l);
void srv_conn_ready(conn *c);

// ---------------------------------------------------------------- rate limit

enum : uint32_t { RATE_ACCEPTING = 0, RATE_RESUMING = 1, RATE_BLOCKING = 2 };

// The rate judge: the state after a 100 ms check with the last second's
// count, and after a one-second check. *log is set when a message is due.
uint32_t srv_rate_judge_100ms(uint32_t state, uint32_t last_rate, int block, int resume, bool *log);
uint32_t srv_rate_judge_1s(uint32_t state, uint32_t last_rate, int block, int resume, bool *log);
uint32_t srv_last_rate();
uint32_t srv_peak_rate();
int srv_rate_blocking();
