/* The poll set low handler. */
#include "core/brpollset.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/brlog.h"
#include "core/voobj.h"

#define MARKED ((brevent_s *)(intptr_t)-1)

struct brem_pollset {
    int wakefd;            /* eventfd; a write wakes a waiting owner */
    int count;             /* entries in use */
    int cap;               /* one per event record */
    int iterating;         /* wait is walking the entries: no compaction */
    int marked;            /* entries marked for removal */
    brsocket_pollfd *fds;
    brevent_s **evts;      /* NULL never; MARKED for a removed entry */
};

// The manager keeps one opaque pointer for its low handler. psInit stores it and psDestroy clears
// it.
static brem_pollset *state(brem_t *em) { return (brem_pollset *)*brem__lowState(em); }

short brpollset__pollEvents(unsigned interest)
{
    short ev = 0;
    if (interest & BREVENT_READ)
        ev |= BRSOCKET_POLLIN;
    if (interest & BREVENT_WRITE)
        ev |= BRSOCKET_POLLOUT;
    return ev;
}

// BRSOCKET_POLLNVAL has no bit here; psWait deals with it before calling this.
unsigned brpollset__reported(short rv)
{
    unsigned bits = 0;
    if (rv & BRSOCKET_POLLIN)
        bits |= BREVENT_READ;
    if (rv & BRSOCKET_POLLPRI)
        bits |= BREVENT_PRI;
    if (rv & BRSOCKET_POLLOUT)
        bits |= BREVENT_WRITE;
    if (rv & BRSOCKET_POLLERR)
        bits |= BREVENT_ERR;
    if (rv & BRSOCKET_POLLHUP)
        bits |= BREVENT_HUP;
    return bits;
}

int brpollset__count(brem_t *em) { return state(em)->count; }

// Shifts later entries down one, keeping their order, then clears the freed last slot. Example:
// with count 4 and i 1, entries 2 and 3 move to 1 and 2, count becomes 3, and slot 3 gets no
// socket and MARKED past count.
static void dropEntry(brem_pollset *ps, int i)
{
    memmove(&ps->fds[i], &ps->fds[i + 1], sizeof ps->fds[0] * (size_t)(ps->count - i - 1));
    memmove(&ps->evts[i], &ps->evts[i + 1], sizeof ps->evts[0] * (size_t)(ps->count - i - 1));
    ps->count--;
    ps->fds[ps->count].sock = BRSOCKET_INVALID;
    ps->fds[ps->count].events = 0;
    ps->fds[ps->count].revents = 0;
    ps->evts[ps->count] = MARKED;
}

// Stays at i after a drop because the next entry has moved into slot i, and stops once every mark
// is gone. marked is then zeroed.
static void compact(brem_pollset *ps)
{
    for (int i = 0; i < ps->count && ps->marked > 0;) {
        if (ps->evts[i] == MARKED) {
            brlog("EVPOLL", BRLOG_DEBUG, "++++ Removing marked for later removal [%d]\n", i);
            dropEntry(ps, i);
            ps->marked--;
        } else {
            i++;
        }
    }
    ps->marked = 0;
}

// Marked entries are ignored, so a socket removed during dispatch and added again is found in its
// new slot.
static int findEntry(brem_pollset *ps, brsocket_t s)
{
    for (int i = 0; i < ps->count; i++)
        if (ps->evts[i] != MARKED && ps->fds[i].sock == s)
            return i;
    return -1;
}

