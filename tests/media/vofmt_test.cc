/*
 * Drives the format parser, which wraps a stream, passes reads through unchanged and offers the
 * bytes it sees to a format implementation in slices, keeping the items that implementation
 * reports in a map. A scripted implementation records each slice's offset, length and consumed
 * bytes, and it can refuse a short slice, skip ahead to a wanted offset or end the parse. The
 * tests use it to pin down the slice protocol: each byte fed once, the carry of unused bytes into
 * the next block, seeking, state changes and trimming of text items. The rest cover the MIME-type
 * stream wrapper and the Exif parser over generated JPEG fixtures, down to cut and corrupted
 * files.
 */
#include "media/vofmt.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "core/vostream_win32.h"
#include "media/vofmt_exif.h"
#include "tests/media/fmttestutil.h"
#include "tests/testutil.h"

namespace {

using namespace fmttest;

// A MIME type picks the parser: "image/png" and the upper-case "IMAGE/JPEG" are refused, while
// "image/jpeg", "audio/mpeg", "video/quicktime" and a null type each get one, so the match tells
// cases apart.
TEST(VoFmtParser, MimeTypes)
{
    char b[4] = {0};
    VoRef<IVoMemStream> m;
    ASSERT_EQ(VoMemStream__new(m.out(), b, sizeof(b), VOSTREAM_READ), 0);
    VoRef<IVoFormatParser> p;
    EXPECT_EQ(VoFmtParser__new(m.get(), "image/png", p.out()), BRERR_UNSUPPORTED);
    EXPECT_EQ(VoFmtParser__new(m.get(), "IMAGE/JPEG", p.out()), BRERR_UNSUPPORTED);
    for (const char *ok : {"image/jpeg", "audio/mpeg", "video/quicktime", (const char *)nullptr}) {
        ASSERT_EQ(VoFmtParser__new(m.get(), ok, p.out()), 0);
        /* Nothing takes four zero bytes: failed, no items, pump still 0. */
        EXPECT_EQ(p->pump(), 0);
        EXPECT_EQ(p->getState(), VOFMT_STATE_FAILED);
        EXPECT_TRUE(itemsOf(p.get()).empty());
        // Rewinds through the parser and detaches it before dropping it, so each type in the loop
        // gets a new parser over the one memory stream from offset 0.
        p->seek(0, VOSTREAM_SEEK_SET);
        p->releaseStream();
        p.reset();
    }
}

/* ---- slice protocol, through a scripted implementation ---- */

struct Script {
    std::string seen;              /* bytes consumed, in order */
    std::vector<int64_t> offsets;  /* slice offset of each call */
    std::vector<uint32_t> lengths; /* slice length of each call */
    int chunk = 1000;              /* bytes consumed per call */
    int64_t needAt = -1;           /* at this offset, ask for needLen bytes in one slice */
    uint32_t needLen = 0;
    int64_t jumpFrom = -1, jumpTo = -1; /* consume to jumpFrom then ask to continue at jumpTo */
    // From this offset on, parseSlice answers BRERR_RANGE, which ends the parse with state DONE in
    // PumpSeeksToTheWantedOffset.
    int64_t finishAt = -1;
    std::vector<std::pair<std::string, std::string>> report; /* reported at the first call */
};

// Plays a Script: each parseSlice call logs the slice and reports any pending items. It then
// refuses the slice, consumes a chunk of it, or consumes part of the skipped range without
// recording it.
class ScriptImpl : public IVoFormatImpl {
public:
    explicit ScriptImpl(Script *s) : s_(s) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // The checks run in a fixed order: finishAt, then needAt, then the jump. With needAt 3896 and
    // needLen 256, a 200-byte slice at 3896 gets BRERR_AGAIN; the next slice there, 256 bytes
    // long, clears needAt and is consumed like any other.
    int parseSlice(VoFormatImplInfo_t *info) override
    {
        s_->offsets.push_back(info->offset);
        s_->lengths.push_back(info->length);
        for (auto &kv : s_->report)
            info->sink->notifyItemFound(kv.first.c_str(), VOTYPE_CSTR, (void *)kv.second.c_str());
        s_->report.clear();
        if (s_->finishAt >= 0 && info->offset >= s_->finishAt)
            return BRERR_RANGE;
        if (s_->needAt >= 0 && info->offset == s_->needAt) {
            if (info->length < s_->needLen)
                return BRERR_AGAIN;
            s_->needAt = -1;
        }
        uint32_t take = info->length < (uint32_t)s_->chunk ? info->length : s_->chunk;
        // A slice that would reach jumpFrom is cut to end on it, and the skip starts. With chunk
        // 500 and jumpFrom 1000, the slice at 500 still puts its 500 bytes into seen and sets
        // skipping_.
        if (s_->jumpFrom >= 0 && info->offset < s_->jumpFrom && info->offset + take >= s_->jumpFrom) {
            take = (uint32_t)(s_->jumpFrom - info->offset);
            skipping_ = true;
        }
        // Inside [jumpFrom, jumpTo) bytes are marked used but never added to seen, and a slice
        // ending short of jumpTo sets wanted to jumpTo. In the pump test the slice at 1000 of a
        // 4096-byte block uses 3096 bytes and wants 30000.
        if (skipping_ && info->offset >= s_->jumpFrom && info->offset < s_->jumpTo) {
            int64_t rest = s_->jumpTo - info->offset;
            info->used = rest < info->length ? (uint32_t)rest : info->length;
            if (info->offset + info->length < s_->jumpTo)
                info->wanted = s_->jumpTo;
            return 0;
        }
        s_->seen.append((const char *)info->data, take);
        info->used = take;
        return 0;
    }
    virtual ~ScriptImpl() {}
    // Set once the jump point is reached and never cleared; the offset range check in parseSlice
    // confines its effect to [jumpFrom, jumpTo).
    bool skipping_ = false;
    Script *s_;
};

// Makes a new ScriptImpl over the same Script at each create call, so every implementation it
// hands out writes to one shared record.
class ScriptFactory : public IVoFormatImplFact {
public:
    explicit ScriptFactory(Script *s) : s_(s) {}
    virtual ~ScriptFactory() {}
    const char *getName() override { return "SCRIPT"; }
    int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) override
    {
        *out = new ScriptImpl(s_);
        return 0;
    }
    Script *s_;
};

