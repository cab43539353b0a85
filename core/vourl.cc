/* VoURL: parsing, formatting, ordering and rewriting of URLs. */
#include "core/vourl.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "core/brlog.h"
#include "core/brstr.h"

#define TAG "VOURL"

namespace {

/* Replaces *slot with a copy of text (NULL clears). */
int store(char **slot, const char *text, size_t len = (size_t)-1)
{
    char *copy = nullptr;
    if (text) {
        // (size_t)-1 means measure with strlen. Otherwise exactly len bytes are copied, so parse
        // can pass slices of a longer text that is not terminated there.
        if (len == (size_t)-1)
            len = strlen(text);
        copy = static_cast<char *>(malloc(len + 1));
        if (!copy)
            return BRERR_NOMEM;
        memcpy(copy, text, len);
        copy[len] = 0;
    }
    // The old text is freed only after the copy succeeded, so on BRERR_NOMEM the slot keeps its
    // previous value.
    free(*slot);
    *slot = copy;
    return 0;
}

/* Percent-decoding as brurl__decodeStr does it ("%xx" and "+" as a blank),
 * except that a '%' without two hex digits stays as it is instead of
 * cutting the path. Never traced: paths may carry a session token. */
char *decodePath(const char *s, size_t n)
{
    // Each escape turns three bytes into one and nothing grows, so n + 1 bytes always hold the
    // result.
    char *out = static_cast<char *>(malloc(n + 1));
    size_t o = 0;
    if (!out)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        int hi, lo;
        if (s[i] == '+') {
            out[o++] = ' ';
        } else if (s[i] == '%' && i + 2 < n && (hi = brstr__hexValue(s[i + 1])) >= 0 &&
                   (lo = brstr__hexValue(s[i + 2])) >= 0) {
            // The check i + 2 < n keeps both hex digits inside the slice: "%2F" becomes '/', while
            // a trailing "%2" is copied as it is.
            out[o++] = (char)(hi << 4 | lo);
            i += 2;
        } else {
            out[o++] = s[i];
        }
    }
    out[o] = 0;
    return out;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/* Shows at most the start of a text that failed to parse, up to anything
 * that may be a secret (user information, a query). */
std::string loggable(const char *text)
{
    std::string s;
    // Stops at 64 characters or at the first '@', '?' or '#'. For example, "host/a?b" is shown as
    // "host/a...".
    for (const char *p = text; *p && s.size() < 64; p++) {
        if (*p == '@' || *p == '?' || *p == '#')
            return s + "...";
        s += *p;
    }
    // A nonzero byte at s.size() means the loop stopped at the 64-character limit with more text
    // left, so "..." marks the cut.
    return text[s.size()] ? s + "..." : s;
}

int cmpText(const char *a, const char *b)
{
    // Equal pointers, including two NULLs, compare equal, and a NULL text orders before any text.
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    int c = strcmp(a, b);
    // Normalizes strcmp's sign to -1, 0 or 1, which is what VoURL__compare promises.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

} // namespace

int VoURL::init(IVoURL *from)
{
    if (!from)
        return 0;
    setScheme(from->getScheme());
    // The port is copied directly; it is already a uint16_t, so setPort's range check has nothing
    // to refuse.
    port_ = from->getPort();
    // The first setter that fails ends the copy with BRERR_NOMEM, and the parts copied before it
    // stay set.
    if (setHost(from->getHost()) < 0 || setPath(from->getPath()) < 0 || setUser(from->getUser()) < 0 ||
        setPassword(from->getPassword()) < 0)
        return BRERR_NOMEM;
    // Only a VoURL has a raw spelling. It is copied after setPath, which clears rawPath_; for
    // other implementations VoURL__requestPath falls back to getPath.
    auto *src = dynamic_cast<VoURL *>(from);
    if (src && src->rawPath_ && store(&rawPath_, src->rawPath_) < 0)
        return BRERR_NOMEM;
    return 0;
}

VoURL::~VoURL() { clear(); }

int VoURL::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOURI, IVoURI>,
                      VoIfc<VOTYPE_IID_IVOURL, IVoURL>>(this, iid, out);
}

