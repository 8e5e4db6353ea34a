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

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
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

struct timer_pool {
    thread_mutex lk;
    conn *head = nullptr;             // under lk
    std::atomic<uint32_t> count{0};   // entries, readable without lk
};

timer_pool pools[SRV_TIMER_POOLS];
char pool_names[SRV_TIMER_POOLS][32];
vx_atomic_t pool_counter{0};
bool pools_ready = false;

thread_mutex conn_closed_lock;
conn *closed_list = nullptr;

int message_timeout_ms()
{
    int s = g_conf ? g_conf->limits.MessageTimeout : 30;
    return s * 1000;
}

void pool_lock(conn *c) { thread_mutex_lock(&pools[c->timer_i].lk, pool_names[c->timer_i], __FILE__, __LINE__); }
void pool_unlock(conn *c) { thread_mutex_unlock(&pools[c->timer_i].lk, pool_names[c->timer_i], __FILE__, __LINE__); }

// Unlinks c from its pool list; the caller holds the pool lock.
void timer_remove(conn *c)
{
    if (!c->has(CONN_TIMER_ACTIVE))
        return;
    conn **pp = &pools[c->timer_i].head;
    while (*pp && *pp != c)
        pp = &(*pp)->next;
    if (!*pp)
        srv_assert_failed("srv_conn_timer_remove", __FILE__, __LINE__);
    *pp = c->next;
    c->next = nullptr;
    c->flags &= (uint16_t)~CONN_TIMER_ACTIVE;
    pools[c->timer_i].count.fetch_sub(1, std::memory_order_relaxed);
}

void conn_free(conn *c)
{
    THREAD_MUTEX_DESTROY(&c->lock);
    delete c;
}

} // namespace

