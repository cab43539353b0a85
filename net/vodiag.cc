/* The diagnostics object: its page registry, access rules and form tokens,
 * the handler that serves the pages over the embedded HTTP server with Basic
 * authorisation, the index page and the public functions (net/vodiag_impl.h
 * lists the files of the module). */
#include "net/vodiag_impl.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>


#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brmem.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/vologsink.h"
#include "core/vostream_win32.h"

using namespace vodiag;

namespace {

/* The process-wide object; g_diagLock guards only the pointer. */
constinit brmutex_s g_diagLock{BRMUTEX_PLAIN, "vodiag process"};
// Holds the process's reference; each acquire hands its caller one more.
VoDiag *g_diag = nullptr;

} // namespace

namespace vodiag {

VoDiag::~VoDiag()
{
    // Gives back the reference add took for each page still registered.
    if (pages_) {
        brtree_node_s *n;
        while ((n = brtree__first(pages_)) != nullptr) {
            auto *p = static_cast<IVoDiagWebUI *>(n->value);
            brtree__removeNode(pages_, n);
            p->dnref(); /* the tree's reference */
        }
        brtree__free(pages_);
    }
    if (lock_)
        brmutex__free(lock_);
    free(basePath_);
    // The password text is zeroed before it is freed; the form tokens are cleared the same way
    // below.
    if (auth_)
        memset(auth_, 0, strlen(auth_));
    free(auth_);
    memset(tokens_, 0, sizeof tokens_);
}

/* Equal texts, in a time that depends only on their lengths. */
static bool sameText(const char *given, const char *want)
{
    // diff starts from the XOR of the lengths, so texts of different lengths never match. The loop
    // runs over want's length and reads given only while i < gl. Example: given "ab", want "abc":
    // gl ^ wl = 1, so the answer is false.
    size_t gl = strlen(given), wl = strlen(want);
    unsigned diff = (unsigned)(gl ^ wl);
    for (size_t i = 0; i < wl; i++)
        diff |= (unsigned)((unsigned char)want[i] ^ (i < gl ? (unsigned char)given[i] : 0));
    return diff == 0;
}

int VoDiag::add(IVoDiagWebUI *page)
{
    // A page without a name cannot be keyed and is refused.
    const char *name = page->getName();
    if (!name)
        return BRERR_INVAL;
    int rc = 0;
    BrMutexGuard guard(lock_);
    // A second page under a name already taken gets BRERR_BUSY. The warning is logged after the
    // lock is released.
    if (brtree__find(pages_, name)) {
        rc = BRERR_BUSY;
    } else if (!brtree__insert(pages_, (void *)name, page)) {
        rc = BRERR_NOMEM;
    } else {
        // The reference is taken only once the insert has succeeded, so a failed insert holds
        // nothing.
        page->upref(); /* the tree holds a reference per page */
    }
    guard.unlock();
    if (rc == BRERR_BUSY)
        brlog(TAG, BRLOG_WARNING, "Page '%s' is registered already\n", name);
    return rc;
}

int VoDiag::remove(IVoDiagWebUI *page)
{
    const char *name = page->getName();
    if (!name)
        return BRERR_NOENT;
    VoRef<IVoDiagWebUI> gone; /* the tree's reference, given back unlocked */
    BrMutexGuard guard(lock_);
    brtree_node_s *n = brtree__find(pages_, name);
    // A page is removed only when the page stored under its name is this very object; another page
    // of the same name is left alone and BRERR_NOENT is given.
    if (n && n->value == page) {
        brtree__removeNode(pages_, n);
        gone.reset(page);
    }
    guard.unlock();
    return gone ? 0 : BRERR_NOENT;
}

int VoDiag::find(const char *name, IVoDiagWebUI **out)
{
    BrMutexGuard guard(lock_);
    brtree_node_s *n = brtree__find(pages_, name);
    if (!n)
        return BRERR_NOENT;
    *out = vo__retain(static_cast<IVoDiagWebUI *>(n->value));
    return 0;
}

int VoDiag::count()
{
    BrMutexGuard guard(lock_);
    int n = brtree__count(pages_);
    return n;
}

int VoDiag::setBase(const char *base)
{
    // NULL or empty becomes "/". The copy is made before locking, so a failed strdup leaves the
    // old base in place.
    char *copy = strdup(base && *base ? base : "/");
    if (!copy)
        return BRERR_NOMEM;
    BrMutexGuard guard(lock_);
    free(basePath_);
    basePath_ = copy;
    return 0;
}

char *VoDiag::basePath()
{
    BrMutexGuard guard(lock_);
    // A copy that the caller frees, so it stays valid after the lock drops and after any later
    // setBase.
    char *copy = strdup(basePath_ ? basePath_ : "/");
    return copy;
}

int VoDiag::configure(const char *basePath, VoProperties *props, const char *authText)
{
    int rc = 0;
    char diagauth[256] = "", diagopen[8] = "";
    // The properties are read before locking; a failed read counts as missing.
    if (props && props->getString("diagauth", diagauth, sizeof diagauth) < 0)
        diagauth[0] = 0;
    if (props && props->getString("diagopen", diagopen, sizeof diagopen) < 0)
        diagopen[0] = 0;
    BrMutexGuard guard(lock_);
    // A NULL authText keeps the password as it is; an empty one clears it.
    if (authText) {
        free(auth_);
        auth_ = *authText ? strdup(authText) : nullptr;
        if (*authText && !auth_)
            rc = BRERR_NOMEM;
    }
    // A "diagauth" property is applied after authText and so wins when both are given.
    if (diagauth[0]) {
        char *copy = strdup(diagauth);
        if (copy) {
            free(auth_);
            auth_ = copy;
        } else {
            rc = BRERR_NOMEM;
        }
    }
    if (props) {
        props_ = VoRef<VoProperties>::retain(props);
        // Only the exact text "1" opens the pages when there is no password. Without props, both
        // open_ and the stored properties stay as they were.
        open_ = diagopen[0] == '1' && !diagopen[1];
    }
    guard.unlock();
    // The stack copy of the password is wiped once it has been stored.
    memset(diagauth, 0, sizeof diagauth);
    // The base path changes only when the password steps succeeded.
    if (rc == 0 && basePath)
        rc = setBase(basePath);
    return rc;
}

/* "Basic " (any case) and exactly the stored text, compared without an
 * early exit so the time taken tells nothing about the stored text. */
int VoDiag::carriesPassword(const char *header)
{
    BrMutexGuard guard(lock_);
    // 0 when no password is set, when there is no header, or when the scheme is not "Basic " in
    // any case.
    if (!auth_ || !header || strncasecmp(header, "basic ", 6))
        return 0;
    return sameText(header + 6, auth_) ? 1 : 0;
}

/* Without a password the pages are off unless "diagopen" opens them. */
VoDiag::Access VoDiag::access(const char *header)
{
    // Read under the lock and then released, because carriesPassword takes lock_ itself.
    BrMutexGuard guard(lock_);
    bool hasPassword = auth_ != nullptr, open = open_;
    guard.unlock();
    if (!hasPassword)
        return open ? DIAG_ALLOWED : DIAG_OFF;
    return carriesPassword(header) == 1 ? DIAG_ALLOWED : DIAG_DENIED;
}

int VoDiag::issueToken(const char *pageName, char *out, int size)
{
    uint8_t raw[16];
    // size must hold VODIAG_TOKEN_SIZE bytes, and VODIAG_TOKEN_SIZE bytes are copied from out into
    // the slot.
    if (!pageName || !out || size < VODIAG_TOKEN_SIZE)
        return BRERR_INVAL;
    int rc = brutil__randomId16(nullptr, raw);
    if (rc < 0)
        return rc;
    static const char hex[] = "0123456789abcdef";
    // 16 random bytes become 32 lower-case hex digits, terminated at out[32].
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[raw[i] >> 4];
        out[2 * i + 1] = hex[raw[i] & 15];
    }
    out[32] = 0;
    memset(raw, 0, sizeof raw);
    BrMutexGuard guard(lock_);
    // The slots form a ring. Once VODIAG_FORM_TOKENS tokens have been issued, each new one
    // overwrites the oldest, which then stops working.
    FormToken &t = tokens_[nextToken_++ % VODIAG_FORM_TOKENS];
    brstr__copy(t.page, sizeof t.page, pageName, -1);
    memcpy(t.value, out, VODIAG_TOKEN_SIZE);
    return 0;
}

