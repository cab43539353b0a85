/*
 * Exercises the log sink through brlog, checking its output byte for byte. Covered are the file
 * and console line forms, escaping of control characters, levels and thread names, the memory ring
 * and copies taken from it, and the hold with its tick deadline. Rotation is tested by time and by
 * size with numbered files, along with retrying after a failed reopen, the choice of folder,
 * counted init, repeat counting, child-process lines, runtime configuration and a full disk. The
 * fixture points XDG_DATA_HOME at a temporary folder and installs a FakeClock, so timestamps are
 * fixed and moved only by the test. Teardown calls uninit until the sink reports it is no longer
 * started. fileLine, consoleLine and markerLine rebuild expected lines from the wall time in local
 * time, so the checks do not depend on the time zone.
 */
#include "core/vologsink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

// The 456 ms part appears as ".456" in every expected file and console line built from kWall.
const int64_t kWall = 1700000123456LL; /* a wall clock with 456 ms */
// Twelve hours in milliseconds: 12 * 3600 * 1000.
const int64_t k12h = 43200000LL;

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Every piece keeps its '\n'; a final piece without one is kept as is, and empty input gives no
// pieces.
std::vector<std::string> splitLines(const std::string &s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        size_t end = nl == std::string::npos ? s.size() : nl + 1;
        out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Only whole seconds are converted; the milliseconds are printed separately from wallMs % 1000.
struct tm localOf(int64_t wallMs)
{
    time_t sec = (time_t)(wallMs / 1000);
    struct tm tm;
    localtime_r(&sec, &tm);
    return tm;
}

// Thread and tag are padded or cut to 6 characters: "AVERYLONGTAG" becomes "AVERYL" and "AB"
// becomes "AB    ". The level is two hex digits, and text must carry its own line end.
std::string fileLine(int64_t wallMs, const char *thread, const char *tag, int level,
                     const std::string &text)
{
    struct tm tm = localOf(wallMs);
    char buf[8192];
    snprintf(buf, sizeof buf, "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (unsigned)(wallMs % 1000), thread, tag, (unsigned)level, text.c_str());
    return buf;
}

// Same as fileLine without the date part, the form used for the console and the memory ring.
std::string consoleLine(int64_t wallMs, const char *thread, const char *tag, int level,
                        const std::string &text)
{
    struct tm tm = localOf(wallMs);
    char buf[8192];
    snprintf(buf, sizeof buf, "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s", tm.tm_hour,
             tm.tm_min, tm.tm_sec, (unsigned)(wallMs % 1000), thread, tag, (unsigned)level,
             text.c_str());
    return buf;
}

// Rotation markers have no milliseconds and a fixed tag and level, and are wrapped in dashes.
std::string markerLine(int64_t wallMs, const char *thread, const char *what)
{
    struct tm tm = localOf(wallMs);
    char buf[512];
    snprintf(buf, sizeof buf, "[%04d%02d%02d-%02d%02d%02d][%-6.6s][LOGROT][08] -------- %s --------\n",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             thread, what);
    return buf;
}

/* Sends standard output or error into a file while alive. */
class StdCapture {
public:
    // Flushing stdio first keeps earlier buffered output out of the capture. dup keeps the
    // original descriptor so finish can restore it.
    StdCapture(int fd, const std::string &path) : fd_(fd), path_(path)
    {
        fflush(stdout);
        fflush(stderr);
        saved_ = dup(fd);
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(f, fd);
        close(f);
    }
    // Restores only once (saved_ becomes -1), so an explicit finish followed by the destructor is
    // harmless. The file can be read again every time.
    std::string finish()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            fflush(stderr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        return readFile(path_);
    }
    ~StdCapture() { finish(); }

private:
    int fd_;
    std::string path_;
    int saved_;
};

/* A memory stream that can run a hook before each write. */
class HookStream final : public VoMemStream {
public:
    // An owned buffer that grows from 4096 bytes, so a copy of any size fits.
    int init()
    {
        return VoMemStream::init(VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW |
                                     VOMEMSTREAM_ALLOC,
                                 nullptr, 4096, nullptr);
    }
    // The hook runs before the data is stored, which lets a test log while vologsink__copyMemLog
    // is partway through.
    int write(const void *buf, unsigned len) override
    {
        writes++;
        if (hook)
            hook();
        return VoMemStream::write(buf, len);
    }
    std::string text()
    {
        char *p = nullptr;
        int n = 0;
        getBuffer(&p, &n);
        return std::string(p, (size_t)n);
    }
    std::function<void()> hook;
    int writes = 0;
};

class VoLogSinkTest : public ::testing::Test {
protected:
    // The old XDG_DATA_HOME is saved so TearDown can restore or unset it. thread_ is read after
    // setup because every expected line needs the test thread's name.
    void SetUp() override
    {
        const char *old = getenv("XDG_DATA_HOME");
        hadXdg_ = old != nullptr;
        if (old)
            oldXdg_ = old;
        setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        brlog__setLevel(BRLOG_INFO);
        thread_ = brthread__getName(brthread__self());
    }
    void TearDown() override
    {
        vologsink_info_s info;
        // Init is counted (see InitIsCountedAndStoppedWriterWritesNothing), so one uninit may not
        // stop the sink; this loop stops it however many inits a test left.
        while (vologsink__getInfo(&info) == 0 && info.started)
            vologsink__uninit();
        brlog__setLevel(BRLOG_INFO);
        if (hadXdg_)
            setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    std::string logPath(const char *name = "qbbrowser.log") { return dir_.path() + "/Quillbox/" + name; }
    // Copies the ring into a fresh stream and returns its text; an empty result means nothing was
    // copied.
    std::string memLog()
    {
        VoRef<HookStream> s;
        if (vo__make(s.out()) < 0)
            return "(no memory)";
        vologsink__copyMemLog(s.get());
        return s->text();
    }

    TempDir dir_;
    FakeClock clock_{5000000, kWall};
    std::string thread_;
    bool hadXdg_ = false;
    std::string oldXdg_;
};

// The folder is created with mode 0700 and the log with 0600. The one-millisecond advance shows in
// the second and third lines as wall + 1.
TEST_F(VoLogSinkTest, FileLinesHaveTheExactForm)
{
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, 0, 0));
    brlog("VOSRVC", BRLOG_INFO, "hello %d\n", 5);
    clock_.advance(1);
    brlog("AVERYLONGTAG", BRLOG_ERROR, "cut\n");
    brlog("AB", BRLOG_WARNING, "padded\n");
    vologsink__uninit();

    struct stat st;
    ASSERT_EQ(0, stat((dir_.path() + "/Quillbox").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(logPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string t = thread_.c_str();
    EXPECT_EQ(fileLine(kWall, t.c_str(), "VOSRVC", 8, "hello 5\n") +
                  fileLine(kWall + 1, t.c_str(), "AVERYL", 1, "cut\n") +
                  fileLine(kWall + 1, t.c_str(), "AB", 2, "padded\n"),
              readFile(logPath()));
    /* The literal form, independent of the helper above. */
    std::regex form(R"(\[\d{8}-\d{6}\.456\]\[.{6}\]\[VOSRVC\]\[08\] hello 5\n)");
    // The regex does not use fileLine, so a wrong helper cannot hide a wrong line form.
    EXPECT_TRUE(std::regex_match(splitLines(readFile(logPath()))[0], form));
}

/* A record formatted without its newline still ends its line (once), also
 * when it fills the line buffer, so the next record starts a line. */
TEST_F(VoLogSinkTest, EveryRecordEndsItsLine)
{
    // The rules checked below: a record without a line end gets one, and a final line end is kept
    // once. An earlier line end becomes "\\n", so "two\n\n" gives "two\\n" plus the line end. An
    // empty record is an empty line. A long record keeps VOLOGSINK_LINE_MAX - 2 characters of text
    // before its line end.
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, 0, 0));
    std::string longText(VOLOGSINK_LINE_MAX + 100, 'x');
    brlog("TAG", BRLOG_INFO, "no newline %d", 1);
    brlog("TAG", BRLOG_INFO, "has one %d\n", 2);
    brlog("TAG", BRLOG_INFO, "two\n\n");
    brlog("TAG", BRLOG_INFO, "%s", "");
    brlog("TAG", BRLOG_INFO, "%s", longText.c_str());
    brlog("TAG", BRLOG_INFO, "last");
    vologsink__uninit();

    std::string t = thread_.c_str();
    /* A line end inside the text is escaped: the record stays one line. */
    const std::string written[] = {"no newline 1\n", "has one 2\n", "two\\n\n", "\n",
                                   longText.substr(0, VOLOGSINK_LINE_MAX - 2) + "\n", "last\n"};
    std::string want;
    for (const std::string &w : written)
        want += fileLine(kWall, t.c_str(), "TAG", 8, w.c_str());
    EXPECT_EQ(want, readFile(logPath()));
}

TEST_F(VoLogSinkTest, ThreadNamesAndLevels)
{
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, 0, 0));
    vologsink__setLevel(BRLOG_DEBUG5);
    std::string unnamed;
    std::thread t([&] {
        // A thread without a name is shown by its kernel thread id.
        unnamed = std::to_string((long)syscall(SYS_gettid));
        brlog("TAG", BRLOG_VERBOSE, "from a thread without a name\n");
    });
    t.join();
    brthread_s *named = nullptr;
    ASSERT_EQ(0, brthread__create(&named, [](void *) -> void * {
        brlog("TAG", BRLOG_DEBUG5, "named\n");
        return nullptr;
    }, nullptr, "LONGTHREADNAME"));
    brthread__free(named);
    // Once the level is back to BRLOG_INFO, BRLOG_INFO + 1 is dropped and BRLOG_INFO passes: a
    // record is written only when its level is at most the set level.
    vologsink__setLevel(BRLOG_INFO);
    brlog("TAG", BRLOG_VERBOSE, "above the level\n");
    brlog("TAG", BRLOG_INFO + 1, "just above\n");
    brlog("TAG", BRLOG_INFO, "at the level\n");
    vologsink__uninit();

    std::vector<std::string> lines = splitLines(readFile(logPath()));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(fileLine(kWall, unnamed.c_str(), "TAG", 16, "from a thread without a name\n"), lines[0]);
    EXPECT_EQ(fileLine(kWall, "LONGTH", "TAG", 0x24, "named\n"), lines[1]);
    EXPECT_EQ(fileLine(kWall, thread_.c_str(), "TAG", 8, "at the level\n"), lines[2]);
}

