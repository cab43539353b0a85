/* Text routines of the C layer: number parsing and formatting, bounded
 * copies and formatting, case-insensitive comparison, trimming, byte-string
 * search, C-style and display escaping, URL percent-coding, and the UTF-16,
 * UCS-2 and Latin-1 conversions.
 *
 * All work on caller buffers. The bounded writers keep their output
 * NUL-terminated within `size` whenever `size` > 0 (brstr__latin1ToUtf8
 * alone says by its result whether the terminator fit) and answer the
 * length the whole result needs (or a brerr_e code), so a result >= size
 * means the output was cut.
 *
 * Prefixes: brurl__. */
#ifndef CORE_BRSTR_H
#define CORE_BRSTR_H

#include <stdarg.h>
#include <stdint.h>

/* Number parsing: leading white space skipped; no overflow check (values wrap).
 * Base 16, or base 0 with a "0x"/"0X" prefix: at most 8 (16) hex digits.
 * Base 10, or base 0 without the prefix: at most 10 (20) decimal digits.
 * Base 0 with "0" and a digit (no octal), or any other base: 0 and nothing
 * consumed. `end` receives the first unread character (the text itself when
 * nothing was consumed). */
uint32_t brstrtoul(const char *text, char **end, int base);
int32_t brstrtol(const char *text, char **end, int base);
uint64_t brstrtoull(const char *text, char **end, int base);
int64_t brstrtoll(const char *text, char **end, int base);

/* Number formatting into a field of `width` characters (decimal at most 10,
 * 20 and 5; width <= 0 means that maximum) padded on the left with `fill`;
 * a NUL fill pads nothing. A field narrower than the number keeps its
 * lowest digits. `dst` needs room for the field and a terminator. Radix 10
 * or 16; another radix logs a TODO line and answers BRERR_UNSUPPORTED
 * (BRERR_UNSPECIFIED for 16 bits).
 * The result is the number of characters written. */
int brultostr(uint32_t value, char *dst, int width, int radix, char fill);
int brulltostr(uint64_t value, char *dst, int width, int radix, char fill);
int brustostr(uint16_t value, char *dst, int width, int radix, char fill);

/* brstr__format with "%d", "%u", "%lld", "%llu", "%.2f". */
int brstr__formatInt(char *buf, int size, int v);
int brstr__formatUInt(char *buf, int size, unsigned v);
int brstr__formatInt64(char *buf, int size, int64_t v);
int brstr__formatUInt64(char *buf, int size, uint64_t v);
int brstr__formatDouble(char *buf, int size, double v);
/* The 16 bytes as 32 lower-case hex digits. */
int brstr__formatId16(char *buf, int size, const uint8_t *bytes);

/* Copies `length` bytes of text (-1: measure it) into buf, cut to size - 1
 * bytes and always terminated. A NULL text answers 0, a NULL buf only the
 * length. The result is the full length (>= size: the copy was cut). */
int brstr__copy(char *buf, int size, const char *text, int length);

/* Formats into buf; the result is the length written, or BRERR_UNSPECIFIED when the text
 * did not fit (it is then cut and still terminated). A NULL buf answers the
 * length the text needs. */
