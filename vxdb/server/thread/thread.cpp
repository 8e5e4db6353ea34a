// Task and lock library: a fixed table of tasks on POSIX threads,
// named mutexes that catch misuse, wait queues and the start/stop handshake.
#include "vxdb/server/thread/thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vest/util/gdebug.h"

// ---------------------------------------------------------------- records

struct thread_task {
    // Slot index plus one, set by thread_init; thread_id returns it and lock owner ids use it,
    // with 0 meaning no task.
    int number;             // 1-based, never changes
    // Atomic because slots are tested for TS_FREE without global_mutex too, e.g. by thread_name.
    std::atomic<int> state; // TS_FREE .. TS_INTERUPTABLE
    int wait_type;          // Wait_OTHER, Wait_WQUEUE, Wait_MUTEX
    void *wait_channel;     // queue or lock waited on, or null
    // Copied from the lock's owner_id when the wait starts; it may be stale by the time it is
    // read.
    int wait_owner;         // number of the task owning the lock waited on
    // Whole seconds, set by set_state at every change.
    int64_t state_time;     // monotonic seconds of the last state change
    int wakeup_result;      // 0 normal wake-up
    int priority;           // 1..99, stored only
    thread_entry entry;
    char *name;                // owned, or null
    pthread_mutex_t p_mutex;   // "&tcp->p_mutex"
    pthread_cond_t start_cond; // start signal
    // Kept in the record so that a release given before the thread reaches its wait is not lost.
    bool released;             // under p_mutex: thread_start has let the task run
    // Set at each wait on a lock or queue and left in place after waking.
    const char *block_file;    // site of the last sleep
    int block_line;
    int sleeps;
    // Counted by thread_tick; tick_rate is recomputed from it about once a minute.
    int ticks;         // work units since the last sample
    int tick_rate;     // work units per second of the last sample
    int64_t tick_time; // monotonic seconds of the last sample
    // Filled in by the task's own thread at start, 0 before that.
    pid_t tid;         // operating-system thread id
};

namespace {

// Upper bound for the count passed to thread_init.
constexpr int TASK_MAX = 9999;
// Stack size of every task thread: 256 KiB.
constexpr size_t TASK_STACK_SIZE = 262144;
// How long thread_wqueue_destroy polls for sleepers to leave before a fatal assertion.
constexpr int DESTROY_WAIT_SECONDS = 10;
// How long thread_reset waits for every task slot to become free before a fatal assertion.
constexpr int RESET_WAIT_SECONDS = 10;

// Library state (0 not initialised, 1 initialised, 2 started, 3 stopped).
std::atomic<int> initialized{0};
int task_count;         // under global_mutex
thread_task *task_list; // under global_mutex
// Stored by thread_init and cleared by thread_reset; nothing else here reads it.
int thread_concurrency;
bool stop_flag;                                           // under global_mutex
pthread_mutex_t global_mutex = PTHREAD_MUTEX_INITIALIZER; // "&global_mutex"
pthread_cond_t stop_cond = PTHREAD_COND_INITIALIZER;
// Initialised in lib_init_once with the monotonic clock, because thread_reset computes its
// deadline from CLOCK_MONOTONIC.
pthread_cond_t slot_cond;                               // a task slot became free (monotonic clock)
pthread_mutex_t mutex_lock = PTHREAD_MUTEX_INITIALIZER; // "&mutex_lock"
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER; // "&queue_lock"
// Doubly linked list of initialised named mutexes, scanned by thread_mutex_release_mine.
thread_mutex *mutex_list;                               // under mutex_lock
thread_wqueue *queue_list;                              // under queue_lock
// Every named mutex is recursive at the POSIX level; whether a second lock by the holder is
// allowed is decided by mutex_acquired from the mutex's flags.
pthread_mutexattr_t recursive_attr;
pthread_once_t lib_once = PTHREAD_ONCE_INIT;

// Set only inside task_main; null in any thread not started by thread_create, such as the one that
// calls thread_start.
thread_local thread_task *current_task;

// Runs once through pthread_once, whichever entry point comes first; a failure is fatal because
// named mutexes and thread_reset depend on these objects.
void lib_init_once()
{
    if (pthread_mutexattr_init(&recursive_attr) != 0 ||
        pthread_mutexattr_settype(&recursive_attr, PTHREAD_MUTEX_RECURSIVE) != 0)
        srv_assert_failed("pthread_mutexattr_settype(PTHREAD_MUTEX_RECURSIVE)", __FILE__, __LINE__);
    pthread_condattr_t ca;
    if (pthread_condattr_init(&ca) != 0 || pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&slot_cond, &ca) != 0)
        srv_assert_failed("pthread_cond_init(slot_cond)", __FILE__, __LINE__);
    pthread_condattr_destroy(&ca);
}

void lib_init()
{
    pthread_once(&lib_once, lib_init_once);
}

// The file name after its last "/".
const char *base(const char *file)
{
    if (!file)
        return "?";
    // e.g. "a/b/c.cpp" gives "c.cpp".
    const char *s = strrchr(file, '/');
    return s ? s + 1 : file;
}

