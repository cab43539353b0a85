#include "vfs/vovfs_rpcstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vfs/vovfs_rpc.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

// Used both as the cache's validation token and as the credential token, unless serve() is given
// another one.
const char *kToken = "tok5stream7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f4";

struct Streams : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(standin.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 64), 0);
        ASSERT_EQ(vovfsrpcsi__create(cache.out(), pool.get(), standin.url("/svc/api").c_str(), kToken), 0);
    }
    void TearDown() override
    {
        // fs is dropped first because it was built on the cache and pool. Those follow in reverse
        // order of creation.
        fs.reset();
        if (cache)
            cache->clear();
        cache.reset();
        pool.reset();
    }
    /* A service record for (d, s) in the cache, then the file system. */
    void serve(const char *version, const char *fileurl = nullptr, const char *token = kToken)
    {
        VoRef<VoMap> rec;
        ASSERT_EQ(VoMap__new(rec.out(), nullptr, 512, 512, nullptr), 0);
        // The trailing "/svc/api/" is what the files endpoint is derived from when no "fileurl" is
        // given.
        rec->setString("apiurl", standin.url("/svc/api/").c_str(), 0);
        if (fileurl)
            rec->setString("fileurl", fileurl, 0);
        rec->setString("version", version, 0);
        ASSERT_EQ(cache->put("d", "s", rec.get()), 0);
        rec.reset();
        VoVFSCredentials cred = {VOVFS_CRED_TOKEN, token, nullptr};
        VoRef<IVoVFS> v;
        VoRef<VoMap> root;
        ASSERT_EQ(VoMap__new(root.out(), nullptr, 256, 256, nullptr), 0);
        root->setString("fileid", "0", 0);
        ASSERT_EQ(vovfsrpc__createWithURLs(v.out(), &cred, cache.get(), root.get(), "d", "s", nullptr,
                                           "http://127.0.0.1:1/nowhere/api",
                                           "http://127.0.0.1:1/nowhere/files", pool.get(), 512),
                  0);
        root.reset();
        // The cast gives the tests makeMetadata and openFileStream. fs takes over the reference v
        // held.
        fs.reset(static_cast<VoVFSRPC *>(v.release()));
    }
    /* A file record of the service made locally, held. */
    VoRef<IVoMetadataFile> file(const char *id, const char *size = "4")
    {
        VoRef<VoMap> rec;
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_EQ(VoMap__new(rec.out(), nullptr, 512, 512, nullptr), 0);
        rec->setString("fileid", id, 0);
        rec->setString("filename", "f.jpg", 0);
        rec->setString("size", size, 0);
        rec->setString("thumbnail", "t1", 0);
        rec->setString("preview", "p1", 0);
        VoRef<IVoMetadataFile> f;
        EXPECT_EQ(fs->makeMetadata(rec.get(), f.out()), 0);
        return f;
    }
    std::string readAll(IVoStream *s)
    {
        std::string out;
        char buf[4096];
        int n;
        // Stops at end of data or at the first negative return, so a read error ends the loop
        // without a message.
        while ((n = s->read(buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    std::vector<StandinRequest> transfers()
    {
        std::vector<StandinRequest> out;
        for (auto &r : standin.requests())
            if (!r.fileKey.empty())
                out.push_back(r);
        return out;
    }
    Standin standin;
    VoRef<IVoHTTPConnPool> pool;
    VoRef<IVoVFSRPCSvcInfoCache> cache;
    VoRef<VoVFSRPC> fs;
};

} // namespace

TEST_F(Streams, ThumbnailOnTheFilesEndpointDerivedFromTheAPIURLWithTheCookie)
{
    serve("3.2.0.1");
    ASSERT_EQ(standin.putFile("d/s/42/tn", "thumb"), 0);
    VoRef<IVoMetadataFile> f = file("42");
    VoRef<IVoStream> s;
    ASSERT_EQ(f->openMetadataFileStream(VOVFS_RES_THUMBNAIL, VOVFS_OPEN_READ, s.out(), nullptr,
                                        nullptr, nullptr),
              0);
    EXPECT_EQ(readAll(s.get()), "thumb");
    EXPECT_EQ(s->close(), 0);
    s.reset();
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].target, "/svc/files/d/s/42/tn");
    ASSERT_NE(t[0].header("Cookie"), nullptr);
    EXPECT_EQ(*t[0].header("Cookie"), std::string("valtoken=") + kToken + ";");
    EXPECT_EQ(*t[0].header("Host"), "127.0.0.1:" + std::to_string(standin.port()));
}

