/* The EXIF probe. Offsets inside the Exif block are relative to the TIFF
 * header and untrusted: a target behind the current position is never
 * visited, and nothing past the APP1 segment is read as an entry. */
#include "media/vofmt_exif.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "core/brlog.h"
#include "core/brutil.h"

// Finds the Exif block of a JPEG or other file and reports camera make, model, original capture
// time and GPS position. parseSlice is a state machine over phase_: it walks the JPEG segments to
// the Exif APP1, reads the TIFF header for the byte order and the base of all offsets, and then
// reads IFD0's entries. Entries of interest only record an offset in have_ and offset_, and
// chooseNext then moves to the nearest remembered offset ahead, whether that is a value or the
// Exif or GPS sub-IFD, so the file is read strictly forward. The walk ends when no target lies
// ahead inside the segment.
#define TAG "EXIF"

namespace {

// Steps of the walk; the factory picks the first one. PH_DONE has no case in parseSlice, so after
// it every call returns BRERR_RANGE.
enum Phase {
    PH_SEGMENT = 0, /* walking a JPEG's segments to its Exif APP1 */
    PH_SEGSKIP = 8, /* skipping a segment that is not the Exif APP1 */
    PH_MARKER = 1,
    PH_TIFF = 2,
    PH_GOTO_IFD = 3,
    PH_COUNT = 4,
    PH_ENTRIES = 5,
    PH_VALUE = 6,
    PH_DONE = 7,
};

// IFD0 is the main directory. The other two are the standard IFD0 tags that point to the Exif and
// GPS sub-directories, and they also serve as the value of currentIfd_ while those directories'
// entries are read.
const unsigned IFD0 = 0;
const unsigned IFD_EXIF = 0x8769;
const unsigned IFD_GPS = 0x8825;

/* The remembered targets, in the order they are compared. */
enum Item { IT_MAKE, IT_MODEL, IT_DTO, IT_LAT, IT_LON, IT_EXIFIFD, IT_GPSIFD, IT_COUNT };

class VoFmtImplExif : public IVoFormatImpl {
public:
    explicit VoFmtImplExif(int phase) : phase_(phase) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int parseSlice(VoFormatImplInfo_t *info) override;
    virtual ~VoFmtImplExif() {}

private:
    // Both readers use the byte order set by the TIFF header; before PH_TIFF runs they read
    // little-endian.
    uint16_t u16(const uint8_t *p) const { return bigEndian_ ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]); }
    uint32_t u32(const uint8_t *p) const
    {
        return bigEndian_ ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                          : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
    }
    // True while the position is before app1Offset_ + app1Length_ - 2; with the APP1 at 20 and a
    // length of 1000, that is any offset below 1018. Directory counts and entries are read only
    // while it holds.
    bool inside(const VoFormatImplInfo_t *info) const
    {
        return info->offset < app1Offset_ + (int64_t)app1Length_ - 2;
    }
    int segment(VoFormatImplInfo_t *info);
    int entry(VoFormatImplInfo_t *info, const uint8_t *p);
    int value(VoFormatImplInfo_t *info);
    void chooseNext(VoFormatImplInfo_t *info);
    void report(VoFormatImplInfo_t *info, const char *key, const char *text)
    {
        info->sink->notifyItemFound(key, VOTYPE_CSTR, (void *)text);
    }
    double rationalTriple(const uint8_t *p) const;

    // app1Offset_ is the position of the APP1 marker, tiffOffset_ is the TIFF header that every
    // Exif offset is counted from, and next_ is the offset, relative to that header, that the next
    // move goes to.
    int phase_;
    int64_t segmentEnd_ = 0;
    int64_t app1Offset_ = 0;
    unsigned app1Length_ = 0;
    int64_t tiffOffset_ = 0;
    bool bigEndian_ = false;
    uint32_t next_ = 0;
    unsigned currentIfd_ = IFD0;
    // Remembered targets, indexed by Item: have_ marks an offset still to visit, and offset_ holds
    // it relative to the TIFF header. makeLength_ and modelLength_ keep the string counts for
    // value().
    unsigned entryCount_ = 0, entriesRead_ = 0;
    bool have_[IT_COUNT] = {};
    uint32_t offset_[IT_COUNT] = {};
    uint32_t makeLength_ = 0, modelLength_ = 0;
    int current_ = -1; /* the item being read in PH_VALUE */
    // GPS state: the reference entries set the signs, and lat_ keeps the latitude until the
    // longitude is read and both are reported together.
    double latSign_ = 1, lonSign_ = 1, lat_ = 0, lon_ = 0;
    char text_[100];
};

