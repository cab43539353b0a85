/* The partner-edition login: state, the pool job and the request. */
#include "win2/orvellogin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voproperties.h"
#include "net/brhttp.h"
#include "net/vobrhttpreqstrm.h"

#define TAG "ORVEL"

/* The application's identity at the partner, from the settings (names
 * ORVEL_SETTING_*) or these defaults: the pair sent as headers and the pair
 * inside the body. */
static const char kAppIDDefault[] =
    "Rq7TnmW2bXo3JdLkPz9GfHs0YtUe5cVaQx4NiBr1OwKy8MlEj6Dg2SpZu7hTn3FqC0vRb5Xk9YeWm1LaJs4PdGz8"
    "Nt2HcUo6QfVi3EyKr7BlMx0SgDw5Ta9JnZp4Ve1Ru8ObXc2Hk6Ly3Fm7Qd0Wj5Is9GtNa1Ze4Pq8Mv6CoUk=";
static const char kAppPasswordDefault[] =
    "pL3xQw8ZrT1vNb6YkHs0JdGf5UmCe9WaXo2Ri7EtKz4PqSl1MnBh8VyDc3OgFj6Ia0LuTr5Ze9XwYk2Ns7Hd4Qm1"
    "Gb8Vf3Ct6Jp0Rx5Ko9Ws2El7Ua4Iz1Dn8Yh3Mq6Bg0Pv5Ft9Lc2Ok7Sj4Ex1Ri8Wa3Nz6Hu0Qd5Ty9Jb7G8=";
static const char kBodyAppIDDefault[] = "JXW";
static const char kBodyAppPasswordDefault[] = "8527";
static const char kBodyFormat[] = "{\"UserName\":\"%s\",\"UserPassword\":\"%s\",\"AppID\":\"%s\","
                                  "\"AppPassword\":\"%s\",\"Origin\":\"QUILLBOX\"}";

/* One identity value: the setting when it is set and fits, else the
 * default. */
struct AppValue {
    // One byte more than ORVEL_APPVALUE_MAX for the terminating NUL.
    char text[ORVEL_APPVALUE_MAX + 1];
    AppValue(const char *setting, const char *def)
    {
        int n = VoProperties__getGlobalString(setting, text, sizeof text);
        // A failed read, or a length that reaches the buffer size, falls back to the built-in
        // default rather than using a cut-off value.
        if (n < 0 || n >= (int)sizeof text)
            snprintf(text, sizeof text, "%s", def);
    }
    // The value may be a credential, so it is wiped when the block that made it ends.
    ~AppValue() { explicit_bzero(text, sizeof text); }
};

/* g_mu guards the texts below; the busy counter decides who may change
 * them (the starter while it is 0, the job while it is 1). */
static constinit brmutex_s g_mu{BRMUTEX_PLAIN, "orvellogin"};
static std::string g_endpoint = ORVEL_LOGIN_URL;
static char *g_user;
static char *g_password;
static VoStrHeap *g_response;
// 0 when idle. startOrvelLogin takes it from 0 to 1 for a queued job, and the job's end brings it
// back to 0. A reader of the response raises it briefly and so also counts as busy.
static volatile int32_t g_busy;

// Wipes the text before freeing it and nulls the pointer, so calling it again is harmless.
static void wipeFree(char *&p)
{
    if (p) {
        explicit_bzero(p, strlen(p));
        free(p);
        p = nullptr;
    }
}

