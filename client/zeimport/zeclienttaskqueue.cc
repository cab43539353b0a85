/* The task queue and its "TQUEUE" thread. Lock order: the queue lock is
 * taken before a task's or a source's lock and never held while calling a
 * task's run, cancel or tick, nor while touching the settings. */
#include "client/zeimport/zeclienttaskqueue.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/zeimport/zeclienttaskstore.h"
#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brutil.h"

enum { MSG_EXIT = 0, MSG_RUN = 1 };

static void releaseAll(std::vector<ZeClientTask *> &v)
{
    for (ZeClientTask *t : v)
        t->dnref();
    v.clear();
}

static ZeClientTask *asTask(IVoObj *obj)
{
    void *ifc = nullptr;
    if (!obj || obj->getifc(VOTYPE_IID_IZECLIENTTASK, &ifc) != 0)
        return nullptr;
    /* Every IZeClientTask of this program is a ZeClientTask. */
    return static_cast<ZeClientTask *>(static_cast<IZeClientTaskMutable *>(ifc));
}

static IZeClientTaskReference *asReference(IVoObj *obj, int *rc)
{
    void *ifc = nullptr;
    *rc = obj ? obj->getifc(VOTYPE_IID_IZECLIENTTASKREFERENCE, &ifc) : BRERR_INVAL;
    return *rc == 0 ? static_cast<IZeClientTaskReference *>(ifc) : nullptr;
}

static int newId(char *buf, int size)
{
    return brutil__newGUID(nullptr, buf, size, 1);
}

/* ---- construction ------------------------------------------------------- */

int ZeClientTaskQueue__new(IZeClientTaskQueue **out, int flags)
{
    *out = ZeClientTaskQueue__create(flags);
    return 0;
}

ZeClientTaskQueue *ZeClientTaskQueue__create(int flags)
{
    ZeClientTaskQueue *q = new (std::nothrow) ZeClientTaskQueue(flags);
    if (!q)
        return nullptr;
    if (brmutex__new(&q->lock_, "zeclienttask:1312") != 0 ||
        brmsgqueue__new(&q->queue_, ZECLIENTTASKQUEUE_CAPACITY) != 0) {
        q->dnref();
        return nullptr;
    }
    VoProperties__getGlobalString("ui.user-id", q->userId_, sizeof q->userId_);
    if (brthread__create(&q->thread_, ZeClientTaskQueue::threadMain, q, "TQUEUE") != 0) {
        q->thread_ = nullptr;
        q->dnref();
        return nullptr;
    }
    return q;
}

ZeClientTaskQueue::~ZeClientTaskQueue()
{
    if (lock_)
        shutdown();
    for (IZeClientTaskReference *s : sources_)
        s->dnref();
    releaseAll(imports_);
    releaseAll(autoImports_);
    releaseAll(exports_);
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
    brmutex__lock(lock_);
    factory_ = f;
    brmutex__unlock(lock_);
}

