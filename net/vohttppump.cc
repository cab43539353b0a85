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
    if (!p->ring_ || brmutex__new(&p->mu_, BRMUTEX_PLAIN, "vohttppump") < 0 ||
        brcond__new(&p->data_) < 0 || brcond__new(&p->space_) < 0)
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
    taker_ = true; /* the stream hands over inside a read */
    brcond__signal(space_); /* the thread's wait becomes a timed one */
    return 0;
}

/* Under mu_: whether the thread should receive (or end the GET) now. It
 * leaves the receives to the reader while it reads and for
 * VOHTTPPUMP_AWAY_MS after it left, unless the reader waits for the
 * thread's bytes. */
bool VoHTTPPump::threadHasWork() const
{
    if (receiving_)
        return false;
    if (quit_)
        return true;
    if (!busy_)
        return false;
    return left_ == 0 ||
           (len_ < cap_ &&
            (wantData_ || (!taker_ && brtime__getTicks() - leftAt_ >= VOHTTPPUMP_AWAY_MS)));
}

/* Under mu_, by whoever holds the GET's receives (receiving_ clear): the
 * body ended with the receive's answer r (0 or a code), or whole when
 * left_ is 0. The GET is ended without the mutex (destroying the request
 * may read the rest of a short body); receiving_ keeps it from anyone else
 * meanwhile. */
void VoHTTPPump::finish(BrMutexGuard &guard, int r)
{
    int result;
    if (left_ == 0)
        result = 1;
    else if (r < 0)
        result = r;
    else if (left_ == INT64_MAX)
        result = 0;
    else {
        brlog(TAG, BRLOG_WARNING, "GET body ended %lld bytes before its range's end",
              (long long)left_);
        result = BRERR_IO;
    }
    BRHTTPRequest *req = req_;
    BRHTTPConnection *conn = conn_;
    req_ = nullptr;
    conn_ = nullptr;
    receiving_ = true;
    guard.unlock();
    endGet(req, conn);
    guard.lock(mu_);
    receiving_ = false;
    result_ = result;
    busy_ = false;
    wantData_ = false;
    brcond__signal(data_);
}

/* Under mu_, the ring empty and no receive under way: the taker receives
 * into dst itself, waiting for the network in slices of VOHTTPPUMP_CHECK_MS
 * so that an abandoned request stops waiting even without a signal. Like a
 * wait for the thread's bytes it gathers min(len, VOHTTPPUMP_CHUNK) bytes
 * unless a slice passes with some in, and goes on while more are there.
 * No byte within the connection's read time-out ends the GET as a receive
 * that timed out does. The byte count, 0 when the GET ended (its result
 * set), BRERR_INTR. */
int VoHTTPPump::takeOwn(BrMutexGuard &guard, char *dst, unsigned len)
{
    if (left_ == 0) {
        finish(guard, 0);
        return 0;
    }
    BRHTTPRequest *req = req_;
    int ct = -1, rt = -1, wt = -1;
    BRHTTPConnection__getTimeouts(conn_, &ct, &rt, &wt);
    int want = left_ < (int64_t)len ? (int)left_ : (int)len;
    int gather = want < (int)VOHTTPPUMP_CHUNK ? want : (int)VOHTTPPUMP_CHUNK;
    receiving_ = true;
    guard.unlock();
    int ready = 0, r = 1, got = 0;
    const int64_t since = brtime__getTicks();
    while (got < want) {
        ready = BRHTTPRequest__waitBody(req, got >= gather ? 0 : VOHTTPPUMP_CHECK_MS);
        if (ready == 0 && got == 0 && !brthread__interrupted()) {
            /* A stalled peer is the receive's to report (BRERR_TIMEDOUT)
             * once the connection's read time-out passed in slices. */
            if (rt < 0 || brtime__getTicks() - since < rt)
                continue;
            ready = 1;
        }
        if (ready <= 0)
            break;
        r = receive(dst + got, want - got);
        if (r <= 0)
            break;
        got += r;
    }
    guard.lock(mu_);
    receiving_ = false;
    if (left_ != INT64_MAX)
        left_ -= got;
    if (got == 0 && ready <= 0) {
        /* Abandoned before a byte came (the GET goes on), or the wait
         * failed: the GET ends with that failure. */
        if (ready == 0 || ready == BRERR_INTR)
            return BRERR_INTR;
        finish(guard, ready);
        return 0;
    }
    /* The body ended, whole or not: the bytes that came first are
     * answered now, how it ended by the next take. */
    if (r <= 0 || left_ == 0)
        finish(guard, r);
    return got;
}

