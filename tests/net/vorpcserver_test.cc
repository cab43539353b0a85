/* The RPC server over the embedded HTTP server on loopback: one round trip
 * in each encoding, argument rules, faults, log capture, CORS and bounded
 * request bodies. */
#include "net/vorpcserver.h"

#include <gtest/gtest.h>

#include <string>

#include "core/brlog.h"
#include "core/vomap.h"
#include "net/vopktconvrpcpath.h"
#include "net/vopktmessage.h"
#include "tests/net/httpserver_peer.h"
#include "tests/testutil.h"

using namespace httptest;

namespace {

int echoHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *req, VoRPCEnvelope *resp)
{
    const char *t = req->getArg("text");
    resp->setString("echo", t ? t : "");
    resp->setString("count", "2");
    return 0;
}

int tokenHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *req, VoRPCEnvelope *resp)
{
    const char *t = req->getArg("valtoken");
    resp->setString("tokenlen", std::to_string(t ? strlen(t) : 0).c_str());
    resp->setString("first", t ? std::string(t, 1).c_str() : "");
    return 0;
}

int failHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *)
{
    return 604;
}

int logHandler(const VoRPCMethod *, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *resp)
{
    brlog("TESTRP", BRLOG_VERBOSE2, "inside at seventeen\n");
    brlog("TESTRP", BRLOG_VERBOSE3, "too deep at eighteen\n");
    resp->setString("done", "1");
    return 0;
}

int nonEmpty(const VoRPCMethod *, const VoRPCParam *, VoRPCContext *, VoRPCEnvelope *,
             const char *value)
{
    return value && *value ? 0 : 601;
}

const VoRPCParam kEchoParams[] = {{"text", nullptr, VORPC_PARAM_REQUIRED, nullptr},
                                  {"mode", "plain", 0, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
const VoRPCParam kTokenParams[] = {
    {"valtoken", nullptr, VORPC_PARAM_REQUIRED | VORPC_PARAM_FROM_REQUEST, nonEmpty},
    {nullptr, nullptr, 0, nullptr}};
const VoRPCMethod kMethods[] = {{"echo", 0, kEchoParams, echoHandler},
                                {"whoami", 0, kTokenParams, tokenHandler},
                                {"fail", 0, nullptr, failHandler},
                                {"logme", 0, nullptr, logHandler},
                                {"nohandler", 0, nullptr, nullptr},
                                {nullptr, 0, nullptr, nullptr}};

class Denier final : public IVoRPCAccessChecker {
public:
    int upref() override { return 1; }
    int dnref() override { return 1; }
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int check(const VoRPCMethod *m, VoRPCContext *, VoRPCEnvelope *, VoRPCEnvelope *) override
    {
        return strcmp(m->name, "fail") == 0 ? BRERR_NOTAUTH : 0;
    }
};

class RPCServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, VoHTTPServer__new(http_.out()));
        ASSERT_EQ(0, VoRPCServer__new(rpc_.out(), kMethods, nullptr));
        ASSERT_EQ(0, http_->registerHandler("/svc/", rpc_.get()));
        tcp_ = new TCPServer(http_.get());
    }
    void TearDown() override
    {
        delete tcp_;
        rpc_.reset();
        http_.reset();
    }
    std::string send(const std::string &request)
    {
        Peer p(tcp_->port());
        p.send(request);
        return p.readResponse();
    }
    std::string post(const std::string &path, const std::string &body,
                     const std::string &headers = "")
    {
        return send("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + headers + "\r\n" + body);
    }
    static std::string soapCall(const std::string &method, const std::string &args)
    {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
               "envelope/\"><s:Body><ze:" +
               method + " xmlns:ze=\"urn:x\">" + args + "</ze:" + method +
               "></s:Body></s:Envelope>";
    }
    static std::string status(const std::string &r) { return r.substr(0, r.find("\r\n")); }

    VoRef<IVoHTTPServerExt> http_;
    VoRef<IVoRPCServer> rpc_;
    TCPServer *tcp_ = nullptr;
};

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

TEST_F(RPCServerTest, RoundTripInEveryEncoding)
{
    /* rest: a GET with the method last in the path, answered as JSON. */
    std::string r = send("GET /svc/echo?text=a%20b HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: application/x-javascript;charset=utf-8"));
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"echo\"")) << b;
    EXPECT_NE(std::string::npos, b.find("\"a b\"")) << b;

    /* json: a SOAP body, answered as JSON. */
    r = post("/svc/json/x", soapCall("echo", "<text>&lt;hi&gt;</text>"));
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"<hi>\"")) << b;

    /* soap: request and reply envelopes. */
    r = post("/svc/soap/x", soapCall("echo", "<text>one &amp; two</text>"));
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: text/xml;charset=utf-8"));
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("<ze:echoResponse xmlns:ze=")) << b;
    EXPECT_NE(std::string::npos, b.find("one &amp; two")) << b;
    EXPECT_NE(std::string::npos, b.find("</soapenv:Envelope>")) << b;

    /* xml: written as SOAP. */
    r = post("/svc/xml/x", soapCall("echo", "<text>t</text>"));
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:echoResponse")) << r;

    /* pktm: binary message both ways. */
    VoRef<VoMap> args;
    ASSERT_EQ(0, VoMap__new(args.out(), nullptr, 256, 1024, nullptr));
    args->setString("text", "binary", 0);
    VoRef<VoPKTMessage> msg;
    ASSERT_EQ(0, VoPKTMessage__new(msg.out(), nullptr));
    ASSERT_GE(VoPKTConvRPCPath__mapToMessage(args.get(), msg.get()), 0);
    std::string body((size_t)msg->serialize(nullptr, 0), '\0');
    msg->serialize(&body[0], (int)body.size());
    msg.reset();
    args.reset();
    r = post("/svc/pktm/echo", body);
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Content-Type: application/octet-stream"));
    std::string reply = unchunk(r);
    VoRef<VoPKTMessage> in;
    ASSERT_EQ(0, VoPKTMessage__new(in.out(), nullptr));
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
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:echoResponse")) << r;
}

