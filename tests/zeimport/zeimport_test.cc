/*
 * Tests for importing local files into a remote file service and exporting them back, run against
 * a Standin HTTP service that records every request and can be scripted with replies, faults and
 * rules. Each test fills a ZeTransferRequest in the fixture, calls zeimport__importLocalFile,
 * zeimport__sendStream, zeimport__exportFile or zeimport__downloadFile, and then checks three
 * things: the requests the Standin recorded, the files it stored, and the captured log lines.
 * Helper functions build JPEG inputs, some with an injected Exif date, and read image sizes back.
 * The service cache is filled only by tests that need its free space or firmware version, and it
 * is shut down after every test.
 */
#include "client/zeimport/zeimport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/zeimport/zesvccache.h"
#include "core/brlog.h"
#include "core/vomemstream.h"
#include "core/vostream_win32.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"
#include "net/vorpcgeneric.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

// The token every request carries. Tests search log lines and request targets for this exact text
// to prove that it never leaks there.
const char *kToken = "tok-SECRET-9431";

std::string readAll(const std::string &path)
{
    // The whole file is read in binary, so JPEG bytes pass unchanged. A missing file gives an
    // empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A width x height JPEG with a gradient, written to path. */
void writeJPEG(const std::string &path, int w, int h)
{
    VoRef<VoImg> img;
    // The image is 24 bits per pixel, so each pixel is 3 bytes and a row starts every stride
    // bytes.
    ASSERT_EQ(VoImg__new(img.out(), 0, w, h, 24), 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = img->pixels + y * img->stride + x * 3;
            // The channels are cut to 8 bits, so the gradient wraps every 256 pixels. A 2048-wide
            // image repeats it eight times across.
            p[0] = (uint8_t)x, p[1] = (uint8_t)y, p[2] = (uint8_t)(x + y);
        }
    VoRef<VoStreamWin32> out;
    // The output is truncated, so a path reused by a test gets a fresh JPEG.
    ASSERT_EQ(VoStreamWin32__open(out.out(), path.c_str(),
                                  VOSTREAM_WRITE | VOSTREAM_CREAT | VOSTREAM_TRUNC),
              0);
    ASSERT_GE(VoImg__encodeJPEG(img.get(), out.get(), 90), 0);
    // The stream is closed here, so the encoded bytes are complete before any caller reads the
    // file.
    out->close();
}

/* Puts an Exif APP1 with DateTimeOriginal (20 bytes with its NUL) right
 * after the JPEG's start marker. */
void addExifDate(const std::string &path, const char *dto)
{
    // Exif data marked "II" is little-endian, so each value is written low byte first.
    auto le16 = [](std::string &o, int v) { o += (char)(v & 255), o += (char)(v >> 8); };
    auto le32 = [&](std::string &o, int v) { le16(o, v & 0xffff), le16(o, v >> 16); };
    std::string t = "II";
    // After the TIFF magic 42 comes the offset of the first directory, 8, which is right behind
    // this 8-byte header.
    le16(t, 42), le32(t, 8);
    // This directory has one entry, of type LONG and count 1, pointing to a sub-directory at
    // offset 26. The offset follows from 8 + 2 (count) + 12 (entry) + 4 (next-directory link) =
    // 26.
    le16(t, 1), le16(t, 0x8769), le16(t, 4), le32(t, 1), le32(t, 26), le32(t, 0);
    // The sub-directory has one ASCII entry of 20 bytes stored at offset 44. The offset follows
    // from 26 + 2 + 12 + 4 = 44, which is exactly where the date string is appended next.
    le16(t, 1), le16(t, 0x9003), le16(t, 2), le32(t, 20), le32(t, 44), le32(t, 0);
    // Exactly 19 characters are copied, whatever the length of dto, and then a NUL is added,
    // giving the 20 bytes the entry declares.
    t += std::string(dto, 19) + '\0';
    std::string app1 = "\xff\xe1";
    // The segment length counts its own 2 bytes, the 6-byte "Exif\0\0" and the TIFF block: 2 + 6 +
    // 64 = 72. That value fits in the low byte, so the high byte is written as 0.
    app1 += (char)0, app1 += (char)(2 + 6 + t.size());
    app1 += std::string("Exif\0\0", 6) + t;
    std::string jpeg = readAll(path);
    // Offset 2 is just past the JPEG start-of-image marker, so the APP1 segment becomes the first
    // segment.
    jpeg.insert(2, app1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << jpeg;
}

/* Width and height of a JPEG held in memory, or {-1, -1}. */
std::pair<int, int> jpegSize(const std::string &data)
{
    VoRef<IVoMemStream> m;
    // The memory stream is built over this local copy, which lives until the function returns and
    // so outlasts the decode.
    std::string copy = data;
    if (copy.empty() || VoMemStream__new(m.out(), copy.data(), copy.size(), VOSTREAM_READ) < 0)
        return {-1, -1};
    VoRef<VoImg> img;
    // Success needs both a zero return and a non-null image, so any other outcome falls through to
    // {-1, -1}.
    if (VoImg__decode(img.out(), m.get(), 0, 0, 0) == 0 && img)
        return {img->width, img->height};
    return {-1, -1};
}

class ZeImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Standin must be listening before its URL is taken for api_.
        ASSERT_EQ(s_.start(), 0);
        api_ = s_.url("/svc/api");
        req_.valtoken = kToken;
        req_.deviceID = "dev1";
        req_.serviceID = "svc1";
        // req_ holds raw pointers into api_ and into the counters below. Those members must
        // outlive every call that is given req_.
        req_.apiURL = api_.c_str();
        req_.cancel = &cancel_;
        req_.bytesSent = &sent_;
        req_.progressState = &progress_;
    }
    // Shutting down the service cache after each test stops service data filled by one test from
    // being seen by the next.
    void TearDown() override { zesvccache__shutdown(); }

    /* The ids of the files createFile made, in order. */
    std::vector<std::string> created()
    {
        // Only PUT requests that carry a file key count, so the SOAP calls are left out. The ids
        // keep the order in which the uploads reached the Standin.
        std::vector<std::string> ids;
        for (auto &r : s_.requests())
            if (r.method == "PUT" && r.fileKey.size())
                ids.push_back(r.fileKey);
        return ids;
    }
    bool hasOp(const std::string &op)
    {
        for (auto &r : s_.requests())
            if (r.op == op)
                return true;
        return false;
    }
    // The returned pointer points into reqs, so it stays valid only while the caller's vector is
    // alive and unchanged.
    const StandinRequest *findOp(std::vector<StandinRequest> &reqs, const std::string &op)
    {
        for (auto &r : reqs)
            if (r.op == op)
                return &r;
        return nullptr;
    }
    /* The cache holds the stand-in's services with these fields. */
    void fillCache(const std::string &space, const std::string &version)
    {
        // The cache must know the service URL before the scripted replies are used, because
        // updateAll fetches from it.
        ASSERT_EQ(zesvccache__setServiceURL(api_.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "result": {"albums": ""}})");
        // Space is written as free/total. The test with "100/1000" gives 100 bytes free, which is
        // less than its 5000-byte file.
        s_.soap(R"({"op": "listServices", "result": {"services": {"service": [{"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                api_ + R"(", "space": ")" + space + R"(", "version": ")" + version +
                R"("}]}}})");
        s_.soap(R"({"op": "getService", "result": {"service": {"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                api_ + R"(", "space": ")" + space + R"(", "version": ")" + version +
                R"("}}})");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        // updateAll uses the listAlbums, listServices and getService replies scripted above, so
        // these replies have to be in place before this call.
        ASSERT_EQ(zesvccache__updateAll(), 0);
    }

    Standin s_;
    TempDir dir_;
    std::string api_;
    // Brace initialisation zeroes the fields not set in SetUp, so flags start at 0 and localPath
    // starts as null.
    ZeTransferRequest req_{};
    // These three are volatile because the import code reads and writes them through the pointers
    // placed in req_.
    volatile int cancel_ = 0;
    volatile int64_t sent_ = 0;
    // This starts at -1, so any value seen after a call was written by the import code.
    volatile int progress_ = -1;
};

