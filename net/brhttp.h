/* The HTTP/1.1 client of the C layer (log tag "BRHTTP").
 *
 * A BRHTTPConnection is one TCP connection to one scheme, host and port,
 * plain or through a transport (TLS, net/brhttp_ssl.h); a BRHTTPRequest is
 * one request and its response on a connection. In the synchronous mode the
 * calling thread does blocking I/O bounded by the connection's time-outs and
 * a connection carries one request at a time: the next request is made after
 * the previous one was destroyed. Destroying a request decides whether its
 * connection stays open for the next one (keep-alive).
 *
 * Outside input is untrusted: the response header must fit the 4096-byte
 * request buffer, framing numbers are checked for sign and overflow, and a
 * framed body that ends early is an error (BRERR_EOF). Header names, values and
 * paths holding CR, LF or NUL are refused (BRERR_INVAL). Secrets (Cookie,
 * Authorization, X-ZEVALTOKEN values, tokens in paths and password-like
 * fields) are masked in every log record.
 *
 * Records are not locked: a connection and its requests belong to one thread
 * at a time. Reference counts are interlocked. */
#ifndef NET_BRHTTP_H
#define NET_BRHTTP_H

#include <stddef.h>
#include <stdint.h>

#include "core/brevent.h"
#include "core/brsocket.h"
#include "core/brthreadpool.h"

struct BRHTTPConnection;
struct BRHTTPRequest;

/* A connection's socket is BRHTTP_NOSOCK while closed. */
#define BRHTTP_NOSOCK BRSOCKET_INVALID

#define BRHTTP_BUFSIZE 4096
/* The most bytes a TCP connection keeps queued in the kernel but not yet
 * on the wire (BRSO_TCP_NOTSENT_LOWAT); past them a send waits. A body is
 * then sent about as fast as the link takes it, so the sender learns when
 * one upload's bytes have nearly all left and can begin the next on
 * another connection: uploads follow one another on the link instead of
 * sharing it, and each one's answer comes while the next is sent, rather
 * than several answers at once after the link ran dry. */
#define BRHTTP_UNSENT_MAX (128u << 10)
/* A body sent on a connection whose congestion window is below
 * BRHTTP_COLD_WINDOW segments (new, or its pace forgotten) may be queued in
 * the kernel whole, up to BRHTTP_COLD_BODY_MAX bytes (BRHTTPConnection__fitBody). */
#define BRHTTP_COLD_WINDOW 64
#define BRHTTP_COLD_BODY_MAX (4u << 20)
#define BRHTTP_MAX_INFLIGHT 32
#define BRHTTP_MAX_PROVIDERS 32
#define BRHTTP_PRODUCT_TOKEN "REDEZO/4.5.5.27"

/* Connection flags. */
#define BRHTTP_CONN_TLS 0x4u
#define BRHTTP_CONN_PROXY 0x8u
#define BRHTTP_CONN_TIMEDOUT 0x1000000u
/* Set on a synchronous connection when its last request was destroyed with
 * the response read to its end and nothing left over; cleared when the
 * connection starts another request or closes. */
#define BRHTTP_CONN_CLEAN 0x2000000u
/* Set when a request is begun on the connection's socket; cleared when the
 * socket closes: a connection taken with it set served a request before
 * (a kept one), which the server may have ended while it was idle. */
#define BRHTTP_CONN_USED 0x4000000u
/* Creation flag asking for TLS (as does the scheme "https"). */
#define BRHTTP_NEW_TLS 0x100000u

/* Request flags. */
#define BRHTTP_REQ_HTTP 0x1u
#define BRHTTP_REQ_HTTP11 0x2u
#define BRHTTP_REQ_HOST 0x100u
#define BRHTTP_REQ_CLEN 0x200u
#define BRHTTP_REQ_CHUNKED 0x400u
#define BRHTTP_REQ_NOBODY 0x800u
#define BRHTTP_REQ_UA 0x2000u
#define BRHTTP_RESP_HTTP 0x10000u
#define BRHTTP_RESP_HTTP11 0x20000u
#define BRHTTP_RESP_CLEN 0x40000u
#define BRHTTP_RESP_CHUNKED 0x80000u
#define BRHTTP_RESP_CLOSE 0x100000u

