/* The MP4 probe. Box sizes are untrusted: a box ends no later than its
 * parent, reads inside a box never pass its end, 64-bit sizes are checked
 * for overflow, and the stack is 10 boxes deep. */
#include "media/vofmt_aac.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "core/brlog.h"
#include "core/brutil.h"
#include "media/vofmt_id3.h"
#include "net/vodht.h"

// Reads tags from MP4-family files as a state machine fed one slice at a time. parseSlice runs the
// step named by phase_, and each step either consumes bytes through info->used or returns
// BRERR_AGAIN when the slice is too short for what it must read at once. A stack of Box records
// tracks the path from a top-level box down to a data box. header reads a box, dispatch picks by
// depth and type whether to descend, read or skip, and ascend pops when a box's bytes are used up.
// Values go to the sink as strings and the cover picture as a memory stream, and the walk stops
// once the moov box is finished.
#define TAG "AAC"

namespace {

// Packs four characters big-endian, first character in the top byte, so "moov" gives 0x6D6F6F76
// and compares directly with the type word header() reads from bytes 4 to 7.
constexpr uint32_t fourcc(const char *s)
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint32_t)(uint8_t)s[3];
}

// Item names beginning with byte 0xA9 are split into separate literals where the next character is
// a hex digit, which would otherwise extend the \xa9 escape.
const uint32_t T_MOOV = fourcc("moov"), T_MVHD = fourcc("mvhd"), T_UDTA = fourcc("udta"),
               T_META = fourcc("meta"), T_ILST = fourcc("ilst"), T_DATA = fourcc("data"),
               T_MEAN = fourcc("mean"), T_NAME = fourcc("name"), T_FTYP = fourcc("ftyp"),
               T_NAM = fourcc("\xa9nam"), T_ART = fourcc("\xa9" "ART"), T_ALB = fourcc("\xa9" "alb"),
               T_GEN = fourcc("\xa9gen"), T_GNRE = fourcc("gnre"), T_TRKN = fourcc("trkn"),
               T_FREEFORM = fourcc("----"), T_COVR = fourcc("covr"), T_PLID = fourcc("plID");

/* Seconds from 1904-01-01 to 1970-01-01. */
const int64_t MAC_EPOCH = 2082844800;

// Steps of the walk; phase_ holds one and parseSlice maps each to its handler. PH_DONE has no case
// there, so once it is reached every further call returns BRERR_RANGE.
enum Phase {
    PH_FTYP = 1,
    PH_HEADER = 2,
    PH_DISPATCH = 3,
    PH_SKIP = 4,
    PH_DESCEND = 5,
    PH_ASCEND = 6,
    PH_MVHD = 7,
    PH_META = 8,
    PH_DATAHDR = 10,
    PH_BINARY = 11,
    PH_TEXT = 12,
    PH_IMAGE = 13,
    PH_IMAGEDATA = 14,
    PH_MEAN = 15,
    PH_NAME = 16,
    PH_DONE = 17,
};

// One open box. offset is the file position of its header and size is its full length including
// that header, so offset + size is where the next sibling starts. flags is set only on item boxes:
// value 1 records a matching mean box and value 2 a matching name box, and text() needs both
// before it hashes a freeform text.
struct Box {
    int64_t offset;
    int64_t size;
    uint32_t type;
    unsigned flags;
};

/* A type for the log: 0xA9 (and any other non-printable byte) as a blank. */
struct TypeText {
    char c[5];
    explicit TypeText(uint32_t t)
    {
        // Bytes are taken from the top of the word down, the same order fourcc packs them, so the
        // text reads as the type was written.
        for (int i = 0; i < 4; i++) {
            unsigned char b = (unsigned char)(t >> (24 - 8 * i));
            c[i] = b >= 32 && b < 127 ? (char)b : ' ';
        }
        c[4] = 0;
    }
};

