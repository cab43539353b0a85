/* The buffered line reader over a child that hands out the input in
 * arbitrary pieces, read with arbitrary line buffer sizes: every byte must
 * come back once, in order, and no piece may run past a line end. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/vobufstream.h"

namespace {

class PieceStream final : public IVoStream {
public:
    PieceStream(const uint8_t *data, size_t size, uint8_t seed)
        : data_(data), size_(size), seed_(seed)
    {
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        seed_ = (uint8_t)(seed_ * 37 + 11);
        if (seed_ % 53 == 0)
            return BRERR_AGAIN; /* would block now and then */
        if (pos_ >= size_)
            return 0;
        size_t n = 1 + seed_ % 97;
        if (n > len)
            n = len;
        if (n > size_ - pos_)
            n = size_ - pos_;
        memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return (int)n;
    }
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    uint8_t seed_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t seed = data[0];
    int capacity = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    VoRef<PieceStream> child(new PieceStream(data, size, seed));
    VoRef<VoBufStream> s;
    if (vo__make(s.out(), child.get(), capacity, nullptr) < 0)
        return 0;
    std::string got;
    char buf[80];
    for (int guard = 0; guard < 100000; guard++) {
        unsigned len = 1 + (unsigned)(got.size() * 7 + seed) % 70;
        int n = (guard & 3) == 3 ? s->read(buf, len) : s->readLine(buf, len);
        if (n == BRERR_AGAIN)
            continue;
        if (n < 0 || n > (int)len)
            abort();
        if (n == 0)
            break;
        const char *lf = (const char *)memchr(buf, '\n', (size_t)n);
        if (lf && lf != buf + n - 1 && (guard & 3) != 3)
            abort(); /* a line piece ends at its line feed */
        got.append(buf, (size_t)n);
    }
    if (got != std::string((const char *)data, size))
        abort();
    return 0;
}
