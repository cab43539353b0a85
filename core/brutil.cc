/* Byte and number utilities: hex, identifiers, dumps, header blocks,
 * checksums, calendar, Base64. */
#include "core/brutil.h"

#include <stdio.h>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/voobj.h"

namespace {

// Indexed only by 4-bit values, so each nibble picks one lower-case digit and the terminator is
// never read.
const char kHex[] = "0123456789abcdef";

/* Decodes up to `count` bytes; the digits read go to *digits. */
int hexDecode(uint8_t *buf, int count, const char *text, int *digits)
{
    // n counts bytes stored and d counts digits read; brutil__parseGUID reads d back through the
    // digits pointer.
    int n = 0, d = 0;
    if (!text)
        return 0;
    // Reading stops at the terminator or once count bytes are stored, so a longer text is read
    // only in part without error: count 2 over "a1b2c3" answers 2.
    for (const char *p = text; *p && n < count; p++) {
        if (*p == '-')
            continue;
        int hi = brstr__hexValue(*p);
        if (hi < 0)
            return BRERR_UNSPECIFIED;
        // Skips dashes between the two digits of a pair too, so "a-1" gives 0xa1; p is left on the
        // low digit, so the loop's p++ steps past the whole pair.
        do
            p++;
        while (*p == '-');
        int lo = brstr__hexValue(*p);
        if (lo < 0)
            return BRERR_UNSPECIFIED;
        buf[n++] = (uint8_t)(hi << 4 | lo);
        d += 2;
    }
    if (digits)
        *digits = d;
    return n;
}

} // namespace

int brhex__encode(char *buf, int size, const uint8_t *data, int length)
{
    int o = 0;
    if (!buf || size <= 0)
        return 0;
    // o + 2 < size keeps room for two digits and the terminator: size 5 holds two bytes ("abcd"
    // plus 0), since a third would start at o = 4 and 4 + 2 < 5 fails.
    for (int i = 0; i < length && o + 2 < size; i++) {
        buf[o++] = kHex[data[i] >> 4];
        buf[o++] = kHex[data[i] & 15];
    }
    buf[o] = 0;
    // The answer is 0 whether or not all of data fit.
    return 0;
}

int brhex__decode(uint8_t *buf, int count, const char *text)
{
    return hexDecode(buf, count, text, nullptr);
}

int brutil__parseGUID(uint8_t out[16], const char *text)
{
    int digits = 0;
    int n = hexDecode(out, 16, text, &digits);
    // hexDecode stops after 16 bytes, so digits past the 32nd are never read.
    return n == 16 && digits == 32 ? 0 : BRERR_UNSPECIFIED;
}

int brutil__formatGUID(char *buf, int size, const uint8_t b[16], int flags)
{
    if (flags & 1)
        return snprintf(buf, buf ? (size_t)(size > 0 ? size : 0) : 0,
                        "%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", b[0],
                        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                        b[14], b[15]);
    // A NULL buf gives snprintf size 0, so the call only measures: 36 characters here, 32 with bit
    // 0.
    return snprintf(buf, buf ? (size_t)(size > 0 ? size : 0) : 0,
                    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                    b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                    b[15]);
}

uint32_t brutil__hashId16(const uint8_t bytes[16])
{
    uint32_t w[4];
    // memcpy avoids an unaligned word read; the words are in host byte order, so the hash of the
    // same bytes differs between little- and big-endian hosts.
    memcpy(w, bytes, 16);
    return w[0] + w[1] + w[2] + w[3];
}

