/*
 * Opens operating-system files as reference-counted streams and makes temporary files that delete
 * themselves. Every opener checks its arguments, turns the stream open flags into open(2) flags
 * with VoStreamWin32__translateFlags, copies the path to the heap and hands both the descriptor
 * and that copy to the new object, which frees them in its destructor. The UTF-16 openers first
 * turn the path into exact UTF-8 and then reuse the UTF-8 ones. The temporary stream adds one
 * flag, remove_, which close clears after it unlinks the file, so the file is removed at most
 * once.
 */
#include "core/vostream_win32.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "core/brlog.h"
#include "core/brstr.h"

/* Largest single read or write: the result must fit an int. */
#define IO_CHUNK_MAX 0x40000000u

namespace {

/* UTF-16 units the UTF-8 text would take: a four-byte sequence is a
 * surrogate pair, every other sequence one unit. */
size_t utf16Units(const char *s)
{
    // Each byte that is not a continuation byte (10xxxxxx) starts a sequence: "é" (C3 A9) counts 1
    // unit and a four-byte emoji (F0 ..) counts 2.
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        if ((*p & 0xc0) == 0x80)
            continue;
        n += (*p >= 0xf0) ? 2 : 1;
    }
    return n;
}

/* A UTF-16 path of at most `maxUnits` units into its exact UTF-8 form in dst
 * (room for 3 bytes a unit and a terminator). BRERR_INVAL for an empty or
 * longer path, a lone surrogate, or a leading byte-order mark (which the
 * converter would drop or refuse). */
int wideToUtf8(const uint16_t *w, int maxUnits, char *dst, int size)
{
    // The loop walks the path without converting it, so the conversion below runs only on a path
    // that is known to be valid.
    int n = 0;
    while (w[n]) {
        if (n == maxUnits)
            return BRERR_INVAL;
        uint16_t u = w[n];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed by a low one, and both must fit within maxUnits. A
            // high surrogate just before the terminator fails here, because 0 is below 0xDC00.
            if (w[n + 1] < 0xDC00 || w[n + 1] > 0xDFFF || n + 1 == maxUnits)
                return BRERR_INVAL;
            n += 2;
            continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF)
            return BRERR_INVAL;
        n++;
    }
    // An empty path, or one that starts with a byte-order mark in either order, is refused.
    if (n == 0 || w[0] == 0xFEFF || w[0] == 0xFFFE)
        return BRERR_INVAL;
    // This succeeds only when the converted text is shorter than `size`, which leaves room for the
    // terminator.
    return brstr__utf16ToUtf8(w, n, dst, size) < size ? 0 : BRERR_INVAL;
}

int mapErrno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return BRERR_NOENT;
    case EACCES:
    case EPERM:
        return BRERR_NOTAUTH;
    default:
        return BRERR_UNSPECIFIED;
    }
}

char *dupString(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = (char *)malloc(n);
    if (p)
        memcpy(p, s, n);
    return p;
}

} // namespace

int VoStreamWin32__translateFlags(unsigned flags, int *oflags)
{
    int of;
    // Exactly one of read, write or both must be set. Neither one is refused.
    switch (flags & (VOSTREAM_READ | VOSTREAM_WRITE)) {
    case VOSTREAM_READ: of = O_RDONLY; break;
    case VOSTREAM_WRITE: of = O_WRONLY; break;
    case VOSTREAM_READ | VOSTREAM_WRITE: of = O_RDWR; break;
    default: return BRERR_UNSPECIFIED;
    }
    unsigned disp = flags & (VOSTREAM_CREAT | VOSTREAM_TRUNC | VOSTREAM_EXCL);
    if (disp == (VOSTREAM_CREAT | VOSTREAM_TRUNC | VOSTREAM_EXCL)) {
        brlog("VOSTREAM", BRLOG_ERROR, "  -- Can't combine CREAT, TRUNC and EXCL!\n");
        return BRERR_UNSPECIFIED;
    }
    // Only one disposition applies. For example, READ|WRITE|CREAT|TRUNC gives
    // O_RDWR|O_CREAT|O_TRUNC|O_CLOEXEC. EXCL without CREAT adds nothing.
    if ((flags & VOSTREAM_CREAT) && (flags & VOSTREAM_EXCL))
        of |= O_CREAT | O_EXCL;
    else if ((flags & VOSTREAM_CREAT) && (flags & VOSTREAM_TRUNC))
        of |= O_CREAT | O_TRUNC;
    else if (flags & VOSTREAM_CREAT)
        of |= O_CREAT;
    else if (flags & VOSTREAM_TRUNC)
        of |= O_TRUNC; /* without O_CREAT: fails when missing */
    *oflags = of | O_CLOEXEC;
    return 0;
}

