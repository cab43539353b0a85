/* What a file transfer to or from the service's file endpoint carries
 * besides its URL's ids and its body: the rule that puts the session token
 * in the path instead of a cookie, and the headers of an upload.
 *
 * Older firmware reached at a local address reads no cookie; the token then
 * stands as the first path segment after the file endpoint. Whoever decides
 * so through votransfer__tokenInPath has the token registered with the log
 * mask (brhttp__addLogSecret) before any URL holding it is built, so no log
 * line shows it. Any thread. */
#ifndef NET_VOTRANSFER_H
#define NET_VOTRANSFER_H

#include <stdint.h>

/* True when the token goes in the path: the peer is older firmware
 * (`oldFirmware`) and `host` is a dotted IPv4 address. When true, a non-NULL
 * token is registered with the log mask first. */
bool votransfer__tokenInPath(bool oldFirmware, const char *host, const char *token);

/* True when `segment` (an id, the token or a stream name from the service
 * or a caller) can stand as one segment of a transfer path as it is: 1 to
 * VOTRANSFER_SEGMENT_MAX bytes, not "." or "..", and no byte that would end
 * the segment or change what the path means ('/', '\\', '?', '#', '%',
 * space, control bytes). Transfers refuse anything else with BRERR_INVAL
 * before any request is made. */
#define VOTRANSFER_SEGMENT_MAX 255
bool votransfer__segmentIsSafe(const char *segment);

#define VOTRANSFER_COOKIE_MAX 512
#define VOTRANSFER_AGENT_MAX 256
#define VOTRANSFER_HEADERS_MAX 4

/* The headers of one transfer as NULL-terminated name/value pairs, for
 * VoHTTPStream__newFromText or one BRHTTPRequest__addRequestHeader a pair.
 * The cookie value is wiped when the set goes out of scope. */
struct VoTransferHeaders {
    const char *pairs[2 * VOTRANSFER_HEADERS_MAX + 1] = {nullptr};
    int count = 0; /* pairs */
    char agent[VOTRANSFER_AGENT_MAX] = "";
    char purpose[32] = "";
    char cookie[VOTRANSFER_COOKIE_MAX] = "";
    char length[24] = "";

    VoTransferHeaders() = default;
    /* pairs points into the set itself: it stays where it was made. */
    VoTransferHeaders(const VoTransferHeaders &) = delete;
    VoTransferHeaders &operator=(const VoTransferHeaders &) = delete;
    ~VoTransferHeaders();
};

/* Fills h: for an import (`import`), "X-RIRevo-Agent" (the user agent, when
 * there is one) and "X-ZARediroZeze" ("<clientType>; purpose=import"); the
 * "Cookie" "valtoken=<token>;" unless token is NULL (it is in the path);
 * "Content-Length" when length >= 0. 0, or BRERR_NOSPACE for a token too
 * long for its cookie (h then holds no cookie). */
int votransfer__headers(VoTransferHeaders *h, bool import, int clientType, const char *token,
                        int64_t length);

#endif
