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
 * A record is held by its node, which is linked into its folder's list
 * (ZeFSNode::cached): the cache costs no allocation of its own and no
 * second copy of the file key. A node keeps its record only while the
 * node table holds the node; the paths that take a node out of the table
 * take its record first.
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

void ZeFSApp::flruLink(FlruFolder &f, ZeFSNode *n)
{
    n->cached.newer = nullptr;
    n->cached.older = f.newest;
    if (f.newest)
        f.newest->cached.newer = n;
    else
        f.oldest = n;
    f.newest = n;
    f.count++;
}

void ZeFSApp::flruUnlink(FlruFolder &f, ZeFSNode *n)
{
    ZeFSNode::Cached &c = n->cached;
    (c.newer ? c.newer->cached.older : f.newest) = c.older;
    (c.older ? c.older->cached.newer : f.oldest) = c.newer;
    c.newer = c.older = nullptr;
    f.count--;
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
    if (it == flruFolders_.end() || it->second.count || it->second.pins)
        return;
    flruLru_.erase(it->second.lru);
    flruFolders_.erase(it);
}

uint64_t ZeFSApp::flruFolderOf(ZeFSNode *node)
{
    return node->serviceNode() == node ? ZEFS_FLRU_SERVICES : node->getParentId();
}

void ZeFSApp::flruTouch(ZeFSNode *node, uint64_t folder)
{
    /* References into the folder table stay valid when it grows. */
    uint64_t old = node->cached.folder;
    FlruFolder *from = &flruFolders_.find(old)->second;
    FlruFolder &to = flruFolder(folder);
    if (to.newest != node) {
        flruUnlink(*from, node);
        flruLink(to, node);
    }
    flruLru_.splice(flruLru_.begin(), flruLru_, to.lru);
    node->cached.folder = folder;
    if (old != folder)
        flruForgetFolder(old);
}

VoRef<IVoMetadataFile> ZeFSApp::flruTake(ZeFSNode *node)
{
    uint64_t folder = node->cached.folder;
    flruUnlink(flruFolders_.find(folder)->second, node);
    flruCount_--;
    flruForgetFolder(folder);
    return std::move(node->cached.rec);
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
    if (!it->second.count)
        flruForgetFolder(folder);
    else
        flruTrim(folder);
}

void ZeFSApp::dropUnusedNode(ZeFSNode *n)
{
    if (n->cached.rec || n->key().empty())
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

void ZeFSApp::flruEvict(ZeFSNode *node)
{
    uint64_t folder = node->cached.folder;
    VoRef<IVoMetadataFile> rec = flruTake(node);
    brlog(TAG, BRLOG_VERBOSE2, "FLRU EVICT     %s [%llu]\n",
          keyText(node->key(), BRLOG_VERBOSE2).c_str(), (unsigned long long)folder);
    flruRemoveCallback(node, std::move(rec), true);
    dropUnusedNode(node); /* may be the node's end */
}

void ZeFSApp::flruEvictFolder(uint64_t folder)
{
    auto it = flruFolders_.find(folder);
    if (it == flruFolders_.end())
        return;
    brlog(TAG, BRLOG_VERBOSE, "FLRU EVICT FOLDER %llu: %d records\n", (unsigned long long)folder,
          (int)it->second.count);
    /* The folder's record goes with its last entry. */
    while ((it = flruFolders_.find(folder)) != flruFolders_.end() && it->second.oldest)
        flruEvict(it->second.oldest);
    /* The folder's own node, when its record went before its children. */
    auto nt = nodes_.find(folder);
    if (nt != nodes_.end())
        dropUnusedNode(nt->second.get());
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
            if (f.pins || !f.count)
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
        if (k == flruFolders_.end() || k->second.pins || k->second.count < 2)
            break;
        flruEvict(k->second.oldest);
    }
}

