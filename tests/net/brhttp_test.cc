/* The HTTP client over a scripted in-memory transport (exact wire bytes,
 * response framing, keep-alive decisions) and over real local sockets. */
#include "net/brhttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "core/brlog.h"
#include "core/voobj.h"
#include "tests/loopback.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

/* A peer in memory: what the client writes lands in `wire`; reads are
 * served from `script`, one element at most per read. */
struct MemPeer {
    std::string wire;
    std::vector<std::string> script;
    size_t idx = 0, off = 0;
    int connects = 0, closes = 0;
    int write_limit = 0;      /* bytes a write call takes at most; 0 = all */
    bool timeout_at_end = false; /* after the script: BRERR_TIMEDOUT instead of EOF */
};

MemPeer *g_peer;

struct MemTransport {
    brhttp_transport_t t;
};

int memDestroy(brhttp_transport_t *t)
{
    delete reinterpret_cast<MemTransport *>(t);
    return 0;
}
int memConnect(brhttp_transport_t *t, const char *)
{
    g_peer->connects++;
    static brsocket_rec dummy; /* never used: every call goes to the transport */
    t->conn->sock = &dummy;
    return 0;
}
int memClose(brhttp_transport_t *t)
{
    if (t->conn->sock != BRHTTP_NOSOCK)
        g_peer->closes++;
    t->conn->sock = BRHTTP_NOSOCK;
    return 0;
}
int memRead(brhttp_transport_t *, void *buf, int len)
{
    MemPeer &p = *g_peer;
    if (p.idx >= p.script.size())
        return p.timeout_at_end ? BRERR_TIMEDOUT : 0;
    const std::string &s = p.script[p.idx];
    int n = (int)std::min<size_t>((size_t)len, s.size() - p.off);
    memcpy(buf, s.data() + p.off, (size_t)n);
    p.off += (size_t)n;
    if (p.off >= s.size()) {
        p.idx++;
        p.off = 0;
    }
    return n;
}
int memWrite(brhttp_transport_t *, const void *data, int len)
{
    if (g_peer->write_limit && len > g_peer->write_limit)
        len = g_peer->write_limit;
    g_peer->wire.append((const char *)data, (size_t)len);
    return len;
}
int memWritev(brhttp_transport_t *t, const brhttp_iovec_s *v, int count)
{
    int total = 0;
    int limit = g_peer->write_limit;
    for (int i = 0; i < count; i++) {
        int len = v[i].len;
        if (limit && total + len > limit)
            len = limit - total;
        g_peer->wire.append((const char *)v[i].base, (size_t)len);
        total += len;
        if (len < v[i].len)
            break;
    }
    return total;
}
int memAccepts(brhttp_transport_provider_t *, BRHTTPConnection *c)
{
    size_t n = strlen(c->hostname);
    return n > 4 && strcmp(c->hostname + n - 4, ".mem") == 0;
}
int memCreate(brhttp_transport_provider_t *, BRHTTPConnection *c, brhttp_transport_t **out)
{
    auto *m = new MemTransport;
    m->t = {memDestroy, memConnect, memClose, memRead, memWrite, memWritev, c};
    *out = &m->t;
    return 0;
}
brhttp_transport_provider_t g_mem_provider = {memAccepts, memCreate};

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_peer = &peer;
        ASSERT_EQ(0, brhttp__registerTransportProvider(&g_mem_provider));
        brhttp__setUserAgentSuffix(" qbtest");
    }
    void TearDown() override
    {
        if (conn)
            BRHTTPConnection__destroy(conn);
        brhttp__unregisterTransportProvider(&g_mem_provider);
        brhttp__setUserAgentSuffix(nullptr);
        g_peer = nullptr;
    }
    BRHTTPConnection *open(const char *scheme = "http", unsigned port = 80,
                           const char *host = "svc.mem")
    {
        EXPECT_EQ(0, BRHTTPConnection__new(&conn, scheme, host, port, 0, 1000, 1000, 1000));
        return conn;
    }
    MemPeer peer;
    BRHTTPConnection *conn = nullptr;
};

/* Response outcome: the header result, then the body read in `step`-byte
 * calls until 0 or an error. */
struct Outcome {
    int status = 0;
    int body_rc = 0;
    std::string body;
    int state = 0;
};

Outcome run(BRHTTPConnection *c, const char *method, int step = 1000,
            BRHTTPRequest **keep = nullptr)
{
    Outcome o;
    BRHTTPRequest *r = nullptr;
    EXPECT_EQ(0, BRHTTPConnection__newRequest(c, &r, method, "/x", nullptr));
    o.status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
    if (o.status > 0) {
        std::vector<char> buf((size_t)step);
        for (int i = 0; i < 10000; i++) {
            int n = BRHTTPRequest__receiveResponseBody(r, buf.data(), step);
            if (n <= 0) {
                o.body_rc = n;
                break;
            }
            o.body.append(buf.data(), (size_t)n);
        }
    }
    o.state = r->state;
    if (keep)
        *keep = r;
    else
        BRHTTPRequest__destroy(r);
    return o;
}

/* ---- wire form ---- */

TEST_F(Http, GetWireFormHostAndUserAgent)
{
    struct Case {
        const char *scheme;
        unsigned port;
        const char *host_line;
    } cases[] = {
        {"http", 80, "Host: svc.mem\r\n"},
        {"http", 8080, "Host: svc.mem:8080\r\n"},
        {"https", 443, "Host: svc.mem:443\r\n"},
    };
    for (auto &k : cases) {
        peer = MemPeer();
        BRHTTPConnection *c = open(k.scheme, k.port);
        ASSERT_NE(nullptr, c);
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, nullptr, "/a/b?c=1", nullptr));
        ASSERT_EQ(0, BRHTTPRequest__sendRequest(r));
        EXPECT_EQ(BRHTTP_STATE_RESPONSE_HEADER, r->state);
        EXPECT_EQ(std::string("GET /a/b?c=1 HTTP/1.1\r\n") + k.host_line +
                      "User-Agent: REDEZO/4.5.5.27 qbtest\r\n\r\n",
                  peer.wire);
        BRHTTPRequest__destroy(r);
        BRHTTPConnection__destroy(conn);
        conn = nullptr;
    }
}

