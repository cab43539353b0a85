/* The URL parser over arbitrary text: parsing never fails unsafely, the
 * formatted text fits the measured length, a copy compares equal, and any
 * byte string taken as a local path comes back from its file URL intact. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/vourl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); /* up to the first NUL */

    VoRef<IVoURL> u;
    if (VoURL__new(u.out(), text.c_str()) == 0) {
        int n = u->format(nullptr, 0);
        std::string out((size_t)n + 1, '\0');
        if (u->format(out.data(), n + 1) != n || strlen(out.c_str()) != (size_t)n)
            abort();
        VoRef<IVoURL> c;
        if (VoURL__newCopy(c.out(), u.get()) != 0 || VoURL__compare(u.get(), c.get()) != 0)
            abort();
        VoRef<IVoStr> s;
        u->toString(s.out());
        VoURL__isOnServiceDrive(u.get());
    }
    VoRef<IVoURL> r;
    VoURL__makeFilesURL(text.c_str(), r.out());

    if (!text.empty()) {
        std::string path = "/" + text;
        VoRef<IVoURL> p;
        if (VoURL__newFromPath(p.out(), path.c_str()) != 0)
            abort();
        if (!p->getPath() || path != p->getPath() || p->getHost())
            abort();
    }
    return 0;
}
