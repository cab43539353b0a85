/* The program's watch of the X display (platform/xwindow.h) on a real
 * display (Xvfb with openbox), with real zenity windows: a folder dialog is
 * kept above the window it belongs to, told by the owner's window id or
 * only by its process (whose window shows after the dialog was opened),
 * and a window the window manager destroys behind its process's back is
 * reported gone. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/folderdialog.h"
#include "platform/xwindow.h"
#include "tests/qbbrowser/xdisplay.h"

using namespace apptest;

extern char **environ;

namespace {

struct WatchCloser {
    void operator()(xwindow_s *x) const { xwindow__close(x); }
};
struct DialogCloser {
    void operator()(folderdialog_s *d) const { folderdialog__close(d); }
};

void noteGone(void *user, int pid)
{
    static_cast<std::vector<int> *>(user)->push_back(pid);
}

/* A zenity window of its own, the dialog's owner: killed and reaped at
 * the end. */
struct OwnerWindow {
    pid_t pid = 0;
    OwnerWindow()
    {
        char *argv[] = {(char *)"zenity", (char *)"--info", (char *)"--text=owner", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~OwnerWindow()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

class DialogHintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (apptest::runCmd("command -v zenity >/dev/null 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "zenity is not installed (scripts/install-deps)";
        std::string why = x_.start();
        if (!why.empty())
            GTEST_SKIP() << "no X display for the window test: " << why;
        /* zenity itself asks, as on a desktop without the portal; GTK
         * looks for no accessibility bus. */
        unsetenv(FOLDERDIALOG_ANSWER_ENV);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("NO_AT_BRIDGE", "1", 1);
        xwindow_s *raw = nullptr;
        ASSERT_EQ(xwindow__open(&raw, noteGone, &gone_), 0);
        watch_.reset(raw);
    }
    void TearDown() override
    {
        watch_.reset();
        x_.stop();
        unsetenv("DISPLAY");
    }

    /* Waits, moving the watch on as the program's loop does. */
    bool pumpUntil(const std::function<bool()> &cond)
    {
        return waitUntil(
            [&] {
                EXPECT_EQ(xwindow__process(watch_.get()), 0);
                return cond();
            },
            kPageHangMs);
    }

    bool wentGone(int pid) { return std::find(gone_.begin(), gone_.end(), pid) != gone_.end(); }

    XDisplay x_;
    std::vector<int> gone_;
    std::unique_ptr<xwindow_s, WatchCloser> watch_;
};

TEST_F(DialogHintTest, TheFolderDialogStaysAboveItsOwnerToldByIdOrByProcess)
{
    struct Row {
        const char *name;
        bool byId; /* else by the owner's process only, before its window shows */
    };
    for (const Row &row : {Row{"by id", true}, Row{"by process only", false}}) {
        SCOPED_TRACE(row.name);
        OwnerWindow owner;
        ASSERT_GT(owner.pid, 0);
        unsigned long ownerWin = 0;
        if (row.byId) {
            ASSERT_TRUE(pumpUntil([&] { return (ownerWin = xwindow__windowOf(watch_.get(), owner.pid)) != 0; }));
        }

        folderdialog_s *raw = nullptr;
        ASSERT_EQ(folderdialog__open(&raw, "Select folder"), 0);
        std::unique_ptr<folderdialog_s, DialogCloser> dialog(raw);
        int dialogPid = folderdialog__pid(raw);
        ASSERT_GT(dialogPid, 0) << "zenity did not ask";
        ASSERT_EQ(xwindow__watch(watch_.get(), dialogPid, ownerWin, row.byId ? 0 : owner.pid), 0);

        unsigned long dialogWin = 0;
        ASSERT_TRUE(pumpUntil([&] {
            ownerWin = xwindow__windowOf(watch_.get(), owner.pid);
            dialogWin = xwindow__windowOf(watch_.get(), dialogPid);
            return ownerWin && dialogWin && x_.transientFor(dialogWin) == ownerWin;
        })) << "the dialog's window " << dialogWin << " is not transient for its owner " << ownerWin;

        /* The user brings the owner forward: the dialog stays above it. */
        x_.activate(ownerWin);
        ASSERT_TRUE(waitUntil([&] { return x_.active() == ownerWin; }, kPageHangMs));
        EXPECT_TRUE(x_.stackedAbove(dialogWin, ownerWin)) << "the dialog went behind its owner";

        /* The dialog ends; then the window manager destroys the owner's
         * window: each process is reported gone once its window is. */
        dialog.reset();
        xwindow__forget(watch_.get(), dialogPid);
        EXPECT_TRUE(pumpUntil([&] { return wentGone(dialogPid); }));
        EXPECT_FALSE(wentGone(owner.pid));
        x_.run("xdotool windowclose " + std::to_string(ownerWin) + " 2>/dev/null");
        EXPECT_TRUE(pumpUntil([&] { return wentGone(owner.pid); })) << "the destroyed window was not seen";
        EXPECT_EQ(xwindow__windowOf(watch_.get(), owner.pid), 0u);
    }
}
