/* HTTP client connections: set-up, connect (synchronous and asynchronous),
 * events to the owner, close, and the connection's bounded reads and
 * writes. */
#include "net/brhttp_impl.h"

/* ---- connections ----------------------------------------------------- */

int BRHTTPConnection__upref(BRHTTPConnection *c)
{
    // Reference counts are atomic, since the pool thread and the dispatcher both hold references.
    return brinterlocked__increment((volatile int32_t *)&c->refs);
}

int BRHTTPConnection__dnref(BRHTTPConnection *c)
{
    // At zero the spare pointer is swapped to null atomically and freed, then the record itself
    // only if it was heap-allocated; a record set up in place remains the caller's memory.
    int n = brinterlocked__decrement((volatile int32_t *)&c->refs);
    if (n == 0) {
        free(__atomic_exchange_n(&c->spare, nullptr, __ATOMIC_ACQ_REL));
        if (c->heap)
            free(c);
    }
    return n;
}

int BRHTTPConnection__isConnected(BRHTTPConnection *c)
{
    return c && c->sock != BRHTTP_NOSOCK;
}

int BRHTTPConnection__isAsync(BRHTTPConnection *c)
{
    return c && c->em != nullptr;
}

int BRHTTPConnection__isDestroyed(BRHTTPConnection *c)
{
    return c && c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
}

int BRHTTPConnection__setTimeouts(BRHTTPConnection *c, int ct, int rt, int wt)
{
    // In the asynchronous mode a zero write timeout is expected, so only synchronous connections
    // warn.
    if (wt == 0 && !c->em)
        brlog(TAG, BRLOG_WARNING, "Are you really sure you want a zero write timeout!");
    c->ctimeout = ct;
    c->rtimeout = rt;
    c->wtimeout = wt;
    return 0;
}

int BRHTTPConnection__getTimeouts(BRHTTPConnection *c, int *ct, int *rt, int *wt)
{
    if (ct)
        *ct = c->ctimeout;
    if (rt)
        *rt = c->rtimeout;
    if (wt)
        *wt = c->wtimeout;
    return 0;
}

void BRHTTPConnection__closeSocket(BRHTTPConnection *c)
{
    // The CLEAN and USED flags are cleared even when there is no socket to close.
    c->flags &= ~(BRHTTP_CONN_CLEAN | BRHTTP_CONN_USED);
    if (c->sock != BRHTTP_NOSOCK) {
        brsocket_close(c->sock);
        c->sock = BRHTTP_NOSOCK;
    }
}

/* The host name (without the port, which the connection keeps) to an
 * address; the port is set here for IPv4. */
static int resolveHost(BRHTTPConnection *c)
{
    // len passes the address buffer's size in and receives the length used.
    int len = (int)sizeof c->address;
    int r = brsocket_resolve(c->hostname, &c->address, &len);
    if (r < 0) {
        // A zeroed address (family 0) is what BRHTTPConnection__openSocket reads as needing a new
        // lookup.
        memset(&c->address, 0, sizeof c->address);
        return r;
    }
    // Only IPv4 and pipe addresses are accepted; any other family clears the address and fails
    // with BRERR_INVAL.
    if (c->address.family == BRSOCKADDR_IPV4) {
        c->address.u.in.port = htons(c->port);
    } else if (c->address.family != BRSOCKADDR_PIPE) {
        memset(&c->address, 0, sizeof c->address);
        return BRERR_INVAL;
    }
    return 0;
}

