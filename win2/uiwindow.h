/* Setting up a window of the backup application: its host, its bridge
 * and the browser that shows its page.
 *
 * A window's bridge is a name table of its own (the application's
 * methods, run by one IBrowserHostNameMethod) that the page reaches both
 * as `window.external.qbsrv` and as the script global `window.xze`. The
 * host is registered with the UI server, which serves the window's page
 * and carries its bridge calls; the browser starts on that page with the
 * window's credential (win2/uiserver.h) set in it. The host outlives its
 * browsers: a window whose browser was closed gets a new one on the same
 * host and number (uiwindow__openFrame).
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
    const char *title;         /* the window's title until its page has one; NULL: none */
};

/* 0 and the window's host (its frame started on the page, its number in
 * *window); the server must be listening. BRERR_NOENT when no browser is
 * installed: that was said on standard error and in the log, and nothing
 * is left registered; the program goes on without the window. BRERR_INVAL
 * for missing options; else the failing step's code. */
int uiwindow__open(UIServer *server, const UIWindowOptions *options, BrowserHost **out,
                   int *window);

/* A new browser for the registered window `window` of `host`, started on
 * options->page (options->methods and handler are not used): 0, the old
 * frame released first (its browser ends); BRERR_NOENT when no browser is
 * installed (said as above); BRERR_INVAL for missing options; else the
 * failing step's code, and the host is left without a frame. */
int uiwindow__openFrame(UIServer *server, BrowserHost *host, int window,
                        const UIWindowOptions *options);

#endif
