#include "vfs/vovfs_rpcsi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/brthread.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

struct SvcInfoCacheTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(standin.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(&pool, nullptr, -1, 64), 0);
        ASSERT_EQ(vovfsrpcsi__create(&cache, pool, standin.url("/svc/api").c_str(), "tok-1"), 0);
    }
    void TearDown() override
    {
        if (cache) {
            cache->clear();
            cache->dnref();
        }
        vo__release(pool);
    }
    int getServiceCalls()
    {
        int n = 0;
        for (auto &r : standin.requests())
            n += r.op == "getService";
        return n;
    }
    Standin standin;
    IVoHTTPConnPool *pool = nullptr;
    IVoVFSRPCSvcInfoCache *cache = nullptr;
};

} // namespace

TEST_F(SvcInfoCacheTest, FetchesOnceCaseInsensitivelyAndAgainAfterThirtyMinutes)
{
    FakeClock clock;
    IVoVFSRPCSvcInfo *a = cache->lookup("dev1", "svc2");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getString("name"), "Backup");
    EXPECT_EQ(a->getString("nothing"), nullptr);
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(*reqs[0].arg("valtoken"), "tok-1");
    EXPECT_EQ(*reqs[0].arg("deviceid"), "dev1");
    EXPECT_EQ(*reqs[0].arg("serviceid"), "svc2");

    IVoVFSRPCSvcInfo *b = cache->lookup("DEV1", "Svc2");
    EXPECT_EQ(a, b);
    EXPECT_EQ(getServiceCalls(), 1);
    b->dnref();

    clock.advance(VOVFSRPCSI_MAX_AGE_MS);
    b = cache->lookup("dev1", "svc2");
    EXPECT_EQ(getServiceCalls(), 1); /* exactly the limit: still fresh */
    b->dnref();
    clock.advance(1);
    b = cache->lookup("dev1", "svc2");
    EXPECT_EQ(getServiceCalls(), 2);
    b->dnref();

    /* The record a reader took survives a later fetch that replaces it. */
    IVoMap *rec = nullptr;
    ASSERT_EQ(a->getRecord(&rec), 0);
    standin.soap(R"({"op": "getService", "result": {"service": {"name": "Renamed"}}})");
    clock.advance(VOVFSRPCSI_MAX_AGE_MS + 1);
    b = cache->lookup("dev1", "svc2");
    EXPECT_STREQ(b->getString("name"), "Renamed");
    EXPECT_STREQ(rec->getString("name"), "Backup");
    rec->dnref();
    b->dnref();
    a->dnref();
}

TEST_F(SvcInfoCacheTest, FailedFetchKeepsTheOldRecordAndCountsAsAFetch)
{
    FakeClock clock;
    IVoVFSRPCSvcInfo *e = cache->lookup("nodev", "nosvc"); /* 802 fault */
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getString("apiurl"), nullptr);
    int t = -1;
    void *v = nullptr;
    EXPECT_EQ(e->get("apiurl", &t, &v), BRERR_FAULT);
    IVoIter *it = nullptr;
    EXPECT_EQ(e->iterate(&it), BRERR_FAULT);
    e->dnref();
    e = cache->lookup("nodev", "nosvc");
    EXPECT_EQ(getServiceCalls(), 1);
    e->dnref();

    IVoVFSRPCSvcInfo *good = cache->lookup("dev1", "svc1");
    ASSERT_NE(good, nullptr);
    EXPECT_STREQ(good->getString("version"), "3.2.0.1");
    standin.set(R"({"status": 500, "status_body": "down"})");
    clock.advance(VOVFSRPCSI_MAX_AGE_MS + 1);
    IVoVFSRPCSvcInfo *again = cache->lookup("dev1", "svc1");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->getString("version"), "3.2.0.1");
    again->dnref();
    good->dnref();
}

TEST_F(SvcInfoCacheTest, PutCountsAsAFetch)
{
    FakeClock clock;
    VoMap *rec = nullptr;
    ASSERT_EQ(VoMap__new(&rec, nullptr, 256, 256, nullptr), 0);
    rec->setString("apiurl", "http://127.0.0.1:1/x/api", 0);
    ASSERT_EQ(cache->put("d9", "s9", rec), 0);
    rec->dnref();
    clock.advance(29 * 60 * 1000);
    IVoVFSRPCSvcInfo *e = cache->lookup("D9", "S9");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->getString("apiurl"), "http://127.0.0.1:1/x/api");
    EXPECT_EQ(getServiceCalls(), 0);
    e->dnref();
    EXPECT_EQ(cache->put(nullptr, "s", rec), BRERR_INVAL);
}

TEST_F(SvcInfoCacheTest, LookupDuringAnotherThreadsSlowFetchGivesUp)
{
    standin.rule(R"({"method": "POST", "times": 1, "set": {"delay_ms": 3000}})");
    IVoVFSRPCSvcInfo *slow = nullptr;
    std::thread t([&] { slow = cache->lookup("dev1", "svc1"); });
    /* Wait until the fetch is under way. */
    for (int i = 0; i < 200 && standin.record().accepts < 1; i++)
        brtime__sleep(10);
    LogCapture log;
    int64_t t0 = brtime__getTicks();
    IVoVFSRPCSvcInfo *e = cache->lookup("dev1", "svc1");
    int64_t took = brtime__getTicks() - t0;
    EXPECT_EQ(e, nullptr);
    if (e)
        e->dnref();
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 2900);
    EXPECT_TRUE(log.contains("[dev1][svc1] Service didn't update in time!"));
    t.join();
    ASSERT_NE(slow, nullptr);
    EXPECT_STREQ(slow->getString("name"), "Photos");
    slow->dnref();
}
