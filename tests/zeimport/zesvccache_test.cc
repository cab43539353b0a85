/*
 * Tests the service cache by pointing it at a Standin server that answers SOAP calls from canned
 * replies queued with soap() (JSON with op, result, fault, status and times) and records each
 * request with its arguments. Each test queues replies, signs in with zesvccache__setUser, runs
 * updateAll, tick, updateService or the background thread started with ZESVCCACHE_START_THREAD,
 * and then checks the entries, the requests sent and the log lines. SvcCacheCentralTest adds a TLS
 * listener, a global properties object naming the central service through svcurlsecure, and a fake
 * VFS root whose local device delivers online and offline events. Every TearDown shuts the cache
 * down, clears its URL and checks that the token never reached the log.
 */
#include "client/zeimport/zesvccache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "core/voproperties.h"
#include "core/voproperties_posix.h"
#include "net/brhttp_ssl.h"
#include "net/vorpcgeneric.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "vfs/voroot.h"

namespace {

// TearDown fails any test in which this token shows up in a log line.
const char *kToken = "tok-SECRET-4711";

/* The text of a string the caller hands over (its reference is taken). */
std::string text(IVoStr *str)
{
    // The VoRef takes over the reference, so the string is released on return; a null string or
    // null text gives "<null>".
    VoRef<IVoStr> s(str);
    return s && s->text() ? s->text() : "<null>";
}

/* The text of a URL the caller hands over (its reference is taken). */
std::string urlText(IVoURL *url)
{
    VoRef<IVoURL> u(url);
    if (!u)
        return "<null>";
    char buf[512];
    // The formatted URL must fit in 512 bytes; the tests' URLs are well below that.
    u->format(buf, sizeof buf);
    return buf;
}

/* A listServices answer of the given service records (JSON objects). */
std::string services(const std::string &items)
{
    // Wraps comma-separated service records in the JSON form of a listServices answer that soap()
    // takes.
    return R"({"op": "listServices", "result": {"services": {"service": [)" + items + "]}}}";
}

std::string svc(const std::string &dev, const std::string &id, const std::string &type,
                const std::string &extra)
{
    // extra is appended as it stands, so it must start with a comma; svc("d", "a", "t", "") gives
    // {"deviceid": "d", "serviceid": "a", "type": "t", "name": "N-a"}.
    return R"({"deviceid": ")" + dev + R"(", "serviceid": ")" + id + R"(", "type": ")" + type +
           R"(", "name": "N-)" + id + "\"" + extra + "}";
}

bool waitFor(const std::function<bool()> &cond, int ms = 60000) /* only a hang reaches it */
{
    // ms / 10 tries 10 ms apart, then one last check after the loop.
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        brtime__sleep(10);
    }
    return cond();
}

bool anyLineHas(LogCapture &log, const std::string &needle)
{
    for (const std::string &l : log.lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

class SvcCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a running Standin and the cache aimed at its /svc/api path.
        ASSERT_EQ(s_.start(), 0);
        ASSERT_EQ(zesvccache__setServiceURL(s_.url("/svc/api").c_str()), 0);
        // A default empty listAlbums answer, so updateAll's second call succeeds unless a test
        // replaces it or resets the Standin.
        s_.soap(R"({"op": "listAlbums", "result": {"albums": ""}})");
    }
    void TearDown() override
    {
        // Shutdown and clearing the URL leave no thread, entries or address behind for the next
        // test.
        zesvccache__shutdown();
        zesvccache__setServiceURL(nullptr);
        /* The token must never have reached a log line. */
        EXPECT_FALSE(anyLineHas(log_, kToken));
    }
    std::vector<StandinRequest> ops(const std::string &op)
    {
        // Only the recorded requests whose SOAP operation matches op, in arrival order.
        std::vector<StandinRequest> out;
        for (const StandinRequest &r : s_.requests())
            if (r.op == op)
                out.push_back(r);
        return out;
    }

    LogCapture log_;
    Standin s_;
};

