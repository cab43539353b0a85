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
    FakeClock clk;
};
} // namespace

TEST_F(SmallCache, EvictedRecordsTakeTheirNamesWithThem)
{
    std::string d = add("svc1", "0", "D", 1);
    for (const char *n : {"a", "b", "c", "d"})
        add("svc1", d, n);
    startMulti();
    VoRef<IZeFSNode> folder = at("/Photos/D");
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
