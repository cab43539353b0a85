/* The HTTP client's asynchronous mode: socket events on the event
 * manager's dispatcher thread, and response handlers on a pool thread. */
#include "net/brhttp_impl.h"

/* ---- asynchronous mode -------------------------------------------------- *
 * Everything below runs on the event manager's dispatcher thread, except
 * the response handler's work item. Each callback is made while holding a
 * reference to the connection and the request; a callback that destroys
 * either ends the processing of the current event at once. */

static bool gone(BRHTTPRequest *r)
{
    // Checked after each fireReq: either condition means a callback has invalidated the request or
    // destroyed its connection, so the caller must stop processing the current event and touch
    // neither record's state again.
    return r->state == BRHTTP_STATE_INVALID ||
           r->conn->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
}

static void fireReq(BRHTTPRequest *r, int event)
{
    BRHTTPConnection *c = r->conn;
    brlog(TAG, BRLOG_VERBOSE5, "+++ Req Event [%.16s][%s] %p", c->host, brhttp__eventName(event),
          (void *)r);
    // Request events are dropped silently on a synchronous connection, while a response handler
    // holds the connection on a pool thread (onthr), or when the request has no callback.
    if (!c->em || c->onthr || !r->cb)
        return;
    if (r->ineventcb > 0)
        brlog(TAG, BRLOG_VERBOSE5, "In callback; nested req event (ineventcb %d)...",
              r->ineventcb);
    // The counter only brackets the callback so that nesting shows up in the log; a nested event
    // is still delivered.
    r->ineventcb++;
    r->cb(c, r, event, r->user);
    r->ineventcb--;
}

static void connLost(BRHTTPConnection *c)
{
    // Each fatal read condition in this file ends here: the owner sees CONNECTION-LOST, then the
    // socket is closed unless that event's callback destroyed the connection.
    connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
}

/* Header bytes of the head request (BRHTTP_STATE_RESPONSE_HEADER): 0 once
 * the header is complete, BRERR_TIMEDOUT for more later, or a code
 * (BRHTTP_STATE_ERROR). */
static int respHeaderData(BRHTTPRequest *r)
{
    // Name used in the log lines of this function.
    static const char who[] = "responseHeaderData";
    // Only the two numeric header-reading states are accepted; any other state returns
    // BRERR_BADSTATE and leaves the request unchanged.
    if (r->state != 5 && r->state != 6) {
        brlog(TAG, BRLOG_WARNING, "receiveHeaderData -- Not waiting for response: %d!", r->state);
        return BRERR_BADSTATE;
    }
    for (;;) {
        // A negative result is a malformed header and fails the request, 1 is a whole header, and
        // any other value means more bytes must be buffered before parsing again.
        int pr = parseHeaderBlock(r, who);
        if (pr < 0) {
            r->state = BRHTTP_STATE_ERROR;
            return pr;
        }
        if (pr == 1) {
            // A 1xx interim response is eaten: the flags keep only their low 16 bits, the response
            // is reset and the loop parses the next header, so a 100 followed by a 200 ends up
            // reporting the 200.
            if (r->status >= 100 && r->status <= 199) {
                brlog(TAG, BRLOG_VERBOSE, "%s -- interim %d response -- Eating it!", who,
                      r->status);
                r->flags &= 0xffffu;
                resetResponse(r);
                continue;
            }
            // The state this leaves decides what reqEvent does next: DONE retires the request at
            // once, RESPONSE_BODY leads to RESPONSE-READ.
            updateResponseState(r);
            return 0;
        }
        // More bytes buffered means parse again; a timeout returns with the header state kept, so
        // the next readable event resumes parsing where it stopped.
        int rd = fillPending(r);
        if (rd > 0)
            continue;
        if (isTimeout(rd))
            return rd;
        r->state = BRHTTP_STATE_ERROR;
        // The header does not fit in the buffer; like every failure below, the request is already
        // set to BRHTTP_STATE_ERROR.
        if (rd == BRERR_NOSPACE) {
            brlog(TAG, BRLOG_ERROR, "responseHeaderData -- NO ROOM TO PARSE: %d!", r->pending);
            return rd;
        }
        // fillPending's 0 is the end of the stream, reported as BRERR_EOF.
        if (rd == 0) {
            brlog(TAG, BRLOG_WARNING, "[%s] EOF hit while parsing response header",
                  r->conn->host);
            return BRERR_EOF;
        }
        return rd;
    }
}