enum brhttp_state_e {
    BRHTTP_STATE_INVALID = 0,
    BRHTTP_STATE_REQUEST_HEADER = 2,
    BRHTTP_STATE_REQUEST_BODY = 4,
    BRHTTP_STATE_RESPONSE_HEADER = 5,
    BRHTTP_STATE_RESPONSE_BODY = 7,
    BRHTTP_STATE_RESPONSE_TRAILER = 8,
    BRHTTP_STATE_DONE = 9,
    BRHTTP_STATE_ERROR = -1,
};

enum brhttp_async_event_e {
    BRHTTP_ASYNC_EVENT_ERROR = -1,
    BRHTTP_ASYNC_EVENT_CONNECTION_START = 1,
    BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE = 2,
    BRHTTP_ASYNC_EVENT_CONNECTION_FAILED = 3,
    BRHTTP_ASYNC_EVENT_CONNECTION_TIMEOUT = 4,
    BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED = 5,
    BRHTTP_ASYNC_EVENT_CONNECTION_LOST = 6,
    BRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY = 7,
    BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED = 8,
    BRHTTP_ASYNC_EVENT_REQUEST_HEADER = 9,
    BRHTTP_ASYNC_EVENT_REQUEST_READ = 10,
    BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE = 11,
    BRHTTP_ASYNC_EVENT_RESPONSE_READ = 12,
    BRHTTP_ASYNC_EVENT_RESPONSE_DONE = 13,
    BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE = 14,
};

/* Event callback: a connection event comes with req NULL and the
 * connection's user data, a request event with the request's. Runs on the
 * event manager's dispatcher thread. */
typedef int (*brhttp_event_cb_t)(BRHTTPConnection *conn, BRHTTPRequest *req, int event,
                                 void *user);
/* Runs on a pool thread with the request's user data, for a request whose
 * body is then read with blocking reads (30000 ms time-outs). */
typedef void (*brhttp_resp_handler_t)(void *user);

/* One piece of a vectored write. */
struct brhttp_iovec_s {
    const void *base;
    int len;
};

/* A transport replaces the socket calls of a connection (TLS). It keeps its
 * connection and its own state; connect creates and sets the connection's
 * socket, close closes it and sets BRHTTP_NOSOCK. read answers 0 at the end
 * of the stream, BRERR_TIMEDOUT or BRERR_AGAIN on a time-out. pending (may
 * be NULL) answers 1 when the transport holds bytes it received and read
 * has not delivered yet, else 0; a transport that sets it reads the
 * connection's socket itself, so that the HTTP layer may poll that socket
 * for readability while nothing is pending. */
struct brhttp_transport_t {
    int (*destroy)(brhttp_transport_t *t);
    int (*connect)(brhttp_transport_t *t, const char *host);
    int (*close)(brhttp_transport_t *t);
    int (*read)(brhttp_transport_t *t, void *buf, int len);
    int (*write)(brhttp_transport_t *t, const void *data, int len);
    int (*writev)(brhttp_transport_t *t, const brhttp_iovec_s *vec, int count);
    BRHTTPConnection *conn;
    int (*pending)(brhttp_transport_t *t) = nullptr;
};

struct brhttp_transport_provider_t {
    int (*accepts)(brhttp_transport_provider_t *p, BRHTTPConnection *conn);
    int (*create)(brhttp_transport_provider_t *p, BRHTTPConnection *conn,
                  brhttp_transport_t **out);
};

