/* The backup application's drive, switched on and off from its main page
 * in its own headless browser: the drive program mounts the signed-in
 * user's storage through FUSE on the letter the preferences page chose,
 * and goes again. Skipped
 * where FUSE cannot be used. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/qbbrowser/appfixture.h"

namespace {

using namespace apptest;
using QBBrowserDrive = AppTest;

bool fuseUsable(std::string *why)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        *why = "FUSE is not usable here (/dev/fuse cannot be opened)";
    else if (system("command -v fusermount3 >/dev/null 2>&1") != 0)
        *why = "FUSE mounts are not permitted here (no fusermount3)";
    return why->empty();
}

TEST_F(QBBrowserDrive, GoesOnItsLetterFromTheMainPageAndAway)
{
    std::string why;
    if (!fuseUsable(&why))
        GTEST_SKIP() << why;
    const std::string hello = "hello through the drive\n";
    ASSERT_FALSE(addToTree("svc1", "0", "hello.txt", &hello).empty());
    signIn();
    ASSERT_TRUE(waitFor(MAIN, "document.getElementById('drive-state').textContent", "\"The drive is off.\""));
    /* The letter comes from the preferences page, among the free ones. */
    ASSERT_EQ(click(MAIN, "#open-prefs"), "\"clicked\"");
    ASSERT_TRUE(waitFor(PREFS,
                        "location.pathname.endsWith('/ui/preferences.html') && document.readyState === "
                        "'complete' && document.getElementById('pref-drive-letter').value",
                        "\"P\""));
    ASSERT_EQ(choose(PREFS, "pref-drive-letter", "R"), "\"R\"");
    ASSERT_EQ(clickClosing(PREFS, "#prefs-close"), "\"clicked\"");
    ASSERT_EQ(click(MAIN, "#drive-enabled"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, "document.getElementById('drive-state').textContent",
                        "\"The drive starts at letter R.\""));
    const std::string mp = run_.path() + "/Quillbox/drives/R";
    const std::string log = dir_.file("data/Quillbox/qbfs.log");
    bool mounted = waitPaced([&] {
        return isMounted(mp) || slurp(log).find("Failed to assign drive letter!") != std::string::npos ||
               slurp(log).find("doesn't appear to be running") != std::string::npos;
    });
    ASSERT_TRUE(mounted) << slurp(log);
    if (!isMounted(mp)) {
        click(MAIN, "#drive-enabled");
        GTEST_SKIP() << "FUSE mounts are not permitted here: " << slurp(log);
    }
    /* The signed-in user's storage services are its folders, their files
     * read from the service. */
    EXPECT_TRUE(waitPaced([&] {
        std::string ls = runCmd("ls '" + mp + "'");
        return ls.find("Backup\n") != std::string::npos && ls.find("Photos\n") != std::string::npos;
    })) << runCmd("ls '" + mp + "'");
    EXPECT_EQ(slurp(mp + "/Photos/hello.txt"), hello);

    /* Off from the page: the drive goes. */
    ASSERT_EQ(click(MAIN, "#drive-enabled"), "\"clicked\"");
    EXPECT_TRUE(waitFor(MAIN, "document.getElementById('drive-state').textContent", "\"The drive is off.\""));
    EXPECT_TRUE(waitPaced([&] { return !isMounted(mp); }));

    /* On again, then a sign-out takes it down with the session. */
    ASSERT_EQ(click(MAIN, "#drive-enabled"), "\"clicked\"");
    ASSERT_TRUE(waitPaced([&] { return isMounted(mp); })) << slurp(log);
    ASSERT_EQ(clickClosing(MAIN, "#sign-out"), "\"clicked\"");
    EXPECT_TRUE(waitPaced([&] { return !isMounted(mp); }));
    EXPECT_TRUE(waitFor(SIGNIN, "document.readyState === 'complete' && !document.getElementById('signin-form').hidden",
                        "true"));
}

} // namespace