int ZeClientTaskQueue::shutdown()
{
    setUser(nullptr);
    if (!queue_)
        return 0;
    if (thread_) {
        brlog("TASKQ", BRLOG_INFO, "*** Shutting down now!\n");
        brmsgqueue__put(queue_, MSG_EXIT, 0, 1);
        brthread__free(thread_);
        thread_ = nullptr;
    }
    /* Runs posted after the exit message never ran: drop their references. */
    intptr_t type = 0, arg = 0;
    while (brmsgqueue__get(queue_, &type, &arg, 0) == 0)
        if (type == MSG_RUN && arg)
            reinterpret_cast<ZeClientTask *>(arg)->dnref();
    brmsgqueue__free(queue_);
    queue_ = nullptr;
    return 0;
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
            int rc = brmsgqueue__get(queue_, &type, &arg, (int)std::min<int64_t>(budget, ZECLIENTTASKQUEUE_TICK_MS));
            if (rc == 0 && type == MSG_EXIT) {
                brlog("TASKQ", BRLOG_INFO, "Thread Exiting\n");
                return;
            }
            if (rc == 0 && type == MSG_RUN && arg) {
                ZeClientTask *task = reinterpret_cast<ZeClientTask *>(arg);
                brmutex__lock(lock_);
                char *token = valtoken_ ? strdup(valtoken_) : nullptr;
                brmutex__unlock(lock_);
                task->run(token);
                if (token) {
                    memset(token, 0, strlen(token));
                    free(token);
                }
                task->dnref();
            }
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

std::vector<ZeClientTask *> ZeClientTaskQueue::snapshotTasks()
{
    std::vector<ZeClientTask *> all;
    brmutex__lock(lock_);
    try {
        for (auto *list : {&imports_, &autoImports_, &exports_})
            for (ZeClientTask *t : *list) {
                all.push_back(t);
                t->upref();
            }
    } catch (...) {
    }
    brmutex__unlock(lock_);
    return all;
}

std::vector<IZeClientTaskReference *> ZeClientTaskQueue::snapshotSources()
{
    std::vector<IZeClientTaskReference *> all;
    brmutex__lock(lock_);
    try {
        for (IZeClientTaskReference *s : sources_) {
            all.push_back(s);
            s->upref();
        }
    } catch (...) {
    }
    brmutex__unlock(lock_);
    return all;
}

void ZeClientTaskQueue::tickAll()
{
    std::vector<ZeClientTask *> all = snapshotTasks();
    for (ZeClientTask *t : all)
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
    releaseAll(all);
}

/* ---- posting ------------------------------------------------------------ */

std::vector<ZeClientTask *> *ZeClientTaskQueue::listFor(int type)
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
    std::vector<ZeClientTask *> *l = nullptr;
    if (list) {
        brmutex__lock(lock_);
        l = listFor(task->getTaskType());
        try {
            if (l)
                l->push_back(task);
        } catch (...) {
            l = nullptr;
        }
        brmutex__unlock(lock_);
        if (!l)
            return BRERR_NOMEM;
        task->upref();
    }
    task->upref();
    int rc = brmsgqueue__put(queue_, MSG_RUN, reinterpret_cast<intptr_t>(task), wait ? 1 : 0);
    if (rc < 0) {
        brlog("TASKQ", BRLOG_WARNING, "    Task[%s] -- No root in queue for task...\n", task->getTaskID());
        task->dnref();
        if (l) {
            bool listed = false;
            brmutex__lock(lock_);
            auto it = std::find(l->begin(), l->end(), task);
            if (it != l->end()) {
                l->erase(it);
                listed = true;
            }
            brmutex__unlock(lock_);
            if (listed)
                task->dnref();
        }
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
    saveAutoImports(nullptr, nullptr);
    saveUserSources();
}

int ZeClientTaskQueue::setUser(const char *valtoken)
{
    brmutex__lock(lock_);
    bool held = valtoken_ != nullptr;
    bool same = held && valtoken && strcmp(valtoken_, valtoken) == 0;
    brmutex__unlock(lock_);
    if (same)
        return 0;
    if (held) {
        saveBoth();
        cancelAllTasks();
        dropPersistentSources();
        brmutex__lock(lock_);
        memset(valtoken_, 0, strlen(valtoken_));
        free(valtoken_);
        valtoken_ = nullptr;
        brmutex__unlock(lock_);
    }
    if (!valtoken)
        return 0;
    char *copy = strdup(valtoken);
    if (!copy)
        return 0;
    brmutex__lock(lock_);
    valtoken_ = copy;
    brmutex__unlock(lock_);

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
    return 0;
}

void ZeClientTaskQueue::cancelAllTasks()
{
    std::vector<ZeClientTask *> all;
    brmutex__lock(lock_);
    for (auto *list : {&imports_, &autoImports_, &exports_}) {
        all.insert(all.end(), list->begin(), list->end());
        list->clear();
    }
    brmutex__unlock(lock_);
    if (!all.empty())
        brlog("TASKQ", BRLOG_INFO, "*** Canceling and removing all tasks!\n");
    for (ZeClientTask *t : all) {
        t->cancel();
        t->tick(ZECLIENTTASK_TICK_REMOVED);
    }
    releaseAll(all);
}

void ZeClientTaskQueue::dropPersistentSources()
{
    std::vector<IZeClientTaskReference *> dropped;
    brmutex__lock(lock_);
    for (auto it = sources_.begin(); it != sources_.end();) {
        void *ifc = nullptr;
        bool persist = false;
        if ((*it)->getifc(VOTYPE_IID_ZECLIENTTASKREFERENCE, &ifc) == 0) {
            auto *r = static_cast<ZeClientTaskReference *>(static_cast<IZeClientTaskReferenceMutable *>(ifc));
            persist = r->persist() != 0;
            r->dnref();
        }
        if (persist) {
            dropped.push_back(*it);
            it = sources_.erase(it);
        } else {
            ++it;
        }
    }
    brmutex__unlock(lock_);
    for (IZeClientTaskReference *r : dropped)
        r->dnref();
}

/* ---- lookups ------------------------------------------------------------ */

int ZeClientTaskQueue::findTask(IZeClientTask **out, const char *id)
{
    if (!id)
        return BRERR_NOENT;
    int rc = BRERR_NOENT;
    brmutex__lock(lock_);
    for (auto *list : {&imports_, &exports_, &autoImports_}) {
        for (ZeClientTask *t : *list) {
            if (strcmp(t->getTaskID(), id) == 0) {
                if (out) {
                    t->upref();
                    *out = t;
                }
                rc = 0;
                break;
            }
        }
        if (rc == 0)
            break;
    }
    brmutex__unlock(lock_);
    return rc;
}

int ZeClientTaskQueue::getTasks(int type, IVoIter **out)
{
    VoListIterator *it = nullptr;
    int rc = VoListIterator__new(&it, nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, nullptr);
    if (rc < 0)
        return rc;
    brmutex__lock(lock_);
    std::vector<ZeClientTask *> *list = listFor(type);
    if (!list)
        rc = BRERR_NOENT;
    for (size_t i = 0; rc == 0 && i < list->size(); i++)
        rc = it->append(static_cast<IZeClientTaskMutable *>((*list)[i]));
    brmutex__unlock(lock_);
    if (rc < 0) {
        it->dnref();
        return rc;
    }
    *out = it;
    return 0;
}

int ZeClientTaskQueue::discardTask(IZeClientTask *itask, int flags)
{
    ZeClientTask *task = asTask(itask);
    if (!task)
        return BRERR_NOENT;
    if (flags & ZECLIENTTASKQUEUE_DISCARD_CANCEL)
        task->cancel();
    task->tick((flags & ZECLIENTTASKQUEUE_DISCARD_DELETE) ? ZECLIENTTASK_TICK_REMOVED_DELETE
                                                          : ZECLIENTTASK_TICK_REMOVED);
    int rc = BRERR_NOENT;
    brmutex__lock(lock_);
    std::vector<ZeClientTask *> *list = listFor(task->getTaskType());
    if (list) {
        auto it = std::find(list->begin(), list->end(), task);
        if (it != list->end()) {
            list->erase(it);
            rc = 0;
        }
    }
    brmutex__unlock(lock_);
    if (rc == 0) {
        if (!(flags & ZECLIENTTASKQUEUE_DISCARD_NOSAVE))
            saveBoth();
        task->dnref(); /* the list's reference */
    }
    task->dnref();
    return rc;
}

int ZeClientTaskQueue::getSources(IVoIter **out)
{
    VoListIterator *it = nullptr;
    int rc = VoListIterator__new(&it, nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, "sources");
    if (rc < 0)
        return rc;
    brmutex__lock(lock_);
    for (size_t i = 0; rc == 0 && i < sources_.size(); i++)
        rc = it->append(sources_[i]);
    brmutex__unlock(lock_);
    if (rc < 0) {
        it->dnref();
        return rc;
    }
    *out = it;
    return 0;
}

int ZeClientTaskQueue::findSource(IZeClientTaskReference **out, const char *id)
{
    if (!id)
        return BRERR_NOENT;
    int rc = BRERR_NOENT;
    brmutex__lock(lock_);
    for (IZeClientTaskReference *s : sources_) {
        if (strcmp(s->getTaskRefID(), id) == 0) {
            if (out) {
                s->upref();
                *out = s;
            }
            rc = 0;
            break;
        }
    }
    brmutex__unlock(lock_);
    return rc;
}

int ZeClientTaskQueue::addSource(IVoObj *source, int flags)
{
    int rc = 0;
    IZeClientTaskReference *ref = asReference(source, &rc);
    if (!ref)
        return rc;
    brmutex__lock(lock_);
    try {
        sources_.push_back(ref); /* takes the reference from getifc */
    } catch (...) {
        rc = BRERR_NOMEM;
    }
    brmutex__unlock(lock_);
    if (rc < 0) {
        ref->dnref();
        return rc;
    }
    if ((flags & ZECLIENTTASKQUEUE_ADD_SAVE) && !(flags_ & ZECLIENTTASKQUEUE_NOSAVE))
        saveUserSources();
    return 0;
}

int ZeClientTaskQueue::removeSource(IZeClientTaskReference *source)
{
    if (!source)
        return BRERR_NOENT;
    IZeClientTaskReference *found = nullptr;
    brmutex__lock(lock_);
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (strcmp((*it)->getTaskRefID(), source->getTaskRefID()) == 0) {
            found = *it;
            sources_.erase(it);
            break;
        }
    }
    brmutex__unlock(lock_);
    if (!found)
        return BRERR_NOENT;
    found->dnref();
    return 0;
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

int ZeClientTaskQueue::createImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest,
                                        int cls, int flags)
{
    int rc = 0;
    IZeClientTaskReference *ref = asReference(source, &rc);
    if (!ref)
        return 0;
    char id[40];
    ZeClientTask *task = nullptr;
    brmutex__lock(lock_);
    auto make = factory_.newImport;
    brmutex__unlock(lock_);
    rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(&task, id, cls, flags, ref, dest) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueTask(task, true);
    if (rc >= 0 && task && out) {
        task->upref();
        *out = task;
    }
    vo__release(task);
    ref->dnref();
    return rc < 0 ? rc : 0;
}

