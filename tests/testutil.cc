/*
 * Implements the shared test helpers: a log sink that formats each record into a mutex-guarded
 * list, a fake clock whose two atomic values feed brtime's source while a FakeClock lives, line
 * splitting and UTF-8 checks for log text, and polling waits, where waitAsleep reads a thread's
 * state from /proc through waitUntil. It also provides a temporary folder under the build tree and
 * a python3 cross-check that passes inputs as hex lines through files. A forked child enters a
 * fresh network namespace and hands the body's text back over a pipe; its exit codes 77 and 78
 * carry the skip cases to the parent.
 */
#include "tests/testutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/brlog.h"
#include "core/brthread.h"

// The old level is read before the constructor body changes it, so the destructor can put it back.
LogCapture::LogCapture(int level) : oldLevel_(brlog__getLevel())
{
    brlog__setLevel(level);
    brlog__setSink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    brlog__clearSink(&LogCapture::sink, this);
    brlog__setLevel(oldLevel_);
}

void LogCapture::sink(void *user, const char *tag, int level, const char *fmt, va_list ap)
{
    auto *self = static_cast<LogCapture *>(user);
    char buf[4096];
    // Records longer than 4095 bytes are cut short; formatting happens before locking, so the lock
    // guards only the append.
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(std::string(tag) + "|" + std::to_string(level) + "|" + buf);
}

std::vector<std::string> LogCapture::lines()
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool LogCapture::contains(const std::string &needle)
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &l : lines_)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

// The source is given as two functions with no user pointer, so the values live in statics; every
// FakeClock shares them, and each destructor removes the source.
static std::atomic<int64_t> fakeTickValue;
static std::atomic<int64_t> fakeWallValue;
static int64_t fakeTicks() { return fakeTickValue.load(); }
static int64_t fakeWall() { return fakeWallValue.load(); }

FakeClock::FakeClock(int64_t ticks, int64_t wall)
{
    fakeTickValue = ticks;
    fakeWallValue = wall;
    brtime__setSource(fakeTicks, fakeWall);
}

FakeClock::~FakeClock() { brtime__setSource(nullptr, nullptr); }

// Both clocks move together, e.g. the defaults 1000000 and 1700000000000 become 1000500 and
// 1700000000500 after advance(500).
void FakeClock::advance(int64_t ms)
{
    fakeTickValue += ms;
    fakeWallValue += ms;
}

void FakeClock::setTicks(int64_t t) { fakeTickValue = t; }
void FakeClock::setWall(int64_t w) { fakeWallValue = w; }