void VoURL::clear()
{
    // scheme_ is an inline array, so it is zeroed rather than freed, and getScheme then returns
    // "".
    memset(scheme_, 0, sizeof scheme_);
    store(&host_, nullptr);
    store(&path_, nullptr);
    store(&rawPath_, nullptr);
    store(&user_, nullptr);
    store(&password_, nullptr);
    port_ = 0;
}

int VoURL::setScheme(const char *scheme)
{
    memset(scheme_, 0, sizeof scheme_);
    // strncpy writes at most 31 bytes, and the last byte stays 0 from the memset, so the scheme is
    // always terminated.
    if (scheme)
        strncpy(scheme_, scheme, VOURL_SCHEME_MAX);
    return 0;
}

int VoURL::setHost(const char *host) { return store(&host_, host); }
int VoURL::setPath(const char *path)
{
    // A new path makes the old raw spelling stale, so it is dropped and VoURL__requestPath uses
    // the stored path.
    store(&rawPath_, nullptr);
    return store(&path_, path);
}
int VoURL::setRawPath(const char *raw) { return store(&rawPath_, raw); }
int VoURL::setUser(const char *user) { return store(&user_, user); }
int VoURL::setPassword(const char *password) { return store(&password_, password); }

int VoURL::setPort(int port)
{
    if (port < 0 || port > 65535)
        return BRERR_INVAL;
    port_ = (uint16_t)port;
    return 0;
}

int VoURL::format(char *buf, int size)
{
    bool showPort = host_ && port_ &&
                    (!strcasecmp(scheme_, "file") || (!strcasecmp(scheme_, "http") && port_ != 80) ||
                     (!strcasecmp(scheme_, "https") && port_ != 443));
    // ":65535" is six characters plus the terminator, so 8 bytes always suffice.
    char port[8] = "";
    if (showPort)
        snprintf(port, sizeof port, ":%u", port_);
    // With a NULL buffer or a size of 0, snprintf only measures. The password appears only after a
    // user, and a missing path prints as "/".
    return snprintf(buf, buf && size > 0 ? (size_t)size : 0, "%s://%s%s%s%s%s%s%s", scheme_,
                    user_ ? user_ : "", user_ && password_ ? ":" : "", user_ && password_ ? password_ : "",
                    user_ ? "@" : "", host_ ? host_ : "", port, path_ ? path_ : "/");
}

int VoURL::toString(IVoStr **out)
{
    if (!out)
        return BRERR_INVAL;
    // Two passes: the first measures, then n + 1 bytes are allocated and the text is written
    // exactly once.
    int n = format(nullptr, 0);
    char *text = static_cast<char *>(malloc((size_t)n + 1));
    if (!text)
        return BRERR_NOMEM;
    format(text, n + 1);
    VoStrHeap *s = VoStrHeap__adopt(text);
    // When adoption fails, the text is still ours to free.
    if (!s) {
        free(text);
        return BRERR_NOMEM;
    }
    *out = s;
    return 0;
}

