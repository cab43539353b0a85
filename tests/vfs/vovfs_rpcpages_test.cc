/* A long listing asks for its later pages together, within the cap of
 * pages in flight, hands the records out whole and in order, and fails
 * as a whole when a page it needs fails or its connection drops. */
#include "vfs/vovfs_rpcpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vfs/vovfs_rpcfile.h"
#include "tests/vfs/vfsrpcfixture.h"

namespace {

struct Pages : VFSRPC {
    /* The pages are held back while the test looks at them, longer than the
     * pool's 30 s wait on a loaded machine: this pool waits for as long as
     * only a hang takes. */
    void SetUp() override
    {
        VFSRPC::SetUp();
        if (HasFatalFailure())
            return;
        fs.reset();
        pool.reset();
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 4 * kTestHangMs, 64), 0);
        fs = make("dev1", "svc1");
        ASSERT_TRUE(fs);
    }
    /* A folder of n files "f000"... under the root; the folder record. */
    VoRef<IVoMetadataFile> folder(int n)
    {
        VoRef<IVoMetadataFile> dir = create(nullptr, "big", 1);
        EXPECT_TRUE(dir);
        if (!dir)
            return dir;
        EXPECT_EQ(standin.control("POST", "/_ctl/tree",
                                  std::string(R"({"dev": "dev1", "svc": "svc1", "parent": ")") +
                                      dir->getID() + R"(", "name": "f", "count": )" +
                                      std::to_string(n) + "}"),
                  200);
        standin.clear();
        return dir;
    }
    /* Takes up to `most` records: their names, and the code that ended it
     * (0 when `most` were taken). */
    int take(IVoIter *it, int most, std::vector<std::string> *names)
    {
        for (int i = 0; i < most; i++) {
            int t = -1;
            void *v = nullptr;
            int rc = it->next(&t, &v);
            if (rc < 0)
                return rc;
            VoRef<IVoMetadataFile> f(static_cast<IVoMetadataFile *>(v)); /* next's reference */
            names->push_back(f->getName());
        }
        return 0;
    }
    static std::string name(int i)
    {
        char b[16];
        snprintf(b, sizeof b, "f%03d", i);
        return b;
    }
    std::vector<long long> offsetsAsked()
    {
        std::vector<long long> out;
        for (auto &r : calls("listFiles"))
            out.push_back(std::stoll(*r.arg("offset")));
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace

TEST_F(Pages, LaterPagesAreAskedTogetherWithinTheCap)
{
    /* The first page's count tells what is left: every later page is asked
     * for at once (two round trips in all) while they fit in the cap, and
     * a longer folder slides a window of the cap's size. */
    struct Case {
        int n, firstWave;
    } cases[] = {{1000, 1000 / VOVFSRPC_PAGE - 1}, {3000, VOVFSRPC_PAGES_AHEAD}};
    static_assert(1000 / VOVFSRPC_PAGE - 1 <= VOVFSRPC_PAGES_AHEAD, "1,000 entries in two waves");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        VoRef<IVoMetadataFile> dir = folder(c.n);
        ASSERT_TRUE(dir);
        /* Every page waits until released: the pages in flight at once show. */
        ASSERT_EQ(standin.rule(R"({"method": "POST", "times": -1, "set": {"hold": true}})"), 0);
        VoRef<IVoIter> it;
        ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
        std::vector<std::string> names;
        std::atomic<int> end{1};
        std::thread reader([&] { end = take(it.get(), c.n + 1, &names); });
        ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == 1; }));
        standin.control("POST", "/_ctl/release", "");
        ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == c.firstWave; }));
        EXPECT_EQ((int)calls("listFiles").size(), 1 + c.firstWave);
        /* Released wave by wave, the window slides until every page is
         * asked: never more than the cap in flight. How many pages a wave
         * holds depends on how far the reader has got, not the count. */
        const int pages = (c.n + VOVFSRPC_PAGE - 1) / VOVFSRPC_PAGE;
        auto asked = [&] { return (int)calls("listFiles").size(); };
        while (asked() < pages) {
            standin.control("POST", "/_ctl/release", "");
            ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() > 0 || asked() >= pages; }));
            EXPECT_LE(standin.heldReplies(), VOVFSRPC_PAGES_AHEAD);
        }
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
        standin.control("POST", "/_ctl/release", "");
        reader.join();
        it.reset();
        EXPECT_EQ(end.load(), BRERR_RANGE);
        ASSERT_EQ((int)names.size(), c.n);
        for (int i = 0; i < c.n; i++)
            ASSERT_EQ(names[i], name(i)) << i;
        /* Each page once, none past the end the service's count told. */
        std::vector<long long> want;
        for (int o = 0; o < c.n; o += VOVFSRPC_PAGE)
            want.push_back(o);
        EXPECT_EQ(offsetsAsked(), want);
        dir->deleteMetadata(VOVFS_DELETE_RECURSE);
    }
}

