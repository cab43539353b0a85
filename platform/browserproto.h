/* The DevTools conversation behind one browser window (platform/browser.h):
 * which targets to attach, which navigations to let load, which windows to
 * close, and the events the window's owner hears.
 *
 * Document requests are held browser-wide (Fetch, resourceType Document)
 * before any target is attached, and every target is attached with its
 * start held (Target.setAutoAttach, waitForDebuggerOnStart). The first page
 * target is the window: it is navigated to the first page only once its
 * events are on (and its credential, when it has one, is set), so no
 * document of another origin, and none without the credential, ever loads
 * in it. A
 * request of another origin is failed as aborted, which keeps the current
 * page (an aborted navigation commits no error page), and reported as
 * BRBROWSER_EVENT_EXTERNAL when it is the window's own top-level navigation
 * (a frame's is only refused). Every other page target is a window the page
 * tried to open: it is closed, all its document requests refused, and the
 * URL it was opened for (Page.windowOpen) is reported when it is of another
 * origin. Other targets (the browser's own UI) are let run and detached.
 * Every document of the window gets a listener for the window's focus,
 * which calls a binding of ours (Runtime.addBinding): its call is
 * BRBROWSER_EVENT_ACTIVATED.
 *
 * Threads: handle() and ended() run on the driver's reader thread; the
 * commands on any thread. One mutex guards the state; the port's send is
 * called with it held (lock order: protocol, then the port's queue), the
 * owner's event function and the evaluation callbacks without it, so they
 * may call back in. */
#ifndef PLATFORM_BROWSERPROTO_H
#define PLATFORM_BROWSERPROTO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/brthread.h"
#include "platform/browser.h"

#define BRBROWSER_PENDING_MAX 64      /* evaluations waiting for their answer */
#define BRBROWSER_URL_MAX (64 * 1024) /* bytes of a URL taken from or sent to the browser */
#define BRBROWSER_EXPRESSION_MAX (1024 * 1024)
#define BRBROWSER_CLOSING_MAX 64      /* windows being closed that are remembered */

/* Where the conversation's messages go: the driver's bounded queue. */
struct BrowserPort {
    /* Queues one complete message. `fromCaller` marks a message the owner
     * asked for, which the queue refuses sooner than the conversation's own
     * (a paused request must always get its answer). 0, or BRERR_BUSY when
     * the queue is full, BRERR_NOCONN once the pipe is gone. */
    virtual int send(std::string &&message, bool fromCaller) = 0;

protected:
    ~BrowserPort() = default;
};

/* Splits the pipe's bytes into messages at their NUL terminators. A message
 * over `max` bytes is dropped whole (and logged); the ones after it are read
 * as usual. Reader thread only. */
class BrowserFramer {
public:
    explicit BrowserFramer(size_t max) : max_(max) {}
    /* Calls onMessage(text, length) for each message completed by the
     * `n` bytes at `p`. */
    template <class F> void feed(const char *p, size_t n, F onMessage)
    {
        while (n > 0) {
            const char *nul = (const char *)memchr(p, 0, n);
            size_t take = nul ? (size_t)(nul - p) : n;
            if (!skipping_ && buf_.size() + take > max_) {
                tooLong();
                skipping_ = true;
                buf_.clear();
                buf_.shrink_to_fit();
            }
            if (!skipping_)
                buf_.insert(buf_.end(), p, p + take);
            p += take;
            n -= take;
            if (nul) {
                p++;
                n--;
                if (!skipping_)
                    onMessage(buf_.data(), buf_.size());
                skipping_ = false;
                buf_.clear();
            }
        }
    }

private:
    void tooLong();
    size_t max_;
    std::vector<char> buf_;
    bool skipping_ = false; /* inside a message over the cap */
};

typedef void (*brbrowser_done_fn)(void *user, int rc, const char *json);

