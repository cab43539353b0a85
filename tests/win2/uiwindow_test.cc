/* A window end to end: the test page loaded from the UI server in real
 * headless Chromium calls a test object through the script bridge, gets
 * every kind of value back synchronously and in order, and a link to
 * another site goes to the user's browser (a recording xdg-open) instead
 * of the window. One browser for the whole program. */
#include "win2/uiwindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/browser.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "tests/win2/bridgetest.h"
#include "tests/win2/testpages.h"
#include "win2/bridgewire.h"
#include "win2/qbieframe.h"

namespace {

/* The bridge test page in a headless window, its calls answered by
 * `handler`. */
UIWindowOptions testPageOptions(bridgetest::Handler *handler)
{
    UIWindowOptions o{};
    o.page = "test.html";
    o.methods = bridgetest::kMethods;
    o.methodCount = bridgetest::kMethodCount;
    o.handler = handler;
    o.headless = 1;
    return o;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Browsed {
    TempDir dir;
    PageEvaluator page; /* outlives the browser's callbacks */
    VoRef<UIServer> server;
    bridgetest::Handler handler;
    std::vector<std::string> loaded; /* LOADED details, main thread */
    int closedEvents = 0;
    VoRef<BrowserHost> host;
    int window = 0;
    int opened = 0;

    Browsed()
    {
        /* The user's browser: a recording stand-in on PATH. */
        std::string opener = dir.file("xdg-open");
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir.file("opened")
                              << "'\n";
        chmod(opener.c_str(), 0755);
        std::string path = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);

        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->addPages(testpages__table, testpages__count), 0);
        EXPECT_EQ(server->start(), 0);
        UIWindowOptions o = testPageOptions(&handler);
        o.width = 800;
        o.height = 600;
        opened = uiwindow__open(server.get(), &o, host.out(), &window);
        if (opened == 0) {
            handler.host = host.get();
            host->setEventReceiver(
                [](void *user, BrowserHost *, int event, const char *detail) {
                    Browsed *self = static_cast<Browsed *>(user);
                    if (event == BROWSERHOST_EVENT_LOADED)
                        self->loaded.push_back(detail ? detail : "");
                    if (event == BROWSERHOST_EVENT_CLOSED)
                        self->closedEvents++;
                },
                this);
        }
    }
    ~Browsed()
    {
        if (host)
            server->removeHost(window);
        host.reset(); /* closes the browser */
        server->stop();
    }

    /* Runs the main loop until `cond` holds or only a hang takes this long. */
    bool runUntil(const std::function<bool()> &cond)
    {
        return PageEvaluator::runUntil(server.get(), cond);
    }
    /* The page's value of `expression` as JSON. */
    std::string evaluate(const std::string &expression)
    {
        return page.evaluate(server.get(), host.get(), expression);
    }
    /* A JSON string answer's text. */
    std::string evaluateText(const std::string &expression)
    {
        return page.evaluateText(server.get(), host.get(), expression);
    }

};

