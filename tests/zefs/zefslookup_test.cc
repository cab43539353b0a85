/* The core's lookups telling "does not exist" from "could not be asked":
 * only the service's own "no such name" answers BRERR_NOENT and is kept as
 * a negative entry; every other failure answers its own code and leaves
 * nothing behind, so the next lookup asks the service again. The lookups
 * here come apart in time (the fake clock), so that each asks about its
 * own name rather than forming a run that lists the folder. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    /* Kept connections to the service beyond those a run's first look-up
     * leaves, as a drive that has worked a while holds: an early listing
     * is begun only over such spare ones. */
    void spareConnections()
    {
        IVoHTTPConnPool *pool = zefsapp__pool();
        ASSERT_TRUE(pool);
        std::vector<BRHTTPConnection *> held;
        for (const std::string &u : {standin.url("/svc/api"), standin.tlsUrl("/svc/api")}) {
            for (int i = 0; i <= ZEFS_EARLY_PAGES; i++) {
                BRHTTPConnection *c = nullptr;
                ASSERT_EQ(pool->getConnectionForURL(u.c_str(), &c), 0);
                held.push_back(c);
            }
            for (BRHTTPConnection *c : held)
                pool->releaseConnectionForURL(u.c_str(), c);
            held.clear();
        }
    }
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

TEST_F(Lookup, TheFirstNameOfARunAsksForTheListingWithoutWaitingForIt)
{
    const int n = 120; /* three pages */
    for (int i = 0; i < n; i++)
        add("svc1", docs, "n" + std::to_string(1000 + i));
    apart();
    spareConnections();
    int since = lastId();
    /* The first look-up is answered; every call after it is held. */
    ASSERT_EQ(standin.rule(R"({"method": "POST", "times": 1})"), 0);
    ASSERT_EQ(standin.rule(R"({"method": "POST", "times": -1, "set": {"hold": true}})"), 0);
    VoRef<IZeFSNode> f;
    ASSERT_EQ(app->findChild(folder.get(), "n1007", f.out()), 0);
    char name[64];
    f->getName(name, sizeof name);
    EXPECT_STREQ(name, "n1007");
    /* The listing's first two pages are in flight together. */
    ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == 2; }));
    ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
    standin.control("POST", "/_ctl/release", "");
    /* The run's next names: its listing, read through, answers them all. */
    for (int i = 0; i < n; i++) {
        std::string want = "n" + std::to_string(1000 + i);
        ASSERT_EQ(app->findChild(folder.get(), want.c_str(), f.out()), 0) << want;
        f->getName(name, sizeof name);
        ASSERT_EQ(want, name);
    }
    VoRef<IZeFSNode> none;
    EXPECT_EQ(app->findChild(folder.get(), "none.txt", none.out()), BRERR_NOENT);
    std::vector<std::string> lookups, offsets;
    for (auto &r : standin.requests(since)) {
        if (r.op == "getFile" && r.arg("filename"))
            lookups.push_back(*r.arg("filename"));
        if (r.op == "listFiles" && r.arg("offset"))
            offsets.push_back(*r.arg("offset"));
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(lookups, (std::vector<std::string>{"n1007", "none.txt"}));
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "100", "50"}));
}

TEST_F(Lookup, ANameAskedAloneCostsNoMoreThanTheFirstPages)
{
    /* One name of a large folder, then nothing more of that folder within
     * a run's gap: the early pages are never read on, and a later name
     * there is a look-up of its own again. */
    const int n = 600;
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": ")" + docs +
                                  R"(", "name": "e", "count": )" + std::to_string(n) + "}"),
              200);
    apart();
    spareConnections();
    int since = lastId();
    VoRef<IZeFSNode> f;
    ASSERT_EQ(app->findChild(folder.get(), "e300", f.out()), 0);
    char name[64];
    f->getName(name, sizeof name);
    EXPECT_STREQ(name, "e300");
    ASSERT_TRUE(waitUntil([&] { return calls("listFiles", since) == 2; }));
    apart();
    ASSERT_EQ(app->findChild(folder.get(), "e301", f.out()), 0);
    apart();
    EXPECT_EQ(app->findChild(folder.get(), "e9999", f.out()), BRERR_NOENT);
    release(); /* every call the app made has ended */
    EXPECT_EQ(calls("getFile", since), 3);
    EXPECT_EQ(calls("listFiles", since), 6); /* two pages at each run's first name */
}

TEST_F(Lookup, AChangeBeforeTheRunsNextNameDropsTheEarlyPages)
{
    /* The early pages were answered before the drive deleted a child: read
     * then, they would bring the deleted name back. */
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": ")" + docs +
                                  R"(", "name": "g", "count": 60})"),
              200);
    VoRef<IZeFSNode> gone;
    ASSERT_EQ(app->findChild(folder.get(), "g010", gone.out()), 0);
    apart();
    spareConnections();
    int since = lastId();
    VoRef<IZeFSNode> f;
    ASSERT_EQ(app->findChild(folder.get(), "g000", f.out()), 0);
    ASSERT_TRUE(waitUntil([&] { return calls("listFiles", since) == 2; }));
    ASSERT_EQ(app->deleteNode(gone.get()), 0);
    gone.reset();
    ASSERT_EQ(app->findChild(folder.get(), "g001", f.out()), 0);
    char name[64];
    f->getName(name, sizeof name);
    EXPECT_STREQ(name, "g001");
    EXPECT_EQ(app->findChild(folder.get(), "g010", gone.out()), BRERR_NOENT);
}
