#include "core/brthread.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

TEST(BrThread, NamesIdsAndStacks)
{
    struct R {
        std::string name;
        unsigned long id;
        size_t stack;
    } r;
    brthread_s *t;
    ASSERT_EQ(brthread__create(&t, [](void *p) -> void * {
        R *r = static_cast<R *>(p);
        brthread_s *self = brthread__self();
        r->name = brthread__getName(self);
        r->id = brthread__getId(self);
        void *base;
        brthread__getStack(self, &base, &r->stack);
        return nullptr;
    }, &r, "A-THREAD-NAME-LONGER-THAN-FIFTEEN-AND-31"), 0);
    ASSERT_EQ(brthread__join(t), 0);
    EXPECT_EQ(r.name, std::string("A-THREAD-NAME-LONGER-THAN-FIFTEEN-AND-31").substr(0, 31));
    EXPECT_GE(r.stack, (size_t)BRTHREAD_STACK_SIZE);
    EXPECT_EQ(brthread__free(t), 0);

    ASSERT_EQ(brthread__create(&t, [](void *p) -> void * {
        R *r = static_cast<R *>(p);
        r->name = brthread__getName(brthread__self());
        r->id = brthread__getId(brthread__self());
        return nullptr;
    }, &r, nullptr), 0);
    brthread__free(t);
    EXPECT_EQ(r.name, std::to_string(r.id));

    /* A thread the system did not make gets a record on first use. */
    std::thread([&] {
        brthread_s *s = brthread__self();
        r.name = brthread__getName(s);
        r.id = brthread__getId(s);
        EXPECT_EQ(brthread__setName("FOREIGN"), 0);
        EXPECT_STREQ(brthread__getName(s), "FOREIGN");
    }).join();
    EXPECT_EQ(r.name, std::to_string(r.id));
}

/* Threads of this process now. */
static int threadCount()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

TEST(BrThread, DetachedThreadFreesItself)
{
    int before = threadCount();
    for (int i = 0; i < 50; i++) {
        std::atomic<int> ran{0};
        brthread_s *t;
        ASSERT_EQ(brthread__create(&t, [](void *p) -> void * {
            static_cast<std::atomic<int> *>(p)->store(1);
            return nullptr;
        }, &ran, "DET"), 0);
        if (i % 2)
            brtime__sleep(1); /* sometimes the thread ends before the detach */
        EXPECT_EQ(brthread__detach(t), 0);
        while (!ran.load())
            brtime__sleep(1);
    }
    /* A detached thread frees its record before it ends: once they are all
     * gone, LSan finds nothing left. */
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }));
}

namespace {
std::vector<intptr_t> g_destroyed;
std::mutex g_dmu;
void keyDtor(void *v)
{
    std::lock_guard<std::mutex> g(g_dmu);
    g_destroyed.push_back(reinterpret_cast<intptr_t>(v));
}
} // namespace

TEST(BrTls, DestructorOnReplaceAndAtExitAndKeyLimit)
{
    brtls *key;
    ASSERT_EQ(brtls__newKey(&key, keyDtor), 0);
    g_destroyed.clear();
    brthread_s *t;
    ASSERT_EQ(brthread__create(&t, [](void *k) -> void * {
        brtls *key = static_cast<brtls *>(k);
        EXPECT_EQ(brtls__get(key), nullptr);
        brtls__set(key, reinterpret_cast<void *>(1));
        brtls__set(key, reinterpret_cast<void *>(2));
        EXPECT_EQ(brtls__get(key), reinterpret_cast<void *>(2));
        return nullptr;
    }, key, "TLS"), 0);
    brthread__free(t);
    EXPECT_EQ(g_destroyed, (std::vector<intptr_t>{1, 2}));

    /* Foreign threads run destructors at exit too. */
    std::thread([key] { brtls__set(key, reinterpret_cast<void *>(3)); }).join();
    EXPECT_EQ(g_destroyed.back(), 3);

    /* Keys are never reused: keep taking them until the 31-key table is
     * full; the next one is refused. */
    std::vector<brtls *> keys{key};
    brtls *k;
    while (brtls__newKey(&k, nullptr) == 0)
        keys.push_back(k);
    EXPECT_LE(keys.size(), (size_t)BRTLS_MAX_KEYS);
    EXPECT_EQ(brtls__newKey(&k, nullptr), -1);
    for (auto *x : keys)
        brtls__freeKey(x);
}

