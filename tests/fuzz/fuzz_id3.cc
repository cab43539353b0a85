/* Runs the ID3 probe alone over arbitrary bytes (see probedriver.h). */
#include "media/vofmt_id3.h"
#include "tests/fuzz/probedriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzProbe(VoFmtImplId3__factory(), data, size);
}