int VoURL::parse(const char *text)
{
    clear();
    // The URL is already cleared, so a text without "://" leaves it empty.
    const char *sep = text ? strstr(text, "://") : nullptr;
    if (!sep) {
        brlog(TAG, BRLOG_ERROR, "Unable to parse url '%s'\n", text ? loggable(text).c_str() : "(null)");
        return BRERR_UNSPECIFIED;
    }
    size_t slen = (size_t)(sep - text);
    // Scheme names longer than 31 characters are cut; clear() zeroed scheme_, so the result is
    // terminated.
    memcpy(scheme_, text, slen < VOURL_SCHEME_MAX ? slen : VOURL_SCHEME_MAX);
    bool file = !strcasecmp(scheme_, "file");

    /* "file:///C:/x" continues at its drive letter; "file:///home/x" keeps
     * its leading slash as the path (an empty host). */
    const char *p = sep + 3;
    if (file && p[0] == '/' && isLetter(p[1]) && p[2] == ':')
        p++;

    const char *slash = strchr(p, '/');
    const char *end = slash ? slash : p + strlen(p);
    // '@' is looked for only before the first '/', so an '@' in the path is never read as user
    // information.
    const char *at = static_cast<const char *>(memchr(p, '@', (size_t)(end - p)));
    int rc = 0;
    if (at) {
        // User and password split at the first ':' before '@'. An empty part stays NULL, so "u:@h"
        // gives user "u" and no password.
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(at - p)));
        const char *userEnd = colon ? colon : at;
        if (userEnd > p)
            rc |= store(&user_, p, (size_t)(userEnd - p));
        if (colon && at > colon + 1)
            rc |= store(&password_, colon + 1, (size_t)(at - colon - 1));
        p = at + 1;
    }

    if (file && isLetter(p[0]) && p[1] == ':') {
        rc |= store(&path_, nullptr);
        path_ = decodePath(p, strlen(p));
        rc |= store(&rawPath_, p);
        if (!path_)
            rc = 1;
        slash = nullptr;
    } else {
        // A ':' inside the authority starts the port. "h:8080" gives 8080, "h:" leaves 0 for the
        // defaults below, and "h:80x" is refused.
        const char *colon = static_cast<const char *>(memchr(p, ':', (size_t)(end - p)));
        const char *hostEnd = colon ? colon : end;
        if (colon) {
            unsigned long port = 0;
            for (const char *q = colon + 1; q < end; q++) {
                // The check runs before each multiply, so a long digit string stops at 65536
                // instead of overflowing; any non-digit forces 65536 as well.
                if (*q < '0' || *q > '9' || port > 65535) {
                    port = 65536;
                    break;
                }
                port = port * 10 + (unsigned long)(*q - '0');
            }
            if (port > 65535) {
                // Only the host part is logged; user information before '@' is skipped because p
                // has already moved past it.
                brlog(TAG, BRLOG_ERROR, "Invalid port in url '%s://%.*s'\n", scheme_, (int)(hostEnd - p), p);
                clear();
                return BRERR_INVAL;
            }
            port_ = (uint16_t)port;
        }
        if (hostEnd > p)
            rc |= store(&host_, p, (size_t)(hostEnd - p));
        if (slash) {
            // The path keeps its leading '/'. The decoded form goes to path_ and the text's own
            // spelling goes to rawPath_.
            path_ = decodePath(slash, strlen(slash));
            rc |= store(&rawPath_, slash);
            if (!path_)
                rc = 1;
        }
    }
    // rc collects the store results and the decode failures, which are marked as 1; any nonzero
    // value clears the URL and reports BRERR_NOMEM.
    if (rc) {
        clear();
        return BRERR_NOMEM;
    }

    // Defaults apply only when the text gave no port, and only to the exact lower-case schemes
    // "http" and "https".
    if (port_ == 0) {
        if (!strcmp(scheme_, "http"))
            port_ = 80;
        else if (!strcmp(scheme_, "https"))
            port_ = 443;
    }
    if (brlog__wouldLog(BRLOG_VERBOSE3)) {
        char shown[512];
        // The text is built only at this log level. The password is masked, and the path shows as
        // "/..." with its byte count only.
        snprintf(shown, sizeof shown, "%s://%s%s%s%s:%u%s", scheme_, user_ ? user_ : "",
                 user_ && password_ ? ":****" : "", user_ ? "@" : "", host_ ? host_ : "", port_,
                 path_ ? "/..." : "");
        char pathInfo[32];
        snprintf(pathInfo, sizeof pathInfo, "(%zu bytes)", path_ ? strlen(path_) : (size_t)0);
        brlog(TAG, BRLOG_VERBOSE3,
              "Parsed url '%s' -> scheme '%s' host '%s' port '%u' path '%s' user '%s' pw '%s'\n", shown,
              scheme_, host_ ? host_ : "(null)", port_, path_ ? pathInfo : "(null)",
              user_ ? user_ : "(null)", password_ ? "****" : "(null)");
    }
    return 0;
}

/* ---- factories ---- */

int VoURL__new(IVoURL **out, const char *text)
{
    if (!out)
        return BRERR_INVAL;
    VoURL *u = nullptr;
    int rc = vo__make(&u, text);
    if (rc == 0)
        *out = u;
    return rc;
}

