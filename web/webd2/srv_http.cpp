// HTTP connections.
#include "web/webd2/srv_http.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

constexpr uint32_t HEAD_MAX = 8192;

std::string request_path(const http_request *r) { return http_printable({http_request_path(r), r->path_len}); }

void close_socket(srv_skt &skt)
{
    tls_free(&skt);
    if (skt.sd >= 0)
        close(skt.sd);
    skt.sd = -1;
}

const access_list &rules_for(bool tls)
{
    return tls ? g_conf->server.https.rules : g_conf->server.http.rules;
}

int message_timeout() { return g_conf->limits.MessageTimeout; }

// A peer named in HttpProxyTrusted: its connections are checked against the
// listener's rules per request, with the client its proxy header names.
bool listed_proxy(int sd)
{
    const conf_server &cs = g_conf->server;
    return !cs.proxy_header.empty() && !cs.proxy_trusted.empty() && acc_check(sd, cs.proxy_trusted);
}

// The listener's rules at accept; a listed proxy's turn comes with each request.
bool accept_allowed(int sd, bool tls)
{
    return listed_proxy(sd) || acc_check(sd, rules_for(tls));
}

// The socket peer as the connection's client again.
void client_is_socket_peer(conn *c)
{
    c->client_len = 0;
    if (!c->peer_named)
        return;
    c->peer_named = false;
    char peer[64];
    if (net_peer_addr(c->skt.sd, 0x11, nullptr, peer, sizeof peer))
        c->peer = peer;
}

// The proxy header rule for one request. A trusted peer's header names the
// client (for the access rules too when the peer is listed in
// HttpProxyTrusted); a request without one leaves the socket peer as the
// client, because a proxy may send requests of several clients over one
// connection. Any other peer's header is ignored and logged once per
// connection. False when the peer is listed and the listener's rules refuse
// the client.
bool apply_proxy_header(conn *c, const http_request *r)
{
    const conf_server &cs = g_conf->server;
    bool listed = !cs.proxy_trusted.empty();
    if (listed && !acc_check(c->skt.sd, cs.proxy_trusted)) {
        if (!c->proxy_ignored && http_header(r, cs.proxy_header.c_str())) {
            c->proxy_ignored = true;
            gdebug_msg('A', 1, SRV_CONN_FMT " proxy header \"%s\" from a peer not trusted (HttpProxyTrusted) ignored",
                       SRV_CONN_ARGS(c), cs.proxy_header.c_str());
        }
        return true;
    }
    std::string addr = http_client_addr(r, cs.proxy_header.c_str());
    if (addr.empty()) {
        client_is_socket_peer(c);
    } else {
        gdebug_msg('H', 2, SRV_CONN_FMT " client address: %s", SRV_CONN_ARGS(c), addr.c_str());
        c->peer = addr;
        c->peer_named = true;
        c->client_len = 0;
        if (listed && !http_client_sockaddr(addr, &c->client, &c->client_len))
            c->client_len = 0;
    }
    if (!listed)
        return true;
    if (http_client_allowed(c, rules_for(c->skt.tls != nullptr)))
        return true;
    gdebug_msg('A', 2, "%s connection from %s access denied", c->kind, c->peer.c_str());
    return false;
}

int http_accept(srv_listener *l, int mode)
{
    srv_skt skt;
    tls_ctx *ctx = mode ? srv_tls_server_ctx(0) : nullptr;
    int rc = srv_accept(&skt, l, ctx, mode == 2, 2);
    if (rc == 3)
        return 0;
    if (rc < 0) {
        if (!vx_atomic_read(&shutting_down))
            gdebug_msg('S', 2, "%s accept failed - dropping connection", l->what);
        return 0;
    }
    char peer[64];
    int port = 0;
    if (!net_peer_addr(skt.sd, 0x11, &port, peer, sizeof peer)) {
        if (port != 1)
            gdebug_msg('H', 0, "%s connection failed, unable to obtain peer address", l->what);
        close_socket(skt);
        return 0;
    }
    conn *c;
    if (rc == 1 || rc == 2) {
        // The handshake or the first bytes are still to come.
        const char *kind = rc == 2 ? "HTTPS" : "HTTP?";
        c = srv_conn_new(skt, http_accept_continue, peer, kind);
        if (c)
            c->set_accept_state(rc == 1 ? CONN_ACCEPT_TLS_PEEK : CONN_ACCEPT_TLS_CONTINUE);
    } else {
        bool tls = skt.tls != nullptr;
        const char *kind = tls ? "HTTPS" : "HTTP";
        if (!accept_allowed(skt.sd, tls)) {
            gdebug_msg('A', 2, "%s connection from %s access denied", kind, peer);
            close_socket(skt);
            return 0;
        }
        gdebug_msg('S', 3, "%s connection from %s accepted", kind, peer);
        c = srv_conn_new(skt, http_handle_request, peer, kind);
    }
    if (!c) {
        gdebug_msg('H', 0, "%s connection from %s failed", l->what, peer);
        close_socket(skt);
        return 0;
    }
    srv_conn_timer_set(c, message_timeout());
    srv_notify(c, nullptr, NOTIFY_ENABLE);
    srv_conn_unlock(c);
    return 0;
}

