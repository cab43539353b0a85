/* The auto-import task; see zeautoimporttask.h. Lock order: the task lock
 * is a leaf. Nothing that takes another object's lock (a post to the
 * queue, a watcher's sink list) is called while it is held; the SQLite
 * calls of the map are made under it, since the lock is what keeps the map
 * to one thread at a time. */
#include "client/zeimport/zeautoimporttask.h"

#include <stdlib.h>
#include <string.h>

#include <dirent.h>

#include <algorithm>

#include "client/zeimport/zeimport.h"
#include "core/brlog.h"
#include "core/brthread.h"

#define TAG "AIMPORT"

/* The stop reason of a failed map write. */
static int mapStopReason(int rc)
{
    return rc == BRERR_NOSPACE ? ZECLIENTTASK_STOP_DATAFULL : ZECLIENTTASK_STOP_DATAFAILED;
}

/* ---- construction -------------------------------------------------------- */

int ZeClientAutoImportTask__new(ZeClientTask **out, const char *id, int cls, int flags,
                                IZeClientTaskReference *source, IVoURI *dest,
                                ZeClientTaskQueue *queue)
{
    ZeClientAutoImportTask *t = nullptr;
    int rc = vo__make(&t, id, cls, flags, source, dest, queue);
    if (t)
        t->setJournalFolder(nullptr);
    *out = t;
    return rc;
}

int ZeClientAutoImportTask::init(const char *id, int cls, int flags,
                                 IZeClientTaskReference *source, IVoURI *dest,
                                 ZeClientTaskQueue *queue)
{
    int rc = initImport(id, ZECLIENTTASK_TYPE_AUTOIMPORT, cls, flags, source, dest);
    if (rc < 0)
        return rc;
    setState(ZECLIENTTASK_CANCELED); /* starts paused */
    queue_ = VoRef<ZeClientTaskQueue>::retain(queue);

    rc = map_.load(id_);
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "[%s]Error loading file map: %d\n", id_, rc);

    /* Nothing below can fail the construction: once a watcher holds a sink
     * the object must not be given back by vo__make. */
    std::vector<VoRef<IVoURI>> uris;
    {
        BrMutexGuard g(lock_);
        uris = sourceURIs();
    }
    for (VoRef<IVoURI> &uri : uris) {
        VoRef<IZeFSEventer> w;
        if (ZeFSEventer__new(w.out(), uri.get(), 0) < 0 || !w)
            continue; /* left unwatched */
        if (w->addSink(static_cast<IZeFSEventSink *>(this), 0) == 0)
            fsWatchers_.push_back(std::move(w));
    }
    VoRef<IZeNetEventer> net;
    if (ZeNetEventer__new(net.out(), 0) == 0 && net &&
        net->addSink(static_cast<IZeNetEventSink *>(this), 0) == 0) {
        if (!net->isNetworkAvailable())
            pausedByNet_ = 1;
        netWatcher_ = std::move(net);
    }
    return 0;
}

ZeClientAutoImportTask::~ZeClientAutoImportTask()
{
    tick(ZECLIENTTASK_TICK_REMOVED);
    if (pending_) {
        brlog(TAG, BRLOG_WARNING, "[%s]Freeing task with pending tasks!\n", id_);
        pending_.reset();
    }
}

int ZeClientAutoImportTask::getifc(unsigned iid, void **out)
{
    if (iid == VOTYPE_IID_ZECLIENTAUTOIMPORTTASK)
        return vo__getifc<VoIfc<VOTYPE_IID_ZECLIENTAUTOIMPORTTASK, IZeClientTaskMutable>>(this, iid,
                                                                                         out);
    return ZeClientTask::getifc(iid, out);
}

/* ---- state --------------------------------------------------------------- */

int ZeClientAutoImportTask::cancel()
{
    BrMutexGuard g(lock_);
    return ZeClientTask::cancel();
}

