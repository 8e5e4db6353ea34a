// Sessions and user agents.
#include "web/webd2/ssn.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

// Protocol hooks filled in elsewhere. Every member is tested for null before each call, so a
// missing hook only skips that step.
ssn_protocol_ops ssn_proto;

namespace {

// One lock per hash bucket, guarding that bucket's list of user agents in ua_hash. Lock order: a
// bucket lock is taken before a user agent's own lock.
thread_mutex ua_hash_lk[UA_HASH_SIZE];
// Doubly linked bucket lists through h_next and h_prev. New user agents go in at the head.
ua *ua_hash[UA_HASH_SIZE];
thread_mutex ssn_serial_lk;
// The last serial handed out. Guarded by ssn_serial_lk. 0 is never handed out, so it can mean "no
// session".
uint32_t ssn_serial = 0;
thread_mutex ssn_ua_idle_lk;
// User agents with no session left that keep their cached logins until their idle ticks run out.
// Singly linked through idle_next and guarded by ssn_ua_idle_lk.
ua *ssn_ua_idle = nullptr;
bool ssn_ready = false;

// Current and peak counts of clients and sessions. They are updated atomically without a lock; the
// peaks only ever grow.
vx_atomic_t num_clients{0};
vx_atomic_t num_clients_max{0};
vx_atomic_t num_sessions{0};
vx_atomic_t num_sessions_max{0};

// Test override for the random source, set by ssn_set_random. When it is null, tls_random_bytes is
// used.
ssn_random_fn random_fn = nullptr;

// Sessions whose browser is away, waiting for a resume.
thread_mutex ssn_away_lk;
// Singly linked through away_next. Membership is shown by s->away, and both are changed only under
// ssn_away_lk.
ssn *ssn_away = nullptr;

// ---------------------------------------------------------------- helpers

// Fills buf from the random source; only strong bytes are accepted, since
// the ids are the browser's only credential. 0, or -1 after logging.
int random_fill(void *buf, size_t size, const char *what)
{
    // Only a return value of exactly 1 counts as success. Any other value, including a positive
    // one, fails.
    int rc = random_fn ? random_fn(buf, size) : tls_random_bytes(buf, size);
    if (rc != 1) {
        gdebug_msg('S', 0, "Failed to generate %s", what);
        return -1;
    }
    return 0;
}

// size random characters from 0-9, A-Z, a-z.
int random_chars(char *out, size_t size, const char *what)
{
    // Each random byte is reduced mod 62 to pick a character. For example, byte 200 gives 200 % 62
    // = 14, which is past the ten digits, so 'A' + 4 = 'E'. Requests longer than UA_ID_SIZE fail
    // before any byte is drawn. The scratch bytes are zeroed afterwards.
    unsigned char b[UA_ID_SIZE];
    if (size > sizeof b || random_fill(b, size, what) != 0)
        return -1;
    for (size_t i = 0; i < size; i++) {
        unsigned r = b[i] % 62;
        out[i] = (char)(r < 10 ? '0' + r : r < 36 ? 'A' + (r - 10) : 'a' + (r - 36));
    }
    memset(b, 0, sizeof b);
    return 0;
}

// Lock-free maximum. The call stores n only while it is still above the value last seen. On a lost
// race it retries against the value the compare-and-swap found, and stops once the peak is already
// at least n.
void raise_peak(vx_atomic_t *peak, uint32_t n)
{
    uint32_t m = vx_atomic_read(peak);
    while (n > m) {
        uint32_t prev = vx_atomic_cas(peak, n, m);
        if (prev == m)
            break;
        m = prev;
    }
}

// Returns 1 and undoes the increment when the count before this call had already reached a
// positive limit. With limit 10 and 10 holders, prev is 10, so the entry is refused. A limit of 0
// or less means no limit. On success the peak is raised to the new count.
int count_enter(vx_atomic_t *count, vx_atomic_t *peak, int32_t limit)
{
    uint32_t prev = vx_atomic_inc(count);
    if (limit > 0 && prev >= (uint32_t)limit) {
        vx_atomic_dec(count);
        return 1;
    }
    raise_peak(peak, prev + 1);
    return 0;
}

bool text_ieq(const app_text &a, const app_text &b)
{
    return srv_ieq(a.view(), b.view());
}

// Both empty, or equal ignoring ASCII case.
bool domain_eq(const app_text &a, const app_text &b)
{
    return (a.empty() && b.empty()) || (!a.empty() && text_ieq(a, b));
}

int32_t login_cache_timeout()
{
    // Without a loaded configuration both limits read 0. That disables idle keeping in ssn_close
    // and makes a save with APP_OPT_LOGIN_SAVE act as a removal.
    return g_conf ? g_conf->limits.LoginCacheTimeout : 0;
}

int32_t login_cache_max()
{
    return g_conf ? g_conf->limits.LoginCacheMax : 0;
}

// Takes the idle-list lock while holding u->lock, without waiting in the
// wrong order. u->lock is held on return.
void idle_lock_from_ua(ua *u)
{
    // The try-lock avoids waiting on the idle lock while holding u->lock. When it fails, u->lock
    // is dropped and both locks are retaken in list-then-agent order. Anything read under u->lock
    // before the call must then be checked again, as ssn_close does.
    if (THREAD_MUTEX_TRYLOCK(&ssn_ua_idle_lk) != 0) {
        THREAD_MUTEX_UNLOCK(&u->lock);
        THREAD_MUTEX_LOCK(&ssn_ua_idle_lk);
        THREAD_MUTEX_LOCK(&u->lock);
    }
}

// The caller holds the idle-list lock.
void idle_unlink(ua *u)
{
    ua **p = &ssn_ua_idle;
    while (*p && *p != u)
        p = &(*p)->idle_next;
    // The user agent must be on the idle list. The walk is linear in the length of that list.
    SRV_ASSERT(*p == u);
    *p = u->idle_next;
    u->idle_next = nullptr;
}

void ua_locks_init(ua *u)
{
    THREAD_MUTEX_INIT(&u->lock);
    // The two per-agent locks get distinct lock orders. lock is taken before dlg_lock, as in
    // ssn_close.
    thread_mutex_set_order(&u->lock, LOCK_ORDER_UA);
    THREAD_MUTEX_INIT(&u->dlg_lock);
    thread_mutex_set_order(&u->dlg_lock, LOCK_ORDER_UA_DLG);
}

void ua_locks_destroy(ua *u)
{
    THREAD_MUTEX_DESTROY(&u->dlg_lock);
    THREAD_MUTEX_DESTROY(&u->lock);
}

// Frees u with no lock held and no session left.
void ua_free(ua *u)
{
    // Runs the dialog release hook, destroys the locks and decrements num_clients. The user agent
    // must already be out of its hash bucket and off the idle list.
    SRV_ASSERT(u->ssn_list == nullptr);
    if (dlg_hook.ua_release)
        dlg_hook.ua_release(u);
    ua_locks_destroy(u);
    delete u;  // user agent text and cached logins wipe themselves
    vx_atomic_dec(&num_clients);
}

// Whether the browser's START was taken: the session's end is then worth a
// notice, like its start.
bool start_accepted(const ssn *s)
{
    // True once a dialog, start information, a pending start or a started application exists.
    return s->dlg || s->start_info || s->start_pending || s->started;
}

}  // namespace

