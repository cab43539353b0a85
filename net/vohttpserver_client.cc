/* A connection of the embedded HTTP server: the parsing of its requests,
 * their dispatch to the handler of their path, the end of each exchange,
 * and the lending of its thread to a handler that answers later. */
#include "net/vohttpserver_impl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>

#include <new>
#include <string>

#include "core/brstr.h"
#include "core/brtree.h"

namespace vohttpserver {

/* ---- client: parsing and dispatch --------------------------------------- */

int Client::init(Server *server, IVoTCPServer *tcp, brsocket_t s, IVoStream *transport)
{
    server_ = VoRef<Server>::retain(server);
    tcp_ = VoRef<IVoTCPServer>::retain(tcp);
    transport_ = VoRef<IVoStream>::retain(transport);
    sock_ = s;
    holds_ = tcp && tcp->holdsOutput();
    return brhash__newDefault(&headers_, brhash__hashStringCase, brcmp__strcase, 64);
}

Client::~Client()
{
    if (headers_)
        brhash__free(headers_);
    if (ownBuf_)
        free(buf_);
}

int Client::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoHTTPServerClientExt>,
                      VoIfc<VOTYPE_IID_IVOHTTPSERVERCLIENT, IVoHTTPServerClient>,
                      VoIfc<VOTYPE_IID_IVOHTTPSERVERCLIENTEXT, IVoHTTPServerClientExt>>(this, iid, out);
}

int Client::getAccessLogLevel() { return server_->accessLevel(); }

int Client::loadBuffer(const char *data, int size, int length)
{
    buf_ = static_cast<char *>(malloc((size_t)size));
    if (!buf_)
        return BRERR_NOMEM;
    ownBuf_ = true;
    bufSize_ = size;
    if (data && length > 0)
        memcpy(buf_, data, (size_t)length);
    return 0;
}

void Client::resetExchange()
{
    clen_ = 0;
    chunked_ = 0;
    needCrLf_ = 0;
    expect_ = 0;
    keepAlive_ = 0;
    version_ = 0;
    bad_ = 0;
    reject_ = 0;
    refusing_ = 0;
    headerCount_ = 0;
    seenLength_ = -1;
    brhash__clear(headers_);
    storeLen_ = 0;
    path_[0] = 0;
    proto_[0] = 0;
}

int Client::onFirstLine(brheaders_s *, char *line, void *user)
{
    auto *c = static_cast<Client *>(user);
    if (brlog__wouldLog(BRLOG_VERBOSE3)) {
        char shown[512];
        VoHTTPServer__maskPath(line, shown, sizeof shown);
        brlog(TAG, BRLOG_VERBOSE3, "STATUS: %s\n", shown);
    }
    return c->requestLine(line);
}

int Client::onHeader(brheaders_s *, char *name, char *value, void *user)
{
    auto *c = static_cast<Client *>(user);
    if (!value) {
        /* Not a header: what it was meant to say is unknown, so nothing
         * after it can be trusted either. */
        VoHTTPServer__logRefusal(TAG, "Request header line without a colon\n");
        return c->reject(400);
    }
    if (brlog__wouldLog(BRLOG_VERBOSE3)) {
        /* Masked whole, then cut to the log's room: a secret is never cut
         * in two before the mask sees it. */
        std::string line = std::string(name) + ": " + value;
        char shown[1024];
        brlog(TAG, BRLOG_VERBOSE3, "HEADER: %s\n",
              brhttp__maskForLog(line.c_str(), (int)line.size(), shown, sizeof shown));
    }
    return c->storeHeader(name, value);
}

/* The head cannot be served: parsing stops (BRERR_IO) and the request gets
 * `code` on the worker, then the connection ends. */
int Client::reject(int code)
{
    if (!reject_)
        reject_ = code;
    keepAlive_ = 0;
    return BRERR_IO;
}

/* Answers a refused head with a bare error reply; the connection ends. */
int Client::answerError(int code)
{
    keepAlive_ = 0;
    refusing_ = 1;
    VoRef<Response> r(new (std::nothrow) Response(this));
    if (!r)
        return BRERR_IO;
    r->setResponseCode(code, nullptr);
    int rc = r->finish();
    if (rc < 0)
        VoHTTPServer__logRefusal(TAG, "Failed to finalize \"%s\" response: %d.\n", phraseOf(code),
                                 rc);
    r.reset();
    method_ = 0;
    return BRERR_IO;
}

