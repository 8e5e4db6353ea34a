// Application start: the start-service client and the DLG port of a
// session.
#pragma once

struct wctx;
struct ssn;

// Starts the application of s after the browser's START: connects to its
// start service, or opens the session's DLG port. 0, or -1 after logging
// (a start failure).
int sd_app_start(wctx *w, ssn *s);