TEST_F(Http, CallerHostAndUserAgentSuppressTheAutomaticOnes)
{
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "POST", "/", "HTTP/1.0"));
    EXPECT_EQ(0, BRHTTPRequest__addRequestHeader(r, "hOsT", "other"));
    EXPECT_EQ(0, BRHTTPRequest__addRequestHeader(r, "USER-agent", "me"));
    EXPECT_EQ(0, BRHTTPRequest__addRequestHeader(r, nullptr, nullptr)); /* sends */
    EXPECT_EQ("POST / HTTP/1.0\r\nhOsT: other\r\nUSER-agent: me\r\n\r\n", peer.wire);
    char ua[8];
    EXPECT_EQ(22, brhttp__getUserAgent(ua, sizeof ua));
    EXPECT_STREQ("REDEZO/", ua);
    BRHTTPRequest__destroy(r);
}

TEST_F(Http, ContentLengthBodyIsCutToTheDeclaredLength)
{
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/f", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "10"));
    EXPECT_EQ(6, BRHTTPRequest__writeRequestBody(r, "abcdef", 6));
    EXPECT_EQ(BRHTTP_STATE_REQUEST_BODY, r->state);
    EXPECT_EQ(4, BRHTTPRequest__writeRequestBody(r, "ghijkl", 6));
    EXPECT_EQ(BRHTTP_STATE_RESPONSE_HEADER, r->state);
    EXPECT_NE(std::string::npos, peer.wire.find("\r\n\r\nabcdefghij"));
    EXPECT_EQ(peer.wire.size(), peer.wire.find("\r\n\r\nabcdefghij") + 14);
    BRHTTPRequest__destroy(r);
}

TEST_F(Http, ChunkedBodyOfSeveralWrites)
{
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/f", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "Chunked"));
    EXPECT_EQ(5, BRHTTPRequest__writeRequestBody(r, "hello", 5));
    EXPECT_EQ(0, BRHTTPRequest__writeRequestBody(r, "", 0)); /* never a last chunk */
    EXPECT_EQ(3, BRHTTPRequest__writeRequestBody(r, "abc", 3));
    EXPECT_EQ(0, BRHTTPRequest__sendRequest(r));
    EXPECT_EQ(BRHTTP_STATE_RESPONSE_HEADER, r->state);
    size_t body = peer.wire.find("\r\n\r\n") + 4;
    EXPECT_EQ("5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", peer.wire.substr(body));
    BRHTTPRequest__destroy(r);
}

/* Decodes a chunked body; false when the framing is broken. */
bool dechunk(const std::string &s, std::string *out)
{
    size_t p = 0;
    for (;;) {
        size_t e = s.find("\r\n", p);
        if (e == std::string::npos)
            return false;
        size_t n = strtoul(s.substr(p, e - p).c_str(), nullptr, 16);
        p = e + 2;
        if (n == 0)
            return s.substr(p) == "\r\n";
        if (s.size() < p + n + 2 || s.compare(p + n, 2, "\r\n") != 0)
            return false;
        out->append(s, p, n);
        p += n + 2;
    }
}

TEST_F(Http, ShortWritesKeepChunkFramingAndLengths)
{
    std::string data;
    for (int i = 0; i < 300; i++)
        data.push_back((char)('a' + i % 26));
    for (int limit = 1; limit <= 97; limit += 3) {
        for (bool chunked : {true, false}) {
            peer = MemPeer();
            open();
            BRHTTPRequest *r;
            ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/f", nullptr));
            if (chunked)
                ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"));
            else
                ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "300"));
            ASSERT_EQ(0, BRHTTPRequest__sendRequest(r) == 0 ? 1 : 0) << "header only";
            size_t hdr = peer.wire.size();
            peer.write_limit = limit;
            size_t pos = 0;
            int calls = 0;
            while (pos < data.size() && calls++ < 2000) {
                int step = (int)std::min<size_t>(37, data.size() - pos);
                int n = BRHTTPRequest__writeRequestBody(r, data.data() + pos, step);
                ASSERT_GE(n, 0);
                pos += (size_t)n;
            }
            ASSERT_EQ(data.size(), pos);
            if (chunked) {
                ASSERT_EQ(0, BRHTTPRequest__sendRequest(r));
                std::string got;
                ASSERT_TRUE(dechunk(peer.wire.substr(hdr), &got)) << limit;
                EXPECT_EQ(data, got);
            } else {
                EXPECT_EQ(data, peer.wire.substr(hdr));
            }
            EXPECT_EQ(BRHTTP_STATE_RESPONSE_HEADER, r->state);
            BRHTTPRequest__destroy(r);
            BRHTTPConnection__destroy(conn);
            conn = nullptr;
        }
    }
}

TEST_F(Http, HeaderInjectionAndFramingConflictsAreRefused)
{
    open();
    struct Case {
        const char *name, *value;
        const char *first_name, *first_value;
    } cases[] = {
        {"X-A", "v\r\nX-Evil: 1", nullptr, nullptr},
        {"X-A\nB", "v", nullptr, nullptr},
        {"X A", "v", nullptr, nullptr},
        {"X:A", "v", nullptr, nullptr},
        {"Content-Length", "-5", nullptr, nullptr},
        {"Content-Length", "99999999999999999999", nullptr, nullptr},
        {"Content-Length", "12abc", nullptr, nullptr},
        {"Transfer-Encoding", "chunked", "Content-Length", "5"},
        {"Content-Length", "5", "Transfer-Encoding", "chunked"},
    };
    for (auto &k : cases) {
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/", nullptr));
        if (k.first_name) {
            ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, k.first_name, k.first_value));
        }
        EXPECT_EQ(BRERR_INVAL, BRHTTPRequest__addRequestHeader(r, k.name, k.value)) << k.name;
        EXPECT_LT(BRHTTPRequest__sendRequest(r), 0);
        BRHTTPRequest__destroy(r);
    }
    EXPECT_EQ("", peer.wire);
    BRHTTPRequest *r;
    EXPECT_EQ(BRERR_INVAL, BRHTTPConnection__newRequest(conn, &r, "GET", "/a\r\nX: y", nullptr));
    EXPECT_EQ(BRERR_INVAL, BRHTTPConnection__newRequest(conn, &r, "G ET", "/a", nullptr));
    EXPECT_EQ(BRERR_INVAL, brhttp__setUserAgentSuffix(" x\r\nEvil: 1"));
}

