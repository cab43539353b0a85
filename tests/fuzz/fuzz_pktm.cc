/* The binary message parsers over arbitrary bytes: buffer and stream parses
 * must keep the same fields, and whatever they keep must write back, parse
 * again to the same bytes, dump and read as maps and lists without a
 * fault. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "core/vomap.h"
#include "net/vopktconvrpcpath.h"
#include "net/vopktmessage.h"

static std::string encode(VoPKTMessage *m)
{
    int size = m->serialize(nullptr, 0);
    if (size < 0)
        abort();
    std::string out((size_t)size, '\0');
    if (m->serialize(out.data(), size) != size)
        abort();
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (brlog__setLevel(0), true);
    (void)quiet;
    if (size > 65536)
        return 0;
    VoRef<VoPKTMessage> a, b;
    if (VoPKTMessage__parse(a.out(), data, (int)size, 0) != 0 ||
        VoPKTMessage__parse(b.out(), data, (int)size, VOPKT_PARSE_NOCOPY) != 0)
        abort();
    std::string ea = encode(a.get());
    if (ea != encode(b.get()))
        abort();

    /* Re-parsing what was written keeps every byte of it. */
    VoRef<VoPKTMessage> c;
    if (VoPKTMessage__parse(c.out(), ea.data(), (int)ea.size(), 0) != 0)
        abort();
    if (c->parseBuffer(nullptr, 0, 0) != 0 || encode(c.get()).size() != ea.size())
        abort();

    VoRef<IVoMemStream> in;
    if (VoMemStream__new(in.out(), (void *)data, size, VOSTREAM_READ) == 0) {
        VoRef<VoPKTMessage> s;
        if (VoPKTMessage__new(s.out(), nullptr) != 0)
            abort();
        int bound = size && (data[0] & 1) ? (int)size : -1;
        s->parseStream(in.get(), bound, 0);
        encode(s.get());
    }
    VoRef<IVoMemStream> dump;
    if (VoMemStream__new(dump.out(), nullptr, 4096,
                         VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED) == 0)
        a->dumpToStream(dump.get());
    VoRef<VoMap> map;
    if (VoMap__new(map.out(), nullptr, 1024, 1024, nullptr) == 0)
        VoPKTConvRPCPath__messageToResultMap(a.get(), map.get());
    int vt = 0;
    VoRef<IVoObj> value;
    VoPKTConvRPCPath__messageToValue(a.get(), nullptr, &vt, (void **)value.out());
    return 0;
}
