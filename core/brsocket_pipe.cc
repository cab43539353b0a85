/* Socket layer: the pipe family over Unix-domain stream sockets in a
 * private per-user folder. */
#include "core/brsocket_impl.h"

#include "core/brfile.h"

// User id that accepted pipe peers must have. -1 means the process's effective user id, read at
// each accept.
static long g_pipePeerUid = -1;

/* Pipes keep the codes of the file layer: nothing yet BRERR_AGAIN, a peer
 * gone BRERR_NOCONN, no such pipe BRERR_NOENT. */
static int pipeError(int err)
{
    // Unlike the IPv4 mapping, pipes report would-block as BRERR_AGAIN and a vanished peer as
    // BRERR_NOCONN; anything unlisted becomes BRERR_UNSPECIFIED.
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return BRERR_AGAIN;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return BRERR_NOCONN;
    // ECONNREFUSED also means "no such pipe": a socket file without a listening server reads the
    // same as a missing one.
    case ENOENT:
    case ECONNREFUSED:
        return BRERR_NOENT;
    case EINTR:
        return BRERR_INTR;
    case EACCES:
    case EPERM:
        return BRERR_NOTAUTH;
    case ENOMEM:
        return BRERR_NOMEM;
    default:
        return BRERR_UNSPECIFIED;
    }
}

// Takes effect for accepts that follow; a negative value restores the effective-user comparison.
void brsocket__setPipePeerUid(long uid) { g_pipePeerUid = uid; }

/* ---------------------------------------------------------------- pipes */

int brsocket_pipeDir(char *buf, int size)
{
    // A too-small buffer is reported as BRERR_NAMETOOLONG, since for callers it means the path
    // does not fit.
    int rc = brfile_privateFolder(BRFILE_PRIVATE_PIPES, buf, size);
    if (rc == BRERR_NOSPACE)
        return BRERR_NAMETOOLONG;
    // The log shows buf only when it has room and is non-empty, so a failure before anything was
    // written prints "(none)".
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "NP: refusing pipe folder %s: %s (%d)\n",
              size > 0 && buf[0] ? buf : "(none)", brstrerror(rc), rc);
        return rc;
    }
    return (int)strlen(buf);
}

/* The socket path of a pipe name; names are single path components. */
static int pipePath(const brsockaddr *addr, struct sockaddr_un *sun)
{
    // Copies at most 61 characters, so a name without a terminator inside the field is still cut
    // off safely.
    if (!addr || addr->family != BRSOCKADDR_PIPE)
        return BRERR_INVAL;
    char name[BRSOCKADDR_PIPE_NAME_MAX + 1];
    snprintf(name, sizeof name, "%.*s", BRSOCKADDR_PIPE_NAME_MAX, addr->u.pipe);
    // Names must be one path component: empty names, any '/', "." and ".." are refused so the
    // socket cannot land outside the pipe folder.
    if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
        return BRERR_INVAL;
    char dir[sizeof sun->sun_path];
    // The folder gets a buffer of sun_path's size, so anything that fits there can still receive
    // "/" and the name.
    int rc = brsocket_pipeDir(dir, sizeof dir);
    if (rc < 0)
        return rc;
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    int n = snprintf(sun->sun_path, sizeof sun->sun_path, "%s/%s", dir, name);
    // For example, a folder path already near sun_path's size plus a long name is truncated by
    // snprintf, and the result is refused rather than used.
    if (n < 0 || n >= (int)sizeof sun->sun_path)
        return BRERR_NAMETOOLONG;
    return 0;
}

// No descriptor yet: whether this becomes a server or a client is only decided by npBind or
// npConnect.
static int npSocket(brsocket_rec *rec, int type, int protocol)
{
    rec->fd = -1;
    brlog(TAG, BRLOG_DEBUG, "NP: New Socket -> %p\n", (void *)rec);
    return 0;
}

static int npClose(brsocket_rec *rec)
{
    brlog(TAG, BRLOG_DEBUG, "NP: Closing Socket -> %p\n", (void *)rec);
    // Only a bound server removes its name. Accepted records carry the server's address but not
    // BRSOCKET_F_BOUND, so closing them leaves the server's name in place.
    if (rec->fd >= 0 && (rec->flags & BRSOCKET_F_BOUND)) {
        struct sockaddr_un sun;
        if (pipePath(&rec->addr, &sun) == 0)
            unlink(sun.sun_path);
    }
    if (rec->fd >= 0)
        close(rec->fd);
    rec->fd = -1;
    return 0;
}

