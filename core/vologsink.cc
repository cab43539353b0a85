/* Log writer. Lock order: g_life (init/uninit only) -> the hold; brlog's
 * sink lock is taken by brlog before our sink runs, so the sink is set and
 * cleared only while the hold is NOT held, never the other way round.
 *
 * Memory ring layout: lines are stored whole, never split across the end;
 * a line that does not fit behind the write pointer starts the next lap at
 * offset 0. The current lap holds [0, wptr). The previous lap's surviving
 * lines are [oldStart, tailEnd): tailEnd is where that lap ended and
 * oldStart the first of its lines not yet touched by the current lap. */
#include "core/vologsink.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define PATH_BUF 4096
#define COPY_BLOCK 16384
#define CONSOLE_LINE_MAX (VOLOGSINK_LINE_MAX + 64)

namespace {

const char kFileFmt[] = "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s";
const char kConsoleFmt[] = "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s";
const char kCaughtUp[] = "(((MEMLOG WPTR CAUGHT UP)))\n";

/* Serialises init and uninit, so that the sink is never cleared under a
 * concurrent init that has just set it. */
std::mutex g_life;

/* The hold's mutex and condition variable are made once and kept for the
 * life of the process: a hold or a memory copy racing with the last uninit
 * must never meet a destroyed lock. */
pthread_once_t g_once = PTHREAD_ONCE_INIT;
brmutex_s *g_mu;
brcond_s *g_cond;
bool g_held;

struct Writer {
    int count;
    char *processName;
    char *path;
    FILE *file;
    char *uploadCommand;
    bool upload, compress;
    bool toStdout, toStderr, rotate, flushEach;
    bool reopenPending; /* the reopen after a rotation failed; retried per record */

    char *ring;
    unsigned wptr, oldStart, tailEnd;
    int64_t wraps;

    int64_t lastRotation;
    int rotIndex, maxIndex;

    char line[VOLOGSINK_LINE_MAX];
    char consoleLine[CONSOLE_LINE_MAX];
};
Writer g_w = {};

void makeLocks()
{
    if (brmutex__new(&g_mu, "vologsink:297") != 0) {
        g_mu = nullptr;
        return;
    }
    if (brcond__new(&g_cond) != 0) {
        brmutex__free(g_mu);
        g_mu = nullptr;
        g_cond = nullptr;
    }
}

char *dupString(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)malloc(n);
    if (p)
        memcpy(p, s, n);
    return p;
}

void localTime(int64_t wallMs, struct tm *tm, unsigned *ms)
{
    time_t sec = (time_t)(wallMs / 1000);
    *ms = (unsigned)(wallMs % 1000);
    if (!localtime_r(&sec, tm))
        memset(tm, 0, sizeof *tm);
}

const char *threadName()
{
    const char *n = brthread__getName(brthread__self());
    return n ? n : "";
}

/* Creates each missing directory of `dir` (absolute, ending with '/') as
 * 0700. Existing directories are left as they are. */
int makeDirs(char *dir)
{
    for (char *p = dir + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        int rc = mkdir(dir, 0700);
        int e = errno;
        *p = '/';
        if (rc != 0 && e != EEXIST)
            return BRERR_UNSPECIFIED;
    }
    return 0;
}

/* The private data folder "<XDG data home>/Quillbox/" into buf, created.
 * false when no home is known or the folder cannot be made. */
bool dataFolder(char *buf, size_t size)
{
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    int n;
    if (xdg && xdg[0] == '/')
        n = snprintf(buf, size, "%s/Quillbox/", xdg);
    else if (home && home[0] == '/')
        n = snprintf(buf, size, "%s/.local/share/Quillbox/", home);
    else
        return false;
    if (n < 0 || (size_t)n >= size)
        return false;
    if (makeDirs(buf) != 0)
        return false;
    /* The folder holds logs that may name the user's files: keep it ours. */
    struct stat st;
    if (stat(buf, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077))
        chmod(buf, 0700);
    return true;
}

FILE *openLog(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077))
        fchmod(fd, 0600);
    FILE *f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

void writeMarker(const char *what, const struct tm *tm)
{
    fprintf(g_w.file, "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- %s --------\n",
            tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
            threadName(), "LOGROT", 8u, what);
    fflush(g_w.file);
}

