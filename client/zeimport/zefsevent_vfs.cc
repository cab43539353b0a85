#include "client/zeimport/zefsevent_vfs.h"

#include <string.h>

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
    releasePending(pending_);
    if (uris_) {
        if (!uris_->empty())
            brlog("ZEFSEV", BRLOG_ERROR, "[%p]Destroying FS listener with %d URIs to coalesce: '%s'\n",
                  (void *)this, (int)uris_->size(), rootText_.c_str());
        delete uris_;
    }
    vo__release(events_);
    vo__release(vfs_);
}

void ZeFSEventerVFS::releasePending(std::vector<Pending> &list)
{
    for (Pending &p : list)
        p.event->dnref();
    list.clear();
}

int ZeFSEventerVFS::dnref()
{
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
    if (!__atomic_load_n(&registered_, __ATOMIC_ACQUIRE)) {
        /* still being made: the maker holds it */
        __atomic_store_n(&closing_, 0, __ATOMIC_RELEASE);
        return n;
    }
    brlog("ZEFSEV", BRLOG_INFO, "[%p]Removed FS listener: '%s'\n", (void *)this, rootText_.c_str());
    upref(); /* held across the leaving */
    if (events_->removeListener(this) == 0)
        brlog("ZEFSEV", BRLOG_INFO, "[%p]Unregistered VFS event listener for: '%s'\n", (void *)this,
              rootText_.c_str());
    bool listed = false;
    brmutex__lock(g_vfs->lock);
    for (size_t i = 0; i < g_vfs->list.size(); i++)
        if (g_vfs->list[i] == this) {
            g_vfs->list.erase(g_vfs->list.begin() + (long)i);
            listed = true;
            break;
        }
    brmutex__unlock(g_vfs->lock);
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
    if (!id || !*id || strnlen(id, VFSEVENT_MAX_ID + 1) > VFSEVENT_MAX_ID)
        return 0;
    brlog("ZEFSEV", BRLOG_VERBOSE2, "*** RECEIVED VFS EVENT *** '%s': %p [0x%x][%s]\n", rootText_.c_str(),
          (void *)this, event->kind, id);
    int64_t now = brtime__getTicks();
    brmutex__lock(lock_);
    if (now > lastEvent_)
        lastEvent_ = now;
    if (!uris_)
        uris_ = new (std::nothrow) std::set<std::string>;
    if (!uris_ || uris_->size() >= ZEFSEVENT_VFS_MAX_URIS) {
        overflow_ = true;
    } else {
        try {
            uris_->insert(id);
        } catch (const std::bad_alloc &) {
            overflow_ = true;
        }
    }
    brmutex__unlock(lock_);
    return 0;
}

void ZeFSEventerVFS::eventRoot()
{
    eventRoot_ = true;
    releasePending(pending_);
}

/* 1 when the walk from `file` reached the root, 0 when it left the service's
 * tree elsewhere (or went on too long: parents the service names may form a
 * loop), -1 when a parent could not be fetched. The IDs of the parents
 * passed, the root's last, go to `ancestors`. */
int ZeFSEventerVFS::walk(IVoMetadataFile *file, std::vector<std::string> *ancestors)
{
    IVoMetadataFile *cur = file;
    cur->upref();
    int rc = 0;
    for (int depth = 0; depth < ZEFSEVENT_VFS_MAX_DEPTH; depth++) {
        const char *id = cur->getID();
        if (id && rootID_ == id) {
            if (cur != file)
                COALESCE("Hit root parent, don't care about further parents!\n");
            rc = 1;
            break;
        }
        if (!id || !strcmp(id, "0")) {
            COALESCE("Hit root, don't care about further parents!\n");
            break;
        }
        const char *pid = cur->getParentID();
        IVoMetadataFile *parent = nullptr;
        if (!pid || !*pid || vfs_->getFileByID(nullptr, pid, 0, &parent) != 0 || !parent) {
            rc = pid && *pid ? -1 : 0;
            break;
        }
        COALESCE("Got parent: %s\n", pid);
        try {
            ancestors->push_back(pid);
        } catch (const std::bad_alloc &) {
            parent->dnref();
            rc = -1;
            break;
        }
        cur->dnref();
        cur = parent;
    }
    cur->dnref();
    return rc;
}

