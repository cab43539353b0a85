#include "client/win32/qbfs/qbfs_fsops.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutf8.h"

#define TAG "QBFS"

namespace {

/* Guards the shared values; held only to copy or swap them. */
constinit brmutex_s g_lock{BRMUTEX_PLAIN, "qbfs_fsops"};
IZeFSApp *g_core = nullptr; /* held by hand: set and given back by qbfsfsops__setCore */
std::string g_volname = "Quillbox";
int g_volnameGiven = 0;
int g_state = 1;
std::string g_fsType;
std::atomic<int> g_debug{0};

const int64_t kEpochSeconds = 11644473600LL;
const uint64_t kEpochFileTime = DOKAN_FILETIME_UNIX_EPOCH;

/* The trace: formatted only with the debug flag. */
void traceV(const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    brlog(TAG, BRLOG_INFO, "%s", buf);
}

__attribute__((format(printf, 1, 2))) void trace(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    traceV(fmt, ap);
    va_end(ap);
}

#define TRACE(...)                  \
    do {                            \
        if (g_debug.load())         \
            trace(__VA_ARGS__);     \
    } while (0)

/* A reference on the current core, held for one callback. */
VoRef<IZeFSApp> currentCore()
{
    return VoRef<IZeFSApp>(qbfsfsops__getCore());
}

uint32_t low32(uint64_t v)
{
    return (uint32_t)(v & 0xffffffffu);
}

/* Whether the node's "perms" let it be changed (absent: yes). */
bool writable(IZeFSNode *node)
{
    int type = (int)VOTYPE_CSTR;
    void *value = nullptr;
    if (node->getAttribute("perms", &type, &value) < 0 || type != (int)VOTYPE_CSTR || !value)
        return true;
    return static_cast<const char *>(value)[0] == '1';
}

uint32_t attributesOf(IZeFSNode *node, const char *name)
{
    uint32_t a = 0;
    if (node->isDirectory())
        a |= DOKAN_FILE_ATTRIBUTE_DIRECTORY;
    if (name[0] == '.')
        a |= DOKAN_FILE_ATTRIBUTE_HIDDEN;
    if (!writable(node))
        a |= DOKAN_FILE_ATTRIBUTE_READONLY;
    return a ? a : DOKAN_FILE_ATTRIBUTE_NORMAL;
}

/* A core name as the callbacks hand it out: each '\' becomes
 * DOKAN_BACKSLASH_IN_NAME. A name holding that character itself could not
 * be told apart and comes out empty, as does one that does not fit. */
void listedName(const char *name, char *out, size_t size)
{
    const size_t standIn = sizeof DOKAN_BACKSLASH_IN_NAME - 1;
    size_t o = 0;
    out[0] = 0;
    if (strstr(name, DOKAN_BACKSLASH_IN_NAME))
        return;
    for (const char *p = name; *p; p++) {
        bool bs = *p == '\\';
        size_t n = bs ? standIn : 1;
        if (o + n >= size) {
            out[0] = 0;
            return;
        }
        memcpy(out + o, bs ? DOKAN_BACKSLASH_IN_NAME : p, n);
        o += n;
    }
    out[o] = 0;
}

/* Fills a listing entry from the node; `as` names it instead of the node's
 * own name ("." and ".."). */
void fillFind(WIN32_FIND_DATAW *d, IZeFSNode *node, const char *as)
{
    memset(d, 0, sizeof *d);
    char name[DOKAN_MAX_NAME];
    if (as)
        snprintf(name, sizeof name, "%s", as);
    else if (node->getName(name, sizeof name) < 0)
        name[0] = 0;
    d->dwFileAttributes = attributesOf(node, name);
    d->ftCreationTime = qbfsfsops__fileTime(node->getCreationTime());
    d->ftLastWriteTime = qbfsfsops__fileTime(node->getModifiedTime());
    uint64_t size = (uint64_t)node->getSize();
    d->nFileSizeHigh = (uint32_t)(size >> 32);
    d->nFileSizeLow = (uint32_t)size;
    listedName(name, d->cFileName, sizeof d->cFileName);
}

int64_t secondsOf(const uint64_t *ft)
{
    if (!ft || *ft == 0)
        return 0;
    if (*ft < kEpochFileTime)
        return -1;
    return (int64_t)((*ft - kEpochFileTime) / 10000000ULL);
}

/* The "perms" rule of the delete checks: 0 when deleting is allowed. */
int permsAllow(IZeFSNode *node)
{
    if (writable(node))
        return 0;
    TRACE("  ERROR: Permission denied!\n");
    return DOKAN_ERR_ACCESS_DENIED;
}

/* The Windows error of a failed core call, by its meaning. The refusals a
 * caller can act on keep theirs: no room, a name too long or taken, no
 * permission (BRERR_NOTAUTH: the service refused on permission grounds;
 * BRERR_READONLY: a read-only album), no such file, a bad argument. Every
 * other failure says the call could not be done, or that its outcome is
 * unknown (a service error, a dropped connection, a time-out): an I/O
 * error, never a refusal. */
int winError(int rc)
{
    switch (rc) {
    case BRERR_NOSPACE: return DOKAN_ERR_DISK_FULL;
    case BRERR_NAMETOOLONG: return DOKAN_ERR_FILENAME_EXCED_RANGE;
    case BRERR_EXISTS: return DOKAN_ERR_ALREADY_EXISTS;
    case BRERR_NOTAUTH:
    case BRERR_READONLY: return DOKAN_ERR_ACCESS_DENIED;
    case BRERR_NOMEM: return DOKAN_ERR_NOT_ENOUGH_MEMORY;
    case BRERR_NOENT: return DOKAN_ERR_FILE_NOT_FOUND;
    case BRERR_INVAL: return DOKAN_ERR_INVALID_PARAMETER;
    default: return rc < 0 ? DOKAN_ERR_GEN_FAILURE : 0;
    }
}

/* As winError, for a call that names something: a name the service
 * refuses (BRERR_INVAL) is an invalid name. */
int nameError(int rc)
{
    return rc == BRERR_INVAL ? DOKAN_ERR_INVALID_NAME : winError(rc);
}

/* The composed form of UTF-8 text (brutf8__toNFC): 0, or a negative code
 * for text that is not UTF-8. */
int composed(const std::string &in, std::string *out)
{
    std::string buf(in.size() * 2 + 16, '\0');
    int n = brutf8__toNFC(in.data(), (int)in.size(), &buf[0], (int)buf.size());
    if (n >= (int)buf.size()) { /* the decomposed form did not fit: n is its length */
        buf.assign((size_t)n + 1, '\0');
        n = brutf8__toNFC(in.data(), (int)in.size(), &buf[0], (int)buf.size());
    }
    if (n < 0 || n >= (int)buf.size())
        return n < 0 ? n : BRERR_NOSPACE;
    buf.resize((size_t)n);
    *out = std::move(buf);
    return 0;
}

/* Normalises a path: '\' to '/', runs of separators to one, no trailing
 * separator (the root is ""); names composed, so that a name made in
 * decomposed form takes the form the service's names are shown in; and
 * DOKAN_BACKSLASH_IN_NAME turned back into the '\' it stands for.
 * DOKAN_ERR_FILENAME_EXCED_RANGE when too long or when a component has more
 * than 255 bytes, DOKAN_ERR_INVALID_NAME for text that is not UTF-8. */
int normalise(const char *path, std::string *out)
{
    size_t n = path ? strnlen(path, QBFS_PATH_MAX + 1) : 0;
    if (n > QBFS_PATH_MAX) {
        fprintf(stderr, "!!! Failed to convert '%.64s...' to UTF8: %d\n", path,
                DOKAN_ERR_FILENAME_EXCED_RANGE);
        return DOKAN_ERR_FILENAME_EXCED_RANGE;
    }
    std::string joined;
    for (size_t i = 0; i < n; i++) {
        char c = path[i] == '\\' ? '/' : path[i];
        if (c == '/' && !joined.empty() && joined.back() == '/')
            continue;
        joined.push_back(c);
    }
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    std::string comp;
    if (composed(joined, &comp) < 0) {
        fprintf(stderr, "!!! Failed to convert '%.64s' to UTF8: %d\n", path,
                DOKAN_ERR_INVALID_NAME);
        return DOKAN_ERR_INVALID_NAME;
    }
    out->clear();
    const size_t standIn = sizeof DOKAN_BACKSLASH_IN_NAME - 1;
    size_t len = 0;
    for (size_t i = 0; i < comp.size(); i++) {
        char c = comp[i];
        if (!comp.compare(i, standIn, DOKAN_BACKSLASH_IN_NAME)) {
            c = '\\';
            i += standIn - 1;
        }
        len = c == '/' ? 0 : len + 1;
        if (len > ZEFS_NAME_MAX)
            return DOKAN_ERR_FILENAME_EXCED_RANGE;
        out->push_back(c);
    }
    return 0;
}

/* The end of a listing: a failed one is reported, never read as the end
 * of the folder. */
int listStatus(int next)
{
    return next >= 0 || next == BRERR_RANGE ? 0 : DOKAN_ERR_GEN_FAILURE;
}

/* Why a folder could not be opened for listing. */
int unlistable(IZeFSNode *folder)
{
    return folder->isDirectory() ? DOKAN_ERR_GEN_FAILURE : DOKAN_ERR_DIRECTORY;
}

/* A refused move, with its meaning. */
int moveStatus(int rc)
{
    switch (rc) {
    case BRERR_NOTEMPTY: return DOKAN_ERR_DIR_NOT_EMPTY;
    case BRERR_UNSUPPORTED: return DOKAN_ERR_NOT_SAME_DEVICE; /* the caller copies */
    default: return nameError(rc);
    }
}

} // namespace