/* Under the hold, with the file open. */
void rotate(const struct tm *tm)
{
    if (g_w.maxIndex < g_w.rotIndex)
        g_w.rotIndex = 1;
    writeMarker("ROTATING LOG FILE", tm);
    fclose(g_w.file);
    g_w.file = nullptr;
    char target[PATH_BUF + 32];
    int n = g_w.maxIndex == 1
                ? snprintf(target, sizeof target, "%s.toupload", g_w.path)
                : snprintf(target, sizeof target, "%s.toupload.%d", g_w.path, g_w.rotIndex);
    if (n > 0 && (size_t)n < sizeof target) {
        unlink(target);
        rename(g_w.path, target);
    }
    g_w.file = openLog(g_w.path);
    if (g_w.file)
        writeMarker("LOG FILE ROTATED", tm);
    else
        g_w.reopenPending = true;
    g_w.rotIndex++;
}

/* Under the hold. Stores one whole line; see the layout above. */
void ringAppend(const char *p, unsigned n)
{
    if (n == 0 || n > VOLOGSINK_MEMLOG_SIZE)
        return;
    if (g_w.wptr + n > VOLOGSINK_MEMLOG_SIZE) {
        g_w.tailEnd = g_w.wptr;
        g_w.oldStart = 0;
        g_w.wptr = 0;
        g_w.wraps++;
    }
    unsigned end = g_w.wptr + n;
    if (g_w.wraps > 0 && g_w.oldStart < end) {
        /* The old line holding byte end-1 is being cut: the survivors start
         * after its line feed. Byte end-1 is still old data here. */
        unsigned from = end - 1;
        const char *lf = from < g_w.tailEnd
                             ? (const char *)memchr(g_w.ring + from, '\n', g_w.tailEnd - from)
                             : nullptr;
        g_w.oldStart = lf ? (unsigned)(lf - g_w.ring) + 1 : g_w.tailEnd;
    }
    memcpy(g_w.ring + g_w.wptr, p, n);
    g_w.wptr = end;
}

void freeState()
{
    if (g_w.file)
        fclose(g_w.file);
    free(g_w.path);
    free(g_w.processName);
    free(g_w.uploadCommand);
    free(g_w.ring);
    g_w = Writer{};
}

/* Every record ends its line: a text formatted without a trailing newline
 * gets one (in the last byte when the text filled the buffer), so the next
 * record never runs into it. */
void endLine(char *text, size_t size)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        return;
    if (n + 1 >= size)
        n = size - 2;
    text[n] = '\n';
    text[n + 1] = 0;
}

void sink(void *, const char *tag, int level, const char *format, va_list args)
{
    if (level > brlog__getLevel())
        return;
    int64_t now = brtime__getTicks();
    struct tm tm;
    unsigned ms;
    localTime(brtime__getWallClockMs(), &tm, &ms);
    const char *tname = threadName();
    if (!tag)
        tag = "";

    if (!vologsink__hold()) {
        char text[2048];
        vsnprintf(text, sizeof text, format, args);
        endLine(text, sizeof text);
        fprintf(stderr, kConsoleFmt, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tname, tag,
                (unsigned)level, text);
        fflush(stderr);
        return;
    }
    if (g_w.count <= 0) {
        vologsink__unhold();
        return;
    }
    vsnprintf(g_w.line, sizeof g_w.line, format, args);
    endLine(g_w.line, sizeof g_w.line);

    if (g_w.file && g_w.rotate) {
        if (g_w.lastRotation == 0) {
            g_w.lastRotation = now;
        } else if (now - g_w.lastRotation > VOLOGSINK_ROTATE_MS) {
            rotate(&tm);
            g_w.lastRotation = now;
        }
    } else if (!g_w.file && g_w.reopenPending && g_w.path) {
        g_w.file = openLog(g_w.path);
        if (g_w.file) {
            g_w.reopenPending = false;
            writeMarker("LOG FILE ROTATED", &tm);
        }
    }

    if (g_w.toStdout || g_w.toStderr || g_w.ring) {
        int n = snprintf(g_w.consoleLine, sizeof g_w.consoleLine, kConsoleFmt, tm.tm_hour,
                         tm.tm_min, tm.tm_sec, ms, tname, tag, (unsigned)level, g_w.line);
        if (n < 0)
            n = 0;
        if ((size_t)n >= sizeof g_w.consoleLine)
            n = (int)sizeof g_w.consoleLine - 1;
        FILE *con = g_w.toStdout ? stdout : g_w.toStderr ? stderr : nullptr;
        if (con) {
            fwrite(g_w.consoleLine, 1, (size_t)n, con);
            fflush(con);
        }
        if (g_w.ring)
            ringAppend(g_w.consoleLine, (unsigned)n);
    }
    if (g_w.file) {
        fprintf(g_w.file, kFileFmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, ms, tname, tag, (unsigned)level, g_w.line);
        if (g_w.flushEach)
            fflush(g_w.file);
    }
    vologsink__unhold();
}

} // namespace