VoRef<ZeClientTaskQueue> ZeClientAutoImportTask::startLocked(int from)
{
    if (getTaskState() != from || !queue_)
        return VoRef<ZeClientTaskQueue>();
    if (destChanged_) {
        /* Whatever starts the run: it goes to the new destination, with a
         * new map, and the cancel that stopped the last run is over. */
        brlog(TAG, BRLOG_INFO, "[%s]Retrying import with new destination...\n", id_);
        destChanged_ = 0;
        renewMapLocked();
        store(cancelRequested_, 0);
    }
    setState(ZECLIENTTASK_PENDING);
    return VoRef<ZeClientTaskQueue>::retain(queue_.get());
}

int ZeClientAutoImportTask::post(VoRef<ZeClientTaskQueue> &q, int undo)
{
    int rc = q->requeueTask(this);
    q.reset();
    if (rc < 0) {
        /* No run will come: a task left pending would never move again. */
        BrMutexGuard g(lock_);
        if (getTaskState() == ZECLIENTTASK_PENDING)
            setState(undo);
    }
    return rc;
}

int ZeClientAutoImportTask::run(const char *valtoken)
{
    /* A resume posting its run meanwhile makes the task pending again: this
     * post then finds it so and runs, and the resume's post finds it finished. */
    if (getTaskState() == ZECLIENTTASK_FINISHED) {
        brlog(TAG, BRLOG_INFO, "--- Task[%s] Already Run\n", id_);
        return 0;
    }
    return ZeClientImportTask::run(valtoken);
}

int ZeClientAutoImportTask::pause(int paused)
{
    if (paused) {
        /* The user's pause: the network's return does not undo it. */
        BrMutexGuard g(lock_);
        pausedByNet_ = 0;
        return ZeClientTask::cancel();
    }
    VoRef<ZeClientTaskQueue> q;
    int byNet;
    {
        BrMutexGuard g(lock_);
        int s = getTaskState();
        if (s != ZECLIENTTASK_CANCELED) {
            brlog(TAG, BRLOG_ERROR, "[%s]Can't un-cancel autoimport in state: %d\n", id_, s);
            return BRERR_BADSTATE;
        }
        if (!queue_)
            return BRERR_BADSTATE;
        store(cancelRequested_, 0);
        retryStarted_ = false;
        retryTimer_ = 0;
        retries_ = 0;
        /* The run walks everything anyway: batches not taken yet are moot. */
        pending_.reset();
        q = startLocked(ZECLIENTTASK_CANCELED);
        /* Resumed, whatever paused it: cleared with the state, since the
         * run may lose the network again before the post returns. */
        byNet = pausedByNet_;
        pausedByNet_ = 0;
    }
    if (!q)
        return BRERR_BADSTATE;
    int rc = post(q, ZECLIENTTASK_CANCELED);
    if (rc < 0) {
        BrMutexGuard g(lock_);
        if (getTaskState() == ZECLIENTTASK_CANCELED && !pausedByNet_)
            pausedByNet_ = byNet; /* not resumed after all */
    }
    return rc;
}

int ZeClientAutoImportTask::setTaskDestination(IVoURI *dest)
{
    int rc = ZeClientTask::setTaskDestination(dest);
    if (rc != BRERR_UNSUPPORTED)
        return rc;
    {
        BrMutexGuard g(lock_);
        dest_ = VoRef<IVoURI>::retain(dest);
        store(cancelRequested_, 1);
        destChanged_ = 1;
    }
    char *text = zeclienttask__uriText(dest);
    brlog(TAG, BRLOG_INFO, "--- Task[%s] Destination Changed: %s\n", id_, text ? text : "?");
    free(text);
    return rc;
}

/* ---- ticks --------------------------------------------------------------- */