int BRHTTPConnection__openSocket(BRHTTPConnection *c)
{
    // The host is looked up again only if no address is held.
    if (c->address.family == 0) {
        int r = resolveHost(c);
        if (r < 0) {
            brlog(TAG, BRLOG_VERBOSE4, "Failed to parse or resolve host '%s'", c->host);
            return r;
        }
    }
    // With the proxy flag the socket connects to the proxy's address instead of the host's.
    const brsockaddr *to = (c->flags & BRHTTP_CONN_PROXY) ? &c->proxy : &c->address;
    brsocket_t s = brsocket_socket(to->family, BRSOCKET_STREAM, 0);
    if (s == BRSOCKET_INVALID)
        return BRERR_NOCONN;
    int one = 1;
    // The TCP options apply only to IPv4 sockets; their results are not checked.
    if (to->family == BRSOCKADDR_IPV4) {
        int unsent = (int)BRHTTP_UNSENT_MAX;
        brsocket_setsockopt(s, BRSOL_TCP, BRSO_TCP_NODELAY, &one, sizeof one);
        brsocket_setsockopt(s, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    }
    // The connect is started non-blocking; callers wait for its outcome, synchronously in
    // connConnect or through the socket event in the asynchronous mode.
    brsocket_setsockopt(s, BRSOL_SOCKET, BRSO_NONBLOCK, &one, sizeof one);
    int r = brsocket_connect_start(s, to);
    if (r < 0) {
        brsocket_close(s);
        return r;
    }
    // The connection keeps the socket only once the connect has started.
    c->sock = s;
    return 0;
}

int BRHTTPConnection__waitSocket(BRHTTPConnection *c, int events, int timeout)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return waitSocket(c->sock, events, timeout, "WAIT");
}

int BRHTTPConnection__rawRecv(BRHTTPConnection *c, void *buf, int len)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return skRecv(c->sock, buf, len);
}

int BRHTTPConnection__rawSend(BRHTTPConnection *c, const void *data, int len)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return skSend(c->sock, data, len);
}

/* Waits for the started connect (timeout ms, -1 = no limit); 0 when
 * connected, BRERR_TIMEDOUT when the time ran out, BRERR_INTR when the
 * request was abandoned. The outcome itself comes from the socket layer's
 * zero-time check. */
static int sockWaitConnected(BRHTTPConnection *c, int timeout)
{
    // waitSocket's negative result is an error and 0 means nothing became ready within the time.
    int r = waitSocket(c->sock, 4, timeout, "CONNECT");
    if (r < 0)
        return r;
    if (r == 0)
        return BRERR_TIMEDOUT;
    return brsocket_wait_connected(c->sock, 0);
}

void connCloseWithEvent(BRHTTPConnection *c, int event)
{
    // A transport closes itself and no event is fired here.
    if (c->transport) {
        c->transport->close(c->transport);
        return;
    }
    // No socket, nothing to close, and no event either.
    if (c->sock == BRHTTP_NOSOCK)
        return;
    brlog(TAG, BRLOG_VERBOSE4, "CLOSING SOCKET...");
    // The event comes first under a reference; gone is read before the dnref, which may free the
    // record, and a callback that destroyed the connection has already closed it.
    if (event && c->em) {
        BRHTTPConnection__upref(c);
        connFire(c, event);
        bool gone = c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
        BRHTTPConnection__dnref(c);
        if (gone)
            return;
    }
    if (c->evt) {
        /* the manager closes the socket when it drops the event */
        brevent_s *e = c->evt;
        c->evt = nullptr;
        /* an event the manager never applied is dropped without its socket */
        bool applied = (e->flags & BREVENT_ACTIVE) != 0;
        brem__removeEvent(e, BREVENT_REMOVE_CLOSE);
        brevent__dnref(e);
        if (!applied)
            brsocket_close(c->sock);
        c->sock = BRHTTP_NOSOCK;
    } else {
        BRHTTPConnection__closeSocket(c);
    }
}

// Closes the socket with a CONNECTION-CLOSED event; the record stays usable for connConnect.
int BRHTTPConnection__close(BRHTTPConnection *c)
{
    if (!c)
        return BRERR_INVAL;
    connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
    return 0;
}

static void eventRelease(void *user)
{
    BRHTTPConnection__dnref(static_cast<BRHTTPConnection *>(user));
}

/* A socket event for the connection's socket; the event holds a reference
 * to the connection, given up when the manager drops the event. */
