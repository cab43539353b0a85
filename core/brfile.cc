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
#include <unistd.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/voobj.h"

#define TAG "VOFILE"

/* ---- stat ---- */

int brfile_stat(const char *path, brfile_stat_s *out)
{
    brfs_stat_s st;
    if (!path || !out)
        return BRERR_INVAL;
    if (brfs_stat(path, &st) != 0) {
        brlog("VoFileWin32", BRLOG_VERBOSE4, "stat('%s') failed: %d\n", path, errno);
        return BRERR_UNSPECIFIED;
    }
    // Compares the file-type bits of the mode with the directory type, so every other kind,
    // whether regular file, device or pipe, reports isDir 0.
    out->isDir = (st.mode & 0xF000) == 0x4000 ? 1 : 0;
    out->size = st.size;
    // The file system's own block size is not consulted. The size is rounded up to whole 4096-byte
    // blocks: an empty file gives 0, 1 byte gives 1, 4096 bytes give 1 and 4097 bytes give 2.
    out->blocks = (st.size + 4095) / 4096;
    out->blockSize = 4096;
    out->creationTime = st.creationTime;
    out->lastWriteTime = st.lastWriteTime;
    return 0;
}

int brfile_statMs(const char *path, brfile_stat_s *out)
{
    int rc = brfile_stat(path, out);
    if (rc == 0) {
        // Only whole seconds are scaled, so 12 s becomes 12000 ms and the last three digits are
        // always zero.
        out->creationTime *= 1000;
        out->lastWriteTime *= 1000;
    }
    return rc;
}

void brfile_getFileTimes(brfs_stat_s *out, const char *path)
{
    brfs_stat_s st;
    // On any failure *out is left exactly as the caller passed it, so a caller that must detect
    // failure has to preset its fields.
    if (!out || !path || brfs_stat(path, &st) != 0)
        return;
    out->lastWriteTime = st.lastWriteTime;
    out->creationTime = st.creationTime;
}

/* ---- paths ---- */

int brfile_fullPath(const char *path, char *buf, int len)
{
    if (!path || !buf || len <= 0)
        return BRERR_INVAL;
    std::string in;
    // A relative path is prefixed with the current directory so the walk below always starts at
    // the root. A getcwd failure, such as a directory too deep for the buffer, gives BRERR_INVAL.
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
    // Keeps a stack of parts. Empty parts (from "//" or a trailing '/') and "." are dropped, and
    // ".." pops the last part but never climbs above the root. Example: with cwd /home/u,
    // "a/../b/./c/" gives home, u, b, c and so "/home/u/b/c". No link is consulted, so ".." after
    // a link's name removes the name rather than going to the link target's parent.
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
        // When j is the end of the string, j + 1 passes it and ends the loop after the last part.
        i = j + 1;
    }
    std::string out;
    for (auto &p : parts)
        out += "/" + p;
    // An empty stack, as for "/" or "/..", means the root itself.
    if (out.empty())
        out = "/";
    // The terminator needs a byte too, so a 5-character result needs len of at least 6. On failure
    // buf is not written.
    if ((int)out.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, out.c_str(), out.size() + 1);
    return 0;
}

int brfile_getTempDir(char *buf, int len)
{
    // Only an absolute TMPDIR is taken; an empty or relative value falls back to /tmp.
    const char *t = getenv("TMPDIR");
    std::string d = t && t[0] == '/' ? t : "/tmp";
    if (d.back() != '/')
        d += '/';
    // A null buf gets the same BRERR_NOSPACE as one that is too small; d.size() + 1 bytes are
    // needed.
    if (!buf || (int)d.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, d.c_str(), d.size() + 1);
    return 0;
}

