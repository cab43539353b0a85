/* The UI server: checks, pages, and bridge calls handed to the main thread. */
#include "win2/uiserver.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/brcrypto_openssl.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "net/brhttp.h"
#include "net/votcpserver.h"
#include "net/vohttpserver.h"
#include "win2/bridgewire.h"
#include "win2/browserhost.h"
#include "win2/uibridge.h"
#include "win2/uipages.h"

#define TAG "UISRV"
#define UISERVER_ACCESS_LOG_OFF 1 /* client flag: no access-log line (the path holds the secret) */

namespace {

/* One bridge call on its way to the main thread and back. */
struct BridgeCall {
    BridgeRequest request;
    int window = 0;
    std::string reply;
    bool done = false;      /* reply is complete */
    bool abandoned = false; /* the worker answered 503 and left */
    bool later = false;     /* its method answers later (a folder dialog): no deadline */
};

bool digitsOnly(const char *p, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

/* `bytes` of the crypto generator as lower-case hex: 0, or
 * BRERR_UNSPECIFIED when the generator fails (no weaker value is used). */
int randomHex(size_t bytes, std::string *out)
{
    uint8_t raw[32];
    if (bytes > sizeof raw || brcrypto__randomBytes(nullptr, raw, (int)bytes) < 0)
        return BRERR_UNSPECIFIED;
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (size_t i = 0; i < bytes; i++) {
        out->push_back(hex[raw[i] >> 4]);
        out->push_back(hex[raw[i] & 15]);
    }
    explicit_bzero(raw, sizeof raw);
    return 0;
}

/* The window number of "WINDOW/..." (the path after "/SECRET/"), 0 when
 * it names none; *name is what follows its slash. */
int windowOf(const char *rest, const char **name)
{
    const char *slash = strchr(rest, '/');
    if (!slash || slash - rest > 9 || !digitsOnly(rest, (size_t)(slash - rest)) || rest[0] == '0')
        return 0;
    *name = slash + 1;
    return atoi(rest);
}

/* Whether "WINDOW/..." (the path after "/SECRET/") is a window's entry,
 * "WINDOW/enter/KEY". */
bool isEntry(const char *rest)
{
    const char *name = nullptr;
    return windowOf(rest, &name) > 0 &&
           !strncmp(name, UISERVER_ENTRY_PATH, sizeof UISERVER_ENTRY_PATH - 1);
}

/* A page path as pageURL takes it: not empty, no leading "/", no "..", no
 * byte below 0x21 (so nothing that ends a header line or a URL). */
bool plainPage(const char *page)
{
    if (!page || !*page || page[0] == '/' || strstr(page, ".."))
        return false;
    for (const char *p = page; *p; p++)
        if ((unsigned char)*p < 0x21)
            return false;
    return true;
}

/* Compares without an early exit, so the time taken tells nothing of how
 * much of a guessed secret was right. */
bool sameSecret(const char *a, const char *b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

int answer(IVoHTTPServerResponse *w, int code, const char *type, const void *body, size_t size,
           bool head, const char *policy)
{
    char length[32];
    snprintf(length, sizeof length, "%zu", size);
    w->setResponseCode(code, nullptr);
    w->setHeader("Content-Type", type);
    w->setHeader("Content-Length", length);
    w->setHeader("Cache-Control", "no-store");
    w->setHeader("X-Content-Type-Options", "nosniff");
    w->setHeader("Referrer-Policy", "no-referrer");
    if (policy)
        w->setHeader("Content-Security-Policy", policy);
    if (head || size == 0)
        return 0;
    int rc = w->write(body, (unsigned)size);
    return rc < 0 ? rc : 0;
}

int answerText(IVoHTTPServerResponse *w, int code, const char *text)
{
    return answer(w, code, "text/plain; charset=utf-8", text, strlen(text), false, nullptr);
}

/* The start page (UISERVER_START_PATH): nothing but the application's
 * name, no script, nothing it loads; anybody may read it. */
const char kStartPage[] = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<title>Quillbox Backup</title></head><body></body></html>";
/* Its policy: it loads nothing at all. */
const char kStartPolicy[] = "default-src 'none'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'";

/* 405 with the methods the address takes, as HTTP asks of it. */
int answerMethod(IVoHTTPServerResponse *w, const char *allowed)
{
    int rc = w->setHeader("Allow", allowed);
    return rc < 0 ? rc : answerText(w, 405, "Method Not Allowed");
}

} // namespace

/* The HTTP handler, and what the workers share with the main thread. */
struct UIServerState final : public IVoHTTPServerHandler {
    int init(UIServer *server, UIMainQueue *queue)
    {
        server_ = server;
        queue_ = queue;
        int rc = randomHex(UISERVER_SECRET_BYTES, &secret_);
        if (rc == 0)
            brhttp__addLogSecret(secret_.c_str());
        return rc;
    }

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVERHANDLER, IVoHTTPServerHandler>>(this, iid,
                                                                                         out);
    }

    int checkRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request) override;
    int isUrgent(IVoHTTPServerRequest *request) override;
    int handleRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                      IVoHTTPServerResponse *response) override;

    /* On the main thread: runs a posted call unless its worker gave up. A
     * method that answers later completes the call when it does. */
    void run(const std::shared_ptr<BridgeCall> &call)
    {
        {
            BrMutexGuard g(mu_);
            if (call->abandoned)
                return;
        }
        upref(); /* the later answer may outlive the server's own reference */
        std::shared_ptr<UIServerState> self(this, [](UIServerState *s) { s->dnref(); });
        std::string reply;
        int when = uibridge__execute(server_->host(call->window), call->request, &reply,
                                     [self, call](std::string &&r) { self->complete(call, r); });
        if (when == UIBRIDGE_NOW) {
            complete(call, reply);
            return;
        }
        BrMutexGuard g(mu_);
        call->later = true;
    }

    void complete(const std::shared_ptr<BridgeCall> &call, std::string &reply)
    {
        {
            BrMutexGuard g(mu_);
            call->reply.swap(reply);
            call->done = true;
        }
        brcond__broadcast(&cond_);
    }

    void setStopping(bool stopping)
    {
        {
            BrMutexGuard g(mu_);
            stopping_ = stopping;
        }
        brcond__broadcast(&cond_);
    }

    /* Once stopping: waits until every waiting bridge call has written its
     * answer (503), which takes no longer than a write. */
    void waitForCalls()
    {
        BrMutexGuard lock(mu_);
        brcond__waitFor(&cond_, &mu_, -1, [&] { return inFlight_ == 0; });
    }

    int bridge(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response, int window);
    int enter(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response, int window,
              const char *key, size_t length);
    /* Forgets the open entry; under mu_. */
    void closeEntry()
    {
        explicit_bzero(&entry_.key[0], entry_.key.size());
        entry_.key.clear();
        entry_.window = 0;
        entry_.page.clear();
    }
    int page(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response, const char *path,
             size_t length);

    bool hostAllowed(const char *host) const;
    /* Whether the path is "/SECRET/...". */
    bool carriesSecret(const char *path) const
    {
        size_t n = secret_.size();
        return path && path[0] == '/' && strlen(path) > n + 1 &&
               sameSecret(path + 1, secret_.data(), n) && path[n + 1] == '/';
    }
    bool carriesCredential(IVoHTTPServerRequest *request, const char *path);
    bool originAllowed(const char *origin) const;

    std::string secret_;
    std::string policy_ = UISERVER_CSP_CONNECT UISERVER_CSP_REST; /* fixed once listening */
    std::string services_;   /* " ORIGIN" for each allowed service origin */
    const UIPage *extraPages_ = nullptr; /* a test's own pages; fixed once listening */
    int extraCount_ = 0;
    int serviceCount_ = 0;
    std::atomic<int> port_{0}; /* set once the server listens */
    UIServer *server_ = nullptr;
    UIMainQueue *queue_ = nullptr;
    VoRef<IVoHTTPServerExt> http_;

    /* Guards the calls' fields, stopping_, credentials_ and entry_. */
    brmutex_s mu_{BRMUTEX_PLAIN, "uiserver calls"};
    std::map<int, std::string> credentials_; /* each window's, by its number */
    struct {
        std::string key; /* hex; empty while no entry is open */
        int window = 0;
        std::string page;
        std::chrono::steady_clock::time_point until;
    } entry_; /* the one entry that lets a browser in (entryURL) */
    brcond_s cond_;
    bool stopping_ = false;
    int inFlight_ = 0; /* bridge calls posted and not yet answered */

    virtual ~UIServerState() = default;
};

