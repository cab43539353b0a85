#include "media/voimg.h"

#include <gtest/gtest.h>

#include <string>

#include "media/voimagedecoderjpeg.h"
#include "tests/media/imgtestutil.h"
#include "tests/testutil.h"

using namespace imgtest;

namespace {

struct ImgRef {
    VoImg *p = nullptr;
    ~ImgRef() { vo__release(p); }
};

VoImg *filled(int w, int h, int bpp, uint8_t v)
{
    VoImg *img = nullptr;
    EXPECT_EQ(0, VoImg__new(&img, 0, w, h, bpp));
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
        ImgRef img;
        ASSERT_EQ(0, VoImg__new(&img.p, c.hint, c.w, c.h, c.bpp)) << c.bpp;
        EXPECT_EQ(c.stride, img.p->getStride()) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(c.size, img.p->bufferSize) << c.w << "x" << c.h << "@" << c.bpp;
        EXPECT_EQ(c.w, img.p->getWidth());
        EXPECT_EQ(c.h, img.p->getHeight());
        EXPECT_EQ(c.bpp, img.p->getBpp());
        EXPECT_EQ(0u, img.p->iccLength);
        EXPECT_EQ(nullptr, img.p->iccData);
    }
}

TEST(VoImg, RefusesBadAndHugeSizesBeforeAllocating)
{
    VoImg *img = nullptr;
    EXPECT_EQ(BRERR_INVAL, VoImg__new(&img, 0, 0, 10, 24));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(&img, 0, 10, -1, 24));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(&img, 0, 10, 10, 12));
    EXPECT_EQ(BRERR_INVAL, VoImg__new(&img, -4, 10, 10, 24));
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(&img, 0, 0x7fffffff, 0x7fffffff, 32));
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(&img, 0x7fffffff, 2, 2, 24));
    EXPECT_EQ(BRERR_NOSPACE, VoImg__new(&img, 0, 70000, 70000, 24));
    EXPECT_EQ(nullptr, img);
}

TEST(VoImg, AnswersOnlyTheObjectInterface)
{
    ImgRef img;
    ASSERT_EQ(0, VoImg__new(&img.p, 0, 2, 2, 24));
    void *out = nullptr;
    EXPECT_EQ(BRERR_NOENT, img.p->getifc(VOTYPE_IID_IVOSTREAM, &out));
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(0, img.p->getifc(VOTYPE_IID_IVOOBJ, &out));
    EXPECT_EQ(static_cast<IVoObj *>(img.p), out);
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
        VoImg *src = filled(c.sw, c.sh, 24, 77);
        ASSERT_NE(nullptr, src);
        ImgRef out;
        ASSERT_EQ(0, VoImg__scale(&out.p, src, c.bw, c.bh, c.flags)) << c.sw << "x" << c.sh;
        EXPECT_EQ(c.w, out.p->width) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(c.h, out.p->height) << c.sw << "x" << c.sh << " into " << c.bw << "x" << c.bh;
        EXPECT_EQ(24, out.p->bpp);
        /* A uniform picture stays uniform whatever the ratio. */
        bool uniform = true;
        for (int y = 0; y < out.p->height; y++)
            for (int x = 0; x < out.p->width * 3; x++)
                uniform &= out.p->pixels[(size_t)y * out.p->stride + x] == 77;
        EXPECT_TRUE(uniform) << c.sw << "x" << c.sh;
        src->dnref();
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
    VoImg *src = toImg(p);
    ImgRef out;
    ASSERT_EQ(0, VoImg__scale(&out.p, src, 100, 100, VOIMG_SCALE_CROP));
    Rgb r = fromImg(out.p);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            ASSERT_EQ(0, memcmp(r.at(x, y), "\x00\xff\x00", 3)) << x << "," << y;
    src->dnref();

    /* Portrait: the square is centred vertically. */
    Rgb q;
    q.w = 20;
    q.h = 60;
    q.px.assign(20 * 60 * 3, 0);
    for (int y = 20; y < 40; y++)
        for (int x = 0; x < 20; x++)
            q.at(x, y)[0] = 200;
    src = toImg(q);
    ImgRef out2;
    ASSERT_EQ(0, VoImg__scale(&out2.p, src, 10, 10, VOIMG_SCALE_CROP));
    Rgb r2 = fromImg(out2.p);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(200, r2.px[(size_t)i * 3]) << i;
    src->dnref();
}

TEST(VoImgScale, RefusesOtherBpp)
{
    VoImg *src = filled(4, 4, 16, 0);
    VoImg *out = nullptr;
    EXPECT_EQ(BRERR_INVAL, VoImg__scale(&out, src, 2, 2, 0));
    EXPECT_EQ(nullptr, out);
    src->dnref();
}

