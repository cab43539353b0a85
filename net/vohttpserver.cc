/* The embedded HTTP/1.1 server: registry and dispatch, connections with
 * their request parser and low-level I/O, and the request and response
 * streams of each exchange. */
#include "net/vohttpserver.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <ctype.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brnetif.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brtree.h"
#include "core/brutil.h"
#include "net/brhttp.h"

#define TAG "HTTP"

/* Chunk-size lines with more hex digits than this are refused: 10 digits
 * keep every chunk below 2^40 bytes. */
#define CHUNK_DIGITS_MAX 10

namespace {

struct MethodName {
    const char *name;
    int bit;
};
const MethodName kMethods[] = {
    {"GET", VOHTTP_GET},           {"HEAD", VOHTTP_HEAD},
    {"POST", VOHTTP_POST},         {"PUT", VOHTTP_PUT},
    {"DELETE", VOHTTP_DELETE},     {"OPTIONS", VOHTTP_OPTIONS},
    {"PROPFIND", VOHTTP_PROPFIND}, {"PROPPATCH", VOHTTP_PROPPATCH},
    {"COPY", VOHTTP_COPY},         {"MOVE", VOHTTP_MOVE},
    {"MKCOL", VOHTTP_MKCOL},       {"LOCK", VOHTTP_LOCK},
    {"UNLOCK", VOHTTP_UNLOCK},     {"SUBSCRIBE", VOHTTP_SUBSCRIBE},
    {"UNSUBSCRIBE", VOHTTP_UNSUBSCRIBE},
};

struct Phrase {
    int code;
    const char *text;
};
const Phrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
    {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Requrired"}, {412, "Precondition Failed"},
    {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Time-out"},
    {505, "HTTP Version Not Supported"},
};

/* A code the table does not know gets the phrase of its class. */
const char *phraseOf(int code)
{
    for (const Phrase &p : kPhrases)
        if (p.code == code)
            return p.text;
    if (code < 300)
        return "OK";
    if (code < 400)
        return "Redirection";
    if (code < 500)
        return "Client Error";
    return "Server Error";
}

/* The shared discard block of finishRead; its content is never read. */
char g_discard[4096];

/* The thread's current exchange. */
struct Current {
    VoRef<IVoHTTPServerClient> client;
    VoRef<IVoHTTPServerRequest> request;
    VoRef<IVoHTTPServerResponse> response;
};
brtls *g_currentKey = nullptr;
std::once_flag g_currentOnce;

/* The thread-local key's destructor: gives back the references it holds. */
void currentFree(void *v) { delete static_cast<Current *>(v); }

bool hasCrLf(const char *s) { return s && strpbrk(s, "\r\n") != nullptr; }

/* A non-empty run of at most 18 decimal digits and nothing else. */
int64_t parseLength(const char *v)
{
    while (*v == ' ' || *v == '\t')
        v++;
    int64_t n = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        if (++digits > 18)
            return -1;
        n = n * 10 + (*v - '0');
    }
    while (*v == ' ' || *v == '\t')
        v++;
    return (digits == 0 || *v) ? -1 : n;
}

/* The line at the front of p[0..n): 1 with *eol its length and *endLen
 * the length of its end (LF, CR or CR LF, as in request heads), 0 while it
 * is incomplete (a CR at the very end may still get its LF). */
int lineAt(const char *p, int n, int *eol, int *endLen)
{
    const char *cr = static_cast<const char *>(memchr(p, '\r', (size_t)n));
    const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(cr ? cr - p : n)));
    const char *e = lf ? lf : cr;
    if (!e || (e == cr && e + 1 >= p + n))
        return 0;
    *eol = (int)(e - p);
    *endLen = (e == cr && e[1] == '\n') ? 2 : 1;
    return 1;
}

/* The size a chunk line announces: hex digits, then optional blanks and
 * chunk extensions (";name[=value]"), which carry nothing we use and are
 * ignored. BRERR_IO when malformed or 2^40 bytes or more. */
int64_t chunkSize(const char *line, int n)
{
    int64_t size = 0;
    int i = 0;
    for (; i < n; i++) {
        int v = brstr__hexValue(line[i]);
        if (v < 0)
            break;
        if (i >= CHUNK_DIGITS_MAX)
            return BRERR_IO;
        size = size * 16 + v;
    }
    if (i == 0)
        return BRERR_IO;
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
        i++;
    return i == n || line[i] == ';' ? size : (int64_t)BRERR_IO;
}

/* Whether p[0..n) holds a whole chunked body, its trailers and their empty
 * line: 1, 0 when more is needed, BRERR_IO when malformed (the reader on
 * the worker answers that). */
int chunkedBodyBuffered(const char *p, int n)
{
    int i = 0, eol, endLen;
    for (;;) {
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        int64_t size = chunkSize(p + i, eol);
        if (size < 0)
            return BRERR_IO;
        i += eol + endLen;
        if (size == 0)
            break;
        if (size >= n - i)
            return 0;
        i += (int)size;
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        if (eol != 0)
            return BRERR_IO;
        i += endLen;
    }
    for (;;) { /* trailers up to the empty line */
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        i += eol + endLen;
        if (eol == 0)
            return 1;
    }
}

class Server;
class Request;
class Response;

class Client final : public IVoHTTPServerClientExt, public IVoTCPServerClient {
public:
    Client() { brheaders__init(&parser_); }
    /* Takes a reference on server, tcp and transport (either may be NULL). */
    int init(Server *server, IVoTCPServer *tcp, brsocket_t s, IVoStream *transport);

    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override;

    int onData(char *buffer, int size, int *length) override;
    int onReceive(char *buffer, int size, int *length) override;

    int getPeerName(brsockaddr *addr, int *length) override;
    int getSockName(brsockaddr *addr, int *length) override;
    int setFlags(int value, int mask) override
    {
        flags_ = (flags_ & ~mask) | (value & mask);
        return flags_;
    }
    int getTimeouts(int *readMs, int *writeMs) override
    {
        if (readMs)
            *readMs = readTo_;
        if (writeMs)
            *writeMs = writeTo_;
        return 0;
    }
    int setTimeouts(int readMs, int writeMs) override
    {
        brlog(TAG, BRLOG_VERBOSE, "+++ Replacing client timeouts %dms,%dms with %dms,%dms\n",
              readTo_, writeTo_, readMs, writeMs);
        readTo_ = readMs;
        writeTo_ = writeMs;
        return 0;
    }
    int getAccessLogLevel() override;
    int detachSocket(IVoTCPServer **tcpServer, brsocket_t *socket) override;
    int releaseHTTPThread(IVoHTTPServerRequest **request,
                          IVoHTTPServerResponse **response) override;
    int returnHTTPThread() override;
    int hasConnectionDied() override;
    int getServer(IVoHTTPServer **out) override;

