// Readiness notification: one epoll instance with one-shot, level-triggered
// registrations, watched by dispatcher threads that turn a readiness into one
// worker request. The epoll data is a handle (slot and generation) into a
// registration table, never a pointer, so an event that races a close finds a
// stale generation instead of freed memory.
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_notify.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"

namespace {

// Slots are allocated in chunks of this size. A chunk never moves once allocated, so slot pointers
// stay valid until the registry is deleted.
constexpr uint32_t CHUNK = 1024;
constexpr uint32_t MAX_CHUNKS = 1024;  // a million registrations
// Epoll data of the shutdown event. Dispatchers compare against it before decoding a handle.
constexpr uint64_t SHUTDOWN_HANDLE = ~uint64_t{0};
constexpr int DISPATCHERS = 2;

// One registration. gen changes on every disable, so handles of earlier uses stop matching.
// in_callback marks a dispatch running without the lock. A non-null c means a connection,
// otherwise l is a listener. next_free links free slots.
struct slot {
    std::mutex m;
    std::condition_variable cv;
    uint32_t gen = 1;
    bool in_use = false;
    bool in_callback = false;
    conn *c = nullptr;
    srv_listener *l = nullptr;
    int fd = -1;
    uint32_t next_free = UINT32_MAX;
};

struct registry {
    // Atomic chunk pointers let slot_at read without the registry lock. The release store in
    // alloc_slot pairs with the acquire load in slot_at.
    std::array<std::atomic<slot *>, MAX_CHUNKS> chunks{};
    std::vector<std::unique_ptr<slot[]>> owned;
    std::mutex m;  // free list and growth
    uint32_t free_head = UINT32_MAX;
    // Number of slots ever handed out. Every index below it is valid for slot_at, whether in use
    // or free.
    uint32_t count = 0;
};

registry *reg = nullptr;
int epfd = -1;
std::vector<pthread_t> dispatchers;

slot *slot_at(uint32_t i) { return &reg->chunks[i / CHUNK].load(std::memory_order_acquire)[i % CHUNK]; }

// The low half is index + 1, so no handle is 0. For example, slot 5 with gen 3 gives
// 0x0000000300000006.
uint64_t make_handle(uint32_t i, uint32_t gen) { return ((uint64_t)gen << 32) | (i + 1); }

// The most recently freed slot is reused first. Otherwise the next index is handed out, with a new
// chunk when count is a multiple of 1024 (count 1024 allocates chunk 1 and returns 1024). Filling
// all 1,048,576 slots is fatal. A reused slot keeps its incremented gen.
uint32_t alloc_slot()
{
    std::lock_guard<std::mutex> g(reg->m);
    if (reg->free_head != UINT32_MAX) {
        uint32_t i = reg->free_head;
        reg->free_head = slot_at(i)->next_free;
        return i;
    }
    if (reg->count == CHUNK * MAX_CHUNKS)
        srv_assert_failed("NOTIFY_ENABLE: registration table full", __FILE__, __LINE__);
    if (reg->count % CHUNK == 0) {
        auto chunk = std::make_unique<slot[]>(CHUNK);
        reg->chunks[reg->count / CHUNK].store(chunk.get(), std::memory_order_release);
        reg->owned.push_back(std::move(chunk));
    }
    return reg->count++;
}

void free_slot(uint32_t i)
{
    std::lock_guard<std::mutex> g(reg->m);
    slot_at(i)->next_free = reg->free_head;
    reg->free_head = i;
}

uint32_t event_mask(const conn *c)
{
    // Waiting output: writability (readability first when TLS wants it).
    // A connection without a session reads nothing else meanwhile.
    if (c && c->out) {
        if (c->has(CONN_OUT_WANT_READ))
            return EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        return EPOLLOUT | EPOLLONESHOT | (c->ssn ? EPOLLIN | EPOLLRDHUP : 0);
    }
    // Listeners (c null) get readability only. Every mask is one-shot, so each event must be
    // re-armed with NOTIFY_CONTINUE.
    uint32_t m = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    if (c && c->skt.tls_want_write)
        m |= EPOLLOUT;
    return m;
}

[[noreturn]] void notify_failed(const char *call, const char *what)
{
    // errno is read before logging can change it. This function never returns.
    int e = errno;
    gdebug_msg('S', 0, "%s failed  [%d] %s", call, e, gdebug_errtext(e).c_str());
    srv_assert_failed(what, __FILE__, __LINE__);
}

// Checks under the slot lock that the slot still holds the same registration. The callback runs
// without the lock, so it can re-arm through NOTIFY_CONTINUE, which takes that lock. in_callback
// makes NOTIFY_DISABLE wait until the callback returns.
void dispatch(uint64_t handle)
{
    uint32_t i = (uint32_t)(handle & 0xffffffffu) - 1;
    uint32_t gen = (uint32_t)(handle >> 32);
    slot *s = slot_at(i);
    conn *c;
    srv_listener *l;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->in_use || s->gen != gen)
            return;  // disabled meanwhile
        s->in_callback = true;
        c = s->c;
        l = s->l;
    }
    if (c)
        srv_conn_ready(c);
    else
        srv_listener_ready(l);
    {
        std::lock_guard<std::mutex> g(s->m);
        s->in_callback = false;
    }
    // The waiters woken here are NOTIFY_DISABLE calls on this slot.
    s->cv.notify_all();
}

