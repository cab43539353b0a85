/*
 * Implements the service folder watcher. File-system threads call onVFSEvent, which only records
 * the changed file IDs (or an overflow flag) and the time under the watcher's lock. One detached
 * thread, made once by makeShared, repeatedly snapshots the shared watcher list. For each watcher
 * it turns the recorded IDs into product URIs and reduces them through coalesce, which walks each
 * file's parents to the root. Once ZEFSEVENT_SETTLE_MS have passed since the last change, it hands
 * the pending batch, or a single root event, to deliver. zefsevent__vfsKick uses the
 * requested/done round counters to wait for one complete pass.
 */
#include "client/zeimport/zefsevent_vfs.h"

#include <string.h>

#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "vfs/voroot.h"

#define VFSEVENT_MAX_WAIT_MS 1000 /* the thread looks at its watchers at least this often */
#define VFSEVENT_LATE_MS 200      /* wake this long after a batch is due */
#define VFSEVENT_MAX_WATCHERS 256
#define VFSEVENT_MAX_ID 1024      /* longest file ID taken from an event */
#define FOLDER_TYPE 1

namespace {

// State shared by all service watchers and the thread. requested counts rounds asked for by
// zefsevent__vfsKick, and done is the last round the thread finished.
struct Shared {
    brmutex_s *lock = nullptr; /* taken before any watcher's lock */
    brcond_s *wake = nullptr;
    brcond_s *roundDone = nullptr;
    std::vector<ZeFSEventerVFS *> list; /* one reference each */
    uint64_t requested = 0;
    uint64_t done = 0;
};

Shared *g_vfs = nullptr;
std::once_flag g_vfsOnce;

} // namespace

#define COALESCE(fmt, ...) brlog("ZEFSEV", BRLOG_VERBOSE2, "[%p]COALESCE: " fmt, (void *)this, ##__VA_ARGS__)

ZeFSEventerVFS::~ZeFSEventerVFS()
{
    if (!pending_.empty())
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Destroying FS listener with %d pending events: '%s'\n",
              (void *)this, (int)pending_.size(), rootText_.c_str());
    pending_.clear();
    if (uris_) {
        if (!uris_->empty())
            brlog("ZEFSEV", BRLOG_ERROR, "[%p]Destroying FS listener with %d URIs to coalesce: '%s'\n",
                  (void *)this, (int)uris_->size(), rootText_.c_str());
        delete uris_;
    }
}

