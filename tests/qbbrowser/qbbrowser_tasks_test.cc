/* The backup application's main page in its own headless browser, against
 * the service stand-in: the default sources, automatic backups of a photo
 * folder and of a folder chosen in the dialog with their flags, running
 * and done, paused while they run, resumed and removed from their rows,
 * the chosen folder forgotten. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserTasks = AppTest;




/* The options of a select as "value=label,...". */
std::string options(const std::string &id)
{
    return "Array.prototype.map.call(document.querySelectorAll('#" + id +
           " option'), function (o) { return o.value + '=' + o.textContent; }).join(',')";
}

/* The bridge's task of `id` as "sourceid flags taskclass". */
std::string taskFacts(const std::string &id)
{
    return "(function () { var l = window.xze.getAutoImportTasks();"
           " for (var i = 0; i < l.length; i++) if (l[i].taskid === " + js(id) + ")"
           " return l[i].sourceid + ' ' + l[i].flags; return 'none'; })()";
}

/* The names of the stand-in's file tree of dev1/`svc`, as one text. */
std::string treeNames(Standin &s, const std::string &svc)
{
    std::string reply;
    if (s.control("GET", "/_ctl/tree?dev=dev1&svc=" + svc, "", &reply) != 200)
        return "";
    return reply;
}

/* The options of the source list with the four default sources only. */
const char kDefaultSources[] =
    "\"folder:documents=Documents,folder:music=Music,folder:photos=Pictures,folder:movies=Videos\"";

TEST_F(QBBrowserTasks, AutomaticBackupsFromTheMainPage)
{
    folderWith("Pictures", {{"beach.jpg", "\xff\xd8\xff\xe0 not much of a photo \xff\xd9"},
                            {"harbour.jpg", "\xff\xd8\xff\xe0 another one \xff\xd9"}});
    std::string projects = folderWith("Projects", {{"plan.txt", "the plan\n"}, {"notes.txt", "notes\n"}});
    signIn();

    /* The four default sources, by their folders' names. */
    EXPECT_TRUE(waitFor(MAIN, options("auto-source"), kDefaultSources));
    ASSERT_TRUE(waitFor(MAIN, options("auto-dest"),
                        "\"xzeqb://dev1:svc1=Photos,xzeqb://dev1:svc2=Backup\""));

    /* A backup of the photo folder: its task has the media flags and runs
     * through both files, as the page shows. */
    /* The first upload is held back at the service, so the run can be
     * seen going on. */
    ASSERT_EQ(standin_.rule(R"({"method": "PUT", "path": "/svc/files/", "set": {"hold": true}})"), 0);
    ASSERT_EQ(choose(MAIN, "auto-source", "folder:photos"), "\"folder:photos\"");
    ASSERT_EQ(choose(MAIN, "auto-dest", "xzeqb://dev1:svc2"), "\"xzeqb://dev1:svc2\"");
    ASSERT_EQ(click(MAIN, "#auto-add"), "\"clicked\"");
    ASSERT_TRUE(waitFor(MAIN, row("auto", "") + " !== null", "true"));
    std::string photos = text(MAIN, row("auto", "") + ".getAttribute('data-task')");
    /* Made with 0x71; the photo class narrows the media kinds to images
     * and video: 0x61. */
    EXPECT_EQ(text(MAIN, taskFacts(photos)), "folder:photos 97");
    EXPECT_TRUE(waitFor(MAIN,
                        "(function () { var r = " + row("auto", photos) + ", c = r.querySelector('.current');"
                        " return r.querySelector('.state').textContent + '|' +"
                        " /^[01] of 2 files$/.test(r.querySelector('.progress span').textContent) + '|' +"
                        " (c ? /^Now: (beach|harbour)\\.jpg$/.test(c.textContent) : false); })()",
                        "\"Running|true|true\"", true));
    std::string held;
    EXPECT_TRUE(waitPaced([&] {
        return standin_.control("GET", "/_ctl/held", "", &held) == 200 &&
               held.find("\"held\": 1") != std::string::npos;
    })) << held;
    EXPECT_EQ(standin_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_TRUE(waitFor(MAIN, rowShows("auto", photos), "\"Done|N of N files|true\"", true));
    EXPECT_EQ(text(MAIN, row("auto", photos) + ".querySelector('.progress span').textContent"), "2 of 2 files");
    std::string tree = treeNames(standin_, "svc2");
    EXPECT_NE(tree.find("\"beach.jpg\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"harbour.jpg\""), std::string::npos) << tree;

    /* A folder of the user's own, chosen in the folder dialog, becomes a
     * source; its backup keeps folders. Its first upload is held back
     * again, so it is paused while it runs. */
    setenv(FOLDERDIALOG_ANSWER_ENV, projects.c_str(), 1);
    ASSERT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    std::string source = text(MAIN, "document.getElementById('auto-source').value");
    EXPECT_NE(source.rfind("folder:", 0), 0u) << source;
    EXPECT_NE(text(MAIN, options("auto-source")).find(source + "=Projects"), std::string::npos);
    ASSERT_EQ(standin_.rule(R"({"method": "PUT", "path": "/svc/files/", "set": {"hold": true}})"), 0);
    ASSERT_EQ(click(MAIN, "#auto-add"), "\"clicked\"");
    ASSERT_TRUE(waitFor(MAIN, "document.querySelectorAll('#auto-rows tr[data-task]').length", "2"));
    std::string user = text(MAIN, "(function () { var l = window.xze.getAutoImportTasks();"
                                  " for (var i = 0; i < l.length; i++) if (l[i].sourceid === " +
                                      js(source) + ") return l[i].taskid; return ''; })()");
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(text(MAIN, taskFacts(user)), source + " 5"); /* 0x05 */
    const std::string stateAndAction = "(function () { var r = " + row("auto", user) +
                                       "; return r.querySelector('.state').textContent + '|' +"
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
    tree = treeNames(standin_, "svc2");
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
    EXPECT_EQ(text(MAIN, taskFacts(photos)), "folder:photos 97");

}

} // namespace
