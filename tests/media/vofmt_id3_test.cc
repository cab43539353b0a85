/*
 * Checks the ID3 tag parser on tags of versions 2.2, 2.3 and 2.4 built by fixture from JSON that
 * lists frames as ids with hex content. Text frames, genres, text encodings, pictures, CD
 * identifiers and header layouts are each checked through parseFile or a parser made directly, and
 * several tests repeat with small read sizes so frames cross read boundaries. The probe test
 * checks that a parser made by the ID3 factory starts reading from the beginning, and the
 * hostile-input test only requires that no EXIF- keys appear from damaged tags.
 */
#include "media/vofmt_id3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/vodht.h"
#include "tests/media/fmttestutil.h"

namespace {

using namespace fmttest;

// Lowercase hex of every byte, as fixture expects for frame content; for example 0x41 gives "41".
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

/* A text frame's content: encoding byte and the bytes. */
std::string txt(const std::string &s, int enc = 0) { return hex(std::string(1, (char)enc) + s); }

// One frame as a JSON pair of id and hex content, for example ["TIT2","00..."].
std::string frame(const std::string &id, const std::string &contentHex)
{
    return "[\"" + id + "\",\"" + contentHex + "\"]";
}

// For example version 3 with frames a and b gives {"version":3,"frames":[a,b]}; extra must start
// with a comma because it is spliced in after the frame list.
std::string tagJson(int version, const std::vector<std::string> &frames, const std::string &extra = "")
{
    std::string j = "{\"version\":" + std::to_string(version) + ",\"frames\":[";
    for (size_t i = 0; i < frames.size(); i++)
        j += (i ? "," : "") + frames[i];
    return j + "]" + extra + "}";
}

// The hash expected under xze-UniqueAlbumID, written into a 32-byte buffer.
std::string hashOf(const std::string &s)
{
    char h[32];
    VoDHT__hashName(s.data(), (int)s.size(), h, sizeof(h), 0);
    return h;
}

TEST(VoFmtId3, TextFramesOfAVersion23Tag)
{
    TempDir dir;
    // The album text ends in a NUL that must not reach the value, the genre is given as a number
    // in parentheses, and TXXX, the junk bytes and the padding must add no items.
    std::string path = fixture(dir, "id3", "a.mp3",
                               tagJson(3,
                                       {frame("TIT2", txt("Blue Train")), frame("TPE1", txt("John Coltrane")),
                                        frame("TALB", txt("Blue Train\0", 0)), frame("TRCK", txt("3/12")),
                                        frame("TCON", txt("(17)")), frame("TXXX", txt("ignored")),
                                        frame("COMM", hex(std::string("\0eng", 4) + "iTunes_CDDB_IDs" +
                                                          std::string(1, 0) + "12+ABCDEF"))},
                                       ",\"junk\":\"00112233445566\",\"padding\":300"));
    for (int rs : {0, 1, 64}) {
        int state = 0;
        auto items = parseFile(path, rs, &state);
        EXPECT_EQ(items["title"], "Blue Train");
        EXPECT_EQ(items["artist"], "John Coltrane");
        EXPECT_EQ(items["album"], "Blue Train");
        EXPECT_EQ(items["originalTrackNumber"], "3/12");
        EXPECT_EQ(items["genre"], "Rock");
        // The COMM text after the description's NUL is what gets hashed.
        EXPECT_EQ(items["xze-UniqueAlbumID"], hashOf("12+ABCDEF"));
        // The hash text is 28 characters long.
        EXPECT_EQ(items["xze-UniqueAlbumID"].size(), 28u);
        // Exactly six items: TXXX, the junk and the padding add nothing.
        EXPECT_EQ(items.size(), 6u);
        EXPECT_EQ(state, VOFMT_STATE_DONE) << rs;
    }
    /* pump ends at the padding without reading the audio. */
    VoRef<IVoStream> s = openFile(path);
    VoRef<IVoFormatParser> p;
    ASSERT_EQ(VoFmtParser__new(s.get(), "audio/mpeg", p.out()), 0);
    EXPECT_EQ(p->pump(), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_DONE);
    // After pump the stream sits within the first 4096 bytes, so the parser stopped near the end
    // of the tag.
    EXPECT_LE(s->seek(0, VOSTREAM_SEEK_CUR), 4096);
    p->releaseStream();
}

/* A parser made for one factory: the junk that create skips is not fed
 * again when the reader starts from the beginning. */
TEST(VoFmtId3, ProbeWithTheId3Factory)
{
    TempDir dir;
    std::string path = fixture(dir, "id3", "probe.mp3",
                               tagJson(3, {frame("TIT2", txt("Probed"))}, ",\"junk\":\"fffb9000aabbcc\""));
    VoRef<IVoStream> s = openFile(path);
    VoRef<IVoFormatParser> p;
    ASSERT_EQ(VoFmtParser__probe(s.get(), VoFmtImplId3__factory(), p.out()), 0);
    // Probing leaves the stream at offset 0.
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_CUR), 0);
    EXPECT_EQ(p->pump(), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_DONE);
    VoRef<IVoMap> map;
    ASSERT_EQ(map.query(p.get(), VOTYPE_IID_IVOMAP), 0);
    EXPECT_STREQ(map->getString("title"), "Probed");
    // The map reference is dropped before the stream is released.
    map.reset();
    p->releaseStream();
    /* Another format's factory refuses: BRERR_NOENT and no parser. */
    EXPECT_EQ(VoFmtParser__probe(s.get(), VoFmtParser__findFactory("AAC"), p.out()), BRERR_NOENT);
    EXPECT_EQ(VoFmtParser__findFactory("NOPE"), nullptr);
}

