/* Window messages across real processes: this test program re-runs itself
 * as the peer (WINMSG_CHILD in the environment) before gtest starts. */
#include "platform/winmsg.h"
#include "core/voobj.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

extern char **environ;

namespace {

enum {
    MSG_ADD = 1,
    MSG_COUNT_POST = 2,
    MSG_GET_COUNT = 3,
    MSG_SLOW = 4,
    MSG_TEXT = 5,         /* answered 42 with wparam bytes of text (textOf) */
    MSG_LAST_REPLY = 6,   /* what the peer's last winmsg__replyText answered */
    MSG_QUIT = 0x464
};

/* Timeout of a send that must be answered: only a hung peer reaches it. */
const int kAnswerMs = 60 * 1000;

int g_posted = 0;
int g_lastReply = 1; /* no text answer yet */

/* The text of MSG_TEXT: `n` bytes that show a cut or a shift. */
std::string textOf(size_t n)
{
    std::string t(n, 0);
    for (size_t i = 0; i < n; i++)
        t[i] = (char)('a' + (i * 7 + i / 26) % 26);
    return t;
}

int64_t childProc(winmsg_window_s *win, uint32_t id, uint64_t w, int64_t l, void *)
{
    switch (id) {
    case MSG_ADD:
        return (int64_t)w + l;
    case MSG_COUNT_POST:
        g_posted++;
        return 0;
    case MSG_GET_COUNT:
        return g_posted;
    case MSG_LAST_REPLY:
        return g_lastReply;
    case MSG_SLOW: {
        /* Answers only once the test has seen the send give up. */
        std::string go = std::string(getenv("XDG_RUNTIME_DIR")) + "/slow-go";
        waitUntil([&] { return access(go.c_str(), F_OK) == 0; });
        return 7;
    }
    case MSG_QUIT:
        winmsg__postQuit(win, 0);
        return 0;
    }
    return -1;
}

/* The peer: registers WINMSG_CLASS, serves until quit; "die" leaves its
 * entry behind by ending without clean-up. */
__attribute__((constructor)) void childMain()
{
    const char *mode = getenv("WINMSG_CHILD");
    if (!mode)
        return;
    const char *uid = getenv("WINMSG_PEER_UID");
    if (uid)
        winmsg__setPeerUidForTest((uid_t)atol(uid));
    winmsg_window_s *win = nullptr;
    if (winmsg__create(&win, getenv("WINMSG_CLASS"), childProc, nullptr) != 0)
        _exit(3);
    if (!strcmp(mode, "die"))
        _exit(0);
    winmsg_msg m;
    int rc;
    while ((rc = winmsg__getMessage(win, &m, kAnswerMs)) == 1) {
        if (m.id != MSG_TEXT) {
            winmsg__dispatch(win, &m);
            continue;
        }
        std::string text = textOf((size_t)m.wparam);
        g_lastReply = winmsg__replyText(&m, 42, text.data(), text.size());
        if (g_lastReply == BRERR_NOSPACE)
            winmsg__reply(&m, BRERR_NOSPACE); /* the message was kept for this */
    }
    winmsg__destroy(win);
    _exit(rc == 0 ? 0 : 4);
}

/* Destroyed on every path, so the class is free for the next test. */
using Window = TestHandle<winmsg_window_s, winmsg__destroy>;

class WinMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qbwm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        rt_ = tmpl;
        setenv("XDG_RUNTIME_DIR", rt_.c_str(), 1);
        cls_ = "WinmsgTest" + std::to_string(getpid());
    }
    void TearDown() override
    {
        for (pid_t p : kids_) {
            killChild(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        winmsg__setPeerUidForTest((uid_t)-1);
        std::string cmd = "rm -rf '" + rt_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("XDG_RUNTIME_DIR");
    }

    pid_t spawnPeer(const char *mode, const char *peer_uid = nullptr)
    {
        std::string e1 = std::string("WINMSG_CHILD=") + mode;
        std::string e2 = "WINMSG_CLASS=" + cls_;
        std::string e3 = "XDG_RUNTIME_DIR=" + rt_;
        std::string e4 = std::string("WINMSG_PEER_UID=") + (peer_uid ? peer_uid : "");
        std::string e5 = "ASAN_OPTIONS=detect_leaks=0";
        char *envp[] = {e1.data(), e2.data(), e3.data(), e5.data(), peer_uid ? e4.data() : nullptr,
                        nullptr};
        char arg0[] = "winmsg-peer";
        char *argv[] = {arg0, nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
        kids_.push_back(pid);
        return pid;
    }

    /* Waits for the peer's window to appear. */
    winmsg_hwnd waitWindow(pid_t pid)
    {
        winmsg_hwnd h{};
        if (!waitUntil([&] { return winmsg__find(cls_.c_str(), pid, &h) == 0; }))
            ADD_FAILURE() << "peer window never appeared";
        return h;
    }

    int reap(pid_t pid)
    {
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        kids_.erase(std::remove(kids_.begin(), kids_.end(), pid), kids_.end());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string rt_, cls_;
    std::vector<pid_t> kids_;
};

TEST_F(WinMsg, PostSendAndQuitAcrossProcesses)
{
    pid_t pid = spawnPeer("serve");
    winmsg_hwnd h = waitWindow(pid);
    EXPECT_EQ(h.pid, pid);
    EXPECT_STREQ(h.cls, cls_.c_str());

    int64_t r = 0;
    ASSERT_EQ(winmsg__send(&h, MSG_ADD, 40, 2, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 42);
    ASSERT_EQ(winmsg__send(&h, MSG_ADD, 1, -(1LL << 40), kAnswerMs, &r), 0);
    EXPECT_EQ(r, 1 - (1LL << 40));
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(winmsg__post(&h, MSG_COUNT_POST, 0, 0), 0);
    ASSERT_EQ(winmsg__send(&h, MSG_GET_COUNT, 0, 0, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 5);

    ASSERT_EQ(winmsg__post(&h, MSG_QUIT, 0, 0), 0);
    EXPECT_EQ(reap(pid), 0);
    /* The peer removed its entry; the window is gone for every caller. */
    EXPECT_EQ(winmsg__find(cls_.c_str(), pid, &h), BRERR_NOENT);
    EXPECT_EQ(winmsg__post(&h, MSG_COUNT_POST, 0, 0), BRERR_NOENT);
    EXPECT_EQ(winmsg__send(&h, MSG_ADD, 0, 0, 100, &r), BRERR_NOENT);
}

/* A text answer reaches the sender whole, up to its cap; one that does not
 * fit is refused on the side that finds it too long, never cut. */
TEST_F(WinMsg, TextAnswersArriveWholeOrAreRefused)
{
    pid_t pid = spawnPeer("serve");
    winmsg_hwnd h = waitWindow(pid);
    struct {
        size_t length;  /* of the peer's text */
        size_t room;    /* the sender's buffer */
        int rc;         /* of winmsg__sendText */
        int64_t result; /* the answer's */
        int replied;    /* the peer's winmsg__replyText */
    } cases[] = {
        {0, 16, 0, 42, 0},
        {1, 16, 0, 42, 0},
        {300, 301, 0, 42, 0},
        {WINMSG_TEXT_MAX, WINMSG_TEXT_MAX + 1, 0, 42, 0},
        {WINMSG_TEXT_MAX + 1, WINMSG_TEXT_MAX + 2, 0, BRERR_NOSPACE, BRERR_NOSPACE},
        {300, 300, BRERR_NOSPACE, -1, 0}, /* no room for the terminator */
    };
    std::vector<char> buf(WINMSG_TEXT_MAX + 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        memset(buf.data(), 'Z', buf.size());
        int64_t r = -1;
        int rc = winmsg__sendText(&h, MSG_TEXT, c.length, 0, kAnswerMs, &r, buf.data(), c.room);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(std::string(buf.data()), rc == 0 && c.result == 42 ? textOf(c.length) : "");
        ASSERT_EQ(winmsg__send(&h, MSG_LAST_REPLY, 0, 0, kAnswerMs, &r), 0);
        EXPECT_EQ(r, c.replied);
    }
    /* A plain send to the same window takes the result alone, and the
     * next message is read from a clean start. */
    int64_t r = 0;
    ASSERT_EQ(winmsg__send(&h, MSG_TEXT, 50, 0, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 42);
    ASSERT_EQ(winmsg__send(&h, MSG_ADD, 2, 3, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 5);
    /* A window that answers without text gives an empty one. */
    char small[4] = "xyz";
    ASSERT_EQ(winmsg__sendText(&h, MSG_ADD, 4, 5, kAnswerMs, &r, small, sizeof small), 0);
    EXPECT_EQ(r, 9);
    EXPECT_STREQ(small, "");
    ASSERT_EQ(winmsg__post(&h, MSG_QUIT, 0, 0), 0);
    EXPECT_EQ(reap(pid), 0);
}

TEST_F(WinMsg, SendTimesOutAndThePeerGoesOn)
{
    pid_t pid = spawnPeer("serve");
    winmsg_hwnd h = waitWindow(pid);
    int64_t r = -99;
    EXPECT_EQ(winmsg__send(&h, MSG_SLOW, 0, 0, 100, &r), BRERR_AGAIN);
    EXPECT_EQ(r, -99);
    FILE *go = fopen((rt_ + "/slow-go").c_str(), "w");
    ASSERT_NE(go, nullptr);
    fclose(go);
    /* The late answer goes nowhere; the next send is served normally. */
    ASSERT_EQ(winmsg__send(&h, MSG_ADD, 2, 3, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 5);
    ASSERT_EQ(winmsg__post(&h, MSG_QUIT, 0, 0), 0);
    EXPECT_EQ(reap(pid), 0);
}

TEST_F(WinMsg, FindsWindowsByClassAndProcess)
{
    pid_t a = spawnPeer("serve");
    pid_t b = spawnPeer("serve");
    waitWindow(a);
    waitWindow(b);
    winmsg_hwnd all[4];
    ASSERT_EQ(winmsg__findAll(cls_.c_str(), all, 4), 2);
    EXPECT_LT(all[0].pid, all[1].pid);
    EXPECT_TRUE((all[0].pid == a && all[1].pid == b) || (all[0].pid == b && all[1].pid == a));
    winmsg_hwnd first;
    ASSERT_EQ(winmsg__find(cls_.c_str(), 0, &first), 0);
    EXPECT_EQ(first.pid, std::min(a, b));
    EXPECT_EQ(winmsg__find((cls_ + "X").c_str(), 0, &first), BRERR_NOENT);
    EXPECT_EQ(winmsg__find(cls_.c_str(), 1, &first), BRERR_NOENT);
    for (pid_t p : {a, b}) {
        winmsg_hwnd h{};
        ASSERT_EQ(winmsg__find(cls_.c_str(), p, &h), 0);
        ASSERT_EQ(winmsg__post(&h, MSG_QUIT, 0, 0), 0);
        EXPECT_EQ(reap(p), 0);
    }
    EXPECT_EQ(winmsg__findAll(cls_.c_str(), all, 4), 0);
}

TEST_F(WinMsg, DeadProcessEntryIsRemoved)
{
    pid_t pid = spawnPeer("die");
    EXPECT_EQ(reap(pid), 0);
    std::string path = rt_ + "/Quillbox/windows/" + cls_ + "." + std::to_string(pid);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the dead peer left its entry";
    winmsg_hwnd h{};
    EXPECT_EQ(winmsg__find(cls_.c_str(), 0, &h), BRERR_NOENT);
    EXPECT_NE(lstat(path.c_str(), &st), 0);

    /* A post to a dead process's leftover entry also clears it. */
    pid = spawnPeer("die");
    EXPECT_EQ(reap(pid), 0);
    path = rt_ + "/Quillbox/windows/" + cls_ + "." + std::to_string(pid);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    snprintf(h.cls, sizeof h.cls, "%s", cls_.c_str());
    h.pid = pid;
    EXPECT_EQ(winmsg__post(&h, MSG_COUNT_POST, 0, 0), BRERR_NOENT);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

/* A live process's window between bind and listen refuses connections
 * too: a search must leave its entry alone. */
TEST_F(WinMsg, LiveOwnersEntryNotYetListeningIsKept)
{
    winmsg_hwnd h{};
    EXPECT_EQ(winmsg__find(cls_.c_str(), 0, &h), BRERR_NOENT); /* makes the folder */
    std::string path = rt_ + "/Quillbox/windows/" + cls_ + "." + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
    EXPECT_EQ(winmsg__find(cls_.c_str(), getpid(), &h), BRERR_NOENT);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a live owner's entry was removed";
    close(fd);
    unlink(path.c_str());
}

TEST_F(WinMsg, PeersOfAnotherUserAreRefused)
{
    /* The peer takes only messages of "another" user: ours are dropped. */
    std::string other = std::to_string(getuid() + 1);
    pid_t pid = spawnPeer("serve", other.c_str());
    winmsg_hwnd h = waitWindow(pid);
    /* The peer drops the connection unread: the post may still have been
     * written, or may see the connection already closed. */
    int posted = winmsg__post(&h, MSG_COUNT_POST, 0, 0);
    EXPECT_TRUE(posted == 0 || posted == -35) << posted;
    int64_t r = 0;
    EXPECT_EQ(winmsg__send(&h, MSG_GET_COUNT, 0, 0, 2000, &r), BRERR_CONNRESET);
    /* And a listener of another user is not trusted by a sender. */
    winmsg__setPeerUidForTest(getuid() + 1);
    EXPECT_EQ(winmsg__post(&h, MSG_COUNT_POST, 0, 0), BRERR_NOTAUTH);
    winmsg__setPeerUidForTest((uid_t)-1);
    killChild(pid, SIGTERM);
    reap(pid);
}

TEST_F(WinMsg, FolderIsPrivateAndNamesAreChecked)
{
    Window win;
    ASSERT_EQ(winmsg__create(win.out(), cls_.c_str(), nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat((rt_ + "/Quillbox/windows").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Window again;
    EXPECT_EQ(winmsg__create(again.out(), cls_.c_str(), nullptr, nullptr), BRERR_EXISTS);
    for (const char *bad : {"", "a/b", "a.b",
                            "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_EQ(winmsg__create(again.out(), bad, nullptr, nullptr), BRERR_INVAL) << bad;
    win.reset();

    /* A folder opened to others is not used. */
    ASSERT_EQ(chmod((rt_ + "/Quillbox/windows").c_str(), 0755), 0);
    EXPECT_EQ(winmsg__create(win.out(), cls_.c_str(), nullptr, nullptr), BRERR_IO);
    winmsg_hwnd h;
    EXPECT_EQ(winmsg__find(cls_.c_str(), 0, &h), BRERR_IO);
}

TEST_F(WinMsg, OwnLoopTakesQuitFromAnotherThreadAndTimesOut)
{
    Window win;
    ASSERT_EQ(winmsg__create(win.out(), cls_.c_str(), nullptr, nullptr), 0);
    winmsg_msg m;
    EXPECT_EQ(winmsg__getMessage(win, &m, 20), BRERR_AGAIN);
    winmsg_hwnd self;
    ASSERT_EQ(winmsg__handle(win, &self), 0);
    std::thread t([&] {
        EXPECT_EQ(winmsg__post(&self, 9, 8, 7), 0);
        winmsg__postQuit(win, 5);
    });
    t.join();
    ASSERT_EQ(winmsg__getMessage(win, &m, 2000), 1);
    EXPECT_EQ(m.id, 9u);
    EXPECT_EQ(m.wparam, 8u);
    EXPECT_EQ(m.lparam, 7);
    EXPECT_EQ(m.reply_fd, -1);
    EXPECT_EQ(m.sender, getpid());
    ASSERT_EQ(winmsg__getMessage(win, &m, 2000), 0);
    EXPECT_EQ(m.wparam, 5u);
}

/* Connects a peer that never says anything to the window at `path`. */
int connectSilent(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), std::min(path.size() + 1, sizeof sa.sun_path - 1));
    if (fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* The peers' connections, closed on every path. */
struct PeerFds {
    std::vector<int> fds;
    ~PeerFds()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

/* True while the window has not closed the peer's connection. */
bool stillConnected(int fd)
{
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

/* Silent and slow peers are read without blocking: a valid message that
 * comes after them is delivered while they are all still connected, that is
 * before any of their deadlines was waited out; with more of them than the
 * window reads at once, the oldest are let go. */
TEST_F(WinMsg, SilentPeersNeverHoldTheLoop)
{
    struct Case {
        int silent;     /* peers that connect and say nothing */
        int dropped;    /* of them, the oldest the window lets go */
    };
    for (Case c : {Case{12, 0}, Case{WINMSG_PEERS_MAX + 8, 8}}) {
        SCOPED_TRACE(c.silent);
        Window win;
        ASSERT_EQ(winmsg__create(win.out(), cls_.c_str(), nullptr, nullptr), 0);
        winmsg_hwnd self;
        ASSERT_EQ(winmsg__handle(win, &self), 0);
        std::string path = rt_ + "/Quillbox/windows/" + cls_ + "." + std::to_string(getpid());
        PeerFds peers;
        for (int i = 0; i < c.silent; i++) {
            int fd = connectSilent(path);
            ASSERT_GE(fd, 0);
            peers.fds.push_back(fd);
            /* Every other one starts a message and stops. */
            if (i % 2) {
                ASSERT_EQ(send(fd, "QBW", 3, MSG_NOSIGNAL), 3);
            }
        }
        ASSERT_EQ(winmsg__post(&self, 9, 8, 7), 0);
        winmsg_msg m;
        ASSERT_EQ(winmsg__getMessage(win, &m, kAnswerMs), 1);
        EXPECT_EQ(m.id, 9u);
        EXPECT_EQ(m.lparam, 7);
        for (int i = 0; i < c.silent; i++)
            EXPECT_EQ(stillConnected(peers.fds[(size_t)i]), i >= c.dropped) << "peer " << i;
        /* A quit is not held up by them either. */
        winmsg__postQuit(win, 3);
        ASSERT_EQ(winmsg__getMessage(win, &m, kAnswerMs), 0);
        EXPECT_EQ(m.wparam, 3u);
        EXPECT_TRUE(stillConnected(peers.fds.back()));
    }
}

} // namespace