/* ---- shared values ---- */

void qbfsfsops__setCore(IZeFSApp *app)
{
    if (app)
        brthread__setInterruptCheck(DokanZEIsInterrupted);
    VoRef<IZeFSApp> old; /* given back after the lock */
    {
        BrMutexGuard g(g_lock);
        old.reset(g_core);
        g_core = vo__retain(app);
    }
}

IZeFSApp *qbfsfsops__getCore(void)
{
    BrMutexGuard g(g_lock);
    return vo__retain(g_core);
}

void qbfsfsops__setVolume(const char *name, int given, int state)
{
    BrMutexGuard g(g_lock);
    g_volname = name ? name : "Quillbox";
    g_volnameGiven = given;
    g_state = state;
}

void qbfsfsops__setFsType(const char *name)
{
    BrMutexGuard g(g_lock);
    g_fsType = name ? name : "";
}

void qbfsfsops__setDebug(int on)
{
    g_debug.store(on ? 1 : 0);
}

uint64_t qbfsfsops__fileTime(int64_t ms)
{
    int64_t secs = ms / 1000;
    if (secs <= 0)
        return 0;
    return (uint64_t)(secs + kEpochSeconds) * 10000000ULL;
}

void QBFSDokanDebugSink(int kind, const void *text)
{
    if (!g_debug.load() || !text)
        return;
    if (kind == 0) {
        brlog("DOKAN", BRLOG_INFO, "%s", static_cast<const char *>(text));
    } else if (kind == 1) {
        const uint16_t *w = static_cast<const uint16_t *>(text);
        char buf[1024];
        int len = 0;
        for (int i = 0; i < 512 && w[i]; i++) {
            uint32_t cp = w[i];
            if (cp >= 0xD800 && cp < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
                i++;
            } else if (cp >= 0xD800 && cp < 0xE000) {
                cp = 0xFFFD;
            }
            int n = brutf8__encode((int)sizeof buf - 1 - len, buf + len, cp);
            if (n <= 0)
                break;
            len += n;
        }
        buf[len] = 0;
        brlog("DOKAN", BRLOG_INFO, "%s", buf);
    }
}

