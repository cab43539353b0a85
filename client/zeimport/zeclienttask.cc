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

// Shared lookup for the name tables: a value outside 0..count-1, or a slot left null in the table,
// reads as "unknown", so callers never get a null pointer back.
static const char *nameOf(const char *const *names, int count, int v)
{
    return (v >= 0 && v < count && names[v]) ? names[v] : "unknown";
}

const char *zeclienttask__typeName(int type)
{
    // Slot 0 is null, so type 0 and anything above 3 name as "unknown"; 1 is "import", 2 "export",
    // 3 "autoimport".
    static const char *const n[] = {nullptr, "import", "export", "autoimport"};
    return nameOf(n, 4, type);
}

const char *zeclienttask__stateName(int state)
{
    // Slot 3 is null, so state 3 prints "unknown" like an out-of-range value. These indices are
    // the same numbers getPropertyString tests for its finished, running and cancelled flags.
    static const char *const n[] = {"pending", "preparing", "running", nullptr,
                                    "canceling", "canceled", "finished"};
    return nameOf(n, 7, state);
}

const char *zeclienttask__className(int cls)
{
    static const char *const n[] = {"user", "music", "photo", "movie"};
    return nameOf(n, 4, cls);
}

const char *zeclienttask__stopReasonName(int reason)
{
    // Reason 0 maps to the empty string rather than "unknown", so a task with no stop reason
    // reports an empty stopreason property.
    static const char *const n[] = {"", "unreachable", "datafull", "datafailed", "untrusted"};
    return nameOf(n, 5, reason);
}

const char *zeclienttask__progressStateName(int state)
{
    static const char *const n[] = {"parsing", "sending_original", "transcoding",
                                    "sending_transcode"};
    return nameOf(n, 4, state);
}

// Narrows only a flag set that asks for all three media kinds; if any of the three is already off,
// or there is no class text, the flags come back unchanged. Example: all three with "photo" keeps
// image and video and drops audio, while "user" or any other text keeps all three. Bits outside
// the media mask always pass through untouched.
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

// Returns 0 when the object does not answer the URL interface, so only URL objects can ever be
// reported as on the service drive.
int zeclienttask__isOnMountedDrive(IVoObj *uri)
{
    VoRef<IVoURL> url;
    if (url.query(uri, VOTYPE_IID_IVOURL) != 0)
        return 0;
    return VoURL__isOnServiceDrive(url.get());
}

// The caller owns the returned heap copy and must free it. Null means the object is not a URI or
// its text could not be made.
char *zeclienttask__uriText(IVoObj *uri)
{
    VoRef<IVoURI> u;
    if (u.query(uri, VOTYPE_IID_IVOURI) != 0)
        return nullptr;
    VoRef<IVoStr> s;
    if (u->toString(s.out()) == 0 && s && s->text())
        return strdup(s->text());
    return nullptr;
}

/* snprintf's convention: the full length, whatever fits. */
static int putString(char *buf, int size, const char *text)
{
    // A null text gives BRERR_NOENT rather than an empty string, which lets property getters tell
    // a missing value from an empty one.
    if (!text)
        return BRERR_NOENT;
    int n = (int)strlen(text);
    // The return value is the full length even when the copy is cut short, so a result >= size
    // shows truncation. Example: "hello" with size 4 stores "hel" and returns 5. A null buf or a
    // size of 0 or less only measures.
    if (buf && size > 0) {
        int c = n < size ? n : size - 1;
        memcpy(buf, text, c);
        buf[c] = 0;
    }
    return n;
}

static int putNumber(char *buf, int size, long long v)
{
    // 32 bytes hold any long long in decimal, with sign and terminator.
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%lld", v);
    return putString(buf, size, tmp);
}

static int putURI(char *buf, int size, IVoObj *uri)
{
    char *t = zeclienttask__uriText(uri);
    // A null text makes putString return BRERR_NOENT, and free on a null pointer does nothing, so
    // no check is needed before freeing.
    int rc = putString(buf, size, t);
    free(t);
    return rc;
}

static void copyId(char *dst, const char *src)
{
    // Truncates to ZECLIENTTASK_ID_MAX-1 characters and always terminates; a null id becomes the
    // empty string.
    snprintf(dst, ZECLIENTTASK_ID_MAX, "%s", src ? src : "");
}

