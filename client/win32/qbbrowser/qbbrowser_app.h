/* The Backup application (log tag "QBBROWSER"): start-up, the main loop
 * and the end.
 *
 * Start-up, in this order: the command line (qbbrowser_cmdline.h); one
 * instance per user (platform/instance.h) -- a second start finds the
 * first's window QBBROWSER_CLASS, sends it the tray command Open
 * (QBBROWSER_WM_OPEN_FOR; without a display its answer carries the new
 * entry address, which the second start prints) or posts Exit for
 * --shutdown, and ends, printing "voplex is already running!" and
 * answering QBBROWSER_EXIT_RUNNING; the
 * thread name "MAIN", crypto and the event bus; the log "qbbrowser.log" in
 * the data folder; TLS; the settings store "SOFTWARE\Quillbox\browser" as
 * the process-wide properties and the log level from "logseverity"; the
 * service URLs ("svcurl", else the built-in one, for calls without a
 * secret; "svcurlsecure", else the API URL on https and port 443, for
 * every call that carries the session token or a password: both rules in
 * core/vosecureurl.h); the main lock; the User-Agent suffix;
 * the thread pool "MTP" and the default connection pool; the service
 * cache, the task queue with the default sources and the drive-process
 * manager; the UI server and the three windows (qbbrowser_windows.h); the
 * tray item; timer 0 for the first upgrade check (qbbrowser_jobs.h); the
 * loop.
 *
 * The loop runs on the main thread and waits in one poll() for the UI
 * server's queue (bridge calls, browser events and the window messages of
 * other processes, relayed below), the D-Bus connection of the tray and
 * the notifications, an open folder dialog of the pages (its portal
 * request or its zenity child: win2/uifolderdialog.h; nothing waits for
 * the user but the call that asked), and a signalfd of SIGTERM, SIGINT
 * and SIGHUP (the end of the session), at most until timer 0 is due. Window messages: the window QBBROWSER_CLASS is owned by
 * a relay thread "WINMSG" that takes each message (integers, and the text
 * answer of QBBROWSER_WM_OPEN_FOR) and posts it to the main thread's queue;
 * nothing else runs there.
 *
 * End, in this order, after the tray command Exit, --shutdown from a second
 * start or a signal: an open folder dialog is taken down (its child killed
 * and reaped) and its call answered null; the task queue is shut down, the drive-process manager
 * signs out (every drive process is stopped), the tray item is removed and
 * "Application Gracefully exiting (CODE)..." is logged; then the windows,
 * the UI server and the rest are taken down.
 *
 * Exit codes: 0 after a normal end or an option that acted;
 * QBBROWSER_EXIT_RUNNING when another instance runs; QBBROWSER_EXIT_FAILED
 * when the application cannot start (a window, the UI server, the
 * instance lock), or when the task lists could not be saved at the end
 * even on a second try ("Saving 'KEY' failed: ..." on standard error);
 * a missing browser is not a failure: it is said on
 * standard error and in the log, and the program runs without windows.
 *
 * Threads: everything here runs on the main thread, apart from the relay
 * thread and the workers of the pool, the UI server and the task queue. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_APP_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_APP_H

#include <stdint.h>

#include <functional>
#include <string>
#include <thread>

#include "client/win32/qbbrowser/qbbrowser_cmdline.h"
#include "client/win32/qbbrowser/qbbrowser_jobs.h"
#include "client/win32/qbbrowser/qbbrowser_windows.h"
#include "client/zeimport/zeclienttaskqueue.h"
#include "core/brcrypto_openssl.h"
#include "core/brthreadpool.h"
#include "core/voproperties.h"
#include "net/vohttpconnpool.h"
#include "platform/instance.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "win2/qbfsmanager.h"
#include "win2/uifolderdialog.h"
#include "win2/uiserver.h"

#define QBBROWSER_CLASS "QUILLBOX_BROWSER_BROWSER"
#define QBBROWSER_INSTANCE "qbbrowser"
#define QBBROWSER_SETTINGS_KEY "SOFTWARE\\Quillbox\\browser"
#define QBBROWSER_EXIT_RUNNING 123
#define QBBROWSER_EXIT_FAILED 1
#define QBBROWSER_URL_MAX 256        /* bytes of a service URL setting */
#define QBBROWSER_POOL_THREADS 4     /* "MTP" */
#define QBBROWSER_POOL_QUEUE 16
#define QBBROWSER_IDLE_CONNECTIONS 64

