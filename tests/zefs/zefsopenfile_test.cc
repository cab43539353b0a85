#include "zefs/zefsopenfile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "tests/zefs/zefsfixture.h"

namespace {

struct Open : ZeFSTest {
    void SetUp() override
    {
        ZeFSTest::SetUp();
        docs = add("svc1", "0", "Docs", 1);
        startMulti();
        // Looked up only after startMulti(); the ASSERT stops the test here if Docs cannot be
        // reached at that path.
        folder = at("/Photos/Docs");
        ASSERT_TRUE(folder);
    }
    void TearDown() override
    {
        // Dropped before the base TearDown, so the fixture holds no node of the app while the app
        // is torn down.
        folder.reset();
        ZeFSTest::TearDown();
    }
    /* A file with these contents on the service, held. */
    VoRef<IZeFSNode> file(const char *n, const std::string &data)
    {
        // An empty data string skips putFile, so the record is created with no stored bytes.
        std::string id = add("svc1", docs, n);
        if (!data.empty())
            standin.putFile("dev1/svc1/" + id, data);
        // Keyed by name so stored() finds the same service id later; a second file of the same
        // name replaces the entry.
        ids[n] = id;
        return VoRef<IZeFSNode>(app->lookupChild(folder.get(), n));
    }
    std::string stored(const char *n)
    {
        std::string out;
        // Reads what the service holds now, not what an open handle still keeps; for a name never
        // given to file(), ids[n] inserts an empty id.
        standin.getFile("dev1/svc1/" + ids[n], &out);
        return out;
    }
    /* d->nextN into held slots: nextN's answer; whatever it handed out is
     * held by out[0..count) on every outcome. */
    static int nextN(IZeFSOpenDirectory *d, VoRef<IZeFSNode> *out, int count)
    {
        // Pre-filled with nulls, so slots that nextN leaves unset are skipped below rather than
        // read as pointers.
        std::vector<IZeFSNode *> page(count, nullptr);
        int rc = d->nextN(page.data(), count);
        // All count slots are checked rather than the first rc, because rc may be a negative code
        // such as BRERR_RANGE and cannot bound the loop.
        for (int i = 0; i < count; i++)
            if (page[i])
                out[i].reset(page[i]);
        return rc;
    }
    std::string readN(IZeFSOpenFile *f, unsigned n)
    {
        // A negative answer from read becomes an empty string; reading 100 from an 11-byte file
        // gives got = 11 and an 11-character result.
        std::string out(n, '\0');
        int got = f->read(&out[0], n);
        out.resize(got > 0 ? got : 0);
        return out;
    }
    FakeClock clk;
    std::string docs;
    std::map<std::string, std::string> ids;
    VoRef<IZeFSNode> folder;
};

} // namespace

TEST_F(Open, WritesReachTheServiceAndReadsComeBack)
{
    VoRef<IZeFSNode> n(app->createNode(folder.get(), "w.txt", 0));
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(f);
    // Open-file handles are expected to start at 64 or above.
    EXPECT_GE(f->getHandle(), 64u);
    EXPECT_EQ(f->write("hello world", 11), 11);
    // After closeFile the handle no longer resolves, but f still holds the object, so its methods
    // can still be called on it.
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_FALSE(VoRef<IZeFSOpenFile>(app->getOpenFile(f->getHandle())));
    /* Closed: every operation answers BRERR_BADSTATE. */
    EXPECT_EQ(f->close(), BRERR_BADSTATE);
    char c;
    EXPECT_EQ(f->read(&c, 1), BRERR_BADSTATE);
    EXPECT_EQ(f->seek(0, VOSTREAM_SEEK_SET), BRERR_BADSTATE);
    f.reset();

    // A fresh read-only handle sees the 11 bytes sent by the closed writer; pread at offset 6
    // lands on the 'w' of "world".
    VoRef<IZeFSOpenFile> r(app->openFile(n.get(), VOSTREAM_READ));
    ASSERT_TRUE(r);
    EXPECT_EQ(readN(r.get(), 100), "hello world");
    EXPECT_EQ(r->pread(&c, 1, 6), 1);
    EXPECT_EQ(c, 'w');
    VoRef<IZeFSNode> back(r->getNode());
    EXPECT_EQ(back.get(), n.get());
    back.reset();
    EXPECT_EQ(app->closeFile(r->getHandle()), 0);
    r.reset();
    EXPECT_EQ(n->getSize(), 11);
}

