/* Socket layer: the IPv4 family over BSD sockets, and the vectored-send
 * mode. */
#include "core/brsocket_impl.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

// Vectored-send mode shared by every IPv4 socket in the process, with no lock: 0 sends the vectors
// in one sendmsg, any other value collates small writes into one send. It starts at 1, so
// collation is the default until brsocket_set_writev_mode changes it.
static int g_writevMode = 1;
// Log level for the "WRITEV" traces in wsWritev; it is replaced together with the mode by
// brsocket_set_writev_mode.
static int g_writevLevel = BRLOG_DEBUG3;

/* ---------------------------------------------------------------- IPv4 */

int brsocket_brsockaddr_to_nsa(const brsockaddr *in, int inlen, struct sockaddr_in *out,
                               int *outlen)
{
    // Pipe addresses must never reach this conversion. Any family other than IPv4, or a length
    // under 8, is refused with BRERR_UNSPECIFIED and logged.
    BRASSERT(in && in->family != BRSOCKADDR_PIPE);
    if (in->family != BRSOCKADDR_IPV4 || inlen < 8) {
        brlog(TAG, BRLOG_ERROR, "Failed to convert sockaddr family %d!\n", in->family);
        return BRERR_UNSPECIFIED;
    }
    // Zeroing first leaves sin_zero cleared. The port and the four address bytes are copied as
    // they are, because brsockaddr already holds them in network order.
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = in->u.in.port;
    memcpy(&out->sin_addr.s_addr, in->u.in.addr, 4);
    if (outlen)
        *outlen = sizeof *out;
    return 0;
}

// Only a full-size AF_INET address is accepted. A null input is logged with family -1 rather than
// being dereferenced.
int brsocket_sockaddr_to_brsockaddr(const struct sockaddr_in *in, int inlen, brsockaddr *out,
                                    int *outlen)
{
    if (!in || inlen < (int)sizeof *in || in->sin_family != AF_INET) {
        brlog(TAG, BRLOG_ERROR, "Failed to convert sockaddr family %d!\n", in ? in->sin_family : -1);
        return BRERR_UNSPECIFIED;
    }
    // The record is zeroed so that the union bytes past the IPv4 fields are 0 and two equal
    // addresses compare equal byte for byte.
    memset(out, 0, sizeof *out);
    out->family = BRSOCKADDR_IPV4;
    out->u.in.port = in->sin_port;
    memcpy(out->u.in.addr, &in->sin_addr.s_addr, 4);
    // The length reported back is the full record size (64), not BRSOCKADDR_IPV4_LEN, as for the
    // other *name-style results.
    if (outlen)
        *outlen = BRSOCKADDR_LEN;
    return 0;
}

// Maps the layer's type onto SOCK_STREAM or SOCK_DGRAM; any other type gives -1 and fails. The
// descriptor is opened close-on-exec so child processes do not inherit it.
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
        // Every creation failure returns BRERR_UNSPECIFIED; the errno-derived code only appears in
        // the log.
        return BRERR_UNSPECIFIED;
    }
    return 0;
}

// Safe to call twice: the descriptor is set to -1 afterwards, so a second close skips close().
static int wsClose(brsocket_rec *rec)
{
    brlog(TAG, BRLOG_VERBOSE4, "CLOSING SOCKET %p\n", (void *)rec);
    if (rec->fd >= 0)
        close(rec->fd);
    rec->fd = -1;
    return 0;
}

// Maps errno to the layer's code, logs both under the given heading and returns the code, so a
// caller can write "return wsFail(...)".
static int wsFail(const char *fmt_head, int e)
{
    int code = brsocket_errorFromErrno(e);
    brlog(TAG, BRLOG_ERROR, "%s: %lu %d!\n", fmt_head, (unsigned long)e, code);
    return code;
}