bool UIServerState::hostAllowed(const char *host) const
{
    if (!host)
        return false;
    char a[64], b[64];
    int port = port_;
    snprintf(a, sizeof a, "127.0.0.1:%d", port);
    snprintf(b, sizeof b, "localhost:%d", port);
    return !strcmp(host, a) || !strcmp(host, b);
}

bool UIServerState::originAllowed(const char *origin) const
{
    if (!origin)
        return true;
    static const char kScheme[] = "http://";
    return !strncmp(origin, kScheme, sizeof kScheme - 1) &&
           hostAllowed(origin + sizeof kScheme - 1);
}

/* Whether the request carries the credential of the window its path
 * ("/SECRET/WINDOW/...", the secret checked) names. */
bool UIServerState::carriesCredential(IVoHTTPServerRequest *request, const char *path)
{
    const char *name = nullptr;
    int window = windowOf(path + 1 + secret_.size() + 1, &name);
    char carried[2 * UISERVER_CREDENTIAL_BYTES + 2];
    int n = request->getCookie(UISERVER_CREDENTIAL_COOKIE, carried, sizeof carried);
    bool same = false;
    if (window > 0 && n == 2 * UISERVER_CREDENTIAL_BYTES) {
        BrMutexGuard g(mu_);
        auto it = credentials_.find(window);
        same = it != credentials_.end() && sameSecret(carried, it->second.data(), (size_t)n);
    }
    explicit_bzero(carried, sizeof carried);
    return same;
}

