/* The core's listings and its name cache around failures: a listing that
 * fails is reported and proves nothing, unusable records are skipped, and
 * a folder's listing answers for missing names only while the cache still
 * holds every name it gave. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/zefs/zefsfixture.h"

namespace {

struct Tree : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
    }
    void TearDown() override
    {
        folder.reset();
        ZeFSTest::TearDown();
    }
    void open()
    {
        startMulti();
        folder = at("/Photos/Docs");
        ASSERT_TRUE(folder);
    }
    /* Whether the name is found under the folder, and how many lookups by
     * name that cost the service. */
    bool found(const std::string &n, int *asked)
    {
        int since = lastId();
        VoRef<IZeFSNode> c(app->lookupChild(folder.get(), n.c_str()));
        *asked = calls("getFile", since);
        return bool(c);
    }
    FakeClock clk;
    std::string docs;
    VoRef<IZeFSNode> folder;
};

} // namespace

TEST_F(Tree, AFailedListingIsReportedAndProvesNoNameMissing)
{
    for (int i = 0; i < 60; i++)
        add("svc1", docs, "f" + std::to_string(100 + i));
    open();
    /* The second page fails (it is asked for as soon as the first tells
     * that more is left): the listing says so instead of ending. */
    standin.soap(R"({"op": "listFiles", "after": 1, "status": 500,
                     "fault": {"errorCode": "901", "errorDescription": "busy"}})");
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
    ASSERT_TRUE(d);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(d->next(nullptr), 0) << i;
    int rc = d->next(nullptr);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, BRERR_RANGE);
    int asked = 0;
    EXPECT_TRUE(found("f155", &asked));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(found("absent", &asked));
    EXPECT_EQ(asked, 1);

    /* Once the service answers again, the listing goes on where it stopped,
     * and its end marks the folder as listed. */
    standin.soap(R"({"op": "listFiles", "times": 0})");
    int rest = 0;
    while ((rc = d->next(nullptr)) == 0)
        rest++;
    EXPECT_EQ(rc, BRERR_RANGE);
    EXPECT_EQ(rest, 10);
    EXPECT_FALSE(found("also-absent", &asked));
    EXPECT_EQ(asked, 0);
    app->closeDirectory(d->getHandle());
}

TEST_F(Tree, UnusableRecordsAreSkippedAndTheRestListed)
{
    open();
    struct Case {
        const char *what;
        const char *record;
    } cases[] = {
        {"no file id", R"({"filename": "noid"})"},
        {"an empty file id", R"({"fileid": "", "filename": "emptyid"})"},
        {"a file id longer than a key holds",
         R"({"fileid": "1234567890123456789012345678901234567890", "filename": "longid"})"},
        {"no name", R"({"fileid": "299"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string records = std::string(R"({"fileid": "201", "filename": "a"}, )") + c.record +
                              R"(, {"fileid": "203", "filename": "c"})";
        standin.soap(R"({"op": "listFiles", "times": 1, "result": {"count": "0", "files": {"file": [)" +
                     records + "]}}}");
        EXPECT_EQ(list(folder.get()), (std::vector<std::string>{"a", "c"}));
    }
}

namespace {
struct SmallTree : Tree {
    void configure() override { props->setString("nodecachesize", "4"); }
};
} // namespace

TEST_F(SmallTree, AListingLargerThanTheFileCacheStillFindsItsNames)
{
    for (int i = 0; i < 10; i++)
        add("svc1", docs, "n" + std::to_string(i));
    open();
    ASSERT_EQ(list(folder.get()).size(), 10u);
    /* The first records were evicted while the listing ran: their names are
     * asked of the service, not answered "missing" from the listing. */
    for (int i = 0; i < 10; i++) {
        int asked = 0;
        EXPECT_TRUE(found("n" + std::to_string(i), &asked)) << i;
    }
}

TEST_F(Tree, AMovedFoldersChildrenAreFoundUnderItsNewName)
{
    open();
    VoRef<IZeFSNode> a(app->createNode(folder.get(), "A", 1));
    ASSERT_TRUE(a);
    VoRef<IZeFSNode> f(app->createNode(a.get(), "f", 0));
    ASSERT_TRUE(f);
    EXPECT_EQ(list(a.get()), std::vector<std::string>{"f"});
    ASSERT_EQ(app->renameNode(a.get(), "B"), 0);
    EXPECT_EQ(at("/Photos/Docs/B/f").get(), f.get());
    EXPECT_FALSE(at("/Photos/Docs/A/f"));
    /* Listed again, the folder answers for missing names once more. */
    EXPECT_EQ(list(a.get()), std::vector<std::string>{"f"});
    int since = lastId();
    EXPECT_FALSE(VoRef<IZeFSNode>(app->lookupChild(a.get(), "none")));
    EXPECT_EQ(calls("getFile", since), 0);
}
