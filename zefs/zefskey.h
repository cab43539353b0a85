/* Keys of the drive's service files (log tag "ZEFSKY"): a file is known by
 * (device id, service id, file id), and the node tables and the file cache
 * find their entries by it.
 *
 * Every file of one service has the same device and service ids, and a
 * big folder puts a key in each of its files' node and file-cache entry.
 * So a key holds its file id and a pointer to its pair of ids, kept once
 * for the process ("interned") while at most ZEFS_KEY_IDS_MAX pairs are
 * known; a pair seen past that bound (a service naming many devices) is
 * copied with each key that holds it, as every pair was before. Kept
 * pairs are never freed: they are bounded, and a key may point at one
 * from any thread without a count.
 *
 * Threads: a key is a value, guarded by whoever holds it (the app lock
 * for nodes and file-cache entries). The registry of kept pairs has a
 * lock of its own, "zefskey ids", a leaf: taken under the app lock, it
 * takes no other. */
#ifndef ZEFS_ZEFSKEY_H
#define ZEFS_ZEFSKEY_H

#include <stddef.h>

#include <string>
#include <string_view>

/* Longest id text of a file key. */
#define ZEFS_KEY_MAX 32
/* Most pairs of device and service ids kept for the process. */
#define ZEFS_KEY_IDS_MAX 1024

/* A pair of ids, each at most ZEFS_KEY_MAX bytes; `kept` when it is the
 * registry's (shared, never freed), else the key's own copy. */
struct ZeFSKeyIds {
    std::string dev, svc;
    bool kept;
};

/* (device id, service id, file id) of a service file; compared field by
 * field as byte strings. A new key has empty ids and file id. */
class ZeFSFileKey {
public:
    std::string fid;

    ZeFSFileKey() = default;
    ZeFSFileKey(const ZeFSFileKey &o) : fid(o.fid), ids_(o.ids_->kept ? o.ids_ : copy(o.ids_)) {}
    ZeFSFileKey(ZeFSFileKey &&o) noexcept : fid(std::move(o.fid)), ids_(o.ids_)
    {
        o.ids_ = &kEmpty;
    }
    ZeFSFileKey &operator=(const ZeFSFileKey &o)
    {
        if (this != &o) {
            fid = o.fid;
            adopt(o.ids_->kept ? o.ids_ : copy(o.ids_));
        }
        return *this;
    }
    ZeFSFileKey &operator=(ZeFSFileKey &&o) noexcept
    {
        if (this != &o) {
            fid = std::move(o.fid);
            adopt(o.ids_);
            o.ids_ = &kEmpty;
        }
        return *this;
    }
    ~ZeFSFileKey() { adopt(&kEmpty); }

    const std::string &dev() const { return ids_->dev; }
    const std::string &svc() const { return ids_->svc; }
    /* Sets the device and service ids, each cut to ZEFS_KEY_MAX bytes; they
     * may be views of the key's own. */
    void setIds(std::string_view dev, std::string_view svc);
    /* The ids of `o`, without looking them up. */
    void setIdsOf(const ZeFSFileKey &o) { adopt(o.ids_->kept ? o.ids_ : copy(o.ids_)); }

    bool operator<(const ZeFSFileKey &o) const;
    bool operator==(const ZeFSFileKey &o) const
    {
        /* Two kept pairs are equal only when they are one. */
        if (fid != o.fid)
            return false;
        if (ids_ == o.ids_)
            return true;
        if (ids_->kept && o.ids_->kept)
            return false;
        return ids_->dev == o.ids_->dev && ids_->svc == o.ids_->svc;
    }
    bool empty() const { return fid.empty(); }

private:
    static const ZeFSKeyIds kEmpty;
    static const ZeFSKeyIds *copy(const ZeFSKeyIds *ids)
    {
        return new ZeFSKeyIds{ids->dev, ids->svc, false};
    }
    /* Takes `ids` (kept, or a copy made for this key), freeing its own copy. */
    void adopt(const ZeFSKeyIds *ids)
    {
        if (!ids_->kept)
            delete ids_;
        ids_ = ids;
    }

    const ZeFSKeyIds *ids_ = &kEmpty;
};

/* The keyed hash of a key for the node tables (the ids are the service's
 * choice: see brhash__keyed). Each field goes with its length, so no two
 * keys give the same bytes. */
struct ZeFSFileKeyHash {
    size_t operator()(const ZeFSFileKey &k) const;
};

/* What a table of nodes or records (zefs/zefstable.h) finds its entries
 * by: the key each entry holds (KeyOf(entry)); the table stores no copy of
 * it. */
template <typename Entry, const ZeFSFileKey &(*KeyOf)(const Entry &)> struct ZeFSByKey {
    using Key = ZeFSFileKey;
    static size_t hash(const ZeFSFileKey &k) { return ZeFSFileKeyHash()(k); }
    static const ZeFSFileKey &keyOf(const Entry &e) { return KeyOf(e); }
};

#endif
