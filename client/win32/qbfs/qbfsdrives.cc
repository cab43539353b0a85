#include "client/win32/qbfs/qbfsdrives.h"

#include "client/win32/qbfs/qbfs_cmdline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"
#include "platform/dokanze.h"
#include "platform/winmsg.h"

extern char **environ;

#define TAG "QBFS"

namespace {

/* Bounds on --killall: rounds of posting, and the pause between them. */
const int kKillAllRounds = 250;
const int kKillAllPauseMs = 20;

/* Drive types as the letter choice logs them. */
const unsigned kDriveNoRootDir = 1;
const unsigned kDriveRemote = 4;

bool sameText(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return strcmp(a, b) == 0;
}

const char *str(IVoMap *m, const char *key)
{
    return m ? m->getString(key) : nullptr;
}

/* A letter is taken by a live child record or by the outside probe. */
int tableProbe(char16_t letter, void *ctx)
{
    const QBFSMulti *m = (const QBFSMulti *)ctx;
    for (const QBFSMountRecord &r : m->rec)
        if (r.pid && r.letter == letter)
            return 1;
    return m->probe ? m->probe(letter, m->probeCtx) : 0;
}

/* Non-blocking reap: 1 when the child has ended (it is then reaped). */
int reaped(pid_t pid)
{
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

void clearRecord(QBFSMountRecord *r)
{
    brlog(TAG, BRLOG_INFO, "MULTI: Reaped %lu\n", (unsigned long)r->pid);
    *r = QBFSMountRecord();
}

/* Whether two children are of the same view: the shared folders (no
 * record) or the same device and service ids. */
bool sameView(IVoMap *a, IVoMap *b)
{
    if (!a || !b)
        return !a && !b;
    return sameText(str(a, "deviceid"), str(b, "deviceid")) &&
           sameText(str(a, "serviceid"), str(b, "serviceid"));
}

QBFSRestart *findRestart(QBFSMulti *m, IVoMap *service)
{
    for (QBFSRestart &p : m->restart)
        if (p.kind && sameView(p.service.get(), service))
            return &p;
    return nullptr;
}

/* The wait before the next start of a view whose children ended quickly
 * `quickEnds` times in a row. */
int64_t backOffMs(int quickEnds)
{
    int64_t ms = QBFS_RESTART_FIRST_MS;
    for (int i = 1; i < quickEnds && ms < QBFS_RESTART_MAX_MS; i++)
        ms *= 2;
    return ms < QBFS_RESTART_MAX_MS ? ms : QBFS_RESTART_MAX_MS;
}

/* Schedules the start of a view's child at `due` (replacing a waiting
 * one). The table has one place per record, so there is always room. */
void scheduleRestart(QBFSMulti *m, IVoMap *service, int64_t due, int quickEnds)
{
    QBFSRestart *p = findRestart(m, service);
    for (int i = 0; !p && i < QBFS_MAX_CHILDREN; i++)
        if (!m->restart[i].kind)
            p = &m->restart[i];
    if (!p)
        return;
    p->kind = service ? QBFS_SERVICE_ADDED : QBFS_JUST_SHARES;
    p->service = VoRef<IVoMap>::retain(service);
    p->due = due;
    p->quickEnds = quickEnds;
}

/* A child that ended on its own (already reaped): its record and letter
 * are freed, and a new child of its view is scheduled after the back-off. */
void childEnded(QBFSMulti *m, QBFSMountRecord *r)
{
    int64_t now = brtime__getTicks();
    bool quick = now - r->started < QBFS_CHILD_STABLE_MS;
    int quickEnds = quick ? r->quickEnds + 1 : 0;
    int64_t wait = quick ? backOffMs(quickEnds) : 0;
    brlog(TAG, BRLOG_WARNING, "MULTI: Process %lu '%c' [%s][%s] ended; a new one in %lld ms\n",
          (unsigned long)r->pid, (int)r->letter, str(r->service.get(), "deviceid"),
          str(r->service.get(), "serviceid"), (long long)wait);
    scheduleRestart(m, r->service.get(), now + wait, quickEnds);
    clearRecord(r);
}

/* 1 when the child's window took the quit, 0 when it has no window yet. */
int postQuit(pid_t pid)
{
    winmsg_hwnd h;
    return winmsg__find(QBFS_CHILD_CLASS, pid, &h) == 0 && winmsg__post(&h, QBFS_WM_QUIT, 0, 0) == 0;
}

/* Waits until the process ends or the tick count reaches `end`: 0 ended,
 * BRERR_AGAIN still running. `pidfd` (from pidfd_open, -1 where there is
 * none) sees the end even of a child not yet reaped; it is closed here. */
int waitGone(pid_t pid, int pidfd, int64_t end)
{
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int pr;
        do {
            int64_t left = end - brtime__getTicks();
            pr = poll(&p, 1, left > 0 ? (int)left : 0);
        } while (pr < 0 && errno == EINTR);
        close(pidfd);
        return pr > 0 ? 0 : BRERR_AGAIN;
    }
    while (kill(pid, 0) == 0 || errno != ESRCH) {
        if (brtime__getTicks() >= end)
            return BRERR_AGAIN;
        brtime__sleep(20);
    }
    return 0;
}

} // namespace

