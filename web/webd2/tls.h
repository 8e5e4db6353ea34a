// TLS library binding: the TLS library is loaded at run time, never linked.
#pragma once

// Loads the TLS library; 0, or -1 after logging.
int tls_load();
// Unloads it at shutdown.
void tls_cleanup();
// Per-thread clean-up, run by every ending thread role.
void tls_thread_cleanup();
