/* The service call object: every part of the system calls an operation of
 * the service through a VoRPCGeneric (log tag "VORPC"). It holds the
 * endpoint URL, a SOAP / binary-message client (net/vosoap.h) and the
 * result map of the last call; the caller reads results by name, or the
 * service's fault (error code, description, context) when the call failed.
 *
 * A call answers 0; BRERR_FAULT when the reply carried a service fault ("errorCode")
 * or had an HTTP status outside 200..299; another negative code for a
 * transport failure or a reply that could not be read, and then the result
 * map is empty. Results stay valid until the next call on the same object.
 *
 * Also here: the service's error codes (VoSvcError) with their texts and
 * their mapping onto brerr_e codes.
 *
 * A call object is used by one thread at a time; only its reference count is
 * interlocked.
 *
 * Prefixes: VoRPC__. */
#ifndef NET_VORPCGENERIC_H
#define NET_VORPCGENERIC_H

#include <stdarg.h>
#include <stdint.h>

#include <vector>

#include "core/brevent.h"
#include "core/voiter.h"
#include "core/vomap.h"
#include "core/voobj.h"
#include "core/vostream.h"
#include "core/vourl.h"
#include "net/vohttpconnpool.h"
#include "net/vosoap.h"

/* The service's error codes. */
enum VoSvcError {
    VOSVC_ERR_CLIENT = 400,
    VOSVC_ERR_SERVER = 500,
    VOSVC_ERR_INVALID_ARGUMENT = 600,
    VOSVC_ERR_OUT_OF_RANGE = 601,
    VOSVC_ERR_NOT_IMPLEMENTED = 602,
    VOSVC_ERR_NOT_AUTHORIZED = 606,
    VOSVC_ERR_TIMEOUT = 607,
    VOSVC_ERR_TEMPORARY = 608,
    VOSVC_ERR_NO_SUCH_USER = 800,
    VOSVC_ERR_NO_SUCH_DEVICE = 801,
    VOSVC_ERR_NO_SUCH_SERVICE = 802,
    VOSVC_ERR_NO_SUCH_ALBUM = 803,
    VOSVC_ERR_NO_SUCH_FILE = 804,
    VOSVC_ERR_PERMISSION_DENIED = 805,
    VOSVC_ERR_NOT_AVAILABLE = 806,
    VOSVC_ERR_STORAGE_OFFLINE = 807,
    VOSVC_ERR_FILE_EXISTS = 808,
    VOSVC_ERR_NAMED_FILE_MISSING = 809,
    VOSVC_ERR_USER_EXISTS = 810,
    VOSVC_ERR_EMAIL_NOT_VALIDATED = 811,
    VOSVC_ERR_NAME_TOO_LONG = 812,
    VOSVC_ERR_PASSWORD_NOT_SET = 813,
    VOSVC_ERR_DELETE_FAILED = 814,
    VOSVC_ERR_SERVICE_EXPIRED = 815,
    VOSVC_ERR_SERVICE_NEEDS_SETUP = 816,
    VOSVC_ERR_NO_SPACE = 817,
    VOSVC_ERR_NOT_SUPPORTED = 818,
    VOSVC_ERR_PROVISION_FAILED = 819,
    VOSVC_ERR_NOT_PROVISIONED = 820,
    VOSVC_ERR_ACTIVE_COPY_EXISTS = 821,
    VOSVC_ERR_INVALID_NAME = 822,
    VOSVC_ERR_PRINTER_DRIVER_UNKNOWN = 823,
    VOSVC_ERR_NOT_AUTHORIZED_GCP = 824,
    VOSVC_ERR_LIMIT_REACHED = 825,
    VOSVC_ERR_INVALID_TOKEN = 826,
    VOSVC_ERR_UPLOAD_PENDING = 890,
};

/* The text of a service error code; for other values the brstrerror text of
 * the code (0 or negative) or of its negation (1..99), else
 * "UNSPECIFIED VOERRCODE!". Never NULL. */