class BrowserProtocol {
public:
    /* `firstUrl` is loaded once the window is attached; `allowedOrigin` is
     * "scheme://host[:port]" (NULL: the origin of firstUrl). BRERR_INVAL for
     * a URL or origin that is not http or https. */
    int init(BrowserPort *port, const char *firstUrl, const char *allowedOrigin,
             brbrowser_event_fn onEvent, void *user);

    /* The window's credential (platform/browser.h, brbrowser_options): set
     * as a cookie through the window's target once it is attached, and the
     * first page loaded only after the browser confirmed it (a refusal is
     * logged; that page is then refused by its server). Before start().
     * BRERR_INVAL for an empty name or value or one of other bytes than
     * letters, digits, '-', '_' and '.', or a path that does not start
     * with "/" or holds a byte below 0x21, above 0x7e, ';' or ','. */
    int setCredential(const char *name, const char *value, const char *path);

    /* Asks for the targets; the first message of the conversation. */
    int start();
    /* One message from the browser, without its NUL terminator; anything
     * malformed is logged and dropped. */
    void handle(const char *message, size_t length);
    /* The browser process ended: pending evaluations fail with BRERR_NOCONN,
     * BRBROWSER_EVENT_CLOSED is raised (once over the whole conversation). */
    void ended();
    /* Fails every pending evaluation with `rc` on the calling thread. */
    void cancelAll(int rc);

    /* The commands of platform/browser.h. */
    int navigate(const char *url);
    int reload();
    int setVisible(bool visible);
    int evaluate(const char *expression, brbrowser_done_fn done, void *user);
    int closeBrowser();

    /* True when `url` is of the allowed origin. */
    bool allowed(const std::string &url) const;

private:
    enum Kind { KIND_NONE, KIND_EVALUATE, KIND_PAGE_ENABLED, KIND_CREDENTIAL, KIND_WINDOW };
    struct Pending {
        Kind kind;
        brbrowser_done_fn done;
        void *user;
    };
    /* What a message made happen, delivered once the lock is let go. */
    struct Deferred {
        std::vector<std::pair<int, std::string>> events;
        std::vector<std::pair<Pending, std::pair<int, std::string>>> dones;
        bool hasDetail(size_t i) const
        {
            return events[i].first != BRBROWSER_EVENT_CLOSED &&
                   events[i].first != BRBROWSER_EVENT_ACTIVATED;
        }
    };

    int sendLocked(const char *method, const std::string &params, const std::string &session,
                   Kind kind, brbrowser_done_fn done, void *user, bool fromCaller);
    void onReply(const char *m, size_t n, int64_t id, Deferred &out);
    void onEvent(const char *m, size_t n, const std::string &method, const std::string &session,
                 Deferred &out);
    void onAttached(const char *m, size_t n);
    void setCredentialLocked(const std::string &session);
    void firstPageLocked();
    void onRequestPaused(const char *m, size_t n, const std::string &session, Deferred &out);
    void endLocked(int rc, Deferred &out);
    int applyVisibleLocked();
    void deliver(Deferred &out);

    brmutex_s mu_{BRMUTEX_PLAIN, "browserproto state"};
    BrowserPort *port_ = nullptr;
    brbrowser_event_fn onEvent_ = nullptr;
    void *user_ = nullptr;
    std::string origin_;   /* lower-case scheme://host[:port], default port left out */
    std::string firstUrl_; /* until the window is ready */
    int64_t nextId_ = 1;
    std::map<int64_t, Pending> pending_;
    std::string mainSession_, mainTarget_;
    std::string mainUrl_; /* the window's last committed document */
    bool ready_ = false;  /* the first navigation was sent */
    int beforeFirst_ = 0; /* replies still awaited before the first navigation */
    std::string credName_, credValue_, credPath_; /* value wiped once sent */
    bool closed_ = false; /* BRBROWSER_EVENT_CLOSED raised */
    int64_t windowId_ = -1;
    int wantVisible_ = -1; /* a show or hide asked for before the window was known */
    std::set<std::string> closing_; /* targets of opened windows, until they are gone */
};

#endif
