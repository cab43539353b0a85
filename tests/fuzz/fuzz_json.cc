/* Feeds arbitrary bytes to the JSON reader, whole and cut in two pieces at a
 * position taken from the input; both must give the same result and tree. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/vojson.h"
#include "core/vostr.h"

// Builds a text form of a tree so that two parses can be compared as strings. Maps become
// {key=value,}, lists become [item,], strings become s"text", and null becomes N. Any other object
// type aborts.
static std::string canon(IVoObj *obj, int depth)
{
    if (!obj)
        return "N";
    if (depth > 40)
        abort(); /* the reader's stack never builds deeper trees */
    std::string out;
    VoRef<IVoMap> map;
    VoRef<IVoIter> iter;
    VoRef<IVoStr> str;
    // The node's type is found by interface queries, in the order map, list iterator, then string.
    if (map.query(obj, VOTYPE_IID_VOMAP) == 0) {
        auto *m = static_cast<VoMap *>(map.get());
        out = "{";
        void *pos = nullptr;
        for (VoMapEntry *e = m->firstEntry(&pos); e; e = m->nextEntry(&pos)) {
            out += e->key;
            out += "=";
            // A map entry holds either a plain C string, quoted here, or a child object that is
            // rendered recursively.
            if ((uint32_t)e->votype == VOTYPE_CSTR)
                out += "\"" + std::string(static_cast<char *>(e->value)) + "\"";
            else
                out += canon(static_cast<IVoObj *>(e->value), depth + 1);
            out += ",";
        }
        out += "}";
    } else if (iter.query(obj, VOTYPE_IID_VOLISTITERATOR) == 0) {
        auto *l = static_cast<VoListIterator *>(iter.get());
        out = "[";
        for (brlist_node_s *n = l->list()->head; n; n = n->next)
            out += canon(static_cast<IVoObj *>(n->value), depth + 1) + ",";
        out += "]";
    } else if (str.query(obj, VOTYPE_IID_IVOSTR) == 0) {
        out = "s\"" + std::string(str->text()) + "\"";
    } else {
        abort();
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    VoRef<VoMap> whole;
    int rc = VoJSONParser__parse(whole.out(), reinterpret_cast<const char *>(data), (int)size);
    std::string a = whole ? canon(static_cast<IVoMap *>(whole.get()), 0) : "";
    // A non-negative result must come with a tree, and a failure must come without one.
    if ((rc >= 0) != (whole.get() != nullptr))
        abort();
    whole.reset();

    // The cut falls from 0 to size inclusive. For example, with size 10 and a first byte of 25,
    // the cut is 25 % 11 = 3.
    size_t cut = size ? data[0] % (size + 1) : 0;
    VoJSONParser p;
    p.init(nullptr);
    std::vector<char> buf(size + 1);
    memcpy(buf.data(), data, cut);
    int len = (int)cut;
    // len is in/out. Afterwards it must not exceed cut, and buf[0, len) holds what the parser left
    // unconsumed. The rest of the input is appended after it.
    int rc2 = p.feed(buf.data(), &len);
    if (len < 0 || len > (int)cut)
        abort();
    if (rc2 == 0 || rc2 == BRERR_AGAIN) {
        memcpy(buf.data() + len, data + cut, size - cut);
        len += (int)(size - cut);
        rc2 = p.feed(buf.data(), &len);
    }
    // Any non-negative whole-parse result counts as 0. A failure must give the same error code
    // from both paths.
    if ((rc >= 0 ? 0 : rc) != rc2)
        abort();
    // On success the piecewise tree must render to the same text as the whole-input tree.
    if (rc2 == 0 && canon(static_cast<IVoMap *>(p.root()), 0) != a)
        abort();
    return 0;
}
