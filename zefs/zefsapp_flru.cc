/* ZeFSApp: the file cache FLRU, the service's records of the nodes in use,
 * bounded in bytes (ZEFS_CACHE_ENTRY_COST a record, see zefsapp.h).
 *
 * Records are kept by folder (the node's parent): a listing fills one
 * folder, and the cache evicts whole folders, least recently used first, so
 * that a folder listed again is answered whole from the cache, or its
 * records are asked of the service whole (by its listing's pages), never one
 * record at a time as an entry-by-entry LRU does once a folder is larger
 * than the cache. A folder being listed is pinned: other folders' records
 * never push its records out while the listing runs. Only a folder that by
 * itself outgrows the bound loses records of its own, its least recently
 * used first, once it is not being listed. The records of service and
 * album folders (whose names are the drive's own, held by permanent
 * name-cache entries) are kept apart in ZEFS_FLRU_SERVICES, pinned for
 * the app's life.
 *
 * An evicted record takes its name-cache entries with it (the removal
 * callback, which also voids its folder's listing) and its node, when
 * nothing but the node table holds that node: the memory of the entry goes
 * too. A node still held keeps its id, and fetches its record again at its
 * next use.
 *
 * Everything here runs under the app lock (recursive), the service call of
 * getNodeMetadata without it. */
#include <string.h>

#include "core/brlog.h"
#include "vfs/vovfs_rpcfile.h"
#include "zefs/zefsapp.h"

#define TAG "ZEFSAP"

size_t ZeFSApp::flruSize()
{
    BrMutexGuard g(lock_);
    return flruCount_;
}

size_t ZeFSApp::flruBytes()
{
    BrMutexGuard g(lock_);
    return flruCount_ * ZEFS_CACHE_ENTRY_COST;
}

size_t ZeFSApp::flruLimit()
{
    BrMutexGuard g(lock_);
    return cacheSize_;
}

ZeFSApp::FlruFolder &ZeFSApp::flruFolder(uint64_t folder)
{
    auto it = flruFolders_.find(folder);
    if (it != flruFolders_.end())
        return it->second;
    FlruFolder &f = flruFolders_[folder];
    flruLru_.push_front(folder);
    f.lru = flruLru_.begin();
    return f;
}

void ZeFSApp::flruForgetFolder(uint64_t folder)
{
    auto it = flruFolders_.find(folder);
    if (it == flruFolders_.end() || !it->second.entries.empty() || it->second.pins)
        return;
    flruLru_.erase(it->second.lru);
    flruFolders_.erase(it);
}

uint64_t ZeFSApp::flruFolderOf(ZeFSNode *node)
{
    return node->serviceNode() == node ? ZEFS_FLRU_SERVICES : node->getParentId();
}

void ZeFSApp::flruTouch(FlruList::iterator e, uint64_t folder)
{
    /* References into the folder table stay valid when it grows. */
    FlruFolder *from = &flruFolders_.find(e->folder)->second;
    FlruFolder &to = flruFolder(folder);
    to.entries.splice(to.entries.begin(), from->entries, e);
    flruLru_.splice(flruLru_.begin(), flruLru_, to.lru);
    uint64_t old = e->folder;
    e->folder = folder;
    if (old != folder)
        flruForgetFolder(old);
}

void ZeFSApp::pinFolder(uint64_t folder)
{
    BrMutexGuard g(lock_);
    flruFolder(folder).pins++;
}

void ZeFSApp::unpinFolder(uint64_t folder)
{
    BrMutexGuard g(lock_);
    auto it = flruFolders_.find(folder);
    /* None after shutdown emptied the cache. */
    if (it == flruFolders_.end() || it->second.pins <= 0)
        return;
    if (--it->second.pins)
        return;
    if (it->second.entries.empty())
        flruForgetFolder(folder);
    else
        flruTrim(folder);
}

void ZeFSApp::dropUnusedNode(const ZeFSFileKey &key)
{
    ZeFSNode *n = indexFind(key);
    if (!n || flruIndex_.contains(key))
        return;
    ZeFSNodeService *svc = n->serviceNode();
    if (n->isStatic() || svc == n || flruFolders_.count(n->getId()))
        return;
    auto nt = nodes_.find(n->getId());
    if (nt == nodes_.end() || nt->second.get() != n || n->refsHeld() != 1)
        return;
    /* Its service node must outlive it here: the last release of a service
     * node takes the name registry's lock, never under the app lock. */
    auto st = svc ? nodes_.find(svc->getId()) : nodes_.end();
    if (svc && (st == nodes_.end() || st->second.get() != svc))
        return;
    brlog(TAG, BRLOG_VERBOSE2, "NODE DROP     %llu\n", (unsigned long long)n->getId());
    indexDrop(n);
    nodes_.erase(nt); /* the last reference: the node goes */
}

