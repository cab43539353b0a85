#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Cache : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        startMulti();
        folder = at("/Photos/Docs");
        ASSERT_TRUE(folder);
    }
    void TearDown() override
    {
        folder.reset();
        ZeFSTest::TearDown();
    }
    VoRef<IZeFSNode> look(const char *n) { return VoRef<IZeFSNode>(app->lookupChild(folder.get(), n)); }
    FakeClock clk;
    std::string docs;
    VoRef<IZeFSNode> folder;
};

} // namespace

TEST_F(Cache, ListedNamesAnswerInAnyCaseWithoutTheService)
{
    add("svc1", docs, "photos");
    ASSERT_EQ(list(folder.get()), std::vector<std::string>{"photos"});
    int since = lastId();
    VoRef<IZeFSNode> a = look("Photos");
    VoRef<IZeFSNode> b = look("photos");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(standin.requests(since).size(), 0u);
}

TEST_F(Cache, MissingNamesFollowTheListingAndNegativeEntryRules)
{
    list(folder.get());
    int since = lastId();
    /* Listed 0 s ago: the name does not exist, the service is not asked. */
    EXPECT_FALSE(look("nope"));
    EXPECT_EQ(calls("getFile", since), 0);
    clk.advance(40000);
    EXPECT_FALSE(look("nope"));
    EXPECT_EQ(calls("getFile", since), 1);
    /* The negative entry answers now. */
    EXPECT_FALSE(look("nope"));
    EXPECT_EQ(calls("getFile", since), 1);
    /* ... until it is older than 60 s. */
    clk.advance(61000);
    EXPECT_FALSE(look("nope"));
    EXPECT_EQ(calls("getFile", since), 2);
    /* A negative entry gives way to a created name. */
    VoRef<IZeFSNode> made(app->createNode(folder.get(), "nope", 0));
    ASSERT_TRUE(made);
    int after = lastId();
    EXPECT_EQ(look("nope").get(), made.get());
    EXPECT_EQ(standin.requests(after).size(), 0u);
    /* Permanent entries never expire. */
    clk.advance(500000);
    VoRef<IZeFSNode> team = at("/Team Folders");
    ASSERT_TRUE(team);
    EXPECT_EQ(team->getId(), 2u);
}

TEST_F(Cache, TransportFailuresAreNotRememberedAsMissingNames)
{
    add("svc1", docs, "there");
    standin.rule(R"({"method": "POST", "times": 2, "set": {"drop_at": 0}})");
    look("there");
    look("there");
    EXPECT_TRUE(look("there"));
}

TEST_F(Cache, NamesSharingTheirFirst32BytesKeepTheirOwnNodes)
{
    std::string stem(32, 'p');
    add("svc1", docs, stem + "-one");
    add("svc1", docs, stem + "-two");
    VoRef<IZeFSNode> one = look((stem + "-one").c_str());
    VoRef<IZeFSNode> two = look((stem + "-two").c_str());
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_NE(one.get(), two.get());
    int since = lastId();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(look((stem + "-one").c_str()).get(), one.get());
        EXPECT_EQ(look((stem + "-TWO").c_str()).get(), two.get());
    }
    EXPECT_EQ(calls("getFile", since), 0);
    EXPECT_EQ(name(one.get()), stem + "-one");
}

TEST_F(Cache, AMissingNameAnswersForItselfNotForNamesSharingItsFirst32Bytes)
{
    std::string stem(32, 'q');
    add("svc1", docs, stem + "-one");
    EXPECT_FALSE(look((stem + "-two").c_str()));
    EXPECT_FALSE(look((stem + "-two").c_str()));
    VoRef<IZeFSNode> one = look((stem + "-one").c_str());
    ASSERT_TRUE(one);
    EXPECT_EQ(name(one.get()), stem + "-one");
}

