/* The RPC server over the embedded HTTP server on loopback: one round trip
 * in each encoding, argument rules, faults (valid JSON whatever the request
 * held), log capture for the diagnostics credentials only, CORS for listed
 * origins only, and request bodies under one budget. */
#include "net/vorpcserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/brlog.h"
#include "core/vomap.h"
#include "net/vopktconvrpcpath.h"
#include "net/vodiag.h"
#include "net/vopktmessage.h"
#include "net/votcpserver.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"

using namespace httptest;

namespace {

// Copies the "text" argument back under "echo", or an empty string when it is absent, and sets
// "count" to a fixed "2". Because kEchoParams marks "text" required, a call without it faults with
// ecode 600 before this runs, as FaultsInEachEncoding expects.
int echoHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *req, VoRPCEnvelope *resp)
{
    const char *t = req->getArg("text");
    resp->setString("echo", t ? t : "");
    resp->setString("count", "2");
    return 0;
}

// Reports the token's length as a decimal string, plus its first character, so a test can tell
// which source supplied the token: "Hdr123" gives "6" and "Cookie99" gives "8".
int tokenHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *req, VoRPCEnvelope *resp)
{
    const char *t = req->getArg("valtoken");
    resp->setString("tokenlen", std::to_string(t ? strlen(t) : 0).c_str());
    resp->setString("first", t ? std::string(t, 1).c_str() : "");
    return 0;
}

// A nonzero return becomes the call's fault. The tests expect this 604 back as the SOAP errorCode
// and as the JSON ecode.
int failHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *)
{
    return 604;
}

// Writes one record at BRLOG_VERBOSE2 and one at BRLOG_VERBOSE3. The includelog tests use them to
// check that the level in the query admits the first record and not the second.
int logHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *resp)
{
    brlog("TESTRP", BRLOG_VERBOSE2, "inside at seventeen\n");
    brlog("TESTRP", BRLOG_VERBOSE3, "too deep at eighteen\n");
    resp->setString("done", "1");
    return 0;
}

/* Logs what it was given (as a careless handler might) and fails. */
int leakyHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *req, VoRPCEnvelope *)
{
    // The password and valtoken values go into the log unmasked here.
    // CapturedLogMasksTheRequestsSecrets expects the captured copy to hide them anyway. The 604
    // return makes every call through "leaky" a fault that still carries the log.
    const char *t = req->getArg("text"), *pw = req->getArg("password");
    brlog("TESTRP", BRLOG_VERBOSE2, "text '%s' password '%s' token '%s'\n", t ? t : "",
          pw ? pw : "", req->getArg("valtoken") ? req->getArg("valtoken") : "");
    return 604;
}

// Parameter validator: a null or empty value gives 601, which reaches the caller as the fault's
// ecode; any other value gives 0.
int nonEmpty(const VoRPCMethod *, const VoRPCParam *, VoRPCContext *, VoRPCEnvelope *,
             const char *value)
{
    return value && *value ? 0 : 601;
}

