/* The UI server over real sockets: the checks every request passes, the
 * carried pages, and bridge calls carried to a main loop and back. */
#include "win2/uiserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/vologsink.h"
#include "net/vohttpserver.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"
#include "tests/win2/bridgetest.h"
#include "tests/win2/testpages.h"
#include "win2/browserhost.h"

namespace {

/* A listening UI server with one window's host and, unless told not to, a
 * main loop on its own thread that runs what the server hands it. */
struct Served {
    VoRef<UIServer> server;
    VoRef<BrowserHost> host;
    VoRef<BrowserHostExternal> bridge;
    bridgetest::Handler handler;
    int window = 0;
    std::string base;   /* "/SECRET/WINDOW/" */
    std::string secret;
    std::string credential; /* the window's */
    std::thread loop;
    std::atomic<bool> ending{false};

    explicit Served(bool runLoop = true)
    {
        EXPECT_EQ(UIServer__new(server.out()), 0);
        EXPECT_EQ(server->addPages(testpages__table, testpages__count), 0);
        EXPECT_EQ(server->start(), 0);
        EXPECT_EQ(BrowserHost__new(host.out()), 0);
        EXPECT_EQ(BrowserHostExternal__new(bridge.out()), 0);
        for (int i = 0; i < bridgetest::kMethodCount; i++)
            bridge->addMethod(bridgetest::kMethods[i], &handler);
        host->addExternalObject("qbsrv", bridge.get());
        host->addScriptGlobal("xze", bridge.get());
        handler.host = host.get();
        EXPECT_EQ(server->addHost(host.get(), &window), 0);
        char url[UISERVER_URL_MAX];
        EXPECT_GT(server->pageURL(window, "x", url, sizeof url), 0);
        std::string u = url;
        std::string prefix = "http://127.0.0.1:" + std::to_string(server->port());
        EXPECT_EQ(u.compare(0, prefix.size(), prefix), 0);
        base = u.substr(prefix.size(), u.size() - prefix.size() - 1);
        secret = base.substr(1, base.find('/', 1) - 1);
        char value[2 * UISERVER_CREDENTIAL_BYTES + 1], path[UISERVER_URL_MAX];
        EXPECT_EQ(server->credential(window, value, sizeof value, path, sizeof path), 0);
        credential = value;
        EXPECT_EQ(path, base);
        if (runLoop)
            loop = std::thread([this] {
                while (!ending)
                    server->mainQueue()->runFor(-1);
            });
    }
    ~Served()
    {
        ending = true;
        server->mainQueue()->post([] {});
        if (loop.joinable())
            loop.join();
        server->stop();
    }
    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(server->port()); }
    /* The header the window's browser sends. */
    std::string cookie() const
    {
        return "Cookie: " UISERVER_CREDENTIAL_COOKIE "=" + credential + "\r\n";
    }
    std::string origin() const { return "http://" + hostHeader(); }

    /* One raw exchange on a new connection. */
    /* `head`: the answer to a HEAD, which has no body to wait for. */
    std::string exchange(const std::string &raw, bool head = false)
    {
        httptest::Peer peer(server->port());
        if (!peer.ok())
            return "no connection";
        peer.send(raw);
        return peer.readResponse(head);
    }
    std::string get(const std::string &path, const std::string &headers = "")
    {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: " + hostHeader() + "\r\n" + cookie() +
                        headers + "\r\n");
    }
    std::string post(const std::string &path, const std::string &body,
                     const std::string &headers = "")
    {
        return exchange("POST " + path + " HTTP/1.1\r\nHost: " + hostHeader() +
                        "\r\nOrigin: " + origin() + "\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n" + cookie() +
                        headers + "\r\n" + body);
    }
    std::string bridgeCall(const std::string &body) { return post(base + "bridge", body); }
};

/* A window registered with a listening server (no browser): a GET of one
 * of its pages with its credential, as its browser would send it. */
struct Window {
    UIServer *server;
    VoRef<BrowserHost> host;
    int window = 0;
    char credential[2 * UISERVER_CREDENTIAL_BYTES + 1] = {};
    char path[UISERVER_URL_MAX] = {}; /* "/SECRET/WINDOW/" */

    explicit Window(UIServer *s) : server(s)
    {
        EXPECT_EQ(BrowserHost__new(host.out()), 0);
        EXPECT_EQ(server->addHost(host.get(), &window), 0);
        EXPECT_EQ(server->credential(window, credential, sizeof credential, path, sizeof path), 0);
    }
    std::string get(const std::string &page) const
    {
        httptest::Peer peer(server->port());
        peer.send("GET " + std::string(path) + page + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(server->port()) + "\r\nCookie: " UISERVER_CREDENTIAL_COOKIE "=" +
                  credential + "\r\n\r\n");
        return peer.readResponse();
    }
};

int status(const std::string &response)
{
    return response.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(response.c_str() + 9) : -1;
}

