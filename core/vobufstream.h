/* Buffered reader: an IVoBufferedReadStream over a child stream.
 *
 * Reads the child through one buffer and adds readLine, which returns the
 * bytes up to and including the next LF (a CR LF pair ends a line too; a
 * lone CR is an ordinary byte). The child-process code reads a program's
 * output line by line through it. Holds one reference to the child until
 * destroyed or detachChild. Not locked: one thread uses it at a time. */
#ifndef CORE_VOBUFSTREAM_H
#define CORE_VOBUFSTREAM_H

#include <stdint.h>

#include "core/voobj.h"
#include "core/vostream.h"

#define VOBUFSTREAM_DEFAULT_SIZE 4096

class VoBufStream : public IVoBufferedReadStream {
public:
    /* Made by vo__make(&out, child, size, buffer) or VoBufStream__new. */
    VoBufStream() = default;
    /* The child (may be NULL: at its end) is retained. `size` 0 means
     * VOBUFSTREAM_DEFAULT_SIZE. A NULL buffer is allocated here and freed
     * with the stream (BRERR_NOMEM when it cannot be); a caller's buffer
     * must outlive the stream. */
    int init(IVoStream *child, int size, char *buffer);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    /* The next line, LF or CR LF included, NUL-terminated when fewer than
     * `len` bytes were copied. A line longer than `len` (or than the buffer)
     * comes in pieces without terminator. 0 at the end of the child with
     * nothing buffered. A child error met while nothing was buffered at the
     * call is returned (bytes read before it stay buffered); one met while
     * completing a buffered line ends the line with what is buffered. */
    int readLine(char *buf, unsigned len) override;

    /* Bytes buffered and not yet read. */
    int getBuffered() const { return length_ - position_; }
    /* Hands the child's reference to *out (or releases it when out is NULL)
     * and marks the end as reached; buffered bytes stay readable. 0. */
    int detachChild(IVoStream **out);

protected:
    virtual ~VoBufStream();

private:
    enum : unsigned {
        OWNED = 0x1000,    /* data_ is freed with the stream */
        AT_END = 0x2000,   /* the child reported its end, or was detached */
        LINE_MODE = 0x4000 /* set only while readLine refills */
    };
    int refill();

    unsigned flags_ = 0;
    char *data_ = nullptr;
    int capacity_ = 0;
    int length_ = 0;
    int position_ = 0;
    VoRef<IVoStream> child_;
};

/* A reader over `child` with a new 4096-byte buffer. BRERR_INVAL for a NULL child,
 * BRERR_NOMEM when memory runs out; else 0. */
int VoBufStream__new(VoBufStream **out, IVoStream *child);

#endif
