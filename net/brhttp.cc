/* The HTTP/1.1 client: connections, the request wire form, response
 * reading and the keep-alive decision.
 *
 * Buffers: each request owns two 4096-byte buffers, allocated with its
 * record as one block that its connection keeps for the next request
 * (reqAlloc). `buf` holds the request line and header until the first
 * response byte arrives (so that a request whose connection broke before
 * any reply can be sent again), then the response bytes; `rpos`/`pending`
 * mark the bytes read and not yet delivered. `hstore` keeps the response
 * headers as name NUL value NUL pairs. Sockets are always non-blocking;
 * every wait is a poll bounded by the connection's time-out for that
 * direction (-1 = no limit). */
#include "net/brhttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "BRHTTP"

/* ---- socket layer ------------------------------------------------------ */

static bool isRetry(int r)
{
    return r == BRERR_TIMEDOUT || r == BRERR_AGAIN || r == BRERR_INTR;
}

/* A cancel switch: an eventfd that turns readable, and stays so, once
 * thrown. */
struct brhttp_cancel_s {
    int fd = -1;
};
/* The switch installed on this thread, or NULL. */
static thread_local brhttp_cancel_s *t_cancel;
/* The wait watch installed on this thread, or NULL. */
static thread_local int64_t *t_watch;

/* Marks the watch of the thread, if any, for the length of one wait. */
struct WatchedWait {
    int64_t *watch = t_watch;
    WatchedWait()
    {
        if (watch)
            __atomic_store_n(watch, brtime__getTicks(), __ATOMIC_RELEASE);
    }
    ~WatchedWait()
    {
        if (watch)
            __atomic_store_n(watch, 0, __ATOMIC_RELEASE);
    }
    WatchedWait(const WatchedWait &) = delete;
    WatchedWait &operator=(const WatchedWait &) = delete;
};

int brhttp_cancel__new(brhttp_cancel_s **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return BRERR_NOSPACE;
    brhttp_cancel_s *c = new (std::nothrow) brhttp_cancel_s;
    if (!c) {
        close(fd);
        return BRERR_NOMEM;
    }
    c->fd = fd;
    *out = c;
    return 0;
}

void brhttp_cancel__free(brhttp_cancel_s *c)
{
    if (!c)
        return;
    close(c->fd);
    delete c;
}

void brhttp_cancel__throw(brhttp_cancel_s *c)
{
    uint64_t one = 1;
    if (c && write(c->fd, &one, sizeof one) != (ssize_t)sizeof one)
        brlog(TAG, BRLOG_WARNING, "A cancel switch could not be thrown");
}

void brhttp_cancel__install(brhttp_cancel_s *c)
{
    t_cancel = c;
}

void brhttp__setWaitWatch(int64_t *since)
{
    t_watch = since;
}

/* events: 1 readable, 4 writable. Ready count, 0 on a time-out, or a code;
 * BRERR_CANCELED once the thread's cancel switch is thrown. */
static int skPoll(brsocket_t s, int events, int timeout)
{
    brsocket_pollfd p;
    p.sock = s;
    p.events = (short)events;
    p.revents = 0;
    if (!t_cancel)
        return brsocket_poll(&p, 1, timeout < 0 ? -1 : timeout);
    int thrown = 0;
    int r = brsocket_pollWithWake(&p, 1, t_cancel->fd, &thrown, timeout < 0 ? -1 : timeout);
    return thrown ? BRERR_CANCELED : r;
}

/* Bytes, 0 at the end of the stream, BRERR_TIMEDOUT when nothing is there
 * yet. */
static int skRecv(brsocket_t s, void *buf, int len)
{
    int r = brsocket_recv(s, buf, len, 0);
    if (r == BRERR_AGAIN || r == BRERR_INTR)
        return BRERR_TIMEDOUT;
    /* a local pipe reports its closed peer as "not connected" */
    if (r == BRERR_NOCONN && s->family == BRSOCKADDR_PIPE)
        return 0;
    return r;
}

static int skSend(brsocket_t s, const void *data, int len)
{
    int r = brsocket_send(s, data, len, 0);
    return isRetry(r) ? BRERR_TIMEDOUT : r;
}

/* A TCP socket gets one vectored send whatever the socket layer's writev
 * mode (which may send the pieces one by one): chunk framing and its data
 * leave in one call. */
static int skWritev(brsocket_t s, const brhttp_iovec_s *vec, int count)
{
    if (count > 16)
        count = 16;
    if (s->family == BRSOCKADDR_IPV4) {
        struct iovec iov[16];
        for (int i = 0; i < count; i++) {
            iov[i].iov_base = const_cast<void *>(vec[i].base);
            iov[i].iov_len = (size_t)vec[i].len;
        }
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(s->fd, &mh, MSG_NOSIGNAL);
        if (n >= 0)
            return (int)n;
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
            return BRERR_TIMEDOUT;
        return brsocket_errorFromErrno(e);
    }
    brsocket_vec v[16];
    for (int i = 0; i < count; i++) {
        v[i].ptr = const_cast<void *>(vec[i].base);
        v[i].len = (size_t)vec[i].len;
    }
    int r = brsocket_writev(s, v, count);
    return isRetry(r) ? BRERR_TIMEDOUT : r;
}

/* Polls the socket for `events` (BRSOCKET_POLLIN, BRSOCKET_POLLOUT) up to
 * `timeout` ms (-1: no limit). A poll broken by a signal goes on for the time
 * left, unless the calling thread's request was abandoned
 * (brthread__interrupted): then BRERR_INTR. Ready count, 0 when the time ran
 * out, or a code. */
static int waitSocket(brsocket_t sock, int events, int timeout, const char *what)
{
    WatchedWait watched;
    int64_t start = brtime__getTicks();
    int left = timeout;
    for (;;) {
        int p = skPoll(sock, events, left);
        if (p != BRERR_INTR)
            return p;
        if (brthread__interrupted()) {
            brlog(TAG, BRLOG_VERBOSE, "%s: wait abandoned, the request was interrupted", what);
            return BRERR_INTR;
        }
        if (timeout >= 0) {
            int64_t spent = brtime__getTicks() - start;
            left = spent >= timeout ? 0 : (int)(timeout - (spent > 0 ? spent : 0));
        }
    }
}

/* ---- process-wide state ---------------------------------------------- */

static constinit brmutex_s g_lock{BRMUTEX_PLAIN, "brhttp providers"};
static brhttp_transport_provider_t *g_providers[BRHTTP_MAX_PROVIDERS];
static int g_nproviders;
static char g_ua_suffix[112];
/* Bumped under g_lock whenever the suffix changes: each thread keeps the
 * whole User-Agent text and takes the lock only when it is out of date. */
static std::atomic<unsigned> g_ua_gen{1};

namespace {
struct UserAgentCopy {
    unsigned gen;
    int len;
    char text[sizeof BRHTTP_PRODUCT_TOKEN + sizeof g_ua_suffix];
};
thread_local UserAgentCopy t_ua;
} // namespace

/* The calling thread's copy of the User-Agent text, brought up to date. */
static const UserAgentCopy &userAgent()
{
    if (t_ua.gen != g_ua_gen.load(std::memory_order_acquire)) {
        BrMutexGuard g(g_lock);
        t_ua.len = snprintf(t_ua.text, sizeof t_ua.text, "%s%s", BRHTTP_PRODUCT_TOKEN,
                            g_ua_suffix);
        t_ua.gen = g_ua_gen.load(std::memory_order_relaxed);
    }
    return t_ua;
}

int brhttp__registerTransportProvider(brhttp_transport_provider_t *p)
{
    BrMutexGuard g(g_lock);
    if (g_nproviders >= BRHTTP_MAX_PROVIDERS)
        return BRERR_NOSPACE;
    g_providers[g_nproviders++] = p;
    return 0;
}

int brhttp__unregisterTransportProvider(brhttp_transport_provider_t *p)
{
    BrMutexGuard g(g_lock);
    for (int i = 0; i < g_nproviders; i++) {
        if (g_providers[i] != p)
            continue;
        memmove(&g_providers[i], &g_providers[i + 1],
                (size_t)(g_nproviders - i - 1) * sizeof g_providers[0]);
        g_providers[--g_nproviders] = nullptr;
        return 0;
    }
    return BRERR_NOENT;
}

static bool hasCrlf(const char *s)
{
    return s && strpbrk(s, "\r\n") != nullptr;
}

int brhttp__setUserAgentSuffix(const char *suffix)
{
    if (hasCrlf(suffix))
        return BRERR_INVAL;
    BrMutexGuard g(g_lock);
    snprintf(g_ua_suffix, sizeof g_ua_suffix, "%s", suffix ? suffix : "");
    g_ua_gen.fetch_add(1, std::memory_order_release);
    return 0;
}

static void copyCut(char *dst, int size, const char *src, int len);

int brhttp__getUserAgent(char *buf, int size)
{
    const UserAgentCopy &ua = userAgent();
    if (buf && size > 0)
        copyCut(buf, size, ua.text, ua.len);
    return ua.len;
}

const char *brhttp__eventName(int event)
{
    switch (event) {
    case -1: return "ERROR";
    case 1: return "CON-START";
    case 2: return "CON-COMPLETE";
    case 3: return "CON-FAIL";
    case 4: return "CON-TIMEOUT";
    case 5: return "CON-CLOSE";
    case 6: return "CON-LOST";
    case 7: return "CON-CLOSERETRY";
    case 8: return "CON-DESTROY";
    case 9: return "REQ-HEADER";
    case 10: return "REQ-READ";
    case 11: return "RESP-AVAIL";
    case 12: return "RESP-READ";
    case 13: return "RESP-DONE";
    case 14: return "RESP-HANDLER-DONE";
    default: return "UNKNOWN";
    }
}

/* ---- masking of secrets for log lines --------------------------------- */

/* A path segment that looks like a session token: long, of token
 * characters, with letters and digits (or very long: a session token is 70
 * characters of URL-safe Base64). */
static bool tokenLike(const char *p, int n)
{
    if (n < 16)
        return false;
    bool alpha = n >= 40, digit = n >= 40;
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c >= '0' && c <= '9')
            digit = true;
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            alpha = true;
        else if (!strchr("-_=+~%", c))
            return false;
    }
    return alpha && digit;
}

namespace {
struct MaskOut {
    char *buf;
    int size, n;
    void put(const char *p, int len)
    {
        for (int i = 0; i < len && n + 1 < size; i++)
            buf[n++] = p[i];
    }
    void puts(const char *s) { put(s, (int)strlen(s)); }
};
} // namespace

/* Whether the name just written before `c` (the last output byte) is a
 * JSON key ("name": ...) or an XML element (<name ...>) that looks secret. */
static bool secretValueFollows(const MaskOut &o, char c)
{
    const char *b = o.buf;
    int e = o.n - 1, ns, ne;
    if (c == ':') {
        ne = e;
        while (ne > 0 && (b[ne - 1] == ' ' || b[ne - 1] == '\t'))
            ne--;
        if (ne == 0 || b[ne - 1] != '"')
            return false;
        ne--;
        ns = ne;
        while (ns > 0 && b[ns - 1] != '"')
            ns--;
        if (ns == 0)
            return false;
    } else {
        if (e > 0 && b[e - 1] == '/')
            return false;
        int lt = e;
        while (lt > 0 && b[lt - 1] != '<' && b[lt - 1] != '>')
            lt--;
        if (lt == 0 || b[lt - 1] != '<' || b[lt] == '/')
            return false;
        ns = lt;
        ne = ns;
        while (ne < e && !strchr(" \t/", b[ne]))
            ne++;
    }
    return ne > ns && brsecret__isSecretName(b + ns, (size_t)(ne - ns));
}

/* Writes "****" for the value starting at p[i]; answers the index after it. */
static int maskValue(const char *p, int len, int i, char c, MaskOut &o)
{
    int k = i;
    if (c == '>') {
        while (k < len && p[k] != '<')
            k++;
        o.puts("****");
        return k;
    }
    while (k < len && (p[k] == ' ' || p[k] == '\t'))
        o.put(p + k++, 1);
    if (k < len && p[k] == '"') {
        k++;
        while (k < len && p[k] != '"')
            k += (p[k] == '\\' && k + 1 < len) ? 2 : 1;
        if (k < len)
            k++;
        o.puts("\"****\"");
    } else {
        while (k < len && !strchr(",}] \t", p[k]))
            k++;
        o.puts("****");
    }
    return k;
}

static void maskLine(const char *p, int len, MaskOut &o)
{
    /* A header line of a secret header: keep the name only. */
    const char *colon = (const char *)memchr(p, ':', (size_t)len);
    if (colon && colon > p && colon - p < 40) {
        char name[40];
        int nl = (int)(colon - p);
        memcpy(name, p, (size_t)nl);
        name[nl] = 0;
        if (strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                (size_t)nl &&
            brsecret__isSecretName(name, (size_t)nl)) {
            o.put(p, nl + 1);
            o.puts(" ****");
            return;
        }
    }
    int i = 0;
    /* scheme://user:password@host */
    const char *sep = nullptr;
    for (int k = 0; k + 2 < len; k++)
        if (p[k] == ':' && p[k + 1] == '/' && p[k + 2] == '/') {
            sep = p + k + 3;
            break;
        }
    if (sep) {
        int start = (int)(sep - p), end = start;
        while (end < len && p[end] != '/' && p[end] != '@' && p[end] != ' ')
            end++;
        if (end < len && p[end] == '@') {
            const char *uc = (const char *)memchr(p + start, ':', (size_t)(end - start));
            int keep = uc ? (int)(uc - p) + 1 : start;
            o.put(p, keep);
            o.puts("****");
            i = end;
        }
    }
    bool in_query = false;
    while (i < len) {
        char c = p[i];
        if (c == '?' || c == '#')
            in_query = true;
        if (!in_query && c == '/') {
            int s = i + 1, e = s;
            while (e < len && !strchr("/?# \t", p[e]))
                e++;
            o.put("/", 1);
            if (tokenLike(p + s, e - s))
                o.puts("****");
            else
                o.put(p + s, e - s);
            i = e;
            continue;
        }
        if (c == ':' || c == '>') {
            o.put(&c, 1);
            i++;
            if (secretValueFollows(o, c))
                i = maskValue(p, len, i, c, o);
            continue;
        }
        if (c == '=') {
            /* key=value: find the key backwards within this field */
            int ks = o.n;
            while (ks > 0 && !strchr("?&; \t,\"", o.buf[ks - 1]))
                ks--;
            o.put("=", 1);
            i++;
            if (o.n - 1 > ks && brsecret__isSecretName(o.buf + ks, (size_t)(o.n - 1 - ks))) {
                int e = i;
                while (e < len && !strchr("&; \t\"#", p[e]))
                    e++;
                o.puts("****");
                i = e;
            }
            continue;
        }
        o.put(&c, 1);
        i++;
    }
}

