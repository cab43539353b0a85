/* The service-info cache: one service record per (device id, service id),
 * fetched with "getService" and fetched again when the last fetch is more
 * than 30 minutes old, so that every file operation and transfer of the
 * service file system goes to its service's own API and file endpoints
 * (log tag "VFSRPC").
 *
 * Threads: the cache lock ("vovfs_rpcsi:111") guards the entry tree and each
 * entry's fetch time and updating flag; "getService" runs outside it with
 * the updating flag set, so other threads neither block on the lock nor
 * fetch twice; they wait up to 4 x 500 ms for the fetching thread. Each
 * entry's record is swapped under a lock of its own; readers that keep
 * values across calls take the record itself (getRecord). */
#ifndef VFS_VOVFS_RPCSI_H
#define VFS_VOVFS_RPCSI_H

#include <stdint.h>

#include "core/voiter.h"
#include "core/vomap.h"
#include "net/vohttpconnpool.h"

/* An entry is fetched again when its last fetch is older than this. */
#define VOVFSRPCSI_MAX_AGE_MS 1799999
/* A lookup waits this long, at most this many times, for another thread's
 * fetch of the same entry. */
#define VOVFSRPCSI_BUSY_WAIT_MS 500
#define VOVFSRPCSI_BUSY_TRIES 4
/* Most entries one cache keeps; lookups of further services answer NULL. */
#define VOVFSRPCSI_MAX_ENTRIES 1024

struct IVoVFSRPCSvcInfo : IVoObj {
    /* The record's get; BRERR_FAULT without a record. */
    virtual int get(const char *key, int *votype, void **out) = 0;
    /* The record's text value or NULL. The text belongs to the current
     * record: valid until the entry is fetched again. */
    virtual const char *getString(const char *key) = 0;
    /* The record's key iteration; BRERR_FAULT without a record. */
    virtual int iterate(IVoIter **out) = 0;
    /* The current record with a reference: 0, or BRERR_FAULT without one. */
    virtual int getRecord(IVoMap **out) = 0;
};

struct IVoVFSRPCSvcInfoCache : IVoObj {
    /* The entry (a reference for the caller), fetched when stale; NULL when
     * another thread's fetch did not end in time or the cache is full. */
    virtual IVoVFSRPCSvcInfo *lookup(const char *deviceID, const char *serviceID) = 0;
    /* The record (referenced) replaces the entry's and counts as fetched
     * now. 0, BRERR_INVAL for missing ids or record, BRERR_TOOMANY when the cache is full. */
    virtual int put(const char *deviceID, const char *serviceID, IVoMap *record) = 0;
    /* Drops every entry. */
    virtual int clear() = 0;
};

/* 0 and a cache over the pool (required: referenced), the API URL text and
 * the sign-in token (both copied; NULL taken as ""). BRERR_NOMEM. */
int vovfsrpcsi__create(IVoVFSRPCSvcInfoCache **out, IVoHTTPConnPool *pool, const char *apiURL,
                       const char *token);

#endif
