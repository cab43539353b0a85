/* The embedded HTTP/1.1 server core: connections, request parsing, handler
 * dispatch, and the request and response streams of each exchange.
 *
 * The server accepts nothing itself. A TCP server component (outside this
 * module) accepts connections, makes one client per connection through the
 * server's factory operations and feeds it the bytes it receives with
 * onData; it closes the connection when onData answers non-zero (BRERR_CONNRESET when
 * the exchange asked for the connection to end). Handlers registered for a
 * path prefix get each complete request: checkRequest once the header block
 * is in, handleRequest to read the body from the request stream and write
 * the reply through the response stream.
 *
 * Threads: the registry is guarded by the server's lock ("vohttpserver:2463").
 * Handlers run on the thread that calls onData, or on their own thread after
 * releaseHTTPThread; a connection and its exchange are used by one thread at
 * a time. The current exchange of a thread is thread-local. Log tag "HTTP".
 *
 * Outside input is bounded: request paths up to 4095 bytes; at most
 * VOHTTPSERVER_MAX_HEADERS headers whose names and values fit the 4096-byte
 * header store, each line within the TCP server's receive buffer; a head
 * beyond either is answered 431 ("Request Header Fields Too Large") and
 * ends the connection, so no header is ever dropped unseen. Chunk lines fit
 * the receive buffer, chunk sizes stay below 2^40, chunk extensions are
 * ignored and trailers (up to 4096 bytes) read and dropped. Anything
 * malformed is answered 400 and ends the connection. */
#ifndef NET_VOHTTPSERVER_H
#define NET_VOHTTPSERVER_H

#include <stdint.h>

#include "core/brsocket.h"
#include "core/voobj.h"
#include "core/vostream.h"

#define VOHTTPSERVER_MAX_HANDLERS 64
#define VOHTTPSERVER_PATH_MAX 4096      /* path plus terminator */
#define VOHTTPSERVER_HEADER_STORE 4096
#define VOHTTPSERVER_MAX_HEADERS 100
#define VOHTTPSERVER_RESPONSE_HEADERS 4096
#define VOHTTPSERVER_DEFAULT_BUFFER 4096
#define VOHTTPSERVER_TIMEOUT_MS 60000
#define VOHTTPSERVER_DRAIN_MAX 32768    /* unread declared body drained before the next request */
/* Answer bytes a connection keeps while its peer has no room for them
 * (see IVoTCPServer::holdsOutput); a larger answer waits for room within
 * the write time limit instead. Refusals are far smaller. */
#define VOHTTPSERVER_OWED_MAX 65536
#define VOHTTPSERVER_SERVER_NAME "VOVUZE ZUVUVAR - 4.5.5.27 - WIN32"

/* Method bits. */
enum VoHTTPMethod {
    VOHTTP_GET = 1,
    VOHTTP_HEAD = 2,
    VOHTTP_POST = 4,
    VOHTTP_PUT = 8,
    VOHTTP_DELETE = 16,
    VOHTTP_OPTIONS = 32,
    VOHTTP_PROPFIND = 64,
    VOHTTP_PROPPATCH = 128,
    VOHTTP_COPY = 256,
    VOHTTP_MOVE = 512,
    VOHTTP_MKCOL = 1024,
    VOHTTP_LOCK = 2048,
    VOHTTP_UNLOCK = 4096,
    VOHTTP_SUBSCRIBE = 8192,
    VOHTTP_UNSUBSCRIBE = 16384,
};

/* "UNKNOWN" for a bit that names no method. */
const char *VoHTTPMethod__name(int method);
/* The bit of the method at the start of a request line (its name followed
 * by a blank, case-sensitive), else 0. */
int VoHTTPMethod__parse(const char *line, int length);

struct IVoHTTPServerClient;
struct IVoHTTPServerRequest;
struct IVoHTTPServerResponse;

/* The TCP server component (id VOTYPE_IID_IVOTCPSERVER): what the HTTP
 * server asks of it when an exchange borrows the connection. */
struct IVoTCPServer : IVoObj {
    /* Stop polling the connection of `client` and hand its socket over. */
    virtual int giveUpConnection(IVoObj *client, brsocket_t *socket) = 0;
    /* Take the connection of `client` back into the poll loop. */
    virtual int takeConnectionBack(IVoObj *client, brsocket_t socket) = 0;
    /* 1 when it asks each client's flushOutput after onData and parks a
     * connection whose answers wait, so a client may keep an answer its
     * peer has no room for instead of waiting; 0 (the default) when a
     * client must write every answer whole before onData returns. */
    virtual int holdsOutput() { return 0; }
};

/* What a connection waits for, as onReceive answers. */
enum VoTCPWait {
    VOTCP_PARTIAL = 0, /* a request has begun; more bytes are needed */
    VOTCP_READY = 1,   /* onData has work: run it (on a worker) */
    VOTCP_IDLE = 2,    /* between requests */
    VOTCP_URGENT = 3,  /* as VOTCP_READY, served before every request merely ready */
};

