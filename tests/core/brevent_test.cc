#include "core/brevent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/brlog.h"
#include "core/brpollset.h"
#include "core/brthread.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* What callbacks saw, for the test to read. */
struct Seen {
    std::mutex mu;
    std::vector<int64_t> ticks;       /* timer passes */
    std::vector<unsigned> events;     /* socket reports */
    std::vector<brthread_s *> threads;
    std::atomic<int> destroyed{0};
    std::function<void(brevent_s *, unsigned)> hook;
};

int onEvent(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg)
{
    Seen *s = static_cast<Seen *>(evt->user);
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (type == BREVENT_TYPE_TIMER)
            s->ticks.push_back(*static_cast<int64_t *>(arg));
        else
            s->events.push_back(events);
        s->threads.push_back(brthread__self());
    }
    if (s->hook)
        s->hook(evt, events);
    return 0;
}

void onDestroy(void *user) { static_cast<Seen *>(user)->destroyed++; }

/* Runs fn on another thread and waits for it. */
void onOtherThread(const std::function<void()> &fn)
{
    std::thread t(fn);
    t.join();
}

/* A connected pair of local pipe sockets (Unix-domain underneath). */
struct Pair {
    brsocket_t a = BRSOCKET_INVALID, b = BRSOCKET_INVALID, srv = BRSOCKET_INVALID;
    Pair()
    {
        static int n;
        brsockaddr addr;
        memset(&addr, 0, sizeof addr);
        addr.family = BRSOCKADDR_PIPE;
        snprintf(addr.u.pipe, sizeof addr.u.pipe, "ev%d_%d", (int)getpid(), ++n);
        srv = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        EXPECT_EQ(brsocket_bind(srv, &addr, 64), 0);
        a = brsocket_socket(BRSOCKADDR_PIPE, BRSOCKET_STREAM, 0);
        EXPECT_EQ(brsocket_connect(a, &addr), 0);
        b = brsocket_accept(srv, nullptr, nullptr);
        EXPECT_NE(b, BRSOCKET_INVALID);
    }
    ~Pair()
    {
        for (brsocket_t s : {a, b, srv})
            if (s != BRSOCKET_INVALID)
                brsocket_close(s);
    }
};

class Runtime : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qbevXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir_;
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Runtime);

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(brem__new(&em, 8), 0); }
    void TearDown() override
    {
        if (em) {
            EXPECT_GE(brem__destroy(em), 0);
        }
    }
    brem_t *em = nullptr;
};

} // namespace

TEST_F(EventTest, TimersFromOtherThreadsFireOnTheOwnerAtTheirTicks)
{
    FakeClock clock(5000);
    Seen seen;
    brevent_s *evt = nullptr;
    onOtherThread([&] {
        ASSERT_EQ(brem__newEventEx(em, &evt, "tick", BREVENT_TYPE_TIMER, 0, 100, BRSOCKET_INVALID,
                                   onEvent, &seen, onDestroy), 0);
    });
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0); /* applied at 5000 */
    clock.advance(99);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    clock.advance(1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    clock.advance(100);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    ASSERT_EQ(seen.ticks, (std::vector<int64_t>{5100, 5200}));
    for (brthread_s *t : seen.threads)
        EXPECT_EQ(t, brthread__self());
    EXPECT_EQ(evt->fires, 2);

    /* A change from another thread: the next expiry keeps the old period,
     * later ones use the new one. */
    onOtherThread([&] { EXPECT_EQ(brem__updateEvent(evt, 0, 30), 0); });
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0); /* applied at 5200 */
    clock.advance(100);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    clock.advance(30);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    EXPECT_EQ(seen.ticks, (std::vector<int64_t>{5100, 5200, 5300, 5330}));

    /* Removal from another thread is carried out, with its destroy
     * callback, by the owner's next pass. */
    onOtherThread([&] { EXPECT_EQ(brem__removeEvent(evt, 0), 0); });
    EXPECT_EQ(seen.destroyed, 0);
    clock.advance(1000);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(seen.ticks.size(), 4u);
    EXPECT_EQ(brem__removeEvent(evt, 0), BRERR_NOENT);
    brevent__dnref(evt);
}