int addSocketEvent(BRHTTPConnection *c, const char *prefix, unsigned interest)
{
    // The event name is the prefix plus at most 20 characters of the host, within 32 bytes.
    char name[32];
    snprintf(name, sizeof name, "%s%.20s", prefix, c->host);
    // The event's reference is taken first and given back here if the event could not be created;
    // otherwise eventRelease drops it.
    BRHTTPConnection__upref(c);
    int r = brem__newEventEx(c->em, &c->evt, name, BREVENT_TYPE_SOCKET, interest, -1, c->sock,
                             connSockEvent, c, eventRelease);
    if (r < 0) {
        c->evt = nullptr;
        BRHTTPConnection__dnref(c);
    }
    return r;
}

/* The started connect of an asynchronous connection: CON-START now,
 * CON-COMPLETE or CON-FAIL from the socket event. */
static int asyncStart(BRHTTPConnection *c)
{
    brlog(TAG, BRLOG_VERBOSE5, "[%s] Unblocking socket for asynchronous http", c->host);
    // CON-START's callback may destroy the connection, so it is held across the callback and the
    // start is abandoned if it did.
    BRHTTPConnection__upref(c);
    connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_START);
    bool gone = c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    BRHTTPConnection__dnref(c);
    if (gone)
        return BRERR_UNSPECIFIED;
    int r = addSocketEvent(c, "HTTP-NEW-",
                             BREVENT_READ | BREVENT_WRITE | BREVENT_RDHUP | BREVENT_HUP);
    // Without the socket event the connect can never complete, so the socket is closed and the
    // owner gets ERROR; the code is returned.
    if (r < 0) {
        brlog(TAG, BRLOG_ERROR, "ERROR: Can't add client socket to event manager: %d", r);
        BRHTTPConnection__closeSocket(c);
        connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
    }
    return r;
}

int connConnect(BRHTTPConnection *c)
{
    // Reconnecting closes the old socket or transport first with CONNECTION-CLOSED; if that
    // callback began destroying the connection, nothing more is done.
    if (c->transport || c->sock != BRHTTP_NOSOCK) {
        brlog(TAG, c->transport ? BRLOG_DEBUG : BRLOG_WARNING, "RECONNECTING %p", (void *)c);
        connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
        if (c->indestroy)
            return BRERR_UNSPECIFIED;
    }
    // A transport does its own connecting.
    if (c->transport)
        return c->transport->connect(c->transport, c->host);
    int r = BRHTTPConnection__openSocket(c);
    if (r < 0) {
        // ERROR reaches the owner only in the asynchronous mode.
        connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
        return r;
    }
    // The asynchronous mode returns once the connect has started.
    if (c->em)
        return asyncStart(c);
    brlog(TAG, BRLOG_VERBOSE5, "[%s] Unblocking for %dms connect timeout", c->host, c->ctimeout);
    // The synchronous mode blocks up to ctimeout for the connect and closes the socket if it
    // failed.
    r = sockWaitConnected(c, c->ctimeout);
    if (r < 0) {
        brlog(TAG, BRLOG_VERBOSE2, "[%s] connect failed: %d", c->host, r);
        BRHTTPConnection__closeSocket(c);
    }
    return r;
}

static bool validHost(const char *h)
{
    if (!h || !*h || strlen(h) > 255)
        return false;
    for (const unsigned char *p = (const unsigned char *)h; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || strchr("/@?#\\%", *p))
            return false;
    return true;
}