TEST_F(Http, PathIsPercentEncodedOnTheRequestLine)
{
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET",
                                              "/a b/c#d/100%/%41\x01/\xc3\xa9?q=1%2F", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__sendRequest(r));
    /* Valid escapes stay as written; a lone '%' is escaped. */
    EXPECT_EQ(0u, peer.wire.find("GET /a%20b/c%23d/100%25/%41%01/%C3%A9?q=1%2F HTTP/1.1\r\n"));
    BRHTTPRequest__destroy(r);
}

TEST_F(Http, OversizedHeaderFailsWithNothingSentAndNoFlag)
{
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/", nullptr));
    std::string big(4060, 'x');
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "X-Big", big.c_str()));
    EXPECT_EQ(BRERR_NOSPACE, BRHTTPRequest__addRequestHeader(r, "Content-Length", "100"));
    EXPECT_EQ(0u, r->flags & BRHTTP_REQ_CLEN);
    EXPECT_EQ(BRHTTP_STATE_ERROR, r->state);
    EXPECT_LT(BRHTTPRequest__writeRequestBody(r, "abc", 3), 0);
    EXPECT_EQ("", peer.wire);
    BRHTTPRequest__destroy(r);

    /* the automatic Host and User-Agent lines must fit as well */
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
    std::string fill(4040, 'y');
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "X-Fill", fill.c_str()));
    EXPECT_EQ(BRERR_NOSPACE, BRHTTPRequest__sendRequest(r));
    EXPECT_EQ("", peer.wire);
    BRHTTPRequest__destroy(r);
}

TEST_F(Http, SecretsNeverReachTheLog)
{
    LogCapture log(BRLOG_DEBUG5);
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(
                     conn, &r, "POST", "/Tok3nSECRETabcdef0123456789/files?password=SECRETpw&x=1",
                     nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Cookie", "valtoken=SECRETcookie;"));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Authorization", "Basic SECRETauth"));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "X-ZEVALTOKEN", "SECRETheader"));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "25"));
    ASSERT_EQ(25, BRHTTPRequest__writeRequestBody(r, "user=bob&password=SECRETf", 25));
    std::string huge(4050, 'z');
    BRHTTPRequest *r2;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r2, "GET", "/", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r2, "X-Big", huge.c_str()));
    EXPECT_EQ(BRERR_NOSPACE, BRHTTPRequest__addRequestHeader(r2, "Cookie", "SECRETdropped"));
    BRHTTPRequest__destroy(r2);
    BRHTTPRequest__destroy(r);
    char host[64], path[256], ui[64];
    unsigned port;
    ASSERT_EQ(0, brhttp__splitURL("https://bob:SECRETuser@h.example/SECRETabcdef0123456789x/f",
                                  &port, nullptr, 0, host, sizeof host, path, sizeof path, ui,
                                  sizeof ui));
    EXPECT_NE(std::string::npos, peer.wire.find("SECRETcookie")); /* it did go out */
    EXPECT_FALSE(log.lines().empty());
    for (auto &l : log.lines())
        EXPECT_EQ(std::string::npos, l.find("SECRET")) << l;
    char m[256];
    EXPECT_STREQ("Cookie: ****", brhttp__maskForLog("Cookie: a=b", -1, m, sizeof m));
    EXPECT_STREQ("a=1&user_token=****&b=2",
                 brhttp__maskForLog("a=1&user_token=zz&b=2", -1, m, sizeof m));
    EXPECT_STREQ("/files/12345/pv", brhttp__maskForLog("/files/12345/pv", -1, m, sizeof m));
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"{\"user\": \"bob\", \"Password\": \"se\\\"cret\", \"n\": 1}",
         "{\"user\": \"bob\", \"Password\": \"****\", \"n\": 1}"},
        {"{\"valtoken\":12345}", "{\"valtoken\":****}"},
        {"<a><ns:valtoken>abc</ns:valtoken><b>x</b></a>",
         "<a><ns:valtoken>****</ns:valtoken><b>x</b></a>"},
        {"X-Auth-Token: abc", "X-Auth-Token: ****"},
        {"GET /abcdefghijklmnopqrstuvwxyzabcdefghijklmnop/d/s/f HTTP/1.1",
         "GET /****/d/s/f HTTP/1.1"},
        {"Host: h:8080", "Host: h:8080"},
    };
    for (auto &k : cases)
        EXPECT_STREQ(k.out, brhttp__maskForLog(k.in, -1, m, sizeof m)) << k.in;
}

TEST_F(Http, SecretsInBodiesAndTokenPathsNeverReachTheTrace)
{
    LogCapture log(BRLOG_DEBUG5);
    open();
    BRHTTPRequest *r;
    std::string token(70, 'T');
    token[10] = '-';
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "POST", ("/" + token + "/d/s/f").c_str(),
                                              nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"));
    std::string json = "{\"user\":\"bob\",\"password\":\"TTTTTTTT\"}";
    ASSERT_EQ((int)json.size(), BRHTTPRequest__writeRequestBody(r, json.data(), (int)json.size()));
    std::string xml = "<valtoken>TTTTTTTTTT</valtoken>";
    ASSERT_EQ((int)xml.size(), BRHTTPRequest__writeRequestBody(r, xml.data(), (int)xml.size()));
    ASSERT_EQ(0, BRHTTPRequest__sendRequest(r));
    BRHTTPRequest__destroy(r);
    EXPECT_NE(std::string::npos, peer.wire.find(token));
    for (auto &l : log.lines())
        EXPECT_EQ(std::string::npos, l.find("TTTTTTTT")) << l;
}