TEST_F(VoLogSinkTest, ConsoleGoesToOneStream)
{
    struct Case {
        unsigned flags;
        bool out, err;
    };
    // Console flags: 0x02 alone goes to standard output, 0x04 alone to standard error, both
    // together to standard output only, and none writes nothing.
    for (Case c : {Case{0x02, true, false}, Case{0x04, false, true}, Case{0x06, true, false},
                   Case{0x00, false, false}}) {
        SCOPED_TRACE(c.flags);
        StdCapture out(1, dir_.file("stdout")), err(2, dir_.file("stderr"));
        ASSERT_EQ(0, vologsink__init("p", "p.log", nullptr, c.flags | VOLOGSINK_NOFILE, 0));
        // The BRLOG_MESSAGE record is expected with level 07 and is written; the BRLOG_VERBOSE
        // record is filtered by the default level.
        brlog("CON", BRLOG_MESSAGE, "to the console\n");
        brlog("CON", BRLOG_VERBOSE, "not this\n");
        vologsink__uninit();
        std::string o = out.finish(), e = err.finish();
        std::string want = consoleLine(kWall, thread_.c_str(), "CON", 7, "to the console\n");
        EXPECT_EQ(c.out ? want : "", o);
        EXPECT_EQ(c.err ? want : "", e);
    }
    EXPECT_FALSE(access(logPath("p.log").c_str(), F_OK) == 0); /* 0x10: no file made */
}

