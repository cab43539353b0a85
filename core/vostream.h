/* The stream family every byte of the system moves through, and the shared
 * helpers over it: the stream copy (sendTo), the simulated vectored write and
 * two plain C adapters.
 *
 * Conventions every stream keeps:
 * - read returns the bytes stored (1..len), 0 at the end, a negative code on
 *   error; BRERR_AGAIN and BRERR_TIMEDOUT mean nothing is available now and
 *   the call may be repeated. A stream that cannot be read answers
 *   BRERR_INVAL or BRERR_NOTIMPL.
 * - write returns the bytes accepted, possibly fewer than asked (the caller
 *   writes the rest); BRERR_AGAIN and BRERR_TIMEDOUT as for read.
 * - seek takes whence VOSTREAM_SEEK_SET (from the start), VOSTREAM_SEEK_CUR
 *   (from the current position) or VOSTREAM_SEEK_END (from the end) and
 *   answers the new position or a negative code; seek(0, VOSTREAM_SEEK_CUR)
 *   asks for the position.
 * - sendTo copies into another stream, a negative length meaning to the end.
 * A stream carries no lock: one thread uses it at a time. */
#ifndef CORE_VOSTREAM_H
#define CORE_VOSTREAM_H

#include <stdint.h>
#include <sys/uio.h>

#include "core/voobj.h"

/* Access bits shared by every stream that takes open flags. */
#define VOSTREAM_READ  0x1u
#define VOSTREAM_WRITE 0x2u

/* Open flags beyond the access bits: the file streams take all four, the
 * drive's open files VOSTREAM_CREAT and VOSTREAM_TRUNC, and
 * brfile_getAttributes answers VOSTREAM_HIDDEN. */
#define VOSTREAM_CREAT 0x1000u      /* create when missing */
#define VOSTREAM_TRUNC 0x2000u      /* empty an existing file */
#define VOSTREAM_EXCL 0x4000u       /* with VOSTREAM_CREAT: fail when the file exists */
#define VOSTREAM_HIDDEN 0x10000000u /* no hidden attribute here; accepted and ignored */

/* seek whence values. */
#define VOSTREAM_SEEK_SET 1
#define VOSTREAM_SEEK_CUR 2
#define VOSTREAM_SEEK_END 3

/* Size of one step of the stream copy. */
#define VOSTREAM_COPY_CHUNK 131072

/* The copy waits on BRERR_AGAIN/BRERR_TIMEDOUT results and gives up (BRERR_TIMEDOUT) once this long has
 * passed without a byte moving. */
#define VOSTREAM_COPY_STALL_MS 60000

/* The copy ends with BRERR_IO when a destination accepts 0 bytes this many times
 * in a row. */
#define VOSTREAM_COPY_ZERO_WRITES 64

struct IVoStream : IVoObj {
    virtual int read(void *buf, unsigned len) = 0;
    virtual int write(const void *buf, unsigned len) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual int sync() = 0;
    virtual int close() = 0;
    virtual int64_t sendTo(IVoStream *dst, int64_t length) = 0;
};

/* Positional access; the current position is the same afterwards. */
struct IVoSeekableStream : IVoStream {
    virtual int pread(void *buf, unsigned len, int64_t offset) = 0;
    virtual int pwrite(const void *buf, unsigned len, int64_t offset) = 0;
};

/* The memory stream's own operations. It answers the ids of IVoObj,
 * IVoStream and IVoSeekableStream; this interface has no id. */
struct IVoMemStream : IVoSeekableStream {
    /* The buffer and, for a writable stream, the bytes held, else the
     * capacity. Either pointer may be NULL. The buffer stays valid until the
     * next write or the stream's end. A length that does not fit an int is
     * answered with BRERR_NOSPACE and *length untouched. */
    virtual int getBuffer(char **data, int *length) = 0;
    virtual int writeU64(uint64_t v) = 0;
    virtual int writeI64(int64_t v) = 0;
    virtual int writeU32(uint32_t v) = 0;
    virtual int writeI32(int32_t v) = 0;
    /* Writes the text without its terminator; NULL writes "(null)". */
    virtual int writeString(const char *text) = 0;
};

/* Streams over a file whose length can be set. The position is unchanged;
 * 0 or BRERR_IO. */
struct IVoStreamSpaceAlloc : IVoObj {
    virtual int setSize(int64_t size) = 0;
};