static int npBind(brsocket_rec *rec, const brsockaddr *addr, int len)
{
    struct sockaddr_un sun;
    // A record binds or connects once: one that already has a descriptor or either flag gets
    // BRERR_BADSTATE.
    if (rec->fd >= 0 || (rec->flags & (BRSOCKET_F_BOUND | BRSOCKET_F_CONNECTED)))
        return BRERR_BADSTATE;
    brlog(TAG, BRLOG_DEBUG, "NP: Binding Socket %p\n", (void *)rec);
    int rc = pipePath(addr, &sun);
    if (rc < 0)
        return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        goto fail;
    if (bind(fd, (struct sockaddr *)&sun, sizeof sun) < 0) {
        if (errno != EADDRINUSE)
            goto fail;
        /* A name left by a server that died may be taken over; a live one
         * may not. */
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A name is taken as live only if a probe connect succeeds. A refused or failed probe
        // means the socket file was left by a server that died.
        int live = probe >= 0 && connect(probe, (struct sockaddr *)&sun, sizeof sun) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            brlog(TAG, BRLOG_ERROR, "Failed to create pipe server: %d!\n", EADDRINUSE);
            close(fd);
            return BRERR_EXISTS;
        }
        // The stale file is removed and bind is tried once more; a second failure goes to the
        // error path.
        unlink(sun.sun_path);
        if (bind(fd, (struct sockaddr *)&sun, sizeof sun) < 0)
            goto fail;
    }
    // Listening happens here with a fixed backlog of 64, which is why npListen has nothing to do.
    if (listen(fd, 64) < 0)
        goto fail;
    // A non-blocking switch set before binding, kept only in the flags, is applied now to the new
    // descriptor.
    if ((rec->flags & BRSOCKET_F_NONBLOCK) && setNonblock(fd, 1) < 0)
        goto fail;
    rec->fd = fd;
    rec->addr = *addr;
    rec->flags |= BRSOCKET_F_BOUND;
    return 0;
fail:
    // The code is taken from errno at the failing call, before logging and close can run.
    rc = pipeError(errno);
    brlog(TAG, BRLOG_ERROR, "Failed to create pipe server: %d!\n", errno);
    if (fd >= 0)
        close(fd);
    return rc;
}

// Binding already listens, so the backlog argument is ignored.
static int npListen(brsocket_rec *rec, int backlog) { return 0; }

static brsocket_t npAccept(brsocket_rec *rec, brsockaddr *addr, int *len)
{
    if (rec->fd < 0)
        return BRSOCKET_INVALID;
    brlog(TAG, BRLOG_DEBUG, "NP: Accepting Socket %p\n", (void *)rec);
    int fd;
    do
        fd = accept4(rec->fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (!isWouldblock(errno))
            brlog(TAG, BRLOG_ERROR, "ACCEPT: Failed Completion %p %d\n", (void *)rec, errno);
        return BRSOCKET_INVALID;
    }
    struct ucred cred;
    socklen_t cl = sizeof cred;
    // Peer credentials are compared with the test-set uid, or with this process's effective uid
    // when none is set.
    long want = g_pipePeerUid >= 0 ? g_pipePeerUid : (long)geteuid();
    // A peer whose credentials cannot be read is refused like a foreign one. The caller sees the
    // same BRSOCKET_INVALID as for would-block.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) < 0 || (long)cred.uid != want) {
        brlog(TAG, BRLOG_WARNING, "NP: Refusing peer of user %ld on %p\n",
              cl == sizeof cred ? (long)cred.uid : -1L, (void *)rec);
        close(fd);
        return BRSOCKET_INVALID;
    }
    brsocket_rec *n = (brsocket_rec *)calloc(1, sizeof *n);
    // The accepted descriptor is made non-blocking when the listener is; a failure there drops the
    // connection and frees the record.
    if (!n || ((rec->flags & BRSOCKET_F_NONBLOCK) && setNonblock(fd, 1) < 0)) {
        free(n);
        close(fd);
        return BRSOCKET_INVALID;
    }
    n->family = BRSOCKADDR_PIPE;
    // The new record is connected, never bound, and inherits only the non-blocking flag.
    n->flags = (uint16_t)(BRSOCKET_F_CONNECTED | (rec->flags & BRSOCKET_F_NONBLOCK));
    n->fd = fd;
    n->addr = rec->addr;
    if (addr) {
        // The server's own pipe name is reported, cut to the caller's *len when smaller. For
        // example, *len 16 copies 16 bytes and *len becomes 64; a negative or missing *len copies
        // all 64.
        int l = len && *len >= 0 && *len < BRSOCKADDR_LEN ? *len : BRSOCKADDR_LEN;
        memcpy(addr, &rec->addr, (size_t)l);
        if (len)
            *len = BRSOCKADDR_LEN;
    }
    brlog(TAG, BRLOG_DEBUG, "NP: Accepted New Socket %p\n", (void *)n);
    return n;
}