// Declared ahead because movedToDone and reqEvent call each other.
static void reqEvent(BRHTTPRequest *r, unsigned events);

/* The head request is complete: it leaves the in-flight list, bytes read
 * ahead go to the next request, RESP-DONE is fired (its callback destroys
 * the request), and the next request gets its turn. */
static void movedToDone(BRHTTPRequest *r, unsigned events)
{
    BRHTTPConnection *c = r->conn;
    // The request leaves the list only if it is the head; the memmove shifts the rest down one
    // slot, e.g. [r,a,b] with count 3 becomes [a,b] with count 2 and the freed third slot cleared.
    if (c->nreq_inflight > 0 && c->req_inflight[0] == r) {
        memmove(&c->req_inflight[0], &c->req_inflight[1],
                (size_t)(c->nreq_inflight - 1) * sizeof c->req_inflight[0]);
        c->req_inflight[--c->nreq_inflight] = nullptr;
        BRHTTPRequest__dnref(r); /* the list's; the caller holds another */
    }
    BRHTTPRequest *next = c->nreq_inflight ? c->req_inflight[0] : nullptr;
    bool orphan = false;
    // Bytes read past the end of this response belong to the next pipelined response; they move
    // into the next request's buffer only if it already awaits its response and has a buffer.
    if (r->pending) {
        if (next && next->state >= BRHTTP_STATE_RESPONSE_HEADER && next->buf) {
            brlog(TAG, BRLOG_VERBOSE5, "DATAIN moving %u pending bytes to next request...",
                  r->pending);
            memcpy(next->buf, r->rpos, r->pending);
            next->rpos = next->buf;
            next->pending = r->pending;
            next->hdr_intact = 0;
        } else {
            brlog(TAG, BRLOG_ERROR, "DATAIN with pending in error state -- how did we get here?");
            // With no request to take them the stream is out of step, so the connection is dropped
            // after RESPONSE-DONE.
            orphan = true;
        }
        r->pending = 0;
    }
    // This reference keeps c readable across RESPONSE-DONE, whose callback destroys r and may
    // destroy the connection too.
    BRHTTPConnection__upref(c);
    fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_DONE);
    // If the connection survived, leftover bytes with no owner drop it; otherwise a next request
    // already in a response state is processed now with the same events, since the bytes handed to
    // it will raise no new socket event.
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED) {
        if (orphan) {
            connLost(c);
        } else if (c->nreq_inflight && c->evt &&
                   c->req_inflight[0]->state >= BRHTTP_STATE_RESPONSE_HEADER) {
            brlog(TAG, BRLOG_VERBOSE5, "DATAIN hit DONE state -- RECURSE...");
            reqEvent(c->req_inflight[0], events);
        }
    }
    BRHTTPConnection__dnref(c);
}

/* After the body callbacks: read off the trailer, retire when done. */
static void afterBody(BRHTTPRequest *r, unsigned events)
{
    // The RESPONSE-READ callback may have reached the trailer; it is drained here, and a timeout
    // keeps the trailer state for the next readable event.
    if (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
        int rr = readTrailer(r);
        if (rr < 0 && !isTimeout(rr)) {
            connLost(r->conn);
            return;
        }
    }
    // DONE retires the request and starts the next; ERROR drops the connection; any other state
    // waits for more data.
    if (r->state == BRHTTP_STATE_DONE)
        movedToDone(r, events);
    else if (r->state == BRHTTP_STATE_ERROR)
        connLost(r->conn);
}

