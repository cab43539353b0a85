/* VoImg: raster images, the decode entry point, the scaler, the
 * area-averaging resampler and the rotations. */
#include "media/voimg.h"

#include <stddef.h>
#include <string.h>

#include <new>

#include "core/brlog.h"
#include "core/brmem.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimagedecoderpng.h"

#define TAG "VOIMG"

/* Fixed point of the scaler and the resampler: 4096 is one source pixel. */
#define FP_SHIFT 12
#define FP_ONE 4096

/* Position tables up to this many bytes live on the stack. */
#define STACK_TABLE_BYTES 4096

VoImg::~VoImg()
{
    BR_FREE(pixels);
    BR_FREE(iccData);
}

int VoImg::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

static int bytesPerPixel(int bpp, int *align)
{
    switch (bpp) {
    case 8:
        *align = 1;
        return 1;
    case 15:
    case 16:
        *align = 2;
        return 2;
    case 24:
        *align = 4;
        return 3;
    case 32:
        *align = 4;
        return 4;
    default:
        return 0;
    }
}

int VoImg__new(VoImg **out, int strideHint, int width, int height, int bpp)
{
    int align = 1;
    int bytes = bytesPerPixel(bpp, &align);
    if (!out || bytes == 0 || width <= 0 || height <= 0 || strideHint < 0)
        return BRERR_INVAL;

    /* Every size in 64 bits: width and height come from untrusted files. */
    int64_t stride = (int64_t)width * bytes;
    if (stride < strideHint)
        stride = strideHint;
    stride = (stride + align - 1) / align * align;
    int64_t rows = (int64_t)height + align - ((int64_t)height * bytes) % align;
    if (stride > VOIMG_MAX_BUFFER || rows > VOIMG_MAX_BUFFER / stride ||
        stride * rows > BRMALLOC_MAX_SIZE)
        return BRERR_NOSPACE;
    int size = (int)(stride * rows);

    VoRef<VoImg> img(new (std::nothrow) VoImg());
    if (!img)
        return BRERR_NOMEM;
    brlog(TAG, BRLOG_VERBOSE, "Image %d x %d (%d) -- Allocating %d bytes\n", width, height, bpp,
          size);
    img->pixels = static_cast<uint8_t *>(BR_MALLOC(size));
    if (!img->pixels)
        return BRERR_NOMEM;
    img->width = width;
    img->height = height;
    img->stride = (int)stride;
    img->bpp = bpp;
    img->bufferSize = size;
    *out = img.release();
    return 0;
}

int VoImg__copyProfile(VoImg *dst, const VoImg *src)
{
    if (!dst || !src)
        return BRERR_INVAL;
    if (src->iccLength == 0 || !src->iccData)
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(BR_MEMDUP(src->iccData, (int)src->iccLength));
    if (!copy)
        return BRERR_NOMEM;
    BR_FREE(dst->iccData);
    dst->iccData = copy;
    dst->iccLength = src->iccLength;
    return 0;
}

int VoImg__pickDecoder(IVoImgDecoder **out, const char *prefix, unsigned length)
{
    if (!out || !prefix)
        return BRERR_NOENT;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(prefix);
    if (length > 1 && p[0] == 0xFF && p[1] == 0xD8)
        return VoImageDecoderJPEG__new(out);
    if (length > 3 && memcmp(p + 1, "PNG", 3) == 0)
        return VoImageDecoderPNG__new(out);
    return BRERR_NOENT;
}

/* Fills the prefix. One read normally does; a stream that hands out fewer
 * bytes than a signature needs is read on (a short read is no end of
 * stream), so that a network stream is not taken for an unknown format. A
 * stream that claims more than it was asked for has not said which bytes it
 * wrote: BRERR_IO, so that no byte it left alone is ever looked at. */