static int npConnect(brsocket_rec *rec, const brsockaddr *addr)
{
    struct sockaddr_un sun;
    if (rec->fd >= 0 || (rec->flags & (BRSOCKET_F_BOUND | BRSOCKET_F_CONNECTED)))
        return BRERR_BADSTATE;
    int rc = pipePath(addr, &sun);
    if (rc < 0)
        return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // r holds the outcome of each step, so one error branch handles socket, connect and
    // setNonblock failures alike.
    int r = fd < 0 ? -1 : 0;
    if (r == 0) {
        do
            r = connect(fd, (struct sockaddr *)&sun, sizeof sun);
        while (r < 0 && errno == EINTR);
    }
    // The connect itself always runs blocking; non-blocking mode is only switched on once it is
    // connected.
    if (r == 0 && (rec->flags & BRSOCKET_F_NONBLOCK))
        r = setNonblock(fd, 1);
    if (r < 0) {
        int e = errno;
        // EAGAIN is reported as BRERR_BUSY rather than BRERR_AGAIN.
        rc = e == EAGAIN ? BRERR_BUSY : pipeError(e);
        brlog(TAG, BRLOG_ERROR, "Failed to create pipe client: %d\n", e);
        if (fd >= 0)
            close(fd);
        return rc;
    }
    rec->fd = fd;
    rec->addr = *addr;
    rec->flags |= BRSOCKET_F_CONNECTED;
    brlog(TAG, BRLOG_DEBUG, "NP: Connect complete %p\n", (void *)rec);
    return 0;
}

// Pipe connects complete inside npConnect, so there is never anything to wait for.
static int npWaitConnected(brsocket_rec *rec, int timeout_ms) { return 0; }

/* A pipe write completes in full, waiting for room even on a non-blocking
 * pipe, as the callers expect. */
