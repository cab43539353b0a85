/* Helpers the drive binding's request handlers share: Windows errors as
 * errnos, checks of the kernel's paths, a handle's record and path,
 * file times and attributes, and the opening of a name for a request that
 * needs no data. See dokanze_ops.h. */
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

/* Windows error (negative) to a negative errno. */
int toErrno(int st)
{
    if (st >= 0)
        return 0;
    switch (st) {
    case DOKAN_ERR_FILE_NOT_FOUND:
    case DOKAN_ERR_PATH_NOT_FOUND: return -ENOENT;
    case DOKAN_ERR_ACCESS_DENIED: return -EACCES;
    case DOKAN_ERR_INVALID_HANDLE: return -EBADF;
    case DOKAN_ERR_NOT_ENOUGH_MEMORY: return -ENOMEM;
    case DOKAN_ERR_WRITE_PROTECT: return -EROFS;
    case DOKAN_ERR_NOT_SAME_DEVICE: return -EXDEV;
    case DOKAN_ERR_SHARING_VIOLATION: return -EBUSY;
    case DOKAN_ERR_HANDLE_DISK_FULL:
    case DOKAN_ERR_DISK_FULL: return -ENOSPC;
    case DOKAN_ERR_NOT_SUPPORTED: return -ENOTSUP;
    case DOKAN_ERR_FILE_EXISTS:
    case DOKAN_ERR_ALREADY_EXISTS: return -EEXIST;
    case DOKAN_ERR_INVALID_PARAMETER:
    case DOKAN_ERR_INVALID_NAME: return -EINVAL;
    case DOKAN_ERR_CALL_NOT_IMPLEMENTED: return -ENOSYS;
    case DOKAN_ERR_DIR_NOT_EMPTY: return -ENOTEMPTY;
    case DOKAN_ERR_FILENAME_EXCED_RANGE: return -ENAMETOOLONG;
    case DOKAN_ERR_DIRECTORY: return -ENOTDIR;
    case DOKAN_ERR_PRIVILEGE_NOT_HELD: return -EPERM;
    default: return -EIO;
    }
}