// Indexed by entry(): 0 for Make and 1 for Model.
const char *const kTypeMessages[] = {
    "Exif Make: Tag Format: %x\n",
    "Exif Model: Tag Format: %x\n",
};

// Runs one step of the walk. Steps that need more bytes than the slice holds return BRERR_AGAIN
// before consuming anything.
int VoFmtImplExif::parseSlice(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    uint32_t n = info->length;
    switch (phase_) {
    case PH_SEGMENT:
        return segment(info);
    // Consumes the segment up to segmentEnd_ over as many slices as needed, then resumes the walk
    // at the next marker.
    case PH_SEGSKIP: {
        int64_t rest = segmentEnd_ - info->offset;
        info->used = rest < (int64_t)n ? (uint32_t)rest : n;
        if ((int64_t)info->used == rest)
            phase_ = PH_SEGMENT;
        return 0;
    }
    // The APP1 length is big-endian whatever the TIFF byte order and counts from the length field,
    // so the segment ends at app1Offset_ + 2 + app1Length_. The 10 bytes consumed are the marker,
    // the length and the Exif tag, which leaves the TIFF header next.
    case PH_MARKER:
        if (n < 10)
            return BRERR_AGAIN;
        if (p[0] != 0xff || p[1] != 0xe1 || memcmp(p + 4, "Exif\0\0", 6) != 0)
            return BRERR_NOENT;
        app1Offset_ = info->offset;
        app1Length_ = (unsigned)(p[2] << 8 | p[3]);
        brlog(TAG, BRLOG_VERBOSE2, "APP1 Marker (with Exif): %d @ %lld\n", (int)app1Length_,
              (long long)app1Offset_);
        info->used = 10;
        phase_ = PH_TIFF;
        return 0;
    // The TIFF header holds II or MM for the byte order, the value 42, and the offset of IFD0
    // counted from the header itself.
    case PH_TIFF:
        if (n < 8)
            return BRERR_AGAIN;
        tiffOffset_ = info->offset;
        if (p[0] == 'M' && p[1] == 'M')
            bigEndian_ = true;
        else if (p[0] == 'I' && p[1] == 'I')
            bigEndian_ = false;
        else {
            brlog(TAG, BRLOG_ERROR, "Exif TIFF header missing!\n");
            return BRERR_NOENT;
        }
        if (u16(p + 2) != 42) {
            brlog(TAG, BRLOG_ERROR, "Exif TIFF header corrupted!\n");
            return BRERR_NOENT;
        }
        next_ = u32(p + 4);
        currentIfd_ = IFD0;
        info->used = 8;
        phase_ = PH_GOTO_IFD;
        return 0;
    // Moves forward to the directory at tiffOffset_ + next_, consuming at most the slice on each
    // call. Once the target lies within the slice (dist <= n), the entry count is read next.
    case PH_GOTO_IFD: {
        if (!inside(info)) {
            phase_ = PH_DONE;
            return 0;
        }
        int64_t target = tiffOffset_ + next_;
        if (target < info->offset) {
            /* Offsets only lead forward; one pointing back is never followed. */
            phase_ = PH_DONE;
            return 0;
        }
        int64_t dist = target - info->offset;
        info->used = dist < (int64_t)n ? (uint32_t)dist : n;
        if (dist <= (int64_t)n)
            phase_ = PH_COUNT;
        return 0;
    }
    case PH_COUNT:
        if (!inside(info)) {
            phase_ = PH_DONE;
            return 0;
        }
        if (n < 2)
            return BRERR_AGAIN;
        // Each directory is a 2-byte entry count followed by that many 12-byte entries.
        entryCount_ = u16(p);
        entriesRead_ = 0;
        info->used = 2;
        phase_ = PH_ENTRIES;
        return 0;
    case PH_ENTRIES:
        // After the last entry, the 4-byte link to a following directory is not used. Nothing is
        // consumed, and chooseNext picks the nearest remembered target instead.
        if (entriesRead_ >= entryCount_) {
            if (n < 4)
                return BRERR_AGAIN;
            info->used = 0;
            chooseNext(info);
            return 0;
        }
        if (!inside(info)) {
            phase_ = PH_DONE;
            return 0;
        }
        if (n < 12)
            return BRERR_AGAIN;
        return entry(info, p);
    case PH_VALUE:
        return value(info);
    default:
        return BRERR_RANGE;
    }
}

