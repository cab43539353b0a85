/* The DevTools message reader: a recursive scanner over the raw text whose
 * depth is bounded by BRBJSON_DEPTH, so hostile nesting cannot exhaust the
 * reader thread's stack. */
#include "platform/browserjson.h"

#include <string.h>

#include "core/brutf8.h"
#include "core/voobj.h"

namespace {

// Scans DevTools messages in place with a cursor over the raw bytes: each skip function moves the
// cursor past one grammar element and answers false at the first byte that does not fit, leaving
// the cursor where it stopped. skipValue picks the element from its first byte, and objects and
// arrays recurse through it one depth higher, refused at BRBJSON_DEPTH before anything is
// consumed. brbjson__check runs this scanner over a whole message. brbjson__find walks the same
// way through walkObject, stepping into objects along a dotted path and answering the span of the
// value, which brbjson__string and brbjson__int then decode. brbjson__appendString goes the other
// way, quoting text for an outgoing message.
struct Cursor {
    const char *p;
    const char *end;
};

void skipSpace(Cursor &c)
{
    while (c.p < c.end && (*c.p == ' ' || *c.p == '\t' || *c.p == '\n' || *c.p == '\r'))
        c.p++;
}

int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* Four hex digits at p (which has at least four bytes): the unit, or -1. */
int hex4(const char *p)
{
    // Example: "00e9" gives 0, 0, 14 * 16, + 9 = 233, while "00g9" gives -1 at its third digit.
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hexDigit(p[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

/* A string starting at the quote under the cursor; leaves the cursor after
 * the closing quote. Escapes are checked for form only. */
bool skipString(Cursor &c)
{
    c.p++;
    while (c.p < c.end) {
        unsigned char ch = (unsigned char)*c.p;
        if (ch == '"') {
            c.p++;
            return true;
        }
        // Raw control bytes, NUL among them, may not appear inside a string; they must arrive
        // escaped.
        if (ch < 0x20)
            return false;
        if (ch == '\\') {
            // A backslash that is the last byte of the text has no escape letter after it.
            if (c.end - c.p < 2)
                return false;
            char e = c.p[1];
            if (e == 'u') {
                if (c.end - c.p < 6 || hex4(c.p + 2) < 0)
                    return false;
                c.p += 6;
                continue;
            }
            // strchr also finds the terminating NUL of its set, so a NUL after the backslash is
            // refused by the second test.
            if (!strchr("\"\\/bfnrt", e) || e == 0)
                return false;
            c.p += 2;
            continue;
        }
        c.p++;
    }
    return false;
}

bool skipDigits(Cursor &c)
{
    const char *start = c.p;
    while (c.p < c.end && *c.p >= '0' && *c.p <= '9')
        c.p++;
    return c.p > start;
}

bool skipNumber(Cursor &c)
{
    if (c.p < c.end && *c.p == '-')
        c.p++;
    // A leading 0 stands alone: in "012" only "0" is taken, and the caller then fails on the "1"
    // left after it.
    if (c.p < c.end && *c.p == '0')
        c.p++;
    else if (!skipDigits(c))
        return false;
    if (c.p < c.end && *c.p == '.') {
        c.p++;
        if (!skipDigits(c))
            return false;
    }
    if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
        c.p++;
        if (c.p < c.end && (*c.p == '+' || *c.p == '-'))
            c.p++;
        if (!skipDigits(c))
            return false;
    }
    return true;
}

bool skipWord(Cursor &c, const char *word)
{
    size_t n = strlen(word);
    if ((size_t)(c.end - c.p) < n || memcmp(c.p, word, n) != 0)
        return false;
    c.p += n;
    return true;
}

bool skipValue(Cursor &c, int depth);

/* Calls member(nameStart, nameLength) with the cursor on each member's
 * value; member returns 1 when it consumed the value, 0 to have it skipped,
 * -1 to stop with a failure. */
template <class F> bool walkObject(Cursor &c, int depth, F member)
{
    // Checked before the brace is consumed: the top object is depth 0, so 64 levels of objects and
    // arrays are the most accepted.
    if (depth >= BRBJSON_DEPTH)
        return false;
    c.p++;
    skipSpace(c);
    if (c.p < c.end && *c.p == '}') {
        c.p++;
        return true;
    }
    for (;;) {
        skipSpace(c);
        if (c.p >= c.end || *c.p != '"')
            return false;
        const char *name = c.p + 1;
        if (!skipString(c))
            return false;
        // The name runs from after its opening quote to before its closing one, escapes left as
        // written.
        size_t nameLen = (size_t)(c.p - 1 - name);
        skipSpace(c);
        if (c.p >= c.end || *c.p != ':')
            return false;
        c.p++;
        skipSpace(c);
        int r = member(name, nameLen);
        if (r < 0)
            return false;
        // A value the callback did not take is still validated by skipping it, so every member is
        // checked either way.
        if (r == 0 && !skipValue(c, depth + 1))
            return false;
        skipSpace(c);
        if (c.p < c.end && *c.p == ',') {
            c.p++;
            continue;
        }
        if (c.p < c.end && *c.p == '}') {
            c.p++;
            return true;
        }
        return false;
    }
}

bool skipArray(Cursor &c, int depth)
{
    if (depth >= BRBJSON_DEPTH)
        return false;
    c.p++;
    skipSpace(c);
    if (c.p < c.end && *c.p == ']') {
        c.p++;
        return true;
    }
    for (;;) {
        skipSpace(c);
        if (!skipValue(c, depth + 1))
            return false;
        skipSpace(c);
        if (c.p < c.end && *c.p == ',') {
            c.p++;
            continue;
        }
        if (c.p < c.end && *c.p == ']') {
            c.p++;
            return true;
        }
        return false;
    }
}

bool skipValue(Cursor &c, int depth)
{
    if (c.p >= c.end)
        return false;
    switch (*c.p) {
    case '{':
        // A callback answering 0 for every member makes walkObject skip, and so validate, each
        // value.
        return walkObject(c, depth, [](const char *, size_t) { return 0; });
    case '[':
        return skipArray(c, depth);
    case '"':
        return skipString(c);
    case 't':
        return skipWord(c, "true");
    case 'f':
        return skipWord(c, "false");
    case 'n':
        return skipWord(c, "null");
    default:
        return skipNumber(c);
    }
}

/* Looks up `path` (dot-separated) in the object under the cursor. */
int findIn(Cursor &c, int depth, const char *path, brbjson_span *out)
{
    if (c.p >= c.end || *c.p != '{')
        return BRERR_NOENT;
    const char *dot = strchr(path, '.');
    // Example: for "params.targetInfo.url", want is 6, so only a member named exactly "params"
    // matches at this level.
    size_t want = dot ? (size_t)(dot - path) : strlen(path);
    int found = BRERR_NOENT;
    bool ok = walkObject(c, depth, [&](const char *name, size_t n) {
        // Once a member has produced a result, later members of the same name are skipped instead
        // of matched.
        if (found != BRERR_NOENT || n != want || memcmp(name, path, n) != 0)
            return 0;
        if (dot) {
            if (c.p >= c.end || *c.p != '{')
                return 0; /* not an object: skipped, the path is missing */
            found = findIn(c, depth + 1, dot + 1, out);
            // BRERR_INVAL from the nested walk aborts this walk too; 0 or BRERR_NOENT marks the
            // value as consumed.
            return found == BRERR_INVAL ? -1 : 1;
        }
        const char *start = c.p;
        if (!skipValue(c, depth + 1))
            return -1;
        out->p = start;
        out->n = (size_t)(c.p - start);
        found = 0;
        return 1;
    });
    // The walk goes on to the closing brace after a match, so bad text later in a walked object
    // gives BRERR_INVAL even when the member was found.
    if (!ok)
        return BRERR_INVAL;
    return found;
}

} // namespace

int brbjson__check(const char *text, size_t len)
{
    if (!text)
        return BRERR_INVAL;
    Cursor c = {text, text + len};
    skipSpace(c);
    // Only an object is accepted at the top: a bare array, string or number fails here, and
    // anything but white space after it fails below.
    if (c.p >= c.end || *c.p != '{' || !skipValue(c, 0))
        return BRERR_INVAL;
    skipSpace(c);
    return c.p == c.end ? 0 : BRERR_INVAL;
}

int brbjson__find(const char *text, size_t len, const char *path, brbjson_span *out)
{
    if (!text || !path || !*path || !out)
        return BRERR_INVAL;
    Cursor c = {text, text + len};
    skipSpace(c);
    return findIn(c, 0, path, out);
}

int brbjson__string(brbjson_span v, std::string *out, size_t max)
{
    // The span must be exactly one string, checked again so the decoding below can rely on the
    // escapes being well formed.
    if (!out || v.n < 2 || v.p[0] != '"' || v.p[v.n - 1] != '"')
        return BRERR_INVAL;
    Cursor c = {v.p, v.p + v.n};
    if (!skipString(c) || c.p != c.end)
        return BRERR_INVAL;
    std::string s;
    const char *p = v.p + 1, *end = v.p + v.n - 1;
    while (p < end) {
        if (*p != '\\') {
            // Unescaped bytes are copied one UTF-8 sequence at a time; a malformed sequence fails
            // the whole string.
            int n = brutf8__decode((const uint8_t *)p, (int)(end - p), nullptr);
            if (n <= 0)
                return BRERR_INVAL;
            s.append(p, (size_t)n);
            p += n;
        } else if (p[1] != 'u') {
            static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
            // skipString already accepted the escape letter, so strchr finds it and its index
            // picks the decoded byte: 'n' is at index 5 and gives a newline.
            s += to[strchr(from, p[1]) - from];
            p += 2;
        } else {
            uint32_t cp = (uint32_t)hex4(p + 2);
            p += 6;
            if (cp >= 0xdc00 && cp <= 0xdfff)
                return BRERR_INVAL;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return BRERR_INVAL;
                int low = hex4(p + 2);
                if (low < 0xdc00 || low > 0xdfff)
                    return BRERR_INVAL;
                cp = 0x10000 + ((cp - 0xd800) << 10) + ((uint32_t)low - 0xdc00);
                p += 6;
            }
            if (cp == 0)
                return BRERR_INVAL;
            char buf[4];
            s.append(buf, (size_t)brutf8__put(buf, cp));
        }
        // Checked after every piece, so an oversized string fails as soon as it passes max instead
        // of after being decoded in full.
        if (s.size() > max)
            return BRERR_RANGE;
    }
    *out = std::move(s);
    return 0;
}

int brbjson__int(brbjson_span v, int64_t *out)
{
    // 20 bytes hold the longest value, "-9223372036854775808"; anything longer cannot fit in 64
    // bits.
    if (!out || v.n == 0 || v.n > 20)
        return BRERR_INVAL;
    size_t i = 0;
    bool neg = v.p[0] == '-';
    if (neg)
        i++;
    // A lone '-' and leading zeros such as "007" are refused; "0" and "-0" pass.
    if (i == v.n || (v.p[i] == '0' && v.n > i + 1))
        return BRERR_INVAL;
    uint64_t limit = neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t x = 0;
    for (; i < v.n; i++) {
        if (v.p[i] < '0' || v.p[i] > '9')
            return BRERR_INVAL;
        unsigned d = (unsigned)(v.p[i] - '0');
        // Overflow test before multiplying: for "9223372036854775808", x reaches
        // 922337203685477580 while (INT64_MAX - 8) / 10 is 922337203685477579, so it fails; with
        // '-' the limit is one higher and it passes.
        if (x > (limit - d) / 10)
            return BRERR_INVAL;
        x = x * 10 + d;
    }
    *out = neg ? (int64_t)(0 - x) : (int64_t)x;
    return 0;
}

int brbjson__appendString(std::string &out, const char *s)
{
    if (!s)
        return BRERR_INVAL;
    size_t len = strlen(s);
    for (size_t i = 0; i < len;) {
        // The whole string is validated before anything is appended, so out is left as it was on
        // failure; each decode sees at most four bytes, the longest UTF-8 sequence.
        int n = brutf8__decode((const uint8_t *)s + i, (int)(len - i > 4 ? 4 : len - i), nullptr);
        if (n <= 0)
            return BRERR_INVAL;
        i += (size_t)n;
    }
    out += '"';
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = (unsigned char)s[i];
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20 || ch == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            out += (char)ch;
        }
    }
    out += '"';
    return 0;
}