std::string header(const std::string &response, const std::string &name)
{
    size_t end = response.find("\r\n\r\n");
    std::string head = response.substr(0, end);
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "(absent)";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string sourceFile(const std::string &path)
{
    std::ifstream in(std::string(QB_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UIServer, ServesTheCarriedPagesUnderTheSecret)
{
    Served s;
    ASSERT_EQ(s.secret.size(), 2u * UISERVER_SECRET_BYTES);
    std::string r = s.get(s.base + "test.html");
    ASSERT_EQ(status(r), 200) << r;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Content-Security-Policy"), UISERVER_CSP_CONNECT UISERVER_CSP_REST);
    EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(httptest::bodyOf(r), sourceFile("tests/win2/pages/test.html"));

    r = s.get(s.base + "ui/bridge.js?v=1");
    ASSERT_EQ(status(r), 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(httptest::bodyOf(r), sourceFile("win2/pages/ui/bridge.js"));

    struct {
        std::string request;
        int code;
        const char *allow; /* the Allow header a 405 carries */
    } rows[] = {
        {"GET " + s.base + "nothing.html", 404, "(absent)"},
        {"GET " + s.base + "../test.html", 404, "(absent)"},
        /* No window is named: no credential can be the right one. */
        {"GET /" + s.secret + "/0/test.html", 403, "(absent)"},
        {"GET /" + s.secret + "/x/test.html", 403, "(absent)"},
        {"GET /" + s.secret + "/test.html", 403, "(absent)"},
        {"DELETE " + s.base + "test.html", 405, "GET, HEAD"},
        {"POST " + s.base + "test.html", 405, "GET, HEAD"},
        {"GET " + s.base + "bridge", 405, "POST"},
    };
    for (const auto &row : rows) {
        r = s.exchange(row.request + " HTTP/1.1\r\nHost: " + s.hostHeader() + "\r\n" +
                       s.cookie() + (row.request[0] == 'P' ? "Content-Length: 0\r\n" : "") +
                       "\r\n");
        EXPECT_EQ(status(r), row.code) << row.request;
        EXPECT_EQ(header(r, "Allow"), row.allow) << row.request;
        EXPECT_EQ(r.find("<html>"), std::string::npos) << row.request;
    }
}

/* The start page a window's browser opens on: empty, loading nothing, the
 * same for anybody who asks, at exactly "/" (nothing else is open). */
TEST(UIServer, TheStartPageIsEmptyAndTheOnlyPageWithoutTheSecret)
{
    Served s;
    std::string plain = "Host: " + s.hostHeader() + "\r\n";
    std::string r = s.exchange("GET / HTTP/1.1\r\n" + plain + "\r\n");
    ASSERT_EQ(status(r), 200) << r;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Content-Security-Policy").compare(0, 18, "default-src 'none'"), 0) << r;
    std::string body = httptest::bodyOf(r);
    EXPECT_NE(body.find("<title>Quillbox Backup</title>"), std::string::npos) << body;
    for (const char *none : {"<script", "src=", "href=", s.secret.c_str(), s.credential.c_str()})
        EXPECT_EQ(body.find(none), std::string::npos) << none;
    r = s.exchange("HEAD / HTTP/1.1\r\n" + plain + "\r\n", true);
    EXPECT_EQ(status(r), 200);
    EXPECT_EQ(httptest::bodyOf(r), "");

    struct {
        const char *what;
        std::string request;
        int code;
        const char *allow;
    } rows[] = {
        {"a POST", "POST / HTTP/1.1\r\n" + plain + "Content-Length: 0\r\n", 405, "GET, HEAD"},
        {"a query", "GET /?x=1 HTTP/1.1\r\n" + plain, 403, "(absent)"},
        {"another page", "GET /ui/blank.html HTTP/1.1\r\n" + plain, 403, "(absent)"},
        {"two slashes", "GET // HTTP/1.1\r\n" + plain, 403, "(absent)"},
        {"a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.server->port()) + "\r\n",
         403, "(absent)"},
        {"a foreign Origin", "GET / HTTP/1.1\r\n" + plain + "Origin: http://evil.example\r\n", 403,
         "(absent)"},
    };
    for (const auto &row : rows) {
        r = s.exchange(row.request + "\r\n");
        EXPECT_EQ(status(r), row.code) << row.what;
        EXPECT_EQ(header(r, "Allow"), row.allow) << row.what;
        EXPECT_EQ(r.find("Quillbox"), std::string::npos) << row.what;
    }
    EXPECT_TRUE(s.handler.calls().empty());
}

/* The program carries none of the tests' pages: its server answers 404
 * to them unless a test gave them to it. */
TEST(UIServer, TheTestPagesAreServedOnlyWhereATestAddsThem)
{
    for (int i = 0; i < testpages__count; i++) {
        const char *page = testpages__table[i].path;
        EXPECT_EQ(uipages__find(page, strlen(page)), nullptr) << page;
    }
    VoRef<UIServer> server;
    ASSERT_EQ(UIServer__new(server.out()), 0);
    ASSERT_EQ(server->addPages(nullptr, 1), BRERR_INVAL);
    ASSERT_EQ(server->start(), 0);
    Window w(server.get());
    for (const char *page : {"test.html", "test.js", "ui/bridge.js"})
        EXPECT_EQ(status(w.get(page)), strcmp(page, "ui/bridge.js") ? 404 : 200) << page;
    server->stop();
}

TEST(UIServer, RefusesRequestsWithoutSecretOrFromElsewhere)
{
    LogCapture logs(BRLOG_INFO);
    Served s;
    std::string wrong = s.secret;
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    std::string port = std::to_string(s.server->port());
    std::string page = s.base + "test.html";
    std::string host = "Host: " + s.hostHeader() + "\r\n";
    std::string ok = host + s.cookie();
    std::string other = s.credential;
    other[0] = other[0] == 'a' ? 'b' : 'a';
    /* A second window: its credential opens its own pages only. */
    Window second(s.server.get());
    std::string cookie = "Cookie: " UISERVER_CREDENTIAL_COOKIE "=";
    struct {
        const char *what;
        std::string request;
    } rows[] = {
        {"no credential", "GET " + page + " HTTP/1.1\r\n" + host},
        {"another credential", "GET " + page + " HTTP/1.1\r\n" + host + cookie + other + "\r\n"},
        {"a cut credential", "GET " + page + " HTTP/1.1\r\n" + host + cookie +
                                 s.credential.substr(0, 31) + "\r\n"},
        {"a longer credential", "GET " + page + " HTTP/1.1\r\n" + host + cookie + s.credential +
                                    "0\r\n"},
        {"another cookie's value", "GET " + page + " HTTP/1.1\r\n" + host + "Cookie: x" +
                                       UISERVER_CREDENTIAL_COOKIE "=" + s.credential + "\r\n"},
        {"another window's credential", "GET " + page + " HTTP/1.1\r\n" + host + cookie +
                                            second.credential + "\r\n"},
        {"the credential in the URL", "GET " + page + "?" UISERVER_CREDENTIAL_COOKIE "=" +
                                          s.credential + " HTTP/1.1\r\n" + host},
        {"a bridge call without credential", "POST " + s.base + "bridge HTTP/1.1\r\n" + host +
                                                 "Content-Length: 13\r\n\r\n{\"op\":\"open\"}"},
        {"no secret", "GET /1/test.html HTTP/1.1\r\n" + ok},
        {"a page outside the secret", "GET /test.html HTTP/1.1\r\n" + ok},
        {"a wrong secret", "GET /" + wrong + "/1/test.html HTTP/1.1\r\n" + ok},
        {"a cut secret", "GET /" + s.secret.substr(0, 31) + "/1/test.html HTTP/1.1\r\n" + ok},
        {"the secret alone", "GET /" + s.secret + " HTTP/1.1\r\n" + ok},
        {"no Host", "GET " + page + " HTTP/1.1\r\n" + s.cookie()},
        {"a foreign Host", "GET " + page + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + s.cookie()},
        {"a Host without port", "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.cookie()},
        {"another port", "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n" + s.cookie()},
        {"a foreign Origin", "GET " + page + " HTTP/1.1\r\n" + ok + "Origin: http://evil.example\r\n"},
        {"Origin null", "GET " + page + " HTTP/1.1\r\n" + ok + "Origin: null\r\n"},
        {"an https Origin", "GET " + page + " HTTP/1.1\r\n" + ok + "Origin: https://127.0.0.1:" + port + "\r\n"},
        {"a foreign bridge call", "POST " + s.base + "bridge HTTP/1.1\r\n" + ok +
                                      "Origin: http://evil.example\r\nContent-Length: 13\r\n\r\n{\"op\":\"open\"}"},
    };
    for (const auto &row : rows) {
        std::string raw = row.request;
        if (raw.find("\r\n\r\n") == std::string::npos)
            raw += "\r\n";
        std::string r = s.exchange(raw);
        EXPECT_EQ(status(r), 403) << row.what;
        EXPECT_EQ(r.find("<html>"), std::string::npos) << row.what;
        EXPECT_EQ(r.find("\"ok\""), std::string::npos) << row.what;
    }
    EXPECT_TRUE(s.handler.calls().empty());
    EXPECT_EQ(s.host->documents().count(), 0);
    /* Each window's own credential opens its own pages. */
    EXPECT_EQ(status(second.get("test.html")), 200);
    /* Among other cookies, as a browser sends them. */
    EXPECT_EQ(status(s.exchange("GET " + page + " HTTP/1.1\r\n" + host + "Cookie: a=1; " +
                                UISERVER_CREDENTIAL_COOKIE "=" + s.credential + "; b=2\r\n\r\n")),
              200);
    /* A window that went: its credential with it. */
    ASSERT_EQ(s.server->removeHost(second.window), 0);
    EXPECT_EQ(status(second.get("test.html")), 403);
    /* Both names of the loopback address are the server's own. */
    EXPECT_EQ(status(s.get(page, "Origin: " + s.origin() + "\r\n")), 200);
    EXPECT_EQ(status(s.exchange("GET " + page + " HTTP/1.1\r\nHost: localhost:" + port +
                                "\r\nOrigin: http://localhost:" + port + "\r\n" + s.cookie() +
                                "\r\n")),
              200);
    /* The secret reached no log line. */
    for (const std::string &line : logs.lines()) {
        EXPECT_EQ(line.find(s.secret), std::string::npos) << line;
        EXPECT_EQ(line.find(s.credential), std::string::npos) << line;
    }
}

/* A browser the program did not start gets in once, through an entry:
 * its first GET sets the window's credential and leads on to the page;
 * the key again, a wrong key, the key on another window's path, a
 * replaced or an expired entry are refused and set nothing; a HEAD and a
 * refused key spend nothing. */
TEST(UIServer, AnEntryLetsOneBrowserInOnce)
{
    LogCapture logs(BRLOG_DEBUG);
    Served s(false);
    Window second(s.server.get());
    std::string prefix = "http://127.0.0.1:" + std::to_string(s.server->port());
    /* A new entry's path (after the origin). */
    auto entry = [&](int window, const char *page, int lifetimeMs) {
        char url[UISERVER_URL_MAX];
        int n = s.server->entryURL(window, page, lifetimeMs, url, sizeof url);
        EXPECT_GT(n, 0);
        std::string u = n > 0 ? url : "";
        EXPECT_EQ(u.compare(0, prefix.size(), prefix), 0) << u;
        return u.substr(std::min(u.size(), prefix.size()));
    };
    /* As a browser without the credential asks. */
    auto ask = [&](const char *method, const std::string &path) {
        return s.exchange(std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + s.hostHeader() +
                              "\r\n\r\n",
                          !strcmp(method, "HEAD"));
    };
    std::vector<std::string> keys;

    std::string path = entry(s.window, "test.html?follow=1", UISERVER_ENTRY_LIFETIME_MS);
    ASSERT_EQ(path.size(), s.base.size() + strlen(UISERVER_ENTRY_PATH) + 2 * UISERVER_ENTRY_BYTES) << path;
    ASSERT_EQ(path.rfind(s.base + UISERVER_ENTRY_PATH, 0), 0u) << path;
    keys.push_back(path.substr(path.rfind('/') + 1));
    /* Only the navigation spends the key; other methods are told which one. */
    for (const char *method : {"HEAD", "POST"}) {
        std::string refused = ask(method, path);
        EXPECT_EQ(status(refused), 405) << method;
        EXPECT_EQ(header(refused, "Allow"), "GET") << method;
    }
    std::string r = ask("GET", path);
    ASSERT_EQ(status(r), 303) << r;
    EXPECT_EQ(header(r, "Location"), s.base + "test.html?follow=1");
    EXPECT_EQ(header(r, "Set-Cookie"), UISERVER_CREDENTIAL_COOKIE "=" + s.credential + "; Path=" + s.base +
                                           "; HttpOnly; SameSite=Strict");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");

    std::string next = entry(s.window, "test.html", UISERVER_ENTRY_LIFETIME_MS);
    std::string key = next.substr(next.rfind('/') + 1);
    keys.push_back(key);
    std::string wrong = next;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    struct {
        const char *what;
        std::string path;
    } refused[] = {
        {"a spent key", path},
        {"a wrong key", wrong},
        {"a cut key", next.substr(0, next.size() - 1)},
        {"a longer key", next + "0"},
        {"no key", s.base + UISERVER_ENTRY_PATH},
        {"another window's path", std::string(second.path) + UISERVER_ENTRY_PATH + key},
        {"a window the server does not have", "/" + s.secret + "/9/" UISERVER_ENTRY_PATH + key},
        {"no secret", "/" + std::to_string(s.window) + "/" UISERVER_ENTRY_PATH + key},
    };
    for (const auto &row : refused) {
        r = ask("GET", row.path);
        EXPECT_EQ(status(r), 403) << row.what;
        EXPECT_EQ(header(r, "Set-Cookie"), "(absent)") << row.what;
        EXPECT_EQ(r.find(s.credential), std::string::npos) << row.what;
    }
    /* None of them spent the key. */
    EXPECT_EQ(status(ask("GET", next)), 303);
    EXPECT_EQ(status(ask("GET", next)), 403);

    /* Only the latest entry lets in; an expired one lets nobody in. */
    std::string replaced = entry(s.window, "test.html", UISERVER_ENTRY_LIFETIME_MS);
    std::string latest = entry(second.window, "test.html", UISERVER_ENTRY_LIFETIME_MS);
    keys.push_back(replaced.substr(replaced.rfind('/') + 1));
    EXPECT_EQ(status(ask("GET", replaced)), 403);
    r = ask("GET", latest);
    EXPECT_EQ(status(r), 303);
    EXPECT_EQ(header(r, "Set-Cookie"), UISERVER_CREDENTIAL_COOKIE "=" + std::string(second.credential) +
                                           "; Path=" + second.path + "; HttpOnly; SameSite=Strict");
    EXPECT_EQ(status(ask("GET", entry(s.window, "test.html", 0))), 403);
    /* A window that went takes its entry with it. */
    std::string gone = entry(second.window, "test.html", UISERVER_ENTRY_LIFETIME_MS);
    ASSERT_EQ(s.server->removeHost(second.window), 0);
    EXPECT_EQ(status(ask("GET", gone)), 403);

    char url[UISERVER_URL_MAX];
    EXPECT_EQ(s.server->entryURL(9, "test.html", 1000, url, sizeof url), BRERR_NOENT);
    for (const char *page : {"", "/test.html", "../x", "a b", "a\r\nSet-Cookie: x=1"})
        EXPECT_EQ(s.server->entryURL(s.window, page, 1000, url, sizeof url), BRERR_INVAL) << page;
    EXPECT_EQ(s.server->entryURL(s.window, "test.html", -1, url, sizeof url), BRERR_INVAL);
    EXPECT_EQ(s.server->entryURL(s.window, "test.html", 1000, url, 40), BRERR_NOSPACE);
    /* No key reached a log line. */
    for (const std::string &line : logs.lines())
        for (const std::string &k : keys)
            EXPECT_EQ(line.find(k), std::string::npos) << line;
}

TEST(UIServer, CarriesBridgeCallsToTheMainLoop)
{
    Served s;
    std::string r = s.bridgeCall("{\"op\":\"open\"}");
    ASSERT_EQ(status(r), 200) << r;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(httptest::bodyOf(r), "{\"ok\":true,\"doc\":1,\"globals\":{\"xze\":{\"$h\":1},\"callMyFunction\":{\"$h\":2}}}");
    r = s.bridgeCall("{\"op\":\"names\",\"doc\":1,\"target\":1,\"names\":[\"getString\"]}");
    EXPECT_EQ(httptest::bodyOf(r), "{\"ok\":true,\"ids\":[3]}");
    r = s.bridgeCall("{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":3,\"flags\":1,\"args\":[]}");
    EXPECT_EQ(httptest::bodyOf(r), "{\"ok\":true,\"value\":\"h\xc3\xa9llo \\\"q\\\"\\n\"}");
    /* A window the server does not have: no credential is its. */
    r = s.post("/" + s.secret + "/7/bridge", "{\"op\":\"open\"}");
    EXPECT_EQ(status(r), 403);
}

TEST(UIServer, HostileBridgeBodiesAreRefused)
{
    Served s;
    std::string deep(BRIDGEWIRE_DEPTH_MAX + 1, '[');
    deep += std::string(BRIDGEWIRE_DEPTH_MAX + 1, ']');
    std::string wide = "{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":1,\"flags\":1,\"args\":[";
    for (int i = 0; i < BRIDGEWIRE_NODES_MAX; i++)
        wide += i ? ",0" : "0";
    wide += "]}";
    std::string invoke = "{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":1,\"flags\":1,\"args\":";
    std::string tooMany = "{\"op\":\"release\",\"doc\":1,\"handles\":[";
    for (int i = 0; i <= BRIDGEWIRE_RELEASE_MAX; i++)
        tooMany += i ? ",[3,1]" : "[3,1]";
    tooMany += "]}";
    const std::string bodies[] = {
        "",
        "{",
        "{\"op\":\"open\"",
        "{\"op\":\"op",
        "{\"op\":\"open\"}x",
        "{\"op\":\"open\"}{}",
        "[]",
        "\"open\"",
        "null",
        "{\"op\":\"open\",\"op\":\"open\"}",
        "{\"op\":\"open\",\"more\":1}",
        "{\"op\":\"shutdown\"}",
        "{\"op\":1}",
        "{\"op\":\"close\"}",
        "{\"op\":\"close\",\"doc\":\"1\"}",
        "{\"op\":\"close\",\"doc\":0}",
        "{\"op\":\"close\",\"doc\":1.5}",
        "{\"op\":\"close\",\"doc\":99999999999}",
        "{\"op\":\"names\",\"doc\":1,\"target\":-1,\"names\":[\"a\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[1]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":\"a\"}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"" + std::string(300, 'a') + "\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"a\\u0000b\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"\\ud800\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"\xff\xfe\"]}",
        "{\"op\":\"names\",\"doc\":1,\"target\":0,\"names\":[\"a\tb\"]}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"name\":\"\"}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"name\":1}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"name\":[\"a\"]}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"name\":\"" + std::string(300, 'a') + "\"}",
        "{\"op\":\"get\",\"doc\":1,\"target\":-1,\"name\":\"a\"}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"name\":\"a\",\"id\":1}",
        "{\"op\":\"get\",\"doc\":1,\"target\":0,\"names\":[\"a\"]}",
        "{\"op\":\"release\",\"doc\":1}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[3,1]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3,1,1]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[0,1]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3,0]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3,-1]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3,1.5]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[\"3\",1]]}",
        "{\"op\":\"release\",\"doc\":1,\"handles\":[[3,1]],\"target\":0}",
        tooMany,
        invoke + "[]",
        "{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":1,\"flags\":0,\"args\":[]}",
        "{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":1,\"flags\":16384,\"args\":[]}",
        "{\"op\":\"invoke\",\"doc\":1,\"target\":1,\"id\":1,\"flags\":1,\"args\":{}}",
        invoke + "[{\"$h\":-1}]}",
        invoke + "[{\"$h\":\"1\"}]}",
        invoke + "[{\"$o\":[]}]}",
        invoke + "[{\"$x\":1}]}",
        invoke + "[{\"a\":1}]}",
        invoke + "[{\"$h\":1,\"$u\":0}]}",
        invoke + "[1e999]}",
        invoke + "[-]}",
        invoke + "[01]}",
        invoke + "[1.]}",
        invoke + "[.5]}",
        invoke + "[tru]}",
        invoke + "[NaN]}",
        invoke + "[\"\\x41\"]}",
        invoke + "[[1,]]}",
        invoke + deep + "]}",
        wide,
    };
    for (const std::string &body : bodies) {
        std::string r = s.bridgeCall(body);
        EXPECT_EQ(status(r), 400) << body.substr(0, 120);
    }
    struct {
        const char *what;
        std::string raw;
        int code;
    } framing[] = {
        {"no length", "POST " + s.base + "bridge HTTP/1.1\r\nHost: " + s.hostHeader() +
                          "\r\n" + s.cookie() + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"op\"\r\n0\r\n\r\n", 411},
        {"over the cap", "POST " + s.base + "bridge HTTP/1.1\r\nHost: " + s.hostHeader() +
                             "\r\n" + s.cookie() + "Content-Length: " + std::to_string(UISERVER_BODY_MAX + 1) +
                             "\r\n\r\n" + std::string(UISERVER_BODY_MAX + 1, ' '), 413},
    };
    for (const auto &row : framing)
        EXPECT_EQ(status(s.exchange(row.raw)), row.code) << row.what;
    /* A truncated body: the peer ends inside it. */
    {
        httptest::Peer peer(s.server->port());
        peer.send("POST " + s.base + "bridge HTTP/1.1\r\nHost: " + s.hostHeader() + "\r\n" +
                  s.cookie() + "Content-Length: 40\r\n\r\n{\"op\":\"open\"");
    } /* closed here */
    EXPECT_TRUE(s.handler.calls().empty());
    /* Still serving. */
    EXPECT_EQ(httptest::bodyOf(s.bridgeCall("{\"op\":\"open\"}")).substr(0, 19),
              "{\"ok\":true,\"doc\":1,");
}

TEST(UIServer, StoppingAnswersTheCallsStillWaiting)
{
    Served s(false); /* no main loop: calls wait */
    std::string reply;
    std::thread page([&] { reply = s.bridgeCall("{\"op\":\"open\"}"); });
    ASSERT_TRUE(waitUntil([&] {
        pollfd p = {s.server->mainQueue()->wakeFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    s.server->stop();
    page.join();
    EXPECT_EQ(status(reply), 503);
    /* The call was not run afterwards either. */
    s.server->mainQueue()->runPending();
    EXPECT_EQ(s.host->documents().count(), 0);
}

TEST(UIServer, AFullMainQueueAnswersAtOnce)
{
    Served s(false); /* the main loop is behind: nothing runs */
    int ran = 0;
    for (int i = 0; i < UIMAINQUEUE_CAPACITY; i++)
        ASSERT_EQ(s.server->mainQueue()->post([&ran] { ran++; }), 0);
    EXPECT_EQ(s.server->mainQueue()->post([] {}), BRERR_BUSY);
    EXPECT_EQ(status(s.bridgeCall("{\"op\":\"open\"}")), 503);
    EXPECT_EQ(s.server->mainQueue()->runPending(), UIMAINQUEUE_CAPACITY);
    EXPECT_EQ(ran, UIMAINQUEUE_CAPACITY);
    EXPECT_EQ(s.host->documents().count(), 0);
}

/* A socket connected to 127.0.0.1:port, or -1. */
int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* The forked child: holds fds.size() connections that send nothing. Each
 * byte read from `refill` makes it open again every connection the server
 * has dropped, then write a byte to `done`; it says so once all are open
 * at the start too. Until killed. Memory was allocated before the fork.
 *
 * It opens them again when told, not as soon as they are dropped: every
 * connection the server drops for a newcomer would come back as a
 * newcomer itself and take the place of the next oldest, a chain that
 * runs as long as the child does. Such a chain passes the server's places
 * in milliseconds, and a window's connection accepted before its client
 * sent its request (the client not yet scheduled) would become the oldest
 * idle one and be dropped: a race of the test's own, not what it tests. */
[[noreturn]] void holdIdleConnections(int port, std::vector<pollfd> &fds, int refill, int done)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < fds.size() + 64) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, fds.size() + 64);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (pollfd &p : fds)
        p = {connectTo(port), POLLIN | POLLRDHUP, 0};
    (void)!write(done, "r", 1);
    std::vector<pollfd> all(fds.size() + 1);
    for (;;) {
        all[0] = {refill, POLLIN, 0};
        std::copy(fds.begin(), fds.end(), all.begin() + 1);
        if (poll(all.data(), all.size(), -1) < 0)
            continue;
        for (size_t i = 1; i < all.size(); i++) {
            pollfd &p = fds[i - 1];
            char sink[256];
            if (p.fd < 0 || !all[i].revents || recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
                continue;
            close(p.fd);
            p.fd = -1;
        }
        char tick;
        if (!all[0].revents || read(refill, &tick, 1) != 1)
            continue;
        for (pollfd &p : fds)
            if (p.fd < 0)
                p.fd = connectTo(port);
        (void)!write(done, "r", 1);
    }
}

TEST(UIServer, AnotherProcessHoldingIdleConnectionsLocksNoWindowOut)
{
    Served s;
    const size_t kIdle = 1000;
    std::vector<pollfd> fds(kIdle);
    int refill[2], done[2];
    ASSERT_EQ(pipe(refill), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        holdIdleConnections(s.server->port(), fds, refill[0], done[1]);
    close(refill[0]);
    close(done[1]);
    struct Reap {
        pid_t pid;
        int fds[2];
        ~Reap()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(fds[0]);
            close(fds[1]);
        }
    } reap{child, {refill[1], done[0]}};
    char said = 0;
    ASSERT_EQ(read(done[0], &said, 1), 1);
    /* The other process takes every place again: its connections are
     * accepted before any the test opens after this. */
    auto takeAll = [&] {
        return write(refill[1], "t", 1) == 1 && read(done[0], &said, 1) == 1;
    };
    /* Every place is taken: a connection that sends nothing is dropped
     * once the other process's newcomers have passed it. */
    httptest::Peer probe(s.server->port());
    EXPECT_TRUE(waitUntil([&] { return takeAll() && probe.closed(0); }));

    /* The window's requests: each on a new connection, pages and bridge
     * calls, and a run on one kept alive. */
    int served = 0;
    for (int i = 0; i < 25; i++) {
        ASSERT_TRUE(takeAll());
        std::string r = i % 2 ? s.bridgeCall("{\"op\":\"open\"}") : s.get(s.base + "test.html");
        served += status(r) == 200;
    }
    EXPECT_EQ(served, 25);
    ASSERT_TRUE(takeAll());
    httptest::Peer kept(s.server->port());
    for (int i = 0; i < 5; i++) {
        kept.send("GET " + s.base + "ui/bridge.js HTTP/1.1\r\nHost: " + s.hostHeader() + "\r\n" +
                  s.cookie() + "\r\n");
        EXPECT_EQ(status(kept.readResponse()), 200) << i;
    }
}

/* The forked child, as `nobody` (another local user): holds fds.size()
 * connections, each with a small receive buffer, that send pipelined
 * requests the server refuses (no secret) as fast as they are taken and
 * never read an answer, so the server's answers soon find them full. A
 * connection the server drops is opened again at once. Says 'r' on
 * `ready` once all are open ('u' instead when it cannot become
 * `nobody`), then 'd' for each connection the server dropped. Memory was
 * allocated before the fork. */
[[noreturn]] void pipelineUnreadAsNobody(int port, std::vector<pollfd> &fds,
                                         std::vector<size_t> &sent, const std::string &burst,
                                         int ready)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
        getuid() != kNobody) {
        (void)!write(ready, "u", 1);
        _exit(1);
    }
    auto open = [port](pollfd &p, size_t &off) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        p = {fd, POLLOUT | POLLRDHUP, 0};
        off = 0;
    };
    for (size_t i = 0; i < fds.size(); i++)
        open(fds[i], sent[i]);
    (void)!write(ready, "r", 1);
    fcntl(ready, F_SETFL, O_NONBLOCK);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++) {
            pollfd &p = fds[i];
            if (p.fd >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL))) {
                if (!(p.revents & POLLOUT))
                    continue;
                /* The requests follow each other whole: a burst is sent on
                 * from where the last send stopped. */
                ssize_t r = send(p.fd, burst.data() + sent[i], burst.size() - sent[i],
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) {
                    sent[i] = r > 0 ? (sent[i] + (size_t)r) % burst.size() : sent[i];
                    continue;
                }
            }
            if (p.fd >= 0) {
                close(p.fd);
                (void)!write(ready, "d", 1);
            }
            open(p, sent[i]);
        }
    }
}

