/* The TLS transport of the HTTP client over OpenSSL 3.
 *
 * Each TLS connection owns one SSL object made from the shared context when
 * its transport is created and kept across reconnects (SSL_clear between
 * them). The BIO "brhttpssl" reads and writes the connection's socket
 * through the core socket layer; its waits are bounded by the connection's
 * time-outs, at most 30000 ms, and it reports no retries to OpenSSL. A wait
 * that ran out (or was abandoned, brthread__interrupted) is remembered in
 * the transport so that the HTTP layer sees BRERR_TIMEDOUT (or BRERR_INTR)
 * rather than a generic failure.
 *
 * Reads go ahead: OpenSSL takes whatever the socket holds (up to a few
 * records) in one read, so a record costs one system call rather than two;
 * bytes so taken and not yet delivered are reported by the transport's
 * pending operation, which whoever polls the socket of an idle connection
 * asks first.
 *
 * The system's CA certificates are parsed once per process, on the first
 * verification that needs one (a chain that ends at an extra CA never
 * does), into a shared X509_STORE: every context's store reaches it
 * through a lookup of ours that holds a reference to it.
 *
 * Locks, in this order: g_lock guards the context pointer, the session
 * cache and the initialised flag, and is never held across network I/O;
 * g_sysLock guards g_system and the lookup method; a SystemCAs record's
 * own mutex guards its loading only (the store itself is OpenSSL's, safe
 * to search from many threads) and is taken under no other lock. */
#include "net/brhttp_ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "BRHTTPSSL"
#define MAX_SESSIONS 64

namespace {

struct SslTransport {
    brhttp_transport_t t; /* first: the HTTP layer holds a pointer to it */
    SSL *ssl;
    int last_err; /* a code the BIO met (BRERR_TIMEDOUT a wait ran out,
                     BRERR_INTR abandoned) */
    int eof;      /* the BIO read the end of the stream */
};

/* The system's CA certificates, shared by the stores of every context
 * made since the last clean-up: one reference per lookup that reaches it
 * and one for the process (g_system); the store is filled on first need. */
struct SystemCAs {
    std::atomic<int> refs{1};
    brmutex_s lock{BRMUTEX_PLAIN, "brhttp_ssl system CAs"};
    bool loaded = false;
    X509_STORE *store = nullptr;
};

constinit brmutex_s g_lock{BRMUTEX_PLAIN, "brhttp_ssl context"};
bool g_init;
SSL_CTX *g_ctx;
BIO_METHOD *g_bio;
constinit brmutex_s g_sysLock{BRMUTEX_PLAIN, "brhttp_ssl system store"};
SystemCAs *g_system;                /* under g_sysLock */
X509_LOOKUP_METHOD *g_systemLookup; /* under g_sysLock; kept until exit */
std::map<std::string, SSL_SESSION *> g_sessions;
brhttp_transport_provider_t g_provider = {brhttp_ssl__accepts, brhttp_ssl__create};

std::atomic<int> g_maxWait{BRHTTP_SSL_WAIT_MS}; /* brhttp_ssl__setMaxWait */

int waitFor(BRHTTPConnection *c, int timeout)
{
    int most = g_maxWait.load(std::memory_order_relaxed);
    return timeout > 0 && timeout < most ? timeout : most;
}

/* ---- BIO over the socket layer ---- */

int bioRead(BIO *bio, char *buf, int len)
{
    auto *st = static_cast<SslTransport *>(BIO_get_data(bio));
    BRHTTPConnection *c = st->t.conn;
    BIO_clear_retry_flags(bio);
    if (len <= 0)
        return 0;
    for (;;) {
        int r = BRHTTPConnection__rawRecv(c, buf, len);
        if (r > 0)
            return r;
        if (r == 0) {
            st->eof = 1;
            return 0;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog("BRHTTP", BRLOG_WARNING, "LOWREAD_NF: recv(%d) failed: %d", len, r);
            st->last_err = r;
            return -1;
        }
        int p = BRHTTPConnection__waitSocket(c, 1, waitFor(c, c->rtimeout));
        if (p == 0) {
            brlog("BRHTTP", BRLOG_WARNING, "LOWREAD_NF: Timeout waiting for data on connection...");
            st->last_err = BRERR_TIMEDOUT;
            return -1;
        }
        if (p == BRERR_INTR) { /* the request was abandoned */
            st->last_err = BRERR_INTR;
            return -1;
        }
        if (p < 0) {
            brlog("BRHTTP", BRLOG_WARNING, "LOWREAD_NF: brsocket_poll failed: %d!", p);
            st->last_err = p;
            return -1;
        }
    }
}

int bioWrite(BIO *bio, const char *data, int len)
{
    auto *st = static_cast<SslTransport *>(BIO_get_data(bio));
    BRHTTPConnection *c = st->t.conn;
    BIO_clear_retry_flags(bio);
    if (len <= 0)
        return 0;
    int done = 0;
    while (done < len) {
        int r = BRHTTPConnection__rawSend(c, data + done, len - done);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r != BRERR_TIMEDOUT) {
            brlog("HTTP", BRLOG_ERROR, "LOWWRITE: send(%d) failed: %d", len - done, r);
            st->last_err = r;
            return done ? done : -1;
        }
        int p = BRHTTPConnection__waitSocket(c, 4, waitFor(c, c->wtimeout));
        if (p == 0) {
            brlog("HTTP", BRLOG_WARNING, "LOWWRITE: Timeout waiting to write on connection: %d",
                  waitFor(c, c->wtimeout));
            st->last_err = BRERR_TIMEDOUT;
            return done ? done : -1;
        }
        if (p == BRERR_INTR) {
            st->last_err = BRERR_INTR;
            return done ? done : -1;
        }
        if (p < 0) {
            brlog("HTTP", BRLOG_ERROR, "LOWWRITE: brsocket_poll failed: %d!", p);
            st->last_err = p;
            return done ? done : -1;
        }
    }
    return done;
}

