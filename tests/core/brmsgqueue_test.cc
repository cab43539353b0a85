#include "core/brmsgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

struct Queue {
    brmsgqueue_s *q = nullptr;
    explicit Queue(int cap) { EXPECT_EQ(brmsgqueue__new(&q, cap), 0); }
    ~Queue() { brmsgqueue__free(q); }
};

} // namespace

TEST(BrMsgQueue, RejectsBadCapacities)
{
    brmsgqueue_s *q = nullptr;
    EXPECT_EQ(brmsgqueue__new(&q, 0), BRERR_INVAL);
    EXPECT_EQ(brmsgqueue__new(&q, -5), BRERR_INVAL);
    EXPECT_EQ(brmsgqueue__new(&q, BRMSGQUEUE_MAX_CAPACITY + 1), BRERR_INVAL);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(brmsgqueue__free(nullptr), 0);
}

TEST(BrMsgQueue, FifoAcrossTheWrapOfTheRing)
{
    Queue Q(5);
    intptr_t next_in = 0, next_out = 0;
    /* Uneven batches move the read and write positions around the ring many
     * times, with the ring sometimes full and sometimes empty. */
    const int batches[][2] = {{3, 2}, {4, 5}, {5, 1}, {1, 4}, {2, 2}, {5, 5}, {4, 3}, {2, 3}};
    for (int round = 0; round < 3; round++) {
        for (auto &b : batches) {
            for (int i = 0; i < b[0]; i++) {
                if (brmsgqueue__count(Q.q) == 5)
                    break;
                ASSERT_EQ(brmsgqueue__put(Q.q, next_in, -next_in, 0), 0);
                next_in++;
            }
            for (int i = 0; i < b[1] && brmsgqueue__count(Q.q) > 0; i++) {
                intptr_t a = -1, c = -1;
                ASSERT_EQ(brmsgqueue__get(Q.q, &a, &c, 0), 0);
                EXPECT_EQ(a, next_out);
                EXPECT_EQ(c, -next_out);
                next_out++;
            }
            EXPECT_EQ(brmsgqueue__count(Q.q), (int)(next_in - next_out));
        }
    }
    EXPECT_GT(next_in, 40);
}

