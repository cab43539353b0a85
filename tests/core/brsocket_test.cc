/*
 * Tests the socket layer over loopback TCP and over named pipes, which are local stream sockets
 * kept in a per-user folder. A global environment gives the program a fresh runtime folder and
 * default SIGPIPE handling before any test runs. Small helpers build addresses, and TcpPair and
 * PipePair open a listener, a client and the accepted end, closing whatever is still open when
 * they go out of scope. The tests cover host-text resolution, address conversion, plain and
 * vectored I/O with their error codes, polling with a wake descriptor, pipe naming and folder
 * checks, and the refusal of peers that belong to another user. Tests that need namespaces or root
 * fork a child and skip when the system forbids it.
 */
#include "core/brsocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* Pipe names live under XDG_RUNTIME_DIR; each test program gets its own short
 * folder there (socket paths are limited to 107 bytes). */
class Runtime : public ::testing::Environment {
public:
    // Runs once before the first test; mkdtemp creates the folder with mode 0700 and a random
    // suffix, and the short /tmp prefix keeps full pipe paths well inside the socket path limit.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qbsockXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        // With the default action, a SIGPIPE kills the whole program, so the peer-closed tests
        // below prove the library's writes never raise it.
        signal(SIGPIPE, SIG_DFL); /* a stray SIGPIPE must end the test */
    }
    // Runs after the last test and removes the folder with everything left in it; the shell's
    // result is deliberately ignored.
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir_;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Runtime);

brsockaddr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    // The whole struct is zeroed first, so unused bytes are equal between two addresses built
    // here, which the byte comparison in FormatAndConvert relies on.
    brsockaddr s;
    memset(&s, 0, sizeof s);
    s.family = BRSOCKADDR_IPV4;
    // The port is stored in network byte order; readers convert it back with ntohs.
    s.u.in.port = htons(port);
    s.u.in.addr[0] = a, s.u.in.addr[1] = b, s.u.in.addr[2] = c, s.u.in.addr[3] = d;
    return s;
}

brsockaddr pipeaddr(const std::string &name)
{
    // snprintf cuts a name longer than the pipe field and always leaves it terminated.
    brsockaddr s;
    memset(&s, 0, sizeof s);
    s.family = BRSOCKADDR_PIPE;
    snprintf(s.u.pipe, sizeof s.u.pipe, "%s", name.c_str());
    return s;
}

std::string unique(const char *base)
{
    // The counter is per process, and the pid keeps runs that overlap apart; for example, the
    // first call unique("t") in process 4242 gives "t4242_1".
    static int n;
    return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++n);
}

void setNonblock(brsocket_t s, int on)
{
    // An ASSERT failure here returns only from this helper, not from the calling test.
    ASSERT_EQ(brsocket_setsockopt(s, BRSOL_SOCKET, BRSO_NONBLOCK, &on, sizeof on), 0);
}

/* A listening loopback socket and a connected pair through it. */
struct TcpPair {
    // BRSOCKET_INVALID marks a handle that is not open; tests that close a member themselves reset
    // it to this value so the destructor skips it.
    brsocket_t listener = BRSOCKET_INVALID, client = BRSOCKET_INVALID, server = BRSOCKET_INVALID;
    brsockaddr where;
    TcpPair()
    {
        // Binds to port 0 so the kernel picks a free port, then getsockname reads the chosen port
        // back into where for the connect.
        listener = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
        EXPECT_NE(listener, BRSOCKET_INVALID);
        brsockaddr a = ipv4(127, 0, 0, 1, 0);
        EXPECT_EQ(brsocket_bind(listener, &a, BRSOCKADDR_IPV4_LEN), 0);
        EXPECT_EQ(brsocket_listen(listener, 8), 0);
        int len = sizeof where;
        EXPECT_EQ(brsocket_getsockname(listener, &where, &len), 0);
        // The length reported is BRSOCKADDR_LEN, not the size of the buffer passed in.
        EXPECT_EQ(len, BRSOCKADDR_LEN);
        client = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
        // The connect can finish before accept is called because the listen backlog holds the
        // pending connection.
        EXPECT_EQ(brsocket_connect(client, &where), 0);
        EXPECT_EQ(brsocket_wait_connected(client, 1000), 0);
        brsockaddr peer;
        len = sizeof peer;
        server = brsocket_accept(listener, &peer, &len);
        EXPECT_NE(server, BRSOCKET_INVALID);
        EXPECT_EQ(peer.family, BRSOCKADDR_IPV4);
        EXPECT_EQ(peer.u.in.addr[0], 127);
    }
    ~TcpPair()
    {
        for (brsocket_t s : {listener, client, server})
            if (s != BRSOCKET_INVALID)
                brsocket_close(s);
    }
};