// parseSpace takes the free figure of "free/total": null gives ZESVCCACHE_SPACE_UNKNOWN, while a
// missing slash, a non-number on either side, an empty text or a value too large for int64 gives
// -1. A negative free figure such as -5 is passed through.
TEST(SvcCacheSpace, ParsesFreeOfFreeSlashTotal)
{
    struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {nullptr, ZESVCCACHE_SPACE_UNKNOWN},
        {"2048/8192", 2048},
        {"0/10", 0},
        {"-5/10", -5},
        {"1073741824", -1},
        {"abc", -1},
        {"", -1},
        {"12/x", -1},
        {"/12", -1},
        {"99999999999999999999/1", -1},
        {"1/99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zesvccache__parseSpace(c.text), c.want) << (c.text ? c.text : "NULL");
}

TEST_F(SvcCacheTest, ListServicesAndSharedAlbumsFillTheCache)
{
    // Service a has every field; b has an empty apiurl; pc has type xze:qbpc and is not cached.
    // The shared album root has an odd type and unparsable space and is cached anyway.
    s_.soap(services(svc("dev1", "a", "xze:plugfs", R"(, "space": "2048/8192", "version": "3.2.0.1", "apiurl": "http://host.invalid:81/svc/api")") +
                     "," + svc("dev1", "b", "xze:plugfs:x", R"(, "apiurl": "")") + "," +
                     svc("dev1", "pc", "xze:qbpc", R"(, "space": "1/2")")));
    s_.soap(R"({"op": "listAlbums", "result": {"albums": {"album": [
        {"name": "Album", "root": {"deviceid": "dev9", "serviceid": "alb1", "type": "odd",
                                   "name": "Shared", "space": "junk"}}]}}})");
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);

    // Three entries: dev1:a, dev1:b and the album root dev9:alb1.
    EXPECT_EQ(zesvccache__count(), 3);
    EXPECT_EQ(zesvccache__getFreeSpace("dev1", "a"), 2048);
    // No space field gives ZESVCCACHE_SPACE_UNKNOWN, while an unknown entry or unparsable space
    // gives -1.
    EXPECT_EQ(zesvccache__getFreeSpace("dev1", "b"), ZESVCCACHE_SPACE_UNKNOWN);
    EXPECT_EQ(zesvccache__getFreeSpace("dev9", "alb1"), -1);
    EXPECT_EQ(zesvccache__getFreeSpace("dev1", "pc"), -1); /* not cached */
    EXPECT_EQ(text(zesvccache__getName("dev1", "a")), "N-a");
    EXPECT_EQ(text(zesvccache__getName("dev9", "alb1")), "Shared");
    EXPECT_EQ(text(zesvccache__getVersion("dev1", "a")), "3.2.0.1");
    EXPECT_EQ(zesvccache__getVersion("dev1", "b"), nullptr);
    EXPECT_EQ(zesvccache__getName("dev1", "pc"), nullptr);
    EXPECT_EQ(urlText(zesvccache__getApiURL("dev1", "a")), "http://host.invalid:81/svc/api");
    // An empty apiurl falls back to the URL the cache was given.
    EXPECT_EQ(urlText(zesvccache__getApiURL("dev1", "b")), s_.url("/svc/api"));
    EXPECT_EQ(zesvccache__getApiURL("nope", "a"), nullptr);
    // The valtoken is returned as a new string reference, which text releases.
    EXPECT_EQ(text(zesvccache__getValtoken()), kToken);

    auto ls = ops("listServices");
    ASSERT_EQ(ls.size(), 1u);
    // listServices carries the signed-in token as its valtoken argument.
    ASSERT_TRUE(ls[0].arg("valtoken"));
    EXPECT_EQ(*ls[0].arg("valtoken"), kToken);
    auto la = ops("listAlbums");
    ASSERT_EQ(la.size(), 1u);
    // Album roots are asked for with shared set to "1".
    ASSERT_TRUE(la[0].arg("shared"));
    EXPECT_EQ(*la[0].arg("shared"), "1");
    // The announcement shows the raw space text, not the parsed figure.
    EXPECT_TRUE(log_.contains("  -- NEW SERVICE: [dev1:a] [xze:plugfs] 'N-a' @ http://host.invalid:81/svc/api [2048/8192]\n"));
    EXPECT_TRUE(anyLineHas(log_, "  -- NEW ALBUM ROOT: [dev9:alb1] 'Shared' @ "));

    /* A second update refreshes without announcing the nodes again. */
    log_.clear();
    ASSERT_EQ(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 3);
    // Known nodes are refreshed quietly; only new ones are logged.
    EXPECT_FALSE(anyLineHas(log_, "NEW SERVICE"));
}

