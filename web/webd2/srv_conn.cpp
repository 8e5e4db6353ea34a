// Connections: creation, locking with the timer pools, timers, receiving and
// sending on non-blocking sockets (plain or TLS), closing and reaping.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/srv_notify.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

// One list of connections whose timers run; each connection uses the pool chosen by its timer_i,
// and the pool's lock is taken before the connection's own lock.
struct timer_pool {
    thread_mutex lk;
    conn *head = nullptr;             // under lk
    // Lets the Timer thread skip an empty pool without taking its lock.
    std::atomic<uint32_t> count{0};   // entries, readable without lk
};

timer_pool pools[SRV_TIMER_POOLS];
char pool_names[SRV_TIMER_POOLS][32];
// Counts created connections, so new connections spread round-robin over the pools.
vx_atomic_t pool_counter{0};
// Set by srv_conn_init and cleared by srv_conn_cleanup; reaping and cleanup do nothing while it is
// false.
bool pools_ready = false;

thread_mutex conn_closed_lock;
// Connections closed but not yet freed, linked through next; srv_close_connection pushes them and
// srv_conn_reap frees them.
conn *closed_list = nullptr;

int message_timeout_ms()
{
    // Without a configuration the timeout is 30 seconds, so the result is 30000.
    int s = g_conf ? g_conf->limits.MessageTimeout : 30;
    return s * 1000;
}

void pool_lock(conn *c) { thread_mutex_lock(&pools[c->timer_i].lk, pool_names[c->timer_i], __FILE__, __LINE__); }
void pool_unlock(conn *c) { thread_mutex_unlock(&pools[c->timer_i].lk, pool_names[c->timer_i], __FILE__, __LINE__); }

