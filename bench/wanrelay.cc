/* The WAN benchmark's link (bench/wanbench runs it where the kernel has no
 * netem): a relay between two TUN devices, each made in a network namespace
 * of its own, that passes every IP packet from one to the other through an
 * emulated line (bench/wanlink.h: a drop-tail queue, the serialisation time
 * at the line's rate, the one-way delay), each direction on a line of its
 * own.
 *
 *   wanrelay --ns-a PATH --dev-a NAME --ns-b PATH --dev-b NAME
 *            [--delay-ms MS] [--rate-mbit N] [--queue-kib N] [--stats FILE]
 *
 * PATH is a namespace file (/run/netns/NAME, /proc/PID/ns/net). The devices
 * are made down and without addresses: the caller sets them up (MTU at most
 * 1500: larger packets are dropped and counted). Prints "READY" once both
 * exist. On SIGUSR1 it writes its counts to FILE (atomically, with a number
 * that grows with each write); SIGTERM, SIGINT and SIGHUP end it, and it
 * prints the counts on standard output as it goes. The counts include how
 * late packets left against when they were due (the machine's load shows
 * there). Needs CAP_NET_ADMIN and CAP_SYS_ADMIN (setns); with
 * CAP_SYS_NICE it runs as a real-time task with a timer slack of 1 ns, so
 * that a busy machine delays its packets as little as may be. One thread;
 * it reads at most WANRELAY_BURST packets from a device before it looks at
 * the other, so neither direction starves the other. */
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench/wanlink.h"
#include "core/voobj.h"

#define WANRELAY_BURST 64             /* packets read from one device in a row */
#define WANRELAY_READ_MAX 65536       /* the read buffer: any packet a TUN hands over */
#define WANRELAY_DIRECTIONS 2
#define WANRELAY_RT_PRIORITY 50       /* SCHED_FIFO priority, above ordinary tasks */

namespace {

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t statsWanted = 0;

void onStop(int sig)
{
    stopSignal = sig;
}

void onStats(int)
{
    statsWanted = 1;
}

int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * WANLINK_NS_PER_SEC + ts.tv_nsec;
}

int usage()
{
    fprintf(stderr, "usage: wanrelay --ns-a PATH --dev-a NAME --ns-b PATH --dev-b NAME\n"
                    "                [--delay-ms MS] [--rate-mbit N] [--queue-kib N]"
                    " [--stats FILE]\n");
    return 2;
}

/* Makes the TUN device `name` in the namespace at `nsPath` and answers its
 * descriptor (non-blocking); the caller's namespace is restored before it
 * returns. BRERR_IO (said on standard error) when any step fails. */
int openTun(const char *nsPath, const char *name)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (strlen(name) >= sizeof ifr.ifr_name) {
        fprintf(stderr, "wanrelay: device name too long: %s\n", name);
        return BRERR_IO;
    }
    memcpy(ifr.ifr_name, name, strlen(name));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(nsPath, O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (home < 0 || ns < 0 || setns(ns, CLONE_NEWNET) < 0) {
        fprintf(stderr, "wanrelay: namespace %s: %s\n", nsPath, strerror(errno));
    } else {
        fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
            fprintf(stderr, "wanrelay: TUN %s: %s\n", name, strerror(errno));
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        if (setns(home, CLONE_NEWNET) < 0) {
            fprintf(stderr, "wanrelay: back to our namespace: %s\n", strerror(errno));
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    if (ns >= 0)
        close(ns);
    if (home >= 0)
        close(home);
    return fd >= 0 ? fd : BRERR_IO;
}

struct Direction {
    const char *name;   /* "a>b" */
    int in = -1;        /* the device packets come from */
    int out = -1;       /* and the one they go to */
    WanLink link;
    uint64_t writeFailed = 0;
    uint64_t sent = 0;          /* packets written out */
    int64_t lateSumNs = 0;      /* how late they left, in all */
    int64_t lateMaxNs = 0;
};

void printCounts(FILE *f, const Direction *dirs, uint64_t seq)
{
    fprintf(f, "seq %llu\n", (unsigned long long)seq);
    for (int i = 0; i < WANRELAY_DIRECTIONS; i++) {
        const WanLinkCounts &c = dirs[i].link.counts();
        const Direction &d = dirs[i];
        fprintf(f, "%s packets %llu bytes %llu dropped %llu dropped_bytes %llu too_big %llu "
                   "write_failed %llu late_avg_us %lld late_max_us %lld\n",
                d.name, (unsigned long long)c.packets, (unsigned long long)c.bytes,
                (unsigned long long)c.dropped, (unsigned long long)c.droppedBytes,
                (unsigned long long)c.tooBig, (unsigned long long)d.writeFailed,
                (long long)(d.sent ? d.lateSumNs / (int64_t)d.sent / 1000 : 0),
                (long long)(d.lateMaxNs / 1000));
    }
}

/* The counts into `path`, through a file beside it renamed into place. */
void writeStats(const std::string &path, const Direction *dirs, uint64_t seq)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        fprintf(stderr, "wanrelay: %s: %s\n", tmp.c_str(), strerror(errno));
        return;
    }
    printCounts(f, dirs, seq);
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
        fprintf(stderr, "wanrelay: %s: %s\n", path.c_str(), strerror(errno));
}

/* Sends every packet that is due; a device that takes none (gone down,
 * full) loses it, counted, as a line does. */