TEST(VoFmtId3, GenresAndEncodings)
{
    TempDir dir;
    std::string cafe16le = std::string("\xff\xfe", 2) + std::string("C\0a\0f\0\xe9\0 \0\xac\x20", 12);
    std::string cafe16be = std::string("\xfe\xff", 2) + std::string("\0C\0a\0f\0\xe9\0 \x20\xac", 12);
    struct {
        std::string content;
        const char *key, *id, *expect;
    } cases[] = {
        {txt("(255)"), "genre", "TCON", "Unknown"},
        {txt("Shoegaze"), "genre", "TCON", "Shoegaze"},
        {txt("(40)"), "genre", "TCON", "AlternRock"},
        {txt("(128)"), "genre", "TCON", "Club - House"},
        {txt(cafe16le, 1), "title", "TIT2", "Caf\xc3\xa9 \xe2\x82\xac"},
        {txt(cafe16be, 1), "title", "TIT2", "Caf\xc3\xa9 \xe2\x82\xac"},
        {txt(std::string("\0C\0a\0f\0\xe9", 8), 2), "title", "TIT2", "Caf\xc3\xa9"},
        {txt("Caf\xc3\xa9", 3), "title", "TIT2", "Caf\xc3\xa9"},
        {txt("Caf\xe9", 0), "title", "TIT2", "Caf\xc3\xa9"},
    };
    // Each case gets its own file name, so no fixture is reused.
    int i = 0;
    for (auto &c : cases) {
        std::string path = fixture(dir, "id3", "g" + std::to_string(i++), tagJson(3, {frame(c.id, c.content)}));
        // Every expected value is UTF-8, whatever the encoding byte: 1 with a byte order mark, 2
        // big-endian without one, 3 UTF-8 already, 0 one byte per character.
        EXPECT_EQ(parseFile(path)[c.key], c.expect) << c.content;
    }
    /* A bad mark or encoding byte gives nothing for that frame. */
    std::string bad = fixture(dir, "id3", "bad",
                              tagJson(3, {frame("TIT2", txt("\x12\x34xx", 1)), frame("TPE1", txt("x", 7)),
                                          frame("TALB", txt("Kept"))}));
    auto items = parseFile(bad);
    EXPECT_EQ(items.count("title"), 0u);
    EXPECT_EQ(items.count("artist"), 0u);
    EXPECT_EQ(items["album"], "Kept");
    // Numbers below 0 or above 147 give "Unknown"; the last three checks pin the table's spellings
    // exactly as it holds them.
    EXPECT_STREQ(id3__genreName(-1), "Unknown");
    EXPECT_STREQ(id3__genreName(147), "Synthpop");
    EXPECT_STREQ(id3__genreName(148), "Unknown");
    EXPECT_STREQ(id3__genreName(67), "Psychadelic");
    EXPECT_STREQ(id3__genreName(85), "Bebob");
    EXPECT_STREQ(id3__genreName(123), "A capella");
}

