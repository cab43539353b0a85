/* Text routines of the C layer: numbers, bounded strings, escaping, URL
 * percent-coding and the Unicode conversions. */
#include "core/brstr.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brutf8.h"
#include "core/brutil.h"
#include "core/voobj.h"

#define TAG "BRSTR"

/* ---- number parsing ---- */

namespace {

// Space plus the characters 9 to 13 (tab, newline, vertical tab, form feed and carriage return),
// independent of locale.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* Shared by the 32- and 64-bit parsers: `hexMax` and `decMax` bound the
 * digits read; the value wraps in 64 bits and the caller narrows it. */
uint64_t parseUnsigned(const char *text, char **end, int base, int hexMax, int decMax)
{
    const char *p = text;
    uint64_t v = 0;
    int n = 0;

    // *end starts at the input, so a failed parse leaves it at the start of text, before any
    // skipped blanks.
    if (end)
        *end = const_cast<char *>(text);
    if (!text)
        return 0;
    while (isSpace(*p))
        p++;
    // The "0x" or "0X" prefix is skipped for base 16 as well as being detected for base 0.
    bool prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 16 || (base == 0 && prefix)) {
        if (prefix)
            p += 2;
        // At most hexMax digits are taken and the rest stay unread: in base 16, brstrtoul reads
        // "123456789" as 0x12345678 with *end at the "9".
        for (int d; n < hexMax && (d = brstr__hexValue(*p)) >= 0; n++, p++)
            v = (v << 4) | (unsigned)d;
    } else if (base == 10 || base == 0) {
        // Under base 0, a leading 0 followed by a digit is not parsed at all: "012" gives 0 with
        // *end still at the start.
        if (base == 0 && p[0] == '0' && p[1] >= '0' && p[1] <= '9')
            return 0;
        // The value wraps in 64 bits and the caller narrows it: brstrtoul reads all ten digits of
        // "4294967296", and the cast to 32 bits gives 0.
        for (; n < decMax && *p >= '0' && *p <= '9'; n++, p++)
            v = v * 10 + (unsigned)(*p - '0');
    } else {
        return 0;
    }
    // *end moves only when at least one digit was read, so "0x" with no hex digit after it leaves
    // *end at the start, not after the "0".
    if (n > 0 && end)
        *end = const_cast<char *>(p);
    return v;
}

int64_t parseSigned(const char *text, char **end, int base, int hexMax, int decMax)
{
    const char *p = text;
    bool neg = false;
    if (end)
        *end = const_cast<char *>(text);
    if (!text)
        return 0;
    while (isSpace(*p))
        p++;
    // parseUnsigned skips blanks again, so "- 5" parses as -5.
    if (*p == '+' || *p == '-')
        neg = *p++ == '-';
    char *e;
    uint64_t v = parseUnsigned(p, &e, base, hexMax, decMax);
    // No digits after the sign gives 0, with *end left at text.
    if (e == p)
        return 0;
    if (end)
        *end = e;
    // Negation is done on the unsigned value, so it wraps instead of overflowing.
    return neg ? (int64_t)(0 - v) : (int64_t)v;
}

} // namespace

uint32_t brstrtoul(const char *text, char **end, int base)
{
    return (uint32_t)parseUnsigned(text, end, base, 8, 10);
}

int32_t brstrtol(const char *text, char **end, int base)
{
    // The result wraps into 32 bits through the unsigned cast, so "4294967295" gives -1.
    return (int32_t)(uint32_t)parseSigned(text, end, base, 8, 10);
}

uint64_t brstrtoull(const char *text, char **end, int base)
{
    return parseUnsigned(text, end, base, 16, 20);
}

int64_t brstrtoll(const char *text, char **end, int base)
{
    return parseSigned(text, end, base, 16, 20);
}

/* ---- number formatting ---- */

