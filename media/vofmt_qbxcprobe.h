/* The external media probe: the format parser implementation "RARARAZAZ"
 * for .mov, .mp4 and .m4v files, which takes the capture time from the
 * JSON that the outside probe program prints about the file, and the cover
 * picture from an inner run of the MP4 parser. It is registered ahead of
 * the MP4 parser and offers itself only when the probe program is
 * installed ("vara_probe" in the folder of the "installdir" setting; the
 * program is not part of this system and is not shipped). Also the opening
 * of a file as a stream by type (plain, or converted through the
 * transcoder registry).
 *
 * The program is started with an argument vector (never a shell); its
 * output is bounded in size and time, and a program that hangs is killed
 * after 10 seconds.
 *
 * Prefixes: vofile__, VoFmtImplRARARazaz__. */
#ifndef MEDIA_VOFMT_QBXCPROBE_H
#define MEDIA_VOFMT_QBXCPROBE_H

#include <stdint.h>

#include "core/vostream.h"
#include "media/vofmt.h"

/* The static factory, named "RARARAZAZ". */
IVoFormatImplFact *VoFmtImplRARARazaz__factory(void);

/* Forgets the program path found, so the next create searches again
 * (settings changed; tests). */
void VoFmtImplRARARazaz__resetProgram(void);

/* "year-month-dayThour:minute:second" with a signed "hhmm" zone, into
 * milliseconds since 1970 UTC; -1 when the text is not of that form or out
 * of range. */
int64_t VoFmtImplRARARazaz__parseDate(const char *text);

/* Types of vofile__openByType. */
#define VOFILE_TYPE_PLAIN 0
#define VOFILE_TYPE_THUMBNAIL 1
#define VOFILE_TYPE_PREVIEW 2
#define VOFILE_TYPE_VIDEO 3

/* Opens `path` as a stream: VOFILE_TYPE_PLAIN the file itself (flags as
 * for the file streams); VOFILE_TYPE_THUMBNAIL a 160 x 160 cropped JPEG
 * thumbnail and VOFILE_TYPE_PREVIEW a 640 x 480 JPEG preview, converted at
 * once; VOFILE_TYPE_VIDEO an MP4 conversion handed out unstarted.
 * BRERR_UNSPECIFIED for another type. */
int vofile__openByType(IVoStream **out, const char *path, int type, int flags, const char *displayName);
int vofile__openByTypeBasename(IVoStream **out, const char *path, int type, int flags);

#endif