static int connSetup(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
                      uint32_t flags, int ct, int rt, int wt)
{
    // The port must be 1 to 65535 to fit the 16-bit field.
    if (!scheme || !validHost(host) || port == 0 || port > 65535)
        return BRERR_INVAL;
    // The asynchronous mode refuses TLS whether it is asked for by flag or by the "https" scheme.
    if (c->em && ((flags & BRHTTP_NEW_TLS) || strcmp(scheme, "https") == 0)) {
        brlog(TAG, BRLOG_ERROR, "TLS connections have no asynchronous mode");
        return BRERR_UNSUPPORTED;
    }
    // The set-up holds the first reference.
    c->refs = 1;
    snprintf(c->scheme, sizeof c->scheme, "%s", scheme);
    snprintf(c->hostname, sizeof c->hostname, "%s", host);
    // The port is left out of host only for http on port 80: "h" for http on 80, but "h:443" for
    // https on 443.
    if (strcmp(c->scheme, "http") == 0 && port == 80)
        snprintf(c->host, sizeof c->host, "%s", c->hostname);
    else
        snprintf(c->host, sizeof c->host, "%s:%u", c->hostname, port);
    c->port = (uint16_t)port;
    if ((flags & BRHTTP_NEW_TLS) || strcmp(scheme, "https") == 0)
        c->flags |= BRHTTP_CONN_TLS;
    c->sock = BRHTTP_NOSOCK;
    c->ctimeout = ct;
    c->rtimeout = rt;
    c->wtimeout = wt;
    if (wt == 0 && !c->em)
        brlog(TAG, BRLOG_WARNING, "Are you really sure you want a zero write timeout!");
    {
        // Providers are tried in order under g_lock; the first one that accepts the connection and
        // creates a transport wins.
        BrMutexGuard g(g_lock);
        for (int i = 0; i < g_nproviders && !c->transport; i++) {
            brhttp_transport_provider_t *p = g_providers[i];
            brhttp_transport_t *t = nullptr;
            if (p->accepts(p, c) && p->create(p, c, &t) == 0 && t)
                c->transport = t;
        }
    }
    // Without a transport, TLS cannot be had; a plain connection looks up its address now, so a
    // bad host fails before any connect.
    if (!c->transport) {
        if (c->flags & BRHTTP_CONN_TLS) {
            brlog(TAG, BRLOG_ERROR, "[%s] No TLS transport available", c->host);
            return BRERR_UNSUPPORTED;
        }
        brlog(TAG, BRLOG_VERBOSE3, "Parsing or looking up host: %s", c->host);
        int r = resolveHost(c);
        if (r < 0) {
            brlog(TAG, BRLOG_VERBOSE3, "Failed to parse or resolve host '%s'", c->host);
            connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
            return r;
        }
    }
    // Every successful set-up ends with a connect attempt.
    return connConnect(c);
}

int BRHTTPConnection__initInPlace(BRHTTPConnection *c, const char *scheme, const char *host,
                                  unsigned port, uint32_t flags, int ct, int rt, int wt)
{
    if (!c)
        return BRERR_INVAL;
    // Zeroes the whole record, asynchronous fields included; an asynchronous connection has to go
    // through connInit.
    memset(c, 0, sizeof *c);
    return connInit(c, scheme, host, port, flags, ct, rt, wt);
}

/* Set-up of a record whose asynchronous fields (if any) are already set;
 * on failure nothing is left open. */
int connInit(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
             uint32_t flags, int ct, int rt, int wt)
{
    int r = connSetup(c, scheme, host, port, flags, ct, rt, wt);
    if (r < 0) {
        // Failure undoes what connSetup made, the transport and the socket, so nothing is left
        // open.
        if (c->transport) {
            c->transport->close(c->transport);
            c->transport->destroy(c->transport);
            c->transport = nullptr;
        }
        BRHTTPConnection__closeSocket(c);
    }
    return r;
}

int BRHTTPConnection__new(BRHTTPConnection **out, const char *scheme, const char *host,
                          unsigned port, uint32_t flags, int ct, int rt, int wt)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    BRHTTPConnection *c = (BRHTTPConnection *)calloc(1, sizeof *c);
    if (!c) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    int r = BRHTTPConnection__initInPlace(c, scheme, host, port, flags, ct, rt, wt);
    if (r < 0) {
        free(c);
        return r;
    }
    // Marks the record for free() when its last reference goes.
    c->heap = 1;
    *out = c;
    return 0;
}

