/*
 * Tests the HTTP server over real TCP. The fixture creates a server, puts a TCPServer listener in
 * front of it and registers FnHandler lambdas under path prefixes or as the default handler. Each
 * test writes raw request bytes through a Peer and checks the raw response text, usually through
 * bodyOf. Handlers run on the server's thread, so any value they record for the test is an atomic,
 * or is read only after the response has arrived. The tests cover dispatch, keep-alive,
 * pipelining, error statuses, response framing, HEAD, Expect: 100-continue, request accessors,
 * finishing an exchange on another thread, and masking of secrets in the log.
 */
#include "net/vohttpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/brhttp.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"

using namespace httptest;

namespace {

// Each test gets a new server and listener, and handlers_ keeps every handler alive until
// TearDown.
class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(0, VoHTTPServer__new(server_.out()));
        // The listener gets the server's raw pointer, which is why TearDown destroys tcp_ before
        // server_.
        tcp_.reset(new TCPServer(server_.get()));
    }
    void TearDown() override
    {
        // The listener goes first and the server last, so the server outlives everything that was
        // given its pointer.
        tcp_.reset();
        handlers_.clear();
        server_.reset();
    }
    /* A handler registered for `prefix` (NULL: the default handler); the
     * fixture holds it. */
    FnHandler *add(const char *prefix, FnHandler::Handle h, FnHandler::Check c = nullptr)
    {
        // The returned pointer stays valid while handlers_ holds it, which is until TearDown.
        auto *f = new FnHandler(std::move(h), std::move(c));
        handlers_.emplace_back(f);
        // A null prefix selects the default handler. Registration failures are only EXPECTs, so
        // the handler is returned either way.
        if (prefix)
            EXPECT_EQ(0, server_->registerHandler(prefix, f));
        else
            EXPECT_EQ(0, server_->setDefaultHandler(f));
        return f;
    }
    /* Echoes what the request looked like: method, path, Host, body. */
    FnHandler *addEcho(const char *prefix)
    {
        return add(prefix, [](IVoHTTPServerClient *, IVoHTTPServerRequest *r,
                              IVoHTTPServerResponse *w) {
            std::string body;
            // Seven bytes force several reads per body, so framing is tested across read
            // boundaries. For example, "abcdefgh" arrives as reads of 7 and then 1.
            char buf[7];
            int n;
            // read gives a positive byte count, 0 at the end of the body, or a negative error, and
            // the handler returns that error.
            while ((n = r->read(buf, sizeof buf)) > 0)
                body.append(buf, (size_t)n);
            if (n < 0)
                return n;
            // A request without a Host header shows "-" in the echo.
            const char *host = r->getHeader("host");
            // The reply reads "METHOD path host [body]". The ternary applies to the whole `||`, so
            // the handler returns 0 when replyText wrote bytes or the body was empty, and -1
            // otherwise.
            return replyText(w, std::string(r->getMethodName()) + " " + r->getPath() + " " +
                                    (host ? host : "-") + " [" + body + "]") > 0 ||
                           body.empty()
                       ? 0
                       : -1;
        });
    }
    // Uses one new connection per call and returns only the first response. The connection closes
    // when p leaves scope.
    std::string roundTrip(const std::string &request)
    {
        Peer p(tcp_->port());
        p.send(request);
        return p.readResponse();
    }

    VoRef<IVoHTTPServerExt> server_;
    std::unique_ptr<TCPServer> tcp_;
    std::vector<VoRef<FnHandler>> handlers_;
};

