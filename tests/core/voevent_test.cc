/*
 * Exercises the event bus end to end: starting and stopping it, domain matching at dot boundaries,
 * delivery on the poster or on the "EVT" thread, queue overflow, listeners that post again or stop
 * the bus, and posting from many threads. Recorder is the listener in every case. It stores each
 * delivery under its own mutex, wakes anyone in waitCount, and can block the delivering thread on
 * a hold gate. The Bus fixture starts the bus before each test and stops it after. Tests that own
 * their listeners stop the bus first and then check that each listener's reference count is back
 * to 1.
 */
#include "core/voevent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "core/vostr.h"
#include "tests/testutil.h"

namespace {

/* Records every event it receives: the domain text, the value's text and the
 * name of the thread it ran on. Can be told to hold on a gate. */
class Recorder : public IVoEventListener {
public:
    // One delivery as seen by the listener. value is empty when the value is absent or is not a
    // string object. source is kept as the raw pointer passed to post.
    struct Event {
        std::string domain, value, thread;
        int flags;
        IVoObj *source;
    };

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // The record is pushed and waiters are notified before the hold wait. A test can therefore see
    // the event arrive while the delivering thread stays blocked until setHold(false).
    int handleEvent(int flags, IVoStr *domain, IVoObj *value, IVoObj *source) override
    {
        VoRef<IVoStr> v;
        std::string vt;
        // A value that does not answer the string interface keeps vt empty, so non-string values
        // are recorded as "".
        if (value && v.query(value, VOTYPE_IID_IVOSTR) == 0)
            vt = v->text() ? v->text() : "";
        {
            std::unique_lock<std::mutex> l(mu);
            events.push_back({domain && domain->text() ? domain->text() : "", vt,
                              brthread__getName(brthread__self()), flags, source});
            cv.notify_all();
            // The wait releases mu while blocked, so got(), waitCount() and setHold() still work
            // from other threads during the hold.
            cv.wait(l, [&] { return !hold; });
        }
        // Runs after the lock scope has closed. onEvent callbacks call got(), which locks the same
        // non-recursive mutex and would deadlock if called inside it.
        if (onEvent)
            onEvent();
        return 0;
    }
    virtual ~Recorder() = default;
    // Tests expect 1 here, the creator's own reference; anything higher means the bus still holds
    // the listener.
    int refCount() { return refs_.get(); }

    // Returns false once kTestHangMs passes with fewer than n events, so a lost delivery fails the
    // test instead of hanging it.
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(kTestHangMs), [&] { return events.size() >= n; });
    }
    // Returns a copy so the caller can index it while further deliveries append to the live
    // vector.
    std::vector<Event> got()
    {
        std::lock_guard<std::mutex> l(mu);
        return events;
    }
    void setHold(bool h)
    {
        std::lock_guard<std::mutex> l(mu);
        hold = h;
        cv.notify_all();
    }

    std::function<void()> onEvent;

private:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    bool hold = false;
};

class Bus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(voevent__init(), 0); }
    /* Tests whose listeners live on their stack stop the bus themselves. */
    void TearDown() override { voevent__shutdown(); }
};

} // namespace

// Before init, each entry point answers BRERR_BADSTATE and takes no reference on the listener
// (count stays 1).
TEST(VoEventNoBus, EveryCallAnswersBadStateWithoutABus)
{
    Recorder r;
    EXPECT_EQ(voevent__post(0, &VOEVENT_PROPERTY_CHANGED, nullptr, nullptr), BRERR_BADSTATE);
    EXPECT_EQ(voevent__addListener(&VOEVENT_PROPERTY_CHANGED, &r, 0), BRERR_BADSTATE);
    EXPECT_EQ(voevent__addListenerAll(&r, 0), BRERR_BADSTATE);
    EXPECT_EQ(voevent__removeListener(&VOEVENT_PROPERTY_CHANGED, &r), BRERR_BADSTATE);
    EXPECT_EQ(voevent__removeListenerAll(&r), BRERR_BADSTATE);
    EXPECT_EQ(voevent__shutdown(), BRERR_BADSTATE);
    EXPECT_EQ(r.refCount(), 1);

    ASSERT_EQ(voevent__init(), 0);
    EXPECT_EQ(voevent__init(), 0); /* a second call changes nothing */
    // With a running bus, removing a listener that was never added is BRERR_NOENT rather than
    // BRERR_BADSTATE.
    EXPECT_EQ(voevent__removeListener(&VOEVENT_PROPERTY_CHANGED, &r), BRERR_NOENT);
    EXPECT_EQ(voevent__shutdown(), 0);
    // After shutdown the bus refuses posts again, as if it had never started.
    EXPECT_EQ(voevent__post(0, &VOEVENT_PROPERTY_CHANGED, nullptr, nullptr), BRERR_BADSTATE);
}

