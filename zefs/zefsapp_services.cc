/* ZeFSApp: the top of the tree. The work thread "ZEFSBG" refreshes the
 * service folders ("listServices"), the shared albums ("listAlbums") or the
 * one service of a direct view ("getService") when its timer "UPD-SVC" is
 * due: once at start, then every 180 s while an event sink is registered,
 * and on demand when node 1 or 2 is listed 60 s or more after the last
 * refresh. The timer is a due tick under the app lock; the thread checks it
 * against the monotonic clock at least every 50 ms and at once when woken.
 * Service calls run without the app lock; sinks are called without it.
 *
 * With the skip-local flag of zefsapp__init each service refresh first asks
 * the local agent (the device agent running on this computer) for its
 * device id, with "getStatus" on the agent's control endpoint over its local
 * pipe; the services of that device are left out. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/vosecureurl.h"
#include "net/vorpcgeneric.h"
#include "zefs/zefsapp.h"

#define TAG "ZEFSAP"

/* The local agent's control endpoint: a host of the form "xzel<name>" is a
 * local pipe. The setting "agentctlurl" replaces the whole URL. */
#define ZEFS_AGENT_CONTROL_URL "http://xzelquillbox-agent/svc/vopctrl"

/* The device id the local agent answered at the last refresh with the
 * skip-local flag, "" when it answered none; process-wide, like the flag. */
static constinit brmutex_s g_localLock{BRMUTEX_PLAIN, "zefsapp local device"};
static std::string g_localDevice;

static const VoSoapType kKinds[] = {
    {"services", VOSOAPTYPE_LIST}, {"albums", VOSOAPTYPE_LIST}, {nullptr, 0}};

static IVoMap *subMap(IVoMap *m, const char *key)
{
    int t = VOTYPE_IID_IVOMAP;
    void *o = nullptr;
    if (!m || m->get(key, &t, &o) != 0)
        return nullptr;
    return static_cast<IVoMap *>(o);
}

/* The text at key in m, empty when there is none. */
static std::string textOf(IVoMap *m, const char *key)
{
    const char *s = m ? m->getString(key) : nullptr;
    return s ? s : "";
}

static bool isOnline(IVoMap *rec)
{
    std::string o = textOf(rec, "online");
    return !o.empty() && (o[0] == '1' || o[0] == 't' || o[0] == 'T');
}

/* "free/total" with both numbers non-zero. */
static bool parseSpace(const std::string &s, int64_t *freeB, int64_t *total)
{
    long long a = 0, b = 0;
    char tail = 0;
    if (sscanf(s.c_str(), "%lld/%lld%c", &a, &b, &tail) != 2 || a <= 0 || b <= 0)
        return false;
    *freeB = a;
    *total = b;
    return true;
}

static std::string filesURLFor(const std::string &api)
{
    std::string t = api;
    if (!t.empty() && t.back() == '/')
        t.pop_back();
    size_t slash = t.rfind('/');
    if (slash != std::string::npos && t.compare(slash + 1, std::string::npos, "api") == 0)
        t.replace(slash + 1, std::string::npos, "files");
    return t;
}

/* A service record's API and file URLs ("" where it names none) moved onto
 * TLS beside the core's secure address, since the token goes to both
 * (core/vosecureurl.h); one no secret may go to is passed over (logged),
 * and the core's own is used instead. */
static void recordURLs(IVoMap *rec, std::string *api, std::string *files)
{
    *api = textOf(rec, "apiurl");
    *files = textOf(rec, "fileurl");
    if (files->empty() && !api->empty())
        *files = filesURLFor(*api);
    VoRef<IVoURL> base;
    bool haveBase = VoURL__new(base.out(), zefsapp__apiURL().c_str()) == 0;
    for (std::string *t : {api, files}) {
        if (t->empty())
            continue;
        VoRef<IVoURL> u;
        char buf[1024];
        if (!haveBase || vosecureurl__forSecretText(u.out(), t->c_str(), base.get()) < 0 ||
            u->format(buf, sizeof buf) >= (int)sizeof buf) {
            brlog(TAG, BRLOG_WARNING, "A service address no token may go to is passed over\n");
            t->clear();
        } else {
            *t = buf;
        }
    }
}

