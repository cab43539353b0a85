/* The HTTP file stream: its connections and requests, streamed PUT
 * writes, seeking and the factories (reads are in net/vohttpstream_read.cc)
 * over connections of a pool (or direct ones). */
#include "net/vohttpstream.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <utility>

#include "core/brlog.h"
#include "net/vohttpstream_impl.h"

int VoHTTPStream::init(IVoHTTPConnPool *pool, IVoURL *url, unsigned openFlags, unsigned modeFlags,
                       const char *const *headers, IVoHTTPRequestObserver *observer)
{
    if (!url || !url->getHost())
        return BRERR_INVAL;
    pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
    url_ = VoRef<IVoURL>::retain(url);
    observer_ = VoRef<IVoHTTPRequestObserver>::retain(observer);
    openFlags_ = openFlags;
    modeFlags_ = modeFlags;
    for (int i = 0; headers && headers[i]; i += 2)
        headers_.emplace_back(headers[i], headers[i + 1] ? headers[i + 1] : "");
    if (brmutex__new(&mutex_, BRMUTEX_PLAIN, "vohttpstream") < 0) {
        mutex_ = nullptr;
        return BRERR_NOMEM;
    }
    TRACE(BRLOG_VERBOSE3, "@@@@ CREATING HTTP STREAM %p (0x%x) [" UFMT "]", (void *)this,
          modeFlags, UARGS(url_.get()));
    return 0;
}

VoHTTPStream::~VoHTTPStream()
{
    if (mutex_)
        close();
    TRACE(BRLOG_VERBOSE3, "@@@@ FREEING HTTP STREAM %p", (void *)this);
    if (mutex_)
        brmutex__free(mutex_);
}

int VoHTTPStream::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                      VoIfc<VOTYPE_IID_IVOSEEKABLESTREAM, IVoSeekableStream>>(this, iid, out);
}

/* ---- connections and requests ---- */

int VoHTTPStream::takeConn(BRHTTPConnection **out)
{
    if (pool_)
        return pool_->getConnection(url_.get(), out);
    return BRHTTPConnection__new(out, url_->getScheme(), url_->getHost(), url_->getPort(), 0,
                                 VOHTTPCONNPOOL_DEFAULT_TIMEOUT, VOHTTPCONNPOOL_DEFAULT_TIMEOUT,
                                 VOHTTPCONNPOOL_DEFAULT_TIMEOUT);
}

void VoHTTPStream::giveConn(BRHTTPConnection *c)
{
    if (!c)
        return;
    if (pool_) {
        pool_->releaseConnection(url_.get(), c);
    } else {
        BRHTTPConnection__close(c);
        BRHTTPConnection__destroy(c);
    }
}

/* Destroys the request (the keep-alive rules decide about its connection)
 * and gives the connection back. */
void VoHTTPStream::endRequest(BRHTTPRequest *&req, BRHTTPConnection *&conn)
{
    if (req)
        BRHTTPRequest__destroy(req);
    req = nullptr;
    giveConn(conn);
    conn = nullptr;
}

/* A new request on a new or pooled connection, the observer called and the
 * stream's headers added. *hasLength tells whether one of them was exactly
 * "Content-Length"; withLength false leaves such a header out. */
int VoHTTPStream::newRequest(const char *method, BRHTTPRequest **req, BRHTTPConnection **conn,
                             bool *hasLength, bool withLength)
{
    BRHTTPConnection *c = nullptr;
    BRHTTPRequest *r = nullptr;
    int rc = takeConn(&c);
    if (rc < 0)
        return rc;
    rc = BRHTTPConnection__newRequest(c, &r, method, pathOf(url_.get()), "HTTP/1.1");
    if (rc < 0) {
        giveConn(c);
        return rc;
    }
    if (observer_)
        observer_->onRequest(c, r, method, pathOf(url_.get()), "HTTP/1.1");
    if (hasLength)
        *hasLength = false;
    for (auto &h : headers_) {
        if (h.first == "Content-Length") {
            if (hasLength)
                *hasLength = true;
            if (!withLength)
                continue;
        }
        rc = BRHTTPRequest__addRequestHeader(r, h.first.c_str(), h.second.c_str());
        if (rc < 0) {
            endRequest(r, c);
            return rc;
        }
    }
    *req = r;
    *conn = c;
    return 0;
}

