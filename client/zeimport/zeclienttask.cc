/* Task model: progress snapshots, error records, task sources and the task
 * base class. Lock order: a task's lock is a leaf; it is never held while
 * another object's lock is taken, except a source's own lock (leaf too). */
#include "client/zeimport/zeclienttask.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brutil.h"
#include "core/voproperties.h"

static const char *nameOf(const char *const *names, int count, int v)
{
    return (v >= 0 && v < count && names[v]) ? names[v] : "unknown";
}

const char *zeclienttask__typeName(int type)
{
    static const char *const n[] = {nullptr, "import", "export", "autoimport"};
    return nameOf(n, 4, type);
}

const char *zeclienttask__stateName(int state)
{
    static const char *const n[] = {"pending", "preparing", "running", nullptr,
                                    "canceling", "canceled", "finished"};
    return nameOf(n, 7, state);
}

const char *zeclienttask__className(int cls)
{
    static const char *const n[] = {"user", "music", "photo", "movie"};
    return nameOf(n, 4, cls);
}

const char *zeclienttask__progressStateName(int state)
{
    static const char *const n[] = {"parsing", "sending_original", "transcoding",
                                    "sending_transcode"};
    return nameOf(n, 4, state);
}

int zeclienttask__narrowFlags(int flags, const char *classText)
{
    const int media = ZECLIENTTASK_FLAG_AUDIO | ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO;
    if ((flags & media) != media || !classText)
        return flags;
    int keep = media;
    if (strcmp(classText, "music") == 0)
        keep = ZECLIENTTASK_FLAG_AUDIO;
    else if (strcmp(classText, "photo") == 0)
        keep = ZECLIENTTASK_FLAG_IMAGE | ZECLIENTTASK_FLAG_VIDEO;
    else if (strcmp(classText, "movie") == 0)
        keep = ZECLIENTTASK_FLAG_VIDEO;
    return (flags & ~media) | keep;
}

int zeclienttask__isOnMountedDrive(IVoObj *uri)
{
    void *ifc = nullptr;
    if (!uri || uri->getifc(VOTYPE_IID_IVOURL, &ifc) != 0)
        return 0;
    IVoURL *url = static_cast<IVoURL *>(ifc);
    int on = VoURL__isOnServiceDrive(url);
    url->dnref();
    return on;
}

char *zeclienttask__uriText(IVoObj *uri)
{
    void *ifc = nullptr;
    if (!uri || uri->getifc(VOTYPE_IID_IVOURI, &ifc) != 0)
        return nullptr;
    IVoURI *u = static_cast<IVoURI *>(ifc);
    IVoStr *s = nullptr;
    char *text = nullptr;
    if (u->toString(&s) == 0 && s) {
        if (s->text())
            text = strdup(s->text());
        s->dnref();
    }
    u->dnref();
    return text;
}

/* snprintf's convention: the full length, whatever fits. */
static int putString(char *buf, int size, const char *text)
{
    if (!text)
        return -3;
    int n = (int)strlen(text);
    if (buf && size > 0) {
        int c = n < size ? n : size - 1;
        memcpy(buf, text, c);
        buf[c] = 0;
    }
    return n;
}

static int putNumber(char *buf, int size, long long v)
{
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%lld", v);
    return putString(buf, size, tmp);
}

static int putURI(char *buf, int size, IVoObj *uri)
{
    char *t = zeclienttask__uriText(uri);
    int rc = putString(buf, size, t);
    free(t);
    return rc;
}

static void copyId(char *dst, const char *src)
{
    snprintf(dst, ZECLIENTTASK_ID_MAX, "%s", src ? src : "");
}

