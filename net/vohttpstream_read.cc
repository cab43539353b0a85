/* The HTTP file stream's reads: ranged GETs for exact reads, windows and
 * the read-ahead pump for linear ones (net/vohttpstream.h). */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <utility>

#include "net/vohttpstream.h"
#include "net/vohttpstream_impl.h"

/* ---- reading ---- */

int VoHTTPStream::pread(void *buf, unsigned len, int64_t offset)
{
    if ((!buf && len) || offset < 0 || len > INT32_MAX)
        return BRERR_INVAL;
    BrMutexGuard guard(mutex_);
    TRACE(BRLOG_VERBOSE2, "@@@ %p [" UFMT "] PREAD %u @ %lld", (void *)this, UARGS(url_.get()),
          len, (long long)offset);
    int rc = len ? preadLocked(buf, len, offset) : 0;
    if (pump_)
        pump_->leave();
    TRACE(BRLOG_VERBOSE2, "@@@ %p [" UFMT "] PREAD %u @ %lld: %d", (void *)this,
          UARGS(url_.get()), len, (long long)offset, rc);
    return rc;
}

int VoHTTPStream::preadLocked(void *buf, unsigned len, int64_t offset)
{
    if (modeFlags_ & VOHTTPSTREAM_MODE_LINEAR)
        return readLinear(static_cast<char *>(buf), len, offset);
    return readExact(buf, len, offset);
}

/* Ends the open GET, or lets the pump that holds it go (it ends the GET on
 * its own thread). */
void VoHTTPStream::leaveGet()
{
    if (pump_) {
        pump_->quit();
        pump_.reset();
    }
    pumping_ = false;
    endRequest(getReq_, getConn_);
}

/* Ends the open GET and forgets every byte kept from it: after a write (the
 * bytes may be older than it) and at close. */
void VoHTTPStream::dropReads()
{
    leaveGet();
    reading_ = false;
    size_ = -1;
    skipped_.clear();
    skippedBytes_ = 0;
}

/* A GET of exactly the bytes asked for; an open GET whose server ignored
 * Range runs on to the end of the file and serves the next bytes. */
int VoHTTPStream::readExact(void *buf, unsigned len, int64_t offset)
{
    if (!(getReq_ && getEnd_ == INT64_MAX && getOffset_ == offset)) {
        leaveGet();
        reading_ = true;
        getOffset_ = offset;
        size_ = -1;
        window_ = len;
    }
    char *p = static_cast<char *>(buf);
    unsigned done = 0;
    int rc = 0;
    while (done < len) {
        rc = fetch(p + done, len - done);
        if (rc <= 0)
            break;
        done += (unsigned)rc;
    }
    if (!getReq_)
        reading_ = false; /* the next call asks again, wherever it reads */
    return done ? (int)done : rc;
}

int VoHTTPStream::readLinear(char *buf, unsigned len, int64_t offset)
{
    unsigned done = 0;
    int rc = 0;
    while (done < len) {
        int64_t at = offset + (int64_t)done;
        int n = fromSkipped(buf + done, len - done, at);
        if (n > 0) {
            done += (unsigned)n;
            continue;
        }
        if (reading_ && at > getOffset_ && at - getOffset_ <= (int64_t)VOHTTPSTREAM_GAP_MAX) {
            rc = skipTo(at);
            if (rc <= 0)
                break;
        } else if (!reading_ || at != getOffset_) {
            /* A jump: the open GET goes, and a first window from here
             * (the server says again where the file ends). The kernel's
             * first reads of a file come on several workers in any order:
             * a first read a little into the file starts at its start,
             * and the gap keeps the bytes for the read it overtook. */
            bool fromStart = !readBefore_ && at > 0 && at <= (int64_t)VOHTTPSTREAM_GAP_MAX;
            leaveGet();
            reading_ = true;
            readBefore_ = true;
            getOffset_ = fromStart ? 0 : at;
            size_ = -1;
            window_ = VOHTTPSTREAM_WINDOW_FIRST;
            windows_ = 0;
            if (fromStart)
                continue;
        }
        rc = fetch(buf + done, len - done);
        if (rc <= 0)
            break;
        done += (unsigned)rc;
    }
    return done ? (int)done : rc;
}

/* Copies kept bytes at `offset`: their count, 0 when none are kept there.
 * Taking a run's first bytes drops them. */
int VoHTTPStream::fromSkipped(char *dst, unsigned len, int64_t offset)
{
    for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
        int64_t end = it->offset + (int64_t)(it->bytes.size() - it->head);
        if (offset < it->offset || offset >= end)
            continue;
        int64_t n64 = end - offset < (int64_t)len ? end - offset : (int64_t)len;
        size_t n = (size_t)n64;
        memcpy(dst, it->bytes.data() + it->head + (size_t)(offset - it->offset), n);
        if (offset == it->offset) {
            it->head += n;
            it->offset += (int64_t)n;
            skippedBytes_ -= n;
            if (it->head == it->bytes.size())
                skipped_.erase(it);
        }
        return (int)n;
    }
    return 0;
}

