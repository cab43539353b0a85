/* The service call object against the service stand-in: results by name,
 * the judgement of every fault form, the service error codes and their
 * mapping, the error XML, and binary-message calls. */
#include "net/vorpcgeneric.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/brlog.h"
#include "core/vomap.h"
#include "core/vomemstream.h"
#include "core/vostr.h"
#include "core/vourl.h"
#include "net/brhttp_ssl.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

TEST(SvcError, TextsOfCodes)
{
    // Known service codes have their own texts. 100 and 699 have none and give "UNSPECIFIED
    // VOERRCODE!", while 99 gives "Unknown Error".
    struct {
        int code;
        const char *text;
    } cases[] = {
        {400, "Unspecified client error"},
        {606, "Not authorized"},
        {804, "No such file"},
        {811, "User hasn't validate email"},
        {817, "Insufficient Space or Too Big"},
        {890, "Upload is still pending"},
        {BRERR_NOENT, "No Entry"},
        {3, "No Entry"},
        {0, "No Error"},
        {99, "Unknown Error"},
        {100, "UNSPECIFIED VOERRCODE!"},
        {699, "UNSPECIFIED VOERRCODE!"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(VoRPC__errorString(c.code), c.text) << c.code;
}

TEST(SvcError, MappingOntoLibraryCodes)
{
    // Five service codes map onto named library codes. Other service codes come back negated, and
    // a negative library code passes through unchanged.
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_NOT_AUTHORIZED), BRERR_NOTAUTH);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_FILE_EXISTS), BRERR_EXISTS);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_NAME_TOO_LONG), BRERR_NAMETOOLONG);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_NO_SPACE), BRERR_NOSPACE);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_INVALID_NAME), BRERR_INVAL);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_NO_SUCH_FILE), -VOSVC_ERR_NO_SUCH_FILE);
    EXPECT_EQ(VoSvcError__toBRErr(VOSVC_ERR_CLIENT), -VOSVC_ERR_CLIENT);
    EXPECT_EQ(VoSvcError__toBRErr(BRERR_IO), BRERR_IO);
}

class RPC : public ::testing::Test {
protected:
    // Each test gets a freshly started Standin server, so answers and requests queued in one test
    // do not reach the next.
    void SetUp() override { ASSERT_EQ(standin.start(), 0); }

    // Builds a call object for the given path on the Standin server, with null for the other
    // pointer arguments and 0 for the last.
    VoRef<VoRPCGeneric> make(const std::string &path)
    {
        VoRef<VoRPCGeneric> g;
        EXPECT_EQ(vo__make(g.out(), standin.url(path).c_str(), nullptr, nullptr, nullptr, 0), 0);
        return g;
    }

    Standin standin;
};

TEST_F(RPC, ResultsByName)
{
    ASSERT_EQ(standin.soap(R"({"op": "getInfo", "result": {"size": "0x10", "big": "8589934592",
        "name": "n&m", "empty": null, "user": {"email": "e@x", "userid": "7"}}})"), 0);
    VoRef<VoRPCGeneric> g = make("/svc/api");
    // The trailing arguments are name–value pairs ended by NULL.
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getInfo", "valtoken", "t", NULL), 0);
    EXPECT_EQ(g->getLastStatus(), 200);
    // A successful call leaves the error code at -1 and the library error at 0.
    EXPECT_EQ(g->getErrorCode(), -1);
    EXPECT_EQ(g->getBRError(), 0);
    // "0x10" is read as 16. A missing name gives 0, and a null result value reads as "".
    EXPECT_EQ(g->getArgmentUInt("size"), 16u);
    EXPECT_EQ(g->getArgmentUInt64("big"), 8589934592ull);
    EXPECT_EQ(g->getArgmentUInt("missing"), 0u);
    EXPECT_STREQ(g->getArgmentByName("name"), "n&m");
    EXPECT_STREQ(g->getArgmentByName("empty"), "");
    // "user" holds a map, so the string and iterator getters give null and only getArgmentMap
    // returns it.
    EXPECT_EQ(g->getArgmentByName("user"), nullptr); /* a map, not a string */
    EXPECT_EQ(g->getArgmentIterator("user"), nullptr);
    VoRef<IVoMap> u(g->getArgmentMap("user"));
    ASSERT_TRUE(u);
    EXPECT_STREQ(u->getString("userid"), "7");
    u.reset();
    char xml[256];
    // Without a fault there is no error XML to write, so the call answers BRERR_UNSPECIFIED.
    EXPECT_EQ(g->getErrorXML(xml, sizeof xml, nullptr), BRERR_UNSPECIFIED);
}

