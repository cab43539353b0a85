/* The shared half of the properties objects and the process-wide object;
 * see voproperties.h. The process-wide pointer is guarded by its own lock,
 * never held while a properties object is called. */
#include "core/voproperties.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "core/brstr.h"
#include "core/brthread.h"
#include "core/voevent.h"
#include "core/vostr.h"

namespace {

constinit brmutex_s g_globalLock{BRMUTEX_PLAIN, "voproperties global"};
VoProperties *g_global;

} // namespace

/* The class's own count: the last release deletes. */
int VoPropertiesBase::dnref()
{
    int n = refs_.down();
    if (n == 0)
        delete this;
    return n;
}

int VoPropertiesBase::getInt(const char *name, int *out)
{
    char buf[32];
    int rc = getString(name, buf, sizeof buf);
    if (rc < 0)
        return rc;
    /* The value is read as a 32-bit long would be: out-of-range texts
     * saturate instead of wrapping. */
    long v = strtol(buf, nullptr, 0);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    if (out)
        *out = (int)v;
    return 0;
}

int VoPropertiesBase::setInt(const char *name, int value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%d", value);
    return setString(name, buf);
}

int VoPropertiesBase::getInt64(const char *name, int64_t *out)
{
    char buf[32];
    int rc = getString(name, buf, sizeof buf);
    if (rc < 0)
        return rc;
    if (out)
        *out = (int64_t)brstrtoull(buf, nullptr, 0);
    return 0;
}

int VoPropertiesBase::setInt64(const char *name, int64_t value)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", (long long)value);
    return setString(name, buf);
}

const char *VoPropertiesBase::findDefault(const char *name) const
{
    if (!defaults_ || !name)
        return nullptr;
    for (const char **d = defaults_; d[0]; d += 2)
        if (strcmp(d[0], name) == 0)
            return d[1];
    return nullptr;
}

void VoPropertiesBase::postChange(const char *name)
{
    VoRef<VoStrHeap> v;
    if (VoStrHeap__new(v.out(), name) != 0)
        return;
    /* Without a bus nobody listens: its BRERR_BADSTATE is not the setter's
     * failure. */
    voevent__post(0, &VOEVENT_PROPERTY_CHANGED, static_cast<IVoStr *>(v.get()), this);
}

int VoProperties__copyOut(const char *text, char *buf, int size)
{
    int n = (int)strlen(text);
    if (buf && size > 0) {
        int c = n < size ? n : size - 1;
        memcpy(buf, text, (size_t)c);
        buf[c] = 0;
    }
    return n;
}

int VoProperties__setGlobal(VoProperties *obj)
{
    /* The replaced object is given back after the lock, when `old` leaves
     * scope: its last release may call into the store. */
    VoRef<VoProperties> old;
    BrMutexGuard g(g_globalLock);
    old.reset(g_global);
    g_global = vo__retain(obj);
    return 0;
}

int VoProperties__setGlobalIfNone(VoProperties *obj)
{
    BrMutexGuard g(g_globalLock);
    if (g_global || !obj)
        return 0;
    g_global = vo__retain(obj);
    return 1;
}

int VoProperties__getGlobal(VoProperties **out)
{
    BrMutexGuard g(g_globalLock);
    if (!g_global)
        return BRERR_NOENT;
    *out = vo__retain(g_global);
    return 0;
}

int VoProperties__getGlobalString(const char *name, char *buf, int size)
{
    VoRef<VoProperties> p;
    int rc = VoProperties__getGlobal(p.out());
    if (rc != 0)
        return rc;
    return p->getString(name, buf, size);
}

/* The object to read from, held, or an empty reference. */
static VoRef<VoProperties> pick(VoProperties *props)
{
    if (props)
        return VoRef<VoProperties>::retain(props);
    VoRef<VoProperties> g;
    if (VoProperties__getGlobal(g.out()) != 0)
        g.reset();
    return g;
}

unsigned VoProperties__readUInt(VoProperties *props, const char *name, unsigned def)
{
    VoRef<VoProperties> p = pick(props);
    if (!p)
        return def;
    char buf[512];
    unsigned v = def;
    if (p->getString(name, buf, sizeof buf) >= 0)
        v = brstrtoul(buf, nullptr, 0);
    return v;
}

int VoProperties__readBool(VoProperties *props, const char *name)
{
    VoRef<VoProperties> p = pick(props);
    if (!p)
        return 0;
    char buf[512];
    return p->getString(name, buf, sizeof buf) >= 0 && buf[0] && strchr("1TYty", buf[0]) != nullptr;
}
