/* The TCP listener: an epoll loop on one thread, a worker pool, and the
 * connection table.
 *
 * Every connection's descriptor is in the epoll set with EPOLLONESHOT: an
 * event disarms it, so the thread that got it (the poll thread) holds the
 * connection until it either re-arms it or hands it to a worker, which
 * re-arms it when done. The listener's lock guards the list and the
 * counters; each connection's own lock guards its state and deadline,
 * which the poll thread's deadline scan reads while a worker changes them
 * (lock order: the listener's, then a connection's). A request's way
 * through takes no lock but its connection's and, to wait for a worker,
 * the listener's: the connections ready to be served wait in two lists
 * under it (urgent, then the others), and each pool item serves the
 * first of them; there are as many items queued as connections listed
 * (one more for each listed connection an eviction took, which finds
 * none). */
#include "platform/tcpaccept.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/voobj.h"

namespace {

enum ConnState {
    WAITING,  /* armed, nothing of a request received (idle deadline) */
    PARTIAL,  /* armed, a request begun (head deadline) */
    BUSY,     /* on a worker, or queued for one */
    LINGER,   /* ended by the server: sending done, the peer's bytes dropped until it closes */
    UNREAD,   /* parked: armed for room to send its answers, not read meanwhile */
};

#define EVENTS_PER_WAIT 64
#define ACCEPTS_PER_ROUND 64 /* accepted before the poll thread reads again */
#define ACCEPT_PAUSE_MS 100 /* accept paused this long when descriptors run out */

} // namespace

struct brtcpaccept_conn_s {
    brtcpaccept_s *server = nullptr;
    /* Under the listener's lock: newest first, so the tail is the oldest. */
    brtcpaccept_conn_s *prev = nullptr, *next = nullptr;
    int fd = -1;
    brmutex_s mu{BRMUTEX_PLAIN, "tcpaccept connection"}; /* a leaf lock: state and deadline */
    int state = 0;
    int64_t deadline = 0;
    char *buf = nullptr; /* NULL while nothing is buffered */
    int length = 0;
    int released = 0;
    int headed = 0;   /* a request head was complete on it once (under mu) */
    int eof = 0;      /* the peer ended its side: served what is buffered, then closed */
    int lingered = 0; /* bytes dropped while lingering */
    int closeAfter = 0; /* parked: ends once its answers are out (serve asked to end) */
    brtcpaccept_conn_s *nextReady = nullptr; /* in a ready list, under the listener's lock */
    void *user = nullptr;
};

/* Connections waiting for a worker, first in first out. */
struct ReadyList {
    brtcpaccept_conn_s *first = nullptr, *last = nullptr;
};

struct brtcpaccept_s {
    brtcpaccept_ops_s ops;
    void *user;
    brtcpaccept_limits_s limits;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    int port = 0;
    brthread_s *pollThread = nullptr;
    brthreadpool_s *pool = nullptr;
    brmutex_s *lock = nullptr;
    /* Under lock. */
    brtcpaccept_conn_s *head = nullptr, *tail = nullptr;
    int count = 0;
    ReadyList urgent, ready; /* waiting for a worker: urgent ones first */
    int listed = 0;          /* connections in both lists */
    int itemsQueued = 0;     /* pool items queued and not yet started */
    std::atomic<int> stopping{0};
    int64_t accepted = 0, refused = 0, expired = 0, evicted = 0;
    /* Poll thread only. */
    int64_t lastScan = 0;
    int64_t acceptPausedUntil = -1;
};