void *dispatcher(void *)
{
    epoll_event ev[64];
    for (;;) {
        // Takes up to 64 events per wait. A shutdown event stops the thread only after the rest of
        // its batch is dispatched.
        int n = epoll_wait(epfd, ev, 64, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            gdebug_msg('S', 0, "epoll_wait failed  [%d] %s", e, gdebug_errtext(e).c_str());
            vx_atomic_set(&exit_failure, 1);
            srv_shutdown_event_set();
            break;
        }
        bool stop = false;
        for (int k = 0; k < n; ++k) {
            if (ev[k].data.u64 == SHUTDOWN_HANDLE)
                stop = true;
            else
                dispatch(ev[k].data.u64);
        }
        if (stop)
            break;
    }
    // Releases this thread's TLS state before the thread ends.
    tls_thread_cleanup();
    return nullptr;
}

} // namespace

int srv_notify_init(int shutdown_fd)
{
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        int e = errno;
        gdebug_msg('S', 0, "epoll_create1 failed  [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    // The registry exists before any dispatcher starts, so dispatch always finds it.
    reg = new registry;
    // The shutdown event stays readable once set, so every dispatcher sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SHUTDOWN_HANDLE;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, shutdown_fd, &ev) != 0) {
        int e = errno;
        gdebug_msg('S', 0, "epoll_ctl failed  [%d] %s", e, gdebug_errtext(e).c_str());
        return -1;
    }
    for (int i = 0; i < DISPATCHERS; ++i) {
        pthread_t t;
        int rc = pthread_create(&t, nullptr, dispatcher, nullptr);
        if (rc != 0) {
            gdebug_msg('S', 0, "pthread_create() failed (errno %d)", rc);
            return -1;
        }
        dispatchers.push_back(t);
    }
    return 0;
}

// Blocks until every dispatcher has seen the shutdown event.
void srv_notify_stop()
{
    for (pthread_t t : dispatchers)
        pthread_join(t, nullptr);
    dispatchers.clear();
}

void srv_notify_cleanup()
{
    // Joining first ensures no dispatcher touches epfd or reg after they are released.
    srv_notify_stop();
    if (epfd >= 0)
        close(epfd);
    epfd = -1;
    delete reg;
    reg = nullptr;
}