/* How a JPEG's marker segments look to the walk. */
enum SegmentKind { SEG_EXIF, SEG_OTHER, SEG_BARE, SEG_END };

/* p holds at least 2 bytes at a marker; n bytes in all. SEG_BARE for the
 * markers without a length (and fill bytes), SEG_END where the metadata
 * segments are over (start of scan, end of image, or no marker at all),
 * SEG_EXIF for an APP1 that starts "Exif", 0, 0 (needs 10 bytes, else
 * SEG_OTHER is not decided: *more set). */
SegmentKind segmentKind(const uint8_t *p, uint32_t n, bool *more)
{
    *more = false;
    if (p[0] != 0xff)
        return SEG_END;
    uint8_t m = p[1];
    if (m == 0xd8 || m == 0xff || m == 0x01 || (m >= 0xd0 && m <= 0xd7))
        return SEG_BARE;
    if (m == 0xda || m == 0xd9 || m == 0x00)
        return SEG_END;
    // An APP1 with another tag, such as XMP, is SEG_OTHER and is skipped by its length.
    if (m == 0xe1) {
        if (n < 10) {
            *more = true;
            return SEG_OTHER;
        }
        if (memcmp(p + 4, "Exif\0\0", 6) == 0)
            return SEG_EXIF;
    }
    return SEG_OTHER;
}

/* One step of the walk from the start of a JPEG to its Exif APP1: other
 * segments (an XMP APP1, JFIF, ICC profiles) are skipped by their
 * lengths, so an Exif segment behind them is still found; the scan data
 * ends the walk with nothing found. */
int VoFmtImplExif::segment(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    uint32_t n = info->length;
    if (n < 2)
        return BRERR_AGAIN;
    bool more = false;
    SegmentKind k = segmentKind(p, n, &more);
    if (more)
        return BRERR_AGAIN;
    switch (k) {
    // Nothing is consumed, so PH_MARKER reads the same marker bytes again.
    case SEG_EXIF:
        phase_ = PH_MARKER;
        return 0;
    case SEG_BARE:
        // A fill byte 0xFF is consumed alone so that the next 0xFF is taken as the start of the
        // marker; the other bare markers are 2 bytes.
        info->used = p[1] == 0xff ? 1 : 2;
        return 0;
    case SEG_END:
        phase_ = PH_DONE;
        return BRERR_RANGE;
    default:
        if (n < 4)
            return BRERR_AGAIN;
        // The length counts its own 2 bytes but not the marker, so a segment at 2 with a length of
        // 16 ends at 20. Only the marker is consumed here, and PH_SEGSKIP takes the rest.
        segmentEnd_ = info->offset + 2 + (p[2] << 8 | p[3]);
        info->used = 2;
        phase_ = PH_SEGSKIP;
        return 0;
    }
}