TEST_F(HTTPServerTest, DispatchesByFirstMatchingPrefixThenDefault)
{
    addEcho("/rpc");
    FnHandler *root = add("/", [](IVoHTTPServerClient *, IVoHTTPServerRequest *,
                                  IVoHTTPServerResponse *w) { return replyText(w, "root") > 0 ? 0 : -1; });
    // "/rpcx/y" begins with "/rpc", so the echo handler takes it even though the segment differs.
    // It wins because it was registered before "/".
    std::string r = roundTrip("GET /rpcx/y HTTP/1.1\r\nHost: h1\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_EQ("GET /rpcx/y h1 []", bodyOf(r));
    r = roundTrip("GET /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ("root", bodyOf(r));
    // Only the "/other" request reached root.
    EXPECT_EQ(1, root->calls.load());

    /* Without prefixes, the default handler takes every path. */
    EXPECT_EQ(0, server_->unregisterHandler("/", root));
    // Removing the same prefix and handler a second time finds nothing.
    EXPECT_EQ(BRERR_NOENT, server_->unregisterHandler("/", root));
    addEcho(nullptr);
    r = roundTrip("DELETE /anything/at/all HTTP/1.1\r\n\r\n");
    EXPECT_EQ("DELETE /anything/at/all - []", bodyOf(r));
    // The reply carries a fixed Server header and a Date header.
    EXPECT_NE(std::string::npos, r.find("Server: VOVUZE ZUVUVAR - 4.5.5.27 - WIN32\r\n"));
    EXPECT_NE(std::string::npos, r.find("\r\nDate: "));
}

TEST_F(HTTPServerTest, NoHandlerIs404AndRegistryHolds64)
{
    // With no handler and no default handler, the answer is 404 with an empty, length-framed body.
    std::string r = roundTrip("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 404 Not Found\r\n")) << r;
    EXPECT_NE(std::string::npos, r.find("Content-Length: 0\r\n"));

    // This handler is never called; it only fills registry slots, once for each of the distinct
    // prefixes.
    VoRef<FnHandler> h(new FnHandler(nullptr));
    for (int i = 0; i < VOHTTPSERVER_MAX_HANDLERS; i++)
        ASSERT_EQ(0, server_->registerHandler(("/p" + std::to_string(i)).c_str(), h.get()));
    // Once VOHTTPSERVER_MAX_HANDLERS entries are in, the next registration is refused.
    EXPECT_EQ(BRERR_BUSY, server_->registerHandler("/more", h.get()));
    // "/p" is a prefix of every entry but not itself an entry. Unregistering matches the exact
    // prefix text.
    EXPECT_EQ(BRERR_NOENT, server_->unregisterHandler("/p", h.get()));
    EXPECT_EQ(0, server_->unregisterHandler("/p7", h.get()));
    // Freeing one slot makes room for the registration that was refused.
    EXPECT_EQ(0, server_->registerHandler("/more", h.get()));
}

TEST_F(HTTPServerTest, KeepAliveFollowsVersionAndConnectionHeader)
{
    addEcho("/");
    struct Case {
        const char *request;
        bool staysOpen;
        // For HTTP/1.1 with no Connection header, the reply has none either. HTTP/1.0 stays open
        // only when it asks for keep-alive, and 0.9 always closes.
        const char *connectionHeader; /* in the reply, or NULL for none */
    } cases[] = {
        {"GET /a HTTP/1.0\r\n\r\n", false, "Connection: close"},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "Connection: keep-alive"},
        {"GET /a HTTP/1.1\r\n\r\n", true, nullptr},
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false, "Connection: close"},
        {"GET /a HTTP/0.9\r\n\r\n", false, "Connection: close"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Peer p(tcp_->port());
        p.send(c.request);
        std::string r = p.readResponse();
        EXPECT_EQ("GET /a - []", bodyOf(r));
        if (c.connectionHeader)
            EXPECT_NE(std::string::npos, r.find(std::string(c.connectionHeader) + "\r\n")) << r;
        else
            EXPECT_EQ(std::string::npos, r.find("Connection:")) << r;
        // A connection that stays open must answer a second identical request. Otherwise the peer
        // must see the close.
        if (c.staysOpen) {
            p.send(c.request);
            EXPECT_EQ("GET /a - []", bodyOf(p.readResponse()));
        } else {
            EXPECT_TRUE(p.closed());
        }
    }
}

