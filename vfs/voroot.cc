/* Root object slot and service version parser. */
#include "vfs/voroot.h"

#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"

/* The slot's reference. A plain pointer rather than a VoRef: a static
 * VoRef would release the root during static destruction, after the
 * modules its destructor may call into are gone. */
static IVoObj *g_root = nullptr;

int voroot__get(IVoObj **out)
{
    IVoObj *root = g_root;
    if (!root || !out)
        return BRERR_NOENT;
    root->upref();
    *out = root;
    return 0;
}

int voroot__set(IVoObj *obj)
{
    VoRef<IVoObj> old(g_root); /* the slot's reference, given back on return */
    g_root = vo__retain(obj);
    return 0;
}

int vovfs__parseVersion(const char *text, uint32_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!text)
        return 0;
    const char *p = strrchr(text, ' ');
    p = p ? p + 1 : text;
    for (int i = 0; i < 4; i++) {
        char *end = nullptr;
        out[i] = brstrtoul(p, &end, 10);
        if (!end)
            end = (char *)p;
        if (*end == '\0')
            break;
        if (*end != '.' && *end != '_') {
            brlog("IMPORT", BRLOG_WARNING, "Invalid character in version '%s': '%s'\n", text, end);
            break;
        }
        p = end + 1;
    }
    brlog("IMPORT", BRLOG_INFO, "Parsed Version '%s': [%u.%u.%u.%u]\n", text, out[0], out[1], out[2],
          out[3]);
    return 0;
}