static int readPrefix(IVoStream *stream, char *buf, int size)
{
    int have = 0;
    while (have < 8) {
        int room = size - have;
        int n = stream->read(buf + have, (unsigned)room);
        if (n < 0)
            return have > 0 ? have : n;
        if (n == 0)
            break;
        if (n > room) {
            brlog(TAG, BRLOG_WARNING, "Stream answered %d bytes to a read of %d\n", n, room);
            return BRERR_IO;
        }
        have += n;
    }
    return have;
}

int VoImg__decode(VoImg **out, IVoStream *stream, int width, int height, int flags)
{
    char prefix[VOIMG_PREFIX_SIZE];
    VoRef<IVoImgDecoder> dec;
    VoRef<VoImg> image;
    VoImgDecodeInfo_t info;
    bool target = width > 0 || height > 0;
    int rc;

    if (!stream)
        return BRERR_INVAL;
    rc = readPrefix(stream, prefix, (int)sizeof(prefix));
    if (rc < 0)
        return rc;
    if (rc == 0)
        return BRERR_EOF;
    unsigned length = (unsigned)rc;

    rc = VoImg__pickDecoder(dec.out(), prefix, length);
    if (rc < 0)
        return rc;

    memset(&info, 0, sizeof(info));
    info.flags = flags;
    rc = dec->readHeader(&info, prefix, length, stream);
    if (rc < 0)
        return rc;
    if (target) {
        info.width = width;
        info.height = height;
    }
    rc = dec->decode(image.out(), &info, stream);
    if (rc < 0)
        return rc;

    if (!out)
        return 0;
    if ((flags & VOIMG_DECODE_NOSCALE) || !target || (image->width <= width && image->height <= height)) {
        *out = image.release();
        return 0;
    }
    brlog(TAG, BRLOG_VERBOSE, "NEED TO POST-DECODE SCALE -- %dx%d -> %dx%d\n", image->width,
          image->height, width, height);
    VoImg *scaled = nullptr;
    rc = VoImg__scale(&scaled, image.get(), width, height, flags);
    image.reset();
    if (rc >= 0) {
        brlog(TAG, BRLOG_VERBOSE, "POST-DECODE SCALE COMPLETE -> %dx%d\n", scaled->width,
              scaled->height);
        *out = scaled;
    }
    return rc;
}

int VoImg__decodeAny(VoImg **out, IVoStream *stream)
{
    return VoImg__decode(out, stream, 0, 0, 0);
}

void VoImg__fitSize(int64_t w, int64_t h, int width, int height, int64_t *outW, int64_t *outH)
{
    int64_t rw = 1, rh = 1;
    if (w > 0 && h > 0) {
        /* 64-bit so that a large box cannot overflow the fixed point. */
        int64_t fx = ((int64_t)width << FP_SHIFT) / w;
        int64_t fy = ((int64_t)height << FP_SHIFT) / h;
        int64_t s = fx < fy ? fx : fy;
        int64_t w2 = (w * s) >> FP_SHIFT;
        int64_t h2 = (h * s) >> FP_SHIFT;
        if (w2 + 2 < width) {
            rw = w2;
            rh = h2 + 2 < height ? h2 : height;
        } else {
            rw = width;
            rh = h2;
        }
    }
    *outW = rw > 0 ? rw : 1;
    *outH = rh > 0 ? rh : 1;
}