/* The values registered with brhttp__addLogSecret, oldest first. */
static constinit brmutex_s g_secret_lock{BRMUTEX_PLAIN, "brhttp log secrets"};
static std::vector<std::string> g_secrets; /* at most BRHTTP_LOG_SECRETS_MAX */

int brhttp__addLogSecret(const char *value)
{
    if (!value || strlen(value) < BRHTTP_LOG_SECRET_MIN)
        return BRERR_INVAL;
    BrMutexGuard g(g_secret_lock);
    for (const std::string &v : g_secrets)
        if (v == value)
            return 0;
    if (g_secrets.size() >= BRHTTP_LOG_SECRETS_MAX)
        g_secrets.erase(g_secrets.begin());
    g_secrets.emplace_back(value);
    return 0;
}

/* The text with every registered secret replaced by "****" in *out; false
 * (and *out untouched) when it holds none. Longer secrets go first, so
 * that one holding another is masked whole. */
static bool replaceSecrets(const char *text, int len, std::string *out)
{
    BrMutexGuard g(g_secret_lock);
    if (g_secrets.empty())
        return false;
    const std::string *order[BRHTTP_LOG_SECRETS_MAX];
    size_t n = 0;
    for (const std::string &v : g_secrets)
        order[n++] = &v;
    std::sort(order, order + n,
              [](const std::string *a, const std::string *b) { return a->size() > b->size(); });
    bool any = false;
    for (size_t k = 0; k < n; k++) {
        const std::string &v = *order[k];
        const char *hay = any ? out->data() : text;
        size_t hn = any ? out->size() : (size_t)len;
        if (!memmem(hay, hn, v.data(), v.size()))
            continue;
        if (!any) {
            out->assign(text, (size_t)len);
            any = true;
        }
        for (size_t at = out->find(v); at != std::string::npos; at = out->find(v, at + 4))
            out->replace(at, v.size(), "****");
    }
    return any;
}

const char *brhttp__maskForLog(const char *text, int len, char *buf, int size)
{
    if (!buf || size <= 0)
        return "";
    buf[0] = 0;
    if (!text)
        return buf;
    if (len < 0)
        len = (int)strlen(text);
    std::string cleaned;
    if (replaceSecrets(text, len, &cleaned)) {
        text = cleaned.c_str();
        len = (int)cleaned.size();
    }
    MaskOut o{buf, size, 0};
    int i = 0;
    while (i < len) {
        int e = i;
        while (e < len && text[e] != '\r' && text[e] != '\n')
            e++;
        maskLine(text + i, e - i, o);
        while (e < len && (text[e] == '\r' || text[e] == '\n')) {
            o.put(text + e, 1);
            e++;
        }
        i = e;
    }
    buf[o.n] = 0;
    return buf;
}

/* ---- URL, date and range helpers ------------------------------------- */

static void copyCut(char *dst, int size, const char *src, int len)
{
    if (!dst || size <= 0)
        return;
    if (len > size - 1)
        len = size - 1;
    memcpy(dst, src, (size_t)len);
    dst[len] = 0;
}

int brhttp__splitURL(const char *url, unsigned *port, char *scheme, int ssize, char *host,
                     int hsize, char *path, int psize, char *userinfo, int usize)
{
    if (!url)
        return BRERR_INVAL;
    const char *sep = strstr(url, "://");
    if (!sep)
        return BRERR_INVAL;
    copyCut(scheme, ssize, url, (int)(sep - url));
    const char *p = sep + 3;
    const char *slash = strchr(p, '/');
    const char *at = strchr(p, '@');
    if (userinfo && usize > 0)
        userinfo[0] = 0;
    if (at && (!slash || at < slash)) {
        copyCut(userinfo, usize, p, (int)(at - p));
        p = at + 1;
    }
    const char *he = p;
    while (*he && *he != ':' && *he != '/')
        he++;
    copyCut(host, hsize, p, (int)(he - p));
    unsigned prt = strncmp(url, "https:", 6) == 0 ? 443 : 80;
    const char *q = he;
    if (*q == ':') {
        q++;
        int nd = 0;
        unsigned long v = 0;
        while (*q >= '0' && *q <= '9' && nd < 11) {
            v = v * 10 + (unsigned long)(*q - '0');
            q++;
            nd++;
        }
        if (nd == 0 || v == 0 || v > 65535 || (*q && *q != '/'))
            return BRERR_INVAL;
        prt = (unsigned)v;
    }
    if (port)
        *port = prt;
    if (path && psize > 0) {
        if (*q == '/')
            copyCut(path, psize, q, (int)strlen(q));
        else
            copyCut(path, psize, "/", 1);
    }
    if (brlog__wouldLog(BRLOG_VERBOSE5)) {
        char m[512], mp[512];
        brlog(TAG, BRLOG_VERBOSE5, "Parsed url '%s' -> host '%s' port '%u' path '%s'",
              brhttp__maskForLog(url, -1, m, sizeof m), host ? host : "", prt,
              brhttp__maskForLog(path ? path : "", -1, mp, sizeof mp));
    }
    return 0;
}

static const char *const k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int brhttp__formatDate(int64_t ms, char *buf, int size)
{
    time_t t = (time_t)(ms / 1000);
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return BRERR_INVAL;
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[tm.tm_wday],
                     tm.tm_mday, k_months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
    if (!buf || n >= size)
        return BRERR_NOSPACE;
    memcpy(buf, tmp, (size_t)n + 1);
    return n;
}

int64_t brhttp__parseDate(const char *text)
{
    if (!text)
        return BRERR_INVAL;
    char wd[4], mon[4];
    int d, y, h, mi, s, used = 0;
    if (sscanf(text, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wd, &d, mon, &y, &h,
               &mi, &s, &used) != 7 ||
        used == 0 || text[used] != 0)
        return BRERR_INVAL;
    bool day_ok = false;
    for (const char *n : k_days)
        day_ok = day_ok || strcmp(wd, n) == 0;
    if (!day_ok)
        return BRERR_INVAL;
    int m = -1;
    for (int i = 0; i < 12; i++)
        if (strcmp(mon, k_months[i]) == 0)
            m = i;
    if (m < 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970)
        return BRERR_INVAL;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = m;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (int64_t)timegm(&tm) * 1000;
}

int brhttp__parseRange(const char *value, int64_t *range, int room)
{
    if (!range || room < 1)
        return BRERR_INVAL;
    range[0] = range[1] = -1;
    if (!value || strncasecmp(value, "bytes=", 6) != 0)
        return 0;
    const char *p = value + 6;
    char *end;
    if (*p >= '0' && *p <= '9')
        range[0] = strtoll(p, &end, 10);
    else
        end = const_cast<char *>(p);
    if (*end == '-' && end[1])
        range[1] = strtoll(end + 1, nullptr, 10);
    return 1;
}

/* ---- connections ----------------------------------------------------- */

static void connFire(BRHTTPConnection *c, int event);

int BRHTTPConnection__upref(BRHTTPConnection *c)
{
    return brinterlocked__increment((volatile int32_t *)&c->refs);
}

int BRHTTPConnection__dnref(BRHTTPConnection *c)
{
    int n = brinterlocked__decrement((volatile int32_t *)&c->refs);
    if (n == 0) {
        free(__atomic_exchange_n(&c->spare, nullptr, __ATOMIC_ACQ_REL));
        if (c->heap)
            free(c);
    }
    return n;
}

int BRHTTPConnection__isConnected(BRHTTPConnection *c)
{
    return c && c->sock != BRHTTP_NOSOCK;
}

int BRHTTPConnection__isAsync(BRHTTPConnection *c)
{
    return c && c->em != nullptr;
}

int BRHTTPConnection__isDestroyed(BRHTTPConnection *c)
{
    return c && c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
}

int BRHTTPConnection__setTimeouts(BRHTTPConnection *c, int ct, int rt, int wt)
{
    if (wt == 0 && !c->em)
        brlog(TAG, BRLOG_WARNING, "Are you really sure you want a zero write timeout!");
    c->ctimeout = ct;
    c->rtimeout = rt;
    c->wtimeout = wt;
    return 0;
}

int BRHTTPConnection__getTimeouts(BRHTTPConnection *c, int *ct, int *rt, int *wt)
{
    if (ct)
        *ct = c->ctimeout;
    if (rt)
        *rt = c->rtimeout;
    if (wt)
        *wt = c->wtimeout;
    return 0;
}

void BRHTTPConnection__closeSocket(BRHTTPConnection *c)
{
    c->flags &= ~BRHTTP_CONN_CLEAN;
    if (c->sock != BRHTTP_NOSOCK) {
        brsocket_close(c->sock);
        c->sock = BRHTTP_NOSOCK;
    }
}

/* The host name (without the port, which the connection keeps) to an
 * address; the port is set here for IPv4. */
static int resolveHost(BRHTTPConnection *c)
{
    int len = (int)sizeof c->address;
    int r = brsocket_resolve(c->hostname, &c->address, &len);
    if (r < 0) {
        memset(&c->address, 0, sizeof c->address);
        return r;
    }
    if (c->address.family == BRSOCKADDR_IPV4) {
        c->address.u.in.port = htons(c->port);
    } else if (c->address.family != BRSOCKADDR_PIPE) {
        memset(&c->address, 0, sizeof c->address);
        return BRERR_INVAL;
    }
    return 0;
}

int BRHTTPConnection__openSocket(BRHTTPConnection *c)
{
    if (c->address.family == 0) {
        int r = resolveHost(c);
        if (r < 0) {
            brlog(TAG, BRLOG_VERBOSE4, "Failed to parse or resolve host '%s'", c->host);
            return r;
        }
    }
    const brsockaddr *to = (c->flags & BRHTTP_CONN_PROXY) ? &c->proxy : &c->address;
    brsocket_t s = brsocket_socket(to->family, BRSOCKET_STREAM, 0);
    if (s == BRSOCKET_INVALID)
        return BRERR_NOCONN;
    int one = 1;
    if (to->family == BRSOCKADDR_IPV4)
        brsocket_setsockopt(s, BRSOL_TCP, BRSO_TCP_NODELAY, &one, sizeof one);
    brsocket_setsockopt(s, BRSOL_SOCKET, BRSO_NONBLOCK, &one, sizeof one);
    int r = brsocket_connect_start(s, to);
    if (r < 0) {
        brsocket_close(s);
        return r;
    }
    c->sock = s;
    return 0;
}

int BRHTTPConnection__waitSocket(BRHTTPConnection *c, int events, int timeout)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return waitSocket(c->sock, events, timeout, "WAIT");
}

int BRHTTPConnection__rawRecv(BRHTTPConnection *c, void *buf, int len)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return skRecv(c->sock, buf, len);
}

int BRHTTPConnection__rawSend(BRHTTPConnection *c, const void *data, int len)
{
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    return skSend(c->sock, data, len);
}

/* Waits for the started connect (timeout ms, -1 = no limit); 0 when
 * connected, BRERR_TIMEDOUT when the time ran out, BRERR_INTR when the
 * request was abandoned. The outcome itself comes from the socket layer's
 * zero-time check. */
static int sockWaitConnected(BRHTTPConnection *c, int timeout)
{
    int r = waitSocket(c->sock, 4, timeout, "CONNECT");
    if (r < 0)
        return r;
    if (r == 0)
        return BRERR_TIMEDOUT;
    return brsocket_wait_connected(c->sock, 0);
}

static void connCloseWithEvent(BRHTTPConnection *c, int event)
{
    if (c->transport) {
        c->transport->close(c->transport);
        return;
    }
    if (c->sock == BRHTTP_NOSOCK)
        return;
    brlog(TAG, BRLOG_VERBOSE4, "CLOSING SOCKET...");
    if (event && c->em) {
        BRHTTPConnection__upref(c);
        connFire(c, event);
        bool gone = c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
        BRHTTPConnection__dnref(c);
        if (gone)
            return;
    }
    if (c->evt) {
        /* the manager closes the socket when it drops the event */
        brevent_s *e = c->evt;
        c->evt = nullptr;
        /* an event the manager never applied is dropped without its socket */
        bool applied = (e->flags & BREVENT_ACTIVE) != 0;
        brem__removeEvent(e, BREVENT_REMOVE_CLOSE);
        brevent__dnref(e);
        if (!applied)
            brsocket_close(c->sock);
        c->sock = BRHTTP_NOSOCK;
    } else {
        BRHTTPConnection__closeSocket(c);
    }
}

int BRHTTPConnection__close(BRHTTPConnection *c)
{
    if (!c)
        return BRERR_INVAL;
    connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
    return 0;
}

static int connSockEvent(brevent_s *evt, int type, unsigned events, unsigned zero, void *arg);

static void eventRelease(void *user)
{
    BRHTTPConnection__dnref(static_cast<BRHTTPConnection *>(user));
}

