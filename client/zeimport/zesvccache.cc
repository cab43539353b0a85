/* The service cache: node map, token, the "SVCCACHE" thread and the updates.
 *
 * Lock order: g_lock, then a run's mu (ThreadRun); g_lock is never held
 * across a service call, a log line with outside text, or a node's
 * release. */
#include "client/zeimport/zesvccache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brmsgqueue.h"
#include "core/brthread.h"
#include "core/brtree.h"
#include "core/voproperties.h"
#include "core/vosecureurl.h"
#include "net/brhttp.h"
#include "net/vorpcgeneric.h"
#include "vfs/voroot.h"

#define TAG "SVCCACHE"

enum { MSG_END = 0, MSG_UPDATE = 1, MSG_FETCH_TOKEN = 2 };

/* A map key: device id, then service id, each compared byte by byte. */
struct NodeKey {
    const char *dev;
    const char *svc;
};

static int compareKeys(const void *a, const void *b)
{
    const NodeKey *x = static_cast<const NodeKey *>(a);
    const NodeKey *y = static_cast<const NodeKey *>(b);
    int c = brcmp__str(x->dev, y->dev);
    return c ? c : brcmp__str(x->svc, y->svc);
}

/* The local device's listener: its online flag is read by the thread. */
class MySVCNodeEventSink final : public IVoServiceEventListener {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int serviceEvent(IVoObj *source, void *data, int state) override
    {
        if (state == ZESVCCACHE_SERVICE_ONLINE)
            __atomic_store_n(&online, 1, __ATOMIC_RELEASE);
        else if (state == ZESVCCACHE_SERVICE_OFFLINE)
            __atomic_store_n(&online, 0, __ATOMIC_RELEASE);
        return 0;
    }
    virtual ~MySVCNodeEventSink() = default;
    int online = 0;
};

static constinit brmutex_s g_lock{BRMUTEX_PLAIN, "zesvccache"};
/* Everything below is guarded by g_lock. */
static int64_t g_lastUpdate;
static bool g_updated;          /* a full update has succeeded once */
static char *g_token;           /* heap copy, wiped before it is freed */
static brmsgqueue_s *g_queue;
static brtree_s *g_nodes;       /* NodeKey* of a node -> ZeSVCCacheNode* (one reference) */
static brthread_s *g_thread;
static MySVCNodeEventSink *g_sink;
static bool g_sinkRegistered;   /* with a root object's local device */
static IVoURL *g_serviceURL;    /* the application's plain service API URL */
/* Set by the thread while it waits for the local device (under g_lock). */
static bool g_waiting;
/* One run of the thread, shared by the thread and the end. */
struct ThreadRun {
    ~ThreadRun()
    {
        brhttp_cancel__free(cancel);
        if (ownsQueue)
            brmsgqueue__free(queue);
    }
    brmsgqueue_s *queue = nullptr;
    /* Set by the end when it leaves the thread behind: the queue is then
     * the run's alone and goes with it, whichever of the two lets go last. */
    bool ownsQueue = false;
    brhttp_cancel_s *cancel = nullptr; /* installed on the thread; thrown by the end */
    std::atomic<bool> stop{false}; /* the end asked the thread to go */
    brmutex_s mu{BRMUTEX_PLAIN, "zesvccache run"}; /* guards ended */
    brcond_s cond;
    bool ended = false;            /* the thread has left its loop */
};
static std::shared_ptr<ThreadRun> g_run; /* the running thread's (under g_lock) */

ZeSVCCacheNode::~ZeSVCCacheNode()
{
    free(deviceID);
    free(serviceID);
}

int ZeSVCCacheNode::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

static void dropToken()
{
    if (g_token) {
        explicit_bzero(g_token, strlen(g_token));
        free(g_token);
        g_token = nullptr;
    }
}

/* Nodes taken out of the map, released once the lock is left. */
using NodeList = std::vector<VoRef<ZeSVCCacheNode>>;

/* Takes every node out of the map into `out` (under the lock), with the
 * map's references. */
