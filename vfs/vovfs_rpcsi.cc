/* Service-info cache. */
#include "vfs/vovfs_rpcsi.h"

#include <strings.h>

#include <map>
#include <new>
#include <string>
#include <utility>

#include "core/brlog.h"
#include "core/brthread.h"
#include "net/vorpcgeneric.h"

#define TAG "VFSRPC"

namespace {

// Orders keys case-insensitively, by device id and then by service id. For example, ("Dev","S")
// and ("dev","s") map to one entry.
struct KeyLess {
    bool operator()(const std::pair<std::string, std::string> &a,
                    const std::pair<std::string, std::string> &b) const
    {
        int c = strcasecmp(a.first.c_str(), b.first.c_str());
        if (c == 0)
            c = strcasecmp(a.second.c_str(), b.second.c_str());
        return c < 0;
    }
};

/* One entry. Its fetch time and flag belong to the cache lock; the entry
 * keeps no reference on the cache (entries live in the cache's tree, and a
 * reference back would keep every cache alive). */
class SvcInfo final : public IVoVFSRPCSvcInfo {
public:
    /* Made by vo__make: 0, or BRERR_NOMEM without a lock. */
    int init(const char *dev, const char *svc)
    {
        dev_ = dev;
        svc_ = svc;
        // On failure lock_ stays null; the destructor frees the lock only when it was made.
        return brmutex__new(&lock_, BRMUTEX_PLAIN, "vovfs_rpcsi entry");
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int get(const char *key, int *votype, void **out) override
    {
        VoRef<IVoMap> rec;
        if (getRecord(rec.out()) != 0)
            return BRERR_FAULT;
        return rec->get(key, votype, out);
    }
    const char *getString(const char *key) override
    {
        VoRef<IVoMap> rec;
        if (getRecord(rec.out()) != 0)
            return nullptr;
        return rec->getString(key); /* the entry still holds the record */
    }
    int iterate(IVoIter **out) override
    {
        VoRef<IVoMap> rec;
        if (getRecord(rec.out()) != 0)
            return BRERR_FAULT;
        return rec->iterate(out);
    }
    int getRecord(IVoMap **out) override
    {
        // The record is retained under the entry lock, so it stays valid for the caller even if
        // setRecord swaps in another one meanwhile.
        BrMutexGuard guard(lock_);
        if (!record_)
            return BRERR_FAULT;
        *out = vo__retain(record_.get());
        return 0;
    }
    void setRecord(IVoMap *rec)
    {
        // The new record is retained before the lock is taken. After the swap, `old` holds the
        // previous record and releases it when it goes out of scope after the unlock.
        VoRef<IVoMap> old = VoRef<IVoMap>::retain(rec);
        BrMutexGuard guard(lock_);
        std::swap(old, record_);
        guard.unlock(); /* the old record goes outside the lock */
    }
    ~SvcInfo()
    {
        if (lock_)
            brmutex__free(lock_);
    }

    std::string dev_, svc_;
    VoRef<IVoMap> record_; /* under lock_ */
    brmutex_s *lock_ = nullptr;
    /* Under the cache lock. */
    int64_t lastFetch_ = 0;
    bool fetched_ = false;
    // Set by the one thread that runs "getService" for this entry; other lookups see BRERR_BUSY
    // and retry.
    bool updating_ = false;
};

class SvcInfoCache final : public IVoVFSRPCSvcInfoCache {
public:
    /* Made by vo__make: 0, or BRERR_NOMEM without a lock. */
    int init(IVoHTTPConnPool *pool, const char *url, const char *token)
    {
        pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
        url_ = url ? url : "";
        token_ = token ? token : "";
        return brmutex__new(&lock_, BRMUTEX_PLAIN, "vovfs_rpcsi cache");
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    IVoVFSRPCSvcInfo *lookup(const char *dev, const char *svc) override;
    int put(const char *dev, const char *svc, IVoMap *record) override;
    int clear() override;
    ~SvcInfoCache()
    {
        // When init could not make the lock, nothing else was set up, so clear is skipped.
        if (!lock_)
            return;
        clear();
        brmutex__free(lock_);
    }

private:
    SvcInfo *findOrCreate(const char *dev, const char *svc);
    int refresh(SvcInfo *e, int64_t now);

    VoRef<IVoHTTPConnPool> pool_;
    std::string url_, token_;
    brmutex_s *lock_ = nullptr; /* taken before an entry's own (put) */
    // The tree holds one reference on each entry; clear and the destructor drop them.
    std::map<std::pair<std::string, std::string>, VoRef<SvcInfo>, KeyLess> entries_;
};

/* Under the cache lock: the entry with the tree's reference, or NULL. */
SvcInfo *SvcInfoCache::findOrCreate(const char *dev, const char *svc)
{
    auto key = std::make_pair(std::string(dev), std::string(svc));
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Found existing service\n", dev, svc);
        return it->second.get();
    }
    // The cap applies only to new entries: known services are still found when the cache is full.
    if (entries_.size() >= VOVFSRPCSI_MAX_ENTRIES) {
        brlog(TAG, BRLOG_WARNING, "[%s][%s] Service cache full\n", dev, svc);
        return nullptr;
    }
    SvcInfo *e = nullptr;
    // vo__make runs init; when it fails no entry is added.
    if (vo__make(&e, dev, svc) < 0)
        return nullptr;
    // The returned pointer carries no reference of its own. lookup retains it while still under
    // the cache lock, and put uses it only while holding that lock.
    entries_.emplace(std::move(key), VoRef<SvcInfo>(e));
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Created new service\n", dev, svc);
    return e;
}

/* 0 fresh or fetched, BRERR_BUSY while another thread fetches. */
int SvcInfoCache::refresh(SvcInfo *e, int64_t now)
{
    {
        BrMutexGuard guard(lock_);
        if (e->updating_)
            return BRERR_BUSY;
        /* A new entry is fetched at once, whatever the uptime. */
        if (e->fetched_ && now - e->lastFetch_ <= VOVFSRPCSI_MAX_AGE_MS)
            return 0;
        // The flag is set under the lock; the network call below runs without the lock.
        e->updating_ = true;
    }

    const char *dev = e->dev_.c_str(), *svc = e->svc_.c_str();
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Service updating...\n", dev, svc);
    brlog(TAG, BRLOG_VERBOSE, "GETSERVICE [%s][%s]\n", dev, svc);
    VoRef<VoRPCGeneric> g;
    int made = vo__make(g.out(), url_.c_str(), nullptr, nullptr, pool_.get(), 0);
    // If the call fails, the previous record (or none) stays. The entry is still marked fetched
    // below, so it is not asked for again until it ages out.
    if (made == 0 && VoRPCGeneric__call(g.get(), "getService", "valtoken", token_.c_str(),
                                        "deviceid", dev, "serviceid", svc, NULL) == 0) {
        VoRef<IVoMap> rec(g->getArgmentMap("service"));
        if (rec)
            e->setRecord(rec.get());
    } else if (made == 0) {
        brlog(TAG, BRLOG_WARNING, "[%s][%s] getService failed: %d\n", dev, svc, g->getBRError());
    }
    // The call object is released before the cache lock is taken again.
    g.reset();

    BrMutexGuard guard(lock_);
    e->lastFetch_ = now;
    e->fetched_ = true;
    e->updating_ = false;
    return 0;
}

IVoVFSRPCSvcInfo *SvcInfoCache::lookup(const char *dev, const char *svc)
{
    if (!dev || !svc)
        return nullptr;
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Looking up service\n", dev, svc);
    VoRef<SvcInfo> e;
    {
        BrMutexGuard guard(lock_);
        // The entry is retained under the cache lock, so a concurrent clear cannot free it before
        // refresh.
        e = VoRef<SvcInfo>::retain(findOrCreate(dev, svc));
    }
    if (!e)
        return nullptr;
    // Tries up to VOVFSRPCSI_BUSY_TRIES times with VOVFSRPCSI_BUSY_WAIT_MS between tries, about 2
    // s in all, while another thread fetches.
    for (int i = 0; i < VOVFSRPCSI_BUSY_TRIES; i++) {
        // release hands the caller the reference taken above.
        if (refresh(e.get(), brtime__getTicks()) != BRERR_BUSY)
            return e.release();
        brtime__sleep(VOVFSRPCSI_BUSY_WAIT_MS);
    }
    brlog(TAG, BRLOG_WARNING, "[%s][%s] Service didn't update in time!\n", dev, svc);
    return nullptr;
}

int SvcInfoCache::put(const char *dev, const char *svc, IVoMap *record)
{
    if (!dev || !svc || !record)
        return BRERR_INVAL;
    BrMutexGuard guard(lock_);
    SvcInfo *e = findOrCreate(dev, svc);
    if (!e)
        return BRERR_TOOMANY;
    // The entry lock is taken while the cache lock is held: always in that order.
    e->setRecord(record);
    e->lastFetch_ = brtime__getTicks();
    e->fetched_ = true;
    return 0;
}

int SvcInfoCache::clear()
{
    /* The entries are released after the lock is given back. */
    decltype(entries_) old;
    BrMutexGuard guard(lock_);
    std::swap(old, entries_);
    guard.unlock();
    return 0;
}

} // namespace

int vovfsrpcsi__create(IVoVFSRPCSvcInfoCache **out, IVoHTTPConnPool *pool, const char *apiURL,
                       const char *token)
{
    // A null pool aborts the process rather than returning an error.
    if (!pool) {
        /* A programming error of the caller. */
        brlog("ASSERT", BRLOG_ERROR, "%s\n", "pool!=((brptrint_t)0)");
        brabrt(__func__, __LINE__);
    }
    SvcInfoCache *c = nullptr;
    int rc = vo__make(&c, pool, apiURL, token);
    if (rc < 0)
        return rc;
    *out = c;
    return 0;
}
