/* The backup application as a process: its options, one instance per
 * user with the second start's relay, the end in order on --shutdown and
 * on signals, a missing browser, and the sign-in page in a headless
 * browser. */
#include <signal.h>

#include "platform/browser.h"
#include "tests/net/httpserver_peer.h"
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"
#include "win2/uiserver.h"

namespace {

const char kRunning[] = "voplex is already running!\n";
const char kExitLine[] = "Application Gracefully exiting (0)...";

const std::string &qbbrowserProgram()
{
    static const std::string p = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser";
    return p;
}

struct QBBrowserTest : ProgramTest {
    void TearDown() override
    {
        /* Ended in order, so the windows' browsers go with it. */
        for (pid_t p : std::set<pid_t>(started)) {
            killChild(p, SIGTERM);
            wait(p);
        }
        ProgramTest::TearDown();
    }
    pid_t app(const std::vector<std::string> &args = {}) { return run(qbbrowserProgram(), args); }
    std::string log() { return slurp(logFile("qbbrowser.log")); }
    /* The log holds `text`; kPageHangMs for what a browser does. */
    bool logHas(const std::string &text, int hangMs = kTestHangMs)
    {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, hangMs);
    }
    /* The first instance up to its loop: its window takes messages and the
     * sign-in window was asked for (or left out without a browser). */
    pid_t startFirst(const std::vector<std::string> &args = {})
    {
        pid_t p = app(args);
        EXPECT_GT(p, 0);
        EXPECT_TRUE(logHas("Login->Navigate(")) << log();
        return p;
    }
    void noBrowser() { env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser")); }
};

TEST_F(QBBrowserTest, OptionsThatActEndAtOnce)
{
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--ver"}, "5.3.3.8\n"},
        {{"--version"}, "Version:    5.3.3.8 [4.5.5.27]\nBuild Date: Jun 30 2015 15:56:04\n"},
        {{"--bogus", "plain", "--ver"}, "5.3.3.8\n"},
        {{"--shutdown"}, ""}, /* nothing runs: nothing to end, nothing said */
        {{"/stop"}, ""},
        {{"--runnonelevated"}, ""},
    };
    for (auto &c : cases) {
        pid_t p = app(c.args);
        ASSERT_GT(p, 0);
        EXPECT_EQ(wait(p), 0) << c.args[0];
        EXPECT_EQ(outOf(p), c.out) << c.args[0];
    }
    EXPECT_EQ(log(), ""); /* none of them started the application */
}

TEST_F(QBBrowserTest, SecondStartRelaysOpenAndShutdownEndsTheFirstInOrder)
{
    noBrowser();
    pid_t first = startFirst({"--bogus-option"});
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    EXPECT_EQ(outOf(second), kRunning);
    /* The relay reached the first: Open shows the sign-in page again. */
    EXPECT_TRUE(logHas("Login->Navigate('ui/signin.html')\n"));
    EXPECT_FALSE(ended(first));

    pid_t stop = app({"--shutdown"});
    EXPECT_EQ(wait(stop), 0);
    EXPECT_EQ(outOf(stop), "");
    EXPECT_EQ(wait(first), 0);
    std::string l = log();
    size_t tasks = l.find("*** Shutting down now!"), last = l.find(kExitLine);
    ASSERT_NE(last, std::string::npos) << l;
    ASSERT_NE(tasks, std::string::npos) << l;
    EXPECT_LT(tasks, last); /* the task queue goes first */
    /* The next start is a first start again. */
    pid_t again = startFirst();
    EXPECT_FALSE(ended(again));
}

TEST_F(QBBrowserTest, SignalsEndItInOrder)
{
    noBrowser();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t p = startFirst();
        ASSERT_EQ(killChild(p, sig), 0);
        EXPECT_EQ(wait(p), 0) << sig;
        EXPECT_NE(log().find(kExitLine), std::string::npos) << sig;
        ASSERT_EQ(truncate(logFile("qbbrowser.log").c_str(), 0), 0);
    }
}

TEST_F(QBBrowserTest, WithoutABrowserItSaysSoAndRunsOn)
{
    noBrowser();
    pid_t p = startFirst();
    EXPECT_TRUE(waitUntil([&] { return errOf(p).find("running without windows") != std::string::npos; }))
        << errOf(p);
    EXPECT_NE(errOf(p).find("chromium"), std::string::npos) << errOf(p);
    EXPECT_FALSE(ended(p));
    /* It still answers a second start. */
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    EXPECT_FALSE(ended(p));
}