TEST_F(SvcCacheTest, ConsumeSpaceCountsDownToZero)
{
    // Free figures 3000, 0, unparsable and 10000 set up the counting-down cases.
    s_.soap(services(svc("d", "s3000", "xze:plugfs", R"(, "space": "3000/9000")") + "," +
                     svc("d", "s0", "xze:plugfs", R"(, "space": "0/9000")") + "," +
                     svc("d", "sbad", "xze:plugfs", R"(, "space": "bad")") + "," +
                     svc("d", "s10k", "xze:plugfs", R"(, "space": "10000/90000")")));
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    struct {
        const char *svc;
        uint32_t bytes;
        int64_t want;
    } cases[] = {{"s3000", 5000, 0}, {"s0", 5000, 0}, {"sbad", 5000, -1}, {"s10k", 4000, 6000},
                 {"s10k", 6000, 0}, {"unknown", 1, -1}};
    for (const auto &c : cases) {
        // In every listed case, reduced, clamped or not found, the call returns BRERR_UNSPECIFIED.
        EXPECT_EQ(zesvccache__consumeSpace("d", c.svc, c.bytes), BRERR_UNSPECIFIED);
        EXPECT_EQ(zesvccache__getFreeSpace("d", c.svc), c.want) << c.svc;
    }
    /* A refresh brings the service's own figure back. */
    ASSERT_EQ(zesvccache__updateAll(), 0);
    // The refresh replaces the consumed count with the figure the service sends.
    EXPECT_EQ(zesvccache__getFreeSpace("d", "s3000"), 3000);
}

TEST_F(SvcCacheTest, EntriesExpireFortyFiveMinutesAfterTheirLastRefresh)
{
    FakeClock clock;
    s_.soap(services(svc("d", "a", "xze:plugfs", "") + "," + svc("d", "b", "xze:plugfs", "")));
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    ASSERT_EQ(zesvccache__count(), 2);

    /* From now on only "a" is listed. */
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    // 44 minutes on, b is no longer listed but is not yet stale, so both remain.
    clock.advance(44 * 60000);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 2);
    EXPECT_FALSE(anyLineHas(log_, "EXPIRING"));

    clock.advance(2 * 60000); /* "b" last refreshed 46 minutes ago */
    // At 46 minutes b expires; a was refreshed by this same update and stays.
    ASSERT_EQ(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 1);
    EXPECT_EQ(zesvccache__getFreeSpace("d", "b"), -1);
    EXPECT_NE(zesvccache__getFreeSpace("d", "a"), -1);
    EXPECT_TRUE(log_.contains("  -- EXPIRING STALE SERVICE: [d:b]\n"));

    /* Exactly 45 minutes is not yet stale. */
    clock.advance(45 * 60000);
    s_.soap(services(""));
    ASSERT_EQ(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 1);
    clock.advance(1);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 0);
}

