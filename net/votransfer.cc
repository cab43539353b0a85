/*
 * Decides whether a transfer's session token goes in its URL path, builds an upload's header pairs
 * in a caller-owned VoTransferHeaders, and checks path segments byte by byte. Only
 * votransfer__headers writes to the set; its pair pointers refer to the set's own buffers.
 */
#include "net/votransfer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "core/voobj.h"
#include "net/brhttp.h"

bool votransfer__tokenInPath(bool oldFirmware, const char *host, const char *token)
{
    struct in_addr a;
    // inet_pton returns 1 only for a dotted IPv4 address, so a host name or an IPv6 address keeps
    // the token out of the path.
    if (!oldFirmware || !host || inet_pton(AF_INET, host, &a) != 1)
        return false;
    if (token)
        brhttp__addLogSecret(token);
    return true;
}

VoTransferHeaders::~VoTransferHeaders()
{
    /* volatile: the wipe must not be dropped as a dead store. */
    volatile char *p = cookie;
    for (size_t i = 0; i < sizeof cookie; i++)
        p[i] = 0;
}

// votransfer__headers adds at most three pairs, so the NULL that always follows the last one lands
// no further than pairs[6].
static void addPair(VoTransferHeaders *h, const char *name, const char *value)
{
    h->pairs[2 * h->count] = name;
    h->pairs[2 * h->count + 1] = value;
    h->count++;
    h->pairs[2 * h->count] = nullptr;
}

int votransfer__headers(VoTransferHeaders *h, bool import, int clientType, const char *token,
                        int64_t length)
{
    if (import) {
        if (brhttp__getUserAgent(h->agent, sizeof h->agent) > 0 && h->agent[0])
            addPair(h, "X-RIRevo-Agent", h->agent);
        snprintf(h->purpose, sizeof h->purpose, "%d; purpose=import", clientType);
        addPair(h, "X-ZARediroZeze", h->purpose);
    }
    if (length >= 0) {
        snprintf(h->length, sizeof h->length, "%lld", (long long)length);
        addPair(h, "Content-Length", h->length);
    }
    if (token) {
        int n = snprintf(h->cookie, sizeof h->cookie, "valtoken=%s;", token);
        // snprintf returns the length it needed, so n >= 512 means the cookie was cut short. For
        // example, a 503-byte token needs 513 bytes with its NUL. The buffer is wiped so no
        // partial token stays in it.
        if (n < 0 || n >= (int)sizeof h->cookie) {
            memset(h->cookie, 0, sizeof h->cookie);
            return BRERR_NOSPACE;
        }
        addPair(h, "Cookie", h->cookie);
    }
    return 0;
}

bool votransfer__segmentIsSafe(const char *segment)
{
    if (!segment || !*segment || strlen(segment) > VOTRANSFER_SEGMENT_MAX ||
        !strcmp(segment, ".") || !strcmp(segment, ".."))
        return false;
    // Reading the bytes as unsigned lets UTF-8 bytes at 0x80 and above pass.
    for (const unsigned char *p = (const unsigned char *)segment; *p; p++)
        if (*p <= 0x20 || *p == 0x7f || strchr("/\\?#%", *p))
            return false;
    return true;
}
