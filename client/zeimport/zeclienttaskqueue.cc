/* The task queue and its "TQUEUE" thread. Lock order: the save lock, then
 * the queue lock, then a task's or a source's lock. The queue lock is never
 * held while calling a task's run, cancel or tick, nor while touching the
 * settings; the save lock is held across one document's write, so that a
 * write tried again on the thread never lands after a newer one. */
#include "client/zeimport/zeclienttaskqueue.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/zeimport/zeclienttaskstore.h"
#include "client/zeimport/zeclienttasks.h"
#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brutil.h"
#include "net/brhttp.h"

/* MSG_SAVE wakes the thread to try a refused save at once. */
enum { MSG_EXIT = 0, MSG_RUN = 1, MSG_SAVE = 2 };

/* The task behind an IZeClientTask (new reference), or empty. */
static VoRef<ZeClientTask> asTask(IVoObj *obj)
{
    VoRef<IZeClientTaskMutable> ifc;
    if (ifc.query(obj, VOTYPE_IID_IZECLIENTTASK) != 0)
        return VoRef<ZeClientTask>();
    /* Every IZeClientTask of this program is a ZeClientTask. */
    return VoRef<ZeClientTask>(static_cast<ZeClientTask *>(ifc.release()));
}

static int newId(char *buf, int size)
{
    return brutil__newGUID(nullptr, buf, size, 1);
}

/* ---- construction ------------------------------------------------------- */

int ZeClientTaskQueue__new(ZeClientTaskQueue **out, int flags)
{
    return vo__make(out, flags);
}

int ZeClientTaskQueue::init(int flags)
{
    flags_ = flags;
    factory_ = zeclienttasks__factory();
    if (brmutex__new(&lock_, BRMUTEX_PLAIN, "zeclienttaskqueue") != 0 ||
        brmsgqueue__new(&queue_, ZECLIENTTASKQUEUE_CAPACITY) != 0)
        return BRERR_NOMEM;
    VoProperties__getGlobalString("ui.user-id", userId_, sizeof userId_);
    int rc = brthread__create(&thread_, ZeClientTaskQueue::threadMain, this, "TQUEUE");
    if (rc != 0) {
        thread_ = nullptr;
        return rc < 0 ? rc : BRERR_NOMEM;
    }
    return 0;
}

ZeClientTaskQueue::~ZeClientTaskQueue()
{
    if (lock_)
        shutdown();
    sources_.clear();
    imports_.clear();
    autoImports_.clear();
    exports_.clear();
    free(valtoken_);
    if (lock_)
        brmutex__free(lock_);
}

int ZeClientTaskQueue::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeClientTaskQueue::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

void ZeClientTaskQueue::setFactory(const ZeClientTaskFactory &f)
{
    BrMutexGuard g(lock_);
    factory_ = f;
}

int ZeClientTaskQueue::shutdown()
{
    setUser(nullptr);
    {
        BrMutexGuard g(lock_);
        ending_ = true; /* the thread tries no more saves: the last try is ours */
    }
    int saved = retryFailedSaves();
    /* The sign-out above removed the tasks only if a user was signed in.
     * Every listed task goes now in any case: an auto-import task holds a
     * reference to this queue until its removal tick, so a task left listed
     * would keep both alive for ever. Nothing is saved here: the stored
     * lists stay as the last save wrote them. */
    cancelAllTasks();
    if (!queue_)
        return saved;
    if (thread_) {
        brlog("TASKQ", BRLOG_INFO, "*** Shutting down now!\n");
        brmsgqueue__put(queue_, MSG_EXIT, 0, 1);
        brthread__free(thread_);
        thread_ = nullptr;
    }
    /* Runs posted after the exit message never ran: drop their references. */
    intptr_t type = 0, arg = 0;
    while (brmsgqueue__get(queue_, &type, &arg, 0) == 0)
        if (type == MSG_RUN && arg) {
            VoRef<ZeClientTask> dropped(reinterpret_cast<ZeClientTask *>(arg));
        }
    brmsgqueue__free(queue_);
    queue_ = nullptr;
    cancelAllTasks(); /* one listed while the thread was ending */
    return saved;
}