TEST_F(SvcCacheTest, TickRefreshesEveryFifteenMinutesAndRetriesFailures)
{
    FakeClock clock;
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    /* Signed out: nothing to do. */
    ASSERT_EQ(zesvccache__tick(), 0);
    EXPECT_TRUE(ops("listServices").empty());

    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    // No update has succeeded yet, so the first tick after sign-in is due at once (call 1) and the
    // next one is not.
    ASSERT_EQ(zesvccache__tick(), 0); /* no update has succeeded yet: due now */
    EXPECT_EQ(ops("listServices").size(), 1u);
    ASSERT_EQ(zesvccache__tick(), 0);
    clock.advance(ZESVCCACHE_REFRESH_MS - 1);
    ASSERT_EQ(zesvccache__tick(), 0);
    EXPECT_EQ(ops("listServices").size(), 1u);
    clock.advance(1);
    // Due again exactly ZESVCCACHE_REFRESH_MS after the last success (call 2).
    ASSERT_EQ(zesvccache__tick(), 0);
    EXPECT_EQ(ops("listServices").size(), 2u);

    /* A failing update does not move the time of the last one: every tick
     * tries again until one succeeds. */
    clock.advance(ZESVCCACHE_REFRESH_MS);
    // The fault answers the next two listServices calls, after which the earlier services answer
    // applies again.
    s_.soap(R"({"op": "listServices", "status": 500, "times": 2,
               "fault": {"errorCode": "608", "errorDescription": "Try later"}})");
    EXPECT_EQ(zesvccache__tick(), BRERR_FAULT);
    EXPECT_EQ(zesvccache__tick(), BRERR_FAULT);
    EXPECT_EQ(zesvccache__tick(), 0);
    EXPECT_EQ(zesvccache__tick(), 0);
    // Calls counted: two regular ones, two failing ticks, then one success; the fourth tick sends
    // nothing because that success has just happened, giving 5.
    EXPECT_EQ(ops("listServices").size(), 5u);
    EXPECT_TRUE(log_.contains("FAILED listServices RPC: 608 Try later\n"));
}

TEST_F(SvcCacheTest, FailedCallsLeaveTheCacheAsItWas)
{
    s_.soap(services(svc("d", "a", "xze:plugfs", R"(, "space": "5/6")")));
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);

    // A fault with HTTP status 200 still counts as a fault.
    s_.soap(R"({"op": "listServices", "status": 200,
               "fault": {"errorCode": "606", "errorDescription": "Not authorized"}})");
    EXPECT_EQ(zesvccache__updateAll(), BRERR_FAULT);
    EXPECT_TRUE(log_.contains("FAILED listServices RPC: 606 Not authorized\n"));
    EXPECT_EQ(zesvccache__getFreeSpace("d", "a"), 5);
    // The failed listServices stopped the second update before listAlbums, so only the first
    // update's request is recorded.
    EXPECT_TRUE(ops("listAlbums").size() == 1u); /* only the first update got there */

    /* listAlbums failing after listServices worked keeps the services. */
    s_.reset();
    zesvccache__flush();
    s_.soap(services(svc("d", "b", "xze:plugfs", "")));
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    EXPECT_EQ(zesvccache__updateAll(), BRERR_FAULT); /* listAlbums: not implemented */
    EXPECT_TRUE(log_.contains("FAILED listAlbums RPC: 602 Not implemented\n"));
    // The listServices result is kept even though the update as a whole returns BRERR_FAULT.
    EXPECT_EQ(zesvccache__count(), 1);

    /* A reply that is no SOAP at all, and a service that cannot be reached. */
    s_.soap(R"({"op": "listServices", "status": 200, "raw_body": "<<garbage"})");
    // An unparsable body gives some negative error and leaves the cache untouched.
    EXPECT_LT(zesvccache__updateAll(), 0);
    EXPECT_EQ(zesvccache__count(), 1);
    // The same port with the Standin stopped, so the connection itself fails.
    int port = s_.port();
    s_.stop();
    ASSERT_EQ(zesvccache__setServiceURL(("http://127.0.0.1:" + std::to_string(port) + "/svc/api").c_str()), 0);
    int rc = zesvccache__updateAll();
    EXPECT_LT(rc, 0);
    // A transport failure is negative but distinct from BRERR_FAULT, and its code appears in the
    // log line.
    EXPECT_NE(rc, BRERR_FAULT);
    EXPECT_TRUE(anyLineHas(log_, "FAILED listServices RPC Client Error: " + std::to_string(rc)));
    EXPECT_EQ(zesvccache__count(), 1);
}