// Returns 1 when a small body meets a small send window and the send buffer could be grown to take
// it whole with 1/16 extra for framing (a maximum of 16384 would give 17408), the unsent allowance
// raised to match; otherwise 0 with the allowance at BRHTTP_UNSENT_MAX.
int BRHTTPConnection__fitBody(BRHTTPConnection *c, int64_t length)
{
    if (!c || c->sock == BRHTTP_NOSOCK)
        return 0;
    int window = 0, len = sizeof window;
    // When the window cannot be read nothing is changed.
    if (brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_SENDWINDOW, &window, &len) < 0)
        return 0;
    /* A window of 0 owes acknowledgements: nothing is known of its pace. */
    bool whole = window > 0 && window < BRHTTP_COLD_WINDOW && length > 0 &&
                 length <= (int64_t)BRHTTP_COLD_BODY_MAX;
    int unsent = (int)BRHTTP_UNSENT_MAX;
    if (whole) {
        /* The head, TLS records' framing and the chunks' lines come on
         * top of the body's bytes. */
        int size = (int)BRHTTP_COLD_BODY_MAX + (int)(BRHTTP_COLD_BODY_MAX / 16);
        if (brsocket_setsockopt(c->sock, BRSOL_SOCKET, BRSO_SNDBUF, &size, sizeof size) < 0)
            whole = false;
        else
            unsent = size;
    }
    // The allowance is set on every path past the window check, so an earlier raise does not carry
    // over to a body that does not fit.
    brsocket_setsockopt(c->sock, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    return whole ? 1 : 0;
}

// Waits until no written byte is left unsent (timeout in ms, negative for no limit): 0 when none
// is left, when the socket cannot report it, or when it turns readable first; else BRERR_TIMEDOUT
// or a poll error.
int BRHTTPConnection__waitSent(BRHTTPConnection *c, int timeout)
{
    if (!c)
        return BRERR_INVAL;
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    int unsent = 0, len = sizeof unsent;
    // An unreadable count is taken as nothing to wait for.
    if (brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_UNSENT, &unsent, &len) < 0)
        return 0;
    if (unsent == 0)
        return 0;
    /* With an allowance of one byte, the socket is writable only once no
     * byte waits unsent. */
    int was = 0, one = 1;
    len = sizeof was;
    if (brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &was, &len) < 0 ||
        brsocket_setsockopt(c->sock, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &one, sizeof one) < 0)
        return 0;
    int64_t start = brtime__getTicks();
    int r = 0;
    while (unsent > 0) {
        // Waits in slices of BRHTTP_SENT_LOOK_MS, cut to the time left: with a 250 ms limit and
        // 200 ms spent, the slice is at most 50 ms.
        int left = BRHTTP_SENT_LOOK_MS;
        if (timeout >= 0) {
            int64_t spent = brtime__getTicks() - start;
            if (spent >= timeout) {
                r = BRERR_TIMEDOUT;
                break;
            }
            left = (int)std::min<int64_t>(left, timeout - spent);
        }
        /* Ready with bytes still unsent is readable: the peer answered or
         * closed first, and may never take them. The answer says why. */
        int p = waitSocket(c->sock, BRSOCKET_POLLOUT | BRSOCKET_POLLIN, left, "SENT");
        if (p < 0) {
            r = p;
            break;
        }
        len = sizeof unsent;
        // Ready while bytes remain unsent stops with r still 0; a slice with nothing ready loops
        // to check the count again.
        if (brsocket_getsockopt(c->sock, BRSOL_TCP, BRSO_TCP_UNSENT, &unsent, &len) < 0 ||
            (p > 0 && unsent > 0))
            break;
    }
    // The allowance found before the wait is put back on every path after it was changed.
    brsocket_setsockopt(c->sock, BRSOL_TCP, BRSO_TCP_NOTSENT_LOWAT, &was, sizeof was);
    return r;
}

int BRHTTPConnection__destroy(BRHTTPConnection *c)
{
    if (!c)
        return BRERR_INVAL;
    // A nested call, for example from a callback fired during this one, does nothing.
    if (c->indestroy) {
        brlog(TAG, BRLOG_ERROR, "[%p] WARNING: Nested connection destroy (%d)!", (void *)c,
              c->indestroy);
        return 0;
    }
    // Set first so that the callbacks fired below and respHandlerFinish see the destroy under way.
    c->indestroy = 1;
    if (c->transport) {
        c->transport->close(c->transport);
        c->transport->destroy(c->transport);
        c->transport = nullptr;
    } else {
        connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
    }
    // Drops the reference held for a scheduled response handler.
    if (c->evt_rhreq) {
        BRHTTPRequest *r = c->evt_rhreq;
        c->evt_rhreq = nullptr;
        BRHTTPRequest__dnref(r);
    }
    /* Requests still in flight stay their owners' to destroy; the list's
     * references go now so that no cycle keeps the records alive. */
    while (c->nreq_inflight > 0) {
        BRHTTPRequest *r = c->req_inflight[--c->nreq_inflight];
        c->req_inflight[c->nreq_inflight] = nullptr;
        BRHTTPRequest__dnref(r);
    }
    // connFire returns early on a synchronous connection, so the state is also set directly for
    // requests and later calls to see.
    connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
    c->evt_state = BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    // Drops the creator's reference; the record is freed only when its last holder lets go.
    BRHTTPConnection__dnref(c);
    return 0;
}

