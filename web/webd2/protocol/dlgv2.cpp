// DLG v2.
#include "web/webd2/protocol/dlgv2.h"

#include "vest/util/gdebug.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

int dlgv2_recv(wctx *, conn *c)
{
    int rc = srv_recv_avail(c, nullptr);
    if (rc < 0)
        return 1;
    if (rc == 1 || srv_buf_used(c->io.get()) == 0)
        return 0;
    // The dialog requests are not served yet: the application cannot go on.
    gdebug_msg('D', 1, SRV_CONN_FMT " DLG v2 request not supported, closing", SRV_CONN_ARGS(c));
    return 1;
}

void dlgv2_register()
{
    worker_register_handler(dlgv2_recv, SSN_DLGV2);
}
