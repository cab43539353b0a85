/*
 * Tests the base VFS classes, both on a local directory tree and through small subclasses. It
 * covers path lookup from the root or from a start file, case-insensitive child search, resource
 * type names, base-class defaults and interface queries, the "file" RPC record a VoVFSBaseFile
 * serves, and name safety checks. LocalTree writes a/b/c.txt (5 bytes) and a/b.txt (3 bytes) into
 * a temporary directory and wraps it in a localvfs Vfs. Ids are paths relative to that directory,
 * with "0" for the root. BareFS, BareRes and MemFile override only what the tests need, so
 * everything else runs the base defaults.
 */
#include "vfs/vovfsbase.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testutil.h"
#include "tests/vfs/localvfs2.h"

using namespace localvfs;

namespace {

struct LocalTree : ::testing::Test {
    TempDir dir;
    VoRef<Vfs> vfs;
    void SetUp() override
    {
        writeFile(dir.file("a/b/c.txt"), 5);
        writeFile(dir.file("a/b.txt"), 3);
        vfs.reset(new Vfs(dir.path(), "local1", "Local"));
    }
    // Returns the found file's id, or "" when the return code is negative.
    std::string lookup(IVoVFSFile *start, const char *path, int *rc)
    {
        VoRef<IVoVFSFile> f;
        *rc = vovfs2__lookupPath(vfs.get(), start, path, f.out());
        if (*rc < 0)
            return "";
        return f->getID();
    }
};

TEST_F(LocalTree, PathWalkFromTheRoot)
{
    // Rows cover several cases. "", "." and "./" all give the root "0", and repeated slashes are
    // skipped. Case is ignored, but the id keeps the stored case, so "A/B.TXT" gives "a/b.txt".
    // Any ".." is refused with BRERR_INVAL, even "a/../a", which would land back inside. A segment
    // under a plain file gives BRERR_INVAL, and a missing name gives BRERR_NOENT.
    struct Case {
        const char *path;
        int rc;
        const char *id;
    } cases[] = {
        {"/a/./b", 0, "a/b"},      {"a/b/c.txt", 0, "a/b/c.txt"}, {"./", 0, "0"},
        {".", 0, "0"},             {"", 0, "0"},                  {"///a", 0, "a"},
        {"A/B.TXT", 0, "a/b.txt"}, {"a/../a", BRERR_INVAL, ""},   {"..", BRERR_INVAL, ""},
        {"a/x", BRERR_NOENT, ""},  {"x/b", BRERR_NOENT, ""},      {"a/b.txt/z", BRERR_INVAL, ""},
    };
    for (const Case &c : cases) {
        int rc;
        std::string id = lookup(nullptr, c.path, &rc);
        EXPECT_EQ(rc, c.rc) << c.path;
        EXPECT_EQ(id, c.id) << c.path;
    }
}

TEST_F(LocalTree, PathWalkFromAStartAndLongSegments)
{
    VoRef<IVoVFSFile> a;
    ASSERT_EQ(vfs->getFile("a", a.out()), 0);
    int rc;
    EXPECT_EQ(lookup(a.get(), "b/c.txt", &rc), "a/b/c.txt");
    // "./" from a start file resolves to that file, not to the root.
    EXPECT_EQ(lookup(a.get(), "./", &rc), "a");
    /* A segment of 600 characters is looked up whole, in the middle and at
     * the end of a path. */
    std::string longName(600, 'q');
    EXPECT_EQ(lookup(a.get(), (longName + "/x").c_str(), &rc), "");
    EXPECT_EQ(rc, BRERR_NOENT);
    EXPECT_EQ(lookup(a.get(), longName.c_str(), &rc), "");
    EXPECT_EQ(rc, BRERR_NOENT);
    // A null file system gives BRERR_NOENT.
    EXPECT_EQ(vovfs2__lookupPath(nullptr, nullptr, "a", a.out()), BRERR_NOENT);
}

TEST_F(LocalTree, FindChildIgnoresCaseAndPassesIterationErrors)
{
    VoRef<IVoVFSFile> root, child;
    ASSERT_EQ(vfs->getFile("0", root.out()), 0);
    // A case-folded match returns the child under its stored name "a".
    ASSERT_EQ(root->findChild("A", child.out()), 0);
    EXPECT_STREQ(child->getName(), "a");
    // A null out only checks that the child exists.
    EXPECT_EQ(root->findChild("a", nullptr), 0);
    VoRef<IVoVFSFile> none;
    EXPECT_EQ(root->findChild("nope", none.out()), BRERR_NOENT);
    // On a miss the out reference stays empty.
    EXPECT_FALSE(none);
    VoRef<IVoVFSFile> file;
    ASSERT_EQ(child->findChild("b.txt", file.out()), 0);
    /* Not a folder: the iteration's own error comes back. */
    EXPECT_EQ(file->findChild("x", nullptr), BRERR_INVAL);
    // getPrimarySize gives the primary's byte count, 3 here. A folder or a null file gives 0.
    EXPECT_EQ(vovfs2__getPrimarySize(file.get()), 3);
    EXPECT_EQ(vovfs2__getPrimarySize(child.get()), 0);
    EXPECT_EQ(vovfs2__getPrimarySize(nullptr), 0);
}

TEST(VoVFSBase, ResourceTypeNames)
{
    // Names are indexed by resource type 0 to 5, and each maps both ways.
    const char *names[] = {"primary", "tn", "pv", "hd", "st", "ts"};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(vovfs2__resourceTypeName(i), names[i]);
        EXPECT_EQ(vovfs2__resourceTypeByName(names[i]), i);
    }
    // Types outside 0..5 have no name. An empty or null name maps to 0. Name matching is
    // case-sensitive, and unknown names give -1.
    EXPECT_EQ(vovfs2__resourceTypeName(6), nullptr);
    EXPECT_EQ(vovfs2__resourceTypeName(-1), nullptr);
    EXPECT_EQ(vovfs2__resourceTypeByName(""), 0);
    EXPECT_EQ(vovfs2__resourceTypeByName(nullptr), 0);
    EXPECT_EQ(vovfs2__resourceTypeByName("ST"), -1);
    EXPECT_EQ(vovfs2__resourceTypeByName("thumb"), -1);
}