struct BRHTTPConnection {
    brsocket_t sock;
    uint16_t port;
    brsockaddr address; /* family 0 until resolved */
    char scheme[32];
    char host[264]; /* host as given (255) plus ":port" unless http on 80 */
    uint32_t flags;
    int ctimeout, rtimeout, wtimeout;
    brhttp_transport_t *transport;
    brsockaddr proxy;
    /* asynchronous mode and destroy guard */
    brem_t *em;
    brevent_s *evt;
    brhttp_event_cb_t cb;
    void *user;
    int evt_state;
    BRHTTPRequest *evt_rhreq;
    int onthr;
    brevent_s *resphdlrdone_evt;
    int indestroy;
    int nreq_inflight;
    BRHTTPRequest *req_inflight[BRHTTP_MAX_INFLIGHT];
    int nrecvpoll, nsendpoll, nwritevpoll;
    int refs;
    int ineventcb;
    /* the host name without the port, for TLS name checks and SNI */
    char hostname[256];
    /* set when the record was made by BRHTTPConnection__new (freed at 0) */
    int heap;
    /* the block of the last request destroyed, for the next one (swapped
     * atomically; freed when the last reference goes) */
    void *spare;
};

struct BRHTTPRequest {
    BRHTTPConnection *conn;
    uint32_t flags;
    int state;
    char *body_start;
    char *rpos;
    uint32_t pending;
    uint64_t req_left;
    int64_t resp_clen;
    int chunk_seen;
    int32_t chunk_owed;
    int header_ended;
    uint32_t hparse[2];
    int status;
    char protocol[32];
    char reason[128];
    brhttp_event_cb_t cb;
    void *user;
    int ineventcb;
    brhttp_resp_handler_t evt_resphdlr;
    uint32_t hdrlen;
    char *buf;     /* BRHTTP_BUFSIZE bytes */
    char *hstore;  /* BRHTTP_BUFSIZE bytes: name NUL value NUL ... NUL */
    char *hstore_end;
    int indestroy;
    int refs;
    /* the request line and header are still in buf (retry possible) */
    int hdr_intact;
    /* the declared request Content-Length, restored for a retry */
    uint64_t req_clen;
};

/* Connections. flags: BRHTTP_NEW_TLS. Time-outs in ms, -1 = no limit.
 * On success *out is connected and holds one reference. */
int BRHTTPConnection__new(BRHTTPConnection **out, const char *scheme, const char *host,
                          unsigned port, uint32_t flags, int ctimeout, int rtimeout,
                          int wtimeout);
/* Sets up a caller-owned record (zeroed or not); the caller frees its memory
 * after BRHTTPConnection__destroy and after its requests are destroyed. */
int BRHTTPConnection__initInPlace(BRHTTPConnection *conn, const char *scheme, const char *host,
                                  unsigned port, uint32_t flags, int ctimeout, int rtimeout,
                                  int wtimeout);
int BRHTTPConnection__setTimeouts(BRHTTPConnection *conn, int ctimeout, int rtimeout,
                                  int wtimeout);
int BRHTTPConnection__getTimeouts(BRHTTPConnection *conn, int *ctimeout, int *rtimeout,
                                  int *wtimeout);
int BRHTTPConnection__isConnected(BRHTTPConnection *conn);
int BRHTTPConnection__isAsync(BRHTTPConnection *conn);
int BRHTTPConnection__isDestroyed(BRHTTPConnection *conn);
/* Closes the socket; the record reconnects when its next request is sent. */
int BRHTTPConnection__close(BRHTTPConnection *conn);
/* Closes, then drops the creator's reference. */
int BRHTTPConnection__destroy(BRHTTPConnection *conn);
int BRHTTPConnection__upref(BRHTTPConnection *conn);
int BRHTTPConnection__dnref(BRHTTPConnection *conn);

/* Asynchronous connections: driven by socket events of `em` (on its
 * dispatcher thread), up to 32 pipelined requests, progress reported
 * through `cb`. Time-outs are 0: a write that would block answers BRERR_TIMEDOUT and
 * leaves the request's state. Both em and cb are required (BRERR_INVAL); TLS has no
 * asynchronous mode (BRERR_UNSUPPORTED). The connect completes later: CON-COMPLETE, or
 * CON-FAIL / ERROR. */