/* The items of a reply's list (`name`), or the one record `item` inside a
 * record `name`. */
static std::vector<VoRef<IVoMap>> replyList(VoRPCGeneric *g, const char *name, const char *item)
{
    std::vector<VoRef<IVoMap>> out;
    VoRef<IVoIter> it(g->getArgmentIterator(name));
    if (it) {
        for (size_t n = 0; n < 100000; n++) {
            int t = -1;
            void *v = nullptr;
            if (it->next(&t, &v) < 0)
                break;
            if (!v || !votype__isObject((uint32_t)t))
                continue;
            VoRef<IVoObj> value(static_cast<IVoObj *>(v)); /* next() handed a reference */
            VoRef<IVoMap> m;
            m.query(value.get(), VOTYPE_IID_IVOMAP);
            if (m)
                out.push_back(std::move(m));
        }
        return out;
    }
    VoRef<IVoMap> outer(g->getArgmentMap(name));
    VoRef<IVoMap> one(subMap(outer.get(), item));
    if (one)
        out.push_back(std::move(one));
    return out;
}

/* An album is known by its "albumid"; a folder shared with the user by
 * its "shareid" alone. */
static std::string albumKey(IVoMap *rec)
{
    std::string id = textOf(rec, "albumid");
    return id.empty() ? textOf(rec, "shareid") : id;
}

void *ZeFSApp::workThread(void *arg)
{
    /* The thread's argument carries the reference start() took for it. */
    VoRef<ZeFSApp> app(static_cast<ZeFSApp *>(arg));
    app->workLoop();
    return nullptr;
}

void ZeFSApp::workLoop()
{
    BrMutexGuard g(lock_);
    while (!quit_) {
        if (due_ && brtime__getTicks() >= due_) {
            due_ = 0;
            refreshing_ = true;
            g.unlock(); /* the refresh calls the service */
            onUpdateServicesTimer();
            g.lock(lock_);
            continue;
        }
        brcond__timedWait(wake_, lock_, 50);
    }
}

void ZeFSApp::armTimerLocked(int64_t delay)
{
    due_ = brtime__getTicks() + delay;
    if (!due_)
        due_ = 1;
    brcond__broadcast(wake_);
}

void ZeFSApp::waitRefreshLocked(uint64_t seen)
{
    while (refreshes_ == seen && !quit_)
        brcond__timedWait(refreshCond_, lock_, 1000);
}

uint64_t ZeFSApp::refreshCount()
{
    BrMutexGuard g(lock_);
    return refreshes_;
}

int ZeFSApp::waitRefresh(uint64_t seen, int ms)
{
    BrMutexGuard g(lock_);
    for (int i = 0; refreshes_ == seen && !quit_; i++) {
        if (i * 20 >= ms)
            return BRERR_TIMEDOUT;
        brcond__timedWait(refreshCond_, lock_, 20);
    }
    return 0;
}

int64_t ZeFSApp::timerDue()
{
    BrMutexGuard g(lock_);
    return due_;
}

int ZeFSApp::refreshSoon()
{
    BrMutexGuard g(lock_);
    int rc = thread_ && !quit_ ? 0 : BRERR_BADSTATE;
    if (rc == 0 && !refreshing_)
        armTimerLocked(0);
    return rc;
}

int ZeFSApp::onUpdateServicesTimer()
{
    bool hasRoot, direct;
    {
        BrMutexGuard g(lock_);
        hasRoot = static_cast<bool>(root_);
        direct = static_cast<bool>(direct_);
    }
    if (hasRoot) {
        if (sharesOnly_) {
            refreshAlbums(ZEFS_ID_ROOT);
        } else {
            refreshServices();
            refreshAlbums(ZEFS_ID_TEAM);
        }
    }
    if (direct)
        refreshDirectService();
    updateStatfs();
    BrMutexGuard g(lock_);
    refreshes_++;
    refreshing_ = false;
    lastRefresh_ = brtime__getTicks();
    brcond__broadcast(refreshCond_);
    if (!sinks_.empty() && thread_ && !quit_ && !due_)
        armTimerLocked(ZEFS_REFRESH_PERIOD_MS);
    return 0;
}

/* A call object on the core's pool that knows the reply's lists; NULL
 * when it could not be made. */