int UIServerState::checkRequest(IVoHTTPServerClient *client, IVoHTTPServerRequest *request)
{
    if (client)
        client->setFlags(UISERVER_ACCESS_LOG_OFF, UISERVER_ACCESS_LOG_OFF);
    const char *path = request->getPath();
    size_t n = secret_.size();
    bool secret = carriesSecret(path);
    bool start = path && !strcmp(path, UISERVER_START_PATH);
    /* An entry's key is checked, and spent, where it is handled (enter). */
    bool entry = secret && isEntry(path + 1 + n + 1);
    const char *why = !secret && !start                            ? "no secret"
                      : !hostAllowed(request->getHeader("Host"))   ? "foreign Host"
                      : !originAllowed(request->getHeader("Origin")) ? "foreign Origin"
                      : !start && !entry && !carriesCredential(request, path)
                          ? "not the window's credential"
                          : nullptr;
    if (why) {
        VoHTTPServer__logRefusal(TAG, "Refused a request (%s)\n", why);
        return BRERR_NOTAUTH;
    }
    return 0;
}

/* A window's own request (the secret and its window's credential, or an
 * entry, whose key enter checks) goes before those of anybody else:
 * another local user's requests, refused anyway, never keep a window
 * waiting for a worker. */
int UIServerState::isUrgent(IVoHTTPServerRequest *request)
{
    const char *path = request->getPath();
    if (!carriesSecret(path))
        return 0;
    return isEntry(path + 1 + secret_.size() + 1) || carriesCredential(request, path) ? 1 : 0;
}

int UIServerState::handleRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *request,
                                 IVoHTTPServerResponse *response)
{
    /* checkRequest let through only the start page and "/SECRET/WINDOW/..."
     * with the window's credential, or an entry, whose key enter checks. */
    if (!strcmp(request->getPath(), UISERVER_START_PATH)) {
        int method = request->getMethod();
        if (method != VOHTTP_GET && method != VOHTTP_HEAD)
            return answerMethod(response, "GET, HEAD");
        return answer(response, 200, "text/html; charset=utf-8", kStartPage, sizeof kStartPage - 1,
                      method == VOHTTP_HEAD, kStartPolicy);
    }
    const char *name = nullptr;
    int window = windowOf(request->getPath() + 1 + secret_.size() + 1, &name);
    if (window <= 0)
        return answerText(response, 404, "Not Found");
    size_t length = strcspn(name, "?#");
    if (!strncmp(name, UISERVER_ENTRY_PATH, sizeof UISERVER_ENTRY_PATH - 1)) {
        const char *key = name + sizeof UISERVER_ENTRY_PATH - 1;
        return enter(request, response, window, key, strcspn(key, "?#"));
    }
    if (length == 6 && !memcmp(name, "bridge", 6))
        return bridge(request, response, window);
    return page(request, response, name, length);
}

