/*
 * Tests the watcher for service folders that are addressed by xzeqb URIs. The watcher registers a
 * listener with the file system's change-event registry, collects the ids that the registry
 * reports, resolves them through the service, and after ZEFSEVENT_SETTLE_MS of quiet sends the
 * settled URIs to its sinks. The fixture starts a Standin HTTP service and builds a tree on it,
 * wraps the RPC file system in EventVFS so a Registry is offered beside it, and installs Root so
 * the factory can find that file system. Tests fire changes through the Registry, run rounds with
 * zefsevent__vfsKick under a FakeClock, and read what Sink took. They cover the folding of parent
 * and child events, root events for outside, too many or refused changes, and input the watcher
 * must ignore.
 */
#include "client/zeimport/zefsevent_vfs.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "client/zeimport/zesvccache.h"
#include "net/vohttpconnpool.h"
#include "vfs/voroot.h"
#include "vfs/vovfs_rpc.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

/* A round makes service calls to the stand-in; on a loaded machine under the
 * sanitizers that can take seconds. Only a hang reaches this. */
const int kRoundMs = 120000;

// Plays the file system's event source. It keeps each listener with a reference and calls them
// from fire, and count() shows the watcher's addListener and removeListener calls.
class Registry final : public IVoVFSEventRegistry {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int addListener(IVoVFSEventListenerExt *l) override
    {
        std::lock_guard<std::mutex> hold(mu_);
        // Takes its own reference, so the listener stays alive until removeListener.
        listeners_.push_back(VoRef<IVoVFSEventListenerExt>::retain(l));
        return 0;
    }
    int removeListener(IVoVFSEventListenerExt *l) override
    {
        VoRef<IVoVFSEventListenerExt> gone; /* released after the lock */
        std::lock_guard<std::mutex> hold(mu_);
        for (size_t i = 0; i < listeners_.size(); i++)
            if (listeners_[i].get() == l) {
                gone = std::move(listeners_[i]);
                listeners_.erase(listeners_.begin() + (long)i);
                return 0;
            }
        return BRERR_NOENT;
    }
    /* Reports a change the way a file system's thread would. */
    void fire(unsigned kind, const char *id)
    {
        // Copies the list with fresh references under the lock and calls the listeners outside it.
        // A listener can therefore call removeListener during its call without deadlock, and it
        // stays alive until that call returns.
        std::vector<VoRef<IVoVFSEventListenerExt>> ls;
        {
            std::lock_guard<std::mutex> hold(mu_);
            for (auto &l : listeners_)
                ls.push_back(VoRef<IVoVFSEventListenerExt>::retain(l.get()));
        }
        // The event carries the caller's id pointer and lives only for this call.
        VoVFSEvent ev = {kind, id};
        for (auto &l : ls) {
            l->onVFSEvent(&ev);
            // Drops each reference right after its call, so a listener's last release can happen
            // here, in the firing thread.
            l.reset();
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return listeners_.size();
    }
    virtual ~Registry() = default;

private:
    std::mutex mu_;
    std::vector<VoRef<IVoVFSEventListenerExt>> listeners_;
};

/* The service file system with a change-event registry beside it. */
class EventVFS final : public IVoVFS {
public:
    /* Adopts `inner`'s reference and takes one on reg. */
    EventVFS(IVoVFS *inner, Registry *reg, bool offer)
        : in_(inner), reg_(VoRef<Registry>::retain(reg)), offer_(offer)
    {
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // Hands out the registry only when offer_ is set; every other interface query goes to the
        // inner file system.
        if (iid == VOTYPE_IID_IVOVFSEVENTREGISTRY) {
            if (!offer_)
                return BRERR_NOENT;
            *out = static_cast<IVoVFSEventRegistry *>(vo__retain(reg_.get()));
            return 0;
        }
        return in_->getifc(iid, out);
    }
    // The methods from here on forward to the inner file system; only getFileByID adds a count.
    const char *getType() override { return in_->getType(); }
    const char *getID() override { return in_->getID(); }
    int lookup(VoVFSLookupRequest *r) override { return in_->lookup(r); }
    int lookupFile(void *r, const char *n, int f, IVoMetadataFile **p,
                   IVoMetadataFile **o) override
    {
        return in_->lookupFile(r, n, f, p, o);
    }
    int getFileByID(void *r, const char *id, int f, IVoMetadataFile **o) override
    {
        // Counts fetches by id, so a test can tell whether a watcher round resolved ids while a
        // batch was still being fired.
        fetches++;
        return in_->getFileByID(r, id, f, o);
    }
    int createFile(void *r, IVoMetadataFile *p, const char *n, int t, int f, IVoMap *m,
                   IVoMetadataFile **o) override
    {
        return in_->createFile(r, p, n, t, f, m, o);
    }
    int deleteFile(void *r, IVoMetadataFile *p, IVoMetadataFile *f, int fl) override
    {
        return in_->deleteFile(r, p, f, fl);
    }
    int pushStream(VoVFSPushRequest *r, IVoStream *s, int64_t o, int64_t n, void *x,
                   IVoVFSProgressTracker *t) override
    {
        return in_->pushStream(r, s, o, n, x, t);
    }
    int push(IVoMetadataFile *f, const char *m, IVoStream *s, int64_t o, int64_t n, void *x,
             IVoVFSProgressTracker *t) override
    {
        return in_->push(f, m, s, o, n, x, t);
    }
    int pullStream(VoVFSPullRequest *r, IVoStream *d, int64_t o, int64_t n) override
    {
        return in_->pullStream(r, d, o, n);
    }
    int pull(IVoMetadataFile *f, IVoStream *d, int64_t o, int64_t n) override
    {
        return in_->pull(f, d, o, n);
    }
    int reserved14() override { return in_->reserved14(); }
    int moveFile(void *r, IVoMetadataFile *f, IVoMetadataFile *p, const char *n, int fl,
                 IVoMetadataFile **o) override
    {
        return in_->moveFile(r, f, p, n, fl, o);
    }
    int openFileStream(IVoMetadataFile *f, unsigned fl, IVoStream **o) override
    {
        return in_->openFileStream(f, fl, o);
    }
    int statFS(VoVFSStatFS *o) override { return in_->statFS(o); }
    int reserved18() override { return in_->reserved18(); }
    virtual ~EventVFS() = default;
    // Atomic because the watcher thread increments it while the test reads it.
    std::atomic<int> fetches{0};

private:
    VoRef<IVoVFS> in_;
    VoRef<Registry> reg_;
    bool offer_;
};

// Serves as the installed root object: getVFS hands out the wrapped file system for dev1 and svc1
// only.
class Root final : public IVoVFSRoot {
public:
    explicit Root(IVoVFS *vfs) : vfs_(VoRef<IVoVFS>::retain(vfs)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOVFSROOT && iid != VOTYPE_IID_IVOOBJ)
            return BRERR_NOENT;
        // Adds the reference that the caller receives through out.
        upref();
        *out = static_cast<IVoVFSRoot *>(this);
        return 0;
    }
    int getLocalDevice(IVoServiceEventSource **) override { return BRERR_NOTIMPL; }
    int getVFS(const char *dev, const char *svc, IVoVFS **out) override
    {
        *out = nullptr;
        // With no file system the base class answers; the factory then gives BRERR_NOTIMPL, as the
        // first test expects.
        if (!vfs_)
            return IVoVFSRoot::getVFS(dev, svc, out);
        // Any other device or service gets BRERR_AGAIN.
        if (strcmp(dev, "dev1") || strcmp(svc, "svc1"))
            return BRERR_AGAIN;
        *out = vo__retain(vfs_.get());
        return 0;
    }
    virtual ~Root() = default;

private:
    VoRef<IVoVFS> vfs_;
};

