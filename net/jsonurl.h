/* JSON over HTTP (log tag "JSONURL"): fetch a URL (GET) or post a form
 * (POST) and read the JSON object of the reply into a VoMap, with the form
 * encoder they use. Connections come from the default connection pool (or
 * are made directly without one) and go back to it in every case.
 *
 * No shared state: each call uses its own request on the calling thread.
 *
 * Who uses it: neither program calls it today (the service calls go
 * through net/vorpcgeneric.h); it is kept for callers that fetch JSON
 * from a URL of their own. */
#ifndef NET_JSONURL_H
#define NET_JSONURL_H

#include "core/vomap.h"
#include "core/vostream.h"
#include "core/vourl.h"

/* Replies that take longer than this are logged as warnings. */
#define JSONURL_SLOW_MS 1000

/* GET the URL; headers: NULL, or names and values in pairs ended by a NULL
 * name. 0 and a new map in *out; BRERR_FAULT for a status outside 200..299 (*out
 * untouched); the connection's or the request's error (BRERR_EOF for a body
 * cut short of its Content-Length or last chunk); BRERR_INVAL for a body
 * that is no whole JSON object (one that ends before its closing brace
 * included); another error of the JSON reader. */
int jsonurl__get(VoMap **out, IVoURL *url, const char *const *headers);

/* POST the pairs name1, value1, ..., NULL as an
 * application/x-www-form-urlencoded body (a NULL value is sent empty) and
 * read the reply as jsonurl__get does. The caller's Content-Length and
 * Content-Type headers are replaced by the form's own. */
int jsonurl__postForm(VoMap **out, IVoURL *url, const char *const *headers, ...);

/* Writes `text` (length bytes, or up to its terminator when length < 0)
 * form-encoded: A-Z, a-z, 0-9, "-", ".", "_" and "~" as they are, every
 * other byte as "%XX" in upper-case hexadecimal. The bytes written, or the
 * stream's error. */
int jsonurl__writeFormEncoded(const char *text, int length, IVoStream *stream);

#endif
