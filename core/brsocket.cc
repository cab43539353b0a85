/* Socket layer: dispatch, the IPv4 family, polling, resolving and the pipe
 * family over Unix-domain stream sockets. */
#include "core/brsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/brlog.h"
#include "core/voobj.h"

#define TAG "BRSOCK"

/* Vectored sends of at most this many bytes are collated into one send in
 * the simulated mode; also the cap on vectors per call. */
#define COLLATE_MAX 4096
#define VEC_MAX 1024
/* poll() entries kept on the stack before allocating. */
#define POLL_STACK 64

static int g_writevMode = 1;
static int g_writevLevel = BRLOG_DEBUG3;
static long g_pipePeerUid = -1;

extern const brsocket_ops ws_brsocket_ops;
extern const brsocket_ops np_brsocket_ops;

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

/* Pipes keep the codes of the file layer: nothing yet BRERR_AGAIN, a peer
 * gone BRERR_NOCONN, no such pipe BRERR_NOENT. */
static int pipeError(int err)
{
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

static int isWouldblock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/* Only the flags whose meaning both sides share pass through. */
static int nativeFlags(int flags) { return flags & (MSG_OOB | MSG_PEEK | MSG_DONTROUTE); }

static int setNonblock(int fd, int on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return BRERR_UNSPECIFIED;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl);
}

static int vecTotal(const brsocket_vec *vec, int count, size_t *total)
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

/* ---------------------------------------------------------------- IPv4 */

int brsocket_brsockaddr_to_nsa(const brsockaddr *in, int inlen, struct sockaddr_in *out,
                               int *outlen)
{
    BRASSERT(in && in->family != BRSOCKADDR_PIPE);
    if (in->family != BRSOCKADDR_IPV4 || inlen < 8) {
        brlog(TAG, BRLOG_ERROR, "Failed to convert sockaddr family %d!\n", in->family);
        return BRERR_UNSPECIFIED;
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in->u.in.port;
    memcpy(&out->sin_addr.s_addr, in->u.in.addr, 4);
    if (outlen)
        *outlen = sizeof *out;
    return 0;
}

int brsocket_sockaddr_to_brsockaddr(const struct sockaddr_in *in, int inlen, brsockaddr *out,
                                    int *outlen)
{
    if (!in || inlen < (int)sizeof *in || in->sin_family != AF_INET) {
        brlog(TAG, BRLOG_ERROR, "Failed to convert sockaddr family %d!\n", in ? in->sin_family : -1);
        return BRERR_UNSPECIFIED;
    }
    memset(out, 0, sizeof *out);
    out->family = BRSOCKADDR_IPV4;
    out->u.in.port = in->sin_port;
    memcpy(out->u.in.addr, &in->sin_addr.s_addr, 4);
    if (outlen)
        *outlen = BRSOCKADDR_LEN;
    return 0;
}

static int wsSocket(brsocket_rec *rec, int type, int protocol)
{
    int st = type == BRSOCKET_STREAM ? SOCK_STREAM : type == BRSOCKET_DGRAM ? SOCK_DGRAM : -1;
    if (st < 0 || brsocket_init() < 0)
        return BRERR_UNSPECIFIED;
    rec->fd = socket(AF_INET, st | SOCK_CLOEXEC, protocol);
    if (rec->fd < 0) {
        int e = errno;
        brlog(TAG, BRLOG_ERROR, "Failed to create socket: %lu %d!\n", (unsigned long)e,
              brsocket_errorFromErrno(e));
        return BRERR_UNSPECIFIED;
    }
    return 0;
}

static int wsClose(brsocket_rec *rec)
{
    brlog(TAG, BRLOG_VERBOSE4, "CLOSING SOCKET %p\n", (void *)rec);
    if (rec->fd >= 0)
        close(rec->fd);
    rec->fd = -1;
    return 0;
}

static int wsFail(const char *fmt_head, int e)
{
    int code = brsocket_errorFromErrno(e);
    brlog(TAG, BRLOG_ERROR, "%s: %lu %d!\n", fmt_head, (unsigned long)e, code);
    return code;
}

static int wsBind(brsocket_rec *rec, const brsockaddr *addr, int len)
{
    struct sockaddr_in sa;
    if (!addr || brsocket_brsockaddr_to_nsa(addr, len, &sa, nullptr) < 0)
        return BRERR_INVAL;
    if (bind(rec->fd, (struct sockaddr *)&sa, sizeof sa) < 0)
        return wsFail("Failed to bind", errno);
    return 0;
}

static int wsListen(brsocket_rec *rec, int backlog)
{
    if (listen(rec->fd, backlog) < 0)
        return wsFail("Failed to listen", errno);
    return 0;
}

static brsocket_t wsAccept(brsocket_rec *rec, brsockaddr *addr, int *len)
{
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    int fd = accept4(rec->fd, (struct sockaddr *)&sa, &sl, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!isWouldblock(errno))
            wsFail("Failed to accept", errno);
        return BRSOCKET_INVALID;
    }
    brsocket_rec *n = (brsocket_rec *)calloc(1, sizeof *n);
    if (!n) {
        close(fd);
        return BRSOCKET_INVALID;
    }
    n->family = rec->family;
    n->fd = fd;
    if (addr)
        brsocket_sockaddr_to_brsockaddr(&sa, sizeof sa, addr, len);
    return n;
}

