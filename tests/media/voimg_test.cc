/*
 * Checks the VoImg picture type and its operations. It covers stride and buffer sizing, rejection
 * of bad sizes, interface lookup, fitting and cropping into a box, area-average resampling and
 * quarter-turn rotation. Decoder selection by signature and post-decode scaling are exercised
 * through JPEG data encoded on the fly. Resampling is compared against a plain reference
 * implementation of the same fixed-point arithmetic, so any rounding change shows up as a byte
 * mismatch.
 */
#include "media/voimg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/voimagedecoderjpeg.h"
#include "tests/media/imgtestutil.h"
#include "tests/testutil.h"

using namespace imgtest;

namespace {

// Fills the whole buffer, padding and spare rows included, so stray reads of unset bytes are
// deterministic; a failed allocation records a test failure and returns an empty reference.
VoRef<VoImg> filled(int w, int h, int bpp, uint8_t v)
{
    VoRef<VoImg> img;
    EXPECT_EQ(0, VoImg__new(img.out(), 0, w, h, bpp));
    if (img)
        memset(img->pixels, v, (size_t)img->bufferSize);
    return img;
}

TEST(VoImg, StrideAndBufferFollowTheBpp)
{
    struct Case {
        int hint, w, h, bpp, stride, size;
    } cases[] = {
        {0, 3, 2, 24, 12, 12 * (2 + 4 - 6 % 4)},   /* 9 rounded up to 4 */
        {100, 3, 2, 24, 100, 100 * (2 + 4 - 6 % 4)}, /* the hint wins */
        {0, 4, 4, 24, 12, 12 * (4 + 4 - 12 % 4)},  /* four spare rows */
        {0, 5, 3, 8, 5, 5 * 4},                    /* one spare row */
        {0, 3, 3, 16, 6, 6 * (3 + 2 - 6 % 2)},
        {0, 3, 3, 15, 6, 6 * (3 + 2 - 6 % 2)},
        {0, 3, 1, 32, 12, 12 * (1 + 4 - 4 % 4)},
        {13, 3, 1, 32, 16, 16 * 5},                /* hint rounded to the alignment */
    };
    for (const Case &c : cases) {
        VoRef<VoImg> img;
        ASSERT_EQ(0, VoImg__new(img.out(), c.hint, c.w, c.h, c.bpp)) << c.bpp;
        EXPECT_EQ(c.stride, img->getStride()) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(c.size, img->bufferSize) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(c.w, img->getWidth());
        EXPECT_EQ(c.h, img->getHeight());
        EXPECT_EQ(c.bpp, img->getBpp());
        EXPECT_EQ(0u, img->iccLength);
        EXPECT_EQ(nullptr, img->iccData);
    }
}

TEST(VoImg, RefusesBadAndHugeSizesBeforeAllocating)
{
    VoRef<VoImg> img;
    // Zero width, negative height, an unsupported 12 bpp and a negative hint are all argument
    // errors.
    EXPECT_EQ(BRERR_INVAL, VoImg__new(img.out(), 0, 0, 10, 24));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(img.out(), 0, 10, -1, 24));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(img.out(), 0, 10, 10, 12));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(img.out(), -4, 10, 10, 24));
    // Sizes whose buffer would overflow or be too large are reported as BRERR_NOSPACE rather than
    // attempted; 70000 x 70000 at 24 bpp would need about 14.7 GB.
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(img.out(), 0, 0x7fffffff, 0x7fffffff, 32));
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(img.out(), 0x7fffffff, 2, 2, 24));
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(img.out(), 0, 70000, 70000, 24));
    // No failed call may leave an image in the reference.
    EXPECT_EQ(nullptr, img.get());
}