int brstr__format(char *buf, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int brstr__vformat(char *buf, int size, const char *format, va_list args);

/* Appends src behind the text in dst, cut so that dst stays terminated
 * within size. NULL when dst holds no terminator within size. */
char *brstrlcat(char *dst, int size, const char *src);

/* Compare after lower-casing each byte (ASCII); the difference of the first
 * differing bytes. NULL sorts first. */
int brstrcasecmp(const char *a, const char *b);
int brstrncasecmp(const char *a, const char *b, int n);

/* Skips leading white space (the result points into text) and cuts
 * trailing white space in place. */
char *brstr__trim(char *text);

/* First occurrence of needle in hay, or NULL; a needle ending at the last
 * byte is found. An empty needle is found at the start. */
const void *brmemmem(const void *hay, int hayLength, const void *needle, int needleLength);

int brstr__utf16Length(const uint16_t *text);

/* The value of one hexadecimal digit (either case), or -1. */
static inline int brstr__hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* NUL, LF and CR as "\0", "\n", "\r"; backslash doubled; space to '~' kept;
 * other bytes as "\xNN". Escapes are written whole or not at all; the
 * result is the length the whole escaped text needs. */
int brstr__escapeC(char *dst, int size, const uint8_t *src, int length);

/* Log copy: whatever a reader could take for a line's end or a terminal's
 * command is escaped, so that a text can never start a line of its own,
 * however its reader splits lines: control bytes (below space, except
 * tab, and DEL) as "\n", "\r" or "\xNN"; the C1 controls (U+0080 to
 * U+009F, NEL among them) and the line and paragraph separators (U+2028,
 * U+2029) as "\uNNNN"; each byte of no valid UTF-8 sequence (a lone 0x85,
 * a cut sequence) as "\xNN". Valid UTF-8 text, tab and backslash are kept.
 * Escapes are written whole or not at all; the result is the length the
 * whole escaped text needs. */
int brstr__escapeControls(char *dst, int size, const char *src, int length);

/* Display copy: '%' and bytes outside space to '~' become '.'; with flag 1
 * "&", "<", ">" become entities. Stops when the output is full; 0. */
int brstr__escapeDisplay(char *dst, int size, const uint8_t *src, int length, int flags);

/* Splits text in place at the separator first met from `separators` (later
 * splits only at that same character); empty parts are not reported; at
 * most max parts stored; the number stored. */
int brstr__splitPath(char *text, char **parts, int max, const char *separators);

/* URL percent-coding. Safe bytes by default: "-", ".", "/", digits, ":",
 * letters, "_", "~", escaped as "%xx". */
#define BRURL_PLUS       0x1 /* a blank is written as "+" */
#define BRURL_UNRESERVED 0x2 /* RFC 3986 unreserved set, "%XX" escapes */
#define BRURL_STRICT     0x4 /* digits, ":", letters, "_", "~" only */
#define BRURL_QUIET      0x8 /* no tracing: the text may be a secret */

/* 1 when a byte (within length when >= 0) is outside "-" to ":", the
 * letters, "%", "_" and "~". */
int brurl__needsEncoding(const char *text, int length);
/* Encodes src (length < 0: up to the terminator) into dst, which is always
 * terminated (the last byte overwritten when it is full; an escape may be
 * cut). The result is the full encoded length; a NULL dst only measures. */
int brurl__encode(const char *src, int length, char *dst, int size, int flags);
/* Decodes "%xx" and "+" (a blank); the output is always terminated. The
 * result is the decoded length (>= size: cut), or minus the offset of a
 * byte after "%" that is no hex digit (the output ends there). */
int brurl__decode(const char *src, int length, char *dst, int size);
int brurl__decodeEx(const char *src, int length, char *dst, int size, int flags);
int brurl__encodeStr(const char *text, char *dst, int size, int flags);
int brurl__decodeStr(const char *text, char *dst, int size);

/* UTF-16 (host order) to UTF-8: a leading 0xFEFF is skipped, a leading
 * 0xFFFE answers 0 (nothing written). Surrogate pairs become one 4-byte
 * sequence; a lone surrogate becomes U+FFFD. count -1 stops at a 0 unit.
 * Only whole sequences are written, always with a terminator; the result
 * is the length the whole text needs. */
int brstr__utf16ToUtf8(const uint16_t *src, int count, char *dst, int size);

/* UTF-8 to UCS-2, one unit per character (see the logs for the handling of
 * bad input). A terminating 0 is stored when room is left; the result is
 * the number of units plus one. */
int brstr__utf8ToUcs2(const char *src, int length, uint16_t *dst, int count);

/* Latin-1 to UTF-8 (length < 0: up to the terminator); stops when a
 * character does not fit. The result is the length with the terminator,
 * or without it when it did not fit. */
int brstr__latin1ToUtf8(const uint8_t *src, int length, char *dst, int size);

/* Stand-ins for operations that do nothing or are not offered. */
void brstr__noop(void);
int brstr__noopInt(void);
int brstr__unsupported(void);

#endif
