/* Socket layer: error codes, the helpers both families share, dispatch to
 * the family of each socket, and polling (the families, resolving: see
 * core/brsocket_impl.h). */
#include "core/brsocket_impl.h"

/* poll() entries kept on the stack before allocating. */
#define POLL_STACK 64

// Picks the operations table by address family. Any other family gives NULL, which callers turn
// into BRSOCKET_INVALID or BRERR_NOTIMPL.
static const brsocket_ops *familyOps(int family)
{
    if (family == BRSOCKADDR_IPV4)
        return &ws_brsocket_ops;
    if (family == BRSOCKADDR_PIPE)
        return &np_brsocket_ops;
    return nullptr;
}

int brsocket_errorFromErrno(int err)
{
    // EAGAIN and EWOULDBLOCK count as a time-out. Any errno not listed becomes BRERR_UNSPECIFIED.
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return BRERR_TIMEDOUT;
    case EINTR:
        return BRERR_INTR;
    case ECONNABORTED:
    case ECONNREFUSED:
        return BRERR_CONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return BRERR_CONNRESET;
    case ENOTCONN:
        return BRERR_NOCONN;
    default:
        return BRERR_UNSPECIFIED;
    }
}

int isWouldblock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/* Only the flags whose meaning both sides share pass through. */
int nativeFlags(int flags) { return flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE); }

// BRERR_UNSPECIFIED when the flags cannot be read; otherwise fcntl's own result, 0 or -1.
int setNonblock(int fd, int on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return BRERR_UNSPECIFIED;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl);
}

// The total must fit in an int. Testing len > INT_MAX - t keeps the sum itself from overflowing.
// Example: lengths INT_MAX-10 and then 20 give 20 > 10, so BRERR_INVAL. total is written only on
// success, and is 0 for count 0.
int vecTotal(const brsocket_vec *vec, int count, size_t *total)
{
    size_t t = 0;
    if (count < 0 || count > VEC_MAX || (count > 0 && !vec))
        return BRERR_INVAL;
    for (int i = 0; i < count; i++) {
        if (vec[i].len > (size_t)INT_MAX - t)
            return BRERR_INVAL;
        t += vec[i].len;
    }
    *total = t;
    return 0;
}

/* -------------------------------------------------------------- dispatch */

int brsocket_init(void) { return 0; }

brsocket_t brsocket_socket(int family, int type, int protocol)
{
    const brsocket_ops *ops = familyOps(family);
    if (!ops)
        return BRSOCKET_INVALID;
    // The record starts zeroed with fd -1 before the family fills it. If the family fails, the
    // record is freed and the caller gets BRSOCKET_INVALID.
    brsocket_rec *rec = (brsocket_rec *)calloc(1, sizeof *rec);
    if (!rec)
        return BRSOCKET_INVALID;
    rec->family = (uint16_t)family;
    rec->fd = -1;
    if (ops->socket(rec, type, protocol) < 0) {
        free(rec);
        return BRSOCKET_INVALID;
    }
    return rec;
}

// The same checks as DISPATCH, for calls that return a socket rather than a code.
static const brsocket_ops *opsOf(brsocket_t s)
{
    if (!s || s == BRSOCKET_INVALID)
        return nullptr;
    return familyOps(s->family);
}