// ---------------------------------------------------------------- start and stop

int ssn_init()
{
    // Safe to call twice; the second call does nothing. The bucket locks and the idle-list lock
    // share LOCK_ORDER_UA_LIST. The serial and away locks get no order.
    if (ssn_ready)
        return 0;
    for (unsigned i = 0; i < UA_HASH_SIZE; i++) {
        THREAD_MUTEX_INIT(&ua_hash_lk[i]);
        thread_mutex_set_order(&ua_hash_lk[i], LOCK_ORDER_UA_LIST);
        ua_hash[i] = nullptr;
    }
    THREAD_MUTEX_INIT(&ssn_serial_lk);
    THREAD_MUTEX_INIT(&ssn_ua_idle_lk);
    thread_mutex_set_order(&ssn_ua_idle_lk, LOCK_ORDER_UA_LIST);
    THREAD_MUTEX_INIT(&ssn_away_lk);
    ssn_serial = 0;
    ssn_ua_idle = nullptr;
    ssn_away = nullptr;
    ssn_ready = true;
    return 0;
}

// Frees every user agent and its sessions without taking the bucket or agent locks. The away lock
// is destroyed only after the sessions are freed, because ssn_free still goes through
// ssn_away_stop, which checks ssn_ready and locks ssn_away_lk.
void ssn_cleanup()
{
    if (!ssn_ready)
        return;
    for (unsigned i = 0; i < UA_HASH_SIZE; i++) {
        ua *u = ua_hash[i];
        ua_hash[i] = nullptr;
        while (u) {
            ua *next = u->h_next;
            while (ssn *s = u->ssn_list) {
                u->ssn_list = s->next;
                s->next = nullptr;
                ssn_free(s);
            }
            ua_free(u);
            u = next;
        }
        THREAD_MUTEX_DESTROY(&ua_hash_lk[i]);
    }
    ssn_serial = 0;
    THREAD_MUTEX_DESTROY(&ssn_serial_lk);
    ssn_ua_idle = nullptr;
    THREAD_MUTEX_DESTROY(&ssn_ua_idle_lk);
    ssn_away = nullptr;
    THREAD_MUTEX_DESTROY(&ssn_away_lk);
    ssn_ready = false;
}

// ---------------------------------------------------------------- records

ssn::ssn() = default;
// The ssn record is plain data. Releasing its connections, dialog and application is left to
// ssn_free.
ssn::~ssn() = default;

ssn *ssn_create(app_ptr app, conn *conn_ws, uint32_t protocol)
{
    // protocol is stored in 16 bits.
    SRV_ASSERT(protocol <= 65535);
    ssn *s = new (std::nothrow) ssn;
    if (!s) {
        srv_alloc_failed(sizeof(ssn), __FILE__, __LINE__);
        return nullptr;
    }
    THREAD_MUTEX_LOCK(&ssn_serial_lk);
    // On wrap-around the serial skips 0. After UINT32_MAX the next serial is 1.
    if (++ssn_serial == 0)
        ssn_serial = 1;
    s->serial = ssn_serial;
    THREAD_MUTEX_UNLOCK(&ssn_serial_lk);
    s->app = std::move(app);
    s->protocol = (uint16_t)protocol;
    s->conn_ws = conn_ws;
    if (conn_ws)
        srv_conn_attach(conn_ws, s, s->serial);
    return s;
}