int ZeClientTaskQueue::createExportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest)
{
    int rc = 0;
    IZeClientTaskReference *ref = asReference(source, &rc);
    if (!ref)
        return rc;
    char id[40];
    ZeClientTask *task = nullptr;
    brmutex__lock(lock_);
    auto make = factory_.newExport;
    brmutex__unlock(lock_);
    rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(&task, id, ref, dest) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueTask(task, true);
    if (rc >= 0 && task && out) {
        task->upref();
        *out = task;
    }
    vo__release(task);
    ref->dnref();
    return rc < 0 ? rc : 0;
}

int ZeClientTaskQueue::createAutoImportTask(IZeClientTask **out, IVoObj *source, IVoURI *dest,
                                            int cls, int flags)
{
    int rc = 0;
    IZeClientTaskReference *ref = asReference(source, &rc);
    if (!ref)
        return rc;
    char id[40];
    ZeClientTask *task = nullptr;
    brmutex__lock(lock_);
    auto make = factory_.newAutoImport;
    brmutex__unlock(lock_);
    rc = newId(id, sizeof id);
    if (rc >= 0)
        rc = make ? make(&task, id, cls, flags, ref, dest, this) : BRERR_NOTIMPL;
    if (rc >= 0 && task)
        rc = queueTask(task, true);
    if (rc >= 0 && task) {
        saveBoth();
        if (out) {
            task->upref();
            *out = task;
        }
    }
    vo__release(task);
    ref->dnref();
    return rc < 0 ? rc : 0;
}