TEST_F(Pages, ABigListingAsksTheLargestPagesPastItsFirst)
{
    /* The first page as any listing's; the later ones of the service's
     * largest size, fewer of them in flight, every name once and in order. */
    const int n = 3000;
    const int cap = VOVFSRPC_AHEAD_RECORDS / VOVFSRPC_PAGE_BIG;
    static_assert(VOVFSRPC_AHEAD_RECORDS / VOVFSRPC_PAGE_BIG >= 2, "two big pages in flight");
    VoRef<IVoMetadataFile> dir = folder(n);
    ASSERT_TRUE(dir);
    ASSERT_EQ(standin.rule(R"({"method": "POST", "times": -1, "set": {"hold": true}})"), 0);
    VoRef<IVoIter> it;
    ASSERT_EQ(dir->iterateChildren(it.out(), VOVFSRPC_ITER_BIG, nullptr, nullptr), 0);
    std::vector<std::string> names;
    std::atomic<int> end{1};
    std::thread reader([&] { end = take(it.get(), n + 1, &names); });
    ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == 1; }));
    standin.control("POST", "/_ctl/release", "");
    ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == cap; }));
    EXPECT_EQ((int)calls("listFiles").size(), 1 + cap);
    ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
    standin.control("POST", "/_ctl/release", "");
    reader.join();
    it.reset();
    EXPECT_EQ(end.load(), BRERR_RANGE);
    ASSERT_EQ((int)names.size(), n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(names[i], name(i)) << i;
    std::vector<long long> want = {0};
    for (int o = VOVFSRPC_PAGE; o < n; o += VOVFSRPC_PAGE_BIG)
        want.push_back(o);
    EXPECT_EQ(offsetsAsked(), want);
    for (auto &r : calls("listFiles")) {
        const int most = std::stoi(*r.arg("offset")) == 0 ? VOVFSRPC_PAGE : VOVFSRPC_PAGE_BIG;
        EXPECT_EQ(*r.arg("maxcount"), std::to_string(most)) << *r.arg("offset");
    }
    dir->deleteMetadata(VOVFS_DELETE_RECURSE);
}

TEST_F(Pages, AWholeListingAsksItsSecondPageWithTheFirst)
{
    /* A caller that lists to the end: the first two pages are in flight at
     * once, whether the folder fills one page or more; the listing is
     * still every name once, in order. */
    struct Case {
        int n;
        std::vector<long long> offsets;
    } cases[] = {{20, {0, 50}}, {120, {0, 50, 100}}};
    for (const Case &c : cases) {
        VoRef<IVoMetadataFile> dir = folder(c.n);
        ASSERT_TRUE(dir);
        ASSERT_EQ(standin.rule(R"({"method": "POST", "times": -1, "set": {"hold": true}})"), 0);
        VoRef<IVoIter> it;
        ASSERT_EQ(dir->iterateChildren(it.out(), VOVFSRPC_ITER_WHOLE, nullptr, nullptr), 0);
        std::vector<std::string> names;
        std::atomic<int> end{1};
        std::thread reader([&] { end = take(it.get(), c.n + 1, &names); });
        EXPECT_TRUE(waitUntil([&] { return standin.heldReplies() == 2; })) << c.n;
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
        standin.control("POST", "/_ctl/release", "");
        reader.join();
        it.reset();
        EXPECT_EQ(end.load(), BRERR_RANGE) << c.n;
        ASSERT_EQ((int)names.size(), c.n);
        for (int i = 0; i < c.n; i++)
            ASSERT_EQ(names[i], name(i)) << c.n;
        EXPECT_EQ(offsetsAsked(), c.offsets) << c.n;
        dir->deleteMetadata(VOVFS_DELETE_RECURSE);
    }
}