/* A new iterator named `name` over the texts of `uris` (new string objects). */
static int textIterator(IVoIter **out, const std::vector<IVoURI *> &uris, const char *name)
{
    VoListIterator *it = nullptr;
    int rc = VoListIterator__new(&it, nullptr, VOTYPE_IID_IVOSTR, VOLIST_OWNLIST, name);
    for (size_t i = 0; rc == 0 && i < uris.size(); i++) {
        IVoStr *s = nullptr;
        rc = uris[i]->toString(&s);
        if (rc == 0 && s) {
            rc = it->append(s);
            s->dnref();
        }
    }
    if (rc < 0) {
        vo__release(it);
        return rc;
    }
    *out = it;
    return 0;
}

/* ---- progress ----------------------------------------------------------- */

int ZeClientTaskProgress::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

static IVoURI *refURI(IVoURI *u)
{
    if (u)
        u->upref();
    return u;
}

IVoURI *ZeClientTaskProgress::getCurrentFile() { return refURI(file_); }
IVoURI *ZeClientTaskProgress::getCurrentSource() { return refURI(source_); }

void ZeClientTaskProgress::setCurrentFile(IVoURI *uri)
{
    refURI(uri);
    vo__release(file_);
    file_ = uri;
    fileProgress_ = 0;
}

void ZeClientTaskProgress::setCurrentSource(IVoURI *uri)
{
    refURI(uri);
    vo__release(source_);
    source_ = uri;
    fileProgress_ = 0;
}

ZeClientTaskProgress *ZeClientTaskProgress::copy()
{
    ZeClientTaskProgress *p = new (std::nothrow) ZeClientTaskProgress();
    if (!p)
        return nullptr;
    p->file_ = refURI(file_);
    p->source_ = refURI(source_);
    p->state_ = state_;
    p->fileProgress_ = fileProgress_;
    p->overall_ = overall_;
    p->timestamp_ = timestamp_;
    return p;
}

ZeClientTaskProgress::~ZeClientTaskProgress()
{
    vo__release(file_);
    vo__release(source_);
}

/* ---- error record ------------------------------------------------------- */

ZeClientTaskError::ZeClientTaskError(IVoURI *uri, int mask) : uri_(refURI(uri)), mask_(mask) {}

ZeClientTaskError::~ZeClientTaskError() { vo__release(uri_); }

int ZeClientTaskError::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeClientTaskError::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IZeClientTaskError>,
                      VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
}

IVoURI *ZeClientTaskError::getURI() { return refURI(uri_); }

const VoRPCProperty *ZeClientTaskError::getProperties(IVoRPCPath *)
{
    static const VoRPCProperty props[] = {
        {"uri", (int)VOTYPE_CSTR}, {"errormask", (int)VOTYPE_CSTR}, {nullptr, 0}};
    return props;
}

int ZeClientTaskError::getPropertyValue(int, int *, void **) { return BRERR_INVAL; }

int ZeClientTaskError::getPropertyString(int index, char *buf, int bufSize)
{
    if (index == 0)
        return putURI(buf, bufSize, uri_);
    if (index == 1)
        return putNumber(buf, bufSize, mask_);
    return BRERR_NOENT;
}

/* ---- source ------------------------------------------------------------- */

ZeClientTaskReference::ZeClientTaskReference(const char *id, IVoStr *cls, IVoStr *name,
                                             int persist)
    : persist_(persist)
{
    copyId(id_, id);
    if ((class_ = cls))
        cls->upref();
    if ((name_ = name))
        name->upref();
    brmutex__new(&lock_, "zeclienttask:reference");
}

ZeClientTaskReference::~ZeClientTaskReference()
{
    for (IVoURI *u : uris_)
        u->dnref();
    vo__release(class_);
    vo__release(name_);
    if (lock_)
        brmutex__free(lock_);
}