TEST_F(EventTest, WaitLimitFollowsTheNextTimer)
{
    /* A 30 ms timer ends a pass that has no limit: once the owner sleeps in
     * the pass, the clock moves to the timer's due time. */
    FakeClock clock;
    int64_t t0 = brtime__getTicks();
    Seen seen;
    ASSERT_EQ(brem__newEvent(em, nullptr, "t", BREVENT_TYPE_TIMER, 0, 30, BRSOCKET_INVALID,
                             onEvent, &seen), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0); /* due at t0 + 30 from here */
    int owner = currentTid();
    std::atomic<int> fired{0};
    std::atomic<bool> hung{false};
    std::thread mover([&] {
        waitAsleep(owner);
        clock.advance(30);
        /* A pass that waited without limit never comes back: wake it, and
         * the test fails below. */
        if (!waitUntil([&] { return fired.load() != 0; })) {
            hung = true;
            brem__wake(em);
        }
    });
    while (fired == 0 && !hung)
        fired = brem__dispatch(em, nullptr, -1);
    mover.join();
    EXPECT_FALSE(hung.load()) << "the pass without limit did not end at the timer";
    EXPECT_EQ(fired.load(), 1);
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.ticks.size(), 1u);
    EXPECT_EQ(seen.ticks[0], t0 + 30);
}

TEST_F(EventTest, PeriodZeroFiresOncePerPassOnAFrozenClock)
{
    FakeClock clock;
    Seen seen;
    ASSERT_EQ(brem__newEvent(em, nullptr, "zero", BREVENT_TYPE_TIMER, 0, 0, BRSOCKET_INVALID,
                             onEvent, &seen), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    EXPECT_EQ(seen.ticks.size(), 2u);
}

TEST_F(EventTest, ChecksPoolAndDoubleRemoval)
{
    Seen seen;
    EXPECT_EQ(brem__newEvent(em, nullptr, "x", 4, 0, 0, BRSOCKET_INVALID, onEvent, &seen), BRERR_INVAL);
    EXPECT_EQ(brem__newEvent(em, nullptr, "x", BREVENT_TYPE_TIMER, 0, -1, BRSOCKET_INVALID,
                             onEvent, &seen), BRERR_INVAL);
    EXPECT_EQ(brem__newEvent(em, nullptr, "x", BREVENT_TYPE_SOCKET, BREVENT_READ, 10,
                             BRSOCKET_INVALID, onEvent, &seen), BRERR_INVAL);
    EXPECT_EQ(brem__newEvent(em, nullptr, "x", BREVENT_TYPE_SOCKET, BREVENT_TIME, -1,
                             BRSOCKET_INVALID, onEvent, &seen), BRERR_INVAL);
    EXPECT_EQ(brem__newEvent(em, nullptr, "x", BREVENT_TYPE_SOCKET, BREVENT_READ, -1,
                             BRSOCKET_INVALID, onEvent, &seen), BRERR_INVAL);

    for (int i = 0; i < 8; i++)
        ASSERT_EQ(brem__newEvent(em, nullptr, "fill", BREVENT_TYPE_TIMER, 0, 1000,
                                 BRSOCKET_INVALID, onEvent, &seen), 0);
    LogCapture log;
    EXPECT_EQ(brem__newEvent(em, nullptr, "over", BREVENT_TYPE_TIMER, 0, 10, BRSOCKET_INVALID,
                             onEvent, &seen), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("No room to creating event [over]"));
    EXPECT_TRUE(log.contains("[  0][fill] 1 0x2004 1000"));
    EXPECT_TRUE(log.contains("[  7][fill]"));
    EXPECT_TRUE(log.contains("PENDADD LIST"));
}

TEST_F(EventTest, RemovingAPendingAddCallsDestroyAtOnce)
{
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEventEx(em, &evt, "p", BREVENT_TYPE_TIMER, 0, 0, BRSOCKET_INVALID, onEvent,
                               &seen, onDestroy), 0);
    std::thread::id in;
    std::thread t([&] {
        EXPECT_EQ(brem__removeEvent(evt, 0), 0);
        EXPECT_EQ(seen.destroyed, 1); /* in this thread, before returning */
    });
    t.join();
    EXPECT_EQ(brem__removeEvent(evt, 0), BRERR_NOENT);
    brevent__dnref(evt);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_TRUE(seen.ticks.empty());
    EXPECT_EQ(seen.destroyed, 1);
}

