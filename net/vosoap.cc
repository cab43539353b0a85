/* The SOAP / binary-message client: envelopes and binary messages built
 * from the arguments, sent over a pooled connection, and the replies read
 * into result maps (the parser is vosoap_parser.cc). */
#include "net/vosoap.h"

#include <limits.h>
#include <new>
#include <utility>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/vomemstream.h"
#include "core/vostr.h"
#include "net/vobrhttpreqstrm.h"
#include "net/vopktconvrpcpath.h"
#include "net/vopktmessage.h"
#include "net/vorpc.h"

// One log tag each for connection handling, request building, synchronous calls, reply reading and
// binary messages.
#define TAG_CONN "VOSOAP"
#define TAG_REQ "SOAP"
#define TAG_SYNC "SOAP-S"
#define TAG_READ "SOAP-A"
#define TAG_PKT "PKT-S"

// The head ends with '<' so that the operation name follows as the method element. kEncodingStyle
// then closes that start tag, and the tail follows "</" plus the name again.
static const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
    "<soapenv:Envelope"
    " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    "><soapenv:Body><";
static const char kEncodingStyle[] =
    " soapenv:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
static const char kEnvelopeTail[] = "></soapenv:Body></soapenv:Envelope>";

/* Operation names become an element name, a header value and a path
 * segment: letters, digits, '_', '-', '.' only. */