namespace {

/* Tags of the two descriptors that are no connection. */
char g_listenTag, g_wakeTag;

int sysError(int e)
{
    switch (e) {
    case ENOMEM:
    case ENOBUFS:
        return BRERR_NOMEM;
    case EADDRINUSE:
        return BRERR_BUSY;
    case EINVAL:
    case EADDRNOTAVAIL:
        return BRERR_INVAL;
    default:
        return BRERR_UNSPECIFIED;
    }
}

void linkConn(brtcpaccept_s *s, brtcpaccept_conn_s *c)
{
    c->prev = nullptr;
    c->next = s->head;
    if (s->head)
        s->head->prev = c;
    else
        s->tail = c;
    s->head = c;
    s->count++;
}

void unlinkConn(brtcpaccept_s *s, brtcpaccept_conn_s *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        s->head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    else
        s->tail = c->prev;
    c->prev = c->next = nullptr;
    s->count--;
}

void freeConn(brtcpaccept_conn_s *c)
{
    free(c->buf);
    delete c;
}

/* The one end of a connection the listener closes: the caller has taken it
 * out of the table (so no other thread reaches it). */
void finishConn(brtcpaccept_conn_s *c)
{
    brtcpaccept_s *s = c->server;
    if (c->fd >= 0) {
        epoll_ctl(s->epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        c->fd = -1;
    }
    if (s->ops.close)
        s->ops.close(c->user);
    freeConn(c);
}

void endConn(brtcpaccept_conn_s *c)
{
    brtcpaccept_s *s = c->server;
    {
        BrMutexGuard guard(s->lock);
        unlinkConn(s, c);
    }
    finishConn(c);
}

/* Watches the connection for bytes, or, parked, for room to send. */
int arm(brtcpaccept_conn_s *c, int op, int state = WAITING)
{
    struct epoll_event ev = {};
    ev.events = (state == UNREAD ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.ptr = c;
    return epoll_ctl(c->server->epollFd, op, c->fd, &ev) == 0 ? 0 : sysError(errno);
}

/* Takes a new connection into the table, armed and waiting for a request
 * (idle deadline): 0, or the failure to arm it, which leaves it out.
 * Under the listener's lock. */
int linkWaiting(brtcpaccept_s *s, brtcpaccept_conn_s *c)
{
    linkConn(s, c);
    c->state = WAITING;
    c->deadline = brtime__getTicks() + s->limits.idleMs;
    int rc = arm(c, EPOLL_CTL_ADD);
    if (rc < 0)
        unlinkConn(s, c);
    return rc;
}

/* Gives the connection to the poll thread in `state` until `deadline`.
 * Armed under its lock: the deadline scan cannot close it in between.
 * The caller must not touch it afterwards. */
void rearm(brtcpaccept_conn_s *c, int state, int64_t deadline)
{
    int rc;
    {
        BrMutexGuard g(c->mu);
        c->state = state;
        c->deadline = deadline;
        rc = arm(c, EPOLL_CTL_MOD, state);
        /* Not armed: still this thread's, which the scans must not take. */
        if (rc < 0)
            c->state = BUSY;
    }
    if (rc < 0)
        endConn(c);
}

/* A connection the server ends while the peer may still be sending (the
 * rest of a refused head, a pipelined request): closing with unread bytes
 * would reset it and could destroy the answer before the peer reads it.
 * Our side is shut down instead and the peer's bytes dropped until it
 * closes, for BRTCPACCEPT_LINGER_MS and BRTCPACCEPT_LINGER_BYTES at most. */
void lingerConn(brtcpaccept_conn_s *c)
{
    brtcpaccept_s *s = c->server;
    free(c->buf);
    c->buf = nullptr;
    c->length = 0;
    if (c->eof || s->stopping || shutdown(c->fd, SHUT_WR) != 0) {
        endConn(c);
        return;
    }
    rearm(c, LINGER, brtime__getTicks() + BRTCPACCEPT_LINGER_MS);
}

/* Poll thread: drops what a lingering peer sends; its close ends it. */
void drainLinger(brtcpaccept_conn_s *c)
{
    char sink[4096];
    for (;;) {
        ssize_t r = recv(c->fd, sink, sizeof sink, 0);
        if (r > 0) {
            c->lingered += (int)r;
            if (c->lingered <= BRTCPACCEPT_LINGER_BYTES)
                continue;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (arm(c, EPOLL_CTL_MOD) == 0)
                return;
        }
        endConn(c);
        return;
    }
}

void workerRun(void *arg);

/* Takes the first connection of a ready list out of it, or NULL. Under
 * the listener's lock. */
brtcpaccept_conn_s *popReady(brtcpaccept_s *s, ReadyList *list)
{
    brtcpaccept_conn_s *c = list->first;
    if (c) {
        list->first = c->nextReady;
        if (!list->first)
            list->last = nullptr;
        c->nextReady = nullptr;
        s->listed--;
    }
    return c;
}

/* Takes `c` out of a ready list: whether it was in it. Under the
 * listener's lock. */
bool unlistReady(brtcpaccept_s *s, ReadyList *list, brtcpaccept_conn_s *c)
{
    brtcpaccept_conn_s *prev = nullptr;
    for (brtcpaccept_conn_s *p = list->first; p; prev = p, p = p->nextReady) {
        if (p != c)
            continue;
        (prev ? prev->nextReady : list->first) = c->nextReady;
        if (list->last == c)
            list->last = prev;
        c->nextReady = nullptr;
        s->listed--;
        return true;
    }
    return false;
}

/* A pool item starts: the next connection waiting for a worker, urgent
 * ones first, or NULL when an eviction took the one it was queued for. */
brtcpaccept_conn_s *takeReady(brtcpaccept_s *s)
{
    BrMutexGuard guard(s->lock);
    s->itemsQueued--;
    return popReady(s, s->urgent.first ? &s->urgent : &s->ready);
}

/* A pool item that never ran: the connection it stood for is closed. */
void workerCancel(void *arg)
{
    brtcpaccept_conn_s *c = takeReady(static_cast<brtcpaccept_s *>(arg));
    if (c)
        endConn(c);
}

/* Lists a connection for a worker and, unless enough pool items wait
 * already (an eviction leaves one without its connection), queues one.
 * So items never outnumber the listed connections, and the pool's bound
 * is the connection cap. The caller holds the connection, BUSY. */
void queueReady(brtcpaccept_conn_s *c, bool urgent)
{
    brtcpaccept_s *s = c->server;
    ReadyList *list = urgent ? &s->urgent : &s->ready;
    bool queue;
    {
        BrMutexGuard guard(s->lock);
        if (list->last)
            list->last->nextReady = c;
        else
            list->first = c;
        list->last = c;
        s->listed++;
        queue = s->itemsQueued < s->listed;
        if (queue)
            s->itemsQueued++;
    }
    if (!queue || brthreadpool__queueWork(s->pool, workerRun, workerCancel, s) == 0)
        return;
    /* No item for it: a connection leaves the lists again, this one unless
     * an item took it meanwhile, so that every listed one has its item. */
    brtcpaccept_conn_s *gone = nullptr;
    {
        BrMutexGuard guard(s->lock);
        s->itemsQueued--;
        if (unlistReady(s, list, c))
            gone = c;
        else if (s->itemsQueued < s->listed)
            gone = popReady(s, s->ready.first ? &s->ready : &s->urgent);
    }
    if (gone)
        endConn(gone);
}

bool isReady(int wait) { return wait == BRTCPACCEPT_READY || wait == BRTCPACCEPT_URGENT; }

/* Parks a connection whose answers wait for its peer to read (`owed` as
 * flush answered): watched for room to send until its send deadline,
 * read no further. The caller holds it and must not touch it afterwards. */
void park(brtcpaccept_conn_s *c, int owed, bool closeAfter)
{
    brtcpaccept_s *s = c->server;
    c->closeAfter = closeAfter;
    int ms = owed == BRTCPACCEPT_OWED_REFUSED ? s->limits.refusedSendMs : s->limits.sendDeadlineMs;
    rearm(c, UNREAD, brtime__getTicks() + ms);
}

/* Puts a connection that the receive callback judged into its next state:
 * to a worker, or armed again with its deadline. `wait` is the callback's
 * answer (negative ends the connection). The caller holds the connection. */
void settle(brtcpaccept_conn_s *c, int wait)
{
    brtcpaccept_s *s = c->server;
    if (wait < 0 || (!isReady(wait) && (c->eof || c->length >= s->limits.bufferSize))) {
        endConn(c);
        return;
    }
    if (s->stopping) {
        endConn(c);
        return;
    }
    if (isReady(wait)) {
        {
            BrMutexGuard g(c->mu);
            c->state = BUSY;
            c->headed = 1;
        }
        queueReady(c, wait == BRTCPACCEPT_URGENT);
        return;
    }
    /* A connection that waits holds a buffer only for bytes it has. */
    if (c->length == 0 && c->buf) {
        free(c->buf);
        c->buf = nullptr;
    }
    int64_t now = brtime__getTicks();
    if (wait == BRTCPACCEPT_PARTIAL)
        rearm(c, PARTIAL, c->state == PARTIAL ? c->deadline : now + s->limits.headDeadlineMs);
    else
        rearm(c, WAITING, now + s->limits.idleMs);
}

void workerRun(void *arg)
{
    auto *s = static_cast<brtcpaccept_s *>(arg);
    brtcpaccept_conn_s *c = takeReady(s);
    if (!c)
        return;
    int size = s->limits.bufferSize;
    for (;;) {
        if (!c->buf) {
            c->buf = static_cast<char *>(malloc((size_t)size));
            if (!c->buf) {
                endConn(c);
                return;
            }
            c->length = 0;
        }
        int rc = s->ops.serve(c->user, c->buf, size, &c->length);
        if (c->released) {
            freeConn(c); /* the descriptor is the borrower's */
            return;
        }
        /* Answers the peer has not read park it: this worker goes on. */
        int owed = s->ops.flush ? s->ops.flush(c->user) : BRTCPACCEPT_SENT;
        if (owed < 0) {
            endConn(c);
            return;
        }
        if (owed != BRTCPACCEPT_SENT) {
            park(c, owed, rc != 0 || c->eof);
            return;
        }
        if (c->eof) {
            endConn(c);
            return;
        }
        if (rc != 0) {
            lingerConn(c);
            return;
        }
        int wait = s->ops.receive(c->user, c->buf, size, &c->length);
        if (!isReady(wait)) {
            /* A new request (if any) starts its head deadline now: the
             * connection is still BUSY here. */
            settle(c, wait);
            return;
        }
    }
}

/* Poll thread: a parked connection has room to send (or ended). Once its
 * answers are out it is read again, starting with the bytes it holds. */
void onWritable(brtcpaccept_conn_s *c)
{
    brtcpaccept_s *s = c->server;
    int owed = s->ops.flush(c->user);
    if (owed < 0) {
        endConn(c);
        return;
    }
    if (owed != BRTCPACCEPT_SENT) {
        int64_t deadline;
        {
            BrMutexGuard g(c->mu);
            deadline = c->deadline;
        }
        rearm(c, UNREAD, deadline);
        return;
    }
    if (c->closeAfter) {
        if (c->eof)
            endConn(c);
        else
            lingerConn(c);
        return;
    }
    if (!c->buf) {
        c->buf = static_cast<char *>(malloc((size_t)s->limits.bufferSize));
        if (!c->buf) {
            endConn(c);
            return;
        }
        c->length = 0;
    }
    settle(c, s->ops.receive(c->user, c->buf, s->limits.bufferSize, &c->length));
}

/* Poll thread: the connection is readable (or ended). */
void onReadable(brtcpaccept_conn_s *c, uint32_t events)
{
    brtcpaccept_s *s = c->server;
    int size = s->limits.bufferSize;
    int state;
    {
        /* Pairs with the worker's re-arming: what it left is seen here. */
        BrMutexGuard g(c->mu);
        state = c->state;
    }
    if (state == LINGER) {
        drainLinger(c);
        return;
    }
    if (state == UNREAD) {
        onWritable(c);
        return;
    }
    if (!c->buf) {
        c->buf = static_cast<char *>(malloc((size_t)size));
        if (!c->buf) {
            endConn(c);
            return;
        }
        c->length = 0;
    }
    while (c->length < size) {
        int room = size - c->length;
        ssize_t r = recv(c->fd, c->buf + c->length, (size_t)room, 0);
        if (r > 0) {
            c->length += (int)r;
            /* A short read took what was there; anything arriving after it
             * raises the next event (the descriptor is level-triggered). */
            if (r < room)
                break;
            continue;
        }
        if (r == 0) {
            c->eof = 1;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            endConn(c);
            return;
        }
        break;
    }
    (void)events;
    if (c->eof && c->length == 0) {
        endConn(c);
        return;
    }
    settle(c, s->ops.receive(c->user, c->buf, size, &c->length));
}

/* The connection a new one takes the place of when the table is full,
 * in this order:
 *   the oldest parked one (its peer reads none of its answers);
 *   the oldest that lingers;
 *   the one whose request (not urgent) waited longest for a worker, taken
 *   out of its list (its pool item finds another or none): a table full
 *   of peers that pipeline requests as fast as they are taken must not
 *   lock a newcomer out, which may be a window whose request is urgent;
 *   the oldest that never completed a request head;
 *   the oldest kept alive between requests.
 * Never one being served or with an urgent request, nor an armed one
 * whose peer's bytes wait unread (a request on its way in). NULL when
 * there is none. Poll thread, under the listener's lock; the connections
 * it looks at are armed or listed, so no other thread holds them. */
brtcpaccept_conn_s *pickEvictable(brtcpaccept_s *s)
{
    enum { NOT_READING, LINGERING, QUEUED, HEADLESS, KEPT_ALIVE, RANKS };
    for (int rank = NOT_READING; rank < RANKS; rank++) {
        if (rank == QUEUED && s->ready.first)
            return popReady(s, &s->ready);
        for (brtcpaccept_conn_s *c = s->tail; c && rank != QUEUED; c = c->prev) {
            int r;
            {
                BrMutexGuard g(c->mu);
                if (c->state == BUSY)
                    continue;
                r = c->state == UNREAD   ? NOT_READING
                    : c->state == LINGER ? LINGERING
                    : c->headed          ? KEPT_ALIVE
                                         : HEADLESS;
            }
            int unread = 0;
            if (r != rank || (r >= HEADLESS && (ioctl(c->fd, FIONREAD, &unread) != 0 || unread > 0)))
                continue;
            return c;
        }
    }
    return nullptr;
}

/* At the cap with no connection to give way: the requests that armed
 * connections' peers sent after this round's events (a round holds at most
 * EVENTS_PER_WAIT of them) are taken in now, so a table of peers that
 * pipeline requests shows as queued for workers, which a newcomer may take
 * the place of, instead of turning the newcomer away for bytes the poll
 * thread has not read yet. Each is disarmed first, so no later event of
 * its can reach a connection a worker then holds. Poll thread, without the
 * listener's lock. */
void takeInWaiting(brtcpaccept_s *s)
{
    BrMutexGuard guard(s->lock);
    int cap = s->count; /* at most maxConnections */
    std::unique_ptr<brtcpaccept_conn_s *[]> waiting(new (std::nothrow) brtcpaccept_conn_s *[(size_t)cap]);
    int n = 0;
    if (waiting) {
        for (brtcpaccept_conn_s *c = s->tail; c && n < cap; c = c->prev) {
            BrMutexGuard g(c->mu);
            int unread = 0;
            if ((c->state != WAITING && c->state != PARTIAL) ||
                ioctl(c->fd, FIONREAD, &unread) != 0 || unread == 0)
                continue;
            struct epoll_event ev = {};
            ev.events = EPOLLONESHOT;
            ev.data.ptr = c;
            if (epoll_ctl(s->epollFd, EPOLL_CTL_MOD, c->fd, &ev) == 0)
                waiting[n++] = c;
        }
    }
    guard.unlock();
    for (int i = 0; i < n; i++)
        onReadable(waiting[i], EPOLLIN);
}

/* Takes in what waits on the listener, ACCEPTS_PER_ROUND at most, so the
 * connections' own bytes are read between rounds however fast peers come.
 * Runs after the round's events: a connection it closes has none left in
 * them. */
void acceptAll(brtcpaccept_s *s)
{
    for (int round = 0; round < ACCEPTS_PER_ROUND; round++) {
        struct sockaddr_in sa;
        socklen_t sl = sizeof sa;
        int fd = accept4(s->listenFd, (struct sockaddr *)&sa, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                /* Out of descriptors: stop listening a while instead of
                 * spinning on a listen socket that stays readable. */
                epoll_ctl(s->epollFd, EPOLL_CTL_DEL, s->listenFd, nullptr);
                s->acceptPausedUntil = brtime__getTicks() + ACCEPT_PAUSE_MS;
            }
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (s->limits.sendBufferSize > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->limits.sendBufferSize,
                       sizeof s->limits.sendBufferSize);
        auto *c = new (std::nothrow) brtcpaccept_conn_s();
        if (!c) {
            close(fd);
            continue;
        }
        c->server = s;
        c->fd = fd;
        brsockaddr peer;
        int plen = sizeof peer;
        if (brsocket_sockaddr_to_brsockaddr(&sa, (int)sizeof sa, &peer, &plen) < 0)
            plen = 0;
        if (s->ops.open(s->user, c, fd, plen ? &peer : nullptr, plen, &c->user) < 0) {
            close(fd);
            delete c;
            continue;
        }
        BrMutexGuard guard(s->lock);
        brtcpaccept_conn_s *gone = nullptr;
        if (s->count >= s->limits.maxConnections && (gone = pickEvictable(s)) == nullptr) {
            guard.unlock();
            takeInWaiting(s);
            guard.lock(s->lock);
            gone = s->count >= s->limits.maxConnections ? pickEvictable(s) : nullptr;
        }
        if (gone) {
            unlinkConn(s, gone);
            s->evicted++;
        }
        int rc = BRERR_BUSY;
        if (s->count >= s->limits.maxConnections) {
            s->refused++;
        } else {
            s->accepted++;
            rc = linkWaiting(s, c);
        }
        guard.unlock(); /* finishConn runs the close callback */
        if (gone)
            finishConn(gone);
        if (rc < 0)
            finishConn(c);
    }
}

/* Closes the armed connections whose deadline passed. */
void scanDeadlines(brtcpaccept_s *s, int64_t now)
{
    brtcpaccept_conn_s *gone = nullptr;
    BrMutexGuard guard(s->lock);
    for (brtcpaccept_conn_s *c = s->head, *next; c; c = next) {
        next = c->next;
        int state;
        {
            BrMutexGuard g(c->mu);
            if (c->state == BUSY || now < c->deadline)
                continue;
            state = c->state;
        }
        unlinkConn(s, c);
        if (state != LINGER)
            s->expired++;
        c->next = gone;
        gone = c;
    }
    guard.unlock(); /* the close callbacks run without it */
    while (gone) {
        brtcpaccept_conn_s *c = gone;
        gone = c->next;
        finishConn(c);
    }
}

void *pollMain(void *arg)
{
    auto *s = static_cast<brtcpaccept_s *>(arg);
    struct epoll_event events[EVENTS_PER_WAIT];
    s->lastScan = brtime__getTicks();
    for (;;) {
        int n = epoll_wait(s->epollFd, events, EVENTS_PER_WAIT, BRTCPACCEPT_POLL_MAX_MS);
        if (s->stopping)
            break;
        bool incoming = false;
        for (int i = 0; i < n; i++) {
            void *p = events[i].data.ptr;
            if (p == &g_listenTag) {
                incoming = true;
            } else if (p == &g_wakeTag) {
                uint64_t v;
                (void)!read(s->wakeFd, &v, sizeof v);
            } else {
                onReadable(static_cast<brtcpaccept_conn_s *>(p), events[i].events);
            }
        }
        if (incoming)
            acceptAll(s);
        int64_t now = brtime__getTicks();
        if (s->acceptPausedUntil >= 0 && now >= s->acceptPausedUntil) {
            struct epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.ptr = &g_listenTag;
            if (epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->listenFd, &ev) == 0)
                s->acceptPausedUntil = -1;
        }
        if (now - s->lastScan >= BRTCPACCEPT_SCAN_MS || now < s->lastScan) {
            s->lastScan = now;
            scanDeadlines(s, now);
        }
    }
    return nullptr;
}

bool validLimits(const brtcpaccept_limits_s &l)
{
    return l.maxConnections >= 1 && l.maxConnections <= BRTCPACCEPT_MAX_CONNECTIONS &&
           l.workers >= 1 && l.workers <= BRTHREADPOOL_MAX_THREADS && l.bufferSize >= 256 &&
           l.bufferSize <= BRTCPACCEPT_MAX_BUFFER && l.headDeadlineMs > 0 && l.idleMs > 0 &&
           l.sendDeadlineMs > 0 && l.refusedSendMs > 0 && l.sendBufferSize >= 0 &&
           l.sendBufferSize <= BRTCPACCEPT_MAX_BUFFER;
}

/* Everything start made, in reverse; the threads are already gone. */
void freeServer(brtcpaccept_s *s)
{
    if (s->listenFd >= 0)
        close(s->listenFd);
    if (s->wakeFd >= 0)
        close(s->wakeFd);
    if (s->epollFd >= 0)
        close(s->epollFd);
    if (s->lock)
        brmutex__free(s->lock);
    delete s;
}

int openListener(brtcpaccept_s *s, const char *address, int port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address ? address : "127.0.0.1", &sa.sin_addr) != 1)
        return BRERR_INVAL;
    s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->listenFd < 0)
        return sysError(errno);
    int one = 1;
    setsockopt(s->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s->listenFd, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        listen(s->listenFd, BRTCPACCEPT_BACKLOG) != 0)
        return sysError(errno);
    socklen_t sl = sizeof sa;
    if (getsockname(s->listenFd, (struct sockaddr *)&sa, &sl) != 0)
        return sysError(errno);
    s->port = ntohs(sa.sin_port);
    s->epollFd = epoll_create1(EPOLL_CLOEXEC);
    s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->epollFd < 0 || s->wakeFd < 0)
        return sysError(errno);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = &g_listenTag;
    if (epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->listenFd, &ev) != 0)
        return sysError(errno);
    ev.data.ptr = &g_wakeTag;
    if (epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->wakeFd, &ev) != 0)
        return sysError(errno);
    return 0;
}

} // namespace