int UIServerState::page(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response,
                        const char *path, size_t length)
{
    int method = request->getMethod();
    if (method != VOHTTP_GET && method != VOHTTP_HEAD)
        return answerMethod(response, "GET, HEAD");
    const UIPage *p = uipages__resolve(path, length);
    if (!p)
        p = uipages__findIn(extraPages_, extraCount_, path, length);
    if (!p)
        return answerText(response, 404, "Not Found");
    return answer(response, 200, uipages__contentType(p->path), p->data, p->size,
                  method == VOHTTP_HEAD, policy_.c_str());
}

int UIServerState::bridge(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response,
                          int window)
{
    if (request->getMethod() != VOHTTP_POST)
        return answerMethod(response, "POST");
    const char *declared = request->getHeader("Content-Length");
    if (!declared || request->getHeader("Transfer-Encoding") ||
        !digitsOnly(declared, strlen(declared)))
        return answerText(response, 411, "Length Required");
    if (strlen(declared) > 9 || atol(declared) > UISERVER_BODY_MAX)
        return answerText(response, 413, "Payload Too Large");
    size_t size = (size_t)atol(declared);
    std::string body(size, '\0');
    for (size_t got = 0; got < size;) {
        int r = request->read(&body[got], (unsigned)(size - got));
        if (r <= 0)
            return answerText(response, 400, "Bad Request");
        got += (size_t)r;
    }
    auto call = std::make_shared<BridgeCall>();
    call->window = window;
    if (bridgewire__parseRequest(body.data(), body.size(), &call->request) < 0) {
        brlog(TAG, BRLOG_WARNING, "Refused a malformed bridge request of %zu bytes\n", size);
        return answerText(response, 400, "Bad Request");
    }
    BrMutexGuard lock(mu_);
    if (stopping_) {
        lock.unlock();
        return answerText(response, 503, "Service Unavailable");
    }
    /* Counted until the answer is written: stop() waits for that before
     * the connections close. */
    inFlight_++;
    struct Leave {
        UIServerState *state;
        ~Leave()
        {
            {
                BrMutexGuard g(state->mu_);
                state->inFlight_--;
            }
            brcond__broadcast(&state->cond_);
        }
    } leave{this};
    /* The queue belongs to the server, which holds this state until after
     * the last runPending: the closure needs no reference of its own. */
    UIServerState *self = this;
    int rc = queue_->post([self, call] { self->run(call); });
    if (rc < 0) {
        brlog(TAG, BRLOG_WARNING, "Bridge call refused: the main thread's queue is full\n");
        lock.unlock();
        return answerText(response, 503, "Service Unavailable");
    }
    bool done;
    for (;;) {
        done = brcond__waitFor(&cond_, &mu_, UISERVER_BRIDGE_DEADLINE_MS,
                               [&] { return call->done || stopping_; });
        /* A call its method answers later waits for the user as long as
         * the dialog is open: its owner answers it whatever becomes of the
         * dialog (see win2/uifolderdialog.h). */
        if (done || !call->later)
            break;
    }
    if (!done || !call->done) {
        call->abandoned = true;
        lock.unlock();
        brlog(TAG, BRLOG_ERROR, "Bridge call not answered by the main thread%s\n",
              stopping_ ? " (stopping)" : " in time");
        return answerText(response, 503, "Service Unavailable");
    }
    std::string reply;
    reply.swap(call->reply);
    lock.unlock();
    return answer(response, 200, "application/json", reply.data(), reply.size(), false, nullptr);
}

