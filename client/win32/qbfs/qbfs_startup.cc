#include "client/win32/qbfs/qbfs_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client/win32/qbfs/qbfs_fsops.h"
#include "client/win32/qbfs/qbfs_settings.h"
#include "client/win32/qbfs/qbfsdrives.h"
#include "client/win32/qbfs/qbfsfirewall.h"
#include "client/win32/qbfs/qbfswindow.h"
#include "core/brfile.h"
#include "core/brlog.h"
#include "net/brhttp.h"
#include "net/brhttp_ssl.h"
#include "platform/winmsg.h"
#include "zefs/zefsapp.h"

extern char **environ;

#define TAG "QBFS"

namespace {

const int kRetryMs = 5000; /* the one retry after the kernel interface was unusable */
const int kChildQuitMs = 60000; /* a told child must have ended within this */
const char kFailureTitle[] = "Quillbox Disk Failure!";

/* The process's drive. Everything here belongs to the main thread. */
struct Drive {
    QBFSOptions *opts = nullptr;
    QBFSSettings *settings = nullptr;
    DOKAN_OPTIONS dopts;
    VoRef<IZeFSApp> core;
    DokanZEInstance *inst = nullptr;
    int storedToken = 1;
    int retried = 0;
    int lastMount = 0; /* result of the last mount operation */
    QBFSWindow win;
    QBFSMulti multi;   /* state 2 */
    std::string program;
};

/* Says why on standard error (what a Windows build shows in a message box)
 * and in the log. */
void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "qbfs: %s\n", text);
    fflush(stderr);
    brlog(TAG, BRLOG_ERROR, "%s\n", text);
}

