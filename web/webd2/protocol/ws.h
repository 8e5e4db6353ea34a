// WebSocket connections of the browser: the upgrade handshake that creates
// or resumes a session, and sending frames, CLOSE and error texts. The
// receive pass over masked frames and the command loop over complete
// messages are in ws_recv.
//
// A session's WebSocket connection runs under its session: readiness sets
// SSN_WS in the session's activity word and the worker that drains the
// session calls ws_recv with the connection locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/webd2/protocol/ws_frame.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_http_request.h"
#include "web/webd2/ssn.h"

inline constexpr char WS_COOKIE_NAME[] = "vestiline.korvan.session";

// Registers what this module does for the session core (handler activity,
// resume, the browser's goodbye, the application start); at start-up.
void ws_register();

// Entry from the HTTP layer for an upgrade request on connection c (locked,
// belonging to no session). 0: the connection is a session's WebSocket now,
// or parked until the session it resumes takes it (CONN_HANDED_OVER); -1:
// the answer is sent (or could not be) and the connection is to be closed.
int ws_handshake(wctx *w, conn *c, http_request *r);

// Creates a session (s null; u locked or null) or completes a resumption (s
// given, s->ua->lock held); either way the user agent's lock is released.
// Writes the 101 answer and the session-start message and installs ws_recv.
// c is locked. 0, or -1: c is to be closed (a created session then ends
// through its worker).
int ws_session_start(wctx *w, ::ua *u, ssn *s, wrq *q, conn *c);

// A queued resume request (WEV_WS_REQ): the session it names, or null. The
// request's reference is dropped either way.
ssn *ws_resume_lookup(wrq *q);
// End of a session's pass with s->ws_resume set and s->ua->lock held (it is
// released): the waiting connection replaces the session's WebSocket.
void ws_resume_attach(wctx *w, ssn *s);
// Drops one reference; the last one answers a still parked connection with
// 503 and closes it. 1 when the record was freed, else 0.
int wrq_free(wrq *q);
// The session ends: its waiting resume request, if any, lets go of it.
void ws_resume_free(ssn *s);

// Sends one binary frame whose payload of len bytes starts WS_RESERVE bytes
// into buf, on connection c held by the caller. The status of srv_send: the
// frame went out or waits in the connection's output queue.
int ws_send(conn *c, char *buf, size_t len);
// Sends one frame (as ws_send) on the session's WebSocket from the handler
// of the session's application connection: locks the WebSocket as a second
// connection; nothing is sent when it is closed or has sent its CLOSE. A
// frame that must wait brings the session's drain to the WebSocket, which
// sends it as the browser reads. 0, or -1 when sending failed.
int ws_send_browser(ssn *s, char *buf, size_t len);
// Sends a CLOSE with code once per connection (CONN_CLOSE_SENT).
int ws_send_close(conn *c, uint16_t code);
// Sends an error-text message on the session's WebSocket (locked here),
// unless it is closed or has sent its CLOSE. 0, or -1 when sending failed.
// The caller may hold the session's application connection.
int ws_send_error(wctx *w, ssn *s, const char *text);

// The application of s could not be started; the text the browser is shown
// when the application wants start errors shown.
inline constexpr char WS_START_FAILED[] = "Failed to start application.";
inline constexpr char WS_PROTOCOL_FAILED[] = "Unexpected protocol failure, application closed.";
// The error text that precedes the CLOSE of a session ended through the
// status page.
inline constexpr char WS_TERMINATED[] = "An administrator ended this session.";
