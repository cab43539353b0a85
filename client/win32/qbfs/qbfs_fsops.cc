/* The drive program's file-system callbacks: the shared values, the
 * helpers, path look-up, the volume's callbacks and the operations table
 * (the other callbacks: client/win32/qbfs/qbfs_fsops_impl.h). */
#include "client/win32/qbfs/qbfs_fsops_impl.h"

namespace qbfsfsops {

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

uint32_t attributesOf(IZeFSNode *node, const char *name, bool dir)
{
    uint32_t a = 0;
    if (dir)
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

/* Every node the core hands out is a ZeFSNode. */
int readShown(IZeFSNode *node, char *name, int size, ZeFSNodeShown *out)
{
    int n = static_cast<ZeFSNode *>(node)->readShown(name, size, out);
    if (n < 0)
        name[0] = 0;
    return n;
}

/* Fills a listing entry from the node; `as` names it instead of the node's
 * own name ("." and ".."). */
void fillFind(WIN32_FIND_DATAW *d, IZeFSNode *node, const char *as)
{
    memset(d, 0, sizeof *d);
    char name[DOKAN_MAX_NAME];
    ZeFSNodeShown shown;
    readShown(node, name, sizeof name, &shown);
    if (as)
        snprintf(name, sizeof name, "%s", as);
    d->dwFileAttributes = attributesOf(node, name, shown.dir);
    d->ftCreationTime = qbfsfsops__fileTime(shown.ctime);
    d->ftLastWriteTime = qbfsfsops__fileTime(shown.mtime);
    uint64_t size = (uint64_t)shown.size;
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

} // namespace qbfsfsops

using namespace qbfsfsops;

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
