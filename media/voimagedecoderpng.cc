/* VoImageDecoderPNG: PNG decoding over libpng 1.6.
 *
 * run() sets libpng's jump point; it and the callbacks keep their state in
 * the decoder's fields and hold no object with a destructor. */
#include "media/voimagedecoderpng.h"

#include <string.h>

#include <new>

#include <png.h>

#include "core/brlog.h"
#include "core/brmem.h"

#define TAG "PNG"

/* The longest signature prefix readHeader checks itself; libpng reads and
 * checks the rest. */
#define SIG_CHECKED 4

VoImageDecoderPNG::~VoImageDecoderPNG()
{
    image_.reset();
    stream_.reset();
}

int VoImageDecoderPNG::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int VoImageDecoderPNG__new(IVoImgDecoder **out)
{
    if (!out)
        return BRERR_INVAL;
    VoImageDecoderPNG *d = new (std::nothrow) VoImageDecoderPNG();
    if (!d)
        return BRERR_NOMEM;
    *out = d;
    return 0;
}

int VoImageDecoderPNG::readHeader(VoImgDecodeInfo_t *info, const char *prefix, unsigned length,
                                  IVoStream *stream)
{
    if (!prefix)
        length = 0;
    sigBytes_ = length < SIG_CHECKED ? (int)length : SIG_CHECKED;
    pushBack_ = reinterpret_cast<const uint8_t *>(prefix) + (prefix ? sigBytes_ : 0);
    pushBackLength_ = length - (unsigned)sigBytes_;
    if (sigBytes_ == 0 ||
        png_sig_cmp(reinterpret_cast<png_const_bytep>(prefix), 0, (size_t)sigBytes_) != 0)
        return BRERR_UNSUPPORTED;
    headerRead_ = true;
    return 0;
}

/* ------------------------------------------------------------------------
 * libpng callbacks */

static void pngError(png_structp png, png_const_charp msg)
{
    brlog(TAG, BRLOG_ERROR, "PNG ERROR: %s\n", msg ? msg : "");
    png_longjmp(png, 1);
}

static void pngWarning(png_structp png, png_const_charp msg)
{
    brlog(TAG, BRLOG_WARNING, "PNG WARN: %s\n", msg ? msg : "");
    /* A damaged colour profile would colour the picture wrongly. */
    if (msg && strstr(msg, "iCCP: CRC error"))
        png_longjmp(png, 1);
}

static png_voidp pngMalloc(png_structp, png_alloc_size_t size)
{
    if (size > (png_alloc_size_t)VOIMG_PNG_ALLOC_MAX)
        return nullptr;
    return brmalloc((int)size, __FILE__, __LINE__);
}

static void pngFree(png_structp, png_voidp ptr)
{
    brfree(ptr, __FILE__, __LINE__);
}

/* Hands libpng the prefix bytes first, then the stream's. Reads until the
 * request is filled: a short read is no end of file. The end of the stream
 * or a read error is a libpng error. */
static void pngRead(png_structp png, png_bytep out, size_t n)
{
    VoImageDecoderPNG *d = static_cast<VoImageDecoderPNG *>(png_get_io_ptr(png));
    if (d->pushBackLength_ > 0) {
        size_t k = n < d->pushBackLength_ ? n : d->pushBackLength_;
        memcpy(out, d->pushBack_, k);
        d->pushBack_ += k;
        d->pushBackLength_ -= (unsigned)k;
        out += k;
        n -= k;
    }
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    while (n > 0) {
        unsigned ask = n > 0x40000000u ? 0x40000000u : (unsigned)n;
        int rc = d->stream_->read(out, ask);
        d->lastRead_ = rc;
        if (rc > 0 && (unsigned)rc > ask) {
            /* It has not said which bytes it wrote: none is used. */
            png_error(png, "stream answered more than it was asked");
        } else if (rc > 0) {
            out += rc;
            n -= (size_t)rc;
            VoStream__retryReset(&retry);
        } else if (VoStream__wouldBlock(rc) && VoStream__retryWait(&retry) == 0) {
            continue;
        } else {
            png_error(png, rc == 0 ? "unexpected end of stream" : "stream read failed");
        }
    }
}

