// Server core.
#include "web/webd2/srv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "vest/util/gdebug.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"

namespace {

// The shutdown event: an eventfd that, once written, stays readable (it is
// never read), so every waiter sees it.
std::atomic<int> shutdown_fd{-1};
std::atomic<int> shutdown_requested{0};

thread_mutex listener_lk;
thread_mutex conn_closed_lock;
thread_mutex accept_spare_sd_lock;
bool core_ready = false;

// Waits up to ms for the shutdown event: 1 set, 0 timeout, -1 failure.
int wait_shutdown_event(int ms)
{
    int fd = shutdown_fd.load();
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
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

std::atomic<int64_t> srv_now_atomic{0};

int64_t srv_now() { return srv_now_atomic.load(std::memory_order_relaxed); }

int64_t srv_clock_ns()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        srv_assert_failed("clock_gettime(CLOCK_MONOTONIC)", __FILE__, __LINE__);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int srv_init()
{
    THREAD_MUTEX_INIT(&listener_lk);
    THREAD_MUTEX_INIT(&conn_closed_lock);
    THREAD_MUTEX_INIT(&accept_spare_sd_lock);
    core_ready = true;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        gdebug_msg('S', 0, "failed to create shutdown event object [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    shutdown_fd.store(fd);
    // A signal that came before the event existed is not lost.
    if (shutdown_requested.load())
        srv_shutdown_event_set();
    srv_now_atomic.store(time(nullptr));
    return 0;
}

void srv_cleanup()
{
    int fd = shutdown_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    if (core_ready) {
        THREAD_MUTEX_DESTROY(&accept_spare_sd_lock);
        THREAD_MUTEX_DESTROY(&conn_closed_lock);
        THREAD_MUTEX_DESTROY(&listener_lk);
        core_ready = false;
    }
}

void srv_shutdown_event_set()
{
    shutdown_requested.store(1);
    int fd = shutdown_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n;
        do {
            n = write(fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
}

int srv_shutdown_requested() { return shutdown_requested.load(); }

int srv_listeners_create() { return 0; }

void srv_listeners_close_all() {}

void srv_free_closed_connections(int /*force*/) {}

int srv_timer_thread()
{
    webd_thread_started();
    bool first = true;
    int64_t last = 0, acc_100ms = 0, acc_1s = 0;
    while (!vx_atomic_read(&shutting_down)) {
        thread_set_idle(TS_RUNNING);
        thread_tick();
        int64_t now = srv_clock_ns();
        if (first) {
            first = false;
            srv_now_atomic.store(time(nullptr));
        } else {
            int64_t d = now > last ? now - last : 0;
            acc_100ms += d;
            acc_1s += d;
            if (acc_100ms >= 100000000)
                acc_100ms %= 100000000;
            if (acc_1s >= 1000000000) {
                srv_now_atomic.store(time(nullptr));
                acc_1s %= 1000000000;
            }
        }
        last = now;
        thread_set_idle(TS_BLOCKED);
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
        srv_free_closed_connections(0);
        thread_set_idle(TS_BLOCKED);
        if (wait_shutdown_event(1000) != 0)
            break;
    }
    thread_set_idle(TS_RUNNING);
    webd_thread_ended(true);
    return 0;
}
