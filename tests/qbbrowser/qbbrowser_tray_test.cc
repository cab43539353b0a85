/* The backup application's tray as a process sees it: the real program on a
 * private session bus with a stand-in tray host and notification server
 * (tests/qbbrowser/trayhost.h), against the service stand-in, with private
 * XDG folders and a recording `xdg-open` first on PATH (the user's
 * browser). The item registers, its menu holds the commands with their
 * texts and states signed out and signed in, and each command does its
 * job; the evidence is the log, the stand-in's record, the balloons the
 * server was asked for and the addresses the opener was handed. */
#include <sys/stat.h>

#include <sstream>

#include "platform/browser.h"
#include "platform/registry.h"
#include "tests/qbbrowser/trayhost.h"
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

const char kExitLine[] = "Application Gracefully exiting (0)...";
const char kUpgradeURL[] = "https://dl.example.invalid/quillbox-5.4.exe";

struct Want {
    std::string label, enabled, type;
};

struct TrayTest : ProgramTest {
    TestBus bus;
    TrayHost host{bus};
    Standin s;
    std::string opened;

    void SetUp() override
    {
        ProgramTest::SetUp();
        ASSERT_TRUE(bus.up());
        /* The secure API on TLS, with our test CA as the program's trust. */
        ASSERT_EQ(Standin::makeTestCA(dir.path()), 0);
        Standin::Options o;
        o.cert = dir.file("server.pem");
        o.key = dir.file("server.key");
        ASSERT_EQ(s.start(o), 0);
        host.start();
        /* The user's browser: a recording opener first on PATH. */
        ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0700), 0);
        opened = dir.file("opened");
        std::string opener = dir.file("bin/xdg-open");
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
        chmod(opener.c_str(), 0755);
        for (std::string &e : env)
            if (e.rfind("PATH=", 0) == 0)
                e = "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
        env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + getenv("DBUS_SESSION_BUS_ADDRESS"));
        store(QBBROWSER_KEY, "svcurl", s.url("/svc/api"));
        store(QBBROWSER_KEY, "svcurlsecure", s.tlsUrl("/svc/api"));
        env.push_back("SSL_CERT_FILE=" + dir.file("ca.pem"));
    }
    void TearDown() override
    {
        for (pid_t p : std::set<pid_t>(started)) {
            killChild(p, SIGTERM);
            wait(p);
        }
        ProgramTest::TearDown();
    }

    static constexpr const char *QBBROWSER_KEY = "SOFTWARE\\Quillbox\\browser";
    static constexpr const char *QBFS_KEY = "SOFTWARE\\Quillbox\\qbfs";

    /* A value in the program's settings store, written before it starts. */
    void store(const char *key, const char *name, const std::string &value)
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        brreg_key_s *k = nullptr;
        ASSERT_EQ(brreg__openKey(&k, key, BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
        EXPECT_EQ(brreg__setString(k, name, value.c_str()), 0);
        brreg__closeKey(k);
        unsetenv("XDG_CONFIG_HOME");
    }

    std::string log() { return slurp(logFile("qbbrowser.log")); }
    size_t count(const std::string &text)
    {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            n++;
        return n;
    }
    /* Waits, answering the program on the bus meanwhile. */
    bool until(const std::function<bool()> &cond) { return bus.waitFor(cond); }
    bool logHas(const std::string &text, size_t times = 1)
    {
        return until([&] { return count(text) >= times; });
    }
    /* The log says a window's page loaded for the `times`th time: a
     * browser's start and first page, awaited as long as one may take. */
    bool pageLoaded(const std::string &window, size_t times = 1)
    {
        return bus.waitFor([&] { return count(window + ": page loaded") >= times; }, nullptr,
                           kPageHangMs);
    }
    std::string openedURLs() { return slurp(opened); }
    size_t callsOf(const std::string &op)
    {
        size_t n = 0;
        for (auto &r : s.requests())
            n += r.op == op;
        return n;
    }

    pid_t start(bool withBrowser)
    {
        if (!withBrowser)
            env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser"));
        pid_t p = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser", {});
        EXPECT_GT(p, 0);
        EXPECT_TRUE(logHas("Login->Navigate(")) << log();
        return p;
    }

    /* The menu's texts and states, in order. */
    void expectMenu(const std::string &svc, const std::vector<Want> &want)
    {
        auto got = host.menu(svc);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].label, want[i].label);
            EXPECT_EQ(got[i].enabled, want[i].enabled);
            EXPECT_EQ(got[i].type, want[i].type);
        }
    }
    bool menuHas(const std::string &svc, const std::string &label)
    {
        return until([&] {
            for (auto &e : host.menu(svc))
                if (e.label == label)
                    return true;
            return false;
        });
    }

    /* Ends the program with the tray's Shutdown: the exit line is the
     * application's last words but for the closing asterisks and blank
     * lines. */
    void shutdown(const std::string &svc, pid_t p)
    {
        ASSERT_TRUE(host.click(svc, "Shutdown Quillbox Backup..."));
        EXPECT_EQ(wait(p), 0);
        std::string l = log();
        size_t last = l.rfind(kExitLine);
        ASSERT_NE(last, std::string::npos) << l;
        std::istringstream after(l.substr(last));
        std::string line;
        std::getline(after, line);
        while (std::getline(after, line)) {
            size_t tag = line.find("[QBBROW][");
            if (tag == std::string::npos)
                continue; /* other modules' closing words */
            std::string text = line.substr(line.find("] ", tag) + 2);
            if (text.rfind("last line repeated ", 0) == 0)
                continue; /* the same stars again, counted */
            EXPECT_EQ(text.find_first_not_of('*'), std::string::npos) << line;
        }
    }
};