class VoFmtImplAac : public IVoFormatImpl {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int parseSlice(VoFormatImplInfo_t *info) override;
    virtual ~VoFmtImplAac() = default;

private:
    // cur() is the box being parsed at depth_. item() is its parent, which at depth 5 is the ilst
    // item whose data, mean or name box is current. At depth 0, item() falls back to the same slot
    // as cur().
    Box &cur() { return stack_[depth_]; }
    Box &item() { return stack_[depth_ > 0 ? depth_ - 1 : 0]; }
    int64_t end(const Box &b) const { return b.offset + b.size; }
    // Bytes left in the current box from the parse position; this is negative once the position is
    // past the box's end, which text() and skip() test for.
    int64_t rest(const VoFormatImplInfo_t *info) { return end(cur()) - info->offset; }
    /* 0 fine, 1 end of the parent, -1 beyond the parent or negative. */
    int check(int64_t off);
    int header(VoFormatImplInfo_t *info);
    int dispatch(VoFormatImplInfo_t *info);
    int skip(VoFormatImplInfo_t *info);
    int ascend();
    int mvhd(VoFormatImplInfo_t *info);
    int dataHeader(VoFormatImplInfo_t *info);
    int binary(VoFormatImplInfo_t *info);
    int text(VoFormatImplInfo_t *info);
    int image(VoFormatImplInfo_t *info);
    int imageData(VoFormatImplInfo_t *info);
    void report(VoFormatImplInfo_t *info, const char *key, const char *value)
    {
        info->sink->notifyItemFound(key, VOTYPE_CSTR, (void *)value);
    }
    void reportHash(VoFormatImplInfo_t *info, const char *source, char *out)
    {
        if (VoDHT__hashName(source, -1, out, VODHT_HASH_SIZE, 0) >= 0)
            report(info, VOFMT_KEY_ALBUMID, out);
    }

    // Walk state kept between slices. depth_ indexes stack_ and stays at most VOFMT_AAC_STACK - 1,
    // because PH_DESCEND refuses a push when depth_ + 2 exceeds the limit.
    int phase_ = PH_FTYP;
    int depth_ = 0;
    Box stack_[VOFMT_AAC_STACK] = {};
    unsigned dataType_ = 0;
    const char *mime_ = nullptr;
    // Cover state: picture_ is allocated on the first image bytes and released after each image.
    // pictureDone_ keeps later covers from being read, and pictureBytes_ counts what was consumed
    // of the current image, even after a failed write.
    VoRef<VoMemStream> picture_;
    bool pictureDone_ = false;
    uint64_t pictureBytes_ = 0;
    // Buffer for one text value, NUL-terminated; longer values are cut to 4095 bytes.
    char text_[4096];
};

int VoFmtImplAac::check(int64_t off)
{
    if (off < 0) {
        brlog(TAG, BRLOG_ERROR, "[%d]Box Check: Negative offset! [%d]%lld\n", depth_, depth_, (long long)off);
        return -1;
    }
    // Top-level boxes have no parent to bound them, so only a negative offset is refused there.
    if (depth_ == 0)
        return 0;
    const Box &parent = stack_[depth_ - 1];
    int64_t pend = end(parent);
    if (off == pend) {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box Check: End of parent box [%d]%lld\n", depth_, depth_ - 1,
              (long long)pend);
        return 1;
    }
    if (off > pend) {
        brlog(TAG, BRLOG_ERROR, "[%d]Box Check: Beyond end of parent box! [%d]%lld < [%d]%lld\n", depth_,
              depth_ - 1, (long long)pend, depth_, (long long)off);
        return -1;
    }
    return 0;
}

