/* The event manager. */
#include "core/brevent.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlist.h"
#include "core/brlog.h"
#include "core/brpollset.h"
#include "core/brthread.h"
#include "core/brtree.h"
#include "core/voobj.h"

#define TAG "BREVENT"
// Upper bound on records per manager; brem__newWithLowHandler rejects any count outside
// 1..RECORDS_MAX.
#define RECORDS_MAX 65536

// Which of the manager's lists holds an event's link; L_NONE means it is on none, as when it is
// only in the trees.
enum { L_NONE = 0, L_FREE, L_PEND, L_PENDRM };

struct brem_s {
    int quit;
    int exit_value;
    // Dispatch passes in progress, changed atomically so brem__dispatchDepth and waiterMayGo can
    // read it.
    volatile int32_t depth;
    // The creating thread: only it dispatches, applies pending changes and removes events at once.
    brthread_s *owner;
    /* Recursive: brevent__dnref takes it, and the dispatch pass, the
     * removals and brem__removeEvent drop references while holding it. */
    brmutex_s *lock;
    brtree_s stree;               /* socket handle -> event */
    brtree_s ttree;               /* due time -> event */
    // Free records, events waiting for the owner to add or update them, and events waiting for a
    // scheduled removal.
    brlist_s freel, pend, pendrm;
    int nrec;
    brevent_s *recs;
    brtree_node_s *tnodes;        /* both trees, two per record */
    // Shared by both trees; records * 2 nodes, since one record can sit in both trees at once.
    brallocator_s tpool;
    brtree_node_s *lnodes;        /* list links, one per record */
    // One node per record is enough because listPut keeps each record on at most one list.
    brallocator_s lpool;
    const brem_low_handler_t *low;
    void *low_state;
    brcond_s *removed;            /* signalled when scheduled removals are done */
    int waiters;                  /* threads blocked in a waiting removal */
    int released;                 /* brem__destroy let the waiters go */
    // Raised once per dispatch; an event's fired_pass is compared with it to fire a timer at most
    // once per pass.
    uint64_t pass;
};

// Null-terminated; the first entry is the default when no name is given or none matches.
static const brem_low_handler_t *const g_lowHandlers[] = {&brem_pollset_handler, nullptr};

int brem__dispatchDepth(brem_t *em) { return __atomic_load_n(&em->depth, __ATOMIC_ACQUIRE); }
int brem__recordCount(brem_t *em) { return em->nrec; }
void **brem__lowState(brem_t *em) { return &em->low_state; }
// Always reports the operation as unsupported.
int brem__signalMessage(void) { return BRERR_UNSUPPORTED; }

static int isOwner(brem_t *em) { return brthread__self() == em->owner; }

static int hasTimer(const brevent_s *e)
{
    // period -1 means no period, the value clearRecord gives; a socket has a timer only with
    // BREVENT_TIME set.
    return e->period >= 0 && (e->type == BREVENT_TYPE_TIMER || (e->flags & BREVENT_TIME));
}

static brlist_s *listOf(brem_t *em, int which)
{
    // Any value other than L_FREE or L_PEND, L_PENDRM included, maps to the removal list.
    return which == L_FREE ? &em->freel : which == L_PEND ? &em->pend : &em->pendrm;
}

static const char *where(const brevent_s *e)
{
    // A label for log lines: the list tag is checked first, then which tree nodes the event holds.
    switch (e->list) {
    case L_PEND: return (e->flags & BREVENT_PENDING_UPDATE) ? "PENDUPDATE LIST" : "PENDADD LIST";
    case L_PENDRM: return "PENDREMOVE LIST";
    case L_FREE: return "EMPTY LIST";
    }
    if (e->snode && e->tnode)
        return "SOCKET & TIME TREE";
    if (e->snode)
        return "SOCKET TREE";
    if (e->tnode)
        return "TIME TREE";
    return "ORPHANED?";
}

#define EVFMT "[%p][%s] -- %d 0x%x %d %lld"
#define EVARGS(e) (void *)(e), (e)->name, (e)->type, (e)->flags, (e)->period, \
                  (long long)(intptr_t)(e)->handle
#define EVFMT2 EVFMT " -- 0x%x %d -- %d\n"
#define EVARGS2(e) EVARGS(e), (e)->pflags, (e)->pperiod, (int)(e)->refs

/* Lists and trees: called under the lock; the pools are sized so that
 * nothing here can run out. */
