/* Small byte and number utilities of the C layer: hexadecimal text and
 * identifiers, hex dumps, the header-block parser of the HTTP client and
 * server, Internet checksums, calendar arithmetic, Base64 and UTF-8
 * sequence lengths. Plain functions on caller buffers; results are lengths
 * or brerr_e codes.
 *
 * Prefixes: brbase64__, brhex__, brhexdump__, brnet__, brtime__, brutf8__. */
#ifndef CORE_BRUTIL_H
#define CORE_BRUTIL_H

#include <stdint.h>
#include <time.h>

/* Two lower-case digits per byte while a pair and the terminator fit; the
 * output is always terminated when size > 0; 0. */
int brhex__encode(char *buf, int size, const uint8_t *data, int length);
/* Pairs of hex digits (either case) to bytes, skipping '-', until the text
 * ends or count bytes are written; BRERR_UNSPECIFIED on another character or a lone
 * digit; the number of bytes. */
int brhex__decode(uint8_t *buf, int count, const char *text);

/* 32 hex digits (dashes skipped) into 16 bytes; BRERR_UNSPECIFIED when a character is no
 * hex digit or fewer than 32 digits come; 0. */
int brutil__parseGUID(uint8_t out[16], const char *text);
/* "%02x%02x%02x%02x-%02x%02x-..." in stored byte order, or with flag bit 0
 * the 32 digits without dashes; the snprintf result. */
int brutil__formatGUID(char *buf, int size, const uint8_t bytes[16], int flags);
/* The sum of the four 32-bit words. */
uint32_t brutil__hashId16(const uint8_t bytes[16]);
/* Order of two 16-byte values as four unsigned 32-bit words: -1, 0 or 1. */
int brutil__compareId16(const void *a, const void *b);

/* One log line per 16 bytes ("%08x: " offset, hex columns, characters)
 * when the log level admits `level`. */
void brhexdump(const char *tag, int level, const uint8_t *data, int length, unsigned base);
/* The same lines to a callback; flag bit 0 escapes "&", "<", ">" in the
 * character column. Answers the last callback result. */
typedef int (*brhexdump_fn)(void *user, const char *line, int length);
int brhexdump__toCallback(const uint8_t *data, int length, unsigned base, brhexdump_fn callback,
                          void *user, int flags);

/* Header blocks: a first line, "name: value" lines and an empty line. */
struct brheaders_s {
    int firstLineSeen;
    int reserved;
};
struct brheaders_ops_s {
    /* The first line; a negative answer stops parsing with that code. */
    int (*firstLine)(brheaders_s *state, char *line, void *user);
    /* A header; a non-zero answer stops parsing with that code. A line
     * without ':' comes whole as the name, with a NULL value. */
    int (*header)(brheaders_s *state, char *name, char *value, void *user);
    /* Optional: called after the empty line with the bytes that follow it,
     * moved to the start of data. On entry *length is their count; the
     * callback sets it to the count it consumed. A non-zero answer becomes
     * the result. */
    int (*body)(brheaders_s *state, char *data, int capacity, int *length, void *user);
};
void brheaders__init(brheaders_s *state);
/* Parses the *length bytes of data (capacity bytes in all): lines end at
 * LF, CR or CR LF and are terminated in place. Consumed bytes are removed
 * from the front (the freed tail filled with 0xA5) and *length lowered.
 * Answers 0 when the block ended, BRERR_AGAIN when more data is needed, BRERR_NOSPACE when the
 * buffer is full and holds no complete line, or a callback's code. */
int brheaders__parse(brheaders_s *state, char *data, int capacity, int *length,
                     const brheaders_ops_s *ops, void *user);

/* RFC 1071 checksum over big-endian 16-bit words (an odd last byte is the
 * high byte of a word). */
uint16_t brnet__checksum(const uint8_t *data, int length);
/* Checksum of the transport segment of the IPv4 packet at `packet`
 * (`length` bytes, header included) with the pseudo-header built from that
 * header; 0 when the header is not a valid IPv4 header within length.
 * Reads only the packet's bytes. */
uint16_t brnet__checksumPseudo(const uint8_t *packet, int length);

/* Calendar: proleptic Gregorian, UTC. */
int brtime__isLeap(int year);
/* Leap years y with from <= y < to (negative when to < from). */
int brtime__leapDays(int from, int to);
/* 0-based day of the year; month 0-11. */
int brtime__dayOfYear(int mday, int month, int year);
int64_t brtime__tmToEpochMs(const struct tm *t);
/* strptime for the numeric directives; a format with names of days or
 * months, %c, %p, %r, %x or %X is a usage error that ends the process. */
char *brtime__strptime(const char *text, const char *format, struct tm *t);

/* Base64 of RFC 4648. */
#define BRBASE64_NOPAD 0x1 /* no '=' padding */
#define BRBASE64_ALT   0x2 /* '_' for 62 and '-' for 63 */
/* The full length is 4 * ceil(len / 3); a NULL buf answers it, a smaller
 * size BRERR_NOSPACE. Terminated when room is left; the number of characters. */
int brbase64__encode(const uint8_t *data, int len, char *buf, int size, int flags);
/* Both alphabets accepted; '=' and the end of the text count as padding;
 * another character BRERR_INVAL, an output byte beyond size BRERR_NOSPACE; terminated when
 * room is left; the number of bytes. len < 0 reads up to the terminator. A
 * NULL buf answers the most the text can give. */
int brbase64__decode(const char *text, int len, uint8_t *buf, int size);

/* Length of the UTF-8 sequence starting with *p: -1 for a continuation
 * byte, 2-6 for lead bytes, 1 otherwise. */
int brutf8__seqLength(const char *p);

#endif
