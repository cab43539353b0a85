/*
 * Checks the MP4/M4A metadata parser end to end. Each test describes a file as JSON, has fixture
 * build it in a temporary directory, then runs it through parse, which drives the parser either
 * with one pump or with read calls of a fixed size. The varied read sizes put box and item
 * boundaries at different points of each read, so results must not depend on where a read ends.
 * The hostile-input test only needs the parser to finish and to invent no camera or GPS keys.
 */
#include "media/vofmt_aac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/vodht.h"
#include "tests/media/fmttestutil.h"

namespace {

using namespace fmttest;

// Lowercase hex of every byte, high nibble first, because fixture takes item payloads as hex text;
// for example "A" (0x41) gives c >> 4 = 4 and c & 15 = 1, so "41".
std::string hex(const std::string &s)
{
    static const char *h = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += h[c >> 4];
        o += h[c & 15];
    }
    return o;
}

// The value expected under xze-UniqueAlbumID: the name hash of the raw identifier text, written
// into a 32-byte buffer and returned up to its terminator.
std::string hashOf(const std::string &s)
{
    char h[32];
    VoDHT__hashName(s.data(), (int)s.size(), h, sizeof(h), 0);
    return h;
}

// A cover that starts with the JPEG start bytes, padded so the covr payload spans many reads at
// the smaller read sizes.
const std::string kJpeg = "\xff\xd8\xff\xe0" + std::string(9000, 'c');

std::string itemsJson()
{
    return "\"items\":{\"\\u00a9nam\":[1,\"" + hex("Giant Steps") + "\"],\"\\u00a9ART\":[1,\"" + hex("Coltrane") +
           "\"],\"\\u00a9alb\":[1,\"" + hex("Giant Steps LP") + "\"],\"gnre\":[0,\"0012\"],\"trkn\":[0,\"00000003000c0000\"]," +
           "\"covr\":[13,\"" + hex(kJpeg) + "\"]}";
}

// What one run of the parser yields: its items, the cover bytes and type if any, and its final
// state.
struct Parsed {
    std::map<std::string, std::string> items;
    std::string picture, mime;
    int state = 0;
};

// A readSize of 0 drives the parser with pump; any other value reads the stream in chunks of that
// size until read returns 0 or an error, so the parser must keep its position across reads.
Parsed parse(const std::string &path, int readSize = 0)
{
    Parsed out;
    VoRef<IVoStream> s = openFile(path);
    VoRef<IVoFormatParser> p;
    EXPECT_EQ(VoFmtParser__new(s.get(), "audio/mp4", p.out()), 0);
    // Without a parser there is nothing to query; the EXPECT above has already failed the test.
    if (!p)
        return out;
    if (readSize == 0)
        EXPECT_EQ(p->pump(), 0);
    else {
        std::vector<char> buf(readSize);
        while (p->read(buf.data(), readSize) > 0) {
        }
    }
    out.items = itemsOf(p.get());
    pictureOf(p.get(), &out.picture, &out.mime);
    out.state = p->getState();
    // The stream is released only after items and picture have been copied out.
    p->releaseStream();
    return out;
}

TEST(VoFmtAac, ItemListOfAnM4a)
{
    TempDir dir;
    // Runs each check twice, once with the movie box before the media data and once after it.
    for (const char *order : {"false", "true"}) {
        std::string path = fixture(dir, "mp4", std::string("a") + order,
                                   "{" + itemsJson() + ",\"mvhd\":[0,3600000000],\"mdat_first\":" + order + "}");
        // A read size of 1 splits every box header across reads; 333 and 4096 place the boundaries
        // at unaligned and block-sized offsets.
        for (int rs : {0, 1, 333, 4096}) {
            LogCapture log(BRLOG_VERBOSE);
            Parsed r = parse(path, rs);
            EXPECT_EQ(r.items["title"], "Giant Steps") << order << rs;
            EXPECT_EQ(r.items["artist"], "Coltrane");
            EXPECT_EQ(r.items["album"], "Giant Steps LP");
            EXPECT_EQ(r.items["genre"], "Rock");
            EXPECT_EQ(r.items["originalTrackNumber"], "3/12");
            EXPECT_EQ(r.items["EXIF-DateTimeOriginal"], "1517155200000");
            // Only the presence of the thumbnail item is checked here; its bytes and type are
            // checked through r.picture and r.mime.
            EXPECT_EQ(r.items.count("xze-tn"), 1u);
            EXPECT_EQ(r.mime, "image/jpeg");
            EXPECT_TRUE(r.picture == kJpeg);
            EXPECT_EQ(r.state, VOFMT_STATE_DONE);
            /* With the media data first, pump seeks over it once. */
            if (rs == 0 && std::string(order) == "true") {
                // The log is captured at verbose level for each run, so this line proves the seek
                // happened in this run.
                EXPECT_TRUE(log.contains("[FMT] Parser wants offset"));
            }
        }
    }
}