/* What flushOutput answers. */
enum VoTCPOwed {
    VOTCP_SENT = 0,          /* no answer waits */
    VOTCP_OWED = 1,          /* an answer to a served request waits for the peer */
    VOTCP_OWED_REFUSED = 2,  /* only refusals wait */
};

/* A connection as the TCP server sees it. `buffer` holds *length received
 * bytes within `size`; on return *length is the count not yet consumed,
 * moved to the front of the buffer. */
struct IVoTCPServerClient : IVoObj {
    /* Serves what is buffered (reading and writing the socket as the
     * exchange needs). Non-zero ends the connection. */
    virtual int onData(char *buffer, int size, int *length) = 0;
    /* The step before onData, on the TCP server's poll thread: takes what
     * it can of the buffered bytes without blocking or writing and answers
     * a VoTCPWait (VOTCP_READY whenever the buffer is full). Negative ends
     * the connection. The default runs onData on any byte. */
    virtual int onReceive(char *buffer, int size, int *length)
    {
        (void)buffer;
        (void)size;
        return *length > 0 ? (int)VOTCP_READY : (int)VOTCP_IDLE;
    }
    /* After onData, and as the peer makes room, on the TCP server's
     * threads: sends what it can of the answers it kept without blocking
     * and answers a VoTCPOwed; negative ends the connection. While answers
     * wait, onData serves no further request. The default keeps nothing. */
    virtual int flushOutput() { return VOTCP_SENT; }
};

struct IVoTCPServerClientFactory : IVoObj {
    virtual const char *getProtocolName() = 0;
    /* 0 when the text begins with a known method, BRERR_INVAL when not, BRERR_AGAIN with 9
     * bytes or fewer. */
    virtual int probeRequest(const char *text, int length) = 0;
    /* A client reading through `transport` (an IVoStream, e.g. a TLS layer)
     * that starts with `length` bytes of `buffer` already received; the
     * bytes are copied into a buffer of `size` bytes of its own. */
    virtual int newClientFromBuffer(IVoTCPServerClient **out, void *reserved, brsocket_t socket,
                                    IVoStream *transport, const char *buffer, int size,
                                    int length) = 0;
    /* A client for an accepted socket; the client owns the socket from now
     * on and closes it at its end unless it was given away. */
    virtual int newClient(IVoTCPServerClient **out, IVoTCPServer *tcpServer, brsocket_t socket,
                          const brsockaddr *peer, int peerLength) = 0;
};

/* A request handler. checkRequest runs once the header block is complete:
 * 0 accepts, BRERR_NOTAUTH refuses with 403, BRERR_HANDLED says the handler answered, anything
 * else refuses with 500. handleRequest reads the body and writes the reply:
 * 0 or BRERR_HANDLED are success; anything else gives 500 when no reply was started. */
struct IVoHTTPServerHandler : IVoObj {
    virtual int checkRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request) = 0;
    /* On the TCP server's poll thread, once a head is in: 1 when the
     * request goes before the others waiting for a worker. It looks at the
     * head alone (no body), without blocking or logging. Default 0. */
    virtual int isUrgent(IVoHTTPServerRequest *request)
    {
        (void)request;
        return 0;
    }
    virtual int handleRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                              IVoHTTPServerResponse *response) = 0;
};

struct IVoHTTPServer : IVoTCPServerClientFactory {
    /* NULL removes the default handler. */
    virtual int setDefaultHandler(IVoHTTPServerHandler *handler) = 0;
    /* The first of 64 free slots; BRERR_BUSY when none is free. */
    virtual int registerHandler(const char *path, IVoHTTPServerHandler *handler) = 0;
    /* BRERR_NOENT when this handler is not registered under exactly this path. */
    virtual int unregisterHandler(const char *path, IVoHTTPServerHandler *handler) = 0;
    virtual int setAccessLogLevel(int level) = 0;
};

struct IVoHTTPServerExt : IVoHTTPServer {
    /* A client for a socket, primed with the request "GET / HTTP/1.1", and
     * a fresh response for it (one reference each). */
    virtual int newLocalClient(brsocket_t socket, IVoHTTPServerClient **client,
                               IVoHTTPServerResponse **response) = 0;
};

struct IVoHTTPServerClient : IVoObj {
    virtual int getPeerName(brsockaddr *addr, int *length) = 0;
    virtual int getSockName(brsockaddr *addr, int *length) = 0;
    /* flags = (flags without mask) | (value & mask); the new flags. Bit 0:
     * write no access-log line. */
    virtual int setFlags(int value, int mask) = 0;
    virtual int getTimeouts(int *readMs, int *writeMs) = 0;
    virtual int setTimeouts(int readMs, int writeMs) = 0;
    virtual int getAccessLogLevel() = 0;
};

