/* The backup application's windows on a real X display (Xvfb with openbox),
 * seen from the X side: which windows the window manager has and which are
 * mapped, their titles, their sizes beside their pages' viewports, and the
 * pixels at their top, where a browser's tab strip and address bar would
 * be. The pages are driven through the windows' own browsers. */
#include "tests/qbbrowser/appfixture.h"
#include "tests/qbbrowser/xdisplay.h"

#include <dirent.h>
#include <signal.h>

using namespace apptest;

namespace {

/* "rgb(r, g, b)" as "#RRGGBB"; "" for anything else. */
std::string cssHex(const std::string &css)
{
    int r, g, b;
    if (sscanf(css.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3)
        return "";
    char out[8];
    snprintf(out, sizeof out, "#%02X%02X%02X", r, g, b);
    return out;
}

/* The page's viewport as "width height ratio". */
constexpr char kViewport[] = "innerWidth + ' ' + innerHeight + ' ' + devicePixelRatio";

/* True when nothing of the page lies outside its viewport. */
constexpr char kPageWhole[] =
    "document.documentElement.scrollHeight <= innerHeight &&"
    " document.documentElement.scrollWidth <= innerWidth";
/* The main page's lists grow with the tasks: only its width must fit. */
constexpr char kWidthWhole[] = "document.documentElement.scrollWidth <= innerWidth";

/* The colour the page paints at the top of its viewport. */
constexpr char kTopColour[] =
    "(function () { for (var e = document.elementFromPoint(document.documentElement.clientWidth - 4, 2); e; e = e.parentElement) {"
    " var c = getComputedStyle(e).backgroundColor;"
    " if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') return c; }"
    " return getComputedStyle(document.body).backgroundColor; })()";

} // namespace

class WindowTest : public AppTest, public ::testing::WithParamInterface<int> {
protected:
    void beforeStart() override
    {
        std::string why = x_.start();
        if (!why.empty())
            GTEST_SKIP() << "no X display for the window test: " << why;
        /* The desktop's scale: the browser follows the X resources. */
        int dpi = GetParam();
        if (dpi != 96)
            x_.run("echo 'Xft.dpi: " + std::to_string(dpi) + "' | xrdb -merge 2>&1");
    }
    void TearDown() override
    {
        AppTest::TearDown();
        x_.stop();
        unsetenv("DISPLAY");
    }

    /* The browser process of a window, 0 without one. */
    int pidOf(Window w)
    {
        int pid = 0;
        onMain([&] {
            QBBrowserWindow &win = window(w);
            if (win.host && win.host->frame())
                pid = brbrowser__pid(win.host->frame()->browser());
        });
        return pid;
    }

    /* Waits until the mapped windows are exactly those of `shown`, one
     * each: that window of the first one, else 0. */
    unsigned long waitShown(std::initializer_list<Window> shown)
    {
        unsigned long first = 0;
        std::string last;
        bool ok = waitPaced([&] {
            std::vector<int> pids;
            for (Window w : shown)
                pids.push_back(pidOf(w));
            std::vector<XDisplay::Client> all = x_.clients();
            int viewable = 0;
            last.clear();
            for (const XDisplay::Client &c : all) {
                viewable += c.viewable ? 1 : 0;
                last += std::to_string(c.pid) + (c.viewable ? "+" : "-") + " ";
            }
            if (viewable != (int)pids.size())
                return false;
            for (size_t i = 0; i < pids.size(); i++) {
                std::vector<XDisplay::Client> of = x_.shownOf(pids[i]);
                if (pids[i] == 0 || of.size() != 1)
                    return false;
                if (i == 0)
                    first = of[0].id;
            }
            return true;
        });
        EXPECT_TRUE(ok) << "mapped windows by process: " << last;
        return ok ? first : 0;
    }

    /* The window `id` of `w` is an app window showing its page whole: its
     * title is the page's (the preferences say so in theirs), its WM_CLASS
     * the application's, its size the page's viewport, the band at its top the
     * page's own background (no tab strip, address bar or info bar),
     * nothing of the page below or beside the viewport. */
    void expectAppWindow(Window w, unsigned long id, const char *whole = kPageWhole)
    {
        XDisplay::Client c;
        for (const XDisplay::Client &each : x_.clients())
            if (each.id == id)
                c = each;
        EXPECT_EQ(c.title, w == PREFS ? "Preferences \u2014 Quillbox Backup" : "Quillbox Backup");
        /* The application's instance and class (the program names the
         * window as it shows, so a moment later than the window manager). */
        char hex[32];
        snprintf(hex, sizeof hex, "0x%lx", id);
        const std::string wanted = "WM_CLASS(STRING) = \"" BRBROWSER_WM_INSTANCE "\", \"" BRBROWSER_WM_CLASS "\"\n";
        std::string cls;
        EXPECT_TRUE(waitPaced([&] {
            cls = x_.run(std::string("xprop -id ") + hex + " WM_CLASS 2>/dev/null");
            return cls == wanted;
        })) << cls;
        std::string view = text(w, kViewport);
        int width = 0, height = 0;
        double ratio = 0;
        ASSERT_EQ(sscanf(view.c_str(), "%d %d %lf", &width, &height, &ratio), 3) << view;
        EXPECT_NEAR(ratio, GetParam() / 96.0, 0.01);
        EXPECT_NEAR(width * ratio, c.width, 3) << view;
        EXPECT_NEAR(height * ratio, c.height, 3) << view;
        std::string background = cssHex(text(w, kTopColour));
        ASSERT_NE(background, "");
        /* A page loaded may not be painted yet on a busy machine. */
        const int rows = 8;
        std::map<std::string, int> colours;
        EXPECT_TRUE(waitPaced([&] {
            colours = x_.topColours(id, c.width, rows);
            return colours[background] > c.width * rows * 9 / 10;
        })) << "top band not the page's " << background << " (" << colours[background] << " of "
            << c.width * rows << " pixels)";
        EXPECT_EQ(eval(w, whole), "true") << view;
    }

