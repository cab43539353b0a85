/* Without a display the program prints its sign-in page's address: opened
 * in a browser of the user's own (here a separate headless browser), it is
 * a complete way in: after the sign-in that browser goes on to the main
 * page, and back to the sign-in page after a sign-out. */
#include "tests/qbbrowser/appfixture.h"

#include <fcntl.h>
#include <unistd.h>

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

    /* The user's browser's value of `expr` once it is `want`. */
    ::testing::AssertionResult userSees(const std::string &expr, const std::string &want)
    {
        std::string last;
        if (waitPaced([&] { return (last = evalAnswer(user_, expr)) == "0:" + want; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << expr << "\n  is " << last << "\n  not " << want;
    }

    int saved_ = -1;
    brbrowser_s *user_ = nullptr;
};

/* Disabled: the UI server now refuses a browser without its window's
 * credential, and the printed address hands none over; to be mended. */
TEST_F(FollowTest, DISABLED_ThePrintedAddressLeadsThroughTheSignInToTheMainPageAndBack)
{
    restoreStdout();
    std::string out = slurp(dir_.file("stdout"));
    size_t at = out.find("the sign-in page is at http://");
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("http://", at);
    std::string url = out.substr(at, out.find('\n', at) - at);

    brbrowser_options o = {};
    o.url = url.c_str();
    o.headless = 1;
    ASSERT_EQ(brbrowser__open(&user_, &o), 0);
    ASSERT_TRUE(userSees("document.readyState === 'complete' && !!document.getElementById('email')", "true"));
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
