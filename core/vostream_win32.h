/* File streams: the IVoStream over an operating-system file, and the
 * temporary file stream that deletes its file.
 *
 * Files to upload are read through these streams, downloads and converted
 * media written through them; scratch files for thumbnails, previews and
 * transcodes are temporary streams. Besides IVoStream a file stream answers
 * IVoStreamSpaceAlloc (set the file length) and IVoFileStream (its path, so
 * that an outside program can be given a file name). Paths are UTF-8 and at
 * most VOSTREAM_PATH_MAX UTF-16 units long; longer ones are refused, never
 * cut. Every descriptor is opened close-on-exec, so child processes do not
 * inherit it. Not locked: one thread uses a stream at a time. */
#ifndef CORE_VOSTREAM_WIN32_H
#define CORE_VOSTREAM_WIN32_H

#include <stdint.h>

#include "core/brfs.h"
#include "core/voobj.h"
#include "core/vostream.h"

/* Open flags: VOSTREAM_READ, _WRITE, _CREAT, _TRUNC, _EXCL and _HIDDEN of
 * core/vostream.h. */

#define VOSTREAM_PATH_MAX 259      /* UTF-16 units of a file path */
#define VOSTREAM_TEMPDIR_MAX 512   /* UTF-16 units of a temporary directory */

class VoStreamWin32 : public IVoStream, public IVoStreamSpaceAlloc, public IVoFileStream {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Answers IVoObj (the IVoStream face), IVoStreamSpaceAlloc and
     * IVoFileStream; BRERR_NOENT for anything else. */
    int getifc(unsigned iid, void **out) override;

    /* BRERR_UNSPECIFIED on failure, as the file streams always have; 0 at the end. */
    int read(void *buf, unsigned len) override;
    /* As read, except that a write the disk or the quota cannot take
     * answers BRERR_NOSPACE. */
    int write(const void *buf, unsigned len) override;
    /* whence VOSTREAM_SEEK_SET, _CUR or _END (0 is taken as VOSTREAM_SEEK_SET);
     * the new position or BRERR_UNSPECIFIED. */
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    /* Closes the descriptor; later reads and writes answer BRERR_UNSPECIFIED.
     * 0. */
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;

    /* Sets the file length, keeping the position. 0 or BRERR_IO. */
    int setSize(int64_t size) override;
    /* UTF-8 byte length of the path; with a buffer the path is also copied,
     * cut to len - 1 bytes and terminated. BRERR_NOENT without a path. */
    int getPath(char *buf, int len) override;
    /* fstat of the descriptor: 0, or BRERR_UNSPECIFIED. */
    int getVersion(VoFileVersion *out) override;

protected:
    VoStreamWin32(int fd, unsigned flags, char *path);
    virtual ~VoStreamWin32();

    friend int VoStreamWin32__open(VoStreamWin32 **out, const char *path, unsigned flags);
    friend int VoStreamWin32__wrapHandle(VoStreamWin32 **out, int fd, unsigned flags);
    friend int VoStreamWin32__openSource(VoStreamWin32 **out, const char *path);

    int fd_;
    unsigned flags_;
    char *path_; /* heap copy, NULL for a wrapped descriptor */
};

/* A stream that deletes its file on close, or when released without close,
 * unless the caller asked for the file's name (then the file stays). */
class VoStreamWin32Temp : public VoStreamWin32 {
public:
    int close() override;

protected:
    VoStreamWin32Temp(int fd, unsigned flags, char *path, bool keep);
    ~VoStreamWin32Temp() override;

    friend int VoStreamWin32Temp__newInDir(VoStreamWin32Temp **out, unsigned flags,
                                           const char *dir, char *name, int len);

private:
    bool remove_;
};

/* Translates open flags into open(2) flags (O_CLOEXEC included);
 * BRERR_UNSPECIFIED when
 * the combination is refused (no access bit, or CREAT+TRUNC+EXCL, which is
 * logged). */
int VoStreamWin32__translateFlags(unsigned flags, int *oflags);

/* Opens a UTF-8 path. 0 with a new stream; BRERR_UNSPECIFIED for refused
 * flags; BRERR_INVAL for a path longer than VOSTREAM_PATH_MAX; BRERR_NOENT
 * not found (ENOENT, ENOTDIR), BRERR_NOTAUTH access denied (EACCES, EPERM),
 * BRERR_UNSPECIFIED otherwise. New files are private (0600). */
int VoStreamWin32__open(VoStreamWin32 **out, const char *path, unsigned flags);
/* The same for a UTF-16 (host order) path, converted to UTF-8 first. BRERR_INVAL
 * besides for a path that has no exact UTF-8 form (a lone surrogate, a
 * leading byte-order mark), so that no other file than the one named is
 * ever opened. */
int VoStreamWin32__openWide(VoStreamWin32 **out, const uint16_t *path, unsigned flags);
/* Opens a file to be sent elsewhere (an upload's source) for reading: a
 * regular file only, never through a symbolic link at its last part, and
 * without waiting on a FIFO's writer. The path may be as long as Linux
 * allows (VOSTREAM_SOURCE_PATH_MAX bytes with the terminator; the Windows
 * limit of VoStreamWin32__open does not apply). 0 with a new stream (its
 * path kept); BRERR_SKIPPED for a symbolic link, FIFO, socket, device or
 * folder (nothing is read from it); BRERR_NAMETOOLONG for a longer path;
 * else as VoStreamWin32__open (BRERR_NOENT, BRERR_NOTAUTH,
 * BRERR_UNSPECIFIED). */
#define VOSTREAM_SOURCE_PATH_MAX BRFS_PATH_MAX
int VoStreamWin32__openSource(VoStreamWin32 **out, const char *path);
/* Wraps an open descriptor, which the stream then owns; no path. 0, or BRERR_INVAL
 * for a negative descriptor. */
int VoStreamWin32__wrapHandle(VoStreamWin32 **out, int fd, unsigned flags);

/* A new, empty, uniquely named file "xze_XXXXXX" (0600) in `dir`, opened
 * with `flags` (callers pass VOSTREAM_READ | VOSTREAM_WRITE; CREAT+EXCL
 * fails on the existing file). With a `name` buffer the full UTF-8 path is
 * stored there and the file stays after close; BRERR_NOSPACE when it does not fit
 * (nothing is left on disk). Without one, close deletes the file. Errors as
 * for VoStreamWin32__open; BRERR_INVAL for a directory longer than
 * VOSTREAM_TEMPDIR_MAX. */
int VoStreamWin32Temp__newInDir(VoStreamWin32Temp **out, unsigned flags, const char *dir,
                                char *name, int len);
/* The same for a UTF-16 directory, converted as for VoStreamWin32__openWide. */
int VoStreamWin32Temp__newInDirWide(VoStreamWin32Temp **out, unsigned flags, const uint16_t *dir,
                                    char *name, int len);
/* The same in the system's temporary directory ($TMPDIR when absolute, else
 * /tmp). */
int VoStreamWin32Temp__new(VoStreamWin32Temp **out, unsigned flags, char *name, int len);

#endif
