/* The service call object and the service's error codes. */
#include "net/vorpcgeneric.h"

#include <stdio.h>
#include <new>
#include <string.h>

#include "core/brlog.h"
#include "core/brstr.h"
#include "net/brhttp.h"
#include "net/brxml.h"

#define TAG "VORPC"

/* ---- service error codes ------------------------------------------------ */

namespace {
struct SvcErrorText {
    int code;
    const char *text;
};

const SvcErrorText kSvcErrors[] = {
    {400, "Unspecified client error"},
    {500, "Unspecified server error"},
    {600, "Invalid argument"},
    {601, "Out of range"},
    {602, "Not implemented"},
    {606, "Not authorized"},
    {607, "Timeout Occurred"},
    {608, "A temporary failure occurred"},
    {800, "No such user"},
    {801, "No such device"},
    {802, "No such service"},
    {803, "No such album"},
    {804, "No such file"},
    {805, "Permission denied"},
    {806, "Not available"},
    {807, "Storage offline"},
    {808, "File Exists"},
    {809, "Named file does not exist"},
    {810, "User record already exists"},
    {811, "User hasn't validate email"},
    {812, "Name too long"},
    {813, "Password not set"},
    {814, "Failed to delete"},
    {815, "Service Expired"},
    {816, "Service Needs Setup"},
    {817, "Insufficient Space or Too Big"},
    {818, "Request is not supported"},
    {819, "Failed to provision requested feature"},
    {820, "Necessary feature is not provisioned"},
    {821, "Active Copy already exists"},
    {822, "Invalid name"},
    {823, "Printer Driver Unknown"},
    {824, "Not Authorized for Google Cloud Print"},
    {825, "Limit Reached"},
    {826, "Invalid Token"},
    {890, "Upload is still pending"},
};
} // namespace

const char *VoRPC__errorString(int code)
{
    for (const SvcErrorText &e : kSvcErrors)
        if (e.code == code)
            return e.text;
    if (code <= 0)
        return brstrerror(code);
    if (code < 100)
        return brstrerror(-code);
    return "UNSPECIFIED VOERRCODE!";
}

int VoSvcError__toBRErr(int code)
{
    switch (code) {
    case VOSVC_ERR_NOT_AUTHORIZED:
        return BRERR_NOTAUTH;
    case VOSVC_ERR_FILE_EXISTS:
        return BRERR_EXISTS;
    case VOSVC_ERR_NAME_TOO_LONG:
        return BRERR_NAMETOOLONG;
    case VOSVC_ERR_NO_SPACE:
        return BRERR_NOSPACE;
    case VOSVC_ERR_INVALID_NAME:
        return BRERR_INVAL;
    default:
        return code <= 0 ? code : -code;
    }
}

/* ---- construction ------------------------------------------------------- */

int VoRPCGeneric::init() { return ensureResultMap(); }

// Stores the event manager and SoapAction flags before setURL, because setURL builds the SOAP
// client from em_ and actionFlags_; calling setURL first would give the client the old values.
int VoRPCGeneric::init(IVoURL *url, brem_t *em, const char *authorization, IVoHTTPConnPool *pool,
                       unsigned soapActionFlags)
{
    em_ = em;
    actionFlags_ = soapActionFlags;
    return setURL(url, authorization, pool);
}

// Any URL parse failure other than out-of-memory is folded into BRERR_INVAL, while the warning
// still logs the parser's own code.
int VoRPCGeneric::init(const char *url, brem_t *em, const char *authorization,
                       IVoHTTPConnPool *pool, unsigned soapActionFlags)
{
    VoRef<IVoURL> u;
    int r = url ? VoURL__new(u.out(), url) : BRERR_INVAL;
    if (r < 0) {
        brlog(TAG, BRLOG_WARNING, "Bad service URL: %d", r);
        return r == BRERR_NOMEM ? r : BRERR_INVAL;
    }
    // The IVoURL overload retains the URL itself, so the local reference may drop on return.
    return init(u.get(), em, authorization, pool, soapActionFlags);
}

