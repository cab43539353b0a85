/* The TLS transport against the service stand-in with certificates of a
 * test CA: a good certificate works (by address and by name, with session
 * resumption), while self-signed, expired and wrong-host certificates, and
 * a CA that is not trusted, never give a connection and say so
 * (BRERR_UNTRUSTED), apart from a peer that cannot be reached. */
#include "net/brhttp_ssl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "core/brlog.h"
#include "core/voobj.h"
#include "core/vourl.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_.reset(new TempDir());
        ASSERT_EQ(0, Standin::makeTestCA(dir_->path()));
        ASSERT_EQ(0, brhttp_ssl__init(dir_->file("ca.pem").c_str(), nullptr));
    }
    static void TearDownTestSuite()
    {
        brhttp_ssl__cleanup();
        dir_.reset();
    }
    void SetUp() override { ASSERT_EQ(0, brhttp_ssl__resetContext(ca().c_str(), nullptr)); }

    static std::string ca() { return dir_->file("ca.pem"); }
    /* A stand-in serving TLS with the named certificate. */
    std::unique_ptr<Standin> serve(const std::string &cert, const std::vector<std::string> &set = {})
    {
        auto s = std::make_unique<Standin>();
        Standin::Options o;
        o.cert = dir_->file(cert + ".pem");
        o.key = dir_->file(cert + ".key");
        o.set = set;
        EXPECT_EQ(0, s->start(o));
        return s;
    }
    /* A GET of a stored file: status, and the body in *body. */
    static int get(BRHTTPConnection *c, const char *path, std::string *body)
    {
        BRHTTPRequest *r;
        int st = BRHTTPConnection__newRequest(c, &r, "GET", path, nullptr);
        if (st < 0)
            return st;
        st = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
        char buf[1024];
        int n;
        while (st > 0 && (n = BRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) != 0) {
            if (n < 0) {
                st = n;
                break;
            }
            body->append(buf, (size_t)n);
        }
        BRHTTPRequest__destroy(r);
        return st;
    }

    static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> Tls::dir_;

TEST_F(Tls, TrustedCertificateCarriesRequestsAndResumesSessions)
{
    auto s = serve("server");
    ASSERT_EQ(0, s->putFile("d/s/f1", "hello over tls"));
    for (const char *host : {"127.0.0.1", "localhost"}) {
        LogCapture log(BRLOG_DEBUG5);
        BRHTTPConnection *c = nullptr;
        ASSERT_EQ(0, BRHTTPConnection__new(&c, "https", host, (unsigned)s->tlsPort(), 0, 3000,
                                           3000, 3000))
            << host;
        std::string body;
        EXPECT_EQ(200, get(c, "/files/d/s/f1", &body));
        EXPECT_EQ("hello over tls", body);
        /* reconnect on the same record: the same SSL object, a resumed session */
        BRHTTPConnection__close(c);
        body.clear();
        EXPECT_EQ(200, get(c, "/files/d/s/f1", &body));
        EXPECT_EQ("hello over tls", body);
        EXPECT_TRUE(log.contains("session resumed")) << host;
        BRHTTPConnection__destroy(c);
    }
    auto reqs = s->requests();
    ASSERT_EQ(4u, reqs.size());
    for (auto &r : reqs)
        EXPECT_TRUE(r.tls);
    EXPECT_EQ("127.0.0.1:" + std::to_string(s->tlsPort()), *reqs[0].header("Host"));
}

TEST_F(Tls, BadCertificatesNeverGiveAConnection)
{
    struct Case {
        const char *cert, *host;
    } cases[] = {
        {"selfsigned", "127.0.0.1"},
        {"expired", "127.0.0.1"},
        {"otherhost", "127.0.0.1"},
        {"otherhost", "localhost"},
    };
    for (auto &k : cases) {
        auto s = serve(k.cert);
        LogCapture log(BRLOG_INFO);
        BRHTTPConnection *c = nullptr;
        EXPECT_EQ(BRERR_UNTRUSTED, BRHTTPConnection__new(&c, "https", k.host,
                                                         (unsigned)s->tlsPort(), 0, 3000, 3000,
                                                         3000))
            << k.cert << " " << k.host;
        EXPECT_EQ(nullptr, c);
        EXPECT_TRUE(log.contains("certificate refused")) << k.cert;
        EXPECT_TRUE(s->requests().empty()) << "no request may reach an unverified peer";
    }
    /* the good certificate fails as soon as its CA is no longer trusted */
    ASSERT_EQ(0, brhttp_ssl__resetContext(nullptr, nullptr));
    auto s = serve("server");
    BRHTTPConnection *c = nullptr;
    EXPECT_EQ(BRERR_UNTRUSTED, BRHTTPConnection__new(&c, "https", "127.0.0.1",
                                                     (unsigned)s->tlsPort(), 0, 3000, 3000, 3000));
    EXPECT_EQ(BRERR_IO, brhttp_ssl__resetContext(dir_->file("missing.pem").c_str(), nullptr));
    /* a peer that is not there is no certificate matter */
    unsigned port = (unsigned)s->tlsPort();
    s->stop();
    EXPECT_EQ(BRERR_NOCONN, BRHTTPConnection__new(&c, "https", "127.0.0.1", port, 0, 3000, 3000,
                                                  3000));
}

