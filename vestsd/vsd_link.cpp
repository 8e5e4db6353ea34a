// Connection I/O of the start service.
#include "vestsd/vsd_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "vest/util/gdebug.h"

namespace {

// The amount read from either side per call; at most this many bytes wait in each direction of the
// relay.
constexpr size_t RELAY_BUF = 16384;

// Waits for the socket (readable, or writable with for_write) until
// deadline. 0 ready, -1 timeout or failure.
int wait_fd(int fd, bool for_write, int64_t deadline)
{
    // Polls in slices of at most 60000 ms, recomputing what is left each time: a deadline 90 s
    // away gives a poll of 60000 ms and then one of 30000 ms. A poll that times out or is
    // interrupted comes round again until left reaches 0.
    for (;;) {
        int64_t left = deadline - vsd_now_ms();
        if (left <= 0)
            return -1;
        pollfd p{fd, (short)(for_write ? POLLOUT : POLLIN), 0};
        int r = poll(&p, 1, left > 60000 ? 60000 : (int)left);
        // A hang-up or error also counts as ready; the next read or write then reports it.
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

int set_nonblock(int fd, bool on)
{
    // Only O_NONBLOCK changes; all other status flags are kept.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) < 0)
        return -1;
    return 0;
}

} // namespace

// The TLS state is freed before the descriptor is closed, and sd is left at -1.
vsd_link::~vsd_link()
{
    tls_free(&skt);
    if (skt.sd >= 0)
        close(skt.sd);
    skt.sd = -1;
}

// A monotonic clock, so wall-clock changes cannot move a deadline.
int64_t vsd_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes. It returns -2 only when the peer closes before the first byte, and -1
// after logging for errors, timeouts or a close within the message. TLS reads are capped at 65536
// bytes per call so that the length fits the int parameter.
int vsd_link_read(vsd_link *l, void *buf, size_t n, int64_t deadline)
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r;
        bool want_write = false;
        if (l->skt.tls) {
            size_t chunk = n - got > 65536 ? 65536 : n - got;
            r = tls_recv(&l->skt, p + got, (int)chunk);
            // tls_recv returning 0 means wait, and tls_want_write tells whether the wait is for
            // writability. A return of -2 means closed.
            if (r == 0) {
                want_write = l->skt.tls_want_write;
                r = -3; // wait
            } else if (r == -2) {
                r = 0; // closed
            } else if (r < 0) {
                gdebug_msg('N', 1, "[%s] TLS read failed", l->peer.c_str());
                return -1;
            }
        } else {
            // MSG_DONTWAIT keeps plain reads non-blocking whatever mode the socket is in.
            r = recv(l->skt.sd, p + got, n - got, MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    int e = errno;
                    gdebug_msg('N', 1, "[%s] read failed: [%d] %s", l->peer.c_str(), e,
                               gdebug_errtext(e).c_str());
                    return -1;
                }
                r = -3;
            }
        }
        if (r == 0) {
            if (got == 0)
                return -2;
            gdebug_msg('N', 1, "[%s] connection closed within a message", l->peer.c_str());
            return -1;
        }
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        // The deadline is fixed for the whole call, so progress does not extend it.
        if (wait_fd(l->skt.sd, want_write, deadline) != 0) {
            gdebug_msg('N', 1, "[%s] timed out waiting for the client", l->peer.c_str());
            return -1;
        }
    }
    return 0;
}

// The deadline is renewed after each successful send, so a long message needs progress within
// every timeout_ms rather than overall. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
int vsd_link_write(vsd_link *l, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    size_t sent = 0;
    int64_t deadline = vsd_now_ms() + l->timeout_ms;
    while (sent < n) {
        ssize_t r;
        bool want_write = true;
        if (l->skt.tls) {
            size_t chunk = n - sent > 65536 ? 65536 : n - sent;
            r = tls_send(&l->skt, p + sent, (int)chunk);
            if (r == 0) {
                want_write = l->skt.tls_want_write;
            } else if (r < 0) {
                gdebug_msg('N', 1, "[%s] TLS write failed", l->peer.c_str());
                return -1;
            }
        } else {
            r = send(l->skt.sd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    int e = errno;
                    gdebug_msg('N', 1, "[%s] write failed: [%d] %s", l->peer.c_str(), e,
                               gdebug_errtext(e).c_str());
                    return -1;
                }
                // The socket is full, so the loop waits for it to become writable.
                r = 0;
            }
        }
        if (r > 0) {
            sent += (size_t)r;
            deadline = vsd_now_ms() + l->timeout_ms;
            continue;
        }
        if (wait_fd(l->skt.sd, want_write, deadline) != 0) {
            gdebug_msg('N', 1, "[%s] timed out sending to the client", l->peer.c_str());
            return -1;
        }
    }
    return 0;
}