int Client::requestLine(char *line)
{
    resetExchange();
    int len = (int)strlen(line);
    method_ = VoHTTPMethod__parse(line, len);
    const char *what = nullptr;
    char *p = strchr(line, ' ');
    if (!method_) {
        char maskedLine[512];
        VoHTTPServer__maskPath(line, maskedLine, sizeof maskedLine);
        VoHTTPServer__logRefusal(TAG, "Invalid METHOD: '%.64s'\n", maskedLine);
        what = "Unsupported method: %s\n";
    } else {
        while (*p == ' ')
            p++;
        if (!strncasecmp(p, "http://", 7)) {
            char *host = p + 7;
            char *slash = strchr(host, '/');
            char *blank = strchr(host, ' ');
            if (!slash || (blank && blank < slash) || slash == host) {
                what = "BAD URL on status line: %s\n";
            } else {
                char save = *slash;
                *slash = 0;
                int r = storeHeader("Host", host);
                *slash = save;
                if (r < 0)
                    return r;
                p = slash;
            }
        } else if (*p != '/') {
            what = "BAD URL on status line: %s\n";
        }
    }
    if (!what) {
        char *end = strchr(p, ' ');
        if (!end) {
            what = "BAD PROTOCOL on status line: %s\n";
        } else if (end - p >= VOHTTPSERVER_PATH_MAX) {
            what = "ACK! We only support 4096 bytes for path length!: %s\n";
        } else {
            memcpy(path_, p, (size_t)(end - p));
            path_[end - p] = 0;
            if (brlog__wouldLog(BRLOG_VERBOSE3)) {
                char shown[512];
                VoHTTPServer__maskPath(path_, shown, sizeof shown);
                brlog(TAG, BRLOG_VERBOSE3, "  URL: %s\n", shown);
            }
            while (*end == ' ')
                end++;
            brstr__copy(proto_, sizeof proto_, end, -1);
            if (!strcmp(proto_, "HTTP/1.0")) {
                version_ = 0x100;
                keepAlive_ = 0;
            } else if (!strcmp(proto_, "HTTP/1.1")) {
                version_ = 0x101;
                keepAlive_ = 1;
            } else {
                version_ = 0;
                keepAlive_ = 0;
            }
        }
    }
    if (what) {
        /* The line may hold anything: log a bounded, printable copy. */
        char masked[512], shown[256];
        VoHTTPServer__maskPath(line, masked, sizeof masked);
        brstr__escapeDisplay(shown, sizeof shown, (const uint8_t *)masked, (int)strlen(masked), 0);
        VoHTTPServer__logRefusal(TAG, what, shown);
        return reject(400);
    }
    return 0;
}

/* Every header is kept or the request is refused with 431: a header
 * dropped for want of room could hide one a handler checks (a late
 * "Authorization" would read as absent). */
int Client::storeHeader(const char *name, const char *value)
{
    int nl = (int)strlen(name), vl = (int)strlen(value);
    if (++headerCount_ > VOHTTPSERVER_MAX_HEADERS ||
        storeLen_ + nl + vl + 2 > (int)sizeof store_) {
        VoHTTPServer__logRefusal(TAG, "Request headers exceed %d headers or %d bytes\n",
                                 VOHTTPSERVER_MAX_HEADERS, (int)sizeof store_);
        return reject(431);
    }
    char *n = store_ + storeLen_;
    memcpy(n, name, (size_t)nl + 1);
    char *v = n + nl + 1;
    memcpy(v, value, (size_t)vl + 1);
    storeLen_ += nl + vl + 2;
    brhash__put(headers_, n, v);
    if (!strcasecmp(name, "content-length")) {
        int64_t n = parseLength(value);
        /* A length that is no number, or two that differ, leave the body's
         * end unknown: the request is refused. */
        if (n < 0 || (seenLength_ >= 0 && seenLength_ != n))
            bad_ = 1;
        seenLength_ = n;
        if (!chunked_ && n >= 0)
            clen_ = n;
    } else if (!strcasecmp(name, "connection")) {
        if (strcasestr(value, "keep-alive"))
            keepAlive_ = 1;
        else if (strcasestr(value, "close"))
            keepAlive_ = 0;
    } else if (!strcasecmp(name, "expect")) {
        if (!strcasecmp(value, "100-continue"))
            expect_ = 1;
    } else if (!strcasecmp(name, "transfer-encoding")) {
        if (!strncasecmp(value, "chunked", 7)) {
            chunked_ = 1;
            clen_ = -1;
        } else {
            VoHTTPServer__logRefusal(TAG, "Unknown transfer encoding: '%.64s'\n", value);
            bad_ = 1;
        }
    }
    return 0;
}

