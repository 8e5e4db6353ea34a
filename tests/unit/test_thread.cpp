// Unit tests of the task and lock library.
#include "vxdb/server/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vest/util/gdebug.h"

namespace {

using namespace std::chrono_literals;

// Log lines received through the syslog sink (the target is the system log).
std::mutex log_mx;
// Filled by capture_sink, which may run on any task or plain thread, and read by logged() on the
// test thread. Every access holds log_mx. SetUp empties it, so each test sees only its own lines.
std::vector<std::string> log_lines;

// Ignores the first argument and appends the line under log_mx. This lets a task log while the
// test thread scans log_lines in logged().
void capture_sink(int, const char *line)
{
    std::lock_guard<std::mutex> g(log_mx);
    log_lines.emplace_back(line);
}

// Checks whether any captured line contains `text` as a substring, so a test can match a message
// whatever prefix the logger puts in front of it. Returns false when nothing has been logged.
bool logged(const std::string &text)
{
    std::lock_guard<std::mutex> g(log_mx);
    for (const auto &l : log_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Waits (bounded) until pred() is true.
template <typename P> bool wait_for(P pred, std::chrono::milliseconds limit = 10s)
{
    // Polls pred every millisecond against a steady_clock deadline, so changes to the wall clock
    // cannot stretch or cut the wait. If pred is already true it returns at once without sleeping.
    // With the default 10 s limit it makes roughly 10000 checks before giving up and returning
    // false.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Fixture shared by the task, mutex, queue and lock-order tests. SetUp sends log output to the
// capture sink. TearDown returns the library to state 0, so a test that stops early does not make
// the next test's thread_init fail.
class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The threadsafe style re-executes the test binary for each death test instead of forking
        // the current process, which may already run task threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        {
            std::lock_guard<std::mutex> g(log_mx);
            log_lines.clear();
        }
        // Clears any stream target an earlier test or death child left behind before the capture
        // sink is installed.
        gdebug_set_target("*0", nullptr);
        gdebug_set_syslog_sink(capture_sink);
    }
    void TearDown() override
    {
        // Resets only from state 1 (initialized) or state 3 (started and returned), the states the
        // tests below observe. Tests such as TaskCreatedAfterStartRuns and SetIdleAndTick leave
        // their reset to this line.
        if (thread_state() == 3 || thread_state() == 1)
            thread_reset();
        gdebug_set_syslog_sink(nullptr);
    }
};

// In a death-test child: log to the standard error stream, where the death
// test matches.
void log_to_stderr()
{
    // The sink is removed before the target is set. Otherwise the child's messages would go to
    // log_lines, and EXPECT_DEATH could not match them on stderr.
    gdebug_set_syslog_sink(nullptr);
    gdebug_set_target("*0", stderr);
}

// ---------------------------------------------------------------- named mutexes

using ThreadMutexTest = ThreadTest;
using ThreadMutexDeathTest = ThreadTest;

// On a plain thread, locking records no owner task (null pointer, id 0). The name and lock_name
// hold the macro argument text. Unlocking clears lock_file. `acquisitions` counts one successful
// lock.
TEST_F(ThreadMutexTest, LockUnlockOnNonTaskThread)
{
    thread_mutex m;
    THREAD_MUTEX_INIT(&m);
    EXPECT_STREQ(m.name, "&m");
    EXPECT_EQ(m.mutex_is_locked, 0);
    THREAD_MUTEX_LOCK(&m);
    EXPECT_EQ(m.mutex_is_locked, 1);
    EXPECT_EQ(m.owner, nullptr);
    EXPECT_EQ(m.owner_id, 0);
    EXPECT_STREQ(m.lock_name, "&m");
    THREAD_MUTEX_CHECK_LOCKED(&m);
    THREAD_MUTEX_UNLOCK(&m);
    EXPECT_EQ(m.mutex_is_locked, 0);
    EXPECT_EQ(m.lock_file, nullptr);
    EXPECT_EQ(m.acquisitions, 1);
    THREAD_MUTEX_DESTROY(&m);
}

// A trylock from another thread while the mutex is held returns -1 without waiting and raises
// `contended`. Only successes count as acquisitions: one lock plus one trylock gives 2.
TEST_F(ThreadMutexTest, TrylockHeldByAnotherThreadFails)
{
    thread_mutex m;
    THREAD_MUTEX_INIT(&m);
    THREAD_MUTEX_LOCK(&m);
    int r = 0;
    // r is written on the other thread and read only after join, which orders the two accesses.
    std::thread other([&] { r = THREAD_MUTEX_TRYLOCK(&m); });
    other.join();
    EXPECT_EQ(r, -1);
    THREAD_MUTEX_UNLOCK(&m);
    std::thread again([&] {
        r = THREAD_MUTEX_TRYLOCK(&m);
        // Unlocks only when the trylock succeeded, because unlocking a free mutex aborts (see
        // UnlockFreeAborts).
        if (r == 0)
            THREAD_MUTEX_UNLOCK(&m);
    });
    again.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m.contended, 1);
    EXPECT_EQ(m.acquisitions, 2);
    THREAD_MUTEX_DESTROY(&m);
}

