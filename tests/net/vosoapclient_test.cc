/* The SOAP / binary-message client against the service stand-in: the exact
 * request it sends, what reaches the log, the statuses and codes it answers
 * for good, faulty and unreadable replies, and its connections. */
#include "net/vosoap.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vomap.h"
#include "core/vomemstream.h"
#include "core/vourl.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

class SoapClient : public ::testing::Test {
protected:
    // A failed start ends the test here, so no test body runs against a server that is not
    // listening.
    void SetUp() override { ASSERT_EQ(standin.start(), 0); }

    /* A client without a pool for `path` on the stand-in. */
    VoRef<VoSoap> client(const std::string &path, unsigned flags = 0, IVoHTTPConnPool *pool = nullptr)
    {
        // The URL is built from the standin's own address, so tests name only the path on it.
        return clientAt(standin.url(path), flags, pool);
    }
    /* A client for any URL; empty (and a failure) when it cannot be made. */
    static VoRef<VoSoap> clientAt(const std::string &url, unsigned flags = 0,
                                  IVoHTTPConnPool *pool = nullptr)
    {
        VoRef<VoSoap> s;
        // EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void;
        // on failure the returned ref is empty, which is why callers of clientAt check it with
        // ASSERT_TRUE.
        EXPECT_EQ(vo__make(s.out(), url.c_str(), nullptr, nullptr, pool, flags), 0);
        return s;
    }

    VoRef<VoMap> newMap()
    {
        VoRef<VoMap> m;
        // As in clientAt, a failure marks the test failed but still returns the ref, possibly
        // empty.
        EXPECT_EQ(VoMap__new(m.out(), nullptr, 4096, 4096, nullptr), 0);
        return m;
    }

    const StandinRequest last()
    {
        auto reqs = standin.requests();
        EXPECT_FALSE(reqs.empty());
        // With nothing recorded, a default StandinRequest comes back so callers can read its
        // fields without indexing an empty vector; the EXPECT above has already failed the test.
        return reqs.empty() ? StandinRequest() : reqs.back();
    }

    Standin standin;
};

TEST_F(SoapClient, EnvelopeIsWrittenByteForByteWithItsHeaders)
{
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<VoMap> m = newMap();
    // Pairs are key, value, and the list ends with a pair of nullptrs; the second value mixes the
    // XML specials, a tab and a multi-byte UTF-8 sequence.
    const char *pairs[] = {"valtoken", "tok-1", "path", "/a&b <c>'d\"e\tf\xc3\xa9", nullptr, nullptr};
    // call answers the HTTP status and fills m with the decoded result of the reply.
    ASSERT_EQ(s->call("echo", m.get(), 0, nullptr, pairs), 200);

    StandinRequest r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/svc/api");
    // Each of the five specials becomes its entity reference, the tab becomes '_', the UTF-8 bytes
    // pass through unchanged, and every argument is typed xsd:string.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<soapenv:Body><echo soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<valtoken xsi:type=\"xsd:string\">tok-1</valtoken>"
        "<path xsi:type=\"xsd:string\">/a&amp;b &lt;c&gt;&#x27;d&quot;e_f\xc3\xa9</path>"
        "</echo></soapenv:Body></soapenv:Envelope>";
    EXPECT_EQ(r.body, expected);
    ASSERT_NE(r.header("SoapAction"), nullptr);
    EXPECT_EQ(*r.header("SoapAction"), "echo");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    ASSERT_NE(r.header("Transfer-Encoding"), nullptr);
    EXPECT_EQ(*r.header("Transfer-Encoding"), "chunked");
    // A chunked body carries no Content-Length, and without setAuthorization no Authorization
    // header may appear.
    EXPECT_EQ(r.headerCount("Content-Length"), 0);
    EXPECT_EQ(r.headerCount("Authorization"), 0);
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.complete);
    /* Header order: SoapAction, Content-Type, Transfer-Encoding. */
    std::vector<std::string> order;
    // Only the three named headers are collected, so other headers placed between them cannot
    // disturb the order check.
    for (auto &h : r.headers)
        if (h.first == "SoapAction" || h.first == "Content-Type" || h.first == "Transfer-Encoding")
            order.push_back(h.first);
    EXPECT_EQ(order, (std::vector<std::string>{"SoapAction", "Content-Type", "Transfer-Encoding"}));
    /* The stand-in echoes the arguments; they come back decoded. */
    EXPECT_STREQ(m->getString("valtoken"), "tok-1");
    // The echoed value decodes back to the original except for the tab, which already went out as
    // '_'.
    EXPECT_STREQ(m->getString("path"), "/a&b <c>'d\"e_f\xc3\xa9");
}

