/* ZeFSApp: the caches. The node table (id -> node, one reference each), the
 * file index (file key -> node, no reference), NCACHE ((parent id, name,
 * case-insensitive) -> child id, and the names found missing, which
 * expire after 60 s) and FLRU (file key -> the service's file record,
 * bounded in bytes and evicted by whole folders: zefsapp_flru.cc). All
 * four are guarded by the app lock; the service calls of the lookups run
 * without it, so two threads may fetch the same record and the later
 * insert finds the earlier one. */
#include <string.h>
#include <strings.h>

#include "core/brhash.h"
#include "core/brlog.h"
#include "vfs/vovfs_rpcfile.h"
#include "zefs/zefsapp.h"

#define TAG "ZEFSAP"

/* The key of a name under `parent`, from the name folded as strcasecmp
 * folds it, so that names equal to it compare equal. */
static ZeFSNCKey ncacheKey(uint64_t parent, const char *name)
{
    size_t n = strlen(name);
    char small[ZEFS_NAME_MAX + 1];
    std::string large;
    char *folded = small;
    if (n > ZEFS_NAME_MAX) {
        large.resize(n);
        folded = &large[0];
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        folded[i] = (char)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    ZeFSNCKey k{parent, {}, brhash__keyed(folded, n)};
    for (size_t i = 0; i < n && i < ZEFS_NCACHE_HEAD; i++)
        k.head[i / 8] |= (uint64_t)(unsigned char)folded[i] << (56 - 8 * (i % 8));
    return k;
}

static bool expired(int64_t used, int64_t now, int flags)
{
    return !(flags & ZEFS_NCACHE_TOUCH) && used && now - used > ZEFS_NCACHE_TTL_MS;
}

std::string ZeFSApp::keyText(const ZeFSFileKey &k, int level)
{
    if (!brlog__wouldLog(level))
        return std::string();
    return k.dev() + ":" + k.svc() + ":" + k.fid;
}

ZeFSNode *ZeFSApp::indexFind(const ZeFSFileKey &key)
{
    ZeFSNode **at = index_.find(key);
    return at ? *at : nullptr;
}

void ZeFSApp::indexPut(ZeFSNode *n)
{
    index_.put(n);
}

void ZeFSApp::indexDrop(ZeFSNode *n)
{
    ZeFSNode **at = index_.find(n->key());
    if (at && *at == n)
        index_.erase(at);
}

size_t ZeFSApp::ncacheSize()
{
    BrMutexGuard g(lock_);
    return ncacheCount_ + ncacheMissing_.size();
}

void ZeFSApp::ncacheErase(std::unordered_map<uint64_t, ZeFSNCFolder>::iterator folder,
                          ZeFSNCEntry *at)
{
    folder->second.erase(at);
    ncacheCount_--;
    if (folder->second.empty())
        ncache_.erase(folder);
}

bool ZeFSApp::ncacheNameOf(ZeFSNode *node, std::string *out)
{
    if (node->ownName(out))
        return true;
    IVoMetadataFile *rec = node->cached.rec.get();
    if (!rec || !rec->getName())
        return false;
    *out = rec->getName();
    return true;
}

int ZeFSApp::ncacheFindMissing(const ZeFSNCKey &key, const char *name, int64_t now, int flags)
{
    for (auto it = ncacheMissing_.lower_bound(key); it != ncacheMissing_.end() && it->first == key;
         ++it) {
        ZeFSNCMissing &m = it->second;
        if (strcasecmp(m.name.c_str(), name) != 0)
            continue;
        /* One entry a name: ncacheAdd drops the one it replaces. */
        if (expired(m.added, now, flags)) {
            brlog(TAG, BRLOG_VERBOSE, "NCACHE EXPIRE %llu [%-.*s] -- [%lld]\n",
                  (unsigned long long)key.parent, 32, name, (long long)(now - m.added));
            ncacheMissing_.erase(it);
            return 0;
        }
        if (flags & ZEFS_NCACHE_DROP_NEGATIVE) {
            brlog(TAG, BRLOG_VERBOSE, "NCACHE REPLAC %llu [%-.*s] %llu\n",
                  (unsigned long long)key.parent, 32, name, 0ULL);
            ncacheMissing_.erase(it);
            return 0;
        }
        brlog(TAG, BRLOG_VERBOSE, "NCACHE NEGHIT %llu [%-.*s] -- [%s]\n",
              (unsigned long long)key.parent, 32, name, name);
        return BRERR_UNSPECIFIED;
    }
    return 0;
}

void ZeFSApp::ncacheKeepMissing(const ZeFSNCKey &key, const char *name, int64_t now)
{
    if (ncacheMissing_.size() >= ZEFS_NCACHE_MISSING_MAX) {
        /* The expired go first, then the oldest: a scan of a bounded
         * table, after the service call that found the name missing. */
        auto oldest = ncacheMissing_.end();
        for (auto it = ncacheMissing_.begin(); it != ncacheMissing_.end();) {
            if (expired(it->second.added, now, 0)) {
                it = ncacheMissing_.erase(it);
                continue;
            }
            if (it->second.added &&
                (oldest == ncacheMissing_.end() || it->second.added < oldest->second.added))
                oldest = it;
            ++it;
        }
        if (ncacheMissing_.size() >= ZEFS_NCACHE_MISSING_MAX && oldest != ncacheMissing_.end())
            ncacheMissing_.erase(oldest);
        if (ncacheMissing_.size() >= ZEFS_NCACHE_MISSING_MAX)
            return; /* all permanent: the core keeps none of its own */
    }
    ncacheMissing_.emplace(key, ZeFSNCMissing{name, now});
}

int ZeFSApp::ncacheFind(uint64_t parent, const char *name, ZeFSNode **out, int64_t now,
                        int flags)
{
    ZeFSNCKey key = ncacheKey(parent, name);
    BrMutexGuard g(lock_);
    int result = ncacheFindMissing(key, name, now, flags);
    if (result)
        return result;
    auto ft = ncache_.find(parent);
    ZeFSNCEntry *e = ft == ncache_.end() ? nullptr : ft->second.find(key.hash);
    if (!e)
        return 0;
    if (expired(e->used, now, flags)) {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE EXPIRE %llu [%-.*s] -- [%lld]\n", (unsigned long long)parent,
              32, name, (long long)(now - e->used));
        ncacheErase(ft, e);
        return 0;
    }
    auto nt = nodes_.find(e->child);
    if (nt == nodes_.end()) {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE STALE  %llu [%-.*s]\n", (unsigned long long)parent, 32,
              name);
        ncacheErase(ft, e);
        return 0;
    }
    ZeFSNode *node = nt->second.get();
    std::string cur;
    if (!ncacheNameOf(node, &cur)) {
        /* A name that cannot be read now answers for no name: the entry
         * goes, and the child lives on without it, so the folder's
         * listing no longer proves a name absent. */
        brlog(TAG, BRLOG_VERBOSE, "NCACHE REMOVE %llu [%-.*s] -- [%s]\n", (unsigned long long)parent,
              32, name, name);
        ncacheErase(ft, e);
        auto pt = nodes_.find(parent);
        if (pt != nodes_.end())
            pt->second->forgetListing();
        return 0;
    }
    if (strcasecmp(cur.c_str(), name) != 0) {
        /* The child's name now (renamed elsewhere), or another name of
         * the same hash: not this name. */
        brlog(TAG, BRLOG_VERBOSE4, "NCACHE HITPFX %llu [%-.*s] -- [%3lld] [%s] [%s]\n",
              (unsigned long long)parent, 32, cur.c_str(), (long long)(now - e->added), name,
              cur.c_str());
        return 0;
    }
    if (flags & ZEFS_NCACHE_FORGET) {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE REMOVE %llu [%-.*s] -- [%s]\n", (unsigned long long)parent,
              32, name, name);
        ncacheErase(ft, e);
    } else if (flags & ZEFS_NCACHE_TOUCH) {
        e->used = e->used ? now : 0;
        brlog(TAG, BRLOG_VERBOSE, "NCACHE HIT TU %llu [%-.*s] -- [  0] [%s]\n",
              (unsigned long long)parent, 32, name, name);
    } else {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE HIT    %llu [%-.*s] -- [%3lld] [%s]\n",
              (unsigned long long)parent, 32, name, (long long)(e->added ? now - e->added : 0),
              name);
    }
    if (out)
        *out = vo__retain(node);
    return 1;
}

