/* The embedded HTTP/1.1 server: the handler registry, the making of
 * connections and the public functions (net/vohttpserver_impl.h lists
 * the files of the module and their jobs). */
#include "net/vohttpserver_impl.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>
#include <ctype.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/brnetif.h"
#include "core/brstr.h"

using namespace vohttpserver;

namespace {

// Pairs a method's request-line name with its VoHTTPMethod bit; VoHTTPMethod__name and
// VoHTTPMethod__parse both search the table below.
struct MethodName {
    const char *name;
    int bit;
};
// Table order does not change what parse finds: a name matches only when a blank follows it, so
// "PROPFIND" never matches a "PROPPATCH" line and "LOCK" never matches "LOCKX".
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

/* The thread's current exchange. */
struct Current {
    // The references setCurrent retains for the calling thread; currentFree gives them back when
    // the thread-local key destroys the value.
    VoRef<IVoHTTPServerClient> client;
    VoRef<IVoHTTPServerRequest> request;
    VoRef<IVoHTTPServerResponse> response;
};
// Made once by the first VoHTTPServer__new; it stays NULL before that or when making the key
// failed, and setCurrent and getCurrent then answer BRERR_NOENT.
brtls *g_currentKey = nullptr;
std::once_flag g_currentOnce;

/* The thread-local key's destructor: gives back the references it holds. */
void currentFree(void *v) { delete static_cast<Current *>(v); }

/* The refusals logged in the current minute and those left out. */
constinit brmutex_s g_refusalLock{BRMUTEX_PLAIN, "vohttpserver refusal log"};
// windowStart is the tick the current minute began; logged counts lines in that minute; leftOut
// counts refusals dropped and carries across minutes until the next refusal that is logged reports
// and resets it.
struct {
    bool started = false;
    int64_t windowStart = 0;
    int logged = 0;
    int64_t leftOut = 0;
} g_refusals;

} // namespace

