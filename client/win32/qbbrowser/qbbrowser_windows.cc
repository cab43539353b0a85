#include "client/win32/qbbrowser/qbbrowser_windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "client/win32/qbbrowser/qbbrowser_strings.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "platform/browser.h"
#include "platform/shellopen.h"
#include "win2/qbieframe.h"
#include "win2/uiwindow.h"

#define TAG "QBBROWSER"

namespace {

const char kTrayIcon[] = "folder-remote";

void onBrowserEvent(void *user, BrowserHost *, int event, const char *)
{
    QBBrowserWindow *w = static_cast<QBBrowserWindow *>(user);
    if (event == BROWSERHOST_EVENT_LOADED) {
        brlog(TAG, BRLOG_INFO, "%s: page loaded\n", w->name);
    } else if (event == BROWSERHOST_EVENT_CLOSED) {
        /* The user closed the browser window: hidden, as a closed window
         * is; it opens again when next shown. */
        brlog(TAG, BRLOG_INFO, "%s: window closed\n", w->name);
        w->closed = 1;
        w->visible = 0;
    } else if (event == BROWSERHOST_EVENT_ACTIVATED && w->app && w == &w->app->windows.main) {
        /* The preferences belong to the main window: they come forward
         * with it. */
        QBBrowserWindow *prefs = &w->app->windows.prefs;
        if (prefs->visible && !prefs->closed && prefs->host && prefs->host->frame()) {
            brlog(TAG, BRLOG_VERBOSE, "Browser activated: Preferences to the front\n");
            prefs->host->frame()->show();
        }
    }
}

bool hasBrowser(const QBBrowserWindow *w)
{
    return w->host && w->host->frame() && !w->closed;
}

/* Opens a browser for the window on `page`: on the screen when `shown`,
 * else headless. 0; BRERR_NOENT without a browser. */
int openWindow(QBBrowserApp *a, QBBrowserWindow *w, const std::string &page, bool shown)
{
    if (!w->script) {
        QBBrowserScriptParts parts = {};
        parts.queue = a->tasks.get();
        parts.drives = a->drives.get();
        parts.settings = a->props.get();
        parts.pool = a->pool;
        parts.serviceURL = a->apiUrl.c_str();
        parts.secureServiceURL = a->secureUrl.c_str();
        parts.app = &a->windows.bridge;
        parts.dialogs = &a->dialogs;
        int rc = QBBrowserScript__new(w->script.out(), &parts);
        if (rc < 0)
            return rc;
    }
    UIWindowOptions o = {};
    o.page = page.c_str();
    o.methods = QBBrowserScript::methodNames();
    o.methodCount = QBBROWSERSCRIPT_METHODS;
    o.handler = w->script.get();
    o.headless = shown ? 0 : 1; /* the browser goes headless by itself without a display */
    o.width = w->width;
    o.height = w->height;
    o.title = QBBROWSER_PRODUCT_TITLE;
    int rc;
    if (w->host) {
        rc = uiwindow__openFrame(a->server.get(), w->host.get(), w->id, &o);
    } else {
        rc = uiwindow__open(a->server.get(), &o, w->host.out(), &w->id);
        if (rc == 0) {
            w->script->attachHost(w->host.get());
            w->host->setEventReceiver(onBrowserEvent, w);
        }
    }
    if (rc < 0)
        return rc;
    w->page = page;
    w->closed = 0;
    w->offscreen = !shown && brbrowser__haveDisplay();
    w->visible = shown ? 1 : 0;
    return 0;
}

/* Shows `page` in the window: navigates (or reloads) its browser and
 * brings it forward, or opens one on the page. */
int showWindow(QBBrowserApp *a, QBBrowserWindow *w, const std::string &page, bool reload)
{
    if (a->windows.noBrowser)
        return BRERR_NOENT;
    if (!hasBrowser(w) || w->offscreen)
        return openWindow(a, w, reload ? w->page : page, true);
    QBIEFrame *f = w->host->frame();
    int rc = 0;
    if (reload) {
        rc = f->reload();
    } else {
        char url[UISERVER_URL_MAX];
        rc = a->server->pageURL(w->id, page.c_str(), url, sizeof url);
        if (rc >= 0)
            rc = f->navigate(url);
        explicit_bzero(url, sizeof url);
        w->page = page;
    }
    if (rc >= 0)
        rc = f->show();
    if (rc >= 0)
        w->visible = 1;
    return rc < 0 ? rc : 0;
}

/* Hides the window: its browser ends (see the header). */
void hideWindow(QBBrowserWindow *w)
{
    if (w->host && w->host->frame()) {
        brlog(TAG, BRLOG_VERBOSE, "%s: hidden, its browser closed\n", w->name);
        w->host->attachFrame(nullptr);
    }
    w->closed = 0;
    w->offscreen = 0;
    w->visible = 0;
}

/* The watch of the display saw the last window of process `pid` go. When
 * that is the browser of a window on the screen, the window was closed
 * behind its browser's back (the window manager destroyed it: the browser
 * runs on without a window and says nothing of it): the window is closed,
 * as a closed window is, so the next showing opens it again. */
void onWindowGone(void *user, int pid)
{
    QBBrowserApp *a = static_cast<QBBrowserApp *>(user);
    for (QBBrowserWindow *w : {&a->windows.signin, &a->windows.main, &a->windows.prefs}) {
        if (!hasBrowser(w) || w->offscreen || brbrowser__pid(w->host->frame()->browser()) != pid)
            continue;
        brlog(TAG, BRLOG_INFO, "%s: its window is gone: closed\n", w->name);
        hideWindow(w);
    }
}

/* Without a display: the lines that give the address through which a
 * browser of the user's own opens `page` as the sign-in window (whose
 * bridge and credential last the program's life), following the sign-ins
 * and sign-outs there (QBBROWSER_FOLLOW_QUERY), into `text`. The address is
 * the UI server's entry: it lets one browser in, once, within
 * UISERVER_ENTRY_LIFETIME_MS, and each one made voids the one before. It
 * carries the entry's key and the server's secret: the user's terminal
 * only, never the log. 0; BRERR_NOENT without windows; else the server's
 * failure (said on standard error and in the log). */
int entryText(QBBrowserApp *a, const std::string &page, const char *what, std::string *text)
{
    if (!a->server || !a->windows.signin.host)
        return BRERR_NOENT; /* no windows: nothing to enter */
    std::string followed =
        page + (page.find('?') == std::string::npos ? "?" : "&") + QBBROWSER_FOLLOW_QUERY;
    char url[UISERVER_URL_MAX];
    int rc = a->server->entryURL(a->windows.signin.id, followed.c_str(), UISERVER_ENTRY_LIFETIME_MS,
                                 url, sizeof url);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "No address for a browser of the user's own: %s\n", brstrerror(rc));
        fprintf(stderr, "qbbrowser: no address for a web browser: %s\n", brstrerror(rc));
        fflush(stderr);
        return rc;
    }
    char lines[QBBROWSER_ENTRY_TEXT_MAX];
    int n = snprintf(lines, sizeof lines,
                     "qbbrowser: no display; open the address below in a web browser: after the "
                     "sign-in it goes on to the main page. It lets one browser in, once, within %d "
                     "minutes; 'qbbrowser' run again prints a new one\n"
                     "qbbrowser: the %s is at %s\n",
                     UISERVER_ENTRY_LIFETIME_MS / 60000, what, url);
    explicit_bzero(url, sizeof url);
    if (n < 0 || (size_t)n >= sizeof lines) {
        explicit_bzero(lines, sizeof lines);
        return BRERR_NOSPACE;
    }
    text->assign(lines, (size_t)n);
    explicit_bzero(lines, sizeof lines);
    return 0;
}

