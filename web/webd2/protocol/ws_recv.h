// The receive pass over a session's WebSocket (masked frames decoded in
// place) and the command loop over its complete messages.
#pragma once

#include <span>

#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"

// The receive handler of a session's WebSocket (activity SSN_WS), c locked:
// 0 keep the connection, 1 close it, -1 close it and end the session.
int ws_recv(wctx *w, conn *c);

// Runs the commands of one complete message. 0, or -1; *start_failed tells
// that START could not start the application (not a protocol fault), and
// *logged that the failure has logged its own line.
int ws_dispatch(wctx *w, ssn *s, std::span<char> msg, bool *start_failed, bool *logged);

// After a pass over the browser's connection that decoded START: starts the
// application; a failure shows the start failure and closes the session.
void ws_start_application(wctx *w, ssn *s);
