/* The format parser: a stream that wraps a file's stream, passes every read
 * through unchanged, and feeds the bytes it hands out to a metadata parser
 * (an implementation) chosen by the first bytes of the file. The items found
 * (titles, artists, capture time, camera, GPS position, cover picture ...)
 * collect in a VoMap named "FMTITEMS".
 *
 * Slice protocol between the parser and an implementation: the parser offers
 * the bytes it has as a slice (data, length, file offset); the implementation
 * consumes a part (used) and answers 0, or answers BRERR_AGAIN when it needs more
 * bytes in one slice than it got (the parser then keeps up to 255 unconsumed
 * bytes in a 256-byte carry and offers them again with the next read), BRERR_RANGE
 * when it is finished, or another negative code when the file is not of its
 * format after all. It may also ask to continue at a later file offset
 * (wanted); pump seeks there. File contents are untrusted: implementations
 * bound every length by what the slice and the enclosing structure hold.
 *
 * A parser is used by one thread at a time. The registry of implementations
 * is a constant table.
 *
 * Prefixes: VoFmtParser__. */
#ifndef MEDIA_VOFMT_H
#define MEDIA_VOFMT_H

#include <stdint.h>

#include "core/vomap.h"
#include "core/vomemstream.h"
#include "core/voobj.h"
#include "core/vostream.h"

/* Metadata keys: the one list of item keys. */
#define VOFMT_KEY_TITLE "title"
#define VOFMT_KEY_ARTIST "artist"
#define VOFMT_KEY_ALBUM "album"
#define VOFMT_KEY_GENRE "genre"
#define VOFMT_KEY_TRACK "originalTrackNumber"
#define VOFMT_KEY_ALBUMID "xze-UniqueAlbumID"
#define VOFMT_KEY_THUMBNAIL "xze-tn"
#define VOFMT_KEY_MAKE "EXIF-Make"
#define VOFMT_KEY_MODEL "EXIF-Model"
#define VOFMT_KEY_DATETIMEORIGINAL "EXIF-DateTimeOriginal"
#define VOFMT_KEY_GPS "EXIF-GPSCoordinates"

/* Parser states. */
#define VOFMT_STATE_PARSING 1
#define VOFMT_STATE_SEEKING 2
#define VOFMT_STATE_DONE 3
#define VOFMT_STATE_FAILED 4

#define VOFMT_CARRY_SIZE 256

/* Whether an item of `need` bytes that the current slice holds only in part
 * can still come whole in one slice: the carry takes up to VOFMT_CARRY_SIZE
 * bytes. A longer item that straddles two reads is dropped by its
 * implementation (it skips the item), so that one long text never fails
 * the whole parse. */
static inline bool VoFmt__fitsCarry(uint64_t need)
{
    return need <= VOFMT_CARRY_SIZE;
}
#define VOFMT_READ_SIZE 4096

struct IVoFormatImplSink;

/* The slice record, one per parser, handed to the implementation by address. */
struct VoFormatImplInfo_t {
    IVoFormatImplSink *sink; /* where items go; valid while the parser holds the implementation */
    char *name;              /* the file's UTF-8 path when the stream knows it, else NULL */
    uint32_t length;         /* bytes at data */
    const uint8_t *data;     /* the current slice */
    int64_t offset;          /* file offset of data[0] */
    uint32_t used;           /* set by the implementation: bytes consumed */
    int64_t wanted;          /* set by the implementation: offset to continue at, 0 = none */
};

/* Where an implementation reports items. Text values (VOTYPE_CSTR) are
 * copied; object values are up-referenced by the item map. Answers 0. */
struct IVoFormatImplSink : IVoObj {
    virtual int notifyItemFound(const char *key, unsigned votype, void *value) = 0;
};

/* One metadata parser. parseSlice answers 0 (used set), BRERR_AGAIN, BRERR_RANGE or an error. */
struct IVoFormatImpl : IVoObj {
    virtual int parseSlice(VoFormatImplInfo_t *info) = 0;
};

