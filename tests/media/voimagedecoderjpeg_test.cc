/*
 * Checks the JPEG decoder and encoder against libjpeg-turbo's command-line tools. The Jpeg fixture
 * writes PPM and JPEG files into a temporary directory and runs cjpeg, djpeg and jpegtran on them,
 * and pixels decoded here must equal djpeg's. Small helpers build Exif APP1 segments byte by byte
 * in either byte order, insert them after SOI, and rewrite a frame's size with the scan data cut
 * off. The tests cover every scale, the scale chosen for a box, the Exif orientation and its
 * reader's edge cases, long markers over short reads, ICC blocks, encoding and its failures, and
 * truncated and hostile files.
 */
#include "media/voimagedecoderjpeg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/media/imgtestutil.h"
#include "tests/testutil.h"

using namespace imgtest;

namespace {

/* JPEG files made and read by libjpeg-turbo's own tools. */
class Jpeg : public ::testing::Test {
protected:
    TempDir dir;
    // Numbers the files, so that every tool run in one test writes and reads its own pair.
    int seq = 0;

    std::string cjpeg(const Rgb &p, const std::string &args = "-quality 90")
    {
        std::string in = dir.file("in" + std::to_string(seq) + ".ppm");
        std::string out = dir.file("out" + std::to_string(seq++) + ".jpg");
        writeFile(in, toPPM(p));
        EXPECT_TRUE(run("cjpeg " + args + " -outfile " + out + " " + in));
        return readFile(out);
    }

