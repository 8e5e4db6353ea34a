// Listeners: the HTTP and HTTPS services, accepting with TLS detection and the
// spare socket for descriptor exhaustion, and listener readiness with the
// connection rate limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/ssn.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/srv_http.h"
#include "web/webd2/srv_rate.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

thread_mutex listener_lk;
srv_listener *listeners = nullptr;
// Set by srv_listen_init. srv_listen_cleanup, srv_ssn_listener_close and srv_listeners_close_all
// leave the list alone while it is false.
bool listener_ready = false;

thread_mutex accept_spare_sd_lock;
// A descriptor held in reserve. When accept fails with EMFILE or ENFILE it is closed, so that one
// pending connection can be accepted and shed. It is -1 while it could not be re-acquired, and
// srv_spare_retry then tries again.
int accept_spare_sd = -1;
bool spare_ready = false;

// Created once by srv_tls_server_ctx(1) and freed in srv_listen_cleanup.
tls_ctx *tls_server_ctx = nullptr;

// The socket is never bound or used. It is only kept open to reserve a descriptor number.
int new_spare() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Opens the sockets of one service entry and registers them.
int listen_service(const listen_conf &lc, accept_handler cb, const char *name)
{
    // Per-family failures are logged at level 2 when the entry uses the default families and at
    // level 1 when the families were asked for explicitly. The overall failure below is always
    // logged at level 0.
    int level = (lc.af & LISTEN_AF_DEFAULT) ? 2 : 1;
    int sd4 = -1, sd6 = -1;
    const char *service = lc.service.c_str();
    if (lc.af & LISTEN_AF_IPV4) {
        sd4 = net_setup_listen(nullptr, service, 0x1);
        if (sd4 < 0)
            gdebug_msg('S', level, "Failed to setup %s listen socket (v4)", name);
    }
    if (lc.af & LISTEN_AF_IPV6) {
        // The IPv6 socket gets different flags when an IPv4 socket is also opened on the same
        // service.
        sd6 = net_setup_listen(nullptr, service, (lc.af & LISTEN_AF_IPV4) ? 0x6 : 0x2);
        if (sd6 < 0)
            gdebug_msg('S', level, "Failed to setup %s listen socket (v6)", name);
    }
    // Success needs at least one family. A socket that registered is set to -1, so the failure
    // path does not shut down a descriptor its listener now owns.
    bool ok = sd4 >= 0 || sd6 >= 0;
    if (ok && sd4 >= 0 && !srv_listener_add(sd4, cb, name, nullptr))
        ok = false;
    else if (sd4 >= 0)
        sd4 = -1;  // owned by its listener now
    if (ok && sd6 >= 0 && !srv_listener_add(sd6, cb, name, nullptr))
        ok = false;
    else if (sd6 >= 0)
        sd6 = -1;
    if (!ok) {
        gdebug_msg('S', 0, "Failed to setup %s listen socket", name);
        net_shutdown_listen(sd4);
        net_shutdown_listen(sd6);
        return -1;
    }
    return 0;
}

// Two entries share sockets only when both the service string and the address families match
// exactly.
bool same_service(const listen_conf &a, const listen_conf &b) { return a.service == b.service && a.af == b.af; }

bool is_tls_hello(const unsigned char *b)
{
    // Matches a TLS record header with content type 22 (handshake) and major version 3, or an
    // SSLv2-format hello: first byte exactly 0x80, message type 1 (client hello), major version 3.
    // Anything else counts as plain HTTP.
    return (b[0] == 22 && b[1] == 3) || (b[0] == 0x80 && b[2] == 1 && b[3] == 3);
}

// Peeks at the first four bytes: 1 TLS, 0 plain, 2 not yet, 3 too few (end
// of stream), -1 failure (errno set).
int peek_hello(int sd)
{
    unsigned char b[4];
    for (;;) {
        // MSG_PEEK leaves the bytes queued, so the TLS handshake or the HTTP parser still reads
        // them from the start. A result of 0 is end of stream and is reported as 3.
        ssize_t n = recv(sd, b, sizeof b, MSG_PEEK);
        if (n == 4)
            return is_tls_hello(b) ? 1 : 0;
        if (n >= 0)
            return 3;  // fewer than four bytes: not a client of ours
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 2;
        return -1;
    }
}