TEST(VoFmtAac, CoversCreationTimesAndIdentifiers)
{
    TempDir dir;
    // The PNG signature followed by filler, placed between a GIF and a JPEG in the covers list.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(50, 'p');
    /* A picture of another kind is skipped; the PNG after it is taken. */
    std::string covers = fixture(dir, "mp4", "c",
                                 "{\"covers\":[\"" + hex("GIF89a" + std::string(40, 'g')) + "\",\"" +
                                     hex(png) + "\",\"" + hex(kJpeg) + "\"]}");
    Parsed r = parse(covers);
    EXPECT_EQ(r.mime, "image/png");
    EXPECT_EQ(r.picture, png);
    /* A JPEG is a JPEG whatever its first marker (JFIF, Exif, none). */
    for (unsigned char marker : {0xe1, 0xdb, 0xe0}) {
        // The length 3 keeps the string from stopping early, and the fourth byte is the marker
        // under test.
        std::string jpeg = std::string("\xff\xd8\xff", 3) + (char)marker + std::string(40, 'e');
        std::string f = fixture(dir, "mp4", "j" + std::to_string(marker), "{\"covers\":[\"" + hex(jpeg) + "\"]}");
        r = parse(f);
        EXPECT_EQ(r.mime, "image/jpeg") << (int)marker;
        EXPECT_EQ(r.picture, jpeg) << (int)marker;
    }
    /* A movie header without a creation time gives no date. */
    for (int version : {0, 1}) {
        std::string f = fixture(dir, "mp4", "z" + std::to_string(version),
                                "{\"mvhd\":[" + std::to_string(version) + ",0]}");
        r = parse(f);
        EXPECT_EQ(r.items.count("EXIF-DateTimeOriginal"), 0u) << version;
        EXPECT_EQ(r.state, VOFMT_STATE_DONE) << version;
    }

    // A version-1 movie header with a 64-bit creation time, behind a media-data box with a 64-bit
    // size placed first, must give the same date as the version-0 header in ItemListOfAnM4a.
    std::string v1 = fixture(dir, "mp4", "v1", "{\"mvhd\":[1,3600000000],\"large_mdat\":true,\"mdat_first\":true}");
    r = parse(v1);
    EXPECT_EQ(r.items["EXIF-DateTimeOriginal"], "1517155200000");
    EXPECT_EQ(r.state, VOFMT_STATE_DONE);

    std::string cddb = fixture(dir, "mp4", "cd",
                               "{\"freeform\":[\"com.apple.iTunes\",\"iTunes_CDDB_IDs\",\"9+1C7+DEF\"],"
                               "\"plid\":\"0102030405060708\"}");
    // The file holds both a freeform identifier and a plid item; the hash of the plid text is
    // expected.
    EXPECT_EQ(parse(cddb).items["xze-UniqueAlbumID"], hashOf("0102030405060708")); /* the later item */
    std::string cddb2 = fixture(dir, "mp4", "cd2",
                                "{\"freeform\":[\"com.apple.iTunes\",\"iTunes_CDDB_IDs\",\"9+1C7+DEF\"]}");
    EXPECT_EQ(parse(cddb2).items["xze-UniqueAlbumID"], hashOf("9+1C7+DEF"));
    std::string other = fixture(dir, "mp4", "o", "{\"freeform\":[\"com.apple.iTunes\",\"iTunNORM\",\"x\"]}");
    // A freeform item under any other name yields no album identifier.
    EXPECT_EQ(parse(other).items.count("xze-UniqueAlbumID"), 0u);
}

