// Network utilities: address comparison and matching, resolution, address
// text, listen sockets and bounded connects on the loopback addresses.
#include "vest/util/tcputil.h"

#include <netinet/tcp.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "net_testutil.h"

namespace {

using nettest::addr;
using nettest::LogCapture;

// Closes its sockets at the end of a test.
struct Sockets {
    // Descriptors handed to add; only non-negative ones are kept, so the -1 of a failed call can
    // be passed through without the destructor closing it.
    std::vector<int> fds;
    // Returns its argument unchanged so it can wrap a socket-making call inline; the caller still
    // checks the value itself with ASSERT_GE.
    int add(int s)
    {
        if (s >= 0)
            fds.push_back(s);
        return s;
    }
    // Runs at the end of the test's scope, so every recorded socket is closed even when a failed
    // ASSERT returns from the test body early.
    ~Sockets()
    {
        for (int s : fds)
            close(s);
    }
};

// A list made of numeric addresses (each resolved on its own and chained).
struct List {
    // First element of the chain, or null when no host was given or none resolved; owned here and
    // freed by the destructor.
    net_addr *head = nullptr;
    // Each host is resolved on its own with a numeric-only lookup; a given service sets the port
    // of every element, and without one no port is asked for.
    explicit List(std::initializer_list<const char *> hosts, const char *service = nullptr)
    {
        // tail always points at the link to be filled next: first at head, later at the next field
        // of the last element so far.
        net_addr **tail = &head;
        for (const char *h : hosts) {
            *tail = net_getaddrinfo(h, service, NET_GAI_NUMERICHOST);
            // A failed lookup records a failure naming the host but leaves *tail null, so the walk
            // below does nothing and the next host fills the same link.
            EXPECT_NE(*tail, nullptr) << h;
            // One lookup may return a chain of several elements; walking to its end appends the
            // next host after all of them instead of overwriting any.
            while (*tail)
                tail = &(*tail)->next;
        }
    }
    // Frees from head onward, which includes the elements appended from later hosts, so the chain
    // must not be shared with another owner.
    ~List() { net_addr_list_free(head); }
    // Copying is deleted so no two objects free the same chain.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
};

// Reads back the family the socket is bound with through getsockname; sockaddr_storage fits any
// family, and a failed call gives -1.
int family_of(int s)
{
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    return getsockname(s, reinterpret_cast<sockaddr *>(&ss), &l) == 0 ? ss.ss_family : -1;
}

// Reads an integer option: -1 is only the starting value, and -2 marks a failed getsockopt, so a
// failure cannot pass for an option value of 0 or 1.
int int_option(int s, int level, int name)
{
    int v = -1;
    socklen_t l = sizeof v;
    return getsockopt(s, level, name, &v, &l) == 0 ? v : -2;
}

// ---------------------------------------------------------------- start, errors

TEST(TcputilStartup, CountedNoOp)
{
    // The bound is at most one line and not exactly one, because an earlier test in the same
    // process may already have made the first call.
    LogCapture log("N2");
    EXPECT_EQ(net_startup(), 0);
    EXPECT_EQ(net_startup(), 0);
    // Only the first call of the process logs.
    EXPECT_LE(log.count("N2: net_startup: sockets initialized"), 1) << log.text();
}

TEST(TcputilErrstr, SystemText)
{
    EXPECT_STREQ(net_errstr(ENOENT), "No such file or directory");
    EXPECT_STREQ(net_errstr(EADDRINUSE), "Address already in use");
    const char *a = net_errstr(ECONNREFUSED);
    // Both calls return the same pointer, so the ETIMEDOUT text overwrites the ECONNREFUSED one
    // and a is read only after the second call.
    EXPECT_EQ(a, net_errstr(ETIMEDOUT)); // one buffer per thread
    EXPECT_STREQ(a, "Connection timed out");
}

// ---------------------------------------------------------------- comparing

struct cmp_case {
    // Addresses in the text forms nettest::addr takes, "unix" among them.
    const char *a, *b;
    int prefix;
    // A nonzero mask takes the place of the prefix, as the /32 row with mask 0xffffff00 shows;
    // result is the expected -1, 0 or 1.
    uint32_t mask;
    int result;
};

TEST(TcputilHostaddrCmp, Table)
{
    // Worked rows: 192.168.1.x against 192.168.2.x at /23 covers the first seven bits of the third
    // octet, 0000000 against 0000001, so -1; at /16 they agree. In the /57 rows the fourth group
    // 0x0200 against 0x027f agrees in its first nine bits, 000000100 each, while 0x0280 has
    // 000000101 there, so -1.
    const cmp_case cases[] = {
        {"192.168.1.77", "192.168.1.1", 24, 0, 0},
        {"192.168.1.77", "192.168.1.1", 32, 0, 1},
        {"192.168.1.1", "192.168.1.77", 32, 0, -1},
        {"192.168.1.77", "192.168.1.1", 0, 0, 1},  // no prefix: all 32 bits
        {"192.168.1.77", "192.168.1.1", 33, 0, 1}, // out of range: all 32 bits
        {"192.168.1.77", "192.168.1.1", -1, 0, 1},
        {"192.168.1.77", "192.168.2.1", 16, 0, 0},
        {"192.168.1.77", "192.168.2.1", 23, 0, -1},
        {"192.168.1.77", "192.168.2.1", 1, 0, 0},
        {"10.0.0.1", "138.0.0.1", 1, 0, -1},
        {"192.168.1.77", "192.168.1.1", 32, 0xffffff00, 0}, // the mask wins over the prefix
        {"10.1.2.3", "10.9.2.3", 0, 0xff00ffff, 0},         // a mask need not be contiguous
        {"10.1.2.3", "10.9.2.4", 0, 0xff00ffff, -1},
        {"10.1.2.3", "10.1.2.3", 0, 0, 0},
        {"255.255.255.255", "0.0.0.0", 0, 0, 1}, // compared unsigned
        {"::1", "::1", 0, 0, 0},
        {"::1", "::2", 128, 0, -1},
        {"::1", "::2", 127, 0, -1}, // ...01 and ...10 differ before the last bit
        {"::1", "::3", 127, 0, -1},
        {"::2", "::3", 127, 0, 0},
        {"::1", "::2", 129, 0, -1}, // out of range: 128
        {"2001:db8:1:200::", "2001:db8:1:27f::", 57, 0, 0},
        {"2001:db8:1:200::", "2001:db8:1:280::", 57, 0, -1},
        {"2001:db8:1:280::", "2001:db8:1:200::", 57, 0, 1},
        {"2001:db8:1:200::", "2001:db8:1:280::", 56, 0, 0},
        {"2001:db8:1:200::", "2001:db8:1:27f::", 64, 0, -1},
        {"2001:db8::", "2001:db9::", 31, 0, 0},
        {"2001:db8::", "2001:db9::", 32, 0, -1},
        {"fe80::1", "fe80::1", 0, 0xff000000, 0}, // IPv6 ignores the IPv4 mask
        {"10.1.2.3", "::1", 0, 0, -1},            // AF_INET before AF_INET6
        {"::1", "10.1.2.3", 0, 0, 1},
        {"::ffff:10.1.2.3", "10.1.2.3", 0, 0, 1}, // a mapped address is IPv6 here
        {"unix", "127.0.0.1", 0, 0, -1},          // AF_UNIX before AF_INET
        {"::1", "unix", 128, 0, 1},
    };
    // SCOPED_TRACE names both addresses and the prefix, so a failing row can be told from the
    // others.
    for (const cmp_case &t : cases) {
        SCOPED_TRACE(std::string(t.a) + " " + t.b + " /" + std::to_string(t.prefix));
        addr a(t.a), b(t.b);
        EXPECT_EQ(hostaddr_cmp(a.sa(), b.sa(), t.prefix, t.mask), t.result);
    }
}

// The IPv4 /24 call is traced with a mask rather than a prefix, and both of its values are logged
// identically although the inputs differ in the last octet; the IPv6 pair is logged as given, plus
// one further line; prefix 0 on IPv6 is traced as /128.
TEST(TcputilHostaddrCmp, Traces)
{
    LogCapture log("N2");
    addr a("192.168.1.77"), b("192.168.1.1");
    EXPECT_EQ(hostaddr_cmp(a.sa(), b.sa(), 24, 0), 0);
    addr c("2001:db8:1:200::"), d("2001:db8:1:27f::");
    EXPECT_EQ(hostaddr_cmp(c.sa(), d.sa(), 57, 0), 0);
    EXPECT_EQ(hostaddr_cmp(c.sa(), c.sa(), 0, 0), 0);
    std::vector<std::string> want = {
        "N2: hostaddr_cmp(ipv4/ffffff00)",
        "N2: x = c0a80100",
        "N2: y = c0a80100",
        "N2: hostaddr_cmp(ipv6/57)",
        "N2: x = 20010db8000102000000000000000000",
        "N2: y = 20010db80001027f0000000000000000",
        "N2: o = 7 (m=1)",
        "N2: hostaddr_cmp(ipv6/128)",
        "N2: x = 20010db8000102000000000000000000",
        "N2: y = 20010db8000102000000000000000000",
    };
    EXPECT_EQ(log.lines(), want);
}

// On Linux AF_UNSPEC is 0, AF_UNIX 1, AF_INET 2, AF_INET6 10 and AF_PACKET 17, so 2 against 0
// gives 1, 17 against 10 gives 1 and 1 against 10 gives -1.
TEST(TcputilHostaddrCmp, OtherFamiliesNeverAssert)
{
    // Different families order by family number; no rule/peer combination
    // reaches the unsupported-family check.
    sockaddr_storage unspec{}, packet{};
    unspec.ss_family = AF_UNSPEC;
    packet.ss_family = AF_PACKET;
    addr v4("10.1.2.3"), v6("::1"), un("unix");
    auto sa = [](const sockaddr_storage &s) { return reinterpret_cast<const sockaddr *>(&s); };
    EXPECT_EQ(hostaddr_cmp(v4.sa(), sa(unspec), 0, 0), 1);
    EXPECT_EQ(hostaddr_cmp(sa(packet), v6.sa(), 0, 0), 1);
    EXPECT_EQ(hostaddr_cmp(un.sa(), v6.sa(), 0, 0), -1);
}

// A rule list resolved numerically and chained, the connecting peer, and 1 expected for a match, 0
// for none.
struct match_case {
    std::vector<const char *> list;
    const char *peer;
    int prefix;
    uint32_t mask;
    int result;
};

TEST(TcputilListMatch, Table)
{
    const match_case cases[] = {
        // exact and under a prefix or mask
        {{"10.1.2.3"}, "10.1.2.3", 0, 0, 1},
        {{"10.1.2.3"}, "10.1.2.4", 0, 0, 0},
        {{"10.0.0.0"}, "10.200.1.1", 8, 0, 1},
        {{"10.0.0.0"}, "10.200.1.1", 16, 0, 0},
        {{"10.0.0.0"}, "10.200.1.1", 0, 0xff000000, 1},
        {{"10.0.0.0"}, "11.0.0.0", 0, 0xff000000, 0},
        {{"10.9.9.9", "10.1.2.3"}, "10.1.2.3", 0, 0, 1}, // any element
        {{"2001:db8::"}, "2001:db8:0:7f::1", 57, 0, 1},
        {{"2001:db8::"}, "2001:db8:0:80::1", 57, 0, 0},
        // IPv4 elements and IPv4-mapped peers
        {{"10.1.2.3"}, "::ffff:10.1.2.3", 0, 0, 1},
        {{"10.1.2.3"}, "::ffff:10.1.2.4", 0, 0, 0},
        {{"10.1.2.0"}, "::ffff:10.1.2.77", 24, 0, 1},
        {{"10.1.2.0"}, "::ffff:10.1.3.77", 24, 0, 0},
        {{"10.0.0.0"}, "::ffff:10.1.2.3", 0, 0xffff0000, 0},
        {{"10.1.0.0"}, "::ffff:10.1.2.3", 0, 0xffff0000, 1},
        {{"127.0.0.1"}, "::ffff:127.0.0.1", 0, 0, 1},
        // IPv4-mapped elements and IPv4 peers
        {{"::ffff:10.1.2.3"}, "10.1.2.3", 0, 0, 1},
        {{"::ffff:10.1.2.0"}, "10.1.2.200", 120, 0, 1},
        {{"::ffff:10.1.2.0"}, "10.1.3.200", 120, 0, 0},
        // local (AF_UNIX) peers count as 127.0.0.1 and ::1
        {{"127.0.0.1"}, "unix", 0, 0, 1},
        {{"::1"}, "unix", 0, 0, 1},
        {{"127.0.0.0"}, "unix", 8, 0, 1},
        {{"127.0.0.0"}, "unix", 0, 0xff000000, 1},
        {{"10.1.2.3"}, "unix", 0, 0, 0},
        {{"2001:db8::1"}, "unix", 0, 0, 0},
        // other families: no match, no assertion
        {{"2001:db8::1"}, "10.1.2.3", 0, 0, 0},
        {{"10.1.2.3"}, "2001:db8::1", 0, 0, 0},
        {{"0.0.0.0"}, "::", 1, 0, 0},
    };
    // The list is built inline here; a failed lookup ends the whole test through ASSERT_NE before
    // tail is moved past a null link.
    for (const match_case &t : cases) {
        std::string trace = std::string(t.peer) + " in";
        for (const char *h : t.list)
            trace += std::string(" ") + h;
        SCOPED_TRACE(trace + " /" + std::to_string(t.prefix));
        net_addr *head = nullptr, **tail = &head;
        for (const char *h : t.list) {
            *tail = net_getaddrinfo(h, nullptr, NET_GAI_NUMERICHOST);
            ASSERT_NE(*tail, nullptr);
            tail = &(*tail)->next;
        }
        addr p(t.peer);
        // The returned value is 1 when the peer matches any element of the list and 0 otherwise;
        // the rows show nothing else.
        EXPECT_EQ(net_addr_list_match(head, p.sa(), t.prefix, t.mask), t.result);
        net_addr_list_free(head);
    }
}

// A peer of unknown family against a list of both families, and any peer against a null list, both
// give 0 without an assertion.
TEST(TcputilListMatch, UnknownPeerFamilyAndEmptyList)
{
    List l({"10.1.2.3", "::1"});
    sockaddr_storage unspec{};
    unspec.ss_family = AF_UNSPEC;
    EXPECT_EQ(net_addr_list_match(l.head, reinterpret_cast<const sockaddr *>(&unspec), 0, 0), 0);
    addr p("10.1.2.3");
    EXPECT_EQ(net_addr_list_match(nullptr, p.sa(), 0, 0), 0);
}

// ---------------------------------------------------------------- resolving

TEST(TcputilGetaddrinfo, NumericAndBracketed)
{
    // With flags 0 a numeric host gives a single IPv4 element of sockaddr_in size; the service
    // lands in network byte order, hence ntohs. The traces show the call, flags with family, and
    // the raw address with its length.
    LogCapture log("N2");
    net_addr *l = net_getaddrinfo("10.1.2.3", "80", 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(l->addr->sa_family, AF_INET);
    EXPECT_EQ(l->addrlen, (int)sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(l->addr)->sin_port), 80);
    net_addr_list_free(l);
    EXPECT_TRUE(log.has("N2: net_getaddrinfo(10.1.2.3,80)")) << log.text();
    EXPECT_TRUE(log.has("N2:  flags = 0, family=2")) << log.text();
    EXPECT_TRUE(log.has("N2:  addr = (16) 020000500a0102030000000000000000")) << log.text();

    // The brackets are removed before lookup and the address resolves as IPv6.
    l = net_getaddrinfo("[::1]", nullptr, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(l->addr->sa_family, AF_INET6);
    net_addr_list_free(l);

    // A bracketed host is numeric IPv6 only.
    EXPECT_EQ(net_getaddrinfo("[10.1.2.3]", nullptr, 0), nullptr);
    // NET_GAI_IPV4 limits the answer to IPv4, so an IPv6 literal gives null, while NET_GAI_IPV6
    // accepts it.
    EXPECT_EQ(net_getaddrinfo("::1", nullptr, NET_GAI_IPV4), nullptr);
    l = net_getaddrinfo("::1", nullptr, NET_GAI_IPV6);
    EXPECT_NE(l, nullptr);
    net_addr_list_free(l);
}

TEST(TcputilGetaddrinfo, LocalhostIsLoopback)
{
    // "localhost" in any case and a null host, each with an empty service, give at least one
    // element, every one a loopback address of its own family.
    for (const char *host : {"localhost", "LocalHost", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(host ? host : "null");
        net_addr *l = net_getaddrinfo(host, "", 0);
        ASSERT_NE(l, nullptr);
        int n = 0;
        for (net_addr *e = l; e; e = e->next, n++) {
            addr lo4("127.0.0.1"), lo6("::1");
            const sockaddr *want = e->addr->sa_family == AF_INET ? lo4.sa() : lo6.sa();
            EXPECT_EQ(hostaddr_cmp(e->addr, want, 0, 0), 0);
        }
        EXPECT_GE(n, 1);
        net_addr_list_free(l);
    }
}

TEST(TcputilGetaddrinfo, Failure)
{
    LogCapture log("N2");
    // These failures are logged at N0, which the N2 capture also takes in: first the resolver code
    // with its text, then host and service, with <NULL> for a missing service.
    EXPECT_EQ(net_getaddrinfo("[zz]", nullptr, 0), nullptr);
    EXPECT_TRUE(log.has("N0: net_getaddrinfo: [-2] Name or service not known")) << log.text();
    EXPECT_TRUE(log.has("N0: net_getaddrinfo: unable to resolve host or service [zz]:<NULL>")) << log.text();
    EXPECT_EQ(net_getaddrinfo("10.1.2.3", "no-such-service-x", 0), nullptr);
    EXPECT_TRUE(log.has("N0: net_getaddrinfo: [-8] Servname not supported for ai_socktype")) << log.text();
    EXPECT_TRUE(log.has("N0: net_getaddrinfo: unable to resolve host or service 10.1.2.3:no-such-service-x"));
    // With NET_GAI_NUMERICSERV a service name is refused even when the system knows it.
    EXPECT_EQ(net_getaddrinfo("10.1.2.3", "http", NET_GAI_NUMERICSERV), nullptr);
}

TEST(TcputilListPrint, LinesPerElement)
{
    List l({"10.1.2.3"}, "80");
    List l6({"::1"}, "8080");
    // Splicing l6's element after l's head lets one call print both; the link is cut again before
    // the destructors run.
    l.head->next = l6.head; // print both as one list
    {
        // With A3 and N3 both enabled each element gives an N3 dump and then an A3 line numbered
        // from 1 as host:port, an IPv6 host in brackets.
        LogCapture log("A3N3");
        net_addr_list_print('A', 3, l.head);
        std::vector<std::string> want = {
            "N3: addrinfo: family=2, addr=(16) 020000500a0102030000000000000000",
            "A3:  [1] 10.1.2.3:80",
            "N3: addrinfo: family=10, addr=(28) 0a001f90000000000000000000000000000000000000000100000000",
            "A3:  [2] [::1]:8080",
        };
        EXPECT_EQ(log.lines(), want);
    }
    {
        LogCapture log("A2N3");
        // With A only at level 2 the level-3 print writes neither its own lines nor the N3 dumps.
        net_addr_list_print('A', 3, l.head); // not enabled: nothing at all
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    // Without this cut l would free l6's element too, and l6 would free it a second time.
    l.head->next = nullptr;
}

// ---------------------------------------------------------------- listen sockets

TEST(TcputilListen, Ipv4)
{
    LogCapture log("N2");
    Sockets fds;
    // Port "0" lets the kernel pick a free port, read back with bound_port; the socket gets
    // SO_REUSEADDR, is listening and is close-on-exec.
    int s = fds.add(net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4));
    ASSERT_GE(s, 0) << log.text();
    EXPECT_EQ(family_of(s), AF_INET);
    EXPECT_EQ(int_option(s, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(s, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(log.has("N2: net_setup_listen(127.0.0.1,0,1)")) << log.text();
    EXPECT_TRUE(log.has("N2:  flags = 1, family=2")) << log.text(); // AI_PASSIVE
    // A loopback connect followed by an accept proves the socket really listens on the chosen
    // address.
    int port = nettest::bound_port(s);
    int c = fds.add(nettest::connect_to("127.0.0.1", port));
    ASSERT_GE(c, 0);
    int a = fds.add(nettest::accept_one(s));
    ASSERT_GE(a, 0);
    EXPECT_EQ(nettest::peer_host(a), "127.0.0.1");
}

TEST(TcputilListen, Ipv6Only)
{
    LogCapture log("N2");
    Sockets fds;
    int s = fds.add(net_setup_listen("::1", "0", NET_LISTEN_IPV6 | NET_LISTEN_V6ONLY));
    ASSERT_GE(s, 0) << log.text();
    EXPECT_EQ(family_of(s), AF_INET6);
    // NET_LISTEN_V6ONLY shows up as IPV6_V6ONLY set to 1.
    EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    int c = fds.add(nettest::connect_to("::1", nettest::bound_port(s)));
    ASSERT_GE(c, 0);
    int a = fds.add(nettest::accept_one(s));
    ASSERT_GE(a, 0);
    EXPECT_EQ(nettest::peer_host(a), "::1");

    // An IPv6-only socket cannot take an IPv4(-mapped) address.
    EXPECT_EQ(net_setup_listen("[::ffff:127.0.0.1]", "0", NET_LISTEN_IPV6 | NET_LISTEN_V6ONLY), -1);
}

TEST(TcputilListen, DualStackAcceptsMappedIpv4)
{
    LogCapture log("N2");
    Sockets fds;
    // Dual stack on the IPv4 loopback address only: an IPv4 client arrives
    // as an IPv4-mapped IPv6 peer. (The kernel itself makes a socket bound to
    // a specific IPv6 address such as ::1 IPv6-only.)
    int s = fds.add(net_setup_listen("[::ffff:127.0.0.1]", "0", NET_LISTEN_IPV6));
    ASSERT_GE(s, 0) << log.text();
    EXPECT_EQ(family_of(s), AF_INET6);
    // Without NET_LISTEN_V6ONLY the option is 0, which is what lets an IPv4 client in below.
    EXPECT_EQ(int_option(s, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    int c = fds.add(nettest::connect_to("127.0.0.1", nettest::bound_port(s)));
    ASSERT_GE(c, 0);
    int a = fds.add(nettest::accept_one(s));
    ASSERT_GE(a, 0);
    EXPECT_EQ(nettest::peer_host(a), "::ffff:127.0.0.1");
    char buf[80];
    int port = 0;
    // The flags 0x11 give the mapped peer host in brackets followed by its port, which is also
    // written to port.
    ASSERT_NE(net_peer_addr(a, 0x11, &port, buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), "[::ffff:127.0.0.1]:" + std::to_string(port));
}

TEST(TcputilListen, PortInUse)
{
    Sockets fds;
    // The port is freed only when the destructor closes s, so the second bind below finds it taken
    // although SO_REUSEADDR is set.
    int s = fds.add(net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4));
    ASSERT_GE(s, 0);
    std::string port = std::to_string(nettest::bound_port(s));
    // The capture starts after the first listener, so only the failing call's lines are checked:
    // an N2 detail and an N0 summary, both with EADDRINUSE.
    LogCapture log("N2");
    EXPECT_EQ(net_setup_listen("127.0.0.1", port.c_str(), NET_LISTEN_IPV4), -1);
    EXPECT_TRUE(log.has("N2: net_setup_listen: bind failed [98] Address already in use")) << log.text();
    EXPECT_TRUE(log.has("N0: net_setup_listen: unable to setup listen socket [98] Address already in use"));
}

TEST(TcputilListen, ResolutionFailure)
{
    LogCapture log("N0");
    EXPECT_EQ(net_setup_listen("127.0.0.1", "no-such-service-x", NET_LISTEN_IPV4), -1);
    EXPECT_EQ(net_setup_listen(nullptr, "no-such-service-x", NET_LISTEN_IPV4), -1);
    EXPECT_EQ(net_setup_listen("localhost", "no-such-service-x", 0), -1);
    // With a host the message names host and service; with a null host or "localhost" only the
    // service, so localhost is resolved like no host at all.
    std::vector<std::string> want = {
        "N0: net_setup_listen: [-8] Servname not supported for ai_socktype",
        "N0: net_setup_listen: unable to resolve host or service 127.0.0.1:no-such-service-x",
        "N0: net_setup_listen: [-8] Servname not supported for ai_socktype",
        "N0: net_setup_listen: unable to resolve service no-such-service-x",
        "N0: net_setup_listen: [-8] Servname not supported for ai_socktype",
        "N0: net_setup_listen: unable to resolve service no-such-service-x",
    };
    EXPECT_EQ(log.lines(), want);
}

TEST(TcputilListen, Shutdown)
{
    Sockets fds;
    int s = net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4);
    ASSERT_GE(s, 0);
    LogCapture log("N2");
    // -1 counts as no socket: the call returns 0 at once.
    EXPECT_EQ(net_shutdown_listen(-1), 0);
    // The text is built before the shutdown because bound_port still needs the open socket.
    std::string text = "N2: net_shutdown_listen(127.0.0.1:" + std::to_string(nettest::bound_port(s)) + ")";
    EXPECT_EQ(net_shutdown_listen(s), 0);
    EXPECT_TRUE(log.has(text)) << log.text();
    // INT_MAX is no open descriptor, so getsockname and close both fail with EBADF and -1 is
    // returned.
    EXPECT_EQ(net_shutdown_listen(INT_MAX), -1);
    EXPECT_TRUE(log.has("N0: net_shutdown_listen: getsockname failed [9] Bad file descriptor")) << log.text();
    EXPECT_TRUE(log.has("N0: net_shutdown_listen: unable to close socket [9] Bad file descriptor"));
}

// ---------------------------------------------------------------- address text

TEST(TcputilAddrText, FlagsAndBrackets)
{
    Sockets fds;
    int s4 = fds.add(net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4));
    int s6 = fds.add(net_setup_listen("::1", "0", NET_LISTEN_IPV6 | NET_LISTEN_V6ONLY));
    ASSERT_GE(s4, 0);
    ASSERT_GE(s6, 0);
    std::string p4 = std::to_string(nettest::bound_port(s4)), p6 = std::to_string(nettest::bound_port(s6));
    // One listener per family with kernel-chosen ports; each row pairs a flag value with the exact
    // text expected.
    struct {
        int sock, flags;
        std::string text;
    } cases[] = {
        {s4, 0x1, "127.0.0.1:" + p4},
        {s4, 0x9, "127.0.0.1:" + p4},
        {s4, 0x3, p4},
        {s4, 0x5, "127.0.0.1"},
        {s4, 0x7, ""},
        {s6, 0x1, "[::1]:" + p6},
        {s6, 0x3, p6},
        {s6, 0x5, "[::1]"},
        {s6, 0x7, ""},
    };
    // In every row, even those whose text leaves the port out or is empty, the bound port is still
    // written to port.
    for (const auto &t : cases) {
        SCOPED_TRACE(t.flags);
        char buf[100];
        int port = -1;
        char *r = net_local_addr(t.sock, t.flags, &port, buf, sizeof buf);
        // The result is the caller's own buffer, not a copy.
        ASSERT_EQ(r, buf);
        EXPECT_EQ(std::string(buf), t.text);
        EXPECT_EQ(port, nettest::bound_port(t.sock));
    }

    // Cut to the buffer; without a buffer, a per-thread one.
    char small[6];
    // Six bytes hold five characters and the terminator, so the text is cut to "127.0"; a null
    // port pointer is accepted.
    ASSERT_NE(net_local_addr(s4, 1, nullptr, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "127.0");
    // With no buffer the full text comes back in a per-thread one.
    char *own = net_local_addr(s6, 1, nullptr, nullptr, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(std::string(own), "[::1]:" + p6);
}

TEST(TcputilAddrText, PeerAndTraces)
{
    Sockets fds;
    int s = fds.add(net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4));
    ASSERT_GE(s, 0);
    int c = fds.add(nettest::connect_to("127.0.0.1", nettest::bound_port(s)));
    int a = fds.add(nettest::accept_one(s));
    ASSERT_GE(a, 0);
    LogCapture log("N3");
    char buf[100];
    int port = 0;
    ASSERT_NE(net_peer_addr(a, 0x11, &port, buf, sizeof buf), nullptr);
    // The peer port is the client's local port, as the accepted socket sees it.
    EXPECT_EQ(port, nettest::bound_port(c));
    EXPECT_EQ(std::string(buf), "127.0.0.1:" + std::to_string(port));
    // The trace line is found by its start, a dump of the peer address, and must contain the
    // loopback address bytes.
    std::string trace = log.starting("N3: net_peer_addr: family=2, addr=(16) 0200");
    EXPECT_NE(trace, "") << log.text();
    EXPECT_NE(trace.find("7f000001"), std::string::npos) << trace;

    sockaddr_storage ss;
    socklen_t len = 0;
    // On success the family is returned and len is set to sockaddr_in size; a four-byte buffer
    // gives -1 and, unlike getpeername failures, no N0 line.
    EXPECT_EQ(net_peer_sockaddr(a, &ss, sizeof ss, &len), AF_INET);
    EXPECT_EQ(len, sizeof(sockaddr_in));
    EXPECT_EQ(net_peer_sockaddr(a, &ss, 4, &len), -1); // too small: no message
    EXPECT_EQ(log.starting("N0:"), "");
}

TEST(TcputilAddrText, Failures)
{
    Sockets fds;
    int s = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); // never connected
    ASSERT_GE(s, 0);
    LogCapture log("N0");
    char buf[100];
    int port = 0;
    // On a socket that never connected, flags 0x11 give null with no log line at all, and 1 is
    // written to port.
    EXPECT_EQ(net_peer_addr(s, 0x11, &port, buf, sizeof buf), nullptr);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // With flags 0x1 the same failure is logged at N0.
    EXPECT_EQ(net_peer_addr(s, 0x1, &port, buf, sizeof buf), nullptr);
    EXPECT_TRUE(log.has("N0: net_peer_addr: getpeername failed [107] Transport endpoint is not connected"))
        << log.text();
    EXPECT_EQ(net_local_addr(INT_MAX, 0x1, &port, buf, sizeof buf), nullptr);
    EXPECT_TRUE(log.has("N0: net_local_addr: getsockname failed [9] Bad file descriptor"));
    sockaddr_storage ss;
    // A null length pointer is accepted, and the getpeername failure is still logged.
    EXPECT_EQ(net_peer_sockaddr(s, &ss, sizeof ss, nullptr), -1);
    EXPECT_TRUE(
        log.has("N0: net_peer_sockaddr: getpeername failed [107] Transport endpoint is not connected"));
}

// ---------------------------------------------------------------- connecting

TEST(TcputilConnect, AddressForms)
{
    Sockets fds;
    int l4 = fds.add(net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4));
    int l6 = fds.add(net_setup_listen("::1", "0", NET_LISTEN_IPV6 | NET_LISTEN_V6ONLY));
    ASSERT_GE(l4, 0);
    ASSERT_GE(l6, 0);
    std::string p4 = std::to_string(nettest::bound_port(l4)), p6 = std::to_string(nettest::bound_port(l6));
    // Rows cover host:port, bracketed IPv6 with a port, a host alone or an empty service with the
    // default service, and a name that resolves to the loopback addresses in turn.
    struct {
        std::string address;
        const char *default_service;
        int listener;
        const char *logged;
    } cases[] = {
        {"[::1]:" + p6, "1", l6, "::1"},
        {"127.0.0.1:" + p4, nullptr, l4, "127.0.0.1"},
        {"127.0.0.1", p4.c_str(), l4, "127.0.0.1"},    // host alone: the default service
        {"[::1]", p6.c_str(), l6, "::1"},              // bracketed host alone
        {"::1", p6.c_str(), l6, "::1"},                // IPv6 without brackets is a host alone
        {"127.0.0.1:", p4.c_str(), l4, "127.0.0.1"},   // empty service: the default
        {"localhost:" + p4, nullptr, l4, "localhost"}, // loopback addresses in turn
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.address);
        LogCapture log("N2");
        // Only a non-negative result is recorded, so a failure leaves nothing to close.
        int c = fds.add(net_connect(t.address.c_str(), t.default_service));
        ASSERT_GE(c, 0) << log.text();
        int a = fds.add(nettest::accept_one(t.listener));
        ASSERT_GE(a, 0);
        // The accepted socket's local port equals the listener's, which shows that the connection
        // reached the intended listener.
        EXPECT_EQ(nettest::bound_port(a), nettest::bound_port(t.listener));
        // Blocking, close-on-exec, no delay.
        EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(int_option(c, IPPROTO_TCP, TCP_NODELAY), 1);
        // The logged service is the listener's port number; the logged host has no brackets.
        std::string service = nettest::bound_port(t.listener) == nettest::bound_port(l4) ? p4 : p6;
        EXPECT_TRUE(log.has(std::string("N2: net_connect_remote(") + t.logged + "," + service + ")"))
            << log.text();
    }
    // The bracketed form is also taken by net_connect_remote itself.
    int c = fds.add(net_connect_remote("[::1]", p6.c_str(), 1000));
    ASSERT_GE(c, 0);
    EXPECT_GE(fds.add(nettest::accept_one(l6)), 0);
}

TEST(TcputilConnect, Refused)
{
    int s = net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4);
    ASSERT_GE(s, 0);
    std::string port = std::to_string(nettest::bound_port(s));
    // Closing the listener leaves a port with nothing behind it, so the connect is refused with
    // ECONNREFUSED.
    net_shutdown_listen(s);
    LogCapture log("N2");
    EXPECT_EQ(net_connect(("127.0.0.1:" + port).c_str(), nullptr), -1);
    EXPECT_TRUE(log.has("N2: net_connect_remote: connect() failed [111] Connection refused")) << log.text();
    EXPECT_TRUE(log.has("N0: net_connect_remote: unable to connect [111] Connection refused"));
}

TEST(TcputilConnect, ResolutionFailure)
{
    LogCapture log("N0");
    EXPECT_EQ(net_connect_remote("127.0.0.1", "no-such-service-x"), -1);
    std::vector<std::string> want = {
        "N0: net_connect_remote: [-8] Servname not supported for ai_socktype",
        "N0: net_connect_remote: unable to resolve host or service 127.0.0.1:no-such-service-x",
    };
    EXPECT_EQ(log.lines(), want);
    // -1 counts as no socket and gives 0; an unopened descriptor gives -1 with an EBADF line.
    EXPECT_EQ(net_disconnect(-1), 0);
    EXPECT_EQ(net_disconnect(INT_MAX), -1);
    EXPECT_TRUE(log.has("N0: net_disconnect: unable to close socket [9] Bad file descriptor"));
}

// A listener whose accept queue is full leaves further connects unanswered
// (the kernel drops their SYNs), which bounds the connect by its timeout.
TEST(TcputilConnect, TimeoutOnFullBacklog)
{
    Sockets fds;
    int l = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(l, 0);
    addr lo("127.0.0.1");
    ASSERT_EQ(bind(l, lo.sa(), lo.len), 0);
    // A backlog of 0 lets only a few connects queue before the listener stops answering.
    ASSERT_EQ(listen(l, 0), 0);
    int port = nettest::bound_port(l);

    // Fill the queue: connect until one does not complete.
    bool full = false;
    // At most 16 non-blocking connects are tried; one that completes at once is skipped, and one
    // still unwritable after 300 ms marks the queue as full. All of them stay open, so the queue
    // stays full.
    for (int i = 0; i < 16 && !full; i++) {
        int c = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_GE(c, 0);
        addr to("127.0.0.1", port);
        if (connect(c, to.sa(), to.len) == 0)
            continue;
        ASSERT_EQ(errno, EINPROGRESS);
        pollfd p{c, POLLOUT, 0};
        full = poll(&p, 1, 300) == 0;
    }
    // Some kernels may never fill the queue this way, and then the test is skipped instead of
    // failing.
    if (!full)
        GTEST_SKIP() << "the loopback listener's queue did not fill";

    LogCapture log("N2");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_connect_remote("127.0.0.1", std::to_string(port).c_str(), 300), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // At least 250 ms allows for clock granularity, and under 5000 ms shows that the timeout ends
    // the connect rather than the kernel's SYN retries, with ETIMEDOUT logged.
    EXPECT_GE(ms.count(), 250);
    EXPECT_LT(ms.count(), 5000);
    EXPECT_TRUE(log.has("N2: net_connect_remote: connect() failed [110] Connection timed out")) << log.text();
    EXPECT_TRUE(log.has("N0: net_connect_remote: unable to connect [110] Connection timed out"));
}

} // namespace
