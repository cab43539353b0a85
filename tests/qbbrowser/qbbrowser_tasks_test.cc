/* The backup application's main page in its own headless browser, against
 * the service stand-in: the default sources, and an automatic backup of
 * the photo folder with its flags, shown running, waiting for a service
 * that does not answer, and then done, and its refreshes kept out of the
 * log. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserTasks = AppTest;








TEST_F(QBBrowserTasks, ThePhotoFolderBackedUpFromTheMainPage)
{
    folderWith("Pictures", {{"beach.jpg", "\xff\xd8\xff\xe0 not much of a photo \xff\xd9"},
                            {"harbour.jpg", "\xff\xd8\xff\xe0 another one \xff\xd9"}});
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
                        " return " + rowState("r") + " + '|' +"
                        " /^[01] of 2 files$/.test(r.querySelector('.progress span').textContent) + '|' +"
                        " (c ? /^Now: (beach|harbour)\\.jpg$/.test(c.textContent) : false); })()",
                        "\"Running|true|true\"", true));
    std::string held;
    EXPECT_TRUE(waitPaced([&] {
        return standin_.control("GET", "/_ctl/held", "", &held) == 200 &&
               held.find("\"held\": 1") != std::string::npos;
    })) << held;
    /* The service keeps the run waiting: once it has been silent for a
     * while, the page says so and since when, instead of "Running". */
    EXPECT_TRUE(waitFor(MAIN,
                        row("auto", photos) + ".querySelector('.state').textContent"
                        ".indexOf('Waiting: Quillbox has not answered since ') === 0",
                        "true", true));
    EXPECT_EQ(standin_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_TRUE(waitFor(MAIN, rowShows("auto", photos), "\"Done|N of N files|true\"", true));
    EXPECT_EQ(text(MAIN, row("auto", photos) + ".querySelector('.progress span').textContent"), "2 of 2 files");
    std::string tree = treeNames(standin_, "svc2");
    EXPECT_NE(tree.find("\"beach.jpg\""), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"harbour.jpg\""), std::string::npos) << tree;

    /* The page's refreshes read everything again; at the default level the
     * log keeps to what changed, not a line per read. */
    ASSERT_EQ(text(MAIN, "(function () { XZE.log('refresh-mark-a');"
                         " for (var i = 0; i < 5; i++) document.dispatchEvent(new Event('visibilitychange'));"
                         " XZE.log('refresh-mark-b'); return 'done'; })()"),
              "done");
    std::string log;
    ASSERT_TRUE(waitPaced([&] {
        log = slurp(dir_.file("data/Quillbox/qbbrowser.log"));
        return log.find("refresh-mark-b") != std::string::npos;
    }));
    size_t from = log.find("refresh-mark-a"), to = log.find("refresh-mark-b");
    ASSERT_LT(from, to);
    std::string between = log.substr(from, log.rfind('\n', to) - from);
    EXPECT_EQ(between.find("][SCRIPT]["), std::string::npos) << between;
}

} // namespace