int vologsink__hold(void)
{
    pthread_once(&g_once, makeLocks);
    if (!g_mu)
        return 0;
    BrMutexGuard hold(g_mu);
    if (!g_held) {
        g_held = true;
        return 1;
    }
    /* The deadline is in ticks; each wait is a short slice so that a moved
     * tick source (tests) is noticed. */
    int64_t deadline = brtime__getTicks() + VOLOGSINK_HOLD_MS;
    for (;;) {
        int64_t left = deadline - brtime__getTicks();
        if (left <= 0)
            break;
        brcond__timedWait(g_cond, g_mu, left > 50 ? 50 : (int)left);
        if (!g_held) {
            g_held = true;
            return 1;
        }
    }
    return 0;
}

void vologsink__unhold(void)
{
    pthread_once(&g_once, makeLocks);
    if (!g_mu)
        return;
    BrMutexGuard hold(g_mu);
    g_held = false;
    brcond__signal(g_cond);
}

int vologsink__initRotating(const char *processName, const char *logName,
                            const char *uploadCommand, unsigned flags, int zero, int maxIndex)
{
    int rc = vologsink__init(processName, logName, uploadCommand, flags, zero);
    if (rc == 0 && vologsink__hold()) {
        g_w.maxIndex = maxIndex < 1 ? 1 : maxIndex;
        vologsink__unhold();
    }
    return rc;
}

int vologsink__init(const char *processName, const char *logName, const char *uploadCommand,
                    unsigned flags, int)
{
    char path[PATH_BUF] = "";
    {
        std::lock_guard<std::mutex> life(g_life);
        if (!vologsink__hold())
            return BRERR_BUSY;
        bool first = g_w.count == 0;
        if (first) {
            g_w.processName = dupString(processName);
            if (logName && *logName) {
                char full[PATH_BUF];
                bool plain = !strchr(logName, '/') && !strchr(logName, '\\');
                bool ok;
                if (plain && dataFolder(full, sizeof full)) {
                    size_t dl = strlen(full);
                    ok = dl + strlen(logName) < sizeof full;
                    if (ok)
                        memcpy(full + dl, logName, strlen(logName) + 1);
                } else {
                    ok = strlen(logName) < sizeof full;
                    if (ok)
                        memcpy(full, logName, strlen(logName) + 1);
                }
                /* A path that does not fit is refused rather than cut: a cut
                 * path would be some other file. */
                if (ok)
                    g_w.path = dupString(full);
                if (g_w.path && !(flags & VOLOGSINK_NOFILE))
                    g_w.file = openLog(g_w.path);
            }
            g_w.uploadCommand = dupString(uploadCommand);
            g_w.upload = g_w.uploadCommand != nullptr;
            g_w.compress = (flags & VOLOGSINK_COMPRESS) != 0;
            g_w.toStdout = (flags & VOLOGSINK_STDOUT) != 0;
            g_w.toStderr = !g_w.toStdout && (flags & VOLOGSINK_STDERR);
            g_w.rotate = !(flags & VOLOGSINK_NOROTATE);
            g_w.flushEach = !(flags & VOLOGSINK_NOFLUSH);
            if (flags & VOLOGSINK_MEMLOG)
                g_w.ring = (char *)calloc(1, VOLOGSINK_MEMLOG_SIZE);
            g_w.lastRotation = 0;
            g_w.rotIndex = g_w.maxIndex = 1;
        }
        g_w.count++;
        if (g_w.path)
            snprintf(path, sizeof path, "%s", g_w.path);
        vologsink__unhold();
        if (first)
            brlog__setSink(sink, nullptr);
    }

    struct stat st;
    if (path[0] && stat(path, &st) == 0 && st.st_size > 1048576)
        brlog("VOSRVC", BRLOG_INFO, "Uploading Old Log in vologsink__init...\n");
    return 0;
}

void vologsink__uninit(void)
{
    std::lock_guard<std::mutex> life(g_life);
    if (!vologsink__hold())
        return;
    bool stop = false;
    if (g_w.count > 0 && --g_w.count == 0) {
        freeState();
        stop = true;
    }
    vologsink__unhold();
    /* Outside the hold: clearing waits for records in flight, which need
     * the hold to finish (they find the writer stopped and return). */
    if (stop)
        brlog__clearSink(sink, nullptr);
}

void vologsink__setLevel(int level) { brlog__setLevel(level); }

