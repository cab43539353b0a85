/* The diagnostics pages served over the embedded HTTP server on loopback:
 * Basic authorisation, off without a password unless "diagopen", page
 * lookup under a base path, the logo, the index page, the Logging page and
 * its settings form (changes only by POST with the form's token), and
 * escaping of every text a page shows. */
#include "net/vodiag.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/brlog.h"
#include "core/brmem.h"
#include "core/vologsink.h"
#include "core/voproperties.h"
#include "net/vohttpserver.h"
#include "net/votcpserver.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"

using namespace httptest;

namespace {

// A property store backed by a std::map, so tests set values by writing to `values` directly.
// getString returns BRERR_NOENT for a missing name, or else the value's length without its
// terminator. It copies into buf only when given a buffer of positive size, cutting the value to
// fit.
class MapProperties final : public VoPropertiesBase {
public:
    MapProperties() : VoPropertiesBase(0, nullptr) {}
    int getString(const char *name, char *buf, int size) override
    {
        auto it = values.find(name);
        if (it == values.end())
            return BRERR_NOENT;
        if (buf && size > 0)
            snprintf(buf, (size_t)size, "%s", it->second.c_str());
        return (int)it->second.size();
    }
    int setString(const char *name, const char *value) override
    {
        // A null value removes the name, so a later getString reports BRERR_NOENT.
        if (value)
            values[name] = value;
        else
            values.erase(name);
        return 0;
    }
    std::map<std::string, std::string> values;
};

// A diagnostics page that records the sub-path it was rendered with and shows that sub-path as one
// value row. Tests use it to see how a URL was routed and whether shown text is escaped.
class NamedPage final : public IVoDiagWebUI {
public:
    explicit NamedPage(std::string name) : name_(std::move(name)) {}
    VOOBJ_REFCOUNT_IMPL();
    // Interface lookup always refuses, because the tests reach this page only through its
    // registration.
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    const char *getName() override { return name_.c_str(); }
    int render(VoDiagPageRequest *page) override
    {
        lastSubPath = page->subPath;
        // Each step runs only while the previous one returned 0, so the first failure code is the
        // one returned.
        int rc = page->diag->pageHeader(page, name_.c_str());
        if (rc == 0)
            rc = page->diag->rowValue(page, page->subPath, 1);
        if (rc == 0)
            rc = page->diag->pageFooter(page);
        return rc;
    }
    std::string lastSubPath;
    virtual ~NamedPage() = default;

private:
    std::string name_;
};

// This is sent after "Basic " in the Authorization header, and some tests also store it as the
// "diagauth" property.
const char kAuth[] = "dXNlcjpzZWNyZXQ="; /* user:secret */

/* Every case runs behind the test's thread-per-connection server and
 * behind the TCP server component the programs use. */
class DiagServe : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter picks the listener. true starts the TCP server component on the loopback
        // address with port 0, so the system chooses a port. false runs the test's own server.
        // Either way port_ ends up as the port to connect to.
        ASSERT_EQ(0, VoHTTPServer__new(server_.out()));
        if (GetParam()) {
            ASSERT_EQ(0, VoTCPServer__start(server_.get(), "127.0.0.1", 0, nullptr, &real_));
            port_ = VoTCPServer__port(real_);
        } else {
            tcp_.reset(new TCPServer(server_.get()));
            port_ = tcp_->port();
        }
    }
    void TearDown() override
    {
        // Both listeners stop before the diagnostics state is released and shut down, so no
        // request arrives midway. The server reference is dropped last.
        VoTCPServer__stop(real_);
        tcp_.reset();
        VoDiag__release(server_.get());
        VoDiag__shutdown();
        server_.reset();
    }
    std::string get(const std::string &path, const std::string &headers = "")
    {
        // Each request opens a fresh connection. Passed headers must each end in CRLF, and the
        // blank line that closes the head is added here.
        Peer p(port_);
        p.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n");
        /* The head as sent, the body without its chunk framing. */
        std::string r = p.readResponse();
        size_t end = r.find("\r\n\r\n");
        // If the head never ends, the raw response is returned as is, so the status and body
        // checks fail visibly.
        return end == std::string::npos ? r : r.substr(0, end + 4) + unchunk(r);
    }
    std::string authed(const std::string &path, const std::string &extra = "")
    {
        return get(path, std::string("Authorization: Basic ") + kAuth + "\r\n" + extra);
    }
    /* A form POST with the credentials. */
    std::string postForm(const std::string &path, const std::string &body)
    {
        Peer p(port_);
        // Content-Length is the body's byte count, so the form body is sent in one piece without
        // chunking.
        p.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + kAuth +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        std::string r = p.readResponse();
        size_t end = r.find("\r\n\r\n");
        return end == std::string::npos ? r : r.substr(0, end + 4) + unchunk(r);
    }
    /* The token of the form in a served page ("" when it has none). */
    static std::string tokenOf(const std::string &page)
    {
        const std::string mark = "<input type=\"hidden\" name=\"t\" value=\"";
        size_t at = page.find(mark);
        // Tokens are 32 characters long, so a fixed length is taken after the hidden field's value
        // attribute.
        return at == std::string::npos ? "" : page.substr(at + mark.size(), 32);
    }
    // The status line is the text up to the first CRLF, for example "HTTP/1.1 200 OK".
    static std::string status(const std::string &r) { return r.substr(0, r.find("\r\n")); }

    VoRef<IVoHTTPServerExt> server_;
    std::unique_ptr<TCPServer> tcp_;
    VoTCPServer *real_ = nullptr;
    int port_ = 0;
};

