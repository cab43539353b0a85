/* Throughput benchmark of the HTTP file stream against nginx on loopback,
 * beside curl doing the same transfers in the same run.
 *
 * Starts its own nginx (Debian's nginx-light: static files and the WebDAV
 * PUT method) with a configuration of its own in a private folder on tmpfs
 * (/dev/shm), serving a 1 GiB file in the clear and over TLS (certificates
 * from the tests' CA maker). Measures, each the best of a few runs:
 *   - bulk GET of the file: VoHTTPStream in linear mode vs curl;
 *   - bulk PUT of 1 GiB: VoHTTPStream sequential writes vs curl -T;
 *   - 10000 small GETs on one kept-alive connection: VoHTTPStream ranged
 *     reads through the connection pool vs one curl run over 10000 URLs.
 * Our runs and curl's alternate, so both see the same machine load. Prints
 * each figure and the ratio to curl. Not a test: exit status 0 when
 * every transfer completed, whatever the figures.
 *
 * Usage: httpbench [--size MiB] [--small N] [--runs N] */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"
#include "net/brhttp_ssl.h"
#include "net/vohttpconnpool.h"
#include "net/vohttpstream.h"

extern char **environ;

namespace {

int64_t g_size = 1024ll << 20;
int g_small = 10000;
int g_runs = 3;
std::string g_dir;
int g_port = 0, g_tlsPort = 0;
pid_t g_nginx = -1;

const int kBuf = 1 << 20;

void fail(const char *what)
{
    fprintf(stderr, "httpbench: %s\n", what);
    if (g_nginx > 0) {
        kill(g_nginx, SIGTERM);
        waitpid(g_nginx, nullptr, 0);
    }
    if (!g_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
    exit(1);
}

/* Runs argv with stdout and stderr to /dev/null (or to `log`); exit status. */
int run(const std::vector<std::string> &args, const std::string &log = "/dev/null")
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) < 0 || getsockname(fd, (sockaddr *)&a, &l) < 0)
        fail("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

bool portOpen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

void writeFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size())
        fail(("cannot write " + path).c_str());
    fclose(f);
}

void makeBigFile(const std::string &path, const std::vector<char> &block)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        fail("cannot create the big file");
    for (int64_t done = 0; done < g_size; done += kBuf)
        if (fwrite(block.data(), 1, kBuf, f) != (size_t)kBuf)
            fail("cannot fill the big file");
    fclose(f);
}