namespace {

int formatField(uint64_t value, char *dst, int width, int radix, char fill, int maxWidth)
{
    // Digits are produced lowest first, up to 24 of them; a 64-bit decimal value has at most 20.
    char digits[24];
    int n = 0;
    unsigned r = (unsigned)radix;
    do {
        digits[n++] = "0123456789abcdef"[value % r];
        value /= r;
    } while (value && n < (int)sizeof digits);

    // A width of 0 or less, or above maxWidth, becomes maxWidth. With a fill character this pads
    // to the full type width: brultostr(7, dst, 0, 10, '0') gives "0000000007".
    if (width <= 0 || width > maxWidth)
        width = maxWidth;
    // When the number has more digits than the field, only the lowest ones are kept: 123456 in
    // width 4 gives "3456".
    int keep = n < width ? n : width;
    // A fill of 0 turns padding off, so only the kept digits are written.
    int pad = fill ? width - keep : 0;
    int o = 0;
    for (int i = 0; i < pad; i++)
        dst[o++] = fill;
    for (int i = keep - 1; i >= 0; i--)
        dst[o++] = digits[i];
    dst[o] = 0;
    // Returns the count written, without the terminator; dst needs room for width characters plus
    // one.
    return o;
}

} // namespace

int brultostr(uint32_t value, char *dst, int width, int radix, char fill)
{
    if (radix != 10 && radix != 16) {
        brlog(TAG, BRLOG_WARNING, "TODO: Implement radix %d in brultostr", radix);
        return BRERR_UNSUPPORTED;
    }
    // maxWidth is the most digits a 32-bit value has: 10 in decimal, 8 in hex.
    return formatField(value, dst, width, radix, fill, radix == 10 ? 10 : 8);
}

int brulltostr(uint64_t value, char *dst, int width, int radix, char fill)
{
    if (radix != 10 && radix != 16) {
        brlog(TAG, BRLOG_WARNING, "TODO: Implement radix %d in brultostr", radix);
        return BRERR_UNSUPPORTED;
    }
    // For 64 bits the limits are 20 decimal digits and 16 hex digits.
    return formatField(value, dst, width, radix, fill, radix == 10 ? 20 : 16);
}

int brustostr(uint16_t value, char *dst, int width, int radix, char fill)
{
    // Here an unsupported radix gives BRERR_UNSPECIFIED, where the 32- and 64-bit versions give
    // BRERR_UNSUPPORTED.
    if (radix != 10 && radix != 16) {
        brlog(TAG, BRLOG_WARNING, "TODO: Implement radix %d in brustostr", radix);
        return BRERR_UNSPECIFIED;
    }
    return formatField(value, dst, width, radix, fill, radix == 10 ? 5 : 4);
}

// Each returns the characters written, or BRERR_UNSPECIFIED when the text did not fit in size, as
// brstr__vformat decides.
int brstr__formatInt(char *buf, int size, int v) { return brstr__format(buf, size, "%d", v); }
int brstr__formatUInt(char *buf, int size, unsigned v) { return brstr__format(buf, size, "%u", v); }
int brstr__formatInt64(char *buf, int size, int64_t v)
{
    return brstr__format(buf, size, "%lld", (long long)v);
}
int brstr__formatUInt64(char *buf, int size, uint64_t v)
{
    return brstr__format(buf, size, "%llu", (unsigned long long)v);
}
// Always two decimal places, so 2.5 gives "2.50".
int brstr__formatDouble(char *buf, int size, double v) { return brstr__format(buf, size, "%.2f", v); }

