/* The backup task model shared by the import, export and auto-import tasks:
 * the task interfaces, the base class with its state machine, counters and
 * error list, the progress snapshot, the error record and the task source
 * (which refuses local folders on a mounted service drive). Tasks, errors
 * and sources are also serialisable records ("task", "error", "reference")
 * for the application's pages.
 *
 * Threads: a task's counters, state and flags are written by the task
 * queue's thread during a run and read without a lock by any thread; the
 * task lock (one per task) guards only source, destination, progress and
 * the error list, and is never held while calling out of the task. `cancel`
 * may come from any thread. Every object here is reference counted; getters
 * hand out new references and lists hold one per element. */
#ifndef CLIENT_ZEIMPORT_ZECLIENTTASK_H
#define CLIENT_ZEIMPORT_ZECLIENTTASK_H

#include <stdint.h>

#include <vector>

#include "core/brthread.h"
#include "core/voiter.h"
#include "core/voobj.h"
#include "core/vostr.h"
#include "core/vourl.h"
#include "net/vorpc.h"

#define VOTYPE_IID_IZECLIENTTASKREFERENCE        0x30020100
#define VOTYPE_IID_IZECLIENTTASK                 0x30020101
#define VOTYPE_IID_IZECLIENTTASKMUTABLE          0x30020102
#define VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE 0x30020103
#define VOTYPE_IID_ZECLIENTTASKREFERENCE         0x30020104
#define VOTYPE_IID_ZECLIENTAUTOIMPORTTASK        0x30020105

#define ZECLIENTTASK_ID_MAX 36 /* bytes of an ID field, terminator included */
#define ZECLIENTTASK_ERROR_LIMIT 100
#define ZECLIENTTASK_MAX_CONSECUTIVE 1000
#define ZECLIENTTASK_FILE_WEIGHT 1024 /* bytes each file weighs beyond its size in progress */
/* A run kept waiting this long by a service that does not answer says so
 * (the task's "waitingsince"): longer than any answer of a service at work
 * takes, far shorter than the time-out that ends the wait. */
#define ZECLIENTTASK_SILENT_MS 10000

enum ZeClientTaskType {
    ZECLIENTTASK_TYPE_IMPORT = 1,
    ZECLIENTTASK_TYPE_EXPORT = 2,
    ZECLIENTTASK_TYPE_AUTOIMPORT = 3,
};

enum ZeClientTaskState {
    ZECLIENTTASK_PENDING = 0,
    ZECLIENTTASK_PREPARING = 1,
    ZECLIENTTASK_RUNNING = 2,
    ZECLIENTTASK_UNNAMED = 3, /* no operation enters it */
    ZECLIENTTASK_CANCELING = 4,
    ZECLIENTTASK_CANCELED = 5,
    ZECLIENTTASK_FINISHED = 6,
};

/* Why a run stopped before it tried every file (the task's "stopreason"):
 * the run still ends finished, with these files counted as not sent. */
enum ZeClientTaskStopReason {
    ZECLIENTTASK_STOP_NONE = 0,
    ZECLIENTTASK_STOP_UNREACHABLE = 1, /* the service could not be reached */
    ZECLIENTTASK_STOP_DATAFULL = 2,    /* the task's data folder is full */
    ZECLIENTTASK_STOP_DATAFAILED = 3,  /* the task's own data could not be written */
    ZECLIENTTASK_STOP_UNTRUSTED = 4,   /* the service's certificate is not trusted */
};

enum ZeClientTaskClass {
    ZECLIENTTASK_CLASS_USER = 0,
    ZECLIENTTASK_CLASS_MUSIC = 1,
    ZECLIENTTASK_CLASS_PHOTO = 2,
    ZECLIENTTASK_CLASS_MOVIE = 3,
};

enum ZeClientTaskProgressState {
    ZECLIENTTASK_PROGRESS_PARSING = 0,
    ZECLIENTTASK_PROGRESS_SENDING_ORIGINAL = 1,
    ZECLIENTTASK_PROGRESS_TRANSCODING = 2,
    ZECLIENTTASK_PROGRESS_SENDING_TRANSCODE = 3,
};

enum ZeClientTaskTickReason {
    ZECLIENTTASK_TICK_PERIODIC = 3,
    ZECLIENTTASK_TICK_REMOVED = 4,
    ZECLIENTTASK_TICK_REMOVED_DELETE = 5,
    ZECLIENTTASK_TICK_BEFORE_RUN = 6,
    ZECLIENTTASK_TICK_AFTER_RUN = 7,
};

