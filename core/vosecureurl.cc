/*
 * Turns configured or service-returned addresses into URLs a secret may be sent to, always as a
 * new copy in *out. The settings path parses the chosen text and hands it to overTLS, which moves
 * plain http onto https. The returned-address path copies https URLs unchanged and gives the
 * caller's own host the caller's scheme and port. Any other host goes through overTLS. Each entry
 * point clears *out before its other checks.
 */
#include "core/vosecureurl.h"

#include <stdio.h>
#include <strings.h>

#define VOSECUREURL_TLS_PORT 443
#define VOSECUREURL_PLAIN_PORT 80

static bool isScheme(IVoURL *u, const char *scheme)
{
    const char *s = u->getScheme();
    // A URL without a scheme matches nothing, and case is ignored, so "HTTP" counts as http.
    return s && strcasecmp(s, scheme) == 0;
}

/* A copy of u on "https" unless it is https already: on port 443, or with
 * keepPort on its own port unless that is the plain default. */
static int overTLS(IVoURL **out, IVoURL *u, bool keepPort)
{
    if (!isScheme(u, "https") && !isScheme(u, "http"))
        return BRERR_INVAL;
    VoRef<IVoURL> copy;
    int rc = VoURL__newCopy(copy.out(), u);
    if (rc < 0)
        return rc;
    if (!isScheme(u, "https")) {
        rc = copy->setScheme("https");
        if (rc >= 0 && (!keepPort || u->getPort() == VOSECUREURL_PLAIN_PORT))
            rc = copy->setPort(VOSECUREURL_TLS_PORT);
        if (rc < 0)
            return rc;
    }
    *out = copy.release();
    return 0;
}

int vosecureurl__fromSettings(IVoURL **out, const char *api, const char *secure)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    bool named = secure && *secure;
    const char *text = named ? secure : api;
    if (!text || !*text)
        return BRERR_INVAL;
    VoRef<IVoURL> u;
    int rc = VoURL__new(u.out(), text);
    if (rc < 0)
        return rc == BRERR_NOMEM ? rc : BRERR_INVAL;
    return overTLS(out, u.get(), named);
}

int vosecureurl__fromSettingsText(char *buf, int size, const char *api, const char *secure)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    buf[0] = 0;
    VoRef<IVoURL> u;
    int rc = vosecureurl__fromSettings(u.out(), api, secure);
    if (rc < 0)
        return rc;
    int n = u->format(buf, size);
    // A length of size or more means the text did not fit with its terminator, so the buffer is
    // emptied rather than left cut off.
    if (n >= size) {
        buf[0] = 0;
        return BRERR_NOSPACE;
    }
    return n;
}

int vosecureurl__forSecret(IVoURL **out, IVoURL *given, IVoURL *base)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    if (!given || !base)
        return BRERR_INVAL;
    if (!isScheme(given, "https") && !isScheme(given, "http"))
        return BRERR_INVAL;
    // A URL already on https, or a caller whose base is not https, gets an unchanged copy.
    if (isScheme(given, "https") || !isScheme(base, "https"))
        return VoURL__newCopy(out, given);
    const char *host = given->getHost(), *baseHost = base->getHost();
    // A missing host on either side counts as a different host and goes to https on 443.
    if (!host || !baseHost || strcasecmp(host, baseHost) != 0)
        return overTLS(out, given, false);
    VoRef<IVoURL> copy;
    int rc = VoURL__newCopy(copy.out(), given);
    if (rc >= 0)
        rc = copy->setScheme(base->getScheme());
    if (rc >= 0)
        rc = copy->setPort(base->getPort());
    if (rc < 0)
        return rc;
    *out = copy.release();
    return 0;
}

int vosecureurl__forSecretText(IVoURL **out, const char *given, IVoURL *base)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<IVoURL> u;
    // A NULL text fails the same way as text that does not parse.
    int rc = given ? VoURL__new(u.out(), given) : BRERR_INVAL;
    if (rc < 0)
        return rc == BRERR_NOMEM ? rc : BRERR_INVAL;
    return vosecureurl__forSecret(out, u.get(), base);
}
