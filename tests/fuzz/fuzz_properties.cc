/* Feeds arbitrary bytes to the file-backed properties store as its file. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/voproperties_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The temporary file is created once per process and then overwritten on every run.
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/fuzz_properties_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        path = tmpl;
    }
    // The input replaces the file's contents in full before the store opens it.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    VoRef<VoProperties> p;
    if (VoPropertiesPOSIX__new(p.out(), path.c_str(), VOPROPERTIES_ORDERED, nullptr) == 0) {
        char buf[64];
        /* Names taken from the input itself, up to its first '='. */
        std::string first(reinterpret_cast<const char *>(data), size);
        // The name is the input up to its first '=', CR or LF, then cut at any NUL. For example,
        // "key=val" gives "key".
        first = first.substr(0, first.find_first_of("=\r\n"));
        first = first.substr(0, strnlen(first.c_str(), first.size()));
        for (const char *n : {first.c_str(), "a", "", "svcurl"}) {
            int rc = p->getString(n, buf, sizeof buf);
            // When a lookup succeeds, the string in buf must end within the 64 bytes.
            if (rc >= 0 && strlen(buf) >= sizeof buf)
                abort();
        }
    }
    return 0;
}
