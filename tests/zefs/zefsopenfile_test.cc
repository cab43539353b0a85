#include "zefs/zefsopenfile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/vomemstream.h"
#include "tests/zefs/zefsfixture.h"

namespace {

struct Open : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        startMulti();
        folder = app->nodeByPath("/Photos/Docs");
        ASSERT_NE(folder, nullptr);
    }
    void TearDown() override
    {
        vo__release(folder);
        ZeFSTest::TearDown();
    }
    /* A file with these contents on the service. */
    IZeFSNode *file(const char *n, const std::string &data)
    {
        std::string id = add("svc1", docs, n);
        if (!data.empty())
            standin.putFile("dev1/svc1/" + id, data);
        ids[n] = id;
        return app->lookupChild(folder, n);
    }
    std::string stored(const char *n)
    {
        std::string out;
        standin.getFile("dev1/svc1/" + ids[n], &out);
        return out;
    }
    std::string readN(IZeFSOpenFile *f, unsigned n)
    {
        std::string out(n, '\0');
        int got = f->read(&out[0], n);
        out.resize(got > 0 ? got : 0);
        return out;
    }
    FakeClock clk;
    std::string docs;
    std::map<std::string, std::string> ids;
    IZeFSNode *folder = nullptr;
};

} // namespace

TEST_F(Open, WritesReachTheServiceAndReadsComeBack)
{
    IZeFSNode *n = app->createNode(folder, "w.txt", 0);
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *f = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->getHandle(), 64u);
    EXPECT_EQ(f->write("hello world", 11), 11);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_EQ(app->getOpenFile(f->getHandle()), nullptr);
    /* Closed: every operation answers -5. */
    EXPECT_EQ(f->close(), BRERR_BADSTATE);
    char c;
    EXPECT_EQ(f->read(&c, 1), BRERR_BADSTATE);
    EXPECT_EQ(f->seek(0, VOSTREAM_SEEK_SET), BRERR_BADSTATE);
    f->dnref();

    IZeFSOpenFile *r = app->openFile(n, VOSTREAM_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(readN(r, 100), "hello world");
    EXPECT_EQ(r->pread(&c, 1, 6), 1);
    EXPECT_EQ(c, 'w');
    IZeFSNode *back = r->getNode();
    EXPECT_EQ(back, n);
    back->dnref();
    EXPECT_EQ(app->closeFile(r->getHandle()), 0);
    r->dnref();
    EXPECT_EQ(n->getSize(), 11);
    n->dnref();
}

/* Callers that only know streams (the stream copy, the FUSE layer's
 * helpers) reach an open file through getifc: the pointer handed out must
 * be a real stream interface of the object. */
TEST_F(Open, AnOpenFileAnswersAsASeekableStream)
{
    IZeFSNode *n = file("s.txt", "0123456789");
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *f = app->openFile(n, VOSTREAM_READ);
    ASSERT_NE(f, nullptr);
    const int held = f->upref() - 1;
    f->dnref();

    void *p = nullptr;
    ASSERT_EQ(f->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, &p), 0);
    IVoSeekableStream *ss = static_cast<IVoSeekableStream *>(p);
    char c = 0;
    EXPECT_EQ(ss->pread(&c, 1, 7), 1);
    EXPECT_EQ(c, '7');
    EXPECT_EQ(ss->seek(2, VOSTREAM_SEEK_SET), 2);

    ASSERT_EQ(f->getifc(VOTYPE_IID_IVOSTREAM, &p), 0);
    IVoStream *s = static_cast<IVoStream *>(p);
    IVoMemStream *sink = nullptr;
    ASSERT_EQ(VoMemStream__new(&sink, nullptr, 64, VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW), 0);
    EXPECT_EQ(VoStream__sendTo(s, sink, -1), 8);
    char *data = nullptr;
    int len = 0;
    ASSERT_EQ(sink->getBuffer(&data, &len), 0);
    EXPECT_EQ(std::string(data, len), "23456789");

    ASSERT_EQ(f->getifc(VOTYPE_IID_IVOOBJ, &p), 0);
    IVoObj *o = static_cast<IVoObj *>(p);
    /* Unknown ids and a missing out take no reference and touch nothing. */
    void *untouched = &c;
    EXPECT_EQ(f->getifc(VOTYPE_IID_IVOMAP, &untouched), BRERR_NOENT);
    EXPECT_EQ(untouched, &c);
    EXPECT_EQ(f->getifc(VOTYPE_IID_IVOSTREAM, nullptr), BRERR_INVAL);
    /* Each answered query took one reference. */
    EXPECT_EQ(o->dnref(), held + 2);
    s->dnref();
    ss->dnref();
    sink->dnref();
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    f->dnref();
    n->dnref();
}

