// Sessions and user agents.
//
// A user agent (ua) is one browser, known by a random 24-byte id that its
// session cookie carries in Base64. It owns the sessions opened from that
// browser and what they share (remembered logins). User agents live in a
// hash table of UA_HASH_SIZE buckets, each with its own lock.
//
// Lock order: a bucket lock or the idle-list lock, then ua->lock, then a
// connection (its timer pool first), then ua->dlg_lock, a leaf under which
// nothing else is taken. Code that holds ua->lock and needs a bucket or the
// idle list tries that lock first; when it is busy it releases ua->lock,
// waits, takes ua->lock again and re-checks what it depends on. A worker that
// holds a session's connection never takes ua->lock: what the sessions of one
// browser share for their dialogs is under ua->dlg_lock, and one session
// reaches another only through that session's notification queue and its
// activity word (SSN_WAKEUP), after it has let go of ua->dlg_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/app_text.h"

struct conn;
struct ssn;
struct wctx;
struct ua_dlg_data;    // what the sessions of one browser share for their dialogs
struct dlg_state;      // a session's dialog model
struct wrq;            // a WebSocket resume request
struct ws_start_info;  // what the browser's START announced

constexpr size_t UA_ID_SIZE = 24;      // raw id bytes
constexpr size_t UA_COOKIE_SIZE = 32;  // Base64 text of the id
constexpr size_t UA_TAG_SIZE = 8;
constexpr size_t SSN_ID_SIZE = 8;
constexpr unsigned UA_HASH_SIZE = 149;

// ua state word: bits 0-23 idle countdown in seconds, then the flags.
enum : uint32_t {
    UA_IDLE_TICKS = 0x00FFFFFF,
    UA_AUTHENTICATED = 1u << 24,
    UA_IDLE = 1u << 25,
    UA_CLOSING = 1u << 26,
};

// One remembered login; every text wipes itself when released.
struct ua_login {
    app_text server;
    app_text login;
    app_text password;
    app_text domain;  // empty: no login domain
};

struct ua {
    ua *h_prev = nullptr;
    ua *h_next = nullptr;
    ua *idle_next = nullptr;   // idle list link, while UA_IDLE is set
    ::ssn *ssn_list = nullptr; // newest first, chained through ssn::next
    unsigned char id[UA_ID_SIZE] = {};
    char tag[UA_TAG_SIZE] = {};  // no terminator
    app_text user_agent;         // User-Agent header of the creating handshake
    std::list<ua_login> login_cache;  // newest first
    thread_mutex lock;           // guards all of the above and the state word
    uint32_t state = 0;
    // The leaf lock: guards dlg_data and every session's notification queue;
    // ssn_list changes under both locks, so either one keeps it still.
    thread_mutex dlg_lock;
    ua_dlg_data *dlg_data = nullptr;  // the dialog model's (dlg_hook.ua_release)

    uint32_t idle_ticks() const { return state & UA_IDLE_TICKS; }
    bool has(uint32_t f) const { return (state & f) != 0; }
};

// Activity bits of a session (SSN_INACTIVE: none).
enum : uint32_t {
    SSN_INACTIVE = 0,
    SSN_PROCESSING = 0x001,
    SSN_CLOSE_REQ = 0x002,
    SSN_WAKEUP = 0x004,
    SSN_CLOSE_WS = 0x008,
    SSN_RESERVED = 0x010,  // accepted, never set
    SSN_WS = 0x020,
    SSN_SD = 0x040,
    SSN_DLGV1 = 0x080,
    SSN_DLGV2 = 0x100,
    SSN_DLG_RESUMED = 0x200,
};

// A notification from another session of the same browser.
struct ssn_note {
    std::string name;  // 1 to 65535 bytes
    std::string data;
    bool to_all = false;  // sent with notifyall
};
using ssn_note_list = std::vector<ssn_note>;

// Bounds of one session's notification queue; what arrives beyond them is
// dropped (of several notifications the earliest are the ones that count).
constexpr size_t SSN_NOTIFY_MAX = 64;
constexpr size_t SSN_NOTIFY_BYTES = 1u << 20;
constexpr size_t SSN_NOTIFY_NAME_MAX = 65535;

