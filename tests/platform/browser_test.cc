/* The browser driver against the real headless chromium, its DevTools
 * conversation fed hostile messages directly, and the message reader.
 *
 * Starting the browser is heavy: the window tests share one browser; two
 * more are started, one to be killed from outside and one to be closed. */
#include "platform/browser.h"
#include "core/voobj.h"
#include "platform/browserjson.h"
#include "platform/browserproto.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/pageserver.h"
#include "tests/platform/evalanswer.h"
#include "tests/testutil.h"

namespace {

/* A loopback server of fixed pages (a page "redirect:URL" answers 302 to
 * URL; an unknown path 404). The server is the last member: its threads
 * end before the pages go. */
class PageServer {
public:
    // `pages_` is declared before `server_`, so the map is built before any connection thread can
    // call `answer`.
    explicit PageServer(std::map<std::string, std::string> pages)
        : pages_(std::move(pages)), server_([this](const std::string &path) { return answer(path); })
    {
    }
    std::string origin() const { return server_.origin(); }
    std::string url(const std::string &path) const { return server_.url(path); }
    int requests() const { return server_.requests(); }
    unsigned port() const { return server_.port(); }

private:
    std::string answer(const std::string &path) const
    {
        auto it = pages_.find(path);
        if (it == pages_.end())
            return pageResponse("404 Not Found", "Content-Type: text/html\r\n", "missing");
        if (it->second.rfind("redirect:", 0) == 0)
            return pageResponse("302 Found", "Location: " + it->second.substr(9) + "\r\n", "");
        return pageResponse("200 OK", "Content-Type: text/html\r\n", it->second);
    }

    // Only read, by several connection threads at once, with no lock.
    const std::map<std::string, std::string> pages_;
    TestPageServer server_;
};

/* The events a browser raised, in order. */
struct Events {
    // Waits read `list` while `fn` appends to it, so every access takes this lock.
    std::mutex mu;
    std::vector<std::pair<int, std::string>> list;

    // The C-style callback given to the driver, with `user` as the Events. A null detail is
    // recorded as "(null)".
    static void fn(void *user, int event, const char *detail)
    {
        Events *e = (Events *)user;
        std::lock_guard<std::mutex> g(e->mu);
        e->list.push_back({event, detail ? detail : "(null)"});
    }
    // Taken just before an action, so that `seen(..., from)` ignores events raised earlier, such
    // as an older load of the same URL.
    size_t mark()
    {
        std::lock_guard<std::mutex> g(mu);
        return list.size();
    }
    // An empty `detail` matches an event of that kind with any detail.
    bool seen(int event, const std::string &detail, size_t from = 0)
    {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = from; i < list.size(); i++)
            if (list[i].first == event && (detail.empty() || list[i].second == detail))
                return true;
        return false;
    }
    int count(int event)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &e : list)
            n += e.first == event;
        return n;
    }
};

/* The text of /proc/<pid>/<name>; "" once the process is gone. A process
 * may end at any moment of the walk, and then reading its files fails
 * (ESRCH), so they are read with plain reads that report it, not streams
 * that throw it. */
