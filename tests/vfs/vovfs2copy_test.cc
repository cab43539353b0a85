#include "vfs/vovfs2copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "tests/testutil.h"
#include "tests/vfs/localvfs2.h"

using namespace localvfs;

namespace {

/* Cancels through its own canceller once a report reaches `at` bytes. */
class CancelAt final : public VoFileCopyTracker {
public:
    int init(int64_t at)
    {
        at_ = at;
        return VoFileCopyTracker::init();
    }
    int progress(const char *name, int64_t done, int64_t total) override
    {
        VoFileCopyTracker::progress(name, done, total);
        if (at_ >= 0 && done >= at_)
            setCancelled(1);
        return 0;
    }

private:
    int64_t at_ = -1;
};

struct Copy : ::testing::Test {
    TempDir dir;
    VoRef<Vfs> src, dst;
    VoRef<VoFileCopyTracker> tracker;
    VoRef<IVoVFS2Copy> engine;

    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("src"));
        std::filesystem::create_directories(dir.file("dst"));
        src.reset(new Vfs(dir.file("src"), "srcfs", "Source Drive"));
        dst.reset(new Vfs(dir.file("dst"), "dstfs", "Dest"));
        newTracker();
    }
    void TearDown() override
    {
        engine.reset();
        src.reset();
        dst.reset();
    }
    /* A fresh tracker (a T made with args) and a copy engine reporting to it. */
    template <class T = VoFileCopyTracker, class... A> void newTracker(A... args)
    {
        engine.reset();
        T *made = nullptr;
        ASSERT_EQ(vo__make(&made, args...), 0);
        tracker.reset(made);
        ASSERT_EQ(vovfs2copy__create(engine.out(), tracker.get()), 0);
    }
    /* The file `id` of fs, held; empty when fs has none. */
    VoRef<IVoVFSFile> get(Vfs *fs, const char *id)
    {
        VoRef<IVoVFSFile> f;
        EXPECT_EQ(fs->getFile(id, f.out()), 0) << id;
        return f;
    }
    /* Copies src's `id` into dst's folder `into` on this thread. */
    int copy(const char *id, const char *into = "0", Vfs *to = nullptr)
    {
        to = to ? to : dst.get();
        VoRef<IVoVFSFile> s = get(src.get(), id), d = get(to, into);
        if (!s || !d)
            return -999;
        return engine->startCopy(nullptr, "test", src.get(), s.get(), to, d.get());
    }
    /* A source tree: photos/{a.jpg (300000 bytes, tn 500), b.txt (10),
     * sub/c.bin (0)}. */
    void makeTree()
    {
        writeFile(dir.file("src/photos/a.jpg"), 300000, 'A');
        writeFile(dir.file("src/photos/a.jpg.~tn"), 500, 't');
        writeFile(dir.file("src/photos/b.txt"), 10, 'b');
        writeFile(dir.file("src/photos/sub/c.bin"), 0);
    }
};

TEST_F(Copy, TreeBetweenFileSystemsWithResourcesAndCounts)
{
    makeTree();
    LogCapture log;
    ASSERT_EQ(copy("photos"), 0);
    for (const char *f : {"photos/a.jpg", "photos/a.jpg.~tn", "photos/b.txt", "photos/sub/c.bin"})
        EXPECT_EQ(readFile(dir.file(std::string("dst/") + f)),
                  readFile(dir.file(std::string("src/") + f)))
            << f;
    EXPECT_EQ(tracker->getFileCount(), 3);
    EXPECT_EQ(tracker->getFilesDone(), 3);
    EXPECT_EQ(tracker->getTotalBytes(), 300510);
    EXPECT_EQ(tracker->getBytesDone(), 300510);
    EXPECT_EQ(tracker->getFinished(), 1);
    char status[64];
    tracker->getStatusText(status, sizeof status);
    EXPECT_STREQ(status, "b.txt"); /* the last file with contents */
    /* Every destination resource is opened for writing and creating, as an
     * import. */
    int writes = 0;
    for (auto &o : dst->opens) {
        EXPECT_NE(o.find(" 4098 purpose=import"), std::string::npos) << o;
        writes++;
    }
    EXPECT_EQ(writes, 4);
    EXPECT_TRUE(log.contains("COPY|16|Copied 300000 bytes!"));
    EXPECT_EQ(src->copyCalls, 0);
}