TEST_F(Cache, ANameTakesTheEntryOfAChildThatNoLongerAnswersToIt)
{
    add("svc1", docs, "a.txt");
    add("svc1", docs, "b.txt");
    ASSERT_EQ(list(folder.get()).size(), 2u);
    ZeFSApp *c = core();
    auto *f = static_cast<ZeFSNode *>(folder.get());
    uint64_t id = folder->getId();
    VoRef<IZeFSNode> a = look("a.txt"), b = look("b.txt");
    ASSERT_TRUE(a && b);
    int64_t now = brtime__getTicks();
    /* An entry left under a name its child no longer has (renamed where
     * this drive did not see it): it answers for no name. */
    ASSERT_EQ(c->ncacheAdd(id, "old.txt", a->getId(), now), 0);
    size_t entries = c->ncacheSize();
    EXPECT_EQ(c->ncacheFind(id, "old.txt", nullptr, now, 0), 0);
    EXPECT_NE(f->listingTime(), 0);
    /* Another child put under that name takes the entry; the folder's
     * listing no longer proves names absent, since the hash's entry may
     * have been a child's that still has its name. */
    ASSERT_EQ(c->ncacheAdd(id, "OLD.txt", b->getId(), now), 0);
    EXPECT_EQ(c->ncacheSize(), entries);
    EXPECT_EQ(f->listingTime(), 0);
    /* So a file made since under that name is asked of the service and
     * answers for it. */
    add("svc1", docs, "old.txt");
    int since = lastId();
    VoRef<IZeFSNode> made = look("old.txt");
    ASSERT_TRUE(made);
    EXPECT_EQ(calls("getFile", since), 1);
    VoRef<ZeFSNode> got;
    EXPECT_EQ(c->ncacheFind(id, "old.TXT", got.out(), brtime__getTicks(), 0), 1);
    EXPECT_EQ(got.get(), static_cast<ZeFSNode *>(made.get()));
    got.reset();
    EXPECT_EQ(c->ncacheFind(id, "a.txt", got.out(), brtime__getTicks(), 0), 1);
    EXPECT_EQ(got.get(), static_cast<ZeFSNode *>(a.get()));
    EXPECT_EQ(c->ncacheSize(), entries);
}

TEST_F(Cache, AFolderMovedTakesItsChildrensNamesWithItAndTheyAreFoundAgain)
{
    std::string sub = add("svc1", docs, "Sub", 1);
    for (const char *n : {"x", "y", "z"})
        add("svc1", sub, n);
    VoRef<IZeFSNode> s = at("/Photos/Docs/Sub");
    ASSERT_TRUE(s);
    ASSERT_EQ(list(s.get()).size(), 3u);
    ZeFSApp *c = core();
    size_t entries = c->ncacheSize();
    ASSERT_EQ(app->renameNode(s.get(), "Sub2"), 0);
    /* Its own name changed; its three children's went. */
    EXPECT_EQ(c->ncacheSize(), entries - 3);
    int since = lastId();
    VoRef<IZeFSNode> y(app->lookupChild(s.get(), "y"));
    ASSERT_TRUE(y);
    EXPECT_EQ(name(y.get()), "y");
    EXPECT_GE(standin.requests(since).size(), 1u);
    EXPECT_FALSE(at("/Photos/Docs/Sub/y"));
    EXPECT_TRUE(at("/Photos/Docs/Sub2/y"));
}

TEST_F(Cache, MissingNamesKeptAreBoundedTheOldestGoingFirst)
{
    ZeFSApp *c = core();
    uint64_t id = folder->getId();
    auto missing = [](int i) { return "missing-" + std::to_string(i); };
    size_t others = c->ncacheSize();
    for (int i = 0; i < ZEFS_NCACHE_MISSING_MAX + 10; i++) {
        clk.advance(1);
        ASSERT_EQ(c->ncacheAdd(id, missing(i).c_str(), 0, brtime__getTicks()), 0);
    }
    EXPECT_EQ(c->ncacheSize(), others + ZEFS_NCACHE_MISSING_MAX);
    int64_t now = brtime__getTicks();
    for (int i = 0; i <= 10; i++)
        EXPECT_EQ(c->ncacheFind(id, missing(i).c_str(), nullptr, now, 0), i < 10 ? 0 : BRERR_UNSPECIFIED)
            << i;
    EXPECT_EQ(c->ncacheFind(id, "MISSING-11", nullptr, now, 0), BRERR_UNSPECIFIED);
}

