/* The shared body of the fuzz targets that run one format probe alone over
 * arbitrary bytes: by pump, and by reads of a size taken from the input (so
 * values split across reads and the carry are exercised). Any picture found
 * is read back whole. A target is its probe's factory and one call:
 *
 *   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
 *   {
 *       return fuzzProbe(VoFmtImplId3__factory(), data, size);
 *   }
 */
#ifndef TESTS_FUZZ_PROBEDRIVER_H
#define TESTS_FUZZ_PROBEDRIVER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "media/vofmt.h"

/* Drains p: by pump when readSize is 0, else by reads of readSize bytes. */
static inline void fuzzDrain(IVoFormatParser *p, unsigned readSize)
{
    if (readSize == 0) {
        p->pump();
        return;
    }
    std::vector<char> buf(readSize);
    while (p->read(buf.data(), readSize) > 0) {
    }
}

static inline void fuzzProbeOnce(IVoFormatImplFact *factory, const uint8_t *data, size_t size,
                                 unsigned readSize)
{
    VoRef<IVoMemStream> m;
    if (VoMemStream__new(m.out(), (void *)data, size, VOSTREAM_READ) < 0)
        return;
    VoRef<IVoFormatParser> p;
    if (VoFmtParser__probe(m.get(), factory, p.out()) == 0) {
        fuzzDrain(p.get(), readSize);
        VoRef<VoMap> items;
        if (p->getItems(items.out()) == 0) {
            VoRef<IVoStream> pic;
            int vt = VOTYPE_IID_IVOSTREAM;
            if (items->get("xze-tn", &vt, (void **)pic.out()) == 0 && pic) {
                char buf[4096];
                pic->seek(0, VOSTREAM_SEEK_SET);
                while (pic->read(buf, sizeof(buf)) > 0) {
                }
            }
        }
        p->releaseStream();
    }
}

static inline int fuzzProbe(IVoFormatImplFact *factory, const uint8_t *data, size_t size)
{
    brlog__setLevel(0);
    fuzzProbeOnce(factory, data, size, 0);
    fuzzProbeOnce(factory, data, size, size ? 1 + data[size - 1] * 17u : 1);
    return 0;
}

#endif
