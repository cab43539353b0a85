/* The task queue: owns the signed-in user's backup tasks and task sources,
 * runs the tasks one at a time on its thread "TQUEUE", ticks every listed
 * task every 10 s (measured on brtime__getTicks), follows sign-in and
 * sign-out, and keeps the user's sources and auto-import tasks in the
 * settings ("usersources", "autoimports").
 *
 * Threads: "TQUEUE" runs tasks and periodic ticks; any other thread (the
 * application's UI thread, watcher threads through requeueTask) calls the
 * operations below. The queue lock guards the four lists, the valtoken and
 * the user id only; every task operation (run, cancel, tick) and every
 * settings access happens outside it, on a task held by its own reference.
 * setUser and shutdown are called from one thread.
 *
 * The session token is kept in memory only; it is never logged and never
 * written to the settings by the queue.
 *
 * Other processes share the settings: the queue writes a document only
 * when it differs from what this process last read or wrote there (in its
 * restore form, zeclienttaskstore__restoreForm), so a sign-out or an exit
 * that changed nothing writes nothing. A document whose write failed (the
 * store busy past its bound, or failing) is written again by the thread
 * until the store takes it: each try waits for the store up to its bound,
 * then the thread goes on with its runs for at most
 * ZECLIENTTASKQUEUE_RETRY_MS before the next, so a store another process
 * held is written as soon as it is free, not only at the end. A newer save
 * of the document replaces the text to write. Shutdown stops those tries
 * and makes the last one itself, which reports it when that fails too. */
#ifndef CLIENT_ZEIMPORT_ZECLIENTTASKQUEUE_H
#define CLIENT_ZEIMPORT_ZECLIENTTASKQUEUE_H

#include <string>
#include <vector>

#include "client/zeimport/zeclienttask.h"
#include "core/brmsgqueue.h"
#include "core/brthread.h"
#include "core/voiter.h"
#include "core/voproperties.h"

#define ZECLIENTTASKQUEUE_CAPACITY 128    /* pending run messages */
#define ZECLIENTTASKQUEUE_TICK_MS 10000   /* periodic tick of every task */
#define ZECLIENTTASKQUEUE_RETRY_MS 1000   /* between the tries of a save the store refused */
#define ZECLIENTTASKQUEUE_NOSAVE 0x2      /* never write the lists to the settings */
#define ZECLIENTTASKQUEUE_USERID_MAX 256  /* bytes of "ui.user-id", terminator included */

/* discardTask flags. */
#define ZECLIENTTASKQUEUE_DISCARD_NOSAVE 0x2
#define ZECLIENTTASKQUEUE_DISCARD_CANCEL 0x8
#define ZECLIENTTASKQUEUE_DISCARD_DELETE 0x10

/* addSource flags. */
#define ZECLIENTTASKQUEUE_ADD_SAVE 0x1

class ZeClientTaskQueue;

/* How the queue makes the three task kinds; the kinds live in their own
 * modules. A new queue starts with the built-in kinds
 * (zeclienttasks__factory); setFactory replaces them. A missing entry makes the
 * matching create operation answer BRERR_NOTIMPL. Each answers 0 and a new task (one
 * reference, the caller's) or a negative code. */
struct ZeClientTaskFactory {
    int (*newImport)(ZeClientTask **out, const char *id, int cls, int flags,
                     IZeClientTaskReference *source, IVoURI *dest);
    int (*newExport)(ZeClientTask **out, const char *id, IZeClientTaskReference *source,
                     IVoURI *dest);
    /* The auto-import task starts paused (ZECLIENTTASK_CANCELED); pause(0)
     * starts it. */
    int (*newAutoImport)(ZeClientTask **out, const char *id, int cls, int flags,
                         IZeClientTaskReference *source, IVoURI *dest, ZeClientTaskQueue *queue);
};

struct IZeClientTaskQueue : IVoObj {
    virtual int shutdown() = 0;
    virtual int setUser(const char *valtoken) = 0;
    virtual int findTask(IZeClientTask **out, const char *id) = 0;
    virtual int getTasks(int type, IVoIter **out) = 0;
    virtual int discardTask(IZeClientTask *task, int flags) = 0;
    virtual int getSources(IVoIter **out) = 0;
    virtual int findSource(IZeClientTaskReference **out, const char *id) = 0;
    virtual int addSource(IVoObj *source, int flags) = 0;
    virtual int removeSource(IZeClientTaskReference *source) = 0;
    virtual int createReference(IZeClientTaskReference **out, const char *cls, const char *name,
                                const char *id, int persist) = 0;
    virtual int createImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest, int cls,
                                 int flags) = 0;
    virtual int createExportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest) = 0;
    virtual int createAutoImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest, int cls,
                                     int flags) = 0;
    virtual int saveAutoImports(VoProperties *props, IVoIter *tasks) = 0;
    virtual int loadAutoImports(VoProperties *props, IVoIter **out) = 0;
};

class ZeClientTaskQueue final : public IZeClientTaskQueue {
public:
    int upref() override { return refs_.up(); }
    int dnref() override;
    /* Only IVoObj. */
    int getifc(unsigned iid, void **out) override;