// Carries over only the URL and pool, not the event manager, authorisation text or flags of other;
// when other has no URL the result waits for setURL.
int VoRPCGeneric::init(VoRPCGeneric &other)
{
    if (!other.url_)
        return init();
    return init(other.url_.get(), nullptr, nullptr, other.pool_.get(), 0);
}

int VoRPCGeneric::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

// Idempotent: the map made here is reused by every later setURL and call, which reset it rather
// than make a new one.
int VoRPCGeneric::ensureResultMap()
{
    if (result_)
        return 0;
    VoMap *m = nullptr;
    int r = VoMap__new(&m, nullptr, VORPC_RESULT_ARENA, VORPC_RESULT_ARENA, nullptr);
    if (r < 0)
        return r;
    // Adds VOMAP_ORDERED while keeping whatever flags VoMap__new set.
    m->setFlags(m->getFlags() | VOMAP_ORDERED);
    result_.reset(m);
    return 0;
}

// Parse failures are folded as in init, and the code is also stored in status_, so later calls
// answer it instead of running against the old client.
int VoRPCGeneric::setURL(const char *url, const char *authorization, IVoHTTPConnPool *pool)
{
    VoRef<IVoURL> u;
    int r = url ? VoURL__new(u.out(), url) : BRERR_INVAL;
    if (r < 0)
        return status_ = (r == BRERR_NOMEM ? r : BRERR_INVAL);
    return setURL(u.get(), authorization, pool);
}

int VoRPCGeneric::setURL(IVoURL *url, const char *authorization, IVoHTTPConnPool *pool)
{
    if (!url)
        return status_ = BRERR_INVAL;
    // The result map is made before anything else changes, so a memory failure here leaves url_,
    // pool_ and soap_ untouched.
    int r = ensureResultMap();
    if (r < 0)
        return status_ = r;
    url_ = VoRef<IVoURL>::retain(url); /* retained first: `url` may be our own */
    // The old client is dropped before the new one is built; if vo__make fails below, soap_ stays
    // empty and status_ holds the failure.
    soap_.reset();
    // A NULL pool keeps the previous pool_, so a new endpoint can be set without losing the pool.
    if (pool)
        pool_ = VoRef<IVoHTTPConnPool>::retain(pool);
    VoRef<VoSoap> s;
    r = vo__make(s.out(), url_.get(), em_, authorization, pool_.get(), actionFlags_);
    if (r < 0)
        return status_ = r;
    // Settings made through the setters while there was no client are replayed on the new one, so
    // their order relative to setURL does not matter.
    s->setSoapTypes(soapTypes_);
    s->setDataFilter(filter_);
    s->setTimeouts(ctimeout_, wtimeout_, rtimeout_);
    s->setResendUnanswered(resend_);
    soap_.reset(s.release());
    return status_ = 0;
}

// Without a client the text is not stored anywhere, so it is not applied by a later setURL.
int VoRPCGeneric::setAuthorization(const char *text)
{
    return soap_ ? soap_->setAuthorization(text) : BRERR_BADSTATE;
}

// Kept in a field as well as forwarded, so a later setURL hands the same table to its new client;
// the data filter, time-outs and resend setting below follow the same pattern.
void VoRPCGeneric::setSoapTypes(const VoSoapType *table)
{
    soapTypes_ = table;
    if (soap_)
        soap_->setSoapTypes(table);
}

void VoRPCGeneric::setDataFilter(const VoCommandParserDataFilter *filter)
{
    filter_ = filter;
    if (soap_)
        soap_->setDataFilter(filter);
}

// Before any call the field initialisers give 30000 ms connect, -1 write and 30000 ms read.
void VoRPCGeneric::setTimeouts(int connectMs, int writeMs, int readMs)
{
    ctimeout_ = connectMs;
    wtimeout_ = writeMs;
    rtimeout_ = readMs;
    if (soap_)
        soap_->setTimeouts(connectMs, writeMs, readMs);
}

