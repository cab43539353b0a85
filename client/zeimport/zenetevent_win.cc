/*
 * Runs one shared, detached thread that serves a table of up to ZENETEVENT_MAX_WATCHERS slots, and
 * each slot owns one watcher's netlink listener. Creating a watcher fills an empty slot and wakes
 * the thread through an eventfd. The destructor marks the slot removed and wakes the thread, and
 * the thread closes the listener and compacts the table. Each round of the thread picks the
 * watchers whose last change has settled and notifies them outside the lock. It then marks the
 * round done for zenetevent__winKick and polls every live listener plus the eventfd. A drained
 * change stamps the watcher's lastChange_.
 */
#include "client/zeimport/zenetevent_win.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "core/brlog.h"

#define NETEVENT_MAX_WAIT_MS 1000 /* the thread looks at its table at least this often */
#define NETEVENT_LATE_MS 200      /* wake this long after a change is due */

namespace {

// SLOT_EMPTY must stay zero: a value-initialised Slot{} is an empty slot.
enum SlotState { SLOT_EMPTY = 0, SLOT_WATCHER, SLOT_REMOVED };

/* A slot owns its listener; the watcher pointer is valid while the slot is
 * SLOT_WATCHER and the shared lock is held (the watcher's destructor marks
 * the slot removed under that lock before the watcher goes). */
struct Slot {
    SlotState state;
    ZeNetEventerWin *watcher;
    brnetlink_s *listener;
    bool dead; /* its listener failed: no longer waited on */
};

struct Shared {
    brmutex_s *lock = nullptr;
    brcond_s *roundDone = nullptr;
    int wakeFd = -1;
    Slot slots[ZENETEVENT_MAX_WATCHERS] = {};
    uint64_t requested = 0; /* rounds asked for by zenetevent__winKick */
    uint64_t done = 0;      /* the last asked-for round that completed */
};

Shared *g_net = nullptr;
std::once_flag g_netOnce;

// Adds one to the eventfd counter, which makes the thread's poll return at once.
void wake()
{
    uint64_t one = 1;
    (void)!write(g_net->wakeFd, &one, sizeof one);
}

} // namespace

