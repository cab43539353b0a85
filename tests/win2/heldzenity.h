/* A stand-in `zenity` that keeps its folder dialog open until the test
 * answers it, for tests of what goes on while a dialog is open.
 *
 * The script is written into a folder of the test's, which goes first on
 * PATH; the folder dialog's test seam (FOLDERDIALOG_ANSWER_ENV) is unset,
 * so the code under test starts it as the real dialog (with no session bus
 * there is no portal to ask first). Both are put back at the end. Each
 * start writes its process id to "zenity.pid" (whole, through a rename),
 * then reads one line "CODE [PATH]" from the FIFO "zenity.fifo": it prints
 * PATH and ends with CODE, as zenity does (0 chosen, 1 cancelled). A dialog
 * taken down meanwhile is killed while it waits. */
#ifndef TESTS_WIN2_HELDZENITY_H
#define TESTS_WIN2_HELDZENITY_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/folderdialog.h"
#include "tests/testutil.h"

class HeldZenity {
public:
    explicit HeldZenity(const std::string &dir) : dir_(dir)
    {
        mkdir(dir_.c_str(), 0700);
        mkfifo(fifo().c_str(), 0600);
        std::string script = dir_ + "/zenity";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo $$ > '" << pidFile() << ".new' && mv '" << pidFile()
                              << ".new' '" << pidFile() << "'\n"
                                 "IFS= read -r line < '" << fifo() << "' || exit 5\n"
                                 "code=${line%% *}\n"
                                 "[ \"$code\" = \"$line\" ] || printf '%s\\n' \"${line#* }\"\n"
                                 "exit \"$code\"\n";
        chmod(script.c_str(), 0700);
        const char *path = getenv("PATH");
        hadPath_ = path != nullptr;
        oldPath_ = path ? path : "";
        setenv("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        const char *preset = getenv(FOLDERDIALOG_ANSWER_ENV);
        hadPreset_ = preset != nullptr;
        oldPreset_ = preset ? preset : "";
        unsetenv(FOLDERDIALOG_ANSWER_ENV);
    }
    ~HeldZenity()
    {
        if (hadPath_)
            setenv("PATH", oldPath_.c_str(), 1);
        else
            unsetenv("PATH");
        if (hadPreset_)
            setenv(FOLDERDIALOG_ANSWER_ENV, oldPreset_.c_str(), 1);
        else
            unsetenv(FOLDERDIALOG_ANSWER_ENV);
    }

    /* Waits until a dialog is up: its process id, 0 after a hang. The next
     * dialog is waited for afresh. */
    int waitOpen()
    {
        struct stat st;
        if (!waitUntil([&] { return stat(pidFile().c_str(), &st) == 0; }))
            return 0;
        int pid = 0;
        std::ifstream(pidFile()) >> pid;
        unlink(pidFile().c_str());
        return pid;
    }

    /* Whether a dialog has started since the last waitOpen. */
    bool started() const
    {
        struct stat st;
        return stat(pidFile().c_str(), &st) == 0;
    }

    /* Gives the open dialog its answer line; false when no dialog takes it
     * before a hang. */
    bool answer(const std::string &line)
    {
        int fd = -1;
        /* A writer that opens without blocking gets in once the dialog has
         * opened its end. */
        if (!waitUntil([&] { return (fd = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
            return false;
        std::string text = line + "\n";
        bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        return ok;
    }

    /* Cancels a dialog that still waits, without waiting for one: lets a
     * test that failed while its dialog was open end cleanly. */
    void cancelWaiting()
    {
        int fd = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        ssize_t w = write(fd, "1\n", 2);
        (void)w;
        close(fd);
    }

    /* True once process `pid` has ended and been reaped (not a zombie). */
    static bool gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

private:
    std::string fifo() const { return dir_ + "/zenity.fifo"; }
    std::string pidFile() const { return dir_ + "/zenity.pid"; }

    std::string dir_;
    std::string oldPath_, oldPreset_;
    bool hadPath_ = false, hadPreset_ = false;
};

#endif