// Returns the escaped length without the NUL. Room for that NUL is always kept: escaping a"b needs
// 4 bytes plus 1, so size 5 succeeds with 4 and size 4 gives BRERR_NOSPACE. Bytes of 0x80 and
// above pass through unchanged.
int orvellogin__jsonEscape(const char *text, char *buf, int size)
{
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        char esc[7];
        int len = 0;
        switch (*p) {
        case '"': memcpy(esc, "\\\"", len = 2); break;
        case '\\': memcpy(esc, "\\\\", len = 2); break;
        case '\b': memcpy(esc, "\\b", len = 2); break;
        case '\f': memcpy(esc, "\\f", len = 2); break;
        case '\n': memcpy(esc, "\\n", len = 2); break;
        case '\r': memcpy(esc, "\\r", len = 2); break;
        case '\t': memcpy(esc, "\\t", len = 2); break;
        default:
            if (*p < 0x20 || *p == 0x7f) {
                memcpy(esc, "\\u00", 4);
                esc[4] = hex[*p >> 4];
                esc[5] = hex[*p & 15];
                len = 6;
            } else {
                esc[0] = (char)*p;
                len = 1;
            }
        }
        // Checked before copying, so buf is never overrun, though on failure it may hold part of
        // the text with no NUL.
        if (n + len >= size)
            return BRERR_NOSPACE;
        memcpy(buf + n, esc, len);
        n += len;
    }
    if (n >= size)
        return BRERR_NOSPACE;
    buf[n] = 0;
    return n;
}

int orvellogin__setEndpoint(const char *url)
{
    // NULL restores the built-in endpoint; either way the URL must split and name a host before it
    // is kept.
    const char *u = url ? url : ORVEL_LOGIN_URL;
    char scheme[32], host[256], path[16];
    unsigned port = 0;
    if (brhttp__splitURL(u, &port, scheme, sizeof scheme, host, sizeof host, path, sizeof path,
                         nullptr, 0) < 0 || !host[0])
        return BRERR_INVAL;
    // Only the assignment is locked; a login in progress keeps the copy it already took.
    BrMutexGuard g(g_mu);
    g_endpoint = u;
    return 0;
}

/* Keeps the response text (under g_mu). */
static void keepResponse(const char *text)
{
    VoStrHeap *s = nullptr;
    // If the copy cannot be made the stored response becomes NULL, so readers see none rather than
    // an old one.
    if (VoStrHeap__new(&s, text) < 0)
        s = nullptr;
    BrMutexGuard g(g_mu);
    vo__release(g_response);
    g_response = s;
}

/* Formats the request body; BRERR_NOSPACE when it would pass ORVEL_BODY_MAX. */
static int formatBody(const char *user, const char *password, const char *appID,
                      const char *appPassword, char *body, int size)
{
    char u[ORVEL_BODY_MAX + 1], p[ORVEL_BODY_MAX + 1];
    char ai[2 * ORVEL_APPVALUE_MAX + 1], ap[2 * ORVEL_APPVALUE_MAX + 1];
    int rc = BRERR_NOSPACE;
    int n = 0;
    // Every part is escaped into its own buffer first; any part that does not fit makes the whole
    // body BRERR_NOSPACE.
    if (orvellogin__jsonEscape(user, u, sizeof u) >= 0 &&
        orvellogin__jsonEscape(password, p, sizeof p) >= 0 &&
        orvellogin__jsonEscape(appID, ai, sizeof ai) >= 0 &&
        orvellogin__jsonEscape(appPassword, ap, sizeof ap) >= 0) {
        n = snprintf(body, size, kBodyFormat, u, p, ai, ap);
        // snprintf's count is compared with size, so a body that would be cut off is refused
        // rather than sent.
        rc = n >= 0 && n < size ? n : BRERR_NOSPACE;
    }
    // The escaped password copies are wiped before returning.
    explicit_bzero(p, sizeof p);
    explicit_bzero(ap, sizeof ap);
    return rc;
}