// Both arrays get one entry per event record of the manager, so place runs out of room only when
// every slot holds a live or unreusable entry. On failure everything allocated is freed and the
// state pointer stays unset.
static int psInit(brem_t *em)
{
    int n = brem__recordCount(em);
    brem_pollset *ps = (brem_pollset *)calloc(1, sizeof *ps);
    if (ps) {
        ps->fds = (brsocket_pollfd *)calloc((size_t)n, sizeof *ps->fds);
        ps->evts = (brevent_s **)calloc((size_t)n, sizeof *ps->evts);
    }
    if (!ps || !ps->fds || !ps->evts) {
        if (ps) {
            free(ps->fds);
            free(ps->evts);
        }
        free(ps);
        return BRERR_NOMEM;
    }
    ps->cap = n;
    // Non-blocking, so psWait can drain it in a loop that ends when a read fails.
    ps->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ps->wakefd < 0) {
        int e = errno;
        brlog("EVGEN", BRLOG_ERROR, "Can't create wake-up descriptor: %d: %s\n", e, strerror(e));
        free(ps->fds);
        free(ps->evts);
        free(ps);
        return BRERR_IO;
    }
    brlog("EVGEN", BRLOG_DEBUG, "Wake-up descriptor %d\n", ps->wakefd);
    *brem__lowState(em) = ps;
    return 0;
}

static int psDestroy(brem_t *em)
{
    brem_pollset *ps = state(em);
    if (!ps)
        return 0;
    if (ps->wakefd >= 0)
        close(ps->wakefd);
    free(ps->fds);
    free(ps->evts);
    free(ps);
    *brem__lowState(em) = nullptr;
    return 0;
}

static int validSocketEvent(brevent_s *evt)
{
    // add, remove and update accept only socket events with a real handle; others get
    // BRERR_UNSUPPORTED.
    return evt && evt->type == BREVENT_TYPE_SOCKET && evt->handle && evt->handle != BRSOCKET_INVALID;
}

/* Entries marked for removal are reused or compacted away before a new one
 * is placed, so marks left by callbacks never overflow the array. A reused
 * slot starts with no report, so a walk in progress passes over it. */
static int place(brem_pollset *ps, brevent_s *evt)
{
    // No compaction while psWait walks the array, because moving entries would shift indexes under
    // the walk. At such a time only a marked slot can be reused.
    if (!ps->iterating && ps->marked)
        compact(ps);
    int i = -1;
    if (ps->count < ps->cap) {
        i = ps->count++;
    } else {
        for (int j = 0; j < ps->count && i < 0; j++)
            if (ps->evts[j] == MARKED)
                i = j;
        if (i < 0) {
            brlog("EVPOLL", BRLOG_ERROR, "**** No room in poll set for [%s]\n", evt->name);
            return BRERR_NOSPACE;
        }
        // Reusing a marked slot consumes its mark.
        ps->marked--;
    }
    ps->fds[i].sock = evt->handle;
    ps->fds[i].events = brpollset__pollEvents(evt->flags);
    ps->fds[i].revents = 0;
    ps->evts[i] = evt;
    return 0;
}

static int psAdd(brem_t *em, brevent_s *evt)
{
    if (!validSocketEvent(evt))
        return BRERR_UNSUPPORTED;
    return place(state(em), evt);
}

static int removeAt(brem_t *em, brem_pollset *ps, int i)
{
    // Inside a callback (dispatch depth above 0) the entry is only marked, so psWait's loop
    // indexes stay valid, and its socket is cleared so poll never sees it. Otherwise the entry is
    // removed at once.
    if (brem__dispatchDepth(em) > 0) {
        brlog("EVPOLL", BRLOG_DEBUG, "++++ Just marking for later removal [%d]\n", i);
        ps->fds[i].sock = BRSOCKET_INVALID;
        ps->fds[i].events = 0;
        ps->fds[i].revents = 0;
        ps->evts[i] = MARKED;
        ps->marked++;
    } else {
        brlog("EVPOLL", BRLOG_DEBUG, "++++ Removing event [%d]\n", i);
        dropEntry(ps, i);
    }
    return 0;
}

static int psRemove(brem_t *em, brevent_s *evt)
{
    if (!validSocketEvent(evt))
        return BRERR_UNSUPPORTED;
    brem_pollset *ps = state(em);
    int i = findEntry(ps, evt->handle);
    return i < 0 ? BRERR_NOENT : removeAt(em, ps, i);
}