int vologsink__copyMemLog(IVoStream *out)
{
    if (!out)
        return BRERR_INVAL;
    char *block = (char *)malloc(COPY_BLOCK);
    if (!block)
        return BRERR_NOMEM;
    int64_t total = 0;
    int err = 0;
    bool caught = false;
    if (!vologsink__hold()) {
        free(block);
        return 0;
    }
    if (!g_w.ring) {
        vologsink__unhold();
        free(block);
        return 0;
    }
    /* Copy up to the newest line of this moment; (lap, off) names a byte of
     * a lap of the ring, so an overtaken position is recognised exactly. */
    const int64_t endLap = g_w.wraps;
    const unsigned endOff = g_w.wptr;
    int64_t lap = g_w.wraps;
    unsigned off = 0;
    if (g_w.wraps > 0 && g_w.oldStart < g_w.tailEnd) {
        lap = g_w.wraps - 1;
        off = g_w.oldStart;
    }
    for (;;) {
        bool valid = lap == g_w.wraps || (lap == g_w.wraps - 1 && off >= g_w.oldStart);
        if (!valid) {
            caught = true;
            vologsink__unhold();
            break;
        }
        unsigned used = 0;
        for (;;) {
            unsigned limit = lap == endLap ? endOff : g_w.tailEnd;
            if (off >= limit) {
                if (lap < endLap) {
                    lap++;
                    off = 0;
                    continue;
                }
                break;
            }
            const char *lf = (const char *)memchr(g_w.ring + off, '\n', limit - off);
            unsigned len = lf ? (unsigned)(lf - (g_w.ring + off)) + 1 : limit - off;
            if (used + len > COPY_BLOCK) {
                if (used > 0)
                    break;
                len = COPY_BLOCK;
            }
            memcpy(block + used, g_w.ring + off, len);
            used += len;
            off += len;
        }
        vologsink__unhold();
        if (used == 0)
            break;
        err = VoStream__writeAll(out, block, (uint64_t)used, nullptr);
        if (err < 0)
            break;
        total += used;
        if (!vologsink__hold())
            break;
    }
    free(block);
    if (caught && err >= 0 && VoStream__writeAll(out, kCaughtUp, sizeof kCaughtUp - 1, nullptr) == 0)
        total += (int64_t)sizeof kCaughtUp - 1;
    if (total == 0 && err < 0)
        return err;
    return total > 0x7fffffff ? 0x7fffffff : (int)total;
}

void vologsink__forkLog(const char *name, int number, const char *format, ...)
{
    char text[VOLOGSINK_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    endLine(text, sizeof text);
    struct tm tm;
    unsigned ms;
    localTime(brtime__getWallClockMs(), &tm, &ms);
    if (!name)
        name = "";
    fprintf(stdout, "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x]%s", tm.tm_hour, tm.tm_min,
            tm.tm_sec, ms, "FORKPID", name, (unsigned)number, text);
    fflush(stdout);
    /* The file may be rotated or closed by another thread: touch it only
     * under the hold. */
    if (!vologsink__hold())
        return;
    if (g_w.count > 0 && g_w.file) {
        fprintf(g_w.file, "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x]%s",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                "FORKPID", name, (unsigned)number, text);
        if (g_w.flushEach)
            fflush(g_w.file);
    }
    vologsink__unhold();
}

int vologsink__getInfo(vologsink_info_s *out)
{
    if (!out)
        return BRERR_INVAL;
    memset(out, 0, sizeof *out);
    if (!vologsink__hold())
        return BRERR_BUSY;
    out->started = g_w.count > 0;
    if (g_w.processName)
        snprintf(out->processName, sizeof out->processName, "%s", g_w.processName);
    if (g_w.path)
        snprintf(out->logPath, sizeof out->logPath, "%s", g_w.path);
    out->fileOpen = g_w.file != nullptr;
    out->toStdout = g_w.toStdout;
    out->toStderr = g_w.toStderr;
    out->compress = g_w.compress;
    out->upload = g_w.upload;
    out->hasUploadCommand = g_w.uploadCommand != nullptr;
    out->memLogSize = g_w.ring ? VOLOGSINK_MEMLOG_SIZE : 0;
    vologsink__unhold();
    return 0;
}

int vologsink__configure(int console, int file, int compress, int upload)
{
    if (!vologsink__hold())
        return BRERR_BUSY;
    if (g_w.count <= 0) {
        vologsink__unhold();
        return BRERR_BADSTATE;
    }
    switch (console) {
    case 'e': g_w.toStdout = false; g_w.toStderr = true; break;
    case 'o': g_w.toStdout = true; g_w.toStderr = false; break;
    case 'n': g_w.toStdout = g_w.toStderr = false; break;
    default: break;
    }
    if (file == 1 && g_w.path && !g_w.file) {
        g_w.file = openLog(g_w.path);
    } else if (file == 0 && g_w.file) {
        fclose(g_w.file);
        g_w.file = nullptr;
        g_w.reopenPending = false;
    }
    if (compress >= 0)
        g_w.compress = compress != 0;
    if (upload >= 0)
        g_w.upload = upload != 0;
    vologsink__unhold();
    return 0;
}