// Four threads each make 2000 guarded increments of a plain int, so an exact 8000 shows mutual
// exclusion. `acquisitions` must count blocking locks that had to wait, 4 × 2000.
TEST_F(ThreadMutexTest, ContendedLockWaits)
{
    thread_mutex m;
    THREAD_MUTEX_INIT(&m);
    int counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                THREAD_MUTEX_LOCK(&m);
                counter++;
                THREAD_MUTEX_UNLOCK(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(m.acquisitions, 8000);
    EXPECT_EQ(m.mutex_is_locked, 0);
    THREAD_MUTEX_DESTROY(&m);
}

// A second lock by the holder aborts instead of deadlocking. The message gives the first and
// second lock sites as file:line pairs.
TEST_F(ThreadMutexDeathTest, RelockAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_mutex m;
            THREAD_MUTEX_INIT(&m);
            THREAD_MUTEX_LOCK(&m);
            THREAD_MUTEX_LOCK(&m);
        },
        "recursive lock m: test_thread.cpp:[0-9]+ -> test_thread.cpp:[0-9]+(.|\n)*unexpected recursive lock");
}

// A trylock of a mutex the caller already holds aborts as a recursive lock instead of returning
// -1.
TEST_F(ThreadMutexDeathTest, TrylockRelockAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_mutex m;
            THREAD_MUTEX_INIT(&m);
            THREAD_MUTEX_LOCK(&m);
            THREAD_MUTEX_TRYLOCK(&m);
        },
        "unexpected recursive lock");
}

// Unlocking a mutex nobody holds aborts, and the message carries the caller's file and line.
TEST_F(ThreadMutexDeathTest, UnlockFreeAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_mutex m;
            THREAD_MUTEX_INIT(&m);
            THREAD_MUTEX_UNLOCK(&m);
        },
        "mutex\\(m\\) is not locked, caller test_thread.cpp:[0-9]+(.|\n)*thread_mutex_unlock failed");
}

// The check-locked macro aborts on a free mutex instead of returning a status.
TEST_F(ThreadMutexDeathTest, CheckLockedOnFreeMutexAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_mutex m;
            THREAD_MUTEX_INIT(&m);
            THREAD_MUTEX_CHECK_LOCKED(&m);
        },
        "BUG: mutex not locked: m caller(.|\n)*thread_mutex_check_locked failed");
}

// The pattern accepts either text, so the test passes whichever of the two messages the destroy
// check prints.
TEST_F(ThreadMutexDeathTest, DestroyLockedAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_mutex m;
            THREAD_MUTEX_INIT(&m);
            THREAD_MUTEX_LOCK(&m);
            THREAD_MUTEX_DESTROY(&m);
        },
        "thread_mutex_destroy failed|mutex_is_locked");
}

// The same misuse on a task thread.
thread_mutex task_m;
// Runs as a task, so the recursive-lock check is exercised with a task recorded as owner rather
// than a plain thread.
int relock_task()
{
    THREAD_MUTEX_LOCK(&task_m);
    THREAD_MUTEX_LOCK(&task_m);
    return 0;
}
// Unlocks task_m without ever locking it, from inside a task.
int unlock_free_task()
{
    THREAD_MUTEX_UNLOCK(&task_m);
    return 0;
}

// In the child, thread_start never returns: the task aborts the process while it runs.
TEST_F(ThreadMutexDeathTest, RelockOnTaskAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            THREAD_MUTEX_INIT(&task_m);
            thread_init(1, 0);
            thread_create(relock_task, 5, 0);
            thread_start();
        },
        "unexpected recursive lock");
}

TEST_F(ThreadMutexDeathTest, UnlockFreeOnTaskAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            THREAD_MUTEX_INIT(&task_m);
            thread_init(1, 0);
            thread_create(unlock_free_task, 5, 0);
            thread_start();
        },
        "thread_mutex_unlock failed");
}

// ---------------------------------------------------------------- tasks

using ThreadTaskTest = ThreadTest;
using ThreadTaskDeathTest = ThreadTest;

// The task count must lie between 1 and 9999. The values 0, 10000 and -1 return -1 and leave the
// state at 0. 9999 is accepted and moves the state to 1, and thread_reset brings it back to 0.
TEST_F(ThreadTaskTest, InitRejectsBadCounts)
{
    EXPECT_EQ(thread_init(0, 0), -1);
    EXPECT_EQ(thread_state(), 0);
    EXPECT_EQ(thread_init(10000, 0), -1);
    EXPECT_EQ(thread_state(), 0);
    EXPECT_EQ(thread_init(-1, 0), -1);
    EXPECT_EQ(thread_init(9999, 0), 0);
    EXPECT_EQ(thread_state(), 1);
    thread_reset();
    EXPECT_EQ(thread_state(), 0);
}

// Unlike a bad count, a second init on an initialized library fails an assertion instead of
// returning -1.
TEST_F(ThreadTaskDeathTest, InitTwiceAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_init(1, 0);
            thread_init(1, 0);
        },
        "initialized == 0");
}

// The globals below are written by tasks and read by the test thread after thread_start or
// thread_reset returns. release_flag lets the test end tasks that would otherwise spin forever.
std::atomic<int> ran{0};
std::atomic<bool> release_flag{false};
thread_task *seen_self;
int seen_id;
std::string seen_name;

// Records its own identity from inside the task. It then calls thread_stop, which is what lets
// thread_start on the test thread return.
int record_and_stop()
{
    seen_self = thread_self();
    seen_id = thread_id(seen_self);
    seen_name = thread_name(seen_self);
    ran++;
    thread_stop();
    return 0;
}