static void listPut(brem_t *em, int which, brevent_s *e)
{
    if (e->link) {
        brlog(TAG, BRLOG_ERROR, "**** BAD LIST ALLOC EVENT " EVFMT2, EVARGS2(e));
        BRASSERT(!e->link);
    }
    e->link = brlist__append(listOf(em, which), e);
    BRASSERT(e->link);
    e->list = which;
}

static void listTake(brem_t *em, brevent_s *e)
{
    if (e->link)
        brlist__removeNode(listOf(em, e->list), e->link);
    e->link = nullptr;
    e->list = L_NONE;
}

static void timeInsert(brem_t *em, brevent_s *e)
{
    brevent__upref(e);
    e->tkey = e->due;
    // The tree is keyed on tkey, a copy of due, so brem__fire can set a new due before re-keying
    // without moving the key of a node still in the tree.
    e->tnode = brtree__insert(&em->ttree, &e->tkey, e);
    BRASSERT(e->tnode);
}

/* Takes the event out of the time tree and drops the tree's reference. */
static int timeRemove(brem_t *em, brevent_s *e)
{
    if (!e->tnode)
        return BRERR_NOENT;
    brtree__removeNode(&em->ttree, e->tnode);
    e->tnode = nullptr;
    e->tkey = 0;
    brevent__dnref(e);
    return 0;
}

// Everything but the em back-pointer is zeroed; handle and both periods get their "none" values.
static void clearRecord(brevent_s *e)
{
    brem_t *em = e->em;
    memset(e, 0, sizeof *e);
    e->em = em;
    e->handle = BRSOCKET_INVALID;
    e->period = -1;
    e->pperiod = -1;
}

int brevent__upref(brevent_s *evt)
{
    brinterlocked__increment(&evt->refs);
    return 0;
}

int brevent__dnref(brevent_s *evt)
{
    // Only the call that takes the count to zero recycles the record, under the lock; the lock is
    // recursive because most callers already hold it.
    if (brinterlocked__decrement(&evt->refs) != 0)
        return 0;
    brem_t *em = evt->em;
    BrMutexGuard hold(em->lock);
    if (evt->flags & BREVENT_PENDING_ADD)
        brlog(TAG, BRLOG_ERROR, "**** BAD DESTROY -- STILL PENDING ADD " EVFMT2, EVARGS2(evt));
    if (evt->flags & BREVENT_PENDING_REMOVE)
        brlog(TAG, BRLOG_ERROR, "**** BAD DESTROY -- STILL PENDING REMOVE " EVFMT2, EVARGS2(evt));
    if (evt->flags & BREVENT_PENDING_UPDATE)
        brlog(TAG, BRLOG_ERROR, "**** BAD DESTROY -- STILL PENDING UPDATE " EVFMT2, EVARGS2(evt));
    if (evt->link || evt->tnode || evt->snode) {
        brlog(TAG, BRLOG_ERROR, "**** BAD LIST DESTROY EVENT " EVFMT2, EVARGS2(evt));
        BRASSERT(!evt->link && !evt->tnode && !evt->snode);
    }
    brlog(TAG, BRLOG_DEBUG, "++++ Destroying event " EVFMT "\n", EVARGS(evt));
    // The record is zeroed and reused by a later brem__newEventEx, so a pointer kept past the last
    // reference sees a cleared or different event.
    clearRecord(evt);
    listPut(em, L_FREE, evt);
    return 0;
}

/* ------------------------------------------------------------ lifecycle */

static void freeManager(brem_t *em)
{
    // Also tears down a half-built manager: the lock and condition are checked, and free accepts
    // null for the arrays.
    if (em->lock)
        brmutex__free(em->lock);
    if (em->removed)
        brcond__free(em->removed);
    free(em->recs);
    free(em->tnodes);
    free(em->lnodes);
    free(em);
}

int brem__new(brem_t **out, int records) { return brem__newWithLowHandler(out, records, nullptr); }

