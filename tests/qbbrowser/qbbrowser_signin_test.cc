/* The backup application's sign-in and sign-out through its own pages in
 * its own headless browsers, against the service stand-in: the sign-in
 * form, the sign-out from the main page, and the bridge names and
 * argument counts a page must not get away with. */
#include <gtest/gtest.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;

/* Whether the page's call of `call` threw (as a script error does). */
std::string throws(const std::string &call)
{
    return "(function () { try { " + call + "; return 'returned'; } catch (e) { return 'threw'; } })()";
}

using QBBrowserSignIn = AppTest;

TEST_F(QBBrowserSignIn, ThroughTheFormAndOutFromTheMainPage)
{
    /* The form refuses an empty password before anything is sent. */
    ASSERT_EQ(choose(SIGNIN, "email", kEmail), js(kEmail));
    ASSERT_EQ(click(SIGNIN, "#submit"), "\"clicked\"");
    EXPECT_TRUE(waitFor(SIGNIN, "!document.getElementById('error').hidden", "true"));
    EXPECT_EQ(setting("valtoken"), "");
    for (const StandinRequest &r : standin_.requests())
        EXPECT_NE(r.op, "loginUser") << r.line;

    signIn();
    /* The token the service gave is the stored one; the main page is the
     * window shown. */
    EXPECT_EQ(setting("valtoken"), token_);
    bool signinShown = true, mainShown = false;
    onMain([&] {
        signinShown = app_->windows.signin.visible;
        mainShown = app_->windows.main.visible;
    });
    EXPECT_FALSE(signinShown);
    EXPECT_TRUE(mainShown);
    EXPECT_EQ(text(MAIN, "window.xze.getValtoken()"), token_);

    /* Names the pages may call but the bridge does not have, and a wrong
     * number of arguments, are script errors in the page. */
    for (const char *call : {"window.xze.doimport()", "window.xze.getImportTasks()",
                             "window.xze.restoreFiles()", "window.external.qbsrv.doimport()"})
        EXPECT_EQ(eval(MAIN, throws(call)), "\"threw\"") << call;
    for (const char *call : {"window.xze.getTaskErrors()", "window.xze.pauseTask('x')",
                             "window.xze.setUserProperty('a', 'b', 'c')"})
        EXPECT_EQ(eval(MAIN, throws(call)), "\"threw\"") << call;
    EXPECT_EQ(eval(MAIN, "window.xze.pauseTask('no-such-task', 1)"), "-1");
    EXPECT_EQ(eval(MAIN, "window.xze.getSWVersion()"), "\"5.3.3.8\"");

    /* Sign out from the main page: the token goes, the sign-in page comes
     * back with its form, the main window hides. */
    ASSERT_EQ(clickClosing(MAIN, "#sign-out"), "\"clicked\"");
    EXPECT_TRUE(waitFor(SIGNIN,
                        "document.readyState === 'complete' && !document.getElementById('signin-form').hidden"
                        " && document.getElementById('password').value",
                        "\"\""));
    EXPECT_TRUE(waitPaced([&] { return setting("valtoken").empty(); }));
    onMain([&] {
        signinShown = app_->windows.signin.visible;
        mainShown = app_->windows.main.visible;
    });
    EXPECT_TRUE(signinShown);
    EXPECT_FALSE(mainShown);
}

} // namespace