TEST_F(ThreadTaskTest, TaskWaitsForStart)
{
    ran = 0;
    ASSERT_EQ(thread_init(2, 0), 0);
    thread_task *t = thread_create(record_and_stop, 5, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(thread_id(t), 1);
    EXPECT_STREQ(thread_name(t), "<none>");
    thread_set_name(t, "Tester");
    EXPECT_STREQ(thread_name(t), "Tester");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(thread_self(), nullptr);
    thread_start(); // returns after thread_stop from the task
    // State 3 is what the library reports once thread_start has returned.
    EXPECT_EQ(thread_state(), 3);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(seen_self, t);
    EXPECT_EQ(seen_id, 1);
    EXPECT_EQ(seen_name, "Tester");
    thread_reset();
    EXPECT_EQ(thread_state(), 0);
}

// Spins until the test sets release_flag. This keeps each task slot busy, so the table stays full
// while the test checks it.
int wait_for_release()
{
    while (!release_flag.load())
        std::this_thread::sleep_for(1ms);
    return 0;
}

// thread_init(2, 0) sizes the table at two tasks, so the third create returns null and logs the
// "Maximum number of threads" line. thread_start_abort lets the two waiting tasks go without
// blocking the test thread.
TEST_F(ThreadTaskTest, CreateOnFullTableReturnsNull)
{
    release_flag = false;
    ASSERT_EQ(thread_init(2, 0), 0);
    ASSERT_NE(thread_create(wait_for_release, 5, 0), nullptr);
    ASSERT_NE(thread_create(wait_for_release, 5, 0), nullptr);
    EXPECT_EQ(thread_create(wait_for_release, 5, 0), nullptr);
    EXPECT_TRUE(logged("T0: thread_create: Maximum number of threads already active."));
    thread_start_abort();
    EXPECT_EQ(thread_state(), 3);
    // The flag must be set before thread_reset, which waits for tasks to end. These tasks end only
    // once they see the flag.
    release_flag = true;
    thread_reset();
    EXPECT_EQ(thread_state(), 0);
}

// thread_start_abort releases the tasks but returns at once, and reaches state 3 like
// thread_start. ran == 3 after reset shows that all three tasks ran to completion.
TEST_F(ThreadTaskTest, StartAbortEndsTasksThatCheckAFlag)
{
    release_flag = false;
    ran = 0;
    ASSERT_EQ(thread_init(3, 0), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_NE(thread_create(
                      [] {
                          while (!release_flag.load())
                              std::this_thread::sleep_for(1ms);
                          ran++;
                          return 0;
                      },
                      5, 0),
                  nullptr);
    thread_start_abort(); // returns at once
    EXPECT_EQ(thread_state(), 3);
    release_flag = true;
    thread_reset(); // waits until all tasks have ended
    EXPECT_EQ(ran.load(), 3);
}

// Every task created before thread_start runs, even one whose thread has not
// reached its wait yet; repeated init/start/reset cycles in one process.
std::atomic<int> started{0};
// Task count per cycle. It also sizes the table, so every slot is filled.
constexpr int CYCLE_TASKS = 8;
// fetch_add returns the earlier count, so only the eighth task (7 + 1 == 8) calls thread_stop.
// thread_start therefore returns once per cycle, after all eight tasks have run.
int count_and_maybe_stop()
{
    if (started.fetch_add(1) + 1 == CYCLE_TASKS)
        thread_stop();
    return 0;
}

// Twenty-five init/create/start/reset cycles in one process. A task that is never released would
// hang thread_start, because the stop waits for all eight increments.
TEST_F(ThreadTaskTest, StartReleasesAllTasksRepeatedly)
{
    for (int cycle = 0; cycle < 25; cycle++) {
        started = 0;
        ASSERT_EQ(thread_init(CYCLE_TASKS, 0), 0);
        for (int i = 0; i < CYCLE_TASKS; i++)
            ASSERT_NE(thread_create(count_and_maybe_stop, 5, 0), nullptr);
        thread_start();
        EXPECT_EQ(started.load(), CYCLE_TASKS);
        thread_reset();
    }
}

// A task created after thread_start runs at once.
int late_task()
{
    ran++;
    thread_stop();
    return 0;
}
// Creates a task while the library is started. If the create fails it stops at once, so
// thread_start returns and the test fails on ran == 0 instead of hanging.
int creator_task()
{
    thread_task *t = thread_create(late_task, 5, 0);
    if (!t)
        thread_stop();
    return 0;
}

// The table holds the creator and the late task. The test leaves the state at 3, and TearDown
// resets it.
TEST_F(ThreadTaskTest, TaskCreatedAfterStartRuns)
{
    ran = 0;
    ASSERT_EQ(thread_init(2, 0), 0);
    ASSERT_NE(thread_create(creator_task, 5, 0), nullptr);
    thread_start();
    EXPECT_EQ(ran.load(), 1);
}

std::atomic<int> idle_ok{0};
// Switching the idle state and calling thread_tick from inside a task must simply return. idle_ok
// is set only if all three calls did.
int idle_task()
{
    thread_set_idle(TS_BLOCKED);
    thread_set_idle(TS_RUNNING);
    thread_tick();
    idle_ok = 1;
    thread_stop();
    return 0;
}

TEST_F(ThreadTaskTest, SetIdleAndTick)
{
    idle_ok = 0;
    ASSERT_EQ(thread_init(1, 0), 0);
    ASSERT_NE(thread_create(idle_task, 5, 0), nullptr);
    thread_start();
    EXPECT_EQ(idle_ok.load(), 1);
    // Called on the test thread after start has returned. It is not a task, so the call has no
    // effect and does not abort.
    thread_set_idle(TS_BLOCKED); // not a task: nothing happens
}

// Sleeping on a queue needs a current task. On a plain thread the assertion on current_task fires.
TEST_F(ThreadTaskDeathTest, SleepOnNonTaskThreadAborts)
{
    EXPECT_DEATH(
        {
            log_to_stderr();
            thread_wqueue q;
            THREAD_WQUEUE_INIT(&q);
            THREAD_WQUEUE_SLEEP_ON(&q);
        },
        "BUG: sleeping from bad context(.|\n)*current_task != NULL");
}

// ---------------------------------------------------------------- wait queues

using ThreadWqueueTest = ThreadTest;

// Shared by the three sleepers and the waker. wake_results is filled by the waker and read by the
// test after thread_start returns.
thread_wqueue wq;
std::atomic<int> woken{0};
int wake_results[4];

int sleeper()
{
    THREAD_WQUEUE_SLEEP_ON(&wq);
    woken++;
    return 0;
}

// WAKE_SOME with n = 0 wakes nobody but returns how many sleepers are waiting. It serves as a
// probe until all three sleep. Then n = 1 still reports 3 waiting but wakes one, and n = 5 reports
// and wakes the remaining 2.
int waker()
{
    bool ok = wait_for([] { return THREAD_WQUEUE_WAKE_SOME(&wq, 0) == 3; });
    // -1 records that the sleepers never all arrived within the wait_for limit.
    wake_results[0] = ok ? 3 : -1;
    wake_results[1] = THREAD_WQUEUE_WAKE_SOME(&wq, 1);
    wait_for([] { return woken.load() >= 1; });
    std::this_thread::sleep_for(200ms); // a second wake-up would show now
    wake_results[2] = woken.load();
    wake_results[3] = THREAD_WQUEUE_WAKE_SOME(&wq, 5);
    // Stops only after all three sleepers have returned, so none is still blocked when the test
    // resets.
    wait_for([] { return woken.load() == 3; });
    thread_stop();
    return 0;
}

// Four slots: three sleepers and the waker.
TEST_F(ThreadWqueueTest, WakeSomeWakesAtMostN)
{
    woken = 0;
    THREAD_WQUEUE_INIT(&wq);
    ASSERT_EQ(thread_init(4, 0), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_NE(thread_create(sleeper, 5, 0), nullptr);
    ASSERT_NE(thread_create(waker, 5, 0), nullptr);
    thread_start();
    EXPECT_EQ(wake_results[0], 3); // three sleepers seen
    EXPECT_EQ(wake_results[1], 3); // n = 1: three found...
    EXPECT_EQ(wake_results[2], 1); // ...one woken
    EXPECT_EQ(wake_results[3], 2); // n = 5: the other two
    EXPECT_EQ(woken.load(), 3);
    thread_reset();
    THREAD_WQUEUE_DESTROY(&wq, 1);
}

// Producer and consumers on a named mutex and a queue: no wake-up is lost.
constexpr int ITEMS = 20000;
// Shared by two consumers, one producer and a watchdog. pc_abort and pc_finished are atomics read
// outside the lock.
thread_mutex pc_lock;
thread_wqueue pc_queue;
int pc_items;    // under pc_lock
int pc_consumed; // under pc_lock
bool pc_done;    // under pc_lock
std::atomic<bool> pc_abort{false};
std::atomic<int> pc_finished{0};

// Holds pc_lock except while asleep. With the third argument 0, the sleep returns with the lock
// held again. The while loop re-tests after every wake, because the other consumer may already
// have taken the item. The consumer takes items one at a time until the producer is done (or
// aborted) and none are left.
int consumer()
{
    THREAD_MUTEX_LOCK(&pc_lock);
    for (;;) {
        while (pc_items == 0 && !pc_done && !pc_abort.load())
            THREAD_WQUEUE_SLEEP_ON_LOCKED(&pc_queue, &pc_lock, 0);
        if (pc_items > 0) {
            pc_items--;
            pc_consumed++;
            continue;
        }
        break; // done (or aborted) and nothing left
    }
    THREAD_MUTEX_UNLOCK(&pc_lock);
    // The two consumers and the producer each count themselves. Only the third to finish calls
    // thread_stop, whichever that is. The watchdog is not counted.
    if (pc_finished.fetch_add(1) + 1 == 3)
        thread_stop();
    return 0;
}

// Adds each item under the lock, then wakes one consumer after unlocking. If a wake-up fell
// between a consumer's check and its sleep, that consumer would stay asleep with items pending,
// and only the watchdog would end the test. At the end it sets pc_done and wakes all, so both
// consumers leave.
int producer()
{
    for (int i = 0; i < ITEMS; i++) {
        THREAD_MUTEX_LOCK(&pc_lock);
        pc_items++;
        THREAD_MUTEX_UNLOCK(&pc_lock);
        THREAD_WQUEUE_WAKE_SOME(&pc_queue, 1);
        // For example at i = 0, 64 and 128, giving the consumers time to empty the queue and go to
        // sleep.
        if (i % 64 == 0)
            std::this_thread::sleep_for(50us); // let the consumers run dry and sleep
    }
    THREAD_MUTEX_LOCK(&pc_lock);
    pc_done = true;
    THREAD_MUTEX_UNLOCK(&pc_lock);
    THREAD_WQUEUE_WAKE_ALL(&pc_queue);
    if (pc_finished.fetch_add(1) + 1 == 3)
        thread_stop();
    return 0;
}

// Turns a lost wake-up into a failure instead of a hang.
int watchdog()
{
    auto end = std::chrono::steady_clock::now() + 20s;
    while (pc_finished.load() < 3) {
        if (std::chrono::steady_clock::now() > end) {
            pc_abort = true;
            THREAD_WQUEUE_WAKE_ALL(&pc_queue);
        }
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// Four slots. A consumed count of ITEMS and a waiting count of 0 show that every item was taken
// and no one is left asleep. A positive sleeps count shows the consumers really did sleep rather
// than only spin.
TEST_F(ThreadWqueueTest, SleepOnLockedLosesNoWakeup)
{
    pc_items = pc_consumed = 0;
    pc_done = false;
    pc_abort = false;
    pc_finished = 0;
    THREAD_MUTEX_INIT(&pc_lock);
    THREAD_WQUEUE_INIT(&pc_queue);
    ASSERT_EQ(thread_init(4, 0), 0);
    ASSERT_NE(thread_create(consumer, 5, 0), nullptr);
    ASSERT_NE(thread_create(consumer, 5, 0), nullptr);
    ASSERT_NE(thread_create(producer, 5, 0), nullptr);
    ASSERT_NE(thread_create(watchdog, 5, 0), nullptr);
    thread_start();
    thread_reset();
    EXPECT_FALSE(pc_abort.load());
    EXPECT_EQ(pc_consumed, ITEMS);
    EXPECT_EQ(pc_items, 0);
    EXPECT_EQ(pc_queue.waiting, 0);
    EXPECT_GT(pc_queue.sleeps, 0);
    THREAD_WQUEUE_DESTROY(&pc_queue, 1);
    THREAD_MUTEX_DESTROY(&pc_lock);
}

// keep_unlocked: the caller's mutex stays free after the sleep.
thread_mutex ku_lock;
thread_wqueue ku_queue;
std::atomic<int> ku_state{0};
// With keep_unlocked set to 1, the sleep returns without retaking ku_lock. State 2 means the mutex
// is free and can be trylocked; 3 means it is not. The trylock is released before the task stops.
int ku_sleeper()
{
    THREAD_MUTEX_LOCK(&ku_lock);
    ku_state = 1;
    THREAD_WQUEUE_SLEEP_ON_LOCKED(&ku_queue, &ku_lock, 1);
    ku_state = (ku_lock.mutex_is_locked == 0 && THREAD_MUTEX_TRYLOCK(&ku_lock) == 0) ? 2 : 3;
    if (ku_state == 2)
        THREAD_MUTEX_UNLOCK(&ku_lock);
    thread_stop();
    return 0;
}
// Probes with n = 0 until the sleeper is queued, then wakes all. It returns without stopping, and
// the sleeper's thread_stop ends the run.
int ku_waker()
{
    wait_for([] { return THREAD_WQUEUE_WAKE_SOME(&ku_queue, 0) == 1; });
    THREAD_WQUEUE_WAKE_ALL(&ku_queue);
    return 0;
}

TEST_F(ThreadWqueueTest, SleepOnLockedKeepUnlocked)
{
    ku_state = 0;
    THREAD_MUTEX_INIT(&ku_lock);
    THREAD_WQUEUE_INIT(&ku_queue);
    ASSERT_EQ(thread_init(2, 0), 0);
    ASSERT_NE(thread_create(ku_sleeper, 5, 0), nullptr);
    ASSERT_NE(thread_create(ku_waker, 5, 0), nullptr);
    thread_start();
    thread_reset();
    EXPECT_EQ(ku_state.load(), 2);
    THREAD_WQUEUE_DESTROY(&ku_queue, 1);
    THREAD_MUTEX_DESTROY(&ku_lock);
}

// On an empty queue both wakes return 0 and need no task context, unlike a sleep.
TEST_F(ThreadWqueueTest, WakeWithoutSleepers)
{
    thread_wqueue q;
    THREAD_WQUEUE_INIT(&q);
    EXPECT_EQ(THREAD_WQUEUE_WAKE_SOME(&q, 3), 0);
    EXPECT_EQ(THREAD_WQUEUE_WAKE_ALL(&q), 0);
    THREAD_WQUEUE_DESTROY(&q, 1);
}

// ---------------------------------------------------------------- atomics

TEST(ThreadAtomicTest, Operations)
{
    // Traced from 5: inc returns 5 (leaving 6), dec returns 5, and add returns 5 (leaving 15).
    vx_atomic_t a{5};
    EXPECT_EQ(vx_atomic_inc(&a), 5u);
    EXPECT_EQ(vx_atomic_dec(&a), 5u);
    EXPECT_EQ(vx_atomic_add(&a, 10), 5u);
    EXPECT_EQ(vx_atomic_read(&a), 15u);
    // cas takes (target, new, expected) and returns the value it found. Here it finds 15 ≠ 1, so
    // nothing is stored.
    EXPECT_EQ(vx_atomic_cas(&a, 1, 7), 15u); // no store
    EXPECT_EQ(vx_atomic_read(&a), 15u);
    // Found 15 equals expected 15, so 1 is stored and 15 is returned.
    EXPECT_EQ(vx_atomic_cas(&a, 1, 15), 15u);
    EXPECT_EQ(vx_atomic_read(&a), 1u);
    EXPECT_EQ(vx_atomic_swap(&a, 9), 1u);
    vx_atomic_set(&a, 0);
    // The unsigned value wraps from 0 to 0xffffffff. The signed variant below goes to -1.
    EXPECT_EQ(vx_atomic_dec(&a), 0xffffffffu);
    vx_atomic_int_t b{0};
    EXPECT_EQ(vx_atomic_dec(&b), -1);
    EXPECT_EQ(vx_atomic_cas(&b, 0, -1), -1);
    EXPECT_EQ(vx_atomic_read(&b), 0);
    int x = 1, y = 2;
    std::atomic<int *> p{&x};
    // Expected &x matches, so &y is stored and &x returned. The swap then returns &y.
    EXPECT_EQ(vx_atomic_cas_ptr(&p, &y, &x), &x);
    EXPECT_EQ(vx_atomic_swap_ptr(&p, &x), &y);
}

// ---------------------------------------------------------------- lock order (debug builds)

using ThreadLockOrderTest = ThreadTest;
using ThreadLockOrderDeathTest = ThreadTest;

#ifdef VX_LOCK_ORDER_CHECK
// With the check compiled in, lock-order death tests run. Otherwise they skip, because no
// violation would abort.
#define SKIP_WITHOUT_LOCK_ORDER_CHECK()
#else
#define SKIP_WITHOUT_LOCK_ORDER_CHECK() GTEST_SKIP() << "built without VX_LOCK_ORDER_CHECK"
#endif

// Eight mutexes per test. ua_dlg and ua_dlg2 share the dialog class, free_conn has its own class,
// and plain has none. All eight must be unlocked before the destructor runs, since destroying a
// locked mutex aborts.
struct order_locks {
    thread_mutex pool, ua_list, ua, conn, plain, free_conn, ua_dlg, ua_dlg2;
    order_locks()
    {
        THREAD_MUTEX_INIT(&ua_dlg);
        THREAD_MUTEX_INIT(&ua_dlg2);
        thread_mutex_set_order(&ua_dlg, LOCK_ORDER_UA_DLG);
        thread_mutex_set_order(&ua_dlg2, LOCK_ORDER_UA_DLG);
        THREAD_MUTEX_INIT(&free_conn);
        thread_mutex_set_order(&free_conn, LOCK_ORDER_CONN_FREE);
        THREAD_MUTEX_INIT(&pool);
        THREAD_MUTEX_INIT(&ua_list);
        THREAD_MUTEX_INIT(&ua);
        THREAD_MUTEX_INIT(&conn);
        THREAD_MUTEX_INIT(&plain);
        thread_mutex_set_order(&pool, LOCK_ORDER_POOL);
        thread_mutex_set_order(&ua_list, LOCK_ORDER_UA_LIST);
        thread_mutex_set_order(&ua, LOCK_ORDER_UA);
        thread_mutex_set_order(&conn, LOCK_ORDER_CONN);
    }
    ~order_locks()
    {
        THREAD_MUTEX_DESTROY(&ua_dlg);
        THREAD_MUTEX_DESTROY(&ua_dlg2);
        THREAD_MUTEX_DESTROY(&free_conn);
        THREAD_MUTEX_DESTROY(&pool);
        THREAD_MUTEX_DESTROY(&ua_list);
        THREAD_MUTEX_DESTROY(&ua);
        THREAD_MUTEX_DESTROY(&conn);
        THREAD_MUTEX_DESTROY(&plain);
    }
};

// Takes a then b, releases both.
void nest(thread_mutex *a, thread_mutex *b)
{
    THREAD_MUTEX_LOCK(a);
    THREAD_MUTEX_LOCK(b);
    THREAD_MUTEX_UNLOCK(b);
    THREAD_MUTEX_UNLOCK(a);
}

// Allowed orders: ua_list, then ua, pool, conn. pool may come before or after ua or ua_list.
// free_conn may come before ua_list or ua, and after pool. plain may come before or after ordered
// locks. Only mutexes still held restrict what comes next, whatever order they are released in.
TEST_F(ThreadLockOrderTest, AllowedOrdersPass)
{
    order_locks l;
    nest(&l.pool, &l.conn);
    nest(&l.ua_list, &l.ua);
    nest(&l.ua_list, &l.conn);
    nest(&l.ua, &l.conn);
    nest(&l.pool, &l.ua); // unordered pair
    nest(&l.ua, &l.pool); // unordered pair
    nest(&l.pool, &l.ua_list);
    nest(&l.ua_list, &l.pool);
    nest(&l.conn, &l.plain); // no class
    // A connection of no session may be held while user agents are looked up.
    nest(&l.free_conn, &l.ua_list);
    nest(&l.free_conn, &l.ua);
    nest(&l.pool, &l.free_conn);
    nest(&l.plain, &l.pool);
    // Full chain in the documented order.
    THREAD_MUTEX_LOCK(&l.ua_list);
    THREAD_MUTEX_LOCK(&l.ua);
    THREAD_MUTEX_LOCK(&l.pool);
    THREAD_MUTEX_LOCK(&l.conn);
    THREAD_MUTEX_UNLOCK(&l.conn);
    THREAD_MUTEX_UNLOCK(&l.pool);
    THREAD_MUTEX_UNLOCK(&l.ua);
    THREAD_MUTEX_UNLOCK(&l.ua_list);
    // A released lock no longer counts as held.
    THREAD_MUTEX_LOCK(&l.conn);
    THREAD_MUTEX_UNLOCK(&l.conn);
    THREAD_MUTEX_LOCK(&l.pool);
    THREAD_MUTEX_UNLOCK(&l.pool);
    // Unlock out of order: ua goes first, conn is still held.
    THREAD_MUTEX_LOCK(&l.ua);
    THREAD_MUTEX_LOCK(&l.conn);
    THREAD_MUTEX_UNLOCK(&l.ua);
    THREAD_MUTEX_LOCK(&l.plain);
    THREAD_MUTEX_UNLOCK(&l.plain);
    THREAD_MUTEX_UNLOCK(&l.conn);
    nest(&l.ua_list, &l.ua);
}

// The user agent's dialog lock is a leaf: a worker that holds its session's
// connections (and whatever came before them) may take it.
TEST_F(ThreadLockOrderTest, DialogLockMayBeTakenUnderAnyOther)
{
    order_locks l;
    for (thread_mutex *outer : {&l.conn, &l.free_conn, &l.ua, &l.pool, &l.ua_list, &l.plain})
        nest(outer, &l.ua_dlg);
    THREAD_MUTEX_LOCK(&l.ua_list);
    THREAD_MUTEX_LOCK(&l.ua);
    THREAD_MUTEX_LOCK(&l.pool);
    THREAD_MUTEX_LOCK(&l.conn);
    THREAD_MUTEX_LOCK(&l.ua_dlg);
    EXPECT_TRUE(thread_mutex_held_by_me(&l.ua_dlg));
    THREAD_MUTEX_UNLOCK(&l.ua_dlg);
    EXPECT_FALSE(thread_mutex_held_by_me(&l.ua_dlg));
    THREAD_MUTEX_UNLOCK(&l.conn);
    THREAD_MUTEX_UNLOCK(&l.pool);
    THREAD_MUTEX_UNLOCK(&l.ua);
    THREAD_MUTEX_UNLOCK(&l.ua_list);
    // Released, it no longer restricts anything.
    THREAD_MUTEX_LOCK(&l.ua_dlg);
    THREAD_MUTEX_UNLOCK(&l.ua_dlg);
    nest(&l.ua, &l.conn);
    // A trylock under it cannot wait, so it is allowed.
    THREAD_MUTEX_LOCK(&l.ua_dlg);
    EXPECT_EQ(THREAD_MUTEX_TRYLOCK(&l.ua), 0);
    THREAD_MUTEX_UNLOCK(&l.ua);
    THREAD_MUTEX_UNLOCK(&l.ua_dlg);
}

// held_by_me answers for the calling thread only.
TEST_F(ThreadLockOrderTest, HeldByMeIsPerThread)
{
    order_locks l;
    THREAD_MUTEX_LOCK(&l.plain);
    EXPECT_TRUE(thread_mutex_held_by_me(&l.plain));
    bool other = true;
    std::thread t([&] { other = thread_mutex_held_by_me(&l.plain); });
    t.join();
    EXPECT_FALSE(other);
    THREAD_MUTEX_UNLOCK(&l.plain);
    EXPECT_FALSE(thread_mutex_held_by_me(&l.plain));

    // An unwound request lets go of what this thread holds, and only that.
    THREAD_MUTEX_LOCK(&l.ua);
    THREAD_MUTEX_LOCK(&l.conn);
    std::atomic<bool> go{false}, held{false};
    std::thread owner([&] {
        THREAD_MUTEX_LOCK(&l.plain);
        held = true;
        while (!go)
            std::this_thread::yield();
        THREAD_MUTEX_UNLOCK(&l.plain);
    });
    while (!held)
        std::this_thread::yield();
    // Releases only the calling thread's two mutexes and returns their count. plain, held by the
    // other thread, stays locked, and a second call finds nothing. The final nest shows that ua
    // and conn really are free.
    EXPECT_EQ(thread_mutex_release_mine(), 2);
    EXPECT_FALSE(thread_mutex_held_by_me(&l.ua));
    EXPECT_FALSE(thread_mutex_held_by_me(&l.conn));
    EXPECT_EQ(THREAD_MUTEX_TRYLOCK(&l.plain), -1);  // the other thread's stays
    EXPECT_EQ(thread_mutex_release_mine(), 0);
    go = true;
    owner.join();
    nest(&l.ua, &l.conn);
}

// Trylocks are not checked against the order. All four are held at once and released in reverse.
TEST_F(ThreadLockOrderTest, TrylockAgainstOrderIsAllowed)
{
    order_locks l;
    THREAD_MUTEX_LOCK(&l.conn);
    EXPECT_EQ(THREAD_MUTEX_TRYLOCK(&l.pool), 0);
    EXPECT_EQ(THREAD_MUTEX_TRYLOCK(&l.ua), 0);
    EXPECT_EQ(THREAD_MUTEX_TRYLOCK(&l.ua_list), 0);
    THREAD_MUTEX_UNLOCK(&l.ua_list);
    THREAD_MUTEX_UNLOCK(&l.ua);
    THREAD_MUTEX_UNLOCK(&l.pool);
    THREAD_MUTEX_UNLOCK(&l.conn);
}

// pool then ua is taken on another thread while this one holds conn. It passes only because each
// thread keeps its own held list.
TEST_F(ThreadLockOrderTest, HeldListsArePerThread)
{
    order_locks l;
    THREAD_MUTEX_LOCK(&l.conn);
    std::thread other([&] { nest(&l.pool, &l.ua); });
    other.join();
    THREAD_MUTEX_UNLOCK(&l.conn);
}

// nest reports its own names, b and a, plus the lock sites.
TEST_F(ThreadLockOrderDeathTest, PoolWhileHoldingConnAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            nest(&l.conn, &l.pool);
        },
        "lock order violation: b \\(test_thread.cpp:[0-9]+\\) taken while holding a "
        "\\(test_thread.cpp:[0-9]+\\)"
        "(.|\n)*Assertion failed: lock order");
}

TEST_F(ThreadLockOrderDeathTest, PoolWhileHoldingFreeConnAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            nest(&l.free_conn, &l.pool);
        },
        "lock order violation(.|\n)*lock order");
}

TEST_F(ThreadLockOrderDeathTest, UaListWhileHoldingUaAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            nest(&l.ua, &l.ua_list);
        },
        "lock order violation(.|\n)*lock order");
}

