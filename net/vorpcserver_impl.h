/* Inside of the RPC server: what its files share (the server's class, a
 * call's record and the request-body budget). Not for users of the server
 * (net/vorpcserver.h is their interface).
 *
 * The server's files, one job each: vorpcserver.cc the request's way
 * through the server (handleRequestEx) and the public constructors;
 * vorpcserver_parse.cc the request parsing (query string, SOAP, binary
 * message) and the body read against the budget; vorpcserver_invoke.cc
 * the argument checks and the invocation with optional log capture;
 * vorpcserver_reply.cc the replies and fault replies in every encoding,
 * and the access log. */
#ifndef NET_VORPCSERVER_IMPL_H
#define NET_VORPCSERVER_IMPL_H

#include "net/vorpcserver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/brhash.h"
#include "core/brlog.h"
#include "core/brsecret.h"
#include "core/brstr.h"
#include "core/brthread.h"
#include "core/brthreadpool.h"
#include "core/brutf8.h"
#include "core/vodeflatewriter.h"
#include "core/vomap.h"
#include "core/vomemstream.h"
#include "net/brxml.h"
#include "net/vodiag.h"
#include "net/vopktconvrpcpath.h"
#include "net/vopktmessage.h"
#include "net/vorpcgeneric.h"
#include "net/vosoap.h"

#define TAG "RPCSRV"
#define SOAP_ENV_NS "http://schemas.xmlsoap.org/soap/envelope/"

namespace vorpcserver {

/* Bytes of request bodies held by the calls of one server. */
class BodyBudget {
public:
    void setCap(int64_t cap) { cap_ = cap; } /* before any call */
    /* Takes n bytes: false when that would go above the cap. */
    bool take(int64_t n)
    {
        int64_t cur = held_.load();
        do {
            if (n > cap_ - cur)
                return false;
        } while (!held_.compare_exchange_weak(cur, cur + n));
        return true;
    }
    void give(int64_t n) { held_.fetch_sub(n); }
    int64_t held() const { return held_.load(); }

private:
    int64_t cap_ = VORPCSERVER_BODY_BUDGET;
    std::atomic<int64_t> held_{0};
};

/* One call's share of the budget, given back when the call ends. */
class BodyShare {
public:
    explicit BodyShare(BodyBudget *b) : budget_(b) {}
    ~BodyShare()
    {
        if (n_)
            budget_->give(n_);
    }
    BodyShare(const BodyShare &) = delete;
    BodyShare &operator=(const BodyShare &) = delete;
    bool grow(int64_t more)
    {
        if (!budget_->take(more))
            return false;
        n_ += more;
        return true;
    }

private:
    BodyBudget *budget_;
    int64_t n_ = 0;
};

/* Why a body was refused unread; the status the caller sees. */
enum BodyRefusal { BODY_OK = 0, BODY_TOO_LARGE = 413, BODY_BUSY = 503 };

class VoRPCServer final : public IVoRPCServer {
public:
    /* Takes a reference on checker (NULL: none). */
    int init(const VoRPCMethod *methods, IVoRPCAccessChecker *checker,
             const VoRPCServerLimits *limits)
    {
        if (limits && limits->bodyMax > 0)
            bodyMax_ = limits->bodyMax < VORPCSERVER_BODY_CEILING ? limits->bodyMax
                                                                  : VORPCSERVER_BODY_CEILING;
        if (limits && limits->bodyBudget > 0)
            budget_.setCap(limits->bodyBudget);
        methods_ = methods;
        checker_ = VoRef<IVoRPCAccessChecker>::retain(checker);
        for (const char *const *o = limits ? limits->allowedOrigins : nullptr; o && *o; o++)
            if (strcmp(*o, "*") && strcmp(*o, "null") && **o)
                origins_.emplace_back(*o);
        int rc = brhash__newDefault(&index_, brhash__hashString,
                                    [](const void *a, const void *b) {
                                        return strcmp((const char *)a, (const char *)b);
                                    },
                                    32);
        for (const VoRPCMethod *m = methods_; rc == 0 && m && m->name; m++)
            rc = brhash__put(index_, (void *)m->name, (void *)m);
        return rc;
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVORPCSERVER, IVoRPCServer>,
                          VoIfc<VOTYPE_IID_IVOHTTPSERVERHANDLER, IVoHTTPServerHandler>>(this, iid, out);
    }
    int checkRequest(IVoHTTPServerClient *, IVoHTTPServerRequest *) override { return 0; }
    int handleRequest(IVoHTTPServerClient *c, IVoHTTPServerRequest *r,
                      IVoHTTPServerResponse *w) override
    {
        return handleRequestEx(c, r, w, nullptr);
    }
    int setServerObject(IVoObj *object) override
    {
        server_ = VoRef<IVoObj>::retain(object);
        return 0;
    }
    IVoObj *getServerObject() override { return vo__retain(server_.get()); }
    int handleRequestEx(IVoHTTPServerClient *client, IVoHTTPServerRequest *request,
                        IVoHTTPServerResponse *response,
                        IVoRPCInvocationObserver *observer) override;
    int setObserver(IVoRPCAccessLogObserver *observer) override
    {
        logObserver_ = VoRef<IVoRPCAccessLogObserver>::retain(observer);
        return 0;
    }

    int64_t bodyBytesHeld() const { return budget_.held(); }

private:
    struct Call {
        Call(IVoHTTPServerClient *c, IVoHTTPServerRequest *r, IVoHTTPServerResponse *w,
             BodyBudget *b)
            : client(c), request(r), response(w), body(b)
        {
        }
        IVoHTTPServerClient *client;
        IVoHTTPServerRequest *request;
        IVoHTTPServerResponse *response;
        unsigned flags = 0;
        VoRef<VoRPCEnvelope> env;
        VoRef<VoRPCContext> ctx;
        BodyShare body;           /* the request body's share of the budget */
        int refused = BODY_OK;    /* set when the body was refused unread */
    };
    ~VoRPCServer()
    {
        if (index_)
            brhash__free(index_);
    }
    int readBody(Call &call, char **out);
    bool originAllowed(const char *origin) const;
    int parseQuery(Call &call);
    int parseSoap(Call &call);
    int parsePktm(Call &call);
    int invoke(Call &call, IVoRPCInvocationObserver *observer, const char *valtoken);
    int sendResponse(Call &call, VoRPCEnvelope *resp);
    int sendError(Call &call, int code, const char *log, int status = 0);
    void commonHeaders(Call &call);
    void accessLog(Call &call, VoRPCEnvelope *resp, int status, int fault, const char *msg);
    int makeContext(Call &call);

    const VoRPCMethod *methods_ = nullptr;
    brhash_s *index_ = nullptr;
    VoRef<IVoObj> server_;
    VoRef<IVoRPCAccessLogObserver> logObserver_;
    VoRef<IVoRPCAccessChecker> checker_;
    int64_t bodyMax_ = VORPCSERVER_BODY_MAX;
    BodyBudget budget_;
    std::vector<std::string> origins_; /* read-only after init */
};

} // namespace vorpcserver

#endif