TEST_F(Cache, DeletedNodesAreStaleAndTheServiceIsAskedAgain)
{
    VoRef<IZeFSNode> n(app->createNode(folder.get(), "gone.txt", 0));
    ASSERT_TRUE(n);
    ASSERT_EQ(app->deleteNode(n.get()), 0);
    int since = lastId();
    EXPECT_FALSE(look("gone.txt"));
    EXPECT_EQ(calls("getFile", since), 1);
}

TEST_F(Cache, RecordsAreServedFromTheCache)
{
    VoRef<IZeFSNode> n(app->createNode(folder.get(), "r.txt", 0));
    ASSERT_TRUE(n);
    int since = lastId();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(name(n.get()), "r.txt");
        EXPECT_EQ(n->getSize(), 0);
    }
    EXPECT_EQ(standin.requests(since).size(), 0u);
}

namespace {
struct SmallCache : ZeFSTest {
    void configure() override { props->setString("nodecachesize", "2"); }
    /* Starts the app over a folder "D" of the files a to d: that folder. */
    VoRef<IZeFSNode> startOverD()
    {
        std::string d = add("svc1", "0", "D", 1);
        for (const char *n : {"a", "b", "c", "d"})
            add("svc1", d, n);
        startMulti();
        return at("/Photos/D");
    }
    FakeClock clk;
};
} // namespace

TEST_F(SmallCache, EvictedRecordsTakeTheirNamesWithThem)
{
    VoRef<IZeFSNode> folder = startOverD();
    ASSERT_TRUE(folder);
    EXPECT_EQ(list(folder.get()).size(), 4u);
    EXPECT_LE(core()->flruSize(), 2u);
    clk.advance(31000); /* past the listing rule */
    int since = lastId();
    VoRef<IZeFSNode> a(app->lookupChild(folder.get(), "a"));
    ASSERT_TRUE(a);
    int byName = 0;
    for (auto &r : standin.requests(since))
        byName += r.op == "getFile" && r.arg("filename") && *r.arg("filename") == "a";
    EXPECT_EQ(byName, 1);
    EXPECT_EQ(name(a.get()), "a");
}

/* Nodes held while their records leave the cache, by eviction or by the
 * drive's own changes, read their records again: never the one that left. */
TEST_F(SmallCache, HeldNodesReadTheirRecordsAgainOnceTheyLeftTheCache)
{
    VoRef<IZeFSNode> folder = startOverD();
    ASSERT_TRUE(folder);
    std::vector<VoRef<IZeFSNode>> held;
    {
        VoRef<IZeFSOpenDirectory> dir(app->openDirectory(folder.get()));
        ASSERT_TRUE(dir);
        VoRef<IZeFSNode> n;
        while (dir->next(n.out()) == 0 && n) {
            name(n.get()); /* each record found once while cached */
            held.push_back(std::move(n));
        }
        app->closeDirectory(dir->getHandle());
    }
    ASSERT_EQ(held.size(), 4u);
    EXPECT_LE(core()->flruSize(), 2u);
    /* Every other one is renamed first: its record is replaced then. */
    for (size_t i = 0; i < held.size(); i++) {
        IZeFSNode *n = held[i].get();
        std::string want = name(n);
        if (i % 2) {
            want = "r" + std::to_string(i);
            ASSERT_EQ(app->renameNode(n, want.c_str()), 0);
        }
        SCOPED_TRACE(want);
        char buf[64];
        ZeFSNodeShown shown;
        int len = static_cast<ZeFSNode *>(n)->readShown(buf, sizeof buf, &shown);
        EXPECT_EQ(std::string(buf), want);
        EXPECT_EQ(len, (int)want.size());
        EXPECT_EQ(name(n), want);
        EXPECT_EQ(shown.dir, 0);
        EXPECT_EQ(n->isDirectory(), 0);
        EXPECT_EQ(shown.size, n->getSize());
        EXPECT_EQ(shown.mtime, n->getModifiedTime());
        EXPECT_EQ(shown.ctime, n->getCreationTime());
    }
    std::vector<std::string> want = {name(held[0].get()), name(held[2].get()), "r1", "r3"};
    std::vector<std::string> now = list(folder.get());
    std::sort(want.begin(), want.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, want);
}