TEST(HttpHelpers, SplitURL)
{
    char scheme[16], host[64], path[64], ui[16];
    unsigned port = 0;
    ASSERT_EQ(0, brhttp__splitURL("https://user:pw@example.com/a/b", &port, scheme,
                                  sizeof scheme, host, sizeof host, path, sizeof path, ui,
                                  sizeof ui));
    EXPECT_STREQ("https", scheme);
    EXPECT_STREQ("example.com", host);
    EXPECT_EQ(443u, port);
    EXPECT_STREQ("/a/b", path);
    EXPECT_STREQ("user:pw", ui);
    ASSERT_EQ(0, brhttp__splitURL("http://h:8080", &port, nullptr, 0, host, sizeof host, path,
                                  sizeof path, nullptr, 0));
    EXPECT_EQ(8080u, port);
    EXPECT_STREQ("/", path);
    char small[4];
    ASSERT_EQ(0, brhttp__splitURL("http://averyveryverylonguser@h/", nullptr, nullptr, 0, nullptr,
                                  0, nullptr, 0, small, sizeof small));
    EXPECT_STREQ("ave", small);
    EXPECT_EQ(BRERR_INVAL, brhttp__splitURL("example.com/a", &port, nullptr, 0, nullptr, 0,
                                            nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRERR_INVAL, brhttp__splitURL("http://h:65536/", &port, nullptr, 0, nullptr, 0,
                                            nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRERR_INVAL, brhttp__splitURL("http://h:99999999999/", &port, nullptr, 0, nullptr,
                                            0, nullptr, 0, nullptr, 0));
}

TEST(HttpHelpers, DatesRangesAndEventNames)
{
    char buf[64];
    EXPECT_EQ(29, brhttp__formatDate(784111777000LL, buf, sizeof buf));
    EXPECT_STREQ("Sun, 06 Nov 1994 08:49:37 GMT", buf);
    EXPECT_EQ(784111777000LL, brhttp__parseDate(buf));
    EXPECT_EQ(BRERR_NOSPACE, brhttp__formatDate(0, buf, 10));
    EXPECT_EQ(BRERR_INVAL, brhttp__parseDate("Sunday, 06-Nov-94 08:49:37 GMT"));
    int64_t rg[2];
    EXPECT_EQ(1, brhttp__parseRange("BYTES=100-199", rg, 1));
    EXPECT_EQ(100, rg[0]);
    EXPECT_EQ(199, rg[1]);
    EXPECT_EQ(1, brhttp__parseRange("bytes=5-", rg, 1));
    EXPECT_EQ(5, rg[0]);
    EXPECT_EQ(-1, rg[1]);
    EXPECT_EQ(0, brhttp__parseRange("items=1-2", rg, 1));
    EXPECT_EQ(BRERR_INVAL, brhttp__parseRange("bytes=1-2", rg, 0));
    EXPECT_STREQ("CON-TIMEOUT", brhttp__eventName(4));
    EXPECT_STREQ("UNKNOWN", brhttp__eventName(99));
}

TEST(HttpHelpers, ProviderTableHasThirtyTwoEntries)
{
    brhttp_transport_provider_t p[33];
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(0, brhttp__registerTransportProvider(&p[i]));
    EXPECT_EQ(BRERR_NOSPACE, brhttp__registerTransportProvider(&p[32]));
    EXPECT_EQ(0, brhttp__unregisterTransportProvider(&p[5]));
    EXPECT_EQ(BRERR_NOENT, brhttp__unregisterTransportProvider(&p[5]));
    for (int i = 0; i < 32; i++)
        if (i != 5) {
            ASSERT_EQ(0, brhttp__unregisterTransportProvider(&p[i]));
        }
}

/* ---- response reading ---- */

struct RespCase {
    const char *name;
    const char *method;
    std::vector<std::string> script;
    int status;      /* header result */
    const char *body;
    int body_rc;     /* last body call */
    int state;
};

TEST_F(Http, ResponseReadingTable)
{
    std::string h4096(4096, 'h');
    h4096.replace(0, 17, "HTTP/1.1 200 OK\r\n");
    std::string big_body(2500, 'b');
    std::string many = "HTTP/1.1 200 OK\r\n";
    while (many.size() <= 4096)
        many += "X-Many: header\r\n";
    std::string sixty = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 60; i++)
        sixty += "X-H" + std::to_string(i) + ": v\r\n";
    sixty += "Content-Length: 2\r\n\r\nokEXTRA";
    const char nul_head[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\0 99\r\n\r\nok";
    RespCase cases[] = {
        {"content-length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200,
         "hello", 0, 9},
        {"split everywhere", "GET", {"HTTP/1.1 2", "00 OK\r", "\nContent-Le", "ngth: 5\r\n\r", "\nhe",
          "llo"}, 200, "hello", 0, 9},
        {"bare cr ends the blank line", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\rx"}, 200, "x", 0, 9},
        {"lf only", "GET", {"HTTP/1.1 201 Made\nContent-Length: 2\n\nok"}, 201, "ok", 0, 9},
        {"100 then 200 in one read", "GET",
         {"HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\nHTTP/1.1 200 OK\r\n"
          "Content-Length: 2\r\n\r\nhi"}, 200, "hi", 0, 9},
        {"102 then 200 in two reads", "GET",
         {"HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
         200, "hi", 0, 9},
        {"chunked with extension and trailer", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=val\r\nhello\r\n"
          "A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"}, 200, "hello0123456789", 0, 8},
        {"chunked split bytewise", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3", "\r", "\n", "a", "bc",
          "\r", "\n", "0", "\r\n", "\r\n"}, 200, "abc", 0, 8},
        {"content-length then chunked", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\nok\r\n0\r\n\r\n"}, 200, "ok", 0, 8},
        {"chunked then content-length", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n"
          "2\r\nok\r\n0\r\n\r\n"}, 200, "ok", 0, 8},
        {"head has no body", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, 200, "",
         0, 9},
        {"204", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", 0, 9},
        {"304", "GET", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"}, 304, "", 0, 9},
        {"http/1.0 to the end", "GET", {"HTTP/1.0 200 OK\r\n\r\nall", " of it"}, 200, "all of it",
         0, 9},
        {"no reason phrase", "GET", {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}, BRERR_INVAL,
         "", 0, -1},
        {"empty reason phrase", "GET", {"HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"}, 200, "", 0,
         9},
        {"bad status code", "GET", {"HTTP/1.1 2x0 OK\r\n\r\n"}, BRERR_INVAL, "", 0, -1},
        {"long status code", "GET", {"HTTP/1.1 2000 OK\r\n\r\n"}, BRERR_INVAL, "", 0, -1},
        {"no blank after proto", "GET", {"HTTP/1.1\r\n\r\n"}, BRERR_INVAL, "", 0, -1},
        {"oversized header", "GET", {h4096}, BRERR_NOSPACE, "", 0, -1},
        {"too many headers", "GET", {many}, BRERR_NOSPACE, "", 0, -1},
        {"sixty headers, the length last", "GET", {sixty}, 200, "ok", 0, 9},
        {"lone cr ends every line", "GET", {"HTTP/1.1 200 OK\rContent-Length: 2\r\rok"}, 200,
         "ok", 0, 9},
        {"blank lines before the status", "GET",
         {"\r\n\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", 0, 9},
        {"line without colon ignored", "GET",
         {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", 0, 9},
        {"nul ends a header line", "GET", {std::string(nul_head, sizeof nul_head - 1)}, 200, "ok",
         0, 9},
        {"content-length of two numbers", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nab"}, BRERR_INVAL, "", 0, -1},
        {"empty content-length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
         BRERR_INVAL, "", 0, -1},
        {"eof inside header", "GET", {"HTTP/1.1 200 OK\r\nContent-"}, BRERR_EOF, "", 0, -1},
        {"eof before anything", "GET", {}, BRERR_EOF, "", 0, -1},
        {"eof inside content-length body", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, 200, "short", BRERR_EOF, -1},
        {"eof inside chunk", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"}, 200, "abc",
         BRERR_EOF, -1},
        {"eof before last chunk", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}, 200, "abc",
         BRERR_EOF, -1},
        {"chunk without terminator", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"}, 200,
         "abc", BRERR_INVAL, -1},
        {"chunk size not hex", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, 200, "", BRERR_INVAL,
         -1},
        {"chunk size overflow", "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab"}, 200,
         "", BRERR_INVAL, -1},
        {"negative content-length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
         BRERR_INVAL, "", 0, -1},
        {"huge content-length", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}, BRERR_INVAL, "",
         0, -1},
        {"conflicting content-lengths", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, BRERR_INVAL,
         "", 0, -1},
        {"body in 1000-byte calls", "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2500\r\n\r\n" + big_body}, 200, big_body.c_str(),
         0, 9},
    };
    for (auto &k : cases) {
        peer = MemPeer();
        peer.script = k.script;
        open();
        Outcome o = run(conn, k.method);
        EXPECT_EQ(k.status, o.status) << k.name;
        EXPECT_EQ(std::string(k.body), o.body) << k.name;
        EXPECT_EQ(k.body_rc, o.body_rc) << k.name;
        EXPECT_EQ(k.state, o.state) << k.name;
        if (k.state == -1) {
            EXPECT_EQ(1, peer.closes) << k.name << ": a failed exchange closes";
        }
        BRHTTPConnection__destroy(conn);
        conn = nullptr;
    }
}

TEST_F(Http, InterimFlagsDoNotSurviveAndTrailersAreNotHeaders)
{
    peer.script = {"HTTP/1.1 100 Continue\r\nConnection: close\r\nX-Interim: 1\r\n\r\n"
                   "HTTP/1.1 200 Fine Thanks\r\nTransfer-Encoding: chunked\r\nX-A:  b c \r\n\r\n"
                   "1\r\nz\r\n0\r\nX-Trailer: t\r\n\r\n"};
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
    char proto[16], reason[8];
    EXPECT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, proto, sizeof proto, reason,
                                                        sizeof reason));
    EXPECT_STREQ("HTTP/1.1", proto);
    EXPECT_STREQ("Fine Th", reason);
    EXPECT_EQ(0u, r->flags & BRHTTP_RESP_CLOSE);
    EXPECT_EQ(nullptr, BRHTTPRequest__getResponseHeader(r, "X-Interim"));
    EXPECT_STREQ("b c", BRHTTPRequest__getResponseHeader(r, "x-a"));
    char b[16];
    EXPECT_EQ(1, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    EXPECT_EQ(0, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    EXPECT_EQ(nullptr, BRHTTPRequest__getResponseHeader(r, "X-Trailer"));
    EXPECT_EQ(200, BRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0));
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(0, peer.closes) << "trailer read off at destroy, connection kept";
}

TEST_F(Http, Expect100Continue)
{
    peer.script = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"};
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Expect", "100-Continue"));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "3"));
    EXPECT_EQ(100, BRHTTPRequest__receive100ResponseHeader(r));
    EXPECT_EQ(BRHTTP_STATE_REQUEST_BODY, r->state);
    EXPECT_EQ(3, BRHTTPRequest__writeRequestBody(r, "abc", 3));
    EXPECT_EQ(201, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRHTTP_STATE_DONE, r->state);
    BRHTTPRequest__destroy(r);

    /* a final answer instead of 100: the body is never sent */
    peer = MemPeer();
    peer.script = {"HTTP/1.1 401 No\r\nContent-Length: 2\r\n\r\nno"};
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "PUT", "/", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "3"));
    EXPECT_EQ(401, BRHTTPRequest__receive100ResponseHeader(r));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__writeRequestBody(r, "abc", 3));
    char b[4];
    EXPECT_EQ(2, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(1, peer.closes);
}

/* ---- keep-alive ---- */

std::string clenResponse(size_t n)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'd');
}

