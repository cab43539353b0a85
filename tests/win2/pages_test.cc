/* The application's pages (win2/pages/ui) in headless chromium, against the
 * service stand-in.
 *
 * The pages come from a small loopback server of the source tree that sends
 * them with a Content-Security-Policy admitting our origin only (and the
 * stand-in, for the pages' service calls), so a page that needs inline
 * script or markup from elsewhere fails here. In place of the application's
 * bridge script (every page loads "bridge.js" first) the server sends a
 * test bridge: `window.xze` answering the values the case set and keeping
 * every call in `window.bridgeCalls`; it also keeps the page's CSP
 * violations in `window.cspViolations`. One browser serves every case. */
#include "platform/browser.h"
#include "platform/browserjson.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pageserver.h"
#include "tests/platform/evalanswer.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

/* JavaScript/JSON string literal of s. */
std::string js(const std::string &s)
{
    // brbjson__appendString writes s as a complete quoted literal, quotes included, so the result
    // can be spliced straight into evaluated scripts and request bodies; asEval also relies on it
    // to predict how a JSON string comes back from the page.
    std::string out;
    brbjson__appendString(out, s.c_str());
    return out;
}

/* A loopback server of the pages: "/ui/NAME" from win2/pages/ui, "/ui/bridge.js"
 * the test bridge of the moment (404 when there is none). One thread per
 * connection; the browser keeps idle ones open. */
class PageServer {
public:
    // Every request path the TestPageServer receives is passed to answer(), which runs on the
    // server's connection threads; that is why every member answer() reads or writes is guarded by
    // mu_.
    PageServer() : server_([this](const std::string &path) { return answer(path); }) {}
    // The origin is what 'self' means in the policy, what the browser is opened with as its
    // allowed origin, and what the Standin must allow and later sees in the Origin header.
    std::string origin() const { return server_.origin(); }
    std::string url(const std::string &path) const { return server_.url(path); }
    /* The policy: our origin only, and `service` for the pages' calls. */
    void setService(const std::string &service)
    {
        // Taken because answer() copies csp_ on a connection thread while a test may call this.
        std::lock_guard<std::mutex> g(mu_);
        // Scripts, styles and images come only from 'self', so a page using inline script or
        // another host's files gets a violation that TearDown reports; connect-src adds `service`
        // exactly as given so the pages' fetches to the Standin are admitted.
        csp_ = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
               "connect-src 'self' " + service + "; object-src 'none'; base-uri 'none'; "
               "form-action 'self'; frame-ancestors 'none'";
    }
    void setBridge(const std::string &script)
    {
        // Taken because page() reads bridge_ on a connection thread.
        std::lock_guard<std::mutex> g(mu_);
        // An empty script makes "/ui/bridge.js" answer 404, which is how load("...", "") runs a
        // page without any bridge.
        bridge_ = script;
    }
    /* The paths asked for that are no file of the pages (the bridge aside),
     * such as a favicon a page does not name; cleared. */
    std::vector<std::string> takeMissing()
    {
        // Swapping under the lock reads and empties the list in one step, so a path recorded by a
        // connection thread in between is neither lost nor reported twice.
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> out;
        out.swap(missing_);
        return out;
    }

private:
    // Picks the Content-Type by the file's suffix only; e.g. "signin.html" gives text/html, and a
    // name with none of the four suffixes gets application/octet-stream.
    static std::string type(const std::string &name)
    {
        // The size check comes first: for a name shorter than the suffix, name.size() - n would
        // wrap around and compare() would throw, so such a name simply does not match.
        auto ends = [&](const char *x) {
            size_t n = strlen(x);
            return name.size() >= n && name.compare(name.size() - n, n, x) == 0;
        };
        if (ends(".html"))
            return "text/html; charset=utf-8";
        if (ends(".js"))
            return "text/javascript; charset=utf-8";
        if (ends(".css"))
            return "text/css; charset=utf-8";
        if (ends(".svg"))
            return "image/svg+xml";
        return "application/octet-stream";
    }

    /* 0 and the page, or 404. */
    int page(const std::string &path, std::string *body, std::string *ctype)
    {
        // The query is dropped before any check, e.g. "/ui/signin.html?verify=1" is served as
        // "/ui/signin.html"; with no '?' find gives npos and substr keeps the whole path.
        std::string p = path.substr(0, path.find('?'));
        // Checked on the stripped path, so the bridge is found even when a page asks for it with a
        // query.
        if (p == "/ui/bridge.js") {
            // Held only here: answer() takes mu_ again after page() returns, and std::mutex is not
            // recursive, so page() must not be called with mu_ held.
            std::lock_guard<std::mutex> g(mu_);
            *body = bridge_;
            *ctype = type(p);
            // body and ctype are set even for the 404, so an empty bridge is sent as an empty
            // script body with that status.
            return bridge_.empty() ? 404 : 200;
        }
        // Only names of lowercase letters, digits and dots directly under "/ui/" pass:
        // "/ui/fr/signin.html" fails on '/', "/ui/Main.html" on the capital, and any ".." is
        // refused, so no path reaches outside win2/pages/ui.
        if (p.compare(0, 4, "/ui/") != 0 || p.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.", 4) !=
                                                std::string::npos || p.find("..") != std::string::npos)
            return 404;
        // E.g. "/ui/signin.html" is read from QB_SOURCE_DIR + "/win2/pages/ui/signin.html"; binary
        // mode sends the bytes unchanged.
        std::ifstream f(std::string(QB_SOURCE_DIR) + "/win2/pages" + p, std::ios::binary);
        // A name that passed the filter but has no file is a 404 like any other, and answer()
        // records it as missing.
        if (!f)
            return 404;
        // Reads the whole file through its buffer into one string, so the response carries its
        // exact length.
        std::stringstream ss;
        ss << f.rdbuf();
        *body = ss.str();
        *ctype = type(p);
        return 200;
    }

    std::string answer(const std::string &path)
    {
        // These defaults are what a 404 from the filter or a missing file sends: the text
        // "missing" as text/plain.
        std::string body = "missing", ctype = "text/plain", csp;
        // Called before the lock below is taken; see page() for why the two must not nest.
        int status = page(path, &body, &ctype);
        {
            // csp_ is copied under the lock so the response is built outside it with a consistent
            // policy.
            std::lock_guard<std::mutex> g(mu_);
            csp = csp_;
            // Every non-200 path but the bridge's is recorded, up to 16, so a page that keeps
            // asking for something absent cannot grow the list without bound; TearDown turns each
            // into a failure.
            if (status != 200 && path.compare(0, 13, "/ui/bridge.js") != 0 && missing_.size() < 16)
                missing_.push_back(path);
        }
        // Only two answers exist: 200 with the file, or 404 with whatever body and type were left.
        return pageResponse(status == 200 ? "200 OK" : "404 Not Found",
                            "Content-Type: " + ctype + "\r\nContent-Security-Policy: " + csp + "\r\n",
                            body);
    }

    std::mutex mu_;
    // In force until SetUpTestSuite calls setService; until then the pages may connect to nothing
    // but their own origin.
    std::string csp_ = "default-src 'self'";
    std::string bridge_;
    // Filled by answer() on connection threads and emptied by takeMissing(); the cap is checked in
    // answer().
    std::vector<std::string> missing_; /* at most 16 */
    TestPageServer server_; /* last: its threads end before the rest goes */
};