TEST_F(HTTPServerTest, PipelinedRequestsAndBodiesOnOneConnection)
{
    addEcho("/");
    Peer p(tcp_->port());
    // All three requests go in one send, so the server must frame each one by its Content-Length
    // or by chunks and keep the rest buffered. "hello" is exactly 5 bytes, so "GET /two" starts
    // right after it.
    p.send("POST /one HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /two HTTP/1.1\r\n\r\n"
           "PUT /three HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n");
    EXPECT_EQ("POST /one - [hello]", bodyOf(p.readResponse()));
    EXPECT_EQ("GET /two - []", bodyOf(p.readResponse()));
    // Chunks of 5 and 3 bytes join into the 8-byte "abcdefgh".
    EXPECT_EQ("PUT /three - [abcdefgh]", bodyOf(p.readResponse()));
    /* A body sent in pieces after the header block. */
    p.send("POST /four HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk size "a" is hex for 10. Its data is split across two sends, so the parser must wait
    // for more input in the middle of a chunk.
    p.send("a\r\n0123");
    p.send("456789\r\n");
    p.send("0\r\n\r\n");
    EXPECT_EQ("POST /four - [0123456789]", bodyOf(p.readResponse()));
}

TEST_F(HTTPServerTest, AbsoluteTargetSetsHost)
{
    addEcho("/");
    std::string r = roundTrip("GET http://example.test:81/x HTTP/1.1\r\n\r\n");
    // In an absolute-form target, the path becomes "/x" and the authority "example.test:81"
    // becomes the Host header.
    EXPECT_EQ("GET /x example.test:81 []", bodyOf(r));
}

TEST_F(HTTPServerTest, BadRequestsAre400AndEndTheConnection)
{
    FnHandler *echo = addEcho("/");
    const std::string longPath(5000, 'a');
    // In order, the cases are: an unknown method, a lowercase method, a path without a slash, a
    // missing version, an absolute URL without a path, an empty request line, malformed or
    // negative lengths, conflicting duplicate lengths, an unsupported transfer coding, and header
    // lines without a colon. The last case also uses bare LF line ends.
    const char *cases[] = {
        "FETCH / HTTP/1.1\r\n\r\n",
        "get / HTTP/1.1\r\n\r\n",
        "GET nopath HTTP/1.1\r\n\r\n",
        "GET /\r\n\r\n",
        "GET http://hostonly HTTP/1.1\r\n\r\n",
        "\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For 1.2.3.4\r\n\r\n",
        "GET / HTTP/1.1\nHost: x\nContent-Length 5\n\n",
    };
    std::vector<std::string> all(std::begin(cases), std::end(cases));
    // A 5000-character path is also answered with 400.
    all.push_back("GET /" + longPath + " HTTP/1.1\r\n\r\n");
    for (const std::string &c : all) {
        SCOPED_TRACE(c.substr(0, 60));
        Peer p(tcp_->port());
        p.send(c);
        std::string r = p.readResponse();
        EXPECT_EQ(0u, r.find("HTTP/1.1 400 Bad Request\r\n")) << r;
        EXPECT_NE(std::string::npos, r.find("Connection: close\r\n"));
        EXPECT_TRUE(p.closed());
    }
    // No bad request reached the handler.
    EXPECT_EQ(0, echo->calls.load());

    /* A header line larger than the receive buffer: too large, not lost. */
    Peer p(tcp_->port());
    // A 20000-byte header line gets 431 rather than 400.
    p.send("GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n");
    EXPECT_EQ(0u, p.readResponse().find("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(HTTPServerTest, BadChunkLineFailsTheRead)
{
    // read never ends the loop with a positive value, so 1 can only remain if the handler never
    // ran.
    int readResult = 1;
    add("/", [&](IVoHTTPServerClient *, IVoHTTPServerRequest *r, IVoHTTPServerResponse *) {
        char buf[64];
        int n;
        while ((n = r->read(buf, sizeof buf)) > 0) {
        }
        readResult = n;
        return n;
    });
    Peer p(tcp_->port());
    // The chunk size "5x" is not valid hex, so read fails with BRERR_IO. The handler returns that
    // error, and the server answers 500 and closes.
    p.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nabcde\r\n0\r\n\r\n");
    std::string r = p.readResponse();
    EXPECT_EQ(0u, r.find("HTTP/1.1 500 Server Error\r\n")) << r;
    EXPECT_TRUE(p.closed());
    EXPECT_EQ(BRERR_IO, readResult);

    /* Chunk data not followed by its line end, and an oversized chunk. */
    for (const char *body : {"3\r\nabcX\r\n0\r\n\r\n", "fffffffffff\r\n"}) {
        Peer q(tcp_->port());
        q.send(std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body);
        EXPECT_EQ(0u, q.readResponse().find("HTTP/1.1 500 "));
        EXPECT_TRUE(q.closed());
    }
}

TEST_F(HTTPServerTest, TruncatedDeclaredBodyIsAnError)
{
    /* Written by the server's thread, read here. The timeouts only end a
     * hang: the body's end comes with the peer's close. */
    std::atomic<bool> reading{false};
    std::atomic<int> readResult{1};
    add("/", [&](IVoHTTPServerClient *c, IVoHTTPServerRequest *r, IVoHTTPServerResponse *) {
        c->setTimeouts(60 * 1000, 60 * 1000);
        reading = true;
        char buf[64];
        int n;
        while ((n = r->read(buf, sizeof buf)) > 0) {
        }
        readResult = n;
        return 0;
    });
    {
        Peer p(tcp_->port());
        // The body declares 100 bytes but sends only 5. Closing the peer must make read report
        // BRERR_IO rather than 0.
        p.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
        /* Close only once the handler reads the body. */
        EXPECT_TRUE(waitUntil([&] { return reading.load(); }));
    }
    // The handler finishes on the server's thread after the close, so this waits for its result.
    EXPECT_TRUE(waitUntil([&] { return readResult != 1; }));
    EXPECT_EQ(BRERR_IO, readResult);
}

TEST_F(HTTPServerTest, ResponseFraming)
{
    struct Case {
        const char *path;
        // Each case's writer produces the response body for its path. The test checks the head,
        // the exact body bytes, and whether the connection closes.
        std::function<int(IVoHTTPServerResponse *)> write;
        std::string expectHead;   /* must appear in the head */
        std::string expectBody;   /* exact body bytes */
        bool closes;
    } cases[] = {
        {"/chunked",
         [](IVoHTTPServerResponse *w) {
             w->setHeader("Transfer-Encoding", "chunked");
             w->write("abc", 3);
             w->write("de", 2);
             // Each write becomes its own chunk with a hex size, so the 16-byte write is framed as
             // "10".
             w->write("0123456789abcdef", 16);
             return 0;
         },
         "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
         false},
        {"/empty", [](IVoHTTPServerResponse *) { return 0; }, "Content-Length: 0\r\n", "", false},
        {"/nolength",
         [](IVoHTTPServerResponse *w) {
             // With no declared length, the body can only end at the close, so the reply says
             // Connection: close.
             w->write("free", 4);
             return 0;
         },
         "Connection: close\r\n", "free", true},
        {"/over",
         [](IVoHTTPServerResponse *w) {
             w->setHeader("Content-Length", "4");
             // The declared length caps the body: 4 of the 10 bytes are taken, and any further
             // write is BRERR_RANGE.
             EXPECT_EQ(4, w->write("0123456789", 10));
             EXPECT_EQ(BRERR_RANGE, w->write("0123456789", 10));
             return 0;
         },
         "Content-Length: 4\r\n", "0123", false},
        {"/short",
         [](IVoHTTPServerResponse *w) {
             // Only 3 of the declared 10 bytes are written, so the response cannot be completed
             // and the connection is closed.
             w->setHeader("Content-Length", "10");
             w->write("abc", 3);
             return 0;
         },
         "Content-Length: 10\r\n", "abc", true},
        {"/code100",
         [](IVoHTTPServerResponse *w) { return w->setResponseCode(100, nullptr); },
         "HTTP/1.1 500 Internal Server Error\r\n", "", false},
        {"/code299",
         [](IVoHTTPServerResponse *w) { return w->setResponseCode(299, nullptr); },
         "HTTP/1.1 299 ", "", false},
        {"/inject",
         [](IVoHTTPServerResponse *w) {
             // A CR or LF in a header value or name is refused, and the reply still goes out
             // without that header.
             EXPECT_EQ(BRERR_INVAL, w->setHeader("X-A", "v\r\nSet-Cookie: evil=1"));
             EXPECT_EQ(BRERR_INVAL, w->setHeader("X-B\r\nEvil", "1"));
             return replyText(w, "ok") > 0 ? 0 : -1;
         },
         "Content-Length: 2\r\n", "ok", false},
        {"/fails",
         [](IVoHTTPServerResponse *w) {
             // A handler failure after setting headers discards them. The reply becomes 500 with
             // an empty body, and the connection stays open.
             w->setHeader("Content-Length", "100");
             return BRERR_IO;
         },
         "HTTP/1.1 500 Server Error\r\nContent-Length: 0\r\n", "", false},
    };
    // current is set before each request is sent, so the handler runs the writer of the case being
    // tested.
    std::function<int(IVoHTTPServerResponse *)> *current = nullptr;
    add("/", [&](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *w) {
        return (*current)(w);
    });
    for (Case &c : cases) {
        SCOPED_TRACE(c.path);
        current = &c.write;
        Peer p(tcp_->port());
        p.send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
        std::string r = p.readResponse();
        EXPECT_NE(std::string::npos, r.find(c.expectHead)) << r;
        if (c.closes) {
            // The body ends at the close, so the rest of the stream is read before the body is
            // extracted.
            std::string rest = r + p.readAll();
            EXPECT_EQ(c.expectBody, bodyOf(rest));
        } else {
            EXPECT_EQ(c.expectBody, bodyOf(r));
            // closed(100) must stay false, which shows the connection is kept.
            EXPECT_FALSE(p.closed(100));
        }
    }
}

TEST_F(HTTPServerTest, HeadGetsHeadersOnly)
{
    add("/none", [](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *) {
        return 0;
    });
    add("/", [](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *w) {
        return replyText(w, "body") == 4 ? 0 : -1;
    });
    Peer p(tcp_->port());
    // Three requests are pipelined. Both HEAD answers must carry no body bytes, or the final GET
    // would be parsed from leftover data.
    p.send("HEAD / HTTP/1.1\r\n\r\nHEAD /none HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    std::string r = p.readResponse(true);
    // The HEAD reply for "/" gives the length of the body a GET would get, 4, but sends none of
    // it.
    EXPECT_NE(std::string::npos, r.find("Content-Length: 4\r\n"));
    EXPECT_EQ("", bodyOf(r));
    r = p.readResponse(true);
    // If the handler writes nothing, the HEAD answer has no Content-Length at all. A GET in the
    // same case would show Content-Length: 0.
    EXPECT_EQ(std::string::npos, r.find("Content-Length")) << r;
    EXPECT_EQ("body", bodyOf(p.readResponse()));
}

TEST_F(HTTPServerTest, ExpectContinue)
{
    addEcho("/ok");
    // This handler has no Handle, only a Check. The Check runs before the body is read and refuses
    // the request.
    FnHandler *refused = add(
        "/no", nullptr,
        [](IVoHTTPServerClient *, IVoHTTPServerRequest *) { return (int)BRERR_NOTAUTH; });
    Peer p(tcp_->port());
    p.send("POST /ok HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The interim 100 Continue comes before the client sends the body. The final reply follows
    // once "xyz" arrives.
    EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", p.readResponse());
    p.send("xyz");
    EXPECT_EQ("POST /ok - [xyz]", bodyOf(p.readResponse()));

    Peer q(tcp_->port());
    q.send("POST /no HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    std::string r = q.readResponse();
    EXPECT_EQ(0u, r.find("HTTP/1.1 403 Not Authorized\r\n")) << r;
    EXPECT_TRUE(q.closed());
    // Refusing the request in the Check keeps Handle from being called.
    EXPECT_EQ(0, refused->calls.load());

    /* A refusal without "Expect": the announced body is drained and the
     * connection goes on. */
    Peer s(tcp_->port());
    // Without Expect, the 3-byte body is read and discarded, so the pipelined GET after it is
    // served normally.
    s.send("POST /no HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, s.readResponse().find("HTTP/1.1 403 "));
    EXPECT_EQ("GET /ok - []", bodyOf(s.readResponse()));
}

TEST_F(HTTPServerTest, RequestAccessors)
{
    std::string cookie, missing, fwd, base, scheme;
    int hasBody = -1;
    add("/", [&](IVoHTTPServerClient *c, IVoHTTPServerRequest *r, IVoHTTPServerResponse *w) {
        char buf[64];
        // getCookie returns the number of bytes it copied. "id" must not match "xid", and the
        // value is percent-decoded, so "a%20b" becomes "a b".
        cookie.assign(buf, (size_t)r->getCookie("id", buf, sizeof buf));
        missing.assign(buf, (size_t)r->getCookie("nope", buf, sizeof buf));
        brsockaddr a;
        int alen = sizeof a;
        // The forwarded header in the request supplies the client address instead of the peer
        // address.
        if (VoHTTPServer__clientAddress(c, r, &a, &alen) == 0) {
            char t[32];
            brsocket_brsockaddr_to_string(&a, alen, t, sizeof t);
            fwd = t;
        }
        char b[128];
        if (VoHTTPServer__requestBaseURL(c, r, b, sizeof b) > 0)
            base = b;
        scheme = r->getScheme();
        hasBody = r->hasBody();
        VoRef<IVoHTTPServerClient> cur;
        // Inside the handler, getCurrent returns the very client being served. Outside a handler,
        // the call at the end of this test finds none.
        if (VoHTTPServer__getCurrent(cur.out(), nullptr, nullptr) == 0 && cur) {
            EXPECT_EQ(c, cur.get());
        }
        return replyText(w, "k") > 0 ? 0 : -1;
    });
    roundTrip("GET / HTTP/1.1\r\nHost: srv:8\r\nCookie: xid=9; id=a%20b; x=1\r\n"
              "X-ZEFORWARDED-FOR: 192.168.7.9\r\n\r\n");
    EXPECT_EQ("a b", cookie);
    EXPECT_EQ("", missing);
    EXPECT_EQ("192.168.7.9", fwd);
    EXPECT_EQ("http://srv:8/", base);
    EXPECT_EQ("http", scheme);
    EXPECT_EQ(0, hasBody);
    EXPECT_EQ(BRERR_NOENT, VoHTTPServer__getCurrent(nullptr, nullptr, nullptr));

    // With no forwarded header and no Host header, both the client address and the base URL fall
    // back to the loopback address.
    roundTrip("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ("127.0.0.1", fwd.substr(0, 9));
    EXPECT_EQ(0, base.find("http://127.0.0.1:"));
}

TEST_F(HTTPServerTest, ProbeRequestAndMethodNames)
{
    // Ten bytes are enough to recognise a request, six are too few to decide, and an unknown
    // method is refused.
    EXPECT_EQ(0, server_->probeRequest("GET / HTTP", 10));
    EXPECT_EQ(BRERR_AGAIN, server_->probeRequest("GET / ", 6));
    EXPECT_EQ(BRERR_INVAL, server_->probeRequest("HELLO WORLD", 11));
    EXPECT_STREQ("http", server_->getProtocolName());
    EXPECT_EQ(VOHTTP_UNSUBSCRIBE, VoHTTPMethod__parse("UNSUBSCRIBE /", 13));
    // A method name must be followed by a space, so "GETX" does not parse as GET.
    EXPECT_EQ(0, VoHTTPMethod__parse("GETX /", 6));
    EXPECT_STREQ("MKCOL", VoHTTPMethod__name(VOHTTP_MKCOL));
    EXPECT_STREQ("UNKNOWN", VoHTTPMethod__name(3));
}

TEST_F(HTTPServerTest, ReleasedExchangeFinishesOnAnotherThread)
{
    // Joins the thread on every exit path, including failed ASSERTs, because destroying a joinable
    // std::thread terminates the program.
    struct Joined {
        std::thread t;
        ~Joined()
        {
            if (t.joinable())
                t.join();
        }
    } worker;
    std::atomic<int> handed{0}; /* handlers that started `worker` and returned */
    add("/", [&](IVoHTTPServerClient *c, IVoHTTPServerRequest *, IVoHTTPServerResponse *) {
        VoRef<IVoHTTPServerClientExt> x;
        EXPECT_EQ(0, x.query(c, VOTYPE_IID_IVOHTTPSERVERCLIENTEXT));
        VoRef<IVoHTTPServerRequest> rq;
        VoRef<IVoHTTPServerResponse> rs;
        // The request and response are handed out, and the handler returns without replying. The
        // worker thread answers, drops its references, and then gives the thread back.
        EXPECT_EQ(0, x->releaseHTTPThread(rq.out(), rs.out()));
        worker.t = std::thread([x = std::move(x), rq = std::move(rq), rs = std::move(rs)]() mutable {
            replyText(rs.get(), "later");
            rq.reset();
            rs.reset();
            EXPECT_EQ(0, x->returnHTTPThread());
        });
        handed++;
        return 0;
    });
    Peer p(tcp_->port());
    // Two rounds on the same connection show that it serves the next request after the thread is
    // given back.
    for (int i = 1; i <= 2; i++) {
        p.send("GET /a HTTP/1.1\r\n\r\n");
        EXPECT_EQ("later", bodyOf(p.readResponse()));
        /* The borrower may answer before the handler that started it has
         * stored it in `worker`. */
        ASSERT_TRUE(waitUntil([&] { return handed.load() == i; }));
        // The join must happen before the next round assigns worker.t, because assigning to a
        // joinable thread terminates the program.
        worker.t.join();
    }
}

TEST_F(HTTPServerTest, CredentialsNeverReachTheLog)
{
    addEcho("/");
    // Capturing at the most verbose level makes every logged line subject to the check.
    LogCapture cap(BRLOG_DEBUG5);
    std::string r = roundTrip("GET /a?x=1&valtoken=SeCrEt1&Password=SeCrEt2 HTTP/1.1\r\n"
                              "Authorization: Basic SeCrEt3\r\nCookie: valtoken=SeCrEt4\r\n"
                              "X-ZEVALTOKEN: SeCrEt5\r\nReferer: /r\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 200 OK"));
    for (const std::string &l : cap.lines())
        EXPECT_EQ(std::string::npos, l.find("SeCrEt")) << l;
    // Query values under the names valtoken and Password are replaced with ****.
    EXPECT_TRUE(cap.contains("valtoken=****&Password=****"));
    // A request refused for its method is logged masked as well.
    roundTrip("BAD /x?token=SeCrEt6 HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(cap.contains("SeCrEt"));

    char buf[64];
    struct {
        const char *in, *out;
    } cases[] = {{"/p?a=1&auth=zz&b=2", "/p?a=1&auth=****&b=2"},
                 {"/p/token=kept?q", "/p/token=kept?q"},
                 {"/p?myToken=1", "/p?myToken=****"},
                 {"/p?token", "/p?token"}};
    for (const auto &c : cases) {
        VoHTTPServer__maskPath(c.in, buf, sizeof buf);
        EXPECT_STREQ(c.out, buf);
    }
}

TEST_F(HTTPServerTest, RegisteredSecretNeverReachesTheLog)
{
    /* Of no token shape and under no secret name, like the UI server's
     * per-run path segment: only its registration tells the mask. */
    const std::string secret = "ui-SeCrEt-7";
    // The secret has no token shape and no secret name, so only this registration makes the mask
    // replace it.
    ASSERT_EQ(0, brhttp__addLogSecret(secret.c_str()));
    LogCapture cap(BRLOG_DEBUG5);
    auto reply = [&](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *w) {
        w->setHeader("Location", ("/" + secret + "/next").c_str());
        return replyText(w, "ok") > 0 ? 0 : -1;
    };
    // Registers the secret as a prefix, so the dispatch log line would contain it. The default
    // handler takes the remaining cases.
    add(("/" + secret + "/").c_str(), reply);
    add(nullptr, reply);
    struct Case {
        const char *where;
        std::string request;
        const char *status; /* in the access line, the exchange's last */
        const char *shown;  /* how the log shows where the secret was */
    } cases[] = {
        {"path", "GET /" + secret + "/index.html HTTP/1.1\r\n\r\n", "\" 200 ", "URL: /****/index.html"},
        {"query", "GET /a?page=" + secret + "&b=1 HTTP/1.1\r\n\r\n", "\" 200 ", "page=****&b=1"},
        {"header", "GET /a HTTP/1.1\r\nX-Page: " + secret + "\r\n\r\n", "\" 200 ", "X-Page: ****"},
        {"referer", "GET /a HTTP/1.1\r\nReferer: http://127.0.0.1:8/" + secret + "/p\r\n\r\n",
         "\" 200 ", "\"http://127.0.0.1:8/****/p\""},
        {"refused line", "GET " + secret + " HTTP/1.1\r\n\r\n", "\" 400 ", "GET **** HTTP/1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        cap.clear();
        roundTrip(c.request);
        // Waits for the access line with the expected status, because logging can lag behind the
        // response.
        ASSERT_TRUE(waitUntil([&] { return cap.contains(c.status); }));
        for (const std::string &l : cap.lines())
            EXPECT_EQ(std::string::npos, l.find(secret)) << l;
        EXPECT_TRUE(cap.contains(c.shown));
        /* The handler registered under the secret, and the answer's Location. */
        if (c.status[2] == '2') {
            EXPECT_TRUE(cap.contains("Checking '/****/'"));
            EXPECT_TRUE(cap.contains("Location: /****/next"));
        }
    }
}

} // namespace