// The i*31 sequence alone would repeat every 256 bytes, and the i/251 term shifts it every 251
// bytes, so a byte fed twice, skipped or out of order shows up in the comparisons; i = 251 gives
// 7782, stored as its low byte 102.
std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + i / 251);
    return s;
}

/* A parser probed with a scripted implementation over a memory stream. */
struct Scripted {
    VoRef<IVoMemStream> mem;
    VoRef<IVoFormatParser> parser;
};

// Probes the memory stream with the scripted factory alone, so the parser it returns drives a
// ScriptImpl over the given Script.
Scripted scripted(Script *script, std::string &data)
{
    Scripted run;
    EXPECT_EQ(VoMemStream__new(run.mem.out(), data.data(), data.size(), VOSTREAM_READ), 0);
    /* The factory outlives the run's parser: it goes at the next run. */
    static std::unique_ptr<ScriptFactory> f;
    f.reset(new ScriptFactory(script));
    EXPECT_EQ(VoFmtParser__probe(run.mem.get(), f.get(), run.parser.out()), 0);
    return run;
}

void finish(Scripted *run)
{
    run->parser->releaseStream();
    run->parser.reset();
    run->mem.reset();
}

// Read sizes run from one byte to more than the 20000 bytes of data, against chunks of 333. For
// each size, reads must return the data unchanged and the implementation must see every byte once,
// in order.
TEST(VoFmtParser, EveryByteFedOnceWhateverTheReadSize)
{
    std::string data = pattern(20000);
    for (int rs : {1, 7, 255, 4096, 30000}) {
        Script sc;
        sc.chunk = 333;
        Scripted run = scripted(&sc, data);
        IVoFormatParser *p = run.parser.get();
        std::vector<char> buf(rs);
        std::string got;
        int n;
        while ((n = p->read(buf.data(), rs)) > 0)
            got.append(buf.data(), n);
        EXPECT_EQ(got, data) << rs; /* reads pass through unchanged */
        EXPECT_EQ(sc.seen, data) << rs;
        finish(&run);
    }
}