// Each table ends with an all-null row. "text" is required; "mode" is optional and defaults to
// "plain".
const VoRPCParam kEchoParams[] = {{"text", nullptr, VORPC_PARAM_REQUIRED, nullptr},
                                  {"mode", "plain", 0, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
// VORPC_PARAM_FROM_REQUEST lets the token come from the X-ZEVALTOKEN header or the valtoken cookie
// as well as from the query, as SessionTokenFromHeaderThenCookie shows. nonEmpty then vets
// whatever value was found.
const VoRPCParam kTokenParams[] = {
    {"valtoken", nullptr, VORPC_PARAM_REQUIRED | VORPC_PARAM_FROM_REQUEST, nonEmpty},
    {nullptr, nullptr, 0, nullptr}};
// Method table, ended by an all-null row. "nohandler" has no handler and is expected to answer
// 500. "fail" and "leaky" always fault, and "fail" is also the one name Denier refuses.
const VoRPCMethod kMethods[] = {{"echo", 0, kEchoParams, echoHandler},
                                {"whoami", 0, kTokenParams, tokenHandler},
                                {"fail", 0, nullptr, failHandler},
                                {"logme", 0, nullptr, logHandler},
                                {"nohandler", 0, nullptr, nullptr},
                                {"leaky", 0, nullptr, leakyHandler},
                                {nullptr, 0, nullptr, nullptr}};

// Access checker that allows every method except "fail", for which it returns BRERR_NOTAUTH; the
// server turns that into ecode 606.
class Denier final : public IVoRPCAccessChecker {
public:
    // The reference counts are constants, so nothing is ever freed through them; the one instance
    // lives as a static in AccessCheckerAndCrossOrigin.
    int upref() override { return 1; }
    int dnref() override { return 1; }
    // Exposes no further interfaces: every lookup gets BRERR_NOENT.
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int check(const VoRPCMethod *m, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *) override
    {
        return strcmp(m->name, "fail") == 0 ? BRERR_NOTAUTH : 0;
    }
};

/* Every case runs behind the test's thread-per-connection server and
 * behind the TCP server component the programs use (its worker pool runs
 * the handlers). */
class RPCServerTest : public ::testing::TestWithParam<bool> {
protected:
    // Builds one HTTP server with the default RPC server registered on the "/svc/" prefix. Tests
    // that need other limits or an access checker unregister it and register their own on the same
    // prefix.
    void SetUp() override
    {
        ASSERT_EQ(0, VoHTTPServer__new(http_.out()));
        ASSERT_EQ(0, VoRPCServer__new(rpc_.out(), kMethods, nullptr));
        ASSERT_EQ(0, http_->registerHandler("/svc/", rpc_.get()));
        if (GetParam()) {
            VoTCPServerLimits limits = {};
            limits.maxConnections = 64;
            limits.workers = 8;
            // Port 0 binds any free loopback port, and the bound port is read back for the peers.
            // The limits allow 64 connections served by 8 workers.
            ASSERT_EQ(0, VoTCPServer__start(http_.get(), "127.0.0.1", 0, &limits, &real_));
            port_ = VoTCPServer__port(real_);
        } else {
            tcp_.reset(new TCPServer(http_.get()));
            port_ = tcp_->port();
        }
    }
    void TearDown() override
    {
        // Stops whichever server this parameter started before releasing the RPC and HTTP servers
        // it dispatches to. real_ stays null in TestServer mode, and tcp_ stays empty in component
        // mode.
        VoTCPServer__stop(real_);
        tcp_.reset();
        rpc_.reset();
        http_.reset();
    }
    std::string send(const std::string &request)
    {
        // Each request goes over a new connection, so no connection state carries from one call to
        // the next.
        Peer p(port_);
        p.send(request);
        return finalResponse(p);
    }
    /* The response after any interim "100 Continue". */
    static std::string finalResponse(Peer &p)
    {
        std::string r = p.readResponse();
        // Compares the first 12 characters, the length of "HTTP/1.1 100", so each interim 100
        // reply is skipped and the next response read. Any other status is returned as it is.
        while (r.compare(0, 12, "HTTP/1.1 100") == 0)
            r = p.readResponse();
        return r;
    }
    std::string post(const std::string &path, const std::string &body,
                     const std::string &headers = "")
    {
        // Content-Length is taken from body.size(), so a binary body holding NUL bytes, such as
        // the pktm message, is sent whole. Extra headers must each end in CRLF, because the blank
        // line follows them directly.
        return send("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + headers + "\r\n" + body);
    }
    static std::string soapCall(const std::string &method, const std::string &args)
    {
        // Wraps args in a SOAP envelope whose body element is the method name under the "ze"
        // prefix. args are inserted verbatim, so callers escape their own XML, as "&lt;hi&gt;"
        // does.
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
               "envelope/\"><s:Body><ze:" +
               method + " xmlns:ze=\"urn:x\">" + args + "</ze:" + method +
               "></s:Body></s:Envelope>";
    }
    // Returns the status line alone, e.g. "HTTP/1.1 200 OK", cut at the first CRLF.
    static std::string status(const std::string &r) { return r.substr(0, r.find("\r\n")); }

    VoRef<IVoHTTPServerExt> http_;
    VoRef<IVoRPCServer> rpc_;
    std::unique_ptr<TCPServer> tcp_;
    // real_ is set only when the parameter selects the component; port_ holds the bound port of
    // whichever server is in use.
    VoTCPServer *real_ = nullptr;
    int port_ = 0;
};

// Runs every TEST_P twice: false uses the test's own TCPServer and true uses the VoTCPServer
// component, and the output names each run accordingly.
INSTANTIATE_TEST_SUITE_P(Accept, RPCServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "TCPServerComponent" : "TestServer");
                         });

// The encoding comes from the path segment after the prefix, and only when a method segment
// follows it; otherwise the default argument comes back, 99 here. The cases show that a short form
// ("j") and upper case are accepted and that an empty segment means REST. They also show that an
// unknown name and a name found only in the query both fall back to the default.
TEST(RPCServerEncoding, FromPathSegments)
{
    struct {
        const char *path;
        int want;
    } cases[] = {
        {"/svc/json/echo", VORPC_ENC_JSON}, {"/svc/SOAP/echo", VORPC_ENC_SOAP},
        {"/svc/xml/echo", VORPC_ENC_XML},   {"/svc/pktm/echo", 0x60},
        {"/svc/rest/echo", VORPC_ENC_REST}, {"/svc/j/echo", VORPC_ENC_JSON},
        {"/svc//echo", VORPC_ENC_REST},     {"/svc/pktm", 99},
        {"/svc/jsonx/echo", 99},            {"/svc/echo?x=/json/", 99},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, VoRPCServer__getEncoding(c.path, 99)) << c.path;
}

TEST_P(RPCServerTest, RoundTripInEveryEncoding)
{
    /* rest: a GET with the method last in the path, answered as JSON. */
    std::string r = send("GET /svc/echo?text=a%20b HTTP/1.1\r\n\r\n");
    // The REST call carries its arguments in the query, where "a%20b" decodes to "a b". The JSON
    // reply comes chunked, so the body is read through unchunk.
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: application/x-javascript;charset=utf-8"));
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"echo\"")) << b;
    EXPECT_NE(std::string::npos, b.find("\"a b\"")) << b;

    /* json: a SOAP body, answered as JSON. */
    r = post("/svc/json/x", soapCall("echo", "<text>&lt;hi&gt;</text>"));
    // The JSON path takes a SOAP body and answers in JSON; the escaped "&lt;hi&gt;" reaches the
    // handler as "<hi>".
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"<hi>\"")) << b;

    /* soap: request and reply envelopes. */
    r = post("/svc/soap/x", soapCall("echo", "<text>one &amp; two</text>"));
    // In SOAP the handler saw "one & two", and the reply escapes it back to "one &amp; two" inside
    // an echoResponse element under the caller's "ze" prefix.
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: text/xml;charset=utf-8"));
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("<ze:echoResponse xmlns:ze=")) << b;
    EXPECT_NE(std::string::npos, b.find("one &amp; two")) << b;
    EXPECT_NE(std::string::npos, b.find("</soapenv:Envelope>")) << b;

    /* xml: written as SOAP. */
    r = post("/svc/xml/x", soapCall("echo", "<text>t</text>"));
    // The "xml" encoding replies in the same SOAP form.
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:echoResponse")) << r;

    /* pktm: binary message both ways. */
    VoRef<VoMap> args;
    // The client builds the pktm body the same way: an argument map is converted to a message,
    // which is then serialized.
    ASSERT_EQ(0, VoMap__new(args.out(), nullptr, 256, 1024, nullptr));
    args->setString("text", "binary", 0);
    VoRef<VoPKTMessage> msg;
    ASSERT_EQ(0, VoPKTMessage__new(msg.out(), nullptr));
    ASSERT_GE(VoPKTConvRPCPath__mapToMessage(args.get(), msg.get()), 0);
    // The first serialize call, given no buffer, returns the size needed; the second fills a
    // string of exactly that size.
    std::string body((size_t)msg->serialize(nullptr, 0), '\0');
    msg->serialize(&body[0], (int)body.size());
    // msg and args are released before the request, so only the bytes in body travel.
    msg.reset();
    args.reset();
    r = post("/svc/pktm/echo", body);
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: application/octet-stream"));
    std::string reply = unchunk(r);
    VoRef<VoPKTMessage> in;
    ASSERT_EQ(0, VoPKTMessage__new(in.out(), nullptr));
    // parseBuffer must consume a positive byte count. The reply is then turned back into a result
    // map, where the handler's "echo" value is found.
    ASSERT_GT(in->parseBuffer(reply.data(), (int64_t)reply.size(), 0), 0);
    VoRef<VoMap> result;
    ASSERT_EQ(0, VoMap__new(result.out(), nullptr, 256, 1024, nullptr));
    ASSERT_GE(VoPKTConvRPCPath__messageToResultMap(in.get(), result.get()), 0);
    ASSERT_NE(nullptr, result->getString("echo"));
    EXPECT_STREQ("binary", result->getString("echo"));
    result.reset();
    in.reset();

    /* A path whose only mention of pktm is its last segment is SOAP. */
    r = post("/svc/pktm", soapCall("echo", "<text>t</text>"));
    // "/svc/pktm" has no segment after "pktm", so the path gives no encoding; the method is taken
    // from the envelope.
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:echoResponse")) << r;
}