TEST_F(SoapClient, EmptySoapActionAndBasicAuthorization)
{
    // With VOSOAP_ACTION_EMPTY the SoapAction header carries a quoted empty string instead of the
    // operation name.
    VoRef<VoSoap> s = client("/svc/api", VOSOAP_ACTION_EMPTY);
    // The argument is the already encoded credential; the client adds the "Basic " prefix, as the
    // check below shows.
    ASSERT_EQ(s->setAuthorization("dXNlcjpwdw=="), 0);
    VoRef<VoMap> m = newMap();
    ASSERT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    StandinRequest r = last();
    ASSERT_NE(r.header("SoapAction"), nullptr);
    EXPECT_EQ(*r.header("SoapAction"), "\"\"");
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Basic dXNlcjpwdw==");
    size_t auth = 0, action = 0;
    for (size_t i = 0; i < r.headers.size(); i++) {
        if (r.headers[i].first == "Authorization")
            auth = i;
        if (r.headers[i].first == "SoapAction")
            action = i;
    }
    // Both indexes are valid because both headers were asserted present above; Authorization must
    // come earlier in the header list.
    EXPECT_LT(auth, action);
}

TEST_F(SoapClient, LargeBodyLeavesInChunksOfAtMostTheWindow)
{
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<VoMap> m = newMap();
    // The value is 20000 bytes; the single '&' at offset 7000 turns into "&amp;" on the wire, so
    // the escaped body is four bytes longer than the raw value.
    std::string big(20000, 'x');
    big[7000] = '&';
    const char *pairs[] = {"blob", big.c_str(), nullptr, nullptr};
    ASSERT_EQ(s->call("echo", m.get(), 0, nullptr, pairs), 200);
    StandinRequest r = last();
    ASSERT_FALSE(r.chunks.empty());
    long long total = 0;
    // No chunk may exceed VOSOAP_WINDOW, and the chunk sizes must sum to the body the standin
    // reassembled, so nothing is lost or added at chunk boundaries.
    for (long long c : r.chunks) {
        EXPECT_LE(c, VOSOAP_WINDOW);
        total += c;
    }
    EXPECT_EQ(total, (long long)r.body.size());
    ASSERT_NE(r.arg("blob"), nullptr);
    // The decoded argument equals the original, so the '&' survived the escaping across chunks.
    EXPECT_EQ(*r.arg("blob"), big);
}

TEST_F(SoapClient, SecretArgumentsAreMaskedInTheLogButSentInClear)
{
    LogCapture log(BRLOG_DEBUG5);
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<VoMap> m = newMap();
    // Every secret value contains "secret", so one substring search over each log line catches a
    // leak of any of them, whatever its key is called.
    const char *pairs[] = {"user", "alice", "password", "pw-secret-1", "valtoken", "tok-secret-2",
                           "svcPassword", "pw-secret-3", "sessionToken", "tok-secret-4",
                           nullptr, nullptr};
    ASSERT_EQ(s->call("loginUser", m.get(), 0, nullptr, pairs), 200);
    for (auto &l : log.lines()) {
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        /* loginUser answers a session token; it must not be dumped either */
        EXPECT_EQ(l.find("standin-valtoken"), std::string::npos) << l;
    }
    // The mask is twelve 'X' for both "pw-secret-1" (11 characters) and "tok-secret-2" (12), so
    // its length does not follow the value's length.
    EXPECT_TRUE(log.contains("'password' -> 'XXXXXXXXXXXX'"));
    EXPECT_TRUE(log.contains("'valtoken' -> 'XXXXXXXXXXXX'"));
    // Arguments that are not secret are logged as they are.
    EXPECT_TRUE(log.contains("'user' -> 'alice'"));
    StandinRequest r = last();
    ASSERT_NE(r.arg("password"), nullptr);
    // Masking applies only to the log: the request itself still carries the values in clear.
    EXPECT_EQ(*r.arg("password"), "pw-secret-1");
    EXPECT_EQ(*r.arg("sessionToken"), "tok-secret-4");
}

