/* The diagnostics object: page registry and page writer. The full page frame
 * (style sheet, logo, index page) and the request handler that serves the
 * pages over the embedded HTTP server build on this object; the frame written
 * here is the part every page needs: document head, navigation column of the
 * registered pages and the content cell. */
#include "net/vodiag.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brtree.h"

#define TAG "VODIAG"

namespace {

class VoDiag final : public IVoDiag {
public:
    VoDiag() = default;
    int init()
    {
        if (brmutex__new(&lock_, "vodiag:130") < 0 || brtree__new(&pages_, brcmp__strcase) < 0)
            return BRERR_BADSTATE;
        basePath_ = strdup("/");
        return basePath_ ? 0 : BRERR_BADSTATE;
    }

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (!out)
            return BRERR_INVAL;
        if (iid == VOTYPE_IID_IVOOBJ || iid == VOTYPE_IID_IVODIAG) {
            upref();
            *out = static_cast<IVoDiag *>(this);
            return 0;
        }
        return BRERR_NOENT;
    }

    const char *urlBase(VoDiagPageRequest *page) override
    {
        if (page && page->urlBase && *page->urlBase)
            return page->urlBase;
        return basePath_;
    }
    int pageHeader(VoDiagPageRequest *page, const char *title) override;
    int pageFooter(VoDiagPageRequest *page) override
    {
        if (isHead(page))
            return 0;
        return put(page, "</td></tr></table></body></html>");
    }
    int sectionBegin(VoDiagPageRequest *page, const char *title) override
    {
        const char *parts[] = {"<div class=\"diag_subsect\">", "<div class=\"diag_subsecthead\">",
                               title, "</div>", "<div class=\"diag_subsectbody\">"};
        return putAll(page, parts, 5);
    }
    int sectionEnd(VoDiagPageRequest *page) override
    {
        const char *parts[] = {"</div>", "</div>"};
        return putAll(page, parts, 2);
    }
    int tableBegin(VoDiagPageRequest *page, ...) override;
    int tableEnd(VoDiagPageRequest *page) override { return put(page, "</table>"); }
    int rowHeader(VoDiagPageRequest *page, const char *text) override
    {
        const char *parts[] = {
            "<tr><th align=\"left\" valign=\"top\" width=\"200\" bgcolor=\"#e9e9e9\">", text,
            "</th>"};
        return putAll(page, parts, 3);
    }
    int rowValue(VoDiagPageRequest *page, const char *text, int endRow) override
    {
        const char *parts[] = {"<td valign=\"top\" bgcolor=\"#ffffff\">", text, "</td>",
                               "</tr>"};
        return putAll(page, parts, endRow ? 4 : 3);
    }

    int add(IVoDiagWebUI *page);
    int remove(IVoDiagWebUI *page);
    int find(const char *name, IVoDiagWebUI **out);
    int count();
    int setBase(const char *base);

private:
    ~VoDiag();
    static bool isHead(VoDiagPageRequest *page)
    {
        return page && page->method && !strcasecmp(page->method, "HEAD");
    }
    static int put(VoDiagPageRequest *page, const char *text)
    {
        if (!page || !page->out)
            return BRERR_INVAL;
        int r = page->out->writeString(text ? text : "");
        return r < 0 ? r : 0;
    }
    static int putAll(VoDiagPageRequest *page, const char *const *parts, int n)
    {
        for (int i = 0; i < n; i++) {
            int r = put(page, parts[i]);
            if (r < 0)
                return r;
        }
        return 0;
    }
    int navigation(VoDiagPageRequest *page);

    brmutex_s *lock_ = nullptr;
    brtree_s *pages_ = nullptr; /* key: the page's name; value: the page (one reference) */
    char *basePath_ = nullptr;
};

/* The process-wide object; g_diagLock guards only the pointer. */
std::mutex g_diagLock;
VoDiag *g_diag = nullptr;

VoDiag::~VoDiag()
{
    if (pages_) {
        brtree_node_s *n;
        while ((n = brtree__first(pages_)) != nullptr) {
            auto *p = static_cast<IVoDiagWebUI *>(n->value);
            brtree__removeNode(pages_, n);
            p->dnref();
        }
        brtree__free(pages_);
    }
    if (lock_)
        brmutex__free(lock_);
    free(basePath_);
}

int VoDiag::add(IVoDiagWebUI *page)
{
    const char *name = page->getName();
    if (!name)
        return BRERR_INVAL;
    int rc = 0;
    brmutex__lock(lock_);
    if (brtree__find(pages_, name)) {
        rc = BRERR_BUSY;
    } else if (!brtree__insert(pages_, (void *)name, page)) {
        rc = BRERR_NOMEM;
    } else {
        page->upref();
    }
    brmutex__unlock(lock_);
    if (rc == BRERR_BUSY)
        brlog(TAG, BRLOG_WARNING, "Page '%s' is registered already\n", name);
    return rc;
}

int VoDiag::remove(IVoDiagWebUI *page)
{
    const char *name = page->getName();
    if (!name)
        return BRERR_NOENT;
    IVoDiagWebUI *gone = nullptr;
    brmutex__lock(lock_);
    brtree_node_s *n = brtree__find(pages_, name);
    if (n && n->value == page) {
        brtree__removeNode(pages_, n);
        gone = page;
    }
    brmutex__unlock(lock_);
    if (!gone)
        return BRERR_NOENT;
    gone->dnref();
    return 0;
}

int VoDiag::find(const char *name, IVoDiagWebUI **out)
{
    int rc = BRERR_NOENT;
    brmutex__lock(lock_);
    brtree_node_s *n = brtree__find(pages_, name);
    if (n) {
        *out = static_cast<IVoDiagWebUI *>(n->value);
        (*out)->upref();
        rc = 0;
    }
    brmutex__unlock(lock_);
    return rc;
}