TEST(VoImg, AnswersOnlyTheObjectInterface)
{
    VoRef<VoImg> img;
    ASSERT_EQ(0, VoImg__new(img.out(), 0, 2, 2, 24));
    void *out = nullptr;
    EXPECT_EQ(BRERR_NOENT, img->getifc(VOTYPE_IID_IVOSTREAM, &out));
    // A refused lookup leaves out unchanged.
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(0, img->getifc(VOTYPE_IID_IVOOBJ, &out));
    EXPECT_EQ(static_cast<IVoObj *>(img.get()), out);
    // If dnref returns the new count, 1 shows getifc added a reference that this call drops,
    // leaving only img's.
    EXPECT_EQ(1, static_cast<IVoObj *>(out)->dnref());
}

TEST(VoImgScale, FitsCropsAndSnapsToTheBox)
{
    struct Case {
        int sw, sh, bw, bh, flags, w, h;
    } cases[] = {
        {4000, 3000, 1024, 1024, 0, 1024, 767},
        {3000, 4000, 1024, 1024, 0, 767, 1024},
        {640, 480, 160, 160, 0, 160, 120},
        {1024, 1023, 1024, 1024, 0, 1024, 1023},
        {1000, 1, 100, 100, 0, 100, 1},
        {1, 1000, 100, 100, 0, 1, 100},
        {4000, 3000, 160, 160, VOIMG_SCALE_CROP, 160, 160},
        {300, 200, 100, 50, VOIMG_SCALE_CROP, 100, 50},
        {10, 10, 25, 25, 0, 25, 25},   /* enlarging */
        {10, 10, 0, 0, 0, 1, 1},       /* a side that computes to 0 */
        {10, 10, -5, 40, 0, 1, 1},
    };
    for (const Case &c : cases) {
        VoRef<VoImg> src = filled(c.sw, c.sh, 24, 77);
        ASSERT_NE(nullptr, src.get());
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__scale(out.out(), src.get(), c.bw, c.bh, c.flags)) << c.sw << "x" << c.sh;
        EXPECT_EQ(c.w, out->width) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(c.h, out->height) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(24, out->bpp);
        /* A uniform picture stays uniform whatever the ratio. */
        bool uniform = true;
        for (int y = 0; y < out->height; y++)
            for (int x = 0; x < out->width * 3; x++)
                uniform &= out->pixels[(size_t)y * out->stride + x] == 77;
        EXPECT_TRUE(uniform) << c.sw << "x" << c.sh;
    }
}

TEST(VoImgScale, CropTakesTheCentredSquare)
{
    /* 300 x 200: the square at x = 50 of side 200 is green, the bands left
     * and right of it red and blue. */
    Rgb p;
    p.w = 300;
    p.h = 200;
    p.px.resize(300 * 200 * 3);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 300; x++) {
            uint8_t *q = p.at(x, y);
            q[0] = x < 50 ? 255 : 0;
            q[1] = x >= 50 && x < 250 ? 255 : 0;
            q[2] = x >= 250 ? 255 : 0;
        }
    VoRef<VoImg> src = toImg(p);
    VoRef<VoImg> out;
    ASSERT_EQ(0, VoImg__scale(out.out(), src.get(), 100, 100, VOIMG_SCALE_CROP));
    Rgb r = fromImg(out.get());
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            ASSERT_EQ(0, memcmp(r.at(x, y), "\x00\xff\x00", 3)) << x << "," << y;

    /* Portrait: the square is centred vertically. */
    Rgb q;
    q.w = 20;
    q.h = 60;
    q.px.assign(20 * 60 * 3, 0);
    // Only rows 20 to 39 of the 20 x 60 picture are set; these form the centred 20 x 20 square
    // that the crop must keep.
    for (int y = 20; y < 40; y++)
        for (int x = 0; x < 20; x++)
            q.at(x, y)[0] = 200;
    src = toImg(q);
    VoRef<VoImg> out2;
    ASSERT_EQ(0, VoImg__scale(out2.out(), src.get(), 10, 10, VOIMG_SCALE_CROP));
    Rgb r2 = fromImg(out2.get());
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(200, r2.px[(size_t)i * 3]) << i;
}