/* Each kind as a value and as a heap mutex: who may take it again, and
 * that another thread is kept out while it is held. */
TEST(BrMutex, KindsDecideWhoMayTakeItAgain)
{
    static constinit brmutex_s s_plain{BRMUTEX_PLAIN, "brthread_test static"};
    brmutex_s valueRecursive{BRMUTEX_RECURSIVE, "brthread_test value"};
    brmutex_s *heapPlain = nullptr, *heapRecursive = nullptr;
    ASSERT_EQ(brmutex__new(&heapPlain, BRMUTEX_PLAIN, "brthread_test heap"), 0);
    ASSERT_EQ(brmutex__new(&heapRecursive, BRMUTEX_RECURSIVE, "brthread_test heap"), 0);
    struct Case {
        brmutex_s *m;
        bool recursive;
    } cases[] = {{&s_plain, false}, {&valueRecursive, true}, {heapPlain, false},
                 {heapRecursive, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recursive ? "recursive" : "plain");
        ASSERT_EQ(brmutex__lock(c.m), 0);
        int again = brmutex__trylock(c.m);
        EXPECT_EQ(again, c.recursive ? 0 : BRERR_HANDLED);
        int other = 1;
        std::thread([&] { other = brmutex__trylock(c.m); }).join();
        EXPECT_EQ(other, BRERR_HANDLED);
        if (again == 0)
            brmutex__unlock(c.m);
        brmutex__unlock(c.m);
        std::thread([&] {
            other = brmutex__trylock(c.m);
            if (other == 0)
                brmutex__unlock(c.m);
        }).join();
        EXPECT_EQ(other, 0);
    }
    brmutex__free(heapPlain);
    brmutex__free(heapRecursive);
}

/* A plain mutex taken again by its owner would deadlock; it ends the
 * process instead, naming the mutex, so a test that re-enters shows where.
 * Unlocking a mutex the thread does not hold ends it the same way. */
TEST(BrMutexDeathTest, MisuseEndsTheProcessNamingTheMutex)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    brmutex_s m{BRMUTEX_PLAIN, "brthread_test reentered"};
    EXPECT_DEATH(
        {
            BrMutexGuard outer(m);
            BrMutexGuard inner(m);
        },
        "taken again by the thread that holds it \\(brthread_test reentered");
    EXPECT_DEATH(
        {
            BrMutexGuard outer(m);
            BrMutexGuard inner;
            (void)inner.lockInterruptible(m);
        },
        "taken again.*brthread_test reentered");
    brmutex_s *heap = nullptr;
    ASSERT_EQ(brmutex__new(&heap, BRMUTEX_PLAIN, "brthread_test unheld"), 0);
    EXPECT_DEATH(brmutex__unlock(heap), "does not hold it \\(brthread_test unheld");
    brmutex_s recursive{BRMUTEX_RECURSIVE, "brthread_test recursive"};
    EXPECT_DEATH(brmutex__unlock(&recursive), "does not hold it \\(brthread_test recursive");
    brmutex__free(heap);
}