TEST_P(RPCServerTest, FaultsInEachEncoding)
{
    std::string r = post("/svc/soap/x", soapCall("fail", ""));
    // A SOAP fault answers 500, with the handler's code in the errorCode element.
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("<ze:errorCode>604</ze:errorCode>")) << b;
    // This fault carries a Content-Length header.
    EXPECT_NE(std::string::npos, r.find("Content-Length: "));

    r = post("/svc/xml/x", soapCall("fail", ""));
    // The same fault under "xml" answers 200 with the fault in the body; only SOAP uses status
    // 500.
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:errorCode>604</ze:errorCode>"));

    r = send("GET /svc/json/nosuch HTTP/1.1\r\n\r\n");
    // An unknown method in JSON answers 500 with ecode 602.
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    EXPECT_NE(std::string::npos, unchunk(r).find("{\"VO-EXCEPTION\": {\"ecode\": 602")) << r;

    // A method with no handler, "echo" without its required "text", and the bare prefix with no
    // method all answer 500. The next two lines pin the ecodes of the last two: 600 and 500.
    for (const char *path : {"/svc/nohandler", "/svc/echo", "/svc/"}) {
        r = send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r)) << path;
    }
    EXPECT_NE(std::string::npos, unchunk(send("GET /svc/echo HTTP/1.1\r\n\r\n")).find("\"ecode\": 600"));
    EXPECT_NE(std::string::npos, unchunk(send("GET /svc/ HTTP/1.1\r\n\r\n")).find("\"ecode\": 500"));

    /* Malformed or hostile bodies get a fault, never a crash. */
    for (const std::string &body :
         {std::string("not xml at all"), std::string("<a><b></a>"), std::string(100000, '<'),
          soapCall(std::string(300, 'm'), "")}) {
        // The bodies are plain text, mismatched tags, 100000 '<' bytes, and an envelope with a
        // 300-character method name. Each must come back as a 500 fault.
        r = post("/svc/soap/x", body);
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r)) << body.substr(0, 40);
    }
    r = post("/svc/pktm/echo", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
    // These eleven bytes sent to the pktm decoder must also come back as a 500 fault.
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    r = send("POST /svc/pktm/echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
    // The declared length needs more than 32 bits, and no body follows; the call only has to fail
    // to succeed.
    EXPECT_NE("HTTP/1.1 200 OK", status(r));
}

TEST_P(RPCServerTest, SessionTokenFromHeaderThenCookie)
{
    // Both sources are present. tokenlen 6 is the length of "Hdr123", so the header wins over the
    // cookie.
    std::string r = send("GET /svc/whoami HTTP/1.1\r\nX-ZEVALTOKEN: Hdr123\r\n"
                         "Cookie: valtoken=Cookie99\r\n\r\n");
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"tokenlen\":\"6\"")) << b;
    // Cookie only, not the first one in the header; tokenlen 8 is the length of "Cookie99".
    r = send("GET /svc/whoami HTTP/1.1\r\nCookie: other=1; valtoken=Cookie99\r\n\r\n");
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"tokenlen\":\"8\"")) << b;
    /* The validator refuses an empty token; none at all is 600. */
    r = send("GET /svc/whoami?valtoken= HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("\"ecode\": 601")) << r;
    // An empty query value counts as found and is passed to nonEmpty, which returns 601. With no
    // source at all, the required check fails first and returns 600.
    r = send("GET /svc/whoami HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("\"ecode\": 600")) << r;
}

