/* The ID3 probe. Every frame length is bounded by the tag it lies in, texts
 * are decoded within the slice, and a picture is collected into memory that
 * grows with the bytes actually read. */
#include "media/vofmt_id3.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>
#include <vector>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brutil.h"
#include "net/vodht.h"

// The log tag passed to every brlog and brhexdump call in this file.
#define TAG "ID3"

namespace {

// Genre names indexed by the numeric genre code, so code 0 is "Blues" and code 17 is "Rock"; a
// TCON text such as "(17)" is reported through id3__genreName with this table.
const char *const kGenres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club - House", "Hardcore", "Terror",
    "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop",
};
// Keeps the table in step with the 0..147 range that id3__genreName accepts, so a lookup never
// runs past the end.
static_assert(sizeof(kGenres) / sizeof(kGenres[0]) == 148, "genres 0-147");

// The parser's states. Each parseSlice call runs the step chosen by the phase; that step consumes
// some bytes and picks the next phase, and PH_DONE ends the parse.
enum Phase {
    PH_HEADER,
    PH_EXTHDR,
    PH_FRAME,
    PH_TEXT,
    PH_GENRE,
    PH_COMMENT,
    PH_MCDI,
    PH_PICHDR,
    PH_PICDATA,
    PH_SKIP,
    PH_PREFIX,        /* the bytes a frame's flags put before its content */
    PH_COLLECT_TAG,   /* an unsynchronised version 2.2/2.3 tag, gathered whole */
    PH_COLLECT_FRAME, /* an unsynchronised version 2.4 frame, gathered whole */
    PH_DONE,
};

/* Frame flags (second flag byte and first, as one 16-bit number). */
const unsigned F23_COMPRESSED = 0x0080, F23_ENCRYPTED = 0x0040, F23_GROUPED = 0x0020;
// Version 2.4 puts these flags on other bits than 2.3. A set data-length flag puts four bytes
// before the content, and a set group flag puts one more.
const unsigned F24_GROUPED = 0x0040, F24_COMPRESSED = 0x0008, F24_ENCRYPTED = 0x0004,
               F24_UNSYNC = 0x0002, F24_DATALENGTH = 0x0001;
/* Tag header flags. */
const unsigned TAG_UNSYNC = 0x80, TAG_EXTENDED = 0x40;

// Four 7-bit groups, most significant first, so bytes 00 00 01 7F give 255; the top bit of each
// byte is not masked, so frameHeader() only uses it once all four top bits are clear.
uint32_t synchsafe(const uint8_t *p)
{
    return (uint32_t)p[0] << 21 | (uint32_t)p[1] << 14 | (uint32_t)p[2] << 7 | p[3];
}

// Big-endian 32-bit number; the same bytes 00 00 01 7F give 383 here.
uint32_t plain32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Undoes unsynchronisation in place: every 0x00 that follows a 0xFF was
 * inserted by the writer. Answers the new length. */
uint32_t resynchronise(uint8_t *p, uint32_t n)
{
    // j trails i: each byte is copied down, and when a 0xFF is followed by a 0x00 the loop steps
    // over that 0x00, so FF 00 E0 becomes FF E0 and 2 is returned; a 0xFF in the last byte is kept
    // as is.
    uint32_t j = 0;
    for (uint32_t i = 0; i < n; i++) {
        p[j++] = p[i];
        if (p[i] == 0xff && i + 1 < n && p[i + 1] == 0)
            i++;
    }
    return j;
}

// Capacity of text_, terminator included; longer texts are cut by id3__decodeText.
const int TEXT_SIZE = 4096;

// The ID3v2 parser. One instance follows a single tag across slices, keeping its place in phase_
// and the current frame's bounds in the fields below.
class VoFmtImplId3 : public IVoFormatImpl {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int parseSlice(VoFormatImplInfo_t *info) override;
    virtual ~VoFmtImplId3()
    {
        // Drops a half-gathered picture and any unsynchronised buffer still held.
        clearFrame();
        collect_.reset();
    }

private:
    // Version 2.2 uses three-byte frame ids and sizes and has no frame flags.
    bool v22() const { return version_ == 2; }
    int headerLength() const { return v22() ? 6 : 10; }
    // Offset just past the tag: ten header bytes plus the size, so a tag at 0 with size 1000 ends
    // at 1010.
    int64_t tagEnd() const { return tagStart_ + 10 + (int64_t)tagSize_; }
    // Offset just past the current frame. prefix() moves frameStart_ forward and frameSize_ down
    // by the same amount, so this value stays put while the frame is read.
    int64_t frameEnd() const { return frameStart_ + headerLength() + (int64_t)frameSize_; }
    // Called before each frame header and on destruction, so one frame's picture buffer never
    // carries into the next.
    void clearFrame()
    {
        picture_.reset();
        pictureBytes_ = 0;
    }
    // Unpacks frameId_ most significant byte first into out, which needs room for five chars;
    // "TIT2" comes back as it was packed.
    void idText(char *out) const
    {
        int n = v22() ? 3 : 4;
        for (int i = 0; i < n; i++)
            out[i] = (char)((frameId_ >> (8 * (n - 1 - i))) & 0xff);
        out[n] = 0;
    }
    int step(VoFormatImplInfo_t *info);
    int header(VoFormatImplInfo_t *info);
    int extendedHeader(VoFormatImplInfo_t *info);
    int frameHeader(VoFormatImplInfo_t *info);
    int prefix(VoFormatImplInfo_t *info);
    int contentFlags(int handler);
    int collect(VoFormatImplInfo_t *info);
    void runBuffered(VoFormatImplInfo_t *outer, const uint8_t *data, uint32_t length, int64_t offset,
                     bool oneFrame);
    bool dropLong(const char *what);
    int text(VoFormatImplInfo_t *info);
    int comment(VoFormatImplInfo_t *info);
    int mcdi(VoFormatImplInfo_t *info);
    int pictureHeader(VoFormatImplInfo_t *info);
    int pictureData(VoFormatImplInfo_t *info);
    int skip(VoFormatImplInfo_t *info);