TEST_F(Open, AnotherHandlesWriteIsSeenAtTheSamePosition)
{
    IZeFSNode *n = file("two.txt", "0123456789");
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *a = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    IZeFSOpenFile *b = app->openFile(n, VOSTREAM_READ);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->getHandle(), b->getHandle());
    EXPECT_EQ(readN(b, 4), "0123");
    EXPECT_EQ(a->pwrite("XY", 2, 4), 2);
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(readN(b, 4), "XY67");
    EXPECT_EQ(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
    EXPECT_EQ(stored("two.txt"), "0123XY6789");
    a->dnref();
    b->dnref();
    n->dnref();
}

TEST_F(Open, TruncateSendsTheEmptiedFileOnce)
{
    IZeFSNode *n = file("t.txt", "old contents");
    ASSERT_NE(n, nullptr);
    int since = lastId();
    IZeFSOpenFile *f = app->openFile(n, VOSTREAM_WRITE | VOSTREAM_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(stored("t.txt"), "");
    EXPECT_EQ(calls("updateFile", since), 1);
    EXPECT_EQ(n->getSize(), 0);
    EXPECT_EQ(f->write("new", 3), 3);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_EQ(stored("t.txt"), "new");
    f->dnref();
    n->dnref();
}

TEST_F(Open, SetSizeFlushesOpenWritersFirst)
{
    IZeFSNode *n = file("s.txt", "0123456789");
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *f = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pwrite("ab", 2, 0), 2);
    int since = lastId();
    EXPECT_EQ(n->setSize(4), 0);
    EXPECT_EQ(calls("updateFile", since), 1);
    EXPECT_EQ(stored("s.txt"), "ab23");
    EXPECT_EQ(n->getSize(), 4);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_EQ(stored("s.txt"), "ab23");
    f->dnref();
    n->dnref();
}

TEST_F(Open, FoldersAndMissingRecordsDoNotOpenAsFiles)
{
    EXPECT_EQ(app->openFile(folder, VOSTREAM_READ), nullptr);
    IZeFSNode *root = app->getRootNode();
    EXPECT_EQ(app->openFile(root, VOSTREAM_READ), nullptr);
    IZeFSNode *marker = app->nodeByPath(".QuillboxDrive");
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(app->openDirectory(marker), nullptr);
    marker->dnref();
    root->dnref();
}

TEST_F(Open, DirectoryPagesPutBackAndRewind)
{
    for (const char *n : {"x1", "x2", "x3"})
        add("svc1", docs, n);
    IZeFSOpenDirectory *d = app->openDirectory(folder);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(app->getOpenDirectory(d->getHandle()), d);
    d->dnref();
    EXPECT_EQ(d->nextN(nullptr, 0), BRERR_RANGE);
    IZeFSNode *got[5] = {};
    ASSERT_EQ(d->nextN(got, 5), 3);
    EXPECT_EQ(name(got[0]), "x1");
    EXPECT_EQ(name(got[2]), "x3");
    EXPECT_EQ(d->nextN(got + 3, 2), BRERR_RANGE);
    EXPECT_EQ(d->putBack(got[2]), 0);
    EXPECT_EQ(d->putBack(got[1]), BRERR_BUSY);
    IZeFSNode *again = nullptr;
    EXPECT_EQ(d->next(&again), 0);
    EXPECT_EQ(again, got[2]);
    again->dnref();
    EXPECT_EQ(d->rewind(), 0);
    EXPECT_EQ(d->next(&again), 0);
    EXPECT_EQ(again, got[0]);
    again->dnref();
    for (int i = 0; i < 3; i++)
        got[i]->dnref();
    EXPECT_EQ(app->closeDirectory(d->getHandle()), 0);
    EXPECT_EQ(app->closeDirectory(d->getHandle()), BRERR_NOENT);
    d->dnref();
}

TEST_F(Open, AListingThatEndsLateDoesNotMarkTheFolder)
{
    add("svc1", docs, "y1");
    IZeFSOpenDirectory *d = app->openDirectory(folder);
    ASSERT_NE(d, nullptr);
    clk.advance(31000);
    while (d->next(nullptr) == 0) {
    }
    int since = lastId();
    EXPECT_EQ(app->lookupChild(folder, "absent"), nullptr);
    EXPECT_EQ(calls("getFile", since), 1);
    app->closeDirectory(d->getHandle());
    d->dnref();
}

TEST_F(Open, StaticFoldersListTheirChildren)
{
    IZeFSNode *root = app->getRootNode();
    IZeFSOpenDirectory *d = app->openDirectory(root);
    ASSERT_NE(d, nullptr);
    IZeFSNode *n[4] = {};
    ASSERT_EQ(d->nextN(n, 4), 3);
    EXPECT_EQ(n[0]->getId(), 2u);
    EXPECT_EQ(d->rewind(), 0);
    IZeFSNode *first = nullptr;
    EXPECT_EQ(d->next(&first), 0);
    EXPECT_EQ(first, n[0]);
    first->dnref();
    for (int i = 0; i < 3; i++)
        n[i]->dnref();
    app->closeDirectory(d->getHandle());
    d->dnref();
    root->dnref();
}