// A failure is only logged, and the connection stays in use without the option.
void set_option(int sd, int level, int opt, const char *name)
{
    int one = 1;
    if (setsockopt(sd, level, opt, &one, sizeof one) != 0) {
        int e = errno;
        gdebug_msg('N', 0, "accept: unable to set %s [%d] %s", name, e, gdebug_errtext(e).c_str());
    }
}

} // namespace

// Sets the ready flags before anything can fail, so cleanup still tears down the locks. A missing
// spare socket is fatal here, whereas later in srv_accept it is only logged and left to
// srv_spare_retry.
int srv_listen_init()
{
    THREAD_MUTEX_INIT(&listener_lk);
    THREAD_MUTEX_INIT(&accept_spare_sd_lock);
    listener_ready = true;
    spare_ready = true;
    accept_spare_sd = new_spare();
    if (accept_spare_sd < 0) {
        int e = errno;
        gdebug_msg('N', 0, "failed to acquire spare socket [%d] %s", e, gdebug_errtext(e).c_str());
        srv_assert_failed("failed to acquire spare socket", __FILE__, __LINE__);
    }
    return 0;
}

// Tears down in order: spare socket, TLS context, listener records. Each flagged part is torn down
// only while its flag is set, and the flag is then cleared.
void srv_listen_cleanup()
{
    if (spare_ready) {
        if (accept_spare_sd >= 0)
            close(accept_spare_sd);
        accept_spare_sd = -1;
        THREAD_MUTEX_DESTROY(&accept_spare_sd_lock);
        spare_ready = false;
    }
    tls_ctx_free(&tls_server_ctx);
    if (listener_ready) {
        // A record still registered with the notifier is deregistered before its socket is shut
        // down and the record is deleted.
        while (srv_listener *l = listeners) {
            listeners = l->next;
            if (l->notify_handle.load())
                srv_notify(nullptr, l, NOTIFY_DISABLE);
            net_shutdown_listen(l->sd);
            delete l;
        }
        THREAD_MUTEX_DESTROY(&listener_lk);
        listener_ready = false;
    }
}

// The Timer retries a spare socket that could not be re-acquired.
void srv_spare_retry()
{
    // When the lock is busy, for instance while srv_accept is using the spare, this round is
    // skipped instead of blocking. Work is done only while the spare is missing.
    if (!spare_ready || thread_mutex_trylock(&accept_spare_sd_lock, "&accept_spare_sd_lock", __FILE__, __LINE__))
        return;
    if (accept_spare_sd < 0) {
        accept_spare_sd = new_spare();
        if (accept_spare_sd >= 0)
            gdebug_msg('N', 1, "spare socket acquired again");
    }
    THREAD_MUTEX_UNLOCK(&accept_spare_sd_lock);
}

// With create 0 this returns the current context, which may be null. With create nonzero it builds
// the context, which is allowed only once (asserted). It returns null, after logging, when no
// certificate chain is configured or setup fails.
tls_ctx *srv_tls_server_ctx(int create)
{
    if (!create)
        return tls_server_ctx;
    if (tls_server_ctx != nullptr)
        srv_assert_failed("tls_server_ctx == NULL", __FILE__, __LINE__);
    const conf_server &cs = g_conf->server;
    if (cs.tls_cert_chain_file.empty()) {
        gdebug_msg('S', 1, "NOTE: TLS is not configured");
        return nullptr;
    }
    tls_ctx *ctx = tls_setup_server_ctx();
    if (ctx) {
        // Without a separate key file, the private key is read from the chain file.
        const std::string &key = cs.tls_cert_key_file.empty() ? cs.tls_cert_chain_file : cs.tls_cert_key_file;
        // Any failing step frees the context, leaving ctx null so that the branch below logs the
        // failure.
        if (tls_ctx_set_private_key(ctx, key.c_str()) < 0 ||
            tls_ctx_set_cert_chain(ctx, cs.tls_cert_chain_file.c_str()) < 0 || tls_ctx_check_private_key(ctx) < 0)
            tls_ctx_free(&ctx);
    }
    if (!ctx) {
        gdebug_msg('S', 0, "TLS initialization failed");
        return nullptr;
    }
    tls_server_ctx = ctx;
    return ctx;
}