// Runs one step of the walk. The ftyp check consumes nothing, so header() then reads that same box
// at depth 0 and dispatch() skips it like any top-level box other than moov.
int VoFmtImplAac::parseSlice(VoFormatImplInfo_t *info)
{
    switch (phase_) {
    case PH_FTYP:
        if (info->length < 8)
            return BRERR_AGAIN;
        if (memcmp(info->data + 4, "ftyp", 4) != 0)
            return BRERR_NOENT;
        phase_ = PH_HEADER;
        return 0;
    case PH_HEADER: return header(info);
    case PH_DISPATCH: return dispatch(info);
    case PH_SKIP: return skip(info);
    case PH_ASCEND: return ascend();
    case PH_DESCEND:
        // With a limit of 10 the deepest slot is index 9, so a push from depth 9 is refused and
        // the box is skipped whole instead.
        if (depth_ + 2 > VOFMT_AAC_STACK) {
            brlog(TAG, BRLOG_WARNING, "[%d]Box Push: Too deep!\n", depth_);
            phase_ = PH_SKIP;
            return 0;
        }
        {
            // The type is taken before depth_ moves so the log names the box being entered; the
            // new slot is cleared here and filled by header().
            TypeText t(cur().type);
            depth_++;
            cur() = Box{};
            brlog(TAG, BRLOG_VERBOSE, "[%d]Box Push: '%s'\n", depth_, t.c);
        }
        phase_ = PH_HEADER;
        return 0;
    case PH_MVHD: return mvhd(info);
    // Unlike the other containers, meta carries 4 bytes of version and flags before its children;
    // they are consumed here so that header() starts at the first child. A meta box too short to
    // hold them is skipped.
    case PH_META:
        if (rest(info) < 4) {
            phase_ = PH_SKIP;
            return 0;
        }
        if (info->length < 4)
            return BRERR_AGAIN;
        info->used = 4;
        phase_ = PH_DESCEND;
        return 0;
    case PH_DATAHDR: return dataHeader(info);
    case PH_BINARY: return binary(info);
    case PH_TEXT: return text(info);
    case PH_IMAGE: return image(info);
    case PH_IMAGEDATA: return imageData(info);
    case PH_MEAN:
    // mean and name hold 4 bytes of version and flags followed by the string, so need is those 4
    // plus the 16 or 15 string bytes compared. phase_ is set to PH_SKIP first so that a box too
    // short simply falls through to skip. It is restored only while the slice must grow.
    case PH_NAME: {
        bool mean = phase_ == PH_MEAN;
        uint32_t need = mean ? 20 : 19;
        phase_ = PH_SKIP;
        if (rest(info) < need)
            return 0;
        if (info->length < need) {
            phase_ = mean ? PH_MEAN : PH_NAME;
            return BRERR_AGAIN;
        }
        // Only the first 16 or 15 string bytes are compared. The bit lands on item(), the
        // enclosing freeform item, where text() checks for both bits; only the prefix is consumed
        // here, and skip() passes the rest.
        if (mean && memcmp(info->data + 4, "com.apple.iTunes", 16) == 0)
            item().flags |= 1;
        if (!mean && memcmp(info->data + 4, "iTunes_CDDB_IDs", 15) == 0)
            item().flags |= 2;
        info->used = need;
        return 0;
    }
    default:
        return BRERR_RANGE;
    }
}

// Reads the header of the next box at the current depth into cur(). An offset at or past the
// parent's end means the parent is finished, so the walk ascends instead. Only the 8 or 16 header
// bytes are consumed; the body is left for the step dispatch() picks.
int VoFmtImplAac::header(VoFormatImplInfo_t *info)
{
    if (check(info->offset) != 0) {
        phase_ = PH_ASCEND;
        return 0;
    }
    const uint8_t *p = info->data;
    if (info->length < 8)
        return BRERR_AGAIN;
    uint64_t size = (uint64_t)p[0] << 24 | (uint64_t)p[1] << 16 | (uint64_t)p[2] << 8 | p[3];
    uint32_t type = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
    uint32_t hl = 8;
    // A 32-bit size of 1 means a 64-bit size follows the type, which makes the header 16 bytes.
    if (size == 1) {
        if (info->length < 16)
            return BRERR_AGAIN;
        size = 0;
        for (int i = 8; i < 16; i++)
            size = size << 8 | p[i];
        hl = 16;
    }
    // Example of the clamp below: at offset 100 with a 64-bit size of 2^64 - 1, size becomes
    // INT64_MAX - 100. end(b) is then INT64_MAX, which check() reports as beyond any parent.
    Box &b = cur();
    b.offset = info->offset;
    b.type = type;
    b.flags = 0;
    /* A size no file offset can hold is taken as running past the parent. */
    b.size = size > (uint64_t)(INT64_MAX - info->offset) ? INT64_MAX - info->offset : (int64_t)size;
    info->used = hl;
    TypeText t(type);
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box Hdr: '%s' %lld @ %lld\n", depth_, t.c, (long long)b.size,
          (long long)b.offset);
    // At log level 32 and above, this also dumps up to 32 bytes that follow the header, as far as
    // the slice holds them.
    if (brlog__getLevel() >= 32) {
        uint32_t avail = info->length - hl;
        brhexdump(TAG, BRLOG_DEBUG, p + hl, (int)(avail < 32 ? avail : 32), 0);
    }
    // A size of 0, whether from the 32-bit or the 64-bit field, stops the whole parse here rather
    // than reading on to the end of the file.
    if (size == 0) {
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    // A box ending exactly at its parent's end is accepted. Only one reaching past it is refused,
    // and the walk then ascends out of the parent.
    if (check(end(b)) < 0) {
        phase_ = PH_ASCEND;
        return 0;
    }
    phase_ = PH_DISPATCH;
    return 0;
}