int ZeFSApp::ncacheAdd(uint64_t parent, const char *name, uint64_t child, int64_t now)
{
    if (!name)
        return BRERR_INVAL;
    BrMutexGuard g(lock_);
    VoRef<ZeFSNode> found;
    int rc = ncacheFind(parent, name, found.out(), now, ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_TOUCH);
    if (rc == 1 && found && found->getId() != child) {
        /* The name now belongs to another node: the old entry goes. */
        ncacheFind(parent, name, found.out(), now, ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
        rc = 0;
    }
    found.reset();
    if (rc == 1) {
        brlog(TAG, BRLOG_VERBOSE5, "NCACHE BUSY   %llu [%-.*s] -- [%s] %llu\n", (unsigned long long)parent,
              32, name, name, (unsigned long long)child);
        return BRERR_BUSY;
    }
    ZeFSNCKey key = ncacheKey(parent, name);
    brlog(TAG, BRLOG_VERBOSE, "NCACHE ADD    %llu [%-.*s] -- [%s] %llu\n", (unsigned long long)parent, 32,
          name, name, (unsigned long long)child);
    /* An insert that runs out of memory throws, as every table's here. */
    if (child) {
        ZeFSNCFolder &names = ncache_[parent];
        if (ZeFSNCEntry *held = names.find(key.hash)) {
            /* The hash's entry answers another name (see ncacheFind):
             * this name takes its place. Should that name still be its
             * child's (two names of one hash), the child is without an
             * entry now, so the folder's listing no longer proves a name
             * absent. */
            *held = ZeFSNCEntry{key.hash, child, now, now};
            auto pt = nodes_.find(parent);
            if (pt != nodes_.end())
                pt->second->forgetListing();
        } else {
            names.put(ZeFSNCEntry{key.hash, child, now, now});
            ncacheCount_++;
        }
    } else
        ncacheKeepMissing(key, name, now);
    return 0;
}

void ZeFSApp::ncacheRemoveChildren(uint64_t id)
{
    BrMutexGuard g(lock_);
    /* Without its entries the folder's last listing proves nothing. */
    auto nt = nodes_.find(id);
    if (nt != nodes_.end())
        nt->second->forgetListing();
    auto ft = ncache_.find(id);
    if (ft != ncache_.end()) {
        if (brlog__wouldLog(BRLOG_VERBOSE)) {
            ft->second.forEach([&](const ZeFSNCEntry &e) {
                std::string name;
                auto ct = nodes_.find(e.child);
                if (ct != nodes_.end())
                    ncacheNameOf(ct->second.get(), &name);
                brlog(TAG, BRLOG_VERBOSE, "NCACHE REMOVE %llu -- [%-.*s] %llu\n",
                      (unsigned long long)id, 32, name.c_str(), (unsigned long long)e.child);
            });
        }
        ncacheCount_ -= ft->second.size();
        ncache_.erase(ft);
    }
    ZeFSNCKey key{id, {}, 0};
    for (auto it = ncacheMissing_.lower_bound(key);
         it != ncacheMissing_.end() && it->first.parent == id;) {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE NEGREM %llu -- [%-.*s] %llu\n", (unsigned long long)id, 32,
              it->second.name.c_str(), 0ULL);
        it = ncacheMissing_.erase(it);
    }
}

