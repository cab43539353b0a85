/* A TCP listener that accepts connections, reads them from one poll thread
 * and runs their requests on one worker pool: the connection-accepting half
 * of the embedded servers. It knows nothing of the protocol: three
 * callbacks of the caller decide what the bytes mean.
 *
 * Threads: the poll thread (named "TCPPOLL") accepts, reads every
 * connection without blocking and enforces the deadlines; the workers
 * ("TCPW00".."TCPWnn") run `serve`. A connection is held by one thread at
 * a time: the poll thread while it waits for bytes, a worker while it is
 * served. Lock order: the listener's lock, then a connection's own; no
 * lock is held while a callback runs.
 *
 * A worker never waits for a peer that does not read: answers that find
 * the peer's buffers full are kept by the caller (`flush` says so) and
 * the connection is parked: it is watched for room to send, nothing more
 * of it is read meanwhile (no next request runs while its answers wait),
 * and `flush` is called on the poll thread as room comes. A parked
 * connection is closed once its send deadline passes: `sendDeadlineMs`
 * for answers to served requests, `refusedSendMs` when only refusals
 * wait. Requests `receive` calls urgent (BRTCPACCEPT_URGENT) are run
 * before every other waiting for a worker.
 *
 * Bounds: at most `maxConnections` connections are held. When they are,
 * a new one takes the place of one that waits: the oldest parked one
 * (its peer does not read), else the oldest that lingers, else the one
 * whose request (not urgent) waited longest for a worker, else the oldest
 * that never completed a request head (a peer that only holds a slot),
 * else the oldest kept alive between requests; one being served or with
 * an urgent request, or whose peer's bytes wait unread, never goes.
 * Only when every connection is served or urgent is the new one closed at
 * once. A connection holds a receive buffer of
 * `bufferSize` bytes only while it is served or has received bytes not yet
 * taken; the work queue holds at most one item per connection. A request
 * must be ready (the `receive` callback answers BRTCPACCEPT_READY) within
 * `headDeadlineMs` of its first byte, and a connection between requests
 * is closed after `idleMs`; both are read from brtime__getTicks and
 * checked once BRTCPACCEPT_SCAN_MS of it passed (the poll thread wakes at
 * least every BRTCPACCEPT_POLL_MAX_MS), so tests drive them through the
 * time seam.
 *
 * Calls answer 0 or a positive value, or a negative brerr_e code; nothing
 * here logs (this layer sits below the log): callers read the counters. */
#ifndef PLATFORM_TCPACCEPT_H
#define PLATFORM_TCPACCEPT_H

#include <stdint.h>

#include "core/brsocket.h"

#define BRTCPACCEPT_SCAN_MS 100          /* deadline checks, in ticks */
#define BRTCPACCEPT_POLL_MAX_MS 250      /* longest poll wait, so a moved clock is seen */
#define BRTCPACCEPT_LINGER_MS 2000      /* a connection the server ends drains this long */
#define BRTCPACCEPT_LINGER_BYTES 65536  /* ... and at most this much */
#define BRTCPACCEPT_BACKLOG 4096         /* the kernel caps it at somaxconn */
#define BRTCPACCEPT_MAX_CONNECTIONS 65536
#define BRTCPACCEPT_MAX_BUFFER (1 << 20)

/* What a connection waits for, as the `receive` callback says. */
enum brtcpaccept_wait_e {
    BRTCPACCEPT_PARTIAL = 0, /* a request has begun; more bytes needed (head deadline) */
    BRTCPACCEPT_READY = 1,   /* run `serve` on a worker now */
    BRTCPACCEPT_IDLE = 2,    /* between requests (idle deadline) */
    BRTCPACCEPT_URGENT = 3,  /* as READY, run before every connection merely READY */
};

/* What `flush` answers: whether answers still wait for the peer to read. */
enum brtcpaccept_owed_e {
    BRTCPACCEPT_SENT = 0,          /* nothing waits */
    BRTCPACCEPT_OWED = 1,          /* an answer to a served request waits (sendDeadlineMs) */
    BRTCPACCEPT_OWED_REFUSED = 2,  /* only refusals wait (refusedSendMs) */
};