// With HTTP and HTTPS on the same service and families, one set of sockets is opened whose handler
// sorts plain and TLS clients. Otherwise each service gets its own sockets and handler. Configured
// HTTPS without TLS fails the call, and HTTP listeners already opened stay. Returns 0 or -1.
int srv_listeners_create()
{
    const conf_server &cs = g_conf->server;
    bool h = !cs.http.service.empty(), t = !cs.https.service.empty();
    if (h && t && same_service(cs.http, cs.https)) {
        // The context must exist before the shared listener accepts, because that handler may
        // start TLS on any connection.
        if (cs.tls_cert_chain_file.empty() || !srv_tls_server_ctx(1)) {
            gdebug_msg('S', 0, "Unable to create HTTPS listen socket: TLS is not configured");
            return -1;
        }
        return listen_service(cs.http, http_accept_shared, "HTTP");
    }
    if (h && listen_service(cs.http, http_accept_plain, "HTTP") != 0)
        return -1;
    if (t) {
        if (cs.tls_cert_chain_file.empty() || !srv_tls_server_ctx(1)) {
            gdebug_msg('S', 0, "Unable to create HTTPS listen socket: TLS is not configured");
            return -1;
        }
        if (listen_service(cs.https, http_accept_tls, "HTTPS") != 0)
            return -1;
    }
    return 0;
}

// Reuses the first record freed by srv_listener_remove, else prepends a new one. The lock covers
// only the list, and readiness is enabled after unlocking, so the listener can fire at once. A
// session passed in gets its listener flag set, and that flag must be clear beforehand. If
// allocation fails, this reports the failure and returns null without closing sd.
srv_listener *srv_listener_add(int sd, accept_handler cb, const char *what, ::ssn *s)
{
    SRV_ASSERT(sd != -1);
    SRV_ASSERT(cb != NULL);
    SRV_ASSERT(what != NULL);
    THREAD_MUTEX_LOCK(&listener_lk);
    srv_listener *l = listeners;
    while (l && l->sd >= 0)
        l = l->next;
    if (!l) {
        l = new (std::nothrow) srv_listener;
        if (!l) {
            THREAD_MUTEX_UNLOCK(&listener_lk);
            srv_alloc_failed(sizeof(srv_listener), __FILE__, __LINE__);
            return nullptr;
        }
        l->next = listeners;
        listeners = l;
    }
    l->sd = sd;
    l->cb = cb;
    l->what = what;
    l->ssn = s;
    if (s) {
        SRV_ASSERT(s->listener == 0);
        s->listener = 1;
    }
    THREAD_MUTEX_UNLOCK(&listener_lk);
    srv_notify(nullptr, l, NOTIFY_ENABLE);
    return l;
}

// Exported so callers can hold the list lock around srv_listener_remove, which checks that it is
// held.
void srv_listener_lock() { THREAD_MUTEX_LOCK(&listener_lk); }
void srv_listener_unlock() { THREAD_MUTEX_UNLOCK(&listener_lk); }

// The caller must hold listener_lk. The listener is deregistered, its socket is shut down and the
// record is cleared for reuse, but the record stays in the list. The session's listener flag is
// cleared as well.
void srv_listener_remove(srv_listener *l)
{
    thread_mutex_check_locked(&listener_lk, "&listener_lk", __FILE__, __LINE__);
    if (l->notify_handle.load())
        srv_notify(nullptr, l, NOTIFY_DISABLE);
    if (l->sd >= 0)
        net_shutdown_listen(l->sd);
    l->sd = -1;
    l->cb = nullptr;
    l->what = nullptr;
    if (l->ssn)
        l->ssn->listener = 0;
    l->ssn = nullptr;
}