namespace {

// HOME wins when absolute. Otherwise the password entry of the real user id is read with the
// reentrant call into a 4096-byte scratch buffer. A failing lookup, a missing entry or a relative
// home directory all give BRERR_NOENT.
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
    // The "e" mode flag opens the stream close-on-exec under glibc. A missing file simply leaves
    // found false.
    if (FILE *f = fopen((config + "/user-dirs.dirs").c_str(), "re")) {
        char line[BRFILE_PATH_MAX];
        // Every line is examined and found never goes back to false, so when the key appears more
        // than once the last usable value wins.
        while (fgets(line, sizeof line, f)) {
            char *p = line;
            while (*p == ' ' || *p == '\t')
                p++;
            if (strncmp(p, key.c_str(), key.size()) != 0)
                continue;
            p += key.size();
            std::string v = p;
            // Trailing newline, carriage return and spaces are stripped, then one enclosing pair
            // of double quotes: "\"$HOME/Music\"\n" becomes $HOME/Music.
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
                v.pop_back();
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            // Only a leading $HOME is expanded: with home /home/u, "$HOME/Docs" gives
            // /home/u/Docs. Any other variable leaves a relative value, which the absolute-path
            // test below rejects.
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
        // The key without its trailing '=' is the environment variable's name, for example
        // XDG_MUSIC_DIR. It is consulted only when the file gave no usable value.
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
    // The config home doubles as roaming application data and as the place of user-dirs.dirs; a
    // relative XDG_CONFIG_HOME is ignored.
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
    case BRFOLDER_PROFILE:
        dir = home;
        break;
    default:
        return BRERR_NOENT;
    }
    // Trailing slashes are stripped, but a lone "/" is kept: a HOME of "/home/u/" answers
    // "/home/u".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!buf || (int)dir.size() >= len)
        return BRERR_NOSPACE;
    memcpy(buf, dir.c_str(), dir.size() + 1);
    return 0;
}

int brfile_privateFolder(int kind, char *buf, int len)
{
    if (!buf || len <= 0 || (kind != BRFILE_PRIVATE_RUN && kind != BRFILE_PRIVATE_PIPES))
        return BRERR_INVAL;
    // Cleared first, so the too-long answer leaves an empty buf, while the later refusals, reached
    // after the copy, leave the path in it.
    buf[0] = 0;
    const bool run = kind == BRFILE_PRIVATE_RUN;
    const char *rt = getenv("XDG_RUNTIME_DIR");
    std::string parent, path;
    // Under the runtime folder both names sit directly in it and no parent is made; only the cache
    // variant below sets parent.
    if (rt && rt[0] == '/') {
        path = std::string(rt) + (run ? "/Quillbox" : "/quillbox-pipes");
    } else {
        const char *cache = getenv("XDG_CACHE_HOME");
        std::string home;
        if (cache && cache[0] == '/')
            parent = cache;
        else if (homeDir(&home) == 0)
            parent = home + "/.cache";
        else
            return BRERR_NOENT;
        parent += "/Quillbox";
        path = parent + (run ? "/run" : "/pipes");
    }
    // The path must fit both the caller's buffer and BRFILE_PATH_MAX, terminator included.
    if ((int)path.size() >= len || path.size() >= BRFILE_PATH_MAX)
        return BRERR_NOSPACE;
    memcpy(buf, path.c_str(), path.size() + 1);
    /* The folders above are the user's own (its cache folder) or the
     * system's (the runtime folder); a failure here shows in the mkdir. */
    if (!parent.empty())
        brfile_mkdirsMode(parent.c_str(), 0700);
    // EEXIST only says something holds the name; the open and checks below decide whether it is
    // usable. `made` records that this call created the folder, which alone permits changing its
    // mode.
    bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return BRERR_IO;
    /* Checked on the opened folder: what is checked is what is there,
     * and a link in its place is not followed. */
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes a link in the final place fail with ELOOP, and O_DIRECTORY a non-folder
    // fail with ENOTDIR. Both become refusals rather than I/O errors.
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? BRERR_NOTAUTH : BRERR_IO;
    struct stat st;
    int rc = 0;
    // Checks run in order: the type and the owner (against the effective user id), then mode bits
    // that must equal 0700. Under umask 077 mkdir already yields 0700; under umask 0277 it yields
    // 0500, which fchmod repairs only because this call made the folder. A pre-existing folder
    // with other bits is refused.
    if (fstat(fd, &st) != 0)
        rc = BRERR_IO;
    else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        rc = BRERR_NOTAUTH;
    else if ((st.st_mode & 0777) != 0700 && !(made && fchmod(fd, 0700) == 0))
        rc = BRERR_NOTAUTH; /* made by us under a umask that took bits away */
    close(fd);
    return rc;
}

/* ---- files and directories ---- */

int brfile_mkdirsMode(const char *path, unsigned mode)
{
    if (!path || !*path)
        return BRERR_INVAL;
    size_t n = strlen(path);
    // The copy needs n + 1 bytes, so BRFILE_PATH_MAX - 1 characters is the longest path accepted.
    if (n >= BRFILE_PATH_MAX)
        return BRERR_NOSPACE;
    char buf[BRFILE_PATH_MAX];
    memcpy(buf, path, n + 1);
    // Visits each '/' and the final terminator, cutting the copy there and making that prefix.
    // Starting at 1 skips a leading '/'. For "/a/b/" the prefixes made are "/a" and "/a/b", and
    // the last '/' is skipped as an empty part.
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] != '/' && buf[i] != 0)
            continue;
        if (buf[i - 1] == '/')
            continue; /* an empty part, as in "a//b" or a trailing '/' */
        char keep = buf[i];
        buf[i] = 0;
        // errno is saved before stat can change it. An existing name passes only if stat, which
        // follows links, shows a folder, so a link to a folder is accepted while a file in the way
        // fails.
        if (mkdir(buf, (mode_t)mode) != 0) {
            int e = errno;
            struct stat st;
            if (!(e == EEXIST && stat(buf, &st) == 0 && S_ISDIR(st.st_mode))) {
                brlog(TAG, BRLOG_ERROR, "Failed to create dir: %lu '%s'\n", (unsigned long)e, buf);
                return BRERR_UNSPECIFIED;
            }
        }
        // Restores the cut character so the next iteration continues along the same full path.
        buf[i] = keep;
    }
    return 0;
}