/* Replies the client cannot read are failures, never a status with half a
 * result map. */
TEST_F(SoapClient, UnreadableRepliesAnswerNegativeCodes)
{
    LogCapture log(BRLOG_DEBUG5);
    // answer is the script given to standin.soap, or nullptr to build the oversized tag below;
    // rule is an optional extra standin rule; expect 0 means any negative result is accepted.
    struct Case {
        const char *name;
        const char *answer;
        const char *rule;
        int expect;
    } cases[] = {
        {"not XML", R"({"op": "getUser", "raw_body": "this is no XML at all"})", nullptr,
         BRERR_IO},
        {"cut inside a tag",
         R"({"op": "getUser", "raw_body": "<soapenv:Envelope><soapenv:Body><getUserResponse><a>1</a><b"})",
         nullptr, BRERR_IO},
        {"cut between two elements",
         R"({"op": "getUser", "raw_body": "<soapenv:Envelope><soapenv:Body><getUserResponse><a>1</a>\n"})",
         nullptr, BRERR_IO},
        {"end tag that closes nothing", R"({"op": "getUser", "raw_body": "<E><B><getUserResponse><a>1</b></getUserResponse></B></E>"})",
         nullptr, BRERR_IO},
        {"fault cut short",
         R"({"op": "getUser", "status": 500, "raw_body": "<E><B><ZeError><errorCode>804</errorCode>"})",
         nullptr, BRERR_IO},
        {"empty body with 200", R"({"op": "getUser", "raw_body": ""})", nullptr, BRERR_IO},
        {"tag larger than the window", nullptr, nullptr, BRERR_NOSPACE},
        {"connection dropped in the body", R"({"op": "getUser", "pad": 20000})",
         R"({"path": "/svc/api", "set": {"drop_at": 3000}})", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset standin so the previous case's script and rule do not
        // carry over.
        standin.reset();
        if (c.answer) {
            ASSERT_EQ(standin.soap(c.answer), 0);
        } else {
            // One start tag carries a 6000-byte attribute value; the backslash-quote pairs become
            // quotes once the JSON is read, so the attribute is properly quoted XML.
            std::string attr(6000, 'a');
            std::string body = "<soapenv:Envelope><soapenv:Body><getUserResponse><user x=\\\"" +
                               attr + "\\\">v</user></getUserResponse></soapenv:Body></soapenv:Envelope>";
            ASSERT_EQ(standin.soap(R"({"op": "getUser", "raw_body": ")" + body + "\"}"), 0);
        }
        // Only the dropped-connection case has a rule: the reply is padded by 20000 and the
        // connection ends at 3000, and any negative code is accepted for it.
        if (c.rule) {
            ASSERT_EQ(standin.rule(c.rule), 0);
        }
        // The log is cleared per case so the message check below sees only this call's output.
        log.clear();
        VoRef<VoSoap> s = client("/svc/api");
        VoRef<VoMap> m = newMap();
        int r = s->call("getUser", m.get(), 0, nullptr, nullptr);
        if (c.expect) {
            EXPECT_EQ(r, c.expect);
        } else {
            EXPECT_LT(r, 0);
        }
        if (c.expect == BRERR_NOSPACE) {
            // The oversized tag is the only case that must log this message.
            EXPECT_TRUE(log.contains("+++ No Space to put data -- Throwing it away!"));
        }
    }
}

