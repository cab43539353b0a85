/* VoImageDecoderPNG: the PNG decoder behind VoImg__decode, glue over
 * libpng 1.6. Every colour type and bit depth that ends as 8-bit RGB
 * (grey, palette, RGB, with or without transparency, 1 to 16 bits; alpha is
 * dropped, 16-bit samples keep their high byte) decodes to a 24-bpp image at
 * the picture's full size; any reduction is left to VoImg__decode's
 * post-decode scale. Grey with alpha is refused.
 *
 * libpng allocates through the checked allocator (core/brmem.h), prints
 * nothing, and returns its errors to the decoder by a non-local jump; the
 * function that sets the jump point holds no object with a destructor. */
#ifndef MEDIA_VOIMAGEDECODERPNG_H
#define MEDIA_VOIMAGEDECODERPNG_H

#include <stdint.h>

#include "core/vostream.h"
#include "media/voimg.h"

/* Largest ancillary chunk libpng keeps in memory (text, profiles). */
#define VOIMG_PNG_CHUNK_MALLOC_MAX (8 * 1024 * 1024)
/* Largest single block libpng is given. libpng itself refuses pictures
 * wider than a million pixels, whose rows (8 bytes a pixel at most) stay far
 * below this; a chunk that announces a larger size (libpng would only warn
 * about an ancillary one and try to allocate it) fails the allocation. */
#define VOIMG_PNG_ALLOC_MAX (16 * 1024 * 1024)
/* Most ancillary chunks of one file libpng keeps. */
#define VOIMG_PNG_CHUNK_CACHE_MAX 1000

class VoImageDecoderPNG : public IVoImgDecoder {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Answers only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    /* Checks the first min(length, 4) bytes against the PNG signature: 0 or
     * BRERR_UNSUPPORTED. Reports no size. */
    int readHeader(VoImgDecodeInfo_t *info, const char *prefix, unsigned length,
                   IVoStream *stream) override;
    /* BRERR_UNSPECIFIED for any libpng error (corrupt or truncated file, failed read, a
     * damaged iCCP chunk); BRERR_INVAL for grey with alpha or a layout that does not
     * end as 8-bit RGB; BRERR_NOSPACE for a picture above VOIMG_MAX_PIXELS. */
    int decode(VoImg **out, VoImgDecodeInfo_t *info, IVoStream *stream) override;
    virtual ~VoImageDecoderPNG();

    /* The libpng callbacks reach the decoder through these. */
    const uint8_t *pushBack_ = nullptr; /* prefix bytes not yet handed to libpng */
    unsigned pushBackLength_ = 0;
    int lastRead_ = 0;
    VoRef<IVoStream> stream_; /* retained by decode */

private:
    friend int VoImageDecoderPNG__new(IVoImgDecoder **out);
    VoImageDecoderPNG() = default;
    int run();

    int sigBytes_ = 0;
    bool headerRead_ = false;
    /* State of one decode, kept in the object so that it survives the jump. */
    void *png_ = nullptr;
    void *info_ = nullptr;
    VoRef<VoImg> image_;
};

/* A new decoder (count 1). */
int VoImageDecoderPNG__new(IVoImgDecoder **out);

#endif