/* The test bridge over `config` (a JSON object): serviceURL (the plain
 * address), secureURL (where the pages' calls go), valtoken,
 * sources, tasks, exports, errors (task id -> list), letters, drive
 * {enabled, multidrive, showsharedwithme, firstdriveletter}, props,
 * signOutPending (what getSignOutState answers until the page changes
 * window.bridgeSignOutPending).
 * While the page sets window.bridgeRefusesValues, setUserProperty throws
 * as the application's failure answer does (a store that refused);
 * window.bridgeProps holds the values as another process would change them. */
std::string bridgeScript(const std::string &config)
{
    // `config` is spliced in as raw JavaScript, so it must be a whole object literal; callers
    // close baseConfig's text themselves. Everything sits in a function so only the window.* names
    // escape. m() records [name, ...args] in bridgeCalls before calling the handler, which is the
    // shape calls() filters on; v(x) answers a fixed value, with undefined turned into null.
    // logoutUser nulls cfg.valtoken so a later getValtoken answers null, getDriveInfo hands out a
    // copy so only the setters change the drive, and getUserProperty answers null for an absent or
    // empty value.
    return "(function () {\n"
           "  var cfg = " + config + ";\n"
           "  var calls = window.bridgeCalls = [];\n"
           "  window.bridgeSignOutPending = !!cfg.signOutPending;\n"
           "  window.cspViolations = [];\n"
           "  document.addEventListener('securitypolicyviolation', function (e) {\n"
           "    window.cspViolations.push(e.violatedDirective + ' ' + e.blockedURI); });\n"
           "  var drive = cfg.drive || {enabled: false, multidrive: false, showsharedwithme: false,\n"
           "                            firstdriveletter: 'P'};\n"
           "  var props = window.bridgeProps = cfg.props || {};\n"
           "  function rec(name, args) { calls.push([name].concat(Array.prototype.slice.call(args))); }\n"
           "  function m(name, fn) { return function () { rec(name, arguments); return fn.apply(null, arguments); }; }\n"
           "  function v(x) { return function () { return x === undefined ? null : x; }; }\n"
           "  window.xze = {\n"
           "    getServiceURL: m('getServiceURL', v(cfg.serviceURL)),\n"
           "    getSecureServiceURL: m('getSecureServiceURL', v(cfg.secureURL)),\n"
           "    getValtoken: m('getValtoken', function () { return cfg.valtoken || null; }),\n"
           "    loginUser: m('loginUser', v()),\n"
           "    logoutUser: m('logoutUser', function () { cfg.valtoken = null; }),\n"
           "    getSignOutState: m('getSignOutState', function () { return window.bridgeSignOutPending ? 1 : 0; }),\n"
           "    log: function () {},\n"
           "    getAutoImportSources: m('getAutoImportSources', v(cfg.sources || [])),\n"
           "    getAutoImportTasks: m('getAutoImportTasks', v(cfg.tasks || [])),\n"
           "    getExportTasks: m('getExportTasks', v(cfg.exports || [])),\n"
           "    getTaskErrors: m('getTaskErrors', function (id) { return (cfg.errors || {})[id] || []; }),\n"
           "    addAutoImportFromSource: m('addAutoImportFromSource', v()),\n"
           "    doAutoImportSourceDialog: m('doAutoImportSourceDialog', v(null)),\n"
           "    doExportDialog: m('doExportDialog', v(null)),\n"
           "    pauseTask: m('pauseTask', v(-1)),\n"
           "    removeTask: m('removeTask', v(1)),\n"
           "    removeAutoImportSource: m('removeAutoImportSource', v(1)),\n"
           "    showPreferences: m('showPreferences', v()),\n"
           "    openBrowserWindowAt: m('openBrowserWindowAt', v()),\n"
           "    getDriveInfo: m('getDriveInfo', function () { return Object.assign({}, drive); }),\n"
           "    getAvailableDriveLetters: m('getAvailableDriveLetters', v(cfg.letters || '')),\n"
           "    setDriveEnabled: m('setDriveEnabled', function (f) { drive.enabled = f !== 0; }),\n"
           "    setDriveMulti: m('setDriveMulti', function (f) { drive.multidrive = f !== 0; }),\n"
           "    setDriveShowShared: m('setDriveShowShared', function (f) { drive.showsharedwithme = f !== 0; }),\n"
           "    setFirstDriveLetter: m('setFirstDriveLetter', function (l) {\n"
           "      drive.firstdriveletter = String(l).charAt(0).toUpperCase(); }),\n"
           "    getUserProperty: m('getUserProperty', function (n) {\n"
           "      return props[n] === undefined || props[n] === '' ? null : props[n]; }),\n"
           "    setUserProperty: m('setUserProperty', function (n, x) {\n"
           "      if (window.bridgeRefusesValues) {\n"
           "        var e = new Error('refused'); e.code = 0x80004005 | 0; throw e; }\n"
           "      props[n] = x; })\n"
           "  };\n"
           "})();\n";
}

// Collects the browser's events as (event, detail) pairs; every access takes mu, so the callback
// and the test thread can share list.
struct Events {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> list;

    // A null detail is stored as "" so loaded() can compare it with a URL without a null check.
    static void fn(void *user, int event, const char *detail)
    {
        Events *e = (Events *)user;
        std::lock_guard<std::mutex> g(e->mu);
        e->list.push_back({event, detail ? detail : ""});
    }
    // The count before a navigation: loaded() only searches from this index, so an earlier load of
    // the same URL, such as signin.html loaded twice in one case, cannot satisfy the wait.
    size_t mark()
    {
        std::lock_guard<std::mutex> g(mu);
        return list.size();
    }
    // True once a LOADED event for exactly `url` was recorded at or after index `from`.
    bool loaded(const std::string &url, size_t from)
    {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = from; i < list.size(); i++)
            if (list[i].first == BRBROWSER_EVENT_LOADED && list[i].second == url)
                return true;
        return false;
    }
};

/* The stand-in's valtoken for a new account. */
std::string addAccount(Standin &s, const std::string &email, const std::string &password)
{
    // Returns "" on any failure, which callers check with ASSERT_FALSE(...empty()) before using
    // the token.
    std::string reply;
    // The address and password go through js(), so quotes and other characters in them cannot
    // break the control request's JSON.
    if (s.control("POST", "/_ctl/account", "{\"email\": " + js(email) + ", \"password\": " + js(password) + "}",
                  &reply) != 200)
        return "";
    // The reply is searched for its "valtoken" member, and that member is read as a string of at
    // most 256 bytes; a reply without it, or with a longer or non-string value, gives "".
    brbjson_span v;
    std::string token;
    if (brbjson__find(reply.data(), reply.size(), "valtoken", &v) != 0 || brbjson__string(v, &token, 256) != 0)
        return "";
    return token;
}

// Markup with an onerror handler: the cases expect it back as literal text, no img element on the
// page, and window.pwned still undefined.
const char *kHostile = "<img src=x onerror=\"window.pwned=1\">";