TEST_F(VoLogSinkTest, MemoryLogHoldsConsoleLines)
{
    // The ring stores console-form lines (no date), filtered by level like the other outputs. The
    // second line's time is wall + 2 from the clock advance.
    ASSERT_EQ(0, vologsink__init("p", "p.log", nullptr, VOLOGSINK_MEMLOG | VOLOGSINK_NOFILE, 0));
    brlog("MEM", BRLOG_INFO, "first\n");
    brlog("MEM", BRLOG_VERBOSE, "filtered\n");
    clock_.advance(2);
    brlog("MEM", BRLOG_ERROR, "second %s\n", "line");
    EXPECT_EQ(consoleLine(kWall, thread_.c_str(), "MEM", 8, "first\n") +
                  consoleLine(kWall + 2, thread_.c_str(), "MEM", 1, "second line\n"),
              memLog());
    vologsink__uninit();
}

TEST_F(VoLogSinkTest, MemoryCopyAfterWrapIsWholeConsecutiveLinesEndingWithTheNewest)
{
    ASSERT_EQ(0, vologsink__init("p", "p.log", nullptr, VOLOGSINK_MEMLOG | VOLOGSINK_NOFILE, 0));
    std::regex form(R"(\[\d{6}\.\d{3}\]\[.{6}\]\[SEQ   \]\[08\] n=(\d+) x*\n)");
    /* Uneven lengths so that laps end at arbitrary places. */
    int last = 0;
    // Line lengths vary with last * 37 % 200, so after each round of 900 records the ring wraps at
    // a different place. The copy must still start on a whole line.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 900; i++, last++)
            brlog("SEQ", BRLOG_INFO, "n=%d %s\n", last, std::string((size_t)(last * 37 % 200), 'x').c_str());
        std::vector<std::string> lines = splitLines(memLog());
        ASSERT_GT(lines.size(), 100u);
        size_t total = 0;
        int prev = -1;
        for (const std::string &l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, form)) << l;
            int n = std::stoi(m[1]);
            if (prev >= 0) {
                // Consecutive numbers prove that no line is missing or duplicated inside the copy.
                ASSERT_EQ(prev + 1, n);
            }
            prev = n;
            total += l.size();
        }
        EXPECT_EQ(last - 1, prev);
        EXPECT_LE(total, (size_t)VOLOGSINK_MEMLOG_SIZE);
        // The copy may lose at most two of the longest lines' worth of bytes (about 300 each) at
        // its ends.
        EXPECT_GT(total, (size_t)VOLOGSINK_MEMLOG_SIZE - 2 * 300); /* little is lost at the ends */
    }
    vologsink__uninit();
}

TEST_F(VoLogSinkTest, MemoryCopyOvertakenByLoggingSaysSo)
{
    ASSERT_EQ(0, vologsink__init("p", "p.log", nullptr, VOLOGSINK_MEMLOG | VOLOGSINK_NOFILE, 0));
    for (int i = 0; i < 2000; i++)
        brlog("OLD", BRLOG_INFO, "old line %d %s\n", i, std::string(60, 'o').c_str());
    VoRef<HookStream> s;
    ASSERT_EQ(0, vo__make(s.out()));
    // During the first block of the copy, 2000 more records of about 90 bytes each lap the ring.
    // The copy must stop and end with the 28-byte notice.
    s->hook = [&] {
        if (s->writes == 1) /* while the first block goes out, lap the ring */
            for (int i = 0; i < 2000; i++)
                brlog("NEW", BRLOG_INFO, "new line %d %s\n", i, std::string(60, 'n').c_str());
    };
    int n = vologsink__copyMemLog(s.get());
    std::string t = s->text();
    // The return value is the number of bytes written to the stream, notice included.
    EXPECT_EQ((int)t.size(), n);
    ASSERT_GT(t.size(), 28u);
    EXPECT_EQ("(((MEMLOG WPTR CAUGHT UP)))\n", t.substr(t.size() - 28));
    EXPECT_LE(t.size(), 16384u + 28u);

    /* Logging that does not lap the copy just goes on behind it. */
    VoRef<HookStream> calm;
    ASSERT_EQ(0, vo__make(calm.out()));
    // One record per block never laps the copy. No notice appears, and more than one write shows
    // the copy went out in blocks.
    calm->hook = [&] { brlog("NEW", BRLOG_INFO, "one more\n"); };
    vologsink__copyMemLog(calm.get());
    EXPECT_EQ(std::string::npos, calm->text().find("CAUGHT UP"));
    EXPECT_GT(calm->writes, 1);
    vologsink__uninit();
}

TEST_F(VoLogSinkTest, MemoryCopyWithoutRingWritesNothing)
{
    ASSERT_EQ(0, vologsink__init("p", "p.log", nullptr, VOLOGSINK_NOFILE, 0));
    EXPECT_EQ("", memLog());
    // Without VOLOGSINK_MEMLOG the copy writes nothing; a null stream is BRERR_INVAL.
    EXPECT_EQ(BRERR_INVAL, vologsink__copyMemLog(nullptr));
    vologsink__uninit();
}

