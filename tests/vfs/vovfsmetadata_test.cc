/*
 * Tests the base metadata record. It covers resource ids and mime types derived from its
 * renditions, its RPC property schema in full and short forms, lazy filling through a provider,
 * and the operations it does not offer. Rec lets tests set texts and renditions directly and
 * answers only "mdstamp" as an extra property. Filler fills the record's id and name and counts
 * how often it is called.
 */
#include "vfs/vovfsmetadata.h"

#include <gtest/gtest.h>

#include <string>

#include "net/vorpc.h"
#include "tests/testutil.h"

namespace {

/* A record with settable fields. */
class Rec : public VoVFSMetadata {
public:
    explicit Rec(IVoVFSMetadataProvider *p = nullptr) : VoVFSMetadata(p) {}
    void set(const char *id, const char *name, const char *mime)
    {
        // The third text stays null here.
        storeTexts(id, name, nullptr, mime);
    }
    void res(int type, const char *mime)
    {
        VoRef<VoVFSResource> r(new VoVFSResource(mime, "r"));
        // An ASSERT in this void helper ends only the helper, not the test.
        ASSERT_EQ(0, setRendition(type, r.get()));
    }
    // Only "mdstamp" is answered, with "77", which shows up as schema index 15. The type
    // out-parameter is left untouched.
    int getProperty(const char *key, int *t, void **v) override
    {
        if (std::string(key) != "mdstamp")
            return BRERR_NOENT;
        *v = (void *)"77";
        return 0;
    }
};

/* Fills the name once, counting calls. */
struct Filler : IVoVFSMetadataProvider {
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // The call count lets the test prove that two getters trigger a single fill.
    int fill(IVoMetadataFile *f) override
    {
        calls++;
        static_cast<Rec *>(f)->set("9", "filled.txt", nullptr);
        return 0;
    }
    // BRERR_RANGE tells the test the record passed iteration on to this provider.
    int iterateChildren(IVoMetadataFile *, IVoIter **, int, const char *) override
    {
        return BRERR_RANGE;
    }
    virtual ~Filler() = default;
    int calls = 0;
};

std::string prop(const VoRef<Rec> &r, int i)
{
    char buf[256];
    // Any non-positive result, whether an error or an empty value, becomes "<absent>".
    int n = r->getPropertyString(i, buf, sizeof buf);
    return n > 0 ? std::string(buf) : std::string("<absent>");
}

} // namespace