std::string procFile(const char *pid, const char *name)
{
    std::string s;
    // An open that fails, because the process has already gone, gives "".
    int fd = open((std::string("/proc/") + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    // A negative `n` means a read failed partway through, and then the partial text is dropped
    // rather than returned.
    return n < 0 ? std::string() : s;
}

/* Calls fn(pid, state, process group) for each process still listed. */
void eachProcess(const std::function<void(const char *pid, char state, int pgrp)> &fn)
{
    // If `/proc` cannot be opened, `d` is null and the loop ends at once.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/proc"), closedir);
    while (struct dirent *e = d ? readdir(d.get()) : nullptr) {
        // Only the all-numeric entries are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string s = procFile(e->d_name, "stat");
        // The command name sits in parentheses and may itself hold ')' or spaces, so the parse
        // starts after the last ')'. For "12 (a) b) S 1 12" it reads " S 1 12": state S, parent 1,
        // group 12.
        size_t paren = s.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        // A process whose stat vanished or did not parse is skipped.
        if (paren != std::string::npos && sscanf(s.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3)
            fn(e->d_name, state, pgrp);
    }
}

/* The live (not zombie) processes of process group `pgid`. */
int liveInGroup(int pgid)
{
    int n = 0;
    // Zombies ('Z') are left out: they are already dead but not yet reaped.
    eachProcess([&](const char *, char state, int pgrp) { n += pgrp == pgid && state != 'Z'; });
    return n;
}

/* Live processes whose command line mentions `text` (zombies have none). */
int liveMentioning(const std::string &text)
{
    int n = 0;
    // A zombie's cmdline is empty, so it never matches.
    eachProcess([&](const char *pid, char, int) { n += procFile(pid, "cmdline").find(text) != std::string::npos; });
    return n;
}

/* The command lines (arguments joined by spaces) of the live processes of
 * process group `pgid`, one a line. */
std::string groupCommandLines(int pgid)
{
    std::string all;
    eachProcess([&](const char *pid, char, int pgrp) {
        if (pgrp != pgid)
            return;
        std::string line = procFile(pid, "cmdline");
        // The arguments in cmdline are separated by NUL bytes; each one becomes a space.
        for (char &c : line)
            c = c ? c : ' ';
        all += line + "\n";
    });
    return all;
}

/* Entries of a folder (0 for a missing one). */
int entries(const std::string &path)
{
    int n = 0;
    DIR *d = opendir(path.c_str());
    // A folder that cannot be opened counts as 0.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    if (d)
        closedir(d);
    return n;
}

/* What is under a folder, one path a line (for a failure's message). */
std::string listing(const std::string &path)
{
    std::string all;
    std::error_code ec;
    // The error_code form turns a missing folder into an empty listing instead of an exception.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        all += it->path().string() + "\n";
    return all;
}

// Tests that need the real browser skip when no executable is found.
bool haveBrowser()
{
    char path[4096];
    return brbrowser__find(path, sizeof path) == 0;
}

/* The profiles go to a private cache folder of the test program, the
 * browser's own temporary files to a private TMPDIR. */
TempDir *g_cache = nullptr;
TempDir *g_tmp = nullptr;

// `setUpServers` must already have run, since this dereferences `g_cache`. It is under the
// XDG_CACHE_HOME set there.
std::string profileRoot() { return g_cache->path() + "/Quillbox/browser"; }

/* The foreign origin: a second server, whose request count shows that
 * nothing of it ever loaded. */
PageServer *g_foreign = nullptr;
PageServer *g_pages = nullptr;

// Idempotent. The environment is set before any browser starts, so profiles and temporary files
// land in the private folders. The objects are never freed and live until the program exits.
void setUpServers()
{
    if (g_pages)
        return;
    g_cache = new TempDir();
    setenv("XDG_CACHE_HOME", g_cache->path().c_str(), 1);
    g_tmp = new TempDir();
    setenv("TMPDIR", g_tmp->path().c_str(), 1);
    // Made first because the index page embeds its URLs. "/pop" is not one of its pages, and the
    // tests expect no request for it at all.
    g_foreign = new PageServer(std::map<std::string, std::string>{{"/ext", "<title>foreign</title>"}});
    std::string ext = g_foreign->url("/ext");
    // The index has a link "ext" to the foreign origin and a target=_blank link "pop"; "/t/jump"
    // redirects to the foreign "/ext".
    g_pages = new PageServer({
        {"/t/index.html", "<title>index</title><a id=ext href='" + ext + "'>out</a>"
                          "<a id=pop target=_blank href='" + g_foreign->url("/pop") + "'>pop</a>"},
        {"/t/two.html", "<title>two</title>"},
        {"/t/jump", "redirect:" + ext},
    });
}

class BrowserWindow : public ::testing::Test {
protected:
    // The whole suite shares one browser. If none is installed nothing is started and each SetUp
    // skips. If opening fails, `b_` stays null and each test fails its assert.
    static void SetUpTestSuite()
    {
        if (!haveBrowser())
            return;
        setUpServers();
        events_ = new Events();
        brbrowser_options o = {};
        std::string url = g_pages->url("/t/index.html");
        std::string origin = g_pages->origin();
        // `url` and `origin` outlive the open call, which is all the `c_str` pointers need.
        o.url = url.c_str();
        // Only our page server's origin is allowed; everything the foreign server serves counts as
        // external.
        o.allowedOrigin = origin.c_str();
        o.headless = 1;
        o.width = 800;
        o.height = 600;
        o.onEvent = Events::fn;
        o.user = events_;
        if (brbrowser__open(&b_, &o) == 0)
            waitUntil([] { return events_->seen(BRBROWSER_EVENT_LOADED, g_pages->url("/t/index.html")); },
                      kPageHangMs);
    }
    static void TearDownTestSuite()
    {
        brbrowser__close(b_);
        b_ = nullptr;
        delete events_;
        events_ = nullptr;
    }
    void SetUp() override
    {
        if (!haveBrowser())
            GTEST_SKIP() << "no chromium installed";
        ASSERT_NE(b_, nullptr);
    }
    /* Navigates and waits for the document to load. */
    void load(const std::string &path)
    {
        // Marked before navigating, so that a load of the same URL from an earlier test does not
        // end the wait.
        size_t m = events_->mark();
        ASSERT_EQ(brbrowser__navigate(b_, g_pages->url(path).c_str()), 0);
        ASSERT_TRUE(waitUntil([&] { return events_->seen(BRBROWSER_EVENT_LOADED, g_pages->url(path), m); }, kPageHangMs));
    }

    static brbrowser_s *b_;
    static Events *events_;
};

brbrowser_s *BrowserWindow::b_ = nullptr;
Events *BrowserWindow::events_ = nullptr;

TEST_F(BrowserWindow, FirstPageLoadsAndNavigationChangesIt)
{
    EXPECT_TRUE(events_->seen(BRBROWSER_EVENT_LOADED, g_pages->url("/t/index.html")));
    /* The page's address (ours carry a secret) is on no command line. */
    std::string lines = groupCommandLines(brbrowser__pid(b_));
    // The DevTools conversation goes over a pipe, not a port, and neither the page path nor the
    // server's port is on any command line.
    EXPECT_NE(lines.find("--remote-debugging-pipe"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("/t/index.html"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(":" + std::to_string(g_pages->port())), std::string::npos) << lines;
    load("/t/two.html");
    // The answers read "code:JSON", with 0 for success.
    EXPECT_EQ(evalAnswer(b_, "document.title"), "0:\"two\"");
    EXPECT_EQ(evalAnswer(b_, "location.href"), "0:\"" + g_pages->url("/t/two.html") + "\"");
}

TEST_F(BrowserWindow, EvaluateAnswersJSON)
{
    load("/t/index.html");
    struct {
        const char *expr;
        const char *want;
    } cases[] = {
        {"1+1", "0:2"},
        {"-1.5", "0:-1.5"},
        {"'a\"b'", "0:\"a\\\"b\""},
        {"({a:[1,null,true]})", "0:{\"a\":[1,null,true]}"},
        {"undefined", "0:null"},
        {"document.title", "0:\"index\""},
    };
    // `undefined` comes back as JSON null, and strings come back JSON-escaped.
    for (auto &c : cases)
        EXPECT_EQ(evalAnswer(b_, c.expr), c.want) << c.expr;
    std::string thrown = evalAnswer(b_, "throw new Error('boom')");
    // A thrown error gives BRERR_FAULT as the code, with the message in the text.
    EXPECT_EQ(thrown.rfind(std::to_string(BRERR_FAULT) + ":", 0), 0u) << thrown;
    EXPECT_NE(thrown.find("boom"), std::string::npos) << thrown;
    // An empty expression and one that is not valid UTF-8 are refused before anything is sent.
    EXPECT_EQ(brbrowser__evaluate(b_, "", EvalAnswer::fn, nullptr), BRERR_INVAL);
    EXPECT_EQ(brbrowser__evaluate(b_, "\xff", EvalAnswer::fn, nullptr), BRERR_INVAL);
}

TEST_F(BrowserWindow, LinkToAnotherOriginIsReportedAndThePageStays)
{
    load("/t/index.html");
    size_t m = events_->mark();
    // The click goes through script, and the trailing "1" gives the evaluation a plain answer.
    EXPECT_EQ(evalAnswer(b_, "document.getElementById('ext').click(); 1"), "0:1");
    ASSERT_TRUE(waitUntil([&] { return events_->seen(BRBROWSER_EVENT_EXTERNAL, g_foreign->url("/ext"), m); }, kPageHangMs));
    /* The same document still answers, and nothing was asked of the other origin. */
    EXPECT_EQ(evalAnswer(b_, "document.title + ' ' + location.href"),
              "0:\"index " + g_pages->url("/t/index.html") + "\"");
    // A request count of zero shows the navigation was stopped before the request left the
    // browser.
    EXPECT_EQ(g_foreign->requests(), 0);
    /* A navigation the owner asks for, and one of our pages redirecting
     * elsewhere, are held to the same rule. */
    for (const char *path : {"/ext", "/t/jump"}) {
        // "/t/jump" is on our server and redirects to the foreign "/ext"; "/ext" is navigated to
        // directly. Both must end in an EXTERNAL event for the foreign "/ext".
        std::string url = path[1] == 't' ? g_pages->url(path) : g_foreign->url(path);
        m = events_->mark();
        EXPECT_EQ(brbrowser__navigate(b_, url.c_str()), 0);
        ASSERT_TRUE(waitUntil([&] { return events_->seen(BRBROWSER_EVENT_EXTERNAL, g_foreign->url("/ext"), m); }, kPageHangMs))
            << path;
        EXPECT_EQ(evalAnswer(b_, "document.title"), "0:\"index\"");
        EXPECT_EQ(g_foreign->requests(), 0);
    }
}

TEST_F(BrowserWindow, NewWindowsAreClosedAndReported)
{
    load("/t/index.html");
    struct {
        std::string open, url;
    } cases[] = {
        {"window.__w = window.open('" + g_foreign->url("/win") + "'); 1", g_foreign->url("/win")},
        {"document.getElementById('pop').click(); 1", g_foreign->url("/pop")},
    };
    for (auto &c : cases) {
        size_t m = events_->mark();
        EXPECT_EQ(evalAnswer(b_, c.open), "0:1");
        EXPECT_TRUE(waitUntil([&] { return events_->seen(BRBROWSER_EVENT_EXTERNAL, c.url, m); }, kPageHangMs)) << c.url;
    }
    /* The window opened by script was closed under the page's eyes. */
    EXPECT_TRUE(waitUntil([&] { return evalAnswer(b_, "window.__w === null || window.__w.closed") == "0:true"; }, kPageHangMs));
    // The main window stays on the index page after both attempts.
    EXPECT_EQ(evalAnswer(b_, "document.title"), "0:\"index\"");
    EXPECT_EQ(g_foreign->requests(), 0);
}

TEST_F(BrowserWindow, HideShowAndReload)
{
    load("/t/index.html");
    EXPECT_EQ(brbrowser__hide(b_), 0);
    // Hiding shows up in the page as visibilityState "hidden".
    EXPECT_TRUE(waitUntil([&] { return evalAnswer(b_, "document.visibilityState") == "0:\"hidden\""; }, kPageHangMs));
    EXPECT_EQ(brbrowser__show(b_), 0);
    EXPECT_TRUE(waitUntil([&] { return evalAnswer(b_, "document.visibilityState") == "0:\"visible\""; }, kPageHangMs));
    // A global set before the reload must be gone after it, which proves a new document was
    // loaded.
    EXPECT_EQ(evalAnswer(b_, "window.__mark = 7"), "0:7");
    size_t m = events_->mark();
    EXPECT_EQ(brbrowser__reload(b_), 0);
    ASSERT_TRUE(waitUntil([&] { return events_->seen(BRBROWSER_EVENT_LOADED, g_pages->url("/t/index.html"), m); }, kPageHangMs));
    EXPECT_EQ(evalAnswer(b_, "typeof window.__mark"), "0:\"undefined\"");
}

/* Opens a browser of its own on the index page and waits for it to load. */
brbrowser_s *openOwn(Events *events)
{
    // Gives no allowed origin and no size. A load that times out closes the browser and returns
    // null, so a caller's one check covers both failures.
    setUpServers();
    brbrowser_options o = {};
    std::string url = g_pages->url("/t/index.html");
    o.url = url.c_str();
    o.headless = 1;
    o.onEvent = Events::fn;
    o.user = events;
    brbrowser_s *b = nullptr;
    if (brbrowser__open(&b, &o) != 0)
        return nullptr;
    if (!waitUntil([&] { return events->seen(BRBROWSER_EVENT_LOADED, url); }, kPageHangMs)) {
        brbrowser__close(b);
        return nullptr;
    }
    return b;
}

TEST(Browser, CloseLeavesNoProcessNorProfile)
{
    if (!haveBrowser())
        GTEST_SKIP() << "no chromium installed";
    /* A profile left behind by a process that ended goes at the next
     * start; one still locked by its driver stays. */
    setUpServers();
    // Two hand-made profiles. The stale one is left unlocked, and the live one is held by a flock
    // for the test's duration.
    std::string stale = profileRoot() + "/profile-stale0", live = profileRoot() + "/profile-live00";
    for (const std::string &dir : {stale, live}) {
        std::filesystem::create_directories(dir + "/Default");
        std::ofstream(dir + "/Default/Cookies") << "x";
    }
    // Both folders are made owner-only before the driver touches them.
    for (const std::string &dir : {g_cache->path() + "/Quillbox", profileRoot()})
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    // The lock is on the folder itself and is held until the close below.
    int liveLock = open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(liveLock, LOCK_EX), 0);
    Events events;
    brbrowser_s *b = openOwn(&events);
    ASSERT_NE(b, nullptr);
    // Starting removed the unlocked profile but kept the locked one.
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    close(liveLock);
    // After the live profile is removed, the one entry left is the new browser's own profile.
    std::filesystem::remove_all(live);
    int pid = brbrowser__pid(b);
    // More than one, because the group holds the browser and the processes it started.
    EXPECT_GT(liveInGroup(pid), 1); /* the browser and what it started */
    EXPECT_EQ(entries(profileRoot()), 1);
    brbrowser__close(b);
    /* Every process it started names the profile on its command line. */
    EXPECT_TRUE(waitUntil([&] { return liveInGroup(pid) == 0 && liveMentioning(profileRoot()) == 0; }, kPageHangMs));
    EXPECT_EQ(entries(profileRoot()), 0) << listing(profileRoot());
    // The browser's temporary files, under the private TMPDIR, are gone too.
    EXPECT_EQ(entries(g_tmp->path()), 0) << listing(g_tmp->path());
    // Exactly one CLOSED event, even though the close was asked for.
    EXPECT_EQ(events.count(BRBROWSER_EVENT_CLOSED), 1);
}

TEST(Browser, KilledFromOutsideRaisesClosed)
{
    if (!haveBrowser())
        GTEST_SKIP() << "no chromium installed";
    Events events;
    brbrowser_s *b = openOwn(&events);
    ASSERT_NE(b, nullptr);
    int pid = brbrowser__pid(b);
    // Killed from outside the driver, so the driver learns of it only from the browser ending.
    ASSERT_EQ(killChild(pid, SIGKILL), 0);
    EXPECT_TRUE(waitUntil([&] { return events.seen(BRBROWSER_EVENT_CLOSED, ""); }, kPageHangMs));
    EXPECT_TRUE(waitUntil([&] { return liveInGroup(pid) == 0 && liveMentioning(profileRoot()) == 0; }, kPageHangMs));
    // Once the browser is gone, commands get BRERR_NOCONN rather than waiting.
    EXPECT_EQ(brbrowser__navigate(b, g_pages->url("/t/two.html").c_str()), BRERR_NOCONN);
    EXPECT_EQ(brbrowser__evaluate(b, "1", EvalAnswer::fn, nullptr), BRERR_NOCONN);
    brbrowser__close(b);
    // The later close does not raise a second CLOSED.
    EXPECT_EQ(events.count(BRBROWSER_EVENT_CLOSED), 1);
    EXPECT_EQ(entries(profileRoot()), 0) << listing(profileRoot());
    /* Nor what it would have removed itself had it ended cleanly. */
    EXPECT_EQ(entries(g_tmp->path()), 0) << listing(g_tmp->path());
}

/* The command line a window's browser gets: an app window on a page of its
 * own with the window's title (the browser makes an ordinary tabbed window
 * for about:blank), nothing of the first URL; and the profile it starts
 * with: none of the browser's offers (saving passwords, forms, translating). */
TEST(Browser, StartsAsAnAppWindowWithTheOffersOff)
{
    TempDir dir;
    // The fake writes each argument on its own line. It copies the Preferences of the profile
    // named by --user-data-dir, then renames its output to "args" last, so that "args" existing
    // means both files are complete.
    std::string fake = dir.file("chromium");
    std::ofstream(fake) << "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > '" << dir.file("args.new")
                        << "'\nfor a; do case \"$a\" in --user-data-dir=*) cat \"${a#--user-data-dir=}/Default/"
                           "Preferences\" > '"
                        << dir.file("prefs") << "';; esac; done\nmv '" << dir.file("args.new") << "' '"
                        << dir.file("args") << "'\n";
    // Without the execute bit the driver would not find the fake.
    chmod(fake.c_str(), 0700);
    // These variables are overwritten below and put back at the end of the test.
    const char *saved[] = {"BRBROWSER_PATH", "DISPLAY", "XDG_CACHE_HOME"};
    std::map<std::string, std::string> old;
    for (const char *v : saved)
        if (getenv(v))
            old[v] = getenv(v);
    setenv("BRBROWSER_PATH", fake.c_str(), 1);
    setenv("DISPLAY", ":97", 1); /* a display the fake never opens */
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);

    brbrowser_options o = {};
    // The page's address carries "SECRET", so its absence on the command line can be checked.
    o.url = "http://127.0.0.1:9/SECRET/1/ui/signin.html";
    o.title = "Quillbox Backup";
    o.width = 480;
    o.height = 363;
    brbrowser_s *b = nullptr;
    ASSERT_EQ(brbrowser__open(&b, &o), 0);
    // The browser is closed only after the fake has finished writing.
    EXPECT_TRUE(waitUntil([&] { return access(dir.file("args").c_str(), F_OK) == 0; }));
    brbrowser__close(b);
    auto readAll = [](const std::string &path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string args = readAll(dir.file("args")), prefs = readAll(dir.file("prefs"));
    // The first address is a data: page holding just the title, percent-encoded: "<" is %3C, ">"
    // is %3E and the space is %20.
    EXPECT_NE(args.find("\n--app=data:text/html;charset=utf-8,%3Ctitle%3EQuillbox%20Backup%3C/title%3E\n"),
              std::string::npos)
        << args;
    EXPECT_NE(args.find("\n--window-size=480,363\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("SECRET"), std::string::npos) << args;
    EXPECT_EQ(args.find("about:blank"), std::string::npos) << args;
    // Each of these settings must be in the profile's Preferences before the browser starts.
    for (const char *off : {"\"credentials_enable_service\":false", "\"password_manager_enabled\":false",
                            "\"translate\":{\"enabled\":false}", "\"profile_enabled\":false"})
        EXPECT_NE(prefs.find(off), std::string::npos) << off << " in " << prefs;

    /* A title over the cap is refused. */
    std::string longTitle(BRBROWSER_TITLE_MAX + 1, 'x');
    o.title = longTitle.c_str();
    // A title one character over the cap is refused.
    EXPECT_EQ(brbrowser__open(&b, &o), BRERR_INVAL);
    o.title = "Quillbox Backup";

    /* A first page of the allowed origin is the window's first address as
     * it is; the secret page still goes over the pipe. */
    unlink(dir.file("args").c_str());
    o.firstPage = "http://127.0.0.1:9/";
    ASSERT_EQ(brbrowser__open(&b, &o), 0);
    EXPECT_TRUE(waitUntil([&] { return access(dir.file("args").c_str(), F_OK) == 0; }));
    brbrowser__close(b);
    args = readAll(dir.file("args"));
    // A first page of the allowed origin replaces the data: page as is.
    EXPECT_NE(args.find("\n--app=http://127.0.0.1:9/\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("data:"), std::string::npos) << args;
    EXPECT_EQ(args.find("SECRET"), std::string::npos) << args;

    /* Any other first page is refused before anything starts. */
    std::string longPage = "http://127.0.0.1:9/" + std::string(BRBROWSER_FIRST_PAGE_MAX, 'x');
    // Refused: a different port, a different scheme, a host name instead of the address, a space,
    // a control byte, empty, data: and javascript:. In every case `b` stays null.
    for (const char *page : {"http://127.0.0.1:10/", "https://127.0.0.1:9/", "http://localhost:9/",
                             "http://127.0.0.1:9/a b", "http://127.0.0.1:9/\x01", "",
                             "data:text/html,x", "javascript:1", longPage.c_str()}) {
        o.firstPage = page;
        b = nullptr;
        EXPECT_EQ(brbrowser__open(&b, &o), BRERR_INVAL) << page;
        EXPECT_EQ(b, nullptr) << page;
    }
    // Each variable is restored, or unset if it was not set before.
    for (const char *v : saved)
        if (old.count(v))
            setenv(v, old[v].c_str(), 1);
        else
            unsetenv(v);
}

TEST(Browser, FindAndOpenRefuse)
{
    // PATH is changed below and restored before the URL checks.
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    char path[4096];
    TempDir dir;
    std::string fake = dir.file("chromium");
    FILE *f = fopen(fake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\nexit 0\n", f);
    fclose(f);

    /* An override that is not an executable file finds nothing. */
    setenv("BRBROWSER_PATH", fake.c_str(), 1);
    // The override names a file without the execute bit, and that finds nothing.
    EXPECT_EQ(brbrowser__find(path, sizeof path), BRERR_NOENT);
    chmod(fake.c_str(), 0700);
    EXPECT_EQ(brbrowser__find(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), fake);
    // The path does not fit in a 4-byte buffer, so the call reports BRERR_NOSPACE.
    EXPECT_EQ(brbrowser__find(path, 4), BRERR_NOSPACE);
    unsetenv("BRBROWSER_PATH");

    /* From PATH; relative entries are passed over. */
    setenv("PATH", (std::string(".:") + dir.path()).c_str(), 1);
    EXPECT_EQ(brbrowser__find(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), fake);
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(brbrowser__find(path, sizeof path), BRERR_NOENT);
    brbrowser_s *b = nullptr;
    brbrowser_options o = {};
    o.url = "http://127.0.0.1:1/";
    // Opening with no browser to find gives the find's BRERR_NOENT.
    EXPECT_EQ(brbrowser__open(&b, &o), BRERR_NOENT);
    setenv("PATH", oldPath.c_str(), 1);

    /* Nothing but http and https pages. */
    const char *bad[][2] = {
        {"file:///etc/passwd", nullptr},
        {"javascript:alert(1)", nullptr},
        {"http://127.0.0.1:1/", "javascript:"},
        {"http://u:p@127.0.0.1:1/", nullptr},
        {"http:///x", nullptr},
        {"", nullptr},
    };
    for (auto &c : bad) {
        o.url = c[0];
        o.allowedOrigin = c[1];
        EXPECT_EQ(brbrowser__open(&b, &o), BRERR_INVAL) << c[0];
        EXPECT_EQ(b, nullptr);
    }
    // Null options are refused too.
    EXPECT_EQ(brbrowser__open(&b, nullptr), BRERR_INVAL);
}

/* ---- the conversation, fed directly ---------------------------------- */

struct FakePort final : BrowserPort {
    // Each message the conversation sent, in order.
    std::vector<std::string> sent;
    int refuse = 0; /* the answer of send when not 0 */
    // Stands in for the pipe to the browser. A nonzero `refuse` makes each send fail with that
    // code and keeps nothing.
    int send(std::string &&m, bool) override
    {
        if (refuse)
            return refuse;
        sent.push_back(std::move(m));
        return 0;
    }
    /* The last message sent with `method`, or "". */
    std::string last(const std::string &method)
    {
        // Walks backwards so that the newest match wins.
        for (size_t i = sent.size(); i-- > 0;)
            if (sent[i].find("\"method\":\"" + method + "\"") != std::string::npos)
                return sent[i];
        return "";
    }
    int count(const std::string &method)
    {
        int n = 0;
        for (auto &m : sent)
            n += m.find("\"method\":\"" + method + "\"") != std::string::npos;
        return n;
    }
};

// Hands one whole message to the conversation, as the framer would.
void feed(BrowserProtocol &p, const std::string &m) { p.handle(m.data(), m.size()); }

// The main window's page target, T1 in session S1. It is paused until released, as a new page is
// when the browser waits for the debugger.
const char kAttachMain[] =
    "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"S1\",\"targetInfo\":"
    "{\"targetId\":\"T1\",\"type\":\"page\",\"url\":\"about:blank\"},\"waitingForDebugger\":true}}";

/* A held request, as the browser-wide interception reports it. */
std::string paused(const std::string &frame, const std::string &url)
{
    // Has no sessionId, like the browser-wide interception. The requestId is fixed, and the
    // resource type is Document.
    return "{\"method\":\"Fetch.requestPaused\",\"params\":{\"requestId\":\"r1\",\"frameId\":\"" + frame +
           "\",\"resourceType\":\"Document\",\"request\":{\"url\":\"" + url + "\",\"method\":\"GET\"}}}";
}

TEST(BrowserProtocol, HostileMessagesChangeNothing)
{
    FakePort port;
    Events events;
    BrowserProtocol p;
    // No allowed origin is given here, so the first page alone sets what counts as ours.
    ASSERT_EQ(p.init(&port, "http://127.0.0.1:9/t/", nullptr, Events::fn, &events), 0);
    ASSERT_EQ(p.start(), 0);
    // 5000 open brackets with no close, to test nesting depth.
    std::string deep(5000, '[');
    std::string longString = "{\"method\":\"" + std::string(100000, 'x') + "\"}";
    // Broken JSON, wrong types, bad strings, escapes and numbers, a NUL byte inside a string, and
    // known methods with missing or wrong parameters.
    std::vector<std::string> hostile = {
        "",
        "{",
        "}",
        "[]",
        "null",
        "{\"id\":",
        "{\"id\":1,}",
        "{\"id\":1} trailing",
        "{\"id\":1}{\"id\":2}",
        std::string("{\"id\":1,\"x\":\"a\0b\"}", 19),
        "{\"a\":" + deep,
        "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
        "{\"id\":99999999999999999999999}",
        "{\"id\":-0.5e400}",
        "{\"id\":01}",
        "{\"id\":\"1\"}",
        "{\"method\":123}",
        "{\"method\":\"\\ud800\"}",
        "{\"method\":\"\xc3\x28\"}",
        "{\"method\":\"a\\u0000b\"}",
        "{\"method\":\"a\\x\"}",
        "{\"method\":\"\x01\"}",
        longString,
        "{\"method\":\"Target.attachedToTarget\"}",
        "{\"method\":\"Target.attachedToTarget\",\"params\":7}",
        "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":5,\"targetInfo\":[]}}",
        "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"\",\"targetInfo\":{\"targetId\":\"\"}}}",
        "{\"method\":\"Fetch.requestPaused\",\"params\":{}}",
        "{\"method\":\"Fetch.requestPaused\",\"sessionId\":\"S9\",\"params\":{\"requestId\":{}}}",
        "{\"method\":\"Page.loadEventFired\",\"sessionId\":\"S1\"}",
        "{\"method\":\"Target.detachedFromTarget\",\"params\":{\"sessionId\":\"S1\"}}",
        "{\"tru\":tru}",
        "{\"n\":-}",
        "{\"n\":1.}",
        "{\"n\":1e}",
        "{\"s\":\"\\u12\"}",
        "{\"s\":\"unterminated}",
    };
    for (auto &m : hostile)
        feed(p, m);
    /* Nothing was attached, raised or sent beyond the opening requests. */
    EXPECT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(events.mark(), 0u);

    /* And the conversation still works after all of it. */
    feed(p, kAttachMain);
    // After a real attach, the conversation turns on page events once.
    EXPECT_EQ(port.count("Page.enable"), 1);
    // The first page is not sent until Page.enable has been answered.
    EXPECT_EQ(port.count("Page.navigate"), 0); /* only once its events are on */
}

TEST(BrowserProtocol, ConversationOfOneWindow)
{
    FakePort port;
    Events events;
    BrowserProtocol p;
    ASSERT_EQ(p.init(&port, "http://127.0.0.1:9/t/a", "HTTP://127.0.0.1:9", Events::fn, &events), 0);
    p.start();
    // An evaluation before any window is attached is refused with BRERR_AGAIN.
    EXPECT_EQ(p.evaluate("1", EvalAnswer::fn, nullptr), BRERR_AGAIN);
    EXPECT_EQ(p.navigate("http://127.0.0.1:9/t/b"), 0); /* replaces the first page */
    EXPECT_EQ(p.setVisible(false), 0);                   /* applied once the window is known */
    feed(p, kAttachMain);
    std::string enable = port.last("Page.enable");
    ASSERT_NE(enable, "");
    EXPECT_NE(enable.find("\"sessionId\":\"S1\""), std::string::npos);
    // Each message starts with "{\"id\":" (6 characters), so the id is the text up to the first
    // comma. For "{\"id\":3,\"method\":..." that gives "3".
    std::string id = enable.substr(6, enable.find(',') - 6);
    // Answering Page.enable releases the page, which goes to the last navigate's URL, not the
    // first page.
    feed(p, "{\"id\":" + id + ",\"result\":{},\"sessionId\":\"S1\"}");
    EXPECT_NE(port.last("Page.navigate").find("http://127.0.0.1:9/t/b"), std::string::npos);
    std::string window = port.last("Browser.getWindowForTarget");
    id = window.substr(6, window.find(',') - 6);
    // The window id from this answer is used to apply the earlier setVisible(false) as minimizing.
    feed(p, "{\"id\":" + id + ",\"result\":{\"windowId\":42,\"bounds\":{\"left\":-8}}}");
    EXPECT_NE(port.last("Browser.setWindowBounds").find("\"windowId\":42,\"bounds\":{\"windowState\":\"minimized\"}"),
              std::string::npos);

    /* A window the page opens: reported when foreign, closed either way. */
    size_t m = events.mark();
    feed(p, "{\"method\":\"Page.windowOpen\",\"sessionId\":\"S1\",\"params\":{\"url\":\"http://127.0.0.1:9/own\"}}");
    feed(p, "{\"method\":\"Page.windowOpen\",\"sessionId\":\"S1\",\"params\":{\"url\":\"http://x.example/\"}}");
    feed(p, "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"S2\",\"targetInfo\":"
            "{\"targetId\":\"T2\",\"type\":\"page\",\"openerId\":\"T1\",\"url\":\"\"},\"waitingForDebugger\":true}}");
    // Only the foreign window.open raised an event; the one of our origin was not reported.
    EXPECT_EQ(events.mark(), m + 1);
    EXPECT_TRUE(events.seen(BRBROWSER_EVENT_EXTERNAL, "http://x.example/", m));
    // The new page target with T1 as its opener is closed.
    EXPECT_NE(port.last("Target.closeTarget").find("\"targetId\":\"T2\""), std::string::npos);

    /* Held requests: the frame, the URL, what answers it, whether it is reported. */
    struct {
        std::string frame, url, answer;
        bool external;
    } cases[] = {
        {"T1", "http://127.0.0.1:9/t/c", "Fetch.continueRequest", false},
        {"T1", "http://127.0.0.1:80/t/c", "Fetch.failRequest", true},
        {"T1", "https://127.0.0.1:9/", "Fetch.failRequest", true},
        {"T1", "http://127.0.0.1:9@evil.example/", "Fetch.failRequest", true},
        {"F2", "http://127.0.0.1:9/frame", "Fetch.continueRequest", false},
        {"F2", "http://evil.example/frame", "Fetch.failRequest", false},
        {"T2", "http://127.0.0.1:9/t/c", "Fetch.failRequest", false}, /* the opened window */
        {"T2", "http://evil.example/", "Fetch.failRequest", false},
    };
    for (auto &c : cases) {
        m = events.mark();
        size_t before = port.sent.size();
        feed(p, paused(c.frame, c.url));
        ASSERT_EQ(port.sent.size(), before + 1) << c.url;
        EXPECT_NE(port.sent.back().find(c.answer), std::string::npos) << c.url;
        // The answer goes without a sessionId, so it is sent browser-wide.
        EXPECT_EQ(port.sent.back().find("sessionId"), std::string::npos);
        EXPECT_EQ(events.seen(BRBROWSER_EVENT_EXTERNAL, c.url, m), c.external) << c.url;
    }
    /* The browser's own targets are let run and left. */
    feed(p, "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"S3\",\"targetInfo\":"
            "{\"targetId\":\"T3\",\"type\":\"browser_ui\"},\"waitingForDebugger\":false}}");
    // A browser_ui target that is not waiting is detached from, not closed.
    EXPECT_NE(port.last("Target.detachFromTarget").find("\"sessionId\":\"S3\""), std::string::npos);

    /* A load is reported with the main frame's document, not a frame's. */
    feed(p, "{\"method\":\"Page.frameNavigated\",\"sessionId\":\"S1\",\"params\":{\"frame\":"
            "{\"id\":\"T1\",\"url\":\"http://127.0.0.1:9/t/b\"}}}");
    // A subframe (it has a parentId) does not change the document URL reported with the load.
    feed(p, "{\"method\":\"Page.frameNavigated\",\"sessionId\":\"S1\",\"params\":{\"frame\":"
            "{\"id\":\"F2\",\"parentId\":\"T1\",\"url\":\"http://127.0.0.1:9/frame\"}}}");
    feed(p, "{\"method\":\"Page.loadEventFired\",\"sessionId\":\"S1\",\"params\":{\"timestamp\":12.5}}");
    EXPECT_TRUE(events.seen(BRBROWSER_EVENT_LOADED, "http://127.0.0.1:9/t/b"));

    /* The window's focus, through our binding only, is its activation. */
    EXPECT_NE(port.last("Page.addScriptToEvaluateOnNewDocument").find("qbWindowActivated"), std::string::npos);
    m = events.mark();
    feed(p, "{\"method\":\"Runtime.bindingCalled\",\"sessionId\":\"S1\",\"params\":"
            "{\"name\":\"other\",\"payload\":\"\",\"executionContextId\":1}}");
    feed(p, "{\"method\":\"Runtime.bindingCalled\",\"sessionId\":\"S2\",\"params\":"
            "{\"name\":\"qbWindowActivated\",\"payload\":\"\",\"executionContextId\":1}}");
    // A binding of another name, or one from another session, raises nothing.
    EXPECT_EQ(events.mark(), m);
    feed(p, "{\"method\":\"Runtime.bindingCalled\",\"sessionId\":\"S1\",\"params\":"
            "{\"name\":\"qbWindowActivated\",\"payload\":\"\",\"executionContextId\":1}}");
    EXPECT_EQ(events.count(BRBROWSER_EVENT_ACTIVATED), 1);

    /* Evaluations: answered, failed, and cut off by the end. */
    auto a = std::make_shared<EvalAnswer>(), b = std::make_shared<EvalAnswer>(),
         c = std::make_shared<EvalAnswer>();
    ASSERT_EQ(p.evaluate("x", EvalAnswer::fn, a.get()), 0);
    id = port.last("Runtime.evaluate").substr(6);
    // A result's "value" comes back as its JSON text.
    feed(p, "{\"id\":" + id.substr(0, id.find(',')) + ",\"result\":{\"result\":{\"type\":\"object\",\"value\":{\"k\":[1,2]}}}}");
    EXPECT_EQ(a->json, "{\"k\":[1,2]}");
    ASSERT_EQ(p.evaluate("y", EvalAnswer::fn, b.get()), 0);
    id = port.last("Runtime.evaluate").substr(6);
    feed(p, "{\"id\":" + id.substr(0, id.find(',')) + ",\"error\":{\"code\":-32000,\"message\":\"nope\"}}");
    // A protocol error gives BRERR_FAULT with the error's message.
    EXPECT_EQ(b->rc, BRERR_FAULT);
    EXPECT_EQ(b->json, "nope");
    /* A full queue refuses the command and leaves nothing pending. */
    port.refuse = BRERR_BUSY;
    auto refused = std::make_shared<EvalAnswer>();
    EXPECT_EQ(p.evaluate("w", EvalAnswer::fn, refused.get()), BRERR_BUSY);
    EXPECT_EQ(p.navigate("http://127.0.0.1:9/t/x"), BRERR_BUSY);
    port.refuse = 0;
    ASSERT_EQ(p.evaluate("z", EvalAnswer::fn, c.get()), 0);
    feed(p, "{\"method\":\"Target.detachedFromTarget\",\"params\":{\"sessionId\":\"S1\",\"targetId\":\"T1\"}}");
    // Losing the main session ends pending evaluations with BRERR_NOCONN.
    EXPECT_EQ(c->rc, BRERR_NOCONN);
    p.ended();
    p.cancelAll(BRERR_CANCELED);
    // The refused evaluation was never kept, so even cancelling everything does not call it back.
    EXPECT_FALSE(refused->isDone());
    // CLOSED is raised once, although the window was detached before the conversation ended.
    EXPECT_EQ(events.count(BRBROWSER_EVENT_CLOSED), 1);
    EXPECT_EQ(p.navigate("http://127.0.0.1:9/t/a"), BRERR_NOCONN);
}

/* The id of the last message sent with `method`. */
std::string idOf(FakePort &port, const std::string &method)
{
    // Ids are read as in the conversation test, from after "{\"id\":" up to the first comma.
    std::string m = port.last(method);
    return m.substr(6, m.find(',') - 6);
}

TEST(BrowserProtocol, TheCredentialIsSetBeforeTheFirstPage)
{
    // Refused: empty or null parts, a path without a leading "/", separators, spaces, quotes, an
    // "=" in the name, and non-ASCII in the path.
    const char *bad[][3] = {
        {"", "v", "/"},         {"n", "", "/"},          {"n", "v", ""},
        {"n", "v", "s/1/"},     {"n;x", "v", "/"},       {"n", "v;x=1", "/"},
        {"n", "v v", "/"},      {"n", "v", "/a b"},      {"n", "v", "/a;b"},
        {"n", "\"v\"", "/"},    {"n=", "v", "/"},        {"n", "v", "/\xc3\xa9"},
        {nullptr, "v", "/"},    {"n", nullptr, "/"},     {"n", "v", nullptr},
    };
    for (auto &b : bad) {
        FakePort port;
        BrowserProtocol p;
        ASSERT_EQ(p.init(&port, "http://127.0.0.1:9/s/1/a", nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(p.setCredential(b[0], b[1], b[2]), BRERR_INVAL)
            << (b[0] ? b[0] : "(null)") << " " << (b[1] ? b[1] : "(null)") << " "
            << (b[2] ? b[2] : "(null)");
    }

    // Run once with the cookie accepted and once with it refused; both must still open the page.
    for (bool refused : {false, true}) {
        LogCapture logs(BRLOG_INFO);
        FakePort port;
        Events events;
        BrowserProtocol p;
        ASSERT_EQ(p.init(&port, "http://127.0.0.1:9/s/1/a", nullptr, Events::fn, &events), 0);
        ASSERT_EQ(p.setCredential("qbwindow", "c0ffee.-_", "/s/1/"), 0);
        ASSERT_EQ(p.start(), 0);
        // Starting sends no cookie; it goes only into the window's session once that is attached.
        EXPECT_EQ(port.count("Network.setCookie"), 0); /* only into the window */
        feed(p, kAttachMain);
        std::string cookie = port.last("Network.setCookie");
        // The cookie's URL is the page's origin with the given path. The cookie is HTTP-only and
        // SameSite Strict.
        EXPECT_NE(cookie.find("\"params\":{\"name\":\"qbwindow\",\"value\":\"c0ffee.-_\","
                              "\"url\":\"http://127.0.0.1:9/s/1/\",\"path\":\"/s/1/\","
                              "\"httpOnly\":true,\"sameSite\":\"Strict\"}"),
                  std::string::npos)
            << cookie;
        EXPECT_NE(cookie.find("\"sessionId\":\"S1\""), std::string::npos);
        /* The page waits for both answers, in either order. */
        feed(p, "{\"id\":" + idOf(port, "Page.enable") + ",\"result\":{},\"sessionId\":\"S1\"}");
        // Page.enable alone is not enough; navigation also waits for the cookie's answer.
        EXPECT_EQ(port.count("Page.navigate"), 0);
        feed(p, "{\"id\":" + idOf(port, "Network.setCookie") +
                    (refused ? ",\"error\":{\"code\":-32000,\"message\":\"no\"}"
                             : ",\"result\":{\"success\":true}") +
                    ",\"sessionId\":\"S1\"}");
        // A refused cookie is logged and the page still opens.
        EXPECT_EQ(port.count("Page.navigate"), 1);
        EXPECT_EQ(logs.contains("credential was refused"), refused);
        // The cookie's value appears in no log line.
        for (const std::string &line : logs.lines())
            EXPECT_EQ(line.find("c0ffee"), std::string::npos) << line;
        /* Set once: a later window of the page gets none. */
        feed(p, "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"S2\","
                "\"targetInfo\":{\"targetId\":\"T2\",\"type\":\"page\",\"openerId\":\"T1\"},"
                "\"waitingForDebugger\":true}}");
        // The opened window is attached without a second cookie.
        EXPECT_EQ(port.count("Network.setCookie"), 1);
    }
}

/* ---- the message reader ---------------------------------------------- */

TEST(BrowserFramer, SplitsAtNulAndDropsMessagesOverTheCap)
{
    using namespace std::string_literals;
    struct {
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    } cases[] = {
        {{"{a}\0{b}\0"s}, {"{a}", "{b}"}},
        {{"{a", "}\0{"s, "b}\0"s}, {"{a}", "{b}"}},
        {{"\0\0"s}, {"", ""}},
        {{"0123456789\0"s}, {"0123456789"}}, /* exactly the cap */
        {{"0123456789", "ab\0{ok}\0"s}, {"{ok}"}},
        {{"01234", "567890", "x", "\0{ok}\0"s}, {"{ok}"}},
        {{"0123456789abc\0"s, "{ok}\0"s}, {"{ok}"}},
        {{"no terminator"}, {}},
    };
    for (auto &c : cases) {
        BrowserFramer f(10);
        std::vector<std::string> got;
        for (auto &chunk : c.chunks)
            f.feed(chunk.data(), chunk.size(), [&](const char *m, size_t n) { got.emplace_back(m, n); });
        EXPECT_EQ(got, c.want) << c.chunks[0];
    }
}

TEST(BrowserJSON, FindAndDecode)
{
    // Has spaces around keys, nesting, escapes, a duplicated key, a key written with an escape,
    // and a key containing a dot.
    const std::string doc =
        "{ \"a\" : {\"b\":[1,{\"c\":2}],\"s\":\"x\\\"\\u00e9\\ud83d\\ude00\\n\"},"
        " \"n\":-12, \"big\":9223372036854775807, \"f\":1.5, \"a.b\":3, \"dup\":1, \"dup\":2,"
        " \"esc\\u0061\":4, \"t\":true}";
    ASSERT_EQ(brbjson__check(doc.data(), doc.size()), 0);
    struct {
        const char *path;
        int rc;
        const char *raw;
    } cases[] = {
        {"a.s", 0, "\"x\\\"\\u00e9\\ud83d\\ude00\\n\""},
        {"a.b", 0, "[1,{\"c\":2}]"},
        {"a.b.c", BRERR_NOENT, nullptr}, /* arrays are not walked */
        {"n", 0, "-12"},
        {"f", 0, "1.5"},
        {"dup", 0, "1"},
        {"esca", BRERR_NOENT, nullptr},
        {"t.x", BRERR_NOENT, nullptr},
        {"missing", BRERR_NOENT, nullptr},
        {"a.missing.deeper", BRERR_NOENT, nullptr},
    };
    for (auto &c : cases) {
        brbjson_span v = {nullptr, 0};
        EXPECT_EQ(brbjson__find(doc.data(), doc.size(), c.path, &v), c.rc) << c.path;
        if (c.raw) {
            EXPECT_EQ(std::string(v.p, v.n), c.raw) << c.path;
        }
    }
    brbjson_span v;
    std::string s;
    ASSERT_EQ(brbjson__find(doc.data(), doc.size(), "a.s", &v), 0);
    // Escapes are decoded, and the surrogate pair becomes one 4-byte UTF-8 character.
    EXPECT_EQ(brbjson__string(v, &s, 100), 0);
    EXPECT_EQ(s, "x\"\xc3\xa9\xf0\x9f\x98\x80\n");
    // A limit of 3 is too small for the decoded text, which gives BRERR_RANGE.
    EXPECT_EQ(brbjson__string(v, &s, 3), BRERR_RANGE);
    int64_t n;
    ASSERT_EQ(brbjson__find(doc.data(), doc.size(), "big", &v), 0);
    EXPECT_EQ(brbjson__int(v, &n), 0);
    EXPECT_EQ(n, INT64_MAX);
    // One past INT64_MAX, fractions, a bare minus, a leading zero, a quoted number and an exponent
    // are all refused.
    for (const char *bad : {"9223372036854775808", "1.5", "-", "01", "\"1\"", "1e3"})
        EXPECT_EQ(brbjson__int(brbjson_span{bad, strlen(bad)}, &n), BRERR_INVAL) << bad;
    const char *minimum = "-9223372036854775808";
    EXPECT_EQ(brbjson__int(brbjson_span{minimum, strlen(minimum)}, &n), 0);
    EXPECT_EQ(n, INT64_MIN);
    for (const char *bad : {"\"\\ud800\"", "\"\\udc00x\"", "\"\\u0000\"", "\"\xff\"", "\"\\q\"", "1"})
        EXPECT_EQ(brbjson__string(brbjson_span{bad, strlen(bad)}, &s, 100), BRERR_INVAL) << bad;

    std::string out;
    EXPECT_EQ(brbjson__appendString(out, "a\"\\\n\x01\x7f" "\xc3\xa9"), 0);
    EXPECT_EQ(out, "\"a\\\"\\\\\\u000a\\u0001\\u007f\xc3\xa9\"");
    // A cut-off UTF-8 sequence is refused.
    EXPECT_EQ(brbjson__appendString(out, "\xc3"), BRERR_INVAL);
    // A bare JSON string is not an object, so the check refuses it.
    EXPECT_EQ(brbjson__check(out.data(), out.size()), BRERR_INVAL); /* not an object */
}

} // namespace
