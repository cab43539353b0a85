/* The RPC server: request parsing (query string, SOAP, binary message),
 * argument checks, invocation with optional log capture, replies and fault
 * replies in every encoding, and the access log. */
#include "net/vorpcserver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>
#include <utility>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/vodeflatewriter.h"
#include "core/vomap.h"
#include "core/vomemstream.h"
#include "net/brxml.h"
#include "net/vopktconvrpcpath.h"
#include "net/vopktmessage.h"
#include "net/vorpcgeneric.h"
#include "net/vosoap.h"

#define TAG "RPCSRV"
#define SOAP_ENV_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
#define ENVELOPE_OPEN                                                                   \
    "<soapenv:Envelope xmlns:soapenv=\"" SOAP_ENV_NS "\" "                              \
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "                                   \
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""

namespace {

/* Writes all of a text to a stream. */
int put(IVoStream *out, const char *text, int length = -1)
{
    if (length < 0)
        length = (int)strlen(text);
    int done = 0;
    while (done < length) {
        int r = out->write(text + done, (unsigned)(length - done));
        if (r <= 0)
            return r < 0 ? r : BRERR_IO;
        done += r;
    }
    return 0;
}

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
    VoRPCStream(IVoHTTPServerResponse *r, int64_t length) : r_(r), length_(length) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    int read(void *, unsigned) override { return BRERR_INVAL; }
    int write(const void *buf, unsigned len) override
    {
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
        return r_->write(buf, len);
    }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }
    void setLength(int64_t n) { length_ = n; }

private:
    IVoHTTPServerResponse *r_;
    int headers_ = 0;
    int64_t length_;
};

/* The captured log of one call. */
struct Capture {
    VoRef<VoMemStream> stream;
};

void captureSink(void *user, const char *tag, int level, const char *format, va_list args)
{
    auto *c = static_cast<Capture *>(user);
    char line[2048 + 64];
    int64_t ms = brtime__getWallClockMs();
    time_t secs = (time_t)(ms / 1000);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    const char *thread = brthread__getName(brthread__self());
    int n = brstr__format(line, 64, "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] ", tmv.tm_hour,
                          tmv.tm_min, tmv.tm_sec, (unsigned)(ms % 1000), thread ? thread : "",
                          tag ? tag : "", (unsigned)level);
    if (n < 0)
        n = (int)strlen(line);
    brstr__vformat(line + n, 2048, format, args);
    c->stream->writeString(line);
}

const char *headerOr(IVoHTTPServerRequest *r, const char *name)
{
    const char *v = r->getHeader(name);
    return v ? v : "";
}

class VoRPCServer final : public IVoRPCServer {
public:
    /* Takes a reference on checker (NULL: none). */
    int init(const VoRPCMethod *methods, IVoRPCAccessChecker *checker)
    {
        methods_ = methods;
        checker_ = VoRef<IVoRPCAccessChecker>::retain(checker);
        int rc = brhash__newDefault(&index_, brhash__hashString,
                                    [](const void *a, const void *b) {
                                        return strcmp((const char *)a, (const char *)b);
                                    },
                                    32);
        for (const VoRPCMethod *m = methods_; rc == 0 && m && m->name; m++)
            rc = brhash__put(index_, (void *)m->name, (void *)m);
        return rc;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVORPCSERVER, IVoRPCServer>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVERHANDLER, IVoHTTPServerHandler>>(this, iid, out);
    }
    int checkRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *) override { return 0; }
    int handleRequest(IVoHTTPServerClient *c, IVoHTTPServerRequest *r,
                      IVoHTTPServerResponse *w) override
    {
        return handleRequestEx(c, r, w, nullptr);
    }
    int setServerObject(IVoObj *object) override
    {
        server_ = VoRef<IVoObj>::retain(object);
        return 0;
    }
    IVoObj *getServerObject() override { return vo__retain(server_.get()); }
    int handleRequestEx(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                        IVoHTTPServerResponse *response,
                        IVoRPCInvocationObserver *observer) override;
    int setObserver(IVoRPCAccessLogObserver *observer) override
    {
        logObserver_ = VoRef<IVoRPCAccessLogObserver>::retain(observer);
        return 0;
    }

