// Helpers of the network and access-rule tests: a captured log, socket
// addresses from text and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "tests/unit/log_capture.h"

namespace nettest {

using ::LogCapture;

// A socket address from numeric text ("10.1.2.3", "::1", "unix"), with port.
struct addr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    explicit addr(const char *text, int port = 0)
    {
        if (strcmp(text, "unix") == 0) {
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            memcpy(&ss, &un, sizeof un);
            len = sizeof(sa_family_t); // an unnamed peer
            return;
        }
        sockaddr_in in{};
        sockaddr_in6 in6{};
        if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
            in.sin_family = AF_INET;
            in.sin_port = htons((uint16_t)port);
            memcpy(&ss, &in, sizeof in);
            len = sizeof in;
        } else if (inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons((uint16_t)port);
            memcpy(&ss, &in6, sizeof in6);
            len = sizeof in6;
        } else {
            ADD_FAILURE() << "bad address text " << text;
        }
    }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

// The port a socket is bound to (0 on failure).
inline int bound_port(int s)
{
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &l) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

// A blocking client connected to ip:port (-1 on failure).
inline int connect_to(const char *ip, int port)
{
    addr a(ip, port);
    int s = socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, a.sa(), a.len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Accepts one connection, waiting at most timeout_ms (-1 on failure).
inline int accept_one(int listener, int timeout_ms = 5000)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The peer address of a socket as a numeric host text ("" on failure).
inline std::string peer_host(int s)
{
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&ss), &l) != 0)
        return "";
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

} // namespace nettest
