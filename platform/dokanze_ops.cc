/* The request handlers of the drive binding: each libfuse request becomes
 * calls of the Windows-style callback table. See dokanze.h.
 *
 * Threads: the handlers run on libfuse's workers, several at once. A
 * handle's record (OpenRec) is made by open/opendir/create and freed by
 * release/releasedir, which the kernel sends once no other request on the
 * handle runs (and which waits for a removal working on the record);
 * readdir calls on one handle never overlap. Requests on a file's handle
 * hold the record's `io` shared (RecUse). */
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
const int kAttrTimeoutSec = 1;     /* how long the kernel keeps attributes */

std::atomic<DokanDbgPrintSinkFP> g_sink{nullptr};

void dbgText(const char *fmt, ...)
{
    DokanDbgPrintSinkFP sink = g_sink.load();
    if (!sink)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    sink(0, buf);
}

void fuseLog(enum fuse_log_level level, const char *fmt, va_list ap)
{
    DokanDbgPrintSinkFP sink = g_sink.load();
    if (!sink)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    sink(0, buf);
}

/* Set on a thread once it serves a request: only such a thread has a
 * request whose interruption fuse_interrupted can tell. */
thread_local bool t_worker = false;

DokanZEInstance *self()
{
    t_worker = true;
    return static_cast<DokanZEInstance *>(fuse_get_context()->private_data);
}

/* What every request does first: a rename's hiding of an open target
 * that an earlier request on this worker left behind is put back (see
 * dokanze_remove.cc). */
DokanZEInstance *enter()
{
    DokanZEInstance *inst = self();
    dropStaleHide(inst);
    return inst;
}

/* The request each worker serves, as read from the kernel. A worker reads
 * a request and serves it on the same thread (fuse_loop_mt), so the
 * request read last on a thread is the one its handlers serve. */
thread_local uint32_t t_opcode = 0;
thread_local uint64_t t_unique = 0;
thread_local uint64_t t_node = 0;
/* The record a create on this worker made, for its reply to name its
 * node (writeReply); cleared with each request read. */
thread_local OpenRec *t_created = nullptr;

/* The mounts whose requests are read here, by their device descriptor
 * (guarded by g_watchMu). */
constinit brmutex_s g_watchMu{BRMUTEX_PLAIN, "dokanze watches"};
std::map<int, DokanZEInstance *> g_watched;

/* Answers, in libfuse's stead, the stat of a file removed while open: a
 * request on its node (fstat of a descriptor, which the kernel sends
 * without the handle) that libfuse would fail with ESTALE once the folder
 * of its hidden name is removed too. The node is the one whose hidden
 * name libfuse made of its number. True when answered. */
bool answerRemovedStat(int fd, const struct fuse_in_header &h)
{
    DokanZEInstance *inst;
    {
        BrMutexGuard lk(g_watchMu);
        auto it = g_watched.find(fd);
        if (it == g_watched.end())
            return false;
        inst = it->second;
    }
    std::shared_ptr<LocalCopy> copy = removedCopyOfNode(inst, h.nodeid);
    struct stat st;
    if (!copy || statCopy(*copy, &st) != 0)
        return false;
    struct {
        struct fuse_out_header h;
        struct fuse_attr_out a;
    } out;
    memset(&out, 0, sizeof out);
    out.h.len = sizeof out;
    out.h.unique = h.unique;
    out.a.attr_valid = kAttrTimeoutSec;
    struct fuse_attr &at = out.a.attr;
    at.ino = h.nodeid;
    at.size = (uint64_t)st.st_size;
    at.blocks = (uint64_t)st.st_blocks;
    at.atime = (uint64_t)st.st_atim.tv_sec;
    at.mtime = (uint64_t)st.st_mtim.tv_sec;
    at.ctime = (uint64_t)st.st_ctim.tv_sec;
    at.atimensec = (uint32_t)st.st_atim.tv_nsec;
    at.mtimensec = (uint32_t)st.st_mtim.tv_nsec;
    at.ctimensec = (uint32_t)st.st_ctim.tv_nsec;
    at.mode = st.st_mode;
    at.nlink = 0; /* it has no name */
    at.uid = st.st_uid;
    at.gid = st.st_gid;
    at.blksize = (uint32_t)st.st_blksize;
    /* A failed write is a request the kernel gave up (its caller was
     * interrupted): answered all the same. */
    ssize_t w = write(fd, &out, sizeof out);
    (void)w;
    return true;
}

