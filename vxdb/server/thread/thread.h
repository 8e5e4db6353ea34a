// Task and lock library: a fixed table of named tasks, named mutexes that
// catch misuse, wait queues, a start/stop handshake and 32-bit atomics.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------- tasks

enum : int { TS_FREE = 0, TS_CANCELLED = 1, TS_RUNNING = 2, TS_BLOCKED = 3, TS_INTERUPTABLE = 4 };
enum : int { Wait_OTHER = 0, Wait_WQUEUE = 1, Wait_MUTEX = 2, Wait_RWLOCK = 3 };

struct thread_task;  // owned by the library
using thread_entry = int (*)();

int thread_init(int count, int concurrency);
thread_task *thread_create(thread_entry entry, int priority, int flags);
void thread_set_name(thread_task *task, const char *name);
thread_task *thread_self();
int thread_id(const thread_task *task);
const char *thread_name(const thread_task *task);
void thread_set_idle(int state);  // TS_RUNNING (busy) or TS_BLOCKED (idle)
void thread_tick();
void thread_start();
void thread_stop();
// Releases the created tasks and returns at once, as if thread_stop had come
// before thread_start; used when start-up fails after some tasks exist.
void thread_start_abort();
// The library's state: 0 not initialised, 1 initialised, 2 started, 3 stopped.
int thread_state();
// Returns the library to state 0 after thread_start has returned and every
// task has ended (for a new run in the same process, as tests do). Waits up to
// 10 seconds for the tasks to end (else "thread_reset timeout"); also allowed
// in state 1 while no task has been created, and a no-op in state 0.
void thread_reset();

// ---------------------------------------------------------------- mutexes

// Lock-order classes checked in debug builds (VX_LOCK_ORDER_CHECK). The order
// is: user-agent bucket or idle list, user agent, timer pool, connection,
// user agent's dialog data; the log lock innermost. Checked pairs, on
// blocking locks: POOL while holding CONN, UA_LIST while holding UA or CONN,
// UA while holding CONN are fatal ("lock order"); UA_DLG is a leaf: it may be
// taken under any other lock, but no named mutex at all (of any class, or of
// none) may be taken while one is held. Other pairs (POOL and UA, ...) are
// unordered. Trylocks are not checked but count as held. In that build any
// named mutex taken while the log lock is held is fatal too.
enum thread_lock_order : int {
    LOCK_ORDER_NONE = 0,
    LOCK_ORDER_POOL = 1,
    LOCK_ORDER_UA_LIST = 2,
    LOCK_ORDER_UA = 3,
    LOCK_ORDER_CONN = 4,
    // A connection that belongs to no session yet: only its timer pool comes
    // before it, since no session code can hold a user agent and wait for it.
    LOCK_ORDER_CONN_FREE = 5,
    // What the sessions of one user agent share for their dialogs (atoms,
    // notification queues, the session list for a walk): taken by a worker
    // that holds its session's connections, so nothing may wait under it.
    LOCK_ORDER_UA_DLG = 6,
};

struct thread_mutex {
    pthread_mutex_t mutex;
    const char *name;
    const char *init_file;
    int init_line;
    int flags;
    int mutex_is_locked;  // nesting depth of the owner, 0 when free
    const char *lock_name;
    const char *lock_file;
    int lock_line;
    thread_task *owner;
    int owner_id;
    int acquisitions;
    int contended;
    int64_t wait_ns;
    thread_mutex *next;
    thread_mutex *prev;
    std::atomic<int> order{0};
    std::atomic<const void *> holder{nullptr};  // the owning thread's token
};

void thread_mutex_init(thread_mutex *m, const char *name, const char *file, int line);
void thread_mutex_lock(thread_mutex *m, const char *name, const char *file, int line);
int thread_mutex_trylock(thread_mutex *m, const char *name, const char *file, int line);
void thread_mutex_unlock(thread_mutex *m, const char *name, const char *file, int line);
void thread_mutex_check_locked(thread_mutex *m, const char *name, const char *file, int line);
void thread_mutex_destroy(thread_mutex *m, const char *name, const char *file, int line);
// Whether the calling thread holds the mutex (tasks and other threads alike).
bool thread_mutex_held_by_me(const thread_mutex *m);
// Unlocks every named mutex the calling thread holds (a request unwound by
// an exception); the number released.
int thread_mutex_release_mine();
// Gives the mutex its lock-order class (after thread_mutex_init, which sets
// LOCK_ORDER_NONE; before the mutex is shared).
void thread_mutex_set_order(thread_mutex *m, thread_lock_order order);