int bioPuts(BIO *bio, const char *text)
{
    return bioWrite(bio, text, (int)strlen(text));
}

long bioCtrl(BIO *bio, int cmd, long num, void *)
{
    auto *st = static_cast<SslTransport *>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_EOF:
        return st && st->eof;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, (int)num);
        return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int bioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO *)
{
    return 1; /* the socket belongs to the connection */
}

/* ---- sessions ---- */

int newSession(SSL *ssl, SSL_SESSION *sess)
{
    auto *st = static_cast<SslTransport *>(SSL_get_app_data(ssl));
    if (!st)
        return 0;
    std::string key = st->t.conn->host;
    BrMutexGuard g(g_lock);
    auto it = g_sessions.find(key);
    if (it != g_sessions.end()) {
        SSL_SESSION_free(it->second);
        g_sessions.erase(it);
    } else if (g_sessions.size() >= MAX_SESSIONS) {
        SSL_SESSION_free(g_sessions.begin()->second);
        g_sessions.erase(g_sessions.begin());
    }
    g_sessions[key] = sess;
    return 1; /* the cache keeps the reference */
}

void forgetSession(const char *host)
{
    BrMutexGuard g(g_lock);
    auto it = g_sessions.find(host);
    if (it != g_sessions.end()) {
        SSL_SESSION_free(it->second);
        g_sessions.erase(it);
    }
}

SSL_SESSION *findSession(const char *host)
{
    BrMutexGuard g(g_lock);
    auto it = g_sessions.find(host);
    if (it == g_sessions.end())
        return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
}

void clearSessions()
{
    for (auto &kv : g_sessions)
        SSL_SESSION_free(kv.second);
    g_sessions.clear();
}

/* ---- context ---- */

void logCertNames(int level, X509 *cert)
{
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    brlog(TAG, level, "    subject: %s", name);
    X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
    brlog(TAG, level, "    issuer:  %s", name);
}