int brem__newWithLowHandler(brem_t **out, int records, const char *lowhandler)
{
    if (!out || records <= 0 || records > RECORDS_MAX)
        return BRERR_INVAL;
    brem_t *em = (brem_t *)calloc(1, sizeof *em);
    if (!em)
        return BRERR_NOMEM;
    em->owner = brthread__self();
    em->nrec = records;
    em->recs = (brevent_s *)calloc((size_t)records, sizeof *em->recs);
    em->tnodes = (brtree_node_s *)calloc((size_t)records * 2, sizeof *em->tnodes);
    em->lnodes = (brtree_node_s *)calloc((size_t)records, sizeof *em->lnodes);
    if (!em->recs || !em->tnodes || !em->lnodes) {
        freeManager(em);
        return BRERR_NOMEM;
    }
    em->low = g_lowHandlers[0];
    // The loop does not stop at a match, so the last matching name wins; a name that matches none
    // keeps the default without an error.
    for (int i = 0; lowhandler && g_lowHandlers[i]; i++)
        if (strcmp(g_lowHandlers[i]->name, lowhandler) == 0) {
            em->low = g_lowHandlers[i];
            brlog(TAG, BRLOG_INFO, "Using Low Handler '%s'\n", em->low->name);
        }
    int rc = em->low->init(em);
    if (rc < 0) {
        freeManager(em);
        return rc;
    }
    /* Recursive: see brem_s::lock. */
    if (brmutex__new(&em->lock, BRMUTEX_RECURSIVE, "brevent") < 0 || brcond__new(&em->removed) < 0) {
        em->low->destroy(em);
        freeManager(em);
        return BRERR_NOMEM;
    }
    brallocator__initPool(&em->tpool, em->tnodes, records * 2);
    brallocator__initPool(&em->lpool, em->lnodes, records);
    brtree__init(&em->stree, brcmp__ptr, &em->tpool);
    brtree__init(&em->ttree, brcmp__int64, &em->tpool);
    brlist__init(&em->freel, &em->lpool);
    brlist__init(&em->pend, &em->lpool);
    brlist__init(&em->pendrm, &em->lpool);
    // em is set first because clearRecord keeps that field; every record starts on the free list,
    // using one list node each.
    for (int i = 0; i < records; i++) {
        em->recs[i].em = em;
        clearRecord(&em->recs[i]);
        listPut(em, L_FREE, &em->recs[i]);
    }
    *out = em;
    return 0;
}

// A destroy callback captured under the lock so it can run after the lock is dropped; evt is set
// only by runRemovals, which marks it done afterwards.
struct DestroyCall {
    brevent_destroy_cb_t fn;
    void *user;
    brevent_s *evt;
};

int brem__destroy(brem_t *em)
{
    if (!em)
        return BRERR_INVAL;
    BrMutexGuard hold(em->lock);
    /* Nobody dispatches any more: let blocked removers go, and wait until
     * they have left the lock and condition this is about to free. */
    em->released = 1;
    brcond__broadcast(em->removed);
    while (em->waiters > 0)
        brcond__wait(em->removed, em->lock);
    // Only events still waiting for a scheduled removal get their destroy callbacks here; if
    // calloc fails they are skipped, but sockets marked for closing are still closed.
    int n = brlist__count(&em->pendrm), k = 0;
    DestroyCall *calls = (DestroyCall *)calloc((size_t)(n ? n : 1), sizeof *calls);
    for (brlist_node_s *node = em->pendrm.head; node; node = node->next) {
        brevent_s *e = (brevent_s *)node->value;
        if (calls && e->destroy)
            calls[k++] = {e->destroy, e->user, nullptr};
        /* A socket its remover asked to have closed is closed here. */
        if ((e->remove_opts & BREVENT_REMOVE_CLOSE) && e->type == BREVENT_TYPE_SOCKET &&
            e->handle != BRSOCKET_INVALID) {
            brsocket_close(e->handle);
            e->handle = BRSOCKET_INVALID;
        }
    }
    hold.unlock(); /* before the callbacks, and before the lock is freed */
    for (int i = 0; i < k; i++)
        calls[i].fn(calls[i].user);
    free(calls);
    int rc = em->low->destroy(em);
    freeManager(em);
    return rc;
}

/* --------------------------------------------------------------- events */

int brem__newEvent(brem_t *em, brevent_s **out, const char *name, int type, unsigned flags,
                   int period, brsocket_t handle, brevent_cb_t cb, void *user)
{
    return brem__newEventEx(em, out, name, type, flags, period, handle, cb, user, nullptr);
}

