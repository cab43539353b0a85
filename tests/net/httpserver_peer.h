/* Test helpers for the embedded HTTP server: a minimal TCP server component
 * (accept loop on 127.0.0.1, port 0, one thread per connection feeding
 * onData), a handler made of callbacks, and a raw-socket peer. */
#ifndef TESTS_NET_HTTPSERVER_PEER_H
#define TESTS_NET_HTTPSERVER_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "core/brsocket.h"
#include "net/vohttpserver.h"
#include "tests/testutil.h"

namespace httptest {

/* Accepts connections and runs each on its own thread until onData answers
 * non-zero or the peer closes. Owns the accepted sockets. */
class TCPServer final : public IVoTCPServer {
public:
    explicit TCPServer(IVoTCPServerClientFactory *factory, int bufSize = 16384)
        : factory_(factory), bufSize_(bufSize)
    {
        brsocket_init();
        listen_ = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
        brsockaddr a{};
        a.family = BRSOCKADDR_IPV4;
        a.u.in.addr[0] = 127;
        a.u.in.addr[3] = 1;
        int one = 1;
        brsocket_setsockopt(listen_, BRSOL_SOCKET, BRSO_REUSEADDR, &one, sizeof one);
        brsocket_bind(listen_, &a, BRSOCKADDR_IPV4_LEN);
        brsocket_listen(listen_, 16);
        int len = sizeof a;
        brsocket_getsockname(listen_, &a, &len);
        port_ = ntohs(a.u.in.port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TCPServer() { stop(); }

    int port() const { return port_; }
    void stop()
    {
        if (stopping_.exchange(true))
            return;
        {
            std::lock_guard<std::mutex> g(lock_);
            cond_.notify_all();
        }
        acceptor_.join();
        for (std::thread &t : conns_)
            t.join();
        brsocket_close(listen_);
    }

    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int giveUpConnection(IVoObj *, brsocket_t *socket) override
    {
        std::lock_guard<std::mutex> g(lock_);
        *socket = current();
        released_ = current();
        return 0;
    }
    int takeConnectionBack(IVoObj *, brsocket_t socket) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (released_ == socket)
            released_ = BRSOCKET_INVALID;
        cond_.notify_all();
        return 0;
    }
    std::atomic<int> lastResult{1};

private:
    void acceptLoop()
    {
        while (!stopping_) {
            brsocket_pollfd p = {listen_, BRSOCKET_POLLIN, 0};
            if (brsocket_poll(&p, 1, 50) <= 0)
                continue;
            brsockaddr peer{};
            int plen = sizeof peer;
            brsocket_t s = brsocket_accept(listen_, &peer, &plen);
            if (s == BRSOCKET_INVALID)
                continue;
            conns_.emplace_back([this, s, peer, plen] { serve(s, peer, plen); });
        }
    }
    void serve(brsocket_t s, brsockaddr peer, int plen)
    {
        VoRef<IVoTCPServerClient> client;
        factory_->newClient(client.out(), this, s, &peer, plen);
        std::string buf((size_t)bufSize_, '\0');
        int len = 0;
        while (client && !stopping_) {
            {
                std::unique_lock<std::mutex> g(lock_);
                cond_.wait(g, [&] { return released_ != s || stopping_; });
                if (stopping_)
                    break;
            }
            brsocket_pollfd p = {s, BRSOCKET_POLLIN, 0};
            if (brsocket_poll(&p, 1, 50) <= 0)
                continue;
            int r = brsocket_recv(s, &buf[(size_t)len], bufSize_ - len, 0);
            if (r <= 0)
                break;
            len += r;
            current() = s;
            int rc = client->onData(&buf[0], bufSize_, &len);
            lastResult = rc;
            if (rc != 0)
                break;
        }
        {
            /* A released exchange may still be writing: wait for it. */
            std::unique_lock<std::mutex> g(lock_);
            cond_.wait(g, [&] { return released_ != s; });
        }
        client.reset();
        brsocket_close(s);
    }

    IVoTCPServerClientFactory *factory_;
    int bufSize_;
    brsocket_t listen_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::list<std::thread> conns_;
    std::mutex lock_;
    std::condition_variable cond_;
    /* The connection whose onData runs on this thread. */
    static brsocket_t &current()
    {
        static thread_local brsocket_t s = BRSOCKET_INVALID;
        return s;
    }
    brsocket_t released_ = BRSOCKET_INVALID;
};

/* A handler made of two callbacks (either may be empty). */
class FnHandler final : public IVoHTTPServerHandler {
public:
    using Check = std::function<int(IVoHTTPServerClient *, IVoHTTPServerRequest *)>;
    using Handle = std::function<int(IVoHTTPServerClient *, IVoHTTPServerRequest *,
                                     IVoHTTPServerResponse *)>;
    FnHandler(Handle h, Check c = nullptr) : handle_(std::move(h)), check_(std::move(c)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int checkRequest(IVoHTTPServerClient *c, IVoHTTPServerRequest *r) override
    {
        return check_ ? check_(c, r) : 0;
    }
    int handleRequest(IVoHTTPServerClient *c, IVoHTTPServerRequest *r,
                      IVoHTTPServerResponse *w) override
    {
        calls++;
        return handle_ ? handle_(c, r, w) : 0;
    }
    std::atomic<int> calls{0};
    virtual ~FnHandler() = default;

private:
    Handle handle_;
    Check check_;
};

/* Writes a whole text reply with its length. */
inline int replyText(IVoHTTPServerResponse *w, const std::string &body, int code = 200)
{
    w->setResponseCode(code, nullptr);
    w->setHeader("Content-Type", "text/plain");
    w->setHeader("Content-Length", std::to_string(body.size()).c_str());
    return body.empty() ? 0 : w->write(body.data(), (unsigned)body.size());
}

/* A raw peer over a plain socket. */
class Peer {
public:
    explicit Peer(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t r = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (r <= 0)
                return;
            off += (size_t)r;
        }
    }
    /* Bytes until the peer closes (or 3 s pass). */
    std::string readAll()
    {
        std::string out;
        while (fill(3000) > 0) {
        }
        out.swap(buf_);
        return out;
    }
    /* One response: status line and headers, then a body framed by
     * Content-Length or chunks; without either, up to the close. Interim
     * 1xx responses are returned on their own. Each wait for more bytes
     * lasts until only a hang would take longer: a loaded machine's slow
     * answer is still an answer. */
    std::string readResponse(bool toHead = false)
    {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (fill(kTestHangMs) <= 0)
                return take(buf_.size());
        std::string head = buf_.substr(0, end + 4);
        std::string lower = head;
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        size_t bodyStart = end + 4;
        if (toHead || head.compare(0, 12, "HTTP/1.1 100") == 0)
            return take(bodyStart);
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            size_t zero;
            while ((zero = buf_.find("0\r\n\r\n", bodyStart)) == std::string::npos ||
                   (zero != bodyStart && buf_.compare(zero - 2, 2, "\r\n") != 0))
                if (fill(kTestHangMs) <= 0)
                    return take(buf_.size());
            return take(zero + 5);
        }
        size_t cl = lower.find("content-length: ");
        if (cl != std::string::npos && lower.compare(0, 9, "http/1.1 ") == 0 &&
            !toHead) {
            size_t n = strtoul(head.c_str() + cl + 16, nullptr, 10);
            while (buf_.size() < bodyStart + n)
                if (fill(kTestHangMs) <= 0)
                    break;
            return take(std::min(buf_.size(), bodyStart + n));
        }
        if (cl != std::string::npos)
            return take(bodyStart);
        /* Unframed: up to the close, or until the peer is quiet for 3 s
         * (a server that keeps such a connection open). */
        while (fill(3000) > 0) {
        }
        return take(buf_.size());
    }
    /* 1 when the server closed the connection within the time. */
    bool closed(int ms = 3000)
    {
        for (;;) {
            int r = fill(ms);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
        }
    }
    std::string pending() const { return buf_; }

private:
    std::string take(size_t n)
    {
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    /* Bytes read, 0 at close, -1 on time-out. */
    int fill(int ms)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        char tmp[8192];
        ssize_t r = recv(fd_, tmp, sizeof tmp, 0);
        if (r <= 0)
            return 0;
        buf_.append(tmp, (size_t)r);
        return (int)r;
    }
    int fd_ = -1;
    std::string buf_;
};

inline std::string bodyOf(const std::string &response)
{
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : response.substr(p + 4);
}

/* The body with chunked framing taken off (as is without it). */
inline std::string unchunk(const std::string &r)
{
    std::string b = bodyOf(r), out;
    if (r.find("Transfer-Encoding: chunked") == std::string::npos)
        return b;
    size_t p = 0;
    while (p < b.size()) {
        size_t e = b.find("\r\n", p);
        if (e == std::string::npos)
            break;
        size_t n = strtoul(b.substr(p, e - p).c_str(), nullptr, 16);
        if (n == 0)
            break;
        out += b.substr(e + 2, n);
        p = e + 2 + n + 2;
    }
    return out;
}

} // namespace httptest

#endif