TEST_F(Http, KeepAliveDecisions)
{
    struct Case {
        const char *name;
        std::string response;
        int read_first;  /* body bytes read before destroy */
        bool kept;
    } cases[] = {
        {"read to the end", clenResponse(10), 10, true},
        {"3000 unread drained", clenResponse(3000), 0, true},
        {"5000 unread closes", clenResponse(5000), 0, false},
        {"small chunked rest drained",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, true},
        {"large chunked rest closes",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("1000\r\n") + std::string(4096, 'c') + "\r\n" + "1000\r\n" +
             std::string(4096, 'c') + "\r\n" + "1000\r\n" + std::string(4096, 'c') + "\r\n" +
             "1000\r\n" + std::string(4096, 'c') + "\r\n" + "1000\r\n" + std::string(4096, 'c') +
             "\r\n0\r\n\r\n",
         0, false},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok",
         2, false},
        {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, false},
        {"unknown length", "HTTP/1.1 200 OK\r\n\r\nabc", 0, false},
        {"extra bytes after the response", clenResponse(2) + "junk", 2, false},
    };
    for (auto &k : cases) {
        peer = MemPeer();
        peer.script = {k.response, "HTTP/1.1 204 None\r\n\r\n"};
        peer.timeout_at_end = true;
        open();
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
        ASSERT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0)) << k.name;
        std::vector<char> b(20000);
        int got = 0;
        while (got < k.read_first) {
            int n = BRHTTPRequest__receiveResponseBody(r, b.data(), k.read_first - got);
            ASSERT_GT(n, 0);
            got += n;
        }
        BRHTTPRequest__destroy(r);
        EXPECT_EQ(k.kept ? 0 : 1, peer.closes) << k.name;
        /* the next request sends without reconnecting only when kept */
        ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
        ASSERT_EQ(0, BRHTTPRequest__sendRequest(r));
        EXPECT_EQ(k.kept ? 1 : 2, peer.connects) << k.name;
        BRHTTPRequest__destroy(r);
        BRHTTPConnection__destroy(conn);
        conn = nullptr;
    }
}