TEST_F(RPC, ListsFollowTheElementKindTable)
{
    // The table ends at the null-name entry. Its "services" entry makes that element come back as
    // an iterator instead of a map or string.
    static const VoSoapType kinds[] = {{"services", 1}, {nullptr, 0}};
    VoRef<VoRPCGeneric> g = make("/svc/api");
    g->setSoapTypes(kinds);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "listServices", NULL), 0);
    VoRef<IVoIter> it(g->getArgmentIterator("services"));
    ASSERT_TRUE(it);
    int n = 0, t = -1;
    void *v = nullptr;
    while (it->next(&t, &v) == 0) {
        // Each item comes with a reference that item adopts and releases at the end of the step.
        VoRef<IVoObj> item(static_cast<IVoObj *>(v));
        t = -1;
        n++;
    }
    EXPECT_EQ(n, 2);
    it.reset();
    /* the table survives a new URL */
    ASSERT_EQ(g->setURL(standin.url("/svc/api").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "listServices", NULL), 0);
    it.reset(g->getArgmentIterator("services"));
    EXPECT_TRUE(it);
}

/* Upper-cases every element text on its way into the result map. */
int upperFilter(VoCommandParserCore *parser, const char *text, int length,
                 VoCommandParserStoreFn store, void *user)
{
    // Copies the element text, upper-cases it byte by byte, and counts the call through user. What
    // store returns becomes the filter's own return.
    std::string t(text, (size_t)length);
    for (char &c : t)
        c = (char)toupper((unsigned char)c);
    ++*static_cast<int *>(user);
    return store(parser, t.data(), (int)t.size());
}

TEST_F(RPC, DataFilterSeesEveryTextAndStaysForLaterCalls)
{
    int calls = 0;
    VoCommandParserDataFilter filter = {upperFilter, &calls};
    VoRef<VoRPCGeneric> g = make("/svc/api");
    g->setDataFilter(&filter);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "echo", "a", "abc", "b", "x&y", NULL), 0);
    EXPECT_STREQ(g->getArgmentByName("a"), "ABC");
    EXPECT_STREQ(g->getArgmentByName("b"), "X&Y");
    // The filter ran once per element text: two arguments give two calls. "x&y" reaches it already
    // unescaped.
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "echo", "c", "def", NULL), 0);
    EXPECT_STREQ(g->getArgmentByName("c"), "DEF");
    // Clearing the filter lets texts through unchanged again; until then it stayed set across
    // calls.
    g->setDataFilter(nullptr);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "echo", "c", "def", NULL), 0);
    EXPECT_STREQ(g->getArgmentByName("c"), "def");
}

/* Every fault form fails the call with BRERR_FAULT and its code; a success after
 * it leaves nothing of it behind. */
