/*
 * Tests the thread pool by queuing Job records whose run and cancel callbacks count their calls,
 * note the worker thread's name and, if asked, the order items ran in. An item can be held on a
 * shared Gate until the test releases it. Holding items this way keeps every worker busy, so later
 * items must wait in the queue. That lets the tests check queue limits, FIFO order, worker names
 * and what shutdown does to pending items. Threads are counted through /proc/self/task to confirm
 * that a worker which shut down its own pool has exited.
 */
#include "core/brthreadpool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* A gate that items wait on, counting how many have arrived. */
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Only release() sets this, and nothing clears it, so once the gate opens every later pass()
    // returns at once.
    bool open = false;
    // Counts every pass() call and is never reset, so waitArrived(n) means at least n items have
    // reached the gate in total.
    int arrived = 0;

    // The arrival is counted and announced before blocking, so a thread in waitArrived wakes while
    // this item still holds its worker. One condition variable serves both waits, which is why it
    // uses notify_all.
    void pass()
    {
        std::unique_lock<std::mutex> l(mu);
        arrived++;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    // Returns false if fewer than n items arrive within kTestHangMs, so an ASSERT on the result
    // fails instead of waiting forever.
    bool waitArrived(int n)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(kTestHangMs), [&] { return arrived >= n; });
    }
    void release()
    {
        // open is set under the lock so a thread between its predicate check and its wait cannot
        // miss the release.
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

/* Threads of this process, as the kernel lists them. */
int threadCount()
{
    int n = 0;
    // The directory has one entry per thread; names starting with '.' drop "." and "..". If the
    // directory cannot be opened, the count is 0.
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

template <class F> bool waitFor(F cond) { return waitUntil(cond); }

// runs and cancels are atomic because workers write them while the test thread polls them.
struct Job {
    Gate *gate = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    std::string threadName;
    int index = 0;
    // Either both are null or both are set; runJob only checks order before locking *orderMu.
    std::mutex *orderMu = nullptr;
    std::vector<int> *order = nullptr;
};

void runJob(void *p)
{
    Job *j = static_cast<Job *>(p);
    // The name is read on the worker itself, before the gate, so an item that is still held
    // already has it.
    j->threadName = brthread__getName(brthread__self());
    if (j->order) {
        std::lock_guard<std::mutex> l(*j->orderMu);
        j->order->push_back(j->index);
    }
    // runs is bumped before pass(), so a held item already counts as run while it waits at the
    // gate.
    j->runs++;
    if (j->gate)
        j->gate->pass();
}

void cancelJob(void *p) { static_cast<Job *>(p)->cancels++; }

} // namespace

TEST(BrThreadPool, RejectsBadArguments)
{
    brthreadpool_s *p = nullptr;
    // A thread count of 0 or above BRTHREADPOOL_MAX_THREADS is refused, and so is a queue limit
    // below -1. -1 means no limit, and p must stay untouched.
    EXPECT_EQ(brthreadpool__new(&p, "X", 0, -1), BRERR_INVAL);
    EXPECT_EQ(brthreadpool__new(&p, "X", BRTHREADPOOL_MAX_THREADS + 1, -1), BRERR_INVAL);
    EXPECT_EQ(brthreadpool__new(&p, "X", 1, -2), BRERR_INVAL);
    EXPECT_EQ(p, nullptr);
}

TEST(BrThreadPool, FullQueueIsRefusedWithTheFigures)
{
    LogCapture log;
    brthreadpool_s *p;
    // With 4 workers and a limit of 16, the limit covers running plus pending items: 4 held at the
    // gate plus 12 queued makes 16, so the 17th is refused with BRERR_NOSPACE.
    ASSERT_EQ(brthreadpool__new(&p, "MTP", 4, 16), 0);
    EXPECT_TRUE(log.contains("BRTP|19|Creating Thread Pool 'MTP' [4, 16]\n"));
    Gate gate;
    std::vector<Job> jobs(17);
    for (int i = 0; i < 4; i++) {
        jobs[i].gate = &gate;
        ASSERT_EQ(brthreadpool__queueWork(p, runJob, cancelJob, &jobs[i]), 0);
    }
    // Waiting until all four are at the gate keeps any worker from taking items 4 to 15, so those
    // must wait as pending.
    ASSERT_TRUE(gate.waitArrived(4));
    for (int i = 4; i < 16; i++)
        ASSERT_EQ(brthreadpool__queueWork(p, runJob, cancelJob, &jobs[i]), 0);
    EXPECT_TRUE(log.contains("+++ PENDING WORK ITEM (inqueue, no threads available)"));
    EXPECT_EQ(brthreadpool__queueWork(p, runJob, cancelJob, &jobs[16]), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("BRTP|19|No Room in Queue: [16, 0, 12, 4]\n"));

    gate.release();
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        for (int i = 0; i < 16; i++)
            n += jobs[i].runs;
        return n == 16;
    }));
    /* Room again once the items are done. */
    ASSERT_TRUE(waitFor([&] { return brthreadpool__queue(p, runJob, &jobs[16]) == 0; }));
    ASSERT_TRUE(waitFor([&] { return jobs[16].runs.load() == 1; }));
    EXPECT_EQ(brthreadpool__shutdown(p, 1), 0);
    // Every job ran exactly once, the late jobs[16] included, and none was cancelled.
    for (auto &j : jobs) {
        EXPECT_EQ(j.runs.load(), 1);
        EXPECT_EQ(j.cancels.load(), 0);
    }
    EXPECT_TRUE(log.contains("Shutdown complete"));
    EXPECT_TRUE(log.contains("Destroying Thread Pool 'MTP' [4, 16]"));
}