const char *Client::header(const char *name)
{
    if (!name)
        return nullptr;
    return static_cast<const char *>(brhash__get(headers_, name));
}

int Client::startExchange()
{
    req_.reset(new (std::nothrow) Request(this));
    resp_.reset(new (std::nothrow) Response(this));
    if (!req_ || !resp_) {
        req_.reset();
        resp_.reset();
        return BRERR_NOMEM;
    }
    resp_->setResponseCode(200, "OK");
    return 0;
}

int Client::primeLocal()
{
    char line[] = "GET / HTTP/1.1";
    int rc = requestLine(line);
    if (rc == 0)
        rc = startExchange();
    return rc;
}

int Client::onReceive(char *buffer, int size, int *length)
{
    static const brheaders_ops_s ops = {onFirstLine, onHeader, nullptr};
    if (!buffer || !length || *length < 0 || *length > size)
        return BRERR_INVAL;
    if (!headDone_) {
        int rc = brheaders__parse(&parser_, buffer, size, length, &ops, this);
        if (rc == BRERR_AGAIN || rc == BRERR_TIMEDOUT)
            return parser_.firstLineSeen || *length > 0 ? VOTCP_PARTIAL : VOTCP_IDLE;
        if (rc == BRERR_NOSPACE) {
            /* A line longer than the receive buffer can never be parsed:
             * a header is refused as too large, a request line as bad. */
            VoHTTPServer__logRefusal(TAG, "Request header line exceeds %d bytes\n", size);
            reject(parser_.firstLineSeen ? 431 : 400);
        } else if (rc < 0 && !reject_) {
            return rc;
        }
        brlog(TAG, BRLOG_VERBOSE3, "REQUEST COMPLETE!\n");
        brheaders__init(&parser_);
        headDone_ = 1;
    }
    int wait = bodyWait(buffer, size, *length);
    return wait == VOTCP_READY && urgent() ? (int)VOTCP_URGENT : wait;
}

/* Whether the handler of a complete, well-formed head calls it urgent. */
bool Client::urgent()
{
    if (reject_ || bad_ || !method_)
        return false;
    VoRef<IVoHTTPServerHandler> h = server_->lookup(path_);
    if (!h)
        return false;
    VoRef<Request> head(new (std::nothrow) Request(this));
    return head && h->isUrgent(head.get()) == 1;
}

/* Whether the body the head announced is buffered: a handler then never
 * waits for it. A body larger than the buffer, or one the peer sends only
 * after "100 Continue", is read by the handler. */
int Client::bodyWait(const char *buffer, int size, int length)
{
    if (reject_ || bad_ || !method_ || expect_ || length >= size)
        return VOTCP_READY;
    if (chunked_)
        return chunkedBodyBuffered(buffer, length) == 0 ? VOTCP_PARTIAL : VOTCP_READY;
    return clen_ > 0 && length < clen_ ? VOTCP_PARTIAL : VOTCP_READY;
}

int Client::onData(char *buffer, int size, int *length)
{
    if (!buffer || !length || *length < 0 || *length > size)
        return BRERR_INVAL;
    /* A head complete on entry is served even when its body is still on
     * its way (a caller that feeds onData without onReceive); one found
     * after an exchange waits for onReceive's verdict like any other. */
    for (bool first = true;; first = false) {
        /* Answers the peer has not taken: no next request runs before
         * they are out (the TCP server parks the connection). */
        if (!owed_.empty())
            return 0;
        int wait = onReceive(buffer, size, length);
        if (wait < 0)
            return wait;
        if (!headDone_ || (wait != VOTCP_READY && wait != VOTCP_URGENT && !first))
            return 0;
        headDone_ = 0;
        bool lent = false;
        int rc = requestComplete(buffer, size, length, &lent);
        if (lent)
            return rc; /* the client may be the borrower's already: untouched */
        if (rc != 0)
            return rc;
        if (*length == 0)
            return 0;
    }
}

/* Runs the exchange of a complete head. *lent is set when the handler
 * released the exchange to another thread, which may then be serving this
 * client already: nothing of it is touched after that. */
