/* Listings of a service folder answered again from the name cache while
 * the folder's last complete listing is fresh: the same children the
 * service would list after each change made through the drive, no service
 * call, and the service asked again once the listing is old. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Listing : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        add("svc1", docs, "Sub", 1);
        for (const char *n : {"a.txt", "b.txt", "c.txt", "D.txt"})
            add("svc1", docs, n);
        startMulti();
        folder = app->nodeByPath("/Photos/Docs");
        ASSERT_NE(folder, nullptr);
    }
    void TearDown() override
    {
        vo__release(folder);
        ZeFSTest::TearDown();
    }
    /* The folder's names, sorted, and the service listings it took. */
    std::vector<std::string> names(IZeFSNode *f, int *listings)
    {
        int since = lastId();
        std::vector<std::string> out = list(f);
        std::sort(out.begin(), out.end());
        *listings = calls("listFiles", since);
        return out;
    }
    IZeFSNode *child(const char *name) { return app->lookupChild(folder, name); }

    FakeClock clk;
    std::string docs;
    IZeFSNode *folder = nullptr;
};

TEST_F(Listing, AFreshListingAnswersAgainUntilItIsOld)
{
    int listings = 0;
    std::vector<std::string> first = names(folder, &listings);
    EXPECT_EQ(first, (std::vector<std::string>{"D.txt", "Sub", "a.txt", "b.txt", "c.txt"}));
    EXPECT_GE(listings, 1);
    EXPECT_EQ(names(folder, &listings), first);
    EXPECT_EQ(listings, 0);

    /* A name another client added shows once the listing is old. */
    add("svc1", docs, "e.txt");
    clk.advance(ZEFS_LISTING_FRESH_MS + 1);
    std::vector<std::string> later = names(folder, &listings);
    EXPECT_GE(listings, 1);
    EXPECT_NE(std::find(later.begin(), later.end(), "e.txt"), later.end());
}

/* After each change made through the drive, the listing answered from the
 * cache is the one the service gives. */
TEST_F(Listing, ChangesThroughTheDriveShowInTheAnsweredListing)
{
    int listings = 0;
    names(folder, &listings);
    IZeFSNode *sub = child("Sub");
    ASSERT_NE(sub, nullptr);
    struct Step {
        const char *what;
        std::function<bool()> change;
    } steps[] = {
        {"create", [&] {
             IZeFSNode *n = app->createNode(folder, "new.txt", 0);
             bool ok = n != nullptr;
             vo__release(n);
             return ok;
         }},
        {"delete", [&] {
             IZeFSNode *n = child("b.txt");
             bool ok = n && app->deleteNode(n) == 0;
             vo__release(n);
             return ok;
         }},
        {"rename", [&] {
             IZeFSNode *n = child("c.txt");
             bool ok = n && app->renameNode(n, "c2.txt") == 0;
             vo__release(n);
             return ok;
         }},
        {"rename by letter case", [&] {
             IZeFSNode *n = child("D.txt");
             bool ok = n && app->renameNode(n, "d.txt") == 0;
             vo__release(n);
             return ok;
         }},
        {"move out", [&] {
             IZeFSNode *n = child("a.txt");
             bool ok = n && app->moveNode(n, sub, "a.txt", 0) == 0;
             vo__release(n);
             return ok;
         }},
        {"make a folder", [&] {
             IZeFSNode *n = app->createNode(folder, "Sub2", 1);
             bool ok = n != nullptr;
             vo__release(n);
             return ok;
         }},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        /* The folder and Sub were listed (or answered) just now. */
        names(sub, &listings);
        ASSERT_TRUE(s.change());
        std::vector<std::string> answered = names(folder, &listings);
        EXPECT_EQ(listings, 0);
        std::vector<std::string> answeredSub = names(sub, &listings);
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        std::vector<std::string> fetched = names(folder, &listings);
        EXPECT_GE(listings, 1);
        EXPECT_EQ(answered, fetched);
        EXPECT_EQ(answeredSub, names(sub, &listings));
    }
    sub->dnref();
}

TEST_F(Listing, AListingAskedPastItsEndKeepsItsChildren)
{
    IZeFSOpenDirectory *d = app->openDirectory(folder);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> all;
    IZeFSNode *n = nullptr;
    while (d->next(&n) == 0) {
        all.push_back(name(n));
        n->dnref();
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d->next(&n), BRERR_RANGE);
    app->closeDirectory(d->getHandle());
    d->dnref();
    std::sort(all.begin(), all.end());
    int listings = 0;
    EXPECT_EQ(names(folder, &listings), all);
    EXPECT_EQ(listings, 0);
}

/* A change through the drive while a listing is under way (its page was
 * fetched before the change): that listing does not answer again. */
TEST_F(Listing, AChangeDuringAListingIsNotLostOrUndone)
{
    struct Step {
        const char *what;
        std::function<bool()> change;
        const char *gone, *made;
    } steps[] = {
        {"delete", [&] {
             IZeFSNode *n = child("b.txt");
             bool ok = n && app->deleteNode(n) == 0;
             vo__release(n);
             return ok;
         }, "b.txt", nullptr},
        {"create", [&] {
             IZeFSNode *n = app->createNode(folder, "n.txt", 0);
             bool ok = n != nullptr;
             vo__release(n);
             return ok;
         }, nullptr, "n.txt"},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        IZeFSOpenDirectory *d = app->openDirectory(folder);
        ASSERT_NE(d, nullptr);
        IZeFSNode *n = nullptr;
        ASSERT_EQ(d->next(&n), 0);
        n->dnref();
        ASSERT_TRUE(s.change());
        while (d->next(&n) == 0)
            n->dnref();
        app->closeDirectory(d->getHandle());
        d->dnref();
        int listings = 0;
        std::vector<std::string> now = names(folder, &listings);
        if (s.gone) {
            EXPECT_EQ(std::find(now.begin(), now.end(), s.gone), now.end());
        }
        if (s.made) {
            EXPECT_NE(std::find(now.begin(), now.end(), s.made), now.end());
        }
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        EXPECT_EQ(now, names(folder, &listings));
    }
}

TEST_F(Listing, AnAnsweredListingRewoundListsFromTheService)
{
    int listings = 0;
    std::vector<std::string> all = names(folder, &listings);
    IZeFSOpenDirectory *d = app->openDirectory(folder);
    ASSERT_NE(d, nullptr);
    IZeFSNode *n = nullptr;
    ASSERT_EQ(d->next(&n), 0);
    n->dnref();
    int since = lastId();
    EXPECT_EQ(d->rewind(), 0);
    std::vector<std::string> again;
    while (d->next(&n) == 0) {
        again.push_back(name(n));
        n->dnref();
    }
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, all);
    EXPECT_GE(calls("listFiles", since), 1);
    app->closeDirectory(d->getHandle());
    d->dnref();
}

} // namespace