static int wsConnect(brsocket_rec *rec, const brsockaddr *addr)
{
    struct sockaddr_in sa;
    if (!addr || brsocket_brsockaddr_to_nsa(addr, BRSOCKADDR_IPV4_LEN, &sa, nullptr) < 0)
        return BRERR_INVAL;
    if (connect(rec->fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        int e = errno;
        if (e == EINPROGRESS || isWouldblock(e))
            return 0;
        return wsFail("Failed to connect", e);
    }
    return 0;
}

/* The connect's outcome is only known from SO_ERROR: writability alone also
 * follows a refused or unreachable connect. */
static int wsWaitConnected(brsocket_rec *rec, int timeout_ms)
{
    struct pollfd p = {rec->fd, POLLOUT, 0};
    int n;
    do
        n = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return wsFail("select failed", errno);
    if (n == 0)
        return BRERR_TIMEDOUT;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(rec->fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0)
        return wsFail("Failed to getsockopt(SO_ERROR)", errno);
    if (soerr != 0) {
        int code = brsocket_errorFromErrno(soerr);
        brlog(TAG, BRLOG_WARNING, "Failed to connect: %lu %d!\n", (unsigned long)soerr, code);
        return code;
    }
    return 0;
}

static int wsSend(brsocket_rec *rec, const void *buf, int len, int flags)
{
    if (len < 0)
        return BRERR_INVAL;
    ssize_t n = send(rec->fd, buf, (size_t)len, nativeFlags(flags) | MSG_NOSIGNAL);
    if (n < 0) {
        int e = errno;
        if (isWouldblock(e))
            return BRERR_TIMEDOUT;
        int code = brsocket_errorFromErrno(e);
        brlog(TAG, BRLOG_ERROR, "Failed to send(%u,%u,0x%x): %lu %d\n", (unsigned)rec->fd,
              (unsigned)len, (unsigned)flags, (unsigned long)e, code);
        return code;
    }
    return (int)n;
}

static int wsSendto(brsocket_rec *rec, const void *buf, int len, int flags, const brsockaddr *to,
                     int tolen)
{
    struct sockaddr_in sa;
    if (len < 0 || !to || brsocket_brsockaddr_to_nsa(to, tolen, &sa, nullptr) < 0)
        return BRERR_INVAL;
    ssize_t n = sendto(rec->fd, buf, (size_t)len, nativeFlags(flags) | MSG_NOSIGNAL,
                       (struct sockaddr *)&sa, sizeof sa);
    if (n < 0) {
        if (isWouldblock(errno))
            return BRERR_TIMEDOUT;
        return wsFail("Failed to sendto", errno);
    }
    return (int)n;
}

static int wsRecv(brsocket_rec *rec, void *buf, int len, int flags)
{
    if (len < 0)
        return BRERR_INVAL;
    ssize_t n = recv(rec->fd, buf, (size_t)len, nativeFlags(flags));
    if (n < 0) {
        int e = errno;
        if (isWouldblock(e))
            return BRERR_TIMEDOUT;
        int code = brsocket_errorFromErrno(e);
        brlog(TAG, BRLOG_WARNING, "Failed to recv(%u,%u,0x%x): %lu %d\n", (unsigned)rec->fd,
              (unsigned)len, (unsigned)flags, (unsigned long)e, code);
        return code;
    }
    return (int)n;
}

static int wsRecvfrom(brsocket_rec *rec, void *buf, int len, int flags, brsockaddr *from,
                       int *fromlen)
{
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    if (len < 0)
        return BRERR_INVAL;
    memset(&sa, 0, sizeof sa);
    ssize_t n = recvfrom(rec->fd, buf, (size_t)len, nativeFlags(flags), (struct sockaddr *)&sa, &sl);
    if (n < 0) {
        if (isWouldblock(errno))
            return BRERR_TIMEDOUT;
        return wsFail("Failed to recvfrom", errno);
    }
    if (from && sa.sin_family == AF_INET)
        brsocket_sockaddr_to_brsockaddr(&sa, sizeof sa, from, fromlen);
    return (int)n;
}

static int toIovec(const brsocket_vec *vec, int count, struct iovec *iov)
{
    for (int i = 0; i < count; i++) {
        iov[i].iov_base = vec[i].ptr;
        iov[i].iov_len = vec[i].len;
    }
    return count;
}

static int wsReadv(brsocket_rec *rec, const brsocket_vec *vec, int count)
{
    size_t total;
    int rc = vecTotal(vec, count, &total);
    if (rc < 0)
        return rc;
    struct iovec iov[VEC_MAX];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = toIovec(vec, count, iov);
    ssize_t n = recvmsg(rec->fd, &mh, 0);
    if (n < 0) {
        if (isWouldblock(errno))
            return BRERR_TIMEDOUT;
        return wsFail("WSARecv failed", errno);
    }
    return (int)n;
}

static int wsWritev(brsocket_rec *rec, const brsocket_vec *vec, int count)
{
    size_t total;
    int rc = vecTotal(vec, count, &total);
    if (rc < 0)
        return rc;
    int lvl = g_writevLevel;
    brlog("WRITEV", lvl, "Entering brsocket_write with %d vectors (mode %d):\n", count,
          g_writevMode);
    for (int i = 0; i < count; i++)
        brlog("WRITEV", lvl, "VECTOR[%d] - Length %d:\n", i, (int)vec[i].len);

    int result = 0;
    if (g_writevMode == 0) {
        brlog("WRITEV", lvl, "Calling WSASend with %d vectors:\n", count);
        struct iovec iov[VEC_MAX];
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = toIovec(vec, count, iov);
        ssize_t n = sendmsg(rec->fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            int e = errno;
            if (isWouldblock(e))
                return BRERR_TIMEDOUT;
            int code = brsocket_errorFromErrno(e);
            brlog(TAG, BRLOG_ERROR, "WSASend failed: %lu %d!\n", (unsigned long)e, code);
            return code;
        }
        result = (int)n;
    } else if (total <= COLLATE_MAX) {
        char buf[COLLATE_MAX];
        size_t off = 0;
        brlog("WRITEV", lvl, "Collating into single buffer to call send on...\n");
        for (int i = 0; i < count; i++) {
            if (vec[i].len)
                memcpy(buf + off, vec[i].ptr, vec[i].len);
            off += vec[i].len;
        }
        brlog("WRITEV", lvl, "Calling Send on Collated - Length %d:\n", (int)off);
        ssize_t n = send(rec->fd, buf, off, MSG_NOSIGNAL);
        if (n < 0) {
            int e = errno;
            if (isWouldblock(e))
                return BRERR_TIMEDOUT;
            int code = brsocket_errorFromErrno(e);
            brlog(TAG, BRLOG_ERROR, "Send failed: %lu %d!\n", (unsigned long)e, code);
            return code;
        }
        result = (int)n;
    } else {
        brlog("WRITEV", lvl, "Calling send on each individual buffer...\n");
        for (int i = 0; i < count; i++) {
            brlog("WRITEV", lvl, "Calling Send on VECTOR[%d] - Length %d:\n", i, (int)vec[i].len);
            ssize_t n = send(rec->fd, vec[i].ptr, vec[i].len, MSG_NOSIGNAL);
            if (n < 0) {
                int e = errno;
                if (i > 0) {
                    brlog(TAG, BRLOG_VERBOSE2, "Send failed, partial write: %ld\n", (long)result);
                    break;
                }
                if (isWouldblock(e)) {
                    brlog(TAG, BRLOG_VERBOSE2, "Send failed, would've blocked: %ld\n", (long)e);
                    return BRERR_TIMEDOUT;
                }
                int code = brsocket_errorFromErrno(e);
                brlog(TAG, BRLOG_ERROR, "Send failed: %lu %d\n", (unsigned long)e, code);
                return code;
            }
            result += (int)n;
            if ((size_t)n != vec[i].len) {
                brlog(TAG, BRLOG_VERBOSE, "Short write in simulated writev (%d): %ld != %ld\n", i,
                      (long)n, (long)vec[i].len);
                break;
            }
        }
    }
    brlog("WRITEV", lvl, "Leaving brsocket_write with %d bytes\n", result);
    return result;
}

static int wsGetname(brsocket_rec *rec, brsockaddr *addr, int *len, int peer)
{
    struct sockaddr_in sa;
    socklen_t sl = sizeof sa;
    memset(&sa, 0, sizeof sa);
    int r = peer ? getpeername(rec->fd, (struct sockaddr *)&sa, &sl)
                 : getsockname(rec->fd, (struct sockaddr *)&sa, &sl);
    if (r < 0)
        return wsFail(peer ? "Failed to getpeername" : "Failed to getsockname", errno);
    if (!addr)
        return BRERR_INVAL;
    return brsocket_sockaddr_to_brsockaddr(&sa, sizeof sa, addr, len);
}

static int wsGetsockname(brsocket_rec *rec, brsockaddr *a, int *l) { return wsGetname(rec, a, l, 0); }
static int wsGetpeername(brsocket_rec *rec, brsockaddr *a, int *l) { return wsGetname(rec, a, l, 1); }

/* (level, option) of the codebase -> the platform's; BRERR_NOENT when not
 * offered, BRERR_UNSUPPORTED when this platform has no such option. */
static int mapOption(int level, int opt, int *nlevel, int *nopt)
{
    if (level == BRSOL_IP) {
        *nlevel = IPPROTO_IP;
        switch (opt) {
        case BRSO_IP_MULTICAST_IF: *nopt = IP_MULTICAST_IF; return 0;
        case BRSO_IP_MULTICAST_TTL: *nopt = IP_MULTICAST_TTL; return 0;
        case BRSO_IP_MULTICAST_LOOP: *nopt = IP_MULTICAST_LOOP; return 0;
        case BRSO_IP_ADD_MEMBERSHIP: *nopt = IP_ADD_MEMBERSHIP; return 0;
        case BRSO_IP_DROP_MEMBERSHIP: *nopt = IP_DROP_MEMBERSHIP; return 0;
        case BRSO_IP_PKTINFO: *nopt = IP_PKTINFO; return 0;
        case BRSO_IP_RECVIF:
        case BRSO_IP_RECVDSTADDR: return BRERR_UNSUPPORTED;
        }
    } else if (level == BRSOL_TCP && opt == BRSO_TCP_NODELAY) {
        *nlevel = IPPROTO_TCP;
        *nopt = TCP_NODELAY;
        return 0;
    } else if (level == BRSOL_SOCKET) {
        *nlevel = SOL_SOCKET;
        switch (opt) {
        case BRSO_REUSEADDR: *nopt = SO_REUSEADDR; return 0;
        case BRSO_SNDBUF: *nopt = SO_SNDBUF; return 0;
        case BRSO_RCVBUF: *nopt = SO_RCVBUF; return 0;
        }
    }
    return BRERR_NOENT;
}

static int wsGetsockopt(brsocket_rec *rec, int level, int opt, void *val, int *len)
{
    if (!val || !len || *len < 0)
        return BRERR_INVAL;
    if (level == BRSOL_SOCKET && opt == BRSO_NONBLOCK) {
        if (*len < (int)sizeof(int))
            return BRERR_INVAL;
        int fl = fcntl(rec->fd, F_GETFL);
        if (fl < 0)
            return wsFail("Failed to fcntl(F_GETFL)", errno);
        *(int *)val = (fl & O_NONBLOCK) ? 1 : 0;
        *len = sizeof(int);
        return 0;
    }
    int nl, no;
    int rc = mapOption(level, opt, &nl, &no);
    if (rc < 0)
        return rc;
    socklen_t sl = (socklen_t)*len;
    if (getsockopt(rec->fd, nl, no, val, &sl) < 0) {
        int e = errno;
        int code = brsocket_errorFromErrno(e);
        brlog(TAG, BRLOG_ERROR, "Failed to getsockopt(0x%x, 0x%x): %lu %d!\n", (unsigned)level,
              (unsigned)opt, (unsigned long)e, code);
        return code;
    }
    *len = (int)sl;
    return 0;
}

static int wsSetsockopt(brsocket_rec *rec, int level, int opt, const void *val, int len)
{
    if (!val || len < 0)
        return BRERR_INVAL;
    if (level == BRSOL_SOCKET && opt == BRSO_NONBLOCK) {
        if (len < (int)sizeof(int))
            return BRERR_INVAL;
        int on = *(const int *)val != 0;
        if (setNonblock(rec->fd, on) < 0) {
            int e = errno;
            int code = brsocket_errorFromErrno(e);
            brlog(TAG, BRLOG_ERROR, "Failed to ioctlsocket(FIONBIO, 0x%x): %lu %d!\n", (unsigned)on,
                  (unsigned long)e, code);
            return code;
        }
        rec->flags = on ? (rec->flags | BRSOCKET_F_NONBLOCK) : (rec->flags & ~BRSOCKET_F_NONBLOCK);
        return 0;
    }
    int nl, no;
    int rc = mapOption(level, opt, &nl, &no);
    if (rc < 0)
        return rc;
    if (setsockopt(rec->fd, nl, no, val, (socklen_t)len) < 0) {
        int e = errno;
        int code = brsocket_errorFromErrno(e);
        brlog(TAG, BRLOG_ERROR, "Failed to setsockopt(0x%x, 0x%x): %lu %d!\n", (unsigned)level,
              (unsigned)opt, (unsigned long)e, code);
        return code;
    }
    return 0;
}

const brsocket_ops ws_brsocket_ops = {
    wsSocket, wsClose, wsBind, wsListen, wsAccept, wsConnect, wsConnect,
    wsWaitConnected, wsSend, wsSendto, wsRecv, wsRecvfrom, wsReadv, wsWritev,
    wsGetsockname, wsGetpeername, wsGetsockopt, wsSetsockopt,
};

/* -------------------------------------------------------------- dispatch */

int brsocket_init(void) { return 0; }

brsocket_t brsocket_socket(int family, int type, int protocol)
{
    const brsocket_ops *ops = familyOps(family);
    if (!ops)
        return BRSOCKET_INVALID;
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

static const brsocket_ops *opsOf(brsocket_t s)
{
    if (!s || s == BRSOCKET_INVALID)
        return nullptr;
    return familyOps(s->family);
}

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
    int rc = o->close(s);
    free(s);
    return rc;
}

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

int brsocket_set_writev_mode(int mode, int loglevel)
{
    g_writevMode = mode;
    g_writevLevel = loglevel;
    return 0;
}

void brsocket__setPipePeerUid(long uid) { g_pipePeerUid = uid; }

/* ------------------------------------------------------------------ poll */

int brsocket_pollWithWake(brsocket_pollfd *fds, int count, int wake_fd, int *wake_ready,
                          int timeout_ms)
{
    if (count < 0 || (count > 0 && !fds) || count > INT_MAX - 1)
        return BRERR_INVAL;
    for (int i = 0; i < count; i++) {
        if (!fds[i].sock || fds[i].sock == BRSOCKET_INVALID) {
            brlog(TAG, BRLOG_WARNING, "POLL: Invalid socket! %p\n", (void *)fds[i].sock);
            fds[i].revents = BRSOCKET_POLLNVAL;
            return 1;
        }
    }
    if (wake_ready)
        *wake_ready = 0;
    struct pollfd stackp[POLL_STACK];
    int n = count + (wake_fd >= 0 ? 1 : 0);
    struct pollfd *p = stackp;
    if (n > POLL_STACK) {
        p = (struct pollfd *)calloc((size_t)n, sizeof *p);
        if (!p)
            return BRERR_NOMEM;
    }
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
        result = e == EINTR ? BRERR_INTR : brsocket_errorFromErrno(e);
        if (e != EINTR)
            brlog(TAG, BRLOG_ERROR, "select failed: %lu %d!\n", (unsigned long)e, result);
    } else {
        result = 0;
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
    return brsocket_pollWithWake(fds, count, -1, nullptr, timeout_ms);
}

/* -------------------------------------------------------------- resolve */

#define HOST_MAX 256

static int resolveByName(const char *host, brsockaddr *out, int *len)
{
    char name[HOST_MAX];
    snprintf(name, sizeof name, "%s", host);
    unsigned long port = 0;
    char *colon = strrchr(name, ':');
    if (colon) {
        *colon = 0;
        char *end;
        port = strtoul(colon + 1, &end, 10);
        if (end == colon + 1 || port > 65535)
            port = 0;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        int e = rc == EAI_SYSTEM ? errno : rc;
        brlog(TAG, BRLOG_ERROR, "Failed to gethostbyname: %lu %d!\n", (unsigned long)(long)e,
              BRERR_UNSPECIFIED);
        if (res)
            freeaddrinfo(res);
        return BRERR_UNSPECIFIED;
    }
    int result = BRERR_UNSUPPORTED;
    if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *sa = (const struct sockaddr_in *)res->ai_addr;
        memset(out, 0, sizeof *out);
        out->family = BRSOCKADDR_IPV4;
        out->u.in.port = htons((uint16_t)port);
        memcpy(out->u.in.addr, &sa->sin_addr.s_addr, 4);
        *len = BRSOCKADDR_IPV4_LEN;
        result = 0;
    }
    freeaddrinfo(res);
    return result;
}

