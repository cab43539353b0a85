/* Canonical decomposition and pairwise composition over generated tables.
 *
 * A segment is a starter and the marks after it. Segments are collected in
 * a buffer that starts on the stack and grows on the heap up to
 * BRUTF8_MAX_SEGMENT code points. Composition works in place over the
 * decomposed text: a composed segment is never longer than the bytes it was
 * read from, so writing never overtakes reading. */
#include "core/brutf8.h"

#include <string.h>

#include <algorithm>

#include "core/brmem.h"
#include "core/voobj.h"

namespace {

struct brutf8_map_s {
    uint32_t key;
    uint32_t value;
};

#include "core/brutf8_tables.inc"

template <size_t N> uint32_t lookup(const brutf8_map_s (&table)[N], uint32_t key)
{
    const brutf8_map_s *end = table + N;
    const brutf8_map_s *it = std::lower_bound(
        table, end, key, [](const brutf8_map_s &e, uint32_t k) { return e.key < k; });
    return it != end && it->key == key ? it->value : 0;
}

/* A mapping whose high half is above 0x10 is a pair; otherwise it is one
 * character (possibly beyond the BMP). */
inline bool isPair(uint32_t mapping) { return (mapping >> 16) > 0x10; }

class Segment {
public:
    ~Segment()
    {
        if (cps_ != local_)
            BR_FREE(cps_);
    }
    int size() const { return n_; }
    uint32_t *data() { return cps_; }
    uint32_t &operator[](int i) { return cps_[i]; }
    void clear() { n_ = 0; }
    void removeAt(int i)
    {
        memmove(cps_ + i, cps_ + i + 1, sizeof(uint32_t) * (size_t)(n_ - i - 1));
        n_--;
    }
    int push(uint32_t cp)
    {
        if (n_ == cap_) {
            if (cap_ >= BRUTF8_MAX_SEGMENT)
                return BRERR_TOOMANY;
            int cap = std::min(cap_ * 4, BRUTF8_MAX_SEGMENT);
            uint32_t *p = (uint32_t *)BR_MALLOC((int)sizeof(uint32_t) * cap);
            if (!p)
                return BRERR_NOMEM;
            memcpy(p, cps_, sizeof(uint32_t) * (size_t)n_);
            if (cps_ != local_)
                BR_FREE(cps_);
            cps_ = p;
            cap_ = cap;
        }
        cps_[n_++] = cp;
        return 0;
    }

private:
    uint32_t local_[32];
    uint32_t *cps_ = local_;
    int n_ = 0;
    int cap_ = 32;
};

int decomposeCp(uint32_t cp, Segment &seg, int depth)
{
    uint32_t m = cp <= 0xFFFF ? lookup(k_decompositions, cp) : 0;
    if (!m || depth > 8)
        return seg.push(cp);
    if (!isPair(m))
        return decomposeCp(m, seg, depth + 1);
    int rc = decomposeCp(m >> 16, seg, depth + 1);
    return rc < 0 ? rc : decomposeCp(m & 0xFFFF, seg, depth + 1);
}

/* Composes the segment's first character with the characters after it. */
void composeSegment(Segment &seg)
{
    int i = 1;
    while (i < seg.size()) {
        uint32_t c = brutf8__findComposition(seg[0], seg[i]);
        if (c) {
            seg[0] = c;
            seg.removeAt(i);
            i = 1;
        } else {
            i++;
        }
    }
}

/* Appends the segment's encoding at *out; once something did not fit
 * nothing more is written, but the length still counts. */
int flush(Segment &seg, char *dst, int size, int *out, bool *fits)
{
    int room = *fits && *out < size ? size - *out : 0;
    int n = brutf8__encodeSeq(room ? dst + *out : nullptr, seg.data(), seg.size(), room);
    if (n < 0)
        return n;
    if (n > room)
        *fits = false;
    *out += n;
    seg.clear();
    return 0;
}

int composeInPlace(char *dst, int n)
{
    Segment seg;
    int r = 0, w = 0, rc = 0;
    bool fits = true;
    while (r < n) {
        uint32_t cp;
        int len = brutf8__decode((const uint8_t *)dst + r, n - r, &cp);
        if (len < 0)
            return len;
        int start = r;
        r += len;
        if (brutf8__combiningClass(cp) != 0) {
            /* Marks before the first starter stay as they are. */
            rc = seg.size() ? seg.push(cp) : brutf8__encode(start - w, dst + w, cp);
            if (rc < 0)
                return rc;
            if (!seg.size())
                w += rc;
            continue;
        }
        if (seg.size()) {
            composeSegment(seg);
            /* Two starters next to each other compose too (U+09C7 U+09BE). */
            uint32_t c = seg.size() == 1 ? brutf8__findComposition(seg[0], cp) : 0;
            if (c) {
                seg[0] = c;
                continue;
            }
            if ((rc = flush(seg, dst, start, &w, &fits)) < 0)
                return rc;
        }
        if ((rc = seg.push(cp)) < 0)
            return rc;
    }
    if (seg.size()) {
        composeSegment(seg);
        if ((rc = flush(seg, dst, n, &w, &fits)) < 0)
            return rc;
    }
    return fits ? w : BRERR_UNSPECIFIED; /* composition never grows a text */
}

} // namespace

