/* A connection's reads and writes: its buffer filled from the socket or
 * the transport, whole lines from it, writes that go out whole within the
 * write time limit, and the access log line of each exchange. */
#include "net/vohttpserver_impl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>

#include "core/brstr.h"

namespace vohttpserver {

/* ---- client: low-level I/O ---------------------------------------------- */

int Client::recvRaw(void *buf, int len)
{
    if (transport_)
        return transport_->read(buf, (unsigned)len);
    if (sock_ == BRSOCKET_INVALID)
        return BRERR_IO;
    if (readTo_ < 0) {
        int r = brsocket_recv(sock_, buf, len, 0);
        if (r == BRERR_INTR || r == BRERR_TIMEDOUT || r == BRERR_AGAIN) {
            brsocket_pollfd p = {sock_, BRSOCKET_POLLIN, 0};
            do {
                r = brsocket_poll(&p, 1, -1);
            } while (r == BRERR_INTR);
            r = brsocket_recv(sock_, buf, len, 0);
        }
        return r;
    }
    brsocket_pollfd p = {sock_, BRSOCKET_POLLIN, 0};
    int r;
    do {
        r = brsocket_poll(&p, 1, readTo_);
    } while (r == BRERR_INTR);
    if (r == 0) {
        brlog(TAG, BRLOG_WARNING, "LOWREAD_NF: Timeout waiting for data on connection...\n");
        return BRERR_TIMEDOUT;
    }
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "LOWREAD_NF: brsocket_poll failed: %d!\n", r);
        return r;
    }
    brlog(TAG, BRLOG_DEBUG, "LOWREAD_NF: Socket readable...\n");
    r = brsocket_recv(sock_, buf, len, 0);
    if (r < 0)
        brlog(TAG, BRLOG_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%d)\n", len, r, r);
    return r;
}

int Client::lowread(void *buf, int len)
{
    if (len <= 0)
        return 0;
    if (fragLen_ > 0) {
        int n = fragLen_ < len ? fragLen_ : len;
        memcpy(buf, frag_, (size_t)n);
        frag_ += n;
        fragLen_ -= n;
        brlog(TAG, BRLOG_VERBOSE3, "LOWREAD: Consumed fragment %d bytes\n", n);
        return n;
    }
    return recvRaw(buf, len);
}

/* More bytes behind the unread ones: BRERR_IO at the end of data or when the
 * buffer is full (a chunk line longer than the buffer). */
int Client::fill()
{
    if (!buf_)
        return BRERR_IO;
    if (fragLen_ > 0 && frag_ != buf_)
        memmove(buf_, frag_, (size_t)fragLen_);
    frag_ = buf_;
    int room = bufSize_ - fragLen_;
    brlog(TAG, BRLOG_VERBOSE4, "  -- Attempting to fill fragment [%p %u %p %u]\n", (void *)buf_,
          (unsigned)bufSize_, (void *)frag_, (unsigned)fragLen_);
    if (room <= 0)
        return BRERR_IO;
    int r = recvRaw(buf_ + fragLen_, room);
    brlog(TAG, BRLOG_VERBOSE4, "  -- Fill fragment result        [%p %u %p %u %d]\n",
          (void *)buf_, (unsigned)bufSize_, (void *)frag_, (unsigned)fragLen_, r);
    if (r <= 0)
        return r == 0 ? BRERR_IO : r;
    fragLen_ += r;
    return r;
}

/* Fills until the unread bytes start with a whole line (lineAt). The
 * read's error, or BRERR_IO when the buffer fills first. */
int Client::nextLine(int *eol, int *endLen)
{
    while (!lineAt(frag_, fragLen_, eol, endLen)) {
        int r = fill();
        if (r < 0)
            return r;
    }
    return 0;
}

int Client::ensure(int count)
{
    while (fragLen_ < count) {
        int r = fill();
        if (r < 0)
            return r;
    }
    return 0;
}

