// Network utilities over the Linux socket interface.
#include "vest/util/tcputil.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/srv_text.h"

namespace {

// A longer host text is cut silently to this many characters.
constexpr size_t HOST_MAX = 1024;     // a host text is cut at this many characters
// Sizes addr_buf and the local text buffers that receive addr_text output.
constexpr size_t ADDR_TEXT_SZ = 1057; // host, brackets, colon and port
// net_hex shows at most this many bytes, so traces stay bounded.
constexpr size_t HEX_MAX = 64;        // raw address bytes shown in traces
constexpr int LISTEN_BACKLOG = 200;

// Counts net_startup calls; only the first one logs.
std::atomic<int> startup_count{0};
// net_errstr returns this buffer; the next call on the same thread overwrites it.
thread_local char err_buf[256];
// addr_text's result when the caller passes no buffer; it is per thread and is overwritten by the
// next such call on that thread.
thread_local char addr_buf[ADDR_TEXT_SZ];

const char *nz(const char *s)
{
    return s ? s : "<NULL>";
}

bool is_localhost(const char *host)
{
    // Callers turn a match into a null node for getaddrinfo, which with AI_PASSIVE means the
    // wildcard addresses and without it the loopback addresses.
    return host && srv_ieq(host, "localhost");
}

// Copies host into out (HOST_MAX + 1 bytes), without its square brackets
// when it is "[...]"; true when the brackets were removed.
bool strip_brackets(const char *host, char *out)
{
    size_t n = strlen(host);
    // Example: "[::1]" becomes "::1"; a lone "[" or "[x" is copied unchanged, and "[]" gives an
    // empty text.
    bool bracketed = n >= 2 && host[0] == '[' && host[n - 1] == ']';
    if (bracketed) {
        host++;
        n -= 2;
    }
    if (n > HOST_MAX)
        n = HOST_MAX;
    memcpy(out, host, n);
    out[n] = 0;
    return bracketed;
}

// The resolver's error as a number and text: errno and its message for
// EAI_SYSTEM, else the resolver's code and gai_strerror.
struct gai_err {
    int num;
    std::string text;
};

gai_err gai_error(int rc, int saved_errno)
{
    // EAI_SYSTEM means the cause is in errno, which the caller captures right after the resolver
    // call.
    if (rc == EAI_SYSTEM)
        return {saved_errno, gdebug_errtext(saved_errno)};
    std::string t = gai_strerror(rc);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '.'))
        t.pop_back();
    if (t.empty())
        t = "No system message";
    return {rc, t};
}

void log_gai_failure(const char *fn, int rc, int saved_errno)
{
    gai_err e = gai_error(rc, saved_errno);
    gdebug_msg('N', 0, "%s: [%d] %s", fn, e.num, e.text.c_str());
}

void log_sys(int level, const char *text, int err)
{
    gdebug_msg('N', level, "%s [%d] %s", text, err, net_errstr(err));
}

// One resolver result at N2.
void log_addrinfo(const addrinfo *ai)
{
    if (!gdebug_enabled('N', 2))
        return;
    gdebug_msg('N', 2, " flags = %x, family=%d", (unsigned)ai->ai_flags, ai->ai_family);
    gdebug_msg('N', 2, " addr = (%d) %s", (int)ai->ai_addrlen, net_hex(ai->ai_addr, ai->ai_addrlen).c_str());
    if (ai->ai_canonname)
        gdebug_msg('N', 2, " canonname = %s", ai->ai_canonname);
}

// 0 for families other than IPv4 and IPv6, such as AF_UNIX; the memcpy avoids reading the generic
// sockaddr through another type.
int addr_port(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, sa, sizeof in);
        return ntohs(in.sin_port);
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, sa, sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return 0;
}