/* A socket event for the connection's socket; the event holds a reference
 * to the connection, given up when the manager drops the event. */
static int addSocketEvent(BRHTTPConnection *c, const char *prefix, unsigned interest)
{
    char name[32];
    snprintf(name, sizeof name, "%s%.20s", prefix, c->host);
    BRHTTPConnection__upref(c);
    int r = brem__newEventEx(c->em, &c->evt, name, BREVENT_TYPE_SOCKET, interest, -1, c->sock,
                             connSockEvent, c, eventRelease);
    if (r < 0) {
        c->evt = nullptr;
        BRHTTPConnection__dnref(c);
    }
    return r;
}

/* The started connect of an asynchronous connection: CON-START now,
 * CON-COMPLETE or CON-FAIL from the socket event. */
static int asyncStart(BRHTTPConnection *c)
{
    brlog(TAG, BRLOG_VERBOSE5, "[%s] Unblocking socket for asynchronous http", c->host);
    BRHTTPConnection__upref(c);
    connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_START);
    bool gone = c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    BRHTTPConnection__dnref(c);
    if (gone)
        return BRERR_UNSPECIFIED;
    int r = addSocketEvent(c, "HTTP-NEW-",
                             BREVENT_READ | BREVENT_WRITE | BREVENT_RDHUP | BREVENT_HUP);
    if (r < 0) {
        brlog(TAG, BRLOG_ERROR, "ERROR: Can't add client socket to event manager: %d", r);
        BRHTTPConnection__closeSocket(c);
        connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
    }
    return r;
}

static int connConnect(BRHTTPConnection *c)
{
    if (c->transport || c->sock != BRHTTP_NOSOCK) {
        brlog(TAG, c->transport ? BRLOG_DEBUG : BRLOG_WARNING, "RECONNECTING %p", (void *)c);
        connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
        if (c->indestroy)
            return BRERR_UNSPECIFIED;
    }
    if (c->transport)
        return c->transport->connect(c->transport, c->host);
    int r = BRHTTPConnection__openSocket(c);
    if (r < 0) {
        connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
        return r;
    }
    if (c->em)
        return asyncStart(c);
    brlog(TAG, BRLOG_VERBOSE5, "[%s] Unblocking for %dms connect timeout", c->host, c->ctimeout);
    r = sockWaitConnected(c, c->ctimeout);
    if (r < 0) {
        brlog(TAG, BRLOG_VERBOSE2, "[%s] connect failed: %d", c->host, r);
        BRHTTPConnection__closeSocket(c);
    }
    return r;
}

static bool validHost(const char *h)
{
    if (!h || !*h || strlen(h) > 255)
        return false;
    for (const unsigned char *p = (const unsigned char *)h; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || strchr("/@?#\\%", *p))
            return false;
    return true;
}

static int connSetup(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
                      uint32_t flags, int ct, int rt, int wt)
{
    if (!scheme || !validHost(host) || port == 0 || port > 65535)
        return BRERR_INVAL;
    if (c->em && ((flags & BRHTTP_NEW_TLS) || strcmp(scheme, "https") == 0)) {
        brlog(TAG, BRLOG_ERROR, "TLS connections have no asynchronous mode");
        return BRERR_UNSUPPORTED;
    }
    c->refs = 1;
    snprintf(c->scheme, sizeof c->scheme, "%s", scheme);
    snprintf(c->hostname, sizeof c->hostname, "%s", host);
    if (strcmp(c->scheme, "http") == 0 && port == 80)
        snprintf(c->host, sizeof c->host, "%s", c->hostname);
    else
        snprintf(c->host, sizeof c->host, "%s:%u", c->hostname, port);
    c->port = (uint16_t)port;
    if ((flags & BRHTTP_NEW_TLS) || strcmp(scheme, "https") == 0)
        c->flags |= BRHTTP_CONN_TLS;
    c->sock = BRHTTP_NOSOCK;
    c->ctimeout = ct;
    c->rtimeout = rt;
    c->wtimeout = wt;
    if (wt == 0 && !c->em)
        brlog(TAG, BRLOG_WARNING, "Are you really sure you want a zero write timeout!");
    {
        BrMutexGuard g(g_lock);
        for (int i = 0; i < g_nproviders && !c->transport; i++) {
            brhttp_transport_provider_t *p = g_providers[i];
            brhttp_transport_t *t = nullptr;
            if (p->accepts(p, c) && p->create(p, c, &t) == 0 && t)
                c->transport = t;
        }
    }
    if (!c->transport) {
        if (c->flags & BRHTTP_CONN_TLS) {
            brlog(TAG, BRLOG_ERROR, "[%s] No TLS transport available", c->host);
            return BRERR_UNSUPPORTED;
        }
        brlog(TAG, BRLOG_VERBOSE3, "Parsing or looking up host: %s", c->host);
        int r = resolveHost(c);
        if (r < 0) {
            brlog(TAG, BRLOG_VERBOSE3, "Failed to parse or resolve host '%s'", c->host);
            connFire(c, BRHTTP_ASYNC_EVENT_ERROR);
            return r;
        }
    }
    return connConnect(c);
}

static int connInit(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
                     uint32_t flags, int ct, int rt, int wt);

int BRHTTPConnection__initInPlace(BRHTTPConnection *c, const char *scheme, const char *host,
                                  unsigned port, uint32_t flags, int ct, int rt, int wt)
{
    if (!c)
        return BRERR_INVAL;
    memset(c, 0, sizeof *c);
    return connInit(c, scheme, host, port, flags, ct, rt, wt);
}

/* Set-up of a record whose asynchronous fields (if any) are already set;
 * on failure nothing is left open. */
static int connInit(BRHTTPConnection *c, const char *scheme, const char *host, unsigned port,
                     uint32_t flags, int ct, int rt, int wt)
{
    int r = connSetup(c, scheme, host, port, flags, ct, rt, wt);
    if (r < 0) {
        if (c->transport) {
            c->transport->close(c->transport);
            c->transport->destroy(c->transport);
            c->transport = nullptr;
        }
        BRHTTPConnection__closeSocket(c);
    }
    return r;
}

int BRHTTPConnection__new(BRHTTPConnection **out, const char *scheme, const char *host,
                          unsigned port, uint32_t flags, int ct, int rt, int wt)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    BRHTTPConnection *c = (BRHTTPConnection *)calloc(1, sizeof *c);
    if (!c) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    int r = BRHTTPConnection__initInPlace(c, scheme, host, port, flags, ct, rt, wt);
    if (r < 0) {
        free(c);
        return r;
    }
    c->heap = 1;
    *out = c;
    return 0;
}

int BRHTTPConnection__destroy(BRHTTPConnection *c)
{
    if (!c)
        return BRERR_INVAL;
    if (c->indestroy) {
        brlog(TAG, BRLOG_ERROR, "[%p] WARNING: Nested connection destroy (%d)!", (void *)c,
              c->indestroy);
        return 0;
    }
    c->indestroy = 1;
    if (c->transport) {
        c->transport->close(c->transport);
        c->transport->destroy(c->transport);
        c->transport = nullptr;
    } else {
        connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
    }
    if (c->evt_rhreq) {
        BRHTTPRequest *r = c->evt_rhreq;
        c->evt_rhreq = nullptr;
        BRHTTPRequest__dnref(r);
    }
    /* Requests still in flight stay their owners' to destroy; the list's
     * references go now so that no cycle keeps the records alive. */
    while (c->nreq_inflight > 0) {
        BRHTTPRequest *r = c->req_inflight[--c->nreq_inflight];
        c->req_inflight[c->nreq_inflight] = nullptr;
        BRHTTPRequest__dnref(r);
    }
    connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED);
    c->evt_state = BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
    BRHTTPConnection__dnref(c);
    return 0;
}

/* Connection events reach the owner only in the asynchronous mode. */
static void connFire(BRHTTPConnection *c, int event)
{
    brlog(TAG, BRLOG_VERBOSE5, "+++ Con Event [%.16s][%s]", c->host, brhttp__eventName(event));
    if (!c->em) {
        brlog(TAG, BRLOG_VERBOSE5, "This is a synchronous connection; ignoring event...");
        return;
    }
    if (c->onthr) {
        c->evt_state = event;
        return;
    }
    if (event == c->evt_state) {
        if (c->ineventcb > 0) {
            brlog(TAG, BRLOG_ERROR, "Suppressing nested duplicate event.");
            return;
        }
        brlog(TAG, BRLOG_WARNING, "WARNING: repeat event.");
    } else if (c->ineventcb > 0) {
        brlog(TAG, BRLOG_VERBOSE5, "In callback; nested con event (beneath %s, ineventcb %d)...",
              brhttp__eventName(c->evt_state), c->ineventcb);
    }
    c->evt_state = event;
    if (c->cb) {
        c->ineventcb++;
        c->cb(c, nullptr, event, c->user);
        c->ineventcb--;
    }
}

/* ---- connection I/O -------------------------------------------------- */

/* Only a synchronous connection times out: an asynchronous one reads what
 * is there and is woken again for more. */
static void noteTimeout(BRHTTPConnection *c, int r)
{
    if ((r == BRERR_TIMEDOUT || r == BRERR_AGAIN) && !c->em)
        c->flags |= BRHTTP_CONN_TIMEDOUT;
}

int BRHTTPConnection__recv(BRHTTPConnection *c, void *buf, int len)
{
    c->flags &= ~BRHTTP_CONN_TIMEDOUT;
    if (c->transport) {
        int r = c->transport->read(c->transport, buf, len);
        noteTimeout(c, r);
        return r;
    }
    if (len < 1)
        return 0;
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    for (;;) {
        int r = skRecv(c->sock, buf, len);
        if (r >= 0)
            return r;
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "READ: brsocket_recv failed: %d %s!", r, brstrerror(r));
            return r;
        }
        c->nrecvpoll++;
        int p = waitSocket(c->sock, 1, c->rtimeout, "READ");
        if (p == BRERR_INTR)
            return p;
        if (p == 0) {
            if (!c->em) {
                brlog(TAG, BRLOG_VERBOSE, "READ: Timeout (%d) waiting for data on connection...",
                      c->rtimeout);
                c->flags |= BRHTTP_CONN_TIMEDOUT;
            }
            return BRERR_TIMEDOUT;
        }
        if (p < 0) {
            brlog(TAG, BRLOG_ERROR, "READ: brsocket_poll failed: %d!", p);
            return p;
        }
    }
}

/* Waits for writability; 1 ready, or BRERR_TIMEDOUT / another code. */
static int waitWritable(BRHTTPConnection *c, int *polls, int timeout)
{
    (*polls)++;
    int p = waitSocket(c->sock, 4, timeout, "WRITE");
    if (p == 0) {
        brlog(TAG, BRLOG_VERBOSE, "WRITE: Timeout (%d) waiting to write on connection...",
              timeout);
        return BRERR_TIMEDOUT;
    }
    if (p < 0 && p != BRERR_INTR)
        brlog(TAG, BRLOG_ERROR, "WRITE: brsocket_poll failed: %d!", p);
    return p;
}

static int connSendT(BRHTTPConnection *c, const void *data, int len, int timeout)
{
    if (c->transport)
        return c->transport->write(c->transport, data, len);
    if (len < 1)
        return 0;
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    int done = 0;
    while (done < len) {
        int r = skSend(c->sock, (const char *)data + done, len - done);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "WRITE: send(%d) failed: %d", len - done, r);
            return done ? done : r;
        }
        int p = waitWritable(c, &c->nsendpoll, timeout);
        if (p < 0)
            return done ? done : p;
    }
    return done;
}

int BRHTTPConnection__send(BRHTTPConnection *c, const void *data, int len)
{
    return connSendT(c, data, len, c->wtimeout);
}

int BRHTTPConnection__writev(BRHTTPConnection *c, const brhttp_iovec_s *vec, int count)
{
    if (c->transport)
        return c->transport->writev(c->transport, vec, count);
    if (c->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    brhttp_iovec_s v[16];
    int n = 0, total = 0;
    for (int i = 0; i < count && n < 16; i++) {
        if (vec[i].len <= 0)
            continue;
        v[n++] = vec[i];
        total += vec[i].len;
        /* Lengths only: a body may be a binary message holding the
         * session token, which no text mask can recognise. */
        brlog(TAG, BRLOG_VERBOSE5, "[%p] WRITEV       {%5d}", (void *)c->sock, vec[i].len);
    }
    int done = 0, first = 0;
    while (done < total) {
        int r = skWritev(c->sock, v + first, n - first);
        if (r > 0) {
            done += r;
            while (first < n && r >= v[first].len) {
                r -= v[first].len;
                first++;
            }
            if (first < n && r > 0) {
                v[first].base = (const char *)v[first].base + r;
                v[first].len -= r;
            }
            continue;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog(TAG, BRLOG_ERROR, "WRITEV: failed: %d", r);
            return done ? done : r;
        }
        int p = waitWritable(c, &c->nwritevpoll, c->wtimeout);
        if (p < 0)
            return done ? done : p;
    }
    brlog(TAG, BRLOG_VERBOSE5, "[%p] WRITEV RETURNING: %d", (void *)c->sock, done);
    return done;
}

/* Sends all of a framing piece; time-outs are retried a few times, since a
 * piece left half-sent would break the framing of everything after it. */
static int sendAll(BRHTTPConnection *c, const char *data, int len)
{
    int done = 0, tries = 0;
    while (done < len) {
        int r = connSendT(c, data + done, len - done, c->wtimeout > 0 ? c->wtimeout : 1000);
        if (r > 0) {
            done += r;
            continue;
        }
        if ((r == BRERR_TIMEDOUT || r == BRERR_AGAIN) && ++tries < 30)
            continue;
        return r < 0 ? r : BRERR_IO;
    }
    return done;
}

/* ---- requests: creation and header ------------------------------------ */

static bool isHex(unsigned char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

/* The path as it goes on the request line: as the caller wrote it, escapes
 * included ("%3F" stays "%3F", '?', '&', '=', '+' and '/' stay themselves),
 * with only the bytes that may not appear raw escaped: blanks, controls,
 * '#', non-ASCII bytes and a '%' that begins no "%XX" escape. Answers the
 * length, or BRERR_NOSPACE. */
static int encodePath(const char *path, char *out, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        unsigned char ch = *p;
        bool esc = ch <= 0x20 || ch >= 0x7f || ch == '#' ||
                   (ch == '%' && !(isHex(p[1]) && isHex(p[2])));
        if (n + (esc ? 3 : 1) >= size)
            return BRERR_NOSPACE;
        if (esc) {
            out[n++] = '%';
            out[n++] = hex[ch >> 4];
            out[n++] = hex[ch & 15];
        } else {
            out[n++] = (char)ch;
        }
    }
    out[n] = 0;
    return n;
}

/* Appends len bytes at *n when they fit below `room` (a byte stays free
 * behind them): false, and nothing written, when not. */
static bool append(char *buf, int room, int *n, const char *text, size_t len)
{
    if ((size_t)(room - *n) <= len)
        return false;
    memcpy(buf + *n, text, len);
    *n += (int)len;
    return true;
}

static bool validToken(const char *s)
{
    if (!s || !*s)
        return false;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || *p == ':')
            return false;
    return true;
}