int brem__newEventEx(brem_t *em, brevent_s **out, const char *name, int type, unsigned flags,
                     int period, brsocket_t handle, brevent_cb_t cb, void *user,
                     brevent_destroy_cb_t destroy)
{
    if (!em || !cb)
        return BRERR_INVAL;
    if (!name)
        name = "";
    // A timer needs period >= 0 and always gets BREVENT_TIME. A socket with BREVENT_TIME needs
    // period >= 0, and period > 0 needs BREVENT_TIME: a socket with TIME and period 0 passes,
    // period 5 without TIME is rejected.
    if (type == BREVENT_TYPE_TIMER) {
        if (period < 0)
            return BRERR_INVAL;
        flags |= BREVENT_TIME;
    } else if (type != BREVENT_TYPE_SOCKET && type != BREVENT_TYPE_SOCKET_TIMEONLY) {
        return BRERR_INVAL;
    } else if ((period > 0 && !(flags & BREVENT_TIME)) || ((flags & BREVENT_TIME) && period < 0)) {
        return BRERR_INVAL;
    } else if (type == BREVENT_TYPE_SOCKET && (!handle || handle == BRSOCKET_INVALID)) {
        return BRERR_INVAL; /* it could never be polled, nor removed */
    }
    brlog(TAG, BRLOG_DEBUG, "++++ Creating event [%s] -- %d 0x%x %d %p\n", name, type, flags,
          period, (void *)handle);
    BrMutexGuard hold(em->lock);
    // With no free record, every record's state is dumped to the log and the call fails with
    // BRERR_NOSPACE.
    brevent_s *e = (brevent_s *)brlist__popFront(&em->freel);
    if (!e) {
        brlog(TAG, BRLOG_ERROR, "**** No room to creating event [%s] -- %d 0x%x %d %p\n", name,
              type, flags, period, (void *)handle);
        for (int i = 0; i < em->nrec; i++) {
            brevent_s *r = &em->recs[i];
            brlog(TAG, BRLOG_ERROR, "    [%3d][%s] %d 0x%x %d %lld %s\n", i, r->name, r->type,
                  r->flags, r->period, (long long)(intptr_t)r->handle, where(r));
        }
        return BRERR_NOSPACE;
    }
    e->link = nullptr;
    e->list = L_NONE;
    e->refs = 1; /* the pending list's */
    e->type = type;
    // The caller cannot set ACTIVE or PENDING_REMOVE; PENDING_ADD marks an event that the owner's
    // next pass will apply.
    e->flags = (flags & ~(BREVENT_ACTIVE | BREVENT_PENDING_REMOVE)) | BREVENT_PENDING_ADD;
    e->period = period;
    // The minimums start at INT_MAX so the first callback's timings replace them.
    e->latency_min = e->run_min = INT_MAX;
    e->handle = type == BREVENT_TYPE_TIMER ? BRSOCKET_INVALID : handle;
    e->user = user;
    e->callback = cb;
    e->destroy = destroy;
    snprintf(e->name, sizeof e->name, "%s", name);
    if (out) {
        // A caller who asks for the event gets its own reference on top of the pending list's.
        brevent__upref(e);
        *out = e;
    }
    listPut(em, L_PEND, e);
    hold.unlock();
    // Another thread wakes the owner's wait so the add is applied soon; the owner applies it at
    // the start of its next pass anyway.
    if (!isOwner(em))
        em->low->wake(em);
    return 0;
}

/* Owner thread, under the lock. */
static int updateInternal(brem_t *em, brevent_s *e)
{
    brlog(TAG, BRLOG_DEBUG, "++++ Updating event " EVFMT " -- 0x%x %d\n", EVARGS(e), e->pflags,
          e->pperiod);
    int had_timer = hasTimer(e);
    // The old timer entry is dropped first, since the new flags or period may change whether, and
    // when, the event is timed.
    if (had_timer && (e->flags & BREVENT_ACTIVE) && timeRemove(em, e) < 0)
        brlog(TAG, BRLOG_ERROR, "**** UPDATE -- TNODE NOT PRESENT " EVFMT2, EVARGS2(e));
    // State bits stay as they are; every other bit comes from the requested flags.
    e->flags = (e->pflags & ~BREVENT_STATE_MASK) | (e->flags & BREVENT_STATE_MASK);
    e->period = e->pperiod;
    e->pperiod = -1;
    int rc = 0;
    if (e->flags & BREVENT_ACTIVE) {
        if (hasTimer(e)) {
            // The due time is recomputed only when the event gained a timer; one that already had
            // a timer keeps its due time, which applyPending resets for a queued update.
            if (!had_timer)
                e->due = brtime__getTicks() + e->period;
            timeInsert(em, e);
        }
        if (e->type == BREVENT_TYPE_SOCKET)
            rc = em->low->update(em, e);
    }
    brlog(TAG, BRLOG_DEBUG, "++++ Updating event complete " EVFMT " -- 0x%x %d\n", EVARGS(e),
          e->pflags, e->pperiod);
    return rc;
}

