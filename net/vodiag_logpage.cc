/* The Logging page of the diagnostics: the log writer's settings shown in a
 * form, changed by a POST that carries the form's token. */
#include "net/vodiag_impl.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brmem.h"
#include "core/brstr.h"
#include "core/brthreadpool.h"
#include "core/vologsink.h"
#include "core/vostream_win32.h"

using namespace vodiag;

namespace {

// The Logging page, registered under the name "Logging": a GET or HEAD shows the log writer's
// settings as a form, a POST with a valid token changes them, and the subpaths "Logging/download"
// and "Logging/memdl" return the log file and the memory log.
class VoLogSinkPage final : public IVoDiagWebUI {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVODIAGWEBUI, IVoDiagWebUI>>(this, iid, out);
    }
    const char *getName() override { return "Logging"; }
    int render(VoDiagPageRequest *page) override;
    virtual ~VoLogSinkPage() = default;

private:
    // commit handles every POST: it reads the body, checks the token, and then either runs an
    // allocation command or applies the form.
    int commit(VoDiagPageRequest *page, const char *path);
    // Applies a form body to the log writer and answers with a redirect.
    int applyQuery(VoDiagPageRequest *page, const char *query, const char *path);
    // Writes the settings page, with a fresh form token.
    int form(VoDiagPageRequest *page);
};

/* The body of a form POST into buf (NUL-terminated): its length, or
 * BRERR_NOSPACE when it does not fit, or the read error. */
int readForm(IVoHTTPServerRequest *request, char *buf, int size)
{
    // The loop reads until the buffer is full or read returns 0. With size 4097, a body of up to
    // 4096 bytes fits.
    int len = 0;
    for (;;) {
        int r = request->read(buf + len, (unsigned)(size - 1 - len));
        if (r < 0)
            return r;
        if (r == 0)
            break;
        len += r;
        // When the buffer is full, one more byte is read. If that read returns data, the body was
        // too long, which is reported as BRERR_NOSPACE instead of silently cutting the body.
        if (len == size - 1) {
            char more;
            r = request->read(&more, 1);
            if (r < 0)
                return r;
            if (r > 0)
                return BRERR_NOSPACE;
            break;
        }
    }
    buf[len] = 0;
    return len;
}

/* The value of field `name` of a form body into out ("" when absent). */
void formField(const char *body, const char *name, char *out, int size)
{
    out[0] = 0;
    size_t n = strlen(name);
    // Each step moves to the text after the next '&'. The test p[n] == '=' makes "t" match only a
    // field named exactly "t", not "tx". Values are copied as they come, with no URL decoding.
    for (const char *p = body; p && *p; p = strchr(p, '&') ? strchr(p, '&') + 1 : nullptr) {
        if (!strncmp(p, name, n) && p[n] == '=') {
            const char *v = p + n + 1;
            const char *end = strchr(v, '&');
            brstr__copy(out, size, v, end ? (int)(end - v) : -1);
            return;
        }
    }
}

/* A switch read like "f": on for a number of at least 1 or a text
 * beginning 'o', off otherwise. */
int switchValue(const char *v)
{
    if (!v)
        return 0;
    if (*v == 'o' || *v == 'O')
        return 1;
    char *end = nullptr;
    long n = (long)brstrtol(v, &end, 0);
    return end != v && n >= 1 ? 1 : 0;
}

int VoLogSinkPage::applyQuery(VoDiagPageRequest *page, const char *query, const char *path)
{
    // A field that is missing leaves its setting at 0. A browser sends no field for an unchecked
    // checkbox, so unchecking "f" turns file logging off. A checked box sends "on", which
    // switchValue reads as 1.
    int console = 0, file = 0, compress = 0, upload = 0;
    char copy[1024];
    brstr__copy(copy, sizeof copy, query, -1);
    for (char *save = nullptr, *p = strtok_r(copy, "&", &save); p;
         p = strtok_r(nullptr, "&", &save)) {
        char *v = strchr(p, '=');
        v = v ? v + 1 : nullptr;
        // Fields are told apart by their first letter alone. The token field "t" and any unknown
        // field fall to default.
        switch (*p) {
        case 'v':
            if (v) {
                char *end = nullptr;
                long n = (long)brstrtol(v, &end, 0);
                // Only a level from 1 to 255 is applied; any other value leaves the level
                // unchanged. For example, "v=16" sets level 16, while "v=0" is ignored.
                if (end != v && n >= 1 && n <= 255)
                    brlog__setLevel((int)n);
            }
            break;
        case 's':
            // The character itself ('e', 'o' or 'n') is passed on as the console choice. Any other
            // value leaves it at 0.
            if (v && (*v == 'e' || *v == 'o' || *v == 'n'))
                console = *v;
            break;
        case 'm':
            /* The ring is sized when the writer starts. */
            break;
        case 'f': file = switchValue(v); break;
        case 'c': compress = switchValue(v); break;
        case 'u': upload = switchValue(v); break;
        default: break;
        }
    }
    int rc = vologsink__configure(console, file, compress, upload);
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "Logging settings not applied: %d\n", rc);
    /* The page itself, without the query: the browser shows it again. */
    page->response->setResponseCode(302, nullptr);
    page->response->setHeader("Location", path);
    return 0;
}

