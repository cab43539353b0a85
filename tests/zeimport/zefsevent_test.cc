#include "client/zeimport/zefsevent_win.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/brthread.h"
#include "core/vourl.h"
#include "net/voqburi.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

void touch(const std::string &p, const char *text = "x")
{
    FILE *f = fopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr) << p;
    fputs(text, f);
    fclose(f);
}

/* One received event: type, URI text, folder flag. */
struct Seen {
    int type;
    std::string uri;
    int isDir;
    bool operator==(const Seen &o) const
    {
        return type == o.type && uri == o.uri && isDir == o.isDir;
    }
};

class Sink final : public IZeFSEventSink {
public:
    explicit Sink(int answer = 0) : answer_(answer) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return -3; }
    int onFSEvents(IVoIter *events) override
    {
        std::lock_guard<std::mutex> hold(mu_);
        calls_++;
        int type = -1;
        void *v = nullptr;
        while (events->next(&type, &v) == 0) {
            IZeFSEvent *ev = nullptr;
            if (static_cast<IVoObj *>(v)->getifc(VOTYPE_IID_IZEFSEVENT, (void **)&ev) == 0) {
                IVoURI *u = ev->getURI();
                IVoStr *s = nullptr;
                u->toString(&s);
                seen_.push_back({ev->getType(), s ? s->text() : "", ev->isDirectory()});
                vo__release(s);
                u->dnref();
                ev->dnref();
            }
            static_cast<IVoObj *>(v)->dnref();
            type = -1;
        }
        return answer_;
    }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return seen_;
    }
    int calls()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return calls_;
    }
    virtual ~Sink() = default;

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    int calls_ = 0;
    int answer_;
};

IVoURL *fileURL(const std::string &path)
{
    IVoURL *u = nullptr;
    EXPECT_EQ(VoURL__newFromPath(&u, path.c_str()), 0);
    return u;
}

std::string text(IVoURI *u)
{
    IVoStr *s = nullptr;
    u->toString(&s);
    std::string t = s ? s->text() : "";
    vo__release(s);
    return t;
}

ZeFSEventerWin *win(IZeFSEventer *w) { return static_cast<ZeFSEventerWin *>(w); }

/* Waits (real time, at most 5 s) until the thread has seen a change for the
 * watcher at the fake clock's current reading. */
bool seenNow(IZeFSEventer *w)
{
    for (int i = 0; i < 500; i++) {
        zefsevent__winKick(2000);
        if (win(w)->lastChange() == brtime__getTicks())
            return true;
        usleep(10000);
    }
    return false;
}

/* A watcher over a fresh folder with one sink, on the fake clock. */
class FsWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(tmp_.file("root"));
        root_ = fileURL(tmp_.file("root"));
        ASSERT_EQ(ZeFSEventer__new(&w_, root_, 0), 0);
        ASSERT_TRUE(win(w_)->watching());
        sink_ = new Sink;
        ASSERT_EQ(w_->addSink(sink_, 0), 0);
    }
    void TearDown() override
    {
        vo__release(w_);
        vo__release(sink_);
        vo__release(root_);
    }
    /* Ends the quiet time and runs a round: the events seen so far. */
    std::vector<Seen> settle()
    {
        clock_.advance(ZEFSEVENT_SETTLE_MS + 1);
        EXPECT_EQ(zefsevent__winKick(5000), 0);
        return sink_->seen();
    }
    std::string at(const std::string &rel) { return tmp_.file("root/" + rel); }
    std::vector<Seen> one() { return {{ZEFSEVENT_TYPE_BELOW, text(root_), 1}}; }

    FakeClock clock_;
    TempDir tmp_;
    IVoURL *root_ = nullptr;
    IZeFSEventer *w_ = nullptr;
    Sink *sink_ = nullptr;
};

