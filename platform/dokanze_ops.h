/* Inside of the drive binding: the instance and handle records shared by
 * the mount code (dokanze.cc) and the request handlers (dokanze_ops*.cc),
 * the helpers the handlers share, and the handler table given to libfuse.
 * Not for users of the binding.
 *
 * Threads: the handlers run on libfuse's workers; see dokanze.cc for who
 * owns what. */
#ifndef PLATFORM_DOKANZE_OPS_H
#define PLATFORM_DOKANZE_OPS_H

#define FUSE_USE_VERSION 312

#include <fuse.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/brthread.h"
#include "platform/dokanze.h"
#include "platform/dokanze_keep.h"

namespace dokanze {

struct Entry {
    std::string name;
    struct stat st; /* as fillStat makes it from the listing entry */
};

/* The private copy of a file whose name was removed while it was open
 * (dokanze_remove.cc): an unlinked file of the user's cache folder, closed
 * with the last handle that refers to it. */
struct LocalCopy {
    int fd = -1;
    /* Set once a handle wrote to or resized the copy: its bytes are then
     * the file's, and it is not given up for the callbacks' file again. */
    std::atomic<bool> written{false};
    LocalCopy() = default;
    LocalCopy(const LocalCopy &) = delete;
    LocalCopy &operator=(const LocalCopy &) = delete;
    ~LocalCopy();
};

/* One open file or folder: the callbacks' record for the handle's life. */
struct OpenRec {
    DOKAN_FILE_INFO info;
    std::string path;  /* as opened, kept in step with renames; under recMu */
    uint32_t access = 0; /* of the open, to open the file again */
    /* Requests on the handle hold `io` shared; a removal of the file's
     * name holds it exclusive while it moves the handle onto `copy`. Once
     * `copy` is set the handle holds nothing of the callbacks' (Context
     * is 0) and works on the copy alone. */
    brrwlock_s io;
    std::shared_ptr<LocalCopy> copy;
    /* The file kept its name after a removal or a replacing move failed,
     * but could not be opened again then: `copy` (its bytes as they were)
     * stands in for reads until a change opens it again (reattach). Set
     * and cleared with `io` held exclusive. */
    std::atomic<bool> detached{false};
    int pins = 0;                /* removals working on the record; under recMu */
    /* The kernel's inode the handle was opened on (its node id), 0 until
     * known: set by the open, or for a create by its reply (the create
     * names the folder). Fixed for the handle's life, which keeps the
     * inode. */
    std::atomic<uint64_t> node{0};
    bool dir = false;
    bool useFind = false;        /* the paged listing is not offered */
    uint32_t next = 0;           /* index the paged listing continues at */
    std::vector<Entry> entries;  /* whole listing (FindFiles) */
    bool listed = false;
};


/* The hiding of an open file that is the target of a rename, waiting for
 * the move of the same request (dokanze_remove.cc): the file's name, the
 * hidden name libfuse gave it, and the request. */
struct HiddenTarget {
    std::string path;
    std::string hidden;
    uint64_t unique = 0;
};

} // namespace dokanze

struct DokanZEInstance {
    DOKAN_OPTIONS opts{};
    DOKAN_OPERATIONS ops{};
    std::string mountpoint;
    struct fuse *fuse = nullptr;
    std::thread loop;
    int rootFd = -1;     /* O_PATH of the mount's root while mounted */
    dokanze::KeepAlive keep; /* the helper of a keep-alive mount */
    brmutex_s mu{BRMUTEX_PLAIN, "dokanze mount state"};
    brcond_s cv;
    bool ready = false;  /* INIT answered */
    bool done = false;   /* the loop ended */
    std::atomic<bool> unmountCalled{false};
    brmutex_s recMu{BRMUTEX_PLAIN, "dokanze records"};
    brcond_s recCv; /* signalled when a record goes */
    std::set<dokanze::OpenRec *> live; /* records not yet released; guarded by recMu */
    /* Hidden names libfuse gave files removed while open (guarded by
     * recMu): the copy the handles work on (held by them, not here), or
     * none when the file stayed in the callbacks' file system under that
     * name; `kept` counts the latter, read without the lock. */
    std::map<std::string, std::weak_ptr<dokanze::LocalCopy>> removedCopies;
    std::set<std::string> removedKept;
    std::atomic<int> kept{0};
    /* Hidden names of files a failed move gave back their name: hidden
     * name (last part) to the file's path (guarded by recMu; `aliasCount`
     * read without the lock). See dokanze_remove.cc. */
    std::map<std::string, std::string> aliases;
    std::atomic<int> aliasCount{0};
};

