// Pieces the WebSocket module's files (handshake, resume and sending; the
// receive pass and the command loop) share among themselves.
#pragma once

#include <cstdint>

#include "web/webd2/config.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/worker.h"

namespace {

inline const conf_limits &limits() { return g_conf->limits; }

// Composes a message behind WS_RESERVE bytes at the end of w->out and sends
// it as one frame; w->out is as it was afterwards.
template <typename Fn> int send_message(wctx *w, conn *c, Fn write)
{
    uint32_t start = srv_buf_used(w->out.get());
    int rc = srv_buf_append(w->out, WS_RESERVE) ? 0 : -1;
    if (rc == 0)
        rc = write(w->out);
    if (rc == 0)
        rc = ws_send(c, w->out->data + start, srv_buf_used(w->out.get()) - start - WS_RESERVE);
    srv_buf_set_used(w->out.get(), start);
    return rc;
}

inline int send_error_locked(wctx *w, conn *c, const char *text)
{
    if (c->has(CONN_CLOSED) || c->has(CONN_CLOSE_SENT))
        return 0;
    return send_message(w, c, [text](srv_buf_ptr &b) { return ws_msg_error_text(b, text); });
}

} // namespace
