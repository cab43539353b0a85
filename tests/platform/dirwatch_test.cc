/*
 * Exercises the brdirwatch set, which watches folder trees and reports which tree saw a change.
 * The fixture makes a fresh set in SetUp with the cap in max_, and each case builds folders under
 * its own temp folder, adds trees with brdirwatch__addTree and reads the ids of changed trees back
 * through brdirwatch__read. brdirwatch__watchCount gives the number of folders watched, so the
 * cases check both the reports and how many folders a change adds to or drops from the watch. A
 * case may remove trees itself; TearDown frees the set either way.
 */
#include "platform/dirwatch.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

// Appends text to the file, creating it if needed, so one helper serves both the creating and the
// modifying cases. The ASSERT only leaves this function, not the calling test.
void touch(const std::string &p, const char *text = "x")
{
    FILE *f = fopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr) << p;
    fputs(text, f);
    fclose(f);
}

/* A set over a fresh folder. Notices are queued by the kernel before the
 * changing call returns, so reading right after it sees them. */
class DirWatch : public ::testing::Test {
protected:
    // max_ is read here, after construction, so a derived fixture that sets it in its constructor
    // (DirWatchCapped, 3) gets a capped set; 0 in the base fixture.
    void SetUp() override { ASSERT_EQ(brdirwatch__new(&set_, max_), 0); }
    void TearDown() override { brdirwatch__free(set_); }

    // Drains up to 16 tree ids in one read and returns them as a set, so a tree reported twice
    // counts once and order does not matter. A negative answer fails the case and yields an empty
    // set.
    std::set<int> changed()
    {
        int trees[16];
        int n = brdirwatch__read(set_, trees, 16);
        EXPECT_GE(n, 0);
        return std::set<int>(trees, trees + std::max(n, 0));
    }
    std::string at(const std::string &rel) { return tmp_.file(rel); }
    // Adds the folder under the temp folder as a tree and returns its id; a failing add fails the
    // case, printing the error code from err.
    int add(const std::string &rel)
    {
        int tree = 0, err = 0;
        EXPECT_EQ(brdirwatch__addTree(set_, at(rel).c_str(), &tree, &err), 0) << rel << " " << err;
        return tree;
    }

    int max_ = 0;
    TempDir tmp_;
    brdirwatch_s *set_ = nullptr;
};

