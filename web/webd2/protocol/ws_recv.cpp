// WebSocket connections of the browser: the receive pass and the command
// loop.
#include "web/webd2/protocol/ws_recv.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_token.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/protocol/sd.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/protocol/ws_internal.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

// The receive state kept in front of the frames in a connection's receive
// buffer between passes. An idle connection has no buffer at all.
constexpr uint32_t RX_PREFIX = sizeof(ws_rx);

// The browser's START has been taken (or the application runs already): the
// session no longer waits for its login.
bool start_taken(const ssn *s)
{
    return s->dlg != nullptr || s->start_info != nullptr || s->start_pending || s->started;
}

} // namespace

// ---------------------------------------------------------------- commands

namespace {

// START: the browser's credentials, its classes and the start arguments,
// then the application start.
int cmd_start(wctx *w, ssn *s, std::span<char> msg, uint32_t *off, bool *start_failed, bool *logged)
{
    conn *c = s->conn_ws;
    std::string_view login, password;
    uint32_t save = 0;
    uint32_t at = *off;
    if (ws_start_read_login(msg, off, s->serial, &login, &password, &save) != 0) {
        *logged = true;
        return -1;
    }
    app *a = s->app.get();
    int rc = 0;
    try {
        app_login_reply(a, login, password, (int)save);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(login.size() + password.size(), __FILE__, __LINE__);
        rc = -1;
    }
    // The credentials leave the receive buffer at once.
    std::memset(msg.data() + at, 0, *off - at);
    if (rc != 0)
        return -1;

    if (!a->dlg_port.empty())
        gdebug_msg('S', 1, "[%u] '%s' waiting for DLG connection on port %s", s->serial, a->app_id.c_str(),
                   a->dlg_port.c_str());
    else
        ssn_log(s, "starting", 1);
    *start_failed = true;
    ws_start_info_ptr info(new (std::nothrow) ws_start_info);
    if (!info) {
        srv_alloc_failed(sizeof(ws_start_info), __FILE__, __LINE__);
        return -1;
    }
    if (ws_start_read_classes(msg, off, s->serial, (uint32_t)limits().MaxPluginAttributes, info.get()) != 0 ||
        ws_start_read_args(msg, off, s->serial, a) != 0)
        return -1;
    s->start_info = std::move(info);
    token_session ts;
    ts.serial = s->serial;
    ts.peer = c ? std::string_view(c->peer) : std::string_view();
    ts.sock = c ? c->skt.sd : -1;
    if (token_resolve_app(a, ts) != 0)
        return -1;
    // The dialog state exists before the next command of this message.
    if (dlg_hook.start && dlg_hook.start(w, s) != 0)
        return -1;
    // The application is started by the session's drain once this pass
    // over the browser's connection is over (no connection is held then).
    s->start_pending = 1;
    *start_failed = false;
    return 0;
}

} // namespace

int ws_dispatch(wctx *w, ssn *s, std::span<char> msg, bool *start_failed, bool *logged)
{
    *start_failed = false;
    *logged = false;
    conn *c = s->conn_ws;
    uint32_t off = 0;
    for (;;) {
        uint32_t code;
        if (ws_get_varint(msg, &code, &off) != 0) {
            *logged = true;
            return -1;
        }
        if (code == WS_CMD_END)
            return 0;
        if (code == WS_CMD_START) {
            if (start_taken(s)) {
                gdebug_msg('W', 1, SRV_CONN_FMT " protocol sequence error: START", SRV_CONN_ARGS(c));
                *logged = true;
                return -1;
            }
            if (cmd_start(w, s, msg, &off, start_failed, logged) != 0)
                return -1;
            continue;
        }
        if (code > WS_CMD_DIALOG_POLL) {
            gdebug_msg('W', 1, SRV_CONN_FMT " unknown command: %u", SRV_CONN_ARGS(c), code);
            *logged = true;
            return -1;
        }
        if (!s->dlg) {
            gdebug_msg('W', 1, SRV_CONN_FMT " protocol sequence error: %u", SRV_CONN_ARGS(c), code);
            *logged = true;
            return -1;
        }
        if (dlg_hook.command) {
            if (dlg_hook.command(w, s, code, msg, &off) != 0) {
                *logged = true;
                return -1;
            }
            continue;
        }
        gdebug_msg('W', 1, SRV_CONN_FMT " unknown command: %u", SRV_CONN_ARGS(c), code);
        *logged = true;
        return -1;
    }
}

