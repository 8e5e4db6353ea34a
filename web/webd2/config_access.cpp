// Access rules: parsing Allow/Deny rule texts and checking a peer against a
// rule list.
#include "web/webd2/config_access.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/srv_text.h"

namespace {

const char *item_name(int type)
{
    return type == ACC_ALLOW ? "Allow" : "Deny";
}

const char *type_name(int type)
{
    return type == ACC_ALLOW ? "allow" : type == ACC_DENY ? "deny" : "none";
}

// A decimal number at p that ends at stop or at the end of the text; the
// position after it, or null. Values above 999 are read as 1000.
const char *read_small_number(const char *p, char stop, int *out)
{
    int n = 0, digits = 0;
    // The value is capped at 1000 so long digit runs cannot overflow; any capped value then fails
    // the 255 or 128 range checks of the callers.
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        n = n * 10 + (*p - '0');
        if (n > 999)
            n = 1000;
    }
    if (digits == 0 || (*p != stop && *p != 0))
        return nullptr;
    *out = n;
    return p;
}

// "a.b.c.d", each 0 to 255, into mask (a in the top byte).
bool read_mask(const char *text, uint32_t *mask)
{
    uint32_t m = 0;
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        int n;
        p = read_small_number(p, i < 3 ? '.' : 0, &n);
        if (!p || n > 255 || (i < 3 && *p != '.') || (i == 3 && *p != 0))
            return false;
        m = (m << 8) | (uint32_t)n;
        if (i < 3)
            p++;
    }
    *mask = m;
    return true;
}

// A prefix length of 1 to 128.
bool read_prefix(const char *text, int *prefix)
{
    // A stop character of 0 means the text must end right after the digits.
    int n;
    const char *p = read_small_number(text, 0, &n);
    if (!p || *p != 0 || n < 1 || n > 128)
        return false;
    *prefix = n;
    return true;
}

int leading_ones(uint32_t m)
{
    int n = 0;
    for (; n < 32 && (m & 0x80000000u); m <<= 1)
        n++;
    return n;
}

} // namespace

// ---------------------------------------------------------------- entries

access_entry::~access_entry()
{
    acc_free(this);
}

// The source is zeroed so that its destructor, which calls acc_free, releases nothing that this
// entry now owns.
access_entry::access_entry(access_entry &&o) noexcept
    : type_order(o.type_order), ipv4mask(o.ipv4mask), hostname(o.hostname), addrlist(o.addrlist)
{
    o.type_order = 0;
    o.ipv4mask = 0;
    o.hostname = nullptr;
    o.addrlist = nullptr;
}

access_entry &access_entry::operator=(access_entry &&o) noexcept
{
    if (this != &o) {
        // The entry releases its own resources first, so the swap hands o an already-empty set of
        // fields.
        acc_free(this);
        std::swap(type_order, o.type_order);
        std::swap(ipv4mask, o.ipv4mask);
        std::swap(hostname, o.hostname);
        std::swap(addrlist, o.addrlist);
    }
    return *this;
}

void acc_free(access_entry *e)
{
    if (e->hostname) {
        // The host text is wiped before it is freed.
        explicit_bzero(e->hostname, strlen(e->hostname));
        free(e->hostname);
        e->hostname = nullptr;
    }
    net_addr_list_free(e->addrlist);
    e->addrlist = nullptr;
    // A freed entry has no type, so it can never count as "All".
    e->type_order = 0;
    e->ipv4mask = 0;
}

// ---------------------------------------------------------------- parsing

