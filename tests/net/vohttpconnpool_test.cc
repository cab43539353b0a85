/* The connection pool against a local TCP listener that records which of
 * its accepted connections the client closed: keys, reuse, the idle limit,
 * dead connections replaced, reaping by the idle event under a fake clock,
 * the default pool and its diagnostics page; against one that reads all it
 * gets, which idle connection a large body and a small request take. */
#include "net/vohttpconnpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

/* Accepts connections in order and keeps them; tells which were closed by
 * the client and can close one from its side. */
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 128);
        socklen_t l = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &l);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> g(mu_);
                if (stop_) {
                    close(c);
                    return;
                }
                conns_.push_back(c);
            }
        });
    }
    ~Listener()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        th_.join();
        for (int c : conns_)
            if (c >= 0)
                close(c);
    }
    int port() const { return port_; }
    std::string url(const std::string &host = "127.0.0.1", const std::string &scheme = "http",
                    const std::string &path = "/x") const
    {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }
    /* Waits for `n` accepted connections: up to 60 s, which only a hang
     * reaches, since a loaded machine may be slow to schedule the accepting
     * thread. */
    int accepted(int n = 0)
    {
        for (int i = 0; i < (n ? 12000 : 1); i++) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if ((int)conns_.size() >= n)
                    return (int)conns_.size();
            }
            usleep(5000);
        }
        std::lock_guard<std::mutex> g(mu_);
        return (int)conns_.size();
    }
    /* True when the client closed accepted connection i (waits up to 60 s,
     * which only a hang reaches). */
    bool closedByClient(int i, int waitMs = 60 * 1000)
    {
        int fd;
        {
            std::lock_guard<std::mutex> g(mu_);
            fd = conns_.at(i);
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        char b;
        return recv(fd, &b, 1, MSG_PEEK) == 0;
    }
    void closeFromServer(int i)
    {
        std::lock_guard<std::mutex> g(mu_);
        close(conns_.at(i));
        conns_.at(i) = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread th_;
    std::mutex mu_;
    std::vector<int> conns_;
    bool stop_ = false;
};

/* Waits until the client end of `c` sees the server's close (its socket
 * turns readable at the end of the stream): true then, false when `c` has
 * no socket or after 60 s, which only a hang reaches. */
bool seesServerClose(const BRHTTPConnection *c)
{
    if (c->sock == nullptr || c->sock == BRHTTP_NOSOCK)
        return false;
    pollfd p{c->sock->fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 60 * 1000) == 1;
}

VoRef<IVoURL> U(const std::string &text)
{
    VoRef<IVoURL> u;
    EXPECT_EQ(VoURL__new(u.out(), text.c_str()), 0) << text;
    return u;
}

TEST(ConnPool, KeyOrderTable)
{
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"http://h:80/a", "http://h:80/b", 0},          /* the path is no part of the key */
        {"http://Host.Example:80/", "http://host.example:80/", 0},
        {"HTTP://h:80/", "http://h:80/", -1},           /* schemes compare bytewise */
        {"http://a:80/", "http://b:80/", -1},
        {"http://h:81/", "http://h:80/", 1},
        {"http://h:65535/", "http://h:1/", 1},          /* ports unsigned */
        {"http://u:p@h:80/", "http://h:80/", 0},
    };
    for (auto &c : cases) {
        VoRef<IVoURL> a = U(c.a), b = U(c.b);
        EXPECT_EQ(VoHTTPConnPool__compareKeys(a.get(), b.get()), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(VoHTTPConnPool__compareKeys(b.get(), a.get()), -c.want) << c.a << " vs " << c.b;
    }
    /* A host of 255 characters keeps its port apart. */
    std::string host(255, 'h');
    VoRef<IVoURL> l1 = U("http://" + host + ":8080/"), l2 = U("http://" + host + ":8081/");
    EXPECT_EQ(VoHTTPConnPool__compareKeys(l1.get(), l2.get()), -1);
    VoRef<IVoURL> a = U("http://h/");
    EXPECT_EQ(VoHTTPConnPool__compareKeys(nullptr, nullptr), 0);
    EXPECT_EQ(VoHTTPConnPool__compareKeys(nullptr, a.get()), -1);
    EXPECT_EQ(VoHTTPConnPool__compareKeys(a.get(), nullptr), 1);
    EXPECT_EQ(VoHTTPConnPool__compareKeys(a.get(), a.get()), 0);
}