int QBFSLookupPath(const char *path, IZeFSNode **node, IZeFSNode **parent, char *name, int size)
{
    if (node)
        *node = nullptr;
    if (parent)
        *parent = nullptr;
    if (name && size > 0)
        name[0] = 0;
    std::string p;
    int rc = normalise(path, &p);
    if (rc < 0)
        return rc;
    VoRef<IZeFSApp> core = currentCore();
    if (!core)
        return parent ? DOKAN_ERR_PATH_NOT_FOUND : DOKAN_ERR_FILE_NOT_FOUND;
    VoRef<IZeFSNode> found;
    size_t slash = p.rfind('/');
    if (!parent || slash == std::string::npos) {
        int lr = core->resolvePath(p.c_str(), found.out());
        if (lr == BRERR_NOENT) {
            brlog(TAG, BRLOG_INFO, "Failed to find path '%s'\n", p.c_str());
            rc = DOKAN_ERR_FILE_NOT_FOUND;
        } else if (lr < 0) {
            brlog(TAG, BRLOG_WARNING, "Failed to look up path '%s': %d %s\n", p.c_str(), lr, brstrerror(lr));
            return DOKAN_ERR_GEN_FAILURE;
        }
    } else {
        std::string dir = p.substr(0, slash), last = p.substr(slash + 1);
        if (!name || (int)last.size() >= size)
            return DOKAN_ERR_FILENAME_EXCED_RANGE;
        VoRef<IZeFSNode> par;
        int lr = core->resolvePath(dir.c_str(), par.out());
        if (lr == BRERR_NOENT) {
            brlog(TAG, BRLOG_WARNING, "Failed to find parent '%s'\n", dir.c_str());
            return DOKAN_ERR_PATH_NOT_FOUND;
        }
        if (lr < 0) {
            brlog(TAG, BRLOG_WARNING, "Failed to look up parent '%s': %d %s\n", dir.c_str(), lr,
                  brstrerror(lr));
            return DOKAN_ERR_GEN_FAILURE;
        }
        lr = core->findChild(par.get(), last.c_str(), found.out());
        if (lr < 0 && lr != BRERR_NOENT) {
            brlog(TAG, BRLOG_WARNING, "Failed to look up '%s' in '%s': %d %s\n", last.c_str(), dir.c_str(),
                  lr, brstrerror(lr));
            return DOKAN_ERR_GEN_FAILURE;
        }
        memcpy(name, last.c_str(), last.size() + 1);
        *parent = par.release();
        if (!found)
            rc = DOKAN_ERR_FILE_NOT_FOUND;
    }
    if (node)
        *node = found.release();
    return rc;
}

/* ---- callbacks ---- */