bool validUtf8(const char *s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        unsigned c = *p, n;
        uint32_t cp;
        if (c < 0x80) { p++; continue; }
        if (c >= 0xc2 && c <= 0xdf) { n = 1; cp = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { n = 2; cp = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { n = 3; cp = c & 0x07; }
        else return false;
        for (unsigned i = 1; i <= n; i++) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += n + 1;
    }
    return true;
}

/* Names the callbacks could misread are refused before any callback runs. */
int checkPath(const char *path)
{
    if (!path)
        return -EINVAL;
    if (strchr(path, '\\'))
        return -EINVAL;
    if (!validUtf8(path))
        return -EILSEQ;
    return 0;
}

void initInfo(DokanZEInstance *inst, DOKAN_FILE_INFO *info, bool dir)
{
    memset(info, 0, sizeof *info);
    info->IsDirectory = dir ? 1 : 0;
    /* No request on the thread at the unmount. */
    struct fuse_context *ctx = fuse_get_context();
    info->ProcessId = ctx ? (uint32_t)ctx->pid : 0;
    info->DokanOptions = &inst->opts;
}

OpenRec *recOf(struct fuse_file_info *fi)
{
    return fi ? reinterpret_cast<OpenRec *>(fi->fh) : nullptr;
}

/* The path of a request on a handle: libfuse's, else (it has none once the
 * file's folder was removed) the record's, copied into *keep since a
 * rename may change it meanwhile. */
const char *pathOf(const char *path, OpenRec *rec, std::string *keep)
{
    if (path || !rec)
        return path ? path : "";
    BrMutexGuard lk(self()->recMu);
    *keep = rec->path;
    return keep->c_str();
}

/* An errno of a call on a copy as a request answers it. */
int copyErrno()
{
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? -ENOSPC : -errno;
}

struct timespec fromFileTime(uint64_t ft)
{
    struct timespec ts = {0, 0};
    if (ft > DOKAN_FILETIME_UNIX_EPOCH) {
        uint64_t u = ft - DOKAN_FILETIME_UNIX_EPOCH;
        ts.tv_sec = (time_t)(u / 10000000ULL);
        ts.tv_nsec = (long)(u % 10000000ULL) * 100;
    }
    return ts;
}

uint64_t toFileTime(const struct timespec &ts)
{
    if (ts.tv_sec < 0)
        return 0;
    return (uint64_t)ts.tv_sec * 10000000ULL + (uint64_t)ts.tv_nsec / 100 +
           DOKAN_FILETIME_UNIX_EPOCH;
}

void fillStat(struct stat *st, uint32_t attrs, uint64_t ctime, uint64_t atime, uint64_t mtime,
              uint64_t size)
{
    memset(st, 0, sizeof *st);
    bool dir = (attrs & DOKAN_FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool ro = (attrs & DOKAN_FILE_ATTRIBUTE_READONLY) != 0;
    st->st_mode = dir ? (S_IFDIR | (ro ? 0500 : 0700)) : (S_IFREG | (ro ? 0400 : 0600));
    st->st_nlink = dir ? 2 : 1;
    /* The drive's user, read once: a listing fills this for every entry,
     * and each getuid would be a system call. The process never changes
     * its ids. */
    static const uid_t uid = getuid();
    static const gid_t gid = getgid();
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_size = size > (uint64_t)INT64_MAX ? INT64_MAX : (off_t)size;
    st->st_blksize = 4096;
    st->st_blocks = (blkcnt_t)((uint64_t)st->st_size / 512 + (st->st_size % 512 ? 1 : 0));
    st->st_mtim = fromFileTime(mtime);
    st->st_atim = atime ? fromFileTime(atime) : st->st_mtim;
    st->st_ctim = ctime > mtime ? fromFileTime(ctime) : st->st_mtim;
}

/* Looks a path up through GetFileInformation: 0 and *st, or -errno. */
int statPath(DokanZEInstance *inst, const char *path, DOKAN_FILE_INFO *info, struct stat *st)
{
    if (!inst->ops.GetFileInformation)
        return -ENOSYS;
    BY_HANDLE_FILE_INFORMATION bh;
    memset(&bh, 0, sizeof bh);
    int r = inst->ops.GetFileInformation(path, &bh, info);
    if (r < 0)
        return toErrno(r);
    fillStat(st, bh.dwFileAttributes, bh.ftCreationTime, bh.ftLastAccessTime, bh.ftLastWriteTime,
             ((uint64_t)bh.nFileSizeHigh << 32) | bh.nFileSizeLow);
    return 0;
}

void closeInfo(DokanZEInstance *inst, const char *path, DOKAN_FILE_INFO *info)
{
    if (inst->ops.Cleanup)
        inst->ops.Cleanup(path, info);
    if (inst->ops.CloseFile)
        inst->ops.CloseFile(path, info);
}

/* Opens a name for a request that needs no data (delete, rename, resize). */
int openTemp(DokanZEInstance *inst, const char *path, uint32_t access, bool dir,
             DOKAN_FILE_INFO *info)
{
    initInfo(inst, info, dir);
    int r;
    if (dir && inst->ops.OpenDirectory)
        r = inst->ops.OpenDirectory(path, info);
    else if (inst->ops.CreateFile)
        r = inst->ops.CreateFile(path, access, DOKAN_FILE_SHARE_READ | DOKAN_FILE_SHARE_WRITE |
                                                   DOKAN_FILE_SHARE_DELETE,
                                 DOKAN_OPEN_EXISTING, 0, info);
    else
        r = DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    return toErrno(r);
}

void keepRec(DokanZEInstance *inst, OpenRec *rec, struct fuse_file_info *fi)
{
    if (requestOpcode() == FUSE_CREATE)
        t_created = rec;
    else
        rec->node = requestNode();
    BrMutexGuard lk(inst->recMu);
    inst->live.insert(rec);
    fi->fh = reinterpret_cast<uint64_t>(rec);
}

/* After a change of a file's bytes or size made through one of the
 * kernel's inodes: the kernel's attributes and cached pages of the file's
 * other inodes that descriptors are open on are dropped before the change
 * is answered, so that those descriptors ask again (the kernel refreshes
 * only what it dropped, or what is older than attr_timeout). A file has
 * more than one inode once a failed move onto it left libfuse's node
 * under a hidden name standing for the file's name (dokanze_remove.cc):
 * a look-up of the name then makes a second node. The records of one file
 * are those of one path (a file removed while open: its hidden name).
 *
 * The request's own inode is not dropped: a write holds the pages it
 * writes locked until it is answered, and the invalidation would wait for
 * them. The others are dropped with no lock of the binding held; it waits
 * at most for reads of theirs in flight, which other workers serve. `rec`
 * is the handle changed through, else `path` (callbacks' form). */
void dropOtherInodes(DokanZEInstance *inst, OpenRec *rec, const char *path)
{
    uint64_t own = requestNode();
    std::vector<uint64_t> nodes;
    {
        BrMutexGuard lk(inst->recMu);
        const std::string file = rec ? rec->path : std::string(path ? path : "");
        for (OpenRec *r : inst->live) {
            uint64_t n = r->node.load();
            if (!r->dir && n && n != own && r->path == file &&
                std::find(nodes.begin(), nodes.end(), n) == nodes.end())
                nodes.push_back(n);
        }
    }
    for (uint64_t n : nodes) {
        int r = fuse_lowlevel_notify_inval_inode(fuse_get_session(inst->fuse), n, 0, 0);
        if (r && r != -ENOENT)
            dbgText("dokanze: the kernel's copy of an inode was not dropped: %s\n",
                    strerror(-r));
    }
}
} // namespace dokanze