TEST(VoImgScale, RefusesOtherBpp)
{
    VoRef<VoImg> src = filled(4, 4, 16, 0);
    VoRef<VoImg> out;
    // Scaling accepts only the bpp it supports; 16 bpp is refused without producing an image.
    EXPECT_EQ(BRERR_INVAL, VoImg__scale(out.out(), src.get(), 2, 2, 0));
    EXPECT_EQ(nullptr, out.get());
}

TEST(VoImgResample, AveragesTwoByTwoBlocksWithIntegerDivision)
{
    VoRef<VoImg> src = filled(4, 2, 24, 0);
    /* Left block: 0, 255, 0, 255 per channel gives 127; right block: 10,
     * 20, 30, 41 gives 25. */
    uint8_t vals[2][4] = {{0, 255, 255, 0}, {10, 20, 30, 41}};
    for (int b = 0; b < 2; b++)
        for (int k = 0; k < 4; k++) {
            // k walks a 2 x 2 block: bit 0 picks the column and bit 1 the row.
            int x = b * 2 + (k & 1), y = k >> 1;
            memset(src->pixels + (size_t)y * src->stride + x * 3, vals[b][k], 3);
        }
    // The destination starts at 9 so any byte the resample skips would show.
    VoRef<VoImg> dst = filled(2, 1, 24, 9);
    // Arguments are destination and source images, destination origin, source origin, destination
    // size and source size.
    ASSERT_EQ(0, VoImg__resample(dst.get(), src.get(), 0, 0, 0, 0, 2, 1, 4, 2));
    EXPECT_EQ(127, dst->pixels[0]);
    EXPECT_EQ(127, dst->pixels[2]);
    EXPECT_EQ(25, dst->pixels[3]);
    EXPECT_EQ(25, dst->pixels[5]);
}

TEST(VoImgResample, CarriesTheFourthChannelAndKeepsUniformColours)
{
    // Each row is source width and height, then destination width and height, covering reduction,
    // enlargement, equal size and a 100 x 1 strip.
    int ratios[][4] = {{7, 5, 3, 2}, {3, 2, 7, 5}, {100, 1, 13, 1}, {5, 5, 5, 5}, {9, 9, 2, 7}};
    for (auto &r : ratios) {
        VoRef<VoImg> src = filled(r[0], r[1], 32, 0);
        for (int y = 0; y < r[1]; y++)
            for (int x = 0; x < r[0]; x++)
                memcpy(src->pixels + (size_t)y * src->stride + x * 4, "\x0a\x80\xfe\x33", 4);
        VoRef<VoImg> dst = filled(r[2], r[3], 32, 0);
        // A uniform colour must come out unchanged, so the fourth byte is carried through like the
        // other three.
        ASSERT_EQ(0, VoImg__resample(dst.get(), src.get(), 0, 0, 0, 0, r[2], r[3], r[0], r[1]));
        for (int y = 0; y < r[3]; y++)
            for (int x = 0; x < r[2]; x++)
                ASSERT_EQ(0, memcmp(dst->pixels + (size_t)y * dst->stride + x * 4,
                                    "\x0a\x80\xfe\x33", 4))
                    << r[0] << "x" << r[1] << "->" << r[2] << "x" << r[3] << " at " << x << ","
                    << y;
    }
}

/* The area average written out as plainly as it is defined: 12-bit fixed
 * point positions, cell weights, pixel weight (wx * wy) >> 12, integer
 * division by the total. */
