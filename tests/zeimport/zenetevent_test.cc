/*
 * Tests the network watcher by running each test body in a child network namespace (RUN_IN_NETNS
 * takes a setup script and a body), changing links and addresses there with ip commands, and
 * checking what the watcher reports. Availability is read directly with isNetworkAvailable, while
 * events reach Sink objects only after the thread, driven round by round with zenetevent__winKick,
 * has seen no further change for ZENETEVENT_SETTLE_MS on the FakeClock. seenNow ties the real
 * change to the fake clock by waiting until the thread has recorded a change at the current fake
 * reading. Sinks log each event as type * 10 + value, so 11 is a connectivity event saying
 * available and 10 one saying none.
 */
#include "client/zeimport/zenetevent_win.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/brthread.h"
#include "tests/testutil.h"

namespace {

/* Each test runs in its own namespace child (inNetns), so the watcher thread
 * is made there and every test starts from an empty watcher table. */
class Sink final : public IZeNetEventSink {
public:
    // Reference counting; tests compare refs_ with 1 to prove that only the test's own reference
    // is left.
    VOOBJ_REFCOUNT_IMPL();
    // Answers no interface query: BRERR_NOENT for every id.
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int onNetEvent(IZeNetEvent *ev) override
    {
        // The watcher thread calls this while the test thread reads values(), so both sides take
        // mu_.
        std::lock_guard<std::mutex> hold(mu_);
        // For example, connectivity type 1 with value 0 is stored as 10.
        values_.push_back(ev->getType() * 10 + ev->getValue());
        return 0;
    }
    /* Events seen, each as type * 10 + value. */
    std::vector<int> values()
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Returns a copy taken under the lock, so callers can compare it without racing the
        // thread.
        return values_;
    }
    virtual ~Sink() = default;

private:
    std::mutex mu_;
    std::vector<int> values_;
};

// Every watcher made by ZeNetEventer__new is treated as a ZeNetEventerWin, which gives the tests
// lastChange and watching.
ZeNetEventerWin *win(IZeNetEventer *w) { return static_cast<ZeNetEventerWin *>(w); }

/* Waits (real time, at most 60 s: only a hang) until the thread has seen a
 * change for the watcher at the fake clock's current reading. */
bool seenNow(IZeNetEventer *w)
{
    // 6000 rounds of 10 ms is the 60 s limit.
    for (int i = 0; i < 6000; i++) {
        // Asks the thread for a round before each look, so a change that has already happened gets
        // recorded.
        zenetevent__winKick(2000);
        // Equality with the current reading matters: a change recorded before the last
        // clock.advance does not count, so after advancing the test really waits for the new
        // change.
        if (win(w)->lastChange() == brtime__getTicks())
            return true;
        usleep(10000);
    }
    return false;
}

// Setup script for the event tests: a veth pair with both ends up but no address, so the network
// starts unavailable.
const char kVeth[] = "ip link add qa0 type veth peer name qa1\n"
                     "ip link set qa0 up\nip link set qa1 up";

} // namespace

TEST(ZeNetEvent, AvailabilityFollowsLinksAndAddresses)
{
    // The setup script does nothing, leaving only the loopback, which is down.
    RUN_IN_NETNS("true", [] {
        ChildChecks c;
        VoRef<IZeNetEventer> w;
        c.expect(ZeNetEventer__new(w.out(), 0) == 0 && w, "watcher made");
        if (!w)
            return c.result();
        // Each command runs in order on the state the earlier ones left, and want is the
        // availability expected after it.
        struct Step {
            const char *cmd;
            int want;
        } steps[] = {
            {"true", 0}, /* only the loopback, down */
            {"ip link set lo up", 0},
            {"ip link add qa0 type veth peer name qa1 && ip link set qa0 up && ip link set qa1 up", 0},
            {"ip -6 addr add fe80::1/64 dev qa0 nodad", 0}, /* link scope only */
            {"ip -6 addr add 2001:db8::1/64 dev qa0 nodad", 1},
            {"ip -6 addr del 2001:db8::1/64 dev qa0", 0},
            {"ip addr add 10.70.0.1/24 dev qa0", 1},
            {"ip link set qa1 down", 0}, /* no carrier */
            {"ip link set qa1 up", 1},
            {"ip link set qa0 down", 0},
        };
        // Availability needs a link with carrier and an address beyond link scope: adding the
        // global IPv6 address gives 1, deleting it leaves only fe80::1 and gives 0, and taking the
        // peer qa1 down drops carrier even though qa0 keeps its address.
        for (const Step &s : steps) {
            shOrSay(s.cmd);
            // Starting at -1 makes the first poll run whatever want is.
            int got = -1;
            /* Carrier changes land a moment later (60 s: only a hang). */
            for (int i = 0; i < 3000 && got != s.want; i++) {
                got = w->isNetworkAvailable();
                if (got != s.want)
                    usleep(20000);
            }
            // The failure message names the command and the value last read.
            c.expect(got == s.want, std::string("after '") + s.cmd + "': " + std::to_string(got));
        }
        return c.result();
    });
}