int QBFSCreateFile(const char *path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSCreateFile: %s\n\tdisposition %u\n    ShareMode = 0x%x\n"
          "    AccessMode = 0x%x\n    FlagsAndAttributes = 0x%x\n",
          (unsigned long long)info->Context, path, disposition, share, access, flags);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node, parent;
    char name[QBFS_NAME_BUF];
    int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
    if (!core)
        return DOKAN_ERR_PATH_NOT_FOUND;
    if (!node) {
        if (!parent)
            return rc;
        if (disposition == DOKAN_OPEN_EXISTING || disposition == DOKAN_TRUNCATE_EXISTING)
            return DOKAN_ERR_FILE_NOT_FOUND;
        if (disposition != DOKAN_CREATE_NEW && disposition != DOKAN_CREATE_ALWAYS &&
            disposition != DOKAN_OPEN_ALWAYS)
            return DOKAN_ERR_INVALID_PARAMETER;
        int cr = core->tryCreateNode(parent.get(), name, 0, node.out());
        if (cr < 0)
            return nameError(cr);
    } else {
        if (disposition == DOKAN_CREATE_NEW)
            return DOKAN_ERR_ALREADY_EXISTS;
        if ((access & (DOKAN_FILE_WRITE_DATA | DOKAN_FILE_APPEND_DATA)) && !writable(node.get()))
            return DOKAN_ERR_ACCESS_DENIED;
        if (disposition == DOKAN_CREATE_ALWAYS || disposition == DOKAN_TRUNCATE_EXISTING) {
            /* An emptying that did not happen must not look like one. */
            if (node->isDirectory())
                return DOKAN_ERR_ACCESS_DENIED;
            int sr = node->setSize(0);
            if (sr < 0)
                return winError(sr);
        }
    }
    if (!node->isDirectory() &&
        (access & (DOKAN_FILE_READ_DATA | DOKAN_FILE_WRITE_DATA | DOKAN_FILE_APPEND_DATA))) {
        unsigned mode = ((access & DOKAN_FILE_READ_DATA) ? VOSTREAM_READ : 0u) |
                        ((access & DOKAN_FILE_WRITE_DATA) ? VOSTREAM_WRITE : 0u);
        VoRef<IZeFSOpenFile> f;
        int orc = core->tryOpenFile(node.get(), mode, f.out());
        if (orc < 0)
            return winError(orc);
        info->Context = f->getHandle();
        TRACE("    fd: %llx\n", (unsigned long long)info->Context);
    }
    return 0;
}

int QBFSOpenDirectory(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] OpenDirectory: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    return QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
}

int QBFSCreateDirectory(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSCreateDirectory: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node, parent;
    char name[QBFS_NAME_BUF];
    int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
    if (node)
        return DOKAN_ERR_ALREADY_EXISTS;
    if (!parent || !core)
        return rc;
    VoRef<IZeFSNode> made;
    int cr = core->tryCreateNode(parent.get(), name, 1, made.out());
    if (cr < 0)
        return nameError(cr);
    return 0;
}

int QBFSCleanup(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] Cleanup: %s\n", (unsigned long long)info->Context, path);
    return 0;
}

int QBFSCloseFile(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] CloseFile: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    int found = info->DeleteOnClose ? QBFSLookupPath(path, node.out(), nullptr, nullptr, 0) : 0;
    if (info->DeleteOnClose && found == 0) {
        char name[QBFS_NAME_BUF];
        node->getName(name, sizeof name);
        brlog(TAG, BRLOG_VERBOSE, "  DELETE_ON_CLOSE: %s\n", name);
    }
    if (info->Context) {
        uint64_t h = low32(info->Context);
        info->Context = 0;
        /* The caller's close already waited for the file's bytes (flush);
         * a failure here has no one left to tell but the log. */
        int rc = core ? core->closeFile(h) : 0;
        if (rc == BRERR_NOENT)
            core->closeDirectory(h);
        else if (rc < 0 && rc != BRERR_BADSTATE)
            brlog(TAG, BRLOG_WARNING, "CloseFile failed %d '%s': %s\n", rc, brstrerror(rc), path);
    }
    /* The delete's failure is the caller's to report (an unlink waits for
     * it), a name that could not be looked up for it too (nothing was
     * deleted); the close itself has nothing to report. */
    if (info->DeleteOnClose && found < 0)
        return found;
    if (info->DeleteOnClose && node && core)
        return winError(core->deleteNode(node.get()));
    return 0;
}