std::vector<uint8_t> areaAverage(const VoImg *src, int sx0, int sy0, int sw, int sh, int dw, int dh)
{
    int t = src->bpp / 8;
    std::vector<uint8_t> out((size_t)dw * dh * t);
    uint64_t stepX = ((uint64_t)sw << 12) / (uint64_t)dw, stepY = ((uint64_t)sh << 12) / (uint64_t)dh;
    auto weight = [](uint64_t cell, uint64_t a, uint64_t b) -> uint64_t {
        // weight returns the overlap of source cell [cell, cell + 1) with [a, b), both in 12-bit
        // fixed point.
        uint64_t lo = cell << 12, hi = (cell + 1) << 12;
        uint64_t from = a > lo ? a : lo, to = b < hi ? b : hi;
        return to > from ? to - from : 0;
    };
    for (int j = 0; j < dh; j++)
        for (int i = 0; i < dw; i++) {
            // Truncating stepX means the last output's far edge can fall short of sw << 12, so a
            // fraction of the last source column or row may receive no weight.
            uint64_t x0 = i * stepX, x1 = (i + 1) * stepX, y0 = j * stepY, y1 = (j + 1) * stepY;
            uint64_t sum[4] = {0, 0, 0, 0}, total = 0;
            for (uint64_t r = y0 >> 12; (r << 12) < y1; r++)
                for (uint64_t c = x0 >> 12; (c << 12) < x1; c++) {
                    // The product of two 12-bit weights is shifted back by 12, so a full cell
                    // weighs 4096.
                    uint32_t w = (uint32_t)((weight(c, x0, x1) * weight(r, y0, y1)) >> 12);
                    const uint8_t *p = src->pixels + (size_t)(sy0 + r) * src->stride + (size_t)(sx0 + c) * t;
                    for (int k = 0; k < t; k++)
                        sum[k] += (uint64_t)w * p[k];
                    total += w;
                }
            for (int k = 0; k < t; k++) {
                uint64_t v = total ? sum[k] / total : sum[k] >> 12;
                // Only the first three channels are clamped to 255.
                out[((size_t)j * dw + i) * t + k] = (uint8_t)(k < 3 && v > 255 ? 255 : v);
            }
        }
    return out;
}

TEST(VoImgResample, EqualsTheAreaAverageExactly)
{
    /* Reductions of previews and thumbnails, odd ratios, enlargements, a
     * long strip, and a source rectangle inside a larger picture. */
    struct {
        int sw, sh, dw, dh, sx, sy, bpp;
    } cases[] = {
        {1500, 1125, 1024, 767, 0, 0, 24}, {767, 767, 160, 160, 128, 0, 24}, {13, 11, 20, 17, 0, 0, 24},
        {100, 37, 33, 12, 3, 2, 32},       {1000, 3, 7, 1, 0, 0, 24},        {9, 9, 2, 7, 0, 0, 32},
        {20000, 2, 1, 1, 0, 0, 24}, /* sums past 32 bits: the plain walk */
    };
    uint32_t seed = 12345;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        // The source is one pixel larger than the rectangle plus its offset on each axis, so the
        // rectangle sits inside a border of other pixels.
        VoRef<VoImg> src = filled(c.sw + c.sx + 1, c.sh + c.sy + 1, c.bpp, 0);
        for (int i = 0; i < src->bufferSize; i++) {
            // The seed carries over between cases, so each case gets different but repeatable
            // bytes, padding included.
            seed = seed * 1103515245u + 12345u;
            src->pixels[i] = (uint8_t)(seed >> 16);
        }
        VoRef<VoImg> dst = filled(c.dw, c.dh, c.bpp, 0);
        ASSERT_EQ(0, VoImg__resample(dst.get(), src.get(), 0, 0, c.sx, c.sy, c.dw, c.dh, c.sw, c.sh));
        std::vector<uint8_t> want = areaAverage(src.get(), c.sx, c.sy, c.sw, c.sh, c.dw, c.dh);
        int t = c.bpp / 8;
        for (int y = 0; y < c.dh; y++)
            ASSERT_EQ(0, memcmp(dst->pixels + (size_t)y * dst->stride, &want[(size_t)y * c.dw * t], (size_t)c.dw * t))
                << "row " << y;
    }
}

TEST(VoImgResample, RefusesMismatchedOrOutOfRangeRectangles)
{
    VoRef<VoImg> refA = filled(4, 4, 24, 0), refB = filled(4, 4, 32, 0), refC = filled(4, 4, 8, 0);
    VoImg *a = refA.get(), *b = refB.get(), *c = refC.get();
    // Mixed bpp, 8 bpp, rectangles running past either image and a zero size are refused; only the
    // in-range call at the end succeeds.
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, b, 0, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(c, c, 0, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 1, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, 0, 3, 4, 4, 4, 2));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, 0, 0, 0, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, -1, 0, 4, 4, 4, 4));
    // The destination and source may be the same image here, the 4 x 4 source shrinking into the 2
    // x 2 corner at 2, 2.
    EXPECT_EQ(0, VoImg__resample(a, a, 2, 2, 0, 0, 2, 2, 4, 4));
}