void startNginx()
{
    std::string conf = g_dir + "/nginx.conf";
    std::string d = g_dir;
    std::string text =
        std::string(geteuid() == 0 ? "user root;\n" : "") +
        "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        "pid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log warn;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
        "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
        "  client_max_body_size 0;\n  client_body_buffer_size 1m;\n"
        "  client_body_temp_path " + d + "/tmp/body;\n"
        "  proxy_temp_path " + d + "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
        "  scgi_temp_path " + d + "/tmp/scgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
        "  default_type application/octet-stream;\n"
        "  ssl_certificate " + d + "/ca/server.pem;\n  ssl_certificate_key " + d + "/ca/server.key;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(g_port) + ";\n"
        "    listen 127.0.0.1:" + std::to_string(g_tlsPort) + " ssl;\n"
        "    root " + d + "/www;\n"
        "    location / { dav_methods PUT; create_full_put_path on; }\n"
        "  }\n"
        "}\n";
    writeFile(conf, text);
    std::vector<std::string> args = {"nginx", "-p", d + "/", "-c", conf, "-e", d + "/logs/error.log"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = d + "/logs/nginx.out";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    int rc = posix_spawnp(&g_nginx, "nginx", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        fail("cannot start nginx (is nginx-light installed?)");
    for (int i = 0; i < 500; i++) {
        if (portOpen(g_port) && portOpen(g_tlsPort))
            return;
        int st;
        if (waitpid(g_nginx, &st, WNOHANG) == g_nginx) {
            g_nginx = -1;
            fail(("nginx ended at start; see " + d + "/logs").c_str());
        }
        usleep(10000);
    }
    fail("nginx did not start listening");
}

std::string url(bool tls, const std::string &name)
{
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(tls ? g_tlsPort : g_port) + "/" + name;
}

IVoHTTPStream *openStream(IVoHTTPConnPool *pool, const std::string &u, unsigned mode)
{
    IVoHTTPStream *st = nullptr;
    if (VoHTTPStream__newFromText(&st, pool, u.c_str(), 0, mode, nullptr) < 0)
        fail("cannot make a stream");
    return st;
}

/* Best times (ms) of `ours` and `theirs`, run in turns so that both see the
 * same machine load; each returns false on a failed transfer. */
template <class A, class B> void bestPair(A ours, B theirs, const char *what, int64_t *o,
                                          int64_t *c)
{
    *o = *c = -1;
    for (int i = 0; i < g_runs; i++) {
        for (int side = 0; side < 2; side++) {
            int64_t t0 = brtime__getTicks();
            if (!(side == 0 ? ours() : theirs()))
                fail(what);
            int64_t ms = brtime__getTicks() - t0;
            if (ms < 1)
                ms = 1;
            int64_t *slot = side == 0 ? o : c;
            if (*slot < 0 || ms < *slot)
                *slot = ms;
        }
    }
}

bool oursGet(IVoHTTPConnPool *pool, bool tls, std::vector<char> &buf)
{
    IVoHTTPStream *st = openStream(pool, url(tls, "big.bin"), VOHTTPSTREAM_MODE_LINEAR);
    int64_t total = 0;
    int r;
    while ((r = st->read(buf.data(), kBuf)) > 0)
        total += r;
    st->close();
    st->dnref();
    return r == 0 && total == g_size;
}

int64_t fileSize(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? (int64_t)sb.st_size : -1;
}

bool oursPut(IVoHTTPConnPool *pool, bool tls, const std::vector<char> &block)
{
    std::string target = g_dir + "/www/up-ours.bin";
    unlink(target.c_str());
    IVoHTTPStream *st = openStream(pool, url(tls, "up-ours.bin"), 0);
    bool ok = true;
    for (int64_t done = 0; ok && done < g_size;) {
        int w = st->write(block.data(), (unsigned)kBuf);
        if (w <= 0)
            ok = false;
        else
            done += w;
    }
    ok = st->sync() == 0 && ok;
    st->dnref();
    ok = ok && fileSize(target) == g_size;
    unlink(target.c_str());
    return ok;
}

std::vector<std::string> curlBase(bool tls)
{
    std::vector<std::string> a = {"curl", "-s", "-f", "--http1.1"};
    if (tls) {
        a.push_back("--cacert");
        a.push_back(g_dir + "/ca/ca.pem");
    }
    return a;
}

bool curlGet(bool tls)
{
    auto a = curlBase(tls);
    a.insert(a.end(), {"-o", "/dev/null", url(tls, "big.bin")});
    return run(a) == 0;
}

bool curlPut(bool tls)
{
    std::string target = g_dir + "/www/up-curl.bin";
    unlink(target.c_str());
    auto a = curlBase(tls);
    a.insert(a.end(), {"-o", "/dev/null", "-T", g_dir + "/www/big.bin", url(tls, "up-curl.bin")});
    bool ok = run(a) == 0 && fileSize(target) == g_size;
    unlink(target.c_str());
    return ok;
}

bool oursSmall(IVoHTTPConnPool *pool, bool tls)
{
    IVoHTTPStream *st = openStream(pool, url(tls, "small.bin"), 0);
    char buf[128];
    bool ok = true;
    for (int i = 0; ok && i < g_small; i++)
        ok = st->pread(buf, 100, 0) == 100;
    st->dnref();
    return ok;
}

bool curlSmall(bool tls)
{
    std::string cfg = g_dir + "/small.curlrc";
    std::string text;
    for (int i = 0; i < g_small; i++)
        text += "url = \"" + url(tls, "small.bin") + "\"\noutput = \"/dev/null\"\n";
    writeFile(cfg, text);
    auto a = curlBase(tls);
    a.insert(a.end(), {"-K", cfg});
    return run(a) == 0;
}

struct Row {
    std::string name;
    double ours, curl; /* per second */
    const char *unit;
    double goal;
};

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--size"))
            g_size = atoll(argv[i + 1]) << 20;
        else if (!strcmp(argv[i], "--small"))
            g_small = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs"))
            g_runs = atoi(argv[i + 1]);
    }
    if (g_size < kBuf || g_small < 1 || g_runs < 1)
        fail("bad arguments");
    signal(SIGPIPE, SIG_IGN);
    brlog__setLevel(BRLOG_WARNING);

    char tmpl[] = "/dev/shm/qbbench-XXXXXX";
    if (!mkdtemp(tmpl))
        fail("cannot make the folder on /dev/shm");
    g_dir = tmpl;
    chmod(g_dir.c_str(), 0755);
    for (const char *sub : {"/www", "/tmp", "/logs", "/ca"})
        mkdir((g_dir + sub).c_str(), 0755);
    if (run({QB_SOURCE_DIR "/tests/standin/make-test-ca", g_dir + "/ca"}) != 0)
        fail("cannot make the certificates");

    std::vector<char> block(kBuf);
    for (int i = 0; i < kBuf; i++)
        block[i] = (char)('A' + (i * 31 + i / 4093) % 57);
    makeBigFile(g_dir + "/www/big.bin", block);
    writeFile(g_dir + "/www/small.bin", std::string(block.data(), 100));

    g_port = freePort();
    g_tlsPort = freePort();
    while (g_tlsPort == g_port)
        g_tlsPort = freePort();
    startNginx();
    if (brhttp_ssl__init((g_dir + "/ca/ca.pem").c_str(), nullptr) < 0)
        fail("TLS set-up failed");
    IVoHTTPConnPool *pool = nullptr;
    if (VoHTTPConnPool__new(&pool, nullptr, -1, 64) < 0)
        fail("no pool");

    printf("httpbench: %lld MiB bulk transfers, %d small requests, best of %d runs, nginx on "
           "127.0.0.1 (tmpfs)\n\n", (long long)(g_size >> 20), g_small, g_runs);
    std::vector<char> buf(kBuf);
    std::vector<Row> rows;
    double mib = (double)g_size / (1 << 20);
    for (bool tls : {false, true}) {
        const char *s = tls ? "TLS  " : "plain";
        int64_t o, c;
        bestPair([&] { return oursGet(pool, tls, buf); }, [&] { return curlGet(tls); },
                 "GET failed", &o, &c);
        rows.push_back({std::string("bulk GET  ") + s, mib * 1000 / o, mib * 1000 / c, "MiB/s", 0.9});
        bestPair([&] { return oursPut(pool, tls, block); }, [&] { return curlPut(tls); },
                 "PUT failed", &o, &c);
        rows.push_back({std::string("bulk PUT  ") + s, mib * 1000 / o, mib * 1000 / c, "MiB/s", 0.9});
        bestPair([&] { return oursSmall(pool, tls); }, [&] { return curlSmall(tls); },
                 "small requests failed", &o, &c);
        rows.push_back({std::string("small GET ") + s, g_small * 1000.0 / o, g_small * 1000.0 / c,
                        "req/s", 1.0});
    }

    printf("%-16s %14s %14s %8s %6s  %s\n", "transfer", "VoHTTPStream", "curl", "ratio", "goal", "");
    bool allMet = true;
    for (auto &r : rows) {
        double ratio = r.ours / r.curl;
        bool met = ratio >= r.goal;
        allMet = allMet && met;
        printf("%-16s %10.1f %-5s %8.1f %-5s %6.2f %6.2f  %s\n", r.name.c_str(), r.ours, r.unit,
               r.curl, r.unit, ratio, r.goal, met ? "met" : "MISSED");
    }
    printf("\n%s\n", allMet ? "every goal met" : "some goals missed");

    pool->dnref();
    brhttp_ssl__cleanup();
    kill(g_nginx, SIGTERM);
    waitpid(g_nginx, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