ssize_t readRequest(int fd, void *buf, size_t len, void *)
{
    for (;;) {
        ssize_t n = read(fd, buf, len);
        int err = errno;
        t_opcode = 0;
        t_unique = 0;
        t_node = 0;
        t_created = nullptr;
        if (n >= (ssize_t)sizeof(struct fuse_in_header)) {
            struct fuse_in_header h;
            memcpy(&h, buf, sizeof h);
            if (h.opcode == FUSE_GETATTR && answerRemovedStat(fd, h))
                continue;
            t_opcode = h.opcode;
            t_unique = h.unique;
            t_node = h.nodeid;
        }
        errno = err;
        return n;
    }
}

/* Reads `len` bytes at `off` of a reply spread over `iov`: false when it
 * is shorter. */
bool replyBytes(const struct iovec *iov, int count, size_t off, void *out, size_t len)
{
    char *dst = static_cast<char *>(out);
    for (int i = 0; i < count && len; i++) {
        if (off >= iov[i].iov_len) {
            off -= iov[i].iov_len;
            continue;
        }
        size_t n = std::min(len, iov[i].iov_len - off);
        memcpy(dst, static_cast<const char *>(iov[i].iov_base) + off, n);
        dst += n;
        len -= n;
        off = 0;
    }
    return len == 0;
}

/* A create's reply names the new handle's node (the request named the
 * folder): noted in its record before the kernel can use the handle. */
ssize_t writeReply(int fd, struct iovec *iov, int count, void *)
{
    if (OpenRec *rec = t_created) {
        struct fuse_out_header h;
        uint64_t node;
        if (replyBytes(iov, count, 0, &h, sizeof h) && h.unique == t_unique) {
            t_created = nullptr;
            if (h.error == 0 && replyBytes(iov, count, sizeof h, &node, sizeof node))
                rec->node = node; /* fuse_entry_out begins with it */
        }
    }
    return writev(fd, iov, count);
}

int watchRequests(DokanZEInstance *inst)
{
    struct fuse_session *se = fuse_get_session(inst->fuse);
    struct fuse_custom_io io;
    memset(&io, 0, sizeof io);
    io.read = readRequest;
    io.writev = writeReply;
    int fd = fuse_session_fd(se);
    int r = fuse_session_custom_io(se, &io, fd);
    if (r == 0) {
        BrMutexGuard lk(g_watchMu);
        g_watched[fd] = inst;
    }
    return r;
}

void unwatchRequests(DokanZEInstance *inst)
{
    BrMutexGuard lk(g_watchMu);
    for (auto it = g_watched.begin(); it != g_watched.end();)
        it = it->second == inst ? g_watched.erase(it) : std::next(it);
}

uint32_t requestOpcode(void)
{
    return t_opcode;
}

uint64_t requestUnique(void)
{
    return t_unique;
}

uint64_t requestNode(void)
{
    return t_node;
}

int requestInterrupted(void)
{
    /* Asked from waits inside a handler (every handler begins with self()),
     * so the thread's libfuse context names the request being served. */
    return t_worker && fuse_interrupted();
}

#define TRACE(inst, ...)                                                                       \
    do {                                                                                       \
        if ((inst)->opts.Options & DOKAN_OPTION_DEBUG)                                         \
            dbgText(__VA_ARGS__);                                                              \
    } while (0)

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

/* A path from the kernel in the form the callbacks take: each '\' inside a
 * name becomes DOKAN_BACKSLASH_IN_NAME. A path holding that character
 * itself is refused (error() is -EINVAL): it would come back as a '\'.
 * get() is the kernel's own text when nothing needs changing, NULL for a
 * NULL path. */
class CallbackPath {
public:
    explicit CallbackPath(const char *path) : p_(path)
    {
        if (!path)
            return;
        if (strstr(path, DOKAN_BACKSLASH_IN_NAME)) {
            err_ = -EINVAL;
            return;
        }
        if (!strchr(path, '\\'))
            return;
        for (const char *s = path; *s; s++) {
            if (*s == '\\')
                buf_ += DOKAN_BACKSLASH_IN_NAME;
            else
                buf_ += *s;
        }
        p_ = buf_.c_str();
    }
    int error() const { return err_; }
    const char *get() const { return p_; }

private:
    const char *p_;
    std::string buf_;
    int err_ = 0;
};

