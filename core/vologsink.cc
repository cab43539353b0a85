/* Log writer. Lock order: g_life (init/uninit only) -> the hold; brlog's
 * sink lock is taken by brlog before our sink runs, so the sink is set and
 * cleared only while the hold is NOT held, never the other way round.
 *
 * The file is written through a plain descriptor opened for appending, each
 * line with one write() of the whole line: a stdio buffer could hand the
 * kernel half a record when the disk fills. What a failed write did take is
 * cut off again, so the file only ever holds whole lines.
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

#include "core/brlog.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define PATH_BUF 4096
#define COPY_BLOCK 16384
#define CONSOLE_LINE_MAX (VOLOGSINK_LINE_MAX + 64)
#define MARKER_MAX 256 /* a marker line, and the room kept for one below the size bound */
#define TAG_KEEP 32    /* bytes of the last record's tag kept to recognise a repeat */

namespace {

const char kFileFmt[] = "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s";
const char kConsoleFmt[] = "[%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x] %s";
const char kMarkerFmt[] = "[%04d%02d%02d-%02d%02d%02d][%-6.6s][%-6.6s][%02x] -------- %s --------\n";
const char kCaughtUp[] = "(((MEMLOG WPTR CAUGHT UP)))\n";

/* Serialises init and uninit, so that the sink is never cleared under a
 * concurrent init that has just set it. */
constinit brmutex_s g_life{BRMUTEX_PLAIN, "vologsink life"};

/* The hold's mutex and condition variable live as long as the process: a
 * hold or a memory copy racing with the last uninit must never meet a
 * destroyed lock. The condition variable is made on first use, since a
 * monotonic one cannot be made at compile time. */
constinit brmutex_s g_mu{BRMUTEX_PLAIN, "vologsink hold"};
pthread_once_t g_once = PTHREAD_ONCE_INIT;
brcond_s *g_cond;
bool g_held;

struct Writer {
    int count;
    char *processName;
    char *path;
    int fd = -1;       /* the log file, or -1 */
    int64_t fileBytes; /* its size, for the size bound */
    char *uploadCommand;
    bool upload, compress;
    bool toStdout, toStderr, rotate;
    bool reopenPending; /* the reopen after a rotation failed; retried per record */

    /* What the file did not take since it last took a line: told in one
     * line as soon as it takes one again. */
    int64_t lostRecords, lostBytes;
    int lostErrno;
    bool cutLeft; /* a failed write's part could not be cut off again */

    /* The last record shown, and how often it came again unshown. */
    bool haveLast;
    int lastLevel;
    char lastTag[TAG_KEEP];
    char lastText[VOLOGSINK_LINE_MAX];
    int64_t repeats, repeatSince;

    char *ring;
    unsigned wptr, oldStart, tailEnd;
    int64_t wraps;

    int64_t lastRotation;
    int rotIndex, maxIndex;