/* Forgets a text that held an entry's key. */
void wipe(std::string *text)
{
    if (!text->empty())
        explicit_bzero(&(*text)[0], text->size());
    text->clear();
}

/* Prints entryText on this program's standard output. */
void printEntry(QBBrowserApp *a, const std::string &page, const char *what)
{
    std::string text;
    if (entryText(a, page, what, &text) < 0)
        return;
    fputs(text.c_str(), stdout);
    fflush(stdout);
    wipe(&text);
    brlog(TAG, BRLOG_INFO, "The address of the %s was printed for a browser of the user's own\n",
          what);
}

/* The tray command Open: the page of the session in its window. Without a
 * display, shown headless, it is of no use to the user: a new address of
 * it for the user's own browser goes into `address` (printed here when
 * NULL). */
void openCommand(QBBrowserApp *a, std::string *address)
{
    int signedIn = qbbrowser__signedIn(a);
    qbbwindows__showPage(a, signedIn ? QBBROWSER_SHOW_MAIN : QBBROWSER_SHOW_SIGNIN);
    if (a->windows.noBrowser || brbrowser__haveDisplay())
        return;
    const std::string &page = signedIn ? a->windows.mainPage : a->windows.signinPage;
    const char *what = signedIn ? "main page" : "sign-in page";
    if (!address)
        printEntry(a, page, what);
    else if (entryText(a, page, what, address) == 0)
        brlog(TAG, BRLOG_INFO, "The address of the %s went to a second start of the program\n",
              what);
}