int VoURL__newCopy(IVoURL **out, IVoURL *from)
{
    if (!out)
        return BRERR_INVAL;
    VoURL *u = nullptr;
    int rc = vo__make(&u, from);
    if (rc == 0)
        *out = u;
    return rc;
}

int VoURL__newFromParts(IVoURL **out, const char *scheme, const char *host, int port, const char *path)
{
    if (!out || port < 0 || port > 65535)
        return BRERR_INVAL;
    // VoRef releases the object on every early return, so a failed setter leaks nothing.
    VoRef<VoURL> u(new (std::nothrow) VoURL);
    if (!u)
        return BRERR_NOMEM;
    u->setScheme(scheme ? scheme : "http");
    // With a NULL scheme and port 0, the URL becomes "http" on port 80; an unknown scheme keeps
    // port 0.
    if (port == 0) {
        if (!scheme || !strcmp(scheme, "http"))
            port = 80;
        else if (!strcmp(scheme, "https"))
            port = 443;
    }
    u->setPort(port);
    if (u->setHost(host) < 0 || u->setPath(path) < 0)
        return BRERR_NOMEM;
    *out = u.release();
    return 0;
}

int VoURL__pathToURL(const char *path, char *buf, int size)
{
    if (!path || !*path)
        return BRERR_INVAL;
    std::string abs;
    // A relative path is joined to the working directory with one slash: "/home/u" and "x" give
    // "/home/u/x".
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return BRERR_NOSPACE;
        abs = cwd;
        if (abs.empty() || abs.back() != '/')
            abs += '/';
    }
    abs += path;
    /* Every byte outside the plain set is escaped, so '+', '%', '#',
     * blanks and non-ASCII bytes come back unchanged from the parse; ':'
     * too, so that "/c:x" is never read as a drive letter. */
    int n = brurl__encode(abs.data(), (int)abs.size(), nullptr, 0, BRURL_QUIET);
    std::string enc((size_t)n + 1, '\0');
    brurl__encode(abs.data(), (int)abs.size(), enc.data(), n + 1, BRURL_QUIET);
    enc.resize((size_t)n);
    std::string text = "file://";
    for (char c : enc)
        text += c == ':' ? std::string("%3a") : std::string(1, c);
    // The answer is the length of the whole text, so VoURL__newFromPath can call with no buffer to
    // learn the size.
    return brstr__copy(buf, size, text.data(), (int)text.size());
}

int VoURL__newFromPath(IVoURL **out, const char *path)
{
    if (!out || !path)
        return BRERR_INVAL;
    // A text that is already a file URL is parsed as given, without making it absolute.
    if (!strncmp(path, "file://", 7))
        return VoURL__new(out, path);
    int n = VoURL__pathToURL(path, nullptr, 0);
    if (n < 0)
        return n;
    // n + 1 bytes hold the whole text and its terminator, so the second call never cuts.
    std::string text((size_t)n + 1, '\0');
    VoURL__pathToURL(path, text.data(), n + 1);
    return VoURL__new(out, text.c_str());
}

/* ---- order and rewriting ---- */

const char *VoURL__requestPath(IVoURL *url)
{
    if (!url)
        return "/";
    auto *u = dynamic_cast<VoURL *>(url);
    // Any VoURL prefers its raw spelling; other implementations give only the decoded path.
    const char *p = u && u->rawPath() ? u->rawPath() : url->getPath();
    return p && *p ? p : "/";
}

int VoURL__compare(IVoURL *a, IVoURL *b)
{
    if (a == b)
        return 0;
    if (!a || !b)
        return a ? 1 : -1;
    int c;
    // Each assignment inside the || chain keeps the first nonzero comparison and skips the rest.
    if ((c = cmpText(a->getScheme(), b->getScheme())) || (c = cmpText(a->getHost(), b->getHost())) ||
        (c = cmpText(a->getPath(), b->getPath())))
        return c;
    // Ports compare numerically, after the path and before the user.
    if (a->getPort() != b->getPort())
        return a->getPort() < b->getPort() ? -1 : 1;
    if ((c = cmpText(a->getUser(), b->getUser())))
        return c;
    return cmpText(a->getPassword(), b->getPassword());
}