void ZeFSEventerVFS::coalesce(IVoQBURI *uri)
{
    IVoQBURI *qroot = nullptr;
    IVoMetadataFile *f = nullptr;
    std::vector<std::string> ancestors;
    const char *id = nullptr;
    int inside = 0;

    if (!uri) {
        COALESCE("Nothing to coalesce, just eventing root\n");
        brmutex__lock(lock_);
        eventRoot();
        brmutex__unlock(lock_);
        return;
    }
    if (root_->getifc(VOTYPE_IID_IVOQBURI, (void **)&qroot) != 0) {
        brlog__verifyFailed(__FILE__, __LINE__,
                            "m_uri->getifc((0x10000000 | 0x002b), (void**)&qburiRoot)==0");
        goto done;
    }
    id = uri->getFileid();
    if (!id || vfs_->getFileByID(nullptr, id, 0, &f) != 0 || !f) {
        brlog__verifyFailed(
            __FILE__, __LINE__,
            "m_vfs->getFileByID(((brptrint_t)0), qburi->getFileid(), 0, &f)==0");
        goto done;
    }
    inside = walk(f, &ancestors);

    brmutex__lock(lock_);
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
        for (size_t i = 0; i < pending_.size() && !discard;) {
            Pending &p = pending_[i];
            COALESCE("Examining pending event: %p [%s]\n", (void *)p.event, p.id.c_str());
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
                p.event->dnref();
                pending_.erase(pending_.begin() + (long)i);
            } else {
                i++;
            }
        }
        if (!discard) {
            IZeFSEvent *ev = nullptr;
            if (pending_.size() > ZEFSEVENT_VFS_MAX_PENDING) {
                COALESCE("Too many events: %d! Just eventing root\n", (int)pending_.size());
                eventRoot();
            } else if (ZeFSEvent__new(&ev, ZEFSEVENT_TYPE_URI, uri, isDir) == 0) {
                try {
                    pending_.push_back(Pending{ev, id, std::move(ancestors)});
                    COALESCE("Adding new event after coalescence: %s\n", id);
                } catch (const std::bad_alloc &) {
                    ev->dnref();
                    eventRoot();
                }
            } else {
                eventRoot(); /* a change must not be lost */
            }
        }
    }
    brmutex__unlock(lock_);
done:
    vo__release(f);
    vo__release(qroot);
}

int64_t ZeFSEventerVFS::lastEvent()
{
    brmutex__lock(lock_);
    int64_t v = lastEvent_;
    brmutex__unlock(lock_);
    return v;
}

int ZeFSEventerVFS::pendingCount()
{
    brmutex__lock(lock_);
    int v = (int)pending_.size();
    brmutex__unlock(lock_);
    return v;
}

bool ZeFSEventerVFS::rootEvented()
{
    brmutex__lock(lock_);
    bool v = eventRoot_;
    brmutex__unlock(lock_);
    return v;
}


