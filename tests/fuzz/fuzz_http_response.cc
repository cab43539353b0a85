/* Feeds arbitrary bytes as the server's answer to the HTTP client's
 * response reader: header, body (Content-Length, chunked, to the end) and
 * the keep-alive drain at destroy; and the same bytes to the log masking.
 * The first byte picks the method and the size of the reads. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "net/brhttp.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t size, pos;
    int step;
};
Feed g_feed;

int fakeDestroy(brhttp_transport_t *t)
{
    delete t;
    return 0;
}
int fakeConnect(brhttp_transport_t *t, const char *)
{
    static brsocket_rec dummy; /* never used: every call goes to the transport */
    t->conn->sock = &dummy;
    return 0;
}
int fakeClose(brhttp_transport_t *t)
{
    t->conn->sock = BRHTTP_NOSOCK;
    return 0;
}
int fakeRead(brhttp_transport_t *, void *buf, int len)
{
    size_t left = g_feed.size - g_feed.pos;
    size_t n = (size_t)len < left ? (size_t)len : left;
    if (n > (size_t)g_feed.step)
        n = (size_t)g_feed.step;
    memcpy(buf, g_feed.data + g_feed.pos, n);
    g_feed.pos += n;
    return (int)n;
}
int fakeWrite(brhttp_transport_t *, const void *, int len) { return len; }
int fakeWritev(brhttp_transport_t *, const brhttp_iovec_s *v, int count)
{
    int total = 0;
    for (int i = 0; i < count; i++)
        total += v[i].len;
    return total;
}
int fakeAccepts(brhttp_transport_provider_t *, BRHTTPConnection *) { return 1; }
int fakeCreate(brhttp_transport_provider_t *, BRHTTPConnection *c, brhttp_transport_t **out)
{
    *out = new brhttp_transport_t{fakeDestroy, fakeConnect, fakeClose, fakeRead, fakeWrite, fakeWritev, c};
    return 0;
}
brhttp_transport_provider_t g_provider = {fakeAccepts, fakeCreate};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool registered = brhttp__registerTransportProvider(&g_provider) == 0;
    if (!registered || size < 1)
        return 0;
    char masked[512];
    brhttp__maskForLog((const char *)data, (int)(size < 2048 ? size : 2048), masked, sizeof masked);
    g_feed = {data + 1, size - 1, 0, 1 + (data[0] & 0x3f) * 37};
    BRHTTPConnection *c = nullptr;
    if (BRHTTPConnection__new(&c, "http", "fuzz.test", 80, 0, 1000, 1000, 1000) < 0)
        return 0;
    BRHTTPRequest *r = nullptr;
    if (BRHTTPConnection__newRequest(c, &r, (data[0] & 0x40) ? "HEAD" : "GET", "/", nullptr) == 0) {
        if (BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0) > 0) {
            BRHTTPRequest__getResponseHeader(r, "content-type");
            char buf[1500];
            for (int i = 0; i < 100000; i++)
                if (BRHTTPRequest__receiveResponseBody(r, (data[0] & 0x80) ? nullptr : buf,
                                                       sizeof buf) <= 0)
                    break;
        }
        BRHTTPRequest__destroy(r);
    }
    BRHTTPConnection__destroy(c);
    return 0;
}