/* ------------------------------------------------------------------------
 * Decode */

int VoImageDecoderPNG::run()
{
    png_structp png = static_cast<png_structp>(png_);
    png_infop info = static_cast<png_infop>(info_);

    if (setjmp(png_jmpbuf(png))) {
        brlog(TAG, BRLOG_ERROR, "Failed decoding PNG!\n");
        return BRERR_UNSPECIFIED;
    }
    png_set_read_fn(png, this, pngRead);
    png_set_sig_bytes(png, sigBytes_);
    png_set_chunk_malloc_max(png, VOIMG_PNG_CHUNK_MALLOC_MAX);
    png_set_chunk_cache_max(png, VOIMG_PNG_CHUNK_CACHE_MAX);

    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    int c = png_get_channels(png, info);
    /* Refused before anything is allocated for the pixels. */
    if ((uint64_t)width * height > (uint64_t)VOIMG_MAX_PIXELS) {
        brlog(TAG, BRLOG_ERROR, "Image too large to decode: %u x %u\n", (unsigned)width,
              (unsigned)height);
        return BRERR_NOSPACE;
    }

    /* Towards 8-bit RGB. Expanding grey and palette pixels makes 8-bit
     * samples whatever the file's depth. */
    if (colorType == PNG_COLOR_TYPE_GRAY) {
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        c = 3;
        if (bitDepth < 8)
            bitDepth = 8;
    } else if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        c = 3;
        bitDepth = 8;
    }
    if (bitDepth == 16) {
        png_set_strip_16(png);
        bitDepth = 8;
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
        c++;
    }
    if (c == 4) {
        png_set_strip_alpha(png);
        c = 3;
    }
    int depth = c * bitDepth;
    if (depth != 24) {
        brlog(TAG, BRLOG_ERROR, "Unsupported bit depth: %d\n", depth);
        return BRERR_INVAL;
    }

    size_t fileRowBytes = png_get_rowbytes(png, info);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    /* The rows are written 3 bytes a pixel: any other outcome of the
     * transformations is refused before a row is read. */
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != (size_t)width * 3) {
        brlog(TAG, BRLOG_ERROR, "Unsupported bit depth: %d\n",
              png_get_channels(png, info) * png_get_bit_depth(png, info));
        return BRERR_INVAL;
    }
    size_t hint = fileRowBytes > (size_t)width * 3 ? fileRowBytes : (size_t)width * 3;
    if (hint > (size_t)VOIMG_MAX_BUFFER)
        return BRERR_NOSPACE;
    int rc = VoImg__new(image_.out(), (int)hint, (int)width, (int)height, 24);
    if (rc < 0)
        return rc;

    /* Row by row rather than through an array of row pointers, which for a
     * tall picture would be as large as the picture. libpng combines the
     * interlace passes in place. */
    for (int pass = 0; pass < passes; pass++) {
        for (int y = 0; y < image_->height; y++)
            png_read_row(png, image_->pixels + (size_t)y * image_->stride, nullptr);
    }
    png_read_end(png, nullptr);
    return 0;
}

int VoImageDecoderPNG::decode(VoImg **out, VoImgDecodeInfo_t *info, IVoStream *stream)
{
    if (!out || !stream)
        return BRERR_INVAL;
    if (!headerRead_ || png_ || image_ || stream_)
        return BRERR_BADSTATE;
    int rc = BRERR_INVAL;
    stream_ = VoRef<IVoStream>::retain(stream);

    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, this, pngError, pngWarning,
                                               nullptr, pngMalloc, pngFree);
    png_infop pinfo = png ? png_create_info_struct(png) : nullptr;
    png_ = png;
    info_ = pinfo;
    if (png && pinfo)
        rc = run();

    if (rc == 0)
        *out = image_.release();
    else
        image_.reset();
    if (png)
        png_destroy_read_struct(&png, pinfo ? &pinfo : nullptr, nullptr);
    png_ = nullptr;
    info_ = nullptr;
    return rc;
}