// The two instantiations are named after their listener, so a failure report shows which one
// served the request.
INSTANTIATE_TEST_SUITE_P(Accept, DiagServe, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "TCPServerComponent" : "TestServer");
                         });

TEST_P(DiagServe, AuthorisationAndPageLookup)
{
    VoRef<NamedPage> pool(new NamedPage("HTTPConnPool"));
    ASSERT_EQ(0, VoDiag__registerPage(pool.get()));
    // Attaches under base path "/diag/" with no property store and kAuth as the credential.
    ASSERT_EQ(0, VoDiag__attach(server_.get(), "/diag/", nullptr, kAuth));

    /* The logo needs no credentials. */
    std::string r = get("/diag/logo.jpg");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: image/jpeg\r\n"));
    std::string body = bodyOf(r);
    // The logo is served whole, and its first two bytes, 0xFF 0xD8, mark the start of a JPEG.
    ASSERT_EQ((size_t)VoDiag__logoSize(), body.size());
    EXPECT_EQ('\xff', body[0]);
    EXPECT_EQ('\xd8', body[1]);

    struct Case {
        const char *authorization;
        bool ok;
    } cases[] = {
        {nullptr, false},
        {"Basic dXNlcjpzZWNyZXQ=", true},
        {"BASIC dXNlcjpzZWNyZXQ=", true},
        {"Basic DXNLCJPZWNYZXQ=", false},
        {"Basic dXNlcjpzZWNyZXQ", false},
        {"Basic dXNlcjpzZWNyZXQ==", false},
        {"Bearer dXNlcjpzZWNyZXQ=", false},
        {"Basic ", false},
    };
    // The scheme word matches without regard to case, but the credential must match exactly.
    // Changed letter case, missing or extra '=' padding, another scheme and an empty credential
    // all get 401 with a Basic challenge and no body.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.authorization ? c.authorization : "(none)");
        r = get("/diag/HTTPConnPool/stats",
                c.authorization ? std::string("Authorization: ") + c.authorization + "\r\n" : "");
        if (c.ok) {
            EXPECT_EQ("HTTP/1.1 200 OK", status(r));
            EXPECT_NE(std::string::npos, r.find("Zelmwork Diagnostics : HTTPConnPool"));
        } else {
            EXPECT_EQ("HTTP/1.1 401 Unauthorized", status(r));
            EXPECT_NE(std::string::npos,
                      r.find("WWW-Authenticate: Basic realm=\"Zelmwork\"\r\n"));
            EXPECT_EQ("", bodyOf(r));
        }
    }
    // The page receives the path after the base, with its own name still in front.
    EXPECT_EQ("HTTPConnPool/stats", pool->lastSubPath);

    /* Name lookup ignores case; the bare base is the index page; an
     * unknown page falls back to the index too. */
    authed("/diag/httpconnpool");
    // Only the lookup ignores case; the sub-path keeps the case the request used.
    EXPECT_EQ("httpconnpool", pool->lastSubPath);
    for (const char *path : {"/diag/", "/diag/nosuchpage"}) {
        r = authed(path);
        EXPECT_EQ("HTTP/1.1 200 OK", status(r)) << path;
        EXPECT_NE(std::string::npos, r.find("Build Details")) << path;
        EXPECT_NE(std::string::npos, r.find("WIN32 ZADUDUR - 4.5.5.27")) << path;
        EXPECT_NE(std::string::npos, r.find("Process Uptime")) << path;
    }
}