std::vector<std::string> logLines(const std::string &text, bool unicode)
{
    static const char *const kBreaks[] = {"\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8",
                                          "\xe2\x80\xa9"};
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < text.size();) {
        // A "\n" always breaks; the other breaks count only when unicode is set. E.g. "a\r\nb"
        // gives ["a","b"] with unicode (the empty piece between \r and \n is dropped) and
        // ["a\r","b"] without.
        size_t at = text[i] == '\n' ? 1 : 0;
        for (const char *b : kBreaks)
            if (unicode && !at && text.compare(i, strlen(b), b) == 0)
                at = strlen(b);
        if (!at) {
            line += text[i++];
            continue;
        }
        if (!line.empty())
            out.push_back(line);
        line.clear();
        i += at;
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

bool isUtf8(const std::string &text)
{
    const auto *p = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        // Lead bytes 0x80-0xc1 and 0xf5-0xff are rejected: they are continuation bytes or start
        // only overlong or out-of-range sequences.
        int more = c < 0x80 ? 0 : c >= 0xc2 && c < 0xe0 ? 1 : c >= 0xe0 && c < 0xf0 ? 2
                                : c >= 0xf0 && c < 0xf5 ? 3 : -1;
        // n - i <= more means fewer than `more` continuation bytes remain after the lead byte.
        if (more < 0 || n - i <= (size_t)more)
            return false;
        // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07
        // for four.
        uint32_t cp = more == 0 ? c : c & (0x3f >> more);
        for (int k = 1; k <= more; k++) {
            if ((p[i + (size_t)k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + (size_t)k] & 0x3f);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Catches overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates and values above
        // U+10FFFF.
        if (cp < kMin[more] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += (size_t)more + 1;
    }
    return true;
}

bool waitUntil(const std::function<bool()> &cond, int hangMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangMs);
    while (!cond()) {
        // The condition is asked once more after the deadline, so one that came true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() > end)
            return cond();
        usleep(1000);
    }
    return true;
}

int currentTid() { return (int)syscall(SYS_gettid); }

/* The state letter of /proc/self/task/TID/stat ("R", "S", "D", ...), or 0
 * once the thread is gone. */
static char threadState(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    /* The name in parentheses may hold blanks and parentheses itself. */
    size_t close = line.rfind(')');
    // The state letter follows ") " after the last closing parenthesis.
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

bool waitAsleep(int tid, const std::function<bool()> &instead)
{
    bool asleep = false;
    waitUntil([&] {
        if (instead && instead())
            return true;
        char st = threadState(tid);
        asleep = st == 'S' || st == 'D';
        // A vanished thread (state 0) ends the wait, but the call then answers false.
        return asleep || st == 0;
    });
    return asleep;
}

TempDir::TempDir()
{
    std::string tmpl = std::string(QB_BINARY_DIR) + "/tmp";
    std::filesystem::create_directories(tmpl);
    tmpl += "/t_XXXXXX";
    // mkdtemp fills in the XXXXXX in place; without a folder the test cannot go on, so it aborts.
    char *p = mkdtemp(tmpl.data());
    if (!p)
        abort();
    path_ = p;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string bytesToHex(const std::string &bytes)
{
    static const char *h = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o += h[c >> 4];
        o += h[c & 15];
    }
    return o;
}

std::vector<std::string> pythonEach(const std::string &body, const std::vector<std::string> &inputs)
{
    TempDir dir;
    {
        std::ofstream in(dir.file("in"));
        for (auto &l : inputs)
            in << bytesToHex(l) << "\n";
        std::ofstream py(dir.file("t.py"));
        py << "import sys, base64, urllib.parse\n"
              "ins = [bytes.fromhex(l.strip()) for l in open(sys.argv[1])]\n"
           << body << "\n";
    }
    std::string cmd = "/usr/bin/python3 " + dir.file("t.py") + " " + dir.file("in") + " > " + dir.file("out");
    std::vector<std::string> r;
    // When python3 fails, no line is read and every answer becomes the placeholder.
    if (system(cmd.c_str()) == 0) {
        std::ifstream out(dir.file("out"));
        for (std::string l; std::getline(out, l);)
            r.push_back(l);
    }
    /* Missing answers compare unequal to any real one. */
    r.resize(inputs.size(), "<no answer from python3>");
    return r;
}

std::string inNetns(const std::string &setup, const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) < 0)
        return "ERROR pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // A non-root caller needs the user namespace to be allowed to create the network
        // namespace.
        int flags = CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0);
        if (unshare(flags) < 0)
            _exit(77);
        if (uid != 0) {
            char map[64];
            // An unprivileged process must deny setgroups before it may write gid_map; a failure
            // here is let through.
            FILE *f = fopen("/proc/self/setgroups", "w");
            if (f) {
                fputs("deny", f);
                fclose(f);
            }
            // Maps id 0 inside the namespace to the caller's id, a range of one.
            snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
            f = fopen("/proc/self/uid_map", "w");
            if (!f || fputs(map, f) < 0 || fclose(f) != 0)
                _exit(77);
            snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
            f = fopen("/proc/self/gid_map", "w");
            if (!f || fputs(map, f) < 0 || fclose(f) != 0)
                _exit(77);
        }
        // With set -e the shell stops at the first failing command, so any setup failure yields
        // exit 78.
        std::string cmd = "set -e\n" + setup + "\n";
        int st = system(cmd.c_str());
        if (st != 0)
            _exit(78);
        std::string out = body();
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
    }
    // The parent closes its write end so that read sees end of file once the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // 77 means the namespaces could not be entered, 78 that the setup commands failed.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        return "SKIP";
    if (WIFEXITED(st) && WEXITSTATUS(st) == 78)
        return "SKIP setup";
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "ERROR child";
    return out;
}

bool haveIp() { return system("command -v ip >/dev/null 2>&1") == 0; }

void shOrSay(const std::string &cmd)
{
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "command failed: %s\n", cmd.c_str());
}
