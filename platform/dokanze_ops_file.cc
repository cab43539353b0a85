/* The drive binding's requests on a file's contents: open and create,
 * read, write, flush and fsync, release, and resize (truncate). See
 * dokanze_ops.cc for the threads the handlers run on. */
#include "platform/dokanze_ops.h"

#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dokanze {

int openCommon(const char *path, struct fuse_file_info *fi, uint32_t disposition)
{
    DokanZEInstance *inst = self();
    int c = checkPath(path);
    if (c)
        return c;
    if (!inst->ops.CreateFile)
        return -ENOSYS;
    uint32_t access = DOKAN_FILE_READ_ATTRIBUTES;
    int acc = fi->flags & O_ACCMODE;
    if (acc == O_RDONLY || acc == O_RDWR)
        access |= DOKAN_FILE_READ_DATA;
    if (acc == O_WRONLY || acc == O_RDWR)
        access |= DOKAN_FILE_WRITE_DATA;
    if ((fi->flags & O_APPEND) && (access & DOKAN_FILE_WRITE_DATA))
        access |= DOKAN_FILE_APPEND_DATA;
    OpenRec *rec = new (std::nothrow) OpenRec;
    if (!rec)
        return -ENOMEM;
    initInfo(inst, &rec->info, false);
    rec->info.WriteToEndOfFile = (fi->flags & O_APPEND) ? 1 : 0;
    rec->path = path;
    rec->access = access;
    TRACE(inst, "open %s access 0x%x disposition %u\n", path, access, disposition);
    /* The inode of a file removed while open, opened again by its hidden
     * name (open of /proc/PID/fd/N): another handle of the copy. */
    if (std::shared_ptr<LocalCopy> copy = removedCopy(inst, path)) {
        if (disposition != DOKAN_OPEN_EXISTING && disposition != DOKAN_TRUNCATE_EXISTING &&
            disposition != DOKAN_OPEN_ALWAYS) {
            delete rec;
            return -EEXIST;
        }
        if (disposition == DOKAN_TRUNCATE_EXISTING) {
            if (ftruncate(copy->fd, 0) != 0) {
                delete rec;
                return copyErrno();
            }
            copy->written = true;
        }
        rec->copy = std::move(copy);
        keepRec(inst, rec, fi);
        if (disposition == DOKAN_TRUNCATE_EXISTING)
            dropOtherInodes(inst, rec, nullptr);
        return 0;
    }
    int r = inst->ops.CreateFile(path, access,
                                 DOKAN_FILE_SHARE_READ | DOKAN_FILE_SHARE_WRITE |
                                     DOKAN_FILE_SHARE_DELETE,
                                 disposition, DOKAN_FILE_ATTRIBUTE_NORMAL, &rec->info);
    if (r < 0) {
        delete rec;
        return toErrno(r);
    }
    keepRec(inst, rec, fi);
    if (disposition == DOKAN_TRUNCATE_EXISTING || disposition == DOKAN_CREATE_ALWAYS)
        dropOtherInodes(inst, rec, nullptr);
    return 0;
}

/* The kernel opens through here only a name it holds: a name the file
 * system no longer has (removed by another client, or by a delete whose
 * reply was lost and so answered as failed) is one the kernel holds
 * stale. ESTALE makes the kernel look the name up again and retry the
 * open once, so the caller gets what the name holds now: ENOENT, or with
 * O_CREAT (which the kernel keeps to itself here) a new file. */
int fsOpen(const char *path, struct fuse_file_info *fi)
{
    int r = openCommon(path, fi, (fi->flags & O_TRUNC) ? DOKAN_TRUNCATE_EXISTING
                                                        : DOKAN_OPEN_EXISTING);
    return r == -ENOENT ? -ESTALE : r;
}

int fsCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    uint32_t disp = (fi->flags & O_EXCL)    ? DOKAN_CREATE_NEW
                    : (fi->flags & O_TRUNC) ? DOKAN_CREATE_ALWAYS
                                            : DOKAN_OPEN_ALWAYS;
    return openCommon(path, fi, disp);
}

int fsRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.ReadFile)
        return -EBADF;
    if (size > UINT32_MAX)
        size = UINT32_MAX;
    RecUse use(rec);
    if (use.copy()) {
        ssize_t got = pread(use.copy()->fd, buf, size, off);
        return got < 0 ? -errno : (int)got;
    }
    std::string keep;
    uint32_t n = 0;
    int r = inst->ops.ReadFile(pathOf(path, rec, &keep), buf, (uint32_t)size, &n, off, &rec->info);
    if (r < 0)
        return toErrno(r);
    return (int)(n > size ? size : n);
}