TEST_F(ThreadLockOrderDeathTest, UaListWhileHoldingConnAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            nest(&l.conn, &l.ua_list);
        },
        "lock order violation(.|\n)*lock order");
}

TEST_F(ThreadLockOrderDeathTest, UaWhileHoldingConnAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            nest(&l.conn, &l.ua);
        },
        "lock order violation(.|\n)*lock order");
}

// Nothing at all may wait under the dialog lock: not the user agent (which
// ssn_terminate holds before connections), not a connection, not another
// user agent's dialog lock, not even a lock without a class.
TEST_F(ThreadLockOrderDeathTest, AnyLockUnderTheDialogLockAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    const char *inner[] = {"ua", "conn", "free_conn", "pool", "ua_list", "plain", "ua_dlg2"};
    for (const char *name : inner) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(
            {
                log_to_stderr();
                order_locks l;
                std::string n(name);
                thread_mutex *m = n == "ua" ? &l.ua : n == "conn" ? &l.conn : n == "free_conn" ? &l.free_conn
                                  : n == "pool"      ? &l.pool
                                  : n == "ua_list"   ? &l.ua_list
                                  : n == "plain"     ? &l.plain
                                                     : &l.ua_dlg2;
                THREAD_MUTEX_LOCK(&l.ua_dlg);
                THREAD_MUTEX_LOCK(m);
            },
            "lock order violation: m \\(test_thread.cpp:[0-9]+\\) taken while holding l.ua_dlg(.|\n)*Assertion "
            "failed: lock order");
    }
}

