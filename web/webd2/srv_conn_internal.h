// Pieces the server core's files share among themselves.
#pragma once

// The timer pools and the closed list.
int srv_conn_init();
void srv_conn_cleanup();
// At the end: closes and frees the connections still open.
void srv_conn_close_all();
// The shutdown event's descriptor (-1 before start-up and after the end).
int srv_shutdown_fd();
// Listener list, spare socket and HTTPS context.
int srv_listen_init();
void srv_listen_cleanup();
// Called by the Timer: acquires the spare socket again after a failure.
void srv_spare_retry();
// The lock of the shared TLS client context, and its release.
void srv_tls_client_init();
void srv_tls_client_cleanup();
