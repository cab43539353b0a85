#include "client/win32/qbbrowser/qbbrowser_app.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "client/zeimport/zesvccache.h"
#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voevent.h"
#include "core/vologsink.h"
#include "core/vosecureurl.h"
#include "core/vourl.h"
#include "net/brhttp.h"
#include "net/brhttp_ssl.h"
#include "net/vodiag.h"
#include "platform/voproperties_win32.h"
#include "win2/qbsession.h"

#define TAG "QBBROWSER"

namespace {

const char kRunning[] = "voplex is already running!\n";
const char kStars[] = "**********************************************\n";

/* The default task sources: the user's folders the backups start from. */
const struct {
    const char *id;
    int folder;
    const char *cls;
} kSources[] = {
    {"folder:documents", BRFOLDER_DOCUMENTS, "documents"},
    {"folder:music", BRFOLDER_MUSIC, "music"},
    {"folder:photos", BRFOLDER_PICTURES, "photo"},
    {"folder:movies", BRFOLDER_VIDEOS, "movie"},
};

/* A failure to start, on standard error and in the log. */
void fail(const char *what, int rc)
{
    fprintf(stderr, "qbbrowser: %s: %s (%d)\n", what, brstrerror(rc), rc);
    fflush(stderr);
    brlog(TAG, BRLOG_ERROR, "%s: %s (%d)\n", what, brstrerror(rc), rc);
}

/* A setting of at most QBBROWSER_URL_MAX bytes; "" when absent. */
std::string readSetting(QBBrowserApp *a, const char *name)
{
    char buf[QBBROWSER_URL_MAX];
    if (!a->props || a->props->getString(name, buf, sizeof buf) < 0)
        return "";
    return buf;
}

void openSettings(QBBrowserApp *a)
{
    int rc = brreg__openKey(&a->key, QBBROWSER_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc == 0)
        rc = VoPropertiesWIN32__new(a->props.out(), a->key, 0, nullptr);
    if (rc < 0) {
        /* Nothing is remembered then; the service URLs are the built-in ones. */
        fprintf(stderr, "qbbrowser: Unable To Get Registry Key: HKLM\\%s\n", QBBROWSER_SETTINGS_KEY);
        brlog(TAG, BRLOG_WARNING, "Unable To Get Registry Key: HKLM\\%s (%d)\n",
              QBBROWSER_SETTINGS_KEY, rc);
        a->props.reset();
        brreg__closeKey(a->key);
        a->key = nullptr;
        return;
    }
    VoProperties__setGlobal(a->props.get());
    vologsink__setLevel((int)VoProperties__readUInt(a->props.get(), "logseverity", BRLOG_INFO));
    /* Before anything reads the token: a sign-out an earlier run could not
     * finish removes it now, or goes on trying while it stays hidden. */
    qbsession__start(a->props.get());
}

/* The plain API address (calls without a secret) and the secure one
 * (every call, page call and transfer that carries the token or a
 * password: core/vosecureurl.h). */
void serviceURLs(QBBrowserApp *a)
{
    a->apiUrl = readSetting(a, "svcurl");
    if (!a->apiUrl.empty())
        brlog(TAG, BRLOG_INFO, "SVCURL Override: '%s'\n", a->apiUrl.c_str());
    else
        a->apiUrl = ZESVCCACHE_DEFAULT_APIURL;
    std::string secure = readSetting(a, "svcurlsecure");
    if (!secure.empty())
        brlog(TAG, BRLOG_INFO, "SVCURLSECURE Override: '%s'\n", secure.c_str());
    char text[QBBROWSER_URL_MAX];
    int rc = vosecureurl__fromSettingsText(text, sizeof text, a->apiUrl.c_str(), secure.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "No secure service address: %s; the calls that carry the session "
              "token or a password fail\n", brstrerror(rc));
    a->secureUrl = text;
}

void userAgent()
{
    struct utsname un;
    char suffix[256];
    if (uname(&un) != 0)
        snprintf(un.release, sizeof un.release, "unknown");
    snprintf(suffix, sizeof suffix, " QuillboxBackup/%s Linux/%.64s", QBBROWSER_CORE_VERSION,
             un.release);
    brhttp__setUserAgentSuffix(suffix);
}

void addDefaultSources(QBBrowserApp *a)
{
    /* A user folder not set up is the home folder itself: as the photos
     * (or music...) source it would back up the whole home, so it is left
     * out like a folder that is not there. */
    char home[BRFILE_PATH_MAX];
    if (brfile_getFolder(BRFOLDER_PROFILE, home, sizeof home) < 0)
        home[0] = 0;
    for (const auto &s : kSources) {
        char path[BRFILE_PATH_MAX];
        if (brfile_getFolder(s.folder, path, sizeof path) < 0 || strcmp(path, home) == 0)
            continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
            continue; /* a folder that is not there is left out */
        const char *slash = strrchr(path, '/');
        const char *name = slash && slash[1] ? slash + 1 : path;
        VoRef<IZeClientTaskReference> ref;
        if (a->tasks->createReference(ref.out(), s.cls, name, s.id, 0) < 0 || !ref)
            continue;
        VoRef<IZeClientTaskReferenceMutable> mut;
        VoRef<IVoURL> url;
        if (ref->getifc(VOTYPE_IID_IZECLIENTTASKREFERENCEMUTABLE, (void **)mut.out()) >= 0 && mut &&
            VoURL__newFromPath(url.out(), path) >= 0 && url) {
            mut->addURI(url.get());
            a->tasks->addSource(ref.get(), 0);
        }
    }
}

/* The drive program beside this one (installed), or in the build tree's
 * folder of its own; NULL lets the manager look beside the program. */
std::string driveProgram()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = 0;
    std::string dir(buf);
    dir.resize(dir.rfind('/'));
    for (const char *rel : {"/qbfs", "/../qbfs/qbfs"}) {
        std::string p = dir + rel;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

/* "scheme://host[:port]" of a service URL; "" when it has none. */
std::string originOf(const std::string &url)
{
    size_t sep = url.find("://");
    if (sep == std::string::npos)
        return "";
    size_t end = url.find_first_of("/?#", sep + 3);
    return url.substr(0, end);
}

/* The pages call the service from the browser, on the secure address
 * alone (each of their calls carries the token or a password). Before the
 * server listens. */
void allowServices(QBBrowserApp *a)
{
    std::string secure = originOf(a->secureUrl);
    if (secure.empty())
        return;
    int rc = a->server->allowService(secure.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "The pages cannot call the service at %s: %s\n", secure.c_str(),
              brstrerror(rc));
}

/* The tray message of another process (or this one), on the main thread. */
void onWindowMessage(QBBrowserApp *a, uint32_t id, uint64_t wparam, int64_t lparam)
{
    if (id == QBBROWSER_WM_TRAY) {
        if (lparam == QBBROWSER_TRAY_RELAY)
            qbbwindows__runTrayCommand(a, (int)wparam);
        else if (lparam == QBBROWSER_TRAY_DBLCLK)
            qbbwindows__runTrayCommand(a, QBBROWSER_CMD_OPEN);
        else if (lparam == QBBROWSER_TRAY_BALLOON)
            qbbwindows__balloonClicked(a);
    } else if (id == QBBROWSER_WM_SHOW_PAGE) {
        qbbwindows__showPage(a, (int)wparam);
    }
}

static_assert(QBBROWSER_ENTRY_TEXT_MAX <= WINMSG_TEXT_MAX, "the entry's lines fit one answer");

/* A second start's Open waiting for its answer: answered by the main
 * thread, or as refused here when that work is dropped unrun (the queue
 * full, the program ending). */
struct WaitingOpen {
    winmsg_msg msg;
    ~WaitingOpen() { winmsg__reply(&msg, BRERR_CANCELED); }
};

/* The relay thread: owns the window other processes post to and hands
 * every message to the main thread. */
void relayLoop(QBBrowserApp *a, std::promise<int> *made)
{
    brthread__setName("WINMSG");
    int rc = winmsg__create(&a->win, QBBROWSER_CLASS, nullptr, nullptr);
    made->set_value(rc);
    if (rc < 0)
        return;
    for (;;) {
        winmsg_msg m;
        rc = winmsg__getMessage(a->win, &m, -1);
        if (rc == 0)
            break; /* winmsg__postQuit from the end */
        if (rc < 0) {
            if (rc == BRERR_AGAIN)
                continue;
            brlog(TAG, BRLOG_ERROR, "Window messages stopped: %s\n", brstrerror(rc));
            break;
        }
        if (m.id == QBBROWSER_WM_OPEN_FOR && m.reply_fd >= 0) {
            auto open = std::make_shared<WaitingOpen>();
            open->msg = m;
            if (a->server->mainQueue()->post([a, open] {
                    qbbwindows__openForSecondStart(a, &open->msg);
                }) < 0)
                brlog(TAG, BRLOG_WARNING, "A second start's Open dropped: the main queue is full\n");
            continue;
        }
        winmsg__reply(&m, 0);
        uint32_t id = m.id;
        uint64_t wp = m.wparam;
        int64_t lp = m.lparam;
        if (a->server->mainQueue()->post([a, id, wp, lp] { onWindowMessage(a, id, wp, lp); }) < 0)
            brlog(TAG, BRLOG_WARNING, "Window message 0x%x dropped: the main queue is full\n", id);
    }
}

int startRelay(QBBrowserApp *a)
{
    std::promise<int> made;
    std::future<int> rc = made.get_future();
    a->relay = std::thread(relayLoop, a, &made);
    int r = rc.get();
    if (r < 0)
        a->relay.join();
    return r;
}

void stopRelay(QBBrowserApp *a)
{
    if (!a->relay.joinable())
        return;
    winmsg__postQuit(a->win, 0);
    a->relay.join();
    winmsg__destroy(a->win);
    a->win = nullptr;
}

/* The loop: the UI server's queue, the bus and the signals, in one poll. */
void runLoop(QBBrowserApp *a)
{
    while (!a->quit) {
        struct pollfd p[5];
        int n = 0, busAt = -1, timeout = -1;
        p[n++] = {a->server->mainQueue()->wakeFd(), POLLIN, 0};
        p[n++] = {a->sigfd, POLLIN, 0};
        int fd = -1;
        short ev = 0;
        if (a->windows.bus && dbusconn__pollSet(a->windows.bus, &fd, &ev, &timeout) == 0) {
            busAt = n;
            p[n++] = {fd, ev, 0};
        } else {
            timeout = -1;
        }
        int display = qbbwindows__displayFd(a);
        if (display >= 0)
            p[n++] = {display, POLLIN, 0};
        int dialogWait = -1;
        a->dialogs.pollSet(&fd, &ev, &dialogWait);
        if (fd >= 0)
            p[n++] = {fd, ev, 0};
        if (dialogWait >= 0 && (timeout < 0 || dialogWait < timeout))
            timeout = dialogWait;
        int timer = qbbjobs__timeout(a);
        if (timer >= 0 && (timeout < 0 || timer < timeout))
            timeout = timer;
        int r = poll(p, n, timeout);
        if (r < 0 && errno != EINTR) {
            brlog(TAG, BRLOG_ERROR, "poll: %s\n", strerror(errno));
            qbbrowser__quit(a, QBBROWSER_EXIT_FAILED);
            break;
        }
        if (p[1].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(a->sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
                brlog(TAG, BRLOG_INFO, "Signal %u: ending\n", si.ssi_signo);
                qbbrowser__quit(a, 0);
            }
        }
        if (p[0].revents & POLLIN)
            a->server->mainQueue()->runPending();
        qbbjobs__runTimers(a);
        if (a->windows.bus && (busAt < 0 || r >= 0) &&
            dbusconn__process(a->windows.bus) == BRERR_CONNRESET) {
            brlog(TAG, BRLOG_WARNING, "The session bus went away: no tray item from now on\n");
            qbbwindows__removeTray(a);
            qbbwindows__closeBus(a);
        }
        /* Before the dialog: a window found gone closes its page. */
        qbbwindows__processDisplay(a);
        /* Also sees a page that went away in this pass (hidden, closed). */
        a->dialogs.process();
    }
}

/* Everything after the options and the instance check. */
int run(QBBrowserApp *a)
{
    brthread__setName("MAIN");
    brcrypto__init(&a->crypto);
    voevent__init();

    unsigned flags = VOLOGSINK_MEMLOG | (isatty(STDOUT_FILENO) ? VOLOGSINK_STDOUT : 0);
    if (vologsink__init("qbbrowser", "qbbrowser.log", nullptr, flags, 0) == 0)
        a->logStarted = 1;
    else
        fprintf(stderr, "qbbrowser: no log file\n");
    VoLogSink__register();
    brhttp_ssl__init(nullptr, nullptr);

    for (int i = 0; i < 3; i++)
        brlog(TAG, BRLOG_INFO, "%s", kStars);
    brlog(TAG, BRLOG_INFO, "Application Started [VERSION '%s' '%s']\n", QBBROWSER_VERSION,
          QBBROWSER_CORE_VERSION_LONG);
    const char *lang = getenv("LANG");
    brlog(TAG, BRLOG_INFO, "Locale: %s\n", lang && *lang ? lang : "C");

    openSettings(a);
    serviceURLs(a);
    int rc = brmutex__new(&a->lock, BRMUTEX_PLAIN, "qbbrowser user details");
    if (rc < 0) {
        fail("no lock for the user's details", rc);
        return QBBROWSER_EXIT_FAILED;
    }
    userAgent();

    if (brthreadpool__new(&a->pool, "MTP", QBBROWSER_POOL_THREADS, QBBROWSER_POOL_QUEUE) < 0) {
        brlog(TAG, BRLOG_ERROR, "ERROR: Can't create thread pool!\n");
        a->pool = nullptr;
    }
    if (VoHTTPConnPool__new(a->connPool.out(), nullptr, a->connTimeoutMs,
                            QBBROWSER_IDLE_CONNECTIONS) == 0)
        VoHTTPConnPool__setDefault(a->connPool.get());

    rc = UIServer__new(a->server.out());
    if (rc == 0) {
        allowServices(a);
        rc = a->server->start();
    }
    if (rc < 0) {
        fail("the UI server cannot start", rc);
        return QBBROWSER_EXIT_FAILED;
    }
    rc = startRelay(a);
    if (rc < 0) {
        fail("no window for other starts of the program", rc);
        return QBBROWSER_EXIT_FAILED;
    }

    zesvccache__setServiceURL(a->secureUrl.c_str());
    zesvccache__setUser(nullptr, ZESVCCACHE_START_THREAD);
    rc = ZeClientTaskQueue__new(a->tasks.out(), 0);
    if (rc < 0) {
        fail("the task queue cannot start", rc);
        return QBBROWSER_EXIT_FAILED;
    }
    addDefaultSources(a);
    std::string qbfs = a->driveProgramPath.empty() ? driveProgram() : a->driveProgramPath;
    rc = QBFSManager__new(a->drives.out(), qbfs.empty() ? nullptr : qbfs.c_str(), a->secureUrl.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_ERROR, "No drive-process manager: %s\n", brstrerror(rc));

    rc = qbbwindows__open(a);
    if (rc < 0) {
        fail("a window cannot be made", rc);
        return QBBROWSER_EXIT_FAILED;
    }
    qbbwindows__openTray(a);
    qbbjobs__startTimer(a, QBBROWSER_UPGRADE_FIRST_MS);

    if (a->loopStarted)
        a->loopStarted(a);
    runLoop(a);
    return a->quitCode;
}

/* The end, in order; the pieces that never started are skipped. Answers
 * the exit code: `code`, or QBBROWSER_EXIT_FAILED when a save of the task
 * lists could not be made (said on standard error: never dropped
 * silently). */
int finish(QBBrowserApp *a, int code)
{
    /* While the UI server still carries the answer to the page. */
    a->dialogs.close("the program ends");
    qbbjobs__stop(a); /* no job calls the service from now on */
    int saved = a->tasks ? a->tasks->shutdown() : 0;
    if (saved < 0) {
        for (const std::string &key : a->tasks->droppedSaves())
            fprintf(stderr, "qbbrowser: Saving '%s' failed: %s (%d)\n", key.c_str(),
                    brstrerror(saved), saved);
        fflush(stderr);
        code = QBBROWSER_EXIT_FAILED;
    }
    if (a->drives)
        a->drives->signOut();
    qbbwindows__removeTray(a);
    if (a->logStarted || a->props) {
        brlog(TAG, BRLOG_INFO, "Application Gracefully exiting (%d)...\n", code);
        brlog(TAG, BRLOG_INFO, "%s", kStars);
        brlog(TAG, BRLOG_INFO, "%s", kStars);
        brlog(TAG, BRLOG_INFO, "\n");
        brlog(TAG, BRLOG_INFO, "\n");
    }
    qbbwindows__close(a);
    qbbwindows__closeBus(a);
    stopRelay(a);
    if (a->server)
        a->server->stop();
    a->drives.reset();
    a->tasks.reset();
    zesvccache__shutdown();
    if (a->pool)
        brthreadpool__shutdown(a->pool, 1);
    a->pool = nullptr;
    VoHTTPConnPool__setDefault(nullptr);
    a->connPool.reset();
    a->server.reset();
    if (a->lock) {
        BrMutexGuard hold(a->lock);
        a->userDetails.reset();
    }
    brmutex__free(a->lock);
    a->lock = nullptr;
    brhttp_ssl__cleanup();
    brhttp__setUserAgentSuffix("");
    qbsession__stop();
    if (a->props) {
        VoProperties__setGlobal(nullptr);
        a->props.reset();
    }
    brreg__closeKey(a->key);
    a->key = nullptr;
    if (a->logStarted)
        vologsink__uninit();
    voevent__shutdown();
    if (a->crypto)
        brcrypto__cleanup(a->crypto);
    a->crypto = nullptr;
    return code;
}

/* Hands the intent of a second start to the first through its window. */
int relayToFirst(const winmsg_hwnd *first, int command)
{
    return winmsg__post(first, QBBROWSER_WM_TRAY, (uint64_t)command, QBBROWSER_TRAY_RELAY);
}

/* A second start's Open: the first runs it and answers, without a display,
 * the lines with its new entry address, which are printed here, on the
 * terminal of the user who asked. 0 once the first has the command. */
int openInFirst(const winmsg_hwnd *first)
{
    char text[WINMSG_TEXT_MAX + 1];
    int64_t result = 0;
    int rc = winmsg__sendText(first, QBBROWSER_WM_OPEN_FOR, 0, 0, QBBROWSER_OPEN_WAIT_MS, &result,
                              text, sizeof text);
    if (rc == BRERR_CONNRESET)
        return relayToFirst(first, QBBROWSER_CMD_OPEN); /* a first that takes integers only */
    if (rc == BRERR_AGAIN) {
        /* It has the command and prints the address itself when we are gone. */
        fputs(kRunning, stdout);
        fputs("qbbrowser: the running program did not answer in time; it prints the address "
              "on its own output\n", stdout);
        fflush(stdout);
        return 0;
    }
    if (rc < 0)
        return rc;
    fputs(kRunning, stdout);
    if (result == 0)
        fputs(text, stdout);
    fflush(stdout);
    explicit_bzero(text, sizeof text);
    return 0;
}

} // namespace

int qbbrowser__signedIn(QBBrowserApp *app)
{
    std::string token;
    int n = qbsession__token(app->props.get(), &token);
    explicit_bzero(&token[0], token.size());
    return n > 0;
}

int qbbrowser__signIn(QBBrowserApp *a, const char *token)
{
    if (!token || !*token)
        return BRERR_INVAL;
    int rc = qbsession__signIn(a->props.get(), token);
    if (a->tasks)
        a->tasks->setUser(token);
    zesvccache__setUser(token, 0);
    if (a->drives) {
        int r = a->drives->setValtoken(token);
        rc = rc < 0 ? rc : r;
    }
    qbbwindows__showPage(a, QBBROWSER_SHOW_MAIN);
    return rc < 0 ? rc : 0;
}

int qbbrowser__signOut(QBBrowserApp *a)
{
    a->dialogs.close("signed out");
    int rc = 0;
    if (a->props)
        rc = qbsession__signOut(a->props.get()); /* a refused removal is tried again */
    if (a->tasks)
        a->tasks->setUser(nullptr);
    zesvccache__setUser(nullptr, 0);
    if (a->drives) {
        int r = a->drives->signOut();
        rc = rc < 0 ? rc : r;
    }
    qbbwindows__showPage(a, QBBROWSER_SHOW_SIGNIN);
    return rc < 0 ? rc : 0;
}

void qbbrowser__quit(QBBrowserApp *a, int code)
{
    if (!a->quit)
        a->quitCode = code;
    a->quit = 1;
}

int qbbrowser__main(int argc, char **argv)
{
    QBBrowserApp app;
    return qbbrowser__mainWith(&app, argc, argv);
}

namespace {

/* Says on standard error and in the log (started for this line alone)
 * that the private runtime folder `dir` is refused, and why. */
void refuseRuntimeFolder(const char *dir, int rc)
{
    const char *why = winmsg__privateFolderProblem(rc);
    fprintf(stderr, "qbbrowser: refusing the runtime folder %s: %s (%d)\n", dir[0] ? dir : "(none)",
            why, rc);
    if (vologsink__init("qbbrowser", "qbbrowser.log", nullptr, 0, 0) == 0) {
        brlog(TAG, BRLOG_ERROR, "Refusing the runtime folder %s: %s (%d)\n", dir[0] ? dir : "(none)",
              why, rc);
        vologsink__uninit();
    }
}

} // namespace

int qbbrowser__mainWith(QBBrowserApp *a, int argc, char **argv)
{
    QBBrowserApp &app = *a;
    int action = qbbrowser__parseArgs(argc, argv, &app.opts, stdout);
    switch (action) {
    case QBBROWSER_ACTION_EXIT:
        return 0;
    case QBBROWSER_ACTION_NONELEVATED:
        /* Nothing runs elevated here: there is no lower level to start at. */
        return 0;
    default:
        break;
    }
    /* The private runtime folder holds the instance lock and the windows:
     * one that is not private (another user's, a link, open to others) is
     * refused before anything is put in it or looked for there. */
    char runDir[PATH_MAX];
    int frc = winmsg__privateFolder(runDir, sizeof runDir);
    if (frc < 0) {
        refuseRuntimeFolder(runDir, frc);
        return QBBROWSER_EXIT_FAILED;
    }
    winmsg_hwnd first;
    int found = winmsg__find(QBBROWSER_CLASS, 0, &first) == 0;
    if (action == QBBROWSER_ACTION_SHUTDOWN) {
        if (found)
            relayToFirst(&first, QBBROWSER_CMD_EXIT);
        return 0;
    }
    if (found && openInFirst(&first) == 0)
        return QBBROWSER_EXIT_RUNNING;
    pid_t firstPid = 0;
    int rc = instance__acquire(&app.instance, QBBROWSER_INSTANCE, &firstPid);
    if (rc == BRERR_EXISTS) {
        fputs(kRunning, stdout);
        fflush(stdout);
        return QBBROWSER_EXIT_RUNNING;
    }
    if (rc < 0) {
        fprintf(stderr, "qbbrowser: cannot take the instance lock: %s (%d)\n", brstrerror(rc), rc);
        return QBBROWSER_EXIT_FAILED;
    }

    /* The signals that end the loop arrive on the signalfd only; every
     * thread made from here on inherits the mask. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    app.sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (app.sigfd < 0) {
        fprintf(stderr, "qbbrowser: no signal descriptor: %s\n", strerror(errno));
        instance__release(app.instance);
        return QBBROWSER_EXIT_FAILED;
    }

    int code = finish(&app, run(&app));
    close(app.sigfd);
    instance__release(app.instance);
    return code;
}