// One browser, page server, Standin and event list are shared by every case of the suite; each
// case reloads a page and resets the Standin rather than starting anything anew.
class Pages : public ::testing::Test {
protected:
    // Runs once before the first case; when anything fails it leaves b_ null, and then SetUp skips
    // or fails each case instead of this function aborting the suite.
    static void SetUpTestSuite()
    {
        // Without a browser nothing is created, and SetUp skips every case by the same check.
        char path[4096];
        if (brbrowser__find(path, sizeof path) != 0)
            return;
        // XDG_CACHE_HOME points at a temporary folder before brbrowser__open, so it is already in
        // the environment when the browser starts.
        cache_ = new TempDir();
        setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
        server_ = new PageServer();
        standin_ = new Standin();
        // A failed start leaves b_ null, so each case fails at SetUp's ASSERT_NE(b_, nullptr).
        if (standin_->start() != 0)
            return;
        // connect-src now names the Standin, and "{}" gives a bridge whose getters answer null or
        // empty values until a case loads its own config.
        server_->setService(standin_->url(""));
        server_->setBridge(bridgeScript("{}"));
        events_ = new Events();
        // Zero-initialised so any option not set below keeps its zero value.
        brbrowser_options o = {};
        std::string url = server_->url("/ui/blank.html"), origin = server_->origin();
        o.url = url.c_str();
        o.allowedOrigin = origin.c_str();
        o.headless = 1;
        o.width = 1024;
        o.height = 600;
        o.onEvent = Events::fn;
        o.user = events_;
        // A browser that opened but never loaded the blank page is closed and cleared, so the
        // cases fail in SetUp rather than drive a page that is not there.
        if (brbrowser__open(&b_, &o) == 0 && !waitUntil([&] { return events_->loaded(url, 0); })) {
            brbrowser__close(b_);
            b_ = nullptr;
        }
    }
    // The browser is closed first: it still talks to the page server and the Standin, and its
    // event callback writes into events_, so neither may be freed before it.
    static void TearDownTestSuite()
    {
        brbrowser__close(b_);
        b_ = nullptr;
        delete events_;
        delete standin_;
        delete server_;
        delete cache_;
        events_ = nullptr;
        standin_ = nullptr;
        server_ = nullptr;
        cache_ = nullptr;
    }
    // Runs before each case; the browser check is repeated so a machine without one skips rather
    // than fails.
    void SetUp() override
    {
        char path[4096];
        if (brbrowser__find(path, sizeof path) != 0)
            GTEST_SKIP() << "no chromium installed";
        ASSERT_NE(standin_, nullptr);
        ASSERT_NE(b_, nullptr);
        // Each case starts from reset(), so nothing one case set up on the Standin is assumed by
        // the next.
        ASSERT_EQ(standin_->reset(), 0);
        // The pages' calls come from server_'s origin, a different port from the Standin's, so the
        // Standin must allow it; SignIn checks that same origin in the Origin header.
        ASSERT_EQ(standin_->set("{\"allow_origin\": " + js(server_->origin()) + "}"), 0);
    }
    // Runs after each case, while the page it left is still loaded.
    void TearDown() override
    {
        // Skipped when there is no browser or the case already failed fatally or was skipped,
        // since the page may not be in a state to answer.
        if (b_ && !HasFatalFailure() && !IsSkipped()) {
            // "0:\"[]\"" is a successful evaluation whose JSON is the string "[]": no violation
            // was recorded; without a bridge the listener is never installed and the fallback
            // gives the same empty list.
            EXPECT_EQ(eval("JSON.stringify(window.cspViolations || [])"), "0:\"[]\"");
        }
        /* A page asks for nothing that is not there (a favicon included). */
        for (const std::string &p : server_ ? server_->takeMissing() : std::vector<std::string>())
            ADD_FAILURE() << "asked for a missing " << p;
    }

    /* Sends the page `path` with the test bridge over `config` (none: no
     * bridge script at all) and waits for it to load. */
    void load(const std::string &path, const std::string &config)
    {
        // An empty config leaves the bridge empty, so the page's own request for bridge.js gets a
        // 404 and it runs as if the application were absent.
        server_->setBridge(config.empty() ? "" : bridgeScript(config));
        // Marked before navigating so the LOADED event of a previous load of the same URL does not
        // count.
        size_t m = events_->mark();
        std::string url = server_->url(path);
        ASSERT_EQ(brbrowser__navigate(b_, url.c_str()), 0);
        // Only waits for the load event; anything the page fetches after loading must be awaited
        // with becomes().
        ASSERT_TRUE(waitUntil([&] { return events_->loaded(url, m); })) << path;
    }
    // For navigations the page makes by itself, e.g. the sign-in page moving on to browser.html;
    // the mark must be taken before the action that triggers it.
    bool waitLoaded(const std::string &path, size_t mark)
    {
        return waitUntil([&] { return events_->loaded(server_->url(path), mark); });
    }

    /* "rc:json" of the expression's value. */
    static std::string eval(const std::string &expr)
    {
        // The answer is "rc:json", e.g. "0:true" for a successful boolean and "0:\"Done\"" for a
        // string.
        return evalAnswer(b_, expr);
    }
    // The !! turns any value into true or false, so only a truthy value gives exactly "0:true"; an
    // error or a missing element counts as not holding.
    static bool holds(const std::string &expr) { return eval("!!(" + expr + ")") == "0:true"; }
    /* Waits until the expression holds. */
    static bool becomes(const std::string &expr)
    {
        // Repeats holds() until it is true or waitUntil gives up, for effects of the page's
        // asynchronous calls.
        return waitUntil([&] { return holds(expr); });
    }
    /* The bridge calls of that name, as JSON. */
    static std::string calls(const std::string &name)
    {
        // Stringified in the page, so the result is a JSON string holding JSON text; compare it
        // with asEval of the expected list, e.g. asEval("[[\"logoutUser\"]]").
        return eval("JSON.stringify(bridgeCalls.filter(function (c) { return c[0] === " + js(name) + "; }))");
    }
    static std::string text(const std::string &selector)
    {
        // The `|| {}` keeps a selector that matches nothing from throwing; the answer is then the
        // value of a missing property, which differs from any expected text.
        return eval("(document.querySelector(" + js(selector) + ") || {}).textContent");
    }
    /* The service calls the stand-in saw (not the browser's preflights). */
    static std::vector<StandinRequest> posts()
    {
        // Only POSTs are kept: the browser's CORS preflights use OPTIONS and are not service
        // calls.
        std::vector<StandinRequest> out;
        for (StandinRequest &r : standin_->requests())
            if (r.method == "POST")
                out.push_back(r);
        return out;
    }
    /* A JSON text as eval reports it: a JSON string of it. */
    static std::string asEval(const std::string &json) { return "0:" + js(json); }

    // Static because the suite's set-up and tear-down are static and every case shares one of
    // each; each is null until SetUpTestSuite creates it and again after TearDownTestSuite.
    static TempDir *cache_;
    static PageServer *server_;
    static Standin *standin_;
    static Events *events_;
    static brbrowser_s *b_;
};

TempDir *Pages::cache_ = nullptr;
PageServer *Pages::server_ = nullptr;
Standin *Pages::standin_ = nullptr;
Events *Pages::events_ = nullptr;
brbrowser_s *Pages::b_ = nullptr;

/* The pages' calls carry the token or a password: they go to the secure
 * address (`serviceURL`, the stand-in), never to the plain one, where
 * nothing listens. */
std::string baseConfig(const std::string &serviceURL, const std::string &token)
{
    // The object is left open: callers append "}" or further members and then "}". Port 1 on the
    // loopback is the plain address; an empty token becomes null, so getValtoken answers null as
    // for a user who never signed in.
    return "{\"serviceURL\": \"http://127.0.0.1:1/svc/api\", \"secureURL\": " + js(serviceURL) +
           ", \"valtoken\": " + (token.empty() ? "null" : js(token));
}

std::string fill(const std::string &email, const std::string &password)
{
    // Sets the fields' values by script, without typing, so the case sees what the page does with
    // the values at submit time.
    return "document.getElementById('email').value = " + js(email) + "; "
           "document.getElementById('password').value = " + js(password) + "; ";
}

