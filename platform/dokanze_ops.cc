/* The request handlers of the drive binding: each libfuse request becomes
 * calls of the Windows-style callback table. See dokanze.h. This file holds
 * what every request goes through (the reading of the kernel's requests,
 * the worker's request state, the debug text), init and destroy, and the
 * table given to libfuse; the handlers themselves are in
 * dokanze_ops_attr.cc (attributes), dokanze_ops_file.cc (a file's
 * contents), dokanze_ops_dir.cc (folders) and dokanze_ops_name.cc (remove
 * and move), their shared helpers in dokanze_ops_common.cc.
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

/* ---- init and destroy ---- */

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
    /* The kernel keeps the smaller of the mount's read-ahead and this one,
     * whether the binding raised the former before this reply or raises it
     * after (raiseReadAhead). */
    conn->max_readahead = kReadAheadKb * 1024;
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