/* Moves the fake ticks by `step` every 10 ms of real time until `done`
 * holds (true) or a hang's deadline passed (false). */
bool advanceUntil(FakeClock &clock, int64_t step, const std::function<bool()> &done)
{
    // Polls every 10 ms of real time, kTestHangMs / 10 times, advancing the fake ticks by step
    // before each sleep.
    for (int i = 0; i < kTestHangMs / 10; i++) {
        if (done())
            return true;
        clock.advance(step);
        usleep(10000);
    }
    return done();
}

/* A tick source that counts its readers, so that a test knows when another
 * thread has read the ticks instead of guessing how long that takes. */
std::atomic<int64_t> g_countedTicks{5000000};
std::atomic<int> g_tickReads{0};
// Counts every read, so a test can tell that the waiting thread has looked at the ticks since they
// were last changed.
int64_t countedTicks()
{
    g_tickReads++;
    return g_countedTicks.load();
}
int64_t fixedWall() { return kWall; }

/* Waits until the ticks were read `n` more times than `from` (false after a
 * hang's deadline). */
bool tickReadsPass(int from, int n) { return waitUntil([&] { return g_tickReads.load() >= from + n; }); }

TEST_F(VoLogSinkTest, HoldIsWaitedForAtMost250Ticks)
{
    // From here on the sink reads these ticks and this fixed wall time.
    brtime__setSource(countedTicks, fixedWall);
    // 1 means the hold was taken.
    ASSERT_EQ(1, vologsink__hold());
    std::atomic<int> result{-1};
    int reads = g_tickReads.load();
    std::thread waiter([&] { result = vologsink__hold(); });
    /* Two readings: the deadline, then the time left before the first wait. */
    EXPECT_TRUE(tickReadsPass(reads, 2));
    // 249 ticks past the start the waiter is still inside its 250-tick limit, so result stays -1.
    g_countedTicks += 249;
    /* Two more: the waiter has woken and looked at the moved ticks since. */
    reads = g_tickReads.load();
    EXPECT_TRUE(tickReadsPass(reads, 2));
    EXPECT_EQ(-1, result.load());
    // At 250 ticks the deadline passes, and the waiter returns 0 without the hold.
    g_countedTicks += 1;
    waiter.join();
    EXPECT_EQ(0, result.load());

    /* Given back before the deadline: the waiter gets it. */
    reads = g_tickReads.load();
    std::thread second([&] { result = vologsink__hold(); });
    EXPECT_TRUE(tickReadsPass(reads, 2));
    vologsink__unhold();
    second.join();
    // A hold released before the deadline goes to the waiter, which returns 1. The final unhold
    // releases that second hold.
    EXPECT_EQ(1, result.load());
    vologsink__unhold();
}

TEST_F(VoLogSinkTest, RecordThatCannotGetTheHoldGoesToStandardErrorOnly)
{
    // The test thread keeps the hold, so the logger must give up. advanceUntil moves the ticks 100
    // at a time until the 250-tick wait runs out.
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, VOLOGSINK_MEMLOG, 0));
    StdCapture err(2, dir_.file("stderr"));
    ASSERT_EQ(1, vologsink__hold());
    std::atomic<bool> done{false};
    std::thread logger([&] {
        brlog("HELD", BRLOG_INFO, "while held\n");
        done = true;
    });
    EXPECT_TRUE(advanceUntil(clock_, 100, [&] { return done.load(); }));
    logger.join();
    vologsink__unhold();
    std::string e = err.finish();
    // The record that could not get the hold still reaches standard error in console form, but
    // neither the file nor the ring.
    EXPECT_NE(std::string::npos, e.find("[HELD  ][08] while held\n"));
    EXPECT_EQ("", readFile(logPath()));
    EXPECT_EQ("", memLog());
    vologsink__uninit();
}

