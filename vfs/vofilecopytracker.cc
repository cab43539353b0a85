/* The copy tracker and its manager. */
#include "vfs/vofilecopytracker.h"

#include <new>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"

#define TAG "VOFCT"

/* ---- VoFileCopyTracker -------------------------------------------------- */

int VoFileCopyTracker::init()
{
    // Only the names, the status text and the current file's done and total are read or written
    // under this lock; the counters and the two flags use atomics instead.
    return brmutex__new(&lock_, BRMUTEX_PLAIN, "vofilecopytracker");
}

VoFileCopyTracker::~VoFileCopyTracker()
{
    if (lock_)
        brmutex__free(lock_);
}

int VoFileCopyTracker::dnref()
{
    int n = refs_.down();
    // The count after the drop is returned; once it reaches 0 the object is gone and the caller
    // must not touch it.
    if (n == 0)
        delete this;
    return n;
}

int vofilecopytracker__create(VoFileCopyTracker **out)
{
    return vo__make(out);
}

int VoFileCopyTracker::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoFileCopyTracker>,
                      VoIfc<VOTYPE_IID_IVOVFSPROGRESSTRACKER, IVoVFSProgressTracker>,
                      VoIfc<VOTYPE_IID_IVOVFSOPCANCELLER, IVoVFSOpCanceller>>(this, iid, out);
}

// Besides storing the current file's numbers, turns each done into a delta for bytesDone_: reports
// of 100 then 250 for one name add 100 then 150, and a following 40 for a new name adds 40.
int VoFileCopyTracker::progress(const char *name, int64_t done, int64_t total)
{
    BrMutexGuard guard(lock_);
    if (name) {
        /* Names are compared as stored: cut to the field. */
        char cut[VOFCT_TEXT_MAX];
        brstr__copy(cut, sizeof cut, name, -1);
        // A different name starts a new file, so its first done is counted from zero rather than
        // from the last file's bytes.
        if (strcmp(cut, current_) != 0)
            prevDone_ = 0;
        memcpy(current_, cut, sizeof cut);
    } else {
        // A NULL name keeps current_ but still resets the base, so the next done is added in full.
        prevDone_ = 0;
    }
    // taskID_ is filled once, from the first non-empty current name; while current_ is empty this
    // copies an empty string and leaves the slot open.
    if (!taskID_[0])
        memcpy(taskID_, current_, sizeof taskID_);
    if (done >= 0) {
        done_ = done;
        // A lower done adds nothing but becomes the new base: after 250, a report of 100 adds 0
        // and a later 300 adds 200.
        if (done >= prevDone_)
            __atomic_fetch_add(&bytesDone_, done - prevDone_, __ATOMIC_RELAXED);
        prevDone_ = done;
    }
    if (total >= 0)
        total_ = total;
    return 0;
}

int VoFileCopyTracker::getProgress(int64_t *done, int64_t *total)
{
    BrMutexGuard guard(lock_);
    if (done)
        *done = done_;
    if (total)
        *total = total_;
    return 0;
}

int VoFileCopyTracker::getStatusText(char *buf, int len)
{
    if (!buf || len <= 0)
        return BRERR_INVAL;
    BrMutexGuard guard(lock_);
    int n = brstr__copy(buf, len, status_, -1);
    return n;
}

int VoFileCopyTracker::setStatusText(const char *text)
{
    BrMutexGuard guard(lock_);
    brstr__copy(status_, sizeof status_, text ? text : "", -1);
    return 0;
}

int VoFileCopyTracker::setFinished(int finished)
{
    // Release stores pair with the acquire loads in getFinished and isCancelled, so writes made
    // before raising a flag are visible to a reader that sees it.
    __atomic_store_n(&finished_, finished, __ATOMIC_RELEASE);
    return 0;
}

int VoFileCopyTracker::setCancelled(int cancelled)
{
    __atomic_store_n(&cancelled_, cancelled, __ATOMIC_RELEASE);
    return 0;
}

int VoFileCopyTracker::addFileCount(int n)
{
    return __atomic_fetch_add(&fileCount_, n, __ATOMIC_RELAXED);
}

int VoFileCopyTracker::addFilesDone(int n)
{
    return __atomic_fetch_add(&filesDone_, n, __ATOMIC_RELAXED);
}

int64_t VoFileCopyTracker::addTotalBytes(int64_t n)
{
    return __atomic_fetch_add(&totalBytes_, n, __ATOMIC_RELAXED);
}

int64_t VoFileCopyTracker::addBytesDone(int64_t n)
{
    return __atomic_fetch_add(&bytesDone_, n, __ATOMIC_RELAXED);
}