// Chooses a step by depth and type: moov at depth 0, mvhd or udta at 1, meta at 2, ilst at 3, the
// listed items at 4, and data, mean or name at 5 inside an item. Anything else is skipped,
// including every box at depth 6 or more.
int VoFmtImplAac::dispatch(VoFormatImplInfo_t *info)
{
    uint32_t type = cur().type;
    int next = -1;
    switch (depth_) {
    case 0:
        if (type == T_MOOV)
            next = PH_DESCEND;
        break;
    case 1:
        if (type == T_MVHD)
            next = PH_MVHD;
        else if (type == T_UDTA)
            next = PH_DESCEND;
        break;
    case 2:
        if (type == T_META)
            next = PH_META;
        break;
    case 3:
        if (type == T_ILST)
            next = PH_DESCEND;
        break;
    case 4:
        // At log level 32 or more every item is entered, so its data boxes are logged even when no
        // key is reported for them.
        if (type == T_NAM || type == T_ART || type == T_ALB || type == T_GEN || type == T_GNRE || type == T_TRKN ||
            type == T_FREEFORM || type == T_COVR || type == T_PLID || brlog__getLevel() >= 32)
            next = PH_DESCEND;
        break;
    case 5:
        if (type == T_DATA)
            next = PH_DATAHDR;
        else if (type == T_MEAN)
            next = PH_MEAN;
        else if (type == T_NAME)
            next = PH_NAME;
        break;
    default:
        break;
    }
    if (next < 0) {
        TypeText t(type);
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box-Ign: '%s'\n", depth_, t.c);
        next = PH_SKIP;
    }
    phase_ = next;
    return 0;
}

// Consumes the rest of the current box, as much as the slice holds. If the end lies beyond the
// slice, info->wanted is set to that end and the phase stays PH_SKIP. For example, a box end of
// 5000 with position 1000 and a 512-byte slice gives used 512 and wanted 5000. Once the end is
// reached, header() reads the next sibling.
int VoFmtImplAac::skip(VoFormatImplInfo_t *info)
{
    int64_t e = end(cur());
    if (e < info->offset) {
        brlog(TAG, BRLOG_ERROR, "[%d]Box Skip: Out of bounds? Bytes used would be negative! %lld < %lld\n", depth_,
              (long long)e, (long long)info->offset);
        phase_ = PH_ASCEND;
        return 0;
    }
    int64_t r = e - info->offset;
    info->used = r < (int64_t)info->length ? (uint32_t)r : info->length;
    if (info->used == r) {
        phase_ = PH_HEADER;
    } else {
        info->wanted = e;
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box Skip: Ask for offset %lld+%lld\n", depth_, (long long)cur().offset,
              (long long)cur().size);
    }
    return 0;
}

// Pops the current box and then skips what is left of the parent, which is usually nothing when
// the child ended at the parent's end. Leaving moov at depth 0 ends the parse, since nothing that
// is read lies outside it. Popping at depth 0 returns BRERR_NOENT.
int VoFmtImplAac::ascend()
{
    if (depth_ == 0) {
        brlog(TAG, BRLOG_WARNING, "[%d]Box Pop: No more boxes!\n", depth_);
        return BRERR_NOENT;
    }
    TypeText child(cur().type), parent(stack_[depth_ - 1].type);
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box Pop: '%s' <<- '%s'\n", depth_, parent.c, child.c);
    depth_--;
    if (depth_ == 0 && cur().type == T_MOOV) {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box-Done: '%s': No further interesting boxes!\n", depth_, parent.c);
        phase_ = PH_DONE;
        return BRERR_RANGE;
    }
    phase_ = PH_SKIP;
    return 0;
}