int QBFSReadFile(const char *path, void *buffer, uint32_t length, uint32_t *read, int64_t offset,
                 DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] ReadFile: %s %u @ %lld\n", (unsigned long long)info->Context, path, length,
          (long long)offset);
    *read = 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!info->Context || !core)
        return DOKAN_ERR_INVALID_HANDLE;
    uint64_t h = low32(info->Context);
    VoRef<IZeFSOpenFile> f(core->getOpenFile(h));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    TRACE("    fd: %llx\n", (unsigned long long)h);
    int64_t start = brtime__getTicks();
    char *p = static_cast<char *>(buffer);
    uint32_t left = length;
    int64_t off = offset;
    int retries = 0, rc = 0;
    while (left > 0) {
        int n = f->pread(p, left, off);
        if (n > 0) {
            n = (uint32_t)n > left ? (int)left : n;
            p += n;
            off += n;
            left -= (uint32_t)n;
            *read += (uint32_t)n;
            continue;
        }
        if (n == 0)
            break;
        if ((n == BRERR_AGAIN || n == BRERR_INPROGRESS) && ++retries <= QBFS_READ_RETRIES)
            continue;
        /* A time-out, a retry storm or an error: reported as a failure, since
         * a short success reads as the end of the file to the caller. */
        rc = DOKAN_ERR_GEN_FAILURE;
        break;
    }
    f.reset();
    int64_t took = brtime__getTicks() - start;
    if (took > QBFS_SLOW_CALL_MS)
        brlog(TAG, BRLOG_WARNING, "[%llx] ACK: READ %lu/%lu @ %lld TOOK %lldms (%d): %s\n",
              (unsigned long long)h, (unsigned long)*read, (unsigned long)length, (long long)off,
              (long long)took, 3, path);
    return rc;
}

int QBFSWriteFile(const char *path, const void *buffer, uint32_t length, uint32_t *written,
                  int64_t offset, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] WriteFile: %s %u @ %lld\n", (unsigned long long)info->Context, path, length,
          (long long)offset);
    *written = 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!info->Context || !core)
        return DOKAN_ERR_INVALID_HANDLE;
    uint64_t h = low32(info->Context);
    VoRef<IZeFSOpenFile> f(core->getOpenFile(h));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    TRACE("    fd: %llx\n", (unsigned long long)h);
    int64_t start = brtime__getTicks();
    const char *p = static_cast<const char *>(buffer);
    uint32_t left = length;
    int64_t off = offset;
    int stalls = QBFS_WRITE_STALLS, rc = 0;
    while (left > 0) {
        int n = f->pwrite(p, left, off);
        if (n > 0) {
            n = (uint32_t)n > left ? (int)left : n;
            p += n;
            off += n;
            left -= (uint32_t)n;
            *written += (uint32_t)n;
            continue;
        }
        if (n == 0 || n == BRERR_AGAIN || n == BRERR_TIMEDOUT || n == BRERR_INPROGRESS) {
            if (--stalls > 0)
                continue;
            brlog(TAG, BRLOG_WARNING, "Timeout on write -- This may not be handled correctly!\n");
            /* Nothing stored is a failure, not an empty success. */
            if (*written == 0)
                rc = DOKAN_ERR_GEN_FAILURE;
            break;
        }
        rc = DOKAN_ERR_GEN_FAILURE;
        break;
    }
    f.reset();
    int64_t took = brtime__getTicks() - start;
    if (took > QBFS_SLOW_CALL_MS)
        brlog(TAG, BRLOG_WARNING, "[%llx] ACK: WRITE %lu/%lu @ %lld TOOK %lldms (%d): %s\n",
              (unsigned long long)h, (unsigned long)*written, (unsigned long)length,
              (long long)off, (long long)took, stalls, path);
    return rc;
}

int QBFSFlushFileBuffers(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FlushFileBuffers: %s\n", (unsigned long long)info->Context, path);
    /* Folders and opens without data access hold nothing to send. */
    if (!info->Context)
        return 0;
    VoRef<IZeFSApp> core = currentCore();
    if (!core)
        return DOKAN_ERR_INVALID_HANDLE;
    VoRef<IZeFSOpenFile> f(core->getOpenFile(low32(info->Context)));
    if (!f)
        return DOKAN_ERR_INVALID_HANDLE;
    /* Returns once the service holds every byte written to the file. A
     * file whose stream never opened wrote nothing (its writes failed). */
    int rc = f->sync();
    f.reset();
    if (rc == BRERR_BADSTATE)
        return 0;
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "FlushFileBuffers failed %d '%s': %s\n", rc, brstrerror(rc), path);
        return winError(rc);
    }
    return 0;
}

int QBFSGetFileInformation(const char *path, BY_HANDLE_FILE_INFORMATION *out,
                           DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] GetFileInfo: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    TRACE("    nid: %u fd: %llx\n", (unsigned)node->getId(), (unsigned long long)info->Context);
    char name[QBFS_NAME_BUF];
    if (node->getName(name, sizeof name) < 0)
        name[0] = 0;
    memset(out, 0, sizeof *out);
    out->dwFileAttributes = attributesOf(node.get(), name);
    out->ftCreationTime = qbfsfsops__fileTime(node->getCreationTime());
    out->ftLastWriteTime = qbfsfsops__fileTime(node->getModifiedTime());
    out->dwVolumeSerialNumber = QBFS_VOLUME_SERIAL;
    uint64_t size = (uint64_t)node->getSize();
    out->nFileSizeHigh = (uint32_t)(size >> 32);
    out->nFileSizeLow = (uint32_t)size;
    out->nNumberOfLinks = 1;
    out->nFileIndexHigh = 0;
    out->nFileIndexLow = low32(node->getId());
    return 0;
}

