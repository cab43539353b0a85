/* The request and response streams of an exchange of the embedded HTTP
 * server: the body as sent (length or chunks), the head and body of the
 * answer, and the socket lent to a handler that moves bytes itself. */
#include "net/vohttpserver_impl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>

#include "core/brstr.h"

namespace vohttpserver {

namespace {

/* The shared discard block of finishRead; its content is never read. */
char g_discard[4096];

} // namespace

/* ---- request stream ----------------------------------------------------- */

int Request::read(void *buf, unsigned len)
{
    // Clamping to INT_MAX keeps the later casts of len and of counts to int from turning negative.
    if (len > 0x7fffffffu)
        len = 0x7fffffffu;
    if (c_->chunked_)
        return readChunked(buf, len);
    // A body without a declared length, or one read to its end, reads as ended (0).
    if (c_->clen_ <= 0 || read_ >= c_->clen_)
        return 0;
    int64_t left = c_->clen_ - read_;
    // Reads never go past the declared length, so bytes of a following pipelined request stay in
    // the buffer.
    int want = (int64_t)len < left ? (int)len : (int)left;
    int r = c_->lowread(buf, want);
    if (r == 0)
        return BRERR_IO; /* the peer ended inside the declared body */
    if (r > 0)
        read_ += r;
    return r;
}

int Request::readChunked(void *buf, unsigned len)
{
    if (last_)
        return 0;
    // clen_ serves as the chunk state here: below 0 means a size line comes next; above 0 is what
    // is left of the current chunk's data.
    if (c_->clen_ < 0) {
        if (c_->needCrLf_) {
            // A lone CR may be followed by its LF in the next read, so a second byte is awaited
            // only when the first is CR; a bare LF is also accepted as the end.
            int r = c_->ensure(1);
            if (r == 0 && c_->frag_[0] == '\r')
                r = c_->ensure(2);
            if (r < 0)
                return r;
            if (c_->frag_[0] == '\r' && c_->frag_[1] == '\n') {
                c_->frag_ += 2;
                c_->fragLen_ -= 2;
            } else if (c_->frag_[0] == '\n') {
                c_->frag_ += 1;
                c_->fragLen_ -= 1;
            } else {
                brlog(TAG, BRLOG_WARNING, "### CHUNK-READ(%d) no line end after chunk data\n",
                      (int)len);
                return BRERR_IO;
            }
            c_->needCrLf_ = 0;
        }
        int eol, endLen;
        int r = c_->nextLine(&eol, &endLen);
        if (r < 0) {
            brlog(TAG, BRLOG_WARNING, "Error reading while looking for chunk boundary: %d\n", r);
            return r;
        }
        int64_t size = chunkSize(c_->frag_, eol);
        if (size < 0) {
            brlog(TAG, BRLOG_WARNING, "### CHUNK-READ(%d) CHUNK-BOUNDARY INVALID (0x%x):\n",
                  (int)len, (unsigned)(unsigned char)c_->frag_[0]);
            return BRERR_IO;
        }
        // The size line is consumed only after it parsed, so the buffer still starts with it when
        // the line is refused.
        c_->frag_ += eol + endLen;
        c_->fragLen_ -= eol + endLen;
        brlog(TAG, BRLOG_DEBUG, "### CHUNK-READ(%d) chunk of %lld bytes\n", (int)len,
              (long long)size);
        // The zero chunk ends the body: trailers are read past and last_ makes every later read
        // return 0.
        if (size == 0) {
            r = skipTrailers();
            if (r < 0)
                return r;
            last_ = 1;
            return 0;
        }
        c_->clen_ = size;
    }
    int want = (int64_t)len < c_->clen_ ? (int)len : (int)c_->clen_;
    int r = c_->lowread(buf, want);
    if (r == 0)
        return BRERR_IO;
    if (r < 0)
        return r;
    read_ += r;
    c_->clen_ -= r;
    // When a chunk's data is used up, its CR LF is left for the next call, which reads it before
    // the next size line.
    if (c_->clen_ == 0) {
        c_->clen_ = -1;
        c_->needCrLf_ = 1;
    }
    brlog(TAG, BRLOG_DEBUG, "### CHUNK-READ(%d) read %d\n", (int)len, r);
    return r;
}

/* The trailer fields after the last chunk, up to their empty line: read
 * and dropped (nothing here uses them), at most the header store's size. */
int Request::skipTrailers()
{
    int total = 0;
    for (;;) {
        int eol, endLen;
        int r = c_->nextLine(&eol, &endLen);
        if (r < 0)
            return r;
        c_->frag_ += eol + endLen;
        c_->fragLen_ -= eol + endLen;
        if (eol == 0)
            return 0;
        total += eol + endLen;
        // Each trailer line, with its end, counts toward VOHTTPSERVER_HEADER_STORE; the empty line
        // that ends them does not.
        if (total > VOHTTPSERVER_HEADER_STORE) {
            brlog(TAG, BRLOG_WARNING, "Chunked request trailers exceed %d bytes\n",
                  VOHTTPSERVER_HEADER_STORE);
            return BRERR_IO;
        }
    }
}

int Request::finishRead(int refused)
{
    if (c_->chunked_) {
        if (last_)
            return 0;
        // A refused request with an unfinished chunked body is not drained; the error leaves the
        // connection unfit for another exchange.
        if (refused)
            return BRERR_IO;
        brlog(TAG, BRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...\n", -1LL);
        // At most five reads of the discard block are spent; a chunked body not ended by then
        // fails with BRERR_IO.
        for (int i = 0; i < 5 && !last_; i++) {
            int r = read(g_discard, sizeof g_discard);
            if (r < 0)
                return r;
        }
        return last_ ? 0 : BRERR_IO;
    }
    if (c_->clen_ <= 0 || read_ >= c_->clen_)
        return 0;
    int64_t left = c_->clen_ - read_;
    // A refused request, or more than VOHTTPSERVER_DRAIN_MAX bytes left, is not drained; the rest
    // is never read, and BRERR_IO is returned.
    if (refused || left > VOHTTPSERVER_DRAIN_MAX)
        return BRERR_IO;
    brlog(TAG, BRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...\n",
          (long long)left);
    // read returns 0 once read_ reaches clen_, which ends the loop with success, and an error if
    // the peer closes early.
    for (;;) {
        int r = read(g_discard, sizeof g_discard);
        if (r <= 0)
            return r;
    }
}

int Request::forEachHeader(VoHTTPHeaderFn callback, void *user)
{
    if (!callback)
        return BRERR_INVAL;
    struct Ctx {
        VoHTTPHeaderFn fn;
        void *user;
    } ctx = {callback, user};
    brhash__removeIf(
        c_->headers_,
        [](void *key, void *value, void *u) -> int {
            auto *x = static_cast<Ctx *>(u);
            return x->fn(static_cast<const char *>(key), static_cast<const char *>(value),
                         x->user) != 0;
        },
        &ctx);
    return 0;
}

int Request::getCookie(const char *name, char *buf, int size)
{
    const char *cookie = c_->header("Cookie");
    if (!cookie || !name || !*name || !buf || size <= 0)
        return 0;
    size_t nl = strlen(name);
    // Each occurrence of the name is tried in turn, so "xid=1; id=2" skips the first match and
    // finds "id=2".
    for (const char *p = strstr(cookie, name); p; p = strstr(p + 1, name)) {
        /* Only a whole cookie name counts: "xid=" is no "id=". */
        if (p[nl] != '=' || (p != cookie && p[-1] != ';' && p[-1] != ' ' && p[-1] != '\t'))
            continue;
        // The value runs up to the next ';' or the header's end, and is URL-decoded into buf.
        const char *v = p + nl + 1;
        const char *end = strchr(v, ';');
        int vlen = end ? (int)(end - v) : (int)strlen(v);
        int r = brurl__decode(v, vlen, buf, size);
        if (r < 0)
            return 0;
        // The result is clamped to size - 1.
        return r >= size ? size - 1 : r;
    }
    return 0;
}

brsocket_t Request::takeSocket(int64_t *max)
{
    if (c_->transport_)
        return BRSOCKET_INVALID;
    if (c_->chunked_) {
        brlog(TAG, BRLOG_WARNING, "Refusing to give socket to sendTo because we are chunked!\n");
        return BRSOCKET_INVALID;
    }
    /* Bytes already buffered would be skipped by a direct copy. */
    if (read_ >= c_->clen_ || c_->fragLen_ > 0) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we have exceeded request len!\n");
        return BRSOCKET_INVALID;
    }
    brlog(TAG, BRLOG_INFO, "REQUEST: GIVING SENDTO MY SOCKET: %lld\n",
          (long long)(intptr_t)c_->sock_);
    int64_t left = c_->clen_ - read_;
    // A negative *max counts as no limit; it is then replaced by the bytes still declared, as is
    // any larger value.
    if (max && (*max < 0 || *max > left)) {
        *max = left;
        brlog(TAG, BRLOG_INFO, "   -- Setting maxlen to '%lld'\n", (long long)left);
    }
    return c_->sock_;
}

int Request::giveSocketBack(brsocket_t socket, int64_t moved)
{
    brlog(TAG, BRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)(intptr_t)socket, (long long)(intptr_t)c_->sock_, (long long)moved);
    // Bytes the taker moved count as read, so read, finishRead and takeSocket go on honouring the
    // declared length.
    if (moved > 0)
        read_ += moved;
    return 0;
}