// Signs in to an account made on the Standin, then makes a new one, and checks each time that the
// page hands the service's token to loginUser.
TEST_F(Pages, SignInAndNewAccountHandTheServiceTokenToTheApplication)
{
    /* Characters the envelope must escape, and a quote. */
    const std::string password = "pw&<1>\"x";
    // The password holds &, <, > and a quote, so the request only carries it intact if the page
    // escapes it.
    std::string annToken = addAccount(*standin_, "ann@example.invalid", password);
    ASSERT_FALSE(annToken.empty());
    // Closed with "}" and no token: the page starts signed out.
    std::string config = baseConfig(standin_->url("/svc/api"), "") + "}";

    load("/ui/signin.html", config);
    // The debug banner stays hidden whenever a bridge is present.
    EXPECT_TRUE(holds("document.getElementById('debug-banner').hidden"));
    // The address is padded with spaces; the request checked below carries it trimmed.
    eval(fill("  ann@example.invalid ", password) + "document.getElementById('submit').click()");
    // The service call is asynchronous, so the case waits for its effect on the bridge.
    ASSERT_TRUE(becomes("bridgeCalls.some(function (c) { return c[0] === 'loginUser'; })"));
    // Exactly one loginUser, with the token the Standin issued for this account.
    EXPECT_EQ(calls("loginUser"), asEval("[[\"loginUser\"," + js(annToken) + "]]"));
    EXPECT_EQ(calls("logoutUser"), asEval("[]"));
    // The password field is emptied once the sign-in is done.
    EXPECT_TRUE(holds("document.getElementById('password').value === ''"));

    std::vector<StandinRequest> reqs = posts();
    // One service call per sign-in; preflights are already filtered out by posts().
    ASSERT_EQ(reqs.size(), 1u);
    const StandinRequest &r = reqs[0];
    EXPECT_EQ(r.op, "loginUser");
    EXPECT_EQ(r.opKind, "json");
    EXPECT_EQ(r.target, "/svc/api/json/loginUser");
    ASSERT_NE(r.arg("email"), nullptr);
    EXPECT_EQ(*r.arg("email"), "ann@example.invalid");
    ASSERT_NE(r.arg("password"), nullptr);
    EXPECT_EQ(*r.arg("password"), password);
    ASSERT_NE(r.arg("clientid"), nullptr);
    EXPECT_EQ(r.arg("clientid")->size(), 22u);
    // Sign-in carries no token: the envelope adds the stored one to every call except sign-in.
    EXPECT_EQ(r.arg("valtoken"), nullptr);
    ASSERT_NE(r.header("Origin"), nullptr);
    // The call came from the page server's origin, the one SetUp allowed.
    EXPECT_EQ(*r.header("Origin"), server_->origin());

    /* A new account: createUser, and its token goes to the application;
     * signing in to it later gives the same token. */
    load("/ui/signin.html", config);
    // toggle-mode switches the form to a new account, which also fills the confirmation field
    // password2.
    eval("document.getElementById('toggle-mode').click(); " + fill("bo@example.invalid", "new-pw") +
         "document.getElementById('password2').value = 'new-pw'; document.getElementById('submit').click()");
    ASSERT_TRUE(becomes("bridgeCalls.some(function (c) { return c[0] === 'loginUser'; })"));
    // Each load reruns the bridge script, which empties bridgeCalls, so this list holds the new
    // account's call only.
    std::string made = calls("loginUser");
    reqs = posts();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].op, "createUser");
    // The new account's token differs from ann's.
    EXPECT_NE(made, asEval("[[\"loginUser\"," + js(annToken) + "]]"));
    load("/ui/signin.html", config);
    eval(fill("bo@example.invalid", "new-pw") + "document.getElementById('submit').click()");
    ASSERT_TRUE(becomes("bridgeCalls.some(function (c) { return c[0] === 'loginUser'; })"));
    // Signing in to that account gives the same single call, so the token handed over at creation
    // is the account's own.
    EXPECT_EQ(calls("loginUser"), made);
}

/* A sign-out the application has not finished is said on the sign-in
 * page until it is; the form works meanwhile. */
TEST_F(Pages, SignInSaysASignOutIsNotFinishedUntilItIs)
{
    // Left open so the two loads below can add signOutPending or close it as they are.
    std::string config = baseConfig(standin_->url("/svc/api"), "");
    load("/ui/signin.html", config + ", \"signOutPending\": true}");
    EXPECT_TRUE(holds("!document.getElementById('signout-pending').hidden"));
    EXPECT_EQ(text("#signout-pending"),
              asEval("The sign-out is not finished: another program is using the settings. "
                     "Quillbox keeps trying and finishes it as soon as it can."));
    // The form stays usable while the notice is shown.
    EXPECT_TRUE(holds("!document.getElementById('submit').disabled"));
    eval("window.bridgeSignOutPending = false");
    // Hidden without a reload, so the page keeps asking getSignOutState while the notice is up.
    EXPECT_TRUE(becomes("document.getElementById('signout-pending').hidden"));
    // Without signOutPending the flag is !!undefined, false; the page still asks once and keeps
    // the notice hidden.
    load("/ui/signin.html", config + "}");
    EXPECT_TRUE(holds("bridgeCalls.some(function (c) { return c[0] === 'getSignOutState'; })"));
    EXPECT_TRUE(holds("document.getElementById('signout-pending').hidden"));
}

TEST_F(Pages, RefusedSignInSaysWhyAndCallsNothing)
{
    // Only this account exists, so the second case's address is unknown to the Standin.
    ASSERT_FALSE(addAccount(*standin_, "ann@example.invalid", "right").empty());
    struct Case {
        const char *email, *password, *words;
    } cases[] = {
        {"ann@example.invalid", "wrong", "The e-mail address or password is not correct."},
        {"nobody@example.invalid", "right", "There is no account with this e-mail address."},
        {"ann@example.invalid", "", "Enter your e-mail address and password."},
    };
    // A wrong password, an unknown address and an empty password, each with its own message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        // The address here ends in a slash; LibraryReads shows the library's serviceURL yields
        // that same form from the plain one.
        load("/ui/signin.html", baseConfig(standin_->url("/svc/api/"), "") + "}");
        eval(fill(c.email, c.password) + "document.getElementById('submit').click()");
        ASSERT_TRUE(becomes("!document.getElementById('error').hidden"));
        EXPECT_EQ(text("#error"), asEval(c.words));
        // A refused sign-in hands nothing to the application, neither a token nor a sign-out.
        EXPECT_EQ(calls("loginUser"), asEval("[]"));
        EXPECT_EQ(calls("logoutUser"), asEval("[]"));
        /* The form takes another try. */
        EXPECT_TRUE(holds("!document.getElementById('submit').disabled"));
    }
}