TEST_P(DiagServe, ProxiedBaseAndEscaping)
{
    // The name holds HTML metacharacters, so both the link target and the link text can be checked
    // for escaping.
    VoRef<NamedPage> evil(new NamedPage("<b>evil\"page"));
    ASSERT_EQ(0, VoDiag__registerPage(evil.get()));
    VoRef<MapProperties> props(new MapProperties());
    props->values["diagopen"] = "1";
    ASSERT_EQ(0, VoDiag__attach(server_.get(), "/diag/", props.get(), ""));
    // This request header supplies the base for page links, while the home link and the logo stay
    // on the attached "/diag/" base.
    std::string r = get("/diag/", "X-ZEDeveVIROred: /proxied/\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r)); /* no password, but "diagopen" */
    EXPECT_NE(std::string::npos, r.find("<a href=\"/diag/\"><img src=\"/diag/logo.jpg\""));
    // In the link target the name is percent-encoded (< as %3C, > as %3E, " as %22); in the link
    // text it is HTML-escaped.
    EXPECT_NE(std::string::npos, r.find("<a href=\"/proxied/%3Cb%3Eevil%22page\">&lt;b&gt;evil&quot;page</a>")) << r;
    EXPECT_EQ(std::string::npos, r.find("<b>evil"));

    // A header value that tries to close the href attribute and insert a script must come back
    // escaped as well.
    r = get("/diag/", "X-ZEDeveVIROred: \"><script>alert(1)</script>\r\n");
    EXPECT_EQ(std::string::npos, r.find("<script>"));
    EXPECT_NE(std::string::npos, r.find("&quot;&gt;&lt;script&gt;"));

    /* The sub-path shown by a page comes back escaped. */
    r = get("/diag/<b>evil\"page/<i>x</i>");
    // The request path is sent raw. The page's value row shows the sub-path, and that must come
    // out escaped.
    EXPECT_NE(std::string::npos, r.find("&lt;i&gt;x&lt;/i&gt;")) << r;
    EXPECT_EQ(std::string::npos, r.find("<i>x</i>"));
}

TEST_P(DiagServe, CredentialsAndUnitPropertiesFromProperties)
{
    VoRef<MapProperties> props(new MapProperties());
    props->values["diagauth"] = kAuth;
    props->values["svcid"] = "svc<1>";
    props->values["sku-name"] = "Home & Office";
    props->values["svcpassword"] = "hunter2";
    props->values["valtoken"] = "tok-secret";
    // No credential argument is given, so the password comes from the "diagauth" property.
    ASSERT_EQ(0, VoDiag__attach(server_.get(), "/", props.get(), nullptr));
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status(get("/")));
    std::string r = authed("/");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Unit Specific Properties"));
    // Unit properties are listed with escaping, while the values of "svcpassword", "valtoken" and
    // "diagauth" do not appear at all.
    EXPECT_NE(std::string::npos, r.find("svc&lt;1&gt;"));
    EXPECT_NE(std::string::npos, r.find("Home &amp; Office"));
    EXPECT_EQ(std::string::npos, r.find("hunter2"));
    EXPECT_EQ(std::string::npos, r.find("tok-secret"));
    EXPECT_EQ(std::string::npos, r.find(kAuth));

    /* A later empty authorisation text drops the password only while
     * "diagauth" is empty too; then the pages are off unless "diagopen". */
    ASSERT_EQ(0, VoDiag__init(nullptr, props.get(), ""));
    // The empty argument alone leaves the password from "diagauth" in force.
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status(get("/")));
    props->values["diagauth"] = "";
    ASSERT_EQ(0, VoDiag__init(nullptr, props.get(), ""));
    // With both empty, requests get 403 at once instead of a credential challenge.
    EXPECT_EQ("HTTP/1.1 403 Forbidden", status(get("/")));
    props->values["diagopen"] = "1";
    ASSERT_EQ(0, VoDiag__init(nullptr, props.get(), ""));
    // Setting "diagopen" to "1" opens the pages again without any password.
    EXPECT_EQ("HTTP/1.1 200 OK", status(get("/")));
}

