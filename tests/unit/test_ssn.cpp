// Sessions and user agents: ids, the user-agent table, limits, the login
// cache, the idle countdown and the activity word.
#include "web/webd2/ssn.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/worker.h"

using namespace std::chrono_literals;

namespace {

// A scripted random source: every call fills the buffer with the next byte
// of the script (0 afterwards is a failure, 'w' a weak answer).
std::deque<int> script;
// Each call consumes one script entry: an empty script or a negative entry returns -1, 'w' returns
// 0 and leaves the buffer untouched, and any other value fills the whole buffer with that byte and
// returns 1. For example, the script {1, 2, 3} makes the next three draws all 0x01, all 0x02 and
// all 0x03 bytes.
int scripted_random(void *buf, size_t size)
{
    if (script.empty())
        return -1;
    int b = script.front();
    script.pop_front();
    if (b < 0)
        return -1;
    if (b == 'w')
        return 0;
    memset(buf, b, size);
    return 1;
}

// True when each of the n bytes passes isalnum, and true for n of 0; the cast to unsigned char
// keeps bytes above 0x7f from reaching isalnum as negative values.
bool alnum(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!isalnum((unsigned char)p[i]))
            return false;
    return true;
}

// Every test starts from ssn_init over a fresh conf installed as g_conf. TearDown runs
// ssn_cleanup, resets the random source and the script, and then checks that no client or session
// is still counted.
class SsnTest : public ::testing::Test {
  protected:
    conf cfg;

    void SetUp() override
    {
        // The threadsafe style re-executes the test binary for each EXPECT_DEATH instead of
        // forking the running process, which matters because several tests here start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        gdebug_set_target("*0", stderr);
        g_conf = &cfg;
        ASSERT_EQ(ssn_init(), 0);
    }
    void TearDown() override
    {
        ssn_cleanup();
        ssn_set_random(nullptr);
        script.clear();
        g_conf = nullptr;
        EXPECT_EQ(ssn_num_clients(), 0u);
        EXPECT_EQ(ssn_num_sessions(), 0u);
    }

    // A session must first be counted by ssn_session_enter, which returns 0 while there is room
    // under MaxSessions; ssn_create then takes the app. The default protocol of 1 is what ssn_find
    // matches in the lookup test.
    static ssn *session(const char *app_id = "calc", uint32_t protocol = 1)
    {
        EXPECT_EQ(ssn_session_enter(), 0);
        app_ptr a = std::make_unique<app>();
        a->app_id.assign(app_id);
        return ssn_create(std::move(a), nullptr, protocol);
    }
    // A new user agent with one session (returned unlocked).
    static ua *agent(ssn **first = nullptr, const char *app_id = "calc")
    {
        // The client is counted before ua_create, whose first session comes from session(); tests
        // that need the agent locked look it up again with ua_find.
        EXPECT_EQ(ssn_client_enter(), 0);
        ssn *s = session(app_id);
        ua *u = ua_create(s, "Mozilla/5.0");
        EXPECT_NE(u, nullptr);
        if (first)
            *first = s;
        return u;
    }
    // push_front makes the entry added last the newest, which is the order ssn_login_cache_use
    // picks from when no login is given.
    static void add_login(ua *u, const char *server, const char *login, const char *password)
    {
        ua_login e;
        e.server.assign(server);
        e.login.assign(login);
        e.password.assign(password);
        u->login_cache.push_front(std::move(e));
    }
    // Takes the oldest request off the worker queue (no worker runs here).
    struct queued_req {
        int event;
        void *arg;
    };
    static std::optional<queued_req> take_request()
    {
        // worker_queue_take returns false on an empty queue, so an empty optional means nothing
        // was queued since the last take.
        queued_req r{};
        if (!worker_queue_take(&r.event, &r.arg))
            return std::nullopt;
        return r;
    }
    // Renders each entry as server/login/password in list order, newest first; the domain is left
    // out of the text.
    static std::vector<std::string> cache(ua *u)
    {
        std::vector<std::string> r;
        for (const ua_login &e : u->login_cache)
            r.push_back(std::string(e.server.view()) + "/" + std::string(e.login.view()) + "/" +
                        std::string(e.password.view()));
        return r;
    }
};

using SsnIdTest = SsnTest;
using SsnLifeTest = SsnTest;
using SsnLimitTest = SsnTest;
using SsnLoginCacheTest = SsnTest;
using SsnIdleTest = SsnTest;
using SsnActivityTest = SsnTest;
using SsnActivityDeathTest = SsnTest;
using UaHashTableTest = SsnTest;
using SsnAwayTest = SsnTest;

// ---------------------------------------------------------------- ids

TEST_F(SsnIdTest, IdsAreUniqueAndWellFormed)
{
    // Forty agents with five sessions each: agent ids must be unique across agents and session ids
    // within one agent, while tags are only collected, since tags may repeat.
    std::set<std::string> ua_ids, tags;
    for (int i = 0; i < 40; i++) {
        ssn *s1 = nullptr;
        ua *u = agent(&s1);
        ASSERT_NE(u, nullptr);
        EXPECT_TRUE(ua_ids.insert(std::string((const char *)u->id, UA_ID_SIZE)).second);
        tags.insert(std::string(u->tag, UA_TAG_SIZE));
        EXPECT_TRUE(alnum(u->tag, UA_TAG_SIZE));
        std::set<std::string> sids{std::string(s1->id, SSN_ID_SIZE)};
        // ua_find returns the agent locked, so the four ssn_add_to_ua calls run under u->lock,
        // which is released after the loop.
        ua *f = ua_find(u->id);
        ASSERT_EQ(f, u);
        for (int k = 0; k < 4; k++) {
            ASSERT_EQ(ssn_session_enter(), 0);
            ssn *s = ssn_create(std::make_unique<app>(), nullptr, 2);
            ASSERT_EQ(ssn_add_to_ua(u, s), 0);
            EXPECT_EQ(s->ua, u);
            EXPECT_EQ(u->ssn_list, s);  // newest first
            EXPECT_TRUE(alnum(s->id, SSN_ID_SIZE));
            EXPECT_TRUE(sids.insert(std::string(s->id, SSN_ID_SIZE)).second);
        }
        THREAD_MUTEX_UNLOCK(&u->lock);
        // The cookie is the Base64 form of the id and finds the user agent.
        char cookie[UA_COOKIE_SIZE];
        ua_cookie(u, cookie);
        unsigned char raw[UA_ID_SIZE + 3];
        // The spare bytes give room for up to 3 bytes more than an id, so a text that decodes
        // longer makes the length check fail instead of overrunning raw.
        ASSERT_EQ(srv_base64_decode(cookie, UA_COOKIE_SIZE, raw), UA_ID_SIZE);
        EXPECT_EQ(memcmp(raw, u->id, UA_ID_SIZE), 0);
        ua *c = ua_find_cookie(cookie, UA_COOKIE_SIZE);
        ASSERT_EQ(c, u);
        THREAD_MUTEX_UNLOCK(&c->lock);
    }
    // Tags can collide where ids cannot, so only most of the 40 need to be distinct.
    EXPECT_GT(tags.size(), 30u);
}