int BRHTTPRequest__upref(BRHTTPRequest *r)
{
    return brinterlocked__increment((volatile int32_t *)&r->refs);
}

/* A request record and its two buffers are one block: the record, then
 * `buf`, then `hstore`. */
static const size_t kReqHead = (sizeof(BRHTTPRequest) + 63) & ~(size_t)63;
static const size_t kReqBlock = kReqHead + 2 * BRHTTP_BUFSIZE;

/* A zeroed record with its buffers: the connection's spare block when it
 * has one (the block of its previous request), else a new one. */
static BRHTTPRequest *reqAlloc(BRHTTPConnection *c)
{
    void *b = __atomic_exchange_n(&c->spare, nullptr, __ATOMIC_ACQ_REL);
    if (!b)
        b = malloc(kReqBlock);
    if (!b)
        return nullptr;
    auto *r = (BRHTTPRequest *)b;
    memset(r, 0, sizeof *r);
    r->buf = (char *)b + kReqHead;
    r->hstore = r->buf + BRHTTP_BUFSIZE;
    return r;
}

/* Gives a request's block to its connection for the next request (a
 * connection runs its requests one after another), freeing the spare it
 * replaces. */
static void reqRelease(BRHTTPConnection *c, BRHTTPRequest *r)
{
    free(__atomic_exchange_n(&c->spare, (void *)r, __ATOMIC_ACQ_REL));
}

/* The buffers stay with the record's block until its last reference goes;
 * a destroyed request no longer reaches them. */
static void reqFreeBuffers(BRHTTPRequest *r)
{
    r->buf = r->hstore = r->hstore_end = nullptr;
    r->rpos = r->body_start = nullptr;
}

int BRHTTPRequest__dnref(BRHTTPRequest *r)
{
    int n = brinterlocked__decrement((volatile int32_t *)&r->refs);
    if (n == 0) {
        BRHTTPConnection *c = r->conn;
        reqFreeBuffers(r);
        if (c) {
            reqRelease(c, r);
            BRHTTPConnection__dnref(c);
        } else {
            free(r);
        }
    }
    return n;
}

static void resetResponse(BRHTTPRequest *r)
{
    r->status = 0;
    r->protocol[0] = 0;
    r->reason[0] = 0;
    r->resp_clen = -1;
    r->chunk_seen = 0;
    r->hstore_end = r->hstore;
    r->hstore[0] = 0;
}

int BRHTTPConnection__newRequest(BRHTTPConnection *c, BRHTTPRequest **out, const char *method,
                                 const char *path, const char *protocol)
{
    if (!c || !out)
        return BRERR_INVAL;
    *out = nullptr;
    if (c->em && c->nreq_inflight >= BRHTTP_MAX_INFLIGHT) {
        brlog(TAG, BRLOG_ERROR, "Too many in-flight requests!");
        return BRERR_BUSY;
    }
    if (!method)
        method = "GET";
    if (!protocol)
        protocol = "HTTP/1.1";
    if (!path || !*path || hasCrlf(path) || !validToken(method) || !validToken(protocol)) {
        brlog(TAG, BRLOG_ERROR, "newRequest -- refusing a method, path or protocol with "
                                "control characters");
        return BRERR_INVAL;
    }
    BRHTTPRequest *r = reqAlloc(c);
    if (!r) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    r->refs = 1;
    r->rpos = r->buf;
    resetResponse(r);
    c->flags &= ~BRHTTP_CONN_CLEAN;
    if (strncmp(protocol, "HTTP", 4) == 0) {
        r->flags |= BRHTTP_REQ_HTTP;
        if (strcmp(protocol, "HTTP/1.0") != 0)
            r->flags |= BRHTTP_REQ_HTTP11;
        if (strcmp(method, "HEAD") == 0 || strcmp(method, "CONNECT") == 0)
            r->flags |= BRHTTP_REQ_NOBODY;
    }
    /* METHOD SP [http://HOST] PATH SP PROTOCOL CR LF, leaving room for
     * the blank line that ends the header */
    char *b = r->buf;
    const int room = BRHTTP_BUFSIZE - 2;
    int n = 0;
    bool fits = append(b, room, &n, method, strlen(method)) && append(b, room, &n, " ", 1);
    if (fits && (c->flags & BRHTTP_CONN_PROXY) && !(c->flags & BRHTTP_CONN_TLS)) {
        brlog(TAG, BRLOG_VERBOSE5, "PROXY: Sending full host request to proxy...");
        fits = append(b, room, &n, "http://", 7) && append(b, room, &n, c->host, strlen(c->host));
    }
    if (fits) {
        int el = encodePath(path, b + n, room - n);
        fits = el >= 0;
        n += fits ? el : 0;
    }
    fits = fits && append(b, room, &n, " ", 1) &&
           append(b, room, &n, protocol, strlen(protocol)) && append(b, room, &n, "\r\n", 2);
    if (!fits) {
        brlog(TAG, BRLOG_ERROR, "newRequest -- request line does not fit");
        reqRelease(c, r);
        return BRERR_NOSPACE;
    }
    r->hdrlen = (uint32_t)n;
    r->hdr_intact = 1;
    BRHTTPConnection__upref(c);
    r->conn = c;
    r->state = BRHTTP_STATE_REQUEST_HEADER;
    if (c->em) {
        c->req_inflight[c->nreq_inflight++] = r;
        BRHTTPRequest__upref(r);
    }
    *out = r;
    return 0;
}

/* Header names compare without regard to case. */
static bool nameIs(const char *name, int nl, const char *want, int wl)
{
    return nl == wl && strncasecmp(name, want, (size_t)wl) == 0;
}

static bool valueStarts(const char *value, int vl, const char *want, int wl)
{
    return vl >= wl && strncasecmp(value, want, (size_t)wl) == 0;
}

/* Strict decimal of a Content-Length or similar in the `len` bytes at v:
 * digits only (blanks around allowed), at most 18 of them. */
static int parseLength(const char *v, int len, int64_t *out)
{
    const char *end = v + len;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    int64_t n = 0;
    int nd = 0;
    while (v < end && *v >= '0' && *v <= '9') {
        if (++nd > 18)
            return BRERR_INVAL;
        n = n * 10 + (*v++ - '0');
    }
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    if (nd == 0 || v != end)
        return BRERR_INVAL;
    *out = n;
    return 0;
}

static void logHeader(int level, const char *fmt, const char *name, const char *value)
{
    if (!brlog__wouldLog(level))
        return;
    brlog(TAG, level, fmt, name, name && brsecret__isSecretName(name, strlen(name)) ? "****" : value);
}

static int addHeader(BRHTTPRequest *r, const char *name, const char *value)
{
    if (!value)
        value = "";
    if (!validToken(name) || hasCrlf(value)) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- refusing header with control characters");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    size_t nl = strlen(name), vl = strlen(value);
    bool is_clen = nameIs(name, (int)nl, "Content-Length", 14);
    bool is_chunked = nameIs(name, (int)nl, "Transfer-Encoding", 17) &&
                      strcasecmp(value, "chunked") == 0;
    int64_t clen = 0;
    if (is_clen && parseLength(value, (int)vl, &clen) < 0) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- bad Content-Length '%.32s'", value);
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    if ((is_clen && (r->flags & (BRHTTP_REQ_CHUNKED | BRHTTP_REQ_CLEN))) ||
        (is_chunked && (r->flags & (BRHTTP_REQ_CLEN | BRHTTP_REQ_CHUNKED)))) {
        brlog(TAG, BRLOG_ERROR, "addRequestHeader -- the body framing is already set");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_INVAL;
    }
    /* room for the line, the blank line that ends the header and a NUL */
    if (r->hdrlen + nl + vl + 4 + 3 > BRHTTP_BUFSIZE) {
        logHeader(BRLOG_ERROR, "BUFFER OVERFLOW! YIKES -- Dropping header '%s: %s'", name, value);
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_NOSPACE;
    }
    char *o = r->buf + r->hdrlen;
    memcpy(o, name, nl);
    o += nl;
    *o++ = ':';
    *o++ = ' ';
    memcpy(o, value, vl);
    o += vl;
    *o++ = '\r';
    *o++ = '\n';
    r->hdrlen = (uint32_t)(o - r->buf);
    if (is_clen) {
        r->flags |= BRHTTP_REQ_CLEN;
        r->req_left = r->req_clen = (uint64_t)clen;
    } else if (is_chunked) {
        brlog(TAG, BRLOG_VERBOSE4, "  -- Request is chunked");
        r->flags |= BRHTTP_REQ_CHUNKED;
    } else if (nameIs(name, (int)nl, "Host", 4)) {
        r->flags |= BRHTTP_REQ_HOST;
    } else if (nameIs(name, (int)nl, "User-Agent", 10)) {
        r->flags |= BRHTTP_REQ_UA;
    }
    return 0;
}