int VoImg__scale(VoImg **out, VoImg *src, int width, int height, int flags)
{
    if (!out || !src || (src->bpp != 24 && src->bpp != 32))
        return BRERR_INVAL;

    int sx0 = 0, sy0 = 0, sw = src->width, sh = src->height;
    int64_t rw, rh;
    if (flags & VOIMG_SCALE_CROP) {
        int side = sw < sh ? sw : sh;
        if (sw > sh)
            sx0 = (sw - sh) / 2;
        else
            sy0 = (sh - sw) / 2;
        sw = sh = side;
        rw = width > 0 ? width : 1;
        rh = height > 0 ? height : 1;
    } else {
        VoImg__fitSize(sw, sh, width, height, &rw, &rh);
    }
    if (rw > VOIMG_MAX_PIXELS || rh > VOIMG_MAX_PIXELS || rw * rh > VOIMG_MAX_PIXELS)
        return BRERR_NOSPACE;

    VoRef<VoImg> img;
    int rc = VoImg__new(img.out(), 0, (int)rw, (int)rh, src->bpp);
    if (rc < 0)
        return rc;
    rc = VoImg__resample(img.get(), src, 0, 0, sx0, sy0, (int)rw, (int)rh, sw, sh);
    if (rc != 0)
        return rc;
    rc = VoImg__copyProfile(img.get(), src);
    if (rc < 0)
        return rc;
    *out = img.release();
    return 0;
}

static bool rectInside(const VoImg *img, int x, int y, int w, int h)
{
    return x >= 0 && y >= 0 && w > 0 && h > 0 && (int64_t)x + w <= img->width &&
           (int64_t)y + h <= img->height;
}

/* Weight of source cell `cell` (in whole pixels) within the span [a, b). */
static inline uint64_t spanWeight(uint64_t cell, uint64_t a, uint64_t b)
{
    uint64_t start = cell << FP_SHIFT;
    if (start <= a) { /* the first cell of the span */
        uint64_t w = FP_ONE - (a & (FP_ONE - 1));
        return w < b - a ? w : b - a;
    }
    if (start == (b & ~(uint64_t)(FP_ONE - 1)))
        return b & (FP_ONE - 1);
    return FP_ONE;
}

/* The source cells one destination span touches along one axis, with their
 * weights: cells [first, first + count), weights at `weight`. */
struct Taps {
    uint32_t first;
    uint32_t count;
    uint32_t offset; /* index of the first weight in the weight table */
};

/* Taps of every destination position along one axis; the weights go to
 * *weights (caller frees both). false when memory runs out. */
static bool buildTaps(int dstCount, uint64_t step, Taps **outTaps, uint32_t **outWeights, uint32_t *maxCount)
{
    uint64_t perSpan = (step >> FP_SHIFT) + 2;
    uint64_t total = perSpan * (uint64_t)dstCount;
    if (total > (uint64_t)BRMALLOC_MAX_SIZE / sizeof(uint32_t) ||
        (uint64_t)dstCount > (uint64_t)BRMALLOC_MAX_SIZE / sizeof(Taps))
        return false;
    Taps *taps = static_cast<Taps *>(BR_MALLOC(dstCount * (int)sizeof(Taps)));
    uint32_t *w = static_cast<uint32_t *>(BR_MALLOC((int)(total * sizeof(uint32_t))));
    if (!taps || !w) {
        BR_FREE(taps);
        BR_FREE(w);
        return false;
    }
    uint32_t at = 0, most = 0;
    for (int i = 0; i < dstCount; i++) {
        uint64_t a = (uint64_t)i * step, b = (uint64_t)(i + 1) * step;
        taps[i].first = (uint32_t)(a >> FP_SHIFT);
        taps[i].offset = at;
        uint32_t n = 0;
        for (uint64_t c = a >> FP_SHIFT; (c << FP_SHIFT) < b && n < perSpan; c++, n++)
            w[at++] = (uint32_t)spanWeight(c, a, b);
        taps[i].count = n;
        if (n > most)
            most = n;
    }
    *outTaps = taps;
    *outWeights = w;
    *maxCount = most;
    return true;
}

/* Reciprocals of recent weight totals, by a hash of the total. */
struct RcpCache {
    static const uint32_t SIZE = 256;
    struct Entry {
        uint32_t total = 0;
        double rcp = 0;
    } slot[SIZE];
};

static inline uint8_t clampByte(uint32_t v)
{
    return (uint8_t)(v > 255 ? 255 : v);
}

/* The resampler over precomputed taps, the same arithmetic as the plain
 * walk (weights (wx * wy) >> 12) in 32-bit sums, which the caller has
 * checked cannot overflow. T is the bytes per pixel. */