TEST_F(RPC, FaultFormsAndRecovery)
{
    struct Case {
        const char *name;
        const char *answer;
        const char *rule;
        int status, code;
    } cases[] = {
        {"200 with ZeError in the body",
         R"({"op": "getFile", "status": 200, "fault_in": "body",
             "fault": {"errorCode": "804", "errorDescription": "No such file", "errorContext": "f1"}})",
         nullptr, 200, 804},
        {"500 with DarrenoError in a SOAP fault",
         R"({"op": "getFile", "status": 500, "fault_element": "DarrenoError", "prefix": "",
             "fault": {"errorCode": "805", "errorDescription": "Permission denied"}})",
         nullptr, 500, 805},
        {"503 with an empty body", R"({"op": "getFile", "status": 503, "raw_body": ""})", nullptr,
         503, 400},
        {"404 with a body", nullptr,
         R"({"path": "/svc/api", "set": {"status": 404, "status_body": "not here"}})", 404, 400},
        {"200 with a hexadecimal code", R"({"op": "getFile", "fault_in": "body",
             "fault": {"errorCode": "0x326"}})", nullptr, 200, 806},
    };
    // One object runs every case, so the good call after each fault checks that no fault state
    // carries over.
    VoRef<VoRPCGeneric> g = make("/svc/api");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // reset drops the queued answers and rules of the previous case.
        standin.reset();
        if (c.answer) {
            ASSERT_EQ(standin.soap(c.answer), 0);
        }
        if (c.rule) {
            ASSERT_EQ(standin.rule(c.rule), 0);
        }
        EXPECT_EQ(VoRPCGeneric__call(g.get(), "getFile", "fileid", "1", NULL), BRERR_FAULT);
        EXPECT_EQ(g->getLastStatus(), c.status);
        EXPECT_EQ(g->getErrorCode(), c.code);
        // None of these codes is in the library mapping, so the library error is the negated code.
        // A non-200 status without a fault gives 400, and the hexadecimal "0x326" gives 806.
        EXPECT_EQ(g->getBRError(), -c.code);

        /* the same object, a good call */
        standin.reset();
        ASSERT_EQ(VoRPCGeneric__call(g.get(), "statFS", NULL), 0);
        EXPECT_EQ(g->getErrorCode(), -1);
        EXPECT_EQ(g->getBRError(), 0);
        // The fault's own fields are gone from the arguments of the good call.
        EXPECT_EQ(g->getArgmentByName("errorCode"), nullptr);
        EXPECT_EQ(g->getArgmentByName("errorDescription"), nullptr);
        EXPECT_STREQ(g->getArgmentByName("bsize"), "4096");
    }
}

TEST_F(RPC, ServiceFaultsMapOntoLibraryCodes)
{
    struct {
        int svc, lib;
    } cases[] = {
        {VOSVC_ERR_NOT_AUTHORIZED, BRERR_NOTAUTH},
        {VOSVC_ERR_FILE_EXISTS, BRERR_EXISTS},
        {VOSVC_ERR_NAME_TOO_LONG, BRERR_NAMETOOLONG},
        {VOSVC_ERR_NO_SPACE, BRERR_NOSPACE},
        {VOSVC_ERR_INVALID_NAME, BRERR_INVAL},
        {VOSVC_ERR_NO_SUCH_FILE, -VOSVC_ERR_NO_SUCH_FILE},
    };
    VoRef<VoRPCGeneric> g = make("/svc/api");
    for (auto &c : cases) {
        // Each case queues a fresh answer for the next createFile call. The object is reused, and
        // the mapped code follows the last fault.
        std::string a = R"({"op": "createFile", "fault_in": "body", "fault": {"errorCode": ")" +
                        std::to_string(c.svc) + R"(", "errorDescription": "d"}})";
        ASSERT_EQ(standin.soap(a), 0);
        EXPECT_EQ(VoRPCGeneric__call(g.get(), "createFile", "name", "x", NULL), BRERR_FAULT);
        EXPECT_EQ(g->getErrorCode(), c.svc);
        EXPECT_EQ(g->getBRError(), c.lib) << c.svc;
    }
}

TEST_F(RPC, ErrorXMLEscapesServiceTexts)
{
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "fault_in": "body", "fault": {"errorCode": "804",
        "errorDescription": "a <b> & 'c'", "errorContext": "</errorContext><x>"}})"), 0);
    VoRef<VoRPCGeneric> g = make("/svc/api");
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getFile", NULL), BRERR_FAULT);
    char xml[512];
    // Description and context are escaped, and the extra text is appended to the context before
    // escaping. The return value is the length without the terminator.
    int n = g->getErrorXML(xml, sizeof xml, " & more");
    const std::string expected =
        "<ZeError><errorCode>804</errorCode><errorDescription>a &lt;b&gt; &amp; &#x27;c&#x27;"
        "</errorDescription><errorContext>&lt;/errorContext&gt;&lt;x&gt; &amp; more"
        "</errorContext></ZeError>";
    EXPECT_EQ(std::string(xml), expected);
    EXPECT_EQ(n, (int)expected.size());
    /* one byte short of the terminator */
    char small[512];
    // A buffer exactly the length of the text leaves no room for the terminator. The call then
    // answers BRERR_NOSPACE and leaves an empty string; one more byte fits.
    EXPECT_EQ(g->getErrorXML(small, (int)expected.size(), " & more"), BRERR_NOSPACE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(g->getErrorXML(small, (int)expected.size() + 1, " & more"), n);

    /* without description and context */
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "status": 503, "raw_body": ""})"), 0);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getFile", NULL), BRERR_FAULT);
    // A fault without description or context gets "Unknown Error" as description and an empty
    // context element.
    EXPECT_GT(g->getErrorXML(xml, sizeof xml, nullptr), 0);
    EXPECT_STREQ(xml, "<ZeError><errorCode>400</errorCode><errorDescription>Unknown Error"
                      "</errorDescription><errorContext></errorContext></ZeError>");
}