// The usual spelling: the lock's expression text and the caller's position.
#define THREAD_MUTEX_INIT(m) thread_mutex_init((m), #m, __FILE__, __LINE__)
#define THREAD_MUTEX_LOCK(m) thread_mutex_lock((m), #m, __FILE__, __LINE__)
#define THREAD_MUTEX_TRYLOCK(m) thread_mutex_trylock((m), #m, __FILE__, __LINE__)
#define THREAD_MUTEX_UNLOCK(m) thread_mutex_unlock((m), #m, __FILE__, __LINE__)
#define THREAD_MUTEX_CHECK_LOCKED(m) thread_mutex_check_locked((m), #m, __FILE__, __LINE__)
#define THREAD_MUTEX_DESTROY(m) thread_mutex_destroy((m), #m, __FILE__, __LINE__)

// ---------------------------------------------------------------- wait queues

struct thread_wqueue {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    const char *name;
    const char *init_file;
    int init_line;
    int waiting;
    int sleeps;
    int64_t sleep_ns;
    thread_wqueue *next;
    thread_wqueue *prev;
};

void thread_wqueue_init(thread_wqueue *q, const char *name, const char *file, int line);
void thread_wqueue_destroy(thread_wqueue *q, int wait, const char *name, const char *file, int line);
void thread_wqueue_sleep_on_locked(thread_wqueue *q, thread_mutex *m, int keep_unlocked, const char *name,
                                   const char *file, int line);
void thread_wqueue_sleep_on(thread_wqueue *q, const char *name, const char *file, int line);
int thread_wqueue_wake_some(thread_wqueue *q, int n, const char *name, const char *file, int line);
int thread_wqueue_wake_all(thread_wqueue *q, const char *name, const char *file, int line);

#define THREAD_WQUEUE_INIT(q) thread_wqueue_init((q), #q, __FILE__, __LINE__)
#define THREAD_WQUEUE_DESTROY(q, wait) thread_wqueue_destroy((q), (wait), #q, __FILE__, __LINE__)
#define THREAD_WQUEUE_SLEEP_ON_LOCKED(q, m, keep) \
    thread_wqueue_sleep_on_locked((q), (m), (keep), #q, __FILE__, __LINE__)
#define THREAD_WQUEUE_SLEEP_ON(q) thread_wqueue_sleep_on((q), #q, __FILE__, __LINE__)
#define THREAD_WQUEUE_WAKE_SOME(q, n) thread_wqueue_wake_some((q), (n), #q, __FILE__, __LINE__)
#define THREAD_WQUEUE_WAKE_ALL(q) thread_wqueue_wake_all((q), #q, __FILE__, __LINE__)

// ---------------------------------------------------------------- atomics

// Sequentially consistent 32-bit atomics on the server's shared words.
using vx_atomic_t = std::atomic<uint32_t>;
using vx_atomic_int_t = std::atomic<int32_t>;

inline uint32_t vx_atomic_read(const vx_atomic_t *p) { return p->load(); }
inline void vx_atomic_set(vx_atomic_t *p, uint32_t v) { p->store(v); }
inline uint32_t vx_atomic_inc(vx_atomic_t *p) { return p->fetch_add(1); }      // previous value
inline uint32_t vx_atomic_dec(vx_atomic_t *p) { return p->fetch_sub(1) - 1; }  // new value
inline uint32_t vx_atomic_add(vx_atomic_t *p, uint32_t v) { return p->fetch_add(v); }
inline uint32_t vx_atomic_sub(vx_atomic_t *p, uint32_t v) { return p->fetch_sub(v) - v; }
inline uint32_t vx_atomic_cas(vx_atomic_t *p, uint32_t nv, uint32_t expected)
{
    p->compare_exchange_strong(expected, nv);
    return expected;  // the previous value
}
inline uint32_t vx_atomic_swap(vx_atomic_t *p, uint32_t v) { return p->exchange(v); }

inline int32_t vx_atomic_read(const vx_atomic_int_t *p) { return p->load(); }
inline void vx_atomic_set(vx_atomic_int_t *p, int32_t v) { p->store(v); }
inline int32_t vx_atomic_inc(vx_atomic_int_t *p) { return p->fetch_add(1); }
inline int32_t vx_atomic_dec(vx_atomic_int_t *p) { return p->fetch_sub(1) - 1; }
inline int32_t vx_atomic_add(vx_atomic_int_t *p, int32_t v) { return p->fetch_add(v); }
inline int32_t vx_atomic_sub(vx_atomic_int_t *p, int32_t v) { return p->fetch_sub(v) - v; }
inline int32_t vx_atomic_cas(vx_atomic_int_t *p, int32_t nv, int32_t expected)
{
    p->compare_exchange_strong(expected, nv);
    return expected;
}
inline int32_t vx_atomic_swap(vx_atomic_int_t *p, int32_t v) { return p->exchange(v); }

template <typename T> inline T *vx_atomic_cas_ptr(std::atomic<T *> *p, T *nv, T *expected)
{
    p->compare_exchange_strong(expected, nv);
    return expected;
}
template <typename T> inline T *vx_atomic_swap_ptr(std::atomic<T *> *p, T *v) { return p->exchange(v); }