    char raw[VOLOGSINK_LINE_MAX];
    char line[VOLOGSINK_LINE_MAX];
    char consoleLine[CONSOLE_LINE_MAX];
    char fileLine[CONSOLE_LINE_MAX];
    char joined[MARKER_MAX + 1 + CONSOLE_LINE_MAX]; /* the lost note and a line */
};
Writer g_w = {};

void makeCond()
{
    if (brcond__new(&g_cond) != 0)
        g_cond = nullptr;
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

/* The bytes snprintf stored in a buffer of `size`, from its result. */
int storedLength(int n, size_t size)
{
    return n < 0 ? 0 : (size_t)n >= size ? (int)size - 1 : n;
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

/* Under the hold: opens the log file into g_w.fd (-1 when it cannot be
 * opened) and notes its size. */
void openLog()
{
    int fd = open(g_w.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    g_w.fd = fd;
    g_w.fileBytes = 0;
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077))
        fchmod(fd, 0600);
    g_w.fileBytes = (int64_t)st.st_size;
}

void closeLog()
{
    if (g_w.fd >= 0)
        close(g_w.fd);
    g_w.fd = -1;
}

/* Under the hold, with the file open. Appends the n bytes whole or not at
 * all: what a failed write took (the disk filled in the middle) is cut off
 * again. false, with errno, when the file did not take them. */
bool appendWhole(const char *p, size_t n)
{
    size_t put = 0;
    while (put < n) {
        ssize_t w = write(g_w.fd, p + put, n - put);
        if (w > 0) {
            put += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        int e = w < 0 ? errno : ENOSPC;
        if (put > 0) {
            off_t end = lseek(g_w.fd, 0, SEEK_END);
            if (end < (off_t)put || ftruncate(g_w.fd, end - (off_t)put) != 0)
                g_w.cutLeft = true;
        }
        errno = e;
        return false;
    }
    g_w.fileBytes += (int64_t)n;
    return true;
}

/* A marker line "-------- what --------" (no milliseconds) into buf. */
int formatMarker(char *buf, size_t size, const struct tm *tm, const char *tag, int level,
                 const char *what)
{
    int n = snprintf(buf, size, kMarkerFmt, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min, tm->tm_sec, threadName(), tag, (unsigned)level, what);
    return storedLength(n, size);
}

/* Under the hold, with the file open: one whole line for the file. After
 * lines were lost, the line that says how many goes with it in the same
 * write, so that it is written only when the file takes a line again;
 * otherwise this line is counted as lost too. */
void fileWrite(const char *p, size_t n, const struct tm *tm)
{
    if (g_w.lostRecords > 0) {
        char what[160];
        snprintf(what, sizeof what, "%lld records (%lld bytes) not written: %s",
                 (long long)g_w.lostRecords, (long long)g_w.lostBytes, strerror(g_w.lostErrno));
        /* A part that could not be cut off is ended, so the note starts a line. */
        size_t k = g_w.cutLeft ? 1 : 0;
        g_w.joined[0] = '\n';
        k += (size_t)formatMarker(g_w.joined + k, MARKER_MAX, tm, "LOGSNK", BRLOG_WARNING, what);
        if (n > sizeof g_w.joined - k)
            n = sizeof g_w.joined - k;
        memcpy(g_w.joined + k, p, n);
        if (appendWhole(g_w.joined, k + n)) {
            g_w.lostRecords = g_w.lostBytes = 0;
            g_w.cutLeft = false;
            return;
        }
    } else if (appendWhole(p, n)) {
        return;
    }
    if (g_w.lostRecords++ == 0)
        g_w.lostErrno = errno;
    g_w.lostBytes += (int64_t)n;
}

void writeMarker(const char *what, const struct tm *tm)
{
    char buf[MARKER_MAX];
    int n = formatMarker(buf, sizeof buf, tm, "LOGROT", BRLOG_INFO, what);
    fileWrite(buf, (size_t)n, tm);
}

/* Under the hold, with the file open. */
void rotate(const struct tm *tm)
{
    if (g_w.maxIndex < g_w.rotIndex)
        g_w.rotIndex = 1;
    writeMarker("ROTATING LOG FILE", tm);
    closeLog();
    char target[PATH_BUF + 32];
    int n = g_w.maxIndex == 1
                ? snprintf(target, sizeof target, "%s.toupload", g_w.path)
                : snprintf(target, sizeof target, "%s.toupload.%d", g_w.path, g_w.rotIndex);
    if (n > 0 && (size_t)n < sizeof target) {
        unlink(target);
        rename(g_w.path, target);
    }
    openLog();
    if (g_w.fd >= 0)
        writeMarker("LOG FILE ROTATED", tm);
    else
        g_w.reopenPending = true;
    g_w.rotIndex++;
}

/* Under the hold, before a file line of n bytes: moves the file aside after
 * 12 hours of writing, or when the line (with a note of lost lines before
 * it and the marker after it) would take it past VOLOGSINK_FILE_MAX;
 * reopens a file a failed rotation left closed. */
void checkRotation(int64_t now, const struct tm *tm, size_t n)
{
    if (g_w.fd >= 0 && g_w.rotate) {
        int64_t room = (int64_t)n + MARKER_MAX + (g_w.lostRecords > 0 ? MARKER_MAX + 1 : 0);
        bool full = g_w.fileBytes > 0 && g_w.fileBytes + room > VOLOGSINK_FILE_MAX;
        if (g_w.lastRotation == 0 && !full) {
            g_w.lastRotation = now;
        } else if (full || now - g_w.lastRotation > VOLOGSINK_ROTATE_MS) {
            rotate(tm);
            g_w.lastRotation = now;
        }
    } else if (g_w.fd < 0 && g_w.reopenPending && g_w.path) {
        openLog();
        if (g_w.fd >= 0) {
            g_w.reopenPending = false;
            writeMarker("LOG FILE ROTATED", tm);
        }
    }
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
    closeLog();
    free(g_w.path);
    free(g_w.processName);
    free(g_w.uploadCommand);
    free(g_w.ring);
    g_w = Writer{};
}

/* The text of a record as one line into `out`: formatted (through
 * `scratch`, of the same size), its own line end taken off, control bytes
 * escaped (brstr__escapeControls), so that no text from outside -- a page,
 * the service, a file name -- can start a line of its own, then exactly one
 * line feed. A text too long for `size` is cut there. */
void formatLine(char *scratch, char *out, size_t size, const char *format, va_list args)
{
    int n = vsnprintf(scratch, size, format, args);
    size_t len = n < 0 ? 0 : (size_t)n >= size ? size - 1 : (size_t)n;
    if (len > 0 && scratch[len - 1] == '\n')
        len--;
    brstr__escapeControls(out, (int)size - 1, scratch, (int)len);
    size_t m = strlen(out);
    out[m] = '\n';
    out[m + 1] = 0;
}

/* Under the hold: one line (`text` ends with its line feed) to every
 * output that is on. */
void emitLine(int64_t now, const struct tm *tm, unsigned ms, const char *tname, const char *tag,
              int level, const char *text)
{
    int fn = 0;
    if (g_w.fd >= 0 || g_w.reopenPending) {
        fn = snprintf(g_w.fileLine, sizeof g_w.fileLine, kFileFmt, tm->tm_year + 1900,
                      tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, ms, tname,
                      tag, (unsigned)level, text);
        fn = storedLength(fn, sizeof g_w.fileLine);
        checkRotation(now, tm, (size_t)fn);
    }
    if (g_w.toStdout || g_w.toStderr || g_w.ring) {
        int n = snprintf(g_w.consoleLine, sizeof g_w.consoleLine, kConsoleFmt, tm->tm_hour,
                         tm->tm_min, tm->tm_sec, ms, tname, tag, (unsigned)level, text);
        n = storedLength(n, sizeof g_w.consoleLine);
        FILE *con = g_w.toStdout ? stdout : g_w.toStderr ? stderr : nullptr;
        if (con) {
            fwrite(g_w.consoleLine, 1, (size_t)n, con);
            fflush(con);
        }
        if (g_w.ring)
            ringAppend(g_w.consoleLine, (unsigned)n);
    }
    if (g_w.fd >= 0)
        fileWrite(g_w.fileLine, (size_t)fn, tm);
}

/* Under the hold: the line that stands for the repeats of the last record
 * not shown, under its tag and level. */
void reportRepeats(int64_t now, const struct tm *tm, unsigned ms, const char *tname)
{
    char text[96];
    snprintf(text, sizeof text, "last line repeated %lld time%s\n", (long long)g_w.repeats,
             g_w.repeats == 1 ? "" : "s");
    g_w.repeats = 0;
    emitLine(now, tm, ms, tname, g_w.lastTag, g_w.lastLevel, text);
}

/* Under the hold: true when this record is the last one again, counted
 * instead of shown (and the count shown once it has run for
 * VOLOGSINK_REPEAT_REPORT_MS). Otherwise the count still open is shown
 * and this record becomes the last. */
bool repeated(int64_t now, const struct tm *tm, unsigned ms, const char *tname, const char *tag,
              int level)
{
    if (g_w.haveLast && level == g_w.lastLevel && !strcmp(tag, g_w.lastTag) &&
        !strcmp(g_w.line, g_w.lastText)) {
        if (g_w.repeats++ == 0)
            g_w.repeatSince = now;
        if (now - g_w.repeatSince >= VOLOGSINK_REPEAT_REPORT_MS)
            reportRepeats(now, tm, ms, tname);
        return true;
    }
    if (g_w.repeats > 0)
        reportRepeats(now, tm, ms, tname);
    size_t tl = strlen(tag);
    g_w.haveLast = tl < sizeof g_w.lastTag;
    if (g_w.haveLast) {
        memcpy(g_w.lastTag, tag, tl + 1);
        g_w.lastLevel = level;
        memcpy(g_w.lastText, g_w.line, strlen(g_w.line) + 1);
    }
    return false;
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
        char scratch[2048], text[2048];
        formatLine(scratch, text, sizeof text, format, args);
        fprintf(stderr, kConsoleFmt, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tname, tag,
                (unsigned)level, text);
        fflush(stderr);
        return;
    }
    if (g_w.count <= 0) {
        vologsink__unhold();
        return;
    }
    formatLine(g_w.raw, g_w.line, sizeof g_w.line, format, args);
    if (!repeated(now, &tm, ms, tname, tag, level))
        emitLine(now, &tm, ms, tname, tag, level, g_w.line);
    vologsink__unhold();
}

} // namespace

int vologsink__hold(void)
{
    pthread_once(&g_once, makeCond);
    if (!g_cond)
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
        brcond__timedWait(g_cond, &g_mu, left > 50 ? 50 : (int)left);
        if (!g_held) {
            g_held = true;
            return 1;
        }
    }
    return 0;
}