// Unlinks c from its pool list; the caller holds the pool lock.
void timer_remove(conn *c)
{
    // A connection not on the list is left as it is, so a second removal does nothing.
    if (!c->has(CONN_TIMER_ACTIVE))
        return;
    conn **pp = &pools[c->timer_i].head;
    // The list is singly linked, so finding c's link walks the pool from its head.
    while (*pp && *pp != c)
        pp = &(*pp)->next;
    // The flag says the connection is listed, but the walk found no link; the assertion reports
    // that disagreement.
    if (!*pp)
        srv_assert_failed("srv_conn_timer_remove", __FILE__, __LINE__);
    *pp = c->next;
    c->next = nullptr;
    c->flags &= (uint16_t)~CONN_TIMER_ACTIVE;
    pools[c->timer_i].count.fetch_sub(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- output queue

// One piece of waiting output: bytes [off, len) of data, or (fd >= 0) left
// bytes of a file from foff. The bytes are wiped when the piece goes.
struct out_seg {
    std::unique_ptr<char[]> data;
    // cap is the size of data, len how much of it is filled, off how much of that was already
    // sent.
    size_t cap = 0, len = 0, off = 0;
    // A descriptor of its own, closed with the piece, so the caller may close the one it passed
    // in.
    int fd = -1;
    off_t foff = 0;
    uint64_t left = 0;

    out_seg() = default;
    out_seg(const out_seg &) = delete;
    out_seg &operator=(const out_seg &) = delete;
    ~out_seg()
    {
        // The whole capacity is wiped, not only the filled part, since the piece may have held
        // several writes.
        if (data)
            explicit_bzero(data.get(), cap);
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// The output one connection could not send yet; it exists only while something waits, and while
// c->out is set every later send queues behind it.
struct conn_out {
    std::deque<std::unique_ptr<out_seg>> segs;
    // Checked against srv_out_limit on every append; file pieces read for TLS are added when read.
    size_t bytes = 0;       // waiting bytes (file regions not counted)
    // In seconds, as passed to srv_conn_timer_set; 0 means no timer.
    int idle_seconds = 0;   // the connection's own timer once the queue is empty
    bool timer_on = false;  // the timer runs for the output
};

void conn_out_delete::operator()(conn_out *o) const { delete o; }

namespace {

// Small writes share one piece: a first write of 100 bytes gets a piece of 16384, and a following
// 200 bytes go into the same piece.
constexpr size_t SEG_MIN = 16384;     // bytes of a new piece at least
constexpr size_t TLS_PIECE = 16384;   // a file through TLS is read in pieces of one record

int message_timeout_s() { return g_conf ? g_conf->limits.MessageTimeout : 30; }

// Puts c on its pool's timer list; the caller holds the pool lock.
void timer_insert(conn *c)
{
    // A closed connection is never put back on a timer list.
    if (c->has(CONN_TIMER_ACTIVE) || c->has(CONN_CLOSED))
        return;
    // Inserted at the head, so insertion does not walk the list.
    c->next = pools[c->timer_i].head;
    pools[c->timer_i].head = c;
    pools[c->timer_i].count.fetch_add(1, std::memory_order_relaxed);
    c->flags |= CONN_TIMER_ACTIVE;
}

// The timer of waiting output: MessageTimeout from now. A timer on the list
// is changed under the connection's lock alone (the Timer thread only
// try-locks the connection); putting it on the list needs the pool lock,
// and without it the next srv_conn_lock starts it.
void out_timer_start(conn *c)
{
    conn_out *o = c->out.get();
    if (!o || o->timer_on || c->has(CONN_CLOSED))
        return;
    if (c->has(CONN_TIMER_ACTIVE)) {
        // Ticks are seconds plus one: a MessageTimeout of 30 gives 31 ticks, and the Timer thread
        // fires when the ticks run out.
        c->timer_ticks = (uint32_t)message_timeout_s() + 1;
        o->timer_on = true;
    } else if (c->has(CONN_TIMER_STOPPED)) {
        c->timer_ticks = (uint32_t)message_timeout_s() + 1;
        timer_insert(c);
        o->timer_on = true;
    }
}

// Sets the connection's timer without giving the pool lock back (the
// handler that runs next may set it again); 0 removes it.
void timer_apply(conn *c, int seconds)
{
    if (seconds != 0) {
        c->timer_ticks = (uint32_t)seconds + 1;
        // Only a thread holding the pool lock changes the list; without it the new ticks apply
        // once the Timer thread sees the entry.
        if (c->has(CONN_TIMER_STOPPED))
            timer_insert(c);
        return;
    }
    // Zero ticks without the pool lock leave the entry listed; the Timer thread drops entries with
    // zero ticks on its next pass.
    c->timer_ticks = 0;
    if (c->has(CONN_TIMER_STOPPED))
        timer_remove(c);
}

conn_out *out_open(conn *c)
{
    if (c->out)
        return c->out.get();
    conn_out *o = new (std::nothrow) conn_out;
    if (!o) {
        srv_alloc_failed(sizeof(conn_out), __FILE__, __LINE__);
        return nullptr;
    }
    // The timer the connection had comes back when the output is gone.
    o->idle_seconds = c->has(CONN_TIMER_ACTIVE) && c->timer_ticks > 0 ? std::max(1, (int)c->timer_ticks - 1) : 0;
    c->out.reset(o);
    out_timer_start(c);
    return o;
}

// The queue is empty: the connection returns to its own timer.
void out_done(conn *c)
{
    // Read before the reset, which destroys the queue holding it.
    int idle = c->out->idle_seconds;
    c->out.reset();
    // The read readiness is only wanted while TLS output waits.
    c->flags &= (uint16_t)~CONN_OUT_WANT_READ;
    if (!c->has(CONN_CLOSED))
        timer_apply(c, idle);
}

void send_failed(conn *c)
{
    c->flags |= CONN_OUT_FAILED;
    gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
}

int out_append(conn *c, const char *p, size_t n)
{
    conn_out *o = c->out.get();
    // By default the limit is 17 MiB; with that much waiting any further byte fails the
    // connection, and the failed flag makes later sends fail at once.
    if (o->bytes + n > srv_out_limit()) {
        gdebug_msg('S', 1, SRV_CONN_FMT " output of %zu bytes waiting, limit exceeded", c->ssn_id, c->kind,
                   c->peer.c_str(), o->bytes + n);
        c->flags |= CONN_OUT_FAILED;
        return -1;
    }
    out_seg *last = o->segs.empty() ? nullptr : o->segs.back().get();
    // File regions never take bytes, since their content comes from the descriptor; a data piece
    // takes them only if all n fit.
    if (last && last->fd < 0 && last->cap - last->len >= n) {
        memcpy(last->data.get() + last->len, p, n);
        last->len += n;
    } else {
        auto seg = std::unique_ptr<out_seg>(new (std::nothrow) out_seg);
        // A write larger than SEG_MIN gets a piece of exactly its size.
        size_t cap = std::max(n, SEG_MIN);
        if (seg)
            seg->data.reset(new (std::nothrow) char[cap]);
        if (!seg || !seg->data) {
            srv_alloc_failed(cap, __FILE__, __LINE__);
            c->flags |= CONN_OUT_FAILED;
            return -1;
        }
        seg->cap = cap;
        seg->len = n;
        memcpy(seg->data.get(), p, n);
        o->segs.push_back(std::move(seg));
    }
    o->bytes += n;
    return 0;
}

// Sends waiting output as far as the socket takes it: 0 all sent, 1 some
// still waits, -1 failure (logged).
int out_flush(conn *c)
{
    conn_out *o = c->out.get();
    if (!o)
        return 0;
    // The socket is already closed, so nothing can go out.
    if (c->skt.sd < 0)
        return -1;
    bool progress = false;
    int rc = 0;
    while (!o->segs.empty()) {
        out_seg &sg = *o->segs.front();
        if (sg.fd >= 0) {
            // A finished file region is dropped, and its destructor closes the descriptor.
            if (sg.left == 0) {
                o->segs.pop_front();
                continue;
            }
            if (c->skt.tls) {
                // Through TLS the file goes in pieces read ahead of it.
                size_t want = (size_t)std::min<uint64_t>(sg.left, TLS_PIECE);
                auto piece = std::unique_ptr<out_seg>(new (std::nothrow) out_seg);
                if (piece)
                    piece->data.reset(new (std::nothrow) char[want]);
                if (!piece || !piece->data) {
                    srv_alloc_failed(want, __FILE__, __LINE__);
                    rc = -1;
                    break;
                }
                ssize_t n;
                do {
                    n = pread(sg.fd, piece->data.get(), want, sg.foff);
                } while (n < 0 && errno == EINTR);
                // A read of 0 means the file ended before the region did.
                if (n <= 0) {
                    int e = n < 0 ? errno : 0;
                    gdebug_msg('S', 2, SRV_CONN_FMT " file read failed [%d] %s", SRV_CONN_ARGS(c), e,
                               e ? gdebug_errtext(e).c_str() : "short read");
                    rc = -1;
                    break;
                }
                piece->cap = want;
                piece->len = (size_t)n;
                sg.foff += n;
                sg.left -= (uint64_t)n;
                o->bytes += (size_t)n;
                // Put in front, so the piece goes out before the rest of the file, which waits
                // behind it until left is 0.
                o->segs.push_front(std::move(piece));
                continue;
            }
            // At most 1 GiB per sendfile call.
            size_t chunk = (size_t)std::min<uint64_t>(sg.left, 1u << 30);
            // sendfile advances sg.foff by what it sent.
            ssize_t n = sendfile(c->skt.sd, sg.fd, &sg.foff, chunk);
            if (n > 0) {
                sg.left -= (uint64_t)n;
                progress = true;
                continue;
            }
            // The file is shorter than the region that was queued.
            if (n == 0) {
                gdebug_msg('S', 2, SRV_CONN_FMT " file read failed [0] short read", SRV_CONN_ARGS(c));
                rc = -1;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                rc = 1;
                break;
            }
            int e = errno;
            gdebug_msg('N', c->skt.err_level, "srv_sendfile: sendfile failed: [%d] %s", e, gdebug_errtext(e).c_str());
            send_failed(c);
            rc = -1;
            break;
        }
        size_t left = sg.len - sg.off;
        if (left == 0) {
            o->segs.pop_front();
            continue;
        }
        const char *p = sg.data.get() + sg.off;
        if (c->skt.tls) {
            // A write that must be repeated is repeated with the same bytes
            // (the piece only grows at its end).
            int n = tls_send(&c->skt, p, (int)std::min<size_t>(left, INT_MAX));
            if (n > 0) {
                sg.off += (size_t)n;
                o->bytes -= (size_t)n;
                progress = true;
                continue;
            }
            if (n == 0) {
                // The TLS layer tells which readiness it waits for; the flag tells whoever waits
                // for the socket to watch for readability instead of writability.
                if (c->skt.tls_want_write)
                    c->flags &= (uint16_t)~CONN_OUT_WANT_READ;
                else
                    c->flags |= CONN_OUT_WANT_READ;
                rc = 1;
                break;
            }
            // A reset by the peer is logged as such; any other failure goes through send_failed,
            // and both mark the output failed.
            if (n == -2)
                gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed, connection reset by peer", c->ssn_id,
                           c->kind, c->peer.c_str());
            else
                send_failed(c);
            c->flags |= CONN_OUT_FAILED;
            rc = -1;
            break;
        }
        // MSG_MORE while more pieces follow lets the kernel join them into full segments.
        int more = o->segs.size() > 1 ? MSG_MORE : 0;
        ssize_t n = send(c->skt.sd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n > 0) {
            sg.off += (size_t)n;
            o->bytes -= (size_t)n;
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket leaves the rest waiting; the caller flushes again on the next readiness.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            rc = 1;
            break;
        }
        int e = errno;
        // The peer going away is not logged as an error.
        if (e != ENOTCONN && e != EPIPE && e != ECONNRESET)
            gdebug_msg('N', c->skt.err_level, "srv_send: send failed: [%d] %s", e, gdebug_errtext(e).c_str());
        send_failed(c);
        rc = -1;
        break;
    }
    if (rc < 0)
        return -1;
    // Only progress refreshes the output timer, so a peer that reads nothing is timed out after
    // MessageTimeout.
    if (progress && o->timer_on && c->has(CONN_TIMER_ACTIVE))
        c->timer_ticks = (uint32_t)message_timeout_s() + 1;
    // Everything is out: the queue goes and the connection's own timer comes back.
    if (o->segs.empty()) {
        out_done(c);
        return 0;
    }
    return 1;
}

void conn_free(conn *c)
{
    THREAD_MUTEX_DESTROY(&c->lock);
    delete c;
}

// What a session's WebSocket (browser input, passwords) and an
// application's DLG connection (every SET value and GET answer) carry is
// client data: it never goes to the network trace.
bool dumped(const conn *c) { return !c->has(CONN_WEBSOCKET) && strcmp(c->kind, "DLG") != 0; }

} // namespace

// Must run before any connection is made, since every connection locks one of these pools.
int srv_conn_init()
{
    for (int i = 0; i < SRV_TIMER_POOLS; ++i) {
        snprintf(pool_names[i], sizeof pool_names[i], "&conn_timer_pool_lk[%d]", i);
        thread_mutex_init(&pools[i].lk, pool_names[i], __FILE__, __LINE__);
        // The pool locks are ordered before connection locks for the lock checker.
        thread_mutex_set_order(&pools[i].lk, LOCK_ORDER_POOL);
        pools[i].head = nullptr;
    }
    THREAD_MUTEX_INIT(&conn_closed_lock);
    pools_ready = true;
    return 0;
}

void srv_conn_cleanup()
{
    if (!pools_ready)
        return;
    for (int i = 0; i < SRV_TIMER_POOLS; ++i) {
        thread_mutex_destroy(&pools[i].lk, pool_names[i], __FILE__, __LINE__);
        pools[i].head = nullptr;
        pools[i].count.store(0);
    }
    THREAD_MUTEX_DESTROY(&conn_closed_lock);
    pools_ready = false;
}

void srv_conn_close_all()
{
    // Frees every connection directly instead of through the closed list.
    srv_notify_each_conn([](conn *c) {
        c->flags &= (uint16_t)~CONN_NOTIFY_ENABLED;  // no other thread is left
        srv_notify(c, nullptr, NOTIFY_DISABLE);
        if (c->has(CONN_TIMER_ACTIVE)) {
            c->flags |= CONN_TIMER_STOPPED;  // no other thread is left
            timer_remove(c);
        }
        tls_free(&c->skt);
        if (c->skt.sd >= 0)
            close(c->skt.sd);
        c->skt.sd = -1;
        conn_free(c);
    });
}

conn *srv_conn_new(const srv_skt &skt, conn_handler cb, const char *peer, const char *kind)
{
    // The connection is returned locked by srv_conn_lock, pool lock included; the caller must
    // unlock it.
    conn *c = new (std::nothrow) conn;
    if (!c) {
        srv_alloc_failed(sizeof(conn), __FILE__, __LINE__);
        return nullptr;
    }
    c->peer = peer ? peer : "";
    c->skt.tls = skt.tls;
    c->skt.sd = skt.sd;
    c->skt.err_level = skt.err_level;
    c->cb = cb;
    c->kind = kind;
    // The mask gives a pool index only if SRV_TIMER_POOLS is a power of two; with 8 pools, a
    // counter of 9 gives pool 1.
    c->timer_i = vx_atomic_inc(&pool_counter) & (SRV_TIMER_POOLS - 1);
    thread_mutex_init(&c->lock, "&conn->lock", __FILE__, __LINE__);
    // Without a session the connection lock has the order of a free connection; srv_conn_attach
    // changes it.
    thread_mutex_set_order(&c->lock, LOCK_ORDER_CONN_FREE);
    srv_conn_lock(c);
    return c;
}

void srv_conn_attach(conn *c, ::ssn *s, uint32_t serial)
{
    c->ssn = s;
    c->ssn_id = serial;
    // From now on session code may hold the user agent and wait for it.
    thread_mutex_set_order(&c->lock, s ? LOCK_ORDER_CONN : LOCK_ORDER_CONN_FREE);
}

void srv_conn_lock(conn *c)
{
    // The pool lock comes first, in the order the Timer thread takes them.
    pool_lock(c);
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
    // A set flag here means the connection was locked twice through this function.
    if (c->has(CONN_TIMER_STOPPED))
        srv_assert_failed("conn->timer_stopped == 0", __FILE__, __LINE__);
    // The flag records that this thread holds the pool lock, so timer changes may edit the list
    // and unlocking gives the pool lock back.
    c->flags |= CONN_TIMER_STOPPED;
    // Waiting output whose timer could not go on the list before gets it now.
    if (c->out)
        out_timer_start(c);
}

void srv_conn_lock_other(conn *c)
{
    // Only the connection lock: the timer flag stays clear, so srv_conn_unlock releases only this
    // lock and the list is not changed.
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
}

void srv_conn_unlock(conn *c)
{
    // The pool lock is released only if this thread took it and no timer call gave it back
    // earlier.
    if (c->has(CONN_TIMER_STOPPED)) {
        c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
        pool_unlock(c);
    }
    thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
}

void srv_conn_timer_set(conn *c, int seconds)
{
    // The caller holds the connection lock; the pool lock is given back here when it is held.
    thread_mutex_check_locked(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (c->out) {
        // Output waits: its timer stays, and this one follows when the
        // output is gone.
        c->out->idle_seconds = seconds;
        if (c->has(CONN_TIMER_STOPPED)) {
            out_timer_start(c);
            c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
            pool_unlock(c);
        }
        return;
    }
    if (seconds != 0) {
        if (!c->has(CONN_TIMER_STOPPED))
            srv_assert_failed("conn->timer_stopped != 0", __FILE__, __LINE__);
        // Example: 30 seconds become 31 ticks.
        c->timer_ticks = (uint32_t)(seconds + 1);
        if (!c->has(CONN_TIMER_ACTIVE) && !c->has(CONN_CLOSED)) {
            c->next = pools[c->timer_i].head;
            pools[c->timer_i].head = c;
            pools[c->timer_i].count.fetch_add(1, std::memory_order_relaxed);
            c->flags |= CONN_TIMER_ACTIVE;
        }
        c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
        pool_unlock(c);
        return;
    }
    // Clearing without the pool lock leaves the entry for the Timer thread to drop when it sees
    // zero ticks.
    c->timer_ticks = 0;
    if (c->has(CONN_TIMER_STOPPED)) {
        timer_remove(c);
        c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
        pool_unlock(c);
    }
}

void srv_close_connection(conn *c)
{
    // The caller holds the connection lock; the connection is always unlocked on return.
    thread_mutex_check_locked(&c->lock, "&conn->lock", __FILE__, __LINE__);
    // A socket already closed means the connection was closed before, so a second call only
    // unlocks.
    if (c->skt.sd < 0) {
        srv_conn_unlock(c);
        return;
    }
    // Set before the hand-off, so the worker and the Timer thread see the connection as closed.
    c->flags |= CONN_CLOSED;
    // The receive buffer is no longer needed.
    srv_buf_free(c->io);
    if (c->ssn || c->cb) {
        // The worker that gets it without a handler runs the close actions.
        c->cb = nullptr;
        if (worker_request_conn(c) != 0)
            srv_assert_failed("srv_close_connection failed", __FILE__, __LINE__);
        srv_conn_unlock(c);
        return;
    }
    if (c->has(CONN_TIMER_STOPPED)) {
        timer_remove(c);
    } else {
        // The pool lock must come before the connection lock, so both are dropped and taken again
        // in that order; another thread may hold the connection in between.
        srv_conn_unlock(c);
        srv_conn_lock(c);
        timer_remove(c);
    }
    // Waiting output gets what the socket takes now, without waiting.
    if (c->out) {
        if (!c->has(CONN_OUT_FAILED))
            out_flush(c);
        c->out.reset();
    }
    // The flag changes under the lock, where the dispatcher reads it; the
    // registration itself is removed without it (that waits for a callback
    // in flight, which takes the lock).
    const bool registered = c->has(CONN_NOTIFY_ENABLED);
    c->flags &= (uint16_t)~CONN_NOTIFY_ENABLED;
    srv_conn_unlock(c);
    if (registered)
        srv_notify(c, nullptr, NOTIFY_DISABLE);
    tls_free(&c->skt);
    close(c->skt.sd);
    c->skt.sd = -1;
    // The connection is freed later by srv_conn_reap, once no thread marks it busy.
    THREAD_MUTEX_LOCK(&conn_closed_lock);
    c->next = closed_list;
    closed_list = c;
    THREAD_MUTEX_UNLOCK(&conn_closed_lock);
}

void srv_conn_reap(int force)
{
    if (!pools_ready)
        return;
    THREAD_MUTEX_LOCK(&conn_closed_lock);
    conn *list = closed_list;
    closed_list = nullptr;
    THREAD_MUTEX_UNLOCK(&conn_closed_lock);
    conn *keep = nullptr, **keep_tail = &keep;
    while (list) {
        conn *c = list;
        list = c->next;
        // A connection still busy stays listed unless force is set.
        if (vx_atomic_read(&c->busy) && !force) {
            c->next = nullptr;
            *keep_tail = c;
            keep_tail = &c->next;
            continue;
        }
        // Every connection on this list had its socket closed by srv_close_connection.
        if (c->skt.sd >= 0)
            srv_assert_failed("conn->skt.sd == (u_int32_t)INVALID_SOCKET", __FILE__, __LINE__);
        gdebug_msg('S', 2, SRV_CONN_FMT " closed", SRV_CONN_ARGS(c));
        conn_free(c);
    }
    // Kept connections go back ahead of those closed meanwhile, so none is lost.
    if (keep) {
        THREAD_MUTEX_LOCK(&conn_closed_lock);
        *keep_tail = closed_list;
        closed_list = keep;
        THREAD_MUTEX_UNLOCK(&conn_closed_lock);
    }
}

// Counts n ticks off each running timer; it only try-locks pools and connections, so it never
// waits, and a skipped one is handled on a later call.
int srv_conn_timers_run(unsigned n)
{
    for (int i = 0; i < SRV_TIMER_POOLS; ++i) {
        timer_pool &p = pools[i];
        // The relaxed read may be stale; an entry missed now is seen on the next call.
        if (p.count.load(std::memory_order_relaxed) == 0)
            continue;
        if (thread_mutex_trylock(&p.lk, pool_names[i], __FILE__, __LINE__) != 0)
            continue;
        conn **pp = &p.head;
        while (conn *c = *pp) {
            if (thread_mutex_trylock(&c->lock, "&conn->lock", __FILE__, __LINE__) != 0) {
                pp = &c->next;
                continue;
            }
            // This thread holds the pool lock, so no other thread can have it through
            // srv_conn_lock and the stopped flag must be clear.
            SRV_ASSERT(c->has(CONN_TIMER_ACTIVE));
            SRV_ASSERT(!c->has(CONN_TIMER_STOPPED));
            // Zero ticks come from a timer cleared without the pool lock; such entries and closed
            // connections leave the list without firing.
            if (c->timer_ticks == 0 || c->has(CONN_CLOSED)) {
                *pp = c->next;
                c->next = nullptr;
                p.count.fetch_sub(1, std::memory_order_relaxed);
                c->flags &= (uint16_t)~CONN_TIMER_ACTIVE;
                c->timer_ticks = 0;
                thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
                continue;
            }
            if (c->cb == nullptr && !c->has(CONN_CLOSE_BY_WORKER))
                srv_assert_failed("conn->cb != NULL", __FILE__, __LINE__);
            // Example: 31 ticks and n 1 leave 30; the timer fires on the call where n reaches the
            // ticks left.
            if (n < c->timer_ticks) {
                c->timer_ticks -= n;
                thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
                pp = &c->next;
                continue;
            }
            if (!c->has(CONN_CLOSE_SENT))
                gdebug_msg('S', 2, SRV_CONN_FMT " timed out", SRV_CONN_ARGS(c));
            *pp = c->next;
            c->next = nullptr;
            p.count.fetch_sub(1, std::memory_order_relaxed);
            c->flags &= (uint16_t)~CONN_TIMER_ACTIVE;
            c->timer_ticks = 0;
            // The worker gets the connection without a handler and runs the close actions; if it
            // cannot take it, both locks are released and the remaining pools wait for the next
            // call.
            if (c->has(CONN_CLOSE_BY_WORKER)) {
                c->cb = nullptr;
                if (worker_request_conn(c) != 0) {
                    thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
                    thread_mutex_unlock(&p.lk, pool_names[i], __FILE__, __LINE__);
                    return -1;
                }
                thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
                continue;
            }
            // Every connection on a timer has a handler, so closing it hands
            // it to a worker; only the connection's lock is released, and the
            // pool lock stays with this loop.
            srv_close_connection(c);
        }
        thread_mutex_unlock(&p.lk, pool_names[i], __FILE__, __LINE__);
    }
    return 0;
}

void srv_conn_ready(conn *c)
{
    // The connection lock alone, without the pool lock, so the timer flags stay as they are.
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (!c->has(CONN_CLOSED)) {
        // Paused, so the connection signals no second readiness while the worker serves it.
        srv_notify(c, nullptr, NOTIFY_PAUSE);
        // A connection no worker accepts ends the server with a failure.
        if (worker_request_conn(c) != 0) {
            vx_atomic_set(&exit_failure, 1);
            srv_shutdown_event_set();
        }
    }
    thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
}

// ---------------------------------------------------------------- socket I/O

int srv_nonblock_mode(srv_skt *skt, int on)
{
    // Only O_NONBLOCK changes; a failure of either fcntl call gives -1.
    int fl = fcntl(skt->sd, F_GETFL);
    if (fl >= 0)
        fl = fcntl(skt->sd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    if (fl < 0) {
        int e = errno;
        gdebug_msg('N', 0, "srv_nonblock_mode: fcntl(O_NONBLOCK) failed [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    return 0;
}

int srv_poll(srv_skt *skt, int for_write, int timeout_ms)
{
    // The second entry watches the shutdown descriptor; without one only the socket is polled.
    struct pollfd p[2] = {{skt->sd, (short)(for_write ? POLLOUT : POLLIN), 0}, {srv_shutdown_fd(), POLLIN, 0}};
    int64_t deadline = srv_clock_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
        // The time left is computed again after each interruption, so the whole wait stays within
        // timeout_ms.
        int left = (int)((deadline - srv_clock_ns()) / 1000000);
        if (left < 0)
            left = 0;
        int rc = poll(p, p[1].fd >= 0 ? 2 : 1, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            int e = errno;
            if (!vx_atomic_read(&shutting_down))
                gdebug_msg('N', skt->err_level, "poll failed [%d] %s", e, gdebug_errtext(e).c_str());
            return -1;
        }
        if (rc == 0) {
            gdebug_msg('N', skt->err_level, "poll timed out after %d ms", timeout_ms);
            return -1;
        }
        // Shutdown wins even when the socket is ready too.
        if (p[1].revents)
            return -1;  // shutting down
        return 0;
    }
}

// Appends what is there to c->io; 0 when bytes came, 1 when none did, -1 on failure or a closed
// peer. With want, reading stops there, and want is raised when more is known to wait.
int srv_recv_avail(conn *c, uint32_t *want)
{
    if (c->accept_state() != 0)
        srv_assert_failed("conn->accept_state == 0", __FILE__, __LINE__);
    if (c->skt.sd < 0)
        return -1;
    uint32_t before = srv_buf_used(c->io.get());
    if (c->skt.tls) {
        bool any = false;
        for (;;) {
            // Keeps at least 1024 bytes free: the append grows the capacity and the used count is
            // then taken back.
            if (srv_buf_avail(c->io.get()) < 1024) {
                if (!srv_buf_append(c->io, 1024))
                    return -1;
                c->io->used -= 1024;
            }
            size_t room = srv_buf_avail(c->io.get());
            if (want) {
                uint32_t have = srv_buf_used(c->io.get());
                if (have >= *want)
                    break;
                // With want, no more than the missing bytes are read.
                if (room > *want - have)
                    room = *want - have;
            }
            int n = tls_recv(&c->skt, c->io->data + c->io->used, (int)(room > INT_MAX ? INT_MAX : room));
            if (n == 0)
                break;
            if (n == -2) {
                gdebug_msg('S', 3, SRV_CONN_FMT " connection reset by peer", SRV_CONN_ARGS(c));
                return -1;
            }
            if (n < 0) {
                gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " receive failed", SRV_CONN_ARGS(c));
                return -1;
            }
            c->io->used += (uint32_t)n;
            any = true;
            // Stop once the TLS layer holds no more decrypted bytes; further data comes with the
            // next readiness.
            if (tls_pending(&c->skt) <= 0)
                break;
        }
        if (want) {
            // Bytes still held by the TLS layer are counted too, so the caller learns that more
            // waits.
            uint32_t total = srv_buf_used(c->io.get()) + (uint32_t)tls_pending(&c->skt);
            if (total > *want)
                *want = total;
        }
        if (!any)
            return 1;
    } else {
        // Read what is there; with want, one byte more than wanted tells
        // whether more was pending than the caller takes.
        size_t got = 0;
        for (;;) {
            size_t room = 16384;
            if (want) {
                // Example: want 100 and an empty buffer give room for 101; if 101 bytes come, want
                // rises to 101, telling the caller more was there.
                uint64_t limit = (uint64_t)*want + 1;
                if ((uint64_t)before + got >= limit)
                    break;
                room = (size_t)(limit - before - got);
            }
            // The append advances used by room; after recv, used is set back to what actually
            // arrived.
            char *p = srv_buf_append(c->io, room);
            if (!p) {
                c->io->used = before + (uint32_t)got;
                return -1;
            }
            ssize_t r = recv(c->skt.sd, p, room, 0);
            c->io->used = before + (uint32_t)got + (uint32_t)(r > 0 ? r : 0);
            if (r > 0) {
                got += (size_t)r;
                // A short read means the socket had no more.
                if ((size_t)r < room)
                    break;  // all there was
                continue;
            }
            // An orderly shutdown by the peer is treated like a reset.
            if (r == 0) {
                gdebug_msg('S', 3, SRV_CONN_FMT " connection reset by peer", SRV_CONN_ARGS(c));
                return -1;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            int e = errno;
            if (e == ENOTCONN)
                return -1;
            gdebug_msg('N', e == ECONNRESET ? c->skt.err_level : 2, "srv_recv_avail: recv failed [%d] %s", e,
                       gdebug_errtext(e).c_str());
            gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " receive failed", SRV_CONN_ARGS(c));
            return -1;
        }
        if (got == 0)
            return 1;  // a readiness without data: wait for the next one
        if (want && (uint64_t)before + got > *want)
            *want = before + (uint32_t)got;
    }
    // Only the bytes read by this call are dumped.
    if (gdebug_enabled('N', 3) && dumped(c))
        gdebug_hexdump("srv_recv_avail", c->io->data + before, srv_buf_used(c->io.get()) - before);
    return 0;
}

int srv_send(conn *c, const void *data, size_t size) { return srv_send_flags(c, data, size, 0); }

size_t srv_out_limit()
{
    // With the default MaxMessageSize of 16 MiB the limit is 17 MiB.
    size_t m = g_conf ? (size_t)g_conf->limits.MaxMessageSize : (size_t)16 << 20;
    return m + ((size_t)1 << 20);
}

int srv_send_flags(conn *c, const void *data, size_t size, int more)
{
    if (size > INT_MAX)
        srv_assert_failed("nbytes <= INT_MAX", __FILE__, __LINE__);
    if (c->accept_state() != 0)
        srv_assert_failed("conn->accept_state == 0", __FILE__, __LINE__);
    // Once output failed, every send fails at once.
    if (c->skt.sd < 0 || c->has(CONN_OUT_FAILED))
        return -1;
    if (gdebug_enabled('N', 3) && !(more & SRV_SEND_SECRET) && dumped(c))
        gdebug_hexdump("srv_send", data, size);
    const char *p = static_cast<const char *>(data);
    size_t left = size;
    // Behind waiting output everything waits, so that the order holds.
    if (c->out)
        return left ? out_append(c, p, left) : 0;
    while (left > 0) {
        if (c->skt.tls) {
            // The int cast holds because size was checked against INT_MAX.
            int n = tls_send(&c->skt, p, (int)left);
            if (n > 0) {
                if ((size_t)n > left)
                    srv_assert_failed("rc < (int)nbytes", __FILE__, __LINE__);
                p += n;
                left -= (size_t)n;
                continue;
            }
            if (n == 0)
                break;  // the rest waits; a write to repeat is repeated with the same bytes
            if (n == -2)
                gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed, connection reset by peer", c->ssn_id,
                           c->kind, c->peer.c_str());
            else
                send_failed(c);
            c->flags |= CONN_OUT_FAILED;
            return -1;
        }
        // SRV_SEND_MORE asks the kernel to hold a partial segment for the data that follows.
        ssize_t n = send(c->skt.sd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT | ((more & SRV_SEND_MORE) ? MSG_MORE : 0));
        if (n > 0) {
            if ((size_t)n > left)
                srv_assert_failed("rc <= (int)nbytes", __FILE__, __LINE__);
            p += n;
            left -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        int e = errno;
        // The socket is not connected: the output is marked failed without logging.
        if (e == ENOTCONN) {
            c->flags |= CONN_OUT_FAILED;
            return -1;
        }
        gdebug_msg('N', c->skt.err_level, "srv_send: send failed: [%d] %s", e, gdebug_errtext(e).c_str());
        send_failed(c);
        return -1;
    }
    if (left == 0)
        return 0;
    if (!out_open(c)) {
        c->flags |= CONN_OUT_FAILED;
        return -1;
    }
    // A TLS write that did not finish waits for readability unless the TLS layer waits for
    // writability.
    if (c->skt.tls && !c->skt.tls_want_write)
        c->flags |= CONN_OUT_WANT_READ;
    // The unsent tail is queued; for TLS it holds the bytes a repeated write must pass again.
    return out_append(c, p, left);
}

int srv_sendfile(conn *c, int fd, off_t offset, size_t size)
{
    // 0 when all was sent or queued, -1 on failure, which also marks the output failed.
    if (c->skt.sd < 0 || c->has(CONN_OUT_FAILED))
        return -1;
    if (size == 0)
        return 0;
    // Sent straight from the file only when nothing waits and the socket is plain.
    if (!c->out && !c->skt.tls) {
        while (size > 0) {
            ssize_t n = sendfile(c->skt.sd, fd, &offset, size);
            if (n > 0) {
                size -= (size_t)n;
                continue;
            }
            // The file is shorter than the region asked for.
            if (n == 0)
                return -1;  // the file ended early
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            int e = errno;
            gdebug_msg('N', c->skt.err_level, "srv_sendfile: sendfile failed: [%d] %s", e, gdebug_errtext(e).c_str());
            send_failed(c);
            return -1;
        }
        if (size == 0)
            return 0;
    }
    // The rest waits as a file region of its own descriptor.
    const bool first = !c->out;
    if (!out_open(c)) {
        c->flags |= CONN_OUT_FAILED;
        return -1;
    }
    auto seg = std::unique_ptr<out_seg>(new (std::nothrow) out_seg);
    if (!seg) {
        srv_alloc_failed(sizeof(out_seg), __FILE__, __LINE__);
        c->flags |= CONN_OUT_FAILED;
        return -1;
    }
    // The queue keeps a duplicate, closed when the region is done, so the caller may close fd; it
    // is not inherited across exec.
    seg->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (seg->fd < 0) {
        int e = errno;
        gdebug_msg('S', 1, SRV_CONN_FMT " failed to keep the file [%d] %s", SRV_CONN_ARGS(c), e,
                   gdebug_errtext(e).c_str());
        c->flags |= CONN_OUT_FAILED;
        return -1;
    }
    seg->foff = offset;
    seg->left = size;
    c->out->segs.push_back(std::move(seg));
    // Through TLS nothing went out yet: as much as the socket takes goes now.
    if (first && c->skt.tls)
        return out_flush(c) < 0 ? -1 : 0;
    return 0;
}

// Flushes waiting output first; a nonzero result ends the connection.
int srv_conn_serve(wctx *w, conn *c, conn_handler h)
{
    if (c->has(CONN_OUT_FAILED))
        return 1;
    if (c->out) {
        int rc = out_flush(c);
        if (rc < 0)
            return 1;
        // The answer is out and the connection was to close after it.
        if (rc == 0 && c->has(CONN_OUT_CLOSE))
            return 1;
        // An HTTP connection reads its next request once the answer is out.
        if (rc > 0 && !c->ssn)
            return 0;
    }
    int rc = h(w, c);
    if (rc != 0 && c->out && !c->ssn && !c->has(CONN_CLOSED) && !c->has(CONN_OUT_FAILED)) {
        // The answer goes out first; the connection closes after it.
        c->flags |= CONN_OUT_CLOSE;
        return 0;
    }
    return rc;
}

namespace {
thread_mutex client_ctx_lock;
bool client_ctx_lock_ready = false;
tls_ctx *client_ctx = nullptr;
} // namespace

void srv_tls_client_init()
{
    // Made once; srv_tls_client_cleanup allows it to be made again.
    if (!client_ctx_lock_ready) {
        THREAD_MUTEX_INIT(&client_ctx_lock);
        client_ctx_lock_ready = true;
    }
}

void srv_tls_client_cleanup()
{
    // The shared client context goes first, and the lock that guarded its creation after it.
    tls_ctx_free(&client_ctx);
    if (client_ctx_lock_ready) {
        THREAD_MUTEX_DESTROY(&client_ctx_lock);
        client_ctx_lock_ready = false;
    }
}

int srv_tls_connect(conn *c, const char *host, tls_ctx *ctx)
{
    if (c->skt.sd < 0)
        srv_assert_failed("conn->skt.sd != (u_int32_t)INVALID_SOCKET", __FILE__, __LINE__);
    SRV_ASSERT(c->skt.tls == NULL);
    SRV_ASSERT(c->accept_state() == 0);
    if (!ctx) {
        // The shared client context, verifying against the system's trust
        // store, is made on first use.
        THREAD_MUTEX_LOCK(&client_ctx_lock);
        if (!client_ctx)
            client_ctx = tls_setup_client_ctx(1, nullptr);
        ctx = client_ctx;
        THREAD_MUTEX_UNLOCK(&client_ctx_lock);
        if (!ctx) {
            gdebug_msg('N', 0, SRV_CONN_FMT " TLS initialization failed", SRV_CONN_ARGS(c));
            return -1;
        }
    }
    // The whole handshake must finish within one MessageTimeout.
    int timeout = message_timeout_ms();
    int64_t deadline = srv_clock_ns() + (int64_t)timeout * 1000000;
    int rc = tls_connect(ctx, &c->skt, host);
    // 1 means the handshake needs more socket I/O, in the direction the TLS layer asks for.
    while (rc == 1) {
        int left = (int)((deadline - srv_clock_ns()) / 1000000);
        // On timeout, poll failure or shutdown the TLS state is freed; the socket stays open for
        // the caller.
        if (left <= 0 || srv_poll(&c->skt, c->skt.tls_want_write, left) != 0) {
            tls_free(&c->skt);
            return -1;
        }
        rc = tls_continue_connect(&c->skt);
    }
    if (rc != 0) {
        tls_free(&c->skt);
        return -1;
    }
    return 0;
}

// Appends text to c->io and sends everything c->io holds; c->io is not emptied here.
int srv_send_buffered(conn *c, const char *text)
{
    if (text && srv_buf_append_str(c->io, text) != 0)
        return -1;
    if (srv_buf_used(c->io.get()) == 0)
        return 0;
    return srv_send(c, c->io->data, c->io->used);
}

int srv_set_nodelay(conn *c, int on, int flush)
{
    SRV_ASSERT(c->skt.sd >= 0);
    SRV_ASSERT(c->accept_state() == 0);
    // TCP_NODELAY pushes out what is queued when it is switched on; TCP_CORK
    // holds partial segments while it is on.
    int one = 1, zero = 0;
    // On: cork off first, then no delay. Off: no delay off, then cork on.
    if (on) {
        if (setsockopt(c->skt.sd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero) != 0 ||
            setsockopt(c->skt.sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            int e = errno;
            gdebug_msg('N', c->skt.err_level, "failed to set TCP_NODELAY [%d] %s", e, gdebug_errtext(e).c_str());
            return -1;
        }
        (void)flush;
        return 0;
    }
    if (setsockopt(c->skt.sd, IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero) != 0 ||
        setsockopt(c->skt.sd, IPPROTO_TCP, TCP_CORK, &one, sizeof one) != 0) {
        int e = errno;
        gdebug_msg('N', c->skt.err_level, "failed to reset TCP_NODELAY [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    return 0;
}
