/* A real browser window showing our pages, driven over the DevTools pipe.
 *
 * Each window is its own browser process (Debian's chromium, in app mode:
 * no tabs, no address bar) with a profile folder of its own (0700, under
 * $XDG_CACHE_HOME/Quillbox/browser), removed at close; one left behind by a
 * process that ended without closing its browser (the browser ends with its
 * pipe) is removed at the next open. The profile starts with the browser's
 * own offers off (saving passwords, filling forms, translating): the pages
 * are ours, and nothing typed into them is kept. It is driven over
 * --remote-debugging-pipe: fd 3 carries our commands to it, fd 4 its
 * replies and events, each message a JSON text ended by a NUL byte. No page
 * of another origin than options->allowedOrigin ever loads in the window:
 * such navigations are stopped and reported as BRBROWSER_EVENT_EXTERNAL for
 * the owner to open in the user's own browser (platform/shellopen.h), and
 * windows a page tries to open are closed (platform/browserproto.h has the
 * details). Nothing secret reaches the browser's command line: it starts as
 * an app window on options->firstPage, a page of the allowed origin that
 * carries no secret, or else on an empty page of its own (a data: URL
 * titled options->title; the browser opens an ordinary tabbed window for
 * about:blank), and is sent the first URL over the pipe, and the window's
 * credential (a cookie its pages carry to their server, see
 * brbrowser_options) the same way, before that URL. The window reports
 * when the user brings it forward (BRBROWSER_EVENT_ACTIVATED).
 *
 * Threads: a driver has a writer thread (writes the queued commands; the
 * queue holds BRBROWSER_QUEUE_MAX messages, so no call waits on the browser)
 * and a reader thread (reads the replies and events, each at most
 * BRBROWSER_MESSAGE_MAX bytes, reaps the process). onEvent and the
 * evaluation callbacks run on the reader thread and must not call
 * brbrowser__close. The other calls are safe from any thread. */
#ifndef PLATFORM_BROWSER_H
#define PLATFORM_BROWSER_H

#define BRBROWSER_QUEUE_MAX 128                   /* messages waiting for the writer */
#define BRBROWSER_MESSAGE_MAX (8 * 1024 * 1024)   /* bytes of one message from the browser */
#define BRBROWSER_CLOSE_MS 5000                   /* each step of brbrowser__close waits this */
#define BRBROWSER_TITLE_MAX 256                   /* bytes of options->title */
#define BRBROWSER_FIRST_PAGE_MAX 256              /* bytes of options->firstPage */
/* The class and instance name of the windows the browser makes (X's
 * WM_CLASS, which desktops group windows and match launchers by): the
 * application's, not the browser's. The browser takes the class from its
 * command line; it names its app windows' instance after their first
 * address (only its hidden group leader takes the one on its command
 * line), so the program renames them as they show (platform/xwindow.h). */
#define BRBROWSER_WM_CLASS "QuillboxBackup"
#define BRBROWSER_WM_INSTANCE "qbbrowser"

enum {
    BRBROWSER_EVENT_LOADED = 1, /* a document finished loading in the window; detail = its URL */
    BRBROWSER_EVENT_EXTERNAL,   /* a navigation to another origin was stopped; detail = the URL */
    BRBROWSER_EVENT_CLOSED,     /* the window or the browser process ended; detail = NULL */
    BRBROWSER_EVENT_ACTIVATED   /* the window came to the front (its page got the focus);
                                 * detail = NULL */
};

typedef void (*brbrowser_event_fn)(void *user, int event, const char *detail);

