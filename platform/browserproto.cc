/* The DevTools conversation of one browser window: see browserproto.h. */
#include "platform/browserproto.h"

#include <string.h>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"
#include "platform/browserjson.h"

// Runs one window's DevTools conversation: BrowserProtocol builds each command as JSON, hands it
// to its BrowserPort, and parses every message the reader passes to handle. All state sits behind
// mu_; handlers collect the events and evaluation results they produce in a Deferred, and deliver
// hands them out only after the lock is released. start holds document requests browser-wide and
// has new targets attach paused, and onAttached sets up the first page target that no other page
// opened. The first URL is sent once the reply to Page.enable, and to the credential cookie when
// one was sent, has arrived. A paused document request loads only when its origin equals origin_
// and its frame is not being closed.
#define TAG "BROWSER"

namespace {

/* Only document requests are held: the window's pages and their frames. */
const char kFetchPatterns[] =
    "{\"patterns\":[{\"urlPattern\":\"*\",\"resourceType\":\"Document\",\"requestStage\":\"Request\"}]}";

/* The window's focus reaches us through this binding; the page's own
 * scripts could call it too, which only brings a window forward. */
#define ACTIVATED_BINDING "qbWindowActivated"
// Sent with Runtime.addBinding in the main session: the page gets a global function of this name
// whose calls come back as Runtime.bindingCalled.
const char kActivatedBinding[] = "{\"name\":\"" ACTIVATED_BINDING "\"}";
// Added ahead of each new document's scripts; only a focus event whose target is the window itself
// calls the binding.
const char kActivatedScript[] =
    "{\"source\":\"addEventListener('focus', function (e) {"
    " if (e.target === window) " ACTIVATED_BINDING "(''); });\"}";

bool isHttpScheme(const std::string &s) { return s == "http" || s == "https"; }

/* "scheme://host[:port]" of an http or https URL, lower-case, the scheme's
 * default port left out. BRERR_INVAL for another scheme, user information,
 * an empty host, or a byte that has no place in one. */
int originOf(const char *url, std::string *out)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return BRERR_INVAL;
    std::string scheme(url, (size_t)(sep - url));
    for (char &ch : scheme)
        ch = (char)((ch >= 'A' && ch <= 'Z') ? ch + 32 : ch);
    if (!isHttpScheme(scheme))
        return BRERR_INVAL;
    const char *host = sep + 3;
    size_t n = strcspn(host, "/?#");
    std::string authority(host, n);
    if (authority.empty())
        return BRERR_INVAL;
    for (char &ch : authority) {
        unsigned char u = (unsigned char)ch;
        if (u <= 0x20 || u >= 0x7f || ch == '@' || ch == '\\')
            return BRERR_INVAL;
        if (ch >= 'A' && ch <= 'Z')
            ch = (char)(ch + 32);
    }
    const char *dflt = scheme == "http" ? ":80" : ":443";
    size_t dl = strlen(dflt);
    if (authority.size() > dl && authority.compare(authority.size() - dl, dl, dflt) == 0)
        authority.resize(authority.size() - dl);
    *out = scheme + "://" + authority;
    return 0;
}

/* A string member of the message, or "" when absent or not a string. */
std::string member(const char *m, size_t n, const char *path, size_t max = BRBROWSER_URL_MAX)
{
    // A missing member, a non-string value, bad UTF-8 and text over max all give "", which callers
    // cannot tell from an empty string.
    brbjson_span v;
    std::string s;
    if (brbjson__find(m, n, path, &v) != 0 || brbjson__string(v, &s, max) != 0)
        return std::string();
    return s;
}

bool has(const char *m, size_t n, const char *path)
{
    brbjson_span v;
    return brbjson__find(m, n, path, &v) == 0;
}

bool isFalse(const char *m, size_t n, const char *path)
{
    brbjson_span v;
    // Matches only the literal false as written, not 0 or the string "false".
    return brbjson__find(m, n, path, &v) == 0 && v.n == 5 && memcmp(v.p, "false", 5) == 0;
}

/* A cookie name or value of ours: letters, digits, '-', '_', '.'. */
bool plainToken(const char *s)
{
    if (!s || !*s || strlen(s) > BRBROWSER_URL_MAX)
        return false;
    for (; *s; s++) {
        char ch = *s;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.'))
            return false;
    }
    return true;
}

