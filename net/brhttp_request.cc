/* HTTP requests: the request record and its buffers, the request line and
 * the header fields a caller adds. */
#include "net/brhttp_impl.h"

/* ---- requests: creation and header ------------------------------------ */

static bool isHex(unsigned char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

/* The path as it goes on the request line: as the caller wrote it, escapes
 * included ("%3F" stays "%3F", '?', '&', '=', '+' and '/' stay themselves),
 * with only the bytes that may not appear raw escaped: blanks, controls,
 * '#', non-ASCII bytes and a '%' that begins no "%XX" escape. Answers the
 * length, or BRERR_NOSPACE. */
static int encodePath(const char *path, char *out, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        unsigned char ch = *p;
        bool esc = ch <= 0x20 || ch >= 0x7f || ch == '#' ||
                   (ch == '%' && !(isHex(p[1]) && isHex(p[2])));
        if (n + (esc ? 3 : 1) >= size)
            return BRERR_NOSPACE;
        if (esc) {
            out[n++] = '%';
            out[n++] = hex[ch >> 4];
            out[n++] = hex[ch & 15];
        } else {
            out[n++] = (char)ch;
        }
    }
    out[n] = 0;
    return n;
}

/* Appends len bytes at *n when they fit below `room` (a byte stays free
 * behind them): false, and nothing written, when not. */
static bool append(char *buf, int room, int *n, const char *text, size_t len)
{
    if ((size_t)(room - *n) <= len)
        return false;
    memcpy(buf + *n, text, len);
    *n += (int)len;
    return true;
}

static bool validToken(const char *s)
{
    if (!s || !*s)
        return false;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || *p == ':')
            return false;
    return true;
}

int BRHTTPRequest__upref(BRHTTPRequest *r)
{
    return brinterlocked__increment((volatile int32_t *)&r->refs);
}

/* A request record and its two buffers are one block: the record, then
 * `buf`, then `hstore`. */
static const size_t kReqHead = (sizeof(BRHTTPRequest) + 63) & ~(size_t)63;
static const size_t kReqBlock = kReqHead + 2 * BRHTTP_BUFSIZE;

/* A zeroed record with its buffers: the connection's spare block when it
 * has one (the block of its previous request), else a new one. */
static BRHTTPRequest *reqAlloc(BRHTTPConnection *c)
{
    void *b = __atomic_exchange_n(&c->spare, nullptr, __ATOMIC_ACQ_REL);
    if (!b)
        b = malloc(kReqBlock);
    if (!b)
        return nullptr;
    auto *r = (BRHTTPRequest *)b;
    memset(r, 0, sizeof *r);
    r->buf = (char *)b + kReqHead;
    r->hstore = r->buf + BRHTTP_BUFSIZE;
    return r;
}

/* Gives a request's block to its connection for the next request (a
 * connection runs its requests one after another), freeing the spare it
 * replaces. */
static void reqRelease(BRHTTPConnection *c, BRHTTPRequest *r)
{
    free(__atomic_exchange_n(&c->spare, (void *)r, __ATOMIC_ACQ_REL));
}

/* The buffers stay with the record's block until its last reference goes;
 * a destroyed request no longer reaches them. */
void reqFreeBuffers(BRHTTPRequest *r)
{
    r->buf = r->hstore = r->hstore_end = nullptr;
    r->rpos = r->body_start = nullptr;
}

int BRHTTPRequest__dnref(BRHTTPRequest *r)
{
    int n = brinterlocked__decrement((volatile int32_t *)&r->refs);
    if (n == 0) {
        BRHTTPConnection *c = r->conn;
        reqFreeBuffers(r);
        if (c) {
            reqRelease(c, r);
            BRHTTPConnection__dnref(c);
        } else {
            free(r);
        }
    }
    return n;
}

void resetResponse(BRHTTPRequest *r)
{
    r->status = 0;
    r->protocol[0] = 0;
    r->reason[0] = 0;
    r->resp_clen = -1;
    r->chunk_seen = 0;
    r->hstore_end = r->hstore;
    r->hstore[0] = 0;
}

