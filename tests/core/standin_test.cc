/* The C++ side of the service stand-in: start, control, record, raw peer. */
#include "tests/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const std::string &s)
{
    // ASSERT inside a void helper only leaves the helper, so a short send fails the test but does
    // not stop the calling test body.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

/* Reads until `want` bytes arrived or the peer closed. */
std::string readSome(int fd, size_t want)
{
    std::string out;
    char buf[4096];
    while (out.size() < want) {
        // One recv may deliver up to 4096 bytes, so the result can be longer than want; with want
        // 1 it returns whatever a single recv brought.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed. A negative value is an error or the receive timeout.
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    return out;
}

// size_t(-1) is the largest size_t, so only peer close, an error or the timeout stop the loop.
std::string readAll(int fd) { return readSome(fd, size_t(-1)); }

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(standin.start(), 0); }
    Standin standin;
};

TEST_F(StandinTest, RangedGetOverKeptConnectionIsRecordedAsSent)
{
    ASSERT_EQ(standin.putFile("d1/s1/42", "0123456789"), 0);
    int fd = connectTo(standin.port());
    ASSERT_GE(fd, 0);
    std::string get = "GET /svc/files/d1/s1/42 HTTP/1.1\r\nHost: h\r\nRange: bytes=2-5\r\n"
                      "Cookie: valtoken=t1;\r\n\r\n";
    sendAll(fd, get);
    std::string first;
    // Reads until the header end has arrived and the buffer ends with bytes 2 to 5 of
    // "0123456789", that is "2345". Reading to close would hang because the connection is kept
    // open.
    while (first.find("\r\n\r\n") == std::string::npos || first.substr(first.size() - 4) != "2345") {
        std::string more = readSome(fd, 1);
        ASSERT_FALSE(more.empty()) << first;
        first += more;
    }
    EXPECT_EQ(first.compare(0, 25, "HTTP/1.1 206 Partial Cont"), 0) << first;
    EXPECT_NE(first.find("Content-Range: bytes 2-5/10\r\n"), std::string::npos);

    // Range 10- on a 10-byte file starts past the last index, 9, so 416 is expected. Connection:
    // close lets readAll stop when the server closes.
    sendAll(fd, "GET /svc/files/d1/s1/42 HTTP/1.1\r\nHost: h\r\nRange: bytes=10-\r\n"
                "Connection: close\r\n\r\n");
    std::string second = readAll(fd);
    close(fd);
    EXPECT_EQ(second.compare(0, 12, "HTTP/1.1 416"), 0) << second;

    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].line, "GET /svc/files/d1/s1/42 HTTP/1.1");
    // Host, Range and Cookie are recorded in arrival order, which puts Range at index 1.
    ASSERT_EQ(reqs[0].headers.size(), 3u);
    EXPECT_EQ(reqs[0].headers[1].first, "Range");
    // A lower-case name still finds the Cookie header.
    EXPECT_EQ(*reqs[0].header("cookie"), "valtoken=t1;");
    EXPECT_EQ(reqs[0].fileKey, "d1/s1/42");
    EXPECT_EQ(reqs[0].status, 206);
    EXPECT_EQ(reqs[1].status, 416);
    // The same connection id shows both requests used the one kept connection.
    EXPECT_EQ(reqs[0].conn, reqs[1].conn);
    // Asking by the first request's id yields only that request.
    EXPECT_EQ(standin.requests(reqs[0].id).size(), 1u);

    StandinRecord rec = standin.record();
    EXPECT_EQ(rec.accepts, 1);
    EXPECT_EQ(rec.tlsErrors, 0);
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_EQ(rec.connections[0].conn, reqs[0].conn);
    EXPECT_EQ(rec.connections[0].requests, 2);
    // The server ended the connection, as the second request asked.
    EXPECT_EQ(rec.connections[0].closedBy, "server");
}