bool plainPath(const char *s)
{
    if (!s || s[0] != '/' || strlen(s) > BRBROWSER_URL_MAX)
        return false;
    for (; *s; s++) {
        unsigned char u = (unsigned char)*s;
        // Printable ASCII only, without ';' and ',', the separators of cookie headers.
        if (u < 0x21 || u > 0x7e || u == ';' || u == ',')
            return false;
    }
    return true;
}

/* Checks text handed in by the caller: present, not empty, within `max`. */
int checkText(const char *s, size_t max)
{
    if (!s || !*s)
        return BRERR_INVAL;
    // NULL and empty text are BRERR_INVAL; BRERR_RANGE is only for text over max.
    return strlen(s) > max ? BRERR_RANGE : 0;
}

} // namespace

void BrowserFramer::tooLong()
{
    brlog(TAG, BRLOG_WARNING, "A message from the browser over %zu bytes dropped\n", max_);
}

int BrowserProtocol::init(BrowserPort *port, const char *firstUrl, const char *allowedOrigin,
                          brbrowser_event_fn onEvent, void *user)
{
    if (!port || checkText(firstUrl, BRBROWSER_URL_MAX) != 0)
        return BRERR_INVAL;
    std::string probe;
    // probe only serves as a check: appendString refuses text that is not UTF-8, then originOf
    // refuses a scheme other than http or https; its value is then overwritten and unused.
    if (brbjson__appendString(probe, firstUrl) != 0 || originOf(firstUrl, &probe) != 0)
        return BRERR_INVAL;
    // origin_ is kept normalised so allowed can compare plain strings; a path given in
    // allowedOrigin is dropped.
    if (originOf(allowedOrigin ? allowedOrigin : firstUrl, &origin_) != 0)
        return BRERR_INVAL;
    port_ = port;
    firstUrl_ = firstUrl;
    onEvent_ = onEvent;
    user_ = user;
    return 0;
}

int BrowserProtocol::setCredential(const char *name, const char *value, const char *path)
{
    // Checked before the lock; the values are only stored here and go out when the main window
    // attaches.
    if (!plainToken(name) || !plainToken(value) || !plainPath(path))
        return BRERR_INVAL;
    BrMutexGuard g(mu_);
    credName_ = name;
    credValue_ = value;
    credPath_ = path;
    return 0;
}

bool BrowserProtocol::allowed(const std::string &url) const
{
    std::string o;
    return originOf(url.c_str(), &o) == 0 && o == origin_;
}

int BrowserProtocol::sendLocked(const char *method, const std::string &params,
                                const std::string &session, Kind kind, brbrowser_done_fn done,
                                void *user, bool fromCaller)
{
    // Only evaluations count against BRBROWSER_PENDING_MAX; other commands go straight to the
    // port.
    if (kind == KIND_EVALUATE && pending_.size() >= BRBROWSER_PENDING_MAX)
        return BRERR_BUSY;
    int64_t id = nextId_++;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    if (!params.empty())
        msg += ",\"params\":" + params;
    if (!session.empty()) {
        msg += ",\"sessionId\":";
        brbjson__appendString(msg, session.c_str());
    }
    msg += '}';
    int rc = port_->send(std::move(msg), fromCaller);
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "%s not sent: %s\n", method, brstrerror(rc));
        return rc;
    }
    // Registered after a successful send but still under mu_, which handle also takes, so a reply
    // cannot be looked up before its entry exists. KIND_NONE commands leave no entry and their
    // replies are ignored.
    if (kind != KIND_NONE)
        pending_[id] = Pending{kind, done, user};
    return 0;
}

int BrowserProtocol::start()
{
    BrMutexGuard g(mu_);
    /* Held browser-wide, before any target is attached: a new window's
     * first request cannot slip past a session not yet set up. */
    int rc = sendLocked("Fetch.enable", kFetchPatterns, std::string(), KIND_NONE, nullptr, nullptr,
                        false);
    if (rc < 0)
        return rc;
    // waitForDebuggerOnStart leaves each new target paused until Runtime.runIfWaitingForDebugger,
    // giving onAttached time to set it up; flatten lets commands reach a target by sessionId over
    // this one pipe.
    return sendLocked("Target.setAutoAttach",
                      "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}",
                      std::string(), KIND_NONE, nullptr, nullptr, false);
}