static VoRPCGeneric *newCall(const std::string &api)
{
    VoRef<VoRPCGeneric> g;
    if (vo__make(g.out(), api.c_str(), nullptr, nullptr, zefsapp__pool(), 0) < 0)
        return nullptr;
    g->setSoapTypes(kKinds);
    return g.release();
}

int ZeFSApp::refreshServices()
{
    VoRef<VoRPCGeneric> g(newCall(zefsapp__apiURL()));
    if (!g)
        return BRERR_NOMEM;
    const char *pairs[] = {"valtoken", token_.c_str(), nullptr};
    int rc = g->callPairs("listServices", pairs);
    if (rc == 0) {
        std::vector<VoRef<IVoMap>> list = replyList(g.get(), "services", "service");
        rc = syncServices(list);
    }
    return rc;
}

/* The "deviceid" of the reply's record: the reply itself, or the first
 * record among its values that has one. */
static std::string replyDevice(IVoMap *reply)
{
    std::string dev = textOf(reply, "deviceid");
    VoRef<IVoIter> keys;
    if (!dev.empty() || !reply || reply->iterate(keys.out()) < 0 || !keys)
        return dev;
    for (;;) {
        int t = -1;
        void *k = nullptr;
        if (keys->next(&t, &k) < 0)
            break;
        VoRef<IVoMap> rec(k ? subMap(reply, (const char *)k) : nullptr);
        dev = textOf(rec.get(), "deviceid");
        if (!dev.empty())
            break;
    }
    return dev;
}

/* Asks the local agent for its device id ("getStatus", no arguments at
 * all) and remembers the answer; a failed call or a reply without a device
 * id forgets the previous one, so that no service stays hidden on the word
 * of an agent that no longer answers. Runs on "ZEFSBG" without the app
 * lock. The call makes its own connection (no pool) and so carries the
 * call object's own connect and read time-outs. */
static void refreshLocalDevice()
{
    std::string url = zefsapp__setting("agentctlurl", ZEFS_AGENT_CONTROL_URL);
    std::string dev;
    {
        VoRef<VoRPCGeneric> g;
        int rc = vo__make(g.out(), url.c_str(), nullptr, nullptr, nullptr, 0);
        if (rc == 0) {
            const char *none[] = {nullptr};
            rc = g->callPairs("getStatus", none);
        }
        if (rc == 0) {
            VoRef<IVoMap> reply(g->getArguments());
            dev = replyDevice(reply.get());
        } else {
            brlog(TAG, BRLOG_WARNING, "Local agent did not answer getStatus: %d\n", rc);
        }
    }
    if (!dev.empty())
        brlog(TAG, BRLOG_VERBOSE2, "Skipping Local Device: [%s]...\n", dev.c_str());
    BrMutexGuard guard(g_localLock);
    g_localDevice = dev;
}

static bool isLocalDevice(const std::string &dev)
{
    BrMutexGuard guard(g_localLock);
    return g_localDevice.find(dev) != std::string::npos;
}

bool ZeFSApp::acceptService(IVoMap *rec)
{
    if (!isOnline(rec))
        return false;
    std::string dev = textOf(rec, "deviceid");
    if (dev.empty())
        return true;
    if (zefsapp__skipList().find(dev) != std::string::npos)
        return false;
    if (zefsapp__skipLocal() && isLocalDevice(dev))
        return false;
    if (!deviceId_.empty())
        return dev == deviceId_;
    return true;
}