TEST_F(StandinTest, CloseIdleEndsKeptConnectionsSilently)
{
    int fd = connectTo(standin.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /json/hello HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string resp;
    // Reads up to the tail of the expected JSON reply. Reading to close would hang while the
    // connection stays open.
    while (resp.find("null}") == std::string::npos) {
        std::string more = readSome(fd, 1);
        ASSERT_FALSE(more.empty()) << resp;
        resp += more;
    }
    EXPECT_EQ(resp.find("Connection: close"), std::string::npos);
    // closeIdle returns how many idle kept connections it ended.
    EXPECT_EQ(standin.closeIdle(), 1);
    EXPECT_EQ(readAll(fd), "");
    close(fd);
    StandinRecord rec = standin.record();
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_EQ(rec.connections[0].closedBy, "server");
}

TEST_F(StandinTest, ChunkedPutAtOffsetAfterContinue)
{
    ASSERT_EQ(standin.putFile("d/s/7", "abcdef"), 0);
    int fd = connectTo(standin.port());
    ASSERT_GE(fd, 0);
    // The PUT writes from offset 4. The mixed-case 100-Continue value still brings the interim
    // reply.
    sendAll(fd, "PUT /svc/files/d/s/7 HTTP/1.1\r\nHost: h\r\nRange: bytes=4-\r\n"
                "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Exactly 25 bytes, the length of the interim response, so the read stops before any final
    // reply.
    std::string interim = readSome(fd, 25);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // Chunk sizes are hex: 5, then 3, then the zero-size last chunk.
    sendAll(fd, "5\r\nXYZ12\r\n3\r\n345\r\n0\r\n\r\n");
    std::string resp = readSome(fd, 12);
    close(fd);
    EXPECT_EQ(resp.substr(0, 12), "HTTP/1.1 200");

    std::string data;
    ASSERT_EQ(standin.getFile("d/s/7", &data), 200);
    // "abcd" is kept before offset 4. The 8 body bytes overwrite "ef" and extend the file to 12
    // bytes.
    EXPECT_EQ(data, "abcdXYZ12345");
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].chunked);
    EXPECT_EQ(reqs[0].chunks, (std::vector<long long>{5, 3}));
    EXPECT_EQ(reqs[0].body, "XYZ12345");
    // getFile answers with an HTTP-style status: 404 for an unknown key.
    EXPECT_EQ(standin.getFile("d/s/none", &data), 404);
}

TEST_F(StandinTest, RuleDropsOneReplyMidBodyThenSwitchesBack)
{
    ASSERT_EQ(standin.putFile("d/s/1", std::string(1000, 'z')), 0);
    // The rule matches one GET only and cuts that reply after 120 bytes.
    ASSERT_EQ(standin.rule(R"({"method": "GET", "times": 1, "set": {"drop_at": 120}})"), 0);
    ASSERT_EQ(standin.set(R"({"framing": "chunked"})"), 0);
    // An unknown switch name is refused with a nonzero result.
    EXPECT_NE(standin.set(R"({"no_such_switch": 1})"), 0);

    const std::string get = "GET /svc/files/d/s/1 HTTP/1.1\r\nHost: h\r\n\r\n";
    int fd = connectTo(standin.port());
    sendAll(fd, get);
    std::string cut = readAll(fd);
    close(fd);
    EXPECT_EQ(cut.size(), 120u);

    fd = connectTo(standin.port());
    sendAll(fd, get);
    // The rule's one use is spent, so this reply is whole and uses the chunked framing set above.
    std::string whole = readSome(fd, 1000);
    // Reads on until the zero-size last chunk, or until close or timeout.
    while (whole.find("\r\n0\r\n\r\n") == std::string::npos) {
        std::string more = readSome(fd, 1);
        if (more.empty())
            break;
        whole += more;
    }
    close(fd);
    EXPECT_NE(whole.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // 3e8 is 1000 in hex, the file's size sent as one chunk.
    EXPECT_NE(whole.find("\r\n3e8\r\n"), std::string::npos);
}

TEST_F(StandinTest, SoapCallIsParsedAndAnswered)
{
    ASSERT_EQ(standin.soap(R"({"op": "getUser", "result": {"user": {"email": "a@b"}}})"), 0);
    std::string env =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
        "<getUser><valtoken>tok &amp; more</valtoken></getUser></soapenv:Body></soapenv:Envelope>";
    int fd = connectTo(standin.port());
    sendAll(fd, "POST /svc/api HTTP/1.1\r\nHost: h\r\nSoapAction: getUser\r\nConnection: close\r\n"
                "Content-Length: " + std::to_string(env.size()) + "\r\n\r\n" + env);
    std::string resp = readAll(fd);
    close(fd);
    EXPECT_NE(resp.find("<ns1:getUserResponse"), std::string::npos) << resp;
    EXPECT_NE(resp.find("<ns1:email>a@b</ns1:email>"), std::string::npos) << resp;
    auto reqs = standin.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, "getUser");
    EXPECT_EQ(reqs[0].opKind, "soap");
    EXPECT_EQ(reqs[0].soapAction, "getUser");
    ASSERT_NE(reqs[0].arg("valtoken"), nullptr);
    // The argument is stored with the &amp; entity decoded.
    EXPECT_EQ(*reqs[0].arg("valtoken"), "tok & more");
}