int Client::requestComplete(char *buffer, int size, int *length, bool *lent)
{
    if (reject_)
        return answerError(reject_);
    if (bad_ || !method_)
        return answerError(400);
    if (chunked_)
        clen_ = -1;
    int rc = startExchange();
    if (rc < 0)
        return rc;
    brlog(TAG, BRLOG_VERBOSE3, "HEADER COMPLETE: CLEN: %s BUF: %p LEN: %d\n",
          header("content-length") ? header("content-length") : "(none)", (void *)buffer,
          *length);

    if (!transport_ && sock_ != BRSOCKET_INVALID) {
        if (readTo_ < 0) {
            int nb = 0, nblen = sizeof nb;
            int r = brsocket_getsockopt(sock_, BRSOL_SOCKET, BRSO_NONBLOCK, &nb, &nblen);
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING,
                      "Failed to probe blocking status of socket: %d (assuming blocking)\n", r);
            } else if (nb) {
                brlog(TAG, BRLOG_VERBOSE3, "--- TURNING HTTP SOCKET INTO BLOCKING SOCKET!!!!\n");
                int zero = 0;
                brsocket_setsockopt(sock_, BRSOL_SOCKET, BRSO_NONBLOCK, &zero, sizeof zero);
                switched_ = 1;
            } else {
                brlog(TAG, BRLOG_VERBOSE3, "--- SOCKET ALREADY BLOCKING!!!!\n");
            }
        } else {
            brlog(TAG, BRLOG_VERBOSE3, "--- LEAVING SOCKET BLOCKING STATE ALONE!!!!\n");
        }
    }
    if (buffer != buf_) {
        /* The bytes are in the caller's buffer: a copy made for an earlier
         * released exchange is done with. */
        if (ownBuf_)
            free(buf_);
        ownBuf_ = false;
        buf_ = buffer;
        bufSize_ = size;
    }
    frag_ = buf_;
    fragLen_ = *length;

    int refused = 0;
    VoRef<IVoHTTPServerHandler> h = server_->lookup(path_);
    if (!h) {
        resp_->resetTo(404, "Not Found");
    } else {
        VoHTTPServer__setCurrent(req_.get(), this, resp_.get());
        int chk = h->checkRequest(this, req_.get());
        VoHTTPServer__setCurrent(nullptr, nullptr, nullptr);
        if (chk != 0) {
            refusing_ = 1;
            if (chk != BRERR_HANDLED)
                resp_->resetTo(chk == BRERR_NOTAUTH ? 403 : 500,
                               chk == BRERR_NOTAUTH ? "Not Authorized" : "Server Error");
            refused = 1;
        } else {
            if (expect_) {
                int r = resp_->send100Continue();
                if (r < 0)
                    brlog(TAG, BRLOG_WARNING, "Failed to send 100-continue: %d\n", r);
            }
            /* Held here: a handler that borrows the connection may end
             * the exchange (and drop req_, resp_) before it returns. */
            VoRef<Request> req = VoRef<Request>::retain(req_.get());
            VoRef<Response> resp = VoRef<Response>::retain(resp_.get());
            unsigned releases = releases_;
            VoHTTPServer__setCurrent(req.get(), this, resp.get());
            rc = h->handleRequest(this, req.get(), resp.get());
            VoHTTPServer__setCurrent(nullptr, nullptr, nullptr);
            if (releases_ != releases) {
                *lent = true;
                *length = 0;
                return rc;
            }
            if (rc != 0 && rc != BRERR_HANDLED)
                resp->resetTo(500, "Server Error");
        }
        h.reset();
    }
    return endExchange(0, refused, length);
}

/* Step 7 of an exchange, on the thread that holds it. */
int Client::endExchange(int rc, int refused, int *length)
{
    /* A refused request whose body was not announced by "100-continue"
     * may already be on its way: it is drained like any other. */
    int r1 = req_->finishRead(refused && expect_);
    int r2 = resp_->finish();
    rc = r1 < 0 ? r1 : r2 < 0 ? r2 : rc;
    if (length) {
        if (rc == 0 && fragLen_ > 0) {
            memmove(buf_, frag_, (size_t)fragLen_);
            *length = fragLen_;
        } else {
            *length = 0;
        }
    }
    frag_ = nullptr;
    fragLen_ = 0;
    req_.reset();
    resp_.reset();
    method_ = 0;
    if (switched_ && sock_ != BRSOCKET_INVALID && !transport_) {
        brlog(TAG, BRLOG_VERBOSE3, "--- TURNING HTTP SOCKET INTO NON-BLOCKING SOCKET!!!!\n");
        int one = 1;
        brsocket_setsockopt(sock_, BRSOL_SOCKET, BRSO_NONBLOCK, &one, sizeof one);
        switched_ = 0;
    }
    if (rc == 0 && !keepAlive_)
        rc = BRERR_CONNRESET;
    return rc;
}

