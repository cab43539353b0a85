/* The portable socket layer: IPv4 stream and datagram sockets and local
 * "named pipes", both behind one brsocket_t handle.
 *
 * Every socket record names its family first and every public call goes
 * through that family's operations table: family 2 is IPv4 over BSD sockets,
 * family 1 is a local pipe reached by a host of the form "xzel<name>". Pipes
 * are Unix-domain stream sockets in a private per-user folder
 * (brfile_privateFolder's BRFILE_PRIVATE_PIPES: $XDG_RUNTIME_DIR/quillbox-pipes,
 * else $XDG_CACHE_HOME/Quillbox/pipes); a pipe server accepts only peers
 * of its own user.
 *
 * Nothing here raises SIGPIPE: every send goes out with MSG_NOSIGNAL, so a
 * peer that closes shows up as an error code. A socket is used by one thread
 * at a time; the layer keeps no locks. Log tag "BRSOCK" ("WRITEV" for the
 * vectored-send traces). */
#ifndef CORE_BRSOCKET_H
#define CORE_BRSOCKET_H

#include <stddef.h>
#include <stdint.h>

struct sockaddr_in;

#define BRSOCKADDR_PIPE 1 /* family: local pipe */
#define BRSOCKADDR_IPV4 2 /* family: IPv4 */

#define BRSOCKET_STREAM 1
#define BRSOCKET_DGRAM 2

#define BRSOCKADDR_LEN 64       /* length reported by the *name-style calls */
#define BRSOCKADDR_IPV4_LEN 16  /* length to pass for an IPv4 address */
#define BRSOCKADDR_PIPE_NAME_MAX 61

/* Socket address: family first. IPv4: port and address in network order.
 * Pipe: NUL-terminated name of up to 61 characters. */
struct brsockaddr {
    uint16_t family;
    union {
        struct {
            uint16_t port;
            uint8_t addr[4];
        } in;
        char pipe[62];
    } u;
};
static_assert(sizeof(brsockaddr) == 64, "brsockaddr is 64 bytes");

/* Socket record flags (pipe sockets use the first two). */
#define BRSOCKET_F_BOUND 0x1
#define BRSOCKET_F_CONNECTED 0x2
#define BRSOCKET_F_NONBLOCK 0x100

struct brsocket_rec {
    uint16_t family;
    uint16_t flags;
    int fd;            /* -1 when not open */
    brsockaddr addr;   /* pipes: the address bound or connected to */
};
typedef brsocket_rec *brsocket_t;
#define BRSOCKET_INVALID ((brsocket_t)(intptr_t)-1)

/* Poll entry; the bits are 1 in, 2 priority, 4 out, 8 error, 16 hang-up,
 * 32 invalid. */
#define BRSOCKET_POLLIN 1
#define BRSOCKET_POLLPRI 2
#define BRSOCKET_POLLOUT 4
#define BRSOCKET_POLLERR 8
#define BRSOCKET_POLLHUP 16
#define BRSOCKET_POLLNVAL 32
struct brsocket_pollfd {
    brsocket_t sock;
    short events;
    short revents;
};

struct brsocket_vec {
    void *ptr;
    size_t len;
};

/* Option levels and names callers pass (the codebase's historical numbers;
 * mapped onto the platform's here). Only these are accepted, else BRERR_NOENT. */
#define BRSOL_IP 0
#define BRSOL_TCP 6
#define BRSOL_SOCKET 0xffff
#define BRSO_IP_MULTICAST_IF 9
#define BRSO_IP_MULTICAST_TTL 10
#define BRSO_IP_MULTICAST_LOOP 11
#define BRSO_IP_ADD_MEMBERSHIP 12
#define BRSO_IP_DROP_MEMBERSHIP 13
#define BRSO_IP_PKTINFO 19
#define BRSO_IP_RECVIF 24
#define BRSO_IP_RECVDSTADDR 25
#define BRSO_TCP_NODELAY 1
/* The layer's own number, int: the most bytes a TCP socket keeps queued
 * but not yet sent before a write would block (Linux's TCP_NOTSENT_LOWAT;
 * writability is reported once fewer than half of them wait). */
#define BRSO_TCP_NOTSENT_LOWAT 0x2001
/* The layer's own number, read only, int: the segments a TCP socket may
 * now send before it waits for acknowledgements (its congestion window),
 * 0 while segments it sent are still unacknowledged. A sender choosing
 * among idle connections takes the one that has learnt the fastest pace
 * and owes nothing. */
#define BRSO_TCP_SENDWINDOW 0x2002
/* The layer's own number, read only, int: the bytes a TCP socket holds
 * queued but not yet sent (Linux's SIOCOUTQNSD). */
#define BRSO_TCP_UNSENT 0x2003
#define BRSO_REUSEADDR 4
#define BRSO_SNDBUF 0x1001
#define BRSO_RCVBUF 0x1002
#define BRSO_NONBLOCK 0x1003 /* the layer's own switch: int 1 non-blocking, 0 blocking */

