/* The embedded HTTP server's request parser and body framing over arbitrary
 * bytes: a client reads them through an in-memory transport (the first byte
 * picks how many arrive with the client's first buffer), or gets them as
 * the TCP server hands them over, in pieces (the first byte picks their
 * size) through onReceive and onData; a default handler reads the whole
 * body and answers in one of the framings. Nothing may crash, read outside
 * its buffers or leak. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/brlog.h"
#include "net/vohttpserver.h"

namespace {

/* Reads give the input in small pieces; writes are taken and dropped. */
class Transport final : public IVoStream {
public:
    Transport(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        if (pos_ >= n_)
            return 0;
        size_t take = n_ - pos_;
        if (take > len)
            take = len;
        if (take > 97)
            take = 97;
        memcpy(buf, d_ + pos_, take);
        pos_ += take;
        return (int)take;
    }
    int write(const void *, unsigned len) override { return (int)len; }
    int64_t seek(int64_t, int) override { return BRERR_UNSUPPORTED; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_UNSUPPORTED; }

private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

class Handler final : public IVoHTTPServerHandler {
public:
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int checkRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *r) override
    {
        const char *p = r->getPath();
        return (p && p[0] && p[1] == 'x') ? BRERR_NOTAUTH : 0;
    }
    int handleRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *r,
                      IVoHTTPServerResponse *w) override
    {
        char buf[300];
        int n, total = 0;
        while ((n = r->read(buf, sizeof buf)) > 0)
            total += n;
        char cookie[32];
        r->getCookie("id", cookie, sizeof cookie);
        r->getHeader("Host");
        switch (total % 3) {
        case 0:
            w->setHeader("Transfer-Encoding", "chunked");
            w->write("abc", 3);
            break;
        case 1:
            w->setHeader("Content-Length", "2");
            w->write("abc", 3);
            break;
        default:
            break;
        }
        return n < 0 ? n : 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static IVoHTTPServerExt *server = nullptr;
    static Handler handler;
    if (!server) {
        brlog__setLevel(0);
        if (VoHTTPServer__new(&server) < 0)
            abort();
        server->setDefaultHandler(&handler);
    }
    if (size < 1)
        return 0;
    int mode = data[0] & 64;
    size_t first = data[0] % 64;
    data++;
    size--;
    if (mode) {
        /* As the TCP server feeds a connection: pieces appended to its
         * buffer, onReceive after each, onData once it answers ready (the
         * socket is gone, so replies fail as to a vanished peer). */
        VoRef<IVoTCPServerClient> c;
        server->newClient(c.out(), nullptr, BRSOCKET_INVALID, nullptr, 0);
        if (!c)
            return 0;
        char buf[512];
        int len = 0;
        size_t pos = 0, piece = first + 1;
        while (pos < size) {
            size_t take = size - pos;
            if (take > piece)
                take = piece;
            if (take > sizeof buf - (size_t)len)
                take = sizeof buf - (size_t)len;
            memcpy(buf + len, data + pos, take);
            len += (int)take;
            pos += take;
            int wait = c->onReceive(buf, (int)sizeof buf, &len);
            if (wait < 0 || (wait != VOTCP_READY && len >= (int)sizeof buf))
                break;
            if (wait == VOTCP_READY && c->onData(buf, (int)sizeof buf, &len) != 0)
                break;
        }
        return 0;
    }
    if (first > size)
        first = size;
    Transport t(data + first, size - first);
    VoRef<IVoTCPServerClient> c;
    server->newClientFromBuffer(c.out(), nullptr, BRSOCKET_INVALID, &t, (const char *)data, 1024,
                                (int)first);
    return 0;
}