int BRHTTPConnection__newAsync(BRHTTPConnection **out, const char *scheme, const char *host,
                               unsigned port, uint32_t flags, brem_t *em, brhttp_event_cb_t cb,
                               void *user);
/* A request on an asynchronous connection; BRERR_BUSY with 32 in flight. Its
 * RESP-DONE callback must destroy it. */
int BRHTTPConnection__newRequestAsync(BRHTTPConnection *conn, BRHTTPRequest **out,
                                      brhttp_event_cb_t cb, void *user, const char *method,
                                      const char *path, const char *protocol);
/* Hands a request in BRHTTP_STATE_RESPONSE_BODY to `handler` on `pool`; the connection's
 * socket event is removed meanwhile and restored afterwards, when
 * RESP-HANDLER-DONE is fired. A handler whose work item is cancelled (the
 * pool shut down) still restores the connection. */
int BRHTTPRequest__schedRespHandler(BRHTTPRequest *req, brthreadpool_s *pool,
                                    brhttp_resp_handler_t handler);

/* Socket I/O of a connection with its time-outs: bytes, 0 at the end of the
 * stream (recv), BRERR_TIMEDOUT on a time-out (the connection then carries
 * BRHTTP_CONN_TIMEDOUT), another code on failure. Without a time-out a
 * write carries everything or fails; a timed-out write answers the bytes
 * that went out, or BRERR_TIMEDOUT when none did. A signal does not shorten a wait,
 * but one that breaks the wait of a thread whose request was abandoned
 * (brthread__interrupted) ends it with BRERR_INTR; a request whose exchange so
 * failed is closed by its destroy, never read off. */
int BRHTTPConnection__recv(BRHTTPConnection *conn, void *buf, int len);
/* 1 when the connection's transport holds received bytes not yet read
 * (TLS reads ahead), else 0: a caller that polls the socket to see whether
 * an idle connection has data asks this first. */
int BRHTTPConnection__hasPending(BRHTTPConnection *conn);
/* Fits the connection's kernel queue to a body of `length` bytes about to
 * be sent (below 0: unknown). While its congestion window is below
 * BRHTTP_COLD_WINDOW segments, a body of at most BRHTTP_COLD_BODY_MAX is
 * let into the queue whole (the send buffer fixed at that size, and as
 * many bytes let wait unsent): its send returns once the body is queued
 * instead of as the window grows, round trip by round trip, so that
 * bodies sent one after another on new connections ramp up side by side.
 * Otherwise BRHTTP_UNSENT_MAX bytes may wait unsent again. 1 when the
 * whole body is let in, 0 when not; a socket that cannot tell or be set
 * is left as it is (0). */
int BRHTTPConnection__fitBody(BRHTTPConnection *conn, int64_t length);
/* Waits until the kernel has put on the wire every byte the connection was
 * given (sent bytes may still await their acknowledgement), at most
 * `timeout` ms (-1: no limit): a sender about to begin another body on
 * another connection lets this one's last bytes go first, so that the two
 * never pace out side by side into the link's queue. The kernel wakes the
 * wait only with an acknowledgement, not when its pacing sends the last
 * bytes, so the wait also looks every BRHTTP_SENT_LOOK_MS. 0 when none is
 * left unsent, when the peer answered or closed first (it may never take
 * them: its answer tells why), or when the socket cannot tell; BRERR_TIMEDOUT;
 * BRERR_CANCELED (the thread's cancel switch), BRERR_INTR (its request
 * abandoned), or the wait's failure. The connection's unsent allowance is
 * as it was after. */
#define BRHTTP_SENT_LOOK_MS 1
int BRHTTPConnection__waitSent(BRHTTPConnection *conn, int timeout);
int BRHTTPConnection__send(BRHTTPConnection *conn, const void *data, int len);
int BRHTTPConnection__writev(BRHTTPConnection *conn, const brhttp_iovec_s *vec, int count);