/* Text from the service or the command line made safe for a terminal. */
std::string printable(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

/* One parent instance per user: a lock held for the process's life, in
 * the user's private runtime folder `dir` (checked by the caller). 0, or
 * BRERR_UNSPECIFIED when another parent holds it. */
int lockParent(const char *dir, int *fd)
{
    std::string path = std::string(dir) + "/qbfs-parent.lock";
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (*fd < 0)
        return 0; /* no lock possible: do not refuse to run */
    if (flock(*fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
        close(*fd);
        *fd = -1;
        return BRERR_UNSPECIFIED;
    }
    return 0;
}

/* Says on standard error and in the log (started for this) that the
 * private runtime folder `dir` is refused, and why. */
void refuseRuntimeFolder(QBFSOptions *opts, const char *argv0, const char *dir, int rc)
{
    QBFSSettings settings;
    qbfs__setupSettings(opts, &settings, argv0);
    fail("refusing the runtime folder %s: %s (%d)", dir[0] ? dir : "(none)",
         winmsg__privateFolderProblem(rc), rc);
    qbfs__closeSettings(&settings);
}

/* The program's own file, which a multi-drive parent starts for its
 * children. */
std::string ownProgram(const char *argv0)
{
    char buf[BRFILE_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = 0;
        return buf;
    }
    return argv0 ? argv0 : "qbfs";
}

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

int createCore(Drive *d)
{
    const char *tok = d->opts->valtoken.c_str();
    switch (d->opts->state) {
    case QBFS_STATE_SINGLE:
    case QBFS_STATE_MULTI:
        return zefsapp__createMultiService(d->core.out(), tok, qbfswindow__eventSink());
    case QBFS_STATE_SERVICE:
        return zefsapp__createForService(d->core.out(), tok, d->opts->deviceId.c_str(),
                                         d->opts->serviceId.c_str());
    case QBFS_STATE_DEVICE:
        return zefsapp__createForDevice(d->core.out(), tok, d->opts->deviceId.c_str());
    case QBFS_STATE_JUSTSHARES:
        return zefsapp__createJustShares(d->core.out(), tok);
    default:
        return zefsapp__createMultiService(d->core.out(), tok, nullptr);
    }
}

/* After a mount, the stored token follows the one in use; a token given
 * on the command line is for its start only and never stored. */
void keepToken(Drive *d)
{
    VoProperties *p = d->settings->props.get();
    if (!p || d->opts->state > QBFS_STATE_ALL_SERVICES || d->opts->tokenGiven)
        return;
    if (d->storedToken) {
        if (!d->opts->valtoken.empty())
            p->setString("valtoken", d->opts->valtoken.c_str());
    } else {
        p->setString("valtoken", nullptr);
    }
}

/* What the drive shows, for the line that says where it is mounted. */
std::string viewText(const QBFSOptions *o)
{
    switch (o->state) {
    case QBFS_STATE_SERVICE:
        return "service " + printable(o->deviceId) + "/" + printable(o->serviceId);
    case QBFS_STATE_DEVICE:
        return "device " + printable(o->deviceId);
    case QBFS_STATE_JUSTSHARES:
        return "the shared folders";
    default:
        return "all services";
    }
}

const char *statusText(int status)
{
    switch (status) {
    case DOKAN_MOUNT_ERROR:
        return "Failed to assign drive letter!";
    case DOKAN_START_ERROR:
        return "Failed to start driver!";
    case DOKAN_DRIVER_INSTALL_ERROR:
        return "The Quillbox Drive Service doesn't appear to be running.";
    case DOKAN_DRIVE_LETTER_ERROR:
        return "Bad drive letter!";
    default:
        return "Unknown error starting drive!";
    }
}

/* Why the core could not be made: the sign-in's code. The address named
 * is the secure one every call with the token goes to, which the setting
 * "svcurlsecure" decides ("svcurl" only when it is unset). */
void reportSignIn(int rc)
{
    const char *url = zefsapp__apiURL().c_str();
    if (rc == BRERR_NOTAUTH)
        fail("the service at %s refused the session token (%d); store a new one with "
             "'qbfsconfig token'",
             url, rc);
    else if (rc == BRERR_UNTRUSTED)
        fail("cannot sign in to the service at %s: the service's certificate is not trusted "
             "(%d); nothing was sent. The system must trust its certificate, or "
             "'qbfsconfig set svcurlsecure URL' sets the address the token goes to",
             url, rc);
    else
        fail("cannot sign in to the service at %s: %s (%d); 'qbfsconfig set svcurlsecure URL' "
             "sets the address the token goes to",
             url, brstrerror(rc), rc);
}

/* A parent whose mount failed keeps running, as its instance still
 * answers; the user is told how it ends. */
void goesOnWithoutDrive()
{
    fprintf(stderr, "qbfs: running without a drive until told to quit ('qbfs --shutdown')\n");
    fflush(stderr);
}

/* The mount operation, with no core made yet (the start, or after
 * unmountAll): 0, or the failure (a child ends with it). */
int mountDrive(Drive *d)
{
    const int state = d->opts->state;
    brlog(TAG, BRLOG_VERBOSE, "Connecting from BG thread...\n");
    if (d->opts->valtoken.empty()) {
        fail("no session token: store one with 'qbfsconfig token' or pass '--valtoken -'");
        if (state <= QBFS_STATE_MULTI)
            goesOnWithoutDrive();
        return BRERR_NOCONN;
    }
    int rc = createCore(d);
    if (rc != 0 || !d->core) {
        d->core.reset();
        rc = rc ? rc : BRERR_UNSPECIFIED;
        reportSignIn(rc);
        if (state <= QBFS_STATE_MULTI)
            goesOnWithoutDrive();
        return rc;
    }
    if (state == QBFS_STATE_MULTI) {
        d->win.valtoken = d->core->getValtoken();
        qbfswindow__post(&d->win, QBFS_WM_SERVICE_EVENT, QBFS_JUST_SHARES, 0);
    }
    d->core->start();
    if (state != QBFS_STATE_MULTI) {
        qbfsfsops__setCore(d->core.get());
        int status = DokanZEStart(&d->inst, &d->dopts, qbfsfsops__table());
        brlog(TAG, BRLOG_INFO, "Dokan Status: %d\n", status);
        if (status != 0) {
            d->inst = nullptr;
            if (state >= QBFS_STATE_ALL_SERVICES) {
                brlog(TAG, BRLOG_INFO, "Returning Dokan Status: %d\n", status);
                int letter = d->dopts.DriveLetter ? d->dopts.DriveLetter : '-';
                fail("cannot mount drive %c: %s (%d)", letter, statusText(status), status);
                return status;
            }
            if (status == DOKAN_DRIVER_INSTALL_ERROR && !d->retried) {
                brlog(TAG, BRLOG_ERROR, "Failed to install driver, trying again in %dms\n", kRetryMs);
                d->retried = 1;
                qbfswindow__setTimer(&d->win, QBFS_RECONNECT_TIMER, kRetryMs);
                return 0;
            }
            fail("%s: %s (%d)", kFailureTitle, statusText(status), status);
            goesOnWithoutDrive();
            return 0;
        }
        char mp[BRFILE_PATH_MAX];
        if (DokanZEGetMountPoint(d->inst, mp, sizeof mp) < 0)
            mp[0] = 0;
        d->win.ownLetter = d->dopts.DriveLetter;
        brlog(TAG, BRLOG_INFO, "Mounted on %s\n", mp);
        printf("qbfs: %s mounted on %s\n", viewText(d->opts).c_str(), mp);
        fflush(stdout);
    }
    keepToken(d);
    return 0;
}

/* Takes the drive down: children, mount, core. */
void unmountAll(Drive *d)
{
    if (d->opts->state == QBFS_STATE_MULTI)
        qbfsdrives__stopAll(&d->multi);
    if (d->inst)
        DokanZECleanup(d->inst);
    d->inst = nullptr;
    d->win.ownLetter = 0;
    qbfsfsops__setCore(nullptr);
    if (d->core)
        d->core->shutdown();
    d->core.reset();
}

int reconnectDrive(Drive *d)
{
    unmountAll(d);
    d->lastMount = mountDrive(d);
    return d->lastMount;
}

void onReconnect(void *ctx)
{
    reconnectDrive(static_cast<Drive *>(ctx));
}

void onRefresh(void *ctx)
{
    Drive *d = static_cast<Drive *>(ctx);
    ZeFSApp *app = dynamic_cast<ZeFSApp *>(d->core.get());
    if (app)
        app->refreshSoon();
}

/* Opens the drive's folder in the desktop's file manager. The opener runs
 * on a thread of its own that also reaps it, so the window never waits. */
void onOpenDrive(void *ctx)
{
    Drive *d = static_cast<Drive *>(ctx);
    char mp[BRFILE_PATH_MAX];
    if (!d->inst || DokanZEGetMountPoint(d->inst, mp, sizeof mp) < 0) {
        brlog(TAG, BRLOG_WARNING, "OPEN: Drive not available: '%c:\\'\n", (int)d->dopts.DriveLetter);
        return;
    }
    std::string folder = mp;
    std::thread([folder] {
        std::string arg = folder;
        char prog[] = "xdg-open";
        char *argv[] = {prog, &arg[0], nullptr};
        /* The opener gets the signals this process keeps blocked. */
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        brlog(TAG, BRLOG_VERBOSE, "ShellExecute(%s) returned: %d\n", folder.c_str(), rc);
        if (rc == 0)
            waitpid(pid, nullptr, 0);
    }).detach();
}

struct SignalWait {
    winmsg_window_s *win;
    pthread_t thread;
};

/* The signals that end the program: SIGTERM, SIGINT and SIGHUP (the end
 * of the session). */
void endSignals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
}

/* Turns the end signals into the end of the loop. */
void *signalThread(void *arg)
{
    SignalWait *w = static_cast<SignalWait *>(arg);
    sigset_t set;
    endSignals(&set);
    int sig = 0;
    sigwait(&set, &sig);
    if (w->win)
        winmsg__postQuit(w->win, 0);
    return nullptr;
}

/* Runs the window's loop until QBFS_WM_QUIT or a signal; without a
 * window only a signal ends the wait. */
void runLoop(QBFSWindow *win)
{
    SignalWait w = {win->win, pthread_t()};
    if (!win->win) {
        signalThread(&w);
        return;
    }
    if (pthread_create(&w.thread, nullptr, signalThread, &w) != 0) {
        brlog(TAG, BRLOG_ERROR, "No signal thread; the window alone ends the loop\n");
        w.win = nullptr;
    }
    qbfswindow__run(win);
    if (w.win) {
        pthread_kill(w.thread, SIGTERM);
        pthread_join(w.thread, nullptr);
    }
}

int actingOption(int action)
{
    switch (action) {
    case QBFS_ACTION_SHUTDOWN:
        return qbfsdrives__shutdown(QBFS_SHUTDOWN_DEADLINE_MS, stderr);
    case QBFS_ACTION_KILLALL:
        return qbfsdrives__killAll();
    case QBFS_ACTION_QUERY:
        /* The mask, of which the process's exit status keeps the low 8
         * bits; the letters are printed in full. */
        return (int)qbfsdrives__queryDriveLetters(stderr);
    default:
        return qbfsfirewall__fix(stdout);
    }
}

/* Start-up after the options and the instance check, through the end of
 * the loop. The exit code. */
int runDrive(QBFSOptions *opts, QBFSSettings *settings, const char *argv0)
{
    qbfsfsops__setDebug(opts->debug);
    qbfsfsops__setVolume(opts->volname.c_str(), opts->volnameGiven, opts->state);
    qbfsfsops__setFsType(settings->fsType.c_str());
    DokanSetDbgPrintSinkFP(QBFSDokanDebugSink);

    Drive d;
    d.opts = opts;
    d.settings = settings;
    d.program = ownProgram(argv0);
    char16_t letter =
        qbfsdrives__chooseLetter((char16_t)opts->letter, qbfsdrives__letterInUse, nullptr);
    d.dopts = qbfs__dokanOptions(letter, opts->threads, opts->debug);

    brhttp_ssl__init(nullptr, nullptr);
    brhttp__setUserAgentSuffix(" DRIVEAPP");
    int rc = 0;
    if (zefsapp__init(opts->skipDevice.c_str(), opts->skipLocal) < 0) {
        fail("%s: Failed to initialize system!", kFailureTitle);
        rc = 1;
    }
    if (rc == 0) {
        brlog(TAG, BRLOG_INFO, "Using Drive Letter: '%c'\n", letter ? (int)letter : '-');
        if (!letter && opts->state != QBFS_STATE_MULTI)
            fail("no free drive letter: every mount folder from %c to Z and from D on is in use",
                 opts->letter >= 'A' && opts->letter <= 'Z' ? opts->letter : 'D');

        qbfsdrives__initMulti(&d.multi, d.program.c_str());
        /* A child still uploading what was written to it is given time
         * before it is killed. */
        d.multi.reapWaitMs = kChildQuitMs;
        std::string dir = folderOf(d.program);
        d.multi.workdir = dir.empty() ? nullptr : dir.c_str();
        d.multi.debug = opts->debug;
        d.multi.probe = qbfsdrives__letterInUse;
        d.win.multi = opts->state == QBFS_STATE_MULTI ? &d.multi : nullptr;
        d.win.onReconnect = onReconnect;
        d.win.onOpenDrive = onOpenDrive;
        d.win.onRefresh = onRefresh;
        d.win.ctx = &d;
        if (qbfswindow__create(&d.win, opts->state) < 0)
            fail("no window of class %s: only a signal ends the drive",
                 opts->state <= QBFS_STATE_MULTI ? QBFS_ROOT_CLASS : QBFS_CHILD_CLASS);
        winmsg_hwnd self;
        if (d.win.win && winmsg__handle(d.win.win, &self) == 0)
            qbfswindow__eventSink()->setWindow(self);

        std::string stored;
        d.storedToken = qbfs__readStoredToken(settings->props.get(), &stored);
        if (!opts->tokenGiven && d.storedToken)
            opts->valtoken.swap(stored);

        d.lastMount = mountDrive(&d);
        if (d.lastMount != 0 && opts->state >= QBFS_STATE_ALL_SERVICES)
            _exit(d.lastMount & 0xff);
        runLoop(&d.win);
        unmountAll(&d);
        qbfswindow__destroy(&d.win);
        rc = d.lastMount != 0 ? 1 : 0;
        zefsapp__exit();
    }
    brhttp_ssl__cleanup();
    brhttp__setUserAgentSuffix("");
    DokanSetDbgPrintSinkFP(nullptr);
    return rc;
}

} // namespace