int ZeClientAutoImportTask::tick(int reason)
{
    ZeClientImportTask::tick(reason);
    VoRef<ZeClientTaskQueue> q;
    int undo = ZECLIENTTASK_FINISHED;
    switch (reason) {
    case ZECLIENTTASK_TICK_PERIODIC: {
        BrMutexGuard g(lock_);
        int s = getTaskState();
        if (s == ZECLIENTTASK_FINISHED && destChanged_) {
            /* Before any retry: the new destination's run sends every file,
             * the failed ones too. */
            q = startLocked(ZECLIENTTASK_FINISHED);
        } else if (s == ZECLIENTTASK_FINISHED &&
                   getErrorCount() > __atomic_load_n(&settledNames_, __ATOMIC_ACQUIRE)) {
            /* Names still held as before are no reason to try again. */
            int64_t now = brtime__getTicks();
            if (!retryStarted_) {
                retryStarted_ = true;
                retryTimer_ = now;
            } else if (now - retryTimer_ > ZEAUTOIMPORT_RETRY_MS &&
                       retries_ < ZEAUTOIMPORT_MAX_RETRIES) {
                retries_++;
                retryStarted_ = false;
                retryTimer_ = 0;
                brlog(TAG, BRLOG_INFO, "[%s]Retrying import #%d...\n", id_, retries_);
                q = startLocked(ZECLIENTTASK_FINISHED);
            }
        } else if (s == ZECLIENTTASK_CANCELED && pausedByNet_ && netWatcher_) {
            /* A resume the network event could not make (the run was still
             * ending then) is made once the network is there. */
            VoRef<IZeNetEventer> net = VoRef<IZeNetEventer>::retain(netWatcher_.get());
            g.unlock();
            if (net->isNetworkAvailable()) {
                brlog(TAG, BRLOG_INFO, "[%s]Network available, unpausing task...\n", id_);
                pause(0);
            }
            return 0;
        }
        break;
    }
    case ZECLIENTTASK_TICK_BEFORE_RUN: {
        BrMutexGuard g(lock_);
        if (pending_) {
            pending_.reset();
            brlog(TAG, BRLOG_INFO, "[%s]Always falling back to full import!\n", id_);
        }
        missedChange_ = 0; /* this run walks whatever changed before it */
        noMapLogged_ = false;
        if (map_.isOpen())
            map_.refresh();
        /* Files sent by a run whose map write failed are recorded first;
         * while that fails nothing is sent (each would be sent again). */
        int kept = map_.isOpen() ? flushUnrecordedLocked() : 0;
        if (kept < 0) {
            brlog(TAG, BRLOG_ERROR, "[%s]File map still cannot be written (%d): not sending\n",
                  id_, kept);
            stopRun(mapStopReason(kept));
        }
        noteRebuiltLocked();
        reusedFolders_.clear();
        doubtedFolders_.clear();
        freshDepth_ = -1;
        break;
    }
    case ZECLIENTTASK_TICK_AFTER_RUN: {
        BrMutexGuard g(lock_);
        /* Every run walks the whole source the task was made with: the
         * source is never narrowed, so there is nothing to restore. */
        if (getErrorCount() <= __atomic_load_n(&settledNames_, __ATOMIC_ACQUIRE)) {
            setFlags(getTaskFlags() & ~ZECLIENTTASK_FLAG_CHECK_SERVICE);
            retries_ = 0;
            retryStarted_ = false;
            retryTimer_ = 0;
        } else if (retries_ < ZEAUTOIMPORT_MAX_RETRIES) {
            /* The latest time the retry comes: its timer starts at the
             * first periodic tick that sees this run's errors. */
            setRetryAt(brtime__getWallClockMs() + ZEAUTOIMPORT_RETRY_MS +
                       2 * ZECLIENTTASKQUEUE_TICK_MS);
        }
        freshDepth_ = -1;
        lookAgain_.clear();
        forgetDoubtedFoldersLocked();
        if (missedChange_ && getTaskState() == ZECLIENTTASK_FINISHED) {
            brlog(TAG, BRLOG_INFO, "[%s]Changes came during the run, importing again...\n", id_);
            missedChange_ = 0;
            q = startLocked(ZECLIENTTASK_FINISHED);
        }
        __atomic_add_fetch(&runsEnded_, 1, __ATOMIC_ACQ_REL);
        break;
    }
    case ZECLIENTTASK_TICK_REMOVED:
    case ZECLIENTTASK_TICK_REMOVED_DELETE: {
        std::vector<VoRef<IZeFSEventer>> fs;
        VoRef<IZeNetEventer> net;
        VoRef<ZeClientTaskQueue> queue;
        {
            BrMutexGuard g(lock_);
            fs.swap(fsWatchers_);
            net = std::move(netWatcher_);
            queue = std::move(queue_);
        }
        if (net)
            net->removeSink(static_cast<IZeNetEventSink *>(this));
        for (VoRef<IZeFSEventer> &w : fs)
            w->removeSink(static_cast<IZeFSEventSink *>(this));
        fs.clear();
        net.reset();
        queue.reset();
        BrMutexGuard g(lock_);
        bool remove = reason == ZECLIENTTASK_TICK_REMOVED_DELETE;
        if (remove && map_.path()[0])
            brlog(TAG, BRLOG_INFO, "[%s]Deleting file map: %s\n", id_, map_.path());
        map_.close(remove);
        unrecorded_.clear();
        return 0;
    }
    default:
        return 0;
    }
    if (q)
        post(q, undo);
    return 0;
}