TEST_F(FsWatch, SavingEveryFewSecondsGivesOneRootEventAfterTheLastSave)
{
    for (int i = 0; i < 12; i++) { /* a save every 5 s for a minute */
        touch(at("doc.txt"), "more");
        ASSERT_TRUE(seenNow(w_)) << "save " << i;
        clock_.advance(5000);
        ASSERT_EQ(zefsevent__winKick(5000), 0);
        EXPECT_TRUE(sink_->seen().empty()) << "save " << i;
    }
    clock_.advance(ZEFSEVENT_SETTLE_MS - 5000);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_TRUE(sink_->seen().empty()) << "not at exactly the quiet time";
    clock_.advance(1);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_EQ(sink_->seen(), one());
    clock_.advance(120000);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_EQ(sink_->seen().size(), 1u) << "no repeat";
}

TEST_F(FsWatch, ChangesDeepDownAndInFoldersMadeLaterAreReported)
{
    fs::create_directories(at("1/2/3/4/5/6/7/8/9/10"));
    ASSERT_TRUE(seenNow(w_));
    EXPECT_EQ(settle(), one());
    /* The new folders are watched: a change ten levels down counts. */
    touch(at("1/2/3/4/5/6/7/8/9/10/f"));
    ASSERT_TRUE(seenNow(w_));
    auto seen = settle();
    EXPECT_EQ(seen.size(), 2u);
    /* A rename, and a removal of the whole subtree. */
    fs::rename(at("1/2"), at("1/two"));
    ASSERT_TRUE(seenNow(w_));
    fs::remove_all(at("1"));
    ASSERT_TRUE(seenNow(w_));
    EXPECT_EQ(settle().size(), 3u);
}

TEST_F(FsWatch, SymbolicLinkLoopIsNotFollowed)
{
    fs::create_directories(at("a/b"));
    fs::create_directory_symlink("..", at("a/b/loop"));
    IZeFSEventer *w2 = nullptr;
    ASSERT_EQ(ZeFSEventer__new(&w2, root_, 0), 0); /* ends, despite the loop */
    touch(at("a/b/loop/b/f"));                     /* that is root/a/b/f */
    ASSERT_TRUE(seenNow(w2));
    w2->dnref();
    EXPECT_EQ(settle(), one());
}

TEST_F(FsWatch, WatcherReleasedWhileSettlingNeverReports)
{
    IZeFSEventer *w2 = nullptr;
    Sink *s2 = new Sink;
    ASSERT_EQ(ZeFSEventer__new(&w2, root_, 0), 0);
    w2->addSink(s2, 0);
    touch(at("f"));
    ASSERT_TRUE(seenNow(w_));
    ASSERT_TRUE(seenNow(w2));
    w2->dnref();
    EXPECT_EQ(settle(), one());
    EXPECT_TRUE(s2->seen().empty());
    EXPECT_EQ(s2->refs_.get(), 1) << "the watcher let its sink go";
    s2->dnref();
}

TEST_F(FsWatch, WatchersBeyondTheTableExistButNeverReport)
{
    LogCapture log;
    std::vector<IZeFSEventer *> ws{w_}; /* the fixture's holds a slot too */
    w_ = nullptr;
    for (int i = 1; i <= ZEFSEVENT_MAX_WATCHERS; i++) {
        IZeFSEventer *w = nullptr;
        ASSERT_EQ(ZeFSEventer__new(&w, root_, 0), 0) << i;
        ws.push_back(w);
    }
    IZeFSEventer *extra = ws.back();
    EXPECT_FALSE(win(extra)->watching());
    EXPECT_TRUE(log.contains("No room for FS listener"));
    for (IZeFSEventer *w : ws)
        if (w != ws[0])
            w->addSink(sink_, 0);
    touch(at("f"));
    ASSERT_TRUE(seenNow(ws[1]));
    ASSERT_TRUE(seenNow(ws[63]));
    EXPECT_EQ(settle().size(), (size_t)ZEFSEVENT_MAX_WATCHERS);

    /* A released watcher's slot is free again. */
    ws[5]->dnref();
    ws[5] = nullptr;
    IZeFSEventer *next = nullptr;
    ASSERT_EQ(ZeFSEventer__new(&next, root_, 0), 0);
    EXPECT_TRUE(win(next)->watching());
    next->dnref();
    for (IZeFSEventer *w : ws)
        vo__release(w);
}

