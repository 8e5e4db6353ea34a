// WebSocket connections of the browser: handshake, resume, sending.
#include "web/webd2/protocol/ws.h"

#include <cstring>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws_internal.h"
#include "web/webd2/protocol/ws_recv.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv_http.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

// A handshake that resumes a session, stored in the session until a worker
// attaches its connection. Owners: the session's ws_resume pointer and a
// queued WEV_WS_REQ request.
struct wrq {
    conn *c = nullptr;  // the parked connection, until it is attached or answered
    std::string app_id;
    std::string wsp;      // the matched sub-protocol token as received
    size_t sid_off = 0;   // the session id inside wsp
    std::string key;
    std::string user_agent;
    bool has_user_agent = false;
    unsigned char ua_id[UA_ID_SIZE] = {};
    uint32_t protocol = 0;
    vx_atomic_t refs{1};

    std::string_view sid() const { return std::string_view(wsp).substr(sid_off, SSN_ID_SIZE); }
};

namespace {

const char *kind_of(const conn *c) { return c->skt.tls ? "WSS" : "WS"; }

// Queues a status record with the session's browser fields; the record is
// built at the end of the worker's buffer and taken off again.
int status_browser_fields(wctx *w, uint32_t cmd, const ssn *s, const char *user_agent, const conn *c)
{
    uint32_t start = srv_buf_used(w->out.get());
    int rc = varint_put(w->out, cmd);
    if (rc == 0)
        rc = varint_put(w->out, s->serial);
    if (rc == 0 && cmd == STATUS_CREATE)
        rc = status_put_field(w->out, start, STAT_SSN_APP, s->app->app_id.c_str());
    if (rc == 0)
        rc = status_put_field(w->out, start, STAT_SSN_USER_AGENT, user_agent ? user_agent : "");
    if (rc == 0)
        rc = status_put_field(w->out, start, STAT_SSN_PEER_WS, c->peer);
    if (rc == 0)
        rc = status_queue_send(w->out, start);
    srv_buf_set_used(w->out.get(), start);
    return rc;
}

bool has_login(const app &a) { return !a.login.empty() && !a.password.empty(); }

// The timer of a session's WebSocket right after the handshake.
int start_timer(const ssn *s)
{
    if (s->dlg || s->started)
        return limits().MessageTimeout;
    if (!s->app->dlg_port.empty())
        return limits().DlgConnectTimeout;
    if (has_login(*s->app))
        return limits().MessageTimeout;
    return limits().LoginTimeout;
}


// Takes a new connection back from the session that was about to own it.
void undo_attach(conn *c, ssn *s)
{
    srv_conn_attach(c, nullptr, 0);
    s->conn_ws = nullptr;
}

// Frees a session that never became visible to another thread.
void discard_session(ssn *s, conn *c)
{
    undo_attach(c, s);
    delete s;
}

// The working record of a handshake, copied from the request.
int wrq_fill(wrq *q, const ws_upgrade &up)
{
    try {
        q->app_id.assign(up.app_id);
        q->wsp.assign(up.wsp);
        q->sid_off = up.sid.empty() ? 0 : (size_t)(up.sid.data() - up.wsp.data());
        q->key.assign(up.key);
        if (up.user_agent) {
            q->user_agent.assign(up.user_agent);
            q->has_user_agent = true;
        }
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(up.wsp.size() + up.key.size(), __FILE__, __LINE__);
        return -1;
    }
    q->protocol = up.protocol;
    return 0;
}

// The stored copy of a working record for a resume: c is the parked
// connection, u the user agent it names.
wrq *wrq_create(wrq &working, const ::ua *u, conn *c)
{
    wrq *q = new (std::nothrow) wrq;
    if (!q) {
        srv_alloc_failed(sizeof(wrq), __FILE__, __LINE__);
        return nullptr;
    }
    q->app_id = std::move(working.app_id);
    q->wsp = std::move(working.wsp);
    q->sid_off = working.sid_off;
    q->key = std::move(working.key);
    q->user_agent = std::move(working.user_agent);
    q->has_user_agent = working.has_user_agent;
    q->protocol = working.protocol;
    memcpy(q->ua_id, u->id, UA_ID_SIZE);
    q->c = c;
    return q;
}

const char *user_agent_of(const wrq *q) { return q->has_user_agent ? q->user_agent.c_str() : nullptr; }

// The common tail of a new and a resumed session: login cache, the 101
// answer, the session-start message, the timer and the receive handler.
int session_tail(wctx *w, ssn *s, const wrq *q, conn *c)
{
    const char *why = nullptr;
    char accept[WS_ACCEPT_LEN];
    if (ws_accept_key(q->key, accept) != 0) {
        gdebug_msg('W', 0, SRV_CONN_FMT " failed to compute secure hash", s->serial, c->kind,
                   c->peer.c_str());
        return -1;
    }
    char cookie[UA_COOKIE_SIZE];
    ua_cookie(s->ua, cookie);
    int rc = http_status_line(c, 101, "Switching Protocols");
    if (rc == 0)
        rc = http_no_store(c);
    if (rc == 0)
        rc = srv_buf_printf(c->io,
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: %.*s\r\n"
                            "Sec-WebSocket-Accept: %.*s\r\nSet-Cookie: %s=%.*s; SameSite=Strict; HttpOnly%s\r\n\r\n",
                            (int)q->wsp.size(), q->wsp.data(), (int)WS_ACCEPT_LEN, accept, WS_COOKIE_NAME,
                            (int)UA_COOKIE_SIZE, cookie, c->skt.tls ? "; Secure" : "");
    if (rc == 0)
        rc = srv_send_flags(c, srv_buf_data(c->io.get()), srv_buf_used(c->io.get()), SRV_SEND_MORE);
    srv_buf_free(c->io);
    if (rc != 0) {
        why = "failed";
    } else {
        const app &a = *s->app;
        ws_session_info si;
        si.tag = s->ua->tag;
        si.sid = s->id;
        si.a = &a;
        si.reconnect_timeout = limits().ReconnectTimeout;
        si.credentials_known = s->dlg || s->started || !a.dlg_port.empty() || has_login(a);
        uint32_t kind = (s->dlg || s->started) ? WS_MSG_SESSION_RESUMED : WS_MSG_SESSION_NEW;
        rc = send_message(w, c, [&](srv_buf_ptr &b) { return ws_msg_session_start(b, kind, si); });
        if (rc == 0 && !si.credentials_known)
            rc = send_message(w, c, [&](srv_buf_ptr &b) { return ws_msg_login_request(b, a, limits().LoginCacheMax); });
        if (rc != 0)
            why = "failed";
    }
    if (why) {
        gdebug_msg('W', 2, SRV_CONN_FMT " %s", s->serial, c->kind, c->peer.c_str(), why);
        return -1;
    }
    srv_conn_timer_set(c, start_timer(s));
    c->cb = ws_recv;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- handshake

int ws_handshake(wctx *w, conn *c, http_request *r)
{
    SRV_ASSERT(c->ssn == nullptr);
    ws_peer who{c->ssn_id, kind_of(c), c->peer.c_str()};
    ws_upgrade up;
    ws_hs_result res = ws_handshake_check(r, who, &up);
    if (res != WS_HS_OK) {
        http_error(c, r, ws_hs_status(res), ws_hs_logged(res) ? 0 : 'W', 1);
        return -1;
    }
    c->kind = kind_of(c);
    // No timer while the session is made: the timer pool's lock must not be
    // held while waiting for a user agent.
    srv_conn_timer_set(c, 0);
    srv_buf_set_used(c->io.get(), 0);

    wrq hq;
    if (wrq_fill(&hq, up) != 0)
        return -1;
    ::ua *u = nullptr;
    uint32_t cookie_len = 0;
    if (const char *cookie = http_cookie(r, WS_COOKIE_NAME, &cookie_len))
        u = ua_find_cookie(cookie, cookie_len);
    if (u && !up.sid.empty()) {
        ssn *s = ssn_find(u, up.sid.data(), hq.app_id.c_str(), up.protocol);
        if (s) {
            wrq *q = wrq_create(hq, u, c);
            if (!q) {
                THREAD_MUTEX_UNLOCK(&u->lock);
                return -1;
            }
            wrq *old = s->ws_resume;
            s->ws_resume = q;
            c->flags |= CONN_HANDED_OVER;
            c->cb = nullptr;
            if (ssn_acquire(s, SSN_WAKEUP) == SSN_INACTIVE) {
                vx_atomic_set(&q->refs, 2);
                if (worker_request_ws(q) != 0)
                    wrq_free(q);
            }
            THREAD_MUTEX_UNLOCK(&u->lock);
            // The replaced request may hold the last reference to its parked
            // connection, whose lock must not be taken while c is held.
            SRV_ASSERT(w->resume_replaced == nullptr);
            w->resume_replaced = old;
            gdebug_msg('S', 3, SRV_CONN_FMT " resume of session '%s' waiting", SRV_CONN_ARGS(c), srv_log_escape(up.sid).c_str());
            return 0;
        }
    }
    return ws_session_start(w, u, nullptr, &hq, c);
}

int ws_session_start(wctx *w, ::ua *u, ssn *s, wrq *q, conn *c)
{
    if (s) {
        // A resumption: q is the stored record.
        int lc = ssn_login_cache_use(s, true);
        THREAD_MUTEX_UNLOCK(&s->ua->lock);
        if (lc < 0) {
            http_error(c, nullptr, 500, 'W', 1);
            return -1;
        }
        if (status_browser_fields(w, STATUS_UPDATE, s, user_agent_of(q), c) != 0)
            gdebug_msg('M', 0, SRV_CONN_FMT " failed to update status (SSN_UPDATE USER_AGENT PEER_WS)",
                       SRV_CONN_ARGS(c));
        return session_tail(w, s, q, c);
    }
    const bool new_client = u == nullptr;
    if (new_client && ssn_client_enter() != 0) {
        gdebug_msg('W', 1, SRV_CONN_FMT " max. clients exceeded", SRV_CONN_ARGS(c));
        http_error(c, nullptr, 503, 0, 1);
        return -1;
    }
    auto refuse = [&](int code, int cat) {
        if (u)
            THREAD_MUTEX_UNLOCK(&u->lock);
        if (new_client)
            ssn_client_leave();
        ssn_session_leave();
        http_error(c, nullptr, code, cat, 1);
        return -1;
    };
    if (ssn_session_enter() != 0) {
        gdebug_msg('W', 1, SRV_CONN_FMT " max. sessions exceeded", SRV_CONN_ARGS(c));
        if (u)
            THREAD_MUTEX_UNLOCK(&u->lock);
        if (new_client)
            ssn_client_leave();
        http_error(c, nullptr, 503, 0, 1);
        return -1;
    }
    const std::string &app_id = q->app_id;
    app_ptr a = app_lookup(g_conf, app_id);
    if (!a) {
        gdebug_msg('W', 2, SRV_CONN_FMT " app '%s' does not exist", SRV_CONN_ARGS(c), srv_log_escape(app_id).c_str());
        return refuse(404, 0);
    }
    const access_list &rules = !a->dlg_port.empty() && !a->dlg_acc.empty() ? a->dlg_acc : a->acc;
    if (!http_client_allowed(c, rules)) {
        gdebug_msg('A', 2, SRV_CONN_FMT " app '%s' access denied", SRV_CONN_ARGS(c), srv_log_escape(app_id).c_str());
        app_free(a);
        return refuse(403, 0);
    }
    int lc = 0;
    s = ssn_create(std::move(a), c, q->protocol);
    if (!s)
        return refuse(500, 'W');
    c->flags |= CONN_WEBSOCKET;
    if (u) {
        if (ssn_add_to_ua(u, s) != 0) {
            discard_session(s, c);
            return refuse(500, 'W');
        }
        // A new user agent has no remembered logins; a known one may have.
        lc = ssn_login_cache_use(s, true);
        THREAD_MUTEX_UNLOCK(&u->lock);
    } else if (!(u = ua_create(s, user_agent_of(q)))) {
        discard_session(s, c);
        return refuse(500, 'W');
    }
    // From here on the session and its user agent own the counts, and the
    // session ends through its worker. The timer pool comes before the
    // connection again, so that its timer can be set.
    srv_conn_unlock(c);
    srv_conn_lock(c);
    gdebug_msg('S', 2, "[%u] %s connection from %s starting session '%s'", s->serial, c->kind, c->peer.c_str(),
               s->app->app_id.c_str());
    if (status_browser_fields(w, STATUS_CREATE, s, user_agent_of(q), c) != 0)
        gdebug_msg('M', 0, SRV_CONN_FMT " failed to update status (SSN_CREATE)", SRV_CONN_ARGS(c));
    if (lc < 0) {
        http_error(c, nullptr, 500, 'W', 1);
        return -1;
    }
    return session_tail(w, s, q, c);
}

// ---------------------------------------------------------------- resume

int wrq_free(wrq *q)
{
    if (vx_atomic_dec(&q->refs) != 0)
        return 0;
    if (conn *c = q->c) {
        q->c = nullptr;
        SRV_ASSERT(c->ssn == nullptr);
        srv_conn_lock(c);
        c->flags &= (uint16_t)~CONN_HANDED_OVER;
        if (!c->has(CONN_CLOSED))
            http_error(c, nullptr, 503, 0, 1);
        c->cb = nullptr;
        srv_close_connection(c);
    }
    delete q;
    return 1;
}

void ws_resume_free(ssn *s)
{
    if (wrq *q = s->ws_resume) {
        s->ws_resume = nullptr;
        wrq_free(q);
    }
}

ssn *ws_resume_lookup(wrq *q)
{
    ::ua *u = ua_find(q->ua_id);
    ssn *s = nullptr;
    if (u)
        s = ssn_find(u, q->sid().data(), q->app_id.c_str(), q->protocol);
    // The session is returned even when a newer resume has replaced this
    // one: its SSN_WAKEUP was set for this request, and only this request
    // drains it.
    wrq_free(q);
    if (u)
        THREAD_MUTEX_UNLOCK(&u->lock);
    return s;
}

void ws_resume_attach(wctx *w, ssn *s)
{
    ::ua *u = s->ua;
    wrq *q = s->ws_resume;
    s->ws_resume = nullptr;
    SRV_ASSERT(memcmp(q->ua_id, u->id, UA_ID_SIZE) == 0);
    SRV_ASSERT(memcmp(q->sid().data(), s->id, SSN_ID_SIZE) == 0);
    conn *c = q->c;
    SRV_ASSERT(c != nullptr && c->ssn == nullptr);
    q->c = nullptr;

    if (conn *old = s->conn_ws) {
        srv_conn_lock(old);
        ssn_conn_detach(s, old, SSN_DETACH_REPLACED);
    }
    worker_hold(w, c);
    srv_conn_lock(c);
    srv_conn_attach(c, s, s->serial);
    s->conn_ws = c;
    c->flags = (uint16_t)((c->flags & ~CONN_HANDED_OVER) | CONN_WEBSOCKET);
    ssn_away_stop(s);
    if (gdebug_enabled('S', 2))
        gdebug_msg('S', 2, "[%u] %s connection from %s resuming session '%s'", s->serial, c->kind, c->peer.c_str(),
                   s->app->app_id.c_str());
    else
        ssn_log(s, "resuming", 1);
    if (ws_session_start(w, u, s, q, c) != 0) {
        srv_close_connection(c);
    } else {
        if (!vx_atomic_read(&shutting_down))
            srv_notify(c, nullptr, NOTIFY_CONTINUE);
        srv_conn_unlock(c);
    }
    wrq_free(q);
}

// ---------------------------------------------------------------- registration

namespace {

void ws_goodbye(conn *c, int how)
{
    if (how == SSN_DETACH_REPLACED) {
        if (!c->has(CONN_CLOSED))
            ws_send_close(c, WS_CLOSE_REPLACED);
        return;
    }
    if (how == SSN_DETACH_TERMINATED && !c->has(CONN_CLOSED) && !c->has(CONN_CLOSE_SENT)) {
        // The page tells its user who ended the session. Composed here: the
        // session's end has no worker buffer at hand.
        srv_buf_ptr b;
        if (srv_buf_append(b, WS_RESERVE) && ws_msg_error_text(b, WS_TERMINATED) == 0)
            ws_send(c, b->data, srv_buf_used(b.get()) - WS_RESERVE);
    }
    ws_send_close(c, srv_shutdown_requested() ? WS_CLOSE_GOING_AWAY : WS_CLOSE_NORMAL);
}

} // namespace

void ws_register()
{
    worker_register_handler(ws_recv, SSN_WS);
    ssn_proto.ws_goodbye = ws_goodbye;
    ssn_proto.resume_lookup = ws_resume_lookup;
    ssn_proto.resume_attach = ws_resume_attach;
    ssn_proto.resume_drop = wrq_free;
    ssn_proto.resume_free = ws_resume_free;
    ssn_proto.start_application = ws_start_application;
}

// ---------------------------------------------------------------- sending

int ws_send(conn *c, char *buf, size_t len)
{
    int off = ws_frame_header(std::span<uint8_t, WS_RESERVE>(reinterpret_cast<uint8_t *>(buf), WS_RESERVE), len);
    if (off < 0)
        return -1;
    return srv_send(c, buf + off, WS_RESERVE - (size_t)off + len);
}

int ws_send_close(conn *c, uint16_t code)
{
    if (c->has(CONN_CLOSE_SENT))
        return 0;
    uint8_t frame[4];
    ws_close_frame(code, frame);
    c->flags |= CONN_CLOSE_SENT;
    return srv_send(c, frame, sizeof frame);
}

namespace {

// Output that a send from the application's side left waiting on the
// browser's connection (or a send that failed there) is the browser
// connection's work: its activity bit brings the session's drain to it,
// which flushes it (or closes the connection) and arms it for writability.
void browser_output_waits(ssn *s)
{
    if (ssn_acquire(s, SSN_WS) == SSN_INACTIVE && worker_request_session(s) != 0) {
        vx_atomic_set(&exit_failure, 1);
        srv_shutdown_event_set();
    }
}

// Runs send on the session's WebSocket, locked as a second connection.
template <typename Fn> int send_browser(ssn *s, Fn send)
{
    conn *c = s->conn_ws;
    if (!c)
        return 0;
    srv_conn_lock_other(c);
    const bool waited = srv_out_pending(c);
    int rc = send(c);
    if ((!waited && srv_out_pending(c)) || c->has(CONN_OUT_FAILED))
        browser_output_waits(s);
    srv_conn_unlock(c);
    return rc;
}

} // namespace

int ws_send_error(wctx *w, ssn *s, const char *text)
{
    return send_browser(s, [&](conn *c) { return send_error_locked(w, c, text); });
}

int ws_send_browser(ssn *s, char *buf, size_t len)
{
    return send_browser(s, [&](conn *c) {
        if (c->has(CONN_CLOSED) || c->has(CONN_CLOSE_SENT))
            return 0;
        return ws_send(c, buf, len);
    });
}