int ssn_add_to_ua(ua *u, ssn *s)
{
    SRV_ASSERT(s->ua == nullptr);
    SRV_ASSERT(s->next == nullptr);
    // Draws session ids until none of u's sessions has the same one. That uniqueness within a user
    // agent lets ssn_find stop at the first id match.
    for (;;) {
        if (random_chars(s->id, SSN_ID_SIZE, "session ID") != 0)
            return -1;
        ssn *o = u->ssn_list;
        while (o && memcmp(o->id, s->id, SSN_ID_SIZE) != 0)
            o = o->next;
        if (!o)
            break;
    }
    // Linking happens under dlg_lock, which ssn_notify_others and ssn_notify_take hold while
    // walking or changing session lists.
    THREAD_MUTEX_LOCK(&u->dlg_lock);
    s->next = u->ssn_list;
    u->ssn_list = s;
    s->ua = u;
    THREAD_MUTEX_UNLOCK(&u->dlg_lock);
    // For an idle user agent the caller must hold u->lock, since idle_lock_from_ua may drop and
    // retake it. The flags are cleared first, so the timer skips this agent during that gap.
    if (u->has(UA_IDLE)) {
        // Cleared first: the Timer leaves it alone while ua->lock is released.
        u->state &= ~(UA_IDLE | UA_IDLE_TICKS);
        idle_lock_from_ua(u);
        idle_unlink(u);
        THREAD_MUTEX_UNLOCK(&ssn_ua_idle_lk);
    }
    return 0;
}

unsigned ua_hash_index(const unsigned char id[UA_ID_SIZE])
{
    uint32_t h = 0;
    // Multiplicative string hash over the raw id bytes. It wraps modulo 2^32 before the bucket
    // index is taken.
    for (size_t i = 0; i < UA_ID_SIZE; i++)
        h = h * 65599u + id[i];
    return h % UA_HASH_SIZE;
}

thread_mutex *ua_bucket_lock(const unsigned char id[UA_ID_SIZE])
{
    return &ua_hash_lk[ua_hash_index(id)];
}

// Returns the new user agent linked into its bucket with s as its only session, or null with
// nothing linked.
ua *ua_create(ssn *s, const char *user_agent)
{
    ua *u = new (std::nothrow) ua;
    if (!u) {
        srv_alloc_failed(sizeof(ua), __FILE__, __LINE__);
        return nullptr;
    }
    // The locks exist before the first session is linked (under dlg_lock).
    ua_locks_init(u);
    unsigned hi;
    // When no other user agent in the bucket has the drawn id, the loop exits with the bucket lock
    // still held. That lock stays held until the insert, so no concurrent creation can claim the
    // same id. On a clash the lock is released and a new id is drawn.
    for (;;) {
        if (random_fill(u->id, UA_ID_SIZE, "session user-agent ID") != 0) {
            ua_locks_destroy(u);
            delete u;
            return nullptr;
        }
        hi = ua_hash_index(u->id);
        THREAD_MUTEX_LOCK(&ua_hash_lk[hi]);
        ua *o = ua_hash[hi];
        while (o && memcmp(o->id, u->id, UA_ID_SIZE) != 0)
            o = o->h_next;
        if (!o)
            break;
        THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
    }
    // A failure here, in the copy of the text or in the session link leaves the bucket untouched.
    // The error path only unlocks it and destroys the record.
    int rc = random_chars(u->tag, UA_TAG_SIZE, "session user-agent tag");
    if (rc == 0 && user_agent) {
        try {
            u->user_agent.assign(user_agent);
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(strlen(user_agent) + 1, __FILE__, __LINE__);
            rc = -1;
        }
    }
    if (rc == 0)
        rc = ssn_add_to_ua(u, s);  // not visible yet: no lock needed
    if (rc != 0) {
        THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
        ua_locks_destroy(u);
        delete u;
        return nullptr;
    }
    // Inserted at the head of the bucket's doubly linked list.
    u->h_next = ua_hash[hi];
    if (u->h_next)
        u->h_next->h_prev = u;
    ua_hash[hi] = u;
    THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
    return u;
}

// On success, returns the user agent with u->lock held, and the caller must unlock it.
ua *ua_find(const unsigned char id[UA_ID_SIZE])
{
    unsigned hi = ua_hash_index(id);
    THREAD_MUTEX_LOCK(&ua_hash_lk[hi]);
    for (ua *u = ua_hash[hi]; u; u = u->h_next) {
        // Ids are unique within a bucket; closing is read under ua->lock.
        if (memcmp(u->id, id, UA_ID_SIZE) != 0)
            continue;
        // u->lock is taken before the bucket lock is released, so ua_release cannot unlink and
        // free the agent in between. Release also needs the bucket lock, and it marks UA_CLOSING
        // first.
        THREAD_MUTEX_LOCK(&u->lock);
        THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
        if (u->has(UA_CLOSING)) {
            THREAD_MUTEX_UNLOCK(&u->lock);
            return nullptr;
        }
        return u;
    }
    THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
    return nullptr;
}

ua *ua_find_cookie(const char *text, size_t len)
{
    // Only a cookie of exactly UA_COOKIE_SIZE characters is tried. The buffer has spare room for
    // the whole last Base64 group, and the decoded length must be exactly UA_ID_SIZE.
    if (len != UA_COOKIE_SIZE)
        return nullptr;
    unsigned char id[UA_ID_SIZE + 3];
    if (srv_base64_decode(text, len, id) != UA_ID_SIZE)
        return nullptr;
    return ua_find(id);
}

void ua_cookie(const ua *u, char out[UA_COOKIE_SIZE])
{
    // Writes exactly srv_base64_length(UA_ID_SIZE) characters, with no NUL.
    srv_base64_encode(u->id, UA_ID_SIZE, out);
}