/* Fills up to len bytes; BRERR_AGAIN is waited out (giving up with
 * BRERR_TIMEDOUT after a long stall); another error ends the loop with the
 * bytes read so far, or the error when there are none. */
int VoHTTPStream::recvBody(BRHTTPRequest *req, void *buf, int len)
{
    int got = 0;
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    while (got < len) {
        int r = BRHTTPRequest__receiveResponseBody(req, (char *)buf + got, len - got);
        brlog(TAG, BRLOG_DEBUG2, "@@@     -- RECV RESPONSE BODY %d @ %d", r, got);
        if (r == 0)
            break;
        if (r == BRERR_AGAIN) {
            if (VoStream__retryWait(&retry) < 0)
                return got ? got : BRERR_TIMEDOUT;
            continue;
        }
        if (r < 0)
            return got ? got : r;
        VoStream__retryReset(&retry);
        got += r;
    }
    return got;
}

int VoHTTPStream::sendBody(BRHTTPRequest *req, const void *data, int len)
{
    int put = 0;
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    while (put < len) {
        int r = BRHTTPRequest__writeRequestBody(req, (const char *)data + put, len - put);
        brlog(TAG, BRLOG_DEBUG2, "@@@     -- SEND RESPONSE BODY %d @ %d", r, put);
        if (r == BRERR_AGAIN) {
            if (VoStream__retryWait(&retry) < 0)
                return put ? put : BRERR_TIMEDOUT;
            continue;
        }
        if (r < 0)
            return put ? put : r;
        if (r == 0)
            return put ? put : BRERR_IO;
        VoStream__retryReset(&retry);
        put += r;
    }
    return put;
}

/* ---- writing ---- */

/* Under the mutex: the server's answer to the open PUT. */
int VoHTTPStream::finishPut()
{
    if (holding_) {
        int rc = sendHeld();
        if (rc < 0)
            return rc;
    }
    if (!putReq_)
        return 0;
    TRACE(BRLOG_VERBOSE2, "@@@ SYNC %p [" UFMT "]", (void *)this, UARGS(url_.get()));
    int status = BRHTTPRequest__receiveResponseHeader(putReq_, nullptr, 0, nullptr, 0);
    TRACE(BRLOG_VERBOSE2, "@@@ PUT [" UFMT "] Respcode: %d", UARGS(url_.get()), status);
    int rc = 0;
    if (status < 0) {
        brlog(TAGW, BRLOG_WARNING, "PUT [" UFMT "] Failed: %d!", UARGS(url_.get()), status);
        rc = status;
    } else if (status >= 400) {
        brlog(TAGW, BRLOG_WARNING, "PUT [" UFMT "] Returned %d result!", UARGS(url_.get()), status);
        /* 507 Insufficient Storage: the contents did not fit the account. */
        rc = status == 507 ? BRERR_NOSPACE : BRERR_IO;
    }
    endRequest(putReq_, putConn_);
    putBytes_ = 0;
    return rc;
}

static void retryPause(int64_t *wait);

static bool retryableCode(int rc)
{
    return rc == BRERR_CONNABORTED || rc == BRERR_CONNRESET || rc == BRERR_TIMEDOUT ||
           rc == BRERR_NOCONN;
}

int VoHTTPStream::pwrite(const void *data, unsigned len, int64_t offset)
{
    if ((!data && len) || offset < 0 || len > INT32_MAX)
        return BRERR_INVAL;
    int64_t wait = VOHTTPSTREAM_RETRY_BASE_MS;
    for (int attempt = 0;; attempt++) {
        bool retryable = false;
        int rc = pwriteOnce(data, len, offset, &retryable);
        if (rc >= 0 || !(getModeFlags() & VOHTTPSTREAM_MODE_RETRY) || !retryable ||
            !retryableCode(rc) || attempt >= VOHTTPSTREAM_RETRIES)
            return rc;
        brlog(TAG, BRLOG_INFO, "@@@ Retry [%d/%d] pwrite in %lldms: %d %s", attempt + 1,
              VOHTTPSTREAM_RETRIES, (long long)wait, rc, brstrerror(rc));
        retryPause(&wait);
    }
}

/* Sleeps in slices against the tick clock, so the wait follows
 * brtime__getTicks (and a test's fake clock); the next wait is twice it. */
static void retryPause(int64_t *wait)
{
    int64_t until = brtime__getTicks() + *wait;
    for (int64_t now = brtime__getTicks(); now < until; now = brtime__getTicks())
        brtime__sleep(until - now < 50 ? (int)(until - now) : 50);
    *wait *= 2;
}

