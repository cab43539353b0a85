/* The EXIF probe: the format parser implementation for JPEG photos. It finds
 * the APP1 Exif segment near the start of the file and walks its TIFF
 * structure forward only (IFD0, the Exif and GPS sub-IFDs and the values
 * they point to, in file order), reporting "EXIF-Make", "EXIF-Model",
 * "EXIF-DateTimeOriginal" and "EXIF-GPSCoordinates".
 *
 * Prefixes: VoFmtImplExif__. */
#ifndef MEDIA_VOFMT_EXIF_H
#define MEDIA_VOFMT_EXIF_H

#include "media/vofmt.h"

/* The static factory, named "EXIF". */
IVoFormatImplFact *VoFmtImplExif__factory(void);

#endif
