/* Files, directories and paths over POSIX. */
#include "core/brfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/voobj.h"

#define TAG "VOFILE"

/* ---- errors ---- */

int brfs_errorFromWin32(unsigned long error)
{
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

struct Times {
    struct timespec mtime, btime;
};

/* Modification and creation times; the creation time is the modification
 * time where the file system keeps none. */
int statTimes(int dirfd, const char *path, int atFlags, struct stat *st, Times *t)
{
    struct statx sx;
    if (statx(dirfd, path, atFlags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return -1;
    memset(st, 0, sizeof *st);
    st->st_mode = sx.stx_mode;
    st->st_size = (off_t)sx.stx_size;
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    t->mtime = {(time_t)sx.stx_mtime.tv_sec, (long)sx.stx_mtime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME)
        t->btime = {(time_t)sx.stx_btime.tv_sec, (long)sx.stx_btime.tv_nsec};
    else
        t->btime = t->mtime;
    return 0;
}

int64_t ms(const struct timespec &ts) { return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000; }

void fillFs(brfs_stat_s *out, const struct stat &st, const Times &t, bool millis)
{
    out->mode = (int)(st.st_mode & S_IFMT);
    out->size = st.st_size;
    out->lastWriteTime = millis ? ms(t.mtime) : (int64_t)t.mtime.tv_sec;
    out->creationTime = millis ? ms(t.btime) : (int64_t)t.btime.tv_sec;
    out->reserved = 0;
}

int fsStat(const char *path, brfs_stat_s *out, bool millis, bool follow)
{
    struct stat st;
    Times t;
    if (!path || !out || statTimes(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, &st, &t) != 0)
        return -1;
    fillFs(out, st, t, millis);
    return 0;
}

} // namespace

int brfs_stat(const char *path, brfs_stat_s *out) { return fsStat(path, out, false, true); }
int brfs_statMs(const char *path, brfs_stat_s *out) { return fsStat(path, out, true, true); }

int brfile_stat(const char *path, brfile_stat_s *out)
{
    struct stat st;
    Times t;
    if (!path || !out)
        return BRERR_INVAL;
    if (statTimes(AT_FDCWD, path, 0, &st, &t) != 0) {
        brlog("VoFileWin32", BRLOG_VERBOSE4, "stat('%s') failed: %d\n", path, errno);
        return -1;
    }
    out->isDir = S_ISDIR(st.st_mode) ? 1 : 0;
    out->size = st.st_size;
    out->blocks = (st.st_size + 4095) / 4096;
    out->blockSize = 4096;
    out->creationTime = t.btime.tv_sec;
    out->lastWriteTime = t.mtime.tv_sec;
    return 0;
}

int brfile_statMs(const char *path, brfile_stat_s *out)
{
    int rc = brfile_stat(path, out);
    if (rc == 0) {
        out->creationTime *= 1000;
        out->lastWriteTime *= 1000;
    }
    return rc;
}

void brfile_getFileTimes(brfs_stat_s *out, const char *path)
{
    struct stat st;
    Times t;
    if (!out || !path || statTimes(AT_FDCWD, path, 0, &st, &t) != 0)
        return;
    out->lastWriteTime = t.mtime.tv_sec;
    out->creationTime = t.btime.tv_sec;
}

int brfs_utimes(const char *path, const brfs_timeval *tv)
{
    struct timespec ts[2];
    if (!path)
        return 0;
    if (tv) {
        for (int i = 0; i < 2; i++) {
            ts[i].tv_sec = (time_t)tv[i].sec;
            ts[i].tv_nsec = (long)(tv[i].usec / 1000 * 1000000);
        }
    }
    utimensat(AT_FDCWD, path, tv ? ts : nullptr, 0);
    return 0;
}

int brfs_setCreationTime(const char *path, const brfs_timeval *tv) { return 0; }

/* ---- paths ---- */

int brfile_fullPath(const char *path, char *buf, int len)
{
    if (!path || !buf || len <= 0)
        return BRERR_INVAL;
    std::string in;
    if (path[0] != '/') {
        char cwd[BRFILE_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return BRERR_INVAL;
        in = cwd;
        in += '/';
    }
    in += path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos)
            j = in.size();
        std::string part = in.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto &p : parts)
        out += "/" + p;
    if (out.empty())
        out = "/";
    if ((int)out.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, out.c_str(), out.size() + 1);
    return 0;
}

int brfs_fullPath(const char *path, char *buf, int len) { return brfile_fullPath(path, buf, len); }

int brfile_getTempDir(char *buf, int len)
{
    const char *t = getenv("TMPDIR");
    std::string d = t && t[0] == '/' ? t : "/tmp";
    if (d.back() != '/')
        d += '/';
    if (!buf || (int)d.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, d.c_str(), d.size() + 1);
    return 0;
}

namespace {

int homeDir(std::string *out)
{
    const char *h = getenv("HOME");
    if (h && h[0] == '/') {
        *out = h;
        return 0;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/') {
        *out = res->pw_dir;
        return 0;
    }
    return BRERR_NOENT;
}

/* The value of XDG_<name>_DIR as xdg-user-dir gives it: the user-dirs file
 * of the config home, then the environment, then the home folder (its
 * "Desktop" folder for the desktop). */
std::string userDir(const std::string &home, const std::string &config, const char *name)
{
    std::string key = std::string("XDG_") + name + "_DIR=";
    std::string value;
    bool found = false;
    if (FILE *f = fopen((config + "/user-dirs.dirs").c_str(), "re")) {
        char line[BRFILE_PATH_MAX];
        while (fgets(line, sizeof line, f)) {
            char *p = line;
            while (*p == ' ' || *p == '\t')
                p++;
            if (strncmp(p, key.c_str(), key.size()) != 0)
                continue;
            p += key.size();
            std::string v = p;
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
                v.pop_back();
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            if (v.rfind("$HOME", 0) == 0)
                v = home + v.substr(5);
            if (!v.empty() && v[0] == '/') {
                value = v;
                found = true;
            }
        }
        fclose(f);
    }
    if (!found) {
        const char *env = getenv(key.substr(0, key.size() - 1).c_str());
        if (env && env[0] == '/')
            return env;
        return strcmp(name, "DESKTOP") == 0 ? home + "/Desktop" : home;
    }
    return value;
}

} // namespace

int brfile_getFolder(int kind, char *buf, int len)
{
    std::string home, dir;
    if (homeDir(&home) < 0)
        return BRERR_NOENT;
    const char *cfg = getenv("XDG_CONFIG_HOME");
    std::string config = cfg && cfg[0] == '/' ? cfg : home + "/.config";
    switch (kind) {
    case BRFOLDER_LOCAL_APPDATA: {
        const char *d = getenv("XDG_DATA_HOME");
        dir = d && d[0] == '/' ? d : home + "/.local/share";
        break;
    }
    case BRFOLDER_APPDATA:
        dir = config;
        break;
    case BRFOLDER_DOCUMENTS:
        dir = userDir(home, config, "DOCUMENTS");
        break;
    case BRFOLDER_MUSIC:
        dir = userDir(home, config, "MUSIC");
        break;
    case BRFOLDER_VIDEOS:
        dir = userDir(home, config, "VIDEOS");
        break;
    case BRFOLDER_PICTURES:
        dir = userDir(home, config, "PICTURES");
        break;
    case BRFOLDER_DESKTOP:
        dir = userDir(home, config, "DESKTOP");
        break;
    default:
        return BRERR_NOENT;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!buf || (int)dir.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, dir.c_str(), dir.size() + 1);
    return 0;
}

/* ---- files and directories ---- */

int brfile_mkdirsMode(const char *path, unsigned mode)
{
    if (!path || !*path)
        return BRERR_INVAL;
    size_t n = strlen(path);
    if (n >= BRFILE_PATH_MAX)
        return BRERR_NOSPACE;
    char buf[BRFILE_PATH_MAX];
    memcpy(buf, path, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] != '/' && buf[i] != 0)
            continue;
        if (buf[i - 1] == '/')
            continue; /* an empty part, as in "a//b" or a trailing '/' */
        char keep = buf[i];
        buf[i] = 0;
        if (mkdir(buf, (mode_t)mode) != 0) {
            int e = errno;
            struct stat st;
            if (!(e == EEXIST && stat(buf, &st) == 0 && S_ISDIR(st.st_mode))) {
                brlog(TAG, BRLOG_ERROR, "Failed to create dir: %lu '%s'\n", (unsigned long)e, buf);
                return -1;
            }
        }
        buf[i] = keep;
    }
    return 0;
}