/* A new iterator named `name` over the texts of `uris` (new string objects). */
static int textIterator(IVoIter **out, const std::vector<VoRef<IVoURI>> &uris, const char *name)
{
    VoRef<VoListIterator> it;
    // Each URI becomes a new string object before it is appended. The loop stops at the first
    // failure; on a negative rc the partly built iterator is dropped with the VoRef and *out is
    // left untouched.
    int rc = VoListIterator__new(it.out(), nullptr, VOTYPE_IID_IVOSTR, VOLIST_OWNLIST, name);
    for (size_t i = 0; rc == 0 && i < uris.size(); i++) {
        VoRef<IVoStr> s;
        rc = uris[i]->toString(s.out());
        if (rc == 0 && s)
            rc = it->append(s.get());
    }
    if (rc < 0)
        return rc;
    *out = it.release();
    return 0;
}

/* ---- progress ----------------------------------------------------------- */

int ZeClientTaskProgress::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

IVoURI *ZeClientTaskProgress::getCurrentFile() { return vo__retain(file_.get()); }
IVoURI *ZeClientTaskProgress::getCurrentSource() { return vo__retain(source_.get()); }

// Changing the file resets per-file progress to 0, so a percentage from the previous file is never
// shown against the new one; setCurrentSource does the same.
void ZeClientTaskProgress::setCurrentFile(IVoURI *uri)
{
    file_ = VoRef<IVoURI>::retain(uri);
    fileProgress_ = 0;
}

void ZeClientTaskProgress::setCurrentSource(IVoURI *uri)
{
    source_ = VoRef<IVoURI>::retain(uri);
    fileProgress_ = 0;
}

// getTaskProgress calls this under the task lock, so a reader gets a private snapshot it can
// inspect without the lock while the run keeps updating the live object. Returns null if
// allocation fails.
ZeClientTaskProgress *ZeClientTaskProgress::copy()
{
    ZeClientTaskProgress *p = new (std::nothrow) ZeClientTaskProgress();
    if (!p)
        return nullptr;
    p->file_ = VoRef<IVoURI>::retain(file_.get());
    p->source_ = VoRef<IVoURI>::retain(source_.get());
    p->state_ = state_;
    p->fileProgress_ = fileProgress_;
    p->overall_ = overall_;
    p->timestamp_ = timestamp_;
    return p;
}

ZeClientTaskProgress::~ZeClientTaskProgress() = default;

/* ---- error record ------------------------------------------------------- */

ZeClientTaskError::ZeClientTaskError(IVoURI *uri, int mask, IVoURI *takenBy)
    : uri_(VoRef<IVoURI>::retain(uri)), mask_(mask), takenBy_(VoRef<IVoURI>::retain(takenBy))
{
}

// The reference count is the record's only owner: it deletes itself when the count drops to zero.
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

IVoURI *ZeClientTaskError::getURI() { return vo__retain(uri_.get()); }

const VoRPCProperty *ZeClientTaskError::getProperties(IVoRPCPath *)
{
    // Order matches getPropertyString's indices: 0 uri, 1 errormask, 2 takenby; the null entry
    // ends the table.
    static const VoRPCProperty props[] = {
        {"uri", (int)VOTYPE_CSTR}, {"errormask", (int)VOTYPE_CSTR}, {"takenby", (int)VOTYPE_CSTR},
        {nullptr, 0}};
    return props;
}

// None of the error's properties is value-typed, so every index is refused.
int ZeClientTaskError::getPropertyValue(int, int *, void **) { return BRERR_INVAL; }

int ZeClientTaskError::getPropertyString(int index, char *buf, int bufSize)
{
    if (index == 0)
        return putURI(buf, bufSize, uri_.get());
    if (index == 1)
        return putNumber(buf, bufSize, mask_);
    // A record with no taken-by URI reports the empty string rather than BRERR_NOENT, so takenby
    // is always present.
    if (index == 2)
        return takenBy_ ? putURI(buf, bufSize, takenBy_.get()) : putString(buf, bufSize, "");
    return BRERR_NOENT;
}

/* ---- source ------------------------------------------------------------- */

