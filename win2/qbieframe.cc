/* The window's browser and the relay of its events to the main thread. */
#include "win2/qbieframe.h"

#include <stdio.h>

#include <string>

#include "core/brlog.h"
#include "platform/browser.h"
#include "win2/browserhost.h"
#include "win2/uimainqueue.h"

#define TAG "BHOST"

/* Shared by the frame and the events still queued: the host is cleared on
 * the main thread when it lets go, so an event queued before runs into
 * nothing. */
struct QBIEFrame::Relay : std::enable_shared_from_this<QBIEFrame::Relay> {
    UIMainQueue *queue = nullptr;
    BrowserHost *host = nullptr; /* main thread only */

    /* On the browser's reader thread. */
    static void onEvent(void *user, int event, const char *detail)
    {
        Relay *self = static_cast<Relay *>(user);
        std::shared_ptr<Relay> held = self->shared_from_this();
        std::string text = detail ? detail : "";
        bool hasDetail = detail != nullptr;
        int rc = self->queue->post([held, event, text, hasDetail] {
            if (held->host)
                held->host->onBrowserEvent(event, hasDetail ? text.c_str() : nullptr);
        });
        if (rc < 0)
            brlog(TAG, BRLOG_WARNING, "Browser event %d dropped: the main thread is behind\n",
                  event);
    }
};

int QBIEFrame::init(const QBIEFrameOptions *options)
{
    if (!options || !options->url || !options->queue)
        return BRERR_INVAL;
    char path[4096];
    if (brbrowser__find(path, sizeof path) == BRERR_NOENT) {
        static const char kMissing[] =
            "No web browser to show the window in: install the package \"chromium\"";
        fprintf(stderr, "qbbrowser: %s\n", kMissing);
        brlog(TAG, BRLOG_ERROR, "%s\n", kMissing);
        return BRERR_NOENT;
    }
    relay_ = std::make_shared<Relay>();
    relay_->queue = options->queue;
    brbrowser_options o{};
    o.url = options->url;
    o.allowedOrigin = options->allowedOrigin;
    o.headless = options->headless;
    o.width = options->width;
    o.height = options->height;
    o.title = options->title;
    o.credentialName = options->credentialName;
    o.credential = options->credential;
    o.credentialPath = options->credentialPath;
    o.firstPage = options->firstPage;
    o.onEvent = Relay::onEvent;
    o.user = relay_.get();
    int rc = brbrowser__open(&browser_, &o);
    if (rc < 0) {
        browser_ = nullptr;
        brlog(TAG, BRLOG_ERROR, "The window's browser did not start: %s\n", brstrerror(rc));
    }
    return rc;
}

QBIEFrame::~QBIEFrame()
{
    if (relay_)
        relay_->host = nullptr;
    /* Joins the reader thread: no event is relayed after this. */
    brbrowser__close(browser_);
}

int QBIEFrame::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

void QBIEFrame::setHost(BrowserHost *host)
{
    if (relay_)
        relay_->host = host;
}

int QBIEFrame::navigate(const char *url) { return brbrowser__navigate(browser_, url); }
int QBIEFrame::reload() { return brbrowser__reload(browser_); }
int QBIEFrame::show() { return brbrowser__show(browser_); }
int QBIEFrame::hide() { return brbrowser__hide(browser_); }

int QBIEFrame__new(QBIEFrame **out, const QBIEFrameOptions *options)
{
    return vo__make(out, options);
}