void BrowserProtocol::handle(const char *m, size_t n)
{
    // The whole message is validated before any look-up and before the lock is taken.
    if (brbjson__check(m, n) != 0) {
        brlog(TAG, BRLOG_WARNING, "Malformed message from the browser (%zu bytes) dropped\n", n);
        return;
    }
    Deferred out;
    {
        BrMutexGuard g(mu_);
        // Once ended, replies and events are dropped, so CLOSED stays the last event reported.
        if (closed_)
            return;
        brbjson_span v;
        int64_t id;
        // A message with an id is a reply, dropped when the id is not an integer; one without an
        // id is an event named by its method.
        if (brbjson__find(m, n, "id", &v) == 0) {
            if (brbjson__int(v, &id) == 0)
                onReply(m, n, id, out);
        } else {
            std::string method = member(m, n, "method", 128);
            if (!method.empty())
                onEvent(m, n, method, member(m, n, "sessionId", 128), out);
        }
    }
    // Callbacks run after the lock is released, so none of them runs with mu_ held.
    deliver(out);
}

void BrowserProtocol::onReply(const char *m, size_t n, int64_t id, Deferred &out)
{
    auto it = pending_.find(id);
    // Replies to KIND_NONE commands and to ids already settled end here.
    if (it == pending_.end())
        return;
    Pending p = it->second;
    pending_.erase(it);
    bool failed = has(m, n, "error");
    if (failed)
        brlog(TAG, BRLOG_VERBOSE, "Command %lld refused: %s\n", (long long)id,
              member(m, n, "error.message", 512).c_str());
    switch (p.kind) {
    case KIND_EVALUATE: {
        brbjson_span v;
        if (failed) {
            out.dones.push_back({p, {BRERR_FAULT, member(m, n, "error.message", 4096)}});
        } else if (has(m, n, "result.exceptionDetails")) {
            std::string text = member(m, n, "result.exceptionDetails.exception.description", 4096);
            if (text.empty())
                text = member(m, n, "result.exceptionDetails.text", 4096);
            out.dones.push_back({p, {BRERR_FAULT, text}});
        } else if (brbjson__find(m, n, "result.result.value", &v) == 0) {
            out.dones.push_back({p, {0, std::string(v.p, v.n)}});
        } else {
            // A result without a value member, as for undefined, reports "null".
            out.dones.push_back({p, {0, "null"}});
        }
        break;
    }
    case KIND_CREDENTIAL:
    case KIND_PAGE_ENABLED:
        // A refused cookie is logged but still counts down, so the first page is sent anyway.
        if (p.kind == KIND_CREDENTIAL && (failed || isFalse(m, n, "result.success")))
            brlog(TAG, BRLOG_ERROR, "The window's credential was refused: its pages will be too\n");
        // beforeFirst_ counts the replies still awaited, 1 for Page.enable and 2 when the cookie
        // was also sent; the reply that takes it to 0 sends the first page.
        if (beforeFirst_ > 0 && --beforeFirst_ == 0)
            firstPageLocked();
        break;
    case KIND_WINDOW: {
        brbjson_span v;
        // wantVisible_ at 0 or above means show or hide was asked for earlier; that request is
        // applied now that the window id is known.
        if (!failed && brbjson__find(m, n, "result.windowId", &v) == 0 &&
            brbjson__int(v, &windowId_) == 0 && wantVisible_ >= 0)
            applyVisibleLocked();
        break;
    }
    case KIND_NONE:
        break;
    }
}

/* The window's requests are held and its credential set: load the first
 * page. */
void BrowserProtocol::firstPageLocked()
{
    // Reached from each counted reply; ready_ keeps the first page from being sent twice.
    if (ready_)
        return;
    std::string params = "{\"url\":";
    brbjson__appendString(params, firstUrl_.c_str());
    params += '}';
    // If sending fails, ready_ stays false and firstUrl_ is kept, so navigate goes on replacing it
    // and evaluate answers BRERR_AGAIN.
    if (sendLocked("Page.navigate", params, mainSession_, KIND_NONE, nullptr, nullptr, false) == 0) {
        ready_ = true;
        firstUrl_.clear();
    }
}

/* Sent in the window's own session, before its first page. The cookie is
 * bound to the allowed origin (its scheme and port) and the path. */
