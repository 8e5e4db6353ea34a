// Access rules: Allow and Deny items parsed into access entries, and the
// decision whether a client address may use a listener, a URI pattern or an
// application. The most specific matching rule decides; deny wins ties.
//
// Rule text: "All" (any case); a host name or numeric address (its resolved
// addresses, exactly); "host/a.b.c.d" (an IPv4 mask); "host/n" (a prefix of
// 1 to 128 bits).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct net_addr;

enum : int { ACC_ALLOW = 1, ACC_DENY = 2 };

// One rule. Entries own their host name and address list; they are moved,
// never copied, and are not changed after parsing.
struct access_entry {
    uint32_t type_order = 0;      // type (ACC_ALLOW, ACC_DENY) in bits 0-1, order (0-255) in bits 2-9
    uint32_t ipv4mask = 0;        // the dotted mask, else 0
    char *hostname = nullptr;     // owned; null for "All"
    net_addr *addrlist = nullptr; // resolved addresses; null when unresolved or "All"

    int type() const { return (int)(type_order & 3); }
    int order() const { return (int)((type_order >> 2) & 0xff); }
    bool all() const { return hostname == nullptr; }

    access_entry() = default;
    ~access_entry();
    access_entry(access_entry &&other) noexcept;
    access_entry &operator=(access_entry &&other) noexcept;
    access_entry(const access_entry &) = delete;
    access_entry &operator=(const access_entry &) = delete;
};

// A rule list; empty means no rules (every client is allowed).
using access_list = std::vector<access_entry>;

// Fills e from a rule text of type ACC_ALLOW or ACC_DENY and resolves its
// host now (a host that cannot be resolved gives an entry that never
// matches, after a message). 0, or -1 after a message when the rule is bad
// (empty text, logged under C; bad subnet, logged under A).
int acc_parse(access_entry *e, const char *rule, int type);

// Parses one rule and appends it to list. 0, or -1 (list unchanged).
int acc_add(access_list &list, const char *rule, int type);

// 1 when the peer of the connected socket sock is allowed by the n rules, 0
// when it is denied (also when its address cannot be read). No rules allow.
int acc_check(int sock, const access_entry *rules, size_t n);
int acc_check(int sock, const access_list &list);

// The same decision for a peer address already at hand (len bytes at peer).
int acc_check_addr(const sockaddr *peer, socklen_t len, const access_entry *rules, size_t n);
int acc_check_addr(const sockaddr *peer, socklen_t len, const access_list &list);

// Wipes and frees the host name and frees the address list (the entry
// destructor does the same).
void acc_free(access_entry *e);