/* An update scheduled from another thread and then a removal, both before
 * the owner's pass: the event must still be removed, not left firing on
 * data its creator has released. */
TEST_F(EventTest, RemovingAnActiveEventWithAPendingUpdateRemovesIt)
{
    FakeClock clock;
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEventEx(em, &evt, "upd", BREVENT_TYPE_TIMER, 0, 50, BRSOCKET_INVALID,
                               onEvent, &seen, onDestroy), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    onOtherThread([&] {
        EXPECT_EQ(brem__updateEvent(evt, 0, 10), 0);
        EXPECT_EQ(brem__removeEvent(evt, 0), 0);
    });
    clock.advance(100);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_EQ(seen.destroyed, 1);
    clock.advance(100);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_TRUE(seen.ticks.empty());
    brevent__dnref(evt);
}

TEST_F(EventTest, SocketEventsReadWriteAndHangUp)
{
    Pair p;
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEvent(em, &evt, "sock", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p.b,
                             onEvent, &seen), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_EQ(brpollset__count(em), 1);

    ASSERT_EQ(brsocket_send(p.a, "x", 1, 0), 1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 2000), 1);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0], (unsigned)BREVENT_READ);
    char c;
    ASSERT_EQ(brsocket_recv(p.b, &c, 1, 0), 1);

    /* Interest 0 takes the socket out of the poll; write interest puts it
     * back. Both apply at once on the owner thread. */
    EXPECT_EQ(brem__updateEvent(evt, 0, -1), 0);
    EXPECT_EQ(brpollset__count(em), 0);
    EXPECT_EQ(brem__updateEvent(evt, BREVENT_WRITE, -1), 0);
    EXPECT_EQ(brpollset__count(em), 1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 2000), 1);
    EXPECT_EQ(seen.events.back(), (unsigned)BREVENT_WRITE);

    /* Back to read interest: the peer hanging up is reported with HUP. */
    EXPECT_EQ(brem__updateEvent(evt, BREVENT_READ, -1), 0);
    brsocket_close(p.a);
    p.a = BRSOCKET_INVALID;
    EXPECT_EQ(brem__dispatch(em, nullptr, 2000), 1);
    EXPECT_TRUE(seen.events.back() & BREVENT_HUP) << std::hex << seen.events.back();

    EXPECT_EQ(brem__removeEvent(evt, 0), 0);
    EXPECT_EQ(brpollset__count(em), 0);
    brevent__dnref(evt);
}

TEST_F(EventTest, SocketEventWithTimeoutIsRearmedByEachCallback)
{
    FakeClock clock(1000);
    Pair p;
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEvent(em, &evt, "to", BREVENT_TYPE_SOCKET, BREVENT_READ | BREVENT_TIME, 500,
                             p.b, onEvent, &seen), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    clock.advance(400);
    ASSERT_EQ(brsocket_send(p.a, "x", 1, 0), 1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 2000), 1); /* read at 1400: due 1900 */
    char c;
    ASSERT_EQ(brsocket_recv(p.b, &c, 1, 0), 1);
    clock.advance(499);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    clock.advance(1);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 1);
    ASSERT_EQ(seen.ticks.size(), 1u);
    EXPECT_EQ(seen.ticks[0], 1900);
    EXPECT_EQ(brem__removeEvent(evt, 0), 0);
    brevent__dnref(evt);
}