/* The handlers below take paths in the callbacks' form; the table wraps
 * each so that the request is entered (enter) and the kernel's paths are
 * turned into that form first. A hidden name that stands for a file's
 * name again (aliasOf) is that name. */
template <typename F> struct OnCallbackPath;
template <typename... A> struct OnCallbackPath<int (*)(const char *, A...)> {
    template <int (*F)(const char *, A...)> static int call(const char *path, A... args)
    {
        std::string alias = aliasOf(enter(), path);
        CallbackPath p(alias.empty() ? path : alias.c_str());
        return p.error() ? p.error() : F(p.get(), args...);
    }
    /* For requests on an open handle: its record names the file when the
     * path cannot. */
    template <int (*F)(const char *, A...)> static int onHandle(const char *path, A... args)
    {
        std::string alias = aliasOf(enter(), path);
        CallbackPath p(alias.empty() ? path : alias.c_str());
        return F(p.error() ? nullptr : p.get(), args...);
    }
};
#define ON_PATH(fn) (&OnCallbackPath<decltype(&fn)>::call<&fn>)
#define ON_HANDLE(fn) (&OnCallbackPath<decltype(&fn)>::onHandle<&fn>)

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

/* A request's hold of its handle's record: `io` shared for the request's
 * life, and the private copy when the file's name was removed while open
 * (see dokanze_remove.cc). */
class RecUse {
public:
    explicit RecUse(OpenRec *rec) : lk_(rec->io, BRRWLOCK_SHARED), copy_(rec->copy.get()) {}
    LocalCopy *copy() const { return copy_; }
    void done() { lk_.unlock(); }

private:
    BrRwLockGuard lk_;
    LocalCopy *copy_;
};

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
    st->st_uid = getuid();
    st->st_gid = getgid();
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

/* ---- handlers ---- */

void *fsInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    DokanZEInstance *inst = self();
    /* A name removed while the file is open is renamed to a hidden name
     * (".fuse_hidden...") by libfuse, and removed at the last release: the
     * name is free at once, and the inode keeps a path through which the
     * open descriptors stat it. (Removing it at once would leave the
     * kernel's inode without a path: stat on the descriptor fails with
     * ESTALE.) That rename moves the file onto a private copy and deletes
     * it through the callbacks: see dokanze_remove.cc. */
    cfg->hard_remove = 0;
    cfg->use_ino = 0;
    /* File contents: the kernel's page cache serves reads while a file is
     * open and is dropped at every open (close-to-open consistency with the
     * service, which others change too); writes go through to the drive at
     * once (no write-back caching), so flush and fsync see every byte, and
     * update the cached pages in place. Before serving a read from the
     * cache the kernel checks the attributes once they are older than
     * attr_timeout, and drops the cached contents when the size or the
     * modified time changed. ReadFile must answer the file's current
     * bytes, whatever other handles wrote, since the cache keeps what it
     * answers. */
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->direct_io = 0;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA)
        conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = kAttrTimeoutSec;
    cfg->negative_timeout = 0.0;
    /* Every listing request carries the entries' attributes (the listing
     * has them at no extra cost), not only a listing's first one: `ls -l`
     * of a large folder then asks nothing per entry. */
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    /* An interrupted request's worker gets kInterruptSignal (dokanze.cc). */
    cfg->intr = 1;
    cfg->intr_signal = kInterruptSignal;
    {
        BrMutexGuard lk(inst->mu);
        inst->ready = true;
    }
    brcond__broadcast(&inst->cv);
    return inst;
}

void fsDestroy(void *pd)
{
    DokanZEInstance *inst = static_cast<DokanZEInstance *>(pd);
    if (inst->unmountCalled.exchange(true))
        return;
    if (inst->ops.Unmount) {
        DOKAN_FILE_INFO info;
        memset(&info, 0, sizeof info);
        info.DokanOptions = &inst->opts;
        inst->ops.Unmount(&info);
    }
}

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