int ZeClientTaskReference::init(const char *id, IVoStr *cls, IVoStr *name, int persist)
{
    copyId(id_, id);
    class_ = VoRef<IVoStr>::retain(cls);
    name_ = VoRef<IVoStr>::retain(name);
    persist_ = persist;
    // The destructor frees lock_ only if it was set. A mutex failure is reported as BRERR_NOMEM
    // whatever code brmutex__new returned.
    return brmutex__new(&lock_, BRMUTEX_PLAIN, "zeclienttask reference") < 0 ? BRERR_NOMEM : 0;
}

ZeClientTaskReference::~ZeClientTaskReference()
{
    if (lock_)
        brmutex__free(lock_);
}

// The class and name texts are wrapped in heap string objects first. A null cls or name leaves
// that field null, and a failed string allocation returns before the object is made, with *out
// still null.
int ZeClientTaskReference__new(ZeClientTaskReference **out, const char *id, const char *cls,
                               const char *name, int persist)
{
    *out = nullptr;
    VoRef<VoStrHeap> c, n;
    int rc = 0;
    if (cls)
        rc = VoStrHeap__new(c.out(), cls);
    if (rc == 0 && name)
        rc = VoStrHeap__new(n.out(), name);
    if (rc < 0)
        return rc;
    return vo__make(out, id, c.get(), n.get(), persist);
}

int ZeClientTaskReference::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

// VOTYPE_IID_ZECLIENTTASKREFERENCE is the id ZeClientTask::getPropertyValue queries to tell one of
// these sources from a foreign one.
int ZeClientTaskReference::getifc(unsigned iid, void **out)
{
    /* The class id answers the mutable interface, which callers downcast. */
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASKREFERENCE, IZeClientTaskReference>,
                      VoIfc<VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_ZECLIENTTASKREFERENCE, IZeClientTaskReferenceMutable>,
                      VoIfc<VOTYPE_IID_IVORPCSERIALIZABLE, IVoRPCSerializable>>(this, iid, out);
}

IVoStr *ZeClientTaskReference::getTaskRefClass() { return vo__retain(class_.get()); }

IVoStr *ZeClientTaskReference::getTaskRefName() { return vo__retain(name_.get()); }

int ZeClientTaskReference::getURICount()
{
    // The count is read under the source lock because addURI can append at the same time.
    BrMutexGuard g(lock_);
    return (int)uris_.size();
}

IVoURI *ZeClientTaskReference::getSingleURI()
{
    BrMutexGuard g(lock_);
    // Null unless exactly one URI is held; zero URIs and two or more both give null.
    return uris_.size() == 1 ? vo__retain(uris_[0].get()) : nullptr;
}

int ZeClientTaskReference::getURIs(IVoIter **out)
{
    VoRef<VoListIterator> it;
    // The iterator is created before the lock is taken, so the lock is held only for the appends.
    // On failure the list is dropped and *out is unchanged.
    int rc = VoListIterator__new(it.out(), nullptr, VOTYPE_IID_IVOURI, VOLIST_OWNLIST, nullptr);
    {
        BrMutexGuard g(lock_);
        for (size_t i = 0; rc == 0 && i < uris_.size(); i++)
            rc = it->append(uris_[i].get());
    }
    if (rc < 0)
        return rc;
    *out = it.release();
    return 0;
}

int ZeClientTaskReference::uriTexts(IVoIter **out, const char *name)
{
    /* The texts are made outside the lock: toString may take other locks. */
    std::vector<VoRef<IVoURI>> copy;
    {
        BrMutexGuard g(lock_);
        // Each URI is retained into a local vector, so the snapshot stays valid after the lock is
        // released even if more URIs are added.
        copy.reserve(uris_.size());
        for (const VoRef<IVoURI> &u : uris_)
            copy.push_back(VoRef<IVoURI>::retain(u.get()));
    }
    return textIterator(out, copy, name);
}

// Non-URI objects and URIs on the service drive are refused with BRERR_INVAL before the lock is
// taken. Duplicates are not checked, so a URI added twice appears twice.
int ZeClientTaskReference::addURI(IVoObj *uri)
{
    VoRef<IVoURI> u;
    if (u.query(uri, VOTYPE_IID_IVOURI) != 0)
        return BRERR_INVAL;
    if (zeclienttask__isOnMountedDrive(u.get())) {
        brlog("TASKR", BRLOG_WARNING, "Not allowing autoimporting Quillbox Drive path\n");
        return BRERR_INVAL;
    }
    BrMutexGuard g(lock_);
    uris_.push_back(std::move(u));
    return 0;
}

