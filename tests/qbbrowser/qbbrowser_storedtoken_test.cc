/* The backup application started with a session token kept from an
 * earlier sign-in, against the service stand-in: a token the service
 * knows opens the main page at once, one it refuses is dropped and the
 * sign-in page says why, and one it refuses once the main page is open is
 * said to have expired there. */
#include <gtest/gtest.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;

/* Starts with a session token kept from an earlier sign-in: the account's
 * own, or one the service no longer knows. */
struct QBBrowserKnownToken : AppTest {
    void beforeStart() override { ASSERT_EQ(writeSettings(QBBROWSER_SETTINGS_KEY, {{"valtoken", token_}}), 0); }
};
/* The same, with a service that takes the token for the user's details
 * but refuses it for every other call, as when the session ended on the
 * service's side. */
struct QBBrowserEndedSession : AppTest {
    void beforeStart() override
    {
        ASSERT_EQ(writeSettings(QBBROWSER_SETTINGS_KEY, {{"valtoken", token_}}), 0);
        ASSERT_EQ(standin_.set(R"({"require_valtoken": "standin-valtoken-of-another-session"})"), 0);
    }
};
struct QBBrowserStaleToken : AppTest {
    void beforeStart() override
    {
        ASSERT_EQ(writeSettings(QBBROWSER_SETTINGS_KEY, {{"valtoken", "standin-valtoken-long-gone"}}), 0);
    }
};

TEST_F(QBBrowserKnownToken, OpensTheMainPage)
{
    EXPECT_TRUE(waitFor(MAIN,
                        "location.pathname.endsWith('/ui/browser.html') && document.readyState === "
                        "'complete' && document.getElementById('user-name').textContent",
                        "\"Signed in as Ann\""));
    EXPECT_EQ(setting("valtoken"), token_);
    bool signinShown = true;
    onMain([&] { signinShown = app_->windows.signin.visible; });
    EXPECT_FALSE(signinShown);
}

/* Nobody typed a password: the main page says the sign-in has expired,
 * not that an e-mail address or password is wrong, and offers to sign in. */
TEST_F(QBBrowserEndedSession, TheMainPageSaysTheSignInExpired)
{
    EXPECT_TRUE(waitFor(MAIN,
                        "location.pathname.endsWith('/ui/browser.html') && document.readyState === "
                        "'complete' && document.getElementById('user-name').textContent + '|' + "
                        "document.getElementById('main-error').textContent",
                        "\"Signed in as Ann|Your sign-in has expired. Please sign in again. Sign in\""));
}

TEST_F(QBBrowserStaleToken, IsDroppedAndThePageSaysWhy)
{
    /* The sign-out reloads the page; the reloaded page still says why. */
    EXPECT_TRUE(waitFor(SIGNIN,
                        "document.readyState === 'complete' && "
                        "performance.getEntriesByType('navigation')[0].type + '|' + "
                        "!document.getElementById('signin-form').hidden + '|' + "
                        "document.getElementById('error').textContent",
                        "\"reload|true|Your sign-in has expired. Please sign in again.\""));
    EXPECT_TRUE(waitPaced([&] { return setting("valtoken").empty(); }));
    /* The form signs in anew. */
    signIn();
    EXPECT_EQ(setting("valtoken"), token_);
}

} // namespace
