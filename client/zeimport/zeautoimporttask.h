/* The auto-import task (log tag "AIMPORT"): an import task that stays in
 * the queue and runs again and again - when its source folders change (one
 * folder watcher per source URI), when the network comes back, up to three
 * times after a run that ended with errors, and when its destination was
 * changed. Every run is a full walk of the source, made incremental by the
 * task's file map (qbfilemap.h): a file whose modification time and size
 * the map holds is skipped, a folder the map knows is reused by its stored
 * service file ID without asking the service. A changed file's record on
 * the service takes its new content (ZEIMPORT_FLAG_REPLACE). A folder of
 * the map under which a file failed is looked up again by the next run;
 * when the service has lost it, it is made anew and every file below it
 * sent again.
 *
 * A new task starts paused (ZECLIENTTASK_CANCELED); pause(0) starts it.
 * Without an open map nothing is sent and no folder is made (logged once a
 * run). A change refused while a run is under way is remembered and the
 * task runs once more after that run, so that no changed file stays unsent.
 *
 * Threads: onFSEvents comes on a watcher thread ("FSEVENT" or the service
 * watcher's), onNetEvent on "NETEVENT", ticks and runs on "TQUEUE", pause
 * and setTaskDestination on the application's thread. Every change of
 * state outside a run (cancel, pause, a change event, a retry, the
 * destination's renewal) is made under the task lock, so none of them
 * overwrites another; the run's own steps move the state with
 * compare-and-swap (ZeClientTask::advanceState). The task lock also guards
 * the file map, the pending events, the watchers, the queue reference and
 * the flags below. It is a leaf: runs are posted (requeueTask) and
 * watchers released after it is left.
 *
 * Lifetime: the watchers hold the task's sinks (faces of this object, on
 * its one count) and the task holds the queue; removal from the queue
 * (tick ZECLIENTTASK_TICK_REMOVED or ZECLIENTTASK_TICK_REMOVED_DELETE)
 * drops both, which breaks the cycles. */
#ifndef CLIENT_ZEIMPORT_ZEAUTOIMPORTTASK_H
#define CLIENT_ZEIMPORT_ZEAUTOIMPORTTASK_H

#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/zeimport/qbfilemap.h"
#include "client/zeimport/zeclienttaskqueue.h"
#include "client/zeimport/zefsevent.h"
#include "client/zeimport/zeimporttask.h"
#include "client/zeimport/zenetevent.h"

#define ZEAUTOIMPORT_RETRY_MS 60000 /* wait after a run with errors before a retry */
#define ZEAUTOIMPORT_MAX_RETRIES 3  /* retries after runs with errors, until un-paused */
/* Rows of files sent whose map write failed (a full disk), kept to be
 * written before the next run sends anything; past the cap such a file is
 * sent again once there is room. */
#define ZEAUTOIMPORT_UNRECORDED_MAX 10000
#define ZEAUTOIMPORT_HELD_NAMES_MAX 10000