TEST_F(SsnIdTest, CookieTextsThatAreNoId)
{
    ua *u = agent();
    char cookie[UA_COOKIE_SIZE];
    ua_cookie(u, cookie);
    std::string good(cookie, UA_COOKIE_SIZE);
    // Each text has the wrong length, does not decode to a full id, or decodes to an id no agent
    // holds; the last case changes only the final character, between B and C, to get another valid
    // id.
    const std::string cases[] = {
        good.substr(0, 31),      // short
        good + "A",              // long
        good.substr(0, 28) + "A===",  // decodes to fewer bytes
        std::string(32, '*'),    // not Base64
        good.substr(0, 31) + (good[31] == 'B' ? "C" : "B"),  // another id
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ua_find_cookie(c.data(), c.size()), nullptr);
    }
}

// Worked values: byte 255 is 255 - 4 * 62 = 7, so '7'; byte 62 wraps to 0, so '0'.
TEST_F(SsnIdTest, CharacterMapping)
{
    // byte mod 62: 0 -> '0', 9 -> '9', 10 -> 'A', 35 -> 'Z', 36 -> 'a', 61 -> 'z', 62 -> '0', 255 -> '7'
    const struct {
        int byte;
        char c;
    } cases[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {35, 'Z'}, {36, 'a'}, {61, 'z'}, {62, '0'}, {255, '7'}};
    ssn_set_random(scripted_random);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.byte);
        // The three entries feed the agent id, the tag and the session id, in the order ua_create
        // draws them; tag and session id both come out as eight copies of the mapped character.
        script = {1, k.byte, k.byte};  // id, tag, session id
        ASSERT_EQ(ssn_client_enter(), 0);
        ssn *s = session();
        ua *u = ua_create(s, nullptr);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(u->tag, UA_TAG_SIZE), std::string(8, k.c));
        EXPECT_EQ(std::string(s->id, SSN_ID_SIZE), std::string(8, k.c));
        // The session's agent holds no login, so closing its last session releases the agent and
        // the next case starts from an empty table.
        ssn_close(s);  // no login cache: released at once
    }
}

// Session ids are drawn when the session joins an agent, after the agent's id and tag, as the
// script order shows.
TEST_F(SsnIdTest, CollisionsDrawAgain)
{
    ssn_set_random(scripted_random);
    script = {1, 2, 3};
    ssn *s1 = nullptr;
    ua *u1 = agent(&s1);
    ASSERT_NE(u1, nullptr);
    // The same id again: drawn anew.
    script = {1, 4, 5, 6};
    ssn *s2 = nullptr;
    ua *u2 = agent(&s2);
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(u2->id[0], 4);
    EXPECT_EQ(u2->tag[0], '5');
    // A session id already in use by the user agent: drawn anew.
    script = {3, 3, 7};
    ASSERT_EQ(ssn_session_enter(), 0);
    ssn *s3 = ssn_create(std::make_unique<app>(), nullptr, 1);
    ASSERT_EQ(ua_find(u1->id), u1);
    ASSERT_EQ(ssn_add_to_ua(u1, s3), 0);
    THREAD_MUTEX_UNLOCK(&u1->lock);
    EXPECT_EQ(std::string(s3->id, 8), "77777777");
    // The same session id in another user agent is fine.
    script = {3};
    ASSERT_EQ(ssn_session_enter(), 0);
    ssn *s4 = ssn_create(std::make_unique<app>(), nullptr, 1);
    ASSERT_EQ(ua_find(u2->id), u2);
    ASSERT_EQ(ssn_add_to_ua(u2, s4), 0);
    THREAD_MUTEX_UNLOCK(&u2->lock);
    EXPECT_EQ(std::string(s4->id, 8), std::string(s1->id, 8));
}