/* For transports: the plain socket under a connection. openSocket creates
 * a non-blocking TCP socket (TCP_NODELAY, at most BRHTTP_UNSENT_MAX bytes
 * unsent), resolves the host when the
 * connection has no address yet and starts the connect to the peer (or the
 * proxy) without waiting; the socket is then the connection's. waitSocket
 * polls it (events: BRSOCKET_POLLIN, BRSOCKET_POLLOUT; timeout -1 = no limit; a
 * signal does not shorten the wait) and answers 1 when ready, 0 on a
 * time-out, BRERR_INTR when the calling thread's request was abandoned
 * (brthread__interrupted), or another code. rawRecv and rawSend make
 * one non-blocking call: bytes, 0 at the end of the stream (recv), BRERR_TIMEDOUT when
 * it would block, or a code. */
int BRHTTPConnection__openSocket(BRHTTPConnection *conn);
int BRHTTPConnection__waitSocket(BRHTTPConnection *conn, int events, int timeout);
int BRHTTPConnection__rawRecv(BRHTTPConnection *conn, void *buf, int len);
int BRHTTPConnection__rawSend(BRHTTPConnection *conn, const void *data, int len);
void BRHTTPConnection__closeSocket(BRHTTPConnection *conn);

int brhttp__registerTransportProvider(brhttp_transport_provider_t *p);
int brhttp__unregisterTransportProvider(brhttp_transport_provider_t *p);

/* Requests. method NULL = "GET", protocol NULL = "HTTP/1.1". The path is
 * sent with blanks, control bytes, '#', non-ASCII bytes and every '%' that
 * does not begin a "%XX" escape percent-encoded, so both decoded and
 * already-escaped paths go out well-formed. */
int BRHTTPConnection__newRequest(BRHTTPConnection *conn, BRHTTPRequest **out,
                                 const char *method, const char *path, const char *protocol);
/* A NULL or empty name sends the request (sendRequest). BRERR_INVAL for a name or
 * value holding CR or LF (or a name with ':' or blanks), or for a second
 * body framing; BRERR_NOSPACE when the line does not fit the 4096-byte header: the
 * request is then failed (BRHTTP_STATE_ERROR) and nothing has been sent. */
int BRHTTPRequest__addRequestHeader(BRHTTPRequest *req, const char *name, const char *value);
int BRHTTPRequest__writeRequestBody(BRHTTPRequest *req, const void *data, int len);
int BRHTTPRequest__sendRequest(BRHTTPRequest *req);

/* Sends what the request still owes - its header when nothing went out
 * yet, the last chunk of a chunked body - so that its reply can be waited
 * for later (receiveResponseHeader does this itself first). 0 (also when
 * nothing was owed), or the send's code, and the request is failed. */
int BRHTTPRequest__endRequest(BRHTTPRequest *req);

/* Response reading. */
int BRHTTPRequest__receiveResponseHeader(BRHTTPRequest *req, char *protocol, int psize,
                                         char *reason, int rsize);
int BRHTTPRequest__receive100ResponseHeader(BRHTTPRequest *req);
int BRHTTPRequest__getResponseStatus(BRHTTPRequest *req, char *protocol, int psize,
                                     char *reason, int rsize);
const char *BRHTTPRequest__getResponseHeader(BRHTTPRequest *req, const char *name);
/* Bytes delivered, 0 at the end of the body, or a code. NULL buf discards. */
int BRHTTPRequest__receiveResponseBody(BRHTTPRequest *req, void *buf, int size);
/* Waits up to `timeout` ms (0: not at all) until receiveResponseBody would
 * answer without waiting for the network's next bytes: some came (into the
 * request, the transport or the socket), the peer closed, or the request is
 * not reading a body. 1 then, 0 when the time ran out, BRERR_INTR when a
 * signal broke the wait of a thread whose request was abandoned, or another
 * code. A transport without a pending hook answers 1 at once. The request's
 * state does not change. */
