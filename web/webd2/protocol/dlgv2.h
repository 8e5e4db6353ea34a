// DLG v2: the application's requests and the answers to them.
#pragma once

struct wctx;
struct conn;

// The receive handler of an application connection in DLG v2 (SSN_DLGV2):
// 0 keep, 1 fail.
int dlgv2_recv(wctx *w, conn *c);
// Registers the DLG v2 handler's activity bit (SSN_DLGV2); at start-up.
void dlgv2_register();
