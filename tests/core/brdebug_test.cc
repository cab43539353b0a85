/*
 * Exercises the frame tracer: each enter/exit pair logs an indented line with stack usage on entry
 * and elapsed clock time on exit, depending on the configured flags and level. `TraceGuard`
 * configures the tracer for one test and restores flags 0 and level 32 afterward. `FakeClock`
 * makes the elapsed times exact. Thread tests check that stack figures come from the thread that
 * opened the frame, and that frames left open go away with their thread.
 */
#include "core/brdebug.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "core/brthread.h"
#include "tests/testutil.h"

namespace {

/* Configures the tracer for one test and switches it off after. */
struct TraceGuard {
    TraceGuard(int flags, int level) { brdebug__configure(flags, level); }
    ~TraceGuard() { brdebug__configure(0, 32); }
};

} // namespace

TEST(BrDebug, OffByDefaultAndWithoutTheTraceBit)
{
    LogCapture cap;
    brdebug__enter(1, 2, "quiet");
    brdebug__exit("quiet");
    // The guard takes effect only after the first pair, so the tracer must stay silent both before
    // configuration and under these flags.
    TraceGuard g(0x7, 8);
    brdebug__enter(1, 2, "quiet");
    brdebug__exit("quiet");
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(brdebug__depth(), 0);
}

TEST(BrDebug, LogsNestedFramesWithIndentStackAndTime)
{
    FakeClock clock;
    LogCapture cap;
    TraceGuard g(0x101, 16);
    brdebug__enter(1, 2, "outer");
    brdebug__enter(3, 4, "inner");
    EXPECT_EQ(brdebug__depth(), 2);
    clock.advance(25);
    brdebug__exit("inner");
    clock.advance(5);
    brdebug__exit("outer");
    EXPECT_EQ(brdebug__depth(), 0);

    auto l = cap.lines();
    ASSERT_EQ(l.size(), 4u);
    // Captures the indentation, the stack used and the stack size in hex, and the frame name. The
    // indentation grows by two spaces per nesting level.
    std::regex entry("STACK\\|16\\|( +)\\+\\+\\+ \\[0x([0-9a-f]+)/0x([0-9a-f]+)\\] (\\w+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[0], m, entry)) << l[0];
    EXPECT_EQ(m[1].str(), "  ");
    EXPECT_EQ(m[4].str(), "outer");
    unsigned long used = std::stoul(m[2].str(), nullptr, 16);
    unsigned long size = std::stoul(m[3].str(), nullptr, 16);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, size);
    ASSERT_TRUE(std::regex_match(l[1], m, entry)) << l[1];
    EXPECT_EQ(m[1].str(), "    ");
    EXPECT_EQ(m[4].str(), "inner");
    // The inner frame ran 25 ticks. The outer frame's 30 is those 25 plus the 5 that passed after
    // the inner exit.
    EXPECT_EQ(l[2], "STACK|16|    --- [25] inner\n");
    EXPECT_EQ(l[3], "STACK|16|  --- [30] outer\n");
}

TEST(BrDebug, MeasuresTheThreadsOwnStack)
{
    LogCapture cap;
    TraceGuard g(0x101, 16);
    brthread_s *t;
    ASSERT_EQ(brthread__create(&t, [](void *) -> void * {
        brdebug__enter(0, 0, "worker");
        brdebug__exit("worker");
        return nullptr;
    }, nullptr, "TRACED"), 0);
    brthread__free(t);
    size_t size = 0;
    /* The worker's stack size, as the thread layer reports it for any of its
     * threads, appears as the second number. */
    ASSERT_EQ(brthread__create(&t, [](void *p) -> void * {
        // Records, through a pointer to `size`, the stack size this second thread reports for
        // itself. That size is formatted with `%x` below to match the worker's log line.
        brthread__getStack(brthread__self(), nullptr, (size_t *)p);
        return nullptr;
    }, &size, "SIZER"), 0);
    brthread__free(t);
    char want[64];
    snprintf(want, sizeof want, "/0x%x] worker", (unsigned)size);
    EXPECT_TRUE(cap.contains(want));
}

TEST(BrDebug, SlowFramesAreReportedEvenWithoutFrameLogging)
{
    FakeClock clock;
    LogCapture cap;
    TraceGuard g(0x110, 32);
    brdebug__enter(0, 0, "fast");
    clock.advance(400);
    // A frame that lasted 400 ticks is not reported, while one that lasted 401 is logged at level
    // 2 as a slow frame.
    brdebug__exit("fast");
    EXPECT_TRUE(cap.lines().empty());
    brdebug__enter(0, 0, "slow");
    clock.advance(401);
    brdebug__exit("slow");
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"STACK|2|  --- [SLOW FRAME] [401] slow\n"});
}

TEST(BrDebug, UnbalancedExitsAreLogged)
{
    FakeClock clock;
    LogCapture cap;
    TraceGuard g(0x100, 32);
    // An exit with no open frame is logged at level 1. A mismatched exit is logged at level 2 and
    // still closes the open frame, so the depth is 0 afterward.
    brdebug__exit("nothing");
    brdebug__enter(0, 0, "a");
    brdebug__exit("b");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "STACK|1|No Current Frame when exiting: nothing\n",
                               "STACK|2|Current Frame: a but exiting: b \n"}));
    EXPECT_EQ(brdebug__depth(), 0);
}

TEST(BrDebug, FramesLeftOpenDieWithTheirThread)
{
    TraceGuard g(0x100, 32);
    brthread_s *t;
    ASSERT_EQ(brthread__create(&t, [](void *) -> void * {
        brdebug__enter(0, 0, "never-left");
        brdebug__enter(0, 0, "nor-this");
        return nullptr;
    }, nullptr, "LEAVER"), 0);
    // The main thread opened no frames itself, so its depth must read 0 even though the worker
    // exited with two frames still open.
    brthread__free(t);
    /* LeakSanitizer checks that the records went with the thread. */
    EXPECT_EQ(brdebug__depth(), 0);
}