namespace dokanze {

/* Sent by libfuse to a worker whose request was interrupted (dokanze.cc). */
const int kInterruptSignal = SIGUSR1;

/* The mount's read-ahead the binding asks for (dokanze.cc): in the INIT
 * reply, and through sysfs once mounted. */
const unsigned kReadAheadKb = 2048;

extern std::atomic<DokanDbgPrintSinkFP> g_sink;

/* The request handlers; fuse_new's private data is the instance. */
extern const struct fuse_operations kFuseOps;

/* Sends a formatted line to the debug-text sink, if one is installed. */
void dbgText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* libfuse's own messages, to the debug-text sink. */
void fuseLog(enum fuse_log_level level, const char *fmt, va_list ap);
/* Cleanup then CloseFile of one record. */
void closeInfo(DokanZEInstance *inst, const char *path, DOKAN_FILE_INFO *info);
/* Calls the Unmount callback, once per instance. */
void fsDestroy(void *pd);
/* Reads the kernel's requests through the binding (after the mount), so
 * that a handler can tell which request it serves and the stat of a file
 * removed while open is answered whatever libfuse knows of its path: 0 or
 * -errno. unwatchRequests ends that, once the loop has ended. */
int watchRequests(DokanZEInstance *inst);
void unwatchRequests(DokanZEInstance *inst);
/* The kernel's operation code (FUSE_UNLINK, ...) and id of the request the
 * calling worker serves; 0 on any other thread. */
uint32_t requestOpcode(void);
uint64_t requestUnique(void);
/* The kernel's node id the request names (for a create, its folder). */
uint64_t requestNode(void);
/* Non-zero on a worker whose current request the kernel interrupted (its
 * caller caught a signal or was killed); 0 on any other thread. */
int requestInterrupted(void);
/* Makes the folders of `path` that are missing, 0700; 0, or -1 (errno). */
int makePrivateDirs(const std::string &path);

/* Shared by the handlers (dokanze_ops.cc) and the removal of open files
 * (dokanze_remove.cc). */
int toErrno(int st);
void initInfo(DokanZEInstance *inst, DOKAN_FILE_INFO *info, bool dir);
int statPath(DokanZEInstance *inst, const char *path, DOKAN_FILE_INFO *info, struct stat *st);
void fillStat(struct stat *st, uint32_t attrs, uint64_t ctime, uint64_t atime, uint64_t mtime,
              uint64_t size);
uint64_t toFileTime(const struct timespec &ts);
int openTemp(DokanZEInstance *inst, const char *path, uint32_t access, bool dir,
             DOKAN_FILE_INFO *info);
/* Deletes a name through the callbacks (open, check, mark, close). */
int removeCommon(DokanZEInstance *inst, const char *path, bool dir);

/* ---- files removed while open (dokanze_remove.cc) ---- */

/* libfuse's prefix of the hidden name it moves a file removed while open
 * to (the rename hides it; the name is removed at the last release). */
extern const char kHiddenPrefix[];
/* The largest file removed while open that gets a private copy; a larger
 * one stays in the callbacks' file system under its hidden name, left out
 * of listings, until its last close. */
const int64_t kRemovedCopyMax = 64LL << 20;

/* The rename libfuse makes, within an unlink, of a name removed while its
 * file is open, to the hidden name `to`: the file's handles move onto a
 * private copy and the name is deleted through the callbacks. 0, or
 * -errno, in which case the name and the handles are as they were: the
 * callbacks' refusal (-EACCES and the like), -EIO when the delete failed
 * or its outcome is unknown and the name is still there, -ENOSPC when the
 * copy finds no room, -EIO when the file could not be read. */
int removeOpenFile(DokanZEInstance *inst, const char *from, const char *to);
/* The same rename within a rename over the open file `from`: its handles
 * move onto a private copy, nothing is deleted, and the request's move
 * claims the hiding (claimHidden). 0 or -errno (nothing changed). */
int hideTarget(DokanZEInstance *inst, const char *from, const char *to);
/* Takes this request's hiding of `to`, when there is one: true and *out. */
bool claimHidden(const char *to, HiddenTarget *out);
/* Puts back a hiding of an earlier request on this worker whose move
 * never came; run first by each request. */
void dropStaleHide(DokanZEInstance *inst);
/* After the move onto a hidden target failed (the target is still in the
 * callbacks' file system): its handles go back onto it, and its hidden
 * name stands for its name again. */
void restoreRemoved(DokanZEInstance *inst, const HiddenTarget &p);
/* unlink of a name a hidden name stands for (restoreRemoved): libfuse
 * does not know the file open and asks a plain delete. The name is
 * removed as removeOpenFile does, the copy kept under that hidden name.
 * 1 with *rc (0 or -errno, nothing changed) when it was one, 0 when no
 * hidden name stands for `path`. */
int unlinkAliased(DokanZEInstance *inst, const char *path, int *rc);
/* rename onto a name a hidden name stands for (restoreRemoved): libfuse
 * does not know the target open and asks a plain move, which would
 * replace the file under its handles. The target is hidden as hideTarget
 * does, under that hidden name, for the move to claim: 1 with *rc (0 and
 * *out, or -errno with nothing changed) when it was one, 0 when no hidden
 * name stands for `to`. */
int hideAliasedTarget(DokanZEInstance *inst, const char *to, HiddenTarget *out, int *rc);
/* The path a hidden name stands for after restoreRemoved, or empty. */
std::string aliasOf(DokanZEInstance *inst, const char *path);
/* libfuse's unlink of such a hidden name at the last release: true when it
 * was one (nothing is deleted: the name is the file's again). */
bool dropAlias(DokanZEInstance *inst, const char *path);
/* The copy behind a hidden name (by its last component), or none. */
std::shared_ptr<LocalCopy> removedCopy(DokanZEInstance *inst, const char *path);
/* The copy behind the hidden name libfuse made for its node `nodeid`, or
 * none. */
std::shared_ptr<LocalCopy> removedCopyOfNode(DokanZEInstance *inst, uint64_t nodeid);
/* Whether `path` is a hidden name under which the binding holds nothing
 * (no copy, no kept file, no name it stands for). */
bool unheldHidden(DokanZEInstance *inst, const char *path);
/* Whether a listed name is a hidden one kept in the callbacks' file
 * system, which listings leave out. */
bool isKeptHidden(DokanZEInstance *inst, const char *name);
/* unlink of a hidden name: 1 when it was one of this mount's (the kept
 * file is then deleted: *rc), 0 when the name is an ordinary one. */
int unlinkHidden(DokanZEInstance *inst, const char *path, int *rc);
/* Attributes of a copy: 0 and *st, or -errno. */
int statCopy(const LocalCopy &c, struct stat *st);
/* Before a change through a detached record (OpenRec::detached): opens
 * the file by the record's path again, so the change reaches it. 0 (also
 * when the name has gone meanwhile: the copy is then the file's, as for a
 * name removed while open), or -errno: the change fails. */
int reattach(DokanZEInstance *inst, OpenRec *rec);
/* Follows a rename in the records' paths (from, or a folder above it). */
void renamedInRecords(DokanZEInstance *inst, const std::string &from, const std::string &to);

/* ---- inside the request handlers (dokanze_ops*.cc) ---- */

/* Marks the calling thread a worker and answers the request's instance. */
DokanZEInstance *self();
/* What every request does first: self(), then a rename's hiding of an
 * open target that an earlier request on this worker left behind is put
 * back (see dokanze_remove.cc). */
DokanZEInstance *enter();
/* The record a create on this worker made, for its reply to name its
 * node (writeReply); cleared with each request read. */
extern thread_local OpenRec *t_created;

#define TRACE(inst, ...)                                                                       \
    do {                                                                                       \
        if ((inst)->opts.Options & DOKAN_OPTION_DEBUG)                                         \
            dbgText(__VA_ARGS__);                                                              \
    } while (0)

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

/* Whether `s` is well-formed UTF-8 (no overlong form, surrogate or code
 * point past U+10FFFF). */
bool validUtf8(const char *s);
/* Names the callbacks could misread are refused before any callback runs:
 * 0, -EINVAL or -EILSEQ. */
int checkPath(const char *path);
OpenRec *recOf(struct fuse_file_info *fi);
/* The path of a request on a handle: libfuse's, else (it has none once the
 * file's folder was removed) the record's, copied into *keep. */
const char *pathOf(const char *path, OpenRec *rec, std::string *keep);
/* An errno of a call on a copy as a request answers it. */
int copyErrno();
struct timespec fromFileTime(uint64_t ft);
/* Makes `rec` the handle `fi` names, among the instance's live records. */
void keepRec(DokanZEInstance *inst, OpenRec *rec, struct fuse_file_info *fi);
/* Drops the kernel's attributes and pages of the file's other inodes after
 * a change of its bytes or size (dokanze_ops_common.cc). */
void dropOtherInodes(DokanZEInstance *inst, OpenRec *rec, const char *path);

/* The handlers the table (kFuseOps) wraps, paths in the callbacks' form. */
void *fsInit(struct fuse_conn_info *conn, struct fuse_config *cfg);
int fsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi);
int fsOpen(const char *path, struct fuse_file_info *fi);
int fsCreate(const char *path, mode_t mode, struct fuse_file_info *fi);
int fsRead(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi);
int fsWrite(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi);
int fsFlush(const char *path, struct fuse_file_info *fi);
int fsFsync(const char *path, int datasync, struct fuse_file_info *fi);
int fsRelease(const char *path, struct fuse_file_info *fi);
int fsTruncate(const char *path, off_t size, struct fuse_file_info *fi);
int fsOpendir(const char *path, struct fuse_file_info *fi);
int fsReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off,
              struct fuse_file_info *fi, enum fuse_readdir_flags flags);
int fsReleasedir(const char *path, struct fuse_file_info *fi);
int fsMkdir(const char *path, mode_t mode);
int fsUnlink(const char *path);
int fsRmdir(const char *path);
int fsRename(const char *from, const char *to, unsigned int flags);
int fsUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi);
int fsChmod(const char *path, mode_t mode, struct fuse_file_info *fi);
int fsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi);
int fsStatfs(const char *path, struct statvfs *sv);

} // namespace dokanze

#endif
