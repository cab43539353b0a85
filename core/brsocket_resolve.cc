/* Socket layer: host names and dotted quads resolved to addresses, and
 * addresses as text. */
#include "core/brsocket_impl.h"

/* -------------------------------------------------------------- resolve */

#define HOST_MAX 256

// Splits an optional ":port" off at the last colon, so "host:8080" looks up "host" with port 8080.
// A port that is empty, not a number or above 65535 becomes 0. Only IPv4 results are asked for.
static int resolveByName(const char *host, brsockaddr *out, int *len)
{
    char name[HOST_MAX];
    snprintf(name, sizeof name, "%s", host);
    unsigned long port = 0;
    char *colon = strrchr(name, ':');
    if (colon) {
        *colon = 0;
        char *end;
        port = strtoul(colon + 1, &end, 10);
        if (end == colon + 1 || port > 65535)
            port = 0;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // EAI_SYSTEM means the reason is in errno, so errno is logged instead of the getaddrinfo
        // code.
        int e = rc == EAI_SYSTEM ? errno : rc;
        brlog(TAG, BRLOG_ERROR, "Failed to gethostbyname: %lu %d!\n", (unsigned long)(long)e,
              BRERR_UNSPECIFIED);
        if (res)
            freeaddrinfo(res);
        return BRERR_UNSPECIFIED;
    }
    int result = BRERR_UNSUPPORTED;
    // Only the first result is looked at. If it is not a full IPv4 address, the call returns
    // BRERR_UNSUPPORTED and leaves out and *len untouched.
    if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in *sa = (const struct sockaddr_in *)res->ai_addr;
        memset(out, 0, sizeof *out);
        out->family = BRSOCKADDR_IPV4;
        out->u.in.port = htons((uint16_t)port);
        memcpy(out->u.in.addr, &sa->sin_addr.s_addr, 4);
        *len = BRSOCKADDR_IPV4_LEN;
        result = 0;
    }
    freeaddrinfo(res);
    return result;
}

/* Reads a decimal number of at most 5 digits; -1 when there is none. */
static long readDec(const char **p)
{
    long v = 0;
    int n = 0;
    while (**p >= '0' && **p <= '9') {
        // More than five digits returns 100000, which is above both 255 and 65535, so each
        // caller's range check rejects a long run of digits.
        if (++n > 5)
            return 100000;
        v = v * 10 + (**p - '0');
        (*p)++;
    }
    return n ? v : -1;
}

/* 1 parsed, 0 not a dotted quad (look the text up as a name instead). */
static int parseQuad(const char *host, brsockaddr *out)
{
    const char *p = host;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        long v = readDec(&p);
        if (v < 0 || v > 255)
            return 0;
        b[i] = (uint8_t)v;
        if (i < 3) {
            if (*p != '.')
                return 0;
            p++;
        }
    }
    long port = 0;
    if (*p == ':') {
        p++;
        port = readDec(&p);
        if (port > 65535)
            return 0;
        if (port < 0)
            port = 0;
    }
    memset(out, 0, sizeof *out);
    out->family = BRSOCKADDR_IPV4;
    out->u.in.port = htons((uint16_t)port);
    memcpy(out->u.in.addr, b, 4);
    return 1;
}

int brsocket_resolveLen(const char *host, int hostlen, brsockaddr *out, int *len)
{
    brsocket_init();
    if (!host || !out || !len)
        return BRERR_INVAL;
    size_t n = hostlen < 0 ? strlen(host) : strnlen(host, (size_t)hostlen);
    if (n == 0) {
        // Empty input is not an error: it zeroes *len bytes of out, clamped to 0..BRSOCKADDR_LEN,
        // and returns 0 without changing *len.
        int z = *len < 0 ? 0 : *len > BRSOCKADDR_LEN ? BRSOCKADDR_LEN : *len;
        memset(out, 0, (size_t)z);
        return 0;
    }
    const char *start = host, *end = host + n;
    const char *scheme = (const char *)memmem(host, n, "://", 3);
    if (scheme)
        start = scheme + 3;
    for (const char *q = start; q < end; q++)
        if (*q == '/' || *q == '?' || *q == '#') {
            end = q;
            break;
        }
    char h[HOST_MAX];
    // The host part must be nonempty and shorter than HOST_MAX so that it fits in h with its
    // terminator.
    if (end - start >= (ptrdiff_t)sizeof h || end == start)
        return BRERR_INVAL;
    memcpy(h, start, (size_t)(end - start));
    h[end - start] = 0;

    // Text after this four-character prefix is taken as a pipe name, with no lookup.
    if (strncmp(h, "xzel", 4) == 0) {
        memset(out, 0, sizeof *out);
        out->family = BRSOCKADDR_PIPE;
        /* A longer name is cut to the longest a pipe address holds; the
         * memset above leaves the terminator. */
        memcpy(out->u.pipe, h + 4, strnlen(h + 4, BRSOCKADDR_PIPE_NAME_MAX));
        *len = BRSOCKADDR_LEN;
        return 0;
    }
    if (h[0] >= '0' && h[0] <= '9') {
        const char *p = h;
        while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))
            p++;
        if (*p == ':')
            return BRERR_UNSUPPORTED; /* numeric IPv6: not offered */
        if (*p == '.') {
            if (h[0] == '0')
                return BRERR_INVAL;
            if (parseQuad(h, out)) {
                *len = BRSOCKADDR_IPV4_LEN;
                return 0;
            }
        }
        /* Anything else is a name that happens to begin with digits. */
    }
    return resolveByName(h, out, len);
}

int brsocket_resolve(const char *host, brsockaddr *out, int *len)
{
    return brsocket_resolveLen(host, -1, out, len);
}

int brsocket_brsockaddr_to_string(const brsockaddr *a, int len, char *buf, int size)
{
    if (!a || a->family != BRSOCKADDR_IPV4 || !buf || size <= 0)
        return BRERR_UNSPECIFIED;
    const uint8_t *b = a->u.in.addr;
    unsigned port = ntohs(a->u.in.port);
    int n = port ? snprintf(buf, (size_t)size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port)
                 : snprintf(buf, (size_t)size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return n < size ? n : BRERR_NOSPACE;
}
