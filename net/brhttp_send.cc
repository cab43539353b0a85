/* Sending an HTTP request: the header, the body (plain or chunked) and the
 * closing chunk, in bounded writes. */
#include "net/brhttp_impl.h"

/* ---- requests: sending ------------------------------------------------ */

namespace {
/* One piece of an outgoing write: the header, body data, or chunk framing
 * (which may open a chunk of `opens` bytes). */
struct OutVec {
    // The address and length of this piece as handed to BRHTTPConnection__writev.
    brhttp_iovec_s v;
    int kind; /* 0 header, 1 data, 2 framing */
    // The size of the chunk a framing piece opens, or -1 for every other piece; writePlan uses it
    // to learn what the open chunk owes once that piece is on the wire.
    int64_t opens;
};
struct OutPlan {
    // The most a plan holds is five pieces: the header, then owed data, the closing and opening
    // frame, the rest of the data and its closing CRLF.
    OutVec vec[6];
    int n = 0;
    // The hex size lines live in the plan so the pointers stored in vec stay valid until the plan
    // is written.
    char frame1[32], frame2[32];
    void add(const void *p, int len, int kind, int64_t opens = -1)
    {
        vec[n].v.base = p;
        vec[n].v.len = len;
        vec[n].kind = kind;
        vec[n].opens = opens;
        n++;
    }
};
} // namespace

/* Chunked framing of `len` data bytes given what the open chunk still owes. */
static void planChunked(OutPlan &pl, const char *data, int len, int owed)
{
    // No chunk is open, so a new one of exactly len bytes is opened and closed. Example: len 300
    // gives "12c\r\n", 300 bytes, "\r\n".
    if (owed == 0) {
        int fl = snprintf(pl.frame1, sizeof pl.frame1, "%x\r\n", len);
        pl.add(pl.frame1, fl, 2, len);
        pl.add(data, len, 1);
        pl.add("\r\n", 2, 2);
    } else if (owed < len) {
        pl.add(data, owed, 1);
        int fl = snprintf(pl.frame2, sizeof pl.frame2, "\r\n%x\r\n", len - owed);
        pl.add(pl.frame2, fl, 2, len - owed);
        pl.add(data + owed, len - owed, 1);
        pl.add("\r\n", 2, 2);
    } else {
        pl.add(data, len, 1);
        if (owed == len)
            pl.add("\r\n", 2, 2);
    }
}

/* Writes the plan; after a short write finishes any framing piece it
 * stopped in or before, so the wire always holds well-formed chunks.
 * Answers the data bytes sent (and sets *hdr_sent) or a code. */
static int writePlan(BRHTTPRequest *r, OutPlan &pl, int *hdr_short)
{
    BRHTTPConnection *c = r->conn;
    brhttp_iovec_s v[6];
    for (int i = 0; i < pl.n; i++)
        v[i] = pl.vec[i].v;
    // n is the total bytes written across all pieces, spent below piece by piece in plan order.
    int n = BRHTTPConnection__writev(c, v, pl.n);
    if (n < 0)
        return n;
    int data = 0;
    int64_t owed = r->chunk_owed;
    *hdr_short = 0;
    for (int i = 0; i < pl.n; i++) {
        OutVec &o = pl.vec[i];
        int s = n < o.v.len ? n : o.v.len;
        n -= s;
        if (o.kind == 0) {
            // A partly written header leaves chunk_owed untouched; the caller treats it as fatal.
            if (s < o.v.len) {
                *hdr_short = 1;
                return 0;
            }
            continue;
        }
        if (o.kind == 1) {
            data += s;
            // owed starts from chunk_owed and follows the data; in a plan without chunking it goes
            // negative and is never stored.
            owed -= s;
            if (s < o.v.len)
                break;
            continue;
        }
        // Framing is never left half written: its remainder, or all of it when the write ended
        // just before it, goes out by sendAll, so a later call can resume on a chunk boundary.
        if (s < o.v.len) {
            int rr = sendAll(c, (const char *)o.v.base + s, o.v.len - s);
            if (rr < 0)
                return rr;
        }
        if (o.opens >= 0)
            owed = o.opens;
        // After finishing a framing piece that was cut short nothing later in the plan was
        // written, so the walk stops.
        if (s < o.v.len)
            break;
    }
    if (r->flags & BRHTTP_REQ_CHUNKED)
        r->chunk_owed = (int32_t)(owed > 0 ? owed : 0);
    return data;
}

