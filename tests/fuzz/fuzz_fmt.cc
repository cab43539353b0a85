/* Feeds arbitrary bytes to the format parser through the registry, once by
 * pump and once by reads of a size taken from the input. Items may differ
 * between the two (a value split across reads beyond the carry window is
 * lost), but only keys of the metadata list may ever appear. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "media/vofmt.h"
#include "tests/fuzz/probedriver.h"

static std::map<std::string, std::string> run(const uint8_t *data, size_t size, unsigned readSize)
{
    std::map<std::string, std::string> out;
    VoRef<IVoMemStream> m;
    if (VoMemStream__new(m.out(), (void *)data, size, VOSTREAM_READ) < 0)
        return out;
    VoRef<IVoFormatParser> p;
    if (VoFmtParser__new(m.get(), nullptr, p.out()) == 0) {
        fuzzDrain(p.get(), readSize);
        VoRef<VoMap> items;
        if (p->getItems(items.out()) == 0) {
            void *pos = nullptr;
            for (VoMapEntry *e = items->firstEntry(&pos); e; e = items->nextEntry(&pos))
                out[e->key] = (uint32_t)e->votype == VOTYPE_CSTR ? (const char *)e->value : "<obj>";
        }
        p->releaseStream();
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    brlog__setLevel(0);
    auto a = run(data, size, 0);
    unsigned rs = size ? 1 + data[size - 1] * 37u : 1;
    auto b = run(data, size, rs);
    static const char *const keys[] = {"title", "artist", "album", "genre", "originalTrackNumber",
                                       "xze-UniqueAlbumID", "xze-tn", "EXIF-Make", "EXIF-Model",
                                       "EXIF-DateTimeOriginal", "EXIF-GPSCoordinates"};
    for (auto *items : {&a, &b})
        for (auto &kv : *items) {
            bool known = false;
            for (const char *k : keys)
                known = known || kv.first == k;
            if (!known)
                abort();
        }
    return 0;
}
