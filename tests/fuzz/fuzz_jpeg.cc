/* Feeds arbitrary bytes to the JPEG decoder through VoImg__decode, with a
 * box and flags taken from the first bytes, and encodes what decodes. The
 * result must be a consistent image inside the limits, or a clean failure.
 * Pictures whose header announces more than a few million pixels after the
 * largest reduction are only header-checked, to keep each run short. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "core/vomemstream.h"
#include "media/voimagedecoderjpeg.h"
#include "media/voimg.h"
#include "tests/fuzz/imagecheck.h"

static VoRef<IVoMemStream> streamOf(const uint8_t *data, size_t size)
{
    VoRef<IVoMemStream> s;
    VoMemStream__new(s.out(), (void *)data, size, VOSTREAM_READ);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    int box = 1 + data[0] % 200;
    int flags = data[1] & (VOIMG_SCALE_CROP | VOIMG_DECODE_NOSCALE | VOIMG_DECODE_ICC |
                           VOIMG_DECODE_FIT | VOIMG_DECODE_COVER);
    data += 2;
    size -= 2;

    /* Header first: the announced size decides whether a full decode is
     * affordable here. */
    int64_t pixels = -1;
    {
        VoRef<IVoMemStream> s = streamOf(data, size);
        if (!s)
            return 0;
        VoRef<IVoImgDecoder> dec;
        VoImgDecodeInfo_t info = {0, 0, 0, flags};
        if (VoImageDecoderJPEG__new(dec.out()) == 0 &&
            dec->readHeader(&info, nullptr, 0, s.get()) == 0)
            pixels = (int64_t)info.width * info.height;
    }
    if (pixels < 0 || pixels / 64 > (1 << 20))
        return 0;

    VoRef<VoImg> img;
    int rc = VoImg__decode(img.out(), streamOf(data, size).get(), box, box, flags);
    if (rc == 0) {
        fuzzCheckImage(img.get(), (flags & VOIMG_DECODE_NOSCALE) ? 0 : box);
        if (!(flags & VOIMG_DECODE_ICC) && img->iccData)
            abort();
        VoRef<IVoMemStream> out;
        if (VoMemStream__new(out.out(), nullptr, 4096,
                             VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC |
                                 VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW) == 0 &&
            img->width <= 65500 && img->height <= 65500 &&
            VoImg__encodeJPEG(img.get(), out.get(), 1 + data[0] % 100) != 0)
            abort();
    } else if (img) {
        abort();
    }
    return 0;
}
