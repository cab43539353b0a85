/* The drive binding's attribute requests: getattr, utimens, chmod, chown
 * and statfs, answered through GetFileInformation, SetFileTime and the
 * callbacks' volume calls. See dokanze_ops.cc for the threads the handlers
 * run on. */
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

namespace {

/* What a change of a name's times or mode acts on: the handle's record,
 * held for reading (RecUse) until the change is answered, and the local
 * copy the change lands on when there is one (the handle's, or the one
 * behind a hidden name of a file removed while open); else the change
 * goes to the callbacks. */
struct ChangeTarget {
    std::optional<RecUse> use;
    std::shared_ptr<LocalCopy> removed;
    LocalCopy *copy = nullptr;
};

/* Fills *on for a change by `path`, or by the handle `rec` (reopened
 * first when detached): 0, or the -errno the change answers. */
int changeTarget(DokanZEInstance *inst, const char *path, OpenRec *rec, ChangeTarget *on)
{
    if (!rec) {
        if (int c = checkPath(path))
            return c;
        on->removed = removedCopy(inst, path);
        on->copy = on->removed.get();
        return 0;
    }
    if (int d = reattach(inst, rec))
        return d;
    on->use.emplace(rec);
    on->copy = on->use->copy();
    return 0;
}

} // namespace

int fsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec) {
        int c = checkPath(path);
        if (c)
            return c;
    }
    std::string keep;
    const char *p = pathOf(path, rec, &keep);
    TRACE(inst, "getattr %s\n", p);
    if (rec) {
        RecUse use(rec);
        if (use.copy())
            return statCopy(*use.copy(), st);
        return statPath(inst, p, &rec->info, st);
    }
    /* A hidden name of a file removed while open: libfuse's stat of the
     * inode (fstat of a descriptor) comes by that name. */
    if (std::shared_ptr<LocalCopy> copy = removedCopy(inst, p))
        return statCopy(*copy, st);
    /* libfuse's choice of the hidden name, within an unlink of an open
     * file or a rename over one: it asks the stat of candidates until one
     * is absent, and fails the request with EBUSY when a stat fails
     * otherwise (the service unreachable, say). A candidate the binding
     * holds nothing under is absent: the service is not asked. */
    uint32_t op = requestOpcode();
    if ((op == FUSE_UNLINK || op == FUSE_RENAME || op == FUSE_RENAME2) && unheldHidden(inst, p))
        return -ENOENT;
    DOKAN_FILE_INFO tmp;
    initInfo(inst, &tmp, false);
    return statPath(inst, p, &tmp, st);
}

int fsUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    ChangeTarget on;
    if (int e = changeTarget(inst, path, rec, &on))
        return e;
    if (on.copy)
        return futimens(on.copy->fd, tv) == 0 ? 0 : -errno;
    if (!inst->ops.SetFileTime)
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ft[2];
    const uint64_t *p[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; i++) {
        struct timespec t = tv ? tv[i] : now;
        if (t.tv_nsec == UTIME_OMIT)
            continue;
        if (t.tv_nsec == UTIME_NOW)
            t = now;
        ft[i] = toFileTime(t);
        p[i] = &ft[i];
    }
    DOKAN_FILE_INFO tmp;
    if (!rec)
        initInfo(inst, &tmp, false);
    std::string keep;
    return toErrno(inst->ops.SetFileTime(pathOf(path, rec, &keep), nullptr, p[0], p[1],
                                         rec ? &rec->info : &tmp));
}

/* The attributes hold one permission, read-only or not, and that one is
 * the service's: a file or folder shows 0600 or 0700, or 0400 or 0500
 * where the service keeps it read-only. A mode change is accepted without
 * being stored, whatever the mode, as long as the name is there: the
 * mount is the user's alone, so the group's and others' bits mean
 * nothing, and tools that copy trees (rsync -a, tar x, cp -p) treat a
 * refused chmod as a failed copy although every byte arrived. The mode
 * shown afterwards is still the drive's. */
int fsChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    ChangeTarget on;
    if (int e = changeTarget(inst, path, rec, &on))
        return e;
    struct stat st;
    if (on.copy)
        return statCopy(*on.copy, &st);
    DOKAN_FILE_INFO tmp;
    DOKAN_FILE_INFO *info = rec ? &rec->info : &tmp;
    if (!rec)
        initInfo(inst, &tmp, false);
    std::string keep;
    int r = statPath(inst, pathOf(path, rec, &keep), info, &st);
    if (r == 0 && (mode & 07777) != (st.st_mode & 07777))
        TRACE(inst, "dokanze: mode %o of %s kept as %o\n", (unsigned)(mode & 07777), path ? path : "",
                (unsigned)(st.st_mode & 07777));
    return r;
}

int fsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if ((uid != (uid_t)-1 && uid != getuid()) || (gid != (gid_t)-1 && gid != getgid()))
        return -EPERM;
    return 0;
}

int fsStatfs(const char *path, struct statvfs *sv)
{
    DokanZEInstance *inst = enter();
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = sv->f_frsize = 4096;
    sv->f_namemax = 255;
    DOKAN_FILE_INFO info;
    initInfo(inst, &info, false);
    uint64_t avail = 0, total = 0, totalFree = 0;
    if (inst->ops.GetDiskFreeSpace && inst->ops.GetDiskFreeSpace(&avail, &total, &totalFree, &info) >= 0) {
        sv->f_blocks = total / 4096;
        sv->f_bfree = totalFree / 4096;
        sv->f_bavail = avail / 4096;
        if (sv->f_bfree > sv->f_blocks)
            sv->f_bfree = sv->f_blocks;
        if (sv->f_bavail > sv->f_bfree)
            sv->f_bavail = sv->f_bfree;
    }
    if (inst->ops.GetVolumeInformation) {
        char vol[256] = "", fs[64] = "";
        uint32_t serial = 0, maxc = 0, fsflags = 0;
        initInfo(inst, &info, false);
        if (inst->ops.GetVolumeInformation(vol, sizeof vol, &serial, &maxc, &fsflags, fs, sizeof fs,
                                           &info) >= 0) {
            if (maxc >= 1 && maxc < 255)
                sv->f_namemax = maxc;
            sv->f_fsid = serial;
        }
    }
    return 0;
}
} // namespace dokanze