int VoRPCGeneric::abort() { return soap_ ? soap_->abort() : BRERR_BADSTATE; }

void VoRPCGeneric::setResendUnanswered(bool on)
{
    resend_ = on;
    if (soap_)
        soap_->setResendUnanswered(on);
}

// False when there is no client.
bool VoRPCGeneric::lastCallResent() const { return soap_ && soap_->resent(); }

// Returns a new reference that the caller must release.
IVoHTTPConnPool *VoRPCGeneric::getPool()
{
    return vo__retain(pool_.get());
}

int VoRPCGeneric__new(IVoURL *url, VoRPCGeneric **out)
{
    // Invalid arguments leave *out as it was; otherwise it is cleared before anything is made.
    if (!out || !url)
        return BRERR_INVAL;
    *out = nullptr;
    VoRef<IVoHTTPConnPool> pool;
    // A missing default pool is not an error: the object is still made, and its client connects
    // without a pool.
    if (VoHTTPConnPool__getDefault(pool.out()) < 0) {
        brlog(TAG, BRLOG_WARNING, "No Connection Pool Implementation Registered!");
        pool.reset();
    }
    return vo__make(out, url, nullptr, nullptr, pool.get(), 0);
}

/* ---- calls -------------------------------------------------------------- */

/* Copies a va_list of (name, value) texts into a NULL-terminated array;
 * BRERR_TOOMANY for more than VORPC_MAX_PAIRS pairs. */
static int collectPairs(va_list ap, const char **pairs)
{
    // Each name is followed by one value; only a NULL name stops the loop, so a NULL value is
    // stored as given.
    int n = 0;
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (!name)
            break;
        // Checked before storing: with 128 pairs stored, a 129th name answers BRERR_TOOMANY, and
        // the slots 256 and 257 stay free for the closing NULLs.
        if (n >= VORPC_MAX_PAIRS)
            return BRERR_TOOMANY;
        pairs[2 * n] = name;
        pairs[2 * n + 1] = va_arg(ap, const char *);
        n++;
    }
    // Both slots are cleared, so the array ends with a NULL name and a NULL value.
    pairs[2 * n] = nullptr;
    pairs[2 * n + 1] = nullptr;
    return n;
}

int VoRPCGeneric::callArgs(const char *operation, int count, const VoRPCArgument *args)
{
    if (count < 0 || (count > 0 && !args))
        return BRERR_INVAL;
    // A static pair of NULLs stands for "no pairs", so callInternal always receives a pairs array.
    static const char *const none[2] = {nullptr, nullptr};
    return callInternal(operation, count, args, none);
}

int VoRPCGeneric::callPairs(const char *operation, const char *const *pairs)
{
    static const char *const none[2] = {nullptr, nullptr};
    return callInternal(operation, 0, nullptr, pairs ? pairs : none);
}

int VoRPCGeneric::callVa(const char *operation, va_list ap)
{
    // Room for VORPC_MAX_PAIRS pairs plus the closing NULL pair.
    const char *pairs[2 * VORPC_MAX_PAIRS + 2];
    va_list cp;
    // The pairs are read from a copy, so the caller's va_list can still be used after this call.
    va_copy(cp, ap);
    int n = collectPairs(cp, pairs);
    va_end(cp);
    if (n < 0) {
        brlog(TAG, BRLOG_WARNING, "Too many arguments for '%s'", operation ? operation : "");
        return n;
    }
    return callInternal(operation, 0, nullptr, pairs);
}

int VoRPCGeneric__call(VoRPCGeneric *obj, const char *operation, ...)
{
    // Checked before va_start, so a NULL object touches no arguments.
    if (!obj)
        return BRERR_NULLOBJ;
    va_list ap;
    va_start(ap, operation);
    int r = obj->callVa(operation, ap);
    va_end(ap);
    return r;
}