int BRHTTPRequest__addRequestHeader(BRHTTPRequest *r, const char *name, const char *value)
{
    if (!r)
        return BRERR_INVAL;
    if (!name || !*name)
        return BRHTTPRequest__sendRequest(r);
    logHeader(BRLOG_VERBOSE4, "BRHTTPRequest__addRequestHeader(%s,%s)", name, value ? value : "");
    if (r->state != BRHTTP_STATE_REQUEST_HEADER || r->header_ended) {
        brlog(TAG, BRLOG_WARNING, "addRequestHeader -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    return addHeader(r, name, value);
}

/* ---- requests: sending ------------------------------------------------ */

namespace {
/* One piece of an outgoing write: the header, body data, or chunk framing
 * (which may open a chunk of `opens` bytes). */
struct OutVec {
    brhttp_iovec_s v;
    int kind; /* 0 header, 1 data, 2 framing */
    int64_t opens;
};
struct OutPlan {
    OutVec vec[6];
    int n = 0;
    char frame1[32], frame2[32];
    void add(const void *p, int len, int kind, int64_t opens = -1)
    {
        vec[n].v.base = p;
        vec[n].v.len = len;
        vec[n].kind = kind;
        vec[n].opens = opens;
        n++;
    }
};
} // namespace

/* Chunked framing of `len` data bytes given what the open chunk still owes. */
static void planChunked(OutPlan &pl, const char *data, int len, int owed)
{
    if (owed == 0) {
        int fl = snprintf(pl.frame1, sizeof pl.frame1, "%x\r\n", len);
        pl.add(pl.frame1, fl, 2, len);
        pl.add(data, len, 1);
        pl.add("\r\n", 2, 2);
    } else if (owed < len) {
        pl.add(data, owed, 1);
        int fl = snprintf(pl.frame2, sizeof pl.frame2, "\r\n%x\r\n", len - owed);
        pl.add(pl.frame2, fl, 2, len - owed);
        pl.add(data + owed, len - owed, 1);
        pl.add("\r\n", 2, 2);
    } else {
        pl.add(data, len, 1);
        if (owed == len)
            pl.add("\r\n", 2, 2);
    }
}

/* Writes the plan; after a short write finishes any framing piece it
 * stopped in or before, so the wire always holds well-formed chunks.
 * Answers the data bytes sent (and sets *hdr_sent) or a code. */
static int writePlan(BRHTTPRequest *r, OutPlan &pl, int *hdr_short)
{
    BRHTTPConnection *c = r->conn;
    brhttp_iovec_s v[6];
    for (int i = 0; i < pl.n; i++)
        v[i] = pl.vec[i].v;
    int n = BRHTTPConnection__writev(c, v, pl.n);
    if (n < 0)
        return n;
    int data = 0;
    int64_t owed = r->chunk_owed;
    *hdr_short = 0;
    for (int i = 0; i < pl.n; i++) {
        OutVec &o = pl.vec[i];
        int s = n < o.v.len ? n : o.v.len;
        n -= s;
        if (o.kind == 0) {
            if (s < o.v.len) {
                *hdr_short = 1;
                return 0;
            }
            continue;
        }
        if (o.kind == 1) {
            data += s;
            owed -= s;
            if (s < o.v.len)
                break;
            continue;
        }
        if (s < o.v.len) {
            int rr = sendAll(c, (const char *)o.v.base + s, o.v.len - s);
            if (rr < 0)
                return rr;
        }
        if (o.opens >= 0)
            owed = o.opens;
        if (s < o.v.len)
            break;
    }
    if (r->flags & BRHTTP_REQ_CHUNKED)
        r->chunk_owed = (int32_t)(owed > 0 ? owed : 0);
    return data;
}

static void updateSendState(BRHTTPRequest *r)
{
    if (!(r->flags & BRHTTP_REQ_HTTP))
        r->state = BRHTTP_STATE_REQUEST_BODY;
    else if (r->flags & BRHTTP_REQ_CLEN)
        r->state = r->req_left == 0 ? BRHTTP_STATE_RESPONSE_HEADER : BRHTTP_STATE_REQUEST_BODY;
    else if (r->flags & BRHTTP_REQ_CHUNKED)
        r->state = BRHTTP_STATE_REQUEST_BODY;
    else
        r->state = BRHTTP_STATE_RESPONSE_HEADER;
}

static bool isTimeout(int r)
{
    return r == BRERR_TIMEDOUT || r == BRERR_AGAIN;
}

/* Sends the header and, when given, the first body bytes. Answers the body
 * bytes sent or a code. */
static int sendReqInternal(BRHTTPRequest *r, const void *data, int len)
{
    BRHTTPConnection *c = r->conn;
    if (!r->header_ended) {
        int rr = 0;
        if ((r->flags & BRHTTP_REQ_HTTP) && (r->flags & BRHTTP_REQ_HTTP11) &&
            !(r->flags & BRHTTP_REQ_HOST))
            rr = addHeader(r, "Host", c->host);
        if (rr == 0 && !(r->flags & BRHTTP_REQ_UA))
            rr = addHeader(r, "User-Agent", userAgent().text);
        if (rr < 0)
            return rr;
        if (r->hdrlen + 2 >= BRHTTP_BUFSIZE) {
            brlog(TAG, BRLOG_ERROR, "BUFFER OVERFLOW!");
            r->state = BRHTTP_STATE_ERROR;
            return BRERR_NOSPACE;
        }
        memcpy(r->buf + r->hdrlen, "\r\n", 2);
        r->hdrlen += 2;
        r->header_ended = 1;
    }
    if (c->sock == BRHTTP_NOSOCK) {
        brlog(TAG, BRLOG_VERBOSE, "Implicitly reconnecting to support non-keep alive...");
        int rr = connConnect(c);
        if (rr < 0) {
            brlog(TAG, BRLOG_ERROR, "Failed to reconnect to server: %d", rr);
            return rr;
        }
    }
    if (!data)
        len = 0;
    if ((r->flags & BRHTTP_REQ_CLEN) && (uint64_t)len > r->req_left)
        len = (int)r->req_left;
    OutPlan pl;
    pl.add(r->buf, (int)r->hdrlen, 0);
    if (len > 0) {
        if (r->flags & BRHTTP_REQ_CHUNKED)
            planChunked(pl, (const char *)data, len, r->chunk_owed);
        else
            pl.add(data, len, 1);
    }
    int hdr_short = 0;
    int sent = writePlan(r, pl, &hdr_short);
    if (sent < 0) {
        if (c->em && isTimeout(sent)) {
            brlog(TAG, BRLOG_VERBOSE, "[%s] -- WRITE TIMEOUT OR AGAIN DURING ASYNC: %d", c->host,
                  sent);
            return sent;
        }
        brlog(TAG, BRLOG_ERROR, "Failed to send: %s %d", c->host, sent);
        r->state = BRHTTP_STATE_ERROR;
        return sent;
    }
    if (hdr_short) {
        brlog(TAG, BRLOG_ERROR, "Failed to send full header!");
        r->state = BRHTTP_STATE_ERROR;
        return BRERR_IO;
    }
    if (r->flags & BRHTTP_REQ_CLEN)
        r->req_left -= (uint64_t)sent;
    updateSendState(r);
    return sent;
}

static int sendLastChunk(BRHTTPRequest *r)
{
    if (r->chunk_owed > 0) {
        brlog(TAG, BRLOG_WARNING, "sendRequest -- the open chunk still owes %d bytes",
              r->chunk_owed);
        return BRERR_BADSTATE;
    }
    int rr = sendAll(r->conn, "0\r\n\r\n", 5);
    if (rr < 0) {
        brlog(TAG, BRLOG_ERROR, "sendRequest -- sendBody failed!");
        r->state = BRHTTP_STATE_ERROR;
        return rr;
    }
    r->state = BRHTTP_STATE_RESPONSE_HEADER;
    return 0;
}

static int bodyWriteError(BRHTTPRequest *r, int e)
{
    if (e == BRERR_CONNABORTED) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- failed to send: CONNABORTED");
        r->state = BRHTTP_STATE_ERROR;
    } else if (e == BRERR_CONNRESET) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- failed to send: CONNRESET");
        r->state = BRHTTP_STATE_ERROR;
    } else if (isTimeout(e)) {
        brlog(TAG, BRLOG_VERBOSE2, "writeRequestBody -- failed to send: TIMEOUT");
    } else {
        brlog(TAG, BRLOG_ERROR, "writeRequestBody -- failed to send: %d", e);
        r->state = BRHTTP_STATE_ERROR;
    }
    return e;
}

/* Body bytes after the header went out (BRHTTP_STATE_REQUEST_BODY). */
static int writeBody(BRHTTPRequest *r, const char *data, int len)
{
    if (r->flags & BRHTTP_REQ_CLEN) {
        if (r->req_left == 0) {
            r->state = BRHTTP_STATE_RESPONSE_HEADER;
            return 0;
        }
        if ((uint64_t)len > r->req_left)
            len = (int)r->req_left;
    }
    if (len <= 0)
        return 0;
    int sent;
    if (r->flags & BRHTTP_REQ_CHUNKED) {
        OutPlan pl;
        planChunked(pl, data, len, r->chunk_owed);
        int hs = 0;
        sent = writePlan(r, pl, &hs);
    } else {
        sent = BRHTTPConnection__send(r->conn, data, len);
        if (sent >= 0 && sent < len)
            brlog(TAG, BRLOG_VERBOSE4, "writeRequestBody - short write: %d of %d", sent, len);
    }
    if (sent < 0)
        return bodyWriteError(r, sent);
    if (r->flags & BRHTTP_REQ_CLEN) {
        r->req_left -= (uint64_t)sent;
        if (r->req_left == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "All request body data sent!");
            r->state = BRHTTP_STATE_RESPONSE_HEADER;
        }
    }
    return sent;
}

int BRHTTPRequest__writeRequestBody(BRHTTPRequest *r, const void *data, int len)
{
    if (!r || (len > 0 && !data) || len < 0)
        return BRERR_INVAL;
    if (r->state < BRHTTP_STATE_REQUEST_HEADER) {
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    const char *p = (const char *)data;
    int total = 0;
    if (r->state <= 3) {
        int sent = sendReqInternal(r, p, len);
        if (sent < 0) {
            brlog(TAG, BRLOG_VERBOSE4, "Failed to send request header");
            return sent;
        }
        if (!(r->flags & BRHTTP_REQ_CHUNKED) || sent >= len)
            return sent;
        brlog(TAG, BRLOG_VERBOSE5, "writeRequestBody - short writev in sendReqInternal: %d", sent);
        total = sent;
        p += sent;
        len -= sent;
    }
    if (r->state != BRHTTP_STATE_REQUEST_BODY) {
        if (total)
            return total;
        brlog(TAG, BRLOG_WARNING, "writeRequestBody -- bad state: %d!", r->state);
        return BRERR_BADSTATE;
    }
    int sent = writeBody(r, p, len);
    if (sent < 0)
        return total ? total : sent;
    return total + sent;
}

int BRHTTPRequest__sendRequest(BRHTTPRequest *r)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state == 2 || r->state == 3) {
        int rr = sendReqInternal(r, nullptr, 0);
        if (rr < 0)
            return rr;
        if (r->state != BRHTTP_STATE_RESPONSE_HEADER) {
            brlog(TAG, BRLOG_WARNING, "sendRequest -- sendReqInternal didn't fix state: %d!",
                  r->state);
            return BRERR_BADSTATE;
        }
        return 0;
    }
    if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED))
        return sendLastChunk(r);
    brlog(TAG, BRLOG_WARNING, "sendRequest -- bad state: %d!", r->state);
    return BRERR_BADSTATE;
}

/* ---- response reading ------------------------------------------------- */

namespace {
/* Walks the lines of `n` bytes at `p`: LF, CR LF or a lone CR end a line.
 * Each byte is looked at a bounded number of times (the next LF found is
 * kept), so a hostile block of lone CRs costs no more than a plain one. */
struct LineScan {
    const char *p;
    int n;
    int pos = 0;
    int lf = -1; /* offset of the next LF at or after pos, n when none */

    LineScan(const char *data, int len, int from) : p(data), n(len), pos(from) {}
    /* The next complete line: its start and length (without its end);
     * false when the bytes end inside it. */
    bool next(const char **line, int *len)
    {
        if (lf < pos) {
            const char *q = (const char *)memchr(p + pos, '\n', (size_t)(n - pos));
            lf = q ? (int)(q - p) : n;
        }
        const char *cr = (const char *)memchr(p + pos, '\r', (size_t)(lf - pos));
        int end, eol;
        if (cr) {
            end = (int)(cr - p);
            if (end + 1 == n)
                return false; /* a CR LF may be cut between two reads */
            eol = p[end + 1] == '\n' ? 2 : 1;
        } else if (lf < n) {
            end = lf;
            eol = 1;
        } else {
            return false;
        }
        *line = p + pos;
        *len = end - pos;
        pos = end + eol;
        return true;
    }
};
} // namespace

/* Moves the pending bytes to the buffer start and reads more behind them: bytes
 * read, 0 at the end of the stream, BRERR_NOSPACE when the buffer is full, or a
 * read code. */
static int fillPending(BRHTTPRequest *r)
{
    if (r->pending && r->rpos != r->buf)
        memmove(r->buf, r->rpos, r->pending);
    r->rpos = r->buf;
    if (r->pending >= BRHTTP_BUFSIZE)
        return BRERR_NOSPACE;
    int n = BRHTTPConnection__recv(r->conn, r->buf + r->pending,
                                   BRHTTP_BUFSIZE - (int)r->pending);
    if (n > 0) {
        r->pending += (uint32_t)n;
        r->hdr_intact = 0;
    } else if (n == 0) {
        r->flags |= BRHTTP_RESP_CLOSE;
    }
    return n;
}

static void consume(BRHTTPRequest *r, uint32_t n)
{
    r->rpos += n;
    r->pending -= n;
}

/* Keeps a response header as name NUL value NUL; one that does not fit the
 * store is checked but not kept. */
static void storeHeader(BRHTTPRequest *r, const char *name, int nl, const char *value, int vl)
{
    size_t used = (size_t)(r->hstore_end - r->hstore);
    if ((size_t)nl + (size_t)vl + 3 > BRHTTP_BUFSIZE - used)
        return;
    char *o = r->hstore_end;
    memcpy(o, name, (size_t)nl);
    o[nl] = 0;
    o += nl + 1;
    memcpy(o, value, (size_t)vl);
    o[vl] = 0;
    o += vl + 1;
    *o = 0;
    r->hstore_end = o;
}

static int checkResponseHeader(BRHTTPRequest *r, const char *name, int nl, const char *value,
                               int vl)
{
    if (nameIs(name, nl, "Content-Length", 14)) {
        int64_t v;
        if (parseLength(value, vl, &v) < 0) {
            brlog(TAG, BRLOG_ERROR, "Bad response Content-Length '%.*s'", vl < 32 ? vl : 32,
                  value);
            return BRERR_INVAL;
        }
        if (r->flags & BRHTTP_RESP_CHUNKED) {
            brlog(TAG, BRLOG_VERBOSE4, "Chunked reponse with Content-length, ignoring "
                                       "Content-length");
        } else if ((r->flags & BRHTTP_RESP_CLEN) && r->resp_clen != v) {
            brlog(TAG, BRLOG_ERROR, "Conflicting response Content-Length values");
            return BRERR_INVAL;
        } else {
            r->resp_clen = v;
            r->flags |= BRHTTP_RESP_CLEN;
        }
    } else if (nameIs(name, nl, "Transfer-Encoding", 17)) {
        if (valueStarts(value, vl, "chunked", 7)) {
            if (r->flags & BRHTTP_RESP_CLEN)
                brlog(TAG, BRLOG_VERBOSE4, "Chunked reponse with Content-length, ignoring "
                                           "Content-length");
            r->flags |= BRHTTP_RESP_CHUNKED;
            r->flags &= ~BRHTTP_RESP_CLEN;
            r->resp_clen = -1;
        } else {
            brlog(TAG, BRLOG_WARNING, "Unknown transfer encoding: '%.*s'", vl < 64 ? vl : 64,
                  value);
        }
    } else if (nameIs(name, nl, "Connection", 10)) {
        if (valueStarts(value, vl, "close", 5))
            r->flags |= BRHTTP_RESP_CLOSE;
    }
    storeHeader(r, name, nl, value, vl);
    return 0;
}

/* The status line (`len` bytes, no NUL inside): "PROTO CODE [REASON]". */
static int parseStatus(BRHTTPRequest *r, const char *line, int len, const char *who)
{
    const char *end = line + len;
    const char *sp = (const char *)memchr(line, ' ', (size_t)len);
    const char *code = sp ? sp + 1 : nullptr;
    const char *sp2 = sp ? (const char *)memchr(code, ' ', (size_t)(end - code)) : nullptr;
    const char *what = !sp ? "status proto" : !sp2 ? "status line" : nullptr;
    int v = 0, nd = 0;
    if (!what) {
        for (const char *p = code; p < sp2; p++) {
            if (*p < '0' || *p > '9' || ++nd > 3) {
                nd = -1;
                break;
            }
            v = v * 10 + (*p - '0');
        }
        if (nd <= 0)
            what = "status code";
    }
    if (what) {
        char m[256];
        brlog(TAG, BRLOG_ERROR, "%s -- Failed to parse %s '%s'!", who, what,
              brhttp__maskForLog(line, len, m, sizeof m));
        return BRERR_INVAL;
    }
    copyCut(r->protocol, sizeof r->protocol, line, (int)(sp - line));
    const char *reason = sp2;
    while (reason < end && *reason == ' ')
        reason++;
    copyCut(r->reason, sizeof r->reason, reason, (int)(end - reason));
    r->status = v;
    if (strncmp(r->protocol, "HTTP", 4) == 0) {
        r->flags |= BRHTTP_RESP_HTTP;
        if (strcmp(r->protocol, "HTTP/1.0") == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "  -- Closing connection after response");
            r->flags |= BRHTTP_RESP_CLOSE;
        } else {
            r->flags |= BRHTTP_RESP_HTTP11;
        }
    }
    return 0;
}

static bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

/* Parses a complete header block from the pending bytes: 1 when parsed (the
 * pending bytes are then the body's), 0 when the block is not complete, or
 * BRERR_INVAL. Empty lines before the status line are skipped; a line is
 * read up to its first NUL byte; a line without a colon is ignored. */
static int parseHeaderBlock(BRHTTPRequest *r, const char *who)
{
    const char *p = r->rpos;
    int n = (int)r->pending;
    int skip = 0;
    while (skip < n && (p[skip] == '\r' || p[skip] == '\n'))
        skip++;
    if (skip == n)
        return 0;
    /* Find the blank line first so that nothing is applied twice, noting
     * where the first lines are; the lines beyond the notes are found
     * again when applied. */
    enum { kNoted = 48 };
    struct {
        const char *at;
        int len;
    } noted[kNoted];
    int nnoted = 0, unnoted = skip; /* where the first line not noted starts */
    const char *line;
    int ll;
    LineScan find(p, n, skip);
    for (;;) {
        if (!find.next(&line, &ll))
            return 0;
        if (ll == 0)
            break;
        if (nnoted < kNoted) {
            noted[nnoted++] = {line, ll};
            unnoted = find.pos;
        }
    }
    int end = find.pos;
    bool nuls = memchr(p + skip, 0, (size_t)(end - skip)) != nullptr;
    LineScan rest(p, end, unnoted);
    for (int i = 0;; i++) {
        if (i < nnoted) {
            line = noted[i].at;
            ll = noted[i].len;
        } else if (!rest.next(&line, &ll) || ll == 0) {
            break;
        }
        if (nuls) {
            const char *nul = (const char *)memchr(line, 0, (size_t)ll);
            if (nul)
                ll = (int)(nul - line);
        }
        if (i == 0) {
            int rr = parseStatus(r, line, ll, who);
            if (rr < 0)
                return rr;
            continue;
        }
        const char *colon = (const char *)memchr(line, ':', (size_t)ll);
        if (!colon)
            continue;
        const char *value = colon + 1, *ve = line + ll;
        while (value < ve && isBlank(*value))
            value++;
        while (ve > value && isBlank(ve[-1]))
            ve--;
        int rr = checkResponseHeader(r, line, (int)(colon - line), value, (int)(ve - value));
        if (rr < 0)
            return rr;
    }
    consume(r, (uint32_t)end);
    r->body_start = r->rpos;
    return 1;
}

static void updateResponseState(BRHTTPRequest *r)
{
    if (!(r->flags & BRHTTP_REQ_HTTP) || !(r->flags & BRHTTP_RESP_HTTP)) {
        r->state = BRHTTP_STATE_RESPONSE_BODY;
    } else if (r->flags & BRHTTP_REQ_NOBODY) {
        brlog(TAG, BRLOG_VERBOSE5, "UPDATING_RESPONSE_STATE: No response body for method");
        r->state = BRHTTP_STATE_DONE;
    } else if ((r->flags & BRHTTP_RESP_CLEN) && r->resp_clen == 0) {
        brlog(TAG, BRLOG_VERBOSE5, "UPDATING_RESPONSE_STATE: Response content-length 0");
        r->state = BRHTTP_STATE_DONE;
    } else if (r->status == 204 || r->status == 304) {
        r->state = BRHTTP_STATE_DONE;
    } else {
        r->state = BRHTTP_STATE_RESPONSE_BODY;
    }
}

int BRHTTPConnection__hasPending(BRHTTPConnection *c)
{
    return c && c->transport && c->transport->pending && c->transport->pending(c->transport);
}

/* Before the first read of a response: the server has seldom answered yet,
 * so the socket is polled first rather than read in vain. Only where the
 * socket itself is read (plainly or by a transport that says what it
 * holds) and nothing is buffered. 1 when readable (or when not waited),
 * else what the read would have answered: BRERR_TIMEDOUT (the connection
 * then carries BRHTTP_CONN_TIMEDOUT), BRERR_INTR or a poll failure. */
static int awaitResponse(BRHTTPRequest *r)
{
    BRHTTPConnection *c = r->conn;
    if (r->pending || c->em || c->sock == BRHTTP_NOSOCK ||
        (c->transport && (!c->transport->pending || c->transport->pending(c->transport))))
        return 1;
    c->nrecvpoll++;
    int p = waitSocket(c->sock, BRSOCKET_POLLIN, c->rtimeout, "READ");
    if (p == 0) {
        brlog(TAG, BRLOG_VERBOSE, "READ: Timeout (%d) waiting for data on connection...",
              c->rtimeout);
        c->flags |= BRHTTP_CONN_TIMEDOUT;
        return BRERR_TIMEDOUT;
    }
    if (p < 0 && p != BRERR_INTR)
        brlog(TAG, BRLOG_ERROR, "READ: brsocket_poll failed: %d!", p);
    return p;
}

/* Reads until a header block is complete; 1, or a code (state set). */
static int readHeaderBlock(BRHTTPRequest *r, const char *who)
{
    for (;;) {
        int pr = parseHeaderBlock(r, who);
        if (pr != 0) {
            if (pr < 0)
                r->state = BRHTTP_STATE_ERROR;
            return pr;
        }
        int rd = awaitResponse(r);
        if (rd > 0)
            rd = fillPending(r);
        if (rd > 0)
            continue;
        if (rd == BRERR_NOSPACE) {
            brlog(TAG, BRLOG_ERROR, "%s -- header buffer overflow!", who);
        } else if (rd == 0) {
            brlog(TAG, BRLOG_ERROR, "%s -- EOF while reading HTTP header (%d %d %d)!", who,
                  r->state, (int)r->pending, r->status);
            rd = BRERR_EOF;
        } else if (isTimeout(rd)) {
            brlog(TAG, BRLOG_VERBOSE5, "%s -- timed out recving header!", who);
            return rd;
        } else {
            brlog(TAG, BRLOG_ERROR, "%s -- failed to recv header!", who);
        }
        r->state = BRHTTP_STATE_ERROR;
        return rd;
    }
}

static void copyStatus(BRHTTPRequest *r, char *proto, int psize, char *reason, int rsize)
{
    if (proto && psize > 0)
        copyCut(proto, psize, r->protocol, (int)strlen(r->protocol));
    if (reason && rsize > 0)
        copyCut(reason, rsize, r->reason, (int)strlen(r->reason));
}

int BRHTTPRequest__endRequest(BRHTTPRequest *r)
{
    static const char who[] = "endRequest";
    if (!r)
        return BRERR_INVAL;
    if (r->state == 2 || r->state == 3) {
        int rr = sendReqInternal(r, nullptr, 0);
        if (rr < 0)
            return rr;
        if (r->state != BRHTTP_STATE_RESPONSE_HEADER) {
            brlog(TAG, BRLOG_WARNING, "%s -- sendReqInternal didn't fix state: %d!", who,
                  r->state);
            return BRERR_BADSTATE;
        }
    } else if (r->state == BRHTTP_STATE_REQUEST_BODY && (r->flags & BRHTTP_REQ_CHUNKED)) {
        int rr = sendLastChunk(r);
        if (rr < 0)
            return rr;
    }
    return 0;
}

int BRHTTPRequest__receiveResponseHeader(BRHTTPRequest *r, char *proto, int psize, char *reason,
                                         int rsize)
{
    static const char who[] = "receiveResponseHeader";
    if (!r)
        return BRERR_INVAL;
    int sent = BRHTTPRequest__endRequest(r);
    if (sent < 0)
        return sent;
    if (r->state != 5 && r->state != 6) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    uint32_t saved = r->flags & 0xffffu;
    for (;;) {
        int rr = readHeaderBlock(r, who);
        if (rr < 0)
            return rr;
        if (r->status >= 100 && r->status <= 199) {
            brlog(TAG, BRLOG_VERBOSE, "%s -- 100 Continue Response -- Eating it!", who);
            r->flags = saved;
            resetResponse(r);
            continue;
        }
        updateResponseState(r);
        copyStatus(r, proto, psize, reason, rsize);
        return r->status;
    }
}

int BRHTTPRequest__receive100ResponseHeader(BRHTTPRequest *r)
{
    static const char who[] = "receive100ResponseHeader";
    if (!r)
        return BRERR_INVAL;
    if (r->state != BRHTTP_STATE_REQUEST_HEADER) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    int rr = sendReqInternal(r, nullptr, 0);
    if (rr < 0)
        return rr;
    if (r->state != 4 && r->state != 5) {
        brlog(TAG, BRLOG_WARNING, "%s -- bad state: %d!", who, r->state);
        return BRERR_BADSTATE;
    }
    r->state = BRHTTP_STATE_REQUEST_BODY;
    uint32_t saved = r->flags & 0xffffu;
    rr = readHeaderBlock(r, who);
    if (rr < 0)
        return rr;
    if (r->status >= 100 && r->status <= 199) {
        int code = r->status;
        r->flags = saved;
        resetResponse(r);
        return code;
    }
    /* A final answer before the body: the response is read as usual, and
     * the connection cannot carry another request since the peer may still
     * wait for the body. */
    r->flags |= BRHTTP_RESP_CLOSE;
    updateResponseState(r);
    return r->status;
}

int BRHTTPRequest__getResponseStatus(BRHTTPRequest *r, char *proto, int psize, char *reason,
                                     int rsize)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state == BRHTTP_STATE_ERROR)
        return BRERR_FAULT;
    if (r->state < 6 || r->state > 9)
        return BRERR_BADSTATE;
    copyStatus(r, proto, psize, reason, rsize);
    return r->status;
}

const char *BRHTTPRequest__getResponseHeader(BRHTTPRequest *r, const char *name)
{
    if (!r || !name || !r->hstore)
        return nullptr;
    for (const char *p = r->hstore; p < r->hstore_end && *p;) {
        const char *v = p + strlen(p) + 1;
        if (strcasecmp(p, name) == 0)
            return v;
        p = v + strlen(v) + 1;
    }
    return nullptr;
}

/* Discarded body bytes land here; never read, so threads may share it. */
static char g_scratch[BRHTTP_BUFSIZE];

/* Pending bytes first; otherwise one read. 0 is the end of the stream. */
static int bodyInternal(BRHTTPRequest *r, void *buf, int size)
{
    if (!buf && size > BRHTTP_BUFSIZE)
        size = BRHTTP_BUFSIZE;
    if (r->pending) {
        int n = r->pending < (uint32_t)size ? (int)r->pending : size;
        brlog(TAG, BRLOG_DEBUG3, "Delivering %d of %u pending bytes first", n, r->pending);
        if (buf)
            memcpy(buf, r->rpos, (size_t)n);
        consume(r, (uint32_t)n);
        return n;
    }
    int n = BRHTTPConnection__recv(r->conn, buf ? buf : g_scratch, size);
    if (n == 0)
        r->flags |= BRHTTP_RESP_CLOSE;
    if (n < 0 && !isTimeout(n)) {
        brlog(TAG, BRLOG_ERROR, "%s:%d -- Error reading response body: %d!", __func__,
              __LINE__, n);
        r->state = BRHTTP_STATE_ERROR;
    }
    return n;
}

static int bodyEndedEarly(BRHTTPRequest *r)
{
    brlog(TAG, BRLOG_ERROR, "[%s] -- connection ended inside the response body",
          r->conn->host);
    r->state = BRHTTP_STATE_ERROR;
    return BRERR_EOF;
}

/* The chunk-size line: its size (> 0), 0 for the last chunk
 * (BRHTTP_STATE_RESPONSE_TRAILER), or a code. */
static int64_t readChunkHeader(BRHTTPRequest *r)
{
    for (;;) {
        uint32_t need = r->chunk_seen == 1 ? 2 : 1;
        int ll = -1, eol = 0;
        if (r->pending >= need) {
            if (r->chunk_seen == 1) {
                if (r->rpos[0] != '\r' || r->rpos[1] != '\n') {
                    brlog(TAG, BRLOG_ERROR, "%s:%d [%s] missing chunk terminator", __func__,
                          __LINE__, r->conn->host);
                    r->state = BRHTTP_STATE_ERROR;
                    return BRERR_INVAL;
                }
                consume(r, 2);
                r->chunk_seen = 2;
                continue;
            }
            const char *cr = (const char *)memchr(r->rpos, '\r', r->pending);
            if (cr && (uint32_t)(cr - r->rpos) + 1 < r->pending) {
                ll = (int)(cr - r->rpos);
                if (cr[1] != '\n') {
                    brlog(TAG, BRLOG_ERROR, "Chunk header format error!");
                    r->state = BRHTTP_STATE_ERROR;
                    return BRERR_INVAL;
                }
                eol = 2;
            }
        }
        if (ll < 0) {
            int rd = fillPending(r);
            if (rd > 0)
                continue;
            if (rd == 0)
                return bodyEndedEarly(r);
            if (isTimeout(rd)) {
                brlog(TAG, BRLOG_VERBOSE3, "%s:%d -- Timeout getting chunk header...", __func__,
                      __LINE__);
                return rd;
            }
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Chunk header does not fit or failed: %d", __func__,
                  __LINE__, rd);
            r->state = BRHTTP_STATE_ERROR;
            return rd == BRERR_NOSPACE ? BRERR_INVAL : rd;
        }
        int64_t v = 0;
        int nd = 0;
        for (int i = 0, d; i < ll && (d = brstr__hexValue(r->rpos[i])) >= 0; i++) {
            if (++nd > 15) {
                nd = -1;
                break;
            }
            v = v * 16 + d;
        }
        if (nd <= 0) {
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Chunk header format error: '%.20s'!", __func__,
                  __LINE__, nd == 0 ? "no digits" : "too large");
            r->state = BRHTTP_STATE_ERROR;
            return BRERR_INVAL;
        }
        consume(r, (uint32_t)(ll + eol));
        r->chunk_seen = 1;
        if (v == 0) {
            r->state = BRHTTP_STATE_RESPONSE_TRAILER;
            return 0;
        }
        r->resp_clen = v;
        return v;
    }
}