struct Seen {
    int type;
    std::string uri;
    int isDir;
    bool operator==(const Seen &o) const
    {
        return type == o.type && uri == o.uri && isDir == o.isDir;
    }
};
// Lets gtest print Seen values when an EXPECT_EQ on vectors fails.
std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << "{" << s.type << " " << s.uri << " " << s.isDir << "}";
}

// Unlike the sink in the Windows tests, take() empties the record, so each check sees only the
// events since the last take. answer and calls are public so tests can set and read them.
class Sink final : public IZeFSEventSink {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int onFSEvents(IVoIter *events) override
    {
        std::lock_guard<std::mutex> hold(mu_);
        calls++;
        int type = -1;
        void *v = nullptr;
        while (events->next(&type, &v) == 0) {
            /* next gave a reference to an IZeFSEvent (the list's element type) */
            VoRef<IZeFSEvent> ev(static_cast<IZeFSEvent *>(static_cast<IVoObj *>(v)));
            VoRef<IVoURI> u(ev->getURI());
            VoRef<IVoStr> s;
            u->toString(s.out());
            seen.push_back({ev->getType(), s ? s->text() : "", ev->isDirectory()});
        }
        return answer;
    }
    std::vector<Seen> take()
    {
        std::lock_guard<std::mutex> hold(mu_);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
    virtual ~Sink() = default;
    int answer = 0;
    int calls = 0;

private:
    std::mutex mu_;
    std::vector<Seen> seen;
};

struct VFSWatch : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(standin.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        VoVFSCredentials cred = {VOVFS_CRED_TOKEN, "tok-1", nullptr};
        IVoVFS *rpc = nullptr;
        // Builds the RPC file system for dev1:svc1 against the Standin's api and files paths.
        ASSERT_EQ(vovfsrpc__createWithURLs(&rpc, &cred, nullptr, nullptr, "dev1", "svc1", nullptr,
                                           standin.url("/svc/api").c_str(),
                                           standin.url("/svc/files").c_str(), pool.get(), 512),
                  0);
        reg.reset(new Registry());
        // EventVFS adopts rpc's reference, so rpc is not released here.
        vfs.reset(new EventVFS(rpc, reg.get(), true));
        root.reset(new Root(vfs.get()));
        // Installing the root lets ZeFSEventer__new find this file system for an xzeqb URI.
        ASSERT_EQ(voroot__set(root.get()), 0);
        /* W/{A/{a.txt}, b.txt}, Out/{o.txt} */
        w = add("0", "W", 1);
        a = add(w, "A", 1);
        atxt = add(a, "a.txt", 0);
        btxt = add(w, "b.txt", 0);
        out = add("0", "Out", 1);
        otxt = add(out, "o.txt", 0);
    }
    void TearDown() override
    {
        // The root is uninstalled before the objects it points to are released.
        voroot__set(nullptr);
        root.reset();
        vfs.reset();
        reg.reset();
        pool.reset();
    }
    // Creates an entry through the Standin's control request and returns the new id, which is the
    // first quoted run of digits in the reply. A nonzero count is sent along to make a batch of
    // files, and the 300-file test then addresses them as first + i.
    std::string add(const std::string &parent, const std::string &name, int type, int count = 0)
    {
        std::string reply;
        std::string body = R"({"dev": "dev1", "svc": "svc1", "parent": ")" + parent +
                           R"(", "name": ")" + name + R"(", "type": )" + std::to_string(type) +
                           (count ? R"(, "count": )" + std::to_string(count) : "") + "}";
        EXPECT_EQ(standin.control("POST", "/_ctl/tree", body, &reply), 200) << reply;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(reply, m, std::regex("\"(\\d+)\""))) << reply;
        // Gives empty text when no id was found, so later steps fail their checks instead of
        // reading a missing match.
        return m.size() > 1 ? m[1].str() : "";
    }
    std::string uri(const std::string &id) { return "xzeqb://dev1:svc1:" + id; }
    // Makes the watcher through the general factory and casts it, relying on an xzeqb URI leading
    // to ZeFSEventerVFS. The sink is attached only when both exist.
    VoRef<ZeFSEventerVFS> watch(const std::string &id, Sink *sink)
    {
        VoRef<IVoQBURI> q;
        EXPECT_EQ(VoQBURI__parse(q.out(), uri(id).c_str()), 0);
        IZeFSEventer *e = nullptr;
        EXPECT_EQ(ZeFSEventer__new(&e, q.get(), 0), 0);
        // w adopts the reference that the factory returned in e.
        VoRef<ZeFSEventerVFS> w(static_cast<ZeFSEventerVFS *>(e));
        if (w && sink) {
            EXPECT_EQ(w->addSink(sink, 0), 0);
        }
        return w;
    }
    /* One round of the watcher thread. */
    void round() { ASSERT_EQ(zefsevent__vfsKick(kRoundMs), 0); }

    Standin standin;
    VoRef<IVoHTTPConnPool> pool;
    VoRef<Registry> reg;
    VoRef<EventVFS> vfs;
    VoRef<Root> root;
    // Ids of the entries made in SetUp.
    std::string w, a, atxt, btxt, out, otxt;
};

} // namespace