    /* Exchange state, shared with the request and response streams. */
    int lowread(void *buf, int len);
    int recvRaw(void *buf, int len);
    int fill();
    int ensure(int count);
    int nextLine(int *eol, int *endLen);
    int lowwrite(const void *buf, int len);
    int lowwritev(const struct iovec *vec, int count);
    int sendAll(const struct iovec *vec, int count);
    const char *header(const char *name);
    void accessLog(int code, int64_t declared, int64_t startTicks);
    int primeLocal();
    Response *response() { return resp_.get(); }
    int startExchange();
    int loadBuffer(const char *data, int size, int length);
    bool midRequest() const { return parser_.firstLineSeen != 0 || headDone_; }

    VoRef<Server> server_;
    VoRef<IVoStream> transport_;
    VoRef<IVoTCPServer> tcp_;
    brsocket_t sock_ = BRSOCKET_INVALID;
    brsockaddr peer_{};
    int peerLen_ = 0;
    char peerText_[64] = "";
    int method_ = 0;
    int keepAlive_ = 0;
    int expect_ = 0;
    int chunked_ = 0;
    int64_t clen_ = 0;
    int needCrLf_ = 0; /* a chunk's data ended; its CR LF comes next */
    int flags_ = 0;
    int version_ = 0;
    int bad_ = 0;
    int reject_ = 0;     /* the error status the request gets instead of a handler */
    int headDone_ = 0;   /* the head is parsed; the handler has not run yet */
    int headerCount_ = 0;
    int64_t seenLength_ = -1;
    char proto_[64] = "";
    char path_[VOHTTPSERVER_PATH_MAX] = "";
    brhash_s *headers_ = nullptr;
    char store_[VOHTTPSERVER_HEADER_STORE];
    int storeLen_ = 0;
    char *frag_ = nullptr;
    int fragLen_ = 0;
    char *buf_ = nullptr;
    int bufSize_ = 0;
    bool ownBuf_ = false;
    int readTo_ = VOHTTPSERVER_TIMEOUT_MS;
    int writeTo_ = VOHTTPSERVER_TIMEOUT_MS;
    char status_[256] = "";
    char respHdr_[VOHTTPSERVER_RESPONSE_HEADERS];
    int released_ = 0;
    unsigned releases_ = 0; /* counts releaseHTTPThread; only the serving thread writes it */
    int switched_ = 0;
    VoRef<Request> req_;
    VoRef<Response> resp_;
    brheaders_s parser_{};

private:
    ~Client();
    static int onFirstLine(brheaders_s *, char *line, void *user);
    static int onHeader(brheaders_s *, char *name, char *value, void *user);
    int requestLine(char *line);
    int storeHeader(const char *name, const char *value);
    int reject(int code);
    int answerError(int code);
    int bodyWait(const char *buffer, int size, int length);
    int requestComplete(char *buffer, int size, int *length, bool *lent);
    int endExchange(int rc, int refused, int *length);
    void resetExchange();
};

class Request final : public IVoHTTPServerRequestExt, public IVoSocketStream {
public:
    explicit Request(Client *c) : c_(VoRef<Client>::retain(c)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoHTTPServerRequestExt>,
                          VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                          VoIfc<VOTYPE_IID_IVOSOCKETSTREAM, IVoSocketStream>>(this, iid, out);
    }
    int read(void *buf, unsigned len) override;
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t offset, int whence) override
    {
        if ((whence == VOSTREAM_SEEK_SET && offset == read_) ||
            (whence == VOSTREAM_SEEK_CUR && offset == 0))
            return read_;
        return BRERR_UNSUPPORTED;
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        return VoStream__sendTo(this, dst, length);
    }
    int getMethod() override { return c_->method_; }
    const char *getMethodName() override { return VoHTTPMethod__name(c_->method_); }
    const char *getPath() override { return c_->path_; }
    const char *getHeader(const char *name) override { return c_->header(name); }
    int forEachHeader(VoHTTPHeaderFn callback, void *user) override;
    int hasBody() override { return (c_->chunked_ || c_->clen_ > 0) ? 1 : 0; }
    int getCookie(const char *name, char *buf, int size) override;
    const char *getScheme() override { return c_->transport_ ? "https" : "http"; }
    int finishRead(int refused) override;
    brsocket_t takeSocket(int64_t *max) override;
    int giveSocketBack(brsocket_t socket, int64_t moved) override;

    int lastChunk() const { return last_; }

private:
    ~Request() = default;
    int readChunked(void *buf, unsigned len);
    int skipTrailers();
    VoRef<Client> c_;
    int64_t read_ = 0;
    int last_ = 0;
};

class Response final : public IVoHTTPServerResponseExt, public IVoSocketStream {
public:
    explicit Response(Client *c) : c_(VoRef<Client>::retain(c)), start_(brtime__getTicks())
    {
        c_->status_[0] = 0;
        c_->respHdr_[0] = 0;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        /* A HEAD answer or a chunked body cannot be written around the framing. */
        if (iid == VOTYPE_IID_IVOSOCKETSTREAM && (c_->method_ == VOHTTP_HEAD || chunked_))
            return BRERR_NOENT;
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoHTTPServerResponseExt>,
                          VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVERRESPONSE, IVoHTTPServerResponse>,
                          VoIfc<VOTYPE_IID_IVOSOCKETSTREAM, IVoSocketStream>>(this, iid, out);
    }
    int read(void *, unsigned) override { return BRERR_INVAL; }
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t, int) override { return BRERR_UNSUPPORTED; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_UNSUPPORTED; }
    int setResponseCode(int code, const char *text) override;
    int setHeader(const char *name, const char *value) override;
    int64_t getStartTicks() override { return start_; }
    int sendHeaders() override { return sendHead(nullptr, 0); }
    int send100Continue() override;
    int finish() override;
    brsocket_t takeSocket(int64_t *max) override;
    int giveSocketBack(brsocket_t socket, int64_t moved) override;

    /* Replaces whatever the handler set with a bare error reply. */
    void resetTo(int code, const char *text)
    {
        if (sent_)
            return;
        pos_ = 0;
        c_->respHdr_[0] = 0;
        hflags_ = 0;
        chunked_ = 0;
        clen_ = -1;
        setResponseCode(code, text);
    }
    int code() const { return code_; }
    int sent() const { return sent_; }

private:
    ~Response() = default;
    int sendHead(const void *body, int bodyLength);
    VoRef<Client> c_;
    int sent_ = 0;
    int chunked_ = 0;
    int chunkWritten_ = 0;
    int64_t clen_ = -1;
    int64_t written_ = 0;
    int code_ = 0;
    int hflags_ = 0;
    int pos_ = 0;
    int64_t start_;
};