// START's record belongs to the browser message module, which frees it.
struct ws_start_info_free {
    void operator()(ws_start_info *p) const;
};
using ws_start_info_ptr = std::unique_ptr<ws_start_info, ws_start_info_free>;

struct ssn {
    ::ua *ua = nullptr;        // owner, set once when linked
    ssn *next = nullptr;       // in ua->ssn_list (ua->lock and ua->dlg_lock to change)
    app_ptr app;               // the session's own application copy
    dlg_state *dlg = nullptr;  // null until START
    app_text ctx;              // enciphered start-service password
    conn *conn_ws = nullptr;
    conn *conn_dlg = nullptr;
    char id[SSN_ID_SIZE] = {};  // no terminator
    uint32_t serial = 0;
    uint16_t protocol = 0;
    // Separate flags, not bit fields: different threads write them under
    // different locks (a bit field would share its memory with its
    // neighbours).
    bool listener = false;       // owns a DLG listener (listener lock)
    bool terminate = false;      // ended by the status API (set once under ua->lock before SSN_CLOSE_REQ)
    bool started = false;        // the application has been started (drain)
    bool away = false;           // on the away list (ssn_away_lk)
    bool start_pending = false;  // START was decoded: the application is to be started (drain)
    uint8_t deferred = 0;        // work a connection handler left for the drain (SD_DEFER_*)
    conn *dlg_accepted = nullptr;  // accepted on the DLG port, not yet taken over (ua->lock)
    wrq *ws_resume = nullptr;    // resume handshake waiting to be attached (ua->lock)
    ws_start_info_ptr start_info;  // kept for the dialog model
    ssn *away_next = nullptr;    // away list link (ssn_away_lk)
    ssn_note_list notify_list;   // notifications to deliver (ua->dlg_lock)
    size_t notify_bytes = 0;     // names and data in notify_list (ua->dlg_lock)
    ssn *wake_next = nullptr;    // the waker's list: the one that set SSN_WAKEUP on an idle word owns it
    uint32_t away_ticks = 0;     // seconds the browser may still take to come back
    uint32_t away_total = 0;     // seconds it was given when it left; 0 while it is attached (ssn_away_lk)
    vx_atomic_t activity{0};
    vx_atomic_t activity_lk{0};

    ssn();
    ~ssn();
    ssn(const ssn &) = delete;
    ssn &operator=(const ssn &) = delete;
};

// ---------------------------------------------------------------- start and stop

// Creates the bucket, serial and idle-list locks. 0, or -1 after logging.
int ssn_init();
// After every worker has stopped: frees every user agent and session and the
// locks (safe when ssn_init never ran).
void ssn_cleanup();

// ---------------------------------------------------------------- records

// A new session with the next serial; conn_ws (null allowed) is made to point
// back to it. Not yet linked to a user agent. Null after logging.
ssn *ssn_create(app_ptr app, conn *conn_ws, uint32_t protocol);
// Gives s a fresh id unique within u and links it; takes u off the idle list.
// The caller holds u->lock once u is visible to other threads (it is held
// again on return). 0, or -1 after logging.
int ssn_add_to_ua(::ua *u, ssn *s);
// A new user agent with s as its first session, inserted into its bucket and
// returned unlocked. user_agent may be null. Null after logging (s is then
// not linked and stays the caller's).
::ua *ua_create(ssn *s, const char *user_agent);
// The user agent with this id, returned with ua->lock held; closing ones are
// never found.
::ua *ua_find(const unsigned char id[UA_ID_SIZE]);
// The same for a cookie text; null when it is not the Base64 form of an id.
::ua *ua_find_cookie(const char *text, size_t len);
// The cookie text of u (UA_COOKIE_SIZE characters, no terminator).
void ua_cookie(const ::ua *u, char out[UA_COOKIE_SIZE]);
// The caller holds u->lock: the session with id sid, if its application id
// (ASCII case-insensitive) and protocol match too.
ssn *ssn_find(::ua *u, const char sid[SSN_ID_SIZE], const char *app_id, uint32_t protocol);
// Unlinks s, releases or parks its user agent, frees s.
void ssn_close(ssn *s);
// Logs the end of s and frees everything it owns.
void ssn_free(ssn *s);
// The caller holds u->lock (released on return): unlinks and frees u.
void ua_release(::ua *u);
// The Timer thread, once per pass that covers at least one second: counts
// idle user agents down and releases those at 0. Try-locks only.
void ua_idle_tick();
// Ends the session with this serial, if any: marks it terminated and queues
// its close (SSN_CLOSE_REQ); its worker closes it and its connections. No
// connection is touched here. False when there is no such session.
bool ssn_terminate(uint32_t serial);