void onTrayActivated(void *user)
{
    qbbwindows__runTrayCommand(static_cast<QBBrowserApp *>(user), QBBROWSER_CMD_OPEN);
}

void onTrayCommand(void *user, int command)
{
    qbbwindows__runTrayCommand(static_cast<QBBrowserApp *>(user), command);
}

void onBalloonClicked(void *user, uint64_t)
{
    qbbwindows__balloonClicked(static_cast<QBBrowserApp *>(user));
}

std::string screenName(QBBrowserApp *a)
{
    std::string name;
    BrMutexGuard hold(a->lock);
    const char *s = a->userDetails ? a->userDetails->getString("screenname") : nullptr;
    if (s)
        name = s;
    return name;
}

/* A page change the bridge asked for, run by the main loop. */
void postToMain(QBBrowserApp *a, const char *what, std::function<void()> work)
{
    if (!a->server || a->server->mainQueue()->post(std::move(work)) < 0)
        brlog(TAG, BRLOG_WARNING, "%s dropped: the main queue is full\n", what);
}

/* A job the tray asked for: a second request while one runs is dropped. */
void queued(int rc, const char *what)
{
    if (rc == BRERR_BUSY)
        brlog(TAG, BRLOG_INFO, "%s: already under way\n", what);
    else if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "%s: not started: %s\n", what, brstrerror(rc));
}

} // namespace

void qbbwindows__openURL(QBBrowserApp *, const std::string &url)
{
    /* Said apart from the opener's own refusal: the address came from the
     * service, and only a web address goes to the user's browser. */
    if (!brshell__isWebURL(url.c_str())) {
        brlog(TAG, BRLOG_WARNING, "Not opening an address that is no web address\n");
        return;
    }
    int rc = brshell__openURL(url.c_str());
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "Cannot open the address in the user's browser: %s\n",
              brstrerror(rc));
}

void qbbwindows__openForSecondStart(QBBrowserApp *a, winmsg_msg *msg)
{
    std::string text;
    if (brbrowser__haveDisplay()) {
        /* The window itself is the answer: the second start need not wait for it. */
        winmsg__reply(msg, 0);
        openCommand(a, nullptr);
        return;
    }
    openCommand(a, &text);
    int rc = winmsg__replyText(msg, 0, text.data(), text.size());
    if (rc < 0 && !text.empty()) {
        /* The second start went away: the address is not lost, it is said here. */
        brlog(TAG, BRLOG_WARNING, "The second start did not take the address (%s): printed here\n",
              brstrerror(rc));
        fputs(text.c_str(), stdout);
        fflush(stdout);
    }
    wipe(&text);
}

void qbbwindows__balloonClicked(QBBrowserApp *a)
{
    if (!a->upgradeUrl.empty())
        qbbwindows__openURL(a, a->upgradeUrl);
}

void QBBrowserAppBridge::showPage(int page)
{
    QBBrowserApp *a = app;
    int show = page == QBBROWSER_PAGE_MAIN     ? QBBROWSER_SHOW_MAIN
               : page == QBBROWSER_PAGE_SIGNIN ? QBBROWSER_SHOW_SIGNIN
                                               : 0;
    if (!a || !show)
        return;
    postToMain(a, "showPage", [a, show] { qbbwindows__showPage(a, show); });
}

void QBBrowserAppBridge::showPreferences(int show)
{
    QBBrowserApp *a = app;
    if (!a)
        return;
    if (show)
        postToMain(a, "showPreferences", [a] { qbbwindows__runTrayCommand(a, QBBROWSER_CMD_PREFS); });
    else
        postToMain(a, "showPreferences", [a] { hideWindow(&a->windows.prefs); });
}

