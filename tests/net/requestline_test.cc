/* The request line as it reaches a real socket peer, through every entry
 * that sends one: the request API, JSON over HTTP and the HTTP file stream.
 * The path and query go out as the caller's text gave them, escapes
 * included; only bytes that may not appear raw are escaped. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vomap.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/jsonurl.h"
#include "net/vohttpconnpool.h"
#include "net/vohttpstream.h"
#include "tests/loopback.h"

namespace {

/* A loopback peer that records the request line of every request and
 * answers each with `reply`, keeping the connection open. */
class LinePeer {
public:
    explicit LinePeer(std::string reply) : reply_(std::move(reply))
    {
        lfd_ = loopbackListen(&port_);
        th_ = std::thread([this] {
            for (;;) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd < 0 || stop_) {
                    if (fd >= 0)
                        close(fd);
                    break;
                }
                serve(fd);
                close(fd);
            }
        });
    }
    ~LinePeer()
    {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        th_.join();
    }
    unsigned port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    void serve(int fd)
    {
        std::string in;
        char b[4096];
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = recv(fd, b, sizeof b, 0);
                if (n <= 0)
                    return;
                in.append(b, (size_t)n);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                lines_.push_back(in.substr(0, in.find("\r\n")));
            }
            /* Bodies of the requests sent here are announced by length. */
            size_t body = 0, cl = in.find("Content-Length: ");
            if (cl != std::string::npos && cl < end)
                body = std::stoul(in.substr(cl + 16));
            while (in.size() < end + 4 + body) {
                ssize_t n = recv(fd, b, sizeof b, 0);
                if (n <= 0)
                    return;
                in.append(b, (size_t)n);
            }
            in.erase(0, end + 4 + body);
            send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
    }

    std::string reply_;
    int lfd_;
    unsigned port_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread th_;
};

/* Path and query as the caller writes them -> as they must go out. */
struct Case {
    const char *path;
    const char *wire;
};
const Case kCases[] = {
    {"/files/what%3F.txt", "/files/what%3F.txt"},
    {"/files/a%2Fb%26c%3Dd%2Be", "/files/a%2Fb%26c%3Dd%2Be"},
    {"/files/a%20b?q=1%2F&r=a+b", "/files/a%20b?q=1%2F&r=a+b"},
    {"/files/lower%3f%2b", "/files/lower%3f%2b"},
    {"/files/100%/50%zz/%4", "/files/100%25/50%25zz/%254"},
    {"/files/\xc3\xa9t\xc3\xa9", "/files/%C3%A9t%C3%A9"},
    {"/files/tab\there", "/files/tab%09here"},
    {"/x?a=%E2%82%AC&b=%25", "/x?a=%E2%82%AC&b=%25"},
};

const char kJsonReply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Content-Length: 7\r\n\r\n{\"a\":1}";

TEST(RequestLine, RequestApiSendsThePathAsGiven)
{
    LinePeer peer(kJsonReply);
    BRHTTPConnection *c;
    ASSERT_EQ(0, BRHTTPConnection__new(&c, "http", "127.0.0.1", peer.port(), 0, 5000, 5000, 5000));
    for (const Case &k : kCases) {
        BRHTTPRequest *r;
        ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "GET", k.path, nullptr)) << k.path;
        EXPECT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
        BRHTTPRequest__destroy(r);
    }
    /* A blank and a '#' in a path given as text are escaped too. */
    BRHTTPRequest *r;
    ASSERT_EQ(0, BRHTTPConnection__newRequest(c, &r, "GET", "/a b#c", nullptr));
    EXPECT_EQ(200, BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0));
    BRHTTPRequest__destroy(r);
    BRHTTPConnection__destroy(c);

    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), std::size(kCases) + 1);
    for (size_t i = 0; i < std::size(kCases); i++)
        EXPECT_EQ(lines[i], std::string("GET ") + kCases[i].wire + " HTTP/1.1") << kCases[i].path;
    EXPECT_EQ(lines.back(), "GET /a%20b%23c HTTP/1.1");
}

TEST(RequestLine, JsonOverHttpSendsTheUrlsPathAsGiven)
{
    LinePeer peer(kJsonReply);
    for (const Case &k : kCases) {
        VoRef<IVoURL> url;
        ASSERT_EQ(0, VoURL__new(url.out(), (peer.base() + k.path).c_str())) << k.path;
        VoRef<VoMap> map;
        EXPECT_EQ(0, jsonurl__get(map.out(), url.get(), nullptr)) << k.path;
        /* A copy of the URL (as the pool and the tasks make them) keeps it. */
        VoRef<IVoURL> copy;
        ASSERT_EQ(0, VoURL__newCopy(copy.out(), url.get()));
        VoRef<VoMap> map2;
        EXPECT_EQ(0, jsonurl__postForm(map2.out(), copy.get(), nullptr, "a", "b", nullptr)) << k.path;
    }
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 2 * std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); i++) {
        EXPECT_EQ(lines[2 * i], std::string("GET ") + kCases[i].wire + " HTTP/1.1") << kCases[i].path;
        EXPECT_EQ(lines[2 * i + 1], std::string("POST ") + kCases[i].wire + " HTTP/1.1")
            << kCases[i].path;
    }
}

TEST(RequestLine, HttpFileStreamSendsTheUrlsPathAsGiven)
{
    /* Every ranged GET is answered "nothing there", which ends the read. */
    LinePeer peer("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
    for (const Case &k : kCases) {
        VoRef<IVoHTTPStream> st;
        ASSERT_EQ(0, VoHTTPStream__newFromText(st.out(), nullptr, (peer.base() + k.path).c_str(), 0, 0,
                                               nullptr))
            << k.path;
        char b[16];
        EXPECT_EQ(0, st->pread(b, sizeof b, 0)) << k.path;
    }
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); i++)
        EXPECT_EQ(lines[i], std::string("GET ") + kCases[i].wire + " HTTP/1.1") << kCases[i].path;
}

TEST(RequestLine, RewrittenServiceUrlsKeepTheirSpelling)
{
    struct {
        const char *text;
        const char *wire;
    } cases[] = {
        {"https://h/a%2Fb/api", "/a%2Fb/files"},
        {"https://h/a%3Fb/xconnect/", "/a%3Fb/files"},
        {"https://h/plain/other", "/plain/other"},
    };
    for (auto &c : cases) {
        VoRef<IVoURL> u;
        ASSERT_EQ(0, VoURL__makeFilesURL(c.text, u.out()));
        EXPECT_STREQ(VoURL__requestPath(u.get()), c.wire) << c.text;
    }
    /* A path set by hand is what goes out. */
    VoRef<IVoURL> u;
    ASSERT_EQ(0, VoURL__new(u.out(), "http://h/a%3Fb"));
    EXPECT_STREQ(u->getPath(), "/a?b");
    ASSERT_EQ(0, u->setPath("/c"));
    EXPECT_STREQ(VoURL__requestPath(u.get()), "/c");
}

} // namespace
