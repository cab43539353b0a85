/*
 * Tests the adapter that presents first-generation metadata records and file systems as
 * second-generation VFS files and file systems. FakeRec, an in-memory record, checks which
 * renditions a wrapped file exposes, the options each stream open passes down, and which fields
 * the adapter lets callers set. The Service fixture wraps an RPC file system that talks to a local
 * Standin HTTP service. Its tests list, look up and copy trees in both directions through the copy
 * engine, then check the requests the Standin recorded.
 */
#include "vfs/vovfsbaseadapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/vfs/localvfs2.h"
#include "vfs/vovfs2copy.h"
#include "vfs/vovfs_rpc.h"

namespace {

/* A record listing the given renditions, whose streams open (from memory)
 * for every type but the refused ones, as a service stream does before its
 * first read; it keeps the options every open was given. */
class FakeRec final : public VoVFSMetadata {
public:
    // Stores id "f1" and the name, then fixes size and modification time. Each listed type gets a
    // rendition resource. A type in `refused` is still listed if it is also in `listed`; it only
    // fails when opened.
    FakeRec(const char *name, int64_t size, std::vector<int> listed, std::vector<int> refused = {})
        : VoVFSMetadata(nullptr), refused_(refused)
    {
        storeTexts("f1", name, "0", nullptr);
        size_ = size;
        mtime_ = 5000;
        for (int t : listed) {
            VoRef<VoVFSResource> r(new VoVFSResource(nullptr, "r"));
            setRendition(t, r.get());
        }
    }
    // Logs every open before checking the refusal, so refused opens still show up in `opens`. Any
    // other type gets a fresh read-only memory stream over the same ten digits.
    int openMetadataFileStream(int type, unsigned flags, IVoStream **out, void *mime,
                               const char *options, void *) override
    {
        // A null options pointer is logged as "(null)", so tests can tell absent options from
        // empty ones.
        opens.push_back(std::to_string(type) + "|" + (options ? options : "(null)"));
        for (int t : refused_)
            if (t == type)
                return BRERR_UNSUPPORTED;
        VoRef<IVoMemStream> m;
        // Each open builds its own stream, so every stream the tests read starts at the first of
        // the ten bytes.
        int rc = VoMemStream__new(m.out(), (void *)"0123456789", 10, VOSTREAM_READ);
        if (rc < 0)
            return rc;
        *out = m.release();
        return 0;
    }
    // One "type|options" entry per open, in call order; tests clear it before each open they
    // check.
    std::vector<std::string> opens;

private:
    std::vector<int> refused_;
};

TEST(RevAdapter, ResourcesFollowTheRecordAndOpenOptions)
{
    /* The record lists a preview (so a thumbnail too) but no stream; the
     * preview cannot be opened. */
    VoRef<FakeRec> rec(new FakeRec("pic.jpg", 1234, {VOVFS_RES_PREVIEW}, {VOVFS_RES_PREVIEW}));
    VoRef<IVoVFSFile> f;
    // Creating the file opens types 0, 1 and 2 once each with no options, as the next check shows.
    // The refused open of type 2 is what leaves resource 2 absent below.
    ASSERT_EQ(vovfsbaseadapter__createFile(f.out(), nullptr, rec.get()), 0);
    EXPECT_EQ(rec->opens, (std::vector<std::string>{"0|(null)", "1|(null)", "2|(null)"}));
    // A null out pointer only asks whether the resource exists.
    EXPECT_EQ(f->getResource(0, nullptr), 0);
    EXPECT_EQ(f->getResource(1, nullptr), 0);
    EXPECT_EQ(f->getResource(2, nullptr), BRERR_NOENT);
    EXPECT_EQ(f->getResource(3, nullptr), BRERR_NOENT);
    EXPECT_EQ(f->getResource(4, nullptr), BRERR_NOENT);
    // The primary size comes straight from the record's size field (1234).
    EXPECT_EQ(vovfs2__getPrimarySize(f.get()), 1234);
    EXPECT_EQ(f->getModifiedTime(), 5000); /* from the primary resource */
    EXPECT_STREQ(f->getName(), "pic.jpg");

    VoRef<IVoVFSResource> p, tn;
    ASSERT_EQ(f->getResource(0, p.out()), 0);
    ASSERT_EQ(f->getResource(1, tn.out()), 0);
    // The thumbnail's size is unknown (-1), so no fsize option is added when it is opened.
    EXPECT_EQ(tn->getSize(), -1);
    EXPECT_EQ(tn->getType(), 1);
    // Each case pairs the options given to openStream with the exact "type|options" entry the
    // record must log.
    struct Case {
        IVoVFSResource *res;
        const char *options, *want;
    } cases[] = {
        {p.get(), nullptr, "0|fsize=1234"},
        {p.get(), "purpose=import", "0|purpose=import;fsize=1234"},
        {p.get(), "a=1;fsize=9", "0|a=1;fsize=9"},
        {tn.get(), "purpose=import", "1|purpose=import"}, /* size unknown: nothing added */
    };
    // The cases show the rule: the adapter appends ";fsize=<primary size>" to the caller's
    // options, or uses "fsize=1234" alone when there are none. It adds nothing when the caller
    // already gave an fsize (a=1;fsize=9 passes unchanged) or when the size is -1.
    for (const Case &c : cases) {
        rec->opens.clear();
        VoRef<IVoStream> s;
        ASSERT_EQ(c.res->openStream(1, c.options, s.out()), 0);
        ASSERT_EQ(rec->opens.size(), 1u);
        EXPECT_EQ(rec->opens[0], c.want);
        char buf[16];
        // The stream handed out reads the whole ten-byte content in one call.
        EXPECT_EQ(s->read(buf, sizeof buf), 10);
        void *q = nullptr;
        // The adapter's stream does not answer the seekable-stream interface, so callers must
        // treat it as forward-only.
        EXPECT_EQ(s->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, &q), BRERR_NOENT);
        s->close();
    }
    /* Setters only on information made here. */
    EXPECT_EQ(tn->setSize(77), 0);
    // The size set on the thumbnail is kept and read back.
    EXPECT_EQ(tn->getSize(), 77);
    EXPECT_EQ(tn->setMimeType(std::string(200, 'm').c_str()), 0);
    // A 200-character type is cut to 127 characters when stored.
    EXPECT_EQ(strlen(tn->getMimeType()), 127u);