// Reads the creation time from the movie header. Version 0 stores 32-bit creation and modification
// times after the 4 bytes of version and flags; version 1 stores 64-bit ones. The time is reported
// as a decimal count of milliseconds since 1970, and gmtime_r serves only the log.
int VoFmtImplAac::mvhd(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    int64_t r = rest(info);
    // PH_SKIP is set first so that every early return leaves the rest of mvhd to skip(). It is set
    // back to PH_MVHD only while waiting for more bytes.
    phase_ = PH_SKIP;
    if (r < 12)
        return 0;
    if (info->length < 12) {
        phase_ = PH_MVHD;
        return BRERR_AGAIN;
    }
    uint64_t created, modified;
    if (p[0] == 0) {
        created = (uint64_t)p[4] << 24 | (uint64_t)p[5] << 16 | (uint64_t)p[6] << 8 | p[7];
        modified = (uint64_t)p[8] << 24 | (uint64_t)p[9] << 16 | (uint64_t)p[10] << 8 | p[11];
        info->used = 12;
    } else if (p[0] == 1) {
        if (r < 20)
            return 0;
        if (info->length < 20) {
            phase_ = PH_MVHD;
            return BRERR_AGAIN;
        }
        created = modified = 0;
        for (int i = 4; i < 12; i++)
            created = created << 8 | p[i];
        for (int i = 12; i < 20; i++)
            modified = modified << 8 | p[i];
        info->used = 20;
    } else {
        brlog(TAG, BRLOG_WARNING, "[%d]Box 'mvhd': Skipping unknown version: %d\n", depth_, p[0]);
        return 0;
    }
    /* A creation time of 0 is the writer saying it had none (1904-01-01
     * is nobody's capture date); times a 64-bit millisecond count cannot
     * hold are not reported either. */
    if (created == 0) {
        brlog(TAG, BRLOG_VERBOSE3, "[%d]Box 'mvhd': no creation time\n", depth_);
        return 0;
    }
    // This bound keeps the multiplication by 1000 within int64_t. Example: created = MAC_EPOCH +
    // 86400 gives ms = 86400000, one day after the 1970 epoch; a created value below MAC_EPOCH
    // gives a negative count.
    if (created > (uint64_t)(INT64_MAX / 1000))
        return 0;
    int64_t ms = ((int64_t)created - MAC_EPOCH) * 1000;
    time_t secs = (time_t)(ms / 1000);
    struct tm back;
    memset(&back, 0, sizeof(back));
    gmtime_r(&secs, &back);
    brlog(TAG, BRLOG_VERBOSE3,
          "Mac UTC crtime: %lld, mtime: %lld --> Exif DateTimeOriginal: %lld --> '%d-%d-%d %d:%d:%d'\n",
          (long long)created, (long long)modified, (long long)ms, back.tm_year + 1900, back.tm_mon + 1, back.tm_mday,
          back.tm_hour, back.tm_min, back.tm_sec);
    char num[32];
    snprintf(num, sizeof(num), "%lld", (long long)ms);
    report(info, VOFMT_KEY_DATETIMEORIGINAL, num);
    return 0;
}

// A data box starts with one version byte, a 24-bit type word and 4 further bytes; all 8 are
// consumed here and the value follows. The low byte of the type chooses the reader: 0 and 21 go to
// binary(), 1 to text(), and 13 and 14 to image(). Any other type is skipped.
int VoFmtImplAac::dataHeader(VoFormatImplInfo_t *info)
{
    if (rest(info) < 8) {
        phase_ = PH_SKIP;
        return 0;
    }
    if (info->length < 8)
        return BRERR_AGAIN;
    const uint8_t *p = info->data;
    dataType_ = (unsigned)(p[1] << 16 | p[2] << 8 | p[3]);
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Hdr: 0x%x%s\n", depth_, dataType_,
          dataType_ == 1 ? " (TEXT)" : dataType_ == 13 ? " (IMG)" : "");
    info->used = 8;
    switch (dataType_ & 0xff) {
    case 0:
    case 21: phase_ = PH_BINARY; break;
    case 1: phase_ = PH_TEXT; break;
    case 13:
    case 14: phase_ = PH_IMAGE; break;
    default:
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box-Ign 'data'\n", depth_);
        phase_ = PH_SKIP;
        break;
    }
    return 0;
}