int qbfsdrives__formatLetters(uint32_t mask, char *buf, int size)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    int len = 0;
    buf[0] = 0;
    for (int n = 0; n < 26; n++) {
        if (!(mask & (1u << n)))
            continue;
        int w = snprintf(buf + len, (size_t)(size - len), len ? ",%c" : "%c", 'A' + n);
        if (w < 0 || w >= size - len)
            return BRERR_NOSPACE;
        len += w;
    }
    return len;
}

char16_t qbfsdrives__chooseLetter(char16_t wanted, qbfs_letter_probe_fn probe, void *ctx)
{
    brlog(TAG, BRLOG_VERBOSE2, "  Initial drive letter: '%c'\n", (int)(wanted < 128 ? wanted : '?'));
    char16_t c = (wanted >= 'A' && wanted <= 'Z') ? wanted : u'D';
    bool checked[26] = {};
    while (!checked[c - 'A']) {
        checked[c - 'A'] = true;
        brlog(TAG, BRLOG_VERBOSE2, "  Checking drive letter: '%c'...\n", (int)c);
        bool taken = probe && probe(c, ctx);
        brlog(TAG, BRLOG_VERBOSE2, "  GetDriveType(%c:\\) returned: %u\n", (int)c,
              taken ? kDriveRemote : kDriveNoRootDir);
        if (!taken) {
            brlog(TAG, BRLOG_VERBOSE2, "  Drive letter found: '%c'\n", (int)c);
            return c;
        }
        c = c == 'Z' ? u'D' : (char16_t)(c + 1);
    }
    brlog(TAG, BRLOG_ERROR, "  No available drive letters!\n");
    return 0;
}

int qbfsdrives__letterInUse(char16_t letter, void *)
{
    return DokanZEDriveInUse(letter);
}

void qbfsdrives__initMulti(QBFSMulti *m, const char *program)
{
    *m = QBFSMulti();
    m->nextLetter = u'P';
    m->program = program;
    m->reapWaitMs = QBFS_SHUTDOWN_WAIT_MS;
}

uint32_t qbfsdrives__letterMask(const QBFSMulti *m)
{
    uint32_t mask = 0;
    for (const QBFSMountRecord &r : m->rec)
        if (r.pid && r.letter >= 'A' && r.letter <= 'Z')
            mask |= 1u << (r.letter - 'A');
    return mask;
}

int qbfsdrives__spawnWithToken(pid_t *pid, const char *program, char *const argv[],
                               const char *workdir, const char *valtoken, int *sysErr)
{
    if (sysErr)
        *sysErr = 0;
    if (!pid || !program || !argv || !valtoken || !valtoken[0])
        return BRERR_INVAL;
    size_t tlen = strlen(valtoken);
    if (tlen > QBFS_TOKEN_MAX)
        return BRERR_NOSPACE;
    /* The token travels through a pipe that the child reads to its end;
     * it is small enough for the pipe's buffer, so it is written first. */
    int pfd[2] = {-1, -1};
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        if (sysErr)
            *sysErr = errno;
        return BRERR_FAULT;
    }
    ssize_t w = write(pfd[1], valtoken, tlen);
    int err = w == (ssize_t)tlen ? 0 : (w < 0 ? errno : EPIPE);
    close(pfd[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pfd[0], QBFS_TOKEN_FD);
    /* Whatever this process holds without close-on-exec stays here. */
    posix_spawn_file_actions_addclosefrom_np(&fa, QBFS_TOKEN_FD + 1);
    if (workdir)
        posix_spawn_file_actions_addchdir_np(&fa, workdir);
    if (err == 0)
        err = posix_spawn(pid, program, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pfd[0]);
    if (err != 0) {
        if (sysErr)
            *sysErr = err;
        return BRERR_FAULT;
    }
    return 0;
}