int brfile_mkdirs(const char *path) { return brfile_mkdirsMode(path, 0777); }

int brfile_unlink(const char *path)
{
    if (!path)
        return BRERR_INVAL;
    if (unlink(path) != 0) {
        brlog(TAG, BRLOG_INFO, "      - UNLINKING ERROR: %d!\n", errno);
        return -1;
    }
    return 0;
}

int brfile_unlinkPrefix(const char *prefix)
{
    if (!prefix || !*prefix)
        return BRERR_INVAL;
    const char *slash = strrchr(prefix, '/');
    std::string dir = slash ? std::string(prefix, slash == prefix ? 1 : (size_t)(slash - prefix)) : ".";
    std::string name = slash ? slash + 1 : prefix;
    if (name.empty())
        return BRERR_INVAL;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    std::vector<std::string> doomed;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, name.c_str(), name.size()) != 0)
            continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            doomed.push_back(e->d_name);
    }
    int rc = 0;
    for (auto &f : doomed) {
        if (unlinkat(dfd, f.c_str(), 0) != 0 && errno != ENOENT) {
            brlog(TAG, BRLOG_INFO, "      - UNLINKING ERROR: %d!\n", errno);
            rc = -1;
        }
    }
    closedir(d);
    return rc;
}

namespace {

/* Copies a regular file to a new `to` (never replacing one), keeping its
 * mode bits and modification time; the partial copy is removed on failure. */
int copyFile(const char *from, const char *to)
{
    int rc = 0;
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return brfs_errorFromErrno(errno);
    struct stat st;
    int out = -1;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        rc = BRERR_UNSUPPORTED;
        goto done;
    }
    out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        rc = brfs_errorFromErrno(errno);
        goto done;
    }
    for (;;) {
        char buf[65536];
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = brfs_errorFromErrno(errno);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                rc = w < 0 ? brfs_errorFromErrno(errno) : BRERR_IO;
                break;
            }
            off += w;
        }
        if (rc)
            break;
    }
    if (rc == 0) {
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        futimens(out, ts);
        if (fsync(out) != 0)
            rc = brfs_errorFromErrno(errno);
    }
    if (close(out) != 0 && rc == 0)
        rc = brfs_errorFromErrno(errno);
    if (rc)
        unlink(to);