struct brbrowser_options {
    const char *url;           /* first page (http or https) */
    const char *allowedOrigin; /* "http://127.0.0.1:PORT": navigations elsewhere never load in
                                * the window; NULL: the origin of url */
    int headless;              /* 1: --headless (tests); also chosen when there is no display */
    int width, height;         /* the window's size; 0: the browser's own */
    const char *title;         /* the window's title until the first page has one; NULL: none */
    /* The window's credential, or NULL: the cookie credentialName=credential
     * (HttpOnly, SameSite=Strict, for allowedOrigin under credentialPath,
     * ending with the browser) is set over the pipe before the first page
     * loads; never on a command line or in a log. The name and value are
     * letters, digits, '-', '_' and '.'; the path starts with "/". */
    const char *credentialName;
    const char *credential;
    const char *credentialPath;
    /* The page the app window opens on, or NULL for an empty page titled
     * `title` (a data: URL). A URL of allowedOrigin that its server answers
     * without the credential: the browser then starts the renderer of that
     * origin with the window, and url loads in it, where a first page of
     * another origin would cost the window's start a second renderer. It
     * goes on the command line: nothing secret. */
    const char *firstPage;
    brbrowser_event_fn onEvent; /* runs on the browser's reader thread: post it to your own thread */
    void *user;
};

struct brbrowser_s;

/* 0 and the browser's path when one is installed: BRBROWSER_PATH from the
 * environment when set (it must name an executable file), else the first
 * "chromium" or "chromium-browser" on PATH. BRERR_NOENT when none,
 * BRERR_NOSPACE when `size` bytes cannot hold the path. */
int brbrowser__find(char *path, int size);

/* Starts the browser (non-blocking: returns once the process is spawned).
 * BRERR_INVAL for missing options, a URL that is not http or https, or a
 * title over BRBROWSER_TITLE_MAX bytes, or a credential of other bytes
 * than those above (or only part of one), or a first page not of
 * allowedOrigin, over BRBROWSER_FIRST_PAGE_MAX bytes or with bytes outside
 * 0x21-0x7e;
 * BRERR_NOENT when no browser is installed (brbrowser__find); BRERR_IO when
 * the profile folder cannot be made; BRERR_FAULT when the process cannot be
 * started; BRERR_NOMEM. */
int brbrowser__open(brbrowser_s **out, const brbrowser_options *options);

/* The commands below are queued and never wait on the browser. They answer
 * 0 once queued; BRERR_BUSY when the queue is full; BRERR_NOCONN once the
 * browser has ended; BRERR_INVAL for a NULL or empty argument or text that
 * is not UTF-8; BRERR_RANGE for a URL or expression over the limits of
 * platform/browserproto.h. Before the window is attached, a navigation
 * replaces the first page and show, hide and reload are applied once it is. */
int brbrowser__navigate(brbrowser_s *b, const char *url);
int brbrowser__reload(brbrowser_s *b);
int brbrowser__show(brbrowser_s *b);
int brbrowser__hide(brbrowser_s *b);

/* 1 when there is a display to show windows on (DISPLAY or
 * WAYLAND_DISPLAY set), else 0: without one every browser runs headless. */
int brbrowser__haveDisplay(void);

/* For tests and diagnostics: evaluates `expression` in the page (as if the
 * user had acted, so it may open windows); `done` gets the result as JSON
 * (rc 0; "null" for undefined) or a negative code: BRERR_FAULT when the
 * expression threw or the browser refused it (json: the message, or NULL),
 * BRERR_NOCONN when the browser ended first, BRERR_CANCELED when the driver
 * was closed first. Runs on the reader thread (on the closing thread for
 * BRERR_CANCELED). BRERR_AGAIN before the window is attached (wait for the
 * first BRBROWSER_EVENT_LOADED); BRERR_BUSY with BRBROWSER_PENDING_MAX
 * evaluations pending. */
int brbrowser__evaluate(brbrowser_s *b, const char *expression,
                        void (*done)(void *user, int rc, const char *json), void *user);

/* The browser's process id (tests and diagnostics); 0 for NULL. */
int brbrowser__pid(const brbrowser_s *b);

/* Ends the browser (Browser.close, then SIGTERM, then SIGKILL, each given
 * BRBROWSER_CLOSE_MS), reaps it and the processes it started, removes the
 * profile folder, frees. NULL allowed. Not from onEvent or a callback. */
void brbrowser__close(brbrowser_s *b);

#endif