/* ---- response stream ---------------------------------------------------- */

int Response::setResponseCode(int code, const char *text)
{
    if (sent_)
        return BRERR_INVAL;
    // Status codes below 200 are replaced by 500, since an interim code cannot be the final
    // status; 100 Continue goes through send100Continue.
    if (code < 200) {
        brlog(TAG, BRLOG_WARNING, "Someone tried to set response code to %d '%s' -- setting to 500!\n",
              code, text ? text : "");
        code = 500;
        text = nullptr;
    }
    // A reason text that would split the status line is dropped in favour of the table phrase.
    if (hasCrLf(text))
        text = nullptr;
    code_ = code;
    brstr__format(c_->status_, sizeof c_->status_, "%d %s\r\n", code, text ? text : phraseOf(code));
    // 204 and 304 carry no body, so the length becomes 0; later body bytes then fail with
    // BRERR_RANGE instead of being sent.
    if (code == 204 || code == 304)
        clen_ = 0;
    return 0;
}

int Response::setHeader(const char *name, const char *value)
{
    if (sent_ || !name || !*name || !value || hasCrLf(name) || hasCrLf(value) ||
        strchr(name, ':'))
        return BRERR_INVAL;
    int nl = (int)strlen(name), vl = (int)strlen(value);
    // The "%s: %s\r\n" line takes nl + vl + 4 bytes; the +7 keeps 3 bytes free after it for the
    // end line "\r\n" and its terminator, which sendHead writes.
    if (pos_ + nl + vl + 7 <= (int)sizeof c_->respHdr_) {
        pos_ += brstr__format(c_->respHdr_ + pos_, (int)sizeof c_->respHdr_ - pos_, "%s: %s\r\n",
                              name, value);
    } else {
        brlog(TAG, BRLOG_WARNING, "Response header '%s' dropped: no room\n", name);
        // A header with no room is logged and dropped, yet success is returned.
        return 0;
    }
    if (!strcasecmp(name, "content-length")) {
        // A malformed value yields -1, so the reply counts as having no declared length.
        int64_t n = parseLength(value);
        clen_ = n;
    } else if (!strcasecmp(name, "connection")) {
        // The hflags_ bits (1 Server, 2 Date, 4 Connection) mark headers the handler set, so
        // sendHead adds no default of its own.
        hflags_ |= 4;
        if (strcasestr(value, "close"))
            c_->keepAlive_ = 0;
    } else if (!strcasecmp(name, "date")) {
        hflags_ |= 2;
    } else if (!strcasecmp(name, "server")) {
        hflags_ |= 1;
    } else if (!strcasecmp(name, "transfer-encoding")) {
        if (strcasestr(value, "chunked"))
            chunked_ = 1;
    }
    return 0;
}