static int psUpdate(brem_t *em, brevent_s *evt)
{
    if (!validSocketEvent(evt))
        return BRERR_UNSUPPORTED;
    brem_pollset *ps = state(em);
    int i = findEntry(ps, evt->handle);
    short ev = brpollset__pollEvents(evt->flags);
    // Interest with neither read nor write removes the entry; it is no error when the socket is
    // not in the set. An unknown socket with some interest is added.
    if (ev == 0)
        return i < 0 ? 0 : removeAt(em, ps, i);
    if (i < 0)
        return place(ps, evt);
    brlog("EVPOLL", BRLOG_DEBUG, "++++ Updating socket flags [%d] 0x%x -> 0x%x\n", i,
          (unsigned)ps->fds[i].events, (unsigned)ev);
    // Only the poll events change; the stored event pointer stays.
    ps->fds[i].events = ev;
    return 0;
}

static int psWait(brem_t *em, void *ignored, int timeout)
{
    brem_pollset *ps = state(em);
    // Any negative time-out means waiting without limit.
    if (timeout < 0)
        timeout = -1;
    brlog("EVGEN", BRLOG_DEBUG, "<--- Calling brsocket_poll() with %d fds and %d timeout\n",
          ps->count + 1, timeout);
    // pollWithWake can return before clearing any results when it meets an invalid socket, so old
    // reports are cleared here first.
    for (int i = 0; i < ps->count; i++)
        ps->fds[i].revents = 0;
    /* Marked entries hold no socket; keep them out of the poll. */
    if (ps->marked)
        compact(ps);
    int wake = 0;
    int rc = brsocket_pollWithWake(ps->fds, ps->count, ps->wakefd, &wake, timeout);
    // An interrupted wait fires nothing and counts as 0 fired.
    if (rc == BRERR_INTR) {
        brlog("EVGEN", BRLOG_DEBUG, "---> brsocket_poll() interrupted -- returning up stack...\n");
        return 0;
    }
    if (rc < 0) {
        brlog("EVGEN", BRLOG_ERROR, "brsocket_poll failed: %d\n", rc);
        return rc;
    }
    brlog("EVGEN", BRLOG_DEBUG, "---> brsocket_poll() returned %d fds\n", rc);
    if (wake) {
        uint64_t v;
        brlog("EVGEN", BRLOG_DEBUG, " --  [%d] Event 0x%x on break socket\n", 0, 1u);
        // Reads until the non-blocking eventfd is empty, so one wait consumes every pending wake.
        while (read(ps->wakefd, &v, sizeof v) > 0) {
        }
    }
    int fired = 0;
    ps->iterating = 1;
    for (int i = 0; i < ps->count; i++) {
        short rv = ps->fds[i].revents;
        if (!rv)
            continue;
        // A closed descriptor is dropped at once, and i steps back because dropEntry moved the
        // next entry into slot i.
        if (rv & BRSOCKET_POLLNVAL) {
            brlog("EVGEN", BRLOG_DEBUG, " --  [%d] Event 0x%x -- File descriptor closed!\n", i,
                  (unsigned)rv);
            if (ps->evts[i] == MARKED)
                ps->marked--;
            dropEntry(ps, i);
            i--;
            continue;
        }
        brevent_s *evt = ps->evts[i];
        if (evt == MARKED)
            continue;
        brlog("EVGEN", BRLOG_DEBUG, " --  [%d] Event 0x%x on socket %lld\n", i, (unsigned)rv,
              (long long)(intptr_t)ps->fds[i].sock);
        // Sums brem__fire's result for each event with a report.
        fired += brem__fire(em, evt, BREVENT_TYPE_SOCKET, brpollset__reported(rv), 0, nullptr);
    }
    ps->iterating = 0;
    // Marks left by callbacks are removed now that the walk is over.
    compact(ps);
    return fired;
}

static int psWake(brem_t *em)
{
    uint64_t one = 1;
    /* A full counter already means "wake up". */
    (void)!write(state(em)->wakefd, &one, sizeof one);
    return 0;
}

const brem_low_handler_t brem_pollset_handler = {
    "generic", psInit, psDestroy, psAdd, psRemove, psUpdate, psWait, psWake,
};
