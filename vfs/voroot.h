/* Two small process-wide services of the cloud file system: the root object,
 * a slot through which a host process may offer its own registry of file
 * systems and its local device, and the parser of service version texts.
 *
 * Neither program installs a root object, so voroot__get answers BRERR_NOENT and its
 * callers take their fallbacks. The slot is not locked: a root object is
 * meant to be installed once, before other threads start.
 *
 * Prefixes: vovfs__. */
#ifndef VFS_VOROOT_H
#define VFS_VOROOT_H

#include <stdint.h>

#include "core/voobj.h"

/* 0 and the root object with a new reference; BRERR_NOENT (out untouched) when none
 * is installed. */
int voroot__get(IVoObj **out);
/* Keeps obj (referenced; NULL empties the slot) and releases the previous
 * one. 0. */
int voroot__set(IVoObj *obj);

/* Parses "major.minor.third.fourth" ('.' or '_' between the numbers; when
 * the text holds a blank, only what follows the last blank) into out[4];
 * missing numbers are 0, a character other than a separator stops the parse
 * with a log line. A NULL text gives 0.0.0.0. Always 0. */
int vovfs__parseVersion(const char *text, uint32_t out[4]);

#endif