/* No worker may wait for a peer that does not read: another user's
 * connections that pipeline refused requests and leave the answers unread
 * are parked, read no further, and dropped first at the cap, while the
 * window's own requests are served first. */
TEST(UIServer, AnotherUserWhoNeverReadsItsAnswersStallsNoWindow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connections need root to become nobody";
    Served s;
    const size_t kStalled = 64;
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += "GET /x HTTP/1.1\n\n";
    std::vector<pollfd> fds(kStalled);
    std::vector<size_t> sent(kStalled);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        pipelineUnreadAsNobody(s.server->port(), fds, sent, burst, ready[1]);
    close(ready[1]);
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{child};
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 'r') << "the child could not become nobody";

    /* The window's requests, each on a new connection, pages and bridge
     * calls, each waited for only as long as a hang takes: at least 25,
     * and on until the server has dropped a connection of the other user
     * that did not read (so the window is served while the server's
     * answers fill that user's connections, not before). */
    int asked = 0, served = 0;
    bool dropped = false;
    auto hang = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestHangMs);
    while ((asked < 25 || !dropped) && served == asked && std::chrono::steady_clock::now() < hang) {
        std::string r = asked++ % 2 ? s.bridgeCall("{\"op\":\"open\"}") : s.get(s.base + "test.html");
        EXPECT_EQ(status(r), 200) << asked << ": " << r.substr(0, 200);
        served += status(r) == 200;
        pollfd p = {ready[0], POLLIN, 0};
        dropped = dropped || (poll(&p, 1, 0) == 1 && read(ready[0], &said, 1) == 1);
    }
    close(ready[0]);
    EXPECT_TRUE(dropped) << "no connection that left its answers unread was dropped";
    EXPECT_EQ(served, asked);
    EXPECT_GE(served, 25);
}