TEST(VoImgRotate, MovesPixelsByQuarterTurns)
{
    /* 3 x 2 picture with distinct pixels a..f:
     *   a b c
     *   d e f */
    Rgb p;
    p.w = 3;
    p.h = 2;
    p.px.resize(18);
    for (int i = 0; i < 6; i++)
        memset(&p.px[(size_t)i * 3], 'a' + i, 3);
    VoRef<VoImg> src = toImg(p);
    // Reads the first byte of each pixel row by row, with '/' after each row, so a layout can be
    // compared as text.
    auto text = [](VoImg *img) {
        std::string s;
        for (int y = 0; y < img->height; y++) {
            for (int x = 0; x < img->width; x++)
                s += (char)img->pixels[(size_t)y * img->stride + x * 3];
            s += '/';
        }
        return s;
    };
    VoRef<VoImg> r90, r180, r270;
    ASSERT_EQ(0, VoImg__rotate90(r90.out(), src.get()));
    ASSERT_EQ(0, VoImg__rotate180(r180.out(), src.get()));
    ASSERT_EQ(0, VoImg__rotate270(r270.out(), src.get()));
    // rotate90 turns clockwise: the 3 x 2 input becomes 2 wide and 3 tall with the bottom row on
    // the left.
    EXPECT_EQ("da/eb/fc/", text(r90.get())); /* the top row becomes the right column */
    EXPECT_EQ("fed/cba/", text(r180.get()));
    EXPECT_EQ("cf/be/ad/", text(r270.get()));

    /* Four quarter turns, two half turns and 90 + 270 give the picture back. */
    Rgb big = pattern(37, 23);
    VoRef<VoImg> img = toImg(big);
    // cur holds its own reference so that reassigning it in the loop releases only the
    // intermediate results, never img.
    VoRef<VoImg> cur = VoRef<VoImg>::retain(img.get());
    for (int i = 0; i < 4; i++) {
        VoRef<VoImg> n;
        ASSERT_EQ(0, VoImg__rotate90(n.out(), cur.get()));
        cur = std::move(n);
    }
    EXPECT_EQ(big.px, fromImg(cur.get()).px);
    cur.reset();
    VoRef<VoImg> h1, h2, q1, q2;
    ASSERT_EQ(0, VoImg__rotate180(h1.out(), img.get()));
    ASSERT_EQ(0, VoImg__rotate180(h2.out(), h1.get()));
    EXPECT_EQ(big.px, fromImg(h2.get()).px);
    ASSERT_EQ(0, VoImg__rotate90(q1.out(), img.get()));
    ASSERT_EQ(0, VoImg__rotate270(q2.out(), q1.get()));
    EXPECT_EQ(big.px, fromImg(q2.get()).px);
}

TEST(VoImgRotateDeath, OtherBppEndsTheProcess)
{
    VoRef<VoImg> img = filled(2, 2, 32, 0);
    VoRef<VoImg> out;
    // Rotation supports only 24 bpp; any other bpp aborts rather than returning an error.
    EXPECT_DEATH(VoImg__rotate90(out.out(), img.get()), "");
}

std::string encoded(int w, int h)
{
    Rgb p = pattern(w, h);
    VoRef<VoImg> img = toImg(p);
    SinkStream sink;
    // Quality 90 JPEG of the test pattern, used as a decodable stream of known size.
    EXPECT_EQ(0, VoImg__encodeJPEG(img.get(), sink.get(), 90));
    return sink.bytes();
}

