/* The XML tokenizer fed in pieces (with the unconsumed rest passed again, as
 * a windowed reader does), the entity decoder, and escaping round sizes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "net/brxml.h"

namespace {

// Start events raise depth and end events lower it; chars sums the lengths of character data.
// Neither total is checked after parsing.
struct Counts {
    long depth = 0;
    long chars = 0;
};

void onStart(brxml_parser_s *, void *c, const char *name, const char **attrs)
{
    if (!name[0])
        abort();
    int n = 0;
    // The attributes arrive as a null-terminated list of name and value pairs. A name without a
    // value, or more than BRXML_MAX_ATTRIBUTES pairs, aborts.
    while (attrs[2 * n]) {
        if (!attrs[2 * n + 1])
            abort();
        n++;
    }
    if (n > BRXML_MAX_ATTRIBUTES)
        abort();
    static_cast<Counts *>(c)->depth++;
}
void onEnd(brxml_parser_s *, void *c, const char *name) { static_cast<Counts *>(c)->depth--; }
void onChars(brxml_parser_s *, void *c, const char *text, int length)
{
    // Character data must be non-empty and must never hold a '<'.
    if (length <= 0 || memchr(text, '<', (size_t)length))
        abort();
    static_cast<Counts *>(c)->chars += length;
}

// Only the start, end and character slots get callbacks; the other three are null.
const brxml_callbacks_s kCallbacks = {nullptr, nullptr, onStart, onEnd, onChars, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    // The first byte gives a piece size of 1 to 64, and the remaining bytes are the document. For
    // example, 70 gives 1 + 70 % 64 = 7.
    size_t step = 1 + data[0] % 64;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;

    brxml_parser_s st;
    brxml_initParser(&st);
    Counts counts;
    std::string pending;
    for (size_t at = 0; at < length; at += step) {
        pending.append(text + at, std::min(step, length - at));
        int n = (int)pending.size();
        // On entry n holds the bytes available; on return it holds how many were consumed.
        // Unconsumed bytes stay at the front of pending and are passed again with the next piece.
        int rc = brxml_parse(&st, pending.data(), &n, &kCallbacks, &counts);
        if (n < 0 || n > (int)pending.size())
            abort();
        pending.erase(0, (size_t)n);
        if (rc < 0)
            break;
    }
    brxml_freeParser(&st);

    std::vector<char> buf(text, text + length);
    buf.push_back(0);
    int len = (int)length;
    // Unescaping works in place. On success the length may only shrink and the text must end in a
    // NUL at the new length. On failure, both length and bytes must be untouched.
    int rc = brxml_unescape(buf.data(), &len, 0);
    if (rc == 0 ? (len < 0 || len > (int)length || buf[(size_t)len] != 0)
                : (len != (int)length || memcmp(buf.data(), text, length) != 0))
        abort();

    std::string z(text, length);
    z = z.c_str(); /* up to the first NUL */
    // Six bytes per input character plus a NUL is the room given, and escaping must fit in it with
    // no '<' left in the output.
    std::vector<char> out(z.size() * 6 + 1);
    for (int names = 0; names < 2; names++) {
        int e = brxml_escape(z.c_str(), nullptr, nullptr, out.data(), (int)out.size(), names);
        if (e < 0 || memchr(out.data(), '<', (size_t)e) || out[(size_t)e] != 0)
            abort();
        // Room of exactly e leaves no space for the terminator, so escaping must report -1.
        int small = brxml_escape(z.c_str(), nullptr, nullptr, out.data(), e, names);
        if (small != -1)
            abort();
    }
    return 0;
}
