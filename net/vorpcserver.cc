/* The RPC server: request parsing (query string, SOAP, binary message),
 * argument checks, invocation with optional log capture, replies and fault
 * replies in every encoding, and the access log. */
#include "net/vorpcserver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/brutf8.h"
#include "core/vodeflatewriter.h"
#include "core/vomap.h"
#include "core/vomemstream.h"
#include "net/brxml.h"
#include "net/vodiag.h"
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

/* The captured log of one call, and the request's secrets that must not
 * show in it. */
struct Capture {
    VoRef<VoMemStream> stream;
    std::vector<std::string> secrets;
    void addSecret(const char *value)
    {
        /* Shorter values would mask ordinary words and hide nothing. */
        if (value && strlen(value) >= 4)
            secrets.emplace_back(value);
    }
    ~Capture()
    {
        for (std::string &v : secrets)
            std::fill(v.begin(), v.end(), '\0');
    }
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
    std::string text(line);
    memset(line, 0, sizeof line);
    for (const std::string &secret : c->secrets)
        for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 4)
            text.replace(at, secret.size(), "XXXX");
    /* The text goes into XML and JSON replies: control bytes other than
     * tab and line ends, and bytes that start no UTF-8 character, become
     * U+FFFD, which both can carry. */
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char ch = (unsigned char)text[i];
        int n = ch < 0x80 ? 1
                          : brutf8__decode((const uint8_t *)text.data() + i,
                                           (int)(text.size() - i), nullptr);
        if (n < 1 || (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0x7f) {
            clean += "\xef\xbf\xbd";
            continue;
        }
        clean.append(text, i, (size_t)n);
        i += (size_t)n - 1;
    }
    std::fill(text.begin(), text.end(), '\0');
    c->stream->writeString(clean.c_str());
    std::fill(clean.begin(), clean.end(), '\0');
}

/* Bytes of request bodies held by the calls of one server. */
class BodyBudget {
public:
    void setCap(int64_t cap) { cap_ = cap; } /* before any call */
    /* Takes n bytes: false when that would go above the cap. */
    bool take(int64_t n)
    {
        int64_t cur = held_.load();
        do {
            if (n > cap_ - cur)
                return false;
        } while (!held_.compare_exchange_weak(cur, cur + n));
        return true;
    }
    void give(int64_t n) { held_.fetch_sub(n); }
    int64_t held() const { return held_.load(); }

private:
    int64_t cap_ = VORPCSERVER_BODY_BUDGET;
    std::atomic<int64_t> held_{0};
};

/* One call's share of the budget, given back when the call ends. */
class BodyShare {
public:
    explicit BodyShare(BodyBudget *b) : budget_(b) {}
    ~BodyShare()
    {
        if (n_)
            budget_->give(n_);
    }
    BodyShare(const BodyShare &) = delete;
    BodyShare &operator=(const BodyShare &) = delete;
    bool grow(int64_t more)
    {
        if (!budget_->take(more))
            return false;
        n_ += more;
        return true;
    }

private:
    BodyBudget *budget_;
    int64_t n_ = 0;
};

/* Why a body was refused unread; the status the caller sees. */
enum BodyRefusal { BODY_OK = 0, BODY_TOO_LARGE = 413, BODY_BUSY = 503 };

const char *headerOr(IVoHTTPServerRequest *r, const char *name)
{
    const char *v = r->getHeader(name);
    return v ? v : "";
}

