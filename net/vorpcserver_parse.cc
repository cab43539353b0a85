/* The RPC server's request parsing: the query string, a SOAP envelope or
 * a binary message, and the body read against the server's budget. */
#include "net/vorpcserver_impl.h"

namespace vorpcserver {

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

namespace {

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

} // namespace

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

} // namespace vorpcserver
