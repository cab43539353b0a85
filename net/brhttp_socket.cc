/* The HTTP client's socket layer: the cancel switch and wait watch of a
 * thread, and the bounded polls, reads and writes every connection uses. */
#include "net/brhttp_impl.h"

/* ---- socket layer ------------------------------------------------------ */

static bool isRetry(int r)
{
    return r == BRERR_TIMEDOUT || r == BRERR_AGAIN || r == BRERR_INTR;
}

/* A cancel switch: an eventfd that turns readable, and stays so, once
 * thrown. */
struct brhttp_cancel_s {
    int fd = -1;
};
/* The switch installed on this thread, or NULL. */
static thread_local brhttp_cancel_s *t_cancel;
/* The wait watch installed on this thread, or NULL. */
static thread_local int64_t *t_watch;

/* Marks the watch of the thread, if any, for the length of one wait. */
struct WatchedWait {
    int64_t *watch = t_watch;
    WatchedWait()
    {
        if (watch)
            __atomic_store_n(watch, brtime__getTicks(), __ATOMIC_RELEASE);
    }
    ~WatchedWait()
    {
        if (watch)
            __atomic_store_n(watch, 0, __ATOMIC_RELEASE);
    }
    WatchedWait(const WatchedWait &) = delete;
    WatchedWait &operator=(const WatchedWait &) = delete;
};

int brhttp_cancel__new(brhttp_cancel_s **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return BRERR_NOSPACE;
    brhttp_cancel_s *c = new (std::nothrow) brhttp_cancel_s;
    if (!c) {
        close(fd);
        return BRERR_NOMEM;
    }
    c->fd = fd;
    *out = c;
    return 0;
}

void brhttp_cancel__free(brhttp_cancel_s *c)
{
    if (!c)
        return;
    close(c->fd);
    delete c;
}

void brhttp_cancel__throw(brhttp_cancel_s *c)
{
    uint64_t one = 1;
    if (c && write(c->fd, &one, sizeof one) != (ssize_t)sizeof one)
        brlog(TAG, BRLOG_WARNING, "A cancel switch could not be thrown");
}

void brhttp_cancel__install(brhttp_cancel_s *c)
{
    t_cancel = c;
}

void brhttp__setWaitWatch(int64_t *since)
{
    t_watch = since;
}

/* events: 1 readable, 4 writable. Ready count, 0 on a time-out, or a code;
 * BRERR_CANCELED once the thread's cancel switch is thrown. */
static int skPoll(brsocket_t s, int events, int timeout)
{
    brsocket_pollfd p;
    p.sock = s;
    p.events = (short)events;
    p.revents = 0;
    if (!t_cancel)
        return brsocket_poll(&p, 1, timeout < 0 ? -1 : timeout);
    int thrown = 0;
    int r = brsocket_pollWithWake(&p, 1, t_cancel->fd, &thrown, timeout < 0 ? -1 : timeout);
    return thrown ? BRERR_CANCELED : r;
}

/* Bytes, 0 at the end of the stream, BRERR_TIMEDOUT when nothing is there
 * yet. */
int skRecv(brsocket_t s, void *buf, int len)
{
    int r = brsocket_recv(s, buf, len, 0);
    if (r == BRERR_AGAIN || r == BRERR_INTR)
        return BRERR_TIMEDOUT;
    /* a local pipe reports its closed peer as "not connected" */
    if (r == BRERR_NOCONN && s->family == BRSOCKADDR_PIPE)
        return 0;
    return r;
}

int skSend(brsocket_t s, const void *data, int len)
{
    int r = brsocket_send(s, data, len, 0);
    return isRetry(r) ? BRERR_TIMEDOUT : r;
}

/* A TCP socket gets one vectored send whatever the socket layer's writev
 * mode (which may send the pieces one by one): chunk framing and its data
 * leave in one call. */
int skWritev(brsocket_t s, const brhttp_iovec_s *vec, int count)
{
    if (count > 16)
        count = 16;
    if (s->family == BRSOCKADDR_IPV4) {
        struct iovec iov[16];
        for (int i = 0; i < count; i++) {
            iov[i].iov_base = const_cast<void *>(vec[i].base);
            iov[i].iov_len = (size_t)vec[i].len;
        }
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(s->fd, &mh, MSG_NOSIGNAL);
        if (n >= 0)
            return (int)n;
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
            return BRERR_TIMEDOUT;
        return brsocket_errorFromErrno(e);
    }
    brsocket_vec v[16];
    for (int i = 0; i < count; i++) {
        v[i].ptr = const_cast<void *>(vec[i].base);
        v[i].len = (size_t)vec[i].len;
    }
    int r = brsocket_writev(s, v, count);
    return isRetry(r) ? BRERR_TIMEDOUT : r;
}

/* Polls the socket for `events` (BRSOCKET_POLLIN, BRSOCKET_POLLOUT) up to
 * `timeout` ms (-1: no limit). A poll broken by a signal goes on for the time
 * left, unless the calling thread's request was abandoned
 * (brthread__interrupted): then BRERR_INTR. Ready count, 0 when the time ran
 * out, or a code. */
int waitSocket(brsocket_t sock, int events, int timeout, const char *what)
{
    WatchedWait watched;
    int64_t start = brtime__getTicks();
    int left = timeout;
    for (;;) {
        int p = skPoll(sock, events, left);
        if (p != BRERR_INTR)
            return p;
        if (brthread__interrupted()) {
            brlog(TAG, BRLOG_VERBOSE, "%s: wait abandoned, the request was interrupted", what);
            return BRERR_INTR;
        }
        if (timeout >= 0) {
            int64_t spent = brtime__getTicks() - start;
            left = spent >= timeout ? 0 : (int)(timeout - (spent > 0 ? spent : 0));
        }
    }
}