TEST_F(SoapClient, ClientErrorIsReturnedWithItsBodyLoggedAndNoResults)
{
    LogCapture log(BRLOG_DEBUG5);
    // The rule makes every reply on this path a 404 with the given body text.
    ASSERT_EQ(standin.rule(R"({"path": "/svc/api", "set": {"status": 404, "status_body": "no such endpoint here"}})"), 0);
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<VoMap> m = newMap();
    EXPECT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 404);
    // An error status leaves the result map empty.
    EXPECT_EQ(m->count(), 0);
    EXPECT_TRUE(log.contains("no such endpoint here"));
    EXPECT_TRUE(log.contains("Likely just a 404"));
    /* the own connection is still good for the next call */
    EXPECT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    EXPECT_GT(m->count(), 0);
}

TEST_F(SoapClient, OwnConnectionStaysAndPooledOneGoesBack)
{
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<VoMap> m = newMap();
    ASSERT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    // The map is cleared so the bsize check reads only what statFS returned.
    m->reset();
    ASSERT_EQ(s->call("statFS", m.get(), 0, nullptr, nullptr), 200);
    EXPECT_STREQ(m->getString("bsize"), "4096");
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Matching connection ids show that a client without a pool kept its own connection across
    // both calls.
    EXPECT_EQ(reqs[0].conn, reqs[1].conn);
    // The first client is released before the pooled part so its connection takes no further part.
    s.reset();

    VoRef<VoHTTPConnPool> pool;
    ASSERT_EQ(vo__make(pool.out(), nullptr, -1, 8), 0);
    VoRef<VoSoap> p = client("/svc/api", 0, pool.get());
    m->reset();
    ASSERT_EQ(p->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    // After each call the pooled connection is back and idle; the count staying at 1 after the
    // second call means that call took the same connection rather than adding one.
    EXPECT_EQ(pool->idleCount(), 1);
    m->reset();
    ASSERT_EQ(p->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    EXPECT_EQ(pool->idleCount(), 1);
    reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The standin saw both pooled calls on one connection.
    EXPECT_EQ(reqs[2].conn, reqs[3].conn);
}

TEST_F(SoapClient, OwnConnectionEndedByTheServerWhileIdleIsReplaced)
{
    const std::string body = "<E><B><getUserResponse><a>1</a></getUserResponse></B></E>";
    // The reply carries Content-Length so the client knows where the body ends without waiting for
    // the close; the escaped CR LF pairs are read as real ones from the JSON.
    const std::string reply = "HTTP/1.1 200 OK\\r\\nContent-Length: " +
                              std::to_string(body.size()) + "\\r\\n\\r\\n" + body;
    // Each connection script reads one request, answers it, then closes.
    const std::string conn = R"([{"recv": "request"}, {"send": ")" + reply + R"("}, {"close": true}])";
    TempDir dir;
    RawPeer peer;
    // Two scripts, one per accepted connection, so the second call can only be answered on a new
    // connection.
    ASSERT_EQ(peer.start("[" + conn + "," + conn + "]", dir.file("peer.log")), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/api";
    VoRef<VoSoap> s = clientAt(url);
    ASSERT_TRUE(s);
    VoRef<VoMap> m = newMap();
    ASSERT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    EXPECT_STREQ(m->getString("a"), "1");
    /* the peer closes right after its reply */
    ASSERT_TRUE(peer.waitClosed(0));
    m->reset();
    // Answered 200 means the client noticed the ended connection and opened another instead of
    // failing.
    EXPECT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    EXPECT_STREQ(m->getString("a"), "1");
}

/* A request on a kept connection of the pool that the server ends (or
 * resets) before one byte of the reply goes once more on a new connection
 * when the caller opts in; a reply cut after its first bytes, or a caller
 * that did not opt in, gets the failure. */
TEST_F(SoapClient, RequestOnAKeptConnectionThatEndsUnansweredGoesOnceMore)
{
    const std::string body = "<E><B><getUserResponse><a>1</a></getUserResponse></B></E>";
    const std::string reply = "HTTP/1.1 200 OK\\r\\nContent-Length: " +
                              std::to_string(body.size()) + "\\r\\n\\r\\n" + body;
    struct Case {
        const char *name;
        const char *end; /* what the server does after reading the second request */
        bool resend;
        bool answered;   /* the second call gets its reply */
        int connections; /* the peer accepted */
    } cases[] = {
        {"ended", R"({"close": true})", true, true, 2},
        {"reset", R"({"rst": true})", true, true, 2},
        {"cut after its first bytes", R"({"send": "HTTP/1.1 200 OK\r\nCont"}, {"close": true})",
         true, false, 1},
        {"not opted in", R"({"close": true})", false, false, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection answers one request, reads the second, then ends the way the case
        // says.
        const std::string first = R"([{"recv": "request"}, {"send": ")" + reply +
                                  R"("}, {"recv": "request"}, )" + c.end + "]";
        // The second connection answers once and waits for the client to close it.
        const std::string next = R"([{"recv": "request"}, {"send": ")" + reply +
                                 R"("}, {"wait_close": true}])";
        TempDir dir;
        RawPeer peer;
        ASSERT_EQ(peer.start("[" + first + "," + next + "]", dir.file("peer.log")), 0);
        VoRef<VoHTTPConnPool> pool;
        ASSERT_EQ(vo__make(pool.out(), nullptr, -1, 8), 0);
        VoRef<VoSoap> s =
            clientAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/api", 0, pool.get());
        ASSERT_TRUE(s);
        // The opt-in is set per case; only the "not opted in" case passes false.
        s->setResendUnanswered(c.resend);
        VoRef<VoMap> m = newMap();
        ASSERT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
        // The first call was answered at once, so resent must be false after it.
        EXPECT_FALSE(s->resent());
        // The kept connection is idle in the pool, so the second call takes this connection that
        // the server is about to end.
        ASSERT_EQ(pool->idleCount(), 1);
        m->reset();
        int rc = s->call("getUser", m.get(), 0, nullptr, nullptr);
        if (c.answered) {
            EXPECT_EQ(rc, 200);
            EXPECT_STREQ(m->getString("a"), "1");
            EXPECT_TRUE(s->resent());
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_FALSE(s->resent());
        }
        s.reset();
        // Releasing the client and the pool lets their connections close, which waitClosed below
        // depends on.
        pool.reset();
        // The argument is the number of the last connection the case expects the peer to have
        // accepted.
        ASSERT_TRUE(peer.waitClosed(c.connections - 1));
        peer.stop();
        std::ifstream in(dir.file("peer.log"));
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int accepted = 0;
        // Each accepted connection writes one "CONN " record to the peer log; searching again from
        // at + 1 moves past the match just found.
        for (size_t at = log.find("CONN "); at != std::string::npos; at = log.find("CONN ", at + 1))
            accepted++;
        EXPECT_EQ(accepted, c.connections);
    }
}