DOKAN_OPTIONS qbfs__dokanOptions(int letter, uint16_t threads, int debug)
{
    DOKAN_OPTIONS o;
    memset(&o, 0, sizeof o);
    o.DriveLetter = (uint16_t)letter;
    o.ThreadCount = threads;
    o.Options = DOKAN_OPTION_KEEP_ALIVE | (debug ? DOKAN_OPTION_DEBUG : 0);
    o.GlobalContext = 0;
    return o;
}

int qbfs__main(int argc, char **argv)
{
    QBFSOptions opts;
    int code = 0;
    int action = qbfs__parseArgs(argc, argv, &opts, stdout, stderr, &code);
    if (action == QBFS_ACTION_EXIT)
        return code;
    if (action != QBFS_ACTION_RUN)
        return actingOption(action);
    /* Signals that end the wait are taken by sigwait only; every thread
     * made later inherits the mask. */
    sigset_t set;
    endSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    /* The private runtime folder holds the instance's lock and windows:
     * one that is not private (another user's, a link, open to others) is
     * refused before anything is put in it or looked for there. */
    char runDir[BRFILE_PATH_MAX];
    int frc = winmsg__privateFolder(runDir, sizeof runDir);
    if (frc < 0) {
        refuseRuntimeFolder(&opts, argv[0], runDir, frc);
        return 1;
    }

    /* A child of a multi-drive parent ends with it, even when the parent
     * is killed and cannot stop it: its drive must not outlive the parent
     * that hands out the letters. SIGTERM is this program's quit. */
    winmsg_hwnd other;
    pid_t parent = getppid();
    if (opts.state > QBFS_STATE_MULTI && winmsg__find(QBFS_ROOT_CLASS, parent, &other) == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            kill(getpid(), SIGTERM);
    }

    int lockFd = -1;
    if (opts.state <= QBFS_STATE_MULTI &&
        (winmsg__find(QBFS_ROOT_CLASS, 0, &other) == 0 || lockParent(runDir, &lockFd) < 0)) {
        fprintf(stderr, "qbfs: the drive program runs already for this user; "
                        "'qbfs --shutdown' stops it\n");
        return 1;
    }

    QBFSSettings settings;
    int src = qbfs__setupSettings(&opts, &settings, argv[0]);
    if (src < 0) {
        fail("%s: Failed to create registry entries!", kFailureTitle);
        fail("the settings store: %s (%d)", brstrerror(src), src);
    }
    int rc = runDrive(&opts, &settings, argv[0]);
    qbfs__closeSettings(&settings);
    if (lockFd >= 0)
        close(lockFd);
    return rc;
}
