/* ZeFSApp: construction, the volume's figures, the event sinks, start and
 * shutdown. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "core/brlog.h"
#include "net/vorpcgeneric.h"
#include "zefs/zefsapp.h"

// Builds and tears down the app and its top-level tree. init stores the token and credential and
// registers an optional first sink. It creates the locks and condition variables, sizes the node
// cache from the settings, then has makeTree pick one of four layouts from its arguments. start
// hands the work thread its own reference and waits for the first refresh. shutdown stops the
// thread, empties every table under the lock, and releases the emptied contents afterwards. Sinks
// live in a list under the lock and are called from a copy, so a sink may call back into the app.
#define TAG "ZEFSAP"

// stat_ stays zeroed until init fills it.
ZeFSApp::ZeFSApp() : ctime_(brtime__getWallClockMs()), sharesOnly_(0)
{
    memset(&stat_, 0, sizeof stat_);
}

int ZeFSApp::init(const char *token, const char *dev, const char *svc, int sharesOnly,
                  IZeFSAppEventSink *sink)
{
    token_ = token ? token : "";
    sharesOnly_ = sharesOnly;
    cred_ = {VOVFS_CRED_TOKEN, token_.c_str(), nullptr};
    if (sink)
        sinks_.push_back(VoRef<IZeFSAppEventSink>::retain(sink));
    // These are the defaults updateStatfs also starts from, and they stay until a refresh counts a
    // non-zero block total.
    stat_ = {{0}, {0}, 4096, 256, 0x40000000ULL, 0x20000000ULL, 1024000, 512000};
    /* Recursive: the cache and table helpers (ncacheFind, ncacheAdd,
     * updateFileLRU, nodeRef, registerNode, getNodeMetadata, ...) take it
     * and are called both on their own and from the tree operations
     * (findChildCore, serviceMove, syncServices, ...) that hold it. */
    int rc = brmutex__new(&lock_, BRMUTEX_RECURSIVE, "zefsapp");
    // Each object is created only while the previous one succeeded, so rc ends as the first
    // negative code.
    if (rc >= 0)
        rc = brmutex__new(&countLock_, BRMUTEX_PLAIN, "zefsapp counts");
    if (rc >= 0)
        rc = brcond__new(&refreshCond_);
    if (rc >= 0)
        rc = brcond__new(&wake_);
    if (rc < 0)
        return rc;

    /* The bound in bytes, as entries. An entry count set (1 or more)
     * replaces the default bound, and with a bound in bytes set too, the
     * smaller of the two holds. */
    std::string mbs = zefsapp__setting("nodecachemb", "");
    // strtoll with base 0 also accepts 0x hex and leading-0 octal; text it cannot parse gives 0,
    // so it counts as unset, and so does any negative value.
    long long mb = mbs.empty() ? 0 : strtoll(mbs.c_str(), nullptr, 0);
    bool mbSet = mb >= 1;
    if (!mbSet)
        mb = ZEFS_DEFAULT_CACHE_MB;
    mb = std::min<long long>(mb, ZEFS_MAX_CACHE_MB);
    // For instance, 8 MiB at 512 bytes an entry gives 8*1048576/512 = 16384 entries.
    cacheSize_ = (size_t)mb * 1024 * 1024 / ZEFS_CACHE_ENTRY_COST;
    std::string cs = zefsapp__setting("nodecachesize", "");
    long long n = cs.empty() ? 0 : strtoll(cs.c_str(), nullptr, 0);
    // If nodecachemb is unset, nodecachesize=100000 is taken as it stands, even above the default
    // bound. With nodecachemb giving 16384 entries, a size of 20000 leaves 16384 while 1000 gives
    // 1000.
    if (n >= 1 && (!mbSet || (unsigned long long)n < cacheSize_))
        cacheSize_ = (size_t)n;
    brlog(TAG, BRLOG_INFO, "Node Cache Size: %d\n", (int)cacheSize_);
    // The same count bounds both the node cache and the file LRU.
    brlog(TAG, BRLOG_INFO, "File LRU Cache Size: %d\n", (int)cacheSize_);
    brlog(TAG, BRLOG_INFO, "Node Cache Bound: %lld MiB, %d bytes an entry\n", mb,
          ZEFS_CACHE_ENTRY_COST);
    pinFolder(ZEFS_FLRU_SERVICES);

    rc = makeTree(dev, svc);
    // quit_ is left true, so a later start returns BRERR_BADSTATE.
    if (rc < 0)
        shutdown(); /* the nodes made so far reference the app */
    return rc;
}

