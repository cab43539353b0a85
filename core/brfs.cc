/* The walk's stat form, file times, error mapping and the directory walk
 * over POSIX. */
#include "core/brfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/voobj.h"

/* ---- errors ---- */

int brfs_errorFromWin32(unsigned long error)
{
    // Each Windows error number named here folds into one library code. Any number not listed
    // gives BRERR_UNSPECIFIED.
    switch (error) {
    case 2:
    case 3:
    case 15:
        return BRERR_NOENT;
    case 5:
        return BRERR_NOTAUTH;
    case 109:
        return BRERR_NOCONN;
    case 232:
        return BRERR_CONNRESET;
    case 996:
        return BRERR_AGAIN;
    default:
        return BRERR_UNSPECIFIED;
    }
}

// Several errno values share one code: ENOENT and ENOTDIR both give BRERR_NOENT, and EACCES and
// EPERM both give BRERR_NOTAUTH. ENAMETOOLONG is reported as BRERR_NOSPACE, alongside ENOSPC and
// EDQUOT.
int brfs_errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return BRERR_NOENT;
    case EACCES:
    case EPERM:
        return BRERR_NOTAUTH;
    case EPIPE:
        return BRERR_CONNRESET;
    case EAGAIN:
        return BRERR_AGAIN;
    case EEXIST:
        return BRERR_EXISTS;
    case ENOTEMPTY:
        return BRERR_NOTEMPTY;
    case ENOSPC:
    case EDQUOT:
        return BRERR_NOSPACE;
    case EROFS:
        return BRERR_READONLY;
    case ENAMETOOLONG:
        return BRERR_NOSPACE;
    case EBUSY:
        return BRERR_BUSY;
    case EXDEV:
        return BRERR_UNSUPPORTED;
    case ENOMEM:
        return BRERR_NOMEM;
    case EINTR:
        return BRERR_INTR;
    default:
        return BRERR_UNSPECIFIED;
    }
}

/* ---- stat ---- */

