// DLG v2: the application's requests and the answers to them.
#pragma once

struct wctx;
struct conn;

// The receive handler of an application connection in DLG v2 (SSN_DLGV2):
// 0 keep, 1 fail.
int dlgv2_recv(wctx *w, conn *c);
// Registers the DLG v2 handler's activity bit (SSN_DLGV2); at start-up.
void dlgv2_register();

struct ssn;

// Finishes the pending call whose result has been appended to its response
// (s->dlg->pending.response): sends the response and drops the pending call.
// A failed send turns into the short error response. 0, or -1.
int dlgv2_complete(ssn *s);
// Answers the pending call's request with the short error response carrying
// status and drops the pending call; returns status.
int dlgv2_fail(ssn *s, int status);
// Answers a pending DO or POPUP with the configured quit result; a status.
int dlgv2_quit(ssn *s);