/* Reads a decimal number of at most 5 digits; -1 when there is none. */
static long readDec(const char **p)
{
    long v = 0;
    int n = 0;
    while (**p >= '0' && **p <= '9') {
        if (++n > 5)
            return 100000;
        v = v * 10 + (**p - '0');
        (*p)++;
    }
    return n ? v : -1;
}

/* 1 parsed, 0 not a dotted quad (look the text up as a name instead). */
static int parseQuad(const char *host, brsockaddr *out)
{
    const char *p = host;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        long v = readDec(&p);
        if (v < 0 || v > 255)
            return 0;
        b[i] = (uint8_t)v;
        if (i < 3) {
            if (*p != '.')
                return 0;
            p++;
        }
    }
    long port = 0;
    if (*p == ':') {
        p++;
        port = readDec(&p);
        if (port > 65535)
            return 0;
        if (port < 0)
            port = 0;
    }
    memset(out, 0, sizeof *out);
    out->family = BRSOCKADDR_IPV4;
    out->u.in.port = htons((uint16_t)port);
    memcpy(out->u.in.addr, b, 4);
    return 1;
}

int brsocket_resolveLen(const char *host, int hostlen, brsockaddr *out, int *len)
{
    brsocket_init();
    if (!host || !out || !len)
        return BRERR_INVAL;
    size_t n = hostlen < 0 ? strlen(host) : strnlen(host, (size_t)hostlen);
    if (n == 0) {
        int z = *len < 0 ? 0 : *len > BRSOCKADDR_LEN ? BRSOCKADDR_LEN : *len;
        memset(out, 0, (size_t)z);
        return 0;
    }
    const char *start = host, *end = host + n;
    const char *scheme = (const char *)memmem(host, n, "://", 3);
    if (scheme)
        start = scheme + 3;
    for (const char *q = start; q < end; q++)
        if (*q == '/' || *q == '?' || *q == '#') {
            end = q;
            break;
        }
    char h[HOST_MAX];
    if (end - start >= (ptrdiff_t)sizeof h || end == start)
        return BRERR_INVAL;
    memcpy(h, start, (size_t)(end - start));
    h[end - start] = 0;

    if (strncmp(h, "xzel", 4) == 0) {
        memset(out, 0, sizeof *out);
        out->family = BRSOCKADDR_PIPE;
        /* A longer name is cut to the longest a pipe address holds; the
         * memset above leaves the terminator. */
        memcpy(out->u.pipe, h + 4, strnlen(h + 4, BRSOCKADDR_PIPE_NAME_MAX));
        *len = BRSOCKADDR_LEN;
        return 0;
    }
    if (h[0] >= '0' && h[0] <= '9') {
        const char *p = h;
        while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))
            p++;
        if (*p == ':')
            return BRERR_UNSUPPORTED; /* numeric IPv6: not offered */
        if (*p == '.') {
            if (h[0] == '0')
                return BRERR_INVAL;
            if (parseQuad(h, out)) {
                *len = BRSOCKADDR_IPV4_LEN;
                return 0;
            }
        }
        /* Anything else is a name that happens to begin with digits. */
    }
    return resolveByName(h, out, len);
}