int vsd_link_tls_accept(vsd_link *l, tls_ctx *ctx, int64_t deadline)
{
    int r = tls_accept(ctx, &l->skt);
    // A result of 1 means the handshake needs more I/O, in the direction tls_want_write names. A
    // timeout frees the TLS state before returning.
    while (r == 1) {
        if (wait_fd(l->skt.sd, l->skt.tls_want_write, deadline) != 0) {
            gdebug_msg('N', 1, "[%s] timed out in the TLS handshake", l->peer.c_str());
            tls_free(&l->skt);
            return -1;
        }
        r = tls_continue_accept(&l->skt);
    }
    if (r != 0) {
        gdebug_msg('N', 1, "[%s] TLS handshake failed", l->peer.c_str());
        return -1;
    }
    return 0;
}

// Used before a plain socket is handed to the program; O_NONBLOCK is a flag of the shared open
// file, so the program sees the change.
int vsd_link_blocking(vsd_link *l)
{
    if (set_nonblock(l->skt.sd, false) != 0) {
        int e = errno;
        gdebug_msg('N', 0, "[%s] unable to switch to blocking mode: [%d] %s", l->peer.c_str(), e,
                   gdebug_errtext(e).c_str());
        return -1;
    }
    return 0;
}

// A single-threaded loop with one pending buffer per direction; a side is read again only once its
// previous piece has been passed on. It ends when the client closes or fails, when a write to the
// program fails, or when the program has reached end of stream and everything it wrote has been
// sent.
void vsd_relay(vsd_link *l, int app)
{
    if (set_nonblock(app, true) != 0)
        return;
    std::vector<char> to_app, to_tls;
    std::vector<char> buf(RELAY_BUF);
    bool tls_read_wants_write = false, tls_write_wants_write = false;
    bool app_eof = false;
    for (;;) {
        bool moved = false;
        // Client to program: read only when the last piece has been passed on.
        if (to_app.empty()) {
            int n = tls_recv(&l->skt, buf.data(), (int)buf.size());
            if (n > 0) {
                to_app.assign(buf.begin(), buf.begin() + n);
                moved = true;
            } else if (n == 0) {
                // Remembers which direction the TLS read waits for, so that the poll below asks
                // for the right event.
                tls_read_wants_write = l->skt.tls_want_write;
            } else {
                GDEBUG('N', 2, "[%s] client closed the relayed connection", l->peer.c_str());
                break;
            }
        }
        if (!to_app.empty()) {
            ssize_t w = write(app, to_app.data(), to_app.size());
            if (w > 0) {
                to_app.erase(to_app.begin(), to_app.begin() + w);
                moved = true;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                GDEBUG('N', 2, "[%s] program closed the relayed connection", l->peer.c_str());
                break;
            }
        }
        // Program to client: the same bytes are offered again until sent.
        if (to_tls.empty() && !app_eof) {
            ssize_t r = read(app, buf.data(), buf.size());
            if (r > 0) {
                to_tls.assign(buf.begin(), buf.begin() + r);
                moved = true;
            } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                GDEBUG('N', 2, "[%s] program closed the relayed connection", l->peer.c_str());
                app_eof = true;
            }
        }
        if (!to_tls.empty()) {
            int n = tls_send(&l->skt, to_tls.data(), (int)to_tls.size());
            if (n > 0) {
                to_tls.erase(to_tls.begin(), to_tls.begin() + n);
                moved = true;
            } else if (n == 0) {
                tls_write_wants_write = l->skt.tls_want_write;
            } else {
                GDEBUG('N', 2, "[%s] client closed the relayed connection", l->peer.c_str());
                break;
            }
        }
        // What the program wrote before it closed has gone out.
        if (app_eof && to_tls.empty())
            break;
        // The loop repeats without waiting while anything moves, and polls only after a pass in
        // which nothing moved.
        if (moved)
            continue;
        short se = 0, ae = 0;
        if (to_app.empty())
            se |= tls_read_wants_write ? POLLOUT : POLLIN;
        else
            ae |= POLLOUT;
        if (!to_tls.empty())
            se |= tls_write_wants_write ? POLLOUT : POLLIN;
        else if (!app_eof)
            ae |= POLLIN;
        // A side without wishes is left out, so that a hang-up there cannot
        // wake the loop again and again.
        pollfd p[2] = {{se ? l->skt.sd : -1, se, 0}, {ae ? app : -1, ae, 0}};
        // The timeout is infinite, so the relay has no idle limit.
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            break;
    }
    // Both sides get end of stream; the caller closes app, and the link's destructor closes the
    // socket.
    shutdown(app, SHUT_RDWR);
    shutdown(l->skt.sd, SHUT_RDWR);
}
