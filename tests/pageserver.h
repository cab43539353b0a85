/* A loopback HTTP/1.1 server for the browser tests: one thread per
 * connection (a browser keeps idle connections open), requests without
 * bodies, each answered by the test's `answer` with a whole response
 * (pageResponse makes one). Counts the requests it saw. */
#ifndef TESTS_PAGESERVER_H
#define TESTS_PAGESERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/loopback.h"

/* "HTTP/1.1 " status, the headers (each ending "\r\n"), no-store, the
 * length and the body. */
inline std::string pageResponse(const std::string &status, const std::string &headers,
                                const std::string &body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "Cache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TestPageServer {
public:
    /* Runs on the connection's thread with the request's target. */
    using Answer = std::function<std::string(const std::string &target)>;

    explicit TestPageServer(Answer answer) : answer_(std::move(answer))
    {
        lfd_ = loopbackListen(&port_, 16, SOCK_CLOEXEC);
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                std::lock_guard<std::mutex> g(mu_);
                fds_.push_back(fd);
                conns_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~TestPageServer()
    {
        shutdown(lfd_, SHUT_RDWR);
        acceptor_.join();
        close(lfd_);
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread &t : conns_)
            t.join();
        for (int fd : fds_)
            close(fd);
    }
    TestPageServer(const TestPageServer &) = delete;
    TestPageServer &operator=(const TestPageServer &) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string &path) const { return origin() + path; }
    int requests() const { return requests_; }
    unsigned port() const { return port_; }

private:
    void serve(int fd)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                in.append(buf, (size_t)n);
            }
            requests_++;
            std::string line = in.substr(0, in.find("\r\n"));
            in.erase(0, end + 4);
            size_t sp = line.find(' '), sp2 = line.find(' ', sp + 1);
            std::string out = answer_(line.substr(sp + 1, sp2 - sp - 1));
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
                return;
        }
    }

    Answer answer_;
    int lfd_;
    unsigned port_;
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

#endif