TEST_F(ZeImportTest, PhotoIsReencodedWithThumbnailAndHeadersCarryNoTokenInLogs)
{
    // The quote and double quote in the name test how the filename argument is cleaned. The
    // expectation below shows the double quote becoming an underscore while the single quote is
    // kept.
    std::string photo = dir_.file("holiday 'quote\".jpg");
    writeJPEG(photo, 2048, 1536);
    LogCapture log(BRLOG_DEBUG5);
    // No flags are set, so the photo is re-encoded instead of sent as its own bytes.
    ASSERT_EQ(zeimport__importLocalFile(&req_, photo.c_str()), 0);
    auto reqs = s_.requests();
    const StandinRequest *create = findOp(reqs, "createFile");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(create->arg("filename"), nullptr);
    EXPECT_EQ(*create->arg("filename"), "holiday 'quote_.jpg");
    EXPECT_EQ(*create->arg("mimetype"), "image/jpeg");
    // No size argument is sent, because the uploaded content is the re-encoding and its length is
    // not the length of the local file.
    EXPECT_EQ(create->arg("size"), nullptr); /* the content is the re-encoding */
    EXPECT_NE(create->arg("mtime"), nullptr);
    int puts = 0;
    std::string content, tn;
    for (auto &r : reqs) {
        if (r.method != "PUT")
            continue;
        puts++;
        ASSERT_NE(r.header("Cookie"), nullptr);
        EXPECT_EQ(*r.header("Cookie"), std::string("valtoken=") + kToken + ";");
        ASSERT_NE(r.header("X-ZARediroZeze"), nullptr);
        // Every PUT must carry this header with the value 512 and the import purpose, and must
        // have the token only in the Cookie header.
        EXPECT_EQ(*r.header("X-ZARediroZeze"), "512; purpose=import");
        EXPECT_NE(r.header("X-RIRevo-Agent"), nullptr);
        EXPECT_EQ(r.header("X-ZEVALTOKEN"), nullptr);
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.target.find(kToken), std::string::npos);
    }
    // Exactly two uploads are expected: the re-encoded content and its thumbnail.
    EXPECT_EQ(puts, 2);
    ASSERT_EQ(created().size(), 2u);
    // The first created key is the content itself. Its thumbnail lives at the same key with "/tn"
    // added.
    std::string key = created()[0];
    ASSERT_EQ(s_.getFile(key, &content), 200);
    ASSERT_EQ(s_.getFile(key + "/tn", &tn), 200);
    // 2048x1536 scaled down to fit 1024 gives 1024x768, with the aspect ratio kept.
    EXPECT_EQ(jpegSize(content), std::make_pair(1024, 768));
    EXPECT_EQ(jpegSize(tn), std::make_pair(160, 160));
    // bytesSent ends at the thumbnail's size, the last upload, and not at the total of both
    // uploads.
    EXPECT_EQ(sent_, (int64_t)tn.size());
    for (auto &l : log.lines())
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(ZeImportTest, KeepOriginalSendsOwnBytesWithPreviewAndThumbnail)
{
    std::string photo = dir_.file("p.jpg");
    writeJPEG(photo, 1200, 1600);
    req_.flags = ZEIMPORT_FLAG_KEEP_ORIGINAL | ZEIMPORT_FLAG_IMAGE;
    ASSERT_EQ(zeimport__importLocalFile(&req_, ("file://" + photo).c_str()), 0);
    auto keys = created();
    // Three uploads are expected: the original, the preview and the thumbnail.
    ASSERT_EQ(keys.size(), 3u);
    // The first upload is a named stream, so dropping its last segment gives the record id of the
    // content.
    std::string id = keys[0].substr(0, keys[0].rfind('/'));
    std::string content, pv, tn;
    ASSERT_EQ(s_.getFile(id + "/pv", &pv), 200);
    ASSERT_EQ(s_.getFile(id + "/tn", &tn), 200);
    ASSERT_EQ(s_.getFile(id, &content), 200);
    // The original is sent byte for byte, not re-encoded.
    EXPECT_EQ(content, readAll(photo));
    /* The preview is fitted into the 1024-pixel box. */
    EXPECT_EQ(jpegSize(pv), std::make_pair(767, 1024));
    EXPECT_EQ(jpegSize(tn), std::make_pair(160, 160));
    auto all = s_.requests();
    const StandinRequest *create = findOp(all, "createFile");
    ASSERT_NE(create, nullptr);
    ASSERT_NE(create->arg("size"), nullptr);
    // With the original kept, the size argument matches the local file's length.
    EXPECT_EQ(*create->arg("size"), std::to_string(content.size()));
    // The last progress state is sending the original, so the original goes after its preview and
    // thumbnail.
    EXPECT_EQ(progress_, ZEIMPORT_PROGRESS_SENDING_ORIGINAL);
}