TEST_F(RPC, LogFailureLines)
{
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "fault_in": "body", "fault": {"errorCode": "804",
        "errorDescription": "No such file", "errorContext": "id 9"}})"), 0);
    VoRef<VoRPCGeneric> g = make("/svc/api");
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getFile", NULL), BRERR_FAULT);
    LogCapture log(BRLOG_DEBUG5);
    // The second call, with no method name, leaves the name out of the failure line; the context
    // is logged on a line of its own.
    g->logFailure("TEST", BRLOG_WARNING, "getFile");
    g->logFailure("TEST", BRLOG_WARNING, nullptr);
    EXPECT_TRUE(log.contains("TEST|2|FAILED getFile RPC: 804 'No such file'"));
    EXPECT_TRUE(log.contains("TEST|2|FAILED RPC: 804 'No such file'"));
    EXPECT_TRUE(log.contains("TEST|2|   Context:     id 9"));
}

TEST_F(RPC, TransportFailuresAndUnreadableRepliesLeaveNoResults)
{
    VoRef<VoRPCGeneric> g = make("/svc/api");
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getUser", NULL), 0);
    // The first call succeeds, so there are results that the broken reply must then clear.
    VoRef<IVoMap> m(g->getArgmentMap("user"));
    ASSERT_TRUE(m);
    m.reset();

    ASSERT_EQ(standin.soap(R"({"op": "getUser", "raw_body": "<soapenv:Envelope><soapenv:Body><getUserResponse><user><email>x</email></user><broken"})"), 0);
    int r = VoRPCGeneric__call(g.get(), "getUser", NULL);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, BRERR_FAULT);
    // A reply that cannot be parsed fails with a negative code other than BRERR_FAULT, keeps the
    // error code at -1, and leaves the argument map empty.
    EXPECT_EQ(g->getErrorCode(), -1);
    VoRef<IVoMap> all(g->getArguments());
    ASSERT_TRUE(all);
    VoRef<IVoIter> keys;
    ASSERT_EQ(all->iterate(keys.out()), 0);
    int t = -1;
    void *v = nullptr;
    EXPECT_EQ(keys->next(&t, &v), BRERR_RANGE); /* empty */
    keys.reset();
    all.reset();

    VoRef<VoRPCGeneric> dead;
    // Nothing answers at this URL, so the call fails at the transport and not with a fault.
    ASSERT_EQ(vo__make(dead.out(), "http://127.0.0.1:1/svc/api", nullptr, nullptr, nullptr, 0), 0);
    dead->setTimeouts(2000, -1, 2000);
    r = VoRPCGeneric__call(dead.get(), "getUser", NULL);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, BRERR_FAULT);
    dead.reset();

    VoRef<VoRPCGeneric> none;
    // An object made without a URL answers every call with BRERR_BADSTATE.
    ASSERT_EQ(vo__make(none.out()), 0);
    EXPECT_EQ(VoRPCGeneric__call(none.get(), "getUser", NULL), BRERR_BADSTATE);
    /* A URL that does not parse makes nothing; set later, every call answers it. */
    VoRef<VoRPCGeneric> bad;
    // A URL that does not parse makes vo__make fail and leaves bad empty. On an existing object
    // setURL fails the same way, and later calls answer BRERR_INVAL instead of BRERR_BADSTATE.
    EXPECT_EQ(vo__make(bad.out(), "no url here", nullptr, nullptr, nullptr, 0), BRERR_INVAL);
    EXPECT_FALSE(bad);
    EXPECT_EQ(none->setURL("no url here", nullptr, nullptr), BRERR_INVAL);
    EXPECT_EQ(VoRPCGeneric__call(none.get(), "getUser", NULL), BRERR_INVAL);
}

