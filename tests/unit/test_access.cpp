// Access rules: parsing every rule form, the decision by weights (deny wins
// ties), IPv4-mapped and local peers, and checks of real loopback peers.
#include "web/webd2/config_access.h"

#include <string>
#include <utility>
#include <vector>

#include "net_testutil.h"
#include "vest/util/tcputil.h"

namespace {

using nettest::addr;
using nettest::LogCapture;

// One row of the parse table. It holds the rule text and type passed to acc_parse, the expected
// return code and, for accepted rules, the expected entry: hostname, order (the prefix length),
// IPv4 mask, and whether an address list was resolved. message is a log line that must appear;
// when it is null, nothing may be logged.
struct parse_case {
    const char *rule;
    int type;
    int rc;
    const char *host; // null: "All"
    int order;
    uint32_t mask;
    bool resolved;
    const char *message; // a line that must be logged, or null
};

TEST(AccessParse, RuleForms)
{
    const parse_case cases[] = {
        {"All", ACC_ALLOW, 0, nullptr, 0, 0, false, nullptr},
        {"aLL", ACC_DENY, 0, nullptr, 0, 0, false, nullptr},
        {"10.1.2.3", ACC_DENY, 0, "10.1.2.3", 0, 0, true, nullptr},
        {"10.0.0.0/8", ACC_ALLOW, 0, "10.0.0.0", 8, 0, true, nullptr},
        {"10.0.0.0/008", ACC_ALLOW, 0, "10.0.0.0", 8, 0, true, nullptr},
        {"10.0.0.0/1", ACC_ALLOW, 0, "10.0.0.0", 1, 0, true, nullptr},
        {"10.0.0.0/128", ACC_ALLOW, 0, "10.0.0.0", 128, 0, true, nullptr},
        {"10.0.0.0/255.255.0.0", ACC_ALLOW, 0, "10.0.0.0", 16, 0xffff0000, true, nullptr},
        {"10.0.0.0/255.255.255.255", ACC_ALLOW, 0, "10.0.0.0", 32, 0xffffffff, true, nullptr},
        {"10.0.0.0/128.0.0.0", ACC_ALLOW, 0, "10.0.0.0", 1, 0x80000000, true, nullptr},
        {"10.0.0.0/255.0.255.0", ACC_ALLOW, 0, "10.0.0.0", 8, 0xff00ff00, true, nullptr},
        {"10.0.0.0/0255.0.0.0", ACC_ALLOW, 0, "10.0.0.0", 8, 0xff000000, true, nullptr},
        {"2001:db8::/57", ACC_DENY, 0, "2001:db8::", 57, 0, true, nullptr},
        {"::1", ACC_ALLOW, 0, "::1", 0, 0, true, nullptr},
        {"[::1]/64", ACC_ALLOW, 0, "[::1]", 64, 0, true, nullptr},
        {"localhost", ACC_ALLOW, 0, "localhost", 0, 0, true, nullptr},
        // unresolvable hosts are kept, never match, and are no error
        {"[zz]", ACC_ALLOW, 0, "[zz]", 0, 0, false,
         "A0: Allow = '[zz]': ignored, unable to resolve host '[zz]'"},
        {"/8", ACC_DENY, 0, "", 8, 0, false, "A0: Deny = '/8': ignored, unable to resolve host ''"},
        // bad rules
        {"", ACC_ALLOW, -1, nullptr, 0, 0, false, "C0: Allow: access rule not specified"},
        {"", ACC_DENY, -1, nullptr, 0, 0, false, "C0: Deny: access rule not specified"},
        {"10.0.0.0/0", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/0': bad subnet specification"},
        {"10.0.0.0/129", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/129': bad subnet specification"},
        {"10.0.0.0/255.255.0.256", ACC_DENY, -1, nullptr, 0, 0, false,
         "A0: Deny = '10.0.0.0/255.255.0.256': bad subnet specification"},
        {"10.0.0.0/0.0.0.0", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/0.0.0.0': bad subnet specification"},
        {"10.0.0.0/", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/': bad subnet specification"},
        {"10.0.0.0/8x", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/8x': bad subnet specification"},
        {"10.0.0.0/-8", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/-8': bad subnet specification"},
        {"10.0.0.0/+8", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/+8': bad subnet specification"},
        {"10.0.0.0/ 8", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/ 8': bad subnet specification"},
        {"10.0.0.0/255.255.0", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/255.255.0': bad subnet specification"},
        {"10.0.0.0/255.255.0.0.0", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/255.255.0.0.0': bad subnet specification"},
        {"10.0.0.0/255..0.0", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/255..0.0': bad subnet specification"},
        {"10.0.0.0/8/8", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/8/8': bad subnet specification"},
        {"10.0.0.0/99999999999", ACC_ALLOW, -1, nullptr, 0, 0, false,
         "A0: Allow = '10.0.0.0/99999999999': bad subnet specification"},
    };
    // A fresh capture per row keeps one row's messages from satisfying another row's check, and
    // lets the rows without a message check that the log is empty.
    for (const parse_case &t : cases) {
        SCOPED_TRACE(t.rule);
        LogCapture log("A0C0N255");
        access_entry e;
        // The rule text is copied before the call and compared after it, to check that acc_parse
        // leaves the caller's string as it was.
        std::string before = t.rule;
        EXPECT_EQ(acc_parse(&e, t.rule, t.type), t.rc) << log.text();
        EXPECT_EQ(before, t.rule);
        if (t.message) {
            EXPECT_TRUE(log.has(t.message)) << log.text();
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        }
        // A failed parse must leave no hostname or address list behind; the field checks below
        // apply only to accepted rules.
        if (t.rc < 0) {
            EXPECT_EQ(e.hostname, nullptr);
            EXPECT_EQ(e.addrlist, nullptr);
            continue;
        }
        EXPECT_EQ(e.type(), t.type);
        EXPECT_EQ(e.order(), t.order);
        EXPECT_EQ(e.type_order, (uint32_t)t.type | (uint32_t)t.order << 2);
        EXPECT_EQ(e.ipv4mask, t.mask);
        if (t.host) {
            ASSERT_NE(e.hostname, nullptr);
            EXPECT_STREQ(e.hostname, t.host);
        } else {
            // Rows with a null host are "All" rules, for which all() must hold instead of a
            // hostname check.
            EXPECT_TRUE(e.all());
        }
        EXPECT_EQ(e.addrlist != nullptr, t.resolved);
    }
}

TEST(AccessParse, NullRule)
{
    LogCapture log("C0");
    access_entry e;
    // A null rule is refused like an empty one, with the same C0 message.
    EXPECT_EQ(acc_parse(&e, nullptr, ACC_DENY), -1);
    EXPECT_TRUE(log.has("C0: Deny: access rule not specified"));
}

TEST(AccessParse, Traces)
{
    LogCapture log("A3");
    access_entry e, all;
    ASSERT_EQ(acc_parse(&e, "10.0.0.0/255.255.0.0", ACC_ALLOW), 0);
    ASSERT_EQ(acc_parse(&all, "ALL", ACC_DENY), 0);
    // A mask rule traces its parsed order, mask and name, then the resolved host and one line per
    // address. An "All" rule traces only its first line, with order 0 and mask 0.
    std::vector<std::string> want = {
        "A3: Allow = '10.0.0.0/255.255.0.0': order=16, ipv4mask=ffff0000, name='10.0.0.0'",
        "A3: Allow = '10.0.0.0/255.255.0.0': host='10.0.0.0', order=16",
        "A3:  [1] 10.0.0.0:0",
        "A3: Deny = 'ALL': order=0, ipv4mask=0, name='ALL'",
    };
    EXPECT_EQ(log.lines(), want);
}

TEST(AccessParse, FreeAndMove)
{
    access_entry e;
    ASSERT_EQ(acc_parse(&e, "10.1.2.3/8", ACC_DENY), 0);
    ASSERT_NE(e.addrlist, nullptr);
    // Moving empties the source: no hostname, no address list, and type 0.
    access_entry moved(std::move(e));
    EXPECT_EQ(e.hostname, nullptr);
    EXPECT_EQ(e.addrlist, nullptr);
    EXPECT_EQ(e.type(), 0);
    EXPECT_STREQ(moved.hostname, "10.1.2.3");
    EXPECT_EQ(moved.order(), 8);

    // Parsing again replaces the old contents.
    ASSERT_EQ(acc_parse(&moved, "All", ACC_ALLOW), 0);
    EXPECT_TRUE(moved.all());
    EXPECT_EQ(moved.addrlist, nullptr);

    acc_free(&moved);
    EXPECT_EQ(moved.hostname, nullptr);
    EXPECT_EQ(moved.addrlist, nullptr);
    EXPECT_EQ(moved.type(), 0); // a freed entry never decides
    addr p("10.1.2.3");
    // A list holding only the freed entry denies, although an empty list allows every peer (see
    // the no-rules rows and calls below).
    EXPECT_EQ(acc_check_addr(p.sa(), p.len, &moved, 1), 0);

    access_list l;
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(acc_add(l, ("10.0.0." + std::to_string(i)).c_str(), ACC_ALLOW), 0);
    // A rejected rule is not added, so the list stays at 20 entries and the last one is still
    // 10.0.0.19.
    EXPECT_EQ(acc_add(l, "10.0.0.0/0", ACC_ALLOW), -1);
    ASSERT_EQ(l.size(), 20u);
    EXPECT_STREQ(l[19].hostname, "10.0.0.19");
    addr q("10.0.0.19");
    EXPECT_EQ(acc_check_addr(q.sa(), q.len, l), 1);
}

// ---------------------------------------------------------------- decisions

struct rule {
    int type;
    const char *text;
};

// The rules are added in order with acc_add, and each peer is paired with the expected result of
// acc_check_addr: 1 allowed, 0 denied.
struct decision_case {
    std::vector<rule> rules;
    std::vector<std::pair<const char *, int>> peers; // peer, allowed
};

TEST(AccessCheck, Decisions)
{
    const decision_case cases[] = {
        // no rules: everyone
        {{}, {{"10.1.2.3", 1}, {"::1", 1}, {"unix", 1}}},
        // every client but 10.1.2.3 (deny weight 32 beats allow weight 0)
        {{{ACC_ALLOW, "All"}, {ACC_DENY, "10.1.2.3"}},
         {{"10.1.2.3", 0}, {"10.1.2.4", 1}, {"::ffff:10.1.2.3", 0}, {"::ffff:10.1.2.4", 1}, {"::1", 1}}},
        // the more specific network decides; no match denies
        {{{ACC_ALLOW, "10.0.0.0/8"}, {ACC_DENY, "10.1.0.0/16"}},
         {{"10.1.2.3", 0},
          {"10.2.0.1", 1},
          {"192.168.0.1", 0},
          {"::ffff:10.1.2.3", 0},
          {"::ffff:10.2.0.1", 1},
          {"::ffff:192.168.0.1", 0},
          {"2001:db8::1", 0}}},
        // rule order does not matter
        {{{ACC_DENY, "10.1.0.0/16"}, {ACC_ALLOW, "10.0.0.0/8"}}, {{"10.1.2.3", 0}, {"10.2.0.1", 1}}},
        // equal weights: deny
        {{{ACC_ALLOW, "10.1.2.3"}, {ACC_DENY, "10.1.2.3"}}, {{"10.1.2.3", 0}, {"::ffff:10.1.2.3", 0}}},
        {{{ACC_ALLOW, "10.0.0.0/8"}, {ACC_DENY, "10.0.0.0/255.0.0.0"}}, {{"10.1.2.3", 0}}},
        {{{ACC_ALLOW, "All"}, {ACC_DENY, "all"}}, {{"10.1.2.3", 0}}},
        // only deny rules: nobody
        {{{ACC_DENY, "10.1.2.3"}}, {{"10.1.2.3", 0}, {"10.9.9.9", 0}, {"::1", 0}}},
        // only allow rules: those that match
        {{{ACC_ALLOW, "10.0.0.0/255.0.0.0"}}, {{"10.5.5.5", 1}, {"11.0.0.1", 0}, {"::ffff:10.5.5.5", 1}}},
        {{{ACC_ALLOW, "10.0.0.0/255.0.0.0"}, {ACC_DENY, "All"}}, {{"10.5.5.5", 1}, {"11.0.0.1", 0}}},
        // a mapped peer weighs like an IPv4 peer (32 for an exact rule)
        {{{ACC_ALLOW, "10.1.2.3"}, {ACC_DENY, "::ffff:10.1.2.0/120"}},
         {{"::ffff:10.1.2.3", 0}, {"10.1.2.3", 0}, {"::ffff:10.1.2.4", 0}}},
        {{{ACC_ALLOW, "::ffff:10.1.2.0/120"}, {ACC_DENY, "10.1.2.3"}},
         {{"::ffff:10.1.2.3", 1}, {"10.1.2.3", 1}, {"::ffff:10.1.3.3", 0}}},
        // IPv6 networks
        {{{ACC_ALLOW, "2001:db8::/32"}, {ACC_DENY, "2001:db8:1::/48"}},
         {{"2001:db8:1::5", 0}, {"2001:db8:2::5", 1}, {"2001:db9::1", 0}, {"10.1.2.3", 0}}},
        {{{ACC_ALLOW, "All"}, {ACC_DENY, "2001:db8::/57"}},
         {{"2001:db8:0:7f::1", 0}, {"2001:db8:0:80::1", 1}}},
        // an exact IPv6 rule weighs 128
        {{{ACC_ALLOW, "::1"}, {ACC_DENY, "::/64"}}, {{"::1", 1}, {"::2", 0}}},
        // local peers count as the loopback addresses
        {{{ACC_ALLOW, "127.0.0.1"}}, {{"unix", 1}, {"127.0.0.1", 1}, {"::ffff:127.0.0.1", 1}, {"::1", 0}}},
        {{{ACC_ALLOW, "::1"}}, {{"unix", 1}, {"::1", 1}, {"127.0.0.1", 0}}},
        {{{ACC_ALLOW, "localhost"}}, {{"unix", 1}, {"::1", 1}, {"127.0.0.1", 1}, {"10.1.2.3", 0}}},
        {{{ACC_ALLOW, "10.0.0.0/8"}}, {{"unix", 0}}},
        {{{ACC_ALLOW, "All"}, {ACC_DENY, "127.0.0.0/8"}}, {{"unix", 0}, {"::1", 1}}},
        // an unresolved host never matches
        {{{ACC_ALLOW, "[zz]"}}, {{"10.1.2.3", 0}}},
        {{{ACC_ALLOW, "All"}, {ACC_DENY, "[zz]"}}, {{"10.1.2.3", 1}}},
    };
    // All parse and check traces of the loop go to the capture's file rather than stderr; their
    // content is not checked here.
    LogCapture quiet("*255");
    for (const decision_case &t : cases) {
        std::string rules;
        access_list list;
        for (const rule &r : t.rules) {
            // The rule list is spelled out in the trace so a failing peer names the list it was
            // checked against.
            rules += std::string(r.type == ACC_ALLOW ? " Allow=" : " Deny=") + r.text;
            ASSERT_EQ(acc_add(list, r.text, r.type), 0) << r.text;
        }
        for (const auto &[peer, allowed] : t.peers) {
            SCOPED_TRACE(std::string(peer) + " against" + rules);
            addr p(peer, 4711);
            EXPECT_EQ(acc_check_addr(p.sa(), p.len, list), allowed);
        }
    }
}

TEST(AccessCheck, OddPeersAreDenied)
{
    access_list list;
    ASSERT_EQ(acc_add(list, "All", ACC_ALLOW), 0);
    ASSERT_EQ(acc_add(list, "10.0.0.0/8", ACC_DENY), 0);
    sockaddr_storage unspec{};
    unspec.ss_family = AF_UNSPEC;
    const sockaddr *u = reinterpret_cast<const sockaddr *>(&unspec);
    EXPECT_EQ(acc_check_addr(u, sizeof unspec, list), 1); // only "All" matches
    addr v4("10.1.2.3"), v6("::ffff:10.1.2.3");
    // Lengths shorter than a whole address (8 for an IPv4 address, 20 for an IPv6 one, or 1) are
    // denied even though "All" would allow them.
    EXPECT_EQ(acc_check_addr(v4.sa(), 8, list), 0); // not a whole address
    EXPECT_EQ(acc_check_addr(v6.sa(), 20, list), 0);
    EXPECT_EQ(acc_check_addr(v4.sa(), 1, list), 0);
    // With no rules, even a truncated address is allowed.
    EXPECT_EQ(acc_check_addr(v4.sa(), 8, nullptr, 0), 1); // no rules
}

TEST(AccessCheck, Traces)
{
    access_list list;
    ASSERT_EQ(acc_add(list, "All", ACC_ALLOW), 0);
    ASSERT_EQ(acc_add(list, "10.1.2.3", ACC_DENY), 0);
    ASSERT_EQ(acc_add(list, "10.0.0.0/16", ACC_DENY), 0);
    // The capture starts after the rules are added, so only the check's own trace is compared.
    LogCapture log("A3");
    addr p("10.1.2.3", 80);
    EXPECT_EQ(acc_check_addr(p.sa(), p.len, list), 0);
    std::vector<std::string> want = {
        "A3: Checking access: af=2, length=16",
        "A3: 020000500a0102030000000000000000",
        "A3: Checking access rule: allow order=0 name=ALL",
        "A3: Matching access rule: allow order=0 (ALL)",
        "A3: Checking access rule: deny order=0 name=10.1.2.3",
        "A3: Matching access rule: deny order=0 (10.1.2.3)",
        "A3: Checking access rule: deny order=16 name=10.0.0.0",
    };
    EXPECT_EQ(log.lines(), want);
}

// ---------------------------------------------------------------- real peers

TEST(AccessCheck, LoopbackPeers)
{
    std::vector<int> fds;
    int l4 = net_setup_listen("127.0.0.1", "0", NET_LISTEN_IPV4);
    int lm = net_setup_listen("[::ffff:127.0.0.1]", "0", NET_LISTEN_IPV6); // IPv4 peers arrive mapped
    ASSERT_GE(l4, 0);
    ASSERT_GE(lm, 0);
    fds = {l4, lm};
    access_list allow_lo, deny_lo, net_deny, allow_v6;
    ASSERT_EQ(acc_add(allow_lo, "127.0.0.1", ACC_ALLOW), 0);
    ASSERT_EQ(acc_add(deny_lo, "All", ACC_ALLOW), 0);
    ASSERT_EQ(acc_add(deny_lo, "127.0.0.1", ACC_DENY), 0);
    ASSERT_EQ(acc_add(net_deny, "127.0.0.0/8", ACC_ALLOW), 0);
    ASSERT_EQ(acc_add(net_deny, "127.0.0.1/255.255.255.255", ACC_DENY), 0);
    ASSERT_EQ(acc_add(allow_v6, "::1", ACC_ALLOW), 0);
    for (int l : {l4, lm}) {
        SCOPED_TRACE(l == l4 ? "IPv4 listener" : "dual-stack listener");
        int c = nettest::connect_to("127.0.0.1", nettest::bound_port(l));
        ASSERT_GE(c, 0);
        int a = nettest::accept_one(l);
        ASSERT_GE(a, 0);
        fds.push_back(c);
        fds.push_back(a);
        EXPECT_EQ(nettest::peer_host(a), l == l4 ? "127.0.0.1" : "::ffff:127.0.0.1");
        EXPECT_EQ(acc_check(a, access_list{}), 1);
        EXPECT_EQ(acc_check(a, allow_lo), 1);
        EXPECT_EQ(acc_check(a, deny_lo), 0);
        EXPECT_EQ(acc_check(a, net_deny), 0);
        EXPECT_EQ(acc_check(a, allow_v6), 0);
    }

    // A socket without a peer is denied by any rule list.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    fds.push_back(s);
    {
        LogCapture log("N0");
        EXPECT_EQ(acc_check(s, deny_lo), 0);
        EXPECT_TRUE(
            log.has("N0: net_peer_sockaddr: getpeername failed [107] Transport endpoint is not connected"));
        EXPECT_EQ(acc_check(s, nullptr, 0), 1);
    }
    for (int fd : fds)
        close(fd);
}

} // namespace