// Reads fixed-size binary values, which are handled only for gnre, plID and trkn; need is the
// number of bytes each one reads. Other items, and values shorter than need, are skipped.
int VoFmtImplAac::binary(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    uint32_t it = item().type;
    TypeText t(it);
    int64_t r = rest(info);
    uint32_t need = it == T_GNRE ? 2 : it == T_PLID ? 8 : it == T_TRKN ? 6 : 0;
    if (need == 0) {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box-Ign 'data' Data '%s'\n", depth_, t.c);
        phase_ = PH_SKIP;
        return 0;
    }
    if (r < need) {
        if (it == T_TRKN)
            brlog(TAG, BRLOG_WARNING, "[%d]Box 'data' Data '%s': Malformed track number!\n", depth_, t.c);
        phase_ = PH_SKIP;
        return 0;
    }
    if (info->length < need)
        return BRERR_AGAIN;
    if (it == T_GNRE) {
        // The stored genre number is one more than the index id3__genreName takes, so a stored 18
        // looks up index 17.
        int n = (p[0] << 8 | p[1]) - 1;
        const char *name = id3__genreName(n);
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Data '%s': %d --> '%s'\n", depth_, t.c, n, name);
        report(info, VOFMT_KEY_GENRE, name);
    } else if (it == T_PLID) {
        // The 8 bytes become 16 hex digits (hex holds them plus the NUL), which are hashed and
        // reported as the album identifier only when hashing succeeds.
        char hex[17], hash[VODHT_HASH_SIZE];
        brhex__encode(hex, sizeof(hex), p, 8);
        reportHash(info, hex, hash);
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Data '%s': 0x%s ==> '%s'\n", depth_, t.c, hex, hash);
    } else {
        // Bytes 0 and 1 are not read. Bytes 2-3 are the track and 4-5 the total, so 00 00 00 03 00
        // 0C gives "3/12".
        unsigned short track = (unsigned short)(p[2] << 8 | p[3]), total = (unsigned short)(p[4] << 8 | p[5]);
        char s[16];
        snprintf(s, sizeof(s), "%hu/%hu", track, total);
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Data '%s': 0x%x 0x%x --> '%s'\n", depth_, t.c, track, total, s);
        report(info, VOFMT_KEY_TRACK, s);
    }
    info->used = need;
    phase_ = PH_SKIP;
    return 0;
}

// Reads a text value whole from one slice. If the data box's remaining bytes are not all there, it
// waits while the carry can hold them and otherwise drops the item. Known items map to keys, and a
// freeform item whose mean and name both matched is hashed into the album identifier.
int VoFmtImplAac::text(VoFormatImplInfo_t *info)
{
    int64_t r = rest(info);
    if (r < 0) {
        phase_ = PH_SKIP;
        return 0;
    }
    if ((int64_t)info->length < r) {
        if (VoFmt__fitsCarry((uint64_t)r))
            return BRERR_AGAIN;
        /* Longer than the carry and across two reads: this item is lost,
         * the parse goes on. */
        TypeText lt(item().type);
        brlog(TAG, BRLOG_WARNING, "[%d]Box 'data' Text '%s': %lld bytes across two reads, dropped\n", depth_,
              lt.c, (long long)r);
        phase_ = PH_SKIP;
        return 0;
    }
    // All n bytes are consumed, even when only the first 4095 fit into text_.
    uint32_t n = (uint32_t)r;
    uint32_t c = n < sizeof(text_) - 1 ? n : (uint32_t)sizeof(text_) - 1;
    memcpy(text_, info->data, c);
    text_[c] = 0;
    uint32_t it = item().type;
    TypeText t(it);
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Text '%s': '%s'\n", depth_, t.c, text_);
    info->used = n;
    const char *key = it == T_NAM ? VOFMT_KEY_TITLE : it == T_ART ? VOFMT_KEY_ARTIST : it == T_ALB ? VOFMT_KEY_ALBUM
                    : it == T_GEN ? VOFMT_KEY_GENRE : it == T_TRKN ? VOFMT_KEY_TRACK : nullptr;
    if (key) {
        report(info, key, text_);
    } else if (it == T_FREEFORM && (item().flags & 3) == 3) {
        char hash[VODHT_HASH_SIZE];
        reportHash(info, text_, hash);
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Text '%s': ==> '%s'\n", depth_, t.c, hash);
    }
    // A nonzero difference means the item holds more after this data box. The walk then ascends so
    // that skip() passes the rest of the item rather than reading another data box.
    int64_t left = end(item()) - end(cur());
    if (left != 0) {
        brlog(TAG, BRLOG_WARNING, "[%d]Box 'data' Text '%s': Wrong text length? %lld left...\n", depth_, t.c,
              (long long)left);
        phase_ = PH_ASCEND;
    } else {
        phase_ = PH_SKIP;
    }
    return 0;
}