TEST(VoImgDecode, EmptyAndUnknownStreams)
{
    VoRef<VoImg> out;
    BytesStream empty("");
    // An empty stream reports end of data, while a non-empty unknown or one-byte stream reports
    // that no decoder matches.
    EXPECT_EQ(BRERR_EOF, VoImg__decode(out.out(), empty.get(), 100, 100, 0));
    EXPECT_EQ(nullptr, out.get());
    BytesStream gif("GIF89a\x01\x00\x01\x00");
    EXPECT_EQ(BRERR_NOENT, VoImg__decode(out.out(), gif.get(), 100, 100, 0));
    EXPECT_EQ(nullptr, out.get());
    BytesStream one("\xff");
    EXPECT_EQ(BRERR_NOENT, VoImg__decode(out.out(), one.get(), 0, 0, 0));
    EXPECT_EQ(nullptr, out.get());

    VoRef<IVoImgDecoder> dec;
    // Selection needs the full prefix it checks: one byte of the first pair and three bytes of the
    // second are not enough, while two and four bytes are.
    EXPECT_EQ(BRERR_NOENT, VoImg__pickDecoder(dec.out(), "\xff", 1));
    EXPECT_EQ(BRERR_NOENT, VoImg__pickDecoder(dec.out(), "\x89PN", 3));
    ASSERT_EQ(0, VoImg__pickDecoder(dec.out(), "\xff\xd8", 2));
    ASSERT_EQ(0, VoImg__pickDecoder(dec.out(), "\x89PNG", 4));
}

TEST(VoImgDecode, ScalesAfterDecodingOnlyWhenThePictureExceedsTheBox)
{
    std::string small = encoded(800, 600);
    std::string large = encoded(1200, 900);
    LogCapture log;
    {
        BytesStream s(small);
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 1024, 1024, 0));
        EXPECT_EQ(800, out->width);
        EXPECT_EQ(600, out->height);
        // A picture already inside the box is returned as decoded, without any post-decode scaling
        // logged.
        EXPECT_FALSE(log.contains("POST-DECODE"));
    }
    {
        BytesStream s(large);
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 1024, 1024, 0));
        EXPECT_EQ(1024, out->width);
        // 1200 x 900 into 1024 x 1024 comes out 1024 x 767, the same short side the scale table
        // expects for 4000 x 3000.
        EXPECT_EQ(767, out->height);
        EXPECT_TRUE(log.contains("NEED TO POST-DECODE SCALE -- 1200x900 -> 1024x1024"));
        EXPECT_TRUE(log.contains("POST-DECODE SCALE COMPLETE -> 1024x767"));
    }
    {
        BytesStream s(large);
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 1024, 1024, VOIMG_DECODE_NOSCALE));
        EXPECT_EQ(1200, out->width);
        EXPECT_EQ(900, out->height);
    }
    {
        BytesStream s(large);
        VoRef<VoImg> out;
        ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get()));
        EXPECT_EQ(1200, out->width);
        EXPECT_EQ(900, out->height);
    }
    {
        BytesStream s(large);
        VoRef<VoImg> out;
        // With the crop flag the result fills the 300 x 300 box exactly.
        ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 300, 300, VOIMG_SCALE_CROP));
        EXPECT_EQ(300, out->width);
        EXPECT_EQ(300, out->height);
    }
    BytesStream s(small);
    // Decoding with a null output pointer still reports success on a valid stream.
    EXPECT_EQ(0, VoImg__decode(nullptr, s.get(), 0, 0, 0));
}

TEST(VoImgDecode, ShortReadsAreNoUnknownFormat)
{
    std::string jpeg = encoded(64, 48);
    for (unsigned chunk : {1u, 3u, 7u}) {
        // Streams that hand out only 1, 3 or 7 bytes per read must still be recognised and decoded
        // rather than treated as unknown.
        VoRef<TrickleStream> t(new TrickleStream(jpeg, chunk));
        VoRef<VoImg> out;
        EXPECT_EQ(0, VoImg__decodeAny(out.out(), t.get())) << chunk;
        // Size checks run only on a decoded image, so a failed decode cannot dereference null.
        if (out.get()) {
            EXPECT_EQ(64, out->width);
            EXPECT_EQ(48, out->height);
        }
    }
}

} // namespace
