/* The HTTP client as a process of its own, for bench/httpbench: started
 * once per measured run exactly as curl and wrk are, so that both sides pay
 * the same process start, TLS set-up and file reads.
 *
 *   httpdriver get  URL SIZE CAFILE        bulk GET through the file stream
 *                                          (linear mode), SIZE bytes expected
 *   httpdriver put  URL FILE CAFILE        bulk PUT of FILE, read from disk
 *                                          in 1 MiB blocks, through the stream
 *   httpdriver rate URL CAFILE SECONDS CONNS
 *                                          GETs of URL (whole file) for
 *                                          SECONDS on CONNS threads, each
 *                                          taking its connection from one
 *                                          pool and giving it back after
 *                                          every request; prints
 *                                          "requests N ms M"
 *
 * Exit status 0 when every transfer completed. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/brhttp_ssl.h"
#include "net/vohttpconnpool.h"
#include "net/vohttpstream.h"

namespace {

const int kBuf = 1 << 20;

int usage()
{
    fprintf(stderr, "usage: httpdriver get URL SIZE CAFILE | put URL FILE CAFILE | "
                    "rate URL CAFILE SECONDS CONNS\n");
    return 2;
}

IVoHTTPStream *openStream(IVoHTTPConnPool *pool, const char *url, unsigned mode)
{
    IVoHTTPStream *st = nullptr;
    if (VoHTTPStream__newFromText(&st, pool, url, 0, mode, nullptr) < 0)
        return nullptr;
    return st;
}

int get(IVoHTTPConnPool *pool, const char *url, long long size)
{
    IVoHTTPStream *st = openStream(pool, url, VOHTTPSTREAM_MODE_LINEAR);
    if (!st)
        return 1;
    std::vector<char> buf(kBuf);
    long long total = 0;
    int r;
    while ((r = st->read(buf.data(), kBuf)) > 0)
        total += r;
    st->close();
    st->dnref();
    return r == 0 && total == size ? 0 : 1;
}

int put(IVoHTTPConnPool *pool, const char *url, const char *file)
{
    int fd = open(file, O_RDONLY);
    if (fd < 0)
        return 1;
    IVoHTTPStream *st = openStream(pool, url, 0);
    if (!st) {
        close(fd);
        return 1;
    }
    std::vector<char> buf(kBuf);
    bool ok = true;
    ssize_t n;
    while (ok && (n = read(fd, buf.data(), kBuf)) > 0) {
        for (ssize_t off = 0; ok && off < n;) {
            int w = st->write(buf.data() + off, (unsigned)(n - off));
            ok = w > 0;
            off += w;
        }
    }
    ok = ok && n == 0 && st->sync() == 0;
    st->dnref();
    close(fd);
    return ok ? 0 : 1;
}

/* One whole GET on a pooled connection: true when the body arrived. */
bool oneGet(IVoHTTPConnPool *pool, IVoURL *url, const char *path, char *buf, int size)
{
    BRHTTPConnection *c = nullptr;
    if (pool->getConnection(url, &c) < 0)
        return false;
    BRHTTPRequest *r = nullptr;
    bool ok = BRHTTPConnection__newRequest(c, &r, "GET", path, nullptr) == 0 &&
              BRHTTPRequest__receiveResponseHeader(r, nullptr, 0, nullptr, 0) == 200;
    int n;
    while (ok && (n = BRHTTPRequest__receiveResponseBody(r, buf, size)) != 0)
        ok = n > 0;
    if (r)
        BRHTTPRequest__destroy(r);
    pool->releaseConnection(url, c);
    return ok;
}

int rate(IVoHTTPConnPool *pool, const char *text, int seconds, int conns)
{
    VoRef<IVoURL> url;
    if (VoURL__new(url.out(), text) < 0)
        return 1;
    const char *path = VoURL__requestPath(url.get());
    std::atomic<long long> done{0};
    std::atomic<bool> failed{false}, stop{false};
    std::vector<std::thread> threads;
    int64_t t0 = brtime__getTicks();
    for (int i = 0; i < conns; i++)
        threads.emplace_back([&] {
            char buf[16384];
            long long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!oneGet(pool, url.get(), path, buf, sizeof buf)) {
                    failed = true;
                    break;
                }
                mine++;
            }
            done += mine;
        });
    while (!failed && brtime__getTicks() - t0 < seconds * 1000LL)
        usleep(10000);
    stop = true;
    for (auto &t : threads)
        t.join();
    int64_t ms = brtime__getTicks() - t0;
    printf("requests %lld ms %lld\n", done.load(), (long long)ms);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    signal(SIGPIPE, SIG_IGN);
    brlog__setLevel(BRLOG_WARNING);
    const char *mode = argv[1];
    const char *ca = !strcmp(mode, "rate") ? argv[3] : argv[4];
    if (brhttp_ssl__init(ca, nullptr) < 0) {
        fprintf(stderr, "httpdriver: TLS set-up failed\n");
        return 1;
    }
    IVoHTTPConnPool *pool = nullptr;
    if (VoHTTPConnPool__new(&pool, nullptr, -1, 256) < 0)
        return 1;
    int rc;
    if (!strcmp(mode, "get"))
        rc = get(pool, argv[2], atoll(argv[3]));
    else if (!strcmp(mode, "put"))
        rc = put(pool, argv[2], argv[3]);
    else if (!strcmp(mode, "rate") && argc >= 6)
        rc = rate(pool, argv[2], atoi(argv[4]), atoi(argv[5]));
    else
        rc = usage();
    pool->dnref();
    brhttp_ssl__cleanup();
    return rc;
}