/* Connection events reach the owner only in the asynchronous mode. */
void connFire(BRHTTPConnection *c, int event)
{
    brlog(TAG, BRLOG_VERBOSE5, "+++ Con Event [%.16s][%s]", c->host, brhttp__eventName(event));
    if (!c->em) {
        brlog(TAG, BRLOG_VERBOSE5, "This is a synchronous connection; ignoring event...");
        return;
    }
    // While a handler holds the connection on a pool thread, only the state is recorded and no
    // callback runs.
    if (c->onthr) {
        c->evt_state = event;
        return;
    }
    // A repeat of the current event is suppressed when nested inside a callback and only warned
    // about otherwise.
    if (event == c->evt_state) {
        if (c->ineventcb > 0) {
            brlog(TAG, BRLOG_ERROR, "Suppressing nested duplicate event.");
            return;
        }
        brlog(TAG, BRLOG_WARNING, "WARNING: repeat event.");
    } else if (c->ineventcb > 0) {
        brlog(TAG, BRLOG_VERBOSE5, "In callback; nested con event (beneath %s, ineventcb %d)...",
              brhttp__eventName(c->evt_state), c->ineventcb);
    }
    c->evt_state = event;
    if (c->cb) {
        c->ineventcb++;
        c->cb(c, nullptr, event, c->user);
        c->ineventcb--;
    }
}

/* ---- connection I/O -------------------------------------------------- */

/* Only a synchronous connection times out: an asynchronous one reads what
 * is there and is woken again for more. */
static void noteTimeout(BRHTTPConnection *c, int r)
{
    // Both a time-out and "try again" set the flag.
    if ((r == BRERR_TIMEDOUT || r == BRERR_AGAIN) && !c->em)
        c->flags |= BRHTTP_CONN_TIMEDOUT;
}

int BRHTTPConnection__recv(BRHTTPConnection *c, void *buf, int len)
{
    // The flag is cleared each call so it describes only this read.
    c->flags &= ~BRHTTP_CONN_TIMEDOUT;
    if (c->transport) {
        int r = c->transport->read(c->transport, buf, len);
        noteTimeout(c, r);
        return r;
    }
    // The transport path above receives lengths as given; the socket path returns 0 for a length
    // below 1.
    if (len < 1)
        return 0;
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    for (;;) {
        // skRecv's BRERR_TIMEDOUT is treated as nothing to read yet: the loop waits up to rtimeout
        // and tries again, and any other failure returns at once.
        int r = skRecv(c->sock, buf, len);
        if (r >= 0)
            return r;
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "READ: brsocket_recv failed: %d %s!", r, brstrerror(r));
            return r;
        }
        c->nrecvpoll++;
        int p = waitSocket(c->sock, 1, c->rtimeout, "READ");
        // An interrupted wait is returned without a log line.
        if (p == BRERR_INTR)
            return p;
        // Only a synchronous connection is marked as timed out.
        if (p == 0) {
            if (!c->em) {
                brlog(TAG, BRLOG_VERBOSE, "READ: Timeout (%d) waiting for data on connection...",
                      c->rtimeout);
                c->flags |= BRHTTP_CONN_TIMEDOUT;
            }
            return BRERR_TIMEDOUT;
        }
        if (p < 0) {
            brlog(TAG, BRLOG_ERROR, "READ: brsocket_poll failed: %d!", p);
            return p;
        }
    }
}

