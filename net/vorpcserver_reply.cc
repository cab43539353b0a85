/* The RPC server's replies: results and faults in every encoding, and the
 * access log of each call. */
#include "net/vorpcserver_impl.h"

// The declaration that opens both the result and the fault envelopes, so a client sees the same
// XML prologue on either path.
#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
// Left without the '>' of the Envelope start tag: sendResponse closes it at once, while sendError
// first adds the ze namespace declaration that its fault detail elements need.
#define ENVELOPE_OPEN                                                                   \
    "<soapenv:Envelope xmlns:soapenv=\"" SOAP_ENV_NS "\" "                              \
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "                                   \
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""

namespace vorpcserver {

namespace {

/* Writes all of a text to a stream. */
int put(IVoStream *out, const char *text, int length = -1)
{
    // A negative length means the text ends at its NUL and is measured here, so callers can pass
    // literals without counting them.
    if (length < 0)
        length = (int)strlen(text);
    int done = 0;
    // A stream may take fewer bytes than offered; the loop resumes at the first unwritten byte
    // until the whole text is out.
    while (done < length) {
        int r = out->write(text + done, (unsigned)(length - done));
        // A write that takes nothing becomes BRERR_IO, so the loop cannot spin on a stalled
        // stream; a negative result is passed on as it is.
        if (r <= 0)
            return r < 0 ? r : BRERR_IO;
        done += r;
    }
    return 0;
}

// A null text is written as empty. The escaper hands each escaped piece to the lambda, which gets
// the stream back through its context pointer and writes it with put.
int putEscaped(IVoStream *out, const char *text)
{
    return brxml_escapeToWriter(
        text ? text : "",
        [](void *ctx, const char *bytes, int length) {
            return put(static_cast<IVoStream *>(ctx), bytes, length);
        },
        out);
}

/* The fault replies' stream over the response: the first write declares the
 * body's length when it is known, else chunked framing. Lives on the stack. */
class VoRPCStream final : public IVoStream {
public:
    // A negative length means the length is unknown and the reply is framed in chunks; any other
    // value is sent as Content-Length.
    VoRPCStream(IVoHTTPServerResponse *r, int64_t length) : r_(r), length_(length) {}
    // Reference counting does nothing and reports 1, because the object lives on the stack and
    // must not be freed through dnref.
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    // Only write is supported; reading, seeking and sendTo are refused with BRERR_INVAL.
    int read(void *, unsigned) override { return BRERR_INVAL; }
    int write(const void *buf, unsigned len) override
    {
        // The framing header is set just once, right before the first body byte, because headers
        // must precede the body. A reply that is never written to gets neither header.
        if (!headers_) {
            headers_ = 1;
            if (length_ < 0) {
                r_->setHeader("Transfer-Encoding", "chunked");
            } else {
                char n[24];
                brstr__format(n, sizeof n, "%lld", (long long)length_);
                r_->setHeader("Content-Length", n);
            }
        }
        // The count comes straight from the response, so a partial write is possible; put loops
        // over it.
        return r_->write(buf, len);
    }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }
    // Takes effect only before the first write, since the header is fixed then.
    void setLength(int64_t n) { length_ = n; }

private:
    IVoHTTPServerResponse *r_;
    int headers_ = 0;
    int64_t length_;
};

// A missing header becomes an empty string, so it can go into %s fields and map values without a
// null check.
const char *headerOr(IVoHTTPServerRequest *r, const char *name)
{
    const char *v = r->getHeader(name);
    return v ? v : "";
}

} // namespace

/* ---- replies ------------------------------------------------------------- */

void VoRPCServer::commonHeaders(Call &call)
{
    const char *ua = call.request->getHeader("user-agent");
    if (ua && strstr(ua, "MSIE")) {
        call.response->setHeader("Cache-Control", "no-store");
    } else {
        call.response->setHeader("Cache-Control", "no-cache");
        call.response->setHeader("Pragma", "no-cache");
    }
}