void *zenetevent__winThread(void *)
{
    Shared *s = g_net;
    for (;;) {
        int64_t now = brtime__getTicks();
        int waitMs = NETEVENT_MAX_WAIT_MS;
        VoRef<ZeNetEventerWin> due[ZENETEVENT_MAX_WATCHERS];
        int nDue = 0;
        pollfd fds[ZENETEVENT_MAX_WATCHERS + 1];
        int slotOf[ZENETEVENT_MAX_WATCHERS];
        int n = 0;

        BrMutexGuard g(s->lock);
        // The round number is read at the start of the round, and done is set to it after the
        // notifications. A kick that raises requested from 3 to 4 while this round runs sees done
        // become 3 and keeps waiting; its wake makes the next poll return at once, and that next
        // round reads 4.
        uint64_t round = s->requested;
        for (int i = 0; i < ZENETEVENT_MAX_WATCHERS; i++) {
            Slot &sl = s->slots[i];
            if (sl.state == SLOT_REMOVED) {
                /* Every removed slot is closed and the later ones moved
                 * down, so the table never keeps holes or lost slots. */
                brlog("ZENETE", BRLOG_INFO, "[LOCKED] Removed network interface listener @ %d: %p\n", i,
                      (void *)sl.listener);
                brnetlink__close(sl.listener);
                // Shifts the later slots down one place and re-examines index i, which now holds
                // the next slot. Only this thread moves slots, so the slotOf indexes taken in this
                // loop stay valid across the unlocked poll below.
                for (int j = i; j + 1 < ZENETEVENT_MAX_WATCHERS; j++)
                    s->slots[j] = s->slots[j + 1];
                s->slots[ZENETEVENT_MAX_WATCHERS - 1] = Slot{};
                i--;
                continue;
            }
            if (sl.state != SLOT_WATCHER)
                continue;
            // A dead listener is no longer polled, but its watcher's pending change is still
            // reported.
            if (!sl.dead) {
                fds[n] = {brnetlink__fd(sl.listener), POLLIN, 0};
                slotOf[n++] = i;
            }
            ZeNetEventerWin *w = sl.watcher;
            if (w->lastChange_) {
                // Worked example with lastChange_ 5000: at now 14900, since is 9900 and left is
                // 10000-9900+200 = 300, so the poll waits 300 ms. At now 15100, since is 10100, so
                // the watcher is due. A negative since counts as zero.
                int64_t since = now - w->lastChange_;
                if (since < 0)
                    since = 0;
                if (since > ZENETEVENT_SETTLE_MS) {
                    /* A watcher whose last reference is going is skipped. */
                    if (w->tryUpref())
                        due[nDue++].reset(w); /* adopts tryUpref's reference */
                    // The stamp is cleared even when tryUpref fails, so a dying watcher is not
                    // picked again.
                    w->lastChange_ = 0;
                } else {
                    int64_t left = ZENETEVENT_SETTLE_MS - since + NETEVENT_LATE_MS;
                    if (left < waitMs)
                        waitMs = (int)left;
                }
            }
        }
        g.unlock();

        // isNetworkAvailable and the sinks run with the shared lock released, so a sink may create
        // or release watchers.
        for (int i = 0; i < nDue; i++) {
            VoRef<IZeNetEvent> ev;
            int avail = due[i]->isNetworkAvailable();
            if (ZeNetEvent__new(ev.out(), ZENETEVENT_TYPE_CONNECTIVITY, avail) == 0) {
                brlog("ZENETE", BRLOG_INFO, "Notify network interface event sinks\n");
                due[i]->notify(ev.get());
            }
            // The reference is released while the shared lock is not held, because a last release
            // runs the destructor, which takes that lock.
            due[i].reset();
        }

        g.lock(s->lock);
        s->done = round;
        brcond__broadcast(s->roundDone);
        g.unlock();

        // The eventfd always takes the entry after the last listener, so fds[n] is the wake entry.
        fds[n] = {s->wakeFd, POLLIN, 0};
        int rc = poll(fds, (nfds_t)n + 1, waitMs);
        int64_t after = brtime__getTicks();
        if (rc < 0) {
            if (errno != EINTR) {
                brlog("ZENETE", BRLOG_ERROR, "WaitForMultipleObjects(%d) returned %d: %d\n", n + 1, rc, errno);
                // Sleeping for the wait time keeps a poll that fails repeatedly from spinning.
                brtime__sleep(waitMs);
            }
            continue;
        }
        // On a time-out, the next round re-checks which watchers have settled.
        if (rc == 0)
            continue;
        if (fds[n].revents) {
            uint64_t v;
            (void)!read(s->wakeFd, &v, sizeof v);
        }
        g.lock(s->lock);
        for (int k = 0; k < n; k++) {
            if (!fds[k].revents)
                continue;
            int i = slotOf[k];
            Slot &sl = s->slots[i];
            if (sl.state == SLOT_REMOVED) {
                brlog("ZENETE", BRLOG_INFO, "[LOCKED] Event during removing network interface listener @ %d: %p\n",
                      i, (void *)sl.listener);
                continue;
            }
            if (sl.state != SLOT_WATCHER)
                continue;
            int changes = brnetlink__drain(sl.listener);
            if (changes < 0) {
                brlog("ZENETE", BRLOG_ERROR, "[LOCKED] Failed updating network interface listener @ %d: %d\n", i,
                      errno);
                sl.dead = true;
            } else if (changes > 0) {
                // Zero means no change is pending, so a tick count of 0 is stored as 1.
                sl.watcher->lastChange_ = after ? after : 1;
            }
        }
        g.unlock();
    }
    return nullptr;
}

