#include <gtest/gtest.h>

#include <string>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Cache : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        startMulti();
        folder = app->nodeByPath("/Photos/Docs");
        ASSERT_NE(folder, nullptr);
    }
    void TearDown() override
    {
        vo__release(folder);
        ZeFSTest::TearDown();
    }
    IZeFSNode *look(const char *n) { return app->lookupChild(folder, n); }
    FakeClock clk;
    std::string docs;
    IZeFSNode *folder = nullptr;
};

} // namespace

TEST_F(Cache, ListedNamesAnswerInAnyCaseWithoutTheService)
{
    add("svc1", docs, "photos");
    ASSERT_EQ(list(folder), std::vector<std::string>{"photos"});
    int since = lastId();
    IZeFSNode *a = look("Photos");
    IZeFSNode *b = look("photos");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(standin.requests(since).size(), 0u);
    a->dnref();
    b->dnref();
}

TEST_F(Cache, MissingNamesFollowTheListingAndNegativeEntryRules)
{
    list(folder);
    int since = lastId();
    /* Listed 0 s ago: the name does not exist, the service is not asked. */
    EXPECT_EQ(look("nope"), nullptr);
    EXPECT_EQ(calls("getFile", since), 0);
    clk.advance(40000);
    EXPECT_EQ(look("nope"), nullptr);
    EXPECT_EQ(calls("getFile", since), 1);
    /* The negative entry answers now. */
    EXPECT_EQ(look("nope"), nullptr);
    EXPECT_EQ(calls("getFile", since), 1);
    /* ... until it is older than 60 s. */
    clk.advance(61000);
    EXPECT_EQ(look("nope"), nullptr);
    EXPECT_EQ(calls("getFile", since), 2);
    /* A negative entry gives way to a created name. */
    IZeFSNode *made = app->createNode(folder, "nope", 0);
    ASSERT_NE(made, nullptr);
    int after = lastId();
    IZeFSNode *found = look("nope");
    EXPECT_EQ(found, made);
    EXPECT_EQ(standin.requests(after).size(), 0u);
    vo__release(found);
    made->dnref();
    /* Permanent entries never expire. */
    clk.advance(500000);
    IZeFSNode *team = app->nodeByPath("/Team Folders");
    ASSERT_NE(team, nullptr);
    EXPECT_EQ(team->getId(), 2u);
    team->dnref();
}

TEST_F(Cache, TransportFailuresAreNotRememberedAsMissingNames)
{
    add("svc1", docs, "there");
    standin.rule(R"({"method": "POST", "times": 2, "set": {"drop_at": 0}})");
    IZeFSNode *n = look("there");
    vo__release(n);
    n = look("there");
    vo__release(n);
    n = look("there");
    EXPECT_NE(n, nullptr);
    vo__release(n);
}

TEST_F(Cache, NamesSharingTheirFirst32BytesKeepTheirOwnNodes)
{
    std::string stem(32, 'p');
    add("svc1", docs, stem + "-one");
    add("svc1", docs, stem + "-two");
    IZeFSNode *one = look((stem + "-one").c_str());
    IZeFSNode *two = look((stem + "-two").c_str());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    int since = lastId();
    for (int i = 0; i < 3; i++) {
        IZeFSNode *a = look((stem + "-one").c_str());
        IZeFSNode *b = look((stem + "-TWO").c_str());
        EXPECT_EQ(a, one);
        EXPECT_EQ(b, two);
        vo__release(a);
        vo__release(b);
    }
    EXPECT_EQ(calls("getFile", since), 0);
    EXPECT_EQ(name(one), stem + "-one");
    one->dnref();
    two->dnref();
}

TEST_F(Cache, DeletedNodesAreStaleAndTheServiceIsAskedAgain)
{
    IZeFSNode *n = app->createNode(folder, "gone.txt", 0);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(app->deleteNode(n), 0);
    int since = lastId();
    EXPECT_EQ(look("gone.txt"), nullptr);
    EXPECT_EQ(calls("getFile", since), 1);
    n->dnref();
}

TEST_F(Cache, RecordsAreServedFromTheCache)
{
    IZeFSNode *n = app->createNode(folder, "r.txt", 0);
    ASSERT_NE(n, nullptr);
    int since = lastId();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(name(n), "r.txt");
        EXPECT_EQ(n->getSize(), 0);
    }
    EXPECT_EQ(standin.requests(since).size(), 0u);
    n->dnref();
}

namespace {
struct SmallCache : ZeFSTest {
    void configure() override { props->setString("nodecachesize", "2"); }
    FakeClock clk;
};
} // namespace

TEST_F(SmallCache, EvictedRecordsTakeTheirNamesWithThem)
{
    std::string d = add("svc1", "0", "D", 1);
    for (const char *n : {"a", "b", "c", "d"})
        add("svc1", d, n);
    startMulti();
    IZeFSNode *folder = app->nodeByPath("/Photos/D");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(list(folder).size(), 4u);
    EXPECT_LE(core()->flruSize(), 2u);
    clk.advance(31000); /* past the listing rule */
    int since = lastId();
    IZeFSNode *a = app->lookupChild(folder, "a");
    ASSERT_NE(a, nullptr);
    int byName = 0;
    for (auto &r : standin.requests(since))
        byName += r.op == "getFile" && r.arg("filename") && *r.arg("filename") == "a";
    EXPECT_EQ(byName, 1);
    EXPECT_EQ(name(a), "a");
    a->dnref();
    folder->dnref();
}