done:
    close(in);
    return rc;
}

} // namespace

int brfile_rename(const char *from, const char *to)
{
    if (!from || !to)
        return BRERR_INVAL;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        /* A file system without the no-replace move: check, then move. */
        struct stat st;
        if (lstat(to, &st) == 0)
            return BRERR_EXISTS;
        if (rename(from, to) == 0)
            return 0;
        e = errno;
    }
    if (e == EXDEV) {
        int rc = copyFile(from, to);
        if (rc == 0 && unlink(from) != 0) {
            rc = brfs_errorFromErrno(errno);
            unlink(to);
        }
        return rc;
    }
    return brfs_errorFromErrno(e);
}

int brfile_truncate(const char *path, int64_t size)
{
    if (!path || size < 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = ftruncate(fd, (off_t)size) == 0 ? 0 : -1;
    close(fd);
    return rc;
}

int brfile_getAttributes(const char *path)
{
    struct stat st;
    if (!path)
        return BRERR_INVAL;
    if (stat(path, &st) != 0)
        return brfs_errorFromErrno(errno);
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    return name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 ? (int)VOSTREAM_HIDDEN : 0;
}

int brfile_setHidden(const char *path, unsigned flags)
{
    int rc = brfile_getAttributes(path);
    return rc < 0 ? rc : 0;
}

int brfile_diskSpace(const char *path, brfile_statfs_s *out)
{
    struct statvfs v;
    if (!path || !out || statvfs(path, &v) != 0)
        return BRERR_IO;
    memset(out, 0, sizeof *out);
    uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    out->unit = 1024;
    out->total = (int64_t)(v.f_blocks * unit / 1024);
    out->free = (int64_t)(v.f_bfree * unit / 1024);
    out->available = (int64_t)(v.f_bavail * unit / 1024);
    return 0;
}

int brfile_setOwner(const char *path, const char *account, int form)
{
    if (form == 4) {
        brlog(TAG, BRLOG_ERROR, "Can't set ownership from struct!\n");
        return BRERR_INVAL;
    }
    if (!path || !account)
        return BRERR_INVAL;
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(account, &pw, buf, sizeof buf, &res) != 0 || !res)
        return BRERR_INVAL;
    return lchown(path, res->pw_uid, (gid_t)-1) == 0 ? 0 : BRERR_INVAL;
}