int verifyCallback(int ok, X509_STORE_CTX *store)
{
    brlog(TAG, BRLOG_VERBOSE3, "Verifying SSL certificate of peer...");
    if (!ok) {
        int err = X509_STORE_CTX_get_error(store);
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        brlog(TAG, BRLOG_WARNING, "Error with certificate at depth: %i",
              X509_STORE_CTX_get_error_depth(store));
        if (cert)
            logCertNames(BRLOG_WARNING, cert);
        brlog(TAG, BRLOG_WARNING, "    error:   %i:%s", err, X509_verify_cert_error_string(err));
    }
    return ok;
}

void logErrorQueue()
{
    const char *file = nullptr;
    int line = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        brlog("SSL", BRLOG_WARNING, "file: %s line: %d string: %s!", file ? file : "?", line,
              text);
    }
}

void systemDnref(SystemCAs *sys)
{
    if (sys && sys->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        X509_STORE_free(sys->store);
        delete sys;
    }
}

/* The system store, parsed (the default CA file, with the default folder
 * and store searched on demand) the first time it is asked for. */
X509_STORE *systemStore(SystemCAs *sys)
{
    BrMutexGuard g(sys->lock);
    if (!sys->loaded) {
        sys->loaded = true;
        sys->store = X509_STORE_new();
        if (!sys->store || X509_STORE_set_default_paths(sys->store) != 1)
            brlog(TAG, BRLOG_WARNING, "The system's CA certificates could not be loaded");
    }
    return sys->store;
}

/* A context store's miss: every certificate of that subject in the system
 * store (a root may come in several versions) is added to the context's
 * store, as OpenSSL's own folder lookup does, and the first is answered
 * without a reference of its own (the context's store holds it). 1 when
 * one was found. Runs inside a handshake: the errors of its own calls are
 * dropped, those queued before are kept. */
int systemBySubject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name,
                    X509_OBJECT *ret)
{
    auto *sys = static_cast<SystemCAs *>(X509_LOOKUP_get_method_data(lu));
    X509_STORE *mine = X509_LOOKUP_get_store(lu);
    if (type != X509_LU_X509 || !sys || !name || !mine)
        return 0;
    ERR_set_mark();
    X509_STORE *store = systemStore(sys);
    X509_STORE_CTX *sctx = store ? X509_STORE_CTX_new() : nullptr;
    STACK_OF(X509) *certs = nullptr;
    if (sctx && X509_STORE_CTX_init(sctx, store, nullptr, nullptr) == 1)
        certs = X509_STORE_CTX_get1_certs(sctx, name);
    X509 *first = nullptr;
    for (int i = 0; i < sk_X509_num(certs); i++) {
        X509 *cert = sk_X509_value(certs, i);
        if (X509_STORE_add_cert(mine, cert) == 1 && !first)
            first = cert;
    }
    int ok = first && X509_OBJECT_set1_X509(ret, first) == 1;
    if (ok)
        X509_free(first); /* ret borrows */
    sk_X509_pop_free(certs, X509_free);
    X509_STORE_CTX_free(sctx);
    ERR_pop_to_mark();
    return ok ? 1 : 0;
}

void systemLookupFree(X509_LOOKUP *lu)
{
    systemDnref(static_cast<SystemCAs *>(X509_LOOKUP_get_method_data(lu)));
}

/* Adds to the context's store the lookup that reaches the system store;
 * false when it cannot be made. */
bool addSystemLookup(SSL_CTX *ctx)
{
    BrMutexGuard g(g_sysLock);
    if (!g_systemLookup) {
        X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("brhttpssl system CAs");
        if (!m || X509_LOOKUP_meth_set_get_by_subject(m, systemBySubject) != 1 ||
            X509_LOOKUP_meth_set_free(m, systemLookupFree) != 1) {
            X509_LOOKUP_meth_free(m);
            return false;
        }
        g_systemLookup = m;
    }
    if (!g_system)
        g_system = new (std::nothrow) SystemCAs;
    if (!g_system)
        return false;
    X509_LOOKUP *lu = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), g_systemLookup);
    if (!lu)
        return false;
    g_system->refs.fetch_add(1, std::memory_order_relaxed);
    X509_LOOKUP_set_method_data(lu, g_system);
    return true;
}