struct brtcpaccept_limits_s {
    int maxConnections; /* connections held at once */
    int headDeadlineMs; /* from a request's first byte until it is ready */
    int idleMs;         /* a connection between requests */
    int workers;        /* threads of the worker pool */
    int bufferSize;     /* receive buffer per connection */
    int sendDeadlineMs; /* a parked connection owing a served request's answer */
    int refusedSendMs;  /* a parked connection owing only refusals */
    /* The socket's send buffer (SO_SNDBUF), 0 for the system's own, which
     * grows to megabytes on loopback: a smaller one shows a peer that
     * does not read after fewer answers. */
    int sendBufferSize;
};

struct brtcpaccept_s;
struct brtcpaccept_conn_s;

struct brtcpaccept_ops_s {
    /* Poll thread: a connection was accepted. `fd` is non-blocking,
     * close-on-exec and stays the listener's (it closes it). Sets *connUser,
     * the value the other callbacks get; negative refuses the connection
     * (closed at once, `close` not called). */
    int (*open)(void *user, brtcpaccept_conn_s *conn, int fd, const brsockaddr *peer,
                int peerLength, void **connUser);
    /* The thread holding the connection (the poll thread, or the worker
     * after `serve`): takes what it can of the *length received bytes in
     * `buffer` (`size` bytes) without blocking or writing, leaves the rest
     * at the front and answers a brtcpaccept_wait_e. A full buffer must be
     * READY. Negative ends the connection. */
    int (*receive)(void *connUser, char *buffer, int size, int *length);
    /* A worker: serves what is buffered (it may read and write the socket
     * itself, blocking within its own time-outs); same buffer contract.
     * Non-zero ends the connection: the listener shuts down its sending
     * side and drops what the peer still sends until the peer closes
     * (BRTCPACCEPT_LINGER_MS at most), so the last answer is not lost to a
     * reset. */
    int (*serve)(void *connUser, char *buffer, int size, int *length);
    /* After `serve` (on its worker) and as room to send comes (on the poll
     * thread): sends what it can of the answers it kept without blocking
     * and answers a brtcpaccept_owed_e; negative ends the connection.
     * NULL: answers are never kept (`serve` writes them whole). */
    int (*flush)(void *connUser);
    /* Once per connection, after its socket was closed, on the thread that
     * ended it. Not called for a connection given away by
     * brtcpaccept__release. */
    void (*close)(void *connUser);
};

struct brtcpaccept_stats_s {
    int connections;   /* held now */
    int64_t accepted;  /* taken in since the start */
    int64_t refused;   /* closed at accept: the cap was reached */
    int64_t expired;   /* closed by a deadline (head or idle) */
    int64_t evicted;   /* closed to make room for a new one */
};

/* Fills the defaults: 256 connections, head deadline 10 s, idle 60 s,
 * 4 workers, 16 KiB buffers, send deadlines 60 s for answers and 1 s for
 * refusals. */
void brtcpaccept__defaults(brtcpaccept_limits_s *limits);

/* Listens on address:port (NULL: 127.0.0.1; IPv4 only; port 0 picks a
 * free port) and starts the poll thread and the workers. `ops` and `user`
 * must outlive the listener. 0; BRERR_INVAL for a bad address or limits
 * (maxConnections 1..65536, workers 1..100, bufferSize 256..1 MiB,
 * sendBufferSize 0..1 MiB, deadlines above 0); BRERR_BUSY when the address is in use; BRERR_NOMEM;
 * BRERR_UNSPECIFIED when the system refuses otherwise. */
int brtcpaccept__start(brtcpaccept_s **out, const brtcpaccept_ops_s *ops, void *user,
                       const char *address, int port, const brtcpaccept_limits_s *limits);
/* The bound port. */
int brtcpaccept__port(const brtcpaccept_s *server);
void brtcpaccept__stats(brtcpaccept_s *server, brtcpaccept_stats_s *stats);

/* Called from `serve` of this very connection: gives its socket away. The
 * listener forgets the connection (it no longer counts, no callback of it
 * runs again) and answers the descriptor, now the caller's. */
int brtcpaccept__release(brtcpaccept_conn_s *conn);
/* Takes a descriptor (a connection given away earlier) back as a new
 * connection between requests, with `connUser`. 0; BRERR_BADSTATE once the
 * listener stops, BRERR_BUSY at the cap, BRERR_NOMEM: the descriptor stays
 * the caller's then. */
int brtcpaccept__adopt(brtcpaccept_s *server, int fd, void *connUser);

/* Stops accepting, closes every connection held (a connection being
 * served has its socket shut down so the worker's reads and writes end),
 * waits for the workers, frees. NULL allowed. Not from a callback. */
void brtcpaccept__stop(brtcpaccept_s *server);

#endif