enum ZeClientTaskFlags {
    ZECLIENTTASK_FLAG_KEEP_ORIGINAL = 0x01,
    ZECLIENTTASK_FLAG_MIRROR = 0x04,
    ZECLIENTTASK_FLAG_AUDIO = 0x10,
    ZECLIENTTASK_FLAG_IMAGE = 0x20,
    ZECLIENTTASK_FLAG_VIDEO = 0x40,
    ZECLIENTTASK_FLAG_CHECK_SERVICE = 0x80,
    ZECLIENTTASK_FLAG_NO_ROOT_FOLDER = 0x100,
    ZECLIENTTASK_FLAG_OLD_FIRMWARE = 0x10000,
};

/* Names of the enumerations; "unknown" for a value without one. */
const char *zeclienttask__typeName(int type);
const char *zeclienttask__stateName(int state);
const char *zeclienttask__className(int cls);
const char *zeclienttask__progressStateName(int state);
/* "" for ZECLIENTTASK_STOP_NONE, else "unreachable", "datafull", "datafailed",
 * "untrusted". */
const char *zeclienttask__stopReasonName(int reason);
/* The media bits narrowed by a source's class text: when all of 0x10, 0x20
 * and 0x40 are set, "music" keeps 0x10, "photo" 0x60, "movie" 0x40; any
 * other text (or NULL) keeps the flags. */
int zeclienttask__narrowFlags(int flags, const char *classText);
/* 1 when `uri` is a local file URL on a mounted service drive, else 0. */
int zeclienttask__isOnMountedDrive(IVoObj *uri);

struct IZeClientTaskProgress : IVoObj {
    virtual IVoURI *getCurrentFile() = 0;
    virtual IVoURI *getCurrentSource() = 0;
    virtual int getProgressState() = 0;
    virtual int getFileProgress() = 0;
    virtual int getOverallProgress() = 0;
    virtual int64_t getTimestamp() = 0;
};

struct IZeClientTaskError : IVoObj {
    virtual IVoURI *getURI() = 0;
    virtual int getErrorMask() = 0;
};

struct IZeClientTaskReference : IVoObj {
    virtual const char *getTaskRefID() = 0;
    virtual IVoStr *getTaskRefClass() = 0;
    virtual IVoStr *getTaskRefName() = 0;
    virtual int getURICount() = 0;
    virtual IVoURI *getSingleURI() = 0;
    virtual int getURIs(IVoIter **out) = 0;
};

struct IZeClientTaskReferenceMutable : IZeClientTaskReference {
    virtual int addURI(IVoObj *uri) = 0;
};

struct IZeClientTask : IVoObj {
    virtual const char *getTaskID() = 0;
    virtual int getTaskType() = 0;
    virtual int getTaskState() = 0;
    virtual int getTaskClass() = 0;
    virtual int getTaskFlags() = 0;
    virtual int getFilesDone() = 0;
    virtual int getTotalFiles() = 0;
    virtual int getSkippedFiles() = 0;
    virtual int getErrorCount() = 0;
    virtual int getErrorMask() = 0;
    virtual int getErrors(IVoIter **out) = 0;
    virtual int getTaskSource(IZeClientTaskReference **out) = 0;
    virtual int getTaskDestination(IVoURI **out) = 0;
    virtual int getTaskProgress(IZeClientTaskProgress **out) = 0;
    virtual int pause(int paused) = 0;
};

struct IZeClientTaskMutable : IZeClientTask {
    virtual int setTaskDestination(IVoURI *dest) = 0;
};

/* ---- progress ----------------------------------------------------------- */

class ZeClientTaskProgress final : public IZeClientTaskProgress {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    IVoURI *getCurrentFile() override;
    IVoURI *getCurrentSource() override;
    int getProgressState() override { return state_; }
    int getFileProgress() override { return fileProgress_; }
    int getOverallProgress() override { return overall_; }
    int64_t getTimestamp() override { return timestamp_; }
    ~ZeClientTaskProgress();

    /* Each also sets the file progress to 0; the URI is referenced. */
    void setCurrentFile(IVoURI *uri);
    void setCurrentSource(IVoURI *uri);
    void setProgressState(int s) { state_ = s; }
    void setFileProgress(int p) { fileProgress_ = p; }
    void setOverallProgress(int p) { overall_ = p; }
    void setTimestamp(int64_t t) { timestamp_ = t; }
    /* A new object holding the same six values (URIs referenced), or NULL. */
    ZeClientTaskProgress *copy();

private:
    VoRef<IVoURI> file_;
    VoRef<IVoURI> source_;
    int state_ = ZECLIENTTASK_PROGRESS_SENDING_ORIGINAL;
    int fileProgress_ = 0;
    int overall_ = 0;
    int64_t timestamp_ = -1;
};

/* ---- error record ------------------------------------------------------- */