int ZeFSApp::syncServices(std::vector<VoRef<IVoMap>> &list)
{
    if (zefsapp__skipLocal())
        refreshLocalDevice();
    std::map<std::string, IVoMap *> keep; /* borrowed from list */
    for (VoRef<IVoMap> &ref : list) {
        IVoMap *rec = ref.get();
        std::string sid = textOf(rec, "serviceid");
        if (acceptService(rec) && !sid.empty())
            keep.emplace(sid, rec);
        else
            brlog(TAG, BRLOG_VERBOSE2, "Skipping Service: [%s][%s] '%s'\n", textOf(rec, "deviceid").c_str(),
                  sid.c_str(), textOf(rec, "name").c_str());
    }
    VoRef<ZeFSNodeStatic> root;
    {
        BrMutexGuard g(lock_);
        root = VoRef<ZeFSNodeStatic>::retain(root_.get());
    }
    if (!root)
        return BRERR_FAULT;
    std::map<std::string, VoRef<ZeFSNodeService>> attached;
    for (uint64_t id : root->children()) {
        VoRef<ZeFSNode> n(nodeRef(id));
        VoRef<ZeFSNodeService> s;
        if (!n || s.query(n.get(), VOTYPE_IID_IZEFSSERVICENODE) != 0)
            continue;
        if (!s->rpc() || dynamic_cast<ZeFSNodeServiceAlbum *>(s.get()))
            continue;
        std::string sid = s->rpc()->getServiceID();
        if (keep.count(sid) && !attached.count(sid)) {
            attached[sid] = std::move(s);
        } else {
            std::string dev = s->rpc()->getDeviceID(), name = s->displayName();
            removeFolder(root.get(), s.get(), true);
            if (!keep.count(sid))
                reportRemoved(dev, sid, name);
        }
    }
    for (auto &e : keep) {
        auto a = attached.find(e.first);
        if (a != attached.end())
            updateService(e.second, a->second.get());
        else
            addService(e.second);
    }
    return 0;
}

/* Sinks that act per service (the drive program's process per service)
 * learn that a service went offline or away. No lock held. */
void ZeFSApp::reportRemoved(const std::string &dev, const std::string &sid,
                            const std::string &name)
{
    VoRef<VoMap> rec;
    if (VoMap__new(rec.out(), nullptr, 256, 256, nullptr) != 0)
        return;
    rec->setString("deviceid", dev.c_str(), 0);
    rec->setString("serviceid", sid.c_str(), 0);
    rec->setString("name", name.c_str(), 0);
    dispatchEvent(ZEFSAPP_EVENT_SERVICE_REMOVED, VOTYPE_IID_IVOMAP, rec.get());
}