// The order the dialog model would break without the leaf: the user agent
// while a connection is held.
TEST_F(ThreadLockOrderDeathTest, UserAgentUnderConnectionUnderDialogWorkAborts)
{
    // The dialog lock is released before ua is taken. The violation is ua after conn, and the
    // message names l.conn as the held lock.
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            THREAD_MUTEX_LOCK(&l.conn);
            THREAD_MUTEX_LOCK(&l.ua_dlg);
            THREAD_MUTEX_UNLOCK(&l.ua_dlg);
            THREAD_MUTEX_LOCK(&l.ua);
        },
        "lock order violation: l.ua \\(test_thread.cpp:[0-9]+\\) taken while holding l.conn");
}

// A trylock is not checked itself, but the mutex it acquires joins the held list that later
// blocking locks are checked against.
TEST_F(ThreadLockOrderDeathTest, TrylockedLockCountsAsHeld)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            order_locks l;
            THREAD_MUTEX_TRYLOCK(&l.conn);
            THREAD_MUTEX_LOCK(&l.pool);
        },
        "lock order violation: l.pool \\(test_thread.cpp:[0-9]+\\) taken while holding l.conn(.|\n)*lock "
        "order");
}

thread_mutex order_pool, order_conn;
// Takes conn then pool inside a task. This checks that lock-order tracking also covers task
// threads.
int order_task()
{
    THREAD_MUTEX_LOCK(&order_conn);
    THREAD_MUTEX_LOCK(&order_pool);
    return 0;
}