class ZeClientTaskError final : public IZeClientTaskError, public IVoRPCSerializable {
public:
    /* `takenBy` (may be NULL): the local file that holds the service name
     * this one needed (the record's "takenby"). */
    ZeClientTaskError(IVoURI *uri, int mask, IVoURI *takenBy = nullptr);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;
    IVoURI *getURI() override;
    int getErrorMask() override { return mask_; }
    const char *getTypeName() override { return "error"; }
    const VoRPCProperty *getProperties(IVoRPCPath *path) override;
    int getPropertyValue(int index, int *votype, void **value) override;
    int getPropertyString(int index, char *buf, int bufSize) override;
    virtual ~ZeClientTaskError() = default;

private:
    VoRefCount refs_;
    VoRef<IVoURI> uri_;
    int mask_;
    VoRef<IVoURI> takenBy_;
};

/* ---- source ------------------------------------------------------------- */

class ZeClientTaskReference final : public IZeClientTaskReferenceMutable,
                                    public IVoRPCSerializable {
public:
    /* Made by ZeClientTaskReference__new (vo__make). ID cut to 35 characters
     * (NULL: empty); class and name referenced. BRERR_NOMEM. */
    int init(const char *id, IVoStr *cls, IVoStr *name, int persist);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;
    const char *getTaskRefID() override { return id_; }
    IVoStr *getTaskRefClass() override;
    IVoStr *getTaskRefName() override;
    int getURICount() override;
    IVoURI *getSingleURI() override;
    /* Iterator over a copy of the list, element type IVoURI. */
    int getURIs(IVoIter **out) override;
    /* BRERR_INVAL (logged) for a local folder on a mounted drive, BRERR_INVAL for an object
     * that is no IVoURI, BRERR_NOMEM; else 0 and the URI is appended. */
    int addURI(IVoObj *uri) override;
    const char *getTypeName() override { return "reference"; }
    const VoRPCProperty *getProperties(IVoRPCPath *path) override;
    int getPropertyValue(int index, int *votype, void **value) override;
    int getPropertyString(int index, char *buf, int bufSize) override;
    virtual ~ZeClientTaskReference();

    int persist() const { return persist_; }
    void setPersist(int p) { persist_ = p; }
    /* The URIs' texts (each a new IVoStr) through a new iterator named `name`. */
    int uriTexts(IVoIter **out, const char *name);

private:
    VoRefCount refs_;
    char id_[ZECLIENTTASK_ID_MAX] = {0};
    VoRef<IVoStr> class_;
    VoRef<IVoStr> name_;
    int persist_ = 0;
    brmutex_s *lock_ = nullptr;
    std::vector<VoRef<IVoURI>> uris_; /* under lock_ */
};

/* 0 and a new source (class and name copied into new string objects when
 * given), or BRERR_NOMEM. */
int ZeClientTaskReference__new(ZeClientTaskReference **out, const char *id, const char *cls,
                               const char *name, int persist);

/* ---- task base ---------------------------------------------------------- */

class ZeClientTask : public IZeClientTaskMutable, public IVoRPCSerializable {
public:
    /* A kind's own init (run by vo__make) calls this first. ID cut to 35
     * characters; source and destination referenced (either may be NULL).
     * The error limit is read from "errorlimit" once. BRERR_NOMEM. */
    int init(const char *id, int type, int cls, int flags, IZeClientTaskReference *source,
             IVoURI *dest);
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override;

    const char *getTaskID() override { return id_; }
    int getTaskType() override { return type_; }
    int getTaskState() override { return load(state_); }
    int getTaskClass() override { return class_; }
    int getTaskFlags() override { return load(flags_); }
    int getFilesDone() override { return load(filesDone_); }
    int getTotalFiles() override { return load(totalFiles_); }
    int getSkippedFiles() override { return load(skipped_); }
    int getErrorCount() override { return load(errorCount_); }
    int getErrorMask() override { return load(errorMask_); }
    int getErrors(IVoIter **out) override;
    int getTaskSource(IZeClientTaskReference **out) override;
    int getTaskDestination(IVoURI **out) override;
    int getTaskProgress(IZeClientTaskProgress **out) override;
    /* paused != 0: cancel; 0: BRERR_UNSUPPORTED (kinds that can restart override). */
    int pause(int paused) override;
    int setTaskDestination(IVoURI *dest) override;

    /* The task's work, on the queue thread; valtoken may be NULL. */
    virtual int run(const char *valtoken) = 0;
    virtual int cancel();
    virtual int tick(int reason) { return 0; }
    /* Records one failed file: BRERR_BADSTATE at the 1000th failure in a row, else 0. */
    virtual int addError(int mask, IVoURI *uri);
    /* The same for a file whose service name another local file of the
     * task (`takenBy`) holds. */
    int addNameTakenError(int mask, IVoURI *uri, IVoURI *takenBy);
    virtual ~ZeClientTask();

