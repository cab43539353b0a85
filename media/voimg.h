/* VoImg: the in-memory raster image of the media code, and the operations
 * that make previews and thumbnails from photos: decode from a stream (the
 * format is recognised by its first bytes and handed to the JPEG or PNG
 * decoder), scale into a box or crop a centred square, resample by area
 * averaging, and rotate by quarter turns.
 *
 * Rows run from the top of the picture down; a 24-bpp pixel is red, green,
 * blue; a 32-bpp pixel carries a fourth byte that the scaler averages along.
 * An image never changes once made: every operation makes a new image.
 * Reference counts are interlocked, so a finished image may be handed to
 * another thread; otherwise one thread uses an image or decoder at a time.
 *
 * Images are untrusted-size objects: VoImg__new refuses sizes whose pixel
 * buffer would pass VOIMG_MAX_BUFFER bytes, and the decoders refuse pictures
 * above VOIMG_MAX_PIXELS before they allocate anything for them. */
#ifndef MEDIA_VOIMG_H
#define MEDIA_VOIMG_H

#include <stdint.h>

#include "core/voobj.h"
#include "core/vostream.h"

/* Image flags: one word shared by VoImg__decode, VoImg__scale and the
 * decoders. */
#define VOIMG_SCALE_CROP     0x04 /* crop the centred square, stretch it to the box */
#define VOIMG_DECODE_NOSCALE 0x08 /* no post-decode scale */
#define VOIMG_DECODE_ICC     0x10 /* the JPEG decoder keeps the ICC profile block */
#define VOIMG_DECODE_FIT     0x20 /* the JPEG decoder reduces until the picture fits the box */
/* The JPEG decoder reduces (by n/8, n = 1..8) to the smallest size that
 * still covers the picture fitted into the box, so that the post-decode
 * scale starts from as few pixels as it can without enlarging anything.
 * Takes precedence over VOIMG_DECODE_FIT. */
#define VOIMG_DECODE_COVER   0x40

/* Exif orientations: how the stored picture is turned for display. */
#define VOIMG_ORIENT_NORMAL     1
#define VOIMG_ORIENT_MIRROR     2 /* mirrored left to right */
#define VOIMG_ORIENT_ROTATE180  3
#define VOIMG_ORIENT_FLIP       4 /* mirrored top to bottom */
#define VOIMG_ORIENT_TRANSPOSE  5 /* mirrored across the top-left to bottom-right diagonal */
#define VOIMG_ORIENT_ROTATE90   6 /* a quarter turn clockwise */
#define VOIMG_ORIENT_TRANSVERSE 7 /* mirrored across the top-right to bottom-left diagonal */
#define VOIMG_ORIENT_ROTATE270  8

/* Largest picture a decoder produces: 0x4000000 pixels (a decoder reduces a
 * larger JPEG by DCT scaling where a target allows it, and fails with BRERR_NOSPACE
 * otherwise). */
#define VOIMG_MAX_PIXELS 0x4000000LL
/* Largest pixel buffer of one image (the buffer size is a 32-bit int). */
#define VOIMG_MAX_BUFFER 0x7fffffffLL

/* Bytes VoImg__decode reads to recognise the format. */
#define VOIMG_PREFIX_SIZE 512

struct IVoImg : IVoObj {
    virtual int getWidth() = 0;
    virtual int getHeight() = 0;
    virtual int getStride() = 0;
    virtual int getBpp() = 0;
};

class VoImg : public IVoImg {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Answers only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    int getWidth() override { return width; }
    int getHeight() override { return height; }
    int getStride() override { return stride; }
    int getBpp() override { return bpp; }
    virtual ~VoImg();

    /* The media code reads and writes these directly. */
    int width = 0;
    int height = 0;
    int stride = 0;
    int bpp = 0;
    int bufferSize = 0;
    uint8_t *pixels = nullptr;
    /* The complete payload of a JPEG APP2 "ICC_PROFILE" marker, or none.
     * Filled by the JPEG decoder, written out by the JPEG encoder; the
     * scaler and the turns carry it to the image they make, so a preview or
     * thumbnail keeps the colours of its photo. */
    unsigned iccLength = 0;
    uint8_t *iccData = nullptr;

private:
    friend int VoImg__new(VoImg **out, int strideHint, int width, int height, int bpp);
    VoImg() = default;
};