template <int T>
static void resampleTaps(VoImg *dst, VoImg *src, int dstX, int dstY, int srcX, int srcY, int dstWidth,
                         int dstHeight, const Taps *tx, const uint32_t *wx, const Taps *ty, const uint32_t *wy)
{
    /* Totals repeat with the spans' phases: their reciprocals are kept. */
    RcpCache rcps;
    for (int j = 0; j < dstHeight; j++) {
        uint8_t *out = dst->pixels + (size_t)(dstY + j) * dst->stride + (size_t)dstX * T;
        const Taps &rt = ty[j];
        const uint8_t *rows = src->pixels + (size_t)(srcY + rt.first) * src->stride + (size_t)srcX * T;
        for (int i = 0; i < dstWidth; i++, out += T) {
            const Taps &ct = tx[i];
            const uint32_t *cw = wx + ct.offset;
            /* Channels 0 and 2 share one 64-bit sum, a 32-bit half each:
             * no half can carry into the other (the caller's check). */
            uint64_t sum02 = 0;
            uint32_t sum1 = 0, sum3 = 0, total = 0;
            const uint8_t *row = rows + (size_t)ct.first * T;
            for (uint32_t r = 0; r < rt.count; r++, row += src->stride) {
                uint32_t ry = wy[rt.offset + r];
                const uint8_t *p = row;
                for (uint32_t c = 0; c < ct.count; c++, p += T) {
                    uint32_t w = (cw[c] * ry) >> FP_SHIFT;
                    sum02 += (uint64_t)w * (p[0] | (uint64_t)p[2] << 32);
                    sum1 += w * p[1];
                    if (T == 4)
                        sum3 += w * p[3];
                    total += w;
                }
            }
            uint32_t sum0 = (uint32_t)sum02, sum2 = (uint32_t)(sum02 >> 32);
            if (total == 0) {
                out[0] = clampByte(sum0 >> FP_SHIFT);
                out[1] = clampByte(sum1 >> FP_SHIFT);
                out[2] = clampByte(sum2 >> FP_SHIFT);
                if (T == 4)
                    out[3] = (uint8_t)(sum3 >> FP_SHIFT);
                continue;
            }
            /* sum / total by one reciprocal: every quotient is at most 255
             * and total below 2^24, so a quotient short of an integer is
             * at least 1/2^24 short, far more than the error of the double
             * product (about 1/2^44); the 1/2^30 added lifts an exact
             * integer over that error without reaching the next one. */
            RcpCache::Entry &e = rcps.slot[(total ^ (total >> 8)) & (RcpCache::SIZE - 1)];
            if (e.total != total) {
                e.total = total;
                e.rcp = 1.0 / total;
            }
            double rcp = e.rcp;
            out[0] = clampByte((uint32_t)((double)sum0 * rcp + 0x1p-30));
            out[1] = clampByte((uint32_t)((double)sum1 * rcp + 0x1p-30));
            out[2] = clampByte((uint32_t)((double)sum2 * rcp + 0x1p-30));
            if (T == 4)
                out[3] = (uint8_t)(uint32_t)((double)sum3 * rcp + 0x1p-30);
        }
    }
}