private:
    struct Call {
        IVoHTTPServerClient *client;
        IVoHTTPServerRequest *request;
        IVoHTTPServerResponse *response;
        unsigned flags;
        VoRef<VoRPCEnvelope> env;
        VoRef<VoRPCContext> ctx;
    };
    ~VoRPCServer()
    {
        if (index_)
            brhash__free(index_);
    }
    int parseQuery(Call &call);
    int parseSoap(Call &call);
    int parsePktm(Call &call);
    int invoke(Call &call, IVoRPCInvocationObserver *observer, const char *valtoken);
    int sendResponse(Call &call, VoRPCEnvelope *resp);
    int sendError(Call &call, int code, const char *log);
    void commonHeaders(Call &call);
    void accessLog(Call &call, VoRPCEnvelope *resp, int status, int fault, const char *msg);
    int makeContext(Call &call);

    const VoRPCMethod *methods_ = nullptr;
    brhash_s *index_ = nullptr;
    VoRef<IVoObj> server_;
    VoRef<IVoRPCAccessLogObserver> logObserver_;
    VoRef<IVoRPCAccessChecker> checker_;
};

int VoRPCServer::makeContext(Call &call)
{
    return VoRPCContext__new(call.ctx.out(), call.client, call.request, call.response,
                             call.env.get(), nullptr, call.flags, server_.get());
}

/* ---- parsing ------------------------------------------------------------- */

int VoRPCServer::parseQuery(Call &call)
{
    const char *path = call.request->getPath();
    const char *q = strchr(path, '?');
    char method[VORPC_METHOD_MAX] = "";
    if (q) {
        if (brlog__wouldLog(BRLOG_VERBOSE2)) {
            char shown[512];
            VoHTTPServer__maskPath(q, shown, sizeof shown);
            brlog(TAG, BRLOG_VERBOSE2, "Parsing query string '%s'\n", shown + 1);
        }
        char *copy = strdup(q + 1);
        if (!copy)
            return BRERR_NOMEM;
        char *save = nullptr;
        char value[VORPCSERVER_VALUE_MAX];
        int rc = 0;
        for (char *p = strtok_r(copy, "&", &save); p && rc == 0; p = strtok_r(nullptr, "&", &save)) {
            char *eq = strchr(p, '=');
            if (!eq)
                continue;
            *eq = 0;
            const char *raw = eq + 1;
            if (!strcmp(p, "method") || !strcmp(p, "operation") || !strcmp(p, "op")) {
                brstr__copy(method, sizeof method, raw, -1);
                brlog(TAG, BRLOG_VERBOSE2, "METHOD '%s'\n", method);
                continue;
            }
            int n = brurl__decode(raw, -1, value, sizeof value);
            const char *v = n >= 1 && n < (int)sizeof value ? value : raw;
            brlog(TAG, BRLOG_VERBOSE2, "    -- '%s' -> '%s'\n", p,
                  brsecret__isSecretName(p, strlen(p)) ? "XXXX" : v);
            rc = call.env->setString(p, v);
        }
        free(copy);
        if (rc < 0)
            return rc;
    }
    if (!method[0]) {
        const char *end = q ? q : path + strlen(path);
        const char *slash = end;
        while (slash > path && slash[-1] != '/')
            slash--;
        int n = (int)(end - slash);
        if (n >= (int)sizeof method)
            n = (int)sizeof method - 1;
        memcpy(method, slash, (size_t)n);
        method[n] = 0;
    }
    if (!method[0])
        return BRERR_INVAL;
    return call.env->setMethod(method) < 0 ? BRERR_INVAL : 0;
}

/* Finds the method element of a SOAP request: the first element that is
 * not in the envelope's namespace. */