ssn *ssn_find(ua *u, const char sid[SSN_ID_SIZE], const char *app_id, uint32_t protocol)
{
    // Session ids are unique within a user agent. The first id match decides: a different
    // application id (ASCII case ignored) or protocol gives null rather than a further search.
    for (ssn *s = u->ssn_list; s; s = s->next) {
        if (memcmp(s->id, sid, SSN_ID_SIZE) != 0)
            continue;
        if (s->app && srv_ieq(s->app->app_id.view(), app_id) && s->protocol == protocol)
            return s;
        return nullptr;
    }
    return nullptr;
}

void ssn_close(ssn *s)
{
    // The DLG port closes first: its accept uses the session and its user
    // agent, which may go below.
    srv_ssn_listener_close(s);
    ua *u = s->ua;
    if (u) {
        // u->lock is taken before dlg_lock, following their lock orders.
        THREAD_MUTEX_LOCK(&u->lock);
        THREAD_MUTEX_LOCK(&u->dlg_lock);
        ssn **pp = &u->ssn_list;
        while (*pp && *pp != s)
            pp = &(*pp)->next;
        SRV_ASSERT(*pp == s);
        *pp = s->next;
        s->next = nullptr;
        // Nobody can queue for it any more; what is queued goes unread.
        ssn_note_list notes = std::move(s->notify_list);
        s->notify_bytes = 0;
        // The dialog release hook runs under dlg_lock as soon as the last session leaves. ua_free
        // may run it again later.
        if (!u->ssn_list && dlg_hook.ua_release)
            dlg_hook.ua_release(u);
        THREAD_MUTEX_UNLOCK(&u->dlg_lock);
        bool released = false;
        // A user agent left without sessions is freed at once when it has no cached logins or the
        // timeout is below 1. Otherwise it is parked on the idle list for up to the timeout in
        // ticks.
        if (!u->ssn_list) {
            if (!u->has(UA_IDLE | UA_CLOSING)) {
                int32_t timeout = login_cache_timeout();
                if (u->login_cache.empty() || timeout < 1) {
                    // ua_release drops u->lock and frees u. The flag keeps the unlock below from
                    // touching freed memory.
                    ua_release(u);
                    released = true;
                } else {
                    idle_lock_from_ua(u);
                    // Checked again because idle_lock_from_ua may have released u->lock, letting
                    // another thread add a session or mark the agent.
                    if (!u->ssn_list && !u->has(UA_IDLE | UA_CLOSING)) {
                        // UA_IDLE_TICKS is both the mask of the tick bits in state and the cap on
                        // the count stored there.
                        uint32_t ticks = std::min<uint32_t>((uint32_t)timeout, UA_IDLE_TICKS);
                        u->state = (u->state & ~UA_IDLE_TICKS) | ticks | UA_IDLE;
                        u->idle_next = ssn_ua_idle;
                        ssn_ua_idle = u;
                    }
                    THREAD_MUTEX_UNLOCK(&ssn_ua_idle_lk);
                }
            }
        }
        if (!released)
            THREAD_MUTEX_UNLOCK(&u->lock);
    }
    // The session is already out of the user agent's list, so ssn_free does not touch it.
    ssn_free(s);
}

void ssn_log(const ssn *s, const char *what, int level)
{
    const char *app_id = s->app ? s->app->app_id.c_str() : "";
    // The login comes from the peer and is escaped for the log. The short form is used when there
    // is no WebSocket connection or no login.
    if (s->conn_ws && s->app && !s->app->login.empty())
        gdebug_msg('S', level, "[%u] %s@%s %s session '%s'", s->serial, srv_log_escape(s->app->login.view()).c_str(),
                   s->conn_ws->peer.c_str(), what, app_id);
    else
        gdebug_msg('S', level, "[%u] %s session '%s'", s->serial, what, app_id);
}

void ssn_free(ssn *s)
{
    if (!s)
        return;
    // The log verb reflects a server shutdown first, then a requested termination. Sessions whose
    // start was taken log at level 1, the rest at level 2.
    const char *what = srv_shutdown_requested() ? "shutting down" : s->terminate ? "terminating" : "closing";
    ssn_log(s, what, start_accepted(s) ? 1 : 2);
    // Under the listener lock, so that an accept on the session's DLG port
    // has finished (its connection is then in dlg_accepted) or never starts.
    srv_ssn_listener_close(s);
    if (ssn_proto.accepted_drop)
        ssn_proto.accepted_drop(s);
    ssn_away_stop(s);
    if (ssn_proto.resume_free)
        ssn_proto.resume_free(s);
    // Each connection is locked before ssn_conn_detach, which takes over that lock. The WebSocket
    // peer is told "terminated" only for a termination outside a shutdown.
    if (conn *c = s->conn_ws) {
        srv_conn_lock(c);
        ssn_conn_detach(s, c, s->terminate && !srv_shutdown_requested() ? SSN_DETACH_TERMINATED : SSN_DETACH_END);
    }
    if (conn *c = s->conn_dlg) {
        srv_conn_lock(c);
        ssn_conn_detach(s, c, SSN_DETACH_QUIET);
    }
    s->conn_ws = s->conn_dlg = nullptr;
    if (s->dlg && dlg_hook.free)
        dlg_hook.free(s);
    s->dlg = nullptr;
    // The dialog is freed before the application it may refer to. The session count drops last.
    app_free(s->app);
    delete s;
    vx_atomic_dec(&num_sessions);
}

void ssn_conn_detach(ssn *s, conn *c, int how)
{
    // Clears whichever of the session's two pointers refers to c. A connection already attached to
    // another session is only unlocked.
    const bool ws = s->conn_ws == c;
    if (ws)
        s->conn_ws = nullptr;
    if (s->conn_dlg == c)
        s->conn_dlg = nullptr;
    if (c->ssn != s) {
        srv_conn_unlock(c);
        return;
    }
    if (ws && how != SSN_DETACH_QUIET && ssn_proto.ws_goodbye)
        ssn_proto.ws_goodbye(c, how);
    // The connection keeps its session id but loses its session and callback before it is closed.
    srv_conn_attach(c, nullptr, c->ssn_id);
    c->cb = nullptr;
    srv_close_connection(c);
}