/* A record has the renditions its service record names, each alone or
 * with others, and none it does not name (an empty text names none). */
TEST_F(Streams, ARecordHasTheRenditionsItsServiceRecordNames)
{
    // Each row gives the thumbnail, preview and stream fields set on the record, then the id
    // expected for each of those three renditions. A null expected id means BRERR_NOENT.
    serve("3.2.0.1");
    struct Case {
        const char *thumbnail, *preview, *stream;
        const char *resThumbnail, *resPreview, *resStream;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"t", nullptr, nullptr, "XZETN-7", nullptr, nullptr},
        {nullptr, "p", nullptr, "XZETN-7", "XZEPV-7", nullptr}, /* a preview serves as thumbnail */
        {nullptr, nullptr, "s", nullptr, nullptr, "XZEST-7"},
        {"t", "p", "s", "XZETN-7", "XZEPV-7", "XZEST-7"},
        {"", "", "", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        VoRef<VoMap> rec;
        ASSERT_EQ(VoMap__new(rec.out(), nullptr, 512, 512, nullptr), 0);
        rec->setString("fileid", "7", 0);
        rec->setString("filename", "f.jpg", 0);
        // Only non-null fields are set, so the empty-string row differs from the all-null row in
        // having the keys present.
        const char *given[] = {c.thumbnail, c.preview, c.stream};
        const char *keys[] = {"thumbnail", "preview", "stream"};
        for (int i = 0; i < 3; i++)
            if (given[i])
                rec->setString(keys[i], given[i], 0);
        VoRef<IVoMetadataFile> f;
        ASSERT_EQ(fs->makeMetadata(rec.get(), f.out()), 0);
        const struct {
            int type;
            const char *want;
        } res[] = {{VOVFS_RES_THUMBNAIL, c.resThumbnail},
                   {VOVFS_RES_PREVIEW, c.resPreview},
                   {VOVFS_RES_STREAM, c.resStream}};
        for (auto &r : res) {
            char buf[64];
            // A positive return is the id's length; a missing rendition returns BRERR_NOENT.
            int n = f->getResourceID(r.type, buf, sizeof buf);
            // Labels each failure with the type and the given fields, using "-" for an unset one.
            std::string what = std::string("type ") + std::to_string(r.type) + " of " +
                               (c.thumbnail ? c.thumbnail : "-") + (c.preview ? c.preview : "-") +
                               (c.stream ? c.stream : "-");
            if (r.want) {
                ASSERT_GT(n, 0) << what;
                EXPECT_EQ(std::string(buf), r.want) << what;
            } else {
                EXPECT_EQ(n, BRERR_NOENT) << what;
            }
        }
    }
}