static int recvChunked(BRHTTPRequest *r, void *buf, int size)
{
    if (r->resp_clen < 0) {
        int64_t h = readChunkHeader(r);
        if (h < 0)
            return (int)h;
        if (h == 0) {
            r->resp_clen = -1;
            return 0;
        }
    }
    int want = r->resp_clen < size ? (int)r->resp_clen : size;
    int n = bodyInternal(r, buf, want);
    if (n == 0)
        return bodyEndedEarly(r);
    if (n < 0) {
        if (isTimeout(n))
            brlog(TAG, BRLOG_VERBOSE3, "%s:%d -- Timeout reading chunk data...!", __func__,
                  __LINE__);
        else
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Failed reading chunk data: %d!", __func__,
                  __LINE__, n);
        return n;
    }
    r->resp_clen -= n;
    if (r->resp_clen == 0)
        r->resp_clen = -1;
    return n;
}

/* Reads and drops the trailer of a chunked body (BRHTTP_STATE_RESPONSE_TRAILER)
 * up to its blank line: 0 and BRHTTP_STATE_DONE, or a code. */
static int readTrailer(BRHTTPRequest *r)
{
    while (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
        LineScan scan(r->rpos, (int)r->pending, 0);
        const char *line;
        int ll;
        if (!scan.next(&line, &ll)) {
            int rd = fillPending(r);
            if (rd > 0)
                continue;
            if (rd == 0)
                return bodyEndedEarly(r);
            if (isTimeout(rd)) {
                brlog(TAG, BRLOG_VERBOSE3, "[%s] -- timeout response trailer data",
                      r->conn->host);
                return rd;
            }
            brlog(TAG, BRLOG_ERROR, "[%s] error in response trailer: %d", r->conn->host, rd);
            r->state = BRHTTP_STATE_ERROR;
            return rd == BRERR_NOSPACE ? BRERR_INVAL : rd;
        }
        consume(r, (uint32_t)scan.pos);
        if (ll == 0) {
            brlog(TAG, BRLOG_VERBOSE5, "END OF RESPONSE TRAILER");
            r->state = BRHTTP_STATE_DONE;
        }
    }
    return 0;
}

static void closeAtServerRequest(BRHTTPRequest *r)
{
    if (!(r->flags & BRHTTP_RESP_CLOSE) || !BRHTTPConnection__isConnected(r->conn))
        return;
    brlog(TAG, BRLOG_VERBOSE5, "Closing connection at server's request");
    connCloseWithEvent(r->conn, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED);
}

int BRHTTPRequest__receiveResponseBody(BRHTTPRequest *r, void *buf, int size)
{
    if (!r || size < 0)
        return BRERR_INVAL;
    if (r->state == BRHTTP_STATE_RESPONSE_TRAILER || r->state == BRHTTP_STATE_DONE) {
        if (r->state == BRHTTP_STATE_DONE)
            closeAtServerRequest(r);
        return 0;
    }
    if (r->state != BRHTTP_STATE_RESPONSE_BODY) {
        brlog(TAG, BRLOG_VERBOSE4, "Attempt to call receiveResponseBody in bad state: %d",
              r->state);
        return BRERR_BADSTATE;
    }
    if (size == 0)
        return 0;
    if (r->flags & BRHTTP_RESP_CHUNKED)
        return recvChunked(r, buf, size);
    int n;
    if (r->flags & BRHTTP_RESP_CLEN) {
        if (r->resp_clen <= 0) {
            r->state = BRHTTP_STATE_DONE;
            n = 0;
        } else {
            int want = r->resp_clen < size ? (int)r->resp_clen : size;
            n = bodyInternal(r, buf, want);
            if (n == 0)
                return bodyEndedEarly(r);
            if (n > 0) {
                r->resp_clen -= n;
                if (r->resp_clen == 0)
                    r->state = BRHTTP_STATE_DONE;
            }
        }
    } else {
        n = bodyInternal(r, buf, size);
        if (n == 0) {
            brlog(TAG, BRLOG_VERBOSE4, "EOF on stream -- end of the response body");
            r->state = BRHTTP_STATE_DONE;
        } else if (n < 0 && !isTimeout(n)) {
            brlog(TAG, BRLOG_ERROR, "%s:%d -- Failed reading data: %d - %s!", __func__, __LINE__,
                  n, brstrerror(n));
            r->state = BRHTTP_STATE_ERROR;
        }
    }
    if (n == 0)
        closeAtServerRequest(r);
    return n;
}

/* ---- destroy and keep-alive ------------------------------------------- */

int BRHTTPRequest__waitBody(BRHTTPRequest *r, int timeout)
{
    if (!r)
        return BRERR_INVAL;
    if (r->state != BRHTTP_STATE_RESPONSE_BODY || r->pending)
        return 1;
    BRHTTPConnection *c = r->conn;
    if (c->transport && (!c->transport->pending || c->transport->pending(c->transport)))
        return 1;
    if (c->sock == BRHTTP_NOSOCK)
        return 1; /* the receive reports it */
    return waitSocket(c->sock, BRSOCKET_POLLIN, timeout, "READ");
}

int BRHTTPRequest__closeForRetry(BRHTTPRequest *r)
{
    if (!r || r->state != BRHTTP_STATE_ERROR)
        return BRERR_BADSTATE;
    if (!r->hdr_intact || !r->header_ended) {
        brlog(TAG, BRLOG_WARNING, "closeForRetry -- the request can no longer be sent again");
        return BRERR_BADSTATE;
    }
    brlog(TAG, BRLOG_VERBOSE5, "Closing connection for retry");
    connCloseWithEvent(r->conn, BRHTTP_ASYNC_EVENT_CONNECTION_CLOSERETRY);
    r->state = BRHTTP_STATE_REQUEST_HEADER;
    r->rpos = r->buf;
    r->pending = 0;
    r->req_left = r->req_clen;
    r->chunk_owed = 0;
    r->flags &= 0xffffu;
    resetResponse(r);
    return 0;
}

/* Whether the connection can carry the next request after this one. */
static bool keepAfter(BRHTTPRequest *r, int *event)
{
    BRHTTPConnection *c = r->conn;
    const char *h = c->host;
    *event = BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED;
    switch (r->state) {
    case BRHTTP_STATE_RESPONSE_BODY:
        if (c->flags & BRHTTP_CONN_TIMEDOUT) {
            brlog(TAG, BRLOG_VERBOSE, "[%s] -- Not reading pending data from timed-out request, "
                                      "closing", h);
            return false;
        }
        if (r->flags & BRHTTP_RESP_CHUNKED) {
            for (int i = 0; i < 4 && r->state == BRHTTP_STATE_RESPONSE_BODY; i++)
                if (BRHTTPRequest__receiveResponseBody(r, nullptr, BRHTTP_BUFSIZE) < 0)
                    break;
            if (r->state == BRHTTP_STATE_RESPONSE_TRAILER && readTrailer(r) < 0) {
                brlog(TAG, BRLOG_WARNING, "error reading trailer!");
                *event = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
                return false;
            }
            if (r->state != BRHTTP_STATE_DONE) {
                brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response still has pending chunks, "
                                          "closing", h);
                return false;
            }
            break;
        }
        if (r->flags & BRHTTP_RESP_CLEN) {
            if (r->resp_clen > BRHTTP_BUFSIZE) {
                brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response still has pending %lld "
                                          "bytes, closing", h, (long long)r->resp_clen);
                return false;
            }
            while (BRHTTPRequest__receiveResponseBody(r, nullptr, BRHTTP_BUFSIZE) > 0) {
            }
            if (r->state != BRHTTP_STATE_DONE)
                return false;
            break;
        }
        brlog(TAG, BRLOG_VERBOSE, "[%s] -- Request response body of unknown length, closing", h);
        return false;
    case BRHTTP_STATE_RESPONSE_TRAILER:
        brlog(TAG, BRLOG_VERBOSE, "[%s] -- Reading off response trailer...", h);
        if (readTrailer(r) < 0) {
            brlog(TAG, BRLOG_WARNING, "error reading trailer!");
            *event = BRHTTP_ASYNC_EVENT_CONNECTION_LOST;
            return false;
        }
        break;
    case 1:
    case BRHTTP_STATE_REQUEST_HEADER:
    case BRHTTP_STATE_DONE:
        break;
    default:
        return false;
    }
    if (r->flags & BRHTTP_RESP_CLOSE)
        return false;
    /* Bytes beyond the response on a connection that carries one request
     * at a time belong to nobody: the stream is out of step. */
    if (r->state == BRHTTP_STATE_DONE && r->pending && !c->em)
        return false;
    return true;
}

int BRHTTPRequest__destroy(BRHTTPRequest *r)
{
    if (!r)
        return BRERR_INVAL;
    BRHTTPConnection *c = r->conn;
    if (r->indestroy) {
        brlog(TAG, BRLOG_ERROR, "[%p][%p] WARNING: Nested request destroy (%d)!", (void *)c,
              (void *)r, r->indestroy);
        return 0;
    }
    r->indestroy = 1;
    brlog(TAG, BRLOG_VERBOSE5, "[%s] -- Destroying request in state [%d] flags [0x%x] "
                               "resp_clen [%lld]", c->host, r->state, r->flags,
          (long long)r->resp_clen);
    if (c->em) {
        for (int i = 0; i < c->nreq_inflight; i++) {
            if (c->req_inflight[i] != r)
                continue;
            memmove(&c->req_inflight[i], &c->req_inflight[i + 1],
                    (size_t)(c->nreq_inflight - i - 1) * sizeof c->req_inflight[0]);
            c->req_inflight[--c->nreq_inflight] = nullptr;
            BRHTTPRequest__dnref(r);
            break;
        }
    }
    int event = BRHTTP_ASYNC_EVENT_CONNECTION_CLOSED;
    if (!keepAfter(r, &event)) {
        if (BRHTTPConnection__isConnected(c) || c->transport) {
            brlog(TAG, BRLOG_VERBOSE3, "DISCONNECTING %p in state %d", (void *)c, r->state);
            connCloseWithEvent(c, event);
        }
    } else if (r->state == BRHTTP_STATE_DONE && !c->em && BRHTTPConnection__isConnected(c)) {
        c->flags |= BRHTTP_CONN_CLEAN;
    }
    brlog(TAG, BRLOG_VERBOSE5, "[%s] REQ DESTROY STATS (%p): ct %d rt %d wt %d recv %d send %d "
                               "writev %d", c->host, (void *)r, c->ctimeout, c->rtimeout,
          c->wtimeout, c->nrecvpoll, c->nsendpoll, c->nwritevpoll);
    c->nrecvpoll = c->nsendpoll = c->nwritevpoll = 0;
    reqFreeBuffers(r);
    r->state = BRHTTP_STATE_INVALID;
    BRHTTPRequest__dnref(r);
    return 0;
}

/* ---- asynchronous mode -------------------------------------------------- *
 * Everything below runs on the event manager's dispatcher thread, except
 * the response handler's work item. Each callback is made while holding a
 * reference to the connection and the request; a callback that destroys
 * either ends the processing of the current event at once. */

static bool gone(BRHTTPRequest *r)
{
    return r->state == BRHTTP_STATE_INVALID ||
           r->conn->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED;
}

static void fireReq(BRHTTPRequest *r, int event)
{
    BRHTTPConnection *c = r->conn;
    brlog(TAG, BRLOG_VERBOSE5, "+++ Req Event [%.16s][%s] %p", c->host, brhttp__eventName(event),
          (void *)r);
    if (!c->em || c->onthr || !r->cb)
        return;
    if (r->ineventcb > 0)
        brlog(TAG, BRLOG_VERBOSE5, "In callback; nested req event (ineventcb %d)...",
              r->ineventcb);
    r->ineventcb++;
    r->cb(c, r, event, r->user);
    r->ineventcb--;
}

static void connLost(BRHTTPConnection *c)
{
    connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_LOST);
}

/* Header bytes of the head request (BRHTTP_STATE_RESPONSE_HEADER): 0 once
 * the header is complete, BRERR_TIMEDOUT for more later, or a code
 * (BRHTTP_STATE_ERROR). */
