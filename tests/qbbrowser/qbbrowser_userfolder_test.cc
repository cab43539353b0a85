/* The backup application's main page in its own headless browser, against
 * the service stand-in: a folder chosen in the folder dialog becomes a
 * source, its automatic backup (with its flags) is paused while it runs,
 * resumed to its end and removed from its row, the folder forgotten; a
 * cancelled dialog adds nothing. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserUserFolder = AppTest;

TEST_F(QBBrowserUserFolder, BackedUpPausedResumedAndForgotten)
{
    std::string projects = folderWith("Projects", {{"plan.txt", "the plan\n"}, {"notes.txt", "notes\n"}});
    signIn();
    ASSERT_TRUE(waitFor(MAIN, options("auto-source"), kDefaultSources));
    ASSERT_TRUE(waitFor(MAIN, "document.querySelector('#auto-dest option[value=\"xzeqb://dev1:svc2\"]') !== null",
                        "true"));
    ASSERT_EQ(choose(MAIN, "auto-dest", "xzeqb://dev1:svc2"), "\"xzeqb://dev1:svc2\"");
    std::string held;
    /* A folder of the user's own, chosen in the folder dialog, becomes a
     * source; its backup keeps folders. Its first upload is held back at
     * the service, so it is paused while it runs. */
    setenv(FOLDERDIALOG_ANSWER_ENV, projects.c_str(), 1);
    ASSERT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    /* The dialog answers the page later: the new source is chosen then. */
    ASSERT_TRUE(waitFor(MAIN, "document.getElementById('auto-source').value.indexOf('folder:') !== 0",
                        "true"));
    std::string source = text(MAIN, "document.getElementById('auto-source').value");
    EXPECT_NE(source.rfind("folder:", 0), 0u) << source;
    EXPECT_NE(text(MAIN, options("auto-source")).find(source + "=Projects"), std::string::npos);
    ASSERT_EQ(standin_.rule(R"({"method": "PUT", "path": "/svc/files/", "set": {"hold": true}})"), 0);
    ASSERT_EQ(click(MAIN, "#auto-add"), "\"clicked\"");
    ASSERT_TRUE(waitFor(MAIN, "document.querySelectorAll('#auto-rows tr[data-task]').length", "1"));
    std::string user = text(MAIN, "(function () { var l = window.xze.getAutoImportTasks();"
                                  " for (var i = 0; i < l.length; i++) if (l[i].sourceid === " +
                                      js(source) + ") return l[i].taskid; return ''; })()");
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(text(MAIN, taskFacts(user)), source + " 5"); /* 0x05 */
    const std::string stateAndAction = "(function () { var r = " + row("auto", user) +
                                       "; return " + rowState("r") + " + '|' +"
                                       " r.querySelector('[data-action]').textContent; })()";
    ASSERT_TRUE(waitFor(MAIN, stateAndAction, "\"Running|Pause\"", true));
    ASSERT_EQ(click(MAIN, "tr[data-task='" + user + "'] [data-action=pause]"), "\"clicked\"");
    EXPECT_TRUE(waitPaced([&] {
        return standin_.control("GET", "/_ctl/held", "", &held) == 200 &&
               held.find("\"held\": 1") != std::string::npos;
    })) << held;
    EXPECT_EQ(standin_.control("POST", "/_ctl/release", "{}"), 200);
    EXPECT_TRUE(waitFor(MAIN, stateAndAction, "\"Stopped|Resume\"", true));
    /* Resumed, it goes on to its end. */
    ASSERT_EQ(click(MAIN, "tr[data-task='" + user + "'] [data-action=resume]"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, rowShows("auto", user), "\"Done|N of N files|true\"", true));
    EXPECT_EQ(text(MAIN, row("auto", user) + ".querySelector('[data-action]').textContent"), "Pause");
    std::string tree = treeNames(standin_, "svc2");
    EXPECT_NE(tree.find("\"Projects\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"plan.txt\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"notes.txt\""), std::string::npos) << tree;

    /* Removed from its row (the page asks first); its folder forgotten. */
    ASSERT_EQ(click(MAIN, "tr[data-task='" + user + "'] [data-action=remove]"), "\"clicked\"");
    ASSERT_TRUE(waitFor(MAIN, row("auto", user) + ".querySelector('.actions').textContent",
                        "\"Remove this task? RemoveKeep\""));
    ASSERT_EQ(click(MAIN, "tr[data-task='" + user + "'] .danger"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, row("auto", user) + " === null", "true"));
    EXPECT_EQ(eval(MAIN, taskFacts(user)), "\"none\"");
    ASSERT_EQ(choose(MAIN, "auto-source", source), js(source));
    ASSERT_EQ(click(MAIN, "#auto-remove-source"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, options("auto-source"), kDefaultSources));
    /* A dialog the user cancels adds nothing. */
    setenv(FOLDERDIALOG_ANSWER_ENV, "", 1);
    ASSERT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    EXPECT_EQ(eval(MAIN, options("auto-source")), kDefaultSources);
    EXPECT_EQ(eval(MAIN, "window.xze.getAutoImportTasks().length"), "0");

}

} // namespace