class VoRPCServer final : public IVoRPCServer {
public:
    /* Takes a reference on checker (NULL: none). */
    int init(const VoRPCMethod *methods, IVoRPCAccessChecker *checker,
             const VoRPCServerLimits *limits)
    {
        if (limits && limits->bodyMax > 0)
            bodyMax_ = limits->bodyMax < VORPCSERVER_BODY_CEILING ? limits->bodyMax
                                                                  : VORPCSERVER_BODY_CEILING;
        if (limits && limits->bodyBudget > 0)
            budget_.setCap(limits->bodyBudget);
        methods_ = methods;
        checker_ = VoRef<IVoRPCAccessChecker>::retain(checker);
        for (const char *const *o = limits ? limits->allowedOrigins : nullptr; o && *o; o++)
            if (strcmp(*o, "*") && strcmp(*o, "null") && **o)
                origins_.emplace_back(*o);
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

    int64_t bodyBytesHeld() const { return budget_.held(); }

private:
    struct Call {
        Call(IVoHTTPServerClient *c, IVoHTTPServerRequest *r, IVoHTTPServerResponse *w,
             BodyBudget *b)
            : client(c), request(r), response(w), body(b)
        {
        }
        IVoHTTPServerClient *client;
        IVoHTTPServerRequest *request;
        IVoHTTPServerResponse *response;
        unsigned flags = 0;
        VoRef<VoRPCEnvelope> env;
        VoRef<VoRPCContext> ctx;
        BodyShare body;           /* the request body's share of the budget */
        int refused = BODY_OK;    /* set when the body was refused unread */
    };
    ~VoRPCServer()
    {
        if (index_)
            brhash__free(index_);
    }
    int readBody(Call &call, char **out);
    bool originAllowed(const char *origin) const;
    int parseQuery(Call &call);
    int parseSoap(Call &call);
    int parsePktm(Call &call);
    int invoke(Call &call, IVoRPCInvocationObserver *observer, const char *valtoken);
    int sendResponse(Call &call, VoRPCEnvelope *resp);
    int sendError(Call &call, int code, const char *log, int status = 0);
    void commonHeaders(Call &call);
    void accessLog(Call &call, VoRPCEnvelope *resp, int status, int fault, const char *msg);
    int makeContext(Call &call);

    const VoRPCMethod *methods_ = nullptr;
    brhash_s *index_ = nullptr;
    VoRef<IVoObj> server_;
    VoRef<IVoRPCAccessLogObserver> logObserver_;
    VoRef<IVoRPCAccessChecker> checker_;
    int64_t bodyMax_ = VORPCSERVER_BODY_MAX;
    BodyBudget budget_;
    std::vector<std::string> origins_; /* read-only after init */
};

bool VoRPCServer::originAllowed(const char *origin) const
{
    for (const std::string &o : origins_)
        if (o == origin)
            return true;
    return false;
}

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

/* The whole body into one heap buffer (the caller frees it), counted
 * against the server's budget while the call lasts: its length; or
 * BRERR_NOSPACE with call.refused set to BODY_TOO_LARGE (above the
 * per-request cap) or BODY_BUSY (the budget is spent), the body left unread;
 * or the read error (a dropped connection). A declared length is refused
 * before a byte is read; a chunked body as it grows past either cap. */
int VoRPCServer::readBody(Call &call, char **out)
{
    *out = nullptr;
    IVoHTTPServerRequest *r = call.request;
    int64_t declared = -1;
    const char *cl = r->getHeader("Content-Length");
    if (cl && !r->getHeader("Transfer-Encoding")) {
        char *end = nullptr;
        long long n = strtoll(cl, &end, 10);
        if (end != cl && n >= 0)
            declared = n;
    }
    int64_t cap = declared >= 0 ? declared : bodyMax_ < 4096 ? bodyMax_ : 4096;
    if (declared > bodyMax_) {
        call.refused = BODY_TOO_LARGE;
        return BRERR_NOSPACE;
    }
    if (!call.body.grow(cap + 1)) {
        call.refused = BODY_BUSY;
        return BRERR_NOSPACE;
    }
    char *buf = static_cast<char *>(malloc((size_t)cap + 1));
    if (!buf)
        return BRERR_NOMEM;
    int64_t len = 0;
    for (;;) {
        if (len == cap) {
            if (declared >= 0)
                break;
            /* Grown only for a body that goes on. */
            char probe;
            int more = r->read(&probe, 1);
            if (more < 0) {
                free(buf);
                return more;
            }
            if (more == 0)
                break;
            if (cap >= bodyMax_) {
                free(buf);
                call.refused = BODY_TOO_LARGE;
                return BRERR_NOSPACE;
            }
            int64_t next = cap * 2 > bodyMax_ ? bodyMax_ : cap * 2;
            if (!call.body.grow(next - cap)) {
                free(buf);
                call.refused = BODY_BUSY;
                return BRERR_NOSPACE;
            }
            char *n = static_cast<char *>(realloc(buf, (size_t)next + 1));
            if (!n) {
                free(buf);
                return BRERR_NOMEM;
            }
            buf = n;
            cap = next;
            buf[len++] = probe;
            continue;
        }
        int64_t room = cap - len;
        int r2 = r->read(buf + len, (unsigned)(room > (1 << 20) ? (1 << 20) : room));
        if (r2 < 0) {
            free(buf);
            return r2;
        }
        if (r2 == 0)
            break;
        len += r2;
    }
    if (declared >= 0 && len < declared) {
        free(buf); /* the peer went away before the declared end */
        return BRERR_IO;
    }
    buf[len] = 0;
    *out = buf;
    return (int)len;
}

int VoRPCServer::parseSoap(Call &call)
{
    const char *ct = call.request->getHeader("Content-Type");
    if (ct && !strcasecmp(ct, "multipart/form-data")) {
        brlog(TAG, BRLOG_ERROR, "Can't handle multipart/form-data with xml parser!\n");
        return BRERR_UNSUPPORTED;
    }
    char *body = nullptr;
    int len = readBody(call, &body);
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
    /* Read whole (declared or chunked) under the body budget; an empty
     * body leaves the envelope empty. */
    int64_t parsed = 0;
    char *body = nullptr;
    int rc = readBody(call, &body);
    if (rc > 0)
        parsed = msg->parseBuffer(body, rc, 0);
    free(body);
    if (rc > 0)
        rc = 0;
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

/* The request's secret values, masked in a captured log: secret-named
 * arguments, the session-token header, the credentials and every cookie. */
void collectSecrets(IVoHTTPServerRequest *request, VoRPCEnvelope *env, Capture *cap)
{
    VoRef<IVoIter> keys;
    if (env->iterateArgs(keys.out()) == 0) {
        int type = VOTYPE_CSTR;
        void *key = nullptr;
        while (keys->next(&type, &key) == 0) {
            const char *k = static_cast<const char *>(key);
            if (k && brsecret__isSecretName(k, strlen(k)))
                cap->addSecret(env->getArg(k));
            type = VOTYPE_CSTR;
        }
    }
    cap->addSecret(request->getHeader("X-ZEVALTOKEN"));
    const char *auth = request->getHeader("Authorization");
    if (auth) {
        cap->addSecret(auth);
        const char *sp = strchr(auth, ' ');
        if (sp)
            cap->addSecret(sp + 1);
    }
    const char *cookies = request->getHeader("Cookie");
    while (cookies && *cookies) {
        const char *end = strchr(cookies, ';');
        const char *eq = static_cast<const char *>(
            memchr(cookies, '=', end ? (size_t)(end - cookies) : strlen(cookies)));
        if (eq) {
            std::string v(eq + 1, end ? (size_t)(end - eq - 1) : strlen(eq + 1));
            cap->addSecret(v.c_str());
            char decoded[VORPCSERVER_COOKIE_MAX];
            if (brurl__decode(v.c_str(), -1, decoded, sizeof decoded) > 0)
                cap->addSecret(decoded);
            memset(decoded, 0, sizeof decoded);
            std::fill(v.begin(), v.end(), '\0');
        }
        cookies = end ? end + 1 : nullptr;
        while (cookies && *cookies == ' ')
            cookies++;
    }
}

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
    if (includelog > 0 && VoDiag__isAuthorized(call.request->getHeader("Authorization")) != 1) {
        brlog(TAG, BRLOG_VERBOSE, "includelog for '%s' ignored: no diagnostics credentials\n",
              name);
        includelog = 0;
    }
    if (includelog > 0) {
        collectSecrets(call.request, call.env.get(), &cap);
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

/* A fault reply. `status` 0 is the fault's usual status (200 with the xml
 * bit, else 500); a refused body passes 413 or 503, which every encoding
 * gets, with the connection closed after it (the body was left unread). */
int VoRPCServer::sendError(Call &call, int code, const char *log, int status)
{
    if (code < 0)
        code = code == BRERR_TIMEDOUT ? 607 : 500;
    const char *msg = VoRPC__errorString(code);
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
        /* Double quotes: a strict JSON parser reads it as well as eval. */
        rc = put(out, "{\"VO-EXCEPTION\": {\"ecode\": ");
        if (rc >= 0)
            rc = put(out, num);
        if (rc >= 0)
            rc = put(out, ", \"message\": ");
        if (rc >= 0)
            rc = VoRPCPath__writeJSONString(out, msg, -1);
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
    accessLog(call, nullptr, status, code, msg);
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
    char shown[4 * VORPC_METHOD_MAX]; /* the method name may be the request's bytes */
    brstr__escapeDisplay(shown, sizeof shown, (const uint8_t *)method, (int)strlen(method), 0);
    int level = call.client ? call.client->getAccessLogLevel() : BRLOG_ACCESS;
    const char *qs = (call.flags & VORPC_ENC_REST) ? "QS" : "SOAP";
    if (!fault)
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, shown, status, -1,
              headerOr(r, "referer"), headerOr(r, "user-agent"));
    else
        brlog(TAG, level, "%lld \"%s\" %s \"%s :: %s(%s)\" %d %d \"%d %s\" \"%s\" \"%s\"\n",
              (long long)latency, peer, r->getMethodName(), path, qs, shown, status, -1, fault,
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
    Call call(client, request, response, &budget_);
    int rc;
    const char *valtoken = nullptr;
    if (method == VOHTTP_POST || method == VOHTTP_GET) {
        valtoken = request->getHeader("X-ZEVALTOKEN");
        if (origin) {
            brlog(TAG, BRLOG_VERBOSE, "CROSS_DOMAIN GET request -- origin: '%s' X-ZEVALTOKEN: '%s'\n",
                  origin, valtoken ? "(set)" : "");
            /* The page of an unlisted origin gets the reply without the
             * header, so its browser keeps the reply from it. */
            response->setHeader("Vary", "Origin");
            if (originAllowed(origin))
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
        if (!originAllowed(origin)) {
            response->setResponseCode(403, "Forbidden");
            response->setHeader("Vary", "Origin");
            response->setHeader("Content-Length", "0");
        } else if (m && h && (!strcmp(m, "POST") || !strcmp(m, "GET"))) {
            response->setResponseCode(200, "OK");
            response->setHeader("Vary", "Origin");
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
    if (call.refused != BODY_OK)
        rc = sendError(call, call.refused == BODY_BUSY ? VOSVC_ERR_TEMPORARY : VOSVC_ERR_CLIENT,
                       nullptr, call.refused);
    else if (rc != 0 && rc != BRERR_HANDLED)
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

int VoRPCServer__newEx(IVoRPCServer **out, const VoRPCMethod *methods,
                       IVoRPCAccessChecker *checker, const VoRPCServerLimits *limits)
{
    if (!out)
        return BRERR_INVAL;
    VoRPCContext__initSlot();
    VoRPCServer *s = nullptr;
    int rc = vo__make(&s, methods, checker, limits);
    if (rc < 0)
        return rc;
    *out = s;
    return 0;
}

int VoRPCServer__new(IVoRPCServer **out, const VoRPCMethod *methods, IVoRPCAccessChecker *checker)
{
    return VoRPCServer__newEx(out, methods, checker, nullptr);
}

int64_t VoRPCServer__bodyBytesHeld(IVoRPCServer *server)
{
    auto *s = dynamic_cast<VoRPCServer *>(server);
    return s ? s->bodyBytesHeld() : (int64_t)BRERR_INVAL;
}