void ZeClientAutoImportTask::renewMapLocked()
{
    map_.close(1);
    unrecorded_.clear(); /* rows of the old destination */
    rebuiltLogged_ = false;
    int rc = map_.load(id_);
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "[%s]Error loading file map: %d\n", id_, rc);
}

void ZeClientAutoImportTask::noteRebuiltLocked()
{
    if (!map_.wasRebuilt() || rebuiltLogged_)
        return;
    rebuiltLogged_ = true;
    brlog(TAG, BRLOG_WARNING,
          "[%s]File map was corrupt: set aside and rebuilt, every file is sent again\n", id_);
}

/* ---- events -------------------------------------------------------------- */

int ZeClientAutoImportTask::onFSEvents(IVoIter *events)
{
    VoRef<ZeClientTaskQueue> q;
    {
        BrMutexGuard g(lock_);
        if (getTaskState() == ZECLIENTTASK_FINISHED && !pending_ && queue_) {
            pending_ = VoRef<IVoIter>::retain(events);
            brlog(TAG, BRLOG_INFO, "[%s] *** RECEIVED FS EVENTS: %p ***\n", id_, (void *)events);
            q = startLocked(ZECLIENTTASK_FINISHED);
        } else if (pending_) {
            /* A run is posted and has not begun: it walks this change too. */
            brlog(TAG, BRLOG_WARNING,
                  "[%s] *** RECEIVED FS EVENTS: %p -- BUT I ALREADY HAVE SOME!!! ***\n", id_,
                  (void *)events);
            return BRERR_INPROGRESS;
        } else {
            brlog(TAG, BRLOG_WARNING, "[%s] *** NOT READY TO RECEIVE FS EVENTS: %p ***\n", id_,
                  (void *)events);
            /* The local watcher does not offer it again: the task does,
             * once the run under way has ended (or at the next start). */
            missedChange_ = 1;
            return BRERR_INPROGRESS;
        }
    }
    if (!q)
        return 0;
    int rc = post(q, ZECLIENTTASK_FINISHED);
    if (rc < 0) {
        BrMutexGuard g(lock_);
        pending_.reset();
        missedChange_ = 1;
    }
    return 0;
}

int ZeClientAutoImportTask::onNetEvent(IZeNetEvent *event)
{
    brlog(TAG, BRLOG_INFO, "[%s] *** RECEIVED NET EVENT ***\n", id_);
    if (!event || event->getType() != ZENETEVENT_TYPE_CONNECTIVITY)
        return 0;
    int up = event->getValue();
    BrMutexGuard g(lock_);
    int s = getTaskState();
    if ((s == ZECLIENTTASK_PENDING || s == ZECLIENTTASK_PREPARING || s == ZECLIENTTASK_RUNNING) &&
        !up && !pausedByNet_) {
        brlog(TAG, BRLOG_INFO, "[%s]Network unavailable, pausing task...\n", id_);
        ZeClientTask::cancel();
        pausedByNet_ = 1;
    } else if ((s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED ||
                s == ZECLIENTTASK_FINISHED) &&
               up && pausedByNet_) {
        brlog(TAG, BRLOG_INFO, "[%s]Network available, unpausing task...\n", id_);
        if (s == ZECLIENTTASK_FINISHED) {
            pausedByNet_ = 0; /* not paused: nothing to resume */
            return 0;
        }
        g.unlock();
        /* Clears the flag once the resume has worked; a task still ending
         * its run is resumed by a later periodic tick. */
        pause(0);
    }
    return 0;
}

