/* The copy tracker: the record shared between a copy running on a worker
 * thread and its owner. The copy reports the current file and its bytes,
 * the totals of its pre-scan, the files finished and a status text; the
 * owner reads them and raises the cancel flag that the copy polls.
 * VoFileCopyTrackerManager keeps trackers by id and forgets those not
 * handed out for three minutes (log tag "VOFCT").
 *
 * Threads: the copy writes from its worker while the owner reads from
 * another. The current file's numbers and the texts are guarded by the
 * tracker's lock; the counters are interlocked; the cancel flag and the
 * finished word are single words read and written without the lock. The
 * manager's tree has its own lock, taken before no other. */
#ifndef VFS_VOFILECOPYTRACKER_H
#define VFS_VOFILECOPYTRACKER_H

#include <stdint.h>

#include "core/brthread.h"
#include "core/brtree.h"
#include "core/voobj.h"

#define VOFCT_TEXT_MAX 32        /* task id, current name, manager id */
#define VOFCT_STATUS_MAX 384     /* status text */
#define VOFCT_EXPIRE_MS 180000   /* a manager forgets trackers unused this long */

/* Receives the progress of one operation on a file. */
struct IVoVFSProgressTracker : IVoObj {
    /* `done` below 0 or `total` below 0 leave that number as it is. */
    virtual int progress(const char *name, int64_t done, int64_t total) = 0;
    /* The current file's bytes done and size; either pointer may be NULL. */
    virtual int getProgress(int64_t *done, int64_t *total) = 0;
};

struct IVoFileCopyTracker : IVoVFSProgressTracker {
    /* Copies at most len bytes (terminated) into buf. */
    virtual int getStatusText(char *buf, int len) = 0;
    /* Stores a copy cut to VOFCT_STATUS_MAX - 1 bytes; NULL empties it. */
    virtual int setStatusText(const char *text) = 0;
    virtual int getFinished() = 0;
    virtual int setFinished(int finished) = 0;
    /* The adders return the value before the addition. */
    virtual int getFileCount() = 0;
    virtual int addFileCount(int n) = 0;
    virtual int getFilesDone() = 0;
    virtual int addFilesDone(int n) = 0;
    virtual int64_t getTotalBytes() = 0;
    virtual int64_t addTotalBytes(int64_t n) = 0;
    virtual int64_t getBytesDone() = 0;
    virtual int64_t addBytesDone(int64_t n) = 0;
};

/* Asked of a progress tracker by the operations it follows. */
struct IVoVFSOpCanceller : IVoObj {
    virtual int isCancelled() = 0;
    /* 0. */
    virtual int setCancelled(int cancelled) = 0;
};

struct IVoFileCopyTrackerManager : IVoObj {
    /* The tracker of that id, made on first use (one new reference): 0. */
    virtual int getTracker(IVoFileCopyTracker **out, const char *id) = 0;
};

int vofilecopytracker__create(class VoFileCopyTracker **out);

class VoFileCopyTracker : public IVoFileCopyTracker, public IVoVFSOpCanceller {
public:
    /* Made by vofilecopytracker__create (vo__make): init makes the lock,
     * BRERR_NOMEM when it cannot. */
    int init();
    int upref() override { return refs_.up(); }
    int dnref() override;
    /* IVoObj and the tracker id give the tracker, the canceller id its
     * second interface; BRERR_UNSUPPORTED for anything else. */
    int getifc(unsigned iid, void **out) override;

    int progress(const char *name, int64_t done, int64_t total) override;
    int getProgress(int64_t *done, int64_t *total) override;
    int getStatusText(char *buf, int len) override;
    int setStatusText(const char *text) override;
    int getFinished() override { return __atomic_load_n(&finished_, __ATOMIC_ACQUIRE); }
    int setFinished(int finished) override;
    int getFileCount() override { return __atomic_load_n(&fileCount_, __ATOMIC_RELAXED); }
    int addFileCount(int n) override;
    int getFilesDone() override { return __atomic_load_n(&filesDone_, __ATOMIC_RELAXED); }
    int addFilesDone(int n) override;
    int64_t getTotalBytes() override { return __atomic_load_n(&totalBytes_, __ATOMIC_RELAXED); }
    int64_t addTotalBytes(int64_t n) override;
    int64_t getBytesDone() override { return __atomic_load_n(&bytesDone_, __ATOMIC_RELAXED); }
    int64_t addBytesDone(int64_t n) override;

    int isCancelled() override { return __atomic_load_n(&cancelled_, __ATOMIC_ACQUIRE); }
    int setCancelled(int cancelled) override;

    /* The first file name ever reported, and the current one. */
    void getTaskID(char *buf, int len);
    void getCurrentName(char *buf, int len);
    const char *managerID() const { return managerID_; }
    virtual ~VoFileCopyTracker();

private:
    friend class VoFileCopyTrackerManager;

    VoRefCount refs_;
    int64_t lastUse_ = 0;
    brmutex_s *lock_ = nullptr;
    char taskID_[VOFCT_TEXT_MAX] = {};
    char current_[VOFCT_TEXT_MAX] = {};
    char managerID_[VOFCT_TEXT_MAX] = {};
    char status_[VOFCT_STATUS_MAX] = {};
    int64_t prevDone_ = 0;
    int64_t done_ = 0;
    int64_t total_ = 0;
    int finished_ = 0;
    int cancelled_ = 0;
    int32_t fileCount_ = 0;
    int32_t filesDone_ = 0;
    int64_t totalBytes_ = 0;
    int64_t bytesDone_ = 0;
};

/* 0 and a new tracker; BRERR_NOMEM when memory runs out. */
int vofilecopytracker__create(VoFileCopyTracker **out);

class VoFileCopyTrackerManager final : public IVoFileCopyTrackerManager {
public:
    /* Made by VoFileCopyTrackerManager__create (vo__make): init makes the
     * lock and the tree, BRERR_NOMEM when it cannot. */
    int init();
    int upref() override { return refs_.up(); }
    int dnref() override;
    /* IVoObj only; BRERR_UNSUPPORTED for anything else. */
    int getifc(unsigned iid, void **out) override;
    int getTracker(IVoFileCopyTracker **out, const char *id) override;
    /* Trackers kept now. */
    int count();
    ~VoFileCopyTrackerManager();

private:
    VoRefCount refs_;
    brmutex_s *lock_ = nullptr;
    brtree_s *tree_ = nullptr;
};

/* 0 and a new manager; BRERR_NOMEM when memory runs out. */
int VoFileCopyTrackerManager__create(IVoFileCopyTrackerManager **out);

#endif