TEST_F(EventTest, RemovalInsideACallbackAndReuseBeforeCompaction)
{
    /* Two records only: two socket events fill the poll set. */
    brem_t *small;
    ASSERT_EQ(brem__new(&small, 2), 0);
    Pair p1, p2, p3;
    Seen s1, s2, s3;
    brevent_s *e1, *e2, *e3;
    ASSERT_EQ(brem__newEvent(small, &e1, "one", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p1.b,
                             onEvent, &s1), 0);
    ASSERT_EQ(brem__newEvent(small, &e2, "two", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p2.b,
                             onEvent, &s2), 0);
    EXPECT_EQ(brem__dispatch(small, nullptr, 0), 0);
    EXPECT_EQ(brpollset__count(small), 2);

    /* A removal scheduled from another thread leaves a marked entry at the
     * end of the pass; the freed record is reused at once by a new socket
     * event, whose entry must still find room in the full array. */
    onOtherThread([&] { EXPECT_EQ(brem__removeEvent(e2, 0), 0); });
    EXPECT_EQ(brem__dispatch(small, nullptr, 0), 0);
    brevent__dnref(e2);
    ASSERT_EQ(brem__newEvent(small, &e3, "three", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p3.b,
                             onEvent, &s3), 0);
    ASSERT_EQ(brsocket_send(p3.a, "y", 1, 0), 1);
    EXPECT_EQ(brem__dispatch(small, nullptr, 2000), 1);
    EXPECT_EQ(s3.events.size(), 1u);
    EXPECT_EQ(brpollset__count(small), 2);
    EXPECT_TRUE(s2.events.empty());

    /* The first callback removes the other event: both are ready, only the
     * first is reported, and the entry is gone after the pass. */
    s1.hook = [&](brevent_s *, unsigned) { EXPECT_EQ(brem__removeEvent(e3, 0), 0); };
    ASSERT_EQ(brsocket_send(p1.a, "x", 1, 0), 1);
    EXPECT_EQ(brem__dispatch(small, nullptr, 2000), 1);
    EXPECT_EQ(s1.events.size(), 1u);
    EXPECT_EQ(s3.events.size(), 1u);
    EXPECT_EQ(brpollset__count(small), 1);
    s1.hook = nullptr;
    brevent__dnref(e3);
    EXPECT_EQ(brem__removeEvent(e1, 0), 0);
    brevent__dnref(e1);
    EXPECT_EQ(brem__destroy(small), 0);
}

TEST_F(EventTest, InvalidSocketIsDroppedWithoutCallback)
{
    Pair p;
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEvent(em, &evt, "gone", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p.b,
                             onEvent, &seen), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    /* The descriptor vanishes behind the manager's back. */
    int fd = p.b->fd;
    p.b->fd = -1;
    close(fd);
    EXPECT_EQ(brem__dispatch(em, nullptr, 2000), 0);
    EXPECT_EQ(brpollset__count(em), 0);
    EXPECT_TRUE(seen.events.empty());
    EXPECT_EQ(brem__removeEvent(evt, 0), 0);
    brevent__dnref(evt);
}