/* Readable data for the head request. */
static void reqEvent(BRHTTPRequest *r, unsigned events)
{
    BRHTTPConnection *c = r->conn;
    // Both references are held across the whole switch, because any callback fired below may drop
    // the owners' references to either record.
    BRHTTPRequest__upref(r);
    BRHTTPConnection__upref(c);
    switch (r->state) {
    // Data arriving before the request has been sent is unexpected and drops the connection.
    case 1:
    case 2:
    case 3:
        brlog(TAG, BRLOG_ERROR, "DATAIN BEFORE REQUEST SENT!  BUG?!?!: 0x%x!", events);
        connLost(c);
        break;
    // Data while the request body is still going out is treated as fatal, whatever the reason the
    // log suggests.
    case BRHTTP_STATE_REQUEST_BODY:
        brlog(TAG, BRLOG_ERROR, "DATAIN BEFORE REQUEST BODY SENT!  Probably 100 continue?: 0x%x!",
              events);
        connLost(c);
        break;
    case 5:
    case 6: {
        // A timeout waits for the next readable event; any other parse failure drops the
        // connection.
        int rr = respHeaderData(r);
        if (rr < 0) {
            if (!isTimeout(rr))
                connLost(c);
            break;
        }
        // RESPONSE-AVAILABLE lets the owner see the status and headers; its callback may destroy
        // the request, so gone() is checked before r is read again.
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE);
        if (gone(r))
            break;
        // A response without a body reaches DONE straight from the header and retires at once.
        if (r->state == BRHTTP_STATE_DONE) {
            movedToDone(r, events);
            break;
        }
        if (r->state != BRHTTP_STATE_RESPONSE_BODY)
            break;
        // In the same event the owner gets RESPONSE-READ to read body bytes, then afterBody
        // handles the trailer and completion.
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_READ);
        if (!gone(r))
            afterBody(r, events);
        break;
    }
    // Later readable events while the body is still being read.
    case BRHTTP_STATE_RESPONSE_BODY:
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_READ);
        if (!gone(r))
            afterBody(r, events);
        break;
    case BRHTTP_STATE_RESPONSE_TRAILER:
    case BRHTTP_STATE_DONE:
        afterBody(r, events);
        break;
    // BRHTTP_STATE_ERROR or any unknown state.
    default:
        brlog(TAG, BRLOG_ERROR, "DATAIN IN ERROR STATE!  BUG?!?!: 0x%x!", events);
        connLost(c);
        break;
    }
    BRHTTPConnection__dnref(c);
    BRHTTPRequest__dnref(r);
}

// Dispatcher callback for the connection's socket event; it always returns 0 and reports every
// outcome to the owner through events.
int connSockEvent(brevent_s *evt, int type, unsigned events, unsigned, void *)
{
    auto *c = static_cast<BRHTTPConnection *>(evt->user);
    if (type != BREVENT_TYPE_SOCKET) {
        brlog(TAG, BRLOG_ERROR, "Non socket event: %d!", type);
        return 0;
    }
    // The event must still be the connection's current event on its current socket; a stale one is
    // only logged.
    if (evt != c->evt || evt->handle != c->sock) {
        brlog(TAG, BRLOG_ERROR, "Mismatched socket on event!");
        return 0;
    }
    BRHTTPConnection__upref(c);
    // While the connect is pending, an error is checked before a hang-up and both before
    // writability, and writability is resolved with a zero-time brsocket_wait_connected to learn
    // whether the connect succeeded.
    if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_START) {
        if (events & BREVENT_ERR) {
            brlog(TAG, BRLOG_WARNING, "[%s] Error Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_ERROR);
        } else if (events & (BREVENT_HUP | BREVENT_RDHUP)) {
            brlog(TAG, BRLOG_WARNING, "[%s] Hangup Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAILED);
        } else if (events & BREVENT_WRITE) {
            int r = brsocket_wait_connected(c->sock, 0);
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING, "[%s] connect failed: %d", c->host, r);
                connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAILED);
            } else {
                // Once connected the interest becomes read and hang-ups only, so an idle connected
                // socket stops firing for writability; then the owner gets CONNECTION-COMPLETE.
                brem__updateEvent(evt, BREVENT_READ | BREVENT_RDHUP | BREVENT_HUP, -1);
                connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
            }
        } else {
            brlog(TAG, BRLOG_ERROR, "Event in unexpected event flags: 0x%x!", events);
        }
    } else if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) {
        /* data first: a peer that answers and hangs up must not lose its
         * answer to the hang-up */
        if (events & BREVENT_READ) {
            brlog(TAG, BRLOG_VERBOSE5, "[%s] %d in flight", c->host, c->nreq_inflight);
            // Readable with nothing in flight means the server hung up or sent unrequested bytes;
            // either way the connection is dropped.
            if (c->nreq_inflight == 0) {
                brlog(TAG, BRLOG_WARNING, "[%s] DATAIN while no inflight requests -- Either "
                                          "server hangup or protocol error -- closing socket",
                      c->host);
                connLost(c);
            } else {
                // Only the head of the pipeline receives data; later requests get their turn
                // through movedToDone.
                reqEvent(c->req_inflight[0], events);
            }
        }
        // The c->evt == evt test makes sure the read handling above did not already close the
        // socket or replace its event before error or hang-up handling closes it again.
        if (c->evt == evt && (events & BREVENT_ERR)) {
            brlog(TAG, BRLOG_WARNING, "[%s] Error Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_ERROR);
        } else if (c->evt == evt && (events & (BREVENT_HUP | BREVENT_RDHUP))) {
            brlog(TAG, BRLOG_WARNING, "[%s] Hangup Occurred -- closing socket", c->host);
            connLost(c);
        }
    } else {
        // Events in any other connection state are only logged.
        brlog(TAG, BRLOG_ERROR, "Event in unexpected state: %d!", c->evt_state);
    }
    BRHTTPConnection__dnref(c);
    return 0;
}