    // Current phase; parseSlice routes the two collect phases to collect() and every other phase
    // through step().
    int phase_ = PH_HEADER;
    // Major version from the header, 2 to 4 once header() accepts it.
    int version_ = 0;
    // Offset of the "ID3" bytes, from which tagEnd() is computed.
    int64_t tagStart_ = 0;
    unsigned flags_ = 0;
    // Tag size from the header, not counting the ten header bytes; replaced by the resynchronised
    // length when a whole tag is gathered.
    uint32_t tagSize_ = 0;
    // Offset of the current frame's header, moved past any prefix bytes by prefix().
    int64_t frameStart_ = 0;
    uint32_t frameId_ = 0;
    // Content size, clamped by frameHeader() so the frame ends at or before tagEnd().
    uint32_t frameSize_ = 0;
    unsigned frameFlags_ = 0;
    const char *key_ = nullptr; /* the key of a text frame */
    // Set once a picture has been reported; every later picture frame is skipped.
    bool pictureTaken_ = false;
    // Image type found by pictureHeader(), handed over with the picture when it is reported.
    char mime_[64] = "";
    VoRef<VoMemStream> picture_;
    // Picture bytes taken so far, counted even after a failed write dropped picture_, so
    // pictureData() neither allocates again nor reports.
    uint64_t pictureBytes_ = 0;
    // Decoded text of the current text or comment frame, passed to the sink as it stands.
    char text_[TEXT_SIZE];
    bool tagUnsync_ = false;   /* version 2.2/2.3: the whole tag is unsynchronised */
    bool framesUnsync_ = false; /* version 2.4: every frame's content is */
    bool frameUnsync_ = false;  /* the current frame's content is */
    uint32_t prefix_ = 0;       /* bytes before the current frame's content */
    int handler_ = PH_SKIP;     /* the phase of the current frame's content */
    // Buffer for an unsynchronised tag or frame being gathered; collectWant_ is the size to gather
    // and collected_ the part received so far.
    VoRef<VoMemStream> collect_;
    uint32_t collectWant_ = 0, collected_ = 0;
};

const char *picName(bool v22) { return v22 ? "PIC" : "APIC"; }

// Keeping the collect phases out of step() means runBuffered, which calls step(), cannot start a
// second gather inside a buffered run; step() answers BRERR_RANGE for them.
int VoFmtImplId3::parseSlice(VoFormatImplInfo_t *info)
{
    if (phase_ == PH_COLLECT_TAG || phase_ == PH_COLLECT_FRAME)
        return collect(info);
    return step(info);
}

int VoFmtImplId3::step(VoFormatImplInfo_t *info)
{
    switch (phase_) {
    case PH_HEADER: return header(info);
    case PH_EXTHDR: return extendedHeader(info);
    case PH_FRAME: return frameHeader(info);
    case PH_PREFIX: return prefix(info);
    case PH_TEXT:
    case PH_GENRE: return text(info);
    case PH_COMMENT: return comment(info);
    case PH_MCDI: return mcdi(info);
    case PH_PICHDR: return pictureHeader(info);
    case PH_PICDATA: return pictureData(info);
    case PH_SKIP: return skip(info);
    default: return BRERR_RANGE;
    }
}

/* The extended header is skipped. Its size is a plain number that does not
 * count its own four bytes in version 2.3, a synchsafe one that does in
 * 2.4. A version-2.2 tag with the flag reads no frames (compression, which
 * that flag meant there, is not supported). */