int VoLogSinkPage::form(VoDiagPageRequest *page)
{
    static const struct {
        int level;
        const char *label;
    } levels[] = {{1, "Error"},      {2, "Warning"},    {5, "Access"},     {7, "Message"},
                  {8, "Info"},       {16, "Verbose"},   {17, "Verbose 2"}, {18, "Verbose 3"},
                  {19, "Verbose 4"}, {20, "Verbose 5"}, {32, "Debug"},     {33, "Debug 2"},
                  {34, "Debug 3"},   {35, "Debug 4"},   {36, "Debug 5"}};
    IVoDiag *d = page->diag;
    vologsink_info_s info{};
    // If the writer's information cannot be read, every field is shown as zero or empty, and the
    // rows for the process name and the log file are left out.
    if (vologsink__getInfo(&info) < 0)
        memset(&info, 0, sizeof info);
    int rc = d->pageHeader(page, "Logging");
    // A HEAD request gets only the header, which sets the status and headers.
    if (rc < 0 || (page->method && !strcasecmp(page->method, "HEAD")))
        return rc;
    const char *sub = page->subPath;
    // rc records the first failure. After a failure, put and esc write nothing more, and that
    // error code is what the method returns.
    auto put = [&](const char *t) {
        if (rc == 0) {
            int r = page->out->writeString(t);
            rc = r < 0 ? r : 0;
        }
    };
    auto esc = [&](const char *t) {
        if (rc == 0)
            rc = VoDiag::putEscaped(page, t);
    };
    auto rowStart = [&](const char *label) {
        put("<tr><td align=\"right\" valign=\"top\" width=\"200\"><b>");
        put(label);
        put("</b></td><td valign=\"top\">");
    };
    char token[VODIAG_TOKEN_SIZE];
    // Each time the form is shown, a new token is issued and placed in the hidden field "t". The
    // later POST has to return it. The local copy is wiped as soon as it has been written.
    int made = VoDiag__newFormToken(getName(), token, sizeof token);
    if (made < 0)
        return made;
    // The form posts back to the subpath it was loaded from, so the POST reaches this page's
    // commit.
    put("<form method=\"post\" action=\"");
    esc(sub);
    put("\"><input type=\"hidden\" name=\"t\" value=\"");
    put(token);
    put("\"/>");
    memset(token, 0, sizeof token);
    if (rc == 0)
        rc = d->sectionBegin(page, "Logging Configuration");
    put("<table width=\"600\" cellspacing=\"4\">");
    if (info.processName[0]) {
        rowStart("Log Process Name");
        esc(info.processName);
        put("</td></tr>");
    }
    rowStart("Log Verbosity");
    put("<select name=\"v\">");
    int cur = brlog__getLevel();
    // The option matching the current level is marked as selected. If the current level is not in
    // the table, no option is selected.
    for (const auto &l : levels) {
        char opt[96];
        brstr__format(opt, sizeof opt, "<option value=\"%d\"%s>%s</option>", l.level,
                      l.level == cur ? " selected" : "", l.label);
        put(opt);
    }
    put("</select></td></tr>");
    rowStart("Log To Stdout/Stderr");
    put("<select name=\"s\">");
    put(info.toStderr && !info.toStdout ? "<option value=\"e\" selected>" : "<option value=\"e\">");
    put("Standard Error</option>");
    put(info.toStdout ? "<option value=\"o\" selected>" : "<option value=\"o\">");
    put("Standard Out</option>");
    // "Neither" is preselected only when the writer writes to neither stream.
    put(!info.toStdout && !info.toStderr ? "<option value=\"n\" selected>" : "<option value=\"n\">");
    put("Neither</option></select></td></tr>");
    // The rows for the file, rotation and upload are shown only when the writer has a log path.
    // The upload checkbox is also shown only when an upload command is set.
    if (info.logPath[0]) {
        rowStart("Log To File");
        put(info.fileOpen ? "<input type=\"checkbox\" name=\"f\" checked/><a href=\""
                          : "<input type=\"checkbox\" name=\"f\"/><a href=\"");
        esc(sub);
        put("/download\">");
        esc(info.logPath);
        put("</a></td></tr>");
        rowStart("Log File Rotation");
        put(info.compress ? "<input type=\"checkbox\" name=\"c\" checked/> compress"
                          : "<input type=\"checkbox\" name=\"c\"/> compress");
        if (info.hasUploadCommand)
            put(info.upload ? "<br/><input type=\"checkbox\" name=\"u\" checked/> upload"
                            : "<br/><input type=\"checkbox\" name=\"u\"/> upload");
        put("</td></tr>");
    }
    rowStart("Memory log size");
    char size[96];
    // The input is disabled, so browsers do not submit it; applyQuery ignores "m" in any case.
    brstr__format(size, sizeof size, "<input disabled type=\"text\" name=\"m\" value=\"%u\"/>",
                  info.memLogSize);
    put(size);
    put("</td></tr>");
    rowStart("Download Memory Log");
    put("<a href=\"");
    esc(sub);
    put("/memdl\">View</a></td></tr>");
    put("</table>");
    put("<p><input type=\"submit\" value=\"Commit Changes\"/></p>");
    // These two closing tags close the section opened by sectionBegin above. They are the same
    // markup that sectionEnd writes.
    put("</div></div>");
    put("</form>");
    if (rc == 0)
        rc = d->pageFooter(page);
    return rc;
}