// With ?verify=1 the sign-in page checks the stored token: kept on success, dropped on a refusal,
// and neither when the service is unreachable.
TEST_F(Pages, VerifyKeepsAGoodTokenDropsARefusedOneAndWaitsOutAnUnreachableService)
{
    std::string good = addAccount(*standin_, "ann@example.invalid", "pw");
    ASSERT_FALSE(good.empty());
    struct Case {
        const char *name;
        std::string token;
        bool down, login, logout;
        // The status the Standin recorded for the one getUser call of the case.
        int status;
    } cases[] = {
        {"accepted", good, false, true, false, 200},
        {"refused", "standin-valtoken-not-issued", false, false, true, 500},
        {"unreachable", good, true, false, false, 503},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Status 503 for the unreachable case; the others set 0, with which the Standin answers
        // the accepted and refused cases with 200 and 500.
        ASSERT_EQ(standin_->set(c.down ? "{\"status\": 503}" : "{\"status\": 0}"), 0);
        // Counted before the load, since the earlier loop runs' calls stay in the Standin's
        // record.
        size_t before = posts().size();
        load("/ui/signin.html?verify=1", baseConfig(standin_->url("/svc/api"), c.token) + "}");
        // Which bridge call, or the verify actions appearing, marks the end of the check for this
        // case.
        ASSERT_TRUE(becomes(c.login    ? "bridgeCalls.some(function (c) { return c[0] === 'loginUser'; })"
                            : c.logout ? "bridgeCalls.some(function (c) { return c[0] === 'logoutUser'; })"
                                       : "!document.getElementById('verify-actions').hidden"));
        EXPECT_EQ(calls("loginUser"), asEval(c.login ? "[[\"loginUser\"," + js(c.token) + "]]" : "[]"));
        EXPECT_EQ(calls("logoutUser"), asEval(c.logout ? "[[\"logoutUser\"]]" : "[]"));
        std::vector<StandinRequest> reqs = posts();
        // One call per check, whatever the outcome.
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().status, c.status);
        // The unreachable call's content is not checked, only its status.
        if (!c.down) {
            EXPECT_EQ(reqs.back().op, "getUser");
            ASSERT_NE(reqs.back().arg("valtoken"), nullptr);
            EXPECT_EQ(*reqs.back().arg("valtoken"), c.token);
        }
        if (c.logout) {
            // After dropping a refused token the page falls back to the sign-in form.
            EXPECT_TRUE(holds("!document.getElementById('signin-form').hidden"));
        }
    }
    // Put back so the rest of this case runs against an answering Standin, as the other cases do
    // after SetUp.
    ASSERT_EQ(standin_->set("{\"status\": 0}"), 0);
}

/* The main page's fixture: a hostile source name, a hostile folder name,
 * an auto-import task that runs with failures, one that is paused, an
 * export. */
std::string mainConfig(const std::string &serviceURL, const std::string &token)
{
    // t2 names a source that is not listed, so its name comes from its percent-encoded folder
    // address, which decodes to markup; t1's current file decodes to "a<b>.jpg"; each must appear
    // as literal text.
    return baseConfig(serviceURL, token) +
           ", \"sources\": [{\"sourceid\": \"s1\", \"sourceclass\": \"user\", \"name\": " + js(kHostile) +
           ", \"uris\": [\"file:///home/u/Pictures\"]}],"
           " \"tasks\": ["
           "  {\"taskid\": \"t1\", \"sourceid\": \"s1\", \"state\": \"running\", \"totfiles\": \"10\","
           "   \"currfileidx\": \"4\", \"currentfile\": \"file:///home/u/Pictures/a%3Cb%3E.jpg\","
           "   \"errors\": \"2\", \"srcuris\": [\"file:///home/u/Pictures\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
           "  {\"taskid\": \"t2\", \"sourceid\": \"gone\", \"state\": \"canceled\", \"totfiles\": \"0\","
           "   \"srcuris\": [\"file:///home/u/%3Cimg%20src%3Dx%20onerror%3Dwindow.pwned%3D1%3E\"],"
           "   \"desturi\": \"xzeqb://dev1:svc2:77\"}],"
           " \"exports\": [{\"taskid\": \"e1\", \"state\": \"running\", \"srcuris\": [\"xzeqb://dev1:svc2\"],"
           "   \"desturi\": \"file:///home/u/Export%20here\"}],"
           " \"errors\": {\"t1\": [{\"uri\": \"file:///home/u/Pictures/bad.jpg\", \"errormask\": \"4\"},"
           "   {\"uri\": \"file:///home/u/Pictures/bad%3Aname.jpg\", \"errormask\": \"129\"},"
           "   {\"uri\": \"file:///home/u/Pictures/locked.jpg\", \"errormask\": \"512\"}]}}";
}

// Also checks that names taken from the application and from file addresses are inserted as text,
// never as markup.
TEST_F(Pages, MainPageShowsTasksAndNamesAsText)
{
    // Its token is the one listServices must carry, checked at the end.
    std::string token = addAccount(*standin_, "ann@example.invalid", "pw");
    load("/ui/browser.html", mainConfig(standin_->url("/svc/api"), token));
    /* Destinations read by their service's name once the services came. */
    ASSERT_TRUE(becomes("(document.querySelector('tr[data-task=\"t1\"] td.dest') || {}).textContent === 'Photos'"));
    EXPECT_EQ(text("tr[data-task=\"t1\"] td.name"), asEval(kHostile));
    EXPECT_EQ(text("tr[data-task=\"t2\"] td.name"), asEval("<img src=x onerror=window.pwned=1>"));
    // No img element on the whole page and no pwned flag: neither hostile name became markup.
    EXPECT_TRUE(holds("document.querySelectorAll('img').length === 0 && window.pwned === undefined"));
    EXPECT_EQ(text("tr[data-task=\"t1\"] td.state"), asEval("Running"));
    // A canceled task reads "Stopped".
    EXPECT_EQ(text("tr[data-task=\"t2\"] td.state"), asEval("Stopped"));
    // An address with a third part, a file within svc2, still reads as its service's name.
    EXPECT_EQ(text("tr[data-task=\"t2\"] td.dest"), asEval("Backup"));
    // The progress bar's value is currfileidx.
    EXPECT_TRUE(holds("document.querySelector('tr[data-task=\"t1\"] progress').value === 4"));
    EXPECT_TRUE(holds("document.querySelector('tr[data-task=\"t1\"] td.progress').textContent"
                      ".indexOf('Now: a<b>.jpg') >= 0"));
    EXPECT_EQ(text("tr[data-task=\"t1\"] button[data-action=pause]"), asEval("Pause"));
    EXPECT_EQ(text("tr[data-task=\"t2\"] button[data-action=resume]"), asEval("Resume"));
    // An export is named by its source's service, and its destination is the decoded local path.
    EXPECT_EQ(text("tr[data-task=\"e1\"] td.name"), asEval("Backup"));
    EXPECT_EQ(text("tr[data-task=\"e1\"] td.dest"), asEval("/home/u/Export here"));
    EXPECT_EQ(text("#auto-source option"), asEval(kHostile));
    EXPECT_TRUE(becomes("document.getElementById('user-name').textContent === 'Signed in as ann'"));

    /* The failures of t1, read from the application when asked for. */
    eval("document.querySelector('tr[data-task=\"t1\"] button[data-action=errors]').click()");
    ASSERT_TRUE(becomes("document.querySelector('ul.failures li')"));
    EXPECT_EQ(calls("getTaskErrors"), asEval("[[\"getTaskErrors\",\"t1\"]]"));
    // Each failure reads as its decoded path and a sentence chosen from its errormask.
    EXPECT_EQ(text("ul.failures li"), asEval("/home/u/Pictures/bad.jpg: Quillbox could not be reached"));
    EXPECT_EQ(text("ul.failures li:nth-child(2)"),
              asEval("/home/u/Pictures/bad:name.jpg: Quillbox did not accept the name"));
    EXPECT_EQ(text("ul.failures li:nth-child(3)"),
              asEval("/home/u/Pictures/locked.jpg: could not be read on this computer"));

    /* The page called the service with the stored token. */
    bool listed = false;
    // Every listServices call must carry the stored token, and at least one must have been made.
    for (const StandinRequest &r : posts())
        if (r.op == "listServices") {
            listed = true;
            ASSERT_NE(r.arg("valtoken"), nullptr);
            EXPECT_EQ(*r.arg("valtoken"), token);
        }
    EXPECT_TRUE(listed);
}

