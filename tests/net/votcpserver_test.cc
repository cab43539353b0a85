/* The TCP server component serving the embedded HTTP server over real
 * sockets: its bounds (connection cap, head and idle deadlines driven by
 * the fake clock), the worker pool, the request-head caps and the chunked
 * request forms. */
#include "net/votcpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"

using namespace httptest;

namespace {

// Each test gets a new HTTP server; start() puts a TCP server in front of it on loopback, and
// add() registers handlers that handlers_ keeps for the test's lifetime.
class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, VoHTTPServer__new(http_.out())); }
    void TearDown() override
    {
        // tcp_ is set to nullptr in a test that has already stopped its server, so TearDown does
        // not stop it twice.
        VoTCPServer__stop(tcp_);
        handlers_.clear();
        http_.reset();
    }
    void start(VoTCPServerLimits limits = {})
    {
        // Port 0 asks for any free port; the one actually bound is read back for the peers.
        ASSERT_EQ(0, VoTCPServer__start(http_.get(), "127.0.0.1", 0, &limits, &tcp_));
        port_ = VoTCPServer__port(tcp_);
        ASSERT_GT(port_, 0);
    }
    FnHandler *add(const char *prefix, FnHandler::Handle h)
    {
        // Kept in handlers_, the returned pointer stays usable for checks such as calls after
        // requests.
        auto *f = new FnHandler(std::move(h));
        handlers_.emplace_back(f);
        EXPECT_EQ(0, http_->registerHandler(prefix, f));
        return f;
    }
    /* "METHOD path [body]", plus the value of `header` when named. */
    FnHandler *addEcho(const char *prefix, const char *header = nullptr)
    {
        return add(prefix, [header](IVoHTTPServerClient *, IVoHTTPServerRequest *r,
                                    IVoHTTPServerResponse *w) {
            std::string body;
            char buf[512];
            int n;
            // The body is read in 512-byte pieces until read answers 0; a negative read becomes
            // the handler's result.
            while ((n = r->read(buf, sizeof buf)) > 0)
                body.append(buf, (size_t)n);
            if (n < 0)
                return n;
            std::string out = std::string(r->getMethodName()) + " " + r->getPath() + " [" + body + "]";
            if (header) {
                const char *v = r->getHeader(header);
                out += std::string(" ") + (v ? v : "(none)");
            }
            // replyText above 0 counts as sent; anything else makes the handler fail.
            return replyText(w, out) > 0 ? 0 : -1;
        });
    }
    std::string roundTrip(const std::string &request)
    {
        // Each round trip uses a new connection.
        Peer p(port_);
        p.send(request);
        return p.readResponse();
    }

    VoRef<IVoHTTPServerExt> http_;
    VoTCPServer *tcp_ = nullptr;
    int port_ = 0;
    std::vector<VoRef<FnHandler>> handlers_;
};