int brem__updateEvent(brevent_s *evt, unsigned flags, int period)
{
    if (!evt || !evt->em)
        return BRERR_INVAL;
    brem_t *em = evt->em;
    if (evt->type == BREVENT_TYPE_TIMER)
        flags |= BREVENT_TIME;
    BrMutexGuard hold(em->lock);
    brlog(TAG, BRLOG_DEBUG,
          "++++ Attempting to update event [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d [%p][%p]\n",
          EVARGS(evt), flags, period, (void *)em, (void *)brthread__self());
    int rc = 0;
    // An update that changes neither the non-state flags nor the period is a no-op and returns 0.
    if ((flags & ~BREVENT_STATE_MASK) == (evt->flags & ~BREVENT_STATE_MASK) &&
        period == evt->period) {
        brlog(TAG, BRLOG_DEBUG,
              "++++ Ignoring update -- already in that state " EVFMT " -- 0x%x %d -- %s\n",
              EVARGS(evt), flags, period, where(evt));
    } else if (evt->flags & BREVENT_PENDING_ADD) {
        brlog(TAG, BRLOG_ERROR, "**** BAD UPDATE -- STILL PENDING ADD " EVFMT2, EVARGS2(evt));
        BRASSERT(!(evt->flags & BREVENT_PENDING_ADD));
    } else if (evt->flags & BREVENT_PENDING_REMOVE) {
        brlog(TAG, BRLOG_ERROR, "**** BAD UPDATE -- STILL PENDING REMOVE " EVFMT2, EVARGS2(evt));
        BRASSERT(!(evt->flags & BREVENT_PENDING_REMOVE));
    } else if (evt->flags & BREVENT_PENDING_UPDATE) {
        brlog(TAG, BRLOG_ERROR, "**** BAD UPDATE -- STILL PENDING UPDATE " EVFMT2, EVARGS2(evt));
        BRASSERT(!(evt->flags & BREVENT_PENDING_UPDATE));
    } else if (!(evt->flags & BREVENT_ACTIVE)) {
        rc = BRERR_NOENT; /* already removed */
    } else {
        evt->pflags = (flags & ~BREVENT_STATE_MASK) |
                      (evt->flags & (BREVENT_ACTIVE | BREVENT_PENDING_REMOVE));
        evt->pperiod = period;
        // The owner applies the change at once. Another thread queues it with PENDING_ADD and
        // PENDING_UPDATE set, so applyPending routes it to updateInternal; the event stays active
        // and in its trees meanwhile.
        if (isOwner(em)) {
            rc = updateInternal(em, evt);
        } else {
            brlog(TAG, BRLOG_DEBUG, "++++ Scheduling Updating event " EVFMT " -- 0x%x %d\n",
                  EVARGS(evt), flags, period);
            evt->flags |= BREVENT_PENDING_ADD | BREVENT_PENDING_UPDATE;
            brevent__upref(evt);
            listPut(em, L_PEND, evt);
            hold.unlock();
            em->low->wake(em);
            return 0;
        }
    }
    return rc;
}

/* The removal itself: owner thread, under the lock. */
static void removeInternal(brem_t *em, brevent_s *e, unsigned options)
{
    brlog(TAG, BRLOG_DEBUG, "---- Removing pending event " EVFMT "\n", EVARGS(e));
    /* A scheduled removal's timer entry may already have been dropped by the
     * pass that found it due. */
    int scheduled = (e->flags & BREVENT_PENDING_REMOVE) != 0;
    // PENDING_REMOVE is set here even for an immediate removal; brem__removeEvent clears it
    // afterwards.
    e->flags = (e->flags & ~(BREVENT_ACTIVE | BREVENT_PENDING_ADD)) | BREVENT_PENDING_REMOVE;
    if (timeRemove(em, e) < 0 && hasTimer(e) && !scheduled)
        brlog(TAG, BRLOG_ERROR, "**** DESTROY -- TNODE NOT PRESENT " EVFMT2, EVARGS2(e));
    if (e->type != BREVENT_TYPE_SOCKET)
        return;
    if (!e->handle || e->handle == BRSOCKET_INVALID) {
        brlog(TAG, BRLOG_ERROR, "**** BAD DESTROY -- SOCKET CLOSE TOO SOON " EVFMT2, EVARGS2(e));
        BRASSERT(e->handle != BRSOCKET_INVALID);
    }
    // The low handler drops the socket before it is closed, and the socket tree's reference is
    // dropped last.
    em->low->remove(em, e);
    if (options & BREVENT_REMOVE_CLOSE) {
        brlog(TAG, BRLOG_DEBUG, "(-) Closed socket [%lld]\n", (long long)(intptr_t)e->handle);
        brsocket_close(e->handle);
        e->handle = BRSOCKET_INVALID;
    }
    if (e->snode) {
        brtree__removeNode(&em->stree, e->snode);
        e->snode = nullptr;
        brevent__dnref(e);
    }
}