VoStreamWin32::VoStreamWin32(int fd, unsigned flags, char *path)
    : fd_(fd), flags_(flags), path_(path)
{
}

VoStreamWin32::~VoStreamWin32()
{
    // A stream that close has already run on holds -1 here, so its descriptor is not closed twice.
    if (fd_ >= 0)
        ::close(fd_);
    free(path_);
}

int VoStreamWin32::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoStream>,
                      VoIfc<VOTYPE_IID_IVOSTREAMSPACEALLOC, IVoStreamSpaceAlloc>,
                      VoIfc<VOTYPE_IID_IVOFILESTREAM, IVoFileStream>>(this, iid, out);
}

int VoStreamWin32::read(void *buf, unsigned len)
{
    if (fd_ < 0)
        return BRERR_UNSPECIFIED;
    // A larger request is cut short. By the stream convention the caller reads or writes the rest.
    if (len > IO_CHUNK_MAX)
        len = IO_CHUNK_MAX;
    ssize_t n;
    // A call interrupted by a signal is repeated. It is not reported as an error.
    do {
        n = ::read(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? BRERR_UNSPECIFIED : (int)n;
}

int VoStreamWin32::write(const void *buf, unsigned len)
{
    if (fd_ < 0)
        return BRERR_UNSPECIFIED;
    if (len > IO_CHUNK_MAX)
        len = IO_CHUNK_MAX;
    ssize_t n;
    do {
        n = ::write(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    /* A full disk keeps its meaning for the caller (a download tells the
     * user so); other failures stay BRERR_UNSPECIFIED. */
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT))
        return BRERR_NOSPACE;
    return n < 0 ? BRERR_UNSPECIFIED : (int)n;
}

int64_t VoStreamWin32::seek(int64_t offset, int whence)
{
    if (fd_ < 0)
        return BRERR_UNSPECIFIED;
    int w;
    switch (whence) {
    // Both 0 and VOSTREAM_SEEK_SET map to SEEK_SET.
    case 0:
    case 1: w = SEEK_SET; break;
    case 2: w = SEEK_CUR; break;
    case 3: w = SEEK_END; break;
    default: return BRERR_UNSPECIFIED;
    }
    off_t r = lseek(fd_, (off_t)offset, w);
    return r < 0 ? -1 : (int64_t)r;
}

int VoStreamWin32::sync() { return 0; }

int VoStreamWin32::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int64_t VoStreamWin32::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(static_cast<IVoStream *>(this), dst, length);
}

int VoStreamWin32::setSize(int64_t size)
{
    /* ftruncate leaves the file position alone, so nothing to move back. */
    int err = fd_ < 0 ? EBADF : size < 0 ? EINVAL : 0;
    // A closed stream counts as EBADF and a negative size as EINVAL. Both are logged, like a
    // failing ftruncate, and answer BRERR_IO.
    if (!err && ftruncate(fd_, (off_t)size) != 0)
        err = errno;
    if (err) {
        fprintf(stderr, " -- Failed to set file pointer: %d\n", err);
        return BRERR_IO;
    }
    return 0;
}

int VoStreamWin32::getPath(char *buf, int len)
{
    if (!path_)
        return BRERR_NOENT;
    size_t n = strlen(path_);
    if (buf && len > 0) {
        // Example: path "abc" with len 2 stores "a" and its terminator and answers 3. A NULL
        // buffer or a len of 0 only measures.
        size_t c = n < (size_t)len - 1 ? n : (size_t)len - 1;
        memcpy(buf, path_, c);
        buf[c] = '\0';
    }
    return (int)n;
}

int VoStreamWin32::getVersion(VoFileVersion *out)
{
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0)
        return BRERR_UNSPECIFIED;
    out->device = (uint64_t)st.st_dev;
    out->inode = (uint64_t)st.st_ino;
    out->size = (int64_t)st.st_size;
    // Example: 5 s and 7 ns give 5000000007.
    out->modifiedNs = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    out->changedNs = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

int VoStreamWin32__open(VoStreamWin32 **out, const char *path, unsigned flags)
{
    if (!out || !path)
        return BRERR_INVAL;
    int of;
    if (VoStreamWin32__translateFlags(flags, &of) < 0)
        return BRERR_UNSPECIFIED;
    // The limit is counted in UTF-16 units, not bytes, so a UTF-8 path and its wide form get the
    // same limit.
    if (!*path || utf16Units(path) > VOSTREAM_PATH_MAX)
        return BRERR_INVAL;
    // The copy is made before open, so a failed allocation never leaves an open descriptor behind.
    char *copy = dupString(path);
    if (!copy)
        return BRERR_NOMEM;
    int fd = ::open(path, of, 0600);
    if (fd < 0) {
        int e = errno;
        brlog("VOSTREAM", BRLOG_ERROR, "  -- Failed to open file: 0x%x\n", e);
        free(copy);
        return mapErrno(e);
    }
    // From here the stream owns fd and copy. The destructor closes the one and frees the other.
    VoStreamWin32 *s = new (std::nothrow) VoStreamWin32(fd, flags, copy);
    if (!s) {
        ::close(fd);
        free(copy);
        return BRERR_NOMEM;
    }
    *out = s;
    return 0;
}

int VoStreamWin32__openWide(VoStreamWin32 **out, const uint16_t *path, unsigned flags)
{
    if (!out || !path)
        return BRERR_INVAL;
    int of;
    if (VoStreamWin32__translateFlags(flags, &of) < 0)
        return BRERR_UNSPECIFIED;
    char utf8[VOSTREAM_PATH_MAX * 3 + 1];
    int rc = wideToUtf8(path, VOSTREAM_PATH_MAX, utf8, sizeof utf8);
    return rc < 0 ? rc : VoStreamWin32__open(out, utf8, flags);
}

int VoStreamWin32__openSource(VoStreamWin32 **out, const char *path)
{
    if (!out || !path || !*path)
        return BRERR_INVAL;
    if (strlen(path) >= VOSTREAM_SOURCE_PATH_MAX)
        return BRERR_NAMETOOLONG;
    char *copy = dupString(path);
    if (!copy)
        return BRERR_NOMEM;
    /* Non-blocking, so that a FIFO does not wait here for a writer. */
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    int rc = 0;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is answered as BRERR_SKIPPED. Once
    // the file is known to be regular, O_NONBLOCK is cleared so that later reads block as usual.
    if (fd < 0)
        rc = errno == ELOOP ? BRERR_SKIPPED : mapErrno(errno);
    else if (fstat(fd, &st) != 0)
        rc = mapErrno(errno);
    else if (!S_ISREG(st.st_mode))
        rc = BRERR_SKIPPED;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        rc = mapErrno(errno);
    VoStreamWin32 *s = nullptr;
    if (rc == 0 && !(s = new (std::nothrow) VoStreamWin32(fd, VOSTREAM_READ, copy)))
        rc = BRERR_NOMEM;
    // Every failure path closes the descriptor, if one was opened, and frees the path copy.
    if (rc < 0) {
        if (fd >= 0)
            ::close(fd);
        free(copy);
        return rc;
    }
    *out = s;
    return 0;
}

int VoStreamWin32__wrapHandle(VoStreamWin32 **out, int fd, unsigned flags)
{
    if (!out || fd < 0)
        return BRERR_INVAL;
    // Without a path, getPath answers BRERR_NOENT.
    VoStreamWin32 *s = new (std::nothrow) VoStreamWin32(fd, flags, nullptr);
    if (!s)
        return BRERR_NOMEM;
    *out = s;
    return 0;
}

/* ---- temporary files ---- */

VoStreamWin32Temp::VoStreamWin32Temp(int fd, unsigned flags, char *path, bool keep)
    : VoStreamWin32(fd, flags, path), remove_(!keep)
{
}

VoStreamWin32Temp::~VoStreamWin32Temp()
{
    /* Released without close: the scratch file must not outlive the stream. */
    close();
}

int VoStreamWin32Temp::close()
{
    // The descriptor is closed before the unlink.
    VoStreamWin32::close();
    if (remove_) {
        // Clearing the flag keeps the destructor's own close from unlinking a second time, for
        // example after an explicit close.
        unlink(path_);
        remove_ = false;
    }
    return 0;
}

int VoStreamWin32Temp__newInDir(VoStreamWin32Temp **out, unsigned flags, const char *dir,
                                char *name, int len)
{
    if (!out || !dir || !*dir)
        return BRERR_INVAL;
    int of;
    if (VoStreamWin32__translateFlags(flags, &of) < 0)
        return BRERR_UNSPECIFIED;
    if (utf16Units(dir) > VOSTREAM_TEMPDIR_MAX)
        return BRERR_INVAL;
    size_t dl = strlen(dir);
    // dir is non-empty, so dl - 1 is a valid index.
    const char *sep = dir[dl - 1] == '/' ? "" : "/";
    // Example: "/tmp" needs 4 + 1 + 11 = 16 bytes for "/tmp/xze_XXXXXX" and its terminator.
    size_t need = dl + strlen(sep) + sizeof "xze_XXXXXX";
    char *path = (char *)malloc(need);
    if (!path)
        return BRERR_NOMEM;
    snprintf(path, need, "%s%sxze_XXXXXX", dir, sep);

    int rc = 0;
    int fd = -1;
    // mkostemp creates the file with a unique name. That descriptor is closed again, so that the
    // file can be reopened with the caller's access flags.
    int made = mkostemp(path, O_CLOEXEC);
    if (made < 0) {
        rc = errno;
        brlog("VOSTREAM", BRLOG_ERROR, "  -- Failed to open temp file: 0x%x\n", rc);
        rc = mapErrno(rc);
        goto fail;
    }
    ::close(made);
    // The name buffer is checked before the reopen. When it is too small, the new file is
    // unlinked.
    if (name && (size_t)len < strlen(path) + 1) {
        rc = BRERR_NOSPACE;
        goto fail_unlink;
    }
    /* The file exists now, so the open disposition applies to an existing
     * file: CREAT+EXCL fails here as it would for any existing file. */
    fd = ::open(path, of | O_NOFOLLOW, 0600);
    // O_NOFOLLOW refuses to reopen the name if it has become a symbolic link in the meantime.
    if (fd < 0) {
        rc = errno;
        brlog("VOSTREAM", BRLOG_ERROR, "  -- Failed to open temp file: 0x%x\n", rc);
        rc = mapErrno(rc);
        goto fail_unlink;
    }
    {
        // Passing a name buffer keeps the file; without one, close deletes it.
        VoStreamWin32Temp *s = new (std::nothrow) VoStreamWin32Temp(fd, flags, path, name != nullptr);
        if (!s) {
            ::close(fd);
            rc = BRERR_NOMEM;
            goto fail_unlink;
        }
        if (name)
            memcpy(name, path, strlen(path) + 1);
        *out = s;
        return 0;
    }
// fail_unlink removes the file that mkostemp created. fail only frees the path, for when no file
// was made.
fail_unlink:
    unlink(path);
fail:
    free(path);
    return rc;
}

int VoStreamWin32Temp__newInDirWide(VoStreamWin32Temp **out, unsigned flags, const uint16_t *dir,
                                    char *name, int len)
{
    if (!out || !dir)
        return BRERR_INVAL;
    int of;
    if (VoStreamWin32__translateFlags(flags, &of) < 0)
        return BRERR_UNSPECIFIED;
    // Each UTF-16 unit takes at most 3 UTF-8 bytes, and a surrogate pair takes 4 bytes for 2
    // units, so 512 units fit in 1537 bytes.
    char utf8[VOSTREAM_TEMPDIR_MAX * 3 + 1];
    int rc = wideToUtf8(dir, VOSTREAM_TEMPDIR_MAX, utf8, sizeof utf8);
    return rc < 0 ? rc : VoStreamWin32Temp__newInDir(out, flags, utf8, name, len);
}

int VoStreamWin32Temp__new(VoStreamWin32Temp **out, unsigned flags, char *name, int len)
{
    // A TMPDIR that is unset or relative is ignored, so the file always goes into an absolute
    // directory.
    const char *dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/')
        dir = "/tmp";
    return VoStreamWin32Temp__newInDir(out, flags, dir, name, len);
}