TEST(BrThreadPool, NoLimitNeverRefuses)
{
    brthreadpool_s *p;
    // One worker is held by jobs[0], so 299 items pile up behind it; with limit -1 none may be
    // refused.
    ASSERT_EQ(brthreadpool__new(&p, "NL", 1, -1), 0);
    Gate gate;
    std::vector<Job> jobs(300);
    jobs[0].gate = &gate;
    for (auto &j : jobs)
        ASSERT_EQ(brthreadpool__queue(p, runJob, &j), 0);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return jobs.back().runs.load() == 1; }));
    brthreadpool__shutdown(p, 1);
}

TEST(BrThreadPool, WorkersAreNamedAfterThePool)
{
    struct Case {
        const char *pool;
        int threads;
        std::set<std::string> names;
    } cases[] = {
        {"MTP", 4, {"MTP00", "MTP01", "MTP02", "MTP03"}},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 2,
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0100", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0101"}},
        {nullptr, 1, {"TP00"}},
    };
    for (auto &c : cases) {
        brthreadpool_s *p;
        // Workers are named with the pool name plus a two-digit index. A long name keeps its first
        // 28 characters, so ...0100 is "...01" plus "00". A null name uses the prefix "TP".
        ASSERT_EQ(brthreadpool__new(&p, c.pool, c.threads, -1), 0);
        Gate gate;
        std::vector<Job> jobs(c.threads);
        for (auto &j : jobs) {
            j.gate = &gate;
            ASSERT_EQ(brthreadpool__queue(p, runJob, &j), 0);
        }
        /* All items held at once: each ran on its own worker. */
        ASSERT_TRUE(gate.waitArrived(c.threads));
        gate.release();
        brthreadpool__shutdown(p, 1);
        // threadName is read only after shutdown(p, 1), once the workers are done writing it.
        std::set<std::string> got;
        for (auto &j : jobs)
            got.insert(j.threadName);
        EXPECT_EQ(got, c.names);
    }
}