int ZeFSEventerVFS::dnref()
{
    // Deletion at zero comes first; the leaving path below runs only for the count that remains.
    int n = refs_.down();
    if (n == 0) {
        delete this;
        return 0;
    }
    /* Only the shared list and the registry left: nobody can reach the
     * watcher any more, so it leaves both. closing_ makes that happen once;
     * a later dnref by a thread that still held it does not start over. */
    if (n != 2 || __atomic_load_n(&closing_, __ATOMIC_ACQUIRE) != 0 ||
        __atomic_exchange_n(&closing_, 1, __ATOMIC_ACQ_REL) != 0)
        return n;
    // registered_ is set only at the end of ZeFSEventerVFS__new, so a count of 2 during making
    // does not start the leaving, and closing_ is reset for a later try.
    if (!__atomic_load_n(&registered_, __ATOMIC_ACQUIRE)) {
        /* still being made: the maker holds it */
        __atomic_store_n(&closing_, 0, __ATOMIC_RELEASE);
        return n;
    }
    brlog("ZEFSEV", BRLOG_INFO, "[%p]Removed FS listener: '%s'\n", (void *)this, rootText_.c_str());
    // Without this reference, the registry's release inside removeListener or the list's release
    // below could bring the count to zero while the watcher is still in use.
    upref(); /* held across the leaving */
    if (events_->removeListener(this) == 0)
        brlog("ZEFSEV", BRLOG_INFO, "[%p]Unregistered VFS event listener for: '%s'\n", (void *)this,
              rootText_.c_str());
    bool listed = false;
    {
        BrMutexGuard g(g_vfs->lock);
        for (size_t i = 0; i < g_vfs->list.size(); i++)
            if (g_vfs->list[i] == this) {
                g_vfs->list.erase(g_vfs->list.begin() + (long)i);
                listed = true;
                break;
            }
    }
    // The watcher may already be off the list if the maker took it off; then there is no list
    // reference to drop.
    if (listed)
        refs_.down(); /* the list's reference; ours keeps the count above 0 */
    n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeFSEventerVFS::onVFSEvent(const VoVFSEvent *event)
{
    if (!event || !(event->kind & ZEFSEVENT_VFS_KINDS))
        return 0;
    const char *id = event->fileID;
    // Empty IDs and IDs longer than VFSEVENT_MAX_ID are ignored, so they do not count as changes
    // at all.
    if (!id || !*id || strnlen(id, VFSEVENT_MAX_ID + 1) > VFSEVENT_MAX_ID)
        return 0;
    brlog("ZEFSEV", BRLOG_VERBOSE2, "*** RECEIVED VFS EVENT *** '%s': %p [0x%x][%s]\n", rootText_.c_str(),
          (void *)this, event->kind, id);
    int64_t now = brtime__getTicks();
    BrMutexGuard g(lock_);
    // lastEvent_ only moves forward, so an out-of-order tick cannot shorten the settle time.
    if (now > lastEvent_)
        lastEvent_ = now;
    if (!uris_)
        uris_ = new (std::nothrow) std::set<std::string>;
    /* Past the cap (or without memory for the set) the root stands for
     * every change. */
    if (!uris_ || uris_->size() >= ZEFSEVENT_VFS_MAX_URIS)
        overflow_ = true;
    else
        uris_->insert(id);
    return 0;
}

void ZeFSEventerVFS::eventRoot()
{
    // Once the root is evented, individual pending events carry no extra information and are
    // discarded.
    eventRoot_ = true;
    pending_.clear();
}

/* 1 when the walk from `file` reached the root, 0 when it left the service's
 * tree elsewhere (or went on too long: parents the service names may form a
 * loop), BRERR_UNSPECIFIED when a parent could not be fetched. The IDs of the
 * parents passed, the root's last, go to `ancestors`. */
int ZeFSEventerVFS::walk(IVoMetadataFile *file, std::vector<std::string> *ancestors)
{
    VoRef<IVoMetadataFile> cur = VoRef<IVoMetadataFile>::retain(file);
    for (int depth = 0; depth < ZEFSEVENT_VFS_MAX_DEPTH; depth++) {
        const char *id = cur->getID();
        // The check against rootID_ comes before the "0" check, so a root of "0" (no file ID in
        // the URI) still counts as reached.
        if (id && rootID_ == id) {
            if (cur.get() != file)
                COALESCE("Hit root parent, don't care about further parents!\n");
            return 1;
        }
        if (!id || !strcmp(id, "0")) {
            COALESCE("Hit root, don't care about further parents!\n");
            return 0;
        }
        const char *pid = cur->getParentID();
        VoRef<IVoMetadataFile> parent;
        if (!pid || !*pid || vfs_->getFileByID(nullptr, pid, 0, parent.out()) != 0 || !parent)
            return pid && *pid ? BRERR_UNSPECIFIED : 0;
        COALESCE("Got parent: %s\n", pid);
        ancestors->push_back(pid);
        cur = std::move(parent);
    }
    return 0;
}

void ZeFSEventerVFS::coalesce(IVoQBURI *uri)
{
    if (!uri) {
        COALESCE("Nothing to coalesce, just eventing root\n");
        BrMutexGuard g(lock_);
        eventRoot();
        return;
    }
    VoRef<IVoQBURI> qroot;
    // The watcher's own URI must be a product URI; if it is not, nothing is added for this file.
    if (qroot.query(root_.get(), VOTYPE_IID_IVOQBURI) != 0) {
        brlog__verifyFailed(__FILE__, __LINE__,
                            "m_uri->getifc(VOTYPE_IID_IVOQBURI, (void**)&qburiRoot)==0");
        return;
    }
    const char *id = uri->getFileid();
    VoRef<IVoMetadataFile> f;
    // A file that cannot be fetched, such as one already deleted, adds nothing here.
    if (!id || vfs_->getFileByID(nullptr, id, 0, f.out()) != 0 || !f) {
        brlog__verifyFailed(
            __FILE__, __LINE__,
            "m_vfs->getFileByID(((brptrint_t)0), qburi->getFileid(), 0, &f)==0");
        return;
    }
    std::vector<std::string> ancestors;
    // The walk fetches parents from the service, so it runs before lock_ is taken and does not
    // hold up onVFSEvent.
    int inside = walk(f.get(), &ancestors);

    BrMutexGuard g(lock_);
    // Both an error and a file outside the root make the whole root the change.
    if (inside <= 0) {
        COALESCE("Got event for file in unknown path: %s\n", id);
        eventRoot();
    } else if (eventRoot_) {
        COALESCE("Nothing to coalesce, already eventing root\n");
    } else if (rootID_ == id) {
        COALESCE("Ultimate coalescence, got a root event\n");
        eventRoot();
    } else {
        int isDir = f->getFileType() == FOLDER_TYPE;
        bool discard = false;
        COALESCE("Coalescing for: %s\n", id);
        if (pending_.empty())
            COALESCE("Nothing to coalesce, no events yet\n");
        // Example: pending holds B with ancestors {A, root}, and folder A changes. A is a folder
        // listed among B's ancestors, so B is removed and A is added. If A were pending and B then
        // changed, B would be discarded instead.
        for (size_t i = 0; i < pending_.size() && !discard;) {
            Pending &p = pending_[i];
            COALESCE("Examining pending event: %p [%s]\n", (void *)p.event.get(), p.id.c_str());
            bool remove = false;
            for (const std::string &a : ancestors)
                if (a == p.id)
                    discard = true;
            if (discard) {
                COALESCE("Existing event for parent of this file, discarding new event: %s\n", id);
            } else if (p.id == id) {
                COALESCE("Existing event for this file, removing old event: %s\n", id);
                remove = true;
            } else if (isDir) {
                for (const std::string &a : p.ancestors)
                    if (a == id)
                        remove = true;
                if (remove)
                    COALESCE("Existing event for child of this file, removing old event: %s\n",
                             p.id.c_str());
            }
            if (remove) {
                pending_.erase(pending_.begin() + (long)i);
            } else {
                i++;
            }
        }
        if (!discard) {
            VoRef<IZeFSEvent> ev;
            // The check uses the size after the reductions above, so a new event can still be
            // accepted when older ones were removed for it.
            if (pending_.size() > ZEFSEVENT_VFS_MAX_PENDING) {
                COALESCE("Too many events: %d! Just eventing root\n", (int)pending_.size());
                eventRoot();
            } else if (ZeFSEvent__new(ev.out(), ZEFSEVENT_TYPE_URI, uri, isDir) == 0) {
                pending_.push_back(Pending{std::move(ev), id, std::move(ancestors)});
                COALESCE("Adding new event after coalescence: %s\n", id);
            } else {
                eventRoot(); /* a change must not be lost */
            }
        }
    }
}

int64_t ZeFSEventerVFS::lastEvent()
{
    BrMutexGuard g(lock_);
    return lastEvent_;
}

int ZeFSEventerVFS::pendingCount()
{
    BrMutexGuard g(lock_);
    return (int)pending_.size();
}

bool ZeFSEventerVFS::rootEvented()
{
    BrMutexGuard g(lock_);
    return eventRoot_;
}


void *zefsevent__vfsThread(void *)
{
    Shared *s = g_vfs;
    for (;;) {
        int waitMs = VFSEVENT_MAX_WAIT_MS;
        std::vector<VoRef<ZeFSEventerVFS>> ws;

        BrMutexGuard g(s->lock);
        // The round number is read before any work, so a kick made during this pass asks for a
        // later round and is not marked done by it.
        uint64_t round = s->requested;
        ws.reserve(s->list.size());
        for (ZeFSEventerVFS *w : s->list)
            if (w->tryUpref())
                ws.emplace_back(w); /* adopts tryUpref's reference */
        g.unlock();

        for (const VoRef<ZeFSEventerVFS> &w : ws) {
            std::set<std::string> *uris = nullptr;
            bool overflow = false;
            {
                BrMutexGuard wg(w->lock_);
                // The set is taken out of the watcher whole, so onVFSEvent can start a new set
                // while this one is reduced without the lock.
                if (w->lastEvent_) {
                    uris = w->uris_;
                    w->uris_ = nullptr;
                    overflow = w->overflow_;
                    w->overflow_ = false;
                }
            }
            if (!uris && !overflow)
                continue;
            brlog("ZEFSEV", BRLOG_VERBOSE2, "[%p]COALESCE: Coalescing %d pending VFS event URIs...\n",
                  (void *)w.get(), uris ? (int)uris->size() : 0);
            VoRef<IVoQBURI> qroot;
            // Without a product root no URIs can be built, so every change becomes a root event.
            if (qroot.query(w->root_.get(), VOTYPE_IID_IVOQBURI) != 0)
                overflow = true;
            // When uris is null, the loop condition stops before the default iterator is compared
            // or dereferenced.
            for (auto i = uris ? uris->begin() : std::set<std::string>::iterator();
                 uris && i != uris->end() && !overflow; ++i) {
                const std::string &id = *i;
                VoRef<IVoQBURI> u;
                if (VoQBURI__new3(u.out(), qroot->getDeviceid(), qroot->getServiceid(), id.c_str()) == 0)
                    w->coalesce(u.get());
                else
                    overflow = true;
            }
            if (overflow)
                w->coalesce(nullptr);
            delete uris;
        }

        int64_t now = brtime__getTicks();
        for (const VoRef<ZeFSEventerVFS> &w : ws) {
            std::vector<ZeFSEventerVFS::Pending> batch;
            bool rootBatch = false;
            BrMutexGuard wg(w->lock_);
            int64_t seen = w->lastEvent_;
            if (seen) {
                int64_t since = now - seen;
                if (since < 0)
                    since = 0;
                // Example: the last change was 29500 ms ago, so left is 30000 - 29500 + 200 = 700
                // and the next wait is 700 ms. When the change is longer ago, left is at least
                // VFSEVENT_MAX_WAIT_MS and the wait stays at its cap.
                if (since <= ZEFSEVENT_SETTLE_MS) {
                    int64_t left = ZEFSEVENT_SETTLE_MS - since + VFSEVENT_LATE_MS;
                    if (left < waitMs)
                        waitMs = (int)left;
                } else if (w->eventRoot_) {
                    rootBatch = true;
                    w->eventRoot_ = false;
                } else if (!w->pending_.empty()) {
                    batch.swap(w->pending_);
                } else if (!w->uris_ && !w->overflow_) {
                    w->lastEvent_ = 0; /* every change was dropped: nothing to tell */
                }
            }
            wg.unlock();
            if (rootBatch) {
                VoRef<IVoMetadataFile> rf;
                int isDir = 1;
                if (w->vfs_->getFileByID(nullptr, w->rootID_.c_str(), 0, rf.out()) == 0 && rf)
                    isDir = rf->getFileType() == FOLDER_TYPE;
                VoRef<IZeFSEvent> ev;
                // The root event uses the watcher's own URI. If the root cannot be fetched, it is
                // still reported as a folder.
                if (ZeFSEvent__new(ev.out(), ZEFSEVENT_TYPE_URI, w->root_.get(), isDir) == 0)
                    batch.push_back(ZeFSEventerVFS::Pending{std::move(ev), w->rootID_, {}});
                if (batch.empty()) {
                    wg.lock(w->lock_);
                    w->eventRoot_ = true; /* tried again on the next round */
                    wg.unlock();
                }
            }
            // deliver is reached with no lock held, so sinks may call back into the watcher.
            if (!batch.empty())
                w->deliver(batch, seen);
        }

        ws.clear();

        g.lock(s->lock);
        s->done = round;
        brcond__broadcast(s->roundDone);
        // The thread waits only if no kick arrived during the pass; otherwise it starts the next
        // round at once.
        if (s->requested == round)
            brcond__timedWait(s->wake, s->lock, waitMs);
        g.unlock();
    }
    return nullptr;
}

void ZeFSEventerVFS::deliver(std::vector<Pending> &batch, int64_t seen)
{
    brlist_s list; /* borrows the batch's references */
    brlist__init(&list, brallocator__default());
    int rc = 0;
    for (Pending &p : batch)
        if (!brlist__append(&list, p.event.get())) {
            rc = BRERR_NOMEM;
            break;
        }
    VoRef<VoListIterator> it;
    if (rc == 0)
        rc = VoListIterator__new(it.out(), &list, VOTYPE_IID_IZEFSEVENT, VOLIST_COPY, nullptr);
    if (rc == 0)
        rc = notifyList(it.get());
    it.reset();
    while (list.head)
        brlist__popFront(&list);

    int64_t now = brtime__getTicks();
    BrMutexGuard g(lock_);
    // On success, lastEvent_ is cleared only when nothing arrived during delivery. Otherwise the
    // next settle check handles the new changes.
    if (rc == 0) {
        /* Changes that came in while the sinks ran stay due. */
        if (lastEvent_ == seen && !uris_ && !overflow_ && !eventRoot_ && pending_.empty())
            lastEvent_ = 0;
        batch.clear();
    } else if (rc == BRERR_INPROGRESS) {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Sink wasn't ready for events, keeping them for another %dms...\n",
              (void *)this, ZEFSEVENT_SETTLE_MS);
        if (eventRoot_) {
            batch.clear();
        } else {
            /* The batch goes back in front of what came in meanwhile. */
            batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                         std::make_move_iterator(pending_.end()));
            pending_.swap(batch);
            batch.clear();
        }
        lastEvent_ = now;
    } else {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Sink failed to consume events, must event the root\n", (void *)this);
        batch.clear();
        eventRoot();
        lastEvent_ = now;
    }
}