TEST_F(RPC, TypedArgumentsAndCopies)
{
    VoRef<VoMap> inner;
    ASSERT_EQ(VoMap__new(inner.out(), nullptr, 1024, 1024, nullptr), 0);
    inner->setString("name", "a&b", 0);
    VoRef<VoListIterator> list;
    // The list names each item element "file"; s1 and s2 are released after append, so the list
    // keeps them alive.
    ASSERT_EQ(VoListIterator__new(list.out(), nullptr, VOTYPE_IID_IVOSTR, 0, "file"), 0);
    VoRef<VoStrHeap> s1(new VoStrHeap("a")), s2(new VoStrHeap("b&c"));
    list->append(static_cast<IVoStr *>(s1.get()));
    list->append(static_cast<IVoStr *>(s2.get()));
    s1.reset();
    s2.reset();
    VoRPCArgument args[] = {
        {"valtoken", (void *)"tok", (int)VOTYPE_CSTR},
        {"n", (void *)(intptr_t)42, (int)VOTYPE_INT32},
        {"meta", static_cast<IVoMap *>(inner.get()), (int)VOTYPE_IID_IVOMAP},
        {"files", static_cast<IVoIter *>(list.get()), (int)VOTYPE_IID_IVOITER},
    };
    VoRef<VoRPCGeneric> g = make("/svc/api");
    ASSERT_EQ(g->callArgs("echo", 4, args), 0);
    auto reqs = standin.requests();
    ASSERT_FALSE(reqs.empty());
    const std::string &body = reqs.back().body;
    // The int is sent as an xsd:string element. The map becomes nested elements, list items take
    // the list's item name, and all texts are escaped.
    EXPECT_NE(body.find("<n xsi:type=\"xsd:string\">42</n>"), std::string::npos) << body;
    EXPECT_NE(body.find("<meta><name>a&amp;b</name></meta>"), std::string::npos) << body;
    EXPECT_NE(body.find("<files><file>a</file><file>b&amp;c</file></files>"), std::string::npos)
        << body;
    EXPECT_STREQ(g->getArgmentByName("valtoken"), "tok");
    /* an argument of a type the client cannot write is refused unsent */
    VoRPCArgument bad[] = {{"p", (void *)0x1234, (int)VOTYPE_PTR}};
    int before = (int)standin.requests().size();
    // A VOTYPE_PTR argument is refused with BRERR_INVAL before anything is sent, so the request
    // count does not change.
    EXPECT_EQ(g->callArgs("echo", 1, bad), BRERR_INVAL);
    EXPECT_EQ((int)standin.requests().size(), before);

    /* a copy talks to the same URL and pool, without authorisation */
    VoRef<VoRPCGeneric> copy;
    // The copy is made from the object itself and works against the same URL without further
    // setup.
    ASSERT_EQ(vo__make(copy.out(), *g), 0);
    ASSERT_EQ(VoRPCGeneric__call(copy.get(), "statFS", NULL), 0);
    EXPECT_STREQ(copy->getArgmentByName("bsize"), "4096");
}

TEST_F(RPC, BinaryMessagesRoundTrip)
{
    // Under this path the calls use the binary message encoding, and the method name is appended
    // to the path as the request target.
    VoRef<VoRPCGeneric> g = make("/svc/pktm/");
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "echo", "user", "alice", "path", "/x y", NULL), 0);
    auto reqs = standin.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().opKind, "pktm");
    EXPECT_EQ(reqs.back().target, "/svc/pktm/echo");
    EXPECT_STREQ(g->getArgmentByName("user"), "alice");
    EXPECT_STREQ(g->getArgmentByName("path"), "/x y");

    ASSERT_EQ(VoRPCGeneric__call(g.get(), "getUser", NULL), 0);
    VoRef<IVoMap> u(g->getArgmentMap("user"));
    ASSERT_TRUE(u);
    EXPECT_STREQ(u->getString("email"), "tester@example.invalid");
    u.reset();

    /* a fault through the binary encoding */
    ASSERT_EQ(standin.soap(R"({"op": "getFile", "status": 500,
        "fault": {"errorCode": "808", "errorDescription": "File Exists"}})"), 0);
    EXPECT_EQ(VoRPCGeneric__call(g.get(), "getFile", NULL), BRERR_FAULT);
    EXPECT_EQ(g->getErrorCode(), 808);
    // A fault comes through the binary encoding too, and 808 maps to BRERR_EXISTS.
    EXPECT_EQ(g->getBRError(), BRERR_EXISTS);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "statFS", NULL), 0);
    EXPECT_EQ(g->getErrorCode(), -1);
}