int VoDiag::useToken(const char *pageName, const char *token)
{
    // Only a token of exactly VODIAG_TOKEN_SIZE - 1 characters is compared at all.
    if (!pageName || !token || strlen(token) != VODIAG_TOKEN_SIZE - 1)
        return BRERR_NOTAUTH;
    BrMutexGuard guard(lock_);
    FormToken *hit = nullptr;
    /* Every slot is compared, so the time tells nothing of which matched. */
    for (FormToken &t : tokens_) {
        bool same = sameText(token, t.value);
        // An empty slot never matches, and the page name is compared without regard to case.
        if (same && t.value[0] && !strcasecmp(t.page, pageName))
            hit = &t;
    }
    if (!hit)
        return BRERR_NOTAUTH;
    // The matched slot is cleared, so each token is accepted once.
    memset(hit, 0, sizeof *hit);
    return 0;
}

int VoDiag::indexPage(VoDiagPageRequest *page)
{
    static const struct {
        const char *label, *prop;
    } unitRows[] = {
        {"SKU ID", "sku-id"},
        {"SKU Name", "sku-name"},
        {"SKU Friendly Name", "sku-username"},
        {"Hardware Version", "BL.zeboardver"},
        {"Serial Number", "BL.zeserialno"},
        {"File System Version", "FS.zefsversion"},
    };
    int rc = pageHeader(page, nullptr);
    // A HEAD request gets only the header.
    if (rc < 0 || isHead(page))
        return rc;
    BrMutexGuard guard(lock_);
    // The properties are retained and the lock is dropped, so the page is rendered without holding
    // lock_.
    VoRef<VoProperties> props = VoRef<VoProperties>::retain(props_.get());
    guard.unlock();
    char svc[128] = "";
    // "svcid" is tried only when "BL.zesvcid" is missing or empty.
    if (props && props->getString("BL.zesvcid", svc, sizeof svc) < 1 &&
        props->getString("svcid", svc, sizeof svc) < 1)
        svc[0] = 0;
    const char *tableOpen = "<table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">";
    // The unit rows appear only when a service id was found, and each row only when its property
    // has a value.
    if (svc[0]) {
        rc = sectionBegin(page, "Unit Specific Properties");
        if (rc == 0)
            rc = put(page, tableOpen);
        if (rc == 0)
            rc = rowHeader(page, "SVC ID");
        if (rc == 0)
            rc = rowValue(page, svc, 1);
        for (const auto &r : unitRows) {
            char v[128] = "";
            if (rc == 0 && props->getString(r.prop, v, sizeof v) > 0 && v[0]) {
                rc = rowHeader(page, r.label);
                if (rc == 0)
                    rc = rowValue(page, v, 1);
            }
        }
    } else {
        rc = sectionBegin(page, "Build Details");
        if (rc == 0)
            rc = put(page, tableOpen);
    }
    props.reset();

    brmalloc_stats_s ms{};
    brmalloc__getStats(&ms);
    char up[32], n[9][32];
    // Ticks are divided by 1000 to give seconds; example: 12345 ticks show as "12.35 seconds".
    brstr__format(up, sizeof up, "%.2f seconds", (double)(brtime__getTicks() - startTick_) / 1000.0);
    // The first five counters, shown as the mutex and DNS rows, are always 0 here.
    int64_t counters[9] = {0, 0, 0, 0, 0, ms.allocs, ms.frees, ms.blocksInUse, ms.maxBlocksInUse};
    for (int i = 0; i < 9; i++)
        brstr__format(n[i], sizeof n[i], "%lld", (long long)counters[i]);
    char bytes[2][32];
    brstr__format(bytes[0], sizeof bytes[0], "%u", (unsigned)ms.bytesInUse);
    brstr__format(bytes[1], sizeof bytes[1], "%u", (unsigned)ms.maxBytesInUse);
    const char *rows[][2] = {
        {"Software Version", "WIN32 ZADUDUR - 4.5.5.27"},
        {"Protocol Version", "ZADUDUR - 0.80"},
        {"Build Date", __DATE__ " " __TIME__},
        {"Process Uptime", up},
        {"Num Mutex Lock Calls", n[0]},
        {"Num Mutex Lock Waits", n[1]},
        {"Num Mutex Lock Latent Waits", n[2]},
        {"Num Mutex Lock Latent Holds", n[3]},
        {"Num DNS Queries", n[4]},
        {"Total Allocs", n[5]},
        {"Total Frees", n[6]},
        {"Current Allocs", n[7]},
        {"Max Simultaneous Allocs", n[8]},
        {"Total Allocated Bytes", bytes[0]},
        {"Max Allocated Bytes", bytes[1]},
    };
    // rc threads through each write, so after the first error nothing more is written and that
    // error is returned.
    for (const auto &r : rows) {
        if (rc == 0)
            rc = rowHeader(page, r[0]);
        if (rc == 0)
            rc = rowValue(page, r[1], 1);
    }
    if (rc == 0)
        rc = put(page, "</table></div></div>");
    if (rc == 0)
        rc = pageFooter(page);
    return rc;
}