/* The file cache bounded in bytes and evicted by whole folders, least
 * recently used first, never a folder while it is being listed. */
namespace {
struct Bounded : ZeFSTest {
    /* A folder of dev1/svc1's root with n files "fNNN"; its file id. */
    std::string folderOf(const std::string &name, int n)
    {
        std::string f = add("svc1", "0", name, 1);
        std::string body = "{\"dev\": \"dev1\", \"svc\": \"svc1\", \"parent\": \"" + f +
                           "\", \"name\": \"f\", \"type\": 0, \"count\": " + std::to_string(n) + "}";
        EXPECT_EQ(standin.control("POST", "/_ctl/tree", body), 200);
        return f;
    }
    /* The ids of a whole listing, each node's name read as a listing's
     * reader does. */
    std::vector<uint64_t> listIds(IZeFSNode *folder)
    {
        std::vector<uint64_t> out;
        VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder));
        if (!d)
            return out;
        VoRef<IZeFSNode> n;
        while (d->next(n.out()) == 0) {
            name(n.get());
            out.push_back(n->getId());
        }
        app->closeDirectory(d->getHandle());
        return out;
    }
    /* Reads the names of the nodes; how many are still in the node table. */
    int alive(const std::vector<uint64_t> &ids)
    {
        int n = 0;
        for (uint64_t id : ids)
            n += VoRef<IZeFSNode>(app->getNodeById(id)) ? 1 : 0;
        return n;
    }
    FakeClock clk;
};
struct BoundedMiB : Bounded {
    void configure() override { props->setString("nodecachemb", "1"); }
    /* Entries in 1 MiB: two folders of `folder` fit, three do not. */
    size_t cap = (size_t)(1 << 20) / ZEFS_CACHE_ENTRY_COST;
    int folder = (int)(cap * 2 / 5);
};
struct BoundedEntries : Bounded {
    void configure() override { props->setString("nodecachesize", "100"); }
};
} // namespace

TEST_F(BoundedMiB, TheOldestFolderGoesWholeAndTheBoundHolds)
{
    folderOf("A", folder);
    folderOf("B", folder);
    folderOf("C", folder);
    startMulti();
    EXPECT_EQ(core()->flruLimit(), cap);
    VoRef<IZeFSNode> a = at("/Photos/A"), b = at("/Photos/B"), c = at("/Photos/C");
    ASSERT_TRUE(a && b && c);
    std::vector<uint64_t> ai = listIds(a.get());
    ASSERT_EQ(ai.size(), (size_t)folder);
    ASSERT_EQ(listIds(b.get()).size(), (size_t)folder);
    EXPECT_EQ(alive(ai), folder);
    ASSERT_EQ(listIds(c.get()).size(), (size_t)folder);
    EXPECT_LE(core()->flruBytes(), (size_t)1 << 20);
    EXPECT_LE(core()->flruSize(), cap);
    /* A went whole, with its nodes; B and C stayed whole. */
    EXPECT_EQ(alive(ai), 0);
    EXPECT_EQ(core()->flruSize(), 2u * folder + 3) << "B's and C's records, and the three folders'";
    int since = lastId();
    EXPECT_EQ(listIds(b.get()).size(), (size_t)folder);
    EXPECT_EQ(listIds(c.get()).size(), (size_t)folder);
    EXPECT_EQ(standin.requests(since).size(), 0u);
    /* A is listed by the service again, in pages, not name by name. */
    EXPECT_EQ(listIds(a.get()).size(), (size_t)folder);
    EXPECT_GE(calls("listFiles", since), 1);
    EXPECT_EQ(calls("getFile", since), 0);
    EXPECT_LE(core()->flruSize(), cap);
}

