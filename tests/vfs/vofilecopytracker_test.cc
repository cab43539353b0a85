/*
 * Tests the copy tracker and its manager. The fixture makes a fresh tracker per test and reads its
 * current-file name and task id through 64-byte buffers. Single-threaded tests trace how per-file
 * progress turns into a running byte total, how names and status text are cut, and that counters
 * are 64-bit. A threaded test checks that concurrent adds are counted once each. The manager tests
 * use a fake clock to show trackers shared by id and dropped once unused for too long.
 */
#include "vfs/vofilecopytracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace {

struct Tracker : ::testing::Test {
    VoRef<VoFileCopyTracker> t;
    void SetUp() override { ASSERT_EQ(vofilecopytracker__create(t.out()), 0); }
    // Both readers copy into a 64-byte buffer, which is wider than the 31 characters a name is cut
    // to.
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

    // Trace of the byte total: "a" reports 0, then 60 (+60), then 100 (+40), then "b" reports 30
    // (+30), giving 130. The task id stays the first name seen, while the current name follows the
    // latest report.
    t->progress("a", 0, 100);
    // A total of -1 leaves the current file's total as it was, so getProgress below still sees the
    // 50 given with "b".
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
    // The smaller report at 10 became the new baseline, so 25 adds only 15: 130 + 15 = 145.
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
    // Null output pointers must be accepted without writing anything.
    t->getProgress(nullptr, nullptr);
}

TEST_F(Tracker, LongNamesAreCutAndStillOneFile)
{
    std::string longName(50, 'n');
    t->progress(longName.c_str(), 10, 20);
    t->progress(longName.c_str(), 20, -1);
    // Both reports match after cutting, so they count as one file: 10, then +10, giving 20.
    EXPECT_EQ(t->getBytesDone(), 20);
    // Names keep their first 31 characters, the space of a 32-byte field with its terminator.
    EXPECT_EQ(current(), std::string(31, 'n'));
    EXPECT_EQ(task(), std::string(31, 'n'));
}