    /* djpeg with the decoder's settings: float DCT, no fancy upsampling. */
    Rgb djpeg(const std::string &jpeg, int denom = 1)
    {
        std::string in = dir.file("d" + std::to_string(seq) + ".jpg");
        std::string out = dir.file("d" + std::to_string(seq++) + ".ppm");
        writeFile(in, jpeg);
        // -scale 1/denom gives djpeg the same power-of-two reduction the decoder picks, so the two
        // results can be compared pixel for pixel.
        EXPECT_TRUE(run("djpeg -dct float -nosmooth -rgb -ppm -scale 1/" + std::to_string(denom) +
                        " -outfile " + out + " " + in));
        Rgb r;
        EXPECT_TRUE(fromPPM(readFile(out), &r));
        return r;
    }
};

std::string be16(unsigned v)
{
    return std::string{(char)(v >> 8), (char)(v & 0xff)};
}

std::string u16(bool big, unsigned v)
{
    return big ? be16(v) : std::string{(char)(v & 0xff), (char)(v >> 8)};
}

// Built from two 16-bit halves put in the file's order: 0x00010002 is 00 01 00 02 big-endian and
// 02 00 01 00 little-endian.
std::string u32(bool big, uint32_t v)
{
    return big ? be16(v >> 16) + be16(v & 0xffff) : u16(false, v & 0xffff) + u16(false, v >> 16);
}

/* One IFD entry of type SHORT, count 1. */
std::string entry(bool big, unsigned tag, unsigned value)
{
    // Tag, type 3 and count 1, then the value in the first two bytes of the four-byte value field,
    // zero padded: 12 bytes in all.
    return u16(big, tag) + u16(big, 3) + u32(big, 1) + u16(big, value) + std::string(2, '\0');
}

// Lays out the segment payload: "Exif" and two zero bytes, the byte-order mark, 42, the IFD0
// offset, the entry count, the entries and a tail that defaults to a zero next-IFD offset. One
// entry gives 6 + 2 + 2 + 4 + 2 + 12 + 4 = 32 bytes. The offset is written exactly as given, so a
// wrong one can be tested.
std::string exif(bool big, const std::vector<std::string> &entries, uint32_t ifd0 = 8,
                 const std::string &tail = std::string(4, '\0'))
{
    std::string s("Exif\0\0", 6);
    s += big ? "MM" : "II";
    s += u16(big, 42) + u32(big, ifd0) + u16(big, (unsigned)entries.size());
    for (const std::string &e : entries)
        s += e;
    return s + tail;
}

// The APPn marker is 0xE0 + n, and its length counts its own two bytes: a 32-byte payload gets 34.
std::string app(int n, const std::string &payload)
{
    return std::string{(char)0xff, (char)(0xe0 + n)} + be16((unsigned)payload.size() + 2) + payload;
}

std::string afterSOI(const std::string &jpeg, const std::string &segment)
{
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

/* Position of a marker (0xFF code) in the file, or npos. */
size_t findMarker(const std::string &jpeg, unsigned code)
{
    // Starts at 2 to pass over SOI, and returns the first match.
    for (size_t i = 2; i + 1 < jpeg.size(); i++)
        if ((uint8_t)jpeg[i] == 0xff && (uint8_t)jpeg[i + 1] == code)
            return i;
    return std::string::npos;
}

/* The file with its frame size changed and everything after the scan
 * header dropped: the header of a picture of any size, with no pixels. */
std::string headerOnly(const std::string &jpeg, unsigned w, unsigned h, unsigned sof = 0xc0)
{
    std::string s = jpeg;
    size_t f = findMarker(s, sof);
    EXPECT_NE(std::string::npos, f);
    // In a frame segment the marker and length take 4 bytes and the precision 1, so the height
    // sits at f + 5 and the width at f + 7, both big-endian.
    s.replace(f + 5, 2, be16(h));
    s.replace(f + 7, 2, be16(w));
    size_t sos = findMarker(s, 0xda);
    EXPECT_NE(std::string::npos, sos);
    unsigned len = ((uint8_t)s[sos + 2] << 8) | (uint8_t)s[sos + 3];
    // The SOS length counts itself, so sos + 2 + len ends right after the scan header.
    return s.substr(0, sos + 2 + len);
}

/* readHeader over the bytes, as VoImg__decode calls it. */
int header(const std::string &jpeg, VoImgDecodeInfo_t *info, int *orientation, int flags = 0)
{
    VoRef<IVoImgDecoder> dec;
    EXPECT_EQ(0, VoImageDecoderJPEG__new(dec.out()));
    BytesStream s(jpeg);
    char prefix[VOIMG_PREFIX_SIZE];
    int n = s.get()->read(prefix, sizeof(prefix));
    memset(info, 0, sizeof(*info));
    info->flags = flags;
    int rc = dec->readHeader(info, prefix, (unsigned)(n > 0 ? n : 0), s.get());
    *orientation = static_cast<VoImageDecoderJPEG *>(dec.get())->orientation();
    return rc;
}

// Turns a picture by quarter turns: 1 is clockwise, 2 half a turn, 3 counterclockwise. With
// quarter 1, the top-left pixel of a w x h picture lands at (h - 1, 0), the top-right of the
// result.
Rgb rotated(const Rgb &p, int quarter)
{
    Rgb r;
    bool swap = quarter % 2 == 1;
    r.w = swap ? p.h : p.w;
    r.h = swap ? p.w : p.h;
    r.px.resize(p.px.size());
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            int nx, ny;
            if (quarter == 1) { /* clockwise */
                nx = r.w - 1 - y;
                ny = x;
            } else if (quarter == 2) {
                nx = r.w - 1 - x;
                ny = r.h - 1 - y;
            } else {
                nx = y;
                ny = r.h - 1 - x;
            }
            memcpy(r.at(nx, ny), p.at(x, y), 3);
        }
    return r;
}

TEST_F(Jpeg, DecodesLikeDjpegAtEveryScale)
{
    Rgb p = pattern(67, 45);
    struct Kind {
        const char *args;
    } kinds[] = {{"-quality 90"}, {"-quality 75 -sample 1x1"}, {"-quality 85 -progressive"},
                 {"-quality 90 -grayscale"}, {"-quality 70 -restart 1"}};
    for (const Kind &k : kinds) {
        std::string jpeg = cjpeg(p, k.args);
        for (int d : {1, 2, 4, 8}) {
            BytesStream s(jpeg);
            VoRef<VoImg> out;
            // At 1/1 the box is the picture itself; otherwise it is 67 / d by 45 / d, for example
            // 16 x 11 for d = 4, and the decoded size must equal djpeg's at 1/d.
            int box_w = d == 1 ? 67 : 67 / d, box_h = d == 1 ? 45 : 45 / d;
            ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), box_w, box_h,
                                       VOIMG_DECODE_FIT | VOIMG_DECODE_NOSCALE))
                << k.args << " 1/" << d;
            Rgb want = djpeg(jpeg, d);
            Rgb got = fromImg(out.get());
            EXPECT_EQ(want.w, got.w) << k.args << " 1/" << d;
            EXPECT_EQ(want.h, got.h) << k.args << " 1/" << d;
            EXPECT_TRUE(want.px == got.px) << k.args << " 1/" << d;
            // Grayscale input still comes out at 24 bits per pixel.
            EXPECT_EQ(24, out->bpp);
        }
    }
}

