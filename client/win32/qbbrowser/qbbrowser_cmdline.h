/* The backup application's command line.
 *
 * Arguments are read left to right: one that begins with "--" is compared
 * exactly with the options below, one that begins with '/' only with
 * "/stop", anything else (unknown options included) is ignored. The page
 * options take the next argument as their value; the first of each counts.
 *
 *   --version         prints both version strings and the build date
 *   --ver             prints the product version alone
 *   --shutdown, /stop ends the running instance (tray command Exit)
 *   --runnonelevated  nothing to drop on this system: ends at once
 *   --starthidden     no sign-in window at start, nor the main window
 *                     after the first sign-in
 *   --signinpath P, --browserpath P, --prefspath P
 *                     the page P of the UI server (such as "ui/signin.html")
 *                     instead of the built-in one
 *
 * Threads: main thread, before anything else is set up. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_CMDLINE_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_CMDLINE_H

#include <stdio.h>

#include <string>

#define QBBROWSER_VERSION "5.3.3.8"
#define QBBROWSER_CORE_VERSION "4.5.5.27"
#define QBBROWSER_CORE_VERSION_LONG "WIN32 ZADUDUR - 4.5.5.27"
#define QBBROWSER_BUILD_DATE "Jun 30 2015 15:56:04"

/* What the command line asks for. */
enum {
    QBBROWSER_ACTION_RUN = 0,      /* start the application */
    QBBROWSER_ACTION_EXIT,         /* an option that acted already (--version, --ver) */
    QBBROWSER_ACTION_SHUTDOWN,     /* --shutdown, /stop */
    QBBROWSER_ACTION_NONELEVATED,  /* --runnonelevated */
};

struct QBBrowserOptions {
    int startHidden = 0;
    std::string signinPath, browserPath, prefsPath; /* empty: the built-in page */
};

/* Reads argv into `opts`; prints what --version and --ver print on `out`.
 * The QBBROWSER_ACTION_* to take. */
int qbbrowser__parseArgs(int argc, char **argv, QBBrowserOptions *opts, FILE *out);

#endif