int brsocket_resolve(const char *host, brsockaddr *out, int *len)
{
    return brsocket_resolveLen(host, -1, out, len);
}

int brsocket_brsockaddr_to_string(const brsockaddr *a, int len, char *buf, int size)
{
    if (!a || a->family != BRSOCKADDR_IPV4 || !buf || size <= 0)
        return BRERR_UNSPECIFIED;
    const uint8_t *b = a->u.in.addr;
    unsigned port = ntohs(a->u.in.port);
    int n = port ? snprintf(buf, (size_t)size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port)
                 : snprintf(buf, (size_t)size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return n < size ? n : BRERR_NOSPACE;
}

/* ---------------------------------------------------------------- pipes */

/* Makes (or checks) a folder that only we may enter: a directory, not a
 * link, ours, no access for group or others. */
static int privateDir(const char *dir)
{
    if (mkdir(dir, 0700) < 0 && errno != EEXIST) {
        brlog(TAG, BRLOG_ERROR, "NP: cannot create pipe folder %s: %d\n", dir, errno);
        return pipeError(errno);
    }
    struct stat st;
    if (lstat(dir, &st) < 0)
        return pipeError(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        brlog(TAG, BRLOG_ERROR, "NP: pipe folder %s is not ours; refusing it\n", dir);
        return BRERR_NOTAUTH;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir, 0700) < 0)
        return pipeError(errno);
    return 0;
}