void VoRPCGeneric::logURL(int level)
{
    char path[512];
    // The path is masked by brhttp__maskForLog into a 512-byte buffer before logging; url_ is set
    // whenever a client exists, which every caller of judge needs.
    brhttp__maskForLog(url_->getPath() ? url_->getPath() : "", -1, path, sizeof path);
    brlog(TAG, level, "   URL: %s://%s:%u%s", url_->getScheme(),
          url_->getHost() ? url_->getHost() : "", (unsigned)url_->getPort(), path);
}

/* Steps 4 and 5 of a call: a fault element, or a status outside 2xx, make
 * the call fail with BRERR_FAULT. */
int VoRPCGeneric::judge(const char *operation, int status, int level)
{
    // A string "errorCode" entry decides first: a reply with HTTP 200 that carries an errorCode
    // still fails with BRERR_FAULT.
    VoMapEntry *e = result_->findEntry("errorCode");
    if (e && (votype)e->votype == VOTYPE_CSTR) {
        failed_ = 1;
        brlog(TAG, level, "Soap Fault on '%s':", operation);
        brlog(TAG, level, "   errorCode:        %s", (const char *)e->value);
        const char *d = result_->getString("errorDescription");
        const char *c = result_->getString("errorContext");
        brlog(TAG, level, "   errorDescription: %s", d ? d : "");
        brlog(TAG, level, "   errorContext: %s", c ? c : "");
        logURL(level);
        return BRERR_FAULT;
    }
    // An errorCode of another type is only logged at verbose level, and the HTTP status then
    // decides.
    if (e)
        brlog(TAG, BRLOG_VERBOSE, "'errorCode' of '%s' wasn't a string: 0x%x", operation,
              (unsigned)e->votype);
    // For example 204 passes, while 302 or 500 set failed_ and answer BRERR_FAULT; getErrorCode
    // then answers 400, since no errorCode string exists.
    if (status >= 200 && status <= 299)
        return 0;
    failed_ = 1;
    brlog(TAG, level, "Soap Fault on '%s':", operation);
    brlog(TAG, level, "   HTTP status:      %d", status);
    logURL(level);
    return BRERR_FAULT;
}

int VoRPCGeneric::sendInternal(const char *operation, int count, const VoRPCArgument *args,
                               const char *const *pairs)
{
    // The checks run in order: a failed setURL, no client, an empty operation, then a pending
    // asynchronous completion.
    if (status_ < 0)
        return status_;
    if (!soap_)
        return BRERR_BADSTATE;
    if (!operation || !*operation)
        return BRERR_INVAL;
    if (completion_)
        return BRERR_BUSY;
    // Fault state and status are cleared before sending, so a failure here never reports the
    // previous call's fault.
    failed_ = 0;
    lastStatus_ = 0;
    int r = result_->reset();
    if (r < 0)
        return r;
    r = soap_->send(operation, result_.get(), count, args, pairs);
    // On a send failure lastStatus_ holds the negative code and the map is emptied, so no
    // half-built results stay readable.
    if (r < 0) {
        lastStatus_ = r;
        result_->reset();
        return r;
    }
    // The name is kept for finishCall's judge; snprintf truncates a name longer than
    // VOSOAP_OPNAME_MAX.
    snprintf(sentOp_, sizeof sentOp_, "%s", operation);
    return 0;
}

int VoRPCGeneric::finishCall()
{
    if (!soap_ || !soap_->sent())
        return BRERR_BADSTATE;
    int status = soap_->receive();
    lastStatus_ = status;
    if (status < 0) {
        /* Nothing half-read may pass for a result. */
        result_->reset();
        return status;
    }
    // Synchronous faults are logged at verbose level; asynchronous ones in soapComplete log at
    // info level.
    return judge(sentOp_, status, BRLOG_VERBOSE);
}

bool VoRPCGeneric::callSent() const { return soap_ && soap_->sent(); }

