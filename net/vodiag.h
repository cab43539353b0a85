/* The diagnostics page registry and the page writer shared by every page.
 *
 * Components that can show their state on a diagnostics web page (the
 * connection pool, the log writer) register a page object (IVoDiagWebUI)
 * with the one process-wide diagnostics object when they start, whether or
 * not any page is ever served. The same object is the page writer (IVoDiag):
 * it writes the common fragments (sections, tables, rows) of every page into
 * the request's output stream, so all pages share one frame.
 *
 * Threads: registration, removal and lookups may come from any thread; all
 * of them hold the registry lock ("vodiag:130"). A page found under the lock
 * is referenced before the lock is released, so a page may be unregistered
 * while a request still renders it.
 *
 * Prefixes: VoLogSink__. */
#ifndef NET_VODIAG_H
#define NET_VODIAG_H

#include <stdint.h>

#include "core/voobj.h"
#include "core/vomemstream.h"

struct IVoDiag;

/* The embedded HTTP server's interfaces (net/vohttpserver.h). */
struct IVoHTTPServerClient;
struct IVoHTTPServerRequest;
struct IVoHTTPServerResponse;
struct IVoHTTPServerExt;
struct VoProperties;

/* One page request, made per request by the diagnostics handler and passed
 * to every page-writer operation and to render. Not owned by the callee. */
struct VoDiagPageRequest {
    IVoDiag *diag;
    IVoHTTPServerClient *client;     /* NULL when no server asked */
    IVoHTTPServerRequest *request;
    IVoHTTPServerResponse *response; /* pageHeader sets its status and headers */
    IVoMemStream *out;     /* write-through into the response */
    const char *subPath;   /* request path after the base path, query included */
    const char *method;    /* "GET", "HEAD" ...; NULL counts as GET */
    const char *urlBase;   /* the request's "X-ZEDeveVIROred" header, or NULL */
    int64_t startTick;
    char scratch[128];
};

/* A page. getName is the page's path under the diagnostics base path and its
 * navigation label, constant for the page's life. render writes the page for
 * one request through the page writer: 0 or a negative code. */
struct IVoDiagWebUI : IVoObj {
    virtual const char *getName() = 0;
    virtual int render(VoDiagPageRequest *page) = 0;
};

/* The page writer. Each operation writes to page->out and returns 0 or the
 * first negative write result (urlBase returns a text). tableBegin takes
 * column titles ended by NULL. */
struct IVoDiag : IVoObj {
    virtual const char *urlBase(VoDiagPageRequest *page) = 0;
    virtual int pageHeader(VoDiagPageRequest *page, const char *title) = 0;
    virtual int pageFooter(VoDiagPageRequest *page) = 0;
    virtual int sectionBegin(VoDiagPageRequest *page, const char *title) = 0;
    virtual int sectionEnd(VoDiagPageRequest *page) = 0;
    virtual int tableBegin(VoDiagPageRequest *page, ...) = 0;
    virtual int tableEnd(VoDiagPageRequest *page) = 0;
    virtual int rowHeader(VoDiagPageRequest *page, const char *text) = 0;
    virtual int rowValue(VoDiagPageRequest *page, const char *text, int endRow) = 0;
};

/* Creates the diagnostics object when there is none, then adds the page
 * under its name (compared without regard to case) with one reference: 0;
 * BRERR_BUSY when a page of that name is registered (the first stays); BRERR_BADSTATE when the
 * object cannot be made; BRERR_INVAL for a NULL page or name. */
int VoDiag__registerPage(IVoDiagWebUI *page);
/* Removes the page when the page registered under its name is this very
 * object, dropping the registry's reference: 0; BRERR_NOENT otherwise; BRERR_BADSTATE when there
 * is no diagnostics object. */
int VoDiag__unregisterPage(IVoDiagWebUI *page);
/* The page registered under `name` (any letter case), referenced: 0, or BRERR_NOENT;
 * BRERR_BADSTATE without a diagnostics object. */
