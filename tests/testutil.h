/* Helpers shared by the test programs: a log capture and the fake clock. */
#ifndef TESTS_TESTUTIL_H
#define TESTS_TESTUTIL_H

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/brlog.h"

/* Installs a global log sink that keeps every record as "TAG|level|text"
 * and sets the log level to `level`; restores the previous level on
 * destruction. */
class LogCapture {
public:
    explicit LogCapture(int level = BRLOG_DEBUG5);
    ~LogCapture();
    std::vector<std::string> lines();
    bool contains(const std::string &needle);
    void clear();

private:
    static void sink(void *user, const char *tag, int level, const char *fmt, va_list ap);
    std::mutex mu_;
    std::vector<std::string> lines_;
    int oldLevel_;
};

/* kill() for a child the test started. A pid of 0 or below (a start that
 * failed) would signal the test's own process group, or every process of
 * the user, so it is refused: -1 with EINVAL. */
inline int killChild(pid_t pid, int sig)
{
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

/* The lines of a log as two kinds of reader see them: split at "\n"
 * only, or (unicode) the Unicode way, at "\n", "\r", "\v", "\f",
 * U+0085, U+2028 and U+2029 too. Empty pieces are left out. */
std::vector<std::string> logLines(const std::string &text, bool unicode);
/* Whether `text` is UTF-8 throughout: a reader decoding it meets no byte
 * it must guess at (a lone 0x85 read as NEL). */
bool isUtf8(const std::string &text);

/* Drives brtime__getTicks and brtime__getWallClockMs while alive. */
class FakeClock {
public:
    FakeClock(int64_t ticks = 1000000, int64_t wall = 1700000000000LL);
    ~FakeClock();
    void advance(int64_t ms);
    void setTicks(int64_t t);
    void setWall(int64_t w);
};

/* A deadline only a hang reaches: how long a test waits for something a
 * loaded machine may well take seconds to do. */
constexpr int kTestHangMs = 60000;

/* The same for what waits on a browser: a page loaded, an evaluation
 * answered, a page showing what is awaited, a window mapped. A browser's
 * cold start and first page took over 60 s with four application tests a
 * core (each with its own chromiums, the program built with the
 * sanitizers), so kTestHangMs is no hang's deadline there. Every wait on a
 * browser's doing takes this one. */
constexpr int kPageHangMs = 4 * kTestHangMs;

/* Polls `cond` (every millisecond) until it holds or `hangMs` of real time
 * passed; answers its last value. For conditions nothing can signal. */
bool waitUntil(const std::function<bool()> &cond, int hangMs = kTestHangMs);

/* The kernel id of the calling thread. */
int currentTid();

/* Waits until thread `tid` of this process sleeps in the kernel (blocked on
 * a lock, a condition, a timer or I/O): true then; false when `instead`
 * holds first (the thread went past the point it was expected to block at)
 * or after kTestHangMs. Lets a test act once another thread is blocked
 * instead of guessing how long getting there takes. */
bool waitAsleep(int tid, const std::function<bool()> &instead = nullptr);

/* A fresh private folder under the build tree, removed with its contents. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Owns a handle of the C layer that `Close` gives back (NULL allowed), so a
 * test's failed ASSERT leaks nothing: out() for the out-parameter that opens
 * it, reset() to close it early, the handle itself by conversion.
 *   TestHandle<brreg_key_s, brreg__closeKey> k;
 *   ASSERT_EQ(brreg__openKey(k.out(), path, BRREG_READ), 0); */
template <class T, int (*Close)(T *)> class TestHandle {
public:
    TestHandle() = default;
    TestHandle(const TestHandle &) = delete;
    TestHandle &operator=(const TestHandle &) = delete;
    ~TestHandle() { reset(); }
    T **out()
    {
        reset();
        return &h_;
    }
    void reset()
    {
        Close(h_);
        h_ = nullptr;
    }
    T *get() const { return h_; }
    operator T *() const { return h_; }

private:
    T *h_ = nullptr;
};

/* Lower-case hexadecimal of the bytes. */
std::string bytesToHex(const std::string &bytes);

/* An independent reference: runs `body` under /usr/bin/python3 (sys, base64
 * and urllib.parse imported) with `inputs` as the list `ins` of bytes; the
 * body prints one line per input, which come back in order (a missing
 * line comes back as a text no real answer has). */
std::vector<std::string> pythonEach(const std::string &body, const std::vector<std::string> &inputs);

/* Runs `body` in a child process inside a fresh network namespace set up by
 * the shell commands `setup` (as root, or in a user namespace otherwise);
 * answers what the body returned, "SKIP" when the system does not allow
 * namespaces, "SKIP setup" when `setup` failed. */
std::string inNetns(const std::string &setup, const std::function<std::string()> &body);
/* True when the `ip` command is there. */
bool haveIp();

/* Runs a body in a namespace child (inNetns) and expects it to answer "OK";
 * skips the test where the ip tool or namespaces are missing. */
#define RUN_IN_NETNS(setup, ...)                                                      \
    do {                                                                              \
        if (!haveIp())                                                                \
            GTEST_SKIP() << "the ip tool is missing";                                 \
        std::string r_ = inNetns(setup, __VA_ARGS__);                                 \
        if (r_.rfind("SKIP", 0) == 0)                                                 \
            GTEST_SKIP() << "network namespaces are not allowed here (" << r_ << ")"; \
        EXPECT_EQ(r_, "OK");                                                          \
    } while (0)

/* Collects the failed checks of a body run in a child: its result() is what
 * the body answers ("OK" when nothing failed). */
struct ChildChecks {
    std::string failed;
    bool expect(bool ok, const std::string &what)
    {
        if (!ok)
            failed += what + "\n";
        return ok;
    }
    std::string result() { return failed.empty() ? "OK" : failed; }
};

/* Runs a shell command in a child's set-up; a failure is printed, and the
 * checks that follow show what it broke. */
void shOrSay(const std::string &cmd);

#endif