int acc_parse(access_entry *e, const char *rule, int type)
{
    SRV_ASSERT(type == ACC_ALLOW || type == ACC_DENY);
    acc_free(e);
    const char *item = item_name(type);
    // Every failure path below leaves the entry in the empty state set by acc_free, so a caller
    // may reuse or destroy it without extra cleanup.
    if (!rule || !rule[0]) {
        gdebug_msg('C', 0, "%s: access rule not specified", item);
        return -1;
    }

    // For "All", type_order holds only the type with an order of 0, and no host or address list is
    // set.
    if (srv_ieq(rule, "All")) {
        e->type_order = (uint32_t)type;
        gdebug_msg('A', 3, "%s = '%s': order=%d, ipv4mask=%x, name='%s'", item, rule, 0, 0u, "ALL");
        return 0;
    }

    int order = 0;
    uint32_t mask = 0;
    size_t host_len = strlen(rule);
    if (const char *slash = strchr(rule, '/')) {
        host_len = (size_t)(slash - rule);
        // A zero mask would leave the rule an exact match; "All" is the rule for everyone.
        if (read_mask(slash + 1, &mask) && mask != 0) {
            order = leading_ones(mask);
        } else if (read_prefix(slash + 1, &order)) {
            mask = 0;
        } else {
            gdebug_msg('A', 0, "%s = '%s': bad subnet specification", item, rule);
            return -1;
        }
    }

    char *host = strndup(rule, host_len);
    if (!host) {
        srv_alloc_failed(host_len + 1, __FILE__, __LINE__);
        return -1;
    }
    // The type sits in the low two bits and the order (mask bits or prefix length) sits above
    // them.
    e->type_order = (uint32_t)type | ((uint32_t)order << 2);
    e->ipv4mask = mask;
    e->hostname = host;
    gdebug_msg('A', 3, "%s = '%s': order=%d, ipv4mask=%x, name='%s'", item, rule, order, mask, host);
    gdebug_msg('A', 3, "%s = '%s': host='%s', order=%d", item, rule, host, order);

    // A host that does not resolve still counts as a success. The entry is kept, but with a null
    // addrlist it can never match in acc_check_addr.
    e->addrlist = net_getaddrinfo(host, "", 0);
    if (!e->addrlist)
        gdebug_msg('A', 0, "%s = '%s': ignored, unable to resolve host '%s'", item, rule, host);
    else
        net_addr_list_print('A', 3, e->addrlist);
    return 0;
}

int acc_add(access_list &list, const char *rule, int type)
{
    // The rule is parsed into a local entry and moved in only on success, so a bad rule leaves the
    // list unchanged.
    access_entry e;
    if (acc_parse(&e, rule, type) < 0)
        return -1;
    list.push_back(std::move(e));
    return 0;
}

// ---------------------------------------------------------------- checking

int acc_check_addr(const sockaddr *peer, socklen_t len, const access_entry *rules, size_t n)
{
    // An empty rule list admits every peer.
    if (!rules || n == 0)
        return 1;

    // Only a whole address of its family is compared.
    if (len < (socklen_t)sizeof(sa_family_t))
        return 0;
    int af = peer->sa_family;
    if ((af == AF_INET && len < (socklen_t)sizeof(sockaddr_in)) ||
        (af == AF_INET6 && len < (socklen_t)sizeof(sockaddr_in6)))
        return 0;

    if (gdebug_enabled('A', 3)) {
        gdebug_msg('A', 3, "Checking access: af=%d, length=%u", af, (unsigned)len);
        gdebug_msg('A', 3, "%s", net_hex(peer, len).c_str());
    }

    // An IPv4-mapped IPv6 peer is an IPv4 client.
    bool ipv4 = af == AF_INET;
    if (af == AF_INET6) {
        sockaddr_in6 in6;
        // The address is copied into a local sockaddr_in6 instead of being read through a cast of
        // peer.
        memcpy(&in6, peer, sizeof in6);
        ipv4 = IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
    }

    int allow = -1, deny = -1;
    for (size_t i = 0; i < n; i++) {
        const access_entry &r = rules[i];
        int type = r.type();
        const char *name = r.all() ? "ALL" : r.hostname;
        gdebug_msg('A', 3, "Checking access rule: %s order=%d name=%s", type_name(type), r.order(), name);
        // This skips entries with no valid type, such as freed entries whose type_order is 0.
        if (type != ACC_ALLOW && type != ACC_DENY)
            continue;
        int weight;
        if (r.all())
            weight = 0;
        else if (r.addrlist && net_addr_list_match(r.addrlist, peer, r.order(), r.ipv4mask))
            weight = r.order() ? r.order() : ipv4 ? 32 : 128;
        else
            continue;
        gdebug_msg('A', 3, "Matching access rule: %s order=%d (%s)", type_name(type), r.order(), name);
        int &best = type == ACC_ALLOW ? allow : deny;
        if (weight > best)
            best = weight;
    }
    return allow > deny ? 1 : 0;
}

int acc_check_addr(const sockaddr *peer, socklen_t len, const access_list &list)
{
    return acc_check_addr(peer, len, list.data(), list.size());
}

int acc_check(int sock, const access_entry *rules, size_t n)
{
    if (!rules || n == 0)
        return 1;
    sockaddr_storage ss;
    socklen_t len = 0;
    // If the peer's address cannot be read, the connection is denied.
    if (net_peer_sockaddr(sock, &ss, sizeof ss, &len) < 0)
        return 0;
    return acc_check_addr(reinterpret_cast<const sockaddr *>(&ss), len, rules, n);
}

int acc_check(int sock, const access_list &list)
{
    return acc_check(sock, list.data(), list.size());
}
