/* VoMemStream: the memory stream. */
#include "core/vomemstream.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/brthread.h"

// Wraps a memory buffer as a seekable stream, optionally draining into a sink stream. init either
// allocates a zeroed buffer or adopts the caller's, and write places bytes at wpos_ through
// writeAt. With VOMEMSTREAM_GROW, write first enlarges the buffer through reserve. With
// write-through and a sink, write instead empties the buffer into the sink through flushStream
// whenever it would overflow. read consumes from rpos_; pread and pwrite move a position only for
// the call and put it back; the destructor flushes any held bytes to the sink.
#define TAG "VOSTRM"

int VoMemStream::init(unsigned flags, void *buffer, uint64_t size, IVoStream *sink)
{
    flags_ = flags;
    capacity_ = size;
    growth_ = size;
    if (flags_ & VOMEMSTREAM_ALLOC) {
        // A zero size still asks for one byte, so a NULL result can only mean failure; a size that
        // does not fit size_t fails the same way.
        data_ = size > SIZE_MAX ? nullptr : static_cast<char *>(calloc(1, size ? (size_t)size : 1));
        if (!data_)
            return BRERR_NOMEM;
    } else {
        data_ = static_cast<char *>(buffer);
        // A NULL caller buffer leaves zero capacity, so writes store nothing until reserve
        // allocates one.
        if (!data_)
            capacity_ = 0;
    }
    // The limit is raised to at least the starting capacity, so reserve never refuses a size the
    // first buffer already holds.
    if (limit_ < capacity_)
        limit_ = capacity_;
    sink_ = VoRef<IVoStream>::retain(sink);
    return 0;
}

VoMemStream::~VoMemStream()
{
    if (sink_)
        flushStream();
    if (flags_ & VOMEMSTREAM_OWNED)
        free(data_);
}

int VoMemStream::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                      VoIfc<VOTYPE_IID_IVOSEEKABLESTREAM, IVoSeekableStream>>(this, iid, out);
}

/* Grows the buffer to hold `needed` bytes plus the growth step, within the
 * limit. Only a buffer this stream allocated is reallocated; a caller's
 * buffer is copied into a new one that the stream then owns. */
int VoMemStream::reserve(uint64_t needed)
{
    uint64_t cap;
    if (needed <= capacity_)
        return 0;
    if (needed > limit_)
        return BRERR_NOSPACE;
    // Example: needed 100, growth 64, limit 128 gives 164, clamped to 128; an addition that
    // overflows is clamped to the limit too.
    if (__builtin_add_overflow(needed, growth_, &cap) || cap > limit_)
        cap = limit_;
    if (cap > SIZE_MAX)
        return BRERR_NOSPACE;

    // Only a buffer this stream allocated or owns, and not marked borrowed, may be passed to
    // realloc; a NULL buffer is also realloc'd, which acts as malloc.
    bool ours = (flags_ & (VOMEMSTREAM_OWNED | VOMEMSTREAM_ALLOC)) && !(flags_ & VOMEMSTREAM_BORROWED);
    char *p;
    if (ours || !data_) {
        p = static_cast<char *>(realloc(data_, (size_t)cap));
        if (!p)
            return BRERR_NOMEM;
    } else {
        p = static_cast<char *>(malloc((size_t)cap));
        if (!p)
            return BRERR_NOMEM;
        memcpy(p, data_, (size_t)capacity_);
    }
    // The new tail is zeroed so bytes past the old capacity read back as zeros.
    memset(p + capacity_, 0, (size_t)(cap - capacity_));
    // After the copy the caller's buffer is no longer referenced and the new block belongs to the
    // stream, freed by the destructor.
    if (!ours)
        flags_ = (flags_ & ~VOMEMSTREAM_BORROWED) | VOMEMSTREAM_OWNED;
    data_ = p;
    capacity_ = cap;
    return 0;
}

int VoMemStream::read(void *buf, unsigned len)
{
    if (!(flags_ & VOSTREAM_READ))
        return BRERR_INVAL;
    // A writable stream reads only what has been written (size_); a read-only stream reads its
    // whole capacity.
    uint64_t limit = (flags_ & VOSTREAM_WRITE) ? size_ : capacity_;
    if (rpos_ >= limit)
        return 0;
    uint64_t n = limit - rpos_;
    if (n > len)
        n = len;
    // The count is capped so it fits the int result.
    if (n > INT_MAX)
        n = INT_MAX;
    memcpy(buf, data_ + rpos_, (size_t)n);
    rpos_ += n;
    return (int)n;
}