TEST_F(TCPServerTest, ServesKeptAlivePipelinedAndBodies)
{
    start();
    addEcho("/");
    Peer p(port_);
    // Two pipelined requests in one send must be answered in order on the same connection.
    p.send("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ("GET /a []", bodyOf(p.readResponse()));
    EXPECT_EQ("POST /b [xyz]", bodyOf(p.readResponse()));
    /* A body larger than the receive buffer is read by the handler. */
    std::string big(100000, 'q');
    p.send("PUT /c HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + big);
    EXPECT_EQ("PUT /c [" + big + "]", bodyOf(p.readResponse()));
    // An HTTP/1.0 request without keep-alive ends the connection after its answer.
    p.send("GET /d HTTP/1.0\r\n\r\n");
    EXPECT_EQ("GET /d []", bodyOf(p.readResponse()));
    EXPECT_TRUE(p.closed());
}

TEST_F(TCPServerTest, BeyondTheCapTheOldestIdleConnectionsGo)
{
    // 200 connections against a cap of 150: the first 50 must be closed, the last 150 served.
    const int cap = 150, extra = 50;
    VoTCPServerLimits l = {};
    l.maxConnections = cap;
    start(l);
    addEcho("/");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < cap + extra; i++) {
        peers.emplace_back(new Peer(port_));
        ASSERT_TRUE(peers.back()->ok());
    }
    /* The newest are held; the first to come made room for them. */
    int served = 0, closed = 0;
    for (int i = 0; i < cap + extra; i++) {
        Peer &p = *peers[(size_t)i];
        if (i < extra) {
            // closed waits at most kTestHangMs and counts as 1 when the connection has ended.
            closed += p.closed(kTestHangMs);
            continue;
        }
        p.send("GET /x HTTP/1.1\r\n\r\n");
        served += p.readResponse().find("HTTP/1.1 200 OK") == 0;
    }
    EXPECT_EQ(cap, served);
    EXPECT_EQ(extra, closed);
    /* A slot that frees up is taken by the next connection. */
    peers.front().reset();
    // Each try opens a new connection; waitUntil repeats until one gets the echo.
    EXPECT_TRUE(waitUntil([&] {
        Peer p(port_);
        p.send("GET /y HTTP/1.1\r\n\r\n");
        return bodyOf(p.readResponse()) == "GET /y []";
    }));
}

/* At the cap a new connection takes the place of one that never sent a
 * whole request before one kept alive between requests, of one being
 * served never: when every connection is served, the new one is closed. */
TEST_F(TCPServerTest, AtTheCapHeadlessGoFirstAndServedNever)
{
    VoTCPServerLimits l = {};
    l.maxConnections = 3;
    // Three workers let all three /wait handlers block at the same time in the last part.
    l.workers = 3;
    start(l);
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    add("/wait", [&](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *w) {
        waiting++;
        waitUntil([&] { return release.load(); });
        return replyText(w, "done") > 0 ? 0 : -1;
    });
    addEcho("/");
    Peer kept(port_);
    kept.send("GET /a HTTP/1.1\r\n\r\n");
    ASSERT_EQ("GET /a []", bodyOf(kept.readResponse()));
    // headless sends nothing and partial only half a head: neither has sent a whole request.
    Peer headless(port_), partial(port_);
    partial.send("GET /b HTTP/1.1\r\n");
    // The fourth connection at a cap of 3 makes the older headless one go first.
    Peer first(port_);
    EXPECT_TRUE(headless.closed(kTestHangMs));
    Peer second(port_);
    EXPECT_TRUE(partial.closed(kTestHangMs));
    /* Both newer ones are headless now, and go before the kept one. */
    Peer third(port_);
    EXPECT_TRUE(first.closed(kTestHangMs));
    kept.send("GET /c HTTP/1.1\r\n\r\n");
    EXPECT_EQ("GET /c []", bodyOf(kept.readResponse()));

    /* Every connection served: a newcomer is closed, none of them. */
    kept.send("GET /wait HTTP/1.1\r\n\r\n");
    second.send("GET /wait HTTP/1.1\r\n\r\n");
    third.send("GET /wait HTTP/1.1\r\n\r\n");
    // All three connections now sit in a handler, so none can be displaced.
    ASSERT_TRUE(waitUntil([&] { return waiting.load() == 3; }));
    Peer refused(port_);
    refused.send("GET /x HTTP/1.1\r\n\r\n");
    // The newcomer gets no response bytes and is closed.
    EXPECT_EQ("", refused.readResponse());
    EXPECT_TRUE(refused.closed(0));
    release = true;
    for (Peer *p : {&kept, &second, &third})
        EXPECT_EQ("done", bodyOf(p->readResponse()));
}

TEST_F(TCPServerTest, SlowHeadAndIdleConnectionAreDroppedByTheClock)
{
    FakeClock clock;
    VoTCPServerLimits l = {};
    l.headDeadlineMs = 2000;
    // The idle limit is one hour; with a 2000 ms head deadline the slow connection goes after
    // about ten 200 ms advances, while idle survives.
    l.idleMs = 3600000;
    start(l);
    addEcho("/");
    Peer idle(port_), slow(port_);
    slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
    /* Only the connection whose head is late goes; it gets no answer. */
    EXPECT_TRUE(waitUntil([&] {
        clock.advance(200);
        return slow.closed(0);
    }));
    EXPECT_EQ("", slow.pending());
    idle.send("GET /still HTTP/1.1\r\n\r\n");
    EXPECT_EQ("GET /still []", bodyOf(idle.readResponse()));
    EXPECT_TRUE(waitUntil([&] {
        // 3600000 / 100000 means about 36 advances before idle reaches its limit.
        clock.advance(100000);
        return idle.closed(0);
    }));
}

TEST_F(TCPServerTest, TrickledBodyHoldsNoWorker)
{
    VoTCPServerLimits l = {};
    l.workers = 1;
    start(l);
    addEcho("/");
    Peer slow(port_);
    // Only 2 of the 6 announced body bytes arrive; the rest come later while other requests are
    // served.
    slow.send("POST /up HTTP/1.1\r\nContent-Length: 6\r\n\r\nab");
    /* The only worker serves another connection meanwhile. */
    EXPECT_EQ("GET /other []", bodyOf(roundTrip("GET /other HTTP/1.1\r\n\r\n")));
    slow.send("cd");
    EXPECT_EQ("GET /again []", bodyOf(roundTrip("GET /again HTTP/1.1\r\n\r\n")));
    slow.send("ef");
    EXPECT_EQ("POST /up [abcdef]", bodyOf(slow.readResponse()));
}

TEST_F(TCPServerTest, WaitingHandlerStallsNoOtherConnection)
{
    start();
    std::atomic<bool> release{false}, waiting{false};
    add("/wait", [&](IVoHTTPServerClient *, IVoHTTPServerRequest *, IVoHTTPServerResponse *w) {
        waiting = true;
        waitUntil([&] { return release.load(); });
        return replyText(w, "done") > 0 ? 0 : -1;
    });
    addEcho("/");
    Peer p(port_);
    p.send("GET /wait HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
    EXPECT_EQ("GET /free []", bodyOf(roundTrip("GET /free HTTP/1.1\r\n\r\n")));
    release = true;
    EXPECT_EQ("done", bodyOf(p.readResponse()));
}

TEST_F(TCPServerTest, OversizedHeadsAre431AndNothingIsDropped)
{
    start();
    // The echo also reports the Authorization header, proving it arrived when the request is
    // accepted.
    FnHandler *echo = addEcho("/", "Authorization");
    std::string filler;
    // Lines of about 112 bytes are added until the filler reaches 4200 bytes, so the credential
    // comes after more than 4 KiB.
    for (int i = 0; filler.size() < 4200; i++)
        filler += "X-Fill-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
    std::string many;
    // i runs to VOHTTPSERVER_MAX_HEADERS inclusive, one header more than the cap.
    for (int i = 0; i <= VOHTTPSERVER_MAX_HEADERS; i++)
        many += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char *what;
        std::string head;
    } cases[] = {
        {"credentials after 4 KiB of other headers", filler + "Authorization: Basic eA==\r\n"},
        {"one header more than the count allows", many},
        {"a header line longer than the receive buffer",
         "X-Big: " + std::string(20000, 'b') + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer p(port_);
        p.send("GET /h HTTP/1.1\r\n" + c.head + "\r\n");
        std::string r = p.readResponse();
        EXPECT_EQ(0u, r.find("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.substr(0, 80);
        EXPECT_NE(std::string::npos, r.find("Connection: close\r\n"));
        EXPECT_TRUE(p.closed());
    }
    // No rejected request reached the handler.
    EXPECT_EQ(0, echo->calls.load());
    /* Just within both caps, every header arrives. */
    std::string fits;
    // VOHTTPSERVER_MAX_HEADERS - 1 fillers plus Authorization is exactly the cap.
    for (int i = 0; i < VOHTTPSERVER_MAX_HEADERS - 1; i++)
        fits += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ("GET /h [] Basic eA==",
              bodyOf(roundTrip("GET /h HTTP/1.1\r\n" + fits + "Authorization: Basic eA==\r\n\r\n")));
}

TEST_F(TCPServerTest, ChunkedBodiesWithExtensionsAndTrailers)
{
    start();
    addEcho("/");
    const char *head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what, *body, *expect;
    } cases[] = {
        {"plain", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "POST /c [abcde]"},
        {"extensions", "3;name=value\r\nabc\r\n2 ; x\r\nde\r\n0;last\r\n\r\n", "POST /c [abcde]"},
        {"trailers", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "POST /c [abc]"},
        {"bare LF line ends", "3\nabc\n0\nX-T: 1\n\n", "POST /c [abc]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer p(port_);
        /* The next request on the connection starts right after the trailers. */
        p.send(std::string(head) + c.body + "GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.expect, bodyOf(p.readResponse()));
        EXPECT_EQ("GET /next []", bodyOf(p.readResponse()));
    }
    /* Trailers beyond their cap fail the read: 500, and the connection ends. */
    std::string many = "3\r\nabc\r\n0\r\n";
    // Trailer lines of 67 bytes are added until they pass 6000 bytes.
    while (many.size() < 6000)
        many += "X-T: " + std::string(60, 't') + "\r\n";
    Peer p(port_);
    p.send(std::string(head) + many + "\r\n");
    EXPECT_EQ(0u, p.readResponse().find("HTTP/1.1 500 "));
    EXPECT_TRUE(p.closed());
}

TEST_F(TCPServerTest, BorrowedConnectionIsServedAgainOnceGivenBack)
{
    start();
    std::thread borrower;
    std::atomic<bool> handed{false};
    add("/lend", [&](IVoHTTPServerClient *c, IVoHTTPServerRequest *, IVoHTTPServerResponse *) {
        VoRef<IVoHTTPServerClientExt> x;
        EXPECT_EQ(0, x.query(c, VOTYPE_IID_IVOHTTPSERVERCLIENTEXT));
        VoRef<IVoHTTPServerRequest> rq;
        VoRef<IVoHTTPServerResponse> rs;
        // releaseHTTPThread hands the request and response to the borrower thread; the handler
        // returns 0 right away.
        EXPECT_EQ(0, x->releaseHTTPThread(rq.out(), rs.out()));
        borrower = std::thread([x = std::move(x), rq = std::move(rq), rs = std::move(rs)]() mutable {
            replyText(rs.get(), "lent");
            rq.reset();
            rs.reset();
            // The request and response are released before the connection is given back with
            // returnHTTPThread.
            EXPECT_EQ(0, x->returnHTTPThread());
        });
        handed = true;
        return 0;
    });
    addEcho("/");
    Peer p(port_);
    p.send("GET /lend HTTP/1.1\r\n\r\n");
    EXPECT_EQ("lent", bodyOf(p.readResponse()));
    /* The borrower may answer before the handler that started it returns. */
    ASSERT_TRUE(waitUntil([&] { return handed.load(); }));
    borrower.join();
    /* Back in the poll loop: the next request and its body come through. */
    p.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ("POST /echo [body]", bodyOf(p.readResponse()));
}

TEST_F(TCPServerTest, StopEndsHandlersBlockedOnTheirPeer)
{
    VoTCPServerLimits l = {};
    // With a 1024-byte buffer, the 2000 bytes sent leave the handler blocked in read for the rest
    // of the 100000.
    l.bufferSize = 1024;
    start(l);
    std::atomic<bool> reading{false}, returned{false};
    add("/", [&](IVoHTTPServerClient *, IVoHTTPServerRequest *r, IVoHTTPServerResponse *) {
        reading = true;
        char buf[256];
        int n;
        while ((n = r->read(buf, sizeof buf)) > 0) {
        }
        returned = true;
        return n;
    });
    Peer p(port_), idle(port_);
    /* The body outgrows the buffer, so the handler waits for the rest. */
    p.send("PUT / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'x'));
    ASSERT_TRUE(waitUntil([&] { return reading.load(); }));
    VoTCPServer__stop(tcp_);
    tcp_ = nullptr;
    // Right after stop the handler must have returned from its blocked read, and the idle
    // connection must be closed.
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(idle.closed());
}

TEST_F(TCPServerTest, StartFailuresAreReported)
{
    start();
    VoTCPServer *other = nullptr;
    // The port already bound gives BRERR_BUSY; an unresolvable address and a bufferSize of 10 give
    // BRERR_INVAL.
    EXPECT_EQ(BRERR_BUSY, VoTCPServer__start(http_.get(), "127.0.0.1", port_, nullptr, &other));
    EXPECT_EQ(BRERR_INVAL, VoTCPServer__start(http_.get(), "no.such.address", 0, nullptr, &other));
    VoTCPServerLimits bad = {};
    bad.bufferSize = 10;
    EXPECT_EQ(BRERR_INVAL, VoTCPServer__start(http_.get(), "127.0.0.1", 0, &bad, &other));
    // None of the failed starts set other.
    EXPECT_EQ(nullptr, other);
}

} // namespace
