/* The ID3 probe: the format parser implementation for music files that
 * carry an ID3v2 tag (versions 2.2, 2.3 and 2.4). It reads the tag frame by
 * frame and reports title, artist, album, genre, track number, an album
 * identifier from CD identifiers, and the first embedded picture; after the
 * last frame it is finished, so the audio is never read.
 *
 * Prefixes: id3__, VoFmtImplId3__. */
#ifndef MEDIA_VOFMT_ID3_H
#define MEDIA_VOFMT_ID3_H

#include "media/vofmt.h"

/* The static factory, named "ID3". */
IVoFormatImplFact *VoFmtImplId3__factory(void);

/* The ID3v1 genre list with the Winamp extensions (0-147); "Unknown" for
 * any other number. */
const char *id3__genreName(int n);

/* Decodes an ID3 text (encoding byte 0-3) of at most `length` bytes into
 * UTF-8 in out (n bytes, always terminated). Answers the input bytes
 * consumed, terminator included, or BRERR_INVAL for an unknown encoding or mark. */
int id3__decodeText(int encoding, const uint8_t *bytes, uint32_t length, char *out, int n);

#endif