/* Window messages of the main window (the values other processes send). */
#define QBBROWSER_WM_TRAY 0x401      /* wParam a tray command when lParam is 0x401 */
#define QBBROWSER_WM_SHOW_PAGE 0x402 /* wParam QBBROWSER_SHOW_MAIN or _SIGNIN */
/* Sent by a second start: Open, answered with the entry address's lines
 * to print (winmsg__sendText; qbbwindows__openForSecondStart). */
#define QBBROWSER_WM_OPEN_FOR 0x403
/* A second start's wait for that answer: starting a headless browser takes
 * seconds; only a hung program takes this long. */
#define QBBROWSER_OPEN_WAIT_MS 60000
#define QBBROWSER_TRAY_RELAY 0x401   /* lParam: run the command in wParam */
#define QBBROWSER_TRAY_DBLCLK 0x203  /* lParam: the icon was double-clicked */
#define QBBROWSER_TRAY_BALLOON 0x405 /* lParam: the balloon was clicked */

struct QBBrowserApp {
    QBBrowserOptions opts;
    instance_s *instance = nullptr;
    brcrypto_t *crypto = nullptr;
    int logStarted = 0;
    brreg_key_s *key = nullptr;
    VoRef<VoProperties> props;     /* NULL when the store could not be opened */
    std::string apiUrl, secureUrl;
    brmutex_s *lock = nullptr;     /* guards userDetails */
    VoRef<IVoMap> userDetails;     /* "getUser"'s "user" map */
    brthreadpool_s *pool = nullptr;
    VoRef<IVoHTTPConnPool> connPool;
    VoRef<ZeClientTaskQueue> tasks;
    VoRef<QBFSManager> drives;
    VoRef<UIServer> server;
    QBBrowserWindows windows;
    UIFolderDialog dialogs;        /* the pages' one folder dialog, watched by the loop */
    std::string upgradeUrl;        /* empty until an upgrade is known; main thread */
    QBBrowserJobs jobs;            /* the pool's jobs and timer 0 (qbbrowser_jobs.h) */

    winmsg_window_s *win = nullptr; /* owned by the relay thread */
    std::thread relay;
    int sigfd = -1;
    int quit = 0, quitCode = 0;

    /* Test seams, left empty by the program: the drive program to start
     * instead of the one found beside this program, a call on the main
     * thread once start-up is done, just before the loop (every part above
     * is made by then; the test reaches them through the main queue), and
     * the default connection pool's wait for a service's answer (-1: the
     * pool's own, VOHTTPCONNPOOL_DEFAULT_TIMEOUT), for a test that holds
     * an answer back while it looks at the pages. */
    std::string driveProgramPath;
    std::function<void(QBBrowserApp *)> loopStarted;
    int connTimeoutMs = -1;
};

/* The program's entry: the exit code. */
int qbbrowser__main(int argc, char **argv);
/* The same on an application record the caller made (test seam: a test
 * runs the whole application on a thread of its own and sets the seams
 * above first). The record is spent afterwards. */
int qbbrowser__mainWith(QBBrowserApp *app, int argc, char **argv);

/* What the script bridge and the tray ask of the application; main thread.
 *
 * signIn keeps `token` as "valtoken", hands it to the task queue, the
 * service cache and the drive manager, rebuilds the tray menu and shows
 * the main page. signOut takes an open folder dialog down, forgets the
 * token, stops every drive process, rebuilds the menu and shows the
 * sign-in page. 0 or the first failure (the rest
 * is still done). */
int qbbrowser__signIn(QBBrowserApp *app, const char *token);
int qbbrowser__signOut(QBBrowserApp *app);
/* 1 when "valtoken" holds a token. */
int qbbrowser__signedIn(QBBrowserApp *app);
/* Ends the loop with `code`. */
void qbbrowser__quit(QBBrowserApp *app, int code);

#endif