int brfile_resolveShortcut(const char *path, char *buf, int len) { return -1; }

/* ---- recursive delete ---- */

namespace {

/* Deletes everything below the open directory `top` (consumed), relative
 * to descriptors only, so no symbolic link is ever followed and path
 * lengths do not matter. Frames keep their listing open; the depth is
 * bounded by the descriptors the process may hold. */
int deleteContents(int top)
{
    struct Frame {
        DIR *dir;
        std::string name; /* in the parent */
    };
    std::vector<Frame> stack;
    int rc = 0;
    DIR *d = fdopendir(top);
    if (!d) {
        close(top);
        return -1;
    }
    stack.push_back({d, ""});
    while (!stack.empty()) {
        Frame &f = stack.back();
        int fd = dirfd(f.dir);
        errno = 0;
        struct dirent *e = readdir(f.dir);
        if (!e) {
            std::string name = f.name;
            closedir(f.dir);
            stack.pop_back();
            if (!stack.empty() && unlinkat(dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0)
                rc = -1;
            continue;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) {
            if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
                rc = -1;
            continue;
        }
        int cfd = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *cd = cfd >= 0 ? fdopendir(cfd) : nullptr;
        if (!cd) {
            if (cfd >= 0)
                close(cfd);
            rc = -1;
            continue;
        }
        stack.push_back({cd, e->d_name});
    }
    return rc;
}

} // namespace

int brfile_rmdir(const char *path, int flags)
{
    if (!path || !*path)
        return BRERR_INVAL;
    if (!(flags & 1))
        return rmdir(path) == 0 ? 0 : brfs_errorFromErrno(errno);

    char full[BRFILE_PATH_MAX];
    if (brfile_fullPath(path, full, sizeof full) < 0 || !strcmp(full, "/"))
        return -1;
    struct stat st;
    if (lstat(full, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return unlink(full) == 0 ? 0 : -1; /* a link to a folder: only the link goes */
    int fd = open(full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = deleteContents(fd);
    if (rmdir(full) != 0)
        rc = -1;
    return rc;
}

/* ---- the walk ---- */

namespace {

#define WTAG "FTW"

struct Level {
    DIR *dir;
    int pathLen;    /* length of the directory's path, without the slash added */
    int nameOffset; /* the directory's own name offset */
    dev_t dev;
    ino_t ino;
};

struct Walk {
    brfs_walker *w;
    std::vector<Level> stack;
};

int report(Walk &k, brfs_stat_s *st, int kind)
{
    brfs_walker *w = k.w;
    return w->callback(w->path, st, kind, w, w->user);
}

inline int settle(int r) { return r == 2 ? 0 : r; }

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

    if (statTimes(AT_FDCWD, w->path, follow ? 0 : AT_SYMLINK_NOFOLLOW, &raw, &t) != 0) {
        brlog(WTAG, BRLOG_WARNING, "%2d +++ RSTAT FAIL: %s\n", w->depth, w->path);
        memset(&st, 0, sizeof st);
        *result = settle(report(k, &st, 3));
        return 0;
    }
    fillFs(&st, raw, t, true);
    if (!S_ISDIR(raw.st_mode)) {
        *result = settle(report(k, &st, 0));
        return 0;
    }
    for (auto &l : k.stack) {
        if (l.dev == raw.st_dev && l.ino == raw.st_ino) {
            brlog(WTAG, BRLOG_WARNING, "%2d +++ DIRECTORY CYCLE: %s\n", w->depth, w->path);
            *result = settle(report(k, &st, 2));
            return 0;
        }
    }
    int fd = open(w->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        *result = settle(report(k, &st, 2));
        return 0;
    }
    *level = {dir, (int)strlen(w->path), w->nameOffset, raw.st_dev, raw.st_ino};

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
    Level l = k.stack.back();
    k.stack.pop_back();
    closedir(l.dir);
    w->path[l.pathLen] = 0;
    w->nameOffset = l.nameOffset;
    w->depth--;
    if (!(w->flags & BRFS_DEPTH))
        return 0;
    brfs_stat_s st;
    if (fsStat(w->path, &st, true, k.stack.empty()) != 0)
        return 0;
    return settle(report(k, &st, 1));
}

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
    auto *w = static_cast<brfs_walker *>(calloc(1, sizeof(brfs_walker)));
    if (!w)
        return BRERR_NOMEM;
    Walk k{w, {}};
    int result = 0;
    w->limit = limit;
    w->flags = flags;
    w->size = BRFILE_PATH_MAX;
    w->callback = callback;
    w->user = user;
    int rc = brfile_fullPath(path, w->path, BRFILE_PATH_MAX);
    if (rc < 0) {
        free(w);
        return rc;
    }
    const char *slash = strrchr(w->path, '/');
    w->nameOffset = (int)(slash - w->path) + 1;

    Level level;
    if (enter(k, true, &level, &result)) {
        k.stack.push_back(level);
        w->depth = 1;
    }
    while (!k.stack.empty()) {
        Level &top = k.stack.back();
        errno = 0;
        struct dirent *e = readdir(top.dir);
        int r;
        if (!e) {
            r = leave(k);
        } else {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            int base = top.pathLen;
            if (base > 0 && w->path[base - 1] != '/')
                w->path[base++] = '/';
            size_t n = strlen(e->d_name);
            if (base + n >= BRFILE_PATH_MAX) {
                w->path[top.pathLen] = 0;
                brlog(WTAG, BRLOG_ERROR, "%2d +++ PATH TOO LONG BELOW: %s\n", w->depth, w->path);
                result = BRERR_NOSPACE;
                break;
            }
            memcpy(w->path + base, e->d_name, n + 1);
            w->nameOffset = base;
            if (enter(k, false, &level, &r)) {
                k.stack.push_back(level);
                w->depth++;
                continue;
            }
            w->path[top.pathLen] = 0;
            w->nameOffset = top.nameOffset;
        }
        /* r is the visit result of a finished entry of the listing now on
         * top, or the root's own result once the stack is empty. */
        for (;;) {
            if (k.stack.empty()) {
                result = r;
                goto out;
            }
            if (r == 0)
                break;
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

/* ---- MIME types ---- */

namespace {

const struct {
    const char *type, *ext;
} kMime[] = {
    {"audio/mpeg", "mp3"},
    {"audio/mpg", "mp3"},
    {"audio/x-ms-wma", "wma"},
    {"audio/x-wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/mp4a-latm", "aac"},
    {"audio/aac", "aac"},
    {"audio/x-matroska", "mka"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpg"},
    {"image/jpg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"video/mpeg", "mpg"},
    {"video/mpeg", "mpeg"},
    {"video/mpeg", "vob"},
    {"video/mpeg", "mts"},
    {"video/mpeg", "m2t"},
    {"video/mpeg", "m2ts"},
    {"video/MP2T", "ts"},
    {"video/x-ms-wmv", "wmv"},
    {"video/quicktime", "mov"},
    {"video/mp4", "mp4"},
    {"video/mp4", "m4v"},
    {"video/avi", "avi"},
    {"video/mp4", "3gp"},
    {"video/x-matroska", "mkv"},
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"text/xml", "xml"},
    {"text/css", "css"},
    {"image/x-icon", "ico"},
    {"text/javascript", "js"},
    {"application/pdf", "pdf"},
    {"application/vnd.apple.mpegurl", "m3u8"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
};

} // namespace

const char *brmime__typeForPath(const char *path)
{
    const char *dot = path ? strrchr(path, '.') : nullptr;
    if (dot)
        for (auto &m : kMime)
            if (!brstrcasecmp(dot + 1, m.ext))
                return m.type;
    return "application/octet-stream";
}

const char *brmime__extForType(const char *mime)
{
    if (mime)
        for (auto &m : kMime)
            if (!brstrcasecmp(mime, m.type))
                return m.ext;
    return nullptr;
}

/* ---- path and name utilities ---- */

int brpath__split(char *text, char **parts, int max) { return brstr__splitPath(text, parts, max, "/"); }

int brpath__addTrailingSlash(char *text, int size)
{
    if (!text || !*text || size <= 0)
        return BRERR_NOSPACE;
    size_t n = strnlen(text, (size_t)size);
    if (n >= (size_t)size)
        return BRERR_NOSPACE;
    if (text[n - 1] == '/')
        return 0;
    if (n + 2 > (size_t)size)
        return BRERR_NOSPACE;
    text[n] = '/';
    text[n + 1] = 0;
    return 0;
}

int brstr__splitNameNumber(const char *text, char *buf, int size, int *number)
{
    const char *us = text ? strchr(text, '_') : nullptr;
    if (!us)
        return BRERR_INVAL;
    int len = (int)(us - text);
    if (len + 1 > size)
        return BRERR_NOSPACE;
    if (buf) {
        memcpy(buf, text, (size_t)len);
        buf[len] = 0;
    }
    if (number)
        *number = brstrtol(us + 1, nullptr, 10);
    return 0;
}

int brpath__sanitizeName(const char *src, char *dst, int len)
{
    if (!src || !dst || len <= 0)
        return BRERR_INVAL;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    int o = 0;
    size_t i = 0;
    while (s[i]) {
        uint8_t c = s[i];
        int n = 1;
        if (c >= 0xC0 && c <= 0xFD) {
            n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : (c & 0xFC) == 0xF8 ? 5 : 6;
            int k = 1;
            while (k < n && (s[i + k] & 0xC0) == 0x80)
                k++;
            n = k; /* a sequence cut short ends where its continuation ends */
        } else if (c >= 0x80 && c <= 0xBF) {
            brlog("UTF8", BRLOG_WARNING, "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0x%x!", c);
        }
        if (o + n >= len) {
            dst[o] = 0;
            return BRERR_NOSPACE;
        }
        if (n == 1 && strchr("\"*/:<>?\\|", (char)c))
            dst[o++] = '_';
        else
            for (int k = 0; k < n; k++)
                dst[o++] = (char)s[i + k];
        i += (size_t)n;
    }
    dst[o] = 0;
    return 0;
}