// Sends a 200 reply in the encoding the call's flags choose. JSON wins over the binary message,
// which wins over the SOAP envelope. Output goes through a 4096-byte write-through memory stream,
// then into a gzip stream when one was made, and finally into the response.
int VoRPCServer::sendResponse(Call &call, VoRPCEnvelope *resp)
{
    IVoStream *sink = call.response;
    VoRef<IVoStream> gz;
    const char *ae = call.request->getHeader("accept-encoding");
    call.response->setResponseCode(200, "OK");
    commonHeaders(call);
    // Binary-message replies are never compressed. Any other reply is gzipped when Accept-Encoding
    // mentions gzip and the deflate stream can be made; if making it fails, the reply goes out
    // plain.
    if (!(call.flags & VORPC_ENC_PKTM_OUT) && ae && strstr(ae, "gzip") &&
        VoDeflateWriter__newStream(gz.out(), call.response) == 0) {
        brlog(TAG, BRLOG_INFO, "Serializing Response With GZIP encoding '%s' ...\n", ae);
        call.response->setHeader("Content-Encoding", "gzip");
        sink = gz.get();
    }
    /* Chunked framing keeps the connection open for the next call. */
    call.response->setHeader("Transfer-Encoding", "chunked");
    VoRef<VoMemStream> out;
    // The memory stream collects writes in 4096 bytes and passes them on to sink as it fills, so
    // small puts do not each become a chunk.
    int made = vo__make(out.out(), VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_WRITETHROUGH,
                        nullptr, 4096, sink);
    if (made < 0)
        return made;
    VoRef<IVoMap> args(resp->getMap());
    int rc = 0;
    // These flag checks decide both the Content-Type and the body format.
    if (call.flags & VORPC_ENC_JSON) {
        call.response->setHeader("Content-Type", "application/x-javascript;charset=utf-8");
        rc = VoRPCPath__writeJSONMap(out.get(), args.get(), nullptr, 0);
        if (rc >= 0)
            rc = put(out.get(), "\n");
    } else if (call.flags & VORPC_ENC_PKTM_OUT) {
        call.response->setHeader("Content-Type", "application/octet-stream");
        VoRef<VoPKTMessage> msg;
        rc = VoPKTMessage__new(msg.out(), nullptr);
        if (rc >= 0)
            rc = VoPKTConvRPCPath__mapToMessage(args.get(), msg.get());
        if (rc >= 0) {
            msg->dumpToLog(TAG, BRLOG_INFO);
            rc = msg->write(out.get());
        }
    } else {
        call.response->setHeader("Content-Type", "text/xml;charset=utf-8");
        // A null or empty method name leaves out the ze wrapper element, and the result map is
        // written directly under Body.
        const char *name = resp->method();
        rc = put(out.get(), XML_DECL ENVELOPE_OPEN "><soapenv:Body>");
        if (rc >= 0 && name && *name) {
            rc = put(out.get(), "<ze:");
            if (rc >= 0)
                rc = put(out.get(), name);
            if (rc >= 0)
                rc = put(out.get(), " xmlns:ze=\"" VORPCSERVER_NAMESPACE "\">");
        }
        if (rc >= 0)
            rc = VoRPCPath__writeXMLMap(out.get(), args.get(), nullptr, 0);
        if (rc >= 0 && name && *name) {
            rc = put(out.get(), "</ze:");
            if (rc >= 0)
                rc = put(out.get(), name);
            if (rc >= 0)
                rc = put(out.get(), ">");
        }
        if (rc >= 0)
            rc = put(out.get(), "</soapenv:Body></soapenv:Envelope>\n");
    }
    args.reset();
    // Pushes out whatever is still buffered. Its error is reported only when nothing failed
    // before, so rc keeps the first failure.
    int64_t f = out->flushStream();
    if (rc >= 0 && f < 0)
        rc = (int)f;
    out.reset(); /* the memory stream writes through to gz: it goes first */
    if (gz) {
        // Closing the gzip stream writes the compressed data it still holds; that error too counts
        // only when rc is still clean.
        int c = gz->close();
        if (rc >= 0 && c < 0)
            rc = c;
        gz.reset();
    }
    // The log records status 200 and no fault whatever rc turned out to be, because the status
    // line has already been set.
    accessLog(call, resp, 200, 0, nullptr);
    // Positive counts from the writers collapse to 0; only negative errors reach the caller.
    return rc < 0 ? rc : 0;
}

/* A fault reply. `status` 0 is the fault's usual status (200 with the xml
 * bit, else 500); a refused body passes 413 or 503, which every encoding
 * gets, with the connection closed after it (the body was left unread). */
