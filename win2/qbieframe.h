/* The window's browser: one real browser process showing one of our pages
 * (platform/browser.h), owned by the window's host.
 *
 * The frame starts the browser on the page's URL with only the UI server's
 * origin allowed and the window's credential set in it, and hands the browser's events to its host on the main
 * thread: the browser reports them on its reader thread, the frame posts
 * them to the main thread's queue (win2/uimainqueue.h) and there calls
 * BrowserHost::onBrowserEvent while the host is still attached.
 *
 * Threads: made, used and released on the main thread; the event relay
 * alone runs on the browser's reader thread and touches nothing but the
 * queue. Log tag "BHOST". */
#ifndef WIN2_QBIEFRAME_H
#define WIN2_QBIEFRAME_H

#include <memory>

#include "core/voobj.h"

struct brbrowser_s;
class BrowserHost;
class UIMainQueue;

struct QBIEFrameOptions {
    const char *url;           /* the first page (it carries the UI server's secret) */
    const char *allowedOrigin; /* the UI server's origin */
    int headless;              /* 1: no window on the screen (tests) */
    int width, height;         /* 0: the browser's own */
    UIMainQueue *queue;        /* the main thread's queue; must outlive the frame */
    const char *title;         /* the window's title until its page has one; NULL: none */
    /* The window's credential for the UI server (brbrowser_options has the
     * contract), or NULL. */
    const char *credentialName;
    const char *credential;
    const char *credentialPath;
    /* The page the window opens on before `url`, which carries no secret
     * (brbrowser_options has the contract), or NULL. */
    const char *firstPage;
};

class QBIEFrame final : public IVoObj {
public:
    QBIEFrame() = default;
    /* Starts the browser. BRERR_NOENT when no browser is installed (said on
     * standard error and in the log, naming the package "chromium");
     * BRERR_INVAL for missing options; else brbrowser__open's failure. */
    int init(const QBIEFrameOptions *options);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    /* The host that gets the events from now on (NULL: none). */
    void setHost(BrowserHost *host);

    /* The browser commands (queued, never waiting on the browser). */
    int navigate(const char *url);
    int reload();
    int show();
    int hide();
    /* The browser itself, for tests and diagnostics. */
    brbrowser_s *browser() const { return browser_; }

    virtual ~QBIEFrame();

    struct Relay;

private:
    brbrowser_s *browser_ = nullptr;
    std::shared_ptr<Relay> relay_;
};

/* A new frame showing options->url: 0, or init's failure (nothing made). */
int QBIEFrame__new(QBIEFrame **out, const QBIEFrameOptions *options);

#endif