/* A waiting remover is let go once its removal is done, or once nobody will
 * dispatch again: the manager quit and its last pass ended, or it is being
 * destroyed. */
static int waiterMayGo(brem_t *em, brevent_s *e)
{
    return e->remove_done || em->released ||
           (em->quit && brem__dispatchDepth(em) == 0);
}

int brem__removeEvent(brevent_s *evt, unsigned options)
{
    if (!evt || !evt->em)
        return BRERR_INVAL;
    brem_t *em = evt->em;
    int owner = isOwner(em);
    brevent_destroy_cb_t dfn = nullptr;
    void *duser = nullptr;
    int rc = BRERR_NOENT, scheduled = 0;

    BrMutexGuard hold(em->lock);
    // Cancels a pending add or update. An event never activated is finished here, and its destroy
    // callback runs on this thread once the lock is dropped.
    if (evt->flags & BREVENT_PENDING_ADD) {
        brlog(TAG, BRLOG_DEBUG, "---- Scheduling removal of pending event " EVFMT "\n",
              EVARGS(evt));
        evt->flags &= ~(BREVENT_PENDING_ADD | BREVENT_PENDING_UPDATE);
        evt->pperiod = -1;
        if (!(evt->flags & BREVENT_ACTIVE)) {
            dfn = evt->destroy;
            duser = evt->user;
            evt->destroy = nullptr;
        }
        listTake(em, evt);
        rc = 0;
        /* The list's reference; an active event stays held by its trees. */
        brevent__dnref(evt);
    }
    /* An update still pending on an active event was cancelled above; the
     * event itself is still applied and must be removed like any other. */
    if ((evt->flags & BREVENT_ACTIVE) && !(evt->flags & BREVENT_PENDING_REMOVE)) {
        rc = 0;
        // The owner removes at once and runs the destroy callback itself after unlocking.
        if (owner) {
            dfn = evt->destroy;
            duser = evt->user;
            evt->destroy = nullptr;
            removeInternal(em, evt, options);
            evt->flags &= ~BREVENT_PENDING_REMOVE;
        } else {
            // Another thread queues the removal with its own list reference; remove_opts is kept
            // so runRemovals closes the socket as asked.
            brlog(TAG, BRLOG_DEBUG, "---- Scheduling removal of event " EVFMT "\n", EVARGS(evt));
            evt->flags |= BREVENT_PENDING_REMOVE;
            evt->remove_opts = options;
            evt->remove_done = 0;
            brevent__upref(evt);
            listPut(em, L_PENDRM, evt);
            scheduled = 1;
            if (options & BREVENT_REMOVE_WAIT) {
                brevent__upref(evt); /* keeps the record from reuse while we wait */
                em->waiters++;
                em->low->wake(em);
                while (!waiterMayGo(em, evt))
                    brcond__wait(em->removed, em->lock);
                em->waiters--;
                // Wakes brem__destroy, which waits until waiters drops to zero before freeing the
                // lock and condition.
                brcond__broadcast(em->removed);
                brevent__dnref(evt);
            }
        }
    }
    hold.unlock();
    if (dfn)
        dfn(duser);
    // A waiting remover already woke the owner before blocking.
    if (scheduled && !(options & BREVENT_REMOVE_WAIT))
        em->low->wake(em);
    // BRERR_NOENT when the event was neither pending nor active and not already being removed, as
    // on a second removal.
    return rc;
}

/* --------------------------------------------------------------- passes */