/* A new connection that ends unanswered is a failure: only a kept one may
 * have been ended by the server while it was taken. */
TEST_F(SoapClient, RequestOnANewConnectionThatEndsUnansweredFails)
{
    TempDir dir;
    RawPeer peer;
    // The single script reads the request and closes without a reply byte.
    ASSERT_EQ(peer.start(R"([[{"recv": "request"}, {"close": true}]])", dir.file("peer.log")), 0);
    VoRef<VoHTTPConnPool> pool;
    ASSERT_EQ(vo__make(pool.out(), nullptr, -1, 8), 0);
    VoRef<VoSoap> s =
        clientAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/svc/api", 0, pool.get());
    ASSERT_TRUE(s);
    // Even opted in, the call must fail: the connection was new, not taken from the pool.
    s->setResendUnanswered(true);
    VoRef<VoMap> m = newMap();
    EXPECT_LT(s->call("getUser", m.get(), 0, nullptr, nullptr), 0);
    EXPECT_FALSE(s->resent());
}

TEST_F(SoapClient, ConnectFailureAndBadOperationNames)
{
    VoRef<VoSoap> s = clientAt("http://127.0.0.1:1/svc/api");
    ASSERT_TRUE(s);
    // The timeouts bound the failing call so the test cannot hang on it.
    s->setTimeouts(2000, -1, 2000);
    VoRef<VoMap> m = newMap();
    EXPECT_LT(s->call("getUser", m.get(), 0, nullptr, nullptr), 0);
    s.reset();
    s = client("/svc/api");
    // A space, a '<' or an empty name is refused with BRERR_INVAL before anything is sent.
    EXPECT_EQ(s->call("get User", m.get(), 0, nullptr, nullptr), BRERR_INVAL);
    EXPECT_EQ(s->call("a<b", m.get(), 0, nullptr, nullptr), BRERR_INVAL);
    EXPECT_EQ(s->call("", m.get(), 0, nullptr, nullptr), BRERR_INVAL);
    // No request reached the standin: the port-1 call went elsewhere and the bad names were
    // refused locally.
    EXPECT_TRUE(standin.requests().empty());
}

