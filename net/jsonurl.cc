/* JSON GET and form POST over the HTTP client. */
#include "net/jsonurl.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brthread.h"
#include "core/vojson.h"
#include "core/vomemstream.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vohttpconnpool.h"

#define TAG "JSONURL"

/* The largest form this module builds. */
#define JSONURL_FORM_MAX (16u << 20)

/* The request line carries the path as the URL text spelt it. */
static const char *pathOf(IVoURL *u) { return VoURL__requestPath(u); }

/* All `len` bytes into the stream: len, or the stream's error. */
static int writeAll(IVoStream *s, const char *p, int len)
{
    // A would-block answer waits through the retry state and tries again, and fails with
    // BRERR_TIMEDOUT when that wait gives up. A write of 0 bytes is BRERR_IO, so the loop cannot
    // spin.
    vostream_retry_s retry = VOSTREAM_RETRY_INIT;
    for (int off = 0; off < len;) {
        int r = s->write(p + off, (unsigned)(len - off));
        if (VoStream__wouldBlock(r)) {
            if (VoStream__retryWait(&retry) < 0)
                return BRERR_TIMEDOUT;
            continue;
        }
        if (r < 0)
            return r;
        if (r == 0)
            return BRERR_IO;
        // The retry state is reset after each write that made progress, so only consecutive
        // would-block answers count against it.
        VoStream__retryReset(&retry);
        off += r;
    }
    return len;
}

int jsonurl__writeFormEncoded(const char *text, int length, IVoStream *stream)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!stream)
        return BRERR_INVAL;
    if (!text)
        return 0;
    char buf[768];
    int used = 0, total = 0;
    // A negative length encodes up to the NUL; with a length given, a NUL still ends the text
    // early.
    for (int i = 0; length < 0 || i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == 0)
            break;
        // Only letters, digits and "-._~" pass as they are. Every other byte, space included,
        // becomes %XX in uppercase hex, so "a b&c" is written as "a%20b%26c".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            buf[used++] = (char)c;
        } else {
            buf[used++] = '%';
            buf[used++] = hex[c >> 4];
            buf[used++] = hex[c & 15];
        }
        // The batch is flushed once more than 765 bytes are used, so the next byte, at most 3
        // bytes as %XX, always fits the 768-byte buffer.
        if (used > (int)sizeof buf - 3) {
            int r = writeAll(stream, buf, used);
            if (r < 0)
                return r;
            total += used;
            used = 0;
        }
    }
    int r = writeAll(stream, buf, used);
    // The result counts the encoded bytes written, not the input bytes.
    return r < 0 ? r : total + used;
}

/* Headers from a NULL-terminated name/value array; with `skipBody` the
 * caller's Content-Length and Content-Type are left out. */
static int addHeaders(BRHTTPRequest *req, const char *const *headers, bool skipBody)
{
    // Headers come as name, value pairs up to a NULL name, and a NULL value is sent as an empty
    // string.
    for (int i = 0; headers && headers[i]; i += 2) {
        // The POST sets its own length and type afterwards, so these two names are sent only once.
        if (skipBody && (!strcasecmp(headers[i], "Content-Length") ||
                         !strcasecmp(headers[i], "Content-Type")))
            continue;
        int r = BRHTTPRequest__addRequestHeader(req, headers[i], headers[i + 1] ? headers[i + 1] : "");
        if (r < 0)
            return r;
    }
    return 0;
}

/* Whether a field's value is kept out of the log. */
static bool secretName(const char *key)
{
    return key && brsecret__isSecretName(key, strlen(key));
}

/* The reply's top-level fields, one line each: string values pass through
 * the log mask (form and query texts), fields named like secrets show
 * "****", nested objects only their kind. */
static void dumpReply(VoMap *map)
{
    void *pos = nullptr;
    for (VoMapEntry *e = map->firstEntry(&pos); e; e = map->nextEntry(&pos)) {
        char shown[256];
        const char *text;
        if (secretName(e->key))
            text = "****";
        else if ((unsigned)e->votype == VOTYPE_CSTR)
            text = brhttp__maskForLog((const char *)e->value, -1, shown, sizeof shown);
        else if (votype__isObject((votype)e->votype))
            text = "(object)";
        else
            text = "(value)";
        brlog(TAG, BRLOG_INFO, "  -- [%s] -> [%s]", e->key, text);
    }
}