/* ---- the file map -------------------------------------------------------- */

int ZeClientAutoImportTask::mapRuleLocked(int kind, const char *key, int64_t mtime, int64_t size,
                                          const char *recordID, VoRef<QBFileMapNode> *keep)
{
    if (!map_.isOpen()) {
        if (!noMapLogged_)
            brlog(TAG, BRLOG_ERROR, "[%s]No file DB!\n", id_);
        noMapLogged_ = true;
        return 0;
    }
    if (!key || !*key)
        return 1; /* nothing to look up or record (a service file) */
    VoRef<QBFileMapNode> node;
    int answer = 1;
    int found = map_.find(key, node.out());
    noteRebuiltLocked(); /* a lookup or write may have met a corrupt map */
    if (found < 0 || !node) {
        if (kind == ZEIMPORTTASK_RECORD) {
            int rc = QBFileMapNode__new(node.out(), key, mtime, size, recordID, nullptr);
            if (rc == 0)
                rc = putRowLocked(node.get(), false);
            if (rc < 0) {
                brlog(TAG, BRLOG_ERROR, "[%s]File DB node collision '%s': %d\n", id_, key, rc);
                answer = rc;
            }
        } else {
            /* Its record may be in the destination all the same: a send cut
             * short (the process ended between "createFile" and the map's
             * row) or a map made anew. The mirror's record of that name
             * takes this file's content instead of failing as "exists". */
            answer = ZEIMPORTTASK_SEND_REPLACE;
        }
    } else if (node->modTime == mtime && node->size == size &&
               (kind != ZEIMPORTTASK_RECORD || !recordID ||
                (node->fileID && !strcmp(node->fileID, recordID)))) {
        answer = 0;
    } else {
        brlog(TAG, BRLOG_VERBOSE2, "[%s]Mismatch: '%s',%lld,%lld != '%s',%lld,%lld\n", id_, key,
              (long long)mtime, (long long)size, node->key, (long long)node->modTime,
              (long long)node->size);
        if (kind == ZEIMPORTTASK_RECORD) {
            node->modTime = mtime;
            node->size = size;
            int rc = recordID ? node->setFileID(recordID) : 0;
            if (rc == 0)
                rc = putRowLocked(node.get(), true);
            if (rc < 0)
                answer = rc;
        } else {
            answer = ZEIMPORTTASK_SEND_REPLACE; /* its record takes the new content */
        }
    }
    if (keep)
        *keep = std::move(node);
    return answer;
}

int ZeClientAutoImportTask::shouldTransfer(int kind, const char *fileID, const char *mime,
                                           int64_t mtime, int64_t size)
{
    if (!ZeClientImportTask::shouldTransfer(kind, fileID, mime, mtime, size))
        return 0;
    BrMutexGuard g(lock_);
    const char *recordID = kind == ZEIMPORTTASK_RECORD && recordID_[0] ? recordID_ : nullptr;
    int answer = mapRuleLocked(kind, fileID, mtime, size, recordID, nullptr);
    if (answer < 0) {
        stopRun(mapStopReason(answer));
        return answer;
    }
    if (kind == ZEIMPORTTASK_ASK && freshDepth_ >= 0 && map_.isOpen()) {
        /* Its folder is new: the map's row is void. */
        if (answer == ZEIMPORTTASK_SKIP)
            countAsSent(size);
        return ZEIMPORTTASK_SEND;
    }
    return answer;
}

void ZeClientAutoImportTask::countAsSent(int64_t size)
{
    /* Only the queue thread writes the counts during a run. */
    if (getSkippedFiles() > 0)
        __atomic_sub_fetch(&skipped_, 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&totalFiles_, 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&totalBytes_, size, __ATOMIC_RELAXED);
}

int ZeClientAutoImportTask::putRowLocked(QBFileMapNode *node, bool replace)
{
    int rc = replace ? map_.remove(node->key) : 0;
    if (rc == 0)
        rc = map_.put(node);
    if (rc < 0 && unrecorded_.size() < ZEAUTOIMPORT_UNRECORDED_MAX)
        unrecorded_.push_back(VoRef<QBFileMapNode>::retain(node));
    return rc;
}