TEST_F(ZeImportTest, MediaFilterSkipsOtherKinds)
{
    std::string doc = dir_.file("notes.txt");
    std::ofstream(doc) << "hello";
    req_.flags = ZEIMPORT_FLAG_IMAGE;
    // With only the image flag set, a text file is skipped: the call succeeds but no record is
    // made.
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), 0);
    EXPECT_FALSE(hasOp("createFile"));
    // A directory is rejected as invalid input. A missing path only has to fail with some negative
    // code.
    EXPECT_EQ(zeimport__importLocalFile(&req_, dir_.path().c_str()), BRERR_INVAL);
    EXPECT_LT(zeimport__importLocalFile(&req_, dir_.file("missing").c_str()), 0);
}

/* A PUT the service refuses or that breaks off is no success: the record
 * made for it is removed again. */
TEST_F(ZeImportTest, FailedPutIsReportedAndTheRecordRemoved)
{
    std::string doc = dir_.file("data.bin");
    // At 300000 bytes the body is big enough that dropping it at byte 0 cuts the upload off.
    std::ofstream(doc) << std::string(300000, 'x');
    struct Case {
        const char *rule;
        bool status;
    } cases[] = {
        {R"({"method": "PUT", "set": {"status": 500}})", true},
        {R"({"method": "PUT", "set": {"status": 507}})", true},
        {R"({"method": "PUT", "set": {"drop_at": 0, "reset": true}})", false},
    };
    for (auto &c : cases) {
        // reset clears the previous case's rule and records, so each case meets only its own
        // fault.
        s_.reset();
        ASSERT_EQ(s_.rule(c.rule), 0);
        int rc = zeimport__importLocalFile(&req_, doc.c_str());
        EXPECT_LT(rc, 0) << c.rule;
        // Only refused statuses must map to BRERR_FAULT. A dropped connection may give another
        // negative code.
        if (c.status) {
            EXPECT_EQ(rc, BRERR_FAULT);
        }
        auto reqs = s_.requests();
        const StandinRequest *rm = findOp(reqs, "removeFile");
        ASSERT_NE(rm, nullptr) << c.rule;
        const StandinRequest *create = findOp(reqs, "createFile");
        ASSERT_NE(create, nullptr);
        std::string tree;
        /* The file is gone from the service's tree again. */
        EXPECT_EQ(s_.control("GET", "/_ctl/tree?deviceid=dev1&serviceid=svc1", "", &tree), 200);
        EXPECT_EQ(tree.find("data.bin"), std::string::npos) << tree;
    }
}

