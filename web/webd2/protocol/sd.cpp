// Application start.
#include "web/webd2/protocol/sd.h"

#include "vest/util/gdebug.h"
#include "web/webd2/ssn.h"

int sd_app_start(wctx *, ssn *s)
{
    // Neither the start-service client nor the DLG port is part of this
    // server yet: every start fails.
    gdebug_msg('S', 1, "[%u] '%s' cannot be started: application start is not available", s->serial,
               s->app->app_id.c_str());
    return -1;
}