TEST(VoFmtAac, NotMp4)
{
    int state = 0;
    // The explicit length 8 keeps the leading zero bytes; the first box is a 16-byte moov rather
    // than ftyp.
    std::string data = std::string("\0\0\0\x10moov", 8) + std::string(100, 'x');
    EXPECT_TRUE(parseBytes(data, &state).empty());
    EXPECT_EQ(state, VOFMT_STATE_FAILED);
}

// Big-endian 32-bit box size; be32(16) gives the bytes 00 00 00 10.
std::string be32(uint32_t v) { return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v}; }

TEST(VoFmtAac, HostileInputs)
{
    TempDir dir;
    // A well-formed file is read into memory so it can be cut and altered byte by byte.
    std::string good = slurp(fixture(dir, "mp4", "h", "{" + itemsJson() + ",\"mvhd\":[0,5],\"mdat\":50}"));
    std::vector<std::string> cases;
    // Every prefix from 12 bytes up in steps of 5 checks each way the file can end early.
    for (size_t cut = 12; cut < good.size(); cut += 5)
        cases.push_back(good.substr(0, cut));
    // Bytes 28 to 399 are each set to four values that stand for zero, all-ones, tiny and sign-bit
    // sizes or flags.
    for (size_t i = 28; i < 400 && i < good.size(); i++)
        for (unsigned char v : {0x00, 0xff, 0x01, 0x80}) {
            std::string bad = good;
            bad[i] = (char)v;
            cases.push_back(bad);
        }
    // A minimal 16-byte ftyp box so each case below gets past the first box.
    std::string ftyp = be32(16) + "ftypisom" + be32(0);
    /* Nesting deeper than the stack, a box running past its parent, a 64-bit
     * size at the limit, a size smaller than its header. */
    std::string deep;
    // Each pass wraps the previous boxes in a new box whose size is 8 plus the inner size, taking
    // turns between moov and udta; the outermost box is the twentieth.
    for (int i = 0; i < 20; i++)
        deep = be32(8 + (uint32_t)deep.size()) + (i % 2 ? "udta" : "moov") + deep;
    cases.push_back(ftyp + deep);
    // The 16-byte moov holds a udta that claims 100 bytes.
    cases.push_back(ftyp + be32(16) + "moov" + be32(100) + "udta");
    // Size 1 means a 64-bit size follows; all eight of its bytes are 0xff.
    cases.push_back(ftyp + be32(1) + "moov" + std::string(8, '\xff') + be32(8) + "mvhd");
    cases.push_back(ftyp + be32(4) + "moov" + std::string(30, 'z'));
    // An mvhd of 16 bytes whose version byte is 1 but whose body holds only four bytes after the
    // flags, too few for a version-1 header.
    cases.push_back(ftyp + be32(24) + "moov" + be32(16) + "mvhd" + std::string("\x01\0\0\0\xff\xff\xff\xff", 8));
    // Each case must run to the end; no key the parser never makes for these files may appear.
    for (auto &c : cases) {
        auto items = parseBytes(c);
        for (auto &kv : items)
            EXPECT_TRUE(kv.first != "EXIF-Make" && kv.first != "EXIF-GPSCoordinates") << kv.first;
    }
}

TEST(VoFmtAac, ATextLongerThanTheCarryAcrossAReadIsDroppedAlone)
{
    TempDir dir;
    /* A 5000-byte title cannot sit in one read: it is lost, the items after
     * it and the parse are not. A title of 200 bytes across a boundary
     * comes through the carry. */
    for (size_t len : {(size_t)5000, (size_t)200}) {
        SCOPED_TRACE(len);
        std::string title(len, 'n');
        std::string f = fixture(dir, "mp4", "long" + std::to_string(len),
                                "{\"items\":{\"\\u00a9nam\":[1,\"" + hex(title) + "\"],\"\\u00a9ART\":[1,\"" +
                                    hex("After") + "\"]}}");
        for (int readSize : {0, 1000}) {
            Parsed r = parse(f, readSize);
            // The 5000-byte title is missing at both read sizes, so pump loses it the same way the
            // reads do.
            EXPECT_EQ(r.items.count("title"), len == 5000 ? 0u : 1u) << readSize;
            if (len == 200) {
                EXPECT_EQ(r.items["title"], title) << readSize;
            }
            EXPECT_EQ(r.items["artist"], "After") << readSize;
            // The parse does not fail even when the title is dropped.
            EXPECT_NE(r.state, VOFMT_STATE_FAILED) << readSize;
        }
    }
}

} // namespace
