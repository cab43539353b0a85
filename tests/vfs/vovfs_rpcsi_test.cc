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
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        ASSERT_EQ(vovfsrpcsi__create(cache.out(), pool.get(), standin.url("/svc/api").c_str(), "tok-1"), 0);
    }
    void TearDown() override
    {
        // cache is null when SetUp stopped at an earlier assertion, so it is checked before
        // clear() is called on it.
        if (cache) {
            cache->clear();
            cache.reset();
        }
        // The pool goes last because the cache was created on it.
        pool.reset();
    }
    int getServiceCalls()
    {
        int n = 0;
        for (auto &r : standin.requests())
            n += r.op == "getService";
        return n;
    }
    Standin standin;
    VoRef<IVoHTTPConnPool> pool;
    VoRef<IVoVFSRPCSvcInfoCache> cache;
};

} // namespace

TEST_F(SvcInfoCacheTest, FetchesOnceCaseInsensitivelyAndAgainAfterThirtyMinutes)
{
    // Created before the first lookup; its advance() calls are what age the cached entries in this
    // test.
    FakeClock clock;
    VoRef<IVoVFSRPCSvcInfo> a(cache->lookup("dev1", "svc2"));
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->getString("name"), "Backup");
    EXPECT_EQ(a->getString("nothing"), nullptr);
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(*reqs[0].arg("valtoken"), "tok-1");
    EXPECT_EQ(*reqs[0].arg("deviceid"), "dev1");
    EXPECT_EQ(*reqs[0].arg("serviceid"), "svc2");

    // Other letter case, same object and no new request: device and service ids are matched
    // case-insensitively.
    VoRef<IVoVFSRPCSvcInfo> b(cache->lookup("DEV1", "Svc2"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(getServiceCalls(), 1);
    b.reset();

    // An entry whose age is exactly the limit is still served. One millisecond more makes the next
    // lookup fetch again, so the count goes from 1 to 2.
    clock.advance(VOVFSRPCSI_MAX_AGE_MS);
    b.reset(cache->lookup("dev1", "svc2"));
    EXPECT_EQ(getServiceCalls(), 1); /* exactly the limit: still fresh */
    b.reset();
    clock.advance(1);
    b.reset(cache->lookup("dev1", "svc2"));
    EXPECT_EQ(getServiceCalls(), 2);
    b.reset();

    /* The record a reader took survives a later fetch that replaces it. */
    VoRef<IVoMap> rec;
    ASSERT_EQ(a->getRecord(rec.out()), 0);
    standin.soap(R"({"op": "getService", "result": {"service": {"name": "Renamed"}}})");
    clock.advance(VOVFSRPCSI_MAX_AGE_MS + 1);
    b.reset(cache->lookup("dev1", "svc2"));
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->getString("name"), "Renamed");
    EXPECT_STREQ(rec->getString("name"), "Backup");
    rec.reset();
    b.reset();
    a.reset();
}

TEST_F(SvcInfoCacheTest, FailedFetchKeepsTheOldRecordAndCountsAsAFetch)
{
    FakeClock clock;
    // A lookup whose fetch failed still returns an entry. Its string getters give null, and get()
    // and iterate() return BRERR_FAULT.
    VoRef<IVoVFSRPCSvcInfo> e(cache->lookup("nodev", "nosvc")); /* 802 fault */
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getString("apiurl"), nullptr);
    int t = -1;
    void *v = nullptr;
    EXPECT_EQ(e->get("apiurl", &t, &v), BRERR_FAULT);
    VoRef<IVoIter> it;
    EXPECT_EQ(e->iterate(it.out()), BRERR_FAULT);
    // Repeating the lookup within the age limit sends no second request, so a failed fetch is
    // cached like a good one.
    e.reset(cache->lookup("nodev", "nosvc"));
    EXPECT_EQ(getServiceCalls(), 1);
    e.reset();

    VoRef<IVoVFSRPCSvcInfo> good(cache->lookup("dev1", "svc1"));
    ASSERT_TRUE(good);
    EXPECT_STREQ(good->getString("version"), "3.2.0.1");
    standin.set(R"({"status": 500, "status_body": "down"})");
    clock.advance(VOVFSRPCSI_MAX_AGE_MS + 1);
    VoRef<IVoVFSRPCSvcInfo> again(cache->lookup("dev1", "svc1"));
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->getString("version"), "3.2.0.1");
    again.reset();
    good.reset();
}

TEST_F(SvcInfoCacheTest, PutCountsAsAFetch)
{
    FakeClock clock;
    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 256, 256, nullptr), 0);
    rec->setString("apiurl", "http://127.0.0.1:1/x/api", 0);
    // put() stores the record without contacting the service.
    ASSERT_EQ(cache->put("d9", "s9", rec.get()), 0);
    clock.advance(29 * 60 * 1000);
    // 29 minutes later an upper-case lookup still gets the put record and no getService was sent,
    // so put stamps the entry as fetched.
    VoRef<IVoVFSRPCSvcInfo> e(cache->lookup("D9", "S9"));
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->getString("apiurl"), "http://127.0.0.1:1/x/api");
    EXPECT_EQ(getServiceCalls(), 0);
    e.reset();
    // A null device id is refused with BRERR_INVAL.
    EXPECT_EQ(cache->put(nullptr, "s", rec.get()), BRERR_INVAL);
}

TEST_F(SvcInfoCacheTest, LookupDuringAnotherThreadsSlowFetchGivesUp)
{
    /* The first fetch's reply is held at the service until the second
     * lookup has given up waiting for it. */
    standin.rule(R"({"method": "POST", "times": 1, "set": {"hold": true}})");
    VoRef<IVoVFSRPCSvcInfo> slow;
    std::thread t([&] { slow.reset(cache->lookup("dev1", "svc1")); });
    bool atService = waitUntil([&] {
        std::string held;
        return standin.control("GET", "/_ctl/held", "", &held) == 200 &&
               held.find("\"held\": 1") != std::string::npos;
    });
    // Release and join before failing, since destroying a still-joinable std::thread calls
    // std::terminate.
    if (!atService) {
        standin.control("POST", "/_ctl/release", "");
        t.join();
        FAIL() << "the fetch never reached the service";
    }
    LogCapture log;
    // Same key while the fetch is held: this lookup returns null and logs that it gave up.
    VoRef<IVoVFSRPCSvcInfo> e(cache->lookup("dev1", "svc1"));
    EXPECT_FALSE(e);
    EXPECT_TRUE(log.contains("[dev1][svc1] Service didn't update in time!"));
    // Releasing the hold lets the first fetch finish with "Photos". Only one getService was sent,
    // so the waiting lookup never issued its own.
    EXPECT_EQ(standin.control("POST", "/_ctl/release", ""), 200);
    t.join();
    ASSERT_TRUE(slow);
    EXPECT_STREQ(slow->getString("name"), "Photos");
    EXPECT_EQ(getServiceCalls(), 1);
}