TEST_F(RPCServerTest, FaultsInEachEncoding)
{
    std::string r = post("/svc/soap/x", soapCall("fail", ""));
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("<ze:errorCode>604</ze:errorCode>")) << b;
    EXPECT_NE(std::string::npos, r.find("Content-Length: "));

    r = post("/svc/xml/x", soapCall("fail", ""));
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, unchunk(r).find("<ze:errorCode>604</ze:errorCode>"));

    r = send("GET /svc/json/nosuch HTTP/1.1\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    EXPECT_NE(std::string::npos, unchunk(r).find("{'VO-EXCEPTION': {'ecode': 602")) << r;

    for (const char *path : {"/svc/nohandler", "/svc/echo", "/svc/"}) {
        r = send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r)) << path;
    }
    EXPECT_NE(std::string::npos, unchunk(send("GET /svc/echo HTTP/1.1\r\n\r\n")).find("'ecode': 600"));
    EXPECT_NE(std::string::npos, unchunk(send("GET /svc/ HTTP/1.1\r\n\r\n")).find("'ecode': 500"));

    /* Malformed or hostile bodies get a fault, never a crash. */
    for (const std::string &body :
         {std::string("not xml at all"), std::string("<a><b></a>"), std::string(100000, '<'),
          soapCall(std::string(300, 'm'), "")}) {
        r = post("/svc/soap/x", body);
        EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r)) << body.substr(0, 40);
    }
    r = post("/svc/pktm/echo", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(r));
    r = send("POST /svc/pktm/echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
    EXPECT_NE("HTTP/1.1 200 OK", status(r));
}

TEST_F(RPCServerTest, SessionTokenFromHeaderThenCookie)
{
    std::string r = send("GET /svc/whoami HTTP/1.1\r\nX-ZEVALTOKEN: Hdr123\r\n"
                         "Cookie: valtoken=Cookie99\r\n\r\n");
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"tokenlen\":\"6\"")) << b;
    r = send("GET /svc/whoami HTTP/1.1\r\nCookie: other=1; valtoken=Cookie99\r\n\r\n");
    b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"tokenlen\":\"8\"")) << b;
    /* The validator refuses an empty token; none at all is 600. */
    r = send("GET /svc/whoami?valtoken= HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("'ecode': 601")) << r;
    r = send("GET /svc/whoami HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("'ecode': 600")) << r;
}

TEST_F(RPCServerTest, IncludeLogCapturesTheCallsRecords)
{
    std::string r = send("GET /svc/logme?includelog=17 HTTP/1.1\r\n\r\n");
    std::string b = unchunk(r);
    EXPECT_NE(std::string::npos, b.find("\"rpclog\"")) << b;
    EXPECT_NE(std::string::npos, b.find("inside at seventeen")) << b;
    EXPECT_EQ(std::string::npos, b.find("too deep at eighteen")) << b;
    r = send("GET /svc/logme HTTP/1.1\r\n\r\n");
    EXPECT_EQ(std::string::npos, unchunk(r).find("rpclog"));
}

TEST_F(RPCServerTest, AccessCheckerAndCrossOrigin)
{
    static Denier d; /* outlives the servers, which hold it */
    VoRef<IVoRPCServer> guarded;
    ASSERT_EQ(0, VoRPCServer__new(guarded.out(), kMethods, &d));
    ASSERT_EQ(0, http_->unregisterHandler("/svc/", rpc_.get()));
    ASSERT_EQ(0, http_->registerHandler("/svc/", guarded.get()));
    std::string r = send("GET /svc/fail HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, unchunk(r).find("'ecode': 606")) << r;
    r = send("GET /svc/echo?text=ok HTTP/1.1\r\nOrigin: http://page.test\r\n\r\n");
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Origin: http://page.test\r\n"));

    r = send("OPTIONS /svc/echo HTTP/1.1\r\nOrigin: http://page.test\r\n"
             "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-a\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK", status(r));
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"));
    EXPECT_NE(std::string::npos, r.find("Access-Control-Allow-Headers: x-a\r\n"));
    r = send("OPTIONS /svc/echo HTTP/1.1\r\nOrigin: http://page.test\r\n"
             "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: x-a\r\n\r\n");
    EXPECT_EQ(std::string::npos, r.find("Access-Control-"));
    r = send("OPTIONS /svc/echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 405 "));
    r = send("PUT /svc/echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(0u, r.find("HTTP/1.1 405 "));
}

} // namespace
