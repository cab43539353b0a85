/* Base64 decoding of arbitrary text and encode/decode round trips. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/brutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    // The call with no output buffer and zero room is taken as a bound on the decoded size. The
    // real decode into a buffer one byte larger must never return more than that bound.
    int most = brbase64__decode(text, (int)size, nullptr, 0);
    std::vector<uint8_t> out((size_t)most + 1);
    int n = brbase64__decode(text, (int)size, out.data(), (int)out.size());
    if (n > most)
        abort();
    // The first byte picks a room of 0 to 7 bytes. For example, 0x0B gives 3. Decoding into room
    // smaller than the data needs must stay inside it. The extra byte keeps the vector non-empty
    // when the room is 0.
    int cut = size ? data[0] % 8 : 0;
    std::vector<uint8_t> small((size_t)cut + 1);
    brbase64__decode(text, (int)size, small.data(), cut);

    // Each of the four flag values must encode to exactly e characters with a NUL at index e. The
    // result must then decode back to the original bytes, no more and no fewer.
    for (int flags = 0; flags < 4; flags++) {
        int full = brbase64__encode(data, (int)size, nullptr, 0, flags);
        std::vector<char> enc((size_t)full + 1);
        int e = brbase64__encode(data, (int)size, enc.data(), (int)enc.size(), flags);
        if (e < 0 || e > full || enc[(size_t)e] != 0)
            abort();
        std::vector<uint8_t> back(size + 1);
        if (brbase64__decode(enc.data(), e, back.data(), (int)back.size()) != (int)size ||
            memcmp(back.data(), data, size) != 0)
            abort();
    }
    return 0;
}
