/* The export of one service file into a local folder: the local name of
 * the service's name, the download into a temporary file beside the target
 * and its move into place; see zeimport.h and zeimport_impl.h. */
#include "client/zeimport/zeimport_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutil.h"
#include "core/vostream_win32.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"
#include "net/vorpcgeneric.h"

using namespace zeimport;

/* Sets the times of `name` in folder `dir` from the record's "mtime"
 * (milliseconds), never through a link. No creation time can be set here. */
static void setTimesAt(int dir, const char *name, IVoMap *file)
{
    const char *m = file->getString("mtime");
    int64_t ms = m ? brstrtoll(m, nullptr, 10) : 0;
    if (ms > 0) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = (time_t)(ms / 1000);
        ts[0].tv_nsec = ts[1].tv_nsec = (long)(ms % 1000) * 1000000;
        utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW);
    }
}

int zeimport__localName(const char *name, char *out, int size)
{
    if (!out || size < ZEIMPORT_LOCAL_NAME_MIN)
        return BRERR_INVAL;
    if (!name)
        name = "";
    int limit = size - 1 < ZEIMPORT_LOCAL_NAME_MAX ? size - 1 : ZEIMPORT_LOCAL_NAME_MAX;
    char whole[ZEIMPORT_NAME_MAX];
    int cut = brpath__sanitizeName(name, whole, sizeof whole);
    for (char *c = whole; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = '_';
    if (!whole[0] || !strcmp(whole, ".") || !strcmp(whole, ".."))
        snprintf(whole, sizeof whole, "_");
    size_t n = strlen(whole);
    if (cut == 0 && n <= (size_t)limit) {
        memcpy(out, whole, n + 1);
        return 0;
    }
    /* Cut before the extension, and told apart from every other name cut
     * alike by a tag from the whole service name. */
    uint8_t digest[BRCRYPTO_SHA1_SIZE];
    brcrypto__sha1(name, (int)strlen(name), digest, sizeof digest);
    char tag[ZEIMPORT_LOCAL_TAG_SIZE];
    snprintf(tag, sizeof tag, "~%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    const char *dot = strrchr(whole, '.');
    size_t ext = dot && dot != whole && strlen(dot) <= ZEIMPORT_LOCAL_EXT_MAX ? strlen(dot) : 0;
    size_t keep = (size_t)limit - strlen(tag) - ext;
    while (keep > 0 && ((unsigned char)whole[keep] & 0xc0) == 0x80)
        keep--; /* never inside a UTF-8 sequence */
    snprintf(out, size, "%.*s%s%s", (int)keep, whole, tag, whole + n - ext);
    return 1;
}

/* The brerr code of a failed file-system call's errno: never BRERR_IO,
 * which is the service's reply cut off to a download's caller
 * (zeimportfailure.h), nor another code of the link. */
static int fsError(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return BRERR_NOSPACE;
    case EEXIST:
        return BRERR_EXISTS;
    case ENOENT:
        return BRERR_NOENT;
    case EACCES:
    case EPERM:
        return BRERR_NOTAUTH;
    case EROFS:
        return BRERR_READONLY;
    case ENAMETOOLONG:
        return BRERR_NAMETOOLONG;
    default:
        return BRERR_UNSPECIFIED;
    }
}

/* A lock on a folder, held through a descriptor of its own: a download
 * holds it shared while its temporary file is there, a clean-up of the
 * folder's leftovers exclusive. flock locks belong to the open folder, so
 * two holders in one process exclude each other as two processes do. */
struct FolderLock {
    int fd = -1;
    ~FolderLock()
    {
        if (fd >= 0)
            close(fd); /* the lock goes with it */
    }
    /* Takes the lock (LOCK_SH or LOCK_EX) without waiting: 0, BRERR_BUSY
     * when another holder's lock is in the way, or the open's failure. */
    int take(int dir, int how)
    {
        fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return fsError(errno);
        if (flock(fd, how | LOCK_NB) == 0)
            return 0;
        int err = errno;
        close(fd);
        fd = -1;
        return err == EWOULDBLOCK ? BRERR_BUSY : fsError(err);
    }
};

/* Whether `name` is a temporary file's name as openTemporaryAt makes it. */
static bool temporaryName(const char *name)
{
    size_t n = sizeof(ZEIMPORT_TEMP_PREFIX) - 1;
    if (strncmp(name, ZEIMPORT_TEMP_PREFIX, n))
        return false;
    for (int i = 0; i < ZEIMPORT_TEMP_DIGITS; i++)
        if (!strchr("0123456789abcdef", name[n + i]) || !name[n + i])
            return false;
    return name[n + ZEIMPORT_TEMP_DIGITS] == 0;
}

int zeimport__removeDownloadLeftovers(int dir, const char *path)
{
    if (dir < 0)
        return BRERR_INVAL;
    FolderLock lock;
    int rc = lock.take(dir, LOCK_EX);
    if (rc == BRERR_BUSY) {
        brlog(XTAG, BRLOG_INFO, "A download into '%s' is live: its temporary files stay\n",
              orEmpty(path));
        return 0;
    }
    if (rc < 0)
        return rc;
    int scan = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!d) {
        rc = fsError(errno);
        if (scan >= 0)
            close(scan);
        return rc;
    }
    int removed = 0;
    uid_t me = geteuid();
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (!temporaryName(e->d_name) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        /* Exactly what a download makes: anything else of that name is
         * someone else's, or a file the user linked elsewhere. */
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_nlink != 1 ||
            (st.st_mode & 07777) != ZEIMPORT_TEMP_MODE)
            continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
            brlog(XTAG, BRLOG_INFO, "Removed the leftover of a download that broke off: '%s/%s'\n",
                  orEmpty(path), e->d_name);
            removed++;
        }
    }
    closedir(d);
    return removed;
}

