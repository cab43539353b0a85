/* The UI server: the loopback HTTP server the windows' browsers load our
 * pages from, and the endpoint of the pages' script bridge (log tag
 * "UISRV").
 *
 * It listens on 127.0.0.1 at a random port (net/votcpserver.h) and serves
 * only our own pages: every URL lies under a secret made for the run (16
 * bytes of the crypto generator, never logged, registered as a log secret)
 * and names a window by the number addHost gave it:
 *   /SECRET/WINDOW/PAGE     GET or HEAD of a carried page (uipages__resolve:
 *                           a language folder without its own copy gets the base page)
 *   /SECRET/WINDOW/bridge   POST of a bridge request (win2/bridgewire.h)
 *   /                       GET or HEAD of the start page (UISERVER_START_PATH):
 *                           empty, the same for everybody, served without
 *                           the secret or a credential. A window's browser
 *                           opens on it (uiwindow__open), so the browser
 *                           starts the renderer of our origin with the
 *                           window and the window's first real page loads
 *                           in it; a first page of another origin costs
 *                           each window's start a second renderer.
 * Each window has a credential of its own (16 bytes of the generator,
 * never logged), which its browser alone holds: the cookie
 * UISERVER_CREDENTIAL_COOKIE, set over the browser's DevTools pipe for the
 * window's path (uiwindow__open), so another browser or local process that
 * learns a page's URL still cannot load a page or call the bridge. A
 * browser the program did not start (the user's own, when there is no
 * display) gets a window's credential only through a one-time entry
 * (entryURL):
 *   /SECRET/WINDOW/enter/KEY  GET: the credential cookie and a redirect
 *                           to the window's page, once
 * A request without the secret (but for the start page), without the
 * credential of the window its
 * path names (but for an entry), with a Host other than 127.0.0.1:PORT or
 * localhost:PORT, or with an Origin other than the server's own is
 * answered 403. Pages go out with "Cache-Control: no-store", a
 * Content-Security-Policy that admits our origin only (and the service the
 * pages call, once allowed) and no referrer.
 *
 * A bridge request is read (at most UISERVER_BODY_MAX bytes, with a
 * Content-Length; 411, 413 or 400 otherwise), parsed strictly on the
 * worker (400 for anything malformed), then handed to the main thread
 * through the server's queue (win2/uimainqueue.h), which runs it against
 * the window's host (win2/uibridge.h). The worker waits for the reply up to
 * UISERVER_BRIDGE_DEADLINE_MS, a bound only a hung main thread reaches, and
 * answers 503 past it, when the queue is full or while the server stops;
 * a call not yet run when its worker gave up is not run. A call whose
 * method answers later (the folder dialog's, win2/uifolderdialog.h) waits
 * without that bound once the main thread has run it: the user takes the
 * time, and the dialog's owner answers the call however the dialog ends.
 *
 * A window's own requests (its credential, or an entry) are served before
 * any other waiting for a worker; a connection that leaves its answers
 * unread holds no worker (net/votcpserver.h), and requests refused are
 * logged at a bounded rate (VoHTTPServer__logRefusal), so another local
 * user can neither stall the windows nor crowd the log.
 *
 * Threads: start, stop, addHost, removeHost and the queue's runPending run
 * on the main thread; the HTTP handlers run on the TCP server's workers
 * (the urgency check on its poll thread) and touch only the secret, the
 * port, the credentials and the calls they posted (guarded by the
 * server's lock). Lock order: the server's lock, then the queue's; nothing
 * is written to a socket under either. */
#ifndef WIN2_UISERVER_H
#define WIN2_UISERVER_H

#include <map>

#include "core/voobj.h"
#include "win2/uimainqueue.h"

#define UISERVER_SECRET_BYTES 16              /* 128 bits */
#define UISERVER_CREDENTIAL_BYTES 16          /* a window's credential: 128 bits */
#define UISERVER_CREDENTIAL_COOKIE "qbwindow" /* the cookie that carries it */
#define UISERVER_ENTRY_BYTES 16               /* an entry's key: 128 bits */
#define UISERVER_ENTRY_PATH "enter/"          /* /SECRET/WINDOW/enter/KEY */
/* How long a printed entry address lets a browser in: long enough to
 * open it from the terminal, short enough that a copy found later is
 * worthless. */
#define UISERVER_ENTRY_LIFETIME_MS (10 * 60 * 1000)
#define UISERVER_BODY_MAX (64 * 1024)         /* bytes of one bridge request */
#define UISERVER_BRIDGE_DEADLINE_MS 120000    /* a worker's wait for the main thread */
#define UISERVER_URL_MAX 512                  /* room for any URL pageURL makes */
#define UISERVER_START_PATH "/"               /* the start page: exactly this, no query */
#define UISERVER_CONNECTIONS 64               /* the windows' browsers' connections at once */
/* Workers: a bridge call holds one while the main thread answers it (the
 * one open folder dialog's call for as long as the dialog is open), so a
 * few windows' calls leave room for their pages' other requests. */
#define UISERVER_WORKERS 8
/* Each connection's send buffer: every page fits it whole, and a peer
 * that reads none of its answers fills it after a few hundred refusals
 * (not the thousands a loopback buffer of megabytes takes), so it is
 * parked and dropped soon (net/votcpserver.h). */
