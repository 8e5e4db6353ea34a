// Server core pieces that stand alone: the growable buffer and the rate judge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_buf.h"

namespace {

TEST(SrvBuf, GrowsInSteps)
{
    srv_buf_ptr b;
    EXPECT_EQ(srv_buf_used(b.get()), 0u);
    EXPECT_EQ(srv_buf_avail(b.get()), 0u);
    ASSERT_NE(srv_buf_append(b, 10), nullptr);
    EXPECT_EQ(b->allocated, 1024u);
    EXPECT_EQ(b->used, 10u);
    ASSERT_NE(srv_buf_append(b, 1014), nullptr);
    EXPECT_EQ(b->allocated, 1024u);
    ASSERT_NE(srv_buf_append(b, 1), nullptr);
    EXPECT_EQ(b->allocated, 2048u);
    ASSERT_NE(srv_buf_resize(b, 5000), nullptr);
    EXPECT_EQ(b->allocated, 5120u);
    EXPECT_EQ(b->used, 5000u);
    ASSERT_NE(srv_buf_resize(b, 10), nullptr);
    EXPECT_EQ(b->allocated, 5120u);  // resizing down keeps the capacity
}

TEST(SrvBuf, SmallAppendsGrowGeometrically)
{
    // 200000 appends of 7 bytes (1.4 MB): a step of 1024 bytes would
    // reallocate about 1400 times; doubling takes about 11 steps.
    srv_buf_ptr b;
    uint32_t last = 0;
    int changes = 0;
    for (int i = 0; i < 200000; i++) {
        char *p = srv_buf_append(b, 7);
        ASSERT_NE(p, nullptr);
        memcpy(p, "abcdefg", 7);
        if (b->allocated != last) {
            EXPECT_GE(b->allocated, 2 * last) << "append " << i;
            EXPECT_EQ(b->allocated % 1024, 0u);
            last = b->allocated;
            changes++;
        }
    }
    EXPECT_EQ(b->used, 1400000u);
    EXPECT_LE(changes, 12);
    EXPECT_LE(b->allocated, 2u * 1400000u);
    EXPECT_EQ(srv_buf_view(b.get()).substr(1399993), "abcdefg");

    // A request beyond double the capacity is taken as it is, rounded up.
    srv_buf_ptr c;
    ASSERT_NE(srv_buf_append(c, 100), nullptr);
    ASSERT_NE(srv_buf_append(c, 10000), nullptr);
    EXPECT_EQ(c->allocated, 10240u);
    // After a shrink (no rounding) the next growth doubles and rounds again.
    srv_buf_set_used(c.get(), 100);
    ASSERT_EQ(srv_buf_shrink(c.get()), 0);
    EXPECT_EQ(c->allocated, 5170u);
    ASSERT_NE(srv_buf_resize(c, 6000), nullptr);
    EXPECT_EQ(c->allocated, 11264u); // 2 * 5170 rounded up
}

TEST(SrvBuf, ShrinkGivesBackHalfTheSlack)
{
    struct {
        size_t alloc, used, expect;
    } cases[] = {
        {8192, 1000, 4596}, {8192, 6144, 7168}, {8192, 6145, 8192}, {4096, 0, 2048}, {1024, 0, 1024},
    };
    for (auto &c : cases) {
        srv_buf_ptr b;
        ASSERT_NE(srv_buf_resize(b, c.alloc), nullptr);
        srv_buf_set_used(b.get(), c.used);
        ASSERT_EQ(srv_buf_shrink(b.get()), 0);
        EXPECT_EQ(b->allocated, c.expect) << c.alloc << "/" << c.used;
        EXPECT_EQ(b->used, c.used);
    }
    EXPECT_EQ(srv_buf_shrink(nullptr), 0);
}

TEST(SrvBuf, TextAppends)
{
    srv_buf_ptr b;
    EXPECT_EQ(srv_buf_append_str(b, "abc"), 0);
    EXPECT_EQ(srv_buf_printf(b, "-%d-", 42), 0);
    EXPECT_EQ(srv_buf_printf(b, "%s", ""), 0);
    EXPECT_EQ(srv_buf_view(b.get()), "abc-42-");
    // A text longer than the scratch area grows the buffer instead of failing.
    std::string big(5000, 'x');
    EXPECT_EQ(srv_buf_printf(b, "<%s>", big.c_str()), 0);
    EXPECT_EQ(srv_buf_used(b.get()), 7u + 5002u);
    EXPECT_EQ(srv_buf_view(b.get()).substr(7, 2), "<x");
    EXPECT_EQ(srv_buf_view(b.get()).back(), '>');
    EXPECT_EQ(srv_buf_terminate(b), 0);
    EXPECT_EQ(srv_buf_used(b.get()), 7u + 5002u + 1u);
    EXPECT_EQ(b->data[b->used - 1], '\0');
}

TEST(SrvBuf, OversizedRequestsFailWithoutChange)
{
    srv_buf_ptr b;
    ASSERT_NE(srv_buf_append(b, 100), nullptr);
    EXPECT_EQ(srv_buf_append(b, (size_t)UINT32_MAX), nullptr);
    EXPECT_EQ(srv_buf_append(b, SIZE_MAX), nullptr);
    EXPECT_EQ(srv_buf_resize(b, (size_t)UINT32_MAX - 10), nullptr);
    if constexpr (sizeof(size_t) > 4) {  // a size that would look small if cut to 32 bits
        EXPECT_EQ(srv_buf_resize(b, (size_t)((uint64_t)UINT32_MAX + 10)), nullptr);
    }
    EXPECT_EQ(b->used, 100u);
    EXPECT_EQ(b->allocated, 1024u);
}

TEST(SrvBufDeathTest, SetUsedBeyondCapacity)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto overrun = [] {
        gdebug_set_target("S0", stderr);
        srv_buf_ptr b;
        srv_buf_resize(b, 10);
        srv_buf_set_used(b.get(), 2000);
    };
    EXPECT_DEATH(overrun(), "Assertion failed: size <= buf->allocated");
}