// Checks the first 4 bytes of a cover for JPEG or PNG magic and sets mime_. No used count is set
// on the way to PH_IMAGEDATA, so the magic is part of the bytes imageData() stores. Once a cover
// has been reported, later ones are skipped, as are short ones and unknown formats.
int VoFmtImplAac::image(VoFormatImplInfo_t *info)
{
    TypeText t(item().type);
    phase_ = PH_SKIP;
    if (pictureDone_) {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': Skipping multiple Imgs!\n", depth_, t.c);
        return 0;
    }
    if (rest(info) < 4) {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': Skipping empty Img!\n", depth_, t.c);
        return 0;
    }
    if (info->length < 4) {
        phase_ = PH_IMAGE;
        return BRERR_AGAIN;
    }
    const uint8_t *p = info->data;
    /* Any JPEG (JFIF, Exif or bare), whatever its first marker. */
    if (p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff)
        mime_ = "image/jpeg";
    else if (p[0] == 0x89 && p[1] == 'P' && p[2] == 'N' && p[3] == 'G')
        mime_ = "image/png";
    else {
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': Skipping Img with unknown magic:\n", depth_, t.c);
        brhexdump(TAG, BRLOG_VERBOSE, p, 4, 0);
        return 0;
    }
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': '%s'\n", depth_, t.c, mime_);
    pictureBytes_ = 0;
    phase_ = PH_IMAGEDATA;
    return 0;
}

// Copies the picture into picture_ across as many slices as it spans, staying in PH_IMAGEDATA
// while bytes remain. The buffer is created on the first call, sized for the whole remaining box.
// A failed write drops the buffer, but the bytes are still counted and consumed, so the box is
// passed without a report.
int VoFmtImplAac::imageData(VoFormatImplInfo_t *info)
{
    TypeText t(item().type);
    int64_t r = rest(info);
    if (r > 0) {
        uint32_t part = r < (int64_t)info->length ? (uint32_t)r : info->length;
        // pictureBytes_ is checked as well, so a buffer dropped after a failed write is not
        // created again partway through the image.
        if (!picture_ && pictureBytes_ == 0) {
            brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': START\n", depth_, t.c);
            if (VoFmt__newPictureBuffer(picture_.out(), (uint64_t)r) < 0) {
                brlog(TAG, BRLOG_WARNING, "[%d]Box 'data' Img '%s': Skipping Img of %lld bytes\n", depth_, t.c,
                      (long long)r);
                phase_ = PH_SKIP;
                return 0;
            }
        }
        brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': WRITE %u\n", depth_, t.c, part);
        brhexdump(TAG, BRLOG_VERBOSE2, info->data, (int)(part < 16 ? part : 16), 0);
        if (picture_ && picture_->write(info->data, part) != (int)part)
            picture_.reset();
        pictureBytes_ += part;
        info->used = part;
        r -= part;
        if (r > 0) {
            return 0;
        }
    }
    brlog(TAG, BRLOG_VERBOSE, "[%d]Box 'data' Img '%s': DONE%s\n", depth_, t.c, pictureBytes_ ? "" : " (EMPTY)");
    // The picture is reported only when a buffer survived and took bytes. picture_ is released
    // either way, so the next image gets a new buffer.
    if (picture_ && pictureBytes_) {
        VoFmt__reportPicture(info->sink, picture_.get(), mime_);
        pictureDone_ = true;
    }
    picture_.reset();
    phase_ = PH_SKIP;
    return 0;
}

class VoFmtImplFactAac : public IVoFormatImplFact {
public:
    const char *getName() override { return "AAC"; }
    // Accepts only a slice of at least 12 bytes with "ftyp" at bytes 4-7; parseSlice checks the
    // same tag again in its first step.
    int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) override
    {
        if (info->length < 12 || memcmp(info->data + 4, "ftyp", 4) != 0)
            return BRERR_INVAL;
        VoFmtImplAac *impl = new (std::nothrow) VoFmtImplAac();
        if (!impl)
            return BRERR_NOMEM;
        *out = impl;
        return 0;
    }
};

VoFmtImplFactAac gFactory;

} // namespace

// Returns the single static factory, so every call gives the same object.
IVoFormatImplFact *VoFmtImplAac__factory(void) { return &gFactory; }