TEST_F(SvcCacheTest, UserChangeEmptiesTheCache)
{
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    // Setting the same token again neither flushes nor logs a user change.
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0); /* same token: nothing changes */
    EXPECT_EQ(zesvccache__count(), 1);
    EXPECT_FALSE(anyLineHas(log_, "USER CHANGE"));

    // A different token without a flush in between empties the cache and logs the compensation.
    ASSERT_EQ(zesvccache__setUser("other-token", 0), 0);
    EXPECT_TRUE(log_.contains("USER CHANGE WITHOUT FLUSH!  Compensating\n"));
    EXPECT_EQ(zesvccache__count(), 0);
    EXPECT_EQ(text(zesvccache__getValtoken()), "other-token");

    ASSERT_EQ(zesvccache__setUser(nullptr, 0), 0);
    EXPECT_EQ(zesvccache__getValtoken(), nullptr);
    // With no token updateAll refuses with BRERR_BADSTATE and sends nothing.
    EXPECT_EQ(zesvccache__updateAll(), BRERR_BADSTATE);
    EXPECT_TRUE(log_.contains("Skipping Update - Not logged in...\n"));

    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    // flush clears the entries and the token alike.
    ASSERT_EQ(zesvccache__flush(), 0);
    EXPECT_EQ(zesvccache__count(), 0);
    EXPECT_EQ(zesvccache__getValtoken(), nullptr);
}

TEST_F(SvcCacheTest, UpdateServiceRefreshesOneService)
{
    // Refused before sign-in.
    ASSERT_EQ(zesvccache__updateService("dev1", "svc1"), BRERR_BADSTATE);
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    /* The stand-in's built-in getService: 8 GiB free of 16 GiB. */
    ASSERT_EQ(zesvccache__updateService("dev1", "svc1"), 0);
    EXPECT_EQ(zesvccache__count(), 1);
    EXPECT_EQ(text(zesvccache__getName("dev1", "svc1")), "Photos");
    // 8ll << 30 is 8 GiB, the free figure of the built-in answer.
    EXPECT_EQ(zesvccache__getFreeSpace("dev1", "svc1"), 8ll << 30);
    auto gs = ops("getService");
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(*gs[0].arg("deviceid"), "dev1");
    EXPECT_EQ(*gs[0].arg("serviceid"), "svc1");
    // An unknown service gives BRERR_FAULT and leaves the existing entry alone.
    EXPECT_EQ(zesvccache__updateService("dev1", "nosuch"), BRERR_FAULT);
    EXPECT_TRUE(log_.contains("FAILED listServices RPC: 802 No such service\n"));
    EXPECT_EQ(zesvccache__count(), 1);
}

/* A reply that arrives after the user changed is dropped, not filed under
 * the new user. */
TEST_F(SvcCacheTest, ReplyForAnEarlierUserIsDiscarded)
{
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    // Holds every listServices reply back 700 ms, leaving time for the user to change mid-call.
    s_.rule(R"({"contains": "listServices", "set": {"delay_ms": 700}})");
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    std::thread t([] { zesvccache__updateAll(); });
    // The update is under way once this line is logged; the user changes while its reply is still
    // delayed.
    ASSERT_TRUE(waitFor([&] { return log_.contains("Updating Service Cache...\n"); }));
    ASSERT_EQ(zesvccache__setUser("next-user", 0), 0);
    t.join();
    // No entries: the late reply belonged to the earlier token.
    EXPECT_EQ(zesvccache__count(), 0);
    EXPECT_EQ(text(zesvccache__getValtoken()), "next-user");
}

TEST_F(SvcCacheTest, ThreadUpdatesAtSignInAndEndsAtShutdown)
{
    s_.soap(services(svc("d", "a", "xze:plugfs", "") + "," + svc("d", "b", "xze:plugfs", "")));
    // ZESVCCACHE_START_THREAD starts the background thread, which updates straight after sign-in.
    ASSERT_EQ(zesvccache__setUser(kToken, ZESVCCACHE_START_THREAD), 0);
    EXPECT_TRUE(waitFor([] { return zesvccache__count() == 2; }));
    // Shutdown ends the thread and flushes, so the count and token are empty afterwards.
    ASSERT_EQ(zesvccache__shutdown(), 0);
    EXPECT_TRUE(log_.contains("Thread Starting\n"));
    EXPECT_TRUE(log_.contains("Thread Exiting\n"));
    EXPECT_TRUE(log_.contains("Flushing cache...\n"));
    EXPECT_EQ(zesvccache__count(), 0);
    EXPECT_EQ(zesvccache__getValtoken(), nullptr);
}