const char *VoRPC__errorString(int code);

/* A service fault code as a brerr_e code: 606 BRERR_NOTAUTH, 808 BRERR_EXISTS, 812 BRERR_NAMETOOLONG,
 * 817 BRERR_NOSPACE, 822 BRERR_INVAL, any other code n -n. 0 or negative codes stay as they
 * are. */
int VoSvcError__toBRErr(int code);

/* Receives the end of an asynchronous call. */
struct IVoSoapComplete : IVoObj {
    virtual int soapComplete(IVoObj *caller, const char *method, int status) = 0;
};

/* The result-map arena's block size. */
#define VORPC_RESULT_ARENA 4096
/* Most (name, value) pairs a pair-form call takes. */
#define VORPC_MAX_PAIRS 128

class VoRPCGeneric final : public IVoSoapComplete {
public:
    /* Made by vo__make(&g, ...) (or VoRPCGeneric__new) with one of the
     * init forms below; each answers 0, BRERR_INVAL for a NULL URL or one
     * that does not parse, or BRERR_NOMEM, and then nothing is made. */
    VoRPCGeneric() = default;
    /* No URL yet: calls answer BRERR_BADSTATE until setURL. */
    int init();
    int init(IVoURL *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
             unsigned soapActionFlags);
    int init(const char *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
             unsigned soapActionFlags);
    /* The same URL and pool as other; no authorisation, SoapAction flags 0. */
    int init(VoRPCGeneric &other);
    VoRPCGeneric(const VoRPCGeneric &) = delete;
    VoRPCGeneric &operator=(const VoRPCGeneric &) = delete;

    VOOBJ_REFCOUNT_IMPL();
    /* Answers only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    int soapComplete(IVoObj *caller, const char *method, int status) override;

    /* (Re)initialise for a URL: a new SOAP client with the event manager,
     * the authorisation text, the pool (kept when NULL is given) and the
     * flags; the element kinds, data filter and time-outs set earlier stay.
     * 0, BRERR_INVAL for a URL that does not parse, or BRERR_NOMEM; after a
     * failure every call answers that code until a setURL succeeds. */
    int setURL(const char *url, const char *authorization, IVoHTTPConnPool *pool);
    int setURL(IVoURL *url, const char *authorization, IVoHTTPConnPool *pool);
    /* Sent as "Basic " + text; NULL sends none. */
    int setAuthorization(const char *text);
    /* The table (caller's, must outlive the object) stays in force for later
     * calls; NULL removes it. */
    void setSoapTypes(const VoSoapType *table);
    void setDataFilter(const VoCommandParserDataFilter *filter);
    /* For a connection the client makes itself (no pool): ms, -1 = none. */
    void setTimeouts(int connectMs, int writeMs, int readMs);
    /* Shuts the socket of the running call's connection down (any thread). */
    int abort();
    /* VoSoap::setResendUnanswered for this object's calls (off by
     * default): the caller takes the answer of a second try for its own.
     * lastCallResent: whether the last call went a second time. */
    void setResendUnanswered(bool on);
    bool lastCallResent() const;

    IVoURL *getURL() { return url_.get(); }
    /* Referenced, or NULL. */
    IVoHTTPConnPool *getPool();
    int getLastStatus() const { return lastStatus_; }