// A lock's name as printed: without a leading "&".
const char *lname(const char *name)
{
    if (!name)
        return "?";
    // ILOCK passes the text "&global_mutex", printed as "global_mutex".
    return name[0] == '&' ? name + 1 : name;
}

int64_t mono_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Only whole seconds are kept, so state times and tick samples have one-second resolution.
    return ts.tv_sec;
}

void sleep_ms(int ms)
{
    // e.g. 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes for what
    // is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Fields of a named mutex that other threads may read while the owner writes
// them (depth, owner number, contended count) go through atomic_ref; the
// owner writes them only while holding the POSIX mutex.
int load_int(int &v)
{
    return std::atomic_ref<int>(v).load(std::memory_order_relaxed);
}
void store_int(int &v, int x)
{
    std::atomic_ref<int>(v).store(x, std::memory_order_relaxed);
}

// Library-internal locks: plain POSIX mutexes, always innermost.
void ilock(pthread_mutex_t *mx, const char *name, const char *file, int line)
{
    // POSIX thread calls return the error number instead of setting errno, so rc is what gets
    // logged.
    int rc = pthread_mutex_lock(mx);
    if (rc != 0) {
        gdebug_msg('T', 0, "pthread_mutex_lock(%s) failed (errno %d), caller %s:%d", lname(name), rc,
                   base(file), line);
        srv_assert_failed("thread__lock failed", file, line);
    }
}

void iunlock(pthread_mutex_t *mx, const char *name, const char *file, int line)
{
    int rc = pthread_mutex_unlock(mx);
    if (rc != 0) {
        gdebug_msg('T', 0, "pthread_mutex_unlock(%s) failed (errno %d), caller %s:%d", lname(name), rc,
                   base(file), line);
        srv_assert_failed("thread__unlock failed", file, line);
    }
}

// The argument's text becomes the logged name, e.g. ILOCK(&queue_lock) names it "&queue_lock".
#define ILOCK(mx) ilock((mx), #mx, __FILE__, __LINE__)
#define IUNLOCK(mx) iunlock((mx), #mx, __FILE__, __LINE__)

// A failed POSIX call on a named object: T0 message, then the assertion text.
[[noreturn]] void posix_failed(const char *call, const char *name, int rc, const char *text, const char *file,
                               int line)
{
    gdebug_msg('T', 0, "%s(%s) failed (errno %d), caller %s:%d", call, lname(name), rc, base(file), line);
    srv_assert_failed(text, file, line);
}

// ---------------------------------------------------------------- lock order (debug builds)

#ifdef VX_LOCK_ORDER_CHECK
constexpr int HELD_MAX = 32;

struct held_lock {
    thread_mutex *m;
    int order;
    const char *name;
    const char *file;
    int line;
};

struct held_list {
    // Locks held by this thread in acquisition order; recursive re-locks are not pushed.
    held_lock e[HELD_MAX];
    int n;
    int overflow; // locks held beyond the array (not checked)
};

thread_local held_list held;

// True when a lock of class want may not be taken while one of class have is held.
bool order_forbidden(int want, int have)
{
    // A held UA_DLG lock forbids every further named lock.
    if (have == LOCK_ORDER_UA_DLG)
        return true;  // a leaf: nothing is taken under it
    // Pairs are directional: wanting POOL while CONN is held is forbidden, but wanting CONN while
    // POOL is held is not; unlisted classes are always allowed.
    switch (want) {
    case LOCK_ORDER_POOL:
        return have == LOCK_ORDER_CONN || have == LOCK_ORDER_CONN_FREE;
    case LOCK_ORDER_UA_LIST:
        return have == LOCK_ORDER_UA || have == LOCK_ORDER_CONN;
    case LOCK_ORDER_UA:
        return have == LOCK_ORDER_CONN;
    default:
        return false;
    }
}

// The log lock is innermost: no named mutex may be taken while it is held.
// The log cannot be used here (its lock is ours already), so the report goes
// straight to the standard error stream.
void log_lock_check(const char *name, const char *file, int line)
{
    // Only whether this thread holds the log lock matters; the mutex's own order class plays no
    // part.
    if (!gdebug_lock_held())
        return;
    fprintf(stderr, "lock order violation: %s (%s:%d) taken while holding the log lock\n", lname(name),
            base(file), line);
    fprintf(stderr, "Assertion failed: lock order\n");
    fprintf(stderr, "server panic: Aborting on internal failure, file %s, line %d\n", base(file), line);
    fflush(stderr);
    abort();
}

void order_check(thread_mutex *m, const char *name, const char *file, int line)
{
    int want = m->order;
    for (int i = 0; i < held.n; i++) {
        const held_lock &h = held.e[i];
        // A mutex left at LOCK_ORDER_NONE is checked only against a held UA_DLG lock; ordered
        // mutexes are checked against every lock this thread holds.
        if ((want != LOCK_ORDER_NONE || h.order == LOCK_ORDER_UA_DLG) && order_forbidden(want, h.order)) {
            gdebug_msg('T', 0, "lock order violation: %s (%s:%d) taken while holding %s (%s:%d)", lname(name),
                       base(file), line, lname(h.name), base(h.file), h.line);
            srv_assert_failed("lock order", file, line);
        }
    }
}

void held_push(thread_mutex *m, const char *name, const char *file, int line)
{
    // Beyond HELD_MAX locks are only counted, so order checks do not see them.
    if (held.n < HELD_MAX)
        held.e[held.n++] = held_lock{m, m->order, name, file, line};
    else
        held.overflow++;
}

void held_pop(thread_mutex *m)
{
    // Searched from the newest entry, since locks are mostly released in reverse order; later
    // entries shift down to keep the order.
    for (int i = held.n - 1; i >= 0; i--) {
        if (held.e[i].m == m) {
            for (int j = i + 1; j < held.n; j++)
                held.e[j - 1] = held.e[j];
            held.n--;
            return;
        }
    }
    // A mutex not found in the array is taken to be one of the counted extras.
    if (held.overflow > 0)
        held.overflow--;
}
#endif

// Identifies the calling thread as the holder of a mutex.
thread_local char holder_token;

// Bookkeeping after the POSIX mutex has been acquired (by lock or trylock).
void mutex_acquired(thread_mutex *m, const char *name, const char *file, int line)
{
    // Called with the POSIX mutex held; a nonzero depth can only be this thread's own earlier
    // hold, since the holder resets depth to 0 before unlocking.
    int depth = load_int(m->mutex_is_locked);
    if (depth != 0) {
        gdebug_msg('T', 0, "recursive lock %s: %s:%d -> %s:%d", lname(name), base(m->lock_file), m->lock_line,
                   base(file), line);
        // Bit 1 of flags permits recursion; without it, a recursive lock is fatal after the log
        // line naming both sites.
        if (!(m->flags & 1))
            srv_assert_failed("unexpected recursive lock", file, line);
    } else {
        // Owner, site and holder token are recorded only on the first acquisition, so a recursive
        // lock keeps the outer site.
        thread_task *t = current_task;
        m->lock_name = name;
        m->lock_file = file;
        m->lock_line = line;
        m->owner = t;
        store_int(m->owner_id, t ? t->number : 0);
        m->holder.store(&holder_token, std::memory_order_relaxed);
#ifdef VX_LOCK_ORDER_CHECK
        held_push(m, name, file, line);
#endif
    }
    store_int(m->mutex_is_locked, depth + 1);
    // Counts every acquisition, recursive ones included; only the holder changes it.
    m->acquisitions++;
}

// ---------------------------------------------------------------- task body

// Frees the task's slot; the record is not touched afterwards.
void task_free(thread_task *t)
{
    // The slot goes back to TS_FREE under global_mutex, so thread_create cannot take it before the
    // record is cleaned.
    ILOCK(&global_mutex);
    gdebug_msg('T', 2, "Freeing task %d", t->number);
    free(t->name);
    t->name = nullptr;
    pthread_cond_destroy(&t->start_cond);
    pthread_mutex_destroy(&t->p_mutex);
    t->entry = nullptr;
    // Once global_mutex is released the slot may be reused by thread_create at once, so the caller
    // must not touch t again.
    t->state.store(TS_FREE);
    // Wakes thread_reset, which waits for every slot to be free.
    pthread_cond_broadcast(&slot_cond);
    IUNLOCK(&global_mutex);
}

void *task_main(void *arg)
{
    thread_task *t = static_cast<thread_task *>(arg);
    gdebug_msg('T', 2, "Task start %d", t->number);
    // Recorded by the thread itself; until here tid is 0.
    t->tid = static_cast<pid_t>(syscall(SYS_gettid));
    current_task = t;
    // Cancellation stays disabled for the whole life of the task.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

    // Wait for thread_start; its release is recorded in the record, so a
    // release that came before this point is not lost.
    ILOCK(&t->p_mutex);
    // released is tested under p_mutex, the same lock release_tasks sets it under, so a release
    // cannot fall between the test and the wait.
    if (!t->released) {
        gdebug_msg('T', 2, "Temporary blocking thread %d", t->number);
        // The loop absorbs spurious wake-ups.
        while (!t->released) {
            int rc = pthread_cond_wait(&t->start_cond, &t->p_mutex);
            if (rc != 0)
                posix_failed("pthread_cond_wait", "&tcp->start_cond", rc, "thread_start failed", __FILE__,
                             __LINE__);
        }
    }
    IUNLOCK(&t->p_mutex);

    t->entry();
    gdebug_msg('T', 2, "Task %d returned", t->number);
    gdebug_msg('T', 2, "Task end %d", t->number);
    // Cleared before task_free, so this thread no longer counts as a task once its slot is freed.
    current_task = nullptr;
    task_free(t);
    return nullptr;
}

// Releases every created task that has not been released yet (global_mutex held).
void release_tasks()
{
    // Runs under global_mutex, so no task is created or freed during the scan; free slots are
    // skipped because their p_mutex has been destroyed.
    for (int i = 0; i < task_count; i++) {
        thread_task *t = &task_list[i];
        if (t->state.load() == TS_FREE)
            continue;
        ILOCK(&t->p_mutex);
        if (!t->released) {
            gdebug_msg('T', 2, "enable thread %d", t->number);
            t->released = true;
            pthread_cond_signal(&t->start_cond);
        }
        IUNLOCK(&t->p_mutex);
    }
}

void set_state(thread_task *t, int state)
{
    t->state.store(state);
    t->state_time = mono_seconds();
}

} // namespace

