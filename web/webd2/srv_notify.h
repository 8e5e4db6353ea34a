// Readiness dispatchers of the server core (internal to srv).
#pragma once

// Creates the epoll instance, watches the shutdown event and starts the
// dispatcher threads; 0, or -1 after logging.
int srv_notify_init(int shutdown_fd);
// Waits for the dispatchers to end (they end when the shutdown event is set).
void srv_notify_stop();
// Releases the epoll instance and the registration table.
void srv_notify_cleanup();

struct conn;
// Calls fn for every connection that still has a registration; used at the
// end, after the dispatchers stopped.
void srv_notify_each_conn(void (*fn)(conn *));
