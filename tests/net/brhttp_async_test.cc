/* The asynchronous HTTP client on the event manager: connect events,
 * pipelined responses arriving in one read, the in-flight limit, data
 * without a request, and response handlers on a pool thread. */
#include "net/brhttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/brevent.h"
#include "core/brthreadpool.h"
#include "core/voobj.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

/* A local TCP peer running `serve` on each accepted connection in turn. */
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int fd)> serve) : serve_(std::move(serve))
    {
        lfd_ = loopbackListen(&port_);
        th_ = std::thread([this] {
            for (;;) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd < 0 || stop_)
                    break;
                cur_ = fd;
                serve_(fd);
                cur_ = -1;
                close(fd);
            }
        });
    }
    ~TcpPeer()
    {
        stop_ = true;
        int fd = cur_;
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR); /* ends a serve blocked on the client */
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        th_.join();
    }
    unsigned port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int lfd_;
    unsigned port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cur_{-1};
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

void waitClose(int fd)
{
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
}

struct Recorder {
    std::vector<std::string> con_events;
    std::vector<std::string> order; /* paths of finished requests */
    std::map<BRHTTPRequest *, std::string> bodies;
    std::map<BRHTTPRequest *, std::string> paths;
    std::vector<std::string> done_bodies;
    std::vector<int> statuses;
    brthreadpool_s *pool = nullptr;
    std::atomic<int> handler_runs{0};
    int handler_done = 0;
};

int conCb(BRHTTPConnection *, BRHTTPRequest *, int event, void *user)
{
    static_cast<Recorder *>(user)->con_events.push_back(brhttp__eventName(event));
    return 0;
}

void drain(BRHTTPRequest *r, std::string *body)
{
    char buf[700];
    int n;
    while ((n = BRHTTPRequest__receiveResponseBody(r, buf, sizeof buf)) > 0)
        body->append(buf, (size_t)n);
}

struct HandlerArg {
    Recorder *rec;
    BRHTTPRequest *req;
};

void handler(void *user)
{
    auto *h = static_cast<HandlerArg *>(user);
    drain(h->req, &h->rec->bodies[h->req]);
    h->rec->handler_runs++;
}

int reqCb(BRHTTPConnection *, BRHTTPRequest *r, int event, void *user)
{
    auto *h = static_cast<HandlerArg *>(user);
    Recorder *rec = h->rec;
    switch (event) {
    case BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE:
        rec->statuses.push_back(BRHTTPRequest__getResponseStatus(r, nullptr, 0, nullptr, 0));
        if (rec->pool) {
            EXPECT_EQ(0, BRHTTPRequest__schedRespHandler(r, rec->pool, handler));
        }
        break;
    case BRHTTP_ASYNC_EVENT_RESPONSE_READ:
        drain(r, &rec->bodies[r]);
        break;
    case BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE:
        rec->handler_done++;
        break;
    case BRHTTP_ASYNC_EVENT_RESPONSE_DONE:
        rec->order.push_back(rec->paths[r]);
        rec->done_bodies.push_back(rec->bodies[r]);
        /* a later request may be given the same record */
        rec->paths.erase(r);
        rec->bodies.erase(r);
        BRHTTPRequest__destroy(r);
        delete h;
        break;
    }
    return 0;
}

class Async : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, brem__new(&em, 64)); }
    void TearDown() override
    {
        if (conn)
            BRHTTPConnection__destroy(conn);
        for (int i = 0; i < 5; i++)
            brem__dispatch(em, nullptr, 0);
        brem__destroy(em);
    }
    /* Dispatches until `cond` holds (at most 60 s: only a hang). */
    bool pump(const std::function<bool()> &cond)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            brem__dispatch(em, nullptr, 20);
        }
        return true;
    }
    bool connect(unsigned port)
    {
        if (BRHTTPConnection__newAsync(&conn, "http", "127.0.0.1", port, 0, em, conCb, &rec) != 0)
            return false;
        return pump([&] { return !rec.con_events.empty() && rec.con_events.back() != "CON-START"; }) &&
               rec.con_events.back() == "CON-COMPLETE";
    }
    BRHTTPRequest *send(const char *path)
    {
        BRHTTPRequest *r = nullptr;
        auto *h = new HandlerArg{&rec, nullptr};
        EXPECT_EQ(0, BRHTTPConnection__newRequestAsync(conn, &r, reqCb, h, "GET", path, nullptr));
        h->req = r;
        rec.paths[r] = path;
        EXPECT_EQ(0, BRHTTPRequest__sendRequest(r));
        return r;
    }
    brem_t *em = nullptr;
    BRHTTPConnection *conn = nullptr;
    Recorder rec;
};

TEST_F(Async, PipelinedResponsesInOneReadAreAllDelivered)
{
    TcpPeer srv([](int fd) {
        readHeader(fd);
        readHeader(fd);
        readHeader(fd);
        std::string both = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "6\r\nsecond\r\n0\r\n\r\n"
                           "HTTP/1.1 404 Nope\r\nContent-Length: 5\r\n\r\nthird";
        ::send(fd, both.data(), both.size(), MSG_NOSIGNAL);
        std::string h = readHeader(fd);
        std::string last = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast";
        ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
        waitClose(fd);
    });
    ASSERT_TRUE(connect(srv.port()));
    send("/1");
    send("/2");
    send("/3");
    EXPECT_EQ(3, conn->nreq_inflight);
    ASSERT_TRUE(pump([&] { return rec.order.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"/1", "/2", "/3"}), rec.order);
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), rec.done_bodies);
    EXPECT_EQ((std::vector<int>{200, 200, 404}), rec.statuses);
    EXPECT_EQ(0, conn->nreq_inflight);
    /* the connection stays open for the next request */
    send("/4");
    ASSERT_TRUE(pump([&] { return rec.order.size() == 4; }));
    EXPECT_EQ("last", rec.done_bodies[3]);
    EXPECT_EQ("CON-COMPLETE", rec.con_events.back());
}