int VoRPCServer::sendError(Call &call, int code, const char *log, int status)
{
    // A negative internal error becomes a fault code: BRERR_TIMEDOUT becomes 607 and any other
    // becomes 500. Zero or positive codes pass through unchanged.
    if (code < 0)
        code = code == BRERR_TIMEDOUT ? 607 : 500;
    const char *msg = VoRPC__errorString(code);
    // For example, a refused oversized body arrives here with status BODY_TOO_LARGE and gets that
    // status whatever the encoding; only BODY_BUSY adds Retry-After.
    if (status == BODY_TOO_LARGE || status == BODY_BUSY) {
        call.response->setResponseCode(status, status == BODY_BUSY ? "Service Unavailable"
                                                                   : "Payload Too Large");
        if (status == BODY_BUSY)
            call.response->setHeader("Retry-After", VORPCSERVER_RETRY_AFTER);
        call.response->setHeader("Connection", "close");
    } else if (call.flags & VORPC_ENC_XML) {
        status = 200;
        call.response->setResponseCode(200, "OK");
    } else {
        status = 500;
        call.response->setResponseCode(500, "Internal Server Error");
    }
    commonHeaders(call);
    /* The body is made whole in memory first, so its length is known. */
    VoRef<VoMemStream> memOut;
    // Unlike sendResponse, the buffer grows from 1024 bytes and writes through to nothing, so the
    // finished body and its length are on hand before any header is chosen.
    int made = vo__make(memOut.out(), VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW,
                        nullptr, 1024, nullptr);
    VoMemStream *out = memOut.get();
    if (made < 0)
        return made;
    // Caps the fault body at 4 << 20 = 4194304 bytes.
    out->setLimit(4 << 20);
    char num[16];
    // The code as decimal text, shared by all three encodings; 16 bytes fit any int.
    brstr__format(num, sizeof num, "%d", code);
    int rc = 0;
    if (call.flags & VORPC_ENC_JSON) {
        call.response->setHeader("Content-Type", "application/x-javascript;charset=utf-8");
        /* Double quotes: a strict JSON parser reads it as well as eval. */
        rc = put(out, "{\"VO-EXCEPTION\": {\"ecode\": ");
        if (rc >= 0)
            rc = put(out, num);
        if (rc >= 0)
            rc = put(out, ", \"message\": ");
        if (rc >= 0)
            rc = VoRPCPath__writeJSONString(out, msg, -1);
        // The rpclog field appears only when a log text was given.
        if (rc >= 0 && log) {
            rc = put(out, ", \"rpclog\": ");
            if (rc >= 0)
                rc = VoRPCPath__writeJSONString(out, log, -1);
        }
        if (rc >= 0)
            rc = put(out, "}}\n");
    } else if (call.flags & VORPC_ENC_PKTM_OUT) {
        call.response->setHeader("Content-Type", "application/octet-stream");
        VoRef<VoPKTMessage> m;
        VoRef<VoMap> fault;
        // Both the message and the map must be created, or the whole fault fails with BRERR_NOMEM.
        // The binary fault carries only ecode and message, never the log.
        rc = VoPKTMessage__new(m.out(), nullptr) == 0 &&
                     VoMap__new(fault.out(), nullptr, 256, 1024, nullptr) == 0
                 ? 0
                 : BRERR_NOMEM;
        if (rc >= 0)
            rc = fault->setString("ecode", num, 0);
        if (rc >= 0)
            rc = fault->setString("message", msg, 0);
        if (rc >= 0)
            rc = VoPKTConvRPCPath__mapToMessage(fault.get(), m.get());
        if (rc >= 0)
            rc = m->write(out);
    } else {
        call.response->setHeader("Content-Type", "text/xml;charset=utf-8");
        rc = put(out, XML_DECL ENVELOPE_OPEN " xmlns:ze=\"" VORPCSERVER_NAMESPACE "\">"
                      "<soapenv:Body><soapenv:Fault><faultcode>ze:Client</faultcode>"
                      "<faultstring>ZeError</faultstring><faultactor></faultactor><detail>"
                      "<ze:ZeError><ze:errorCode>");
        if (rc >= 0)
            rc = put(out, num);
        if (rc >= 0)
            rc = put(out, "</ze:errorCode><ze:errorDescription>");
        // The message and the log are escaped because they may contain markup characters such as
        // '<' or '&'.
        if (rc >= 0)
            rc = putEscaped(out, msg);
        if (rc >= 0)
            rc = put(out, "</ze:errorDescription>");
        if (rc >= 0 && log) {
            rc = put(out, "<ze:rpclog>");
            if (rc >= 0)
                rc = putEscaped(out, log);
            if (rc >= 0)
                rc = put(out, "</ze:rpclog>");
        }
        if (rc >= 0)
            rc = put(out, "</ze:ZeError></detail></soapenv:Fault></soapenv:Body>"
                          "</soapenv:Envelope>");
    }
    // n is the finished body's length, and it becomes the Content-Length through VoRPCStream.
    char *data = nullptr;
    int n = 0;
    out->getBuffer(&data, &n);
    VoRPCStream stream(call.response, n);
    // When n is 0 or building failed, nothing is written through stream, so no length or framing
    // header is set at all.
    if (rc >= 0 && n > 0)
        rc = put(&stream, data, n);
    // The memory stream is released only after put has finished with data.
    memOut.reset();
    // The call's context is made current only around the access log, and the current context is
    // cleared after it whether or not one was set here.
    if (call.ctx)
        VoRPCContext__setCurrent(call.ctx.get());
    accessLog(call, nullptr, status, code, msg);
    VoRPCContext__setCurrent(nullptr);
    return rc < 0 ? rc : 0;
}