/* Another user's requests, refused, cannot write the log full: a minute
 * (of the tick clock) logs at most VOHTTPSERVER_REFUSALS_LOGGED of them,
 * the rest are counted, and the program's own lines stay. Nor can a
 * request line forge a record, however a reader splits the log. */
TEST(UIServer, RefusedRequestsNeitherFloodNorForgeTheLog)
{
    FakeClock clock;
    TempDir dir;
    std::string path = dir.file("qbbrowser.log");
    ASSERT_EQ(vologsink__init("qbbrowser", path.c_str(), nullptr, 0, 0), 0);
    struct Sink {
        bool on = true;
        void end()
        {
            if (on)
                vologsink__uninit();
            on = false;
        }
        ~Sink() { end(); }
    } sink;
    brlog("MAIN", BRLOG_INFO, "the program's own line\n");
    Served s;
    const std::string forged = "[20991231-000000.000][MAIN  ][UISRV ][08] forged";
    int refused = 0;
    for (const char *br : {"\xc2\x85", "\x85", "\xc2\x9b", "\x9b", "\xe2\x80\xa8",
                           "\xe2\x80\xa9", "\v", "\f"})
        refused += status(s.exchange("GET" + std::string(br) + forged + " /x HTTP/1.1\r\n\r\n")) == 400;
    /* Reasons that alternate: no line repeats the one before it. */
    const int kFlood = 300;
    for (int i = 0; i < kFlood; i++) {
        std::string r = i % 2 ? s.exchange("GET /x" + std::to_string(i) + " HTTP/1.1\r\n\r\n")
                              : s.exchange("GET " + s.base + "test.html HTTP/1.1\r\nHost: " +
                                           s.hostHeader() + "\r\n\r\n");
        refused += status(r) == 403;
    }
    EXPECT_EQ(refused, 8 + kFlood);
    brlog("MAIN", BRLOG_INFO, "the program's own line after the flood\n");
    clock.advance(VOHTTPSERVER_REFUSAL_WINDOW_MS);
    EXPECT_EQ(status(s.exchange("GET /late HTTP/1.1\r\n\r\n")), 403);
    s.server->stop();
    sink.end();

    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string log = ss.str();
    EXPECT_TRUE(isUtf8(log));
    int refusals = 0, counted = 0;
    for (bool unicode : {false, true}) {
        for (const std::string &l : logLines(log, unicode)) {
            EXPECT_NE(l.compare(0, 9, "[20991231"), 0) << l;
            if (unicode)
                continue;
            refusals += l.find("Refused a request") != std::string::npos ||
                        l.find("Invalid METHOD") != std::string::npos ||
                        l.find("Unsupported method") != std::string::npos;
            if (l.find("refused requests were not logged") != std::string::npos)
                counted++;
        }
    }
    EXPECT_NE(log.find("the program's own line\n"), std::string::npos);
    EXPECT_NE(log.find("the program's own line after the flood\n"), std::string::npos);
    EXPECT_LE(refusals, VOHTTPSERVER_REFUSALS_LOGGED + 1);
    EXPECT_EQ(counted, 1);
}

