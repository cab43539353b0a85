/* Drive processes against fake drive programs: this test program re-runs
 * itself as a child or a running instance (QBFS_FAKE in the environment). */
#include "client/win32/qbfs/qbfsdrives.h"
#include "client/win32/qbfs/qbfsfirewall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/vomap.h"
#include "platform/winmsg.h"
#include "tests/testutil.h"

extern char **environ;

namespace {

bool g_stubborn = false;
uint32_t g_mask = 0;

int64_t fakeProc(winmsg_window_s *win, uint32_t id, uint64_t, int64_t, void *)
{
    if (id == QBFS_WM_QUIT && !g_stubborn)
        winmsg__postQuit(win, 0);
    if (id == QBFS_WM_QUERY_DRIVE_LETTERS)
        return g_mask;
    return 0;
}

/* QBFS_FAKE: "child" or "stubborn" (a drive child that records its
 * arguments and token in QBFS_FAKE_OUT/<pid>), "root" or "rootstubborn"
 * (a running instance answering QBFS_FAKE_MASK). */
__attribute__((constructor)) void fakeMain(int argc, char **argv, char **)
{
    const char *mode = getenv("QBFS_FAKE");
    if (!mode || !*mode)
        return;
    g_stubborn = strstr(mode, "stubborn") != nullptr;
    bool root = strncmp(mode, "root", 4) == 0;
    if (getenv("QBFS_FAKE_MASK"))
        g_mask = (uint32_t)strtoul(getenv("QBFS_FAKE_MASK"), nullptr, 0);
    if (!root && getenv("QBFS_FAKE_OUT")) {
        char token[256] = "(none)";
        ssize_t t = read(QBFS_TOKEN_FD, token, sizeof token - 1);
        if (t >= 0)
            token[t] = 0;
        std::string path = std::string(getenv("QBFS_FAKE_OUT")) + "/" + std::to_string(getpid());
        FILE *f = fopen(path.c_str(), "w");
        if (f) {
            for (int i = 1; i < argc; i++)
                fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
            fprintf(f, "\n%s\n", token);
            fclose(f);
        }
    }
    winmsg_window_s *win = nullptr;
    if (winmsg__create(&win, root ? QBFS_ROOT_CLASS : QBFS_CHILD_CLASS, fakeProc, nullptr) != 0)
        _exit(3);
    winmsg_msg m;
    int rc;
    while ((rc = winmsg__getMessage(win, &m, 20000)) == 1)
        winmsg__dispatch(win, &m);
    winmsg__destroy(win);
    _exit(rc == 0 ? 0 : 4);
}

VoRef<IVoMap> service(const char *dev, const char *svc, const char *name)
{
    VoMap *m = nullptr;
    EXPECT_EQ(VoMap__new(&m, nullptr, 256, 256, nullptr), 0);
    VoRef<IVoMap> ref(m);
    m->setString("deviceid", dev, 0);
    m->setString("serviceid", svc, 0);
    m->setString("name", name, 0);
    return ref;
}

bool sameService(IVoMap *m, const char *svc)
{
    const char *s = m ? m->getString("serviceid") : nullptr;
    return s && !strcmp(s, svc);
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Drives : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qbfsd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        rt_ = tmpl;
        setenv("XDG_RUNTIME_DIR", rt_.c_str(), 1);
        setenv("QBFS_FAKE_OUT", rt_.c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("QBFS_FAKE", "child", 1);
        qbfsdrives__initMulti(&m_, "/proc/self/exe");
    }
    void TearDown() override
    {
        for (QBFSMountRecord &r : m_.rec)
            if (r.pid) {
                killChild(r.pid, SIGKILL);
                waitpid(r.pid, nullptr, 0);
                r.service.reset();
            }
        for (pid_t p : kids_) {
            killChild(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        for (const char *v : {"XDG_RUNTIME_DIR", "QBFS_FAKE_OUT", "QBFS_FAKE", "QBFS_FAKE_MASK"})
            unsetenv(v);
        std::string cmd = "rm -rf '" + rt_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void waitWindow(const char *cls, pid_t pid)
    {
        /* Up to 60 s, which only a hang reaches: the child is this sanitized
         * test program started again, slow to come up on a loaded machine. */
        winmsg_hwnd h;
        for (int i = 0; i < 6000; i++) {
            if (winmsg__find(cls, pid, &h) == 0)
                return;
            usleep(10 * 1000);
        }
        ADD_FAILURE() << "window never appeared for " << pid;
    }

    /* A running instance outside the child table. */
    pid_t spawnInstance(const char *mode, const char *mask = "0")
    {
        setenv("QBFS_FAKE", mode, 1);
        setenv("QBFS_FAKE_MASK", mask, 1);
        char a0[] = "qbfs";
        char *argv[] = {a0, nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
        kids_.push_back(pid);
        waitWindow(strncmp(mode, "root", 4) == 0 ? QBFS_ROOT_CLASS : QBFS_CHILD_CLASS, pid);
        return pid;
    }

    bool gone(pid_t pid)
    {
        int st;
        for (int i = 0; i < 6000; i++) { /* 60 s: only a hang */
            if (waitpid(pid, &st, WNOHANG) == pid) {
                kids_.erase(std::remove(kids_.begin(), kids_.end(), pid), kids_.end());
                return true;
            }
            usleep(10 * 1000);
        }
        return false;
    }

    /* Whether the child has died (a zombie not yet reaped), within 60 s
     * (only a hang). */
    bool dead(pid_t pid)
    {
        for (int i = 0; i < 6000; i++) {
            std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
            size_t close = st.rfind(')');
            if (close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z')
                return true;
            usleep(10 * 1000);
        }
        return false;
    }

    std::string rt_;
    QBFSMulti m_;
    std::vector<pid_t> kids_;
};

TEST(DriveLetters, FormatsMasks)
{
    struct {
        uint32_t mask;
        const char *text;
    } cases[] = {{0, ""}, {0x8000, "P"}, {0x28000, "P,R"}, {1u | (1u << 25), "A,Z"},
                 {0xfc000000u, ""}, {0x3ffffff, "A,B,C,D,E,F,G,H,I,J,K,L,M,N,O,P,Q,R,S,T,U,V,W,X,Y,Z"}};
    for (auto &c : cases) {
        char buf[512];
        EXPECT_EQ(qbfsdrives__formatLetters(c.mask, buf, sizeof buf), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text) << std::hex << c.mask;
    }
    char small[4];
    EXPECT_EQ(qbfsdrives__formatLetters(0x7, small, sizeof small), BRERR_NOSPACE);
}

struct Taken {
    uint32_t mask;
    std::vector<char> checked;
};

int takenProbe(char16_t c, void *ctx)
{
    Taken *t = (Taken *)ctx;
    t->checked.push_back((char)c);
    return (t->mask >> (c - 'A')) & 1;
}

TEST(DriveLetters, ChoosesTheNextFreeLetterOnce)
{
    Taken t{0, {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'P', takenProbe, &t), u'P');
    t = {(1u << 15) | (1u << 16), {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'P', takenProbe, &t), u'R');
    /* Above 'Z' (a lower-case letter) starts at 'D'. */
    t = {0, {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'p', takenProbe, &t), u'D');
    /* Z taken: wraps to D. */
    t = {1u << 25, {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'Z', takenProbe, &t), u'D');
    /* Everything taken: each letter from P to Z and from D to O once. */
    LogCapture log;
    t = {0x3ffffff, {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'P', takenProbe, &t), 0);
    EXPECT_EQ(t.checked.size(), 23u);
    std::vector<char> sorted = t.checked;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_TRUE(log.contains("No available drive letters!"));
    t = {0x3ffffff, {}};
    EXPECT_EQ(qbfsdrives__chooseLetter(u'A', takenProbe, &t), 0);
    EXPECT_EQ(t.checked.size(), 26u);
}

TEST_F(Drives, ChildrenGetLettersUpwardFromPAndStop)
{
    LogCapture log;
    VoRef<IVoMap> a = service("dev1", "svc1", "Photos");
    VoRef<IVoMap> b = service("dev1", "svc2", "Music");
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, nullptr, QBFS_JUST_SHARES, "TOKEN123"), 0);
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, a.get(), QBFS_SERVICE_ADDED, "TOKEN123"), 1);
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, b.get(), QBFS_SERVICE_ADDED, "TOKEN123"), 2);
    EXPECT_EQ(m_.rec[0].letter, u'P');
    EXPECT_EQ(m_.rec[1].letter, u'Q');
    EXPECT_EQ(m_.rec[2].letter, u'R');
    for (int i = 0; i < 3; i++)
        waitWindow(QBFS_CHILD_CLASS, m_.rec[i].pid);