TEST_F(Http, TimedOutRequestClosesWithoutReading)
{
    peer.script = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"};
    peer.timeout_at_end = true;
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
    ASSERT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    char b[200];
    EXPECT_EQ(3, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    EXPECT_EQ(BRERR_TIMEDOUT, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    EXPECT_EQ(BRHTTP_STATE_RESPONSE_BODY, r->state);
    EXPECT_TRUE(conn->flags & BRHTTP_CONN_TIMEDOUT);
    peer.script.push_back(std::string(97, 'x'));
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(1, peer.closes);
    EXPECT_EQ(1u, peer.idx) << "nothing was read at destroy";
}

TEST_F(Http, HeaderTimeoutKeepsStateAndRetryResendsTheSameRequest)
{
    peer.script = {"HTTP/1.1 20"};
    peer.timeout_at_end = true;
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/again", nullptr));
    EXPECT_EQ(BRERR_TIMEDOUT, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRHTTP_STATE_RESPONSE_HEADER, r->state);
    peer.script.push_back("0 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    BRHTTPRequest__destroy(r);

    /* a kept connection the server had dropped: EOF before any reply */
    peer = MemPeer();
    std::string first_wire;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/again", nullptr));
    EXPECT_EQ(BRERR_EOF, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRERR_FAULT, BRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0));
    first_wire = peer.wire;
    EXPECT_EQ(0, BRHTTPRequest__closeForRetry(r));
    peer.wire.clear();
    peer.script = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    peer.idx = 0;
    EXPECT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(first_wire, peer.wire);
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__closeForRetry(r));
    BRHTTPRequest__destroy(r);
}

TEST_F(Http, CallsInTheWrongStateAreRefused)
{
    peer.script = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    open();
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(conn, &r, "GET", "/", nullptr));
    char b[4];
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__closeForRetry(r));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", "4"));
    EXPECT_EQ(2, BRHTTPRequest__writeRequestBody(r, "ab", 2));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__sendRequest(r));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(BRERR_BADSTATE, BRHTTPRequest__addRequestHeader(r, "X", "y"));
    BRHTTPRequest__destroy(r);
}

/* ---- real sockets ---- */

/* A local TCP peer: runs `serve` for each accepted connection on its own
 * thread, one connection after another. */
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int fd, int index)> serve) : serve_(std::move(serve))
    {
        lfd_ = loopbackListen(&port_);
        th_ = std::thread([this] {
            for (int i = 0;; i++) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd < 0 || stop_)
                    break;
                accepted_++;
                serve_(fd, i);
                close(fd);
            }
        });
    }
    ~TcpPeer()
    {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        th_.join();
    }
    unsigned port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    std::function<void(int, int)> serve_;
    int lfd_;
    unsigned port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread th_;
};

std::string readHeader(int fd)
{
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        s.push_back(c);
    return s;
}

/* Sends a body of `n` bytes (its Content-Length first) in writes of at most
 * 100,000 bytes: how many went before a write failed. */
size_t putBody(BRHTTPRequest *r, size_t n)
{
    if (BRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(n).c_str()) != 0)
        return 0;
    std::string up(n, 'u');
    size_t sent = 0;
    while (sent < n) {
        int k = BRHTTPRequest__writeRequestBody(r, up.data() + sent, (int)std::min<size_t>(100000, n - sent));
        if (k <= 0)
            break;
        sent += (size_t)k;
    }
    return sent;
}

