/* Waits of the HTTP client under signals: a signal alone neither ends nor
 * stretches a wait; a signal to a thread whose request was abandoned
 * (brthread__interrupted) ends it with BRERR_INTR, and the connection is then
 * closed, never read off. Over a real local socket whose peer stops
 * sending in the middle of a body. */
#include "net/brhttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/brthread.h"
#include "core/voobj.h"

namespace {

const int kHangMs = 60000; /* a deadline only a hang reaches */

std::atomic<bool> g_abandoned{false};
int abandoned() { return g_abandoned.load() ? 1 : 0; }
void onSignal(int) {}

/* A listening socket on 127.0.0.1; accepted peers are kept open. */
struct Listener {
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int fd = -1;
    int port = 0;
};

/* Reads (the request, then nothing) until the client closes; false when
 * it does not within the deadline. */
bool readsToEnd(int fd)
{
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kHangMs) != 1)
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return n == 0;
    }
}

} // namespace

TEST(HttpWaits, OnlyAnAbandonedRequestEndsItsWaitAtASignal)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal; /* no SA_RESTART: the signal breaks a poll */
    ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
    brthread__setInterruptCheck(abandoned);
    Listener srv;
    ASSERT_GT(srv.port, 0);

    struct Case {
        const char *what;
        bool abandon;
        int rtimeout;
        int want;
    } cases[] = {
        /* Signals all along: the wait still ends at its own time-out. */
        {"signals only", false, 300, BRERR_TIMEDOUT},
        /* Far from its time-out, the abandoned request ends at once. */
        {"abandoned", true, 600000, BRERR_INTR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_abandoned = c.abandon;
        BRHTTPConnection *conn = nullptr;
        ASSERT_EQ(BRHTTPConnection__new(&conn, "http", "127.0.0.1", (unsigned)srv.port, 0, 30000,
                                        c.rtimeout, 30000),
                  0);
        int peer = accept(srv.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        /* The head and the first ten of a hundred body bytes, then nothing. */
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
        ASSERT_EQ(write(peer, reply, sizeof reply - 1), (ssize_t)(sizeof reply - 1));
        BRHTTPRequest *req = nullptr;
        ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/f", "HTTP/1.1"), 0);

        std::atomic<int> got{1};
        std::atomic<bool> done{false};
        std::thread t([&] {
            int st = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
            char buf[100];
            int r = st == 200 ? BRHTTPRequest__receiveResponseBody(req, buf, sizeof buf) : -99;
            if (r == 10)
                r = BRHTTPRequest__receiveResponseBody(req, buf, sizeof buf);
            got = r;
            /* Must close without reading off the rest: the peer sends none. */
            BRHTTPRequest__destroy(req);
            done = true;
        });
        /* A signal every few ms while the body read waits, as the drive
         * binding's library sends them to an interrupted request. */
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        while (got.load() == 1 && std::chrono::steady_clock::now() < end) {
            pthread_kill(t.native_handle(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(got.load(), c.want);
        g_abandoned = false;
        /* A read-off would wait on the silent peer; closing it frees the
         * thread should that happen, and the test fails below. */
        EXPECT_TRUE(readsToEnd(peer)) << "the client did not close the connection";
        close(peer);
        t.join();
        EXPECT_TRUE(done.load());
        BRHTTPConnection__destroy(conn);
    }
    brthread__setInterruptCheck(nullptr);
}