void brtcpaccept__defaults(brtcpaccept_limits_s *l)
{
    l->maxConnections = 256;
    l->headDeadlineMs = 10000;
    l->idleMs = 60000;
    l->workers = 4;
    l->bufferSize = 16384;
    l->sendDeadlineMs = 60000;
    l->refusedSendMs = 1000;
    l->sendBufferSize = 0;
}

int brtcpaccept__start(brtcpaccept_s **out, const brtcpaccept_ops_s *ops, void *user,
                       const char *address, int port, const brtcpaccept_limits_s *limits)
{
    if (!out || !ops || !ops->open || !ops->receive || !ops->serve || port < 0 || port > 65535)
        return BRERR_INVAL;
    brtcpaccept_limits_s l;
    brtcpaccept__defaults(&l);
    if (limits)
        l = *limits;
    if (!validLimits(l))
        return BRERR_INVAL;
    auto *s = new (std::nothrow) brtcpaccept_s();
    if (!s)
        return BRERR_NOMEM;
    s->ops = *ops;
    s->user = user;
    s->limits = l;
    int rc = brmutex__new(&s->lock, BRMUTEX_PLAIN, "tcpaccept server");
    if (rc == 0)
        rc = openListener(s, address, port);
    /* Items queued never outnumber the connections listed, which are
     * within the cap; the running ones are the workers. */
    if (rc == 0)
        rc = brthreadpool__new(&s->pool, "TCPW", l.workers, l.maxConnections + l.workers);
    if (rc == 0)
        rc = brthread__create(&s->pollThread, pollMain, s, "TCPPOLL");
    if (rc < 0) {
        if (s->pool)
            brthreadpool__shutdown(s->pool, 1);
        freeServer(s);
        return rc;
    }
    *out = s;
    return 0;
}