void *zefsevent__vfsThread(void *)
{
    Shared *s = g_vfs;
    for (;;) {
        int waitMs = VFSEVENT_MAX_WAIT_MS;
        std::vector<ZeFSEventerVFS *> ws;

        brmutex__lock(s->lock);
        uint64_t round = s->requested;
        try {
            ws.reserve(s->list.size());
            for (ZeFSEventerVFS *w : s->list)
                if (w->tryUpref())
                    ws.push_back(w);
        } catch (const std::bad_alloc &) {
        }
        brmutex__unlock(s->lock);

        for (ZeFSEventerVFS *w : ws) {
            std::set<std::string> *uris = nullptr;
            bool overflow = false;
            brmutex__lock(w->lock_);
            if (w->lastEvent_) {
                uris = w->uris_;
                w->uris_ = nullptr;
                overflow = w->overflow_;
                w->overflow_ = false;
            }
            brmutex__unlock(w->lock_);
            if (!uris && !overflow)
                continue;
            brlog("ZEFSEV", BRLOG_VERBOSE2, "[%p]COALESCE: Coalescing %d pending VFS event URIs...\n",
                  (void *)w, uris ? (int)uris->size() : 0);
            IVoQBURI *qroot = nullptr;
            if (w->root_->getifc(VOTYPE_IID_IVOQBURI, (void **)&qroot) != 0)
                overflow = true;
            for (auto i = uris ? uris->begin() : std::set<std::string>::iterator();
                 uris && i != uris->end() && !overflow; ++i) {
                const std::string &id = *i;
                IVoQBURI *u = nullptr;
                if (VoQBURI__new3(&u, qroot->getDeviceid(), qroot->getServiceid(), id.c_str()) == 0) {
                    w->coalesce(u);
                    u->dnref();
                } else {
                    overflow = true;
                }
            }
            if (overflow)
                w->coalesce(nullptr);
            vo__release(qroot);
            delete uris;
        }

        int64_t now = brtime__getTicks();
        for (ZeFSEventerVFS *w : ws) {
            std::vector<ZeFSEventerVFS::Pending> batch;
            bool rootBatch = false;
            brmutex__lock(w->lock_);
            int64_t seen = w->lastEvent_;
            if (seen) {
                int64_t since = now - seen;
                if (since < 0)
                    since = 0;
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
            brmutex__unlock(w->lock_);
            if (rootBatch) {
                IVoMetadataFile *rf = nullptr;
                int isDir = 1;
                if (w->vfs_->getFileByID(nullptr, w->rootID_.c_str(), 0, &rf) == 0 && rf)
                    isDir = rf->getFileType() == FOLDER_TYPE;
                vo__release(rf);
                IZeFSEvent *ev = nullptr;
                if (ZeFSEvent__new(&ev, ZEFSEVENT_TYPE_URI, w->root_, isDir) == 0) {
                    try {
                        batch.push_back(ZeFSEventerVFS::Pending{ev, w->rootID_, {}});
                    } catch (const std::bad_alloc &) {
                        ev->dnref();
                    }
                }
                if (batch.empty()) {
                    brmutex__lock(w->lock_);
                    w->eventRoot_ = true; /* tried again on the next round */
                    brmutex__unlock(w->lock_);
                }
            }
            if (!batch.empty())
                w->deliver(batch, seen);
        }

        for (ZeFSEventerVFS *w : ws)
            w->dnref();

        brmutex__lock(s->lock);
        s->done = round;
        brcond__broadcast(s->roundDone);
        if (s->requested == round)
            brcond__timedWait(s->wake, s->lock, waitMs);
        brmutex__unlock(s->lock);
    }
    return nullptr;
}

void ZeFSEventerVFS::deliver(std::vector<Pending> &batch, int64_t seen)
{
    ZeFSEventerVFS *w = this;
    brlist_s list;
    brlist__init(&list, brallocator__default());
    int rc = 0;
    for (ZeFSEventerVFS::Pending &p : batch)
        if (!brlist__append(&list, p.event)) {
            rc = -19;
            break;
        }
    VoListIterator *it = nullptr;
    if (rc == 0)
        rc = VoListIterator__new(&it, &list, VOTYPE_IID_IZEFSEVENT, VOLIST_COPY, nullptr);
    if (rc == 0) {
        rc = w->notifyList(it);
        it->dnref();
    }
    while (list.head)
        brlist__popFront(&list);

    int64_t now = brtime__getTicks();
    brmutex__lock(w->lock_);
    if (rc == 0) {
        /* Changes that came in while the sinks ran stay due. */
        if (w->lastEvent_ == seen && !w->uris_ && !w->overflow_ && !w->eventRoot_ &&
            w->pending_.empty())
            w->lastEvent_ = 0;
        w->releasePending(batch);
    } else if (rc == -22) {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Sink wasn't ready for events, keeping them for another %dms...\n",
              (void *)w, ZEFSEVENT_SETTLE_MS);
        if (w->eventRoot_) {
            w->releasePending(batch);
        } else {
            try {
                batch.insert(batch.end(), w->pending_.begin(), w->pending_.end());
                w->pending_.swap(batch);
                batch.clear();
            } catch (const std::bad_alloc &) {
                w->releasePending(batch);
                w->eventRoot();
            }
        }
        w->lastEvent_ = now;
    } else {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Sink failed to consume events, must event the root\n", (void *)w);
        w->releasePending(batch);
        w->eventRoot();
        w->lastEvent_ = now;
    }
    brmutex__unlock(w->lock_);
}