TEST_F(Streams, OldServiceRefusesSubResourcesAndTakesTheTokenInThePath)
{
    // An old version refuses sub-resource opens with BRERR_UNSUPPORTED. A primary open on it puts
    // the token in the path and sends no Cookie.
    serve("2.9.1");
    ASSERT_EQ(standin.putFile("d/s/43", "primary"), 0);
    VoRef<IVoMetadataFile> f = file("43");
    VoRef<IVoStream> s;
    LogCapture log;
    EXPECT_EQ(f->openMetadataFileStream(VOVFS_RES_PREVIEW, VOVFS_OPEN_READ, s.out(), nullptr,
                                        nullptr, nullptr),
              BRERR_UNSUPPORTED);
    EXPECT_TRUE(log.contains("Service to old for sub-resource upload"));
    EXPECT_TRUE(log.contains("Older 2.x or 1.x firmware!"));
    ASSERT_EQ(fs->openFileStream(f.get(), VOVFS_OPEN_READ, s.out()), 0);
    EXPECT_EQ(readAll(s.get()), "primary");
    s.reset();
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].target, std::string("/svc/files/") + kToken + "/d/s/43");
    EXPECT_EQ(t[0].header("Cookie"), nullptr);
    /* The token never reaches the log, even in a path. */
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // Type 3 is refused on this service as well.
    EXPECT_EQ(f->openMetadataFileStream(3, VOVFS_OPEN_READ, s.out(), nullptr, nullptr, nullptr),
              BRERR_UNSUPPORTED);
}

TEST_F(Streams, UploadHeadersAndSizeTracking)
{
    // Here the record names its own "fileurl".
    serve("3.2", standin.url("/svc/files").c_str());
    VoRef<IVoMetadataFile> f = file("44");
    VoRef<IVoStream> s;
    /* The version is read by a sub-resource open; after that the dotted
     * address no longer switches to the path token. */
    ASSERT_EQ(standin.putFile("d/s/44/tn", "x"), 0);
    // The thumbnail read is done only to make the service version known before the upload.
    // standin.clear() then drops its requests so transfers() sees the upload alone.
    ASSERT_EQ(f->openMetadataFileStream(VOVFS_RES_THUMBNAIL, VOVFS_OPEN_READ, s.out(), nullptr,
                                        nullptr, nullptr),
              0);
    s.reset();
    standin.clear();
    std::string big(1048576, 'b');
    // The option string surfaces in the request: "purpose=import" appears in a custom header and
    // fsize becomes Content-Length 1048576.
    ASSERT_EQ(f->openMetadataFileStream(VOVFS_RES_PRIMARY,
                                        VOVFS_OPEN_WRITE | VOVFS_OPEN_CREATE | VOVFS_OPEN_TRUNC,
                                        s.out(), nullptr, "purpose=import fsize=1048576", nullptr),
              0);
    size_t off = 0;
    // write() may take fewer bytes than offered, so the loop advances by what each call returns.
    while (off < big.size()) {
        int n = s->write(big.data() + off, (unsigned)(big.size() - off));
        ASSERT_GT(n, 0);
        off += (size_t)n;
    }
    EXPECT_EQ(s->close(), 0);
    s.reset();
    // After close the file's recorded size equals the bytes written.
    EXPECT_EQ(f->getFileSize(), 1048576);
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].method, "PUT");
    EXPECT_EQ(t[0].target, "/svc/files/d/s/44");
    ASSERT_NE(t[0].header("X-RIRevo-Agent"), nullptr);
    EXPECT_FALSE(t[0].header("X-RIRevo-Agent")->empty());
    ASSERT_NE(t[0].header("X-ZARediroZeze"), nullptr);
    EXPECT_EQ(*t[0].header("X-ZARediroZeze"), "512; purpose=import");
    ASSERT_NE(t[0].header("Content-Length"), nullptr);
    EXPECT_EQ(*t[0].header("Content-Length"), "1048576");
    // The token goes in the Cookie; no token header is sent.
    EXPECT_EQ(t[0].header("X-ZEVALTOKEN"), nullptr);
    ASSERT_NE(t[0].header("Cookie"), nullptr);
}

