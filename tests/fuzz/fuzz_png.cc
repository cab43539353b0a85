/* Feeds arbitrary bytes to the PNG decoder through VoImg__decode. Inputs are
 * given a valid signature so that the fuzzer spends its time on the chunks.
 * The result must be a consistent 24-bit image of the box or a clean
 * failure; every block libpng took must be given back. Pictures whose
 * header announces more than a few million pixels are left to the unit
 * tests, to keep each run short and the process small. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/brmem.h"
#include "core/vomemstream.h"
#include "media/voimg.h"
#include "tests/fuzz/imagecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int box = data[0] & 0x80 ? 0 : 1 + data[0] % 100;
    std::string file("\x89PNG\r\n\x1a\n", 8);
    if (size > 1 && data[1] == 0x89)
        file.clear(); /* the input carries its own signature */
    file.append(reinterpret_cast<const char *>(data + 1), size - 1);
    if (file.size() >= 24 && file.compare(12, 4, "IHDR") == 0) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(file.data()) + 16;
        uint64_t w = (uint64_t)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
        uint64_t ht = (uint64_t)h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7];
        if (w * ht > (1u << 20))
            return 0;
    }

    brmalloc_stats_s before, after;
    brmalloc__getStats(&before);
    {
        VoRef<IVoMemStream> s;
        if (VoMemStream__new(s.out(), &file[0], file.size(), VOSTREAM_READ) < 0)
            return 0;
        VoRef<VoImg> img;
        int rc = VoImg__decode(img.out(), s.get(), box, box, 0);
        if (rc == 0)
            fuzzCheckImage(img.get(), box);
        else if (img)
            abort();
    }
    brmalloc__getStats(&after);
    if (after.blocksInUse != before.blocksInUse)
        abort();
    return 0;
}