struct MethodFinder {
    char prefix[64];
    char method[VORPC_METHOD_MAX];
    static void onStart(brxml_parser_s *, void *ctx, const char *name, const char **attrs)
    {
        auto *f = static_cast<MethodFinder *>(ctx);
        if (f->method[0])
            return;
        brlog(TAG, BRLOG_VERBOSE4, "SOAPPARSER: START-ELEMENT: <%s>\n", name);
        for (const char **a = attrs; a && a[0]; a += 2) {
            if (!strncmp(a[0], "xmlns", 5) && a[1] && !strcmp(a[1], SOAP_ENV_NS) &&
                a[0][5] == ':')
                brstr__format(f->prefix, sizeof f->prefix, "%.61s:", a[0] + 6);
        }
        if (!strncmp(name, "soapenv:", 8) ||
            (f->prefix[0] && !strncmp(name, f->prefix, strlen(f->prefix))))
            return;
        const char *colon = strchr(name, ':');
        brstr__copy(f->method, sizeof f->method, colon ? colon + 1 : name, -1);
        brlog(TAG, BRLOG_VERBOSE3, "SOAPPARSER:   -- SET METHOD: %s\n", f->method);
    }
};

/* The whole body into one heap buffer, at most VORPCSERVER_BODY_MAX bytes:
 * the length, or BRERR_NOSPACE when it is larger, or the read error. */
int readBody(IVoHTTPServerRequest *r, char **out)
{
    int cap = 4096, len = 0;
    char *buf = static_cast<char *>(malloc((size_t)cap + 1));
    if (!buf)
        return BRERR_NOMEM;
    for (;;) {
        if (len == cap) {
            if (cap >= VORPCSERVER_BODY_MAX) {
                free(buf);
                return BRERR_NOSPACE;
            }
            cap = cap * 2 > VORPCSERVER_BODY_MAX ? VORPCSERVER_BODY_MAX : cap * 2;
            char *n = static_cast<char *>(realloc(buf, (size_t)cap + 1));
            if (!n) {
                free(buf);
                return BRERR_NOMEM;
            }
            buf = n;
        }
        int r2 = r->read(buf + len, (unsigned)(cap - len));
        if (r2 < 0) {
            free(buf);
            return r2;
        }
        if (r2 == 0)
            break;
        len += r2;
    }
    buf[len] = 0;
    *out = buf;
    return len;
}

int VoRPCServer::parseSoap(Call &call)
{
    const char *ct = call.request->getHeader("Content-Type");
    if (ct && !strcasecmp(ct, "multipart/form-data")) {
        brlog(TAG, BRLOG_ERROR, "Can't handle multipart/form-data with xml parser!\n");
        return BRERR_UNSUPPORTED;
    }
    char *body = nullptr;
    int len = readBody(call.request, &body);
    if (len < 0)
        return len;
    MethodFinder f{};
    brxml_parser_s xml;
    brxml_initParser(&xml);
    static const brxml_callbacks_s cb = {nullptr, nullptr, MethodFinder::onStart,
                                         nullptr, nullptr, nullptr};
    int used = len;
    int rc = brxml_parse(&xml, body, &used, &cb, &f);
    brxml_freeParser(&xml);
    if (rc == 0 && !f.method[0])
        rc = BRERR_INVAL;
    if (rc == 0) {
        brlog(TAG, BRLOG_VERBOSE2, "METHOD '%s'\n", f.method);
        rc = call.env->setMethod(f.method) < 0 ? BRERR_INVAL : 0;
    }
    if (rc == 0) {
        /* The arguments: the elements under the method element, read by the
         * reply parser with the method element as its "response". */
        VoCommandParserCore parser;
        VoRef<IVoMap> args(call.env->getMap());
        rc = parser.initParser(f.method, static_cast<VoMap *>(args.get()), nullptr, nullptr);
        char window[VOCMD_WINDOW];
        int fill = 0, pos = 0;
        while (rc == 0 && (pos < len || fill > 0)) {
            int take = (int)sizeof window - fill;
            if (take > len - pos)
                take = len - pos;
            if (take <= 0 && fill == (int)sizeof window) {
                rc = BRERR_NOSPACE; /* one tag larger than the window */
                break;
            }
            memcpy(window + fill, body + pos, (size_t)take);
            fill += take;
            pos += take;
            int before = fill;
            rc = parser.parse(window, &fill);
            if (rc == 0 && fill == before && pos >= len)
                break; /* an unfinished tag at the end */
        }
        parser.reset();
    }
    free(body);
    return rc;
}