int brsocket_pipeDir(char *buf, int size)
{
    const char *rt = getenv("XDG_RUNTIME_DIR");
    int n;
    if (rt && rt[0] == '/') {
        n = snprintf(buf, (size_t)size, "%s/quillbox-pipes", rt);
    } else {
        const char *tmp = getenv("TMPDIR");
        if (!tmp || tmp[0] != '/')
            tmp = "/tmp";
        n = snprintf(buf, (size_t)size, "%s/quillbox-pipes-%lu", tmp, (unsigned long)geteuid());
    }
    if (n < 0 || n >= size)
        return BRERR_NAMETOOLONG;
    int rc = privateDir(buf);
    return rc < 0 ? rc : n;
}

/* The socket path of a pipe name; names are single path components. */
static int pipePath(const brsockaddr *addr, struct sockaddr_un *sun)
{
    if (!addr || addr->family != BRSOCKADDR_PIPE)
        return BRERR_INVAL;
    char name[BRSOCKADDR_PIPE_NAME_MAX + 1];
    snprintf(name, sizeof name, "%.*s", BRSOCKADDR_PIPE_NAME_MAX, addr->u.pipe);
    if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
        return BRERR_INVAL;
    char dir[sizeof sun->sun_path];
    int rc = brsocket_pipeDir(dir, sizeof dir);
    if (rc < 0)
        return rc;
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    int n = snprintf(sun->sun_path, sizeof sun->sun_path, "%s/%s", dir, name);
    if (n < 0 || n >= (int)sizeof sun->sun_path)
        return BRERR_NAMETOOLONG;
    return 0;
}