TEST_F(Jpeg, PicksThePowerOfTwoScaleForTheBox)
{
    std::string base = cjpeg(pattern(16, 16));
    struct Case {
        unsigned w, h;
        int bw, bh, flags;
        int rc;
        const char *alloc; /* the image the decoder made */
    } cases[] = {
        {4000, 3000, 1024, 1024, 0, BRERR_EOF, "Image 2000 x 1500 (24)"},
        {4000, 3000, 1024, 1024, VOIMG_DECODE_FIT, BRERR_EOF, "Image 1000 x 750 (24)"},
        {2048, 1536, 1024, 1024, 0, BRERR_EOF, "Image 2048 x 1536 (24)"},
        {2048, 1536, 1024, 1024, VOIMG_DECODE_FIT, BRERR_EOF, "Image 1024 x 768 (24)"},
        {4000, 3000, 160, 160, 0, BRERR_EOF, "Image 500 x 375 (24)"},
        {4000, 3000, 160, 160, VOIMG_DECODE_FIT, BRERR_EOF, "Image 500 x 375 (24)"},
        {2049, 1537, 1024, 1024, VOIMG_DECODE_FIT, BRERR_EOF, "Image 1025 x 769 (24)"},
        {12000, 9000, 11000, 9000, 0, BRERR_EOF, "Image 6000 x 4500 (24)"},
        {12000, 9000, 0, 0, 0, BRERR_NOSPACE, "Image too large to decode: 12000 x 9000 (scaled 12000 x 9000)"},
        {12000, 9000, 12000, 9000, 0, BRERR_NOSPACE, "Image too large to decode: 12000 x 9000"},
        {65500, 65500, 0, 0, 0, BRERR_NOSPACE, "Image too large to decode: 65500 x 65500"},
    };
    // headerOnly gives a frame header with no pixels, so each decode stops with BRERR_EOF after
    // allocating, and the log's image line shows the size chosen for the box and flags; for
    // example, 4000 x 3000 at 1/8 is 500 x 375. Sizes the decoder will not allocate end with
    // BRERR_NOSPACE.
    for (const Case &c : cases) {
        LogCapture log;
        BytesStream s(headerOnly(base, c.w, c.h));
        VoRef<VoImg> out;
        EXPECT_EQ(c.rc, VoImg__decode(out.out(), s.get(), c.bw, c.bh, c.flags)) << c.alloc;
        // No image is handed out on either kind of failure.
        EXPECT_EQ(nullptr, out.get());
        EXPECT_TRUE(log.contains(c.alloc)) << c.alloc;
        EXPECT_TRUE(log.contains("FAILED DECODING: " + std::to_string(c.rc))) << c.alloc;
    }
}

TEST_F(Jpeg, AppliesTheExifOrientation)
{
    /* 4:4:4 and sides a multiple of the 8-pixel block, so that jpegtran
     * turns and mirrors the picture losslessly: djpeg of its output is
     * the picture as shown, pixel for pixel. */
    Rgb p = pattern(48, 32);
    std::string jpeg = cjpeg(p, "-quality 92 -sample 1x1");
    std::string plainFile = dir.file("plain.jpg");
    writeFile(plainFile, jpeg);
    // Indexed by orientation value; 0 is unused, and 1 needs no jpegtran run.
    const char *transforms[] = {"", "", "-flip horizontal", "-rotate 180", "-flip vertical",
                                "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
    for (bool big : {false, true}) {
        for (int o = 1; o <= 8; o++) {
            SCOPED_TRACE(std::string("orientation ") + std::to_string(o) + (big ? " MM" : " II"));
            // A file whose only Exif entry is the orientation, in the byte order under test.
            std::string file = afterSOI(jpeg, app(1, exif(big, {entry(big, 0x0112, (unsigned)o)})));
            VoImgDecodeInfo_t info;
            int orientation = -1;
            ASSERT_EQ(0, header(file, &info, &orientation));
            EXPECT_EQ(o, orientation);

            Rgb want;
            if (o == 1) {
                want = djpeg(jpeg);
            } else {
                std::string turned = dir.file("t" + std::to_string(o) + ".jpg");
                // -perfect makes jpegtran fail rather than trim edge blocks, so the ASSERT catches
                // a turn that would not be exact.
                ASSERT_TRUE(run(std::string("jpegtran -perfect -copy none ") + transforms[o] + " -outfile " +
                                turned + " " + plainFile));
                want = djpeg(readFile(turned));
            }

            LogCapture log;
            BytesStream s(file);
            VoRef<VoImg> out;
            ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get()));
            Rgb got = fromImg(out.get());
            /* The header read reports the size the decode returns. */
            EXPECT_EQ(info.width, got.w);
            EXPECT_EQ(info.height, got.h);
            EXPECT_EQ(want.w, got.w);
            EXPECT_EQ(want.h, got.h);
            EXPECT_TRUE(want.px == got.px);
            EXPECT_FALSE(log.contains("UNHANDLED ORIENTATION"));
        }
    }
    /* Values outside 1-8 leave the picture as stored, and say so. */
    std::string odd = afterSOI(jpeg, app(1, exif(false, {entry(false, 0x0112, 9)})));
    LogCapture log;
    BytesStream s9(odd);
    VoRef<VoImg> out9;
    ASSERT_EQ(0, VoImg__decodeAny(out9.out(), s9.get()));
    EXPECT_TRUE(djpeg(jpeg).px == fromImg(out9.get()).px);
    EXPECT_TRUE(log.contains("UNHANDLED ORIENTATION: 9"));

    jpeg = cjpeg(pattern(40, 24), "-quality 92");
    /* Orientation 6 and a box: the scale is chosen for the stored frame, the
     * result is turned. 40 x 24 stored, shown 24 x 40, box 12 x 20. */
    std::string six = afterSOI(jpeg, app(1, exif(false, {entry(false, 0x0112, 6)})));
    BytesStream s(six);
    VoRef<VoImg> out;
    ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), 12, 20, VOIMG_DECODE_FIT));
    EXPECT_EQ(12, out->width);
    EXPECT_EQ(20, out->height);
    // 40 x 24 at half scale is 20 x 12, and turned clockwise it is the 12 x 20 the box asks for.
    EXPECT_TRUE(rotated(djpeg(jpeg, 2), 1).px == fromImg(out.get()).px);
}