TEST(BrMutexGuard, HeldForTheScopeOnly)
{
    brmutex_s *m;
    ASSERT_EQ(brmutex__new(&m, BRMUTEX_PLAIN, "brthread_test guard"), 0);
    auto otherCanTake = [m] {
        int rc = 1;
        std::thread([&] {
            rc = brmutex__trylock(m);
            if (rc == 0)
                brmutex__unlock(m);
        }).join();
        return rc == 0;
    };
    {
        BrMutexGuard g(m);
        EXPECT_TRUE(g.held());
        EXPECT_FALSE(otherCanTake());
        g.unlock();
        EXPECT_FALSE(g.held());
        EXPECT_TRUE(otherCanTake());
        ASSERT_EQ(g.lockInterruptible(m), 0);
        EXPECT_FALSE(otherCanTake());
    }
    EXPECT_TRUE(otherCanTake());
    brmutex__free(m);

    brrwlock_s *l;
    ASSERT_EQ(brrwlock__new(&l), 0);
    {
        BrRwLockGuard r(l, BRRWLOCK_SHARED);
        BrRwLockGuard r2(l, BRRWLOCK_SHARED); /* readers share */
    }
    {
        BrRwLockGuard w(l, BRRWLOCK_EXCLUSIVE);
    }
    BrRwLockGuard again(l, BRRWLOCK_EXCLUSIVE); /* every guard gave it back */
    again.unlock();
    brrwlock__free(l);
}

TEST(BrCond, TimedWaitTimesOutWithMutexHeld)
{
    brmutex_s *m;
    brcond_s *c;
    ASSERT_EQ(brmutex__new(&m, BRMUTEX_PLAIN, "brthread_test cond"), 0);
    ASSERT_EQ(brcond__new(&c), 0);
    {
        BrMutexGuard hold(m);
        EXPECT_EQ(brcond__timedWait(c, m, 10), BRERR_AGAIN);
        int other = 0;
        std::thread([&] { other = brmutex__trylock(m); }).join();
        EXPECT_EQ(other, BRERR_HANDLED); /* held again by us */
    }

    /* A signal wakes a waiter. The waiter says it is ready under the mutex
     * and gives the mutex up only inside its wait, so once the ready flag
     * is seen under the mutex the waiter is waiting. */
    brcond_s *entered;
    ASSERT_EQ(brcond__new(&entered), 0);
    bool ready = false; /* under m */
    int got = -9;
    std::thread w([&] {
        BrMutexGuard hold(m);
        ready = true;
        brcond__signal(entered);
        got = brcond__timedWait(c, m, 10000);
    });
    {
        BrMutexGuard hold(m);
        for (int i = 0; !ready && i < 10; i++) /* only a hang runs out */
            brcond__timedWait(entered, m, 10000);
        EXPECT_TRUE(ready);
        brcond__signal(c);
    }
    w.join();
    EXPECT_EQ(got, 0);
    brcond__free(entered);
    brcond__free(c);
    brmutex__free(m);
}

/* The predicate wait: false when the time runs out with the predicate
 * false, true once another thread makes it true and signals; without a
 * limit it waits for that alone. Value locks, as members use them. */
TEST(BrCond, WaitForAPredicate)
{
    brmutex_s m{BRMUTEX_PLAIN, "brthread_test waitFor"};
    brcond_s c;
    bool ready = false; /* under m */
    {
        BrMutexGuard hold(m);
        EXPECT_FALSE(brcond__waitFor(&c, &m, 1, [&] { return ready; }));
        EXPECT_TRUE(hold.held());
    }
    for (int limit : {60000, -1}) {
        SCOPED_TRACE(limit);
        ready = false;
        std::thread t([&] {
            BrMutexGuard hold(m);
            ready = true;
            brcond__broadcast(&c);
        });
        {
            BrMutexGuard hold(m);
            EXPECT_TRUE(brcond__waitFor(&c, &m, limit, [&] { return ready; }));
        }
        t.join();
    }
}

/* Guards moved into a vector keep their locks: a removal holds several
 * records' locks at once this way. */
