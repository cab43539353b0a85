/* Inside of the diagnostics pages: the one diagnostics object (registry,
 * page writer and handler), shared by the files of the module. Not for
 * users of the pages (net/vodiag.h is their interface).
 *
 * The module's files, one job each: vodiag.cc the registry, the access
 * rules and form tokens, the handler, the index page and the public
 * functions; vodiag_frame.cc the frame every page shares (style sheet,
 * logo, header with the navigation column, tables); vodiag_logpage.cc the
 * Logging page. Every text a page shows goes through VoDiag::putEscaped.
 *
 * Threads and locks: as net/vodiag.h says. */
#ifndef NET_VODIAG_IMPL_H
#define NET_VODIAG_IMPL_H

#include <string.h>
#include <strings.h>

#include "core/brthread.h"
#include "core/brtree.h"
#include "core/brutil.h"
#include "core/voproperties.h"
#include "net/vodiag.h"
#include "net/vohttpserver.h"

#define TAG "VODIAG"

namespace vodiag {

class VoDiag final : public IVoDiag, public IVoHTTPServerHandler {
public:
    VoDiag() = default;
    int init()
    {
        if (brmutex__new(&lock_, BRMUTEX_PLAIN, "vodiag pages") < 0 ||
            brtree__new(&pages_, brcmp__strcase) < 0)
            return BRERR_BADSTATE;
        basePath_ = strdup("/");
        return basePath_ ? 0 : BRERR_BADSTATE;
    }

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoDiag>, VoIfc<VOTYPE_IID_IVODIAG, IVoDiag>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVERHANDLER, IVoHTTPServerHandler>>(this, iid, out);
    }

    int checkRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *) override { return 0; }
    int handleRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                      IVoHTTPServerResponse *response) override;
    int configure(const char *basePath, VoProperties *props, const char *authText);
    int indexPage(VoDiagPageRequest *page);
    int sendLogo(VoDiagPageRequest *page);
    enum Access { DIAG_OFF, DIAG_DENIED, DIAG_ALLOWED };
    /* What a request with this "Authorization" header may see. */
    Access access(const char *header);
    /* 1 when a password is set and the header carries it. */
    int carriesPassword(const char *header);
    int issueToken(const char *pageName, char *out, int size);
    int useToken(const char *pageName, const char *token);
    /* A copy of the base path (caller frees), or NULL. */
    char *basePath();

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
        return putBetween(page, "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">",
                          title, "</div><div class=\"diag_subsectbody\">");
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
        return putBetween(page,
                          "<tr><th align=\"left\" valign=\"top\" width=\"200\" "
                          "bgcolor=\"#e9e9e9\">",
                          text, "</th>");
    }
    int rowValue(VoDiagPageRequest *page, const char *text, int endRow) override
    {
        return putBetween(page, "<td valign=\"top\" bgcolor=\"#ffffff\">", text,
                          endRow ? "</td></tr>" : "</td>");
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
public:
    /* The text with "&", "<", ">", quotes and apostrophes as entities. */
    static int putEscaped(VoDiagPageRequest *page, const char *text)
    {
        if (!text)
            return 0;
        char buf[512];
        int o = 0;
        for (const char *p = text;; p++) {
            const char *ent = nullptr;
            switch (*p) {
            case '&': ent = "&amp;"; break;
            case '<': ent = "&lt;"; break;
            case '>': ent = "&gt;"; break;
            case '"': ent = "&quot;"; break;
            case '\'': ent = "&#39;"; break;
            default: break;
            }
            if (!*p || o > (int)sizeof buf - 8) {
                buf[o] = 0;
                int rc = put(page, buf);
                if (rc < 0)
                    return rc;
                o = 0;
                if (!*p)
                    return 0;
            }
            if (ent) {
                size_t n = strlen(ent);
                memcpy(buf + o, ent, n);
                o += (int)n;
            } else {
                buf[o++] = *p;
            }
        }
    }

private:
    static int putAll(VoDiagPageRequest *page, const char *const *parts, int n)
    {
        for (int i = 0; i < n; i++) {
            int r = put(page, parts[i]);
            if (r < 0)
                return r;
        }
        return 0;
    }
    /* `text` escaped between two pieces of markup, stopping at the first
     * failure: 0 or its code. */
    static int putBetween(VoDiagPageRequest *page, const char *open, const char *text,
                          const char *close)
    {
        int rc = put(page, open);
        if (rc == 0)
            rc = putEscaped(page, text);
        return rc == 0 ? put(page, close) : rc;
    }
    /* A page's title after the frame's own (" : " and the title, escaped,
     * when there is one), then the markup `close`. */
    static int putTitle(VoDiagPageRequest *page, const char *title, const char *close)
    {
        return title ? putBetween(page, " : ", title, close) : put(page, close);
    }
    int navigation(VoDiagPageRequest *page);

    brmutex_s *lock_ = nullptr;
    brtree_s *pages_ = nullptr; /* key: the page's name; value: the page (one reference) */
    char *basePath_ = nullptr;
    char *auth_ = nullptr;          /* Base64 credentials; NULL = none */
    bool open_ = false;             /* "diagopen": served without credentials */
    /* Form tokens handed out with the pages that carry a form, the oldest
     * overwritten first; each is good for one POST to its page. */
    struct FormToken {
        char page[64];
        char value[VODIAG_TOKEN_SIZE];
    };
    FormToken tokens_[VODIAG_FORM_TOKENS] = {};
    unsigned nextToken_ = 0;
    VoRef<VoProperties> props_; /* under lock_ */
    int64_t startTick_ = brtime__getTicks();
};

} // namespace vodiag

#endif