/* Without a password the pages are off, the logo too, unless "diagopen"
 * is exactly "1"; a password wins over "diagopen". */
TEST_P(DiagServe, OffWithoutAPasswordUnlessOpened)
{
    // Registers the Logging page so that "/diag/Logging" and its sub-paths exist, and a refusal
    // means access was denied rather than the page being missing.
    ASSERT_EQ(0, VoLogSink__register());
    struct Case {
        const char *diagauth;
        const char *diagopen; /* NULL: unset */
        const char *status;   /* of every request without credentials */
    } cases[] = {
        {nullptr, nullptr, "HTTP/1.1 403 Forbidden"},
        {nullptr, "0", "HTTP/1.1 403 Forbidden"},
        {nullptr, "", "HTTP/1.1 403 Forbidden"},
        {nullptr, "yes", "HTTP/1.1 403 Forbidden"},
        {nullptr, "11", "HTTP/1.1 403 Forbidden"},
        {nullptr, "1", "HTTP/1.1 200 OK"},
        {kAuth, "1", "HTTP/1.1 401 Unauthorized"},
    };
    // Only "diagopen" equal to exactly "1" opens the pages; "0", empty, "yes" and "11" do not.
    // Once a password is set, "diagopen" no longer opens them and requests without credentials get
    // 401.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.diagauth ? "password" : "none") + ", diagopen " +
                     (c.diagopen ? c.diagopen : "unset"));
        VoRef<MapProperties> props(new MapProperties());
        if (c.diagauth)
            props->values["diagauth"] = c.diagauth;
        if (c.diagopen)
            props->values["diagopen"] = c.diagopen;
        ASSERT_EQ(0, VoDiag__attach(server_.get(), "/diag/", props.get(), nullptr));
        for (const char *path : {"/diag/", "/diag/Logging", "/diag/Logging/memdl"}) {
            std::string r = get(path);
            EXPECT_EQ(c.status, status(r)) << path;
            // Refused responses carry no body.
            if (strcmp(c.status, "HTTP/1.1 200 OK")) {
                EXPECT_EQ("", bodyOf(r)) << path;
            }
        }
        std::string logo = get("/diag/logo.jpg");
        // The logo is refused only in the closed 403 configurations. When a password is set it is
        // still served without credentials.
        EXPECT_EQ(std::string(c.status) == "HTTP/1.1 403 Forbidden" ? c.status
                                                                    : "HTTP/1.1 200 OK",
                  status(logo));
        // The Logging page is registered again after each release, before the next case attaches.
        VoDiag__release(server_.get());
        ASSERT_EQ(0, VoLogSink__register());
    }
}