    /* A new rendition record: size unknown until set; types 3 and 5 have
     * none. */
    VoRef<IVoVFSResource> pv;
    // Type 2 is absent, so createResource makes a new resource of that type with unknown size.
    // From then on getResource(2) succeeds.
    ASSERT_EQ(f->createResource(2, pv.out()), 0);
    EXPECT_EQ(pv->getSize(), -1);
    EXPECT_EQ(pv->getType(), 2);
    pv->setSize(10);
    EXPECT_EQ(pv->getSize(), 10);
    EXPECT_EQ(f->getResource(2, nullptr), 0);
    VoRef<IVoVFSResource> again;
    ASSERT_EQ(f->createResource(1, again.out()), 0);
    // For a type that already exists, createResource returns that same object rather than making a
    // second one.
    EXPECT_EQ(again.get(), tn.get());
    EXPECT_EQ(f->createResource(3, again.out()), BRERR_NOENT);
    EXPECT_EQ(f->createResource(5, again.out()), BRERR_NOENT);

    /* The record's properties, without its missing key list. */
    VoRef<IVoMap> props;
    // The map is built from the record. The thumbnail id is derived from the file id "f1", and
    // "stream" is null because no stream rendition was listed.
    ASSERT_EQ(f->getProperties(props.out()), 0);
    EXPECT_STREQ(props->getString("name"), "pic.jpg");
    EXPECT_STREQ(props->getString("fileid"), "f1");
    EXPECT_STREQ(props->getString("thumbnail"), "XZETN-f1");
    EXPECT_EQ(props->getString("stream"), nullptr);
    props.reset();