// How a connection leaves its session (ssn_conn_detach).
enum : int {
    SSN_DETACH_QUIET = 0,     // nothing more is said to the peer
    SSN_DETACH_END = 1,       // the session ends: the browser gets CLOSE 1000 (1001 at shutdown)
    SSN_DETACH_REPLACED = 2,  // a resumed connection takes its place: CLOSE 4001 unless it is closed
    SSN_DETACH_TERMINATED = 3, // ended through the status API: an error text saying so, then CLOSE 1000
};
// The caller holds c (srv_conn_lock): c leaves s (the session's pointer to
// it and its session and handler are cleared), the browser's connection is
// told as how says, and c is closed; it is released on return. A connection
// that no longer belongs to s is only released.
void ssn_conn_detach(ssn *s, conn *c, int how);

// The application of s has started (the drain, no lock held): the dialog
// model reads what it keeps of the start data (dlg_hook.app_started), then
// the copy's start data (password, server, command, environment, ...) is
// wiped; the login stays.
void ssn_app_started(wctx *w, ssn *s);

// The browser of a started session went away: the session waits seconds
// (ReconnectTimeout) for a resume on the away list, which the Timer thread
// counts down; at 0 the session is closed through its activity word.
void ssn_away_start(ssn *s, uint32_t seconds);
// The browser came back (or the session ends): off the away list.
void ssn_away_stop(ssn *s);
// The Timer thread, once per pass that covers at least one second. -1 when
// a worker request could not be queued.
int ssn_away_tick();
// How a live session stands with its browser (ssn_links).
enum ssn_link_state : uint8_t {
    SSN_LINK_CONNECTED = 0,  // the browser's WebSocket is attached
    SSN_LINK_AWAY = 1,       // the browser is away; the session waits for a resume
    SSN_LINK_CLOSING = 2,    // the session ends: terminated, closed, or its browser did not come back in time
};
struct ssn_link {
    uint32_t serial = 0;
    ssn_link_state state = SSN_LINK_CONNECTED;
    uint32_t away = 0;  // SSN_LINK_AWAY: seconds since the browser went away
    uint32_t left = 0;  // SSN_LINK_AWAY: seconds it still has to come back
};
// Every live session's link to its browser, in serial order. Takes each
// bucket lock, each user agent's lock and the away-list lock under it in
// turn, so the caller holds no connection; nothing is allocated under
// them. 0, or -1 when memory is short (logged).
int ssn_links(std::vector<ssn_link> *out);
// Queues s for a worker (activity bit set, word was empty). 0, or -1.
int ssn_queue(ssn *s, uint32_t activity);
// The serial for log lines; 0 for no session.
uint32_t ssn_serial_of(const ssn *s);
// "[%u] ..." log line about s with what and the application id.
void ssn_log(const ssn *s, const char *what, int level);

// ---------------------------------------------------------------- activity

// Sets one activity bit unless it is set; the previous word. SSN_INACTIVE
// obliges the caller to queue the session for a worker.
uint32_t ssn_acquire(ssn *s, uint32_t activity);
// Clears one bit (SSN_PROCESSING too); the remaining word.
uint32_t ssn_release(ssn *s, uint32_t activity);
// The pending bit a worker serves next: the lowest one except SSN_PROCESSING;
// 0 when none is left.
uint32_t ssn_next_activity(uint32_t word);

// ---------------------------------------------------------------- notifications