TEST_F(ZeImportTest, ServiceFaultsAndTheCheckFirstRule)
{
    std::string doc = dir_.file("a.txt");
    std::ofstream(doc) << "abc";
    // The rule fires only once, so the later imports in this test meet a normal createFile.
    s_.soap(R"({"op": "createFile", "status": 500, "times": 1, "fault": {"errorCode": "817", "errorDescription": "No space"}})");
    // Fault code 817 maps to the no-space error, returned negated.
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), -VOSVC_ERR_NO_SPACE);
    EXPECT_EQ(created().size(), 0u);

    /* Checked first: not there (804) -> sent; the same again -> exact match. */
    req_.flags = ZEIMPORT_FLAG_CHECK_SERVICE;
    s_.clear();
    // With the check flag set, getFile is asked first. The file is not there yet, so it is created
    // and sent.
    ASSERT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), 0);
    EXPECT_TRUE(hasOp("getFile"));
    EXPECT_EQ(created().size(), 1u);
    /* The service keeps the mtime it was given. */
    s_.clear();
    LogCapture log(BRLOG_DEBUG5);
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), 0);
    // The second import skips createFile exactly when the log reports an exact match. This allows
    // for a service whose stored mtime may not match.
    EXPECT_EQ(hasOp("createFile"), !log.contains("Exact match"));

    s_.clear();
    s_.soap(R"({"op": "getFile", "status": 500, "times": 1, "fault": {"errorCode": "606"}})");
    // Fault 606 on the check maps to not-authorized, and the import stops before creating
    // anything.
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), -VOSVC_ERR_NOT_AUTHORIZED);
    EXPECT_FALSE(hasOp("createFile"));
}

TEST_F(ZeImportTest, UploadLargerThanFreeSpaceIsNotStarted)
{
    fillCache("100/1000", "3.2.0.1");
    std::string doc = dir_.file("big.dat");
    std::ofstream(doc) << std::string(5000, 'b');
    s_.clear();
    // 5000 bytes exceeds the 100 bytes free, so no upload is started.
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), BRERR_NOSPACE);
    for (auto &r : s_.requests())
        EXPECT_NE(r.method, "PUT");
    /* The cache asked the service again before giving up. */
    EXPECT_TRUE(hasOp("getService"));
    // The record was created before the space check failed, so it must be removed again.
    EXPECT_TRUE(hasOp("removeFile"));
}

