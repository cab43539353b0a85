/* The Backup application's work that may block, run on the "MTP" pool
 * (log tag "QBBROWSER"): the upgrade check, the signed-in user's details
 * and the web-access and help links; and timer 0, which runs the upgrade
 * check.
 *
 * Upgrade check: timer 0 first fires QBBROWSER_UPGRADE_FIRST_MS after
 * start, then every QBBROWSER_UPGRADE_EVERY_MS until an upgrade URL is
 * known. The job calls "checkUpgrade" on the service's upgrade-check
 * endpoint (the API URL's scheme, host and port with the path
 * QBBROWSER_XCONNECT_PATH) and hands a returned "upgurl" to the main
 * thread, which keeps it for the life of the process, shows the balloon
 * and renames tray item 117. Only an http or https URL is taken.
 *
 * User details: "getUser" with the stored "valtoken" on the secure API
 * URL; the result's "user" map replaces the kept details under the main
 * lock (for tray item 112), unless the user signed out meanwhile.
 *
 * Links: "generateGoURL" with "valtoken" and the path "view" (web access)
 * or "view?help=1" (help) on the plain API URL; the returned "gourl" is
 * opened by the main thread in the user's browser (http and https only).
 *
 * The upgrade check and each link have a busy counter: a job is queued only
 * when its counter goes from 0 to 1, so a request while one of its kind is
 * queued or running is dropped; the job releases the counter when done,
 * whatever became of its call, as does a job the pool drops unrun.
 *
 * Failures (the service refuses, the connection drops, a reply without the
 * expected value) are logged and change nothing; no box is shown.
 *
 * Threads: the qbbjobs__ calls run on the main thread; the jobs on the pool
 * hand their results to the main thread through the UI server's queue,
 * apart from the user details (under the main lock). qbbjobs__stop, at the
 * start of the end, keeps jobs not yet at their call from making it and
 * cancels the calls under way (their cancel switch, net/brhttp.h), so the
 * pool's end waits on no service.
 *
 * Prefixes: qbbjobs__. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_JOBS_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_JOBS_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "core/brthread.h"
#include "net/brhttp.h"

#define QBBROWSER_UPGRADE_FIRST_MS 30000    /* timer 0 after start */
#define QBBROWSER_UPGRADE_EVERY_MS 86400000 /* then daily while no upgrade is known */
#define QBBROWSER_XCONNECT_PATH "/svc/xconnect"
#define QBBROWSER_SKU "QBBROWSER"
#define QBBROWSER_GOURL_WEB "view"
#define QBBROWSER_GOURL_HELP "view?help=1"
#define QBBROWSER_TOKEN_MAX 256 /* bytes of "valtoken" read by a job */

struct QBBrowserApp;

struct QBBrowserJobs {
    std::atomic<int> upgradeBusy{0};
    std::atomic<int> webBusy{0};
    std::atomic<int> helpBusy{0};
    int64_t timerDue = -1; /* brtime__getTicks of timer 0; -1 when not armed. Main thread. */

    brmutex_s mu{BRMUTEX_PLAIN, "qbbrowser jobs"}; /* guards stopping and cancel */
    bool stopping = false; /* set by qbbjobs__stop */
    brhttp_cancel_s *cancel = nullptr; /* installed by every call; thrown by qbbjobs__stop */
    ~QBBrowserJobs() { brhttp_cancel__free(cancel); }
};

/* Arms timer 0 to fire `ms` from now (replacing an armed one). */
void qbbjobs__startTimer(QBBrowserApp *app, int64_t ms);
/* Milliseconds until timer 0 fires (0 when due), -1 when it is not armed:
 * the main loop's wait. */
int qbbjobs__timeout(QBBrowserApp *app);
/* Fires timer 0 when due: the timer is killed and, while no upgrade URL is
 * known, armed again for a day and the upgrade check queued. */
void qbbjobs__runTimers(QBBrowserApp *app);

/* Queue a job: 0; BRERR_BUSY when one of its kind is queued or running (the
 * request is dropped); BRERR_BADSTATE without a pool or while ending; the
 * pool's refusal (BRERR_NOSPACE, BRERR_NOMEM; the counter is released). */
int qbbjobs__checkUpgrade(QBBrowserApp *app);
int qbbjobs__requestGoURL(QBBrowserApp *app, int help);
/* Not counted: queued each time the main page is shown. */
int qbbjobs__getUser(QBBrowserApp *app);

/* The upgrade URL a check found, on the main thread: kept when none is yet,
 * the tray menu rebuilt, and the balloon shown. */
void qbbjobs__upgradeFound(QBBrowserApp *app, const std::string &url);

/* Refuses new jobs and new calls. Main thread, at the end. */
void qbbjobs__stop(QBBrowserApp *app);

/* The "osversion" the upgrade check sends. */
std::string qbbjobs__osVersion(void);

#endif