/* Moves the vectors past `sent` bytes that went out. */
static void skipSent(struct iovec *v, int count, int sent)
{
    for (int i = 0; i < count && sent > 0; i++) {
        int take = sent < (int)v[i].iov_len ? sent : (int)v[i].iov_len;
        v[i].iov_base = (char *)v[i].iov_base + take;
        v[i].iov_len -= (size_t)take;
        sent -= take;
    }
}

/* Whether an answer the peer has no room for may be kept (owed_) instead
 * of waited for: the TCP server parks such a connection
 * (IVoTCPServer::holdsOutput) and this thread serves it, on its own
 * non-blocking socket. */
bool Client::mayOwe() const
{
    return holds_ && !released_ && !transport_ && sock_ != BRSOCKET_INVALID &&
           (sock_->flags & BRSOCKET_F_NONBLOCK) != 0;
}

/* Writes everything or fails. A connection that may owe sends what the
 * socket takes at once and keeps the rest (up to VOHTTPSERVER_OWED_MAX,
 * behind what it kept before), so no worker waits for a peer that does
 * not read; otherwise, and for more than that, it waits within the write
 * time limit (sendWait). */
int Client::sendAll(const struct iovec *vec, int count)
{
    struct iovec v[4];
    if (count > 4)
        return BRERR_INVAL;
    int total = 0;
    for (int i = 0; i < count; i++) {
        v[i] = vec[i];
        total += (int)vec[i].iov_len;
    }
    if (total == 0)
        return 0;
    if (transport_) {
        int done = 0;
        while (done < total) {
            int r = VoStream__writev(transport_.get(), v, count);
            if (r <= 0)
                return r < 0 ? r : BRERR_IO;
            done += r;
            skipSent(v, count, r);
        }
        return total;
    }
    if (sock_ == BRSOCKET_INVALID) {
        brlog(TAG, BRLOG_WARNING, "LOWWRITE: called on released socket!\n");
        return BRERR_IO;
    }
    if (!mayOwe())
        return sendWait(v, count, total);
    int left = total;
    if (owed_.empty()) {
        brsocket_vec bv[4];
        int n = 0;
        for (int i = 0; i < count; i++)
            if (v[i].iov_len > 0)
                bv[n++] = {v[i].iov_base, v[i].iov_len};
        int r = n == 1 ? brsocket_send(sock_, bv[0].ptr, (int)bv[0].len, 0)
                       : brsocket_writev(sock_, bv, n);
        if (r < 0 && r != BRERR_AGAIN && r != BRERR_TIMEDOUT)
            return r;
        if (r > 0) {
            skipSent(v, count, r);
            left -= r;
        }
        if (left == 0)
            return total;
    }
    if (owed_.size() + (size_t)left > VOHTTPSERVER_OWED_MAX) {
        /* Too much to keep: what waits goes first, then the rest, each
         * within the write time limit. */
        int r = sendOwed();
        if (r < 0)
            return r;
        r = sendWait(v, count, left);
        return r < 0 ? r : total;
    }
    for (int i = 0; i < count; i++)
        owed_.append((const char *)v[i].iov_base, v[i].iov_len);
    if (!refusing_)
        owedServed_ = true;
    return total;
}

/* What owed_ holds, waited for within the write time limit: 0 or the
 * write's failure. */
int Client::sendOwed()
{
    if (owed_.empty())
        return 0;
    struct iovec v = {&owed_[0], owed_.size()};
    int r = sendWait(&v, 1, (int)owed_.size());
    owed_.clear();
    owedServed_ = false;
    return r < 0 ? r : 0;
}

int Client::flushOutput()
{
    while (!owed_.empty()) {
        int r = brsocket_send(sock_, owed_.data(), (int)owed_.size(), 0);
        if (r == BRERR_AGAIN || r == BRERR_TIMEDOUT || r == 0)
            return owedServed_ ? VOTCP_OWED : VOTCP_OWED_REFUSED;
        if (r < 0)
            return r;
        owed_.erase(0, (size_t)r);
    }
    owedServed_ = false;
    return VOTCP_SENT;
}

/* Writes `total` bytes of v or fails: with a write time-out, each send
 * waits for writability and would-block results are retried until the
 * time-out. v is moved past what went out. */