int BRHTTPRequest__waitBody(BRHTTPRequest *req, int timeout);

/* Keeps or closes the connection, frees the buffers, drops the caller's
 * reference. */
int BRHTTPRequest__destroy(BRHTTPRequest *req);
/* Only in BRHTTP_STATE_ERROR: closes the connection and puts the request
 * back into BRHTTP_STATE_REQUEST_HEADER, so the same request line and header
 * go out on a new connection. */
int BRHTTPRequest__closeForRetry(BRHTTPRequest *req);
int BRHTTPRequest__upref(BRHTTPRequest *req);
int BRHTTPRequest__dnref(BRHTTPRequest *req);

/* Helpers. */
int brhttp__splitURL(const char *url, unsigned *port, char *scheme, int ssize, char *host,
                     int hsize, char *path, int psize, char *userinfo, int usize);
int brhttp__formatDate(int64_t ms, char *buf, int size);
int64_t brhttp__parseDate(const char *text);
/* range[0] = first, range[1] = last (-1 when absent); 1 when parsed. */
int brhttp__parseRange(const char *value, int64_t *range, int room);
int brhttp__setUserAgentSuffix(const char *suffix);
int brhttp__getUserAgent(char *buf, int size);
const char *brhttp__eventName(int event);

/* Writes `text` (len -1 = up to the terminator) into buf for a log line:
 * the values registered with brhttp__addLogSecret wherever they appear,
 * values of header lines, query or form fields, JSON keys and XML elements
 * whose names brsecret__isSecretName calls secret (Cookie, Authorization,
 * X-ZEVALTOKEN, valtoken, password...), the user-info part of a URL (its
 * password, or the whole part when it has none) and token-like path
 * segments become "****". Every URL, header or body text that reaches a
 * log line goes through it. Answers buf (always terminated). */
const char *brhttp__maskForLog(const char *text, int len, char *buf, int size);
/* Registers a value the process holds as a secret, so that
 * brhttp__maskForLog masks it wherever it appears: whoever puts the session
 * token where no name marks it (a path segment of a transfer URL) registers
 * it first. At most BRHTTP_LOG_SECRETS_MAX values are kept (the oldest go
 * first); values shorter than BRHTTP_LOG_SECRET_MIN bytes are refused with
 * BRERR_INVAL, as they would mask ordinary text. 0 when registered (or already
 * there). Any thread. */
#define BRHTTP_LOG_SECRETS_MAX 16
#define BRHTTP_LOG_SECRET_MIN 4
int brhttp__addLogSecret(const char *value);

/* Cancel switches for the blocking calls of a thread that must be able to
 * end at once (a component's own thread, at the program's end). While a
 * switch is installed on a thread, every socket wait of that thread
 * (connect, TLS handshake, send, receive) also watches it; once it is
 * thrown, from any thread, the wait in progress and every later one fail
 * with BRERR_CANCELED, so the call fails instead of waiting for its
 * time-out. A name lookup is not a socket wait and is not shortened. The
 * switch stays thrown. new: 0, or BRERR_NOSPACE without a descriptor; free
 * only once no thread has it installed. */
struct brhttp_cancel_s;
int brhttp_cancel__new(brhttp_cancel_s **out);
void brhttp_cancel__free(brhttp_cancel_s *cancel);
void brhttp_cancel__throw(brhttp_cancel_s *cancel);
/* Installs the switch on the calling thread (NULL removes it). */
void brhttp_cancel__install(brhttp_cancel_s *cancel);

/* A wait watch: how long a thread has been waiting for its peer. While a
 * watch is installed on a thread, every socket wait of that thread
 * (connect, TLS handshake, send, receive) stores in it the tick count
 * (brtime__getTicks) at which the wait began, and 0 once the wait ends, so
 * another thread sees, with an atomic load, since when a peer that does not
 * answer has kept it waiting. The word is its owner's and must outlive the
 * installation; NULL removes it. */
void brhttp__setWaitWatch(int64_t *since);

#endif