// The reader stops 50 bytes short of the first 4000 with bytes held back, then rewinds to 0.
// Reading to the end must still leave seen equal to the data, so the rewind neither offers a byte
// twice nor loses one.
TEST(VoFmtParser, SeekBackAndReadAgainFeedsEachByteOnce)
{
    std::string data = pattern(9000);
    Script sc;
    sc.chunk = 100;
    sc.needAt = 4000; /* leaves bytes in the carry */
    sc.needLen = 150;
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    char buf[4000];
    ASSERT_EQ(p->read(buf, sizeof(buf) - 50), 3950);
    EXPECT_EQ(p->seek(0, VOSTREAM_SEEK_CUR), 3950); /* a position query changes nothing */
    EXPECT_EQ(p->getState(), VOFMT_STATE_PARSING);
    EXPECT_EQ(p->seek(0, VOSTREAM_SEEK_SET), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_SEEKING);
    while (p->read(buf, sizeof(buf)) > 0) {
    }
    EXPECT_EQ(sc.seen, data);
    finish(&run);
}

TEST(VoFmtParser, CarryGivesBackTheTailWithTheNextBlock)
{
    std::string data = pattern(10000);
    Script sc;
    // With 4096-byte blocks, as the offsets here assume, the first block leaves 200 bytes after
    // its 3896-byte chunk. The impl refuses them until the slice at 3896 is 256 long: the 200
    // carried bytes plus 56 new ones.
    sc.chunk = 4096 - 200;
    sc.needAt = 4096 - 200;
    sc.needLen = 256;
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    EXPECT_EQ(p->pump(), 0);
    /* The 200 bytes come again with 56 of the next block in one slice. */
    bool found = false;
    for (size_t i = 0; i < sc.offsets.size(); i++)
        if (sc.offsets[i] == 4096 - 200 && sc.lengths[i] == 256)
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(sc.seen, data);
    finish(&run);
}

// The failing cases bound the carry: 300 held with 400 wanted fails, and so does 100 held with 257
// wanted, while 200 held with 256 wanted passes in the previous test.
TEST(VoFmtParser, NeedingMoreThanTheCarryFails)
{
    std::string data = pattern(10000);
    Script sc;
    sc.chunk = 4096 - 300;
    sc.needAt = 4096 - 300;
    sc.needLen = 400;
    sc.report = {{"title", "kept"}};
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    EXPECT_EQ(p->pump(), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_FAILED);
    EXPECT_EQ(itemsOf(p)["title"], "kept"); /* items found so far remain */
    finish(&run);

    /* A carry that cannot be drained within its window fails too. */
    Script sc2;
    sc2.chunk = 4096 - 100;
    sc2.needAt = 4096 - 100;
    sc2.needLen = 257;
    run = scripted(&sc2, data);
    p = run.parser.get();
    EXPECT_EQ(p->pump(), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_FAILED);
    finish(&run);
}