TEST_F(Tls, BodiesToTheEndOfTheConnectionAndChunkedUploads)
{
    auto s = serve("server", {R"({"framing": "eof"})"});
    ASSERT_EQ(0, s->putFile("d/s/f2", std::string(20000, 'e')));
    BRHTTPConnection *c = nullptr;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "https", "127.0.0.1", (unsigned)s->tlsPort(), 0, 3000,
                                       3000, 3000));
    std::string body;
    EXPECT_EQ(200, get(c, "/files/d/s/f2", &body));
    EXPECT_EQ(std::string(20000, 'e'), body);

    /* a chunked PUT of several writes on the reconnected record */
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "PUT", "/files/d/s/f3", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"));
    std::string big(6000, 'u');
    EXPECT_EQ(5, BRHTTPRequest__writeRequestBody(r, "hello", 5));
    EXPECT_EQ(6000, BRHTTPRequest__writeRequestBody(r, big.data(), (int)big.size()));
    EXPECT_EQ(0, BRHTTPRequest__sendRequest(r));
    int st = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
    EXPECT_GE(st, 200);
    EXPECT_LT(st, 300);
    BRHTTPRequest__destroy(r);
    std::string stored;
    EXPECT_EQ(200, s->getFile("d/s/f3", &stored));
    EXPECT_EQ("hello" + big, stored);
    auto reqs = s->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs.back().chunked);
    EXPECT_EQ((std::vector<long long>{5, 6000}), reqs.back().chunks);
    BRHTTPConnection__destroy(c);
}

/* The system's CA certificates (here the test CA, named by SSL_CERT_FILE)
 * are read once, when a verification first needs them, and every later
 * context reaches the same store: a context made after the variable is
 * gone still trusts the CA. */
TEST_F(Tls, SystemCertificatesAreReadOnceAndShared)
{
    brhttp_ssl__cleanup();
    setenv("SSL_CERT_FILE", ca().c_str(), 1);
    ASSERT_EQ(0, brhttp_ssl__init(nullptr, nullptr));
    auto s = serve("server");
    ASSERT_EQ(0, s->putFile("d/s/f5", "system trust"));
    for (int i = 0; i < 2; i++) {
        BRHTTPConnection *c = nullptr;
        ASSERT_EQ(0, BRHTTPConnection__new(&c, "https", "127.0.0.1", (unsigned)s->tlsPort(), 0,
                                           3000, 3000, 3000))
            << "context " << i;
        std::string body;
        EXPECT_EQ(200, get(c, "/files/d/s/f5", &body));
        EXPECT_EQ("system trust", body);
        BRHTTPConnection__destroy(c);
        unsetenv("SSL_CERT_FILE");
        ASSERT_EQ(0, brhttp_ssl__resetContext(nullptr, nullptr));
    }
    brhttp_ssl__cleanup();
    ASSERT_EQ(0, brhttp_ssl__init(ca().c_str(), nullptr));
}

/* Writes and reads that cross TLS records: a chunk larger than a record
 * keeps its framing, and bytes that follow a reply inside a record (read
 * ahead by the transport, never seen on the socket) keep the connection
 * out of the pool. */
TEST_F(Tls, LargeChunksAndBytesReadAheadAfterAReply)
{
    auto s = serve("server");
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(0, VoHTTPConnPool__new(pool.out(), nullptr, 3000, 8));
    VoRef<IVoURL> url;
    std::string base = "https://127.0.0.1:" + std::to_string(s->tlsPort());
    ASSERT_EQ(0, VoURL__new(url.out(), (base + "/files/d/s/f6").c_str()));

    BRHTTPConnection *c = nullptr;
    ASSERT_EQ(0, pool->getConnection(url.get(), &c));
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "PUT", "/files/d/s/f6", nullptr));
    ASSERT_EQ(0, BRHTTPRequest__addRequestHeader(r, "Transfer-Encoding", "chunked"));
    std::string big(40000, 'q');
    big[0] = 'a';
    big[39999] = 'z';
    EXPECT_EQ(40000, BRHTTPRequest__writeRequestBody(r, big.data(), (int)big.size()));
    EXPECT_EQ(3, BRHTTPRequest__writeRequestBody(r, "end", 3));
    EXPECT_EQ(0, BRHTTPRequest__sendRequest(r));
    int st = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0);
    EXPECT_GE(st, 200);
    EXPECT_LT(st, 300);
    BRHTTPRequest__destroy(r);
    EXPECT_EQ(0, pool->releaseConnection(url.get(), c));
    std::string stored;
    EXPECT_EQ(200, s->getFile("d/s/f6", &stored));
    EXPECT_TRUE(stored == big + "end") << stored.size();
    auto reqs = s->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ((std::vector<long long>{40000, 3}), reqs.back().chunks);

    /* a 5000-byte reply and stray bytes in one record: the header read takes
     * 4096 bytes, the body read the rest of the body, the strays stay with
     * the transport */
    ASSERT_EQ(0, s->putFile("d/s/f7", std::string(5000, 'r')));
    ASSERT_EQ(0, s->set(R"({"append_raw": "STRAY"})"));
    ASSERT_EQ(0, pool->getConnection(url.get(), &c));
    std::string body;
    EXPECT_EQ(200, get(c, "/files/d/s/f7", &body));
    EXPECT_EQ(std::string(5000, 'r'), body);
    EXPECT_EQ(1, BRHTTPConnection__hasPending(c));
    EXPECT_EQ(BRERR_INVAL, pool->releaseConnection(url.get(), c));
    EXPECT_EQ(0, static_cast<VoHTTPConnPool *>(pool.get())->idleCount());
}

TEST_F(Tls, SecondInitChangesNothing)
{
    EXPECT_EQ(0, brhttp_ssl__init(nullptr, nullptr));
    EXPECT_EQ(0, brhttp_ssl__setVerifyStrict(0));
    EXPECT_EQ(BRERR_IO, brhttp_ssl__setCertificate(dir_->file("nope.pem").c_str(),
                                                   dir_->file("nope.key").c_str()));
}

} // namespace