TEST_F(ThreadLockOrderDeathTest, ViolationOnTaskAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            log_to_stderr();
            THREAD_MUTEX_INIT(&order_pool);
            THREAD_MUTEX_INIT(&order_conn);
            thread_mutex_set_order(&order_pool, LOCK_ORDER_POOL);
            thread_mutex_set_order(&order_conn, LOCK_ORDER_CONN);
            thread_init(1, 0);
            thread_create(order_task, 5, 0);
            thread_start();
        },
        "lock order violation: order_pool(.|\n)*lock order");
}

thread_mutex sink_lock;
// Takes a named mutex from inside the log sink. gdebug_msg calls the sink under the log lock.
// sink_lock has no order class, so the abort does not depend on one.
void locking_sink(int, const char *)
{
    THREAD_MUTEX_LOCK(&sink_lock);
    THREAD_MUTEX_UNLOCK(&sink_lock);
}

TEST_F(ThreadLockOrderDeathTest, NamedMutexUnderLogLockAborts)
{
    SKIP_WITHOUT_LOCK_ORDER_CHECK();
    EXPECT_DEATH(
        {
            THREAD_MUTEX_INIT(&sink_lock);
            gdebug_set_target("*0", nullptr);
            gdebug_set_syslog_sink(locking_sink); // called under the log lock
            gdebug_msg('T', 0, "hello");
        },
        "lock order violation: sink_lock \\(test_thread.cpp:[0-9]+\\) taken while holding the log lock");
}

} // namespace