/* Static factory of an implementation (not reference counted). create looks
 * at the first slice and, when it is of its format, makes the implementation
 * (which may consume bytes, reported in used, and report items) and answers
 * >= 0; otherwise a negative code and nothing made. */
struct IVoFormatImplFact {
    virtual const char *getName() = 0;
    virtual int create(VoFormatImplInfo_t *info, IVoFormatImpl **out) = 0;
};

/* The parser: IVoStream operations, then its own. getifc answers the IVoObj
 * and IVoStream ids with the parser and the IVoMap id with the item map. */
struct IVoFormatParser : IVoStream {
    virtual int getState() = 0;
    virtual int64_t getWantedOffset() = 0;
    /* The item map, up-referenced: 0; BRERR_NOENT after close. */
    virtual int getItems(VoMap **out) = 0;
    /* Runs the parser over the file by itself; 0, or the read error. */
    virtual int pump() = 0;
    /* Drops the wrapped stream without closing it: 0. */
    virtual int releaseStream() = 0;
};

/* An object that knows the MIME type of its content. */
struct IVoObjWithMimeType : IVoObj {
    virtual const char *getMimeType() = 0;
};

/* A memory stream with a MIME type: the cover picture of "xze-tn". close
 * closes and releases the memory stream and answers BRERR_HANDLED; later calls BRERR_BADSTATE. */
class VoStreamWithMimeType : public IVoStream, public IVoObjWithMimeType {
public:
    /* Made by VoStreamWithMimeType__new. The stream is retained; the type
     * copied (NULL as ""): BRERR_NOMEM. */
    int init(VoMemStream *stream, const char *mimeType);
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;
    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override;
    int sync() override;
    int close() override;
    int64_t sendTo(IVoStream *dst, int64_t length) override;
    const char *getMimeType() override;
    virtual ~VoStreamWithMimeType();

private:
    VoRef<VoMemStream> stream_;
    char *mime_ = nullptr;
};

/* 0 with a new wrapper (the stream up-referenced); BRERR_NOMEM without memory. */
int VoStreamWithMimeType__new(VoMemStream *stream, const char *mimeType, IVoStream **out);

/* A parser over `stream` (up-referenced). A given MIME type must be one of
 * the media types a parser exists for (exact comparison), else BRERR_UNSUPPORTED; NULL
 * lets any file through to the registry. 0, or BRERR_NOMEM without memory. */
int VoFmtParser__new(IVoStream *stream, const char *mimeType, IVoFormatParser **out);

/* A parser whose implementation is the given factory's: reads up to 4096
 * bytes from the stream's position, offers them to the factory and seeks
 * the stream back. 0 with the parser; the factory's refusal gives BRERR_NOENT. */
int VoFmtParser__probe(IVoStream *stream, IVoFormatImplFact *factory, IVoFormatParser **out);

/* Embedded pictures larger than this are skipped: a length field of the
 * file alone never decides how much memory is taken. */
#define VOFMT_PICTURE_MAX (32u << 20)

/* A growable read-write memory stream for `size` picture bytes (at most
 * VOFMT_PICTURE_MAX): memory follows the bytes written, up to `size`. */
int VoFmt__newPictureBuffer(VoMemStream **out, uint64_t size);
/* Wraps the collected bytes with their MIME type and reports them as
 * "xze-tn" (the sink's map takes its own reference). 0 or BRERR_NOMEM. */
int VoFmt__reportPicture(IVoFormatImplSink *sink, VoMemStream *picture, const char *mimeType);

/* The registered factories, NULL-terminated, in the order they are asked. */
IVoFormatImplFact *const *VoFmtParser__registry(void);
/* A registered factory by name, or NULL. */
IVoFormatImplFact *VoFmtParser__findFactory(const char *name);

#endif
