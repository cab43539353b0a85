/* The Backup application's three windows, the tray item and its menu, and
 * the balloon (log tag "QBBROWSER").
 *
 * Each window is one browser showing one of our pages from the UI server
 * (win2/uiwindow.h), with its own bridge: the sign-in window (480 x 363,
 * shown at start unless --starthidden, its page loaded at start with
 * "?verify=1" when a token is stored), the main window (1024 x 600, hidden
 * until a sign-in) and the preferences window (680 x 480, loaded when
 * opened). Closing a window only hides it.
 *
 * A hidden window has no browser: a minimised browser window would still
 * be on the screen and in the window list, and the browser offers no other
 * way to hide one. Its browser is closed when it is hidden and a new one
 * opens on its page when it is shown (each showing loads its page anyway);
 * its host, bridge and number stay for the life of the program. The only
 * browser at start is the sign-in window's (headless with --starthidden,
 * so its page still checks a stored token); the main and preferences
 * windows get theirs when first shown. Signing out thus also ends every
 * browser that held the signed-in session. Activating the main window
 * brings a shown preferences window to the front.
 *
 * Without a display the browsers run headless, and an address of the
 * sign-in page for the user's own browser is printed on standard output
 * (again, of the page Open shows, at each Open): the UI server's one-time
 * entry (win2/uiserver.h), which sets the sign-in window's credential in
 * the first browser that opens it within UISERVER_ENTRY_LIFETIME_MS and
 * leads it to the page with "?follow=1"; each print voids the one before.
 * There that page goes on to the main page after a sign-in (and the main
 * page back after a sign-out), both on the sign-in window's bridge.
 *
 * The tray item (platform/tray.h) carries the menu of the tray commands
 * below, rebuilt on every sign-in and sign-out, when the user's details
 * arrive and when an upgrade is found; a left click runs Open. Updates,
 * Web access and Help run jobs on the pool (qbbrowser_jobs.h); showing the
 * main page asks for the user's details.
 * Without a session bus or a tray host the program runs on: Open is a
 * second start of the program ("qbbrowser" brings the window forward),
 * Exit is "qbbrowser --shutdown", and the main page carries Preferences,
 * Help and Sign out. The balloon is a desktop notification
 * (platform/notify.h) whose default action does the balloon's click.
 *
 * Threads: main thread only.
 *
 * Prefixes: qbbwindows__. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_WINDOWS_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_WINDOWS_H

#include <string>

#include "platform/dbusconn.h"
#include "platform/notify.h"
#include "platform/tray.h"
#include "platform/winmsg.h"
#include "platform/xwindow.h"
#include "win2/browserhost.h"
#include "win2/qbbrowserscript.h"

struct QBBrowserApp;

/* Bytes of the lines that give an entry address: the address and its words. */
#define QBBROWSER_ENTRY_TEXT_MAX 1024

/* Pages of QBBROWSER_WM_SHOW_PAGE. */
#define QBBROWSER_SHOW_MAIN 1
#define QBBROWSER_SHOW_SIGNIN 2

/* Tray commands (the menu's ids). */
enum {
    QBBROWSER_CMD_MENU = 0,
    QBBROWSER_CMD_SIGNEDIN = 112,
    QBBROWSER_CMD_VERSION = 113,
    QBBROWSER_CMD_OPEN = 114,
    QBBROWSER_CMD_WEBACCESS = 115,
    QBBROWSER_CMD_HELP = 116,
    QBBROWSER_CMD_UPDATES = 117,
    QBBROWSER_CMD_EXIT = 118,
    QBBROWSER_CMD_SHOWDRIVES = 119,
    QBBROWSER_CMD_RELOADDRIVES = 120,
    QBBROWSER_CMD_PREFS = 121,
};

#define QBBROWSER_PRODUCT_TITLE "Quillbox Backup"
#define QBBROWSER_VERIFY_QUERY "?verify=1"
#define QBBROWSER_FOLLOW_QUERY "follow=1" /* the printed sign-in address's pages follow */

/* What the windows' bridges ask of the application. A bridge calls it
 * from inside a page's call, so every change of a window or page is posted
 * to the main loop and runs after the call has answered. */
struct QBBrowserAppBridge final : IQBBrowserApp {
    QBBrowserApp *app = nullptr;
    void showPage(int page) override;
    void showPreferences(int show) override;
    void uiIsReady() override;
};

