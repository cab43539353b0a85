#include "client/win32/qbfs/qbfs_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "client/win32/qbfs/qbfs_fsops.h"
#include "client/win32/qbfs/qbfsdrives.h"
#include "client/win32/qbfs/qbfsfirewall.h"
#include "client/win32/qbfs/qbfs_settings.h"
#include "core/brfile.h"
#include "core/brlog.h"
#include "net/brhttp.h"
#include "net/brhttp_ssl.h"
#include "platform/winmsg.h"
#include "zefs/zefsapp.h"

#define TAG "QBFS"

namespace {

/* The process's drive: the core and the binding's instance. */
struct Drive {
    QBFSOptions *opts = nullptr;
    QBFSSettings *settings = nullptr;
    DOKAN_OPTIONS dopts;
    IZeFSApp *core = nullptr;
    DokanZEInstance *inst = nullptr;
    int storedToken = 1;
};

/* Reports a failure a Windows build showed in a message box. */
void report(const char *title, const char *text)
{
    fprintf(stderr, "%s: %s\n", title, text);
    brlog(TAG, 1, "%s: %s\n", title, text);
}

/* One parent instance per user: a lock held for the process's life. -1
 * when another parent holds it. */
int lockParent(int *fd)
{
    char dir[BRFILE_PATH_MAX];
    const char *rt = getenv("XDG_RUNTIME_DIR");
    if (rt && *rt)
        snprintf(dir, sizeof dir, "%s/Quillbox", rt);
    else
        snprintf(dir, sizeof dir, "/tmp/quillbox-%u", (unsigned)getuid());
    brfile_mkdirsMode(dir, 0700);
    std::string path = std::string(dir) + "/qbfs-parent.lock";
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (*fd < 0)
        return 0; /* no lock possible: do not refuse to run */
    if (flock(*fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) {
        close(*fd);
        *fd = -1;
        return -1;
    }
    return 0;
}

int createCore(Drive *d)
{
    const char *tok = d->opts->valtoken.c_str();
    switch (d->opts->state) {
    case QBFS_STATE_SERVICE:
        return zefsapp__createForService(&d->core, tok, d->opts->deviceId.c_str(),
                                         d->opts->serviceId.c_str());
    case QBFS_STATE_DEVICE:
        return zefsapp__createForDevice(&d->core, tok, d->opts->deviceId.c_str());
    case QBFS_STATE_JUSTSHARES:
        return zefsapp__createJustShares(&d->core, tok);
    default:
        return zefsapp__createMultiService(&d->core, tok, nullptr);
    }
}

void keepToken(Drive *d)
{
    VoProperties *p = d->settings->props;
    if (!p || d->opts->state > QBFS_STATE_ALL_SERVICES)
        return;
    if (d->storedToken) {
        if (!d->opts->valtoken.empty())
            p->setString("valtoken", d->opts->valtoken.c_str());
    } else {
        p->setString("valtoken", nullptr);
    }
}

/* The mount operation: 0, or the failure (a child ends with it). */
int mountDrive(Drive *d)
{
    if (d->core)
        return 0;
    brlog(TAG, 16, "Connecting from BG thread...\n");
    if (d->opts->valtoken.empty())
        return BRERR_NOCONN;
    int rc = createCore(d);
    if (rc != 0 || !d->core) {
        vo__release(d->core);
        d->core = nullptr;
        return rc ? rc : BRERR_UNSPECIFIED;
    }
    d->core->start();
    qbfsops__setCore(d->core);
    int status = DokanZEStart(&d->inst, &d->dopts, qbfsops__table());
    brlog(TAG, 8, "Dokan Status: %d\n", status);
    if (status != 0) {
        d->inst = nullptr;
        if (d->opts->state >= QBFS_STATE_ALL_SERVICES) {
            brlog(TAG, 8, "Returning Dokan Status: %d\n", status);
            return status;
        }
        const char *text = status == DOKAN_MOUNT_ERROR          ? "Failed to assign drive letter!"
                           : status == DOKAN_START_ERROR        ? "Failed to start driver!"
                           : status == DOKAN_DRIVER_INSTALL_ERROR
                               ? "The Quillbox Drive Service doesn't appear to be running."
                           : status == DOKAN_DRIVE_LETTER_ERROR ? "Bad drive letter!"
                                                                : "Unknown error starting drive!";
        report("Quillbox Disk Failure!", text);
        return status;
    }
    keepToken(d);
    return 0;
}

void unmountDrive(Drive *d)
{
    if (d->inst)
        DokanZECleanup(d->inst);
    d->inst = nullptr;
    qbfsops__setCore(nullptr);
    if (d->core) {
        d->core->shutdown();
        d->core->dnref();
    }
    d->core = nullptr;
}

/* The process's window: QBFS_WM_QUIT ends the loop, the letters query
 * answers by state. Runs on the main thread. */
int64_t windowProc(winmsg_window_s *win, uint32_t id, uint64_t wparam, int64_t lparam, void *user)
{
    Drive *d = static_cast<Drive *>(user);
    if (id == QBFS_WM_QUIT) {
        winmsg__postQuit(win, 0);
        return 0;
    }
    if (id == QBFS_WM_QUERY_DRIVE_LETTERS)
        return (int64_t)qbfsdrives__queryAnswer(d->opts->state, d->inst ? d->dopts.DriveLetter : 0,
                                                nullptr);
    return 0;
}

struct SignalWait {
    winmsg_window_s *win;
    pthread_t thread;
};

/* Turns SIGTERM, SIGINT and SIGHUP (the end of the session) into the end
 * of the loop. */
void *signalThread(void *arg)
{
    SignalWait *w = static_cast<SignalWait *>(arg);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    int sig = 0;
    sigwait(&set, &sig);
    if (w->win)
        winmsg__postQuit(w->win, 0);
    return nullptr;
}

/* Runs the window's loop until QBFS_WM_QUIT or a signal; without a
 * window only a signal ends the wait. */
void runLoop(winmsg_window_s *win)
{
    SignalWait w = {win, pthread_t()};
    if (!win) {
        signalThread(&w);
        return;
    }
    if (pthread_create(&w.thread, nullptr, signalThread, &w) != 0) {
        brlog(TAG, 1, "No signal thread; the window alone ends the loop\n");
        w.win = nullptr;
    }
    winmsg_msg msg;
    int rc;
    while ((rc = winmsg__getMessage(win, &msg, -1)) != 0) {
        if (rc > 0)
            winmsg__dispatch(win, &msg);
    }
    if (w.win) {
        pthread_kill(w.thread, SIGTERM);
        pthread_join(w.thread, nullptr);
    }
}

int actingOption(int action)
{
    switch (action) {
    case QBFS_ACTION_SHUTDOWN:
        return qbfsdrives__shutdown(QBFS_SHUTDOWN_WAIT_MS);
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
    if (opts.state == QBFS_STATE_MULTI) {
        fprintf(stderr, "--multidrive is not available in this build\n");
        return 1;
    }
    /* Signals that end the wait are taken by sigwait only; every thread
     * made later inherits the mask. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    int lockFd = -1;
    winmsg_hwnd other;
    if (opts.state <= QBFS_STATE_MULTI &&
        (winmsg__find(QBFS_ROOT_CLASS, 0, &other) == 0 || lockParent(&lockFd) < 0))
        return 1;

    QBFSSettings settings;
    if (qbfs__setupSettings(&opts, &settings, argv[0]) < 0)
        report("Quillbox Disk Failure!", "Failed to create registry entries!");
    if (opts.state == QBFS_STATE_MULTI) {
        fprintf(stderr, "multi-drive mode is not available in this build\n");
        qbfs__closeSettings(&settings);
        return 1;
    }
    qbfsops__setDebug(opts.debug);
    qbfsops__setVolume(opts.volname.c_str(), opts.volnameGiven, opts.state);
    qbfsops__setFsType(settings.fsType.c_str());
    DokanSetDbgPrintSinkFP(QBFSDokanDebugSink);

    int letter = opts.letter >= 'A' && opts.letter <= 'Z' ? opts.letter : 'D';
    Drive d;
    d.opts = &opts;
    d.settings = &settings;
    d.dopts = qbfs__dokanOptions(letter, opts.threads, opts.debug);

    brhttp_ssl__init(nullptr, nullptr);
    brhttp__setUserAgentSuffix(" DRIVEAPP");
    int rc = 0;
    if (zefsapp__init(opts.skipDevice.c_str(), opts.skipLocal) < 0) {
        report("Quillbox Disk Failure!", "Failed to initialize system!");
        rc = 1;
    }
    if (rc == 0) {
        brlog(TAG, 8, "Using Drive Letter: '%c'\n", letter);
        std::string stored;
        d.storedToken = qbfs__readStoredToken(settings.props, &stored);
        if (!opts.tokenGiven && d.storedToken)
            opts.valtoken.swap(stored);
        int mr = mountDrive(&d);
        if (mr != 0 && opts.state >= QBFS_STATE_ALL_SERVICES)
            _exit(mr & 0xff);
        /* A parent whose mount failed keeps running without a drive until
         * it is told to end, as its instance still answers. */
        winmsg_window_s *win = nullptr;
        const char *cls = opts.state <= QBFS_STATE_MULTI ? QBFS_ROOT_CLASS : QBFS_CHILD_CLASS;
        if (winmsg__create(&win, cls, windowProc, &d) < 0)
            brlog(TAG, 1, "No window of class %s; only a signal ends the drive\n", cls);
        runLoop(win);
        winmsg__destroy(win);
        rc = mr != 0 ? 1 : 0;
        unmountDrive(&d);
        zefsapp__exit();
    }
    brhttp_ssl__cleanup();
    brhttp__setUserAgentSuffix("");
    DokanSetDbgPrintSinkFP(nullptr);
    qbfs__closeSettings(&settings);
    if (lockFd >= 0)
        close(lockFd);
    return rc;
}