int brstr__formatId16(char *buf, int size, const uint8_t *b)
{
    char hex[33];
    for (int i = 0; i < 16; i++) {
        hex[2 * i] = "0123456789abcdef"[b[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[b[i] & 15];
    }
    hex[32] = 0;
    // The 16 bytes become 32 lowercase hex digits, so buf needs 33 bytes. With less room,
    // brstr__copy stores a cut copy and BRERR_UNSPECIFIED is returned.
    return brstr__copy(buf, size, hex, 32) >= size ? BRERR_UNSPECIFIED : 32;
}

/* ---- bounded strings ---- */

int brstr__copy(char *buf, int size, const char *text, int length)
{
    // Null text copies nothing, returns 0 and leaves buf untouched.
    if (!text)
        return 0;
    // A length below 0 is measured up to the terminator.
    if (length < 0)
        length = (int)strnlen(text, 0x7fffffff);
    // With no buffer only the length is returned, which callers can use to size one.
    if (!buf || size <= 0)
        return length;
    // The copy is cut to size - 1 and always terminated, but the full length is returned, so a
    // result of size or more means the text was cut: "hello" into size 4 stores "hel" and returns
    // 5.
    int n = length < size ? length : size - 1;
    memcpy(buf, text, (size_t)n);
    buf[n] = 0;
    return length;
}

int brstr__vformat(char *buf, int size, const char *format, va_list args)
{
    if (!buf)
        return vsnprintf(nullptr, 0, format, args);
    if (size <= 0)
        return BRERR_UNSPECIFIED;
    int n = vsnprintf(buf, (size_t)size, format, args);
    if (n < 0) {
        buf[0] = 0;
        return BRERR_UNSPECIFIED;
    }
    // A cut result is terminated by vsnprintf but is still reported as BRERR_UNSPECIFIED, not as a
    // length.
    return n < size ? n : BRERR_UNSPECIFIED;
}

int brstr__format(char *buf, int size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = brstr__vformat(buf, size, format, ap);
    va_end(ap);
    return n;
}

char *brstrlcat(char *dst, int size, const char *src)
{
    if (!dst || size <= 0)
        return nullptr;
    size_t len = strnlen(dst, (size_t)size);
    // A dst with no terminator within size is refused.
    if (len >= (size_t)size)
        return nullptr;
    if (src) {
        // One byte is kept for the terminator and src is cut to fit, so "abc" plus "defgh" with
        // size 8 gives "abcdefg". A null src leaves dst as it is. The return is dst, not a length.
        size_t room = (size_t)size - len - 1;
        size_t n = strnlen(src, room);
        memcpy(dst + len, src, n);
        dst[len + n] = 0;
    }
    return dst;
}

int brstrcasecmp(const char *a, const char *b)
{
    // The same pointer, including both null, compares equal; a null string sorts before any other.
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    for (;; a++, b++) {
        int ca = tolower((unsigned char)*a), cb = tolower((unsigned char)*b);
        // Stops at the first differing lowercased byte or at the shared terminator and returns
        // their difference.
        if (ca != cb || !ca)
            return ca - cb;
    }
}

int brstrncasecmp(const char *a, const char *b, int n)
{
    // An n of 0 or less compares nothing and counts as equal.
    if (a == b || n <= 0)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    for (int i = 0; i < n; i++) {
        int ca = tolower((unsigned char)a[i]), cb = tolower((unsigned char)b[i]);
        if (ca != cb || !ca)
            return ca - cb;
    }
    return 0;
}

// Skips leading blanks and writes a terminator after the last non-blank, modifying text. The
// returned pointer can lie past text, and all-blank text gives a pointer to an empty string.
char *brstr__trim(char *text)
{
    if (!text)
        return text;
    while (isSpace(*text))
        text++;
    /* text[0] is not white space here, so it is never cut */
    char *e = text + strlen(text);
    while (e > text && isSpace(e[-1]))
        e--;
    *e = 0;
    return text;
}

const void *brmemmem(const void *hay, int hayLength, const void *needle, int needleLength)
{
    // Negative lengths, a null pointer or a needle longer than hay give nullptr; an empty needle
    // matches at hay.
    if (!hay || !needle || hayLength < 0 || needleLength < 0 || needleLength > hayLength)
        return nullptr;
    if (needleLength == 0)
        return hay;
    const uint8_t *h = static_cast<const uint8_t *>(hay);
    const uint8_t *n = static_cast<const uint8_t *>(needle);
    // A plain scan of every start position, checking the first byte before calling memcmp.
    for (int i = 0; i <= hayLength - needleLength; i++)
        if (h[i] == n[0] && memcmp(h + i, n, (size_t)needleLength) == 0)
            return h + i;
    return nullptr;
}

int brstr__utf16Length(const uint16_t *text)
{
    int n = 0;
    // Null counts as empty.
    if (text)
        while (text[n])
            n++;
    return n;
}

/* ---- escaping ---- */

namespace {

/* Output that takes whole pieces only: once one does not fit with the
 * terminator, nothing more is stored, but every piece is still counted. */
struct WholeOut {
    char *dst;
    int size;
    // o counts the bytes stored; need counts the bytes every piece would take.
    int o = 0;
    int need = 0;
    bool full;
    // With no buffer, the output starts full and only counts.
    WholeOut(char *d, int s) : dst(d), size(s), full(!d || s <= 0) {}
    void put(const char *piece, int n)
    {
        need += n;
        // One byte is kept for the terminator. Once a piece misses, later pieces are dropped even
        // if they would fit, so the stored text is always a whole prefix: with size 5, the pieces
        // "ab", "\x1f" and "c" store only "ab", and need becomes 7.
        if (!full && o + n < size) {
            memcpy(dst + o, piece, (size_t)n);
            o += n;
        } else {
            full = true;
        }
    }
    /* Terminates what was stored; the length the whole text needs. */
    int finish()
    {
        if (dst && size > 0)
            dst[o] = 0;
        // Returns need without the terminator; every piece was stored exactly when need is below
        // size.
        return need;
    }
};

} // namespace

// NUL, newline and carriage return become \0, \n and \r, and a backslash is doubled. Printable
// ASCII is kept, and any other byte becomes \x with two lowercase hex digits, so 0x1b gives
// "\x1b". The return is the full length the escaped text needs.
int brstr__escapeC(char *dst, int size, const uint8_t *src, int length)
{
    WholeOut out(dst, size);
    for (int i = 0; i < length; i++) {
        char e[5];
        int n;
        uint8_t c = src[i];
        if (c == 0 || c == '\n' || c == '\r') {
            e[0] = '\\';
            e[1] = c == 0 ? '0' : c == '\n' ? 'n' : 'r';
            n = 2;
        } else if (c == '\\') {
            e[0] = e[1] = '\\';
            n = 2;
        } else if (c >= ' ' && c <= '~') {
            e[0] = (char)c;
            n = 1;
        } else {
            e[0] = '\\';
            e[1] = 'x';
            e[2] = "0123456789abcdef"[c >> 4];
            e[3] = "0123456789abcdef"[c & 15];
            n = 4;
        }
        out.put(e, n);
    }
    return out.finish();
}

/* Characters a reader may take for the end of a line besides the C0
 * ones: the C1 controls (NEL, U+0085, among them) and the Unicode line
 * and paragraph separators. */
static bool breaksUnicodeLines(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

int brstr__escapeControls(char *dst, int size, const char *src, int length)
{
    static const char hex[] = "0123456789abcdef";
    WholeOut out(dst, size);
    const uint8_t *p = (const uint8_t *)src;
    // Printable ASCII and tab are copied as they are; bytes from 0x80 up are read as UTF-8
    // sequences.
    for (int i = 0; i < length;) {
        uint8_t c = p[i];
        if ((c >= ' ' && c < 0x7f) || c == '\t') {
            out.put(src + i++, 1);
            continue;
        }
        uint32_t cp = 0;
        // Bytes below 0x80 are never decoded. A positive n is taken as the length of a sequence
        // decoded into cp.
        int n = c < 0x80 ? 1 : brutf8__decode(p + i, length - i, &cp);
        if (c >= 0x80 && n > 0 && !breaksUnicodeLines(cp)) {
            out.put(src + i, n); /* readable text stays as it is */
            i += n;
            continue;
        }
        if (c >= 0x80 && n > 0) {
            char e[6] = {'\\', 'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15],
                         hex[cp & 15]};
            out.put(e, 6);
            i += n;
            continue;
        }
        /* A C0 control, DEL, or a byte of no valid sequence. */
        char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        // Newline and carriage return use only the first two bytes, rewritten to \n or \r. Other
        // bytes keep the four-character \x form, and only one byte is consumed, even inside a bad
        // sequence.
        if (c == '\n' || c == '\r') {
            e[1] = c == '\n' ? 'n' : 'r';
            out.put(e, 2);
        } else {
            out.put(e, 4);
        }
        i++;
    }
    return out.finish();
}

// Flag bit 1 turns &, < and > into entities, while '%', control bytes and every byte above '~'
// become '.'. Output stops when full, and an entity that does not fit ends the output rather than
// being split. The return is always 0, not a length.
int brstr__escapeDisplay(char *dst, int size, const uint8_t *src, int length, int flags)
{
    if (!dst || size <= 0)
        return 0;
    int o = 0;
    // The o + 1 < size test keeps room for the terminator written after the loop.
    for (int i = 0; i < length && o + 1 < size; i++) {
        uint8_t c = src[i];
        const char *ent = nullptr;
        if (flags & 1)
            ent = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        if (ent) {
            int n = (int)strlen(ent);
            if (o + n + 1 > size)
                break;
            memcpy(dst + o, ent, (size_t)n);
            o += n;
        } else {
            dst[o++] = (c == '%' || c < ' ' || c > '~') ? '.' : (char)c;
        }
    }
    dst[o] = 0;
    return 0;
}

// The first character of text found in separators becomes the only separator for the rest: with
// "/\\", "a/b\\c/d" gives "a", "b\\c" and "d". Separators are overwritten with terminators, and
// empty pieces are skipped, so "/a//b/" gives "a" and "b". Pieces past max are neither stored nor
// counted. Returns the count stored.
int brstr__splitPath(char *text, char **parts, int max, const char *separators)
{
    char sep = 0;
    int n = 0;
    if (!text || !separators)
        return 0;
    char *start = text;
    for (char *p = text;; p++) {
        bool end = *p == 0;
        // *p is not 0 here, so strchr cannot match the terminator of separators.
        if (!end && !sep && strchr(separators, *p))
            sep = *p;
        if (end || (sep && *p == sep)) {
            if (p > start && parts && n < max)
                parts[n++] = start;
            if (end)
                break;
            *p = 0;
            start = p + 1;
        }
    }
    return n;
}

void brstr__noop(void) {}
int brstr__noopInt(void) { return 0; }
int brstr__unsupported(void) { return BRERR_INVAL; }

/* ---- URL percent-coding ---- */

namespace {

// ASCII only, independent of locale.
inline bool isAlnum(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool urlSafe(uint8_t c, int flags)
{
    if (isAlnum(c) || c == '_' || c == '~')
        return true;
    // UNRESERVED is tested first, so with both flags set it wins over STRICT, and '/' and ':' are
    // then escaped.
    if (flags & BRURL_UNRESERVED)
        return c == '-' || c == '.';
    // STRICT adds only ':', so '-', '.' and '/' are escaped.
    if (flags & BRURL_STRICT)
        return c == ':';
    return c == '-' || c == '.' || c == '/' || c == ':';
}

/* Output of the coders: bytes beyond `size` are counted, not stored. */
struct Out {
    char *dst;
    int size;
    int n = 0;
    void put(char c)
    {
        // Bytes past size are counted but not stored, so n ends as the full output length.
        if (dst && n < size)
            dst[n] = c;
        n++;
    }
    /* Terminates in place, overwriting the last byte when full; true when
     * everything fit. */
    bool finish()
    {
        if (!dst || size <= 0)
            return false;
        if (n < size) {
            dst[n] = 0;
            return true;
        }
        // When the output did not fit, its last stored byte is replaced by the terminator: "a b"
        // into size 4 stores "a%2" and reports 5.
        dst[size - 1] = 0;
        return false;
    }
};

} // namespace

int brurl__needsEncoding(const char *text, int length)
{
    if (!text)
        return 0;
    for (int i = 0; length < 0 ? text[i] != 0 : i < length; i++) {
        uint8_t c = (uint8_t)text[i];
        // The range '-' to ':' covers '-', '.', '/', the digits and ':'. '%' passes too, so text
        // that is already percent-coded needs no encoding.
        if (!((c >= '-' && c <= ':') || isAlnum(c) || c == '%' || c == '_' || c == '~'))
            return 1;
    }
    return 0;
}

int brurl__encode(const char *src, int length, char *dst, int size, int flags)
{
    // A null src counts as empty; a length below 0 reads to the terminator.
    if (!src)
        length = 0;
    else if (length < 0)
        length = (int)strlen(src);
    bool trace = !(flags & BRURL_QUIET) && brlog__wouldLog(BRLOG_VERBOSE3);
    // UNRESERVED also selects uppercase hex, so '/' becomes "%2F" instead of "%2f".
    const char *hex = (flags & BRURL_UNRESERVED) ? "0123456789ABCDEF" : "0123456789abcdef";
    Out out{dst, size};

    if (trace)
        brlog("VOURL", BRLOG_VERBOSE3, "Encoding URL Path '%.*s'\n", length, src);
    for (int i = 0; i < length;) {
        int j = i;
        while (i < length && urlSafe((uint8_t)src[i], flags))
            out.put(src[i++]);
        if (trace && i > j)
            brlog("VOURL", BRLOG_VERBOSE3, "    NON-ESCAPED RANGE: '%-*.*s'\n", i - j, i - j, src + j);
        if (i >= length)
            break;
        uint8_t c = (uint8_t)src[i++];
        // With BRURL_PLUS, a space becomes '+' rather than "%20".
        if (c == ' ' && (flags & BRURL_PLUS)) {
            out.put('+');
            if (trace)
                brlog("VOURL", BRLOG_VERBOSE3, "    CHARACTER CONVERSION: 0x%x '%c'\n", c, '+');
        } else {
            char e[4] = {'%', hex[c >> 4], hex[c & 15], 0};
            out.put(e[0]);
            out.put(e[1]);
            out.put(e[2]);
            if (trace)
                brlog("VOURL", BRLOG_VERBOSE3, "    CHARACTER CONVERSION: 0x%x '' --> '%s'\n", c, e);
        }
    }
    if (out.dst && size > 0) {
        bool fit = out.finish();
        if (trace) {
            brlog("VOURL", BRLOG_VERBOSE3,
                  fit ? "    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n"
                      : "    BUFFER WAS INSUFFICIENT - SETTING TERMINATING CHAR\n");
            brlog("VOURL", BRLOG_VERBOSE3, "   -- ENCODE RESULT: '%s'\n", dst);
        }
    }
    // Returns the full encoded length without terminator; a result of size or more means dst holds
    // a cut copy.
    return out.n;
}

int brurl__decodeEx(const char *src, int length, char *dst, int size, int flags)
{
    if (!src)
        length = 0;
    else if (length < 0)
        length = (int)strlen(src);
    bool trace = !(flags & BRURL_QUIET) && brlog__wouldLog(BRLOG_VERBOSE3);
    Out out{dst, size};
    int result = 0;

    if (trace)
        brlog("VOURL", BRLOG_VERBOSE3, "Decoding URL Path '%.*s'\n", length, src);
    for (int i = 0; i < length;) {
        int j = i;
        // '+' is always decoded as a space, whatever the flags say; flags only turn tracing off.
        while (i < length && src[i] != '%' && src[i] != '+')
            out.put(src[i++]);
        if (trace && i > j)
            brlog("VOURL", BRLOG_VERBOSE3, "    NON-ESCAPED RANGE: '%-*.*s'\n", i - j, i - j, src + j);
        if (i >= length)
            break;
        if (src[i] == '+') {
            out.put(' ');
            if (trace)
                brlog("VOURL", BRLOG_VERBOSE3, "    CHARACTER CONVERSION: '+' --> 0x20\n");
            i++;
            continue;
        }
        // A '%' needs two hex digits after it within length.
        int hi = i + 1 < length ? brstr__hexValue(src[i + 1]) : -1;
        int lo = hi >= 0 && i + 2 < length ? brstr__hexValue(src[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            // The error is the negative offset of the bad digit, which is never 0: "ab%zz" gives
            // -3 and "ab%4" gives -4. Output before the '%' is still stored and terminated.
            result = -(hi < 0 ? i + 1 : i + 2);
            break;
        }
        out.put((char)(hi << 4 | lo));
        if (trace)
            brlog("VOURL", BRLOG_VERBOSE3, "    CHARACTER CONVERSION: '%.3s' --> 0x%x\n", src + i,
                  hi << 4 | lo);
        i += 3;
    }
    if (out.dst && size > 0) {
        bool fit = out.finish();
        if (trace) {
            brlog("VOURL", BRLOG_VERBOSE3,
                  fit ? "    THERE IS ROOM AT END OF BUFFER - SETTING TERMINATING CHAR\n"
                      : "    BUFFER WAS INSUFFICIENT - SETTING TERMINATING CHAR\n");
            brlog("VOURL", BRLOG_VERBOSE3, "   -- DECODE RESULT: '%s'\n", dst);
        }
    }
    // Otherwise returns the decoded length without terminator.
    return result < 0 ? result : out.n;
}

int brurl__decode(const char *src, int length, char *dst, int size)
{
    return brurl__decodeEx(src, length, dst, size, 0);
}

int brurl__encodeStr(const char *text, char *dst, int size, int flags)
{
    return brurl__encode(text, -1, dst, size, flags);
}

int brurl__decodeStr(const char *text, char *dst, int size)
{
    return brurl__decodeEx(text, -1, dst, size, 0);
}

/* ---- Unicode ---- */

int brstr__utf16ToUtf8(const uint16_t *src, int count, char *dst, int size)
{
    WholeOut out(dst, size);
    int i = 0;
    if (!src)
        count = 0;
    // A count below 0 reads up to a 0 unit.
    auto more = [&](int k) { return count < 0 ? src[k] != 0 : k < count; };

    // A byte-swapped byte order mark stops the conversion at once: 0 is returned and dst is not
    // written.
    if (more(0) && src[0] == 0xFFFE) {
        brlog(TAG, BRLOG_WARNING, "ACK: Incoming UTF-16 string not host-order!\n");
        return 0;
    }
    // A host-order byte order mark is dropped.
    if (more(0) && src[0] == 0xFEFF)
        i = 1;
    for (; more(i); i++) {
        uint32_t cp = src[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. Any surrogate without its partner becomes U+FFFD.
            if (cp <= 0xDBFF && more(i + 1) && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
                i++;
            } else {
                cp = 0xFFFD;
            }
        }
        char b[4];
        out.put(b, brutf8__put(b, cp));
    }
    // Returns the full UTF-8 length without terminator, as WholeOut counts it.
    return out.finish();
}

// count is in 16-bit units, and each code point takes one unit.
int brstr__utf8ToUcs2(const char *src, int length, uint16_t *dst, int count)
{
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    int units = 0;
    if (!src)
        length = 0;
    else if (length < 0)
        length = (int)strlen(src);
    if (!dst)
        count = 0;

    for (int i = 0; i < length;) {
        uint8_t c = s[i];
        uint32_t cp;
        int len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c <= 0xBF || c >= 0xFE) {
            brlog("UTF8", BRLOG_WARNING,
                  "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 character at offset 0x%x -- 0x%x!", i, c);
            cp = c;
            len = 1;
        } else if (c >= 0xF0) {
            brlog("UTF8", BRLOG_ERROR,
                  "UTF-8 Sequence includes UCS-4 character that can't be represented in UCS-2 at offset 0x%x!",
                  i);
            break;
        } else {
            len = c >= 0xE0 ? 3 : 2;
            // A sequence cut short by length, or with a byte that is not a continuation, also
            // stops the conversion.
            bool ok = i + len <= length;
            for (int k = 1; ok && k < len; k++)
                ok = (s[i + k] & 0xC0) == 0x80;
            if (!ok) {
                brlog("UTF8", BRLOG_ERROR, "Invalid UTF-8 Sequence -- Truncated UTF-8 Buffer at offset 0x%x!", i);
                brhexdump("UTF8", BRLOG_ERROR, s, length, 0);
                break;
            }
            if (len == 2)
                cp = (uint32_t)(c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            else
                cp = (uint32_t)(c & 0x0F) << 12 | (uint32_t)(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            // Overlong forms are only logged; their value is still stored.
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800))
                brlog("UTF8", BRLOG_WARNING, "Overlong encoding of UTF-8 Sequence at offset 0x%x -- 0x%x!", i, cp);
        }
        // Units past count are counted but not stored.
        if (units < count)
            dst[units] = (uint16_t)cp;
        units++;
        i += len;
    }
    if (units < count)
        dst[units] = 0;
    // The return counts units plus the terminator, which is stored only if it fits: "é" as C3 A9
    // gives one unit 0xE9 and returns 2.
    return units + 1;
}

int brstr__latin1ToUtf8(const uint8_t *src, int length, char *dst, int size)
{
    int o = 0;
    if (!src)
        length = 0;
    else if (length < 0)
        length = (int)strlen(reinterpret_cast<const char *>(src));
    // With no dst, the number of bytes needed including the terminator is returned.
    if (!dst) {
        for (int i = 0; i < length; i++)
            o += src[i] < 0x80 ? 1 : 2;
        return o + 1;
    }
    for (int i = 0; i < length; i++) {
        uint8_t c = src[i];
        int n = c < 0x80 ? 1 : 2;
        // Stops at the first character that does not fit whole.
        if (o + n > size) {
            brlog("UTF8", BRLOG_ERROR, "No more room converting Latin-1 to UTF-8!\n");
            break;
        }
        if (n == 1) {
            dst[o++] = (char)c;
        } else {
            // Bytes from 0x80 up take two bytes, so 0xE9 becomes C3 A9.
            dst[o++] = (char)(0xC0 | c >> 6);
            dst[o++] = (char)(0x80 | (c & 0x3F));
        }
    }
    // The return counts the terminator when there was room for it; otherwise it is the number of
    // bytes written, with no terminator stored.
    if (o < size) {
        dst[o] = 0;
        return o + 1;
    }
    brlog("UTF8", BRLOG_ERROR, "No more room for null-terminator!\n");
    return o;
}