int brutf8__decode(const uint8_t *p, int length, uint32_t *cp)
{
    if (!p)
        return BRERR_INVAL;
    if (length == 0)
        return BRERR_RANGE;
    uint8_t b = p[0];
    int n;
    uint32_t c, min;
    if (b < 0x80) {
        if (cp)
            *cp = b;
        return 1;
    }
    if (b < 0xC2) /* a continuation byte, or the lead of an overlong pair */
        return BRERR_INVAL;
    if (b < 0xE0) {
        n = 2, c = b & 0x1F, min = 0x80;
    } else if (b < 0xF0) {
        n = 3, c = b & 0x0F, min = 0x800;
    } else if (b < 0xF5) {
        n = 4, c = b & 0x07, min = 0x10000;
    } else {
        return BRERR_INVAL;
    }
    for (int i = 1; i < n; i++) {
        if (length >= 0 && i >= length)
            return BRERR_RANGE;
        if ((p[i] & 0xC0) != 0x80)
            return BRERR_INVAL;
        c = c << 6 | (p[i] & 0x3F);
    }
    if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return BRERR_INVAL;
    if (cp)
        *cp = c;
    return n;
}

int brutf8__put(char *dst, uint32_t cp)
{
    uint8_t *d = (uint8_t *)dst;
    if (cp < 0x80) {
        d[0] = (uint8_t)cp;
        return 1;
    }
    if (cp < 0x800) {
        d[0] = (uint8_t)(0xC0 | cp >> 6);
        d[1] = (uint8_t)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        d[0] = (uint8_t)(0xE0 | cp >> 12);
        d[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
        d[2] = (uint8_t)(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = (uint8_t)(0xF0 | cp >> 18);
    d[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
    d[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
    d[3] = (uint8_t)(0x80 | (cp & 0x3F));
    return 4;
}

int brutf8__encode(int size, char *dst, uint32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return BRERR_INVAL;
    if (cp == 0xFEFF)
        return 0;
    int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (!dst || n > size)
        return n;
    return brutf8__put(dst, cp);
}

int brutf8__encodeSeq(char *dst, const uint32_t *cps, int count, int size)
{
    int total = 0;
    bool fits = dst != nullptr;
    for (int i = 0; i < count; i++) {
        int room = fits ? size - total : 0;
        int n = brutf8__encode(room, fits ? dst + total : nullptr, cps[i]);
        if (n < 0)
            return n;
        if (n > room)
            fits = false;
        total += n;
    }
    return total;
}

int brutf8__combiningClass(uint32_t cp)
{
    return cp <= 0xFFFF ? (int)lookup(k_combining_classes, cp) : 0;
}

uint32_t brutf8__findDecomposition(uint32_t cp)
{
    return cp <= 0xFFFF ? lookup(k_decompositions, cp) : 0;
}

uint32_t brutf8__findComposition(uint32_t first, uint32_t second)
{
    if (first > 0xFFFF || second > 0xFFFF)
        return 0;
    return lookup(k_compositions, first << 16 | second);
}

int brutf8__decompose(const char *src, int length, char *dst, int size)
{
    if (!src)
        return BRERR_INVAL;
    if (!dst || size < 0)
        size = 0;
    /* Plain ASCII is its own decomposition and composition: copy it. */
    int i = 0;
    for (; length < 0 ? src[i] != 0 : i < length; i++) {
        if (src[i] & 0x80)
            break;
    }
    if (length < 0 ? src[i] == 0 : i == length) {
        if (size > 0)
            memcpy(dst, src, (size_t)std::min(i, size));
        if (i < size)
            dst[i] = 0;
        return i;
    }

    Segment seg;
    int out = 0, rc = 0;
    bool fits = true;
    for (int pos = 0; length < 0 ? src[pos] != 0 : pos < length;) {
        uint32_t cp;
        int n = brutf8__decode((const uint8_t *)src + pos, length < 0 ? -1 : length - pos, &cp);
        if (n < 0) {
            rc = n;
            break;
        }
        pos += n;
        if (brutf8__combiningClass(cp) == 0 && seg.size() &&
            (rc = flush(seg, dst, size, &out, &fits)) < 0)
            break;
        if ((rc = decomposeCp(cp, seg, 0)) < 0)
            break;
    }
    /* What came before an error stays written. */
    if (seg.size()) {
        int frc = flush(seg, dst, size, &out, &fits);
        if (rc == 0)
            rc = frc;
    }
    if (fits && out < size)
        dst[out] = 0;
    return rc < 0 ? rc : out;
}

int brutf8__toNFC(const char *src, int length, char *dst, int size)
{
    int n = brutf8__decompose(src, length, dst, size);
    if (n <= 0 || n >= size)
        return n;
    int m = composeInPlace(dst, n);
    if (m >= 0)
        dst[m] = 0;
    return m;
}