int VoRPCServer::parsePktm(Call &call)
{
    const char *path = call.request->getPath();
    const char *q = strchr(path, '?');
    const char *end = q ? q : path + strlen(path);
    const char *slash = end;
    while (slash > path && slash[-1] != '/')
        slash--;
    char method[VORPC_METHOD_MAX];
    int n = (int)(end - slash) < (int)sizeof method - 1 ? (int)(end - slash) : (int)sizeof method - 1;
    memcpy(method, slash, (size_t)n);
    method[n] = 0;
    brlog(TAG, BRLOG_VERBOSE2, "METHOD '%s'\n", method);
    if (call.env->setMethod(method) < 0)
        return BRERR_INVAL;
    VoRef<VoPKTMessage> msg;
    if (VoPKTMessage__new(msg.out(), nullptr) < 0)
        return BRERR_NOMEM;
    int rc = 0;
    int64_t parsed = 0;
    const char *cl = call.request->getHeader("Content-Length");
    if (cl) {
        long long want = atoll(cl);
        if (want > VORPCSERVER_BODY_MAX) {
            rc = BRERR_NOSPACE;
        } else if (want > 0) {
            char *body = nullptr;
            int len = readBody(call.request, &body);
            if (len < 0) {
                rc = len;
            } else {
                if (len == want)
                    parsed = msg->parseBuffer(body, len, 0);
                free(body);
            }
        }
    } else {
        parsed = msg->parseStream(call.request, VORPCSERVER_BODY_MAX, 0);
    }
    if (rc == 0 && parsed > 0) {
        msg->dumpToLog(TAG, BRLOG_INFO);
        VoRef<IVoMap> args(call.env->getMap());
        rc = VoPKTConvRPCPath__messageToResultMap(msg.get(), static_cast<VoMap *>(args.get()));
        if (rc > 0)
            rc = 0;
    }
    return rc;
}

/* ---- invocation ---------------------------------------------------------- */