/* ---- persistence -------------------------------------------------------- */

int ZeClientTaskQueue::saveUserSources()
{
    std::vector<IZeClientTaskReference *> all = snapshotSources();
    std::string doc;
    try {
        doc = zeclienttaskstore__userSourcesText(all);
    } catch (...) {
        doc.clear();
    }
    for (IZeClientTaskReference *r : all)
        r->dnref();
    if (!doc.empty())
        zeclienttaskstore__write(nullptr, ZECLIENTTASKSTORE_USERSOURCES, doc);
    return 0;
}

int ZeClientTaskQueue::saveAutoImports(VoProperties *props, IVoIter *tasks)
{
    std::vector<IZeClientTask *> all;
    if (tasks) {
        int t = -1;
        void *v = nullptr;
        while (tasks->next(&t, &v) == 0) {
            IVoObj *o = votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr;
            ZeClientTask *task = asTask(o);
            if (task)
                all.push_back(task);
            vo__release(o);
            t = -1;
        }
    } else {
        brmutex__lock(lock_);
        for (ZeClientTask *task : autoImports_) {
            task->upref();
            all.push_back(task);
        }
        brmutex__unlock(lock_);
    }
    std::string doc;
    try {
        doc = zeclienttaskstore__autoImportsText(all);
    } catch (...) {
        doc.clear();
    }
    for (IZeClientTask *t : all)
        t->dnref();
    if (!doc.empty())
        zeclienttaskstore__write(props, ZECLIENTTASKSTORE_AUTOIMPORTS, doc);
    return 0;
}