/* The menu: `who` for item 112, `updates` for item 117; Web access and
 * Preferences greyed while signed out. */
std::vector<Want> menuFor(const std::string &who, bool signedIn, const std::string &updates)
{
    const std::string in = signedIn ? "true" : "false";
    return {
        {"Open Quillbox Backup...", "true", ""},
        {"Show Quillbox drives...", "true", ""},
        {"Reload Quillbox drives", "true", ""},
        {updates, "true", ""},
        {"", "", "separator"},
        {who, "false", ""},
        {"Version: 5.3.3.8", "false", ""},
        {"", "", "separator"},
        {"Web access...", in, ""},
        {"Preferences...", in, ""},
        {"Help...", "true", ""},
        {"", "", "separator"},
        {"Shutdown Quillbox Backup...", "true", ""},
    };
}

TEST_F(TrayTest, SignedOutMenuUpgradeCheckBalloonAndShutdown)
{
    pid_t p = start(false);
    std::string svc = host.item();
    ASSERT_FALSE(svc.empty());
    expectMenu(svc, menuFor("Signed in: Unregistered", false, "Check for updates..."));

    /* Check for updates: no newer version yet. */
    ASSERT_TRUE(host.click(svc, "Check for updates..."));
    ASSERT_TRUE(logHas("UPGRADE: no upgrade available")) << log();
    EXPECT_NE(log().find("checking for upgrade (product=quillbox sku=QBBROWSER hwversion=WIN "
                         "swversion=5.3.3.8 osversion=)"),
              std::string::npos)
        << log();
    ASSERT_EQ(callsOf("checkUpgrade"), 1u);
    for (auto &r : s.requests()) {
        if (r.op == "checkUpgrade") {
            EXPECT_EQ(r.target, "/svc/xconnect");
        }
    }
    EXPECT_TRUE(host.balloons.empty());
    expectMenu(svc, menuFor("Signed in: Unregistered", false, "Check for updates..."));

    /* The next check finds one: the balloon, and the item's new text. */
    ASSERT_EQ(s.set(std::string(R"({"upgurl": ")") + kUpgradeURL + "\"}"), 0);
    ASSERT_TRUE(host.click(svc, "Check for updates..."));
    ASSERT_TRUE(until([&] { return !host.balloons.empty(); })) << log();
    const TrayHost::Balloon &b = host.balloons[0];
    EXPECT_EQ(b.app, "Quillbox Backup");
    EXPECT_EQ(b.title, "Quillbox Backup Update Available");
    EXPECT_EQ(b.text, "A new version of Quillbox Backup is available. Please click here to "
                      "download the update.");
    ASSERT_GE(b.actions.size(), 2u);
    EXPECT_EQ(b.actions[0], "default");
    ASSERT_TRUE(menuHas(svc, "Download update now"));
    expectMenu(svc, menuFor("Signed in: Unregistered", false, "Download update now"));
    EXPECT_EQ(openedURLs(), "");

    /* A click on the balloon opens the download; so does the item, which
     * checks no more. */
    host.clickBalloon(b.id);
    ASSERT_TRUE(until([&] { return openedURLs() == std::string(kUpgradeURL) + "\n"; }))
        << openedURLs();
    ASSERT_TRUE(host.click(svc, "Download update now"));
    ASSERT_TRUE(until([&] { return openedURLs() == std::string(kUpgradeURL) + "\n" + kUpgradeURL + "\n"; }))
        << openedURLs();
    EXPECT_EQ(callsOf("checkUpgrade"), 2u);

    /* Signed out, Help has no link to open: said in the log, nothing asked. */
    ASSERT_TRUE(host.click(svc, "Help..."));
    ASSERT_TRUE(logHas("Help: no help link while signed out")) << log();
    EXPECT_EQ(callsOf("generateGoURL"), 0u);

    shutdown(svc, p);
}