static void updateSendState(BRHTTPRequest *r)
{
    // A non-HTTP request has no body framing, so it stays in the body state; a chunked body stays
    // there until sendLastChunk.
    if (!(r->flags & BRHTTP_REQ_HTTP))
        r->state = BRHTTP_STATE_REQUEST_BODY;
    else if (r->flags & BRHTTP_REQ_CLEN)
        r->state = r->req_left == 0 ? BRHTTP_STATE_RESPONSE_HEADER : BRHTTP_STATE_REQUEST_BODY;
    else if (r->flags & BRHTTP_REQ_CHUNKED)
        r->state = BRHTTP_STATE_REQUEST_BODY;
    else
        r->state = BRHTTP_STATE_RESPONSE_HEADER;
}

bool isTimeout(int r)
{
    // BRERR_AGAIN is counted as a timeout, so callers retry it instead of failing the request.
    return r == BRERR_TIMEDOUT || r == BRERR_AGAIN;
}

/* Sends the header and, when given, the first body bytes. Answers the body
 * bytes sent or a code. */
int sendReqInternal(BRHTTPRequest *r, const void *data, int len)
{
    BRHTTPConnection *c = r->conn;
    // header_ended makes completing the header happen once: Host (HTTP/1.1 only), User-Agent and
    // the blank line are appended on the first call alone.
    if (!r->header_ended) {
        int rr = 0;
        if ((r->flags & BRHTTP_REQ_HTTP) && (r->flags & BRHTTP_REQ_HTTP11) &&
            !(r->flags & BRHTTP_REQ_HOST))
            rr = addHeader(r, "Host", c->host);
        if (rr == 0 && !(r->flags & BRHTTP_REQ_UA))
            rr = addHeader(r, "User-Agent", userAgent().text);
        if (rr < 0)
            return rr;
        // addHeader already keeps room for the blank line; this check also keeps one byte free
        // behind it.
        if (r->hdrlen + 2 >= BRHTTP_BUFSIZE) {
            brlog(TAG, BRLOG_ERROR, "BUFFER OVERFLOW!");
            r->state = BRHTTP_STATE_ERROR;
            return BRERR_NOSPACE;
        }
        memcpy(r->buf + r->hdrlen, "\r\n", 2);
        r->hdrlen += 2;
        r->header_ended = 1;
    }
    if (c->sock == BRHTTP_NOSOCK) {
        brlog(TAG, BRLOG_VERBOSE, "Implicitly reconnecting to support non-keep alive...");
        int rr = connConnect(c);
        if (rr < 0) {
            brlog(TAG, BRLOG_ERROR, "Failed to reconnect to server: %d", rr);
            return rr;
        }
    }
    if (!data)
        len = 0;
    // Body bytes beyond the declared Content-Length are dropped: with req_left 10 and len 50 only
    // 10 are sent and 10 is answered.
    if ((r->flags & BRHTTP_REQ_CLEN) && (uint64_t)len > r->req_left)
        len = (int)r->req_left;
    OutPlan pl;
    pl.add(r->buf, (int)r->hdrlen, 0);
    if (len > 0) {
        if (r->flags & BRHTTP_REQ_CHUNKED)
            planChunked(pl, (const char *)data, len, r->chunk_owed);
        else
            pl.add(data, len, 1);
    }
    int hdr_short = 0;
    int sent = writePlan(r, pl, &hdr_short);
    if (sent < 0) {
        // With an event manager a timeout leaves the state as it was so the same call can be made
        // again; otherwise the request is put in the error state.
        if (c->em && isTimeout(sent)) {
            brlog(TAG, BRLOG_VERBOSE, "[%s] -- WRITE TIMEOUT OR AGAIN DURING ASYNC: %d", c->host,
                  sent);
            return sent;
        }
        brlog(TAG, BRLOG_ERROR, "Failed to send: %s %d", c->host, sent);
        r->state = BRHTTP_STATE_ERROR;
        return sent;
    }
    // A header cut short leaves a partial request line or field on the wire, which cannot be
    // resumed.
    if (hdr_short) {
        brlog(TAG, BRLOG_ERROR, "Failed to send full header!");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_IO;
    }
    if (r->flags & BRHTTP_REQ_CLEN)
        r->req_left -= (uint64_t)sent;
    updateSendState(r);
    return sent;
}

int sendLastChunk(BRHTTPRequest *r)
{
    // The terminator written inside an open chunk would be read as chunk data, so it waits until
    // the chunk is complete.
    if (r->chunk_owed > 0) {
        brlog(TAG, BRLOG_WARNING, "sendRequest -- the open chunk still owes %d bytes",
              r->chunk_owed);
        return BRERR_BADSTATE;
    }
    // A zero-size chunk followed by an empty trailer ends the body.
    int rr = sendAll(r->conn, "0\r\n\r\n", 5);
    if (rr < 0) {
        brlog(TAG, BRLOG_ERROR, "sendRequest -- sendBody failed!");
        r->state = BRHTTP_STATE_ERROR;
        return rr;
    }
    r->state = BRHTTP_STATE_RESPONSE_HEADER;
    return 0;
}