int VoDiag__findPage(const char *name, IVoDiagWebUI **out);
/* The page writer, referenced (made when there is none): 0 or BRERR_BADSTATE. */
int VoDiag__getWriter(IVoDiag **out);
/* Number of registered pages (0 without a diagnostics object). */
int VoDiag__pageCount(void);
/* Sets the base path under which the pages are served (a copy; NULL or ""
 * restores "/"): 0, BRERR_BADSTATE or BRERR_NOMEM. */
int VoDiag__setBasePath(const char *basePath);
/* Releases the diagnostics object and with it every registered page: 0, or
 * BRERR_BADSTATE when there is none. Later registrations make a new object. */
int VoDiag__shutdown(void);

/* Serving the pages over the embedded HTTP server. Neither program
 * attaches them. Every value a page shows is HTML-escaped.
 *
 * Access: with a diagnostics password (the authorisation text, or the
 * property "diagauth") every page but the logo asks for HTTP Basic
 * authorisation with it (compared in constant time): 401 with the realm
 * header otherwise. Without a password the pages are off: every request,
 * the logo's too, is answered 403 with no body, unless the property
 * "diagopen" is "1" (default: unset, off), which serves them to anyone who
 * reaches the socket.
 *
 * Changes: a page changes a setting only on a POST that carries, in the
 * form field "t", a token the process handed out with a form of that very
 * page (VoDiag__newFormToken: 128 bits from the crypto generator, kept for
 * the last VODIAG_FORM_TOKENS forms, good for one POST, compared in
 * constant time). A GET, whatever its query, changes nothing. A POST without
 * a valid token gets 403 and changes nothing; a form body above
 * VODIAG_FORM_MAX bytes gets 413. */
#define VODIAG_FORM_TOKENS 16
#define VODIAG_TOKEN_SIZE 33 /* 32 hexadecimal digits and a terminator */
#define VODIAG_FORM_MAX 4096

/* Creates the object when needed and configures it: a given authorisation
 * text (the Base64 text after "Basic ") replaces the stored one, "" clears
 * it; a given base path replaces the stored one; with a properties object,
 * a non-empty "diagauth" replaces the authorisation text and the object is
 * kept (one reference) for the index page, and its "diagopen" decides
 * whether the pages are served without a password. 0, BRERR_BADSTATE or
 * BRERR_NOMEM. */
int VoDiag__init(const char *basePath, VoProperties *properties, const char *authText);
/* VoDiag__init, then hands the handler to the server: as its default
 * handler for the base path "/", else as the handler of the base path. */
int VoDiag__attach(IVoHTTPServerExt *server, const char *basePath, VoProperties *properties,
                   const char *authText);
/* Detaches from the server (when given) and releases the object: 0, or BRERR_BADSTATE
 * when there is none. */
int VoDiag__release(IVoHTTPServerExt *server);
/* Registers the Logging page: the registration's result. */
int VoLogSink__register(void);

/* Size of the logo image served as "logo.jpg". */
int VoDiag__logoSize(void);

/* 1 when a diagnostics password is set and `authorization` (a request's
 * "Authorization" header, NULL allowed) carries it as HTTP Basic
 * credentials; 0 otherwise, also without a diagnostics object. Other
 * servers of the process ask it before they show what only the
 * diagnostics may see (the RPC server's log capture). */
int VoDiag__isAuthorized(const char *authorization);
/* A fresh form token for page `pageName` into out (size at least
 * VODIAG_TOKEN_SIZE): 0; BRERR_INVAL, BRERR_BADSTATE without a diagnostics
 * object, or the random generator's failure. */
int VoDiag__newFormToken(const char *pageName, char *out, int size);
/* 0 when `token` was handed out for `pageName` and not used yet (it is
 * used up now); BRERR_NOTAUTH otherwise; BRERR_BADSTATE without a
 * diagnostics object. */
int VoDiag__useFormToken(const char *pageName, const char *token);

#endif