// Acts on a connection c (l null) or a listener l (c null). A handle of 0 means not registered.
void srv_notify(conn *c, srv_listener *l, int opcode)
{
    std::atomic<uint64_t> *handle;
    int fd;
    if (c) {
        SRV_ASSERT(c->notify_mode == NOTIFY_MODE_CONN);
        SRV_ASSERT(l == NULL);
        handle = &c->notify_handle;
        fd = c->skt.sd;
    } else {
        SRV_ASSERT(l != NULL);
        SRV_ASSERT(l->notify_mode == NOTIFY_MODE_LISTENER);
        handle = &l->notify_handle;
        fd = l->sd;
    }
    switch (opcode) {
    case NOTIFY_ENABLE: {
        SRV_ASSERT(handle->load() == 0);
        if (c) {
            SRV_ASSERT(!c->has(CONN_NOTIFY_ENABLED));
            c->flags |= CONN_NOTIFY_ENABLED;
            // selected_mode records the tls_want_write value the event mask was chosen with.
            c->skt.selected_mode = c->skt.tls_want_write;
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
            notify_failed("fcntl(O_NONBLOCK)", "NOTIFY_ENABLE: fcntl failed");
        uint32_t i = alloc_slot();
        slot *s = slot_at(i);
        // The slot lock is held through EPOLL_CTL_ADD. An event firing at once therefore waits in
        // dispatch until the slot is filled and the handle stored.
        std::lock_guard<std::mutex> g(s->m);
        s->in_use = true;
        s->c = c;
        s->l = l;
        s->fd = fd;
        uint64_t h = make_handle(i, s->gen);
        handle->store(h);
        epoll_event ev{};
        ev.events = event_mask(c);
        ev.data.u64 = h;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
            notify_failed("epoll_ctl(EPOLL_CTL_ADD)", "NOTIFY_ENABLE: epoll_ctl failed");
        break;
    }
    case NOTIFY_PAUSE:
        // A one-shot registration is already paused when its event fires.
        SRV_ASSERT(handle->load() != 0);
        if (c)
            SRV_ASSERT(c->has(CONN_NOTIFY_ENABLED));
        break;
    case NOTIFY_CONTINUE: {
        uint64_t h = handle->load();
        if (c) {
            SRV_ASSERT(h != 0);
            SRV_ASSERT(c->has(CONN_NOTIFY_ENABLED));
            // A connection handed over is not re-armed here.
            if (c->has(CONN_HANDED_OVER))
                break;
            c->skt.selected_mode = c->skt.tls_want_write;
        } else if (h == 0) {
            break;  // the listener was closed meanwhile
        }
        slot *s = slot_at((uint32_t)(h & 0xffffffffu) - 1);
        std::lock_guard<std::mutex> g(s->m);
        // Checking gen under the slot lock keeps this from re-arming a registration that was
        // disabled concurrently.
        if (!s->in_use || s->gen != (uint32_t)(h >> 32))
            break;  // disabled meanwhile
        epoll_event ev{};
        ev.events = event_mask(c);
        ev.data.u64 = h;
        if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0)
            notify_failed("epoll_ctl(EPOLL_CTL_MOD)", "NOTIFY_CONTINUE: epoll_ctl failed");
        break;
    }
    case NOTIFY_DISABLE: {
        uint64_t h = handle->load();
        SRV_ASSERT(h != 0);
        // A connection's CONN_NOTIFY_ENABLED was cleared by the caller under
        // the connection's lock.
        if (c)
            SRV_ASSERT(!c->has(CONN_NOTIFY_ENABLED));
        uint32_t i = (uint32_t)(h & 0xffffffffu) - 1;
        slot *s = slot_at(i);
        {
            std::unique_lock<std::mutex> g(s->m);
            // ENOENT and EBADF are tolerated: the descriptor may already be closed or out of the
            // epoll set.
            if (epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT && errno != EBADF)
                notify_failed("epoll_ctl(EPOLL_CTL_DEL)", "NOTIFY_DISABLE: epoll_ctl failed");
            // Events already taken from epoll now find another generation.
            ++s->gen;
            s->in_use = false;
            s->c = nullptr;
            s->l = nullptr;
            s->fd = -1;
            handle->store(0);
            // The lock is released while waiting. Calling this from the same slot's own callback
            // would wait forever, because in_callback stays set.
            s->cv.wait(g, [s] { return !s->in_callback; });
        }
        // The slot goes back to the free list only after no callback uses it. This is done outside
        // the slot lock, since free_slot takes the registry lock.
        free_slot(i);
        break;
    }
    default:
        srv_assert_failed("invalid event notification opcode", __FILE__, __LINE__);
    }
}

void srv_notify_each_conn(void (*fn)(conn *))
{
    if (!reg)
        return;
    // Only slots in use with a connection are visited, and fn is called outside the slot lock.
    for (uint32_t i = 0; i < reg->count; ++i) {
        slot *s = slot_at(i);
        conn *c = nullptr;
        {
            std::lock_guard<std::mutex> g(s->m);
            if (s->in_use)
                c = s->c;
        }
        if (c)
            fn(c);
    }
}
