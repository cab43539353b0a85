/* The HTTP/1.1 client's process-wide state (transport providers, the
 * User-Agent text) and its URL, date and range helpers. The client's other
 * parts are listed in net/brhttp_impl.h. */
#include "net/brhttp_impl.h"

/* ---- process-wide state ---------------------------------------------- */

constinit brmutex_s g_lock{BRMUTEX_PLAIN, "brhttp providers"};
// The first g_nproviders slots hold the registered providers in the order they were added; the
// rest are null.
brhttp_transport_provider_t *g_providers[BRHTTP_MAX_PROVIDERS];
int g_nproviders;
// Appended to BRHTTP_PRODUCT_TOKEN to form the User-Agent text. A longer suffix is cut to 111
// bytes.
char g_ua_suffix[112];
/* Bumped under g_lock whenever the suffix changes: each thread keeps the
 * whole User-Agent text and takes the lock only when it is out of date. */
static std::atomic<unsigned> g_ua_gen{1};

namespace {
thread_local UserAgentCopy t_ua;
} // namespace

/* The calling thread's copy of the User-Agent text, brought up to date. */
const UserAgentCopy &userAgent()
{
    // g_ua_gen starts at 1, so a copy whose gen is still 0 is formatted on first use. After that,
    // the lock is taken only after a suffix change.
    if (t_ua.gen != g_ua_gen.load(std::memory_order_acquire)) {
        BrMutexGuard g(g_lock);
        t_ua.len = snprintf(t_ua.text, sizeof t_ua.text, "%s%s", BRHTTP_PRODUCT_TOKEN,
                            g_ua_suffix);
        // Read under the lock, so the stored generation matches the suffix just copied. A later
        // change bumps the counter again, and the next call reformats.
        t_ua.gen = g_ua_gen.load(std::memory_order_relaxed);
    }
    return t_ua;
}

int brhttp__registerTransportProvider(brhttp_transport_provider_t *p)
{
    BrMutexGuard g(g_lock);
    if (g_nproviders >= BRHTTP_MAX_PROVIDERS)
        return BRERR_NOSPACE;
    // There is no duplicate check, so a provider added twice takes two slots.
    g_providers[g_nproviders++] = p;
    return 0;
}

int brhttp__unregisterTransportProvider(brhttp_transport_provider_t *p)
{
    BrMutexGuard g(g_lock);
    for (int i = 0; i < g_nproviders; i++) {
        if (g_providers[i] != p)
            continue;
        // Shifts the later entries down by one, so the order is kept and no gap is left. Only the
        // first match is removed.
        memmove(&g_providers[i], &g_providers[i + 1],
                (size_t)(g_nproviders - i - 1) * sizeof g_providers[0]);
        g_providers[--g_nproviders] = nullptr;
        return 0;
    }
    return BRERR_NOENT;
}

bool hasCrlf(const char *s)
{
    // A NULL text has no line break, so a NULL suffix is accepted and clears the suffix.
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

int brhttp__getUserAgent(char *buf, int size)
{
    const UserAgentCopy &ua = userAgent();
    if (buf && size > 0)
        copyCut(buf, size, ua.text, ua.len);
    // The full length is answered even when buf was too small, so a caller can compare it with
    // size to detect a cut.
    return ua.len;
}

const char *brhttp__eventName(int event)
{
    // The numbers are those of brhttp_async_event_e.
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

/* ---- URL, date and range helpers ------------------------------------- */

void copyCut(char *dst, int size, const char *src, int len)
{
    if (!dst || size <= 0)
        return;
    // The copy is cut to size - 1 bytes so the terminator always fits. A size of 1 gives an empty
    // text.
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
    // An '@' counts only before the first '/', so one in the path or query is not taken for user
    // info.
    if (at && (!slash || at < slash)) {
        copyCut(userinfo, usize, p, (int)(at - p));
        p = at + 1;
    }
    const char *he = p;
    while (*he && *he != ':' && *he != '/')
        he++;
    copyCut(host, hsize, p, (int)(he - p));
    // The default port is chosen by an exact lower-case prefix: 443 for "https:", 80 for anything
    // else.
    unsigned prt = strncmp(url, "https:", 6) == 0 ? 443 : 80;
    const char *q = he;
    if (*q == ':') {
        q++;
        int nd = 0;
        unsigned long v = 0;
        // At most 11 digits are read, enough to pass 65535 without overflowing v, so
        // "h:99999999999" is refused rather than wrapped.
        while (*q >= '0' && *q <= '9' && nd < 11) {
            v = v * 10 + (unsigned long)(*q - '0');
            q++;
            nd++;
        }
        // Refuses "h:", "h:0", "h:70000" and "h:80x": only the end of the text or a '/' may follow
        // the digits.
        if (nd == 0 || v == 0 || v > 65535 || (*q && *q != '/'))
            return BRERR_INVAL;
        prt = (unsigned)v;
    }
    if (port)
        *port = prt;
    if (path && psize > 0) {
        // A URL with no path gets "/", as a request line needs one.
        if (*q == '/')
            copyCut(path, psize, q, (int)strlen(q));
        else
            copyCut(path, psize, "/", 1);
    }
    // Masking into the two buffers is done only when the record would actually be written.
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
    // ms 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", which is 29 characters, so size must be at least
    // 30. The answer is the length without the terminator.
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
    // %n records how far the scan got, and text[used] must be the end, so any trailing text
    // refuses.
    if (sscanf(text, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wd, &d, mon, &y, &h,
               &mi, &s, &used) != 7 ||
        used == 0 || text[used] != 0)
        return BRERR_INVAL;
    bool day_ok = false;
    // The day name is only checked to be one of the seven names; it is not compared with the date.
    for (const char *n : k_days)
        day_ok = day_ok || strcmp(wd, n) == 0;
    if (!day_ok)
        return BRERR_INVAL;
    int m = -1;
    for (int i = 0; i < 12; i++)
        if (strcmp(mon, k_months[i]) == 0)
            m = i;
    // Seconds up to 60 allow a leap second. Years before 1970 are refused.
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
    // timegm reads the fields as UTC, ignoring the local zone, and the seconds become
    // milliseconds.
    return (int64_t)timegm(&tm) * 1000;
}

int brhttp__parseRange(const char *value, int64_t *range, int room)
{
    if (!range || room < 1)
        return BRERR_INVAL;
    // Both ends start absent. A value without the "bytes=" prefix (in any case) answers 0 with
    // them left so.
    range[0] = range[1] = -1;
    if (!value || strncasecmp(value, "bytes=", 6) != 0)
        return 0;
    const char *p = value + 6;
    char *end;
    // "bytes=100-199" gives 100 and 199, "bytes=100-" gives 100 and -1, and "bytes=-500" gives -1
    // and 500.
    if (*p >= '0' && *p <= '9')
        range[0] = strtoll(p, &end, 10);
    else
        end = const_cast<char *>(p);
    if (*end == '-' && end[1])
        range[1] = strtoll(end + 1, nullptr, 10);
    return 1;
}