TEST(VoVFSMetadata, ResourceIdsFollowTheResources)
{
    VoRef<Rec> r(new Rec());
    r->set("42", "a.jpg", "image/jpeg");
    char buf[64];
    // Returns the id's length: 2 for "42".
    EXPECT_EQ(r->getResourceID(VOVFS_RES_PRIMARY, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "42");
    EXPECT_EQ(r->getResourceID(VOVFS_RES_PREVIEW, buf, sizeof buf), BRERR_NOENT);
    EXPECT_EQ(r->getResourceID(VOVFS_RES_THUMBNAIL, buf, sizeof buf), BRERR_NOENT);
    EXPECT_EQ(r->getResourceID(3, buf, sizeof buf), BRERR_NOENT);
    r->res(VOVFS_RES_PREVIEW, "image/png");
    // Once a preview rendition exists, the thumbnail and preview ids both become prefixed forms of
    // the file id. The stream id stays absent.
    EXPECT_GT(r->getResourceID(VOVFS_RES_THUMBNAIL, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "XZETN-42");
    EXPECT_GT(r->getResourceID(VOVFS_RES_PREVIEW, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "XZEPV-42");
    EXPECT_EQ(r->getResourceID(VOVFS_RES_STREAM, buf, sizeof buf), BRERR_NOENT);
    EXPECT_STREQ(r->getMimeType(), "image/jpeg"); /* primary id: record's type */
    r.reset();

    VoRef<Rec> t(new Rec());
    // An id with the thumbnail prefix makes the record take its mime type from the thumbnail
    // rendition, or from the preview when there is no thumbnail.
    t->set("XZETN-42", "a.jpg", "image/jpeg");
    t->res(VOVFS_RES_PREVIEW, "image/png");
    EXPECT_STREQ(t->getMimeType(), "image/png"); /* thumbnail falls back to preview */
    t->res(VOVFS_RES_THUMBNAIL, "image/gif");
    EXPECT_STREQ(t->getMimeType(), "image/gif");
}

TEST(VoVFSMetadata, FileRecordSchema)
{
    VoRef<Rec> r(new Rec());
    r->set("7", "clip.mp4", "video/mp4");
    const VoRPCProperty *p = r->getProperties(nullptr);
    int n = 0;
    while (p[n].name)
        n++;
    // The table ends at the first entry with a null name; the full schema has 21 entries, the last
    // being "properties".
    EXPECT_EQ(n, 21);
    EXPECT_STREQ(p[20].name, "properties");
    EXPECT_EQ(prop(r, 0), "clip.mp4");
    EXPECT_EQ(prop(r, 2), "0");
    EXPECT_EQ(prop(r, 5), "-1");
    EXPECT_EQ(prop(r, 9), "<absent>");
    EXPECT_EQ(prop(r, 15), "77");
    EXPECT_EQ(prop(r, 13), "<absent>");
    // Entries 18 and 19 are built from the id "7". After a stream rendition is added, entry 18
    // gains a prefix.
    EXPECT_EQ(prop(r, 18), "7/a.xze.als.m3u8");
    EXPECT_EQ(prop(r, 19), "7/a.xze.als.flv");
    EXPECT_EQ(prop(r, 20), "<absent>");
    r->res(VOVFS_RES_STREAM, "video/mp4");
    EXPECT_EQ(prop(r, 18), "XZEST-7/a.xze.als.m3u8");
    int t = -1;
    void *v = nullptr;
    EXPECT_EQ(r->getPropertyValue(20, &t, &v), BRERR_NOENT);
    /* A short buffer learns the full length. */
    char small[4];
    // A 4-byte buffer still returns 8, the full length of "clip.mp4", so callers can retry with
    // enough room.
    EXPECT_EQ(r->getPropertyString(0, small, sizeof small), 8);
    r.reset();

    VoRef<Rec> img(new Rec());
    img->set("8", "a.png", "");
    // An empty mime type is derived from the ".png" extension.
    EXPECT_EQ(prop(img, 4), "image/png"); /* by the name's extension */
    EXPECT_EQ(prop(img, 18), "<absent>");
}

TEST(VoVFSMetadata, ShortSchemaUnderARequestContext)
{
    // The context slot must be set up before a context is made current.
    ASSERT_EQ(VoRPCContext__initSlot(), 0);
    VoRef<VoRPCContext> ctx;
    ASSERT_EQ(VoRPCContext__new(ctx.out(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    // With allprops "0" on the current context, the schema drops to 20 entries, losing
    // "properties".
    ASSERT_EQ(ctx->setProperty("file.serialize.allprops", (int)VOTYPE_CSTR, (void *)"0"), 0);
    ASSERT_EQ(VoRPCContext__setCurrent(ctx.get()), 0);
    VoRef<Rec> r(new Rec());
    const VoRPCProperty *p = r->getProperties(nullptr);
    int n = 0;
    while (p[n].name)
        n++;
    EXPECT_EQ(n, 20);
    ASSERT_EQ(VoRPCContext__setCurrent(nullptr), 0);
    // The schema is chosen on each call from the current context, so clearing the context brings
    // the full table back.
    EXPECT_EQ(r->getProperties(nullptr)[20].name, std::string("properties"));
}

TEST(VoVFSMetadata, ProviderFillsLazilyOnceAndIterates)
{
    VoRef<Filler> f(new Filler());
    VoRef<Rec> r(new Rec(f.get()));
    // The first getter triggers the fill; getFileSize then reads -1 without calling fill again.
    EXPECT_STREQ(r->getName(), "filled.txt");
    EXPECT_EQ(r->getFileSize(), -1);
    EXPECT_EQ(f->calls, 1);
    VoRef<IVoIter> it;
    EXPECT_EQ(r->iterateChildren(it.out(), 0, nullptr, nullptr), BRERR_RANGE);
    r.reset();
    f.reset();

    LogCapture log;
    VoRef<Rec> bare(new Rec());
    // Without a provider, iteration returns BRERR_NOENT and logs the line checked next.
    EXPECT_EQ(bare->iterateChildren(it.out(), 0, nullptr, nullptr), BRERR_NOENT);
    EXPECT_TRUE(log.contains("Asked to iterate something we don't support"));
    EXPECT_EQ(bare->setMimeType("x/y"), BRERR_NOTIMPL);
    VoRef<IVoRPCSerializable> s;
    // The record answers the serializable interface with type name "file", but not the map
    // interface.
    ASSERT_EQ(s.query(bare.get(), VOTYPE_IID_IVORPCSERIALIZABLE), 0);
    EXPECT_STREQ(s->getTypeName(), "file");
    s.reset();
    void *m = nullptr;
    EXPECT_EQ(bare->getifc(VOTYPE_IID_IVOMAP, &m), BRERR_NOENT);
}

TEST(VoVFSMetadataDeathTest, OperationsNotOfferedEndTheProcess)
{
    // Calling deleteMetadata on the base record ends the process; any death message is accepted.
    EXPECT_DEATH(
        {
            VoRef<Rec> r(new Rec());
            r->deleteMetadata(0);
        },
        "");
}