void QBBrowserAppBridge::uiIsReady()
{
    brlog(TAG, BRLOG_INFO, "UI is ready\n");
}

int qbbwindows__open(QBBrowserApp *a)
{
    QBBrowserWindows *ws = &a->windows;
    const QBBrowserOptions &o = a->opts;
    ws->bridge.app = a;
    ws->lang = qbbstrings__languageFolder(a->props.get());
    brlog(TAG, BRLOG_INFO, "Language folder: '%s'\n", ws->lang.c_str());
    ws->signinPage = o.signinPath.empty() ? qbbstrings__pagePath(ws->lang, "signin.html") : o.signinPath;
    ws->mainPage = o.browserPath.empty() ? qbbstrings__pagePath(ws->lang, "browser.html") : o.browserPath;
    ws->prefsPage = o.prefsPath.empty() ? qbbstrings__pagePath(ws->lang, "preferences.html") : o.prefsPath;
    for (QBBrowserWindow *w : {&ws->signin, &ws->main, &ws->prefs})
        w->app = a;
    ws->main.name = "Browser";
    ws->main.width = 1024;
    ws->main.height = 600;
    ws->signin.name = "Login";
    ws->signin.width = 480;
    ws->signin.height = 363;
    ws->prefs.name = "Preferences";
    ws->prefs.width = 680;
    ws->prefs.height = 480;

    /* Before the first browser: the watch sees each window come. */
    if (brbrowser__haveDisplay()) {
        int watched = xwindow__open(&ws->display, onWindowGone, a);
        if (watched < 0)
            brlog(TAG, BRLOG_WARNING, "No watch of the display (%s): a window closed by the "
                  "window manager is not seen, dialogs have no owner\n", brstrerror(watched));
        else
            a->dialogs.setDisplay(ws->display);
        int named = ws->display ? xwindow__nameClass(ws->display, BRBROWSER_WM_CLASS, BRBROWSER_WM_INSTANCE) : 0;
        if (named < 0)
            brlog(TAG, BRLOG_WARNING, "The windows keep the browser's instance name (%s)\n", brstrerror(named));
    }

    /* The sign-in page checks a stored token instead of asking again. */
    std::string signin = ws->signinPage;
    if (qbbrowser__signedIn(a))
        signin += QBBROWSER_VERIFY_QUERY;
    brlog(TAG, BRLOG_INFO, "Login->Navigate('%s')\n", signin.c_str());
    int rc = openWindow(a, &ws->signin, signin, !o.startHidden);
    if (rc == BRERR_NOENT) {
        /* Said already by the browser layer. */
        fprintf(stderr, "qbbrowser: running without windows; 'qbbrowser --shutdown' ends it\n");
        fflush(stderr);
        ws->noBrowser = 1;
        return 0;
    }
    if (rc < 0)
        return rc;
    if (!o.startHidden && !brbrowser__haveDisplay())
        printEntry(a, signin, "sign-in page");
    return 0;
}

void qbbwindows__close(QBBrowserApp *a)
{
    for (QBBrowserWindow *w : {&a->windows.signin, &a->windows.main, &a->windows.prefs}) {
        if (w->host && a->server)
            a->server->removeHost(w->id);
        /* The browser ends here, while the main queue it posts to lives:
         * a call still queued may hold the host past this. */
        if (w->host) {
            w->host->attachFrame(nullptr);
            /* Objects handed to the pages may hold the bridge, which holds
             * the host. */
            w->host->documents().clear();
        }
        w->script.reset();
        w->host.reset();
        w->visible = 0;
    }
    qbbwindows__closeDisplay(a);
}

int qbbwindows__displayFd(QBBrowserApp *a)
{
    return a->windows.display ? xwindow__fd(a->windows.display) : -1;
}

void qbbwindows__processDisplay(QBBrowserApp *a)
{
    if (a->windows.display && xwindow__process(a->windows.display) == BRERR_CONNRESET) {
        brlog(TAG, BRLOG_WARNING, "The display went away: its windows are no longer watched\n");
        qbbwindows__closeDisplay(a);
    }
}

void qbbwindows__closeDisplay(QBBrowserApp *a)
{
    a->dialogs.setDisplay(nullptr);
    xwindow__close(a->windows.display);
    a->windows.display = nullptr;
}