TEST_F(QBBrowserTest, TheServiceAddressComesFromItsSetting)
{
    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    ASSERT_EQ(wait(run(config, {"set", "svcurl", "http://127.0.0.1:9/svc/api"})), 0);
    pid_t get = run(config, {"get", "svcurl"});
    EXPECT_EQ(wait(get), 0);
    EXPECT_EQ(outOf(get), "http://127.0.0.1:9/svc/api\n");
    EXPECT_EQ(wait(run(config, {"set", "valtoken", "t"})), 1); /* only through "token" */
    noBrowser();
    startFirst();
    EXPECT_NE(log().find("SVCURL Override: 'http://127.0.0.1:9/svc/api'"), std::string::npos) << log();
    EXPECT_EQ(log().find("SVCURLSECURE Override"), std::string::npos);
}

TEST_F(QBBrowserTest, AWindowThatCannotBeMadeIsAFailure)
{
    pid_t p = app({"--signinpath", "../../etc/passwd"});
    ASSERT_GT(p, 0);
    EXPECT_EQ(wait(p), 1);
    EXPECT_NE(errOf(p).find("a window cannot be made"), std::string::npos) << errOf(p);
    EXPECT_NE(log().find("Application Gracefully exiting (1)..."), std::string::npos) << log();
}

TEST_F(QBBrowserTest, HeadlessRunReachesTheSignInPage)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) != 0)
        GTEST_SKIP() << "no chromium installed";
    pid_t p = startFirst();
    EXPECT_TRUE(logHas("Login: page loaded", kPageHangMs)) << log();
    /* Without a display the address is given on the terminal, never in the log. */
    std::string out = outWith(p, "the sign-in page is at http://127.0.0.1:");
    size_t at = out.find("http://");
    ASSERT_NE(at, std::string::npos) << out;
    std::string url = out.substr(at, out.find('\n', at) - at);
    /* The UI server's one-time entry (its key never in the log either). */
    size_t key = url.rfind("/" UISERVER_ENTRY_PATH);
    ASSERT_NE(key, std::string::npos) << url;
    key += strlen("/" UISERVER_ENTRY_PATH);
    EXPECT_EQ(url.size() - key, 2u * UISERVER_ENTRY_BYTES) << url;
    EXPECT_EQ(log().find(url.substr(key)), std::string::npos);
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 0);
    EXPECT_NE(log().find(kExitLine), std::string::npos);
}

/* The entry address after "the LABEL is at " in `out`, the `nth` (from 1). */
std::string printedAddress(const std::string &out, const std::string &label, int nth = 1)
{
    size_t at = 0;
    for (int i = 0; i < nth; i++) {
        at = out.find("the " + label + " is at http://", at ? at + 1 : 0);
        if (at == std::string::npos)
            return "";
    }
    at = out.find("http://", at);
    size_t end = out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
}

/* The status of a GET of `url` (http://127.0.0.1:PORT/...) without cookies. */
int statusOfGet(const std::string &url)
{
    size_t hostAt = url.find("//") + 2, pathAt = url.find('/', hostAt);
    std::string host = url.substr(hostAt, pathAt - hostAt);
    httptest::Peer peer(atoi(host.c_str() + host.find(':') + 1));
    if (!peer.ok())
        return -1;
    peer.send("GET " + url.substr(pathAt) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string r = peer.readResponse();
    return r.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(r.c_str() + 9) : -1;
}

/* Without a display, running the program again is the way to a new
 * address: the second start prints it on its own terminal, and the first
 * prints nothing more. */
TEST_F(QBBrowserTest, WithoutADisplayASecondStartPrintsTheNewAddress)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) != 0)
        GTEST_SKIP() << "no chromium installed";
    pid_t first = startFirst();
    std::string old = printedAddress(outWith(first, "the sign-in page is at http://"), "sign-in page");
    ASSERT_NE(old, "") << outOf(first);
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    std::string out = outOf(second);
    EXPECT_EQ(out.compare(0, strlen(kRunning), kRunning), 0) << out;
    std::string url = printedAddress(out, "sign-in page");
    ASSERT_NE(url, "") << out;
    EXPECT_NE(url, old);
    EXPECT_EQ(printedAddress(outOf(first), "sign-in page", 2), "") << outOf(first);
    /* The new address is the one that lets in; the old one is void. */
    EXPECT_EQ(statusOfGet(old), 403);
    EXPECT_EQ(statusOfGet(url), 303);
    EXPECT_EQ(log().find(url.substr(url.rfind('/') + 1)), std::string::npos);
    EXPECT_FALSE(ended(first));
}

} // namespace
