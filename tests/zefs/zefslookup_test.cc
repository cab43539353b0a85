/* The core's lookups telling "does not exist" from "could not be asked":
 * only the service's own "no such name" answers BRERR_NOENT and is kept as
 * a negative entry; every other failure answers its own code and leaves
 * nothing behind, so the next lookup asks the service again. The lookups
 * here come apart in time (the fake clock), so that each asks about its
 * own name rather than forming a run that lists the folder. */
#include <gtest/gtest.h>

#include <string>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Lookup : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        startMulti();
        ASSERT_EQ(app->resolvePath("/Photos/Docs", folder.out()), 0);
    }
    void TearDown() override
    {
        folder.reset();
        ZeFSTest::TearDown();
    }
    /* The next lookup is no part of a run with the one before. */
    void apart() { clk.advance(ZEFS_MISS_RUN_GAP_MS); }
    FakeClock clk;
    std::string docs;
    VoRef<IZeFSNode> folder;
};

} // namespace

TEST_F(Lookup, OnlyTheServicesNoSuchNameIsRememberedAsMissing)
{
    struct Case {
        const char *name;
        bool exists;      /* in the service's tree */
        const char *soap; /* a canned answer for one call, or "" */
        const char *rule; /* switches for the next call, or "" */
        bool missing;     /* the service said "no such name" */
    } cases[] = {
        {"absent.txt", false, "", "", true}, /* 809 from the tree */
        {"gone.txt", true, R"({"op": "getFile", "times": 1, "fault": {"errorCode": "804"}})", "",
         true},
        {"fault.txt", true, R"({"op": "getFile", "times": 1, "fault": {"errorCode": "500"}})", "",
         false},
        {"busy.txt", true, "", R"({"method": "POST", "set": {"status": 503}})", false},
        {"cut.txt", true, "", R"({"method": "POST", "set": {"drop_at": 0, "reset": true}})",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists)
            add("svc1", docs, c.name);
        if (*c.soap) {
            ASSERT_EQ(standin.soap(c.soap), 0);
        }
        if (*c.rule) {
            ASSERT_EQ(standin.rule(c.rule), 0);
        }
        VoRef<IZeFSNode> n;
        apart();
        int rc = app->findChild(folder.get(), c.name, n.out());
        EXPECT_FALSE(n);
        if (c.missing)
            EXPECT_EQ(rc, BRERR_NOENT);
        else
            EXPECT_TRUE(rc < 0 && rc != BRERR_NOENT) << rc;
        /* The path form answers the same, and the old form still NULL. */
        int since = lastId();
        std::string path = "/Photos/Docs/" + std::string(c.name);
        apart();
        if (c.missing) {
            EXPECT_EQ(app->resolvePath(path.c_str(), n.out()), BRERR_NOENT);
            EXPECT_FALSE(at(path.c_str()));
            EXPECT_EQ(calls("getFile", since), 0); /* remembered */
        } else {
            /* Nothing remembered: the service is asked again and answers. */
            ASSERT_EQ(app->resolvePath(path.c_str(), n.out()), 0);
            EXPECT_EQ(name(n.get()), c.name);
            EXPECT_EQ(calls("getFile", since), 1);
        }
    }
}

TEST_F(Lookup, AReplacingMoveThatCannotAskForItsTargetIsRefused)
{
    /* The service holds both names; the core has not looked up the target
     * yet, so the move must ask for it, and the service fails to answer. */
    add("svc1", docs, "source.txt");
    add("svc1", docs, "target.txt");
    VoRef<IZeFSNode> src;
    ASSERT_EQ(app->findChild(folder.get(), "source.txt", src.out()), 0);
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "times": 1, "fault": {"errorCode": "500"}})"), 0);
    apart();
    int since = lastId();
    int rc = app->moveNode(src.get(), nullptr, "target.txt", 1);
    EXPECT_TRUE(rc < 0 && rc != BRERR_NOENT) << rc;
    /* Not taken for "no target": no plain move was asked for. */
    EXPECT_EQ(calls("moveFile", since), 0);
    VoRef<IZeFSNode> target;
    EXPECT_EQ(app->findChild(folder.get(), "target.txt", target.out()), 0);
    EXPECT_EQ(app->findChild(folder.get(), "source.txt", src.out()), 0);
}

TEST_F(Lookup, ARunOfNamesIsAnsweredByOneListingOrStillByLookUps)
{
    const int n = 6;
    for (int i = 0; i < n; i++)
        add("svc1", docs, "run" + std::to_string(i) + ".txt");
    struct Case {
        const char *what;
        const char *soap; /* for every listing, or "" */
        int listings, lookups;
    } cases[] = {
        {"listed", "", 1, ZEFS_MISS_RUN - 1},
        {"the listing fails", R"({"op": "listFiles", "times": -1, "status": 500,
                                  "fault": {"errorCode": "500"}})",
         1, n},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Out of the last case's run and past its listing. */
        clk.advance(ZEFS_NCACHE_TTL_MS + ZEFS_LISTING_FRESH_MS);
        if (*c.soap) {
            ASSERT_EQ(standin.soap(c.soap), 0);
        }
        int since = lastId();
        for (int i = 0; i < n; i++) {
            VoRef<IZeFSNode> f;
            std::string name = "run" + std::to_string(i) + ".txt";
            EXPECT_EQ(app->findChild(folder.get(), name.c_str(), f.out()), 0) << name;
        }
        /* A name the folder does not hold: absent, by the listing or by
         * the service's own answer. */
        VoRef<IZeFSNode> none;
        EXPECT_EQ(app->findChild(folder.get(), "none.txt", none.out()), BRERR_NOENT);
        int listings = 0, lookups = 0;
        for (auto &r : standin.requests(since)) {
            if (r.op == "listFiles" && r.arg("offset") && *r.arg("offset") == "0")
                listings++;
            if (r.op == "getFile" && r.arg("filename") && *r.arg("filename") != "none.txt")
                lookups++;
        }
        EXPECT_EQ(listings, c.listings);
        EXPECT_EQ(lookups, c.lookups);
        standin.soap(R"({"op": "listFiles", "times": 0})");
    }
}
