/* Reading an HTTP response's status line and header block, and the calls
 * that answer them to the caller. */
#include "net/brhttp_impl.h"

/* ---- response reading ------------------------------------------------- */

/* Moves the pending bytes to the buffer start and reads more behind them: bytes
 * read, 0 at the end of the stream, BRERR_NOSPACE when the buffer is full, or a
 * read code. */
int fillPending(BRHTTPRequest *r)
{
    if (r->pending && r->rpos != r->buf)
        memmove(r->buf, r->rpos, r->pending);
    r->rpos = r->buf;
    if (r->pending >= BRHTTP_BUFSIZE)
        return BRERR_NOSPACE;
    int n = BRHTTPConnection__recv(r->conn, r->buf + r->pending,
                                   BRHTTP_BUFSIZE - (int)r->pending);
    if (n > 0) {
        r->pending += (uint32_t)n;
        r->hdr_intact = 0;
    } else if (n == 0) {
        r->flags |= BRHTTP_RESP_CLOSE;
    }
    return n;
}

void consume(BRHTTPRequest *r, uint32_t n)
{
    r->rpos += n;
    r->pending -= n;
}

/* Keeps a response header as name NUL value NUL; one that does not fit the
 * store is checked but not kept. */
static void storeHeader(BRHTTPRequest *r, const char *name, int nl, const char *value, int vl)
{
    size_t used = (size_t)(r->hstore_end - r->hstore);
    if ((size_t)nl + (size_t)vl + 3 > BRHTTP_BUFSIZE - used)
        return;
    char *o = r->hstore_end;
    memcpy(o, name, (size_t)nl);
    o[nl] = 0;
    o += nl + 1;
    memcpy(o, value, (size_t)vl);
    o[vl] = 0;
    o += vl + 1;
    *o = 0;
    r->hstore_end = o;
}

static int checkResponseHeader(BRHTTPRequest *r, const char *name, int nl, const char *value,
                               int vl)
{
    if (nameIs(name, nl, "Content-Length", 14)) {
        int64_t v;
        if (parseLength(value, vl, &v) < 0) {
            brlog(TAG, BRLOG_ERROR, "Bad response Content-Length '%.*s'", vl < 32 ? vl : 32,
                  value);
            return BRERR_INVAL;
        }
        if (r->flags & BRHTTP_RESP_CHUNKED) {
            brlog(TAG, BRLOG_VERBOSE4, "Chunked reponse with Content-length, ignoring "
                                       "Content-length");
        } else if ((r->flags & BRHTTP_RESP_CLEN) && r->resp_clen != v) {
            brlog(TAG, BRLOG_ERROR, "Conflicting response Content-Length values");
            return BRERR_INVAL;
        } else {
            r->resp_clen = v;
            r->flags |= BRHTTP_RESP_CLEN;
        }
    } else if (nameIs(name, nl, "Transfer-Encoding", 17)) {
        if (valueStarts(value, vl, "chunked", 7)) {
            if (r->flags & BRHTTP_RESP_CLEN)
                brlog(TAG, BRLOG_VERBOSE4, "Chunked reponse with Content-length, ignoring "
                                           "Content-length");
            r->flags |= BRHTTP_RESP_CHUNKED;
            r->flags &= ~BRHTTP_RESP_CLEN;
            r->resp_clen = -1;
        } else {
            brlog(TAG, BRLOG_WARNING, "Unknown transfer encoding: '%.*s'", vl < 64 ? vl : 64,
                  value);
        }
    } else if (nameIs(name, nl, "Connection", 10)) {
        if (valueStarts(value, vl, "close", 5))
            r->flags |= BRHTTP_RESP_CLOSE;
    }
    storeHeader(r, name, nl, value, vl);
    return 0;
}

/* The status line (`len` bytes, no NUL inside): "PROTO CODE [REASON]". */
static int parseStatus(BRHTTPRequest *r, const char *line, int len, const char *who)
{
    const char *end = line + len;
    const char *sp = (const char *)memchr(line, ' ', (size_t)len);
    const char *code = sp ? sp + 1 : nullptr;
    const char *sp2 = sp ? (const char *)memchr(code, ' ', (size_t)(end - code)) : nullptr;
    const char *what = !sp ? "status proto" : !sp2 ? "status line" : nullptr;
    int v = 0, nd = 0;
    if (!what) {
        for (const char *p = code; p < sp2; p++) {
            if (*p < '0' || *p > '9' || ++nd > 3) {
                nd = -1;
                break;
            }
            v = v * 10 + (*p - '0');
        }
        if (nd <= 0)
            what = "status code";
    }
    if (what) {
        char m[256];
        brlog(TAG, BRLOG_ERROR, "%s -- Failed to parse %s '%s'!", who, what,
              brhttp__maskForLog(line, len, m, sizeof m));
        return BRERR_INVAL;
    }
    copyCut(r->protocol, sizeof r->protocol, line, (int)(sp - line));
    const char *reason = sp2;
    while (reason < end && *reason == ' ')
        reason++;
    copyCut(r->reason, sizeof r->reason, reason, (int)(end - reason));
    r->status = v;
    if (strncmp(r->protocol, "HTTP", 4) == 0) {
        r->flags |= BRHTTP_RESP_HTTP;
        if (strcmp(r->protocol, "HTTP/1.0") == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "  -- Closing connection after response");
            r->flags |= BRHTTP_RESP_CLOSE;
        } else {
            r->flags |= BRHTTP_RESP_HTTP11;
        }
    }
    return 0;
}

static bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

/* Parses a complete header block from the pending bytes: 1 when parsed (the
 * pending bytes are then the body's), 0 when the block is not complete, or
 * BRERR_INVAL. Empty lines before the status line are skipped; a line is
 * read up to its first NUL byte; a line without a colon is ignored. */
int parseHeaderBlock(BRHTTPRequest *r, const char *who)
{
    const char *p = r->rpos;
    int n = (int)r->pending;
    int skip = 0;
    while (skip < n && (p[skip] == '\r' || p[skip] == '\n'))
        skip++;
    if (skip == n)
        return 0;
    /* Find the blank line first so that nothing is applied twice, noting
     * where the first lines are; the lines beyond the notes are found
     * again when applied. */
    enum { kNoted = 48 };
    struct {
        const char *at;
        int len;
    } noted[kNoted];
    int nnoted = 0, unnoted = skip; /* where the first line not noted starts */
    const char *line;
    int ll;
    LineScan find(p, n, skip);
    for (;;) {
        if (!find.next(&line, &ll))
            return 0;
        if (ll == 0)
            break;
        if (nnoted < kNoted) {
            noted[nnoted++] = {line, ll};
            unnoted = find.pos;
        }
    }
    int end = find.pos;
    bool nuls = memchr(p + skip, 0, (size_t)(end - skip)) != nullptr;
    LineScan rest(p, end, unnoted);
    for (int i = 0;; i++) {
        if (i < nnoted) {
            line = noted[i].at;
            ll = noted[i].len;
        } else if (!rest.next(&line, &ll) || ll == 0) {
            break;
        }
        if (nuls) {
            const char *nul = (const char *)memchr(line, 0, (size_t)ll);
            if (nul)
                ll = (int)(nul - line);
        }
        if (i == 0) {
            int rr = parseStatus(r, line, ll, who);
            if (rr < 0)
                return rr;
            continue;
        }
        const char *colon = (const char *)memchr(line, ':', (size_t)ll);
        if (!colon)
            continue;
        const char *value = colon + 1, *ve = line + ll;
        while (value < ve && isBlank(*value))
            value++;
        while (ve > value && isBlank(ve[-1]))
            ve--;
        int rr = checkResponseHeader(r, line, (int)(colon - line), value, (int)(ve - value));
        if (rr < 0)
            return rr;
    }
    consume(r, (uint32_t)end);
    r->body_start = r->rpos;
    return 1;
}

void updateResponseState(BRHTTPRequest *r)
{
    if (!(r->flags & BRHTTP_REQ_HTTP) || !(r->flags & BRHTTP_RESP_HTTP)) {
        r->state = BRHTTP_STATE_RESPONSE_BODY;
    } else if (r->flags & BRHTTP_REQ_NOBODY) {
        brlog(TAG, BRLOG_VERBOSE5, "UPDATING_RESPONSE_STATE: No response body for method");
        r->state = BRHTTP_STATE_DONE;
    } else if ((r->flags & BRHTTP_RESP_CLEN) && r->resp_clen == 0) {
        brlog(TAG, BRLOG_VERBOSE5, "UPDATING_RESPONSE_STATE: Response content-length 0");
        r->state = BRHTTP_STATE_DONE;
    } else if (r->status == 204 || r->status == 304) {
        r->state = BRHTTP_STATE_DONE;
    } else {
        r->state = BRHTTP_STATE_RESPONSE_BODY;
    }
}

int BRHTTPConnection__hasPending(BRHTTPConnection *c)
{
    return c && c->transport && c->transport->pending && c->transport->pending(c->transport);
}

/* Before the first read of a response: the server has seldom answered yet,
 * so the socket is polled first rather than read in vain. Only where the
 * socket itself is read (plainly or by a transport that says what it
 * holds) and nothing is buffered. 1 when readable (or when not waited),
 * else what the read would have answered: BRERR_TIMEDOUT (the connection
 * then carries BRHTTP_CONN_TIMEDOUT), BRERR_INTR or a poll failure. */
static int awaitResponse(BRHTTPRequest *r)
{
    BRHTTPConnection *c = r->conn;
    if (r->pending || c->em || c->sock == BRHTTP_NOSOCK ||
        (c->transport && (!c->transport->pending || c->transport->pending(c->transport))))
        return 1;
    c->nrecvpoll++;
    int p = waitSocket(c->sock, BRSOCKET_POLLIN, c->rtimeout, "READ");
    if (p == 0) {
        brlog(TAG, BRLOG_VERBOSE, "READ: Timeout (%d) waiting for data on connection...",
              c->rtimeout);
        c->flags |= BRHTTP_CONN_TIMEDOUT;
        return BRERR_TIMEDOUT;
    }
    if (p < 0 && p != BRERR_INTR)
        brlog(TAG, BRLOG_ERROR, "READ: brsocket_poll failed: %d!", p);
    return p;
}