    const char *getTypeName() override { return "task"; }
    const VoRPCProperty *getProperties(IVoRPCPath *path) override;
    int getPropertyValue(int index, int *votype, void **value) override;
    int getPropertyString(int index, char *buf, int bufSize) override;

    int errorLimit() const { return errorLimit_; }
    int cancelRequested() { return load(cancelRequested_); }
    /* Why the last run stopped early (a ZeClientTaskStopReason), the files
     * it did not try then, and when the task tries again (ms since 1970,
     * 0: not planned). */
    int getStopReason() { return load(stopReason_); }
    int getNotSent() { return load(notSent_); }
    int64_t getRetryAt() { return __atomic_load_n(&retryAt_, __ATOMIC_ACQUIRE); }
    /* Since when (ms since 1970) the run has been waiting for a service
     * that does not answer, once that wait has lasted ZECLIENTTASK_SILENT_MS;
     * 0 otherwise. */
    int64_t getWaitingSince();
    /* The word the queue's thread watches its service waits with while it
     * runs this task (brhttp__setWaitWatch). */
    int64_t *serviceWaitWatch() { return &serviceWait_; }

protected:
    static int load(const int &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
    static void store(int &v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
    void setState(int s) { store(state_, s); }
    void setFlags(int f) { store(flags_, f); }
    void resetConsecutiveErrors() { __atomic_store_n(&consecutive_, 0u, __ATOMIC_RELAXED); }
    /* Stops the run at the next file for `reason` (the first reason
     * stands); runStopped() says whether one was given. clearStop, at the
     * start of a run, forgets the last run's reason, count and retry time. */
    void stopRun(int reason);
    bool runStopped() { return getStopReason() != ZECLIENTTASK_STOP_NONE; }
    void clearStop();
    void setNotSent(int n) { store(notSent_, n); }
    void setRetryAt(int64_t ms) { __atomic_store_n(&retryAt_, ms, __ATOMIC_RELEASE); }
    /* Moves a running state on to `next` unless a cancel got there first
     * (canceling or canceled): a compare-and-swap, so that a racing cancel is
     * never overwritten. 1 when moved, 0 when canceled. */
    int advanceState(int next);
    /* The end of a run: no current file or source in the progress, and the
     * state finished, or canceled when a cancel got there first (each logged
     * under `tag`). */
    void endRun(const char *tag);
    /* The source's URIs, one reference each (empty without a source); the
     * caller holds the task lock. */
    std::vector<VoRef<IVoURI>> sourceURIs();
    /* The start of a pass over the source: the URIs (as sourceURIs, taken
     * under the task lock) and an emptied error list. */
    std::vector<VoRef<IVoURI>> takeSourceURIs();
    /* Zeroes a run's counters: files done, total and skipped, errors and
     * their mask, bytes done and total, failures in a row. */
    void resetCounters();
    /* The percentages of a run, each at most 100: `file` the current file's
     * `done` bytes against its `size` (0 when the size is not above 0),
     * `all` the files done (counting the current one) and their bytes
     * against the totals, each file weighing ZECLIENTTASK_FILE_WEIGHT bytes
     * beyond its size (0 without a total). The next file's weight, or a file
     * longer than its size said, would otherwise carry them past the end. */
    void percentages(int64_t size, int64_t done, double *file, double *all);
    /* Runs `fn` on the live progress under the task lock. */
    template <class F> void withProgress(F fn)
    {
        BrMutexGuard g(lock_);
        fn(progress_.get());
    }

    VoRefCount refs_;
    char id_[ZECLIENTTASK_ID_MAX] = {0};
    int type_ = 0;
    int state_ = ZECLIENTTASK_PENDING;
    int class_ = 0;
    int flags_ = 0;
    int filesDone_ = 0;
    int totalFiles_ = 0;
    int skipped_ = 0;
    int errorCount_ = 0;
    int errorMask_ = 0;
    int64_t bytesDone_ = 0;
    int64_t totalBytes_ = 0;
    int cancelRequested_ = 0;
    brmutex_s *lock_ = nullptr;
    VoRef<IZeClientTaskReference> source_;
    VoRef<IVoURI> dest_;
    VoRef<ZeClientTaskProgress> progress_;
    int errorLimit_ = ZECLIENTTASK_ERROR_LIMIT;
    std::vector<VoRef<ZeClientTaskError>> errors_; /* under lock_ */
    unsigned consecutive_ = 0;
    int stopReason_ = ZECLIENTTASK_STOP_NONE;
    int notSent_ = 0;
    int64_t retryAt_ = 0;
    int64_t serviceWait_ = 0; /* ticks at the start of the run's service wait, 0: none */
};

/* The text of a URI as a heap string the caller frees, or NULL. */
char *zeclienttask__uriText(IVoObj *uri);

#endif
