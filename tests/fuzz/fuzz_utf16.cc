/* UTF-16 to UTF-8 and UTF-8 to UCS-2 over arbitrary units: bounded,
 * terminated output; the UTF-8 produced is valid and reads back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/brstr.h"
#include "core/brutil.h"

namespace {

// Steps through s one sequence at a time; a length outside 1..4, a sequence running past n, or a
// continuation byte not of the form 10xxxxxx fails.
bool validUtf8(const char *s, int n)
{
    for (int i = 0; i < n;) {
        int k = brutf8__seqLength(s + i);
        if (k < 1 || k > 4 || i + k > n)
            return false;
        for (int j = 1; j < k; j++)
            if (((uint8_t)s[i + j] & 0xC0) != 0x80)
                return false;
        i += k;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    // An odd trailing byte is dropped, and the units are copied so that no uint16_t is read from
    // data at an unaligned address.
    std::vector<uint16_t> units(size / 2);
    if (!units.empty())
        memcpy(units.data(), data, units.size() * 2);
    // The call with a null buffer only measures; the filled call must return the same count.
    int need = brstr__utf16ToUtf8(units.data(), (int)units.size(), nullptr, 0);
    std::vector<char> out((size_t)need + 1);
    if (brstr__utf16ToUtf8(units.data(), (int)units.size(), out.data(), (int)out.size()) != need)
        abort();
    // A zero unit ends the C string early, so strlen may fall below need but never above it.
    if (need > 0 && (int)strlen(out.data()) > need)
        abort();
    if (!validUtf8(out.data(), (int)strlen(out.data())))
        abort();
    // cut is 1 to 16 bytes; even a truncated conversion must leave a NUL in the buffer.
    int cut = size ? data[0] % 16 + 1 : 1;
    std::vector<char> small((size_t)cut);
    brstr__utf16ToUtf8(units.data(), (int)units.size(), small.data(), cut);
    if (!memchr(small.data(), 0, (size_t)cut))
        abort();

    std::vector<uint16_t> ucs((size_t)size + 1);
    // The result must lie in 1..size+1, so even empty input gives at least 1.
    int r = brstr__utf8ToUcs2(reinterpret_cast<const char *>(data), (int)size, ucs.data(), (int)ucs.size());
    if (r < 1 || r > (int)size + 1)
        abort();
    // Each Latin-1 byte needs at most two UTF-8 bytes, so size * 2 + 1 always has room; only a
    // crash is caught here.
    std::vector<char> l1(size * 2 + 1);
    brstr__latin1ToUtf8(data, (int)size, l1.data(), (int)l1.size());
    return 0;
}