int VoFmtImplId3::extendedHeader(VoFormatImplInfo_t *info)
{
    // The version-2.2 meaning of the flag ends the parse here.
    if (v22()) {
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    const uint8_t *p = info->data;
    // Six bytes are read: the four-byte size and the two flag bytes shown in the log.
    if (info->length <= 5)
        return BRERR_AGAIN;
    uint32_t size = version_ == 4 ? synchsafe(p) : plain32(p);
    // Example: a stated size of 6 means 10 bytes in version 2.3 and 6 in version 2.4; a total
    // under 6, one past the tag, or one VoFmt__fitsCarry refuses ends the parse instead of
    // waiting.
    uint64_t total = version_ == 4 ? (uint64_t)size : (uint64_t)size + 4;
    if (total < 6 || info->offset + (int64_t)total > tagEnd() || !VoFmt__fitsCarry(total)) {
        brlog(TAG, BRLOG_WARNING, "ID3 Ext Hdr: bad size %u\n", size);
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    // The whole extended header must lie in one slice and is consumed in one step.
    if (info->length < total)
        return BRERR_AGAIN;
    brlog(TAG, BRLOG_VERBOSE, "ID3 Ext Hdr: %u 0x%x @ %lld\n", size, (unsigned)(p[4] << 8 | p[5]),
          (long long)info->offset);
    info->used = (uint32_t)total;
    phase_ = PH_FRAME;
    return 0;
}

/* Skips what the frame's flags put before its content (a group byte, a
 * data length), then goes on to its handler or gathers an unsynchronised
 * content first. */
int VoFmtImplId3::prefix(VoFormatImplInfo_t *info)
{
    if (info->length < prefix_)
        return BRERR_AGAIN;
    info->used = prefix_;
    frameStart_ += prefix_;
    frameSize_ -= prefix_;
    prefix_ = 0;
    // The prefix is already consumed, so a gather starts with the content itself and collectWant_
    // excludes the prefix bytes.
    phase_ = frameUnsync_ && frameSize_ > 0 ? PH_COLLECT_FRAME : handler_;
    if (phase_ == PH_COLLECT_FRAME) {
        collectWant_ = frameSize_;
        collected_ = 0;
    }
    return 0;
}

/* Gathers an unsynchronised tag or frame content (bounded by
 * VOFMT_PICTURE_MAX, memory following the bytes read), undoes the
 * unsynchronisation and runs the same steps over the result. */
int VoFmtImplId3::collect(VoFormatImplInfo_t *info)
{
    bool tag = phase_ == PH_COLLECT_TAG;
    // The buffer is allocated once, on the first slice of a gather, for the full size. A failed
    // frame gather falls back to skipping, which still ends at frameEnd() because the frame fields
    // are unchanged.
    if (!collect_ && VoFmt__newPictureBuffer(collect_.out(), collectWant_) < 0) {
        brlog(TAG, BRLOG_WARNING, "ID3: unsynchronised %s of %u bytes skipped\n", tag ? "tag" : "frame",
              collectWant_);
        if (tag) {
            phase_ = PH_DONE;
            return BRERR_RANGE;
        }
        phase_ = PH_SKIP;
        return 0;
    }
    // At most what remains of the gather is taken from this slice; the rest arrives on later
    // calls, with used reporting the part taken.
    uint32_t part = collectWant_ - collected_;
    if (part > info->length)
        part = info->length;
    if (part > 0 && collect_->write(info->data, part) != (int)part) {
        collect_.reset();
        phase_ = tag ? PH_DONE : PH_SKIP;
        return tag ? BRERR_RANGE : 0;
    }
    collected_ += part;
    info->used = part;
    // Not complete yet: the phase stays and the next slice continues the gather.
    if (collected_ < collectWant_)
        return 0;

    char *data = nullptr;
    int n = 0;
    collect_->getBuffer(&data, &n);
    // Resynchronised in place; the result is never longer than what was gathered.
    uint32_t length = resynchronise(reinterpret_cast<uint8_t *>(data), (uint32_t)n);
    // Moving the buffer into held empties collect_ for any later gather while keeping the bytes
    // alive until runBuffered has finished with them.
    VoRef<VoMemStream> held = std::move(collect_);
    if (tag) {
        /* The tag as its writer meant it: its frames and sizes count the
         * resynchronised bytes. */
        tagSize_ = length;
        phase_ = (flags_ & TAG_EXTENDED) ? PH_EXTHDR : PH_FRAME;
        // The frames are read from the buffer at offsets as if the tag body started at tagStart_ +
        // 10; once that run ends the whole tag has been read, so the parse ends here.
        runBuffered(info, reinterpret_cast<uint8_t *>(data), length, tagStart_ + 10, false);
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    uint32_t raw = frameSize_;
    // For the buffered run frameSize_ is the resynchronised length, so frameEnd() falls at the
    // buffer's end and handlers reading frameSize_ bytes stay inside it; the raw size comes back
    // afterwards because the file position is at the raw frame's end.
    frameSize_ = length;
    phase_ = handler_;
    runBuffered(info, reinterpret_cast<uint8_t *>(data), length, frameStart_ + headerLength(), true);
    frameSize_ = raw;
    // All content was consumed from the file, so the next slice starts at the next frame header
    // rather than in PH_SKIP.
    if (phase_ != PH_DONE)
        phase_ = PH_FRAME;
    return 0;
}

/* Runs the steps over bytes held whole in memory, as if they were the file
 * from `offset` on: a tag's frames, or (oneFrame) one frame's content up to
 * its end. */
void VoFmtImplId3::runBuffered(VoFormatImplInfo_t *outer, const uint8_t *data, uint32_t length, int64_t offset,
                               bool oneFrame)
{
    // The copy keeps the outer sink and other fields; only data, length and offset point at the
    // buffer.
    VoFormatImplInfo_t b = *outer;
    b.data = data;
    b.length = length;
    b.offset = offset;
    int idle = 0;
    // In oneFrame mode the loop ends once a handler has finished and returned to PH_FRAME, for
    // example text() going to PH_SKIP and then skip() to PH_FRAME with nothing used.
    while (phase_ != PH_DONE && !(oneFrame && phase_ == PH_FRAME)) {
        b.used = 0;
        b.wanted = 0;
        int rc = step(&b);
        if (rc != 0)
            break; /* finished, or an item cut by the end of the bytes */
        // A step reporting more than it was given would move data past the buffer, so the run
        // stops.
        if (b.used > b.length)
            break;
        b.data += b.used;
        b.length -= b.used;
        b.offset += b.used;
        /* A step that consumes nothing moves the phase on; more than a few
         * in a row would be a loop. */
        idle = b.used == 0 ? idle + 1 : 0;
        if (idle > 4)
            break;
    }
}

/* An item that needs its whole frame in one slice but is longer than the
 * carry and straddles two reads is dropped, the parse goes on. */
bool VoFmtImplId3::dropLong(const char *what)
{
    // A frame that fits the carry returns false and the caller answers BRERR_AGAIN to wait for the
    // rest; otherwise the frame is skipped and the caller answers 0.
    if (VoFmt__fitsCarry(frameSize_))
        return false;
    brlog(TAG, BRLOG_WARNING, "ID3 Fld [%s]: %u bytes across two reads, dropped\n", what, frameSize_);
    phase_ = PH_SKIP;
    return true;
}

int VoFmtImplId3::header(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    if (info->length < 10)
        return BRERR_AGAIN;
    // No tag header here: the magic must match, neither version byte may be 0xFF, and the four
    // size bytes must have their top bits clear.
    if (memcmp(p, "ID3", 3) != 0 || p[3] == 0xff || p[4] == 0xff || (p[6] | p[7] | p[8] | p[9]) & 0x80)
        return BRERR_NOENT;
    tagStart_ = info->offset;
    version_ = p[3];
    flags_ = p[5];
    // Same arithmetic as synchsafe(p + 6).
    tagSize_ = (uint32_t)p[6] << 21 | (uint32_t)p[7] << 14 | (uint32_t)p[8] << 7 | p[9];
    // The ten header bytes are consumed even when the version is refused below.
    info->used = 10;
    brlog(TAG, BRLOG_VERBOSE, "ID3 Hdr: ID3v2.%lld.%d 0x%x %u @ %lld\n", (long long)version_, p[4], flags_,
          tagSize_, (long long)tagStart_);
    if (version_ < 2 || version_ > 4) {
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    // Version 2.4 marks unsynchronisation per frame instead, so there the flag only sets
    // framesUnsync_, which contentFlags() applies to each handled frame.
    tagUnsync_ = (flags_ & TAG_UNSYNC) && version_ < 4;
    framesUnsync_ = (flags_ & TAG_UNSYNC) && version_ == 4;
    // An empty unsynchronised tag has nothing to gather and goes straight to its frames.
    if (tagUnsync_ && tagSize_ > 0) {
        phase_ = PH_COLLECT_TAG;
        collectWant_ = tagSize_;
        collected_ = 0;
        return 0;
    }
    phase_ = (flags_ & TAG_EXTENDED) ? PH_EXTHDR : PH_FRAME;
    return 0;
}

int VoFmtImplId3::frameHeader(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    int hl = headerLength();
    /* A frame header that would not fit inside the tag ends it. */
    if (info->offset + hl > tagEnd()) {
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    if (info->length < (uint32_t)hl)
        return BRERR_AGAIN;
    // A new frame starts, so any earlier picture buffer is dropped.
    clearFrame();
    // A zero byte where an id would start is padding, which runs to the tag's end, so nothing more
    // is read.
    if (p[0] == 0) {
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Pad: 0x00 x %u\n", (unsigned)(tagEnd() - info->offset));
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    frameStart_ = info->offset;
    if (v22()) {
        // Version 2.2: three-byte id, three-byte plain size, no flags.
        frameId_ = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        frameSize_ = (uint32_t)p[3] << 16 | (uint32_t)p[4] << 8 | p[5];
        frameFlags_ = 0;
        brlog(TAG, BRLOG_VERBOSE, "ID3 Frm: %c%c%c (0x%06x) %u @ %lld\n", p[0], p[1], p[2], frameId_,
              frameSize_, (long long)frameStart_);
    } else {
        frameId_ = plain32(p);
        /* Version 2.4 sizes are synchsafe; one with a top bit set cannot
         * be, and is read as the plain number some writers put there. */
        bool safe = version_ == 4 && !((p[4] | p[5] | p[6] | p[7]) & 0x80);
        frameSize_ = safe ? synchsafe(p + 4) : plain32(p + 4);
        frameFlags_ = (unsigned)(p[8] << 8 | p[9]);
        brlog(TAG, BRLOG_VERBOSE, "ID3 Frm: %c%c%c%c (0x%08x) %u 0x%x @ %lld\n", p[0], p[1], p[2], p[3],
              frameId_, frameSize_, frameFlags_, (long long)frameStart_);
    }
    /* A frame never reaches past its tag. */
    int64_t room = tagEnd() - frameStart_ - hl;
    // Example: with tagEnd() at 1010, a 10-byte header at 1000 leaves room 0, so any stated size
    // becomes 0 and the frame is empty.
    if ((int64_t)frameSize_ > room)
        frameSize_ = (uint32_t)room;
    // Only the header is consumed here; the content is read by the phase chosen below.
    info->used = (uint32_t)hl;
    // At the most detailed log levels, up to 32 content bytes that are already in this slice are
    // dumped.
    if (brlog__getLevel() > 31) {
        uint32_t avail = info->length - (uint32_t)hl;
        uint32_t n = frameSize_ < avail ? frameSize_ : avail;
        brhexdump(TAG, BRLOG_DEBUG, p + hl, (int)(n < 32 ? n : 32), 0);
    }
    char id[5];
    idText(id);
    struct Handler {
        const char *id23, *id22;
        int phase;
        const char *key;
    };
    // Handled frames by their 2.3/2.4 and 2.2 ids, with the phase that reads the content and the
    // key it is reported under; COMM and MCDI both lead to an album id.
    static const Handler handlers[] = {
        {"TIT2", "TT2", PH_TEXT, VOFMT_KEY_TITLE},   {"TPE1", "TP1", PH_TEXT, VOFMT_KEY_ARTIST},
        {"TALB", "TAL", PH_TEXT, VOFMT_KEY_ALBUM},   {"TRCK", "TRK", PH_TEXT, VOFMT_KEY_TRACK},
        {"TCON", "TCO", PH_GENRE, VOFMT_KEY_GENRE},  {"COMM", "COM", PH_COMMENT, VOFMT_KEY_ALBUMID},
        {"MCDI", "MCI", PH_MCDI, VOFMT_KEY_ALBUMID}, {"APIC", "PIC", PH_PICHDR, VOFMT_KEY_THUMBNAIL},
    };
    for (const Handler &h : handlers) {
        if (strcmp(id, v22() ? h.id22 : h.id23) == 0) {
            key_ = h.key;
            // key_ stays set until the next handled frame; contentFlags() decides how the content
            // is reached.
            return contentFlags(h.phase);
        }
    }
    if (v22())
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Frm-Ign: %c%c%c (0x%06x) %u\n", id[0], id[1], id[2], frameId_, frameSize_);
    else
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Frm-Ign: %c%c%c%c (0x%08x) %u 0x%x\n", id[0], id[1], id[2], id[3], frameId_,
              frameSize_, frameFlags_);
    // Any frame not in the table is skipped whole.
    phase_ = PH_SKIP;
    return 0;
}

/* What the frame flags mean for a handled frame's content: compressed or
 * encrypted content is skipped; a group byte and a data length come before
 * the content; unsynchronised content is gathered and resynchronised. */
int VoFmtImplId3::contentFlags(int handler)
{
    unsigned f = frameFlags_;
    uint32_t pre = 0;
    bool skipIt = false;
    frameUnsync_ = false;
    // Version 2.2 has no frame flags, so there pre stays 0 and no frame is skipped by flag.
    if (version_ == 3) {
        skipIt = f & (F23_COMPRESSED | F23_ENCRYPTED);
        pre = (f & F23_GROUPED) ? 1 : 0;
    } else if (version_ == 4) {
        skipIt = f & (F24_COMPRESSED | F24_ENCRYPTED);
        // Example: version-2.4 flags 0x0041 (grouped, with a data length) give pre = 1 + 4 = 5
        // bytes before the content.
        pre = ((f & F24_GROUPED) ? 1 : 0) + ((f & F24_DATALENGTH) ? 4 : 0);
        frameUnsync_ = (f & F24_UNSYNC) || framesUnsync_;
    }
    // A prefix longer than the frame leaves no content, so the frame is skipped.
    if (skipIt || pre > frameSize_) {
        char id[5];
        idText(id);
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Frm-Ign: %s: flags 0x%x\n", id, f);
        phase_ = PH_SKIP;
        return 0;
    }
    handler_ = handler;
    prefix_ = pre;
    // With a prefix, prefix() takes it first and then starts the gather or the handler itself.
    if (pre > 0) {
        phase_ = PH_PREFIX;
    } else if (frameUnsync_ && frameSize_ > 0) {
        phase_ = PH_COLLECT_FRAME;
        collectWant_ = frameSize_;
        collected_ = 0;
    } else {
        phase_ = handler;
    }
    return 0;
}

int VoFmtImplId3::skip(VoFormatImplInfo_t *info)
{
    // Consumes up to the frame's end, one slice at a time; reaching exactly that end moves on to
    // the next frame header.
    int64_t rest = frameEnd() - info->offset;
    if (rest <= 0) {
        phase_ = PH_FRAME;
        return 0;
    }
    info->used = rest < (int64_t)info->length ? (uint32_t)rest : info->length;
    if (info->used == rest)
        phase_ = PH_FRAME;
    return 0;
}

int VoFmtImplId3::text(VoFormatImplInfo_t *info)
{
    char id[5];
    idText(id);
    // The whole frame must be in one slice; frames too long for that go through dropLong().
    if (info->length < frameSize_)
        return dropLong(id) ? 0 : BRERR_AGAIN;
    const uint8_t *p = info->data;
    text_[0] = 0;
    // The first content byte is the text encoding, the rest is the text.
    if (frameSize_ > 0)
        id3__decodeText(p[0], p + 1, frameSize_ - 1, text_, TEXT_SIZE);
    if (text_[0]) {
        int n = -1;
        // A genre text opening with "(" and a number, such as "(17)", is reported by name
        // ("Rock"); a number outside 0..147 gives "Unknown". Any other genre text is reported as
        // written.
        if (phase_ == PH_GENRE && text_[0] == '(' && sscanf(text_, "(%d)", &n) == 1) {
            const char *name = id3__genreName(n);
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: '%s' --> '%s'\n", id, text_, name);
            info->sink->notifyItemFound(key_, VOTYPE_CSTR, (void *)name);
        } else {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: '%s'\n", id, text_);
            info->sink->notifyItemFound(key_, VOTYPE_CSTR, text_);
        }
    }
    // The whole frame is consumed; skip() then finds nothing left and returns to PH_FRAME.
    info->used = frameSize_;
    phase_ = PH_SKIP;
    return 0;
}

int VoFmtImplId3::comment(VoFormatImplInfo_t *info)
{
    if (info->length < frameSize_)
        return dropLong(v22() ? "COM" : "COMM") ? 0 : BRERR_AGAIN;
    const uint8_t *p = info->data;
    info->used = frameSize_;
    phase_ = PH_SKIP;
    // A comment shorter than its encoding and language bytes is consumed without a report.
    if (frameSize_ < 4)
        return 0;
    int enc = p[0];
    const uint8_t *lang = p + 1;
    char desc[256];
    desc[0] = 0;
    // The description starts after the encoding byte and three language bytes; the answer is the
    // bytes it took, terminator included, so the comment text is decoded from just after it.
    int used = id3__decodeText(enc, p + 4, frameSize_ - 4, desc, sizeof(desc));
    text_[0] = 0;
    // A negative answer (unknown encoding or byte-order mark) leaves text_ empty, so nothing is
    // reported.
    if (used >= 0 && (uint32_t)used <= frameSize_ - 4)
        id3__decodeText(enc, p + 4 + used, frameSize_ - 4 - (uint32_t)used, text_, TEXT_SIZE);
    // Used only to choose how the language bytes are shown in the log.
    bool printable = lang[0] >= 32 && lang[0] <= 126 && lang[1] >= 32 && lang[1] <= 126 && lang[2] >= 32 &&
                     lang[2] <= 126;
    if (!text_[0])
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [COMM]: 0x%x '%c%c%c' (0x%02x%02x%02x) '%s'.(empty)\n", enc,
              printable ? lang[0] : '?', printable ? lang[1] : '?', printable ? lang[2] : '?', lang[0], lang[1],
              lang[2], desc);
    else if (printable)
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [COMM]: 0x%x '%c%c%c' (0x%02x%02x%02x) '%s'.'%s'\n", enc, lang[0],
              lang[1], lang[2], lang[0], lang[1], lang[2], desc, text_);
    else
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [COMM]: 0x%x 0x%02x%02x%02x '%s'.'%s'\n", enc, lang[0], lang[1],
              lang[2], desc, text_);
    // Only comments with these two descriptions yield a value: the text is hashed and the hash
    // reported as the album id.
    if (text_[0] && (strcmp(desc, "iTunes_CDDB_IDs") == 0 || strcmp(desc, "iTunes_CDDB_1") == 0)) {
        char hash[VODHT_HASH_SIZE];
        if (VoDHT__hashName(text_, -1, hash, sizeof(hash), 0) >= 0) {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [COMM]: ==> '%s'\n", hash);
            info->sink->notifyItemFound(VOFMT_KEY_ALBUMID, VOTYPE_CSTR, hash);
        }
    }
    return 0;
}

int VoFmtImplId3::mcdi(VoFormatImplInfo_t *info)
{
    if (info->length < frameSize_)
        return dropLong(v22() ? "MCI" : "MCDI") ? 0 : BRERR_AGAIN;
    info->used = frameSize_;
    phase_ = PH_SKIP;
    if (frameSize_ == 0)
        return 0;
    // Two hex chars per byte plus the terminator, so a 3-byte frame needs 7 chars; the hex text of
    // the whole frame is what gets hashed into the album id.
    std::vector<char> hex((size_t)frameSize_ * 2 + 1);
    brhex__encode(hex.data(), (int)hex.size(), info->data, (int)frameSize_);
    char hash[VODHT_HASH_SIZE];
    if (hex[0] && VoDHT__hashName(hex.data(), -1, hash, sizeof(hash), 0) >= 0) {
        brlog(TAG, BRLOG_VERBOSE2, v22() ? "ID3 Fld [MCI]: 0x%s ==> '%s'\n" : "ID3 Fld [MCDI]: 0x%s ==> '%s'\n",
              hex.data(), hash);
        info->sink->notifyItemFound(VOFMT_KEY_ALBUMID, VOTYPE_CSTR, hash);
    }
    return 0;
}

/* Offset of the first zero unit at or after `from` in p[0..n) (units of
 * `width` bytes, aligned to `from` when width is 2), or -1. */
int findTerminator(const uint8_t *p, uint32_t from, uint32_t n, int width, bool aligned)
{
    // With aligned false a two-byte terminator is also found at odd offsets; the search stops
    // where a whole unit no longer fits before n.
    for (uint32_t i = from; i + (uint32_t)width <= n; i += (aligned ? (uint32_t)width : 1u)) {
        if (p[i] == 0 && (width == 1 || p[i + 1] == 0))
            return (int)i;
    }
    return -1;
}

int VoFmtImplId3::pictureHeader(VoFormatImplInfo_t *info)
{
    const char *nm = picName(v22());
    // Only the first picture with content is reported; later ones are skipped whole.
    if (pictureTaken_) {
        brlog(TAG, BRLOG_WARNING, "ID3 Fld [%s]: Skipping multiple %ss!\n", nm, nm);
        phase_ = PH_SKIP;
        return 0;
    }
    // The header is looked for within the frame's first 133 (version 2.2) or 165 bytes, or the
    // whole frame if shorter; a header ending later is treated as truncated.
    uint32_t need = frameSize_ < (v22() ? 133u : 165u) ? frameSize_ : (v22() ? 133u : 165u);
    if (info->length < need)
        return BRERR_AGAIN;
    const uint8_t *p = info->data;
    // Every early return below leaves PH_SKIP, so a bad header skips the rest of the frame.
    phase_ = PH_SKIP;
    if (need < 2) {
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: Truncated Field!\n", nm);
        return 0;
    }
    int enc = p[0];
    uint32_t pos;
    if (v22()) {
        if (need < 5)
            return 0;
        // Version 2.2 stores a three-letter image format instead of a MIME type; only PNG and JPG
        // are accepted.
        if (memcmp(p + 1, "PNG", 3) == 0)
            strcpy(mime_, "image/png");
        else if (memcmp(p + 1, "JPG", 3) == 0)
            strcpy(mime_, "image/jpeg");
        else {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [PIC]: Unknown Image format: %c%c%c\n", p[1], p[2], p[3]);
            return 0;
        }
        pos = 4;
    } else {
        int z = findTerminator(p, 1, need, 1, true);
        if (z < 0) {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [APIC]: Truncated Field!\n");
            return 0;
        }
        // The MIME text runs from byte 1 up to its terminator; at most 40 bytes of it are
        // converted.
        uint32_t mlen = (uint32_t)z - 1;
        brstr__latin1ToUtf8(p + 1, (int)(mlen < 40 ? mlen : 40), mime_, sizeof(mime_));
        if (mime_[0] == '-') {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [APIC]: Image Link Unsupported!\n");
            return 0;
        }
        pos = (uint32_t)z + 1;
    }
    if (pos >= need) {
        brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: Truncated Field!\n", nm);
        return 0;
    }
    unsigned picType = p[pos++];
    char desc[200];
    desc[0] = 0;
    int end;
    if (enc == 0) {
        end = findTerminator(p, pos, need, 1, true);
        if (end < 0) {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: Truncated Field!\n", nm);
            return 0;
        }
        brstr__latin1ToUtf8(p + pos, end - (int)pos, desc, sizeof(desc));
        end += 1;
    } else if (enc == 3 && !v22()) {
        /* UTF-8, ended by one zero byte (version 2.4 writers default to it). */
        end = findTerminator(p, pos, need, 1, true);
        if (end < 0) {
            brlog(TAG, BRLOG_VERBOSE2, "ID3 Fld [%s]: Truncated Field!\n", nm);
            return 0;
        }
        id3__decodeText(3, p + pos, (uint32_t)end - pos, desc, sizeof(desc));
        end += 1;
    } else if (enc == 1 || (enc == 2 && !v22())) {
        /* UTF-16, with a byte-order mark (1) or big-endian without (2). */
        end = findTerminator(p, pos, need, 2, !v22());
        if (end < 0) {
            brlog(TAG, BRLOG_WARNING, "ID3 Fld-Err [%s]: Malformed Field!\n", nm);
            return 0;
        }
        id3__decodeText(enc, p + pos, (uint32_t)end - pos, desc, sizeof(desc));
        end += 2;
    } else {
        brlog(TAG, BRLOG_WARNING, "ID3 Fld-Err [%s]: (UNK ENC BYTE: 0x%x)\n", nm, enc);
        return 0;
    }
    // Example for version 2.3: encoding 0, "image/jpeg" with its zero at 11, the type at 12 and an
    // empty description ended at 13 give used 14, so pictureData() starts at the image bytes.
    info->used = (uint32_t)end;
    brlog(TAG, BRLOG_VERBOSE, "ID3 Fld [%s]: '%s' 0x%x '%s' [%u] @ %lld\n", nm, mime_, picType, desc,
          (unsigned)end, (long long)info->offset);
    phase_ = PH_PICDATA;
    return 0;
}

int VoFmtImplId3::pictureData(VoFormatImplInfo_t *info)
{
    const char *nm = picName(v22());
    int64_t rest = frameEnd() - info->offset;
    if (rest > 0) {
        uint32_t part = rest < (int64_t)info->length ? (uint32_t)rest : info->length;
        // The buffer is sized for the rest of the frame on the first call only; pictureBytes_
        // above 0 with no buffer means an earlier write failed.
        if (!picture_ && pictureBytes_ == 0) {
            brlog(TAG, BRLOG_VERBOSE, "ID3 Fld [%s]: START\n", nm);
            if (VoFmt__newPictureBuffer(picture_.out(), (uint64_t)rest) < 0) {
                brlog(TAG, BRLOG_WARNING, "ID3 Fld [%s]: Skipping picture of %lld bytes\n", nm, (long long)rest);
                phase_ = PH_SKIP;
                return 0;
            }
        }
        brlog(TAG, BRLOG_VERBOSE, "ID3 Fld [%s]: WRITE %u\n", nm, part);
        brhexdump(TAG, BRLOG_VERBOSE2, info->data, (int)(part < 16 ? part : 16), 0);
        // A short write drops the buffer, but the bytes are still counted and consumed so the
        // frame ends in the right place.
        if (picture_ && picture_->write(info->data, part) != (int)part)
            picture_.reset();
        pictureBytes_ += part;
        info->used = part;
        rest -= part;
    }
    if (rest > 0)
        return 0;
    brlog(TAG, BRLOG_VERBOSE, "ID3 Fld [%s]: DONE%s\n", nm, pictureBytes_ ? "" : " (EMPTY)");
    // Reported only when the buffer survived and holds bytes; an empty frame sets nothing.
    if (picture_ && pictureBytes_) {
        VoFmt__reportPicture(info->sink, picture_.get(), mime_);
        pictureTaken_ = true;
    }
    picture_.reset();
    // The frame is done, so the next step reads the next frame header directly.
    phase_ = PH_FRAME;
    return 0;
}

class VoFmtImplFactId3 : public IVoFormatImplFact {
public:
    const char *getName() override { return "ID3"; }
    int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) override
    {
        const uint8_t *p = info->data;
        uint32_t n = info->length;
        const uint8_t *hit = nullptr;
        // The tag may start anywhere in the first slice; the first "ID3" found is taken.
        for (uint32_t i = 0; i + 3 <= n; i++)
            if (p[i] == 'I' && p[i + 1] == 'D' && p[i + 2] == '3') {
                hit = p + i;
                break;
            }
        if (!hit || (uint32_t)(p + n - hit) < 10)
            return BRERR_INVAL;
        // The same checks header() makes, so stray "ID3" bytes without a valid header are refused.
        if (hit[3] == 0xff || hit[4] == 0xff || (hit[6] | hit[7] | hit[8] | hit[9]) & 0x80)
            return BRERR_INVAL;
        if (hit[3] < 2 || hit[3] > 4) {
            brlog(TAG, BRLOG_WARNING, "ID3v2.%d.%d unsupported!\n", hit[3], hit[4]);
            return BRERR_INVAL;
        }
        VoFmtImplId3 *impl = new (std::nothrow) VoFmtImplId3();
        if (!impl)
            return BRERR_NOMEM;
        // The bytes before the match are marked used, so the parser's first step meets the tag
        // header at the start of its data.
        info->used = (uint32_t)(hit - p);
        *out = impl;
        return 0;
    }
};

// The one factory instance, handed out by VoFmtImplId3__factory.
VoFmtImplFactId3 gFactory;

} // namespace