void qbbwindows__showPage(QBBrowserApp *a, int page)
{
    QBBrowserWindows *ws = &a->windows;
    if (page == QBBROWSER_SHOW_MAIN) {
        if (a->opts.startHidden && ws->signin.visible)
            a->opts.startHidden = 0;
        hideWindow(&ws->signin);
        brlog(TAG, BRLOG_INFO, "Browser->Navigate('%s')\n", ws->mainPage.c_str());
        if (a->opts.startHidden) {
            /* Left hidden: the page loads when the window is shown. */
            a->opts.startHidden = 0;
            ws->main.page = ws->mainPage;
        } else {
            showWindow(a, &ws->main, ws->mainPage, false);
        }
        int q = qbbjobs__getUser(a);
        if (q < 0)
            brlog(TAG, BRLOG_WARNING, "LOGIN: user details not asked for: %s\n", brstrerror(q));
    } else if (page == QBBROWSER_SHOW_SIGNIN) {
        hideWindow(&ws->main);
        hideWindow(&ws->prefs);
        if (ws->signin.visible) {
            brlog(TAG, BRLOG_INFO, "Login->Refresh2() -- Already on login page\n");
            showWindow(a, &ws->signin, ws->signin.page, true);
        } else {
            brlog(TAG, BRLOG_INFO, "Login->Navigate('%s')\n", ws->signinPage.c_str());
            showWindow(a, &ws->signin, ws->signinPage, false);
        }
        BrMutexGuard hold(a->lock);
        a->userDetails.reset();
    }
    /* A page change follows a sign-in or a sign-out. */
    qbbwindows__rebuildMenu(a);
}

void qbbwindows__runTrayCommand(QBBrowserApp *a, int command)
{
    int signedIn = qbbrowser__signedIn(a);
    switch (command) {
    case QBBROWSER_CMD_OPEN:
        openCommand(a, nullptr);
        break;
    case QBBROWSER_CMD_EXIT:
        qbbrowser__quit(a, 0);
        break;
    case QBBROWSER_CMD_SHOWDRIVES:
        if (signedIn && a->drives && a->drives->openDrive() < 0)
            brlog(TAG, BRLOG_WARNING, "OPEN: no drive to show\n");
        break;
    case QBBROWSER_CMD_RELOADDRIVES:
        if (signedIn && a->drives) {
            int rc = a->drives->reloadDrives();
            if (rc < 0)
                brlog(TAG, BRLOG_WARNING, "RELOAD: the drives did not start again: %s\n",
                      brstrerror(rc));
        }
        break;
    case QBBROWSER_CMD_PREFS:
        if (!signedIn)
            break;
        brlog(TAG, BRLOG_INFO, "Preferences->Navigate('%s')\n", a->windows.prefsPage.c_str());
        showWindow(a, &a->windows.prefs, a->windows.prefsPage, false);
        break;
    case QBBROWSER_CMD_UPDATES:
        if (!a->upgradeUrl.empty())
            qbbwindows__openURL(a, a->upgradeUrl);
        else
            queued(qbbjobs__checkUpgrade(a), "Upgrade check");
        break;
    case QBBROWSER_CMD_WEBACCESS:
        if (signedIn)
            queued(qbbjobs__requestGoURL(a, 0), "Web access");
        break;
    case QBBROWSER_CMD_HELP:
        /* The help link is made for a session: signed out there is none to
         * ask for, and we keep no public help address of our own (a built-in
         * one would outlive the pages it names). The item stays enabled, as
         * the menu has it, and says in the log why nothing opens. */
        if (signedIn)
            queued(qbbjobs__requestGoURL(a, 1), "Help");
        else
            brlog(TAG, BRLOG_INFO, "Help: no help link while signed out\n");
        break;
    default:
        break; /* 112, 113 and anything unknown */
    }
}