TEST(VoEventNoBus, StartAndStopAreLogged)
{
    LogCapture log;
    ASSERT_EQ(voevent__init(), 0);
    ASSERT_EQ(voevent__shutdown(), 0);
    auto lines = log.lines();
    std::vector<std::string> want = {
        "VOEVT|8|>>> Entering thread\n", "VOEVT|8|>>> Telling thread to shutdown...\n",
        "VOEVT|8|>>> Waiting for thread to shutdown...\n", "VOEVT|8|<<< Leaving thread\n",
        "VOEVT|8|>>> Thread fully shutdown\n"};
    // Each expected line only has to appear somewhere in the capture; their order is not checked.
    for (auto &w : want)
        EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
}

TEST_F(Bus, APostWithoutRecipientsIsLoggedAndAccepted)
{
    LogCapture log;
    VoRef<VoStrHeap> v(new VoStrHeap("logseverity"));
    EXPECT_EQ(voevent__post(0, &VOEVENT_PROPERTY_CHANGED, static_cast<IVoStr *>(v.get()), nullptr),
              0);
    EXPECT_TRUE(log.contains("VOEVT|18|>>> EVENT-POST Ignoring (no recipients)...\n"));
    EXPECT_TRUE(log.contains("VOEVT|18|>>> EVENT-POST     domain: core.property.changed\n"));
    EXPECT_TRUE(log.contains("VOEVT|18|>>> EVENT-POST     value: \n"));
    // A post with no listener is still accepted (0), and the value's count returning to 1 shows
    // the bus released it.
    EXPECT_EQ(v->refCount(), 1);
}

TEST_F(Bus, DomainsMatchByDottedPrefix)
{
    // Each case pairs a listened domain with the posted domains it must receive. Matching is by
    // whole dotted segments: "vfs.file" gets "vfs.file.created" and "vfs.file" but not
    // "vfs.filesystem"; "vfs.fil" gets nothing; "vfs" does not get "vfsx".
    struct Case {
        const char *listen; /* NULL: every domain */
        std::vector<std::string> receives;
    } cases[] = {
        {"vfs.file", {"vfs.file.created", "vfs.file"}},
        {"vfs", {"vfs.file.created", "vfs.file", "vfs.filesystem", "vfs"}},
        {"vfs.fil", {}},
        {"vfs.file.created", {"vfs.file.created"}},
        {nullptr, {"vfs.file.created", "vfs.file", "vfs.filesystem", "vfs", "vfsx", "core.property.changed"}},
    };
    const char *posts[] = {"vfs.file.created", "vfs.file", "vfs.filesystem", "vfs", "vfsx",
                           "core.property.changed"};
    std::vector<VoRef<Recorder>> recs;
    for (auto &c : cases) {
        VoRef<Recorder> r(new Recorder);
        if (c.listen) {
            VoRef<VoStrHeap> d(new VoStrHeap(c.listen));
            // VOEVENT_LISTEN_SYNC delivers before post returns, so the results can be read right
            // after the posting loop without waiting.
            ASSERT_EQ(voevent__addListener(d.get(), r.get(), VOEVENT_LISTEN_SYNC), 0);
        } else {
            ASSERT_EQ(voevent__addListenerAll(r.get(), VOEVENT_LISTEN_SYNC), 0);
        }
        recs.push_back(std::move(r));
    }
    for (const char *p : posts) {
        VoRef<VoStrHeap> d(new VoStrHeap(p));
        EXPECT_EQ(voevent__post(0, d.get(), nullptr, nullptr), 0);
    }
    for (size_t i = 0; i < recs.size(); i++) {
        std::vector<std::string> got;
        for (auto &e : recs[i]->got())
            got.push_back(e.domain);
        // want is built in posting order, so the comparison also requires each listener to receive
        // events in the order they were posted.
        std::vector<std::string> want;
        for (const char *p : posts)
            if (std::find(cases[i].receives.begin(), cases[i].receives.end(), p) !=
                cases[i].receives.end())
                want.push_back(p);
        EXPECT_EQ(got, want) << (cases[i].listen ? cases[i].listen : "(all)");
    }
    ASSERT_EQ(voevent__shutdown(), 0);
    for (auto &r : recs)
        EXPECT_EQ(r->refCount(), 1); /* the bus gave its reference back */
}