/* ---- the thread --------------------------------------------------------- */

void *ZeClientTaskQueue::threadMain(void *arg)
{
    static_cast<ZeClientTaskQueue *>(arg)->workThread();
    return nullptr;
}

void ZeClientTaskQueue::workThread()
{
    brlog("TASKQ", BRLOG_INFO, "Thread Starting\n");
    for (;;) {
        int64_t budget = ZECLIENTTASKQUEUE_TICK_MS;
        for (;;) {
            int64_t start = brtime__getTicks();
            intptr_t type = -1, arg = 0;
            int64_t wait = std::min<int64_t>(budget, ZECLIENTTASKQUEUE_TICK_MS);
            if (savePending())
                wait = std::min<int64_t>(wait, ZECLIENTTASKQUEUE_RETRY_MS);
            int rc = brmsgqueue__get(queue_, &type, &arg, (int)wait);
            if (rc == 0 && type == MSG_EXIT) {
                brlog("TASKQ", BRLOG_INFO, "Thread Exiting\n");
                return;
            }
            if (rc == 0 && type == MSG_RUN && arg) {
                /* The message carried a reference across the queue's words. */
                VoRef<ZeClientTask> task(reinterpret_cast<ZeClientTask *>(arg));
                char *token;
                {
                    BrMutexGuard g(lock_);
                    token = valtoken_ ? strdup(valtoken_) : nullptr;
                }
                /* The task's record says when a service keeps its run waiting. */
                brhttp__setWaitWatch(task->serviceWaitWatch());
                task->run(token);
                brhttp__setWaitWatch(nullptr);
                if (token) {
                    memset(token, 0, strlen(token));
                    free(token);
                }
            }
            /* A document the store refused is written once it takes it
             * (each try waits for the store up to its bound), not only at
             * the end: a crash meanwhile would lose it. */
            retryPendingSaves();
            int64_t spent = brtime__getTicks() - start;
            if (spent < 0)
                spent = 0;
            if (spent > budget)
                break;
            budget -= spent;
        }
        tickAll();
    }
}

std::vector<VoRef<ZeClientTask>> ZeClientTaskQueue::snapshotTasks()
{
    std::vector<VoRef<ZeClientTask>> all;
    BrMutexGuard g(lock_);
    for (TaskList *list : {&imports_, &autoImports_, &exports_})
        for (const VoRef<ZeClientTask> &t : *list)
            all.push_back(VoRef<ZeClientTask>::retain(t.get()));
    return all;
}

std::vector<VoRef<IZeClientTaskReference>> ZeClientTaskQueue::snapshotSources()
{
    std::vector<VoRef<IZeClientTaskReference>> all;
    BrMutexGuard g(lock_);
    for (const VoRef<IZeClientTaskReference> &s : sources_)
        all.push_back(VoRef<IZeClientTaskReference>::retain(s.get()));
    return all;
}

void ZeClientTaskQueue::tickAll()
{
    for (const VoRef<ZeClientTask> &t : snapshotTasks())
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
}

/* ---- posting ------------------------------------------------------------ */

ZeClientTaskQueue::TaskList *ZeClientTaskQueue::listFor(int type)
{
    switch (type) {
    case ZECLIENTTASK_TYPE_IMPORT:
        return &imports_;
    case ZECLIENTTASK_TYPE_EXPORT:
        return &exports_;
    case ZECLIENTTASK_TYPE_AUTOIMPORT:
        return &autoImports_;
    default:
        return nullptr;
    }
}

/* The task is listed before its run is posted, so that the run (and the
 * periodic tick right after it) always finds it listed; a refused post
 * takes it off the list again. */
