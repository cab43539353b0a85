/* Settings by name: the VoProperties interface, the process-wide object that
 * every subsystem reads its settings from, and the base that the two stores
 * (platform/voproperties_win32.h over the settings store, voproperties_posix.h over a
 * text file) share.
 *
 * Values are text; integer settings are text converted on the way. Both
 * stores fall back to a defaults table owned by their creator: an array of
 * C-string pairs {name, value, name, value, ..., NULL}, searched by exact,
 * case-sensitive name, first match winning; it is never copied. Every
 * change is announced on the event bus under "core.property.changed" with
 * the name (a VoStrHeap) as value and the properties object as source, after
 * the change, from the thread that made it. Any thread may read and write. */
#ifndef CORE_VOPROPERTIES_H
#define CORE_VOPROPERTIES_H

#include <stdint.h>

#include "core/voobj.h"

/* Flags of a properties object. */
#define VOPROPERTIES_READONLY 0x100u /* every set and delete answers BRERR_READONLY */
#define VOPROPERTIES_ORDERED 0x200u  /* (file store) write entries in the order read or set */

struct VoProperties : IVoObj {
    /* The value's length (see each store for the unit), or a negative code
     * when absent. At most size-1 bytes and a terminator go to buf; a NULL
     * buf only measures. */
    virtual int getString(const char *name, char *buf, int size) = 0;
    /* Stores the value; a NULL value deletes it. */
    virtual int setString(const char *name, const char *value) = 0;
    /* The text read through getString into 32 bytes and converted with the C
     * library's strtol in base 0 (so "010" is 8); getString's error passes
     * through. 0 on success. */
    virtual int getInt(const char *name, int *out) = 0;
    /* Writes "%d" through setString. */
    virtual int setInt(const char *name, int value) = 0;
    /* The text converted with brstrtoull (decimal or "0x" hexadecimal; no
     * sign, no octal). 0 on success. */
    virtual int getInt64(const char *name, int64_t *out) = 0;
    /* Writes "%lld" through setString. */
    virtual int setInt64(const char *name, int64_t value) = 0;
    virtual ~VoProperties() = default;
    /* Deletes the backing store; BRERR_NOTIMPL where a store has no such operation. */
    virtual int deleteStore() = 0;
};

/* What the two stores share: the count, the integer operations over slots 3
 * and 4, the defaults table and the change event. getifc answers the
 * IVoObj id only: the interface is not asked for by id. */
class VoPropertiesBase : public VoProperties {
public:
    VoPropertiesBase(unsigned flags, const char **defaults) : flags_(flags), defaults_(defaults) {}
    int upref() override { return refs_.up(); }
    int dnref() override;
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int getInt(const char *name, int *out) override;
    int setInt(const char *name, int value) override;
    int getInt64(const char *name, int64_t *out) override;
    int setInt64(const char *name, int64_t value) override;
    int deleteStore() override { return BRERR_NOTIMPL; }
    unsigned flags() const { return flags_; }

protected:
    /* The defaults table's value for `name`, or NULL. */
    const char *findDefault(const char *name) const;
    /* Posts "core.property.changed" for `name`. */
    void postChange(const char *name);

    VoRefCount refs_;
    unsigned flags_;
    const char **defaults_;
};

/* Copies a found text as getString does: at most size-1 bytes and a
 * terminator when buf is given; answers the text's length. */
int VoProperties__copyOut(const char *text, char *buf, int size);

/* The process-wide object. setGlobal references obj (may be NULL) and
 * releases the one it replaces; 0. getGlobal hands out the installed object
 * with a new reference, or answers BRERR_NOENT. getGlobalString is its getString,
 * or BRERR_NOENT when none is installed. */
int VoProperties__setGlobal(VoProperties *obj);
int VoProperties__getGlobal(VoProperties **out);
int VoProperties__getGlobalString(const char *name, char *buf, int size);
/* Installs obj only when no object is installed yet; 1 when it did. */
int VoProperties__setGlobalIfNone(VoProperties *obj);

/* The callers' conventions, over `props` (NULL: the process-wide object).
 * readUInt: the text read into 512 bytes and converted with brstrtoul in
 * base 0 (decimal or "0x" hexadecimal; "010" gives 0), or `def` when the
 * setting is absent. readBool: 1 when the text begins with '1', 'T', 'Y',
 * 't' or 'y'; 0 for any other text and when absent. */
unsigned VoProperties__readUInt(VoProperties *props, const char *name, unsigned def);
int VoProperties__readBool(VoProperties *props, const char *name);

#endif