void ZeFSApp::flruRemoveCallback(ZeFSNode *node, VoRef<IVoMetadataFile> file, bool evicted)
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
        uint64_t pid = node->getParentId();
        auto pt = nodes_.find(pid);
        drop(pt == nodes_.end() ? nullptr : pt->second.get(), pid);
        const char *fpid = file->getParentID();
        if (fpid && *fpid) {
            ZeFSFileKey pk;
            pk.setIdsOf(node->key());
            pk.fid.assign(fpid, strnlen(fpid, ZEFS_KEY_MAX));
            if (ZeFSNode *folder = indexFind(pk))
                drop(folder, folder->getId());
        }
    }
}

void ZeFSApp::updateFileLRU(ZeFSNode *node, IVoMetadataFile *file, int mode)
{
    BrMutexGuard g(lock_);
    if (node->key().empty())
        return;
    std::string kt = keyText(node->key(), BRLOG_VERBOSE2);
    unsigned long long id = (unsigned long long)node->getId();
    IVoMetadataFile *cached = node->cached.rec.get();
    if (mode == ZEFS_FLRU_REMOVE) {
        if (cached) {
            VoRef<IVoMetadataFile> old = flruTake(node);
            brlog(TAG, BRLOG_VERBOSE2, "FLRU REM       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
            flruRemoveCallback(node, std::move(old), false);
        } else {
            brlog(TAG, BRLOG_WARNING, "FLRU REM MISS  %s [%llu] %llu\n",
                  keyText(node->key(), BRLOG_WARNING).c_str(), id, 0ULL);
        }
    } else if (cached) {
        flruTouch(node, flruFolderOf(node));
        if (mode == ZEFS_FLRU_UPDATE && cached != file) {
            brlog(TAG, BRLOG_VERBOSE2, "FLRU UPD       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
            VoRef<IVoVFSRPCMetadata> dst, src;
            dst.query(cached, VOTYPE_IID_IVOVFSRPCMETADATA);
            src.query(file, VOTYPE_IID_IVOVFSRPCMETADATA);
            if (dst && src)
                dst->copyTimes(src.get());
        }
    } else if (file) {
        /* Only a node of the node table keeps a record (a deleted node
         * still open, a removed service folder, answer theirs uncached):
         * the table's reference keeps the node alive while the cache's
         * lists reach it. */
        auto nt = nodes_.find(node->getId());
        if (nt == nodes_.end() || nt->second.get() != node) {
            brlog(TAG, BRLOG_VERBOSE2, "FLRU PUT SKIP  %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
            return;
        }
        uint64_t folder = flruFolderOf(node);
        FlruFolder &f = flruFolder(folder);
        node->cached.rec = VoRef<IVoMetadataFile>::retain(file);
        node->cached.folder = folder;
        flruLink(f, node);
        flruCount_++;
        flruLru_.splice(flruLru_.begin(), flruLru_, f.lru);
        brlog(TAG, BRLOG_VERBOSE2, "FLRU PUT       %s [%llu] %llu\n", kt.c_str(), id, 0ULL);
        brlog(TAG, BRLOG_VERBOSE2, "FLRU SIZE      [%d]\n", (int)flruCount_);
        flruTrim(folder);
    }
}

IVoMetadataFile *ZeFSApp::peekNodeMetadata(ZeFSNode *node)
{
    BrMutexGuard g(lock_);
    return vo__retain(node->cached.rec.get());
}

IVoMetadataFile *ZeFSApp::getNodeMetadata(ZeFSNode *node)
{
    ZeFSFileKey key;
    {
        /* A hit, the common case, copies no key. */
        BrMutexGuard g(lock_);
        if (node->key().empty())
            return nullptr;
        if (IVoMetadataFile *rec = node->cached.rec.get()) {
            flruTouch(node, flruFolderOf(node));
            brlog(TAG, BRLOG_VERBOSE3, "FLRU HIT       %s\n",
                  keyText(node->key(), BRLOG_VERBOSE3).c_str());
            return vo__retain(rec);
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