void VoFileCopyTracker::getTaskID(char *buf, int len)
{
    BrMutexGuard guard(lock_);
    brstr__copy(buf, len, taskID_, -1);
}

void VoFileCopyTracker::getCurrentName(char *buf, int len)
{
    BrMutexGuard guard(lock_);
    brstr__copy(buf, len, current_, -1);
}

/* ---- VoFileCopyTrackerManager ------------------------------------------- */

int VoFileCopyTrackerManager::init()
{
    int rc = brmutex__new(&lock_, BRMUTEX_PLAIN, "vofilecopytracker manager");
    if (rc < 0)
        return rc;
    // Keys are compared as strings; each key is the managerID_ buffer inside its tracker, so a key
    // lives exactly as long as the tree's reference to that tracker.
    if (brtree__new(&tree_, brcmp__str) < 0)
        return BRERR_NOMEM;
    brlog(TAG, BRLOG_VERBOSE4, "@@@@ CONSTRUCTING %p\n", (void *)this);
    return 0;
}

VoFileCopyTrackerManager::~VoFileCopyTrackerManager()
{
    brlog(TAG, BRLOG_VERBOSE4, "@@@@ DESTROYING %p\n", (void *)this);
    if (tree_) {
        /* The tree holds one reference per tracker as its value; a C tree
         * holds it by hand, so it is given back by hand. */
        for (brtree_node_s *n = brtree__first(tree_); n; n = brtree__next(n))
            static_cast<VoFileCopyTracker *>(n->value)->dnref();
        brtree__free(tree_);
    }
    if (lock_)
        brmutex__free(lock_);
}

int VoFileCopyTrackerManager::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int VoFileCopyTrackerManager__create(IVoFileCopyTrackerManager **out)
{
    if (!out)
        return BRERR_INVAL;
    VoFileCopyTrackerManager *m = nullptr;
    int rc = vo__make(&m);
    *out = m;
    return rc;
}

int VoFileCopyTrackerManager::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int VoFileCopyTrackerManager::count()
{
    BrMutexGuard guard(lock_);
    return brtree__count(tree_);
}

int VoFileCopyTrackerManager::getTracker(IVoFileCopyTracker **out, const char *id)
{
    if (!out || !id)
        return BRERR_INVAL;
    int64_t now = brtime__getWallClockMs();
    /* The tree is keyed by the stored (cut) id, so look up the cut text. */
    char key[VOFCT_TEXT_MAX];
    brstr__copy(key, sizeof key, id, -1);
    int rc = 0;
    BrMutexGuard guard(lock_);
    VoFileCopyTracker *t = nullptr;
    brtree_node_s *node = brtree__find(tree_, key);
    if (node) {
        t = static_cast<VoFileCopyTracker *>(node->value);
    } else {
        // made holds the new tracker's only reference until the insert succeeds; on a failed
        // insert it frees the tracker on scope exit and out is left untouched.
        VoRef<VoFileCopyTracker> made;
        rc = vofilecopytracker__create(made.out());
        if (rc == 0) {
            memcpy(made->managerID_, key, sizeof key);
            if (brtree__insert(tree_, made->managerID_, made.get()))
                t = made.release(); /* now the tree's reference */
            else
                rc = BRERR_NOMEM;
        }
    }
    if (t) {
        // lastUse_ is written and read only under the manager's lock; the caller's reference is
        // taken in addition to the tree's.
        t->lastUse_ = now;
        *out = vo__retain(t);
    }
    /* Drop the trackers not handed out for too long: collected first, then
     * removed, so the walk never sees a changed tree. */
    VoFileCopyTracker *stale[64];
    // Batches of 64: a full batch means more may remain, so the walk repeats; 150 stale trackers
    // go as 64, 64 and 22. The tracker just handed out carries now and is never among them.
    for (;;) {
        int n = 0;
        for (brtree_node_s *x = brtree__first(tree_); x && n < 64; x = brtree__next(x)) {
            VoFileCopyTracker *c = static_cast<VoFileCopyTracker *>(x->value);
            if (now - c->lastUse_ > VOFCT_EXPIRE_MS)
                stale[n++] = c;
        }
        for (int i = 0; i < n; i++) {
            brtree__remove(tree_, stale[i]->managerID_, stale[i]);
            // A caller still holding the tracker keeps it alive, but the manager forgets it: the
            // next getTracker for that id makes a new one.
            stale[i]->dnref(); /* the C tree's reference, held by hand */
        }
        if (n < 64)
            break;
    }
    return rc;
}
