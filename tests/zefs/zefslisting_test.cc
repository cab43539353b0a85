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
        folder = at("/Photos/Docs");
        ASSERT_TRUE(folder);
    }
    void TearDown() override
    {
        folder.reset();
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
    VoRef<IZeFSNode> child(const char *name)
    {
        return VoRef<IZeFSNode>(app->lookupChild(folder.get(), name));
    }

    FakeClock clk;
    std::string docs;
    VoRef<IZeFSNode> folder;
};

TEST_F(Listing, AFreshListingAnswersAgainUntilItIsOld)
{
    int listings = 0;
    std::vector<std::string> first = names(folder.get(), &listings);
    EXPECT_EQ(first, (std::vector<std::string>{"D.txt", "Sub", "a.txt", "b.txt", "c.txt"}));
    EXPECT_GE(listings, 1);
    EXPECT_EQ(names(folder.get(), &listings), first);
    EXPECT_EQ(listings, 0);

    /* A name another client added shows once the listing is old. */
    add("svc1", docs, "e.txt");
    clk.advance(ZEFS_LISTING_FRESH_MS + 1);
    std::vector<std::string> later = names(folder.get(), &listings);
    EXPECT_GE(listings, 1);
    EXPECT_NE(std::find(later.begin(), later.end(), "e.txt"), later.end());
}

/* After each change made through the drive, the listing answered from the
 * cache is the one the service gives. */
TEST_F(Listing, ChangesThroughTheDriveShowInTheAnsweredListing)
{
    int listings = 0;
    names(folder.get(), &listings);
    VoRef<IZeFSNode> sub = child("Sub");
    ASSERT_TRUE(sub);
    struct Step {
        const char *what;
        std::function<bool()> change;
    } steps[] = {
        {"create", [&] {
             return bool(VoRef<IZeFSNode>(app->createNode(folder.get(), "new.txt", 0)));
         }},
        {"delete", [&] {
             VoRef<IZeFSNode> n = child("b.txt");
             return n && app->deleteNode(n.get()) == 0;
         }},
        {"rename", [&] {
             VoRef<IZeFSNode> n = child("c.txt");
             return n && app->renameNode(n.get(), "c2.txt") == 0;
         }},
        {"rename by letter case", [&] {
             VoRef<IZeFSNode> n = child("D.txt");
             return n && app->renameNode(n.get(), "d.txt") == 0;
         }},
        {"move out", [&] {
             VoRef<IZeFSNode> n = child("a.txt");
             return n && app->moveNode(n.get(), sub.get(), "a.txt", 0) == 0;
         }},
        {"make a folder", [&] {
             return bool(VoRef<IZeFSNode>(app->createNode(folder.get(), "Sub2", 1)));
         }},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        /* The folder and Sub were listed (or answered) just now. */
        names(sub.get(), &listings);
        ASSERT_TRUE(s.change());
        std::vector<std::string> answered = names(folder.get(), &listings);
        EXPECT_EQ(listings, 0);
        std::vector<std::string> answeredSub = names(sub.get(), &listings);
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        std::vector<std::string> fetched = names(folder.get(), &listings);
        EXPECT_GE(listings, 1);
        EXPECT_EQ(answered, fetched);
        EXPECT_EQ(answeredSub, names(sub.get(), &listings));
    }
}

TEST_F(Listing, AListingAskedPastItsEndKeepsItsChildren)
{
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
    ASSERT_TRUE(d);
    std::vector<std::string> all;
    VoRef<IZeFSNode> n;
    while (d->next(n.out()) == 0)
        all.push_back(name(n.get()));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d->next(n.out()), BRERR_RANGE);
    app->closeDirectory(d->getHandle());
    d.reset();
    std::sort(all.begin(), all.end());
    int listings = 0;
    EXPECT_EQ(names(folder.get(), &listings), all);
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
             VoRef<IZeFSNode> n = child("b.txt");
             return n && app->deleteNode(n.get()) == 0;
         }, "b.txt", nullptr},
        {"create", [&] {
             return bool(VoRef<IZeFSNode>(app->createNode(folder.get(), "n.txt", 0)));
         }, nullptr, "n.txt"},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.what);
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
        ASSERT_TRUE(d);
        VoRef<IZeFSNode> n;
        ASSERT_EQ(d->next(n.out()), 0);
        n.reset();
        ASSERT_TRUE(s.change());
        while (d->next(n.out()) == 0)
            n.reset();
        app->closeDirectory(d->getHandle());
        d.reset();
        int listings = 0;
        std::vector<std::string> now = names(folder.get(), &listings);
        if (s.gone) {
            EXPECT_EQ(std::find(now.begin(), now.end(), s.gone), now.end());
        }
        if (s.made) {
            EXPECT_NE(std::find(now.begin(), now.end(), s.made), now.end());
        }
        clk.advance(ZEFS_LISTING_FRESH_MS + 1);
        EXPECT_EQ(now, names(folder.get(), &listings));
    }
}

TEST_F(Listing, AnAnsweredListingRewoundListsFromTheService)
{
    int listings = 0;
    std::vector<std::string> all = names(folder.get(), &listings);
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
    ASSERT_TRUE(d);
    VoRef<IZeFSNode> n;
    ASSERT_EQ(d->next(n.out()), 0);
    n.reset();
    int since = lastId();
    EXPECT_EQ(d->rewind(), 0);
    std::vector<std::string> again;
    while (d->next(n.out()) == 0)
        again.push_back(name(n.get()));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, all);
    EXPECT_GE(calls("listFiles", since), 1);
    app->closeDirectory(d->getHandle());
}

} // namespace