TEST_F(StandinTest, CannedJsonOnAnyPath)
{
    ASSERT_EQ(standin.json("/OrvelCloud/LogIn", R"({"Token": "t"})"), 0);
    int fd = connectTo(standin.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /OrvelCloud/LogIn HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    std::string resp = readAll(fd);
    close(fd);
    // The canned body follows the header end exactly as given.
    EXPECT_NE(resp.find("\r\n\r\n{\"Token\": \"t\"}"), std::string::npos) << resp;
}

TEST(StandinProcessTest, TlsPortWithTestCertificatesAndStop)
{
    TempDir dir;
    ASSERT_EQ(Standin::makeTestCA(dir.path()), 0);
    for (const char *f : {"ca.pem", "server.pem", "server.key", "expired.pem", "selfsigned.pem",
                          "otherhost.pem"})
        EXPECT_EQ(access(dir.file(f).c_str(), R_OK), 0) << f;
    Standin s;
    Standin::Options o;
    o.cert = dir.file("server.pem");
    o.key = dir.file("server.key");
    ASSERT_EQ(s.start(o), 0);
    EXPECT_GT(s.tlsPort(), 0);
    // TLS is served on its own port, apart from the plain one.
    EXPECT_NE(s.tlsPort(), s.port());
    EXPECT_EQ(s.tlsUrl("/x"), "https://127.0.0.1:" + std::to_string(s.tlsPort()) + "/x");
    int port = s.port();
    s.stop();
    // After stop, the plain port refuses connections, so connectTo returns -1.
    EXPECT_EQ(connectTo(port), -1);
}

TEST(RawPeerTest, PlaysScriptAndLogsWhatArrives)
{
    TempDir dir;
    RawPeer peer;
    // One connection's script: wait for a request, send a bare status line, then close.
    ASSERT_EQ(peer.start(R"([[{"recv": "request"}, {"send": "HTTP/1.1 200\r\n\r\n"}, {"close": true}]])",
                         dir.file("log")),
              0);
    int fd = connectTo(peer.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(readAll(fd), "HTTP/1.1 200\r\n\r\n");
    EXPECT_TRUE(peer.waitClosed(0));
    close(fd);
    peer.stop();
    std::ifstream in(dir.file("log"));
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("CONN 0\n"), std::string::npos);
    // Received bytes are logged percent-encoded: spaces as %20 and CRLF as %0D%0A.
    EXPECT_NE(ss.str().find("RECV 0 GET%20/%20HTTP/1.1%0D%0AHost:%20h%0D%0A%0D%0A"), std::string::npos)
        << ss.str();
}

}  // namespace