/* The index of the first log line holding `needle`, or -1. */
int lineOf(LogCapture &log, const std::string &needle)
{
    // Index into one snapshot of the lines, so indexes from separate calls can be compared to
    // check order.
    std::vector<std::string> lines = log.lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(needle) != std::string::npos)
            return (int)i;
    return -1;
}

TEST_F(SvcCacheTest, ShutdownCancelsTheCallInFlight)
{
    /* The service takes the call and never answers. */
    ASSERT_EQ(s_.rule(R"({"method": "POST", "set": {"hold": true}})"), 0);
    ASSERT_EQ(zesvccache__setUser(kToken, ZESVCCACHE_START_THREAD), 0);
    ASSERT_TRUE(waitFor([&] { return s_.heldReplies() == 1; }));
    // The request is in flight when shutdown starts.
    ASSERT_EQ(zesvccache__shutdown(), 0);
    /* The end cancelled the call instead of waiting for the reply (still
     * held) or the call's time-out; the thread then ended. */
    EXPECT_EQ(s_.heldReplies(), 1);
    // Order required: cancelling is logged first, then the call fails with BRERR_CANCELED, then
    // the thread exits; "left to end by itself" must not appear.
    int cancelling = lineOf(log_, "Cancelling the thread's service calls");
    int failed = lineOf(log_, "FAILED listServices RPC Client Error: " +
                                  std::to_string(BRERR_CANCELED) + " ");
    int exiting = lineOf(log_, "Thread Exiting");
    EXPECT_GE(cancelling, 0);
    EXPECT_GT(failed, cancelling);
    EXPECT_GT(exiting, failed);
    EXPECT_EQ(lineOf(log_, "left to end by itself"), -1);
    /* A new start calls the service again. */
    EXPECT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    ASSERT_EQ(zesvccache__setUser(kToken, ZESVCCACHE_START_THREAD), 0);
    EXPECT_TRUE(waitFor([] { return zesvccache__count() == 1; }));
}

TEST_F(SvcCacheTest, ConcurrentReadersDuringUpdates)
{
    std::string items;
    // 20 services s0..s19, each with room to consume from.
    for (int i = 0; i < 20; i++)
        items += (i ? "," : "") + svc("d", "s" + std::to_string(i), "xze:plugfs",
                                      R"(, "space": "100000/200000", "version": "1.2")");
    s_.soap(services(items));
    ASSERT_EQ(zesvccache__setUser(kToken, ZESVCCACHE_START_THREAD), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&, r] {
            int i = 0;
            while (!stop) {
                std::string id = "s" + std::to_string(i++ % 20);
                if (zesvccache__getFreeSpace("d", id.c_str()) >= 0)
                    seen++;
                zesvccache__consumeSpace("d", id.c_str(), 10);
                text(zesvccache__getName("d", id.c_str()));
                text(zesvccache__getVersion("d", id.c_str()));
                VoRef<IVoURL> u(zesvccache__getApiURL("d", id.c_str()));
                // Reader 0 sets the same token again every 50th round, as extra traffic from
                // another thread during the updates.
                if (r == 0 && i % 50 == 0)
                    zesvccache__setUser(kToken, 0); /* posts another update */
            }
        });
    for (int i = 0; i < 5; i++)
        EXPECT_LE(zesvccache__updateAll(), 0);
    // After a flush and a fresh sign-in, one final update must succeed and restore all 20 entries.
    zesvccache__flush();
    zesvccache__setUser(kToken, 0);
    EXPECT_EQ(zesvccache__updateAll(), 0);
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(zesvccache__count(), 20);
}