int QBFSFindFiles(const char *path, PFillFindData fill, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FindFiles: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> folder;
    int rc = QBFSLookupPath(path, folder.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    VoRef<IZeFSOpenDirectory> d(core ? core->openDirectory(folder.get()) : nullptr);
    if (d) {
        VoRef<IZeFSNode> n;
        WIN32_FIND_DATAW fd;
        int nr;
        while ((nr = d->next(n.out())) == 0 && n) {
            fillFind(&fd, n.get(), nullptr);
            brlog(TAG, BRLOG_VERBOSE4, "    [%llu] %d '%s'\n", (unsigned long long)n->getId(),
                  n->isDirectory(), fd.cFileName);
            brlog(TAG, BRLOG_VERBOSE4, "        ctime: %llu\n", (unsigned long long)n->getCreationTime());
            brlog(TAG, BRLOG_VERBOSE4, "        mtime: %llu\n", (unsigned long long)n->getModifiedTime());
            fill(&fd, info);
            n.reset();
        }
        rc = listStatus(nr);
        core->closeDirectory(d->getHandle());
    } else {
        rc = unlistable(folder.get());
    }
    return rc;
}

int QBFSFindFilesWithPattern(const char *path, const char *pattern, PFillFindData fill,
                             DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] FindFilesWithPattern: %s %s\n", (unsigned long long)info->Context, path,
          pattern ? pattern : "(null)");
    if (!pattern || strpbrk(pattern, "*?"))
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    std::string joined = path;
    if (joined.empty() || (joined.back() != '\\' && joined.back() != '/'))
        joined.push_back('/');
    joined += pattern;
    if (joined.size() > 8192)
        return DOKAN_ERR_FILENAME_EXCED_RANGE;
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(joined.c_str(), node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    WIN32_FIND_DATAW fd;
    fillFind(&fd, node.get(), nullptr);
    fill(&fd, info);
    return 0;
}

/* The service keeps no attributes: read-only follows the node's "perms",
 * hidden its name. A change of read-only is refused; the rest (archive,
 * hidden, normal) is taken as asked and changes nothing. */
int QBFSSetFileAttributes(const char *path, uint32_t attributes, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetFileAttributes: %s 0x%x\n", (unsigned long long)info->Context, path,
          attributes);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    bool readOnly = !writable(node.get());
    node.reset();
    if (attributes && readOnly != ((attributes & DOKAN_FILE_ATTRIBUTE_READONLY) != 0)) {
        TRACE("  ERROR: read-only is the service's!\n");
        return DOKAN_ERR_PRIVILEGE_NOT_HELD;
    }
    return 0;
}

int QBFSSetFileTime(const char *path, const uint64_t *creation, const uint64_t *access,
                    const uint64_t *write, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetFileTime: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    /* Times are kept from the first second after 1970 on; an earlier one
     * cannot be stored and is refused rather than dropped. The access time
     * is never stored. */
    int64_t ctime = creation ? secondsOf(creation) : 0;
    int64_t mtime = write ? secondsOf(write) : 0;
    if (creation)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- ctime: %lld\n", (long long)ctime);
    if (access)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- atime: %lld\n",
              (long long)secondsOf(access));
    if (write)
        brlog("VOFUSE", BRLOG_VERBOSE2, "    -- SETATTR     --- mtime: %lld\n", (long long)mtime);
    if ((creation && ctime <= 0) || (write && mtime <= 0))
        rc = DOKAN_ERR_INVALID_PARAMETER;
    if (rc == 0 && creation)
        rc = winError(node->setCreationTime(ctime * 1000));
    if (rc == 0 && write)
        rc = winError(node->setModifiedTime(mtime * 1000));
    return rc;
}

int QBFSDeleteFileCheck(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSDeleteFileCheck: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    if (info->IsDirectory || node->isDirectory()) {
        TRACE("  ERROR: Not a regular file!\n");
        rc = DOKAN_ERR_ACCESS_DENIED;
    } else {
        rc = permsAllow(node.get());
    }
    return rc;
}

int QBFSDeleteDirectoryCheck(const char *path, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSDeleteDirectoryCheck: %s\n", (unsigned long long)info->Context, path);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    if (!info->IsDirectory || !node->isDirectory()) {
        TRACE("  ERROR: Not a directory!\n");
        rc = DOKAN_ERR_DIRECTORY;
    }
    VoRef<IZeFSOpenDirectory> d(rc == 0 && core ? core->openDirectory(node.get()) : nullptr);
    if (rc == 0 && !d)
        rc = DOKAN_ERR_GEN_FAILURE; /* unknown contents are not "empty" */
    if (d) {
        int first = d->next(nullptr);
        if (first == 0) {
            TRACE("  ERROR: Not empty!\n");
            rc = DOKAN_ERR_DIR_NOT_EMPTY;
        } else {
            rc = listStatus(first);
        }
        core->closeDirectory(d->getHandle());
    }
    if (rc == 0)
        rc = permsAllow(node.get());
    return rc;
}

