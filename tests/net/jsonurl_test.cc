/* JSON over HTTP against the service stand-in (a GET and a form POST
 * parsed into maps, error statuses, slow replies) and the request-body
 * stream adapter. */
#include "net/jsonurl.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vomemstream.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

VoRef<IVoURL> U(const std::string &text)
{
    VoRef<IVoURL> u;
    EXPECT_EQ(VoURL__new(u.out(), text.c_str()), 0) << text;
    return u;
}

// Runs jsonurl__writeFormEncoded into a growing memory stream and returns the bytes it holds,
// checking that the encoder's returned count matches the stream's length.
std::string encode(const char *text, int length)
{
    VoRef<IVoMemStream> m;
    EXPECT_EQ(VoMemStream__new(m.out(), nullptr, 16,
                               VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    int n = jsonurl__writeFormEncoded(text, length, m.get());
    char *d = nullptr;
    int len = 0;
    m->getBuffer(&d, &len);
    std::string out(d, len);
    EXPECT_EQ(n, len);
    return out;
}

// Letters, digits and ~_-. pass unchanged; every other byte becomes %XX in upper-case hex. A
// length of -1 takes the whole C string, while an explicit length cuts the text, and a NUL still
// ends it, as the "ab\0cd" case expects.
TEST(JsonUrl, FormEncodingTable)
{
    struct Case {
        const char *in;
        int len;
        const char *want;
    } cases[] = {
        {"a b&c", -1, "a%20b%26c"},
        {"~_-.AZaz09", -1, "~_-.AZaz09"},
        {"\xc3\xa9", -1, "%C3%A9"},
        {"=+%/?", -1, "%3D%2B%25%2F%3F"},
        {"abcdef", 3, "abc"},
        {"ab\0cd", 5, "ab"},
        {"", -1, ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(encode(c.in, c.len), c.want) << c.in;
    /* Longer than the encoder's staging buffer. */
    std::string big(5000, ' ');
    std::string want;
    // Each of the 5000 blanks becomes the three bytes %20, so 15000 bytes are expected in all.
    for (int i = 0; i < 5000; i++)
        want += "%20";
    EXPECT_EQ(encode(big.c_str(), -1), want);
}

// TearDown clears the default pool, so a pool set by one test is not used by the next.
struct Json : ::testing::Test {
    void SetUp() override { ASSERT_EQ(s.start(), 0); }
    void TearDown() override { VoHTTPConnPool__setDefault(nullptr); VoDiag__shutdown(); }
    Standin s;
};

TEST_F(Json, GetParsesTheReplyIntoAMapOverThePooledConnection)
{
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    VoRef<IVoURL> url = U(s.url("/json/hello"));
    const char *headers[] = {"X-Test", "1", nullptr};
    // Two rounds through the default pool: the check on reqs[1].conn at the end needs the second
    // GET to reuse the first one's connection.
    for (int round = 0; round < 2; round++) {
        VoRef<VoMap> map;
        ASSERT_EQ(jsonurl__get(map.out(), url.get(), headers), 0);
        ASSERT_TRUE(map);
        EXPECT_STREQ(map->getString("hello"), "world");
        EXPECT_STREQ(map->getString("count"), "3");
        VoRef<VoMap> nested;
        int t = -1;
        // Reads the nested object as a map through the typed get.
        ASSERT_EQ(map->get("nested", &t, (void **)nested.out()), 0);
        EXPECT_STREQ(nested->getString("a"), "b");
    }
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    ASSERT_TRUE(reqs[0].header("X-Test"));
    EXPECT_EQ(reqs[1].conn, reqs[0].conn);
}

TEST_F(Json, ErrorStatusLeavesTheMapUntouched)
{
    VoRef<IVoURL> url = U(s.url("/json/missing"));
    // 0x1 is only compared, never dereferenced: it shows that an error status leaves the
    // out-pointer as the caller set it.
    VoMap *map = (VoMap *)0x1;
    EXPECT_EQ(jsonurl__get(&map, url.get(), nullptr), BRERR_FAULT);
    EXPECT_EQ(map, (VoMap *)0x1);
    /* A reply that is no JSON object gives the reader's error. */
    ASSERT_EQ(s.rule(R"({"path": "/json/hello", "set": {"status": 200, "status_body": "[1, 2]"}})"), 0);
    url = U(s.url("/json/hello"));
    map = nullptr;
    EXPECT_LT(jsonurl__get(&map, url.get(), nullptr), 0);
    EXPECT_EQ(map, nullptr);
}

TEST_F(Json, PostFormSendsTheEncodedPairs)
{
    VoRef<IVoURL> url = U(s.url("/json/echo"));
    // The caller's Content-Type and Content-Length of 99 must be replaced: the request carries
    // exactly one of each, with the form type and the real body length.
    const char *headers[] = {"content-type", "text/plain", "Content-Length", "99", "X-A", "b", nullptr};
    VoRef<VoMap> map;
    // Name and value pairs end at a lone nullptr. A nullptr value, as for "empty", goes out as
    // "empty=".
    ASSERT_EQ(jsonurl__postForm(map.out(), url.get(), headers, "name", "a b&c", "empty", nullptr,
                                "u", "\xc3\xa9", nullptr), 0);
    ASSERT_TRUE(map);
    EXPECT_STREQ(map->getString("name"), "a b&c");
    EXPECT_STREQ(map->getString("empty"), "");
    EXPECT_STREQ(map->getString("u"), "\xc3\xa9");
    EXPECT_STREQ(map->getString("_raw"), "name=a%20b%26c&empty=&u=%C3%A9");
    map.reset();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "name=a%20b%26c&empty=&u=%C3%A9");
    EXPECT_EQ(reqs[0].headerCount("Content-Type"), 1);
    EXPECT_EQ(*reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].headerCount("Content-Length"), 1);
    EXPECT_EQ(*reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
    EXPECT_TRUE(reqs[0].header("X-A"));
}

TEST_F(Json, SlowReplyLogsItsLatencyAsAWarningAndSecretsStayOut)
{
    LogCapture log(BRLOG_INFO);
    // A 1100 ms delay is meant to trigger the level-2 latency line. The password value must appear
    // in no log line at all.
    ASSERT_EQ(s.rule(R"({"path": "/json/echo", "set": {"delay_ms": 1100}})"), 0);
    VoRef<IVoURL> url = U(s.url("/json/echo"));
    VoRef<VoMap> map;
    ASSERT_EQ(jsonurl__postForm(map.out(), url.get(), nullptr, "user", "bob", "password", "hunter2", nullptr), 0);
    map.reset();
    bool warned = false;
    for (auto &l : log.lines()) {
        // rfind with position 0 tests whether the line starts with the prefix.
        if (l.rfind("JSONURL|2|   -- JSONURL Latency:", 0) == 0)
            warned = true;
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    }
    EXPECT_TRUE(warned);
}

TEST_F(Json, RequestStreamAdapter)
{
    BRHTTPConnection *c = nullptr;
    VoRef<IVoURL> url = U(s.url("/json/hello"));
    // Takes a pool connection directly, and gives it back at the end of the test.
    ASSERT_EQ(VoHTTPConnPool__getConnection(url.get(), &c), 0);
    BRHTTPRequest *req = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(c, &req, "POST", "/json/echo", "HTTP/1.1"), 0);
    ASSERT_EQ(BRHTTPRequest__addRequestHeader(req, "Content-Type", "application/json"), 0);
    // The announced length of 9 matches the 9-byte write below.
    ASSERT_EQ(BRHTTPRequest__addRequestHeader(req, "Content-Length", "9"), 0);
    {
        VoBRHTTPReqStrm st(req);
        // The adapter lives on the stack, so its reference counts stay fixed at 1.
        EXPECT_EQ(st.upref(), 1);
        EXPECT_EQ(st.dnref(), 1);
        void *p = nullptr;
        EXPECT_EQ(st.getifc(VOTYPE_IID_IVOSTREAM, &p), 0);
        EXPECT_EQ(p, static_cast<IVoStream *>(&st));
        EXPECT_EQ(st.getifc(VOTYPE_IID_IVOMAP, &p), BRERR_NOENT);
        EXPECT_EQ(st.seek(0, VOSTREAM_SEEK_SET), BRERR_NOTIMPL);
        EXPECT_EQ(st.sync(), 0);
        EXPECT_EQ(st.write("{\"a\": 1}\n", 9), 9);
        // The response header is read only after the whole body has been written.
        ASSERT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
        std::string body;
        char buf[64];
        int r;
        // Reading stops at 0, and a further read after the end must also give 0.
        while ((r = st.read(buf, sizeof buf)) > 0)
            body.append(buf, r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(st.read(buf, sizeof buf), 0);
        EXPECT_NE(body.find("\"a\": 1"), std::string::npos) << body;
        EXPECT_EQ(st.close(), 0);
    }
    // The adapter's scope has closed by now, so the request it wrapped can be destroyed.
    BRHTTPRequest__destroy(req);
    VoHTTPConnPool__releaseConnection(url.get(), c);
}

} // namespace