// mkdir removes the umask bits from 0777, so the usual result is 0755 under umask 022.
int brfile_mkdirs(const char *path) { return brfile_mkdirsMode(path, 0777); }

int brfile_unlink(const char *path)
{
    if (!path)
        return BRERR_INVAL;
    if (unlink(path) != 0) {
        int e = errno;
        brlog(TAG, BRLOG_INFO, "      - UNLINKING ERROR: %d!\n", e);
        return brfs_errorFromErrno(e);
    }
    return 0;
}

int brfile_unlinkPrefix(const char *prefix)
{
    if (!prefix || !*prefix)
        return BRERR_INVAL;
    const char *slash = strrchr(prefix, '/');
    // The folder is everything before the last '/', "/" when that slash is the first character,
    // and "." without one. "/tmp/log_" gives folder "/tmp" and name "log_"; "/x" gives "/" and
    // "x".
    std::string dir = slash ? std::string(prefix, slash == prefix ? 1 : (size_t)(slash - prefix)) : ".";
    std::string name = slash ? slash + 1 : prefix;
    // A prefix ending in '/' would give an empty name that matches every entry, so it is rejected.
    if (name.empty())
        return BRERR_INVAL;
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return BRERR_UNSPECIFIED;
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return BRERR_UNSPECIFIED;
    }
    // Names are collected first and deleted only after the listing, so unlinking never runs while
    // readdir walks. fstatat does not follow links, so a link to a folder is deleted as a file
    // while real folders stay.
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
        // A name already gone counts as deleted. Any other failure is logged and makes the result
        // -1, but the remaining names are still tried.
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
    // O_NOFOLLOW makes a symbolic link as source fail rather than copying its target.
    int in = open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return brfs_errorFromErrno(errno);
    struct stat st;
    int out = -1;
    // Only regular files are copied; a folder, device or pipe gives BRERR_UNSUPPORTED before
    // anything is created.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        rc = BRERR_UNSUPPORTED;
        goto done;
    }
    // O_EXCL makes an existing `to` fail instead of being overwritten. The new file gets the
    // source's permission bits, less the umask.
    out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        rc = brfs_errorFromErrno(errno);
        goto done;
    }
    // Reads 64 KiB at a time. An interrupted read or write is retried, and a short write continues
    // from its offset. A write returning 0 counts as BRERR_IO so the loop cannot spin.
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
        // Access and modification times are copied from the source, and a failure there is
        // ignored. A failing fsync does fail the copy.
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        futimens(out, ts);
        if (fsync(out) != 0)
            rc = brfs_errorFromErrno(errno);
    }
    // A close error is reported only when nothing failed earlier, so the first error is the one
    // returned.
    if (close(out) != 0 && rc == 0)
        rc = brfs_errorFromErrno(errno);
    // Only reached once O_EXCL created `to` in this call, so the file removed is always the
    // partial copy, never someone else's file.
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
    // RENAME_NOREPLACE makes the move fail with EEXIST instead of replacing an existing `to`, as a
    // single step.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    int e = errno;
    // lstat is used so that even a dangling link at `to` counts as existing and answers
    // BRERR_EXISTS.
    if (e == EINVAL || e == ENOSYS) {
        /* A file system without the no-replace move: check, then move. */
        struct stat st;
        if (lstat(to, &st) == 0)
            return BRERR_EXISTS;
        if (rename(from, to) == 0)
            return 0;
        e = errno;
    }
    // EXDEV from either attempt means different file systems, so the move becomes a copy. Only
    // regular files pass copyFile, so a folder fails there. If the source cannot be deleted, the
    // copy is removed so only the source remains.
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
        return BRERR_UNSPECIFIED;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return BRERR_UNSPECIFIED;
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
    // Hidden depends only on the last path part: "/a/.cfg" is hidden, "." and ".." are not. A path
    // ending in '/' has an empty last part and so is never hidden.
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    return name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 ? (int)VOSTREAM_HIDDEN : 0;
}