static int respHeaderData(BRHTTPRequest *r)
{
    static const char who[] = "responseHeaderData";
    if (r->state != 5 && r->state != 6) {
        brlog(TAG, BRLOG_WARNING, "receiveHeaderData -- Not waiting for response: %d!", r->state);
        return BRERR_BADSTATE;
    }
    for (;;) {
        int pr = parseHeaderBlock(r, who);
        if (pr < 0) {
            r->state = BRHTTP_STATE_ERROR;
            return pr;
        }
        if (pr == 1) {
            if (r->status >= 100 && r->status <= 199) {
                brlog(TAG, BRLOG_VERBOSE, "%s -- interim %d response -- Eating it!", who,
                      r->status);
                r->flags &= 0xffffu;
                resetResponse(r);
                continue;
            }
            updateResponseState(r);
            return 0;
        }
        int rd = fillPending(r);
        if (rd > 0)
            continue;
        if (isTimeout(rd))
            return rd;
        r->state = BRHTTP_STATE_ERROR;
        if (rd == BRERR_NOSPACE) {
            brlog(TAG, BRLOG_ERROR, "responseHeaderData -- NO ROOM TO PARSE: %d!", r->pending);
            return rd;
        }
        if (rd == 0) {
            brlog(TAG, BRLOG_WARNING, "[%s] EOF hit while parsing response header",
                  r->conn->host);
            return BRERR_EOF;
        }
        return rd;
    }
}

static void reqEvent(BRHTTPRequest *r, unsigned events);

/* The head request is complete: it leaves the in-flight list, bytes read
 * ahead go to the next request, RESP-DONE is fired (its callback destroys
 * the request), and the next request gets its turn. */
static void movedToDone(BRHTTPRequest *r, unsigned events)
{
    BRHTTPConnection *c = r->conn;
    if (c->nreq_inflight > 0 && c->req_inflight[0] == r) {
        memmove(&c->req_inflight[0], &c->req_inflight[1],
                (size_t)(c->nreq_inflight - 1) * sizeof c->req_inflight[0]);
        c->req_inflight[--c->nreq_inflight] = nullptr;
        BRHTTPRequest__dnref(r); /* the list's; the caller holds another */
    }
    BRHTTPRequest *next = c->nreq_inflight ? c->req_inflight[0] : nullptr;
    bool orphan = false;
    if (r->pending) {
        if (next && next->state >= BRHTTP_STATE_RESPONSE_HEADER && next->buf) {
            brlog(TAG, BRLOG_VERBOSE5, "DATAIN moving %u pending bytes to next request...",
                  r->pending);
            memcpy(next->buf, r->rpos, r->pending);
            next->rpos = next->buf;
            next->pending = r->pending;
            next->hdr_intact = 0;
        } else {
            brlog(TAG, BRLOG_ERROR, "DATAIN with pending in error state -- how did we get here?");
            orphan = true;
        }
        r->pending = 0;
    }
    BRHTTPConnection__upref(c);
    fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_DONE);
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED) {
        if (orphan) {
            connLost(c);
        } else if (c->nreq_inflight && c->evt &&
                   c->req_inflight[0]->state >= BRHTTP_STATE_RESPONSE_HEADER) {
            brlog(TAG, BRLOG_VERBOSE5, "DATAIN hit DONE state -- RECURSE...");
            reqEvent(c->req_inflight[0], events);
        }
    }
    BRHTTPConnection__dnref(c);
}

/* After the body callbacks: read off the trailer, retire when done. */
static void afterBody(BRHTTPRequest *r, unsigned events)
{
    if (r->state == BRHTTP_STATE_RESPONSE_TRAILER) {
        int rr = readTrailer(r);
        if (rr < 0 && !isTimeout(rr)) {
            connLost(r->conn);
            return;
        }
    }
    if (r->state == BRHTTP_STATE_DONE)
        movedToDone(r, events);
    else if (r->state == BRHTTP_STATE_ERROR)
        connLost(r->conn);
}

/* Readable data for the head request. */
static void reqEvent(BRHTTPRequest *r, unsigned events)
{
    BRHTTPConnection *c = r->conn;
    BRHTTPRequest__upref(r);
    BRHTTPConnection__upref(c);
    switch (r->state) {
    case 1:
    case 2:
    case 3:
        brlog(TAG, BRLOG_ERROR, "DATAIN BEFORE REQUEST SENT!  BUG?!?!: 0x%x!", events);
        connLost(c);
        break;
    case BRHTTP_STATE_REQUEST_BODY:
        brlog(TAG, BRLOG_ERROR, "DATAIN BEFORE REQUEST BODY SENT!  Probably 100 continue?: 0x%x!",
              events);
        connLost(c);
        break;
    case 5:
    case 6: {
        int rr = respHeaderData(r);
        if (rr < 0) {
            if (!isTimeout(rr))
                connLost(c);
            break;
        }
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_AVAILABLE);
        if (gone(r))
            break;
        if (r->state == BRHTTP_STATE_DONE) {
            movedToDone(r, events);
            break;
        }
        if (r->state != BRHTTP_STATE_RESPONSE_BODY)
            break;
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_READ);
        if (!gone(r))
            afterBody(r, events);
        break;
    }
    case BRHTTP_STATE_RESPONSE_BODY:
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_READ);
        if (!gone(r))
            afterBody(r, events);
        break;
    case BRHTTP_STATE_RESPONSE_TRAILER:
    case BRHTTP_STATE_DONE:
        afterBody(r, events);
        break;
    default:
        brlog(TAG, BRLOG_ERROR, "DATAIN IN ERROR STATE!  BUG?!?!: 0x%x!", events);
        connLost(c);
        break;
    }
    BRHTTPConnection__dnref(c);
    BRHTTPRequest__dnref(r);
}

static int connSockEvent(brevent_s *evt, int type, unsigned events, unsigned, void *)
{
    auto *c = static_cast<BRHTTPConnection *>(evt->user);
    if (type != BREVENT_TYPE_SOCKET) {
        brlog(TAG, BRLOG_ERROR, "Non socket event: %d!", type);
        return 0;
    }
    if (evt != c->evt || evt->handle != c->sock) {
        brlog(TAG, BRLOG_ERROR, "Mismatched socket on event!");
        return 0;
    }
    BRHTTPConnection__upref(c);
    if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_START) {
        if (events & BREVENT_ERR) {
            brlog(TAG, BRLOG_WARNING, "[%s] Error Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_ERROR);
        } else if (events & (BREVENT_HUP | BREVENT_RDHUP)) {
            brlog(TAG, BRLOG_WARNING, "[%s] Hangup Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAILED);
        } else if (events & BREVENT_WRITE) {
            int r = brsocket_wait_connected(c->sock, 0);
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING, "[%s] connect failed: %d", c->host, r);
                connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_CONNECTION_FAILED);
            } else {
                brem__updateEvent(evt, BREVENT_READ | BREVENT_RDHUP | BREVENT_HUP, -1);
                connFire(c, BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE);
            }
        } else {
            brlog(TAG, BRLOG_ERROR, "Event in unexpected event flags: 0x%x!", events);
        }
    } else if (c->evt_state == BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE) {
        /* data first: a peer that answers and hangs up must not lose its
         * answer to the hang-up */
        if (events & BREVENT_READ) {
            brlog(TAG, BRLOG_VERBOSE5, "[%s] %d in flight", c->host, c->nreq_inflight);
            if (c->nreq_inflight == 0) {
                brlog(TAG, BRLOG_WARNING, "[%s] DATAIN while no inflight requests -- Either "
                                          "server hangup or protocol error -- closing socket",
                      c->host);
                connLost(c);
            } else {
                reqEvent(c->req_inflight[0], events);
            }
        }
        if (c->evt == evt && (events & BREVENT_ERR)) {
            brlog(TAG, BRLOG_WARNING, "[%s] Error Occurred -- closing socket", c->host);
            connCloseWithEvent(c, BRHTTP_ASYNC_EVENT_ERROR);
        } else if (c->evt == evt && (events & (BREVENT_HUP | BREVENT_RDHUP))) {
            brlog(TAG, BRLOG_WARNING, "[%s] Hangup Occurred -- closing socket", c->host);
            connLost(c);
        }
    } else {
        brlog(TAG, BRLOG_ERROR, "Event in unexpected state: %d!", c->evt_state);
    }
    BRHTTPConnection__dnref(c);
    return 0;
}

int BRHTTPConnection__newAsync(BRHTTPConnection **out, const char *scheme, const char *host,
                               unsigned port, uint32_t flags, brem_t *em, brhttp_event_cb_t cb,
                               void *user)
{
    if (!out || !em || !cb)
        return BRERR_INVAL;
    *out = nullptr;
    BRHTTPConnection *c = (BRHTTPConnection *)calloc(1, sizeof *c);
    if (!c) {
        brlog(TAG, BRLOG_ERROR, "malloc failed!");
        return BRERR_NOMEM;
    }
    c->em = em;
    c->cb = cb;
    c->user = user;
    int r = connInit(c, scheme, host, port, flags, 0, 0, 0);
    if (r < 0) {
        free(c);
        return r;
    }
    c->heap = 1;
    *out = c;
    return 0;
}

int BRHTTPConnection__newRequestAsync(BRHTTPConnection *c, BRHTTPRequest **out,
                                      brhttp_event_cb_t cb, void *user, const char *method,
                                      const char *path, const char *protocol)
{
    if (!c || !c->em || !cb || !out)
        return BRERR_INVAL;
    int r = BRHTTPConnection__newRequest(c, out, method, path, protocol);
    if (r == 0) {
        (*out)->cb = cb;
        (*out)->user = user;
    }
    return r;
}

/* ---- response handlers on a pool thread ---- */

static int respHandlerDone(brevent_s *evt, int, unsigned, unsigned, void *)
{
    auto *r = static_cast<BRHTTPRequest *>(evt->user);
    BRHTTPConnection *c = r->conn;
    BRHTTPRequest__upref(r);
    brem__removeEvent(evt, 0); /* its destroy callback drops the timer's reference */
    bool held = c->evt_rhreq == r;
    if (held)
        c->evt_rhreq = nullptr;
    c->onthr = 0;
    c->rtimeout = c->wtimeout = 0;
    r->evt_resphdlr = nullptr;
    BRHTTPConnection__upref(c);
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED && c->sock != BRHTTP_NOSOCK &&
        !c->evt)
        addSocketEvent(c, "HTTP-DONE-", BREVENT_READ | BREVENT_HUP | BREVENT_RDHUP);
    if (r->state != BRHTTP_STATE_INVALID) {
        fireReq(r, BRHTTP_ASYNC_EVENT_RESPONSE_HANDLER_DONE);
        /* bytes already read (a handler that never ran, or one that left
         * some) get no socket event: hand them over now */
        if (!gone(r) && c->nreq_inflight && c->req_inflight[0] == r &&
            ((r->state == BRHTTP_STATE_RESPONSE_BODY && r->pending) ||
             r->state == BRHTTP_STATE_RESPONSE_TRAILER || r->state == BRHTTP_STATE_DONE))
            reqEvent(r, 0);
    }
    BRHTTPConnection__dnref(c);
    if (held)
        BRHTTPRequest__dnref(r);
    BRHTTPRequest__dnref(r);
    return 0;
}

static void timerRelease(void *user)
{
    BRHTTPRequest__dnref(static_cast<BRHTTPRequest *>(user));
}

/* Ends a handler's turn (or stands in for a cancelled one): the dispatcher
 * takes the connection back through a timer. Drops the work item's
 * reference to the request. */
static void respHandlerFinish(BRHTTPRequest *r)
{
    BRHTTPConnection *c = r->conn;
    if (c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_DESTROYED && !c->indestroy) {
        BRHTTPRequest__upref(r); /* the timer's */
        if (brem__newEventEx(c->em, nullptr, "HTTP-RESPHANDLERDONE", BREVENT_TYPE_TIMER, 0, 0,
                             BRSOCKET_INVALID, respHandlerDone, r, timerRelease) < 0) {
            brlog(TAG, BRLOG_ERROR, "[%s] Failed to post the end of a response handler",
                  c->host);
            BRHTTPRequest__dnref(r);
        }
    }
    BRHTTPRequest__dnref(r);
}

static void respHandlerWork(void *arg)
{
    auto *r = static_cast<BRHTTPRequest *>(arg);
    if (r->evt_resphdlr)
        r->evt_resphdlr(r->user);
    respHandlerFinish(r);
}

static void respHandlerCancel(void *arg)
{
    auto *r = static_cast<BRHTTPRequest *>(arg);
    brlog(TAG, BRLOG_WARNING, "[%s] response handler cancelled before it ran", r->conn->host);
    respHandlerFinish(r);
}

int BRHTTPRequest__schedRespHandler(BRHTTPRequest *r, brthreadpool_s *pool,
                                    brhttp_resp_handler_t handler)
{
    if (!r || !pool || !handler)
        return BRERR_INVAL;
    BRHTTPConnection *c = r->conn;
    if (!c->em || c->evt_state != BRHTTP_ASYNC_EVENT_CONNECTION_COMPLETE ||
        r->state != BRHTTP_STATE_RESPONSE_BODY || c->onthr)
        return BRERR_BADSTATE;
    if (c->evt) {
        brevent_s *e = c->evt;
        c->evt = nullptr;
        brem__removeEvent(e, BREVENT_REMOVE_WAIT);
        brevent__dnref(e);
    }
    c->rtimeout = c->wtimeout = 30000;
    c->onthr = 1;
    BRHTTPRequest__upref(r); /* evt_rhreq */
    c->evt_rhreq = r;
    r->evt_resphdlr = handler;
    BRHTTPRequest__upref(r); /* the work item */
    int q = brthreadpool__queueWork(pool, respHandlerWork, respHandlerCancel, r);
    if (q < 0) {
        brlog(TAG, BRLOG_WARNING, "[%s] Failed to queue threadq work item for request: %d.",
              c->host, q);
        BRHTTPRequest__dnref(r);
        c->evt_rhreq = nullptr;
        BRHTTPRequest__dnref(r);
        r->evt_resphdlr = nullptr;
        c->onthr = 0;
        c->rtimeout = c->wtimeout = 0;
        if (c->sock != BRHTTP_NOSOCK)
            addSocketEvent(c, "HTTP-",
                             BREVENT_READ | BREVENT_WRITE | BREVENT_HUP | BREVENT_RDHUP);
        return q;
    }
    return 0;
}