// Reads one 12-byte entry: tag, type, count, and a value field that holds the value itself when it
// fits in 4 bytes and its offset otherwise. The entry is counted and consumed before any check, so
// a wrong type skips just that entry. Inline values are used at once; values stored at an offset
// are remembered for chooseNext.
int VoFmtImplExif::entry(VoFormatImplInfo_t *info, const uint8_t *p)
{
    unsigned tag = u16(p), type = u16(p + 2);
    uint32_t count = u32(p + 4), val = u32(p + 8);
    brlog(TAG, BRLOG_VERBOSE2, "Exif Tag: [0x%04hx]0x%04hx 0x%hx %d\n", (unsigned short)currentIfd_,
          (unsigned short)tag, (unsigned short)type, (int)count);
    info->used = 12;
    entriesRead_++;
    if (currentIfd_ == IFD0) {
        if (tag == IFD_EXIF || tag == IFD_GPS) {
            bool exif = tag == IFD_EXIF;
            // Sub-IFD pointers must be type 4, a 32-bit LONG; an offset of 0 records no target.
            if (type != 4) {
                brlog(TAG, BRLOG_WARNING, exif ? "Exif Sub-IFD: Tag Format: %x\n" : "Exif GPS Sub-IFD: Tag Format: %x\n", type);
                return 0;
            }
            int it = exif ? IT_EXIFIFD : IT_GPSIFD;
            have_[it] = val != 0;
            offset_[it] = val;
            brlog(TAG, BRLOG_VERBOSE2, exif ? "Descending Exif Sub-IFD Tag: 0x%04hx\n" : "Descending GPS Sub-IFD Tag: 0x%04hx\n",
                  (unsigned short)tag);
        } else if (tag == 0x010f || tag == 0x0110) {
            bool make = tag == 0x010f;
            if (type != 2) {
                brlog(TAG, BRLOG_WARNING, kTypeMessages[make ? 0 : 1], type);
                return 0;
            }
            // A string of 5 or more bytes, counting its NUL, lies at the offset in the value
            // field. Shorter strings are inline at p + 8 and reported at once; count is then at
            // most 4, so text_ holds it.
            if (count >= 5) {
                int it = make ? IT_MAKE : IT_MODEL;
                have_[it] = true;
                offset_[it] = val;
                (make ? makeLength_ : modelLength_) = count;
            } else {
                memcpy(text_, p + 8, count);
                text_[count] = 0;
                report(info, make ? VOFMT_KEY_MAKE : VOFMT_KEY_MODEL, text_);
            }
        }
    } else if (currentIfd_ == IFD_EXIF) {
        // DateTimeOriginal is read at its offset, and value() reads exactly 20 bytes there
        // whatever the count says.
        if (tag == 0x9003) {
            if (type != 2) {
                brlog(TAG, BRLOG_WARNING, "Exif DateTimeOriginal: Tag Format: %x\n", type);
                return 0;
            }
            have_[IT_DTO] = true;
            offset_[IT_DTO] = val;
        }
    } else if (currentIfd_ == IFD_GPS) {
        switch (tag) {
        case 1:
        case 3:
            if (type != 2) {
                brlog(TAG, BRLOG_WARNING, tag == 1 ? "Exif GPSLatitudeRef: Tag Format: %x\n" : "Exif GPSLongitudeRef: Tag Format: %x\n", type);
                return 0;
            }
            // Only the first inline byte is tested: N or E gives a positive sign, and any other
            // byte a negative one.
            if (tag == 1)
                latSign_ = p[8] == 'N' ? 1 : -1;
            else
                lonSign_ = p[8] == 'E' ? 1 : -1;
            break;
        case 2:
        case 4:
            // Latitude and longitude are three RATIONALs, 24 bytes, so they always lie at an
            // offset.
            if (type != 5) {
                brlog(TAG, BRLOG_WARNING, tag == 2 ? "Exif GPSLatitude: Tag Format: %x\n" : "Exif GPSLongitude: Tag Format: %x\n", type);
                return 0;
            }
            have_[tag == 2 ? IT_LAT : IT_LON] = true;
            offset_[tag == 2 ? IT_LAT : IT_LON] = val;
            break;
        default:
            break;
        }
    }
    return 0;
}