void BrowserProtocol::setCredentialLocked(const std::string &session)
{
    std::string url = origin_ + credPath_;
    std::string params = "{\"name\":";
    brbjson__appendString(params, credName_.c_str());
    params += ",\"value\":";
    brbjson__appendString(params, credValue_.c_str());
    params += ",\"url\":";
    brbjson__appendString(params, url.c_str());
    params += ",\"path\":";
    brbjson__appendString(params, credPath_.c_str());
    params += ",\"httpOnly\":true,\"sameSite\":\"Strict\"}";
    // Counting the cookie's reply makes the first page wait until the cookie has been answered.
    if (sendLocked("Network.setCookie", params, session, KIND_CREDENTIAL, nullptr, nullptr,
                   false) == 0)
        beforeFirst_++;
    else
        brlog(TAG, BRLOG_ERROR, "The window's credential was not sent: its pages will be refused\n");
    // The value is wiped whether or not it was sent, so it goes to the first main window only and
    // does not stay in memory.
    explicit_bzero(&credValue_[0], credValue_.size());
    credValue_.clear();
}

void BrowserProtocol::onAttached(const char *m, size_t n)
{
    std::string session = member(m, n, "params.sessionId", 128);
    std::string target = member(m, n, "params.targetInfo.targetId", 128);
    std::string type = member(m, n, "params.targetInfo.type", 64);
    if (session.empty() || target.empty())
        return;
    // The first page target without an opener becomes the window; mainSession_ is set only here,
    // so every later page target takes the closing path below.
    if (type == "page" && mainSession_.empty() && !has(m, n, "params.targetInfo.openerId")) {
        mainSession_ = session;
        mainTarget_ = target;
        brlog(TAG, BRLOG_VERBOSE, "Window attached\n");
        /* A binding reports its calls only with the Runtime domain on. */
        sendLocked("Runtime.enable", "{}", session, KIND_NONE, nullptr, nullptr, false);
        // The binding and the focus script go in while the target is still paused, so its first
        // document already reports focus.
        sendLocked("Runtime.addBinding", kActivatedBinding, session, KIND_NONE, nullptr, nullptr,
                   false);
        sendLocked("Page.addScriptToEvaluateOnNewDocument", kActivatedScript, session, KIND_NONE,
                   nullptr, nullptr, false);
        // The cookie is sent only when Page.enable was, and beforeFirst_ is set only then.
        if (sendLocked("Page.enable", "{}", session, KIND_PAGE_ENABLED, nullptr, nullptr,
                       false) == 0) {
            beforeFirst_ = 1;
            if (!credValue_.empty())
                setCredentialLocked(session);
        }
        // Resumes the target after its setup commands, which are queued ahead of this one.
        sendLocked("Runtime.runIfWaitingForDebugger", "{}", session, KIND_NONE, nullptr, nullptr,
                   false);
        std::string params = "{\"targetId\":";
        brbjson__appendString(params, target.c_str());
        params += '}';
        // Sent browser-wide, naming the target; the reply's windowId lets show and hide act on the
        // window.
        sendLocked("Browser.getWindowForTarget", params, std::string(), KIND_WINDOW, nullptr,
                   nullptr, false);
        return;
    }
    if (type == "page") {
        /* A window the page opened (or any other tab): closed, its URL
         * reported by Page.windowOpen. It must be let run (it may share the
         * opener's renderer, which waits for it); its document requests are
         * refused meanwhile. */
        brlog(TAG, BRLOG_VERBOSE, "Closing a window the page opened\n");
        // Capped at BRBROWSER_CLOSING_MAX entries; past that a target is still closed but its
        // frames are not marked.
        if (closing_.size() < BRBROWSER_CLOSING_MAX)
            closing_.insert(target);
        sendLocked("Runtime.runIfWaitingForDebugger", "{}", session, KIND_NONE, nullptr, nullptr,
                   false);
        std::string params = "{\"targetId\":";
        brbjson__appendString(params, target.c_str());
        params += '}';
        sendLocked("Target.closeTarget", params, std::string(), KIND_NONE, nullptr, nullptr,
                   false);
        return;
    }
    /* The browser's own targets are not ours to hold. */
    sendLocked("Runtime.runIfWaitingForDebugger", "{}", session, KIND_NONE, nullptr, nullptr,
               false);
    // Targets of any other type were resumed above, so none is left paused, and are detached here,
    // so no more of their events arrive.
    std::string params = "{\"sessionId\":";
    brbjson__appendString(params, session.c_str());
    params += '}';
    sendLocked("Target.detachFromTarget", params, std::string(), KIND_NONE, nullptr, nullptr,
               false);
}