void ws_start_application(wctx *w, ssn *s)
{
    s->start_pending = 0;
    if (sd_app_start(w, s) == 0)
        return;
    // A start failure ends the session as a protocol failure would: the text,
    // CLOSE 1002, then the session closes.
    if (conn *c = s->conn_ws) {
        srv_conn_lock(c);
        if (s->app->options & APP_OPT_SHOW_START_ERRORS)
            send_error_locked(w, c, WS_START_FAILED);
        ws_send_close(c, WS_CLOSE_PROTOCOL);
        srv_conn_unlock(c);
    }
    ssn_acquire(s, SSN_CLOSE_REQ);
}

// ---------------------------------------------------------------- receiving

namespace {

// Bytes one receive pass reads at most; more waits for the next readiness,
// so that a browser that keeps sending lets other work run.
constexpr uint32_t RECV_PASS = 256u << 10;

// The session waits for its application to connect to its DLG port.
bool waits_for_dlg(const ssn *s)
{
    return !s->started && !s->conn_dlg && !s->app->dlg_port.empty();
}

// A framing fault ends the WebSocket; the session too, unless its
// application runs (then the browser may resume it).
int framing_fault(const ssn *s)
{
    return s->started ? 1 : -1;
}

// Decodes and handles the frames in c->io. 0: wait for more bytes; else the
// result of ws_recv. *message_done tells that a whole message was handled.
int recv_frames(wctx *w, conn *c, ssn *s, ws_rx *rx, uint32_t max_message, bool *message_done)
{
    const app &a = *s->app;
    for (;;) {
        std::span<uint8_t> buf(reinterpret_cast<uint8_t *>(c->io->data), srv_buf_used(c->io.get()));
        ws_event ev;
        ws_result r = ws_decode(buf, rx, max_message, &ev);
        switch (r) {
        case WS_NEED_MORE:
            return 0;
        case WS_CLOSE: {
            gdebug_msg('W', 3, SRV_CONN_FMT " received CLOSE%s (%u)", SRV_CONN_ARGS(c),
                       c->has(CONN_CLOSE_SENT) ? " response" : "", ev.close_status);
            if (!c->has(CONN_CLOSE_SENT)) {
                uint8_t frame[2 + WS_MAX_CONTROL];
                size_t n = ws_control_frame(WS_OP_CLOSE, ev.payload, frame);
                if (n)
                    srv_send(c, frame, n);
                c->flags |= CONN_CLOSE_SENT;
            }
            return ev.close_status == WS_CLOSE_GOING_AWAY ? -1 : 1;
        }
        case WS_PING: {
            gdebug_msg('W', 3, SRV_CONN_FMT " received PING", SRV_CONN_ARGS(c));
            uint8_t frame[2 + WS_MAX_CONTROL];
            size_t n = ws_control_frame(WS_OP_PONG, ev.payload, frame);
            if (srv_send(c, frame, n) != 0)
                return 1;
            continue;
        }
        case WS_PONG:
            gdebug_msg('W', 3, SRV_CONN_FMT " received PONG", SRV_CONN_ARGS(c));
            continue;
        case WS_MESSAGE: {
            *message_done = true;
            bool start_failed = false, logged = false;
            std::span<char> msg(reinterpret_cast<char *>(const_cast<uint8_t *>(ev.payload.data())), ev.payload.size());
            if (ws_dispatch(w, s, msg, &start_failed, &logged) == 0)
                continue;
            if (!start_failed && !logged)
                gdebug_msg('W', 1, SRV_CONN_FMT " %s", SRV_CONN_ARGS(c), "protocol failed");
            if (a.options & APP_OPT_SHOW_START_ERRORS)
                send_error_locked(w, c, start_failed ? WS_START_FAILED : WS_PROTOCOL_FAILED);
            ws_send_close(c, WS_CLOSE_PROTOCOL);
            return -1;
        }
        case WS_ERR_UNMASKED:
            gdebug_msg('W', 1, SRV_CONN_FMT " invalid message encoding", SRV_CONN_ARGS(c));
            c->flags |= CONN_CLOSE_SENT;  // dropped without a CLOSE, now and when the session ends
            return 1;
        case WS_ERR_OPCODE:
            gdebug_msg('W', 1, SRV_CONN_FMT " unknown message encoding '%u'", SRV_CONN_ARGS(c), ev.opcode);
            ws_send_close(c, WS_CLOSE_UNSUPPORTED);
            return 1;
        case WS_ERR_TOO_BIG:
            gdebug_msg('W', 1, SRV_CONN_FMT " payload size too large", SRV_CONN_ARGS(c));
            ws_send_close(c, WS_CLOSE_TOO_BIG);
            return 1;
        case WS_ERR_CONTROL_FRAGMENTED:
            gdebug_msg('W', 1, SRV_CONN_FMT " unexpected %s message fragment", SRV_CONN_ARGS(c),
                       ev.opcode == WS_OP_PING   ? "PING"
                       : ev.opcode == WS_OP_PONG ? "PONG"
                                                 : "CLOSE");
            ws_send_close(c, WS_CLOSE_PROTOCOL);
            return framing_fault(s);
        case WS_ERR_CLOSE_CODE:
            gdebug_msg('W', 1, SRV_CONN_FMT " received invalid CLOSE (%u)", SRV_CONN_ARGS(c), ev.close_status);
            ws_send_close(c, WS_CLOSE_PROTOCOL);
            return framing_fault(s);
        default:
            gdebug_msg('W', 1, SRV_CONN_FMT " invalid message encoding", SRV_CONN_ARGS(c));
            ws_send_close(c, ws_close_code(r));
            return framing_fault(s);
        }
    }
}

} // namespace