// Picks the nearest remembered target that lies at or after the current position and inside the
// APP1 segment, clears it, and sets next_ and the phase to go there. Ties go to the lower Item
// index, and a target already behind stays marked but never comes ahead again. Example: at
// position 200, with Make at 300 and the GPS IFD at 250, the GPS IFD is read first and Make after
// it.
void VoFmtImplExif::chooseNext(VoFormatImplInfo_t *info)
{
    int64_t here = info->offset + info->used;
    int best = -1;
    int64_t bestPos = 0;
    for (int i = 0; i < IT_COUNT; i++) {
        if (!have_[i])
            continue;
        int64_t pos = tiffOffset_ + offset_[i];
        /* Behind the position, or outside the Exif segment (then it is not
         * Exif data but whatever follows it in the file). */
        if (pos < here || pos >= app1Offset_ + 2 + (int64_t)app1Length_)
            continue;
        if (best < 0 || pos < bestPos) {
            best = i;
            bestPos = pos;
        }
    }
    if (best < 0) {
        phase_ = PH_DONE;
        return;
    }
    have_[best] = false; /* each target is visited once */
    next_ = offset_[best];
    if (best == IT_EXIFIFD || best == IT_GPSIFD) {
        currentIfd_ = best == IT_EXIFIFD ? IFD_EXIF : IFD_GPS;
        phase_ = PH_GOTO_IFD;
    } else {
        current_ = best;
        phase_ = PH_VALUE;
    }
}

// Turns degrees, minutes and seconds, each an 8-byte numerator and denominator, into degrees:
// 52/1, 30/1 and 36/1 give 52 + 0.5 + 0.01 = 52.51. A zero denominator gives infinity, or NaN when
// the numerator is also zero.
double VoFmtImplExif::rationalTriple(const uint8_t *p) const
{
    double parts[3];
    for (int i = 0; i < 3; i++) {
        uint32_t num = u32(p + 8 * i), den = u32(p + 8 * i + 4);
        parts[i] = den ? (double)num / den : (num ? INFINITY : NAN);
    }
    return parts[0] + parts[1] / 60 + parts[2] / 3600;
}