TEST_F(SsnIdTest, RandomFailureFailsTheCreation)
{
    ssn_set_random(scripted_random);
    // Whether the random source fails with -1 or answers 0 for a weak result, at any of the three
    // draws, ua_create returns nullptr and leaves the session without an agent.
    const struct {
        const char *what;
        std::deque<int> script;
    } cases[] = {
        {"id fails", {-1}},
        {"id weak", {'w'}},
        {"tag fails", {1, -1}},
        {"tag weak", {1, 'w'}},
        {"session id fails", {1, 2, -1}},
        {"session id weak", {1, 2, 'w'}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        script = k.script;
        ASSERT_EQ(ssn_client_enter(), 0);
        ssn *s = session();
        EXPECT_EQ(ua_create(s, "x"), nullptr);
        EXPECT_EQ(s->ua, nullptr);
        // No agent took over the client count or the session, so the test gives both back itself.
        ssn_client_leave();
        ssn_free(s);
        // Nothing was left in the table.
        const unsigned char id[UA_ID_SIZE] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(ua_find(id), nullptr);
    }
}

TEST_F(SsnIdTest, SerialSkipsZero)
{
    // ssn_set_serial sets the counter that the next session's serial follows: counter + 1, except
    // that 0xFFFFFFFF wraps past 0 to 1, so 0 stays free for what ssn_serial_of(nullptr) returns.
    const struct {
        uint32_t counter, serial;
    } cases[] = {{0, 1}, {41, 42}, {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
    for (const auto &k : cases) {
        ssn_set_serial(k.counter);
        ssn *s = session();
        EXPECT_EQ(ssn_serial_of(s), k.serial);
        ssn_free(s);
    }
    EXPECT_EQ(ssn_serial_of(nullptr), 0u);
}

// ---------------------------------------------------------------- life cycle

TEST_F(SsnLifeTest, FindSessionByIdApplicationAndProtocol)
{
    ssn *s = nullptr;
    ua *u = agent(&s, "Calc");
    char other_id[SSN_ID_SIZE];
    memcpy(other_id, s->id, SSN_ID_SIZE);
    // Changing only the first character gives an id that differs from s->id in every case, since
    // 'x' becomes 'y'.
    other_id[0] = other_id[0] == 'x' ? 'y' : 'x';
    const struct {
        const char *what;
        const char *sid;
        const char *app_id;
        uint32_t protocol;
        bool found;
    } cases[] = {
        {"exact", s->id, "Calc", 1, true},
        {"case of the application id", s->id, "cALC", 1, true},
        {"other application", s->id, "Calc2", 1, false},
        {"other protocol", s->id, "Calc", 2, false},
        {"other id", other_id, "Calc", 1, false},
    };
    // ssn_find is called with u locked, as ua_find leaves it; a match needs the same session id
    // and protocol, and the application id compared without case.
    ASSERT_EQ(ua_find(u->id), u);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(ssn_find(u, k.sid, k.app_id, k.protocol), k.found ? s : nullptr);
    }
    THREAD_MUTEX_UNLOCK(&u->lock);
}

TEST_F(SsnLifeTest, LastSessionWithoutLoginReleasesTheAgent)
{
    ssn *s1 = nullptr;
    ua *u = agent(&s1);
    // The id is copied because u is released when its last session closes, after which u->id
    // cannot be read.
    unsigned char id[UA_ID_SIZE];
    memcpy(id, u->id, UA_ID_SIZE);
    ASSERT_EQ(ua_find(id), u);
    ssn *s2 = session();
    ASSERT_EQ(ssn_add_to_ua(u, s2), 0);
    THREAD_MUTEX_UNLOCK(&u->lock);
    EXPECT_EQ(ssn_num_sessions(), 2u);

    ssn_close(s1);
    ua *f = ua_find(id);
    ASSERT_EQ(f, u);  // one session left
    EXPECT_EQ(u->ssn_list, s2);
    THREAD_MUTEX_UNLOCK(&u->lock);

    // A long LoginCacheTimeout would only keep an agent that has login entries; with an empty
    // cache the release is immediate and the idle list stays empty.
    cfg.limits.LoginCacheTimeout = 600;  // still released: nothing remembered
    ssn_close(s2);
    EXPECT_EQ(ua_find(id), nullptr);
    EXPECT_EQ(ssn_num_clients(), 0u);
    EXPECT_EQ(ssn_idle_count(), 0u);
}

TEST_F(SsnLifeTest, ClosingAgentIsNotFound)
{
    ua *u = agent();
    ASSERT_EQ(ua_find(u->id), u);
    // UA_CLOSING makes ua_find pass over an agent that is still in the table.
    u->state |= UA_CLOSING;
    THREAD_MUTEX_UNLOCK(&u->lock);
    EXPECT_EQ(ua_find(u->id), nullptr);
    u->state &= ~UA_CLOSING;  // the cleanup frees it
}

// An unknown serial changes nothing; a known session is queued once, with
// the close bit, for its worker, which closes it and its connections.
TEST_F(SsnLifeTest, TerminateUnknownChangesNothingKnownQueuesTheClose)
{
    // worker_init sets up the queue that take_request reads.
    ASSERT_EQ(worker_init(), 0);
    ssn *s = nullptr;
    agent(&s);
    ssn *other = nullptr;
    agent(&other);
    // Neither value names a session: serial + 100 was never handed out, and 0 is never a serial.
    EXPECT_FALSE(ssn_terminate(s->serial + 100));
    EXPECT_FALSE(ssn_terminate(0));
    EXPECT_EQ(s->terminate, 0u);
    EXPECT_EQ(vx_atomic_read(&s->activity), SSN_INACTIVE);
    EXPECT_FALSE(take_request());

    // Its connections belong to its worker: only the close is queued. (The
    // stand-in below is never locked or closed here.)
    conn dlg;
    // The pointer only has to be there during the call; it is cleared right after so that no later
    // close path finds a pointer to this local object.
    s->conn_dlg = &dlg;
    EXPECT_TRUE(ssn_terminate(s->serial));
    s->conn_dlg = nullptr;
    EXPECT_EQ(s->terminate, 1u);
    EXPECT_EQ(other->terminate, 0u);
    // The word goes from inactive to exactly the close bit, and exactly one WEV_SSN request
    // carrying s is queued.
    EXPECT_EQ(vx_atomic_read(&s->activity), SSN_CLOSE_REQ);
    auto r = take_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event, WEV_SSN);
    EXPECT_EQ(r->arg, s);
    // Twice, or while its worker is at it: the bit is set, nothing more queued.
    EXPECT_TRUE(ssn_terminate(s->serial));
    EXPECT_FALSE(take_request());
    EXPECT_EQ(vx_atomic_read(&other->activity), SSN_INACTIVE);
}

// The end of a session is a notice (level 1) once its START was taken, as
// its start was; before that it is information (level 2).
TEST_F(SsnLifeTest, EndIsANoticeOnceStartWasTaken)
{
    struct {
        const char *what;
        bool started, start_pending;
        char level;
    } cases[] = {
        {"before START", false, false, '2'},
        {"START taken, application being started", false, true, '1'},
        {"application started", true, false, '1'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ssn *s = nullptr;
        agent(&s);
        s->started = c.started;
        s->start_pending = c.start_pending;
        // The serial is taken before ssn_close, after which the test no longer touches s.
        uint32_t serial = s->serial;
        LogCapture log("S2");
        ssn_close(s);
        EXPECT_TRUE(log.has(std::string("S") + c.level + ": [" + std::to_string(serial) + "] closing session 'calc'"))
            << log.text();
    }
}

TEST_F(SsnLifeTest, CleanupFreesEverythingAndInitAgain)
{
    // Five agents with two sessions each are left open on purpose, for ssn_cleanup to free.
    for (int i = 0; i < 5; i++) {
        ssn *s = nullptr;
        ua *u = agent(&s);
        ASSERT_EQ(ua_find(u->id), u);
        ssn *s2 = session();
        ASSERT_EQ(ssn_add_to_ua(u, s2), 0);
        THREAD_MUTEX_UNLOCK(&u->lock);
    }
    ssn_cleanup();
    EXPECT_EQ(ssn_num_clients(), 0u);
    EXPECT_EQ(ssn_num_sessions(), 0u);
    ssn_cleanup();  // twice is harmless
    ASSERT_EQ(ssn_init(), 0);
    ssn *s = session();
    // After cleanup and a new init, the serial counter starts again, so the first new session gets
    // 1.
    EXPECT_EQ(s->serial, 1u);
    ssn_free(s);
}

// ---------------------------------------------------------------- limits

TEST_F(SsnLimitTest, ClientsAndSessionsAreCountedAgainstTheirLimits)
{
    const struct {
        int (*enter)();
        void (*leave)();
        uint32_t (*num)();
        uint32_t (*peak)();
        // The member pointer selects MaxClients or MaxSessions, so one script of steps runs
        // against each limit with its own counters.
        int32_t conf_limits::*limit;
    } kinds[] = {
        {ssn_client_enter, ssn_client_leave, ssn_num_clients, ssn_max_clients, &conf_limits::MaxClients},
        {ssn_session_enter, ssn_session_leave, ssn_num_sessions, ssn_max_sessions, &conf_limits::MaxSessions},
    };
    for (const auto &k : kinds) {
        cfg.limits.*k.limit = 3;
        // The peak may already be above 3 when the test starts, so each expectation takes the
        // larger of peak0 and the count reached.
        uint32_t peak0 = k.peak();
        EXPECT_EQ(k.enter(), 0);
        EXPECT_EQ(k.enter(), 0);
        EXPECT_EQ(k.enter(), 0);
        // enter returns 1 once the count equals the limit, and the count stays at 3.
        EXPECT_EQ(k.enter(), 1);  // full: 503
        EXPECT_EQ(k.num(), 3u);
        EXPECT_EQ(k.peak(), std::max(peak0, 3u));
        k.leave();
        EXPECT_EQ(k.enter(), 0);  // room again
        EXPECT_EQ(k.enter(), 1);
        // A raised limit counts from the next enter on: the count goes from 3 to 4 without
        // re-initialisation.
        cfg.limits.*k.limit = 4;
        EXPECT_EQ(k.enter(), 0);
        EXPECT_EQ(k.peak(), std::max(peak0, 4u));
        for (int i = 0; i < 4; i++)
            k.leave();
        EXPECT_EQ(k.num(), 0u);
        EXPECT_EQ(k.peak(), std::max(peak0, 4u));  // the peak stays
    }
}

// ---------------------------------------------------------------- login cache

struct login_app {
    // A null field becomes an empty string in set_app; save holds APP_OPT_LOGIN_SAVE,
    // APP_OPT_LOGIN_NOSAVE or 0.
    const char *server, *login, *password, *domain;
    uint32_t save;
};

void set_app(app *a, const login_app &l)
{
    a->server.assign(l.server ? l.server : "");
    a->login.assign(l.login ? l.login : "");
    a->password.assign(l.password ? l.password : "");
    a->login_domain.assign(l.domain ? l.domain : "");
    // Both save bits are cleared before the step's own bit is set, so no save state carries over
    // from the previous step.
    a->options = (a->options & ~(APP_OPT_LOGIN_SAVE | APP_OPT_LOGIN_NOSAVE)) | l.save;
}

TEST_F(SsnLoginCacheTest, SaveKeepsNewestFirstWithinTheLimit)
{
    // With room for two entries, the third save drops the oldest; the HOST2 update then changes
    // the password in place at the back, and the Bob entry goes in front, which pushes
    // host2/bob/new out as the oldest.
    cfg.limits.LoginCacheMax = 2;
    ssn *s = nullptr;
    ua *u = agent(&s);
    const struct {
        login_app app;
        std::vector<std::string> cache;
    } steps[] = {
        {{"host1", "ann", "pw1", nullptr, APP_OPT_LOGIN_SAVE}, {"host1/ann/pw1"}},
        {{"host2", "bob", "pw2", nullptr, APP_OPT_LOGIN_SAVE}, {"host2/bob/pw2", "host1/ann/pw1"}},
        // Full: the oldest goes.
        {{"host3", "cy", "pw3", nullptr, APP_OPT_LOGIN_SAVE}, {"host3/cy/pw3", "host2/bob/pw2"}},
        // Same server (any case) and login: only the password changes, in place.
        {{"HOST2", "bob", "new", nullptr, APP_OPT_LOGIN_SAVE}, {"host3/cy/pw3", "host2/bob/new"}},
        // Login differs only in case: another entry.
        {{"host2", "Bob", "pw4", nullptr, APP_OPT_LOGIN_SAVE}, {"host2/Bob/pw4", "host3/cy/pw3"}},
        // Unset save state: nothing changes.
        {{"host5", "dan", "pw5", nullptr, 0}, {"host2/Bob/pw4", "host3/cy/pw3"}},
        // Save without a password: nothing to save.
        {{"host5", "dan", nullptr, nullptr, APP_OPT_LOGIN_SAVE}, {"host2/Bob/pw4", "host3/cy/pw3"}},
        // Don't save: every entry of that server goes.
        {{"Host2", "x", "y", nullptr, APP_OPT_LOGIN_NOSAVE}, {"host3/cy/pw3"}},
    };
    for (const auto &k : steps) {
        SCOPED_TRACE(std::string(k.app.server) + " " + k.app.login);
        set_app(s->app.get(), k.app);
        // The result is 0 for every step, including those that leave the cache as it was.
        EXPECT_EQ(ssn_login_cache_save(s), 0);
        EXPECT_EQ(cache(u), k.cache);
    }
    // LoginCacheMax 0 forgets on save too.
    cfg.limits.LoginCacheMax = 0;
    set_app(s->app.get(), {"host3", "cy", "pw3", nullptr, APP_OPT_LOGIN_SAVE});
    EXPECT_EQ(ssn_login_cache_save(s), 0);
    EXPECT_TRUE(cache(u).empty());
}

TEST_F(SsnLoginCacheTest, DomainsTellEntriesApart)
{
    // Trace: "DOM" and no domain are different entries, so the second save goes in front; "dom"
    // matches "DOM" without case, so the third save changes a to c in place, giving b then c.
    cfg.limits.LoginCacheMax = 5;
    ssn *s = nullptr;
    ua *u = agent(&s);
    set_app(s->app.get(), {"h", "ann", "a", "DOM", APP_OPT_LOGIN_SAVE});
    ssn_login_cache_save(s);
    set_app(s->app.get(), {"h", "ann", "b", nullptr, APP_OPT_LOGIN_SAVE});
    ssn_login_cache_save(s);
    set_app(s->app.get(), {"h", "ann", "c", "dom", APP_OPT_LOGIN_SAVE});
    ssn_login_cache_save(s);
    EXPECT_EQ(cache(u), (std::vector<std::string>{"h/ann/b", "h/ann/c"}));
}

TEST_F(SsnLoginCacheTest, UseFillsMissingLoginOrPassword)
{
    ssn *s = nullptr;
    ua *u = agent(&s);
    add_login(u, "old", "ann", "pw-old");
    add_login(u, "srv", "ann", "pw-ann");
    add_login(u, "srv", "bob", "pw-bob");  // newest
    {
        ua_login e;
        e.server.assign("srv");
        e.login.assign("cy");
        e.password.assign("pw-cy");
        e.domain.assign("Dom");
        u->login_cache.push_back(std::move(e));
    }
    const struct {
        const char *what;
        login_app app;
        int dlg_port;
        int rc;
        const char *login, *password;
    } cases[] = {
        {"no login: newest entry of the server", {"SRV", nullptr, nullptr, nullptr, 0}, 0, 1, "bob", "pw-bob"},
        {"login given: that entry", {"srv", "ann", nullptr, nullptr, 0}, 0, 1, "ann", "pw-ann"},
        {"login compared exactly", {"srv", "ANN", nullptr, nullptr, 0}, 0, 0, "ANN", ""},
        {"domain must match", {"srv", "cy", nullptr, "dom", 0}, 0, 1, "cy", "pw-cy"},
        {"domain missing in the app", {"srv", "cy", nullptr, nullptr, 0}, 0, 0, "cy", ""},
        {"other server", {"none", nullptr, nullptr, nullptr, 0}, 0, 0, "", ""},
        {"both present: not used", {"srv", "ann", "mine", nullptr, 0}, 0, 0, "ann", "mine"},
        {"password only: the entry supplies both", {"srv", nullptr, "mine", nullptr, 0}, 0, 1, "bob", "pw-bob"},
        {"DlgPort application", {"srv", nullptr, nullptr, nullptr, 0}, 1, 0, "", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        set_app(s->app.get(), k.app);
        // Any non-empty DlgPort counts; it is set or cleared in every case, so no case inherits
        // it.
        s->app->dlg_port.assign(k.dlg_port ? "5000" : "");
        EXPECT_EQ(ssn_login_cache_use(s), k.rc);
        EXPECT_EQ(s->app->login.view(), k.login);
        EXPECT_EQ(s->app->password.view(), k.password);
    }
}

// Once the application has started, its copy has lost the password for
// good: a resume of the session does not bring it back from the cache.
TEST_F(SsnLoginCacheTest, StartedSessionIsNotRefilledOnResume)
{
    ssn *s = nullptr;
    ua *u = agent(&s);
    add_login(u, "srv", "bob", "pw-bob");
    set_app(s->app.get(), {"srv", "bob", "pw-bob", nullptr, 0});
    s->started = true;
    // ssn_app_started clears the password and the server in the app copy, as the next two checks
    // show.
    ssn_app_started(nullptr, s);
    EXPECT_TRUE(s->app->password.empty());
    EXPECT_TRUE(s->app->server.empty());
    // With the server put back, a matching cache entry exists again, so a result of 0 can only
    // come from the session having started.
    s->app->server.assign("srv");  // even with a server to match
    THREAD_MUTEX_LOCK(&u->lock);
    EXPECT_EQ(ssn_login_cache_use(s, true), 0);
    THREAD_MUTEX_UNLOCK(&u->lock);
    EXPECT_TRUE(s->app->password.empty());
    EXPECT_EQ(s->app->login.view(), "bob");
}

// ---------------------------------------------------------------- idle countdown

// Holds a lock on another thread until told to let go.
class holder {
  public:
    // The constructor returns only once the other thread holds the lock, so the caller's next step
    // is sure to meet a taken lock. Waiting uses atomic flags polled every millisecond.
    explicit holder(std::function<void()> lock, std::function<void()> unlock)
    {
        t_ = std::thread([this, lock, unlock] {
            lock();
            held_ = true;
            while (!go_)
                std::this_thread::sleep_for(1ms);
            unlock();
        });
        while (!held_)
            std::this_thread::sleep_for(1ms);
    }
    // After the first join t_ is no longer joinable, so calling release again, as the destructor
    // does, only sets go_.
    void release()
    {
        go_ = true;
        if (t_.joinable())
            t_.join();
    }
    ~holder() { release(); }

  private:
    std::thread t_;
    std::atomic<bool> held_{false}, go_{false};
};

// Returns the agent's remaining idle ticks, 0xFFFFFFFF when ua_find does not find it, and
// 0xFFFFFFFE when it is found but not idle; the lock taken by ua_find is released before
// returning.
uint32_t ticks_of(const unsigned char *id)
{
    ua *u = ua_find(id);
    if (!u)
        return 0xFFFFFFFF;
    uint32_t t = u->has(UA_IDLE) ? u->idle_ticks() : 0xFFFFFFFE;
    THREAD_MUTEX_UNLOCK(&u->lock);
    return t;
}

TEST_F(SsnIdleTest, CountdownSkipsBusyLocksAndReleasesAtZero)
{
    // Trace: parked at 3, one tick gives 2; ticks while the agent or the idle list is held leave
    // 2; the next gives 1, and the one after would reach 0, so it releases the agent in that same
    // tick.
    cfg.limits.LoginCacheTimeout = 3;
    ssn *s = nullptr;
    ua *u = agent(&s);
    add_login(u, "srv", "ann", "pw");
    unsigned char id[UA_ID_SIZE];
    memcpy(id, u->id, UA_ID_SIZE);
    ssn_close(s);
    EXPECT_EQ(ssn_idle_count(), 1u);
    EXPECT_EQ(ticks_of(id), 3u);

    ua_idle_tick();
    EXPECT_EQ(ticks_of(id), 2u);
    {
        // A busy user agent is skipped, not waited for.
        holder h([&] { THREAD_MUTEX_LOCK(&u->lock); }, [&] { THREAD_MUTEX_UNLOCK(&u->lock); });
        ua_idle_tick();
        ua_idle_tick();
    }
    EXPECT_EQ(ticks_of(id), 2u);
    {
        // A busy idle list skips the whole pass.
        thread_mutex *il = ssn_idle_lock();
        holder h([&] { THREAD_MUTEX_LOCK(il); }, [&] { THREAD_MUTEX_UNLOCK(il); });
        ua_idle_tick();
    }
    EXPECT_EQ(ticks_of(id), 2u);
    ua_idle_tick();
    EXPECT_EQ(ticks_of(id), 1u);
    ua_idle_tick();
    EXPECT_EQ(ua_find(id), nullptr);
    EXPECT_EQ(ssn_idle_count(), 0u);
    EXPECT_EQ(ssn_num_clients(), 0u);
}

// A started session whose browser went away waits on the away list; when
// its time is up it is queued once, with the close bit, for a worker.
TEST_F(SsnAwayTest, CountdownQueuesTheCloseOnce)
{
    ASSERT_EQ(worker_init(), 0);
    ssn *a = nullptr;
    agent(&a);
    ssn *b = nullptr;
    agent(&b);
    ssn *gone = nullptr;
    agent(&gone);
    // a gets two ticks, b and gone one each.
    ssn_away_start(a, 2);
    ssn_away_start(b, 1);
    ssn_away_start(gone, 1);
    // A session that ends before its time is up leaves the list.
    ssn_close(gone);
    // b is busy: its worker sees the bit, nothing is queued for it.
    EXPECT_EQ(ssn_acquire(b, SSN_WS), SSN_INACTIVE);

    // On the first tick b's time is up: it leaves the list with the close bit added to its pending
    // bits and no request queued, while a has one tick left.
    EXPECT_EQ(ssn_away_tick(), 0);
    EXPECT_TRUE(vx_atomic_read(&b->activity) & SSN_CLOSE_REQ);
    EXPECT_FALSE(take_request());
    EXPECT_FALSE(b->away);
    EXPECT_TRUE(a->away);

    // a is inactive when its time runs out, so its word becomes exactly the close bit and one
    // WEV_SSN request for a is queued; a third tick queues nothing because a has left the list.
    EXPECT_EQ(ssn_away_tick(), 0);
    EXPECT_EQ(vx_atomic_read(&a->activity), SSN_CLOSE_REQ);
    auto r = take_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event, WEV_SSN);
    EXPECT_EQ(r->arg, a);
    EXPECT_FALSE(take_request());
    EXPECT_EQ(ssn_away_tick(), 0);
    EXPECT_FALSE(take_request());

    // Coming back in time takes a session off the list.
    ssn_away_start(a, 5);
    ssn_away_stop(a);
    EXPECT_FALSE(a->away);
    ssn_close(a);
    ssn_close(b);
}

TEST_F(SsnIdleTest, NewSessionWakesTheSameAgent)
{
    // Both agents hold a login entry, so closing their only sessions parks both on the idle list
    // with 600 ticks.
    cfg.limits.LoginCacheTimeout = 600;
    ssn *s = nullptr;
    ua *u = agent(&s);
    add_login(u, "srv", "ann", "pw");
    std::string tag(u->tag, UA_TAG_SIZE);
    ssn *other = nullptr;
    ua *u2 = agent(&other);
    add_login(u2, "srv", "bob", "pw");
    unsigned char id2[UA_ID_SIZE];
    memcpy(id2, u2->id, UA_ID_SIZE);
    ssn_close(other);
    ssn_close(s);
    EXPECT_EQ(ssn_idle_count(), 2u);
    ua_idle_tick();

    ua *f = ua_find(u->id);
    ASSERT_EQ(f, u);
    ssn *s2 = session();
    ASSERT_EQ(ssn_add_to_ua(u, s2), 0);
    // Adding a session takes the agent off the idle list, zeroes its countdown and keeps its tag,
    // so the idle count drops from 2 to 1.
    EXPECT_FALSE(u->has(UA_IDLE));
    EXPECT_EQ(u->idle_ticks(), 0u);
    EXPECT_EQ(std::string(u->tag, UA_TAG_SIZE), tag);
    THREAD_MUTEX_UNLOCK(&u->lock);
    EXPECT_EQ(ssn_idle_count(), 1u);
    // 700 ticks exceed u2's remaining 599, so u2 is released, while u, no longer idle, is not
    // counted down.
    for (int i = 0; i < 700; i++)
        ua_idle_tick();
    EXPECT_EQ(ua_find(id2), nullptr);  // the other one expired
    ASSERT_EQ(ua_find(u->id), u);         // this one is active
    THREAD_MUTEX_UNLOCK(&u->lock);
    EXPECT_EQ(ssn_idle_count(), 0u);
}

TEST_F(SsnIdleTest, TimeoutBelowOneReleasesAtOnce)
{
    // A timeout of 0 releases even an agent that holds logins when its last session closes, so it
    // is never parked.
    cfg.limits.LoginCacheTimeout = 0;
    ssn *s = nullptr;
    ua *u = agent(&s);
    add_login(u, "srv", "ann", "pw");
    unsigned char id[UA_ID_SIZE];
    memcpy(id, u->id, UA_ID_SIZE);
    ssn_close(s);
    EXPECT_EQ(ua_find(id), nullptr);
    EXPECT_EQ(ssn_idle_count(), 0u);
}

// ---------------------------------------------------------------- the table's locks

// The paths that meet a busy bucket or idle list let go of ua->lock and wait
// in the documented order; the lock-order check must stay quiet.
TEST_F(UaHashTableTest, BusyBucketOrIdleListIsWaitedForInOrder)
{
    cfg.limits.LoginCacheTimeout = 600;
    const struct {
        const char *what;
        bool remembered;  // parked on the idle list, else released
    } cases[] = {{"release waits for the bucket", false}, {"park waits for the idle list", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ssn *s = nullptr;
        ua *u = agent(&s);
        if (k.remembered)
            add_login(u, "srv", "ann", "pw");
        unsigned char id[UA_ID_SIZE];
        memcpy(id, u->id, UA_ID_SIZE);
        // An agent without logins is released, which needs its table bucket's mutex; one with
        // logins is parked, which needs the idle list's mutex.
        thread_mutex *busy = k.remembered ? ssn_idle_lock() : ua_bucket_lock(id);
        std::atomic<bool> done{false};
        std::thread closer;
        {
            holder h([&] { THREAD_MUTEX_LOCK(busy); }, [&] { THREAD_MUTEX_UNLOCK(busy); });
            closer = std::thread([&] {
                ssn_close(s);
                done = true;
            });
            // The close is still unfinished after 30 ms, so it is waiting on the held mutex;
            // leaving the block releases the holder and lets it finish.
            std::this_thread::sleep_for(30ms);
            EXPECT_FALSE(done);
        }
        closer.join();
        EXPECT_TRUE(done);
        if (k.remembered) {
            EXPECT_EQ(ssn_idle_count(), 1u);
            // Waking it meets a busy idle list as well.
            ASSERT_EQ(ua_find(id), u);
            ssn *s2 = session();
            {
                thread_mutex *il = ssn_idle_lock();
                // u is unlocked first so the waker's ua_find can lock it; the waker's
                // ssn_add_to_ua then has to wait for the idle list until h.release().
                THREAD_MUTEX_UNLOCK(&u->lock);
                holder h([&] { THREAD_MUTEX_LOCK(il); }, [&] { THREAD_MUTEX_UNLOCK(il); });
                std::thread waker([&] {
                    ASSERT_EQ(ua_find(id), u);
                    EXPECT_EQ(ssn_add_to_ua(u, s2), 0);
                    THREAD_MUTEX_UNLOCK(&u->lock);
                });
                std::this_thread::sleep_for(30ms);
                h.release();
                waker.join();
            }
            EXPECT_EQ(ssn_idle_count(), 0u);
        } else {
            EXPECT_EQ(ua_find(id), nullptr);
        }
    }
}

TEST_F(UaHashTableTest, ConcurrentLookupsAndReleases)
{
    // Three threads look up all 64 ids 50 times each, unlocking every hit, while a fourth closes
    // each agent's only session, which releases the agent; a lookup may find or miss depending on
    // timing, and afterwards none may be found.
    constexpr int N = 64;
    std::vector<std::array<unsigned char, UA_ID_SIZE>> ids(N);
    std::vector<ssn *> first(N);
    for (int i = 0; i < N; i++) {
        ua *u = agent(&first[i]);
        memcpy(ids[i].data(), u->id, UA_ID_SIZE);
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&] {
            for (int r = 0; r < 50; r++)
                for (int i = 0; i < N; i++)
                    if (ua *u = ua_find(ids[i].data()))
                        THREAD_MUTEX_UNLOCK(&u->lock);
        });
    ts.emplace_back([&] {
        for (int i = 0; i < N; i++)
            ssn_close(first[i]);
    });
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < N; i++)
        EXPECT_EQ(ua_find(ids[i].data()), nullptr);
}

// ---------------------------------------------------------------- activity

TEST_F(SsnActivityTest, NextActivityIsTheLowestPendingBit)
{
    // SSN_PROCESSING alone gives 0, so it is not a pending activity. The cases also show the
    // order: CLOSE_REQ comes before WS and DLGV2, and WAKEUP before DLG_RESUMED.
    const struct {
        uint32_t word, next;
    } cases[] = {
        {0, 0},
        {SSN_PROCESSING, 0},
        {SSN_PROCESSING | SSN_WS, SSN_WS},
        {SSN_CLOSE_REQ | SSN_WS | SSN_DLGV2, SSN_CLOSE_REQ},
        {SSN_DLG_RESUMED | SSN_WAKEUP | SSN_PROCESSING, SSN_WAKEUP},
        {SSN_DLG_RESUMED, SSN_DLG_RESUMED},
    };
    for (const auto &k : cases)
        EXPECT_EQ(ssn_next_activity(k.word), k.next) << std::hex << k.word;
}

TEST_F(SsnActivityTest, AcquireSetsOnceAndReleaseClears)
{
    // ssn_acquire returns the word as it was before the bit was set, and ssn_release the word
    // after clearing it. Trace: WS on an inactive word gives inactive, so the caller queues; WS
    // again gives WS, with the word unchanged; CLOSE_WS gives WS; RESERVED gives WS|CLOSE_WS; the
    // releases then step back down to inactive.
    ssn *s = session();
    EXPECT_EQ(ssn_acquire(s, SSN_WS), SSN_INACTIVE);  // caller queues it
    EXPECT_EQ(ssn_acquire(s, SSN_WS), SSN_WS);        // already pending
    EXPECT_EQ(ssn_acquire(s, SSN_CLOSE_WS), SSN_WS);
    EXPECT_EQ(ssn_acquire(s, SSN_RESERVED), SSN_WS | SSN_CLOSE_WS);
    EXPECT_EQ(ssn_release(s, SSN_WS), SSN_CLOSE_WS | SSN_RESERVED);
    EXPECT_EQ(ssn_release(s, SSN_RESERVED), SSN_CLOSE_WS);
    EXPECT_EQ(ssn_release(s, SSN_CLOSE_WS), SSN_INACTIVE);
    ssn_free(s);
}

// Many setters race: for every bit exactly one learns it was not set, and
// exactly one per round learns the session was inactive.
TEST_F(SsnActivityTest, ConcurrentSettersAgree)
{
    ssn *s = session();
    // Two threads share each bit (t % 4). Per round, exactly one of all eight threads may see an
    // inactive word, and per bit exactly one of its two threads may see the bit unset, giving the
    // totals checked at the end.
    const uint32_t bits[] = {SSN_CLOSE_REQ, SSN_WAKEUP, SSN_WS, SSN_DLGV2};
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    std::atomic<int> inactive{0}, first_setter{0}, bad_rounds{0};
    std::barrier sync(THREADS, []() noexcept {});
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; t++)
        ts.emplace_back([&, t] {
            uint32_t bit = bits[t % 4];
            for (int r = 0; r < ROUNDS; r++) {
                uint32_t prev = ssn_acquire(s, bit);
                if (prev == SSN_INACTIVE)
                    inactive++;
                if (!(prev & bit))
                    first_setter++;
                // The first wait makes all sets finish before thread 0 reads the word; the second
                // keeps any thread from starting the next round before the word is empty again.
                sync.arrive_and_wait();
                if (t == 0) {
                    // The worker: serve the bits lowest first.
                    uint32_t w = vx_atomic_read(&s->activity);
                    if (w != (SSN_CLOSE_REQ | SSN_WAKEUP | SSN_WS | SSN_DLGV2))
                        bad_rounds++;
                    // Releasing lowest first until ssn_next_activity reports nothing leaves the
                    // word at 0 for the next round.
                    while (uint32_t b = ssn_next_activity(w))
                        w = ssn_release(s, b);
                }
                sync.arrive_and_wait();
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(inactive, ROUNDS);
    EXPECT_EQ(first_setter, ROUNDS * 4);
    EXPECT_EQ(bad_rounds, 0);
    EXPECT_EQ(vx_atomic_read(&s->activity), 0u);
    ssn_free(s);
}

// Setters race with a releasing worker: no bit is lost or doubled.
TEST_F(SsnActivityTest, SettersAndReleasesInterleave)
{
    ssn *s = session();
    constexpr int N = 20000;
    std::atomic<int> queued{0};
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> ts;
    for (uint32_t bit : {SSN_WS, SSN_DLGV1})
        ts.emplace_back([&, bit] {
            for (int i = 0; i < N; i++) {
                // A setter retries while its bit is still pending, so each pass that counts put a
                // new bit into the word; equal queued and served totals then show that no bit was
                // lost or served twice.
                while (ssn_acquire(s, bit) & bit)
                    std::this_thread::yield();
                queued++;
            }
        });
    std::thread worker([&] {
        // After stop is set, the worker keeps draining until the word is empty, so bits set just
        // before stop are still served.
        while (!stop || vx_atomic_read(&s->activity)) {
            uint32_t w = vx_atomic_read(&s->activity);
            if (uint32_t b = ssn_next_activity(w)) {
                ssn_release(s, b);
                served++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (auto &t : ts)
        t.join();
    stop = true;
    worker.join();
    EXPECT_EQ(queued, 2 * N);
    EXPECT_EQ(served, 2 * N);
    EXPECT_EQ(vx_atomic_read(&s->activity), 0u);
    ssn_free(s);
}

TEST_F(SsnActivityDeathTest, UnknownBitsStopTheProcess)
{
    // Each value is refused with an abort whose message EXPECT_DEATH matches on the child's
    // stderr; the sessions made inside the death statements live only in the child.
    const uint32_t bad[] = {0, SSN_PROCESSING, 0x003, 0x400, 0x80000000};
    for (uint32_t b : bad) {
        SCOPED_TRACE(b);
        EXPECT_DEATH(
            {
                ssn *s = session();
                ssn_acquire(s, b);
            },
            "BUG: ssn_acquire: activity");
    }
    EXPECT_DEATH(
        {
            ssn *s = session();
            ssn_release(s, 0x003);
        },
        "BUG: ssn_release: activity");
    // Releasing a bit that is not pending fails the check on prev_activity & activity.
    EXPECT_DEATH(
        {
            ssn *s = session();
            ssn_release(s, SSN_WS);
        },
        "prev_activity & activity");
}

}  // namespace