int VoImg__resample(VoImg *dst, VoImg *src, int dstX, int dstY, int srcX, int srcY,
                    int dstWidth, int dstHeight, int srcWidth, int srcHeight)
{
    if (!dst || !src || dst->bpp != src->bpp || (src->bpp != 24 && src->bpp != 32) ||
        !rectInside(dst, dstX, dstY, dstWidth, dstHeight) ||
        !rectInside(src, srcX, srcY, srcWidth, srcHeight))
        return BRERR_INVAL;

    const int t = (src->bpp + 7) / 8;
    /* Positions in 64 bits: srcWidth x 4096 passes 32 bits for wide
     * pictures. */
    uint64_t stepX = ((uint64_t)srcWidth << FP_SHIFT) / (uint64_t)dstWidth;
    uint64_t stepY = ((uint64_t)srcHeight << FP_SHIFT) / (uint64_t)dstHeight;

    /* The usual case, previews and thumbnails: the weights of each column
     * and row worked out once, and 32-bit sums where the spans are small
     * enough that no sum can pass 32 bits (each weight at most 4096, each
     * sample at most 255). Otherwise the plain walk below. */
    {
        Taps *tx = nullptr, *ty = nullptr;
        uint32_t *wx = nullptr, *wy = nullptr, nx = 0, ny = 0;
        bool fast = buildTaps(dstWidth, stepX, &tx, &wx, &nx);
        if (fast && !buildTaps(dstHeight, stepY, &ty, &wy, &ny))
            fast = false;
        if (fast && (uint64_t)nx * ny * FP_ONE * 255 < ((uint64_t)1 << 32) &&
            (uint64_t)nx * ny * FP_ONE < ((uint64_t)1 << 24)) {
            if (t == 3)
                resampleTaps<3>(dst, src, dstX, dstY, srcX, srcY, dstWidth, dstHeight, tx, wx, ty, wy);
            else
                resampleTaps<4>(dst, src, dstX, dstY, srcX, srcY, dstWidth, dstHeight, tx, wx, ty, wy);
        } else {
            fast = false;
        }
        BR_FREE(tx);
        BR_FREE(wx);
        BR_FREE(ty);
        BR_FREE(wy);
        if (fast)
            return 0;
    }

    uint64_t stackX[STACK_TABLE_BYTES / sizeof(uint64_t)];
    uint64_t stackY[STACK_TABLE_BYTES / sizeof(uint64_t)];
    const size_t stackCount = STACK_TABLE_BYTES / sizeof(uint64_t);
    uint64_t *xs = stackX, *ys = stackY;
    int rc = 0;
    if ((size_t)dstWidth + 1 > stackCount)
        xs = static_cast<uint64_t *>(BR_MALLOC((dstWidth + 1) * (int)sizeof(uint64_t)));
    if ((size_t)dstHeight + 1 > stackCount)
        ys = static_cast<uint64_t *>(BR_MALLOC((dstHeight + 1) * (int)sizeof(uint64_t)));
    if (!xs || !ys) {
        rc = BRERR_NOMEM;
        goto done;
    }
    for (int i = 0; i <= dstWidth; i++)
        xs[i] = (uint64_t)i * stepX;
    for (int j = 0; j <= dstHeight; j++)
        ys[j] = (uint64_t)j * stepY;

    for (int j = 0; j < dstHeight; j++) {
        uint8_t *out = dst->pixels + (size_t)(dstY + j) * dst->stride + (size_t)dstX * t;
        uint64_t y0 = ys[j], y1 = ys[j + 1];
        for (int i = 0; i < dstWidth; i++, out += t) {
            uint64_t x0 = xs[i], x1 = xs[i + 1];
            uint64_t sum[4] = {0, 0, 0, 0};
            uint64_t total = 0;
            for (uint64_t r = y0 >> FP_SHIFT; (r << FP_SHIFT) < y1; r++) {
                uint64_t wy = spanWeight(r, y0, y1);
                const uint8_t *row = src->pixels + (size_t)(srcY + r) * src->stride;
                for (uint64_t c = x0 >> FP_SHIFT; (c << FP_SHIFT) < x1; c++) {
                    uint32_t w = (uint32_t)((spanWeight(c, x0, x1) * wy) >> FP_SHIFT);
                    const uint8_t *p = row + (size_t)(srcX + c) * t;
                    sum[0] += (uint64_t)w * p[0];
                    sum[1] += (uint64_t)w * p[1];
                    sum[2] += (uint64_t)w * p[2];
                    if (t == 4)
                        sum[3] += (uint64_t)w * p[3];
                    total += w;
                }
            }
            for (int k = 0; k < t; k++) {
                uint64_t v = total > 0 ? sum[k] / total : sum[k] >> FP_SHIFT;
                if (k < 3 && v > 255)
                    v = 255;
                out[k] = (uint8_t)v;
            }
        }
    }

done:
    if (xs != stackX)
        BR_FREE(xs);
    if (ys != stackY)
        BR_FREE(ys);
    return rc;
}

