/* A folder dialog left open in the backup application, on a real X display
 * (Xvfb with openbox), with the tray host on a private session bus: the
 * dialog is a stand-in zenity that stays open until the test answers it
 * (tests/win2/heldzenity.h). While it is open the tray's calls, the other
 * windows' bridge calls and the page that asked are answered, and clicks
 * meanwhile ask for nothing; its answer then reaches the page that asked; a
 * second request, a sign-out and the end each get their answer, and no
 * dialog outlives them. With real zenity, the dialog stays above the main
 * window when that is brought forward. A main window the window manager
 * destroys shows again at the tray's Open. */
#include "tests/qbbrowser/appfixture.h"
#include "tests/qbbrowser/trayhost.h"
#include "tests/qbbrowser/xdisplay.h"
#include "tests/win2/heldzenity.h"
#include "win2/qbbrowserscript.h"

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
        setenv("NO_AT_BRIDGE", "1", 1); /* a real zenity looks for no accessibility bus */
        if (held_)
            zenity_.reset(new HeldZenity(dir_.file("zenity")));
        else
            unsetenv(FOLDERDIALOG_ANSWER_ENV);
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
     * process id once it is open. */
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

    /* The browser process of a window, 0 without one. */
    int browserPid(Window w)
    {
        int pid = 0;
        onMain([&] {
            QBBrowserWindow &win = window(w);
            if (win.host && win.host->frame())
                pid = brbrowser__pid(win.host->frame()->browser());
        });
        return pid;
    }

    /* The shown window of the browser of `pid`, 0 after a hang. */
    unsigned long shownWindowOf(int pid)
    {
        unsigned long id = 0;
        waitPaced([&] {
            std::vector<XDisplay::Client> shown = x_.shownOf(pid);
            id = shown.empty() ? 0 : shown[0].id;
            return id != 0;
        });
        return id;
    }

    int logCount(const std::string &text)
    {
        std::string log = slurp(dir_.file("data/Quillbox/qbbrowser.log"));
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }

    bool held_ = true; /* the stand-in dialog; else the real zenity */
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

TEST_F(DialogWindowTest, ThePageGoesOnWhileItIsOpenAndItsClicksMeanwhileAskForNothing)
{
    std::string projects = folderWith("Projects", {});
    int dialog = openDialog();
    ASSERT_GT(dialog, 0) << "no dialog opened";

    /* The page that asked is not held: it answers, and its refresh shows
     * a source removed meanwhile. */
    EXPECT_EQ(eval(MAIN, "'answering'"), "\"answering\"");
    onMain([&] {
        VoRef<IZeClientTaskReference> music;
        if (app_->tasks->findSource(music.out(), "folder:music") >= 0 && music)
            app_->tasks->removeSource(music.get());
    });
    EXPECT_TRUE(waitFor(MAIN, options("auto-source"),
                        "\"folder:documents=Documents,folder:photos=Pictures,folder:movies=Videos\""));

    /* Two more clicks while it is open: no second dialog, now or after. */
    EXPECT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    EXPECT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    EXPECT_FALSE(zenity_->started());
    ASSERT_TRUE(zenity_->answer("0 " + projects));
    EXPECT_TRUE(waitFor(MAIN, kChosenSource, "\"Projects\""));
    EXPECT_EQ(eval(MAIN, "'settled'"), "\"settled\"");
    EXPECT_FALSE(zenity_->started()) << "a click made while the dialog was open opened another";
    EXPECT_EQ(logCount("User chose"), 1);
    EXPECT_EQ(logCount("A folder dialog is open already"), 0);
}

TEST_F(DialogWindowTest, AMainWindowTheWindowManagerDestroyedShowsAgainAtOpen)
{
    signIn();
    int pid = browserPid(MAIN);
    ASSERT_GT(pid, 0);
    unsigned long shown = shownWindowOf(pid);
    ASSERT_NE(shown, 0u) << "the main window was not shown";

    /* Destroyed behind its browser's back: the browser says nothing, the
     * program sees the window go and closes it (the browser ends). */
    x_.run("xdotool windowclose " + std::to_string(shown) + " 2>/dev/null");
    ASSERT_TRUE(waitPaced([&] { return logCount("Browser: its window is gone: closed") == 1; }));
    EXPECT_TRUE(waitPaced([&] { return HeldZenity::gone(pid); })) << "its browser ran on";

    /* The tray's Open shows it again, with its page. */
    std::string item = tray_->item();
    ASSERT_TRUE(!item.empty() && !tray_->menu(item).empty());
    ASSERT_TRUE(tray_->click(item, "Open Quillbox Backup..."));
    int again = 0;
    ASSERT_TRUE(waitPaced([&] { return (again = browserPid(MAIN)) > 0 && again != pid; }));
    EXPECT_NE(shownWindowOf(again), 0u) << "Open showed no window";
    EXPECT_TRUE(waitFor(MAIN, "document.readyState === 'complete' && !!document.getElementById('auto-add-folder')",
                        "true"));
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

/* The real zenity: its window belongs to the window that asked. */
class RealDialogWindowTest : public DialogWindowTest {
protected:
    void beforeStart() override
    {
        if (runCmd("command -v zenity >/dev/null 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "zenity is not installed (scripts/install-deps)";
        held_ = false;
        DialogWindowTest::beforeStart();
    }
};

TEST_F(RealDialogWindowTest, TheDialogStaysAboveTheMainWindowBroughtForward)
{
    signIn();
    int pid = browserPid(MAIN);
    ASSERT_GT(pid, 0);
    unsigned long mainWin = shownWindowOf(pid);
    ASSERT_NE(mainWin, 0u) << "the main window was not shown";
    EXPECT_EQ(click(MAIN, "#auto-add-folder"), "\"clicked\"");
    unsigned long dialogWin = 0;
    ASSERT_TRUE(waitPaced([&] {
        for (const XDisplay::Client &c : x_.clients())
            if (c.viewable && c.title == QBBROWSERSCRIPT_DIALOG_TITLE)
                dialogWin = c.id;
        return dialogWin != 0;
    })) << "no dialog shown";
    EXPECT_TRUE(waitPaced([&] { return x_.transientFor(dialogWin) == mainWin; }))
        << "the dialog has no owner";

    /* The user brings the main window forward: the dialog stays above. */
    x_.activate(mainWin);
    ASSERT_TRUE(waitPaced([&] { return x_.active() == mainWin; }));
    EXPECT_TRUE(x_.stackedAbove(dialogWin, mainWin)) << "the dialog went behind the main window";
}
