/* Properties over a key of the per-user settings store (platform/registry.h),
 * the store both programs install at start-up.
 *
 * Sizes follow the settings store: a stored value's getString result is its
 * size in UTF-16 units with the terminator (a three-character value gives
 * 4), while a value answered from the defaults table gives its length in
 * bytes (3). Value names of more than 63 UTF-16 units are never found (they
 * fall back to the defaults) and cannot be set. The key handle stays the
 * creator's: it is opened before and closed after the object's life. */
#ifndef PLATFORM_VOPROPERTIES_WIN32_H
#define PLATFORM_VOPROPERTIES_WIN32_H

#include "core/voproperties.h"
#include "platform/registry.h"

#define VOPROPERTIES_WIN32_NAME_UNITS 64 /* UTF-16 units of a name, terminator included */
#define VOPROPERTIES_WIN32_MIN_UNITS 512 /* a read holds at least this many units */

class VoPropertiesWIN32 : public VoPropertiesBase {
public:
    VoPropertiesWIN32(brreg_key_s *key, unsigned flags, const char **defaults)
        : VoPropertiesBase(flags, defaults), key_(key) {}
    /* buf NULL: the stored size in UTF-16 units, or BRERR_UNSPECIFIED. Otherwise the stored
     * value's size in units when it fits in max(size, 512) units and its
     * UTF-8 text in size bytes; BRERR_NOSPACE (buf holding the empty text) when only
     * the second fails; else the default's length, or BRERR_NOENT. */
    int getString(const char *name, char *buf, int size) override;
    /* BRERR_READONLY when read-only; 0 and an event on success;
     * BRERR_UNSPECIFIED for a name that could never be read back; else the
     * store's code and no event: BRERR_NOENT for deleting an absent value,
     * BRERR_BUSY when another writer held the store past its bound,
     * BRERR_IO, BRERR_INVAL (registry.h). */
    int setString(const char *name, const char *value) override;

private:
    brreg_key_s *key_;
};

/* 0 and a new object (count 1, the caller's); installs it as the process-wide
 * object when none is installed yet. BRERR_INVAL for a NULL key, BRERR_NOMEM without memory. */
int VoPropertiesWIN32__new(VoProperties **out, brreg_key_s *key, unsigned flags,
                           const char **defaults);

#endif
