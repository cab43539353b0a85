/* HTTP client benchmark against nginx on loopback, beside curl and wrk.
 *
 * Starts its own nginx (Debian's nginx-light: static files and the WebDAV
 * PUT method; a master and two workers) with a configuration of its own in
 * a private folder on tmpfs (/dev/shm), serving a bulk file and a 1 KiB file
 * in the clear, over TLS 1.2 only and over TLS 1.3 only (one port each;
 * certificates from the tests' CA maker). Both sides are measured the same
 * way: the client runs as a process of its own (httpdriver, beside this
 * program), started per run like curl and wrk, from the same file.
 *   - bulk GET and bulk PUT (of the file on disk) for each transport:
 *     httpdriver vs curl, both timed from start to exit, with the CPU time
 *     of each process (user + system) per GiB;
 *   - 1 KiB GETs on one kept-alive connection for a fixed time: httpdriver
 *     vs `wrk -t1 -c1`, plain and over both TLS versions;
 *   - 1 KiB GETs on 100 connections: 100 threads through the client's pool
 *     vs `wrk -t4 -c100`, plain and over TLS 1.3.
 * The two sides of each pair run back to back (the order alternating), so
 * both see the same machine load; each figure is the median of the runs,
 * each ratio the median of the paired ratios. Not a test: exit status 0
 * when every transfer completed, whatever the figures.
 *
 * Usage: httpbench [--size MiB] [--seconds S] [--runs N] [--only bulk|small]
 *                  [--cpus LIST]
 *   --only bulk   the bulk GET and PUT rows alone; --only small the rate rows
 *   --cpus LIST   everything (nginx and both sides) on these cores, as
 *                 taskset takes them ("2,3", "4-7"); by default on all */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/brthread.h"

extern char **environ;

namespace {

int64_t g_size = 1024ll << 20;
int g_seconds = 5;
int g_runs = 3;
bool g_bulk = true, g_small = true; /* which rows run (--only) */
std::string g_dir, g_driver;
pid_t g_nginx = -1;

/* The transports: one nginx port each. */
enum Transport { PLAIN, TLS12, TLS13, NTRANSPORTS };
const char *const kTransportName[NTRANSPORTS] = {"plain", "TLS1.2", "TLS1.3"};
int g_port[NTRANSPORTS];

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

/* What one process run cost. */
struct Cost {
    int status = -1;
    double wallMs = 0, cpuMs = 0;
};

/* Runs argv with stdout and stderr to /dev/null (or to `log`); its exit
 * status, wall time from spawn to exit and CPU time (user + system). */
Cost runCost(const std::vector<std::string> &args, const std::string &log = "/dev/null")
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Cost c;
    pid_t pid;
    int64_t t0 = brtime__getTicks();
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return c;
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    c.wallMs = (double)(brtime__getTicks() - t0);
    c.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return c;
}