    pv.reset();
    tn.reset();
    p.reset();
    f.reset();
    rec.reset();
    // Pure mapping checks: 5 maps to itself, while 6 and -2 are rejected with -1.
    EXPECT_EQ(vovfsbaseadapter__mapResourceType(5), 5);
    EXPECT_EQ(vovfsbaseadapter__mapResourceType(6), -1);
    EXPECT_EQ(vovfsbaseadapter__mapResourceType(-2), -1);
}

struct Service : ::testing::Test {
    // Starts the Standin and builds a connection pool. It then builds an RPC file system with a
    // token credential, device "dev1" and service "svc1", aimed at the Standin's api and files
    // URLs. That file system is wrapped in the adapter, and root "0" is fetched.
    void SetUp() override
    {
        ASSERT_EQ(standin.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        VoVFSCredentials cred = {VOVFS_CRED_TOKEN, "tok-adapter", nullptr};
        ASSERT_EQ(vovfsrpc__createWithURLs(fs.out(), &cred, nullptr, nullptr, "dev1", "svc1", nullptr,
                                           standin.url("/svc/api").c_str(),
                                           standin.url("/svc/files").c_str(), pool.get(), 512),
                  0);
        ASSERT_EQ(vovfsbaseadapter__createVFS(vfs2.out(), nullptr, fs.get()), 0);
        ASSERT_EQ(vfs2->getFile("0", root.out()), 0);
        // Drops the requests made during setup, so each test's request checks see only its own
        // traffic.
        standin.clear();
    }
    // Releases in the reverse order of creation: root, adapter, RPC file system, pool.
    void TearDown() override
    {
        root.reset();
        vfs2.reset();
        fs.reset();
        pool.reset();
    }
    /* `extra` (a JSON object) adds fields to the entry's record. */
    std::string addEntry(const std::string &parent, const std::string &name, int type,
                         int count = 0, const std::string &extra = "{}")
    {
        // Builds the control request by plain string splicing. Parent and name are not escaped, so
        // they must not contain quotes, and `extra` must be valid JSON.
        std::string reply;
        standin.control("POST", "/_ctl/tree",
                        "{\"parent\": \"" + parent + "\", \"name\": \"" + name + "\", \"type\": " +
                            std::to_string(type) + ", \"count\": " + std::to_string(count) +
                            ", \"extra\": " + extra + "}",
                        &reply);
        // The new entry's id is taken as the text between the first `["` and the next quote. For a
        // reply `{"ids": ["abc"]}` this gives "abc". A reply without `["` gives "".
        size_t a = reply.find("[\"");
        return a == std::string::npos ? "" : reply.substr(a + 2, reply.find('"', a + 2) - a - 2);
    }
    Standin standin;
    VoRef<IVoHTTPConnPool> pool;
    VoRef<IVoVFS> fs;
    VoRef<IVoVFS2> vfs2;
    VoRef<IVoVFSFile> root;
};

TEST_F(Service, ListingFindingAndNames)
{
    // "Full" is a folder (type 1). It gets five children from a count of 5; the checks below rely
    // on the first being item000 and the third item002. "Empty" is a folder with none.
    std::string full = addEntry("0", "Full", 1);
    addEntry(full, "item", 0, 5);
    addEntry("0", "Empty", 1);
    EXPECT_STREQ(vfs2->getID(), "svc1");
    // Only a non-null name is required of the file system.
    const char *name = vfs2->getName();
    ASSERT_NE(name, nullptr);

    VoRef<IVoVFSFile> dir;
    ASSERT_EQ(root->findChild("Full", dir.out()), 0);
    EXPECT_EQ(dir->getType(), 1);
    VoRef<IVoIter> it;
    ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0), 0);
    int types[32];
    void *vals[32];
    // Every slot asks for the second-generation file interface.
    for (int &t : types)
        t = (int)VOTYPE_IID_IVOVFSFILE;
    // nextN returns how many slots it filled, up to 32, and each filled slot holds a reference
    // that `page` takes over.
    int got = it->nextN(types, vals, 32);
    std::vector<VoRef<IVoVFSFile>> page; /* nextN's references */
    for (int i = 0; i < got; i++)
        page.emplace_back(static_cast<IVoVFSFile *>(vals[i]));
    ASSERT_EQ(got, 5);
    EXPECT_STREQ(page[0]->getName(), "item000");
    // Clearing `page` releases every reference nextN handed out.
    page.clear();
    // A count of zero is rejected with BRERR_RANGE rather than returning 0.
    EXPECT_EQ(it->nextN(types, vals, 0), BRERR_RANGE);

    /* First-generation records unchanged when asked for as such. */
    ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0), 0);
    // Asking for the metadata-file interface hands back the underlying first-generation record
    // itself.
    int t = (int)VOTYPE_IID_IVOMETADATAFILE;
    void *v = nullptr;
    ASSERT_EQ(it->next(&t, &v), 0);
    VoRef<IVoMetadataFile> first(static_cast<IVoMetadataFile *>(v));
    EXPECT_STREQ(first->getName(), "item000");
    first.reset();
    t = (int)VOTYPE_IID_IVOVFSFILE;
    // With a null value pointer the entry is consumed without handing out an object, so the next
    // call yields item002.
    ASSERT_EQ(it->next(&t, nullptr), 0); /* skipped */
    // A type of -1 states no preference. The iterator leaves it as -1 and hands out a VFS file.
    t = -1;
    ASSERT_EQ(it->next(&t, &v), 0);
    VoRef<IVoVFSFile> third(static_cast<IVoVFSFile *>(v));
    EXPECT_EQ(t, -1);
    EXPECT_STREQ(third->getName(), "item002");
    third.reset();
    // The iterator exposes no map interface.
    EXPECT_EQ(it->getifc(VOTYPE_IID_IVOMAP, &v), BRERR_NOENT);

    VoRef<IVoVFSFile> empty;
    ASSERT_EQ(root->findChild("Empty", empty.out()), 0);
    ASSERT_EQ(empty->iterateChildren(it.out(), 0, nullptr, nullptr, 0, 0), 0);
    // An empty folder makes the first nextN return a negative code rather than 0, so loops must
    // stop on any result below one.
    int rc = it->nextN(types, vals, 32);
    EXPECT_LT(rc, 0);
    it.reset();

    /* A missing name is the service's fault, passed through. */
    VoRef<IVoVFSFile> none;
    // The lookup's error code comes from the RPC file system unchanged, and the out reference
    // stays empty.
    EXPECT_LT(root->findChild("nothing here", none.out()), 0);
    EXPECT_FALSE(none);
    VoRef<IVoVFSFile> x;
    // An id the Standin never created also yields a negative code.
    EXPECT_LT(vfs2->getFile("99999", x.out()), 0);
}