int ZeClientTaskQueue::queueTask(ZeClientTask *task, bool list, bool wait)
{
    if (!queue_)
        return BRERR_BADSTATE;
    TaskList *l = nullptr;
    if (list) {
        BrMutexGuard g(lock_);
        l = listFor(task->getTaskType());
        if (!l)
            return BRERR_NOMEM;
        l->push_back(VoRef<ZeClientTask>::retain(task));
    }
    /* The message carries its own reference across the queue's words. */
    VoRef<ZeClientTask> msg = VoRef<ZeClientTask>::retain(task);
    int rc = brmsgqueue__put(queue_, MSG_RUN, reinterpret_cast<intptr_t>(msg.get()), wait ? 1 : 0);
    if (rc >= 0) {
        msg.release(); /* the thread (or shutdown) gives it back */
        return rc;
    }
    brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- No root in queue for task...\n", task->getTaskID());
    msg.reset();
    if (l) {
        VoRef<ZeClientTask> listed;
        BrMutexGuard g(lock_);
        for (auto it = l->begin(); it != l->end(); ++it)
            if (it->get() == task) {
                listed = std::move(*it);
                l->erase(it);
                break;
            }
        g.unlock(); /* the list's reference goes outside the lock */
    }
    return rc;
}

int ZeClientTaskQueue::requeueTask(ZeClientTask *task)
{
    return queueTask(task, false);
}

/* ---- user --------------------------------------------------------------- */

void ZeClientTaskQueue::saveBoth()
{
    if (flags_ & ZECLIENTTASKQUEUE_NOSAVE)
        return;
    storeDoc(nullptr, ZECLIENTTASKSTORE_AUTOIMPORTS, autoImportsText(nullptr), autoImportsDoc_,
             true);
    std::string sources = zeclienttaskstore__userSourcesText(snapshotSources());
    storeDoc(nullptr, ZECLIENTTASKSTORE_USERSOURCES, sources, userSourcesDoc_, true);
}

int ZeClientTaskQueue::setUser(const char *valtoken)
{
    bool held, same;
    {
        BrMutexGuard g(lock_);
        held = valtoken_ != nullptr;
        same = held && valtoken && strcmp(valtoken_, valtoken) == 0;
    }
    if (same)
        return 0;
    if (held) {
        saveBoth();
        cancelAllTasks();
        dropPersistentSources();
        BrMutexGuard g(lock_);
        unrestored_.clear(); /* the signed-out user's, saved above */
        memset(valtoken_, 0, strlen(valtoken_));
        free(valtoken_);
        valtoken_ = nullptr;
    }
    if (!valtoken)
        return 0;
    char *copy = strdup(valtoken);
    if (!copy)
        return 0;
    {
        BrMutexGuard g(lock_);
        valtoken_ = copy;
    }

    brvaltoken_s vt;
    char id[33] = {0};
    if (brvaltoken__parse(valtoken, (int)strlen(valtoken), &vt, sizeof vt) == 0)
        brhex__encode(id, sizeof id, vt.userId, 16);
    if (id[0] && userId_[0] && strcmp(userId_, id) != 0) {
        /* Another user: the previous user's stored lists are replaced by the
         * (empty) lists of this one, and the new id is remembered, also in
         * the settings, so that the next start does not wipe this user's
         * lists again. */
        snprintf(userId_, sizeof userId_, "%s", id);
        if (!(flags_ & ZECLIENTTASKQUEUE_NOSAVE)) {
            saveBoth();
            zeclienttaskstore__write(nullptr, "ui.user-id", id);
        }
        return 0;
    }
    if (id[0] && !userId_[0])
        snprintf(userId_, sizeof userId_, "%s", id);
    loadUserSources();
    loadAutoImports(nullptr, nullptr);
    noteStored(userSourcesDoc_, zeclienttaskstore__userSourcesText(snapshotSources()));
    noteStored(autoImportsDoc_, autoImportsText(nullptr));
    return 0;
}

void ZeClientTaskQueue::cancelAllTasks()
{
    TaskList all;
    {
        BrMutexGuard g(lock_);
        for (TaskList *list : {&imports_, &autoImports_, &exports_}) {
            for (VoRef<ZeClientTask> &t : *list)
                all.push_back(std::move(t));
            list->clear();
        }
    }
    if (!all.empty())
        brlog("TASKQ", BRLOG_INFO, "*** Canceling and removing all tasks!\n");
    for (const VoRef<ZeClientTask> &t : all) {
        t->cancel();
        t->tick(ZECLIENTTASK_TICK_REMOVED);
    }
}

