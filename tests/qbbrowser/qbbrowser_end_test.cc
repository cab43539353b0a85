/* The application's end does not wait on the service: a call of the
 * service cache or of a pool job still waiting for a silent peer is
 * cancelled when the program ends, instead of the end waiting out the
 * call's time-out. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "client/win32/qbbrowser/qbbrowser_jobs.h"
#include "platform/voproperties_win32.h"
#include "net/brhttp_ssl.h"
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

/* A peer on 127.0.0.1 that takes connections and never answers. */
struct SilentPeer {
    SilentPeer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, (sockaddr *)&a, &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentPeer()
    {
        if (conn >= 0)
            close(conn);
        if (fd >= 0)
            close(fd);
    }
    /* Takes the next connection: false when none came before a hang's deadline. */
    bool takeConnection()
    {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, kTestHangMs) != 1)
            return false;
        conn = accept(fd, nullptr, nullptr);
        return conn >= 0;
    }
    std::string url(const char *path) const
    {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
    int fd = -1, conn = -1, port = 0;
};

struct QBBrowserEnd : ProgramTest {};

TEST_F(QBBrowserEnd, ACallToASilentServiceIsCancelledAtTheEnd)
{
    SilentPeer peer;
    ASSERT_GT(peer.port, 0);
    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    ASSERT_EQ(wait(run(config, {"set", "svcurl", "http://127.0.0.1:9/svc/api"})), 0);
    ASSERT_EQ(wait(run(config, {"set", "svcurlsecure", peer.url("/svc/api")})), 0);
    env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser"));
    pid_t p = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser", {});
    ASSERT_GT(p, 0);

    /* Signed out, the service cache asks the secure address for the
     * device's token at start: that call now waits on the peer. */
    ASSERT_TRUE(peer.takeConnection()) << "the program never called";
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 0);
    std::string log = slurp(logFile("qbbrowser.log"));
    size_t cancelling = log.find("Cancelling the thread's service calls");
    ASSERT_NE(cancelling, std::string::npos) << log;
    EXPECT_NE(log.find("Thread Exiting", cancelling), std::string::npos) << log;
    EXPECT_EQ(log.find("left to end by itself"), std::string::npos) << log;
    EXPECT_EQ(log.find("THIS WILL NEVER RECOVER"), std::string::npos) << log;
}

TEST(QBBrowserEndJobs, AJobsCallIsCancelledWhenTheJobsStop)
{
    SilentPeer peer;
    ASSERT_GT(peer.port, 0);
    TempDir dir;
    LogCapture logs(BRLOG_WARNING);
    ASSERT_EQ(brhttp_ssl__init(nullptr, nullptr), 0);
    setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    brreg_key_s *key = nullptr;
    ASSERT_EQ(brreg__openKey(&key, QBBROWSER_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
    {
        QBBrowserApp a;
        ASSERT_EQ(VoPropertiesWIN32__new(a.props.out(), key, 0, nullptr), 0);
        ASSERT_EQ(a.props->setString("valtoken", "tok-1"), 0);
        a.apiUrl = "http://127.0.0.1:9/svc/api";
        a.secureUrl = peer.url("/svc/api");
        ASSERT_EQ(brmutex__new(&a.lock, BRMUTEX_PLAIN, "qbbrowser_end_test"), 0);
        ASSERT_EQ(brthreadpool__new(&a.pool, "MTP", QBBROWSER_POOL_THREADS, QBBROWSER_POOL_QUEUE), 0);

        /* The user's details: the call waits on the peer. */
        ASSERT_EQ(qbbjobs__getUser(&a), 0);
        ASSERT_TRUE(peer.takeConnection());
        qbbjobs__stop(&a);
        brthreadpool__shutdown(a.pool, 1); /* returns once the job has ended */
        a.pool = nullptr;
        EXPECT_TRUE(logs.contains("LOGIN: Failed to get user details " +
                                  std::to_string(BRERR_CANCELED) + " "))
            << (logs.lines().empty() ? "" : logs.lines().back());
        a.props.reset();
        brmutex__free(a.lock);
        a.lock = nullptr;
    }
    brreg__closeKey(key);
    unsetenv("XDG_CONFIG_HOME");
    brhttp_ssl__cleanup();
}

} // namespace
