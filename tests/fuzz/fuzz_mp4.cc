/* Runs the MP4 probe alone over arbitrary bytes (see probedriver.h). */
#include "media/vofmt_aac.h"
#include "tests/fuzz/probedriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzzProbe(VoFmtImplAac__factory(), data, size);
}
