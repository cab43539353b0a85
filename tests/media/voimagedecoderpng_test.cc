/*
 * Decodes PNG fixtures written by a Python generator into a temporary directory and checks them
 * against the manifest it writes, using the generic VoImg entry points and the PNG decoder object
 * directly. Each manifest line gives a fixture name, the expected return code and the expected
 * size. Successful decodes are compared byte for byte with the generator's .rgb files. Other tests
 * pin the decoder's log lines, row stride, handling of streams that deliver data in small pieces,
 * header probing, call order and use of the checked allocator.
 */
#include "media/voimagedecoderpng.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/brmem.h"
#include "tests/media/imgtestutil.h"
#include "tests/testutil.h"

using namespace imgtest;

namespace {

// One manifest entry: rc is 0 for a file that must decode, -99 for any negative result, -98 for a
// result that is not compared, and otherwise the exact code expected.
struct Fixture {
    std::string name;
    int rc, w, h;
};

/* The PNG files written by tests/media/mkpng.py with the standard library
 * only, with the RGB rows each must decode to. */
class Png : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<Fixture> fixtures;

    void SetUp() override
    {
        // The generator must succeed before any test runs, since every test reads its files from
        // dir.
        ASSERT_TRUE(run("/usr/bin/python3 -B " QB_SOURCE_DIR "/tests/media/mkpng.py " + dir.path()));
        std::istringstream in(readFile(dir.file("manifest")));
        Fixture f;
        // Entries are whitespace separated; reading stops at the first line that does not parse as
        // a name and three integers.
        while (in >> f.name >> f.rc >> f.w >> f.h)
            fixtures.push_back(f);
        // Requiring more than 100 entries fails early if the generator wrote only part of its set.
        ASSERT_GT(fixtures.size(), 100u);
    }

    std::string png(const std::string &name) { return readFile(dir.file(name + ".png")); }
};

TEST_F(Png, EveryColourTypeAndDepthDecodesToRgb)
{
    int checked = 0;
    for (const Fixture &f : fixtures) {
        if (f.rc != 0)
            continue;
        // Decoding goes through VoImg__decodeAny, so format detection by signature is exercised as
        // well as the PNG decoder.
        BytesStream s(png(f.name));
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get())) << f.name;
        // Every colour type and bit depth is expected to come out as 24 bpp RGB.
        EXPECT_EQ(24, out->bpp) << f.name;
        Rgb got = fromImg(out.get());
        ASSERT_EQ(f.w, got.w) << f.name;
        ASSERT_EQ(f.h, got.h) << f.name;
        std::string want = readFile(dir.file(f.name + ".rgb"));
        EXPECT_TRUE(std::string(got.px.begin(), got.px.end()) == want) << f.name;
        checked++;
    }
    // Guards against a manifest with too few success entries, which would let the loop pass
    // trivially.
    EXPECT_GT(checked, 100);
}

TEST_F(Png, FailuresOfTheFormat)
{
    for (const Fixture &f : fixtures) {
        if (f.rc == 0)
            continue;
        LogCapture log;
        BytesStream s(png(f.name));
        VoRef<VoImg> out;
        int rc = VoImg__decodeAny(out.out(), s.get());
        if (f.rc == -99) {
            EXPECT_LT(rc, 0) << f.name;
        } else if (f.rc != -98) {
            EXPECT_EQ(f.rc, rc) << f.name;
        }
        // A negative result must leave out null, and success must leave it set.
        EXPECT_EQ(rc < 0, !out) << f.name;
        // Every BRERR_UNSPECIFIED result must come with the decoder's generic failure line in the
        // log.
        if (rc == BRERR_UNSPECIFIED) {
            EXPECT_TRUE(log.contains("Failed decoding PNG!")) << f.name;
        }
    }
}

TEST_F(Png, LogsAsDocumented)
{
    {
        LogCapture log;
        BytesStream s(png("ga8"));
        VoRef<VoImg> out;
        EXPECT_EQ(BRERR_INVAL, VoImg__decodeAny(out.out(), s.get()));
        EXPECT_TRUE(log.contains("Unsupported bit depth: 16"));
    }
    {
        LogCapture log;
        BytesStream s(png("bad_iccp_crc"));
        VoRef<VoImg> out;
        EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__decodeAny(out.out(), s.get()));
        // A CRC error in iCCP fails the decode, while the same error in tEXt below is only a
        // warning and the decode succeeds.
        EXPECT_TRUE(log.contains("PNG|2|PNG WARN: iCCP: CRC error"));
    }
    {
        LogCapture log;
        BytesStream s(png("bad_text_crc"));
        VoRef<VoImg> out;
        EXPECT_EQ(0, VoImg__decodeAny(out.out(), s.get()));
        EXPECT_TRUE(log.contains("PNG WARN: tEXt: CRC error"));
    }
    {
        LogCapture log;
        BytesStream s(png("cut_in_idat"));
        VoRef<VoImg> out;
        EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__decodeAny(out.out(), s.get()));
        EXPECT_TRUE(log.contains("PNG|1|PNG ERROR: "));
    }
}

