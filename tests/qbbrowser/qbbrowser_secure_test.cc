/* The backup application's secrets on the wire, through its own pages in
 * its own headless browsers against the service stand-in with its TLS
 * port: the password of the sign-in, the session token of the pages'
 * calls, of the application's and the service cache's calls and of a
 * backup's uploads all reach the service over TLS, and its plain port sees
 * none of them. */
#include <gtest/gtest.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserSecure = AppTest;

TEST_F(QBBrowserSecure, ThePasswordAndTheTokenTravelOnlyOverTLS)
{
    folderWith("Pictures", {{"beach.jpg", "\xff\xd8\xff\xe0 not much of a photo \xff\xd9"}});
    signIn();
    ASSERT_TRUE(waitFor(MAIN, options("auto-dest"),
                        "\"xzeqb://dev1:svc1=Photos,xzeqb://dev1:svc2=Backup\""));
    ASSERT_EQ(choose(MAIN, "auto-source", "folder:photos"), "\"folder:photos\"");
    ASSERT_EQ(choose(MAIN, "auto-dest", "xzeqb://dev1:svc2"), "\"xzeqb://dev1:svc2\"");
    ASSERT_EQ(click(MAIN, "#auto-add"), "\"clicked\"");
    ASSERT_TRUE(waitFor(MAIN, row("auto", "") + " !== null", "true"));
    std::string photos = text(MAIN, row("auto", "") + ".getAttribute('data-task')");
    ASSERT_TRUE(waitFor(MAIN, rowShows("auto", photos), "\"Done|N of N files|true\"", true));

    /* The secrets went out, each over TLS: the page's sign-in with the
     * password, the pages' and the application's calls with the token, the
     * upload with the token in its cookie. */
    int signins = 0, pageCalls = 0, serviceCalls = 0, uploads = 0;
    for (const StandinRequest &r : standin_.requests()) {
        if (!r.tls)
            continue;
        if (r.target.find("/json/loginUser") != std::string::npos &&
            secretIn(r, {kPassword}) != "")
            signins++;
        else if (r.target.find("/json/") != std::string::npos && secretIn(r, {token_}) != "")
            pageCalls++;
        else if (r.method == "PUT" && secretIn(r, {token_}) != "")
            uploads++;
        else if (!r.op.empty() && secretIn(r, {token_}) != "")
            serviceCalls++;
    }
    EXPECT_EQ(signins, 1);
    EXPECT_GE(pageCalls, 1);
    EXPECT_GE(serviceCalls, 1);
    EXPECT_GE(uploads, 1);
    noSecretInTheClear();
}

} // namespace