int UIServerState::enter(IVoHTTPServerRequest *request, IVoHTTPServerResponse *response,
                         int window, const char *key, size_t length)
{
    /* Only the navigation spends the key: a HEAD (a link preview) does not. */
    if (request->getMethod() != VOHTTP_GET)
        return answerMethod(response, "GET");
    std::string cookie, location;
    {
        BrMutexGuard g(mu_);
        auto it = credentials_.find(window);
        if (!entry_.key.empty() && entry_.window == window && length == entry_.key.size() &&
            sameSecret(key, entry_.key.data(), length) &&
            std::chrono::steady_clock::now() < entry_.until && it != credentials_.end()) {
            std::string path = "/" + secret_ + "/" + std::to_string(window) + "/";
            cookie = UISERVER_CREDENTIAL_COOKIE "=" + it->second + "; Path=" + path +
                     "; HttpOnly; SameSite=Strict";
            location = path + entry_.page;
            closeEntry();
        }
    }
    if (cookie.empty()) {
        VoHTTPServer__logRefusal(TAG, "Refused an entry (its key is spent, expired or wrong)\n");
        return answerText(response, 403, "Forbidden");
    }
    brlog(TAG, BRLOG_INFO, "A browser of the user's own entered window %d\n", window);
    int rc = response->setHeader("Location", location.c_str());
    if (rc == 0)
        rc = response->setHeader("Set-Cookie", cookie.c_str());
    explicit_bzero(&cookie[0], cookie.size());
    explicit_bzero(&location[0], location.size());
    return rc < 0 ? rc : answerText(response, 303, "See Other");
}

/* ---- the server ----------------------------------------------------------------- */

int UIServer::init()
{
    int rc = queue_.init();
    if (rc < 0)
        return rc;
    VoRef<UIServerState> state;
    rc = vo__make(state.out(), this, &queue_);
    if (rc < 0)
        return rc;
    rc = VoHTTPServer__new(state->http_.out());
    if (rc < 0)
        return rc;
    rc = state->http_->setDefaultHandler(state.get());
    if (rc < 0)
        return rc;
    state_ = state.release();
    return 0;
}

UIServer::~UIServer()
{
    stop();
    hosts_.clear();
    if (state_) {
        /* The HTTP server holds the handler: let go of each other. */
        VoRef<IVoHTTPServerExt> http = std::move(state_->http_);
        if (http)
            http->setDefaultHandler(nullptr);
        state_->dnref();
    }
}

int UIServer::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int UIServer::allowService(const char *origin)
{
    if (tcp_ || !state_)
        return BRERR_BADSTATE;
    if (!origin || strlen(origin) > UISERVER_ORIGIN_MAX)
        return BRERR_INVAL;
    const char *host = !strncmp(origin, "https://", 8) ? origin + 8
                       : !strncmp(origin, "http://", 7) ? origin + 7
                                                        : nullptr;
    if (!host)
        return BRERR_INVAL;
    /* Letters, digits, dots and dashes, then at most a port: nothing the
     * policy would read as a word of its own. */
    size_t name = strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-");
    const char *port = host + name;
    if (name == 0 || (*port && (*port != ':' || !digitsOnly(port + 1, strlen(port + 1)) ||
                                strlen(port + 1) > 5)))
        return BRERR_INVAL;
    if (state_->serviceCount_ == UISERVER_SERVICE_ORIGINS)
        return BRERR_NOSPACE;
    state_->services_ += std::string(" ") + origin;
    state_->serviceCount_++;
    state_->policy_ = UISERVER_CSP_CONNECT + state_->services_ + UISERVER_CSP_REST;
    return 0;
}

int UIServer::addPages(const UIPage *table, int count)
{
    if (tcp_ || !state_)
        return BRERR_BADSTATE;
    if (!table || count < 0)
        return BRERR_INVAL;
    state_->extraPages_ = table;
    state_->extraCount_ = count;
    return 0;
}

int UIServer::start()
{
    if (tcp_ || !state_)
        return BRERR_BADSTATE;
    state_->setStopping(false);
    VoTCPServerLimits limits{};
    limits.maxConnections = UISERVER_CONNECTIONS;
    limits.workers = UISERVER_WORKERS;
    limits.sendBufferSize = UISERVER_SEND_BUFFER;
    int rc = VoTCPServer__start(state_->http_.get(), "127.0.0.1", 0, &limits, &tcp_);
    if (rc < 0) {
        tcp_ = nullptr;
        brlog(TAG, BRLOG_ERROR, "The UI server cannot listen: %s\n", brstrerror(rc));
        return rc;
    }
    /* Nobody knows the secret before the first page URL is given out, so
     * no request can pass the checks before the port is set. */
    state_->port_ = VoTCPServer__port(tcp_);
    brlog(TAG, BRLOG_INFO, "The UI server listens on 127.0.0.1:%d\n", state_->port_.load());
    return 0;
}