/* Copies what fits at the write position; bytes between the data held and
 * a write position moved past it read back as zeros. */
int VoMemStream::writeAt(const char *buf, unsigned len)
{
    if (wpos_ >= capacity_)
        return 0;
    uint64_t n = capacity_ - wpos_;
    if (n > len)
        n = len;
    if (n > INT_MAX)
        n = INT_MAX;
    // Example: size_ 10 and wpos_ 16 zero bytes 10 to 15 before the copy, so the gap never shows
    // stale memory.
    if (wpos_ > size_)
        memset(data_ + size_, 0, (size_t)(wpos_ - size_));
    if (n)
        memcpy(data_ + wpos_, buf, (size_t)n);
    wpos_ += n;
    if (wpos_ > size_)
        size_ = wpos_;
    return (int)n;
}

int64_t VoMemStream::flushStream()
{
    if (!sink_)
        return 0;
    uint64_t held = size_;
    uint64_t done = 0;
    // done receives how many bytes the sink took, even when the call fails part way.
    int rc = VoStream__writeAll(sink_.get(), data_, held, &done);
    if (rc < 0) {
        /* Keep only what the sink has not taken, so a later flush neither
         * repeats nor loses bytes. */
        if (done) {
            memmove(data_, data_ + done, (size_t)(held - done));
            size_ = held - done;
            wpos_ = wpos_ > done ? wpos_ - done : 0;
        }
        return rc;
    }
    // A full flush empties the buffer; rpos_ is left as it was.
    wpos_ = 0;
    size_ = 0;
    return (int64_t)done;
}

int VoMemStream::write(const void *buf, unsigned len)
{
    const char *p = static_cast<const char *>(buf);
    uint64_t end;

    if (!(flags_ & VOSTREAM_WRITE))
        return BRERR_INVAL;
    if (len > INT_MAX)
        len = INT_MAX;

    if ((flags_ & VOMEMSTREAM_WRITETHROUGH) && sink_) {
        // A zero-length write is the signal to flush; otherwise the buffer is flushed only when
        // this write would not fit.
        if (len == 0 || wpos_ + len > capacity_) {
            int64_t rc = flushStream();
            if (rc < 0)
                return (int)rc;
        }
        // A write larger than the whole buffer goes straight to the sink after the flush, so it is
        // never split.
        if (len > capacity_) {
            int rc = VoStream__writeAll(sink_.get(), p, len, nullptr);
            return rc < 0 ? rc : (int)len;
        }
        return writeAt(p, len);
    }

    if (__builtin_add_overflow(wpos_, (uint64_t)len, &end))
        return BRERR_NOSPACE;
    // Without GROW, writeAt truncates to the capacity and the caller sees a short count, or 0 when
    // full.
    if ((flags_ & VOMEMSTREAM_GROW) && end > capacity_) {
        int rc = reserve(end);
        if (rc < 0)
            return rc;
    }
    return writeAt(p, len);
}

int64_t VoMemStream::seek(int64_t offset, int whence)
{
    unsigned access = flags_ & (VOSTREAM_READ | VOSTREAM_WRITE);
    int64_t base;
    int64_t target;

    if (!access)
        return BRERR_INVAL;
    switch (whence) {
    case VOSTREAM_SEEK_SET:
        base = 0;
        break;
    case VOSTREAM_SEEK_CUR:
        // The write position is used only by a write-only stream; SEEK_END counts from capacity_,
        // not from the bytes written.
        base = (int64_t)(access == VOSTREAM_WRITE ? wpos_ : rpos_);
        break;
    case VOSTREAM_SEEK_END:
        base = (int64_t)capacity_;
        break;
    default:
        brlog(TAG, BRLOG_WARNING, "Invalid whence: %d -- Setting to SEEK_SET\n", whence);
        base = 0;
        break;
    }
    if (__builtin_add_overflow(base, offset, &target))
        return BRERR_NOSPACE;
    if (target < 0)
        return BRERR_INVAL;

    // On a read/write stream a seek moves only the read position; writes keep appending at wpos_.
    if (access == (VOSTREAM_READ | VOSTREAM_WRITE)) {
        brlog(TAG, BRLOG_VERBOSE,
              "Stream is read/write -- just seeking read pointer from %llu to %lld at %d = %lld\n",
              (unsigned long long)rpos_, (long long)offset, whence, (long long)target);
        rpos_ = (uint64_t)target;
    } else if (access == VOSTREAM_WRITE) {
        wpos_ = (uint64_t)target;
    } else {
        rpos_ = (uint64_t)target;
    }
    return target;
}

