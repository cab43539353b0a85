/* Small PUTs of a VOHTTPSTREAM_MODE_SMALLPUT stream: held until they end,
 * then one request whose body does not wait for "100 Continue"; a PUT that
 * grows past the hold, or a write elsewhere, still stores every byte in
 * order; the service's refusal reaches the sync that sent it. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/vohttpstream.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *KEY = "dev1/svc1/77";

std::string bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 5 + seed) % 26);
    return s;
}

struct SmallPut : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(s.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 5000, 64), 0);
    }
    VoRef<IVoHTTPStream> open()
    {
        VoRef<IVoHTTPStream> st;
        std::string url = s.url("/svc/files/") + KEY;
        EXPECT_EQ(VoHTTPStream__newFromText(st.out(), pool.get(), url.c_str(), 0,
                                            VOHTTPSTREAM_MODE_LINEAR | VOHTTPSTREAM_MODE_SMALLPUT,
                                            nullptr),
                  0);
        return st;
    }
    std::vector<StandinRequest> puts()
    {
        std::vector<StandinRequest> out;
        for (auto &r : s.requests())
            if (r.method == "PUT")
                out.push_back(r);
        return out;
    }
    Standin s;
    VoRef<IVoHTTPConnPool> pool;
};

} // namespace

TEST_F(SmallPut, WritesEndingWithinTheHoldAreOnePut)
{
    const size_t cap = VOHTTPSTREAM_SMALL_PUT_MAX;
    struct Case {
        const char *what;
        std::vector<std::pair<size_t, size_t>> writes; /* offset, length */
        size_t puts;
    } cases[] = {
        {"one small write", {{0, 8192}}, 1},
        {"writes that fill the hold", {{0, 4096}, {4096, cap - 4096}}, 1},
        {"writes that grow past it", {{0, 4096}, {4096, cap}, {4096 + cap, 100}}, 1},
        {"a first write larger than it", {{0, cap + 1}}, 1},
        {"a write elsewhere", {{0, 100}, {5000, 100}}, 2},
        {"nothing written", {}, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(s.putFile(KEY, ""), 0);
        s.clear();
        VoRef<IVoHTTPStream> st = open();
        std::string want;
        char seed = 0;
        for (auto &w : c.writes) {
            std::string b = bytes(w.second, seed++);
            EXPECT_EQ(st->pwrite(b.data(), (unsigned)b.size(), (int64_t)w.first), (int)b.size())
                << c.what;
            if (want.size() < w.first)
                want.resize(w.first, '\0');
            want.replace(w.first, b.size(), b);
        }
        /* Nothing small went before the sync. */
        if (c.writes.size() == 1 && c.writes[0].second <= cap) {
            EXPECT_EQ(puts().size(), 0u) << c.what;
        }
        EXPECT_EQ(st->sync(), 0) << c.what;
        EXPECT_EQ(st->close(), 0) << c.what;
        auto p = puts();
        EXPECT_EQ(p.size(), c.puts) << c.what;
        for (auto &r : p) {
            EXPECT_TRUE(r.complete) << c.what;
            ASSERT_NE(r.header("Expect"), nullptr) << c.what;
        }
        std::string stored;
        ASSERT_EQ(s.getFile(KEY, &stored), 200);
        if (c.what == std::string("a write elsewhere")) {
            /* The ranged PUT left the bytes between as the service has them. */
            EXPECT_EQ(stored.substr(0, 100), want.substr(0, 100)) << c.what;
            EXPECT_EQ(stored.substr(5000), want.substr(5000)) << c.what;
        } else {
            EXPECT_TRUE(stored == want) << c.what << ": " << stored.size() << " bytes";
        }
    }
}

TEST_F(SmallPut, TheBodyDoesNotWaitForContinue)
{
    /* The peer reads the whole request before it answers anything: a
     * client that waited for "100 Continue" would wait for ever. The
     * second peer answers the interim reply late, as servers may. */
    RawPeer peer;
    ASSERT_EQ(peer.start(R"([[{"recv": "request"},
                               {"send": "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
                               {"wait_close": true}],
                              [{"recv": "request"},
                               {"send": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
                               {"wait_close": true}]])"),
              0);
    std::string u = "http://127.0.0.1:" + std::to_string(peer.port()) + "/files/a/b/c";
    for (int i = 0; i < 2; i++) {
        VoRef<IVoHTTPStream> st;
        ASSERT_EQ(VoHTTPStream__newFromText(st.out(), nullptr, u.c_str(), 0,
                                            VOHTTPSTREAM_MODE_SMALLPUT, nullptr),
                  0);
        EXPECT_EQ(st->pwrite("small body", 10, 0), 10);
        EXPECT_EQ(st->close(), 0) << i;
    }
}

TEST_F(SmallPut, ARefusalReachesTheSyncThatSentIt)
{
    struct Case {
        const char *rule;
        int rc;
    } cases[] = {
        {R"({"method": "PUT", "times": 1, "set": {"status": 500}})", BRERR_IO},
        {R"({"method": "PUT", "times": 1, "set": {"status": 507}})", BRERR_NOSPACE},
        /* Refused in place of the interim reply, or the reply lost: how
         * the closed connection shows varies, but as a failure. */
        {R"({"method": "PUT", "times": 1, "set": {"expect_status": 403}})", 0},
        {R"({"method": "PUT", "times": 1, "set": {"drop_at": 0}})", 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(s.putFile(KEY, "old"), 0);
        ASSERT_EQ(s.rule(c.rule), 0);
        VoRef<IVoHTTPStream> st = open();
        EXPECT_EQ(st->pwrite("new", 3, 0), 3) << c.rule;
        int rc = st->sync();
        if (c.rc)
            EXPECT_EQ(rc, c.rc) << c.rule;
        else
            EXPECT_LT(rc, 0) << c.rule;
        /* Reported once; the stream goes on. */
        EXPECT_EQ(st->sync(), 0) << c.rule;
        EXPECT_EQ(st->pwrite("again", 5, 0), 5) << c.rule;
        EXPECT_EQ(st->close(), 0) << c.rule;
        std::string stored;
        ASSERT_EQ(s.getFile(KEY, &stored), 200);
        EXPECT_EQ(stored, "again") << c.rule;
        s.control("POST", "/_ctl/clear_rules", "");
    }
}