/* Reads until a header block is complete; 1, or a code (state set). */
static int readHeaderBlock(BRHTTPRequest *r, const char *who)
{
    for (;;) {
        int pr = parseHeaderBlock(r, who);
        if (pr != 0) {
            if (pr < 0)
                r->state = BRHTTP_STATE_ERROR;
            return pr;
        }
        int rd = awaitResponse(r);
        if (rd > 0)
            rd = fillPending(r);
        if (rd > 0)
            continue;
        if (rd == BRERR_NOSPACE) {
            brlog(TAG, BRLOG_ERROR, "%s -- header buffer overflow!", who);
        } else if (rd == 0) {
            brlog(TAG, BRLOG_ERROR, "%s -- EOF while reading HTTP header (%d %d %d)!", who,
                  r->state, (int)r->pending, r->status);
            rd = BRERR_EOF;
        } else if (isTimeout(rd)) {
            brlog(TAG, BRLOG_VERBOSE5, "%s -- timed out recving header!", who);
            return rd;
        } else {
            brlog(TAG, BRLOG_ERROR, "%s -- failed to recv header!", who);
        }
        r->state = BRHTTP_STATE_ERROR;
        return rd;
    }
}

static void copyStatus(BRHTTPRequest *r, char *proto, int psize, char *reason, int rsize)
{
    if (proto && psize > 0)
        copyCut(proto, psize, r->protocol, (int)strlen(r->protocol));
    if (reason && rsize > 0)
        copyCut(reason, rsize, r->reason, (int)strlen(r->reason));
}

int BRHTTPRequest__endRequest(BRHTTPRequest *r)
{
    static const char who[] = "endRequest";
    if (!r)
        return BRERR_INVAL;
    if (r->state == 2 || r->state == 3) {
        int rr = sendHeaderOnly(r, who);
        if (rr < 0)
            return rr;
    } else if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED)) {
        int rr = sendLastChunk(r);
        if (rr < 0)
            return rr;
    }
    return 0;
}

int BRHTTPRequest__receiveResponseHeader(BRHTTPRequest *r, char *proto, int psize, char *reason,
                                         int rsize)
{
    static const char who[] = "receiveResponseHeader";
    if (!r)
        return BRERR_INVAL;
    int sent = BRHTTPRequest__endRequest(r);
    if (sent < 0)
        return sent;
    if (r->state != 5 && r->state != 6) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    uint32_t saved = r->flags & 0xffffu;
    for (;;) {
        int rr = readHeaderBlock(r, who);
        if (rr < 0)
            return rr;
        if (r->status >= 100 && r->status <= 199) {
            brlog(TAG, BRLOG_VERBOSE, "%s -- 100 Continue Response -- Eating it!", who);
            r->flags = saved;
            resetResponse(r);
            continue;
        }
        updateResponseState(r);
        copyStatus(r, proto, psize, reason, rsize);
        return r->status;
    }
}

int BRHTTPRequest__receive100ResponseHeader(BRHTTPRequest *r)
{
    static const char who[] = "receive100ResponseHeader";
    if (!r)
        return BRERR_INVAL;
    if (r->state != BRHTTP_STATE_REQUEST_HEADER) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    int rr = sendReqInternal(r, nullptr, 0);
    if (rr < 0)
        return rr;
    if (r->state != 4 && r->state != 5) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    r->state = BRHTTP_STATE_REQUEST_BODY;
    uint32_t saved = r->flags & 0xffffu;
    rr = readHeaderBlock(r, who);
    if (rr < 0)
        return rr;
    if (r->status >= 100 && r->status <= 199) {
        int code = r->status;
        r->flags = saved;
        resetResponse(r);
        return code;
    }
    /* A final answer before the body: the response is read as usual, and
     * the connection cannot carry another request since the peer may still
     * wait for the body. */
    r->flags |= BRHTTP_RESP_CLOSE;
    updateResponseState(r);
    return r->status;
}

int BRHTTPRequest__getResponseStatus(BRHTTPRequest *r, char *proto, int psize, char *reason,
                                     int rsize)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state == BRHTTP_STATE_ERROR)
        return BRERR_FAULT;
    if (r->state < 6 || r->state > 9)
        return BRERR_BADSTATE;
    copyStatus(r, proto, psize, reason, rsize);
    return r->status;
}

const char *BRHTTPRequest__getResponseHeader(BRHTTPRequest *r, const char *name)
{
    if (!r || !name || !r->hstore)
        return nullptr;
    for (const char *p = r->hstore; p < r->hstore_end && *p;) {
        const char *v = p + strlen(p) + 1;
        if (strcasecmp(p, name) == 0)
            return v;
        p = v + strlen(v) + 1;
    }
    return nullptr;
}