/* Reads and drops `n` bytes: false when the stream ends or fails first. */
bool recvBytes(int fd, size_t n)
{
    std::vector<char> b(65536);
    for (size_t got = 0; got < n;) {
        ssize_t k = recv(fd, b.data(), std::min(b.size(), n - got), 0);
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

void sendStr(int fd, const std::string &s)
{
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

TEST(HttpSocket, KeepAliveReuseAndReconnectAfterClose)
{
    std::atomic<int> requests{0};
    TcpPeer srv([&](int fd, int) {
        for (;;) {
            std::string h = readHeader(fd);
            if (h.empty())
                return;
            int n = ++requests;
            if (n == 2)
                sendStr(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\ntwo");
            else
                sendStr(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
            if (n == 2)
                return;
        }
    });
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, 2000, 2000, 2000));
    for (int i = 0; i < 3; i++) {
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "GET", "/", nullptr));
        ASSERT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
        char b[8];
        EXPECT_EQ(3, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
        EXPECT_EQ(0, BRHTTPRequest__receiveResponseBody(r, b, sizeof b));
        BRHTTPRequest__destroy(r);
    }
    EXPECT_EQ(3, requests.load());
    EXPECT_EQ(2, srv.accepted());
    BRHTTPConnection__destroy(c);
}

TEST(HttpSocket, ReadTimeoutAndRefusedConnect)
{
    std::atomic<bool> done{false};
    TcpPeer srv([&](int fd, int) {
        readHeader(fd); /* and never answer, until the test is done */
        for (int i = 0; i < 12000 && !done; i++) /* 60 s: only a hang */
            usleep(5000);
    });
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, 2000, 100, 2000));
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "GET", "/", nullptr));
    EXPECT_EQ(BRERR_TIMEDOUT, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(c->flags & BRHTTP_CONN_TIMEDOUT);
    BRHTTPRequest__destroy(r);
    EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << "a request that never answered closes";
    done = true;
    BRHTTPConnection__destroy(c);

    /* a port nobody listens on */
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr *)&a, &l);
    unsigned port = ntohs(a.sin_port);
    close(s);
    EXPECT_LT(BRHTTPConnection__new(&c, "http", "127.0.0.1", port, 0, 1000, 1000, 1000), 0);
    EXPECT_EQ(BRERR_INVAL, BRHTTPConnection__new(&c, "http", "bad host", 80, 0, 1, 1, 1));
    EXPECT_EQ(BRERR_INVAL, BRHTTPConnection__new(&c, "http", "h\r\nX: y", 80, 0, 1, 1, 1));
}

TEST(HttpSocket, LargeBodiesBothWays)
{
    const size_t n = 1 << 20;
    std::atomic<size_t> received{0};
    TcpPeer srv([&](int fd, int) {
        readHeader(fd);
        if (!recvBytes(fd, n))
            return;
        received = n;
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        sendStr(fd, resp);
        std::string body(n, 'r');
        sendStr(fd, body);
        readHeader(fd);
    });
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, 2000, 2000, 2000));
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "PUT", "/big", nullptr));
    ASSERT_EQ(n, putBody(r, n));
    ASSERT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    std::vector<char> b(50000);
    size_t got = 0;
    int k;
    while ((k = BRHTTPRequest__receiveResponseBody(r, b.data(), (int)b.size())) > 0)
        got += (size_t)k;
    EXPECT_EQ(0, k);
    EXPECT_EQ(n, got);
    EXPECT_EQ(n, received.load());
    BRHTTPRequest__destroy(r);
    BRHTTPConnection__destroy(c);
}

/* A peer that reads a request's head, then nothing until `mayRead` is
 * set, then the body's `n` bytes (counted in *received) and answers 201. */
std::function<void(int, int)> heldReader(std::shared_future<void> mayRead, size_t n,
                                         std::atomic<size_t> *received)
{
    return [mayRead, n, received](int fd, int) {
        readHeader(fd);
        if (mayRead.wait_for(std::chrono::milliseconds(kTestHangMs)) != std::future_status::ready)
            return;
        if (!recvBytes(fd, n))
            return;
        *received = n;
        sendStr(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        readHeader(fd);
    };
}

/* A body on a new connection (a window of a few segments) goes into the
 * kernel's queue whole: its writes return while the peer has read none of
 * it, so the sender can begin the next upload on another new connection
 * instead of waiting for this one's window to grow. Bodies that are too
 * large, or of unknown length, keep the usual queue. waitSent waits while
 * such bytes are still in the kernel unsent and returns once the last of
 * them left; the body's unsent allowance is the connection's after either. */
TEST(HttpSocket, ABodyOnANewConnectionIsQueuedWhole)
{
    const size_t n = 1 << 20;
    std::promise<void> readOn;
    std::atomic<size_t> received{0};
    TcpPeer srv(heldReader(readOn.get_future().share(), n, &received));
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, kTestHangMs,
                                       kTestHangMs, kTestHangMs));
    for (int64_t length : {(int64_t)-1, (int64_t)0, (int64_t)BRHTTP_COLD_BODY_MAX + 1})
        EXPECT_EQ(0, BRHTTPConnection__fitBody(c, length)) << length;
    ASSERT_EQ(1, BRHTTPConnection__fitBody(c, n));
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "PUT", "/big", nullptr));
    /* Every byte is queued before the peer reads the first. */
    EXPECT_EQ(n, putBody(r, n));
    EXPECT_EQ(0u, received.load());
    auto allowance = [c] {
        int v = 0, len = sizeof v;
        EXPECT_EQ(0, brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &v, &len));
        return v;
    };
    const int whole = allowance();
    EXPECT_GE(whole, (int)n);
    /* The peer's window took a part at most: the rest waits. */
    EXPECT_EQ(BRERR_TIMEDOUT, BRHTTPConnection__waitSent(c, 0));
    EXPECT_EQ(whole, allowance());
    readOn.set_value();
    EXPECT_EQ(0, BRHTTPConnection__waitSent(c, kTestHangMs));
    EXPECT_EQ(whole, allowance());
    EXPECT_EQ(201, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(n, received.load());
    BRHTTPRequest__destroy(r);
    BRHTTPConnection__destroy(c);
}