void ZeClientTaskQueue::dropPersistentSources()
{
    std::vector<VoRef<IZeClientTaskReference>> dropped; /* released after the lock */
    BrMutexGuard g(lock_);
    for (auto it = sources_.begin(); it != sources_.end();) {
        VoRef<IZeClientTaskReferenceMutable> own;
        bool persist = own.query(it->get(), VOTYPE_IID_ZECLIENTTASKREFERENCE) == 0 &&
                       static_cast<ZeClientTaskReference *>(own.get())->persist() != 0;
        if (persist) {
            dropped.push_back(std::move(*it));
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
}

/* ---- lookups ------------------------------------------------------------ */

int ZeClientTaskQueue::findTask(IZeClientTask **out, const char *id)
{
    if (!id)
        return BRERR_NOENT;
    BrMutexGuard g(lock_);
    for (TaskList *list : {&imports_, &exports_, &autoImports_})
        for (const VoRef<ZeClientTask> &t : *list)
            if (strcmp(t->getTaskID(), id) == 0) {
                if (out)
                    *out = vo__retain(t.get());
                return 0;
            }
    return BRERR_NOENT;
}

int ZeClientTaskQueue::getTasks(int type, IVoIter **out)
{
    VoRef<VoListIterator> it;
    int rc = VoListIterator__new(it.out(), nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, nullptr);
    if (rc < 0)
        return rc;
    {
        BrMutexGuard g(lock_);
        TaskList *list = listFor(type);
        if (!list)
            return BRERR_NOENT;
        for (size_t i = 0; rc == 0 && i < list->size(); i++)
            rc = it->append(static_cast<IZeClientTaskMutable *>((*list)[i].get()));
    }
    if (rc < 0)
        return rc;
    *out = it.release();
    return 0;
}

int ZeClientTaskQueue::discardTask(IZeClientTask *itask, int flags)
{
    VoRef<ZeClientTask> task = asTask(itask);
    if (!task)
        return BRERR_NOENT;
    if (flags & ZECLIENTTASKQUEUE_DISCARD_CANCEL)
        task->cancel();
    task->tick((flags & ZECLIENTTASKQUEUE_DISCARD_DELETE) ? ZECLIENTTASK_TICK_REMOVED_DELETE
                                                          : ZECLIENTTASK_TICK_REMOVED);
    VoRef<ZeClientTask> listed; /* the list's reference, given back after the save */
    {
        BrMutexGuard g(lock_);
        TaskList *list = listFor(task->getTaskType());
        auto it = list ? std::find_if(list->begin(), list->end(),
                                      [&](const VoRef<ZeClientTask> &t) { return t.get() == task.get(); })
                       : TaskList::iterator();
        if (list && it != list->end()) {
            listed = std::move(*it);
            list->erase(it);
        }
    }
    if (!listed)
        return BRERR_NOENT;
    if (!(flags & ZECLIENTTASKQUEUE_DISCARD_NOSAVE))
        saveBoth();
    return 0;
}

int ZeClientTaskQueue::getSources(IVoIter **out)
{
    VoRef<VoListIterator> it;
    int rc = VoListIterator__new(it.out(), nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, "sources");
    if (rc < 0)
        return rc;
    {
        BrMutexGuard g(lock_);
        for (size_t i = 0; rc == 0 && i < sources_.size(); i++)
            rc = it->append(sources_[i].get());
    }
    if (rc < 0)
        return rc;
    *out = it.release();
    return 0;
}

int ZeClientTaskQueue::findSource(IZeClientTaskReference **out, const char *id)
{
    if (!id)
        return BRERR_NOENT;
    BrMutexGuard g(lock_);
    for (const VoRef<IZeClientTaskReference> &s : sources_)
        if (strcmp(s->getTaskRefID(), id) == 0) {
            if (out)
                *out = vo__retain(s.get());
            return 0;
        }
    return BRERR_NOENT;
}

int ZeClientTaskQueue::addSource(IVoObj *source, int flags)
{
    VoRef<IZeClientTaskReference> ref;
    int rc = ref.query(source, VOTYPE_IID_IZECLIENTTASKREFERENCE);
    if (rc < 0)
        return rc;
    {
        BrMutexGuard g(lock_);
        sources_.push_back(std::move(ref));
    }
    if ((flags & ZECLIENTTASKQUEUE_ADD_SAVE) && !(flags_ & ZECLIENTTASKQUEUE_NOSAVE))
        saveUserSources();
    return 0;
}

int ZeClientTaskQueue::removeSource(IZeClientTaskReference *source)
{
    if (!source)
        return BRERR_NOENT;
    VoRef<IZeClientTaskReference> found; /* given back after the lock */
    BrMutexGuard g(lock_);
    for (auto it = sources_.begin(); it != sources_.end(); ++it)
        if (strcmp((*it)->getTaskRefID(), source->getTaskRefID()) == 0) {
            found = std::move(*it);
            sources_.erase(it);
            return 0;
        }
    return BRERR_NOENT;
}

int ZeClientTaskQueue::createReference(IZeClientTaskReference **out, const char *cls,
                                       const char *name, const char *id, int persist)
{
    char fresh[40];
    if (!id) {
        int rc = newId(fresh, sizeof fresh);
        if (rc < 0)
            return rc;
        id = fresh;
    }
    ZeClientTaskReference *r = nullptr;
    int rc = ZeClientTaskReference__new(&r, id, cls, name, persist);
    if (rc < 0)
        return rc;
    *out = r;
    return 0;
}

/* ---- task creation ------------------------------------------------------ */

/* Lists and posts a task a factory made (its reference in `task`), hands a
 * new reference out when asked: the post's result. */
static int queueMade(ZeClientTaskQueue *q, VoRef<ZeClientTask> &task, IZeClientTask **out)
{
    int rc = q->queueTask(task.get(), true);
    if (rc >= 0 && out)
        *out = vo__retain(task.get());
    return rc;
}

int ZeClientTaskQueue::createImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest,
                                        int cls, int flags)
{
    VoRef<IZeClientTaskReference> ref;
    if (ref.query(source, VOTYPE_IID_IZECLIENTTASKREFERENCE) < 0)
        return 0;
    char id[40];
    VoRef<ZeClientTask> task;
    BrMutexGuard g(lock_);
    auto make = factory_.newImport;
    g.unlock();
    int rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(task.out(), id, cls, flags, ref.get(), dest) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueMade(this, task, out);
    return rc < 0 ? rc : 0;
}

int ZeClientTaskQueue::createExportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest)
{
    VoRef<IZeClientTaskReference> ref;
    int rc = ref.query(source, VOTYPE_IID_IZECLIENTTASKREFERENCE);
    if (rc < 0)
        return rc;
    char id[40];
    VoRef<ZeClientTask> task;
    BrMutexGuard g(lock_);
    auto make = factory_.newExport;
    g.unlock();
    rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(task.out(), id, ref.get(), dest) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueMade(this, task, out);
    return rc < 0 ? rc : 0;
}