TEST_F(Jpeg, ExifReaderCases)
{
    std::string jpeg = cjpeg(pattern(16, 8));
    const bool LE = false, BE = true;
    // Entries spelled out as raw bytes, one per byte order; both are expected to give 6.
    std::string le6 = std::string("\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00", 12);
    std::string be6 = std::string("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12);
    std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                      "<x:xmpmeta>tiff:Orientation=6</x:xmpmeta>";
    // want is the orientation read, 0 for none. The table fixes the reader's edge cases: an entry
    // ending exactly at the segment end is not read, but one byte more is. A value of 0x1ff comes
    // back as 0xff, a later APP1 replaces an earlier one, and a 30000-byte segment is still read.
    struct Case {
        const char *name;
        std::string segments;
        int want;
    } cases[] = {
        {"no APP1", "", 0},
        {"XMP packet", app(1, xmp), 0},
        {"little-endian bytes", app(1, exif(LE, {le6})), 6},
        {"big-endian bytes", app(1, exif(BE, {be6})), 6},
        {"after other entries", app(1, exif(BE, {entry(BE, 0x010f, 9), entry(BE, 0x0110, 2), entry(BE, 0x0112, 8)})), 8},
        {"sub-IFD pointer first", app(1, exif(LE, {entry(LE, 0x8769, 100), entry(LE, 0x0112, 6)})), 0},
        {"IFD0 offset ignored", app(1, exif(LE, {entry(LE, 0x0112, 3)}, 0x40)), 3},
        {"19 bytes after the length", app(1, std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03", 19)), 0},
        {"last entry ends at the marker end", app(1, exif(LE, {entry(LE, 0x0112, 6)}, 8, "")), 0},
        {"one byte more", app(1, exif(LE, {entry(LE, 0x0112, 6)}, 8, "x")), 6},
        {"bad byte order", app(1, "Exif" + std::string(2, '\0') + "XX" + exif(LE, {le6}).substr(8)), 0},
        {"not Exif", app(1, "Exif\x01\x00II*\0" + std::string(40, '\0')), 0},
        {"value above 8", app(1, exif(LE, {entry(LE, 0x0112, 0x1ff)})), 0xff},
        {"second APP1 wins", app(1, exif(LE, {le6})) + app(1, exif(BE, {entry(BE, 0x0112, 3)})), 3},
        {"after a JFIF APP0", app(0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) + app(1, exif(BE, {be6})), 6},
        {"length field 2", std::string("\xff\xe1\x00\x02", 4), 0},
        /* A marker longer than the read buffer: the rest is skipped across
         * buffer fills. */
        {"long marker", app(1, exif(LE, {le6}, 8, std::string(30000, 'z'))), 6},
    };
    for (const Case &c : cases) {
        std::string file = afterSOI(jpeg, c.segments);
        VoImgDecodeInfo_t info;
        int orientation = -1;
        ASSERT_EQ(0, header(file, &info, &orientation)) << c.name;
        EXPECT_EQ(c.want, orientation) << c.name;
        /* The marker is consumed exactly: the picture still decodes. */
        if (c.want == 0) {
            BytesStream s(file);
            VoRef<VoImg> out;
            ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get())) << c.name;
            EXPECT_TRUE(djpeg(jpeg).px == fromImg(out.get()).px) << c.name;
        }
    }

    /* A stream that ends inside the marker: the header read fails. */
    std::string cut = afterSOI(jpeg, app(1, exif(LE, {le6}, 8, std::string(100, 'z'))));
    // The one-entry payload with a 100-byte tail is 128 bytes, 132 with its marker and length.
    // With SOI the segment runs to byte 134, so every cut here ends inside it.
    for (size_t len : {(size_t)3, (size_t)5, (size_t)20, (size_t)40, (size_t)120}) {
        VoImgDecodeInfo_t info;
        int orientation = -1;
        LogCapture log;
        EXPECT_EQ(BRERR_UNSPECIFIED, header(cut.substr(0, len), &info, &orientation)) << len;
        EXPECT_TRUE(log.contains("Error while reading header!")) << len;
    }
}

TEST_F(Jpeg, LongMarkersAcrossShortReads)
{
    std::string jpeg = cjpeg(pattern(33, 17));
    // A 20000-byte APP1 and a 9000-byte APP13 sit ahead of the frame, and orientation 3 turns the
    // picture half round, hence rotated(..., 2).
    std::string file = afterSOI(jpeg, app(1, exif(false, {entry(false, 0x0112, 3)}, 8,
                                                  std::string(20000, 'q'))) +
                                          app(13, std::string(9000, 'r')));
    Rgb want = rotated(djpeg(jpeg), 2);
    // Chunks run from one byte to more than the whole file, so the markers are skipped across many
    // buffer fills or none.
    for (unsigned chunk : {1u, 100u, 5000u, 100000u}) {
        VoRef<TrickleStream> t(new TrickleStream(file, chunk, chunk >= 100 ? 3 : 0));
        VoRef<VoImg> out;
        EXPECT_EQ(0, VoImg__decodeAny(out.out(), t.get())) << chunk;
        if (out.get()) {
            EXPECT_TRUE(want.px == fromImg(out.get()).px) << chunk;
        }
    }
}

TEST_F(Jpeg, KeepsTheIccBlockOnlyWhenAsked)
{
    Rgb p = pattern(20, 12);
    std::string profile;
    for (int i = 0; i < 3000; i++)
        profile += (char)(i * 7);
    std::string icc = dir.file("p.icc");
    writeFile(icc, profile);
    std::string jpeg = cjpeg(p, "-quality 90 -icc " + icc);
    // The decoder keeps the whole APP2 payload: the "ICC_PROFILE" name with its zero, sequence
    // number 1 of 1, then the profile, 3014 bytes in all.
    std::string block = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;

    LogCapture log;
    BytesStream s1(jpeg);
    VoRef<VoImg> with;
    ASSERT_EQ(0, VoImg__decode(with.out(), s1.get(), 0, 0, VOIMG_DECODE_ICC));
    ASSERT_EQ(block.size(), with->iccLength);
    EXPECT_EQ(0, memcmp(block.data(), with->iccData, block.size()));
    EXPECT_TRUE(log.contains("Image has ICC data of length " + std::to_string(block.size())));

    BytesStream s2(jpeg);
    VoRef<VoImg> without;
    ASSERT_EQ(0, VoImg__decodeAny(without.out(), s2.get()));
    EXPECT_EQ(0u, without->iccLength);
    EXPECT_EQ(nullptr, without->iccData);

    /* The encoder writes the block back as it is; decoding gives it again. */
    SinkStream sink;
    ASSERT_EQ(0, VoImg__encodeJPEG(with.get(), sink.get(), 80));
    std::string again = sink.bytes();
    BytesStream s3(again);
    VoRef<VoImg> back;
    ASSERT_EQ(0, VoImg__decode(back.out(), s3.get(), 0, 0, VOIMG_DECODE_ICC));
    ASSERT_EQ(block.size(), back->iccLength);
    EXPECT_EQ(0, memcmp(block.data(), back->iccData, block.size()));

    /* No block, no APP2 marker. */
    SinkStream plain;
    ASSERT_EQ(0, VoImg__encodeJPEG(without.get(), plain.get(), 80));
    EXPECT_EQ(std::string::npos, findMarker(plain.bytes(), 0xe2));
    EXPECT_NE(std::string::npos, findMarker(again, 0xe2));
}

TEST_F(Jpeg, EncodesWhatDjpegReadsBack)
{
    Rgb p = pattern(67, 45);
    VoRef<VoImg> img = toImg(p);
    SinkStream sink;
    LogCapture log;
    ASSERT_EQ(0, VoImg__encodeJPEG(img.get(), sink.get(), 95));
    // The encoder logs the scanlines it wrote, here all 45 rows.
    EXPECT_TRUE(log.contains("Encoded 45 of 45 scanlines"));
    std::string jpeg = sink.bytes();
    Rgb back = djpeg(jpeg);
    ASSERT_EQ(67, back.w);
    ASSERT_EQ(45, back.h);
    long err = 0;
    int worst = 0;
    for (size_t i = 0; i < p.px.size(); i++) {
        int d = abs((int)p.px[i] - (int)back.px[i]);
        err += d;
        worst = std::max(worst, d);
    }
    // Lossy but close: the mean error per channel stays under 4, and no channel is off by 64 or
    // more.
    EXPECT_LT((double)err / (double)p.px.size(), 4.0);
    EXPECT_LT(worst, 64);

    /* Same settings as cjpeg's quality, optimised Huffman tables and float
     * DCT: the same file. */
    EXPECT_TRUE(cjpeg(p, "-quality 80 -optimize -dct float") == [&] {
        SinkStream s80;
        EXPECT_EQ(0, VoImg__encodeJPEG(img.get(), s80.get(), 80));
        return s80.bytes();
    }());
}

/* A stream that accepts `limit` bytes and then answers `rc`; would-block
 * answers come first when asked. */
class FailingSink final : public IVoStream {
public:
    FailingSink(size_t limit, int rc, int stalls) : limit_(limit), rc_(rc), stalls_(stalls) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *, unsigned) override { return BRERR_INVAL; }
    int write(const void *, unsigned len) override
    {
        if (stalls_ > 0) {
            stalls_--;
            // Stalls come before anything is taken. With 5 stalls, the answers are 0, BRERR_AGAIN,
            // 0, BRERR_AGAIN, 0; after that, writes are taken at most 1000 bytes at a time until
            // limit is reached, and then rc is returned.
            return stalls_ % 2 ? BRERR_AGAIN : 0;
        }
        if (taken_ >= limit_)
            return rc_;
        size_t n = std::min<size_t>({len, limit_ - taken_, 1000});
        taken_ += n;
        return (int)n;
    }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_NOTIMPL; }
    // Public, so a test can check that bytes were taken.
    size_t taken_ = 0;