void ZeFSApp::removeFolder(ZeFSNodeStatic *parent, ZeFSNode *child, bool service)
{
    ZeFSNodeService *s = static_cast<ZeFSNodeService *>(child);
    std::string display = s->displayName();
    std::string dev = s->rpc() ? s->rpc()->getDeviceID() : "";
    std::string sid = s->rpc() ? s->rpc()->getServiceID() : "";
    if (service) {
        brlog(TAG, BRLOG_VERBOSE, "Removing Service: [%s][%s] '%s'\n", dev.c_str(), sid.c_str(),
              display.c_str());
    } else {
        char pname[256];
        parent->getName(pname, sizeof pname);
        ZeFSNodeServiceAlbum *a = dynamic_cast<ZeFSNodeServiceAlbum *>(child);
        brlog(TAG, BRLOG_VERBOSE, "Removing Album From '%s': [%s] '%s'\n", pname,
              a ? a->albumId().c_str() : "", display.c_str());
    }
    parent->removeChild(child->getId());
    VoRef<ZeFSNode> drop; /* the table's reference, given back without the app lock */
    VoRef<IVoMetadataFile> rec;
    {
        BrMutexGuard g(lock_);
        VoRef<ZeFSNode> gone;
        ncacheFind(parent->getId(), display.c_str(), gone.out(), brtime__getTicks(),
                   ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
        auto it = nodes_.find(child->getId());
        if (it != nodes_.end()) {
            drop = std::move(it->second);
            nodes_.erase(it);
        }
        if (!child->key().empty())
            indexDrop(child);
        /* Its record leaves the cache with it (given back outside the lock
         * with the node). */
        if (child->cached.rec)
            rec = flruTake(child);
    }
    drop.reset();
    if (service && !dev.empty() && !sid.empty())
        zefsdesc__removeService(dev.c_str(), sid.c_str());
}

std::string ZeFSApp::serviceBaseName(IVoMap *rec)
{
    std::string name = textOf(rec, "name");
    if (!name.empty())
        return name;
    int n;
    {
        BrMutexGuard g(lock_);
        n = unnamed_++;
    }
    return n ? "Unnamed " + std::to_string(n) : "Unnamed";
}

int ZeFSApp::addService(IVoMap *rec)
{
    std::string type = textOf(rec, "type");
    if (!isOnline(rec) || type.compare(0, 10, "xze:plugfs") != 0) {
        brlog(TAG, BRLOG_VERBOSE, "Skipping Offline Service: '%s'\n", textOf(rec, "name").c_str());
        return BRERR_INVAL;
    }
    std::string dev = textOf(rec, "deviceid"), sid = textOf(rec, "serviceid");
    std::string api, files;
    recordURLs(rec, &api, &files);
    brlog(TAG, BRLOG_VERBOSE, "Adding Service: [%s][%s] '%s'\n", dev.c_str(), sid.c_str(),
          textOf(rec, "name").c_str());
    VoRef<IVoVFS> fs;
    int rc = vovfsrpc__createWithURLs(
        fs.out(), &cred_, siCache_.get(), rec, dev.c_str(), sid.c_str(), nullptr,
        api.empty() ? zefsapp__apiURL().c_str() : api.c_str(),
        files.empty() ? zefsapp__fileURL().c_str() : files.c_str(), zefsapp__pool(), 512);
    if (rc < 0)
        return rc;
    std::string base = serviceBaseName(rec);
    uint64_t id;
    {
        BrMutexGuard g(lock_);
        id = ++nextId_;
    }
    VoRef<ZeFSNodeService> node(new (std::nothrow) ZeFSNodeService(
        this, id, ZEFS_ID_ROOT, fs.get(), base.c_str(), nullptr, nullptr));
    if (!node)
        return BRERR_NOMEM;
    int64_t freeB, total;
    if (parseSpace(textOf(rec, "space"), &freeB, &total)) {
        node->freeBytes = freeB;
        node->totalBytes = total;
    }
    std::string display = node->displayName();
    ZeFSNodeStatic *root;
    {
        BrMutexGuard g(lock_);
        root = root_.get();
        if (root) {
            root->addChild(id);
            nodes_[id] = VoRef<ZeFSNode>(node.release());
        }
    }
    if (!root)
        return BRERR_BADSTATE;
    ncacheAdd(ZEFS_ID_ROOT, display.c_str(), id, 0);
    if (!dev.empty() && !sid.empty())
        zefsdesc__addService(dev.c_str(), sid.c_str(), display.c_str());
    root->setModifiedTime(brtime__getWallClockMs());
    dispatchEvent(ZEFSAPP_EVENT_SERVICE_ADDED, VOTYPE_IID_IVOMAP, rec);
    return 0;
}

int ZeFSApp::updateService(IVoMap *rec, ZeFSNodeService *folder)
{
    std::string api, files;
    recordURLs(rec, &api, &files);
    brlog(TAG, BRLOG_VERBOSE, "Updating Service: [%s][%s] '%s'\n", textOf(rec, "deviceid").c_str(),
          textOf(rec, "serviceid").c_str(), textOf(rec, "name").c_str());
    IVoVFSRPC *rpc = folder->rpc();
    if (!rpc)
        return 0;
    VoRef<IVoURL> a, f;
    int rc = VoURL__new(a.out(), api.empty() ? zefsapp__apiURL().c_str() : api.c_str());
    if (rc >= 0)
        rc = VoURL__new(f.out(), files.empty() ? zefsapp__fileURL().c_str() : files.c_str());
    bool changed = false;
    if (rc >= 0) {
        rc = rpc->setURLs(a.get(), f.get());
        changed = rc == 0;
    }
    std::string name = textOf(rec, "name");
    std::string old = folder->displayName();
    if (!name.empty() && (old.empty() || !folder->hasRegisteredName(name.c_str()))) {
        bool root = folder->getId() == ZEFS_ID_ROOT;
        if (!old.empty() && !root) {
            VoRef<ZeFSNode> gone;
            ncacheFind(folder->getParentId(), old.c_str(), gone.out(), brtime__getTicks(),
                       ZEFS_NCACHE_DROP_NEGATIVE | ZEFS_NCACHE_FORGET);
        }
        folder->setName(name.c_str(), nullptr);
        if (!root)
            ncacheAdd(folder->getParentId(), folder->displayName().c_str(), folder->getId(), 0);
        changed = true;
    }
    int64_t freeB, total;
    if (parseSpace(textOf(rec, "space"), &freeB, &total) &&
        (freeB != folder->freeBytes.load() || total != folder->totalBytes.load())) {
        folder->freeBytes = freeB;
        folder->totalBytes = total;
        changed = true;
    }
    ZeFSNodeStatic *root;
    {
        BrMutexGuard g(lock_);
        root = root_.get();
    }
    if (changed && root)
        root->setModifiedTime(brtime__getWallClockMs());
    return rc;
}

int ZeFSApp::refreshDirectService()
{
    VoRef<ZeFSNodeService> d;
    {
        BrMutexGuard guard(lock_);
        d = VoRef<ZeFSNodeService>::retain(direct_.get());
    }
    if (!d)
        return BRERR_NOENT;
    int rc = BRERR_NOENT;
    VoRef<VoRPCGeneric> g(d->rpc() ? newCall(zefsapp__apiURL()) : nullptr);
    if (g) {
        const char *pairs[] = {"valtoken", token_.c_str(), "deviceid", d->rpc()->getDeviceID(),
                               "serviceid", d->rpc()->getServiceID(), nullptr};
        rc = g->callPairs("getService", pairs);
        if (rc < 0) {
            brlog(TAG, BRLOG_WARNING, "getService RPC failed!  Make sure version up-to-date!\n");
        } else {
            VoRef<IVoMap> rec(g->getArgmentMap("service"));
            rc = rec ? updateService(rec.get(), d.get()) : BRERR_NOENT;
        }
    }
    return rc;
}

int ZeFSApp::refreshAlbums(uint64_t parentId)
{
    VoRef<VoRPCGeneric> g(newCall(zefsapp__apiURL()));
    if (!g)
        return BRERR_NOMEM;
    const char *pairs[] = {"shared", "1", "valtoken", token_.c_str(), nullptr};
    int rc = g->callPairs("listAlbums", pairs);
    if (rc == 0) {
        std::vector<VoRef<IVoMap>> list = replyList(g.get(), "albums", "album");
        rc = syncAlbums(list, parentId);
    }
    return rc;
}

int ZeFSApp::syncAlbums(std::vector<VoRef<IVoMap>> &list, uint64_t parentId)
{
    VoRef<ZeFSNode> pn(nodeRef(parentId));
    ZeFSNodeStatic *parent = dynamic_cast<ZeFSNodeStatic *>(pn.get());
    if (!parent)
        return BRERR_FAULT;
    std::map<std::string, IVoMap *> keep; /* borrowed from list */
    for (VoRef<IVoMap> &rec : list) {
        std::string aid = albumKey(rec.get());
        if (!aid.empty())
            keep.emplace(aid, rec.get());
    }
    std::map<std::string, VoRef<ZeFSNodeServiceAlbum>> attached;
    for (uint64_t id : parent->children()) {
        VoRef<ZeFSNode> n(nodeRef(id));
        if (!n)
            continue;
        ZeFSNodeServiceAlbum *a = dynamic_cast<ZeFSNodeServiceAlbum *>(n.get());
        if (a && keep.count(a->albumId()) && !attached.count(a->albumId()))
            attached[a->albumId()] = VoRef<ZeFSNodeServiceAlbum>::retain(a);
        else if (a || !dynamic_cast<ZeFSNodeStatic *>(n.get()))
            removeFolder(parent, n.get(), false);
    }
    for (auto &e : keep) {
        auto a = attached.find(e.first);
        if (a != attached.end()) {
            a->second->info()->setAlbum(e.second);
            parent->setModifiedTime(brtime__getWallClockMs());
        } else {
            addAlbum(e.second, parent);
        }
    }
    return 0;
}

int ZeFSApp::addAlbum(IVoMap *rec, ZeFSNodeStatic *parent)
{
    std::string aid = albumKey(rec);
    std::string name = textOf(rec, "name");
    bool ignoreWeird = zefsapp__setting("ignoreweirdalbums", "") != "0";
    char pname[256];
    parent->getName(pname, sizeof pname);
    VoRef<IVoMap> root(subMap(rec, "root"));
    std::string dev, sid;
    if (!root && ignoreWeird) {
        brlog(TAG, BRLOG_INFO, "Ignoring album without root file: [%s] '%s'\n", aid.c_str(),
              name.c_str());
        return BRERR_INVAL;
    }
    if (!root) {
        brlog(TAG, BRLOG_WARNING, "Adding Root-less Album To '%s': [%s] '%s'\n", pname, aid.c_str(),
              name.c_str());
    } else {
        dev = textOf(root.get(), "deviceid");
        sid = textOf(root.get(), "serviceid");
        brlog(TAG, BRLOG_INFO, "Adding Album To '%s': [%s] [%s][%s] '%s'\n", pname, aid.c_str(),
              dev.c_str(), sid.c_str(), name.c_str());
        if (siCache_ && !dev.empty() && !sid.empty())
            siCache_->put(dev.c_str(), sid.c_str(), root.get());
    }
    VoRef<ZeFSVFSRPCAlbumInfo> info;
    int rc = vo__make(info.out(), rec);
    if (rc < 0)
        return rc;
    VoRef<IVoVFS> fs;
    rc = vovfsrpc__createWithURLs(fs.out(), &cred_, siCache_.get(), root.get(), dev.c_str(),
                                      sid.c_str(), info.get(), zefsapp__apiURL().c_str(),
                                      zefsapp__fileURL().c_str(), zefsapp__pool(), 512);
    if (rc >= 0) {
        VoRef<IVoVFSRPC> rpc;
        VoRef<IVoMetadataFile> rootFile;
        rc = BRERR_INVAL;
        if (rpc.query(fs.get(), VOTYPE_IID_IVOVFSRPC) == 0)
            rc = rpc->makeMetadata(root ? root.get() : rec, rootFile.out());
        if (rc >= 0 && rootFile)
            rc = addAlbumNode(parent, fs.get(), aid, name.empty() ? aid : name, info.get(),
                              rootFile.get());
    } else {
        rc = BRERR_INVAL;
    }
    parent->setModifiedTime(brtime__getWallClockMs());
    return rc;
}

/* The folder of a shared album under `parent`, registered in the tables
 * and the name cache: 0, or BRERR_NOMEM (nothing registered). */
int ZeFSApp::addAlbumNode(ZeFSNodeStatic *parent, IVoVFS *fs, const std::string &aid,
                          const std::string &name, ZeFSVFSRPCAlbumInfo *info,
                          IVoMetadataFile *rootFile)
{
    uint64_t id;
    {
        BrMutexGuard g(lock_);
        id = ++nextId_;
    }
    VoRef<ZeFSNodeServiceAlbum> node(new (std::nothrow) ZeFSNodeServiceAlbum(
        this, id, parent->getId(), fs, aid.c_str(), name.c_str(), info, rootFile));
    if (!node)
        return BRERR_NOMEM;
    parent->addChild(id);
    {
        BrMutexGuard g(lock_);
        if (!node->key().empty())
            indexPut(node.get());
    }
    registerNode(node.get(), parent->getId(), 0);
    if (rootFile)
        updateFileLRU(node.get(), rootFile, ZEFS_FLRU_PUT);
    return 0;
}

void ZeFSApp::updateStatfs()
{
    ZeFSStatFS s = {{0}, {0}, 4096, 256, 0x40000000ULL, 0x20000000ULL, 1024000, 512000};
    VoRef<ZeFSNodeStatic> root;
    VoRef<ZeFSNodeService> direct;
    {
        BrMutexGuard g(lock_);
        root = VoRef<ZeFSNodeStatic>::retain(root_.get());
        direct = VoRef<ZeFSNodeService>::retain(direct_.get());
    }
    if (sharesOnly_) {
        /* the defaults */
    } else if (direct) {
        s.blocks = direct->totalBytes.load() / 4096;
        s.freeBlocks = direct->freeBytes.load() / 4096;
    } else if (root) {
        s.blocks = s.freeBlocks = 0;
        for (uint64_t id : root->children()) {
            if (id == ZEFS_ID_TEAM)
                continue;
            VoRef<ZeFSNode> n(nodeRef(id));
            ZeFSNodeService *svc = dynamic_cast<ZeFSNodeService *>(n.get());
            if (svc) {
                s.blocks += svc->totalBytes.load() / 4096;
                s.freeBlocks += svc->freeBytes.load() / 4096;
            }
            s.files += 1024000;
            s.freeFiles += 512000;
        }
    }
    BrMutexGuard g(lock_);
    if (s.blocks != 0)
        stat_ = s;
}