// The mode follows the arguments: dev and svc means direct, sharesOnly_ means justshares, dev
// alone means single device, and neither means virtual disk.
int ZeFSApp::makeTree(const char *dev, const char *svc)
{
    const std::string &api = zefsapp__apiURL();
    IVoHTTPConnPool *pool = zefsapp__pool();
    // siCache_ stays empty without a pool, and the later creates are passed that empty pointer.
    if (pool)
        vovfsrpcsi__create(siCache_.out(), pool, api.c_str(), token_.c_str());

    if (dev && svc) {
        VoRef<IVoVFS> fs;
        // When there is no pool or creation fails, neither direct_ nor root_ is set, and only the
        // marker node is registered below.
        if (pool && vovfsrpc__createWithURLs(fs.out(), &cred_, siCache_.get(), nullptr, dev, svc, nullptr,
                                             api.c_str(), zefsapp__fileURL().c_str(), pool,
                                             512) == 0) {
            direct_.reset(new (std::nothrow)
                ZeFSNodeService(this, ZEFS_ID_ROOT, 0, fs.get(), "", nullptr, nullptr));
            if (!direct_)
                return BRERR_NOMEM;
            nodes_[ZEFS_ID_ROOT] = VoRef<ZeFSNode>::retain(direct_.get());
        }
        brlog(TAG, BRLOG_INFO, "Running in 'direct-to-service' mode\n");
    } else if (sharesOnly_) {
        root_.reset(new (std::nothrow)
                        ZeFSNodeStatic(this, ZEFS_ID_ROOT, 0, true, "Quillbox Team Folders"));
        if (!root_)
            return BRERR_NOMEM;
        brlog(TAG, BRLOG_INFO, "Running in 'justshares' mode\n");
    } else if (dev) {
        deviceId_ = dev;
        std::string name;
        VoRef<VoRPCGeneric> g;
        vo__make(g.out(), api.c_str(), nullptr, nullptr, pool, 0);
        const char *pairs[] = {"valtoken", token_.c_str(), "deviceid", dev, nullptr};
        if (g && g->callPairs("getDevice", pairs) == 0) {
            VoRef<IVoMap> d(g->getArgmentMap("device"));
            const char *nm = d ? d->getString("name") : nullptr;
            // A name cleanName rejects gives an unnamed root rather than the raw text.
            if (nm && !zefsnode__cleanName(nm, &name))
                name.clear();
        } else {
            brlog(TAG, BRLOG_WARNING, "getService RPC failed!  Make sure version up-to-date!\n");
        }
        // The call object is released before the root node is made.
        g.reset();
        root_.reset(new (std::nothrow) ZeFSNodeStatic(this, ZEFS_ID_ROOT, 0, true, name.c_str()));
        if (!root_)
            return BRERR_NOMEM;
        brlog(TAG, BRLOG_INFO, "Running in 'single-device' mode\n");
    } else {
        root_.reset(new (std::nothrow) ZeFSNodeStatic(this, ZEFS_ID_ROOT, 0, true, ""));
        if (!root_)
            return BRERR_NOMEM;
        brlog(TAG, BRLOG_INFO, "Running in 'virtual disk' mode\n");
        VoRef<ZeFSNode> team(
            new (std::nothrow) ZeFSNodeStatic(this, ZEFS_ID_TEAM, ZEFS_ID_ROOT, true, "Team Folders"));
        if (!team)
            return BRERR_NOMEM;
        root_->addChild(ZEFS_ID_TEAM);
        nodes_[ZEFS_ID_TEAM] = std::move(team);
        // The name cache entry lets a lookup under node 1 find "Team Folders" by name.
        ncacheAdd(ZEFS_ID_ROOT, "Team Folders", ZEFS_ID_TEAM, 0);
    }
    // In direct mode root_ is empty, and node 1 was already registered as the service node.
    if (root_)
        nodes_[ZEFS_ID_ROOT] = VoRef<ZeFSNode>::retain(root_.get());
    // Every mode gets the marker, but it only enters the name cache; it is not added as a root
    // child.
    VoRef<ZeFSNode> marker(new (std::nothrow)
        ZeFSNodeStatic(this, ZEFS_ID_MARKER, ZEFS_ID_ROOT, false, ZEFS_MARKER_NAME));
    if (!marker)
        return BRERR_NOMEM;
    nodes_[ZEFS_ID_MARKER] = std::move(marker);
    ncacheAdd(ZEFS_ID_ROOT, ZEFS_MARKER_NAME, ZEFS_ID_MARKER, 0);
    return 0;
}

ZeFSApp::~ZeFSApp()
{
    /* shutdown emptied the tables whose entries reference the app; the
     * rest goes here, before the locks, in case a sink's end calls in. */
    ncache_.clear();
    ncacheCount_ = 0;
    ncacheMissing_.clear();
    flruFolders_.clear();
    flruLru_.clear();
    sinks_.clear();
    siCache_.reset();
    brcond__free(wake_);
    brcond__free(refreshCond_);
    brmutex__free(countLock_);
    brmutex__free(lock_);
}