private:
    size_t limit_;
    int rc_;
    int stalls_;
};

TEST_F(Jpeg, EncoderFailures)
{
    Rgb p = pattern(300, 200);
    VoRef<VoImg> img = toImg(p);
    {
        VoRef<FailingSink> s(new FailingSink(1u << 30, BRERR_IO, 5));
        // Zero-byte and would-block answers alone do not fail the encode.
        EXPECT_EQ(0, VoImg__encodeJPEG(img.get(), s.get(), 90));
        EXPECT_GT(s->taken_, 0u);
    }
    {
        LogCapture log;
        // The 2000 bytes run out while scanlines are being written, and the failure is logged both
        // at the stream and at the scanline.
        VoRef<FailingSink> s(new FailingSink(2000, BRERR_IO, 0));
        EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__encodeJPEG(img.get(), s.get(), 90));
        EXPECT_TRUE(log.contains("Failed writing to stream: -8 "));
        EXPECT_TRUE(log.contains("Error while encoding JPEG: scanline"));
    }
    {
        VoRef<FailingSink> s(new FailingSink(0, BRERR_IO, 0)); /* fails in the final flush */
        Rgb tiny = pattern(2, 2);
        VoRef<VoImg> t = toImg(tiny);
        EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__encodeJPEG(t.get(), s.get(), 90));
    }
    SinkStream sink;
    VoRef<VoImg> wide;
    ASSERT_EQ(0, VoImg__new(wide.out(), 0, 70000, 1, 24));
    memset(wide->pixels, 0, (size_t)wide->bufferSize);
    // 70000 is above the 65535 that a JPEG frame's 16-bit width can hold.
    EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__encodeJPEG(wide.get(), sink.get(), 90)); /* beyond the format's sides */
    VoRef<VoImg> rgba;
    ASSERT_EQ(0, VoImg__new(rgba.out(), 0, 4, 4, 32));
    // A 32-bit image is refused as invalid.
    EXPECT_EQ(BRERR_INVAL, VoImg__encodeJPEG(rgba.get(), sink.get(), 90));
}