const char *const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

int http_accept_plain(wctx *, srv_listener *l) { return http_accept(l, 0); }
int http_accept_tls(wctx *, srv_listener *l) { return http_accept(l, 1); }
int http_accept_shared(wctx *, srv_listener *l) { return http_accept(l, 2); }

int http_accept_continue(wctx *, conn *c)
{
    int rc = srv_continue_accept(c, srv_tls_server_ctx(0));
    if (rc != 0) {
        if (rc < 0)
            gdebug_msg('S', 2, "%s connection from %s accept failed - dropping connection", c->kind,
                       c->peer.c_str());
        return 1;
    }
    if (c->accept_state() != 0)
        return 0;  // wait for more
    bool tls = c->skt.tls != nullptr;
    c->kind = tls ? "HTTPS" : "HTTP";
    if (!accept_allowed(c->skt.sd, tls)) {
        gdebug_msg('A', 2, "%s connection from %s access denied", c->kind, c->peer.c_str());
        return 1;
    }
    gdebug_msg('S', 3, "%s connection from %s accepted", c->kind, c->peer.c_str());
    c->cb = http_handle_request;
    srv_conn_timer_set(c, message_timeout());
    // The request itself (still unread in the socket) brings the next readiness.
    return 0;
}

namespace {

// Answers the request whose head begins c->io: 0 when the head is not
// complete yet (wait for more bytes), 1 when the connection is to be closed,
// 2 when it stays open; c->io then holds the bytes that followed the head
// (pipelined requests), which the caller handles next.
int handle_one(wctx *w, conn *c)
{
    http_request_ptr req;
    uint32_t used = srv_buf_used(c->io.get());
    http_parse_result pr = http_parse_request(srv_buf_data(c->io.get()), used, &req);
    if (pr == HTTP_PARSE_INCOMPLETE) {
        if (used < HEAD_MAX)
            return 0;
        http_error(c, nullptr, 431, 'H', 1);
        return 1;
    }
    if (pr == HTTP_PARSE_MALFORMED) {
        http_error(c, nullptr, 400, 'H', 1);
        return 1;
    }
    http_request *r = req.get();
    const conf_server &cs = g_conf->server;
    if (!cs.proxy_header.empty() && !apply_proxy_header(c, r)) {
        http_error(c, r, 403, 'H', 1);
        return 1;
    }
    // What follows the head is the next request: the answer is composed in
    // c->io, so it is put aside meanwhile.
    std::string next;
    if (used > r->head_len)
        next.assign(srv_buf_data(c->io.get()) + r->head_len, used - r->head_len);
    bool upgrade = http_header_token(r, "Connection", "Upgrade") != nullptr;
    int code = 0;
    if (!http_version_supported(r))
        code = 505;
    else if (!http_host_ok(r))
        code = 400;
    else if (r->method == HTTP_METHOD_OTHER || r->method == HTTP_METHOD_POST)
        code = 405;
    else if (http_request_has_body(r) || (upgrade && !next.empty()))
        code = 400;  // a WebSocket client waits for the answer before it sends
    else if (http_path_refused(r))
        code = 422;
    if (code) {
        http_error(c, r, code, 'H', 1);
        return 1;
    }
    if (upgrade) {
        if (!http_header_token(r, "Upgrade", "WebSocket")) {
            http_error(c, r, 400, 'H', 1);
            return 1;
        }
        return ws_handshake(w, c, r) == 0 ? 0 : 1;
    }
    // HTTP/1.1 keeps the connection unless the client says otherwise;
    // HTTP/1.0 only when it asks for it.
    int ka = g_conf->limits.HTTPKeepAlive;
    bool wanted = r->version >= 11 ? !http_header(r, "Connection") || http_header_token(r, "Connection", "keep-alive")
                                   : http_header_token(r, "Connection", "keep-alive") != nullptr;
    if (ka != 0 && wanted) {
        r->keep_alive = ka;
        // Every request starts the idle time again, as the Keep-alive header
        // promises the client.
        srv_conn_timer_set(c, ka + 1);
        c->state = 1;
    }
    int rc = http_dispatch(w, c, r);
    if (rc != 0 || r->keep_alive <= 0)
        return 1;
    srv_buf_set_used(c->io.get(), 0);
    if (!next.empty() && srv_buf_append_str(c->io, next) != 0)
        return 1;
    return 2;
}

} // namespace