TEST(VoImgResample, AveragesTwoByTwoBlocksWithIntegerDivision)
{
    VoImg *src = filled(4, 2, 24, 0);
    /* Left block: 0, 255, 0, 255 per channel gives 127; right block: 10,
     * 20, 30, 41 gives 25. */
    uint8_t vals[2][4] = {{0, 255, 255, 0}, {10, 20, 30, 41}};
    for (int b = 0; b < 2; b++)
        for (int k = 0; k < 4; k++) {
            int x = b * 2 + (k & 1), y = k >> 1;
            memset(src->pixels + (size_t)y * src->stride + x * 3, vals[b][k], 3);
        }
    VoImg *dst = filled(2, 1, 24, 9);
    ASSERT_EQ(0, VoImg__resample(dst, src, 0, 0, 0, 0, 2, 1, 4, 2));
    EXPECT_EQ(127, dst->pixels[0]);
    EXPECT_EQ(127, dst->pixels[2]);
    EXPECT_EQ(25, dst->pixels[3]);
    EXPECT_EQ(25, dst->pixels[5]);
    src->dnref();
    dst->dnref();
}

TEST(VoImgResample, CarriesTheFourthChannelAndKeepsUniformColours)
{
    int ratios[][4] = {{7, 5, 3, 2}, {3, 2, 7, 5}, {100, 1, 13, 1}, {5, 5, 5, 5}, {9, 9, 2, 7}};
    for (auto &r : ratios) {
        VoImg *src = filled(r[0], r[1], 32, 0);
        for (int y = 0; y < r[1]; y++)
            for (int x = 0; x < r[0]; x++)
                memcpy(src->pixels + (size_t)y * src->stride + x * 4, "\x0a\x80\xfe\x33", 4);
        VoImg *dst = filled(r[2], r[3], 32, 0);
        ASSERT_EQ(0, VoImg__resample(dst, src, 0, 0, 0, 0, r[2], r[3], r[0], r[1]));
        for (int y = 0; y < r[3]; y++)
            for (int x = 0; x < r[2]; x++)
                ASSERT_EQ(0, memcmp(dst->pixels + (size_t)y * dst->stride + x * 4,
                                    "\x0a\x80\xfe\x33", 4))
                    << r[0] << "x" << r[1] << "->" << r[2] << "x" << r[3] << " at " << x << ","
                    << y;
        src->dnref();
        dst->dnref();
    }
}

TEST(VoImgResample, RefusesMismatchedOrOutOfRangeRectangles)
{
    VoImg *a = filled(4, 4, 24, 0), *b = filled(4, 4, 32, 0), *c = filled(4, 4, 8, 0);
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, b, 0, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(c, c, 0, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 1, 0, 0, 0, 4, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, 0, 3, 4, 4, 4, 2));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, 0, 0, 0, 4, 4, 4));
    EXPECT_EQ(BRERR_INVAL, VoImg__resample(a, a, 0, 0, -1, 0, 4, 4, 4, 4));
    EXPECT_EQ(0, VoImg__resample(a, a, 2, 2, 0, 0, 2, 2, 4, 4));
    a->dnref();
    b->dnref();
    c->dnref();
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
    VoImg *src = toImg(p);
    auto text = [](VoImg *img) {
        std::string s;
        for (int y = 0; y < img->height; y++) {
            for (int x = 0; x < img->width; x++)
                s += (char)img->pixels[(size_t)y * img->stride + x * 3];
            s += '/';
        }
        return s;
    };
    ImgRef r90, r180, r270;
    ASSERT_EQ(0, VoImg__rotate90(&r90.p, src));
    ASSERT_EQ(0, VoImg__rotate180(&r180.p, src));
    ASSERT_EQ(0, VoImg__rotate270(&r270.p, src));
    EXPECT_EQ("da/eb/fc/", text(r90.p)); /* the top row becomes the right column */
    EXPECT_EQ("fed/cba/", text(r180.p));
    EXPECT_EQ("cf/be/ad/", text(r270.p));

    /* Four quarter turns, two half turns and 90 + 270 give the picture back. */
    Rgb big = pattern(37, 23);
    VoImg *img = toImg(big);
    VoImg *cur = img;
    cur->upref();
    for (int i = 0; i < 4; i++) {
        VoImg *n = nullptr;
        ASSERT_EQ(0, VoImg__rotate90(&n, cur));
        cur->dnref();
        cur = n;
    }
    EXPECT_EQ(big.px, fromImg(cur).px);
    cur->dnref();
    ImgRef h1, h2, q1, q2;
    ASSERT_EQ(0, VoImg__rotate180(&h1.p, img));
    ASSERT_EQ(0, VoImg__rotate180(&h2.p, h1.p));
    EXPECT_EQ(big.px, fromImg(h2.p).px);
    ASSERT_EQ(0, VoImg__rotate90(&q1.p, img));
    ASSERT_EQ(0, VoImg__rotate270(&q2.p, q1.p));
    EXPECT_EQ(big.px, fromImg(q2.p).px);
    img->dnref();
    src->dnref();
}