namespace vohttpserver {

/* ---- server ------------------------------------------------------------- */

Server::~Server()
{
    // Empty slots hold a NULL path, which free accepts.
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
    // The path is copied before the lock is taken, so an allocation failure leaves the registry
    // untouched; the copy is freed below when no slot takes it.
    char *copy = strdup(path);
    if (!copy)
        return BRERR_NOMEM;
    // Stays BRERR_BUSY when every slot holds a handler; a second registration of the same path and
    // handler takes a second slot, since duplicates are not checked.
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

// A NULL handler never matches, since a slot must hold a handler equal to it, so it answers
// BRERR_NOENT.
int Server::unregisterHandler(const char *path, IVoHTTPServerHandler *handler)
{
    if (!path)
        return BRERR_NOENT;
    // The reference is released and the path freed only after the lock is given up.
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

// Prefix match: the first slot in slot order whose path starts the request path wins, not the
// longest. With "/" in slot 0 and "/media" in slot 1, "/media/x" goes to the "/" handler; an empty
// registered path matches everything.
VoRef<IVoHTTPServerHandler> Server::lookup(const char *path)
{
    // Masking is done only when debug lines would be written; otherwise shown stays empty and the
    // lines below are not logged anyway.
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
    // Retained while the lock is held, so an unregister on another thread cannot drop the last
    // reference before the caller gets its own.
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
    // When the client cannot be made this answers 0 with *out still NULL.
    if (vo__make(c.out(), this, tcpServer, socket, nullptr) < 0)
        return 0;
    if (peer && peerLength > 0) {
        // The copy is clamped to the storage: a peerLength larger than brsockaddr copies only
        // sizeof(brsockaddr) bytes, and peerLen_ records that count.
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
    // Without a buffer the client starts empty with a default-sized buffer of its own.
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
    // Parses the bytes held, and while a request is still partial, reads more through the
    // transport after the kept bytes and parses again; the loop ends once onData consumed
    // everything with no request begun.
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
        // The kept bytes fill the whole buffer, so a head larger than the buffer can never
        // complete.
        if (len >= c->bufSize_) {
            rc = BRERR_NOSPACE;
            break;
        }
        int r = transport->read(c->buf_ + len, (unsigned)(c->bufSize_ - len));
        // End of stream (0) and a read error alike end creation with BRERR_EOF.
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
        // peerLen_ is passed in as the room available and comes back as the length written; it is
        // reset to 0 when the socket is invalid or the call fails.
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

} // namespace vohttpserver

namespace {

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
    // Linear search for an exact bit; 0 or a combination of bits gives "UNKNOWN".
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
        // length > n demands a byte after the name, and it must be a blank: "GET /x" (length 6, n
        // 3, line[3] ' ') gives VOHTTP_GET, while "GET" alone or "GETX" gives 0.
        if (length > n && !memcmp(line, m.name, (size_t)n) && line[n] == ' ')
            return m.bit;
    }
    return 0;
}

int VoHTTPServer__new(IVoHTTPServerExt **out)
{
    if (!out)
        return BRERR_INVAL;
    // A failed key creation is not retried by later servers.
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
    // With every argument NULL, NULL is stored, which getCurrent reports as BRERR_NOENT.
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
    // Without a Host header the local socket address is used; if that cannot be read, local stays
    // empty and the result is scheme ":///" with no host.
    if (!host) {
        brsockaddr a;
        int alen = sizeof a;
        if (client && client->getSockName(&a, &alen) >= 0)
            brsocket_brsockaddr_to_string(&a, alen, local, sizeof local);
        host = local;
    }
    int n = brstr__format(buf, size, "%s://%s/", request->getScheme(), host);
    // Any failure of the formatter is reported as BRERR_NOSPACE.
    return n < 0 ? BRERR_NOSPACE : n;
}

int VoHTTPServer__clientAddress(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                brsockaddr *addr, int *length)
{
    if (!client)
        return BRERR_NOENT;
    // The forwarded header, when present, wins over the socket's peer address and is resolved as
    // text.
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
    // Only the first 8 interfaces are looked at.
    brnetif_info ifs[8];
    int n = getInterfaces2(ifs, 8);
    for (int i = 0; i < n; i++) {
        if (ifs[i].flags & excludedFlags)
            continue;
        // Without anyInterface only interfaces whose network holds the local address count, and
        // the break below stops at the first such interface whose network lacks the peer.
        if (!anyInterface && !inNet(local, ifs[i]))
            continue;
        if (inNet(peer, ifs[i])) {
            // The log level is tested before the addresses are formatted, so the formatting is
            // skipped when the line would not be written.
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

void VoHTTPServer__logRefusal(const char *tag, const char *format, ...)
{
    int64_t now = brtime__getTicks();
    int64_t leftOut;
    {
        BrMutexGuard guard(g_refusalLock);
        // A new minute starts on the first refusal, when ticks went backwards, or once
        // VOHTTPSERVER_REFUSAL_WINDOW_MS passed; e.g. the 21st refusal within one minute only
        // raises leftOut.
        if (!g_refusals.started || now < g_refusals.windowStart ||
            now - g_refusals.windowStart >= VOHTTPSERVER_REFUSAL_WINDOW_MS) {
            g_refusals.started = true;
            g_refusals.windowStart = now;
            g_refusals.logged = 0;
        }
        if (g_refusals.logged == VOHTTPSERVER_REFUSALS_LOGGED) {
            g_refusals.leftOut++;
            return;
        }
        g_refusals.logged++;
        leftOut = g_refusals.leftOut;
        g_refusals.leftOut = 0;
    }
    // Both lines are written after the lock is released.
    if (leftOut > 0)
        brlog(tag, BRLOG_WARNING, "%lld refused requests were not logged (%d a minute are)\n",
              (long long)leftOut, VOHTTPSERVER_REFUSALS_LOGGED);
    va_list args;
    va_start(args, format);
    brlog__v(tag, BRLOG_WARNING, format, args);
    va_end(args);
}

int VoHTTPServer__maskPath(const char *path, char *buf, int size)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    // A NULL path is masked as the empty string; the answer is the length of the text
    // brhttp__maskForLog answers.
    return (int)strlen(brhttp__maskForLog(path ? path : "", -1, buf, size));
}