/* The central service over TLS, and the local device's online events. */
class SvcCacheCentralTest : public SvcCacheTest {
protected:
    static void SetUpTestSuite()
    {
        // The CA and server files live in one directory for the whole suite; the client trusts
        // ca.pem.
        dir_ = new (std::nothrow) TempDir();
        ASSERT_NE(dir_, nullptr);
        ASSERT_EQ(Standin::makeTestCA(dir_->path()), 0);
        ASSERT_EQ(brhttp_ssl__init(dir_->file("ca.pem").c_str(), nullptr), 0);
    }
    static void TearDownTestSuite()
    {
        brhttp_ssl__cleanup();
        delete dir_;
        dir_ = nullptr;
    }
    // Replaces the base SetUp rather than calling it, so the Standin starts with the server
    // certificate and key.
    void SetUp() override
    {
        Standin::Options o;
        o.cert = dir_->file("server.pem");
        o.key = dir_->file("server.key");
        ASSERT_EQ(s_.start(o), 0);
        ASSERT_EQ(zesvccache__setServiceURL(s_.url("/svc/api").c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "result": {"albums": ""}})");
        // Each test gets its own properties file in conf_, made global so the cache finds
        // svcurlsecure there.
        ASSERT_EQ(VoPropertiesPOSIX__new(props_.out(), conf_.file("q.conf").c_str(), 0, nullptr), 0);
        /* Named as plain HTTP on purpose: the cache must go over TLS. */
        std::string central = "http://127.0.0.1:" + std::to_string(s_.tlsPort()) + "/svc/xconnect";
        ASSERT_EQ(props_->setString("svcurlsecure", central.c_str()), 0);
        VoProperties__setGlobal(props_.get());
    }
    void TearDown() override
    {
        // The base TearDown runs while the properties are still global; they are cleared
        // afterwards.
        SvcCacheTest::TearDown();
        VoProperties__setGlobal(nullptr);
        props_.reset();
    }
    static TempDir *dir_;
    TempDir conf_;
    VoRef<VoProperties> props_;
};
TempDir *SvcCacheCentralTest::dir_;

TEST_F(SvcCacheCentralTest, RetrievesTheTokenOverTLS)
{
    s_.soap(R"({"op": "getOwnerAuth", "result": {"valtoken": "tok-SECRET-4711"}})");
    // getOwnerAuth goes over TLS with no arguments, and the returned token is kept.
    ASSERT_EQ(zesvccache__retrieveValtoken(), 0);
    EXPECT_EQ(text(zesvccache__getValtoken()), kToken);
    auto r = ops("getOwnerAuth");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].tls);
    EXPECT_TRUE(r[0].args.empty());
    /* With a token kept nothing is asked. */
    ASSERT_EQ(zesvccache__retrieveValtoken(), 0);
    EXPECT_EQ(ops("getOwnerAuth").size(), 1u);
}

TEST_F(SvcCacheCentralTest, ServiceFaultsComeBackNegated)
{
    s_.soap(R"({"op": "getOwnerAuth", "status": 500,
               "fault": {"errorCode": "801", "errorDescription": "No such device"}})");
    // Fault code 801 comes back as -VOSVC_ERR_NO_SUCH_DEVICE.
    EXPECT_EQ(zesvccache__retrieveValtoken(), -VOSVC_ERR_NO_SUCH_DEVICE);
    s_.soap(R"({"op": "getOwnerAuth", "result": {"valtoken": ""}})");
    // An empty valtoken is a success that leaves no token.
    EXPECT_EQ(zesvccache__retrieveValtoken(), 0);
    EXPECT_EQ(zesvccache__getValtoken(), nullptr);
}