TEST(VFSWatchMade, WithoutRootFileSystemOrRegistryNoWatcherIsMade)
{
    VoRef<IVoQBURI> q;
    ASSERT_EQ(VoQBURI__parse(q.out(), "xzeqb://dev1:svc1:100"), 0);
    IZeFSEventer *e = nullptr;
    // With no root installed, the factory cannot find a file system.
    ASSERT_EQ(voroot__set(nullptr), 0);
    EXPECT_EQ(ZeFSEventer__new(&e, q.get(), 0), BRERR_NOENT) << "no root object";

    VoRef<Registry> reg(new Registry());
    struct {
        VoRef<IVoVFS> vfs;
        int rc;
    } cases[] = {{VoRef<IVoVFS>(), BRERR_NOTIMPL},
                 {VoRef<IVoVFS>(new EventVFS(nullptr, reg.get(), false)), BRERR_NOENT}};
    /* The second case never reaches its inner file system. */
    for (auto &c : cases) {
        VoRef<Root> root(new Root(c.vfs.get()));
        ASSERT_EQ(voroot__set(root.get()), 0);
        EXPECT_EQ(ZeFSEventer__new(&e, q.get(), 0), c.rc);
        EXPECT_EQ(e, nullptr);
        voroot__set(nullptr);
    }
    VoRef<IVoURL> url;
    ASSERT_EQ(VoURL__new(url.out(), "http://x/y"), 0);
    // The VFS factory refuses a URL that is not an xzeqb URI.
    EXPECT_EQ(ZeFSEventerVFS__new(&e, url.get(), 0), BRERR_INVAL);
    // No case got as far as registering a listener.
    EXPECT_EQ(reg->count(), 0u);
}