void vologsink__unhold(void)
{
    pthread_once(&g_once, makeCond);
    if (!g_cond)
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
        BrMutexGuard life(g_life);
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
                    openLog();
            }
            g_w.uploadCommand = dupString(uploadCommand);
            g_w.upload = g_w.uploadCommand != nullptr;
            g_w.compress = (flags & VOLOGSINK_COMPRESS) != 0;
            g_w.toStdout = (flags & VOLOGSINK_STDOUT) != 0;
            g_w.toStderr = !g_w.toStdout && (flags & VOLOGSINK_STDERR);
            g_w.rotate = !(flags & VOLOGSINK_NOROTATE);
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
    BrMutexGuard life(g_life);
    if (!vologsink__hold())
        return;
    bool stop = false;
    if (g_w.count > 0 && --g_w.count == 0) {
        if (g_w.repeats > 0) {
            struct tm tm;
            unsigned ms;
            localTime(brtime__getWallClockMs(), &tm, &ms);
            reportRepeats(brtime__getTicks(), &tm, ms, threadName());
        }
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
    char scratch[VOLOGSINK_LINE_MAX], text[VOLOGSINK_LINE_MAX];
    va_list ap;
    va_start(ap, format);
    formatLine(scratch, text, sizeof text, format, ap);
    va_end(ap);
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
    if (g_w.count > 0 && g_w.fd >= 0) {
        int n = snprintf(g_w.fileLine, sizeof g_w.fileLine,
                         "[%04d%02d%02d-%02d%02d%02d.%03u][%-6.6s][%-6.6s][%02x]%s",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, ms, "FORKPID", name, (unsigned)number, text);
        n = storedLength(n, sizeof g_w.fileLine);
        checkRotation(brtime__getTicks(), &tm, (size_t)n);
        if (g_w.fd >= 0)
            fileWrite(g_w.fileLine, (size_t)n, &tm);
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
    out->fileOpen = g_w.fd >= 0;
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
    if (file == 1 && g_w.path && g_w.fd < 0) {
        openLog();
    } else if (file == 0 && g_w.fd >= 0) {
        closeLog();
        g_w.reopenPending = false;
    }
    if (compress >= 0)
        g_w.compress = compress != 0;
    if (upload >= 0)
        g_w.upload = upload != 0;
    vologsink__unhold();
    return 0;
}
