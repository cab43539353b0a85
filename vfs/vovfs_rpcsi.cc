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
    SvcInfo(const char *dev, const char *svc) : dev_(dev), svc_(svc)
    {
        brmutex__new(&lock_, "vovfs_rpcsi:60");
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int get(const char *key, int *votype, void **out) override
    {
        IVoMap *rec = nullptr;
        if (getRecord(&rec) != 0)
            return BRERR_FAULT;
        int rc = rec->get(key, votype, out);
        rec->dnref();
        return rc;
    }
    const char *getString(const char *key) override
    {
        IVoMap *rec = nullptr;
        if (getRecord(&rec) != 0)
            return nullptr;
        const char *s = rec->getString(key);
        rec->dnref(); /* the entry still holds the record */
        return s;
    }
    int iterate(IVoIter **out) override
    {
        IVoMap *rec = nullptr;
        if (getRecord(&rec) != 0)
            return BRERR_FAULT;
        int rc = rec->iterate(out);
        rec->dnref();
        return rc;
    }
    int getRecord(IVoMap **out) override
    {
        brmutex__lock(lock_);
        IVoMap *rec = record_;
        if (rec)
            rec->upref();
        brmutex__unlock(lock_);
        if (!rec)
            return BRERR_FAULT;
        *out = rec;
        return 0;
    }
    void setRecord(IVoMap *rec)
    {
        if (rec)
            rec->upref();
        brmutex__lock(lock_);
        IVoMap *old = record_;
        record_ = rec;
        brmutex__unlock(lock_);
        if (old)
            old->dnref();
    }
    ~SvcInfo()
    {
        vo__release(record_);
        brmutex__free(lock_);
    }

    std::string dev_, svc_;
    IVoMap *record_ = nullptr;
    brmutex_s *lock_ = nullptr;
    /* Under the cache lock. */
    int64_t lastFetch_ = 0;
    bool fetched_ = false;
    bool updating_ = false;
};

class SvcInfoCache final : public IVoVFSRPCSvcInfoCache {
public:
    SvcInfoCache(IVoHTTPConnPool *pool, const char *url, const char *token)
        : pool_(pool), url_(url ? url : ""), token_(token ? token : "")
    {
        pool_->upref();
        brmutex__new(&lock_, "vovfs_rpcsi:111");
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
        clear();
        pool_->dnref();
        brmutex__free(lock_);
    }
    bool valid() const { return lock_ != nullptr; }

private:
    SvcInfo *findOrCreate(const char *dev, const char *svc);
    int refresh(SvcInfo *e, int64_t now);

    IVoHTTPConnPool *pool_;
    std::string url_, token_;
    brmutex_s *lock_ = nullptr;
    std::map<std::pair<std::string, std::string>, SvcInfo *, KeyLess> entries_;
};

/* Under the cache lock: the entry with the tree's reference, or NULL. */
SvcInfo *SvcInfoCache::findOrCreate(const char *dev, const char *svc)
{
    auto key = std::make_pair(std::string(dev), std::string(svc));
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Found existing service\n", dev, svc);
        return it->second;
    }
    if (entries_.size() >= VOVFSRPCSI_MAX_ENTRIES) {
        brlog(TAG, BRLOG_WARNING, "[%s][%s] Service cache full\n", dev, svc);
        return nullptr;
    }
    SvcInfo *e = new (std::nothrow) SvcInfo(dev, svc);
    if (!e)
        return nullptr;
    entries_.emplace(std::move(key), e);
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Created new service\n", dev, svc);
    return e;
}

/* 0 fresh or fetched, -9 while another thread fetches. */
int SvcInfoCache::refresh(SvcInfo *e, int64_t now)
{
    brmutex__lock(lock_);
    if (e->updating_) {
        brmutex__unlock(lock_);
        return BRERR_BUSY;
    }
    /* A new entry is fetched at once, whatever the uptime. */
    if (e->fetched_ && now - e->lastFetch_ <= VOVFSRPCSI_MAX_AGE_MS) {
        brmutex__unlock(lock_);
        return 0;
    }
    e->updating_ = true;
    brmutex__unlock(lock_);

    const char *dev = e->dev_.c_str(), *svc = e->svc_.c_str();
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Service updating...\n", dev, svc);
    brlog(TAG, BRLOG_VERBOSE, "GETSERVICE [%s][%s]\n", dev, svc);
    VoRPCGeneric *g = new (std::nothrow) VoRPCGeneric(url_.c_str(), nullptr, nullptr, pool_, 0);
    if (g && g->status() == 0 &&
        VoRPCGeneric__call(g, "getService", "valtoken", token_.c_str(), "deviceid", dev,
                           "serviceid", svc, NULL) == 0) {
        IVoMap *rec = g->getArgmentMap("service");
        if (rec) {
            e->setRecord(rec);
            rec->dnref();
        }
    } else if (g) {
        brlog(TAG, BRLOG_WARNING, "[%s][%s] getService failed: %d\n", dev, svc, g->getBRError());
    }
    if (g)
        g->dnref();

    brmutex__lock(lock_);
    e->lastFetch_ = now;
    e->fetched_ = true;
    e->updating_ = false;
    brmutex__unlock(lock_);
    return 0;
}

IVoVFSRPCSvcInfo *SvcInfoCache::lookup(const char *dev, const char *svc)
{
    if (!dev || !svc)
        return nullptr;
    brlog(TAG, BRLOG_VERBOSE, "[%s][%s] Looking up service\n", dev, svc);
    brmutex__lock(lock_);
    SvcInfo *e = findOrCreate(dev, svc);
    if (e)
        e->upref();
    brmutex__unlock(lock_);
    if (!e)
        return nullptr;
    for (int i = 0; i < VOVFSRPCSI_BUSY_TRIES; i++) {
        if (refresh(e, brtime__getTicks()) != BRERR_BUSY)
            return e;
        brtime__sleep(VOVFSRPCSI_BUSY_WAIT_MS);
    }
    brlog(TAG, BRLOG_WARNING, "[%s][%s] Service didn't update in time!\n", dev, svc);
    e->dnref();
    return nullptr;
}

int SvcInfoCache::put(const char *dev, const char *svc, IVoMap *record)
{
    if (!dev || !svc || !record)
        return BRERR_INVAL;
    brmutex__lock(lock_);
    SvcInfo *e = findOrCreate(dev, svc);
    if (e) {
        e->setRecord(record);
        e->lastFetch_ = brtime__getTicks();
        e->fetched_ = true;
    }
    brmutex__unlock(lock_);
    return e ? 0 : BRERR_TOOMANY;
}

int SvcInfoCache::clear()
{
    brmutex__lock(lock_);
    auto old = std::move(entries_);
    entries_.clear();
    brmutex__unlock(lock_);
    for (auto &kv : old)
        kv.second->dnref();
    return 0;
}

} // namespace

int vovfsrpcsi__create(IVoVFSRPCSvcInfoCache **out, IVoHTTPConnPool *pool, const char *apiURL,
                       const char *token)
{
    if (!pool) {
        /* A programming error of the caller. */
        brlog("ASSERT", BRLOG_ERROR, "%s\n", "pool!=((brptrint_t)0)");
        brabrt(__func__, __LINE__);
    }
    SvcInfoCache *c = new (std::nothrow) SvcInfoCache(pool, apiURL, token);
    if (!c)
        return BRERR_NOMEM;
    if (!c->valid()) {
        c->dnref();
        return BRERR_NOMEM;
    }
    *out = c;
    return 0;
}