int brfile_setHidden(const char *path, unsigned flags)
{
    // `flags` is not used; the call reduces to the existence test of brfile_getAttributes.
    int rc = brfile_getAttributes(path);
    return rc < 0 ? rc : 0;
}

int brfile_diskSpace(const char *path, brfile_statfs_s *out)
{
    struct statvfs v;
    if (!path || !out || statvfs(path, &v) != 0)
        return BRERR_IO;
    memset(out, 0, sizeof *out);
    // The block counts are in units of f_frsize, with f_bsize used when that is 0. Results are
    // scaled to KiB: 1000 blocks of 4096 bytes give 4000. f_bavail leaves out blocks reserved for
    // the superuser.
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
    // Group -1 leaves the group unchanged, and lchown changes a link itself rather than its
    // target. Lookup failures and chown errors alike give BRERR_INVAL.
    return lchown(path, res->pw_uid, (gid_t)-1) == 0 ? 0 : BRERR_INVAL;
}

int brfile_resolveShortcut(const char *path, char *buf, int len) { return BRERR_UNSPECIFIED; }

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
        return BRERR_UNSPECIFIED;
    }
    // The root frame has an empty name. When its listing ends, closedir also closes `top` and
    // nothing is unlinked, which leaves removing the top folder itself to the caller.
    stack.push_back({d, ""});
    while (!stack.empty()) {
        Frame &f = stack.back();
        int fd = dirfd(f.dir);
        // A read error ends a listing just as its end does; the folder's later removal then fails
        // and sets rc.
        errno = 0;
        struct dirent *e = readdir(f.dir);
        if (!e) {
            std::string name = f.name;
            closedir(f.dir);
            stack.pop_back();
            // Once a child's listing is exhausted, the child is removed by name through its
            // parent's descriptor. If that fails, for example because an entry could not be
            // deleted, rc becomes -1 and the walk goes on.
            if (!stack.empty() && unlinkat(dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0)
                rc = -1;
            continue;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        // d_type reports a link as a link, never as a folder, so links are unlinked as files. For
        // DT_UNKNOWN the type comes from fstatat without following links.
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
        // O_NOFOLLOW makes a link that has taken the folder's place fail here instead of being
        // descended.
        int cfd = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *cd = cfd >= 0 ? fdopendir(cfd) : nullptr;
        // An unopenable child is skipped with rc -1. Its parent's later removal then fails as
        // well.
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
    // Normalising first lets the root be refused even when written indirectly, as "/tmp/..".
    if (brfile_fullPath(path, full, sizeof full) < 0 || !strcmp(full, "/"))
        return BRERR_UNSPECIFIED;
    struct stat st;
    if (lstat(full, &st) != 0)
        return BRERR_UNSPECIFIED;
    // lstat does not follow a link, so a link to a folder takes this branch.
    if (!S_ISDIR(st.st_mode))
        return unlink(full) == 0 ? 0 : BRERR_UNSPECIFIED; /* a link to a folder: only the link */
    int fd = open(full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return BRERR_UNSPECIFIED;
    // deleteContents consumes fd. The emptied folder is then removed by its full path.
    int rc = deleteContents(fd);
    if (rmdir(full) != 0)
        rc = -1;
    return rc;
}
/* ---- MIME types ---- */

namespace {

// Lookups take the first match in this order: "jpeg" gives image/jpeg, image/jpeg gives "jpg",
// "3gp" gives video/mp4, and video/mp4 gives "mp4".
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
    // Only text after the last '.' counts, even across '/': "a.d/file" yields "d/file", which
    // matches nothing and gives the default.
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
    // strnlen reaching `size` means there is no terminator within the buffer, which is treated as
    // no room.
    size_t n = strnlen(text, (size_t)size);
    if (n >= (size_t)size)
        return BRERR_NOSPACE;
    if (text[n - 1] == '/')
        return 0;
    // Two more bytes are needed, the slash and the terminator: "abc" becomes "abc/" with size 5,
    // and fails with size 4.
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
    // The name ends at the first '_' and needs len + 1 bytes: "track_12" needs size 6. This check
    // applies even when buf is NULL.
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
        // A lead byte's high bits give the expected length: 110xxxxx gives 2, 1110xxxx 3, 11110xxx
        // 4, 111110xx 5, and otherwise 6. Only continuation bytes actually present are taken, so
        // 0xE2 followed by one continuation byte and then 'a' gives n = 2.
        if (c >= 0xC0 && c <= 0xFD) {
            n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : (c & 0xFC) == 0xF8 ? 5 : 6;
            int k = 1;
            while (k < n && (s[i + k] & 0xC0) == 0x80)
                k++;
            n = k; /* a sequence cut short ends where its continuation ends */
        } else if (c >= 0x80 && c <= 0xBF) {
            brlog("UTF8", BRLOG_WARNING, "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0x%x!", c);
        }
        // o + n must stay below len, leaving room for the terminator. A sequence is therefore
        // never split: with len 4, "ab" followed by a 2-byte sequence has o = 2 and n = 2, and 4
        // >= 4 stops the copy at "ab".
        if (o + n >= len) {
            dst[o] = 0;
            return BRERR_NOSPACE;
        }
        // Only single bytes are tested, since every byte of a multi-byte sequence is 0x80 or above
        // and cannot be one of these characters.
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