class ZeClientAutoImportTask : public ZeClientImportTask,
                               public IZeFSEventSink,
                               public IZeNetEventSink {
public:
    /* Made by ZeClientAutoImportTask__new (vo__make): the import task of
     * type ZECLIENTTASK_TYPE_AUTOIMPORT, paused; opens the file map (a
     * failure is logged and leaves the task without one), watches every
     * source URI that can be watched and the network (no network: paused
     * by network). `queue` (referenced) posts the runs; NULL leaves the
     * task unable to start (pause(0) answers BRERR_BADSTATE). BRERR_NOMEM. */
    int init(const char *id, int cls, int flags, IZeClientTaskReference *source, IVoURI *dest,
             ZeClientTaskQueue *queue);
    ~ZeClientAutoImportTask() override;

    /* One count for every face. */
    int upref() override { return ZeClientTask::upref(); }
    int dnref() override { return ZeClientTask::dnref(); }
    /* The task's answers, and VOTYPE_IID_ZECLIENTAUTOIMPORTTASK with the
     * task itself (as its IZeClientTaskMutable face). */
    int getifc(unsigned iid, void **out) override;

    /* paused != 0: cancel. 0: only from ZECLIENTTASK_CANCELED (else logged
     * and BRERR_BADSTATE): clears cancel requested and the retries, renews
     * the map when the destination changed, and posts a run - the post's
     * result (a refused post leaves the task canceled). */
    int pause(int paused) override;
    /* As the base's, but a run that finds the task finished is not made:
     * every run is posted with the task made pending, so such a post is one
     * whose run another post made already (a new or restored task resumed
     * before the queue took the post that found it paused). 0 then. */
    int run(const char *valtoken) override;
    /* The base's comparison; when it answers BRERR_UNSUPPORTED the task
     * adopts `dest`, stops its run at the next file and renews its map
     * before the next run. Answers BRERR_UNSUPPORTED then too. */
    int setTaskDestination(IVoURI *dest) override;
    /* As the base's, under the task lock. */
    int cancel() override;
    /* ZECLIENTTASK_TICK_PERIODIC: retries a run that ended with errors
     * (ZEAUTOIMPORT_RETRY_MS after the first tick that saw it, at most
     * ZEAUTOIMPORT_MAX_RETRIES times), else renews the map and runs again
     * after a destination change, else resumes a task the network paused
     * once a network is there. BEFORE_RUN drops pending change events;
     * AFTER_RUN clears the service check and the retries after a clean run
     * and runs again when a change was refused during the run; REMOVED and
     * REMOVED_DELETE let go of the watchers and the queue and close the map
     * (deleting its file for REMOVED_DELETE). 0. */
    int tick(int reason) override;

    /* The MIME filter, then the map. ZEIMPORTTASK_ASK: ZEIMPORTTASK_SKIP for
     * a file the map holds with this time and size, ZEIMPORTTASK_SEND for
     * any file below a folder made anew, else ZEIMPORTTASK_SEND_REPLACE (a
     * record of its name in its folder takes the content, unless another
     * file of the map holds it: see mayReplace). RECORD writes the file,
     * with the ID of its record, into the map; when that write fails the
     * row is kept for the next run, the run stops
     * (ZECLIENTTASK_STOP_DATAFULL for a full disk, else
     * ZECLIENTTASK_STOP_DATAFAILED) and the write's code is answered.
     * ZEIMPORTTASK_SKIP without a map. */
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override;
    /* A folder the map holds with a service file ID is reused without a
     * service call; otherwise made (ZeClientImportTask::createFolder) and
     * its ID kept in the map. 0 without a map (nothing made); else as the
     * import's. */
    int createFolder(int depth, const char *fileID, const char *name, int64_t mtime,
                     int64_t ctime) override;

    /* BRERR_EXISTS when another row of the map holds `recordID` (the
     * record is another local file's; that file, found among the
     * siblings of `path`, in takenBy_), else 0. */
    int mayReplace(const char *path, const char *key, const char *recordID) override;
    /* A file whose name another local file holds is not asked about again
     * (nor does its error bring a retry) until it or its folder changes:
     * the holder found is remembered (at most ZEAUTOIMPORT_HELD_NAMES_MAX
     * files, for the task's life). */
    bool nameStillHeld(const AheadFile &f, VoRef<IVoURI> *holder) override;
    void nameTaken(const AheadFile &f) override;

    /* The base's record of a failed file or folder; besides, a folder the
     * map gave for its parent this run is looked up again by the next run
     * (the service may have lost it: every file into it would fail). */
    int addError(int mask, IVoURI *uri) override;

    /* The import's entry, after noting where the walk left a folder that
     * was made anew (see createFolder). */
    int onLocalEntry(int pass, const char *path, brfs_stat_s *st, int kind,
                     brfs_walker *w) override;

    /* Finished: a run is posted, 0. A batch while one is pending, or any
     * other state: BRERR_INPROGRESS (the change is remembered, see above). */
    int onFSEvents(IVoIter *events) override;
    /* Pauses the running task when the network goes, resumes the task the
     * network paused when it comes back. 0. */
    int onNetEvent(IZeNetEvent *event) override;

    /* The network watcher (a new reference, or NULL): a test hands it
     * events through IZeNetEventer::notify. */
    IZeNetEventer *netWatcher();
    /* Runs ended (AFTER_RUN ticks seen), for tests waiting on a run. */
    int runsEnded() { return load(runsEnded_); }
    int retryCount();
    int pausedByNetwork();
    /* The map's file ("" without a map). */
    std::string mapPath();

private:
    /* The map rule for one key, under the task lock: 1 send (or sent), 0
     * skip (for RECORD: the row was there as it is), or the failure to
     * record; `recordID` (may be NULL) is the service record of a file
     * sent. The row's node in *node when asked (none without a map). */
    int mapRuleLocked(int kind, const char *key, int64_t mtime, int64_t size,
                      const char *recordID, VoRef<QBFileMapNode> *node);
    void forgetDoubtedFoldersLocked();
    /* Writes the node as its key's one row (unrecorded_ keeps it when that
     * fails): 0 or the map's failure. */
    int putRowLocked(QBFileMapNode *node, bool replace);
    /* Writes the rows kept in unrecorded_: 0 or the first failure. */
    int flushUnrecordedLocked();
    /* A file or folder prepare counted as skipped that this pass sends. */
    void countAsSent(int64_t size);
    /* Closes and deletes the map and opens a new one; under the task lock. */
    void renewMapLocked();
    /* Logs once per map that it was set aside and rebuilt. */
    void noteRebuiltLocked();
    /* From `from` to pending, under the task lock held by the caller, first
     * renewing the map after a destination change; the queue to post the
     * run on (NULL when the task has none or the state was another). */
    VoRef<ZeClientTaskQueue> startLocked(int from);
    /* Posts the run; a refused post sets the state back to `undo` unless a
     * cancel came first. The post's result. */
    int post(VoRef<ZeClientTaskQueue> &q, int undo);

    /* A file's name as nameTaken found it held: the file's and its
     * folder's modification times and its size, the service folder it
     * went to ("device/service/parent") and the holder. */
    struct HeldName {
        int64_t mtime, size, folderTime;
        std::string where;
        VoRef<IVoURI> holder;
    };
    std::string heldWhere(const AheadFile &f) const;
    std::unordered_map<std::string, HeldName> heldNames_; /* by map key; queue thread */
    QBFileMap map_;
    std::vector<VoRef<IZeFSEventer>> fsWatchers_;
    VoRef<IZeNetEventer> netWatcher_;
    VoRef<ZeClientTaskQueue> queue_;
    int pausedByNet_ = 0;
    int64_t retryTimer_ = 0; /* monotonic ms of the first tick that saw errors */
    bool retryStarted_ = false; /* retryTimer_ is set */
    int retries_ = 0;
    int destChanged_ = 0;
    VoRef<IVoIter> pending_; /* change events not yet taken by a run */
    int missedChange_ = 0;   /* a change was refused since the last run began */
    bool noMapLogged_ = false;
    std::vector<VoRef<QBFileMapNode>> unrecorded_; /* see ZEAUTOIMPORT_UNRECORDED_MAX */
    bool rebuiltLogged_ = false; /* noteRebuiltLocked told of map_'s rebuild */
    int runsEnded_ = 0;
    /* Walk state of the run (queue thread): keys of the folders whose IDs
     * came from the map, and of those a failure below them calls in doubt. */
    std::vector<std::string> reusedFolders_;
    std::vector<std::string> doubtedFolders_;
    /* Doubted folders of the last run and their former IDs: a folder that
     * comes back with another ID was lost by the service with its files. */
    std::map<std::string, std::string> lookAgain_;
    /* Depth of the folder made anew that the walk is in (-1: none): every
     * file below it is sent and no folder ID below it taken from the map. */
    int freshDepth_ = -1;
};

/* 0 and a new paused auto-import task (one reference), or BRERR_NOMEM. */
int ZeClientAutoImportTask__new(ZeClientTask **out, const char *id, int cls, int flags,
                                IZeClientTaskReference *source, IVoURI *dest,
                                ZeClientTaskQueue *queue);

#endif
