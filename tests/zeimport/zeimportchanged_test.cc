/* A local file that changes while its bytes go to the service, over the
 * service stand-in: the stand-in holds the file's request body at a chosen
 * byte until the test has changed the file (rewritten in place, cut
 * shorter) and lets it go, so the change falls inside the upload on every
 * run, not by timing. A file that changed is sent again from its start and
 * the service keeps the whole final file; one that changes on every send
 * is that file's error ("changed while it was sent"), its record removed,
 * and the rest of the run goes on. The same in turn and with the
 * look-ahead on (the file's bytes sent while the file before it waits for
 * its answer). */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/zeimport/importchangefixture.h"

namespace {

class ImportChangedTest : public ImportChangeFixture {};
class ImportStopTest : public ImportChangeFixture {};

/* A file changed while its bytes went, once or on every send, rewritten in
 * place (its size kept) or cut shorter; in turn and with the look-ahead on.
 * Changed fewer times than it is sent at most: stored whole as it is at
 * the end, the earlier bodies cut off (nothing of them kept). Changed on
 * every send: that file's error, its record gone, the rest stored. */
TEST_F(ImportChangedTest, FileChangedWhileSentIsStoredWholeOrIsItsError)
{
    struct Case {
        const char *name;
        bool ahead;  /* sent early, while the file before waits */
        bool cut;    /* cut shorter at each change, else rewritten in place */
        int changes; /* sends it changes in */
    } cases[] = {
        {"rewritten once, in turn", false, false, 1},
        {"rewritten on every send, in turn", false, false, ZEIMPORT_SENDS_MAX},
        {"cut on every send, in turn", false, true, ZEIMPORT_SENDS_MAX},
        {"rewritten once, looking ahead", true, false, 1},
        {"rewritten on every send, looking ahead", true, false, ZEIMPORT_SENDS_MAX},
        {"cut once, looking ahead", true, true, 1},
    };
    const int64_t size = heldFileSize();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (HasFatalFailure())
            return;
        /* In turn: no turn is seen to wait (the task's clock stands still).
         * Looking ahead: the third file goes while the second waits. */
        std::unique_ptr<FakeClock> clock(c.ahead ? nullptr : new FakeClock);
        if (c.ahead)
            slowFirstFiles();
        int big = c.ahead ? 3 : 1;
        rewrite(path(big), 0, size);
        holdBodies(big, c.changes);
        auto t = task();
        auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
        for (int v = 1; v <= c.changes; v++)
            atHold([&] {
                if (c.cut) {
                    ASSERT_EQ(truncate(path(big).c_str(), size - v * 512 * 1024), 0);
                    stamp(path(big), v);
                } else {
                    rewrite(path(big), v, size);
                }
            });
        ASSERT_EQ(run.get(), 0);
        bool failed = c.changes >= ZEIMPORT_SENDS_MAX;
        std::vector<int> others;
        for (int i = 1; i <= kFiles; i++)
            if (i != big)
                others.push_back(i);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
        EXPECT_EQ(t->getFilesDone(), kFiles);
        EXPECT_EQ(t->getNotSent(), 0);
        EXPECT_EQ(t->getErrorCount(), failed ? 1 : 0);
        EXPECT_EQ(t->getErrorMask(), failed ? ZEIMPORTTASK_ERR_CHANGED : 0);
        EXPECT_EQ(errorURITexts(t.get()),
                  failed ? std::vector<std::string>{fileURL(big)} : std::vector<std::string>{});
        std::vector<int> whole = others;
        if (!failed)
            whole.push_back(big);
        EXPECT_EQ(stored(), kept(whole));
        /* Each changed send was cut off before its end; the last one of a
         * file stored came whole. */
        std::vector<bool> sends(c.changes, false);
        if (!failed)
            sends.push_back(true);
        std::vector<StandinRequest> reqs = settled(sends.size());
        EXPECT_EQ(heldUploads(reqs), sends);
        EXPECT_EQ(recordsLeft(reqs), (int)whole.size());
    }
}

/* A file cut shorter while its bytes go is not the service out of reach:
 * it is sent again, whole as it is now, and every other file of the run
 * is stored. */
TEST_F(ImportStopTest, FileThatShrinksWhileSentIsSentAgainWhole)
{
    start();
    FakeClock clock; /* in turn */
    const int64_t size = heldFileSize();
    rewrite(path(2), 0, size);
    holdBodies(2, 1);
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    atHold([&] {
        ASSERT_EQ(truncate(path(2).c_str(), 100000), 0);
        stamp(path(2), 1);
    });
    ASSERT_EQ(run.get(), 0);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getErrorMask(), 0);
    EXPECT_EQ(t->getNotSent(), 0);
    EXPECT_EQ(t->getFilesDone(), kFiles);
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
    EXPECT_EQ(heldUploads(settled(2)), (std::vector<bool>{false, true}));
}

} // namespace
