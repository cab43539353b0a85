/* libFuzzer target for the Unicode composition: any bytes, any sizes. The
 * result is bounded, the output holds only what fits, and malformed input
 * never turns into '/' or NUL. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/brutf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    int room = data[0] * 4; /* output sizes from 0 to 1020 bytes */
    const char *text = (const char *)data + 1;
    int len = (int)size - 1;
    bool had_special = memchr(text, '/', len) || memchr(text, 0, len);

    std::vector<char> out((size_t)room + 1, '\x7e');
    int n = brutf8__toNFC(text, len, out.data(), room);
    if (out[room] != '\x7e')
        abort(); /* wrote past the buffer */
    if (n >= 0 && n < room) {
        if (!had_special && (memchr(out.data(), '/', n) || memchr(out.data(), 0, n)))
            abort();
        /* The result is valid UTF-8 that decodes whole. */
        for (int i = 0; i < n;) {
            int k = brutf8__decode((const uint8_t *)out.data() + i, n - i, nullptr);
            if (k <= 0)
                abort();
            i += k;
        }
    }

    uint32_t cp;
    int k = brutf8__decode((const uint8_t *)text, len, &cp);
    if (k > 0 && (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
        abort();
    return 0;
}