/* The held first bytes of a PUT that ends within VOHTTPSTREAM_SMALL_PUT_MAX:
 * one request whose body follows its head at once, its answer read here.
 * Whole in memory, the body can be sent again after a failure in transport
 * (with VOHTTPSTREAM_MODE_RETRY), as a first write could. */
int VoHTTPStream::sendHeld()
{
    std::string body;
    body.swap(held_);
    holding_ = false;
    int64_t wait = VOHTTPSTREAM_RETRY_BASE_MS;
    for (int attempt = 0;; attempt++) {
        bool retryable = false;
        int rc = openPut(body.data(), (unsigned)body.size(), heldOffset_, &retryable, false);
        if (rc >= 0 && rc < (int)body.size()) {
            /* Never a PUT of part of the body: it would be stored short. */
            endRequest(putReq_, putConn_);
            rc = BRERR_IO;
        }
        if (rc >= 0)
            rc = finishPut();
        else if (!retryable)
            return rc;
        if (rc >= 0 || !(modeFlags_ & VOHTTPSTREAM_MODE_RETRY) || !retryableCode(rc) ||
            attempt >= VOHTTPSTREAM_RETRIES)
            return rc;
        brlog(TAG, BRLOG_INFO, "@@@ Retry [%d/%d] PUT in %lldms: %d %s", attempt + 1,
              VOHTTPSTREAM_RETRIES, (long long)wait, rc, brstrerror(rc));
        retryPause(&wait);
    }
}

/* Starts a PUT at offset with the first bytes: the bytes sent (the PUT then
 * stays open), or the failure, *retryable telling whether the write may
 * start over. waitContinue: the body waits for "100 Continue" (a refusal in
 * its place marks the stream VOHTTPSTREAM_STATE_PUTREFUSED and answers
 * BRERR_UNSUPPORTED); else it follows the head at once and a refusal is the
 * PUT's final answer. */
int VoHTTPStream::openPut(const void *data, unsigned len, int64_t offset, bool *retryable,
                          bool waitContinue)
{
    BRHTTPRequest *req = nullptr;
    BRHTTPConnection *conn = nullptr;
    bool hasLength = false;
    char range[64];
    int rc;
    *retryable = true;
    for (;;) {
        TRACE(BRLOG_VERBOSE2, "@@@ NEW PUT [" UFMT "]", UARGS(url_.get()));
        bool truncating = (openFlags_ & VOHTTPSTREAM_OPEN_TRUNC) && offset > 0;
        rc = newRequest("PUT", &req, &conn, &hasLength, !truncating);
        if (rc < 0)
            return rc;
        if (openFlags_ & VOHTTPSTREAM_OPEN_TRUNC) {
            openFlags_ &= ~VOHTTPSTREAM_OPEN_TRUNC;
            if (truncating) {
                /* An empty PUT without Range replaces the whole file; the
                 * data then goes in by a ranged PUT. */
                TRACE(BRLOG_VERBOSE2, "@@@     -- TRUNCATING NOW");
                rc = BRHTTPRequest__addRequestHeader(req, "Content-Length", "0");
                if (rc < 0) {
                    endRequest(req, conn);
                    return rc;
                }
                putReq_ = req;
                putConn_ = conn;
                req = nullptr;
                conn = nullptr;
                rc = finishPut();
                if (rc < 0)
                    return rc;
                continue;
            }
            break;
        }
        snprintf(range, sizeof range, "bytes=%lld-", (long long)offset);
        TRACE(BRLOG_VERBOSE2, "@@@     -- Range: %s", range);
        rc = BRHTTPRequest__addRequestHeader(req, "Range", range);
        break;
    }
    if (rc >= 0)
        rc = BRHTTPRequest__addRequestHeader(req, "Expect", "100-Continue");
    if (rc >= 0 && !hasLength)
        rc = BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
    if (rc < 0) {
        endRequest(req, conn);
        return rc;
    }
    rc = waitContinue ? BRHTTPRequest__receive100ResponseHeader(req) : 100;
    TRACE(BRLOG_VERBOSE2, "@@@     -- 100 Respcode: %d%s", rc, waitContinue ? "" : " (not waited for)");
    if (rc == 100) {
        rc = sendBody(req, data, (int)len);
        if (rc < 0) {
            endRequest(req, conn);
            return rc;
        }
        putReq_ = req;
        putConn_ = conn;
        putOffset_ = offset + rc;
        putBytes_ = rc;
        return rc;
    }
    if (rc >= 0) {
        brlog(TAGW, BRLOG_WARNING, "PUT [" UFMT "] Returned %d result!", UARGS(url_.get()), rc);
        stateFlags_ |= VOHTTPSTREAM_STATE_PUTREFUSED;
        rc = BRERR_UNSUPPORTED;
        *retryable = false;
    }
    endRequest(req, conn);
    return rc;
}

