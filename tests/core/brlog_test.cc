/*
 * Checks how log records are routed. A record reaches the capture installed by LogCapture only
 * when its level passes that capture's threshold, and reaches a per-thread sink set with
 * brlog__setThreadSink when it passes that sink's own level. Replacing or removing a thread sink,
 * or exiting its thread, hands the old sink and user pointer to its cleanup once. Later tests
 * cover clearing a sink, a separate argument list for each sink, and the BRASSERT, BRVERIFY and
 * brlog__wouldLog helpers.
 */
#include "core/brlog.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "core/brthread.h"
#include "tests/testutil.h"

namespace {

struct ThreadCap {
    std::vector<std::string> lines;
    // Truncates at 512 bytes and stores tag|text without the level, so thread-sink lines lack the
    // middle field of the capture's lines.
    static void sink(void *u, const char *tag, int level, const char *fmt, va_list ap)
    {
        char b[512];
        vsnprintf(b, sizeof b, fmt, ap);
        static_cast<ThreadCap *>(u)->lines.push_back(std::string(tag) + "|" + b);
    }
};

int g_cleanups;
brlog_sink_fn g_cleanup_sink;
void *g_cleanup_user;
void cleanup(brlog_sink_fn s, void *u)
{
    g_cleanups++;
    g_cleanup_sink = s;
    g_cleanup_user = u;
}

} // namespace

TEST(BrLog, LevelsDecideWhichSinksSeeARecord)
{
    LogCapture cap(BRLOG_INFO);
    /* A record above every level reaches no sink. */
    brlog("T", BRLOG_VERBOSE, "%s", "quiet");
    brlog("T", BRLOG_INFO, "%s", "loud");
    auto l = cap.lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "T|8|loud");
}

TEST(BrLog, ThreadSinkSeesFirstAndAtItsOwnLevel)
{
    LogCapture cap(BRLOG_INFO);
    ThreadCap tc;
    // DEBUG5 lets this sink take the DEBUG2 record that the INFO capture drops; only the warning
    // reaches both.
    ASSERT_EQ(brlog__setThreadSink(&ThreadCap::sink, BRLOG_DEBUG5, &tc, nullptr), 0);
    brlog("A", BRLOG_DEBUG2, "deep %d", 1);
    brlog("A", BRLOG_WARNING, "warn %d", 2);
    // A null sink removes the thread sink; without it, later records on this thread would still
    // reach tc after it goes out of scope.
    brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(tc.lines, (std::vector<std::string>{"A|deep 1", "A|warn 2"}));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"A|2|warn 2"}));

    /* Another thread has no sink of its own. */
    std::thread([] { brlog("B", BRLOG_DEBUG2, "x"); }).join();
    EXPECT_EQ(tc.lines.size(), 2u);
}

TEST(BrLog, ReplacingThreadSinkRunsCleanupOnce)
{
    ThreadCap a, b;
    g_cleanups = 0;
    brlog__setThreadSink(&ThreadCap::sink, BRLOG_INFO, &a, cleanup);
    // Installing b hands the old pair (sink, &a) to cleanup once; the removal below then hands
    // over &b.
    brlog__setThreadSink(&ThreadCap::sink, BRLOG_INFO, &b, cleanup);
    EXPECT_EQ(g_cleanups, 1);
    EXPECT_EQ(g_cleanup_user, &a);
    EXPECT_EQ(g_cleanup_sink, &ThreadCap::sink);
    brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(g_cleanups, 2);
    EXPECT_EQ(g_cleanup_user, &b);
}

TEST(BrLog, ThreadSinkCleanupRunsAtThreadExit)
{
    g_cleanups = 0;
    ThreadCap a;
    brthread_s *t;
    ASSERT_EQ(brthread__create(&t, [](void *p) -> void * {
        brlog__setThreadSink(&ThreadCap::sink, BRLOG_INFO, p, cleanup);
        return nullptr;
    }, &a, "SINKER"), 0);
    // The check right after expects brthread__free to return only once the thread has exited and
    // its cleanup has run.
    brthread__free(t);
    EXPECT_EQ(g_cleanups, 1);
    /* Foreign threads too. */
    std::thread([&] { brlog__setThreadSink(&ThreadCap::sink, BRLOG_INFO, &a, cleanup); }).join();
    EXPECT_EQ(g_cleanups, 2);
}

namespace {
void noopSink(void *, const char *, int, const char *, va_list) {}
}

TEST(BrLog, ClearSinkOnlyForTheInstalledPair)
{
    LogCapture cap(BRLOG_INFO);
    int other;
    EXPECT_EQ(brlog__clearSink(noopSink, nullptr), -1);
    EXPECT_EQ(brlog__clearSink(nullptr, &other), -1);
    brlog("K", BRLOG_ERROR, "still here");
    EXPECT_TRUE(cap.contains("still here"));
}

namespace {
/* Two sinks that each consume the whole argument list: with a shared
 * va_list the second would read garbage. */
void stderrSink(void *, const char *tag, int level, const char *fmt, va_list ap)
{
    fprintf(stderr, "[%s] ", tag);
    vfprintf(stderr, fmt, ap);
}
} // namespace

TEST(BrLog, BothSinksGetTheirOwnArguments)
{
    LogCapture cap(BRLOG_INFO);
    ThreadCap tc;
    brlog__setThreadSink(&ThreadCap::sink, BRLOG_INFO, &tc, nullptr);
    brlog("V", BRLOG_ERROR, "%s-%d-%s-%lld", "one", 2, "three", 4LL);
    brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(tc.lines.size(), 1u);
    EXPECT_EQ(tc.lines[0], "V|one-2-three-4");
    EXPECT_TRUE(cap.contains("V|1|one-2-three-4"));
}

TEST(BrLogDeathTest, AssertLogsThenAborts)
{
    // The threadsafe style reruns the test binary for the body, so the stderr sink set inside it
    // stays in the dying child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            brlog__setSink(stderrSink, nullptr);
            int x = 1;
            BRASSERT(x == 2);
        },
        "\\[ASSERT\\] x == 2\n\\[BRABRT\\] .*:[0-9]+   \\.ABORTING\\.\n"
        "\\[BRABRT\\] .*:[0-9]+  \\.\\.ABORTING\\.\\.\n\\[BRABRT\\] .*:[0-9]+ \\.\\.\\.ABORTING\\.\\.\\.");
}

TEST(BrLog, VerifyLogsAndGoesOn)
{
    LogCapture cap(BRLOG_INFO);
    int y = 0;
    BRVERIFY(y == 1);
    auto l = cap.lines();
    ASSERT_EQ(l.size(), 1u);
    // rfind at position 0 tests a prefix: tag VERIFY, level 1, then a location starting
    // brlog_test:.
    EXPECT_EQ(l[0].rfind("VERIFY|1|brlog_test:", 0), 0u) << l[0];
    EXPECT_NE(l[0].find(" VERIFY(y == 1) failed!\n"), std::string::npos);
}

TEST(BrLog, WouldLogFollowsLevels)
{
    LogCapture cap(BRLOG_INFO);
    EXPECT_TRUE(brlog__wouldLog(BRLOG_INFO));
    EXPECT_FALSE(brlog__wouldLog(BRLOG_VERBOSE));
}