static int makeShared()
{
    // call_once runs the setup only once, so a failed setup leaves rc at its error for every later
    // watcher.
    static int rc = BRERR_NOMEM;
    std::call_once(g_vfsOnce, [] {
        Shared *s = new (std::nothrow) Shared;
        brthread_s *t = nullptr;
        if (!s || brmutex__new(&s->lock, BRMUTEX_PLAIN, "zefsevent_vfs thread") < 0 || brcond__new(&s->wake) < 0 ||
            brcond__new(&s->roundDone) < 0) {
            brlog("ZEFSEV", BRLOG_ERROR, "Failed to set up the service folder watcher thread\n");
            return; /* kept: nothing is retried */
        }
        // g_vfs is published before the thread starts, because the thread reads it on entry.
        g_vfs = s;
        if (brthread__create(&t, zefsevent__vfsThread, nullptr, "FSEVENT") < 0) {
            brlog("ZEFSEV", BRLOG_ERROR, "Failed to start the service folder watcher thread\n");
            g_vfs = nullptr;
            return;
        }
        brthread__detach(t);
        rc = 0;
    });
    return rc;
}

int ZeFSEventerVFS__new(IZeFSEventer **out, IVoURI *uri, int flags)
{
    *out = nullptr;
    VoRef<IVoQBURI> q;
    // Both a device ID and a service ID are needed to find the file system.
    if (!uri || q.query(uri, VOTYPE_IID_IVOQBURI) != 0 || !q->getDeviceid() || !q->getServiceid())
        return BRERR_INVAL;
    VoRef<IVoObj> root;
    VoRef<IVoVFSRoot> vroot;
    VoRef<IVoVFS> vfs;
    VoRef<IVoVFSEventRegistry> reg;
    int rc;
    if ((rc = voroot__get(root.out())) < 0 || (rc = vroot.query(root.get(), VOTYPE_IID_IVOVFSROOT)) < 0 ||
        (rc = vroot->getVFS(q->getDeviceid(), q->getServiceid(), vfs.out())) < 0 ||
        (rc = vfs ? reg.query(vfs.get(), VOTYPE_IID_IVOVFSEVENTREGISTRY) : BRERR_NOTIMPL) < 0)
        return rc;
    // The shared list and thread are made only after the file system and registry are found, so a
    // URI that cannot be watched starts nothing.
    if ((rc = makeShared()) < 0)
        return rc;
    VoRef<ZeFSEventerVFS> w;
    if ((rc = vo__make(w.out(), uri, flags)) < 0)
        return rc;
    // Without a file ID, the root is "0", which walk treats as the top of the service's tree.
    w->rootID_ = q->getFileid() && *q->getFileid() ? q->getFileid() : "0";
    VoRef<IVoStr> text;
    if (uri->toString(text.out()) == 0 && text)
        w->rootText_ = text->text();
    w->vfs_ = std::move(vfs);
    w->events_ = VoRef<IVoVFSEventRegistry>::retain(reg.get());
    brlog("ZEFSEV", BRLOG_INFO, "[%p]New FS listener: '%s'\n", (void *)w.get(), w->rootText_.c_str());

    {
        BrMutexGuard g(g_vfs->lock);
        // The check happens before anything is listed or registered, so on BRERR_TOOMANY the new
        // watcher is ended only by w's reference.
        if (g_vfs->list.size() >= VFSEVENT_MAX_WATCHERS)
            return BRERR_TOOMANY;
        g_vfs->list.push_back(w.get());
        w->upref(); /* the list's */
    }
    if ((rc = reg->addListener(w.get())) < 0) {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Failed to register VFS event listener for %s:%s: %d\n",
              (void *)w.get(), q->getDeviceid(), q->getServiceid(), rc);
        {
            BrMutexGuard g(g_vfs->lock);
            std::erase(g_vfs->list, w.get());
        }
        // The count is lowered directly rather than through dnref, so this undo never starts the
        // leaving path.
        w->refs_.down(); /* the list's; the maker's goes with w */
        return rc;
    }
    brlog("ZEFSEV", BRLOG_INFO, "[%p]Registered VFS event listener for %s:%s\n", (void *)w.get(),
          q->getDeviceid(), q->getServiceid());
    // Setting registered_ last lets dnref unregister and unlist the watcher only once both are in
    // place.
    __atomic_store_n(&w->registered_, true, __ATOMIC_RELEASE);
    *out = w.release();
    return 0;
}

int zefsevent__vfsKick(int timeoutMs)
{
    if (!g_vfs)
        return BRERR_BADSTATE;
    BrMutexGuard g(g_vfs->lock);
    // The wait ends only when done reaches this number, which the thread sets at the end of a
    // round that read requested after this increment.
    uint64_t want = ++g_vfs->requested;
    brcond__broadcast(g_vfs->wake);
    int rc = 0;
    while (g_vfs->done < want && rc == 0)
        if (brcond__timedWait(g_vfs->roundDone, g_vfs->lock, timeoutMs) == BRERR_AGAIN)
            rc = BRERR_TIMEDOUT;
    return rc;
}