int QBFSMoveFile(const char *oldpath, const char *newpath, int replace, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] MoveFile: %s -> %s (%d)\n", (unsigned long long)info->Context, oldpath,
          newpath, replace);
    VoRef<IZeFSApp> core = currentCore();
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(oldpath, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    VoRef<IZeFSNode> target, folder;
    char name[QBFS_NAME_BUF];
    rc = QBFSLookupPath(newpath, target.out(), folder.out(), name, sizeof name);
    if (folder && core) {
        if (zefsapp__otherService(node.get(), folder.get()))
            rc = DOKAN_ERR_NOT_SAME_DEVICE; /* the caller copies and deletes */
        else
            rc = moveStatus(core->moveNode(node.get(), folder.get(), name, replace));
    } else if (rc == 0) {
        /* The new path is the root itself. */
        rc = DOKAN_ERR_ACCESS_DENIED;
    }
    return rc;
}

int QBFSSetEndOfFile(const char *path, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] SetEndOfFile: %s %lld\n", (unsigned long long)info->Context, path,
          (long long)length);
    VoRef<IZeFSNode> node;
    int rc = QBFSLookupPath(path, node.out(), nullptr, nullptr, 0);
    if (rc < 0)
        return rc;
    /* An end before the start is refused without asking the service. */
    return length < 0 ? DOKAN_ERR_ACCESS_DENIED : winError(node->setSize(length));
}

int QBFSLockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] LockFile: %s\n", (unsigned long long)info->Context, path);
    return 0;
}

int QBFSUnlockFile(const char *path, int64_t offset, int64_t length, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] UnlockFile: %s\n", (unsigned long long)info->Context, path);
    return 0;
}

int QBFSGetDiskFreeSpace(uint64_t *freeAvailable, uint64_t *total, uint64_t *totalFree,
                         DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSGetDiskFreeSpace\n", (unsigned long long)info->Context);
    VoRef<IZeFSApp> core = currentCore();
    ZeFSStatFS st;
    memset(&st, 0, sizeof st);
    int rc = core ? core->statfs(&st) : BRERR_NOENT;
    if (rc < 0) {
        brlog("VOFUSE", BRLOG_WARNING, "STATFS Failed %d '%s'\n", rc, brstrerror(rc));
        return 0;
    }
    *freeAvailable = (uint64_t)st.blockSize * st.freeBlocks;
    *total = (uint64_t)st.blockSize * st.blocks;
    *totalFree = *freeAvailable;
    return 0;
}

int QBFSGetVolumeInformation(char *volumeName, uint32_t volumeNameSize, uint32_t *serial,
                             uint32_t *maxComponentLength, uint32_t *fsFlags, char *fsName,
                             uint32_t fsNameSize, DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] QBFSGetVolumeInformation\n", (unsigned long long)info->Context);
    std::string vol, fs;
    int given, state;
    {
        BrMutexGuard g(g_lock);
        vol = g_volname;
        given = g_volnameGiven;
        state = g_state;
        fs = g_fsType.empty() ? "FAT32" : g_fsType;
    }
    if (!given && state >= 4 && state <= 6) {
        VoRef<IZeFSApp> core = currentCore();
        VoRef<IZeFSNode> root(core ? core->getRootNode() : nullptr);
        char name[DOKAN_MAX_NAME];
        if (root && root->getName(name, sizeof name) >= 0)
            vol = name;
    }
    if (volumeName && volumeNameSize > 0)
        snprintf(volumeName, volumeNameSize, "%s", vol.c_str());
    *serial = QBFS_VOLUME_SERIAL;
    *maxComponentLength = 255;
    *fsFlags = 6;
    if (fsName && fsNameSize > 0)
        snprintf(fsName, fsNameSize, "%s", fs.c_str());
    return 0;
}

int QBFSUnmount(DOKAN_FILE_INFO *info)
{
    TRACE("==>[%llx] Unmount\n", (unsigned long long)info->Context);
    return 0;
}

