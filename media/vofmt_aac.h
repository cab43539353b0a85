/* The MP4 probe: the format parser implementation for files of the MP4
 * family (MP4 and M4A music, MP4, M4V and MOV video). It walks the box tree
 * as the bytes arrive, reads only the movie header and the iTunes-style item
 * list (title, artist, album, genre, track, album identifier, cover, and the
 * creation time as the capture time), skips everything else (asking the
 * parser to continue behind large boxes), and finishes after the movie box.
 *
 * Prefixes: VoFmtImplAac__. */
#ifndef MEDIA_VOFMT_AAC_H
#define MEDIA_VOFMT_AAC_H

#include "media/vofmt.h"

/* The static factory, named "AAC". */
IVoFormatImplFact *VoFmtImplAac__factory(void);

/* Depth of the box stack. */
#define VOFMT_AAC_STACK 10

#endif