int qbfsdrives__spawnChild(QBFSMulti *m, IVoMap *service, int kind, const char *valtoken)
{
    if (!valtoken || !valtoken[0]) {
        brlog(TAG, BRLOG_ERROR, "MULTI: No valtoken!\n");
        return BRERR_NOTAUTH;
    }
    if (kind != QBFS_JUST_SHARES && !service)
        return BRERR_INVAL;
    std::vector<std::string> args = {"qbfs"};
    if (m->debug)
        args.push_back("-d");
    char16_t letter;
    if (kind == QBFS_JUST_SHARES) {
        brlog(TAG, BRLOG_INFO, "MULTI: Just Shares\n");
        letter = qbfsdrives__chooseLetter(m->nextLetter, tableProbe, m);
    } else {
        const char *url = str(service, "apiurl");
        bool local = url && url[0];
        brlog(TAG, BRLOG_INFO, "MULTI: Service %s [%s][%s] \"%s\"%s%s\n",
              kind == QBFS_SERVICE_ADDED ? "Added" : "Removed", str(service, "deviceid"),
              str(service, "serviceid"), str(service, "name"), local ? " (LOCAL): " : "",
              local ? url : "");
        brlog(TAG, BRLOG_VERBOSE2, "MULTI: Last next drive letter: '%c'\n", (int)m->nextLetter);
        letter = qbfsdrives__chooseLetter(m->nextLetter, tableProbe, m);
        brlog(TAG, BRLOG_VERBOSE2, "MULTI: New next drive letter: '%c'\n", (int)m->nextLetter);
    }
    if (!letter) {
        /* A child without a letter could mount nothing: it is not started. */
        brlog(TAG, BRLOG_ERROR, "MULTI: No drive letter for the child\n");
        return BRERR_NOSPACE;
    }
    /* The next child again takes the first free letter from nextLetter,
     * so letters freed by children that ended are given out again. */
    args.push_back("-l");
    args.push_back(std::string(1, (char)letter));
    args.push_back("--valtoken-fd");
    args.push_back(std::to_string(QBFS_TOKEN_FD));
    if (kind == QBFS_JUST_SHARES) {
        args.push_back("--justshares");
    } else {
        const char *dev = str(service, "deviceid"), *svc = str(service, "serviceid");
        args.push_back("--device");
        args.push_back(dev ? dev : "");
        args.push_back("--service");
        args.push_back(svc ? svc : "");
    }
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + a;
    brlog(TAG, BRLOG_INFO, "MULTI: SPAWNING '%s'\n", line.c_str());

    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = 0;
    if (qbfsdrives__spawnWithToken(&pid, m->program, argv.data(), m->workdir, valtoken, &err) < 0) {
        brlog(TAG, BRLOG_ERROR, "MULTI: Failed to spawn qbfs.exe %d\n", err);
        return BRERR_FAULT;
    }
    brlog(TAG, BRLOG_INFO, "MULTI: NEW PID=%lu\n", (unsigned long)pid);
    for (int i = 0; i < QBFS_MAX_CHILDREN; i++) {
        QBFSMountRecord &r = m->rec[i];
        if (r.pid)
            continue;
        r.pid = pid;
        r.letter = letter;
        r.service = VoRef<IVoMap>::retain(service);
        r.started = brtime__getTicks();
        r.quickEnds = 0;
        return i;
    }
    brlog(TAG, BRLOG_ERROR, "MULTI: ACK! RAN OUT OF PROCESS BUCKETS!\n");
    return BRERR_NOSPACE;
}

int qbfsdrives__serviceAdded(QBFSMulti *m, IVoMap *service, const char *valtoken)
{
    if (!service)
        return BRERR_INVAL;
    const char *dev = str(service, "deviceid"), *svc = str(service, "serviceid");
    for (int i = 0; i < QBFS_MAX_CHILDREN; i++) {
        QBFSMountRecord &r = m->rec[i];
        if (!r.pid || !r.service || !sameText(str(r.service.get(), "deviceid"), dev) ||
            !sameText(str(r.service.get(), "serviceid"), svc))
            continue;
        if (!reaped(r.pid)) {
            brlog(TAG, BRLOG_INFO, "MULTI: Service [%s][%s] has its child %lu already\n", dev, svc,
                  (unsigned long)r.pid);
            return i;
        }
        childEnded(m, &r);
    }
    if (findRestart(m, service)) {
        brlog(TAG, BRLOG_INFO, "MULTI: Service [%s][%s] waits for its new child\n", dev, svc);
        return BRERR_AGAIN;
    }
    return qbfsdrives__spawnChild(m, service, QBFS_SERVICE_ADDED, valtoken);
}