TEST(ConnPool, ReuseByKeyAndTimeouts)
{
    Listener srv;
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    auto *impl = static_cast<VoHTTPConnPool *>(pool.get());

    BRHTTPConnection *c1 = nullptr, *c2 = nullptr, *c3 = nullptr, *t = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url("localhost").c_str(), &c1), 0);
    ASSERT_EQ(pool->getConnectionForURL(srv.url("localhost").c_str(), &c2), 0);
    int ct, rt, wt;
    BRHTTPConnection__getTimeouts(c1, &ct, &rt, &wt);
    EXPECT_EQ(rt, 30000);
    EXPECT_EQ(wt, 30000);
    EXPECT_EQ(srv.accepted(2), 2);
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url("localhost").c_str(), c1), 0);
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url("localhost").c_str(), c2), 0);
    EXPECT_EQ(impl->idleCount(), 2);

    /* Host letter case and path do not matter; both idle ones come back. */
    ASSERT_EQ(pool->getConnectionForURL(srv.url("LOCALHOST", "http", "/other").c_str(), &t), 0);
    EXPECT_TRUE(t == c1 || t == c2);
    ASSERT_EQ(pool->getConnectionForURL(srv.url("localhost").c_str(), &c3), 0);
    EXPECT_TRUE((c3 == c1 || c3 == c2) && c3 != t);
    EXPECT_EQ(impl->idleCount(), 0);
    EXPECT_EQ(srv.accepted(), 2);
    /* A third take opens a new connection. */
    BRHTTPConnection *c4 = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c4), 0);
    EXPECT_EQ(srv.accepted(3), 3);

    /* Another port is another key. */
    Listener other;
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), t), 0);
    BRHTTPConnection *c5 = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(other.url().c_str(), &c5), 0);
    EXPECT_NE(c5, t);
    EXPECT_EQ(other.accepted(1), 1);
    EXPECT_EQ(impl->idleCount(), 1);

    /* A closed connection given back is dropped (0); bad texts give the parser's error. */
    BRHTTPConnection__close(c5);
    EXPECT_EQ(pool->releaseConnectionForURL(other.url().c_str(), c5), 0);
    EXPECT_EQ(pool->getConnectionForURL("no scheme here", &t), -1);
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c3), 0);
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c4), 0);
    EXPECT_EQ(impl->idleCount(), 3);
    EXPECT_EQ(pool->clear(), 0);
    EXPECT_EQ(impl->idleCount(), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(srv.closedByClient(i)) << i;
    }

/* A take hands out the connection given back last (its window still open);
 * the ones idle longest stay for the reaper. */
TEST(ConnPool, TakesTheConnectionGivenBackLast)
{
    Listener srv;
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    FakeClock clock;
    std::vector<BRHTTPConnection *> cs(3);
    for (auto &c : cs)
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c), 0);
    ASSERT_EQ(srv.accepted(3), 3);
    for (auto *c : cs) {
        clock.advance(1);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
    }
    /* Another key given back in between changes nothing. */
    Listener other;
    BRHTTPConnection *o = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(other.url().c_str(), &o), 0);
    ASSERT_EQ(pool->releaseConnectionForURL(other.url().c_str(), o), 0);
    for (int want = 2; want >= 0; want--) {
        BRHTTPConnection *t = nullptr;
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &t), 0);
        EXPECT_EQ(t, cs[want]) << want;
        cs[want] = t;
    }
    EXPECT_EQ(srv.accepted(), 3);
    for (auto *c : cs)
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
}

/* Accepts connections and reads whatever comes on each until its end, on
 * a thread per connection. */
class Drain {
public:
    Drain()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 16);
        socklen_t l = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &l);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> g(mu_);
                readers_.emplace_back([c] {
                    std::vector<char> b(1 << 16);
                    while (recv(c, b.data(), b.size(), 0) > 0) {
                    }
                    close(c);
                });
            }
        });
    }
    ~Drain()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        th_.join();
        std::lock_guard<std::mutex> g(mu_);
        for (auto &t : readers_)
            t.join(); /* the pool closed its connections first */
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread th_;
    std::mutex mu_;
    std::vector<std::thread> readers_;
};

/* The congestion window of c's socket as the pool reads it (segments, 0
 * while some are unacknowledged). */
int windowOf(BRHTTPConnection *c)
{
    int w = -1, len = sizeof w;
    return brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_SENDWINDOW, &w, &len) < 0 ? -1 : w;
}