/* Every turn and mirror is one walk over the source: source pixel (x, y)
 * lands at origin + x * stepX + y * stepY in the new image, the steps
 * being signed byte distances (a pixel or a row, either way). */
static int transform(VoImg **out, VoImg *src, int orientation, const char *func, int line)
{
    if (!out || !src)
        return BRERR_INVAL;
    if (src->bpp != 24)
        brabrt(func, line);
    bool swap = orientation >= 5 && orientation <= 8;
    int nw = swap ? src->height : src->width;
    int nh = swap ? src->width : src->height;
    VoRef<VoImg> img;
    int rc = VoImg__new(img.out(), 0, nw, nh, src->bpp);
    if (rc < 0)
        return rc;
    rc = VoImg__copyProfile(img.get(), src);
    if (rc < 0)
        return rc;
    const ptrdiff_t px = 3, row = img->stride;
    const ptrdiff_t right = (ptrdiff_t)(nw - 1) * px, bottom = (ptrdiff_t)(nh - 1) * row;
    ptrdiff_t origin, stepX, stepY;
    switch (orientation) {
    case VOIMG_ORIENT_MIRROR: /* (x, y) -> (w-1-x, y) */
        origin = right, stepX = -px, stepY = row;
        break;
    case VOIMG_ORIENT_ROTATE180: /* (x, y) -> (w-1-x, h-1-y) */
        origin = right + bottom, stepX = -px, stepY = -row;
        break;
    case VOIMG_ORIENT_FLIP: /* (x, y) -> (x, h-1-y) */
        origin = bottom, stepX = px, stepY = -row;
        break;
    case VOIMG_ORIENT_TRANSPOSE: /* (x, y) -> (y, x) */
        origin = 0, stepX = row, stepY = px;
        break;
    case VOIMG_ORIENT_ROTATE90: /* (x, y) -> (nw-1-y, x) */
        origin = right, stepX = row, stepY = -px;
        break;
    case VOIMG_ORIENT_TRANSVERSE: /* (x, y) -> (nw-1-y, nh-1-x) */
        origin = right + bottom, stepX = -row, stepY = -px;
        break;
    case VOIMG_ORIENT_ROTATE270: /* (x, y) -> (y, nh-1-x) */
        origin = bottom, stepX = -row, stepY = px;
        break;
    default:
        return BRERR_INVAL;
    }
    for (int y = 0; y < src->height; y++) {
        const uint8_t *s = src->pixels + (size_t)y * src->stride;
        uint8_t *d = img->pixels + origin + (ptrdiff_t)y * stepY;
        for (int x = 0; x < src->width; x++, s += 3, d += stepX) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    *out = img.release();
    return 0;
}

int VoImg__rotate90(VoImg **out, VoImg *src)
{
    return transform(out, src, VOIMG_ORIENT_ROTATE90, __func__, __LINE__);
}

int VoImg__rotate180(VoImg **out, VoImg *src)
{
    return transform(out, src, VOIMG_ORIENT_ROTATE180, __func__, __LINE__);
}

int VoImg__rotate270(VoImg **out, VoImg *src)
{
    return transform(out, src, VOIMG_ORIENT_ROTATE270, __func__, __LINE__);
}

int VoImg__orient(VoImg **out, VoImg *src, int orientation)
{
    if (orientation < VOIMG_ORIENT_MIRROR || orientation > VOIMG_ORIENT_ROTATE270)
        return BRERR_INVAL;
    return transform(out, src, orientation, __func__, __LINE__);
}