TEST_F(Copy, ExistingFileIsOverwrittenAndRootTakesTheFileSystemName)
{
    makeTree();
    writeFile(dir.file("dst/Source Drive/photos/b.txt"), 3, 'z');
    ASSERT_EQ(copy("0"), 0);
    EXPECT_EQ(readFile(dir.file("dst/Source Drive/photos/b.txt")), readFile(dir.file("src/photos/b.txt")));
    EXPECT_EQ(readFile(dir.file("dst/Source Drive/photos/sub/c.bin")), "");
    std::vector<std::string> want = {"Source Drive overwrite=", "photos overwrite=", "a.jpg overwrite=",
                                     "b.txt overwrite=1", "sub overwrite=", "c.bin overwrite="};
    EXPECT_EQ(dst->created, want);
}

/* In replace mode a file of the name takes the new content without a
 * creation (one here would fail); a folder of the name is not replaced: its
 * creation is asked for and its failure is the result. */
TEST_F(Copy, ReplaceModeWritesIntoTheFileOfThatName)
{
    makeTree();
    writeFile(dir.file("dst/photos/b.txt"), 3, 'z');
    dst->failCreate["b.txt"] = BRERR_NOSPACE;
    ASSERT_EQ(vovfs2copy__create(engine.out(), tracker.get(), VOVFS2COPY_FLAG_REPLACE), 0);
    ASSERT_EQ(copy("photos"), 0);
    for (const char *f : {"photos/a.jpg", "photos/a.jpg.~tn", "photos/b.txt", "photos/sub/c.bin"})
        EXPECT_EQ(readFile(dir.file(std::string("dst/") + f)),
                  readFile(dir.file(std::string("src/") + f)))
            << f;
    std::vector<std::string> want = {"photos overwrite=", "a.jpg overwrite=", "sub overwrite=",
                                     "c.bin overwrite="};
    EXPECT_EQ(dst->created, want);
    EXPECT_EQ(tracker->getFilesDone(), 3);

    std::filesystem::remove(dir.file("dst/photos/b.txt"));
    std::filesystem::create_directories(dir.file("dst/photos/b.txt"));
    dst->created.clear();
    dst->failCreate["b.txt"] = BRERR_EXISTS;
    EXPECT_EQ(copy("photos/b.txt", "photos"), BRERR_EXISTS);
    EXPECT_EQ(dst->created, std::vector<std::string>{"b.txt overwrite=1"});
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("dst/photos/b.txt")));
}

TEST_F(Copy, SameSystemUsesItsCopyAndFallsBackToStreams)
{
    makeTree();
    std::filesystem::create_directories(dir.file("src/out"));
    src->copyResult = 0;
    ASSERT_EQ(copy("photos", "out", src.get()), 0);
    EXPECT_GT(src->copyCalls, 0);
    EXPECT_TRUE(src->opens.empty());
    EXPECT_EQ(readFile(dir.file("src/out/photos/a.jpg.~tn")), readFile(dir.file("src/photos/a.jpg.~tn")));
    EXPECT_EQ(tracker->getFilesDone(), 3);
    EXPECT_EQ(tracker->getBytesDone(), 300510);
    EXPECT_EQ(tracker->getFinished(), 1);

    /* A file system that cannot copy by itself: the streams take over. A
     * same id counts as the same system. */
    for (int code : {BRERR_NOTIMPL, BRERR_UNSUPPORTED}) {
        std::filesystem::remove_all(dir.file("src/out"));
        std::filesystem::create_directories(dir.file("src/out"));
        VoRef<Vfs> twin(new Vfs(dir.file("src"), "srcfs", "Twin"));
        src->copyResult = code;
        src->copyCalls = 0;
        newTracker();
        ASSERT_EQ(copy("photos", "out", twin.get()), 0) << code;
        EXPECT_EQ(src->copyCalls, 1);
        EXPECT_EQ(readFile(dir.file("src/out/photos/b.txt")), readFile(dir.file("src/photos/b.txt")));
        EXPECT_EQ(tracker->getFilesDone(), 3);
    }

    /* Any other failure of the file system's copy is the result. */
    LogCapture log;
    src->copyResult = BRERR_NOSPACE;
    EXPECT_EQ(copy("photos", "out", src.get()), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("COPY|1|Failed to copy to dest file: [-12] photos"));
}