struct BareFS final : VoVFSBase {
    using VoVFSBase::VoVFSBase;
    int getFile(const char *, IVoVFSFile **) override { return BRERR_NOENT; }
};
struct BareRes final : VoVFSBaseResource {
    using VoVFSBaseResource::VoVFSBaseResource;
    int openStream(int, const char *, IVoStream **) override { return BRERR_NOTIMPL; }
};

TEST(VoVFSBase, DefaultsAndInterfaces)
{
    LogCapture log;
    // Constructor values come back from getID, getType and getFlags; "N" is replaced via setName
    // below.
    VoRef<BareFS> fs(new BareFS("id1", "T", "N", 7));
    EXPECT_STREQ(fs->getID(), "id1");
    EXPECT_STREQ(fs->getType(), "T");
    EXPECT_EQ(fs->getFlags(), 7);
    // Unimplemented operations return BRERR_NOTIMPL, except moveFile, which returns
    // BRERR_READONLY, and reserved14, which returns 0.
    EXPECT_EQ(fs->getVFSProperties(nullptr), BRERR_NOTIMPL);
    EXPECT_EQ(fs->moveFile(nullptr, nullptr, "x", nullptr), BRERR_READONLY);
    EXPECT_EQ(fs->copyFile(nullptr, nullptr, nullptr, 0, nullptr), BRERR_NOTIMPL);
    EXPECT_EQ(fs->searchFiles(nullptr, 0, nullptr, nullptr, 0, 0), BRERR_NOTIMPL);
    EXPECT_EQ(fs->createFile(nullptr, "x", 0, nullptr, nullptr), BRERR_NOTIMPL);
    EXPECT_EQ(fs->reserved14(), 0);
    EXPECT_EQ(fs->reserved15(), BRERR_NOTIMPL);
    EXPECT_EQ(fs->getMetaVersion(), 0);
    EXPECT_EQ(fs->setName("Other"), 0);
    EXPECT_STREQ(fs->getName(), "Other");
    // A null name is stored as null rather than rejected.
    EXPECT_EQ(fs->setName(nullptr), 0);
    EXPECT_EQ(fs->getName(), nullptr);
    // Each default reached writes a log line of the form tag|number|message under the VFSBASE tag.
    EXPECT_TRUE(log.contains("VFSBASE|16|Base class doesn't implement 'copyFile'"));
    EXPECT_TRUE(log.contains("VFSBASE|2|Base class doesn't implement 'createFile'"));
    EXPECT_TRUE(log.contains("VFSBASE|16|VFSBase doesn't implement 'getMetaVersion'"));
    VoRef<IVoObj> asked;
    // The base answers IVOVFS2 queries. An interface it lacks returns BRERR_NOENT and logs the id
    // in hex.
    EXPECT_EQ(asked.query(fs.get(), VOTYPE_IID_IVOVFS2), 0);
    asked.reset();
    void *p = nullptr;
    EXPECT_EQ(fs->getifc(VOTYPE_IID_IVOVFSFILE, &p), BRERR_NOENT);
    EXPECT_TRUE(log.contains("VFSBASE|2|*** Asked for interface 0x10000201 that we don't support!"));
    fs.reset();

    // The last argument comes back as the original time, 55.
    VoRef<VoVFSBaseFile> f(new VoVFSBaseFile("7", "0", "n.jpg", 0, nullptr, 55));
    EXPECT_EQ(f->getOrigTime(), 55);
    EXPECT_EQ(f->getMediaType(), nullptr);
    EXPECT_EQ(f->getProperties((IVoMap **)nullptr), BRERR_NOTIMPL);
    EXPECT_EQ(f->iterateChildren(nullptr, 0, nullptr, nullptr, 0, 0), BRERR_NOTIMPL);
    EXPECT_EQ(f->findChild("x", nullptr), BRERR_NOTIMPL);
    // Both setProperty forms, deleteFile and createResource return BRERR_READONLY. getResource
    // returns BRERR_NOENT both for an empty slot and for type 9.
    EXPECT_EQ(f->setProperty("k", "v"), BRERR_READONLY);
    EXPECT_EQ(f->setProperty("k", (int)VOTYPE_INT32, (void *)1), BRERR_READONLY);
    EXPECT_EQ(f->deleteFile(0), BRERR_READONLY);
    EXPECT_EQ(f->createResource(0, nullptr), BRERR_READONLY);
    EXPECT_EQ(f->getResource(0, nullptr), BRERR_NOENT);
    EXPECT_EQ(f->getResource(9, nullptr), BRERR_NOENT);
    EXPECT_TRUE(log.contains("VFSBFILE|16|VFSBaseFile doesn't implement 'deleteFile'"));
    VoRef<IVoRPCSerializable> ser;
    // The file answers IVoRPCSerializable with type name "file".
    ASSERT_EQ(ser.query(f.get(), VOTYPE_IID_IVORPCSERIALIZABLE), 0);
    EXPECT_STREQ(ser->getTypeName(), "file");
    ser.reset();
    EXPECT_EQ(f->getifc(VOTYPE_IID_IVOVFS2, &p), BRERR_NOENT);
    f.reset();

    // Type, size, modified time and creation time come back in constructor order, and setSize is
    // refused with BRERR_READONLY.
    VoRef<BareRes> r(new BareRes(2, "image/jpeg", 10, 20, 30));
    EXPECT_EQ(r->getType(), 2);
    EXPECT_EQ(r->getSize(), 10);
    EXPECT_EQ(r->getModifiedTime(), 20);
    EXPECT_EQ(r->getCreationTime(), 30);
    EXPECT_EQ(r->setSize(1), BRERR_READONLY);
    EXPECT_EQ(r->getifc(VOTYPE_IID_IVOSTREAM, &p), BRERR_NOENT);
    EXPECT_TRUE(log.contains("BASEREZ|2|*** Asked for interface 0x10000003"));
}

