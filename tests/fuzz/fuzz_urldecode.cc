/* URL percent-decoding and encoding of arbitrary bytes: outputs stay within
 * their buffers and terminated; encoding then decoding gives the input. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/brstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const char *src = reinterpret_cast<const char *>(data);
    int len = (int)size;
    // The first byte picks a small output size from 1 to 64 (a first byte of 37 gives 38), so
    // truncation is tried at many lengths; empty input gets 1.
    int bufSize = size ? (int)(data[0] % 64) + 1 : 1;
    std::vector<char> small((size_t)bufSize);
    int n = brurl__decode(src, len, small.data(), bufSize);
    // Even a truncated decode must leave a NUL inside the buffer.
    if (memchr(small.data(), 0, (size_t)bufSize) == nullptr)
        abort();
    std::vector<char> big(size + 1);
    int m = brurl__decodeEx(src, len, big.data(), (int)big.size(), BRURL_QUIET);
    // The truncated decode must report the same count as the full one, and decoding never makes
    // the text longer.
    if (n != m || m > len)
        abort();

    // The last byte's low three bits choose the flags, so all eight combinations are reached.
    int flags = size ? data[size - 1] & 7 : 0;
    int need = brurl__encode(src, len, nullptr, 0, flags);
    std::vector<char> enc((size_t)need + 1);
    if (brurl__encode(src, len, enc.data(), (int)enc.size(), flags) != need)
        abort();
    std::vector<char> dec(size + 1);
    // Decoding the encoded text must return every input byte, NULs included, whatever the flags.
    if (brurl__decode(enc.data(), need, dec.data(), (int)dec.size()) != len ||
        memcmp(dec.data(), data, size) != 0)
        abort();
    brurl__needsEncoding(src, len);
    return 0;
}