// The address text of sa (see net_peer_addr) into buf, or null after logging.
char *addr_text(const char *fn, const sockaddr *sa, socklen_t len, int flags, int *port, char *buf,
                size_t size)
{
    if (gdebug_enabled('N', 3))
        gdebug_msg('N', 3, "%s: family=%d, addr=(%d) %s", fn, sa->sa_family, (int)len,
                   net_hex(sa, len).c_str());
    if (port)
        *port = addr_port(sa);
    // With no buffer the result lives in the thread-local addr_buf and stays valid only until the
    // next such call on that thread.
    if (!buf) {
        buf = addr_buf;
        size = sizeof addr_buf;
    }
    if (size == 0)
        return nullptr;

    bool want_host = !(flags & NET_ADDR_NOHOST), want_serv = !(flags & NET_ADDR_NOSERV);
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    if (want_host || want_serv) {
        // The service is always numeric; the host is numeric only on request and is cut to its
        // first label unless NET_ADDR_FQDN is set.
        int ni = NI_NUMERICSERV;
        if (flags & NET_ADDR_NUMERIC)
            ni |= NI_NUMERICHOST;
        if (!(flags & NET_ADDR_FQDN))
            ni |= NI_NOFQDN;
        // An unwanted part is passed as null with length 0, which getnameinfo skips.
        int rc = getnameinfo(sa, len, want_host ? host : nullptr, want_host ? sizeof host : 0,
                             want_serv ? serv : nullptr, want_serv ? sizeof serv : 0, ni);
        if (rc != 0) {
            gai_err e = gai_error(rc, errno);
            gdebug_msg('N', 0, "%s: getnameinfo failed [%d] %s", fn, e.num, e.text.c_str());
            return nullptr;
        }
    }
    // A host text with a colon is an IPv6 address and gets brackets, so "::1" with port 80 becomes
    // "[::1]:80".
    bool brackets = want_host && strchr(host, ':') != nullptr;
    if (want_host && want_serv)
        snprintf(buf, size, brackets ? "[%s]:%s" : "%s:%s", host, serv);
    else if (want_host)
        snprintf(buf, size, brackets ? "[%s]" : "%s", host);
    else
        snprintf(buf, size, "%s", serv);
    return buf;
}

// A socket address read with getpeername or getsockname.
struct sock_address {
    sockaddr_storage ss;
    // getpeername and getsockname read len as the room available and write back the real length,
    // so it starts at the full storage size.
    socklen_t len = sizeof ss;
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
};

// A monotonic clock keeps the deadline unaffected by changes to the wall clock.
int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Connects the non-blocking socket s, waiting at most timeout_ms. 0, or the
// error number (ETIMEDOUT when the time ran out).
int connect_bounded(int s, const sockaddr *sa, socklen_t len, int timeout_ms)
{
    if (connect(s, sa, len) == 0)
        return 0;
    // On a non-blocking socket an interrupted connect still goes on in the background, so EINTR is
    // waited out like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{s, POLLOUT, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // poll returns 0 on its own timeout; the loop then finds left <= 0 and returns ETIMEDOUT.
        if (r == 0)
            continue; // the deadline check above ends the wait
        int err = 0;
        socklen_t l = sizeof err;
        // SO_ERROR holds the outcome of the background connect: 0 means connected, otherwise the
        // connect error.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l) < 0)
            return errno;
        return err;
    }
}

int set_blocking(int s)
{
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return errno;
    return 0;
}