bool VoHTTPStream::declaresLength() const
{
    for (auto &h : headers_)
        if (h.first == "Content-Length")
            return true;
    return false;
}

int VoHTTPStream::pwriteOnce(const void *data, unsigned len, int64_t offset, bool *retryable)
{
    BrMutexGuard guard(mutex_);
    TRACE(BRLOG_VERBOSE3, "@@@ [" UFMT "] PWRITE %u @ %lld", UARGS(url_.get()), len,
          (long long)offset);
    /* What reads fetched or kept may predate this write. */
    dropReads();
    int rc = 0;
    if (stateFlags_ & VOHTTPSTREAM_STATE_PUTREFUSED) {
        rc = BRERR_HTTPREFUSE2;
        goto out;
    }
    if ((stateFlags_ & VOHTTPSTREAM_STATE_PUTONLY) && offset != putOffset_) {
        rc = BRERR_HTTPREFUSE1;
        goto out;
    }
    if (holding_) {
        int64_t end = heldOffset_ + (int64_t)held_.size();
        if (offset == end && held_.size() + len <= VOHTTPSTREAM_SMALL_PUT_MAX) {
            held_.append(static_cast<const char *>(data), len);
            rc = (int)len;
            goto out;
        }
        if (offset != end) {
            /* A write elsewhere: the held PUT goes first, whole. */
            rc = finishPut();
            if (rc < 0)
                goto out;
        } else {
            /* The PUT grows past what is held: it starts as any PUT does,
             * the held bytes first, and this write goes on in it. */
            rc = openPut(held_.data(), (unsigned)held_.size(), heldOffset_, retryable, true);
            if (rc >= 0 && rc < (int)held_.size()) {
                endRequest(putReq_, putConn_);
                rc = BRERR_IO;
                *retryable = false;
            }
            if (rc < 0) {
                /* Written bytes that cannot go any more: reported again by
                 * the next sync, unless this write starts over. */
                if (!*retryable || !retryableCode(rc)) {
                    holding_ = false;
                    std::string().swap(held_);
                    putError_ = rc;
                }
                goto out;
            }
            holding_ = false;
            std::string().swap(held_);
        }
    }
    if (putReq_ && offset == putOffset_) {
        rc = sendBody(putReq_, data, (int)len);
        if (rc >= 0) {
            putOffset_ += rc;
            putBytes_ += rc;
            goto out;
        }
        if (rc == BRERR_TIMEDOUT)
            goto out; /* nothing went out; the PUT stays open */
        /* The PUT broke: what earlier writes sent through it is lost unless
         * there was nothing; then this write may start over. */
        *retryable = putBytes_ == 0;
        if (!*retryable) {
            brlog(TAGW, BRLOG_WARNING, "PUT [" UFMT "] broke after %lld bytes: %d", UARGS(url_.get()),
                  (long long)putBytes_, rc);
            putError_ = rc;
        }
        finishPut();
        goto out;
    }
    if (putReq_) {
        TRACE(BRLOG_VERBOSE, "@@@ [" UFMT "] PWRITE %u @ %lld != %lld", UARGS(url_.get()), len,
              (long long)offset, (long long)putOffset_);
        rc = finishPut();
        if (rc < 0)
            goto out;
    }
    if (stateFlags_ & VOHTTPSTREAM_STATE_NORANGE) {
        rc = BRERR_UNSUPPORTED;
        brlog(TAGW, BRLOG_WARNING, "@@@ [" UFMT "] PWRITE %u @ %lld : %d ((( LINEAR MODE UNSUPPORTED )))",
              UARGS(url_.get()), len, (long long)offset, rc);
        goto out;
    }
    *retryable = true;
    if ((modeFlags_ & VOHTTPSTREAM_MODE_SMALLPUT) && len <= VOHTTPSTREAM_SMALL_PUT_MAX &&
        !declaresLength() && !((openFlags_ & VOHTTPSTREAM_OPEN_TRUNC) && offset > 0)) {
        held_.assign(static_cast<const char *>(data), len);
        heldOffset_ = offset;
        holding_ = true;
        rc = (int)len;
        goto out;
    }
    rc = openPut(data, len, offset, retryable, true);
out:
    brlog(TAG, rc < 0 ? BRLOG_WARNING : BRLOG_VERBOSE3, "@@@ [" UFMT "] PWRITE %u @ %lld : %d",
          UARGS(url_.get()), len, (long long)offset, rc);
    return rc;
}