int BRHTTPConnection__newRequest(BRHTTPConnection *c, BRHTTPRequest **out, const char *method,
                                 const char *path, const char *protocol)
{
    if (!c || !out)
        return BRERR_INVAL;
    *out = nullptr;
    if (c->em && c->nreq_inflight >= BRHTTP_MAX_INFLIGHT) {
        brlog(TAG, BRLOG_ERROR, "Too many in-flight requests!");
        return BRERR_BUSY;
    }
    if (!method)
        method = "GET";
    if (!protocol)
        protocol = "HTTP/1.1";
    if (!path || !*path || hasCrlf(path) || !validToken(method) || !validToken(protocol)) {
        brlog(TAG, BRLOG_ERROR, "newRequest -- refusing a method, path or protocol with "
                                "control characters");
        return BRERR_INVAL;
    }
    BRHTTPRequest *r = reqAlloc(c);
    if (!r) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    r->refs = 1;
    r->rpos = r->buf;
    resetResponse(r);
    c->flags = (c->flags & ~BRHTTP_CONN_CLEAN) | BRHTTP_CONN_USED;
    if (strncmp(protocol, "HTTP", 4) == 0) {
        r->flags |= BRHTTP_REQ_HTTP;
        if (strcmp(protocol, "HTTP/1.0") != 0)
            r->flags |= BRHTTP_REQ_HTTP11;
        if (strcmp(method, "HEAD") == 0 || strcmp(method, "CONNECT") == 0)
            r->flags |= BRHTTP_REQ_NOBODY;
    }
    /* METHOD SP [http://HOST] PATH SP PROTOCOL CR LF, leaving room for
     * the blank line that ends the header */
    char *b = r->buf;
    const int room = BRHTTP_BUFSIZE - 2;
    int n = 0;
    bool fits = append(b, room, &n, method, strlen(method)) && append(b, room, &n, " ", 1);
    if (fits && (c->flags & BRHTTP_CONN_PROXY) && !(c->flags & BRHTTP_CONN_TLS)) {
        brlog(TAG, BRLOG_VERBOSE5, "PROXY: Sending full host request to proxy...");
        fits = append(b, room, &n, "http://", 7) && append(b, room, &n, c->host, strlen(c->host));
    }
    if (fits) {
        int el = encodePath(path, b + n, room - n);
        fits = el >= 0;
        n += fits ? el : 0;
    }
    fits = fits && append(b, room, &n, " ", 1) &&
           append(b, room, &n, protocol, strlen(protocol)) && append(b, room, &n, "\r\n", 2);
    if (!fits) {
        brlog(TAG, BRLOG_ERROR, "newRequest -- request line does not fit");
        reqRelease(c, r);
        return BRERR_NOSPACE;
    }
    r->hdrlen = (uint32_t)n;
    r->hdr_intact = 1;
    BRHTTPConnection__upref(c);
    r->conn = c;
    r->state = BRHTTP_STATE_REQUEST_HEADER;
    if (c->em) {
        c->req_inflight[c->nreq_inflight++] = r;
        BRHTTPRequest__upref(r);
    }
    *out = r;
    return 0;
}

/* Header names compare without regard to case. */
bool nameIs(const char *name, int nl, const char *want, int wl)
{
    return nl == wl && strncasecmp(name, want, (size_t)wl) == 0;
}

bool valueStarts(const char *value, int vl, const char *want, int wl)
{
    return vl >= wl && strncasecmp(value, want, (size_t)wl) == 0;
}

/* Strict decimal of a Content-Length or similar in the `len` bytes at v:
 * digits only (blanks around allowed), at most 18 of them. */
int parseLength(const char *v, int len, int64_t *out)
{
    const char *end = v + len;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    int64_t n = 0;
    int nd = 0;
    while (v < end && *v >= '0' && *v <= '9') {
        if (++nd > 18)
            return BRERR_INVAL;
        n = n * 10 + (*v++ - '0');
    }
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    if (nd == 0 || v != end)
        return BRERR_INVAL;
    *out = n;
    return 0;
}

static void logHeader(int level, const char *fmt, const char *name, const char *value)
{
    if (!brlog__wouldLog(level))
        return;
    brlog(TAG, level, fmt, name, name && brsecret__isSecretName(name, strlen(name)) ? "****" : value);
}

int addHeader(BRHTTPRequest *r, const char *name, const char *value)
{
    if (!value)
        value = "";
    if (!validToken(name) || hasCrlf(value)) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- refusing header with control characters");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    size_t nl = strlen(name), vl = strlen(value);
    bool is_clen = nameIs(name, (int)nl, "Content-Length", 14);
    bool is_chunked = nameIs(name, (int)nl, "Transfer-Encoding", 17) &&
                      strcasecmp(value, "chunked") == 0;
    int64_t clen = 0;
    if (is_clen && parseLength(value, (int)vl, &clen) < 0) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- bad Content-Length '%.32s'", value);
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    if ((is_clen && (r->flags & (BRHTTP_REQ_CHUNKED | BRHTTP_REQ_CLEN))) ||
        (is_chunked && (r->flags & (BRHTTP_REQ_CLEN | BRHTTP_REQ_CHUNKED)))) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- the body framing is already set");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    /* room for the line, the blank line that ends the header and a NUL */
    if (r->hdrlen + nl + vl + 4 + 3 > BRHTTP_BUFSIZE) {
        logHeader(BRLOG_ERROR, "BUFFER OVERFLOW! YIKES -- Dropping header '%s: %s'", name, value);
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_NOSPACE;
    }
    char *o = r->buf + r->hdrlen;
    memcpy(o, name, nl);
    o += nl;
    *o++ = ':';
    *o++ = ' ';
    memcpy(o, value, vl);
    o += vl;
    *o++ = '\r';
    *o++ = '\n';
    r->hdrlen = (uint32_t)(o - r->buf);
    if (is_clen) {
        r->flags |= BRHTTP_REQ_CLEN;
        r->req_left = r->req_clen = (uint64_t)clen;
    } else if (is_chunked) {
        brlog(TAG, BRLOG_VERBOSE4, "  -- Request is chunked");
        r->flags |= BRHTTP_REQ_CHUNKED;
    } else if (nameIs(name, (int)nl, "Host", 4)) {
        r->flags |= BRHTTP_REQ_HOST;
    } else if (nameIs(name, (int)nl, "User-Agent", 10)) {
        r->flags |= BRHTTP_REQ_UA;
    }
    return 0;
}

int BRHTTPRequest__addRequestHeader(BRHTTPRequest *r, const char *name, const char *value)
{
    if (!r)
        return BRERR_INVAL;
    if (!name || !*name)
        return BRHTTPRequest__sendRequest(r);
    logHeader(BRLOG_VERBOSE4, "BRHTTPRequest__addRequestHeader(%s,%s)", name, value ? value : "");
    if (r->state != BRHTTP_STATE_REQUEST_HEADER || r->header_ended) {
        brlog(TAG, BRLOG_WARNING, "addRequestHeader -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    return addHeader(r, name, value);
}