int VoDiag::handleRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                          IVoHTTPServerResponse *response)
{
    if (!request || !response)
        return BRERR_INVAL;
    brthreadpool__setWorkName("DIAG: ...");
    VoRef<VoMemStream> out;
    // Page output goes to a 4096-byte memory stream that writes through to the response. It is
    // flushed once at the end, whichever branch ran.
    int made = vo__make(out.out(), VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED |
                                       VOMEMSTREAM_WRITETHROUGH,
                        nullptr, 4096, response);
    if (made < 0)
        return made;
    VoDiagPageRequest page{};
    page.diag = this;
    page.client = client;
    page.request = request;
    page.response = response;
    page.out = out.get();
    page.method = request->getMethodName();
    page.urlBase = request->getHeader("X-ZEDeveVIROred");
    page.startTick = brtime__getTicks();
    const char *path = request->getPath();
    char *base = basePath();
    size_t baseLen = base ? strlen(base) : 0;
    // subPath is the request path after the base. Example: base "/diag/" and path "/diag/net" give
    // "net".
    page.subPath = (base && !strncmp(path, base, baseLen)) ? path + baseLen
                   : (strlen(path) >= baseLen ? path + baseLen : "");
    free(base);

    int rc = 0;
    // The order of checks matters. Off answers 403 before anything else, the logo is served even
    // to a request without the right password, a refused password gets 401 with a Basic challenge,
    // and an empty sub-path gets the index.
    Access access = this->access(request->getHeader("Authorization"));
    if (access == DIAG_OFF) {
        brlog(TAG, BRLOG_VERBOSE, "Diagnostics are off: no password set, \"diagopen\" not set\n");
        response->setResponseCode(403, "Forbidden");
        response->setHeader("Content-Length", "0");
    } else if (!strcmp(page.subPath, "logo.jpg")) {
        rc = sendLogo(&page);
    } else if (access == DIAG_DENIED) {
        response->setHeader("WWW-Authenticate", "Basic realm=\"Zelmwork\"");
        response->setResponseCode(401, "Unauthorized");
    } else if (!*page.subPath) {
        rc = indexPage(&page);
    } else {
        VoRef<IVoDiagWebUI> found;
        BrMutexGuard guard(lock_);
        /* The greatest name not above the sub-path. */
        brtree_node_s *n = brtree__lowerBound(pages_, page.subPath);
        // Example: pages "log" and "net" with sub-path "net/stats". The lower bound lands past
        // "net", which is not equal, so the step back gives "net". Its name begins the sub-path,
        // so it is chosen.
        if (!n || brcmp__strcase(n->key, page.subPath) != 0)
            n = n ? brtree__prev(n) : brtree__last(pages_);
        if (n) {
            auto *p = static_cast<IVoDiagWebUI *>(n->value);
            const char *name = p->getName();
            if (name && !strncasecmp(name, page.subPath, strlen(name)))
                found = VoRef<IVoDiagWebUI>::retain(p);
        }
        guard.unlock();
        // The page is rendered outside the lock, holding its own reference; an unknown sub-path
        // falls back to the index.
        if (found) {
            brlog(TAG, BRLOG_VERBOSE5, "--- DIAG REQUEST '%s' -> '%s' ---\n", page.subPath,
                  found->getName());
            char task[BRTHREADPOOL_WORKNAME_MAX + 1];
            brstr__format(task, sizeof task, "DIAG: %s", found->getName());
            brthreadpool__setWorkName(task);
            rc = found->render(&page);
        } else if (!strcasecmp(page.subPath, "logo.jpg")) {
            rc = sendLogo(&page);
        } else {
            rc = indexPage(&page);
        }
    }
    int64_t f = out->flushStream();
    // A flush error is reported only when the page itself succeeded.
    if (rc == 0 && f < 0)
        rc = (int)f;
    return rc;
}