int VoHTTPPump::take(char *dst, unsigned len, int *result)
{
    BrMutexGuard guard(mu_);
    taker_ = true;
    size_t want = len < VOHTTPPUMP_CHUNK ? len : VOHTTPPUMP_CHUNK;
    for (;;) {
        if (len_) {
            size_t n = len_ < len ? len_ : len;
            if (n > cap_ - head_)
                n = cap_ - head_;
            memcpy(dst, ring_.get() + head_, n);
            head_ = (head_ + n) % cap_;
            len_ -= n;
            /* The thread waits for a whole chunk of room, not every byte. */
            if (wantSpace_ && cap_ - len_ >= (cap_ < VOHTTPPUMP_CHUNK ? cap_ : VOHTTPPUMP_CHUNK)) {
                wantSpace_ = false;
                brcond__signal(space_);
            }
            return (int)n;
        }
        if (!busy_) {
            *result = result_;
            return 0;
        }
        if (!receiving_) {
            int n = takeOwn(guard, dst, len);
            if (n != 0)
                return n;
            continue; /* the GET ended: its result */
        }
        /* The thread is in a receive: wait for its bytes. */
        wantLen_ = want < cap_ ? want : cap_;
        wantData_ = true;
        brcond__timedWait(data_, mu_, VOHTTPPUMP_CHECK_MS);
        wantData_ = false;
        if (!len_ && busy_ && brthread__interrupted())
            return BRERR_INTR;
    }
}

void VoHTTPPump::leave()
{
    BrMutexGuard guard(mu_);
    taker_ = false;
    leftAt_ = brtime__getTicks();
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
    int lookMs = VOHTTPPUMP_AWAY_MS; /* the thread's own */
    for (;;) {
        /* While the reader reads, the thread looks again after a while
         * rather than being woken when it leaves: a wake per read costs
         * more than the read-ahead saves a reader that soon comes back.
         * Looking every VOHTTPPUMP_AWAY_MS at a reader that is always in
         * slows it too (measured: a bulk GET over TLS on loopback about
         * 10 % slower than with looks 32 ms apart), so the looks back off
         * while it is found in. */
        while (!threadHasWork()) {
            if (busy_ && left_ != 0 && len_ < cap_) {
                int wait = VOHTTPPUMP_AWAY_MS;
                if (taker_) {
                    wait = lookMs;
                    lookMs = lookMs * 2 < VOHTTPPUMP_LOOK_MAX_MS ? lookMs * 2 : VOHTTPPUMP_LOOK_MAX_MS;
                } else {
                    lookMs = VOHTTPPUMP_AWAY_MS;
                }
                brcond__timedWait(space_, mu_, wait);
            } else {
                lookMs = VOHTTPPUMP_AWAY_MS;
                wantSpace_ = busy_ && left_ != 0; /* the ring is full */
                brcond__wait(space_, mu_);
                wantSpace_ = false;
            }
        }
        if (quit_) {
            if (busy_)
                finish(guard, BRERR_BADSTATE);
            break;
        }
        if (left_ == 0) {
            finish(guard, 0);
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
        receiving_ = true;
        guard.unlock();
        int r = receive(ring_.get() + tail, (int)room);
        guard.lock(mu_);
        receiving_ = false;
        if (r <= 0) {
            finish(guard, r);
            continue;
        }
        if (!quit_)
            len_ += (size_t)r;
        if (left_ != INT64_MAX)
            left_ -= r;
        /* A waiting taker's want is met: it is woken, and the thread leaves
         * the next receive to it. */
        if (wantData_ && len_ >= wantLen_) {
            wantData_ = false;
            brcond__signal(data_);
        }
    }
}