// Set as the diagnostics password through VoDiag__init, and sent as the "Authorization: Basic"
// value to unlock the captured log.
const char kDiagAuth[] = "dXNlcjpzZWNyZXQ="; /* user:secret */

TEST_P(RPCServerTest, IncludeLogCapturesTheCallsRecords)
{
    // Each test pairs VoDiag__init with VoDiag__shutdown, so the password does not carry over into
    // the next test.
    ASSERT_EQ(0, VoDiag__init(nullptr, nullptr, kDiagAuth));
    std::string r = send(std::string("GET /svc/logme?includelog=17 HTTP/1.1\r\n"
                                     "Authorization: Basic ") + kDiagAuth + "\r\n\r\n");
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"rpclog\"")) << b;
    // includelog=17 lets the VERBOSE2 record into "rpclog" and keeps the VERBOSE3 record out.
    EXPECT_NE(std::string::npos, b.find("inside at seventeen")) << b;
    EXPECT_EQ(std::string::npos, b.find("too deep at eighteen")) << b;
    // The same call without credentials gets no "rpclog" at all.
    r = send("GET /svc/logme HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string::npos, unchunk(r).find("rpclog"));
    VoDiag__shutdown();
}

/* The log goes back only to a caller with the diagnostics credentials; the
 * others get the same reply without it. */
