/* Without a display the program prints an address of its sign-in page:
 * opened in a browser of the user's own (here a separate headless
 * browser), it is a complete way in, once: after the sign-in that browser
 * goes on to the main page, and back to the sign-in page after a sign-out,
 * while the address itself lets nobody in again. Open prints a new one. */
#include "tests/qbbrowser/appfixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "tests/net/httpserver_peer.h"
#include "tests/platform/evalanswer.h"

using namespace apptest;

class FollowTest : public AppTest {
protected:
    /* The program's standard output goes to a file until the test reads it. */
    void beforeStart() override
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    void restoreStdout()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    void TearDown() override
    {
        brbrowser__close(user_);
        restoreStdout();
        AppTest::TearDown();
    }

    /* The address printed after `label` ("sign-in page", "main page"),
     * the `nth` of them (from 1); "" when there is none yet. */
    std::string printed(const std::string &label, int nth = 1)
    {
        fflush(stdout);
        std::string out = slurp(dir_.file("stdout"));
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

    /* The answer to a GET of `url` (http://127.0.0.1:PORT/...) from a
     * client that carries no cookie. */
    static std::string get(const std::string &url)
    {
        size_t hostAt = url.find("//") + 2, pathAt = url.find('/', hostAt);
        std::string host = url.substr(hostAt, pathAt - hostAt);
        httptest::Peer peer(atoi(host.c_str() + host.find(':') + 1));
        if (!peer.ok())
            return "no connection";
        peer.send("GET " + url.substr(pathAt) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        return peer.readResponse();
    }
    static int status(const std::string &response)
    {
        return response.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(response.c_str() + 9) : -1;
    }

    /* The user's browser's value of `expr` once it is `want`. */
    ::testing::AssertionResult userSees(const std::string &expr, const std::string &want)
    {
        std::string last;
        if (waitPaced([&] { return (last = evalAnswer(user_, expr)) == "0:" + want; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << expr << "\n  is " << last << "\n  not " << want;
    }

    /* The user's browser in through the printed address and signed in:
     * the main page shown there. */
    void enterAndSignIn()
    {
        std::string url = printed("sign-in page");
        restoreStdout();
        ASSERT_NE(url, "");
        brbrowser_options o = {};
        o.url = url.c_str();
        o.headless = 1;
        ASSERT_EQ(brbrowser__open(&user_, &o), 0);
        ASSERT_TRUE(userSees("location.pathname.endsWith('/ui/signin.html') && document.readyState === 'complete' &&"
                             " !!document.getElementById('email')",
                             "true"));
        std::string fill = "(function () { function set(id, v) { var e = document.getElementById(id); e.value = v;"
                           " e.dispatchEvent(new Event('input', {bubbles: true})); }"
                           " set('email', " + js(kEmail) + "); set('password', " + js(kPassword) + ");"
                           " setTimeout(function () { document.getElementById('submit').click(); }, 0);"
                           " return 'sent'; })()";
        ASSERT_EQ(evalAnswer(user_, fill), "0:\"sent\"");
        ASSERT_TRUE(userSees("location.pathname.endsWith('/ui/browser.html') && document.readyState === 'complete' &&"
                             " document.getElementById('user-name').textContent",
                             "\"Signed in as Ann\""));
    }
    /* Clicks `selector` in the user's browser, after this call answered. */
    std::string userClicks(const std::string &selector)
    {
        return evalAnswer(user_, "setTimeout(function () { document.querySelector(" + js(selector) +
                                     ").click(); }, 0), 1");
    }

    int saved_ = -1;
    brbrowser_s *user_ = nullptr;
};

/* Where the program's windows cannot show, what they would show comes to
 * the user's own browser: the preferences page on the same way in, and a
 * typed folder path in place of the folder dialog, checked by the program. */
TEST_F(FollowTest, PreferencesAndANewFolderWorkInTheUsersBrowser)
{
    std::string folder = folderWith("Typed", {{"a.txt", "a"}});
    std::string file = folder + "/a.txt";
    ASSERT_NO_FATAL_FAILURE(enterAndSignIn());

    ASSERT_EQ(userClicks("#open-prefs"), "0:1");
    EXPECT_TRUE(userSees("location.pathname.endsWith('/ui/preferences.html') && document.readyState === 'complete' &&"
                         " document.title + '|' + !!document.getElementById('pref-drive-letter')",
                         "\"Preferences \\u2014 Quillbox Backup|true\""));
    ASSERT_EQ(userClicks("#prefs-close"), "0:1");
    ASSERT_TRUE(userSees("location.pathname.endsWith('/ui/browser.html') && location.search === '?follow=1' &&"
                         " document.readyState === 'complete'",
                         "true"));

    ASSERT_EQ(userClicks("#auto-add-folder"), "0:1");
    ASSERT_TRUE(userSees("!document.getElementById('auto-path-form').hidden", "true"));
    struct {
        std::string path;
        const char *said;
    } rows[] = {
        {"Typed", "Type the whole path of the folder, starting with /."},
        {folder + "-not-there", "There is no folder at that path on this computer."},
        {file, "That is a file, not a folder."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        std::string type = "(function () { document.getElementById('auto-path').value = " + js(row.path) +
                           "; document.getElementById('auto-path-error').textContent = '';"
                           " setTimeout(function () { document.getElementById('auto-path-add').click(); }, 0);"
                           " return 1; })()";
        ASSERT_EQ(evalAnswer(user_, type), "0:1");
        EXPECT_TRUE(userSees("document.getElementById('auto-path-error').textContent", js(row.said)));
    }
    std::string type = "(function () { document.getElementById('auto-path').value = " + js(folder) +
                       "; setTimeout(function () { document.getElementById('auto-path-add').click(); }, 0);"
                       " return 1; })()";
    ASSERT_EQ(evalAnswer(user_, type), "0:1");
    /* The folder became a source, chosen in the list; the form went away. */
    EXPECT_TRUE(userSees("document.getElementById('auto-path-form').hidden && (function () {"
                         " var s = document.getElementById('auto-source');"
                         " return s.options[s.selectedIndex].textContent; })()",
                         "\"Typed\""));
}

TEST_F(FollowTest, ThePrintedAddressLeadsThroughTheSignInToTheMainPageAndBack)
{
    std::string url = printed("sign-in page");
    restoreStdout();
    ASSERT_NE(url, "") << slurp(dir_.file("stdout"));
    /* A wrong key lets nobody in, and spends nothing. */
    std::string wrong = url;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(status(get(wrong)), 403);

    brbrowser_options o = {};
    o.url = url.c_str();
    o.headless = 1;
    ASSERT_EQ(brbrowser__open(&user_, &o), 0);
    ASSERT_TRUE(userSees("location.pathname.endsWith('/ui/signin.html') && location.search === '?follow=1' &&"
                         " document.readyState === 'complete' && !!document.getElementById('email')",
                         "true"));
    /* The address let that browser in; it lets nobody in again. */
    std::string again = get(url);
    EXPECT_EQ(status(again), 403);
    EXPECT_EQ(again.find("Set-Cookie"), std::string::npos) << again;
    std::string fill = "(function () { function set(id, v) { var e = document.getElementById(id); e.value = v;"
                       " e.dispatchEvent(new Event('input', {bubbles: true})); }"
                       " set('email', " + js(kEmail) + "); set('password', " + js(kPassword) + ");"
                       " setTimeout(function () { document.getElementById('submit').click(); }, 0);"
                       " return 'sent'; })()";
    ASSERT_EQ(evalAnswer(user_, fill), "0:\"sent\"");
    EXPECT_TRUE(userSees("location.pathname.endsWith('/ui/browser.html') && document.readyState === 'complete' &&"
                         " document.getElementById('user-name').textContent",
                         "\"Signed in as Ann\""));
    EXPECT_EQ(setting("valtoken").empty(), false);

    /* The sign-out there leads back to the sign-in page. */
    ASSERT_EQ(evalAnswer(user_, "setTimeout(function () { document.getElementById('sign-out').click(); }, 0), 1"),
              "0:1");
    EXPECT_TRUE(userSees("location.pathname.endsWith('/ui/signin.html') && document.readyState === 'complete' &&"
                         " !!document.getElementById('email')",
                         "true"));
    EXPECT_EQ(setting("valtoken"), "");
}

/* Open, with no display, prints a new address of the page it shows; the
 * one printed before lets nobody in from then on. */
TEST_F(FollowTest, OpenPrintsANewAddressThatVoidsTheOldOne)
{
    std::string first = printed("sign-in page");
    ASSERT_NE(first, "") << slurp(dir_.file("stdout"));
    onMain([this] { qbbwindows__runTrayCommand(app_.get(), QBBROWSER_CMD_OPEN); });
    std::string second;
    ASSERT_TRUE(waitPaced([&] { return !(second = printed("sign-in page", 2)).empty(); }));
    restoreStdout();
    EXPECT_NE(second, first);
    EXPECT_EQ(status(get(first)), 403);
    std::string r = get(second);
    ASSERT_EQ(status(r), 303) << r;
    EXPECT_NE(r.find("ui/signin.html?follow=1\r\n"), std::string::npos) << r;
    EXPECT_EQ(status(get(second)), 403);
    /* Neither address reached the log. */
    std::string log = slurp(dir_.file("data/Quillbox/qbbrowser.log"));
    for (const std::string &url : {first, second})
        EXPECT_EQ(log.find(url.substr(url.rfind('/') + 1)), std::string::npos);
}
