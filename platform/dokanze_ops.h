/* Inside of the drive binding: the instance and handle records shared by
 * the mount code (dokanze.cc) and the request handlers (dokanze_ops.cc), and
 * the handler table given to libfuse. Not for users of the binding.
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
#include <sys/stat.h>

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

} // namespace dokanze

#endif
