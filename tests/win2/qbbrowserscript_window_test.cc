/* The bridge end to end: our preferences page, served by the UI server to
 * real headless Chromium, reads the drive settings and the page values
 * through the bridge as it loads, and its controls change them; the
 * page's own calls answer the bridge's values. */
#include "win2/qbbrowserscript.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/voproperties_win32.h"
#include "platform/browser.h"
#include "platform/registry.h"
#include "tests/testutil.h"
#include "tests/win2/pageeval.h"
#include "tests/win2/scriptwindow.h"
#include "win2/bridgewire.h"
#include "win2/qbieframe.h"
#include "win2/uiwindow.h"

namespace {

/* The preferences page over a drive letter and a "show finished" the
 * user set before. */
struct Window : ScriptWindow {
    Window()
        : ScriptWindow("ui/preferences.html", 680, 480, [](ScriptWindow &w) {
              EXPECT_EQ(w.drives->setFirstDriveLetter('r'), 0);
              EXPECT_EQ(w.settings->setString("ui.showfinished", "1"), 0);
          })
    {
    }
};

TEST(QBBrowserScriptWindow, ThePreferencesPageReadsAndChangesThroughTheBridge)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT)
        GTEST_SKIP() << "no chromium installed";
    Window w;
    ASSERT_EQ(w.opened, 0);
    ASSERT_TRUE(w.runUntil([&] { return w.loaded; })) << "the page never loaded";
    /* The page filled itself from the bridge as it loaded. */
    ASSERT_TRUE(w.runUntil([&] {
        return w.evaluate("document.getElementById('pref-drive-letter').value") == "\"R\"";
    })) << w.evaluate("document.getElementById('pref-drive-letter').value");
    EXPECT_EQ(w.evaluate("document.getElementById('pref-showfinished').checked"), "true");
    EXPECT_EQ(w.evaluate("document.getElementById('pref-drive-multi').checked"), "false");

    /* The page's own calls get the bridge's values. */
    EXPECT_EQ(w.evaluate("window.xze.getSWVersion()"), "\"5.3.3.8\"");
    EXPECT_EQ(w.evaluate("window.external.qbsrv.getUserProperty('showfinished')"), "\"1\"");
    EXPECT_EQ(w.evaluate("window.xze.getValtoken()"), "null");
    EXPECT_EQ(w.evaluate("window.xze.getDriveInfo().firstdriveletter"), "\"R\"");
    EXPECT_EQ(w.evaluate("(function(){try{window.xze.doimport();return 'called'}"
                         "catch(e){return 'threw'}})()"),
              "\"threw\"");

    /* Its controls change what the application holds. */
    EXPECT_EQ(w.evaluate("document.getElementById('pref-drive-multi').click(), 1"), "1");
    EXPECT_EQ(w.drives->isMultiDrive(), 1);
    EXPECT_EQ(w.evaluate("document.getElementById('pref-showfinished').click(), 1"), "1");
    char buf[16] = "";
    EXPECT_GE(w.settings->getString("ui.showfinished", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(w.evaluate("document.getElementById('prefs-close').click(), 1"), "1");
    EXPECT_EQ(w.app.calls, std::vector<std::string>{"prefs 0"});
}

} // namespace