TEST_F(VFSWatch, ChangesSettleThenOneEventForTheOuterFolder)
{
    FakeClock clock;
    VoRef<Sink> sink(new Sink());
    LogCapture log;
    // Watching W registers exactly one listener with the Registry.
    VoRef<ZeFSEventerVFS> e = watch(w, sink.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(reg->count(), 1u);
    EXPECT_TRUE(log.contains("Registered VFS event listener for dev1:svc1\n"));

    /* Folder first, then a file inside it: only the folder is reported. */
    reg->fire(VOVFS_EVENT_CHANGED, a.c_str());
    reg->fire(VOVFS_EVENT_CREATED, atxt.c_str());
    reg->fire(0x04, btxt.c_str()); /* a kind the watcher ignores */
    round();
    // A's event came first and a.txt lies inside A, so a.txt's event is folded into A's; the third
    // kind is dropped.
    EXPECT_EQ(e->pendingCount(), 1);
    // Exactly ZEFSEVENT_SETTLE_MS after the change is not yet enough.
    clock.advance(ZEFSEVENT_SETTLE_MS);
    round();
    EXPECT_EQ(sink->calls, 0) << "not yet settled";
    clock.advance(1);
    round();
    EXPECT_EQ(sink->take(), (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(a), 1}}));
    // lastEvent is back to 0 once the batch has been sent.
    EXPECT_EQ(e->lastEvent(), 0);

    /* File first, then its folder: the folder's event replaces the file's;
     * a later change restarts the settling time. */
    reg->fire(VOVFS_EVENT_DELETED, atxt.c_str());
    round();
    // 20000 ms pass while a.txt's event is pending.
    clock.advance(20000);
    reg->fire(VOVFS_EVENT_CHANGED, a.c_str());
    reg->fire(VOVFS_EVENT_CHANGED, btxt.c_str());
    round();
    // a.txt's event gave way to A's, leaving A and b.txt.
    EXPECT_EQ(e->pendingCount(), 2);
    // Only time after the later changes counts: these 20000 ms are not enough, and the earlier
    // 20000 ms no longer count.
    clock.advance(20000);
    round();
    EXPECT_EQ(sink->calls, 1);
    clock.advance(10001);
    round();
    EXPECT_EQ(sink->take(),
              (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(a), 1}, {ZEFSEVENT_TYPE_URI, uri(btxt), 0}}));
    EXPECT_TRUE(log.contains("Existing event for child of this file, removing old event: " + atxt));
    EXPECT_TRUE(log.contains("Existing event for parent of this file, discarding new event: " + atxt));

    e.reset();
    EXPECT_EQ(reg->count(), 0u) << "the last holder's release unregisters the watcher";
    EXPECT_TRUE(log.contains("Unregistered VFS event listener for: '" + uri(w) + "'\n"));
}