TEST(ConnPool, LargeBodiesTakeTheWidestWindowAndSmallRequestsLeaveIt)
{
    Drain srv;
    for (bool wideLast : {false, true}) {
        SCOPED_TRACE(wideLast ? "the wide one given back last" : "the wide one given back first");
        VoRef<IVoHTTPConnPool> pool;
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        BRHTTPConnection *wide = nullptr, *narrow = nullptr;
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &wide), 0);
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &narrow), 0);
        /* Reno's window grows by a segment a segment acknowledged, whatever
         * the machine's default (a paced one keeps a loopback window small). */
        ASSERT_EQ(setsockopt(wide->sock->fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0);
        /* Bursts larger than the window: it grows only while it limits. */
        std::vector<char> body(16 << 20, 'b');
        ASSERT_TRUE(waitUntil([&] {
            int w = windowOf(wide);
            if (w >= VOHTTPCONNPOOL_WIDE_WINDOW)
                return true;
            if (w > 0) { /* everything acknowledged, still narrow: send more */
                EXPECT_EQ(BRHTTPConnection__send(wide, body.data(), (int)body.size()),
                          (int)body.size());
            }
            return false;
        }));
        EXPECT_GT(windowOf(narrow), 0);
        EXPECT_LT(windowOf(narrow), VOHTTPCONNPOOL_WIDE_WINDOW);
        BRHTTPConnection *first = wideLast ? narrow : wide, *last = wideLast ? wide : narrow;
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), first), 0);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), last), 0);

        BRHTTPConnection *t = nullptr;
        ASSERT_EQ(pool->getConnectionToSend(U(srv.url()).get(), &t), 0);
        EXPECT_EQ(t, wide);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), t), 0);
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &t), 0);
        EXPECT_EQ(t, narrow);
        /* With only the wide one idle, a small request takes it. */
        BRHTTPConnection *u = nullptr;
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &u), 0);
        EXPECT_EQ(u, wide);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), t), 0);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), u), 0);
        EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 2);
    }
}

TEST(ConnPool, SixtyFifthIdleConnectionClosesTheOldest)
{
    Listener srv;
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 5000, 64), 0);
    FakeClock clock;
    std::vector<BRHTTPConnection *> cs(65);
    for (auto &c : cs)
        ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c), 0);
    ASSERT_EQ(srv.accepted(65), 65);
    /* Given back in accept order, one tick apart: the first is the oldest. */
    for (auto *c : cs) {
        clock.advance(1);
        ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
    }
    EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 64);
    EXPECT_TRUE(srv.closedByClient(0));
    EXPECT_FALSE(srv.closedByClient(1, 0));
    EXPECT_FALSE(srv.closedByClient(64, 0));
    pool.reset();
    EXPECT_TRUE(srv.closedByClient(64));
}

TEST(ConnPool, ConnectionClosedByTheServerIsReplacedOnTheNextTake)
{
    Listener srv;
    LogCapture log(BRLOG_VERBOSE3);
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    BRHTTPConnection *c = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c), 0);
    ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
    ASSERT_EQ(srv.accepted(1), 1);
    srv.closeFromServer(0);
    ASSERT_TRUE(seesServerClose(c)); /* c waits idle in the pool */
    BRHTTPConnection *d = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &d), 0);
    EXPECT_EQ(srv.accepted(2), 2);
    EXPECT_TRUE(log.contains("not alive"));
    EXPECT_TRUE(log.contains("New Connection Starting"));
    EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 0);

    /* Given back while the server has already gone: BRERR_INVAL, destroyed. */
    srv.closeFromServer(1);
    ASSERT_TRUE(seesServerClose(d));
    EXPECT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), d), BRERR_INVAL);
    EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 0);
    }

TEST(ConnPool, ConnectFailureIsReturned)
{
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    BRHTTPConnection *c = nullptr;
    std::string u = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_LT(pool->getConnectionForURL(u.c_str(), &c), 0);
    }

TEST(ConnPool, IdleEventReapsAfterTheIdleTimeAndOnServerClose)
{
    Listener srv;
    FakeClock clock;
    brem_t *em = nullptr;
    ASSERT_EQ(brem__new(&em, 64), 0);
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), em, -1, 64), 0);
    auto *impl = static_cast<VoHTTPConnPool *>(pool.get());

    BRHTTPConnection *a = nullptr, *b = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &a), 0);
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &b), 0);
    ASSERT_EQ(srv.accepted(2), 2);
    ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), a), 0);
    brem__dispatch(em, nullptr, 0);
    clock.advance(1000);
    ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), b), 0);
    for (int i = 0; i < 5; i++)
        brem__dispatch(em, nullptr, 0);
    EXPECT_EQ(impl->idleCount(), 2);

    /* The first reaches its idle time, the second not yet. */
    clock.advance(VOHTTPCONNPOOL_IDLE_MS - 500);
    for (int i = 0; i < 5; i++)
        brem__dispatch(em, nullptr, 0);
    EXPECT_EQ(impl->idleCount(), 1);
    EXPECT_TRUE(srv.closedByClient(0));
    EXPECT_FALSE(srv.closedByClient(1, 0));

    /* The server closes the second: the event ends it without a take. */
    srv.closeFromServer(1);
    for (int i = 0; i < 3000 && impl->idleCount() > 0; i++) /* 60 s: only a hang */
        brem__dispatch(em, nullptr, 20);
    EXPECT_EQ(impl->idleCount(), 0);

    /* A take removes the entry's event; clearing a watched entry too. */
    BRHTTPConnection *c = nullptr;
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c), 0);
    ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
    brem__dispatch(em, nullptr, 0);
    ASSERT_EQ(pool->getConnectionForURL(srv.url().c_str(), &c), 0);
    brem__dispatch(em, nullptr, 0);
    ASSERT_EQ(pool->releaseConnectionForURL(srv.url().c_str(), c), 0);
    brem__dispatch(em, nullptr, 0);
    ASSERT_EQ(srv.accepted(3), 3);
    pool->clear();
    for (int i = 0; i < 5; i++)
        brem__dispatch(em, nullptr, 0);
    EXPECT_TRUE(srv.closedByClient(2));
    pool.reset();
    brem__destroy(em);
}

