/* The service cache: node map, token, the "SVCCACHE" thread and the updates.
 *
 * Lock order: g_lock is the only lock here and is never held across a
 * service call, a log line with outside text, or a node's release. */
#include "client/zeimport/zesvccache.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brmsgqueue.h"
#include "core/brthread.h"
#include "core/brtree.h"
#include "core/voproperties.h"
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
        if (state == 1)
            __atomic_store_n(&online, 1, __ATOMIC_RELEASE);
        else if (state == 2)
            __atomic_store_n(&online, 0, __ATOMIC_RELEASE);
        return 0;
    }
    virtual ~MySVCNodeEventSink() = default;
    int online = 0;
};

static std::once_flag g_once;
static brmutex_s *g_lock;
/* Everything below is guarded by g_lock. */
static int64_t g_lastUpdate;
static bool g_updated;          /* a full update has succeeded once */
static char *g_token;           /* heap copy, wiped before it is freed */
static brmsgqueue_s *g_queue;
static brtree_s *g_nodes;       /* NodeKey* of a node -> ZeSVCCacheNode* */
static brthread_s *g_thread;
static MySVCNodeEventSink *g_sink;
static bool g_sinkRegistered;   /* with a root object's local device */
static IVoURL *g_serviceURL;    /* the application's plain service API URL */
/* Set by the thread while it waits for the local device (under g_lock). */
static bool g_waiting;

ZeSVCCacheNode::~ZeSVCCacheNode()
{
    free(deviceID);
    free(serviceID);
    vo__release(apiURL);
    vo__release(name);
    vo__release(version);
}

int ZeSVCCacheNode::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

static void lockInit()
{
    std::call_once(g_once, [] { brmutex__new(&g_lock, "zesvccache:638"); });
}

static void dropToken()
{
    if (g_token) {
        explicit_bzero(g_token, strlen(g_token));
        free(g_token);
        g_token = nullptr;
    }
}

/* Takes every node out of the map into `out` (under the lock). */
static void takeAll(std::vector<ZeSVCCacheNode *> &out)
{
    if (!g_nodes)
        return;
    for (brtree_node_s *t = brtree__first(g_nodes); t; t = brtree__next(t)) {
        out.push_back(static_cast<ZeSVCCacheNode *>(t->value));
        delete static_cast<NodeKey *>(t->key);
    }
    brtree__clear(g_nodes);
}