    /* Arguments as the child sees them; the token only on its descriptor. */
    std::string shares = slurp(rt_ + "/" + std::to_string(m_.rec[0].pid));
    EXPECT_EQ(shares, "-l P --valtoken-fd 3 --justshares\nTOKEN123\n");
    std::string svc = slurp(rt_ + "/" + std::to_string(m_.rec[1].pid));
    EXPECT_EQ(svc, "-l Q --valtoken-fd 3 --device dev1 --service svc1\nTOKEN123\n");
    for (const std::string &l : log.lines())
        EXPECT_EQ(l.find("TOKEN123"), std::string::npos) << l;
    EXPECT_TRUE(log.contains("MULTI: Service Added [dev1][svc1] \"Photos\""));

    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x38000u);
    EXPECT_EQ(qbfsdrives__queryAnswer(2, 0, &m_), 0x38000u);
    EXPECT_TRUE(log.contains("Returning drive letters: P,Q,R (0x00038000)"));
    EXPECT_EQ(qbfsdrives__queryAnswer(1, u'P', &m_), 0x8000u);
    EXPECT_EQ(qbfsdrives__queryAnswer(4, u'P', &m_), 0u);

    /* Stopping one service's child frees its record; an unknown service changes nothing. */
    pid_t qpid = m_.rec[1].pid;
    ASSERT_EQ(qbfsdrives__killChild(&m_, a.get()), 0);
    EXPECT_EQ(m_.rec[1].pid, 0);
    EXPECT_EQ(killChild(qpid, 0), -1);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x28000u);
    VoRef<IVoMap> c = service("dev9", "svc9", "None");
    ASSERT_EQ(qbfsdrives__killChild(&m_, c.get()), 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x28000u);

    /* A freed letter is given out again: the next child gets Q. */
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, c.get(), QBFS_SERVICE_ADDED, "TOKEN123"), 1);
    EXPECT_EQ(m_.rec[1].letter, u'Q');

    std::vector<pid_t> pids;
    for (QBFSMountRecord &r : m_.rec)
        if (r.pid)
            pids.push_back(r.pid);
    ASSERT_EQ(qbfsdrives__stopAll(&m_), 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0u);
    for (pid_t p : pids)
        EXPECT_EQ(killChild(p, 0), -1) << p;
    EXPECT_TRUE(log.contains("MULTI: No child service processes left!"));
}