// Finished runs with failures, stop reasons or a former wait must not read or look like a clean
// "Done".
TEST_F(Pages, MainPageSaysDoneOnlyWhenNothingFailed)
{
    std::string token = addAccount(*standin_, "ann@example.invalid", "pw");
    load("/ui/browser.html",
         baseConfig(standin_->url("/svc/api"), token) +
             ", \"sources\": [], \"exports\": [], \"errors\": {}, \"tasks\": ["
             "  {\"taskid\": \"ok\", \"state\": \"finished\", \"totfiles\": \"3\", \"currfileidx\": \"3\","
             "   \"srcuris\": [\"file:///home/u/A\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"bad\", \"state\": \"finished\", \"errors\": \"2\", \"totfiles\": \"3\","
             "   \"srcuris\": [\"file:///home/u/B\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"cut\", \"state\": \"finished\", \"errors\": \"147\", \"totfiles\": \"150\","
             "   \"currfileidx\": \"150\", \"stopreason\": \"unreachable\", \"notsent\": \"147\","
             "   \"retryat\": \"1800000000000\", \"timestamp\": \"1800000000000\","
             "   \"srcuris\": [\"file:///home/u/C\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"full\", \"state\": \"finished\", \"stopreason\": \"datafull\","
             "   \"srcuris\": [\"file:///home/u/D\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"cert\", \"state\": \"finished\", \"stopreason\": \"untrusted\","
             "   \"errors\": \"1\", \"errormask\": \"4\", \"notsent\": \"2\", \"totfiles\": \"3\","
             "   \"srcuris\": [\"file:///home/u/G\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"kept\", \"state\": \"running\", \"waitingsince\": \"1800000000000\","
             "   \"srcuris\": [\"file:///home/u/E\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             "  {\"taskid\": \"over\", \"state\": \"finished\", \"waitingsince\": \"1800000000000\","
             "   \"srcuris\": [\"file:///home/u/F\"], \"desturi\": \"xzeqb://dev1:svc1\"},"
             /* The service lost while the run made its top folder: the folder's
              * failure, and the files in it not sent. */
             "  {\"taskid\": \"top\", \"state\": \"finished\", \"errors\": \"1\", \"errormask\": \"4\","
             "   \"totfiles\": \"3\", \"currfileidx\": \"0\", \"stopreason\": \"unreachable\", \"notsent\": \"3\","
             "   \"timestamp\": \"1800000000000\", \"retryat\": \"1800000000000\","
             "   \"srcuris\": [\"file:///home/u/Documents%20of%20the%20whole%20family%20and%20of%20friends\"],"
             "   \"desturi\": \"xzeqb://dev9:svc9\"},"
             "  {\"taskid\": \"one\", \"state\": \"finished\", \"errors\": \"1\", \"totfiles\": \"1\","
             "   \"currfileidx\": \"1\", \"stopreason\": \"unreachable\", \"notsent\": \"1\", \"skipped\": \"1\","
             "   \"srcuris\": [\"file:///home/u/H\"], \"desturi\": \"xzeqb://dev1:svc1\"}]}");
    // Waits for the last row, so every row of the table is drawn.
    ASSERT_TRUE(becomes("document.querySelector('tr[data-task=\"one\"] td.state')"));
    const struct {
        const char *task, *state;
    } cases[] = {
        {"ok", "Done"},
        {"bad", "Done, with failures"},
        {"cut", "Stopped: Quillbox cannot be reached"},
        {"full", "Stopped: the disk of this computer is full"},
        {"cert", "Stopped: the certificate of Quillbox is not trusted"},
        {"over", "Done"},
        {"top", "Stopped: Quillbox cannot be reached"},
    };
    // Each row's state sentence; "over" finished after waiting and still reads "Done".
    for (const auto &c : cases)
        EXPECT_EQ(text(std::string("tr[data-task=\"") + c.task + "\"] td.state"), asEval(c.state))
            << c.task;
    /* Only a run that is done without failures is drawn as done. */
    auto colour = [&](const char *task) {
        // The computed colour of a row's state, compared between rows below rather than with fixed
        // values.
        return eval(std::string("getComputedStyle(document.querySelector('tr[data-task=\"") + task +
                    "\"] td.state')).color");
    };
    // A finished run that once waited looks like a clean finish.
    EXPECT_EQ(colour("over"), colour("ok"));
    for (const char *task : {"bad", "cut", "full", "top", "cert"})
        EXPECT_NE(colour(task), colour("ok")) << task;
    // Failures alone are drawn apart from a stop as well.
    EXPECT_NE(colour("bad"), colour("cut")); /* failures apart from a stop */
    /* Counts in the language's own forms, one and more. */
    const struct {
        const char *selector, *shows;
    } counts[] = {
        {"tr[data-task=\"cut\"] div.notsent", "147 files not sent"},
        {"tr[data-task=\"top\"] div.notsent", "3 files not sent"},
        {"tr[data-task=\"one\"] div.notsent", "1 file not sent"},
        {"tr[data-task=\"top\"] .progress span", "0 of 3 files"},
        {"tr[data-task=\"one\"] .progress span", "1 of 1 file"},
        {"tr[data-task=\"bad\"] div.errors", "2 files failed Show failures"},
        {"tr[data-task=\"one\"] div.errors", "1 file failed Show failures"},
    };
    // Singular and plural forms: 1 file and 3 or 147 files.
    for (const auto &c : counts)
        EXPECT_EQ(text(c.selector), asEval(c.shows)) << c.selector;
    /* At the main window's size lines break between words: no word, and no
     * time, is cut across two lines. */
    EXPECT_EQ(eval("(function () { var cut = [], w = document.createTreeWalker("
                   "document.querySelector('table.tasks'), NodeFilter.SHOW_TEXT);"
                   " for (var n; (n = w.nextNode());) {"
                   "   var re = /\\S+/g, m; while ((m = re.exec(n.data))) {"
                   "     var r = document.createRange(); r.setStart(n, m.index); r.setEnd(n, m.index + m[0].length);"
                   "     var tops = {}; Array.prototype.forEach.call(r.getClientRects(), function (x) {"
                   "       tops[Math.round(x.top)] = 1; });"
                   "     if (Object.keys(tops).length > 1) cut.push(m[0]); } }"
                   " var times = Array.prototype.filter.call(document.querySelectorAll('table.tasks .time'),"
                   "   function (e) { var t = {}; Array.prototype.forEach.call(e.getClientRects(), function (x) {"
                   "     t[Math.round(x.top)] = 1; }); return Object.keys(t).length > 1; }).length;"
                   " return cut.join(' ') + '|' + times; })()"),
              asEval("|0"));
    // A stopped run that will be retried says when.
    EXPECT_TRUE(holds("document.querySelector('tr[data-task=\"cut\"] div.retryat').textContent"
                      ".indexOf('Trying again at ') === 0"));
    /* A run kept waiting by a service that does not answer says since when. */
    EXPECT_TRUE(holds("document.querySelector('tr[data-task=\"kept\"] td.state').textContent === "
                      "'Waiting: Quillbox has not answered since ' + "
                      "new Date(1800000000000).toLocaleTimeString('en')"))
        << text("tr[data-task=\"kept\"] td.state");
}

/* A task's storage in words: its name from the service list; without the
 * list (the service failed to give it) a sentence saying so, and one the
 * list does not hold is said to be offline: never its address. A service
 * that refuses the session token says the sign-in has expired, never that
 * a password is wrong (nobody typed one). */
TEST_F(Pages, MainPageSaysStoragesAndARefusedSessionInWords)
{
    // The service-name lookups run once with the list and once for each fault code of
    // listServices.
    std::string token = addAccount(*standin_, "ann@example.invalid", "pw");
    // a's service is listed; b's device and service are not in the list; the export reads from
    // svc2.
    const std::string config =
        baseConfig(standin_->url("/svc/api"), token) +
        ", \"sources\": [], \"errors\": {}, \"tasks\": ["
        "  {\"taskid\": \"a\", \"state\": \"running\", \"srcuris\": [\"file:///home/u/A\"],"
        "   \"desturi\": \"xzeqb://dev1:svc1\"},"
        "  {\"taskid\": \"b\", \"state\": \"finished\", \"srcuris\": [\"file:///home/u/B\"],"
        "   \"desturi\": \"xzeqb://dev9:svc9:12\"}],"
        " \"exports\": [{\"taskid\": \"e\", \"state\": \"running\", \"srcuris\": [\"xzeqb://dev1:svc2\"],"
        "   \"desturi\": \"file:///home/u/Export\"}]}";
    // The sentence every storage shows when the list could not be fetched.
    const char *unlisted = "A Quillbox storage (the list of storages could not be fetched)";
    const struct {
        const char *name;
        const char *fault; /* of listServices; NULL: the list comes */
        const char *a, *b, *e, *error;
        bool signIn; /* the error carries the way to sign in again */
    } cases[] = {
        {"listed", nullptr, "Photos", "A Quillbox storage that is not online", "Backup", "", false},
        {"service failed", "608", unlisted, unlisted, unlisted, "Quillbox had a passing problem. Please try again.",
         false},
        {"session refused", "606", unlisted, unlisted, unlisted, "Your sign-in has expired. Please sign in again.",
         true},
        {"token invalid", "826", unlisted, unlisted, unlisted, "Your sign-in has expired. Please sign in again.",
         true},
    };
    // The "listed" case runs first, before any fault is set on the Standin within this case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only listServices fails: with status 500 and a fault carrying the case's error code.
        if (c.fault) {
            ASSERT_EQ(standin_->soap(std::string("{\"op\": \"listServices\", \"status\": 500, "
                                                 "\"fault\": {\"errorCode\": \"") + c.fault + "\"}}"),
                      0);
        }
        load("/ui/browser.html", config);
        // Waits until the export's name is no longer the loading text, the sign that the lookup
        // ended either way.
        ASSERT_TRUE(becomes("document.querySelector('tr[data-task=\"e\"] td.name') && "
                            "document.querySelector('tr[data-task=\"e\"] td.name').textContent !== "
                            "'Looking up the storage\u2026'"));
        EXPECT_EQ(text("tr[data-task=\"a\"] td.dest"), asEval(c.a));
        EXPECT_EQ(text("tr[data-task=\"b\"] td.dest"), asEval(c.b));
        EXPECT_EQ(text("tr[data-task=\"e\"] td.name"), asEval(c.e));
        // The sign-in button's text follows the message, so textContent ends in " Sign in" when
        // there is one.
        EXPECT_EQ(text("#main-error"), asEval(std::string(c.error) + (c.signIn ? " Sign in" : "")));
        if (c.signIn) {
            // The bridge log is cleared first so only the button's call is counted.
            eval("bridgeCalls.length = 0; document.querySelector('#main-error button').click()");
            EXPECT_EQ(calls("logoutUser"), asEval("[[\"logoutUser\"]]"));
        } else {
            EXPECT_TRUE(holds("!document.querySelector('#main-error button')"));
        }
        // No "xzeqb:" address may show, neither in the page's text nor in any title attribute.
        EXPECT_TRUE(holds("document.body.innerText.indexOf('xzeqb:') < 0 && "
                          "!Array.prototype.some.call(document.querySelectorAll('[title]'),"
                          " function (e) { return e.title.indexOf('xzeqb:') >= 0; })"))
            << eval("document.body.innerText");
    }
}