/* Callers that only know streams (the stream copy, the FUSE layer's
 * helpers) reach an open file through getifc: the pointer handed out must
 * be a real stream interface of the object. */
TEST_F(Open, AnOpenFileAnswersAsASeekableStream)
{
    VoRef<IZeFSNode> n = file("s.txt", "0123456789");
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_READ));
    ASSERT_TRUE(f);
    /* The count before the queries, probed by taking and giving back one. */
    const int held = f->upref() - 1;
    f->dnref();

    VoRef<IVoSeekableStream> ss;
    ASSERT_EQ(ss.query(f.get(), VOTYPE_IID_IVOSEEKABLESTREAM), 0);
    char c = 0;
    EXPECT_EQ(ss->pread(&c, 1, 7), 1);
    EXPECT_EQ(c, '7');
    // The seek through the seekable interface leaves the position at 2. The copy through the plain
    // stream below then sends the last 8 bytes, "23456789", which shows that both interfaces act
    // on one object.
    EXPECT_EQ(ss->seek(2, VOSTREAM_SEEK_SET), 2);

    VoRef<IVoStream> s;
    ASSERT_EQ(s.query(f.get(), VOTYPE_IID_IVOSTREAM), 0);
    VoRef<IVoMemStream> sink;
    ASSERT_EQ(VoMemStream__new(sink.out(), nullptr, 64, VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW), 0);
    EXPECT_EQ(VoStream__sendTo(s.get(), sink.get(), -1), 8);
    char *data = nullptr;
    int len = 0;
    ASSERT_EQ(sink->getBuffer(&data, &len), 0);
    EXPECT_EQ(std::string(data, len), "23456789");

    VoRef<IVoObj> o;
    ASSERT_EQ(o.query(f.get(), VOTYPE_IID_IVOOBJ), 0);
    /* Unknown ids and a missing out take no reference and touch nothing. */
    void *untouched = &c;
    // untouched starts as &c, so any write by getifc into it would show in the check below.
    EXPECT_EQ(f->getifc(VOTYPE_IID_IVOMAP, &untouched), BRERR_NOENT);
    EXPECT_EQ(untouched, &c);
    EXPECT_EQ(f->getifc(VOTYPE_IID_IVOSTREAM, nullptr), BRERR_INVAL);
    /* Each answered query took one reference: giving back the last one
     * leaves the other two. */
    EXPECT_EQ(o.release()->dnref(), held + 2);
    s.reset();
    ss.reset();
    sink.reset();
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
}

TEST_F(Open, AnotherHandlesWriteIsSeenAtTheSamePosition)
{
    VoRef<IZeFSNode> n = file("two.txt", "0123456789");
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> a(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    VoRef<IZeFSOpenFile> b(app->openFile(n.get(), VOSTREAM_READ));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a->getHandle(), b->getHandle());
    // b's read of 4 leaves its position at 4. a's pwrite of "XY" at offset 4 and its sync make b's
    // next read give "XY67". After both close, the service holds "0123XY6789".
    EXPECT_EQ(readN(b.get(), 4), "0123");
    EXPECT_EQ(a->pwrite("XY", 2, 4), 2);
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(readN(b.get(), 4), "XY67");
    EXPECT_EQ(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
    EXPECT_EQ(stored("two.txt"), "0123XY6789");
}

TEST_F(Open, TruncateSendsTheEmptiedFileOnce)
{
    VoRef<IZeFSNode> n = file("t.txt", "old contents");
    ASSERT_TRUE(n);
    int since = lastId();
    // Opening with TRUNC sends one updateFile of the emptied file at open, before any write; the
    // later write and close store "new".
    VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_WRITE | VOSTREAM_TRUNC));
    ASSERT_TRUE(f);
    EXPECT_EQ(stored("t.txt"), "");
    EXPECT_EQ(calls("updateFile", since), 1);
    EXPECT_EQ(n->getSize(), 0);
    EXPECT_EQ(f->write("new", 3), 3);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_EQ(stored("t.txt"), "new");
}

