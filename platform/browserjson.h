/* A small, bounded JSON reader and writer for the browser's DevTools
 * messages.
 *
 * Every message on the DevTools pipe comes from outside the process, so
 * nothing here trusts it: brbjson__check validates a whole message against
 * the JSON grammar (nesting capped at BRBJSON_DEPTH) before anything is
 * looked up, and the look-ups validate again what they walk, so they are
 * safe on any text. Nothing is allocated while scanning: a look-up answers
 * the span of a value inside the message, and only the decoders copy.
 *
 * The core's VoJSONParser does not serve here: the protocol's messages carry
 * signed and fractional numbers (timestamps, coordinates) that its dialect
 * refuses.
 *
 * Prefixes: brbjson__. */
#ifndef PLATFORM_BROWSERJSON_H
#define PLATFORM_BROWSERJSON_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#define BRBJSON_DEPTH 64 /* objects and arrays nested in one message */

/* A value as written inside a message (a string with its quotes). */
struct brbjson_span {
    const char *p;
    size_t n;
};

/* 0 when text[0..len) is one JSON object with nothing but white space after
 * it; BRERR_INVAL for anything else (bad grammar, a control byte inside a
 * string, nesting deeper than BRBJSON_DEPTH, a NUL byte). */
int brbjson__check(const char *text, size_t len);

/* The value at `path`: member names joined by dots ("params.targetInfo.url"),
 * walked from the top-level object. Names are compared as written, so a name
 * spelt with escapes never matches; the first member of a repeated name
 * counts. 0 and its span; BRERR_NOENT when a member is missing or a step is
 * not an object; BRERR_INVAL when the text is not valid where it was walked. */
int brbjson__find(const char *text, size_t len, const char *path, brbjson_span *out);

/* Decodes a string value into *out (escapes and surrogate pairs resolved).
 * 0; BRERR_INVAL when the value is not a string, holds \u0000, a lone
 * surrogate or bytes that are not UTF-8; BRERR_RANGE when the decoded text
 * would pass `max` bytes. */
int brbjson__string(brbjson_span v, std::string *out, size_t max);

/* An integer value (no fraction, no exponent) that fits in 64 bits: 0 and
 * *out; BRERR_INVAL otherwise. */
int brbjson__int(brbjson_span v, int64_t *out);

/* Appends `s` as a JSON string (quoted, with the escapes JSON needs).
 * 0; BRERR_INVAL when `s` is not valid UTF-8 (the text is left as it was). */
int brbjson__appendString(std::string &out, const char *s);

#endif