int ZeClientTaskQueue::createAutoImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest,
                                            int cls, int flags)
{
    VoRef<IZeClientTaskReference> ref;
    int rc = ref.query(source, VOTYPE_IID_IZECLIENTTASKREFERENCE);
    if (rc < 0)
        return rc;
    char id[40];
    VoRef<ZeClientTask> task;
    BrMutexGuard g(lock_);
    auto make = factory_.newAutoImport;
    g.unlock();
    rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(task.out(), id, cls, flags, ref.get(), dest, this) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueMade(this, task, out);
    if (rc >= 0 && task)
        saveBoth();
    return rc < 0 ? rc : 0;
}

/* ---- persistence -------------------------------------------------------- */

int ZeClientTaskQueue::storeDoc(VoProperties *props, const char *key, const std::string &doc,
                                SavedDoc &d, bool onlyChanged)
{
    int rc;
    {
        BrMutexGuard s(saveLock_);
        rc = storeDocLocked(props, key, doc, d, onlyChanged);
    }
    /* The thread may sleep until its next tick: it tries this one again
     * now. A full queue has runs to wake it anyway. */
    if (rc < 0 && queue_)
        brmsgqueue__put(queue_, MSG_SAVE, 0, 0);
    return rc;
}

int ZeClientTaskQueue::storeDocLocked(VoProperties *props, const char *key, const std::string &doc,
                                      SavedDoc &d, bool onlyChanged)
{
    if (doc.empty())
        return 0;
    std::string form = zeclienttaskstore__restoreForm(doc);
    {
        BrMutexGuard g(lock_);
        if (onlyChanged && d.failure == 0 && form == d.known)
            return 0; /* nothing of ours to write: another process's write stays */
    }
    int rc = zeclienttaskstore__write(props, key, doc);
    BrMutexGuard g(lock_);
    if (rc >= 0) {
        d.known = std::move(form);
        d.unsaved.clear();
        d.failure = 0;
    } else {
        d.unsaved = doc;
        d.failure = rc;
    }
    return rc;
}

