/* Unicode canonical composition of UTF-8 text, for file names that come
 * from the service in decomposed form.
 *
 * brutf8__toNFC is a canonical decomposition followed by a pairwise
 * canonical composition, driven by tables taken from the Unicode Character
 * Database (Basic Multilingual Plane only, Hangul excluded). It is close to,
 * but not exactly, Normalization Form C: marks are not reordered, blocking
 * is not looked at, and the composition exclusions are composed too.
 *
 * Every function is pure and safe from any thread. */
#ifndef CORE_BRUTF8_H
#define CORE_BRUTF8_H

#include <stdint.h>

/* Longest segment (a starter and the marks after it) in code points; a
 * longer one answers BRERR_TOOMANY. */
#define BRUTF8_MAX_SEGMENT 65536

/* The composed form of src (`length` -1: up to its terminator) in dst of
 * `size` bytes. Answers the composed length; a text whose decomposed form
 * does not fit answers that form's length (>= size) and is left decomposed
 * and cut; an invalid or cut UTF-8 sequence answers BRERR_INVAL or BRERR_RANGE with the text
 * before it written. dst is terminated when room is left. */
int brutf8__toNFC(const char *src, int length, char *dst, int size);

/* The decomposed form alone, with the same results. */
int brutf8__decompose(const char *src, int length, char *dst, int size);

/* One character of 1 to 4 bytes into *cp (NULL: only its length). BRERR_INVAL for a
 * byte that cannot start a character, a missing continuation byte, an
 * overlong form, a surrogate or a value above U+10FFFF; BRERR_RANGE when `length`
 * (not -1) ends inside the sequence. */
int brutf8__decode(const uint8_t *p, int length, uint32_t *cp);

/* The UTF-8 form of cp, written only when it fits in size; answers its
 * length (U+FEFF gives 0 bytes: it is dropped). BRERR_INVAL above U+10FFFF or for a
 * surrogate. */
int brutf8__encode(int size, char *dst, uint32_t cp);
/* The UTF-8 form of cp into dst, which has room for 4 bytes; answers its
 * length (1 to 4). Unlike brutf8__encode it keeps U+FEFF; the caller has
 * already refused surrogates and values above U+10FFFF. */
int brutf8__put(char *dst, uint32_t cp);
/* The same for count code points: the total length; bytes are written only
 * while they fit; the first error stops it. */
int brutf8__encodeSeq(char *dst, const uint32_t *cps, int count, int size);

/* Table lookups. combiningClass: 0 for every character not in the table (a
 * starter). findDecomposition: the mapping (first << 16 | second, or a
 * single character) or 0. findComposition: the composite of the pair or 0. */
int brutf8__combiningClass(uint32_t cp);
uint32_t brutf8__findDecomposition(uint32_t cp);
uint32_t brutf8__findComposition(uint32_t first, uint32_t second);

#endif
