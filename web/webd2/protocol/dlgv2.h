// DLG v2: the application's requests and the answers to them.
//
// Framing (both directions): [L][U][body], L and U unsigned varints. L is
// the number of bytes after L; U is 0 for a plain body, else the size the
// zlib stream in the body inflates to. A request is examined as soon as the
// buffer holds L and its L bytes, whatever their number; more bytes than one
// message fail the connection. L and U above [Limits] MaxDlgMessageSize fail
// the request (status 1) before anything is allocated for it.
//
// Request body: [sequence][tag 1: objects][tag 2: attributes][tag 3: calls]
// [0]; a tag is [number][size][content]. Response body: [sequence][status]
// [1][results size][result count][results][0]; a failed request gets the
// short form [sequence][status][1][1][0][0].
//
// Wire decisions: call and result codes, the results size and count and the
// value type codes are unsigned varints; statuses, rules, the ASYNC mode,
// the VERSION number and integer values are signed. So a status result is
// [12][status] (status 7 reads 0x0C 0x0E) and the VERSION result [8][2]
// reads 0x08 0x04.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct wctx;
struct conn;
struct ssn;

// The receive handler of an application connection in DLG v2 (SSN_DLGV2):
// 0 keep, 1 fail. It first sends the answer of a pending call that the
// browser completed (dlgv2_complete, dlgv2_fail), then reads the next request.
int dlgv2_recv(wctx *w, conn *c);
// Registers the DLG v2 handler's activity bit (SSN_DLGV2); at start-up.
void dlgv2_register();

// The application connection switches to DLG v2 (the caller holds c).
void dlgv2_start(conn *c);

// Finishes the pending call whose result has been appended to its response
// (s->dlg->pending.response): marks it answered and raises SSN_DLGV2, so
// that the session's drain sends the response from the DLG side once the
// browser's connection is released. 0, or -1 when no call is pending.
int dlgv2_complete(ssn *s);
// The same with the short error response carrying status (the application
// connection ends after it); returns status.
int dlgv2_fail(ssn *s, int status);
// Appends the configured quit result to a pending DO or POPUP and marks it
// answered; a status (1 for a pending call of another kind).
int dlgv2_quit(ssn *s);
// The graceful quit of a session asked to close (SSN_CLOSE_REQ, no lock
// held): 1 when the application is given DlgQuitTimeout to end, 0 to close
// the session now.
int dlgv2_quit_start(wctx *w, ssn *s);

// Sends the answer of a completed pending call now (the caller holds the
// application connection c, and no WebSocket lock). 0, or 1 when the
// connection is to be closed.
int dlgv2_send_pending(wctx *w, ssn *s, conn *c);

// What one worker keeps for DLG v2: one inflate and one deflate stream,
// reused for every message, and the buffers of the inflated request, the
// response and the deflated response.
struct dlgv2_worker;
struct dlgv2_worker_free {
    void operator()(dlgv2_worker *p) const;
};
using dlgv2_worker_ptr = std::unique_ptr<dlgv2_worker, dlgv2_worker_free>;

// The zlib step that failed, for the caller's log line.
struct dlgv2_zerr {
    const char *what = nullptr;  // "deflateInit" or "deflate"; null when memory ran out (logged)
    int rc = 0;
};
// Deflates body with the worker's reused stream and frames it as a
// compressed message ([L][U = body size][zlib stream]); *out views the
// framed bytes in the worker's buffer, valid until its next use. 0, or -1.
int dlgv2_deflate_frame(wctx *w, std::span<const char> body, std::span<const char> *out, dlgv2_zerr *err);