// A sync listener runs on the posting thread (renamed "POSTER" here) and receives the source
// pointer unchanged. VOEVENT_POST_DEFER moves the same listener onto "EVT" and passes the flag
// through.
TEST_F(Bus, SynchronousListenersRunOnThePosterUnlessDeferred)
{
    Recorder r;
    ASSERT_EQ(voevent__addListener(&VOEVENT_PROPERTY_CHANGED, &r, VOEVENT_LISTEN_SYNC), 0);
    brthread__setName("POSTER");
    ASSERT_EQ(voevent__post(0, &VOEVENT_PROPERTY_CHANGED, nullptr, &r), 0);
    ASSERT_EQ(r.got().size(), 1u); /* before post returned */
    EXPECT_EQ(r.got()[0].thread, "POSTER");
    EXPECT_EQ(r.got()[0].source, &r);

    ASSERT_EQ(voevent__post(VOEVENT_POST_DEFER, &VOEVENT_PROPERTY_CHANGED, nullptr, nullptr), 0);
    ASSERT_TRUE(r.waitCount(2));
    EXPECT_EQ(r.got()[1].thread, "EVT");
    EXPECT_EQ(r.got()[1].flags, VOEVENT_POST_DEFER);
    voevent__shutdown();
    EXPECT_EQ(r.refCount(), 1);
}

// Listeners added with flags 0 run on "EVT". 50 posts must arrive in order, and every value's
// count returns to 1 after shutdown.
TEST_F(Bus, BusListenersRunOnEvtInPostingOrder)
{
    Recorder r;
    ASSERT_EQ(voevent__addListener(&VOEVENT_PROPERTY_CHANGED, &r, 0), 0);
    std::vector<VoRef<VoStrHeap>> names;
    for (int i = 0; i < 50; i++) {
        names.emplace_back(new VoStrHeap(("name" + std::to_string(i)).c_str()));
        ASSERT_EQ(voevent__post(0, &VOEVENT_PROPERTY_CHANGED,
                                static_cast<IVoStr *>(names.back().get()), nullptr),
                  0);
    }
    ASSERT_TRUE(r.waitCount(50));
    auto got = r.got();
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(got[i].value, "name" + std::to_string(i));
        EXPECT_EQ(got[i].thread, "EVT");
    }
    voevent__shutdown();
    for (auto &n : names)
        EXPECT_EQ(n->refCount(), 1); /* the bus kept no reference */
}

