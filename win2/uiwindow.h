/* Setting up a window of the backup application: its host, its bridge
 * and the browser that shows its page.
 *
 * A window's bridge is a name table of its own (the application's
 * methods, run by one IBrowserHostNameMethod) that the page reaches both
 * as `window.external.qbsrv` and as the script global `window.xze`. The
 * host is registered with the UI server, which serves the window's page
 * and carries its bridge calls; the browser starts on that page.
 *
 * Threads: main thread. */
#ifndef WIN2_UIWINDOW_H
#define WIN2_UIWINDOW_H

#include "win2/browserhost.h"
#include "win2/uiserver.h"

struct UIWindowOptions {
    const char *page;          /* the first page, e.g. "browser.html" */
    const char *const *methods; /* the bridge's method names, in DISPID order */
    int methodCount;
    IBrowserHostNameMethod *handler; /* runs them; must outlive the window */
    int headless;              /* 1: no window on the screen (tests) */
    int width, height;
};

/* 0 and the window's host (its frame started on the page, its number in
 * *window); the server must be listening. BRERR_NOENT when no browser is
 * installed: that was said on standard error and in the log, and nothing
 * is left registered; the program goes on without the window. BRERR_INVAL
 * for missing options; else the failing step's code. */
int uiwindow__open(UIServer *server, const UIWindowOptions *options, BrowserHost **out,
                   int *window);

#endif
