/* The import task's previews and thumbnails, made by the same calls the
 * task makes, from pictures that ffmpeg, cjpeg and exiftool write: large,
 * wide, tall and lying (Exif orientation 6) photos and PNGs, each fitted
 * into the 1024-pixel box with its colour profile kept. */
#include "client/zeimport/zeimport.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/vostream_win32.h"
#include "media/voimg.h"
#include "tests/testutil.h"

namespace {

bool haveTools()
{
    return system("command -v ffmpeg cjpeg exiftool >/dev/null 2>&1") == 0;
}

std::string be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

/* A PNG chunk with its CRC. */
std::string chunk(const char *type, const std::string &data)
{
    std::string td = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(td.data()), (uInt)td.size());
    return be32((uint32_t)data.size()) + td + be32((uint32_t)crc);
}

class Preview : public ::testing::Test {
protected:
    TempDir dir;
    std::string profile;

    void SetUp() override
    {
        if (!haveTools())
            GTEST_SKIP() << "ffmpeg, cjpeg or exiftool missing (scripts/install-deps installs them)";
        /* Any bytes do as a profile here: the block is carried, not read. */
        for (int i = 0; i < 700; i++)
            profile += (char)(i * 31 + 7);
        std::ofstream(dir.file("p.icc"), std::ios::binary) << profile;
    }

    /* A JPEG of w x h from ffmpeg's test picture, with the ICC profile. */
    std::string jpeg(const std::string &name, int w, int h, int orientation = 0)
    {
        std::string out = dir.file(name);
        std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + " -frames:v 1 -f image2pipe -vcodec ppm - | cjpeg -quality 85 -icc '" +
                          dir.file("p.icc") + "' > '" + out + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        if (orientation) {
            cmd = "exiftool -q -overwrite_original -n -Orientation=" + std::to_string(orientation) + " '" + out + "'";
            EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        }
        return out;
    }

    std::string png(const std::string &name, int w, int h)
    {
        std::string out = dir.file(name);
        std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + " -frames:v 1 -pix_fmt rgb24 '" + out + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return out;
    }

    /* The task's two calls over the file: 0 with both images, or the
     * decode's code. */
    int make(const std::string &path, VoRef<VoImg> *pv, VoRef<VoImg> *tn)
    {
        VoRef<VoStreamWin32> s;
        EXPECT_EQ(VoStreamWin32__open(s.out(), path.c_str(), VOSTREAM_READ), 0) << path;
        if (!s)
            return BRERR_NOENT;
        int rc = zeimport__decodePreview(pv->out(), s.get());
        if (rc < 0)
            return rc;
        return zeimport__makeThumbnail(tn->out(), pv->get(), 1);
    }
};

TEST_F(Preview, FittedIntoTheBoxWithTheProfileKept)
{
    /* Sizes by the scaler's fixed-point fit: 12000 x 3000 gives 1024 x 255. */
    struct Case {
        const char *name;
        std::string file;
        int w, h;
        bool icc;
    } cases[] = {
        {"large", jpeg("large.jpg", 4000, 3000), 1024, 767, true},
        {"wide", jpeg("wide.jpg", 12000, 3000), 1024, 255, true},
        {"tall", jpeg("tall.jpg", 1500, 6000), 255, 1024, true},
        {"lying", jpeg("lying.jpg", 4000, 3000, 6), 767, 1024, true},
        {"mirrored lying", jpeg("lying7.jpg", 1600, 1200, 7), 767, 1024, true},
        {"small", jpeg("small.jpg", 640, 480), 640, 480, true},
        {"png", png("wide.png", 2560, 1440), 1024, 575, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VoRef<VoImg> pv, tn;
        ASSERT_EQ(make(c.file, &pv, &tn), 0);
        EXPECT_EQ(pv->width, c.w);
        EXPECT_EQ(pv->height, c.h);
        EXPECT_EQ(tn->width, ZEIMPORT_THUMB_SIZE);
        EXPECT_EQ(tn->height, ZEIMPORT_THUMB_SIZE);
        std::string block = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
        for (VoImg *img : {pv.get(), tn.get()}) {
            if (!c.icc) {
                EXPECT_EQ(img->iccLength, 0u);
                continue;
            }
            ASSERT_EQ(img->iccLength, block.size());
            EXPECT_EQ(0, memcmp(img->iccData, block.data(), block.size()));
        }
    }
}

TEST_F(Preview, APngThatClaimsAHugePictureMakesNoHugePreview)
{
    /* The header says 8000 x 8000 (64 million pixels, under the decoders'
     * limit); the file holds a few rows. And 9000 x 9000, over the limit. */
    for (int side : {8000, 9000}) {
        SCOPED_TRACE(side);
        std::string ihdr = be32((uint32_t)side) + be32((uint32_t)side) + std::string("\x08\x02\0\0\0", 5);
        std::string rows((size_t)(3 * side + 1) * 4, '\0');
        uLongf zn = compressBound((uLong)rows.size());
        std::string z(zn, '\0');
        ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&z[0]), &zn, reinterpret_cast<const Bytef *>(rows.data()),
                           (uLong)rows.size()),
                  Z_OK);
        z.resize(zn);
        std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
                           chunk("IEND", "");
        std::string path = dir.file("claim.png");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        ASSERT_LT(file.size(), 4096u);
        VoRef<VoImg> pv, tn;
        int rc = make(path, &pv, &tn);
        if (rc == 0) {
            EXPECT_LE(pv->width, ZEIMPORT_PREVIEW_SIZE);
            EXPECT_LE(pv->height, ZEIMPORT_PREVIEW_SIZE);
        } else {
            EXPECT_EQ(pv.get(), nullptr);
        }
        if (side == 9000) {
            EXPECT_EQ(rc, BRERR_NOSPACE);
        }
    }
}

} // namespace