int VoRPCServer::invoke(Call &call, IVoRPCInvocationObserver *observer, const char *valtoken)
{
    const char *name = call.env->method();
    auto *m = static_cast<const VoRPCMethod *>(brhash__get(index_, name));
    if (!m || !m->handler)
        return 602;
    for (const VoRPCParam *p = m->params; p && p->name; p++) {
        const char *v = call.env->getArg(p->name);
        if (!v && (p->flags & VORPC_PARAM_FROM_REQUEST)) {
            char cookie[VORPCSERVER_COOKIE_MAX];
            if (!strcmp(p->name, "valtoken") && valtoken)
                call.env->setString(p->name, valtoken);
            else if (call.request->getCookie(p->name, cookie, sizeof cookie) >= 1)
                call.env->setString(p->name, cookie);
            memset(cookie, 0, sizeof cookie);
            v = call.env->getArg(p->name);
        }
        int type = -1;
        bool present = call.env->get(p->name, &type, nullptr) == 0;
        if (!present) {
            if (p->flags & VORPC_PARAM_REQUIRED)
                return 600;
            if (p->defaultValue) {
                call.env->setString(p->name, p->defaultValue);
                type = -1;
                present = call.env->get(p->name, &type, nullptr) == 0;
            }
        }
        if (p->validator && ((p->flags & VORPC_PARAM_REQUIRED) || present)) {
            v = call.env->getArg(p->name);
            if (!v || (unsigned)type != VOTYPE_CSTR)
                return 600;
            int rc = p->validator(m, p, call.ctx.get(), call.env.get(), v);
            if (rc != 0)
                return rc;
        }
    }

    VoRef<VoRPCEnvelope> resp;
    if (VoRPCEnvelope__new(resp.out()) < 0)
        return BRERR_NOMEM;
    char respName[VORPC_METHOD_MAX];
    brstr__format(respName, sizeof respName, "%.54sResponse", name);
    resp->setMethod(respName);
    VoRef<VoRPCContext> old = std::move(call.ctx);
    int rc = VoRPCContext__new(call.ctx.out(), call.client, call.request, call.response,
                               call.env.get(), resp.get(), call.flags, server_.get());
    old.reset();
    if (rc < 0)
        return rc;
    call.ctx->setMethod(m);
    VoRPCContext__setCurrent(call.ctx.get());
    brthreadpool__setWorkName(name);

    Capture cap;
    int includelog = call.env->getInt("includelog");
    if (includelog > 0) {
        if (vo__make(cap.stream.out(),
                     VOSTREAM_WRITE | VOSTREAM_READ | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW,
                     nullptr, 4096, nullptr) == 0) {
            cap.stream->setLimit(1 << 20);
            brlog__setThreadSink(captureSink, includelog, &cap, nullptr);
        }
    }
    if (checker_ && !(m->flags & VORPC_METHOD_NO_ACL)) {
        brlog(TAG, BRLOG_VERBOSE, " +++ ACL Check '%s'\n", name);
        rc = checker_->check(m, call.ctx.get(), call.env.get(), resp.get());
        if (rc != 0) {
            brlog(TAG, BRLOG_VERBOSE, "Access denied to method: %s\n", name);
            if (rc < 0)
                rc = 606;
        }
    } else {
        rc = 0;
    }
    if (rc == 0) {
        brlog(TAG, BRLOG_VERBOSE, " +++ Invoking  '%s'\n", name);
        if (observer)
            observer->notify(m, call.ctx.get(), call.env.get(), resp.get());
        rc = m->handler(m, call.ctx.get(), call.env.get(), resp.get());
        brlog(TAG, BRLOG_VERBOSE, " --- Invoked   '%s'\n", name);
    }
    char *logText = nullptr;
    if (cap.stream) {
        brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
        cap.stream->writeU32(0); /* terminator, cut below */
        char *d = nullptr;
        int n = 0;
        cap.stream->getBuffer(&d, &n);
        logText = d ? strndup(d, (size_t)n) : nullptr;
    }
    if (rc == 0) {
        if (logText)
            resp->setString("rpclog", logText);
        int64_t t0 = brtime__getTicks();
        rc = sendResponse(call, resp.get());
        int64_t spent = brtime__getTicks() - t0;
        if (spent > 100)
            brlog("LISTFL", BRLOG_WARNING, "   -- Serialize Response Latency: %lld ms\n",
                  (long long)spent);
    } else if (logText && rc != BRERR_HANDLED) {
        sendError(call, rc, logText);
        rc = 0;
    }
    free(logText);
    cap.stream.reset();
    VoRPCContext__setCurrent(nullptr);
    return rc;
}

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

int VoRPCServer::sendResponse(Call &call, VoRPCEnvelope *resp)
{
    IVoStream *sink = call.response;
    VoRef<IVoStream> gz;
    const char *ae = call.request->getHeader("accept-encoding");
    call.response->setResponseCode(200, "OK");
    commonHeaders(call);
    if (!(call.flags & VORPC_ENC_PKTM_OUT) && ae && strstr(ae, "gzip") &&
        VoDeflateWriter__newStream(gz.out(), call.response) == 0) {
        brlog(TAG, BRLOG_INFO, "Serializing Response With GZIP encoding '%s' ...\n", ae);
        call.response->setHeader("Content-Encoding", "gzip");
        sink = gz.get();
    }
    /* Chunked framing keeps the connection open for the next call. */
    call.response->setHeader("Transfer-Encoding", "chunked");
    VoRef<VoMemStream> out;
    int made = vo__make(out.out(), VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_WRITETHROUGH,
                        nullptr, 4096, sink);
    if (made < 0)
        return made;
    VoRef<IVoMap> args(resp->getMap());
    int rc = 0;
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
    int64_t f = out->flushStream();
    if (rc >= 0 && f < 0)
        rc = (int)f;
    out.reset(); /* the memory stream writes through to gz: it goes first */
    if (gz) {
        int c = gz->close();
        if (rc >= 0 && c < 0)
            rc = c;
        gz.reset();
    }
    accessLog(call, resp, 200, 0, nullptr);
    return rc < 0 ? rc : 0;
}

