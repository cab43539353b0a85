/* The event manager: a single-threaded event loop for socket readiness and
 * timers.
 *
 * One thread, the owner (the creator), dispatches: it waits through the low
 * handler (the poll set, core/brpollset.h) and calls the callbacks of the
 * events that are due. Any thread may create, update and remove events and
 * quit or wake the manager; requests from other threads are queued under the
 * manager's lock and the owner is woken. Events live in a fixed pool made
 * with the manager, so creating, updating and removing events allocates
 * nothing. Timers are computed from brtime__getTicks.
 *
 * Lock order: the manager's (recursive) lock is never held while a callback
 * or destroy callback runs. Log tag "BREVENT". */
#ifndef CORE_BREVENT_H
#define CORE_BREVENT_H

#include <stdint.h>

#include "core/brsocket.h"

enum brevent_type_t {
    BREVENT_TYPE_TIMER = 1,
    BREVENT_TYPE_SOCKET = 2,
    BREVENT_TYPE_SOCKET_TIMEONLY = 3, /* accepted like 2, but only its timer part works */
};

/* Interest and report bits. */
#define BREVENT_READ 0x0001
#define BREVENT_WRITE 0x0002
#define BREVENT_TIME 0x0004
#define BREVENT_RDHUP 0x0100
#define BREVENT_PRI 0x0200
#define BREVENT_HUP 0x0400
#define BREVENT_ERR 0x0800
/* State bits. */
#define BREVENT_ACTIVE 0x1000
#define BREVENT_PENDING_ADD 0x2000
#define BREVENT_PENDING_REMOVE 0x4000
#define BREVENT_PENDING_UPDATE 0x8000
#define BREVENT_STATE_MASK 0xF000

/* brem__removeEvent options. */
#define BREVENT_REMOVE_CLOSE 0x0001 /* close the event's socket */
#define BREVENT_REMOVE_WAIT 0x0002  /* wait until the owner has removed it */

struct brem_s;
typedef brem_s brem_t;
struct brevent_s;
struct brlist_node_s;
struct brtree_node_s;

/* For a timer: type 1, events BREVENT_TIME, arg points to the pass's int64
 * tick. For a socket: type 2, the reported bits, arg NULL. The result is not
 * used. Runs on the owner thread. */
typedef int (*brevent_cb_t)(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg);
typedef void (*brevent_destroy_cb_t)(void *user);

struct brevent_s {
    int type;
    unsigned flags;
    int period;           /* ms; -1: no timer part */
    brsocket_t handle;    /* -1 after the manager closed it */
    brevent_cb_t callback;
    void *user;
    brevent_destroy_cb_t destroy;
    char name[32];
    /* statistics */
    int64_t fires;
    int64_t last_cb;      /* when the last callback ended */
    int64_t latency_total;
    int latency_max, latency_min;
    int64_t run_total;
    int run_max, run_min;
    /* manager bookkeeping */
    brem_t *em;
    int64_t due;
    int64_t tkey;         /* due time while in the time tree, else 0 */
    unsigned pflags;
    int pperiod;          /* -1: none */
    unsigned remove_opts;
    volatile int32_t refs;
    brlist_node_s *link;  /* the node on the free, pending or pending-remove list */
    int list;             /* which of them; 0 none */
    brtree_node_s *tnode, *snode;
    uint64_t fired_pass;
    int remove_done;      /* a scheduled removal and its destroy callback are done */
};

/* Low handler: the wait mechanism. The one instance is "generic". */
struct brem_low_handler_t {
    const char *name;
    int (*init)(brem_t *em);
    int (*destroy)(brem_t *em);
    int (*add)(brem_t *em, brevent_s *evt);
    int (*remove)(brem_t *em, brevent_s *evt);
    int (*update)(brem_t *em, brevent_s *evt);
    int (*wait)(brem_t *em, void *ignored, int timeout_ms);
    int (*wake)(brem_t *em);
};

int brem__new(brem_t **out, int records);
/* name NULL or "generic"; an unknown name also gets the default. */
int brem__newWithLowHandler(brem_t **out, int records, const char *lowhandler);
/* After the owner stopped dispatching. Calls the destroy callbacks of the
 * removals still scheduled and releases threads waiting on a removal. */
int brem__destroy(brem_t *em);

int brem__newEvent(brem_t *em, brevent_s **out, const char *name, int type, unsigned flags,
                   int period, brsocket_t handle, brevent_cb_t cb, void *user);
/* With `out` the caller holds a reference (brevent__dnref when done). BRERR_INVAL for
 * a bad type, period or flags; BRERR_NOSPACE when the pool is exhausted. */
int brem__newEventEx(brem_t *em, brevent_s **out, const char *name, int type, unsigned flags,
                     int period, brsocket_t handle, brevent_cb_t cb, void *user,
                     brevent_destroy_cb_t destroy);
int brem__updateEvent(brevent_s *evt, unsigned flags, int period);
/* BRERR_NOENT when the event is neither pending add nor active. */
int brem__removeEvent(brevent_s *evt, unsigned options);
int brevent__upref(brevent_s *evt);
int brevent__dnref(brevent_s *evt);

/* One pass; owner thread only. The number of callbacks made, or the low
 * handler's error. timeout < 0: no limit. */
int brem__dispatch(brem_t *em, void *ignored, int timeout_ms);
int brem__run(brem_t *em);
int brem__quit(brem_t *em, int value);
int brem__wake(brem_t *em);
int brem__signalMessage(void);

/* For the low handler. */
int brem__fire(brem_t *em, brevent_s *evt, int type, unsigned events, unsigned zero, void *arg);
int brem__dispatchDepth(brem_t *em);
int brem__recordCount(brem_t *em);
void **brem__lowState(brem_t *em);

#endif