/* One state of a file, as the file system reports it: which file it is
 * (device and inode), its size and its last-write and status-change times
 * in nanoseconds. A write changes the size or the times; a change that
 * keeps the size and falls within the file system's time granularity (a
 * few milliseconds where the kernel stamps coarsely) does not show. */
struct VoFileVersion {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modifiedNs;
    int64_t changedNs;
};
/* Whether two versions are the same state of the same file (every field
 * equal). */
bool VoFileVersion__same(const VoFileVersion *a, const VoFileVersion *b);

/* Streams over a named file. getPath writes the UTF-8 path (NUL-terminated,
 * at most len bytes) and answers its full length without terminator; a NULL
 * buf only measures; BRERR_NOENT when the stream has no path. getVersion
 * stores the state of the file the stream reads (its open descriptor, not
 * the path, which may name another file since): 0, or BRERR_UNSPECIFIED
 * when the stream is closed or the file cannot be asked (*out untouched). */
struct IVoFileStream : IVoObj {
    virtual int getPath(char *buf, int len) = 0;
    virtual int getVersion(VoFileVersion *out) = 0;
};

/* A stream that reads line by line (answers the IVoStream id). */
struct IVoBufferedReadStream : IVoStream {
    virtual int readLine(char *buf, unsigned len) = 0;
};

/* Waiting on a would-block result (BRERR_AGAIN or BRERR_TIMEDOUT) before repeating a call:
 * 1, 2, 4 ... up to 50 ms between tries; once VOSTREAM_COPY_STALL_MS have
 * passed (by brtime__getTicks) since the first wait without progress,
 * VoStream__retryWait answers BRERR_TIMEDOUT instead of waiting. Start with
 * VOSTREAM_RETRY_INIT and reset after every call that moved bytes. */
struct vostream_retry_s {
    int64_t since;
    int tries;
};
#define VOSTREAM_RETRY_INIT {-1, 0}
void VoStream__retryReset(vostream_retry_s *r);
int VoStream__retryWait(vostream_retry_s *r);
static inline int VoStream__wouldBlock(int64_t rc) { return rc == BRERR_AGAIN || rc == BRERR_TIMEDOUT; }

/* Writes all `len` bytes to dst: short writes are continued, BRERR_AGAIN/BRERR_TIMEDOUT waited
 * for as above, and a destination that keeps accepting 0 bytes
 * (VOSTREAM_COPY_ZERO_WRITES times in a row) or claims more than it was
 * given ends the write with BRERR_IO. 0, or the error; `written` (may be NULL)
 * receives the bytes dst took either way. */
int VoStream__writeAll(IVoStream *dst, const void *buf, uint64_t len, uint64_t *written);

/* Progress of a copy: handed to the callback after every accepted write. */
struct vostream_progress_s {
    int64_t written;
    void *user;
};
/* A non-zero answer ends the copy (result BRERR_CANCELED). */
typedef int (*vostream_progress_fn)(const vostream_progress_s *progress);

/* The shared copy: `length` bytes from src into dst, or up to the end of src
 * when `length` < 0, in steps of VOSTREAM_COPY_CHUNK through one heap buffer.
 * BRERR_AGAIN/BRERR_TIMEDOUT from either side are retried after a short wait while bytes keep
 * moving. Answers the bytes written when the copy completed, otherwise a
 * negative code, even when some bytes were written first: the failing
 * stream's code, BRERR_TIMEDOUT for a stall, BRERR_IO for a destination that keeps accepting
 * 0 bytes, BRERR_CANCELED when the callback ended it, BRERR_NOMEM when the buffer could not be
 * had. `written` (may be NULL) always receives the bytes written. */
int64_t VoStream__sendToEx(IVoStream *src, IVoStream *dst, int64_t length,
                           vostream_progress_fn callback, void *user, int64_t *written);
int64_t VoStream__sendToWithProgress(IVoStream *src, IVoStream *dst, int64_t length,
                                     vostream_progress_fn callback, void *user);
int64_t VoStream__sendTo(IVoStream *src, IVoStream *dst, int64_t length);

/* Vectored write on any stream: vectors totalling at most 4096 bytes are
 * collated into one write; larger sets are written one vector at a time,
 * stopping at the first short write. Answers the bytes written, or the error
 * when the first write failed. */
int VoStream__writev(IVoStream *stream, const struct iovec *vectors, int count);

/* Plain C callers of read and write (writer callbacks of the serialisers). */
int VoStream__read(void *stream, void *buf, int len);
int VoStream__write(void *stream, const void *buf, int len);

#endif