TEST_F(Async, InFlightLimitAndArguments)
{
    TcpPeer srv([](int fd) { waitClose(fd); });
    ASSERT_TRUE(connect(srv.port()));
    std::vector<BRHTTPRequest *> reqs;
    HandlerArg h{&rec, nullptr};
    for (int i = 0; i < BRHTTP_MAX_INFLIGHT; i++) {
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequestAsync(conn, &r, reqCb, &h, "GET", "/", nullptr));
        reqs.push_back(r);
    }
    BRHTTPRequest *r;
    EXPECT_EQ(BRERR_BUSY,
              BRHTTPConnection__newRequestAsync(conn, &r, reqCb, &h, "GET", "/", nullptr));
    EXPECT_EQ(BRERR_INVAL,
              BRHTTPConnection__newRequestAsync(conn, &r, nullptr, &h, "GET", "/", nullptr));
    for (auto *q : reqs)
        BRHTTPRequest__destroy(q);
    EXPECT_EQ(0, conn->nreq_inflight);
    BRHTTPConnection *c2;
    EXPECT_EQ(BRERR_INVAL, BRHTTPConnection__newAsync(&c2, "http", "127.0.0.1", srv.port(), 0,
                                                      em, nullptr, nullptr));
    EXPECT_EQ(BRERR_UNSUPPORTED, BRHTTPConnection__newAsync(&c2, "https", "127.0.0.1", 443, 0,
                                                            em, conCb, &rec));
}

TEST_F(Async, DataWithoutARequestLosesTheConnection)
{
    TcpPeer srv([](int fd) {
        ::send(fd, "surprise", 8, MSG_NOSIGNAL);
        waitClose(fd);
    });
    ASSERT_TRUE(connect(srv.port()));
    ASSERT_TRUE(pump([&] { return rec.con_events.back() == "CON-LOST"; }));
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
}

TEST_F(Async, RefusedConnectIsReported)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr *)&a, &l);
    close(s);
    ASSERT_EQ(0, BRHTTPConnection__newAsync(&conn, "http", "127.0.0.1", ntohs(a.sin_port), 0, em,
                                            conCb, &rec));
    EXPECT_EQ("CON-START", rec.con_events.front());
    ASSERT_TRUE(pump([&] { return rec.con_events.size() >= 2; }));
    EXPECT_TRUE(rec.con_events[1] == "CON-FAIL" || rec.con_events[1] == "ERROR")
        << rec.con_events[1];
    BRHTTPConnection__destroy(conn);
    conn = nullptr;
    EXPECT_EQ("CON-DESTROY", rec.con_events.back());
}

TEST_F(Async, ResponseHandlerReadsTheBodyOnAPoolThread)
{
    const size_t n = 300000;
    TcpPeer srv([n](int fd) {
        readHeader(fd);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        std::string body(n, 'p');
        for (size_t off = 0; off < n; off += 50000) {
            ::send(fd, body.data() + off, 50000, MSG_NOSIGNAL);
            usleep(2000);
        }
        waitClose(fd);
    });
    ASSERT_EQ(0, brthreadpool__new(&rec.pool, "HTTPH", 1, 4));
    ASSERT_TRUE(connect(srv.port()));
    send("/big");
    ASSERT_TRUE(pump([&] { return rec.order.size() == 1; }));
    EXPECT_EQ(1, rec.handler_runs.load());
    EXPECT_EQ(1, rec.handler_done);
    EXPECT_EQ(std::string(n, 'p'), rec.done_bodies[0]);
    EXPECT_EQ(0, conn->onthr);
    EXPECT_EQ(0, conn->rtimeout);
    brthreadpool__shutdown(rec.pool, 1);
}

void blockWorker(void *arg)
{
    auto *release = static_cast<std::atomic<bool> *>(arg);
    while (!*release)
        usleep(1000);
}

TEST_F(Async, CancelledResponseHandlerGivesTheConnectionBack)
{
    TcpPeer srv([](int fd) {
        readHeader(fd);
        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsurvive";
        ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        waitClose(fd);
    });
    std::atomic<bool> release{false};
    ASSERT_EQ(0, brthreadpool__new(&rec.pool, "HTTPC", 1, 4));
    ASSERT_EQ(0, brthreadpool__queue(rec.pool, blockWorker, &release));
    ASSERT_TRUE(connect(srv.port()));
    send("/c");
    ASSERT_TRUE(pump([&] { return conn->onthr == 1; }));
    brthreadpool_s *pool = rec.pool;
    rec.pool = nullptr;
    brthreadpool__shutdown(pool, 0); /* the queued handler never starts */
    release = true;
    ASSERT_TRUE(pump([&] { return rec.order.size() == 1; }));
    EXPECT_EQ(0, rec.handler_runs.load());
    EXPECT_EQ(1, rec.handler_done);
    EXPECT_EQ("survive", rec.done_bodies[0]);
    EXPECT_EQ(0, conn->onthr);
}

} // namespace