TEST_F(Copy, ShortAndFailingResources)
{
    makeTree();
    LogCapture log;
    /* b.txt's contents claim 40 bytes: the copy ends short with BRERR_NOCONN, yet its
     * other resources and the other files are copied. */
    writeFile(dir.file("src/photos/b.txt.~pv"), 7, 'p');
    src->declared["photos/b.txt#0"] = 40;
    EXPECT_EQ(copy("photos"), BRERR_NOCONN);
    EXPECT_TRUE(log.contains("COPY|1|Attempted inter-vfs copy of 40 bytes, but only copied 10 bytes"));
    EXPECT_EQ(readFile(dir.file("dst/photos/b.txt.~pv")), readFile(dir.file("src/photos/b.txt.~pv")));
    EXPECT_EQ(tracker->getFinished(), 1);

    /* A read failing in the middle: its code is the result. */
    std::filesystem::remove_all(dir.file("dst/photos"));
    src->declared.clear();
    src->readLimit["photos/a.jpg#0"] = {200000, BRERR_IO};
    EXPECT_EQ(copy("photos"), BRERR_IO);
    EXPECT_EQ(readFile(dir.file("dst/photos/a.jpg.~tn")), readFile(dir.file("src/photos/a.jpg.~tn")));

    /* A rendition that is listed but cannot be read at all is skipped:
     * nothing is left at the destination and the file succeeds. */
    std::filesystem::remove_all(dir.file("dst/photos"));
    src->readLimit.clear();
    src->readLimit["photos/a.jpg#1"] = {0, BRERR_IO};
    EXPECT_EQ(copy("photos"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/photos/a.jpg.~tn")));
    EXPECT_TRUE(readFile(dir.file("dst/photos/a.jpg")) == readFile(dir.file("src/photos/a.jpg")));

    /* A source that cannot be opened is a failure, not a silent success. */
    std::filesystem::remove_all(dir.file("dst/photos"));
    src->readLimit.clear();
    src->failOpen.insert("photos/a.jpg#1/1");
    EXPECT_EQ(copy("photos"), BRERR_IO);
    EXPECT_EQ(readFile(dir.file("dst/photos/a.jpg")), readFile(dir.file("src/photos/a.jpg")));
}

TEST_F(Copy, CreationFailureInTheMiddleEndsTheFolder)
{
    makeTree();
    LogCapture log;
    dst->failCreate["b.txt"] = BRERR_NOSPACE;
    EXPECT_EQ(copy("photos"), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("COPY|1|Failed to create dest file: [-12] b.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("dst/photos/a.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/photos/sub")));
    EXPECT_EQ(tracker->getFilesDone(), 1);
    EXPECT_EQ(tracker->getFinished(), 1);
}

TEST_F(Copy, CancelDuringAStream)
{
    makeTree();
    writeFile(dir.file("src/photos/a.jpg"), 1000000, 'A');
    newTracker<CancelAt>((int64_t)131072);
    EXPECT_EQ(copy("photos"), BRERR_CANCELED);
    EXPECT_EQ(tracker->getFinished(), 1);
    EXPECT_LT(std::filesystem::file_size(dir.file("dst/photos/a.jpg")), 1000000u);
    /* Nothing after the cancelled stream: no thumbnail, no further file. */
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/photos/a.jpg.~tn")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/photos/b.txt")));
}

TEST_F(Copy, CancelStopsFilesWithoutContentsToo)
{
    for (int i = 0; i < 5; i++)
        writeFile(dir.file("src/empty/f" + std::to_string(i)), 0);
    dst->onCreate = [&](const char *name) {
        if (strcmp(name, "f1") == 0)
            tracker->setCancelled(1);
    };
    EXPECT_EQ(copy("empty"), BRERR_CANCELED);
    EXPECT_TRUE(std::filesystem::exists(dir.file("dst/empty/f1")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/empty/f2")));
    EXPECT_EQ(tracker->getFinished(), 1);
}

TEST_F(Copy, CancelDuringTheSameSystemCopy)
{
    makeTree();
    std::filesystem::create_directories(dir.file("src/out"));
    src->copyResult = 0;
    tracker->setCancelled(1);
    EXPECT_EQ(copy("photos", "out", src.get()), BRERR_CANCELED);
    EXPECT_EQ(tracker->getFinished(), 1);
    EXPECT_EQ(src->copyCalls, 0);
}

TEST_F(Copy, DeepFoldersAreCopiedButNotCounted)
{
    std::string rel = "top";
    for (int i = 0; i < 33; i++)
        rel += "/d";
    writeFile(dir.file("src/" + rel + "/f.txt"), 4);
    ASSERT_EQ(copy("top"), 0);
    EXPECT_EQ(readFile(dir.file("dst/" + rel + "/f.txt")), readFile(dir.file("src/" + rel + "/f.txt")));
    EXPECT_EQ(tracker->getFileCount(), 0);
    EXPECT_EQ(tracker->getFilesDone(), 1);
    EXPECT_EQ(tracker->getBytesDone(), 4);

    /* Beyond the copy's own bound the copy stops instead of recursing on. */
    std::string deep = "deep";
    for (int i = 0; i < VOVFS2COPY_MAX_DEPTH + 2; i++)
        deep += "/d";
    std::filesystem::create_directories(dir.file("src/" + deep));
    LogCapture log;
    EXPECT_EQ(copy("deep"), BRERR_TOOMANY);
    EXPECT_TRUE(log.contains("Folder nesting too deep"));
}

/* A source folder whose listing carries names chosen by a remote side. */
class NamedFolder final : public VoVFSBaseFile {
public:
    NamedFolder(const char *id, const char *name, std::vector<std::string> kids, int type = 1)
        : VoVFSBaseFile(id, "0", name, type, nullptr, 0), kids_(kids)
    {
    }
    int iterateChildren(IVoIter **out, unsigned, const char *, const char *, int, int) override
    {
        VoRef<VoListIterator> it;
        int rc = VoListIterator__new(it.out(), nullptr, (int)VOTYPE_IID_IVOVFSFILE, VOLIST_OWNLIST, nullptr);
        if (rc < 0)
            return rc;
        for (auto &k : kids_) {
            VoRef<NamedFolder> f(new NamedFolder(k.c_str(), k.c_str(), {}, 0));
            it->append(static_cast<IVoVFSFile *>(f.get()));
        }
        *out = it.release();
        return 0;
    }

private:
    std::vector<std::string> kids_;
};

struct NamedFS final : VoVFSBase {
    NamedFS(const char *name) : VoVFSBase("remote", "remote", name, 0) {}
    int getFile(const char *, IVoVFSFile **) override { return BRERR_NOENT; }
};

TEST_F(Copy, UnsafeNamesNeverLeaveTheDestination)
{
    LogCapture log;
    VoRef<IVoVFSFile> d = get(dst.get(), "0");
    struct Case {
        const char *fsName, *name;
        std::vector<std::string> kids;
        int rc;
    } cases[] = {
        {"fs", "..", {}, BRERR_INVAL},
        {"fs", "../evil", {}, BRERR_INVAL},
        {"fs", "ok", {"fine", "../../escape"}, BRERR_INVAL},
        {"fs", "ok2", {"a\\b"}, BRERR_INVAL},
        {"../up", ".", {}, BRERR_INVAL},  /* root named after an unsafe file-system name */
        {nullptr, ".", {}, BRERR_INVAL},
    };
    for (const Case &c : cases) {
        VoRef<NamedFS> fs(new NamedFS(c.fsName));
        VoRef<NamedFolder> f(new NamedFolder(strcmp(c.name, ".") == 0 ? "0" : c.name, c.name, c.kids));
        EXPECT_EQ(engine->startCopy(nullptr, "t", fs.get(), f.get(), dst.get(), d.get()), c.rc) << c.name;
    }
    EXPECT_TRUE(log.contains("Refusing to create unsafe name: '../../escape'"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("dst/ok/fine")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("evil")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("up")));
}

TEST_F(Copy, MissingArgumentsAndNoTracker)
{
    VoRef<IVoVFSFile> d = get(dst.get(), "0");
    EXPECT_EQ(engine->startCopy(nullptr, nullptr, src.get(), nullptr, dst.get(), d.get()), BRERR_NOENT);
    EXPECT_EQ(tracker->getFinished(), 1);
    d.reset();

    makeTree();
    VoRef<IVoVFS2Copy> bare;
    ASSERT_EQ(vovfs2copy__create(bare.out(), nullptr), 0);
    VoRef<IVoVFSFile> s = get(src.get(), "photos");
    d = get(dst.get(), "0");
    EXPECT_EQ(bare->startCopy(nullptr, nullptr, src.get(), s.get(), dst.get(), d.get()), 0);
    EXPECT_EQ(readFile(dir.file("dst/photos/a.jpg")), readFile(dir.file("src/photos/a.jpg")));
    void *p = nullptr;
    EXPECT_EQ(bare->getifc(VOTYPE_IID_IVOVFS2, &p), BRERR_NOENT);
}

static bool waitFinished(IVoFileCopyTracker *t)
{
    return waitUntil([t] { return t->getFinished() != 0; });
}

/* A pool and the gate an item of it may wait on. Whatever way the test
 * leaves, the gate opens, then a pool not shut down yet stops and its
 * worker ends, then the gate goes. */
struct GatedPool {
    brthreadpool_s *pool = nullptr;
    brsem_s *gate = nullptr;
    GatedPool() = default;
    GatedPool(const GatedPool &) = delete;
    GatedPool &operator=(const GatedPool &) = delete;
    ~GatedPool()
    {
        if (gate)
            brsem__post(gate);
        if (pool)
            brthreadpool__shutdown(pool, 1);
        if (gate)
            brsem__free(gate);
    }
};

TEST_F(Copy, OnAThreadPool)
{
    makeTree();
    GatedPool gp;
    ASSERT_EQ(brthreadpool__new(&gp.pool, "CPY", 1, 4), 0);
    VoRef<IVoVFSFile> s = get(src.get(), "photos"), d = get(dst.get(), "0");
    ASSERT_EQ(engine->startCopy(gp.pool, "label", src.get(), s.get(), dst.get(), d.get()), 0);
    ASSERT_TRUE(waitFinished(tracker.get()));
    EXPECT_EQ(tracker->getFilesDone(), 3);
    EXPECT_EQ(readFile(dir.file("dst/photos/b.txt")), readFile(dir.file("src/photos/b.txt")));

    /* A copy still queued when the pool goes never runs, but its owner is
     * told through the finished word. */
    newTracker();
    ASSERT_EQ(brsem__new(&gp.gate, 0), 0);
    ASSERT_EQ(brthreadpool__queue(gp.pool, [](void *g) { brsem__wait(static_cast<brsem_s *>(g)); },
                                  gp.gate),
              0);
    std::filesystem::remove_all(dir.file("dst/photos"));
    ASSERT_EQ(engine->startCopy(gp.pool, "label", src.get(), s.get(), dst.get(), d.get()), 0);
    brthreadpool__shutdown(gp.pool, 0);
    gp.pool = nullptr; /* the creator's reference is given up */
    brsem__post(gp.gate);
    /* The dropped copy is told after the blocking item left the gate, so
     * the gate is the test's alone from here. */
    ASSERT_TRUE(waitFinished(tracker.get()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst/photos")));
}

} // namespace