static int npSocket(brsocket_rec *rec, int type, int protocol)
{
    rec->fd = -1;
    brlog(TAG, BRLOG_DEBUG, "NP: New Socket -> %p\n", (void *)rec);
    return 0;
}

static int npClose(brsocket_rec *rec)
{
    brlog(TAG, BRLOG_DEBUG, "NP: Closing Socket -> %p\n", (void *)rec);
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
        int live = probe >= 0 && connect(probe, (struct sockaddr *)&sun, sizeof sun) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            brlog(TAG, BRLOG_ERROR, "Failed to create pipe server: %d!\n", EADDRINUSE);
            close(fd);
            return BRERR_EXISTS;
        }
        unlink(sun.sun_path);
        if (bind(fd, (struct sockaddr *)&sun, sizeof sun) < 0)
            goto fail;
    }
    if (listen(fd, 64) < 0)
        goto fail;
    if ((rec->flags & BRSOCKET_F_NONBLOCK) && setNonblock(fd, 1) < 0)
        goto fail;
    rec->fd = fd;
    rec->addr = *addr;
    rec->flags |= BRSOCKET_F_BOUND;
    return 0;
fail:
    rc = pipeError(errno);
    brlog(TAG, BRLOG_ERROR, "Failed to create pipe server: %d!\n", errno);
    if (fd >= 0)
        close(fd);
    return rc;
}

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
    long want = g_pipePeerUid >= 0 ? g_pipePeerUid : (long)geteuid();
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) < 0 || (long)cred.uid != want) {
        brlog(TAG, BRLOG_WARNING, "NP: Refusing peer of user %ld on %p\n",
              cl == sizeof cred ? (long)cred.uid : -1L, (void *)rec);
        close(fd);
        return BRSOCKET_INVALID;
    }
    brsocket_rec *n = (brsocket_rec *)calloc(1, sizeof *n);
    if (!n || ((rec->flags & BRSOCKET_F_NONBLOCK) && setNonblock(fd, 1) < 0)) {
        free(n);
        close(fd);
        return BRSOCKET_INVALID;
    }
    n->family = BRSOCKADDR_PIPE;
    n->flags = (uint16_t)(BRSOCKET_F_CONNECTED | (rec->flags & BRSOCKET_F_NONBLOCK));
    n->fd = fd;
    n->addr = rec->addr;
    if (addr) {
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
    int r = fd < 0 ? -1 : 0;
    if (r == 0) {
        do
            r = connect(fd, (struct sockaddr *)&sun, sizeof sun);
        while (r < 0 && errno == EINTR);
    }
    if (r == 0 && (rec->flags & BRSOCKET_F_NONBLOCK))
        r = setNonblock(fd, 1);
    if (r < 0) {
        int e = errno;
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
    while (off < len) {
        ssize_t n = send(rec->fd, (const char *)buf + off, (size_t)(len - off), MSG_NOSIGNAL);
        if (n >= 0) {
            off += (int)n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (isWouldblock(errno)) {
            struct pollfd p = {rec->fd, POLLOUT, 0};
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
    return npSend(rec, buf, len, flags);
}

static int npReadResult(brsocket_rec *rec, ssize_t n)
{
    if (n > 0)
        return (int)n;
    if (n == 0)
        return BRERR_NOCONN; /* the writer is gone */
    int e = errno;
    if (!isWouldblock(e) && e != EPIPE && e != ECONNRESET)
        brlog(TAG, BRLOG_ERROR, "RECV: Failed Completion %p %d\n", (void *)rec, e);
    return pipeError(e);
}

static int npRecv(brsocket_rec *rec, void *buf, int len, int flags)
{
    if (rec->fd < 0)
        return BRERR_NOCONN;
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
    int l = *len < 0 ? 0 : *len > BRSOCKADDR_LEN ? BRSOCKADDR_LEN : *len;
    memcpy(addr, &rec->addr, (size_t)l);
    *len = BRSOCKADDR_LEN;
    return 0;
}

static int npGetsockopt(brsocket_rec *rec, int level, int opt, void *val, int *len)
{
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
    if (rec->fd >= 0 && setNonblock(rec->fd, on) < 0)
        return pipeError(errno);
    rec->flags = on ? (rec->flags | BRSOCKET_F_NONBLOCK) : (rec->flags & ~BRSOCKET_F_NONBLOCK);
    return 0;
}

const brsocket_ops np_brsocket_ops = {
    npSocket, npClose, npBind, npListen, npAccept, npConnect, npConnect,
    npWaitConnected, npSend, npSendto, npRecv, npRecvfrom, npReadv, npWritev,
    npGetname, npGetname, npGetsockopt, npSetsockopt,
};
