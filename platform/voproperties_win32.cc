/* Properties over the settings store; see voproperties_win32.h. The store
 * does its own locking across threads and processes: nothing is locked here. */
#include "platform/voproperties_win32.h"

#include <string.h>

#include <new>

/* UTF-16 units of a UTF-8 name, without terminator; stops counting past
 * `limit`. Four-byte sequences take two units. */
static int nameUnits(const char *name, int limit)
{
    int units = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p && units <= limit; p++) {
        if ((*p & 0xc0) == 0x80)
            continue;
        units += *p >= 0xf0 ? 2 : 1;
    }
    return units;
}

static bool nameUsable(const char *name)
{
    return name && nameUnits(name, VOPROPERTIES_WIN32_NAME_UNITS) < VOPROPERTIES_WIN32_NAME_UNITS;
}

int VoPropertiesWIN32::getString(const char *name, char *buf, int size)
{
    if (!name)
        return BRERR_INVAL;
    int units = 0;
    if (!buf) {
        if (!nameUsable(name) || brreg__getString(key_, name, nullptr, 0, &units) < 0)
            return BRERR_UNSPECIFIED;
        return units;
    }
    if (nameUsable(name)) {
        int room = size > VOPROPERTIES_WIN32_MIN_UNITS ? size : VOPROPERTIES_WIN32_MIN_UNITS;
        int rc = brreg__getString(key_, name, buf, size, &units);
        if (rc >= 0)
            return units;
        if (rc == BRERR_NOSPACE && units <= room) {
            /* The value was read but its UTF-8 text does not fit: say so,
             * with a terminated (empty) buffer. */
            if (size > 0)
                buf[0] = 0;
            return BRERR_NOSPACE;
        }
    }
    const char *d = findDefault(name);
    if (!d)
        return BRERR_NOENT;
    return VoProperties__copyOut(d, buf, size);
}

int VoPropertiesWIN32::setString(const char *name, const char *value)
{
    if (flags_ & VOPROPERTIES_READONLY)
        return BRERR_READONLY;
    /* A name that could never be read back is not stored. */
    if (!nameUsable(name))
        return BRERR_UNSPECIFIED;
    int rc = value ? brreg__setString(key_, name, value) : brreg__deleteValue(key_, name);
    if (rc != 0)
        return rc; /* the store's own code: BRERR_BUSY is not BRERR_IO */
    postChange(name);
    return 0;
}

int VoPropertiesWIN32__new(VoProperties **out, brreg_key_s *key, unsigned flags,
                           const char **defaults)
{
    if (!out || !key)
        return BRERR_INVAL;
    VoPropertiesWIN32 *p = new (std::nothrow) VoPropertiesWIN32(key, flags, defaults);
    if (!p)
        return BRERR_NOMEM;
    VoProperties__setGlobalIfNone(p);
    *out = p;
    return 0;
}