/* Reads exactly n bytes (blocking socket). */
std::string readAll(brsocket_t s, size_t n)
{
    std::string out;
    char buf[8192];
    // Stops early if recv fails or the peer closes, so the result can be shorter than n; callers
    // catch that by comparing it with the expected text.
    while (out.size() < n) {
        // Each read asks for no more than the bytes still missing, so nothing meant for a later
        // read is consumed.
        int r = brsocket_recv(s, buf, (int)std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

} // namespace

TEST(BrSocketResolve, HostTexts)
{
    // Rows with family 2 expect an IPv4 address and port, other rows a pipe name; a negative rc is
    // the exact code the resolver must return, and nothing else is checked for it.
    struct Case {
        const char *host;
        int rc;
        int family;
        uint8_t addr[4];
        uint16_t port;
        const char *pipe;
    } cases[] = {
        {"10.1.2.3:8080", 0, 2, {10, 1, 2, 3}, 8080, nullptr},
        {"10.1.2.3", 0, 2, {10, 1, 2, 3}, 0, nullptr},
        {"http://10.1.2.3:81/some/path?q", 0, 2, {10, 1, 2, 3}, 81, nullptr},
        {"010.1.1.1", -6, 0, {}, 0, nullptr},
        {"2001:db8::1", -16, 0, {}, 0, nullptr},
        {"xzelmypipe", 0, 1, {}, 0, "mypipe"},
        {"qb://xzelother/x", 0, 1, {}, 0, "other"},
        {"localhost:8080", 0, 2, {127, 0, 0, 1}, 8080, nullptr},
        {"localhost:99999", 0, 2, {127, 0, 0, 1}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        brsockaddr a;
        // Filling with 0xAA makes any field the resolver forgets to write show up as wrong instead
        // of as a lucky zero.
        memset(&a, 0xAA, sizeof a);
        int len = sizeof a;
        ASSERT_EQ(brsocket_resolve(c.host, &a, &len), c.rc);
        if (c.rc < 0)
            continue;
        EXPECT_EQ(a.family, c.family);
        if (c.family == 2) {
            EXPECT_EQ(memcmp(a.u.in.addr, c.addr, 4), 0);
            EXPECT_EQ(ntohs(a.u.in.port), c.port);
        } else {
            EXPECT_STREQ(a.u.pipe, c.pipe);
        }
    }

    brsockaddr a;
    memset(&a, 0xAA, sizeof a);
    int len = 64;
    // An empty host succeeds and must zero every byte of the address.
    EXPECT_EQ(brsocket_resolve("", &a, &len), 0);
    for (size_t i = 0; i < sizeof a; i++)
        ASSERT_EQ(((unsigned char *)&a)[i], 0);
    /* Only the given length counts. */
    EXPECT_EQ(brsocket_resolveLen("10.1.2.3:8080xxxx", 8, &a, &len), 0);
    EXPECT_EQ(a.u.in.port, 0);
    EXPECT_EQ(a.u.in.addr[3], 3);
    // A 104-character pipe text is cut to BRSOCKADDR_PIPE_NAME_MAX characters rather than refused.
    std::string longName = "xzel" + std::string(100, 'p');
    EXPECT_EQ(brsocket_resolve(longName.c_str(), &a, &len), 0);
    EXPECT_EQ(strlen(a.u.pipe), (size_t)BRSOCKADDR_PIPE_NAME_MAX);
}

/* Names that begin with digits, and dotted texts that are not addresses, are
 * looked up by name. Proven against a private /etc/hosts in a mount
 * namespace, so no name server is involved. */
TEST(BrSocketResolve, DigitNamesAreLookedUp)
{
    char hosts[] = "/tmp/qbhostsXXXXXX";
    int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    // Each name starts with a digit or looks partly numeric, so only a name lookup can answer it.
    const char text[] = "10.20.30.40 4shared.test\n10.7.7.7 1e100.test\n10.7.7.8 300.x.test\n127.0.0.1 localhost\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)sizeof text - 1);
    close(fd);
    // mkstemp creates the file with mode 0600; this widens it to 0644 before it is bind-mounted
    // over /etc/hosts.
    chmod(hosts, 0644);

    // The namespace and mount changes stay in the child, so the parent's /etc/hosts is untouched.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without root, a mount namespace can only be made together with a new user namespace.
        int flags = CLONE_NEWNS | (geteuid() != 0 ? CLONE_NEWUSER : 0);
        // Making / recursively private stops the bind mount from reaching the host; exit code 77
        // tells the parent to skip.
        if (unshare(flags) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) < 0)
            _exit(77);
        brsockaddr a;
        int len = sizeof a;
        // Each check has its own exit code, so a failure in the parent shows which lookup went
        // wrong.
        if (brsocket_resolve("4shared.test:443", &a, &len) != 0 || a.u.in.addr[0] != 10 ||
            a.u.in.addr[1] != 20 || a.u.in.addr[3] != 40 || ntohs(a.u.in.port) != 443)
            _exit(1);
        if (brsocket_resolve("1e100.test", &a, &len) != 0 || a.u.in.addr[3] != 7)
            _exit(2);
        if (brsocket_resolve("300.x.test:80", &a, &len) != 0 || a.u.in.addr[3] != 8)
            _exit(3);
        /* Not a dotted quad: looked up by name (which the C library answers
         * as unknown), never refused as malformed. */
        if (brsocket_resolve("256.1.1.1", &a, &len) != -1)
            _exit(4);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    unlink(hosts);
    ASSERT_TRUE(WIFEXITED(st));
    // 77 means the namespace setup was refused, not that a lookup failed.
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "mount namespaces are not allowed here";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(BrSocketAddr, FormatAndConvert)
{
    char buf[32];
    brsockaddr a = ipv4(192, 168, 1, 20, 0);
    EXPECT_EQ(brsocket_brsockaddr_to_string(&a, 16, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "192.168.1.20");
    a = ipv4(192, 168, 1, 20, 8080);
    EXPECT_EQ(brsocket_brsockaddr_to_string(&a, 16, buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "192.168.1.20:8080");
    // A 5-byte buffer cannot hold the 17 characters plus terminator.
    EXPECT_EQ(brsocket_brsockaddr_to_string(&a, 16, buf, 5), BRERR_NOSPACE);
    brsockaddr p = pipeaddr("x");
    // A pipe address has no text form here, so -1 is expected.
    EXPECT_EQ(brsocket_brsockaddr_to_string(&p, 64, buf, sizeof buf), -1);

    struct sockaddr_in sa;
    int len = 0;
    ASSERT_EQ(brsocket_brsockaddr_to_nsa(&a, 16, &sa, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 8080);
    brsockaddr back;
    ASSERT_EQ(brsocket_sockaddr_to_brsockaddr(&sa, sizeof sa, &back, &len), 0);
    // The first 8 bytes of the converted-back address must match the original.
    EXPECT_EQ(memcmp(&back, &a, 8), 0);
    brsockaddr odd = a;
    odd.family = 7;
    LogCapture log;
    // Family 7 is unknown; the conversion fails and logs the family number.
    EXPECT_EQ(brsocket_brsockaddr_to_nsa(&odd, 16, &sa, &len), -1);
    EXPECT_TRUE(log.contains("Failed to convert sockaddr family 7!"));
}

TEST(BrSocketTcp, ConnectSendRecvAndWouldBlock)
{
    TcpPair p;
    ASSERT_NE(p.server, BRSOCKET_INVALID);
    EXPECT_EQ(brsocket_send(p.client, "hello", 5, 0), 5);
    EXPECT_EQ(readAll(p.server, 5), "hello");

    setNonblock(p.server, 1);
    int v = 0, len = sizeof v;
    EXPECT_EQ(brsocket_getsockopt(p.server, BRSOL_SOCKET, BRSO_NONBLOCK, &v, &len), 0);
    EXPECT_EQ(v, 1);
    char buf[16];
    LogCapture log;
    EXPECT_EQ(brsocket_recv(p.server, buf, sizeof buf, 0), BRERR_TIMEDOUT);
    /* A would-block send is silent too: fill the pipe. */
    std::vector<char> big(1 << 16, 'z');
    int rc;
    // Sends 64 KiB at a time until the kernel buffers are full and send stops with -11.
    while ((rc = brsocket_send(p.server, big.data(), (int)big.size(), 0)) > 0) {
    }
    EXPECT_EQ(rc, -11);
    EXPECT_TRUE(log.lines().empty());

    /* The peer closing reads as 0 on IPv4. */
    brsocket_close(p.client);
    p.client = BRSOCKET_INVALID;
    // Closing the client must make the server end readable within the hang limit.
    brsocket_pollfd pf = {p.server, BRSOCKET_POLLIN, 0};
    ASSERT_EQ(brsocket_poll(&pf, 1, kTestHangMs), 1);
    // Blocking mode is restored before TcpPair's destructor closes the socket.
    setNonblock(p.server, 0);
}

TEST(BrSocketTcp, OptionsAndUnsupportedCalls)
{
    TcpPair p;
    int one = 1, v = 0, len = sizeof v;
    EXPECT_EQ(brsocket_setsockopt(p.client, BRSOL_TCP, BRSO_TCP_NODELAY, &one, sizeof one), 0);
    EXPECT_EQ(brsocket_getsockopt(p.client, BRSOL_TCP, BRSO_TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    int sz = 65536;
    EXPECT_EQ(brsocket_setsockopt(p.client, BRSOL_SOCKET, BRSO_SNDBUF, &sz, sizeof sz), 0);
    EXPECT_EQ(brsocket_setsockopt(p.client, BRSOL_SOCKET, BRSO_REUSEADDR, &one, sizeof one), 0);
    // Both an unknown option (0x0080) and an unknown level (17) return BRERR_NOENT.
    EXPECT_EQ(brsocket_setsockopt(p.client, BRSOL_SOCKET, 0x0080, &one, sizeof one), BRERR_NOENT);
    EXPECT_EQ(brsocket_setsockopt(p.client, 17, 1, &one, sizeof one), BRERR_NOENT);
    EXPECT_EQ(brsocket_shutdown(p.client, 2), BRERR_NOTIMPL);

    EXPECT_EQ(brsocket_socket(7, BRSOCKET_STREAM, 0), BRSOCKET_INVALID);
    // A record built by hand that the library does not recognise; send, recv and close on it must
    // answer BRERR_NOTIMPL and touch no descriptor.
    brsocket_rec odd = {9, 0, -1, {}};
    char c;
    EXPECT_EQ(brsocket_send(&odd, "x", 1, 0), BRERR_NOTIMPL);
    EXPECT_EQ(brsocket_recv(&odd, &c, 1, 0), BRERR_NOTIMPL);
    EXPECT_EQ(brsocket_close(&odd), BRERR_NOTIMPL);
    EXPECT_EQ(brsocket_send(BRSOCKET_INVALID, "x", 1, 0), BRERR_INVAL);
}

TEST(BrSocketTcp, RefusedConnectIsAnError)
{
    /* A port nobody listens on: bind one, note it, close it. */
    brsocket_t s = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
    brsockaddr a = ipv4(127, 0, 0, 1, 0);
    ASSERT_EQ(brsocket_bind(s, &a, 16), 0);
    int len = sizeof a;
    ASSERT_EQ(brsocket_getsockname(s, &a, &len), 0);
    brsocket_close(s);

    /* Blocking connect. */
    s = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
    // A blocking connect to it fails at once with BRERR_CONNABORTED.
    EXPECT_EQ(brsocket_connect(s, &a), BRERR_CONNABORTED);
    brsocket_close(s);

    /* Non-blocking: the failure must surface from wait_connected (or at
     * once), never as a success. */
    s = brsocket_socket(BRSOCKADDR_IPV4, BRSOCKET_STREAM, 0);
    setNonblock(s, 1);
    // The refusal may surface right away or only from wait_connected; either path must end in -36.
    int rc = brsocket_connect_start(s, &a);
    if (rc == 0)
        rc = brsocket_wait_connected(s, kTestHangMs);
    EXPECT_EQ(rc, -36);
    brsocket_close(s);
}

TEST(BrSocketTcp, WritevBothModes)
{
    TcpPair p;
    std::string a(100, 'a'), b(200, 'b'), c(300, 'c');
    brsocket_vec small[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};

    LogCapture log;
    // Mode 1 with logging at BRLOG_DEBUG3: the 600 bytes spread over three small vectors are
    // collated into one send, as the log line shows.
    brsocket_set_writev_mode(1, BRLOG_DEBUG3);
    EXPECT_EQ(brsocket_writev(p.client, small, 3), 600);
    EXPECT_TRUE(log.contains("Calling Send on Collated - Length 600"));
    EXPECT_EQ(readAll(p.server, 600), a + b + c);

    std::string d(1500, 'd'), e(2000, 'e'), f(1500, 'f');
    brsocket_vec large[3] = {{d.data(), d.size()}, {e.data(), e.size()}, {f.data(), f.size()}};
    log.clear();
    // Vectors this large are sent one by one without collating; the log names the third, 1500
    // bytes long.
    EXPECT_EQ(brsocket_writev(p.client, large, 3), 5000);
    EXPECT_TRUE(log.contains("Calling Send on VECTOR[2] - Length 1500"));
    EXPECT_FALSE(log.contains("Collating"));
    EXPECT_EQ(readAll(p.server, 5000), d + e + f);

    brsocket_set_writev_mode(0, BRLOG_DEBUG3);
    log.clear();
    // Mode 0 hands all three vectors to one call, and the log reports the vector count.
    EXPECT_EQ(brsocket_writev(p.client, large, 3), 5000);
    EXPECT_TRUE(log.contains("Calling WSASend with 3 vectors"));
    EXPECT_EQ(readAll(p.server, 5000), d + e + f);
    // Mode 1 is put back for the tests that follow.
    brsocket_set_writev_mode(1, BRLOG_DEBUG3);

    /* readv fills the vectors in order. */
    EXPECT_EQ(brsocket_send(p.client, "0123456789", 10, 0), 10);
    char x[4], y[6];
    brsocket_vec rv[2] = {{x, sizeof x}, {y, sizeof y}};
    brsocket_pollfd pf = {p.server, BRSOCKET_POLLIN, 0};
    // Waits until data has arrived so readv does not block.
    ASSERT_EQ(brsocket_poll(&pf, 1, kTestHangMs), 1);
    int got = 0;
    while (got < 10) {
        // A copy is passed, so rv keeps its original entries whatever readv does to the array it
        // gets.
        brsocket_vec rest[2] = {rv[0], rv[1]};
        int r = brsocket_readv(p.server, rest, 2);
        ASSERT_GT(r, 0);
        got += r;
        // A second readv with the same vectors would overwrite x from its start, so the loop stops
        // after a short read and the final check reports the gap.
        if (got < 10) /* delivered in pieces: fine, but not expected on loopback */
            break;
    }
    EXPECT_EQ(std::string(x, 4) + std::string(y, 6), "0123456789");
}

TEST(BrSocketTcp, PeerClosingMidWriteIsAnErrorNotASignal)
{
    TcpPair p;
    // With the server end closed, the client's writes soon fail on the reset connection.
    brsocket_close(p.server);
    p.server = BRSOCKET_INVALID;
    std::vector<char> chunk(32768, 'q');
    brsocket_vec v[2] = {{chunk.data(), chunk.size()}, {chunk.data(), chunk.size()}};
    int rc = 0;
    // Alternates send and writev of 32 KiB pieces until the first negative result, for at most
    // 1000 rounds.
    for (int i = 0; i < 1000 && rc >= 0; i++)
        rc = (i % 2) ? brsocket_send(p.client, chunk.data(), (int)chunk.size(), 0)
                     : brsocket_writev(p.client, v, 2);
    // Under the default SIGPIPE action set up above, a signal would end the program before this
    // check could run.
    EXPECT_EQ(rc, -35);
}

TEST(BrSocketPoll, InvalidEntriesAndTimeouts)
{
    TcpPair p;
    brsocket_pollfd pf[2] = {{p.client, BRSOCKET_POLLIN, 0}, {BRSOCKET_INVALID, BRSOCKET_POLLIN, 0}};
    LogCapture log;
    // The client has nothing to read, so the count of 1 comes from the invalid entry alone; it
    // also makes the call return at once despite the -1 timeout.
    EXPECT_EQ(brsocket_poll(pf, 2, -1), 1);
    EXPECT_EQ(pf[1].revents, BRSOCKET_POLLNVAL);
    EXPECT_TRUE(log.contains("POLL: Invalid socket!"));

    pf[1] = {p.server, BRSOCKET_POLLOUT, 0};
    // The server end is writable and the client is still not readable, so one entry is ready.
    EXPECT_EQ(brsocket_poll(pf, 2, 0), 1);
    EXPECT_EQ(pf[0].revents, 0);
    EXPECT_EQ(pf[1].revents, BRSOCKET_POLLOUT);
    EXPECT_EQ(brsocket_poll(pf, 1, 10), 0);

    int efd[2];
    ASSERT_EQ(pipe(efd), 0);
    int ready = -1;
    // Nothing has been written to the wake pipe, so a zero timeout returns 0 with ready cleared.
    EXPECT_EQ(brsocket_pollWithWake(pf, 1, efd[0], &ready, 0), 0);
    EXPECT_EQ(ready, 0);
    ASSERT_EQ(write(efd[1], "x", 1), 1);
    // The byte in the wake pipe makes the call return at once despite the -1 timeout, with ready
    // set to 1.
    EXPECT_EQ(brsocket_pollWithWake(pf, 1, efd[0], &ready, -1), 1);
    EXPECT_EQ(ready, 1);
    close(efd[0]);
    close(efd[1]);
}

/* ---------------------------------------------------------------- pipes */

struct PipePair {
    // Each pair gets its own name, so pairs never collide in the shared pipe folder.
    std::string name = unique("t");
    brsocket_t server = BRSOCKET_INVALID, client = BRSOCKET_INVALID, conn = BRSOCKET_INVALID;
    PipePair()
    {
        brsockaddr a;
        int len = sizeof a;
        // The "xzel" prefix makes the resolver treat the rest as a pipe name.
        EXPECT_EQ(brsocket_resolve(("xzel" + name).c_str(), &a, &len), 0);
        server = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        EXPECT_EQ(brsocket_bind(server, &a, len), 0);
        EXPECT_EQ(brsocket_listen(server, 5), 0);
        client = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        EXPECT_EQ(brsocket_connect(client, &a), 0);
        // A timeout of 0 is enough because the pipe connection is expected to be done when connect
        // returns.
        EXPECT_EQ(brsocket_wait_connected(client, 0), 0);
        brsockaddr peer;
        len = sizeof peer;
        conn = brsocket_accept(server, &peer, &len);
        EXPECT_NE(conn, BRSOCKET_INVALID);
        // The accepted peer is reported with length 64 and the server's pipe name.
        EXPECT_EQ(len, 64);
        EXPECT_STREQ(peer.u.pipe, name.c_str());
    }
    ~PipePair()
    {
        for (brsocket_t s : {server, client, conn})
            if (s != BRSOCKET_INVALID)
                brsocket_close(s);
    }
};

TEST(BrSocketPipe, RoundTripNonBlockingAndClose)
{
    PipePair p;
    ASSERT_NE(p.conn, BRSOCKET_INVALID);
    EXPECT_EQ(brsocket_send(p.client, "ping", 4, 0), 4);
    char buf[16];
    EXPECT_EQ(brsocket_recv(p.conn, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    std::string a(3000, 'a'), b(3000, 'b');
    brsocket_vec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(brsocket_writev(p.conn, v, 2), 6000);
    EXPECT_EQ(readAll(p.client, 6000).size(), 6000u);

    int on = 1, got = 0, len = sizeof got;
    EXPECT_EQ(brsocket_setsockopt(p.conn, BRSOL_SOCKET, BRSO_NONBLOCK, &on, sizeof on), 0);
    EXPECT_EQ(brsocket_getsockopt(p.conn, BRSOL_SOCKET, BRSO_NONBLOCK, &got, &len), 0);
    EXPECT_EQ(got, 1);
    // An empty nonblocking pipe answers BRERR_AGAIN, whereas the TCP test expects BRERR_TIMEDOUT.
    EXPECT_EQ(brsocket_recv(p.conn, buf, sizeof buf, 0), BRERR_AGAIN);

    brsockaddr name;
    len = sizeof name;
    EXPECT_EQ(brsocket_getpeername(p.client, &name, &len), 0);
    EXPECT_EQ(name.family, BRSOCKADDR_PIPE);
    EXPECT_EQ(len, 64);

    /* The peer goes: reads report BRERR_NOCONN, writes fail without a signal. */
    brsocket_close(p.client);
    p.client = BRSOCKET_INVALID;
    brsocket_pollfd pf = {p.conn, BRSOCKET_POLLIN, 0};
    ASSERT_EQ(brsocket_poll(&pf, 1, kTestHangMs), 1);
    EXPECT_NE(pf.revents & (BRSOCKET_POLLIN | BRSOCKET_POLLHUP), 0);
    // Once the peer is gone, recv gives BRERR_NOCONN rather than 0.
    EXPECT_EQ(brsocket_recv(p.conn, buf, sizeof buf, 0), BRERR_NOCONN);
    std::vector<char> big(1 << 16, 'x');
    // A write to the closed pipe returns -10 instead of raising SIGPIPE.
    EXPECT_EQ(brsocket_send(p.conn, big.data(), (int)big.size(), 0), -10);
}

TEST(BrSocketPipe, NamesStatesAndFolder)
{
    brsockaddr a = pipeaddr(unique("none"));
    brsocket_t c = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
    // Connecting to a name that no server has bound gives BRERR_NOENT.
    EXPECT_EQ(brsocket_connect(c, &a), BRERR_NOENT);
    brsocket_close(c);

    // A slash, "..", or an empty name could point outside the pipe folder or at the folder itself,
    // so each one is refused with BRERR_INVAL.
    for (const char *bad : {"a/b", "..", ""}) {
        brsockaddr b = pipeaddr(bad);
        c = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        EXPECT_EQ(brsocket_connect(c, &b), BRERR_INVAL) << bad;
        brsocket_close(c);
    }

    PipePair p;
    /* A second server on a live name is refused; a connected socket cannot
     * bind or connect again. */
    brsockaddr same = pipeaddr(p.name);
    brsocket_t s2 = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
    // A name a live server holds cannot be bound again.
    EXPECT_EQ(brsocket_bind(s2, &same, 64), BRERR_EXISTS);
    EXPECT_EQ(brsocket_bind(p.server, &same, 64), BRERR_BADSTATE);
    EXPECT_EQ(brsocket_connect(p.client, &same), BRERR_BADSTATE);

    char dir[256];
    // The pipe folder must exist with mode 0700 and be owned by the effective user.
    ASSERT_GT(brsocket_pipeDir(dir, sizeof dir), 0);
    struct stat st;
    ASSERT_EQ(lstat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    /* Closing the server frees the name; a name left behind by a server
     * that died is taken over. */
    brsocket_close(p.server);
    p.server = BRSOCKET_INVALID;
    // Once the first server is closed, the same name binds successfully.
    EXPECT_EQ(brsocket_bind(s2, &same, 64), 0);
    brsocket_close(s2);

    std::string stale = std::string(dir) + "/" + p.name + "x";
    // A raw socket bound and then closed leaves a socket file that nothing listens on.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sun, sizeof sun), 0);
    close(fd); /* the file stays, nobody listens */
    brsockaddr st_addr = pipeaddr(p.name + "x");
    s2 = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
    EXPECT_EQ(brsocket_bind(s2, &st_addr, 64), 0);
    brsocket_close(s2);
    // The library took over the leftover file when binding and removed it when s2 was closed.
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

/* A folder others could have been in is refused, not repaired. */
TEST(BrSocketPipe, LooseFolderModeAndALinkedFolderAreRefused)
{
    char dir[256];
    ASSERT_GT(brsocket_pipeDir(dir, sizeof dir), 0);
    // Loosening the folder to 0755 must make pipeDir refuse it and log the path.
    ASSERT_EQ(chmod(dir, 0755), 0);
    {
        LogCapture log;
        EXPECT_EQ(brsocket_pipeDir(dir, sizeof dir), BRERR_NOTAUTH);
        EXPECT_TRUE(log.contains(std::string("refusing pipe folder ") + dir)) << dir;
    }
    struct stat st;
    ASSERT_EQ(lstat(dir, &st), 0);
    // The mode is left as it was found, not changed back.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Restores 0700 so pipeDir, and every later pipe test, works again.
    ASSERT_EQ(chmod(dir, 0700), 0);
    ASSERT_GT(brsocket_pipeDir(dir, sizeof dir), 0);

    /* A link in place of the folder is refused. */
    char tmpl[] = "/tmp/qbrtXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string old = getenv("XDG_RUNTIME_DIR");
    std::string target = std::string(tmpl) + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // A symlink in a fresh runtime folder, standing where the pipe folder would be, points at a
    // real 0700 folder; pipeDir must still refuse it.
    ASSERT_EQ(symlink(target.c_str(), (std::string(tmpl) + "/quillbox-pipes").c_str()), 0);
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    EXPECT_EQ(brsocket_pipeDir(dir, sizeof dir), BRERR_NOTAUTH);
    // The runtime folder is restored at once, before anything else can fail.
    setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    (void)!system(cmd.c_str());
}

/* Without XDG_RUNTIME_DIR the pipes live in the user's own cache folder
 * ($XDG_CACHE_HOME/Quillbox/pipes), never in the shared temporary folder,
 * where another user could make the folder first. */
TEST(BrSocketPipe, WithoutARuntimeFolderPipesLiveInTheUsersCache)
{
    char tmpl[] = "/tmp/qbcacheXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl, old = getenv("XDG_RUNTIME_DIR");
    // A TMPDIR of its own lets the test check afterwards that nothing was written there.
    ASSERT_EQ(mkdir((base + "/tmp").c_str(), 0777), 0);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
    setenv("TMPDIR", (base + "/tmp").c_str(), 1);
    char dir[256];
    int n = brsocket_pipeDir(dir, sizeof dir);
    std::string name = unique("c");
    brsockaddr a = pipeaddr(name);
    brsocket_t srv = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
    int bound = brsocket_bind(srv, &a, 64);
    struct stat st;
    bool made = lstat((base + "/cache/Quillbox/pipes/" + name).c_str(), &st) == 0;
    brsocket_close(srv);
    // The environment is restored before any ASSERT, because a failing ASSERT returns from the
    // test and would leave it changed for the tests after it.
    setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("TMPDIR");

    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(dir), base + "/cache/Quillbox/pipes");
    ASSERT_EQ(lstat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The 07777 mask also catches setuid, setgid and sticky bits, so only a plain 0700 passes.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(bound, 0);
    EXPECT_TRUE(made) << "the pipe's name is in that folder";
    DIR *d = opendir((base + "/tmp").c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    // Counts entries not starting with '.', which skips "." and "..".
    while (struct dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "nothing in the temporary folder";
    (void)!system(("rm -rf '" + base + "'").c_str());
}

TEST(BrSocketPipe, PeerOfAnotherUserIsRefused)
{
    /* The check itself, with the expected user moved away from ours. */
    {
        std::string name = unique("u");
        brsockaddr a = pipeaddr(name);
        brsocket_t srv = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        ASSERT_EQ(brsocket_bind(srv, &a, 64), 0);
        brsocket_t cli = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        ASSERT_EQ(brsocket_connect(cli, &a), 0);
        // Setting the expected user to ours plus one makes our own client look foreign; the
        // override is set back with -1 right after accept.
        brsocket__setPipePeerUid((long)geteuid() + 1);
        LogCapture log;
        EXPECT_EQ(brsocket_accept(srv, nullptr, nullptr), BRSOCKET_INVALID);
        brsocket__setPipePeerUid(-1);
        EXPECT_TRUE(log.contains("Refusing peer of user"));
        char c;
        // The refused client sees the server hang up, reported as BRERR_NOCONN.
        EXPECT_EQ(brsocket_recv(cli, &c, 1, 0), BRERR_NOCONN);
        brsocket_close(cli);
        brsocket_close(srv);
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "a real foreign peer needs root to switch user";

    /* A real process of another user (nobody) reaching the socket file. */
    std::string name = unique("n");
    brsockaddr a = pipeaddr(name);
    brsocket_t srv = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
    ASSERT_EQ(brsocket_bind(srv, &a, 64), 0);
    char dir[256];
    ASSERT_GT(brsocket_pipeDir(dir, sizeof dir), 0);
    std::string path = std::string(dir) + "/" + name;
    /* Open the way for the test's peer only. */
    ASSERT_EQ(chmod(getenv("XDG_RUNTIME_DIR"), 0711), 0);
    ASSERT_EQ(chmod(dir, 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first, because after setuid the process could no longer change it.
        if (setgid(65534) < 0 || setuid(65534) < 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
        if (connect(fd, (struct sockaddr *)&sun, sizeof sun) < 0)
            _exit(4);
        char c;
        // A read result of 0 means the server closed the connection, as the refusal should.
        ssize_t n = read(fd, &c, 1); /* 0: the server hung up on us */
        _exit(n == 0 ? 0 : 5);
    }
    LogCapture log;
    EXPECT_EQ(brsocket_accept(srv, nullptr, nullptr), BRSOCKET_INVALID);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The refusal is logged with the foreign user's number.
    EXPECT_TRUE(log.contains("Refusing peer of user 65534"));
    // The runtime folder goes back to 0700.
    chmod(getenv("XDG_RUNTIME_DIR"), 0700);
    brsocket_close(srv);
}