TEST_F(SvcCacheCentralTest, TheEndDoesNotWaitOnATLSHandshakeWithASilentPeer)
{
    /* A peer that takes the connection and never answers (a secure address
     * set to the wrong port can be one). */
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    // Bound to a loopback port of 0, so the system picks the port that getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(peer, (sockaddr *)&a, sizeof a), 0);
    // The peer listens but never accepts or answers, so the TLS handshake never completes.
    ASSERT_EQ(listen(peer, 4), 0);
    ASSERT_EQ(getsockname(peer, (sockaddr *)&a, &len), 0);
    std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/svc/xconnect";
    ASSERT_EQ(props_->setString("svcurlsecure", silent.c_str()), 0);
    // With no token, the thread's first step is to fetch one from the silent peer.
    ASSERT_EQ(zesvccache__setUser(nullptr, ZESVCCACHE_START_THREAD), 0);
    /* The call is under way once the client connects. */
    ASSERT_TRUE(waitFor([&] { return log_.contains("Connecting to 'https://127.0.0.1:"); }));
    // Shutdown must cancel the handshake rather than wait for it or time out.
    ASSERT_EQ(zesvccache__shutdown(), 0);
    int cancelling = lineOf(log_, "Cancelling the thread's service calls");
    EXPECT_GE(cancelling, 0);
    EXPECT_GT(lineOf(log_, "Thread Exiting"), cancelling);
    EXPECT_EQ(lineOf(log_, "left to end by itself"), -1);
    /* Neither a time-out nor the fetch's failure lines: the fetch was cancelled. */
    EXPECT_EQ(lineOf(log_, "THIS WILL NEVER RECOVER"), -1);
    EXPECT_EQ(lineOf(log_, "Timeout"), -1);
    close(peer);
}

// Keeps the listener the cache registers, so the test can deliver service events to it.
class FakeDevice final : public IVoServiceEventSource {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int addServiceEventListener(IVoServiceEventListener *l) override
    {
        listener = VoRef<IVoServiceEventListener>::retain(l);
        return 0;
    }
    ~FakeDevice() = default;
    VoRef<IVoServiceEventListener> listener;
};

class FakeRoot final : public IVoVFSRoot {
public:
    VOOBJ_REFCOUNT_IMPL();
    // Answers IVoVFSRoot and IVoObj with an extra reference, and BRERR_NOENT for anything else.
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOVFSROOT && iid != VOTYPE_IID_IVOOBJ)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoVFSRoot *>(this);
        return 0;
    }
    // Hands out a retained reference to the same fake device every time.
    int getLocalDevice(IVoServiceEventSource **out) override
    {
        *out = vo__retain(dev.get());
        return 0;
    }
    ~FakeRoot() = default;
    VoRef<FakeDevice> dev{new (std::nothrow) FakeDevice()};
};

TEST_F(SvcCacheCentralTest, WaitsForTheLocalDeviceThenSignsIn)
{
    VoRef<FakeRoot> root(new (std::nothrow) FakeRoot());
    ASSERT_TRUE(root && root->dev);
    // The cache finds the local device through this root.
    ASSERT_EQ(voroot__set(root.get()), 0);
    // The first getOwnerAuth fails with 801, so the thread waits for the device to go online.
    s_.soap(R"({"op": "getOwnerAuth", "status": 500, "times": 1,
               "fault": {"errorCode": "801", "errorDescription": "No such device"}})");
    s_.soap(services(svc("d", "a", "xze:plugfs", "")));
    ASSERT_EQ(zesvccache__setUser(nullptr, ZESVCCACHE_START_THREAD), 0);
    // The listener is registered before setUser returns.
    ASSERT_TRUE(root->dev->listener);
    EXPECT_TRUE(waitFor([&] { return log_.contains("Waiting for plug to go online...\n"); }));
    EXPECT_EQ(zesvccache__count(), 0);

    /* The canned fault is used up; the next ask brings a token. */
    s_.soap(R"({"op": "getOwnerAuth", "result": {"valtoken": "tok-SECRET-4711"}})");
    // The online event makes the thread ask again; this time a token arrives, then the services.
    root->dev->listener->serviceEvent(nullptr, nullptr, ZESVCCACHE_SERVICE_ONLINE);
    EXPECT_EQ(zesvccache__isOnline(), 1);
    EXPECT_TRUE(waitFor([&] { return zesvccache__count() == 1; }));
    EXPECT_TRUE(log_.contains("Plug went online\n"));
    // The log shows the token as <token>, never its text.
    EXPECT_TRUE(anyLineHas(log_, "Retrieved valtoken from central service: <token>"));
    // The offline event clears the online state.
    root->dev->listener->serviceEvent(nullptr, nullptr, ZESVCCACHE_SERVICE_OFFLINE);
    EXPECT_EQ(zesvccache__isOnline(), 0);
    zesvccache__shutdown();
    voroot__set(nullptr);
}

} // namespace
