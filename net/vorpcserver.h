/* The RPC server: serves remote procedure calls over the embedded HTTP
 * server. A request becomes an envelope (method name and arguments) read
 * from the query string, a SOAP 1.1 body or a binary message; the arguments
 * are checked against the method's descriptor, an access checker may refuse
 * the call, the method's handler runs, and the reply envelope goes back as
 * SOAP, XML, JSON or a binary message, with fault replies of the same
 * encodings. One access-log line per call (tag "RPCSRV").
 *
 * Request input is untrusted: names and values are bounded, and the parsers
 * are the hardened ones of the client side (brxml, the SOAP reply parser,
 * the binary message reader). Request bodies are read whole into memory, so
 * each one is counted against one budget of the server (VoRPCServerLimits):
 * a body above the per-request cap is answered 413 (fault 400), one that
 * would take the bodies held at once above the budget 503 with
 * "Retry-After" (fault 608); both close the connection, and neither body is
 * read further. A call gives its share back when it ends, however it ends.
 *
 * Cross-origin pages: "Access-Control-Allow-Origin" names the request's
 * Origin only when that origin is one the creator listed (none by default);
 * it is never "*" and never an origin nobody listed.
 *
 * Log capture ("includelog"): the call's log records come back with the
 * reply only when the request carries the diagnostics credentials (the
 * "Authorization" header that VoDiag__isAuthorized accepts: HTTP Basic with
 * the diagnostics password). Without a diagnostics password nobody gets
 * them. The request's secrets (the values of secret-named arguments, the
 * "X-ZEVALTOKEN", "Authorization" and "Cookie" values) are masked as "XXXX"
 * in the captured text, which is UTF-8 without control characters but tab
 * and line ends (the others, and bytes that start no character, become
 * U+FFFD), so that every encoding can carry it.
 *
 * Threads: each request runs on the HTTP server's handler thread; the
 * current RPC context and the log capture are per thread. The method table
 * is read-only after creation; set the server object and observers before
 * the server is attached. Neither program creates an RPC server. */
#ifndef NET_VORPCSERVER_H
#define NET_VORPCSERVER_H

#include "core/voobj.h"
#include "net/vohttpserver.h"
#include "net/vorpc.h"

#define VORPCSERVER_BODY_MAX (16 << 20)    /* default cap of one request body */
#define VORPCSERVER_BODY_BUDGET (64 << 20) /* default cap of the bodies held at once */
#define VORPCSERVER_BODY_CEILING (1 << 30) /* no per-request cap goes above this */
#define VORPCSERVER_RETRY_AFTER "5"        /* seconds, sent with a 503 */
#define VORPCSERVER_VALUE_MAX 1024      /* a decoded query-string value */
#define VORPCSERVER_COOKIE_MAX 160      /* a decoded cookie value */

/* Encoding bits of a request (kept in the context). */
enum VoRPCEncoding {
    VORPC_ENC_REST = 1,      /* arguments from the query string */
    VORPC_ENC_BODY = 2,      /* arguments from the POST body */
    VORPC_ENC_JSON = 4,      /* reply as JSON */
    VORPC_ENC_SOAP = 8,      /* SOAP request and reply */
    VORPC_ENC_XML = 16,      /* reply as for SOAP; faults with status 200 */
    VORPC_ENC_PKTM_OUT = 0x20,
    VORPC_ENC_PKTM_IN = 0x40,
};

struct VoRPCParam;

/* 0 accepts; any other result fails the call with it. */
typedef int (*VoRPCValidatorFn)(const VoRPCMethod *method, const VoRPCParam *param,
                                VoRPCContext *context, VoRPCEnvelope *request,
                                const char *value);
/* 0 on success; BRERR_HANDLED when it answered the HTTP request itself; a positive
 * service fault code or a negative library code on failure. */