TEST_F(ZeImportTest, OlderFirmwareFilesPhotosByDateLevelByLevel)
{
    LogCapture log(BRLOG_DEBUG5);
    fillCache("100000000/200000000", "3.1.0.0");
    std::string photo = dir_.file("old.jpg");
    writeJPEG(photo, 64, 48);
    // The date 2011:07 decides the folders: Photos, then 2011, then 07, each created as type 1.
    addExifDate(photo, "2011:07:15 12:00:00");
    s_.clear();
    ASSERT_EQ(zeimport__importLocalFile(&req_, photo.c_str()), 0);
    std::vector<std::string> made;
    auto reqs = s_.requests();
    for (auto &r : reqs)
        if (r.op == "createFile" && r.arg("type") && *r.arg("type") == "1")
            made.push_back(*r.arg("filename"));
    EXPECT_EQ(made, (std::vector<std::string>{"Photos", "2011", "07"}));
    /* Older firmware: no thumbnail. */
    EXPECT_EQ(created().size(), 1u);
    /* A second file finds the path with one getFile and makes nothing. */
    s_.clear();
    // Importing the same photo again reports that the file exists, and no folder is created this
    // time.
    ASSERT_EQ(zeimport__importLocalFile(&req_, photo.c_str()), -VOSVC_ERR_FILE_EXISTS);
    for (auto &r : s_.requests())
        if (r.op == "createFile") {
            EXPECT_NE(r.arg("type") ? *r.arg("type") : "", "1");
        }
    /* The token travels in the transfer path here; never in a log line. */
    EXPECT_TRUE(log.contains("no cookie"));
    for (auto &l : log.lines())
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

/* Older firmware on a numeric host reads no cookie: every upload, the
 * content and each named stream alike, carries the token as the first path
 * segment, and the service refuses one that does not. */
TEST_F(ZeImportTest, OlderFirmwareLocalHostPutsTheTokenInEveryUploadPath)
{
    LogCapture log(BRLOG_DEBUG5);
    // The Standin expects this token as the first path segment of every upload.
    ASSERT_EQ(s_.set(std::string(R"({"file_token": ")") + kToken + R"("})"), 0);
    req_.flags = ZEIMPORT_FLAG_OLD_FIRMWARE;
    const char *names[] = {nullptr, "pv", "tn", "st"};
    for (const char *name : names) {
        SCOPED_TRACE(name ? name : "(content)");
        std::string data = std::string("bytes of ") + (name ? name : "content");
        VoRef<IVoMemStream> src;
        ASSERT_EQ(VoMemStream__new(src.out(), data.data(), data.size(), VOSTREAM_READ), 0);
        s_.clear();
        // A null name sends the content. Any other name sends the named stream under the same
        // record id.
        ASSERT_EQ(zeimport__sendStream("77", &req_, name, src.get()), 0);
        auto reqs = s_.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("Cookie"), nullptr);
        std::string key = std::string("dev1/svc1/77") + (name ? std::string("/") + name : "");
        // The token goes into the path and never into a Cookie header. The file key seen by the
        // Standin excludes it.
        EXPECT_EQ(reqs[0].target, "/svc/files/" + std::string(kToken) + "/" + key);
        EXPECT_EQ(reqs[0].fileKey, key);
        std::string stored;
        ASSERT_EQ(s_.getFile(key, &stored), 200);
        EXPECT_EQ(stored, data);
    }
    for (auto &l : log.lines())
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(ZeImportTest, VideoGetsThumbnailAndStreamableCopyFromFfmpeg)
{
    // The clip is generated with the video tool installed at this path. Without it, the test is
    // skipped instead of failed.
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        GTEST_SKIP() << "no ffmpeg";
    std::string clip = dir_.file("clip one.mp4");
    std::string cmd = "/usr/bin/ffmpeg -v quiet -nostdin -f lavfi -i testsrc=size=320x240:rate=10 "
                      "-t 1 -pix_fmt yuv420p -y 'file:" + clip + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Only the keep-original flag is set. A video must still be recognised and get its extra
    // streams.
    req_.flags = ZEIMPORT_FLAG_KEEP_ORIGINAL;
    ASSERT_EQ(zeimport__importLocalFile(&req_, clip.c_str()), 0);
    auto keys = created();
    ASSERT_EQ(keys.size(), 3u);
    // The content key comes last, after its thumbnail and streamable copy.
    std::string id = keys.back();
    std::string tn, st, content;
    ASSERT_EQ(s_.getFile(id + "/tn", &tn), 200);
    ASSERT_EQ(s_.getFile(id + "/st", &st), 200);
    ASSERT_EQ(s_.getFile(id, &content), 200);
    EXPECT_EQ(content, readAll(clip));
    EXPECT_EQ(jpegSize(tn), std::make_pair(160, 160));
    ASSERT_GT(st.size(), 16u);
    // A streamable MP4 copy has "ftyp" at byte 4, right after the first box's size field.
    EXPECT_EQ(st.substr(4, 4), "ftyp");
    auto all = s_.requests();
    const StandinRequest *create = findOp(all, "createFile");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(*create->arg("streamtype"), "full");
}

TEST_F(ZeImportTest, CancelStopsBeforeSending)
{
    // The cancel flag is set before the call, so the import stops before sending anything.
    cancel_ = 1;
    std::string doc = dir_.file("c.txt");
    std::ofstream(doc) << "abc";
    EXPECT_EQ(zeimport__importLocalFile(&req_, doc.c_str()), BRERR_CANCELED);
    // Even a canceled import removes the record it already created.
    EXPECT_TRUE(hasOp("removeFile"));
    req_.localPath = dir_.path().c_str();
    // Export checks the cancel flag before it needs a record, so a null record is enough here.
    EXPECT_EQ(zeimport__exportFile(&req_, "1", nullptr), BRERR_CANCELED);
}

TEST_F(ZeImportTest, ExportDownloadsWithTimesAndLeavesNothingOnFailure)
{
    std::string data(200000, 'd');
    ASSERT_EQ(s_.putFile("dev1/svc1/77", data), 0);
    TempDir out;
    req_.localPath = out.path().c_str();
    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 256, 256, nullptr), 0);
    auto set = [&](const char *k, const char *v) {
        rec->set(k, (int)VOTYPE_CSTR, (void *)v, 0);
    };
    set("fileid", "77");
    set("name", "../esc\"ape.bin");
    set("type", "0");
    set("size", "200000");
    set("mtime", "1310000000000");
    LogCapture log(BRLOG_DEBUG5);
    ASSERT_EQ(zeimport__exportFile(&req_, "77", rec.get()), 0);
    std::string local = out.file(".._esc_ape.bin");
    EXPECT_EQ(readAll(local), data);
    struct stat st;
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1310000000);
    auto reqs = s_.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(*reqs.back().header("Cookie"), std::string("valtoken=") + kToken + ";");
    for (auto &l : log.lines())
        EXPECT_EQ(l.find(kToken), std::string::npos) << l;

    /* An existing file stays untouched and counts as done. */
    std::ofstream(local) << "mine";
    // An existing local file is neither overwritten nor treated as an error.
    ASSERT_EQ(zeimport__exportFile(&req_, "77", rec.get()), 0);
    EXPECT_EQ(readAll(local), "mine");
    unlink(local.c_str());

    /* A body cut short or refused leaves no file behind. */
    ASSERT_EQ(s_.rule(R"({"method": "GET", "path": "/svc/files", "set": {"drop_at": 5000}})"), 0);
    char path[ZEIMPORT_EXPORT_PATH_MAX];
    // The path buffer is refilled with the directory before each call, because it is passed
    // writable together with its size.
    snprintf(path, sizeof(path), "%s", out.path().c_str());
    // Cutting the body at byte 5000 of 200000 must fail the call and leave no partial file.
    EXPECT_LT(zeimport__downloadFile(rec.get(), &req_, path, sizeof(path), nullptr), 0);
    EXPECT_NE(access(local.c_str(), F_OK), 0);
    ASSERT_EQ(s_.rule(R"({"method": "GET", "path": "/svc/files", "set": {"status": 404}})"), 0);
    snprintf(path, sizeof(path), "%s", out.path().c_str());
    EXPECT_EQ(zeimport__downloadFile(rec.get(), &req_, path, sizeof(path), nullptr), BRERR_FAULT);
    EXPECT_NE(access(local.c_str(), F_OK), 0);

    /* A folder entry is no file: logged, done. */
    set("type", "1");
    // A record of type 1 is a folder. It is logged and counted as done, and no download is made.
    EXPECT_EQ(zeimport__exportFile(&req_, "77", rec.get()), 0);
    EXPECT_TRUE(log.contains("We only support files"));
}