// Closes the open listener tied to session s, if there is one. Before init this does nothing. The
// loop stops once s->listener is clear, so a session without a listener scans nothing.
void srv_ssn_listener_close(::ssn *s)
{
    SRV_ASSERT(s != NULL);
    if (!listener_ready)
        return;
    THREAD_MUTEX_LOCK(&listener_lk);
    // The listener may have gone already: its accept closes it.
    for (srv_listener *l = listeners; s->listener && l; l = l->next)
        if (l->ssn == s && l->sd >= 0) {
            srv_listener_remove(l);
            break;
        }
    THREAD_MUTEX_UNLOCK(&listener_lk);
}

void srv_listeners_close_all()
{
    if (!listener_ready)
        return;
    // The records stay until every thread has ended (a worker may still hold
    // one); the sockets stop listening now and are closed with the records.
    THREAD_MUTEX_LOCK(&listener_lk);
    // Readiness is disabled first, so no further accept is dispatched. shutdown() rather than
    // close() keeps each descriptor number owned by its record.
    for (srv_listener *l = listeners; l; l = l->next) {
        if (l->notify_handle.load())
            srv_notify(nullptr, l, NOTIFY_DISABLE);
        if (l->sd >= 0)
            shutdown(l->sd, SHUT_RDWR);
    }
    THREAD_MUTEX_UNLOCK(&listener_lk);
}