TEST_F(Drives, AServiceHasOneChildAndGetsANewOneOnlyAfterItsChildEnded)
{
    FakeClock clock;
    VoRef<IVoMap> a = service("dev1", "svc1", "Photos");
    ASSERT_EQ(qbfsdrives__serviceAdded(&m_, a.get(), "T"), 0);
    pid_t first = m_.rec[0].pid;
    waitWindow(QBFS_CHILD_CLASS, first);
    /* Reported again while its child runs: no second child. */
    EXPECT_EQ(qbfsdrives__serviceAdded(&m_, a.get(), "T"), 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x8000u);
    /* Its child ended: the record is reaped, and the new child comes
     * after the back-off, on the letter set free. */
    killChild(first, SIGKILL);
    ASSERT_TRUE(dead(first));
    EXPECT_EQ(qbfsdrives__serviceAdded(&m_, a.get(), "T"), BRERR_AGAIN);
    EXPECT_EQ(m_.rec[0].pid, 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0u);
    clock.advance(QBFS_RESTART_FIRST_MS);
    EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 1);
    EXPECT_NE(m_.rec[0].pid, first);
    EXPECT_NE(m_.rec[0].pid, 0);
    EXPECT_EQ(m_.rec[0].letter, u'P');
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x8000u);
    ASSERT_EQ(qbfsdrives__stopAll(&m_), 0);
}