int srv_conn_init()
{
    for (int i = 0; i < SRV_TIMER_POOLS; ++i) {
        snprintf(pool_names[i], sizeof pool_names[i], "&conn_timer_pool_lk[%d]", i);
        thread_mutex_init(&pools[i].lk, pool_names[i], __FILE__, __LINE__);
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
    c->timer_i = vx_atomic_inc(&pool_counter) & (SRV_TIMER_POOLS - 1);
    thread_mutex_init(&c->lock, "&conn->lock", __FILE__, __LINE__);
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
    pool_lock(c);
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (c->has(CONN_TIMER_STOPPED))
        srv_assert_failed("conn->timer_stopped == 0", __FILE__, __LINE__);
    c->flags |= CONN_TIMER_STOPPED;
}

void srv_conn_lock_other(conn *c)
{
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
}

void srv_conn_unlock(conn *c)
{
    if (c->has(CONN_TIMER_STOPPED)) {
        c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
        pool_unlock(c);
    }
    thread_mutex_unlock(&c->lock, "&conn->lock", __FILE__, __LINE__);
}

void srv_conn_timer_set(conn *c, int seconds)
{
    thread_mutex_check_locked(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (seconds != 0) {
        if (!c->has(CONN_TIMER_STOPPED))
            srv_assert_failed("conn->timer_stopped != 0", __FILE__, __LINE__);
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
    c->timer_ticks = 0;
    if (c->has(CONN_TIMER_STOPPED)) {
        timer_remove(c);
        c->flags &= (uint16_t)~CONN_TIMER_STOPPED;
        pool_unlock(c);
    }
}

void srv_close_connection(conn *c)
{
    thread_mutex_check_locked(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (c->skt.sd < 0) {
        srv_conn_unlock(c);
        return;
    }
    c->flags |= CONN_CLOSED;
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
        srv_conn_unlock(c);
        srv_conn_lock(c);
        timer_remove(c);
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
        if (vx_atomic_read(&c->busy) && !force) {
            c->next = nullptr;
            *keep_tail = c;
            keep_tail = &c->next;
            continue;
        }
        if (c->skt.sd >= 0)
            srv_assert_failed("conn->skt.sd == (u_int32_t)INVALID_SOCKET", __FILE__, __LINE__);
        gdebug_msg('S', 2, SRV_CONN_FMT " closed", SRV_CONN_ARGS(c));
        conn_free(c);
    }
    if (keep) {
        THREAD_MUTEX_LOCK(&conn_closed_lock);
        *keep_tail = closed_list;
        closed_list = keep;
        THREAD_MUTEX_UNLOCK(&conn_closed_lock);
    }
}

int srv_conn_timers_run(unsigned n)
{
    for (int i = 0; i < SRV_TIMER_POOLS; ++i) {
        timer_pool &p = pools[i];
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
            SRV_ASSERT(c->has(CONN_TIMER_ACTIVE));
            SRV_ASSERT(!c->has(CONN_TIMER_STOPPED));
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
    thread_mutex_lock(&c->lock, "&conn->lock", __FILE__, __LINE__);
    if (!c->has(CONN_CLOSED)) {
        srv_notify(c, nullptr, NOTIFY_PAUSE);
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
    struct pollfd p[2] = {{skt->sd, (short)(for_write ? POLLOUT : POLLIN), 0}, {srv_shutdown_fd(), POLLIN, 0}};
    int64_t deadline = srv_clock_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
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
        if (p[1].revents)
            return -1;  // shutting down
        return 0;
    }
}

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
            if (tls_pending(&c->skt) <= 0)
                break;
        }
        if (want) {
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
                uint64_t limit = (uint64_t)*want + 1;
                if ((uint64_t)before + got >= limit)
                    break;
                room = (size_t)(limit - before - got);
            }
            char *p = srv_buf_append(c->io, room);
            if (!p) {
                c->io->used = before + (uint32_t)got;
                return -1;
            }
            ssize_t r = recv(c->skt.sd, p, room, 0);
            c->io->used = before + (uint32_t)got + (uint32_t)(r > 0 ? r : 0);
            if (r > 0) {
                got += (size_t)r;
                if ((size_t)r < room)
                    break;  // all there was
                continue;
            }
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
    // WebSocket frames may carry credentials: they are never dumped.
    if (gdebug_enabled('N', 3) && !c->has(CONN_WEBSOCKET))
        gdebug_hexdump("srv_recv_avail", c->io->data + before, srv_buf_used(c->io.get()) - before);
    return 0;
}

int srv_send(conn *c, const void *data, size_t size) { return srv_send_flags(c, data, size, 0); }

int srv_send_flags(conn *c, const void *data, size_t size, int more)
{
    if (size > INT_MAX)
        srv_assert_failed("nbytes <= INT_MAX", __FILE__, __LINE__);
    if (c->accept_state() != 0)
        srv_assert_failed("conn->accept_state == 0", __FILE__, __LINE__);
    if (c->skt.sd < 0)
        return -1;
    if (gdebug_enabled('N', 3) && !(more & SRV_SEND_SECRET))
        gdebug_hexdump("srv_send", data, size);
    const char *p = static_cast<const char *>(data);
    size_t left = size;
    int timeout = message_timeout_ms();
    while (left > 0) {
        if (c->skt.tls) {
            int n = tls_send(&c->skt, p, (int)left);
            if (n > 0) {
                if ((size_t)n > left)
                    srv_assert_failed("rc < (int)nbytes", __FILE__, __LINE__);
                p += n;
                left -= (size_t)n;
                continue;
            }
            if (n == 0) {
                if (srv_poll(&c->skt, c->skt.tls_want_write, timeout) == 0)
                    continue;
            } else if (n == -2) {
                gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed, connection reset by peer",
                           SRV_CONN_ARGS(c));
                return -1;
            }
            gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
            return -1;
        }
        ssize_t n = send(c->skt.sd, p, left, MSG_NOSIGNAL | ((more & SRV_SEND_MORE) ? MSG_MORE : 0));
        if (n > 0) {
            if ((size_t)n > left)
                srv_assert_failed("rc <= (int)nbytes", __FILE__, __LINE__);
            p += n;
            left -= (size_t)n;
            continue;
        }
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (srv_poll(&c->skt, 1, timeout) == 0)
                continue;
            gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOTCONN)
            return -1;
        int e = errno;
        gdebug_msg('N', c->skt.err_level, "srv_send: send failed: [%d] %s", e, gdebug_errtext(e).c_str());
        gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
        return -1;
    }
    return 0;
}

int srv_sendfile(conn *c, int fd, off_t offset, size_t size)
{
    SRV_ASSERT(c->skt.tls == NULL);
    if (c->skt.sd < 0)
        return -1;
    int timeout = message_timeout_ms();
    while (size > 0) {
        ssize_t n = sendfile(c->skt.sd, fd, &offset, size);
        if (n > 0) {
            size -= (size_t)n;
            continue;
        }
        if (n == 0)
            return -1;  // the file ended early
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (srv_poll(&c->skt, 1, timeout) == 0)
                continue;
            gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
            return -1;
        }
        int e = errno;
        gdebug_msg('N', c->skt.err_level, "srv_sendfile: sendfile failed: [%d] %s", e, gdebug_errtext(e).c_str());
        gdebug_msg('S', c->skt.err_level, SRV_CONN_FMT " send failed", SRV_CONN_ARGS(c));
        return -1;
    }
    return 0;
}

namespace {
thread_mutex client_ctx_lock;
bool client_ctx_lock_ready = false;
tls_ctx *client_ctx = nullptr;
} // namespace

void srv_tls_client_init()
{
    if (!client_ctx_lock_ready) {
        THREAD_MUTEX_INIT(&client_ctx_lock);
        client_ctx_lock_ready = true;
    }
}

void srv_tls_client_cleanup()
{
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
    int timeout = message_timeout_ms();
    int64_t deadline = srv_clock_ns() + (int64_t)timeout * 1000000;
    int rc = tls_connect(ctx, &c->skt, host);
    while (rc == 1) {
        int left = (int)((deadline - srv_clock_ns()) / 1000000);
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