TEST_F(Tracker, StatusCountersAndFlags)
{
    std::string text(500, 's');
    t->setStatusText(text.c_str());
    char buf[600];
    // The text is kept as its first 383 characters, and the getter returns that length.
    EXPECT_EQ(t->getStatusText(buf, sizeof buf), 383);
    EXPECT_EQ(std::string(buf), std::string(383, 's'));
    char small[4];
    t->getStatusText(small, sizeof small);
    // A 4-byte buffer receives 3 characters and the terminator.
    EXPECT_STREQ(small, "sss");
    t->setStatusText(nullptr);
    t->getStatusText(buf, sizeof buf);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(t->addFileCount(3), 0);
    // Each adder returns the value before the add: 0, then 3, with 5 afterwards.
    EXPECT_EQ(t->addFileCount(2), 3);
    EXPECT_EQ(t->getFileCount(), 5);
    EXPECT_EQ(t->addFilesDone(1), 0);
    EXPECT_EQ(t->getFilesDone(), 1);
    // 5000000000 does not fit in 32 bits, so this checks that the byte totals are 64-bit.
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
    VoRef<IVoFileCopyTracker> tracker;
    ASSERT_EQ(tracker.query(t.get(), VOTYPE_IID_IVOVFSPROGRESSTRACKER), 0);
    // The progress-tracker interface id yields the same object, seen as IVoFileCopyTracker.
    EXPECT_EQ(tracker.get(), static_cast<IVoFileCopyTracker *>(t.get()));
    tracker.reset();
    VoRef<IVoVFSOpCanceller> c;
    ASSERT_EQ(c.query(t.get(), VOTYPE_IID_IVOVFSOPCANCELLER), 0);
    EXPECT_EQ(c.get(), static_cast<IVoVFSOpCanceller *>(t.get()));
    // Cancelling through the canceller interface is visible on the tracker itself, because both
    // are one object.
    c->setCancelled(1);
    EXPECT_EQ(t->isCancelled(), 1);
    c.reset();
    void *p = nullptr;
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
            // The reader only polls, checking that reads alongside the writers neither block nor
            // disturb the counts.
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
    VoRef<IVoFileCopyTrackerManager> m;
    ASSERT_EQ(VoFileCopyTrackerManager__create(m.out()), 0);
    EXPECT_TRUE(log.contains("VOFCT|19|@@@@ CONSTRUCTING"));
    VoFileCopyTrackerManager *mm = static_cast<VoFileCopyTrackerManager *>(m.get());

    VoRef<IVoFileCopyTracker> a, a2, b, c;
    ASSERT_EQ(m->getTracker(a.out(), "A"), 0);
    ASSERT_EQ(m->getTracker(a2.out(), "A"), 0);
    // A second request for the same id returns the very tracker already handed out.
    EXPECT_EQ(a.get(), a2.get());
    a->addFilesDone(4);
    // The tracker records the id it was made under.
    EXPECT_STREQ(static_cast<VoFileCopyTracker *>(a.get())->managerID(), "A");

    ASSERT_EQ(m->getTracker(b.out(), "B"), 0);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(mm->count(), 2);

    /* "A" was last handed out 100 s ago; "B" just now. After 180000 ms
     * more "A" has expired but "B" was asked for again just in time. */
    clock.setWall(1700000000000LL + 100000);
    VoRef<IVoFileCopyTracker> tmp;
    ASSERT_EQ(m->getTracker(tmp.out(), "B"), 0);
    tmp.reset();
    clock.setWall(1700000000000LL + 180000);
    ASSERT_EQ(m->getTracker(tmp.out(), "B"), 0);
    tmp.reset();
    // "A" was handed out at the start and is now exactly 180000 ms old. A tracker is dropped only
    // when more than 180000 ms have passed since it was last handed out.
    EXPECT_EQ(mm->count(), 2); /* exactly 180000 ms: kept */
    clock.setWall(1700000000000LL + 180001);
    ASSERT_EQ(m->getTracker(c.out(), "C"), 0);
    EXPECT_EQ(mm->count(), 2); /* "A" dropped, "B" and "C" kept */

    /* A dropped tracker lives on with its holders; the id now gives a new
     * one. */
    EXPECT_EQ(a->getFilesDone(), 4);
    ASSERT_EQ(m->getTracker(tmp.out(), "A"), 0);
    EXPECT_NE(tmp.get(), a.get());
    // The new tracker for "A" starts from zero; the 4 files stay with the old object.
    EXPECT_EQ(tmp->getFilesDone(), 0);
    tmp.reset();

    /* Ids are kept as their first 31 characters. */
    std::string longId(40, 'i');
    ASSERT_EQ(m->getTracker(tmp.out(), longId.c_str()), 0);
    VoRef<IVoFileCopyTracker> tmp2;
    ASSERT_EQ(m->getTracker(tmp2.out(), std::string(31, 'i').c_str()), 0);
    // A 40-character id and its first 31 characters reach the same tracker.
    EXPECT_EQ(tmp.get(), tmp2.get());
    tmp.reset();
    tmp2.reset();

    void *p = nullptr;
    // The manager answers IVoObj but not the tracker interface.
    EXPECT_EQ(m->getifc(VOTYPE_IID_IVOVFSPROGRESSTRACKER, &p), BRERR_NOENT);
    VoRef<IVoObj> obj;
    ASSERT_EQ(obj.query(m.get(), VOTYPE_IID_IVOOBJ), 0);
    obj.reset();

    a.reset();
    a2.reset();
    b.reset();
    c.reset();
    m.reset();
    EXPECT_TRUE(log.contains("VOFCT|19|@@@@ DESTROYING"));
}

TEST(TrackerManager, ManyExpireAtOnce)
{
    FakeClock clock;
    VoRef<IVoFileCopyTrackerManager> m;
    ASSERT_EQ(VoFileCopyTrackerManager__create(m.out()), 0);
    for (int i = 0; i < 150; i++) {
        VoRef<IVoFileCopyTracker> t;
        ASSERT_EQ(m->getTracker(t.out(), ("id" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(static_cast<VoFileCopyTrackerManager *>(m.get())->count(), 150);
    // An advance of 200000 ms exceeds the 180000 ms window for all 150 trackers, so the next
    // request prunes them all in one pass. Only "fresh" remains.
    clock.advance(200000);
    VoRef<IVoFileCopyTracker> t;
    ASSERT_EQ(m->getTracker(t.out(), "fresh"), 0);
    EXPECT_EQ(static_cast<VoFileCopyTrackerManager *>(m.get())->count(), 1);
}

} // namespace
