/*
 * Tests the streaming SOAP reply parser VoCommandParserCore by building XML replies, feeding them
 * through a fixed window as the client does, and comparing the resulting VoMap, rendered as text,
 * with an expected string. newResult makes the result map, showMap and show render it recursively,
 * and parseReply drives the required call order: initParser, parse once per piece, finish if no
 * piece failed, then reset. The tests cover which response and fault elements are collected, list
 * kinds, repeated and deep elements, text handling, split independence, data filters, secret
 * masking in the log, reuse, the arena cap and stream input.
 */
#include "net/vosoap.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vostr.h"
#include "tests/testutil.h"

namespace {

// The map is set ordered so showMap walks entries in insertion order, which lets each expected
// string follow the document order of the reply.
VoRef<VoMap> newResult()
{
    VoRef<VoMap> m;
    EXPECT_EQ(VoMap__new(m.out(), nullptr, 4096, 4096, nullptr), 0);
    m->setFlags(VOMAP_ORDERED);
    return m;
}

// Declared ahead because showMap and show call each other to render nested maps and lists.
std::string show(IVoObj *obj);

// Renders one map as {key=value,...}, walking entries with the firstEntry/nextEntry cursor kept in
// pos; strings are appended raw, nested maps and iterators go through show, and any other value
// type prints "?" so it shows up as a mismatch against the expected string.
std::string showMap(VoMap *m)
{
    std::string s = "{";
    void *pos = nullptr;
    bool first = true;
    for (VoMapEntry *e = m->firstEntry(&pos); e; e = m->nextEntry(&pos)) {
        if (!first)
            s += ",";
        first = false;
        s += e->key;
        s += "=";
        if ((votype)e->votype == VOTYPE_CSTR)
            s += static_cast<const char *>(e->value);
        else if (e->votype == (int)VOTYPE_IID_IVOMAP || e->votype == (int)VOTYPE_IID_IVOITER)
            s += show(static_cast<IVoObj *>(e->value));
        else
            s += "?";
    }
    return s + "}";
}

/* Maps as {k=v,...} in insertion order, lists as [a,b], strings bare. The
 * value types are checked on the way: maps under 0x10000001, lists under
 * 0x10000002 over objects. */
std::string show(IVoObj *obj)
{
    // The if-initializer keeps each queried reference scoped to its own branch; a map is tried
    // first, then a list, then a string.
    if (VoRef<IVoMap> map; map.query(obj, VOTYPE_IID_VOMAP) == 0)
        return showMap(static_cast<VoMap *>(map.get()));
    if (VoRef<IVoIter> list; list.query(obj, VOTYPE_IID_VOLISTITERATOR) == 0) {
        auto *l = static_cast<VoListIterator *>(list.get());
        // Lists built by the parser must hold objects, whether strings or maps, so each item can
        // be rendered through show.
        EXPECT_EQ(l->elementType(), (int)VOTYPE_IID_IVOOBJ);
        std::string s = "[";
        int t = -1;
        void *item = nullptr;
        bool first = true;
        // t is set back to -1 before every call; the loop ends as soon as next returns nonzero, so
        // an empty list renders as [].
        while ((t = -1, l->next(&t, &item)) == 0) {
            if (!first)
                s += ",";
            first = false;
            VoRef<IVoObj> held(static_cast<IVoObj *>(item));
            s += show(held.get());
        }
        // Rewinds the iterator so a later rendering of the same tree sees every item again instead
        // of an exhausted list.
        l->reset();
        return s + "]";
    }
    // A string with no text prints "(null)", keeping it distinct from an empty value, which prints
    // nothing.
    if (VoRef<IVoStr> str; str.query(obj, VOTYPE_IID_IVOSTR) == 0)
        return str->text() ? str->text() : "(null)";
    return "?";
}

// Outcome of one parseReply run: the last parse return code, the rendered tree, and the finish
// result.
struct Parsed {
    int rc = 0;
    std::string tree;
    // Stays BRERR_BADSTATE when some parse call returned an error, because finish is then never
    // called.
    int finished = BRERR_BADSTATE; /* finish() after the last piece parsed */
};

/* Parses a reply fed through a window the way the SOAP client does: pieces
 * cut at the given offsets are appended behind the unconsumed rest. */
Parsed parseReply(const std::string &op, const std::string &xml, const VoSoapType *kinds = nullptr,
                  std::vector<size_t> cuts = {}, const VoCommandParserDataFilter *filter = nullptr)
{
    VoRef<VoMap> result = newResult();
    VoCommandParserCore parser;
    EXPECT_EQ(parser.initParser(op.c_str(), result.get(), kinds, filter), 0);
    // The end of the text is appended as a last cut, so cuts {10} on a 100-byte reply give pieces
    // [0,10) and [10,100), and no cuts give one piece.
    cuts.push_back(xml.size());
    std::vector<char> window(VOCMD_WINDOW);
    int fill = 0;
    size_t from = 0;
    Parsed out;
    for (size_t cut : cuts) {
        size_t len = cut - from;
        // The window must hold the unconsumed rest plus the new piece; a piece that overflows it
        // fails the test here, before the copy.
        EXPECT_LE(fill + len, window.size());
        memcpy(window.data() + fill, xml.data() + from, len);
        fill += (int)len;
        from = cut;
        // parse leaves fill at the number of unconsumed bytes, which stay at the window start; the
        // next piece is copied right behind them.
        out.rc = parser.parse(window.data(), &fill);
        if (out.rc < 0)
            break;
    }
    // finish runs only when the last parse succeeded, so an error code never gets overwritten by a
    // finish result.
    if (out.rc == 0)
        out.finished = parser.finish();
    // Reset comes before rendering; the stored values stay in the result map after reset, as
    // PrepareResetAndReuse checks.
    parser.reset();
    out.tree = showMap(result.get());
    return out;
}

// Every reply is wrapped in a SOAP envelope that declares soapenv and ze prefixes, so the tests go
// through the same prefix handling as real replies.
std::string envelope(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ze=\"urn:ze\">\n<soapenv:Body>\n" +
           body + "\n</soapenv:Body>\n</soapenv:Envelope>\n";
}

// The ze prefix is dropped from the stored keys, and the spaces around 42 are trimmed.
TEST(VoCommandParser, PrefixedReplyGivesPlainKeys)
{
    Parsed p = parseReply("getFile", envelope("<ze:getFileResponse><ze:name>a.jpg</ze:name>\n"
                                              "  <ze:size> 42 </ze:size></ze:getFileResponse>"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.tree, "{name=a.jpg,size=42}");
}

// Per the table, an element is collected when it is the operation name alone or followed by
// Response or Result in any letter case, under any prefix; the operation part must match exactly,
// so getfileResponse, Reply, a bare suffix or a truncated name collect nothing.
TEST(VoCommandParser, ResponseElementNames)
{
    struct {
        const char *element;
        bool collected;
    } cases[] = {
        {"getFile", true},         {"getFileResponse", true}, {"getFileRESPONSE", true},
        {"getFileresult", true},   {"ns:getFileResult", true}, {"getFileReply", false},
        {"getfileResponse", false}, {"Response", false},       {"getFil", false},
    };
    for (auto &c : cases) {
        std::string e = c.element;
        Parsed p = parseReply("getFile", envelope("<" + e + "><v>1</v></" + e + ">"));
        EXPECT_EQ(p.tree, c.collected ? "{v=1}" : "{}") << e;
    }
}

// Fault detail children are collected even though the operation name appears nowhere, including
// under a prefix with a dash and a dot.
TEST(VoCommandParser, FaultElementsUnderAnyPrefix)
{
    const char *names[] = {"ZeError", "ze:ZeError", "DarrenoError", "soap-env.1:DarrenoError"};
    for (const char *n : names) {
        std::string e = n;
        Parsed p = parseReply(
            "listServices",
            envelope("<soapenv:Fault><faultcode>ze:Client</faultcode><detail><" + e +
                     "><ze:errorCode>804</ze:errorCode><ze:errorDescription>No such file"
                     "</ze:errorDescription><ze:errorContext>id 7</ze:errorContext></" +
                     e + "></detail></soapenv:Fault>"));
        EXPECT_EQ(p.tree, "{errorCode=804,errorDescription=No such file,errorContext=id 7}") << n;
    }
    /* Only those two names: a look-alike is skipped like any other element. */
    Parsed p = parseReply("op", envelope("<ZeErrors><errorCode>1</errorCode></ZeErrors>"));
    EXPECT_EQ(p.tree, "{}");
}

// With the services table, services becomes a list of record maps and the service wrapper
// disappears; without a table, or with a table that marks services 0, the structure stays nested
// maps.
TEST(VoCommandParser, ListKindsFromTheTableOrTheBuiltInNames)
{
    static const VoSoapType services[] = {{"services", VOSOAPTYPE_LIST}, {nullptr, 0}};
    static const VoSoapType files[] = {{"files", VOSOAPTYPE_LIST}, {"services", 0}, {nullptr, 0}};
    const std::string one = envelope(
        "<listServicesResponse><services><service><name>S1</name><id>1</id></service>"
        "</services></listServicesResponse>");
    EXPECT_EQ(parseReply("listServices", one, services).tree, "{services=[{name=S1,id=1}]}");
    EXPECT_EQ(parseReply("listServices", one).tree, "{services={service={name=S1,id=1}}}");
    EXPECT_EQ(parseReply("listServices", one, files).tree, "{services={service={name=S1,id=1}}}");

    const std::string texts = envelope(
        "<opResponse><messages><m>a</m><m>b</m></messages><features><f>x</f></features>"
        "</opResponse>");
    // Without a table, messages and features are treated as lists by built-in name.
    EXPECT_EQ(parseReply("op", texts).tree, "{messages=[a,b],features=[x]}");
    /* A table replaces the built-in names. */
    EXPECT_EQ(parseReply("op", texts, files).tree, "{messages={m=a},features={f=x}}");

    const std::string nested = envelope(
        "<opResponse><dir><files><file><id>1</id></file><file><id>2</id></file></files>"
        "<name>d</name></dir></opResponse>");
    // A list kind applies at any depth, and the sibling name stays a plain key of the enclosing
    // map.
    EXPECT_EQ(parseReply("op", nested, files).tree, "{dir={files=[{id=1},{id=2}],name=d}}");
}

TEST(VoCommandParser, RepeatedElements)
{
    // The log is captured so the top-level list refusal can be checked after the second reply.
    LogCapture log;
    /* Texts repeated inside a nested element become a list ... */
    EXPECT_EQ(parseReply("op", envelope("<op><a><b><item>1</item><item>2</item><item>3</item>"
                                        "</b></a></op>"))
                  .tree,
              "{a={b=[1,2,3]}}");
    /* ... but a top-level element keeps only the first. */
    EXPECT_EQ(parseReply("op", envelope("<op><b><item>1</item><item>2</item></b></op>")).tree,
              "{b={item=1}}");
    EXPECT_TRUE(log.contains("ROOT CAN'T BE LIST"));
    /* Repeated records become a list of maps at any depth. */
    EXPECT_EQ(parseReply("op", envelope("<op><files><file><id>1</id></file><file><id>2</id>"
                                        "</file><file><id>3</id></file></files></op>"))
                  .tree,
              "{files=[{id=1},{id=2},{id=3}]}");
    /* A repeated top-level leaf replaces the earlier one. */
    EXPECT_EQ(parseReply("op", envelope("<op><v>1</v><v>2</v></op>")).tree, "{v=2}");
}

// An element typed xsd:string keeps its surrounding spaces, even when only spaces; untyped text is
// trimmed of spaces, tabs and newlines. Named and hex entities are decoded, the emoji into its
// four UTF-8 bytes, while &#0; and a bare & pass through literally.
TEST(VoCommandParser, TextTrimmingTypingAndEntities)
{
    Parsed p = parseReply(
        "op", envelope("<op><t xsi:type=\"xsd:string\">  a &amp; b  </t><u>\n  a &amp; b \t</u>"
                       "<e/><f></f><g xsi:type=\"xsd:string\">  </g><h> &lt;&#x1F600;&#0; </h>"
                       "<bad>x & y</bad></op>"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.tree, "{t=  a & b  ,u=a & b,e=,f=,g=  ,h=<\xf0\x9f\x98\x80&#0;,bad=x & y}");
}

// Forty nested levels l0..l39 sit inside op; the expectations below show l31 kept as a key while
// l32 and everything deeper, including the text, is dropped with a log message, and the siblings
// before and after still come out.
TEST(VoCommandParser, DeepNestingKeepsTheShallowPart)
{
    std::string open, close;
    for (int i = 0; i < 40; i++) {
        open += "<l" + std::to_string(i) + ">";
        close = "</l" + std::to_string(i) + ">" + close;
    }
    LogCapture log;
    Parsed p = parseReply("op", envelope("<op><before>1</before>" + open + "deep" + close +
                                         "<after>2</after></op>"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_TRUE(log.contains("WOW That is a deeply nested xml fragment"));
    EXPECT_NE(p.tree.find("before=1"), std::string::npos);
    EXPECT_NE(p.tree.find("after=2"), std::string::npos);
    EXPECT_NE(p.tree.find("l31="), std::string::npos) << "level 32 itself is kept";
    EXPECT_EQ(p.tree.find("l32"), std::string::npos);
    EXPECT_EQ(p.tree.find("deep"), std::string::npos);
}

// After the stray </c> is logged, </b> still closes b, so d lands beside b and the parse finishes
// cleanly.
TEST(VoCommandParser, MismatchedEndTagIsTolerated)
{
    LogCapture log;
    Parsed p = parseReply("op", envelope("<op><a><b>1</c></b><d>2</d></a></op>"));
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.finished, 0);
    EXPECT_EQ(p.tree, "{a={b=1,d=2}}");
    EXPECT_TRUE(log.contains("ACK We are in element: <b> but end tag is <c>"));
}

/* Only a document that reached its last end tag is a whole reply: every
 * prefix of one parses without error but does not finish, whatever it
 * stored; so do faults and replies whose stray end tags leave an element
 * open. Deep elements dropped past the cap still close. */
TEST(VoCommandParser, OnlyWholeDocumentsFinish)
{
    // Every prefix of the reply is parsed as a whole input; whole is the offset just past the
    // final '>', so cuts that omit only the trailing newline still finish with 0, while shorter
    // ones give BRERR_EOF.
    LogCapture log;
    const std::string reply = envelope("<ze:opResponse><ze:a>1</ze:a><ze:m><ze:b>2</ze:b>"
                                       "<ze:c/></ze:m></ze:opResponse>");
    const size_t whole = reply.rfind('>') + 1;
    for (size_t cut = 0; cut <= reply.size(); cut++) {
        Parsed p = parseReply("op", reply.substr(0, cut));
        EXPECT_EQ(p.rc, 0) << cut;
        EXPECT_EQ(p.finished, cut >= whole ? 0 : BRERR_EOF) << cut;
    }
    // Three levels past VOCMD_MAX_DEPTH, closed in reverse order, checking that end tags of
    // dropped elements still balance.
    std::string deep;
    for (int i = 0; i < VOCMD_MAX_DEPTH + 3; i++)
        deep += "<l" + std::to_string(i) + ">";
    for (int i = VOCMD_MAX_DEPTH + 2; i >= 0; i--)
        deep += "</l" + std::to_string(i) + ">";
    // Each case gives the expected finish result; parse itself must return 0 for all of them.
    struct {
        const char *name;
        std::string xml;
        int finished;
    } cases[] = {
        {"fault", envelope("<ZeError><errorCode>804</errorCode></ZeError>"), 0},
        {"fault cut", "<E><B><ZeError><errorCode>804</errorCode></ZeError>", BRERR_EOF},
        {"no response element", envelope("<other>1</other>"), 0},
        {"deep", envelope("<op>" + deep + "</op>"), 0},
        {"stray end tag leaves <a> open", envelope("<op><a>1</b></op>"), BRERR_EOF},
        {"only a declaration", "<?xml version=\"1.0\"?>\n", BRERR_EOF},
    };
    for (auto &c : cases) {
        Parsed p = parseReply("op", c.xml);
        EXPECT_EQ(p.rc, 0) << c.name;
        EXPECT_EQ(p.finished, c.finished) << c.name;
    }
}

TEST(VoCommandParser, MalformedXmlStopsButKeepsWhatWasStored)
{
    // The space after < in < c> makes the input unsupported; a and b, stored before that point,
    // stay in the result.
    Parsed p = parseReply("op", envelope("<op><a>1</a><b>2</b>< c>3</c></op>"));
    EXPECT_EQ(p.rc, BRERR_UNSUPPORTED);
    EXPECT_EQ(p.tree, "{a=1,b=2}");
    // Text that is not XML at all, such as an HTTP status line, fails the same way.
    EXPECT_EQ(parseReply("op", "HTTP/1.1 200 OK").rc, BRERR_UNSUPPORTED);
}

/* Values must come out whole wherever the window edge falls: inside text,
 * inside an entity, inside a tag, between elements. */
TEST(VoCommandParser, EverySplitGivesTheSameTree)
{
    // services is marked a list so the reply mixes a list of records, a top-level repeat and a
    // nested text list.
    static const VoSoapType kinds[] = {{"services", VOSOAPTYPE_LIST}, {nullptr, 0}};
    const std::string xml = envelope(
        "<ze:listServicesResponse><ze:count>2</ze:count>"
        "<ze:services><ze:service><ze:name xsi:type=\"xsd:string\"> Photos &amp; Video </ze:name>"
        "<ze:space>123456789</ze:space></ze:service><ze:service><ze:name>Docs &#x20AC;</ze:name>"
        "<ze:space/></ze:service></ze:services><ze:info><ze:tag>a</ze:tag><ze:tag>b</ze:tag>"
        "</ze:info><ze:more><ze:x><ze:v>1</ze:v><ze:v>2</ze:v></ze:x></ze:more>"
        "</ze:listServicesResponse>");
    const std::string expect =
        "{count=2,services=[{name= Photos & Video ,space=123456789},{name=Docs \xe2\x82\xac,space=}],"
        "info={tag=a},more={x=[1,2]}}";
    // The unsplit parse is checked first so a failure there is not reported as a split problem.
    ASSERT_EQ(parseReply("listServices", xml, kinds).tree, expect);
    // Only error-level messages are captured, keeping the many repeated parses from flooding the
    // log with traces.
    LogCapture quiet(BRLOG_ERROR);
    // Every single cut position, from 0 to the full length, splits the reply into two pieces.
    for (size_t cut = 0; cut <= xml.size(); cut++)
        ASSERT_EQ(parseReply("listServices", xml, kinds, {cut}).tree, expect) << "cut at " << cut;
    // One piece per byte, so every tag, entity and text edge falls on a window boundary.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < xml.size(); i++)
        everyByte.push_back(i);
    EXPECT_EQ(parseReply("listServices", xml, kinds, everyByte).tree, expect);
}

// The text is cut into 1000-byte pieces, so it must be accumulated across many parse calls; the A
// and Z at its ends reveal any lost first or last byte.
TEST(VoCommandParser, LongTextAcrossManyWindows)
{
    std::string big(20000, 'x');
    big[0] = 'A';
    big[19999] = 'Z';
    std::string xml = envelope("<op><big>" + big + "</big></op>");
    std::vector<size_t> cuts;
    for (size_t at = 1000; at < xml.size(); at += 1000)
        cuts.push_back(at);
    EXPECT_EQ(parseReply("op", xml, nullptr, cuts).tree, "{big=" + big + "}");
}

// The filter receives decoded text and must store through the given store function; it counts its
// calls through user and stores the upper-cased text.
TEST(VoCommandParser, DataFilterStoresThroughTheStoreFunction)
{
    struct Upper {
        static int cb(VoCommandParserCore *p, const char *text, int length,
                      VoCommandParserStoreFn store, void *user)
        {
            (*static_cast<int *>(user))++;
            std::string s(text, (size_t)length);
            std::transform(s.begin(), s.end(), s.begin(), ::toupper);
            return store(p, s.c_str(), (int)s.size());
        }
    };
    int calls = 0;
    VoCommandParserDataFilter filter = {Upper::cb, &calls};
    Parsed p = parseReply("op", envelope("<op><a>x &lt;y</a><b/></op>"), nullptr, {}, &filter);
    // The entity is decoded before the filter sees it, so &lt; comes out as <.
    EXPECT_EQ(p.tree, "{a=X <Y,b=}");
    EXPECT_EQ(calls, 1) << "empty elements are stored directly";
}

TEST(VoCommandParser, SecretsStayOutOfTheLog)
{
    // DEBUG5 turns on the most verbose tracing, so the dump of the result map runs too.
    LogCapture log(BRLOG_DEBUG5);
    Parsed p = parseReply("loginUser",
                          envelope("<loginUserResponse><valtoken>SECRET-TOKEN-123</valtoken>"
                                   "<user><password>hunter2</password><email>a@b</email></user>"
                                   "</loginUserResponse>"));
    EXPECT_EQ(p.tree, "{valtoken=SECRET-TOKEN-123,user={password=hunter2,email=a@b}}");
    EXPECT_TRUE(log.contains("Full Response Arguments (MAP-MODE):"));
    EXPECT_TRUE(log.contains("a@b")) << "the dump ran";
    // No captured line may contain either secret value, though the values themselves are kept in
    // the tree.
    for (auto &line : log.lines()) {
        EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST(VoCommandParser, EverySecretNameIsMaskedInTheMostVerboseTrace)
{
    /* Each name the request side masks, with a value found nowhere else:
     * at the most verbose level the element traces, the stored values and
     * the result dump all run, and none may show a secret, prefixed or not. */
    struct Case {
        const char *element, *value;
    } const cases[] = {
        {"valtoken", "V1-tokval"},   {"sessionId", "V2-sessval"}, {"pwd", "V3-pwdval"},
        {"password", "V4-passval"},  {"authKey", "V5-authval"},   {"secret", "V6-secval"},
        {"cookie", "V7-cookval"},
    };
    // Each secret name appears at the top level and again with a ze prefix inside user, with a
    // distinct -in value.
    std::string body = "<loginUserResponse>";
    std::string inner = "<user><email>a@b</email>";
    for (const Case &c : cases) {
        body += std::string("<") + c.element + ">" + c.value + "</" + c.element + ">";
        inner += std::string("<ze:") + c.element + ">" + c.value + "-in</ze:" + c.element + ">";
    }
    /* Under an element named as a secret, every value is one. */
    body += inner + "</user><authInfo><value>V9-nested</value></authInfo></loginUserResponse>";
    LogCapture log(BRLOG_DEBUG5);
    Parsed p = parseReply("loginUser", envelope(body));
    EXPECT_NE(p.tree.find("sessionId=V2-sessval"), std::string::npos) << "the values are kept";
    EXPECT_TRUE(log.contains("a@b")) << "the traces ran";
    EXPECT_TRUE(log.contains("CHARACTERS:"));
    // Every line is checked for every secret value and for the value nested under authInfo.
    for (auto &line : log.lines())
        for (const Case &c : cases) {
            EXPECT_EQ(line.find(c.value), std::string::npos) << line;
            EXPECT_EQ(line.find("V9-nested"), std::string::npos) << line;
        }
}

TEST(VoCommandParser, PrepareResetAndReuse)
{
    VoRef<VoMap> result = newResult();
    VoCommandParserCore parser;
    // A missing result map is rejected; a second init without reset in between gives
    // BRERR_BADSTATE.
    EXPECT_EQ(parser.initParser("op", nullptr, nullptr, nullptr), BRERR_INVAL);
    EXPECT_EQ(parser.initParser("op", result.get(), nullptr, nullptr), 0);
    EXPECT_EQ(parser.initParser("op", result.get(), nullptr, nullptr), BRERR_BADSTATE);
    // The window ends inside the open tag of b, which cannot be parsed yet.
    char window[64] = "<op><a>1</a><b x='";
    int fill = (int)strlen(window);
    EXPECT_EQ(parser.parse(window, &fill), 0);
    EXPECT_EQ(fill, 6) << "the unfinished tag stays at the window start";
    EXPECT_EQ(memcmp(window, "<b x='", 6), 0);
    // Reset is repeatable, and after it parse refuses with BRERR_BADSTATE until the next init.
    parser.reset();
    parser.reset();
    EXPECT_EQ(parser.parse(window, &fill), BRERR_BADSTATE);
    EXPECT_EQ(showMap(result.get()), "{a=1}");
    // The map is cleared before reuse so the second reply's keys are not mixed with the first.
    result->clear();
    EXPECT_EQ(parser.initParser("other", result.get(), nullptr, nullptr), 0);
    strcpy(window, "<otherResult><c>3</c></otherResult>");
    fill = (int)strlen(window);
    // A complete reply consumes the whole window, leaving fill at 0.
    EXPECT_EQ(parser.parse(window, &fill), 0);
    EXPECT_EQ(fill, 0);
    parser.reset();
    EXPECT_EQ(showMap(result.get()), "{c=3}");
}

/* A reply that never stops growing the result ends with BRERR_NOSPACE and keeps what
 * it stored; later input is swallowed so the reader's window drains. */
TEST(VoCommandParser, ResultArenaIsCapped)
{
    VoRef<VoMap> result = newResult();
    VoCommandParserCore parser;
    ASSERT_EQ(parser.initParser("op", result.get(), nullptr, nullptr), 0);
    LogCapture log(BRLOG_ERROR);
    std::string chunk(VOCMD_WINDOW, 'x');
    // Each feed copies its text, since parse may move bytes inside the buffer, and expects all
    // input consumed, even after an error.
    auto feed = [&](const std::string &s) {
        std::string copy = s;
        int fill = (int)copy.size();
        int rc = parser.parse(copy.data(), &fill);
        EXPECT_EQ(fill, 0);
        return rc;
    };
    int rc = feed("<op><first>kept</first>");
    // Each round opens <a>, feeds about 1 MiB of text in window-sized chunks and closes it; up to
    // 200 rounds run until parse stops returning 0.
    for (int round = 0; rc == 0 && round < 200; round++) {
        rc = feed("<a>");
        for (int i = 0; rc == 0 && i < (1 << 20) / VOCMD_WINDOW; i++)
            rc = feed(chunk);
        if (rc == 0)
            rc = feed("</a>");
    }
    EXPECT_EQ(rc, BRERR_NOSPACE);
    EXPECT_EQ(feed("<b>more</b></op>"), BRERR_NOSPACE);
    EXPECT_TRUE(log.contains("the rest is ignored"));
    // The arena may overshoot VOCMD_MAX_ARENA by at most 2 MiB before the cap takes effect.
    EXPECT_LE(result->arena()->totalSize(), VOCMD_MAX_ARENA + (2 << 20));
    parser.reset();
    // The value stored before the cap survives, while b, sent after the cap, never appears.
    EXPECT_STREQ(result->getString("first"), "kept");
    EXPECT_EQ(result->findEntry("b"), nullptr);
}

/* Reads its text a few bytes at a time. */
class ChunkStream : public IVoStream {
public:
    ChunkStream(std::string data, int chunk) : data_(std::move(data)), chunk_(chunk) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        // Bounded by the caller's buffer, the chunk size and the bytes left; at the end the
        // remaining count is 0.
        size_t n = std::min({(size_t)len, (size_t)chunk_, data_.size() - at_});
        memcpy(buf, data_.data() + at_, n);
        at_ += n;
        return (int)n;
    }
    int write(const void *, unsigned) override { return BRERR_UNSUPPORTED; }
    int64_t seek(int64_t, int) override { return BRERR_UNSUPPORTED; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_UNSUPPORTED; }
    virtual ~ChunkStream() = default;

private:
    std::string data_;
    int chunk_;
    size_t at_ = 0;
};

// parseStream returns the number of bytes consumed, here the whole reply read five bytes at a
// time; the repeated top-level c keeps only its first value.
TEST(VoCommandParser, ParseStream)
{
    const std::string xml = envelope("<opResponse><a>1</a><b><c>2</c><c>3</c></b></opResponse>");
    VoRef<ChunkStream> s(new ChunkStream(xml, 5));
    VoRef<VoMap> result = newResult();
    EXPECT_EQ(VoCommandParserCore__parseStream("op", nullptr, s.get(), result.get()), (int)xml.size());
    EXPECT_EQ(showMap(result.get()), "{a=1,b={c=2}}");
    s.reset();
    result.reset();

    /* A tag larger than the window ends the parse. */
    const std::string huge = "<op><a x=\"" + std::string(5000, 'y') + "\">1</a></op>";
    s.reset(new ChunkStream(huge, 4096));
    result = newResult();
    LogCapture log;
    // The returned 4 is the length of <op>, the only input before the tag that cannot fit the
    // window.
    EXPECT_EQ(VoCommandParserCore__parseStream("op", nullptr, s.get(), result.get()), 4);
    EXPECT_TRUE(log.contains("No Space to put data"));
    s.reset();
    result.reset();
    // A missing stream and result map are rejected with BRERR_INVAL.
    EXPECT_EQ(VoCommandParserCore__parseStream("op", nullptr, nullptr, nullptr), BRERR_INVAL);
}

} // namespace