typedef int (*VoRPCHandlerFn)(const VoRPCMethod *method, VoRPCContext *context,
                              VoRPCEnvelope *request, VoRPCEnvelope *response);

#define VORPC_PARAM_REQUIRED 0x1
#define VORPC_PARAM_FROM_REQUEST 0x2 /* "X-ZEVALTOKEN" for "valtoken", else a cookie */
#define VORPC_METHOD_NO_ACL 0x1

/* A parameter table ends with a NULL name. */
struct VoRPCParam {
    const char *name;
    const char *defaultValue;
    int flags;
    VoRPCValidatorFn validator;
};

/* A method table ends with a NULL name. */
struct VoRPCMethod {
    const char *name;
    int flags;
    const VoRPCParam *params;
    VoRPCHandlerFn handler;
};

/* Slot 3 of each of these is what the server calls. */
struct IVoRPCAccessChecker : IVoObj {
    /* 0 allows; a negative refusal becomes fault 606. */
    virtual int check(const VoRPCMethod *method, VoRPCContext *context, VoRPCEnvelope *request,
                      VoRPCEnvelope *response) = 0;
};
struct IVoRPCInvocationObserver : IVoObj {
    virtual int notify(const VoRPCMethod *method, VoRPCContext *context, VoRPCEnvelope *request,
                       VoRPCEnvelope *response) = 0;
};
struct IVoRPCAccessLogObserver : IVoObj {
    /* BRERR_HANDLED suppresses the access-log line. */
    virtual int record(VoRPCContext *context, VoRPCEnvelope *request, VoRPCEnvelope *response,
                       IVoMap *record) = 0;
};

struct IVoRPCServer : IVoHTTPServerHandler {
    virtual int setServerObject(IVoObj *object) = 0;
    /* One new reference, or NULL. */
    virtual IVoObj *getServerObject() = 0;
    virtual int handleRequestEx(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                                IVoHTTPServerResponse *response,
                                IVoRPCInvocationObserver *observer) = 0;
    virtual int setObserver(IVoRPCAccessLogObserver *observer) = 0;
};

/* What one server accepts, fixed where it is made. Zero fields take the
 * defaults. */
struct VoRPCServerLimits {
    int64_t bodyMax;    /* one request body; larger: 413. Default VORPCSERVER_BODY_MAX,
                         * at most VORPCSERVER_BODY_CEILING */
    int64_t bodyBudget; /* request bodies held at once by all calls; beyond: 503.
                         * Default VORPCSERVER_BODY_BUDGET */
    /* Origins ("scheme://host[:port]", compared exactly) whose pages may read
     * replies: a NULL-terminated list, copied; NULL lists none. "*" and
     * "null" are never honoured. */
    const char *const *allowedOrigins;
};

/* A new server over the creator's method table (not copied; it must outlive
 * the server), an optional access checker (referenced) and the limits
 * (NULL: the defaults, no origin listed). 0 or BRERR_NOMEM. */
int VoRPCServer__newEx(IVoRPCServer **out, const VoRPCMethod *methods,
                       IVoRPCAccessChecker *checker, const VoRPCServerLimits *limits);
/* VoRPCServer__newEx with the default limits. */
int VoRPCServer__new(IVoRPCServer **out, const VoRPCMethod *methods,
                     IVoRPCAccessChecker *checker);
/* Bytes of request bodies the server's calls hold right now (0 when idle);
 * BRERR_INVAL for a server not made here. */
int64_t VoRPCServer__bodyBytesHeld(IVoRPCServer *server);

/* The encoding named by the first path segment between two '/' that is a
 * case-insensitive prefix of "rest", "json", "soap", "xml" or "pktm"
 * (compared over the segment's own length); `def` when none is. */
int VoRPCServer__getEncoding(const char *path, int def);

/* The namespace URI of the "ze" prefix in replies and faults. */
#define VORPCSERVER_NAMESPACE "http://www.quillbox.example/2008/schema/ze"

#endif