TEST(BrRwLockGuard, MovedGuardsKeepTheirLocks)
{
    brrwlock_s a, b;
    {
        std::vector<BrRwLockGuard> held;
        held.emplace_back(a, BRRWLOCK_EXCLUSIVE);
        held.emplace_back(b, BRRWLOCK_EXCLUSIVE); /* may move the first */
        int r = 0;
        std::thread([&] { r = pthread_rwlock_tryrdlock(&a.l); }).join();
        EXPECT_NE(r, 0);
    }
    int r = 1;
    std::thread([&] {
        r = pthread_rwlock_tryrdlock(&a.l);
        if (r == 0)
            pthread_rwlock_unlock(&a.l);
    }).join();
    EXPECT_EQ(r, 0);
}

TEST(BrSem, CountsCapAndTimedWait)
{
    brsem_s *s;
    ASSERT_EQ(brsem__new(&s, 2), 0);
    EXPECT_EQ(brsem__tryWait(s), 0);
    EXPECT_EQ(brsem__wait(s), 0);
    EXPECT_EQ(brsem__tryWait(s), -1);
    EXPECT_EQ(brsem__timedWait(s, 5), -1);
    std::thread([s] { brtime__sleep(5); brsem__post(s); }).join();
    EXPECT_EQ(brsem__timedWait(s, 1000), 0);
    brsem__free(s);
    ASSERT_EQ(brsem__new(&s, BRSEM_MAX), 0);
    EXPECT_EQ(brsem__post(s), -1);
    brsem__free(s);
    EXPECT_EQ(brsem__new(&s, BRSEM_MAX + 1), -1);
}

TEST(BrInterlocked, ReturnsNewOrOldValues)
{
    volatile int32_t a = 5;
    EXPECT_EQ(brinterlocked__increment(&a), 6);
    EXPECT_EQ(brinterlocked__decrement(&a), 5);
    EXPECT_EQ(brinterlocked__exchangeAdd(&a, 10), 5);
    EXPECT_EQ(a, 15);
    volatile int64_t b = 1LL << 40;
    EXPECT_EQ(brinterlocked__increment64(&b), (1LL << 40) + 1);
    EXPECT_EQ(brinterlocked__decrement64(&b), 1LL << 40);
    EXPECT_EQ(brinterlocked__exchangeAdd64(&b, 3), 1LL << 40);
    EXPECT_EQ(b, (1LL << 40) + 3);
}

TEST(BrRwLock, WritersExcludeReaders)
{
    brrwlock_s *l;
    ASSERT_EQ(brrwlock__new(&l), 0);
    int64_t shared_a = 0, shared_b = 0;
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&, i] {
            for (int j = 0; j < 20000; j++) {
                if ((i + j) % 4 == 0) {
                    BrRwLockGuard hold(l, BRRWLOCK_EXCLUSIVE);
                    shared_a++;
                    shared_b++;
                } else {
                    BrRwLockGuard hold(l, BRRWLOCK_SHARED);
                    if (shared_a != shared_b)
                        bad++;
                }
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(shared_a, 20000);
    brrwlock__free(l);
}

TEST(BrTime, TickWrapExtender)
{
    brtime_wrap_s st{0, 0};
    int w;
    EXPECT_EQ(brtime__extend32(&st, 0xfffffff0u, &w), 0xfffffff0LL);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(brtime__extend32(&st, 5, &w), (1LL << 32) + 5);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(brtime__extend32(&st, 6, &w), (1LL << 32) + 6);
    EXPECT_EQ(w, 0);
}

TEST(BrTime, SeamDrivesBothClocks)
{
    int64_t real = brtime__getTicks();
    {
        FakeClock clk(5000, 1700000000123LL);
        EXPECT_EQ(brtime__getTicks(), 5000);
        clk.advance(12 * 3600 * 1000LL);
        EXPECT_EQ(brtime__getTicks(), 5000 + 12 * 3600 * 1000LL);
        EXPECT_EQ(brtime__getWallClockMs(), 1700000000123LL + 12 * 3600 * 1000LL);
    }
    EXPECT_GE(brtime__getTicks(), real);
    int64_t wall = brtime__getWallClockMs();
    EXPECT_GT(wall, 1700000000000LL);
}