static int makeShared()
{
    // The result is static, so the outcome of the one call_once setup is returned to every later
    // caller, whether it succeeded or failed.
    static int rc = BRERR_UNSPECIFIED;
    std::call_once(g_netOnce, [] {
        Shared *s = new (std::nothrow) Shared;
        if (!s)
            return;
        brthread_s *t = nullptr;
        if (brmutex__new(&s->lock, BRMUTEX_PLAIN, "zenetevent_win thread") < 0 || brcond__new(&s->roundDone) < 0 ||
            (s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
            brlog("ZENETE", BRLOG_ERROR, "Failed to set up the network watcher thread\n");
            return; /* kept: nothing is retried */
        }
        // g_net is set before the thread starts, because the thread reads it only once, at its
        // start.
        g_net = s;
        if (brthread__create(&t, zenetevent__winThread, nullptr, "NETEVENT") < 0) {
            brlog("ZENETE", BRLOG_ERROR, "Failed to start the network watcher thread\n");
            g_net = nullptr;
            return;
        }
        brthread__detach(t);
        rc = 0;
    });
    return rc;
}

int ZeNetEventer__new(IZeNetEventer **out, int flags)
{
    *out = nullptr;
    if (makeShared() < 0)
        return BRERR_UNSPECIFIED;
    brnetlink_s *nl = nullptr;
    int rc = brnetlink__open(&nl);
    if (rc < 0) {
        brlog("ZENETE", BRLOG_ERROR, "Failed to add network interface listener: %d\n", errno);
        return BRERR_UNSPECIFIED;
    }
    VoRef<ZeNetEventerWin> w;
    if ((rc = vo__make(w.out(), flags)) < 0) {
        brnetlink__close(nl);
        return rc;
    }
    brlog("ZENETE", BRLOG_INFO, "New network interface listener: %p\n", (void *)w.get());
    BrMutexGuard g(g_net->lock);
    int slot = -1;
    for (int i = 0; i < ZENETEVENT_MAX_WATCHERS && slot < 0; i++)
        if (g_net->slots[i].state == SLOT_EMPTY)
            slot = i;
    // When the table is full, the listener is closed and listener_ stays null. The watcher is
    // still returned with 0, but its destructor skips the table.
    if (slot >= 0) {
        g_net->slots[slot] = Slot{SLOT_WATCHER, w.get(), nl, false};
        w->listener_ = nl;
    } else {
        brlog("ZENETE", BRLOG_ERROR, "No room for network interface listener: %p\n", (void *)w.get());
        brnetlink__close(nl);
    }
    g.unlock();
    // The wake adds the new listener to the next poll at once, instead of after up to
    // NETEVENT_MAX_WAIT_MS.
    if (slot >= 0)
        wake();
    *out = w.release();
    return 0;
}

ZeNetEventerWin::~ZeNetEventerWin()
{
    if (listener_) {
        BrMutexGuard g(g_net->lock);
        for (int i = 0; i < ZENETEVENT_MAX_WATCHERS; i++) {
            Slot &sl = g_net->slots[i];
            if (sl.state == SLOT_WATCHER && sl.watcher == this) {
                brlog("ZENETE", BRLOG_INFO, "[LOCKED] Removing network interface listener @ %d: %p ...\n", i,
                      (void *)this);
                // The listener is not closed here: the slot owns it, and the thread closes it in
                // its next round, which the wake below starts promptly.
                sl.state = SLOT_REMOVED;
                sl.watcher = nullptr;
                break;
            }
        }
        g.unlock();
        wake();
    }
}

int ZeNetEventerWin::isNetworkAvailable() { return brnetlink__isNetworkAvailable(); }

int64_t ZeNetEventerWin::lastChange()
{
    // The thread writes lastChange_ under this shared lock, so it is read under the same lock.
    BrMutexGuard g(g_net->lock);
    return lastChange_;
}

int zenetevent__winKick(int timeoutMs)
{
    if (!g_net)
        return BRERR_BADSTATE;
    BrMutexGuard g(g_net->lock);
    // The kick waits for the round numbered want: the thread sets done to the value of requested
    // that it read at its round's start.
    uint64_t want = ++g_net->requested;
    wake();
    int rc = 0;
    // Each timed wait is given the full timeoutMs afresh. A round that ends before want keeps the
    // loop waiting.
    while (g_net->done < want && rc == 0)
        if (brcond__timedWait(g_net->roundDone, g_net->lock, timeoutMs) == BRERR_AGAIN)
            rc = BRERR_TIMEDOUT;
    return rc;
}
