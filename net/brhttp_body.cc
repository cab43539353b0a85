/* Reading an HTTP response body: plain, up to its length or the end of the
 * stream, or chunked with its trailer. */
#include "net/brhttp_impl.h"

/* Discarded body bytes land here; never read, so threads may share it. */
static char g_scratch[BRHTTP_BUFSIZE];

/* Pending bytes first; otherwise one read. 0 is the end of the stream. */
static int bodyInternal(BRHTTPRequest *r, void *buf, int size)
{
    // With no buffer the bytes are read into g_scratch and thrown away, so one call reads at most
    // its size.
    if (!buf && size > BRHTTP_BUFSIZE)
        size = BRHTTP_BUFSIZE;
    // Buffered bytes are served before the socket and never mixed with a read: 10 pending and a
    // size of 100 return 10 without reading.
    if (r->pending) {
        int n = r->pending < (uint32_t)size ? (int)r->pending : size;
        brlog(TAG, BRLOG_DEBUG3, "Delivering %d of %u pending bytes first", n, r->pending);
        if (buf)
            memcpy(buf, r->rpos, (size_t)n);
        consume(r, (uint32_t)n);
        return n;
    }
    int n = BRHTTPConnection__recv(r->conn, buf ? buf : g_scratch, size);
    // The end of the stream also marks the response for closing, which closeAtServerRequest acts
    // on.
    if (n == 0)
        r->flags |= BRHTTP_RESP_CLOSE;
    // A timeout leaves the state as it is so the same call can be repeated.
    if (n < 0 && !isTimeout(n)) {
        brlog(TAG, BRLOG_ERROR, "%s:%d -- Error reading response body: %d!", __func__,
              __LINE__, n);
        r->state = BRHTTP_STATE_ERROR;
    }
    return n;
}

// For bodies with a known length (Content-Length or chunked) the stream ending early fails the
// request.
static int bodyEndedEarly(BRHTTPRequest *r)
{
    brlog(TAG, BRLOG_ERROR, "[%s] -- connection ended inside the response body",
          r->conn->host);
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_EOF;
}

/* More bytes for a line of the body's framing (`what`: the chunk header,
 * the trailer) that is not whole yet: > 0 to scan again, else a code. A
 * time-out is passed up with the request kept; the end of the stream, or
 * any other failure, fails the request (a line the buffer cannot hold is
 * a malformed reply: BRERR_INVAL). */
static int moreOfLine(BRHTTPRequest *r, const char *what)
{
    int rd = fillPending(r);
    if (rd > 0)
        return rd;
    if (rd == 0)
        return bodyEndedEarly(r);
    if (isTimeout(rd)) {
        brlog(TAG, BRLOG_VERBOSE3, "[%s] -- timeout reading the %s", r->conn->host, what);
        return rd;
    }
    brlog(TAG, BRLOG_ERROR, "[%s] -- %s does not fit or failed: %d", r->conn->host, what, rd);
    r->state = BRHTTP_STATE_ERROR;
    // A framing line too long for the buffer is reported as a malformed reply rather than as a
    // lack of room.
    return rd == BRERR_NOSPACE ? BRERR_INVAL : rd;
}

/* The chunk-size line: its size (> 0), 0 for the last chunk
 * (BRHTTP_STATE_RESPONSE_TRAILER), or a code. */
static int64_t readChunkHeader(BRHTTPRequest *r)
{
    for (;;) {
        // chunk_seen 1 means a chunk's data has been consumed and its CRLF terminator is due (2
        // bytes); otherwise a size line needs at least one byte to scan.
        uint32_t need = r->chunk_seen == 1 ? 2 : 1;
        int ll = -1, eol = 0;
        if (r->pending >= need) {
            if (r->chunk_seen == 1) {
                if (r->rpos[0] != '\r' || r->rpos[1] != '\n') {
                    brlog(TAG, BRLOG_ERROR, "%s:%d [%s] missing chunk terminator", __func__,
                          __LINE__, r->conn->host);
                    r->state = BRHTTP_STATE_ERROR;
                    return BRERR_INVAL;
                }
                consume(r, 2);
                r->chunk_seen = 2;
                continue;
            }
            // The line ends at the first CR and counts only once the byte after it is buffered
            // too, so a CR that is the last buffered byte waits for more data.
            const char *cr = (const char *)memchr(r->rpos, '\r', r->pending);
            if (cr && (uint32_t)(cr - r->rpos) + 1 < r->pending) {
                ll = (int)(cr - r->rpos);
                if (cr[1] != '\n') {
                    brlog(TAG, BRLOG_ERROR, "Chunk header format error!");
                    r->state = BRHTTP_STATE_ERROR;
                    return BRERR_INVAL;
                }
                eol = 2;
            }
        }
        if (ll < 0) {
            int rd = moreOfLine(r, "chunk header");
            if (rd > 0)
                continue;
            return rd;
        }
        int64_t v = 0;
        int nd = 0;
        // Hex digits are read up to the first non-hex byte, so anything after them such as ";ext"
        // is ignored; over 15 digits is rejected so the value stays below 2^60 in the int64_t.
        // "1a;x=y" gives 26.
        for (int i = 0, d; i < ll && (d = brstr__hexValue(r->rpos[i])) >= 0; i++) {
            if (++nd > 15) {
                nd = -1;
                break;
            }
            v = v * 16 + d;
        }
        // nd 0 is a line with no leading hex digit, -1 one with too many.
        if (nd <= 0) {
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Chunk header format error: '%.20s'!", __func__,
                  __LINE__, nd == 0 ? "no digits" : "too large");
            r->state = BRHTTP_STATE_ERROR;
            return BRERR_INVAL;
        }
        // Drops the size line with its CRLF and arms the check for the terminator after this
        // chunk's data.
        consume(r, (uint32_t)(ll + eol));
        r->chunk_seen = 1;
        if (v == 0) {
            r->state = BRHTTP_STATE_RESPONSE_TRAILER;
            return 0;
        }
        // resp_clen now counts the bytes left in the current chunk.
        r->resp_clen = v;
        return v;
    }
}