class Server final : public IVoHTTPServerExt {
public:
    int init() { return brmutex__new(&lock_, "vohttpserver:2463"); }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOHTTPSERVER, IVoHTTPServer>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVEREXT, IVoHTTPServerExt>>(this, iid, out);
    }
    const char *getProtocolName() override { return "http"; }
    int probeRequest(const char *text, int length) override
    {
        if (!text || length <= 9)
            return BRERR_AGAIN;
        return VoHTTPMethod__parse(text, length) ? 0 : BRERR_INVAL;
    }
    int newClientFromBuffer(IVoTCPServerClient **out, void *reserved, brsocket_t socket,
                            IVoStream *transport, const char *buffer, int size,
                            int length) override;
    int newClient(IVoTCPServerClient **out, IVoTCPServer *tcpServer, brsocket_t socket,
                  const brsockaddr *peer, int peerLength) override;
    int setDefaultHandler(IVoHTTPServerHandler *handler) override;
    int registerHandler(const char *path, IVoHTTPServerHandler *handler) override;
    int unregisterHandler(const char *path, IVoHTTPServerHandler *handler) override;
    int setAccessLogLevel(int level) override
    {
        accessLevel_ = level;
        return 0;
    }
    int newLocalClient(brsocket_t socket, IVoHTTPServerClient **client,
                       IVoHTTPServerResponse **response) override;

    /* The handler for a path, or an empty reference. */
    VoRef<IVoHTTPServerHandler> lookup(const char *path);
    int accessLevel() const { return accessLevel_; }

private:
    ~Server();
    struct Slot {
        VoRef<IVoHTTPServerHandler> handler;
        char *path;
    };
    brmutex_s *lock_ = nullptr;
    Slot slots_[VOHTTPSERVER_MAX_HANDLERS] = {};
    VoRef<IVoHTTPServerHandler> default_;
    int accessLevel_ = BRLOG_ACCESS;
};

/* ---- server ------------------------------------------------------------- */

Server::~Server()
{
    for (Slot &s : slots_) {
        s.handler.reset();
        free(s.path);
    }
    default_.reset();
    if (lock_)
        brmutex__free(lock_);
}

int Server::setDefaultHandler(IVoHTTPServerHandler *handler)
{
    VoRef<IVoHTTPServerHandler> incoming = VoRef<IVoHTTPServerHandler>::retain(handler);
    BrMutexGuard guard(lock_);
    VoRef<IVoHTTPServerHandler> old = std::move(default_);
    default_ = std::move(incoming);
    guard.unlock();
    if (handler)
        brlog(TAG, BRLOG_INFO, "Default Handler Registered @ %p\n", (void *)handler);
    return 0; /* the old handler is given back here, outside the lock */
}

int Server::registerHandler(const char *path, IVoHTTPServerHandler *handler)
{
    if (!path || !handler)
        return BRERR_INVAL;
    char *copy = strdup(path);
    if (!copy)
        return BRERR_NOMEM;
    int rc = BRERR_BUSY;
    BrMutexGuard guard(lock_);
    for (Slot &s : slots_) {
        if (!s.handler) {
            s.handler = VoRef<IVoHTTPServerHandler>::retain(handler);
            s.path = copy;
            copy = nullptr;
            rc = 0;
            break;
        }
    }
    guard.unlock();
    free(copy);
    if (rc == 0) {
        char shown[512];
        VoHTTPServer__maskPath(path, shown, sizeof shown);
        brlog(TAG, BRLOG_INFO, "Handler Registered: '%s' @ %p\n", shown, (void *)handler);
    }
    return rc;
}

int Server::unregisterHandler(const char *path, IVoHTTPServerHandler *handler)
{
    if (!path)
        return BRERR_NOENT;
    VoRef<IVoHTTPServerHandler> gone;
    char *gonePath = nullptr;
    BrMutexGuard guard(lock_);
    for (Slot &s : slots_) {
        if (s.handler && s.handler.get() == handler && !strcmp(s.path, path)) {
            gone = std::move(s.handler);
            gonePath = s.path;
            s.path = nullptr;
            break;
        }
    }
    guard.unlock();
    if (!gone)
        return BRERR_NOENT;
    free(gonePath);
    return 0;
}

VoRef<IVoHTTPServerHandler> Server::lookup(const char *path)
{
    char shown[512] = "";
    if (brlog__wouldLog(BRLOG_DEBUG))
        VoHTTPServer__maskPath(path, shown, sizeof shown);
    brlog(TAG, BRLOG_DEBUG, "Looking For Handler: '%s'\n", shown);
    IVoHTTPServerHandler *h = nullptr;
    BrMutexGuard guard(lock_);
    for (Slot &s : slots_) {
        if (!s.handler)
            continue;
        if (brlog__wouldLog(BRLOG_DEBUG)) {
            char slot[512];
            VoHTTPServer__maskPath(s.path, slot, sizeof slot);
            brlog(TAG, BRLOG_DEBUG, "    -- Checking '%s' @ %p\n", slot, (void *)s.handler.get());
        }
        if (!strncmp(path, s.path, strlen(s.path))) {
            h = s.handler.get();
            break;
        }
    }
    if (!h)
        h = default_.get();
    VoRef<IVoHTTPServerHandler> held = VoRef<IVoHTTPServerHandler>::retain(h);
    guard.unlock();
    if (!h)
        brlog(TAG, BRLOG_DEBUG, "No Handler Found: '%s'\n", shown);
    return held;
}

int Server::newClient(IVoTCPServerClient **out, IVoTCPServer *tcpServer, brsocket_t socket,
                      const brsockaddr *peer, int peerLength)
{
    if (!out)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<Client> c;
    if (vo__make(c.out(), this, tcpServer, socket, nullptr) < 0)
        return 0;
    if (peer && peerLength > 0) {
        int n = peerLength < (int)sizeof(brsockaddr) ? peerLength : (int)sizeof(brsockaddr);
        memcpy(&c->peer_, peer, (size_t)n);
        c->peerLen_ = n;
        if (brsocket_brsockaddr_to_string(&c->peer_, n, c->peerText_, sizeof c->peerText_) < 0)
            c->peerText_[0] = 0;
    }
    *out = static_cast<IVoTCPServerClient *>(c.release());
    return 0;
}