static int bodyWriteError(BRHTTPRequest *r, int e)
{
    if (e == BRERR_CONNABORTED) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- failed to send: CONNABORTED");
        r->state = BRHTTP_STATE_ERROR;
    } else if (e == BRERR_CONNRESET) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- failed to send: CONNRESET");
        r->state = BRHTTP_STATE_ERROR;
    } else if (isTimeout(e)) {
        brlog(TAG, BRLOG_VERBOSE2, "writeRequestBody -- failed to send: TIMEOUT");
    } else {
        brlog(TAG, BRLOG_ERROR, "writeRequestBody -- failed to send: %d", e);
        r->state = BRHTTP_STATE_ERROR;
    }
    return e;
}

/* Body bytes after the header went out (BRHTTP_STATE_REQUEST_BODY). */
static int writeBody(BRHTTPRequest *r, const char *data, int len)
{
    if (r->flags & BRHTTP_REQ_CLEN) {
        // Once the declared length is all sent, further writes send nothing and move on to reading
        // the response.
        if (r->req_left == 0) {
            r->state = BRHTTP_STATE_RESPONSE_HEADER;
            return 0;
        }
        if ((uint64_t)len > r->req_left)
            len = (int)r->req_left;
    }
    if (len <= 0)
        return 0;
    int sent;
    if (r->flags & BRHTTP_REQ_CHUNKED) {
        OutPlan pl;
        planChunked(pl, data, len, r->chunk_owed);
        int hs = 0;
        // No header piece is in this plan, so the header flag is not looked at.
        sent = writePlan(r, pl, &hs);
    } else {
        sent = BRHTTPConnection__send(r->conn, data, len);
        if (sent >= 0 && sent < len)
            brlog(TAG, BRLOG_VERBOSE4, "writeRequestBody - short write: %d of %d", sent, len);
    }
    if (sent < 0)
        return bodyWriteError(r, sent);
    if (r->flags & BRHTTP_REQ_CLEN) {
        r->req_left -= (uint64_t)sent;
        if (r->req_left == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "All request body data sent!");
            r->state = BRHTTP_STATE_RESPONSE_HEADER;
        }
    }
    return sent;
}

int BRHTTPRequest__writeRequestBody(BRHTTPRequest *r, const void *data, int len)
{
    if (!r || (len > 0 && !data) || len < 0)
        return BRERR_INVAL;
    if (r->state < BRHTTP_STATE_REQUEST_HEADER) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    const char *p = (const char *)data;
    int total = 0;
    // Through state 3 the header has not gone out yet, so it is sent together with the first body
    // bytes.
    if (r->state <= 3) {
        int sent = sendReqInternal(r, p, len);
        if (sent < 0) {
            brlog(TAG, BRLOG_VERBOSE4, "Failed to send request header");
            return sent;
        }
        // A short plain write is answered as is and the caller sends the rest; a short chunked
        // write continues below, resuming from chunk_owed. Example: 1000 bytes with 400 sent
        // leaves a chunk owing 600, which writeBody then sends and closes.
        if (!(r->flags & BRHTTP_REQ_CHUNKED) || sent >= len)
            return sent;
        brlog(TAG, BRLOG_VERBOSE5, "writeRequestBody - short writev in sendReqInternal: %d", sent);
        total = sent;
        p += sent;
        len -= sent;
    }
    // Sending the header may already have moved to the response, for instance when the
    // Content-Length was reached.
    if (r->state != BRHTTP_STATE_REQUEST_BODY) {
        if (total)
            return total;
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    int sent = writeBody(r, p, len);
    // Bytes that went out before a failure are answered instead of the error.
    if (sent < 0)
        return total ? total : sent;
    return total + sent;
}

int sendHeaderOnly(BRHTTPRequest *r, const char *who)
{
    int rr = sendReqInternal(r, nullptr, 0);
    if (rr < 0)
        return rr;
    // A body still owed (a Content-Length above zero or a chunked body) keeps the state in the
    // body, so ending the request here is refused.
    if (r->state != BRHTTP_STATE_RESPONSE_HEADER) {
        brlog(TAG, BRLOG_WARNING, "%s -- sendReqInternal didn't fix state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    return 0;
}

int BRHTTPRequest__sendRequest(BRHTTPRequest *r)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state == 2 || r->state == 3)
        return sendHeaderOnly(r, "sendRequest");
    if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED))
        return sendLastChunk(r);
    // Any other state, such as an unfinished Content-Length body or a request already sent, cannot
    // be ended here.
    brlog(TAG, BRLOG_WARNING, "sendRequest -- bad state: %d!", r->state);
    return BRERR_BADSTATE;
}