int VoRPCServer::sendError(Call &call, int code, const char *log)
{
    if (code < 0)
        code = code == BRERR_TIMEDOUT ? 607 : 500;
    const char *msg = VoRPC__errorString(code);
    if (call.flags & VORPC_ENC_XML)
        call.response->setResponseCode(200, "OK");
    else
        call.response->setResponseCode(500, "Internal Server Error");
    commonHeaders(call);
    /* The body is made whole in memory first, so its length is known. */
    VoRef<VoMemStream> memOut;
    int made = vo__make(memOut.out(), VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW,
                        nullptr, 1024, nullptr);
    VoMemStream *out = memOut.get();
    if (made < 0)
        return made;
    out->setLimit(4 << 20);
    char num[16];
    brstr__format(num, sizeof num, "%d", code);
    int rc = 0;
    if (call.flags & VORPC_ENC_JSON) {
        call.response->setHeader("Content-Type", "application/x-javascript;charset=utf-8");
        rc = put(out, "{'VO-EXCEPTION': {'ecode': ");
        if (rc >= 0)
            rc = put(out, num);
        if (rc >= 0)
            rc = put(out, ", 'message': ");
        if (rc >= 0)
            rc = VoRPCPath__writeJSONString(out, msg, -1);
        if (rc >= 0 && log) {
            rc = put(out, ", 'rpclog': ");
            if (rc >= 0)
                rc = VoRPCPath__writeJSONString(out, log, -1);
        }
        if (rc >= 0)
            rc = put(out, "}}\n");
    } else if (call.flags & VORPC_ENC_PKTM_OUT) {
        call.response->setHeader("Content-Type", "application/octet-stream");
        VoRef<VoPKTMessage> m;
        VoRef<VoMap> fault;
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
    char *data = nullptr;
    int n = 0;
    out->getBuffer(&data, &n);
    VoRPCStream stream(call.response, n);
    if (rc >= 0 && n > 0)
        rc = put(&stream, data, n);
    memOut.reset();
    if (call.ctx)
        VoRPCContext__setCurrent(call.ctx.get());
    accessLog(call, nullptr, (call.flags & VORPC_ENC_XML) ? 200 : 500, code, msg);
    VoRPCContext__setCurrent(nullptr);
    return rc < 0 ? rc : 0;
}

void VoRPCServer::accessLog(Call &call, VoRPCEnvelope *resp, int status, int fault,
                            const char *msg)
{
    IVoHTTPServerRequest *r = call.request;
    char peer[64] = "";
    brsockaddr a;
    int alen = sizeof a;
    if (VoHTTPServer__clientAddress(call.client, r, &a, &alen) == 0)
        brsocket_brsockaddr_to_string(&a, alen, peer, sizeof peer);
    int64_t latency = brtime__getTicks() - call.response->getStartTicks();
    const char *method = call.env && call.env->method() ? call.env->method() : "";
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
            rec->setString("rpc_outtype", (call.flags & VORPC_ENC_JSON)       ? "JSON"
                                          : (call.flags & VORPC_ENC_PKTM_OUT) ? "PKTMSG"
                                          : (call.flags & VORPC_ENC_XML)      ? "XML"
                                                                              : "SOAP", 0);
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
    brstr__escapeDisplay(path, sizeof path, (const uint8_t *)masked, (int)strlen(masked), 0);
    int level = call.client ? call.client->getAccessLogLevel() : BRLOG_ACCESS;
    const char *qs = (call.flags & VORPC_ENC_REST) ? "QS" : "SOAP";
    if (!fault)
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, method, status, -1,
              headerOr(r, "referer"), headerOr(r, "user-agent"));
    else
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"%d %s\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, method, status, -1, fault,
              msg ? msg : "", headerOr(r, "referer"), headerOr(r, "user-agent"));
}