int orvelLogin(const char *user, const char *password)
{
    char scheme[32] = "", host[256] = "", path[1024] = "", reason[128] = "";
    unsigned port = 0;
    char body[ORVEL_BODY_MAX + 1];
    char shown[ORVEL_BODY_MAX + 1];
    char clen[16];
    std::string url, response;
    BRHTTPConnection *conn = nullptr;
    BRHTTPRequest *req = nullptr;
    int status = -1; /* the HTTP status once one was read */
    bool kept = false;
    int blen = 0, off = 0;
    int rc;
    {
        BrMutexGuard g(g_mu);
        // The endpoint is copied under the lock so the request uses one consistent URL even if it
        // is changed meanwhile.
        url = g_endpoint;
    }
    rc = brhttp__splitURL(url.c_str(), &port, scheme, sizeof scheme, host, sizeof host, path,
                          sizeof path, nullptr, 0);
    if (rc >= 0 && strlen(host) > ORVEL_HOST_MAX)
        rc = BRERR_NAMETOOLONG;
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Bad login endpoint: %d\n", rc);
        goto done;
    }
    {
        AppValue bodyID(ORVEL_SETTING_BODY_APPID, kBodyAppIDDefault);
        AppValue bodyPassword(ORVEL_SETTING_BODY_APPPASSWORD, kBodyAppPasswordDefault);
        // The identity values live only inside this block and are wiped as soon as the body is
        // formatted.
        rc = blen = formatBody(user ? user : "", password ? password : "", bodyID.text,
                               bodyPassword.text, body, sizeof body);
    }
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "REQUEST BODY too long\n");
        goto done;
    }
    rc = BRHTTPConnection__new(&conn, scheme, host, port, 0, ORVEL_TIMEOUT_MS, ORVEL_TIMEOUT_MS,
                               ORVEL_TIMEOUT_MS);
    if (rc < 0) {
        conn = nullptr;
        brlog(TAG, BRLOG_ERROR, "REQUEST FAILED: connect %d ['%s']\n", rc, brstrerror(rc));
        goto done;
    }
    rc = BRHTTPConnection__newRequest(conn, &req, "POST", path, "HTTP/1.1");
    if (rc < 0) {
        req = nullptr;
        goto done;
    }
    // Content-Length is the body's exact byte count from formatBody.
    snprintf(clen, sizeof clen, "%d", blen);
    {
        AppValue appID(ORVEL_SETTING_APPID, kAppIDDefault);
        AppValue appPassword(ORVEL_SETTING_APPPASSWORD, kAppPasswordDefault);
        if ((rc = BRHTTPRequest__addRequestHeader(req, "AppID", appID.text)) < 0 ||
            (rc = BRHTTPRequest__addRequestHeader(req, "AppPassword", appPassword.text)) < 0 ||
            (rc = BRHTTPRequest__addRequestHeader(req, "Content-Type", "application/json")) < 0 ||
            (rc = BRHTTPRequest__addRequestHeader(req, "Content-Length", clen)) < 0)
            goto done;
    }
    /* Through the log mask: both passwords in the body become "****". */
    if (brlog__wouldLog(BRLOG_INFO))
        brlog(TAG, BRLOG_INFO, "REQUEST BODY: ['%s']\n", brhttp__maskForLog(body, blen, shown, sizeof shown));
    {
        VoBRHTTPReqStrm strm(req);
        // Writes may be partial, so the loop resumes at off. A write of 0 is treated as BRERR_IO,
        // so the loop cannot spin.
        while (off < blen) {
            int w = strm.write(body + off, (unsigned)(blen - off));
            if (w <= 0) {
                rc = w < 0 ? w : BRERR_IO;
                brlog(TAG, BRLOG_ERROR, "REQUEST FAILED: write %d\n", rc);
                goto done;
            }
            off += w;
        }
        rc = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, reason, sizeof reason);
        if (rc < 0) {
            brlog(TAG, BRLOG_ERROR, "REQUEST FAILED: %d ['%s']\n", rc, brstrerror(rc));
            goto done;
        }
        // On success receiveResponseHeader returns the status. rc keeps that status, so a non-2xx
        // reply such as 404 returns 404 and stores "404" as the response.
        status = rc;
        if (status < 200 || status > 299) {
            brlog(TAG, BRLOG_ERROR, "REQUEST FAILED: %d ['%s']\n", status, reason);
            goto done;
        }
        char chunk[4096];
        for (;;) {
            int r = strm.read(chunk, sizeof chunk);
            if (r == 0)
                break;
            // The body is read until the stream returns 0, and is refused once it would pass
            // ORVEL_RESPONSE_MAX.
            if (r < 0 || response.size() + (size_t)r > ORVEL_RESPONSE_MAX) {
                rc = r < 0 ? r : BRERR_NOSPACE;
                brlog(TAG, BRLOG_ERROR, "REQUEST FAILED: response body %d\n", rc);
                goto done;
            }
            response.append(chunk, (size_t)r);
        }
    }
    brlog(TAG, BRLOG_INFO, "RESPONSE STATUS: %d ['%s']\n", status, reason);
    /* The partner's answer may carry a session token: only its length. */
    brlog(TAG, BRLOG_INFO, "RESPONSE BODY: %ld ['%s']\n", (long)response.size(), "...");
    kept = true;
    rc = status;