// Trace: slices at 0 and 500 take 500 bytes each, the second stopping on 1000, and the slice at
// 1000 uses the rest of the block and wants 30000. After the seek, the slices at 30000 and 30500
// are taken and the one at 31000 gets BRERR_RANGE, so the state is DONE.
TEST(VoFmtParser, PumpSeeksToTheWantedOffset)
{
    std::string data = pattern(50000);
    Script sc;
    sc.chunk = 500;
    sc.jumpFrom = 1000;
    sc.jumpTo = 30000;
    sc.finishAt = 31000;
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    LogCapture log;
    EXPECT_EQ(p->pump(), 0);
    EXPECT_EQ(p->getState(), VOFMT_STATE_DONE);
    EXPECT_TRUE(log.contains("[FMT] Parser wants offset 30000"));
    EXPECT_EQ(sc.seen, data.substr(0, 1000) + data.substr(30000, 1000));
    /* Nothing between the block end and the target was offered. */
    for (int64_t off : sc.offsets)
        EXPECT_TRUE(off < 4096 || off >= 30000) << off;
    finish(&run);
}

// After 1000 bytes have been read and fed, the reader jumps to 5000, beyond what the parser has
// seen. The parser stays SEEKING and feeds nothing more, but it keeps the item found on its first
// slice.
TEST(VoFmtParser, ReaderSeekingPastTheTargetStopsParsing)
{
    std::string data = pattern(20000);
    Script sc;
    sc.chunk = 100;
    sc.report = {{"artist", "early"}};
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    char buf[1000];
    ASSERT_EQ(p->read(buf, sizeof(buf)), 1000);
    EXPECT_EQ(p->seek(5000, VOSTREAM_SEEK_SET), 5000);
    while (p->read(buf, sizeof(buf)) > 0) {
    }
    EXPECT_EQ(p->getState(), VOFMT_STATE_SEEKING);
    EXPECT_EQ(sc.seen, data.substr(0, 1000));
    EXPECT_EQ(itemsOf(p)["artist"], "early");
    finish(&run);
}

// Leading and trailing blanks and tabs are cut from text items, and a value made of them alone is
// not stored at all.
TEST(VoFmtParser, TextItemsAreTrimmed)
{
    std::string data = pattern(100);
    Script sc;
    sc.report = {{"title", " \t Blue Train\t  "}, {"album", " \t \t"}, {"artist", "Coltrane"}};
    Scripted run = scripted(&sc, data);
    IVoFormatParser *p = run.parser.get();
    p->pump();
    auto items = itemsOf(p);
    EXPECT_EQ(items["title"], "Blue Train");
    EXPECT_EQ(items.count("album"), 0u);
    EXPECT_EQ(items["artist"], "Coltrane");
    /* After close the map is gone; late items are dropped. */
    p->close();
    VoRef<VoMap> map;
    EXPECT_EQ(p->getItems(map.out()), BRERR_NOENT);
    finish(&run);
}

// The wrapper holds its own reference to the memory stream: after mem.reset() it still reads the
// five bytes written, and the interface query answers with the MIME type it was given.
TEST(VoStreamWithMimeType, ForwardsAndCloses)
{
    VoRef<VoMemStream> mem;
    ASSERT_EQ(vo__make(mem.out(), VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_OWNED | VOMEMSTREAM_ALLOC,
                       nullptr, 16, nullptr),
              0);
    ASSERT_EQ(mem->write("\xff\xd8pic", 5), 5);
    VoRef<IVoStream> s;
    ASSERT_EQ(VoStreamWithMimeType__new(mem.get(), "image/jpeg", s.out()), 0);
    mem.reset();
    VoRef<IVoObjWithMimeType> mt;
    ASSERT_EQ(mt.query(s.get(), VOTYPE_IID_IVOOBJWITHMIMETYPE), 0);
    EXPECT_STREQ(mt->getMimeType(), "image/jpeg");
    mt.reset();
    char buf[8];
    // The write left the position at the end, so reading all five bytes needs the seek back to 0.
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_SET), 0);
    EXPECT_EQ(s->read(buf, sizeof(buf)), 5);
    EXPECT_EQ(s->close(), BRERR_HANDLED);
    EXPECT_EQ(s->read(buf, sizeof(buf)), BRERR_BADSTATE);
}