TEST_P(RPCServerTest, IncludeLogOnlyForTheDiagnosticsCredentials)
{
    // The rows cover no header, a different Basic credential, and the right value under Bearer.
    // They also cover the right value under both "Basic" and lowercase "basic", so the scheme is
    // matched without regard to case. With no password set, neither the right value nor an empty
    // one unlocks anything.
    struct Case {
        const char *password;      /* the diagnostics password set, or NULL */
        const char *authorization; /* the request's header, or NULL */
        bool log;
    } cases[] = {
        {kDiagAuth, nullptr, false},
        {kDiagAuth, "Basic dXNlcjp3cm9uZw==", false},
        {kDiagAuth, "Bearer dXNlcjpzZWNyZXQ=", false},
        {kDiagAuth, "Basic dXNlcjpzZWNyZXQ=", true},
        {kDiagAuth, "basic dXNlcjpzZWNyZXQ=", true},
        {nullptr, "Basic dXNlcjpzZWNyZXQ=", false}, /* no password: nobody */
        {nullptr, "Basic ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.password ? "password, " : "none, ") +
                     (c.authorization ? c.authorization : "(no header)"));
        // Only rows with a password call VoDiag__init, and VoDiag__shutdown runs after every row,
        // so each row starts without a password.
        if (c.password) {
            ASSERT_EQ(0, VoDiag__init(nullptr, nullptr, c.password));
        }
        std::string h = c.authorization ? std::string("Authorization: ") + c.authorization + "\r\n"
                                         : "";
        std::string r = send("GET /svc/logme?includelog=17 HTTP/1.1\r\n" + h + "\r\n");
        // The call succeeds in the same way whether or not the log comes back.
        EXPECT_EQ("HTTP/1.1 200 OK", status(r));
        std::string b = unchunk(r);
        EXPECT_NE(std::string::npos, b.find("\"done\":\"1\"")) << b;
        EXPECT_EQ(c.log, b.find("inside at seventeen") != std::string::npos) << b;
        EXPECT_EQ(c.log, b.find("rpclog") != std::string::npos) << b;
        /* A failing call: the fault, with the log only for the same callers. */
        r = send("GET /svc/leaky?includelog=17&text=x HTTP/1.1\r\n" + h + "\r\n");
        // leaky faults with 604, and the fault carries "rpclog" under the same rule as a
        // successful call.
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
        b = unchunk(r);
        EXPECT_NE(std::string::npos, b.find("\"ecode\": 604")) << b;
        EXPECT_EQ(c.log, b.find("rpclog") != std::string::npos) << b;
        VoDiag__shutdown();
    }
}

/* Whatever a handler logs, the request's secrets do not come back in the
 * captured log. */
TEST_P(RPCServerTest, CapturedLogMasksTheRequestsSecrets)
{
    ASSERT_EQ(0, VoDiag__init(nullptr, nullptr, kDiagAuth));
    // Four secrets are present at once: a query password, the token header, a cookie, and the
    // Authorization value.
    std::string r = send(std::string("GET /svc/leaky?includelog=17&text=visible"
                                     "&password=hunter2%21 HTTP/1.1\r\n"
                                     "X-ZEVALTOKEN: tok-from-header-77\r\n"
                                     "Cookie: session=cookie-secret-88\r\n"
                                     "Authorization: Basic ") + kDiagAuth + "\r\n\r\n");
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("rpclog")) << b;
    // The text argument stays readable, while the password the handler logged becomes "XXXX".
    EXPECT_NE(std::string::npos, b.find("text 'visible' password 'XXXX'")) << b;
    /* The captured text is the records alone. */
    EXPECT_NE(std::string::npos, b.find("--- Invoked   'leaky'\\n\"}")) << b;
    // None of the header token, the cookie value or the credentials may appear anywhere in the
    // reply, log included.
    for (const char *secret : {"hunter2", "tok-from-header-77", "cookie-secret-88", kDiagAuth})
        EXPECT_EQ(std::string::npos, b.find(secret)) << secret << " in " << b;
    VoDiag__shutdown();
}

/* Every JSON reply and fault parses with a strict parser, whatever bytes the
 * request put in the method name, an argument or the captured log. */