int ZeClientTaskReference__new(ZeClientTaskReference **out, const char *id, const char *cls,
                               const char *name, int persist)
{
    VoStrHeap *c = nullptr, *n = nullptr;
    int rc = 0;
    if (cls)
        rc = VoStrHeap__new(&c, cls);
    if (rc == 0 && name)
        rc = VoStrHeap__new(&n, name);
    ZeClientTaskReference *r = nullptr;
    if (rc == 0) {
        r = new (std::nothrow) ZeClientTaskReference(id, c, n, persist);
        if (!r || !r->valid()) {
            vo__release(r);
            rc = BRERR_NOMEM;
        }
    }
    vo__release(c);
    vo__release(n);
    *out = r;
    return rc;
}

int ZeClientTaskReference::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeClientTaskReference::getifc(unsigned iid, void **out)
{
    /* The class id answers the mutable interface, which callers downcast. */
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASKREFERENCE, IZeClientTaskReference>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_ZECLIENTTASKREFERENCE, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
}

IVoStr *ZeClientTaskReference::getTaskRefClass()
{
    if (class_)
        class_->upref();
    return class_;
}

IVoStr *ZeClientTaskReference::getTaskRefName()
{
    if (name_)
        name_->upref();
    return name_;
}

int ZeClientTaskReference::getURICount()
{
    brmutex__lock(lock_);
    int n = (int)uris_.size();
    brmutex__unlock(lock_);
    return n;
}

IVoURI *ZeClientTaskReference::getSingleURI()
{
    brmutex__lock(lock_);
    IVoURI *u = uris_.size() == 1 ? refURI(uris_[0]) : nullptr;
    brmutex__unlock(lock_);
    return u;
}

int ZeClientTaskReference::getURIs(IVoIter **out)
{
    VoListIterator *it = nullptr;
    int rc = VoListIterator__new(&it, nullptr, VOTYPE_IID_IVOURI, VOLIST_OWNLIST, nullptr);
    brmutex__lock(lock_);
    for (size_t i = 0; rc == 0 && i < uris_.size(); i++)
        rc = it->append(uris_[i]);
    brmutex__unlock(lock_);
    if (rc < 0) {
        vo__release(it);
        return rc;
    }
    *out = it;
    return 0;
}

int ZeClientTaskReference::uriTexts(IVoIter **out, const char *name)
{
    brmutex__lock(lock_);
    std::vector<IVoURI *> copy;
    try {
        copy = uris_;
    } catch (...) {
        brmutex__unlock(lock_);
        return BRERR_NOMEM;
    }
    for (IVoURI *u : copy)
        u->upref();
    brmutex__unlock(lock_);
    int rc = textIterator(out, copy, name);
    for (IVoURI *u : copy)
        u->dnref();
    return rc;
}

int ZeClientTaskReference::addURI(IVoObj *uri)
{
    void *ifc = nullptr;
    if (!uri || uri->getifc(VOTYPE_IID_IVOURI, &ifc) != 0)
        return BRERR_INVAL;
    IVoURI *u = static_cast<IVoURI *>(ifc);
    if (zeclienttask__isOnMountedDrive(u)) {
        brlog("TASKR", BRLOG_WARNING, "Not allowing autoimporting Quillbox Drive path\n");
        u->dnref();
        return BRERR_INVAL;
    }
    int rc = 0;
    brmutex__lock(lock_);
    try {
        uris_.push_back(u); /* the list takes the reference from getifc */
    } catch (...) {
        rc = BRERR_NOMEM;
    }
    brmutex__unlock(lock_);
    if (rc < 0)
        u->dnref();
    return rc;
}

const VoRPCProperty *ZeClientTaskReference::getProperties(IVoRPCPath *)
{
    static const VoRPCProperty props[] = {{"sourceid", (int)VOTYPE_CSTR},
                                          {"sourceclass", (int)VOTYPE_CSTR},
                                          {"name", (int)VOTYPE_CSTR},
                                          {"uris", (int)VOTYPE_IID_IVOITER},
                                          {nullptr, 0}};
    return props;
}