void ssn_app_started(wctx *w, ssn *s)
{
    // The spot where the dialog model takes what it keeps of the start data.
    if (dlg_hook.app_started)
        dlg_hook.app_started(w, s);
    // Runs after the hook, so the dialog model has taken what it keeps before the start data is
    // stripped.
    if (s->app)
        app_strip_start_data(s->app.get());
}

void ua_release(ua *u)
{
    // The caller holds u->lock. On return neither lock is held and u has been freed.
    SRV_ASSERT(!u->has(UA_IDLE));
    SRV_ASSERT(!u->has(UA_CLOSING));
    // Set before ua->lock may be released: a lookup waiting for it then
    // lets go of this user agent.
    u->state |= UA_CLOSING;
    unsigned hi = ua_hash_index(u->id);
    // Bucket locks come before agent locks, as in ua_find. When the try-lock fails, u->lock is
    // dropped and both are retaken in that order. UA_CLOSING, set above, keeps lookups away
    // meanwhile.
    if (THREAD_MUTEX_TRYLOCK(&ua_hash_lk[hi]) != 0) {
        THREAD_MUTEX_UNLOCK(&u->lock);
        THREAD_MUTEX_LOCK(&ua_hash_lk[hi]);
        THREAD_MUTEX_LOCK(&u->lock);
    }
    if (u->h_prev) {
        SRV_ASSERT(u->h_prev->h_next == u);
        u->h_prev->h_next = u->h_next;
    } else {
        SRV_ASSERT(ua_hash[hi] == u);
        ua_hash[hi] = u->h_next;
    }
    if (u->h_next) {
        SRV_ASSERT(u->h_next->h_prev == u);
        u->h_next->h_prev = u->h_prev;
    }
    THREAD_MUTEX_UNLOCK(&ua_hash_lk[hi]);
    THREAD_MUTEX_UNLOCK(&u->lock);
    ua_free(u);
}

void ua_idle_tick()
{
    // A tick that finds the idle list busy is skipped entirely, and so is each user agent whose
    // lock is busy. Such agents are not counted down this time.
    if (!ssn_ready || THREAD_MUTEX_TRYLOCK(&ssn_ua_idle_lk) != 0)
        return;
    ua **pp = &ssn_ua_idle;
    while (ua *u = *pp) {
        if (THREAD_MUTEX_TRYLOCK(&u->lock) != 0) {
            pp = &u->idle_next;
            continue;
        }
        if (!u->has(UA_IDLE) || u->has(UA_CLOSING)) {
            THREAD_MUTEX_UNLOCK(&u->lock);
            pp = &u->idle_next;
            continue;
        }
        uint32_t ticks = u->idle_ticks();
        // With a timeout of 3, successive ticks see 3, 2 and 1. The third tick stores 0 and
        // releases the agent. A stored count of 0 is released on the next tick without being
        // counted down.
        if (ticks)
            u->state = (u->state & ~UA_IDLE_TICKS) | (ticks - 1);
        if (ticks <= 1) {
            *pp = u->idle_next;
            u->idle_next = nullptr;
            u->state &= ~UA_IDLE;
            ua_release(u);
        } else {
            THREAD_MUTEX_UNLOCK(&u->lock);
            pp = &u->idle_next;
        }
    }
    THREAD_MUTEX_UNLOCK(&ssn_ua_idle_lk);
}

bool ssn_terminate(uint32_t serial)
{
    // Serial 0 never names a session.
    if (!ssn_ready || serial == 0)
        return false;
    for (unsigned i = 0; i < UA_HASH_SIZE; i++) {
        THREAD_MUTEX_LOCK(&ua_hash_lk[i]);
        // Each bucket is scanned under its lock, and each user agent under its own. The first
        // session with the serial is marked and queued, with both locks still held.
        for (ua *u = ua_hash[i]; u; u = u->h_next) {
            THREAD_MUTEX_LOCK(&u->lock);
            ssn *s = u->ssn_list;
            while (s && s->serial != serial)
                s = s->next;
            if (s) {
                // The session's connections belong to its worker: the close
                // goes through the activity word, and the worker closes the
                // session with its connections. A session that cannot be
                // queued would never end.
                // Written once: the drain may read it from the close on.
                if (!s->terminate)
                    s->terminate = 1;
                // True is returned once the session is found, even if queuing failed. That failure
                // marks the exit as failed and starts a shutdown.
                if (ssn_queue(s, SSN_CLOSE_REQ) != 0) {
                    vx_atomic_set(&exit_failure, 1);
                    srv_shutdown_event_set();
                }
                THREAD_MUTEX_UNLOCK(&u->lock);
                THREAD_MUTEX_UNLOCK(&ua_hash_lk[i]);
                return true;
            }
            THREAD_MUTEX_UNLOCK(&u->lock);
        }
        THREAD_MUTEX_UNLOCK(&ua_hash_lk[i]);
    }
    return false;
}

uint32_t ssn_serial_of(const ssn *s)
{
    // 0 for a null session, matching the serial no session has.
    return s ? s->serial : 0;
}

// ---------------------------------------------------------------- activity

