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
    VoRef<IVoStr> s;
    if (u->toString(s.out()) != 0 || !s)
        abort();
    return s->text();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    VoRef<IVoQBURI> u;
    int rc = VoQBURI__parse(u.out(), text.c_str());
    if (rc != 0) {
        if (u || rc != BRERR_INVAL)
            abort();
        return 0;
    }
    std::string once = textOf(u.get());
    VoRef<IVoQBURI> again(VoQBURI__parseText(once.c_str()));
    if (!again)
        abort();
    /* The text form parses back to itself unless it is ambiguous: a part
     * holding "/", or a path holding ":" (the grammar reads those
     * differently). */
    bool plain = !u->getPath() || !strchr(u->getPath(), ':');
    const char *parts[4] = {u->getDeviceid(), u->getServiceid(), u->getFileid(), u->getResource()};
    for (const char *p : parts)
        plain = plain && (!p || !strchr(p, '/'));
    if (plain && textOf(again.get()) != once)
        abort();
    VoRef<IVoURL> base;
    if (VoURL__new(base.out(), "https://svc.example:8443/svc/api/v1") == 0) {
        VoRef<IVoURL> url(u->toServiceURL(base.get()));
    }
    VoRef<IVoQBURI> child;
    VoQBURI__newChildResource(child.out(), u.get(), "f", "tn");
    return 0;
}