// Creates a heap connection in the asynchronous mode; em, cb and user are set before connInit, so
// connSetup refuses TLS and connConnect starts a non-blocking connect with a socket event. On
// success *out holds the single reference.
int BRHTTPConnection__newAsync(BRHTTPConnection **out, const char *scheme, const char *host,
                               unsigned port, uint32_t flags, brem_t *em, brhttp_event_cb_t cb,
                               void *user)
{
    if (!out || !em || !cb)
        return BRERR_INVAL;
    *out = nullptr;
    // calloc leaves every field zero, which connInit expects of the fields it does not set.
    BRHTTPConnection *c = (BRHTTPConnection *)calloc(1, sizeof *c);
    if (!c) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    c->em = em;
    c->cb = cb;
    c->user = user;
    // connInit rather than BRHTTPConnection__initInPlace, which zeroes the whole record and would
    // erase em, cb and user.
    int r = connInit(c, scheme, host, port, flags, 0, 0, 0);
    if (r < 0) {
        // connInit has already closed whatever it opened, so the record can be freed directly.
        free(c);
        return r;
    }
    // Marks the record for free() when its last reference goes.
    c->heap = 1;
    *out = c;
    return 0;
}

int BRHTTPConnection__newRequestAsync(BRHTTPConnection *c, BRHTTPRequest **out,
                                      brhttp_event_cb_t cb, void *user, const char *method,
                                      const char *path, const char *protocol)
{
    // Only for an asynchronous connection; the callback and user are attached only when the
    // request was created.
    if (!c || !c->em || !cb || !out)
        return BRERR_INVAL;
    int r = BRHTTPConnection__newRequest(c, out, method, path, protocol);
    if (r == 0) {
        (*out)->cb = cb;
        (*out)->user = user;
    }
    return r;
}

/* ---- response handlers on a pool thread ---- */

static int respHandlerDone(brevent_s *evt, int, unsigned, unsigned, void *)
{
    // Runs on the dispatcher thread as the timer posted by respHandlerFinish, and gives the
    // connection back after the pool thread is done.
    auto *r = static_cast<BRHTTPRequest *>(evt->user);
    BRHTTPConnection *c = r->conn;
    // Keeps r alive through the removal below, whose destroy callback drops the timer's reference.
    BRHTTPRequest__upref(r);
    brem__removeEvent(evt, 0); /* its destroy callback drops the timer's reference */
    // evt_rhreq holds its own reference, dropped at the end only when this request is still the
    // held one; BRHTTPConnection__destroy may already have cleared and dropped it.
    bool held = c->evt_rhreq == r;
    if (held)
        c->evt_rhreq = nullptr;
    // Clearing onthr lets fireReq and connFire call back again; the 30000 ms timeouts set for the
    // pool thread go back to 0.
    c->onthr = 0;
    c->rtimeout = c->wtimeout = 0;
    r->evt_resphdlr = nullptr;
    BRHTTPConnection__upref(c);
    // The socket event removed when the handler was scheduled is added back with read and hang-up
    // interest, unless the connection was destroyed, has no socket, or already has an event.
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED && c->sock != BRHTTP_NOSOCK &&
        !c->evt)
        addSocketEvent(c, "HTTP-DONE-", BREVENT_READ | BREVENT_HUP | BREVENT_RDHUP);
    // An invalidated request gets no RESPONSE-HANDLER-DONE.
    if (r->state != BRHTTP_STATE_INVALID) {
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE);
        /* bytes already read (a handler that never ran, or one that left
         * some) get no socket event: hand them over now */
        if (!gone(r) && c->nreq_inflight && c->req_inflight[0] == r &&
            ((r->state == BRHTTP_STATE_RESPONSE_BODY && r->pending) ||
             r->state == BRHTTP_STATE_RESPONSE_TRAILER || r->state == BRHTTP_STATE_DONE))
            reqEvent(r, 0);
    }
    // The connection is released before the request references so that r stays valid until the
    // last use.
    BRHTTPConnection__dnref(c);
    if (held)
        BRHTTPRequest__dnref(r);
    BRHTTPRequest__dnref(r);
    return 0;
}