// Returns 0 when accepted (plain, or TLS done), 1 when TLS detection waits for data, 2 while the
// TLS handshake is under way, 3 when there is nothing to accept or the peer went away, and -1 on
// failure. On 1 and 2, r->sd stays open for srv_continue_accept. A negative level drops: the
// connection is accepted, closed, -1 is returned, and r is not written. A null tls means plain
// HTTP, and detect peeks for a hello first.
int srv_accept(srv_skt *r, srv_listener *l, tls_ctx *tls, int detect, int level)
{
    bool drop = level < 0;
    int sd;
    for (;;) {
        sd = accept4(l->sd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (sd >= 0)
            break;
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return 3;
        if (e == EMFILE || e == ENFILE) {
            // Out of descriptors: give up the spare one to accept and shed
            // the waiting connection, so that it does not stay in the backlog.
            THREAD_MUTEX_LOCK(&accept_spare_sd_lock);
            if (accept_spare_sd >= 0) {
                close(accept_spare_sd);
                accept_spare_sd = -1;
                int shed = accept4(l->sd, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0)
                    close(shed);
                // The spare is re-taken at once. If that fails, srv_spare_retry tries again later.
                // The result is -1 here even when a connection was shed.
                accept_spare_sd = new_spare();
                if (accept_spare_sd < 0) {
                    int se = errno;
                    gdebug_msg('N', 0, "failed to acquire spare socket [%d] %s", se, gdebug_errtext(se).c_str());
                }
            }
            THREAD_MUTEX_UNLOCK(&accept_spare_sd_lock);
            if (!drop)
                gdebug_msg('N', level, "accept failed [%d] %s", e, gdebug_errtext(e).c_str());
            return -1;
        }
        if (e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
            e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH || e == EPERM) {
            // The connection went away before it was taken: nothing to do.
            return 3;
        }
        // Not logged once shutting_down is set, since srv_listeners_close_all shuts the listen
        // sockets down.
        if (!drop && !vx_atomic_read(&shutting_down))
            gdebug_msg('N', level, "accept failed [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    if (drop) {
        close(sd);
        return -1;
    }
    if (gdebug_enabled('N', 2)) {
        char peer[64];
        int port = 0;
        if (net_peer_addr(sd, 0x11, &port, peer, sizeof peer))
            gdebug_msg('N', 2, "accept: %s", peer);
    }
    set_option(sd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY");
    set_option(sd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE");
    r->sd = sd;
    r->tls = nullptr;
    // The accept's log level is kept as the level for later transport errors of this connection.
    r->err_level = (uint8_t)level;
    r->tls_want_write = 0;
    if (!tls)
        return 0;
    if (detect) {
        // A plain start (h 0) returns without TLS, and a hello (h 1) falls through to tls_accept.
        int h = peek_hello(sd);
        if (h == 2)
            return 1;
        if (h == 3) {
            close(sd);
            r->sd = -1;
            return 3;
        }
        if (h < 0) {
            int e = errno;
            gdebug_msg('N', level, "srv_accept peek failed [%d] %s", e, gdebug_errtext(e).c_str());
            close(sd);
            r->sd = -1;
            return -1;
        }
        if (h == 0)
            return 0;
    }
    // tls_accept's 0 (done) and 1 (in progress) map to 0 and 2. A result of -2 is reported as 3,
    // any other as -1, and the socket is closed in both cases.
    int rc = tls_accept(tls, r);
    if (rc == 0)
        return 0;
    if (rc == 1)
        return 2;
    close(sd);
    r->sd = -1;
    return rc == -2 ? 3 : -1;
}

// Resumes a connection left in TLS detection or handshake. In the peek state a plain start clears
// the state, and a hello moves it to CONN_ACCEPT_TLS_CONTINUE and starts the handshake. Returns 0
// both while waiting and when done (accept state 0 marks done), 3 on end of stream or -2, and -1
// on failure. The socket is never closed here.
int srv_continue_accept(conn *c, tls_ctx *tls)
{
    if (c->skt.sd < 0)
        srv_assert_failed("conn->skt.sd != (u_int32_t)INVALID_SOCKET", __FILE__, __LINE__);
    SRV_ASSERT(tls != NULL);
    if (c->accept_state() == CONN_ACCEPT_TLS_PEEK) {
        if (c->skt.tls != nullptr)
            srv_assert_failed("conn->skt.tls == NULL", __FILE__, __LINE__);
        int h = peek_hello(c->skt.sd);
        if (h == 2)
            return 0;
        if (h == 3)
            return 3;
        if (h < 0) {
            int e = errno;
            gdebug_msg('N', c->skt.err_level, "srv_continue_accept peek failed [%d] %s", e,
                       gdebug_errtext(e).c_str());
            return -1;
        }
        if (h == 0) {
            c->set_accept_state(0);
            return 0;
        }
        c->set_accept_state(CONN_ACCEPT_TLS_CONTINUE);
        int rc = tls_accept(tls, &c->skt);
        if (rc == 1)
            return 0;
        if (rc == -2)
            return 3;
        if (rc < 0)
            return -1;
        c->set_accept_state(0);
        return 0;
    }
    if (c->accept_state() != CONN_ACCEPT_TLS_CONTINUE)
        srv_assert_failed("conn->accept_state == CONN_ACCEPT_TLS_CONTINUE", __FILE__, __LINE__);
    int rc = tls_continue_accept(&c->skt);
    if (rc == 0) {
        c->set_accept_state(0);
        return 0;
    }
    if (rc == 1)
        return 0;
    if (rc == -2)
        return 3;
    if (rc == -1)
        return -1;
    srv_assert_failed("rc == 0", __FILE__, __LINE__);
}

// Runs on a dispatcher when a listen socket is readable, and every readiness counts toward the
// rate. While the rate blocks, one waiting connection is accepted and dropped, and the one-shot
// registration is re-armed. Otherwise a worker takes the accept, and a failed hand-off ends the
// server with failure status.
void srv_listener_ready(srv_listener *l)
{
    srv_notify(nullptr, l, NOTIFY_PAUSE);
    srv_rate_count();
    if (srv_rate_blocking()) {
        srv_skt dropped;
        srv_accept(&dropped, l, nullptr, 0, -1);
        srv_notify(nullptr, l, NOTIFY_CONTINUE);
        return;
    }
    if (worker_request_accept(l) != 0) {
        vx_atomic_set(&exit_failure, 1);
        srv_shutdown_event_set();
    }
}