/* A memory file with chosen resources and property map. */
class MemFile final : public VoVFSBaseFile {
public:
    // The parent is fixed to "p" and the original time to 9, which the "origtime" property reads
    // back.
    MemFile(const char *id, const char *name, int type) : VoVFSBaseFile(id, "p", name, type, nullptr, 9) {}
    void addRes(int type, const char *mime, int64_t size)
    {
        // The resource is stored in the slot whose index is its type.
        setResourceSlot(type, new MemRes(type, mime, size));
    }
    // Returns BRERR_NOTIMPL until props is set. After that it hands out a retained reference that
    // the caller drops.
    int getProperties(IVoMap **out) override
    {
        if (!props)
            return BRERR_NOTIMPL;
        *out = vo__retain(props.get());
        return 0;
    }
    VoRef<VoMap> props;

    struct MemRes final : VoVFSBaseResource {
        // Every MemRes has modified time 1 and creation time 2.
        MemRes(int t, const char *m, int64_t s) : VoVFSBaseResource(t, m, s, 1, 2) {}
        int openStream(int, const char *, IVoStream **) override { return BRERR_NOTIMPL; }
    };
};

static std::string prop(IVoRPCSerializable *s, const char *name)
{
    const VoRPCProperty *t = s->getProperties((IVoRPCPath *)nullptr);
    for (int i = 0; t[i].name; i++) {
        if (strcmp(t[i].name, name) != 0)
            continue;
        char buf[64];
        int n = s->getPropertyString(i, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf);
    }
    return "<unknown>";
}