/* Steps shared by GET and POST once the request went out: the status, the
 * latency line and the JSON body. */
static int readReply(BRHTTPRequest *req, int64_t started, VoMap **out)
{
    char reason[128] = "";
    // The latency counts from `started` until the status line and headers have arrived.
    int status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, reason, sizeof reason);
    int64_t took = brtime__getTicks() - started;
    if (status < 0) {
        brlog(TAG, BRLOG_WARNING, "   -- JSONURL Failed reading response: %d", status);
        return status;
    }
    // A status outside 200..299 fails with BRERR_FAULT, and the body is not read.
    if (status < 200 || status > 299) {
        brlog(TAG, BRLOG_WARNING, "   -- JSONURL Error Response: %.02f sec %d \"%s\"",
              (double)took / 1000.0, status, reason);
        return BRERR_FAULT;
    }
    brlog(TAG, took <= JSONURL_SLOW_MS ? BRLOG_INFO : BRLOG_WARNING,
          "   -- JSONURL Latency: %.03f sec %d \"%s\"", (double)took / 1000.0, status, reason);
    const char *cl = BRHTTPRequest__getResponseHeader(req, "Content-Length");
    const char *ct = BRHTTPRequest__getResponseHeader(req, "Content-Type");
    brlog(TAG, BRLOG_INFO, "   -- JSONURL Content-Length: %s", cl ? cl : "(none)");
    brlog(TAG, BRLOG_INFO, "   -- JSONURL Content-Type: %s", ct ? ct : "(none)");
    VoBRHTTPReqStrm body(req);
    VoMap *map = nullptr;
    // The whole body is parsed into one map. *out is set only when parsing succeeds, so it stays
    // untouched on every failure.
    int r = VoJSONParser__parseStreamWhole(&map, &body);
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "   -- JSONURL Failed parsing response: %d", r);
        return r;
    }
    if (brlog__wouldLog(BRLOG_INFO))
        dumpReply(map);
    *out = map;
    return 0;
}

/* A connection and a request for the URL; failures logged and returned. */
static int openRequest(IVoURL *url, const char *method, BRHTTPConnection **conn,
                        BRHTTPRequest **req)
{
    int r = VoHTTPConnPool__getConnection(url, conn);
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "   -- JSONURL Connection Failure: %d", r);
        return r;
    }
    // When the request cannot be made, the connection goes back to the pool and *conn is cleared,
    // so the caller releases nothing twice.
    r = BRHTTPConnection__newRequest(*conn, req, method, pathOf(url), "HTTP/1.1");
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "   -- JSONURL Failed creating request: %d", r);
        VoHTTPConnPool__releaseConnection(url, *conn);
        *conn = nullptr;
    }
    return r;
}

int jsonurl__get(VoMap **out, IVoURL *url, const char *const *headers)
{
    if (!out || !url || !url->getHost())
        return BRERR_INVAL;
    if (brlog__wouldLog(BRLOG_INFO)) {
        char shown[512];
        brlog(TAG, BRLOG_INFO, "-- JSON GETTING URL: %s://%s%s", url->getScheme(), url->getHost(),
              brhttp__maskForLog(pathOf(url), -1, shown, sizeof shown));
    }
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *req = nullptr;
    int r = openRequest(url, "GET", &conn, &req);
    if (r < 0)
        return r;
    r = addHeaders(req, headers, false);
    // If a header cannot be added, the reply is skipped, but the request and connection are
    // released either way.
    if (r >= 0)
        r = readReply(req, brtime__getTicks(), out);
    BRHTTPRequest__destroy(req);
    VoHTTPConnPool__releaseConnection(url, conn);
    return r;
}