TEST_P(DiagServe, LoggingPageShowsAndChangesTheWriter)
{
    TempDir dir;
    std::string log = dir.path() + "/diagtest.log";
    // The sink writes to a file in the temporary directory. Its process name "diagtest" is checked
    // on the Logging page below.
    ASSERT_EQ(0, vologsink__init("diagtest", log.c_str(), nullptr,
                                 VOLOGSINK_MEMLOG | VOLOGSINK_NOROTATE, 0));
    // The global level is saved and set to Info, so the marker line gets logged and the level
    // selector shows Info as value 8.
    int saved = brlog__getLevel();
    brlog__setLevel(BRLOG_INFO);
    ASSERT_EQ(0, VoLogSink__register());
    ASSERT_EQ(0, VoDiag__attach(server_.get(), "/diag/", nullptr, kAuth));
    brlog("DIAGT", BRLOG_INFO, "marker line <x>\n");

    std::string r = authed("/diag/Logging");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("<form method=\"post\" action=\"Logging\">"));
    std::string token = tokenOf(r);
    EXPECT_EQ(32u, token.size());
    // The token is 32 lower-case hex characters.
    EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef")) << token;
    EXPECT_NE(std::string::npos, r.find("<option value=\"8\" selected>Info</option>"));
    // The checked "f" box shows that the log file is open.
    EXPECT_NE(std::string::npos, r.find("<input type=\"checkbox\" name=\"f\" checked/>"));
    EXPECT_NE(std::string::npos, r.find(log));
    EXPECT_NE(std::string::npos, r.find("<b>Log Process Name</b></td><td valign=\"top\">diagtest"));

    r = authed("/diag/Logging/memdl");
    EXPECT_NE(std::string::npos, r.find("Content-Type: text/plain; charset=\"UTF-8\""));
    // The log is served as plain text, so the marker's angle brackets appear as written, not
    // escaped.
    EXPECT_NE(std::string::npos, r.find("marker line <x>"));

    r = authed("/diag/Logging/download");
    EXPECT_NE(std::string::npos, r.find("attachment; filename=\"ze.log\""));
    EXPECT_NE(std::string::npos, r.find("marker line"));

    /* The form without any checkbox: level 17, file closed, then back to
     * the page. A v of 0 leaves the level alone. Each POST carries the
     * token of a page served before it. */
    r = postForm("/diag/Logging", "t=" + token + "&v=17&s=n");
    // A POST that is accepted answers 302 with a relative Location back to the page.
    EXPECT_EQ("HTTP/1.1 302 Found", status(r));
    EXPECT_NE(std::string::npos, r.find("Location: Logging\r\n"));
    // v=17 sets the level. Leaving out f and c closes the file and turns compression off.
    EXPECT_EQ(17, brlog__getLevel());
    vologsink_info_s info{};
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_EQ(0, info.fileOpen);
    EXPECT_EQ(0, info.compress);
    // A fresh token is fetched for every POST because each token works only once.
    r = postForm("/diag/Logging", "v=0&t=" + tokenOf(authed("/diag/Logging")));
    EXPECT_EQ("HTTP/1.1 302 Found", status(r));
    EXPECT_EQ(17, brlog__getLevel());
    // f=on reopens the file, c=1 turns compression on, and v=8 puts the level back to Info.
    postForm("/diag/Logging", "t=" + tokenOf(authed("/diag/Logging")) + "&v=8&f=on&c=1");
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_EQ(1, info.fileOpen);
    EXPECT_EQ(1, info.compress);
    EXPECT_EQ(8, brlog__getLevel());

    /* Without credentials nothing changes. */
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", status(get("/diag/Logging?v=33")));
    // The GET without credentials carried v=33 in its query and left the level at 8.
    EXPECT_EQ(8, brlog__getLevel());

    // The level and the sink are restored so later tests start from the earlier state.
    brlog__setLevel(saved);
    vologsink__uninit();
}

/* A setting changes only by a POST carrying a token served with a Logging
 * form and not used yet; every other attempt changes nothing and a refused
 * POST gets 403. */