int VoRPCGeneric::sendArgs(const char *operation, int count, const VoRPCArgument *args)
{
    if (count < 0 || (count > 0 && !args))
        return BRERR_INVAL;
    static const char *const none[2] = {nullptr, nullptr};
    return sendInternal(operation, count, args, none);
}

int VoRPCGeneric::sendPairs(const char *operation, const char *const *pairs)
{
    static const char *const none[2] = {nullptr, nullptr};
    return sendInternal(operation, 0, nullptr, pairs ? pairs : none);
}

int VoRPCGeneric::callInternal(const char *operation, int count, const VoRPCArgument *args,
                               const char *const *pairs)
{
    int r = sendInternal(operation, count, args, pairs);
    // A send failure is answered directly, and finishCall is never reached.
    return r < 0 ? r : finishCall();
}

// The preconditions are those of sendInternal, but the reply body goes to out unparsed, so only
// the HTTP status decides; the result map stays empty, and after a failure getErrorCode answers
// 400.
int VoRPCGeneric::callStreamInternal(IVoStream *out, const char *operation, int count,
                                     const VoRPCArgument *args, const char *const *pairs)
{
    if (status_ < 0)
        return status_;
    if (!soap_)
        return BRERR_BADSTATE;
    if (!operation || !*operation || !out)
        return BRERR_INVAL;
    if (completion_)
        return BRERR_BUSY;
    failed_ = 0;
    lastStatus_ = 0;
    result_->reset();
    int status = soap_->callStream(out, operation, count, args, pairs);
    lastStatus_ = status;
    if (status < 0)
        return status;
    if (status >= 200 && status <= 299)
        return 0;
    failed_ = 1;
    return BRERR_FAULT;
}

int VoRPCGeneric::callStream(IVoStream *out, const char *operation, int count,
                             const VoRPCArgument *args)
{
    if (count < 0 || (count > 0 && !args))
        return BRERR_INVAL;
    static const char *const none[2] = {nullptr, nullptr};
    return callStreamInternal(out, operation, count, args, none);
}

int VoRPCGeneric::callStreamVa(IVoStream *out, const char *operation, va_list ap)
{
    const char *pairs[2 * VORPC_MAX_PAIRS + 2];
    va_list cp;
    va_copy(cp, ap);
    int n = collectPairs(cp, pairs);
    va_end(cp);
    // Unlike callVa, exceeding VORPC_MAX_PAIRS answers BRERR_TOOMANY without a log line.
    if (n < 0)
        return n;
    return callStreamInternal(out, operation, 0, nullptr, pairs);
}

// The variable arguments must end with a NULL name, or collectPairs reads past them.
int VoRPCGeneric::callStream(IVoStream *out, const char *operation, ...)
{
    va_list ap;
    va_start(ap, operation);
    int r = callStreamVa(out, operation, ap);
    va_end(ap);
    return r;
}

// Judges an asynchronous reply at info level, then hands the final code to the waiting completion
// object, if there is one.
int VoRPCGeneric::soapComplete(IVoObj *caller, const char *method, int status)
{
    const char *op = method ? method : "";
    brlog("SVCND", BRLOG_VERBOSE2, "+++ SOAP COMPLETE '%s' %d +++!", op, status);
    lastStatus_ = status;
    int r = status;
    // A negative status skips judging and goes to the completion unchanged, and failed_ keeps
    // whatever value it had.
    if (status >= 0) {
        failed_ = 0;
        r = result_ ? judge(op, status, BRLOG_INFO) : BRERR_BADSTATE;
    }
    // completion_ is emptied before the callback, so the object no longer answers BRERR_BUSY and
    // the callback may start a new call; the local reference keeps the completion object alive
    // meanwhile.
    VoRef<IVoSoapComplete> c(completion_.release());
    if (c)
        c->soapComplete(this, op, r);
    return r;
}

/* ---- results ------------------------------------------------------------ */