// ---------------------------------------------------------------- tasks

int thread_init(int count, int concurrency)
{
    lib_init();
    gdebug_msg('T', 2, "Allocating %d threads", count);
    ILOCK(&global_mutex);
    // A second thread_init without thread_reset is fatal, not an error return.
    if (initialized != 0)
        srv_assert_failed("initialized == 0", __FILE__, __LINE__);
    if (task_list != nullptr)
        srv_assert_failed("task_list == NULL", __FILE__, __LINE__);
    // An out-of-range count returns -1 with the library left uninitialised.
    if (count < 1 || count > TASK_MAX) {
        IUNLOCK(&global_mutex);
        return -1;
    }
    // Value-initialised, so every field of every record starts zeroed.
    thread_task *list = new (std::nothrow) thread_task[count]();
    if (!list) {
        IUNLOCK(&global_mutex);
        srv_alloc_failed(sizeof(thread_task) * static_cast<size_t>(count), __FILE__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; i++)
        list[i].number = i + 1;
    task_list = list;
    task_count = count;
    stop_flag = false;
    // A concurrency of 0 leaves the stored value unchanged.
    if (concurrency != 0) {
        thread_concurrency = concurrency;
        gdebug_msg('T', 1, "Thread concurrency is %d", concurrency);
    }
    // Set last under global_mutex, so other entry points see either no table or a complete one.
    initialized = 1;
    IUNLOCK(&global_mutex);
    return 0;
}

thread_task *thread_create(thread_entry entry, int priority, int flags)
{
    (void)flags;
    lib_init();
    ILOCK(&global_mutex);
    // task_list rather than initialized is tested, so tasks can be created in states 1 to 3.
    if (task_list == nullptr) {
        IUNLOCK(&global_mutex);
        gdebug_msg('T', 0, "thread_create: thread library not initialized");
        return nullptr;
    }
    thread_task *t = nullptr;
    // The lowest-numbered free slot is taken.
    for (int i = 0; i < task_count; i++) {
        if (task_list[i].state.load() == TS_FREE) {
            t = &task_list[i];
            break;
        }
    }
    if (!t) {
        IUNLOCK(&global_mutex);
        gdebug_msg('T', 0, "thread_create: Maximum number of threads already active.");
        return nullptr;
    }
    gdebug_msg('T', 2, "Allocated new task %d", t->number);

    // Clear the record, keeping its number.
    t->wait_type = Wait_OTHER;
    t->wait_channel = nullptr;
    t->wait_owner = 0;
    t->wakeup_result = 0;
    t->priority = priority;
    t->entry = entry;
    t->name = nullptr;
    t->block_file = nullptr;
    t->block_line = 0;
    t->sleeps = 0;
    t->ticks = 0;
    t->tick_rate = 0;
    t->tick_time = mono_seconds();
    t->tid = 0;
    // Tasks created before thread_start wait for it; later ones run at once.
    t->released = initialized != 1;

    // The per-task mutex and condition are made fresh for each creation and destroyed by task_free
    // or on the failure paths here.
    int rc = pthread_mutex_init(&t->p_mutex, nullptr);
    if (rc != 0) {
        gdebug_msg('T', 0, "mutex_init failed (%d/%d)", rc, errno);
        IUNLOCK(&global_mutex);
        return nullptr;
    }
    rc = pthread_cond_init(&t->start_cond, nullptr);
    if (rc != 0) {
        gdebug_msg('T', 0, "cond_init failed (%d/%d)", rc, errno);
        pthread_mutex_destroy(&t->p_mutex);
        IUNLOCK(&global_mutex);
        return nullptr;
    }
    pthread_attr_t attr;
    rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0)
            rc = pthread_attr_setstacksize(&attr, TASK_STACK_SIZE);
        // attr is destroyed here only when it was initialised, so the failure path below does not
        // destroy it again.
        if (rc != 0)
            pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        gdebug_msg('T', 0, "proc_init failed (%d/%d)", rc, errno);
        pthread_cond_destroy(&t->start_cond);
        pthread_mutex_destroy(&t->p_mutex);
        IUNLOCK(&global_mutex);
        return nullptr;
    }
    // The slot is taken before the thread exists. (A task created after
    // thread_start is released at once and runs; there is no thread_runnable.)
    set_state(t, TS_RUNNING);
    pthread_t th;
    rc = pthread_create(&th, &attr, task_main, t);
    pthread_attr_destroy(&attr);
    // No thread exists to free the slot, so it goes back to TS_FREE here and the per-task objects
    // are destroyed.
    if (rc != 0) {
        gdebug_msg('T', 0, "pthread_create() failed (errno %d)", rc);
        pthread_cond_destroy(&t->start_cond);
        pthread_mutex_destroy(&t->p_mutex);
        t->entry = nullptr;
        t->state.store(TS_FREE);
        IUNLOCK(&global_mutex);
        return nullptr;
    }
    IUNLOCK(&global_mutex);
    return t;
}

