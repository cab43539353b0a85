/* The backup application ended and started again in the same folders:
 * the session, the user's own folders and their automatic backups come
 * back, and a backup goes on with what changed meanwhile. */
#include <gtest/gtest.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserRestart = AppTest;

TEST_F(QBBrowserRestart, SessionSourcesAndBackupsComeBack)
{
    std::string projects = folderWith("Projects", {{"plan.txt", "the plan\n"}});
    signIn();
    setenv(FOLDERDIALOG_ANSWER_ENV, projects.c_str(), 1);
    ASSERT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    /* The dialog answers the page later: the new source is chosen then. */
    ASSERT_TRUE(waitFor(MAIN, "document.getElementById('auto-source').value.indexOf('folder:') !== 0",
                        "true"));
    std::string source = text(MAIN, "document.getElementById('auto-source').value");
    ASSERT_TRUE(waitFor(MAIN, "document.querySelector('#auto-dest option[value=\"xzeqb://dev1:svc2\"]') !== null",
                        "true"));
    ASSERT_EQ(choose(MAIN, "auto-dest", "xzeqb://dev1:svc2"), "\"xzeqb://dev1:svc2\"");
    ASSERT_EQ(click(MAIN, "#auto-add"), "\"clicked\"");
    const std::string firstRow = "document.querySelector('#auto-rows tr[data-task]')";
    ASSERT_TRUE(waitFor(MAIN, firstRow + " !== null", "true"));
    std::string task = text(MAIN, firstRow + ".getAttribute('data-task')");
    const std::string shows = "(function () { var r = document.querySelector(" +
                              js("#auto-rows tr[data-task='" + task + "']") +
                              "); return r ? r.querySelector('.name').textContent + '|' +"
                              " r.querySelector('.state').textContent + '|' +"
                              " r.querySelector('.progress span').textContent : 'no row'; })()";
    ASSERT_TRUE(waitFor(MAIN, shows, "\"Projects|Done|1 of 1 file\"", true));

    stopApp();
    folderWith("Projects", {{"later.txt", "written while the application was away\n"}});
    /* The service answers slowly from now on: the restored backup runs
     * at the sign-in before the application's first look at the user's
     * services is back. */
    ASSERT_EQ(standin_.rule(R"({"method": "POST", "path": "/svc/api", "times": -1, "set": {"delay_ms": 300}})"), 0);
    restartApp();

    /* Signed in still: the main page, without the form. */
    EXPECT_TRUE(waitFor(MAIN,
                        "location.pathname.endsWith('/ui/browser.html') && document.readyState === "
                        "'complete' && document.getElementById('user-name').textContent",
                        "\"Signed in as Ann\""));
    EXPECT_NE(text(MAIN, "Array.prototype.map.call(document.querySelectorAll('#auto-source option'),"
                         " function (o) { return o.value + '=' + o.textContent; }).join(',')")
                  .find(source + "=Projects"),
              std::string::npos);
    /* The backup is back and takes the new file. */
    EXPECT_TRUE(waitPaced([&] {
        std::string tree;
        return standin_.control("GET", "/_ctl/tree?dev=dev1&svc=svc2", "", &tree) == 200 &&
               tree.find("\"later.txt\"") != std::string::npos;
    }));
    EXPECT_TRUE(waitFor(MAIN,
                        "(function () { var r = document.querySelector(" +
                            js("#auto-rows tr[data-task='" + task + "']") +
                            "); return r ? r.querySelector('.name').textContent + '|' +"
                            " r.querySelector('.state').textContent : 'no row'; })()",
                        "\"Projects|Done\"", true));
}

} // namespace