const char *VoRPCGeneric::getArgmentByName(const char *name)
{
    // Only string entries are answered; the pointer lives in the result map and becomes invalid
    // when the next call resets it.
    if (!result_ || !name)
        return nullptr;
    VoMapEntry *e = result_->findEntry(name);
    if (!e)
        return nullptr;
    if ((votype)e->votype != VOTYPE_CSTR) {
        brlog(TAG, BRLOG_VERBOSE2, "RPC::getArgmentByName('%s') wasn't a string: 0x%x!", name,
              (unsigned)e->votype);
        return nullptr;
    }
    return (const char *)e->value;
}

uint32_t VoRPCGeneric::getArgmentUInt(const char *name)
{
    // A missing or non-string result reads as 0, which cannot be told apart from a real "0".
    const char *s = getArgmentByName(name);
    return s ? brstrtoul(s, nullptr, 0) : 0;
}

uint64_t VoRPCGeneric::getArgmentUInt64(const char *name)
{
    const char *s = getArgmentByName(name);
    return s ? brstrtoull(s, nullptr, 0) : 0;
}

IVoIter *VoRPCGeneric::getArgmentIterator(const char *name)
{
    if (!result_ || !name)
        return nullptr;
    VoMapEntry *e = result_->findEntry(name);
    void *out = nullptr;
    // The entry's type is checked before getAs supplies a referenced iterator; a mismatch is
    // logged only when the entry exists.
    if (!e || (votype)e->votype != VOTYPE_IID_IVOITER ||
        result_->getAs(name, VOTYPE_IID_IVOITER, &out) < 0) {
        if (e)
            brlog(TAG, BRLOG_VERBOSE2, "RPC::getArgmentIterator('%s') wasn't an iterator: 0x%x!",
                  name, (unsigned)e->votype);
        return nullptr;
    }
    return static_cast<IVoIter *>(out);
}

IVoMap *VoRPCGeneric::getArgmentMap(const char *name)
{
    if (!result_ || !name)
        return nullptr;
    VoMapEntry *e = result_->findEntry(name);
    void *out = nullptr;
    // Same checks as getArgmentIterator, for map results.
    if (!e || (votype)e->votype != VOTYPE_IID_IVOMAP ||
        result_->getAs(name, VOTYPE_IID_IVOMAP, &out) < 0) {
        if (e)
            brlog(TAG, BRLOG_VERBOSE2, "RPC::getArgmentMap('%s') wasn't a map: 0x%x!", name,
                  (unsigned)e->votype);
        return nullptr;
    }
    return static_cast<IVoMap *>(out);
}

void VoRPCGeneric::getArgmentMaps(const char *listName, const char *itemName,
                                  std::vector<VoRef<IVoMap>> *out)
{
    // First shape: the list is an iterator, and each element that is an object answering the map
    // interface is appended.
    VoRef<IVoIter> it(getArgmentIterator(listName));
    if (it) {
        for (;;) {
            int t = -1;
            void *v = nullptr;
            if (it->next(&t, &v) < 0)
                break;
            // Elements that are not objects, or are NULL, are skipped.
            if (!votype__isObject((votype)t) || !v)
                continue;
            VoRef<IVoObj> element(static_cast<IVoObj *>(v)); /* next gave a reference */
            VoRef<IVoMap> m;
            // An element that is no map is released when element goes out of scope.
            if (m.query(element.get(), VOTYPE_IID_IVOMAP) == 0)
                out->push_back(std::move(m));
        }
        return;
    }
    // Second shape: no iterator, but a map holding one element under itemName; t is preset to ask
    // for a map.
    VoRef<IVoMap> list(getArgmentMap(listName));
    if (!list)
        return;
    VoRef<IVoMap> one;
    int t = (int)VOTYPE_IID_IVOMAP;
    if (list->get(itemName, &t, (void **)one.out()) == 0 && one)
        out->push_back(std::move(one));
}