void thread_set_name(thread_task *task, const char *name)
{
    if (!task)
        return;
    // The copy is made before taking global_mutex and the old name freed after releasing it, so no
    // allocation runs under the lock; a null name clears it.
    char *copy = nullptr;
    if (name) {
        copy = strdup(name);
        if (!copy)
            srv_alloc_failed(strlen(name) + 1, __FILE__, __LINE__);
    }
    ILOCK(&global_mutex);
    char *old = task->name;
    task->name = copy;
    IUNLOCK(&global_mutex);
    free(old);
}

thread_task *thread_self()
{
    return current_task;
}

int thread_id(const thread_task *task)
{
    return task ? task->number : 0;
}

const char *thread_name(const thread_task *task)
{
    if (!task)
        return "<none>";
    // A free slot answers "<unused>" even when a caller still has its handle.
    if (task->state.load() == TS_FREE)
        return "<unused>";
    return task->name ? task->name : "<none>";
}

void thread_set_idle(int state)
{
    thread_task *t = current_task;
    if (!t)
        return; // threads that are not tasks have no listing entry
    // Only these two states may be set; any other is fatal.
    if (state != TS_RUNNING && state != TS_BLOCKED)
        srv_assert_failed("state == TS_RUNNING || state == TS_BLOCKED", __FILE__, __LINE__);
    int cur = t->state.load();
    // Allowed from TS_RUNNING, or from a TS_BLOCKED set by an earlier call here; a task asleep on
    // a queue has a wait channel and fails the check.
    if (!(cur == TS_RUNNING || (cur == TS_BLOCKED && t->wait_channel == nullptr)))
        srv_assert_failed("current_task->state == TS_RUNNING || current_task->state == TS_BLOCKED", __FILE__,
                          __LINE__);
    t->wait_type = Wait_OTHER;
    t->wait_channel = nullptr;
    set_state(t, state);
}

