// One client connection of the start service: exact reads and whole writes
// with a deadline, plain or over TLS (the server's TLS binding, loaded at run
// time), and the relay between a TLS connection and a started program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/webd2/srv_skt.h"
#include "web/webd2/tls.h"

struct vsd_link {
    srv_skt skt;      // skt.sd is the connection; skt.tls is set after the handshake
    std::string peer; // the client's address, for the log
    int timeout_ms = 30000;

    vsd_link() = default;
    ~vsd_link(); // frees the TLS handle and closes the connection
    vsd_link(const vsd_link &) = delete;
    vsd_link &operator=(const vsd_link &) = delete;
};

// Milliseconds of the monotonic clock.
int64_t vsd_now_ms();

// Reads exactly n bytes, waiting until deadline (vsd_now_ms time). 0 done;
// -2 the client closed the connection before the first byte; -1 any other
// failure or the deadline (logged).
int vsd_link_read(vsd_link *l, void *buf, size_t n, int64_t deadline);
// Writes n bytes, each wait at most l->timeout_ms. 0, or -1 (logged).
int vsd_link_write(vsd_link *l, const void *buf, size_t n);
// The server side of the TLS handshake, done before deadline. 0, or -1
// (logged).
int vsd_link_tls_accept(vsd_link *l, tls_ctx *ctx, int64_t deadline);
// Puts the connection back into blocking mode (for a program that inherits
// it). 0, or -1 (logged).
int vsd_link_blocking(vsd_link *l);

// Relays bytes between the TLS connection and app (a stream socket) until
// either side closes or fails; then both are shut down. Returns when done.
void vsd_relay(vsd_link *l, int app);
