// HTTP connections: accepting browser connections, reading and answering one
// request at a time with keep-alive, and the common response headers.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/webd2/config_access.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_http_request.h"

// Accept callbacks of the HTTP listeners: plain, TLS only, and a port that
// serves both (told apart by the first bytes).
int http_accept_plain(wctx *w, srv_listener *l);
int http_accept_tls(wctx *w, srv_listener *l);
int http_accept_shared(wctx *w, srv_listener *l);

// Connection handlers: a connection whose TLS handshake or first bytes are
// outstanding, and an accepted browser connection.
int http_accept_continue(wctx *w, conn *c);
int http_handle_request(wctx *w, conn *c);

// Response helpers: each composes into c->io.
int http_status_line(conn *c, int code, const char *reason);
int http_connection_header(conn *c, int seconds);
int http_no_store(conn *c);
// Sends a complete error response; cat 0 logs nothing. 0, or -1.
int http_error(conn *c, http_request *r, int code, int cat, int with_body);
void http_failed(conn *c, const http_request *r, int cat);
const char *http_reason(int code);

// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), in English
// whatever the locale.
std::string http_date(time_t t);
// Request text (a path, a header) for log lines: srv_log_escape with room
// for a long path.
inline constexpr size_t HTTP_LOG_TEXT_MAX = 512;
std::string http_printable(std::string_view s);

// The access decision for the connection's client: the address a trusted
// proxy named (HttpProxyTrusted), else the socket peer. 1 allowed, 0 denied.
int http_client_allowed(const conn *c, const access_list &rules);
// Whether the proxy header (HttpProxyHeader) of the peer of socket sd is
// taken: the peer is listed in HttpProxyTrusted, or that item is unset.
bool http_proxy_trusted(int sd);

// The request dispatcher; 0 when the response was sent.
int http_dispatch(wctx *w, conn *c, http_request *r);