const VoRPCProperty *ZeClientTaskReference::getProperties(IVoRPCPath *)
{
    // Index 3, "uris", is the only iterator-typed entry. getPropertyValue serves it, and
    // getPropertyString serves 0 to 2.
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
    // The caller receives the new iterator's reference through *value.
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
        // A missing class or name object yields BRERR_NOENT from putString, not an empty string.
        return putString(buf, bufSize, class_ ? class_->text() : nullptr);
    case 2:
        return putString(buf, bufSize, name_ ? name_->text() : nullptr);
    default:
        return BRERR_NOENT;
    }
}

/* ---- task base ---------------------------------------------------------- */

int ZeClientTask::init(const char *id, int type, int cls, int flags,
                       IZeClientTaskReference *source, IVoURI *dest)
{
    copyId(id_, id);
    type_ = type;
    class_ = cls;
    flags_ = flags;
    source_ = VoRef<IZeClientTaskReference>::retain(source);
    dest_ = VoRef<IVoURI>::retain(dest);
    char text[64];
    // The global "errorlimit" property replaces errorLimit_ only if strtol consumed at least one
    // character. Base 0 accepts decimal, 0x hex or leading-0 octal, so "0x10" gives 16. Trailing
    // text after the digits is ignored, and text with no number leaves the limit unchanged.
    if (VoProperties__getGlobalString("errorlimit", text, sizeof text) >= 0) {
        char *end = nullptr;
        long v = strtol(text, &end, 0);
        if (end != text)
            errorLimit_ = (int)v;
    }
    progress_.reset(new (std::nothrow) ZeClientTaskProgress());
    // Both the progress object and the lock are required, and failure of either is reported as
    // BRERR_NOMEM. The destructor frees the lock only if it was created.
    if (!progress_ || brmutex__new(&lock_, BRMUTEX_PLAIN, "zeclienttask") < 0)
        return BRERR_NOMEM;
    return 0;
}

ZeClientTask::~ZeClientTask()
{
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
    VoRef<VoListIterator> it;
    // Same pattern as the source's getURIs: the iterator is made outside the lock, and each stored
    // record is appended under it as its IZeClientTaskError interface.
    int rc = VoListIterator__new(it.out(), nullptr, VOTYPE_IID_IVOOBJ, VOLIST_OWNLIST, "errors");
    {
        BrMutexGuard g(lock_);
        for (size_t i = 0; rc == 0 && i < errors_.size(); i++)
            rc = it->append(static_cast<IZeClientTaskError *>(errors_[i].get()));
    }
    if (rc < 0)
        return rc;
    *out = it.release();
    return 0;
}

// With a null out this only tests for a source: 0 if one is set, BRERR_NOENT if not.
// getTaskDestination works the same way.
int ZeClientTask::getTaskSource(IZeClientTaskReference **out)
{
    BrMutexGuard g(lock_);
    if (!source_)
        return BRERR_NOENT;
    if (out)
        *out = vo__retain(source_.get());
    return 0;
}

int ZeClientTask::getTaskDestination(IVoURI **out)
{
    BrMutexGuard g(lock_);
    if (!dest_)
        return BRERR_NOENT;
    if (out)
        *out = vo__retain(dest_.get());
    return 0;
}

int ZeClientTask::getTaskProgress(IZeClientTaskProgress **out)
{
    BrMutexGuard g(lock_);
    if (!progress_)
        return BRERR_NOENT;
    // Callers always get a copy, never the live progress object; a failed copy gives BRERR_NOMEM.
    ZeClientTaskProgress *p = progress_->copy();
    if (!p)
        return BRERR_NOMEM;
    *out = p;
    return 0;
}

int ZeClientTask::pause(int paused)
{
    // Pausing is carried out as a cancel; unpausing (paused == 0) is answered BRERR_UNSUPPORTED.
    return paused ? cancel() : BRERR_UNSUPPORTED;
}

