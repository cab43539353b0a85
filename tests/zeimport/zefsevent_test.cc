/*
 * Tests the watcher for local folders. A watcher is made over a fresh temporary folder, files are
 * changed on disk, and its sinks receive the resulting events. zefsevent__winKick runs a round of
 * the watcher thread and a FakeClock stands in for time, so a test decides exactly when the quiet
 * time of ZEFSEVENT_SETTLE_MS has passed. The usual order is: change a file, wait with seenNow
 * until the thread has stamped the change at the current fake time, then advance the clock past
 * the quiet time and run a round that sends one event for the watched root. Sink records under its
 * mutex, so the watcher thread and the test can share it; other tests cover the watcher table
 * limit, refused URIs and fan-out to several sinks.
 */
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

// Opens in append mode, so every call grows the file and counts as a write. A failed open records
// a fatal failure and returns from this helper without writing.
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
    // Holds the event's isDirectory() result; the root folder events checked here have 1.
    int isDir;
    bool operator==(const Seen &o) const
    {
        return type == o.type && uri == o.uri && isDir == o.isDir;
    }
};

// Counts calls and collects each event's type, URI text and folder flag. answer_ is returned for
// every batch, so a sink built with an error code refuses each one it gets.
class Sink final : public IZeFSEventSink {
public:
    explicit Sink(int answer = 0) : answer_(answer) {}
    VOOBJ_REFCOUNT_IMPL();
    // Offers no further interfaces: every query returns BRERR_NOENT.
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int onFSEvents(IVoIter *events) override
    {
        std::lock_guard<std::mutex> hold(mu_);
        calls_++;
        int type = -1;
        void *v = nullptr;
        // Walks the batch until next stops returning 0. element owns the object next handed out,
        // so it is released at the end of each pass.
        while (events->next(&type, &v) == 0) {
            VoRef<IVoObj> element(static_cast<IVoObj *>(v));
            VoRef<IZeFSEvent> ev;
            // Elements that are not IZeFSEvent are skipped without being recorded.
            if (ev.query(element.get(), VOTYPE_IID_IZEFSEVENT) == 0) {
                VoRef<IVoURI> u(ev->getURI());
                VoRef<IVoStr> s;
                u->toString(s.out());
                // A URI whose toString yields no string is recorded as empty text.
                seen_.push_back({ev->getType(), s ? s->text() : "", ev->isDirectory()});
            }
            type = -1;
        }
        return answer_;
    }
    // Returns a copy, so a caller can compare it without holding the lock while the watcher thread
    // may still append.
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

// A failed build is only a non-fatal expectation, so the returned reference can be empty.
VoRef<IVoURL> fileURL(const std::string &path)
{
    VoRef<IVoURL> u;
    EXPECT_EQ(VoURL__newFromPath(u.out(), path.c_str()), 0);
    return u;
}

// Gives empty text when toString yields nothing; used to build expected Seen values.
std::string text(IVoURI *u)
{
    VoRef<IVoStr> s;
    u->toString(s.out());
    return s ? s->text() : "";
}

// Gives access to the Windows watcher's own accessors; only valid for watchers that the Windows
// factory made.
ZeFSEventerWin *win(IZeFSEventer *w) { return static_cast<ZeFSEventerWin *>(w); }

/* Waits (real time, at most 60 s: only a hang) until the thread has seen a
 * change for the watcher at the fake clock's current reading. */
bool seenNow(IZeFSEventer *w)
{
    // 6000 passes with a 10 ms sleep give the 60 s bound. Each pass first kicks a round, with up
    // to 2000 ms to finish, so the thread handles what the system has reported.
    for (int i = 0; i < 6000; i++) {
        zefsevent__winKick(2000);
        // The fake clock stands still while waiting, so equality means that a change was stamped
        // at this reading and not by an earlier round.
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
        // The watcher must really be watching, not just created, because a watcher without a table
        // slot is also made successfully.
        ASSERT_EQ(ZeFSEventer__new(w_.out(), root_.get(), 0), 0);
        ASSERT_TRUE(win(w_.get())->watching());
        sink_.reset(new Sink);
        ASSERT_EQ(w_->addSink(sink_.get(), 0), 0);
    }
    void TearDown() override
    {
        // The watcher is released while its sink and root are still held.
        w_.reset();
        sink_.reset();
        root_.reset();
    }
    /* Ends the quiet time and runs a round: the events seen so far. */
    std::vector<Seen> settle()
    {
        // One past the quiet time is needed: at exactly ZEFSEVENT_SETTLE_MS nothing is sent, as
        // the first test checks.
        clock_.advance(ZEFSEVENT_SETTLE_MS + 1);
        EXPECT_EQ(zefsevent__winKick(5000), 0);
        return sink_->seen();
    }
    std::string at(const std::string &rel) { return tmp_.file("root/" + rel); }
    // The one outcome expected from a round: a BELOW event for the root folder with folder flag 1,
    // whatever changed inside it.
    std::vector<Seen> one() { return {{ZEFSEVENT_TYPE_BELOW, text(root_.get()), 1}}; }

    FakeClock clock_;
    TempDir tmp_;
    VoRef<IVoURL> root_;
    VoRef<IZeFSEventer> w_;
    VoRef<Sink> sink_;
};

TEST_F(FsWatch, SavingEveryFewSecondsGivesOneRootEventAfterTheLastSave)
{
    // Each 5 s gap is shorter than the quiet time, so every save restarts it and nothing is sent
    // inside the loop.
    for (int i = 0; i < 12; i++) { /* a save every 5 s for a minute */
        touch(at("doc.txt"), "more");
        ASSERT_TRUE(seenNow(w_.get())) << "save " << i;
        clock_.advance(5000);
        ASSERT_EQ(zefsevent__winKick(5000), 0);
        EXPECT_TRUE(sink_->seen().empty()) << "save " << i;
    }
    // Brings the time since the last save to exactly ZEFSEVENT_SETTLE_MS: 5000 already advanced
    // plus SETTLE_MS - 5000.
    clock_.advance(ZEFSEVENT_SETTLE_MS - 5000);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_TRUE(sink_->seen().empty()) << "not at exactly the quiet time";
    clock_.advance(1);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_EQ(sink_->seen(), one());
    // Two more quiet minutes must not send the event again.
    clock_.advance(120000);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_EQ(sink_->seen().size(), 1u) << "no repeat";
}

TEST_F(FsWatch, ChangesDeepDownAndInFoldersMadeLaterAreReported)
{
    // Creating ten nested folders is one change under the root.
    fs::create_directories(at("1/2/3/4/5/6/7/8/9/10"));
    ASSERT_TRUE(seenNow(w_.get()));
    EXPECT_EQ(settle(), one());
    /* The new folders are watched: a change ten levels down counts. */
    touch(at("1/2/3/4/5/6/7/8/9/10/f"));
    ASSERT_TRUE(seenNow(w_.get()));
    auto seen = settle();
    // seen() is cumulative, so this is the earlier root event plus the new one.
    EXPECT_EQ(seen.size(), 2u);
    /* A rename, and a removal of the whole subtree. */
    fs::rename(at("1/2"), at("1/two"));
    ASSERT_TRUE(seenNow(w_.get()));
    // The rename and the removal fall within one quiet time, so together they add a single third
    // record.
    fs::remove_all(at("1"));
    ASSERT_TRUE(seenNow(w_.get()));
    EXPECT_EQ(settle().size(), 3u);
}

TEST_F(FsWatch, SymbolicLinkLoopIsNotFollowed)
{
    fs::create_directories(at("a/b"));
    // The link resolves to a, so following it would revisit a/b without end.
    fs::create_directory_symlink("..", at("a/b/loop"));
    VoRef<IZeFSEventer> w2;
    ASSERT_EQ(ZeFSEventer__new(w2.out(), root_.get(), 0), 0); /* ends, despite the loop */
    touch(at("a/b/loop/b/f"));                                /* that is root/a/b/f */
    ASSERT_TRUE(seenNow(w2.get()));
    // Released before settling, so only the fixture's watcher reports and one() still holds.
    w2.reset();
    EXPECT_EQ(settle(), one());
}

TEST_F(FsWatch, WatcherReleasedWhileSettlingNeverReports)
{
    VoRef<IZeFSEventer> w2;
    VoRef<Sink> s2(new Sink);
    ASSERT_EQ(ZeFSEventer__new(w2.out(), root_.get(), 0), 0);
    w2->addSink(s2.get(), 0);
    touch(at("f"));
    ASSERT_TRUE(seenNow(w_.get()));
    ASSERT_TRUE(seenNow(w2.get()));
    // Released while both watchers have a change waiting for the quiet time to end.
    w2.reset();
    EXPECT_EQ(settle(), one());
    EXPECT_TRUE(s2->seen().empty());
    // A count of 1 means only s2 holds the sink, so the watcher has let go of its reference.
    EXPECT_EQ(s2->refs_.get(), 1) << "the watcher let its sink go";
}

TEST_F(FsWatch, WatchersBeyondTheTableExistButNeverReport)
{
    LogCapture log;
    std::vector<VoRef<IZeFSEventer>> ws;
    // Index 0 is now the fixture's watcher, which has a slot. Of the ZEFSEVENT_MAX_WATCHERS new
    // ones, the last finds the table full.
    ws.push_back(std::move(w_)); /* the fixture's holds a slot too */
    for (int i = 1; i <= ZEFSEVENT_MAX_WATCHERS; i++) {
        VoRef<IZeFSEventer> w;
        ASSERT_EQ(ZeFSEventer__new(w.out(), root_.get(), 0), 0) << i;
        ws.push_back(std::move(w));
    }
    IZeFSEventer *extra = ws.back().get();
    EXPECT_FALSE(win(extra)->watching());
    EXPECT_TRUE(log.contains("No room for FS listener"));
    // The sink also goes on the watcher without a slot, so the count below shows that this watcher
    // sent nothing.
    for (size_t i = 1; i < ws.size(); i++)
        ws[i]->addSink(sink_.get(), 0);
    touch(at("f"));
    ASSERT_TRUE(seenNow(ws[1].get()));
    ASSERT_TRUE(seenNow(ws[63].get()));
    // ws[0] plus the ZEFSEVENT_MAX_WATCHERS - 1 new watchers with slots each send one event; the
    // extra watcher sends none.
    EXPECT_EQ(settle().size(), (size_t)ZEFSEVENT_MAX_WATCHERS);

    /* A released watcher's slot is free again. */
    ws[5].reset();
    VoRef<IZeFSEventer> next;
    // Made after ws[5] was released, so it can take the freed slot.
    ASSERT_EQ(ZeFSEventer__new(next.out(), root_.get(), 0), 0);
    EXPECT_TRUE(win(next.get())->watching());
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
        {"another scheme", "http://example.com/x", BRERR_UNSUPPORTED, BRERR_INVAL},
        {"a file URL without a path", "file://", BRERR_UNSUPPORTED, BRERR_INVAL},
        {"a missing folder", "file://" + tmp.file("missing"), BRERR_UNSPECIFIED, BRERR_UNSPECIFIED},
        {"a file, not a folder", "file://" + tmp.file("plain"), BRERR_UNSPECIFIED,
         BRERR_UNSPECIFIED},
    };
    // Each URI goes through the general factory and the Windows one. Their codes differ for URLs
    // that name no local path but agree when the path is no folder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VoRef<IVoURL> u;
        ASSERT_EQ(VoURL__new(u.out(), c.uri.c_str()), 0);
        IZeFSEventer *w = nullptr;
        EXPECT_EQ(ZeFSEventer__new(&w, u.get(), 0), c.factory);
        // A refused watcher leaves the out pointer null.
        EXPECT_EQ(w, nullptr);
        EXPECT_EQ(ZeFSEventerWin__new(&w, u.get(), 0), c.local);
        EXPECT_EQ(w, nullptr);
    }
    EXPECT_TRUE(log.contains("Failed to add FS listener"));
    EXPECT_FALSE(log.contains("New FS listener")) << "no watcher, so no slot, was made";

    VoRef<IVoQBURI> q;
    ASSERT_EQ(VoQBURI__parse(q.out(), "xzeqb://dev:svc:file"), 0);
    IZeFSEventer *w = nullptr;
    EXPECT_EQ(ZeFSEventer__new(&w, q.get(), 0), BRERR_NOENT) << "no root object is installed";
    // The Windows factory answers this URI with BRERR_INVAL, as it does for the other non-local
    // URLs above.
    EXPECT_EQ(ZeFSEventerWin__new(&w, q.get(), 0), BRERR_INVAL);
}