static int wsBind(brsocket_rec *rec, const brsockaddr *addr, int len)
{
    struct sockaddr_in sa;
    // A null address or any conversion failure (wrong family, length under 8) becomes BRERR_INVAL
    // before the native bind is tried.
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

// Returns a fresh heap record for the accepted connection. Would-block is returned as
// BRSOCKET_INVALID without logging, so a caller polling a non-blocking listener sees no error
// noise.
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
    // calloc leaves the flags at 0. This matches Linux, where the accepted descriptor does not
    // inherit O_NONBLOCK from the listener.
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

// Serves both the connect and connect_start slots of the table. The fixed length
// BRSOCKADDR_IPV4_LEN means only the family of addr is checked.
static int wsConnect(brsocket_rec *rec, const brsockaddr *addr)
{
    struct sockaddr_in sa;
    if (!addr || brsocket_brsockaddr_to_nsa(addr, BRSOCKADDR_IPV4_LEN, &sa, nullptr) < 0)
        return BRERR_INVAL;
    if (connect(rec->fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        int e = errno;
        // On a non-blocking socket connect returns EINPROGRESS. That is reported as 0 ("started"),
        // and the outcome is then learnt through wsWaitConnected.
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
    // A negative timeout becomes 0, a single non-waiting check. An EINTR restarts the poll with
    // the full timeout again.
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
    // The pending error is mapped like any errno. For example ECONNREFUSED comes back as the code
    // that brsocket_errorFromErrno gives it, and is logged only as a warning.
    if (soerr != 0) {
        int code = brsocket_errorFromErrno(soerr);
        brlog(TAG, BRLOG_WARNING, "Failed to connect: %lu %d!\n", (unsigned long)soerr, code);
        return code;
    }
    return 0;
}

// Returns the bytes the kernel took, which may be fewer than len. MSG_NOSIGNAL is always added so
// that a closed peer yields an error code instead of SIGPIPE.
static int wsSend(brsocket_rec *rec, const void *buf, int len, int flags)
{
    if (len < 0)
        return BRERR_INVAL;
    ssize_t n = send(rec->fd, buf, (size_t)len, nativeFlags(flags) | MSG_NOSIGNAL);
    if (n < 0) {
        int e = errno;
        // Would-block is reported as BRERR_TIMEDOUT, not BRERR_AGAIN; the other IPv4 read and
        // write calls in this file do the same.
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

// A return of 0 means the peer closed the stream. Failures are logged at warning level, below the
// error level used by wsSend.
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
    // *from is written only when the kernel reported an IPv4 sender. Otherwise it and *fromlen are
    // left as the caller passed them.
    if (from && sa.sin_family == AF_INET)
        brsocket_sockaddr_to_brsockaddr(&sa, sizeof sa, from, fromlen);
    return (int)n;
}

// Copies count entries with no bound check of its own. The callers in this file run vecTotal first
// and pass arrays of VEC_MAX entries.
int toIovec(const brsocket_vec *vec, int count, struct iovec *iov)
{
    for (int i = 0; i < count; i++) {
        iov[i].iov_base = vec[i].ptr;
        iov[i].iov_len = vec[i].len;
    }
    return count;
}

// Gathers one recvmsg into the caller's vectors and returns the byte count, which may be less than
// their total.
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

// vecTotal must succeed first, since both paths rely on it for count and total. total decides
// between collating and per-vector sending.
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
    // Mode 0: one native vectored send. It may be partial, and the byte count is returned as it
    // is.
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
            // off advances even for empty vectors (by 0), so off ends equal to total and never
            // exceeds the 4096-byte buffer.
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
                // A failure after the first vector is not reported. The bytes already sent are
                // returned instead, so the caller can resume from that offset.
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
            // A short send stops the loop. In the 3000 + 2000 example, if the second send takes
            // 1500, result is 4500 and nothing more is attempted.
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

// Shared by getsockname and getpeername. The native call runs before addr is checked, so a null
// addr still costs a system call and then gives BRERR_INVAL.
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
    // *nlevel is written before the option is matched, so on failure it may hold a value. Callers
    // only read it when 0 is returned.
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
        // These two options have no Linux counterpart and give BRERR_UNSUPPORTED. Any other IP
        // option falls through to BRERR_NOENT.
        case BRSO_IP_RECVDSTADDR: return BRERR_UNSUPPORTED;
        }
    } else if (level == BRSOL_TCP && opt == BRSO_TCP_NODELAY) {
        *nlevel = IPPROTO_TCP;
        *nopt = TCP_NODELAY;
        return 0;
    } else if (level == BRSOL_TCP && opt == BRSO_TCP_NOTSENT_LOWAT) {
        *nlevel = IPPROTO_TCP;
        *nopt = TCP_NOTSENT_LOWAT;
        return 0;
    } else if (level == BRSOL_SOCKET) {
        *nlevel = SOL_SOCKET;
        switch (opt) {
        case BRSO_REUSEADDR: *nopt = SO_REUSEADDR; return 0;
        case BRSO_SNDBUF: *nopt = SO_SNDBUF; return 0;
        case BRSO_RCVBUF: *nopt = SO_RCVBUF; return 0;
        }
    }
    // Every level or option not listed above, including unknown TCP options, ends here.
    return BRERR_NOENT;
}

static int wsGetsockopt(brsocket_rec *rec, int level, int opt, void *val, int *len)
{
    if (!val || !len || *len < 0)
        return BRERR_INVAL;
    // Reads O_NONBLOCK from the descriptor itself rather than from rec->flags, so the answer
    // reflects the real mode.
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
    if (level == BRSOL_TCP && opt == BRSO_TCP_SENDWINDOW) {
        if (*len < (int)sizeof(int))
            return BRERR_INVAL;
        struct tcp_info ti;
        socklen_t tl = sizeof ti;
        memset(&ti, 0, sizeof ti);
        if (getsockopt(rec->fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) < 0)
            return brsocket_errorFromErrno(errno);
        *(int *)val = ti.tcpi_unacked || ti.tcpi_snd_cwnd > INT32_MAX ? 0 : (int)ti.tcpi_snd_cwnd;
        *len = sizeof(int);
        return 0;
    }
    if (level == BRSOL_TCP && opt == BRSO_TCP_UNSENT) {
        if (*len < (int)sizeof(int))
            return BRERR_INVAL;
        int unsent = 0;
        // SIOCOUTQNSD counts bytes queued but not yet sent, leaving out bytes sent and awaiting
        // acknowledgement.
        if (ioctl(rec->fd, SIOCOUTQNSD, &unsent) < 0)
            return brsocket_errorFromErrno(errno);
        *(int *)val = unsent;
        *len = sizeof(int);
        return 0;
    }
    int nl, no;
    int rc = mapOption(level, opt, &nl, &no);
    if (rc < 0)
        return rc;
    // *len is the caller's buffer size going in, and is replaced by the length the kernel wrote.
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
        // Any non-zero int means non-blocking.
        int on = *(const int *)val != 0;
        if (setNonblock(rec->fd, on) < 0) {
            int e = errno;
            int code = brsocket_errorFromErrno(e);
            brlog(TAG, BRLOG_ERROR, "Failed to ioctlsocket(FIONBIO, 0x%x): %lu %d!\n", (unsigned)on,
                  (unsigned long)e, code);
            return code;
        }
        // The flag is updated only after setNonblock succeeded, so rec->flags stays in step with
        // the descriptor.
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

// Order must match the fields of brsocket_ops. connect and connect_start share wsConnect, since a
// non-blocking connect already returns once started.
const brsocket_ops ws_brsocket_ops = {
    wsSocket, wsClose, wsBind, wsListen, wsAccept, wsConnect, wsConnect,
    wsWaitConnected, wsSend, wsSendto, wsRecv, wsRecvfrom, wsReadv, wsWritev,
    wsGetsockname, wsGetpeername, wsGetsockopt, wsSetsockopt,
};

// No check of mode: any non-zero value selects collation. The change applies at once to every IPv4
// socket's next writev.
int brsocket_set_writev_mode(int mode, int loglevel)
{
    g_writevMode = mode;
    g_writevLevel = loglevel;
    return 0;
}