static void takeAll(NodeList &out)
{
    if (!g_nodes)
        return;
    for (brtree_node_s *t = brtree__first(g_nodes); t; t = brtree__next(t)) {
        out.emplace_back(static_cast<ZeSVCCacheNode *>(t->value));
        delete static_cast<NodeKey *>(t->key);
    }
    brtree__clear(g_nodes);
}

static ZeSVCCacheNode *findLocked(const char *dev, const char *svc)
{
    if (!g_nodes || !dev || !svc)
        return nullptr;
    NodeKey k = {dev, svc};
    brtree_node_s *t = brtree__find(g_nodes, &k);
    return t ? static_cast<ZeSVCCacheNode *>(t->value) : nullptr;
}

static bool sameToken(const std::string &token)
{
    return g_token && token == g_token;
}

int64_t zesvccache__parseSpace(const char *text)
{
    if (!text)
        return ZESVCCACHE_SPACE_UNKNOWN;
    const char *p = text;
    int64_t first = 0;
    for (int i = 0; i < 2; i++) {
        char *end = nullptr;
        errno = 0;
        long long v = strtoll(p, &end, 10);
        if (end == p || errno == ERANGE)
            return -1;
        if (i == 0) {
            first = v;
            if (*end != '/')
                return -1;
            p = end + 1;
        }
    }
    return first;
}

/* The service API URL the cache's calls go to (they all carry the token)
 * as a new reference, or NULL: the application's, else the secure address
 * of the settings (core/vosecureurl.h). */
static IVoURL *serviceURL()
{
    {
        BrMutexGuard g(g_lock);
        if (g_serviceURL)
            return vo__retain(g_serviceURL);
    }
    char api[256] = "", secure[256] = "";
    if (VoProperties__getGlobalString("svcurl", api, sizeof api) <= 0 || !api[0])
        strcpy(api, ZESVCCACHE_DEFAULT_APIURL);
    if (VoProperties__getGlobalString("svcurlsecure", secure, sizeof secure) <= 0)
        secure[0] = 0;
    VoRef<IVoURL> u;
    if (vosecureurl__fromSettings(u.out(), api, secure) < 0 &&
        vosecureurl__fromSettings(u.out(), ZESVCCACHE_DEFAULT_APIURL, nullptr) < 0)
        return nullptr;
    return u.release();
}

int zesvccache__setServiceURL(const char *url)
{
    VoRef<IVoURL> u;
    if (url) {
        int rc = VoURL__new(u.out(), url);
        if (rc < 0)
            return rc;
    }
    VoRef<IVoURL> old; /* given back outside the lock */
    BrMutexGuard g(g_lock);
    old.reset(g_serviceURL);
    g_serviceURL = u.release();
    return 0;
}

static IVoStr *newText(const char *text)
{
    if (!text)
        return nullptr;
    VoStrHeap *s = nullptr;
    return VoStrHeap__new(&s, text) == 0 ? s : nullptr;
}

/* The values of one service record, made before the lock is taken. */
struct Record {
    std::string dev, svc, type;
    VoRef<IVoURL> api;
    VoRef<IVoStr> name;
    VoRef<IVoStr> version;
    int64_t space = 0;
    const char *spaceText = nullptr;
};

/* Reads a record; false when it lacks its ids or memory ran out. */
static bool readRecord(IVoMap *m, IVoURL *plain, Record &r)
{
    const char *dev = m->getString("deviceid");
    const char *svc = m->getString("serviceid");
    if (!dev || !svc)
        return false;
    r.dev = dev;
    r.svc = svc;
    const char *type = m->getString("type");
    r.type = type ? type : "";
    /* The service's own address carries the token: never in the clear. */
    const char *api = m->getString("apiurl");
    if (!api || !api[0] || vosecureurl__forSecretText(r.api.out(), api, plain) < 0) {
        if (api && api[0])
            brlog(TAG, BRLOG_WARNING, "Unusable apiurl for [%s:%s]\n", dev, svc);
        if (VoURL__newCopy(r.api.out(), plain) < 0)
            return false;
    }
    r.name.reset(newText(m->getString("name")));
    r.version.reset(newText(m->getString("version")));
    r.spaceText = m->getString("space");
    r.space = zesvccache__parseSpace(r.spaceText);
    return true;
}