IVoMap *VoRPCGeneric::getArguments()
{
    if (!result_)
        return nullptr;
    return vo__retain(result_.get());
}

int VoRPCGeneric::getErrorCode()
{
    // -1 marks that the last call did not fail.
    if (!failed_)
        return -1;
    const char *s = result_ ? result_->getString("errorCode") : nullptr;
    // A failure without an errorCode string, such as an HTTP 500 with a plain body, reports
    // VOSVC_ERR_CLIENT (400).
    return s ? (int)brstrtol(s, nullptr, 0) : VOSVC_ERR_CLIENT;
}

int VoRPCGeneric::getBRError()
{
    // The 400 default of getErrorCode therefore becomes -400 for failures decided by the HTTP
    // status.
    return failed_ ? VoSvcError__toBRErr(getErrorCode()) : 0;
}

namespace {
/* Bounded output of getErrorXML; a piece that does not fit marks it full. */
struct XMLOut {
    // size counts the whole buffer including the terminator; n is the number of bytes written so
    // far.
    char *buf;
    int size, n;
    bool full;
    void put(const char *p, int len)
    {
        // One byte is always kept for the terminator: with size 16 and n 10, a 6-byte piece sets
        // full and a 5-byte piece fits; once full, even pieces that would fit are dropped.
        if (full || len > size - 1 - n) {
            full = true;
            return;
        }
        memcpy(buf + n, p, (size_t)len);
        n += len;
    }
    void puts(const char *s) { put(s, (int)strlen(s)); }
    // Always reports success to brxml_escapeToWriter, because overflow is recorded in full
    // instead.
    static int writer(void *ctx, const char *p, int len)
    {
        static_cast<XMLOut *>(ctx)->put(p, len);
        return 0;
    }
    void escaped(const char *s)
    {
        // NULL and empty texts write nothing.
        if (s && *s)
            brxml_escapeToWriter(s, writer, this);
    }
};
} // namespace

int VoRPCGeneric::getErrorXML(char *buf, int size, const char *extra)
{
    if (!failed_)
        return BRERR_UNSPECIFIED;
    if (!buf || size <= 0)
        return BRERR_NOSPACE;
    // failed_ is set only in judge or the stream path, both of which run with a result map, so
    // result_ exists here.
    const char *d = result_->getString("errorDescription");
    const char *c = result_->getString("errorContext");
    char code[16];
    // The numeric getErrorCode value, 400 when the reply had no errorCode.
    snprintf(code, sizeof code, "%d", getErrorCode());
    XMLOut o{buf, size, 0, false};
    o.puts("<ZeError><errorCode>");
    o.puts(code);
    o.puts("</errorCode><errorDescription>");
    // The description defaults to "Unknown Error"; the context and extra are written back to back
    // inside the one errorContext element.
    o.escaped(d ? d : "Unknown Error");
    o.puts("</errorDescription><errorContext>");
    o.escaped(c);
    o.escaped(extra);
    o.puts("</errorContext></ZeError>");
    // On overflow buf is emptied rather than left holding a truncated element.
    if (o.full) {
        buf[0] = 0;
        return BRERR_NOSPACE;
    }
    // The returned length excludes the terminator.
    buf[o.n] = 0;
    return o.n;
}

void VoRPCGeneric::logFailure(const char *tag, int level, const char *operation)
{
    // Works without a result map, logging "Unknown Error"; the context line appears only when a
    // context string exists.
    const char *d = result_ ? result_->getString("errorDescription") : nullptr;
    const char *c = result_ ? result_->getString("errorContext") : nullptr;
    if (operation)
        brlog(tag, level, "FAILED %s RPC: %d '%s'", operation, getErrorCode(),
              d ? d : "Unknown Error");
    else
        brlog(tag, level, "FAILED RPC: %d '%s'", getErrorCode(), d ? d : "Unknown Error");
    if (c)
        brlog(tag, level, "   Context:     %s", c);
}