/* The header block, and the first `bodyLength` bytes of the body with it
 * in one send (a small reply then leaves in one segment). */
int Response::sendHead(const void *body, int bodyLength)
{
    if (sent_)
        return 0;
    // Defaults are added before sent_ is set, so they pass setHeader's sent_ check like the
    // handler's own headers.
    if (!(hflags_ & 1))
        setHeader("Server", VOHTTPSERVER_SERVER_NAME);
    if (!(hflags_ & 2)) {
        /* The text changes once a second: each thread keeps its last one. */
        thread_local int64_t dateSecond = -1;
        thread_local char date[64];
        int64_t second = brtime__getWallClockMs() / 1000;
        if (second != dateSecond)
            dateSecond = brhttp__formatDate(second * 1000, date, sizeof date) > 0 ? second : -1;
        if (dateSecond == second)
            setHeader("Date", date);
    }
    if (!(hflags_ & 4)) {
        if (!c_->keepAlive_)
            setHeader("Connection", "close");
        else if (c_->version_ == 0x100)
            setHeader("Connection", "keep-alive");
    }
    // A handler that never set a status gets 200 OK.
    if (!c_->status_[0])
        setResponseCode(200, "OK");
    int room = (int)sizeof c_->respHdr_ - pos_;
    if (room >= 3) {
        memcpy(c_->respHdr_ + pos_, "\r\n", 3);
    } else {
        /* The block is full: the last header gives way to the end line. */
        char *last = c_->respHdr_ + (int)sizeof c_->respHdr_ - 3;
        memcpy(last, "\r\n", 3);
        pos_ = (int)sizeof c_->respHdr_ - 3;
    }
    // The first three vectors are the status line and the header block, whose pos_ + 2 bytes
    // include the closing "\r\n" but not the terminator; the body rides along as a fourth only
    // when given.
    struct iovec v[4] = {{(void *)"HTTP/1.1 ", 9},
                         {c_->status_, strlen(c_->status_)},
                         {c_->respHdr_, (size_t)pos_ + 2},
                         {const_cast<void *>(body), (size_t)bodyLength}};
    int r = c_->lowwritev(v, body && bodyLength > 0 ? 4 : 3);
    if (r < 0)
        return r;
    brlog(TAG, BRLOG_VERBOSE3, "RESPONSE STATUS: HTTP/1.1 %s\n", c_->status_);
    if (brlog__wouldLog(BRLOG_VERBOSE3)) {
        /* A Location or Set-Cookie of ours may carry a secret. */
        char shown[VOHTTPSERVER_RESPONSE_HEADERS];
        brlog(TAG, BRLOG_VERBOSE3, "RESPONSE HEADER: %s\n",
              brhttp__maskForLog(c_->respHdr_, -1, shown, sizeof shown));
    }
    // The declared length is what gets logged, -1 when none was set; sent_ is set only after a
    // successful write, so a failed head can be sent again.
    c_->accessLog(code_, clen_, start_);
    sent_ = 1;
    return 0;
}