int brtcpaccept__port(const brtcpaccept_s *s) { return s ? s->port : BRERR_INVAL; }

void brtcpaccept__stats(brtcpaccept_s *s, brtcpaccept_stats_s *st)
{
    if (!s || !st)
        return;
    BrMutexGuard guard(s->lock);
    st->connections = s->count;
    st->accepted = s->accepted;
    st->refused = s->refused;
    st->expired = s->expired;
    st->evicted = s->evicted;
}

int brtcpaccept__release(brtcpaccept_conn_s *c)
{
    if (!c || c->released || c->fd < 0)
        return BRERR_BADSTATE;
    brtcpaccept_s *s = c->server;
    {
        BrMutexGuard guard(s->lock);
        unlinkConn(s, c);
    }
    epoll_ctl(s->epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    int fd = c->fd;
    c->fd = -1;
    c->released = 1;
    return fd;
}

int brtcpaccept__adopt(brtcpaccept_s *s, int fd, void *connUser)
{
    if (!s || fd < 0)
        return BRERR_INVAL;
    auto *c = new (std::nothrow) brtcpaccept_conn_s();
    if (!c)
        return BRERR_NOMEM;
    c->server = s;
    c->fd = fd;
    c->user = connUser;
    c->headed = 1; /* it was lent from a request */
    BrMutexGuard guard(s->lock);
    int rc = s->stopping ? BRERR_BADSTATE
             : s->count >= s->limits.maxConnections ? BRERR_BUSY
                                                     : 0;
    if (rc == 0)
        rc = linkWaiting(s, c);
    guard.unlock();
    if (rc < 0)
        delete c;
    return rc;
}

void brtcpaccept__stop(brtcpaccept_s *s)
{
    if (!s)
        return;
    s->stopping = 1;
    uint64_t one = 1;
    (void)!write(s->wakeFd, &one, sizeof one);
    brthread__free(s->pollThread);

    /* Connections being served get their socket shut down, so a worker
     * blocked in a read or a write returns at once. */
    {
        BrMutexGuard guard(s->lock);
        for (brtcpaccept_conn_s *c = s->head; c; c = c->next) {
            BrMutexGuard g(c->mu);
            if (c->state == BUSY)
                shutdown(c->fd, SHUT_RDWR);
        }
    }
    /* Running items finish (they close their connection, seeing stopping);
     * queued ones are cancelled, which closes theirs. */
    brthreadpool__shutdown(s->pool, 1);

    /* No thread is left: whatever is still held is closed here. */
    for (;;) {
        BrMutexGuard guard(s->lock);
        brtcpaccept_conn_s *c = s->head;
        if (c)
            unlinkConn(s, c);
        guard.unlock();
        if (!c)
            break;
        finishConn(c);
    }
    freeServer(s);
}