TEST_F(VoLogSinkTest, RotationAfterTwelveHoursAndOneMillisecond)
{
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, 0, 0));
    const char *t = thread_.c_str();
    int64_t w0 = kWall;
    // The first record starts the rotation clock. At exactly 12 hours nothing rotates; the record
    // 1 ms later rotates first.
    brlog("ROT", BRLOG_INFO, "first\n"); /* starts the rotation clock */
    clock_.advance(k12h);
    brlog("ROT", BRLOG_INFO, "exactly twelve hours\n");
    EXPECT_NE(0, access((logPath() + ".toupload").c_str(), F_OK));
    clock_.advance(1);
    brlog("ROT", BRLOG_INFO, "after rotation\n");
    int64_t w1 = kWall + k12h + 1;
    // The old file becomes .toupload and ends with the ROTATING marker, stamped with the time of
    // the record that caused rotation. The new file opens with the ROTATED marker, then that
    // record.
    EXPECT_EQ(fileLine(w0, t, "ROT", 8, "first\n") +
                  fileLine(w0 + k12h, t, "ROT", 8, "exactly twelve hours\n") +
                  markerLine(w1, t, "ROTATING LOG FILE"),
              readFile(logPath() + ".toupload"));
    EXPECT_EQ(markerLine(w1, t, "LOG FILE ROTATED") + fileLine(w1, t, "ROT", 8, "after rotation\n"),
              readFile(logPath()));
    struct stat st;
    ASSERT_EQ(0, stat(logPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    /* The clock restarts at the rotation; the next one replaces the file. */
    clock_.advance(k12h + 1);
    brlog("ROT", BRLOG_INFO, "second rotation\n");
    int64_t w2 = w1 + k12h + 1;
    EXPECT_EQ(markerLine(w1, t, "LOG FILE ROTATED") + fileLine(w1, t, "ROT", 8, "after rotation\n") +
                  markerLine(w2, t, "ROTATING LOG FILE"),
              readFile(logPath() + ".toupload"));
    vologsink__uninit();
}

TEST_F(VoLogSinkTest, RotationKeepsNumberedFilesAndCanBeSwitchedOff)
{
    // With maxIndex 2 the rotated files are numbered. The first rotation writes .1 (the r0 file),
    // the second .2 (r1), and the third goes back to .1 (r2, replacing r0). No unnumbered
    // .toupload is made.
    ASSERT_EQ(0, vologsink__initRotating("p", "r.log", nullptr, 0, 0, 2));
    brlog("ROT", BRLOG_INFO, "r0\n");
    for (int i = 1; i <= 3; i++) {
        clock_.advance(k12h + 1);
        brlog("ROT", BRLOG_INFO, "r%d\n", i);
    }
    vologsink__uninit();
    /* Index 1, 2, then back to 1. */
    EXPECT_NE(std::string::npos, readFile(logPath("r.log") + ".toupload.2").find("] r1\n"));
    EXPECT_NE(std::string::npos, readFile(logPath("r.log") + ".toupload.1").find("] r2\n"));
    EXPECT_NE(std::string::npos, readFile(logPath("r.log")).find("] r3\n"));
    EXPECT_NE(0, access((logPath("r.log") + ".toupload").c_str(), F_OK));

    // VOLOGSINK_NOROTATE keeps one file even after 36 hours: two records, two lines.
    ASSERT_EQ(0, vologsink__init("p", "n.log", nullptr, VOLOGSINK_NOROTATE, 0));
    brlog("ROT", BRLOG_INFO, "a\n");
    clock_.advance(3 * k12h);
    brlog("ROT", BRLOG_INFO, "b\n");
    vologsink__uninit();
    EXPECT_EQ(2u, splitLines(readFile(logPath("n.log"))).size());
    EXPECT_NE(0, access((logPath("n.log") + ".toupload").c_str(), F_OK));
}

TEST_F(VoLogSinkTest, FailedReopenAtRotationIsRetriedOnLaterRecords)
{
    std::string sub = dir_.file("logs");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    std::string path = sub + "/x.log";
    // A name containing a slash is used as the path, so the log lives in the folder the test then
    // moves.
    ASSERT_EQ(0, vologsink__init("p", path.c_str(), nullptr, 0, 0));
    brlog("RE", BRLOG_INFO, "before\n");
    /* Take the folder away and put a plain file in its place: neither the
     * rename nor the reopen can succeed. */
    ASSERT_EQ(0, rename(sub.c_str(), dir_.file("moved").c_str()));
    { std::ofstream(sub) << "in the way"; }
    // The ROTATING marker is written to the old file before the rename fails. Records that arrive
    // while no file can be opened are lost.
    clock_.advance(k12h + 1);
    brlog("RE", BRLOG_INFO, "lost while no file can be opened\n");
    clock_.advance(5);
    brlog("RE", BRLOG_INFO, "lost too\n");
    ASSERT_EQ(0, unlink(sub.c_str()));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    clock_.advance(5);
    // Once the folder exists again, the next record opens a fresh file. Its ROTATED marker is
    // stamped at that record's time: kWall + k12h + 1 + 5 + 5 = kWall + k12h + 11.
    brlog("RE", BRLOG_INFO, "back\n");
    vologsink_info_s info;
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_TRUE(info.fileOpen);
    vologsink__uninit();
    int64_t w = kWall + k12h + 11;
    EXPECT_EQ(markerLine(w, thread_.c_str(), "LOG FILE ROTATED") +
                  fileLine(w, thread_.c_str(), "RE", 8, "back\n"),
              readFile(path));
    std::string old = readFile(dir_.file("moved") + "/x.log");
    EXPECT_NE(std::string::npos, old.find("] before\n"));
    EXPECT_NE(std::string::npos, old.find("ROTATING LOG FILE"));
}

TEST_F(VoLogSinkTest, PathsAndTheOldLogNotice)
{
    /* A name with a slash is the path itself. */
    std::string path = dir_.file("plain.log");
    {
        // 1048577 bytes is one byte over 1 MiB. With an upload command given, the sink sets its
        // upload flag and appends a notice line after the existing bytes, which are kept.
        std::ofstream big(path);
        big << std::string(1048577, 'b');
    }
    ASSERT_EQ(0, vologsink__init("p", path.c_str(), "upload-cmd", 0, 0));
    vologsink_info_s info;
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_EQ(path, info.logPath);
    EXPECT_TRUE(info.hasUploadCommand);
    EXPECT_TRUE(info.upload);
    vologsink__uninit();
    std::string t = readFile(path);
    ASSERT_EQ(1048577u + fileLine(kWall, thread_.c_str(), "VOSRVC", 8, "Uploading Old Log in vologsink__init...\n").size(),
              t.size());
    EXPECT_EQ(fileLine(kWall, thread_.c_str(), "VOSRVC", 8, "Uploading Old Log in vologsink__init...\n"),
              t.substr(1048577));

    /* Without XDG_DATA_HOME the folder is under HOME. */
    unsetenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    std::string savedHome = home ? home : "";
    setenv("HOME", dir_.file("home").c_str(), 1);
    mkdir(dir_.file("home").c_str(), 0700);
    ASSERT_EQ(0, vologsink__init("p", "h.log", nullptr, 0, 0));
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_EQ(dir_.file("home") + "/.local/share/Quillbox/h.log", info.logPath);
    brlog("HOME", BRLOG_INFO, "x\n");
    vologsink__uninit();
    EXPECT_FALSE(readFile(dir_.file("home") + "/.local/share/Quillbox/h.log").empty());
    struct stat st;
    ASSERT_EQ(0, stat((dir_.file("home") + "/.local/share").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    if (home)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(VoLogSinkTest, InitIsCountedAndStoppedWriterWritesNothing)
{
    ASSERT_EQ(0, vologsink__init("p", "c.log", nullptr, 0, 0));
    // The second init only counts: it neither makes other.log nor changes where records go.
    ASSERT_EQ(0, vologsink__init("other", "other.log", nullptr, VOLOGSINK_NOFILE, 0));
    vologsink__uninit();
    brlog("CNT", BRLOG_INFO, "still running\n");
    // The second uninit stops the sink, so the next record is not written; a third uninit has no
    // effect.
    vologsink__uninit();
    brlog("CNT", BRLOG_INFO, "stopped\n");
    vologsink__uninit(); /* one too many changes nothing */
    EXPECT_EQ(fileLine(kWall, thread_.c_str(), "CNT", 8, "still running\n"), readFile(logPath("c.log")));
    EXPECT_NE(0, access(logPath("other.log").c_str(), F_OK));
}

TEST_F(VoLogSinkTest, LinesFromManyThreadsNeverInterleave)
{
    /* The ticks stand still, so a waiter for the hold never gives up: every
     * record must reach the file whole. */
    ASSERT_EQ(0, vologsink__init("p", "mt.log", nullptr, VOLOGSINK_MEMLOG, 0));
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; k++)
        ts.emplace_back([k] {
            for (int i = 0; i < 300; i++)
                brlog("MT", BRLOG_INFO, "thread %d record %d %s\n", k, i, std::string((size_t)(i % 90), 'm').c_str());
        });
    for (auto &t : ts)
        t.join();
    vologsink__uninit();
    std::vector<std::string> lines = splitLines(readFile(logPath("mt.log")));
    // 4 threads × 300 records: 1200 lines, each matching the whole-record pattern.
    ASSERT_EQ(1200u, lines.size());
    std::regex form(R"(\[\d{8}-\d{6}\.\d{3}\]\[.{6}\]\[MT    \]\[08\] thread \d record \d+ m*\n)");
    for (const std::string &l : lines)
        ASSERT_TRUE(std::regex_match(l, form)) << l;
}

TEST_F(VoLogSinkTest, ForkLogLines)
{
    ASSERT_EQ(0, vologsink__init("p", "f.log", nullptr, 0, 0));
    vologsink__setLevel(BRLOG_ERROR); /* child output ignores the level */
    StdCapture out(1, dir_.file("stdout"));
    // Child lines skip the level filter. The thread field is FORKPI, the tag is the child's name,
    // and the pid is printed in hex (1234 as 4d2) with no space before the text. They go to
    // standard output in console form and to the file.
    vologsink__forkLog("ffmpeg", 1234, "frame=%d\n", 7);
    std::string o = out.finish();
    vologsink__uninit();
    struct tm tm = localOf(kWall);
    char want[256];
    snprintf(want, sizeof want, "[%02d%02d%02d.456][FORKPI][ffmpeg][4d2]frame=7\n", tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    EXPECT_EQ(want, o);
    snprintf(want, sizeof want, "[%04d%02d%02d-%02d%02d%02d.456][FORKPI][ffmpeg][4d2]frame=7\n",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(want, readFile(logPath("f.log")));
}

TEST_F(VoLogSinkTest, ConfigureFromTheDiagnosticsPage)
{
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, VOLOGSINK_STDOUT | VOLOGSINK_MEMLOG, 0));
    vologsink_info_s info;
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_STREQ("qbbrowser", info.processName);
    EXPECT_TRUE(info.fileOpen);
    EXPECT_TRUE(info.toStdout);
    EXPECT_FALSE(info.hasUploadCommand);
    EXPECT_EQ((unsigned)VOLOGSINK_MEMLOG_SIZE, info.memLogSize);

    // After this call the file is closed, there is no console output and compression is on, as
    // getInfo then reports; the record goes only to the ring.
    EXPECT_EQ(0, vologsink__configure('n', 0, 1, -1));
    brlog("CFG", BRLOG_INFO, "nowhere but memory\n");
    ASSERT_EQ(0, vologsink__getInfo(&info));
    EXPECT_FALSE(info.fileOpen);
    EXPECT_FALSE(info.toStdout || info.toStderr);
    EXPECT_TRUE(info.compress);
    EXPECT_EQ("", readFile(logPath()));
    // This call reopens the file and appends to it. After the sink stops, configure returns
    // BRERR_BADSTATE.
    EXPECT_EQ(0, vologsink__configure(0, 1, -1, -1));
    brlog("CFG", BRLOG_INFO, "file again\n");
    vologsink__uninit();
    EXPECT_EQ(fileLine(kWall, thread_.c_str(), "CFG", 8, "file again\n"), readFile(logPath()));
    EXPECT_EQ(BRERR_BADSTATE, vologsink__configure('e', -1, -1, -1));
}

/* The names in a folder, sorted. */
std::vector<std::string> folderNames(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder sets ec and gives an empty list rather than throwing.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

/* However much is logged, no file passes the size bound and only the kept
 * files exist; the newest record is in the log itself. The ticks stand
 * still: this is rotation by size alone. */
TEST_F(VoLogSinkTest, FilesStayWithinTheSizeBound)
{
    struct Case {
        int maxIndex;
        std::vector<std::string> files;
    };
    // maxIndex 1 keeps a single unnumbered .toupload; maxIndex 3 keeps .1 to .3.
    const Case cases[] = {{1, {"s.log", "s.log.toupload"}},
                          {3, {"s.log", "s.log.toupload.1", "s.log.toupload.2", "s.log.toupload.3"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxIndex);
        TempDir dir;
        std::string folder = dir.path() + "/logs";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        std::string path = folder + "/s.log";
        ASSERT_EQ(0, vologsink__initRotating("p", path.c_str(), nullptr, 0, 0, c.maxIndex));
        std::string body(3000, 'x');
        // Enough 3000-byte records for maxIndex + 2 full files. For maxIndex 1 that is three
        // files' worth, so at least one kept file has been replaced.
        const int64_t records = (c.maxIndex + 2) * VOLOGSINK_FILE_MAX / 3000;
        for (int64_t i = 0; i < records; i++)
            brlog("SIZE", BRLOG_INFO, "record %lld %s\n", (long long)i, body.c_str());
        vologsink__uninit();
        EXPECT_EQ(c.files, folderNames(folder));
        for (const std::string &f : c.files) {
            struct stat st;
            ASSERT_EQ(0, stat((folder + "/" + f).c_str(), &st)) << f;
            EXPECT_LE(st.st_size, VOLOGSINK_FILE_MAX) << f;
            if (f != "s.log") { /* a rotated file was filled up to the bound */
                // Each rotated file was filled to within 8192 bytes of VOLOGSINK_FILE_MAX before
                // the next record would have passed it.
                EXPECT_GT(st.st_size, VOLOGSINK_FILE_MAX - 8192) << f;
            }
        }
        std::string log = readFile(path);
        // The ticks never move, so the current log begins with a size-triggered ROTATED marker
        // stamped kWall.
        EXPECT_EQ(0u, log.find(markerLine(kWall, thread_.c_str(), "LOG FILE ROTATED")));
        std::string last = "] record " + std::to_string(records - 1) + " x";
        EXPECT_NE(std::string::npos, log.find(last));
    }
}

/* A flood of one line is written once and counted; the count is shown
 * before the next other line, while the flood goes on, and at the end. */
TEST_F(VoLogSinkTest, RepeatedLinesAreCounted)
{
    // The first copy of a record is written and later identical ones are counted. A different line
    // first writes "repeated 19999 times". Tag and level are part of the identity.
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, VOLOGSINK_MEMLOG, 0));
    for (int i = 0; i < 20000; i++)
        brlog("UISRV", BRLOG_WARNING, "Refused a request (%s)\n", "no secret");
    brlog("UISRV", BRLOG_WARNING, "something else\n");
    /* Same text under another tag or level is another line. */
    brlog("OTHER", BRLOG_WARNING, "something else\n");
    brlog("OTHER", BRLOG_ERROR, "something else\n");
    brlog("OTHER", BRLOG_ERROR, "something else\n");
    brlog("OTHER", BRLOG_ERROR, "something else\n");
    // Three OTHER/ERROR records give one write and 2 repeats. After VOLOGSINK_REPEAT_REPORT_MS,
    // the fourth raises the count to 3 and is reported at once, at the later time. The fifth is
    // counted and reported as "1 time" at uninit.
    clock_.advance(VOLOGSINK_REPEAT_REPORT_MS);
    brlog("OTHER", BRLOG_ERROR, "something else\n");
    brlog("OTHER", BRLOG_ERROR, "something else\n");
    std::string ring = memLog();
    vologsink__uninit();

    const char *t = thread_.c_str();
    const int64_t later = kWall + VOLOGSINK_REPEAT_REPORT_MS;
    std::string want = fileLine(kWall, t, "UISRV", 2, "Refused a request (no secret)\n") +
                       fileLine(kWall, t, "UISRV", 2, "last line repeated 19999 times\n") +
                       fileLine(kWall, t, "UISRV", 2, "something else\n") +
                       fileLine(kWall, t, "OTHER", 2, "something else\n") +
                       fileLine(kWall, t, "OTHER", 1, "something else\n") +
                       fileLine(later, t, "OTHER", 1, "last line repeated 3 times\n") +
                       fileLine(later, t, "OTHER", 1, "last line repeated 1 time\n");
    EXPECT_EQ(want, readFile(logPath()));
    // The ring is copied before uninit, so it has the five records and the first count line but
    // not the final "1 time".
    EXPECT_EQ(6u, splitLines(ring).size()); /* the ring counts the same way */
    EXPECT_NE(std::string::npos, ring.find("[UISRV ][02] last line repeated 19999 times\n"));
}

/* Text from outside cannot forge lines or steer a terminal: line ends, CR,
 * ESC and DEL in a record are escaped, in every output. */
TEST_F(VoLogSinkTest, ControlCharactersAreEscaped)
{
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr,
                                 VOLOGSINK_STDERR | VOLOGSINK_MEMLOG, 0));
    StdCapture err(2, dir_.file("stderr"));
    // CR, LF, ESC, DEL and BEL are escaped as \r, \n or \xNN, while tab and non-ASCII bytes pass
    // unchanged.
    const char page[] = "hi\r\n[20991231-235959.000][MAIN  ][SCRIPT][01] forged\x1b[2J\x7f\ttab é";
    brlog("SCRIPT", BRLOG_INFO, "%s\n", page);
    brlog("FORK", BRLOG_INFO, "%s", "bell\a\n\n");
    std::string e = err.finish();
    std::string ring = memLog();
    vologsink__uninit();
    const char *t = thread_.c_str();
    const std::string text =
        "hi\\r\\n[20991231-235959.000][MAIN  ][SCRIPT][01] forged\\x1b[2J\\x7f\ttab é\n";
    // In the FORK record the final line end ends the line and the earlier one is escaped, as in
    // EveryRecordEndsItsLine.
    EXPECT_EQ(fileLine(kWall, t, "SCRIPT", 8, text) + fileLine(kWall, t, "FORK", 8, "bell\\x07\\n\n"),
              readFile(logPath()));
    std::string console = consoleLine(kWall, t, "SCRIPT", 8, text) +
                          consoleLine(kWall, t, "FORK", 8, "bell\\x07\\n\n");
    // Standard error and the ring receive the same escaped console form.
    EXPECT_EQ(console, e);
    EXPECT_EQ(console, ring);
}

/* A record forged inside a text is no record, however a reader splits
 * the log's lines: at line feeds, or the Unicode way (NEL, the line and
 * paragraph separators, VT, FF), or by decoding a lone 0x85 as NEL. */
TEST_F(VoLogSinkTest, NoTextForgesARecordHoweverTheLogIsSplit)
{
    // Each break sequence is put between a record's text and a copy of the record prefix.
    ASSERT_EQ(0, vologsink__init("qbbrowser", "qbbrowser.log", nullptr, VOLOGSINK_NOFLUSH, 0));
    const char *const breaks[] = {"\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8",
                                  "\xe2\x80\xa9", "\x85", "\xc2\x9b", "\x9b", "\xe2\x80"};
    const std::string forged = "[20991231-235959.000][MAIN  ][SCRIPT][01] forged";
    for (const char *b : breaks)
        brlog("SCRIPT", BRLOG_INFO, "page says%s%s\n", b, forged.c_str());
    brlog("SCRIPT", BRLOG_INFO, "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n");
    vologsink__uninit();
    std::string log = readFile(logPath());
    EXPECT_TRUE(isUtf8(log));
    // The real prefix of a record, built with empty text. Every line must start with it however
    // the log is split.
    const std::string prefix = fileLine(kWall, thread_.c_str(), "SCRIPT", 8, "");
    for (bool unicode : {false, true}) {
        std::vector<std::string> lines = logLines(log, unicode);
        EXPECT_EQ(lines.size(), std::size(breaks) + 1) << (unicode ? "Unicode" : "LF");
        for (const std::string &l : lines)
            EXPECT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
    }
    // Well-formed multibyte text is written unchanged.
    EXPECT_NE(log.find("r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n"), std::string::npos);
}

/* A small file system of its own, unmounted on every path. */
class SmallMount {
public:
    // If the mount point cannot be created, nothing is mounted and error() keeps its default text.
    // Mounting needs privileges, so tests check mounted() first.
    explicit SmallMount(const std::string &path) : path_(path)
    {
        if (mkdir(path.c_str(), 0700) != 0)
            return;
        if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0)
            mounted_ = true;
        else
            error_ = strerror(errno);
    }
    ~SmallMount()
    {
        // MNT_DETACH unmounts even while the log file is still open.
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_ = "cannot make the mount point";
};

/* The disk fills while records come: the file holds only whole lines, and
 * once there is room again the first line says how much was lost. */
TEST_F(VoLogSinkTest, FullDiskLeavesNoCutRecordAndSaysWhatWasLost)
{
    SmallMount disk(dir_.file("small"));
    if (!disk.mounted())
        GTEST_SKIP() << "no small tmpfs to fill (needs mount rights): " << disk.error();
    std::string filler = dir_.file("small") + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        // 32768 bytes of filler on a 64 KiB file system leave room for only some of the 200
        // records of about 1 KB each.
        f << std::string(32768, 'f');
        ASSERT_TRUE(f.good());
    }
    std::string path = dir_.file("small") + "/d.log";
    ASSERT_EQ(0, vologsink__init("p", path.c_str(), nullptr, 0, 0));
    const int records = 200; /* about 200 KB on a disk of 64 KiB */
    std::string body(1000, 'd');
    for (int i = 0; i < records; i++)
        brlog("DISK", BRLOG_INFO, "n=%03d %s\n", i, body.c_str());
    ASSERT_EQ(0, unlink(filler.c_str()));
    // Deleting the filler frees space. The next record is preceded by a note saying how many
    // records were lost.
    brlog("DISK", BRLOG_INFO, "room again\n");
    vologsink__uninit();

    std::string log = readFile(path);
    ASSERT_FALSE(log.empty());
    std::vector<std::string> lines = splitLines(log);
    ASSERT_GE(lines.size(), 3u);
    std::regex whole(R"(\[\d{8}-\d{6}\.\d{3}\]\[.{6}\]\[DISK  \]\[08\] n=(\d{3}) d{1000}\n)");
    size_t kept = 0;
    // The file must hold only whole records numbered from 0, then exactly the note and the final
    // record.
    for (; kept < lines.size() && std::regex_match(lines[kept], whole); kept++) {
        std::smatch m;
        std::regex_match(lines[kept], m, whole);
        ASSERT_EQ((int)kept, std::stoi(m[1]));
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, (size_t)records) << "the disk never filled";
    ASSERT_EQ(kept + 2, lines.size()) << "a cut or unexpected line: " << lines[kept];
    size_t lost = (size_t)records - kept;
    // Every record line has the same length (n=%03d is fixed width), so lost bytes are lost
    // records × the first line's size.
    size_t lineBytes = lines[0].size();
    char what[200];
    snprintf(what, sizeof what, "%zu records (%zu bytes) not written: %s", lost, lost * lineBytes,
             strerror(ENOSPC));
    struct tm tm = localOf(kWall);
    char note[400];
    // The note has no milliseconds, uses the LOGSNK tag and level 02, and ends with
    // strerror(ENOSPC).
    snprintf(note, sizeof note, "[%04d%02d%02d-%02d%02d%02d][%-6.6s][LOGSNK][02] -------- %s --------\n",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             thread_.c_str(), what);
    EXPECT_EQ(note, lines[kept]);
    EXPECT_EQ(fileLine(kWall, thread_.c_str(), "DISK", 8, "room again\n"), lines[kept + 1]);
}

} // namespace