int Server::newClientFromBuffer(IVoTCPServerClient **out, void *, brsocket_t socket,
                                IVoStream *transport, const char *buffer, int size, int length)
{
    if (!out || !transport || length < 0 || (buffer && length > size))
        return BRERR_INVAL;
    *out = nullptr;
    if (!buffer) {
        brlog(TAG, BRLOG_INFO, " -- BUF IS NULL -- ALLOCATING\n");
        size = VOHTTPSERVER_DEFAULT_BUFFER;
        length = 0;
    }
    if (size <= 0)
        return BRERR_INVAL;
    VoRef<Client> c;
    int rc = vo__make(c.out(), this, nullptr, socket, transport);
    if (rc == 0)
        rc = c->loadBuffer(buffer, size, length);
    int len = length;
    while (rc == 0) {
        int before = len;
        rc = c->onData(c->buf_, c->bufSize_, &len);
        if (rc != 0)
            break;
        if (len == 0 && !c->midRequest())
            break;
        if (len < before || !c->midRequest())
            brlog(TAG, BRLOG_INFO,
                  " -- PARSE BUFFER OK -- buf: %p bsize: %u blen: %u olen: %u sblen: %u\n",
                  (void *)c->buf_, (unsigned)c->bufSize_, (unsigned)len, (unsigned)before,
                  (unsigned)(c->bufSize_ - len));
        if (len >= c->bufSize_) {
            rc = BRERR_NOSPACE;
            break;
        }
        int r = transport->read(c->buf_ + len, (unsigned)(c->bufSize_ - len));
        if (r < 1) {
            brlog(TAG, BRLOG_INFO, " -- SSL READ ERROR: %d\n", r);
            rc = BRERR_EOF;
            break;
        }
        len += r;
    }
    if (rc != 0) {
        brlog(TAG, BRLOG_ERROR, "Failed parsing buffer when trying to create new client!\n");
        return rc;
    }
    *out = static_cast<IVoTCPServerClient *>(c.release());
    return 0;
}

int Server::newLocalClient(brsocket_t socket, IVoHTTPServerClient **client,
                           IVoHTTPServerResponse **response)
{
    if (!client || !response)
        return BRERR_INVAL;
    VoRef<Client> c;
    int rc = vo__make(c.out(), this, nullptr, socket, nullptr);
    if (rc == 0) {
        c->peerLen_ = sizeof c->peer_;
        if (socket != BRSOCKET_INVALID &&
            brsocket_getpeername(socket, &c->peer_, &c->peerLen_) >= 0)
            brsocket_brsockaddr_to_string(&c->peer_, c->peerLen_, c->peerText_,
                                          sizeof c->peerText_);
        else
            c->peerLen_ = 0;
        rc = c->primeLocal();
    }
    if (rc < 0)
        return rc;
    *response = vo__retain(c->response());
    *client = static_cast<IVoHTTPServerClientExt *>(c.release());
    return 0;
}

/* ---- client: parsing and dispatch --------------------------------------- */

int Client::init(Server *server, IVoTCPServer *tcp, brsocket_t s, IVoStream *transport)
{
    server_ = VoRef<Server>::retain(server);
    tcp_ = VoRef<IVoTCPServer>::retain(tcp);
    transport_ = VoRef<IVoStream>::retain(transport);
    sock_ = s;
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
        brlog(TAG, BRLOG_WARNING, "Request header line without a colon\n");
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
    VoRef<Response> r(new (std::nothrow) Response(this));
    if (!r)
        return BRERR_IO;
    r->setResponseCode(code, nullptr);
    int rc = r->finish();
    if (rc < 0)
        brlog(TAG, BRLOG_WARNING, "Failed to finalize \"%s\" response: %d.\n", phraseOf(code), rc);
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
        brlog(TAG, BRLOG_WARNING, "Invalid METHOD: '%.64s'\n", maskedLine);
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
        brlog(TAG, BRLOG_WARNING, what, shown);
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
        brlog(TAG, BRLOG_WARNING, "Request headers exceed %d headers or %d bytes\n",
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
            brlog(TAG, BRLOG_ERROR, "Unknown transfer encoding: '%.64s'\n", value);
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
            brlog(TAG, BRLOG_WARNING, "Request header line exceeds %d bytes\n", size);
            reject(parser_.firstLineSeen ? 431 : 400);
        } else if (rc < 0 && !reject_) {
            return rc;
        }
        brlog(TAG, BRLOG_VERBOSE3, "REQUEST COMPLETE!\n");
        brheaders__init(&parser_);
        headDone_ = 1;
    }
    return bodyWait(buffer, size, *length);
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
        int wait = onReceive(buffer, size, length);
        if (wait < 0)
            return wait;
        if (!headDone_ || (wait != VOTCP_READY && !first))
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

/* ---- client: low-level I/O ---------------------------------------------- */

int Client::recvRaw(void *buf, int len)
{
    if (transport_)
        return transport_->read(buf, (unsigned)len);
    if (sock_ == BRSOCKET_INVALID)
        return BRERR_IO;
    if (readTo_ < 0) {
        int r = brsocket_recv(sock_, buf, len, 0);
        if (r == BRERR_INTR || r == BRERR_TIMEDOUT || r == BRERR_AGAIN) {
            brsocket_pollfd p = {sock_, BRSOCKET_POLLIN, 0};
            do {
                r = brsocket_poll(&p, 1, -1);
            } while (r == BRERR_INTR);
            r = brsocket_recv(sock_, buf, len, 0);
        }
        return r;
    }
    brsocket_pollfd p = {sock_, BRSOCKET_POLLIN, 0};
    int r;
    do {
        r = brsocket_poll(&p, 1, readTo_);
    } while (r == BRERR_INTR);
    if (r == 0) {
        brlog(TAG, BRLOG_WARNING, "LOWREAD_NF: Timeout waiting for data on connection...\n");
        return BRERR_TIMEDOUT;
    }
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "LOWREAD_NF: brsocket_poll failed: %d!\n", r);
        return r;
    }
    brlog(TAG, BRLOG_DEBUG, "LOWREAD_NF: Socket readable...\n");
    r = brsocket_recv(sock_, buf, len, 0);
    if (r < 0)
        brlog(TAG, BRLOG_ERROR, "LOWREAD_NF: recv(%d) failed: %d (%d)\n", len, r, r);
    return r;
}

int Client::lowread(void *buf, int len)
{
    if (len <= 0)
        return 0;
    if (fragLen_ > 0) {
        int n = fragLen_ < len ? fragLen_ : len;
        memcpy(buf, frag_, (size_t)n);
        frag_ += n;
        fragLen_ -= n;
        brlog(TAG, BRLOG_VERBOSE3, "LOWREAD: Consumed fragment %d bytes\n", n);
        return n;
    }
    return recvRaw(buf, len);
}

/* More bytes behind the unread ones: BRERR_IO at the end of data or when the
 * buffer is full (a chunk line longer than the buffer). */
int Client::fill()
{
    if (!buf_)
        return BRERR_IO;
    if (fragLen_ > 0 && frag_ != buf_)
        memmove(buf_, frag_, (size_t)fragLen_);
    frag_ = buf_;
    int room = bufSize_ - fragLen_;
    brlog(TAG, BRLOG_VERBOSE4, "  -- Attempting to fill fragment [%p %u %p %u]\n", (void *)buf_,
          (unsigned)bufSize_, (void *)frag_, (unsigned)fragLen_);
    if (room <= 0)
        return BRERR_IO;
    int r = recvRaw(buf_ + fragLen_, room);
    brlog(TAG, BRLOG_VERBOSE4, "  -- Fill fragment result        [%p %u %p %u %d]\n",
          (void *)buf_, (unsigned)bufSize_, (void *)frag_, (unsigned)fragLen_, r);
    if (r <= 0)
        return r == 0 ? BRERR_IO : r;
    fragLen_ += r;
    return r;
}