void thread_tick()
{
    thread_task *t = current_task;
    if (!t)
        return;
    t->ticks++;
    int64_t now = mono_seconds();
    int64_t elapsed = now - t->tick_time;
    // The rate is resampled only once 60 seconds or more have passed; e.g. 1500 ticks over 60 s
    // give 25, integer division dropping any remainder.
    if (elapsed >= 60) {
        t->tick_rate = static_cast<int>(t->ticks / elapsed);
        t->ticks = 0;
        t->tick_time = now;
    }
}

void thread_start()
{
    lib_init();
    ILOCK(&global_mutex);
    if (initialized != 1)
        srv_assert_failed("initialized == 1", __FILE__, __LINE__);
    // Set under global_mutex before the release, so tasks created from now on start released.
    initialized = 2;
    // Tasks created in state 1 are waiting in task_main; they are let go here.
    release_tasks();
    // The caller's thread blocks here until thread_stop; stop_flag is tested in a loop, which
    // absorbs spurious wake-ups.
    while (!stop_flag) {
        int rc = pthread_cond_wait(&stop_cond, &global_mutex);
        if (rc != 0)
            posix_failed("pthread_cond_wait", "&stop_cond", rc, "thread_start failed", __FILE__, __LINE__);
    }
    gdebug_msg('T', 2, "pthread_cond_wait(stop_cond) returned");
    // State 3 lets a late thread_stop pass and changes how thread_mutex_destroy and
    // thread_wqueue_destroy behave.
    initialized = 3;
    IUNLOCK(&global_mutex);
}

void thread_start_abort()
{
    lib_init();
    ILOCK(&global_mutex);
    if (initialized != 1)
        srv_assert_failed("initialized == 1", __FILE__, __LINE__);
    // Used in place of thread_start: waiting tasks are released so that they can run to their end,
    // and the library moves straight to state 3 without blocking.
    stop_flag = true;
    release_tasks();
    initialized = 3;
    IUNLOCK(&global_mutex);
}

void thread_stop()
{
    lib_init();
    ILOCK(&global_mutex);
    // State 3: thread_start has returned already (or start-up was aborted);
    // a late stop changes nothing.
    if (initialized != 2 && initialized != 3)
        srv_assert_failed("initialized == 2", __FILE__, __LINE__);
    // Set under global_mutex, so thread_start, which tests it under the same lock, cannot miss the
    // signal.
    stop_flag = true;
    int rc = pthread_cond_signal(&stop_cond);
    if (rc != 0)
        posix_failed("pthread_cond_signal", "&stop_cond", rc, "thread_stop failed", __FILE__, __LINE__);
    IUNLOCK(&global_mutex);
}

int thread_state()
{
    // One of 0 to 3, as listed at initialized; read without global_mutex.
    return initialized.load();
}

