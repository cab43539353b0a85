/* Replies cut short never read as good replies: a real SOAP, binary and
 * JSON reply, cut at every byte offset and served by a socket peer that
 * closes there, under each framing (none, Content-Length, chunks), must
 * fail with the code of a broken reply and leave no result. A service call
 * answers BRERR_IO, never a code its callers read as the service's refusal:
 * the service may have done the work before the reply broke off. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/vomap.h"
#include "core/vomemstream.h"
#include "core/vourl.h"
#include "net/jsonurl.h"
#include "net/vorpcgeneric.h"
#include "net/vosoap.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

/* Answers each connection with the reply set last: reads one request (its
 * head, then a Content-Length or chunked body), writes the reply, closes.
 * One connection at a time, on its own thread. */
class ReplyPeer {
public:
    ReplyPeer()
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_, 8) != 0 ||
            getsockname(listen_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReplyPeer()
    {
        if (listen_ >= 0)
            shutdown(listen_, SHUT_RDWR); /* wakes accept */
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            close(listen_);
    }
    int port() const { return port_; }
    void set(const std::string &reply)
    {
        std::lock_guard<std::mutex> g(mu_);
        reply_ = reply;
    }

private:
    void serve()
    {
        for (;;) {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string reply;
            {
                std::lock_guard<std::mutex> g(mu_);
                reply = reply_;
            }
            if (readRequest(c)) {
                for (size_t off = 0; off < reply.size();) {
                    ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    off += (size_t)n;
                }
            }
            shutdown(c, SHUT_WR);
            close(c);
        }
    }
    static bool readRequest(int c)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::string h = in.substr(0, head);
                for (char &ch : h)
                    ch = (char)tolower((unsigned char)ch);
                size_t body = head + 4;
                size_t cl = h.find("content-length:");
                if (h.find("transfer-encoding: chunked") != std::string::npos) {
                    if (in.size() >= body + 5 && in.compare(in.size() - 5, 5, "0\r\n\r\n") == 0)
                        return true;
                } else if (cl != std::string::npos) {
                    if (in.size() >= body + strtoul(h.c_str() + cl + 15, nullptr, 10))
                        return true;
                } else {
                    return true;
                }
            }
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, (size_t)n);
        }
    }

    int listen_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::string reply_;
};

enum Framing { kEof, kLength, kChunked };
const char *const kFramingName[] = {"none", "Content-Length", "chunked"};

/* The first `cut` bytes of `body` as a 200 reply under the framing; the
 * framing always announces the whole body. */
std::string reply(const std::string &body, size_t cut, Framing f, const char *type)
{
    std::string r = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\n";
    std::string part = body.substr(0, cut);
    switch (f) {
    case kEof:
        return r + "Connection: close\r\n\r\n" + part;
    case kLength:
        return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + part;
    case kChunked: {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", body.size());
        return r + "Transfer-Encoding: chunked\r\n\r\n" + size + part +
               (cut == body.size() ? "\r\n0\r\n\r\n" : "");
    }
    }
    return r;
}

/* The bytes at which a text reply is whole: everything after its last
 * closing character is blank. */
size_t wholeAt(const std::string &body, char last)
{
    return body.rfind(last) + 1;
}