int VoDiag::count()
{
    brmutex__lock(lock_);
    int n = brtree__count(pages_);
    brmutex__unlock(lock_);
    return n;
}

int VoDiag::setBase(const char *base)
{
    char *copy = strdup(base && *base ? base : "/");
    if (!copy)
        return BRERR_NOMEM;
    brmutex__lock(lock_);
    free(basePath_);
    basePath_ = copy;
    brmutex__unlock(lock_);
    return 0;
}

int VoDiag::tableBegin(VoDiagPageRequest *page, ...)
{
    int rc = put(page, "<table bgcolor=\"#999999\" cellspacing=\"1\">");
    va_list ap;
    va_start(ap, page);
    const char *title = va_arg(ap, const char *);
    if (rc == 0 && title) {
        rc = put(page, "<tr bgcolor=\"#e9e9e9\">");
        for (; rc == 0 && title; title = va_arg(ap, const char *)) {
            const char *parts[] = {"<td><b>", title, "</b></td>"};
            rc = putAll(page, parts, 3);
        }
        if (rc == 0)
            rc = put(page, "</tr>");
    }
    va_end(ap);
    return rc;
}

/* Page names go into links percent-encoded: letters, digits and "-._~" stay. */
static void encodeName(const char *name, char *buf, int size)
{
    static const char hex[] = "0123456789ABCDEF";
    int o = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                     (*p >= '0' && *p <= '9') || strchr("-._~/", *p);
        int need = plain ? 1 : 3;
        if (o + need >= size)
            break;
        if (plain) {
            buf[o++] = (char)*p;
        } else {
            buf[o++] = '%';
            buf[o++] = hex[*p >> 4];
            buf[o++] = hex[*p & 15];
        }
    }
    buf[o] = 0;
}

/* One entry per registered page in name order, under the registry lock
 * (pages stay registered while their names are written). */
int VoDiag::navigation(VoDiagPageRequest *page)
{
    int rc = 0;
    const char *base = urlBase(page);
    brmutex__lock(lock_);
    bool first = true;
    for (brtree_node_s *n = brtree__first(pages_); n && rc == 0; n = brtree__next(n)) {
        const char *name = static_cast<const char *>(n->key);
        char enc[128];
        encodeName(name, enc, sizeof enc);
        const char *parts[] = {first ? "<div class=\"diag_navitem\">"
                                     : "<div class=\"diag_navitem diag_navitem2\">",
                               "<a href=\"", base, enc, "\">", name, "</a></div>"};
        rc = putAll(page, parts, 7);
        first = false;
    }
    brmutex__unlock(lock_);
    return rc;
}

int VoDiag::pageHeader(VoDiagPageRequest *page, const char *title)
{
    if (isHead(page))
        return 0;
    const char *head[] = {
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n",
        "<html><head><title>Zelmwork Diagnostics", title ? " : " : "", title ? title : "",
        "</title></head><body bgcolor=\"#ffffff\">",
        "<table width=\"1000\" cellspacing=\"0\" cellpadding=\"0\"><tr>"
        "<td align=\"left\" valign=\"top\" width=\"180\" bgcolor=\"#e9e9e9\">"
        "<div class=\"diag_nav\">"};
    int rc = putAll(page, head, 6);
    if (rc == 0)
        rc = navigation(page);
    if (rc == 0)
        rc = put(page, "</div></td><td colspan=\"2\" width=\"800\" valign=\"top\">");
    return rc;
}

/* The object, referenced; made when missing and `create` is set. */
VoDiag *acquire(bool create)
{
    std::lock_guard<std::mutex> g(g_diagLock);
    if (!g_diag && create) {
        auto *d = new (std::nothrow) VoDiag();
        if (!d)
            return nullptr;
        if (d->init() < 0) {
            d->dnref();
            brlog(TAG, BRLOG_ERROR, "Cannot make the diagnostics object\n");
            return nullptr;
        }
        g_diag = d;
    }
    if (g_diag)
        g_diag->upref();
    return g_diag;
}

} // namespace

int VoDiag__registerPage(IVoDiagWebUI *page)
{
    if (!page)
        return BRERR_INVAL;
    VoDiag *d = acquire(true);
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->add(page);
    d->dnref();
    return rc;
}

int VoDiag__unregisterPage(IVoDiagWebUI *page)
{
    VoDiag *d = acquire(false);
    if (!d)
        return BRERR_BADSTATE;
    int rc = page ? d->remove(page) : BRERR_NOENT;
    d->dnref();
    return rc;
}

int VoDiag__findPage(const char *name, IVoDiagWebUI **out)
{
    if (!name || !out)
        return BRERR_INVAL;
    VoDiag *d = acquire(false);
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->find(name, out);
    d->dnref();
    return rc;
}

int VoDiag__getWriter(IVoDiag **out)
{
    if (!out)
        return BRERR_INVAL;
    VoDiag *d = acquire(true);
    if (!d)
        return BRERR_BADSTATE;
    *out = d;
    return 0;
}

int VoDiag__pageCount(void)
{
    VoDiag *d = acquire(false);
    if (!d)
        return 0;
    int n = d->count();
    d->dnref();
    return n;
}

int VoDiag__setBasePath(const char *basePath)
{
    VoDiag *d = acquire(true);
    if (!d)
        return BRERR_BADSTATE;
    int rc = d->setBase(basePath);
    d->dnref();
    return rc;
}

int VoDiag__shutdown(void)
{
    VoDiag *d;
    {
        std::lock_guard<std::mutex> g(g_diagLock);
        d = g_diag;
        g_diag = nullptr;
    }
    if (!d)
        return BRERR_BADSTATE;
    d->dnref();
    return 0;
}
