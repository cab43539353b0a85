/* What every image a fuzz target decodes must hold, whatever the input: 24
 * bits a pixel, a real size within VOIMG_MAX_PIXELS, rows that fit the
 * buffer, and within the box (0: no box) unless scaling was declined. */
#ifndef TESTS_FUZZ_IMAGECHECK_H
#define TESTS_FUZZ_IMAGECHECK_H

#include <stdint.h>
#include <stdlib.h>

#include "media/voimg.h"

static inline void fuzzCheckImage(const VoImg *img, int box)
{
    if (!img || img->bpp != 24 || img->width <= 0 || img->height <= 0 ||
        (int64_t)img->width * img->height > VOIMG_MAX_PIXELS ||
        (int64_t)img->stride * img->height > img->bufferSize)
        abort();
    if (box > 0 && (img->width > box || img->height > box))
        abort();
}

#endif