/* Refreshes or adds the record's node (under the lock). 1 when a node was
 * added, 0 when refreshed, BRERR_NOMEM. */
static int applyLocked(Record &r, int64_t now)
{
    ZeSVCCacheNode *n = findLocked(r.dev.c_str(), r.svc.c_str());
    bool added = false;
    if (!n) {
        VoRef<ZeSVCCacheNode> made(new (std::nothrow) ZeSVCCacheNode());
        if (!made)
            return BRERR_NOMEM;
        made->deviceID = strdup(r.dev.c_str());
        made->serviceID = strdup(r.svc.c_str());
        NodeKey *k = new (std::nothrow) NodeKey{made->deviceID, made->serviceID};
        if (!made->deviceID || !made->serviceID || !k || !brtree__insert(g_nodes, k, made.get())) {
            delete k;
            return BRERR_NOMEM;
        }
        n = made.release(); /* the map's reference */
        added = true;
    }
    /* The record keeps the values it gave up, for the caller's log line. */
    n->apiURL = VoRef<IVoURL>::retain(r.api.get());
    n->name = VoRef<IVoStr>::retain(r.name.get());
    n->version = VoRef<IVoStr>::retain(r.version.get());
    n->freeSpace = r.space;
    n->created = now;
    n->refreshed = now;
    return added ? 1 : 0;
}

/* Logs a failed call the way the update reports it. */
static void logFailure(const char *op, VoRPCGeneric *g, int rc)
{
    if (rc != BRERR_FAULT) {
        brlog(TAG, BRLOG_WARNING, "FAILED %s RPC Client Error: %d %s\n", op, rc, brstrerror(rc));
    } else {
        const char *d = g->getArgmentByName("errorDescription");
        brlog(TAG, BRLOG_WARNING, "FAILED %s RPC: %d %s\n", op, g->getErrorCode(), d ? d : "");
    }
}

static const VoSoapType kKinds[] = {
    {"services", VOSOAPTYPE_LIST}, {"albums", VOSOAPTYPE_LIST}, {nullptr, 0}};

static int newCall(IVoURL *url, VoRPCGeneric **out)
{
    int rc = VoRPCGeneric__new(url, out);
    if (rc < 0)
        return rc;
    (*out)->setSoapTypes(kKinds);
    return 0;
}

using MapList = std::vector<VoRef<IVoMap>>;

/* Copies the kept token into `out`; false when signed out. */
static bool copyToken(std::string &out)
{
    BrMutexGuard g(g_lock);
    if (!g_token)
        return false;
    out = g_token;
    return true;
}

static void logNew(bool album, const Record &r)
{
    char url[512] = "";
    r.api->format(url, sizeof url);
    const char *name = r.name ? r.name->text() : "";
    const char *space = r.spaceText ? r.spaceText : "";
    if (album)
        brlog(TAG, BRLOG_INFO, "  -- NEW ALBUM ROOT: [%s:%s] '%s' @ %s [%s]\n", r.dev.c_str(),
              r.svc.c_str(), name ? name : "", url, space);
    else
        brlog(TAG, BRLOG_INFO, "  -- NEW SERVICE: [%s:%s] [%s] '%s' @ %s [%s]\n", r.dev.c_str(),
              r.svc.c_str(), r.type.c_str(), name ? name : "", url, space);
}

/* Reads the records, then applies them under the lock while `token` is
 * still the kept one. false when the token changed meanwhile. */
static bool applyRecords(const MapList &maps, bool albums, IVoURL *plain,
                         const std::string &token, bool markUpdate)
{
    std::vector<Record> recs;
    for (const VoRef<IVoMap> &m : maps) {
        IVoMap *src = m.get();
        VoRef<IVoMap> root;
        if (albums) {
            int t = (int)VOTYPE_IID_IVOMAP;
            if (m->get("root", &t, (void **)root.out()) < 0 || !root)
                continue;
            src = root.get();
        } else {
            const char *type = m->getString("type");
            if (!type || strncmp(type, "xze:plugfs", 10) != 0)
                continue;
        }
        Record r;
        if (readRecord(src, plain, r))
            recs.push_back(std::move(r));
    }
    std::vector<bool> added(recs.size(), false);
    int64_t now = brtime__getTicks();
    BrMutexGuard g(g_lock);
    bool kept = sameToken(token);
    if (kept) {
        for (size_t i = 0; i < recs.size(); i++)
            added[i] = applyLocked(recs[i], now) == 1;
        if (markUpdate) {
            g_lastUpdate = now;
            g_updated = true;
        }
    }
    g.unlock();
    for (size_t i = 0; i < recs.size(); i++)
        if (added[i])
            logNew(albums, recs[i]);
    return kept;
}