TEST_F(TrayTest, SignedInCommandsDoTheirJobs)
{
    std::string reply;
    ASSERT_EQ(s.control("POST", "/_ctl/account",
                        R"({"email": "ann@example.invalid", "password": "pw", "screenname": "Ann B"})",
                        &reply),
              200);
    size_t at = reply.find("\"valtoken\": \"");
    ASSERT_NE(at, std::string::npos) << reply;
    at += 13;
    std::string token = reply.substr(at, reply.find('"', at) - at);
    store(QBBROWSER_KEY, "valtoken", token);
    store(QBFS_KEY, "showdrive", "1");

    char path[4096];
    bool browser = brbrowser__find(path, sizeof path) == 0;
    pid_t p = start(browser);
    std::string svc = host.item();
    ASSERT_FALSE(svc.empty());
    if (browser) {
        /* Only the sign-in window has a browser at start: the main and
         * preferences windows get theirs when first shown. Its page cannot
         * check the stored token here (the stand-in takes no calls from
         * its origin), so no page signs in. */
        ASSERT_TRUE(pageLoaded("Login")) << log();
    }
    expectMenu(svc, menuFor("Signed in: Unregistered", true, "Check for updates..."));

    /* Open shows the main window, whose browser opens on the main page
     * then, and the user's details name the user. */
    EXPECT_EQ(count("Browser: page loaded"), 0u) << log();
    ASSERT_TRUE(host.click(svc, "Open Quillbox Backup..."));
    ASSERT_TRUE(logHas("Browser->Navigate('ui/browser.html')")) << log();
    if (browser) {
        EXPECT_TRUE(pageLoaded("Browser")) << log();
    }
    ASSERT_TRUE(menuHas(svc, "Signed in: Ann B")) << log();
    expectMenu(svc, menuFor("Signed in: Ann B", true, "Check for updates..."));
    EXPECT_EQ(callsOf("getUser"), 1u);

    /* Preferences shows the preferences window. */
    size_t prefs = count("Preferences: page loaded");
    ASSERT_TRUE(host.click(svc, "Preferences..."));
    ASSERT_TRUE(logHas("Preferences->Navigate('ui/preferences.html')")) << log();
    if (browser) {
        EXPECT_TRUE(pageLoaded("Preferences", prefs + 1)) << log();
    }

    /* Web access and Help open the go-URLs the service made. */
    ASSERT_TRUE(host.click(svc, "Web access..."));
    std::string web = s.url("/svc/go?path=view") + "\n";
    ASSERT_TRUE(until([&] { return openedURLs() == web; })) << openedURLs() << log();
    ASSERT_TRUE(host.click(svc, "Help..."));
    std::string help = s.url("/svc/go?path=view%3Fhelp%3D1") + "\n";
    ASSERT_TRUE(until([&] { return openedURLs() == web + help; })) << openedURLs() << log();
    for (auto &r : s.requests())
        if (r.op == "generateGoURL") {
            ASSERT_NE(r.arg("valtoken"), nullptr);
            EXPECT_EQ(*r.arg("valtoken"), token);
        }
    EXPECT_EQ(log().find(token), std::string::npos); /* never in the log */

    /* The drive commands reach the drive manager: no drive runs (the
     * manager has no session until a page signs in), and it says so. */
    ASSERT_TRUE(host.click(svc, "Show Quillbox drives..."));
    ASSERT_TRUE(logHas("OPEN: Drive not available")) << log();
    ASSERT_TRUE(host.click(svc, "Reload Quillbox drives"));
    ASSERT_TRUE(logHas("RELOAD: the drives did not start again")) << log();

    shutdown(svc, p);
}

} // namespace