struct QBBrowserWindow {
    QBBrowserApp *app = nullptr;
    const char *name = "";        /* for the log: "Login", "Browser", "Preferences" */
    std::string page;             /* the page it shows (a UI server path) */
    VoRef<BrowserHost> host;      /* NULL until first opened; its frame is NULL while
                                   * the window is hidden */
    VoRef<QBBrowserScript> script; /* its bridge, made with the first browser; kept
                                    * across a reopen, released once the host
                                    * is off the UI server */
    int id = 0;                   /* the UI server's number */
    int width = 0, height = 0;
    int visible = 0;
    int closed = 0;               /* its browser window went away */
    int offscreen = 0;            /* its browser runs headless while there is a display */
};

struct QBBrowserWindows {
    QBBrowserWindow signin, main, prefs;
    std::string signinPage, mainPage, prefsPage;
    std::string lang;             /* the pages' language folder, "" for the base pages
                                   * (qbbrowser_strings.h) */
    QBBrowserAppBridge bridge;    /* the application for the bridges; lives with it */
    int noBrowser = 0;            /* no browser installed: no windows */
    dbusconn_s *bus = nullptr;
    tray_s *tray = nullptr;
    notify_s *notify = nullptr;
    xwindow_s *display = nullptr; /* the watch of the X display (platform/xwindow.h);
                                   * NULL without one */
};

/* Makes the three windows and loads the sign-in page. 0; 0 with
 * noBrowser set when no browser is installed (said already); else the
 * failure of the window that could not be made (the application ends). */
int qbbwindows__open(QBBrowserApp *app);
/* Takes the windows down (their browsers end): each host leaves the UI
 * server first (no call reaches its bridge from then on), then the bridge
 * is released, then the host. Before the thread pool ends. */
void qbbwindows__close(QBBrowserApp *app);

/* The watch of the X display, opened with the windows where there is a
 * display: the loop polls qbbwindows__displayFd (-1: none) for reading and
 * calls qbbwindows__processDisplay every pass. A window whose browser's
 * window is gone from the display (destroyed by the window manager) is
 * closed, as a closed window is; the folder dialog is kept above the
 * window that asked for it (win2/uifolderdialog.h). A display that went
 * away ends the watch. qbbwindows__closeDisplay ends it (the dialog first
 * lets go of it); qbbwindows__close does too. */
int qbbwindows__displayFd(QBBrowserApp *app);
void qbbwindows__processDisplay(QBBrowserApp *app);
void qbbwindows__closeDisplay(QBBrowserApp *app);

/* QBBROWSER_WM_SHOW_PAGE. */
void qbbwindows__showPage(QBBrowserApp *app, int page);
/* A tray command (the relay of a second start, the menu, a click). */
void qbbwindows__runTrayCommand(QBBrowserApp *app, int command);
/* QBBROWSER_WM_OPEN_FOR: the tray command Open for a second start of the
 * program, which waits in `msg` (winmsg__sendText). With a display it is
 * answered at once, before the window shows. Without one it is answered
 * with the lines that give the new entry address, which the second start
 * prints on the user's terminal (empty when there is none to give); when
 * it went away meanwhile they are printed here instead, so the address is
 * never lost. */
void qbbwindows__openForSecondStart(QBBrowserApp *app, winmsg_msg *msg);

/* Connects to the session bus and makes the tray item and the notifier;
 * without a bus or tray host the program goes on (logged). */
void qbbwindows__openTray(QBBrowserApp *app);
/* Removes the tray item. */
void qbbwindows__removeTray(QBBrowserApp *app);
/* Closes the notifier and the bus connection. */
void qbbwindows__closeBus(QBBrowserApp *app);
/* Builds the menu for the signed-in state and hands it to the tray. */
int qbbwindows__rebuildMenu(QBBrowserApp *app);
/* Shows the upgrade balloon (an upgrade URL is known). */
int qbbwindows__showBalloon(QBBrowserApp *app);
/* The balloon was clicked: opens the upgrade URL when one is known. */
void qbbwindows__balloonClicked(QBBrowserApp *app);
/* Opens `url` in the user's own browser (platform/shellopen.h): the go-URLs
 * the pool's jobs hand over (what a window message with the address would
 * carry on Windows goes through the main queue here) and the upgrade URL.
 * Anything but an http or https URL is refused and logged. */
void qbbwindows__openURL(QBBrowserApp *app, const std::string &url);

#endif