TEST_P(RPCServerTest, JSONFaultsAreValidJSON)
{
    ASSERT_EQ(0, VoDiag__init(nullptr, nullptr, kDiagAuth));
    const std::string auth = std::string("Authorization: Basic ") + kDiagAuth + "\r\n";
    const std::string hostile = "a\"b\\c\x01\x1f\xff\xc3(\tend"; /* raw, in a path */
    const std::string hostileQ = "a%22b%5Cc%01%1F%FF%C3(%09end";    /* the same, encoded */
    struct Case {
        std::string request;
        std::string want; /* in python's ASCII rendering of the parsed value */
    } cases[] = {
        /* The method name from the path, the query and the request line. */
        {"GET /svc/json/" + hostile + " HTTP/1.1\r\n\r\n", "\"ecode\": 602"},
        {"GET /svc/json/x?method=" + hostile + " HTTP/1.1\r\n\r\n", "\"ecode\": 602"},
        {"GET /svc/json/x?method=" + hostileQ + "&includelog=36 HTTP/1.1\r\n" + auth + "\r\n",
         "\"ecode\": 602"},
        /* A fault whose captured log holds the hostile text (its control
         * bytes become U+FFFD there, as in every captured log). */
        {"GET /svc/json/leaky?includelog=17&text=" + hostileQ + " HTTP/1.1\r\n" + auth + "\r\n",
         "a\\\"b\\\\c\\ufffd\\ufffd\\ufffd\\ufffd(\\tend"},
        /* A reply holding it. */
        {"GET /svc/json/echo?text=" + hostileQ + " HTTP/1.1\r\n\r\n",
         "\"echo\": \"a\\\"b\\\\c\\u0001\\u001f\\ufffd\\ufffd(\\tend\""},
        /* The fault of a body refused unread. */
        {"POST /svc/json/x HTTP/1.1\r\nContent-Length: 999999999\r\nExpect: 100-continue\r\n\r\n",
         "\"ecode\": 400"},
    };
    // All bodies are gathered first so that one python run checks them all.
    std::vector<std::string> bodies;
    for (const Case &c : cases)
        bodies.push_back(unchunk(send(c.request)));
    // The script prints one line per body: either the parsed value dumped again with sorted keys,
    // or "INVALID" and the exception name. parsed[i] is then matched against case i.
    std::vector<std::string> parsed = pythonEach(
        "import json\n"
        "for b in ins:\n"
        "    try:\n"
        "        print(json.dumps(json.loads(b.decode('utf-8')), sort_keys=True))\n"
        "    except Exception as e:\n"
        "        print('INVALID ' + type(e).__name__)\n",
        bodies);
    for (size_t i = 0; i < bodies.size(); i++)
        EXPECT_NE(std::string::npos, parsed[i].find(cases[i].want))
            << cases[i].request << "\n" << bodies[i] << "\n" << parsed[i];
    VoDiag__shutdown();
}

/* A SOAP or XML fault carrying a captured log of hostile text is
 * well-formed XML. */
TEST_P(RPCServerTest, XMLFaultsWithTheLogAreWellFormed)
{
    ASSERT_EQ(0, VoDiag__init(nullptr, nullptr, kDiagAuth));
    const std::string auth = std::string("Authorization: Basic ") + kDiagAuth + "\r\n";
    std::vector<std::string> bodies;
    // Both encodings must give a reply that minidom parses, with a ze:rpclog element whose text
    // holds the logged line.
    for (const char *enc : {"soap", "xml"})
        bodies.push_back(unchunk(send(std::string("GET /svc/") + enc +
                                      "/leaky?includelog=17&text=a%22b%5Cc%01%1F%FF%C3(%09end"
                                      " HTTP/1.1\r\n" +
                                      auth + "\r\n")));
    std::vector<std::string> parsed = pythonEach(
        "import xml.dom.minidom\n"
        "for b in ins:\n"
        "    try:\n"
        "        d = xml.dom.minidom.parseString(b)\n"
        "        print(ascii(d.getElementsByTagName('ze:rpclog')[0].firstChild.data))\n"
        "    except Exception as e:\n"
        "        print('INVALID ' + type(e).__name__)\n",
        bodies);
    // In the XML log the four bad bytes become U+FFFD as in JSON, but the tab is written as "_".
    // The match runs up to "' password", the next words leaky logs, and python's ascii rendering
    // doubles the backslash and escapes the quote.
    for (size_t i = 0; i < bodies.size(); i++)
        EXPECT_NE(std::string::npos,
                  parsed[i].find("a\"b\\\\c\\ufffd\\ufffd\\ufffd\\ufffd(_end\\' password"))
            << bodies[i] << "\n" << parsed[i];
    VoDiag__shutdown();
}

/* Request bodies are held in memory under one budget of the server: a body
 * above the per-request cap gets 413, one the budget cannot take 503 with
 * "Retry-After", and the budget comes back on every path. */