    /* setUser(NULL); writes again each document whose last write failed;
     * cancels and removes (ZECLIENTTASK_TICK_REMOVED) every task still
     * listed, without saving, so that no task keeps the queue; then ends
     * the thread after the task running now (a canceled task returns
     * quickly) and drops runs still queued. 0, or the store's code (such as
     * BRERR_BUSY) of a document that could not be written even then: its
     * key is in droppedSaves(). */
    int shutdown() override;
    int setUser(const char *valtoken) override;
    int findTask(IZeClientTask **out, const char *id) override;
    int getTasks(int type, IVoIter **out) override;
    int discardTask(IZeClientTask *task, int flags) override;
    int getSources(IVoIter **out) override;
    int findSource(IZeClientTaskReference **out, const char *id) override;
    int addSource(IVoObj *source, int flags) override;
    int removeSource(IZeClientTaskReference *source) override;
    int createReference(IZeClientTaskReference **out, const char *cls, const char *name,
                        const char *id, int persist) override;
    /* Each answers the post's result: a task that could not be queued is
     * neither listed nor handed out. */
    int createImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest, int cls,
                         int flags) override;
    int createExportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest) override;
    int createAutoImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest, int cls,
                             int flags) override;
    /* Writes the auto-import tasks' entries and, after them, every stored
     * entry the last load could not make a task from, as it was read: a
     * save never drops an entry of the user's stored list that this program
     * could not restore (no auto-import kind, a failed make or post, an
     * entry it cannot read). 0. */
    int saveAutoImports(VoProperties *props, IVoIter *tasks) override;
    /* The keys of the documents shutdown could not write. */
    std::vector<std::string> droppedSaves();
    /* Restores the stored auto-import tasks; the entries it cannot restore
     * are kept (and logged) for the saves above until the user signs out.
     * Always 0. */
    int loadAutoImports(VoProperties *props, IVoIter **out) override;
    /* Made by ZeClientTaskQueue__new (vo__make): the lock, the run queue
     * and the thread; BRERR_NOMEM or the thread's failure. */
    int init(int flags);
    ~ZeClientTaskQueue();

    void setFactory(const ZeClientTaskFactory &f);
    /* Posts a run of `task` (one reference for the message) without waiting
     * (or, with `wait`, waiting for room); on success lists it on `type`'s
     * list when `list` is set. The post's result. */
    int queueTask(ZeClientTask *task, bool list, bool wait = false);
    /* Posts another run of a listed task. */
    int requeueTask(ZeClientTask *task);
    int saveUserSources();
    int loadUserSources();
    void cancelAllTasks();
    void dropPersistentSources();
    /* tick(3) on every listed task, as the thread's periodic step. */
    void tickAll();
    int flags() const { return flags_; }

private:
    using TaskList = std::vector<VoRef<ZeClientTask>>;
    static void *threadMain(void *arg);
    void workThread();
    TaskList *listFor(int type);
    /* A document as this process knows the store holds it. */
    struct SavedDoc {
        std::string known;   /* restore form of what the store holds; "": not known */
        std::string unsaved; /* the text whose write failed, to write again */
        int failure = 0;     /* that write's code; 0: none pending */
    };
    /* Both documents, each only when it changed (or its last write failed). */
    void saveBoth();
    std::string autoImportsText(IVoIter *tasks);
    /* Writes `doc` under `key` (with `onlyChanged`, only when its restore
     * form differs from d.known or a write of it failed before) and keeps
     * d up to date. The store's result. */
    int storeDoc(VoProperties *props, const char *key, const std::string &doc, SavedDoc &d,
                 bool onlyChanged);
    /* The same with the save lock held. */
    int storeDocLocked(VoProperties *props, const char *key, const std::string &doc, SavedDoc &d,
                       bool onlyChanged);
    /* Writes d's refused text again, if any: 0, or the store's failure
     * (kept pending). */
    int retryDoc(const char *key, SavedDoc &d);
    /* True while a document waits to be written again and the queue is not
     * ending. */
    bool savePending();
    /* The thread's try of every pending document. */
    void retryPendingSaves();
    /* Remembers `doc` as what the store holds (after a load). */
    void noteStored(SavedDoc &d, const std::string &doc);
    int retryFailedSaves();
    /* References of every listed task (all three lists). */
    std::vector<VoRef<ZeClientTask>> snapshotTasks();
    std::vector<VoRef<IZeClientTaskReference>> snapshotSources();

    VoRefCount refs_;
    int flags_ = 0;
    char *valtoken_ = nullptr;
    brmutex_s *lock_ = nullptr;
    TaskList imports_; /* the four lists under lock_ */
    TaskList autoImports_;
    TaskList exports_;
    std::vector<VoRef<IZeClientTaskReference>> sources_;
    std::vector<std::string> unrestored_; /* under lock_: stored entries no task came from */
    SavedDoc autoImportsDoc_;             /* under lock_ */
    SavedDoc userSourcesDoc_;             /* under lock_ */
    std::vector<std::string> dropped_;    /* under lock_: keys shutdown could not write */
    bool ending_ = false;                 /* under lock_: shutdown began; the thread stops retrying */
    brmutex_s saveLock_{BRMUTEX_PLAIN, "zeclienttaskqueue save"}; /* one document write at a time */
    brmsgqueue_s *queue_ = nullptr;
    brthread_s *thread_ = nullptr;
    char userId_[ZECLIENTTASKQUEUE_USERID_MAX] = {0};
    ZeClientTaskFactory factory_ = {};
};

/* 0 and the new running queue in *out; BRERR_NOMEM or the thread's failure
 * (nothing made, *out NULL). */
int ZeClientTaskQueue__new(ZeClientTaskQueue **out, int flags);

#endif