// The caller holds target->ua->dlg_lock: queues a notification for target.
// *wake is set when the caller found target idle and set its SSN_WAKEUP: it
// must queue target (ssn_notify_wake) once it has released the lock, and
// until then nothing frees target. Status 0 (also when the queue is full
// and the notification is dropped), 11 name longer than 65535 bytes, 5 out
// of memory.
int ssn_notify(ssn *target, std::string_view name, std::string_view data, bool to_all, bool *wake);
// The System object's notify and notifyall: a notification to every other
// session of from's user agent, in ssn_list order; the first non-zero
// status stops the walk and is the result. Takes ua->dlg_lock only, so the
// caller may hold its session's connections.
int ssn_notify_others(ssn *from, std::string_view name, std::string_view data, bool to_all);
// Queues a session whose SSN_WAKEUP the caller set on an idle word; a queue
// failure stops the server (the session could never be drained).
void ssn_notify_wake(ssn *target);
// The drain, after SSN_WAKEUP: the whole queue of s, taken under the lock.
ssn_note_list ssn_notify_take(ssn *s);

// ---------------------------------------------------------------- protocol modules

// What the protocol modules do for the session core. Each module fills its
// entries at start-up (ws_register, sd_register), before the workers run; a
// null entry means there is nothing of that kind to do.
struct ssn_protocol_ops {
    // The browser's connection c (held) leaves its session (SSN_DETACH_*).
    void (*ws_goodbye)(conn *c, int how);
    // A queued resume request (WEV_WS_REQ): the session it names, or null;
    // the request's reference is dropped either way.
    ssn *(*resume_lookup)(wrq *q);
    // End of a drain pass with s->ws_resume set and ua->lock held (released).
    void (*resume_attach)(wctx *w, ssn *s);
    // Drops a reference to a resume request (a queued one at shutdown).
    int (*resume_drop)(wrq *q);
    // The session ends: its waiting resume request lets go of it.
    void (*resume_free)(ssn *s);
    // After a pass over the browser's connection that decoded START.
    void (*start_application)(wctx *w, ssn *s);
    // A connection accepted on the session's DLG port: taken over by the
    // drain (no connection held), or dropped when the session ends.
    void (*accepted_attach)(wctx *w, ssn *s);
    void (*accepted_drop)(ssn *s);
    // Work the application connection's handlers left for the drain.
    void (*deferred)(wctx *w, ssn *s);
};
extern ssn_protocol_ops ssn_proto;

// ---------------------------------------------------------------- counting

// A new user agent or session about to start: counts it and raises the peak.
// 1 when MaxClients (MaxSessions) was already reached: the count is undone
// and the caller answers 503. Else 0.
int ssn_client_enter();
int ssn_session_enter();
// Freeing a session (a user agent) counts it out again.
// Undoes an enter (the other one was refused).
void ssn_client_leave();
void ssn_session_leave();
uint32_t ssn_num_clients();
uint32_t ssn_max_clients();
uint32_t ssn_num_sessions();
uint32_t ssn_max_sessions();

// ---------------------------------------------------------------- login cache

// Fills a missing login or password of the session's copy from the cache
// (when it has no dialog state, no started application and no DlgPort: a
// started session's copy has had its password wiped for good). 1 filled, 0 no match or not
// applicable, -1 out of memory (the handshake answers 500). ua_locked: the
// caller holds the user agent's lock.
int ssn_login_cache_use(ssn *s, bool ua_locked = false);
// After the application started: saves or forgets the copy's login as its
// save state says. 0, or -1 out of memory (the cache is unchanged).
int ssn_login_cache_save(ssn *s);

// ---------------------------------------------------------------- tests

// The random source for ids and tags (null: the TLS module's); the previous.
using ssn_random_fn = int (*)(void *buf, size_t size);
ssn_random_fn ssn_set_random(ssn_random_fn fn);
// Idle user agents on the idle list.
unsigned ssn_idle_count();
// Bucket index of an id.
unsigned ua_hash_index(const unsigned char id[UA_ID_SIZE]);
// The bucket lock of an id (tests hold it to see a busy bucket).
thread_mutex *ua_bucket_lock(const unsigned char id[UA_ID_SIZE]);
// The idle-list lock.
thread_mutex *ssn_idle_lock();
// Sets the serial counter (the next serial is value + 1, or 1 after wrap).
void ssn_set_serial(uint32_t value);