class CutReply : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(standin.start(), 0); }

    /* The body the stand-in answers `op` with on `path`, as it came. */
    std::string realBody(const std::string &path, const char *op)
    {
        VoRef<VoRPCGeneric> g;
        EXPECT_EQ(vo__make(g.out(), standin.url(path).c_str(), nullptr, nullptr, nullptr, 0), 0);
        VoRef<IVoMemStream> out;
        EXPECT_EQ(VoMemStream__new(out.out(), nullptr, 1024,
                                   VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC |
                                       VOMEMSTREAM_OWNED),
                  0);
        if (!g || !out)
            return "";
        EXPECT_EQ(g->callStream(out.get(), op, "valtoken", "t-1", NULL), 0);
        char *d = nullptr;
        int len = 0;
        out->getBuffer(&d, &len);
        return std::string(d, (size_t)len);
    }

    /* One call through a new call object; its result, with the result map
     * required empty after a failure. */
    int call(const std::string &path, const char *op)
    {
        std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + path;
        VoRef<VoRPCGeneric> g;
        EXPECT_EQ(vo__make(g.out(), url.c_str(), nullptr, nullptr, nullptr, 0), 0);
        if (!g)
            return BRERR_NOMEM;
        g->setTimeouts(kTestHangMs, -1, kTestHangMs);
        int r = VoRPCGeneric__call(g.get(), op, "valtoken", "t-1", NULL);
        VoRef<IVoMap> all(g->getArguments());
        if (r < 0) {
            EXPECT_EQ(static_cast<VoMap *>(all.get())->count(), 0);
        }
        return r;
    }

    Standin standin;
    ReplyPeer peer;
};

TEST_F(CutReply, SoapEnvelopeCutAtEveryOffsetFails)
{
    const std::string body = realBody("/svc/api", "getUser");
    ASSERT_GT(body.size(), 100u);
    ASSERT_NE(body.find("getUserResponse"), std::string::npos);
    const size_t whole = wholeAt(body, '>');
    for (Framing f : {kEof, kLength, kChunked}) {
        for (size_t cut = 0; cut <= body.size(); cut++) {
            SCOPED_TRACE(std::string(kFramingName[f]) + " cut at " + std::to_string(cut));
            peer.set(reply(body, cut, f, "text/xml"));
            bool good = cut == body.size() || (f == kEof && cut >= whole);
            ASSERT_EQ(call("/svc/api", "getUser"), good ? 0 : BRERR_IO);
        }
    }
}

TEST_F(CutReply, BinaryReplyCutAtEveryOffsetFails)
{
    const std::string body = realBody("/svc/pktm/", "getUser");
    ASSERT_GT(body.size(), 20u);
    for (Framing f : {kEof, kLength, kChunked}) {
        for (size_t cut = 0; cut <= body.size(); cut++) {
            SCOPED_TRACE(std::string(kFramingName[f]) + " cut at " + std::to_string(cut));
            peer.set(reply(body, cut, f, "application/octet-stream"));
            /* Without framing even the whole message is refused: nothing
             * in it tells where it ends. */
            bool good = f != kEof && cut == body.size();
            ASSERT_EQ(call("/svc/pktm/", "getUser"), good ? 0 : BRERR_IO);
        }
    }
}

TEST_F(CutReply, JsonReplyCutAtEveryOffsetFails)
{
    const std::string body = "{\"valtoken\": \"t-1\", \"user\": {\"email\": \"a@example.invalid\", "
                             "\"features\": [\"backup\", \"share\"], \"quota\": 17}}\n";
    const size_t whole = wholeAt(body, '}');
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/json/getUser";
    VoRef<IVoURL> u;
    ASSERT_EQ(VoURL__new(u.out(), url.c_str()), 0);
    for (Framing f : {kEof, kLength, kChunked}) {
        for (size_t cut = 0; cut <= body.size(); cut++) {
            SCOPED_TRACE(std::string(kFramingName[f]) + " cut at " + std::to_string(cut));
            peer.set(reply(body, cut, f, "application/json"));
            int want = cut == body.size() || (f == kEof && cut >= whole) ? 0
                       : f == kEof                                      ? BRERR_INVAL
                                                                        : BRERR_EOF;
            VoMap *m = nullptr;
            ASSERT_EQ(jsonurl__get(&m, u.get(), nullptr), want);
            VoRef<VoMap> got(m);
            if (want == 0) {
                ASSERT_TRUE(got);
                EXPECT_STREQ(got->getString("valtoken"), "t-1");
            } else {
                EXPECT_FALSE(got);
            }
        }
    }
}

} // namespace