// Returns from the calling wrapper: BRERR_INVAL for a NULL or invalid socket, BRERR_NOTIMPL for an
// unknown family, otherwise the family's own result. ##__VA_ARGS__ lets operations with no extra
// arguments expand.
#define DISPATCH(s, op, ...)                            \
    do {                                                \
        if (!s || s == BRSOCKET_INVALID)                \
            return BRERR_INVAL;                         \
        const brsocket_ops *o_ = familyOps(s->family); \
        if (!o_)                                        \
            return BRERR_NOTIMPL;                       \
        return o_->op(s, ##__VA_ARGS__);                \
    } while (0)

int brsocket_close(brsocket_t s)
{
    if (!s || s == BRSOCKET_INVALID)
        return BRERR_INVAL;
    const brsocket_ops *o = familyOps(s->family);
    if (!o)
        return BRERR_NOTIMPL;
    // The record is freed whatever close returns, so the handle must not be used afterwards.
    int rc = o->close(s);
    free(s);
    return rc;
}

// Always BRERR_NOTIMPL; no family is asked.
int brsocket_shutdown(brsocket_t s, int how) { return BRERR_NOTIMPL; }
int brsocket_bind(brsocket_t s, const brsockaddr *a, int l) { DISPATCH(s, bind, a, l); }
int brsocket_listen(brsocket_t s, int backlog) { DISPATCH(s, listen, backlog); }
brsocket_t brsocket_accept(brsocket_t s, brsockaddr *a, int *l)
{
    const brsocket_ops *o = opsOf(s);
    return o ? o->accept(s, a, l) : BRSOCKET_INVALID;
}
int brsocket_connect(brsocket_t s, const brsockaddr *a) { DISPATCH(s, connect, a); }
int brsocket_connect_start(brsocket_t s, const brsockaddr *a) { DISPATCH(s, connect_start, a); }
int brsocket_wait_connected(brsocket_t s, int t) { DISPATCH(s, wait_connected, t); }
int brsocket_send(brsocket_t s, const void *b, int l, int f) { DISPATCH(s, send, b, l, f); }
int brsocket_sendto(brsocket_t s, const void *b, int l, int f, const brsockaddr *to, int tl)
{
    DISPATCH(s, sendto, b, l, f, to, tl);
}
int brsocket_recv(brsocket_t s, void *b, int l, int f) { DISPATCH(s, recv, b, l, f); }
int brsocket_recvfrom(brsocket_t s, void *b, int l, int f, brsockaddr *from, int *fl)
{
    DISPATCH(s, recvfrom, b, l, f, from, fl);
}
int brsocket_readv(brsocket_t s, const brsocket_vec *v, int c) { DISPATCH(s, readv, v, c); }
int brsocket_writev(brsocket_t s, const brsocket_vec *v, int c) { DISPATCH(s, writev, v, c); }
int brsocket_getsockname(brsocket_t s, brsockaddr *a, int *l) { DISPATCH(s, getsockname, a, l); }
int brsocket_getpeername(brsocket_t s, brsockaddr *a, int *l) { DISPATCH(s, getpeername, a, l); }
int brsocket_getsockopt(brsocket_t s, int lv, int o, void *v, int *l)
{
    DISPATCH(s, getsockopt, lv, o, v, l);
}
int brsocket_setsockopt(brsocket_t s, int lv, int o, const void *v, int l)
{
    DISPATCH(s, setsockopt, lv, o, v, l);
}

/* ------------------------------------------------------------------ poll */

int brsocket_pollWithWake(brsocket_pollfd *fds, int count, int wake_fd, int *wake_ready,
                          int timeout_ms)
{
    // Keeping count below INT_MAX leaves room for the wake entry within an int.
    if (count < 0 || (count > 0 && !fds) || count > INT_MAX - 1)
        return BRERR_INVAL;
    for (int i = 0; i < count; i++) {
        // A NULL or invalid socket ends the call before polling. That entry gets POLLNVAL and 1 is
        // returned, earlier entries keep their old revents, and wake_ready is not written.
        if (!fds[i].sock || fds[i].sock == BRSOCKET_INVALID) {
            brlog(TAG, BRLOG_WARNING, "POLL: Invalid socket! %p\n", (void *)fds[i].sock);
            fds[i].revents = BRSOCKET_POLLNVAL;
            return 1;
        }
    }
    if (wake_ready)
        *wake_ready = 0;
    // Up to POLL_STACK entries, wake descriptor included, live on the stack; more are allocated
    // and freed before returning.
    struct pollfd stackp[POLL_STACK];
    int n = count + (wake_fd >= 0 ? 1 : 0);
    struct pollfd *p = stackp;
    if (n > POLL_STACK) {
        p = (struct pollfd *)calloc((size_t)n, sizeof *p);
        if (!p)
            return BRERR_NOMEM;
    }
    // Only read, priority and write interest are passed on; poll reports errors and hang-ups
    // without being asked.
    for (int i = 0; i < count; i++) {
        short ev = 0;
        if (fds[i].events & BRSOCKET_POLLIN) ev |= POLLIN;
        if (fds[i].events & BRSOCKET_POLLPRI) ev |= POLLPRI;
        if (fds[i].events & BRSOCKET_POLLOUT) ev |= POLLOUT;
        /* A record whose descriptor is gone reads as invalid, not ignored. */
        p[i].fd = fds[i].sock->fd >= 0 ? fds[i].sock->fd : INT_MAX;
        p[i].events = ev;
        p[i].revents = 0;
        fds[i].revents = 0;
    }
    if (wake_fd >= 0) {
        p[count].fd = wake_fd;
        p[count].events = POLLIN;
        p[count].revents = 0;
    }
    int result;
    int r = poll(p, (nfds_t)n, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0) {
        int e = errno;
        // EINTR becomes BRERR_INTR without a log line, so callers such as psWait can treat it as a
        // quiet return.
        result = e == EINTR ? BRERR_INTR : brsocket_errorFromErrno(e);
        if (e != EINTR)
            brlog(TAG, BRLOG_ERROR, "select failed: %lu %d!\n", (unsigned long)e, result);
    } else {
        result = 0;
        // The result counts entries with any report, plus one when the wake descriptor is ready.
        for (int i = 0; i < count; i++) {
            short rv = 0, pr = p[i].revents;
            if (pr & POLLIN) rv |= BRSOCKET_POLLIN;
            if (pr & POLLPRI) rv |= BRSOCKET_POLLPRI;
            if (pr & POLLOUT) rv |= BRSOCKET_POLLOUT;
            if (pr & POLLERR) rv |= BRSOCKET_POLLERR;
            if (pr & POLLHUP) rv |= BRSOCKET_POLLHUP;
            if (pr & POLLNVAL) rv |= BRSOCKET_POLLNVAL;
            fds[i].revents = rv;
            if (rv)
                result++;
        }
        if (wake_fd >= 0) {
            // An error or hang-up on the wake descriptor also counts as ready, so the owner still
            // wakes.
            int ready = (p[count].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            if (wake_ready)
                *wake_ready = ready;
            result += ready;
        }
    }
    if (p != stackp)
        free(p);
    return result;
}

int brsocket_poll(brsocket_pollfd *fds, int count, int timeout_ms)
{
    // Without a wake descriptor this is a plain poll over the socket records.
    return brsocket_pollWithWake(fds, count, -1, nullptr, timeout_ms);
}