TEST_F(Service, CopyLocalTreeToTheServiceAndBack)
{
    TempDir dir;
    // The ".~tn" file sits beside a.jpg and travels as a.jpg's thumbnail: it is counted in bytes
    // but not in files, and it comes back as a sidecar below.
    localvfs::writeFile(dir.file("src/Trip/a.jpg"), 200000, 'A');
    localvfs::writeFile(dir.file("src/Trip/a.jpg.~tn"), 300, 't');
    localvfs::writeFile(dir.file("src/Trip/notes.txt"), 12, 'n');
    VoRef<localvfs::Vfs> local(new localvfs::Vfs(dir.file("src"), "localfs", "Local"));
    VoRef<IVoVFSFile> trip;
    ASSERT_EQ(local->getFile("Trip", trip.out()), 0);

    VoRef<VoFileCopyTracker> tracker;
    ASSERT_EQ(vofilecopytracker__create(tracker.out()), 0);
    VoRef<IVoVFS2Copy> engine;
    ASSERT_EQ(vovfs2copy__create(engine.out(), tracker.get()), 0);
    ASSERT_EQ(engine->startCopy(nullptr, "up", local.get(), trip.get(), vfs2.get(), root.get()), 0);
    // The two files are a.jpg and notes.txt. Bytes are 200000 + 300 + 12 = 200312, so the
    // thumbnail's bytes count but it is not a separate file.
    EXPECT_EQ(tracker->getFilesDone(), 2);
    EXPECT_EQ(tracker->getBytesDone(), 200312);
    EXPECT_EQ(tracker->getFinished(), 1);

    /* The uploads carry the import headers and their lengths. */
    int puts = 0;
    // Only PUT requests are uploads; the RPC calls made for folders and records are skipped.
    for (auto &r : standin.requests()) {
        if (r.method != "PUT")
            continue;
        puts++;
        // Every upload must carry the X-ZARediroZeze header with purpose=import in it, and none
        // may carry X-ZEVALTOKEN.
        ASSERT_NE(r.header("X-ZARediroZeze"), nullptr) << r.target;
        EXPECT_NE(r.header("X-ZARediroZeze")->find("purpose=import"), std::string::npos);
        EXPECT_EQ(r.header("X-ZEVALTOKEN"), nullptr);
    }
    // Three uploads: a.jpg's primary contents, its thumbnail and notes.txt.
    EXPECT_EQ(puts, 3);

    VoRef<IVoVFSFile> up, a;
    ASSERT_EQ(vovfs2__lookupPath(vfs2.get(), nullptr, "/Trip/a.jpg", a.out()), 0);
    std::string got;
    // The Standin keeps primary contents under "dev1/svc1/<id>" and the thumbnail under the same
    // key plus "/tn".
    ASSERT_EQ(standin.getFile(std::string("dev1/svc1/") + a->getID(), &got), 200);
    EXPECT_TRUE(got == localvfs::readFile(dir.file("src/Trip/a.jpg")));
    ASSERT_EQ(standin.getFile(std::string("dev1/svc1/") + a->getID() + "/tn", &got), 200);
    EXPECT_TRUE(got == localvfs::readFile(dir.file("src/Trip/a.jpg.~tn")));
    EXPECT_EQ(vovfs2__getPrimarySize(a.get()), 200000);
    a.reset();

    /* Back down into a local folder: the contents arrive whole. */
    ASSERT_EQ(root->findChild("Trip", up.out()), 0);
    std::filesystem::create_directories(dir.file("back"));
    VoRef<localvfs::Vfs> back(new localvfs::Vfs(dir.file("back"), "backfs", "Back"));
    VoRef<IVoVFSFile> backRoot;
    ASSERT_EQ(back->getFile("0", backRoot.out()), 0);
    // The copy's return code is kept and checked after the contents are compared.
    int down = engine->startCopy(nullptr, "down", vfs2.get(), up.get(), back.get(), backRoot.get());
    EXPECT_TRUE(localvfs::readFile(dir.file("back/Trip/a.jpg")) == localvfs::readFile(dir.file("src/Trip/a.jpg")));
    EXPECT_TRUE(localvfs::readFile(dir.file("back/Trip/notes.txt")) ==
                localvfs::readFile(dir.file("src/Trip/notes.txt")));
    EXPECT_TRUE(localvfs::readFile(dir.file("back/Trip/a.jpg.~tn")) ==
                localvfs::readFile(dir.file("src/Trip/a.jpg.~tn")));
    EXPECT_EQ(down, 0);

    /* Within the service the file system cannot copy by itself: the
     * streams follow. */
    std::string dest = addEntry("0", "Copies", 1);
    VoRef<IVoVFSFile> copies;
    ASSERT_EQ(root->findChild("Copies", copies.out()), 0);
    // Collects the log lines written during the copy within the service.
    LogCapture log;
    VoRef<IVoVFSFile> notes;
    ASSERT_EQ(up->findChild("notes.txt", notes.out()), 0);
    ASSERT_EQ(engine->startCopy(nullptr, "inside", vfs2.get(), notes.get(), vfs2.get(), copies.get()), 0);
    // The base file system logs that it has no copyFile, yet the copy still returns 0. The engine
    // streams the contents across instead, as the new file's bytes show.
    EXPECT_TRUE(log.contains("VFSBASE|16|Base class doesn't implement 'copyFile'"));
    VoRef<IVoVFSFile> copied;
    ASSERT_EQ(copies->findChild("notes.txt", copied.out()), 0);
    // The copy gets its own id, under which the Standin holds the same twelve bytes.
    ASSERT_EQ(standin.getFile(std::string("dev1/svc1/") + copied->getID(), &got), 200);
    EXPECT_EQ(got, localvfs::readFile(dir.file("src/Trip/notes.txt")));
}