namespace {

bool activity_valid(uint32_t a)
{
    // Exactly one bit at or between SSN_CLOSE_REQ and SSN_DLG_RESUMED. a & (a - 1) clears the
    // lowest bit, so only a power of two gives 0.
    return a >= SSN_CLOSE_REQ && a <= SSN_DLG_RESUMED && (a & (a - 1)) == 0;
}

}  // namespace

uint32_t ssn_acquire(ssn *s, uint32_t activity)
{
    if (!activity_valid(activity)) {
        gdebug_msg('S', 0, "[%u] BUG: 0x%x", ssn_serial_of(s), activity);
        srv_assert_failed("BUG: ssn_acquire: activity", __FILE__, __LINE__);
    }
    // activity_lk acts as a spin lock. Whoever raises it from 0 holds it, and everyone else backs
    // their increment out and yields.
    while (vx_atomic_inc(&s->activity_lk) != 0) {
        vx_atomic_dec(&s->activity_lk);
        sched_yield();
    }
    // The bit is added only if not yet set, so repeated requests never carry into other bits. The
    // returned word comes from before this call's bit. An unchanged word, already holding the bit,
    // is returned when nothing is added.
    uint32_t word = vx_atomic_read(&s->activity);
    if (!(word & activity))
        word = vx_atomic_add(&s->activity, activity);
    vx_atomic_dec(&s->activity_lk);
    return word;
}

uint32_t ssn_release(ssn *s, uint32_t activity)
{
    // SSN_PROCESSING may be released as well. The bit must be set at the time of the call.
    if (activity != SSN_PROCESSING && !activity_valid(activity)) {
        gdebug_msg('S', 0, "[%u] BUG: 0x%x", ssn_serial_of(s), activity);
        srv_assert_failed("BUG: ssn_release: activity", __FILE__, __LINE__);
    }
    uint32_t prev_activity = vx_atomic_read(&s->activity);
    SRV_ASSERT((prev_activity & activity) != 0);
    return vx_atomic_sub(&s->activity, activity);
}

uint32_t ssn_next_activity(uint32_t word)
{
    // Keeps only the lowest set bit outside SSN_PROCESSING, so lower-valued activities are served
    // first. For example, 0b0110 gives 0b0010.
    word &= ~SSN_PROCESSING;
    return word & (~word + 1);
}

// ---------------------------------------------------------------- away list

void ssn_away_start(ssn *s, uint32_t seconds)
{
    // Restarts the countdown at seconds ticks. A session already on the away list is not linked a
    // second time.
    THREAD_MUTEX_LOCK(&ssn_away_lk);
    s->away_ticks = seconds;
    s->away_total = seconds;
    if (!s->away) {
        s->away = 1;
        s->away_next = ssn_away;
        ssn_away = s;
    }
    THREAD_MUTEX_UNLOCK(&ssn_away_lk);
}

void ssn_away_stop(ssn *s)
{
    // Clearing away_total ends the closing state that ssn_away_tick leaves behind. link_of then
    // shows the session as neither away nor closing.
    if (!ssn_ready)
        return;
    THREAD_MUTEX_LOCK(&ssn_away_lk);
    if (s->away) {
        ssn **pp = &ssn_away;
        while (*pp && *pp != s)
            pp = &(*pp)->away_next;
        SRV_ASSERT(*pp == s);
        *pp = s->away_next;
        s->away_next = nullptr;
        s->away = 0;
    }
    s->away_total = 0;
    THREAD_MUTEX_UNLOCK(&ssn_away_lk);
}

int ssn_away_tick()
{
    // A tick that finds the away list busy does nothing.
    if (!ssn_ready || thread_mutex_trylock(&ssn_away_lk, "&ssn_away_lk", __FILE__, __LINE__) != 0)
        return 0;
    int rc = 0;
    ssn **pp = &ssn_away;
    while (ssn *s = *pp) {
        // A session started with 2 seconds is counted down on the first tick and expires on the
        // second. A session with 0 or 1 ticks left expires on the next tick.
        if (s->away_ticks > 1) {
            s->away_ticks--;
            pp = &s->away_next;
            continue;
        }
        // Time is up: the session closes through its worker. away_total
        // stays, so that the session counts as closing until it is gone.
        *pp = s->away_next;
        s->away_next = nullptr;
        s->away = 0;
        s->away_ticks = 0;
        gdebug_msg('S', 2, "[%u] browser did not come back, closing session", s->serial);
        // A failed queue makes the result -1, but the walk goes on through the remaining sessions.
        if (ssn_queue(s, SSN_CLOSE_REQ) != 0)
            rc = -1;
    }
    THREAD_MUTEX_UNLOCK(&ssn_away_lk);
    return rc;
}

namespace {

// The link of s; the caller holds s->ua->lock and the away-list lock.
ssn_link link_of(const ssn *s)
{
    ssn_link l;
    l.serial = s->serial;
    // A close asked for outweighs a browser that is away; a browser that
    // was away and is no longer, without having come back, ran out of time.
    if (s->terminate || (vx_atomic_read(&s->activity) & SSN_CLOSE_REQ)) {
        l.state = SSN_LINK_CLOSING;
    } else if (s->away) {
        l.state = SSN_LINK_AWAY;
        l.left = s->away_ticks;
        // The time away so far is the total minus what is left. A total of 30 with 12 left gives
        // 18.
        l.away = s->away_total > s->away_ticks ? s->away_total - s->away_ticks : 0;
    } else if (s->away_total != 0) {
        l.state = SSN_LINK_CLOSING;
    }
    return l;
}

}  // namespace