int brem__fire(brem_t *em, brevent_s *e, int type, unsigned events, unsigned zero, void *arg)
{
    BrMutexGuard hold(em->lock);
    // An event fires only if the reported bits meet its read, write or time interest or the fixed
    // extra mask, and only while active and not being removed.
    unsigned wanted = (e->flags & (BREVENT_READ | BREVENT_WRITE | BREVENT_TIME)) | 0x0F00;
    if (!(e->flags & BREVENT_ACTIVE) || (e->flags & BREVENT_PENDING_REMOVE) || !(events & wanted)) {
        brlog(TAG, BRLOG_WARNING, "++++ Ignoring event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld -- %d -- %s\n",
              (void *)e, e->name, type, events, e->type, e->flags, e->period,
              (long long)(intptr_t)e->handle, (int)e->refs, where(e));
        return 0;
    }
    // The extra reference keeps the record from being recycled if the callback removes its own
    // event.
    brevent__upref(e);
    hold.unlock(); /* the callback runs without the manager's lock */

    brlog(TAG, BRLOG_DEBUG, "++++ Firing event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld\n",
          (void *)e, e->name, type, events, e->type, e->flags, e->period,
          (long long)(intptr_t)e->handle);
    int64_t t0 = brtime__getTicks();
    e->callback(e, type, events, zero, arg);
    int64_t t1 = brtime__getTicks();

    hold.lock(em->lock);
    // Latency runs from the end of the last callback, or from activation, to this start. With
    // last_cb 100, t0 130 and t1 135, latency is 30, run is 5, and due becomes 135 plus the
    // period.
    int latency = (int)(t0 - e->last_cb), run = (int)(t1 - t0);
    e->fires++;
    e->latency_total += latency;
    e->latency_max = latency > e->latency_max ? latency : e->latency_max;
    e->latency_min = latency < e->latency_min ? latency : e->latency_min;
    e->run_total += run;
    e->run_max = run > e->run_max ? run : e->run_max;
    e->run_min = run < e->run_min ? run : e->run_min;
    e->last_cb = t1;
    e->due = t1 + e->period;
    e->fired_pass = em->pass;
    // A timed event is re-keyed at its new due time; the return of 1 lets the dispatch pass count
    // fired events.
    if ((e->flags & BREVENT_ACTIVE) && hasTimer(e)) {
        BRASSERT(e->tnode);
        timeRemove(em, e);
        timeInsert(em, e);
    }
    hold.unlock();
    brevent__dnref(e);
    return 1;
}

static void applyPending(brem_t *em, int64_t now)
{
    brevent_s *e;
    // Drains the pending list; each event becomes active, with due set to now plus its period, or
    // to now when the period is 0 or none.
    while ((e = (brevent_s *)(em->pend.head ? em->pend.head->value : nullptr)) != nullptr) {
        listTake(em, e);
        e->flags = (e->flags | BREVENT_ACTIVE) & ~BREVENT_PENDING_ADD;
        e->last_cb = now;
        e->due = now + (e->period > 0 ? e->period : 0);
        if (e->flags & BREVENT_PENDING_UPDATE) {
            brlog(TAG, BRLOG_DEBUG, "++++ Handling pending update " EVFMT "\n", EVARGS(e));
            e->flags &= ~BREVENT_PENDING_UPDATE;
            updateInternal(em, e);
        } else {
            brlog(TAG, BRLOG_DEBUG, "++++ Handling pending add " EVFMT "\n", EVARGS(e));
            if (hasTimer(e)) {
                timeInsert(em, e);
                brlog(TAG, BRLOG_DEBUG, "  ++  Interested in time: %lld\n", (long long)e->due);
            }
            // A socket is handed to the low handler and indexed in the socket tree, which takes
            // its own reference.
            if (e->type == BREVENT_TYPE_SOCKET) {
                if (em->low->add(em, e) < 0)
                    brlog(TAG, BRLOG_ERROR, "**** BAD ADD EVENT " EVFMT2, EVARGS2(e));
                brevent__upref(e);
                e->snode = brtree__insert(&em->stree, e->handle, e);
                BRASSERT(e->snode);
            }
        }
        // Drops the pending list's reference; the trees now hold their own.
        brevent__dnref(e);
    }
}

/* Owner thread, under the lock `hold` keeps: the destroy callbacks run with
 * it released, and it is held again on return. */
static void runRemovals(brem_t *em, BrMutexGuard &hold)
{
    int n = brlist__count(&em->pendrm);
    if (n == 0)
        return;
    // Up to 4096 bytes of calls fit on the stack; a larger backlog is allocated on the heap.
    DestroyCall stackcalls[4096 / sizeof(DestroyCall)];
    DestroyCall *calls = stackcalls;
    if ((size_t)n > sizeof stackcalls / sizeof stackcalls[0]) {
        calls = (DestroyCall *)calloc((size_t)n, sizeof *calls);
        BRASSERT(calls);
    }
    int k = 0;
    brevent_s *e;
    while ((e = (brevent_s *)(em->pendrm.head ? em->pendrm.head->value : nullptr)) != nullptr) {
        // The lock is held for the whole loop, so nothing can grow the list past the n counted
        // above.
        if (k >= n) {
            brlog(TAG, BRLOG_ERROR, "**** BAD REMOVE -- TOO MANY CALLBACKS: %d >= %d!\n", k, n);
            BRASSERT(k < n);
        }
        /* Held until its destroy callback has run: a waiting remover is let
         * go only then. */
        brevent__upref(e);
        calls[k++] = {e->destroy, e->user, e};
        e->destroy = nullptr;
        removeInternal(em, e, e->remove_opts);
        listTake(em, e);
        e->flags &= ~BREVENT_PENDING_REMOVE;
        brevent__dnref(e);
    }
    hold.unlock();
    for (int i = 0; i < k; i++)
        if (calls[i].fn)
            calls[i].fn(calls[i].user);
    hold.lock(em->lock);
    // Each event is marked done only after every callback has run; the broadcast then lets waiting
    // removers check waiterMayGo.
    for (int i = 0; i < k; i++) {
        calls[i].evt->remove_done = 1;
        brevent__dnref(calls[i].evt);
    }
    brcond__broadcast(em->removed);
    if (calls != stackcalls)
        free(calls);
}