SSL_CTX *makeContext(const char *cafile, const char *cadir)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        logErrorQueue();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!addSystemLookup(ctx)) {
        logErrorQueue();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_read_ahead(ctx, 1);
    if ((cafile && *cafile) || (cadir && *cadir)) {
        if (SSL_CTX_load_verify_locations(ctx, cafile && *cafile ? cafile : nullptr,
                                          cadir && *cadir ? cadir : nullptr) != 1) {
            brlog(TAG, BRLOG_ERROR, "Failed loading the CA file '%s' or folder '%s'",
                  cafile ? cafile : "", cadir ? cadir : "");
            logErrorQueue();
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSession);
    return ctx;
}

/* ---- transport operations ---- */

int tClose(brhttp_transport_t *t)
{
    auto *st = reinterpret_cast<SslTransport *>(t);
    BRHTTPConnection *c = t->conn;
    if (c->sock != BRHTTP_NOSOCK && SSL_is_init_finished(st->ssl))
        SSL_shutdown(st->ssl);
    SSL_clear(st->ssl);
    ERR_clear_error();
    BRHTTPConnection__closeSocket(c);
    return 0;
}

int tDestroy(brhttp_transport_t *t)
{
    auto *st = reinterpret_cast<SslTransport *>(t);
    SSL_free(st->ssl);
    delete st;
    return 0;
}

const char *sslErrorName(int e)
{
    switch (e) {
    case SSL_ERROR_NONE: return "No Error!";
    case SSL_ERROR_SSL: return "SSL";
    case SSL_ERROR_WANT_READ: return "Want Read";
    case SSL_ERROR_WANT_WRITE: return "Want Write";
    case SSL_ERROR_WANT_X509_LOOKUP: return "Want X509 Lookup";
    case SSL_ERROR_SYSCALL: return "Syscall";
    case SSL_ERROR_ZERO_RETURN: return "Zero Return";
    case SSL_ERROR_WANT_CONNECT: return "Want Connect";
    case SSL_ERROR_WANT_ACCEPT: return "Want Accept";
    default: return "Something else?";
    }
}

bool isIpLiteral(const char *host)
{
    unsigned char b[16];
    return inet_pton(AF_INET, host, b) == 1 || inet_pton(AF_INET6, host, b) == 1;
}

int tConnect(brhttp_transport_t *t, const char *)
{
    auto *st = reinterpret_cast<SslTransport *>(t);
    BRHTTPConnection *c = t->conn;
    if (c->sock != BRHTTP_NOSOCK)
        tClose(t);
    int r = BRHTTPConnection__openSocket(c);
    if (r < 0)
        return r;
    if (c->ctimeout >= 0) {
        int p = BRHTTPConnection__waitSocket(c, 4, c->ctimeout);
        if (p <= 0) {
            BRHTTPConnection__closeSocket(c);
            return p == 0 ? BRERR_TIMEDOUT : p;
        }
    }
    SSL *ssl = st->ssl;
    SSL_clear(ssl);
    const char *name = c->hostname;
    if (isIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
    } else {
        SSL_set_tlsext_host_name(ssl, name);
        SSL_set1_host(ssl, name);
    }
    SSL_SESSION *sess = findSession(c->host);
    if (sess) {
        SSL_set_session(ssl, sess);
        SSL_SESSION_free(sess);
    }
    BIO *bio = BIO_new(g_bio);
    if (!bio) {
        BRHTTPConnection__closeSocket(c);
        return BRERR_NOMEM;
    }
    BIO_set_data(bio, st);
    SSL_set_bio(ssl, bio, bio);
    st->eof = 0;
    st->last_err = 0;
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) {
        brlog(TAG, BRLOG_VERBOSE3, "SSL Connection complete using cipher: %s (%s)%s",
              SSL_get_cipher(ssl), SSL_get_version(ssl),
              SSL_session_reused(ssl) ? ", session resumed" : "");
        X509 *cert = SSL_get0_peer_certificate(ssl);
        if (cert && brlog__wouldLog(BRLOG_VERBOSE3)) {
            brlog(TAG, BRLOG_VERBOSE3, "SSL Server certificate:");
            logCertNames(BRLOG_VERBOSE3, cert);
        }
        return 0;
    }
    int e = SSL_get_error(ssl, rc);
    brlog("SSL", BRLOG_WARNING, "%s", sslErrorName(e));
    logErrorQueue();
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK)
        brlog(TAG, BRLOG_ERROR, "[%s] certificate refused: %s", c->host,
              X509_verify_cert_error_string(vr));
    forgetSession(c->host);
    int last = st->last_err;
    /* A refused certificate ends the handshake where it was checked: it is
     * the failure, whatever the socket met after it. */
    int code = vr != X509_V_OK ? BRERR_UNTRUSTED
               : last == BRERR_TIMEDOUT || last == BRERR_INTR || last == BRERR_CANCELED
                   ? last
                   : BRERR_NOCONN;
    brlog(TAG, BRLOG_WARNING, "connect was controlledly shut down on socket[%s]", c->host);
    SSL_clear(ssl);
    ERR_clear_error();
    BRHTTPConnection__closeSocket(c);
    return code;
}