static int npSend(brsocket_rec *rec, const void *buf, int len, int flags)
{
    if (rec->fd < 0)
        return BRERR_NOCONN;
    if (len < 0)
        return BRERR_INVAL;
    brlog(TAG, BRLOG_DEBUG, "NP: Writing %p %d\n", (void *)rec, len);
    int off = 0;
    // Loops until all len bytes are written, so a success always returns len and never a partial
    // count.
    while (off < len) {
        ssize_t n = send(rec->fd, (const char *)buf + off, (size_t)(len - off), MSG_NOSIGNAL);
        if (n >= 0) {
            off += (int)n;
            continue;
        }
        if (errno == EINTR)
            continue;
        // On a full buffer it blocks in poll with no time limit, even for a non-blocking pipe.
        if (isWouldblock(errno)) {
            struct pollfd p = {rec->fd, POLLOUT, 0};
            // Any poll result, or an interrupted poll, retries the send. A failing poll falls
            // through with poll's errno as the reported error.
            if (poll(&p, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        int e = errno;
        brlog(TAG, BRLOG_ERROR, "SEND: failed to write to named pipe: %d\n", e);
        return pipeError(e);
    }
    brlog(TAG, BRLOG_DEBUG, "NP: Wrote %p %d\n", (void *)rec, len);
    return len;
}

static int npSendto(brsocket_rec *rec, const void *buf, int len, int flags, const brsockaddr *to,
                     int tolen)
{
    // The destination is not used: a pipe only writes to the peer it is connected to.
    return npSend(rec, buf, len, flags);
}

static int npReadResult(brsocket_rec *rec, ssize_t n)
{
    // Unlike IPv4, end of stream is not returned as 0 but as BRERR_NOCONN. This keeps 0 free for
    // an empty request.
    if (n > 0)
        return (int)n;
    if (n == 0)
        return BRERR_NOCONN; /* the writer is gone */
    int e = errno;
    // Would-block and a reset or broken peer are ordinary events here and are not logged as
    // errors.
    if (!isWouldblock(e) && e != EPIPE && e != ECONNRESET)
        brlog(TAG, BRLOG_ERROR, "RECV: Failed Completion %p %d\n", (void *)rec, e);
    return pipeError(e);
}

static int npRecv(brsocket_rec *rec, void *buf, int len, int flags)
{
    if (rec->fd < 0)
        return BRERR_NOCONN;
    // A zero-length read returns 0 without calling recv, whose 0 would otherwise be read as the
    // writer having gone.
    if (len <= 0)
        return len < 0 ? BRERR_INVAL : 0;
    ssize_t n;
    do
        n = recv(rec->fd, buf, (size_t)len, nativeFlags(flags));
    while (n < 0 && errno == EINTR);
    return npReadResult(rec, n);
}

static int npRecvfrom(brsocket_rec *rec, void *buf, int len, int flags, brsockaddr *from,
                       int *fromlen)
{
    int rc = npRecv(rec, buf, len, flags);
    // The sender reported is the pipe name stored in the record, not a per-message address.
    if (rc >= 0 && from) {
        *from = rec->addr;
        if (fromlen)
            *fromlen = BRSOCKADDR_LEN;
    }
    return rc;
}

static int npReadv(brsocket_rec *rec, const brsocket_vec *vec, int count)
{
    size_t total;
    int rc = vecTotal(vec, count, &total);
    if (rc < 0)
        return rc;
    if (rec->fd < 0)
        return BRERR_NOCONN;
    // An all-empty vector list returns 0 early, for the same reason as in npRecv.
    if (total == 0)
        return 0;
    struct iovec iov[VEC_MAX];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = toIovec(vec, count, iov);
    ssize_t n;
    do
        n = recvmsg(rec->fd, &mh, 0);
    while (n < 0 && errno == EINTR);
    return npReadResult(rec, n);
}

static int npWritev(brsocket_rec *rec, const brsocket_vec *vec, int count)
{
    size_t total;
    int rc = vecTotal(vec, count, &total);
    if (rc < 0)
        return rc;
    int done = 0;
    // Empty vectors are skipped, and each other vector is written in full by npSend.
    for (int i = 0; i < count; i++) {
        if (vec[i].len == 0)
            continue;
        rc = npSend(rec, vec[i].ptr, (int)vec[i].len, 0);
        if (rc < 0)
            return done ? done : rc;
        done += rc;
    }
    return done;
}

static int npGetname(brsocket_rec *rec, brsockaddr *addr, int *len)
{
    if (!addr || !len)
        return BRERR_INVAL;
    // The copy is clamped to 0..64 bytes. For example, *len -5 copies nothing, and *len is always
    // set to 64.
    int l = *len < 0 ? 0 : *len > BRSOCKADDR_LEN ? BRSOCKADDR_LEN : *len;
    memcpy(addr, &rec->addr, (size_t)l);
    *len = BRSOCKADDR_LEN;
    return 0;
}

static int npGetsockopt(brsocket_rec *rec, int level, int opt, void *val, int *len)
{
    // Only the non-blocking switch with a length of exactly sizeof(int) is answered. Any other
    // request returns 0 without writing val.
    if (level != BRSOL_SOCKET || opt != BRSO_NONBLOCK || !val || !len || *len != (int)sizeof(int))
        return 0;
    int on = (rec->flags & BRSOCKET_F_NONBLOCK) != 0;
    brlog(TAG, BRLOG_DEBUG, on ? "NP: Get NONBLOCK %p\n" : "NP: Get BLOCK %p\n", (void *)rec);
    *(int *)val = on;
    return 0;
}

static int npSetsockopt(brsocket_rec *rec, int level, int opt, const void *val, int len)
{
    if (level != BRSOL_SOCKET || opt != BRSO_NONBLOCK || !val || len < (int)sizeof(int))
        return 0;
    int on = *(const int *)val != 0;
    brlog(TAG, BRLOG_DEBUG, on ? "NP: Set NONBLOCK %p\n" : "NP: Set BLOCK %p\n", (void *)rec);
    // A record without a descriptor only stores the flag, which npBind or npConnect applies when
    // the descriptor is created.
    if (rec->fd >= 0 && setNonblock(rec->fd, on) < 0)
        return pipeError(errno);
    rec->flags = on ? (rec->flags | BRSOCKET_F_NONBLOCK) : (rec->flags & ~BRSOCKET_F_NONBLOCK);
    return 0;
}

// Order must match brsocket_ops. getsockname and getpeername both return the stored pipe name, and
// connect_start shares the synchronous npConnect.
const brsocket_ops np_brsocket_ops = {
    npSocket, npClose, npBind, npListen, npAccept, npConnect, npConnect,
    npWaitConnected, npSend, npSendto, npRecv, npRecvfrom, npReadv, npWritev,
    npGetname, npGetname, npGetsockopt, npSetsockopt,
};