TEST_F(SoapClient, BinaryCallRoundTripsThroughTheStandin)
{
    LogCapture log(BRLOG_DEBUG5);
    // A path ending in "/pktm/" selects the binary form, and the operation name is appended to the
    // path.
    VoRef<VoSoap> s = client("/svc/pktm/");
    VoRef<VoMap> m = newMap();
    const char *pairs[] = {"valtoken", "tok-secret-9", "path", "/a b&c", nullptr, nullptr};
    ASSERT_EQ(s->call("echo", m.get(), 0, nullptr, pairs), 200);
    StandinRequest r = last();
    EXPECT_EQ(r.target, "/svc/pktm/echo");
    EXPECT_EQ(r.opKind, "pktm");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.headerCount("SoapAction"), 0);
    ASSERT_NE(r.arg("path"), nullptr);
    EXPECT_EQ(*r.arg("path"), "/a b&c");
    EXPECT_EQ(*r.arg("valtoken"), "tok-secret-9");
    // Space and '&' need no escaping in the binary form, so the values round-trip unchanged.
    EXPECT_STREQ(m->getString("path"), "/a b&c");
    EXPECT_STREQ(m->getString("valtoken"), "tok-secret-9");
    /* The HTTP layer's own byte trace (level 20) cannot tell a token inside
     * a binary body; that trace is the HTTP client's to mask. */
    for (auto &l : log.lines()) {
        // Lines starting with "BRHTTP|" are exempt from the token check; every other line must
        // hold no token.
        if (l.compare(0, 7, "BRHTTP|") != 0) {
            EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
        }
    }
    // The binary message is still logged, under this tag.
    EXPECT_TRUE(log.contains("HGPKTMESSAGE"));

    /* a nested result map */
    m->reset();
    ASSERT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 200);
    void *u = nullptr;
    // getAs with the map interface id fetches the nested "user" result as a map of its own.
    ASSERT_EQ(m->getAs("user", VOTYPE_IID_IVOMAP, &u), 0);
    VoRef<IVoMap> user(static_cast<IVoMap *>(u));
    EXPECT_STREQ(VoMap__getString(user.get(), "screenname"), "Tester");
}