TEST(BrThreadPool, ItemsQueuedWhileBusyRunInOrder)
{
    brthreadpool_s *p;
    // A single worker held by jobs[0] leaves the other 59 pending, and they must run in the order
    // they were queued.
    ASSERT_EQ(brthreadpool__new(&p, "FIFO", 1, -1), 0);
    Gate gate;
    std::mutex mu;
    std::vector<int> order;
    std::vector<Job> jobs(60);
    for (int i = 0; i < 60; i++) {
        jobs[i].index = i;
        jobs[i].order = &order;
        jobs[i].orderMu = &mu;
    }
    jobs[0].gate = &gate;
    for (auto &j : jobs)
        ASSERT_EQ(brthreadpool__queue(p, runJob, &j), 0);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return jobs.back().runs.load() == 1; }));
    brthreadpool__shutdown(p, 1);
    ASSERT_EQ(order.size(), 60u);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(order[i], i);
}

TEST(BrThreadPool, ShutdownCancelsPendingItemsOnce)
{
    // Runs once with a background shutdown (0) and once with a waiting shutdown (1). In both,
    // jobs[0] holds the only worker and jobs 1 to 5 are pending. Item 3 is queued with no cancel
    // callback.
    for (int wait = 0; wait <= 1; wait++) {
        LogCapture log;
        brthreadpool_s *p;
        ASSERT_EQ(brthreadpool__new(&p, "SD", 1, -1), 0);
        Gate gate;
        std::vector<Job> jobs(6);
        jobs[0].gate = &gate;
        for (size_t i = 0; i < jobs.size(); i++)
            ASSERT_EQ(brthreadpool__queueWork(p, runJob, i == 3 ? nullptr : cancelJob, &jobs[i]), 0);
        ASSERT_TRUE(gate.waitArrived(1));
        /* The running item is let go only once the pool has stopped. */
        std::thread opener([&] {
            // The log line to wait for differs by mode: a waiting shutdown names the worker thread
            // 'SD00', a background one says it is shutting down in the background.
            waitFor([&] {
                return log.contains(wait ? "Waiting for thread 'SD00'" : "Shutting down in background");
            });
            gate.release();
        });
        EXPECT_EQ(brthreadpool__shutdown(p, wait), 0);
        opener.join();
        /* Waiting, the last reference went inside shutdown; in the
         * background, with the worker's end. */
        if (!wait) {
            // In the background mode the cancels may land after shutdown returns, so the last one
            // is polled for.
            ASSERT_TRUE(waitFor([&] { return jobs[5].cancels.load() == 1; }));
        }
        EXPECT_TRUE(log.contains("Destroying Thread Pool 'SD' [1, -1]"));
        EXPECT_EQ(jobs[0].runs.load(), 1);
        EXPECT_EQ(jobs[0].cancels.load(), 0);
        // No pending item ever runs; each is cancelled exactly once, except item 3, which had no
        // cancel callback.
        for (size_t i = 1; i < jobs.size(); i++) {
            EXPECT_EQ(jobs[i].runs.load(), 0) << i;
            EXPECT_EQ(jobs[i].cancels.load(), i == 3 ? 0 : 1) << i;
        }
    }
}

TEST(BrThreadPool, AWorkerMayShutItsOwnPoolDown)
{
    // The baseline is taken before the pool's workers exist.
    int threads = threadCount();
    LogCapture log;
    brthreadpool_s *p;
    ASSERT_EQ(brthreadpool__new(&p, "SELF", 2, -1), 0);
    struct Ctx {
        brthreadpool_s *p;
        std::atomic<int> done{0};
    } ctx{p};
    // The item calls shutdown with wait=1 from inside its own pool's worker, and must still get
    // past that call to set done.
    ASSERT_EQ(brthreadpool__queue(p, [](void *a) {
        Ctx *c = static_cast<Ctx *>(a);
        brthreadpool__shutdown(c->p, 1);
        c->done = 1;
    }, &ctx), 0);
    ASSERT_TRUE(waitFor([&] { return ctx.done.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return log.contains("Destroying Thread Pool 'SELF'"); }));
    /* The worker that ended its own pool must be gone before the capture
     * it logs into is. */
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threads; }));
}