// Each control must make exactly one bridge call with the expected arguments.
TEST_F(Pages, MainPageActsThroughTheBridge)
{
    std::string token = addAccount(*standin_, "ann@example.invalid", "pw");
    load("/ui/browser.html", mainConfig(standin_->url("/svc/api"), token));
    // The destination list is enabled once the services arrived, so its value can be sent.
    ASSERT_TRUE(becomes("!document.getElementById('auto-dest').disabled"));
    struct Case {
        const char *click, *name, *want;
    } cases[] = {
        {"tr[data-task=\"t1\"] button[data-action=pause]", "pauseTask", "[[\"pauseTask\",\"t1\",1]]"},
        {"tr[data-task=\"t2\"] button[data-action=resume]", "pauseTask", "[[\"pauseTask\",\"t2\",0]]"},
        {"tr[data-task=\"e1\"] button[data-action=stop]", "pauseTask", "[[\"pauseTask\",\"e1\",1]]"},
        {"#auto-add", "addAutoImportFromSource", "[[\"addAutoImportFromSource\",\"s1\",\"xzeqb://dev1:svc1\"]]"},
        {"#auto-add-folder", "doAutoImportSourceDialog", "[[\"doAutoImportSourceDialog\",\"user\"]]"},
        {"#export-start", "doExportDialog", "[[\"doExportDialog\",[\"xzeqb://dev1:svc1\"]]]"},
        {"#auto-remove-source", "removeAutoImportSource", "[[\"removeAutoImportSource\",\"s1\"]]"},
        {"#open-prefs", "showPreferences", "[[\"showPreferences\",null]]"},
        {"#sign-out", "logoutUser", "[[\"logoutUser\"]]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.click);
        // The log is cleared before each click so only that click's calls are compared.
        eval("bridgeCalls.length = 0; document.querySelector(" + js(c.click) + ").click()");
        EXPECT_EQ(calls(c.name), asEval(c.want));
    }
    /* Removing asks first (the default), then removes. */
    eval("bridgeCalls.length = 0; document.querySelector('tr[data-task=\"t1\"] button[data-action=remove]').click()");
    // The first click only asks for confirmation.
    EXPECT_EQ(calls("removeTask"), asEval("[]"));
    // The confirm button then removes the task.
    eval("document.querySelector('tr[data-task=\"t1\"] button.danger').click()");
    EXPECT_EQ(calls("removeTask"), asEval("[[\"removeTask\",\"t1\"]]"));
    /* The drive switch, read back from the application. */
    eval("bridgeCalls.length = 0; document.getElementById('drive-enabled').click()");
    // The drive starts disabled, so the click sends 1.
    EXPECT_EQ(calls("setDriveEnabled"), asEval("[[\"setDriveEnabled\",1]]"));
    // The letter comes from getDriveInfo, which answers P from the bridge's drive config.
    EXPECT_EQ(text("#drive-state"), asEval("The drive starts at letter P."));
}

TEST_F(Pages, PreferencesRoundTripTheDriveLetterAndUserProperties)
{
    // Free letters out of order, the letter in use (P) among them, confirmremove stored as "0" and
    // showfinished not stored at all.
    load("/ui/preferences.html",
         baseConfig(standin_->url("/svc/api"), "tok") +
             ", \"letters\": \"GDEQF\", \"props\": {\"confirmremove\": \"0\"},"
             " \"drive\": {\"enabled\": true, \"multidrive\": false, \"showsharedwithme\": false,"
             " \"firstdriveletter\": \"P\"}}");
    /* The free letters and the one in use, in order. */
    EXPECT_EQ(eval("Array.prototype.map.call(document.querySelectorAll('#pref-drive-letter option'),"
                   " function (o) { return o.value; }).join('')"),
              "0:\"DEFGPQ\"");
    // The letter in use is selected.
    EXPECT_EQ(eval("document.getElementById('pref-drive-letter').value"), "0:\"P\"");
    // Setting the value by script fires no event, so change is dispatched for the page to act on
    // it.
    eval("var s = document.getElementById('pref-drive-letter'); s.value = 'Q';"
         " s.dispatchEvent(new Event('change'))");
    EXPECT_EQ(calls("setFirstDriveLetter"), asEval("[[\"setFirstDriveLetter\",\"Q\"]]"));
    EXPECT_EQ(eval("document.getElementById('pref-drive-letter').value"), "0:\"Q\"");
    EXPECT_EQ(text("#prefs-status"), asEval("Saved."));

    /* Stored properties show; a change is stored and read back. */
    EXPECT_TRUE(holds("!document.getElementById('pref-confirmremove').checked"));
    // An absent property answers null and leaves its box unchecked.
    EXPECT_TRUE(holds("!document.getElementById('pref-showfinished').checked"));
    eval("document.getElementById('pref-showfinished').click()");
    EXPECT_EQ(calls("setUserProperty"), asEval("[[\"setUserProperty\",\"showfinished\",\"1\"]]"));
    EXPECT_TRUE(holds("document.getElementById('pref-showfinished').checked"));
    EXPECT_EQ(text("#prefs-status"), asEval("Saved."));
    /* A value the store refused is not shown as saved, even where another
     * process stored the same value meanwhile; the box shows what it holds. */
    eval("window.bridgeProps.confirmremove = '1'; window.bridgeRefusesValues = true;"
         " document.getElementById('pref-confirmremove').click()");
    // The refused store throws in setUserProperty, and the page reports that instead of "Saved.".
    EXPECT_EQ(text("#prefs-status"), asEval("That could not be saved."));
    // The box shows the value another process stored ('1') even though this change was refused.
    EXPECT_TRUE(holds("document.getElementById('pref-confirmremove').checked"));
    // Cleared so later clicks are stored again.
    eval("window.bridgeRefusesValues = false");

    /* Shared folders need one drive per service. */
    EXPECT_TRUE(holds("document.getElementById('pref-drive-shared').disabled"));
    // The shared-folders box stays disabled until multidrive is set.
    eval("document.getElementById('pref-drive-multi').click()");
    EXPECT_EQ(calls("setDriveMulti"), asEval("[[\"setDriveMulti\",1]]"));
    EXPECT_TRUE(holds("!document.getElementById('pref-drive-shared').disabled"));
    // Closing sends showPreferences the word "hide".
    eval("document.getElementById('prefs-close').click()");
    EXPECT_EQ(calls("showPreferences"), asEval("[[\"showPreferences\",\"hide\"]]"));
}

// Without bridge.js the pages run against the service address given in the query, with their own
// sign-in and token.
TEST_F(Pages, WithoutTheApplicationThePagesSayDebugModeAndSignInNormally)
{
    ASSERT_FALSE(addAccount(*standin_, "ann@example.invalid", "pw").empty());
    // The svc parameter is the Standin's service address, percent-encoded so it fits in the query.
    std::string query = "?svc=" + std::string("http%3A%2F%2F127.0.0.1%3A") + std::to_string(standin_->port()) +
                        "%2Fsvc%2Fapi";
    // An empty config: bridge.js answers 404, which answer() leaves out of the missing list.
    load("/ui/signin.html" + query, "");
    EXPECT_TRUE(holds("!document.getElementById('debug-banner').hidden"));
    EXPECT_EQ(text("#debug-banner"), asEval("Running in debug mode"));
    /* No token of its own: nothing is called before the user signs in. */
    EXPECT_TRUE(standin_->requests().empty());
    // Marked before the click, since the page moves on to browser.html by itself.
    size_t m = events_->mark();
    eval(fill("ann@example.invalid", "pw") + "document.getElementById('submit').click()");
    // The query is carried along, so the main page knows the service too.
    ASSERT_TRUE(waitLoaded("/ui/browser.html" + query, m));
    EXPECT_TRUE(becomes("document.getElementById('user-name').textContent === 'Signed in as ann'"));
    EXPECT_EQ(text("#debug-banner"), asEval("Running in debug mode"));
}

TEST_F(Pages, LibraryReadsRepliesStrictlyAndEscapesWhatItSends)
{
    // The stored token holds &, < and >, so the getUser envelope below shows it escaped.
    load("/ui/signin.html", baseConfig(standin_->url("/svc/api"), "tok&<>") + "}");
    struct Case {
        const char *expr, *want;
    } cases[] = {
        /* Replies: JSON only; a fault by its code, also in the single-quoted form. */
        {"XZE.readReply(200, '{\"valtoken\":\"v\"}').result.valtoken", "\"v\""},
        {"XZE.readReply(500, '{\"VO-EXCEPTION\":{\"ecode\":606,\"message\":\"m\"}}').error.code", "606"},
        {"XZE.readReply(500, \"{'VO-EXCEPTION': {'ecode': 817, 'message': 'x'}}\").error.code", "817"},
        {"XZE.readReply(200, 'alert(1)').error.kind", "\"badreply\""},
        {"XZE.readReply(200, '[1]').error.kind", "\"badreply\""},
        {"XZE.readReply(502, '{\"a\":1}').error.code", "502"},
        {"XZE.errorText({kind: 'service', code: 817})", "\"Something went wrong (code 817). Please try again.\""},
        /* Requests: values escaped, the stored token added but to sign-in. */
        {"XZE.envelope('getUser', [])",
         "\"<soapenv:Envelope><soapenv:Body><getUser><valtoken>tok&amp;&lt;&gt;</valtoken></getUser>"
         "</soapenv:Body></soapenv:Envelope>\""},
        {"XZE.envelope('loginUser', [['email', 'a<b'], ['password', '&']])",
         "\"<soapenv:Envelope><soapenv:Body><loginUser><email>a&lt;b</email><password>&amp;</password>"
         "</loginUser></soapenv:Body></soapenv:Envelope>\""},
        {"(function () { try { XZE.envelope('x', [['a b', '1']]); } catch (e) { return 'refused'; } })()",
         "\"refused\""},
        {"(function () { try { XZE.envelope('x', [['a', '\\u0001']]); } catch (e) { return e.kind; } })()",
         "\"badchar\""},
        /* Every call goes to the application's secure address. */
        {"XZE.serviceURL()", nullptr},
        {"XZE.fileURLPath('file:///home/a%20b/%E2%82%AC')", "\"/home/a b/\\u20ac\""},
        {"XZE.fileURLPath('file:///bad%E2%82')", "\"/bad%E2%82\""},
        {"JSON.stringify(XZE.parseProductURI('xzeqb://d1:s1:77'))", "\"{\\\"device\\\":\\\"d1\\\",\\\"service\\\":\\\"s1\\\",\\\"file\\\":\\\"77\\\"}\""},
    };
    // A null want stands for the service address with a trailing slash, known only once the
    // Standin runs.
    for (const Case &c : cases) {
        std::string want = c.want ? c.want : js(standin_->url("/svc/api/"));
        // Every expression must evaluate without error, hence the "0:" prefix before its JSON.
        EXPECT_EQ(eval(c.expr), "0:" + want) << c.expr;
    }
}

} // namespace