int openCommon(const char *path, struct fuse_file_info *fi, uint32_t disposition)
{
    DokanZEInstance *inst = self();
    int c = checkPath(path);
    if (c)
        return c;
    if (!inst->ops.CreateFile)
        return -ENOSYS;
    uint32_t access = DOKAN_FILE_READ_ATTRIBUTES;
    int acc = fi->flags & O_ACCMODE;
    if (acc == O_RDONLY || acc == O_RDWR)
        access |= DOKAN_FILE_READ_DATA;
    if (acc == O_WRONLY || acc == O_RDWR)
        access |= DOKAN_FILE_WRITE_DATA;
    if ((fi->flags & O_APPEND) && (access & DOKAN_FILE_WRITE_DATA))
        access |= DOKAN_FILE_APPEND_DATA;
    OpenRec *rec = new (std::nothrow) OpenRec;
    if (!rec)
        return -ENOMEM;
    initInfo(inst, &rec->info, false);
    rec->info.WriteToEndOfFile = (fi->flags & O_APPEND) ? 1 : 0;
    rec->path = path;
    rec->access = access;
    TRACE(inst, "open %s access 0x%x disposition %u\n", path, access, disposition);
    /* The inode of a file removed while open, opened again by its hidden
     * name (open of /proc/PID/fd/N): another handle of the copy. */
    if (std::shared_ptr<LocalCopy> copy = removedCopy(inst, path)) {
        if (disposition != DOKAN_OPEN_EXISTING && disposition != DOKAN_TRUNCATE_EXISTING &&
            disposition != DOKAN_OPEN_ALWAYS) {
            delete rec;
            return -EEXIST;
        }
        if (disposition == DOKAN_TRUNCATE_EXISTING) {
            if (ftruncate(copy->fd, 0) != 0) {
                delete rec;
                return copyErrno();
            }
            copy->written = true;
        }
        rec->copy = std::move(copy);
        keepRec(inst, rec, fi);
        if (disposition == DOKAN_TRUNCATE_EXISTING)
            dropOtherInodes(inst, rec, nullptr);
        return 0;
    }
    int r = inst->ops.CreateFile(path, access,
                                 DOKAN_FILE_SHARE_READ | DOKAN_FILE_SHARE_WRITE |
                                     DOKAN_FILE_SHARE_DELETE,
                                 disposition, DOKAN_FILE_ATTRIBUTE_NORMAL, &rec->info);
    if (r < 0) {
        delete rec;
        return toErrno(r);
    }
    keepRec(inst, rec, fi);
    if (disposition == DOKAN_TRUNCATE_EXISTING || disposition == DOKAN_CREATE_ALWAYS)
        dropOtherInodes(inst, rec, nullptr);
    return 0;
}

/* The kernel opens through here only a name it holds: a name the file
 * system no longer has (removed by another client, or by a delete whose
 * reply was lost and so answered as failed) is one the kernel holds
 * stale. ESTALE makes the kernel look the name up again and retry the
 * open once, so the caller gets what the name holds now: ENOENT, or with
 * O_CREAT (which the kernel keeps to itself here) a new file. */
int fsOpen(const char *path, struct fuse_file_info *fi)
{
    int r = openCommon(path, fi, (fi->flags & O_TRUNC) ? DOKAN_TRUNCATE_EXISTING
                                                        : DOKAN_OPEN_EXISTING);
    return r == -ENOENT ? -ESTALE : r;
}

int fsCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    uint32_t disp = (fi->flags & O_EXCL)    ? DOKAN_CREATE_NEW
                    : (fi->flags & O_TRUNC) ? DOKAN_CREATE_ALWAYS
                                            : DOKAN_OPEN_ALWAYS;
    return openCommon(path, fi, disp);
}

int fsRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.ReadFile)
        return -EBADF;
    if (size > UINT32_MAX)
        size = UINT32_MAX;
    RecUse use(rec);
    if (use.copy()) {
        ssize_t got = pread(use.copy()->fd, buf, size, off);
        return got < 0 ? -errno : (int)got;
    }
    std::string keep;
    uint32_t n = 0;
    int r = inst->ops.ReadFile(pathOf(path, rec, &keep), buf, (uint32_t)size, &n, off, &rec->info);
    if (r < 0)
        return toErrno(r);
    return (int)(n > size ? size : n);
}

/* The write of fsWrite, on the record's copy or through the callbacks:
 * the count written, or -errno. */