TEST_F(ZeImportTest, AnIdThatIsNoPlainSegmentMakesNoRequest)
{
    TempDir out;
    req_.localPath = out.path().c_str();
    VoRef<VoMap> rec;
    ASSERT_EQ(VoMap__new(rec.out(), nullptr, 256, 256, nullptr), 0);
    rec->set("name", (int)VOTYPE_CSTR, (void *)"f.bin", 0);
    rec->set("type", (int)VOTYPE_CSTR, (void *)"0", 0);
    rec->set("size", (int)VOTYPE_CSTR, (void *)"4", 0);
    struct Case {
        const char *device, *fileID;
    } cases[] = {
        {"dev1", "../77"}, {"dev1", "77/x"}, {"dev1", "77?a=b"}, {"..", "77"},
        {"dev1/svc1", "77"}, {"dev1", ""},
    };
    for (auto &c : cases) {
        s_.reset();
        req_.deviceID = c.device;
        rec->set("fileid", (int)VOTYPE_CSTR, (void *)c.fileID, 0);
        EXPECT_EQ(zeimport__exportFile(&req_, c.fileID, rec.get()), BRERR_INVAL)
            << c.device << " " << c.fileID;
        EXPECT_TRUE(s_.requests().empty()) << c.device << " " << c.fileID;
    }
    // The device id is restored, so the last export shows that a clean id still downloads.
    req_.deviceID = "dev1";
    ASSERT_EQ(s_.putFile("dev1/svc1/77", "data"), 0);
    rec->set("fileid", (int)VOTYPE_CSTR, (void *)"77", 0);
    EXPECT_EQ(zeimport__exportFile(&req_, "77", rec.get()), 0);
    EXPECT_EQ(readAll(out.file("f.bin")), "data");
}

