/* A local disk that fails while a backup reads it, over the service
 * stand-in: the source folder is served by a FUSE file system of the
 * test's own (tests/zeimport/badfs.h) whose files may refuse to open, whose
 * folders may refuse to be listed, and whose file may have a bad stretch
 * that reads fail in with EIO, as a failing disk's do. Each such file or
 * folder is its own error, "could not be read on this computer"
 * (ZEIMPORTTASK_ERR_UNREADABLE), and the run goes on: a file whose read
 * fails part-way while its bytes go leaves nothing on the service (its
 * body is cut off before its end and its record removed), in turn and
 * when it is sent ahead of its turn. The link lost while the bytes go is
 * still the service out of reach: the run stops. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/zeimport/badfs.h"
#include "tests/zeimport/importchangefixture.h"

namespace {

class ImportUnreadableTest : public ImportChangeFixture {
protected:
    /* start(), then the source folder served by a BadFS: its files as
     * start made them, file `big` (0: none) made `size` bytes long with its
     * reads failing from `badAt` on, then `extra`. False when FUSE cannot
     * be used here (*why says so). */
    bool serve(int big, int64_t size, int64_t badAt, std::vector<BadFS::Entry> extra,
               std::string *why)
    {
        fs_.unmount();
        start();
        if (HasFatalFailure())
            return false;
        std::vector<BadFS::Entry> entries;
        for (int i = 1; i <= kFiles; i++) {
            BadFS::Entry e;
            e.name = name(i);
            if (i == big) {
                e.data = content(0, size);
                e.badAt = badAt;
            } else {
                std::ifstream f(path(i), std::ios::binary);
                e.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            }
            entries.push_back(e);
        }
        for (auto &e : extra)
            entries.push_back(e);
        return fs_.mount(root_, entries, why) == 0;
    }
    void TearDown() override
    {
        fs_.unmount();
        ImportChangeFixture::TearDown();
    }
    /* No upload of `size` bytes came whole. */
    static bool noneWhole(const std::vector<StandinRequest> &reqs, int64_t size)
    {
        for (auto &r : reqs)
            if (r.method == "PUT" && r.complete && r.bodyLen == size)
                return false;
        return true;
    }

    BadFS fs_;
};

#define SERVE_OR_SKIP(...)                          \
    do {                                            \
        std::string why_;                           \
        if (!serve(__VA_ARGS__, &why_)) {           \
            if (HasFatalFailure())                  \
                return;                             \
            GTEST_SKIP() << why_;                   \
        }                                           \
    } while (0)

/* A file that cannot be opened and a sub-folder that cannot be listed are
 * each listed as not read on this computer, not as refused by the
 * service; the other files are stored. */
TEST_F(ImportUnreadableTest, UnreadableFileAndFolderAreTheirOwnCause)
{
    BadFS::Entry locked, sealed, inside;
    locked.name = "locked.txt";
    locked.data = "never read";
    locked.openError = EACCES;
    sealed.name = "Sealed";
    sealed.folder = true;
    sealed.openError = EACCES;
    inside.name = "Sealed/inside.txt";
    inside.data = "never listed";
    SERVE_OR_SKIP(0, 0, -1, {locked, sealed, inside});
    FakeClock clock; /* in turn */
    {
        auto t = task();
        ASSERT_EQ(t->run(kToken), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
        EXPECT_EQ(t->getErrorCount(), 2);
        EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_UNREADABLE);
        EXPECT_EQ(errorURITexts(t.get()), (std::vector<std::string>{
                                              "file://" + root_ + "/locked.txt",
                                              "file://" + root_ + "/Sealed"}));
        EXPECT_EQ(t->getNotSent(), 0);
    }
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
}

/* A file whose reads fail from a bad stretch on, met while its bytes go
 * (in the middle, in its last piece, at its first byte; in turn and sent
 * ahead of its turn while the file before it waits): that file's error,
 * nothing of it kept (its body cut off, its record removed), and the run
 * goes on to store every other file. */
TEST_F(ImportUnreadableTest, ReadFailingWhileSentIsThatFilesErrorAndTheRunGoesOn)
{
    const int64_t size = 3 * kMiB;
    struct Case {
        const char *name;
        bool ahead;
        int64_t badAt;
    } cases[] = {
        {"bad stretch mid-file, in turn", false, kMiB + 4096},
        {"bad stretch in its last piece, in turn", false, size - 1000},
        {"bad from its first byte, in turn", false, 0},
        {"bad stretch mid-file, looking ahead", true, kMiB + 4096},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        int big = c.ahead ? 3 : 2;
        SERVE_OR_SKIP(big, size, c.badAt, {});
        /* In turn: no turn is seen to wait (the task's clock stands still).
         * Looking ahead: the third file goes while the second waits. */
        std::unique_ptr<FakeClock> clock(c.ahead ? nullptr : new FakeClock);
        if (c.ahead)
            slowFirstFiles();
        {
            auto t = task();
            ASSERT_EQ(t->run(kToken), 0);
            EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
            EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
            EXPECT_EQ(t->getErrorCount(), 1);
            EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_UNREADABLE);
            EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(big)});
            EXPECT_EQ(t->getFilesDone(), kFiles);
            EXPECT_EQ(t->getNotSent(), 0);
        }
        std::vector<int> others;
        for (int i = 1; i <= kFiles; i++)
            if (i != big)
                others.push_back(i);
        EXPECT_EQ(stored(), kept(others));
        std::vector<StandinRequest> reqs = s_.requests();
        EXPECT_TRUE(noneWhole(reqs, size));
        EXPECT_EQ(recordsLeft(reqs), (int)others.size());
    }
}

/* The link lost while a file's bytes go is not the file's trouble: the
 * run stops with the service out of reach. */
TEST_F(ImportUnreadableTest, LinkLostWhileSentStillStopsTheRun)
{
    const int64_t size = heldFileSize();
    const int big = 2;
    SERVE_OR_SKIP(big, size, -1, {});
    FakeClock clock; /* in turn */
    holdBodies(big, 1);
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    ASSERT_TRUE(waitUntil([this] { return s_.heldReplies() == 1; }));
    s_.stop();
    ASSERT_EQ(run.get(), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
    EXPECT_EQ(t->getErrorMask() & ZEIMPORTTASK_ERR_NOCONN, ZEIMPORTTASK_ERR_NOCONN);
    EXPECT_EQ(t->getErrorMask() & ZEIMPORTTASK_ERR_UNREADABLE, 0);
    EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(big)});
    EXPECT_EQ(t->getNotSent(), kFiles - big);
}

} // namespace
