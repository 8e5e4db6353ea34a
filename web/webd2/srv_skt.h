// The socket part of a connection, shared in form with the result of an
// accept: the descriptor, its TLS handle and the TLS layer's wishes.
#pragma once

#include <cstdint>

struct tls_conn;  // a TLS connection (owned by the TLS binding)

struct srv_skt {
    tls_conn *tls = nullptr;
    int sd = -1;                 // -1 when closed
    uint8_t tls_want_write = 0;  // the TLS layer waits for writability
    uint8_t selected_mode = 0;   // tls_want_write when the event mask was last chosen
    uint8_t err_level = 2;       // log level of this connection's transport errors
};

// Switches the socket to non-blocking (on) or blocking mode; 0, or -1 after
// logging.
int srv_nonblock_mode(srv_skt *skt, int on);

// Waits until the socket is writable (for_write) or readable, at most
// timeout_ms milliseconds, and ends early when the server shuts down.
// 0 ready, -1 failure, timeout or shutdown.
int srv_poll(srv_skt *skt, int for_write, int timeout_ms);
