#include "core/brsecret.h"

#include <string.h>
#include <strings.h>

/* Words that make a name secret wherever they appear in it, lower case. */
static const char *const kSecretWords[] = {"pass", "pwd",     "token", "secret", "auth",
                                           "session", "sid", "cookie", "key",   "cred"};

bool brsecret__isSecretName(const char *name, size_t len)
{
    if (!name)
        return false;
    for (const char *w : kSecretWords) {
        size_t wl = strlen(w);
        for (size_t i = 0; i + wl <= len; i++)
            if (strncasecmp(name + i, w, wl) == 0)
                return true;
    }
    return false;
}
