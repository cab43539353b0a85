/* The format parser against the real tools: each file is written by mutagen
 * (ID3 tags), exiftool (Exif) or ffmpeg (MP4) at run time, and the items the
 * parser finds must equal what those tools read back (title, artist, album,
 * genre, track, dates, GPS position, the cover byte for byte). The files and
 * the tools' readings come from tests/media/toolfixtures.py. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "media/vofmt.h"
#include "tests/media/fmttestutil.h"
#include "tests/testutil.h"

using namespace fmttest;

namespace {

bool haveTools()
{
    return system("/usr/bin/python3 -c 'import mutagen' >/dev/null 2>&1") == 0 &&
           system("command -v exiftool ffmpeg ffprobe cjpeg >/dev/null 2>&1") == 0;
}

struct Expected {
    std::map<std::string, std::string> items;
    std::string cover;
};

/* Makes the case's file; its path, and what the tools read from it. */
std::string make(const TempDir &dir, const std::string &name, Expected *e)
{
    std::string cmd = "/usr/bin/python3 -B " QB_SOURCE_DIR "/tests/media/toolfixtures.py " + name + " '" +
                      dir.path() + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char line[4096] = "";
    std::string path = fgets(line, sizeof(line), p) ? line : "";
    EXPECT_EQ(pclose(p), 0) << cmd;
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    std::ifstream in(dir.file(name + ".expect"));
    std::string l;
    while (std::getline(in, l)) {
        size_t tab = l.find('\t');
        if (tab != std::string::npos)
            e->items[l.substr(0, tab)] = l.substr(tab + 1);
    }
    e->cover = slurp(dir.file(name + ".cover"));
    return path;
}

/* The parser's items by pump, or by reads of readSize; the cover's bytes
 * and MIME type through `cover` (MIME in the map under "xze-tn"). */
std::map<std::string, std::string> parse(const std::string &path, int readSize, std::string *cover, int *state)
{
    VoRef<IVoStream> s = openFile(path);
    VoRef<IVoFormatParser> p;
    EXPECT_EQ(VoFmtParser__new(s.get(), nullptr, p.out()), 0);
    if (!p)
        return {};
    if (readSize == 0) {
        EXPECT_EQ(p->pump(), 0);
    } else {
        std::string buf((size_t)readSize, '\0');
        while (p->read(&buf[0], (unsigned)readSize) > 0) {
        }
    }
    auto items = itemsOf(p.get());
    std::string mime;
    cover->clear();
    if (pictureOf(p.get(), cover, &mime))
        items["xze-tn"] = mime;
    *state = p->getState();
    p->releaseStream();
    return items;
}

TEST(FormatParserAgainstTools, ItemsEqualWhatTheToolsRead)
{
    if (!haveTools())
        GTEST_SKIP() << "mutagen (/usr/bin/python3), exiftool, ffmpeg or cjpeg missing: scripts/install-deps";
    const char *cases[] = {
        "id3_v24",        /* mutagen's default: synchsafe frame sizes, frames of 128 bytes and more */
        "id3_v23",        /* plain sizes, UTF-16 texts, genre "(17)" */
        "id3_v23_ext",    /* an extended header whose size leaves out its own 4 bytes */
        "id3_v23_unsync", /* the whole tag unsynchronised */
        "id3_v24_unsync", /* every frame unsynchronised, with a data length */
        "id3_v24_tagunsync", /* the tag's flag says every frame is */
        "id3_long",       /* a title longer than the carry across a read: only it is lost */
        "exif_le",        /* little-endian Exif with GPS */
        "exif_be",        /* big-endian */
        "exif_short",     /* a model short enough to sit in its entry */
        "exif_xmp_first", /* a large XMP segment before the Exif one */
        "mp4_audio",      /* iTunes items, a JFIF cover, a creation time */
        "mp4_audio_exifcover", /* an Exif JPEG cover, no creation time */
        "mp4_video",      /* no creation time: no date */
        "mp4_video_dated",
    };
    TempDir dir;
    for (const char *name : cases) {
        SCOPED_TRACE(name);
        Expected e;
        std::string path = make(dir, name, &e);
        ASSERT_FALSE(path.empty());
        for (int readSize : {0, VOFMT_READ_SIZE}) {
            SCOPED_TRACE(readSize);
            std::string cover;
            int state = 0;
            auto got = parse(path, readSize, &cover, &state);
            /* An MP4 whose movie box is last ends with the file, still
             * parsing; the others finish on their own. */
            if (std::string(name).compare(0, 3, "mp4") == 0) {
                EXPECT_NE(state, VOFMT_STATE_FAILED);
            } else {
                EXPECT_EQ(state, VOFMT_STATE_DONE);
            }
            for (const auto &kv : e.items) {
                if (kv.first == "EXIF-GPSCoordinates") {
                    double la = 0, lo = 0, gla = 0, glo = 0;
                    ASSERT_EQ(sscanf(kv.second.c_str(), "%lf,%lf", &la, &lo), 2);
                    ASSERT_EQ(sscanf(got[kv.first].c_str(), "%lf,%lf", &gla, &glo), 2) << got[kv.first];
                    EXPECT_NEAR(la, gla, 1e-6);
                    EXPECT_NEAR(lo, glo, 1e-6);
                } else {
                    EXPECT_EQ(got[kv.first], kv.second) << kv.first;
                }
            }
            for (const auto &kv : got) {
                EXPECT_EQ(e.items.count(kv.first), 1u) << "not reported by the tools: " << kv.first;
            }
            EXPECT_TRUE(cover == e.cover) << cover.size() << " cover bytes, the tools read " << e.cover.size();
        }
    }
}

} // namespace