// The expected stride is the larger of the file's row bytes and three bytes per pixel, rounded up
// to a multiple of 4.
TEST_F(Png, StrideFollowsTheFileRowBytes)
{
    struct Case {
        const char *name;
        int stride;
    } cases[] = {
        {"rgba8_13x7", 52},   /* 4 x 13 bytes in the file */
        {"rgba16_13x7", 104}, /* 8 x 13 */
        {"rgb16_13x7", 80},   /* 78, aligned to 4 */
        {"rgb8_13x7", 40},    /* 39, aligned to 4 */
        {"pal1_13x7", 40},    /* 2 bytes in the file: 3 x 13 wins */
    };
    for (const Case &c : cases) {
        BytesStream s(png(c.name));
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get())) << c.name;
        EXPECT_EQ(c.stride, out->stride) << c.name;
    }
}

TEST_F(Png, ScalesAfterDecodingAndReadsShortStreams)
{
    std::string file = png("rgb8_33x3");
    BytesStream s(file);
    VoRef<VoImg> out;
    // A 33 x 3 picture fitted into an 11 x 11 box keeps its ratio: 11 wide and 3 * 11 / 33 = 1
    // high.
    ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 11, 11, 0));
    EXPECT_EQ(11, out->width);
    EXPECT_EQ(1, out->height);

    std::string want = readFile(dir.file("rgb8_33x3.rgb"));
    // Chunk sizes from one byte up to larger than the file must all decode to the same pixels as
    // the whole file at once.
    for (unsigned chunk : {1u, 5u, 4096u}) {
        VoRef<TrickleStream> t(new TrickleStream(file, chunk, chunk > 1 ? 2 : 0));
        VoRef<VoImg> o;
        EXPECT_EQ(0, VoImg__decodeAny(o.out(), t.get())) << chunk;
        // The guard keeps a failed decode from dereferencing a null image after the EXPECT has
        // already recorded the failure.
        if (o.get()) {
            Rgb got = fromImg(o.get());
            EXPECT_TRUE(std::string(got.px.begin(), got.px.end()) == want) << chunk;
        }
    }
    /* A stream that claims more than it stored is held to what was asked. */
    VoRef<TrickleStream> t(new TrickleStream(file, 3, 0, 100000));
    VoRef<VoImg> o;
    EXPECT_LT(VoImg__decodeAny(o.out(), t.get()), 0);
    EXPECT_EQ(nullptr, o.get());
}

TEST_F(Png, HeaderChecksTheSignaturePrefix)
{
    VoRef<IVoImgDecoder> dec;
    ASSERT_EQ(0, VoImageDecoderPNG__new(dec.out()));
    BytesStream s("");
    VoImgDecodeInfo_t info = {7, 9, 0, 0};
    // A mismatching prefix and an empty prefix are refused; a two-byte prefix of the signature is
    // enough to accept.
    EXPECT_EQ(BRERR_UNSUPPORTED, dec->readHeader(&info, "\x89PNx", 4, s.get()));
    EXPECT_EQ(BRERR_UNSUPPORTED, dec->readHeader(&info, "", 0, s.get()));
    EXPECT_EQ(0, dec->readHeader(&info, "\x89P", 2, s.get()));
    EXPECT_EQ(0, dec->readHeader(&info, "\x89PNG\r\n\x1a\n", 8, s.get()));
    // readHeader leaves the caller's size fields as they were.
    EXPECT_EQ(7, info.width); /* no size before decoding */
    EXPECT_EQ(9, info.height);
    void *obj = nullptr;
    EXPECT_EQ(BRERR_NOENT, dec->getifc(VOTYPE_IID_IVOSTREAM, &obj));

    /* decode before readHeader is refused. */
    ASSERT_EQ(0, VoImageDecoderPNG__new(dec.out()));
    VoRef<VoImg> out;
    // A fresh decoder must refuse decode until readHeader has succeeded on it.
    EXPECT_EQ(BRERR_BADSTATE, dec->decode(out.out(), &info, s.get()));
}

TEST_F(Png, AllocatesThroughTheCheckedAllocator)
{
    brmalloc_stats_s before, after;
    brmalloc__getStats(&before);
    {
        BytesStream s(png("rgb16_33x3_adam7"));
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get()));
    }
    brmalloc__getStats(&after);
    /* libpng's structures, buffers and the image all came and went. */
    EXPECT_GT(after.allocs - before.allocs, 5);
    EXPECT_EQ(before.blocksInUse, after.blocksInUse);

    /* An ancillary chunk that announces a gigabyte is never allocated. */
    for (const char *name : {"huge_chunk_length", "gigabyte_text"}) {
        LogCapture log;
        BytesStream s(png(name));
        VoRef<VoImg> out;
        EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__decodeAny(out.out(), s.get())) << name;
        EXPECT_TRUE(log.contains("PNG WARN: tEXt: ")) << name;
    }
    brmalloc__getStats(&after);
    // The peak must stay under 256 MiB (256 << 20 bytes) after both oversized-chunk files.
    EXPECT_LT(after.maxBytesInUse, 256LL << 20);
}

} // namespace