    /* Calls. Pairs: (name, value) texts ended by a NULL name. */
    int callArgs(const char *operation, int count, const VoRPCArgument *args);
    int callVa(const char *operation, va_list pairs);
    int callPairs(const char *operation, const char *const *pairs);
    /* A call in two halves, so that the caller can do other work while the
     * service answers (the next file's record asked for while a file's
     * bytes go, over another connection of the pool): sendArgs (sendPairs)
     * puts the request on the wire (0, or the failure callArgs (callPairs)
     * would answer, and then nothing waits); finishCall waits for its reply and answers as
     * callArgs does, with the results readable as after it
     * (BRERR_BADSTATE when nothing was sent). Another call made before
     * finishCall drops the reply (its connection is closed), as does the
     * object's end. */
    int sendArgs(const char *operation, int count, const VoRPCArgument *args);
    int sendPairs(const char *operation, const char *const *pairs);
    int finishCall();
    /* Whether a sent call waits for finishCall. */
    bool callSent() const;
    /* The reply body is copied to `out` instead of being parsed: 0 or the
     * negative error (a status outside 200..299 is BRERR_FAULT). */
    int callStream(IVoStream *out, const char *operation, int count, const VoRPCArgument *args);
    int callStreamVa(IVoStream *out, const char *operation, va_list pairs);
    int callStream(IVoStream *out, const char *operation, ...);

    /* Results of the last call. Texts belong to the result map. */
    const char *getArgmentByName(const char *name);
    uint32_t getArgmentUInt(const char *name);
    uint64_t getArgmentUInt64(const char *name);
    /* Referenced, or NULL. */
    IVoIter *getArgmentIterator(const char *name);
    IVoMap *getArgmentMap(const char *name);
    /* The maps of the list result `listName`, each referenced, appended to
     * out in order; elements that are no map are passed over. A list of one
     * may come as a map holding its element under `itemName`, as replies
     * without type hints do. Nothing is appended when there is no such
     * result. */
    void getArgmentMaps(const char *listName, const char *itemName,
                        std::vector<VoRef<IVoMap>> *out);
    IVoMap *getArguments();

    /* -1 when the last call did not fail; else its "errorCode" (400 when
     * there is none). */
    int getErrorCode();
    /* 0 when the last call did not fail; else the error code as a brerr_e
     * code (VoSvcError__toBRErr). */
    int getBRError();
    /* BRERR_UNSPECIFIED when the last call did not fail; else the length of
     * the ZeError element (texts XML-escaped) written into buf, or
     * BRERR_NOSPACE when it does not fit (buf then holds ""). */
    int getErrorXML(char *buf, int size, const char *extra);
    void logFailure(const char *tag, int level, const char *operation);

private:
    int ensureResultMap();
    int callInternal(const char *operation, int count, const VoRPCArgument *args,
                     const char *const *pairs);
    int sendInternal(const char *operation, int count, const VoRPCArgument *args,
                     const char *const *pairs);
    int callStreamInternal(IVoStream *out, const char *operation, int count,
                           const VoRPCArgument *args, const char *const *pairs);
    int judge(const char *operation, int status, int level);
    void logURL(int level);

    VoRef<VoSoap> soap_;
    bool resend_ = false; /* setResendUnanswered */
    VoRef<IVoHTTPConnPool> pool_;
    unsigned actionFlags_ = 0;
    int lastStatus_ = 0;
    VoRef<VoMap> result_;
    int failed_ = 0;
    VoRef<IVoURL> url_;
    brem_t *em_ = nullptr;
    VoRef<IVoSoapComplete> completion_;
    int status_ = 0; /* the last setURL's failure, answered by calls */
    const VoSoapType *soapTypes_ = nullptr;
    const VoCommandParserDataFilter *filter_ = nullptr;
    int ctimeout_ = 30000, wtimeout_ = -1, rtimeout_ = 30000;
    char sentOp_[VOSOAP_OPNAME_MAX + 1] = ""; /* the operation finishCall waits for */
};

/* A call object for the URL over the default connection pool (without one:
 * logged, and no pool). 0, BRERR_INVAL or BRERR_NOMEM. */
int VoRPCGeneric__new(IVoURL *url, VoRPCGeneric **out);

/* Pair form: VoRPCGeneric__call(obj, "getUser", "valtoken", tok, NULL). */
int VoRPCGeneric__call(VoRPCGeneric *obj, const char *operation, ...);

#endif