int ZeFSApp::nodeForFile(ZeFSNode **out, IVoMetadataFile *file, uint64_t parent, int64_t now,
                         ZeFSNodeService *svc)
{
    if (out)
        *out = nullptr;
    ZeFSFileKey key;
    zefsnode__keyOf(file, svc, &key);
    std::string name = file->getName() ? file->getName() : "";

    VoRef<ZeFSNode> n;
    {
        BrMutexGuard g(lock_);
        if (ZeFSNode *known = indexFind(key)) {
            n = VoRef<ZeFSNode>::retain(known);
            char oldName[1024];
            n->getName(oldName, sizeof oldName);
            int writers;
            {
                BrMutexGuard counts(countLock_);
                writers = n->openWriters();
            }
            if (!writers) {
                updateFileLRU(n.get(), file, ZEFS_FLRU_UPDATE);
                brlog(TAG, BRLOG_VERBOSE, "NODE UPDATE   %llu -- [%s] %llu\n",
                      (unsigned long long)parent, name.c_str(), (unsigned long long)n->getId());
            } else {
                updateFileLRU(n.get(), file, ZEFS_FLRU_PUT);
                brlog(TAG, BRLOG_VERBOSE, "NODE UPD SKIP %llu -- [%s] %llu (%d WFDS)\n",
                      (unsigned long long)parent, name.c_str(), (unsigned long long)n->getId(),
                      writers);
            }
            /* The service shows the record in another folder than the
             * node's (a move whose outcome this drive could not learn, or
             * one made elsewhere): the node follows it there, as after a
             * move of ours, so that both folders list it where it is. */
            uint64_t old = n->getParentId();
            if (parent && old != parent) {
                brlog(TAG, BRLOG_WARNING, "ACK! DIFFERENT PNODEID! %llu != %llu\n",
                      (unsigned long long)old, (unsigned long long)parent);
                VoRef<ZeFSNode> held; /* its name there, unless another took it */
                if (ncacheFind(old, oldName, held.out(), now, ZEFS_NCACHE_DROP_NEGATIVE) == 1 &&
                    held.get() == n.get())
                    ncacheFind(old, oldName, held.out(), now,
                               ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
                held.reset();
                auto from = nodes_.find(old);
                if (from != nodes_.end())
                    from->second->childRemoved(n->getId());
                n->setParentId(parent);
                auto to = nodes_.find(parent);
                if (to != nodes_.end())
                    to->second->childAdded(n->getId());
            }
        } else {
            n.reset(new (std::nothrow) ZeFSNode(this, ++nextId_, parent, file, svc));
            if (!n)
                return BRERR_NOMEM;
            indexPut(n.get());
            nodes_[n->getId()] = VoRef<ZeFSNode>::retain(n.get());
            updateFileLRU(n.get(), file, ZEFS_FLRU_PUT);
        }
    }
    if (parent && !name.empty())
        ncacheAdd(parent, name.c_str(), n->getId(), now);
    if (out)
        *out = n.release();
    return 0;
}

int ZeFSApp::registerNode(ZeFSNode *node, uint64_t parent, int64_t now)
{
    {
        BrMutexGuard g(lock_);
        nodes_[node->getId()] = VoRef<ZeFSNode>::retain(node);
    }
    std::string name;
    if (parent && node->ownName(&name) && !name.empty())
        ncacheAdd(parent, name.c_str(), node->getId(), now);
    return 0;
}

bool ZeFSApp::freshChildren(ZeFSNode *folder, std::vector<uint64_t> *out)
{
    out->clear();
    int64_t now = brtime__getTicks();
    bool ok;
    {
        BrMutexGuard g(lock_);
        int64_t listed = folder->listingTime();
        ok = listed && now - listed < ZEFS_LISTING_FRESH_MS;
        if (ok)
            ok = folder->keptChildren(out);
        else
            folder->dropChildren();
    }
    brlog(TAG, BRLOG_VERBOSE, "LISTING %llu %s: %d children\n", (unsigned long long)folder->getId(),
          ok ? "FRESH" : "ASK", (int)out->size());
    if (!ok)
        out->clear();
    return ok;
}

ZeFSNode *ZeFSApp::lookupChildCore(uint64_t parentId, ZeFSNode *parent, const char *name)
{
    ZeFSNode *n = nullptr;
    findChildCore(parentId, parent, name, &n);
    return n;
}

/* Asks the parent's service for the name: 0 and the file, BRERR_NOENT when
 * the service says it is not there, another code when it could not say. */
static int askService(IVoVFS *fs, IVoMetadataFile *pf, const char *name, IVoMetadataFile **file)
{
    VoRef<IVoVFSRPC> rpc;
    if (rpc.query(fs, VOTYPE_IID_IVOVFSRPC) == 0)
        return rpc->findName(pf, name, file);
    /* Another file system: only its own "no such entry" means absent. */
    VoVFSLookupRequest req = {nullptr, name, pf, nullptr};
    int rc = fs->lookup(&req);
    VoRef<IVoMetadataFile> found(req.file); /* the lookup's reference */
    if (rc < 0)
        return rc;
    if (!found)
        return BRERR_NOENT;
    *file = found.release();
    return 0;
}

bool ZeFSApp::createdAnyway(ZeFSNode *p, IVoMetadataFile *pf, const char *name, int dir,
                            IVoMetadataFile **out)
{
    VoRef<IVoMetadataFile> file;
    int rc = BRERR_NOENT;
    for (int i = 0; i < ZEFS_SETTLE_TRIES && p->vfs(); i++) {
        rc = askService(p->vfs(), pf, name, file.out());
        if (rc == 0 || rc == BRERR_NOENT)
            break;
    }
    if (rc == 0 && file && (file->getFileType() != 0) == (dir != 0)) {
        brlog(TAG, BRLOG_INFO, "CREATE '%s' done, its reply lost\n", name);
        *out = file.release();
        return true;
    }
    file.reset();
    if (rc != BRERR_NOENT)
        forgetName(p->getId(), name);
    return false;
}

int ZeFSApp::findChildCore(uint64_t parentId, ZeFSNode *parent, const char *name, ZeFSNode **out)
{
    *out = nullptr;
    int64_t now = brtime__getTicks();
    VoRef<ZeFSNode> n;
    int r = ncacheFind(parentId, name, n.out(), now, 0);
    if (r == 1) {
        *out = n.release();
        return 0;
    }
    if (r < 0)
        return BRERR_NOENT;
    VoRef<ZeFSNode> p(parent ? vo__retain(parent) : nodeRef(parentId));
    if (!p)
        return BRERR_NOENT;
    int rc = BRERR_NOENT;
    int64_t listed = p->listingTime();
    std::string clean;
    bool asked = p->vfs() && zefsnode__cleanName(name, &clean) && clean == name;
    bool first = false;
    if (asked && !(listed && now - listed < ZEFS_LISTING_FRESH_MS) &&
        runListing(p.get(), now, &first)) {
        /* The listing answers a name it gave, as it answers the rest of
         * the run; another is asked about below. */
        now = brtime__getTicks();
        r = ncacheFind(parentId, name, n.out(), now, 0);
        if (r == 1) {
            *out = n.release();
            return 0;
        }
        if (r < 0)
            return BRERR_NOENT;
    }
    /* A run listing whose wait the caller abandoned: no look-up after it. */
    if (brthread__interrupted())
        return BRERR_INTR;
    if (listed && now - listed < ZEFS_LISTING_FRESH_MS) {
        brlog(TAG, BRLOG_VERBOSE, "NCACHE NEGLST %llu [%-.*s] -- [%s]\n", (unsigned long long)parentId, 32,
              name, name);
        if (brlog__wouldLog(BRLOG_VERBOSE4))
            brlog(TAG, BRLOG_VERBOSE4, "NCACHE TREE: LEN %d\n", (int)ncacheSize());
    } else if (asked) {
        bool hasFile;
        {
            BrMutexGuard g(lock_);
            hasFile = !p->key().empty();
        }
        VoRef<IVoMetadataFile> pf(getNodeMetadata(p.get()));
        VoRef<IVoMetadataFile> file;
        /* A folder whose own record cannot be had is not asked about as
         * the service's root would be. */
        rc = hasFile && !pf ? BRERR_IO : askService(p->vfs(), pf.get(), name, file.out());
        pf.reset();
        bool said = rc == 0 || rc == BRERR_NOENT;
        if (rc == 0) {
            rc = nodeForFile(n.out(), file.get(), parentId, now, p->serviceNode());
            if (rc == 0)
                *out = n.release();
        } else if (rc == BRERR_NOENT) {
            /* Only the service's "no such name" is remembered, unless a
             * child is shown under that name. */
            n.reset(p->childShownAs(name));
            if (n) {
                *out = n.release();
                rc = 0;
            } else {
                ncacheAdd(parentId, name, 0, now);
            }
        }
        if (first && said)
            beginEarlyListing(p.get());
        if (!said) {
            /* The service could not say: nothing is remembered. */
            brlog(TAG, BRLOG_WARNING, "LOOKUP %llu '%s' failed: %d %s\n", (unsigned long long)parentId, name,
                  rc, brstrerror(rc));
        }
    }
    return rc;
}

bool ZeFSApp::runListing(ZeFSNode *p, int64_t now, bool *first)
{
    *first = false;
    std::vector<VoRef<IVoIter>> gone; /* dropped after the lock, see below */
    VoRef<IZeFSOpenDirectory> d;
    {
        BrMutexGuard g(lock_);
        ZeFSNode::MissRun &run = p->missRun();
        run.count = run.last && now - run.last < ZEFS_MISS_RUN_GAP_MS ? run.count + 1 : 1;
        run.last = now;
        if (run.listing || (run.listed && now - run.listed < ZEFS_NCACHE_TTL_MS))
            return false;
        if (run.count < ZEFS_MISS_RUN) {
            *first = run.count == 1;
            return false;
        }
        run.listing = true;
        int64_t mtime = 0;
        VoRef<IVoIter> early(takeEarlyListing(p, now, &mtime, &gone));
        if (early) {
            d.reset(new (std::nothrow) ZeFSOpenDirectory(this, p, nextHandle(), early.get(), mtime));
            if (d)
                early.release(); /* the listing holds it now */
        }
    }
    gone.clear();
    brlog(TAG, BRLOG_VERBOSE, "LISTING %llu for a run of %d names%s\n", (unsigned long long)p->getId(),
          ZEFS_MISS_RUN, d ? ", its first pages asked early" : "");
    if (!d)
        d.reset(p->openListing(VOVFSRPC_ITER_WHOLE));
    int rc = d ? 0 : BRERR_IO;
    if (d)
        static_cast<ZeFSOpenDirectory *>(d.get())->answerGivenOnly();
    int seen = 0;
    while (rc == 0 && seen <= ZEFS_MISS_LIST_MAX) {
        rc = d->next(nullptr);
        if (rc == 0)
            seen++;
    }
    d.reset();
    {
        BrMutexGuard g(lock_);
        ZeFSNode::MissRun &run = p->missRun();
        run.listing = false;
        run.count = 0;
        run.listed = brtime__getTicks();
    }
    if (rc == 0)
        brlog(TAG, BRLOG_INFO, "LISTING %llu: over %d children, its names are looked up one by one\n",
              (unsigned long long)p->getId(), ZEFS_MISS_LIST_MAX);
    else if (rc != BRERR_RANGE)
        brlog(TAG, BRLOG_WARNING, "LISTING %llu for a run of names failed: %d %s\n",
              (unsigned long long)p->getId(), rc, brstrerror(rc));
    return rc == BRERR_RANGE;
}

IVoIter *ZeFSApp::takeEarlyListing(ZeFSNode *p, int64_t now, int64_t *mtime,
                                   std::vector<VoRef<IVoIter>> *gone)
{
    IVoIter *found = nullptr;
    for (auto it = early_.begin(); it != early_.end();) {
        bool mine = it->folder == p->getId() && !found;
        if (mine && now - it->begun < ZEFS_MISS_RUN_GAP_MS && it->epoch == p->listingEpoch()) {
            *mtime = it->mtime;
            found = it->it.release();
        } else if (mine || now - it->begun >= ZEFS_MISS_RUN_GAP_MS) {
            gone->push_back(std::move(it->it));
        } else {
            ++it;
            continue;
        }
        it = early_.erase(it);
    }
    return found;
}

void ZeFSApp::beginEarlyListing(ZeFSNode *p)
{
    {
        VoRef<IVoMetadataFile> rec(peekNodeMetadata(p));
        if (!rec)
            return;
    }
    /* The pages must not take the kept connection the caller's next
     * request (most likely the file's bytes) is about to use: one that
     * finds none waits for a new connection, several round trips. */
    auto *pool = dynamic_cast<VoHTTPConnPool *>(zefsapp__pool());
    if (pool && pool->idleCount() < ZEFS_EARLY_PAGES + 1)
        return;
    uint64_t epoch;
    {
        BrMutexGuard g(lock_);
        epoch = p->listingEpoch();
    }
    VoRef<IVoIter> it;
    int64_t mtime = 0;
    if (p->serviceListing(it.out(), &mtime, VOVFSRPC_ITER_WHOLE) < 0 || !it)
        return;
    std::vector<VoRef<IVoIter>> gone;
    {
        BrMutexGuard g(lock_);
        int64_t now = brtime__getTicks();
        ZeFSNode::MissRun &run = p->missRun();
        /* Another thread's run listing came meanwhile: these pages go. */
        if (quit_ || run.listing || (run.listed && now - run.listed < ZEFS_NCACHE_TTL_MS)) {
            gone.push_back(std::move(it));
        } else {
            int64_t unused;
            VoRef<IVoIter> old(takeEarlyListing(p, now, &unused, &gone));
            gone.push_back(std::move(old));
            if (early_.size() >= ZEFS_EARLY_LISTINGS_MAX) {
                gone.push_back(std::move(early_.front().it));
                early_.erase(early_.begin());
            }
            early_.push_back(EarlyListing{p->getId(), epoch, now, mtime, std::move(it)});
        }
    }
    brlog(TAG, BRLOG_VERBOSE, "LISTING %llu: first pages asked early\n", (unsigned long long)p->getId());
}

int zefsapp__outcomeUnknown(int rc)
{
    switch (rc) {
    case BRERR_NOSPACE:
    case BRERR_NAMETOOLONG:
    case BRERR_EXISTS:
    case BRERR_NOTAUTH:
    case BRERR_READONLY:
    case BRERR_INVAL:
    case BRERR_NOTEMPTY:
    case BRERR_UNSUPPORTED:
    case BRERR_NOMEM: return 0;
    default: return rc < 0;
    }
}

int ZeFSApp::refreshRecord(ZeFSNode *node)
{
    IVoVFS *fs = node->vfs();
    std::string fid;
    {
        BrMutexGuard g(lock_);
        fid = node->key().fid;
    }
    if (!fs || fid.empty())
        return BRERR_NOENT;
    VoRef<IVoMetadataFile> fresh;
    int rc = BRERR_IO;
    for (int i = 0; i < ZEFS_SETTLE_TRIES && (rc < 0 || !fresh); i++)
        rc = fs->getFileByID(nullptr, fid.c_str(), 0, fresh.out());
    {
        BrMutexGuard g(lock_);
        bool cached = static_cast<bool>(node->cached.rec);
        if (rc >= 0 && fresh) {
            brlog(TAG, BRLOG_INFO, "REFRESH %llu: size %lld\n", (unsigned long long)node->getId(),
                  (long long)fresh->getFileSize());
            updateFileLRU(node, fresh.get(), ZEFS_FLRU_UPDATE);
        } else if (cached) {
            brlog(TAG, BRLOG_WARNING, "REFRESH %llu failed (%d): the record leaves the cache\n",
                  (unsigned long long)node->getId(), rc);
            updateFileLRU(node, nullptr, ZEFS_FLRU_REMOVE);
        }
    }
    if (rc >= 0 && !fresh)
        rc = BRERR_NOENT;
    return rc < 0 ? rc : 0;
}

void ZeFSApp::forgetName(uint64_t folder, const char *name)
{
    BrMutexGuard g(lock_);
    VoRef<ZeFSNode> gone;
    ncacheFind(folder, name, gone.out(), brtime__getTicks(), ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
    auto it = nodes_.find(folder);
    if (it != nodes_.end())
        it->second->forgetListing();
}