TEST(VoFmtId3, FrameSizesAndExtendedHeadersByVersion)
{
    TempDir dir;
    /* 328-byte frames: synchsafe 00 00 02 48 in version 2.4, plain
     * 00 00 01 48 in 2.3; both behind a 10-byte extended header. */
    std::string title(327, 't');
    for (int v : {3, 4}) {
        SCOPED_TRACE(v);
        std::string path = fixture(dir, "id3", "v" + std::to_string(v),
                                   tagJson(v, {frame("TIT2", txt(title)), frame("TPE1", txt("After"))}, ",\"ext\":true"));
        std::string bytes = slurp(path);
        // Offset 24 is the frame size field: 10 bytes of tag header, 10 of extended header, then
        // the 4-byte frame id.
        ASSERT_EQ(bytes.substr(20 + 4, 4), v == 4 ? std::string("\x00\x00\x02\x48", 4) : std::string("\x00\x00\x01\x48", 4));
        auto items = parseFile(path);
        EXPECT_EQ(items["title"], title);
        EXPECT_EQ(items["artist"], "After");
    }
}

TEST(VoFmtId3, PicturesFirstOnly)
{
    TempDir dir;
    std::string jpeg = "\xff\xd8\xff\xe0" + std::string(20000, 'J');
    std::string png = "\x89PNG" + std::string(100, 'P');
    // Encoding 0, MIME type with its NUL, picture type 3, the description "cover" with its NUL,
    // then the image: 13 bytes before the description.
    std::string apic1 = hex(std::string("\0image/jpeg\0\x03", 13) + "cover" + std::string(1, 0) + jpeg);
    std::string apic2 = hex(std::string("\0image/png\0\x03\0", 13) + png);
    // A MIME type of --> marks a link rather than image data; this frame is first and must be
    // skipped.
    std::string link = hex(std::string("\0-->\0\x03\0", 7) + "http://x/y.jpg");
    std::string path = fixture(dir, "id3", "pic",
                               tagJson(3, {frame("APIC", link), frame("APIC", apic1), frame("APIC", apic2),
                                           frame("TIT2", txt("After the pictures"))}));
    // At a read size of 1000 the 20000-byte JPEG spans many reads and must still come through
    // whole.
    for (int rs : {0, 1000}) {
        VoRef<IVoStream> s = openFile(path);
        VoRef<IVoFormatParser> p;
        // No MIME type is given, so the parser is chosen from the content.
        ASSERT_EQ(VoFmtParser__new(s.get(), nullptr, p.out()), 0);
        if (rs == 0)
            p->pump();
        else {
            std::vector<char> buf(rs);
            while (p->read(buf.data(), rs) > 0) {
            }
        }
        std::string bytes, mime;
        ASSERT_TRUE(pictureOf(p.get(), &bytes, &mime));
        EXPECT_EQ(mime, "image/jpeg");
        EXPECT_EQ(bytes, jpeg);
        // The title frame after the three pictures is still read, so keeping only the first
        // picture does not stop the parse.
        EXPECT_EQ(itemsOf(p.get())["title"], "After the pictures");
        p->releaseStream();
    }
    /* UTF-16 description, and version 2.2 PIC with a PNG. */
    std::string apic16 = hex(std::string("\x01image/png\0\x03\xff\xfe" "d\0\0\0", 18) + png);
    std::string p16 = fixture(dir, "id3", "p16", tagJson(3, {frame("APIC", apic16)}));
    VoRef<IVoStream> s = openFile(p16);
    VoRef<IVoFormatParser> p;
    ASSERT_EQ(VoFmtParser__new(s.get(), nullptr, p.out()), 0);
    p->pump();
    std::string bytes, mime;
    ASSERT_TRUE(pictureOf(p.get(), &bytes, &mime));
    EXPECT_EQ(mime, "image/png");
    EXPECT_EQ(bytes, png);
    p->releaseStream();
    // The parser and stream are dropped before the same references are reused for the version-2.2
    // file.
    p.reset();
    s.reset();

    std::string v22 = fixture(dir, "id3", "v22",
                              tagJson(2, {frame("TT2", txt("Old")), frame("TP1", txt("Tag")),
                                          frame("PIC", hex(std::string("\0PNG\x03x\0", 7) + png)),
                                          frame("MCI", "0102a0ff")}));
    s = openFile(v22);
    ASSERT_EQ(VoFmtParser__new(s.get(), nullptr, p.out()), 0);
    p->pump();
    auto items = itemsOf(p.get());
    EXPECT_EQ(items["title"], "Old");
    EXPECT_EQ(items["artist"], "Tag");
    // The expected value is the hash of the MCI frame's bytes written as the same lowercase hex
    // given to the fixture.
    EXPECT_EQ(items["xze-UniqueAlbumID"], hashOf("0102a0ff"));
    ASSERT_TRUE(pictureOf(p.get(), &bytes, &mime));
    EXPECT_EQ(mime, "image/png");
    EXPECT_EQ(bytes, png);
    p->releaseStream();
}

