/* The RPC server: a request's way through parsing, invocation and the
 * reply, and the public constructors (the parts: net/vorpcserver_impl.h). */
#include "net/vorpcserver_impl.h"

namespace vorpcserver {

// Exact, case-sensitive match against the origins init kept, which already dropped "*", "null" and
// empty entries; an empty list refuses every origin.
bool VoRPCServer::originAllowed(const char *origin) const
{
    for (const std::string &o : origins_)
        if (o == origin)
            return true;
    return false;
}

int VoRPCServer::makeContext(Call &call)
{
    // Builds the parsing context over the call's envelope with no reply envelope yet; invoke later
    // replaces it with one that also holds the reply.
    return VoRPCContext__new(call.ctx.out(), call.client, call.request, call.response,
                             call.env.get(), nullptr, call.flags, server_.get());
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
    // The call owns the body's share of the budget; leaving this function by any return destroys
    // it and gives those bytes back.
    Call call(client, request, response, &budget_);
    int rc;
    const char *valtoken = nullptr;
    if (method == VOHTTP_POST || method == VOHTTP_GET) {
        // The session token is read only for POST and GET; invoke uses it for a "valtoken"
        // parameter the request left out.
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
        // POST defaults to SOAP and GET to JSON, and a path segment may override either. Example:
        // GET "/api/json/m" gives JSON|REST; POST "/pktm/m" gives PKTM_OUT|PKTM_IN|BODY and goes
        // to parsePktm; POST "/rest/m" sets REST, so parseQuery reads it.
        if (method == VOHTTP_POST) {
            brthreadpool__setWorkName("RPC-PARSE-SOAP");
            call.flags = (unsigned)VoRPCServer__getEncoding(path, VORPC_ENC_SOAP) | VORPC_ENC_BODY;
        } else {
            brthreadpool__setWorkName("RPC-PARSE-QS");
            call.flags = (unsigned)VoRPCServer__getEncoding(path, VORPC_ENC_JSON) | VORPC_ENC_REST;
        }
        // Parsing runs only when the context was made; a nonzero rc skips parsing and invoke and
        // ends in sendError.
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
        // HEAD answers 200 and parses nothing.
        response->setResponseCode(200, "OK");
        return 0;
    } else if (method == VOHTTP_OPTIONS && origin) {
        const char *m = request->getHeader("Access-Control-Request-Method");
        const char *h = request->getHeader("Access-Control-Request-Headers");
        brlog(TAG, BRLOG_VERBOSE, "OPTIONS request -- origin: '%s' method: '%s' headers: '%s'\n",
              origin, m ? m : "", h ? h : "");
        // A preflight from an unlisted origin gets 403; a listed one gets 200 only when both
        // request headers are present and the method asked for is POST or GET; otherwise no status
        // is set here.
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
        // Any other method, and OPTIONS without an Origin, gets 405.
        response->setResponseCode(405, nullptr);
        return 0;
    }
    if (rc == 0)
        rc = invoke(call, observer, valtoken);
    // A body refused unread overrides rc: 503 goes out as a temporary fault and 413 as a client
    // fault, with that HTTP status. invoke returns 0 once it has sent its own fault reply, so
    // nothing is answered twice.
    if (call.refused != BODY_OK)
        rc = sendError(call, call.refused == BODY_BUSY ? VOSVC_ERR_TEMPORARY : VOSVC_ERR_CLIENT,
                       nullptr, call.refused);
    else if (rc != 0 && rc != BRERR_HANDLED)
        rc = sendError(call, rc, nullptr);
    return rc == BRERR_HANDLED ? BRERR_HANDLED : rc;
}

} // namespace vorpcserver

using vorpcserver::VoRPCServer;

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
    // Only the path before '?' is scanned, so "/m?x=/json/y" gives def.
    const char *q = strchr(path, '?');
    const char *end = q ? q : path + strlen(path);
    for (const char *p = path; p < end; p++) {
        if (*p != '/')
            continue;
        const char *seg = p + 1;
        const char *next = seg;
        while (next < end && *next != '/')
            next++;
        // Example: "/json" gives def, since its only segment is the last; "/js/m" gives JSON,
        // since "js" is a prefix of "json"; "/jsonx/m" matches nothing because the segment is
        // longer than every word.
        if (next >= end)
            break; /* the last segment is never looked at */
        int len = (int)(next - seg);
        for (const auto &w : words)
            if (len <= (int)strlen(w.word) && !strncasecmp(seg, w.word, (size_t)len))
                return w.bits;
        // Moves to the '/' that ends this segment; the loop's increment then lands on it.
        p = next - 1;
    }
    return def;
}

int VoRPCServer__newEx(IVoRPCServer **out, const VoRPCMethod *methods,
                       IVoRPCAccessChecker *checker, const VoRPCServerLimits *limits)
{
    if (!out)
        return BRERR_INVAL;
    // *out is written only on success, so a failure leaves it untouched.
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
    // Only objects of this class answer; any other implementation of the interface gives
    // BRERR_INVAL.
    auto *s = dynamic_cast<VoRPCServer *>(server);
    return s ? s->bodyBytesHeld() : (int64_t)BRERR_INVAL;
}
