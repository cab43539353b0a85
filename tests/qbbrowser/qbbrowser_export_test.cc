/* The backup application's copies of a storage service to this computer,
 * from its main page in its own headless browser against the service
 * stand-in: the preferences page keeps the page value that shows finished
 * copies, a copy runs to its end and is removed from its row. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserExport = AppTest;

TEST_F(QBBrowserExport, ACopyToThisComputerFromTheMainPage)
{
    signIn();
    /* The preferences page keeps a page value: finished copies are shown
     * from now on, and the main page reads the same value. */
    ASSERT_EQ(click(MAIN, "#open-prefs"), "\"clicked\"");
    ASSERT_TRUE(waitFor(PREFS,
                        "location.pathname.endsWith('/ui/preferences.html') && document.readyState === "
                        "'complete' && String(document.getElementById('pref-showfinished').checked)",
                        "\"false\""));
    ASSERT_EQ(click(PREFS, "#pref-showfinished"), "\"clicked\"");
    EXPECT_EQ(setting("ui.showfinished"), "1");
    EXPECT_EQ(eval(MAIN, "window.xze.getUserProperty('showfinished')"), "\"1\"");
    ASSERT_EQ(clickClosing(PREFS, "#prefs-close"), "\"clicked\"");
    bool prefsShown = true;
    EXPECT_TRUE(waitPaced([&] {
        onMain([&] { prefsShown = app_->windows.prefs.visible; });
        return !prefsShown;
    }));

    /* A copy of a storage service into a folder of this computer runs to
     * its end; the page shows it finished. */
    const std::string postcard = "greetings from the harbour\n";
    std::string trip = addToTree("svc1", "0", "Trip", nullptr);
    ASSERT_FALSE(trip.empty());
    ASSERT_FALSE(addToTree("svc1", trip, "postcard.txt", &postcard).empty());
    std::string restore = folderWith("Restore", {});
    setenv(FOLDERDIALOG_ANSWER_ENV, restore.c_str(), 1);
    ASSERT_TRUE(waitFor(MAIN, "document.querySelector('#export-service option[value=\"xzeqb://dev1:svc1\"]') !== null",
                        "true"));
    ASSERT_EQ(choose(MAIN, "export-service", "xzeqb://dev1:svc1"), "\"xzeqb://dev1:svc1\"");
    ASSERT_EQ(click(MAIN, "#export-start"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, rowShows("export", ""), "\"Done|N of N files|true\"", true));
    /* The service's own folder holds what it copied. */
    std::string copied = slurp(restore + "/Photos/Trip/postcard.txt");
    EXPECT_EQ(copied, postcard) << runCmd("find '" + restore + "'");

    /* A finished copy is removed from its row too (the page asks first);
     * what it copied stays. */
    std::string copy = text(MAIN, row("export", "") + ".getAttribute('data-task')");
    ASSERT_EQ(click(MAIN, "tr[data-task='" + copy + "'] [data-action=remove]"), "\"clicked\"");
    ASSERT_EQ(click(MAIN, "tr[data-task='" + copy + "'] .danger"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, "document.getElementById('export-none').hidden", "false"));
    EXPECT_EQ(eval(MAIN, "window.xze.getExportTasks().length"), "0");
    EXPECT_EQ(slurp(restore + "/Photos/Trip/postcard.txt"), postcard);
}

} // namespace