int brem__dispatch(brem_t *em, void *ignored, int timeout_ms)
{
    if (!isOwner(em)) {
        brlog(TAG, BRLOG_ERROR,
              "**** BAD USAGE -- brem__dispatch must be caled from thread that called brem__new!\n");
        BRASSERT(isOwner(em));
    }
    // Raised before the lock is taken, so a waiting remover does not see depth 0 while the pass is
    // running.
    brinterlocked__increment(&em->depth);
    int64_t now = brtime__getTicks();

    BrMutexGuard hold(em->lock);
    em->pass++;
    applyPending(em, now);
    // A negative timeout waits with no limit; the earliest timer can shorten it. Timeout 1000 with
    // a timer due in 250 gives 250; a timer already due gives 0.
    int limit = timeout_ms < 0 ? -1 : timeout_ms;
    brtree_node_s *first = brtree__first(&em->ttree);
    if (first) {
        int64_t due = *(int64_t *)first->key;
        brlog(TAG, BRLOG_DEBUG, "<--- Found at least one pending timer event: %lld\n",
              (long long)due);
        int64_t wait = due <= now ? 0 : due - now;
        if (wait > INT_MAX)
            wait = INT_MAX;
        if (limit < 0 || wait < limit)
            limit = (int)wait;
    }
    hold.unlock();

    // The wait runs without the lock, so other threads can add, update, remove or wake meanwhile.
    int rc = em->low->wait(em, nullptr, limit);

    hold.lock(em->lock);
    if (rc >= 0) {
        now = brtime__getTicks();
        /* A timer fires at most once per pass: a period-0 timer re-armed at
         * an unmoved tick would otherwise keep the pass from ever ending. */
        while ((first = brtree__first(&em->ttree)) != nullptr) {
            brevent_s *e = (brevent_s *)first->value;
            // The tree is ordered by due time, so the first entry not yet due ends the loop.
            if (e->tkey > now || e->fired_pass == em->pass)
                break;
            // A timer already scheduled for removal is dropped from the tree without firing.
            if (e->flags & BREVENT_PENDING_REMOVE) {
                timeRemove(em, e);
                continue;
            }
            brevent__upref(e);
            hold.unlock();
            // Each fired timer adds 1 to the count from the wait.
            rc += brem__fire(em, e, BREVENT_TYPE_TIMER, BREVENT_TIME, 0, &now);
            hold.lock(em->lock);
            brevent__dnref(e);
        }
    }
    // Scheduled removals run after the timers in every pass, even when the wait failed.
    runRemovals(em, hold);
    brinterlocked__decrement(&em->depth);
    // After quit, the broadcast lets waiting removers see that no pass is in progress.
    if (em->quit)
        brcond__broadcast(em->removed);
    return rc;
}

int brem__run(brem_t *em)
{
    // Each pass waits without a timeout limit; only brem__quit ends the loop.
    while (!__atomic_load_n(&em->quit, __ATOMIC_ACQUIRE))
        brem__dispatch(em, nullptr, -1);
    return em->exit_value;
}

int brem__quit(brem_t *em, int value)
{
    BrMutexGuard hold(em->lock);
    em->exit_value = value;
    // The exit value is stored before the release store of quit, so brem__run, whose acquire load
    // sees quit set, returns that value.
    __atomic_store_n(&em->quit, 1, __ATOMIC_RELEASE);
    brcond__broadcast(em->removed);
    hold.unlock();
    // Wakes a blocked wait so the owner's loop can see quit.
    return em->low->wake(em);
}

int brem__wake(brem_t *em)
{
    if (!isOwner(em))
        em->low->wake(em);
    return 0;
}