done:
    explicit_bzero(body, sizeof body);
    if (req)
        BRHTTPRequest__destroy(req);
    if (conn)
        BRHTTPConnection__destroy(conn);
    // Every path stores a response: the body on success, otherwise the status as text, which is
    // "-1" when no status was read, such as after a connect failure.
    keepResponse(kept ? response.c_str() : std::to_string(status).c_str());
    return rc;
}

void orvelLoginWorker(void *arg)
{
    char *user = nullptr, *password = nullptr;
    {
        BrMutexGuard g(g_mu);
        // Copies are taken so the lock is not held across the network request.
        user = g_user ? strdup(g_user) : nullptr;
        password = g_password ? strdup(g_password) : nullptr;
    }
    if (user && password)
        orvelLogin(user, password);
    else
        keepResponse("-1");
    wipeFree(user);
    wipeFree(password);
    // Dropped only after the response is stored, so once busy reads 0 the result is in place.
    brinterlocked__decrement(&g_busy);
}

/* A job dropped by a pool that shut down before it ran. */
static void orvelLoginCancel(void *arg)
{
    // A cancelled job must store an outcome and drop the busy count, or no later login could
    // start.
    keepResponse("-1");
    brinterlocked__decrement(&g_busy);
}

int startOrvelLogin(brthreadpool_s *pool, const char *user, const char *password)
{
    if (!pool || !user || !password)
        return BRERR_INVAL;
    // Only the call that raises the count from 0 to 1 proceeds; anything else, a running job or a
    // reader, undoes its increment and reports busy.
    if (brinterlocked__increment(&g_busy) != 1) {
        brinterlocked__decrement(&g_busy);
        return BRERR_BUSY;
    }
    char *u = strdup(user), *p = strdup(password);
    if (!u || !p) {
        wipeFree(u);
        wipeFree(p);
        brinterlocked__decrement(&g_busy);
        return BRERR_NOMEM;
    }
    {
        BrMutexGuard g(g_mu);
        wipeFree(g_user);
        wipeFree(g_password);
        // Dropping the stored response starts the new login with no outcome yet.
        vo__release(g_response);
        g_user = u;
        g_password = p;
    }
    int rc = brthreadpool__queueWork(pool, orvelLoginWorker, orvelLoginCancel, nullptr);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "Cannot queue the login: %d\n", rc);
        // No job will run to drop the count, so the starter drops it itself.
        brinterlocked__decrement(&g_busy);
    }
    return rc < 0 ? rc : 0;
}

IVoStr *getOrvelLoginResponse(void)
{
    IVoStr *out = nullptr;
    // The response is read only when no job holds the count, so it is never read mid-update by the
    // job; a reference is added for the caller to release.
    if (brinterlocked__increment(&g_busy) == 1) {
        BrMutexGuard g(g_mu);
        if (g_response) {
            g_response->upref();
            out = g_response;
        }
    }
    brinterlocked__decrement(&g_busy);
    return out;
}

int orvellogin__isBusy(void)
{
    // An atomic add of 0 serves as an atomic read; a brief reader of the response also shows as
    // busy.
    return brinterlocked__exchangeAdd(&g_busy, 0) != 0;
}