/* A child that dies is reaped at the parent's next turn (no zombie, its
 * letter free) and a new one is started for its view, at once after a
 * long life, after a back-off that doubles while the children keep dying
 * quickly; a view that went offline meanwhile gets none. */
TEST_F(Drives, AChildThatDiesIsReplacedWithABackOff)
{
    FakeClock clock;
    LogCapture log;
    VoRef<IVoMap> a = service("dev1", "svc1", "Photos");
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, nullptr, QBFS_JUST_SHARES, "T"), 0);
    ASSERT_EQ(qbfsdrives__serviceAdded(&m_, a.get(), "T"), 1);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x18000u);
    /* Dies quickly (well within QBFS_CHILD_STABLE_MS), again and again. */
    int64_t wait = QBFS_RESTART_FIRST_MS;
    for (int round = 0; round < 3; round++, wait *= 2) {
        SCOPED_TRACE(round);
        pid_t pid = m_.rec[1].pid;
        ASSERT_NE(pid, 0);
        killChild(pid, SIGKILL);
        ASSERT_TRUE(dead(pid));
        EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 0);
        EXPECT_EQ(killChild(pid, 0), -1) << "reaped";
        EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x8000u);
        clock.advance(wait - 1);
        EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 0);
        clock.advance(1);
        EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 1);
        EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x18000u);
        EXPECT_EQ(m_.rec[1].letter, u'Q');
        EXPECT_TRUE(sameService(m_.rec[1].service.get(), "svc1"));
    }
    EXPECT_TRUE(log.contains("ended; a new one in 4000 ms"));
    /* After a long life: at once, and the back-off starts over. */
    clock.advance(QBFS_CHILD_STABLE_MS);
    pid_t pid = m_.rec[1].pid;
    killChild(pid, SIGKILL);
    ASSERT_TRUE(dead(pid));
    EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 1);
    EXPECT_EQ(m_.rec[1].letter, u'Q');
    /* The shared folders' child is replaced the same way (it lived long,
     * then its successor did not). */
    for (int wait : {0, QBFS_RESTART_FIRST_MS}) {
        pid = m_.rec[0].pid;
        killChild(pid, SIGKILL);
        ASSERT_TRUE(dead(pid));
        EXPECT_EQ(qbfsdrives__tick(&m_, "T"), wait ? 0 : 1);
        clock.advance(wait);
        if (wait) {
            EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 1);
        }
        EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x18000u);
        EXPECT_EQ(m_.rec[0].service.get(), nullptr);
    }
    /* The service goes offline while its new child waits: none comes. */
    pid = m_.rec[1].pid;
    killChild(pid, SIGKILL);
    ASSERT_TRUE(dead(pid));
    EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 0);
    ASSERT_EQ(qbfsdrives__killChild(&m_, a.get()), 0);
    clock.advance(QBFS_RESTART_MAX_MS);
    EXPECT_EQ(qbfsdrives__tick(&m_, "T"), 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x8000u);
    /* Back online: its child starts at once. */
    EXPECT_GE(qbfsdrives__serviceAdded(&m_, a.get(), "T"), 0);
    EXPECT_EQ(qbfsdrives__letterMask(&m_), 0x18000u);
    ASSERT_EQ(qbfsdrives__stopAll(&m_), 0);
}