int ssn_links(std::vector<ssn_link> *out)
{
    out->clear();
    if (!ssn_ready)
        return 0;
    // Room is made before the locks are taken; a walk that finds more
    // sessions than there is room for starts again with more.
    size_t room = (size_t)ssn_num_sessions() + 16;
    for (int attempt = 0; attempt < 8; attempt++, room *= 2) {
        try {
            out->reserve(room);
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(room * sizeof(ssn_link), __FILE__, __LINE__);
            return -1;
        }
        out->clear();
        bool full = false;
        for (unsigned i = 0; i < UA_HASH_SIZE && !full; i++) {
            THREAD_MUTEX_LOCK(&ua_hash_lk[i]);
            for (ua *u = ua_hash[i]; u && !full; u = u->h_next) {
                THREAD_MUTEX_LOCK(&u->lock);
                // Locks are taken bucket first, then agent, then away list. link_of needs the last
                // two.
                THREAD_MUTEX_LOCK(&ssn_away_lk);
                for (const ssn *s = u->ssn_list; s; s = s->next) {
                    // Capacity is checked instead of calling push_back unguarded, so nothing is
                    // allocated while the locks are held. A full buffer abandons the walk and
                    // retries with a bigger reservation.
                    if (out->size() == out->capacity()) {
                        full = true;
                        break;
                    }
                    out->push_back(link_of(s));
                }
                THREAD_MUTEX_UNLOCK(&ssn_away_lk);
                THREAD_MUTEX_UNLOCK(&u->lock);
            }
            THREAD_MUTEX_UNLOCK(&ua_hash_lk[i]);
        }
        if (!full) {
            // Buckets come out in hash order, so the links are sorted by serial before they are
            // returned.
            std::sort(out->begin(), out->end(),
                      [](const ssn_link &a, const ssn_link &b) { return a.serial < b.serial; });
            return 0;
        }
    }
    // Sessions kept arriving faster than room was made.
    gdebug_msg('S', 0, "ssn_links: too many sessions arriving");
    out->clear();
    return -1;
}

int ssn_queue(ssn *s, uint32_t activity)
{
    // Only the caller whose bit turned an inactive word active asks a worker. Others leave their
    // bit for the worker already due.
    if (ssn_acquire(s, activity) != SSN_INACTIVE)
        return 0;
    return worker_request_session(s);
}

// ---------------------------------------------------------------- notifications

int ssn_notify(ssn *target, std::string_view name, std::string_view data, bool to_all, bool *wake)
{
    *wake = false;
    // A name over the limit returns 11, and an allocation failure returns 5. A full queue drops
    // the note but returns 0. The caller holds target->ua->dlg_lock, as ssn_notify_others does.
    if (name.size() > SSN_NOTIFY_NAME_MAX)
        return 11;
    const size_t bytes = name.size() + data.size();
    // The byte check is written as a subtraction from the remaining room, so name plus data cannot
    // overflow the running total.
    if (target->notify_list.size() >= SSN_NOTIFY_MAX || bytes > SSN_NOTIFY_BYTES - target->notify_bytes) {
        gdebug_msg('S', 2, "[%u] notification queue full, notification dropped", target->serial);
        return 0;
    }
    const bool was_empty = target->notify_list.empty();
    try {
        ssn_note n;
        n.name.assign(name);
        n.data.assign(data);
        n.to_all = to_all;
        target->notify_list.push_back(std::move(n));
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(bytes + sizeof(ssn_note), __FILE__, __LINE__);
        return 5;
    }
    target->notify_bytes += bytes;
    // A queue that was not empty has its wakeup under way: the drain takes
    // the whole queue after it has served SSN_WAKEUP.
    if (was_empty && ssn_acquire(target, SSN_WAKEUP) == SSN_INACTIVE)
        *wake = true;
    return 0;
}

int ssn_notify_others(ssn *from, std::string_view name, std::string_view data, bool to_all)
{
    ua *u = from->ua;
    if (!u)
        return 0;
    ssn *wake = nullptr, **tail = &wake;
    int rc = 0;
    THREAD_MUTEX_LOCK(&u->dlg_lock);
    // The sending session is skipped. The first non-zero code stops further deliveries, but
    // sessions already marked for waking are still woken.
    for (ssn *t = u->ssn_list; t && rc == 0; t = t->next) {
        if (t == from)
            continue;
        bool w = false;
        rc = ssn_notify(t, name, data, to_all, &w);
        if (w) {
            *tail = t;
            tail = &t->wake_next;
        }
    }
    THREAD_MUTEX_UNLOCK(&u->dlg_lock);
    // Each of these waits for this thread to queue it, so none can end yet;
    // once queued it may, so its link is read first.
    while (ssn *t = wake) {
        wake = t->wake_next;
        t->wake_next = nullptr;
        ssn_notify_wake(t);
    }
    return rc;
}

void ssn_notify_wake(ssn *target)
{
    // A session that cannot be handed to a worker would never read its notes, so failure marks the
    // exit as failed and starts a shutdown.
    if (worker_request_session(target) != 0) {
        vx_atomic_set(&exit_failure, 1);
        srv_shutdown_event_set();
    }
}

ssn_note_list ssn_notify_take(ssn *s)
{
    ssn_note_list notes;
    if (!s->ua)
        return notes;
    THREAD_MUTEX_LOCK(&s->ua->dlg_lock);
    // Swapping under dlg_lock leaves an empty queue and resets the byte count together. A session
    // with no user agent yields an empty list.
    notes.swap(s->notify_list);
    s->notify_bytes = 0;
    THREAD_MUTEX_UNLOCK(&s->ua->dlg_lock);
    return notes;
}

// ---------------------------------------------------------------- counting