int Client::sendWait(struct iovec *v, int count, int total)
{
    int64_t began = brtime__getTicks();
    int done = 0;
    int tries = 0;
    /* A non-blocking socket is tried first: a send buffer with room (the
     * usual case) needs no poll. */
    bool tryFirst = (sock_->flags & BRSOCKET_F_NONBLOCK) != 0;
    while (done < total) {
        bool tried = tryFirst;
        tryFirst = false;
        if (writeTo_ >= 0 && !tried) {
            brsocket_pollfd p = {sock_, BRSOCKET_POLLOUT, 0};
            int64_t left = writeTo_ - (brtime__getTicks() - began);
            int r;
            do {
                r = brsocket_poll(&p, 1, left > 0 ? (int)left : 0);
            } while (r == BRERR_INTR);
            if (r == 0) {
                brlog(TAG, BRLOG_WARNING, "LOWWRITE: Timeout waiting to write on connection: %d\n",
                      writeTo_);
                return BRERR_TIMEDOUT;
            }
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING, "LOWWRITE: brsocket_poll failed: %d!\n", r);
                return r;
            }
            brlog(TAG, BRLOG_DEBUG, "LOWWRITE: Socket writable...\n");
        }
        brsocket_vec bv[4];
        int n = 0;
        for (int i = 0; i < count; i++)
            if (v[i].iov_len > 0)
                bv[n++] = {v[i].iov_base, v[i].iov_len};
        int r = n == 1 ? brsocket_send(sock_, bv[0].ptr, (int)bv[0].len, 0)
                       : brsocket_writev(sock_, bv, n);
        if ((r == BRERR_AGAIN || r == BRERR_TIMEDOUT) && tried && writeTo_ >= 0)
            continue; /* full: wait for room like any other send */
        if (r == BRERR_AGAIN || r == BRERR_TIMEDOUT) {
            int64_t spent = brtime__getTicks() - began;
            if (writeTo_ >= 0 && spent >= writeTo_) {
                brlog(TAG, BRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", total, tries,
                      r, r);
                return r;
            }
            brlog(TAG, BRLOG_DEBUG, "LOWWRITE: send(%d) x %d timeout: %d (%d)\n", total, tries,
                  writeTo_, r);
            int wait = tries ^ 40;
            if (writeTo_ >= 0 && wait > writeTo_ - spent)
                wait = (int)(writeTo_ - spent);
            brtime__sleep(wait);
            tries++;
            continue;
        }
        if (r < 0) {
            brlog(TAG, BRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", total, tries, r,
                  r);
            return r;
        }
        if (tries > 1)
            brlog(TAG, BRLOG_VERBOSE2, "LOWWRITE: send(%d) x %d succeeded: %d\n", total, tries, r);
        done += r;
        skipSent(v, count, r);
    }
    return total;
}

int Client::lowwrite(const void *buf, int len)
{
    struct iovec v = {const_cast<void *>(buf), (size_t)len};
    return sendAll(&v, 1);
}

int Client::lowwritev(const struct iovec *vec, int count) { return sendAll(vec, count); }

void Client::accessLog(int code, int64_t declared, int64_t startTicks)
{
    if (flags_ & 1)
        return;
    /* The referer is a URL of ours, which may hold the very secret the
     * path does. */
    char masked[512], pathShown[512], ref[512], ua[512];
    VoHTTPServer__maskPath(path_, masked, sizeof masked);
    brstr__escapeDisplay(pathShown, sizeof pathShown, (const uint8_t *)masked,
                         (int)strlen(masked), 0);
    VoHTTPServer__maskPath(header("referer"), ref, sizeof ref);
    VoHTTPServer__maskPath(header("user-agent"), ua, sizeof ua);
    brlog(TAG, server_->accessLevel(), "%lld \"%s\" %s \"%s\" %d %lld \"\" \"%s\" \"%s\"\n",
          (long long)(brtime__getTicks() - startTicks), peerText_, VoHTTPMethod__name(method_),
          pathShown, code, (long long)declared, ref, ua);
}
} // namespace vohttpserver