/* A page writer that records what the page writes. */
TEST(ConnPool, DefaultPoolRegistersItsPageAndDirectConnectionsWithout)
{
    Listener srv;
    VoRef<IVoURL> url = U(srv.url());
    VoRef<IVoHTTPConnPool> def;
    EXPECT_EQ(VoHTTPConnPool__getDefault(def.out()), BRERR_NOENT);

    /* Without a default pool: direct connection with 30000 ms, closed on release. */
    BRHTTPConnection *c = nullptr;
    ASSERT_EQ(VoHTTPConnPool__getConnection(url.get(), &c), 0);
    int ct, rt, wt;
    BRHTTPConnection__getTimeouts(c, &ct, &rt, &wt);
    EXPECT_EQ(ct, 30000);
    EXPECT_EQ(rt, 30000);
    EXPECT_EQ(wt, 30000);
    EXPECT_EQ(VoHTTPConnPool__releaseConnection(url.get(), c), 0);
    ASSERT_EQ(srv.accepted(1), 1);
    EXPECT_TRUE(srv.closedByClient(0));

    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    VoRef<IVoDiagWebUI> page;
    ASSERT_EQ(VoDiag__findPage("httpconnpool", page.out()), 0);

    ASSERT_EQ(VoHTTPConnPool__getConnection(url.get(), &c), 0);
    EXPECT_EQ(VoHTTPConnPool__releaseConnection(url.get(), c), 0);
    EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 1);

    /* The page lists the idle connection by scheme, host and port only. */
    VoRef<IVoURL> secret = U("http://user:pw@127.0.0.1:" + std::to_string(srv.port()) + "/tok123");
    ASSERT_EQ(VoHTTPConnPool__getConnection(secret.get(), &c), 0);
    VoRef<IVoMemStream> out;
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 256,
                               VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    EXPECT_EQ(VoHTTPConnPool__releaseConnection(secret.get(), c), 0);
    VoDiagPageRequest req{};
    ASSERT_EQ(VoDiag__getWriter(&req.diag), 0);
    VoRef<IVoDiag> writer(req.diag); /* the request only borrows it */
    req.out = out.get();
    EXPECT_EQ(page->render(&req), 0);
    char *d = nullptr;
    int n = 0;
    out->getBuffer(&d, &n);
    std::string html(d, n);
    std::string want = "<tr><td bgcolor=\"#ffffff\">http://127.0.0.1:" + std::to_string(srv.port()) +
                       "<td bgcolor=\"#ffffff\">0</td><td bgcolor=\"#ffffff\">";
    EXPECT_NE(html.find("HTTP CONNECTION POOL"), std::string::npos);
    EXPECT_NE(html.find(want), std::string::npos) << html;
    EXPECT_EQ(html.find("tok123"), std::string::npos);
    EXPECT_EQ(html.find("pw"), std::string::npos);
    EXPECT_NE(html.find("</table></div></div></td></tr></table></body></html>"), std::string::npos);
    writer.reset();
    out.reset();
    page.reset();

    ASSERT_EQ(VoHTTPConnPool__getDefault(def.out()), 0);
    EXPECT_EQ(def.get(), pool.get());
    def.reset();
    ASSERT_EQ(VoHTTPConnPool__setDefault(nullptr), 0);
    EXPECT_EQ(VoDiag__findPage("HTTPConnPool", page.out()), BRERR_NOENT);
    EXPECT_EQ(VoHTTPConnPool__getDefault(def.out()), BRERR_NOENT);
    pool.reset();
    secret.reset();
    url.reset();
    VoDiag__shutdown();
}

} // namespace