TEST_F(Service, CopyAsksOnlyForTheRenditionsARecordLists)
{
    std::string album = addEntry("0", "Album", 1);
    std::string plain = addEntry(album, "plain.txt", 0);
    // Only the photo's record lists thumbnail and preview fields; the plain file lists no
    // renditions.
    std::string photo =
        addEntry(album, "photo.jpg", 0, 0, R"({"thumbnail": "XZETN", "preview": "XZEPV"})");
    const std::string at = "dev1/svc1/";
    // Contents are placed straight into the Standin's storage under the keys the downloads will
    // ask for.
    ASSERT_EQ(standin.putFile(at + plain, "plain text"), 0);
    ASSERT_EQ(standin.putFile(at + photo, std::string(3000, 'P')), 0);
    ASSERT_EQ(standin.putFile(at + photo + "/tn", "thumb"), 0);
    ASSERT_EQ(standin.putFile(at + photo + "/pv", "preview"), 0);
    VoRef<IVoVFSFile> src;
    ASSERT_EQ(root->findChild("Album", src.out()), 0);

    TempDir dir;
    std::filesystem::create_directories(dir.file("dst"));
    VoRef<localvfs::Vfs> local(new localvfs::Vfs(dir.file("dst"), "dstfs", "Dst"));
    VoRef<IVoVFSFile> dst;
    ASSERT_EQ(local->getFile("0", dst.out()), 0);
    VoRef<VoFileCopyTracker> tracker;
    ASSERT_EQ(vofilecopytracker__create(tracker.out()), 0);
    VoRef<IVoVFS2Copy> engine;
    ASSERT_EQ(vovfs2copy__create(engine.out(), tracker.get()), 0);
    // Clears setup traffic so the tally below counts only the copy's requests.
    standin.clear();
    EXPECT_EQ(engine->startCopy(nullptr, "down", vfs2.get(), src.get(), local.get(), dst.get()), 0);
    // Two files are counted; renditions are not counted as files.
    EXPECT_EQ(tracker->getFilesDone(), 2);

    /* Every transfer the copy made, and how often. */
    std::map<std::string, int> asked;
    // Requests without a file key, such as RPC calls, are left out of the tally.
    for (auto &r : standin.requests())
        if (!r.fileKey.empty())
            asked[r.method + " " + r.fileKey]++;
    // Exactly one GET per listed rendition. The plain file gets no rendition GETs, and neither
    // file gets a stream ("/st") GET.
    EXPECT_EQ(asked, (std::map<std::string, int>{{"GET " + at + plain, 1},
                                                 {"GET " + at + photo, 1},
                                                 {"GET " + at + photo + "/tn", 1},
                                                 {"GET " + at + photo + "/pv", 1}}));
    EXPECT_EQ(localvfs::readFile(dir.file("dst/Album/plain.txt")), "plain text");
    EXPECT_EQ(localvfs::readFile(dir.file("dst/Album/photo.jpg")), std::string(3000, 'P'));
    EXPECT_EQ(localvfs::readFile(dir.file("dst/Album/photo.jpg.~tn")), "thumb");
    EXPECT_EQ(localvfs::readFile(dir.file("dst/Album/photo.jpg.~pv")), "preview");
    // Renditions that a record does not list leave no sidecar file behind.
    for (const char *none : {"plain.txt.~tn", "plain.txt.~pv", "plain.txt.~st", "photo.jpg.~st"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("dst/Album/") + none))) << none;
}

} // namespace