/* SSL_get_error reads the thread's error queue, which must be empty before
 * each read or write; clearing an empty queue costs a pass over all its
 * slots, so it is looked at first. */
void clearErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

int ioFailure(SslTransport *st, int rc, const char *what)
{
    int e = SSL_get_error(st->ssl, rc);
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (st->last_err == BRERR_TIMEDOUT || st->last_err == BRERR_INTR ||
        st->last_err == BRERR_CANCELED)
        return st->last_err;
    brlog("SSL", BRLOG_WARNING, "%s failed: %s", what, sslErrorName(e));
    logErrorQueue();
    return BRERR_IO;
}

int tRead(brhttp_transport_t *t, void *buf, int len)
{
    auto *st = reinterpret_cast<SslTransport *>(t);
    if (len < 1)
        return 0;
    if (t->conn->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    st->last_err = 0;
    clearErrors();
    int n = SSL_read(st->ssl, buf, len);
    return n > 0 ? n : ioFailure(st, n, "SSL_read");
}

int tWrite(brhttp_transport_t *t, const void *data, int len)
{
    auto *st = reinterpret_cast<SslTransport *>(t);
    if (len < 1)
        return 0;
    if (t->conn->sock == BRHTTP_NOSOCK)
        return BRERR_NOCONN;
    st->last_err = 0;
    clearErrors();
    int n = SSL_write(st->ssl, data, len);
    if (n > 0)
        return n;
    int r = ioFailure(st, n, "SSL_write");
    return r == 0 ? BRERR_CONNRESET : r;
}

int tPending(brhttp_transport_t *t)
{
    return SSL_has_pending(reinterpret_cast<SslTransport *>(t)->ssl) ? 1 : 0;
}

/* The vectors go out as full records: small pieces (chunk framing, a
 * header) are joined in a record-sized buffer with the data around them,
 * whole records' worth of a large piece is written straight from it. The
 * bytes of the records written, or the first failure's code. */
int tWritev(brhttp_transport_t *t, const brhttp_iovec_s *vec, int count)
{
    enum { kRecord = 16384 };
    char stage[kRecord];
    int staged = 0, done = 0;
    auto flush = [&](const char *p, int n) {
        int r = tWrite(t, p, n);
        if (r > 0)
            done += r;
        return r;
    };
    for (int i = 0; i < count; i++) {
        const char *p = (const char *)vec[i].base;
        int len = vec[i].len > 0 ? vec[i].len : 0;
        if (staged > 0) {
            int take = len < kRecord - staged ? len : kRecord - staged;
            memcpy(stage + staged, p, (size_t)take);
            staged += take;
            p += take;
            len -= take;
            if (staged == kRecord) {
                int r = flush(stage, staged);
                staged = 0;
                if (r < 0)
                    return done ? done : r;
            }
        }
        int whole = len - len % kRecord;
        if (whole > 0) {
            int r = flush(p, whole);
            if (r < 0)
                return done ? done : r;
            p += whole;
            len -= whole;
        }
        memcpy(stage + staged, p, (size_t)len);
        staged += len;
    }
    if (staged > 0) {
        int r = flush(stage, staged);
        if (r < 0)
            return done ? done : r;
    }
    return done;
}

} // namespace