int brutil__compareId16(const void *a, const void *b)
{
    uint32_t x[4], y[4];
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    // Words compare in host byte order, which on a little-endian host is not the byte-wise order
    // of memcmp.
    for (int i = 0; i < 4; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

/* ---- hex dumps ---- */

namespace {

/* One dump line of up to 16 bytes into line (at least 160 bytes). */
int dumpLine(char *line, const uint8_t *data, int n, unsigned offset, bool html)
{
    // The offset prefix is always 10 characters, since an unsigned offset has at most 8 hex
    // digits.
    int o = snprintf(line, 16, "%08x: ", offset);
    // Missing bytes of a short last line become three spaces each, so the character column stays
    // aligned.
    for (int i = 0; i < 16; i++) {
        if (i < n) {
            line[o++] = kHex[data[i] >> 4];
            line[o++] = kHex[data[i] & 15];
            line[o++] = ' ';
        } else {
            memcpy(line + o, "   ", 3);
            o += 3;
        }
    }
    line[o++] = ' ';
    line[o++] = ' ';
    // Worst case is 10 + 48 + 2 + 16 * 5 ("&amp;") + newline + terminator = 142 bytes, under the
    // 160 the caller must give.
    for (int i = 0; i < n; i++) {
        uint8_t c = data[i];
        const char *ent = !html ? nullptr : c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
        if (ent) {
            size_t l = strlen(ent);
            memcpy(line + o, ent, l);
            o += (int)l;
        } else {
            line[o++] = (c == '%' || c < ' ' || c > '~') ? '.' : (char)c;
        }
    }
    line[o++] = '\n';
    line[o] = 0;
    // The length excludes the terminator; it is what the callback receives.
    return o;
}

} // namespace

void brhexdump(const char *tag, int level, const uint8_t *data, int length, unsigned base)
{
    char line[160];
    // The level is checked before any formatting, so a suppressed level costs no work.
    if (!data || !brlog__wouldLog(level))
        return;
    for (int pos = 0; pos < length; pos += 16) {
        // Offsets are absolute: with base 0x1000 the second line starts "00001010: ".
        dumpLine(line, data + pos, length - pos < 16 ? length - pos : 16, base + (unsigned)pos, false);
        brlog(tag, level, "%s", line);
    }
}

int brhexdump__toCallback(const uint8_t *data, int length, unsigned base, brhexdump_fn callback,
                          void *user, int flags)
{
    char line[160];
    int rc = 0;
    if (!data || !callback)
        return 0;
    for (int pos = 0; pos < length; pos += 16) {
        int n = dumpLine(line, data + pos, length - pos < 16 ? length - pos : 16, base + (unsigned)pos,
                         flags & 1);
        // Each result overwrites the previous one; a negative answer does not stop the loop.
        rc = callback(user, line, n);
    }
    return rc;
}

/* ---- header blocks ---- */

void brheaders__init(brheaders_s *state)
{
    // firstLineSeen must be 0 before each block so that its first complete line goes to firstLine.
    state->firstLineSeen = 0;
    state->reserved = 0;
}

int brheaders__parse(brheaders_s *st, char *data, int capacity, int *length,
                     const brheaders_ops_s *ops, void *user)
{
    if (!st || !data || !length || !ops || *length < 0 || *length > capacity)
        return BRERR_INVAL;
    const int orig = *length;
    int len = orig;
    int consumed = 0;
    // Stays BRERR_AGAIN unless the empty line or a callback ends the loop.
    int result = BRERR_AGAIN;

    for (;;) {
        int j = consumed;
        while (j < len && data[j] != '\n' && data[j] != '\r')
            j++;
        if (j >= len)
            break;
        int endLen = 1;
        if (data[j] == '\r') {
            // A CR as the last byte waits for more data, so a CR LF split over two reads is not
            // taken as a CR line followed by an empty line, which would end the block early.
            if (j + 1 >= len)
                break; /* a CR at the end may be followed by its LF */
            if (data[j + 1] == '\n')
                endLen = 2;
        }
        // For CR LF only the CR is overwritten; endLen steps over both.
        data[j] = 0;
        char *line = data + consumed;
        consumed = j + endLen;

        // The flag lives in the state, so it holds across calls that bring the block in pieces; an
        // empty first line goes to firstLine rather than ending the block.
        if (!st->firstLineSeen) {
            st->firstLineSeen = 1;
            int rc = ops->firstLine ? ops->firstLine(st, line, user) : 0;
            if (rc < 0) {
                result = rc;
                break;
            }
        } else if (*line == 0) {
            result = 0;
            if (ops->body) {
                int rest = len - consumed;
                // The rest moves to the front so body sees it at data with the whole capacity;
                // consumed restarts at 0 because the offsets changed.
                memmove(data, data + consumed, (size_t)rest);
                len = rest;
                consumed = 0;
                int n = rest;
                int rc = ops->body(st, data, capacity, &n, user);
                if (rc != 0)
                    result = rc;
                else
                    consumed = n < 0 ? 0 : n > rest ? rest : n;
            }
            break;
        } else {
            // Only the first ':' splits: "Host: a:b" gives name "Host" and value "a:b"; only
            // leading blanks of the value are stripped.
            char *value = strchr(line, ':');
            if (value) {
                *value++ = 0;
                while (*value == ' ' || *value == '\t')
                    value++;
            }
            int rc = ops->header ? ops->header(st, line, value, user) : 0;
            if (rc != 0) {
                result = rc;
                break;
            }
        }
    }

    // With orig 100 and consumed 60, 40 bytes move to the front and bytes 40 to 99 are filled with
    // 0xA5.
    int left = len - consumed;
    if (consumed > 0)
        memmove(data, data + consumed, (size_t)left);
    if (orig > left)
        memset(data + left, 0xA5, (size_t)(orig - left));
    *length = left;
    /* A full buffer without a complete line can never make progress. */
    if (result == BRERR_AGAIN && left >= capacity)
        result = BRERR_NOSPACE;
    return result;
}

/* ---- checksums ---- */

namespace {

uint32_t sum16(const uint8_t *d, int len, uint32_t acc)
{
    int i = 0;
    for (; i + 1 < len; i += 2) {
        acc += (uint32_t)d[i] << 8 | d[i + 1];
        // Folding the carry back when bit 31 is set keeps acc from overflowing on any length while
        // leaving the sum unchanged modulo 0xffff.
        if (acc & 0x80000000u)
            acc = (acc & 0xffff) + (acc >> 16);
    }
    // An odd last byte is the high byte: 0xAB adds 0xAB00.
    if (i < len)
        acc += (uint32_t)d[i] << 8;
    return acc;
}

uint16_t fold(uint32_t acc)
{
    // Repeated because one fold can carry again: 0x1FFFF gives 0x10000, then 0x1.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)~acc;
}

} // namespace

uint16_t brnet__checksum(const uint8_t *data, int length)
{
    return fold(data && length > 0 ? sum16(data, length, 0) : 0);
}

uint16_t brnet__checksumPseudo(const uint8_t *p, int length)
{
    if (!p || length < 20 || (p[0] >> 4) != 4)
        return 0;
    int ihl = (p[0] & 15) * 4;
    int total = p[2] << 8 | p[3];
    // Both lengths are checked against length so every read below stays inside the packet.
    if (ihl < 20 || total < ihl || total > length)
        return 0;
    int seg = total - ihl;
    uint32_t acc = sum16(p + 12, 8, 0); /* source and destination addresses */
    acc += p[9];                        /* zero byte and protocol */
    // The segment length comes from the total length field, so bytes after it in the buffer are
    // ignored.
    acc += (uint32_t)seg;
    // If the segment's checksum field already holds the right value the answer is 0; with the
    // field zeroed it is the value to store.
    return fold(sum16(p + ihl, seg, acc));
}

/* ---- calendar ---- */

namespace {

// C division truncates toward zero; this rounds down: floorDiv(-1, 4) is -1, not 0.
int floorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

/* Leap years before `y`, up to a constant: differences are exact. */
int leapsBefore(int y) { return floorDiv(y - 1, 4) - floorDiv(y - 1, 100) + floorDiv(y - 1, 400); }

// Days before each month in a common year; dayOfYear adds the leap day.
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

} // namespace

int brtime__isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// leapDays(1970, 2000) is 477 subtracted from 484, i.e. 7 (1972 to 1996).
int brtime__leapDays(int from, int to) { return leapsBefore(to) - leapsBefore(from); }

int brtime__dayOfYear(int mday, int month, int year)
{
    // An out-of-range month moves the year: month 13 becomes month 1 of the next year, month -1
    // month 11 of the one before.
    year += floorDiv(month, 12);
    month -= floorDiv(month, 12) * 12;
    // The leap day counts only from March: 1 March 2024 gives 59 + 0 + 1 = 60.
    return kDaysBefore[month] + mday - 1 + (month >= 2 && brtime__isLeap(year));
}

int64_t brtime__tmToEpochMs(const struct tm *t)
{
    int64_t year = (int64_t)t->tm_year + 1900 + floorDiv(t->tm_mon, 12);
    int month = t->tm_mon - floorDiv(t->tm_mon, 12) * 12;
    // Days since 1970-01-01; years before 1970 give negative counts through the negative leapDays.
    int64_t days = (year - 1970) * 365 + brtime__leapDays(1970, (int)year) +
                   brtime__dayOfYear(t->tm_mday, month, (int)year);
    // Fields out of range are added as they are and no zone is applied: 1970-01-02 00:00:00 gives
    // 86400000.
    int64_t secs = days * 86400 + (int64_t)t->tm_hour * 3600 + (int64_t)t->tm_min * 60 + t->tm_sec;
    return secs * 1000;
}

char *brtime__strptime(const char *text, const char *format, struct tm *t)
{
    for (const char *f = format; *f; f++) {
        if (*f != '%')
            continue;
        f++;
        // An E or O modifier is skipped so the directive after it is the one checked.
        if (*f == 'E' || *f == 'O')
            f++;
        if (*f && strchr("aAbBhcprxX", *f)) {
            brlog("ASSERT", BRLOG_ERROR, "brtime__strptime: unsupported directive %%%c\n", *f);
            brabrt(__func__, __LINE__);
        }
        // A lone '%' at the end stops the scan instead of reading past the terminator.
        if (!*f)
            break;
    }
    return strptime(text, format, t);
}

/* ---- Base64 ---- */

int brbase64__encode(const uint8_t *data, int len, char *buf, int size, int flags)
{
    static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char kAlt[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    if (len < 0)
        return BRERR_INVAL;
    // Four characters per started group of three (len 4 gives 8), computed in 64 bits so a len
    // near the int limit cannot overflow before the check.
    int64_t full = ((int64_t)len + 2) / 3 * 4;
    if (full > 0x7fffffff)
        return BRERR_NOSPACE;
    if (!buf)
        return (int)full;
    // size must hold the padded length even with BRBASE64_NOPAD; size equal to full leaves the
    // output unterminated.
    if (size < full)
        return BRERR_NOSPACE;
    const char *a = (flags & BRBASE64_ALT) ? kAlt : kStd;
    int o = 0, i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        buf[o++] = a[v >> 18];
        buf[o++] = a[(v >> 12) & 63];
        buf[o++] = a[(v >> 6) & 63];
        buf[o++] = a[v & 63];
    }
    // One byte left gives two characters and "==", two bytes three and "=": "M" gives "TQ==".
    if (i < len) {
        uint32_t v = (uint32_t)data[i] << 16 | (i + 1 < len ? (uint32_t)data[i + 1] << 8 : 0);
        buf[o++] = a[v >> 18];
        buf[o++] = a[(v >> 12) & 63];
        if (i + 1 < len)
            buf[o++] = a[(v >> 6) & 63];
        if (!(flags & BRBASE64_NOPAD)) {
            buf[o++] = '=';
            if (i + 1 >= len)
                buf[o++] = '=';
        }
    }
    if (o < size)
        buf[o] = 0;
    return o;
}

int brbase64__decode(const char *text, int len, uint8_t *buf, int size)
{
    if (!text)
        len = 0;
    else if (len < 0)
        len = (int)strlen(text);
    // NULL buf answers 3 per started group of four, so "TQ" answers 3 though it decodes to 1 byte.
    int64_t rounded = ((int64_t)len + 3) / 4 * 4;
    if (!buf)
        return (int)(rounded / 4 * 3);
    int o = 0;
    for (int64_t g = 0; g < rounded; g += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            int64_t idx = g + k;
            int d;
            // Characters past len read as '=', completing the last group.
            uint8_t c = idx < len ? (uint8_t)text[idx] : '=';
            if (c == '=') {
                d = 0;
                pad++;
            } else if (c >= 'A' && c <= 'Z') {
                d = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                d = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                d = c - '0' + 52;
            } else if (c == '+' || c == '_') {
                d = 62;
            } else if (c == '/' || c == '-') {
                d = 63;
            } else {
                brlog("BASE64", BRLOG_ERROR, "Illegal Base 64 character '%c' (0x%02x) at offset %d\n",
                      c >= ' ' && c <= '~' ? c : '?', c, (int)idx);
                return BRERR_INVAL;
            }
            v = v << 6 | (uint32_t)d;
        }
        // pad counts every '=' in the group wherever it stands: "TQ==" gives 1 byte.
        int n = 3 - pad;
        for (int k = 0; k < n; k++) {
            // Checked per byte, so bytes before a lack of room stay written.
            if (o >= size)
                return BRERR_NOSPACE;
            buf[o++] = (uint8_t)(v >> (16 - 8 * k));
        }
    }
    if (o < size)
        buf[o] = 0;
    return o;
}

int brutf8__seqLength(const char *p)
{
    uint8_t c = (uint8_t)*p;
    if (c >= 0x80 && c <= 0xBF)
        return -1;
    if ((c & 0xE0) == 0xC0)
        return 2;
    if ((c & 0xF0) == 0xE0)
        return 3;
    if ((c & 0xF8) == 0xF0)
        return 4;
    // 0xF8 to 0xFB answer 5 and 0xFC to 0xFD answer 6; 0xFE, 0xFF and ASCII fall through to 1.
    // brutf8__decode refuses any lead byte above 0xF4.
    if ((c & 0xFC) == 0xF8)
        return 5;
    if (c == 0xFC || c == 0xFD)
        return 6;
    return 1;
}
