/* VoMemStream: a stream over a byte buffer, with independent read and write
 * positions, optional growth, and a write-through mode in which the buffer
 * stages small writes in front of a sink stream.
 *
 * Positions and sizes are 64-bit and checked: a size that would pass the
 * stream's limit (VOMEMSTREAM_DEFAULT_LIMIT unless set) or overflow answers
 * BRERR_NOSPACE, an allocation that fails BRERR_NOMEM. The bytes held are tracked apart from the
 * write position, so a backward seek or a pwrite never loses data written
 * further on. */
#ifndef CORE_VOMEMSTREAM_H
#define CORE_VOMEMSTREAM_H

#include <stdint.h>

#include "core/vostream.h"

#define VOMEMSTREAM_OWNED        0x10000u  /* the buffer is freed with the stream */
#define VOMEMSTREAM_GROW         0x20000u  /* a write that does not fit grows the buffer */
#define VOMEMSTREAM_ALLOC        0x40000u  /* the constructor allocates `size` bytes */
#define VOMEMSTREAM_BORROWED     0x80000u  /* the caller's buffer; the first growth copies it */
#define VOMEMSTREAM_WRITETHROUGH 0x100000u /* the buffer stages writes for the sink */

/* Largest buffer a memory stream grows to unless its limit is changed. */
#define VOMEMSTREAM_DEFAULT_LIMIT (1ull << 30)

class VoMemStream : public IVoMemStream {
public:
    /* Made by vo__make(&out, flags, buffer, size, sink) or the factories
     * below. */
    VoMemStream() = default;
    /* Count 1, positions 0, capacity and growth `size`; the sink (may be
     * NULL) is retained. With VOMEMSTREAM_ALLOC `buffer` is ignored and
     * `size` bytes are allocated (zeroed): BRERR_NOMEM when that fails. */
    int init(unsigned flags, void *buffer, uint64_t size, IVoStream *sink);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    int pread(void *buf, unsigned len, int64_t offset) override;
    int pwrite(const void *buf, unsigned len, int64_t offset) override;
    int getBuffer(char **data, int *length) override;
    int writeU64(uint64_t v) override;
    int writeI64(int64_t v) override;
    int writeU32(uint32_t v) override;
    int writeI32(int32_t v) override;
    int writeString(const char *text) override;

    virtual ~VoMemStream();

    /* Writes the staged bytes to the sink; answers the count written (the
     * buffer is then empty) or the sink's error (the buffer unchanged). BRERR_AGAIN
     * and BRERR_TIMEDOUT from the sink are retried after a short wait; a sink that
     * keeps accepting nothing ends the flush with BRERR_IO. */
    int64_t flushStream();

    /* The largest capacity growth may reach; never below the capacity. */
    void setLimit(uint64_t limit) { limit_ = limit < capacity_ ? capacity_ : limit; }
    uint64_t capacity() const { return capacity_; }
    uint64_t size() const { return size_; }
    unsigned flags() const { return flags_; }
    const char *data() const { return data_; }

private:
    int reserve(uint64_t needed);
    int writeAt(const char *buf, unsigned len);

    unsigned flags_ = 0;
    char *data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t growth_ = 0;
    uint64_t rpos_ = 0;
    uint64_t wpos_ = 0;
    uint64_t size_ = 0; /* bytes held: the highest write end */
    uint64_t limit_ = VOMEMSTREAM_DEFAULT_LIMIT;
    VoRef<IVoStream> sink_;
};

/* The C factory: a stream without a sink. BRERR_INVAL when neither VOSTREAM_READ nor
 * VOSTREAM_WRITE is set, BRERR_NOMEM when the allocation failed. */
int VoMemStream__new(IVoMemStream **out, void *buffer, uint64_t size, unsigned flags);
/* The same with a sink for VOMEMSTREAM_WRITETHROUGH (one reference taken). */
int VoMemStream__newWithSink(IVoMemStream **out, void *buffer, uint64_t size, unsigned flags,
                             IVoStream *sink);

#endif