TEST_F(Open, AModifiedTimeSetWhileWritingIsSentAtTheEnd)
{
    IZeFSNode *n = file("m.txt", "abc");
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *f = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_NE(f, nullptr);
    int since = lastId();
    EXPECT_EQ(n->setModifiedTime(1600000000000LL), 0);
    EXPECT_EQ(calls("updateFile", since), 0);
    EXPECT_EQ(f->pwrite("z", 1, 0), 1);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    f->dnref();
    int sent = 0;
    for (auto &r : standin.requests(since))
        if (r.op == "updateFile" && r.arg("mtime"))
            sent += *r.arg("mtime") == "1600000000000";
    EXPECT_EQ(sent, 1);
    /* Without writers it goes at once. */
    since = lastId();
    EXPECT_EQ(n->setModifiedTime(1600000001000LL), 0);
    EXPECT_EQ(calls("updateFile", since), 1);
    /* A refused time is reported, and the time shown stays the service's. */
    ASSERT_EQ(standin.soap(R"({"op": "updateFile", "status": 500, "times": 1,
                               "fault": {"errorCode": "805"}})"),
              0);
    EXPECT_LT(n->setModifiedTime(1600000002000LL), 0);
    EXPECT_EQ(n->getModifiedTime(), 1600000001000LL);
    n->dnref();
}

TEST_F(Open, AReadSendsWhatOtherHandlesWroteFirst)
{
    /* A new file, whose bytes exist only in the writer's transfer. */
    IZeFSNode *n = app->createNode(folder, "new.txt", 0);
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *w = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pwrite("fresh", 5, 0), 5);
    IZeFSOpenFile *r = app->openFile(n, VOSTREAM_READ);
    ASSERT_NE(r, nullptr);
    char buf[16];
    EXPECT_EQ(r->pread(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "fresh");
    /* An existing file that the reader read before the write. */
    EXPECT_EQ(w->pwrite("FR", 2, 0), 2);
    EXPECT_EQ(r->pread(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "FResh");
    EXPECT_EQ(app->closeFile(r->getHandle()), 0);
    EXPECT_EQ(app->closeFile(w->getHandle()), 0);
    r->dnref();
    w->dnref();
    n->dnref();
}

TEST_F(Open, RefusedUploadsFailTheWritersSyncAndClose)
{
    IZeFSNode *n = file("r.txt", "0123456789");
    ASSERT_NE(n, nullptr);
    IZeFSOpenFile *a = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    IZeFSOpenFile *b = app->openFile(n, VOSTREAM_READ);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(standin.rule(R"({"method": "PUT", "times": -1, "set": {"status": 500}})"), 0);

    EXPECT_EQ(a->pwrite("abcdefghijkl", 12, 0), 12);
    EXPECT_EQ(n->getSize(), 12);
    EXPECT_LT(a->sync(), 0);
    /* Told once; the node tells the service's size again. */
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(n->getSize(), 10);
    EXPECT_EQ(stored("r.txt"), "0123456789");

    /* Found by another handle's read: that read fails rather than answer
     * the old bytes, and the writer's close still reports it. */
    EXPECT_EQ(a->pwrite("xyz", 3, 0), 3);
    char c = 0;
    EXPECT_LT(b->pread(&c, 1, 0), 0);
    EXPECT_EQ(b->pread(&c, 1, 0), 1);
    EXPECT_EQ(c, '0');
    EXPECT_LT(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
    a->dnref();
    b->dnref();
    n->dnref();
}

TEST_F(Open, WritesStampTheModifiedTimeUnlessOneWasSetWhileOpen)
{
    IZeFSNode *n = file("m2.txt", "abc");
    ASSERT_NE(n, nullptr);
    auto lastSent = [&](int since) {
        std::string t;
        for (auto &r : standin.requests(since))
            if (r.op == "updateFile" && r.arg("mtime"))
                t = *r.arg("mtime");
        return t;
    };
    clk.setWall(1700000123000LL);
    IZeFSOpenFile *a = app->openFile(n, VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pwrite("x", 1, 0), 1);
    EXPECT_EQ(n->getModifiedTime(), 1700000123000LL);
    int since = lastId();
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(lastSent(since), "1700000123000");

    /* Set while `a` is open: `a` keeps it, a handle opened later does not. */
    EXPECT_EQ(n->setModifiedTime(1600000000000LL), 0);
    clk.setWall(1700000456000LL);
    EXPECT_EQ(a->pwrite("y", 1, 1), 1);
    EXPECT_EQ(n->getModifiedTime(), 1600000000000LL);
    IZeFSOpenFile *b = app->openFile(n, VOSTREAM_WRITE);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pwrite("z", 1, 2), 1);
    EXPECT_EQ(n->getModifiedTime(), 1700000456000LL);
    since = lastId();
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
    EXPECT_EQ(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(lastSent(since), "1700000456000");
    EXPECT_EQ(stored("m2.txt"), "xyz");
    a->dnref();
    b->dnref();
    n->dnref();
}