    XDisplay x_;
};

TEST_P(WindowTest, SignInIsTheOneWindowShownAsAnAppWindowWithItsPageWhole)
{
    unsigned long id = waitShown({SIGNIN});
    ASSERT_NE(id, 0u);
    expectAppWindow(SIGNIN, id);
    /* The sign-in button in view, in both of the page's forms. */
    const std::string buttonInView =
        "(function () { var r = document.getElementById('submit').getBoundingClientRect();"
        " return r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; })()";
    EXPECT_EQ(eval(SIGNIN, buttonInView), "true");
    ASSERT_EQ(click(SIGNIN, "#toggle-mode"), "\"clicked\"");
    EXPECT_EQ(eval(SIGNIN, buttonInView), "true");
    EXPECT_EQ(eval(SIGNIN, kPageWhole), "true");
}

/* The sessions' windows at the desktop's usual scale. */
class SessionWindowTest : public WindowTest {};

TEST_P(SessionWindowTest, HiddenWindowsAreUnmappedAndThePreferencesFollowTheMainWindow)
{
    ASSERT_NE(waitShown({SIGNIN}), 0u);
    int signinBrowser = pidOf(SIGNIN);
    signIn();
    unsigned long main = waitShown({MAIN});
    ASSERT_NE(main, 0u);
    expectAppWindow(MAIN, main, kWidthWhole);
    EXPECT_NE(kill(signinBrowser, 0), 0) << "the hidden sign-in window's browser still runs";

    onMain([&] { qbbwindows__runTrayCommand(app_.get(), QBBROWSER_CMD_PREFS); });
    ASSERT_TRUE(waitFor(PREFS, "document.readyState === 'complete' && !!document.getElementById('prefs-close')",
                        "true"));
    unsigned long prefs = waitShown({PREFS, MAIN});
    ASSERT_NE(prefs, 0u);
    expectAppWindow(PREFS, prefs);

    /* The main window brought forward brings the preferences with it. */
    x_.activate(main);
    EXPECT_TRUE(waitPaced([&] { return x_.active() == prefs; })) << "active: " << x_.active();

    ASSERT_EQ(clickClosing(PREFS, "#prefs-close"), "\"clicked\"");
    ASSERT_NE(waitShown({MAIN}), 0u);

    /* A sign-out leaves the sign-in window alone, and no browser of the
     * signed-in session: one profile is left, the sign-in window's. */
    int mainBrowser = pidOf(MAIN);
    ASSERT_EQ(clickClosing(MAIN, "#sign-out"), "\"clicked\"");
    ASSERT_NE(waitShown({SIGNIN}), 0u);
    EXPECT_NE(kill(mainBrowser, 0), 0) << "the main window's browser still runs";
    std::string profiles = dir_.file("cache/Quillbox/browser");
    EXPECT_TRUE(waitPaced([&] {
        int n = 0;
        DIR *d = opendir(profiles.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            n += strncmp(e->d_name, "profile-", 8) == 0 ? 1 : 0;
        if (d)
            closedir(d);
        return n == 1;
    }));
}

INSTANTIATE_TEST_SUITE_P(Scale, WindowTest, ::testing::Values(96, 120),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == 96 ? std::string("At100") : std::string("At125");
                         });

class StartHiddenTest : public WindowTest {
protected:
    void beforeStart() override
    {
        args_ = {"--starthidden"};
        WindowTest::beforeStart();
    }
};

/* Started in the tray, the sign-in page runs (it would check a stored
 * token) and nothing is on the screen, until Open shows the window. */
TEST_P(StartHiddenTest, NothingIsMappedUntilOpen)
{
    EXPECT_EQ(x_.viewableCount(), 0);
    onMain([&] { qbbwindows__runTrayCommand(app_.get(), QBBROWSER_CMD_OPEN); });
    unsigned long id = waitShown({SIGNIN});
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor(SIGNIN, "document.readyState === 'complete' && !!document.getElementById('email')", "true"));
    expectAppWindow(SIGNIN, id);
}

INSTANTIATE_TEST_SUITE_P(Scale, StartHiddenTest, ::testing::Values(96));
INSTANTIATE_TEST_SUITE_P(Scale, SessionWindowTest, ::testing::Values(96));