TEST_F(Open, SetSizeFlushesOpenWritersFirst)
{
    VoRef<IZeFSNode> n = file("s.txt", "0123456789");
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(f);
    // The two bytes written at 0 are still with the handle when setSize(4) is asked. The single
    // updateFile carries them together with the cut, so "0123456789" becomes "ab23".
    EXPECT_EQ(f->pwrite("ab", 2, 0), 2);
    int since = lastId();
    EXPECT_EQ(n->setSize(4), 0);
    EXPECT_EQ(calls("updateFile", since), 1);
    EXPECT_EQ(stored("s.txt"), "ab23");
    EXPECT_EQ(n->getSize(), 4);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    EXPECT_EQ(stored("s.txt"), "ab23");
}

TEST_F(Open, FoldersAndMissingRecordsDoNotOpenAsFiles)
{
    // A service folder, the root and the marker record found at the root are each refused; the
    // marker is refused even as a directory.
    EXPECT_FALSE(VoRef<IZeFSOpenFile>(app->openFile(folder.get(), VOSTREAM_READ)));
    VoRef<IZeFSNode> top = root();
    EXPECT_FALSE(VoRef<IZeFSOpenFile>(app->openFile(top.get(), VOSTREAM_READ)));
    VoRef<IZeFSNode> marker = at(".QuillboxDrive");
    ASSERT_TRUE(marker);
    EXPECT_FALSE(VoRef<IZeFSOpenDirectory>(app->openDirectory(marker.get())));
}

TEST_F(Open, DirectoryPagesPutBackAndRewind)
{
    for (const char *n : {"x1", "x2", "x3"})
        add("svc1", docs, n);
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
    ASSERT_TRUE(d);
    EXPECT_EQ(VoRef<IZeFSOpenDirectory>(app->getOpenDirectory(d->getHandle())).get(), d.get());
    // A count of zero answers BRERR_RANGE rather than an empty page.
    EXPECT_EQ(d->nextN(nullptr, 0), BRERR_RANGE);
    VoRef<IZeFSNode> got[5];
    // Five slots are offered but Docs holds three children, so nextN answers 3.
    ASSERT_EQ(nextN(d.get(), got, 5), 3);
    EXPECT_EQ(name(got[0].get()), "x1");
    EXPECT_EQ(name(got[2].get()), "x3");
    // The listing is at its end, so a further page answers BRERR_RANGE.
    EXPECT_EQ(nextN(d.get(), got + 3, 2), BRERR_RANGE);
    // One put-back is held at a time. After got[2] is put back, a second put-back answers
    // BRERR_BUSY, and next() hands got[2] out again.
    EXPECT_EQ(d->putBack(got[2].get()), 0);
    EXPECT_EQ(d->putBack(got[1].get()), BRERR_BUSY);
    VoRef<IZeFSNode> again;
    EXPECT_EQ(d->next(again.out()), 0);
    EXPECT_EQ(again.get(), got[2].get());
    again.reset();
    // rewind starts over at the first child, which is the same node object got[0] holds.
    EXPECT_EQ(d->rewind(), 0);
    EXPECT_EQ(d->next(again.out()), 0);
    EXPECT_EQ(again.get(), got[0].get());
    again.reset();
    for (auto &g : got)
        g.reset();
    EXPECT_EQ(app->closeDirectory(d->getHandle()), 0);
    // The handle is gone after the first close, so closing it again answers BRERR_NOENT.
    EXPECT_EQ(app->closeDirectory(d->getHandle()), BRERR_NOENT);
}