/* The family operations, in table order. */
struct brsocket_ops {
    int (*socket)(brsocket_rec *rec, int type, int protocol);
    int (*close)(brsocket_rec *rec);
    int (*bind)(brsocket_rec *rec, const brsockaddr *addr, int len);
    int (*listen)(brsocket_rec *rec, int backlog);
    brsocket_t (*accept)(brsocket_rec *rec, brsockaddr *addr, int *len);
    int (*connect)(brsocket_rec *rec, const brsockaddr *addr);
    int (*connect_start)(brsocket_rec *rec, const brsockaddr *addr);
    int (*wait_connected)(brsocket_rec *rec, int timeout_ms);
    int (*send)(brsocket_rec *rec, const void *buf, int len, int flags);
    int (*sendto)(brsocket_rec *rec, const void *buf, int len, int flags, const brsockaddr *to,
                  int tolen);
    int (*recv)(brsocket_rec *rec, void *buf, int len, int flags);
    int (*recvfrom)(brsocket_rec *rec, void *buf, int len, int flags, brsockaddr *from,
                    int *fromlen);
    int (*readv)(brsocket_rec *rec, const brsocket_vec *vec, int count);
    int (*writev)(brsocket_rec *rec, const brsocket_vec *vec, int count);
    int (*getsockname)(brsocket_rec *rec, brsockaddr *addr, int *len);
    int (*getpeername)(brsocket_rec *rec, brsockaddr *addr, int *len);
    int (*getsockopt)(brsocket_rec *rec, int level, int opt, void *val, int *len);
    int (*setsockopt)(brsocket_rec *rec, int level, int opt, const void *val, int len);
};

int brsocket_init(void);

/* BRSOCKET_INVALID on failure or for a family without a table. */
brsocket_t brsocket_socket(int family, int type, int protocol);
/* Closes and frees the record; a bound pipe server removes its name. */
int brsocket_close(brsocket_t s);
/* Not implemented: always BRERR_NOTIMPL. */
int brsocket_shutdown(brsocket_t s, int how);
int brsocket_bind(brsocket_t s, const brsockaddr *addr, int len);
int brsocket_listen(brsocket_t s, int backlog);
/* New socket, or BRSOCKET_INVALID (would-block, a failure, or a pipe peer of another
 * user, which is refused and closed). */
brsocket_t brsocket_accept(brsocket_t s, brsockaddr *addr, int *len);
/* A connect that would block counts as started (0). */
int brsocket_connect(brsocket_t s, const brsockaddr *addr);
int brsocket_connect_start(brsocket_t s, const brsockaddr *addr);
/* 0 once connected, BRERR_TIMEDOUT when the time ran out, the connect's own error
 * (a refused connection is BRERR_CONNABORTED) when it failed. timeout < 0: do not wait. */
int brsocket_wait_connected(brsocket_t s, int timeout_ms);
int brsocket_send(brsocket_t s, const void *buf, int len, int flags);
int brsocket_sendto(brsocket_t s, const void *buf, int len, int flags, const brsockaddr *to,
                    int tolen);
/* IPv4: 0 means the peer closed. Pipes: a closed peer is BRERR_NOCONN, nothing yet
 * on a non-blocking pipe is BRERR_AGAIN. */
int brsocket_recv(brsocket_t s, void *buf, int len, int flags);
int brsocket_recvfrom(brsocket_t s, void *buf, int len, int flags, brsockaddr *from,
                      int *fromlen);
int brsocket_readv(brsocket_t s, const brsocket_vec *vec, int count);
int brsocket_writev(brsocket_t s, const brsocket_vec *vec, int count);
int brsocket_getsockname(brsocket_t s, brsockaddr *addr, int *len);
int brsocket_getpeername(brsocket_t s, brsockaddr *addr, int *len);
int brsocket_getsockopt(brsocket_t s, int level, int opt, void *val, int *len);
int brsocket_setsockopt(brsocket_t s, int level, int opt, const void *val, int len);

/* Ready count, 0 on time-out, < 0 on error (BRERR_INTR when interrupted).
 * timeout -1 waits without limit. */
int brsocket_poll(brsocket_pollfd *fds, int count, int timeout_ms);
/* brsocket_poll that also watches one native descriptor for input (the
 * event manager's wake-up); *wake_ready tells whether it is readable. */
int brsocket_pollWithWake(brsocket_pollfd *fds, int count, int wake_fd, int *wake_ready,
                          int timeout_ms);

/* Host text -> address: "a.b.c.d[:port]", a name (looked up, IPv4 only),
 * "xzel<pipe>", optionally after "scheme://". 0 or a negative code; a
 * numeric IPv6 host is BRERR_UNSUPPORTED. */
int brsocket_resolve(const char *host, brsockaddr *out, int *len);
int brsocket_resolveLen(const char *host, int hostlen, brsockaddr *out, int *len);

/* IPv4 only: "%u.%u.%u.%u:%u", without ":port" when the port is 0. The
 * formatted length, BRERR_UNSPECIFIED for another family, BRERR_NOSPACE when buf is too small. */
int brsocket_brsockaddr_to_string(const brsockaddr *addr, int len, char *buf, int size);

/* Vectored-send mode: 0 one native vectored send; any other value collates
 * small writes into one send (the process starts in mode 1, traces at 34). */
int brsocket_set_writev_mode(int mode, int loglevel);

/* Conversions to and from the platform's IPv4 address (length 16). */
int brsocket_brsockaddr_to_nsa(const brsockaddr *in, int inlen, struct sockaddr_in *out,
                               int *outlen);
int brsocket_sockaddr_to_brsockaddr(const struct sockaddr_in *in, int inlen, brsockaddr *out,
                                    int *outlen);

/* Platform errno -> library code, as the socket calls report them. */
int brsocket_errorFromErrno(int err);

/* The folder holding the pipe names of this user, created private (0700)
 * when missing (core/brfile.h, brfile_privateFolder). Length of the path;
 * BRERR_NOTAUTH for a folder that is not private to this user (refused,
 * and logged with its path), BRERR_NAMETOOLONG when it does not fit, or
 * another negative code. */
int brsocket_pipeDir(char *buf, int size);

/* Test seam: the user id a pipe peer must have; -1 restores "our own". */
void brsocket__setPipePeerUid(long uid);

#endif
