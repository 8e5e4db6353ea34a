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
    if (!ws_held && s->conn_dlg && s->conn_dlg->has(CONN_CLOSE_SENT))
        return 0;  // the caller holds the DLG connection
    if (!ws_held)
        srv_conn_lock_other(c);
    int rc = 0;
    if (!c->has(CONN_CLOSED) && !c->has(CONN_CLOSE_SENT))
        rc = ws_send(c, buf, len) == 0 ? 0 : 1;
    if (!ws_held)
        srv_conn_unlock(c);
    return rc;
}