int ZeClientTaskReference::getPropertyValue(int index, int *votype, void **value)
{
    if (index != 3)
        return BRERR_INVAL;
    IVoIter *it = nullptr;
    int rc = uriTexts(&it, "uris");
    if (rc < 0)
        return rc;
    *votype = (int)VOTYPE_IID_IVOITER;
    *value = it;
    return 0;
}

int ZeClientTaskReference::getPropertyString(int index, char *buf, int bufSize)
{
    switch (index) {
    case 0:
        return putString(buf, bufSize, id_);
    case 1:
        return putString(buf, bufSize, class_ ? class_->text() : nullptr);
    case 2:
        return putString(buf, bufSize, name_ ? name_->text() : nullptr);
    default:
        return BRERR_NOENT;
    }
}

/* ---- task base ---------------------------------------------------------- */

ZeClientTask::ZeClientTask(const char *id, int type, int cls, int flags,
                           IZeClientTaskReference *source, IVoURI *dest)
    : type_(type), class_(cls), flags_(flags), source_(source), dest_(refURI(dest))
{
    copyId(id_, id);
    if (source_)
        source_->upref();
    brmutex__new(&lock_, "zeclienttask:269");
    progress_ = new (std::nothrow) ZeClientTaskProgress();
    char text[64];
    if (VoProperties__getGlobalString("errorlimit", text, sizeof text) >= 0) {
        char *end = nullptr;
        long v = strtol(text, &end, 0);
        if (end != text)
            errorLimit_ = (int)v;
    }
}

ZeClientTask::~ZeClientTask()
{
    vo__release(source_);
    vo__release(dest_);
    vo__release(progress_);
    for (ZeClientTaskError *e : errors_)
        e->dnref();
    if (lock_)
        brmutex__free(lock_);
}

int ZeClientTask::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeClientTask::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IZeClientTaskMutable>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASK, IZeClientTask>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASKMUTABLE, IZeClientTaskMutable>,
                      VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
}

int ZeClientTask::getErrors(IVoIter **out)
{
    VoListIterator *it = nullptr;
    int rc = VoListIterator__new(&it, nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, "errors");
    brmutex__lock(lock_);
    for (size_t i = 0; rc == 0 && i < errors_.size(); i++)
        rc = it->append(static_cast<IZeClientTaskError *>(errors_[i]));
    brmutex__unlock(lock_);
    if (rc < 0) {
        vo__release(it);
        return rc;
    }
    *out = it;
    return 0;
}

int ZeClientTask::getTaskSource(IZeClientTaskReference **out)
{
    brmutex__lock(lock_);
    IZeClientTaskReference *s = source_;
    if (s && out)
        s->upref();
    brmutex__unlock(lock_);
    if (!s)
        return BRERR_NOENT;
    if (out)
        *out = s;
    return 0;
}

int ZeClientTask::getTaskDestination(IVoURI **out)
{
    brmutex__lock(lock_);
    IVoURI *d = dest_;
    if (d && out)
        d->upref();
    brmutex__unlock(lock_);
    if (!d)
        return BRERR_NOENT;
    if (out)
        *out = d;
    return 0;
}

int ZeClientTask::getTaskProgress(IZeClientTaskProgress **out)
{
    brmutex__lock(lock_);
    ZeClientTaskProgress *p = progress_ ? progress_->copy() : nullptr;
    bool had = progress_ != nullptr;
    brmutex__unlock(lock_);
    if (!had)
        return BRERR_NOENT;
    if (!p)
        return BRERR_NOMEM;
    *out = p;
    return 0;
}

int ZeClientTask::pause(int paused)
{
    return paused ? cancel() : BRERR_UNSUPPORTED;
}