static int makeShared()
{
    static int rc = -19;
    std::call_once(g_vfsOnce, [] {
        Shared *s = new (std::nothrow) Shared;
        brthread_s *t = nullptr;
        if (!s || brmutex__new(&s->lock, "zefsevent_vfs:659") < 0 || brcond__new(&s->wake) < 0 ||
            brcond__new(&s->roundDone) < 0) {
            brlog("ZEFSEV", BRLOG_ERROR, "Failed to set up the service folder watcher thread\n");
            return; /* kept: nothing is retried */
        }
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
    IVoQBURI *q = nullptr;
    IVoObj *root = nullptr;
    IVoVFSRoot *vroot = nullptr;
    IVoVFS *vfs = nullptr;
    IVoVFSEventRegistry *reg = nullptr;
    ZeFSEventerVFS *w = nullptr;
    IVoStr *text = nullptr;
    int rc = 0;

    *out = nullptr;
    if (!uri || uri->getifc(VOTYPE_IID_IVOQBURI, (void **)&q) != 0 || !q->getDeviceid() ||
        !q->getServiceid()) {
        rc = -6;
        goto done;
    }
    if ((rc = voroot__get(&root)) < 0 ||
        (rc = root->getifc(VOTYPE_IID_IVOVFSROOT, (void **)&vroot)) < 0 ||
        (rc = vroot->getVFS(q->getDeviceid(), q->getServiceid(), &vfs)) < 0 ||
        (rc = vfs ? vfs->getifc(VOTYPE_IID_IVOVFSEVENTREGISTRY, (void **)&reg) : -4) < 0)
        goto done;
    if ((rc = makeShared()) < 0)
        goto done;
    w = new (std::nothrow) ZeFSEventerVFS(uri, flags);
    if (!w || w->status() < 0) {
        rc = -19;
        goto done;
    }
    try {
        w->rootID_ = q->getFileid() && *q->getFileid() ? q->getFileid() : "0";
        if (uri->toString(&text) == 0 && text)
            w->rootText_ = text->text();
    } catch (const std::bad_alloc &) {
        rc = -19;
        goto done;
    }
    w->vfs_ = vfs;
    vfs = nullptr;
    w->events_ = reg;
    reg->upref();
    brlog("ZEFSEV", BRLOG_INFO, "[%p]New FS listener: '%s'\n", (void *)w, w->rootText_.c_str());

    brmutex__lock(g_vfs->lock);
    if (g_vfs->list.size() >= VFSEVENT_MAX_WATCHERS) {
        rc = -14;
    } else {
        try {
            g_vfs->list.push_back(w);
            w->upref();
        } catch (const std::bad_alloc &) {
            rc = -19;
        }
    }
    brmutex__unlock(g_vfs->lock);
    if (rc < 0)
        goto done;
    if ((rc = reg->addListener(w)) < 0) {
        brlog("ZEFSEV", BRLOG_ERROR, "[%p]Failed to register VFS event listener for %s:%s: %d\n", (void *)w,
              q->getDeviceid(), q->getServiceid(), rc);
        brmutex__lock(g_vfs->lock);
        std::erase(g_vfs->list, w);
        brmutex__unlock(g_vfs->lock);
        w->refs_.down(); /* the list's; the maker's is dropped below */
        goto done;
    }
    brlog("ZEFSEV", BRLOG_INFO, "[%p]Registered VFS event listener for %s:%s\n", (void *)w,
          q->getDeviceid(), q->getServiceid());
    __atomic_store_n(&w->registered_, true, __ATOMIC_RELEASE);
    *out = w;
    w = nullptr;
done:
    vo__release(text);
    vo__release(w);
    vo__release(reg);
    vo__release(vfs);
    vo__release(vroot);
    vo__release(root);
    vo__release(q);
    return rc;
}

int zefsevent__vfsKick(int timeoutMs)
{
    if (!g_vfs)
        return -5;
    brmutex__lock(g_vfs->lock);
    uint64_t want = ++g_vfs->requested;
    brcond__broadcast(g_vfs->wake);
    int rc = 0;
    while (g_vfs->done < want && rc == 0)
        if (brcond__timedWait(g_vfs->roundDone, g_vfs->lock, timeoutMs) == -2)
            rc = -11;
    brmutex__unlock(g_vfs->lock);
    return rc;
}