/* ---- EXIF probe over generated JPEG files ---- */

const char *kGps = "\"gps\":[[\"N\",[[40,1],[26,1],[46302,1000]]],[\"W\",[[79,1],[58,1],[55903,1000]]]]";

// Both TIFF byte orders and every read size give exactly four items. The date 2011:07:04 12:30:00
// becomes 1309782600000, its milliseconds since the epoch taken as UTC. The position's latitude is
// 40 + 26/60 + 46.302/3600 = 40.446195, and the west longitude is negative.
TEST(VoFmtExif, ItemsFromBothByteOrdersAndAnyReadSize)
{
    TempDir dir;
    for (const char *order : {"II", "MM"}) {
        std::string json = std::string("{\"order_bytes\":\"") + order +
                           "\",\"app0\":true,\"make\":\"Canon\",\"model\":\"EO\","
                           "\"dto\":\"2011:07:04 12:30:00\"," + kGps + "}";
        std::string path = fixture(dir, "exif", std::string(order) + ".jpg", json);
        for (int rs : {0, 1, 100, 4096}) {
            int state = 0;
            auto items = parseFile(path, rs, &state);
            EXPECT_EQ(items["EXIF-Make"], "Canon") << order << rs;
            EXPECT_EQ(items["EXIF-Model"], "EO") << order << rs;
            EXPECT_EQ(items["EXIF-DateTimeOriginal"], "1309782600000") << order << rs;
            EXPECT_EQ(items["EXIF-GPSCoordinates"], "40.446195,-79.982195") << order << rs;
            EXPECT_EQ(items.size(), 4u);
            EXPECT_EQ(state, VOFMT_STATE_DONE);
        }
    }
}

TEST(VoFmtExif, EastIsPositiveAndOrderMatters)
{
    TempDir dir;
    std::string east = fixture(dir, "exif", "e.jpg",
                               "{\"gps\":[[\"S\",[[10,1],[30,1],[0,1]]],[\"E\",[[20,1],[15,1],[0,1]]]]}");
    // South 10 degrees 30 minutes becomes -10.5, and east 20 degrees 15 minutes becomes 20.25.
    EXPECT_EQ(parseFile(east)["EXIF-GPSCoordinates"], "-10.500000,20.250000");

    /* The date value lies before the Exif sub-IFD: behind the position when
     * the sub-IFD is read, so it is never reached; Make still is. */
    std::string behind = fixture(dir, "exif", "b.jpg",
                                 "{\"make\":\"Nikon Corp\",\"dto\":\"2011:07:04 12:30:00\","
                                 "\"order\":[\"ifd0\",\"dto\",\"exififd\",\"make\"]}");
    auto items = parseFile(behind);
    EXPECT_EQ(items["EXIF-Make"], "Nikon Corp");
    EXPECT_EQ(items.count("EXIF-DateTimeOriginal"), 0u);

    /* A value pointing past the Exif segment is not read. */
    std::string outside = slurp(fixture(dir, "exif", "out.jpg", "{\"make\":\"Canon\",\"model\":\"EOS 5D\"}"));
    // The assertion pins the fixture's layout before two of its bytes are overwritten, so the
    // patch hits the field its comment names.
    ASSERT_EQ(outside.substr(12 + 10, 2), std::string("\x0f\x01", 2));
    outside[12 + 18] = 0x00;
    outside[12 + 19] = 0x10; /* Make at TIFF offset 0x1000, in the image data */
    items = parseBytes(outside);
    EXPECT_EQ(items.count("EXIF-Make"), 0u);
    EXPECT_EQ(items["EXIF-Model"], "EOS 5D");

    /* A zero denominator gives no position. */
    std::string zero = fixture(dir, "exif", "z.jpg",
                               "{\"gps\":[[\"N\",[[40,0],[26,1],[0,1]]],[\"E\",[[20,1],[15,1],[0,1]]]]}");
    EXPECT_EQ(parseFile(zero).count("EXIF-GPSCoordinates"), 0u);
}

