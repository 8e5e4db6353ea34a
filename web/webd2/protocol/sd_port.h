// The session's DLG port: with a DlgPort the session listens on that port
// and the first program that connects is its application, which then goes
// on as a start-service connection at the DLG greeting (sd_recv).
#pragma once

struct wctx;
struct ssn;
struct srv_listener;

// Opens the session's DLG listen socket.
int sd_listen(ssn *s);
// The DLG listener's accept callback: takes one connection and closes the
// listener (non-zero result: the listener is not continued).
int sd_accept(wctx *w, srv_listener *l);
// The session's drain takes over a connection accepted on its DLG port
// (none: nothing to do).
void sd_attach_accepted(wctx *w, ssn *s);
// A connection accepted for s that the session no longer takes.
void sd_drop_accepted(ssn *s);