TEST(UIWindow, APageCallsTheApplicationThroughTheBridge)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
        GTEST_SKIP() << "no chromium installed";
    LogCapture logs(BRLOG_VERBOSE2);
    Browsed b;
    ASSERT_EQ(b.opened, 0);
    ASSERT_TRUE(b.runUntil([&] { return !b.loaded.empty(); })) << "the test page never loaded";

    /* What the page got, in the order it called. */
    std::string expected =
        "[[\"number\",42],[\"double\",2.5],[\"string\",\"h\xc3\xa9llo \\\"q\\\"\\n\"],"
        "[\"true\",true],[\"null\",null],[\"empty\",\"undefined\"],"
        "[\"array\",[1,\"two\",[3]]],[\"object\",{\"a\":1,\"b\":\"x\"}],[\"sum\",42],"
        "[\"echo\",{\"a\":[1,\"b\"],\"c\":null}],[\"child\",\"child-object\"],"
        "[\"unknown\",\"threw\"," + std::to_string(DISP_E_UNKNOWNNAME) + "],"
        "[\"badcount\",\"threw\"," + std::to_string(DISP_E_BADPARAMCOUNT) + "],"
        "[\"external\",42],"
        "[\"callchild\",\"threw\"," + std::to_string(E_FAIL) + "]]";
    EXPECT_EQ(b.evaluateText("JSON.stringify(window.bridgeResults)"), expected);

    std::vector<std::string> names;
    auto calls = b.handler.calls();
    for (const auto &c : calls)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"getNumber", "getDouble", "getString", "getTrue",
                                               "getNull", "getNothing", "getArray", "getObject",
                                               "sum", "echo", "getChild", "sum", "getNumber"}));
    /* window.xze and window.external.qbsrv reach the same entry. */
    ASSERT_EQ(calls.size(), 13u);
    EXPECT_EQ(calls.front().entry, calls.back().entry);

    /* A link to another site opens in the user's browser; the window stays. */
    std::string url = "https://example.com/elsewhere?from=test";
    EXPECT_EQ(b.evaluate("document.getElementById('away').click(), 1"), "1");
    ASSERT_TRUE(b.runUntil([&] { return readFile(b.dir.file("opened")) == url + "\n"; }))
        << readFile(b.dir.file("opened"));
    EXPECT_EQ(b.evaluate("Array.isArray(window.bridgeResults)"), "true");
    /* A right click shows no context menu. */
    EXPECT_EQ(b.evaluate("(function () { var e = new MouseEvent('contextmenu', {bubbles: true, "
                         "cancelable: true}); document.body.dispatchEvent(e); "
                         "return e.defaultPrevented; })()"),
              "true");
    /* Every document holds the host's event face as a global object. */
    EXPECT_EQ(b.evaluate("!!window.callMyFunction && typeof window.callMyFunction === typeof window.xze"),
              "true");
    EXPECT_EQ(b.evaluateText("location.pathname").substr(1 + 2 * UISERVER_SECRET_BYTES),
              "/" + std::to_string(b.window) + "/test.html");
    EXPECT_EQ(b.loaded.size(), 1u);

    /* A new document of the window: the old one's handles are released. */
    ASSERT_TRUE(b.host->documents().isOpen(1));
    ASSERT_EQ(b.host->frame()->reload(), 0);
    ASSERT_TRUE(b.runUntil([&] {
        return b.loaded.size() == 2 && b.host->documents().isOpen(2) &&
               !b.host->documents().isOpen(1);
    })) << b.loaded.size();
    EXPECT_EQ(b.host->documents().count(), 1);
    /* The page said so itself as it went (its beacon on pagehide). */
    EXPECT_TRUE(b.runUntil([&] { return logs.contains("UIBRG|17|close doc 1 "); }));
    EXPECT_EQ(b.closedEvents, 0);

    /* The server's secret reached no log line on the way. */
    char page[UISERVER_URL_MAX];
    ASSERT_GT(b.server->pageURL(b.window, "x", page, sizeof page), 0);
    std::string secret = std::string(page).substr(strlen("http://127.0.0.1:") +
                                                 std::to_string(b.server->port()).size() + 1,
                                                 2 * UISERVER_SECRET_BYTES);
    ASSERT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(secret.size(), 2u * UISERVER_SECRET_BYTES);
    ASSERT_TRUE(logs.contains("UIBRG|17|"));
    for (const std::string &line : logs.lines())
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

/* The test page loaded in its window (a case without chromium skips). */
class UIWindowPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[4096];
        if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
            GTEST_SKIP() << "no chromium installed";
        browsed = std::make_unique<Browsed>();
        ASSERT_EQ(browsed->opened, 0);
        ASSERT_TRUE(browsed->runUntil([&] { return !browsed->loaded.empty(); }))
            << "the test page never loaded";
    }
    std::unique_ptr<Browsed> browsed;
};

/* The objects a page drops are given back as its engine collects them:
 * a page that takes a new object on each refresh keeps a handful of
 * handles, not one for each object it ever had. What it still holds keeps
 * working. */
TEST_F(UIWindowPage, ObjectsThePageDropsAreGivenBack)
{
    Browsed &b = *browsed;
    ASSERT_TRUE(b.host->documents().isOpen(1));
    const int held = b.host->documents().handleCount(1);
    const int dropped = 200;
    EXPECT_EQ(b.evaluate("window.kept = xze.getChild(); for (var i = 0; i < " +
                         std::to_string(dropped) + "; i++) xze.getChild(); 1"),
              "1");
    EXPECT_GE(b.host->documents().handleCount(1), held + dropped);
    /* Garbage until the engine has collected the dropped ones and the page
     * has given them back. */
    bool givenBack = waitUntil([&] {
        b.evaluate("(function () { var a = []; for (var i = 0; i < 64; i++) "
                   "a.push(new Array(1 << 16).fill(i)); return a.length; })()");
        return b.host->documents().handleCount(1) <= held + 1;
    }, kPageHangMs);
    EXPECT_TRUE(givenBack) << b.host->documents().handleCount(1) << " handles";
    EXPECT_EQ(b.evaluateText("window.kept.name"), "child-object");
    EXPECT_EQ(b.evaluate("xze.getNumber()"), "42");
}

/* A page reads a record's texts from the reply that brought it: no
 * request each, while its script runs and asks the application nothing
 * else; a later script, or one after a call, reads them anew. */