TEST_F(Jpeg, TruncatedFiles)
{
    Rgb p = pattern(64, 256);
    std::string jpeg = cjpeg(p, "-quality 90");
    Rgb full = djpeg(jpeg);
    size_t sos = findMarker(jpeg, 0xda);
    ASSERT_NE(std::string::npos, sos);

    /* Cut anywhere in the header: the header read fails, nothing leaks. */
    for (size_t len = 1; len < sos + 14; len++) {
        BytesStream s(jpeg.substr(0, len));
        VoRef<VoImg> out;
        int rc = VoImg__decodeAny(out.out(), s.get());
        EXPECT_LT(rc, 0) << len;
        EXPECT_EQ(nullptr, out.get());
    }

    /* Cut inside the scan: the rows read so far, the rest black. */
    BytesStream s(jpeg.substr(0, sos + (jpeg.size() - sos) / 2));
    LogCapture log;
    VoRef<VoImg> out;
    ASSERT_EQ(0, VoImg__decodeAny(out.out(), s.get()));
    EXPECT_TRUE(log.contains("FAILED TO READ SCANLINE!"));
    Rgb got = fromImg(out.get());
    ASSERT_EQ(64, got.w);
    ASSERT_EQ(256, got.h);
    // 64 * 3 * 16 bytes are the first 16 rows of 64 RGB pixels.
    EXPECT_EQ(0, memcmp(full.px.data(), got.px.data(), 64 * 3 * 16)); /* the first rows */
    for (int x = 0; x < 64 * 3; x++)
        ASSERT_EQ(0, got.px[(size_t)255 * 64 * 3 + x]); /* the last row */
}