/* A call in two halves, SOAP and binary: the whole request is at the
 * service before the caller waits for the reply, the reply is judged as a
 * call's, and a reply nobody waits for any more is dropped with its
 * connection, never read as the next call's. */
TEST_F(RPC, CallInTwoHalves)
{
    // Both encodings run the same steps, with a fresh object and a reset Standin each round.
    for (const char *path : {"/svc/api", "/svc/pktm/"}) {
        SCOPED_TRACE(path);
        standin.reset();
        ASSERT_EQ(standin.soap(R"({"op": "getFile", "result": {"file": {"fileid": "41"}}})"), 0);
        VoRef<VoRPCGeneric> g = make(path);
        // finishCall before anything is sent answers BRERR_BADSTATE.
        EXPECT_EQ(g->finishCall(), BRERR_BADSTATE);
        VoRPCArgument args[] = {{"fileid", const_cast<char *>("41"), 0}};
        ASSERT_EQ(g->sendArgs("getFile", 1, args), 0);
        EXPECT_TRUE(g->callSent());
        // The whole request has reached Standin before finishCall waits, which shows sendArgs
        // sends the complete request by itself.
        ASSERT_EQ(standin.waitRequests(1), 1);
        auto reqs = standin.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE(reqs[0].complete);
        EXPECT_EQ(reqs[0].op, "getFile");
        // Finishing clears callSent and judges the reply like a call would. A second finishCall
        // then has nothing to finish and answers BRERR_BADSTATE.
        ASSERT_EQ(g->finishCall(), 0);
        EXPECT_FALSE(g->callSent());
        VoRef<IVoMap> file(g->getArgmentMap("file"));
        ASSERT_TRUE(file);
        EXPECT_STREQ(file->getString("fileid"), "41");
        file.reset();
        EXPECT_EQ(g->finishCall(), BRERR_BADSTATE);

        ASSERT_EQ(standin.soap(R"({"op": "getFile", "status": 500,
            "fault": {"errorCode": "808", "errorDescription": "File Exists"}})"), 0);
        ASSERT_EQ(g->sendArgs("getFile", 1, args), 0);
        EXPECT_EQ(g->finishCall(), BRERR_FAULT);
        EXPECT_EQ(g->getErrorCode(), 808);

        /* Sent, then another call: the first reply is never read. */
        ASSERT_EQ(g->sendArgs("getUser", 0, nullptr), 0);
        // Starting a call while a reply is pending drops that reply with its connection. The
        // getUser reply is never read: no "user" map, and nothing left to finish.
        ASSERT_EQ(VoRPCGeneric__call(g.get(), "statFS", NULL), 0);
        EXPECT_EQ(g->getArgmentMap("user"), nullptr);
        EXPECT_EQ(g->finishCall(), BRERR_BADSTATE);
        g.reset();
        /* The stand-in reads the dropped call in its own time, perhaps
         * only after the call that followed it was answered: it is counted
         * here, not after the next round's reset. */
        EXPECT_EQ(standin.waitRequests(4), 4);
        /* The connection of the dropped reply; the stand-in records the
         * close once it reads the end of the stream, in its own time. */
        int closed = 0;
        // Polls the Standin record until at least one connection is marked closed by the client,
        // the one dropped with its unread reply.
        waitUntil([&] {
            StandinRecord rec = standin.record();
            closed = 0;
            for (auto &c : rec.connections)
                closed += c.closedBy == "client";
            return closed >= 1;
        });
        EXPECT_GE(closed, 1);
    }
}

TEST_F(RPC, CallStreamJudgesTheStatus)
{
    VoRef<VoRPCGeneric> g = make("/svc/api");
    VoRef<IVoMemStream> out;
    ASSERT_EQ(VoMemStream__new(out.out(), nullptr, 256, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW |
                                                           VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED),
              0);
    // callStream writes the reply body into out and still judges the status. A 503 fails with
    // BRERR_FAULT, error code 400 and last status 503.
    EXPECT_EQ(g->callStream(out.get(), "getUser", NULL), 0);
    ASSERT_EQ(standin.soap(R"({"op": "getUser", "status": 503, "raw_body": "busy"})"), 0);
    EXPECT_EQ(g->callStream(out.get(), "getUser", NULL), BRERR_FAULT);
    EXPECT_EQ(g->getErrorCode(), 400);
    EXPECT_EQ(g->getLastStatus(), 503);
}