int VoLogSinkPage::render(VoDiagPageRequest *page)
{
    if (!page || !page->out || !page->diag)
        return BRERR_INVAL;
    char path[1024];
    // The working copy is cut at '?'. Because of this, the download, memdl and allocation paths
    // match only without a query.
    brstr__copy(path, sizeof path, page->subPath, -1);
    char *q = strchr(path, '?');
    if (q)
        *q = 0; /* a query changes nothing: settings come only by POST */
    // A POST is handled by commit only when the request and response exist. Otherwise it is served
    // like a GET, which changes nothing.
    if (page->method && !strcasecmp(page->method, "POST") && page->request && page->response)
        return commit(page, path);
    if (!strcasecmp(path, "Logging/download") && page->response) {
        vologsink_info_s info{};
        // If the writer has no log path, or its information cannot be read, the request falls
        // through to the checks below and, in the end, to the form.
        if (vologsink__getInfo(&info) == 0 && info.logPath[0]) {
            VoRef<VoStreamWin32> f;
            int rc = VoStreamWin32__open(f.out(), info.logPath, VOSTREAM_READ);
            if (rc < 0)
                return rc;
            page->response->setHeader("Content-Disposition", "attachment; filename=\"ze.log\"");
            page->response->setHeader("Content-Type", "application/octet-stream");
            // The file is streamed into the response through sendTo. A negative result is returned
            // as the error.
            int64_t n = f->sendTo(page->out, -1);
            f->close();
            return n < 0 ? (int)n : 0;
        }
    }
    if (!strcasecmp(path, "logging/memdl") && page->response) {
        page->response->setHeader("Content-Type", "text/plain; charset=\"UTF-8\"");
        int n = vologsink__copyMemLog(page->out);
        return n < 0 ? n : 0;
    }
    return form(page);
}

/* A POST: nothing changes unless it carries the token of a Logging page
 * this process served (field "t"); then the allocation commands, or the
 * form's settings followed by a redirect to the page. */
int VoLogSinkPage::commit(VoDiagPageRequest *page, const char *path)
{
    char body[VODIAG_FORM_MAX + 1];
    int len = readForm(page->request, body, sizeof body);
    // An oversized body gets 413 with an empty body and "Connection: close". Nothing is read from
    // it, so no token is used up.
    if (len == BRERR_NOSPACE) {
        page->response->setResponseCode(413, "Payload Too Large");
        page->response->setHeader("Connection", "close");
        page->response->setHeader("Content-Length", "0");
        return 0;
    }
    if (len < 0)
        return len;
    char token[VODIAG_TOKEN_SIZE + 1];
    formField(body, "t", token, sizeof token);
    // The token is checked and used up before any command or setting runs. A missing, reused or
    // foreign token gets 403, and nothing changes.
    int ok = VoDiag__useFormToken(getName(), token);
    memset(token, 0, sizeof token);
    if (ok != 0) {
        brlog(TAG, BRLOG_WARNING, "Logging settings refused: no valid form token\n");
        page->response->setResponseCode(403, "Forbidden");
        page->response->setHeader("Content-Length", "0");
        return 0;
    }
    // The allocation commands are chosen by the subpath alone, with any letter case. After one of
    // them, the form is shown again directly rather than through a redirect.
    if (!strcasecmp(path, "Logging/enableAllocTracking"))
        brmalloc__setTracking(1);
    else if (!strcasecmp(path, "Logging/disableAllocTracking"))
        brmalloc__setTracking(0);
    else if (!strcasecmp(path, "Logging/clearAllocs"))
        brmalloc__clearTracking();
    else if (!strcasecmp(path, "Logging/dumpAllocs"))
        brmalloc__dumpToFile(); /* the private data folder, never a shared /tmp */
    else
        return applyQuery(page, body, path);
    return form(page);
}

} // namespace

int VoLogSink__register(void)
{
    // The new page starts with the reference held by p. VoDiag__registerPage adds the registry's
    // own reference, so the page stays alive for as long as it is registered.
    VoRef<VoLogSinkPage> p(new (std::nothrow) VoLogSinkPage());
    if (!p)
        return BRERR_NOMEM;
    return VoDiag__registerPage(p.get());
}