int zesvccache__updateAll(void)
{
    NodeList stale;
    std::string token;
    int64_t now = brtime__getTicks();
    BrMutexGuard guard(g_lock);
    bool have = g_token != nullptr;
    if (have)
        token = g_token;
    if (g_nodes) {
        brtree_node_s *t = brtree__first(g_nodes);
        while (t) {
            brtree_node_s *next = brtree__next(t);
            ZeSVCCacheNode *n = static_cast<ZeSVCCacheNode *>(t->value);
            if (now - n->refreshed > ZESVCCACHE_EXPIRE_MS) {
                delete static_cast<NodeKey *>(t->key);
                brtree__removeNode(g_nodes, t);
                stale.emplace_back(n); /* the map's reference */
            }
            t = next;
        }
    }
    guard.unlock();
    for (const VoRef<ZeSVCCacheNode> &n : stale)
        brlog(TAG, BRLOG_INFO, "  -- EXPIRING STALE SERVICE: [%s:%s]\n", n->deviceID,
              n->serviceID);
    stale.clear();
    if (!have) {
        brlog(TAG, BRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return BRERR_BADSTATE;
    }

    brlog(TAG, BRLOG_INFO, "Updating Service Cache...\n");
    VoRef<IVoURL> plain(serviceURL());
    if (!plain)
        return BRERR_NOMEM;
    VoRef<VoRPCGeneric> g;
    int rc = newCall(plain.get(), g.out());
    if (rc < 0)
        return rc;
    rc = VoRPCGeneric__call(g.get(), "listServices", "valtoken", token.c_str(),
                            (const char *)nullptr);
    if (rc < 0) {
        logFailure("listServices", g.get(), rc);
        return rc;
    }
    MapList maps;
    g->getArgmentMaps("services", "service", &maps);
    applyRecords(maps, false, plain.get(), token, true);
    maps.clear();

    rc = VoRPCGeneric__call(g.get(), "listAlbums", "shared", "1", "valtoken", token.c_str(),
                            (const char *)nullptr);
    if (rc < 0) {
        logFailure("listAlbums", g.get(), rc);
        return rc;
    }
    g->getArgmentMaps("albums", "album", &maps);
    applyRecords(maps, true, plain.get(), token, false);
    return rc;
}

int zesvccache__updateService(const char *deviceID, const char *serviceID)
{
    std::string token;
    if (!copyToken(token)) {
        brlog(TAG, BRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return BRERR_BADSTATE;
    }
    brlog(TAG, BRLOG_INFO, "Updating Service Cache...\n");
    VoRef<IVoURL> plain(serviceURL());
    if (!plain)
        return BRERR_NOMEM;
    VoRef<VoRPCGeneric> g;
    int rc = newCall(plain.get(), g.out());
    if (rc < 0)
        return rc;
    rc = VoRPCGeneric__call(g.get(), "getService", "valtoken", token.c_str(), "deviceid",
                            deviceID ? deviceID : "", "serviceid", serviceID ? serviceID : "",
                            (const char *)nullptr);
    if (rc < 0) {
        /* The same lines as the full update's. */
        logFailure("listServices", g.get(), rc);
        return rc;
    }
    MapList maps;
    maps.emplace_back(g->getArgmentMap("service"));
    if (maps.back())
        applyRecords(maps, false, plain.get(), token, false);
    return rc;
}

int zesvccache__retrieveValtoken(void)
{
    {
        BrMutexGuard g(g_lock);
        if (g_token)
            return 0;
    }

    /* The reply carries a token: the secure address of the settings, else
     * the central service, over TLS (core/vosecureurl.h). */
    char secure[256] = "", api[256] = "";
    if (VoProperties__getGlobalString("svcurlsecure", secure, sizeof secure) <= 0)
        secure[0] = 0;
    if (VoProperties__getGlobalString("svcurl", api, sizeof api) <= 0 || !api[0])
        strcpy(api, ZESVCCACHE_CENTRAL_URL);
    VoRef<IVoURL> url;
    VoRef<VoRPCGeneric> g;
    const char *noArgs[] = {nullptr};
    int rc = vosecureurl__fromSettings(url.out(), api, secure);
    if (rc < 0)
        return rc;
    rc = VoRPCGeneric__new(url.get(), g.out());
    if (rc < 0)
        return rc;
    rc = g->callPairs("getOwnerAuth", noArgs);
    if (rc < 0) {
        int code = g->getErrorCode();
        return rc == BRERR_FAULT && code > 0 ? -code : rc;
    }
    const char *tok = g->getArgmentByName("valtoken");
    if (tok && tok[0]) {
        brlog(TAG, BRLOG_INFO, "Retrieved valtoken from central service: %s\n", "<token>");
        char *copy = strdup(tok);
        if (!copy)
            return BRERR_NOMEM;
        {
            BrMutexGuard lk(g_lock);
            if (!g_token) {
                g_token = copy;
                copy = nullptr;
            }
        }
        if (copy) {
            explicit_bzero(copy, strlen(copy));
            free(copy);
        }
    }
    return 0;
}

IVoURL *zesvccache__getApiURL(const char *deviceID, const char *serviceID)
{
    VoRef<IVoURL> out;
    bool known;
    {
        BrMutexGuard g(g_lock);
        ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
        known = n != nullptr;
        if (n && n->apiURL && VoURL__newCopy(out.out(), n->apiURL.get()) < 0)
            out.reset();
    }
    if (known && !out) {
        VoRef<IVoURL> plain(serviceURL());
        if (plain && VoURL__newCopy(out.out(), plain.get()) < 0)
            out.reset();
    }
    return out.release();
}

static IVoStr *getText(const char *deviceID, const char *serviceID, bool version)
{
    BrMutexGuard g(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    if (!n)
        return nullptr;
    return vo__retain(version ? n->version.get() : n->name.get());
}

IVoStr *zesvccache__getName(const char *deviceID, const char *serviceID)
{
    return getText(deviceID, serviceID, false);
}

IVoStr *zesvccache__getVersion(const char *deviceID, const char *serviceID)
{
    return getText(deviceID, serviceID, true);
}

IVoStr *zesvccache__getValtoken(void)
{
    BrMutexGuard g(g_lock);
    return g_token ? newText(g_token) : nullptr;
}

int64_t zesvccache__getFreeSpace(const char *deviceID, const char *serviceID)
{
    BrMutexGuard g(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    return n ? n->freeSpace : -1;
}

int zesvccache__consumeSpace(const char *deviceID, const char *serviceID, uint32_t bytes)
{
    BrMutexGuard g(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    if (n && n->freeSpace > 0)
        n->freeSpace = (int64_t)bytes >= n->freeSpace ? 0 : n->freeSpace - (int64_t)bytes;
    return BRERR_UNSPECIFIED;
}

int zesvccache__count(void)
{
    BrMutexGuard g(g_lock);
    return g_nodes ? brtree__count(g_nodes) : 0;
}

int zesvccache__isOnline(void)
{
    BrMutexGuard g(g_lock);
    return g_sink ? __atomic_load_n(&g_sink->online, __ATOMIC_ACQUIRE) : 0;
}

static void post(int msg)
{
    /* A full queue already holds messages that do the same work. */
    if (g_queue)
        brmsgqueue__put(g_queue, msg, 0, 0);
}

int zesvccache__tick(void)
{
    int online = zesvccache__isOnline();
    BrMutexGuard g(g_lock);
    bool wake = g_waiting && online;
    if (wake)
        g_waiting = false;
    bool have = g_token != nullptr;
    bool due = !g_updated || brtime__getTicks() - g_lastUpdate >= ZESVCCACHE_REFRESH_MS;
    g.unlock();
    if (wake) {
        brlog(TAG, BRLOG_INFO, "Plug went online\n");
        if (!have)
            post(MSG_FETCH_TOKEN);
    }
    if (!have || !due)
        return 0;
    return zesvccache__updateAll();
}

/* Whether a token is kept. */
static bool haveToken()
{
    BrMutexGuard g(g_lock);
    return g_token != nullptr;
}

static void fetchToken()
{
    if (haveToken())
        return;
    int rc = zesvccache__retrieveValtoken();
    if (rc == -VOSVC_ERR_NO_SUCH_DEVICE || rc == BRERR_AGAIN) {
        if (!zesvccache__isOnline()) {
            brlog(TAG, BRLOG_WARNING, "Waiting for plug to go online...\n");
            BrMutexGuard g(g_lock);
            g_waiting = true;
        }
        return;
    }
    if (rc == 0 && haveToken()) {
        zesvccache__updateAll();
        return;
    }
    if (rc == BRERR_CANCELED)
        return; /* the cache is ending */
    for (int i = 0; i < 3; i++)
        brlog(TAG, BRLOG_ERROR,
              "zesvccache__retrieveValtoken() returned %d -- THIS WILL NEVER RECOVER!!!\n", rc);
}

/* Marks the run ended (the end may be waiting for that). */
static void endRun(const std::shared_ptr<ThreadRun> &run)
{
    BrMutexGuard g(run->mu);
    run->ended = true;
    brcond__broadcast(&run->cond);
}

static void *threadMain(void *arg)
{
    std::unique_ptr<std::shared_ptr<ThreadRun>> own(static_cast<std::shared_ptr<ThreadRun> *>(arg));
    const std::shared_ptr<ThreadRun> run = *own;
    brmsgqueue_s *q = run->queue;
    brhttp_cancel__install(run->cancel);
    brlog(TAG, BRLOG_INFO, "Thread Starting\n");
    while (!run->stop.load()) {
        intptr_t msg = 0, extra = 0;
        int rc = brmsgqueue__get(q, &msg, &extra, ZESVCCACHE_WAIT_MS);
        if (run->stop.load())
            break;
        if (rc == 0) {
            if (msg == MSG_END)
                break;
            if (msg == MSG_UPDATE) {
                std::string token;
                if (copyToken(token))
                    zesvccache__updateAll();
            } else if (msg == MSG_FETCH_TOKEN) {
                fetchToken();
            } else {
                brlog(TAG, BRLOG_WARNING, "Unexpected message: %p\n", (void *)msg);
            }
        } else if (rc == BRERR_AGAIN) {
            zesvccache__tick();
        } else {
            brlog(TAG, BRLOG_WARNING, "Unexpected error: %d\n", rc);
            /* A queue that keeps failing must not spin the thread. */
            brtime__sleep(ZESVCCACHE_WAIT_MS);
        }
    }
    brlog(TAG, BRLOG_INFO, "Thread Exiting\n");
    brhttp_cancel__install(nullptr);
    endRun(run);
    return nullptr;
}

int zesvccache__setUser(const char *token, unsigned flags)
{
    NodeList taken; /* released last, with no lock held */
    char *copy = nullptr;
    if (token && !(copy = strdup(token)))
        return BRERR_NOMEM;
    bool fetch = false, registerSink = false;
    int rc = 0;
    BrMutexGuard g(g_lock);
    if (!g_queue && (rc = brmsgqueue__new(&g_queue, ZESVCCACHE_QUEUE_CAP)) < 0)
        goto unlock;
    if (!g_nodes && (rc = brtree__new(&g_nodes, compareKeys)) < 0)
        goto unlock;
    if (g_token) {
        if (!copy) {
            dropToken();
            fetch = true;
        } else if (strcmp(copy, g_token) != 0) {
            brlog(TAG, BRLOG_WARNING, "USER CHANGE WITHOUT FLUSH!  Compensating\n");
            takeAll(taken);
            dropToken();
            g_token = copy;
            copy = nullptr;
        }
    } else if (copy) {
        g_token = copy;
        copy = nullptr;
    } else {
        fetch = true;
    }
    if (!g_sink)
        g_sink = new (std::nothrow) MySVCNodeEventSink();
    /* Until a root object takes the listener, each call tries again. */
    registerSink = g_sink && !g_sinkRegistered;
    if (registerSink)
        g_sink->upref(); /* held for the registration below */
    if ((flags & ZESVCCACHE_START_THREAD) && !g_thread) {
        auto run = std::make_shared<ThreadRun>();
        run->queue = g_queue;
        auto *arg = new (std::nothrow) std::shared_ptr<ThreadRun>(run);
        if (arg && brhttp_cancel__new(&run->cancel) == 0 &&
            brthread__create(&g_thread, threadMain, arg, "SVCCACHE") == 0) {
            g_run = std::move(run);
        } else {
            delete arg;
            g_thread = nullptr;
            brlog(TAG, BRLOG_ERROR, "Cannot start the thread\n");
        }
    }
unlock:
    g.unlock();
    if (copy) {
        explicit_bzero(copy, strlen(copy));
        free(copy);
    }
    if (rc < 0)
        return rc;
    if (fetch)
        post(MSG_FETCH_TOKEN);
    if (registerSink) {
        VoRef<MySVCNodeEventSink> sink(g_sink); /* adopts the reference taken above */
        VoRef<IVoObj> root;
        VoRef<IVoVFSRoot> vroot;
        VoRef<IVoServiceEventSource> dev;
        if (voroot__get(root.out()) == 0 && vroot.query(root.get(), VOTYPE_IID_IVOVFSROOT) == 0 &&
            vroot->getLocalDevice(dev.out()) == 0 && dev &&
            dev->addServiceEventListener(sink.get()) >= 0) {
            BrMutexGuard lk(g_lock);
            g_sinkRegistered = true;
        }
    }
    post(MSG_UPDATE);
    return 0;
}

int zesvccache__flush(void)
{
    brlog(TAG, BRLOG_INFO, "Flushing cache...\n");
    NodeList taken; /* released after the lock */
    BrMutexGuard g(g_lock);
    takeAll(taken);
    dropToken();
    return 0;
}

/* Waits for the run to end, at most ZESVCCACHE_END_WAIT_MS: whether it
 * ended. */
static bool endThread(const std::shared_ptr<ThreadRun> &run)
{
    BrMutexGuard g(run->mu);
    return brcond__waitFor(&run->cond, &run->mu, ZESVCCACHE_END_WAIT_MS,
                           [&] { return run->ended; });
}

int zesvccache__shutdown(void)
{
    brlog(TAG, BRLOG_INFO, "Shutting down...\n");
    zesvccache__flush();
    BrMutexGuard g(g_lock);
    brthread_s *t = g_thread;
    g_thread = nullptr;
    std::shared_ptr<ThreadRun> run = std::move(g_run);
    brmsgqueue_s *q = g_queue;
    g.unlock();
    bool ended = true;
    if (t && run) {
        /* The call in flight fails at once, and any later one; a thread
         * waiting for a message wakes (a full queue wakes it anyway). */
        brlog(TAG, BRLOG_INFO, "Cancelling the thread's service calls\n");
        run->stop = true;
        brhttp_cancel__throw(run->cancel);
        brmsgqueue__put(q, MSG_END, 0, 0);
        ended = endThread(run);
    }
    if (!ended) {
        /* Only what the cancel switch cannot break off (a name lookup, say)
         * keeps the thread: it ends by itself once that returns, and every
         * socket wait it meets on the way out fails at once. */
        brlog(TAG, BRLOG_WARNING, "The thread did not end within %d ms: left to end by itself\n",
              ZESVCCACHE_END_WAIT_MS);
        run->ownsQueue = true;
        brthread__detach(t);
        q = nullptr;
    } else if (t) {
        brthread__free(t);
    }
    /* Leftover requests belong to the ended run. */
    while (q && brmsgqueue__get(q, nullptr, nullptr, 0) == 0) {
    }
    g.lock(g_lock);
    if (!ended)
        g_queue = nullptr; /* the thread left behind keeps the old one (freed
                            * with its run); a next start makes a new one */
    g_waiting = false;
    g_updated = false;
    g_lastUpdate = 0;
    return 0;
}