TEST(SrvRate, JudgeTable)
{
    // state, rate, block, resume -> state after the 100 ms check (message?)
    struct {
        uint32_t state, rate;
        int block, resume;
        uint32_t after;
        bool log;
    } fast[] = {
        {RATE_ACCEPTING, 49, 50, 20, RATE_ACCEPTING, false},
        {RATE_ACCEPTING, 50, 50, 20, RATE_BLOCKING, true},
        {RATE_BLOCKING, 60, 50, 20, RATE_BLOCKING, false},
        {RATE_RESUMING, 60, 50, 20, RATE_BLOCKING, false},  // a new excess: no second message
        {RATE_ACCEPTING, 100000, 0, 20, RATE_ACCEPTING, false},  // 0 turns the limit off
        {RATE_ACCEPTING, 100000, 50, -1, RATE_ACCEPTING, false}, // so does a negative resume
    };
    for (auto &c : fast) {
        bool log;
        EXPECT_EQ(srv_rate_judge_100ms(c.state, c.rate, c.block, c.resume, &log), c.after);
        EXPECT_EQ(log, c.log);
    }
    // One-second checks: blocking ends after two checks at or below resume.
    struct {
        uint32_t state, rate;
        uint32_t after;
        bool log;
    } slow[] = {
        {RATE_BLOCKING, 21, RATE_BLOCKING, false},
        {RATE_BLOCKING, 20, RATE_RESUMING, false},
        {RATE_RESUMING, 20, RATE_ACCEPTING, true},
        {RATE_RESUMING, 25, RATE_RESUMING, false},
        {RATE_ACCEPTING, 0, RATE_ACCEPTING, false},
    };
    for (auto &c : slow) {
        bool log;
        EXPECT_EQ(srv_rate_judge_1s(c.state, c.rate, 50, 20, &log), c.after);
        EXPECT_EQ(log, c.log);
    }
}

} // namespace