TEST_P(DiagServe, SettingsChangeOnlyByPostWithTheFormsToken)
{
    ASSERT_EQ(0, VoLogSink__register());
    ASSERT_EQ(0, VoDiag__attach(server_.get(), "/diag/", nullptr, kAuth));
    int saved = brlog__getLevel();
    brlog__setLevel(BRLOG_INFO);
    /* The allocation dump is the command whose effect shows: a file. */
    TempDir dir;
    // XDG_DATA_HOME is pointed at the temporary directory so the allocation dump lands where the
    // test looks for it. The old value is put back at the end.
    const char *xdg = getenv("XDG_DATA_HOME");
    std::string savedXdg = xdg ? xdg : "";
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const std::string dump = dir.path() + "/Quillbox/allocs.txt";
    // Whether the dump file exists is the visible effect of the dumpAllocs command.
    auto dumped = [&] { return access(dump.c_str(), F_OK) == 0; };

    char other[VODIAG_TOKEN_SIZE];
    // This token is issued for another page name, to show that a token is bound to the page it was
    // served with.
    ASSERT_EQ(0, VoDiag__newFormToken("HTTPConnPool", other, sizeof other));
    std::string used = tokenOf(authed("/diag/Logging"));
    // This POST spends "used", making it an already-used token for the cases below.
    ASSERT_EQ("HTTP/1.1 302 Found", status(postForm("/diag/Logging", "t=" + used + "&v=8")));
    std::string fresh = tokenOf(authed("/diag/Logging"));
    std::string wrong = fresh;
    // Changing the character at index 5 gives a token of the right length that was never issued.
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    struct Case {
        const char *what;
        bool post;
        std::string path, body; /* a GET sends the body as its query */
        const char *status;
    } cases[] = {
        {"GET with the settings in the query", false, "/diag/Logging", "t=" + fresh + "&v=33",
         "HTTP/1.1 200 OK"},
        {"GET of a command", false, "/diag/Logging/dumpAllocs", "t=" + fresh,
         "HTTP/1.1 200 OK"},
        {"POST without a token", true, "/diag/Logging", "v=33", "HTTP/1.1 403 Forbidden"},
        {"POST with an empty token", true, "/diag/Logging", "t=&v=33", "HTTP/1.1 403 Forbidden"},
        {"POST with a changed token", true, "/diag/Logging", "t=" + wrong + "&v=33",
         "HTTP/1.1 403 Forbidden"},
        {"POST with a token cut short", true, "/diag/Logging", "t=" + fresh.substr(0, 31) + "&v=33",
         "HTTP/1.1 403 Forbidden"},
        {"POST with another page's token", true, "/diag/Logging", "t=" + std::string(other) + "&v=33",
         "HTTP/1.1 403 Forbidden"},
        {"POST with a used token", true, "/diag/Logging", "t=" + used + "&v=33",
         "HTTP/1.1 403 Forbidden"},
        {"POST of a command without a token", true, "/diag/Logging/dumpAllocs", "",
         "HTTP/1.1 403 Forbidden"},
        {"POST above the form cap", true, "/diag/Logging",
         "t=" + fresh + "&v=33&x=" + std::string(VODIAG_FORM_MAX, 'x'),
         "HTTP/1.1 413 Payload Too Large"},
    };
    // GETs are served but never act, refused POSTs get 403, and a body over VODIAG_FORM_MAX gets
    // 413. None of these spends "fresh", which still works afterwards. Every case is checked for
    // both effects: the level stays at Info and no dump file appears.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For a GET the body becomes the query string, so the same fields arrive through the URL.
        std::string r = c.post ? postForm(c.path, c.body) : authed(c.path + "?" + c.body);
        EXPECT_EQ(c.status, status(r));
        EXPECT_EQ(BRLOG_INFO, brlog__getLevel());
        EXPECT_FALSE(dumped());
    }

    /* The fresh token still works, once, and for a command too. */
    EXPECT_EQ("HTTP/1.1 200 OK", status(postForm("/diag/Logging/dumpAllocs", "t=" + fresh)));
    EXPECT_TRUE(dumped());
    EXPECT_EQ("HTTP/1.1 403 Forbidden",
              status(postForm("/diag/Logging", "t=" + fresh + "&v=33")));
    EXPECT_EQ(BRLOG_INFO, brlog__getLevel());

    if (xdg)
        setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    brlog__setLevel(saved);
}

} // namespace
