/* Product URIs: parse arbitrary text, format it, parse the text form again
 * (the same text when it is unambiguous), and build file-transfer URLs. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/vourl.h"
#include "net/voqburi.h"

static std::string textOf(IVoQBURI *u)
{
    IVoStr *s = nullptr;
    if (u->toString(&s) != 0 || !s)
        abort();
    std::string t = s->text();
    s->dnref();
    return t;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    IVoQBURI *u = nullptr;
    int rc = VoQBURI__parse(&u, text.c_str());
    if (rc != 0) {
        if (u || rc != -6)
            abort();
        return 0;
    }
    std::string once = textOf(u);
    IVoQBURI *again = VoQBURI__parseText(once.c_str());
    if (!again)
        abort();
    /* The text form parses back to itself unless it is ambiguous: a part
     * holding "/", or a path holding ":" (the grammar reads those
     * differently). */
    bool plain = !u->getPath() || !strchr(u->getPath(), ':');
    const char *parts[4] = {u->getDeviceid(), u->getServiceid(), u->getFileid(), u->getResource()};
    for (const char *p : parts)
        plain = plain && (!p || !strchr(p, '/'));
    if (plain && textOf(again) != once)
        abort();
    IVoURL *base = nullptr;
    if (VoURL__new(&base, "https://svc.example:8443/svc/api/v1") == 0) {
        IVoURL *url = u->toServiceURL(base);
        if (url)
            url->dnref();
        base->dnref();
    }
    IVoQBURI *child = nullptr;
    if (VoQBURI__newChildResource(&child, u, "f", "tn") == 0)
        child->dnref();
    again->dnref();
    u->dnref();
    return 0;
}
