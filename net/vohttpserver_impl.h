/* Inside of the embedded HTTP server: the server, connection, request and
 * response records shared by the files of the module, and the HTTP/1.1
 * framing rules they all follow. Not for users of the server
 * (net/vohttpserver.h is their interface).
 *
 * The module's files, one job each: vohttpserver.cc the handler registry,
 * the making of connections and the public functions;
 * vohttpserver_framing.cc the framing rules (lines, lengths, chunk sizes,
 * reason phrases); vohttpserver_client.cc a connection's request parsing,
 * dispatch to its handler and the lending of its thread;
 * vohttpserver_io.cc a connection's reads and writes on its socket or
 * transport; vohttpserver_streams.cc the request and response streams of
 * an exchange.
 *
 * Threads and locks: as net/vohttpserver.h says. */
#ifndef NET_VOHTTPSERVER_IMPL_H
#define NET_VOHTTPSERVER_IMPL_H

#include <stdint.h>
#include <sys/uio.h>

#include <string>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/brutil.h"
#include "net/brhttp.h"
#include "net/vohttpserver.h"

#define TAG "HTTP"

/* Chunk-size lines with more hex digits than this are refused: 10 digits
 * keep every chunk below 2^40 bytes. */
#define CHUNK_DIGITS_MAX 10

namespace vohttpserver {

/* The reason phrase of a status code; a code the table does not know gets
 * the phrase of its class. */
const char *phraseOf(int code);
/* Whether s holds a CR or LF (a header that would split the head). */
bool hasCrLf(const char *s);
/* A Content-Length value: a non-empty run of at most 18 decimal digits
 * between optional blanks, or -1. */
int64_t parseLength(const char *v);
/* The line at the front of p[0..n): 1 with *eol its length and *endLen
 * the length of its end (LF, CR or CR LF, as in request heads), 0 while it
 * is incomplete (a CR at the very end may still get its LF). */
int lineAt(const char *p, int n, int *eol, int *endLen);
/* The size a chunk line announces: hex digits, then optional blanks and
 * chunk extensions (";name[=value]"), which carry nothing we use and are
 * ignored. BRERR_IO when malformed or 2^40 bytes or more. */
int64_t chunkSize(const char *line, int n);
/* Whether p[0..n) holds a whole chunked body, its trailers and their empty
 * line: 1, 0 when more is needed, BRERR_IO when malformed (the reader on
 * the worker answers that). */
int chunkedBodyBuffered(const char *p, int n);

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
    int flushOutput() override;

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
    int sendWait(struct iovec *v, int count, int total);
    int sendOwed();
    bool mayOwe() const;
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
    /* Answers kept while the peer has no room (at most
     * VOHTTPSERVER_OWED_MAX bytes), when the TCP server holds output. */
    bool holds_ = false;
    std::string owed_;
    bool owedServed_ = false; /* owed_ holds an answer to a served request */
    int refusing_ = 0;        /* the answer being written refuses its request */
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
    bool urgent();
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
    int init() { return brmutex__new(&lock_, BRMUTEX_PLAIN, "vohttpserver handlers"); }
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

} // namespace vohttpserver

#endif