int http_handle_request(wctx *w, conn *c)
{
    uint32_t want = HEAD_MAX;
    int rc = srv_recv_avail(c, &want);
    if (rc < 0)
        return -1;
    if (rc == 1)
        return 0;
    // Pipelined requests that arrived with this one are answered in order
    // now: their bytes are read already, so no readiness would bring them.
    // The loop ends, since each round takes a head from the buffer and reads
    // nothing new.
    for (;;) {
        rc = handle_one(w, c);
        if (rc != 2)
            return rc;
        if (srv_buf_used(c->io.get()) == 0)
            return 0;
        // Setting the timer let its pool go: the connection is taken again
        // the way a worker takes it, so that the next request may set it
        // too. Meanwhile the Timer thread may have closed it.
        if (!c->has(CONN_TIMER_STOPPED)) {
            srv_conn_unlock(c);
            srv_conn_lock(c);
            if (c->has(CONN_CLOSED))
                return -1;
        }
    }
}

const char *http_reason(int code)
{
    switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
    }
}

std::string http_date(time_t t)
{
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[tmv.tm_wday], tmv.tm_mday,
             MONTHS[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

std::string http_printable(std::string_view s) { return srv_log_escape(s, HTTP_LOG_TEXT_MAX); }

int http_status_line(conn *c, int code, const char *reason)
{
    srv_buf_set_used(c->io.get(), 0);
    return srv_buf_printf(c->io, "HTTP/1.1 %d %s\r\nDate: %s\r\n", code, reason, http_date((time_t)srv_now()).c_str());
}

int http_connection_header(conn *c, int seconds)
{
    if (seconds == 0)
        return srv_buf_append_str(c->io, "Connection: close\r\n");
    return srv_buf_printf(c->io, "Connection: keep-alive\r\nKeep-alive: timeout=%u\r\n", (unsigned)seconds);
}

int http_no_store(conn *c) { return srv_buf_append_str(c->io, "Cache-Control: no-store\r\n"); }

int http_error(conn *c, http_request *r, int code, int cat, int with_body)
{
    const char *reason = http_reason(code);
    if (!reason)
        srv_assert_failed("unknown HTTP status", __FILE__, __LINE__);
    if (code == 500 && r)
        r->keep_alive = 0;
    int rc = http_status_line(c, code, reason);
    if (rc == 0)
        rc = http_connection_header(c, r ? r->keep_alive : 0);
    if (rc == 0)
        rc = http_no_store(c);
    if (rc == 0) {
        if (with_body) {
            char body[64];
            int n = snprintf(body, sizeof body, "%d: %s\r\n", code, reason);
            rc = srv_buf_printf(c->io, "Content-Type: text/plain; charset=US-ASCII\r\nContent-Length: %u\r\n\r\n%s",
                                (unsigned)n, body);
        } else {
            rc = srv_buf_append_str(c->io, "Content-Length: 0\r\n\r\n");
        }
    }
    if (cat) {
        int level = cat == 'H' ? 1 : 2;
        if (r)
            GDEBUG(cat, level, SRV_CONN_FMT " '%s' [%d] %s", SRV_CONN_ARGS(c), request_path(r).c_str(), code,
                   reason);
        else
            gdebug_msg(cat, level, SRV_CONN_FMT " [%d] %s", SRV_CONN_ARGS(c), code, reason);
    }
    if (rc == 0)
        rc = srv_send_buffered(c, nullptr);
    if (rc != 0 && r)
        r->keep_alive = 0;
    return rc;
}

void http_failed(conn *c, const http_request *r, int cat)
{
    if (r) {
        const_cast<http_request *>(r)->keep_alive = 0;
        gdebug_msg(cat, 2, SRV_CONN_FMT " '%s' failed", SRV_CONN_ARGS(c), request_path(r).c_str());
    } else {
        gdebug_msg(cat, 2, SRV_CONN_FMT " failed", SRV_CONN_ARGS(c));
    }
}

int http_client_allowed(const conn *c, const access_list &rules)
{
    if (c->client_len)
        return acc_check_addr(reinterpret_cast<const sockaddr *>(&c->client), c->client_len, rules);
    return acc_check(c->skt.sd, rules);
}

bool http_proxy_trusted(int sd)
{
    const access_list &trusted = g_conf->server.proxy_trusted;
    return trusted.empty() || acc_check(sd, trusted);
}