// First skips forward to the target, staying in PH_VALUE until it is reached. It then reads the
// one value chooseNext chose and calls chooseNext again from the position after what it consumed.
int VoFmtImplExif::value(VoFormatImplInfo_t *info)
{
    const uint8_t *p = info->data;
    uint32_t n = info->length;
    int64_t target = tiffOffset_ + next_;
    if (info->offset < target) {
        int64_t dist = target - info->offset;
        info->used = dist < (int64_t)n ? (uint32_t)dist : n;
        return 0;
    }
    switch (current_) {
    case IT_MAKE:
    case IT_MODEL: {
        uint32_t len = current_ == IT_MAKE ? makeLength_ : modelLength_;
        /* Longer strings than the carry can hold are not needed whole. */
        uint32_t take = len < sizeof(text_) - 1 ? len : sizeof(text_) - 1;
        if (n < take)
            return BRERR_AGAIN;
        memcpy(text_, p, take);
        text_[take] = 0;
        report(info, current_ == IT_MAKE ? VOFMT_KEY_MAKE : VOFMT_KEY_MODEL, text_);
        // Only take bytes are consumed; the rest of a longer string is passed by the next forward
        // move.
        info->used = take;
        break;
    }
    case IT_DTO: {
        // The value is 20 bytes in the form YYYY:MM:DD HH:MM:SS plus its NUL. All 20 are consumed
        // whether or not the fields parse, and fields out of range report nothing; a seconds value
        // of 60 is allowed.
        if (n < 20)
            return BRERR_AGAIN;
        char t[21];
        memcpy(t, p, 20);
        t[20] = 0;
        info->used = 20;
        int y, mo, d, h, mi, s;
        if (sscanf(t, "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6 && y >= 1 && y <= 9999 &&
            mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 &&
            s >= 0 && s <= 60) {
            struct tm tmv;
            memset(&tmv, 0, sizeof(tmv));
            tmv.tm_year = y - 1900;
            tmv.tm_mon = mo - 1;
            tmv.tm_mday = d;
            tmv.tm_hour = h;
            tmv.tm_min = mi;
            tmv.tm_sec = s;
            int64_t ms = brtime__tmToEpochMs(&tmv);
            // -1 is the converter's failure value, so nothing is reported for it.
            if (ms != -1) {
                time_t secs = (time_t)(ms / 1000);
                struct tm back;
                memset(&back, 0, sizeof(back));
                gmtime_r(&secs, &back);
                brlog(TAG, BRLOG_VERBOSE3, "Exif DateTimeOriginal: '%s' --> %lld --> '%d-%d-%d %d:%d:%d'\n", t,
                      (long long)ms, back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour,
                      back.tm_min, back.tm_sec);
                char num[32];
                snprintf(num, sizeof(num), "%lld", (long long)ms);
                report(info, VOFMT_KEY_DATETIMEORIGINAL, num);
            }
        }
        break;
    }
    case IT_LAT:
    case IT_LON:
        if (n < 24)
            return BRERR_AGAIN;
        info->used = 24;
        // The position is reported when the longitude is read, using whatever lat_ holds then,
        // which is 0 if no latitude was read before it.
        if (current_ == IT_LAT) {
            lat_ = rationalTriple(p);
        } else {
            lon_ = rationalTriple(p);
            double la = latSign_ * lat_, lo = lonSign_ * lon_;
            /* A zero denominator gives no position rather than "nan". */
            if (isfinite(la) && isfinite(lo)) {
                snprintf(text_, sizeof(text_), "%lf,%lf", la, lo);
                report(info, VOFMT_KEY_GPS, text_);
            }
        }
        break;
    default:
        // current_ holds no known item, so the walk ends.
        phase_ = PH_DONE;
        return 0;
    }
    chooseNext(info);
    return 0;
}

class VoFmtImplFactExif : public IVoFormatImplFact {
public:
    const char *getName() override { return "EXIF"; }
    // Decides where the probe starts and in which step, and consumes the bytes before that point
    // through info->used. A JPEG is walked segment by segment; anything else must show an Exif
    // APP1 within this first slice.
    int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) override
    {
        const uint8_t *p = info->data;
        uint32_t n = info->length;
        uint32_t at = 0;
        int phase = -1;
        if (n >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff) {
            /* A JPEG: walk its segments as far as this slice goes. An
             * Exif APP1 found starts the probe there; a segment that runs
             * past the slice leaves the walk to the probe; the scan data
             * first means the file has no Exif. */
            uint32_t i = 0;
            while (phase < 0 && i + 2 <= n) {
                bool more = false;
                SegmentKind k = segmentKind(p + i, n - i, &more);
                // Stopping where a segment's length or tag is not yet in the slice leaves that
                // segment to the probe's own walk.
                if (more || (k == SEG_OTHER && i + 4 > n)) {
                    phase = PH_SEGMENT;
                } else if (k == SEG_EXIF) {
                    phase = PH_MARKER;
                } else if (k == SEG_BARE) {
                    i += p[i + 1] == 0xff ? 1 : 2;
                } else if (k == SEG_END) {
                    return BRERR_INVAL;
                } else {
                    uint32_t len = (uint32_t)(p[i + 2] << 8 | p[i + 3]);
                    // A segment reaching to the end of the slice or beyond is also left to the
                    // probe; otherwise the walk jumps over its length.
                    if ((uint64_t)i + 2 + len >= n)
                        phase = PH_SEGMENT;
                    else
                        i += 2 + len;
                }
            }
            if (phase < 0)
                phase = PH_SEGMENT;
            at = i;
        } else {
            /* Not a JPEG: an Exif APP1 anywhere in the first slice. */
            for (uint32_t i = 0; phase < 0 && i + 10 <= n; i++)
                if (p[i] == 0xff && p[i + 1] == 0xe1 && memcmp(p + i + 4, "Exif\0\0", 6) == 0) {
                    phase = PH_MARKER;
                    at = i;
                }
            if (phase < 0)
                return BRERR_INVAL;
        }
        VoFmtImplExif *impl = new (std::nothrow) VoFmtImplExif(phase);
        if (!impl)
            return BRERR_NOMEM;
        // Consuming the bytes before the position found makes the chosen step begin at that
        // segment or marker.
        info->used = at;
        *out = impl;
        return 0;
    }
};

VoFmtImplFactExif gFactory;

} // namespace

// Returns the single static factory, so every call gives the same object.
IVoFormatImplFact *VoFmtImplExif__factory(void) { return &gFactory; }
