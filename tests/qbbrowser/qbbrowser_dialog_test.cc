/* A folder dialog left open in the backup application, on a real X display
 * (Xvfb with openbox), with the tray host on a private session bus: the
 * dialog is a stand-in zenity that stays open until the test answers it
 * (tests/win2/heldzenity.h). While it is open the tray's calls and the
 * other windows' bridge calls are answered; its answer then reaches the
 * page that asked; a second request, a sign-out and the end each get their
 * answer, and no dialog outlives them. */
#include "tests/qbbrowser/appfixture.h"
#include "tests/qbbrowser/trayhost.h"
#include "tests/qbbrowser/xdisplay.h"
#include "tests/win2/heldzenity.h"

using namespace apptest;

namespace {

/* The name of the main page's chosen source. */
constexpr char kChosenSource[] =
    "(function () { var s = document.getElementById('auto-source');"
    " return s.selectedIndex < 0 ? '' : s.options[s.selectedIndex].textContent; })()";

constexpr char kPrefsReady[] =
    "document.readyState === 'complete' && !!document.getElementById('prefs-close')";

} // namespace

class DialogWindowTest : public AppTest {
protected:
    void beforeStart() override
    {
        std::string why = x_.start();
        if (!why.empty())
            GTEST_SKIP() << "no X display for the window test: " << why;
        bus_.reset(new TestBus);
        ASSERT_TRUE(bus_->up());
        tray_.reset(new TrayHost(*bus_));
        tray_->start();
        zenity_.reset(new HeldZenity(dir_.file("zenity")));
    }
    void TearDown() override
    {
        if (zenity_)
            zenity_->cancelWaiting();
        AppTest::TearDown();
        zenity_.reset();
        tray_.reset();
        bus_.reset();
        x_.stop();
        unsetenv("DISPLAY");
    }

    /* Signed in, with the main page asking for a folder: the dialog's
     * process id once it is open. The page's call waits for the dialog, so
     * the main page answers nothing until then. */
    int openDialog()
    {
        signIn();
        /* Clicked once this evaluation has answered. */
        EXPECT_EQ(clickClosing(MAIN, "#auto-add-folder"), "\"clicked\"");
        return zenity_->waitOpen();
    }

    /* The preferences window opened from the tray's menu: false when the
     * tray host's calls were not answered. */
    bool prefsFromTheTray()
    {
        std::string item = tray_->item();
        return !item.empty() && !tray_->menu(item).empty() && tray_->click(item, "Preferences...");
    }

    int logCount(const std::string &text)
    {
        std::string log = slurp(dir_.file("data/Quillbox/qbbrowser.log"));
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }

    XDisplay x_;
    std::unique_ptr<TestBus> bus_;
    std::unique_ptr<TrayHost> tray_;
    std::unique_ptr<HeldZenity> zenity_;
};

TEST_F(DialogWindowTest, TheTrayAndTheOtherWindowsAreAnsweredWhileItIsOpen)
{
    std::string projects = folderWith("Projects", {{"plan.txt", "a plan"}});
    int dialog = openDialog();
    ASSERT_GT(dialog, 0) << "no dialog opened";

    ASSERT_TRUE(prefsFromTheTray()) << "the tray's calls were not answered";
    EXPECT_TRUE(waitFor(PREFS, std::string(kPrefsReady) + " && window.xze.getSWVersion()", "\"5.3.3.8\""))
        << "the preferences page's bridge calls were not answered";
    EXPECT_FALSE(HeldZenity::gone(dialog)) << "the dialog did not stay open";

    /* The user chooses: the page that asked gets the new source. */
    ASSERT_TRUE(zenity_->answer("0 " + projects));
    EXPECT_TRUE(waitFor(MAIN, kChosenSource, "\"Projects\""));
    EXPECT_TRUE(waitPaced([&] { return HeldZenity::gone(dialog); })) << "the dialog was not reaped";
    EXPECT_EQ(logCount("User chose 'Projects' @ '" + projects + "'"), 1);
}

TEST_F(DialogWindowTest, ASecondRequestIsAnsweredAtOnceAndASignOutClosesTheDialog)
{
    std::string projects = folderWith("Projects", {});
    int dialog = openDialog();
    ASSERT_GT(dialog, 0) << "no dialog opened";
    ASSERT_TRUE(prefsFromTheTray());
    ASSERT_TRUE(waitFor(PREFS, kPrefsReady, "true"));

    /* Another page's request: null at once; the first dialog stays, and
     * no second one is started. */
    EXPECT_EQ(eval(PREFS, "window.xze.doAutoImportSourceDialog('user')"), "null");
    EXPECT_EQ(logCount("A folder dialog is open already"), 1);
    EXPECT_FALSE(zenity_->started());
    EXPECT_FALSE(HeldZenity::gone(dialog));

    /* A sign-out takes the dialog down (killed and reaped), answers the
     * main page's call and shows the sign-in page; nothing is made of the
     * folder. */
    EXPECT_EQ(eval(PREFS, "setTimeout(function () { window.xze.logoutUser(); }, 0), 'asked'"), "\"asked\"");
    EXPECT_TRUE(waitPaced([&] { return HeldZenity::gone(dialog); })) << "the dialog outlived the sign-out";
    ASSERT_TRUE(waitFor(SIGNIN, "document.readyState === 'complete' && !!document.getElementById('email')", "true"));
    EXPECT_EQ(logCount("The folder dialog is closed: signed out"), 1);
    EXPECT_EQ(logCount("User chose"), 0);
}

TEST_F(DialogWindowTest, TheEndTakesAnOpenDialogDown)
{
    int dialog = openDialog();
    ASSERT_GT(dialog, 0) << "no dialog opened";
    stopApp(); /* the tray's Exit; the end was answered: exit code 0 */
    EXPECT_TRUE(HeldZenity::gone(dialog)) << "the dialog outlived the program";
    EXPECT_EQ(logCount("The folder dialog is closed: the program ends"), 1);
}
