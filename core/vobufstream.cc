#include "core/vobufstream.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/brlog.h"

int VoBufStream::init(IVoStream *child, int size, char *buffer)
{
    capacity_ = size > 0 ? size : VOBUFSTREAM_DEFAULT_SIZE;
    child_ = VoRef<IVoStream>::retain(child);
    if (!child_)
        flags_ |= AT_END;
    if (buffer) {
        data_ = buffer;
        return 0;
    }
    data_ = (char *)malloc((size_t)capacity_);
    if (!data_)
        return BRERR_NOMEM;
    flags_ |= OWNED;
    return 0;
}

VoBufStream::~VoBufStream()
{
    if (flags_ & OWNED)
        free(data_);
}

int VoBufStream::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
}

/* Moves the unread bytes to the front and reads the child into the free space.
 * Outside line mode one successful read is enough. In line mode the reads go on
 * until a LF has arrived, the buffer is full or the child ends, and
 * BRERR_AGAIN/BRERR_TIMEDOUT are waited out: a line reader has nothing to hand
 * back meanwhile. 0, or the child's error. */
int VoBufStream::refill()
{
    bool line_mode = (flags_ & LINE_MODE) != 0;
    bool seen_lf = false;
    vostream_retry_s wait = VOSTREAM_RETRY_INIT;
    if (position_ >= length_) {
        length_ = position_ = 0;
    } else {
        length_ -= position_;
        memmove(data_, data_ + position_, (size_t)length_);
        position_ = 0;
        if (line_mode)
            seen_lf = memchr(data_, '\n', (size_t)length_) != nullptr;
    }
    for (;;) {
        if ((flags_ & AT_END) || !child_ || length_ >= capacity_)
            return 0;
        int n = child_->read(data_ + length_, (unsigned)(capacity_ - length_));
        if (n == 0) {
            flags_ |= AT_END;
            return 0;
        }
        if (n > 0) {
            if (n > capacity_ - length_)
                return BRERR_RANGE; /* a child that claims more than it was offered */
            char *fresh = data_ + length_;
            length_ += n;
            if (line_mode && !seen_lf) {
                if (memchr(fresh, '\n', (size_t)n))
                    seen_lf = true;
                else
                    continue;
            }
            return 0;
        }
        if (line_mode && !seen_lf && VoStream__wouldBlock(n)) {
            /* Waited with a growing pause rather than spun on: a child
             * program may stay silent for long. There is no limit, so the
             * stall answer of the wait only restarts its pauses. */
            if (VoStream__retryWait(&wait) != 0)
                VoStream__retryReset(&wait);
            continue;
        }
        return n;
    }
}

int VoBufStream::read(void *buf, unsigned len)
{
    if (!data_)
        return BRERR_NOMEM;
    if (position_ >= length_) {
        int rc = refill();
        if (rc < 0)
            return rc;
    }
    unsigned avail = (unsigned)(length_ - position_);
    unsigned n = len < avail ? len : avail;
    if (n) {
        memcpy(buf, data_ + position_, n);
        position_ += (int)n;
    }
    return (int)n;
}

int VoBufStream::readLine(char *buf, unsigned len)
{
    if (!data_)
        return BRERR_NOMEM;
    if (!buf || len == 0)
        return BRERR_INVAL;
    int rc = 0;
    if (position_ >= length_) {
        flags_ |= LINE_MODE;
        rc = refill();
        flags_ &= ~LINE_MODE;
        if (rc < 0)
            return rc;
    }
    /* `scanned` counts unread bytes already searched, so a refill (which
     * moves them to the front) does not rescan them. */
    int scanned = 0;
    int line = -1;
    for (;;) {
        int unread = length_ - position_;
        const char *lf = (const char *)memchr(data_ + position_ + scanned, '\n',
                                              (size_t)(unread - scanned));
        if (lf) {
            line = (int)(lf - (data_ + position_)) + 1;
            break;
        }
        scanned = unread;
        if ((flags_ & AT_END) || unread >= capacity_)
            break;
        flags_ |= LINE_MODE;
        rc = refill();
        flags_ &= ~LINE_MODE;
        if (rc < 0 || length_ - position_ == scanned)
            break; /* an error, or nothing new: the line is what is buffered */
    }
    if (line < 0)
        line = length_ - position_;
    unsigned n = (unsigned)line < len ? (unsigned)line : len;
    memcpy(buf, data_ + position_, n);
    position_ += (int)n;
    if (n < len)
        buf[n] = '\0';
    return (int)n;
}

int VoBufStream::write(const void *, unsigned) { return BRERR_INVAL; }

int64_t VoBufStream::seek(int64_t, int)
{
    brlog("BUFSTR", BRLOG_WARNING, "SEEKING NOT IMPLEMENTED!\n");
    return BRERR_INVAL;
}

int VoBufStream::sync() { return 0; }

int VoBufStream::close()
{
    if (child_)
        child_->close();
    return 0;
}

int64_t VoBufStream::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(this, dst, length);
}

int VoBufStream::detachChild(IVoStream **out)
{
    if (out)
        *out = child_.release();
    else
        child_.reset();
    flags_ |= AT_END;
    return 0;
}

int VoBufStream__new(VoBufStream **out, IVoStream *child)
{
    if (!out || !child)
        return BRERR_INVAL;
    return vo__make(out, child, VOBUFSTREAM_DEFAULT_SIZE, nullptr);
}
