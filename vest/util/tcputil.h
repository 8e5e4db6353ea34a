// Network utilities: listen sockets, blocking connects, closing, name
// resolution, socket addresses as text and address comparison under a
// network prefix or mask. Every function logs its failures (category N) and
// reports them by -1 or null; none keeps state between calls.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A resolved address: one element of a singly linked list, freed with
// net_addr_list_free.
struct net_addr {
    int addrlen = 0;
    sockaddr *addr = nullptr; // owned copy of addrlen bytes
    net_addr *next = nullptr;
};

// net_setup_listen flags.
enum : int { NET_LISTEN_IPV4 = 0x1, NET_LISTEN_IPV6 = 0x2, NET_LISTEN_V6ONLY = 0x4 };

// net_getaddrinfo flags.
enum : int {
    NET_GAI_IPV4 = 0x1,
    NET_GAI_IPV6 = 0x2,
    NET_GAI_NUMERICHOST = 0x4,
    NET_GAI_NUMERICSERV = 0x8,
};

// Address text flags (net_peer_addr, net_local_addr).
enum : int {
    NET_ADDR_NUMERIC = 0x1,        // numeric host, no name look-up
    NET_ADDR_NOHOST = 0x2,         // omit the host
    NET_ADDR_NOSERV = 0x4,         // omit the port
    NET_ADDR_FQDN = 0x8,           // fully qualified host names
    NET_ADDR_QUIET_NOTCONN = 0x10, // net_peer_addr: silent when not connected
};

// Default bound of a blocking connect, in milliseconds.
constexpr int NET_CONNECT_TIMEOUT_MS = 30000;

// Reference-counted start of the socket layer (nothing to set up on Linux);
// returns 0.
int net_startup();

// The system's message for an error number in a per-thread buffer, without
// trailing white space and full stops ("No system message" when there is none).
const char *net_errstr(int err);

// Up to 64 bytes as hexadecimal pairs, for traces of raw addresses.
std::string net_hex(const void *data, size_t size);

// A bound TCP socket listening on host (null, "localhost": all local
// addresses; "[addr]": addr) and service, flags NET_LISTEN_*. Returns the
// socket or -1.
int net_setup_listen(const char *host, const char *service, int flags);
// Closes a listen socket (-1 is ignored). 0, or -1 when the close failed.
int net_shutdown_listen(int sock);

// Connects to "host:service", "[ipv6]:service", "[ipv6]" or a host alone
// (an IPv6 address without brackets counts as a host alone), the last two
// with default_service. See net_connect_remote for timeout_ms.
int net_connect(const char *address, const char *default_service, int timeout_ms = NET_CONNECT_TIMEOUT_MS);
// A connected, blocking TCP socket to host ("localhost" or null: the loopback
// addresses; "[addr]": addr) and service, trying each resolved address in turn. Each connect
// that has not completed within timeout_ms milliseconds (<= 0: the default)
// fails with ETIMEDOUT. Returns the socket or -1.
int net_connect_remote(const char *host, const char *service, int timeout_ms = NET_CONNECT_TIMEOUT_MS);
// Closes a socket (-1 is ignored). 0, or -1 when the close failed.
int net_disconnect(int sock);

// Resolves host ("[addr]" is numeric IPv6; "localhost" or null: the loopback
// addresses) and service (null or empty: none) into a list, flags NET_GAI_*.
// Returns the list or null.
net_addr *net_getaddrinfo(const char *host, const char *service, int flags);
void net_addr_list_free(net_addr *list);
// Logs " [n] address" per element when category cat is enabled at level.
void net_addr_list_print(int cat, int level, const net_addr *list);

// The peer's (net_peer_addr) or the socket's own (net_local_addr) address as
// text, flags NET_ADDR_*: the host ("[host]" when it contains ":"), then ":"
// and the port unless NET_ADDR_NOHOST or NET_ADDR_NOSERV is given (then the
// port alone or the host alone), cut to size. The port in host byte order
// goes to *port (0 for families other than IPv4 and IPv6; may be null).
// buf null: a per-thread buffer. Returns the text or null.
char *net_peer_addr(int sock, int flags, int *port, char *buf, size_t size);
char *net_local_addr(int sock, int flags, int *port, char *buf, size_t size);
// Copies the peer's socket address into buf; the family, or -1.
int net_peer_sockaddr(int sock, void *buf, socklen_t size, socklen_t *len);

// Compares a and b under prefix bits (IPv6; IPv4 when ipv4mask is 0) or
// ipv4mask: -1, 0 or 1; different families order by family number. Both must
// be IPv4 or IPv6 when their families are equal.
int hostaddr_cmp(const sockaddr *a, const sockaddr *b, int prefix, uint32_t ipv4mask);
// 1 when an element of list matches peer under prefix bits or ipv4mask, else
// 0. IPv4 elements match IPv4-mapped IPv6 peers (and IPv4-mapped elements
// IPv4 peers) under the same prefix or mask; a local (AF_UNIX) peer counts as
// 127.0.0.1 and ::1. peer must hold a whole address of its family.
int net_addr_list_match(const net_addr *list, const sockaddr *peer, int prefix, uint32_t ipv4mask);