TEST(UIServer, ThePagesMayCallTheServiceTheyAreAllowed)
{
    VoRef<UIServer> server;
    ASSERT_EQ(UIServer__new(server.out()), 0);
    for (const char *bad : {"", "svc.example.com", "ftp://svc.example.com", "https://",
                            "https://svc.example.com/api", "https://svc example.com",
                            "https://svc.example.com;script-src *", "https://*.example.com",
                            "https://svc.example.com:", "https://svc.example.com:123456",
                            "https://svc.example.com:80x", "javascript:alert(1)",
                            "https://svc.example.com'"})
        EXPECT_EQ(server->allowService(bad), BRERR_INVAL) << bad;
    ASSERT_EQ(server->addPages(testpages__table, testpages__count), 0);
    ASSERT_EQ(server->allowService("https://svc.example.com:8443"), 0);
    ASSERT_EQ(server->allowService("http://svc.example.com"), 0);
    ASSERT_EQ(server->allowService("http://a.example.com"), 0);
    ASSERT_EQ(server->allowService("http://b.example.com"), 0);
    EXPECT_EQ(server->allowService("http://c.example.com"), BRERR_NOSPACE);
    ASSERT_EQ(server->start(), 0);
    EXPECT_EQ(server->allowService("https://other.example.com"), BRERR_BADSTATE);
    EXPECT_EQ(server->addPages(testpages__table, testpages__count), BRERR_BADSTATE);

    Window w(server.get());
    std::string r = w.get("test.html");
    EXPECT_EQ(status(r), 200);
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              UISERVER_CSP_CONNECT " https://svc.example.com:8443 http://svc.example.com"
                                   " http://a.example.com http://b.example.com" UISERVER_CSP_REST);
    server->stop();
}

} // namespace
