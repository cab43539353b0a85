/* Inside of the HTTP/1.1 client: what its files share (process-wide state,
 * the line scanner and the helpers one part calls in another). Not for
 * users of the client (net/brhttp.h is their interface).
 *
 * The client's files, one job each: brhttp.cc process-wide state (transport
 * providers, User-Agent) and the URL, date and range helpers;
 * brhttp_socket.cc the socket layer (cancel switch, wait watch, polls);
 * brhttp_mask.cc masking of secrets for log lines; brhttp_conn.cc
 * connections and their I/O; brhttp_request.cc request creation and
 * header; brhttp_send.cc request sending; brhttp_response.cc the status
 * line and header of a response; brhttp_body.cc response bodies (plain and
 * chunked); brhttp_keepalive.cc destroy and the keep-alive decision;
 * brhttp_async.cc the asynchronous mode.
 *
 * Buffers: each request owns two 4096-byte buffers, allocated with its
 * record as one block that its connection keeps for the next request
 * (reqAlloc). `buf` holds the request line and header until the first
 * response byte arrives (so that a request whose connection broke before
 * any reply can be sent again), then the response bytes; `rpos`/`pending`
 * mark the bytes read and not yet delivered. `hstore` keeps the response
 * headers as name NUL value NUL pairs. Sockets are always non-blocking;
 * every wait is a poll bounded by the connection's time-out for that
 * direction (-1 = no limit). */
#ifndef NET_BRHTTP_IMPL_H
#define NET_BRHTTP_IMPL_H

#include "net/brhttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "BRHTTP"

/* brhttp.cc */
extern constinit brmutex_s g_lock;
extern brhttp_transport_provider_t *g_providers[BRHTTP_MAX_PROVIDERS];
extern int g_nproviders;
extern char g_ua_suffix[112];

/* The User-Agent text a thread keeps (userAgent). */
struct UserAgentCopy {
    unsigned gen;
    int len;
    char text[sizeof BRHTTP_PRODUCT_TOKEN + sizeof g_ua_suffix];
};

/* Walks the lines of `n` bytes at `p`: LF, CR LF or a lone CR end a line.
 * Each byte is looked at a bounded number of times (the next LF found is
 * kept), so a hostile block of lone CRs costs no more than a plain one. */
struct LineScan {
    const char *p;
    int n;
    int pos = 0;
    int lf = -1; /* offset of the next LF at or after pos, n when none */

    LineScan(const char *data, int len, int from) : p(data), n(len), pos(from) {}
    /* The next complete line: its start and length (without its end);
     * false when the bytes end inside it. */
    bool next(const char **line, int *len)
    {
        if (lf < pos) {
            const char *q = (const char *)memchr(p + pos, '\n', (size_t)(n - pos));
            lf = q ? (int)(q - p) : n;
        }
        const char *cr = (const char *)memchr(p + pos, '\r', (size_t)(lf - pos));
        int end, eol;
        if (cr) {
            end = (int)(cr - p);
            if (end + 1 == n)
                return false; /* a CR LF may be cut between two reads */
            eol = p[end + 1] == '\n' ? 2 : 1;
        } else if (lf < n) {
            end = lf;
            eol = 1;
        } else {
            return false;
        }
        *line = p + pos;
        *len = end - pos;
        pos = end + eol;
        return true;
    }
};

/* brhttp_socket.cc */
int skRecv(brsocket_t s, void *buf, int len);
int skSend(brsocket_t s, const void *data, int len);
int skWritev(brsocket_t s, const brhttp_iovec_s *vec, int count);
int waitSocket(brsocket_t sock, int events, int timeout, const char *what);

/* brhttp.cc */
const UserAgentCopy &userAgent();
bool hasCrlf(const char *s);
void copyCut(char *dst, int size, const char *src, int len);

/* brhttp_conn.cc */
void connCloseWithEvent(BRHTTPConnection *c, int event);
int addSocketEvent(BRHTTPConnection *c, const char *prefix, unsigned interest);
int connConnect(BRHTTPConnection *c);
int connInit(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
             uint32_t flags, int ct, int rt, int wt);
void connFire(BRHTTPConnection *c, int event);
int sendAll(BRHTTPConnection *c, const char *data, int len);

/* brhttp_request.cc */
void reqFreeBuffers(BRHTTPRequest *r);
void resetResponse(BRHTTPRequest *r);
bool nameIs(const char *name, int nl, const char *want, int wl);
bool valueStarts(const char *value, int vl, const char *want, int wl);
int parseLength(const char *v, int len, int64_t *out);
int addHeader(BRHTTPRequest *r, const char *name, const char *value);

/* brhttp_send.cc */
bool isTimeout(int r);
int sendReqInternal(BRHTTPRequest *r, const void *data, int len);
int sendLastChunk(BRHTTPRequest *r);
/* Sends the header of a request whose header has not gone yet, with no
 * body: 0 once the request waits for the response header, else a code
 * (BRERR_BADSTATE, logged under the caller's name `who`, when sending left
 * it in another state). */
int sendHeaderOnly(BRHTTPRequest *r, const char *who);

/* brhttp_response.cc */
int fillPending(BRHTTPRequest *r);
void consume(BRHTTPRequest *r, uint32_t n);
int parseHeaderBlock(BRHTTPRequest *r, const char *who);
void updateResponseState(BRHTTPRequest *r);

/* brhttp_body.cc */
int readTrailer(BRHTTPRequest *r);

/* brhttp_async.cc */
int connSockEvent(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg);

#endif