void BrowserProtocol::onRequestPaused(const char *m, size_t n, const std::string &session,
                                      Deferred &out)
{
    // Every paused request must be answered by continue or fail, or it stays held; one without a
    // request id cannot be answered.
    std::string requestId = member(m, n, "params.requestId", 256);
    if (requestId.empty())
        return;
    // A URL over BRBROWSER_URL_MAX reads as "", which refuses the request.
    std::string url = member(m, n, "params.request.url");
    std::string frame = member(m, n, "params.frameId", 128);
    std::string params = "{\"requestId\":";
    brbjson__appendString(params, requestId.c_str());
    bool closing = closing_.count(frame) != 0;
    if (!closing && !url.empty() && allowed(url)) {
        params += '}';
        sendLocked("Fetch.continueRequest", params, session, KIND_NONE, nullptr, nullptr, false);
        return;
    }
    params += ",\"errorReason\":\"Aborted\"}";
    sendLocked("Fetch.failRequest", params, session, KIND_NONE, nullptr, nullptr, false);
    // Only a navigation of the window's top frame, whose frame id equals its target id, is
    // reported; requests of subframes and of windows being closed are refused silently.
    if (closing || url.empty() || mainTarget_.empty() || frame != mainTarget_) {
        brlog(TAG, BRLOG_VERBOSE, "A document of another origin or window refused\n");
        return;
    }
    brlog(TAG, BRLOG_VERBOSE, "A navigation to another origin stopped\n");
    out.events.push_back({BRBROWSER_EVENT_EXTERNAL, url});
}

void BrowserProtocol::onEvent(const char *m, size_t n, const std::string &method,
                              const std::string &session, Deferred &out)
{
    // Attachments and paused requests are handled from the start; every other event waits until
    // the window's session exists.
    if (method == "Target.attachedToTarget") {
        onAttached(m, n);
    } else if (method == "Fetch.requestPaused") {
        onRequestPaused(m, n, session, out);
    } else if (mainSession_.empty()) {
        return;
    } else if (method == "Target.detachedFromTarget") {
        // A detached target leaves the closing set whichever it is; the window's own detachment
        // ends the conversation.
        closing_.erase(member(m, n, "params.targetId", 128));
        if (member(m, n, "params.sessionId", 128) == mainSession_) {
            brlog(TAG, BRLOG_INFO, "The window was closed\n");
            endLocked(BRERR_NOCONN, out);
        }
    } else if (session != mainSession_) {
        return;
    } else if (method == "Page.windowOpen") {
        // A window opened on another origin is reported for the owner to open; one on our origin
        // is dropped, its target already closed in onAttached.
        std::string url = member(m, n, "params.url");
        if (!url.empty() && !allowed(url))
            out.events.push_back({BRBROWSER_EVENT_EXTERNAL, url});
        else
            brlog(TAG, BRLOG_VERBOSE, "A window of our own pages not opened\n");
    } else if (method == "Page.frameNavigated") {
        // Only the window's top frame updates mainUrl_, which each LOADED event then reports.
        if (!has(m, n, "params.frame.parentId") &&
            member(m, n, "params.frame.id", 128) == mainTarget_)
            mainUrl_ = member(m, n, "params.frame.url");
    } else if (method == "Page.loadEventFired") {
        out.events.push_back({BRBROWSER_EVENT_LOADED, mainUrl_});
    } else if (method == "Runtime.bindingCalled") {
        if (member(m, n, "params.name", 64) == ACTIVATED_BINDING)
            out.events.push_back({BRBROWSER_EVENT_ACTIVATED, std::string()});
    }
}

void BrowserProtocol::endLocked(int rc, Deferred &out)
{
    // Pending evaluations fail with rc; pending entries of other kinds are dropped without a
    // callback.
    for (auto &e : pending_)
        if (e.second.kind == KIND_EVALUATE)
            out.dones.push_back({e.second, {rc, std::string()}});
    pending_.clear();
    // closed_ has CLOSED reported once, whether the window detached first or the process ended
    // first.
    if (!closed_)
        out.events.push_back({BRBROWSER_EVENT_CLOSED, std::string()});
    closed_ = true;
}

void BrowserProtocol::ended()
{
    Deferred out;
    {
        BrMutexGuard g(mu_);
        endLocked(BRERR_NOCONN, out);
    }
    deliver(out);
}

// Fails the pending evaluations with rc, without marking the protocol closed or reporting CLOSED.
void BrowserProtocol::cancelAll(int rc)
{
    Deferred out;
    {
        BrMutexGuard g(mu_);
        for (auto &e : pending_)
            if (e.second.kind == KIND_EVALUATE)
                out.dones.push_back({e.second, {rc, std::string()}});
        pending_.clear();
    }
    deliver(out);
}

