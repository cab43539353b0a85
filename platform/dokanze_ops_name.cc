/* The drive binding's requests that remove or move a name: unlink, rmdir
 * and rename through the callbacks' open, mark and close. See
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

/* Deletes the way the callbacks expect: open, check, mark, close (which
 * answers the delete). The name is looked up afterwards: gone is success,
 * whatever the close said (a delete whose reply was lost may have been
 * made); still there is the close's failure (the callbacks' refusal keeps
 * its meaning), else -EIO; a look-up that fails leaves the close's answer. */
int removeCommon(DokanZEInstance *inst, const char *path, bool dir)
{
    int c = checkPath(path);
    if (c)
        return c;
    struct stat st;
    DOKAN_FILE_INFO info;
    initInfo(inst, &info, false);
    int r = statPath(inst, path, &info, &st);
    if (r)
        return r;
    if (dir && !S_ISDIR(st.st_mode))
        return -ENOTDIR;
    if (!dir && S_ISDIR(st.st_mode))
        return -EISDIR;
    int (*check)(const char *, DOKAN_FILE_INFO *) =
        dir ? inst->ops.DeleteDirectory : inst->ops.DeleteFile;
    if (!check)
        return -ENOSYS;
    r = openTemp(inst, path, DOKAN_DELETE, dir, &info);
    if (r)
        return r;
    int cr = check(path, &info);
    if (cr >= 0)
        info.DeleteOnClose = 1;
    if (inst->ops.Cleanup)
        inst->ops.Cleanup(path, &info);
    int closed = inst->ops.CloseFile ? inst->ops.CloseFile(path, &info) : 0;
    if (cr < 0)
        return toErrno(cr);
    /* A look-up that shows the name gone is success, whatever the close
     * said; one that shows it still there is a failure, whatever the close
     * said; one that fails says nothing, and the close's answer holds. */
    DOKAN_FILE_INFO probe;
    initInfo(inst, &probe, dir);
    int pr = statPath(inst, path, &probe, &st);
    if (pr == -ENOENT)
        return 0;
    int err = toErrno(closed);
    if (pr != 0 && !err)
        return 0;
    return err && err != -ENOENT ? err : -EIO;
}

int fsUnlink(const char *path)
{
    DokanZEInstance *inst = self();
    /* libfuse's removal of a hidden name at the last release. */
    int rc;
    if (unlinkHidden(inst, path, &rc))
        return rc;
    /* A name whose file is open under a hidden name standing for it. */
    if (unlinkAliased(inst, path, &rc))
        return rc;
    return removeCommon(inst, path, false);
}

int fsRmdir(const char *path)
{
    return removeCommon(self(), path, true);
}

int fsRename(const char *from, const char *to, unsigned int flags)
{
    DokanZEInstance *inst = self();
    int c = checkPath(from);
    if (!c)
        c = checkPath(to);
    if (c)
        return c;
    if (flags & ~(unsigned)RENAME_NOREPLACE)
        return -EINVAL;
    if (!inst->ops.MoveFile)
        return -ENOSYS;
    /* A removed file's hidden name cannot take a name again. */
    if (removedCopy(inst, from))
        return -ENOENT;
    /* libfuse moves a name it removes while the file is open (an unlink,
     * or a rename over it) to a hidden name of its making. */
    const char *last = strrchr(to, '/');
    if (flags == 0 && !strncmp(last ? last + 1 : to, kHiddenPrefix, strlen(kHiddenPrefix))) {
        switch (requestOpcode()) {
        case FUSE_UNLINK: return removeOpenFile(inst, from, to);
        case FUSE_RENAME:
        case FUSE_RENAME2: return hideTarget(inst, from, to);
        default: return -EIO; /* libfuse hides for nothing else */
        }
    }
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, from, DOKAN_DELETE, false, &info);
    if (r)
        return r;
    int mr = inst->ops.MoveFile(from, to, (flags & RENAME_NOREPLACE) ? 0 : 1, &info);
    closeInfo(inst, mr >= 0 ? to : from, &info);
    if (mr >= 0)
        renamedInRecords(inst, from, to);
    return toErrno(mr);
}
} // namespace dokanze