TEST_P(RPCServerTest, BodiesCountAgainstOneBudget)
{
    // The per-request cap is 48<<10 = 49152 bytes and the shared budget is 64<<10 = 65536. A
    // 50000-byte body exceeds the cap. Two 40000-byte bodies are each under the cap but together,
    // at 80000, exceed the budget.
    const VoRPCServerLimits limits = {48 << 10, 64 << 10, nullptr};
    VoRef<IVoRPCServer> small;
    ASSERT_EQ(0, VoRPCServer__newEx(small.out(), kMethods, nullptr, &limits));
    // The default server is swapped for the limited one on the same prefix.
    ASSERT_EQ(0, http_->unregisterHandler("/svc/", rpc_.get()));
    ASSERT_EQ(0, http_->registerHandler("/svc/", small.get()));
    // Returns the bytes the limited server currently holds for request bodies, across all
    // connections.
    auto held = [&] { return VoRPCServer__bodyBytesHeld(small.get()); };
    auto chunked = [](size_t n) {
        char size[16];
        // The chunk size is written in hex: 50000 is "c350" and 20000 is "4e20". The payload is
        // all '<', so even a body that got through would fault on parsing.
        snprintf(size, sizeof size, "%zx", n);
        return "POST /svc/soap/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string(size) + "\r\n" + std::string(n, '<') + "\r\n0\r\n\r\n";
    };
    /* A peer that declares a large body waits for "100 Continue" before it
     * sends it, as curl does: a refusal comes before the body. */
    const std::string expect = "Expect: 100-continue\r\n";
    // Has no blank line, so each case either adds "Expect" or ends the headers itself.
    const std::string declared40k = "POST /svc/soap/x HTTP/1.1\r\nContent-Length: 40000\r\n";
    struct Case {
        const char *what;
        std::string request;
        const char *status;
    };
    // Every refusal must close the connection, say "Connection: close", carry a SOAP errorCode
    // body, and include "Retry-After" exactly when the status is 503.
    auto check = [&](const Case &c) {
        SCOPED_TRACE(c.what);
        Peer p(port_);
        p.send(c.request);
        std::string r = finalResponse(p);
        EXPECT_EQ(c.status, status(r));
        EXPECT_NE(std::string::npos, r.find("Connection: close\r\n")) << r;
        EXPECT_EQ(std::string(c.status) == "HTTP/1.1 503 Service Unavailable",
                  r.find("Retry-After: " VORPCSERVER_RETRY_AFTER "\r\n") != std::string::npos)
            << r;
        EXPECT_NE(std::string::npos, unchunk(r).find("<ze:errorCode>")) << r;
        EXPECT_TRUE(p.closed());
    };

    /* With the budget free: only the per-request cap refuses. */
    for (const Case &c : {Case{"declared above the cap",
                               "POST /svc/soap/x HTTP/1.1\r\nContent-Length: 50000\r\n" +
                                   expect + "\r\n",
                               "HTTP/1.1 413 Payload Too Large"},
                          Case{"chunked above the cap", chunked(50000),
                               "HTTP/1.1 413 Payload Too Large"}})
        check(c);
    // Refused requests must leave nothing held, so the count has to return to 0 before the budget
    // cases start.
    ASSERT_TRUE(waitUntil([&] { return held() == 0; }));
    /* A peer that sends the whole body at once still reads the refusal:
     * the component's close lets the unread body drain first. */
    if (GetParam()) {
        check(Case{"declared above the cap, sent whole",
                   "POST /svc/soap/x HTTP/1.1\r\nContent-Length: 50000\r\n\r\n" +
                       std::string(50000, 'z'),
                   "HTTP/1.1 413 Payload Too Large"});
    }

    /* One slow sender holds 40000 of the 65536 bytes: it stops after more
     * than a receive buffer's worth, so the handler is reading. */
    auto slow = std::make_unique<Peer>(port_);
    // Declares 40000 bytes but sends only 20000 and then stalls, which keeps its share reserved.
    slow->send(declared40k + "\r\n" + std::string(20000, 'x'));
    // The cases that follow depend on that share being held, so the test waits until the server
    // reports more than 40000 bytes.
    ASSERT_TRUE(waitUntil([&] { return held() > 40000; }));
    // With over 40000 held, a second declared 40000 would pass 65536 and is refused before its
    // body is sent. The chunked body is refused as it grows.
    for (const Case &c : {Case{"declared beyond the budget", declared40k + expect + "\r\n",
                               "HTTP/1.1 503 Service Unavailable"},
                          Case{"chunked growing beyond the budget", chunked(20000),
                               "HTTP/1.1 503 Service Unavailable"}})
        check(c);

    /* The sender goes away mid-body: its share comes back, and so does the
     * share of a call that failed and of one that succeeded. */
    slow.reset();
    // Closing the stalled connection must give its share back.
    ASSERT_TRUE(waitUntil([&] { return held() == 0; }));
    // A failed parse and a successful 30000-byte call, under the 49152 cap, must both return their
    // shares; the final wait checks this.
    std::string r = post("/svc/soap/x", "<not/><xml");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    r = post("/svc/soap/x", soapCall("echo", "<text>" + std::string(30000, 'y') + "</text>"));
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, unchunk(r).find(std::string(30000, 'y')));
    EXPECT_TRUE(waitUntil([&] { return held() == 0; }));
}