int brhttp_ssl__accepts(brhttp_transport_provider_t *, BRHTTPConnection *c)
{
    return (c->flags & BRHTTP_CONN_TLS) || strcmp(c->scheme, "https") == 0;
}

int brhttp_ssl__create(brhttp_transport_provider_t *, BRHTTPConnection *c,
                       brhttp_transport_t **out)
{
    SSL *ssl = nullptr;
    {
        BrMutexGuard g(g_lock);
        if (g_ctx)
            ssl = SSL_new(g_ctx);
    }
    if (!ssl) {
        brlog(TAG, BRLOG_ERROR, "Failed creating SSL object for connection '%s'", c->host);
        return BRERR_FAULT;
    }
    auto *st = new (std::nothrow) SslTransport;
    if (!st) {
        SSL_free(ssl);
        return BRERR_NOMEM;
    }
    st->t = {tDestroy, tConnect, tClose, tRead, tWrite, tWritev, c, tPending};
    st->ssl = ssl;
    st->last_err = 0;
    st->eof = 0;
    SSL_set_app_data(ssl, st);
    *out = &st->t;
    return 0;
}

int brhttp_ssl__init(const char *cafile, const char *cadir)
{
    {
        BrMutexGuard g(g_lock);
        if (g_init)
            return 0;
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        if (!g_bio) {
            g_bio = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brhttpssl");
            if (!g_bio)
                return BRERR_NOMEM;
            BIO_meth_set_write(g_bio, bioWrite);
            BIO_meth_set_read(g_bio, bioRead);
            BIO_meth_set_puts(g_bio, bioPuts);
            BIO_meth_set_ctrl(g_bio, bioCtrl);
            BIO_meth_set_create(g_bio, bioCreate);
            BIO_meth_set_destroy(g_bio, bioDestroy);
        }
        g_ctx = makeContext(cafile, cadir);
        if (!g_ctx)
            return BRERR_IO;
        g_init = true;
    }
    return brhttp__registerTransportProvider(&g_provider);
}

int brhttp_ssl__cleanup(void)
{
    int r = brhttp__unregisterTransportProvider(&g_provider);
    BrMutexGuard g(g_lock);
    if (g_init) {
        SSL_CTX_free(g_ctx);
        g_ctx = nullptr;
        clearSessions();
        g_init = false;
        /* contexts still held by connections keep the store they reach */
        BrMutexGuard s(g_sysLock);
        systemDnref(g_system);
        g_system = nullptr;
    }
    return r;
}

int brhttp_ssl__resetContext(const char *cafile, const char *cadir)
{
    SSL_CTX *ctx = makeContext(cafile, cadir);
    if (!ctx)
        return BRERR_IO;
    BrMutexGuard g(g_lock);
    SSL_CTX_free(g_ctx);
    g_ctx = ctx;
    clearSessions();
    return 0;
}

int brhttp_ssl__setCertificate(const char *chainfile, const char *keyfile)
{
    BrMutexGuard g(g_lock);
    if (!g_ctx)
        return BRERR_BADSTATE;
    if (SSL_CTX_use_certificate_chain_file(g_ctx, chainfile) != 1) {
        brlog(TAG, BRLOG_ERROR, "Failed reading certificate file: %s", chainfile);
        logErrorQueue();
        return BRERR_IO;
    }
    if (SSL_CTX_use_PrivateKey_file(g_ctx, keyfile, SSL_FILETYPE_PEM) != 1) {
        brlog(TAG, BRLOG_ERROR, "Failed reading key file: %s", keyfile);
        logErrorQueue();
        return BRERR_IO;
    }
    return 0;
}

int brhttp_ssl__setVerifyStrict(int)
{
    return 0;
}

int brhttp_ssl__threadCleanup(void)
{
    OPENSSL_thread_stop();
    return 0;
}

void brhttp_ssl__setMaxWait(int ms)
{
    g_maxWait.store(ms > 0 ? ms : BRHTTP_SSL_WAIT_MS, std::memory_order_relaxed);
}