int writeOnHandle(DokanZEInstance *inst, const char *path, OpenRec *rec, const char *buf,
                  size_t size, off_t off)
{
    RecUse use(rec);
    if (use.copy()) {
        use.copy()->written = true;
        size_t done = 0;
        while (done < size) {
            ssize_t w = pwrite(use.copy()->fd, buf + done, size - done, off + (off_t)done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return done ? (int)done : w < 0 ? copyErrno() : -EIO;
            done += (size_t)w;
        }
        return (int)done;
    }
    std::string keep;
    uint32_t n = 0;
    int r = inst->ops.WriteFile(pathOf(path, rec, &keep), buf, (uint32_t)size, &n, off,
                                &rec->info);
    if (r < 0)
        return toErrno(r);
    /* A write that stored nothing is a failure here: a 0 would make the
     * writer retry forever. */
    if (n == 0 && size > 0)
        return -EIO;
    return (int)(n > size ? size : n);
}

int fsWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.WriteFile)
        return -EBADF;
    if (size > INT_MAX)
        size = INT_MAX;
    if (int d = reattach(inst, rec))
        return d;
    int r = writeOnHandle(inst, path, rec, buf, size, off);
    if (r > 0)
        dropOtherInodes(inst, rec, nullptr);
    return r;
}

/* close(2) and fsync(2) both wait for the file's bytes to be stored and
 * get the failure when they were not. */
int fsFlush(const char *path, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec || !inst->ops.FlushFileBuffers)
        return 0;
    RecUse use(rec);
    /* A copy is private: there is nowhere to send its bytes. */
    if (use.copy())
        return 0;
    std::string keep;
    int r = inst->ops.FlushFileBuffers(pathOf(path, rec, &keep), &rec->info);
    use.done();
    /* Not for an interrupted flush (its caller is leaving): the
     * invalidation waits for pages a read ahead may hold while it waits on
     * a silent service. The bytes go at the release. */
    if (r < 0 && path && !requestInterrupted()) {
        /* The kernel's copy of the file (contents, size, times) holds the
         * bytes that were not stored: it asks again next time. (The kernel
         * holds no lock during these requests that the invalidation
         * takes.) */
        fuse_invalidate_path(inst->fuse, path);
    }
    return toErrno(r);
}

int fsFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    return fsFlush(path, fi);
}

int fsRelease(const char *path, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec)
        return 0;
    std::string keep;
    const char *p = pathOf(path, rec, &keep);
    TRACE(inst, "close %s\n", p);
    {
        /* A removal working on the record finishes first. */
        BrMutexGuard lk(inst->recMu);
        brcond__waitFor(&inst->recCv, &inst->recMu, -1, [rec] { return rec->pins == 0; });
        inst->live.erase(rec);
    }
    brcond__broadcast(&inst->recCv);
    if (!rec->copy)
        closeInfo(inst, p, &rec->info);
    delete rec; /* the last handle of a copy discards it */
    fi->fh = 0;
    return 0;
}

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

/* The resize of fsTruncate, through the handle `rec` or else by `path`:
 * 0 or -errno. */
int truncateFile(DokanZEInstance *inst, const char *path, OpenRec *rec, off_t size)
{
    if (rec) {
        RecUse use(rec);
        if (use.copy()) {
            use.copy()->written = true;
            return ftruncate(use.copy()->fd, size) == 0 ? 0 : copyErrno();
        }
        std::string keep;
        return toErrno(inst->ops.SetEndOfFile(pathOf(path, rec, &keep), size, &rec->info));
    }
    if (std::shared_ptr<LocalCopy> copy = removedCopy(inst, path)) {
        copy->written = true;
        return ftruncate(copy->fd, size) == 0 ? 0 : copyErrno();
    }
    DOKAN_FILE_INFO info;
    int r = openTemp(inst, path, DOKAN_FILE_WRITE_DATA, false, &info);
    if (r)
        return r;
    int sr = inst->ops.SetEndOfFile(path, size, &info);
    closeInfo(inst, path, &info);
    return toErrno(sr);
}

int fsTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!inst->ops.SetEndOfFile)
        return -ENOSYS;
    if (size < 0)
        return -EINVAL;
    if (rec) {
        if (int d = reattach(inst, rec))
            return d;
    } else if (int c = checkPath(path)) {
        return c;
    }
    int r = truncateFile(inst, path, rec, size);
    if (r == 0)
        dropOtherInodes(inst, rec, path);
    return r;
}

int fsUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    DokanZEInstance *inst = self();
    OpenRec *rec = recOf(fi);
    if (!rec) {
        int c = checkPath(path);
        if (c)
            return c;
    }
    if (rec) {
        if (int d = reattach(inst, rec))
            return d;
    }
    std::optional<RecUse> use;
    if (rec)
        use.emplace(rec);
    std::shared_ptr<LocalCopy> removed = rec ? nullptr : removedCopy(inst, path);
    if (LocalCopy *copy = use ? use->copy() : removed.get())
        return futimens(copy->fd, tv) == 0 ? 0 : -errno;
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
    if (!rec) {
        int c = checkPath(path);
        if (c)
            return c;
    }
    if (rec) {
        if (int d = reattach(inst, rec))
            return d;
    }
    std::optional<RecUse> use;
    if (rec)
        use.emplace(rec);
    std::shared_ptr<LocalCopy> removed = rec ? nullptr : removedCopy(inst, path);
    struct stat st;
    if (LocalCopy *copy = use ? use->copy() : removed.get())
        return statCopy(*copy, &st);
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

/* A remove or move that failed may have been made all the same (its reply
 * lost: EIO), and the kernel would go on showing the name with the
 * attributes it keeps for attr_timeout. They are dropped before the
 * failure is answered, so that the next look at the name asks the drive,
 * which looks it up afresh. (The kernel's entry itself cannot be dropped
 * here: it holds the folder's lock until this request is answered; the
 * attributes need no lock.) Not for an interrupted request: see fsFlush.
 * `path` is libfuse's own; answers `r`. */
int dropNameOnFailure(DokanZEInstance *inst, const char *path, int r)
{
    if (r != 0 && path && !requestInterrupted())
        fuse_invalidate_path(inst->fuse, path);
    return r;
}

const struct fuse_operations kFuseOps = [] {
    struct fuse_operations o;
    memset(&o, 0, sizeof o);
    o.getattr = ON_PATH(fsGetattr);
    o.mkdir = ON_PATH(fsMkdir);
    o.unlink = [](const char *path) {
        /* libfuse's unlink, at the last release, of a hidden name that is
         * the file's name again: nothing to delete. */
        DokanZEInstance *inst = enter();
        if (dropAlias(inst, path))
            return 0;
        return dropNameOnFailure(inst, path, ON_PATH(fsUnlink)(path));
    };
    o.rmdir = [](const char *path) {
        return dropNameOnFailure(enter(), path, ON_PATH(fsRmdir)(path));
    };
    o.rename = [](const char *from, const char *to, unsigned int flags) {
        DokanZEInstance *inst = enter();
        CallbackPath f(from), t(to);
        /* The hiding of an open target this request just made is this
         * move's: the target goes only if the move succeeds. */
        HiddenTarget target;
        bool claimed = !t.error() && claimHidden(t.get(), &target);
        /* An open target libfuse does not know open (a hidden name stands
         * for it) is hidden here the same way. */
        if (!claimed && !f.error() && !t.error() && flags == 0) {
            int hr;
            if (hideAliasedTarget(inst, t.get(), &target, &hr)) {
                if (hr)
                    return hr;
                claimed = true;
            }
        }
        int r = f.error() || t.error() ? (f.error() ? f.error() : t.error())
                                       : fsRename(f.get(), t.get(), flags);
        if (claimed && r != 0)
            restoreRemoved(inst, target);
        if (r != 0 && !f.error() && !t.error()) {
            dropNameOnFailure(inst, from, r);
            dropNameOnFailure(inst, to, r);
        }
        return r;
    };
    o.chmod = ON_PATH(fsChmod);
    o.chown = fsChown;
    o.truncate = ON_PATH(fsTruncate);
    o.open = ON_PATH(fsOpen);
    o.read = ON_HANDLE(fsRead);
    o.write = ON_HANDLE(fsWrite);
    o.statfs = fsStatfs;
    o.flush = ON_HANDLE(fsFlush);
    o.release = ON_HANDLE(fsRelease);
    o.fsync = ON_HANDLE(fsFsync);
    o.opendir = ON_PATH(fsOpendir);
    o.readdir = ON_HANDLE(fsReaddir);
    o.releasedir = ON_HANDLE(fsReleasedir);
    o.init = fsInit;
    o.destroy = fsDestroy;
    o.create = ON_PATH(fsCreate);
    o.utimens = ON_PATH(fsUtimens);
    return o;
}();
} // namespace dokanze