TEST_P(RPCServerTest, AccessCheckerAndCrossOrigin)
{
    static Denier d; /* outlives the servers, which hold it */
    const char *const origins[] = {"http://page.test", nullptr};
    // Both size fields are zero, with a one-entry origin list ended by nullptr.
    const VoRPCServerLimits limits = {0, 0, origins};
    VoRef<IVoRPCServer> guarded;
    ASSERT_EQ(0, VoRPCServer__newEx(guarded.out(), kMethods, &d, &limits));
    ASSERT_EQ(0, http_->unregisterHandler("/svc/", rpc_.get()));
    ASSERT_EQ(0, http_->registerHandler("/svc/", guarded.get()));
    // Denier refuses "fail" before its handler runs, so the fault's ecode is 606 rather than the
    // handler's 604.
    std::string r = send("GET /svc/fail HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("\"ecode\": 606")) << r;
    // A simple request from the listed origin gets that origin named back.
    r = send("GET /svc/echo?text=ok HTTP/1.1\r\nOrigin: http://page.test\r\n\r\n");
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Origin: http://page.test\r\n"));

    // A POST preflight from the listed origin gets 200, the allowed methods, and the requested
    // headers echoed back.
    r = send("OPTIONS /svc/echo HTTP/1.1\r\nOrigin: http://page.test\r\n"
             "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-a\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"));
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Headers: x-a\r\n"));
    // PUT is not among the allowed methods, so that preflight gets no CORS headers at all.
    r = send("OPTIONS /svc/echo HTTP/1.1\r\nOrigin: http://page.test\r\n"
             "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: x-a\r\n\r\n");
    EXPECT_EQ(std::string::npos, r.find("Access-Control-"));
    // OPTIONS without an Origin, and a plain PUT, both answer 405.
    r = send("OPTIONS /svc/echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 405 "));
    r = send("PUT /svc/echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 405 "));
}

/* Only listed origins are named in "Access-Control-Allow-Origin"; a server
 * made without a list names none. */
TEST_P(RPCServerTest, CrossOriginOnlyForListedOrigins)
{
    // The list also holds "*" and "null", yet the cases expect neither to be honored when sent as
    // the Origin value.
    const char *const origins[] = {"http://page.test", "http://other.test:8080", "*", "null",
                                   nullptr};
    const VoRPCServerLimits limits = {0, 0, origins};
    VoRef<IVoRPCServer> listed;
    ASSERT_EQ(0, VoRPCServer__newEx(listed.out(), kMethods, nullptr, &limits));
    const std::string preflight = "OPTIONS /svc/echo HTTP/1.1\r\nAccess-Control-Request-Method: "
                                  "POST\r\nAccess-Control-Request-Headers: x-a\r\n";
    struct Case {
        bool listedServer;
        const char *origin;
        bool preflight;
        const char *status;
        bool allowed;
    } cases[] = {
        {true, "http://page.test", false, "HTTP/1.1 200 OK", true},
        {true, "http://other.test:8080", false, "HTTP/1.1 200 OK", true},
        {true, "http://evil.test", false, "HTTP/1.1 200 OK", false},
        {true, "http://page.test.evil.test", false, "HTTP/1.1 200 OK", false},
        {true, "http://other.test", false, "HTTP/1.1 200 OK", false},
        {true, "null", false, "HTTP/1.1 200 OK", false},
        {true, "*", false, "HTTP/1.1 200 OK", false},
        {true, "http://page.test", true, "HTTP/1.1 200 OK", true},
        {true, "http://evil.test", true, "HTTP/1.1 403 Forbidden", false},
        {true, "null", true, "HTTP/1.1 403 Forbidden", false},
        {false, "http://page.test", false, "HTTP/1.1 200 OK", false},
        {false, "http://page.test", true, "HTTP/1.1 403 Forbidden", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.listedServer ? "listed " : "default ") + c.origin +
                     (c.preflight ? " preflight" : ""));
        IVoRPCServer *server = c.listedServer ? listed.get() : rpc_.get();
        // At most one of the two servers is registered at this point, so both unregister results
        // are ignored before the row's server is put on the prefix.
        http_->unregisterHandler("/svc/", rpc_.get());
        http_->unregisterHandler("/svc/", listed.get());
        ASSERT_EQ(0, http_->registerHandler("/svc/", server));
        std::string o = std::string("Origin: ") + c.origin + "\r\n\r\n";
        std::string r = c.preflight ? send(preflight + o)
                                    : send("GET /svc/echo?text=hi HTTP/1.1\r\n" + o);
        EXPECT_EQ(c.status, status(r)) << r;
        EXPECT_EQ(c.allowed, r.find(std::string("Access-Control-Allow-Origin: ") + c.origin +
                                    "\r\n") != std::string::npos)
            << r;
        if (!c.allowed) {
            EXPECT_EQ(std::string::npos, r.find("Access-Control-Allow-")) << r;
        }
        // No reply names the wildcard or allows credentials, whatever the list holds.
        EXPECT_EQ(std::string::npos, r.find("Access-Control-Allow-Origin: *")) << r;
        EXPECT_EQ(std::string::npos, r.find("Access-Control-Allow-Credentials")) << r;
        if (!c.preflight) { /* the call itself is served either way */
            EXPECT_NE(std::string::npos, unchunk(r).find("\"echo\":\"hi\"")) << r;
        }
    }
    // listed is a local reference, so it is taken off the prefix before the test returns.
    http_->unregisterHandler("/svc/", listed.get());
}

} // namespace