int QBFSZeFindFiles(const char *path, const char *pattern, uint32_t fileIndex,
                    PZeFillFindData fill, DOKAN_FILE_INFO *info, void *cbctx)
{
    TRACE("==>[%llx] ZeFindFiles: %s %s %u\n", (unsigned long long)info->Context, path,
          pattern ? pattern : "(null)", fileIndex);
    int64_t start = brtime__getTicks();
    if (pattern && !strpbrk(pattern, "*?"))
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    VoRef<IZeFSApp> core = currentCore();
    if (!core)
        return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    uint32_t handle = low32(info->Context);
    uint32_t next = (uint32_t)(info->Context >> 32);
    if (fileIndex != next) {
        if (fileIndex != 0) {
            brlog(TAG, BRLOG_ERROR, "  FileIndex %lu != NextFileIndex %lu\n", (unsigned long)fileIndex,
                  (unsigned long)next);
            return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
        }
        if (info->Context) {
            info->Context = 0;
            core->closeDirectory(handle);
        }
        handle = 0;
        TRACE("  Restarting iteration!\n");
    }
    VoRef<IZeFSOpenDirectory> d;
    if (handle) {
        d.reset(core->getOpenDirectory(handle));
        if (!d)
            return DOKAN_ERR_CALL_NOT_IMPLEMENTED;
    } else {
        VoRef<IZeFSNode> folder;
        int rc = QBFSLookupPath(path, folder.out(), nullptr, nullptr, 0);
        if (rc < 0)
            return rc;
        d.reset(core->openDirectory(folder.get()));
        if (!d)
            return unlistable(folder.get());
        handle = low32(d->getHandle());
        /* The handle is the record's from here on: its close frees it. */
        info->Context = ((uint64_t)fileIndex << 32) | handle;
    }

    int count = 0;
    bool more = true;
    WIN32_FIND_DATAW fd;
    if (fileIndex == 0 || fileIndex == 1) {
        VoRef<IZeFSNode> node, parent;
        char name[QBFS_NAME_BUF];
        int rc = QBFSLookupPath(path, node.out(), parent.out(), name, sizeof name);
        if (rc < 0 && !parent)
            return rc;
        if (node && parent) {
            fillFind(&fd, fileIndex == 0 ? node.get() : parent.get(), fileIndex == 0 ? "." : "..");
            int a = fill(&fd, fileIndex, cbctx);
            if (a == DOKAN_FILL_TAKEN || a == DOKAN_FILL_TAKEN_FULL)
                count++;
            if (a == DOKAN_FILL_TAKEN_FULL || a == DOKAN_FILL_FULL)
                more = false;
        }
    }
    VoRef<IZeFSNode> n;
    int nr = 0;
    while (more && (nr = d->next(n.out())) == 0 && n) {
        fillFind(&fd, n.get(), nullptr);
        brlog(TAG, BRLOG_VERBOSE2, "    [%llu] %d '%s'\n", (unsigned long long)n->getId(), n->isDirectory(),
              fd.cFileName);
        int a = fill(&fd, fileIndex + (uint32_t)count, cbctx);
        if (a == DOKAN_FILL_TAKEN) {
            count++;
        } else if (a == DOKAN_FILL_TAKEN_FULL) {
            count++;
            more = false;
        } else if (a == DOKAN_FILL_FULL) {
            d->putBack(n.get());
            more = false;
        }
        n.reset();
        int64_t took = brtime__getTicks() - start;
        if (more && took > QBFS_SHORT_LIST_MS) {
            brlog(TAG, BRLOG_WARNING, "  SHORT LIST: FOUND %d IN %llums: %s,%s\n", count,
                  (unsigned long long)took, path, pattern ? pattern : "(null)");
            more = false;
        }
    }
    d.reset();
    info->Context = ((uint64_t)(fileIndex + (uint32_t)count) << 32) | handle;
    /* Entries taken before a failure are given; the next call meets the
     * failure again (the listing retries where it stopped). */
    if (count > 0)
        return count;
    return listStatus(nr) < 0 ? DOKAN_ERR_GEN_FAILURE : DOKAN_ERR_NO_MORE_FILES;
}

const DOKAN_OPERATIONS *qbfsfsops__table(void)
{
    static const DOKAN_OPERATIONS ops = [] {
        DOKAN_OPERATIONS o;
        memset(&o, 0, sizeof o);
        o.CreateFile = QBFSCreateFile;
        o.OpenDirectory = QBFSOpenDirectory;
        o.CreateDirectory = QBFSCreateDirectory;
        o.Cleanup = QBFSCleanup;
        o.CloseFile = QBFSCloseFile;
        o.ReadFile = QBFSReadFile;
        o.WriteFile = QBFSWriteFile;
        o.FlushFileBuffers = QBFSFlushFileBuffers;
        o.GetFileInformation = QBFSGetFileInformation;
        o.FindFiles = QBFSFindFiles;
        o.FindFilesWithPattern = QBFSFindFilesWithPattern;
        o.SetFileAttributes = QBFSSetFileAttributes;
        o.SetFileTime = QBFSSetFileTime;
        o.DeleteFile = QBFSDeleteFileCheck;
        o.DeleteDirectory = QBFSDeleteDirectoryCheck;
        o.MoveFile = QBFSMoveFile;
        o.SetEndOfFile = QBFSSetEndOfFile;
        o.SetAllocationSize = nullptr;
        o.LockFile = QBFSLockFile;
        o.UnlockFile = QBFSUnlockFile;
        o.GetDiskFreeSpace = QBFSGetDiskFreeSpace;
        o.GetVolumeInformation = QBFSGetVolumeInformation;
        o.Unmount = QBFSUnmount;
        o.ZeFindFiles = QBFSZeFindFiles;
        return o;
    }();
    return &ops;
}