TEST(VoVFSBaseFile, FileRecord)
{
    const VoRPCProperty *t = vovfs2__fileProperties();
    int n = 0;
    while (t[n].name)
        n++;
    // The table's length, counted up to its null name, must match VOVFS2_FILE_PROPERTY_COUNT.
    EXPECT_EQ(n, VOVFS2_FILE_PROPERTY_COUNT);
    EXPECT_STREQ(t[18].name, "properties");
    EXPECT_EQ(t[18].votype, (int)VOTYPE_IID_IVOMAP);

    VoRef<MemFile> f(new MemFile("id9", "photo.jpg", 0));
    // A primary with an empty type and 1234 bytes, plus a type-1 resource. Size comes from the
    // primary, the thumbnail id is "<id>/tn", and the mime type falls back to the ".jpg"
    // extension.
    f->addRes(0, "", 1234);
    f->addRes(1, "image/png", 10);
    EXPECT_EQ(prop(f.get(), "fileid"), "id9");
    EXPECT_EQ(prop(f.get(), "type"), "0");
    EXPECT_EQ(prop(f.get(), "size"), "1234");
    EXPECT_EQ(prop(f.get(), "thumbnail"), "id9/tn");
    EXPECT_EQ(prop(f.get(), "preview"), "<none>");
    EXPECT_EQ(prop(f.get(), "stream"), "<none>");
    EXPECT_EQ(prop(f.get(), "livestream"), "<none>");
    EXPECT_EQ(prop(f.get(), "streamtype"), "full");
    EXPECT_EQ(prop(f.get(), "origtime"), "9");
    EXPECT_EQ(prop(f.get(), "mimetype"), "image/jpeg"); /* primary without a type: by extension */
    EXPECT_EQ(prop(f.get(), "xcstamp"), "<none>");      /* no property map */
    EXPECT_EQ(prop(f.get(), "mediatype"), "<none>");
    int vt = 0;
    void *v = nullptr;
    // Index 18 has no value without a property map. Index 0, whose text is the file id as the
    // long-id case shows, has no value form.
    EXPECT_EQ(f->getPropertyValue(18, &vt, &v), BRERR_NOENT);
    EXPECT_EQ(f->getPropertyValue(0, &vt, &v), BRERR_NOENT);

    /* Properties come from the map; the stream rendition's type wins over
     * the preview's when there is no primary. */
    VoRef<MemFile> g(new MemFile("g", "clip", 0));
    ASSERT_EQ(VoMap__new(g->props.out(), "PROPMAP", 256, 256, nullptr), 0);
    g->props->setString("xcstamp", "42", 0);
    // Types 2 and 4 only, with no primary. Size reads "0", the stream id is "g/st", and the mime
    // type is taken from the stream resource.
    g->addRes(2, "image/jpeg", 1);
    g->addRes(4, "video/mp4", 1);
    EXPECT_EQ(prop(g.get(), "xcstamp"), "42");
    EXPECT_EQ(prop(g.get(), "tnstamp"), "<none>");
    EXPECT_EQ(prop(g.get(), "mimetype"), "video/mp4");
    EXPECT_EQ(prop(g.get(), "size"), "0");
    EXPECT_EQ(prop(g.get(), "stream"), "g/st");
    // Index 18 now yields the very map in props, with the map type.
    ASSERT_EQ(g->getPropertyValue(18, &vt, &v), 0);
    EXPECT_EQ(vt, (int)VOTYPE_IID_IVOMAP);
    VoRef<IVoMap> value(static_cast<IVoMap *>(v)); /* the value's reference */
    EXPECT_EQ(value.get(), static_cast<IVoMap *>(g->props.get()));

    /* A folder: no resources and no "mime": by its name's extension; with a
     * primary without a type: none. A "mime" property is taken as it is. */
    VoRef<MemFile> d(new MemFile("d", "album.png", 1));
    EXPECT_EQ(prop(d.get(), "mimetype"), "image/png");
    ASSERT_EQ(VoMap__new(d->props.out(), "PROPMAP", 256, 256, nullptr), 0);
    d->props->setString("mime", "x/folder", 0);
    EXPECT_EQ(prop(d.get(), "mimetype"), "x/folder");
    d->addRes(0, nullptr, 5);
    EXPECT_EQ(prop(d.get(), "mimetype"), "<none>");

    /* A long id answers its full length and is cut in a small buffer. */
    std::string longId(100, 'z');
    VoRef<MemFile> l(new MemFile(longId.c_str(), "x", 0));
    l->addRes(1, "image/jpeg", 1);
    char small[8];
    // Index 13 is the thumbnail id. 100 'z' characters plus "/tn" make 103, which is the full
    // length returned. The 8-byte buffer keeps 7 characters and the terminator.
    EXPECT_EQ(l->getPropertyString(13, small, sizeof small), 103);
    EXPECT_STREQ(small, "zzzzzzz");
    EXPECT_EQ(l->getPropertyString(0, small, sizeof small), 100);
    // An index past the table gives BRERR_NOENT.
    EXPECT_EQ(l->getPropertyString(99, small, sizeof small), BRERR_NOENT);
}

TEST(VoVFSBase, SafeNames)
{
    // Refused names: empty, "." and "..", anything with "/" or "\", and control bytes such as
    // newline and DEL.
    const char *bad[] = {"", ".", "..", "a/b", "../x", "a\\b", "x\n", "\x7f"};
    for (const char *b : bad)
        EXPECT_FALSE(vovfs2__isSafeName(b)) << b;
    EXPECT_FALSE(vovfs2__isSafeName(nullptr));
    // A 1025-character name is refused.
    EXPECT_FALSE(vovfs2__isSafeName(std::string(1025, 'a').c_str()));
    // Dots are fine outside the exact "." and ".." names, and non-ASCII UTF-8 bytes are accepted.
    const char *good[] = {"a", "...", "a..b", ".hidden", "caf\xc3\xa9.jpg"};
    for (const char *g : good)
        EXPECT_TRUE(vovfs2__isSafeName(g)) << g;
}

} // namespace