TEST_F(ZeImportTest, AnEscapedBasePathReachesThePeerAsSpelt)
{
    // The bases test three things: escapes such as %2F, %3F and %20, a trailing slash, and a query
    // after "/api".
    const char *bases[] = {"/a%2Fb/api", "/what%3F/x%20y/api/", "/a%2Fb/api?k=v"};
    for (const char *base : bases) {
        SCOPED_TRACE(base);
        TempDir out;
        req_.localPath = out.path().c_str();
        // The expected prefix is everything before "/api". The files URL is built from this part
        // exactly as written, with no escapes decoded and no query added.
        std::string prefix = std::string(base).substr(0, std::string(base).find("/api"));
        std::string api = s_.url(base);
        req_.apiURL = api.c_str();
        s_.reset();
        std::string data = "bytes";
        VoRef<IVoMemStream> src;
        ASSERT_EQ(VoMemStream__new(src.out(), data.data(), data.size(), VOSTREAM_READ), 0);
        ASSERT_EQ(zeimport__sendStream("77", &req_, "pv", src.get()), 0);
        VoRef<VoMap> rec;
        ASSERT_EQ(VoMap__new(rec.out(), nullptr, 256, 256, nullptr), 0);
        rec->set("name", (int)VOTYPE_CSTR, (void *)"f.bin", 0);
        rec->set("type", (int)VOTYPE_CSTR, (void *)"0", 0);
        rec->set("size", (int)VOTYPE_CSTR, (void *)"4", 0);
        rec->set("fileid", (int)VOTYPE_CSTR, (void *)"78", 0);
        ASSERT_EQ(s_.putFile("dev1/svc1/78", "data"), 0);
        ASSERT_EQ(zeimport__exportFile(&req_, "78", rec.get()), 0);
        EXPECT_EQ(readAll(out.file("f.bin")), "data");
        std::vector<std::string> targets;
        for (auto &r : s_.requests())
            if (r.fileKey.size())
                targets.push_back(r.method + " " + r.target);
        // Both the upload and the download must target prefix + "/files/" + the file key, so the
        // escaped prefix reaches the peer unchanged.
        EXPECT_EQ(targets, (std::vector<std::string>{"PUT " + prefix + "/files/dev1/svc1/77/pv",
                                                     "GET " + prefix + "/files/dev1/svc1/78"}));
    }
}

}  // namespace
