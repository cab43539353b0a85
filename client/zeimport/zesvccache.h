/* The service cache of the backup tasks (log tag "SVCCACHE"): per (device id,
 * service id) the service's API URL, display name, software version and free
 * space, filled from the service's "listServices" and shared "listAlbums"
 * calls, and the signed-in user's session token.
 *
 * A process-wide component with a C interface. Its own thread "SVCCACHE"
 * refreshes the entries every 15 minutes and fetches a token from the central
 * service when it has none; entries not refreshed for 45 minutes are dropped
 * at the next update. The token is kept only in memory, wiped when dropped,
 * and never logged.
 *
 * Threads: the cache thread, the task-queue thread and the main thread share
 * the node map and the token under one lock; service calls are made outside
 * it, and a reply is applied under it only while the token the call was made
 * with is still the kept one, so a sign-out or a change of user during an
 * update discards that update. */
#ifndef CLIENT_ZEIMPORT_ZESVCCACHE_H
#define CLIENT_ZEIMPORT_ZESVCCACHE_H

#include <stdint.h>

#include "core/voobj.h"
#include "core/vostr.h"
#include "core/vourl.h"

/* Refresh period and age at which an entry expires (ms). */
#define ZESVCCACHE_REFRESH_MS 900000
#define ZESVCCACHE_EXPIRE_MS 2700000
/* The thread's wait for a message (ms). */
#define ZESVCCACHE_WAIT_MS 1000
/* The end's wait for the thread (ms): only what no cancel breaks off (a
 * name lookup) takes longer. */
#define ZESVCCACHE_END_WAIT_MS 5000
/* Messages the thread's queue holds. */
#define ZESVCCACHE_QUEUE_CAP 128
/* Free space of a service whose reply had no "space": unknown, plenty. */
#define ZESVCCACHE_SPACE_UNKNOWN 0x0FFFFFFFFFFFFFFFLL
/* setUser flag: start the thread when it does not run. */
#define ZESVCCACHE_START_THREAD 0x1u
/* The central service's endpoint when no setting names one. */
#define ZESVCCACHE_CENTRAL_URL "https://svc.quillbox.com/svc/xconnect"
/* The service API URL when the application named none and no "svcurl"
 * setting exists: on TLS, as every call that carries the token must be. */
#define ZESVCCACHE_DEFAULT_APIURL "https://svc.quillbox.com/svc/api"

/* The states of a service event. */
#define ZESVCCACHE_SERVICE_ONLINE 1
#define ZESVCCACHE_SERVICE_OFFLINE 2

/* What the cache asks of a root object's local device: a listener for its
 * service events (`state` ZESVCCACHE_SERVICE_ONLINE or _OFFLINE). */
struct IVoServiceEventListener : IVoObj {
    virtual int serviceEvent(IVoObj *source, void *data, int state) = 0;
};
/* The local device's node, where listeners are registered (referenced). */
struct IVoServiceEventSource : IVoObj {
    virtual int addServiceEventListener(IVoServiceEventListener *listener) = 0;
};
/* Answered by a root object under VOTYPE_IID_IVOVFSROOT: its local device's
 * node with a new reference, or a negative code, and its file systems. */
struct IVoVFS;
struct IVoVFSRoot : IVoObj {
    virtual int getLocalDevice(IVoServiceEventSource **out) = 0;
    /* The file system of one service of a device (a new reference), or a
     * negative code; a root without a registry of file systems answers BRERR_NOTIMPL. */
    virtual int getVFS(const char *deviceID, const char *serviceID, IVoVFS **out)
    {
        (void)deviceID;
        (void)serviceID;
        *out = nullptr;
        return BRERR_NOTIMPL;
    }
};

/* One cached service or shared-album root. Fields are written only under
 * the cache's lock; getters copy or reference them before the lock is left. */
class ZeSVCCacheNode final : public IVoObj {
public:
    ZeSVCCacheNode() = default;
    VOOBJ_REFCOUNT_IMPL();
    /* Only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    ~ZeSVCCacheNode();

    char *deviceID = nullptr;  /* heap copies; together the key */
    char *serviceID = nullptr;
    VoRef<IVoURL> apiURL;
    VoRef<IVoStr> name;        /* or empty */
    VoRef<IVoStr> version;
    int64_t freeSpace = 0;
    int64_t created = 0;       /* ticks */
    int64_t refreshed = 0;
};

/* The free space of a "space" text "%lld/%lld" (free/total): the first
 * number; ZESVCCACHE_SPACE_UNKNOWN for NULL; -1 when the text is not two
 * numbers in range. */
int64_t zesvccache__parseSpace(const char *text);

/* Takes the user's token (NULL: signed out; the thread then tries the
 * central service) and posts an update; flags ZESVCCACHE_START_THREAD starts
 * the thread. A different token while one is kept drops every entry. 0, or
 * BRERR_NOMEM when memory runs out. */
int zesvccache__setUser(const char *token, unsigned flags);
/* Drops every entry and the token. 0. */
int zesvccache__flush(void);
/* Flushes and ends the thread without waiting on the service: the
 * thread's cancel switch is thrown (net/brhttp.h), so its call in flight
 * and any later one fail at once (BRERR_CANCELED) and it ends; it is
 * waited for at most ZESVCCACHE_END_WAIT_MS and otherwise left to end by
 * itself (logged). Calls made on other threads are theirs to end. A later
 * setUser may start the thread again. 0. */
int zesvccache__shutdown(void);

/* The service API URL the calls go to and entries without their own
 * "apiurl" take: the application's secure address (set at start-up; NULL
 * forgets it), since every call of the cache and of the tasks that use its
 * entries carries the session token. Unset: the secure address of the
 * settings "svcurl" (else ZESVCCACHE_DEFAULT_APIURL) and "svcurlsecure"
 * (core/vosecureurl.h). An entry's own "apiurl" is moved onto TLS beside
 * this URL (vosecureurl__forSecret). 0, BRERR_INVAL, BRERR_NOMEM. */
int zesvccache__setServiceURL(const char *url);

/* Getters: new references or copies; NULL or -1 for an unknown key. */
IVoURL *zesvccache__getApiURL(const char *deviceID, const char *serviceID);
IVoStr *zesvccache__getName(const char *deviceID, const char *serviceID);
IVoStr *zesvccache__getVersion(const char *deviceID, const char *serviceID);
IVoStr *zesvccache__getValtoken(void);
int64_t zesvccache__getFreeSpace(const char *deviceID, const char *serviceID);
/* Lowers a known positive free space by `bytes`, down to 0; a free space of
 * 0 or below stays. Answers BRERR_UNSPECIFIED. */
int zesvccache__consumeSpace(const char *deviceID, const char *serviceID, uint32_t bytes);
/* Number of cached entries. */
int zesvccache__count(void);

/* The full update: expire, then "listServices" and "listAlbums". 0, or the
 * first failure's code (BRERR_BADSTATE when signed out). */
int zesvccache__updateAll(void);
/* "getService" for one service. 0 or a negative code. */
int zesvccache__updateService(const char *deviceID, const char *serviceID);
/* Fetches a token from the central service when none is kept: 0, the
 * call's code, or minus the service's error code. */
int zesvccache__retrieveValtoken(void);

/* What the thread does when its wait for a message times out: notices the
 * local device coming online and runs the full update when 15 minutes have
 * passed since the last successful one (or none has succeeded yet). Called
 * by the thread; tests call it with a fake clock. */
int zesvccache__tick(void);
/* The online flag of the local device's listener (0 without a root). */
int zesvccache__isOnline(void);

#endif