int jsonurl__postForm(VoMap **out, IVoURL *url, const char *const *headers, ...)
{
    if (!out || !url || !url->getHost())
        return BRERR_INVAL;
    VoRef<IVoMemStream> form;
    // A growing in-memory stream collects the form, capped at JSONURL_FORM_MAX (16 MiB) by
    // setLimit below.
    int r = VoMemStream__new(form.out(), nullptr, 1024,
                             VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED |
                                 VOMEMSTREAM_GROW);
    if (r < 0)
        return r;
    static_cast<VoMemStream *>(form.get())->setLimit(JSONURL_FORM_MAX);
    brlog(TAG, BRLOG_INFO, "-- JSON BUILDING FORM URL-ENCODING ARGUMENTS:");
    va_list ap;
    va_start(ap, headers);
    bool first = true;
    // The variable arguments are name, value pairs ended by a NULL name. The first failing write
    // stops the loop with its error in r.
    for (const char *name = va_arg(ap, const char *); name && r >= 0;
         name = va_arg(ap, const char *)) {
        const char *value = va_arg(ap, const char *);
        if (brlog__wouldLog(BRLOG_INFO)) {
            char shown[256];
            brhttp__maskForLog(value ? value : "NULL", -1, shown, sizeof shown);
            // Values of secret-looking names are logged as "****" instead of their masked text.
            if (secretName(name))
                snprintf(shown, sizeof shown, "****");
            brlog(TAG, BRLOG_INFO, "      '%s' -> '%s'", name, shown);
        }
        // An "&" goes before every pair but the first, so ("user", "a b", "pw", NULL, NULL) gives
        // "user=a%20b&pw=".
        if (!first)
            r = writeAll(form.get(), "&", 1);
        first = false;
        if (r >= 0)
            r = jsonurl__writeFormEncoded(name, -1, form.get());
        if (r >= 0)
            r = writeAll(form.get(), "=", 1);
        if (r >= 0)
            r = jsonurl__writeFormEncoded(value ? value : "", -1, form.get());
    }
    va_end(ap);
    char *body = nullptr;
    int blen = 0;
    // getBuffer yields the form's bytes and length, which become the body and its Content-Length.
    if (r >= 0)
        r = form->getBuffer(&body, &blen);
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *req = nullptr;
    if (r >= 0) {
        if (brlog__wouldLog(BRLOG_INFO)) {
            char shown[1024];
            brlog(TAG, BRLOG_INFO, "-- JSON POSTING %d bytes to URL: %s://%s%s", blen,
                  url->getScheme(), url->getHost(),
                  brhttp__maskForLog(pathOf(url), -1, shown, sizeof shown));
            brlog(TAG, BRLOG_INFO, "--    %s", brhttp__maskForLog(body, blen, shown, sizeof shown));
        }
        // The connection is taken only once the form is complete, so a form error never touches
        // the pool.
        r = openRequest(url, "POST", &conn, &req);
    }
    if (r >= 0)
        r = addHeaders(req, headers, true);
    if (r >= 0) {
        char len[16];
        snprintf(len, sizeof len, "%u", (unsigned)blen);
        r = BRHTTPRequest__addRequestHeader(req, "Content-Length", len);
        if (r >= 0)
            r = BRHTTPRequest__addRequestHeader(req, "Content-Type",
                                                "application/x-www-form-urlencoded");
    }
    if (r >= 0) {
        // The clock starts before the body is written, so the reply's latency includes the write.
        int64_t started = brtime__getTicks();
        int off = 0;
        // A write may take fewer bytes than offered, so the loop advances by what it took; 0 or a
        // negative answer ends it.
        while (off < blen) {
            int w = BRHTTPRequest__writeRequestBody(req, body + off, blen - off);
            if (w <= 0) {
                brlog(TAG, BRLOG_WARNING, "   -- JSONURL Error Writing Data: %d @ %d", w, off);
                break;
            }
            off += w;
        }
        int64_t took = brtime__getTicks() - started;
        brlog(TAG, took <= JSONURL_SLOW_MS ? BRLOG_INFO : BRLOG_WARNING,
              "   -- JSONURL WRITE Latency: %.03f sec", (double)took / 1000.0);
        /* The reply is read even after a failed write: the server may have
         * answered already. */
        r = readReply(req, started, out);
    }
    // req and conn stay NULL when an earlier step failed, so only what was actually made is
    // released.
    if (req)
        BRHTTPRequest__destroy(req);
    if (conn)
        VoHTTPConnPool__releaseConnection(url, conn);
    return r;
}