int ZeClientAutoImportTask::flushUnrecordedLocked()
{
    size_t done = 0;
    int rc = 0;
    for (; done < unrecorded_.size(); done++) {
        QBFileMapNode *n = unrecorded_[done].get();
        rc = map_.remove(n->key);
        if (rc == 0)
            rc = map_.put(n);
        if (rc < 0)
            break;
    }
    unrecorded_.erase(unrecorded_.begin(), unrecorded_.begin() + (long)done);
    return rc;
}

int ZeClientAutoImportTask::mayReplace(const char *path, const char *key, const char *recordID)
{
    std::string owner;
    {
        BrMutexGuard g(lock_);
        if (!map_.isOpen() || map_.findKeyOfFileID(recordID, key, &owner) != 0)
            return 0;
    }
    /* Two names that differ only locally lie in one folder: the holder is
     * the sibling with the owner's key. */
    takenBy_.reset();
    const char *slash = strrchr(path, '/');
    std::string dir(path, slash ? (size_t)(slash - path) : 0);
    DIR *d = opendir(dir.empty() ? "/" : dir.c_str());
    while (d && !takenBy_) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        std::string other = dir + "/" + e->d_name;
        char k[ZEIMPORT_MAPID_MAX];
        VoRef<IVoURL> u;
        if (other != path && zeimport__fileMapID(other.c_str(), k, sizeof k) >= 0 && owner == k &&
            VoURL__newFromPath(u.out(), other.c_str()) == 0)
            takenBy_ = VoRef<IVoURI>::retain(u.get());
    }
    if (d)
        closedir(d);
    brlog(TAG, BRLOG_WARNING, "[%s]Service name of '%s' is held by %s: not replaced\n", id_, path,
          takenBy_ ? "another local file of the task, listed with it" : "another file of the map");
    return BRERR_EXISTS;
}

/* The modification time of the folder `path` lies in (ms), or -1. */
static int64_t folderTime(const std::string &path)
{
    size_t slash = path.rfind('/');
    brfile_stat_s st;
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    return brfile_statMs(dir.c_str(), &st) == 0 ? st.lastWriteTime : -1;
}

std::string ZeClientAutoImportTask::heldWhere(const AheadFile &f) const
{
    return std::string(destDevice()) + "/" + destService() + "/" + f.parent;
}

bool ZeClientAutoImportTask::nameStillHeld(const AheadFile &f, VoRef<IVoURI> *holder)
{
    auto held = heldNames_.find(f.key);
    if (held == heldNames_.end())
        return false;
    const HeldName &h = held->second;
    if (h.mtime != f.st.lastWriteTime || h.size != f.st.size || h.where != heldWhere(f) ||
        h.folderTime != folderTime(f.path)) {
        heldNames_.erase(held); /* changed: asked again */
        return false;
    }
    brlog(TAG, BRLOG_INFO, "[%s]Service name of '%s' is still held: not asked again\n", id_,
          f.path.c_str());
    *holder = VoRef<IVoURI>::retain(h.holder.get());
    return true;
}

void ZeClientAutoImportTask::nameTaken(const AheadFile &f)
{
    if (!takenBy_ || (heldNames_.size() >= ZEAUTOIMPORT_HELD_NAMES_MAX && !heldNames_.count(f.key)))
        return;
    heldNames_[f.key] = HeldName{f.st.lastWriteTime, f.st.size, folderTime(f.path), heldWhere(f),
                                 VoRef<IVoURI>::retain(takenBy_.get())};
}

int ZeClientAutoImportTask::onLocalEntry(int pass, const char *path, brfs_stat_s *st, int kind,
                                         brfs_walker *w)
{
    /* The fresh folder was entered before freshDepth_ was set: an entry
     * at its depth or above is past its contents. */
    if (freshDepth_ >= 0 && w->depth <= freshDepth_)
        freshDepth_ = -1;
    return ZeClientImportTask::onLocalEntry(pass, path, st, kind, w);
}