/* Fills until the unread bytes start with a whole line (lineAt). The
 * read's error, or BRERR_IO when the buffer fills first. */
int Client::nextLine(int *eol, int *endLen)
{
    while (!lineAt(frag_, fragLen_, eol, endLen)) {
        int r = fill();
        if (r < 0)
            return r;
    }
    return 0;
}

int Client::ensure(int count)
{
    while (fragLen_ < count) {
        int r = fill();
        if (r < 0)
            return r;
    }
    return 0;
}

/* Writes everything or fails: with a write time-out, each send waits for
 * writability and would-block results are retried until the time-out. */
int Client::sendAll(const struct iovec *vec, int count)
{
    struct iovec v[4];
    if (count > 4)
        return BRERR_INVAL;
    int total = 0;
    for (int i = 0; i < count; i++) {
        v[i] = vec[i];
        total += (int)vec[i].iov_len;
    }
    if (total == 0)
        return 0;
    if (transport_) {
        int done = 0;
        while (done < total) {
            int r = VoStream__writev(transport_.get(), v, count);
            if (r <= 0)
                return r < 0 ? r : BRERR_IO;
            done += r;
            for (int i = 0; i < count && r > 0; i++) {
                int take = r < (int)v[i].iov_len ? r : (int)v[i].iov_len;
                v[i].iov_base = (char *)v[i].iov_base + take;
                v[i].iov_len -= (size_t)take;
                r -= take;
            }
        }
        return total;
    }
    if (sock_ == BRSOCKET_INVALID) {
        brlog(TAG, BRLOG_WARNING, "LOWWRITE: called on released socket!\n");
        return BRERR_IO;
    }
    int64_t began = brtime__getTicks();
    int done = 0;
    int tries = 0;
    /* A non-blocking socket is tried first: a send buffer with room (the
     * usual case) needs no poll. */
    bool tryFirst = (sock_->flags & BRSOCKET_F_NONBLOCK) != 0;
    while (done < total) {
        bool tried = tryFirst;
        tryFirst = false;
        if (writeTo_ >= 0 && !tried) {
            brsocket_pollfd p = {sock_, BRSOCKET_POLLOUT, 0};
            int64_t left = writeTo_ - (brtime__getTicks() - began);
            int r;
            do {
                r = brsocket_poll(&p, 1, left > 0 ? (int)left : 0);
            } while (r == BRERR_INTR);
            if (r == 0) {
                brlog(TAG, BRLOG_WARNING, "LOWWRITE: Timeout waiting to write on connection: %d\n",
                      writeTo_);
                return BRERR_TIMEDOUT;
            }
            if (r < 0) {
                brlog(TAG, BRLOG_WARNING, "LOWWRITE: brsocket_poll failed: %d!\n", r);
                return r;
            }
            brlog(TAG, BRLOG_DEBUG, "LOWWRITE: Socket writable...\n");
        }
        brsocket_vec bv[4];
        int n = 0;
        for (int i = 0; i < count; i++)
            if (v[i].iov_len > 0)
                bv[n++] = {v[i].iov_base, v[i].iov_len};
        int r = n == 1 ? brsocket_send(sock_, bv[0].ptr, (int)bv[0].len, 0)
                       : brsocket_writev(sock_, bv, n);
        if ((r == BRERR_AGAIN || r == BRERR_TIMEDOUT) && tried && writeTo_ >= 0)
            continue; /* full: wait for room like any other send */
        if (r == BRERR_AGAIN || r == BRERR_TIMEDOUT) {
            int64_t spent = brtime__getTicks() - began;
            if (writeTo_ >= 0 && spent >= writeTo_) {
                brlog(TAG, BRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", total, tries,
                      r, r);
                return r;
            }
            brlog(TAG, BRLOG_DEBUG, "LOWWRITE: send(%d) x %d timeout: %d (%d)\n", total, tries,
                  writeTo_, r);
            int wait = tries ^ 40;
            if (writeTo_ >= 0 && wait > writeTo_ - spent)
                wait = (int)(writeTo_ - spent);
            brtime__sleep(wait);
            tries++;
            continue;
        }
        if (r < 0) {
            brlog(TAG, BRLOG_ERROR, "LOWWRITE: send(%d) x %d failed: %d (%d)\n", total, tries, r,
                  r);
            return r;
        }
        if (tries > 1)
            brlog(TAG, BRLOG_VERBOSE2, "LOWWRITE: send(%d) x %d succeeded: %d\n", total, tries, r);
        done += r;
        for (int i = 0; i < count && r > 0; i++) {
            int take = r < (int)v[i].iov_len ? r : (int)v[i].iov_len;
            v[i].iov_base = (char *)v[i].iov_base + take;
            v[i].iov_len -= (size_t)take;
            r -= take;
        }
    }
    return total;
}

int Client::lowwrite(const void *buf, int len)
{
    struct iovec v = {const_cast<void *>(buf), (size_t)len};
    return sendAll(&v, 1);
}

int Client::lowwritev(const struct iovec *vec, int count) { return sendAll(vec, count); }

void Client::accessLog(int code, int64_t declared, int64_t startTicks)
{
    if (flags_ & 1)
        return;
    /* The referer is a URL of ours, which may hold the very secret the
     * path does. */
    char masked[512], pathShown[512], ref[512], ua[512];
    VoHTTPServer__maskPath(path_, masked, sizeof masked);
    brstr__escapeDisplay(pathShown, sizeof pathShown, (const uint8_t *)masked,
                         (int)strlen(masked), 0);
    VoHTTPServer__maskPath(header("referer"), ref, sizeof ref);
    VoHTTPServer__maskPath(header("user-agent"), ua, sizeof ua);
    brlog(TAG, server_->accessLevel(), "%lld \"%s\" %s \"%s\" %d %lld \"\" \"%s\" \"%s\"\n",
          (long long)(brtime__getTicks() - startTicks), peerText_, VoHTTPMethod__name(method_),
          pathShown, code, (long long)declared, ref, ua);
}

/* ---- request stream ----------------------------------------------------- */

int Request::read(void *buf, unsigned len)
{
    if (len > 0x7fffffffu)
        len = 0x7fffffffu;
    if (c_->chunked_)
        return readChunked(buf, len);
    if (c_->clen_ <= 0 || read_ >= c_->clen_)
        return 0;
    int64_t left = c_->clen_ - read_;
    int want = (int64_t)len < left ? (int)len : (int)left;
    int r = c_->lowread(buf, want);
    if (r == 0)
        return BRERR_IO; /* the peer ended inside the declared body */
    if (r > 0)
        read_ += r;
    return r;
}

