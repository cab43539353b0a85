/* The settings store held by another process (the program qb_heldstore,
 * built beside the tests): a write transaction with a write in it, held
 * until the test releases it or kills the holder. While it is held every
 * write of the store waits its bound and fails as busy; reads go on.
 *
 *   HeldStore held;
 *   ASSERT_TRUE(held.hold(storeFile));
 *   ... a write answers BRERR_BUSY ...
 *   ASSERT_EQ(held.release(), 0);      (or held.kill9())
 *
 * The destructor kills a holder still running, so a failed ASSERT leaves
 * no lock behind. */
#ifndef TESTS_HELDSTORE_H
#define TESTS_HELDSTORE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

class HeldStore {
public:
    HeldStore() = default;
    HeldStore(const HeldStore &) = delete;
    HeldStore &operator=(const HeldStore &) = delete;
    ~HeldStore() { kill9(); }

    /* Starts the holder on the database `file` and waits until it holds
     * the lock: true then; false when it failed or said nothing before a
     * hang's deadline (what it said is in said()). */
    bool hold(const std::string &file)
    {
        kill9();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        const char *prog = QB_BINARY_DIR "/tests/qb_heldstore";
        pid_ = fork();
        if (pid_ == 0) {
            /* Only async-signal-safe calls until the program runs. */
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(prog, prog, file.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        control_ = in[1];
        said_.clear();
        bool held = false;
        if (pid_ > 0) {
            for (;;) {
                struct pollfd pf = {out[0], POLLIN, 0};
                char c;
                if (poll(&pf, 1, kTestHangMs) != 1 || read(out[0], &c, 1) != 1)
                    break;
                if (c == '\n') {
                    held = said_ == "held";
                    break;
                }
                if (said_.size() < 512)
                    said_ += c;
            }
        }
        close(out[0]);
        return held;
    }
    /* Ends the hold: the holder rolls its write back and exits. Its exit
     * status, or -1. */
    int release()
    {
        if (control_ >= 0)
            close(control_);
        control_ = -1;
        return reap();
    }
    /* Ends the holder with SIGKILL while it holds the lock. */
    void kill9()
    {
        if (pid_ > 0)
            killChild(pid_, SIGKILL);
        release();
    }
    /* The holder's line ("held", or "failed: ..."). */
    const std::string &said() const { return said_; }

private:
    int reap()
    {
        pid_t p = pid_;
        pid_ = -1;
        int st = 0;
        if (p <= 0 || waitpid(p, &st, 0) != p)
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    pid_t pid_ = -1;
    int control_ = -1;
    std::string said_;
};

#endif