bool is_v4mapped(const sockaddr *sa, sockaddr_in *out)
{
    if (sa->sa_family != AF_INET6)
        return false;
    sockaddr_in6 in6;
    memcpy(&in6, sa, sizeof in6);
    // Only ::ffff:a.b.c.d qualifies; its last 4 bytes are the IPv4 address, copied with the port
    // into out.
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        return false;
    if (out) {
        memset(out, 0, sizeof *out);
        out->sin_family = AF_INET;
        out->sin_port = in6.sin6_port;
        memcpy(&out->sin_addr, &in6.sin6_addr.s6_addr[12], 4);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- start, errors

int net_startup()
{
    // Always returns 0; nothing is set up beyond the count.
    if (startup_count.fetch_add(1) == 0)
        gdebug_msg('N', 2, "net_startup: sockets initialized");
    return 0;
}

std::string net_hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // Longer inputs show only their first 64 bytes, so the result is at most 128 characters.
    if (size > HEX_MAX)
        size = HEX_MAX;
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const char *net_errstr(int err)
{
    std::string t = gdebug_errtext(err);
    snprintf(err_buf, sizeof err_buf, "%s", t.c_str());
    return err_buf;
}

// ---------------------------------------------------------------- listen sockets

int net_setup_listen(const char *host, const char *service, int flags)
{
    gdebug_msg('N', 2, "net_setup_listen(%s,%s,%d)", nz(host), nz(service), flags);

    char hostbuf[HOST_MAX + 1];
    const char *h = nullptr;
    // A null host or "localhost" listens on the wildcard addresses, because AI_PASSIVE is set and
    // the node is null.
    if (host && !is_localhost(host)) {
        strip_brackets(host, hostbuf);
        h = hostbuf;
    }
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    // NET_LISTEN_IPV6 wins when both family flags are set.
    hints.ai_family = (flags & NET_LISTEN_IPV6) ? AF_INET6 : (flags & NET_LISTEN_IPV4) ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(h, service, &hints, &res);
    if (rc != 0) {
        log_gai_failure("net_setup_listen", rc, errno);
        if (h)
            gdebug_msg('N', 0, "net_setup_listen: unable to resolve host or service %s:%s", h, nz(service));
        else
            gdebug_msg('N', 0, "net_setup_listen: unable to resolve service %s", nz(service));
        return -1;
    }

    int s = -1, last_err = 0;
    // The first address that binds is used; the rest of the list is not tried.
    for (const addrinfo *ai = res; ai && s < 0; ai = ai->ai_next) {
        log_addrinfo(ai);
        int t = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (t < 0) {
            last_err = errno;
            log_sys(2, "net_setup_listen: socket() failed", last_err);
            continue;
        }
        int one = 1;
        // A failure here is logged but binding still goes ahead.
        if (setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
            log_sys(0, "net_setup_listen: unable to set SO_REUSEADDR", errno);
        if (ai->ai_family == AF_INET6) {
            // IPV6_V6ONLY is set either way, so the system default does not decide whether IPv4
            // clients reach an IPv6 socket.
            int v6only = (flags & NET_LISTEN_V6ONLY) ? 1 : 0;
            if (setsockopt(t, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0)
                log_sys(0, "net_setup_listen: unable to set IPV6_V6ONLY", errno);
        }
        if (bind(t, ai->ai_addr, ai->ai_addrlen) < 0) {
            last_err = errno;
            log_sys(2, "net_setup_listen: bind failed", last_err);
            close(t);
            continue;
        }
        s = t;
    }
    freeaddrinfo(res);

    if (s < 0) {
        if (last_err) {
            // A family or protocol the system does not support is logged only at level 2; any
            // other last error is logged at level 0.
            int level = (last_err == EAFNOSUPPORT || last_err == EPROTONOSUPPORT) ? 2 : 0;
            log_sys(level, "net_setup_listen: unable to setup listen socket", last_err);
        } else {
            gdebug_msg('N', 0,
                       "net_setup_listen: unable to setup listen socket, no suitable address available");
        }
        return -1;
    }
    if (listen(s, LISTEN_BACKLOG) < 0) {
        log_sys(0, "net_setup_listen: unable to setup listen queue", errno);
        close(s);
        return -1;
    }
    return s;
}

int net_shutdown_listen(int sock)
{
    if (sock < 0)
        return 0;
    // The address is read only for the level 2 trace; a getsockname failure does not stop the
    // close.
    sock_address a;
    if (getsockname(sock, a.sa(), &a.len) < 0) {
        log_sys(0, "net_shutdown_listen: getsockname failed", errno);
    } else if (gdebug_enabled('N', 2)) {
        char text[ADDR_TEXT_SZ];
        if (addr_text("net_shutdown_listen", a.sa(), a.len, NET_ADDR_NUMERIC, nullptr, text, sizeof text))
            gdebug_msg('N', 2, "net_shutdown_listen(%s)", text);
    }
    // Wakes a thread that still waits on the socket; a failure changes nothing.
    shutdown(sock, SHUT_RDWR);
    // EINTR counts as success, as net_disconnect explains.
    if (close(sock) < 0 && errno != EINTR) {
        log_sys(0, "net_shutdown_listen: unable to close socket", errno);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- connecting

int net_connect(const char *address, const char *default_service, int timeout_ms)
{
    // A null address goes on as a null host, which resolves to the loopback addresses.
    if (!address)
        return net_connect_remote(nullptr, default_service, timeout_ms);
    char host[HOST_MAX + 1];
    const char *service = default_service;
    size_t n = strlen(address);
    const char *close_bracket = address[0] == '[' ? strchr(address, ']') : nullptr;
    const char *colon = strchr(address, ':');
    // "[::1]:80" gives host ::1 and service 80; "[::1]" or "[::1]:" keeps default_service;
    // "[::1]x" falls to the last branch and is taken whole.
    if (close_bracket && (close_bracket[1] == 0 || close_bracket[1] == ':')) {
        // "[ipv6]" or "[ipv6]:service"
        n = (size_t)(close_bracket - address - 1);
        if (n > HOST_MAX)
            n = HOST_MAX;
        memcpy(host, address + 1, n);
        host[n] = 0;
        if (close_bracket[1] == ':' && close_bracket[2])
            service = close_bracket + 2;
    } else if (!close_bracket && colon && !strchr(colon + 1, ':')) {
        // "host:service" (an address with more colons is an IPv6 host alone)
        n = (size_t)(colon - address);
        if (n > HOST_MAX)
            n = HOST_MAX;
        memcpy(host, address, n);
        host[n] = 0;
        if (colon[1])
            service = colon + 1;
    } else {
        if (n > HOST_MAX)
            n = HOST_MAX;
        memcpy(host, address, n);
        host[n] = 0;
    }
    return net_connect_remote(host, service, timeout_ms);
}

int net_connect_remote(const char *host, const char *service, int timeout_ms)
{
    gdebug_msg('N', 2, "net_connect_remote(%s,%s)", nz(host), nz(service));
    // A zero or negative timeout uses the default; each address tried gets the whole timeout.
    if (timeout_ms <= 0)
        timeout_ms = NET_CONNECT_TIMEOUT_MS;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char hostbuf[HOST_MAX + 1];
    const char *h = nullptr;
    if (host && !is_localhost(host)) {
        strip_brackets(host, hostbuf);
        h = hostbuf;
    }
    addrinfo *res = nullptr;
    int rc = getaddrinfo(h, service, &hints, &res);
    if (rc != 0) {
        log_gai_failure("net_connect_remote", rc, errno);
        gdebug_msg('N', 0, "net_connect_remote: unable to resolve host or service %s:%s", nz(host),
                   nz(service));
        return -1;
    }

    int s = -1, last_err = 0;
    for (const addrinfo *ai = res; ai && s < 0; ai = ai->ai_next) {
        // Non-blocking only so connect_bounded can limit the wait; set_blocking clears it before
        // the socket is returned.
        int t = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (t < 0) {
            last_err = errno;
            log_sys(2, "net_connect_remote: socket() failed", last_err);
            continue;
        }
        int err = connect_bounded(t, ai->ai_addr, ai->ai_addrlen, timeout_ms);
        if (err) {
            last_err = err;
            log_sys(2, "net_connect_remote: connect() failed", err);
            close(t);
            continue;
        }
        // Callers get a blocking socket; if that cannot be set, the next address is tried.
        if ((err = set_blocking(t)) != 0) {
            last_err = err;
            log_sys(2, "net_connect_remote: fcntl() failed", err);
            close(t);
            continue;
        }
        s = t;
    }
    freeaddrinfo(res);

    if (s < 0) {
        if (last_err)
            log_sys(0, "net_connect_remote: unable to connect", last_err);
        else
            gdebug_msg('N', 0, "net_connect_remote: unable to connect, no suitable address available");
        return -1;
    }
    int one = 1;
    // Failing to set TCP_NODELAY is logged, but the connected socket is still returned.
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        log_sys(0, "net_connect_remote: unable to set TCP_NODELAY", errno);
    return s;
}

int net_disconnect(int sock)
{
    if (sock < 0)
        return 0;
    // Linux releases the descriptor even when close is interrupted.
    if (close(sock) < 0 && errno != EINTR) {
        log_sys(0, "net_disconnect: unable to close socket", errno);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- resolving

net_addr *net_getaddrinfo(const char *host, const char *service, int flags)
{
    gdebug_msg('N', 2, "net_getaddrinfo(%s,%s)", nz(host), nz(service));

    char hostbuf[HOST_MAX + 1];
    const char *h = host;
    // A bracketed host forces a numeric IPv6 lookup; "[x" without a closing bracket is passed on
    // as written.
    if (host && host[0] == '[') {
        if (strip_brackets(host, hostbuf)) {
            flags |= NET_GAI_IPV6 | NET_GAI_NUMERICHOST;
            h = hostbuf;
        }
    }
    // An empty service counts as none.
    const char *serv = service && service[0] ? service : nullptr;
    // getaddrinfo refuses a null node with a null service, so "0" stands in when both are missing;
    // a null node without AI_PASSIVE resolves to the loopback addresses.
    if (!h || is_localhost(h)) {
        h = nullptr;
        if (!serv)
            serv = "0";
    }
    addrinfo hints{};
    hints.ai_family = (flags & NET_GAI_IPV6) ? AF_INET6 : (flags & NET_GAI_IPV4) ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (flags & NET_GAI_NUMERICHOST)
        hints.ai_flags |= AI_NUMERICHOST;
    if (flags & NET_GAI_NUMERICSERV)
        hints.ai_flags |= AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(h, serv, &hints, &res);
    if (rc != 0) {
        log_gai_failure("net_getaddrinfo", rc, errno);
        gdebug_msg('N', 0, "net_getaddrinfo: unable to resolve host or service %s:%s", nz(host), nz(service));
        return nullptr;
    }

    // tail always points at the link to fill next, so elements keep the resolver's order.
    net_addr *list = nullptr, **tail = &list;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        log_addrinfo(ai);
        net_addr *e = new (std::nothrow) net_addr;
        // The address is copied because freeaddrinfo releases res. On any allocation failure
        // everything built so far is freed and null is returned.
        void *copy = e ? malloc(ai->ai_addrlen) : nullptr;
        if (!copy) {
            gdebug_msg('N', 0, "net_getaddrinfo: memory allocation failed [%d] L%d",
                       e ? (int)ai->ai_addrlen : (int)sizeof(net_addr), __LINE__);
            delete e;
            net_addr_list_free(list);
            freeaddrinfo(res);
            return nullptr;
        }
        memcpy(copy, ai->ai_addr, ai->ai_addrlen);
        e->addrlen = (int)ai->ai_addrlen;
        e->addr = static_cast<sockaddr *>(copy);
        *tail = e;
        tail = &e->next;
    }
    freeaddrinfo(res);
    return list;
}

void net_addr_list_free(net_addr *list)
{
    while (list) {
        net_addr *next = list->next;
        // addr came from malloc and the node from new, so each is released with its own
        // counterpart.
        free(list->addr);
        delete list;
        list = next;
    }
}

void net_addr_list_print(int cat, int level, const net_addr *list)
{
    if (!gdebug_enabled(cat, level))
        return;
    int i = 1;
    for (const net_addr *e = list; e; e = e->next, i++) {
        char text[ADDR_TEXT_SZ];
        // An entry whose text cannot be made is skipped, but the numbering still counts it.
        if (addr_text("addrinfo", e->addr, (socklen_t)e->addrlen, NET_ADDR_NUMERIC, nullptr, text,
                      sizeof text))
            gdebug_msg(cat, level, " [%d] %s", i, text);
    }
}

// ---------------------------------------------------------------- addresses as text

char *net_peer_addr(int sock, int flags, int *port, char *buf, size_t size)
{
    sock_address a;
    if (getpeername(sock, a.sa(), &a.len) < 0) {
        int err = errno;
        // With NET_ADDR_QUIET_NOTCONN an unconnected socket returns null without logging and sets
        // *port to 1.
        if ((flags & NET_ADDR_QUIET_NOTCONN) && err == ENOTCONN) {
            if (port)
                *port = 1;
            return nullptr;
        }
        log_sys(0, "net_peer_addr: getpeername failed", err);
        return nullptr;
    }
    return addr_text("net_peer_addr", a.sa(), a.len, flags, port, buf, size);
}

char *net_local_addr(int sock, int flags, int *port, char *buf, size_t size)
{
    sock_address a;
    if (getsockname(sock, a.sa(), &a.len) < 0) {
        log_sys(0, "net_local_addr: getsockname failed", errno);
        return nullptr;
    }
    return addr_text("net_local_addr", a.sa(), a.len, flags, port, buf, size);
}

int net_peer_sockaddr(int sock, void *buf, socklen_t size, socklen_t *len)
{
    sock_address a;
    if (getpeername(sock, a.sa(), &a.len) < 0) {
        log_sys(0, "net_peer_sockaddr: getpeername failed", errno);
        return -1;
    }
    // A buffer too small for the address gives -1 without logging; otherwise the address family is
    // returned.
    if (a.len > size)
        return -1;
    memcpy(buf, &a.ss, a.len);
    if (len)
        *len = a.len;
    return a.sa()->sa_family;
}

// ---------------------------------------------------------------- comparing

int hostaddr_cmp(const sockaddr *a, const sockaddr *b, int prefix, uint32_t ipv4mask)
{
    // Addresses of different families order by family number and never compare equal.
    if (a->sa_family != b->sa_family)
        return a->sa_family < b->sa_family ? -1 : 1;

    if (a->sa_family == AF_INET) {
        uint32_t mask = ipv4mask;
        if (mask == 0)
            mask = prefix >= 1 && prefix <= 31 ? ~uint32_t{0} << (32 - prefix) : ~uint32_t{0};
        sockaddr_in x, y;
        memcpy(&x, a, sizeof x);
        memcpy(&y, b, sizeof y);
        uint32_t xv = ntohl(x.sin_addr.s_addr) & mask, yv = ntohl(y.sin_addr.s_addr) & mask;
        if (gdebug_enabled('N', 2)) {
            gdebug_msg('N', 2, "hostaddr_cmp(ipv4/%x)", mask);
            gdebug_msg('N', 2, "x = %08x", xv);
            gdebug_msg('N', 2, "y = %08x", yv);
        }
        return xv < yv ? -1 : xv > yv ? 1 : 0;
    }

    if (a->sa_family == AF_INET6) {
        // Out-of-range prefixes, including 0, compare all 128 bits.
        int bits = prefix >= 1 && prefix <= 128 ? prefix : 128;
        sockaddr_in6 x, y;
        memcpy(&x, a, sizeof x);
        memcpy(&y, b, sizeof y);
        const unsigned char *xb = x.sin6_addr.s6_addr, *yb = y.sin6_addr.s6_addr;
        // Whole bytes are compared first, then the top rest bits of the next byte. Example: prefix
        // 60 gives 7 bytes and a mask of 0xf0 on byte 7.
        int bytes = bits / 8, rest = bits % 8;
        if (gdebug_enabled('N', 2)) {
            gdebug_msg('N', 2, "hostaddr_cmp(ipv6/%d)", bits);
            gdebug_msg('N', 2, "x = %s", net_hex(xb, 16).c_str());
            gdebug_msg('N', 2, "y = %s", net_hex(yb, 16).c_str());
            if (bytes < 16)
                gdebug_msg('N', 2, "o = %d (m=%d)", bytes, rest);
        }
        int r = memcmp(xb, yb, (size_t)bytes);
        if (r != 0)
            return r < 0 ? -1 : 1;
        if (rest) {
            unsigned m = (0xffu << (8 - rest)) & 0xffu;
            unsigned xv = xb[bytes] & m, yv = yb[bytes] & m;
            return xv < yv ? -1 : xv > yv ? 1 : 0;
        }
        return 0;
    }

    // Only IPv4 and IPv6 are comparable; anything else ends the process.
    srv_assert_failed("unsupported sa_family", __FILE__, __LINE__);
}

int net_addr_list_match(const net_addr *list, const sockaddr *peer, int prefix, uint32_t ipv4mask)
{
    // The peer as the other IP family would see it, made once.
    sockaddr_in peer4{};
    sockaddr_in6 peer6{};
    bool have4 = false, have6 = false;
    // A local-socket peer counts as loopback in both families.
    if (peer->sa_family == AF_UNIX) {
        peer4.sin_family = AF_INET;
        peer4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer6.sin6_family = AF_INET6;
        peer6.sin6_addr = in6addr_loopback;
        have4 = have6 = true;
    } else if (is_v4mapped(peer, &peer4)) {
        have4 = true;
    } else if (peer->sa_family == AF_INET) {
        memcpy(&peer4, peer, sizeof peer4);
        peer6.sin6_family = AF_INET6;
        peer6.sin6_port = peer4.sin_port;
        // Bytes 0..9 stay zero from the {} initializer, so this builds ::ffff: followed by the
        // IPv4 address.
        peer6.sin6_addr.s6_addr[10] = 0xff;
        peer6.sin6_addr.s6_addr[11] = 0xff;
        memcpy(&peer6.sin6_addr.s6_addr[12], &peer4.sin_addr, 4);
        have6 = true;
    }

    for (const net_addr *e = list; e; e = e->next) {
        if (!e->addr)
            continue;
        const sockaddr *p = peer;
        if (e->addr->sa_family == AF_INET) {
            if (have4)
                p = reinterpret_cast<const sockaddr *>(&peer4);
        } else if (e->addr->sa_family == AF_INET6) {
            // An IPv4 peer meets IPv6 elements only as an IPv4-mapped address.
            if (have6 && (peer->sa_family == AF_UNIX || is_v4mapped(e->addr, nullptr)))
                p = reinterpret_cast<const sockaddr *>(&peer6);
        } else {
            // Skipping other families keeps hostaddr_cmp from reaching its assertion.
            continue; // only IP addresses are compared
        }
        // Without a converted form p stays the original peer; a family mismatch then compares
        // unequal, and no match is found.
        if (hostaddr_cmp(e->addr, p, prefix, ipv4mask) == 0)
            return 1;
    }
    return 0;
}