int Request::readChunked(void *buf, unsigned len)
{
    if (last_)
        return 0;
    if (c_->clen_ < 0) {
        if (c_->needCrLf_) {
            int r = c_->ensure(1);
            if (r == 0 && c_->frag_[0] == '\r')
                r = c_->ensure(2);
            if (r < 0)
                return r;
            if (c_->frag_[0] == '\r' && c_->frag_[1] == '\n') {
                c_->frag_ += 2;
                c_->fragLen_ -= 2;
            } else if (c_->frag_[0] == '\n') {
                c_->frag_ += 1;
                c_->fragLen_ -= 1;
            } else {
                brlog(TAG, BRLOG_WARNING, "### CHUNK-READ(%d) no line end after chunk data\n",
                      (int)len);
                return BRERR_IO;
            }
            c_->needCrLf_ = 0;
        }
        int eol, endLen;
        int r = c_->nextLine(&eol, &endLen);
        if (r < 0) {
            brlog(TAG, BRLOG_WARNING, "Error reading while looking for chunk boundary: %d\n", r);
            return r;
        }
        int64_t size = chunkSize(c_->frag_, eol);
        if (size < 0) {
            brlog(TAG, BRLOG_WARNING, "### CHUNK-READ(%d) CHUNK-BOUNDARY INVALID (0x%x):\n",
                  (int)len, (unsigned)(unsigned char)c_->frag_[0]);
            return BRERR_IO;
        }
        c_->frag_ += eol + endLen;
        c_->fragLen_ -= eol + endLen;
        brlog(TAG, BRLOG_DEBUG, "### CHUNK-READ(%d) chunk of %lld bytes\n", (int)len,
              (long long)size);
        if (size == 0) {
            r = skipTrailers();
            if (r < 0)
                return r;
            last_ = 1;
            return 0;
        }
        c_->clen_ = size;
    }
    int want = (int64_t)len < c_->clen_ ? (int)len : (int)c_->clen_;
    int r = c_->lowread(buf, want);
    if (r == 0)
        return BRERR_IO;
    if (r < 0)
        return r;
    read_ += r;
    c_->clen_ -= r;
    if (c_->clen_ == 0) {
        c_->clen_ = -1;
        c_->needCrLf_ = 1;
    }
    brlog(TAG, BRLOG_DEBUG, "### CHUNK-READ(%d) read %d\n", (int)len, r);
    return r;
}

/* The trailer fields after the last chunk, up to their empty line: read
 * and dropped (nothing here uses them), at most the header store's size. */
int Request::skipTrailers()
{
    int total = 0;
    for (;;) {
        int eol, endLen;
        int r = c_->nextLine(&eol, &endLen);
        if (r < 0)
            return r;
        c_->frag_ += eol + endLen;
        c_->fragLen_ -= eol + endLen;
        if (eol == 0)
            return 0;
        total += eol + endLen;
        if (total > VOHTTPSERVER_HEADER_STORE) {
            brlog(TAG, BRLOG_WARNING, "Chunked request trailers exceed %d bytes\n",
                  VOHTTPSERVER_HEADER_STORE);
            return BRERR_IO;
        }
    }
}

int Request::finishRead(int refused)
{
    if (c_->chunked_) {
        if (last_)
            return 0;
        if (refused)
            return BRERR_IO;
        brlog(TAG, BRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...\n", -1LL);
        for (int i = 0; i < 5 && !last_; i++) {
            int r = read(g_discard, sizeof g_discard);
            if (r < 0)
                return r;
        }
        return last_ ? 0 : BRERR_IO;
    }
    if (c_->clen_ <= 0 || read_ >= c_->clen_)
        return 0;
    int64_t left = c_->clen_ - read_;
    if (refused || left > VOHTTPSERVER_DRAIN_MAX)
        return BRERR_IO;
    brlog(TAG, BRLOG_VERBOSE3, "Consuming remaining %lld bytes of request...\n",
          (long long)left);
    for (;;) {
        int r = read(g_discard, sizeof g_discard);
        if (r <= 0)
            return r;
    }
}

int Request::forEachHeader(VoHTTPHeaderFn callback, void *user)
{
    if (!callback)
        return BRERR_INVAL;
    struct Ctx {
        VoHTTPHeaderFn fn;
        void *user;
    } ctx = {callback, user};
    brhash__removeIf(
        c_->headers_,
        [](void *key, void *value, void *u) -> int {
            auto *x = static_cast<Ctx *>(u);
            return x->fn(static_cast<const char *>(key), static_cast<const char *>(value),
                         x->user) != 0;
        },
        &ctx);
    return 0;
}

int Request::getCookie(const char *name, char *buf, int size)
{
    const char *cookie = c_->header("Cookie");
    if (!cookie || !name || !*name || !buf || size <= 0)
        return 0;
    size_t nl = strlen(name);
    for (const char *p = strstr(cookie, name); p; p = strstr(p + 1, name)) {
        /* Only a whole cookie name counts: "xid=" is no "id=". */
        if (p[nl] != '=' || (p != cookie && p[-1] != ';' && p[-1] != ' ' && p[-1] != '\t'))
            continue;
        const char *v = p + nl + 1;
        const char *end = strchr(v, ';');
        int vlen = end ? (int)(end - v) : (int)strlen(v);
        int r = brurl__decode(v, vlen, buf, size);
        if (r < 0)
            return 0;
        return r >= size ? size - 1 : r;
    }
    return 0;
}

brsocket_t Request::takeSocket(int64_t *max)
{
    if (c_->transport_)
        return BRSOCKET_INVALID;
    if (c_->chunked_) {
        brlog(TAG, BRLOG_WARNING, "Refusing to give socket to sendTo because we are chunked!\n");
        return BRSOCKET_INVALID;
    }
    /* Bytes already buffered would be skipped by a direct copy. */
    if (read_ >= c_->clen_ || c_->fragLen_ > 0) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we have exceeded request len!\n");
        return BRSOCKET_INVALID;
    }
    brlog(TAG, BRLOG_INFO, "REQUEST: GIVING SENDTO MY SOCKET: %lld\n",
          (long long)(intptr_t)c_->sock_);
    int64_t left = c_->clen_ - read_;
    if (max && (*max < 0 || *max > left)) {
        *max = left;
        brlog(TAG, BRLOG_INFO, "   -- Setting maxlen to '%lld'\n", (long long)left);
    }
    return c_->sock_;
}

int Request::giveSocketBack(brsocket_t socket, int64_t moved)
{
    brlog(TAG, BRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)(intptr_t)socket, (long long)(intptr_t)c_->sock_, (long long)moved);
    if (moved > 0)
        read_ += moved;
    return 0;
}

/* ---- response stream ---------------------------------------------------- */

