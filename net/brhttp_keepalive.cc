/* Ending an HTTP request: waiting for the body, closing for a retry,
 * destroy, and whether the connection can carry the next request. */
#include "net/brhttp_impl.h"

/* ---- destroy and keep-alive ------------------------------------------- */

int BRHTTPRequest__waitBody(BRHTTPRequest *r, int timeout)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state != BRHTTP_STATE_RESPONSE_BODY || r->pending)
        return 1;
    BRHTTPConnection *c = r->conn;
    if (c->transport && (!c->transport->pending || c->transport->pending(c->transport)))
        return 1;
    if (c->sock == BRHTTP_NOSOCK)
        return 1; /* the receive reports it */
    return waitSocket(c->sock, BRSOCKET_POLLIN, timeout, "READ");
}

int BRHTTPRequest__closeForRetry(BRHTTPRequest *r)
{
    if (!r || r->state != BRHTTP_STATE_ERROR)
        return BRERR_BADSTATE;
    if (!r->hdr_intact || !r->header_ended) {
        brlog(TAG, BRLOG_WARNING, "closeForRetry -- the request can no longer be sent again");
        return BRERR_BADSTATE;
    }
    brlog(TAG, BRLOG_VERBOSE5, "Closing connection for retry");
    connCloseWithEvent(r->conn, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY);
    r->state = BRHTTP_STATE_REQUEST_HEADER;
    r->rpos = r->buf;
    r->pending = 0;
    r->req_left = r->req_clen;
    r->chunk_owed = 0;
    r->flags &= 0xffffu;
    resetResponse(r);
    return 0;
}

/* Whether the connection can carry the next request after this one. */
static bool keepAfter(BRHTTPRequest *r, int *event)
{
    BRHTTPConnection *c = r->conn;
    const char *h = c->host;
    *event = BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED;
    switch (r->state) {
    case BRHTTP_STATE_RESPONSE_BODY:
        if (c->flags & BRHTTP_CONN_TIMEDOUT) {
            brlog(TAG, BRLOG_VERBOSE, "[%s] -- Not reading pending data from timed-out request, "
                                      "closing", h);
            return false;
        }
        if (r->flags & BRHTTP_RESP_CHUNKED) {
            for (int i = 0; i < 4 && r->state == BRHTTP_STATE_RESPONSE_BODY; i++)
                if (BRHTTPRequest__receiveResponseBody(r, nullptr, BRHTTP_BUFSIZE) < 0)
                    break;
            if (r->state == BRHTTP_STATE_RESPONSE_TRAILER && readTrailer(r) < 0) {
                brlog(TAG, BRLOG_WARNING, "error reading trailer!");
                *event = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
                return false;
            }
            if (r->state != BRHTTP_STATE_DONE) {
                brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response still has pending chunks, "
                                          "closing", h);
                return false;
            }
            break;
        }
        if (r->flags & BRHTTP_RESP_CLEN) {
            if (r->resp_clen > BRHTTP_BUFSIZE) {
                brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response still has pending %lld "
                                          "bytes, closing", h, (long long)r->resp_clen);
                return false;
            }
            while (BRHTTPRequest__receiveResponseBody(r, nullptr, BRHTTP_BUFSIZE) > 0) {
            }
            if (r->state != BRHTTP_STATE_DONE)
                return false;
            break;
        }
        brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response body of unknown length, closing", h);
        return false;
    case BRHTTP_STATE_RESPONSE_TRAILER:
        brlog(TAG, BRLOG_VERBOSE, "[%s] -- Reading off response trailer...", h);
        if (readTrailer(r) < 0) {
            brlog(TAG, BRLOG_WARNING, "error reading trailer!");
            *event = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
            return false;
        }
        break;
    case 1:
    case BRHTTP_STATE_REQUEST_HEADER:
    case BRHTTP_STATE_DONE:
        break;
    default:
        return false;
    }
    if (r->flags & BRHTTP_RESP_CLOSE)
        return false;
    /* Bytes beyond the response on a connection that carries one request
     * at a time belong to nobody: the stream is out of step. */
    if (r->state == BRHTTP_STATE_DONE && r->pending && !c->em)
        return false;
    return true;
}

int BRHTTPRequest__destroy(BRHTTPRequest *r)
{
    if (!r)
        return BRERR_INVAL;
    BRHTTPConnection *c = r->conn;
    if (r->indestroy) {
        brlog(TAG, BRLOG_ERROR, "[%p][%p] WARNING: Nested request destroy (%d)!", (void *)c,
              (void *)r, r->indestroy);
        return 0;
    }
    r->indestroy = 1;
    brlog(TAG, BRLOG_VERBOSE5, "[%s] -- Destroying request in state [%d] flags [0x%x] "
                               "resp_clen [%lld]", c->host, r->state, r->flags,
          (long long)r->resp_clen);
    if (c->em) {
        for (int i = 0; i < c->nreq_inflight; i++) {
            if (c->req_inflight[i] != r)
                continue;
            memmove(&c->req_inflight[i], &c->req_inflight[i + 1],
                    (size_t)(c->nreq_inflight - i - 1) * sizeof c->req_inflight[0]);
            c->req_inflight[--c->nreq_inflight] = nullptr;
            BRHTTPRequest__dnref(r);
            break;
        }
    }
    int event = BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED;
    if (!keepAfter(r, &event)) {
        if (BRHTTPConnection__isConnected(c) || c->transport) {
            brlog(TAG, BRLOG_VERBOSE3, "DISCONNECTING %p in state %d", (void *)c, r->state);
            connCloseWithEvent(c, event);
        }
    } else if (r->state == BRHTTP_STATE_DONE && !c->em && BRHTTPConnection__isConnected(c)) {
        c->flags |= BRHTTP_CONN_CLEAN;
    }
    brlog(TAG, BRLOG_VERBOSE5, "[%s] REQ DESTROY STATS (%p): ct %d rt %d wt %d recv %d send %d "
                               "writev %d", c->host, (void *)r, c->ctimeout, c->rtimeout,
          c->wtimeout, c->nrecvpoll, c->nsendpoll, c->nwritevpoll);
    c->nrecvpoll = c->nsendpoll = c->nwritevpoll = 0;
    reqFreeBuffers(r);
    r->state = BRHTTP_STATE_INVALID;
    BRHTTPRequest__dnref(r);
    return 0;
}