/* ---- the rest of the stream ---- */

int VoHTTPStream::sync()
{
    BrMutexGuard guard(mutex_);
    int rc = finishPut();
    if (putError_ < 0) {
        if (rc >= 0)
            rc = putError_;
        putError_ = 0;
    }
    return rc;
}

int VoHTTPStream::close()
{
    TRACE(BRLOG_VERBOSE3, "@@@@ CLOSING HTTP STREAM %p", (void *)this);
    int rc = sync();
    BrMutexGuard guard(mutex_);
    dropReads();
    return rc;
}

int VoHTTPStream::read(void *buf, unsigned len)
{
    int r = pread(buf, len, position_);
    if (r > 0)
        position_ += r;
    return r;
}

int VoHTTPStream::write(const void *buf, unsigned len)
{
    int r = pwrite(buf, len, position_);
    if (r > 0)
        position_ += r;
    return r;
}

int64_t VoHTTPStream::seek(int64_t offset, int whence)
{
    int64_t pos;
    if (whence == VOSTREAM_SEEK_SET) {
        pos = offset;
    } else if (whence == VOSTREAM_SEEK_CUR) {
        if (__builtin_add_overflow(position_, offset, &pos))
            return BRERR_RANGE;
    } else if (whence == VOSTREAM_SEEK_END) {
        brlog(TAGW, BRLOG_ERROR, "Can't seek from the end!");
        return BRERR_UNSUPPORTED;
    } else {
        return BRERR_INVAL;
    }
    position_ = pos < 0 ? 0 : pos;
    return position_;
}

int64_t VoHTTPStream::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(this, dst, length);
}

unsigned VoHTTPStream::getModeFlags() { return __atomic_load_n(&modeFlags_, __ATOMIC_RELAXED); }

int VoHTTPStream::setModeFlags(unsigned flags)
{
    BrMutexGuard guard(mutex_);
    __atomic_store_n(&modeFlags_, flags, __ATOMIC_RELAXED);
    return 0;
}

unsigned VoHTTPStream::stateFlags()
{
    BrMutexGuard guard(mutex_);
    return stateFlags_;
}

/* ---- factories ---- */

static int makeStream(IVoHTTPStream **out, IVoHTTPConnPool *pool, IVoURL *url,
                       unsigned openFlags, unsigned modeFlags, const char *const *headers,
                       IVoHTTPRequestObserver *observer)
{
    if (!out || !url || !url->getHost())
        return BRERR_INVAL;
    VoHTTPStream *s = nullptr;
    int rc = vo__make(&s, pool, url, openFlags, modeFlags, headers, observer);
    if (rc < 0)
        return rc;
    *out = s;
    return 0;
}

int VoHTTPStream__new(IVoHTTPStream **out, IVoHTTPConnPool *pool, IVoURL *url,
                      unsigned openFlags, unsigned modeFlags, const char *const *headers)
{
    return makeStream(out, pool, url, openFlags, modeFlags, headers, nullptr);
}

int VoHTTPStream__newFromText(IVoHTTPStream **out, IVoHTTPConnPool *pool, const char *text,
                              unsigned openFlags, unsigned modeFlags,
                              const char *const *headers)
{
    VoRef<IVoURL> url;
    int rc = VoURL__new(url.out(), text);
    if (rc < 0)
        return rc;
    return makeStream(out, pool, url.get(), openFlags, modeFlags, headers, nullptr);
}

int VoHTTPStream__newWithObserver(IVoHTTPStream **out, IVoHTTPConnPool *pool, IVoURL *url,
                                  unsigned openFlags, unsigned modeFlags,
                                  IVoHTTPRequestObserver *observer)
{
    return makeStream(out, pool, url, openFlags, modeFlags, nullptr, observer);
}