/* Reads the open GET on to `offset` (ahead of getOffset_ by at most
 * VOHTTPSTREAM_GAP_MAX), keeping the bytes passed over; the oldest kept
 * bytes go to stay within the cap. 1 when there, 0 when the file ended
 * first, or a negative code. */
int VoHTTPStream::skipTo(int64_t offset)
{
    size_t want = (size_t)(offset - getOffset_);
    while (!skipped_.empty() && skippedBytes_ + want > VOHTTPSTREAM_GAP_MAX) {
        Skipped &old = skipped_.front();
        skippedBytes_ -= old.bytes.size() - old.head;
        skipped_.pop_front();
    }
    Skipped run;
    run.offset = getOffset_;
    run.head = 0;
    run.bytes.resize(want); /* want <= VOHTTPSTREAM_GAP_MAX */
    size_t got = 0;
    int rc = 1;
    while (got < want) {
        int r = fetch(run.bytes.data() + got, (unsigned)(want - got));
        if (r <= 0) {
            rc = r;
            break;
        }
        got += (size_t)r;
    }
    if (got) {
        run.bytes.resize(got);
        skippedBytes_ += got;
        skipped_.push_back(std::move(run));
    }
    return rc;
}

/* Up to len bytes at getOffset_ into dst, from the open GET or, with none
 * open, from the next window's: their count, 0 at the end of the file, or
 * a negative code (the GET then is gone; the next read asks again). */
int VoHTTPStream::fetch(char *dst, unsigned len)
{
    if (pumping_) {
        int result = 0;
        int n = pump_->take(dst, len, &result);
        if (n > 0) {
            getOffset_ += n;
            return n;
        }
        if (n < 0)
            return n; /* this request was abandoned; the pump goes on */
        /* The pumped body ended: whole (on to the next window), at the end
         * of the file, or broken. */
        pumping_ = false;
        if (result <= 0)
            return result;
    }
    if (!getReq_) {
        /* A window that ended where the file does leaves nothing to ask for. */
        if (size_ >= 0 && getOffset_ >= size_)
            return 0;
        int rc = openWindow(dst, len);
        if (rc <= 0)
            return rc;
        if ((modeFlags_ & VOHTTPSTREAM_MODE_LINEAR) && ++windows_ >= 2) {
            pumpWindow();
            if (pumping_)
                return fetch(dst, len);
        }
    }
    int64_t left = getEnd_ - getOffset_;
    unsigned want = left < (int64_t)len ? (unsigned)left : len;
    int r = recvBody(getReq_, dst, (int)want);
    if (r > 0) {
        getOffset_ += r;
        /* The whole body was read: the connection goes back to the pool,
         * which hands it out for the next window. */
        if (getOffset_ == getEnd_)
            endRequest(getReq_, getConn_);
        return r;
    }
    bool toEnd = getEnd_ == INT64_MAX;
    endRequest(getReq_, getConn_);
    if (r < 0)
        return r;
    if (toEnd)
        return 0;
    brlog(TAGW, BRLOG_WARNING, "GET [" UFMT "] body ended at %lld, before its range's end %lld",
          UARGS(url_.get()), (long long)getOffset_, (long long)getEnd_);
    return BRERR_IO;
}

/* Hands the GET just opened to the pump (made on first use); without a
 * pump the stream reads the GET itself. */
void VoHTTPStream::pumpWindow()
{
    if (!pump_)
        pump_ = VoHTTPPump::start(pool_.get(), url_.get(), VOHTTPSTREAM_PUMP_RING);
    int64_t left = getEnd_ == INT64_MAX ? INT64_MAX : getEnd_ - getOffset_;
    if (!pump_ || pump_->hand(getReq_, getConn_, left) < 0)
        return;
    getReq_ = nullptr;
    getConn_ = nullptr;
    pumping_ = true;
}

/* "bytes START-END/TOTAL" (TOTAL may be "*", then -1): 0, or BRERR_INVAL when
 * the value is not that. */
static int parseContentRange(const char *value, int64_t *start, int64_t *end, int64_t *total)
{
    if (!value || strncasecmp(value, "bytes", 5) != 0)
        return BRERR_INVAL;
    const char *p = value + 5;
    while (*p == ' ' || *p == '\t')
        p++;
    int64_t v[3] = {0, 0, -1};
    for (int i = 0; i < 3; i++) {
        if (i == 2 && *p == '*') {
            p++;
            break;
        }
        if (*p < '0' || *p > '9')
            return BRERR_INVAL;
        int64_t n = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (n > (INT64_MAX - 9) / 10)
                return BRERR_INVAL;
            n = n * 10 + (*p - '0');
        }
        v[i] = n;
        if (i < 2 && *p++ != (i == 0 ? '-' : '/'))
            return BRERR_INVAL;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p || v[1] < v[0] || (v[2] >= 0 && v[1] >= v[2]))
        return BRERR_INVAL;
    *start = v[0];
    *end = v[1];
    *total = v[2];
    return 0;
}

