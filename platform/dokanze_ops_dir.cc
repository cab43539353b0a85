/* The drive binding's folder requests: opendir, the listing (readdir,
 * paged through ZeFindFiles or whole through FindFiles), releasedir and
 * mkdir. See dokanze_ops.cc for the threads the handlers run on. */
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

const size_t kMaxListing = 200000; /* entries kept for a whole-folder listing */

int fsOpendir(const char *path, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    int c = checkPath(path);
    if (c)
        return c;
    OpenRec *rec = new (std::nothrow) OpenRec;
    if (!rec)
        return -ENOMEM;
    rec->dir = true;
    rec->path = path;
    DOKAN_FILE_INFO tmp;
    int r = openTemp(inst, path, DOKAN_FILE_READ_DATA, true, &tmp);
    if (r) {
        delete rec;
        return r;
    }
    rec->info = tmp;
    rec->useFind = inst->ops.ZeFindFiles == nullptr;
    keepRec(inst, rec, fi);
    return 0;
}

int fsReleasedir(const char *path, struct fuse_file_info *fi)
{
    return fsRelease(path, fi);
}

/* A listed name as the kernel is given it: DOKAN_BACKSLASH_IN_NAME back to
 * the '\' it stands for. A name that could not be addressed again is left
 * out of listings (false). */
bool entryName(const WIN32_FIND_DATAW *d, char *out)
{
    char name[DOKAN_MAX_NAME];
    memcpy(name, d->cFileName, DOKAN_MAX_NAME);
    name[DOKAN_MAX_NAME - 1] = 0;
    if (!name[0] || strchr(name, '/') || strchr(name, '\\') || !validUtf8(name))
        return false;
    const size_t standIn = sizeof DOKAN_BACKSLASH_IN_NAME - 1;
    size_t o = 0;
    for (const char *p = name; *p;) {
        if (!strncmp(p, DOKAN_BACKSLASH_IN_NAME, standIn)) {
            out[o++] = '\\';
            p += standIn;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = 0;
    return o <= 255;
}

/* The attributes of a listing entry, the same getattr answers. */
void entryStat(const WIN32_FIND_DATAW *d, struct stat *st)
{
    fillStat(st, d->dwFileAttributes, d->ftCreationTime, d->ftLastAccessTime, d->ftLastWriteTime,
             ((uint64_t)d->nFileSizeHigh << 32) | d->nFileSizeLow);
}

/* Entries go with their attributes, but "." and "..": libfuse makes no
 * node for those, and given attributes it would list them with inode 0,
 * which readdir(3) skips. */
enum fuse_fill_dir_flags entryFlags(const char *name)
{
    bool dot = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
    return dot ? (enum fuse_fill_dir_flags)0 : FUSE_FILL_DIR_PLUS;
}

struct PageCtx {
    DokanZEInstance *inst;
    void *buf;
    fuse_fill_dir_t filler;
    uint32_t skipBelow; /* entries before this index were given already */
    unsigned added;
    bool full;
};

int pageFill(WIN32_FIND_DATAW *d, uint32_t index, void *cbctx)
{
    PageCtx *pc = static_cast<PageCtx *>(cbctx);
    if (!d || index < pc->skipBelow)
        return DOKAN_FILL_TAKEN;
    char name[DOKAN_MAX_NAME];
    if (!entryName(d, name) || isKeptHidden(pc->inst, name))
        return DOKAN_FILL_TAKEN;
    struct stat st;
    entryStat(d, &st);
    if (pc->filler(pc->buf, name, &st, (off_t)index + 1, entryFlags(name))) {
        pc->full = true;
        return DOKAN_FILL_FULL;
    }
    pc->added++;
    return DOKAN_FILL_TAKEN;
}

int wholeFill(WIN32_FIND_DATAW *d, DOKAN_FILE_INFO *info)
{
    OpenRec *rec = reinterpret_cast<OpenRec *>(info->DokanContext);
    char name[DOKAN_MAX_NAME];
    if (!rec || !d || rec->entries.size() >= kMaxListing)
        return 1;
    if (!entryName(d, name) || isKeptHidden(self(), name))
        return 0;
    Entry e;
    e.name = name;
    entryStat(d, &e.st);
    rec->entries.push_back(std::move(e));
    return 0;
}

int readdirWhole(DokanZEInstance *inst, const char *path, OpenRec *rec, void *buf,
                 fuse_fill_dir_t filler, off_t off)
{
    if (off == 0 || !rec->listed) {
        if (!inst->ops.FindFiles)
            return -ENOSYS;
        rec->entries.clear();
        rec->info.DokanContext = reinterpret_cast<uint64_t>(rec);
        int r = inst->ops.FindFiles(path, wholeFill, &rec->info);
        rec->info.DokanContext = 0;
        if (r < 0 && r != DOKAN_ERR_NO_MORE_FILES)
            return toErrno(r);
        rec->listed = true;
    }
    for (size_t i = (size_t)off; i < rec->entries.size(); i++) {
        if (filler(buf, rec->entries[i].name.c_str(), &rec->entries[i].st, (off_t)i + 1,
                   entryFlags(rec->entries[i].name.c_str())))
            break;
    }
    return 0;
}

int fsReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off,
              struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec)
        return -EBADF;
    std::string keep;
    path = pathOf(path, rec, &keep);
    if (off < 0 || off > (off_t)UINT32_MAX - 1)
        return -EINVAL;
    TRACE(inst, "readdir %s @%lld\n", path, (long long)off);
    if (rec->useFind)
        return readdirWhole(inst, path, rec, buf, filler, off);

    PageCtx pc = {inst, buf, filler, 0, 0, false};
    uint32_t index = (uint32_t)off;
    if (index != rec->next) {
        /* A seek elsewhere than where the listing stopped: list again from
         * the start and drop what comes before the wanted position. */
        pc.skipBelow = index;
        index = 0;
    }
    for (;;) {
        int r = inst->ops.ZeFindFiles(path, nullptr, index, pageFill, &rec->info, &pc);
        if (r == DOKAN_ERR_NO_MORE_FILES)
            return 0;
        if (r == DOKAN_ERR_CALL_NOT_IMPLEMENTED && index == 0 && pc.added == 0) {
            rec->useFind = true;
            return readdirWhole(inst, path, rec, buf, filler, off);
        }
        if (r < 0)
            return toErrno(r);
        if (r == 0 || (uint64_t)index + (uint64_t)r > UINT32_MAX - 1)
            return -EIO;
        index += (uint32_t)r;
        rec->next = index;
        if (pc.full || pc.added > 0)
            return 0;
    }
}

int fsMkdir(const char *path, mode_t mode)
{
    DokanZEInstance *inst = self();
    int c = checkPath(path);
    if (c)
        return c;
    if (!inst->ops.CreateDirectory)
        return -ENOSYS;
    DOKAN_FILE_INFO info;
    initInfo(inst, &info, true);
    int r = inst->ops.CreateDirectory(path, &info);
    if (r < 0)
        return toErrno(r);
    closeInfo(inst, path, &info);
    return 0;
}
} // namespace dokanze