TEST_F(UIWindowPage, APageReadsARecordsTextsWithoutARequestEach)
{
    Browsed &b = *browsed;
    bridgetest::RecordState &state = b.handler.records;
    auto reads = [&] {
        std::lock_guard<std::mutex> g(state.mu);
        return state.reads;
    };
    /* Its texts, an object of it read by request (a read of the record
     * changes nothing: the texts still hold), its texts again. */
    EXPECT_EQ(b.evaluateText("window.rec = xze.getRecord(); var c = rec.child; "
                             "JSON.stringify([rec.name, rec.size, rec.none, typeof c, rec.size, "
                             "rec.name, c.name])"),
              "[\"record\",7,null,\"function\",7,\"record\",\"child-object\"]");
    EXPECT_EQ(reads(), 1); /* the child */
    {
        std::lock_guard<std::mutex> g(state.mu);
        state.name = "renamed";
    }
    EXPECT_EQ(b.evaluateText("rec.name"), "renamed");
    EXPECT_EQ(reads(), 2);
    /* A call between two reads: the second asks. */
    EXPECT_EQ(b.evaluate("(function () { var q = xze.getRecord(), a = q.name; xze.ping(); "
                         "return a === q.name && q.size === 7; })()"),
              "true");
    EXPECT_EQ(reads(), 4);
}

/* Another browser that has the page's URL (the secret, the window) but
 * not the window's credential: the page and the bridge refuse it, and the
 * window itself still works. */
TEST(UIWindow, AnotherBrowserWithThePageURLIsRefused)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
        GTEST_SKIP() << "no chromium installed";
    Browsed b;
    ASSERT_EQ(b.opened, 0);
    ASSERT_TRUE(b.runUntil([&] { return !b.loaded.empty(); })) << "the test page never loaded";
    size_t calls = b.handler.calls().size();
    ASSERT_GT(calls, 0u);

    char url[UISERVER_URL_MAX];
    ASSERT_GT(b.server->pageURL(b.window, "test.html", url, sizeof url), 0);
    std::deque<EvalAnswer> answers; /* outlive the other browser's callbacks */
    brbrowser_options o{};
    o.url = url;
    o.headless = 1;
    brbrowser_s *other = nullptr;
    ASSERT_EQ(brbrowser__open(&other, &o), 0);
    /* Its value of `expression` ("rc:json"), the main loop running meanwhile
     * (the window's own calls, and the other's if it got through). */
    auto evaluate = [&](const std::string &expression) {
        answers.emplace_back();
        EvalAnswer &a = answers.back();
        int rc = BRERR_AGAIN;
        b.runUntil([&] {
            rc = brbrowser__evaluate(other, expression.c_str(), EvalAnswer::fn, &a);
            return rc != BRERR_AGAIN;
        });
        if (rc < 0)
            return "refused: " + std::to_string(rc);
        if (!b.runUntil([&] { return a.isDone(); }))
            return std::string("no answer");
        return PageEvaluator::resultOf(a);
    };
    bool shown = b.runUntil([&] {
        return evaluate("document.readyState === 'complete' && location.href !== 'about:blank'") ==
               "true";
    });
    EXPECT_TRUE(shown) << "the other browser never showed anything";
    EXPECT_EQ(evaluate("typeof window.xze + ' ' + typeof window.bridgeResults"),
              "\"undefined undefined\"");
    EXPECT_EQ(evaluate("document.documentElement.outerHTML.indexOf('test.js')"), "-1");
    brbrowser__close(other);
    EXPECT_EQ(b.handler.calls().size(), calls);

    /* The window's own page still reaches the application. */
    ASSERT_EQ(b.host->frame()->reload(), 0);
    ASSERT_TRUE(b.runUntil([&] { return b.loaded.size() == 2; }));
    EXPECT_TRUE(b.runUntil([&] { return b.handler.calls().size() > calls; }));
}

TEST(UIWindow, WithoutABrowserTheProgramGoesOnWithoutTheWindow)
{
    LogCapture logs(BRLOG_INFO);
    TempDir empty;
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    const char *oldBrowser = getenv("BRBROWSER_PATH");
    std::string keptBrowser = oldBrowser ? oldBrowser : "";
    setenv("PATH", empty.path().c_str(), 1);
    unsetenv("BRBROWSER_PATH");

    VoRef<UIServer> server;
    ASSERT_EQ(UIServer__new(server.out()), 0);
    ASSERT_EQ(server->start(), 0);
    bridgetest::Handler handler;
    UIWindowOptions o = testPageOptions(&handler);
    VoRef<BrowserHost> host;
    int window = -1;
    testing::internal::CaptureStderr();
    int rc = uiwindow__open(server.get(), &o, host.out(), &window);
    std::string said = testing::internal::GetCapturedStderr();
    setenv("PATH", oldPath.c_str(), 1);
    if (oldBrowser)
        setenv("BRBROWSER_PATH", keptBrowser.c_str(), 1);

    EXPECT_EQ(rc, BRERR_NOENT);
    EXPECT_FALSE(host);
    EXPECT_EQ(window, -1);
    EXPECT_NE(said.find("install the package \"chromium\""), std::string::npos) << said;
    EXPECT_TRUE(logs.contains("install the package \"chromium\""));
    /* Nothing of the window is left registered. */
    EXPECT_EQ(server->host(1), nullptr);
    server->stop();
}

} // namespace
