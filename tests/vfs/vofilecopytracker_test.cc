#include "vfs/vofilecopytracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace {

struct Tracker : ::testing::Test {
    VoFileCopyTracker *t = nullptr;
    void SetUp() override { ASSERT_EQ(vofilecopytracker__create(&t), 0); }
    void TearDown() override { t->dnref(); }
    std::string current()
    {
        char b[64];
        t->getCurrentName(b, sizeof b);
        return b;
    }
    std::string task()
    {
        char b[64];
        t->getTaskID(b, sizeof b);
        return b;
    }
};

TEST_F(Tracker, ProgressCountsBytesPerFile)
{
    int64_t done = -5, total = -5;
    ASSERT_EQ(t->getProgress(&done, &total), 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(t->getBytesDone(), 0);
    EXPECT_EQ(t->getFinished(), 0);
    EXPECT_EQ(t->isCancelled(), 0);

    t->progress("a", 0, 100);
    t->progress("a", 60, -1);
    t->progress("a", 100, -1);
    t->progress("b", 30, 50);
    EXPECT_EQ(t->getBytesDone(), 130);
    EXPECT_EQ(current(), "b");
    EXPECT_EQ(task(), "a");
    t->getProgress(&done, &total);
    EXPECT_EQ(done, 30);
    EXPECT_EQ(total, 50);

    /* A smaller report for the same name does not take bytes back; the
     * next larger one counts from it. A negative done changes nothing. */
    t->progress("b", 10, -1);
    EXPECT_EQ(t->getBytesDone(), 130);
    t->progress("b", 25, -1);
    EXPECT_EQ(t->getBytesDone(), 145);
    t->progress("b", -1, 77);
    t->getProgress(&done, &total);
    EXPECT_EQ(done, 25);
    EXPECT_EQ(total, 77);
    EXPECT_EQ(t->getBytesDone(), 145);

    /* Without a name the count starts over for the current file. */
    t->progress(nullptr, 40, -1);
    EXPECT_EQ(t->getBytesDone(), 185);
    EXPECT_EQ(current(), "b");
    t->getProgress(nullptr, nullptr);
}

TEST_F(Tracker, LongNamesAreCutAndStillOneFile)
{
    std::string longName(50, 'n');
    t->progress(longName.c_str(), 10, 20);
    t->progress(longName.c_str(), 20, -1);
    EXPECT_EQ(t->getBytesDone(), 20);
    EXPECT_EQ(current(), std::string(31, 'n'));
    EXPECT_EQ(task(), std::string(31, 'n'));
}

TEST_F(Tracker, StatusCountersAndFlags)
{
    std::string text(500, 's');
    t->setStatusText(text.c_str());
    char buf[600];
    EXPECT_EQ(t->getStatusText(buf, sizeof buf), 383);
    EXPECT_EQ(std::string(buf), std::string(383, 's'));
    char small[4];
    t->getStatusText(small, sizeof small);
    EXPECT_STREQ(small, "sss");
    t->setStatusText(nullptr);
    t->getStatusText(buf, sizeof buf);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(t->addFileCount(3), 0);
    EXPECT_EQ(t->addFileCount(2), 3);
    EXPECT_EQ(t->getFileCount(), 5);
    EXPECT_EQ(t->addFilesDone(1), 0);
    EXPECT_EQ(t->getFilesDone(), 1);
    EXPECT_EQ(t->addTotalBytes(5000000000LL), 0);
    EXPECT_EQ(t->addTotalBytes(1), 5000000000LL);
    EXPECT_EQ(t->getTotalBytes(), 5000000001LL);
    EXPECT_EQ(t->addBytesDone(7), 0);
    EXPECT_EQ(t->getBytesDone(), 7);
    t->setFinished(1);
    EXPECT_EQ(t->getFinished(), 1);
    EXPECT_EQ(t->setCancelled(1), 0);
    EXPECT_EQ(t->isCancelled(), 1);
}

TEST_F(Tracker, Interfaces)
{
    void *p = nullptr;
    ASSERT_EQ(t->getifc(VOTYPE_IID_IVOVFSPROGRESSTRACKER, &p), 0);
    EXPECT_EQ(p, static_cast<void *>(static_cast<IVoFileCopyTracker *>(t)));
    static_cast<IVoObj *>(static_cast<IVoFileCopyTracker *>(p))->dnref();
    ASSERT_EQ(t->getifc(VOTYPE_IID_IVOVFSOPCANCELLER, &p), 0);
    IVoVFSOpCanceller *c = static_cast<IVoVFSOpCanceller *>(p);
    EXPECT_EQ(p, static_cast<void *>(static_cast<IVoVFSOpCanceller *>(t)));
    c->setCancelled(1);
    EXPECT_EQ(t->isCancelled(), 1);
    c->dnref();
    EXPECT_EQ(t->getifc(VOTYPE_IID_IVOMAP, &p), BRERR_NOENT);
}

TEST_F(Tracker, ConcurrentWritersAndReaders)
{
    /* Two writers add through the interlocked adders and progress while a
     * reader polls; every byte is counted once. */
    std::thread w1([&] {
        for (int i = 1; i <= 2000; i++)
            t->progress("x", i, 2000);
    });
    std::thread w2([&] {
        for (int i = 0; i < 2000; i++) {
            t->addBytesDone(1);
            t->addFilesDone(1);
        }
    });
    std::thread r([&] {
        char buf[32];
        int64_t d, tot;
        for (int i = 0; i < 2000; i++) {
            t->getProgress(&d, &tot);
            t->getStatusText(buf, sizeof buf);
        }
    });
    w1.join();
    w2.join();
    r.join();
    EXPECT_EQ(t->getBytesDone(), 4000);
    EXPECT_EQ(t->getFilesDone(), 2000);
}

TEST(TrackerManager, HandsOutByIdAndForgetsUnused)
{
    FakeClock clock;
    LogCapture log;
    IVoFileCopyTrackerManager *m = nullptr;
    ASSERT_EQ(VoFileCopyTrackerManager__create(&m), 0);
    EXPECT_TRUE(log.contains("VOFCT|19|@@@@ CONSTRUCTING"));
    VoFileCopyTrackerManager *mm = static_cast<VoFileCopyTrackerManager *>(m);

    IVoFileCopyTracker *a = nullptr, *a2 = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(m->getTracker(&a, "A"), 0);
    ASSERT_EQ(m->getTracker(&a2, "A"), 0);
    EXPECT_EQ(a, a2);
    a->addFilesDone(4);
    EXPECT_STREQ(static_cast<VoFileCopyTracker *>(a)->managerID(), "A");

    ASSERT_EQ(m->getTracker(&b, "B"), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(mm->count(), 2);

    /* "A" was last handed out 100 s ago; "B" just now. After 180000 ms
     * more "A" has expired but "B" was asked for again just in time. */
    clock.setWall(1700000000000LL + 100000);
    IVoFileCopyTracker *tmp = nullptr;
    ASSERT_EQ(m->getTracker(&tmp, "B"), 0);
    tmp->dnref();
    clock.setWall(1700000000000LL + 180000);
    ASSERT_EQ(m->getTracker(&tmp, "B"), 0);
    tmp->dnref();
    EXPECT_EQ(mm->count(), 2); /* exactly 180000 ms: kept */
    clock.setWall(1700000000000LL + 180001);
    ASSERT_EQ(m->getTracker(&c, "C"), 0);
    EXPECT_EQ(mm->count(), 2); /* "A" dropped, "B" and "C" kept */

    /* A dropped tracker lives on with its holders; the id now gives a new
     * one. */
    EXPECT_EQ(a->getFilesDone(), 4);
    ASSERT_EQ(m->getTracker(&tmp, "A"), 0);
    EXPECT_NE(tmp, a);
    EXPECT_EQ(tmp->getFilesDone(), 0);
    tmp->dnref();

    /* Ids are kept as their first 31 characters. */
    std::string longId(40, 'i');
    ASSERT_EQ(m->getTracker(&tmp, longId.c_str()), 0);
    IVoFileCopyTracker *tmp2 = nullptr;
    ASSERT_EQ(m->getTracker(&tmp2, std::string(31, 'i').c_str()), 0);
    EXPECT_EQ(tmp, tmp2);
    tmp->dnref();
    tmp2->dnref();

    void *p = nullptr;
    EXPECT_EQ(m->getifc(VOTYPE_IID_IVOVFSPROGRESSTRACKER, &p), BRERR_NOENT);
    ASSERT_EQ(m->getifc(VOTYPE_IID_IVOOBJ, &p), 0);
    static_cast<IVoObj *>(p)->dnref();

    a->dnref();
    a2->dnref();
    b->dnref();
    c->dnref();
    m->dnref();
    EXPECT_TRUE(log.contains("VOFCT|19|@@@@ DESTROYING"));
}

TEST(TrackerManager, ManyExpireAtOnce)
{
    FakeClock clock;
    IVoFileCopyTrackerManager *m = nullptr;
    ASSERT_EQ(VoFileCopyTrackerManager__create(&m), 0);
    for (int i = 0; i < 150; i++) {
        IVoFileCopyTracker *t = nullptr;
        ASSERT_EQ(m->getTracker(&t, ("id" + std::to_string(i)).c_str()), 0);
        t->dnref();
    }
    EXPECT_EQ(static_cast<VoFileCopyTrackerManager *>(m)->count(), 150);
    clock.advance(200000);
    IVoFileCopyTracker *t = nullptr;
    ASSERT_EQ(m->getTracker(&t, "fresh"), 0);
    EXPECT_EQ(static_cast<VoFileCopyTrackerManager *>(m)->count(), 1);
    t->dnref();
    m->dnref();
}

} // namespace