/* A stream that answers BRERR_AGAIN forever while the clock runs on. */
class StallingStream final : public IVoStream {
public:
    // Serves head first, then answers BRERR_AGAIN on every call and moves the fake clock on by a
    // fixed step. A reader that waits by that clock therefore hits its stall limit after a few
    // calls.
    StallingStream(FakeClock *clock, const std::string &head) : clock_(clock), head_(head) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        if (!head_.empty()) {
            size_t n = std::min<size_t>(len, head_.size());
            memcpy(buf, head_.data(), n);
            head_.erase(0, n);
            return (int)n;
        }
        reads++;
        clock_->advance(10000);
        return BRERR_AGAIN;
    }
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_NOTIMPL; }
    int reads = 0;

private:
    FakeClock *clock_;
    std::string head_;
};

TEST_F(Jpeg, HostileFilesFailCleanly)
{
    std::string base = cjpeg(pattern(16, 16));
    std::string prog = cjpeg(pattern(16, 16), "-progressive");
    size_t sof = findMarker(base, 0xc0);
    // Offsets inside segments: the frame holds the height at +5, the width at +7 and the component
    // count at +9. The quantisation table holds its precision and id byte at +4, and the Huffman
    // table's 16 counts start at +5.
    size_t dqt = findMarker(base, 0xdb);
    size_t dht = findMarker(base, 0xc4);
    // Overwrites bytes in a copy of base at the given offset.
    auto patched = [&](size_t at, const std::string &bytes) {
        std::string s = base;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Case {
        const char *name;
        std::string file;
        int box;
        // mayDecode marks the cases a decoder may get through; in every case a negative result and
        // a missing image must go together.
        bool mayDecode;
    } cases[] = {
        {"SOI only", "\xff\xd8", 0, false},
        {"SOI and a lone 0xFF", "\xff\xd8\xff", 0, false},
        {"garbage after SOI", std::string("\xff\xd8") + std::string(600, '\x5a'), 0, false},
        {"zero width", patched(sof + 7, std::string(2, '\0')), 0, false},
        {"zero height", patched(sof + 5, std::string(2, '\0')), 64, false},
        {"no components", patched(sof + 9, std::string(1, '\0')), 0, false},
        {"bad quantisation table id", patched(dqt + 4, "\x07"), 0, false},
        {"Huffman counts past 256", patched(dht + 5, std::string(16, '\xff')), 0, false},
        {"marker length 0", afterSOI(base, std::string("\xff\xe5\x00\x00", 4)), 0, true},
        {"huge progressive picture", headerOnly(prog, 65500, 65500, 0xc2), 1024, false},
        {"huge progressive, no box", headerOnly(prog, 65500, 65500, 0xc2), 0, false},
        {"huge sequential picture", headerOnly(base, 65500, 60000), 160, false},
        {"scan before frame", base.substr(0, 2) + base.substr(findMarker(base, 0xda)), 0, false},
        {"truncated scan header", base.substr(0, findMarker(base, 0xda) + 6), 0, false},
        {"corrupt entropy data", [&] {
             std::string s = base;
             for (size_t i = findMarker(s, 0xda) + 14; i + 2 < s.size(); i += 3)
                 s[i] = (char)0xff;
             return s;
         }(), 0, true},
    };
    for (const Case &c : cases) {
        BytesStream s(c.file);
        VoRef<VoImg> out;
        int rc = VoImg__decode(out.out(), s.get(), c.box, c.box, 0);
        if (!c.mayDecode) {
            EXPECT_LT(rc, 0) << c.name;
        }
        EXPECT_EQ(rc < 0, !out) << c.name;
    }

    /* A stream that stalls for good ends the read after the stall limit. */
    FakeClock clock;
    // The 40 head bytes end inside the header. The bounds of 6 to 20 reads pin the stall limit
    // without fixing it to one count.
    VoRef<StallingStream> st(new StallingStream(&clock, base.substr(0, 40)));
    VoRef<VoImg> out;
    EXPECT_EQ(BRERR_UNSPECIFIED, VoImg__decodeAny(out.out(), st.get()));
    EXPECT_GE(st->reads, 6);
    EXPECT_LT(st->reads, 20);
    st.reset();

    /* A stream that claims more bytes than it was asked for writes nowhere
     * past the read buffer. */
    for (unsigned chunk : {1u, 700u, 100000u}) {
        VoRef<TrickleStream> t(new TrickleStream(base + std::string(20000, '\0'), chunk, 0, 5000));
        VoRef<VoImg> img;
        // The result is not checked: the decode only has to finish without writing past its
        // buffer.
        VoImg__decodeAny(img.out(), t.get());
    }

    /* A prefix longer than the read buffer is refused, not copied. */
    VoRef<IVoImgDecoder> dec;
    ASSERT_EQ(0, VoImageDecoderJPEG__new(dec.out()));
    std::string big(VOIMG_JPEG_BUFFER + 1, '\0');
    BytesStream bs(base);
    VoImgDecodeInfo_t info = {};
    // A prefix one byte over the read buffer is rejected, and decode then answers BRERR_BADSTATE,
    // since no header was read.
    EXPECT_EQ(BRERR_INVAL, dec->readHeader(&info, big.data(), (unsigned)big.size(), bs.get()));
    EXPECT_EQ(BRERR_BADSTATE, dec->decode(out.out(), &info, bs.get()));
}

} // namespace