TEST_F(Pages, ShortPageOrUnknownCountListsAsPageByPage)
{
    /* Without a count the pages ahead run past the end and are dropped
     * (the listing ends as one asked page by page does: at the first page
     * that is short or empty); a page shorter than asked (the service's own
     * page size) makes the listing go on from what it took. Either way:
     * every name, once, in order. */
    struct Case {
        const char *what;
        const char *set;
        const char *answer;
    } cases[] = {
        {"no count", R"({"omit_count": true})", nullptr},
        {"a short page", R"({"omit_count": false})",
         R"({"op": "listFiles", "times": 1, "result": {"files": {"file": [
            {"fileid": "9001", "filename": "a-first"}]}}})"},
    };
    const int n = 230;
    VoRef<IVoMetadataFile> dir = folder(n);
    ASSERT_TRUE(dir);
    for (const Case &c : cases) {
        ASSERT_EQ(standin.control("POST", "/_ctl/tree", c.set), 200) << c.what;
        if (c.answer) {
            ASSERT_EQ(standin.soap(c.answer), 0);
        }
        standin.clear();
        VoRef<IVoIter> it;
        ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
        std::vector<std::string> names;
        int end = take(it.get(), n + 10, &names);
        if (c.answer)
            EXPECT_EQ(end, BRERR_RANGE);
        else /* the stand-in's empty last page has no "files" */
            EXPECT_EQ(end, BRERR_NOENT);
        it.reset();
        std::vector<std::string> want;
        int from = 0;
        if (c.answer) {
            /* The short first page held one record; the listing went on
             * at offset 1. */
            want.push_back("a-first");
            from = 1;
        }
        for (int i = from; i < n; i++)
            want.push_back(name(i));
        EXPECT_EQ(names, want) << c.what;
    }
}

TEST_F(Pages, AFailedOrDroppedPageFailsTheListing)
{
    const int n = 1000;
    VoRef<IVoMetadataFile> dir = folder(n);
    ASSERT_TRUE(dir);
    struct Case {
        const char *what;
        bool soap;
        const char *fault;
    } cases[] = {
        {"a later page faults", true,
         R"({"op": "listFiles", "times": 1, "after": 4, "status": 500,
             "fault": {"errorCode": "500", "errorDescription": "d", "errorContext": "c"}})"},
        {"connections drop", false, R"({"method": "POST", "times": -1, "set": {"drop_at": 0}})"},
        {"replies break off", false, R"({"method": "POST", "times": -1, "set": {"drop_at": 40}})"},
    };
    for (const Case &c : cases) {
        standin.control("POST", "/_ctl/clear_rules", "");
        /* The first page is held until the fault is set: it arrives whole,
         * and the later pages it makes the listing ask for meet the fault. */
        ASSERT_EQ(standin.rule(R"({"method": "POST", "times": 1, "set": {"hold": true}})"), 0);
        VoRef<IVoIter> it;
        ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr), 0);
        std::vector<std::string> names;
        std::atomic<int> rc{1};
        std::thread reader([&] { rc = take(it.get(), n, &names); });
        ASSERT_TRUE(waitUntil([&] { return standin.heldReplies() == 1; })) << c.what;
        int set = c.soap ? standin.soap(c.fault) : standin.rule(c.fault);
        ASSERT_EQ(set, 0) << c.what;
        standin.control("POST", "/_ctl/release", "");
        reader.join();
        EXPECT_GE((int)names.size(), VOVFSRPC_PAGE) << c.what;
        EXPECT_LT(rc, 0) << c.what;
        EXPECT_NE(rc, BRERR_RANGE) << c.what << ": a partial listing ended as whole";
        EXPECT_LT((int)names.size(), n) << c.what;
        for (size_t i = 0; i < names.size(); i++)
            ASSERT_EQ(names[i], name((int)i)) << c.what;
        it.reset();
    }
    standin.control("POST", "/_ctl/clear_rules", "");
    standin.soap(R"({"op": "listFiles", "times": 0})");
}
