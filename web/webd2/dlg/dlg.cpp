// The dialog model's public side: hook table and browser sender.
#include "web/webd2/dlg/dlg.h"

#include "web/webd2/protocol/ws.h"
#include "web/webd2/srv.h"

dlg_hooks dlg_hook;

dlg_hooks dlg_hooks_set(const dlg_hooks &h)
{
    dlg_hooks old = dlg_hook;
    dlg_hook = h;
    return old;
}

int dlg_send(ssn *s, char *buf, size_t len, bool ws_held)
{
    conn *c = s->conn_ws;
    if (!c)
        return 0;
    if (ws_held) {
        // A browser command: the WebSocket's own pass flushes what waits.
        if (c->has(CONN_CLOSED) || c->has(CONN_CLOSE_SENT))
            return 0;
        return ws_send(c, buf, len) == 0 ? 0 : 1;
    }
    if (s->conn_dlg && s->conn_dlg->has(CONN_CLOSE_SENT))
        return 0;  // the caller holds the DLG connection
    // Locks the WebSocket as a second connection; a frame that must wait
    // brings the session's drain back to it.
    return ws_send_browser(s, buf, len) == 0 ? 0 : 1;
}