void ZeClientTaskQueue::noteStored(SavedDoc &d, const std::string &doc)
{
    std::string form = zeclienttaskstore__restoreForm(doc);
    BrMutexGuard g(lock_);
    d.known = std::move(form);
}

bool ZeClientTaskQueue::savePending()
{
    BrMutexGuard g(lock_);
    return !ending_ && (autoImportsDoc_.failure != 0 || userSourcesDoc_.failure != 0);
}

int ZeClientTaskQueue::retryDoc(const char *key, SavedDoc &d)
{
    BrMutexGuard s(saveLock_);
    std::string text;
    {
        BrMutexGuard g(lock_);
        if (d.failure == 0)
            return 0;
        text = d.unsaved; /* under the save lock: the newest text of the document */
    }
    return storeDocLocked(nullptr, key, text, d, false);
}

void ZeClientTaskQueue::retryPendingSaves()
{
    if (!savePending())
        return;
    if (retryDoc(ZECLIENTTASKSTORE_AUTOIMPORTS, autoImportsDoc_) >= 0 &&
        retryDoc(ZECLIENTTASKSTORE_USERSOURCES, userSourcesDoc_) >= 0)
        brlog("TASKQ", BRLOG_INFO, "The task lists the store had refused are saved now\n");
}

/* The save that failed is tried once more before the queue ends (each try
 * waits for the store at most its bound); what still fails is kept for
 * droppedSaves and not tried again. */
int ZeClientTaskQueue::retryFailedSaves()
{
    struct {
        const char *key;
        SavedDoc *doc;
    } docs[] = {{ZECLIENTTASKSTORE_AUTOIMPORTS, &autoImportsDoc_},
                {ZECLIENTTASKSTORE_USERSOURCES, &userSourcesDoc_}};
    int result = 0;
    for (auto &d : docs) {
        int rc = retryDoc(d.key, *d.doc);
        if (rc >= 0)
            continue;
        brlog("TASKQ", BRLOG_ERROR, "Saving '%s' failed again, dropped: %s (%d)\n", d.key,
              brstrerror(rc), rc);
        BrMutexGuard g(lock_);
        d.doc->unsaved.clear();
        d.doc->failure = 0;
        dropped_.push_back(d.key);
        result = rc;
    }
    return result;
}

std::vector<std::string> ZeClientTaskQueue::droppedSaves()
{
    BrMutexGuard g(lock_);
    return dropped_;
}

int ZeClientTaskQueue::saveUserSources()
{
    std::string doc = zeclienttaskstore__userSourcesText(snapshotSources());
    storeDoc(nullptr, ZECLIENTTASKSTORE_USERSOURCES, doc, userSourcesDoc_, false);
    return 0;
}

/* The "autoimports" document of `tasks` (NULL: the listed auto-import
 * tasks) and the stored entries the last load could not restore. */
std::string ZeClientTaskQueue::autoImportsText(IVoIter *tasks)
{
    std::vector<VoRef<IZeClientTask>> all;
    std::vector<std::string> kept;
    {
        BrMutexGuard g(lock_);
        kept = unrestored_;
    }
    if (tasks) {
        int t = -1;
        void *v = nullptr;
        while (tasks->next(&t, &v) == 0) {
            /* next gave a reference with an object */
            VoRef<IVoObj> o(votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr);
            VoRef<ZeClientTask> task = asTask(o.get());
            if (task)
                all.emplace_back(static_cast<IZeClientTaskMutable *>(task.release()));
            t = -1;
        }
    } else {
        BrMutexGuard g(lock_);
        for (const VoRef<ZeClientTask> &task : autoImports_)
            all.emplace_back(vo__retain(static_cast<IZeClientTaskMutable *>(task.get())));
    }
    return zeclienttaskstore__autoImportsText(all, kept);
}