/* A new image with uninitialised pixels. stride = max(hint, width x bytes
 * per pixel) rounded up to the row alignment (8 bpp: 1 byte per pixel,
 * alignment 1; 15 and 16: 2, 2; 24: 3, 4; 32: 4, 4); buffer = stride x
 * (height + alignment - (height x bytes per pixel) mod alignment), i.e.
 * between one and `alignment` spare rows. BRERR_INVAL for a side <= 0, a negative
 * hint or another bpp; BRERR_NOSPACE when the buffer would pass VOIMG_MAX_BUFFER;
 * BRERR_NOMEM when the allocation fails. */
int VoImg__new(VoImg **out, int strideHint, int width, int height, int bpp);

/* Gives dst a copy of src's ICC profile block (replacing dst's own); none
 * leaves dst as it is. 0, or BRERR_NOMEM. */
int VoImg__copyProfile(VoImg *dst, const VoImg *src);

/* The request and answer record of one decode. */
struct VoImgDecodeInfo_t {
    int width;    /* after readHeader: the picture width as shown (JPEG only);
                     before decode: the wanted width */
    int height;   /* the same for the height */
    int reserved; /* always 0 */
    int flags;    /* the image flags of the request */
};

/* One decoder per decode: exactly one readHeader, then at most one decode. */
struct IVoImgDecoder : IVoObj {
    /* Examines the header. `prefix` holds the first `length` bytes already
     * read from the stream (positioned right behind them) and must stay
     * valid until decode returns. May fill info's width and height. 0 on
     * success. */
    virtual int readHeader(VoImgDecodeInfo_t *info, const char *prefix, unsigned length,
                           IVoStream *stream) = 0;
    /* Decodes into a new 24-bpp image, reduced where the format allows it
     * towards info's size. 0 with one reference through out. */
    virtual int decode(VoImg **out, VoImgDecodeInfo_t *info, IVoStream *stream) = 0;
};

/* Decodes the image at the stream's position into the box width x height
 * (both <= 0: no target), scaling after the decode unless
 * VOIMG_DECODE_NOSCALE is set or the picture already fits. `out` may be
 * NULL to only test that the stream decodes. BRERR_EOF for an empty stream, BRERR_NOENT
 * for an unknown format, the stream's or decoder's code otherwise. */
int VoImg__decode(VoImg **out, IVoStream *stream, int width, int height, int flags);
/* VoImg__decode with no target and no flags. */
int VoImg__decodeAny(VoImg **out, IVoStream *stream);
/* The decoder for a prefix: 0xFF 0xD8 gives the JPEG decoder, "PNG" at
 * bytes 1-3 the PNG decoder; BRERR_NOENT otherwise. */
int VoImg__pickDecoder(IVoImgDecoder **out, const char *prefix, unsigned length);

/* A new image of the source's bpp (24 or 32) scaled into width x height:
 * fitted keeping the aspect (a side within two pixels of the box takes the
 * box's size), or with VOIMG_SCALE_CROP the centred square stretched to the
 * box. A side that computes to 0 becomes 1. BRERR_INVAL for another bpp; the
 * allocation's code when the result cannot be made. */
int VoImg__scale(VoImg **out, VoImg *src, int width, int height, int flags);
/* The size VoImg__scale gives a w x h picture fitted (no crop) into the
 * box: the fixed-point fit with the two-pixel snap, a side of 0 made 1. */
void VoImg__fitSize(int64_t w, int64_t h, int width, int height, int64_t *outW, int64_t *outH);
/* Area-averaging resample (12-bit fixed point) of the source rectangle into
 * the destination rectangle; both images 24 or 32 bpp alike. 0, or BRERR_INVAL when
 * the bpp differ or are not 24/32, or a rectangle is empty or leaves its
 * image. */
int VoImg__resample(VoImg *dst, VoImg *src, int dstX, int dstY, int srcX, int srcY,
                    int dstWidth, int dstHeight, int srcWidth, int srcHeight);
/* New rotated copies of a 24-bpp image (90 is a quarter turn clockwise).
 * Another bpp is a caller error and ends the process. 0, or the
 * allocation's code. */
int VoImg__rotate90(VoImg **out, VoImg *src);
int VoImg__rotate180(VoImg **out, VoImg *src);
int VoImg__rotate270(VoImg **out, VoImg *src);
/* A new copy of a 24-bpp image as shown for an Exif orientation 2 to 8
 * (VOIMG_ORIENT_*; 5 to 8 swap width and height). BRERR_INVAL for another
 * value; another bpp ends the process. The copies keep the ICC profile. */
int VoImg__orient(VoImg **out, VoImg *src, int orientation);

#endif