void thread_reset()
{
    lib_init();
    ILOCK(&global_mutex);
    int state = initialized;
    // Nothing to undo before thread_init.
    if (state == 0) {
        IUNLOCK(&global_mutex);
        return;
    }
    if (state == 1) {
        // Initialised but never started: allowed only while no task exists
        // (such tasks would wait for thread_start for ever).
        for (int i = 0; i < task_count; i++)
            if (task_list[i].state.load() != TS_FREE)
                srv_assert_failed("thread_reset: no task before thread_start", __FILE__, __LINE__);
    } else if (state != 3) {
        srv_assert_failed("initialized == 3", __FILE__, __LINE__);
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is on the monotonic clock, matching slot_cond's clock.
    deadline.tv_sec += RESET_WAIT_SECONDS;
    for (;;) {
        bool busy = false;
        // A slot not in TS_FREE means a task thread is still running its entry or about to free
        // itself.
        for (int i = 0; i < task_count && !busy; i++)
            busy = task_list[i].state.load() != TS_FREE;
        if (!busy)
            break;
        // The wait releases global_mutex, which task_free needs to free a slot and signal
        // slot_cond.
        int rc = pthread_cond_timedwait(&slot_cond, &global_mutex, &deadline);
        if (rc == ETIMEDOUT)
            srv_assert_failed("thread_reset timeout", __FILE__, __LINE__);
        if (rc != 0 && rc != EINTR)
            posix_failed("pthread_cond_timedwait", "&slot_cond", rc, "thread_reset failed", __FILE__,
                         __LINE__);
    }
    // With every slot free no task thread uses the table any more; state 0 allows a new
    // thread_init.
    delete[] task_list;
    task_list = nullptr;
    task_count = 0;
    thread_concurrency = 0;
    stop_flag = false;
    initialized = 0;
    IUNLOCK(&global_mutex);
}

// ---------------------------------------------------------------- named mutexes

void thread_mutex_init(thread_mutex *m, const char *name, const char *file, int line)
{
    lib_init();
    // Earlier contents are overwritten, so the mutex must be neither in use nor linked.
    memset(static_cast<void *>(m), 0, sizeof *m);
    int rc = pthread_mutex_init(&m->mutex, &recursive_attr);
    if (rc != 0)
        posix_failed("pthread_mutex_init", name, rc, "thread_mutex_init failed", file, line);
    m->name = name;
    m->init_file = file;
    m->init_line = line;
    m->flags = 0;
    // New mutexes start without an order class and with flags 0, so a recursive lock is fatal
    // until flags allow it.
    m->order = LOCK_ORDER_NONE;
    m->holder.store(nullptr, std::memory_order_relaxed);
    ILOCK(&mutex_lock);
    m->prev = nullptr;
    // Pushed at the head of mutex_list under mutex_lock.
    m->next = mutex_list;
    if (mutex_list)
        mutex_list->prev = m;
    mutex_list = m;
    IUNLOCK(&mutex_lock);
}

bool thread_mutex_held_by_me(const thread_mutex *m)
{
    // holder_token is thread-local, so its address differs in every thread; holder holds the
    // holding thread's token address, or null.
    return m->holder.load(std::memory_order_relaxed) == &holder_token;
}

int thread_mutex_release_mine()
{
    int n = 0;
    // The scan restarts from the head after each mutex, because mutex_lock is dropped while
    // unlocking and the list may change meanwhile.
    for (;;) {
        thread_mutex *mine = nullptr;
        ILOCK(&mutex_lock);
        for (thread_mutex *m = mutex_list; m && !mine; m = m->next)
            if (thread_mutex_held_by_me(m))
                mine = m;
        IUNLOCK(&mutex_lock);
        if (!mine)
            return n;
        // Only the holder unlocks, and it is this thread: the record stays.
        while (load_int(mine->mutex_is_locked) > 0 && thread_mutex_held_by_me(mine))
            thread_mutex_unlock(mine, mine->name, __FILE__, __LINE__);
        n++;
    }
}

void thread_mutex_set_order(thread_mutex *m, thread_lock_order order)
{
    // Not synchronised; set before the mutex is shared.
    m->order = order;
}

void thread_mutex_lock(thread_mutex *m, const char *name, const char *file, int line)
{
#ifdef VX_LOCK_ORDER_CHECK
    log_lock_check(name, file, line);
    // Checked before any blocking, so a violation is reported instead of ending in deadlock.
    order_check(m, name, file, line);
#endif
    // The uncontended case goes through trylock, so wait information and the contention count are
    // touched only when the lock is busy.
    int rc = pthread_mutex_trylock(&m->mutex);
    if (rc == EBUSY) {
        thread_task *t = current_task;
        if (t) {
            t->wait_type = Wait_MUTEX;
            t->wait_channel = m;
            // The owner's number at the moment of blocking, for listings; it may change before the
            // lock is obtained.
            t->wait_owner = load_int(m->owner_id);
            t->block_file = file;
            t->block_line = line;
        }
        rc = pthread_mutex_lock(&m->mutex);
        if (t) {
            t->wait_type = Wait_OTHER;
            t->wait_channel = nullptr;
            t->wait_owner = 0;
        }
        if (rc == 0)
            std::atomic_ref<int>(m->contended).fetch_add(1, std::memory_order_relaxed);
    }
    if (rc != 0)
        posix_failed("pthread_mutex_lock", name, rc, "thread_mutex_lock failed", file, line);
    mutex_acquired(m, name, file, line);
}

int thread_mutex_trylock(thread_mutex *m, const char *name, const char *file, int line)
{
#ifdef VX_LOCK_ORDER_CHECK
    log_lock_check(name, file, line); // a trylock cannot deadlock: no order check
#endif
    int rc = pthread_mutex_trylock(&m->mutex);
    if (rc == EBUSY) {
        // A failed trylock counts as contention; the caller gets -1 and holds nothing.
        std::atomic_ref<int>(m->contended).fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    if (rc != 0)
        posix_failed("pthread_mutex_trylock", name, rc, "thread_mutex_trylock failed", file, line);
    mutex_acquired(m, name, file, line);
    return 0;
}

void thread_mutex_unlock(thread_mutex *m, const char *name, const char *file, int line)
{
    int depth = load_int(m->mutex_is_locked);
    if (depth == 0) {
        gdebug_msg('T', 0, "mutex(%s) is not locked, caller %s:%d", lname(name), base(file), line);
        srv_assert_failed("thread_mutex_unlock failed", file, line);
    }
    depth--;
    store_int(m->mutex_is_locked, depth);
    // Bookkeeping is cleared before the POSIX unlock, so the next acquirer finds depth 0 and
    // records itself as a first acquisition.
    if (depth == 0) {
        m->lock_name = nullptr;
        m->lock_file = nullptr;
        m->lock_line = 0;
        m->owner = nullptr;
        store_int(m->owner_id, 0);
        m->holder.store(nullptr, std::memory_order_relaxed);
#ifdef VX_LOCK_ORDER_CHECK
        held_pop(m);
#endif
    }
    int rc = pthread_mutex_unlock(&m->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_unlock", name, rc, "thread_mutex_unlock failed", file, line);
}

void thread_mutex_check_locked(thread_mutex *m, const char *name, const char *file, int line)
{
    // Tests that some thread holds it, not necessarily the caller.
    if (load_int(m->mutex_is_locked) == 0) {
        gdebug_msg('T', 0, "BUG: mutex not locked: %s caller %s:%d", lname(name), base(file), line);
        srv_assert_failed("thread_mutex_check_locked failed", file, line);
    }
}

void thread_mutex_destroy(thread_mutex *m, const char *name, const char *file, int line)
{
    int rc = pthread_mutex_destroy(&m->mutex);
    // EBUSY from a still-locked mutex is tolerated only once the library is in state 3.
    if (rc != 0 && !(rc == EBUSY && initialized == 3))
        posix_failed("pthread_mutex_destroy", name, rc, "thread_mutex_destroy failed", file, line);
    if (load_int(m->mutex_is_locked) != 0)
        srv_assert_failed("!mutex->mutex_is_locked", file, line);
    ILOCK(&mutex_lock);
    if (m->prev)
        m->prev->next = m->next;
    else if (mutex_list == m)
        mutex_list = m->next;
    if (m->next)
        m->next->prev = m->prev;
    IUNLOCK(&mutex_lock);
    // Zeroed so that the record no longer looks initialised.
    memset(static_cast<void *>(m), 0, sizeof *m);
}

// ---------------------------------------------------------------- wait queues

void thread_wqueue_init(thread_wqueue *q, const char *name, const char *file, int line)
{
    lib_init();
    memset(static_cast<void *>(q), 0, sizeof *q);
    // Queues use plain POSIX mutexes and a condition on the default clock.
    int rc = pthread_mutex_init(&q->mutex, nullptr);
    if (rc != 0)
        posix_failed("pthread_mutex_init", name, rc, "thread_wqueue_init failed", file, line);
    rc = pthread_cond_init(&q->cond, nullptr);
    if (rc != 0)
        posix_failed("pthread_cond_init", name, rc, "thread_wqueue_init failed", file, line);
    q->name = name;
    q->init_file = file;
    q->init_line = line;
    ILOCK(&queue_lock);
    q->prev = nullptr;
    q->next = queue_list;
    if (queue_list)
        queue_list->prev = q;
    queue_list = q;
    IUNLOCK(&queue_lock);
}

namespace {

int queue_waiting(thread_wqueue *q, const char *name, const char *file, int line, const char *text)
{
    int rc = pthread_mutex_lock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_lock", name, rc, text, file, line);
    // Read under the queue's mutex, which sleepers hold while changing the count.
    int w = q->waiting;
    rc = pthread_mutex_unlock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_unlock", name, rc, text, file, line);
    return w;
}

// The sleep itself: the queue's mutex is held; m (optional) is released after
// the queue's mutex has been taken and retaken after it has been released.
void queue_sleep(thread_wqueue *q, thread_mutex *m, int keep_unlocked, const char *name, const char *file,
                 int line, const char *text)
{
    // Only tasks may sleep, since the wait is recorded in the task's record; anywhere else it is
    // fatal.
    thread_task *t = current_task;
    if (!t) {
        gdebug_msg('T', 0, "BUG: sleeping from bad context (%d)", initialized.load());
        gdebug_msg('T', 0, " called from %s:%d", base(file), line);
        srv_assert_failed("current_task != NULL", file, line);
    }
    int rc = pthread_mutex_lock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_lock", name, rc, text, file, line);
    // m is released only after the queue's mutex is held: a waker that changes state under m and
    // then wakes the queue must take the queue's mutex, which it gets only once this thread is
    // inside pthread_cond_wait, so the wake-up is not lost.
    if (m)
        thread_mutex_unlock(m, m->name, file, line);
    q->sleeps++;
    t->sleeps++;
    t->wait_type = Wait_WQUEUE;
    t->wait_channel = q;
    t->block_file = file;
    t->block_line = line;
    set_state(t, TS_BLOCKED);
    // waiting counts threads inside the wait; the wake functions choose between signal and
    // broadcast from it.
    q->waiting++;
    rc = pthread_cond_wait(&q->cond, &q->mutex);
    if (rc != 0)
        posix_failed("pthread_cond_wait", name, rc, text, file, line);
    q->waiting--;
    t->wait_type = Wait_OTHER;
    t->wait_channel = nullptr;
    t->wakeup_result = 0;
    set_state(t, TS_RUNNING);
    gdebug_msg('T', 2, "Waking up task %d", t->number);
    // The queue's mutex is released before m is retaken, so this thread never waits for m while
    // holding it.
    rc = pthread_mutex_unlock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_unlock", name, rc, text, file, line);
    // With keep_unlocked set the caller returns without m.
    if (m && !keep_unlocked)
        thread_mutex_lock(m, m->name, file, line);
}

} // namespace

void thread_wqueue_destroy(thread_wqueue *q, int wait, const char *name, const char *file, int line)
{
    // In state 3 there is no polling, so sleepers still present fail the check that follows.
    if (wait && initialized != 3) {
        int64_t start = mono_seconds();
        // Polls about every millisecond for sleepers to be woken by others; after 10 seconds it is
        // fatal.
        while (queue_waiting(q, name, file, line, "thread_wqueue_destroy failed") != 0) {
            if (mono_seconds() - start >= DESTROY_WAIT_SECONDS)
                srv_assert_failed("thread_wqueue_destroy timeout", file, line);
            sched_yield();
            sleep_ms(1);
        }
    }
    if (queue_waiting(q, name, file, line, "thread_wqueue_destroy failed") != 0)
        srv_assert_failed("!queue->waiting", file, line);
    // Destroyed only once no thread waits on it.
    int rc = pthread_cond_destroy(&q->cond);
    if (rc != 0)
        posix_failed("pthread_cond_destroy", name, rc, "thread_wqueue_destroy failed", file, line);
    rc = pthread_mutex_destroy(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_destroy", name, rc, "thread_wqueue_destroy failed", file, line);
    ILOCK(&queue_lock);
    if (q->prev)
        q->prev->next = q->next;
    else if (queue_list == q)
        queue_list = q->next;
    if (q->next)
        q->next->prev = q->prev;
    IUNLOCK(&queue_lock);
    memset(static_cast<void *>(q), 0, sizeof *q);
}

void thread_wqueue_sleep_on_locked(thread_wqueue *q, thread_mutex *m, int keep_unlocked, const char *name,
                                   const char *file, int line)
{
    queue_sleep(q, m, keep_unlocked, name, file, line, "thread_wqueue_sleep_on_locked failed");
}

void thread_wqueue_sleep_on(thread_wqueue *q, const char *name, const char *file, int line)
{
    queue_sleep(q, nullptr, 0, name, file, line, "thread_wqueue_sleep_on failed");
}

int thread_wqueue_wake_some(thread_wqueue *q, int n, const char *name, const char *file, int line)
{
    const char *text = "thread_wqueue_wake_some failed";
    int rc = pthread_mutex_lock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_lock", name, rc, text, file, line);
    int w = q->waiting;
    // n of 0 or less, or no sleepers, wakes nobody; e.g. n 2 with 5 waiting gives two signals, n 5
    // with 3 waiting a broadcast.
    if (n > 0 && w > 0) {
        if (n < w) {
            for (int i = 0; i < n && rc == 0; i++)
                rc = pthread_cond_signal(&q->cond);
        } else {
            rc = pthread_cond_broadcast(&q->cond);
        }
        if (rc != 0)
            posix_failed("pthread_cond_signal", name, rc, text, file, line);
    }
    rc = pthread_mutex_unlock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_unlock", name, rc, text, file, line);
    // Returns the number waiting before the wake-up, not the number woken.
    return w;
}

int thread_wqueue_wake_all(thread_wqueue *q, const char *name, const char *file, int line)
{
    const char *text = "thread_wqueue_wake_all failed";
    int rc = pthread_mutex_lock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_lock", name, rc, text, file, line);
    int w = q->waiting;
    // Broadcast even with nobody waiting; the return value is the count that was waiting.
    rc = pthread_cond_broadcast(&q->cond);
    if (rc != 0)
        posix_failed("pthread_cond_broadcast", name, rc, text, file, line);
    rc = pthread_mutex_unlock(&q->mutex);
    if (rc != 0)
        posix_failed("pthread_mutex_unlock", name, rc, text, file, line);
    return w;
}