void deliver(Direction &d, int64_t now)
{
    size_t len = 0;
    while (const uint8_t *p = d.link.due(now, &len)) {
        int64_t late = now - d.link.nextDue();
        if (write(d.out, p, len) != (ssize_t)len) {
            d.writeFailed++;
        } else {
            d.sent++;
            d.lateSumNs += late;
            if (late > d.lateMaxNs)
                d.lateMaxNs = late;
        }
        d.link.pop();
    }
}

/* Reads at most WANRELAY_BURST packets from the direction's device: 0, or
 * BRERR_IO when the device fails (a failure that would repeat at once). */
int take(Direction &d, uint8_t *buf)
{
    for (int i = 0; i < WANRELAY_BURST; i++) {
        ssize_t n = read(d.in, buf, WANRELAY_READ_MAX);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;        /* drained */
        if (n <= 0)
            return BRERR_IO;
        d.link.offer(nowNs(), buf, (size_t)n);
    }
    return 0;
}

int parseCount(const char *s, long long lo, long long hi, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi)
        return BRERR_INVAL;
    *out = v;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *nsA = nullptr, *devA = nullptr, *nsB = nullptr, *devB = nullptr;
    std::string statsPath;
    long long delayMs = 25, rateMbit = 100, queueKiB = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *opt = argv[i], *val = argv[i + 1];
        int rc = 0;
        if (!strcmp(opt, "--ns-a"))
            nsA = val;
        else if (!strcmp(opt, "--dev-a"))
            devA = val;
        else if (!strcmp(opt, "--ns-b"))
            nsB = val;
        else if (!strcmp(opt, "--dev-b"))
            devB = val;
        else if (!strcmp(opt, "--stats"))
            statsPath = val;
        else if (!strcmp(opt, "--delay-ms"))
            rc = parseCount(val, 0, 10000, &delayMs);
        else if (!strcmp(opt, "--rate-mbit"))
            rc = parseCount(val, 1, 100000, &rateMbit);
        else if (!strcmp(opt, "--queue-kib"))
            rc = parseCount(val, 0, 1 << 20, &queueKiB);
        else
            return usage();
        if (rc < 0)
            return usage();
    }
    if (argc % 2 == 0 || !nsA || !devA || !nsB || !devB)
        return usage();

    WanLinkConfig cfg;
    cfg.delayNs = delayMs * 1000000LL;
    cfg.rateBitsPerSec = rateMbit * 1000000LL;
    /* By default the buffer holds one round trip's worth at the line's
     * rate (a bandwidth-delay product), as a router's is often sized. */
    cfg.queueBytes = queueKiB >= 0 ? queueKiB * 1024
                                   : cfg.rateBitsPerSec / 8 * 2 * delayMs / 1000;
    Direction dirs[WANRELAY_DIRECTIONS];
    dirs[0].name = "a>b";
    dirs[1].name = "b>a";
    for (Direction &d : dirs) {
        if (d.link.init(cfg) < 0) {
            fprintf(stderr, "wanrelay: no room for the link's slots\n");
            return 1;
        }
    }

    /* The signals wait while we work and arrive only inside ppoll. */
    sigset_t block, during;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &during);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = onStats;
    sigaction(SIGUSR1, &sa, nullptr);
    sigdelset(&during, SIGTERM);
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGHUP);
    sigdelset(&during, SIGUSR1);

    /* Timely wake-ups: a real-time task with the finest timer slack. Not
     * allowed (no CAP_SYS_NICE): an ordinary task, said once. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = WANRELAY_RT_PRIORITY;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
        fprintf(stderr, "wanrelay: not a real-time task (%s): a busy machine delays packets\n",
                strerror(errno));

    int fdA = openTun(nsA, devA);
    int fdB = fdA >= 0 ? openTun(nsB, devB) : BRERR_IO;
    if (fdA < 0 || fdB < 0)
        return 1;
    dirs[0].in = fdA;
    dirs[0].out = fdB;
    dirs[1].in = fdB;
    dirs[1].out = fdA;
    printf("READY\n");
    fflush(stdout);

    static uint8_t buf[WANRELAY_READ_MAX];
    uint64_t seq = 0;
    while (!stopSignal) {
        if (statsWanted) {
            statsWanted = 0;
            if (!statsPath.empty())
                writeStats(statsPath, dirs, ++seq);
        }
        int64_t now = nowNs();
        for (Direction &d : dirs)
            deliver(d, now);
        int64_t next = -1;
        for (Direction &d : dirs) {
            int64_t due = d.link.nextDue();
            if (due >= 0 && (next < 0 || due < next))
                next = due;
        }
        struct timespec wait, *waitp = nullptr;
        if (next >= 0) {
            int64_t left = next > now ? next - now : 0;
            wait.tv_sec = left / WANLINK_NS_PER_SEC;
            wait.tv_nsec = left % WANLINK_NS_PER_SEC;
            waitp = &wait;
        }
        struct pollfd pfd[WANRELAY_DIRECTIONS] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
        int n = ppoll(pfd, WANRELAY_DIRECTIONS, waitp, &during);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "wanrelay: poll: %s\n", strerror(errno));
            break;
        }
        for (int i = 0; n > 0 && i < WANRELAY_DIRECTIONS; i++) {
            if ((pfd[i].revents & (POLLERR | POLLHUP | POLLNVAL)) ||
                ((pfd[i].revents & POLLIN) && take(dirs[i], buf) < 0)) {
                fprintf(stderr, "wanrelay: device %s failed\n", i ? devB : devA);
                stopSignal = SIGHUP;
            }
        }
    }
    if (!statsPath.empty())
        writeStats(statsPath, dirs, ++seq);
    printCounts(stdout, dirs, seq);
    close(fdA);
    close(fdB);
    return 0;
}