TEST_F(Open, AListingThatEndsLateDoesNotMarkTheFolder)
{
    add("svc1", docs, "y1");
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(folder.get()));
    ASSERT_TRUE(d);
    // The clock moves 31000 between opening and reading to the end. The lookup of an absent name
    // then still costs one getFile, so this listing was not taken as a full view of the folder.
    clk.advance(31000);
    // next(nullptr) is called until it answers non-zero, reading the listing through without
    // keeping any node.
    while (d->next(nullptr) == 0) {
    }
    int since = lastId();
    EXPECT_FALSE(VoRef<IZeFSNode>(app->lookupChild(folder.get(), "absent")));
    EXPECT_EQ(calls("getFile", since), 1);
    app->closeDirectory(d->getHandle());
}

TEST_F(Open, StaticFoldersListTheirChildren)
{
    VoRef<IZeFSNode> top = root();
    VoRef<IZeFSOpenDirectory> d(app->openDirectory(top.get()));
    ASSERT_TRUE(d);
    VoRef<IZeFSNode> n[4];
    ASSERT_EQ(nextN(d.get(), n, 4), 3);
    EXPECT_EQ(n[0]->getId(), 2u);
    EXPECT_EQ(d->rewind(), 0);
    VoRef<IZeFSNode> first;
    EXPECT_EQ(d->next(first.out()), 0);
    EXPECT_EQ(first.get(), n[0].get());
    first.reset();
    for (auto &child : n)
        child.reset();
    app->closeDirectory(d->getHandle());
}

TEST_F(Open, AModifiedTimeSetWhileWritingIsSentAtTheEnd)
{
    VoRef<IZeFSNode> n = file("m.txt", "abc");
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> f(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(f);
    int since = lastId();
    // While a writer is open, the new time is held and no updateFile goes out. It is sent with the
    // writer's close, which is counted by its mtime argument.
    EXPECT_EQ(n->setModifiedTime(1600000000000LL), 0);
    EXPECT_EQ(calls("updateFile", since), 0);
    EXPECT_EQ(f->pwrite("z", 1, 0), 1);
    EXPECT_EQ(app->closeFile(f->getHandle()), 0);
    f.reset();
    int sent = 0;
    for (auto &r : standin.requests(since))
        if (r.op == "updateFile" && r.arg("mtime"))
            sent += *r.arg("mtime") == "1600000000000";
    EXPECT_EQ(sent, 1);
    /* Without writers it goes at once. */
    since = lastId();
    // With no handle open, the time goes out at once as one updateFile.
    EXPECT_EQ(n->setModifiedTime(1600000001000LL), 0);
    EXPECT_EQ(calls("updateFile", since), 1);
    /* A refused time is reported, and the time shown stays the service's. */
    ASSERT_EQ(standin.soap(R"({"op": "updateFile", "status": 500, "times": 1,
                               "fault": {"errorCode": "805"}})"),
              0);
    EXPECT_LT(n->setModifiedTime(1600000002000LL), 0);
    EXPECT_EQ(n->getModifiedTime(), 1600000001000LL);
}

