/* The read-ahead pump of the HTTP file stream. See vohttppump.h. */
#include "net/vohttppump.h"

#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/vostream.h"

#define TAG "HTTPST"

namespace {

/* The thread's own reference, handed through brthread__create. */
struct PumpStart {
    std::shared_ptr<VoHTTPPump> pump;
};

} // namespace

std::shared_ptr<VoHTTPPump> VoHTTPPump::start(IVoHTTPConnPool *pool, IVoURL *url, size_t cap)
{
    if (!url || cap == 0)
        return nullptr;
    std::shared_ptr<VoHTTPPump> p(new (std::nothrow) VoHTTPPump());
    if (!p)
        return nullptr;
    p->pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
    p->url_ = VoRef<IVoURL>::retain(url);
    p->ring_.reset(new (std::nothrow) char[cap]);
    p->cap_ = cap;
    if (!p->ring_ || brmutex__new(&p->mu_, "vohttppump") < 0 || brcond__new(&p->data_) < 0 ||
        brcond__new(&p->space_) < 0)
        return nullptr;
    PumpStart *s = new (std::nothrow) PumpStart{p};
    if (!s)
        return nullptr;
    brthread_s *t = nullptr;
    if (brthread__create(&t, main, s, "HTTPPUMP") < 0) {
        delete s;
        return nullptr;
    }
    brthread__detach(t);
    return p;
}

VoHTTPPump::~VoHTTPPump()
{
    /* Only when neither the stream nor the thread holds the pump: any GET
     * was ended by the thread before it let go. */
    if (space_)
        brcond__free(space_);
    if (data_)
        brcond__free(data_);
    if (mu_)
        brmutex__free(mu_);
}

void *VoHTTPPump::main(void *arg)
{
    PumpStart *s = static_cast<PumpStart *>(arg);
    std::shared_ptr<VoHTTPPump> p = std::move(s->pump);
    delete s;
    p->run();
    return nullptr;
}

int VoHTTPPump::hand(BRHTTPRequest *req, BRHTTPConnection *conn, int64_t left)
{
    BrMutexGuard guard(mu_);
    if (busy_ || len_ || quit_)
        return BRERR_BUSY;
    req_ = req;
    conn_ = conn;
    left_ = left;
    head_ = 0;
    result_ = 0;
    busy_ = true;
    brcond__signal(space_);
    return 0;
}

int VoHTTPPump::take(char *dst, unsigned len, int *result)
{
    BrMutexGuard guard(mu_);
    size_t want = len < VOHTTPPUMP_CHUNK ? len : VOHTTPPUMP_CHUNK;
    wantLen_ = want < cap_ ? want : cap_;
    bool waited = false;
    while ((!len_ || (len_ < wantLen_ && !waited)) && busy_) {
        wantData_ = true;
        waited = brcond__timedWait(data_, mu_, VOHTTPPUMP_CHECK_MS) == BRERR_AGAIN && len_;
        if (!len_ && busy_ && brthread__interrupted()) {
            wantData_ = false;
            return BRERR_INTR;
        }
    }
    wantData_ = false;
    size_t n = len_ < len ? len_ : len;
    if (n > cap_ - head_)
        n = cap_ - head_;
    if (n) {
        memcpy(dst, ring_.get() + head_, n);
        head_ = (head_ + n) % cap_;
        len_ -= n;
        /* The thread waits for a whole chunk of room, not for every byte. */
        if (wantSpace_ && cap_ - len_ >= (cap_ < VOHTTPPUMP_CHUNK ? cap_ : VOHTTPPUMP_CHUNK))
            brcond__signal(space_);
    } else {
        *result = result_;
    }
    return (int)n;
}

void VoHTTPPump::quit()
{
    BrMutexGuard guard(mu_);
    quit_ = true;
    len_ = 0;
    brcond__signal(space_);
}

/* One receive of up to len bytes; waits out BRERR_AGAIN as the stream's
 * reads do. */
int VoHTTPPump::receive(char *dst, int len)
{
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    for (;;) {
        int r = BRHTTPRequest__receiveResponseBody(req_, dst, len);
        if (r != BRERR_AGAIN)
            return r;
        if (VoStream__retryWait(&retry) < 0)
            return BRERR_TIMEDOUT;
    }
}

/* Without the mutex: destroying the request may read the rest of a short
 * body so that the connection can be kept. */
void VoHTTPPump::endGet(BRHTTPRequest *req, BRHTTPConnection *conn)
{
    if (req)
        BRHTTPRequest__destroy(req);
    if (!conn)
        return;
    if (pool_) {
        pool_->releaseConnection(url_.get(), conn);
    } else {
        BRHTTPConnection__close(conn);
        BRHTTPConnection__destroy(conn);
    }
}

void VoHTTPPump::run()
{
    BrMutexGuard guard(mu_);
    for (;;) {
        while (!busy_ && !quit_)
            brcond__wait(space_, mu_);
        if (!busy_)
            break;
        int result = 0;
        for (;;) {
            if (quit_) {
                result = BRERR_BADSTATE;
                break;
            }
            if (left_ == 0) {
                result = 1;
                break;
            }
            if (len_ == cap_) {
                wantSpace_ = true;
                brcond__wait(space_, mu_);
                wantSpace_ = false;
                continue;
            }
            size_t tail = (head_ + len_) % cap_;
            size_t room = cap_ - len_;
            if (room > cap_ - tail)
                room = cap_ - tail;
            if (room > VOHTTPPUMP_CHUNK)
                room = VOHTTPPUMP_CHUNK;
            if (left_ != INT64_MAX && (int64_t)room > left_)
                room = (size_t)left_;
            /* The bytes from tail on are the thread's alone until len_ grows. */
            guard.unlock();
            int r = receive(ring_.get() + tail, (int)room);
            guard.lock(mu_);
            if (r > 0) {
                if (!quit_)
                    len_ += (size_t)r;
                if (left_ != INT64_MAX)
                    left_ -= r;
                if (wantData_ && len_ >= wantLen_)
                    brcond__signal(data_);
                continue;
            }
            if (r < 0)
                result = r;
            else if (left_ == INT64_MAX)
                result = 0;
            else {
                brlog(TAG, BRLOG_WARNING, "GET body ended %lld bytes before its range's end",
                      (long long)left_);
                result = BRERR_IO;
            }
            break;
        }
        BRHTTPRequest *req = req_;
        BRHTTPConnection *conn = conn_;
        req_ = nullptr;
        conn_ = nullptr;
        guard.unlock(); /* endGet may read the rest of a body */
        endGet(req, conn);
        guard.lock(mu_);
        result_ = result;
        busy_ = false;
        brcond__signal(data_);
    }
}