TEST_F(SoapClient, BinaryReplyWithFormatErrorIsAFailure)
{
    struct Case {
        const char *answer;
        int status;
    } cases[] = {
        /* field 0 is "iter": not a result map */
        {R"({"op": "getUser", "raw_body_hex": "040469746572"})", 200},
        /* a double cut short */
        {R"({"op": "getUser", "raw_body_hex": "04036d61700a7f6162"})", 200},
        /* a string whose length runs past the body */
        {R"({"op": "getUser", "raw_body_hex": "04036d61700c7f6162"})", 200},
        /* a key without its value */
        {R"({"op": "getUser", "raw_body_hex": "04036d61700c0475736572"})", 200},
        /* a fault whose value field is a number */
        {R"({"op": "getUser", "status": 500, "raw_body_hex": "04036d61700c096572726f72436f64651003"})", 500},
        /* nothing at all with a success status */
        {R"({"op": "getUser", "raw_body": ""})", 200},
    };
    // Each malformed binary reply must give a negative code, whatever its status, 200 or 500.
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer);
        standin.reset();
        ASSERT_EQ(standin.soap(c.answer), 0);
        VoRef<VoSoap> s = client("/svc/pktm/");
        VoRef<VoMap> m = newMap();
        EXPECT_LT(s->call("getUser", m.get(), 0, nullptr, nullptr), 0);
    }
    /* An empty error reply is an error status, not a format error. */
    standin.reset();
    ASSERT_EQ(standin.soap(R"({"op": "getUser", "status": 503, "raw_body": ""})"), 0);
    VoRef<VoSoap> s = client("/svc/pktm/");
    VoRef<VoMap> m = newMap();
    // The exact status comes back: an empty body with 503 is an error reply, while the same empty
    // body with 200 above is a format error.
    EXPECT_EQ(s->call("getUser", m.get(), 0, nullptr, nullptr), 503);
}

TEST_F(SoapClient, BinaryPathLengthLimit)
{
    /* path "/svc/pktm/" (10) + operation: refused once the two reach 126 */
    std::string ok(115, 'o'), tooLong(116, 'o');
    VoRef<VoSoap> s = client("/svc/pktm/");
    VoRef<VoMap> m = newMap();
    EXPECT_EQ(s->call(tooLong.c_str(), m.get(), 0, nullptr, nullptr), BRERR_NOSPACE);
    // The length is checked before anything is sent.
    EXPECT_TRUE(standin.requests().empty());
    /* one shorter goes out (the stand-in answers its "not implemented") */
    EXPECT_EQ(s->call(ok.c_str(), m.get(), 0, nullptr, nullptr), 500);
}

TEST_F(SoapClient, CallStreamCopiesTheReplyBody)
{
    VoRef<VoSoap> s = client("/svc/api");
    VoRef<IVoMemStream> out;
    // The stream starts at 256 bytes and may grow, so the whole reply body fits.
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 256, VOSTREAM_READ | VOSTREAM_WRITE |
                                                           VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC |
                                                           VOMEMSTREAM_OWNED),
              0);
    const char *pairs[] = {"name", "v1", nullptr, nullptr};
    // callStream copies the raw reply body into the stream instead of parsing it into a map.
    ASSERT_EQ(s->callStream(out.get(), "echo", 0, nullptr, pairs), 200);
    char *data = nullptr;
    int len = 0;
    ASSERT_EQ(out->getBuffer(&data, &len), 0);
    std::string body(data, (size_t)len);
    // The raw echo reply is checked for its ns1-prefixed element holding the argument.
    EXPECT_NE(body.find("<ns1:name>v1</ns1:name>"), std::string::npos) << body;
    // Both refs are released before being reused for the second client.
    out.reset();
    s.reset();

    /* "/pktm" at the end of the path selects the binary form here only */
    s = client("/svc/pktm");
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 256, VOSTREAM_READ | VOSTREAM_WRITE |
                                                           VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC |
                                                           VOMEMSTREAM_OWNED),
              0);
    // The result is not checked: only the shape of the request matters here.
    s->callStream(out.get(), "getUser", 0, nullptr, nullptr);
    StandinRequest r = last();
    // A slash is put between the path and the operation, since this path has none at its end.
    EXPECT_EQ(r.target, "/svc/pktm/getUser");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/octet-stream");
    /* while a parsed call on that path speaks SOAP */
    VoRef<VoMap> m = newMap();
    s->call("getUser", m.get(), 0, nullptr, nullptr);
    r = last();
    // A parsed call goes to the path itself with SOAP headers.
    EXPECT_EQ(r.target, "/svc/pktm");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
}

} // namespace