TEST_F(BoundedEntries, AFolderBeingListedIsNotEvicted)
{
    folderOf("A", 60);
    folderOf("B", 80);
    startMulti();
    VoRef<IZeFSNode> a = at("/Photos/A"), b = at("/Photos/B");
    ASSERT_TRUE(a && b);
    /* Half of A, then the whole of B, which with A's half is over the
     * bound, then the rest of A. */
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(a.get()));
    ASSERT_TRUE(d);
    std::vector<VoRef<IZeFSNode>> firstHalf;
    for (int i = 0; i < 30; i++) {
        VoRef<IZeFSNode> n;
        ASSERT_EQ(d->next(n.out()), 0);
        firstHalf.push_back(std::move(n));
    }
    ASSERT_EQ(listIds(b.get()).size(), 80u);
    EXPECT_LE(core()->flruSize(), 100u);
    int since = lastId();
    for (auto &n : firstHalf)
        name(n.get());
    EXPECT_EQ(calls("getFile", since), 0) << "A's records went while A was listed";
    VoRef<IZeFSNode> n;
    int rest = 0;
    while (d->next(n.out()) == 0)
        rest++;
    EXPECT_EQ(rest, 30);
    app->closeDirectory(d->getHandle());
    d.reset();
    firstHalf.clear();
    EXPECT_LE(core()->flruSize(), 100u);
    /* A is answered again whole from the cache; B, least recently used,
     * made room. */
    since = lastId();
    EXPECT_EQ(listIds(a.get()).size(), 60u);
    EXPECT_EQ(standin.requests(since).size(), 0u);
}

TEST_F(BoundedEntries, AFolderLongerThanTheCacheIsListedAgainInPagesNotRecordByRecord)
{
    /* Its own records do not all stay: a listing answered from its kept
     * children would fetch the lost ones one by one. */
    folderOf("Long", 150);
    startMulti();
    VoRef<IZeFSNode> dir = at("/Photos/Long");
    ASSERT_TRUE(dir);
    std::vector<std::string> first = list(dir.get());
    ASSERT_EQ(first.size(), 150u);
    EXPECT_LE(core()->flruSize(), 100u);
    int since = lastId();
    EXPECT_EQ(list(dir.get()), first);
    EXPECT_GE(calls("listFiles", since), 1);
    EXPECT_LE(calls("getFile", since), 1) << "the folder's own record at most";
}

TEST_F(Bounded, AFolderOfMoreThanAHundredThousandEntriesIsAnsweredAgainFromTheCache)
{
    /* Whatever its length, a folder whose records the cache holds is
     * listed again without the service while its listing is fresh. */
    const int n = 100100;
    folderOf("Huge", n);
    startMulti();
    VoRef<IZeFSNode> huge = at("/Photos/Huge");
    ASSERT_TRUE(huge);
    ASSERT_GE(core()->flruLimit(), (size_t)n + 2);
    std::vector<uint64_t> first = listIds(huge.get());
    ASSERT_EQ(first.size(), (size_t)n);
    int since = lastId();
    EXPECT_EQ(listIds(huge.get()), first);
    EXPECT_EQ(standin.requests(since).size(), 0u);
}

TEST_F(Bounded, AnOldListingOfALongFolderTakesARequestPerHundredEntries)
{
    /* Once a listing is no longer fresh (a long folder's cold listing and
     * whatever came after it may well take that long), the folder is asked
     * again, for what other clients changed meanwhile: in large pages, and
     * over the nodes it already has. */
    const int n = 3000;
    std::string f = folderOf("Big", n);
    startMulti();
    VoRef<IZeFSNode> big = at("/Photos/Big");
    ASSERT_TRUE(big);
    std::vector<uint64_t> first = listIds(big.get());
    ASSERT_EQ(first.size(), (size_t)n);
    add("svc1", f, "zz-late");
    clk.advance(ZEFS_LISTING_FRESH_MS + 1);
    int since = lastId();
    std::vector<uint64_t> again = listIds(big.get());
    ASSERT_EQ(again.size(), (size_t)n + 1);
    VoRef<IZeFSNode> late(app->getNodeById(again.back()));
    ASSERT_TRUE(late);
    EXPECT_EQ(name(late.get()), "zz-late");
    again.pop_back();
    EXPECT_EQ(again, first);
    EXPECT_LE(calls("listFiles", since), n / 100);
    EXPECT_EQ(calls("getFile", since), 0);
}
