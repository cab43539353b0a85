/* The UI-server benchmark's server: one page served through the embedded
 * HTTP server on the TCP server component, on 127.0.0.1, as the
 * application's pages are. Every path gets the page's bytes.
 *
 * Prints "port N" once listening, then serves until its standard input
 * ends (or SIGTERM/SIGINT). bench/uibench runs it beside nginx.
 *
 * Usage: uiserve --page FILE [--port N] [--connections N] [--workers N] */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/brlog.h"
#include "net/votcpserver.h"

namespace {

class PageHandler final : public IVoHTTPServerHandler {
public:
    explicit PageHandler(std::string page) : page_(std::move(page))
    {
        length_ = std::to_string(page_.size());
    }
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int checkRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *) override { return 0; }
    int handleRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *,
                      IVoHTTPServerResponse *w) override
    {
        w->setHeader("Content-Type", "text/html; charset=utf-8");
        w->setHeader("Content-Length", length_.c_str());
        int r = w->write(page_.data(), (unsigned)page_.size());
        return r < 0 ? r : 0;
    }

private:
    std::string page_;
    std::string length_;
};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

} // namespace

int main(int argc, char **argv)
{
    const char *pagePath = nullptr;
    int port = 0;
    VoTCPServerLimits limits = {};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--page"))
            pagePath = argv[i + 1];
        else if (!strcmp(argv[i], "--port"))
            port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--connections"))
            limits.maxConnections = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--workers"))
            limits.workers = atoi(argv[i + 1]);
    }
    if (!pagePath) {
        fprintf(stderr, "usage: uiserve --page FILE [--port N] [--connections N] [--workers N]\n");
        return 2;
    }
    FILE *f = fopen(pagePath, "rb");
    if (!f) {
        fprintf(stderr, "uiserve: cannot open %s\n", pagePath);
        return 1;
    }
    std::string page;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        page.append(buf, n);
    fclose(f);

    /* Access lines off, as nginx's are in the benchmark. */
    brlog__setLevel(BRLOG_WARNING);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    PageHandler handler(page);
    VoRef<IVoHTTPServerExt> http;
    VoTCPServer *tcp = nullptr;
    int rc = VoHTTPServer__new(http.out());
    if (rc == 0)
        rc = http->setDefaultHandler(&handler);
    if (rc == 0)
        rc = VoTCPServer__start(http.get(), "127.0.0.1", port, &limits, &tcp);
    if (rc < 0) {
        fprintf(stderr, "uiserve: cannot serve: %d (%s)\n", rc, brstrerror(rc));
        return 1;
    }
    printf("port %d\n", VoTCPServer__port(tcp));
    fflush(stdout);
    while (!g_stop && read(0, buf, sizeof buf) > 0) {
    }
    VoTCPServer__stop(tcp);
    http->setDefaultHandler(nullptr);
    return 0;
}