TEST_F(VFSWatch, RootEventsOutsideTooManyAndRefusedBatches)
{
    FakeClock clock;
    VoRef<Sink> sink(new Sink());
    VoRef<ZeFSEventerVFS> e = watch(w, sink.get());
    ASSERT_TRUE(e);

    struct {
        const char *what;
        std::vector<std::string> ids;
        bool root; /* false: the change is dropped */
    } cases[] = {
        {"outside the watched folder", {btxt, otxt}, true},
        {"the root itself", {btxt, w}, true},
        {"a file the service does not know", {"999999"}, false},
    };
    // Each case fires its ids and checks whether the watcher switched to a root event, then
    // settles. On a root event only W's URI is sent, and the other changes in that batch are not
    // listed.
    for (auto &c : cases) {
        for (auto &id : c.ids)
            reg->fire(VOVFS_EVENT_CHANGED, id.c_str());
        round();
        EXPECT_EQ(e->rootEvented(), c.root) << c.what;
        clock.advance(ZEFSEVENT_SETTLE_MS + 1);
        round();
        std::vector<Seen> want;
        if (c.root)
            want.push_back({ZEFSEVENT_TYPE_URI, uri(w), 1});
        EXPECT_EQ(sink->take(), want) << c.what;
        EXPECT_EQ(e->lastEvent(), 0) << c.what;
    }

    /* Three hundred changed files: one root event. */
    std::string many = add(w, "M", 1);
    // Creates 300 files in M with one request.
    std::string first = add(many, "f", 0, 300);
    for (int i = 0; i < 300; i++)
        reg->fire(VOVFS_EVENT_CREATED, std::to_string(std::stoi(first) + i).c_str());
    round();
    EXPECT_TRUE(e->rootEvented());
    // The root event replaces the pending list, so nothing else is held.
    EXPECT_EQ(e->pendingCount(), 0);
    clock.advance(ZEFSEVENT_SETTLE_MS + 1);
    round();
    EXPECT_EQ(sink->take(), (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(w), 1}}));

    /* A refused batch comes back as a root event after another settling
     * time, until the sink takes it. */
    LogCapture log;
    // From here the sink refuses each batch.
    sink->answer = BRERR_UNSPECIFIED;
    reg->fire(VOVFS_EVENT_CHANGED, btxt.c_str());
    round();
    clock.advance(ZEFSEVENT_SETTLE_MS + 1);
    round();
    // The refused batch still reached the sink and was recorded.
    EXPECT_EQ(sink->take(), (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(btxt), 0}}));
    EXPECT_TRUE(log.contains("Sink failed to consume events, must event the root\n"));
    sink->answer = 0;
    // A round right after the refusal sends nothing; the root event waits for another quiet time.
    round();
    EXPECT_TRUE(sink->take().empty());
    clock.advance(ZEFSEVENT_SETTLE_MS + 1);
    round();
    EXPECT_EQ(sink->take(), (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(w), 1}}));
    EXPECT_EQ(e->lastEvent(), 0);
}

TEST_F(VFSWatch, UntrustedEventsAndTooManyChangesDoNotHarm)
{
    FakeClock clock;
    VoRef<Sink> sink(new Sink());
    VoRef<ZeFSEventerVFS> e = watch(w, sink.get());
    ASSERT_TRUE(e);
    // A null id and an empty id, passed straight to the watcher's onVFSEvent.
    VoVFSEvent bad[] = {{VOVFS_EVENT_CHANGED, nullptr}, {VOVFS_EVENT_CHANGED, ""}};
    for (auto &ev : bad)
        e->onVFSEvent(&ev);
    e->onVFSEvent(nullptr);
    std::string huge(5000, '7');
    // A 5000-digit id, passed through the registry.
    reg->fire(VOVFS_EVENT_CHANGED, huge.c_str());
    // lastEvent staying 0 shows that none of these was taken as a change.
    EXPECT_EQ(e->lastEvent(), 0);

    /* More changed files than the watcher holds: the root is evented. The
     * watcher's thread also wakes on its own once a second; a round that
     * ran while the batch was still arriving (it fetched something) took
     * part of it, so the batch is given again until it arrived whole. */
    int before = 0;
    for (int attempt = 0; attempt < 50; attempt++) {
        before = vfs->fetches;
        // Fires ZEFSEVENT_VFS_MAX_URIS + 10 distinct ids, more than the watcher keeps.
        for (int i = 0; i < ZEFSEVENT_VFS_MAX_URIS + 10; i++)
            reg->fire(VOVFS_EVENT_CHANGED, ("x" + std::to_string(i)).c_str());
        if (vfs->fetches == before)
            break;
        // Runs off the partial batch and discards what it sent before the next attempt.
        round();
        sink->take();
    }
    round();
    EXPECT_TRUE(e->rootEvented());
    // The round resolves at most ZEFSEVENT_VFS_MAX_URIS + 2 of the fired ids, not all of them.
    EXPECT_LE(vfs->fetches - before, ZEFSEVENT_VFS_MAX_URIS + 2);
    clock.advance(ZEFSEVENT_SETTLE_MS + 1);
    round();
    EXPECT_EQ(sink->take(), (std::vector<Seen>{{ZEFSEVENT_TYPE_URI, uri(w), 1}}));
}