/* Waits for writability; 1 ready, or BRERR_TIMEDOUT / another code. */
static int waitWritable(BRHTTPConnection *c, int *polls, int timeout)
{
    (*polls)++;
    // waitSocket's 0 becomes BRERR_TIMEDOUT; an interrupted wait is passed on without logging.
    int p = waitSocket(c->sock, 4, timeout, "WRITE");
    if (p == 0) {
        brlog(TAG, BRLOG_VERBOSE, "WRITE: Timeout (%d) waiting to write on connection...",
              timeout);
        return BRERR_TIMEDOUT;
    }
    if (p < 0 && p != BRERR_INTR)
        brlog(TAG, BRLOG_ERROR, "WRITE: brsocket_poll failed: %d!", p);
    return p;
}

static int connSendT(BRHTTPConnection *c, const void *data, int len, int timeout)
{
    // A transport write is one call, with no retry here.
    if (c->transport)
        return c->transport->write(c->transport, data, len);
    if (len < 1)
        return 0;
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    int done = 0;
    // Partial sends continue from where they stopped; a failure after some progress returns the
    // count, so 300 of 1000 sent and then an error returns 300.
    while (done < len) {
        int r = skSend(c->sock, (const char *)data + done, len - done);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "WRITE: send(%d) failed: %d", len - done, r);
            return done ? done : r;
        }
        int p = waitWritable(c, &c->nsendpoll, timeout);
        if (p < 0)
            return done ? done : p;
    }
    return done;
}

int BRHTTPConnection__send(BRHTTPConnection *c, const void *data, int len)
{
    return connSendT(c, data, len, c->wtimeout);
}

int BRHTTPConnection__writev(BRHTTPConnection *c, const brhttp_iovec_s *vec, int count)
{
    if (c->transport)
        return c->transport->writev(c->transport, vec, count);
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    // Only the first 16 non-empty pieces are copied and counted in the total.
    brhttp_iovec_s v[16];
    int n = 0, total = 0;
    for (int i = 0; i < count && n < 16; i++) {
        if (vec[i].len <= 0)
            continue;
        v[n++] = vec[i];
        total += vec[i].len;
        /* Lengths only: a body may be a binary message holding the
         * session token, which no text mask can recognise. */
        brlog(TAG, BRLOG_VERBOSE5, "[%p] WRITEV       {%5d}", (void *)c->sock, vec[i].len);
    }
    int done = 0, first = 0;
    while (done < total) {
        int r = skWritev(c->sock, v + first, n - first);
        if (r > 0) {
            done += r;
            // Whole pieces the send covered are skipped and a partly sent one is advanced: pieces
            // of 100 and 200 with 150 sent leave 150 bytes of the second piece.
            while (first < n && r >= v[first].len) {
                r -= v[first].len;
                first++;
            }
            if (first < n && r > 0) {
                v[first].base = (const char *)v[first].base + r;
                v[first].len -= r;
            }
            continue;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "WRITEV: failed: %d", r);
            return done ? done : r;
        }
        int p = waitWritable(c, &c->nwritevpoll, c->wtimeout);
        if (p < 0)
            return done ? done : p;
    }
    brlog(TAG, BRLOG_VERBOSE5, "[%p] WRITEV RETURNING: %d", (void *)c->sock, done);
    return done;
}

/* Sends all of a framing piece; time-outs are retried a few times, since a
 * piece left half-sent would break the framing of everything after it. */
int sendAll(BRHTTPConnection *c, const char *data, int len)
{
    // Time-outs are retried until the 30th; each wait lasts wtimeout, or 1000 ms when it is 0.
    int done = 0, tries = 0;
    while (done < len) {
        int r = connSendT(c, data + done, len - done, c->wtimeout > 0 ? c->wtimeout : 1000);
        if (r > 0) {
            done += r;
            continue;
        }
        if ((r == BRERR_TIMEDOUT || r == BRERR_AGAIN) && ++tries < 30)
            continue;
        // A send that returns 0 makes no progress and is reported as BRERR_IO.
        return r < 0 ? r : BRERR_IO;
    }
    return done;
}