static void timerRelease(void *user)
{
    // Destroy callback of the timer: drops the reference respHandlerFinish took for it.
    BRHTTPRequest__dnref(static_cast<BRHTTPRequest *>(user));
}

/* Ends a handler's turn (or stands in for a cancelled one): the dispatcher
 * takes the connection back through a timer. Drops the work item's
 * reference to the request. */
static void respHandlerFinish(BRHTTPRequest *r)
{
    BRHTTPConnection *c = r->conn;
    // With the connection destroyed or being destroyed no timer is posted, so only the work item's
    // reference is dropped below.
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED && !c->indestroy) {
        BRHTTPRequest__upref(r); /* the timer's */
        // A timer event on the manager moves the rest of the turn onto the dispatcher thread,
        // where respHandlerDone runs.
        if (brem__newEventEx(c->em, nullptr, "HTTP-RESPHANDLERDONE", BREVENT_TYPE_TIMER, 0, 0,
                             BRSOCKET_INVALID, respHandlerDone, r, timerRelease) < 0) {
            brlog(TAG, BRLOG_ERROR, "[%s] Failed to post the end of a response handler",
                  c->host);
            // The timer was never created, so its reference is given back here.
            BRHTTPRequest__dnref(r);
        }
    }
    BRHTTPRequest__dnref(r);
}

static void respHandlerWork(void *arg)
{
    auto *r = static_cast<BRHTTPRequest *>(arg);
    // The handler runs on the pool thread with the request's user pointer; while it runs, the
    // connection's read and write timeouts are the 30000 ms set when scheduling.
    if (r->evt_resphdlr)
        r->evt_resphdlr(r->user);
    respHandlerFinish(r);
}

// A cancelled work item still has to end the turn, or the dispatcher would never take the
// connection back.
static void respHandlerCancel(void *arg)
{
    auto *r = static_cast<BRHTTPRequest *>(arg);
    brlog(TAG, BRLOG_WARNING, "[%s] response handler cancelled before it ran", r->conn->host);
    respHandlerFinish(r);
}

// Hands the reading of a response body to a pool thread; allowed only on a connected asynchronous
// connection, with the request in body state and no handler already running.
int BRHTTPRequest__schedRespHandler(BRHTTPRequest *r, brthreadpool_s *pool,
                                    brhttp_resp_handler_t handler)
{
    if (!r || !pool || !handler)
        return BRERR_INVAL;
    BRHTTPConnection *c = r->conn;
    if (!c->em || c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE ||
        r->state != BRHTTP_STATE_RESPONSE_BODY || c->onthr)
        return BRERR_BADSTATE;
    // The socket event is removed so no readable event reaches the dispatcher while the pool
    // thread owns the socket.
    if (c->evt) {
        brevent_s *e = c->evt;
        c->evt = nullptr;
        brem__removeEvent(e, BREVENT_REMOVE_WAIT);
        brevent__dnref(e);
    }
    // Blocking limits for the handler's reads and writes; onthr makes connFire only record events
    // and fireReq drop them until respHandlerDone.
    c->rtimeout = c->wtimeout = 30000;
    c->onthr = 1;
    // Two references: one kept in evt_rhreq and dropped by respHandlerDone or destroy, one for the
    // work item dropped by respHandlerFinish.
    BRHTTPRequest__upref(r); /* evt_rhreq */
    c->evt_rhreq = r;
    r->evt_resphdlr = handler;
    BRHTTPRequest__upref(r); /* the work item */
    int q = brthreadpool__queueWork(pool, respHandlerWork, respHandlerCancel, r);
    // Queueing failed: every step above is undone in reverse and the socket event is added again,
    // with write interest as well.
    if (q < 0) {
        brlog(TAG, BRLOG_WARNING, "[%s] Failed to queue threadq work item for request: %d.",
              c->host, q);
        BRHTTPRequest__dnref(r);
        c->evt_rhreq = nullptr;
        BRHTTPRequest__dnref(r);
        r->evt_resphdlr = nullptr;
        c->onthr = 0;
        c->rtimeout = c->wtimeout = 0;
        if (c->sock != BRHTTP_NOSOCK)
            addSocketEvent(c, "HTTP-",
                             BREVENT_READ | BREVENT_WRITE | BREVENT_HUP | BREVENT_RDHUP);
        return q;
    }
    return 0;
}