int qbfsdrives__killChild(QBFSMulti *m, IVoMap *service)
{
    BRASSERT(service != 0);
    const char *dev = str(service, "deviceid"), *svc = str(service, "serviceid");
    brlog(TAG, BRLOG_INFO, "MULTI: Stopping child service [%s][%s] process...\n", dev, svc);
    if (QBFSRestart *p = findRestart(m, service))
        *p = QBFSRestart();
    QBFSMountRecord *r = nullptr;
    for (QBFSMountRecord &c : m->rec) {
        if (c.pid && c.service && sameText(str(c.service.get(), "deviceid"), dev) &&
            sameText(str(c.service.get(), "serviceid"), svc)) {
            r = &c;
            break;
        }
    }
    if (!r)
        return 0;
    winmsg_hwnd h;
    if (winmsg__find(QBFS_CHILD_CLASS, r->pid, &h) == 0) {
        brlog(TAG, BRLOG_INFO, "MULTI: Sending QBFS_WM_QUIT to process %lu '%c'\n",
              (unsigned long)r->pid, (int)r->letter);
        winmsg__post(&h, QBFS_WM_QUIT, 0, 0);
    } else if (!reaped(r->pid)) {
        /* Still mounting, before its window: the drive program takes
         * SIGTERM as its quit at any stage, so the service's child does not
         * outlive the service. */
        brlog(TAG, BRLOG_INFO, "MULTI: Sending SIGTERM to process %lu '%c'\n", (unsigned long)r->pid,
              (int)r->letter);
        kill(r->pid, SIGTERM);
    } else {
        clearRecord(r);
        return 0;
    }
    int64_t end = brtime__getTicks() + m->reapWaitMs;
    while (!reaped(r->pid)) {
        if (brtime__getTicks() >= end) {
            /* A child that ignores the quit must not hang the parent. */
            brlog(TAG, BRLOG_ERROR, "MULTI: Process %lu did not quit, killing it\n", (unsigned long)r->pid);
            kill(r->pid, SIGKILL);
            waitpid(r->pid, nullptr, 0);
            break;
        }
        brlog(TAG, BRLOG_INFO, "MULTI: Still waiting for process %lu...\n", (unsigned long)r->pid);
        brtime__sleep(100);
    }
    clearRecord(r);
    return 0;
}

int qbfsdrives__stopAll(QBFSMulti *m)
{
    brlog(TAG, BRLOG_INFO, "MULTI: Stopping all child service processes...\n");
    for (QBFSRestart &p : m->restart)
        p = QBFSRestart();
    /* A child that has not made its window yet is told again on each round. */
    bool told[QBFS_MAX_CHILDREN] = {};
    for (int i = 0; i < QBFS_MAX_CHILDREN; i++) {
        QBFSMountRecord &r = m->rec[i];
        if (!r.pid)
            continue;
        brlog(TAG, BRLOG_INFO, "MULTI: Sending QBFS_WM_QUIT to %lu '%c'\n", (unsigned long)r.pid,
              (int)r.letter);
        told[i] = postQuit(r.pid);
    }
    int64_t end = brtime__getTicks() + m->reapWaitMs;
    for (;;) {
        int waiting = 0;
        bool late = brtime__getTicks() >= end;
        for (int i = 0; i < QBFS_MAX_CHILDREN; i++) {
            QBFSMountRecord &r = m->rec[i];
            if (!r.pid)
                continue;
            bool ended = reaped(r.pid);
            if (!ended && !late) {
                if (!told[i])
                    told[i] = postQuit(r.pid);
                waiting++;
                continue;
            }
            if (!ended) {
                kill(r.pid, SIGKILL);
                brlog(TAG, BRLOG_ERROR, "MULTI: Process %lu did not quit, killing it\n",
                      (unsigned long)r.pid);
                waitpid(r.pid, nullptr, 0);
            }
            clearRecord(&r);
        }
        if (!waiting)
            break;
        brlog(TAG, BRLOG_INFO, "MULTI: Still waiting for %d processes...\n", waiting);
        brtime__sleep(100);
    }
    brlog(TAG, BRLOG_INFO, "MULTI: No child service processes left!\n");
    return 0;
}