/* ---- client: borrowing the connection ----------------------------------- */

int Client::releaseHTTPThread(IVoHTTPServerRequest **request, IVoHTTPServerResponse **response)
{
    if (!tcp_)
        return BRERR_UNSUPPORTED;
    if (!req_ || !resp_ || !request || !response)
        return BRERR_BADSTATE;
    /* The borrower writes straight to the socket: what waits goes first. */
    int owed = sendOwed();
    if (owed < 0)
        return owed;
    if (!ownBuf_) {
        int size = bufSize_ > 0 ? bufSize_ : VOHTTPSERVER_DEFAULT_BUFFER;
        char *own = static_cast<char *>(malloc((size_t)size));
        if (!own)
            return BRERR_NOMEM;
        if (fragLen_ > 0)
            memcpy(own, frag_, (size_t)fragLen_);
        buf_ = own;
        frag_ = own;
        bufSize_ = size;
        ownBuf_ = true;
    }
    brsocket_t s = BRSOCKET_INVALID;
    int rc = tcp_->giveUpConnection(static_cast<IVoHTTPServerClientExt *>(this), &s);
    if (rc < 0)
        return rc;
    BRASSERT(s == sock_);
    released_ = 1;
    releases_++;
    *request = vo__retain(req_.get());
    *response = vo__retain(resp_.get());
    return 0;
}

int Client::returnHTTPThread()
{
    BRASSERT(sock_ != BRSOCKET_INVALID);
    BRASSERT(req_);
    BRASSERT(resp_);
    BRASSERT(tcp_);
    int rc = endExchange(0, 0, nullptr);
    released_ = 0;
    if (rc == 0)
        rc = tcp_->takeConnectionBack(static_cast<IVoHTTPServerClientExt *>(this), sock_);
    if (rc != 0) {
        brsocket_close(sock_);
        sock_ = BRSOCKET_INVALID;
        return rc;
    }
    /* The client keeps its socket: the TCP server goes on feeding this very
     * client, which answers the next request on it. */
    return 0;
}

int Client::detachSocket(IVoTCPServer **tcpServer, brsocket_t *socket)
{
    if (!tcp_)
        return BRERR_UNSUPPORTED;
    int owed = sendOwed();
    if (owed < 0)
        return owed;
    brsocket_t s = sock_;
    if (!released_) {
        int rc = tcp_->giveUpConnection(static_cast<IVoHTTPServerClientExt *>(this), &s);
        if (rc < 0)
            return rc;
    }
    if (tcpServer)
        *tcpServer = vo__retain(tcp_.get());
    if (socket)
        *socket = s;
    sock_ = BRSOCKET_INVALID;
    return 0;
}

int Client::hasConnectionDied()
{
    if (sock_ == BRSOCKET_INVALID)
        return 1;
    brsocket_pollfd p = {sock_, BRSOCKET_POLLIN | BRSOCKET_POLLPRI | BRSOCKET_POLLERR |
                                    BRSOCKET_POLLHUP, 0};
    int r = brsocket_poll(&p, 1, 0);
    brlog(TAG, BRLOG_ERROR, "+++ brsocket_poll: %d, %#x\n", r, (unsigned)p.revents);
    if (r == 0)
        return 0;
    char shown[512];
    VoHTTPServer__maskPath(path_, shown, sizeof shown);
    brlog(TAG, BRLOG_WARNING, "+++ Client socket %lld (client path '%s') is broken/dead: %d, %#x\n",
          (long long)(intptr_t)sock_, shown, r, (unsigned)p.revents);
    return 1;
}

int Client::getServer(IVoHTTPServer **out)
{
    if (!out)
        return BRERR_INVAL;
    *out = vo__retain(server_.get());
    return 0;
}

int Client::getPeerName(brsockaddr *addr, int *length)
{
    if (sock_ == BRSOCKET_INVALID)
        return BRERR_NOCONN;
    if (peerLen_ > 0 && addr && length) {
        int n = *length < peerLen_ ? *length : peerLen_;
        memcpy(addr, &peer_, (size_t)n);
        *length = n;
        return 0;
    }
    return brsocket_getpeername(sock_, addr, length);
}

int Client::getSockName(brsockaddr *addr, int *length)
{
    if (sock_ == BRSOCKET_INVALID)
        return BRERR_NOCONN;
    return brsocket_getsockname(sock_, addr, length);
}
} // namespace vohttpserver