/* The write of fsWrite, on the record's copy or through the callbacks:
 * the count written, or -errno. */
int writeOnHandle(DokanZEInstance *inst, const char *path, OpenRec *rec, const char *buf,
                  size_t size, off_t off)
{
    RecUse use(rec);
    if (use.copy()) {
        use.copy()->written = true;
        size_t done = 0;
        while (done < size) {
            ssize_t w = pwrite(use.copy()->fd, buf + done, size - done, off + (off_t)done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return done ? (int)done : w < 0 ? copyErrno() : -EIO;
            done += (size_t)w;
        }
        return (int)done;
    }
    std::string keep;
    uint32_t n = 0;
    int r = inst->ops.WriteFile(pathOf(path, rec, &keep), buf, (uint32_t)size, &n, off,
                                &rec->info);
    if (r < 0)
        return toErrno(r);
    /* A write that stored nothing is a failure here: a 0 would make the
     * writer retry forever. */
    if (n == 0 && size > 0)
        return -EIO;
    return (int)(n > size ? size : n);
}

int fsWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.WriteFile)
        return -EBADF;
    if (size > INT_MAX)
        size = INT_MAX;
    if (int d = reattach(inst, rec))
        return d;
    int r = writeOnHandle(inst, path, rec, buf, size, off);
    if (r > 0)
        dropOtherInodes(inst, rec, nullptr);
    return r;
}

/* close(2) and fsync(2) both wait for the file's bytes to be stored and
 * get the failure when they were not. */
int fsFlush(const char *path, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.FlushFileBuffers)
        return 0;
    RecUse use(rec);
    /* A copy is private: there is nowhere to send its bytes. */
    if (use.copy())
        return 0;
    std::string keep;
    int r = inst->ops.FlushFileBuffers(pathOf(path, rec, &keep), &rec->info);
    use.done();
    /* Not for an interrupted flush (its caller is leaving): the
     * invalidation waits for pages a read ahead may hold while it waits on
     * a silent service. The bytes go at the release. */
    if (r < 0 && path && !requestInterrupted()) {
        /* The kernel's copy of the file (contents, size, times) holds the
         * bytes that were not stored: it asks again next time. (The kernel
         * holds no lock during these requests that the invalidation
         * takes.) */
        fuse_invalidate_path(inst->fuse, path);
    }
    return toErrno(r);
}

int fsFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    return fsFlush(path, fi);
}

int fsRelease(const char *path, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec)
        return 0;
    std::string keep;
    const char *p = pathOf(path, rec, &keep);
    TRACE(inst, "close %s\n", p);
    {
        /* A removal working on the record finishes first. */
        BrMutexGuard lk(inst->recMu);
        brcond__waitFor(&inst->recCv, &inst->recMu, -1, [rec] { return rec->pins == 0; });
        inst->live.erase(rec);
    }
    brcond__broadcast(&inst->recCv);
    if (!rec->copy)
        closeInfo(inst, p, &rec->info);
    delete rec; /* the last handle of a copy discards it */
    fi->fh = 0;
    return 0;
}

/* The resize of fsTruncate, through the handle `rec` or else by `path`:
 * 0 or -errno. */
int truncateFile(DokanZEInstance *inst, const char *path, OpenRec *rec, off_t size)
{
    if (rec) {
        RecUse use(rec);
        if (use.copy()) {
            use.copy()->written = true;
            return ftruncate(use.copy()->fd, size) == 0 ? 0 : copyErrno();
        }
        std::string keep;
        return toErrno(inst->ops.SetEndOfFile(pathOf(path, rec, &keep), size, &rec->info));
    }
    if (std::shared_ptr<LocalCopy> copy = removedCopy(inst, path)) {
        copy->written = true;
        return ftruncate(copy->fd, size) == 0 ? 0 : copyErrno();
    }
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, path, DOKAN_FILE_WRITE_DATA, false, &info);
    if (r)
        return r;
    int sr = inst->ops.SetEndOfFile(path, size, &info);
    closeInfo(inst, path, &info);
    return toErrno(sr);
}

int fsTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!inst->ops.SetEndOfFile)
        return -ENOSYS;
    if (size < 0)
        return -EINVAL;
    if (rec) {
        if (int d = reattach(inst, rec))
            return d;
    } else if (int c = checkPath(path)) {
        return c;
    }
    int r = truncateFile(inst, path, rec, size);
    if (r == 0)
        dropOtherInodes(inst, rec, path);
    return r;
}
} // namespace dokanze
