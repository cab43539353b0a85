/* The TCP server component of the embedded servers: it listens, accepts
 * and serves every connection through a client factory (an IVoHTTPServer
 * is one), on the listener of platform/tcpaccept.
 *
 * Threads: one poll thread accepts and reads; it runs each client's
 * onReceive (request heads are taken there, without blocking). A client's
 * onData path, which runs checkRequest and handleRequest, runs on the one
 * worker pool, so a handler that waits (bounded) stalls no other
 * connection as long as workers are free. A request body that fits the
 * receive buffer is in it before the handler runs; a larger one is read by
 * the handler on its worker.
 *
 * No worker waits for a peer that does not read its answers: an answer
 * that finds the peer's buffers full is kept by the client
 * (IVoTCPServerClient::flushOutput) and the connection parked, read no
 * further until the peer has taken it, and closed when it has not within
 * sendDeadlineMs (refusedSendMs when only refusals wait). A request the
 * client calls urgent (VOTCP_URGENT) is served before every other that
 * waits for a worker.
 *
 * What a peer sees of the bounds: beyond maxConnections, a new connection
 * takes the place of the oldest one that waits (a parked one first, then
 * one whose request, not urgent, waits for a worker, then one that never
 * completed a request head, then one kept alive between requests; never
 * one being served, with an urgent request or with a request on its way
 * in), or is closed as soon as
 * it is accepted when every connection is being served; one whose request head (with a body
 * that fits the buffer) is not in within headDeadlineMs, or that stays
 * idle idleMs between requests, is closed without an answer. A connection
 * ended after an answer (an error reply, "Connection: close") is shut down
 * for sending first and closed once the peer closes, so the answer is read
 * before any reset.
 *
 * A handler may borrow its connection (IVoTCPServer: giveUpConnection from
 * the worker that serves it, takeConnectionBack from any thread); a
 * borrowed connection does not count against maxConnections and is not
 * watched by any deadline until it is taken back.
 *
 * Lock order: the component's own lock (the lent connections and the
 * listener pointer), then the listener's: takeConnectionBack hands a
 * connection to the listener under it, so stop cannot free the listener
 * meanwhile. No lock is held while a client runs. Log tag "TCPSRV". */
#ifndef NET_VOTCPSERVER_H
#define NET_VOTCPSERVER_H

#include "net/vohttpserver.h"

struct VoTCPServerLimits {
    int maxConnections; /* connections held at once; more are refused at accept (closed) */
    int headDeadlineMs; /* a request head must be complete within this; slow senders dropped */
    int idleMs;         /* a kept-alive connection idle this long is closed */
    int workers;        /* the one worker pool that runs handlers */
    int bufferSize;     /* receive buffer per connection (caps the request head) */
    int sendDeadlineMs; /* answers a peer leaves unread: closed after this (60 s) */
    int refusedSendMs;  /* ... when only refusals wait (1 s) */
    int sendBufferSize; /* each socket's send buffer; 0: the system's own */
};

class VoTCPServer;

/* Listens on address:port (port 0 = a random free port; address "127.0.0.1" for the UI server)
 * and serves every connection through `factory` (an IVoHTTPServer is one). limits NULL = defaults
 * (256 connections, head deadline 10 s, idle 60 s, 4 workers, 16 KiB buffers, send deadlines
 * 60 s and 1 s; a field left 0 takes its default too). 0 or a negative brerr code: BRERR_BUSY when the address is in use,
 * BRERR_INVAL for a bad address or limits, BRERR_NOMEM, BRERR_UNSPECIFIED. */
int VoTCPServer__start(IVoTCPServerClientFactory *factory, const char *address, int port,
                       const VoTCPServerLimits *limits, VoTCPServer **out);
int VoTCPServer__port(const VoTCPServer *server); /* the bound port */
/* Stops accepting, closes every connection, waits for handlers still running on the pool,
 * frees. NULL allowed. Must not be called from a handler. */
void VoTCPServer__stop(VoTCPServer *server);

#endif