TEST(ZeFSEventerNew, RefusesWhatItCannotWatch)
{
    TempDir tmp;
    touch(tmp.file("plain"));
    LogCapture log;
    struct Case {
        const char *what;
        std::string uri;
        int factory; /* ZeFSEventer__new */
        int local;   /* ZeFSEventerWin__new */
    } cases[] = {
        {"another scheme", "http://example.com/x", -16, -6},
        {"a file URL without a path", "file://", -16, -6},
        {"a missing folder", "file://" + tmp.file("missing"), -1, -1},
        {"a file, not a folder", "file://" + tmp.file("plain"), -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IVoURL *u = nullptr;
        ASSERT_EQ(VoURL__new(&u, c.uri.c_str()), 0);
        IZeFSEventer *w = nullptr;
        EXPECT_EQ(ZeFSEventer__new(&w, u, 0), c.factory);
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(ZeFSEventerWin__new(&w, u, 0), c.local);
        EXPECT_EQ(w, nullptr);
        u->dnref();
    }
    EXPECT_TRUE(log.contains("Failed to add FS listener"));
    EXPECT_FALSE(log.contains("New FS listener")) << "no watcher, so no slot, was made";

    IVoQBURI *q = nullptr;
    ASSERT_EQ(VoQBURI__parse(&q, "xzeqb://dev:svc:file"), 0);
    IZeFSEventer *w = nullptr;
    EXPECT_EQ(ZeFSEventer__new(&w, q, 0), BRERR_NOENT) << "no root object is installed";
    EXPECT_EQ(ZeFSEventerWin__new(&w, q, 0), BRERR_INVAL);
    q->dnref();
}

TEST(ZeFSEventer, EverySinkSeesEveryEventAndFailuresAreAnswered)
{
    TempDir tmp;
    IVoURL *root = fileURL(tmp.path());
    IZeFSEventer *w = nullptr;
    ASSERT_EQ(ZeFSEventer__new(&w, root, 0), 0);
    IZeFSEvent *a = nullptr, *b = nullptr;
    ASSERT_EQ(ZeFSEvent__new(&a, ZEFSEVENT_TYPE_URI, root, 0), 0);
    ASSERT_EQ(ZeFSEvent__new(&b, ZEFSEVENT_TYPE_BELOW, root, 1), 0);
    void *o = nullptr;
    EXPECT_EQ(a->getifc(VOTYPE_IID_IVOMAP, &o), BRERR_NOENT);

    Sink *ok1 = new Sink, *ok2 = new Sink, *bad = new Sink(-23);
    w->addSink(ok1, 0);
    EXPECT_EQ(w->notify(a), 0);
    w->addSink(ok2, 0);
    VoListIterator *both = nullptr;
    ASSERT_EQ(VoListIterator__new(&both, nullptr, VOTYPE_IID_IZEFSEVENT, 0, nullptr), 0);
    both->append(a);
    both->append(b);
    EXPECT_EQ(w->notifyList(both), 0);
    both->dnref();
    std::vector<Seen> pair{{0, text(root), 0}, {1, text(root), 1}};
    EXPECT_EQ(ok2->seen(), pair) << "the second sink gets all the events too";
    EXPECT_EQ(ok1->seen().size(), 3u);

    /* One failing sink among several: its answer; alone: -1. */
    w->addSink(bad, 0);
    EXPECT_EQ(w->notify(b), BRERR_EXISTS);
    EXPECT_EQ(w->removeSink(ok1), 0);
    EXPECT_EQ(w->removeSink(ok2), 0);
    EXPECT_EQ(w->removeSink(ok2), BRERR_NOENT);
    EXPECT_EQ(w->notify(b), -1);
    EXPECT_EQ(bad->calls(), 2);

    for (IVoObj *x : std::vector<IVoObj *>{a, b, ok1, ok2, bad, w, root})
        x->dnref();
}

} // namespace