int qbfsdrives__tick(QBFSMulti *m, const char *valtoken)
{
    for (QBFSMountRecord &r : m->rec)
        if (r.pid && reaped(r.pid))
            childEnded(m, &r);
    int started = 0;
    for (QBFSRestart &p : m->restart) {
        if (!p.kind || brtime__getTicks() < p.due)
            continue;
        QBFSRestart due = std::move(p);
        p = QBFSRestart();
        bool room = false;
        for (const QBFSMountRecord &r : m->rec)
            room = room || !r.pid;
        int i = room ? qbfsdrives__spawnChild(m, due.service.get(), due.kind, valtoken) : BRERR_NOSPACE;
        if (i >= 0) {
            m->rec[i].quickEnds = due.quickEnds;
            started++;
            continue;
        }
        /* Not started (no token yet, no letter, no process): again later. */
        int64_t wait = backOffMs(due.quickEnds + 1);
        brlog(TAG, BRLOG_WARNING, "MULTI: No new child (%d); trying again in %lld ms\n", i,
              (long long)wait);
        scheduleRestart(m, due.service.get(), brtime__getTicks() + wait, due.quickEnds + 1);
    }
    return started;
}

uint32_t qbfsdrives__queryAnswer(int state, char16_t own, const QBFSMulti *m)
{
    uint32_t mask = 0;
    if (state == 1 && own >= 'A' && own <= 'Z')
        mask = 1u << (own - 'A');
    else if (state == 2 && m)
        mask = qbfsdrives__letterMask(m);
    else
        return 0;
    char text[512];
    qbfsdrives__formatLetters(mask, text, sizeof text);
    brlog(TAG, BRLOG_INFO, "Returning drive letters: %s (0x%08x)\n", text, mask);
    return mask;
}

int qbfsdrives__shutdown(int deadlineMs, FILE *err)
{
    winmsg_hwnd h;
    if (winmsg__find(QBFS_ROOT_CLASS, 0, &h) != 0)
        return 0;
    /* The descriptor is taken before the quit so that the end is seen
     * even when the process goes at once. The quit's answer only says the
     * window took it; the process ends after it has stopped its children
     * and its drive, which under load takes as long as it takes: only a
     * hang reaches the deadline. */
    int64_t end = brtime__getTicks() + deadlineMs;
    int fd = (int)syscall(SYS_pidfd_open, h.pid, 0);
    int64_t r = 0;
    winmsg__send(&h, QBFS_WM_QUIT, 0, 0, deadlineMs, &r);
    int rc = waitGone(h.pid, fd, end);
    if (rc == 0)
        return 0;
    brlog(TAG, BRLOG_ERROR, "Process %lu did not end within %d ms of the quit\n", (unsigned long)h.pid,
          deadlineMs);
    if (err)
        fprintf(err, "qbfs: the running drive program (process %lu) did not end within %d s\n",
                (unsigned long)h.pid, (deadlineMs + 999) / 1000);
    return 1;
}

int qbfsdrives__killAll(void)
{
    for (const char *cls : {QBFS_ROOT_CLASS, QBFS_CHILD_CLASS}) {
        /* Bounded: a window that never goes away is given up on. */
        for (int round = 0; round < kKillAllRounds; round++) {
            winmsg_hwnd all[WINMSG_MAX_FOUND];
            int n = winmsg__findAll(cls, all, WINMSG_MAX_FOUND);
            if (n <= 0)
                break;
            for (int i = 0; i < n; i++)
                winmsg__post(&all[i], QBFS_WM_QUIT, 0, 0);
            brtime__sleep(kKillAllPauseMs);
        }
    }
    return 0;
}

uint32_t qbfsdrives__queryDriveLetters(FILE *err)
{
    winmsg_hwnd h;
    if (winmsg__find(QBFS_ROOT_CLASS, 0, &h) != 0) {
        /* The exit code alone reads as a failure to the user. */
        fprintf(err, "qbfs: no drive program runs\n");
        return QBFS_NO_INSTANCE;
    }
    int64_t r = 0;
    int rc = winmsg__send(&h, QBFS_WM_QUERY_DRIVE_LETTERS, 0, 0, QBFS_SHUTDOWN_WAIT_MS, &r);
    if (rc < 0)
        r = rc;
    if (r < 0) {
        fprintf(err, "SendMessage(0x%x,QBFS_WM_QUERY_DRIVE_LETTERS) failed: %ld\n",
                (unsigned)h.pid, (long)r);
        return (uint32_t)r | 0x80000000u;
    }
    uint32_t mask = (uint32_t)r;
    char text[512];
    qbfsdrives__formatLetters(mask, text, sizeof text);
    fprintf(err, "Drive Letters: %s\n", mask ? text : "(none)");
    return mask;
}