void ZeFSApp::flruEvict(FlruList::iterator e)
{
    ZeFSFileKey key = e->key;
    VoRef<IVoMetadataFile> rec = std::move(e->rec);
    uint64_t folder = e->folder;
    auto ix = flruIndex_.find(key);
    if (ix) /* before its entry: the index reads the entry's key */
        flruIndex_.erase(ix);
    flruGen_++;
    flruFolders_.find(folder)->second.entries.erase(e);
    flruCount_--;
    flruForgetFolder(folder);
    brlog(TAG, BRLOG_VERBOSE2, "FLRU EVICT     %s [%llu]\n", keyText(key, BRLOG_VERBOSE2).c_str(),
          (unsigned long long)folder);
    flruRemoveCallback(key, std::move(rec), true);
    dropUnusedNode(key);
}

void ZeFSApp::flruEvictFolder(uint64_t folder)
{
    auto it = flruFolders_.find(folder);
    if (it == flruFolders_.end())
        return;
    brlog(TAG, BRLOG_VERBOSE, "FLRU EVICT FOLDER %llu: %d records\n", (unsigned long long)folder,
          (int)it->second.entries.size());
    /* The folder's record goes with its last entry. */
    while ((it = flruFolders_.find(folder)) != flruFolders_.end() && !it->second.entries.empty())
        flruEvict(std::prev(it->second.entries.end()));
    /* The folder's own node, when its record went before its children. */
    auto nt = nodes_.find(folder);
    if (nt != nodes_.end() && !nt->second->key().empty()) {
        ZeFSFileKey key = nt->second->key();
        dropUnusedNode(key);
    }
}

void ZeFSApp::flruTrim(uint64_t keep)
{
    while (flruCount_ > cacheSize_) {
        bool found = false;
        uint64_t victim = 0;
        for (auto r = flruLru_.rbegin(); r != flruLru_.rend(); ++r) {
            if (*r == keep)
                continue;
            const FlruFolder &f = flruFolders_.find(*r)->second;
            if (f.pins || f.entries.empty())
                continue;
            victim = *r;
            found = true;
            break;
        }
        if (found) {
            flruEvictFolder(victim);
            continue;
        }
        /* Only `keep` and pinned folders are left. */
        auto k = flruFolders_.find(keep);
        if (k == flruFolders_.end() || k->second.pins || k->second.entries.size() < 2)
            break;
        flruEvict(std::prev(k->second.entries.end()));
    }
}