void UIServer::stop()
{
    if (!tcp_)
        return;
    state_->setStopping(true);
    state_->waitForCalls();
    VoTCPServer__stop(tcp_);
    tcp_ = nullptr;
}

int UIServer::port() const
{
    return tcp_ ? state_->port_.load() : 0;
}

int UIServer::origin(char *buf, int size) const
{
    if (!tcp_)
        return BRERR_BADSTATE;
    int n = snprintf(buf, (size_t)size, "http://127.0.0.1:%d", state_->port_.load());
    return n >= 0 && n < size ? n : BRERR_NOSPACE;
}

int UIServer::pageURL(int window, const char *page, char *buf, int size) const
{
    if (!tcp_)
        return BRERR_BADSTATE;
    if (!plainPage(page))
        return BRERR_INVAL;
    int n = snprintf(buf, (size_t)size, "http://127.0.0.1:%d/%s/%d/%s", state_->port_.load(),
                     state_->secret_.c_str(), window, page);
    return n >= 0 && n < size ? n : BRERR_NOSPACE;
}

int UIServer::credential(int window, char *value, int valueSize, char *path,
                         int pathSize) const
{
    if (!tcp_)
        return BRERR_BADSTATE;
    if (!value || !path || valueSize <= 0 || pathSize <= 0)
        return BRERR_INVAL;
    BrMutexGuard g(state_->mu_);
    auto it = state_->credentials_.find(window);
    if (it == state_->credentials_.end())
        return BRERR_NOENT;
    int n = snprintf(path, (size_t)pathSize, "/%s/%d/", state_->secret_.c_str(), window);
    if (n < 0 || n >= pathSize || it->second.size() >= (size_t)valueSize)
        return BRERR_NOSPACE;
    memcpy(value, it->second.c_str(), it->second.size() + 1);
    return 0;
}

int UIServer::entryURL(int window, const char *page, int lifetimeMs, char *buf, int size)
{
    if (!tcp_)
        return BRERR_BADSTATE;
    if (!plainPage(page) || lifetimeMs < 0 || !buf || size <= 0)
        return BRERR_INVAL;
    std::string key;
    int rc = randomHex(UISERVER_ENTRY_BYTES, &key);
    if (rc < 0)
        return rc;
    BrMutexGuard g(state_->mu_);
    if (!state_->credentials_.count(window)) {
        rc = BRERR_NOENT;
    } else {
        int n = snprintf(buf, (size_t)size, "http://127.0.0.1:%d/%s/%d/" UISERVER_ENTRY_PATH "%s",
                         state_->port_.load(), state_->secret_.c_str(), window, key.c_str());
        rc = n >= 0 && n < size ? n : BRERR_NOSPACE;
    }
    if (rc >= 0) {
        state_->closeEntry();
        state_->entry_.key = key;
        state_->entry_.window = window;
        state_->entry_.page = page;
        state_->entry_.until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    } else if (size > 0) {
        explicit_bzero(buf, (size_t)size);
    }
    explicit_bzero(&key[0], key.size());
    return rc;
}

int UIServer::addHost(BrowserHost *host, int *window)
{
    if (!host || !window || !state_)
        return BRERR_INVAL;
    std::string credential;
    int rc = randomHex(UISERVER_CREDENTIAL_BYTES, &credential);
    if (rc < 0)
        return rc;
    *window = nextWindow_++;
    {
        BrMutexGuard g(state_->mu_);
        state_->credentials_[*window] = std::move(credential);
    }
    hosts_[*window] = VoRef<BrowserHost>::retain(host);
    host->setMainQueue(&queue_);
    return 0;
}

int UIServer::removeHost(int window)
{
    if (state_) {
        BrMutexGuard g(state_->mu_);
        state_->credentials_.erase(window);
        if (state_->entry_.window == window)
            state_->closeEntry();
    }
    return hosts_.erase(window) ? 0 : BRERR_NOENT;
}

BrowserHost *UIServer::host(int window) const
{
    auto it = hosts_.find(window);
    return it == hosts_.end() ? nullptr : it->second.get();
}

int UIServer__new(UIServer **out)
{
    return vo__make(out);
}