// The destination is never changed here. The result is BRERR_HANDLED when dest is the current
// destination, either the same object or one with identical text, and BRERR_UNSUPPORTED otherwise.
// Example: two distinct objects that print the same path give HANDLED.
int ZeClientTask::setTaskDestination(IVoURI *dest)
{
    if (!dest) {
        brlog__verifyFailed(__FILE__, __LINE__, "dest!=((brptrint_t)0)");
        return BRERR_INVAL;
    }
    VoRef<IVoURI> cur;
    getTaskDestination(cur.out());
    BRVERIFY(cur);
    int rc = BRERR_UNSUPPORTED;
    if (cur.get() == dest) {
        rc = BRERR_HANDLED;
    } else if (cur) {
        char *a = zeclienttask__uriText(cur.get());
        char *b = zeclienttask__uriText(dest);
        // If either text cannot be made, the two destinations count as different.
        if (a && b && strcmp(a, b) == 0)
            rc = BRERR_HANDLED;
        free(a);
        free(b);
    }
    return rc;
}

/* A compare-and-swap loop, so that a cancel racing the run's own state
 * changes never loses either. */
int ZeClientTask::cancel()
{
    for (;;) {
        int s = load(state_);
        int next;
        // Pending and finished go straight to canceled, since no active run would complete the
        // move. Preparing and running go to canceling, and endRun later finishes the move.
        // Canceling or canceled returns success with no change. Any other value, including 3, is
        // BRERR_BADSTATE.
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
        // The request flag is set before the swap and stays set if the swap loses. The loop then
        // rereads the state and recomputes the target from the newer value.
        store(cancelRequested_, 1);
        if (__atomic_compare_exchange_n(&state_, &s, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 0;
    }
}

int ZeClientTask::addError(int mask, IVoURI *uri)
{
    return addNameTakenError(mask, uri, nullptr);
}

// The counters are updated atomically without the lock, so every error is counted even past the
// record limit. Only errors with a uri get a record, and only while fewer than errorLimit_ are
// stored.
int ZeClientTask::addNameTakenError(int mask, IVoURI *uri, IVoURI *takenBy)
{
    __atomic_or_fetch(&errorMask_, mask, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&errorCount_, 1, __ATOMIC_ACQ_REL);
    // consecutive_ counts errors since the last resetConsecutiveErrors. Once it reaches
    // ZECLIENTTASK_MAX_CONSECUTIVE, this and every later error return BRERR_BADSTATE until the
    // count is reset.
    unsigned run = __atomic_add_fetch(&consecutive_, 1u, __ATOMIC_ACQ_REL);
    if (uri) {
        BrMutexGuard g(lock_);
        if ((int)errors_.size() < errorLimit_) {
            VoRef<ZeClientTaskError> e(new (std::nothrow) ZeClientTaskError(uri, mask, takenBy));
            if (e) /* without memory the record is dropped; the counts above stand */
                errors_.push_back(std::move(e));
        }
    }
    if (run >= ZECLIENTTASK_MAX_CONSECUTIVE) {
        brlog("TASK", BRLOG_WARNING, "    Task[%s] -- Too Many Consecutive Errors: %d\n", id_, (int)run);
        return BRERR_BADSTATE;
    }
    return 0;
}

const VoRPCProperty *ZeClientTask::getProperties(IVoRPCPath *)
{
    // The position in this table is the index getPropertyString switches on, e.g. 12 "state", 19
    // "timestamp". 17 "srcuris" is the only iterator and is served by getPropertyValue.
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
                                          {"stopreason", (int)VOTYPE_CSTR},
                                          {"notsent", (int)VOTYPE_CSTR},
                                          {"retryat", (int)VOTYPE_CSTR},
                                          {"waitingsince", (int)VOTYPE_CSTR},
                                          {nullptr, 0}};
    return props;
}

int ZeClientTask::getPropertyValue(int index, int *votype, void **value)
{
    if (index != 17)
        return BRERR_INVAL;
    VoRef<IZeClientTaskReference> src;
    if (getTaskSource(src.out()) != 0)
        return BRERR_NOENT;
    VoRef<IZeClientTaskReferenceMutable> own;
    // A source that answers the class id is downcast to ZeClientTaskReference, so its texts are
    // taken from a snapshot made under its own lock.
    int rc = own.query(src.get(), VOTYPE_IID_ZECLIENTTASKREFERENCE);
    VoRef<IVoIter> it;
    if (rc == 0) {
        rc = static_cast<ZeClientTaskReference *>(own.get())->uriTexts(it.out(), "srcuris");
    } else {
        /* A foreign source: its URIs through the interface. */
        VoRef<IVoIter> uris;
        rc = src->getURIs(uris.out());
        std::vector<VoRef<IVoURI>> list;
        int t = -1;
        void *v = nullptr;
        // t is reset to -1 before each next call. Each value next hands out is adopted by the
        // vector without an extra retain.
        while (rc == 0 && uris->next(&t, &v) == 0) {
            list.emplace_back(static_cast<IVoURI *>(v)); /* next gave a reference */
            t = -1;
        }
        if (rc == 0)
            rc = textIterator(it.out(), list, "srcuris");
    }
    if (rc < 0)
        return rc;
    *votype = (int)VOTYPE_IID_IVOITER;
    *value = it.release();
    return 0;
}

int ZeClientTask::getPropertyString(int index, char *buf, int bufSize)
{
    // The state is read once, so all flags in one call agree with each other.
    int s = getTaskState();
    switch (index) {
    case 0:
        return putString(buf, bufSize, id_);
    case 1:
        // Finished is set for states 5 (canceled) and 6 (finished). Running is set for 1, 2 and 4,
        // and cancelled for 4 and 5. A canceling task therefore reports both running and
        // cancelled.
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
        VoRef<IZeClientTaskReference> src;
        if (getTaskSource(src.out()) != 0)
            return BRERR_NOENT;
        return putString(buf, bufSize, src->getTaskRefID());
    }
    case 11:
        return putString(buf, bufSize, zeclienttask__typeName(type_));
    case 12:
        return putString(buf, bufSize, zeclienttask__stateName(s));
    case 13:
        return putString(buf, bufSize, zeclienttask__className(class_));
    case 14:
        return putNumber(buf, bufSize, getTaskFlags());
    case 20:
        return putString(buf, bufSize, zeclienttask__stopReasonName(getStopReason()));
    case 21: /* like the flags above: left out of the record while there is none */
        return getNotSent() > 0 ? putNumber(buf, bufSize, getNotSent()) : putString(buf, bufSize, "");
    case 22:
        // Retry time and waiting time follow the same rule: zero or less reads as empty.
        return getRetryAt() > 0 ? putNumber(buf, bufSize, getRetryAt()) : putString(buf, bufSize, "");
    case 23: {
        int64_t since = getWaitingSince();
        return since > 0 ? putNumber(buf, bufSize, since) : putString(buf, bufSize, "");
    }
    case 18: {
        VoRef<IVoURI> d;
        if (getTaskDestination(d.out()) != 0)
            return BRERR_NOENT;
        return putURI(buf, bufSize, d.get());
    }
    // Each of these four fields takes its own progress snapshot, so each call copies the progress
    // object once.
    case 6:
    case 15:
    case 16:
    case 19: {
        VoRef<IZeClientTaskProgress> p;
        if (getTaskProgress(p.out()) != 0)
            return BRERR_NOENT;
        if (index == 6) {
            VoRef<IVoURI> f(p->getCurrentFile());
            return putURI(buf, bufSize, f.get());
        }
        if (index == 15)
            return putNumber(buf, bufSize, p->getFileProgress());
        if (index == 16)
            return putString(buf, bufSize, zeclienttask__progressStateName(p->getProgressState()));
        return putNumber(buf, bufSize, p->getTimestamp());
    }
    default:
        return BRERR_NOENT;
    }
}