// Each change runs against a freshly built tree, is reported for that tree only, and is checked
// after a read that shows nothing pending.
TEST_F(DirWatch, EveryKindOfChangeAnywhereInTheTreeIsReported)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> act;
    };
    // Ten levels below r, to check that a change deep in the tree still reaches its tree.
    const std::string deep = "r/1/2/3/4/5/6/7/8/9/10";
    const Case cases[] = {
        {"create a file", [](const std::string &r) { touch(r + "/new"); }},
        {"modify a file", [](const std::string &r) { touch(r + "/old", "more"); }},
        {"rename a file", [](const std::string &r) { fs::rename(r + "/old", r + "/renamed"); }},
        {"delete a file", [](const std::string &r) { fs::remove(r + "/old"); }},
        {"change a file's mode", [](const std::string &r) { chmod((r + "/old").c_str(), 0600); }},
        {"make a folder", [](const std::string &r) { fs::create_directory(r + "/d"); }},
        {"remove a folder", [](const std::string &r) { fs::remove(r + "/sub"); }},
        {"rename a folder", [](const std::string &r) { fs::rename(r + "/sub", r + "/sub2"); }},
        {"create a file ten levels down",
         [](const std::string &r) { touch(r + "/1/2/3/4/5/6/7/8/9/10/f"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes what the previous case left, then rebuilds r with the deep chain, the folder sub
        // and the file old that the actions rename, delete or change.
        fs::remove_all(at("r"));
        fs::create_directories(at(deep));
        fs::create_directory(at("r/sub"));
        touch(at("r/old"));
        int tree = add("r");
        EXPECT_EQ(changed(), std::set<int>{}) << "quiet before the change";
        c.act(at("r"));
        EXPECT_EQ(changed(), std::set<int>{tree});
        // Removing the tree must release every folder watch, so the next case starts from a count
        // of zero.
        EXPECT_EQ(brdirwatch__removeTree(set_, tree), 0);
        EXPECT_EQ(brdirwatch__watchCount(set_), 0);
    }
}

TEST_F(DirWatch, FoldersMadeOrMovedInLaterAreWatched)
{
    fs::create_directory(at("r"));
    fs::create_directories(at("outside/m/n"));
    int tree = add("r");
    // One watch per folder: only r exists yet.
    EXPECT_EQ(brdirwatch__watchCount(set_), 1);

    /* Nested folders made in one go: the inner ones exist before the outer
     * one's notice is read and are found by listing it. */
    fs::create_directories(at("r/a/b/c"));
    EXPECT_EQ(changed(), std::set<int>{tree});
    // Four folders are watched now: r, a, b and c.
    EXPECT_EQ(brdirwatch__watchCount(set_), 4);
    touch(at("r/a/b/c/f"));
    EXPECT_EQ(changed(), std::set<int>{tree});

    fs::rename(at("outside/m"), at("r/m"));
    EXPECT_EQ(changed(), std::set<int>{tree});
    // Moving in m, which holds n, adds two more: 4 + 2 = 6.
    EXPECT_EQ(brdirwatch__watchCount(set_), 6);
    touch(at("r/m/n/f"));
    EXPECT_EQ(changed(), std::set<int>{tree});
}

TEST_F(DirWatch, FolderMovedOutIsNoLongerWatched)
{
    fs::create_directories(at("r/d/e"));
    fs::create_directory(at("outside"));
    int tree = add("r");
    // Three folders are watched: r, d and e.
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
    fs::rename(at("r/d"), at("outside/d"));
    EXPECT_EQ(changed(), std::set<int>{tree});
    // Moving d out drops d and e, leaving only r.
    EXPECT_EQ(brdirwatch__watchCount(set_), 1);
    touch(at("outside/d/e/f"));
    touch(at("outside/d/f"));
    // Changes in the moved-out folders are no longer reported.
    EXPECT_EQ(changed(), std::set<int>{});
    /* Moved back, it is watched again. */
    fs::rename(at("outside/d"), at("r/d"));
    EXPECT_EQ(changed(), std::set<int>{tree});
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
}

TEST_F(DirWatch, SymbolicLinksAreNeverFollowedBelowTheRoot)
{
    fs::create_directories(at("r/a/b"));
    fs::create_directories(at("elsewhere/x"));
    fs::create_directory_symlink("..", at("r/a/up"));       /* a loop */
    fs::create_directory_symlink(at("r"), at("r/a/b/top")); /* another */
    fs::create_directory_symlink(at("elsewhere"), at("r/out"));
    fs::create_directory_symlink(at("r"), at("rlink"));
    int tree = add("rlink"); /* the root itself may be a link */
    // Three folders are watched, r, r/a and r/a/b, reached through rlink. None of up, top or out
    // is entered, so the loops neither recurse nor pull in elsewhere.
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
    touch(at("elsewhere/x/f"));
    // elsewhere is reachable only through the r/out link, so a change there is not reported.
    EXPECT_EQ(changed(), std::set<int>{});
    touch(at("r/a/b/f"));
    EXPECT_EQ(changed(), std::set<int>{tree});
    /* A link to a folder made later is not entered either. */
    fs::create_directory_symlink(at("elsewhere"), at("r/a/later"));
    // Making the link is itself a change inside r/a, but the count stays at 3.
    EXPECT_EQ(changed(), std::set<int>{tree});
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
}

TEST_F(DirWatch, RootsThatCannotBeWatchedAreRefused)
{
    touch(at("file"));
    int tree = 0, err = 0;
    EXPECT_EQ(brdirwatch__addTree(set_, at("missing").c_str(), &tree, &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(brdirwatch__addTree(set_, at("file").c_str(), &tree, &err), -1);
    EXPECT_EQ(err, ENOTDIR);
    // An empty path is refused with the set's own code rather than -1.
    EXPECT_EQ(brdirwatch__addTree(set_, "", &tree, &err), BRERR_INVAL);
    EXPECT_EQ(brdirwatch__watchCount(set_), 0);
    // An id that was never handed out is refused with BRERR_NOENT.
    EXPECT_EQ(brdirwatch__removeTree(set_, 12345), BRERR_NOENT);
}

TEST_F(DirWatch, DeletedRootIsReportedAndForgotten)
{
    fs::create_directories(at("r/a"));
    int tree = add("r");
    fs::remove_all(at("r"));
    // Deleting the whole root is reported once; the second read is empty.
    EXPECT_EQ(changed(), std::set<int>{tree});
    EXPECT_EQ(changed(), std::set<int>{});
    EXPECT_EQ(brdirwatch__watchCount(set_), 0);
    // Removing a tree the set already forgot still succeeds.
    EXPECT_EQ(brdirwatch__removeTree(set_, tree), 0);
}

TEST_F(DirWatch, TreesSharingFoldersAreKeptApart)
{
    fs::create_directories(at("r/inner/x"));
    fs::create_directory(at("r/other"));
    int outer = add("r");
    int inner = add("r/inner");
    // Folders are counted once even when two trees share them: r, inner, x and other give 4.
    EXPECT_EQ(brdirwatch__watchCount(set_), 4);
    touch(at("r/inner/x/f"));
    // A change under inner/x lies in both trees, so both ids come back.
    EXPECT_EQ(changed(), (std::set<int>{outer, inner}));
    touch(at("r/other/f"));
    EXPECT_EQ(changed(), std::set<int>{outer});

    /* The outer tree goes: the inner one keeps its folders and still
     * learns of folders made later. */
    EXPECT_EQ(brdirwatch__removeTree(set_, outer), 0);
    // Only inner and x stay watched.
    EXPECT_EQ(brdirwatch__watchCount(set_), 2);
    touch(at("r/other/g"));
    EXPECT_EQ(changed(), std::set<int>{});
    fs::create_directory(at("r/inner/x/y"));
    EXPECT_EQ(changed(), std::set<int>{inner});
    touch(at("r/inner/x/y/f"));
    EXPECT_EQ(changed(), std::set<int>{inner});
}

// Each iteration makes, closes and unlinks a/f. This queues more notices than the kernel holds, so
// the overflow is expected to name every tree, including b, which saw no change itself.
TEST_F(DirWatch, LostNoticesReportEveryTree)
{
    fs::create_directory(at("a"));
    fs::create_directory(at("b"));
    int ta = add("a");
    int tb = add("b");
    /* More notices than the kernel queues (16384 by default) without
     * reading: each create-and-close gives two. */
    int limit = 16384;
    // Uses the kernel's actual queue limit when it can be read and parsed; otherwise it keeps
    // 16384.
    FILE *f = fopen("/proc/sys/fs/inotify/max_queued_events", "r");
    if (f) {
        if (fscanf(f, "%d", &limit) != 1)
            limit = 16384;
        fclose(f);
    }
    // A very large queue would make the loop slow, so the case is skipped instead.
    if (limit > 40000)
        GTEST_SKIP() << "the kernel queues " << limit << " notices";
    for (int i = 0; i < limit / 2 + 10; i++) {
        int fd = open(at("a/f").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(at("a/f").c_str());
    }
    EXPECT_EQ(changed(), (std::set<int>{ta, tb}));
}

class DirWatchCapped : public DirWatch {
protected:
    // Set before SetUp runs, so the set is created with a cap of three folders.
    DirWatchCapped() { max_ = 3; }
};

TEST_F(DirWatchCapped, TreeOverTheCapIsRefusedAndGrowthIsNamedOnce)
{
    fs::create_directories(at("big/a/b/c"));
    int tree = 0, err = 0;
    // big holds four folders (big, a, b, c), one over the cap, so the add fails, answers ENOSPC in
    // err and leaves nothing watched.
    EXPECT_EQ(brdirwatch__addTree(set_, at("big").c_str(), &tree, &err), BRERR_TOOMANY);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(brdirwatch__watchCount(set_), 0);

    fs::create_directories(at("r/a/b"));
    int t = add("r");
    // r, a and b fill the cap exactly, and nothing is named as capped yet.
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
    int capped[4];
    EXPECT_EQ(brdirwatch__takeCapped(set_, capped, 4), 0);
    fs::create_directory(at("r/more"));
    EXPECT_EQ(changed(), std::set<int>{t});
    EXPECT_EQ(brdirwatch__watchCount(set_), 3);
    // Growing past the cap still reports the change but adds no watch, and the tree is named once
    // by brdirwatch__takeCapped.
    ASSERT_EQ(brdirwatch__takeCapped(set_, capped, 4), 1);
    EXPECT_EQ(capped[0], t);
    fs::create_directory(at("r/more2"));
    EXPECT_EQ(changed(), std::set<int>{t});
    // Growing again reports the change, but the tree is not named a second time.
    EXPECT_EQ(brdirwatch__takeCapped(set_, capped, 4), 0);
}

} // namespace
