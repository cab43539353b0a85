/* A local disk that fails while a backup reads it, over the service
 * stand-in: the source folder is served by a FUSE file system of the
 * test's own (tests/zeimport/badfs.h) whose files may refuse to open and
 * whose folders may refuse to be listed, as a failing disk's do. Each such
 * file or folder is its own error, "could not be read on this computer"
 * (ZEIMPORTTASK_ERR_UNREADABLE), and the run goes on. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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

} // namespace