TEST_F(Streams, WritesGrowTheRecordAndCloseCommitsTheModifiedTime)
{
    serve("3.2", standin.url("/svc/files").c_str());
    ASSERT_EQ(standin.control("POST", "/_ctl/tree", R"({"dev": "d", "svc": "s", "name": "w"})"),
              200);
    std::string tree;
    standin.control("GET", "/_ctl/tree?dev=d&svc=s", "", &tree);
    VoRef<IVoMetadataFile> f = file("100");
    VoRef<IVoStream> s;
    ASSERT_EQ(fs->openFileStream(f.get(), VOVFS_OPEN_WRITE | VOVFS_OPEN_CREATE, s.out()), 0);
    // A write raises the record's size at once, here from 0 to 10.
    EXPECT_EQ(s->write("0123456789", 10), 10);
    EXPECT_EQ(f->getFileSize(), 10);
    /* A size change flushes the open PUT before it is sent. */
    standin.clear();
    // Shrinking while the PUT is open sends the pending PUT first and then an updateFile. The
    // stored data ends up as the first 6 bytes, "012345".
    EXPECT_EQ(f->setFileSize(6), 0);
    auto reqs = standin.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs.back().op, "updateFile");
    f->setModifiedTime(5555);
    // close() ends with an updateFile carrying the mtime set just before, 5555.
    EXPECT_EQ(s->close(), 0);
    s.reset();
    reqs = standin.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().op, "updateFile");
    ASSERT_NE(reqs.back().arg("mtime"), nullptr);
    EXPECT_EQ(*reqs.back().arg("mtime"), "5555");
    std::string data;
    EXPECT_EQ(standin.getFile("d/s/100", &data), 200);
    EXPECT_EQ(data, "012345");

    /* pwrite beyond the size grows it too. */
    VoRef<IVoSeekableStream> ps;
    // Reopened without CREATE or TRUNC, so the 6 stored bytes are kept.
    ASSERT_EQ(fs->openFileStream(f.get(), VOVFS_OPEN_WRITE, s.out()), 0);
    ASSERT_EQ(ps.query(s.get(), VOTYPE_IID_IVOSEEKABLESTREAM), 0);
    // Four bytes at offset 6 end at 10, so the size grows from 6 to 10.
    EXPECT_EQ(ps->pwrite("abcd", 4, 6), 4);
    EXPECT_EQ(f->getFileSize(), 10);
    ps.reset();
    s.reset(); /* the last release closes */
    EXPECT_EQ(standin.getFile("d/s/100", &data), 200);
    EXPECT_EQ(data, "012345abcd");
}

TEST_F(Streams, IdsThatWouldLeaveTheirSegmentAreRefused)
{
    serve("3.2");
    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 512, 512, nullptr), 0);
    rec->setString("fileid", "50", 0);
    // A device id of ".." would leave its path segment. The open is refused with BRERR_INVAL
    // before any transfer is sent.
    rec->setString("deviceid", "..", 0);
    VoRef<IVoMetadataFile> f;
    ASSERT_EQ(fs->makeMetadata(rec.get(), f.out()), 0);
    rec.reset();
    VoRef<IVoStream> s;
    EXPECT_EQ(fs->openFileStream(f.get(), VOVFS_OPEN_READ, s.out()), BRERR_INVAL);
    EXPECT_TRUE(transfers().empty());
}

TEST_F(Streams, AShortTokenInThePathNeverReachesALogLine)
{
    /* Of no token shape: nothing but its registration can mask it. */
    const std::string tok = "tok-9431";
    serve("3.2.0.1", nullptr, tok.c_str());
    VoRef<IVoMetadataFile> f = file("404");
    LogCapture log;
    VoRef<IVoStream> s;
    ASSERT_EQ(fs->openFileStream(f.get(), VOVFS_OPEN_READ, s.out()), 0);
    char buf[16];
    EXPECT_LT(s->read(buf, sizeof buf), 0);
    s.reset();
    auto t = transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].target, "/svc/files/" + tok + "/d/s/404");
    EXPECT_EQ(t[0].status, 404);
    EXPECT_TRUE(log.contains("Returned 404"));
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find(tok), std::string::npos) << line;
}