int VoRPCServer::handleRequestEx(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                 IVoHTTPServerResponse *response,
                                 IVoRPCInvocationObserver *observer)
{
    if (!request || !response)
        return BRERR_INVAL;
    int method = request->getMethod();
    const char *path = request->getPath();
    const char *origin = request->getHeader("Origin");
    if (client)
        client->setFlags(1, 1);
    Call call{client, request, response, 0, {}, {}};
    int rc;
    const char *valtoken = nullptr;
    if (method == VOHTTP_POST || method == VOHTTP_GET) {
        valtoken = request->getHeader("X-ZEVALTOKEN");
        if (origin) {
            brlog(TAG, BRLOG_VERBOSE, "CROSS_DOMAIN GET request -- origin: '%s' X-ZEVALTOKEN: '%s'\n",
                  origin, valtoken ? "(set)" : "");
            response->setHeader("Access-Control-Allow-Origin", origin);
        }
        rc = VoRPCEnvelope__new(call.env.out());
        if (rc < 0)
            return rc;
        if (method == VOHTTP_POST) {
            brthreadpool__setWorkName("RPC-PARSE-SOAP");
            call.flags = (unsigned)VoRPCServer__getEncoding(path, VORPC_ENC_SOAP) | VORPC_ENC_BODY;
        } else {
            brthreadpool__setWorkName("RPC-PARSE-QS");
            call.flags = (unsigned)VoRPCServer__getEncoding(path, VORPC_ENC_JSON) | VORPC_ENC_REST;
        }
        rc = makeContext(call);
        if (rc == 0) {
            if (call.flags & VORPC_ENC_REST)
                rc = parseQuery(call);
            else if (call.flags & VORPC_ENC_PKTM_IN)
                rc = parsePktm(call);
            else
                rc = parseSoap(call);
        }
    } else if (method == VOHTTP_HEAD) {
        response->setResponseCode(200, "OK");
        return 0;
    } else if (method == VOHTTP_OPTIONS && origin) {
        const char *m = request->getHeader("Access-Control-Request-Method");
        const char *h = request->getHeader("Access-Control-Request-Headers");
        brlog(TAG, BRLOG_VERBOSE, "OPTIONS request -- origin: '%s' method: '%s' headers: '%s'\n",
              origin, m ? m : "", h ? h : "");
        if (m && h && (!strcmp(m, "POST") || !strcmp(m, "GET"))) {
            response->setResponseCode(200, "OK");
            response->setHeader("Access-Control-Allow-Origin", origin);
            response->setHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
            response->setHeader("Access-Control-Allow-Headers", h);
            response->setHeader("Content-Length", "0");
        }
        return 0;
    } else {
        response->setResponseCode(405, nullptr);
        return 0;
    }
    if (rc == 0)
        rc = invoke(call, observer, valtoken);
    if (rc != 0 && rc != BRERR_HANDLED)
        rc = sendError(call, rc, nullptr);
    return rc == BRERR_HANDLED ? BRERR_HANDLED : rc;
}

} // namespace

int VoRPCServer__getEncoding(const char *path, int def)
{
    static const struct {
        const char *word;
        int bits;
    } words[] = {{"rest", VORPC_ENC_REST},
                 {"json", VORPC_ENC_JSON},
                 {"soap", VORPC_ENC_SOAP},
                 {"xml", VORPC_ENC_XML},
                 {"pktm", VORPC_ENC_PKTM_OUT | VORPC_ENC_PKTM_IN}};
    if (!path)
        return def;
    const char *q = strchr(path, '?');
    const char *end = q ? q : path + strlen(path);
    for (const char *p = path; p < end; p++) {
        if (*p != '/')
            continue;
        const char *seg = p + 1;
        const char *next = seg;
        while (next < end && *next != '/')
            next++;
        if (next >= end)
            break; /* the last segment is never looked at */
        int len = (int)(next - seg);
        for (const auto &w : words)
            if (len <= (int)strlen(w.word) && !strncasecmp(seg, w.word, (size_t)len))
                return w.bits;
        p = next - 1;
    }
    return def;
}

int VoRPCServer__new(IVoRPCServer **out, const VoRPCMethod *methods, IVoRPCAccessChecker *checker)
{
    if (!out)
        return BRERR_INVAL;
    VoRPCContext__initSlot();
    VoRPCServer *s = nullptr;
    int rc = vo__make(&s, methods, checker);
    if (rc < 0)
        return rc;
    *out = s;
    return 0;
}
