/* The header-block parser over arbitrary bytes fed in pieces: every
 * callback sees terminated text inside the buffer, and the parser always
 * either consumes bytes, asks for more with room left, or fails. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/brutil.h"
#include "core/voobj.h"

namespace {

struct Ctx {
    char *lo, *hi;
};

void inside(Ctx *c, const char *s)
{
    size_t n = strlen(s);
    if (s < c->lo || s + n >= c->hi)
        abort();
}

int first(brheaders_s *, char *line, void *u)
{
    inside(static_cast<Ctx *>(u), line);
    return 0;
}

int header(brheaders_s *, char *name, char *value, void *u)
{
    inside(static_cast<Ctx *>(u), name);
    if (value)
        inside(static_cast<Ctx *>(u), value);
    return 0;
}

int body(brheaders_s *, char *data, int capacity, int *length, void *)
{
    if (*length < 0 || *length > capacity)
        abort();
    *length = *length / 2;
    (void)data;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int capacity = 8 + data[0] % 120;
    int step = 1 + data[1] % 16;
    std::vector<char> store((size_t)capacity);
    char *buf = store.data();
    Ctx ctx{buf, buf + capacity};
    brheaders_s st;
    brheaders__init(&st);
    const brheaders_ops_s ops = {first, header, body};
    int len = 0;
    size_t off = 2;
    for (;;) {
        int room = capacity - len;
        size_t n = size - off < (size_t)step ? size - off : (size_t)step;
        if (n > (size_t)room)
            n = (size_t)room;
        memcpy(buf + len, data + off, n);
        len += (int)n;
        off += n;
        int rc = brheaders__parse(&st, buf, capacity, &len, &ops, &ctx);
        if (len < 0 || len > capacity)
            abort();
        if (rc != BRERR_AGAIN)
            break;
        if (len >= capacity)
            abort(); /* BRERR_AGAIN with a full buffer would never end */
        if (off >= size)
            break;
    }
    return 0;
}