TEST(VoFmtId3, CdIdentifiers)
{
    TempDir dir;
    // A COMM frame whose description begins with a CD-identifier name; the first COMM has another
    // description and is passed over.
    std::string comm = hex(std::string("\0eng", 4) + "iTunes_CDDB_1" + std::string(1, 0) + "ABC");
    std::string other = hex(std::string("\0eng", 4) + "Other" + std::string(1, 0) + "XYZ");
    std::string path = fixture(dir, "id3", "cd", tagJson(3, {frame("COMM", other), frame("COMM", comm)}));
    EXPECT_EQ(parseFile(path)["xze-UniqueAlbumID"], hashOf("ABC"));
    std::string mcdi = fixture(dir, "id3", "mcdi", tagJson(4, {frame("COMM", comm), frame("MCDI", "00ff10")}));
    // As with MCI, the MCDI hash is taken over the frame bytes in hex.
    EXPECT_EQ(parseFile(mcdi)["xze-UniqueAlbumID"], hashOf("00ff10")); /* the later one wins */
}

TEST(VoFmtId3, HostileInputs)
{
    TempDir dir;
    std::string jpeg = "\xff\xd8\xff\xe0" + std::string(600, 'J');
    // The good tag holds a COMM with a UTF-16 description, a 600-byte picture and a genre number
    // too large for a 32-bit int.
    std::string good = slurp(fixture(
        dir, "id3", "h",
        tagJson(3, {frame("TIT2", txt("Title")), frame("COMM", hex(std::string("\x01" "eng\xff\xfe", 6) + std::string("i\0\0\0t\0", 6))),
                    frame("APIC", hex(std::string("\0image/jpeg\0\x03\0", 13) + jpeg)), frame("TCON", txt("(9999999999)"))},
                ",\"audio\":100")));
    std::vector<std::string> cases;
    // Prefixes from 0 bytes in steps of 7, including the empty input.
    for (size_t cut = 0; cut < good.size(); cut += 7)
        cases.push_back(good.substr(0, cut));
    // The first 120 bytes, the tag header and the first frames, are each set to four values.
    for (size_t i = 0; i < 120 && i < good.size(); i++)
        for (unsigned char v : {0x00, 0xff, 0x7f, 0x01}) {
            std::string bad = good;
            bad[i] = (char)v;
            cases.push_back(bad);
        }
    /* Version 2.2 with the extended-header flag, an unknown version, a tag
     * size past the file. */
    cases.push_back(std::string("ID3\x02\x00\x40\x00\x00\x01\x00", 10) + std::string(200, 'x'));
    cases.push_back(std::string("ID3\x05\x00\x00\x00\x00\x01\x00", 10));
    // A tag size near the synchsafe maximum followed by a TIT2 whose size field is all ones.
    cases.push_back(std::string("ID3\x03\x00\x00\x7f\x7f\x7f\x7f", 10) + "TIT2\xff\xff\xff\xff\0\0" + std::string(100, 'a'));
    for (auto &c : cases) {
        auto items = parseBytes(c);
        for (auto &kv : items)
            EXPECT_NE(kv.first.rfind("EXIF-", 0), 0u);
    }
}

} // namespace