namespace {

// Only the two times the walk's stat form carries; the access time is not kept.
struct Times {
    struct timespec mtime, btime;
};

/* Modification and creation times; the creation time is the modification
 * time where the file system keeps none. */
int statTimes(int dirfd, const char *path, int atFlags, struct stat *st, Times *t)
{
    struct statx sx;
    // statx is asked for the basic fields plus the creation time, and any failure collapses to
    // BRERR_UNSPECIFIED. stx_mask tells afterwards whether the creation time was actually
    // supplied.
    if (statx(dirfd, path, atFlags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return BRERR_UNSPECIFIED;
    // Only mode, size, device and inode are copied into st; every other field stays zero, so
    // callers must read no more than these.
    memset(st, 0, sizeof *st);
    st->st_mode = sx.stx_mode;
    st->st_size = (off_t)sx.stx_size;
    // The device is rebuilt from its major and minor halves so the walk's cycle check can compare
    // whole dev_t values.
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    t->mtime = {(time_t)sx.stx_mtime.tv_sec, (long)sx.stx_mtime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME)
        t->btime = {(time_t)sx.stx_btime.tv_sec, (long)sx.stx_btime.tv_nsec};
    else
        t->btime = t->mtime;
    return 0;
}

// Truncates to whole milliseconds: tv_sec 5 with tv_nsec 999999999 gives 5999.
int64_t ms(const struct timespec &ts) { return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000; }

void fillFs(brfs_stat_s *out, const struct stat &st, const Times &t, bool millis)
{
    out->mode = (int)(st.st_mode & S_IFMT);
    out->size = st.st_size;
    // millis picks the unit for both times at once; in seconds mode tv_nsec is dropped entirely.
    out->lastWriteTime = millis ? ms(t.mtime) : (int64_t)t.mtime.tv_sec;
    out->creationTime = millis ? ms(t.btime) : (int64_t)t.btime.tv_sec;
    out->reserved = 0;
}

// follow chooses whether a symbolic link at path is resolved or stat'ed as itself. NULL arguments
// are rejected before statx runs.
int fsStat(const char *path, brfs_stat_s *out, bool millis, bool follow)
{
    struct stat st;
    Times t;
    if (!path || !out || statTimes(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, &st, &t) != 0)
        return BRERR_UNSPECIFIED;
    fillFs(out, st, t, millis);
    return 0;
}

} // namespace

// Both public stats follow links and differ only in the time unit.
int brfs_stat(const char *path, brfs_stat_s *out) { return fsStat(path, out, false, true); }
int brfs_statMs(const char *path, brfs_stat_s *out) { return fsStat(path, out, true, true); }
int brfs_utimes(const char *path, const brfs_timeval *tv)
{
    struct timespec ts[2];
    // A NULL path does nothing and still answers 0, like every other outcome here.
    if (!path)
        return 0;
    if (tv) {
        for (int i = 0; i < 2; i++) {
            ts[i].tv_sec = (time_t)tv[i].sec;
            // Microseconds are cut to whole milliseconds, then scaled to nanoseconds: usec 123456
            // gives 123 ms and tv_nsec 123000000.
            ts[i].tv_nsec = (long)(tv[i].usec / 1000 * 1000000);
        }
    }
    // With tv NULL, utimensat sets both times to the current time. Its return value is not
    // examined.
    utimensat(AT_FDCWD, path, tv ? ts : nullptr, 0);
    return 0;
}

// Ignores both arguments, so the creation time stays whatever the file system keeps.
int brfs_setCreationTime(const char *path, const brfs_timeval *tv) { return 0; }

int brfs_fullPath(const char *path, char *buf, int len) { return brfile_fullPath(path, buf, len); }

/* ---- the walk ---- */

namespace {

#define WTAG "FTW"

// One open directory on the current ancestry. The stack of these serves both as the recursion and
// as the set the cycle check searches.
struct Level {
    DIR *dir;
    int pathLen;    /* length of the directory's path, without the slash added */
    int nameOffset; /* the directory's own name offset */
    dev_t dev;
    ino_t ino;
};

// State for a single brfs_nftw call: the walker the callback sees, and the directories open from
// the root down to the one being listed.
struct Walk {
    brfs_walker *w;
    std::vector<Level> stack;
};

// The callback receives the walker's path buffer, which the walk rewrites in place between calls.
int report(Walk &k, brfs_stat_s *st, int kind)
{
    brfs_walker *w = k.w;
    return w->callback(w->path, st, kind, w, w->user);
}

// Answer 2 (skip) matters only for a directory reported before its contents. Once that choice is
// acted on it becomes 0, so the enclosing loop goes on.
inline int settle(int r) { return r == 2 ? 0 : r; }

// limit -1 means no limit; otherwise a directory at depth d is listed only while d < limit. For
// example, limit 1 lists the root's entries but enters no subdirectory.
inline bool mayDescend(const brfs_walker *w) { return w->limit == -1 || w->depth < w->limit; }

void depthMessage(brfs_walker *w)
{
    brlog(WTAG, BRLOG_VERBOSE, "%2d +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (%s)!\n",
          w->depth, w->path);
}

/* Visits the entry whose path is in the walker. Answers 1 with `level`
 * filled when its contents are to be walked, else 0 with *result set. */
int enter(Walk &k, bool follow, Level *level, int *result)
{
    brfs_walker *w = k.w;
    brfs_stat_s st;
    struct stat raw;
    Times t;

    /* Below the root an entry is named relative to the directory being
     * listed: the kernel does not walk the whole path again for each. */
    int at = AT_FDCWD;
    // The root, with the stack empty, is stat'ed by its full absolute path.
    const char *name = w->path;
    if (!k.stack.empty()) {
        at = dirfd(k.stack.back().dir);
        name = w->path + w->nameOffset;
    }
    // follow is true only for the root. A symbolic link below it is therefore stat'ed as itself
    // and, not being a directory, reported with kind 0.
    if (statTimes(at, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, &raw, &t) != 0) {
        brlog(WTAG, BRLOG_WARNING, "%2d +++ RSTAT FAIL: %s\n", w->depth, w->path);
        // A failed stat is still reported, with kind 3 and a zeroed form.
        memset(&st, 0, sizeof st);
        *result = settle(report(k, &st, 3));
        return 0;
    }
    fillFs(&st, raw, t, true);
    if (!S_ISDIR(raw.st_mode)) {
        *result = settle(report(k, &st, 0));
        return 0;
    }
    // A directory matching an open ancestor by device and inode would loop forever, so it is
    // reported with kind 2 and not entered.
    for (auto &l : k.stack) {
        if (l.dev == raw.st_dev && l.ino == raw.st_ino) {
            brlog(WTAG, BRLOG_WARNING, "%2d +++ DIRECTORY CYCLE: %s\n", w->depth, w->path);
            *result = settle(report(k, &st, 2));
            return 0;
        }
    }
    // Opened relative to the parent's descriptor with the same no-follow rule as the stat, so a
    // symbolic link below the root is not opened as a directory.
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        // When fdopendir fails the descriptor is still open and must be closed here.
        if (fd >= 0)
            close(fd);
        *result = settle(report(k, &st, 2));
        return 0;
    }
    *level = {dir, (int)strlen(w->path), w->nameOffset, raw.st_dev, raw.st_ino};

    // Pre-order mode reports the directory once, before its contents. Answer 1 ends the walk and 2
    // skips its contents; both close the listing.
    if (!(w->flags & BRFS_DEPTH)) {
        int r = report(k, &st, 1);
        if (r == 1 || r == 2) {
            closedir(dir);
            *result = settle(r);
            return 0;
        }
        if (mayDescend(w))
            return 1;
        depthMessage(w);
        closedir(dir);
        *result = r;
        return 0;
    }
    // Depth-first with BRFS_PRE: an extra report before the contents, flagged through marker so
    // the callback can tell it from the report that leave makes afterwards.
    if (w->flags & BRFS_PRE) {
        w->marker = BRFS_PRE;
        int r = report(k, &st, 1);
        w->marker = 0;
        if (r == 1 || r == 2) {
            closedir(dir);
            *result = settle(r);
            return 0;
        }
    }
    // Depth-first but too deep to list: the single kind-1 report happens here, since leave will
    // never run for this directory.
    if (mayDescend(w))
        return 1;
    depthMessage(w);
    closedir(dir);
    *result = settle(report(k, &st, 1));
    return 0;
}

/* Ends the listing of the top level (which returned 0): restores the
 * path, and in depth-first mode reports the directory after its contents. */
int leave(Walk &k)
{
    brfs_walker *w = k.w;
    // Copied out before pop_back, which would invalidate a reference to the top element.
    Level l = k.stack.back();
    k.stack.pop_back();
    closedir(l.dir);
    // Cutting at the saved length turns the path back into the directory's own, dropping the last
    // child's name.
    w->path[l.pathLen] = 0;
    w->nameOffset = l.nameOffset;
    w->depth--;
    if (!(w->flags & BRFS_DEPTH))
        return 0;
    brfs_stat_s st;
    // Re-stat'ed by path, following a link only for the root, as when it was entered. If this stat
    // fails, the after-contents report is skipped silently.
    if (fsStat(w->path, &st, true, k.stack.empty()) != 0)
        return 0;
    return settle(report(k, &st, 1));
}

// Closes every directory still open when the walk ends before its listings finish.
void unwind(Walk &k)
{
    for (auto &l : k.stack)
        closedir(l.dir);
    k.stack.clear();
}

} // namespace

int brfs_nftw(const char *path, brfs_walk_fn callback, int limit, unsigned flags, void *user)
{
    if (!path || !callback)
        return BRERR_INVAL;
    // The walker is heap-allocated because it holds the full path buffer, and zeroed so depth,
    // marker and longName start at 0.
    auto *w = static_cast<brfs_walker *>(calloc(1, sizeof(brfs_walker)));
    if (!w)
        return BRERR_NOMEM;
    Walk k{w, {}};
    int result = 0;
    bool tooLong = false;
    w->limit = limit;
    w->flags = flags;
    w->size = BRFS_PATH_MAX;
    w->callback = callback;
    w->user = user;
    // The root is made absolute first; a negative answer is returned unchanged.
    int rc = brfile_fullPath(path, w->path, BRFS_PATH_MAX);
    if (rc < 0) {
        free(w);
        return rc;
    }
    const char *slash = strrchr(w->path, '/');
    // nameOffset points just past the last slash: for /a/b it is 3.
    w->nameOffset = (int)(slash - w->path) + 1;

    Level level;
    // The root is entered with links followed. If it is not a directory, or is not to be listed,
    // the stack stays empty and result already holds its visit answer.
    if (enter(k, true, &level, &result)) {
        k.stack.push_back(level);
        w->depth = 1;
    }
    while (!k.stack.empty()) {
        Level &top = k.stack.back();
        errno = 0;
        // A NULL from readdir ends this directory's listing, whether at its end or on an error;
        // leave then closes it.
        struct dirent *e = readdir(top.dir);
        int r;
        if (!e) {
            r = leave(k);
        } else {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            int base = top.pathLen;
            // A slash is added unless the path already ends in one, as the root / does.
            if (base > 0 && w->path[base - 1] != '/')
                w->path[base++] = '/';
            size_t n = strlen(e->d_name);
            // There must be room for the terminator: base 4090 with a 6-byte name gives 4096 and
            // is refused.
            if (base + n >= BRFS_PATH_MAX) {
                /* Reported under its folder's path: the walk goes on. */
                w->path[top.pathLen] = 0;
                brlog(WTAG, BRLOG_ERROR, "%2d +++ PATH TOO LONG BELOW: %s\n", w->depth, w->path);
                tooLong = true;
                brfs_stat_s st;
                memset(&st, 0, sizeof st);
                // longName points into readdir's entry and is set only for the duration of this
                // callback.
                w->longName = e->d_name;
                r = settle(report(k, &st, 4));
                w->longName = nullptr;
            } else {
                // The copy includes the terminator, so the path ends exactly at the new name.
                memcpy(w->path + base, e->d_name, n + 1);
                w->nameOffset = base;
                // A directory to list is pushed, and the next pass reads its first entry.
                // Otherwise the path and offset return to the listing's own before the answer is
                // judged.
                if (enter(k, false, &level, &r)) {
                    k.stack.push_back(level);
                    w->depth++;
                    continue;
                }
                w->path[top.pathLen] = 0;
                w->nameOffset = top.nameOffset;
            }
        }
        /* r is the visit result of a finished entry of the listing now on
         * top, or the root's own result once the stack is empty. */
        for (;;) {
            if (k.stack.empty()) {
                // With the stack empty this is the final result. It becomes BRERR_NOSPACE only
                // when the walk finished by itself after some name did not fit.
                result = r == 0 && tooLong ? BRERR_NOSPACE : r;
                goto out;
            }
            if (r == 0)
                break;
            // 3 skips the rest of this listing: leave closes it, and leave's own answer is then
            // judged against the parent in turn. Any other non-zero answer ends the walk.
            if (r != 3) {
                result = r;
                goto out;
            }
            /* 3: the rest of this listing is skipped; it ends with 0 */
            r = leave(k);
        }
    }
out:
    unwind(k);
    free(w);
    return result;
}