TEST(VoImgRotateDeath, OtherBppEndsTheProcess)
{
    VoImg *img = filled(2, 2, 32, 0);
    VoImg *out = nullptr;
    EXPECT_DEATH(VoImg__rotate90(&out, img), "");
    img->dnref();
}

std::string encoded(int w, int h)
{
    Rgb p = pattern(w, h);
    VoImg *img = toImg(p);
    SinkStream sink;
    EXPECT_EQ(0, VoImg__encodeJPEG(img, sink.get(), 90));
    img->dnref();
    return sink.bytes();
}

TEST(VoImgDecode, EmptyAndUnknownStreams)
{
    VoImg *out = nullptr;
    BytesStream empty("");
    EXPECT_EQ(BRERR_EOF, VoImg__decode(&out, empty.get(), 100, 100, 0));
    BytesStream gif("GIF89a\x01\x00\x01\x00");
    EXPECT_EQ(BRERR_NOENT, VoImg__decode(&out, gif.get(), 100, 100, 0));
    BytesStream one("\xff");
    EXPECT_EQ(BRERR_NOENT, VoImg__decode(&out, one.get(), 0, 0, 0));
    EXPECT_EQ(nullptr, out);

    IVoImgDecoder *dec = nullptr;
    EXPECT_EQ(BRERR_NOENT, VoImg__pickDecoder(&dec, "\xff", 1));
    EXPECT_EQ(BRERR_NOENT, VoImg__pickDecoder(&dec, "\x89PN", 3));
    ASSERT_EQ(0, VoImg__pickDecoder(&dec, "\xff\xd8", 2));
    vo__release(dec);
    ASSERT_EQ(0, VoImg__pickDecoder(&dec, "\x89PNG", 4));
    vo__release(dec);
}

TEST(VoImgDecode, ScalesAfterDecodingOnlyWhenThePictureExceedsTheBox)
{
    std::string small = encoded(800, 600);
    std::string large = encoded(1200, 900);
    LogCapture log;
    {
        BytesStream s(small);
        ImgRef out;
        ASSERT_EQ(0, VoImg__decode(&out.p, s.get(), 1024, 1024, 0));
        EXPECT_EQ(800, out.p->width);
        EXPECT_EQ(600, out.p->height);
        EXPECT_FALSE(log.contains("POST-DECODE"));
    }
    {
        BytesStream s(large);
        ImgRef out;
        ASSERT_EQ(0, VoImg__decode(&out.p, s.get(), 1024, 1024, 0));
        EXPECT_EQ(1024, out.p->width);
        EXPECT_EQ(767, out.p->height);
        EXPECT_TRUE(log.contains("NEED TO POST-DECODE SCALE -- 1200x900 -> 1024x1024"));
        EXPECT_TRUE(log.contains("POST-DECODE SCALE COMPLETE -> 1024x767"));
    }
    {
        BytesStream s(large);
        ImgRef out;
        ASSERT_EQ(0, VoImg__decode(&out.p, s.get(), 1024, 1024, VOIMG_DECODE_NOSCALE));
        EXPECT_EQ(1200, out.p->width);
        EXPECT_EQ(900, out.p->height);
    }
    {
        BytesStream s(large);
        ImgRef out;
        ASSERT_EQ(0, VoImg__decodeAny(&out.p, s.get()));
        EXPECT_EQ(1200, out.p->width);
        EXPECT_EQ(900, out.p->height);
    }
    {
        BytesStream s(large);
        ImgRef out;
        ASSERT_EQ(0, VoImg__decode(&out.p, s.get(), 300, 300, VOIMG_SCALE_CROP));
        EXPECT_EQ(300, out.p->width);
        EXPECT_EQ(300, out.p->height);
    }
    BytesStream s(small);
    EXPECT_EQ(0, VoImg__decode(nullptr, s.get(), 0, 0, 0));
}

TEST(VoImgDecode, ShortReadsAreNoUnknownFormat)
{
    std::string jpeg = encoded(64, 48);
    for (unsigned chunk : {1u, 3u, 7u}) {
        TrickleStream *t = new TrickleStream(jpeg, chunk);
        ImgRef out;
        EXPECT_EQ(0, VoImg__decodeAny(&out.p, t)) << chunk;
        if (out.p) {
            EXPECT_EQ(64, out.p->width);
            EXPECT_EQ(48, out.p->height);
        }
        t->dnref();
    }
}

} // namespace