/* Opens a new temporary file in folder `dir` (so that the rename into
 * place never crosses a file system) named ZEIMPORT_TEMP_PREFIX and eight
 * hex digits, its name into tmp (`size` bytes); never through a link. */
static int openTemporaryAt(int dir, char *tmp, int size, VoStreamWin32 **out)
{
    for (int attempt = 0; attempt < ZEIMPORT_TEMP_ATTEMPTS; attempt++) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r)
            r = (uint32_t)time(nullptr) * 2654435761u + (uint32_t)attempt;
        snprintf(tmp, size, ZEIMPORT_TEMP_PREFIX "%0*x", ZEIMPORT_TEMP_DIGITS, r);
        int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        ZEIMPORT_TEMP_MODE);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fsError(errno);
        }
        int rc = VoStreamWin32__wrapHandle(out, fd, VOSTREAM_WRITE);
        if (rc < 0) {
            close(fd);
            unlinkat(dir, tmp, 0);
        }
        return rc;
    }
    return BRERR_EXISTS;
}

/* Gives the finished temporary file its name in `dir`, never replacing
 * an entry that took that name meanwhile (BRERR_EXISTS). */
static int moveIntoPlaceAt(int dir, const char *tmp, const char *final)
{
    if (renameat2(dir, tmp, dir, final, RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return fsError(err);
    /* A file system without the no-replace rename: a hard link fails on an
     * existing name the same way. */
    if (linkat(dir, tmp, dir, final, 0) != 0)
        return fsError(errno);
    unlinkat(dir, tmp, 0);
    return 0;
}

/* Opens the folder a caller named by its path (links in it followed: the
 * caller chose it). */
static int openFolder(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -1;
}

int zeimport__downloadFile(IVoMap *file, ZeTransferRequest *req, char *path, int cap, int *len)
{
    if (!file || !req || !path || cap <= 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    int dir = openFolder(path);
    if (dir < 0)
        return fsError(errno);
    int rc = zeimport__downloadFileAt(file, req, dir, path, cap, len);
    close(dir);
    return rc;
}

/* The service record's fields a download needs: its id, its name
 * ("name", else "filename") and its size ("size", -1 when it has none).
 * BRERR_INVAL when the id or the name is missing. */
static int downloadRecord(IVoMap *file, const char **fileID, const char **fname, int64_t *size)
{
    *fileID = file->getString("fileid");
    *fname = file->getString("name");
    if (!*fname)
        *fname = file->getString("filename");
    const char *sz = file->getString("size");
    *size = sz ? brstrtoll(sz, nullptr, 10) : -1;
    if (!*fileID || !**fileID || !*fname)
        return BRERR_INVAL;
    return 0;
}

/* BRERR_NOSPACE when the file system of `path` tells it has less room
 * than `size` bytes; 0 otherwise (also when it cannot tell). */
static int checkLocalSpace(const char *path, int64_t size)
{
    brfile_statfs_s fs;
    if (size > 0 && brfile_diskSpace(path, &fs) == 0 && fs.available >= 0 &&
        fs.available * (int64_t)fs.unit < size) {
        brlog(XTAG, BRLOG_ERROR, "Insufficient space at destination: '%s' (%lld < %lld)\n", path,
              (long long)(fs.available * fs.unit), (long long)size);
        return BRERR_NOSPACE;
    }
    return 0;
}

/* Puts the local name of the service name `fname` into safe (`safeSize`
 * bytes) and appends it to the folder `path` (`cap` bytes), its length
 * into *len when len is not NULL. The name is the service's: made a plain
 * local name, so the file lands in the folder and nowhere else. A path
 * that does not fit is BRERR_NAMETOOLONG: a cut one could name another
 * file. */
static int appendLocalName(const char *fname, char *safe, int safeSize, char *path, int cap,
                           int *len)
{
    zeimport__localName(fname, safe, safeSize);
    size_t at = strlen(path);
    if (at && path[at - 1] != '/') {
        if ((int)at + 1 >= cap)
            return BRERR_NAMETOOLONG;
        path[at++] = '/', path[at] = 0;
    }
    int n = snprintf(path + at, cap - at, "%s", safe);
    if (n < 0 || n >= cap - (int)at) {
        path[at] = 0;
        return BRERR_NAMETOOLONG;
    }
    if (len)
        *len = (int)strlen(path);
    return 0;
}

/* BRERR_EXISTS, logged by its kind, when an entry named `safe` is in
 * folder `dir` (a link is not followed): a download never takes the name
 * of one. `path` is the entry's path, for the log. */
static int refuseExisting(int dir, const char *safe, const char *path)
{
    struct stat existing;
    if (fstatat(dir, safe, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        brlog(XTAG, BRLOG_WARNING, "Skipped '%s': %s of that name exists and is left as it is\n",
              path,
              S_ISLNK(existing.st_mode) ? "a symbolic link (not followed)"
              : S_ISDIR(existing.st_mode) ? "a folder"
              : S_ISREG(existing.st_mode) ? "a local file"
                                          : "a special file");
        return BRERR_EXISTS;
    }
    return 0;
}

/* A connection from the pool and the GET of `urlPath` on it, with the
 * transfer's headers. *conn and *r are set as far as it got, for
 * endTransfer, also on a failure. */
static int openDownload(IVoURL *url, ZeTransferRequest *req, const char *urlPath,
                        bool tokenInPath, BRHTTPConnection **conn, BRHTTPRequest **r)
{
    int rc = VoHTTPConnPool__getConnection(url, conn);
    if (rc < 0)
        return rc;
    rc = BRHTTPConnection__newRequest(*conn, r, "GET", urlPath, "HTTP/1.1");
    if (rc >= 0)
        rc = addHeaders(*r, req, tokenInPath, false, -1);
    return rc;
}

/* Reads the answer to the GET into out, the bytes kept in the request's
 * counter: 0 for a 2xx answer whose body came whole, else its status or
 * BRERR_FAULT, the copy's failure (a cancel stops it), or BRERR_IO when
 * the body is shorter than the record's `size` (-1: unknown). */
static int receiveBody(ZeTransferRequest *req, BRHTTPRequest *r, int64_t size, VoStreamWin32 *out)
{
    int64_t got = 0;
    char reason[128] = "";
    int status = BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, reason, sizeof(reason));
    if (status < 200 || status > 299) {
        brlog(XTAG, BRLOG_WARNING, "   -- Stream Response: %d %s\n", status, reason);
        return status < 0 ? status : BRERR_FAULT;
    }
    if (req->bytesSent)
        *req->bytesSent = 0;
    VoBRHTTPReqStrm body(r);
    int64_t copied = VoStream__sendToEx(&body, out, -1, transferProgress, req, &got);
    if (req->bytesSent)
        *req->bytesSent = got;
    /* A body cut before its Content-Length or inside a chunk fails the
     * copy itself; one shorter than the record's size is no whole file
     * either. */
    if (copied < 0)
        return (int)copied;
    if (size >= 0 && got < size) {
        brlog(XTAG, BRLOG_WARNING,
              "   -- Short recv - we may have timed out or run out of space, deleting...\n");
        return BRERR_IO;
    }
    return 0;
}

/* Downloads the content of `fileID` into out: the transfer's path, the
 * GET and its answer, the connection given back (closed on a failure). 0
 * or the first step's failure. */
static int fetchContent(ZeTransferRequest *req, const char *fileID, int64_t size,
                        VoStreamWin32 *out)
{
    VoRef<IVoURL> url;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *r = nullptr;
    char urlPath[ZEIMPORT_URLPATH_MAX];
    bool tokenInPath = false;
    int rc = baseURL(req, url.out());
    if (rc < 0)
        return rc;
    rc = transferTarget(url.get(), req, olderFirmware(req, false), fileID, nullptr, false,
                        &tokenInPath, urlPath, sizeof(urlPath));
    if (rc >= 0)
        rc = openDownload(url.get(), req, urlPath, tokenInPath, &conn, &r);
    if (rc >= 0)
        rc = receiveBody(req, r, size, out);
    endTransfer(url.get(), conn, r, rc);
    return rc;
}

/* Ends a download into the temporary file `tmp` of folder `dir` whose
 * transfer answered `rc`: the file is closed, and when every step
 * succeeded it gets the record's times and takes the name `safe` (never
 * over an entry that took it meanwhile); otherwise it is removed. `path`
 * names the target in the log. rc, or the close's or the move's failure. */
static int keepDownload(int dir, const char *tmp, const char *safe, IVoMap *file, const char *path,
                        VoRef<VoStreamWin32> &out, int rc)
{
    int cr = out->close();
    out.reset();
    if (rc >= 0 && cr < 0)
        rc = cr;
    if (rc >= 0) {
        setTimesAt(dir, tmp, file);
        rc = moveIntoPlaceAt(dir, tmp, safe);
        if (rc < 0)
            brlog(XTAG, BRLOG_ERROR, "Failed to write '%s': %d\n", path, rc);
    }
    if (rc < 0)
        unlinkat(dir, tmp, 0);
    return rc;
}

int zeimport__downloadFileAt(IVoMap *file, ZeTransferRequest *req, int dir, char *path, int cap,
                             int *len)
{
    if (!file || !req || dir < 0 || !path || cap <= 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    const char *fileID, *fname;
    int64_t size;
    int rc = downloadRecord(file, &fileID, &fname, &size);
    if (rc < 0)
        return rc;
    rc = checkLocalSpace(path, size);
    if (rc < 0)
        return rc;
    char safe[ZEIMPORT_LOCAL_NAME_MAX + 1];
    rc = appendLocalName(fname, safe, sizeof(safe), path, cap, len);
    if (rc < 0)
        return rc;
    /* The body goes to a temporary file beside the target; only a complete
     * one takes the name, and never over an entry that has it. */
    rc = refuseExisting(dir, safe, path);
    if (rc < 0)
        return rc;
    /* Shared while the temporary file is there, so that a clean-up of the
     * folder's leftovers keeps it. A lock another holder keeps out (only a
     * clean-up, for a moment, or a hostile process) is not waited for:
     * should a clean-up take the file, the move fails and nothing is
     * misnamed. */
    FolderLock live;
    if (live.take(dir, LOCK_SH) < 0)
        brlog(XTAG, BRLOG_WARNING, "Downloading '%s' without the folder's lock\n", path);
    VoRef<VoStreamWin32> out;
    char tmp[sizeof(ZEIMPORT_TEMP_PREFIX) + ZEIMPORT_TEMP_DIGITS];
    rc = openTemporaryAt(dir, tmp, sizeof tmp, out.out());
    if (rc < 0) {
        brlog(XTAG, BRLOG_ERROR, "Failed to write '%s': %d\n", path, rc);
        return rc;
    }
    rc = fetchContent(req, fileID, size, out.get());
    return keepDownload(dir, tmp, safe, file, path, out, rc);
}

int zeimport__exportFileAt(ZeTransferRequest *req, int dir, const char *fileID, IVoMap *file)
{
    if (!req || dir < 0)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    struct stat st;
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        brlog(XTAG, BRLOG_ERROR, "Invalid target path: '%s'\n", orEmpty(req->localPath));
        return BRERR_INVAL;
    }
    VoRef<VoRPCGeneric> g;
    VoRef<IVoMap> rec = VoRef<IVoMap>::retain(file);
    int rc = 0;
    if (!rec) {
        rc = newCall(req, g.out());
        if (rc < 0)
            return rc;
        rc = VoRPCGeneric__call(g.get(), "getFile", "valtoken", orEmpty(req->valtoken), "deviceid",
                                req->deviceID, "serviceid", req->serviceID, "fileid",
                                orEmpty(fileID), (const char *)nullptr);
        if (rc != 0) {
            brlog(XTAG, BRLOG_ERROR, "Failed to get file via RPC: '%s'\n", orEmpty(fileID));
            return callFailure(XTAG, g.get(), rc);
        }
        rec.reset(g->getArgmentMap("file"));
        if (!rec)
            return BRERR_NOENT;
    }
    char path[ZEIMPORT_EXPORT_PATH_MAX];
    snprintf(path, sizeof(path), "%s", orEmpty(req->localPath));
    const char *type = rec->getString("type");
    if (!type) {
        brlog(XTAG, BRLOG_ERROR, "Missing file type: '%s'\n", orEmpty(fileID));
        return 0;
    }
    if (strcmp(type, "0")) {
        brlog(XTAG, BRLOG_ERROR, "We only support files: '%s'\n", orEmpty(fileID));
        return 0;
    }
    /* Every failure stays a failure, so that a download that broke off is
     * not counted as exported. */
    return zeimport__downloadFileAt(rec.get(), req, dir, path, sizeof(path), nullptr);
}

int zeimport__exportFile(ZeTransferRequest *req, const char *fileID, IVoMap *file)
{
    if (!req || !req->localPath)
        return BRERR_INVAL;
    if (canceled(req))
        return BRERR_CANCELED;
    int dir = openFolder(req->localPath);
    if (dir < 0) {
        brlog(XTAG, BRLOG_ERROR, errno == ENOTDIR ? "Invalid target path: '%s'\n"
                                                  : "Failed to stat target path: '%s'\n",
              req->localPath);
        return BRERR_INVAL;
    }
    int rc = zeimport__exportFileAt(req, dir, fileID, file);
    close(dir);
    /* Here a local file of that name counts as done. */
    return rc == BRERR_EXISTS ? 0 : rc;
}