static bool validOperation(const char *op)
{
    // For example, "get.Item-2" passes, while "a b", an empty name and anything longer than
    // VOSOAP_OPNAME_MAX are refused.
    if (!op || !*op || strlen(op) > VOSOAP_OPNAME_MAX)
        return false;
    for (const char *p = op; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

namespace {
/* The request side of one exchange as a stream: writes go to the request
 * body in pieces of at most VOSOAP_WINDOW bytes (one chunk each); reads
 * come from the response body, counted, with the first failure kept. Lives
 * on the stack. */
class ExchangeStream final : public IVoStream {
public:
    explicit ExchangeStream(BRHTTPRequest *req) : body_(req) {}
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    int read(void *buf, unsigned len) override
    {
        // got_ counts every byte read, and err_ keeps only the first failed read, so callers can
        // tell a clean end from a broken one afterwards.
        int n = body_.read(buf, len);
        if (n > 0)
            got_ += n;
        else if (n < 0 && !err_)
            err_ = n;
        return n;
    }
    int write(const void *buf, unsigned len) override
    {
        const char *p = static_cast<const char *>(buf);
        unsigned done = 0;
        while (done < len) {
            // A write of 2.5 windows goes out as a full window, another full window, then half a
            // window, one request-body write each.
            unsigned piece = len - done > VOSOAP_WINDOW ? VOSOAP_WINDOW : len - done;
            int n = body_.write(p + done, piece);
            // When some pieces already went out, their count is reported instead of the error, as
            // a partial write.
            if (n <= 0)
                return done ? (int)done : n;
            done += (unsigned)n;
        }
        return (int)done;
    }
    int64_t seek(int64_t, int) override { return BRERR_NOTIMPL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        // The generic copy reads through read(), so the copied bytes are counted and any failure
        // is recorded.
        return VoStream__sendTo(this, dst, length);
    }
    int64_t got() const { return got_; }
    int error() const { return err_; }

private:
    VoBRHTTPReqStrm body_;
    int64_t got_ = 0;
    int err_ = 0; /* the first failed read */
};

/* A write-through memory stream of VOSOAP_WINDOW bytes in front of `sink`. */
IVoMemStream *newBodyStream(IVoStream *sink)
{
    // The reference is released to the caller, who adopts it; nullptr means creation failed.
    VoRef<IVoMemStream> ms;
    unsigned flags = VOSTREAM_WRITE | VOMEMSTREAM_WRITETHROUGH | VOMEMSTREAM_ALLOC |
                     VOMEMSTREAM_OWNED;
    if (VoMemStream__newWithSink(ms.out(), nullptr, VOSOAP_WINDOW, flags, sink) < 0)
        return nullptr;
    return ms.release();
}

int writeAll(IVoStream *s, const char *p, int len)
{
    // A zero write becomes BRERR_IO rather than being retried forever.
    while (len > 0) {
        int n = s->write(p, (unsigned)len);
        if (n <= 0)
            return n < 0 ? n : BRERR_IO;
        p += n;
        len -= n;
    }
    return 0;
}

int writeText(IVoStream *s, const char *text) { return writeAll(s, text, (int)strlen(text)); }

// Adapts the XML escapers' writer callback to a stream passed as its context.
int escapeWriter(void *ctx, const char *bytes, int length)
{
    return writeAll(static_cast<IVoStream *>(ctx), bytes, length);
}
} // namespace

int VoSoap::init(const char *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
                 unsigned soapActionFlags)
{
    VoRef<IVoURL> u;
    // A null URL or any parse failure other than BRERR_NOMEM is reported as BRERR_INVAL.
    int r = url ? VoURL__new(u.out(), url) : BRERR_INVAL;
    if (r < 0)
        return r == BRERR_NOMEM ? r : BRERR_INVAL;
    return init(u.get(), em, authorization, pool, soapActionFlags);
}

int VoSoap::init(IVoURL *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
                 unsigned soapActionFlags)
{
    if (!url)
        return BRERR_INVAL;
    url_ = VoRef<IVoURL>::retain(url);
    em_ = em;
    actionFlags_ = soapActionFlags;
    // A null pool means the client makes and keeps its own connections.
    pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
    // A failure here leaves connLock_ null; setConnection then assigns without locking, and abort
    // refuses with BRERR_BADSTATE.
    if (brmutex__new(&connLock_, BRMUTEX_PLAIN, "vosoap connection") < 0)
        return BRERR_NOMEM;
    return setAuthorization(authorization);
}

VoSoap::~VoSoap()
{
    // reset already gives a pooled connection back, so what remains here is an own connection kept
    // between calls, or one not yet given back.
    reset();
    if (conn_) {
        BRHTTPConnection *c = conn_;
        setConnection(nullptr);
        // The callback is cleared before the connection leaves this object, so it no longer refers
        // to it.
        c->cb = nullptr;
        if (pool_)
            pool_->releaseConnection(url_.get(), c);
        else
            BRHTTPConnection__destroy(c);
    }
    free(auth_);
    url_.reset();
    pool_.reset();
    if (connLock_)
        brmutex__free(connLock_);
}

int VoSoap::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int VoSoap::setAuthorization(const char *text)
{
    char *copy = nullptr;
    // The old value is freed only after the copy succeeds, so BRERR_NOMEM keeps the previous
    // authorization. A null text clears it.
    if (text && !(copy = strdup(text)))
        return BRERR_NOMEM;
    free(auth_);
    auth_ = copy;
    return 0;
}

void VoSoap::setTimeouts(int connectMs, int writeMs, int readMs)
{
    // Used when the client opens its own connections, and by reconnect as defaults that the first
    // connection's settings replace.
    ctimeout_ = connectMs;
    wtimeout_ = writeMs;
    rtimeout_ = readMs;
}

void VoSoap::setConnection(BRHTTPConnection *conn)
{
    if (!connLock_) {
        conn_ = conn;
        return;
    }
    // The lock keeps conn_ consistent with abort, which may run on another thread.
    BrMutexGuard guard(connLock_);
    conn_ = conn;
}

int VoSoap::abort()
{
    // BRERR_NOENT when there is no connection or its socket is not open.
    int r = BRERR_NOENT;
    if (!connLock_)
        return BRERR_BADSTATE;
    BrMutexGuard guard(connLock_);
    if (conn_ && conn_->sock != BRHTTP_NOSOCK) {
        brlog(TAG_CONN, BRLOG_VERBOSE, "Aborting the connection to '%s'", conn_->host);
        // Shutting the socket down makes a read or write blocked on it in another thread return
        // with an error.
        r = brsocket_shutdown(conn_->sock, SHUT_RDWR);
    }
    return r;
}

int VoSoap::connect()
{
    if (conn_) {
        /* An own connection kept between calls: a server that ended it while
         * it was idle shows as readable; close it so that the request opens
         * a new one instead of failing on the old. */
        brsocket_pollfd p;
        p.sock = conn_->sock;
        p.events = BRSOCKET_POLLIN | BRSOCKET_POLLPRI | BRSOCKET_POLLERR | BRSOCKET_POLLHUP;
        p.revents = 0;
        // The poll has a zero time-out. Any nonzero result on an idle socket, whether data,
        // hang-up, error or a failed poll, closes it.
        if (p.sock != BRHTTP_NOSOCK && brsocket_poll(&p, 1, 0) != 0) {
            brlog(TAG_CONN, BRLOG_VERBOSE2, "Connection to '%s' ended while idle", conn_->host);
            BRHTTPConnection__close(conn_);
        }
        // Only a socket that survived the check counts as reused, and so may be resent on.
        reused_ = conn_->sock != BRHTTP_NOSOCK;
        return 0;
    }
    const char *host = url_->getHost() ? url_->getHost() : "";
    brlog(TAG_CONN, BRLOG_VERBOSE2, "Connecting to '%s://%s:%u'...", url_->getScheme(), host,
          (unsigned)url_->getPort());
    BRHTTPConnection *c = nullptr;
    int r;
    if (pool_)
        r = pool_->getConnection(url_.get(), &c);
    else
        r = BRHTTPConnection__new(&c, url_->getScheme(), host, url_->getPort(), connFlags_,
                                  ctimeout_, rtimeout_, wtimeout_);
    if (r < 0) {
        brlog(TAG_CONN, BRLOG_VERBOSE2, "Connection failed: %d", r);
        return r;
    }
    brlog(TAG_CONN, BRLOG_VERBOSE3, "Connection successful");
    // A pooled connection that already served a request is marked used; only such connections
    // qualify for a resend.
    reused_ = (c->flags & BRHTTP_CONN_USED) != 0; /* a kept one */
    setConnection(c);
    return 0;
}

bool VoSoap::mayResend(int r) const
{
    // A resend happens at most once per call, only on a reused connection, and only for
    // end-of-stream or reset-style errors.
    if (!resend_ || !reused_ || resent_ || !conn_)
        return false;
    if (r != BRERR_EOF && r != BRERR_CONNRESET && r != BRERR_CONNABORTED && r != BRERR_IO)
        return false;
    /* Not one byte of the reply: its status line is still to come. */
    return !req_ || (req_->pending == 0 && req_->status == 0);
}

int VoSoap::reconnect()
{
    /* The settings the first connection was made with: the pool's
     * time-outs, or the client's own. */
    int ct = ctimeout_, rt = rtimeout_, wt = wtimeout_;
    // Overwrites the defaults with the time-outs the old connection actually had.
    BRHTTPConnection__getTimeouts(conn_, &ct, &rt, &wt);
    // A pooled connection's flags are the pool's; 0 is used rather than the client's own.
    unsigned flags = pool_ ? 0 : connFlags_;
    if (req_) {
        BRHTTPRequest__destroy(req_);
        req_ = nullptr;
    }
    parser_.reset(); /* made again for the second reply */
    BRHTTPConnection *old = conn_;
    setConnection(nullptr);
    BRHTTPConnection__close(old);
    if (pool_)
        pool_->releaseConnection(url_.get(), old); /* closed: destroyed */
    else
        BRHTTPConnection__destroy(old);
    /* Not from the pool: its other idle connections may have ended alike. */
    const char *host = url_->getHost() ? url_->getHost() : "";
    BRHTTPConnection *c = nullptr;
    int r = BRHTTPConnection__new(&c, url_->getScheme(), host, url_->getPort(), flags, ct, rt,
                                  wt);
    if (r < 0)
        return r;
    setConnection(c);
    // reused_ false and resent_ true together make mayResend refuse any second retry.
    reused_ = false;
    resent_ = true;
    return 0;
}

/* A pooled connection goes back after every exchange; an own one stays. */
void VoSoap::giveBack()
{
    // An own connection stays in conn_ for the next call.
    if (!conn_ || !pool_)
        return;
    BRHTTPConnection *c = conn_;
    setConnection(nullptr);
    pool_->releaseConnection(url_.get(), c);
}

void VoSoap::reset()
{
    // A nested reset, reached through the steps below, returns at once.
    if (inReset_)
        return;
    inReset_ = true;
    // The request is destroyed before its connection is given back.
    if (req_) {
        BRHTTPRequest__destroy(req_);
        req_ = nullptr;
    }
    opName_[0] = 0;
    fill_ = 0;
    sent_ = false;
    result_.reset();
    giveBack();
    parser_.reset();
    inReset_ = false;
}

int VoSoap::newPost(const char *path, const char *tag)
{
    // The request is made on conn_, so connect must have succeeded first.
    int r = BRHTTPConnection__newRequest(conn_, &req_, "POST", path, "HTTP/1.1");
    if (r < 0) {
        brlog(tag, BRLOG_WARNING, "Failed to create POST request: %d", r);
        req_ = nullptr;
        return r;
    }
    if (auth_) {
        // 6 bytes for "Basic " and 1 for the NUL: an auth_ of "abc" gives n = 10 and the value
        // "Basic abc".
        size_t n = strlen(auth_) + 7;
        char *v = static_cast<char *>(malloc(n));
        if (!v)
            return BRERR_NOMEM;
        snprintf(v, n, "Basic %s", auth_);
        r = BRHTTPRequest__addRequestHeader(req_, "Authorization", v);
        free(v);
    }
    return r < 0 ? r : 0;
}

/* Logs one argument; secrets are masked. */
static void logArgument(const char *name, const char *value)
{
    // A value whose name brsecret__isSecretName flags is logged as VOSOAP_MASK.
    brlog(TAG_REQ, BRLOG_VERBOSE, "      '%s' -> '%s'", name ? name : "",
          (name && brsecret__isSecretName(name, strlen(name))) ? VOSOAP_MASK : (value ? value : ""));
}

/* One argument element of the envelope. */
static int writeArgument(IVoStream *s, const VoRPCArgument &a)
{
    char num[16];
    const char *text = nullptr;
    int r;
    // Type 0 is handled like a C string. An INT32 travels inside the pointer itself.
    switch ((votype)a.type) {
    case 0:
    case VOTYPE_CSTR:
        text = static_cast<const char *>(a.value);
        break;
    case VOTYPE_IID_IVOSTR:
        text = a.value ? static_cast<IVoStr *>(a.value)->text() : nullptr;
        break;
    case VOTYPE_INT32:
        // For example, a value pointer holding 42 is written as the text "42".
        snprintf(num, sizeof num, "%d", (int)(intptr_t)a.value);
        text = num;
        break;
    // Maps and iterators become a nested element without xsi:type, with content written by the RPC
    // path writers; a null value gives an empty element.
    case VOTYPE_IID_IVOMAP:
    case VOTYPE_IID_IVOITER:
        brlog(TAG_REQ, BRLOG_VERBOSE, "      '%s' -> {0x%x}", a.name, (unsigned)a.type);
        if ((r = writeText(s, "<")) < 0 ||
            (r = brxml_escapeNameToWriter(a.name, escapeWriter, s)) < 0 ||
            (r = writeText(s, ">")) < 0)
            return r;
        if (a.value) {
            if ((votype)a.type == VOTYPE_IID_IVOMAP)
                r = VoRPCPath__writeXMLMap(s, static_cast<IVoMap *>(a.value),
                                           nullptr, 0);
            else
                r = VoRPCPath__writeXMLList(s, static_cast<IVoIter *>(a.value),
                                            nullptr, nullptr, 0);
            if (r < 0)
                return r;
        }
        if ((r = writeText(s, "</")) < 0 ||
            (r = brxml_escapeNameToWriter(a.name, escapeWriter, s)) < 0)
            return r;
        return writeText(s, ">");
    default:
        return BRERR_INVAL;
    }
    logArgument(a.name, text);
    if ((r = writeText(s, "<")) < 0 || (r = brxml_escapeNameToWriter(a.name, escapeWriter, s)) < 0 ||
        (r = writeText(s, " xsi:type=\"xsd:string\">")) < 0)
        return r;
    // A null or empty text leaves the element empty.
    if (text && *text && (r = brxml_escapeToWriter(text, escapeWriter, s)) < 0)
        return r;
    if ((r = writeText(s, "</")) < 0 || (r = brxml_escapeNameToWriter(a.name, escapeWriter, s)) < 0)
        return r;
    return writeText(s, ">");
}

static bool validArguments(int count, const VoRPCArgument *args)
{
    // Each argument needs a non-empty name and one of the six supported types. A count of 0 passes
    // even with null args.
    for (int i = 0; i < count; i++) {
        const VoRPCArgument &a = args[i];
        if (!a.name || !*a.name)
            return false;
        switch ((votype)a.type) {
        case 0:
        case VOTYPE_CSTR:
        case VOTYPE_IID_IVOSTR:
        case VOTYPE_INT32:
        case VOTYPE_IID_IVOMAP:
        case VOTYPE_IID_IVOITER:
            break;
        default:
            return false;
        }
    }
    return true;
}

int VoSoap::buildSoapRequest(int count, const VoRPCArgument *args, const char *const *pairs)
{
    const char *path = url_->getPath() && *url_->getPath() ? url_->getPath() : "/";
    int r = newPost(path, TAG_REQ);
    if (r < 0)
        return r;
    // With VOSOAP_ACTION_EMPTY the header is two quote characters; otherwise it is the operation
    // name, which validOperation kept fit for a header.
    const char *action = (actionFlags_ & VOSOAP_ACTION_EMPTY) ? "\"\"" : opName_;
    if ((r = BRHTTPRequest__addRequestHeader(req_, "SoapAction", action)) < 0 ||
        (r = BRHTTPRequest__addRequestHeader(req_, "Content-Type", "text/xml; charset=\"utf-8\"")) < 0 ||
        (r = BRHTTPRequest__addRequestHeader(req_, "Transfer-Encoding", "chunked")) < 0)
        return r;
    brlog(TAG_REQ, BRLOG_VERBOSE, ">>> SOAP-METHOD (%s)", opName_);

    ExchangeStream sink(req_);
    VoRef<IVoMemStream> body(newBodyStream(&sink)); /* goes before the sink */
    if (!body)
        return BRERR_NOMEM;
    IVoMemStream *s = body.get();
    if ((r = writeText(s, kEnvelopeHead)) >= 0 && (r = writeText(s, opName_)) >= 0)
        r = writeText(s, kEncodingStyle);
    for (int i = 0; r >= 0 && i < count; i++)
        r = writeArgument(s, args[i]);
    // Pairs are read only when there are no typed arguments. They form a NULL-terminated array of
    // name and value, walked two at a time.
    for (int i = 0; r >= 0 && count == 0 && pairs && pairs[i]; i += 2) {
        VoRPCArgument a = {pairs[i], const_cast<char *>(pairs[i + 1]), (int)VOTYPE_CSTR};
        r = writeArgument(s, a);
    }
    if (r >= 0 && (r = writeText(s, "</")) >= 0 && (r = writeText(s, opName_)) >= 0)
        r = writeText(s, kEnvelopeTail);
    if (r >= 0) {
        // Sends what is still buffered into the sink as the last body chunks; the chunked framing
        // ends later with BRHTTPRequest__endRequest.
        int64_t f = static_cast<VoMemStream *>(s)->flushStream();
        r = f < 0 ? (int)f : 0;
    }
    body.reset();
    if (r < 0)
        brlog(TAG_REQ, BRLOG_WARNING, "Failed to send the '%s' request: %d", opName_, r);
    return r;
}

/* Replaces secret values of a map message (and of nested ones) for a dump. */
static void maskMessage(VoPKTMessage *m, int depth)
{
    // The depth cap bounds the recursion into nested messages.
    if (!m || depth > VOPKT_DUMP_MAX_DEPTH)
        return;
    char kind[8];
    // A first string field of "map" (copyStr returns 3) marks a map message: odd ids hold keys and
    // the following even ids their values.
    bool map = m->copyStr(0, kind, sizeof kind) == 3 && strcmp(kind, "map") == 0;
    // Ids run from 1 up to the first missing one.
    for (int id = 1; m->has(id); id++) {
        VoPKTValue *v = m->getValueRecord(id);
        // Nested messages are masked at every id, whether or not this message is a map.
        for (VoPKTValue *x = v; x; x = x->next)
            if (x->type == VOPKT_MSG)
                maskMessage(x->v.msg, depth + 1);
        if (!map || !(id & 1))
            continue;
        const char *key = nullptr;
        int n = m->getStr(id, &key);
        VoPKTValue *val = m->getValueRecord(id + 1);
        // When id 1 holds a key that brsecret__isSecretName flags and id 2 is a string, the string
        // at id 2 is replaced by VOSOAP_MASK.
        if (n > 0 && brsecret__isSecretName(key, (size_t)n) && val && val->type == VOPKT_STR)
            m->replaceStrAt(id + 1, 0, VOSOAP_MASK, (int)strlen(VOSOAP_MASK));
    }
}

/* The request message at BRLOG_INFO, secrets masked on a copy. */
static void dumpRequest(VoPKTMessage *msg)
{
    if (!brlog__wouldLog(BRLOG_INFO))
        return;
    // A first call with no buffer gives the size. Messages above 1 << 20 bytes are not dumped.
    int size = msg->serialize(nullptr, 0);
    if (size <= 0 || size > (1 << 20))
        return;
    char *bytes = static_cast<char *>(malloc((size_t)size));
    if (!bytes)
        return;
    // Masking works on a parsed copy, so the message that is sent keeps its real values.
    if (msg->serialize(bytes, size) == size) {
        VoRef<VoPKTMessage> copy;
        if (VoPKTMessage__parse(copy.out(), bytes, size, 0) == 0) {
            maskMessage(copy.get(), 0);
            copy->dumpToLog(TAG_PKT, BRLOG_INFO);
        }
    }
    free(bytes);
}

/* The request message: typed arguments (numbers and string objects as
 * text, as in the SOAP form) or the text pairs, each logged with secrets
 * masked. */
static int pktArguments(VoPKTMessage *msg, int count, const VoRPCArgument *args,
                         const char *const *pairs)
{
    int r;
    if (count > 0) {
        // The caller's arguments are left untouched; nums holds a 16-byte text for each argument
        // that needs one.
        VoRPCArgument *copy = static_cast<VoRPCArgument *>(calloc((size_t)count, sizeof *copy));
        char(*nums)[16] = static_cast<char(*)[16]>(calloc((size_t)count, 16));
        if (!copy || !nums) {
            free(copy);
            free(nums);
            return BRERR_NOMEM;
        }
        for (int i = 0; i < count; i++) {
            copy[i] = args[i];
            switch ((votype)args[i].type) {
            case VOTYPE_INT32:
                // For example, an INT32 value of 7 becomes the C string "7".
                snprintf(nums[i], 16, "%d", (int)(intptr_t)args[i].value);
                copy[i].value = nums[i];
                copy[i].type = (int)VOTYPE_CSTR;
                break;
            case VOTYPE_IID_IVOSTR:
                // A null string object becomes a null C-string value.
                copy[i].value = args[i].value
                                    ? const_cast<char *>(static_cast<IVoStr *>(args[i].value)->text())
                                    : nullptr;
                copy[i].type = (int)VOTYPE_CSTR;
                break;
            default:
                break;
            }
            if (copy[i].type == 0 || (votype)copy[i].type == VOTYPE_CSTR)
                logArgument(copy[i].name, static_cast<const char *>(copy[i].value));
            else
                brlog(TAG_REQ, BRLOG_VERBOSE, "      '%s' -> {0x%x}", copy[i].name,
                      (unsigned)copy[i].type);
        }
        r = VoPKTConvRPCPath__argsToMessage(copy, count, msg);
        free(nums);
        free(copy);
        return r;
    }
    int n = 0;
    // For example, {"a","1","b","2",NULL} gives n = 2.
    while (pairs && pairs[2 * n])
        n++;
    // One more entry than needed: calloc zeroes the last entry, which ends the list.
    VoPKTTextPair *list = static_cast<VoPKTTextPair *>(calloc((size_t)n + 1, sizeof *list));
    if (!list)
        return BRERR_NOMEM;
    for (int i = 0; i < n; i++) {
        list[i].name = pairs[2 * i];
        list[i].value = pairs[2 * i + 1];
        logArgument(list[i].name, list[i].value);
    }
    r = VoPKTConvRPCPath__pairsToMessage(list, msg);
    free(list);
    return r;
}

int VoSoap::buildPktRequest(int count, const VoRPCArgument *args, const char *const *pairs)
{
    // Two extra bytes, for the added '/' and the NUL.
    char path[VOSOAP_PKT_PATH_MAX + 2];
    const char *base = url_->getPath() ? url_->getPath() : "";
    size_t blen = strlen(base), olen = strlen(opName_);
    if (blen + olen >= VOSOAP_PKT_PATH_MAX) {
        brlog(TAG_PKT, BRLOG_ERROR, "Trying to connect to path: %.128s too long!", base);
        return BRERR_NOSPACE;
    }
    // A base of "/pktm" with operation "Get" gives "/pktm/Get"; a base of "/pktm/" gets no second
    // slash.
    snprintf(path, sizeof path, "%s%s%s", base, blen && base[blen - 1] == '/' ? "" : "/", opName_);
    int r = newPost(path, TAG_PKT);
    if (r < 0)
        return r;
    if ((r = BRHTTPRequest__addRequestHeader(req_, "Content-Type", "application/octet-stream")) < 0)
        return r;
    brlog(TAG_PKT, BRLOG_VERBOSE, ">>> PKT-METHOD (%s)", opName_);

    VoRef<VoPKTMessage> msg;
    if (VoPKTMessage__new(msg.out(), nullptr) < 0)
        return BRERR_NOMEM;
    r = pktArguments(msg.get(), count, args, pairs);
    if (r >= 0) {
        dumpRequest(msg.get());
        // Writing to no stream gives the encoded size. A size below 1 sends an empty body with
        // Content-Length 0.
        int size = msg->write(nullptr);
        if (size < 1) {
            r = BRHTTPRequest__addRequestHeader(req_, "Content-Length", "0");
        } else if ((r = BRHTTPRequest__addRequestHeader(req_, "Transfer-Encoding", "chunked")) >= 0) {
            ExchangeStream sink(req_);
            VoRef<IVoMemStream> s(newBodyStream(&sink)); /* goes before the sink */
            if (!s) {
                r = BRERR_NOMEM;
            } else {
                int n = msg->write(s.get());
                int64_t f = static_cast<VoMemStream *>(s.get())->flushStream();
                // The bytes written must match the size measured before, or the request counts as
                // BRERR_IO.
                r = f < 0 ? (int)f : (n != size ? BRERR_IO : 0);
            }
        }
    }
    return r;
}

/* The synchronous reading of a SOAP reply: the body is fed to the parser
 * through the reply window. */
int VoSoap::readSoapReply(int status)
{
    // Both success and 5xx replies are read as envelopes, because a SOAP fault comes with a 5xx
    // status.
    if ((status >= 200 && status <= 299) || (status >= 500 && status <= 599)) {
        for (;;) {
            // A full window that the parser did not shrink holds one piece larger than the window;
            // the rest of the body is drained and discarded.
            if (fill_ >= VOSOAP_WINDOW) {
                brlog(TAG_READ, BRLOG_WARNING, "+++ No Space to put data -- Throwing it away!");
                while (BRHTTPRequest__receiveResponseBody(req_, nullptr, VOSOAP_WINDOW) > 0) {
                }
                return BRERR_NOSPACE;
            }
            // New bytes are appended after those the parser kept from the previous round.
            int n = BRHTTPRequest__receiveResponseBody(req_, window_ + fill_, VOSOAP_WINDOW - fill_);
            if (n == 0)
                break;
            // BRERR_AGAIN and BRERR_TIMEDOUT reach the caller unchanged; any other read error
            // becomes BRERR_IO.
            if (n == BRERR_AGAIN || n == BRERR_TIMEDOUT)
                return n;
            if (n < 0) {
                brlog(TAG_READ, BRLOG_WARNING, "  [%s] Request Read Fail: (%d: %s)", opName_, n,
                      brstrerror(n));
                return BRERR_IO;
            }
            fill_ += n;
            // The parser takes what it can and leaves in fill_ the count of bytes it kept for the
            // next round.
            int r = parser_.parse(window_, &fill_);
            if (r < 0) {
                brlog(TAG_READ, BRLOG_WARNING, "  [%s] Reply is not readable XML: %d", opName_, r);
                return r == BRERR_NOSPACE || r == BRERR_NOMEM ? r : BRERR_IO;
            }
        }
        brlog(TAG_READ, BRLOG_VERBOSE3, "  [%s] Request EOF...", opName_);
        /* An error status may come without a body; a reply never does. */
        if (!parser_.started() && status >= 500)
            return status;
        if (parser_.finish() < 0) {
            brlog(TAG_READ, BRLOG_WARNING, "  [%s] Reply is not a whole envelope", opName_);
            return BRERR_IO;
        }
        return status;
    }
    if (status >= 400 && status <= 499) {
        brlog(TAG_READ, BRLOG_WARNING, "  -- [%s] Client level error [%d] -- Likely just a 404...",
              opName_, status);
        // The body is logged and read to its end before the status is returned.
        logBody();
        return status;
    }
    brlog(TAG_READ, BRLOG_WARNING, "  -- [%s] Unhandled Response [%d]... What to do?", opName_,
          status);
    return status;
}

/* The body of a client-error reply in log lines of at most 1022 bytes;
 * only the first VOSOAP_LOG_BODY_MAX bytes are shown, the rest is read
 * and dropped. */
void VoSoap::logBody()
{
    // 1022 body bytes and a NUL per piece; masked has room for the masked form.
    char piece[1023];
    char masked[2048];
    int logged = 0;
    for (;;) {
        // Past the limit, a null buffer makes each read discard up to VOSOAP_WINDOW bytes.
        int n = BRHTTPRequest__receiveResponseBody(req_, logged < VOSOAP_LOG_BODY_MAX ? piece : nullptr,
                                                   logged < VOSOAP_LOG_BODY_MAX ? 1022 : VOSOAP_WINDOW);
        if (n <= 0)
            return;
        if (logged < VOSOAP_LOG_BODY_MAX) {
            piece[n] = 0;
            brlog(TAG_CONN, BRLOG_WARNING, "%s", brhttp__maskForLog(piece, n, masked, sizeof masked));
        }
        logged += n;
    }
}

/* A binary reply into the result map: the status, or a negative code for a
 * reply that is no result map (an empty body of an error status is no
 * reply to read). */
int VoSoap::pktRead(int status, VoMap *result)
{
    bool ok = status >= 200 && status <= 299;
    // Statuses outside 2xx and 5xx are returned without reading the body.
    if (!ok && !(status >= 500 && status <= 599))
        return status;
    /* A message has no end of its own: a body that only the closing of the
     * connection ends cannot be told from one cut between two fields. */
    bool framed = (req_->flags & (BRHTTP_RESP_CLEN | BRHTTP_RESP_CHUNKED)) != 0;
    ExchangeStream body(req_);
    VoRef<VoPKTMessage> msg;
    if (VoPKTMessage__new(msg.out(), nullptr) < 0)
        return BRERR_NOMEM;
    /* The whole body must have been understood: a field cut short, an
     * undecodable rest or a failed read is a format error, not a reply. */
    int r = msg->parseStream(&body, -1, 0);
    char extra;
    // The body is whole when the parse used every byte read, no read failed, and a one-byte probe
    // finds the end. For example, a 10-byte body with r = 10, got() = 10 and a probe of 0 is
    // whole.
    bool whole = r > 0 && r == body.got() && body.error() == 0 && body.read(&extra, 1) == 0;
    if (whole && framed)
        r = VoPKTConvRPCPath__messageToResultMap(msg.get(), result);
    else if (r <= 0 && body.got() == 0 && body.error() == 0 && !ok)
        r = status; /* an error status without a body */
    else
        r = BRERR_IO;
    if (whole && !framed)
        brlog(TAG_PKT, BRLOG_ERROR, "Binary reply without Content-Length or chunks refused");
    msg.reset();
    if (r < 0)
        brlog(TAG_PKT, BRLOG_ERROR, "Some kind of IO or data format error!");
    // Success returns the HTTP status, not a count.
    return r < 0 ? r : status;
}

/* Steps shared by both call forms before the request is built. */
int VoSoap::begin(const char *operation)
{
    // The name is checked before connecting, so an invalid name never takes a connection.
    if (!validOperation(operation)) {
        brlog(TAG_SYNC, BRLOG_WARNING, "Refusing operation name '%.64s'", operation ? operation : "");
        return BRERR_INVAL;
    }
    int r = connect();
    if (r < 0) {
        reset();
        return r;
    }
    // snprintf bounds the copy to opName_'s size.
    snprintf(opName_, sizeof opName_, "%s", operation);
    return 0;
}

int VoSoap::sendRequest()
{
    int r;
    // Reads the stored arguments, so a resend can rebuild the same request on a new connection.
    if (pkt_) {
        r = buildPktRequest(argCount_, args_, pairs_);
    } else {
        // The parser is prepared with result_, kinds_ and filter_ before the request is built, so
        // it is ready when reply bytes arrive.
        r = parser_.initParser(opName_, result_.get(), kinds_, filter_);
        if (r >= 0)
            r = buildSoapRequest(argCount_, args_, pairs_);
    }
    if (r >= 0)
        r = BRHTTPRequest__endRequest(req_);
    return r;
}

int VoSoap::send(const char *operation, VoMap *result, int count, const VoRPCArgument *args,
                 const char *const *pairs)
{
    if (!result || count < 0 || (count > 0 && !args) || !validArguments(count, args))
        return BRERR_INVAL;
    if (sent_)
        reset(); /* a reply nobody waits for: its connection is closed */
    resent_ = false;
    int r = begin(operation);
    if (r < 0)
        return r;
    const char *path = url_->getPath() ? url_->getPath() : "";
    // Any path containing "/pktm/" selects the binary form; callStream uses a looser test.
    pkt_ = strstr(path, "/pktm/") != nullptr;
    argCount_ = count;
    // Only the pointers are kept, so the caller's arrays must stay valid until receive returns,
    // because a resend there rebuilds the request from them.
    args_ = args;
    pairs_ = pairs;
    result_ = VoRef<VoMap>::retain(result);
    r = sendRequest();
    // One retry, on a new connection, when a kept connection failed while the request was being
    // sent.
    if (r < 0 && mayResend(r)) {
        brlog(TAG_SYNC, BRLOG_WARNING, "  [%s] Kept connection ended: sending on a new one (%d)",
              opName_, r);
        r = reconnect();
        if (r >= 0)
            r = sendRequest();
    }
    if (r < 0) {
        reset();
        return r;
    }
    // sent_ means receive must follow; a new send or callStream first resets the unread exchange.
    sent_ = true;
    return 0;
}

int VoSoap::receive()
{
    if (!sent_)
        return BRERR_BADSTATE;
    sent_ = false;
    // A kept connection that ended often shows only here, as a failed header read. The request is
    // sent again and the headers are read once more.
    int status = BRHTTPRequest__receiveResponseHeader(req_, nullptr, 0, nullptr, 0);
    if (status < 0 && mayResend(status)) {
        brlog(TAG_SYNC, BRLOG_WARNING,
              "  [%s] Kept connection ended unanswered: sending on a new one (%d)", opName_, status);
        status = reconnect();
        if (status >= 0)
            status = sendRequest();
        if (status >= 0)
            status = BRHTTPRequest__receiveResponseHeader(req_, nullptr, 0, nullptr, 0);
    }
    if (status < 0) {
        brlog(TAG_SYNC, BRLOG_VERBOSE2, "  [%s] ERROR receiving response %d", opName_, status);
        reset();
        return status;
    }
    int r;
    if (pkt_)
        r = pktRead(status, result_.get());
    else if ((r = readSoapReply(status)) < 0)
        brlog(TAG_SYNC, BRLOG_ERROR, "asyncRead returned (%d)!", r);
    // reset gives a pooled connection back and clears the parser and result for the next call.
    reset();
    return r;
}

int VoSoap::call(const char *operation, VoMap *result, int count, const VoRPCArgument *args,
                 const char *const *pairs)
{
    int r = send(operation, result, count, args, pairs);
    // receive runs only when send succeeded.
    return r < 0 ? r : receive();
}

// Copies the raw reply body into out without parsing it and returns the HTTP status. Unlike send,
// it makes no resend attempt.
int VoSoap::callStream(IVoStream *out, const char *operation, int count, const VoRPCArgument *args,
                       const char *const *pairs)
{
    if (!out || count < 0 || (count > 0 && !args) || !validArguments(count, args))
        return BRERR_INVAL;
    if (sent_)
        reset();
    int r = begin(operation);
    if (r < 0)
        return r;
    const char *path = url_->getPath() ? url_->getPath() : "";
    const char *p = strstr(path, "/pktm");
    bool pkt = false;
    // Binary when "/pktm" is followed by '/' or the path's end: "/x/pktm" and "/pktm/a" match,
    // "/pktmx" does not.
    for (; p && !pkt; p = strstr(p + 1, "/pktm"))
        pkt = p[5] == '/' || p[5] == 0;
    r = pkt ? buildPktRequest(count, args, pairs) : buildSoapRequest(count, args, pairs);
    if (r < 0) {
        reset();
        return r;
    }
    char reason[64];
    int status = BRHTTPRequest__receiveResponseHeader(req_, nullptr, 0, reason, sizeof reason);
    if (status < 0) {
        reset();
        return status;
    }
    /* A chunked reply runs to its last chunk whatever Content-Length says. */
    const char *cl = BRHTTPRequest__getResponseHeader(req_, "Content-Length");
    int64_t length = -1;
    // A length is used only when the reply is not chunked; -1 copies until the body ends.
    if (cl && !BRHTTPRequest__getResponseHeader(req_, "Transfer-Encoding"))
        length = (int64_t)brstrtoull(cl, nullptr, 10);
    ExchangeStream body(req_);
    int64_t copied = body.sendTo(out, length);
    if (copied < 0)
        brlog(TAG_SYNC, BRLOG_WARNING, "  [%s] Copying the reply failed: %lld", opName_,
              (long long)copied);
    // The connection goes back, or the exchange is cleared, even after a failed copy.
    reset();
    if (copied < 0)
        return (int)copied;
    return status;
}