/* The object, referenced; made when missing and `create` is set. */
} // namespace vodiag

namespace {

VoDiag *acquire(bool create)
{
    // g_diagLock serialises making the object, so two callers never make two. The caller gets a
    // new reference, or NULL when there is no object and create is false.
    BrMutexGuard g(g_diagLock);
    if (!g_diag && create) {
        VoDiag *d = nullptr;
        if (vo__make(&d) < 0) {
            brlog(TAG, BRLOG_ERROR, "Cannot make the diagnostics object\n");
            return nullptr;
        }
        g_diag = d; /* the process's reference, given back by VoDiag__shutdown */
    }
    return vo__retain(g_diag);
}

} // namespace

int VoDiag__isAuthorized(const char *authorization)
{
    VoRef<VoDiag> d(acquire(false));
    // 0 when no diagnostics object exists.
    return d ? d->carriesPassword(authorization) : 0;
}

int VoDiag__newFormToken(const char *pageName, char *out, int size)
{
    VoRef<VoDiag> d(acquire(false));
    if (!d)
        return BRERR_BADSTATE;
    return d->issueToken(pageName, out, size);
}

int VoDiag__useFormToken(const char *pageName, const char *token)
{
    VoRef<VoDiag> d(acquire(false));
    if (!d)
        return BRERR_BADSTATE;
    return d->useToken(pageName, token);
}