static int recvChunked(BRHTTPRequest *r, void *buf, int size)
{
    // A negative resp_clen means no chunk is open, so the next size line is read first; the last
    // chunk returns 0 with the state moved to the trailer.
    if (r->resp_clen < 0) {
        int64_t h = readChunkHeader(r);
        if (h < 0)
            return (int)h;
        if (h == 0) {
            r->resp_clen = -1;
            return 0;
        }
    }
    // A read never crosses a chunk boundary: 5 bytes left in the chunk and a size of 100 read at
    // most 5.
    int want = r->resp_clen < size ? (int)r->resp_clen : size;
    int n = bodyInternal(r, buf, want);
    if (n == 0)
        return bodyEndedEarly(r);
    if (n < 0) {
        if (isTimeout(n))
            brlog(TAG, BRLOG_VERBOSE3, "%s:%d -- Timeout reading chunk data...!", __func__,
                  __LINE__);
        else
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Failed reading chunk data: %d!", __func__,
                  __LINE__, n);
        return n;
    }
    // An exhausted chunk goes back to -1, so the next call reads its CRLF and the following size
    // line.
    r->resp_clen -= n;
    if (r->resp_clen == 0)
        r->resp_clen = -1;
    return n;
}

/* Reads and drops the trailer of a chunked body (BRHTTP_STATE_RESPONSE_TRAILER)
 * up to its blank line: 0 and BRHTTP_STATE_DONE, or a code. */
int readTrailer(BRHTTPRequest *r)
{
    while (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
        // Each whole trailer line is consumed and dropped; an incomplete one pulls more bytes and
        // the scan starts over.
        LineScan scan(r->rpos, (int)r->pending, 0);
        const char *line;
        int ll;
        if (!scan.next(&line, &ll)) {
            int rd = moreOfLine(r, "response trailer");
            if (rd > 0)
                continue;
            return rd;
        }
        consume(r, (uint32_t)scan.pos);
        // The blank line ends the trailer and the response.
        if (ll == 0) {
            brlog(TAG, BRLOG_VERBOSE5, "END OF RESPONSE TRAILER");
            r->state = BRHTTP_STATE_DONE;
        }
    }
    return 0;
}

static void closeAtServerRequest(BRHTTPRequest *r)
{
    // Acts only when the response asked for closing or the stream ended (BRHTTP_RESP_CLOSE) and
    // the socket is still open; the owner sees CONNECTION-CLOSED.
    if (!(r->flags & BRHTTP_RESP_CLOSE) || !BRHTTPConnection__isConnected(r->conn))
        return;
    brlog(TAG, BRLOG_VERBOSE5, "Closing connection at server's request");
    connCloseWithEvent(r->conn, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
}

// Returns the bytes read into buf (or discarded when buf is null), 0 at the end of the body, or a
// code; timeouts keep the state so the call can be repeated.
int BRHTTPRequest__receiveResponseBody(BRHTTPRequest *r, void *buf, int size)
{
    if (!r || size < 0)
        return BRERR_INVAL;
    // The trailer state returns 0 without reading the trailer, which readTrailer drains.
    if (r->state == BRHTTP_STATE_RESPONSE_TRAILER || r->state == BRHTTP_STATE_DONE) {
        if (r->state == BRHTTP_STATE_DONE)
            closeAtServerRequest(r);
        return 0;
    }
    if (r->state != BRHTTP_STATE_RESPONSE_BODY) {
        brlog(TAG, BRLOG_VERBOSE4, "Attempt to call receiveResponseBody in bad state: %d",
              r->state);
        return BRERR_BADSTATE;
    }
    // A zero size reads nothing and leaves the state alone.
    if (size == 0)
        return 0;
    if (r->flags & BRHTTP_RESP_CHUNKED)
        return recvChunked(r, buf, size);
    int n;
    // Content-Length framing: resp_clen counts the bytes left, and a length already 0 (an empty
    // body) is DONE at once.
    if (r->flags & BRHTTP_RESP_CLEN) {
        if (r->resp_clen <= 0) {
            r->state = BRHTTP_STATE_DONE;
            n = 0;
        } else {
            // Never reads past the body: 40 bytes left and a size of 100 read at most 40, the 40th
            // moving the state to DONE.
            int want = r->resp_clen < size ? (int)r->resp_clen : size;
            n = bodyInternal(r, buf, want);
            if (n == 0)
                return bodyEndedEarly(r);
            if (n > 0) {
                r->resp_clen -= n;
                if (r->resp_clen == 0)
                    r->state = BRHTTP_STATE_DONE;
            }
        }
    } else {
        // No length and not chunked: the body runs to the end of the stream, so 0 here is a normal
        // end, not an error.
        n = bodyInternal(r, buf, size);
        if (n == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "EOF on stream -- end of the response body");
            r->state = BRHTTP_STATE_DONE;
        } else if (n < 0 && !isTimeout(n)) {
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Failed reading data: %d - %s!", __func__, __LINE__,
                  n, brstrerror(n));
            r->state = BRHTTP_STATE_ERROR;
        }
    }
    // At the body's end the connection is closed if the server asked for it.
    if (n == 0)
        closeAtServerRequest(r);
    return n;
}