TEST_F(Drives, SpawnFailuresAndStubbornChildren)
{
    LogCapture log;
    EXPECT_EQ(qbfsdrives__spawnChild(&m_, nullptr, QBFS_JUST_SHARES, ""), BRERR_NOTAUTH);
    EXPECT_TRUE(log.contains("MULTI: No valtoken!"));
    QBFSMulti bad;
    qbfsdrives__initMulti(&bad, "/nonexistent/qbfs");
    EXPECT_EQ(qbfsdrives__spawnChild(&bad, nullptr, QBFS_JUST_SHARES, "T"), BRERR_FAULT);
    EXPECT_EQ(qbfsdrives__letterMask(&bad), 0u);

    /* A child that ignores the quit is killed once the wait runs out. */
    setenv("QBFS_FAKE", "stubborn", 1);
    m_.reapWaitMs = 300;
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, nullptr, QBFS_JUST_SHARES, "T"), 0);
    pid_t pid = m_.rec[0].pid;
    waitWindow(QBFS_CHILD_CLASS, pid);
    ASSERT_EQ(qbfsdrives__stopAll(&m_), 0);
    EXPECT_EQ(m_.rec[0].pid, 0);
    EXPECT_EQ(killChild(pid, 0), -1);

    /* A child that ended on its own is reaped at once. */
    setenv("QBFS_FAKE", "child", 1);
    ASSERT_EQ(qbfsdrives__spawnChild(&m_, nullptr, QBFS_JUST_SHARES, "T"), 0);
    pid = m_.rec[0].pid;
    waitWindow(QBFS_CHILD_CLASS, pid);
    killChild(pid, SIGKILL);
    m_.reapWaitMs = 100000;
    ASSERT_EQ(qbfsdrives__stopAll(&m_), 0);
    EXPECT_EQ(m_.rec[0].pid, 0);
}

TEST_F(Drives, ActingOptionsOnARunningInstance)
{
    /* No instance. */
    char *text = nullptr;
    size_t len = 0;
    FILE *err = open_memstream(&text, &len);
    EXPECT_EQ(qbfsdrives__queryDriveLetters(err), QBFS_NO_INSTANCE);
    EXPECT_EQ(qbfsdrives__shutdown(300, err), 0);
    fflush(err);
    EXPECT_STREQ(text, "qbfs: no drive program runs\n"); /* and nothing about a shutdown */
    fclose(err);
    free(text);
    text = nullptr;
    err = open_memstream(&text, &len);

    pid_t root = spawnInstance("root", "0x8000");
    EXPECT_EQ(qbfsdrives__queryDriveLetters(err), 0x8000u);
    fflush(err);
    EXPECT_STREQ(text, "Drive Letters: P\n");
    EXPECT_EQ(qbfsdrives__shutdown(QBFS_SHUTDOWN_DEADLINE_MS, err), 0);
    EXPECT_TRUE(gone(root));

    root = spawnInstance("root", "0");
    EXPECT_EQ(qbfsdrives__queryDriveLetters(err), 0u);
    fflush(err);
    EXPECT_STREQ(text, "Drive Letters: P\nDrive Letters: (none)\n");
    killChild(root, SIGKILL);
    EXPECT_TRUE(gone(root));

    /* One that does not end by the deadline: exit code 1, said. */
    root = spawnInstance("rootstubborn");
    EXPECT_EQ(qbfsdrives__shutdown(300, err), 1);
    fflush(err);
    EXPECT_NE(std::string(text).find("qbfs: the running drive program (process " +
                                     std::to_string(root) + ") did not end within 1 s\n"),
              std::string::npos)
        << text;
    fclose(err);
    free(text);
    EXPECT_EQ(killChild(root, 0), 0);
    killChild(root, SIGKILL);
    EXPECT_TRUE(gone(root));

    /* --killall: every root and child window is told to quit. */
    pid_t r2 = spawnInstance("root");
    pid_t c1 = spawnInstance("child");
    pid_t c2 = spawnInstance("child");
    EXPECT_EQ(qbfsdrives__killAll(), 0);
    EXPECT_TRUE(gone(r2));
    EXPECT_TRUE(gone(c1));
    EXPECT_TRUE(gone(c2));
    winmsg_hwnd h;
    EXPECT_EQ(winmsg__find(QBFS_CHILD_CLASS, 0, &h), BRERR_NOENT);
}

TEST(Firewall, ReportsTheMissingFirewallAndEndsWithZero)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    EXPECT_EQ(qbfsfirewall__fix(out), 0);
    fclose(out);
    std::string s(text, len);
    free(text);
    size_t n = 0, pos = 0;
    while ((pos = s.find("WindowsFirewallInitialize failed: 0x80040154\n", pos)) != std::string::npos) {
        n++;
        pos++;
    }
    EXPECT_EQ(n, 6u);
    EXPECT_NE(s.find("CoCreateInstance failed: 0x80040154\n"), std::string::npos);
}

} // namespace