void ZeFSApp::flruRemoveCallback(const ZeFSFileKey &key, VoRef<IVoMetadataFile> file,
                                 bool evicted)
{
    const char *name = file->getName();
    int64_t now = brtime__getTicks();
    /* An evicted record's name leaves a folder it still lives in: that
     * folder's listing no longer answers for the names missing from NCACHE.
     * An explicit removal comes from a move or delete, which mends the
     * caches of the folders it touches itself. */
    auto drop = [&](ZeFSNode *folder, uint64_t folderId) {
        VoRef<ZeFSNode> gone;
        ncacheFind(folderId, name, gone.out(), now, ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
        if (evicted && folder)
            folder->forgetListing();
    };
    if (name && *name) {
        if (ZeFSNode *n = indexFind(key)) {
            uint64_t pid = n->getParentId();
            auto pt = nodes_.find(pid);
            drop(pt == nodes_.end() ? nullptr : pt->second.get(), pid);
        }
        const char *pid = file->getParentID();
        if (pid && *pid) {
            ZeFSFileKey pk;
            pk.setIdsOf(key);
            pk.fid.assign(pid, strnlen(pid, ZEFS_KEY_MAX));
            if (ZeFSNode *folder = indexFind(pk))
                drop(folder, folder->getId());
        }
    }
}

void ZeFSApp::updateFileLRU(ZeFSNode *node, IVoMetadataFile *file, int mode)
{
    BrMutexGuard g(lock_);
    const ZeFSFileKey key = node->key();
    if (key.empty())
        return;
    std::string kt = keyText(key, BRLOG_VERBOSE2);
    unsigned long long id = (unsigned long long)node->getId();
    auto it = flruIndex_.find(key);
    if (mode == ZEFS_FLRU_REMOVE) {
        if (it) {
            FlruList::iterator e = *it;
            VoRef<IVoMetadataFile> old = std::move(e->rec);
            uint64_t folder = e->folder;
            flruIndex_.erase(it); /* before its entry: the index reads the entry's key */
            flruGen_++;
            flruFolders_.find(folder)->second.entries.erase(e);
            flruCount_--;
            flruForgetFolder(folder);
            brlog(TAG, BRLOG_VERBOSE2, "FLRU REM       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
            flruRemoveCallback(key, std::move(old), false);
        } else {
            brlog(TAG, BRLOG_WARNING, "FLRU REM MISS  %s [%llu] %llu\n", keyText(key, BRLOG_WARNING).c_str(),
                  id, 0ULL);
        }
    } else if (it) {
        flruTouch(*it, flruFolderOf(node));
        IVoMetadataFile *cached = (*it)->rec.get();
        if (mode == ZEFS_FLRU_UPDATE && cached != file) {
            brlog(TAG, BRLOG_VERBOSE2, "FLRU UPD       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
            VoRef<IVoVFSRPCMetadata> dst, src;
            dst.query(cached, VOTYPE_IID_IVOVFSRPCMETADATA);
            src.query(file, VOTYPE_IID_IVOVFSRPCMETADATA);
            if (dst && src)
                dst->copyTimes(src.get());
        }
    } else if (file) {
        uint64_t folder = flruFolderOf(node);
        FlruFolder &f = flruFolder(folder);
        f.entries.push_front(FlruEntry{key, VoRef<IVoMetadataFile>::retain(file), folder});
        flruIndex_.put(f.entries.begin());
        flruCount_++;
        flruLru_.splice(flruLru_.begin(), flruLru_, f.lru);
        brlog(TAG, BRLOG_VERBOSE2, "FLRU PUT       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
        brlog(TAG, BRLOG_VERBOSE2, "FLRU SIZE      [%d]\n", (int)flruCount_);
        flruTrim(folder);
    }
}

bool ZeFSApp::flruFind(ZeFSNode *node, FlruList::iterator *out)
{
    if (node->flruSeen.gen == flruGen_) {
        *out = node->flruSeen.entry;
        return true;
    }
    auto it = flruIndex_.find(node->key());
    if (!it)
        return false;
    node->flruSeen.entry = *out = *it;
    node->flruSeen.gen = flruGen_;
    return true;
}

IVoMetadataFile *ZeFSApp::peekNodeMetadata(ZeFSNode *node)
{
    BrMutexGuard g(lock_);
    auto it = flruIndex_.find(node->key());
    return it ? vo__retain((*it)->rec.get()) : nullptr;
}

IVoMetadataFile *ZeFSApp::getNodeMetadata(ZeFSNode *node)
{
    ZeFSFileKey key;
    {
        /* A hit, the common case, copies no key. */
        BrMutexGuard g(lock_);
        if (node->key().empty())
            return nullptr;
        FlruList::iterator e;
        if (flruFind(node, &e)) {
            flruTouch(e, flruFolderOf(node));
            brlog(TAG, BRLOG_VERBOSE3, "FLRU HIT       %s\n",
                  keyText(node->key(), BRLOG_VERBOSE3).c_str());
            return vo__retain(e->rec.get());
        }
        key = node->key();
    }
    brlog(TAG, BRLOG_VERBOSE2, "FLRU MISS-GET  %s\n", keyText(key, BRLOG_VERBOSE2).c_str());
    IVoVFS *fs = node->vfs();
    VoRef<IVoMetadataFile> f;
    if (!fs || fs->getFileByID(nullptr, key.fid.c_str(), 0, f.out()) < 0 || !f) {
        brlog(TAG, BRLOG_WARNING, "FLRU GET FAIL  %s\n", keyText(key, BRLOG_WARNING).c_str());
        return nullptr;
    }
    VoRef<IVoMetadataFile> cached;
    {
        BrMutexGuard g(lock_);
        updateFileLRU(node, f.get(), ZEFS_FLRU_PUT);
        /* Another thread may have put the record first: answer the cached one. */
        cached.reset(peekNodeMetadata(node));
    }
    return cached ? cached.release() : f.release();
}