/* A GET for window_ bytes from `from`, its Range set, not yet sent. */
int VoHTTPStream::rangeRequest(int64_t from, BRHTTPRequest **req, BRHTTPConnection **conn)
{
    int64_t last = window_ > 0 && from <= INT64_MAX - (int64_t)window_
                       ? from + (int64_t)window_ - 1
                       : INT64_MAX - 1;
    TRACE(BRLOG_VERBOSE2, "@@@ NEW GET [" UFMT "]", UARGS(url_.get()));
    int rc = newRequest("GET", req, conn, nullptr, true);
    if (rc < 0)
        return rc;
    char range[64];
    snprintf(range, sizeof range, "bytes=%lld-%lld", (long long)from, (long long)last);
    TRACE(BRLOG_VERBOSE2, "@@@     -- Range: %s", range);
    rc = BRHTTPRequest__addRequestHeader(*req, "Range", range);
    if (rc < 0)
        endRequest(*req, *conn);
    return rc;
}

/* Opens a GET for window_ bytes from getOffset_; a linear reader's next
 * window is VOHTTPSTREAM_WINDOW_MAX bytes. 1 when open, 0
 * when the file ends before getOffset_, or a negative code. A server that
 * ignores Range sends the whole file: the bytes before getOffset_ are
 * discarded through `scratch` (len bytes of this call's own buffer). */
int VoHTTPStream::openWindow(char *scratch, unsigned len)
{
    bool linear = (modeFlags_ & VOHTTPSTREAM_MODE_LINEAR) != 0;
    int64_t from = getOffset_;
    BRHTTPRequest *req = nullptr;
    BRHTTPConnection *conn = nullptr;
    int rc = rangeRequest(from, &req, &conn);
    if (rc < 0)
        return rc;
    int status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
    TRACE(BRLOG_VERBOSE2, "@@@     -- Respcode: %d", status);
    if (status == 416) {
        /* Nothing from here: the file ends at or before it. */
        endRequest(req, conn);
        size_ = from;
        return 0;
    }
    if (status == 206) {
        if (stateFlags_ & VOHTTPSTREAM_STATE_NORANGE) {
            TRACE(BRLOG_VERBOSE, "GET [" UFMT "] Supports Range", UARGS(url_.get()));
            stateFlags_ &= ~VOHTTPSTREAM_STATE_NORANGE;
        }
        const char *cr = BRHTTPRequest__getResponseHeader(req, "Content-Range");
        int64_t start = 0, end = 0, total = -1;
        if (parseContentRange(cr, &start, &end, &total) < 0 || start != from) {
            brlog(TAGW, BRLOG_WARNING, "GET [" UFMT "] Content-Range '%s' does not start at %lld",
                  UARGS(url_.get()), cr ? cr : "(none)", (long long)from);
            endRequest(req, conn);
            return BRERR_IO;
        }
        getEnd_ = end + 1;
        size_ = total;
    } else if (status == 200) {
        if (linear)
            TRACE(BRLOG_VERBOSE, "GET [" UFMT "] Preferring Linear -- May support Range",
                  UARGS(url_.get()));
        else {
            brlog(TAGW, BRLOG_WARNING, "GET [" UFMT "] Doesn't support Range", UARGS(url_.get()));
            stateFlags_ |= VOHTTPSTREAM_STATE_NORANGE;
        }
        /* Discard up to the offset through the caller's buffer: a buffer of
         * this call, never one shared with other threads. */
        int64_t at = 0;
        while (at < from) {
            int64_t want = from - at < (int64_t)len ? from - at : (int64_t)len;
            TRACE(BRLOG_VERBOSE, "@@@ %p [" UFMT "] PREAD-DISCARD %u @ %lld/%lld",
                  (void *)this, UARGS(url_.get()), (unsigned)want, (long long)at, (long long)from);
            int r = recvBody(req, scratch, (int)want);
            if (r <= 0) {
                endRequest(req, conn);
                return r;
            }
            at += r;
        }
        getEnd_ = INT64_MAX;
        size_ = -1;
    } else {
        brlog(TAGW, BRLOG_WARNING, "GET [" UFMT "] Returned %d result! %d", UARGS(url_.get()), status,
              status);
        endRequest(req, conn);
        return status < 0 ? status : BRERR_IO;
    }
    getReq_ = req;
    getConn_ = conn;
    if (linear)
        window_ = VOHTTPSTREAM_WINDOW_MAX;
    return 1;
}