int ssn_client_enter()
{
    // Returns 1 when the configured limit is reached, otherwise 0. Without a configuration there
    // is no limit.
    return count_enter(&num_clients, &num_clients_max, g_conf ? g_conf->limits.MaxClients : 0);
}

int ssn_session_enter()
{
    return count_enter(&num_sessions, &num_sessions_max, g_conf ? g_conf->limits.MaxSessions : 0);
}

void ssn_client_leave() { vx_atomic_dec(&num_clients); }
void ssn_session_leave() { vx_atomic_dec(&num_sessions); }
uint32_t ssn_num_clients() { return vx_atomic_read(&num_clients); }
uint32_t ssn_max_clients() { return vx_atomic_read(&num_clients_max); }
uint32_t ssn_num_sessions() { return vx_atomic_read(&num_sessions); }
uint32_t ssn_max_sessions() { return vx_atomic_read(&num_sessions_max); }

// ---------------------------------------------------------------- login cache

int ssn_login_cache_use(ssn *s, bool ua_locked)
{
    // Nothing is filled in when there is a dialog, a started application, a DLG port, or both a
    // login and a password already. The result is 1 when an entry was used, 0 when none was, and
    // -1 on allocation failure.
    app *a = s->app.get();
    ua *u = s->ua;
    if (!a || !u || s->dlg || s->started || !a->dlg_port.empty() || (!a->login.empty() && !a->password.empty()))
        return 0;
    int rc = 0;
    if (!ua_locked)
        THREAD_MUTEX_LOCK(&u->lock);
    // The first matching entry wins. Saves put new entries at the front, so the newest match is
    // used. A given login must match exactly, while the server matches up to ASCII case.
    for (const ua_login &e : u->login_cache) {
        if (!text_ieq(e.server, a->server) || !domain_eq(e.domain, a->login_domain))
            continue;
        if (!a->login.empty() && e.login.view() != a->login.view())
            continue;
        try {
            // The cached login is taken only when the application had none. Otherwise only the
            // password is filled in.
            app_set_login(a, a->login.empty() ? e.login.view() : std::string_view(), e.password.view());
            rc = 1;
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(e.password.size() + e.login.size(), __FILE__, __LINE__);
            rc = -1;
        }
        break;
    }
    if (!ua_locked)
        THREAD_MUTEX_UNLOCK(&u->lock);
    return rc;
}

int ssn_login_cache_save(ssn *s)
{
    app *a = s->app.get();
    ua *u = s->ua;
    if (!a || !u)
        return 0;
    int32_t max = login_cache_max();
    bool save = (a->options & APP_OPT_LOGIN_SAVE) != 0;
    bool nosave = (a->options & APP_OPT_LOGIN_NOSAVE) != 0;
    // An explicit no-save, or a save with a maximum below 1, removes every cached entry for this
    // server, whatever its login or domain.
    if (nosave || (save && max < 1)) {
        if (a->server.empty())
            return 0;
        THREAD_MUTEX_LOCK(&u->lock);
        u->login_cache.remove_if([&](const ua_login &e) { return text_ieq(e.server, a->server); });
        THREAD_MUTEX_UNLOCK(&u->lock);
        return 0;
    }
    if (!save || a->server.empty() || a->login.empty() || a->password.empty())
        return 0;
    std::list<ua_login> n;  // built aside: nothing is allocated under the lock
    try {
        n.emplace_back();
        n.back().server.assign(a->server.view());
        n.back().login.assign(a->login.view());
        n.back().password.assign(a->password.view());
        n.back().domain.assign(a->login_domain.view());
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(sizeof(ua_login), __FILE__, __LINE__);
        return -1;
    }
    THREAD_MUTEX_LOCK(&u->lock);
    int32_t count = 0;
    for (ua_login &e : u->login_cache) {
        count++;
        if (text_ieq(e.server, a->server) && e.login.view() == a->login.view() && domain_eq(e.domain, a->login_domain)) {
            // For an existing entry only the password changes. It stays where it is in the list,
            // and the old password is destroyed along with n.
            std::swap(e.password, n.back().password);  // the old one is wiped with n
            THREAD_MUTEX_UNLOCK(&u->lock);
            return 0;
        }
    }
    // Once the cache holds max entries, the oldest one at the back is dropped before the new entry
    // goes to the front. With max 3 and 3 entries, one is dropped and the cache holds 3 again.
    if (count >= max)
        u->login_cache.pop_back();
    u->login_cache.splice(u->login_cache.begin(), n);
    THREAD_MUTEX_UNLOCK(&u->lock);
    return 0;
}

// ---------------------------------------------------------------- tests

ssn_random_fn ssn_set_random(ssn_random_fn fn)
{
    // Returns the previous source, so a test can restore it. Passing null goes back to
    // tls_random_bytes.
    ssn_random_fn old = random_fn;
    random_fn = fn;
    return old;
}

unsigned ssn_idle_count()
{
    // Counts the idle list under its lock.
    THREAD_MUTEX_LOCK(&ssn_ua_idle_lk);
    unsigned n = 0;
    for (ua *u = ssn_ua_idle; u; u = u->idle_next)
        n++;
    THREAD_MUTEX_UNLOCK(&ssn_ua_idle_lk);
    return n;
}

thread_mutex *ssn_idle_lock()
{
    return &ssn_ua_idle_lk;
}

void ssn_set_serial(uint32_t value)
{
    // The next session created gets value + 1. Setting UINT32_MAX makes the next serial 1, since 0
    // is skipped.
    THREAD_MUTEX_LOCK(&ssn_serial_lk);
    ssn_serial = value;
    THREAD_MUTEX_UNLOCK(&ssn_serial_lk);
}