int ZeClientTaskQueue::saveAutoImports(VoProperties *props, IVoIter *tasks)
{
    storeDoc(props, ZECLIENTTASKSTORE_AUTOIMPORTS, autoImportsText(tasks), autoImportsDoc_, false);
    return 0;
}

int ZeClientTaskQueue::loadUserSources()
{
    VoRef<IVoIter> list;
    if (zeclienttaskstore__readList(nullptr, ZECLIENTTASKSTORE_USERSOURCES, "userSources",
                                    list.out()) < 0)
        return 0;
    int t = -1;
    void *v = nullptr;
    while (list->next(&t, &v) == 0) {
        /* next gave a reference with an object */
        VoRef<IVoObj> o(votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr);
        VoRef<ZeClientTaskReference> r;
        if (o && ZeClientTaskReference__newFromJSON(r.out(), o.get()) == 0 && r)
            addSource(static_cast<IZeClientTaskReferenceMutable *>(r.get()), 0);
        t = -1;
    }
    return 0;
}

/* Keeps the stored text of an element no task was made from. */
static void keepUnrestored(std::vector<std::string> &kept, IVoObj *element, const char *why)
{
    const char *id = element ? VoMap__getString(element, "taskID") : nullptr;
    std::string text;
    if (element && zeclienttaskstore__valueText(element, text) == 0) {
        kept.push_back(std::move(text));
        brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- not restored (%s), kept as stored\n",
              id ? id : "", why);
    } else {
        brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- not restored (%s), unreadable\n",
              id ? id : "", why);
    }
}

int ZeClientTaskQueue::loadAutoImports(VoProperties *props, IVoIter **out)
{
    VoRef<VoListIterator> result;
    if (out && VoListIterator__new(result.out(), nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST,
                                   nullptr) < 0)
        return 0;
    std::vector<std::string> kept;
    VoRef<IVoIter> list;
    int rc = zeclienttaskstore__readList(props, ZECLIENTTASKSTORE_AUTOIMPORTS, "autoImports",
                                         list.out());
    if (rc < 0 && rc != BRERR_NOENT)
        brlog("TASKQ", BRLOG_WARNING, "Stored auto-imports unreadable: %d\n", rc);
    if (rc == 0) {
        BrMutexGuard g(lock_);
        auto make = factory_.newAutoImport;
        g.unlock();
        int t = -1;
        void *v = nullptr;
        while (list->next(&t, &v) == 0) {
            /* next gave a reference with an object */
            VoRef<IVoObj> o(votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr);
            t = -1;
            ZeClientAutoImportEntry e;
            VoRef<IZeClientTaskReference> src;
            VoRef<ZeClientTask> task;
            if (zeclienttaskstore__parseAutoImport(o.get(), &e) != 0) {
                keepUnrestored(kept, o.get(), "incomplete");
                continue;
            }
            const char *refId = VoMap__getString(e.srcRef.get(), "taskRefID");
            if (findSource(src.out(), refId ? refId : "") != 0) {
                VoRef<ZeClientTaskReference> r;
                if (ZeClientTaskReference__newFromJSON(r.out(), e.srcRef.get()) == 0)
                    src.reset(r.release());
            }
            if (!make || !src ||
                make(task.out(), e.id.c_str(), e.cls, e.flags, src.get(), e.dest.get(), this) != 0 ||
                !task || queueTask(task.get(), true) != 0) {
                keepUnrestored(kept, o.get(), make ? "not made" : "no auto-import kind");
                continue;
            }
            if (e.state == 0 || e.state == 1 || e.state == 2 || e.state == 6)
                task->pause(0);
            else if (e.state == 4 || e.state == 5)
                task->pause(1);
            if (result)
                result->append(static_cast<IZeClientTaskMutable *>(task.get()));
        }
    }
    {
        BrMutexGuard g(lock_);
        unrestored_ = std::move(kept);
    }
    if (out)
        *out = result.release();
    return 0;
}
