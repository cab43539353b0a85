/* The application's end does not wait on the service: a call of the
 * service cache still waiting for a silent peer is cancelled when the
 * program ends, instead of the end waiting out the call's time-out. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/qbfs/programfixture.h"

namespace {

struct QBBrowserEnd : ProgramTest {};

TEST_F(QBBrowserEnd, ACallToASilentServiceIsCancelledAtTheEnd)
{
    /* A peer that takes connections and never answers. */
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(peer, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(peer, 8), 0);
    ASSERT_EQ(getsockname(peer, (sockaddr *)&a, &len), 0);
    std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/svc/api";

    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    ASSERT_EQ(wait(run(config, {"set", "svcurl", "http://127.0.0.1:9/svc/api"})), 0);
    ASSERT_EQ(wait(run(config, {"set", "svcurlsecure", silent.c_str()})), 0);
    env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser"));
    pid_t p = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser", {});
    ASSERT_GT(p, 0);

    /* Signed out, the service cache asks the secure address for the
     * device's token at start: that call now waits on the peer. */
    struct pollfd pf = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, kTestHangMs), 1) << "the program never called";
    int conn = accept(peer, nullptr, nullptr);
    ASSERT_GE(conn, 0);

    kill(p, SIGTERM);
    EXPECT_EQ(wait(p), 0);
    std::string log = slurp(logFile("qbbrowser.log"));
    size_t cancelling = log.find("Cancelling the thread's service calls");
    ASSERT_NE(cancelling, std::string::npos) << log;
    EXPECT_NE(log.find("Thread Exiting", cancelling), std::string::npos) << log;
    EXPECT_EQ(log.find("left to end by itself"), std::string::npos) << log;
    EXPECT_EQ(log.find("THIS WILL NEVER RECOVER"), std::string::npos) << log;
    close(conn);
    close(peer);
}

} // namespace