int Response::setResponseCode(int code, const char *text)
{
    if (sent_)
        return BRERR_INVAL;
    if (code < 200) {
        brlog(TAG, BRLOG_WARNING, "Someone tried to set response code to %d '%s' -- setting to 500!\n",
              code, text ? text : "");
        code = 500;
        text = nullptr;
    }
    if (hasCrLf(text))
        text = nullptr;
    code_ = code;
    brstr__format(c_->status_, sizeof c_->status_, "%d %s\r\n", code, text ? text : phraseOf(code));
    if (code == 204 || code == 304)
        clen_ = 0;
    return 0;
}

int Response::setHeader(const char *name, const char *value)
{
    if (sent_ || !name || !*name || !value || hasCrLf(name) || hasCrLf(value) ||
        strchr(name, ':'))
        return BRERR_INVAL;
    int nl = (int)strlen(name), vl = (int)strlen(value);
    if (pos_ + nl + vl + 7 <= (int)sizeof c_->respHdr_) {
        pos_ += brstr__format(c_->respHdr_ + pos_, (int)sizeof c_->respHdr_ - pos_, "%s: %s\r\n",
                              name, value);
    } else {
        brlog(TAG, BRLOG_WARNING, "Response header '%s' dropped: no room\n", name);
        return 0;
    }
    if (!strcasecmp(name, "content-length")) {
        int64_t n = parseLength(value);
        clen_ = n;
    } else if (!strcasecmp(name, "connection")) {
        hflags_ |= 4;
        if (strcasestr(value, "close"))
            c_->keepAlive_ = 0;
    } else if (!strcasecmp(name, "date")) {
        hflags_ |= 2;
    } else if (!strcasecmp(name, "server")) {
        hflags_ |= 1;
    } else if (!strcasecmp(name, "transfer-encoding")) {
        if (strcasestr(value, "chunked"))
            chunked_ = 1;
    }
    return 0;
}

/* The header block, and the first `bodyLength` bytes of the body with it
 * in one send (a small reply then leaves in one segment). */
int Response::sendHead(const void *body, int bodyLength)
{
    if (sent_)
        return 0;
    if (!(hflags_ & 1))
        setHeader("Server", VOHTTPSERVER_SERVER_NAME);
    if (!(hflags_ & 2)) {
        /* The text changes once a second: each thread keeps its last one. */
        thread_local int64_t dateSecond = -1;
        thread_local char date[64];
        int64_t second = brtime__getWallClockMs() / 1000;
        if (second != dateSecond)
            dateSecond = brhttp__formatDate(second * 1000, date, sizeof date) > 0 ? second : -1;
        if (dateSecond == second)
            setHeader("Date", date);
    }
    if (!(hflags_ & 4)) {
        if (!c_->keepAlive_)
            setHeader("Connection", "close");
        else if (c_->version_ == 0x100)
            setHeader("Connection", "keep-alive");
    }
    if (!c_->status_[0])
        setResponseCode(200, "OK");
    int room = (int)sizeof c_->respHdr_ - pos_;
    if (room >= 3) {
        memcpy(c_->respHdr_ + pos_, "\r\n", 3);
    } else {
        /* The block is full: the last header gives way to the end line. */
        char *last = c_->respHdr_ + (int)sizeof c_->respHdr_ - 3;
        memcpy(last, "\r\n", 3);
        pos_ = (int)sizeof c_->respHdr_ - 3;
    }
    struct iovec v[4] = {{(void *)"HTTP/1.1 ", 9},
                         {c_->status_, strlen(c_->status_)},
                         {c_->respHdr_, (size_t)pos_ + 2},
                         {const_cast<void *>(body), (size_t)bodyLength}};
    int r = c_->lowwritev(v, body && bodyLength > 0 ? 4 : 3);
    if (r < 0)
        return r;
    brlog(TAG, BRLOG_VERBOSE3, "RESPONSE STATUS: HTTP/1.1 %s\n", c_->status_);
    if (brlog__wouldLog(BRLOG_VERBOSE3)) {
        /* A Location or Set-Cookie of ours may carry a secret. */
        char shown[VOHTTPSERVER_RESPONSE_HEADERS];
        brlog(TAG, BRLOG_VERBOSE3, "RESPONSE HEADER: %s\n",
              brhttp__maskForLog(c_->respHdr_, -1, shown, sizeof shown));
    }
    c_->accessLog(code_, clen_, start_);
    sent_ = 1;
    return 0;
}

int Response::send100Continue()
{
    static const char line[] = "HTTP/1.1 100 Continue\r\n\r\n";
    struct iovec v = {(void *)line, 25};
    int r = c_->lowwritev(&v, 1);
    brlog(TAG, BRLOG_VERBOSE3, "RESPONSE STATUS: %s\n", "HTTP/1.1 100 Continue");
    return r < 0 ? r : 0;
}

int Response::write(const void *buf, unsigned len)
{
    if (len > 0x7fffffffu)
        len = 0x7fffffffu;
    if (!sent_) {
        if (clen_ < 0 && !chunked_) {
            brlog(TAG, BRLOG_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!\n");
            c_->keepAlive_ = 0;
        }
        if (len > 0 && !chunked_ && c_->method_ != VOHTTP_HEAD && clen_ != 0) {
            int want = clen_ > 0 && clen_ < (int64_t)len ? (int)clen_ : (int)len;
            int r = sendHead(buf, want);
            if (r < 0)
                return r;
            written_ += want;
            return want;
        }
        int r = sendHeaders();
        if (r < 0)
            return r;
    }
    if (len == 0)
        return 0;
    if (c_->method_ == VOHTTP_HEAD)
        return (int)len;
    if (chunked_) {
        char head[24];
        int hl = brstr__format(head, sizeof head, chunkWritten_ ? "\r\n%x\r\n" : "%x\r\n", len);
        struct iovec v[2] = {{head, (size_t)hl}, {const_cast<void *>(buf), len}};
        int r = c_->lowwritev(v, 2);
        if (r < 0)
            return r;
        chunkWritten_ = 1;
        written_ += len;
        return (int)len;
    }
    int64_t want = len;
    if (clen_ >= 0) {
        if (written_ >= clen_)
            return BRERR_RANGE;
        if (want > clen_ - written_)
            want = clen_ - written_;
    }
    int r = c_->lowwrite(buf, (int)want);
    if (r < 0)
        return r;
    written_ += r;
    return r;
}

int Response::finish()
{
    if (!sent_) {
        if (clen_ < 0 && !chunked_ && c_->method_ != VOHTTP_HEAD)
            setHeader("Content-Length", "0");
        int r = sendHeaders();
        if (r < 0)
            return r;
    }
    if (!chunked_ || c_->method_ == VOHTTP_HEAD) {
        /* A body shorter than declared leaves the peer waiting for bytes
         * that never come: the connection cannot carry another exchange. */
        if (c_->method_ != VOHTTP_HEAD && clen_ > written_)
            c_->keepAlive_ = 0;
        return 0;
    }
    const char *end = chunkWritten_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    int r = c_->lowwrite(end, (int)strlen(end));
    return r < 0 ? r : 0;
}

brsocket_t Response::takeSocket(int64_t *max)
{
    if (!sent_) {
        if (clen_ < 0 && !chunked_) {
            brlog(TAG, BRLOG_WARNING, "NO CONTENT-LENGTH AND NOT-CHUNKED!  Closing on finish!\n");
            c_->keepAlive_ = 0;
        }
        if (sendHeaders() < 0)
            return BRSOCKET_INVALID;
    }
    if (chunked_ || c_->method_ == VOHTTP_HEAD || c_->transport_) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we are chunked or HEAD!\n");
        return BRSOCKET_INVALID;
    }
    if (clen_ >= 0 && written_ >= clen_) {
        brlog(TAG, BRLOG_WARNING,
              "Refusing to give socket to sendTo because we have exceeded response len!\n");
        return BRSOCKET_INVALID;
    }
    brlog(TAG, BRLOG_INFO, "RESPONSE: GIVING SENDTO MY SOCKET: %lld\n",
          (long long)(intptr_t)c_->sock_);
    if (max && clen_ >= 0 && (*max < 0 || *max > clen_ - written_))
        *max = clen_ - written_;
    return c_->sock_;
}

