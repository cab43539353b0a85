/* The drive window's procedure, loop, timer and event sink, driven from
 * other threads through real window messages. */
#include "client/win32/qbfs/qbfswindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/vomap.h"
#include "tests/testutil.h"

namespace {

class DriveWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qbfsw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        rt_ = tmpl;
        setenv("XDG_RUNTIME_DIR", rt_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        std::string cmd = "rm -rf '" + rt_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string rt_;
};

struct Calls {
    std::atomic<int> reconnect{0}, open{0};
};

void onReconnect(void *ctx) { ((Calls *)ctx)->reconnect++; }
void onOpen(void *ctx) { ((Calls *)ctx)->open++; }

/* A send's time-out only a hang reaches. */
const int kAnswerMs = 60 * 1000;

bool waitFor(const std::atomic<int> &v, int want)
{
    return waitUntil([&] { return v.load() == want; });
}

TEST_F(DriveWindow, SingleDriveAnswersQueriesTrayTimerAndQuit)
{
    FakeClock clock;
    Calls calls;
    QBFSWindow w;
    w.onReconnect = onReconnect;
    w.onOpenDrive = onOpen;
    w.ctx = &calls;
    w.ownLetter = u'P';
    ASSERT_EQ(qbfswindow__create(&w, 1), 0);
    std::atomic<int> code{-1};
    std::thread loop([&] { code = qbfswindow__run(&w); });

    winmsg_hwnd root;
    ASSERT_EQ(winmsg__find(QBFS_ROOT_CLASS, getpid(), &root), 0);
    int64_t r = 0;
    ASSERT_EQ(winmsg__send(&root, QBFS_WM_QUERY_DRIVE_LETTERS, 0, 0, kAnswerMs, &r), 0);
    EXPECT_EQ(r, 0x8000);

    ASSERT_EQ(winmsg__post(&root, QBFS_WM_TRAY, 0, QBFS_WM_LBUTTONDBLCLK), 0);
    ASSERT_EQ(winmsg__post(&root, QBFS_WM_TRAY, 0, 0x201), 0);
    EXPECT_TRUE(waitFor(calls.open, 1));

    /* The reconnect timer fires once, by the tick clock. */
    ASSERT_EQ(winmsg__send(&root, 0x7777, 0, 0, kAnswerMs, &r), 0); /* loop is idle */
    qbfswindow__setTimer(&w, QBFS_RECONNECT_TIMER, 5000);
    ASSERT_EQ(winmsg__send(&root, 0x7777, 0, 0, kAnswerMs, &r), 0); /* picks the timer up */
    /* The loop looks at the timer before it takes each message: once a
     * message sent after the clock moved is answered, it has looked. */
    ASSERT_EQ(winmsg__send(&root, 0x7777, 0, 0, kAnswerMs, &r), 0);
    EXPECT_EQ(calls.reconnect.load(), 0);
    clock.advance(5000);
    EXPECT_TRUE(waitFor(calls.reconnect, 1));
    clock.advance(10000);
    ASSERT_EQ(winmsg__send(&root, 0x7777, 0, 0, kAnswerMs, &r), 0);
    ASSERT_EQ(winmsg__send(&root, 0x7777, 0, 0, kAnswerMs, &r), 0);
    EXPECT_EQ(calls.reconnect.load(), 1);
    /* Another process cannot fire the reconnect. */
    EXPECT_EQ(qbfswindow__proc(&w, QBFS_WM_TIMER, QBFS_RECONNECT_TIMER, 0, getpid() + 1), 0);
    EXPECT_EQ(calls.reconnect.load(), 1);

    ASSERT_EQ(winmsg__post(&root, QBFS_WM_QUIT, 0, 0), 0);
    loop.join();
    EXPECT_EQ(code.load(), 0);
    qbfswindow__destroy(&w);
    EXPECT_EQ(winmsg__find(QBFS_ROOT_CLASS, getpid(), &root), -3);
}

TEST_F(DriveWindow, ChildStatesUseTheChildClassAndAnswerNoLetters)
{
    QBFSWindow w;
    w.ownLetter = u'Q';
    ASSERT_EQ(qbfswindow__create(&w, 4), 0);
    winmsg_hwnd h;
    EXPECT_EQ(winmsg__find(QBFS_CHILD_CLASS, getpid(), &h), 0);
    EXPECT_EQ(winmsg__find(QBFS_ROOT_CLASS, getpid(), &h), -3);
    EXPECT_EQ(qbfswindow__proc(&w, QBFS_WM_QUERY_DRIVE_LETTERS, 0, 0, getpid()), 0);
    qbfswindow__destroy(&w);
}

TEST_F(DriveWindow, EventSinkHandsRecordsToTheWindowAndReleasesThem)
{
    LogCapture log;
    QBFSMulti multi;
    qbfsdrives__initMulti(&multi, "/nonexistent/qbfs");
    QBFSWindow w;
    w.multi = &multi;
    ASSERT_EQ(qbfswindow__create(&w, 2), 0);
    std::thread loop([&] { qbfswindow__run(&w); });
    winmsg_hwnd self;
    ASSERT_EQ(winmsg__handle(w.win, &self), 0);

    QBFSZeFSEventSink *sink = qbfswindow__eventSink();
    sink->setWindow(self);
    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 256, 256, nullptr), 0);
    rec->setString("deviceid", "d1", 0);
    rec->setString("serviceid", "s1", 0);
    rec->setString("screenname", "Alice", 0);

    /* A removal for a service without a child changes nothing; the record
     * is released all the same (one reference left: ours). */
    EXPECT_EQ(sink->notifyZeFSAppEvent(ZEFSAPP_EVENT_SERVICE_REMOVED, VOTYPE_IID_IVOMAP, rec.get()), 0);
    /* An addition without a token starts nothing. */
    EXPECT_EQ(sink->notifyZeFSAppEvent(ZEFSAPP_EVENT_SERVICE_ADDED, VOTYPE_IID_IVOMAP, rec.get()), 0);
    int64_t r;
    ASSERT_EQ(winmsg__send(&self, 0x7777, 0, 0, kAnswerMs, &r), 0); /* both handled */
    EXPECT_TRUE(log.contains("MULTI: Stopping child service [d1][s1] process..."));
    EXPECT_TRUE(log.contains("MULTI: No valtoken!"));
    /* Our count, probed by taking and giving back one reference. */
    EXPECT_EQ(rec->upref(), 2);
    EXPECT_EQ(rec->dnref(), 1);

    EXPECT_EQ(sink->notifyZeFSAppEvent(ZEFSAPP_EVENT_USER, VOTYPE_IID_IVOMAP, rec.get()), 0);
    EXPECT_EQ(sink->screenName(), "Alice");
    EXPECT_EQ(sink->notifyZeFSAppEvent(0x99, 0, nullptr), 0);
    EXPECT_TRUE(log.contains("Unhandled ZeFSApp Event: 0x99"));

    /* Another process's service event carries no usable address. */
    EXPECT_EQ(qbfswindow__proc(&w, QBFS_WM_SERVICE_EVENT, QBFS_SERVICE_REMOVED, 0x1234,
                               getpid() + 1), 0);

    /* The sink is never freed by its count and answers only the base id. */
    EXPECT_EQ(sink->dnref(), 0);
    EXPECT_EQ(sink->upref(), 1);
    void *p = nullptr;
    EXPECT_EQ(sink->getifc(VOTYPE_IID_IVOMAP, &p), BRERR_NOENT);
    VoRef<IVoObj> asked;
    ASSERT_EQ(asked.query(sink, VOTYPE_IID_IVOOBJ), 0);
    asked.reset();

    ASSERT_EQ(winmsg__post(&self, QBFS_WM_ENDSESSION, 0, 0), 0);
    loop.join();
    qbfswindow__destroy(&w);
}

} // namespace