// With "EVT" blocked inside the first delivery, VOEVENT_QUEUE_SIZE more posts fill the queue. The
// next post returns BRERR_UNSPECIFIED, logs the overflow and keeps no reference to its value or
// source. Releasing the hold then lets all 1 + VOEVENT_QUEUE_SIZE queued events through.
TEST_F(Bus, AFullQueueRefusesThePostAndReleasesIt)
{
    LogCapture log;
    Recorder r;
    r.setHold(true);
    ASSERT_EQ(voevent__addListener(&VOEVENT_SETTINGS_RESET, &r, 0), 0);
    /* The first post is taken by "EVT" and held there; 128 more fill the
     * queue. */
    ASSERT_EQ(voevent__post(0, &VOEVENT_SETTINGS_RESET, nullptr, nullptr), 0);
    ASSERT_TRUE(r.waitCount(1));
    for (int i = 0; i < VOEVENT_QUEUE_SIZE; i++)
        ASSERT_EQ(voevent__post(0, &VOEVENT_SETTINGS_RESET, nullptr, nullptr), 0) << i;
    VoRef<VoStrHeap> v(new VoStrHeap("x"));
    VoRef<VoStrHeap> s(new VoStrHeap("src"));
    EXPECT_EQ(voevent__post(0, &VOEVENT_SETTINGS_RESET, static_cast<IVoStr *>(v.get()),
                            static_cast<IVoStr *>(s.get())),
              BRERR_UNSPECIFIED);
    EXPECT_TRUE(log.contains("VOEVENT|2|--- EVENT QUEUE OVERFLOW! ---\n"));
    EXPECT_EQ(v->refCount(), 1);
    EXPECT_EQ(s->refCount(), 1);
    r.setHold(false);
    ASSERT_TRUE(r.waitCount(1 + VOEVENT_QUEUE_SIZE));
    v.reset();
    s.reset();
    voevent__shutdown();
}

TEST_F(Bus, ListenersMayPostAgainAndStopTheBus)
{
    Recorder chained, stopper;
    ASSERT_EQ(voevent__addListener(&VOEVENT_VFS_FILE_CREATED, &chained, 0), 0);
    /* A listener that posts from "EVT" (the bus lock is not held there). */
    chained.onEvent = [&] {
        // Only the first delivery reposts, so the chain stops at exactly two events.
        if (chained.got().size() == 1)
            voevent__post(0, &VOEVENT_VFS_FILE_CREATED, nullptr, nullptr);
    };
    ASSERT_EQ(voevent__post(0, &VOEVENT_VFS_FILE_CREATED, nullptr, nullptr), 0);
    ASSERT_TRUE(chained.waitCount(2));

    /* A listener on "EVT" that stops the bus does not wait for itself. */
    std::atomic<int> stopped{0};
    ASSERT_EQ(voevent__addListener(&VOEVENT_VFS_FILE_DELETED, &stopper, 0), 0);
    // shutdown is called from the "EVT" thread itself; the test expects 0 rather than a hang or an
    // error.
    stopper.onEvent = [&] { stopped = voevent__shutdown() == 0 ? 1 : -1; };
    ASSERT_EQ(voevent__post(0, &VOEVENT_VFS_FILE_DELETED, nullptr, nullptr), 0);
    EXPECT_TRUE(waitUntil([&] { return stopped.load() != 0; }));
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(voevent__post(0, &VOEVENT_VFS_FILE_DELETED, nullptr, nullptr), BRERR_BADSTATE);
    // The bus drops its reference on the stopper after the listener returns, on another thread, so
    // the count is polled rather than read once.
    EXPECT_TRUE(waitUntil([&] { return stopper.refCount() == 1; }));
    EXPECT_EQ(stopper.refCount(), 1);
    EXPECT_EQ(chained.refCount(), 1);
}

// Four threads post 25 events each. The sync listener sees all 100 on the posters. The bus
// listener is awaited for as many as were accepted, so a refused post cannot stall the wait, and
// the count is then required to be 100.
TEST_F(Bus, PostsFromManyThreads)
{
    Recorder sync, bus;
    ASSERT_EQ(voevent__addListener(&VOEVENT_VFS_RESOURCE_UPDATED, &sync, VOEVENT_LISTEN_SYNC), 0);
    ASSERT_EQ(voevent__addListener(&VOEVENT_VFS_RESOURCE_UPDATED, &bus, 0), 0);
    std::vector<std::thread> ts;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 25; i++)
                if (voevent__post(0, &VOEVENT_VFS_RESOURCE_UPDATED, nullptr, nullptr) == 0)
                    accepted++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(sync.got().size(), 100u);
    ASSERT_TRUE(bus.waitCount((size_t)accepted.load()));
    EXPECT_EQ(accepted.load(), 100);
    voevent__shutdown();
}