TEST(BrThreadPool, WorkNamesBelongToTheRunningItem)
{
    // Work names exist only inside a running item; from the test thread both calls give
    // BRERR_BADSTATE.
    EXPECT_EQ(brthreadpool__setWorkName("outside"), BRERR_BADSTATE);
    char buf[64];
    EXPECT_EQ(brthreadpool__getWorkName(buf, sizeof buf), BRERR_BADSTATE);

    brthreadpool_s *p;
    ASSERT_EQ(brthreadpool__new(&p, "WN", 1, -1), 0);
    struct Ctx {
        std::string first, second;
        int len = 0;
        std::atomic<int> done{0};
    } ctx;
    brthreadpool__queue(p, [](void *a) {
        Ctx *c = static_cast<Ctx *>(a);
        char b[64];
        // The name is longer than BRTHREADPOOL_WORKNAME_MAX, so getWorkName returns that maximum
        // and the stored prefix.
        brthreadpool__setWorkName("upload 0123456789012345678901234567890123456789");
        c->len = brthreadpool__getWorkName(b, sizeof b);
        c->first = b;
    }, &ctx);
    brthreadpool__queue(p, [](void *a) {
        Ctx *c = static_cast<Ctx *>(a);
        // b starts as "x", so an untouched buffer would show up. The expected empty string means
        // the first item's name does not carry over to the next item on the same worker.
        char b[64] = "x";
        brthreadpool__getWorkName(b, sizeof b);
        c->second = b;
        c->done = 1;
    }, &ctx);
    ASSERT_TRUE(waitFor([&] { return ctx.done.load() == 1; }));
    brthreadpool__shutdown(p, 1);
    EXPECT_EQ(ctx.len, BRTHREADPOOL_WORKNAME_MAX);
    EXPECT_EQ(ctx.first, std::string("upload 0123456789012345678901234567890123456789")
                             .substr(0, BRTHREADPOOL_WORKNAME_MAX));
    EXPECT_EQ(ctx.second, "");
}

TEST(BrThreadPool, DefaultPool)
{
    Job j;
    // With no default pool set, both default queue calls give BRERR_BADSTATE.
    EXPECT_EQ(brthreadpool__queueDefault(runJob, cancelJob, &j), BRERR_BADSTATE);
    EXPECT_EQ(brthreadpool__queueDefaultNoCancel(runJob, &j), BRERR_BADSTATE);
    brthreadpool_s *p;
    ASSERT_EQ(brthreadpool__new(&p, "DEF", 2, -1), 0);
    EXPECT_EQ(brthreadpool__setDefault(p), 0);
    EXPECT_EQ(brthreadpool__queueDefault(runJob, cancelJob, &j), 0);
    EXPECT_EQ(brthreadpool__queueDefaultNoCancel(runJob, &j), 0);
    ASSERT_TRUE(waitFor([&] { return j.runs.load() == 2; }));
    // Passing nullptr clears the default, and queuing fails again; this happens before the pool is
    // shut down.
    EXPECT_EQ(brthreadpool__setDefault(nullptr), 0);
    EXPECT_EQ(brthreadpool__queueDefaultNoCancel(runJob, &j), BRERR_BADSTATE);
    brthreadpool__shutdown(p, 1);
}

TEST(BrThreadPool, ConcurrentQueueingRunsEachItemOnce)
{
    brthreadpool_s *p;
    ASSERT_EQ(brthreadpool__new(&p, "MANY", 4, -1), 0);
    // Four threads each queue 500 items at the same time. Every item must run once and never be
    // cancelled.
    const int producers = 4, per = 500;
    std::vector<Job> jobs(producers * per);
    std::vector<std::thread> ts;
    for (int t = 0; t < producers; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++)
                ASSERT_EQ(brthreadpool__queueWork(p, runJob, cancelJob, &jobs[t * per + i]), 0);
        });
    for (auto &t : ts)
        t.join();
    ASSERT_TRUE(waitFor([&] {
        for (auto &j : jobs)
            if (j.runs.load() == 0)
                return false;
        return true;
    }));
    // Every item has already run, so a background shutdown has nothing pending to cancel.
    brthreadpool__shutdown(p, 0);
    for (auto &j : jobs) {
        EXPECT_EQ(j.runs.load(), 1);
        EXPECT_EQ(j.cancels.load(), 0);
    }
}