// Either hands a record map to logObserver_, which can claim the entry by returning BRERR_HANDLED,
// or writes one access line through brlog. Any other result, or a failure to create the map, falls
// through to the line.
void VoRPCServer::accessLog(Call &call, VoRPCEnvelope *resp, int status, int fault,
                            const char *msg)
{
    IVoHTTPServerRequest *r = call.request;
    char peer[64] = "";
    brsockaddr a;
    int alen = sizeof a;
    // peer stays empty when the client's address cannot be found.
    if (VoHTTPServer__clientAddress(call.client, r, &a, &alen) == 0)
        brsocket_brsockaddr_to_string(&a, alen, peer, sizeof peer);
    // The latency is in ticks, measured from the response's start.
    int64_t latency = brtime__getTicks() - call.response->getStartTicks();
    const char *method = call.env && call.env->method() ? call.env->method() : "";
    // The input label follows precedence: the REST flag gives QS, then the binary-input flag gives
    // PKTMSG, and anything else is SOAP.
    const char *in = (call.flags & VORPC_ENC_REST) ? "QS"
                     : (call.flags & VORPC_ENC_PKTM_IN) ? "PKTMSG"
                                                         : "SOAP";
    if (logObserver_) {
        VoRef<VoMap> rec;
        if (VoMap__new(rec.out(), nullptr, 512, 1024, nullptr) == 0) {
            char buf[64];
            int64_t ms = brtime__getWallClockMs();
            time_t secs = (time_t)(ms / 1000);
            struct tm t;
            localtime_r(&secs, &t);
            rec->setString("source_ip", peer, 0);
            brstr__format(buf, sizeof buf, "%lld", (long long)latency);
            rec->setString("latency", buf, 0);
            const char *thread = brthread__getName(brthread__self());
            rec->setString("thread", thread ? thread : "", 0);
            // Local time as year, month and day, a dash, hours, minutes and seconds, then a dot
            // and the milliseconds. For example, ms % 1000 = 7 prints as ".007".
            brstr__format(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03llu", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          (unsigned long long)(ms % 1000));
            rec->setString("timestamp", buf, 0);
            rec->setString("http_method", r->getMethodName(), 0);
            rec->setString("http_host", headerOr(r, "Host"), 0);
            char maskedPath[1024];
            VoHTTPServer__maskPath(r->getPath(), maskedPath, sizeof maskedPath);
            rec->setString("http_path", maskedPath, 0);
            brstr__format(buf, sizeof buf, "%d", status);
            rec->setString("http_respcode", buf, 0);
            if (r->getHeader("referer"))
                rec->setString("http_referer", r->getHeader("referer"), 0);
            if (r->getHeader("user-agent"))
                rec->setString("http_useragent", r->getHeader("user-agent"), 0);
            rec->setString("rpc_method", method, 0);
            rec->setString("rpc_intype", in, 0);
            // The same precedence as the reply writers: JSON, then the binary message, then XML,
            // with SOAP as the default.
            rec->setString("rpc_outtype", (call.flags & VORPC_ENC_JSON)       ? "JSON"
                                          : (call.flags & VORPC_ENC_PKTM_OUT) ? "PKTMSG"
                                          : (call.flags & VORPC_ENC_XML)      ? "XML"
                                                                              : "SOAP", 0);
            // A fault of 0 means success, so the error fields appear only for faults.
            if (fault) {
                brstr__format(buf, sizeof buf, "%d", fault);
                rec->setString("rpc_ecode", buf, 0);
                rec->setString("rpc_emsg", msg ? msg : "", 0);
            }
            int rc = logObserver_->record(call.ctx.get(), call.env.get(), resp, rec.get());
            rec.reset();
            if (rc == BRERR_HANDLED)
                return;
        }
    }
    char masked[512], path[512];
    VoHTTPServer__maskPath(r->getPath(), masked, sizeof masked);
    // The masked path is escaped for display, so control bytes from the request cannot break the
    // log line.
    brstr__escapeDisplay(path, sizeof path, (const uint8_t *)masked, (int)strlen(masked), 0);
    char shown[4 * VORPC_METHOD_MAX]; /* the method name may be the request's bytes */
    brstr__escapeDisplay(shown, sizeof shown, (const uint8_t *)method, (int)strlen(method), 0);
    // Without a client connection the line goes out at BRLOG_ACCESS.
    int level = call.client ? call.client->getAccessLogLevel() : BRLOG_ACCESS;
    // The plain line tells only QS from SOAP, unlike the observer record's three input labels.
    const char *qs = (call.flags & VORPC_ENC_REST) ? "QS" : "SOAP";
    // Success lines carry an empty quoted fault field; fault lines put the code and message there.
    if (!fault)
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, shown, status, -1,
              headerOr(r, "referer"), headerOr(r, "user-agent"));
    else
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"%d %s\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, shown, status, -1, fault,
              msg ? msg : "", headerOr(r, "referer"), headerOr(r, "user-agent"));
}

} // namespace vorpcserver