int ws_recv(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    const bool was_idle = srv_buf_used(c->io.get()) < RX_PREFIX;
    const bool had_start = start_taken(s);
    const uint32_t max_message = (uint32_t)limits().MaxMessageSize;
    // The buffer holds at most one message and the frame that would
    // complete it; a pass reads at most RECV_PASS bytes into it.
    const size_t cap = ws_rx_limit(RX_PREFIX, max_message);
    bool message_done = false;
    for (;;) {
        ws_rx rx;
        if (srv_buf_used(c->io.get()) < RX_PREFIX) {
            if (!srv_buf_resize(c->io, RX_PREFIX))
                return 1;
            ws_rx_init(&rx, RX_PREFIX);
            memcpy(c->io->data, &rx, sizeof rx);
        }
        const uint32_t before = srv_buf_used(c->io.get());
        if (before >= cap) {
            // A compacted buffer that waits for more is always shorter.
            gdebug_msg('W', 1, SRV_CONN_FMT " payload size too large", SRV_CONN_ARGS(c));
            ws_send_close(c, WS_CLOSE_TOO_BIG);
            return 1;
        }
        uint32_t want = (uint32_t)std::min<size_t>(cap, (size_t)before + RECV_PASS);
        int rc = srv_recv_avail(c, &want);
        if (rc < 0)
            return 1;
        if (srv_buf_used(c->io.get()) == RX_PREFIX) {
            srv_buf_free(c->io);
            break;
        }
        if (rc == 1)
            break;
        memcpy(&rx, c->io->data, sizeof rx);
        if (int end = recv_frames(w, c, s, &rx, max_message, &message_done); end != 0)
            return end;
        uint32_t used = srv_buf_used(c->io.get());
        if (ws_rx_idle(&rx, used)) {
            srv_buf_free(c->io);
        } else {
            std::span<uint8_t> buf(reinterpret_cast<uint8_t *>(c->io->data), used);
            srv_buf_set_used(c->io.get(), ws_rx_compact(buf, &rx));
            memcpy(c->io->data, &rx, sizeof rx);
        }
        // Bytes the TLS layer holds already bring no readiness of their own.
        if (!c->skt.tls || tls_pending(&c->skt) <= 0)
            break;
    }

    // The timers run until what they wait for happens, whatever else the
    // browser sends: the handshake's timer until START, DlgConnectTimeout
    // until the application connects to the DLG port, MessageTimeout until
    // a message that has begun is complete.
    const bool idle = srv_buf_used(c->io.get()) < RX_PREFIX;
    if (!start_taken(s)) {
        // the handshake's timer goes on
    } else if (waits_for_dlg(s)) {
        if (!had_start)
            srv_conn_timer_set(c, limits().DlgConnectTimeout);
    } else if (idle) {
        srv_conn_timer_set(c, 0);
    } else if (was_idle || message_done || !had_start || c->timer_ticks == 0) {
        srv_conn_timer_set(c, limits().MessageTimeout);
    }
    return 0;
}
