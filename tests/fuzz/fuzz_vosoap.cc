/* The SOAP reply parser fed through a 4096-byte window in pieces of varying
 * size, with and without an element-kind table, the result tree walked and
 * (when the first byte asks for it) dumped to a discarding log sink. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/brlog.h"
#include "core/vomap.h"
#include "net/vosoap.h"

namespace {

void discard(void *, const char *, int, const char *, va_list) {}

int walk(IVoObj *obj, int depth)
{
    if (depth > 40)
        abort(); /* the parser keeps 32 levels */
    int count = 0;
    VoRef<IVoMap> map;
    VoRef<IVoIter> iter;
    if (map.query(obj, VOTYPE_IID_VOMAP) == 0) {
        auto *m = static_cast<VoMap *>(map.get());
        void *pos = nullptr;
        for (VoMapEntry *e = m->firstEntry(&pos); e; e = m->nextEntry(&pos), count++)
            if (votype__isObject((votype)e->votype) && e->value)
                count += walk(static_cast<IVoObj *>(e->value), depth + 1);
    } else if (iter.query(obj, VOTYPE_IID_VOLISTITERATOR) == 0) {
        auto *l = static_cast<VoListIterator *>(iter.get());
        for (brlist_node_s *n = l->list()->head; n; n = n->next, count++)
            if (n->value)
                count += walk(static_cast<IVoObj *>(n->value), depth + 1);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const VoSoapType kinds[] = {{"services", VOSOAPTYPE_LIST}, {"b", VOSOAPTYPE_LIST},
                                       {nullptr, 0}};
    if (size < 2 || size > 65536)
        return 0;
    bool dump = data[0] & 0x80;
    size_t step = 1 + (data[0] & 0x7f) * 37;
    const VoSoapType *table = (data[1] & 1) ? kinds : nullptr;
    const char *op = (data[1] & 2) ? "op" : "";
    data += 2;
    size -= 2;

    if (dump) {
        brlog__setSink(discard, nullptr);
        brlog__setLevel(BRLOG_DEBUG5);
    }
    VoRef<VoMap> result;
    if (VoMap__new(result.out(), nullptr, 1024, 4096, nullptr) < 0)
        return 0;
    result->setFlags(VOMAP_ORDERED);
    {
        VoCommandParserCore parser;
        if (parser.initParser(op, result.get(), table, nullptr) != 0)
            abort();
        char window[VOCMD_WINDOW];
        int fill = 0;
        for (size_t at = 0; at < size;) {
            size_t n = std::min({step, size - at, (size_t)(VOCMD_WINDOW - fill)});
            if (n == 0)
                break; /* the window is full: the client throws the rest away */
            memcpy(window + fill, data + at, n);
            fill += (int)n;
            at += n;
            if (parser.parse(window, &fill) < 0)
                break;
            if (fill < 0 || fill > VOCMD_WINDOW)
                abort();
        }
        parser.reset();
    }
    walk(static_cast<IVoMap *>(result.get()), 0);
    result.reset();
    if (dump) {
        brlog__clearSink(discard, nullptr);
        brlog__setLevel(BRLOG_WARNING);
    }
    return 0;
}