// File percent is done*100/size, or 0 when size is 0 or less. Overall weighs each file as W =
// ZECLIENTTASK_FILE_WEIGHT plus its bytes, and counts the current file's W as earned through
// filesDone+1. Example: 4 files, totalBytes 1000, filesDone 1, bytesDone 200, done 50 gives
// (2W+250)*100/(4W+1000). Both results are clamped to 100.
void ZeClientTask::percentages(int64_t size, int64_t done, double *file, double *all)
{
    int total = getTotalFiles();
    double f = size > 0 ? (double)done * 100.0 / (double)size : 0.0;
    double a = 0.0;
    if (total > 0) {
        double weight = (double)total * ZECLIENTTASK_FILE_WEIGHT +
                        (double)__atomic_load_n(&totalBytes_, __ATOMIC_RELAXED);
        double sofar = (double)(getFilesDone() + 1) * ZECLIENTTASK_FILE_WEIGHT +
                       (double)__atomic_load_n(&bytesDone_, __ATOMIC_RELAXED) + (double)done;
        a = sofar * 100.0 / weight;
    }
    *file = f > 100.0 ? 100.0 : f;
    *all = a > 100.0 ? 100.0 : a;
}

int64_t ZeClientTask::getWaitingSince()
{
    // 0 means not waiting. A time is reported only once the tick gap reaches
    // ZECLIENTTASK_SILENT_MS. Ticks are then turned into wall-clock time by subtracting the
    // elapsed gap from now: a 90000 ms gap reports now minus 90000.
    int64_t since = __atomic_load_n(&serviceWait_, __ATOMIC_ACQUIRE);
    if (since == 0)
        return 0;
    int64_t silent = brtime__getTicks() - since;
    return silent >= ZECLIENTTASK_SILENT_MS ? brtime__getWallClockMs() - silent : 0;
}