TEST(ZeFSEventer, EverySinkSeesEveryEventAndFailuresAreAnswered)
{
    TempDir tmp;
    VoRef<IVoURL> root = fileURL(tmp.path());
    VoRef<IZeFSEventer> w;
    ASSERT_EQ(ZeFSEventer__new(w.out(), root.get(), 0), 0);
    VoRef<IZeFSEvent> a, b;
    ASSERT_EQ(ZeFSEvent__new(a.out(), ZEFSEVENT_TYPE_URI, root.get(), 0), 0);
    ASSERT_EQ(ZeFSEvent__new(b.out(), ZEFSEVENT_TYPE_BELOW, root.get(), 1), 0);
    void *o = nullptr;
    // An event offers no map interface.
    EXPECT_EQ(a->getifc(VOTYPE_IID_IVOMAP, &o), BRERR_NOENT);

    VoRef<Sink> ok1(new Sink), ok2(new Sink), bad(new Sink(BRERR_EXISTS));
    w->addSink(ok1.get(), 0);
    // Only ok1 is attached at this point, so only ok1 receives a.
    EXPECT_EQ(w->notify(a.get()), 0);
    w->addSink(ok2.get(), 0);
    VoRef<VoListIterator> both;
    ASSERT_EQ(VoListIterator__new(both.out(), nullptr, VOTYPE_IID_IZEFSEVENT, 0, nullptr), 0);
    both->append(a.get());
    both->append(b.get());
    // Both sinks get the two-event list in one call; ok1 now holds three records and ok2 two.
    EXPECT_EQ(w->notifyList(both.get()), 0);
    both.reset();
    std::vector<Seen> pair{{ZEFSEVENT_TYPE_URI, text(root.get()), 0},
                           {ZEFSEVENT_TYPE_BELOW, text(root.get()), 1}};
    EXPECT_EQ(ok2->seen(), pair) << "the second sink gets all the events too";
    EXPECT_EQ(ok1->seen().size(), 3u);

    /* One failing sink among several: its answer; alone: BRERR_UNSPECIFIED. */
    w->addSink(bad.get(), 0);
    // Of three sinks only bad fails, and its own code is the answer.
    EXPECT_EQ(w->notify(b.get()), BRERR_EXISTS);
    EXPECT_EQ(w->removeSink(ok1.get()), 0);
    EXPECT_EQ(w->removeSink(ok2.get()), 0);
    // Removing a sink that is no longer attached gives BRERR_NOENT.
    EXPECT_EQ(w->removeSink(ok2.get()), BRERR_NOENT);
    // With bad alone, the answer is BRERR_UNSPECIFIED, not bad's code.
    EXPECT_EQ(w->notify(b.get()), BRERR_UNSPECIFIED);
    // bad was called once for each notify after it was added.
    EXPECT_EQ(bad->calls(), 2);
}

} // namespace