int Response::giveSocketBack(brsocket_t socket, int64_t moved)
{
    brlog(TAG, BRLOG_INFO, "REQUEST: SENDTO GAVE MY SOCKET BACK: %lld %lld (%lld bytes)\n",
          (long long)(intptr_t)socket, (long long)(intptr_t)c_->sock_, (long long)moved);
    if (moved > 0)
        written_ += moved;
    return 0;
}

bool inNet(const brsockaddr &a, const brnetif_info &ifc)
{
    for (int i = 0; i < 4; i++)
        if ((a.u.in.addr[i] & ifc.netmask.u.in.addr[i]) !=
            (ifc.address.u.in.addr[i] & ifc.netmask.u.in.addr[i]))
            return false;
    return true;
}

} // namespace

/* ---- public functions --------------------------------------------------- */

const char *VoHTTPMethod__name(int method)
{
    for (const MethodName &m : kMethods)
        if (m.bit == method)
            return m.name;
    return "UNKNOWN";
}

int VoHTTPMethod__parse(const char *line, int length)
{
    if (!line)
        return 0;
    for (const MethodName &m : kMethods) {
        int n = (int)strlen(m.name);
        if (length > n && !memcmp(line, m.name, (size_t)n) && line[n] == ' ')
            return m.bit;
    }
    return 0;
}

int VoHTTPServerResponse__getCode(IVoHTTPServerResponse *response)
{
    return response ? static_cast<Response *>(static_cast<IVoHTTPServerResponseExt *>(response))->code()
                    : 0;
}

int VoHTTPServerResponse__headersSent(IVoHTTPServerResponse *response)
{
    return response ? static_cast<Response *>(static_cast<IVoHTTPServerResponseExt *>(response))->sent()
                    : 0;
}

int VoHTTPServer__new(IVoHTTPServerExt **out)
{
    if (!out)
        return BRERR_INVAL;
    std::call_once(g_currentOnce, [] {
        if (brtls__newKey(&g_currentKey, currentFree) < 0)
            g_currentKey = nullptr;
    });
    Server *s = nullptr;
    int rc = vo__make(&s);
    if (rc < 0)
        return rc;
    *out = s;
    return 0;
}

int VoHTTPServer__setCurrent(IVoHTTPServerRequest *request, IVoHTTPServerClient *client,
                             IVoHTTPServerResponse *response)
{
    if (!g_currentKey)
        return BRERR_NOENT;
    Current *c = nullptr;
    if (request || client || response) {
        c = new (std::nothrow) Current{VoRef<IVoHTTPServerClient>::retain(client),
                                       VoRef<IVoHTTPServerRequest>::retain(request),
                                       VoRef<IVoHTTPServerResponse>::retain(response)};
        if (!c)
            return BRERR_NOMEM;
    }
    return brtls__set(g_currentKey, c);
}

int VoHTTPServer__getCurrent(IVoHTTPServerClient **client, IVoHTTPServerRequest **request,
                             IVoHTTPServerResponse **response)
{
    auto *c = g_currentKey ? static_cast<Current *>(brtls__get(g_currentKey)) : nullptr;
    if (!c)
        return BRERR_NOENT;
    if (client)
        *client = vo__retain(c->client.get());
    if (request)
        *request = vo__retain(c->request.get());
    if (response)
        *response = vo__retain(c->response.get());
    return 0;
}

int VoHTTPServer__requestBaseURL(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                 char *buf, int size)
{
    if (!request || !buf || size <= 0)
        return BRERR_INVAL;
    const char *host = request->getHeader("Host");
    char local[64] = "";
    if (!host) {
        brsockaddr a;
        int alen = sizeof a;
        if (client && client->getSockName(&a, &alen) >= 0)
            brsocket_brsockaddr_to_string(&a, alen, local, sizeof local);
        host = local;
    }
    int n = brstr__format(buf, size, "%s://%s/", request->getScheme(), host);
    return n < 0 ? BRERR_NOSPACE : n;
}

int VoHTTPServer__clientAddress(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                brsockaddr *addr, int *length)
{
    if (!client)
        return BRERR_NOENT;
    const char *fwd = request ? request->getHeader("X-ZEFORWARDED-FOR") : nullptr;
    if (fwd)
        return brsocket_resolve(fwd, addr, length);
    return client->getPeerName(addr, length);
}

int VoHTTPServer__isLANClient(IVoHTTPServerClient *client, int anyInterface, int excludedFlags)
{
    if (!client)
        return 0;
    brsockaddr local, peer;
    int ll = sizeof local, pl = sizeof peer;
    if (client->getSockName(&local, &ll) < 0 || client->getPeerName(&peer, &pl) < 0)
        return 0;
    if (local.family != BRSOCKADDR_IPV4 || peer.family != BRSOCKADDR_IPV4)
        return 0;
    brnetif_info ifs[8];
    int n = getInterfaces2(ifs, 8);
    for (int i = 0; i < n; i++) {
        if (ifs[i].flags & excludedFlags)
            continue;
        if (!anyInterface && !inNet(local, ifs[i]))
            continue;
        if (inNet(peer, ifs[i])) {
            if (brlog__getLevel() > 16) {
                char a[32] = "", b[32] = "";
                brsocket_brsockaddr_to_string(&peer, pl, a, sizeof a);
                brsocket_brsockaddr_to_string(&ifs[i].address, sizeof ifs[i].address, b,
                                              sizeof b);
                brlog("FSHTTP", BRLOG_VERBOSE2, "LAN client [%s] on ifc [%s]\n", a, b);
            }
            return 1;
        }
        if (!anyInterface)
            break;
    }
    return 0;
}

int VoHTTPServer__maskPath(const char *path, char *buf, int size)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    return (int)strlen(brhttp__maskForLog(path ? path : "", -1, buf, size));
}