namespace {

int rewrite(const char *text, IVoURL **out, const char *const *endings, const char *replacement)
{
    VoRef<VoURL> u;
    // A parse failure is passed back unchanged, and *out is left untouched.
    int rc = vo__make(u.out(), text);
    if (rc < 0)
        return rc;
    const char *path = u->getPath();
    size_t plen = path ? strlen(path) : 0;
    for (const char *const *e = endings; *e; e++) {
        size_t elen = strlen(*e);
        // The first listed ending that matches wins. It must be shorter than the path, so
        // "/x/xconnect/" becomes "/x/api", but a path of just "/xconnect" stays.
        if (plen > elen && !strcmp(path + plen - elen, *e)) {
            /* The text's own spelling of the part before the ending is
             * kept for the request line when the text ends the same way
             * (the endings hold no escapes). */
            std::string raw;
            const char *rp = u->rawPath();
            size_t rlen = rp ? strlen(rp) : 0;
            // The raw spelling is kept only when it ends with the same ending: "/a%20b/xconnect"
            // keeps "/a%20b/api" for the request line.
            bool keepRaw = rlen > elen && !strcmp(rp + rlen - elen, *e);
            if (keepRaw)
                raw.assign(rp, rlen - elen).append(replacement);
            std::string np(path, plen - elen);
            np += replacement;
            // setPath clears rawPath_, so the raw form is set after it. Without keepRaw,
            // VoURL__requestPath then uses the rewritten decoded path.
            if (u->setPath(np.c_str()) < 0 || (keepRaw && u->setRawPath(raw.c_str()) < 0))
                return BRERR_NOMEM;
            break;
        }
    }
    *out = u.release();
    return 0;
}

} // namespace

int VoURL__makeAPIURL(const char *text, IVoURL **out)
{
    static const char *const endings[] = {"/xconnect", "/xconnect/", nullptr};
    return out ? rewrite(text, out, endings, "/api") : BRERR_INVAL;
}

int VoURL__makeFilesURL(const char *text, IVoURL **out)
{
    static const char *const endings[] = {"/api", "/api/", "/xconnect", "/xconnect/", nullptr};
    return out ? rewrite(text, out, endings, "/files") : BRERR_INVAL;
}

int VoURL__makeXconnectURL(const char *text, IVoURL **out)
{
    static const char *const endings[] = {"/api", "/api/", nullptr};
    return out ? rewrite(text, out, endings, "/xconnect") : BRERR_INVAL;
}

/* ---- service drive ---- */

int VoURL__isOnServiceDrive(IVoURL *url)
{
    // Only host-less file URLs qualify, with the scheme compared without regard to case.
    if (!url || strcasecmp(url->getScheme(), "file") != 0 || url->getHost())
        return 0;
    const char *path = url->getPath();
    if (!path || path[0] != '/' || strlen(path) >= PATH_MAX)
        return 0;

    /* The nearest existing ancestor, then up while the parent lies on the
     * same file system: that is the root of the mount. */
    std::string cur = path;
    struct stat st;
    // Climbs to the nearest existing ancestor: "/mnt/d/new/x" that does not exist yet ends at
    // "/mnt/d" when that exists.
    while (stat(cur.c_str(), &st) != 0) {
        size_t cut = cur.find_last_of('/');
        if (cut == std::string::npos || cur == "/")
            return 0;
        // A cut at 0 means the only slash is the leading one, so "/" is kept rather than an empty
        // string.
        cur.erase(cut ? cut : 1);
    }
    while (cur != "/") {
        size_t cut = cur.find_last_of('/');
        std::string parent = cur.substr(0, cut ? cut : 1);
        struct stat ps;
        // Climbing stops at the first parent on another device, or whose stat fails, so cur is the
        // root of the path's file system.
        if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev)
            break;
        cur = parent;
    }
    if (cur.back() != '/')
        cur += '/';
    cur += VOURL_DRIVE_MARKER;
    // The marker only has to exist; its contents are never read.
    return access(cur.c_str(), F_OK) == 0 ? 1 : 0;
}