// The XMP segment is passed over whether it fits in the first read (pad 0) or spans several (pad
// 9000), at every read size, and both Exif items still come out with the parse DONE.
TEST(VoFmtExif, AnXmpSegmentBeforeTheExifOneIsSkipped)
{
    TempDir dir;
    /* Small enough to sit in the first read, and larger than several. */
    for (int pad : {0, 9000}) {
        SCOPED_TRACE(pad);
        std::string xmp = fixture(dir, "exif", "x.jpg",
                                  "{\"xmp_first\":true,\"xmp_pad\":" + std::to_string(pad) +
                                      ",\"make\":\"Canon\",\"dto\":\"2011:07:04 12:30:00\"}");
        for (int readSize : {0, 1, 100}) {
            int state = 0;
            auto items = parseFile(xmp, readSize, &state);
            EXPECT_EQ(items["EXIF-Make"], "Canon") << readSize;
            EXPECT_EQ(items["EXIF-DateTimeOriginal"], "1309782600000") << readSize;
            EXPECT_EQ(state, VOFMT_STATE_DONE) << readSize;
        }
    }
}

TEST(VoFmtExif, FilesWithoutExifGetNoParser)
{
    TempDir dir;
    int state = 0;

    std::string plain = dir.file("plain.jpg");
    // A JFIF header followed by 5000 pattern bytes carries no Exif segment, so the parse ends
    // FAILED with no items.
    std::ofstream(plain, std::ios::binary) << std::string("\xff\xd8\xff\xe0\x00\x10JFIF\0", 11) << pattern(5000);
    EXPECT_TRUE(parseFile(plain, 0, &state).empty());
    EXPECT_EQ(state, VOFMT_STATE_FAILED);
}

/* Hostile Exif blocks: every cut and corruption of a valid file parses
 * without a fault, and never reports a key outside the list. */
TEST(VoFmtExif, HostileInputs)
{
    // Builds one valid file, then every prefix cut in steps of 3 up to 300 bytes, and every
    // overwrite of one byte at offsets 4 to 239 with four values. Each case only has to pump
    // without an error return and report nothing but EXIF- keys.
    TempDir dir;
    std::string path = fixture(dir, "exif", "h.jpg",
                               std::string("{\"make\":\"Canon\",\"model\":\"EOS 5D\",\"dto\":\"2011:07:04 12:30:00\",") +
                                   kGps + "}");
    std::string good = slurp(path);
    std::vector<std::string> cases;
    for (size_t cut = 0; cut < 300 && cut < good.size(); cut += 3)
        cases.push_back(good.substr(0, cut));
    for (size_t i = 4; i < 240 && i < good.size(); i++) {
        for (unsigned char v : {0x00, 0xff, 0x7f, 0x80}) {
            std::string bad = good;
            bad[i] = (char)v;
            cases.push_back(bad);
        }
    }
    /* Entry counts and offsets at their extremes. */
    std::string huge = good;
    huge[0x14] = '\xff';
    huge[0x15] = '\xff';
    cases.push_back(huge);
    for (auto &c : cases) {
        VoRef<IVoMemStream> m;
        ASSERT_EQ(VoMemStream__new(m.out(), c.data(), c.size(), VOSTREAM_READ), 0);
        VoRef<IVoFormatParser> p;
        ASSERT_EQ(VoFmtParser__new(m.get(), nullptr, p.out()), 0);
        EXPECT_GE(p->pump(), 0);
        for (auto &kv : itemsOf(p.get()))
            EXPECT_EQ(kv.first.rfind("EXIF-", 0), 0u) << kv.first;
        p->releaseStream();
    }
}

} // namespace