void BrowserProtocol::deliver(Deferred &out)
{
    // Events go out before evaluation results, each group in the order it was collected.
    for (size_t i = 0; i < out.events.size(); i++)
        if (onEvent_)
            onEvent_(user_, out.events[i].first,
                     out.hasDetail(i) ? out.events[i].second.c_str() : nullptr);
    for (auto &d : out.dones) {
        const std::string &json = d.second.second;
        // json is NULL only for a failure without a message, e.g. BRERR_NOCONN from endLocked; a
        // success always passes its text.
        d.first.done(d.first.user, d.second.first,
                     d.second.first == 0 || !json.empty() ? json.c_str() : nullptr);
    }
}

int BrowserProtocol::navigate(const char *url)
{
    int rc = checkText(url, BRBROWSER_URL_MAX);
    std::string params = "{\"url\":";
    // Text that is not UTF-8 is BRERR_INVAL, found before the lock is taken.
    if (rc == 0 && brbjson__appendString(params, url) != 0)
        rc = BRERR_INVAL;
    if (rc < 0)
        return rc;
    params += '}';
    BrMutexGuard g(mu_);
    if (closed_)
        return BRERR_NOCONN;
    // Before the first page is sent, the URL only replaces it; nothing is queued.
    if (!ready_) {
        firstUrl_ = url;
        return 0;
    }
    return sendLocked("Page.navigate", params, mainSession_, KIND_NONE, nullptr, nullptr, true);
}

int BrowserProtocol::reload()
{
    BrMutexGuard g(mu_);
    if (closed_)
        return BRERR_NOCONN;
    if (!ready_)
        return 0; /* the first page is still to load */
    return sendLocked("Page.reload", "{}", mainSession_, KIND_NONE, nullptr, nullptr, true);
}

/* Shown is the normal state; hidden is minimised, which is how a window is
 * hidden without speaking a window manager's protocol ourselves. */
int BrowserProtocol::applyVisibleLocked()
{
    // Example: windowId_ 3 and wantVisible_ 0 give
    // {"windowId":3,"bounds":{"windowState":"minimized"}}.
    std::string params = "{\"windowId\":" + std::to_string(windowId_) +
                         ",\"bounds\":{\"windowState\":\"" +
                         (wantVisible_ ? "normal" : "minimized") + "\"}}";
    int rc = sendLocked("Browser.setWindowBounds", params, std::string(), KIND_NONE, nullptr,
                        nullptr, true);
    // Bringing the page forward needs the window's session, so it is sent only once the first page
    // was.
    if (rc == 0 && wantVisible_ && ready_)
        rc = sendLocked("Page.bringToFront", "{}", mainSession_, KIND_NONE, nullptr, nullptr,
                        true);
    return rc;
}

int BrowserProtocol::setVisible(bool visible)
{
    BrMutexGuard g(mu_);
    if (closed_)
        return BRERR_NOCONN;
    wantVisible_ = visible ? 1 : 0;
    // Without a window id the wish is only recorded; the KIND_WINDOW reply applies it.
    return windowId_ < 0 ? 0 : applyVisibleLocked();
}

int BrowserProtocol::evaluate(const char *expression, brbrowser_done_fn done, void *user)
{
    // A NULL done is BRERR_INVAL, as is a missing or empty expression.
    int rc = done ? checkText(expression, BRBROWSER_EXPRESSION_MAX) : BRERR_INVAL;
    std::string params = "{\"expression\":";
    if (rc == 0 && brbjson__appendString(params, expression) != 0)
        rc = BRERR_INVAL;
    if (rc < 0)
        return rc;
    // userGesture lets the expression do what a user's action may, such as opening windows.
    params += ",\"returnByValue\":true,\"userGesture\":true}";
    BrMutexGuard g(mu_);
    if (closed_)
        return BRERR_NOCONN;
    // The window's session is used only once the first page was sent.
    if (!ready_)
        return BRERR_AGAIN;
    return sendLocked("Runtime.evaluate", params, mainSession_, KIND_EVALUATE, done, user, true);
}

int BrowserProtocol::closeBrowser()
{
    BrMutexGuard g(mu_);
    return sendLocked("Browser.close", "{}", std::string(), KIND_NONE, nullptr, nullptr, false);
}