TEST(ZeNetEvent, BurstOfChangesGivesOneEventAfterTheQuietTime)
{
    RUN_IN_NETNS(kVeth, [] {
        ChildChecks c;
        // The fake clock drives brtime__getTicks, so the quiet time is stepped exactly instead of
        // waited for.
        FakeClock clock;
        VoRef<IZeNetEventer> w;
        VoRef<Sink> sink(new Sink);
        c.expect(ZeNetEventer__new(w.out(), 0) == 0 && w, "watcher made");
        if (!w)
            return c.result();
        c.expect(w->addSink(sink.get(), 0) == 0, "sink added");
        // watching means the watcher holds a slot in the thread's table; only slotted watchers
        // report.
        c.expect(win(w.get())->watching(), "has a slot");
        // A lastChange of 0 means no change is pending.
        c.expect(win(w.get())->lastChange() == 0, "nothing pending at first");

        /* Unplugged, then plugged in again 4 s later with an address. */
        shOrSay("ip link set qa1 down");
        // The first change is recorded at the current fake time, call it T.
        c.expect(seenNow(w.get()), "first change seen");
        // The second change at T+4000 restarts the quiet time, so the event is due
        // ZENETEVENT_SETTLE_MS after the second change, not the first.
        clock.advance(4000);
        shOrSay("ip link set qa1 up && ip addr add 10.71.0.1/24 dev qa0");
        c.expect(seenNow(w.get()), "second change seen");

        // At exactly the quiet time nothing is sent: the elapsed time must exceed
        // ZENETEVENT_SETTLE_MS, which the next advance of 1 does.
        clock.advance(ZENETEVENT_SETTLE_MS);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        c.expect(sink->values().empty(), "nothing at exactly the quiet time");
        clock.advance(1);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        // Both changes collapse into one event carrying the final state: carrier back and an IPv4
        // address, so available (11).
        c.expect(sink->values() == std::vector<int>{11}, "one event, network available: " +
                                                            std::to_string(sink->values().size()));
        // A minute later there is no second event, so the pending change is cleared once reported.
        clock.advance(60000);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        c.expect(sink->values().size() == 1, "no repeat");

        /* The address goes: the next event says no network. */
        shOrSay("ip addr flush dev qa0");
        c.expect(seenNow(w.get()), "removal seen");
        // One past the quiet time, the same edge as above.
        clock.advance(ZENETEVENT_SETTLE_MS + 1);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        // The second event is 10: connectivity, none, since the flush removed the only address.
        c.expect(sink->values() == (std::vector<int>{11, 10}), "second event says none");

        c.expect(w->removeSink(sink.get()) == 0, "sink removed");
        // Removing a sink that is no longer listed gives BRERR_NOENT rather than 0.
        c.expect(w->removeSink(sink.get()) == BRERR_NOENT, "not listed any more");
        return c.result();
    });
}

TEST(ZeNetEvent, WatcherReleasedWhileSettlingNeverReports)
{
    RUN_IN_NETNS(kVeth, [] {
        ChildChecks c;
        FakeClock clock;
        VoRef<IZeNetEventer> keep, gone;
        VoRef<Sink> a(new Sink), b(new Sink);
        // Two watchers, each with its own sink, both see the same address change.
        c.expect(ZeNetEventer__new(keep.out(), 0) == 0 && ZeNetEventer__new(gone.out(), 0) == 0,
                 "made");
        if (!keep || !gone)
            return c.result();
        keep->addSink(a.get(), 0);
        gone->addSink(b.get(), 0);
        shOrSay("ip addr add 10.72.0.1/24 dev qa0");
        c.expect(seenNow(keep.get()) && seenNow(gone.get()), "change seen by both");
        // Released while its change is still settling, before any round has passed the quiet time.
        gone.reset(); /* its sink is released with it */
        clock.advance(ZENETEVENT_SETTLE_MS + 1);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        c.expect(a->values().size() == 1, "the kept watcher reports");
        c.expect(b->values().empty(), "the released one does not");
        // Only the test's own reference to b is left, so the released watcher dropped its
        // reference to the sink.
        c.expect(b->refs_.get() == 1, "the released watcher let its sink go");
        return c.result();
    });
}