int ZeClientTask::setTaskDestination(IVoURI *dest)
{
    if (!dest) {
        brlog__verifyFailed(__FILE__, __LINE__, "dest!=((brptrint_t)0)");
        return BRERR_INVAL;
    }
    IVoURI *cur = nullptr;
    getTaskDestination(&cur);
    BRVERIFY(cur != nullptr);
    int rc = BRERR_UNSUPPORTED;
    if (cur == dest) {
        rc = BRERR_HANDLED;
    } else if (cur) {
        char *a = zeclienttask__uriText(cur);
        char *b = zeclienttask__uriText(dest);
        if (a && b && strcmp(a, b) == 0)
            rc = BRERR_HANDLED;
        free(a);
        free(b);
    }
    vo__release(cur);
    return rc;
}

/* A compare-and-swap loop, so that a cancel racing the run's own state
 * changes never loses either. */
int ZeClientTask::cancel()
{
    for (;;) {
        int s = load(state_);
        int next;
        switch (s) {
        case ZECLIENTTASK_PENDING:
        case ZECLIENTTASK_FINISHED:
            next = ZECLIENTTASK_CANCELED;
            break;
        case ZECLIENTTASK_PREPARING:
        case ZECLIENTTASK_RUNNING:
            next = ZECLIENTTASK_CANCELING;
            break;
        case ZECLIENTTASK_CANCELING:
        case ZECLIENTTASK_CANCELED:
            return 0;
        default:
            return BRERR_BADSTATE;
        }
        store(cancelRequested_, 1);
        if (__atomic_compare_exchange_n(&state_, &s, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 0;
    }
}

int ZeClientTask::addError(int mask, IVoURI *uri)
{
    __atomic_or_fetch(&errorMask_, mask, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&errorCount_, 1, __ATOMIC_ACQ_REL);
    unsigned run = __atomic_add_fetch(&consecutive_, 1u, __ATOMIC_ACQ_REL);
    if (uri) {
        brmutex__lock(lock_);
        if ((int)errors_.size() < errorLimit_) {
            ZeClientTaskError *e = new (std::nothrow) ZeClientTaskError(uri, mask);
            if (e) {
                try {
                    errors_.push_back(e);
                } catch (...) {
                    e->dnref();
                }
            }
        }
        brmutex__unlock(lock_);
    }
    if (run >= ZECLIENTTASK_MAX_CONSECUTIVE) {
        brlog("TASK", BRLOG_WARNING, "    Task[%s] -- Too Many Consecutive Errors: %d\n", id_, (int)run);
        return BRERR_BADSTATE;
    }
    return 0;
}

const VoRPCProperty *ZeClientTask::getProperties(IVoRPCPath *)
{
    static const VoRPCProperty props[] = {{"taskid", (int)VOTYPE_CSTR},
                                          {"finished", (int)VOTYPE_CSTR},
                                          {"running", (int)VOTYPE_CSTR},
                                          {"cancelled", (int)VOTYPE_CSTR},
                                          {"totfiles", (int)VOTYPE_CSTR},
                                          {"currfileidx", (int)VOTYPE_CSTR},
                                          {"currentfile", (int)VOTYPE_CSTR},
                                          {"errors", (int)VOTYPE_CSTR},
                                          {"errormask", (int)VOTYPE_CSTR},
                                          {"skipped", (int)VOTYPE_CSTR},
                                          {"sourceid", (int)VOTYPE_CSTR},
                                          {"type", (int)VOTYPE_CSTR},
                                          {"state", (int)VOTYPE_CSTR},
                                          {"taskclass", (int)VOTYPE_CSTR},
                                          {"flags", (int)VOTYPE_CSTR},
                                          {"currentfileprogress", (int)VOTYPE_CSTR},
                                          {"progressstate", (int)VOTYPE_CSTR},
                                          {"srcuris", (int)VOTYPE_IID_IVOITER},
                                          {"desturi", (int)VOTYPE_CSTR},
                                          {"timestamp", (int)VOTYPE_CSTR},
                                          {nullptr, 0}};
    return props;
}

int ZeClientTask::getPropertyValue(int index, int *votype, void **value)
{
    if (index != 17)
        return BRERR_INVAL;
    IZeClientTaskReference *src = nullptr;
    if (getTaskSource(&src) != 0)
        return BRERR_NOENT;
    void *ifc = nullptr;
    int rc = src->getifc(VOTYPE_IID_ZECLIENTTASKREFERENCE, &ifc);
    IVoIter *it = nullptr;
    if (rc == 0) {
        rc = static_cast<ZeClientTaskReference *>(static_cast<IZeClientTaskReferenceMutable *>(ifc))
                 ->uriTexts(&it, "srcuris");
        static_cast<IVoObj *>(static_cast<IZeClientTaskReferenceMutable *>(ifc))->dnref();
    } else {
        /* A foreign source: its URIs through the interface. */
        IVoIter *uris = nullptr;
        rc = src->getURIs(&uris);
        std::vector<IVoURI *> list;
        int t = -1;
        void *v = nullptr;
        while (rc == 0 && uris->next(&t, &v) == 0) {
            try {
                list.push_back(static_cast<IVoURI *>(v));
            } catch (...) {
                static_cast<IVoURI *>(v)->dnref();
                rc = BRERR_NOMEM;
            }
            t = -1;
        }
        if (rc == 0)
            rc = textIterator(&it, list, "srcuris");
        for (IVoURI *u : list)
            u->dnref();
        vo__release(uris);
    }
    src->dnref();
    if (rc < 0)
        return rc;
    *votype = (int)VOTYPE_IID_IVOITER;
    *value = it;
    return 0;
}

int ZeClientTask::getPropertyString(int index, char *buf, int bufSize)
{
    int s = getTaskState();
    switch (index) {
    case 0:
        return putString(buf, bufSize, id_);
    case 1:
        return putString(buf, bufSize, (s == 5 || s == 6) ? "1" : "");
    case 2:
        return putString(buf, bufSize, (s == 1 || s == 2 || s == 4) ? "1" : "");
    case 3:
        return putString(buf, bufSize, (s == 4 || s == 5) ? "1" : "");
    case 4:
        return putNumber(buf, bufSize, getTotalFiles());
    case 5:
        return putNumber(buf, bufSize, getFilesDone());
    case 7:
        return putNumber(buf, bufSize, getErrorCount());
    case 8:
        return putNumber(buf, bufSize, getErrorMask());
    case 9:
        return putNumber(buf, bufSize, getSkippedFiles());
    case 10: {
        IZeClientTaskReference *src = nullptr;
        if (getTaskSource(&src) != 0)
            return BRERR_NOENT;
        int rc = putString(buf, bufSize, src->getTaskRefID());
        src->dnref();
        return rc;
    }
    case 11:
        return putString(buf, bufSize, zeclienttask__typeName(type_));
    case 12:
        return putString(buf, bufSize, zeclienttask__stateName(s));
    case 13:
        return putString(buf, bufSize, zeclienttask__className(class_));
    case 14:
        return putNumber(buf, bufSize, getTaskFlags());
    case 18: {
        IVoURI *d = nullptr;
        if (getTaskDestination(&d) != 0)
            return BRERR_NOENT;
        int rc = putURI(buf, bufSize, d);
        d->dnref();
        return rc;
    }
    case 6:
    case 15:
    case 16:
    case 19: {
        IZeClientTaskProgress *p = nullptr;
        if (getTaskProgress(&p) != 0)
            return BRERR_NOENT;
        int rc;
        if (index == 6) {
            IVoURI *f = p->getCurrentFile();
            rc = putURI(buf, bufSize, f);
            vo__release(f);
        } else if (index == 15) {
            rc = putNumber(buf, bufSize, p->getFileProgress());
        } else if (index == 16) {
            rc = putString(buf, bufSize, zeclienttask__progressStateName(p->getProgressState()));
        } else {
            rc = putNumber(buf, bufSize, p->getTimestamp());
        }
        p->dnref();
        return rc;
    }
    default:
        return BRERR_NOENT;
    }
}