TEST_F(Open, AReadSendsWhatOtherHandlesWroteFirst)
{
    /* A new file, whose bytes exist only in the writer's transfer. */
    VoRef<IZeFSNode> n(app->createNode(folder.get(), "new.txt", 0));
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> w(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(w);
    // The reader asks for 16 bytes and gets 5: the writer's unsent bytes are sent before the read,
    // so the new file reads "fresh".
    EXPECT_EQ(w->pwrite("fresh", 5, 0), 5);
    VoRef<IZeFSOpenFile> r(app->openFile(n.get(), VOSTREAM_READ));
    ASSERT_TRUE(r);
    char buf[16];
    EXPECT_EQ(r->pread(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "fresh");
    /* An existing file that the reader read before the write. */
    EXPECT_EQ(w->pwrite("FR", 2, 0), 2);
    // The second write replaces the first two bytes and the read answers "FResh", so a read after
    // another handle's write does not answer bytes it read earlier.
    EXPECT_EQ(r->pread(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "FResh");
    EXPECT_EQ(app->closeFile(r->getHandle()), 0);
    EXPECT_EQ(app->closeFile(w->getHandle()), 0);
}

TEST_F(Open, RefusedUploadsFailTheWritersSyncAndClose)
{
    VoRef<IZeFSNode> n = file("r.txt", "0123456789");
    ASSERT_TRUE(n);
    VoRef<IZeFSOpenFile> a(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    VoRef<IZeFSOpenFile> b(app->openFile(n.get(), VOSTREAM_READ));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Every PUT from here on answers 500, so each upload the writer attempts is refused.
    ASSERT_EQ(standin.rule(R"({"method": "PUT", "times": -1, "set": {"status": 500}})"), 0);

    EXPECT_EQ(a->pwrite("abcdefghijkl", 12, 0), 12);
    // The node shows the writer's 12 bytes until the failed upload is reported.
    EXPECT_EQ(n->getSize(), 12);
    // The first sync reports the refusal. The second answers 0 because the failure is told only
    // once, and the size falls back to the service's 10.
    EXPECT_LT(a->sync(), 0);
    /* Told once; the node tells the service's size again. */
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(n->getSize(), 10);
    EXPECT_EQ(stored("r.txt"), "0123456789");

    /* Found by another handle's read: that read fails rather than answer
     * the old bytes, and the writer's close still reports it. */
    EXPECT_EQ(a->pwrite("xyz", 3, 0), 3);
    char c = 0;
    // b's pread is where the refused upload is found, so it fails; the next pread reads the stored
    // '0'.
    EXPECT_LT(b->pread(&c, 1, 0), 0);
    EXPECT_EQ(b->pread(&c, 1, 0), 1);
    EXPECT_EQ(c, '0');
    // a's close still reports the refusal that b's read found.
    EXPECT_LT(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
}

TEST_F(Open, WritesStampTheModifiedTimeUnlessOneWasSetWhileOpen)
{
    VoRef<IZeFSNode> n = file("m2.txt", "abc");
    ASSERT_TRUE(n);
    auto lastSent = [&](int since) {
        std::string t;
        for (auto &r : standin.requests(since))
            if (r.op == "updateFile" && r.arg("mtime"))
                t = *r.arg("mtime");
        return t;
    };
    // The wall clock sets the time a write stamps: after the pwrite the node shows it, and the
    // sync sends it as mtime.
    clk.setWall(1700000123000LL);
    VoRef<IZeFSOpenFile> a(app->openFile(n.get(), VOSTREAM_READ | VOSTREAM_WRITE));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pwrite("x", 1, 0), 1);
    EXPECT_EQ(n->getModifiedTime(), 1700000123000LL);
    int since = lastId();
    EXPECT_EQ(a->sync(), 0);
    EXPECT_EQ(lastSent(since), "1700000123000");

    /* Set while `a` is open: `a` keeps it, a handle opened later does not. */
    EXPECT_EQ(n->setModifiedTime(1600000000000LL), 0);
    // The time set while a is open is kept by a's later writes. b, opened after the set, stamps
    // the new wall time with its write.
    clk.setWall(1700000456000LL);
    EXPECT_EQ(a->pwrite("y", 1, 1), 1);
    EXPECT_EQ(n->getModifiedTime(), 1600000000000LL);
    VoRef<IZeFSOpenFile> b(app->openFile(n.get(), VOSTREAM_WRITE));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pwrite("z", 1, 2), 1);
    EXPECT_EQ(n->getModifiedTime(), 1700000456000LL);
    since = lastId();
    // b closes first, then a. The last mtime sent is b's wall-clock stamp, and the one-byte writes
    // at 0, 1 and 2 store "xyz".
    EXPECT_EQ(app->closeFile(b->getHandle()), 0);
    EXPECT_EQ(app->closeFile(a->getHandle()), 0);
    EXPECT_EQ(lastSent(since), "1700000456000");
    EXPECT_EQ(stored("m2.txt"), "xyz");
}