int ZeClientTaskQueue::loadUserSources()
{
    IVoIter *list = nullptr;
    if (zeclienttaskstore__readList(nullptr, ZECLIENTTASKSTORE_USERSOURCES, "userSources", &list) < 0)
        return 0;
    int t = -1;
    void *v = nullptr;
    while (list->next(&t, &v) == 0) {
        IVoObj *o = votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr;
        ZeClientTaskReference *r = nullptr;
        if (o && ZeClientTaskReference__newFromJSON(&r, o) == 0 && r) {
            addSource(static_cast<IZeClientTaskReferenceMutable *>(r), 0);
            r->dnref();
        }
        vo__release(o);
        t = -1;
    }
    list->dnref();
    return 0;
}

int ZeClientTaskQueue::loadAutoImports(VoProperties *props, IVoIter **out)
{
    VoListIterator *result = nullptr;
    if (out && VoListIterator__new(&result, nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, nullptr) < 0)
        return 0;
    IVoIter *list = nullptr;
    if (zeclienttaskstore__readList(props, ZECLIENTTASKSTORE_AUTOIMPORTS, "autoImports", &list) == 0) {
        brmutex__lock(lock_);
        auto make = factory_.newAutoImport;
        brmutex__unlock(lock_);
        int t = -1;
        void *v = nullptr;
        while (make && list->next(&t, &v) == 0) {
            IVoObj *o = votype__isObject((votype)t) ? static_cast<IVoObj *>(v) : nullptr;
            ZeClientAutoImportEntry e;
            IZeClientTaskReference *src = nullptr;
            ZeClientTask *task = nullptr;
            if (zeclienttaskstore__parseAutoImport(o, &e) == 0) {
                const char *refId = VoMap__getString(e.srcRef, "taskRefID");
                if (findSource(&src, refId ? refId : "") != 0) {
                    ZeClientTaskReference *r = nullptr;
                    if (ZeClientTaskReference__newFromJSON(&r, e.srcRef) == 0)
                        src = r;
                }
            }
            if (src && make(&task, e.id.c_str(), e.cls, e.flags, src, e.dest, this) == 0 && task &&
                queueTask(task, true) == 0) {
                if (e.state == 0 || e.state == 1 || e.state == 2 || e.state == 6)
                    task->pause(0);
                else if (e.state == 4 || e.state == 5)
                    task->pause(1);
                if (result)
                    result->append(static_cast<IZeClientTaskMutable *>(task));
            }
            vo__release(task);
            vo__release(src);
            vo__release(o);
            t = -1;
        }
        list->dnref();
    }
    if (out)
        *out = result;
    return 0;
}