int VoDiag__init(const char *basePath, VoProperties *properties, const char *authText)
{
    VoRef<VoDiag> d(acquire(true));
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->configure(basePath, properties, authText);
    return rc;
}

int VoDiag__attach(IVoHTTPServerExt *server, const char *basePath, VoProperties *properties,
                   const char *authText)
{
    if (!server)
        return BRERR_INVAL;
    VoRef<VoDiag> d(acquire(true));
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->configure(basePath, properties, authText);
    if (rc == 0) {
        char *base = d->basePath();
        if (!base)
            rc = BRERR_NOMEM;
        else if (!strcmp(base, "/"))
            rc = server->setDefaultHandler(d.get());
        else
            rc = server->registerHandler(base, d.get());
        free(base);
    }
    return rc;
}

int VoDiag__release(IVoHTTPServerExt *server)
{
    VoRef<VoDiag> d(acquire(false));
    if (!d)
        return BRERR_BADSTATE;
    if (server) {
        char *base = d->basePath();
        if (base && !strcmp(base, "/"))
            server->setDefaultHandler(nullptr);
        else if (base)
            server->unregisterHandler(base, d.get());
        free(base);
    }
    // This call's reference is dropped first; VoDiag__shutdown then gives back the process's
    // reference.
    d.reset();
    return VoDiag__shutdown();
}

int VoDiag__registerPage(IVoDiagWebUI *page)
{
    if (!page)
        return BRERR_INVAL;
    VoRef<VoDiag> d(acquire(true));
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->add(page);
    return rc;
}

int VoDiag__unregisterPage(IVoDiagWebUI *page)
{
    VoRef<VoDiag> d(acquire(false));
    if (!d)
        return BRERR_BADSTATE;
    int rc = page ? d->remove(page) : BRERR_NOENT;
    return rc;
}

int VoDiag__findPage(const char *name, IVoDiagWebUI **out)
{
    if (!name || !out)
        return BRERR_INVAL;
    VoRef<VoDiag> d(acquire(false));
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->find(name, out);
    return rc;
}

int VoDiag__getWriter(IVoDiag **out)
{
    if (!out)
        return BRERR_INVAL;
    VoRef<VoDiag> d(acquire(true));
    if (!d)
        return BRERR_BADSTATE;
    *out = d.release();
    return 0;
}

int VoDiag__pageCount(void)
{
    VoRef<VoDiag> d(acquire(false));
    // 0 when no diagnostics object exists.
    if (!d)
        return 0;
    int n = d->count();
    return n;
}

int VoDiag__setBasePath(const char *basePath)
{
    VoRef<VoDiag> d(acquire(true));
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->setBase(basePath);
    return rc;
}

int VoDiag__shutdown(void)
{
    VoRef<VoDiag> d;
    {
        BrMutexGuard g(g_diagLock);
        // The pointer is taken and cleared under the lock, but the reference is given back after
        // unlocking. The object goes once its last holder lets go, and a later acquire(true) makes
        // a new one.
        d.reset(g_diag);
        g_diag = nullptr;
    }
    return d ? 0 : BRERR_BADSTATE;
}