TEST(BrMsgQueue, NonBlockingPutOnAFullQueueLeavesItUnchanged)
{
    Queue Q(3);
    for (intptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(brmsgqueue__put(Q.q, i, i * 10, 0), 0);
    EXPECT_EQ(brmsgqueue__put(Q.q, 99, 99, 0), -1);
    EXPECT_EQ(brmsgqueue__count(Q.q), 3);
    for (intptr_t i = 1; i <= 3; i++) {
        intptr_t a, b;
        ASSERT_EQ(brmsgqueue__get(Q.q, &a, &b, 0), 0);
        EXPECT_EQ(a, i);
        EXPECT_EQ(b, i * 10);
    }
    EXPECT_EQ(brmsgqueue__get(Q.q, nullptr, nullptr, 0), BRERR_AGAIN);
}

TEST(BrMsgQueue, BlockingPutWaitsForRoomAndGetWaitsForAMessage)
{
    Queue Q(1);
    ASSERT_EQ(brmsgqueue__put(Q.q, 1, 0, 1), 0);
    std::atomic<int> putDone{0};
    std::atomic<int> producerTid{0};
    std::thread producer([&] {
        producerTid = currentTid();
        EXPECT_EQ(brmsgqueue__put(Q.q, 2, 0, 1), 0);
        putDone = 1;
    });
    /* The producer blocks in the put (or, wrongly, goes past it). */
    ASSERT_TRUE(waitUntil([&] { return producerTid.load() != 0; }));
    EXPECT_TRUE(waitAsleep(producerTid, [&] { return putDone.load() != 0; }));
    EXPECT_EQ(putDone.load(), 0);
    intptr_t a;
    ASSERT_EQ(brmsgqueue__get(Q.q, &a, nullptr, -1), 0);
    EXPECT_EQ(a, 1);
    producer.join();
    EXPECT_EQ(putDone.load(), 1);
    ASSERT_EQ(brmsgqueue__get(Q.q, &a, nullptr, -1), 0);
    EXPECT_EQ(a, 2);

    /* A get without limit returns once a message arrives: it is put only
     * once the getter sleeps. */
    int getterTid = currentTid();
    std::thread late([&] {
        waitAsleep(getterTid);
        brmsgqueue__put(Q.q, 3, 4, 1);
    });
    intptr_t b;
    ASSERT_EQ(brmsgqueue__get(Q.q, &a, &b, -1), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    late.join();
}

/* The tick source of the deadline tests: counts its readers so a test knows
 * when the getter has fixed its deadline and holds the queue's lock. */
static std::atomic<int64_t> g_now{5000000};
static std::atomic<int> g_reads{0};
static int64_t countingTicks()
{
    g_reads++;
    return g_now.load();
}

TEST(BrMsgQueue, TimedGetOnAnEmptyQueue)
{
    Queue Q(4);
    EXPECT_EQ(brmsgqueue__get(Q.q, nullptr, nullptr, 0), BRERR_AGAIN);
    EXPECT_EQ(brmsgqueue__get(Q.q, nullptr, nullptr, 100), BRERR_AGAIN);

    /* A get with a time-out waits for a message: one put while it waits
     * (a time-out only a hang reaches) is what it returns. */
    brtime__setSource(countingTicks, nullptr);
    g_reads = 0;
    std::atomic<int> rc{1};
    intptr_t a = 0;
    std::thread getter([&] { rc = brmsgqueue__get(Q.q, &a, nullptr, kTestHangMs); });
    /* Two readings: the deadline, then the time left under the lock; the
     * put below can only take the lock once the getter waits. */
    while (g_reads.load() < 2)
        std::this_thread::yield();
    ASSERT_EQ(brmsgqueue__put(Q.q, 9, 0, 0), 0);
    getter.join();
    brtime__setSource(nullptr, nullptr);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(a, 9);
}

TEST(BrMsgQueue, WakingWithoutAMessageWaitsOnlyForWhatIsLeft)
{
    Queue Q(4);
    brtime__setSource(countingTicks, nullptr);
    bool conclusive = false;
    for (int attempt = 0; attempt < 20 && !conclusive; attempt++) {
        g_reads = 0;
        std::atomic<int> rc{1};
        /* A time-out far past what a hang reaches: a getter that started a
         * fresh one after waking would not come back before the check below
         * gives up. */
        std::thread getter([&] { rc = brmsgqueue__get(Q.q, nullptr, nullptr, 10 * kTestHangMs); });
        /* Two readings: the deadline, then the time left under the lock; the
         * put below can only take the lock once the getter waits. */
        while (g_reads.load() < 2)
            std::this_thread::yield();
        g_now += 20 * (int64_t)kTestHangMs; /* the deadline has passed */
        ASSERT_EQ(brmsgqueue__put(Q.q, 7, 7, 0), 0);
        /* Steal the message the getter was woken for. */
        int stolen = brmsgqueue__get(Q.q, nullptr, nullptr, 0);
        bool back = waitUntil([&] { return rc.load() != 1; });
        if (!back)
            brmsgqueue__put(Q.q, 8, 8, 0); /* lets the getter go before failing */
        getter.join();
        if (!back) {
            ADD_FAILURE() << "the getter waited a fresh time-out after waking";
            break;
        }
        if (stolen == 0) {
            conclusive = true;
            EXPECT_EQ(rc.load(), BRERR_AGAIN);
        } else {
            EXPECT_EQ(rc.load(), 0);
        }
    }
    brtime__setSource(nullptr, nullptr);
    EXPECT_TRUE(conclusive);
}

TEST(BrMsgQueue, ManyProducersAndConsumersLoseNothing)
{
    Queue Q(8);
    const int producers = 4, per = 2000;
    std::vector<std::atomic<int>> seen(producers * per);
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    std::vector<std::vector<intptr_t>> orders(2);
    for (int c = 0; c < 2; c++)
        ts.emplace_back([&, c] {
            for (;;) {
                intptr_t a, b;
                int rc = brmsgqueue__get(Q.q, &a, &b, -1);
                ASSERT_EQ(rc, 0);
                if (a < 0)
                    return;
                seen[a * per + b]++;
                orders[c].push_back(a * per + b);
                taken++;
            }
        });
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&, p] {
            for (int i = 0; i < per; i++)
                ASSERT_EQ(brmsgqueue__put(Q.q, p, i, 1), 0);
        });
    for (size_t i = 2; i < ts.size(); i++)
        ts[i].join();
    brmsgqueue__put(Q.q, -1, 0, 1);
    brmsgqueue__put(Q.q, -1, 0, 1);
    ts[0].join();
    ts[1].join();
    EXPECT_EQ(taken.load(), producers * per);
    for (auto &s : seen)
        ASSERT_EQ(s.load(), 1);
    /* Each consumer sees every producer's messages in the order put. */
    for (auto &o : orders) {
        std::vector<intptr_t> last(producers, -1);
        for (intptr_t v : o) {
            EXPECT_GT(v % per, last[v / per]);
            last[v / per] = v % per;
        }
    }
    EXPECT_EQ(brmsgqueue__count(Q.q), 0);
}