int Response::send100Continue()
{
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    struct iovec v = {(void *)line, 25};
    int r = c_->lowwritev(&v, 1);
    brlog(TAG, BRLOG_VERBOSE3, "RESPONSE STATUS: %s\n", "HTTP/1.1 100 Continue");
    return r < 0 ? r : 0;
}

int Response::write(const void *buf, unsigned len)
{
    if (len > 0x7fffffffu)
        len = 0x7fffffffu;
    if (!sent_) {
        if (clen_ < 0 && !chunked_) {
            brlog(TAG, BRLOG_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!\n");
            c_->keepAlive_ = 0;
        }
        // The first body write leaves with the head in one send, but only up to the declared
        // length; e.g. clen_ 10 and len 50 send 10 bytes and return 10, so the caller must loop.
        if (len > 0 && !chunked_ && c_->method_ != VOHTTP_HEAD && clen_ != 0) {
            int want = clen_ > 0 && clen_ < (int64_t)len ? (int)clen_ : (int)len;
            int r = sendHead(buf, want);
            if (r < 0)
                return r;
            written_ += want;
            return want;
        }
        int r = sendHeaders();
        if (r < 0)
            return r;
    }
    if (len == 0)
        return 0;
    // A HEAD reply sends no body, yet reports every byte as written so handlers can run unchanged.
    if (c_->method_ == VOHTTP_HEAD)
        return (int)len;
    if (chunked_) {
        char head[24];
        // Each chunk header opens with the CR LF that ends the previous chunk's data; e.g. two
        // writes of 255 bytes send "ff\r\n" and then "\r\nff\r\n". A zero-length write returns
        // early above, so no empty chunk ends the body by accident.
        int hl = brstr__format(head, sizeof head, chunkWritten_ ? "\r\n%x\r\n" : "%x\r\n", len);
        struct iovec v[2] = {{head, (size_t)hl}, {const_cast<void *>(buf), len}};
        int r = c_->lowwritev(v, 2);
        if (r < 0)
            return r;
        chunkWritten_ = 1;
        written_ += len;
        return (int)len;
    }
    int64_t want = len;
    if (clen_ >= 0) {
        // Once the declared length is written, further bytes are refused rather than corrupting
        // the next exchange.
        if (written_ >= clen_)
            return BRERR_RANGE;
        if (want > clen_ - written_)
            want = clen_ - written_;
    }
    int r = c_->lowwrite(buf, (int)want);
    if (r < 0)
        return r;
    written_ += r;
    return r;
}

int Response::finish()
{
    if (!sent_) {
        // A handler that wrote nothing and declared no length still gets a framed empty reply.
        if (clen_ < 0 && !chunked_ && c_->method_ != VOHTTP_HEAD)
            setHeader("Content-Length", "0");
        int r = sendHeaders();
        if (r < 0)
            return r;
    }
    if (!chunked_ || c_->method_ == VOHTTP_HEAD) {
        /* A body shorter than declared leaves the peer waiting for bytes
         * that never come: the connection cannot carry another exchange. */
        if (c_->method_ != VOHTTP_HEAD && clen_ > written_)
            c_->keepAlive_ = 0;
        return 0;
    }
    // The closing sequence ends the last chunk's data, when there was any, then sends the zero
    // chunk and the empty trailer line.
    const char *end = chunkWritten_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    int r = c_->lowwrite(end, (int)strlen(end));
    return r < 0 ? r : 0;
}

brsocket_t Response::takeSocket(int64_t *max)
{
    if (!sent_) {
        if (clen_ < 0 && !chunked_) {
            brlog(TAG, BRLOG_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!\n");
            c_->keepAlive_ = 0;
        }
        if (sendHeaders() < 0)
            return BRSOCKET_INVALID;
    }
    // The head is sent first, so the taker writes only body bytes; chunked and HEAD replies need
    // framing the taker would not add.
    if (chunked_ || c_->method_ == VOHTTP_HEAD || c_->transport_) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we are chunked or HEAD!\n");
        return BRSOCKET_INVALID;
    }
    /* The taker writes straight to the socket: what waits goes first. */
    if (c_->sendOwed() < 0)
        return BRSOCKET_INVALID;
    if (clen_ >= 0 && written_ >= clen_) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we have exceeded response len!\n");
        return BRSOCKET_INVALID;
    }
    brlog(TAG, BRLOG_INFO, "RESPONSE: GIVING SENDTO MY SOCKET: %lld\n",
          (long long)(intptr_t)c_->sock_);
    // Without a declared length, *max is left as the caller gave it.
    if (max && clen_ >= 0 && (*max < 0 || *max > clen_ - written_))
        *max = clen_ - written_;
    return c_->sock_;
}

int Response::giveSocketBack(brsocket_t socket, int64_t moved)
{
    brlog(TAG, BRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)(intptr_t)socket, (long long)(intptr_t)c_->sock_, (long long)moved);
    // Moved bytes count as written, so write, finish and another takeSocket still honour the
    // declared length.
    if (moved > 0)
        written_ += moved;
    return 0;
}

} // namespace vohttpserver
