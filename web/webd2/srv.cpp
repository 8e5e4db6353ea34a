// Server core: start-up and release, the shutdown event, the Timer thread with
// the connection rate limit, and the reaper of closed connections.
#include "web/webd2/srv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_uri.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/srv_notify.h"
#include "web/webd2/srv_rate.h"
#include "web/webd2/ssn.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"

namespace {

// The shutdown event: an eventfd that, once written, stays readable (it is
// never read), so every waiter sees it.
std::atomic<int> shutdown_fd{-1};
// Set before the event is written, and also when the event does not exist yet, so that srv_init
// can replay a request that came before it.
std::atomic<int> shutdown_requested{0};
// Guards srv_cleanup: the core is released only when srv_init got this far, so cleanup also works
// when start-up never ran.
bool core_ready = false;
// Set just before the dispatchers start; srv_dispatch_stop and srv_cleanup do nothing with them
// while it is false.
bool notify_ready = false;

// Wall-clock seconds, stored by srv_init and by the Timer thread once per elapsed second; readers
// load it relaxed, so it can be up to about a second old.
std::atomic<int64_t> now_seconds{0};

// Rate limit: ten 100 ms slots, slot 0 counting the current window.
vx_atomic_t rate_slots[10];
// Connections counted over the last ten 100 ms windows, about one second, as of the last 100 ms
// check.
vx_atomic_t last_rate{0};
// Highest last_rate seen; it only grows.
vx_atomic_t peak_rate{0};
// RATE_ACCEPTING, RATE_BLOCKING or RATE_RESUMING; written only by the two rate checks.
vx_atomic_t rate_state{RATE_ACCEPTING};

// Waits up to ms for the shutdown event: 1 set, 0 timeout, -1 failure.
int wait_shutdown_event(int ms)
{
    int fd = shutdown_fd.load();
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        // The event is never read, so once it is written every later poll returns at once with 1.
        int rc = poll(&p, 1, ms);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

int64_t srv_now() { return now_seconds.load(std::memory_order_relaxed); }

int64_t srv_clock_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        srv_assert_failed("clock_gettime(CLOCK_MONOTONIC)", __FILE__, __LINE__);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int srv_shutdown_fd() { return shutdown_fd.load(); }

int srv_init()
{
    now_seconds.store(time(nullptr));
    srv_listen_init();
    srv_conn_init();
    srv_tls_client_init();
    core_ready = true;
    int fd = shutdown_fd.load();
    if (fd < 0)
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        gdebug_msg('S', 0, "failed to create shutdown event object [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    shutdown_fd.store(fd);
    // A signal that came before the event existed is not lost.
    if (shutdown_requested.load())
        srv_shutdown_event_set();
    notify_ready = true;
    return srv_notify_init(fd);
}

void srv_dispatch_stop()
{
    if (!notify_ready)
        return;
    srv_shutdown_event_set();  // the dispatchers end on it
    srv_notify_stop();
}

void srv_cleanup()
{
    // Single-threaded from here on: every task has ended, and the
    // dispatchers are stopped before anything is freed.
    srv_dispatch_stop();
    if (core_ready) {
        srv_conn_close_all();
        // force frees every closed connection, busy or not.
        srv_conn_reap(1);
        srv_listen_cleanup();
        srv_tls_client_cleanup();
        srv_conn_cleanup();
        mime_clear();
        core_ready = false;
    }
    if (notify_ready) {
        srv_notify_cleanup();
        notify_ready = false;
    }
    // The shutdown event stays open for the life of the process: a signal
    // handler may write it at any moment, even now.
}

void srv_shutdown_event_set()
{
    shutdown_requested.store(1);
    int fd = shutdown_fd.load();
    if (fd >= 0) {
        // An eventfd takes exactly 8 bytes; each write adds 1 to its counter, which keeps it
        // readable.
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
}

int srv_shutdown_requested() { return shutdown_requested.load(); }

// ---------------------------------------------------------------- rate limit

uint32_t srv_rate_judge_100ms(uint32_t state, uint32_t rate, int block, int resume, bool *log)
{
    *log = false;
    // Blocking needs both limits: a negative resume or a block of 0 or less disables it. With
    // block 50 and a rate of 60 the state becomes RATE_BLOCKING; *log is set only on the change
    // from RATE_ACCEPTING.
    if (block > 0 && rate >= (uint32_t)block && resume >= 0) {
        *log = state == RATE_ACCEPTING;
        return RATE_BLOCKING;
    }
    return state;
}

uint32_t srv_rate_judge_1s(uint32_t state, uint32_t rate, int block, int resume, bool *log)
{
    *log = false;
    // Resuming takes two one-second checks in a row with rate at most resume: BLOCKING to
    // RESUMING, then RESUMING to ACCEPTING with the log line. A 100 ms check over the limit in
    // between sets RATE_BLOCKING again.
    if (block > 0 && resume >= 0 && rate <= (uint32_t)resume) {
        if (state == RATE_BLOCKING)
            return RATE_RESUMING;
        if (state == RATE_RESUMING) {
            *log = true;
            return RATE_ACCEPTING;
        }
    }
    return state;
}

void srv_rate_count() { vx_atomic_inc(&rate_slots[0]); }

// RATE_RESUMING still counts as blocking.
int srv_rate_blocking() { return vx_atomic_read(&rate_state) != RATE_ACCEPTING; }
uint32_t srv_last_rate() { return vx_atomic_read(&last_rate); }
uint32_t srv_peak_rate() { return vx_atomic_read(&peak_rate); }

void srv_rate_check_100ms()
{
    // Shift: every slot takes its predecessor's count, slot 0 starts again;
    // the rate is the sum of the ten counts before the shift.
    uint32_t newest = vx_atomic_swap(&rate_slots[0], 0);
    uint32_t sum = newest;
    // Old slots 9 down to 2 are summed before being overwritten; slot 9's count then drops out of
    // the next window.
    for (int i = 9; i > 1; --i) {
        sum += vx_atomic_read(&rate_slots[i]);
        vx_atomic_set(&rate_slots[i], vx_atomic_read(&rate_slots[i - 1]));
    }
    sum += vx_atomic_read(&rate_slots[1]);
    vx_atomic_set(&rate_slots[1], newest);
    vx_atomic_set(&last_rate, sum);
    const conf_limits &lim = g_conf->limits;
    bool log;
    uint32_t st = srv_rate_judge_100ms(vx_atomic_read(&rate_state), sum, lim.RateBlock, lim.RateResume, &log);
    vx_atomic_set(&rate_state, st);
    if (log)
        gdebug_msg('S', 1, "Rate limit exceeded (%u connections per second) - blocking connections", sum);
    uint32_t peak = vx_atomic_read(&peak_rate);
    // Retries with whatever value the CAS found until peak_rate holds at least sum.
    while (sum > peak) {
        uint32_t prev = vx_atomic_cas(&peak_rate, sum, peak);
        if (prev == peak)
            break;
        peak = prev;
    }
}

void srv_rate_check_1s()
{
    const conf_limits &lim = g_conf->limits;
    uint32_t rate = vx_atomic_read(&last_rate);
    bool log;
    uint32_t st = srv_rate_judge_1s(vx_atomic_read(&rate_state), rate, lim.RateBlock, lim.RateResume, &log);
    vx_atomic_set(&rate_state, st);
    if (log)
        gdebug_msg('S', 1, "Rate below limit (%u connections per second) - resuming connections", rate);
}

// ---------------------------------------------------------------- thread roles

int srv_timer_thread()
{
    webd_thread_started();
    bool first = true;
    int64_t last = 0, acc_100ms = 0, acc_1s = 0;
    while (!vx_atomic_read(&shutting_down)) {
        thread_set_idle(TS_RUNNING);
        thread_tick();
        int64_t now = srv_clock_ns();
        // The first round only takes the clock; elapsed time counts from the next round on.
        if (first) {
            first = false;
            now_seconds.store(time(nullptr));
        } else {
            // A non-positive difference adds nothing.
            int64_t d = now > last ? now - last : 0;
            acc_100ms += d;
            acc_1s += d;
            if (acc_100ms >= 100000000) {
                srv_rate_check_100ms();
                // The remainder carries over: after a 350 ms round a single check runs and 50 ms
                // is kept, so late checks are never made up.
                acc_100ms %= 100000000;
            }
            if (acc_1s >= 1000000000) {
                // Whole seconds go to the timers at once: 2.3 s gives n = 2 and keeps 0.3 s.
                unsigned n = (unsigned)(acc_1s / 1000000000);
                acc_1s %= 1000000000;
                now_seconds.store(time(nullptr));
                srv_rate_check_1s();
                srv_spare_retry();
                if (srv_conn_timers_run(n) != 0) {
                    vx_atomic_set(&exit_failure, 1);
                    break;
                }
                ua_idle_tick();
                if (ssn_away_tick() != 0) {
                    vx_atomic_set(&exit_failure, 1);
                    break;
                }
            }
        }
        last = now;
        thread_set_idle(TS_BLOCKED);
        // The 100 ms wait is also the loop's tick; the shutdown event ends the thread.
        int rc = wait_shutdown_event(100);
        if (rc > 0) {
            gdebug_msg('S', 2, "Shutting down on termination request");
            break;
        }
        if (rc < 0) {
            int e = errno;
            gdebug_msg('S', 0, "poll failed  [%d] %s", e, gdebug_errtext(e).c_str());
            vx_atomic_set(&exit_failure, 1);
            break;
        }
    }
    thread_set_idle(TS_RUNNING);
    webd_thread_ended(true);
    return 0;
}

int srv_reaper_thread()
{
    webd_thread_started();
    while (!vx_atomic_read(&shutting_down)) {
        thread_set_idle(TS_RUNNING);
        // Every second, frees the closed connections that no worker holds.
        srv_conn_reap(0);
        thread_set_idle(TS_BLOCKED);
        // Ends on the shutdown event and also when the wait fails.
        if (wait_shutdown_event(1000) != 0)
            break;
    }
    thread_set_idle(TS_RUNNING);
    webd_thread_ended(true);
    return 0;
}