namespace {

TEST_F(Jpeg, CoverScaleIsTheSmallestThatStillCoversTheFittedBox)
{
    /* (stored size, box) -> the decoder's size with VOIMG_DECODE_COVER, and
     * the size VoImg__decode hands out (the scaler's fit). */
    struct Case {
        // Example: 400 x 300 into a 102 box at 3/8 is 150 x 112.5, rounded up to 113; fitting 150
        // x 113 to width 102 gives 102 x 76.
        int w, h, box;
        int decW, decH; /* n/8 with the library's rounding up */
        int outW, outH;
    } cases[] = {
        {400, 300, 102, 150, 113, 102, 76},  /* 3/8: 2/8 would give 100 < 102 */
        {1200, 300, 102, 150, 38, 102, 25},  /* wide: 1/8 still covers */
        {300, 1200, 102, 38, 150, 25, 102},  /* tall */
        {204, 153, 102, 102, 77, 102, 77},   /* 4/8 already fits: no scale after */
        {100, 80, 102, 100, 80, 100, 80},    /* inside the box: never enlarged */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::string jpeg = cjpeg(pattern(c.w, c.h));
        for (int flags : {VOIMG_DECODE_COVER | VOIMG_DECODE_NOSCALE, VOIMG_DECODE_COVER,
                          VOIMG_DECODE_COVER | VOIMG_DECODE_FIT}) {
            BytesStream s(jpeg);
            VoRef<VoImg> out;
            ASSERT_EQ(0, VoImg__decode(out.out(), s.get(), c.box, c.box, flags));
            // With NOSCALE the decoder's size comes out as is; otherwise the scaler fits it to the
            // box.
            bool raw = flags & VOIMG_DECODE_NOSCALE;
            EXPECT_EQ(raw ? c.decW : c.outW, out->width) << flags;
            EXPECT_EQ(raw ? c.decH : c.outH, out->height) << flags;
        }
    }
}

} // namespace