int VoMemStream::pread(void *buf, unsigned len, int64_t offset)
{
    // The position saved here is rpos_ unless the stream is write-only, and it is restored on
    // every exit path.
    int64_t cur = seek(0, VOSTREAM_SEEK_CUR);
    if (cur < 0)
        return (int)cur;
    if (offset != cur && seek(offset, VOSTREAM_SEEK_SET) != offset) {
        seek(cur, VOSTREAM_SEEK_SET);
        return BRERR_INVAL;
    }
    int rc = read(buf, len);
    seek(cur, VOSTREAM_SEEK_SET);
    return rc;
}

/* Writes at `offset` whatever the access mode; the write position is the
 * same afterwards. A write-through buffer has no offsets of its own. */
int VoMemStream::pwrite(const void *buf, unsigned len, int64_t offset)
{
    if (!(flags_ & VOSTREAM_WRITE))
        return BRERR_INVAL;
    if ((flags_ & VOMEMSTREAM_WRITETHROUGH) && sink_)
        return BRERR_UNSUPPORTED;
    if (offset < 0)
        return BRERR_INVAL;
    // write may grow the buffer from the new offset; wpos_ is put back whether or not it succeeds.
    uint64_t saved = wpos_;
    wpos_ = (uint64_t)offset;
    int rc = write(buf, len);
    wpos_ = saved;
    return rc;
}

int VoMemStream::sync()
{
    if (sink_) {
        flushStream();
        sink_->sync();
    }
    return 0;
}

int VoMemStream::close() { return 0; }

int64_t VoMemStream::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(this, dst, length);
}

int VoMemStream::getBuffer(char **data, int *length)
{
    // The same bound as read, so the length matches what read would return from the start.
    uint64_t len = (flags_ & VOSTREAM_WRITE) ? size_ : capacity_;
    if (length) {
        if (len > INT_MAX)
            return BRERR_NOSPACE;
        *length = (int)len;
    }
    if (data)
        *data = data_;
    return 0;
}

int VoMemStream::writeString(const char *text)
{
    // A NULL text is written as the literal "(null)" rather than failing.
    if (!text)
        text = "(null)";
    size_t n = strlen(text);
    if (n > INT_MAX)
        return BRERR_NOSPACE;
    return write(text, (unsigned)n);
}

int VoMemStream::writeU64(uint64_t v)
{
    // 22 bytes hold the 20 digits of the largest uint64_t plus terminator; 12 bytes hold a signed
    // 32-bit value with sign and terminator.
    char s[22];
    snprintf(s, sizeof s, "%llu", (unsigned long long)v);
    return writeString(s);
}

int VoMemStream::writeI64(int64_t v)
{
    char s[22];
    snprintf(s, sizeof s, "%lld", (long long)v);
    return writeString(s);
}

int VoMemStream::writeU32(uint32_t v)
{
    char s[12];
    snprintf(s, sizeof s, "%u", v);
    return writeString(s);
}

int VoMemStream::writeI32(int32_t v)
{
    char s[12];
    snprintf(s, sizeof s, "%d", v);
    return writeString(s);
}

int VoMemStream__newWithSink(IVoMemStream **out, void *buffer, uint64_t size, unsigned flags,
                             IVoStream *sink)
{
    // A stream must be opened for reading, writing or both.
    if (!out || !(flags & (VOSTREAM_READ | VOSTREAM_WRITE)))
        return BRERR_INVAL;
    VoMemStream *s = nullptr;
    int rc = vo__make(&s, flags, buffer, size, sink);
    if (rc == 0)
        *out = s;
    return rc;
}

int VoMemStream__new(IVoMemStream **out, void *buffer, uint64_t size, unsigned flags)
{
    return VoMemStream__newWithSink(out, buffer, size, flags, nullptr);
}
