/* The RPC server's invocation: argument checks, the call of the method and
 * the optional capture of its log with the request's secrets masked. */
#include "net/vorpcserver_impl.h"

namespace vorpcserver {

namespace {

/* The captured log of one call, and the request's secrets that must not
 * show in it. */
struct Capture {
    // A growing memory stream, capped at 1 MiB in invoke, that captureSink appends to while the
    // thread sink is installed.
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

// Runs for each log record of the invoking thread while capture is on. It formats one line, masks
// the secrets, cleans the bytes and appends the result to the stream.
void captureSink(void *user, const char *tag, int level, const char *format, va_list args)
{
    auto *c = static_cast<Capture *>(user);
    char line[2048 + 64];
    int64_t ms = brtime__getWallClockMs();
    time_t secs = (time_t)(ms / 1000);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    const char *thread = brthread__getName(brthread__self());
    // The time, thread, tag and level prefix is held to 64 bytes and the message to 2048, which
    // together fit the buffer; if the prefix fails to format, its length is taken from what was
    // written.
    int n = brstr__format(line, 64, "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] ", tmv.tm_hour,
                          tmv.tm_min, tmv.tm_sec, (unsigned)(ms % 1000), thread ? thread : "",
                          tag ? tag : "", (unsigned)level);
    if (n < 0)
        n = (int)strlen(line);
    brstr__vformat(line + n, 2048, format, args);
    std::string text(line);
    memset(line, 0, sizeof line);
    // Resuming four bytes past the insertion skips the "XXXX" just written; e.g. secret "abcd1234"
    // in "k=abcd1234;" gives "k=XXXX;".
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
        // An ASCII byte is one byte; otherwise the decoder gives the sequence length, and a result
        // below 1 replaces only this byte, so scanning resumes at the next one.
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

/* The request's secret values, masked in a captured log: secret-named
 * arguments, the session-token header, the credentials and every cookie. */
void collectSecrets(IVoHTTPServerRequest *request, VoRPCEnvelope *env, Capture *cap)
{
    VoRef<IVoIter> keys;
    if (env->iterateArgs(keys.out()) == 0) {
        int type = VOTYPE_CSTR;
        void *key = nullptr;
        // Only arguments whose names brsecret__isSecretName accepts give up their values; type is
        // set back to VOTYPE_CSTR before each next call, as before the first.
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
        // Both the whole header and the part after its first space are kept; e.g. "Basic abcd1234"
        // masks the full value and "abcd1234" alone.
        cap->addSecret(auth);
        const char *sp = strchr(auth, ' ');
        if (sp)
            cap->addSecret(sp + 1);
    }
    const char *cookies = request->getHeader("Cookie");
    // Each cookie is split at ';' and its first '=', and its value is kept both as sent and
    // URL-decoded; e.g. "sid=ab%2Fcd; x=1" adds "ab%2Fcd" and "ab/cd", while "1" is too short to
    // keep.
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

} // namespace

int VoRPCServer::invoke(Call &call, IVoRPCInvocationObserver *observer, const char *valtoken)
{
    const char *name = call.env->method();
    // An unknown name, or a method without a handler, is fault 602.
    auto *m = static_cast<const VoRPCMethod *>(brhash__get(index_, name));
    if (!m || !m->handler)
        return 602;
    for (const VoRPCParam *p = m->params; p && p->name; p++) {
        const char *v = call.env->getArg(p->name);
        // A missing FROM_REQUEST parameter named "valtoken" takes the header value passed in; any
        // other takes the cookie of the same name.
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
            // A missing required parameter is fault 600; a missing optional one takes its default,
            // stored as a string.
            if (p->flags & VORPC_PARAM_REQUIRED)
                return 600;
            if (p->defaultValue) {
                call.env->setString(p->name, p->defaultValue);
                type = -1;
                present = call.env->get(p->name, &type, nullptr) == 0;
            }
        }
        // Validators run for required parameters and for present optional ones; only a string
        // value reaches them, any other type is fault 600, and a nonzero validator result becomes
        // the call's result.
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
    // The reply is named after the method plus "Response", keeping at most 54 characters of the
    // name.
    brstr__format(respName, sizeof respName, "%.54sResponse", name);
    resp->setMethod(respName);
    // The parsing context is replaced by one that also carries the reply envelope; the old one is
    // released only after the new one is made.
    VoRef<VoRPCContext> old = std::move(call.ctx);
    int rc = VoRPCContext__new(call.ctx.out(), call.client, call.request, call.response,
                               call.env.get(), resp.get(), call.flags, server_.get());
    old.reset();
    if (rc < 0)
        return rc;
    call.ctx->setMethod(m);
    // The context stays current for the thread until the end of invoke, which no return before
    // that skips.
    VoRPCContext__setCurrent(call.ctx.get());
    brthreadpool__setWorkName(name);

    Capture cap;
    int includelog = call.env->getInt("includelog");
    // The log is captured only with diagnostics credentials; the includelog value is passed on to
    // the sink.
    if (includelog > 0 && VoDiag__isAuthorized(call.request->getHeader("Authorization")) != 1) {
        brlog(TAG, BRLOG_VERBOSE, "includelog for '%s' ignored: no diagnostics credentials\n",
              name);
        includelog = 0;
    }
    if (includelog > 0) {
        // Secrets are gathered before the sink is installed, so the first captured line is already
        // masked; if the stream cannot be made, the call runs without capture.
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
            // A negative refusal becomes 606; a positive one passes through as the fault code.
            if (rc < 0)
                rc = 606;
        }
    } else {
        rc = 0;
    }
    if (rc == 0) {
        brlog(TAG, BRLOG_VERBOSE, " +++ Invoking  '%s'\n", name);
        // The observer hears of the call just before the handler runs, and its result is ignored.
        if (observer)
            observer->notify(m, call.ctx.get(), call.env.get(), resp.get());
        rc = m->handler(m, call.ctx.get(), call.env.get(), resp.get());
        brlog(TAG, BRLOG_VERBOSE, " --- Invoked   '%s'\n", name);
    }
    char *logText = nullptr;
    if (cap.stream) {
        // The sink is removed before the buffer is read, so the log stops growing while it is
        // copied.
        brlog__setThreadSink(nullptr, 0, nullptr, nullptr);
        char *d = nullptr;
        int n = 0;
        cap.stream->getBuffer(&d, &n);
        logText = d ? strndup(d, (size_t)n) : nullptr;
    }
    // On success the captured log rides in the reply as "rpclog". On failure with capture, the
    // fault reply carries it and rc becomes 0, so handleRequestEx sends nothing more;
    // BRERR_HANDLED means the handler answered itself.
    if (rc == 0) {
        if (logText)
            resp->setString("rpclog", logText);
        int64_t t0 = brtime__getTicks();
        rc = sendResponse(call, resp.get());
        int64_t spent = brtime__getTicks() - t0;
        // A serialization taking more than 100 ticks is warned about, and the log line reports
        // them as milliseconds.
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

} // namespace vorpcserver