int ZeClientAutoImportTask::createFolder(int depth, const char *fileID, const char *name,
                                         int64_t mtime, int64_t ctime)
{
    if (depth >= 0 && depth < ZEIMPORTTASK_DEPTHS && haveFolderID_[depth]) {
        brlog(TAG, BRLOG_WARNING, "[%s]Existing fileid at this level! '%s' [%s]\n", id_, name,
              folderIDs_[depth].c_str());
        return 0;
    }
    VoRef<QBFileMapNode> node;
    int had;
    {
        BrMutexGuard g(lock_);
        had = mapRuleLocked(ZEIMPORTTASK_RECORD, fileID, 0, 0, nullptr, &node);
        if (!map_.isOpen())
            return 0; /* nothing is made without a map */
    }
    if (had < 0) {
        stopRun(mapStopReason(had));
        return had;
    }
    if (node && node->fileID && *node->fileID && freshDepth_ < 0) {
        setFolderID(depth, node->fileID);
        reusedFolders_.push_back(fileID);
        return 0;
    }
    int rc = ZeClientImportTask::createFolder(depth, fileID, name, mtime, ctime);
    if (rc < 0 || !node || depth < 0 || depth >= ZEIMPORTTASK_DEPTHS)
        return rc;
    auto former = lookAgain_.find(fileID ? fileID : "");
    if (former != lookAgain_.end()) {
        if (former->second != folderIDs_[depth] && freshDepth_ < 0) {
            brlog(TAG, BRLOG_INFO, "[%s]Folder '%s' was lost by the service: sending its files again\n",
                  id_, name);
            freshDepth_ = depth;
        }
        lookAgain_.erase(former);
    }
    BrMutexGuard g(lock_);
    if (node->setFileID(folderIDs_[depth].c_str()) == 0 && map_.isOpen()) {
        int kept = putRowLocked(node.get(), true);
        if (kept < 0) {
            stopRun(mapStopReason(kept));
            return kept;
        }
    }
    return rc;
}

int ZeClientAutoImportTask::addError(int mask, IVoURI *uri)
{
    VoRef<IVoURL> url;
    const char *path = uri && url.query(uri, VOTYPE_IID_IVOURL) == 0 ? url->getPath() : nullptr;
    const char *slash = path ? strrchr(path, '/') : nullptr;
    if (slash && slash > path && !reusedFolders_.empty()) {
        std::string parent(path, (size_t)(slash - path));
        char key[ZEIMPORT_MAPID_MAX];
        if (zeimport__fileMapID(parent.c_str(), key, sizeof key) >= 0 &&
            std::find(reusedFolders_.begin(), reusedFolders_.end(), key) != reusedFolders_.end() &&
            std::find(doubtedFolders_.begin(), doubtedFolders_.end(), key) == doubtedFolders_.end())
            doubtedFolders_.push_back(key);
    }
    return ZeClientImportTask::addError(mask, uri);
}

/* Under the task lock, after a run: the doubted folders keep their rows
 * without their IDs, so that the next run makes or finds them again. */
void ZeClientAutoImportTask::forgetDoubtedFoldersLocked()
{
    if (!doubtedFolders_.empty() && map_.isOpen())
        brlog(TAG, BRLOG_INFO, "[%s]Failures below %d folders of the map: looking them up again\n",
              id_, (int)doubtedFolders_.size());
    for (const std::string &key : doubtedFolders_) {
        VoRef<QBFileMapNode> node;
        if (!map_.isOpen() || map_.find(key.c_str(), node.out()) < 0 || !node)
            continue;
        std::string former = node->fileID ? node->fileID : "";
        if (node->setFileID(nullptr) == 0 && map_.remove(key.c_str()) == 0) {
            map_.put(node.get());
            lookAgain_[key] = former;
        }
    }
    doubtedFolders_.clear();
}

/* ---- inspection ---------------------------------------------------------- */

IZeNetEventer *ZeClientAutoImportTask::netWatcher()
{
    BrMutexGuard g(lock_);
    return vo__retain(netWatcher_.get());
}

int ZeClientAutoImportTask::retryCount()
{
    BrMutexGuard g(lock_);
    return retries_;
}

int ZeClientAutoImportTask::pausedByNetwork()
{
    BrMutexGuard g(lock_);
    return pausedByNet_;
}

std::string ZeClientAutoImportTask::mapPath()
{
    BrMutexGuard g(lock_);
    return map_.path();
}