IVoFormatImplFact *VoFmtImplId3__factory(void) { return &gFactory; }

const char *id3__genreName(int n)
{
    // Codes outside the table, negative ones included, give "Unknown".
    if (n < 0 || n > 147)
        return "Unknown";
    return kGenres[n];
}

int id3__decodeText(int encoding, const uint8_t *bytes, uint32_t length, char *out, int n)
{
    if (n <= 0)
        return BRERR_INVAL;
    out[0] = 0;
    // Latin-1 and UTF-8 end at the first zero byte or at length; the answer counts the zero, so
    // "ab\0c" gives 3.
    if (encoding == 0 || encoding == 3) {
        const void *z = memchr(bytes, 0, length);
        uint32_t len = z ? (uint32_t)((const uint8_t *)z - bytes) : length;
        if (encoding == 0) {
            if (len > 0)
                brstr__latin1ToUtf8(bytes, (int)len, out, n);
            out[n - 1] = 0;
        } else {
            // UTF-8 is copied without conversion, cut at n - 1 bytes.
            uint32_t c = len < (uint32_t)(n - 1) ? len : (uint32_t)(n - 1);
            memcpy(out, bytes, c);
            out[c] = 0;
        }
        return (int)(z ? len + 1 : len);
    }
    if (encoding == 1 || encoding == 2) {
        // UTF-16 ends at the first zero pair on an even offset; an odd last byte is ignored.
        uint32_t units = length / 2, len = units;
        for (uint32_t i = 0; i < units; i++)
            if (bytes[2 * i] == 0 && bytes[2 * i + 1] == 0) {
                len = i;
                break;
            }
        // Example: encoding 1 with FF FE 41 00 00 00 has 3 units, ends at unit 2, consumes 6 bytes
        // and decodes little-endian to "A".
        int consumed = (int)(len < units ? 2 * len + 2 : 2 * len);
        uint32_t first = 0;
        bool little = false;
        if (encoding == 1) {
            if (len < 1)
                return consumed;
            if (bytes[0] == 0xff && bytes[1] == 0xfe)
                little = true;
            else if (!(bytes[0] == 0xfe && bytes[1] == 0xff)) {
                brlog(TAG, BRLOG_WARNING, "ID3 Str-Err: (UNK UNI BOM: 0x%x)\n", (unsigned)(bytes[0] << 8 | bytes[1]));
                return BRERR_INVAL;
            }
            first = 1;
        }
        // A text holding only the byte-order mark gives an empty string.
        if (len <= first)
            return consumed;
        std::vector<uint16_t> u(len - first);
        for (uint32_t i = first; i < len; i++) {
            const uint8_t *b = bytes + 2 * i;
            u[i - first] = little ? (uint16_t)(b[1] << 8 | b[0]) : (uint16_t)(b[0] << 8 | b[1]);
        }
        /* A mark inside the text would be taken as one by the converter. */
        if (u[0] == 0xfeff || u[0] == 0xfffe)
            u[0] = 0xfeff;
        brstr__utf16ToUtf8(u.data(), (int)u.size(), out, n);
        out[n - 1] = 0;
        return consumed;
    }
    // Any other encoding byte is refused, and out is left empty.
    brlog(TAG, BRLOG_WARNING, "ID3 Str-Err: (UNK ENC BYTE: 0x%x)\n", (unsigned)encoding);
    return BRERR_INVAL;
}