TEST(ZeNetEvent, WatchersBeyondTheTableExistButNeverReport)
{
    RUN_IN_NETNS(kVeth, [] {
        ChildChecks c;
        LogCapture log;
        FakeClock clock;
        VoRef<Sink> sink(new Sink);
        std::vector<VoRef<IZeNetEventer>> ws;
        // The loop runs ZENETEVENT_MAX_WATCHERS + 1 times, so the last watcher finds the table
        // full; it is still made and returned.
        for (int i = 0; i <= ZENETEVENT_MAX_WATCHERS; i++) {
            VoRef<IZeNetEventer> w;
            if (ZeNetEventer__new(w.out(), 0) != 0 || !w)
                return std::string("watcher ") + std::to_string(i) + " not made";
            // The same sink is added to every watcher, so its event count equals the number of
            // watchers that report.
            w->addSink(sink.get(), 0);
            ws.push_back(std::move(w));
        }
        IZeNetEventer *extra = ws.back().get();
        c.expect(!win(extra)->watching(), "the 65th has no slot");
        c.expect(log.contains("No room for network interface listener"), "logged");

        shOrSay("ip addr add 10.73.0.1/24 dev qa0");
        // Index 63 is the last watcher that got a slot.
        c.expect(seenNow(ws[0].get()) && seenNow(ws[63].get()), "change seen");
        clock.advance(ZENETEVENT_SETTLE_MS + 1);
        c.expect(zenetevent__winKick(5000) == 0, "round");
        // One event per slotted watcher: the watcher without a slot adds nothing though it holds
        // the same sink.
        c.expect(sink->values().size() == ZENETEVENT_MAX_WATCHERS,
                 "one event per slotted watcher: " + std::to_string(sink->values().size()));

        /* A released watcher's slot is given back: the next one reports. */
        ws[0].reset();
        c.expect(zenetevent__winKick(5000) == 0, "round");
        c.expect(log.contains("Removed network interface listener @ 0"), "slot compacted");
        VoRef<IZeNetEventer> next;
        c.expect(ZeNetEventer__new(next.out(), 0) == 0 && next && win(next.get())->watching(),
                 "a new watcher gets the freed slot");
        if (next) {
            VoRef<Sink> own(new Sink);
            next->addSink(own.get(), 0);
            shOrSay("ip addr del 10.73.0.1/24 dev qa0");
            c.expect(seenNow(next.get()), "change seen by the new watcher");
            clock.advance(ZENETEVENT_SETTLE_MS + 1);
            c.expect(zenetevent__winKick(5000) == 0, "round");
            // The new watcher reports 10 because deleting the address left qa0 without one.
            c.expect(own->values() == std::vector<int>{10}, "the new watcher reports");
        }
        return c.result();
    });
}

TEST(ZeNetEvent, SinksMayLeaveDuringANotification)
{
    /* No thread needed: notify is the fan-out the thread uses. */
    class Leaver final : public IZeNetEventSink {
    public:
        VOOBJ_REFCOUNT_IMPL();
        IZeNetEventer *owner = nullptr;
        int calls = 0;
        int getifc(unsigned, void **) override { return BRERR_NOENT; }
        int onNetEvent(IZeNetEvent *) override
        {
            calls++;
            // The removal's result becomes the callback's result.
            return owner->removeSink(this);
        }
        virtual ~Leaver() = default;
    };
    RUN_IN_NETNS("true", [] {
        ChildChecks c;
        VoRef<IZeNetEventer> w;
        if (ZeNetEventer__new(w.out(), 0) != 0)
            return std::string("watcher not made");
        VoRef<Leaver> l(new Leaver);
        l->owner = w.get();
        VoRef<Sink> s(new Sink);
        w->addSink(l.get(), 0);
        w->addSink(s.get(), 0);
        VoRef<IZeNetEvent> ev;
        // A connectivity event with value 1, recorded by Sink as 11.
        ZeNetEvent__new(ev.out(), ZENETEVENT_TYPE_CONNECTIVITY, 1);
        // notify sends without the thread or the quiet time; both calls must return 0 even though
        // the leaver removes itself during the first.
        c.expect(w->notify(ev.get()) == 0 && w->notify(ev.get()) == 0, "notified twice");
        c.expect(l->calls == 1, "the leaver was called once");
        // The other sink is still called on the first pass after the leaver removed itself, and
        // again on the second.
        c.expect(s->values() == (std::vector<int>{11, 11}), "the other sink both times");
        // Only the test's reference is left, so removeSink released the watcher's reference to the
        // leaver.
        c.expect(l->refs_.get() == 1, "the leaver was released");
        VoRef<IVoObj> o;
        // Querying IVoObj must give back the same object pointer.
        c.expect(o.query(ev.get(), VOTYPE_IID_IVOOBJ) == 0 && o.get() == ev.get(),
                 "event answers IVoObj");
        void *none = nullptr;
        c.expect(ev->getifc(VOTYPE_IID_IVOMAP, &none) == BRERR_NOENT, "and nothing else");
        return c.result();
    });
}
