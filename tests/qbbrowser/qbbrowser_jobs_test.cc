/* The application's pool jobs against the stand-in: timer 0 through the
 * fake clock, the upgrade check and what it hands the main thread, the
 * user's details, the web-access and help links with their busy counters,
 * and every way their calls fail. The application is made of the parts the
 * jobs use (settings, service URLs, main lock, pool, the main queue); there
 * is no tray, so the balloon's failure to show is only logged. */
#include "client/win32/qbbrowser/qbbrowser_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "platform/voproperties_win32.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* The addresses the recording opener was handed, one a line. */
size_t lineCount(const std::string &text)
{
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

struct JobsTest : ::testing::Test {
    TempDir dir;
    Standin s;
    brreg_key_s *key = nullptr;
    QBBrowserApp a;
    VoRef<IVoHTTPConnPool> connPool;
    std::string opened, oldPath;

    void SetUp() override
    {
        ASSERT_EQ(s.start(), 0);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        ASSERT_EQ(brreg__openKey(&key, QBBROWSER_SETTINGS_KEY,
                                 BRREG_READ | BRREG_WRITE | BRREG_CREATE),
                  0);
        ASSERT_EQ(VoPropertiesWIN32__new(a.props.out(), key, 0, nullptr), 0);
        a.apiUrl = s.url("/svc/api");
        a.secureUrl = s.url("/svc/api");
        ASSERT_EQ(brmutex__new(&a.lock, BRMUTEX_PLAIN, "qbbrowser_jobs_test"), 0);
        ASSERT_EQ(brthreadpool__new(&a.pool, "MTP", QBBROWSER_POOL_THREADS, QBBROWSER_POOL_QUEUE),
                  0);
        ASSERT_EQ(VoHTTPConnPool__new(connPool.out(), nullptr, -1, 8), 0);
        VoHTTPConnPool__setDefault(connPool.get());
        ASSERT_EQ(UIServer__new(a.server.out()), 0);
        /* The user's browser: a recording opener first on PATH. */
        opened = dir.file("opened");
        std::string opener = dir.file("xdg-open");
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
        chmod(opener.c_str(), 0755);
        oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override
    {
        qbbjobs__stop(&a);
        if (a.pool)
            brthreadpool__shutdown(a.pool, 1);
        a.pool = nullptr;
        a.server.reset();
        VoHTTPConnPool__setDefault(nullptr);
        connPool.reset();
        a.userDetails.reset();
        brmutex__free(a.lock);
        a.props.reset();
        brreg__closeKey(key);
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }

    void signIn(const std::string &token) { ASSERT_EQ(a.props->setString("valtoken", token.c_str()), 0); }
    /* Runs the main thread's side until `cond` holds. */
    bool until(const std::function<bool()> &cond)
    {
        return waitUntil([&] {
            a.server->mainQueue()->runPending();
            return cond();
        });
    }
    bool idle()
    {
        return until([&] {
            return a.jobs.upgradeBusy == 0 && a.jobs.webBusy == 0 && a.jobs.helpBusy == 0;
        });
    }
    std::vector<StandinRequest> calls(const std::string &op)
    {
        std::vector<StandinRequest> out;
        for (auto &r : s.requests())
            if (r.op == op)
                out.push_back(r);
        return out;
    }
    std::string screenName()
    {
        std::string n;
        BrMutexGuard hold(a.lock);
        if (a.userDetails && a.userDetails->getString("screenname"))
            n = a.userDetails->getString("screenname");
        return n;
    }
    std::string account(const std::string &screenname)
    {
        std::string reply;
        EXPECT_EQ(s.control("POST", "/_ctl/account",
                            R"({"email": "ann@example.invalid", "password": "pw", "screenname": ")" +
                                screenname + "\"}",
                            &reply),
                  200);
        size_t at = reply.find("\"valtoken\": \"");
        EXPECT_NE(at, std::string::npos) << reply;
        at += 13;
        return reply.substr(at, reply.find('"', at) - at);
    }
};

TEST_F(JobsTest, TimerChecksAfter30sThenDailyUntilAnUpgradeIsKnown)
{
    FakeClock clock;
    LogCapture log(BRLOG_INFO);
    qbbjobs__startTimer(&a, QBBROWSER_UPGRADE_FIRST_MS);
    EXPECT_EQ(qbbjobs__timeout(&a), 30000);
    clock.advance(29999);
    qbbjobs__runTimers(&a);
    EXPECT_EQ(a.jobs.upgradeBusy, 0); /* not yet */
    EXPECT_EQ(qbbjobs__timeout(&a), 1);

    clock.advance(1);
    qbbjobs__runTimers(&a);
    EXPECT_EQ(qbbjobs__timeout(&a), QBBROWSER_UPGRADE_EVERY_MS);
    ASSERT_TRUE(idle());
    auto c = calls("checkUpgrade");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].target, "/svc/xconnect");
    std::vector<std::pair<std::string, std::string>> want = {
        {"product", "quillbox"}, {"sku", "QBBROWSER"}, {"hwversion", "WIN"},
        {"swversion", "5.3.3.8"}, {"osversion", ""},   {"fsversion", "0.0"},
        {"nid", ""}};
    EXPECT_EQ(c[0].args, want);
    EXPECT_TRUE(log.contains("QBBROWSER|8|checking for upgrade (product=quillbox sku=QBBROWSER "
                             "hwversion=WIN swversion=5.3.3.8 osversion=)\n"));
    EXPECT_TRUE(a.upgradeUrl.empty()); /* no newer version */
    EXPECT_TRUE(log.contains("QBBROWSER|8|UPGRADE: no upgrade available\n"));

    /* A day later the next check finds one: kept, and the timer stops. */
    ASSERT_EQ(s.set(R"({"upgurl": "https://dl.example.invalid/qb-5.4.exe"})"), 0);
    clock.advance(QBBROWSER_UPGRADE_EVERY_MS);
    qbbjobs__runTimers(&a);
    ASSERT_TRUE(until([&] { return !a.upgradeUrl.empty(); }));
    EXPECT_EQ(a.upgradeUrl, "https://dl.example.invalid/qb-5.4.exe");
    ASSERT_TRUE(idle());
    EXPECT_EQ(calls("checkUpgrade").size(), 2u);
    clock.advance(QBBROWSER_UPGRADE_EVERY_MS);
    qbbjobs__runTimers(&a);
    EXPECT_EQ(a.jobs.upgradeBusy, 0);
    EXPECT_EQ(qbbjobs__timeout(&a), -1);

    /* Updates now opens the URL instead of checking. */
    qbbwindows__runTrayCommand(&a, QBBROWSER_CMD_UPDATES);
    EXPECT_EQ(a.jobs.upgradeBusy, 0);
    ASSERT_TRUE(waitUntil([&] { return !readFile(opened).empty(); }));
    EXPECT_EQ(readFile(opened), "https://dl.example.invalid/qb-5.4.exe\n");
    EXPECT_EQ(calls("checkUpgrade").size(), 2u);
}

TEST_F(JobsTest, ASecondRequestWhileOneRunsIsDropped)
{
    signIn("tok-1");
    ASSERT_EQ(s.set(R"({"hold": true})"), 0);
    ASSERT_EQ(qbbjobs__checkUpgrade(&a), 0);
    ASSERT_EQ(qbbjobs__requestGoURL(&a, 0), 0);
    ASSERT_EQ(s.waitRequests(2), 2);
    EXPECT_EQ(qbbjobs__checkUpgrade(&a), BRERR_BUSY);
    EXPECT_EQ(qbbjobs__requestGoURL(&a, 0), BRERR_BUSY);
    qbbwindows__runTrayCommand(&a, QBBROWSER_CMD_WEBACCESS); /* the tray's second click */
    EXPECT_EQ(a.jobs.webBusy, 1);
    /* Help has a counter of its own. */
    EXPECT_EQ(qbbjobs__requestGoURL(&a, 1), 0);
    ASSERT_EQ(s.waitRequests(3), 3);
    ASSERT_EQ(s.set(R"({"hold": false})"), 0);
    ASSERT_EQ(s.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_TRUE(idle());
    EXPECT_EQ(calls("checkUpgrade").size(), 1u);
    auto go = calls("generateGoURL");
    ASSERT_EQ(go.size(), 2u);
    std::set<std::string> paths;
    for (auto &r : go) {
        ASSERT_NE(r.arg("valtoken"), nullptr);
        EXPECT_EQ(*r.arg("valtoken"), "tok-1");
        EXPECT_EQ(r.args[0].first, "valtoken");
        paths.insert(*r.arg("path"));
    }
    EXPECT_EQ(paths, (std::set<std::string>{"view", "view?help=1"}));
    /* Both go-URLs reach the user's browser, from the main thread. */
    ASSERT_TRUE(until([&] { return lineCount(readFile(opened)) == 2; }));
    std::string o = readFile(opened);
    EXPECT_NE(o.find(s.url("/svc/go?path=view\n")), std::string::npos) << o;
    EXPECT_NE(o.find(s.url("/svc/go?path=view%3Fhelp%3D1\n")), std::string::npos) << o;
    /* The counters are free again. */
    EXPECT_EQ(qbbjobs__requestGoURL(&a, 0), 0);
    ASSERT_TRUE(idle());
}

TEST_F(JobsTest, FailuresAreLoggedAndReleaseTheCounters)
{
    signIn("tok-secret-7");
    struct {
        const char *op;
        const char *soap; /* canned answer, or NULL */
        const char *rule; /* rule, or NULL */
        const char *line;
    } cases[] = {
        {"checkUpgrade", R"({"op": "checkUpgrade", "status": 500, "fault": {"errorCode": "602"}})",
         nullptr, "QBBROWSER|2|UPGRADE: Failed to check for upgrade -15 602\n"},
        {"checkUpgrade", nullptr, R"({"path": "/svc/xconnect", "times": -1, "set": {"drop_at": 0}})",
         "QBBROWSER|2|UPGRADE: Failed to check for upgrade"},
        {"checkUpgrade", R"({"op": "checkUpgrade", "raw_body": "<not xml"})", nullptr,
         "QBBROWSER|2|UPGRADE: Failed to check for upgrade"},
        {"checkUpgrade", R"({"op": "checkUpgrade", "result": {"upgurl": "file:///etc/passwd"}})",
         nullptr, "QBBROWSER|2|UPGRADE: upgrade URL is no web address; ignored\n"},
        {"generateGoURL", R"({"op": "generateGoURL", "status": 500, "fault": {"errorCode": "606"}})",
         nullptr, "QBBROWSER|2|LOGIN: Failed to get gourl (for help) -15 606\n"},
        {"generateGoURL", nullptr, R"({"path": "/svc/api", "times": -1, "set": {"close": true, "drop_at": 10}})",
         "QBBROWSER|2|LOGIN: Failed to get gourl (for help) "},
        {"generateGoURL", R"({"op": "generateGoURL", "result": {"other": "x"}})", nullptr,
         "QBBROWSER|2|LOGIN: gourl (for help) oddly missing in response...\n"},
        {"generateGoURL", R"J({"op": "generateGoURL", "result": {"gourl": "javascript:alert(1)"}})J",
         nullptr, "QBBROWSER|2|Not opening an address that is no web address\n"},
        {"getUser", R"({"op": "getUser", "status": 500, "fault": {"errorCode": "606"}})", nullptr,
         "QBBROWSER|2|LOGIN: Failed to get user details -15 606\n"},
        {"getUser", nullptr, R"({"path": "/svc/api", "times": -1, "set": {"status": 502}})",
         "QBBROWSER|2|LOGIN: Failed to get user details -15 400\n"},
        {"getUser", R"({"op": "getUser", "result": {"nouser": "1"}})", nullptr,
         "QBBROWSER|2|LOGIN: user details missing in response\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(BRLOG_INFO);
        ASSERT_EQ(s.reset(), 0);
        if (c.soap) {
            ASSERT_EQ(s.soap(c.soap), 0);
        }
        if (c.rule) {
            ASSERT_EQ(s.rule(c.rule), 0);
        }
        std::string op = c.op;
        int rc = op == "checkUpgrade" ? qbbjobs__checkUpgrade(&a)
                 : op == "getUser"    ? qbbjobs__getUser(&a)
                                      : qbbjobs__requestGoURL(&a, 1);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(until([&] { return log.contains(c.line); }));
        EXPECT_TRUE(idle());
        a.server->mainQueue()->runPending();
        EXPECT_TRUE(a.upgradeUrl.empty());
        EXPECT_EQ(screenName(), "");
        for (auto &l : log.lines())
            EXPECT_EQ(l.find("tok-secret-7"), std::string::npos) << l;
    }
    EXPECT_EQ(readFile(opened), "");
    /* The counters are free: the next calls go out. */
    ASSERT_EQ(s.reset(), 0);
    EXPECT_EQ(qbbjobs__checkUpgrade(&a), 0);
    EXPECT_EQ(qbbjobs__requestGoURL(&a, 1), 0);
    EXPECT_EQ(s.waitRequests(2), 2);
    ASSERT_TRUE(idle());
}

TEST_F(JobsTest, AJobThePoolRefusesOrDropsGivesItsCounterBack)
{
    signIn("tok-1");
    brthreadpool__shutdown(a.pool, 1);
    brsem_s *gate = nullptr;
    ASSERT_EQ(brsem__new(&gate, 0), 0);
    auto block = [](void *g) { brsem__wait((brsem_s *)g); };

    /* Refused: the pool is full. */
    ASSERT_EQ(brthreadpool__new(&a.pool, "MTP", 1, 1), 0);
    ASSERT_EQ(brthreadpool__queue(a.pool, block, gate), 0);
    EXPECT_EQ(qbbjobs__checkUpgrade(&a), BRERR_NOSPACE);
    EXPECT_EQ(qbbjobs__requestGoURL(&a, 0), BRERR_NOSPACE);
    EXPECT_EQ(a.jobs.upgradeBusy, 0);
    EXPECT_EQ(a.jobs.webBusy, 0);
    brsem__post(gate);
    brthreadpool__shutdown(a.pool, 1);
    /* The blocker may never have started (the shutdown came first), leaving
     * the gate open: the next blocker gets a gate of its own. */
    brsem__free(gate);
    gate = nullptr;
    ASSERT_EQ(brsem__new(&gate, 0), 0);

    /* Dropped: queued behind a blocker on a pool that then ends. */
    ASSERT_EQ(brthreadpool__new(&a.pool, "MTP", 1, 4), 0);
    ASSERT_EQ(brthreadpool__queue(a.pool, block, gate), 0);
    ASSERT_EQ(qbbjobs__checkUpgrade(&a), 0);
    ASSERT_EQ(qbbjobs__requestGoURL(&a, 1), 0);
    EXPECT_EQ(a.jobs.upgradeBusy, 1);
    brthreadpool__shutdown(a.pool, 0);
    a.pool = nullptr;
    brsem__post(gate);
    EXPECT_TRUE(waitUntil([&] { return a.jobs.upgradeBusy == 0 && a.jobs.helpBusy == 0; }));
    EXPECT_TRUE(s.requests().empty());
    brsem__free(gate);
}

TEST_F(JobsTest, UserDetailsAreKeptForTheSignedInUserOnly)
{
    std::string token = account("Ann B");
    /* One worker: a job queued behind others runs once they have ended. */
    brthreadpool__shutdown(a.pool, 1);
    ASSERT_EQ(brthreadpool__new(&a.pool, "MTP", 1, QBBROWSER_POOL_QUEUE), 0);
    /* Signed out: nothing is asked. The jobs have ended before the sign-in
     * below, or the user job could read its token. */
    ASSERT_EQ(qbbjobs__getUser(&a), 0);
    ASSERT_EQ(qbbjobs__requestGoURL(&a, 0), 0);
    std::atomic<bool> ran{false};
    ASSERT_EQ(brthreadpool__queue(
                  a.pool, [](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }, &ran),
              0);
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(s.requests().size(), 0u);

    signIn(token);
    ASSERT_EQ(qbbjobs__getUser(&a), 0);
    ASSERT_TRUE(until([&] { return screenName() == "Ann B"; }));
    auto c = calls("getUser");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].args, (std::vector<std::pair<std::string, std::string>>{{"valtoken", token}}));

    /* The user signs out while the details are under way: they are not
     * kept for the next one. */
    {
        BrMutexGuard hold(a.lock);
        a.userDetails.reset();
    }
    ASSERT_EQ(s.set(R"({"hold": true})"), 0);
    ASSERT_EQ(qbbjobs__getUser(&a), 0);
    ASSERT_EQ(s.waitRequests(2), 2);
    ASSERT_EQ(a.props->setString("valtoken", nullptr), 0);
    ASSERT_EQ(s.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_TRUE(waitUntil([&] {
        std::string r;
        s.control("GET", "/_ctl/held", "", &r);
        return r.find("\"held\": 0") != std::string::npos;
    }));
    /* The job ends on its own: the pool's end waits for it. */
    brthreadpool__shutdown(a.pool, 1);
    a.pool = nullptr;
    EXPECT_EQ(screenName(), "");
}

} // namespace