TEST_F(RPC, AbortWithoutARunningCall)
{
    VoRef<VoRPCGeneric> none;
    ASSERT_EQ(vo__make(none.out()), 0);
    // Without a URL abort answers BRERR_BADSTATE; with one but no open connection, BRERR_NOENT.
    EXPECT_EQ(none->abort(), BRERR_BADSTATE);
    VoRef<VoRPCGeneric> g = make("/svc/api");
    EXPECT_EQ(g->abort(), BRERR_NOENT); /* no connection yet */
}

TEST_F(RPC, FactoryTakesTheDefaultPool)
{
    VoRef<IVoURL> url;
    ASSERT_EQ(VoURL__new(url.out(), standin.url("/svc/api").c_str()), 0);
    {
        // Without a default pool, VoRPCGeneric__new still succeeds, logs that no pool is
        // registered and leaves getPool null.
        LogCapture log(BRLOG_DEBUG5);
        VoRef<VoRPCGeneric> g;
        ASSERT_EQ(VoRPCGeneric__new(url.get(), g.out()), 0);
        EXPECT_TRUE(log.contains("No Connection Pool Implementation Registered!"));
        EXPECT_EQ(g->getPool(), nullptr);
    }
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, -1, 4), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    VoRef<VoRPCGeneric> g;
    ASSERT_EQ(VoRPCGeneric__new(url.get(), g.out()), 0);
    VoRef<IVoHTTPConnPool> got(g->getPool());
    EXPECT_EQ(got.get(), pool.get());
    got.reset();
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "statFS", NULL), 0);
    // After the call its connection goes back to the default pool, leaving exactly one idle entry.
    EXPECT_EQ(static_cast<VoHTTPConnPool *>(pool.get())->idleCount(), 1);
    EXPECT_EQ(VoURL__compare(g->getURL(), url.get()), 0);
    g.reset();
    // The default pool is cleared, so later tests do not inherit it.
    VoHTTPConnPool__setDefault(nullptr);
}

TEST_F(RPC, CompletionIsJudgedLikeACall)
{
    VoRef<VoRPCGeneric> g = make("/svc/api");
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "statFS", NULL), 0);
    // soapComplete judges the status as a call would: 200 gives 0, 503 gives BRERR_FAULT with code
    // 400, and a negative library code is returned as it is.
    EXPECT_EQ(g->soapComplete(nullptr, "statFS", 200), 0);
    EXPECT_EQ(g->soapComplete(nullptr, "statFS", 503), BRERR_FAULT);
    EXPECT_EQ(g->getErrorCode(), 400);
    EXPECT_EQ(g->soapComplete(nullptr, "statFS", BRERR_NOCONN), BRERR_NOCONN);
}

TEST(RPCTls, CallsOverTLS)
{
    TempDir dir;
    // makeTestCA writes the CA and server files into the temporary directory. The client is set up
    // with the CA before Standin starts with the server certificate and key.
    ASSERT_EQ(Standin::makeTestCA(dir.path()), 0);
    ASSERT_EQ(brhttp_ssl__init(dir.file("ca.pem").c_str(), nullptr), 0);
    Standin standin;
    Standin::Options o;
    o.cert = dir.file("server.pem");
    o.key = dir.file("server.key");
    ASSERT_EQ(standin.start(o), 0);
    for (const char *path : {"/svc/api", "/svc/pktm/"}) {
        SCOPED_TRACE(path);
        VoRef<VoRPCGeneric> g;
        ASSERT_EQ(vo__make(g.out(), standin.tlsUrl(path).c_str(), nullptr, nullptr, nullptr, 0), 0);
        ASSERT_EQ(VoRPCGeneric__call(g.get(), "echo", "name", "over tls", NULL), 0);
        EXPECT_STREQ(g->getArgmentByName("name"), "over tls");
        auto reqs = standin.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_TRUE(reqs.back().tls);
    }
    // Client TLS setup is undone so that later tests start without it.
    brhttp_ssl__cleanup();
}

} // namespace
