/* Masking of secrets in the HTTP client's log lines: token-like path
 * segments, secret header and query values, and the registered secrets. */
#include "net/brhttp_impl.h"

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