int qbbwindows__rebuildMenu(QBBrowserApp *a)
{
    if (!a->windows.tray)
        return 0;
    int signedIn = qbbrowser__signedIn(a);
    std::string name = signedIn ? screenName(a) : "";
    char who[TRAY_LABEL_MAX + 1], version[64];
    const std::string &lang = a->windows.lang;
    snprintf(who, sizeof who, qbbstrings__text(lang, QBBTEXT_SIGNEDIN), name.c_str(),
             signedIn && !name.empty() ? "" : qbbstrings__text(lang, QBBTEXT_UNREGISTERED));
    snprintf(version, sizeof version, qbbstrings__text(lang, QBBTEXT_VERSION), QBBROWSER_VERSION);
    const tray_entry menu[] = {
        {QBBROWSER_CMD_OPEN, qbbstrings__text(lang, QBBTEXT_OPEN), 1, 0},
        {QBBROWSER_CMD_SHOWDRIVES, qbbstrings__text(lang, QBBTEXT_SHOWDRIVES), 1, 0},
        {QBBROWSER_CMD_RELOADDRIVES, qbbstrings__text(lang, QBBTEXT_RELOADDRIVES), 1, 0},
        {QBBROWSER_CMD_UPDATES,
         qbbstrings__text(lang, a->upgradeUrl.empty() ? QBBTEXT_CHECKUPDATES : QBBTEXT_DOWNLOADUPDATE),
         1, 0},
        {0, nullptr, 0, 1},
        {QBBROWSER_CMD_SIGNEDIN, who, 0, 0},
        {QBBROWSER_CMD_VERSION, version, 0, 0},
        {0, nullptr, 0, 1},
        {QBBROWSER_CMD_WEBACCESS, qbbstrings__text(lang, QBBTEXT_WEBACCESS), signedIn, 0},
        {QBBROWSER_CMD_PREFS, qbbstrings__text(lang, QBBTEXT_PREFS), signedIn, 0},
        {QBBROWSER_CMD_HELP, qbbstrings__text(lang, QBBTEXT_HELP), 1, 0},
        {0, nullptr, 0, 1},
        {QBBROWSER_CMD_EXIT, qbbstrings__text(lang, QBBTEXT_EXIT), 1, 0},
    };
    int rc = tray__setMenu(a->windows.tray, menu, sizeof menu / sizeof menu[0]);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "The tray menu was not taken: %s\n", brstrerror(rc));
    return rc;
}

void qbbwindows__openTray(QBBrowserApp *a)
{
    QBBrowserWindows *ws = &a->windows;
    int rc = dbusconn__open(&ws->bus);
    if (rc < 0) {
        ws->bus = nullptr;
        brlog(TAG, BRLOG_WARNING,
              "No session bus (%s): no tray item; 'qbbrowser' opens the window, "
              "'qbbrowser --shutdown' ends the program\n",
              brstrerror(rc));
        return;
    }
    tray_icon icon = {kTrayIcon, 0, 0, nullptr};
    tray_callbacks cb = {onTrayActivated, onTrayCommand, a};
    rc = tray__create(&ws->tray, ws->bus, "qbbrowser", QBBROWSER_PRODUCT_TITLE, &icon,
                      QBBROWSER_PRODUCT_TITLE, &cb);
    if (rc == TRAY_NOHOST)
        brlog(TAG, BRLOG_WARNING,
              "No tray host yet: the item shows when one starts; meanwhile 'qbbrowser' opens "
              "the window and 'qbbrowser --shutdown' ends the program\n");
    else if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "No tray item: %s\n", brstrerror(rc));
        ws->tray = nullptr;
    }
    qbbwindows__rebuildMenu(a);
    notify_callbacks ncb = {onBalloonClicked, nullptr, a};
    if (notify__open(&ws->notify, ws->bus, QBBROWSER_PRODUCT_TITLE, &ncb) < 0)
        ws->notify = nullptr;
}

void qbbwindows__removeTray(QBBrowserApp *a)
{
    tray__destroy(a->windows.tray);
    a->windows.tray = nullptr;
}

void qbbwindows__closeBus(QBBrowserApp *a)
{
    qbbwindows__removeTray(a);
    notify__close(a->windows.notify);
    a->windows.notify = nullptr;
    dbusconn__close(a->windows.bus);
    a->windows.bus = nullptr;
}

int qbbwindows__showBalloon(QBBrowserApp *a)
{
    if (!a->windows.notify)
        return BRERR_NOENT;
    const std::string &lang = a->windows.lang;
    notify_message m = {qbbstrings__text(lang, QBBTEXT_BALLOON_TITLE),
                        qbbstrings__text(lang, QBBTEXT_BALLOON_TEXT), 10000,
                        qbbstrings__text(lang, QBBTEXT_BALLOON_ACTION), 1};
    return notify__show(a->windows.notify, &m);
}