int ZeFSApp::dnref()
{
    // The object deletes itself when the count reaches zero; the caller must not touch it after a
    // zero return.
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int ZeFSApp::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

uint64_t ZeFSApp::nextHandle()
{
    BrMutexGuard g(lock_);
    // This is taken under the lock, so concurrent callers never get the same handle.
    return ++nextHandle_;
}

int ZeFSApp::statfs(ZeFSStatFS *out)
{
    if (!out)
        return BRERR_INVAL;
    BrMutexGuard g(lock_);
    *out = stat_;
    // Only the returned copy has these cleared; stat_ keeps its values.
    memset(out->volumeId, 0, sizeof out->volumeId);
    memset(out->typeTag, 0, sizeof out->typeTag);
    return 0;
}

int ZeFSApp::addEventSink(IZeFSAppEventSink *sink)
{
    if (!sink)
        return BRERR_INVAL;
    BrMutexGuard g(lock_);
    sinks_.push_back(VoRef<IZeFSAppEventSink>::retain(sink));
    /* A running core with its first sink starts the periodic refresh. */
    if (thread_ && !due_ && !refreshing_ && !quit_)
        armTimerLocked(ZEFS_REFRESH_PERIOD_MS);
    return 0;
}

int ZeFSApp::removeEventSink(IZeFSAppEventSink *sink)
{
    VoRef<IZeFSAppEventSink> found; /* the list's reference, given back outside the lock */
    {
        BrMutexGuard g(lock_);
        // Only the first matching entry is removed, and addEventSink does not refuse duplicates.
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
            if (it->get() == sink) {
                found = std::move(*it);
                sinks_.erase(it);
                break;
            }
    }
    return found ? 0 : BRERR_NOENT;
}

int ZeFSApp::dispatchEvent(int event, unsigned type, void *data)
{
    /* The sinks are told without the lock: they may call the app. */
    std::vector<VoRef<IZeFSAppEventSink>> copy;
    {
        BrMutexGuard g(lock_);
        for (VoRef<IZeFSAppEventSink> &s : sinks_)
            copy.push_back(VoRef<IZeFSAppEventSink>::retain(s.get()));
    }
    if (copy.empty())
        return 0;
    brlog(TAG, BRLOG_INFO, "+++ Dispaching ZeFSAppEvent: 0x%x 0x%x %p\n", event, type, data);
    for (VoRef<IZeFSAppEventSink> &s : copy) {
        s->notifyZeFSAppEvent(event, type, data);
        s.reset();
    }
    return 0;
}

int ZeFSApp::start()
{
    /* The work thread's reference, handed to it through the C thread
     * entry (given back by hand when the thread cannot start). */
    upref();
    BrMutexGuard g(lock_);
    // The thread can start only once; after shutdown quit_ stays set.
    if (thread_ || quit_) {
        g.unlock();
        dnref();
        return BRERR_BADSTATE;
    }
    uint64_t seen = refreshes_;
    // A due tick of now makes the thread refresh on its first pass.
    due_ = brtime__getTicks();
    int rc = brthread__create(&thread_, workThread, this, "ZEFSBG");
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Failed to spawn work thread: %d\n", rc);
        thread_ = nullptr;
        due_ = 0;
        g.unlock();
        dnref();
        return rc;
    }
    // This releases the lock while waiting, and returns once refreshes_ has moved past seen or
    // quit_ is set, so start returns after the first refresh.
    waitRefreshLocked(seen);
    return 0;
}

int ZeFSApp::shutdown()
{
    settleAsides(true);
    brthread_s *t;
    {
        BrMutexGuard g(lock_);
        quit_ = true;
        t = thread_;
        thread_ = nullptr;
        brcond__broadcast(wake_);
        // Both are broadcast so workLoop and any waiter in waitRefreshLocked or waitRefresh see
        // quit_.
        brcond__broadcast(refreshCond_);
    }
    if (t) {
        // A thread cannot wait for itself, so shutdown called on the work thread detaches it
        // instead.
        if (t == brthread__self())
            brthread__detach(t);
        else
            brthread__free(t);
    }

    BrMutexGuard g(lock_);
    // The moved-from containers are cleared explicitly because their state after a move is not
    // guaranteed empty.
    auto files = std::move(openFiles_);
    openFiles_.clear();
    auto dirs = std::move(openDirs_);
    openDirs_.clear();
    auto early = std::move(early_);
    early_.clear();
    ncache_.clear();
    ncacheCount_ = 0;
    ncacheMissing_.clear();
    brlog(TAG, BRLOG_INFO, "Freeing FLRU: %d files\n", (int)flruCount_);
    std::vector<VoRef<IVoMetadataFile>> records;
    records.reserve(flruCount_);
    for (auto &[id, f] : flruFolders_) {
        // Each folder's chain is walked from newest to older. The node's links are cleared and its
        // record reference is collected, so the records are freed after the lock is released.
        for (ZeFSNode *n = f.newest, *older; n; n = older) {
            older = n->cached.older;
            records.push_back(std::move(n->cached.rec));
            n->cached.newer = n->cached.older = nullptr;
        }
    }
    flruFolders_.clear();
    flruLru_.clear();
    flruCount_ = 0;
    auto nodes = std::move(nodes_);
    nodes_.clear();
    index_.clear();
    // root_ and direct_ are moved out with the tables, so their destructors also run outside the
    // lock.
    VoRef<ZeFSNodeStatic> root = std::move(root_);
    VoRef<ZeFSNodeService> direct = std::move(direct_);
    g.unlock();

    /* Released outside the lock: their destructors take it again. */
    files.clear();
    dirs.clear();
    early.clear();
    records.clear();
    nodes.clear();
    root.reset();
    direct.reset();
    return 0;
}