static void releaseAll(std::vector<ZeSVCCacheNode *> &nodes)
{
    for (ZeSVCCacheNode *n : nodes)
        n->dnref();
    nodes.clear();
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

/* The plain service API URL as a new reference, or NULL. */
static IVoURL *serviceURL()
{
    IVoURL *u = nullptr;
    brmutex__lock(g_lock);
    if (g_serviceURL) {
        u = g_serviceURL;
        u->upref();
    }
    brmutex__unlock(g_lock);
    if (u)
        return u;
    char text[256] = "";
    if (VoProperties__getGlobalString("svcurl", text, sizeof text) <= 0 || !text[0])
        strcpy(text, ZESVCCACHE_DEFAULT_APIURL);
    if (VoURL__new(&u, text) < 0 && VoURL__new(&u, ZESVCCACHE_DEFAULT_APIURL) < 0)
        return nullptr;
    return u;
}

int zesvccache__setServiceURL(const char *url)
{
    lockInit();
    IVoURL *u = nullptr;
    if (url) {
        int rc = VoURL__new(&u, url);
        if (rc < 0)
            return rc;
    }
    brmutex__lock(g_lock);
    IVoURL *old = g_serviceURL;
    g_serviceURL = u;
    brmutex__unlock(g_lock);
    vo__release(old);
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
    IVoURL *api = nullptr;
    IVoStr *name = nullptr;
    IVoStr *version = nullptr;
    int64_t space = 0;
    const char *spaceText = nullptr;

    ~Record()
    {
        vo__release(api);
        vo__release(name);
        vo__release(version);
    }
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
    const char *api = m->getString("apiurl");
    if (!api || !api[0] || VoURL__new(&r.api, api) < 0) {
        if (api && api[0])
            brlog(TAG, BRLOG_WARNING, "Unusable apiurl for [%s:%s]\n", dev, svc);
        if (VoURL__newCopy(&r.api, plain) < 0)
            return false;
    }
    r.name = newText(m->getString("name"));
    r.version = newText(m->getString("version"));
    r.spaceText = m->getString("space");
    r.space = zesvccache__parseSpace(r.spaceText);
    return true;
}

/* Refreshes or adds the record's node (under the lock). 1 when a node was
 * added, 0 when refreshed, -19. */
static int applyLocked(Record &r, int64_t now)
{
    ZeSVCCacheNode *n = findLocked(r.dev.c_str(), r.svc.c_str());
    bool added = false;
    if (!n) {
        n = new (std::nothrow) ZeSVCCacheNode();
        if (!n)
            return BRERR_NOMEM;
        n->deviceID = strdup(r.dev.c_str());
        n->serviceID = strdup(r.svc.c_str());
        NodeKey *k = new (std::nothrow) NodeKey{n->deviceID, n->serviceID};
        if (!n->deviceID || !n->serviceID || !k || !brtree__insert(g_nodes, k, n)) {
            delete k;
            n->dnref();
            return BRERR_NOMEM;
        }
        added = true;
    }
    /* The record keeps the values it gave up, for the caller's log line. */
    if (n->apiURL)
        n->apiURL->dnref();
    n->apiURL = r.api;
    n->apiURL->upref();
    if (n->name)
        n->name->dnref();
    n->name = r.name;
    if (n->name)
        n->name->upref();
    if (n->version)
        n->version->dnref();
    n->version = r.version;
    if (n->version)
        n->version->upref();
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

/* The maps of a list result, each referenced. A list of one map may come as
 * a single map holding its element, as SOAP replies without type hints do. */
static void collectMaps(VoRPCGeneric *g, const char *listName, const char *itemName,
                        std::vector<IVoMap *> &out)
{
    IVoIter *it = g->getArgmentIterator(listName);
    if (it) {
        for (;;) {
            int t = -1;
            void *v = nullptr;
            if (it->next(&t, &v) < 0)
                break;
            if (!votype__isObject((votype)t) || !v)
                continue;
            IVoMap *m = nullptr;
            if (static_cast<IVoObj *>(v)->getifc(VOTYPE_IID_IVOMAP, (void **)&m) == 0)
                out.push_back(m);
            static_cast<IVoObj *>(v)->dnref();
        }
        it->dnref();
        return;
    }
    IVoMap *list = g->getArgmentMap(listName);
    if (!list)
        return;
    IVoMap *one = nullptr;
    int t = (int)VOTYPE_IID_IVOMAP;
    if (list->get(itemName, &t, (void **)&one) == 0 && one)
        out.push_back(one);
    list->dnref();
}

static void releaseMaps(std::vector<IVoMap *> &maps)
{
    for (IVoMap *m : maps)
        m->dnref();
    maps.clear();
}

/* Copies the kept token into `out`; false when signed out. */
static bool copyToken(std::string &out)
{
    brmutex__lock(g_lock);
    bool have = g_token != nullptr;
    if (have)
        out = g_token;
    brmutex__unlock(g_lock);
    return have;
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
static bool applyRecords(std::vector<IVoMap *> &maps, bool albums, IVoURL *plain,
                         const std::string &token, bool markUpdate)
{
    std::vector<Record *> recs;
    for (IVoMap *m : maps) {
        IVoMap *src = m;
        IVoMap *root = nullptr;
        if (albums) {
            int t = (int)VOTYPE_IID_IVOMAP;
            if (m->get("root", &t, (void **)&root) < 0 || !root)
                continue;
            src = root;
        } else {
            const char *type = m->getString("type");
            if (!type || strncmp(type, "xze:plugfs", 10) != 0)
                continue;
        }
        Record *r = new (std::nothrow) Record();
        if (r && readRecord(src, plain, *r))
            recs.push_back(r);
        else
            delete r;
        vo__release(root);
    }
    std::vector<bool> added(recs.size(), false);
    int64_t now = brtime__getTicks();
    brmutex__lock(g_lock);
    bool kept = sameToken(token);
    if (kept) {
        for (size_t i = 0; i < recs.size(); i++)
            added[i] = applyLocked(*recs[i], now) == 1;
        if (markUpdate) {
            g_lastUpdate = now;
            g_updated = true;
        }
    }
    brmutex__unlock(g_lock);
    for (size_t i = 0; i < recs.size(); i++) {
        if (added[i])
            logNew(albums, *recs[i]);
        delete recs[i];
    }
    return kept;
}

int zesvccache__updateAll(void)
{
    lockInit();
    std::vector<ZeSVCCacheNode *> stale;
    std::string token;
    int64_t now = brtime__getTicks();
    brmutex__lock(g_lock);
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
                stale.push_back(n);
            }
            t = next;
        }
    }
    brmutex__unlock(g_lock);
    for (ZeSVCCacheNode *n : stale)
        brlog(TAG, BRLOG_INFO, "  -- EXPIRING STALE SERVICE: [%s:%s]\n", n->deviceID,
              n->serviceID);
    releaseAll(stale);
    if (!have) {
        brlog(TAG, BRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return BRERR_BADSTATE;
    }

    brlog(TAG, BRLOG_INFO, "Updating Service Cache...\n");
    int rc = 0;
    VoRPCGeneric *g = nullptr;
    std::vector<IVoMap *> maps;
    IVoURL *plain = serviceURL();
    if (!plain)
        return BRERR_NOMEM;
    rc = newCall(plain, &g);
    if (rc < 0)
        goto done;
    rc = VoRPCGeneric__call(g, "listServices", "valtoken", token.c_str(), (const char *)nullptr);
    if (rc < 0) {
        logFailure("listServices", g, rc);
        goto done;
    }
    collectMaps(g, "services", "service", maps);
    applyRecords(maps, false, plain, token, true);
    releaseMaps(maps);

    rc = VoRPCGeneric__call(g, "listAlbums", "shared", "1", "valtoken", token.c_str(),
                            (const char *)nullptr);
    if (rc < 0) {
        logFailure("listAlbums", g, rc);
        goto done;
    }
    collectMaps(g, "albums", "album", maps);
    applyRecords(maps, true, plain, token, false);
    releaseMaps(maps);
done:
    vo__release(g);
    vo__release(plain);
    return rc;
}

int zesvccache__updateService(const char *deviceID, const char *serviceID)
{
    lockInit();
    std::string token;
    if (!copyToken(token)) {
        brlog(TAG, BRLOG_VERBOSE, "Skipping Update - Not logged in...\n");
        return BRERR_BADSTATE;
    }
    brlog(TAG, BRLOG_INFO, "Updating Service Cache...\n");
    VoRPCGeneric *g = nullptr;
    IVoMap *m = nullptr;
    std::vector<IVoMap *> maps;
    IVoURL *plain = serviceURL();
    if (!plain)
        return BRERR_NOMEM;
    int rc = newCall(plain, &g);
    if (rc < 0)
        goto done;
    rc = VoRPCGeneric__call(g, "getService", "valtoken", token.c_str(), "deviceid",
                            deviceID ? deviceID : "", "serviceid", serviceID ? serviceID : "",
                            (const char *)nullptr);
    if (rc < 0) {
        /* The same lines as the full update's. */
        logFailure("listServices", g, rc);
        goto done;
    }
    m = g->getArgmentMap("service");
    if (m) {
        maps.push_back(m);
        applyRecords(maps, false, plain, token, false);
        releaseMaps(maps);
    }
done:
    vo__release(g);
    vo__release(plain);
    return rc;
}

int zesvccache__retrieveValtoken(void)
{
    lockInit();
    brmutex__lock(g_lock);
    bool have = g_token != nullptr;
    brmutex__unlock(g_lock);
    if (have)
        return 0;

    char text[256] = "";
    if (VoProperties__getGlobalString("svcurlsecure", text, sizeof text) <= 0 || !text[0]) {
        if (VoProperties__getGlobalString("svcurl", text, sizeof text) <= 0 || !text[0])
            strcpy(text, ZESVCCACHE_CENTRAL_URL);
    }
    IVoURL *url = nullptr;
    VoRPCGeneric *g = nullptr;
    const char *noArgs[] = {nullptr};
    const char *tok = nullptr;
    int rc = VoURL__new(&url, text);
    if (rc < 0)
        goto done;
    /* The token travels only over TLS. */
    if (strcasecmp(url->getScheme(), "http") == 0)
        url->setScheme("https");
    rc = VoRPCGeneric__new(url, &g);
    if (rc < 0)
        goto done;
    rc = g->callPairs("getOwnerAuth", noArgs);
    if (rc < 0) {
        int code = g->getErrorCode();
        if (rc == BRERR_FAULT && code > 0)
            rc = -code;
        goto done;
    }
    tok = g->getArgmentByName("valtoken");
    if (tok && tok[0]) {
        brlog(TAG, BRLOG_INFO, "Retrieved valtoken from central service: %s\n", "<token>");
        char *copy = strdup(tok);
        if (!copy) {
            rc = BRERR_NOMEM;
            goto done;
        }
        brmutex__lock(g_lock);
        if (!g_token) {
            g_token = copy;
            copy = nullptr;
        }
        brmutex__unlock(g_lock);
        if (copy) {
            explicit_bzero(copy, strlen(copy));
            free(copy);
        }
    }
    rc = 0;
done:
    vo__release(g);
    vo__release(url);
    return rc;
}

IVoURL *zesvccache__getApiURL(const char *deviceID, const char *serviceID)
{
    lockInit();
    IVoURL *out = nullptr;
    brmutex__lock(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    bool known = n != nullptr;
    if (n && n->apiURL && VoURL__newCopy(&out, n->apiURL) < 0)
        out = nullptr;
    brmutex__unlock(g_lock);
    if (known && !out) {
        IVoURL *plain = serviceURL();
        if (plain && VoURL__newCopy(&out, plain) < 0)
            out = nullptr;
        vo__release(plain);
    }
    return out;
}

static IVoStr *getText(const char *deviceID, const char *serviceID, bool version)
{
    lockInit();
    IVoStr *out = nullptr;
    brmutex__lock(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    if (n) {
        out = version ? n->version : n->name;
        if (out)
            out->upref();
    }
    brmutex__unlock(g_lock);
    return out;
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
    lockInit();
    IVoStr *out = nullptr;
    brmutex__lock(g_lock);
    if (g_token)
        out = newText(g_token);
    brmutex__unlock(g_lock);
    return out;
}

int64_t zesvccache__getFreeSpace(const char *deviceID, const char *serviceID)
{
    lockInit();
    brmutex__lock(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    int64_t v = n ? n->freeSpace : -1;
    brmutex__unlock(g_lock);
    return v;
}

int zesvccache__consumeSpace(const char *deviceID, const char *serviceID, uint32_t bytes)
{
    lockInit();
    brmutex__lock(g_lock);
    ZeSVCCacheNode *n = findLocked(deviceID, serviceID);
    if (n && n->freeSpace > 0)
        n->freeSpace = (int64_t)bytes >= n->freeSpace ? 0 : n->freeSpace - (int64_t)bytes;
    brmutex__unlock(g_lock);
    return -1;
}

int zesvccache__count(void)
{
    lockInit();
    brmutex__lock(g_lock);
    int n = g_nodes ? brtree__count(g_nodes) : 0;
    brmutex__unlock(g_lock);
    return n;
}

int zesvccache__isOnline(void)
{
    lockInit();
    brmutex__lock(g_lock);
    int on = g_sink ? __atomic_load_n(&g_sink->online, __ATOMIC_ACQUIRE) : 0;
    brmutex__unlock(g_lock);
    return on;
}

static void post(int msg)
{
    /* A full queue already holds messages that do the same work. */
    if (g_queue)
        brmsgqueue__put(g_queue, msg, 0, 0);
}

int zesvccache__tick(void)
{
    lockInit();
    int online = zesvccache__isOnline();
    brmutex__lock(g_lock);
    bool wake = g_waiting && online;
    if (wake)
        g_waiting = false;
    bool have = g_token != nullptr;
    bool due = !g_updated || brtime__getTicks() - g_lastUpdate >= ZESVCCACHE_REFRESH_MS;
    brmutex__unlock(g_lock);
    if (wake) {
        brlog(TAG, BRLOG_INFO, "Plug went online\n");
        if (!have)
            post(MSG_FETCH_TOKEN);
    }
    if (!have || !due)
        return 0;
    return zesvccache__updateAll();
}

static void fetchToken()
{
    brmutex__lock(g_lock);
    bool have = g_token != nullptr;
    brmutex__unlock(g_lock);
    if (have)
        return;
    int rc = zesvccache__retrieveValtoken();
    if (rc == -VOSVC_ERR_NO_SUCH_DEVICE || rc == BRERR_AGAIN) {
        if (!zesvccache__isOnline()) {
            brlog(TAG, BRLOG_WARNING, "Waiting for plug to go online...\n");
            brmutex__lock(g_lock);
            g_waiting = true;
            brmutex__unlock(g_lock);
        }
        return;
    }
    brmutex__lock(g_lock);
    have = g_token != nullptr;
    brmutex__unlock(g_lock);
    if (rc == 0 && have) {
        zesvccache__updateAll();
        return;
    }
    for (int i = 0; i < 3; i++)
        brlog(TAG, BRLOG_ERROR,
              "zesvccache__retrieveValtoken() returned %d -- THIS WILL NEVER RECOVER!!!\n", rc);
}

static void *threadMain(void *arg)
{
    brmsgqueue_s *q = static_cast<brmsgqueue_s *>(arg);
    brlog(TAG, BRLOG_INFO, "Thread Starting\n");
    for (;;) {
        intptr_t msg = 0, extra = 0;
        int rc = brmsgqueue__get(q, &msg, &extra, ZESVCCACHE_WAIT_MS);
        if (rc == 0) {
            if (msg == MSG_END) {
                brlog(TAG, BRLOG_INFO, "Thread Exiting\n");
                break;
            }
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
    return nullptr;
}

int zesvccache__setUser(const char *token, unsigned flags)
{
    lockInit();
    std::vector<ZeSVCCacheNode *> taken;
    char *copy = nullptr;
    if (token && !(copy = strdup(token)))
        return BRERR_NOMEM;
    bool fetch = false, registerSink = false;
    int rc = 0;
    brmutex__lock(g_lock);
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
    if ((flags & ZESVCCACHE_START_THREAD) && !g_thread &&
        brthread__create(&g_thread, threadMain, g_queue, "SVCCACHE") < 0) {
        g_thread = nullptr;
        brlog(TAG, BRLOG_ERROR, "Cannot start the thread\n");
    }
unlock:
    brmutex__unlock(g_lock);
    if (copy) {
        explicit_bzero(copy, strlen(copy));
        free(copy);
    }
    if (rc < 0)
        return rc;
    if (fetch)
        post(MSG_FETCH_TOKEN);
    if (registerSink) {
        IVoObj *root = nullptr;
        IVoVFSRoot *vroot = nullptr;
        IVoServiceEventSource *dev = nullptr;
        if (voroot__get(&root) == 0 && root->getifc(VOTYPE_IID_IVOVFSROOT, (void **)&vroot) == 0 &&
            vroot->getLocalDevice(&dev) == 0 && dev &&
            dev->addServiceEventListener(g_sink) >= 0) {
            brmutex__lock(g_lock);
            g_sinkRegistered = true;
            brmutex__unlock(g_lock);
        }
        vo__release(dev);
        vo__release(vroot);
        vo__release(root);
        g_sink->dnref();
    }
    post(MSG_UPDATE);
    releaseAll(taken);
    return 0;
}

int zesvccache__flush(void)
{
    lockInit();
    brlog(TAG, BRLOG_INFO, "Flushing cache...\n");
    std::vector<ZeSVCCacheNode *> taken;
    brmutex__lock(g_lock);
    takeAll(taken);
    dropToken();
    brmutex__unlock(g_lock);
    releaseAll(taken);
    return 0;
}

int zesvccache__shutdown(void)
{
    lockInit();
    brlog(TAG, BRLOG_INFO, "Shutting down...\n");
    zesvccache__flush();
    brmutex__lock(g_lock);
    brthread_s *t = g_thread;
    g_thread = nullptr;
    brmsgqueue_s *q = g_queue;
    brmutex__unlock(g_lock);
    if (t) {
        brmsgqueue__put(q, MSG_END, 0, 1);
        brthread__free(t);
    }
    /* Leftover requests belong to the ended run. */
    while (q && brmsgqueue__get(q, nullptr, nullptr, 0) == 0) {
    }
    brmutex__lock(g_lock);
    g_waiting = false;
    g_updated = false;
    g_lastUpdate = 0;
    brmutex__unlock(g_lock);
    return 0;
}