namespace {

/* The owner runs on its own thread: it creates the manager and runs it. */
struct OwnerThread {
    brem_t *em = nullptr;
    std::atomic<int> result{-999};
    std::atomic<bool> ready{false};
    std::thread t;
    explicit OwnerThread(bool run = true)
    {
        t = std::thread([this, run] {
            EXPECT_EQ(brem__new(&em, 8), 0);
            ready = true;
            if (run)
                result = brem__run(em);
        });
        while (!ready)
            std::this_thread::yield();
    }
    void join()
    {
        if (t.joinable())
            t.join();
    }
    ~OwnerThread() { join(); }
};

bool waitFor(const std::function<bool()> &cond, int ms = kTestHangMs)
{
    for (int i = 0; i < ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

} // namespace

TEST(EventOwner, QuitFromAnotherThreadReturnsItsValue)
{
    OwnerThread o;
    EXPECT_EQ(brem__quit(o.em, 7), 0);
    o.join();
    EXPECT_EQ(o.result, 7);
    EXPECT_EQ(brem__destroy(o.em), 0);
}

TEST(EventOwner, WaitingRemovalReturnsAfterTheOwnerClosedTheSocket)
{
    Pair p;
    OwnerThread o;
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEventEx(o.em, &evt, "rm", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, p.b,
                               onEvent, &seen, onDestroy), 0);
    /* Once applied, data is reported on the owner thread. */
    ASSERT_EQ(brsocket_send(p.a, "x", 1, 0), 1);
    ASSERT_TRUE(waitFor([&] { std::lock_guard<std::mutex> g(seen.mu); return !seen.events.empty(); }));
    EXPECT_NE(seen.threads[0], brthread__self());

    EXPECT_EQ(brem__removeEvent(evt, BREVENT_REMOVE_CLOSE | BREVENT_REMOVE_WAIT), 0);
    /* Returned only after the owner took it out and closed the socket: the
     * peer sees the close, and the destroy callback has run. */
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(evt->handle, BRSOCKET_INVALID);
    p.b = BRSOCKET_INVALID;
    char c;
    int rc;
    while ((rc = brsocket_recv(p.a, &c, 1, 0)) > 0) {
    }
    EXPECT_EQ(rc, -10);
    brevent__dnref(evt);
    brem__quit(o.em, 0);
    o.join();
    EXPECT_EQ(brem__destroy(o.em), 0);
}

TEST(EventOwner, WaitingRemovalIsReleasedOnceDispatchingStopped)
{
    /* Quit: the owner has stopped; a waiting removal must not hang, and the
     * destroy callback still runs (from brem__destroy). */
    FakeClock clock;
    brem_t *em;
    ASSERT_EQ(brem__new(&em, 4), 0);
    Seen seen;
    brevent_s *evt;
    ASSERT_EQ(brem__newEventEx(em, &evt, "late", BREVENT_TYPE_TIMER, 0, 1000, BRSOCKET_INVALID,
                               onEvent, &seen, onDestroy), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    EXPECT_EQ(brem__quit(em, 3), 0);
    EXPECT_EQ(brem__run(em), 3);
    std::atomic<bool> back{false};
    std::thread t([&] {
        EXPECT_EQ(brem__removeEvent(evt, BREVENT_REMOVE_WAIT), 0);
        back = true;
    });
    EXPECT_TRUE(waitFor([&] { return back.load(); }));
    if (!back)
        brem__destroy(em); /* lets the thread go before failing */
    t.join();
    brevent__dnref(evt);
    EXPECT_EQ(seen.destroyed, 0);
    if (back) {
        EXPECT_EQ(brem__destroy(em), 0);
    }
    EXPECT_EQ(seen.destroyed, 1);

    /* Destroy: a remover blocked on a manager nobody dispatches is let go. */
    ASSERT_EQ(brem__new(&em, 4), 0);
    Seen seen2;
    ASSERT_EQ(brem__newEventEx(em, &evt, "late2", BREVENT_TYPE_TIMER, 0, 1000, BRSOCKET_INVALID,
                               onEvent, &seen2, onDestroy), 0);
    EXPECT_EQ(brem__dispatch(em, nullptr, 0), 0);
    brevent__dnref(evt); /* the trees keep it */
    std::atomic<int> phase{0};
    LogCapture log;
    std::atomic<int> removerTid{0};
    std::thread t2([&] {
        removerTid = currentTid();
        phase = 1;
        EXPECT_EQ(brem__removeEvent(evt, BREVENT_REMOVE_WAIT), 0);
        phase = 2;
    });
    /* Logged under the lock just before the remover blocks. */
    ASSERT_TRUE(waitFor([&] { return log.contains("Scheduling removal of event"); }));
    EXPECT_TRUE(waitAsleep(removerTid, [&] { return phase.load() == 2; }));
    EXPECT_EQ(phase.load(), 1);
    EXPECT_EQ(brem__destroy(em), 0);
    t2.join();
    EXPECT_EQ(phase.load(), 2);
    EXPECT_EQ(seen2.destroyed, 1);
}

TEST(EventOwner, WakeEndsAWaitWithoutLimit)
{
    brem_t *em;
    ASSERT_EQ(brem__newWithLowHandler(&em, 4, "generic"), 0);
    int owner = currentTid();
    std::thread t([&] {
        waitAsleep(owner);
        brem__wake(em);
    });
    EXPECT_EQ(brem__dispatch(em, nullptr, -1), 0);
    t.join();
    EXPECT_EQ(brem__signalMessage(), BRERR_UNSUPPORTED);
    EXPECT_EQ(brem__destroy(em), 0);
}