#define UISERVER_SEND_BUFFER (64 * 1024)
/* The pages' policy: our origin only, but for the service the pages call
 * (allowService), which goes after UISERVER_CSP_CONNECT. */
#define UISERVER_CSP_CONNECT                                                                  \
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "               \
    "connect-src 'self'"
#define UISERVER_CSP_REST                                                                     \
    "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
#define UISERVER_ORIGIN_MAX 256 /* bytes of the service origin allowService takes */
#define UISERVER_SERVICE_ORIGINS 4 /* service origins the pages may call (plain and secure API) */

class BrowserHost;
class VoTCPServer;
struct UIPage;
struct UIServerState;

class UIServer final : public IVoObj {
public:
    UIServer() = default;
    /* Makes the secret, the HTTP server and the main thread's queue; does
     * not listen yet. 0; BRERR_UNSPECIFIED when the generator fails (no
     * weaker secret is ever used); BRERR_NOMEM; BRERR_NOSPACE without a
     * descriptor for the queue. */
    int init();

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    /* Lets the pages call the service at `origin` ("https://HOST[:PORT]" or
     * "http://HOST[:PORT]", nothing more), beside those allowed before (the
     * pages call the plain API and sign in over the secure one): 0;
     * BRERR_INVAL for anything else; BRERR_NOSPACE past
     * UISERVER_SERVICE_ORIGINS; BRERR_BADSTATE once listening. */
    int allowService(const char *origin);
    /* Serves the `count` pages of `table` (not copied: it must outlive the
     * server) beside the program's own, which win over them: how tests
     * load pages of their own, which the program does not carry. 0;
     * BRERR_INVAL for a NULL table or a negative count; BRERR_BADSTATE once
     * listening. */
    int addPages(const UIPage *table, int count);
    /* Listens on 127.0.0.1 at a random port: 0, BRERR_BADSTATE when already
     * listening, or the TCP server's failure. */
    int start();
    /* Answers the calls still waiting (503), stops listening and waits for
     * the workers. Also done at the end. */
    void stop();
    int port() const;

    /* "http://127.0.0.1:PORT": the length, BRERR_NOSPACE when buf is too
     * small, BRERR_BADSTATE before start. */
    int origin(char *buf, int size) const;
    /* The URL of page `page` for window `window`: the length, BRERR_NOSPACE,
     * BRERR_BADSTATE before start, BRERR_INVAL for a page path that is not
     * plain (empty, leading "/", "..", a byte below 0x21). The URL carries
     * the secret: it goes to the browser, never to a log. */
    int pageURL(int window, const char *page, char *buf, int size) const;

    /* Window `window`'s credential (hex) into `value` and the path its
     * cookie is set for ("/SECRET/WINDOW/") into `path`: 0; BRERR_NOENT for
     * a window not registered; BRERR_NOSPACE when a buffer is too small;
     * BRERR_BADSTATE before start. Both go to the window's browser over its
     * pipe, never to a log or a command line. */
    int credential(int window, char *value, int valueSize, char *path, int pathSize) const;

    /* A one-time way into window `window` for a browser the program did
     * not start: "http://127.0.0.1:PORT/SECRET/WINDOW/enter/KEY" with a new
     * random key into `buf`. It replaces the entry given before: only the
     * latest one lets in. The first GET of it within `lifetimeMs` spends
     * the key and is answered 303 to `page` of the window (a plain page
     * path as pageURL takes, with its query), setting the window's
     * credential in that browser as a cookie (HttpOnly, SameSite=Strict,
     * the window's path), as uiwindow__open sets it over the pipe. A GET of
     * a spent, expired, replaced or wrong key, or on another window's path,
     * is answered 403 and spends nothing; any other method 405. The length;
     * BRERR_NOENT for a window not registered; BRERR_INVAL for a page that
     * is not plain or a negative lifetime; BRERR_NOSPACE when buf is too
     * small (no entry is made); BRERR_BADSTATE before start;
     * BRERR_UNSPECIFIED when the generator fails. The URL carries the key:
     * it goes to the user's terminal, never to a log, a file or a command
     * line. */
    int entryURL(int window, const char *page, int lifetimeMs, char *buf, int size);

    /* Registers a window's host (referenced) under a new number (1, 2, ...)
     * with a new credential: 0 and *window; BRERR_UNSPECIFIED when the
     * generator fails. */
    int addHost(BrowserHost *host, int *window);
    /* 0, or BRERR_NOENT. The window's credential and entry go with it: its
     * pages are refused (403) from then on. */
    int removeHost(int window);
    BrowserHost *host(int window) const;

    /* The main thread's queue: the main loop waits for its wakeFd and calls
     * runPending. */
    UIMainQueue *mainQueue() { return &queue_; }

    virtual ~UIServer();

private:
    struct Handler;
    UIMainQueue queue_;
    UIServerState *state_ = nullptr; /* shared with the handler; see uiserver.cc */
    VoTCPServer *tcp_ = nullptr;
    std::map<int, VoRef<BrowserHost>> hosts_;
    int nextWindow_ = 1;
};

/* A new server (not listening): 0, or init's failure. */
int UIServer__new(UIServer **out);

#endif