struct IVoHTTPServerClientExt : IVoHTTPServerClient {
    virtual int detachSocket(IVoTCPServer **tcpServer, brsocket_t *socket) = 0;
    /* Takes the exchange off the TCP server's thread: the handler goes on
     * with the request and response (one reference each) on its own thread
     * and ends with returnHTTPThread. BRERR_UNSUPPORTED without a TCP server. */
    virtual int releaseHTTPThread(IVoHTTPServerRequest **request,
                                  IVoHTTPServerResponse **response) = 0;
    virtual int returnHTTPThread() = 0;
    virtual int hasConnectionDied() = 0;
    virtual int getServer(IVoHTTPServer **out) = 0;
};

/* A raw socket lent for a direct copy (id VOTYPE_IID_IVOSOCKETSTREAM). */
struct IVoSocketStream : IVoObj {
    /* The socket, with *max lowered to what may be moved; BRSOCKET_INVALID when refused. */
    virtual brsocket_t takeSocket(int64_t *max) = 0;
    virtual int giveSocketBack(brsocket_t socket, int64_t moved) = 0;
};

typedef int (*VoHTTPHeaderFn)(const char *name, const char *value, void *user);

struct IVoHTTPServerRequest : IVoStream {
    virtual int getMethod() = 0;
    virtual const char *getMethodName() = 0;
    virtual const char *getPath() = 0;
    virtual const char *getHeader(const char *name) = 0;
    /* A header for which the callback answers non-zero is removed. */
    virtual int forEachHeader(VoHTTPHeaderFn callback, void *user) = 0;
    virtual int hasBody() = 0;
    /* The percent-decoded value of cookie `name` into buf: its length, 0
     * when absent. */
    virtual int getCookie(const char *name, char *buf, int size) = 0;
    virtual const char *getScheme() = 0;
};

struct IVoHTTPServerRequestExt : IVoHTTPServerRequest {
    virtual int finishRead(int refused) = 0;
};

struct IVoHTTPServerResponse : IVoStream {
    /* BRERR_INVAL once the headers are sent; a code below 200 becomes 500. */
    virtual int setResponseCode(int code, const char *text) = 0;
    /* BRERR_INVAL once the headers are sent; a header that does not fit the 4096
     * bytes of the header block is dropped. Values with CR or LF are
     * refused (BRERR_INVAL). */
    virtual int setHeader(const char *name, const char *value) = 0;
    virtual int64_t getStartTicks() = 0;
};

struct IVoHTTPServerResponseExt : IVoHTTPServerResponse {
    virtual int sendHeaders() = 0;
    virtual int send100Continue() = 0;
    virtual int finish() = 0;
};

/* A new server (count 1, empty registry, access-log level BRLOG_ACCESS): 0 or BRERR_NOMEM. */
int VoHTTPServer__new(IVoHTTPServerExt **out);

/* The calling thread's current exchange (each object referenced; NULLs
 * clear it). get answers BRERR_NOENT when there is none and references what it
 * hands out (any out may be NULL). */
int VoHTTPServer__setCurrent(IVoHTTPServerRequest *request, IVoHTTPServerClient *client,
                             IVoHTTPServerResponse *response);
int VoHTTPServer__getCurrent(IVoHTTPServerClient **client, IVoHTTPServerRequest **request,
                             IVoHTTPServerResponse **response);
/* scheme "://" host "/": the "Host" header, or the local socket address
 * with port. The length, or a negative code (BRERR_NOSPACE when buf is too small). */
int VoHTTPServer__requestBaseURL(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                 char *buf, int size);
/* The address in "X-ZEFORWARDED-FOR" when present, else the peer address;
 * BRERR_NOENT without a client. */
int VoHTTPServer__clientAddress(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                brsockaddr *addr, int *length);
/* The path as a log line may show it: brhttp__maskForLog's rule (values
 * registered with brhttp__addLogSecret, query fields with a secret name,
 * token-like segments become "****"). Always terminated; the length
 * written, or BRERR_INVAL without a buffer. Every path, header or line of
 * a request that the server logs goes through it. */
int VoHTTPServer__maskPath(const char *path, char *buf, int size);
/* Logs a refused request (a malformed head, one without the right
 * credentials) at BRLOG_WARNING under `tag`, at most
 * VOHTTPSERVER_REFUSALS_LOGGED a minute (of brtime__getTicks) for the
 * whole process: any local process can send requests to be refused as
 * fast as it likes, and they must not crowd the program's own lines out
 * of the log. The ones left out are counted; the count is logged before
 * the next refusal that is. */
#define VOHTTPSERVER_REFUSALS_LOGGED 20
#define VOHTTPSERVER_REFUSAL_WINDOW_MS 60000
void VoHTTPServer__logRefusal(const char *tag, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* 1 when local and peer address lie in the network of one interface. */
int VoHTTPServer__isLANClient(IVoHTTPServerClient *client, int anyInterface, int excludedFlags);

#endif