int run(const std::vector<std::string> &args, const std::string &log = "/dev/null")
{
    return runCost(args, log).status;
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
    std::string servers;
    for (int t = 0; t < NTRANSPORTS; t++) {
        servers += "  server {\n    listen 127.0.0.1:" + std::to_string(g_port[t]) +
                   (t == PLAIN ? "" : " ssl") + ";\n";
        if (t != PLAIN)
            servers += std::string("    ssl_protocols ") + (t == TLS12 ? "TLSv1.2" : "TLSv1.3") +
                       ";\n";
        servers += "    root " + d + "/www;\n"
                   "    location / { dav_methods PUT; create_full_put_path on; }\n  }\n";
    }
    std::string text =
        std::string(geteuid() == 0 ? "user root;\n" : "") +
        "worker_processes 2;\ndaemon off;\n"
        "pid " + d + "/nginx.pid;\nerror_log " + d + "/logs/error.log warn;\n"
        "events { worker_connections 1024; }\n"
        "http {\n"
        "  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
        "  open_file_cache max=100;\n"
        "  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
        "  client_max_body_size 0;\n  client_body_buffer_size 1m;\n"
        "  client_body_temp_path " + d + "/tmp/body;\n"
        "  proxy_temp_path " + d + "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
        "  scgi_temp_path " + d + "/tmp/scgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
        "  default_type application/octet-stream;\n"
        "  ssl_certificate " + d + "/ca/server.pem;\n  ssl_certificate_key " + d + "/ca/server.key;\n"
        + servers +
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
        if (portOpen(g_port[PLAIN]) && portOpen(g_port[TLS12]) && portOpen(g_port[TLS13]))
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

std::string url(Transport t, const std::string &name)
{
    return std::string(t == PLAIN ? "http" : "https") + "://127.0.0.1:" + std::to_string(g_port[t]) +
           "/" + name;
}

std::string ca() { return g_dir + "/ca/ca.pem"; }

int64_t fileSize(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? (int64_t)sb.st_size : -1;
}

std::vector<std::string> curlBase(Transport t)
{
    std::vector<std::string> a = {"curl", "-s", "-f", "--http1.1"};
    if (t != PLAIN)
        a.insert(a.end(), {"--cacert", ca()});
    return a;
}

/* One side of a bulk pair: the process cost, after checking the result. */
Cost bulkGet(bool ours, Transport t)
{
    std::vector<std::string> a;
    if (ours) {
        a = {g_driver, "get", url(t, "big.bin"), std::to_string(g_size), ca()};
    } else {
        a = curlBase(t);
        a.insert(a.end(), {"-o", "/dev/null", url(t, "big.bin")});
    }
    Cost c = runCost(a);
    if (c.status != 0)
        fail(ours ? "httpdriver GET failed" : "curl GET failed");
    return c;
}

Cost bulkPut(bool ours, Transport t)
{
    std::string name = ours ? "up-ours.bin" : "up-curl.bin";
    std::string target = g_dir + "/www/" + name;
    unlink(target.c_str());
    std::vector<std::string> a;
    if (ours) {
        a = {g_driver, "put", url(t, name), g_dir + "/www/big.bin", ca()};
    } else {
        a = curlBase(t);
        a.insert(a.end(), {"-o", "/dev/null", "-T", g_dir + "/www/big.bin", url(t, name)});
    }
    Cost c = runCost(a);
    if (c.status != 0 || fileSize(target) != g_size)
        fail(ours ? "httpdriver PUT failed" : "curl PUT failed");
    unlink(target.c_str());
    return c;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* Requests per second of 1 KiB GETs on `conns` connections for g_seconds. */
double smallRate(bool ours, Transport t, int conns)
{
    std::string out = g_dir + "/logs/rate.out";
    unlink(out.c_str());
    std::string secs = std::to_string(g_seconds);
    if (ours) {
        Cost c = runCost({g_driver, "rate", url(t, "small.bin"), ca(), secs, std::to_string(conns)}, out);
        long long n = 0, ms = 0;
        if (c.status != 0 || sscanf(slurp(out).c_str(), "requests %lld ms %lld", &n, &ms) != 2 || ms <= 0)
            fail("httpdriver rate failed");
        return n * 1000.0 / (double)ms;
    }
    std::string threads = conns == 1 ? "1" : "4";
    Cost c = runCost({"wrk", "-t" + threads, "-c" + std::to_string(conns), "-d" + secs + "s",
                      url(t, "small.bin")}, out);
    std::string text = slurp(out);
    size_t at = text.find("Requests/sec:");
    if (c.status != 0 || at == std::string::npos || text.find("Non-2xx") != std::string::npos ||
        text.find("Socket errors") != std::string::npos)
        fail(("wrk failed: " + text).c_str());
    return atof(text.c_str() + at + 13);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
    std::string name;
    const char *unit;
    double ours, theirs, ratio; /* medians; ratio of the paired runs */
    const char *them;
    int goalDir; /* 1: ratio at least goal; -1: at most goal; 0: none */
    double goal;
};

/* Runs `one(ours)` g_runs times on each side, alternating which goes first,
 * into a row of medians. */
template <class F> Row paired(const std::string &name, const char *unit, const char *them, F one,
                              int goalDir = 0, double goal = 0)
{
    std::vector<double> o, c, r;
    for (int i = 0; i < g_runs; i++) {
        double a, b;
        if (i % 2 == 0) {
            a = one(true);
            b = one(false);
        } else {
            b = one(false);
            a = one(true);
        }
        o.push_back(a);
        c.push_back(b);
        r.push_back(b > 0 ? a / b : 0);
    }
    return {name, unit, median(o), median(c), median(r), them, goalDir, goal};
}

/* Pins this process, and so every process it starts, to the cores of
 * `list` ("2,3", "4-7", "0,2-3"): false when the list is not that. */
bool pinTo(const char *list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const char *p = list;
    for (;;) {
        char *end;
        long a = strtol(p, &end, 10), b = a;
        if (end == p || a < 0 || a >= CPU_SETSIZE)
            return false;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            if (end == p + 1 || b < a || b >= CPU_SETSIZE)
                return false;
            p = end;
        }
        for (long c = a; c <= b; c++)
            CPU_SET((int)c, &set);
        if (*p == 0)
            break;
        if (*p++ != ',')
            return false;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *cpus = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--size"))
            g_size = atoll(argv[i + 1]) << 20;
        else if (!strcmp(argv[i], "--seconds"))
            g_seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs"))
            g_runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--only")) {
            g_bulk = !strcmp(argv[i + 1], "bulk");
            g_small = !strcmp(argv[i + 1], "small");
        } else if (!strcmp(argv[i], "--cpus"))
            cpus = argv[i + 1];
    }
    if (g_size < kBuf || g_seconds < 1 || g_runs < 1 || !(g_bulk || g_small))
        fail("bad arguments");
    if (cpus && !pinTo(cpus))
        fail("--cpus: a list of cores such as 2,3 or 4-7, of this machine");
    signal(SIGPIPE, SIG_IGN);
    g_driver = (std::filesystem::path(argv[0]).parent_path() / "httpdriver").string();
    if (access(g_driver.c_str(), X_OK) != 0)
        fail(("no client driver at " + g_driver + " (build the httpdriver target)").c_str());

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
    writeFile(g_dir + "/www/small.bin", std::string(block.data(), 1024));

    for (int t = 0; t < NTRANSPORTS; t++) {
        bool again;
        do {
            g_port[t] = freePort();
            again = false;
            for (int u = 0; u < t; u++)
                again = again || g_port[u] == g_port[t];
        } while (again);
    }
    startNginx();

    char load[64] = "?";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (!fgets(load, sizeof load, f))
            strcpy(load, "?");
        fclose(f);
        load[strcspn(load, "\n")] = 0;
    }
    printf("httpbench: %lld MiB bulk files, 1 KiB small file, %d s per rate run, medians of %d "
           "paired runs; nginx (2 workers) on 127.0.0.1, tmpfs; cores %s; load %s\n\n",
           (long long)(g_size >> 20), g_seconds, g_runs, cpus ? cpus : "all", load);
    fflush(stdout);

    std::vector<Row> rows;
    size_t shown = 0; /* progress on standard error */
    double mib = (double)g_size / (1 << 20), gib = mib / 1024;
    for (int ti = 0; ti < NTRANSPORTS; ti++) {
        Transport t = (Transport)ti;
        std::string tn = kTransportName[t];
        /* Each bulk run gives two figures (rate and CPU): keep both. */
        for (int put = 0; g_bulk && put < 2; put++) {
            std::vector<double> cpu[2];
            const char *op = put ? "PUT" : "GET";
            Row rate = paired("bulk " + std::string(op) + " " + tn, "MiB/s", "curl", [&](bool ours) {
                Cost c = put ? bulkPut(ours, t) : bulkGet(ours, t);
                cpu[ours ? 0 : 1].push_back(c.cpuMs / gib);
                return mib * 1000 / c.wallMs;
            }, !put && t == PLAIN ? 1 : 0, 1.3);
            rows.push_back(rate);
            std::vector<double> r;
            for (size_t i = 0; i < cpu[0].size(); i++)
                r.push_back(cpu[0][i] / cpu[1][i]);
            rows.push_back({"  CPU per GiB", "ms", median(cpu[0]), median(cpu[1]), median(r), "curl",
                            t == PLAIN ? 0 : -1, 0.8});
        }
        if (g_small)
            rows.push_back(paired("1 KiB GET, 1 conn " + tn, "req/s", "wrk -t1 -c1",
                                  [&](bool ours) { return smallRate(ours, t, 1); }, 1, 1.0));
        if (g_small && t != TLS12)
            rows.push_back(paired("1 KiB GET, 100 conns " + tn, "req/s", "wrk -t4 -c100",
                                  [&](bool ours) { return smallRate(ours, t, 100); }, 1, 0.8));
        for (; shown < rows.size(); shown++)
            fprintf(stderr, "  %s: %.1f vs %.1f\n", rows[shown].name.c_str(), rows[shown].ours,
                    rows[shown].theirs);
    }

    printf("%-28s %12s %12s %-6s %-14s %7s %8s\n", "item", "httpdriver", "other", "unit", "other is",
           "ratio", "goal");
    bool allMet = true;
    for (auto &r : rows) {
        char goal[32] = "";
        if (r.goalDir) {
            bool met = r.goalDir > 0 ? r.ratio >= r.goal : r.ratio <= r.goal;
            allMet = allMet && met;
            snprintf(goal, sizeof goal, "%s%.2f %s", r.goalDir > 0 ? ">=" : "<=", r.goal,
                     met ? "met" : "MISSED");
        }
        printf("%-28s %12.1f %12.1f %-6s %-14s %7.2f %s\n", r.name.c_str(), r.ours, r.theirs, r.unit,
               r.them, r.ratio, goal);
    }
    printf("\n%s\n", allMet ? "every goal met" : "some goals missed");

    kill(g_nginx, SIGTERM);
    waitpid(g_nginx, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