void ZeClientTask::stopRun(int reason)
{
    int none = ZECLIENTTASK_STOP_NONE;
    // Only the first reason sticks. The swap succeeds only while the reason is still STOP_NONE, so
    // later calls change nothing until clearStop.
    __atomic_compare_exchange_n(&stopReason_, &none, reason, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
}

void ZeClientTask::clearStop()
{
    // Reason, not-sent count and retry time are cleared together, so a new run starts with no stop
    // data left from the previous one.
    store(stopReason_, ZECLIENTTASK_STOP_NONE);
    store(notSent_, 0);
    setRetryAt(0);
}

// Returns 1 after moving to next. Returns 0 with no change once a cancel has begun, so a cancel
// always wins over the run's own transitions. The loop retries when the state changes between the
// load and the swap.
int ZeClientTask::advanceState(int next)
{
    for (;;) {
        int s = __atomic_load_n(&state_, __ATOMIC_ACQUIRE);
        if (s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED)
            return 0;
        if (__atomic_compare_exchange_n(&state_, &s, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 1;
    }
}

// The current file and source are cleared first. If the move to finished is refused because a
// cancel is under way, the cancel is completed here by setting CANCELED.
void ZeClientTask::endRun(const char *tag)
{
    withProgress([&](ZeClientTaskProgress *p) {
        p->setCurrentFile(nullptr);
        p->setCurrentSource(nullptr);
    });
    if (advanceState(ZECLIENTTASK_FINISHED)) {
        brlog(tag, BRLOG_INFO, "--- Task[%s] Finished\n", id_);
    } else {
        brlog(tag, BRLOG_INFO, "--- Task[%s] Canceled\n", id_);
        setState(ZECLIENTTASK_CANCELED);
    }
}

// takeSourceURIs calls this under the task lock; the source's own lock, taken inside getURIs, is
// the exception the lock order permits. A missing source or a failed getURIs yields an empty list.
std::vector<VoRef<IVoURI>> ZeClientTask::sourceURIs()
{
    std::vector<VoRef<IVoURI>> list;
    VoRef<IVoIter> it;
    if (!source_ || source_->getURIs(it.out()) < 0 || !it)
        return list;
    int t = -1;
    void *v = nullptr;
    while (it->next(&t, &v) == 0) {
        list.emplace_back(static_cast<IVoURI *>(v)); /* next gave a reference */
        t = -1;
    }
    return list;
}

std::vector<VoRef<IVoURI>> ZeClientTask::takeSourceURIs()
{
    // Old error records are cleared and the source URIs are read under one hold of the lock, so a
    // new run starts with no records from the last one.
    BrMutexGuard g(lock_);
    errors_.clear();
    return sourceURIs();
}

// Each counter is cleared by its own store, without the lock, so a concurrent reader can see some
// counters already zero and others not yet.
void ZeClientTask::resetCounters()
{
    store(filesDone_, 0);
    store(totalFiles_, 0);
    store(skipped_, 0);
    store(errorCount_, 0);
    store(errorMask_, 0);
    __atomic_store_n(&bytesDone_, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&totalBytes_, 0, __ATOMIC_RELAXED);
    resetConsecutiveErrors();
}