/* A peer that answers a body it has not read (a refusal), or goes, ends
 * waitSent at once: its bytes may never leave, and the answer (or the
 * failed read) tells the caller why. */
TEST(HttpSocket, WaitSentEndsWhenThePeerAnswersOrGoesFirst)
{
    const size_t n = 1 << 20;
    struct Case {
        const char *name;
        const char *answer; /* NULL: the peer closes without a word */
        int status;         /* what reading the answer gives */
    } cases[] = {
        {"refused unread", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", 413},
        {"closed unread", nullptr, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::promise<void> queuedP, doneP;
        std::shared_future<void> queued = queuedP.get_future().share();
        std::shared_future<void> done = doneP.get_future().share();
        TcpPeer srv([&](int fd, int) {
            readHeader(fd);
            if (queued.wait_for(std::chrono::milliseconds(kTestHangMs)) != std::future_status::ready ||
                !k.answer)
                return;
            sendStr(fd, k.answer);
            done.wait_for(std::chrono::milliseconds(kTestHangMs));
        });
        BRHTTPConnection *c;
        ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, kTestHangMs,
                                           kTestHangMs, kTestHangMs));
        ASSERT_EQ(1, BRHTTPConnection__fitBody(c, n));
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "PUT", "/big", nullptr));
        EXPECT_EQ(n, putBody(r, n));
        queuedP.set_value();
        EXPECT_EQ(0, BRHTTPConnection__waitSent(c, kTestHangMs));
        int status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        if (k.status > 0)
            EXPECT_EQ(k.status, status);
        else
            EXPECT_LT(status, 0);
        doneP.set_value();
        BRHTTPRequest__destroy(r);
        BRHTTPConnection__destroy(c);
    }
}

/* A binary body (a message carrying the session token) has no text shape
 * a mask could recognise: the socket trace shows lengths only. */
TEST(HttpSocket, BinaryBodyBytesNeverReachTheTrace)
{
    LogCapture log(BRLOG_DEBUG5);
    std::string body = std::string("\x22\x0bvalt", 6) + "QzSECRETbinaryTOKEN" + std::string(1, '\0');
    std::atomic<size_t> received{0};
    TcpPeer srv([&](int fd, int) {
        readHeader(fd);
        std::vector<char> b(256);
        size_t got = 0;
        while (got < body.size()) {
            ssize_t k = recv(fd, b.data(), b.size(), 0);
            if (k <= 0)
                return;
            got += (size_t)k;
        }
        received = got;
        sendStr(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        readHeader(fd);
    });
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", srv.port(), 0, 2000, 2000, 2000));
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "POST", "/svc/pktm/api", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Content-Length", std::to_string(body.size()).c_str()));
    ASSERT_EQ((int)body.size(), BRHTTPRequest__writeRequestBody(r, body.data(), (int)body.size()));
    ASSERT_EQ(204, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    BRHTTPRequest__destroy(r);
    BRHTTPConnection__destroy(c);
    EXPECT_EQ(body.size(), received.load());
    EXPECT_TRUE(log.contains("WRITEV"));
    for (auto &l : log.lines())
        EXPECT_EQ(std::string::npos, l.find("SECRET")) << l;
}

/* Replies no sane server sends, played on a real socket. */
TEST(HttpSocket, MalformedAndCutRepliesFromARawPeer)
{
    struct Case {
        const char *name;
        const char *steps; /* after reading the request */
        int status;
        int body_rc;
        const char *body;
    } cases[] = {
        {"ends inside the header", R"({"send": "HTTP/1.1 200 OK\r\nContent-Le"}, {"close": true})",
         BRERR_EOF, 0, ""},
        {"ends inside a content-length body",
         R"({"send": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, {"close": true})", 200,
         BRERR_EOF, "abc"},
        {"ends inside a chunk",
         R"({"send": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc"}, {"close": true})",
         200, BRERR_EOF, "abc"},
        {"http/1.0 body to the end",
         R"({"send": "HTTP/1.0 200 OK\r\n\r\nuntil"}, {"sleep_ms": 20}, {"send": " the end"}, {"close": true})",
         200, 0, "until the end"},
        {"reset inside the body",
         R"({"send": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}, {"sleep_ms": 50}, {"rst": true})",
         200, BRERR_CONNRESET, "ab"},
        {"no reason phrase", R"({"send": "HTTP/1.1 200\r\n\r\n"}, {"close": true})", BRERR_INVAL, 0,
         ""},
    };
    for (auto &k : cases) {
        RawPeer peer;
        ASSERT_EQ(0, peer.start(std::string(R"([[{"recv": "request"}, )") + k.steps + "]]"))
            << k.name;
        BRHTTPConnection *c;
        ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", (unsigned)peer.port(), 0, 3000,
                                           3000, 3000));
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "GET", "/", nullptr));
        EXPECT_EQ(k.status, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0))
            << k.name;
        std::string body;
        int n = 0;
        if (k.status > 0) {
            char b[64];
            while ((n = BRHTTPRequest__receiveResponseBody(r, b, sizeof b)) > 0)
                body.append(b, (size_t)n);
        }
        EXPECT_EQ(k.body_rc, n) << k.name;
        EXPECT_EQ(k.body, body) << k.name;
        BRHTTPRequest__destroy(r);
        EXPECT_FALSE(BRHTTPConnection__isConnected(c)) << k.name;
        BRHTTPConnection__destroy(c);
    }
}

} // namespace
