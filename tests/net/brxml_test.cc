/*
 * Tests the XML helpers: escaping into buffers and writers, in-place entity decoding, the
 * incremental tokenizer and the stream reader. Recorder turns parser callbacks into strings such
 * as "S:a" or "C:text" so whole event sequences can be compared. feed imitates a reader with a
 * window by putting the unconsumed rest in front of each next piece, and Source hands out data in
 * small chunks and then returns its failWith value. LogCapture checks which messages the library
 * logs. Parsers are set up with brxml_initParser and released with brxml_freeParser, which clears
 * their buffer.
 */
#include "net/brxml.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* ---- escaping ---------------------------------------------------------- */

std::string escaped(const std::string &in, int names)
{
    // Six bytes per input byte plus the terminator covers the longest replacement: a single '"'
    // becomes "&quot;", so it needs 6 + 1 = 7 bytes.
    std::vector<char> buf(in.size() * 6 + 1);
    // The return value is the escaped length without the terminator, or negative on failure; a
    // failure also yields an empty string here.
    int n = brxml_escape(in.c_str(), nullptr, nullptr, buf.data(), (int)buf.size(), names);
    EXPECT_GE(n, 0) << in;
    return n < 0 ? std::string() : std::string(buf.data(), (size_t)n);
}

TEST(BrXmlEscape, EveryByteFollowsTheTable)
{
    // Byte 0 is skipped because the input is a terminated string.
    for (int c = 1; c < 256; c++) {
        std::string in(1, (char)c);
        std::string value, name;
        // The expected table has five markup characters that become entities, with the apostrophe
        // as a hex reference. CR and LF are kept, other bytes below 0x20 become '_', and space
        // becomes '_' only in names. Bytes 0x80 and above pass unchanged, which keeps UTF-8
        // sequences whole.
        switch (c) {
        case '&': value = name = "&amp;"; break;
        case '<': value = name = "&lt;"; break;
        case '>': value = name = "&gt;"; break;
        case '"': value = name = "&quot;"; break;
        case '\'': value = name = "&#x27;"; break;
        case '\n':
        case '\r': value = name = in; break;
        case ' ': value = " "; name = "_"; break;
        default:
            value = name = c < 0x20 ? "_" : in;
        }
        EXPECT_EQ(escaped(in, 0), value) << "byte " << c;
        EXPECT_EQ(escaped(in, 1), name) << "byte " << c;
    }
}

TEST(BrXmlEscape, ValuesAndNames)
{
    struct {
        const char *in, *value, *name;
    } cases[] = {
        {"a < b & 'c'", "a &lt; b &amp; &#x27;c&#x27;", "a_&lt;_b_&amp;_&#x27;c&#x27;"},
        {"tab\there\x01x", "tab_here_x", "tab_here_x"},
        {"line\r\nnext", "line\r\nnext", "line\r\nnext"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9_\xe2\x82\xac"},
        {"<![CDATA[x]]>", "&lt;![CDATA[x]]&gt;", "&lt;![CDATA[x]]&gt;"},
        {"", "", ""},
    };
    for (auto &c : cases) {
        char buf[128];
        // The result is the length without the terminator, so it is compared with strlen of the
        // expected text.
        EXPECT_EQ(brxml_escapeToBuffer(c.in, buf, sizeof buf), (int)strlen(c.value));
        EXPECT_STREQ(buf, c.value);
        EXPECT_EQ(brxml_escapeNameToBuffer(c.in, buf, sizeof buf), (int)strlen(c.name));
        EXPECT_STREQ(buf, c.name);
    }
}

TEST(BrXmlEscape, BufferBounds)
{
    const char *in = "a&b"; /* "a&amp;b": 7 bytes and the terminator */
    char buf[16];
    memset(buf, 'X', sizeof buf);
    // A size of 8 fits the seven escaped bytes and the terminator exactly.
    EXPECT_EQ(brxml_escapeToBuffer(in, buf, 8), 7);
    EXPECT_STREQ(buf, "a&amp;b");
    memset(buf, 'X', sizeof buf);
    // One byte short fails outright. Byte 7 must stay untouched, and the first seven bytes must
    // still hold a terminator.
    EXPECT_EQ(brxml_escapeToBuffer(in, buf, 7), -1);
    EXPECT_EQ(buf[7], 'X') << "wrote past the given size";
    EXPECT_LT(strnlen(buf, 7), 7u) << "left unterminated";
    // A zero size or a null buffer also fails with -1.
    EXPECT_EQ(brxml_escapeToBuffer(in, buf, 0), -1);
    EXPECT_EQ(brxml_escapeToBuffer(in, nullptr, 8), -1);

    // A null input fails and is logged.
    LogCapture log;
    EXPECT_EQ(brxml_escapeToBuffer(nullptr, buf, 8), -1);
    EXPECT_TRUE(log.contains("NOT ESCAPING NULL STRING"));
}

struct Pieces {
    std::vector<std::string> got;
    int failAt = -1;
    // Each call is recorded as one piece. The call whose index equals failAt returns BRERR_IO and
    // records nothing; -1 never matches an index.
    static int write(void *ctx, const char *b, int n)
    {
        auto *self = static_cast<Pieces *>(ctx);
        if ((int)self->got.size() == self->failAt)
            return BRERR_IO;
        self->got.emplace_back(b, (size_t)n);
        return n;
    }
};

TEST(BrXmlEscape, WriterGetsOnePiecePerEntityOrByte)
{
    Pieces p;
    // The writer is called once per plain byte or entity, and the tab becomes "_".
    EXPECT_EQ(brxml_escapeToWriter("a<\tb", Pieces::write, &p), 0);
    EXPECT_EQ(p.got, (std::vector<std::string>{"a", "&lt;", "_", "b"}));
    Pieces q;
    EXPECT_EQ(brxml_escapeNameToWriter("x y", Pieces::write, &q), 0);
    EXPECT_EQ(q.got, (std::vector<std::string>{"x", "_", "y"}));
    Pieces f;
    f.failAt = 1;
    // The second call fails, its error is returned as is, and no further writes happen, so only
    // "a" was recorded.
    EXPECT_EQ(brxml_escapeToWriter("abc", Pieces::write, &f), BRERR_IO);
    EXPECT_EQ(f.got.size(), 1u);
}

/* ---- entity decoding --------------------------------------------------- */

struct Decoded {
    int rc;
    std::string text;
};

Decoded unescape(const std::string &in)
{
    std::vector<char> buf(in.begin(), in.end());
    // A '#' sentinel sits where the terminator goes. On success it must be overwritten at the new
    // length; on failure the length, the text and the sentinel must all be unchanged.
    buf.push_back('#'); /* the terminator's room, so its writing shows */
    int len = (int)in.size();
    int rc = brxml_unescape(buf.data(), &len, 0);
    if (rc == 0) {
        EXPECT_EQ(buf[(size_t)len], 0) << in;
    } else {
        EXPECT_EQ(len, (int)in.size()) << "length changed on failure: " << in;
        EXPECT_EQ(std::string(buf.data(), in.size()), in) << "text changed on failure";
        EXPECT_EQ(buf[in.size()], '#');
    }
    return {rc, std::string(buf.data(), (size_t)len)};
}

TEST(BrXmlUnescape, Table)
{
    // The cases show that named and numeric references decode once into UTF-8. Code points that
    // are zero, surrogates (57343 is 0xDFFF), above 0x10FFFF or too long to parse stay as written
    // and are logged, as do malformed references, an uppercase X and unknown names. An '&' with no
    // ';' is kept silently, as in "&lt&gt;", which becomes "&lt>".
    struct {
        const char *in;
        int rc;
        const char *out;
        bool logs;
    } cases[] = {
        {"&lt;x&#65;&#x42;", 0, "<xAB", false},
        {"&amp;&apos;&quot;&lt;&gt;", 0, "&'\"<>", false},
        {"&amp;lt;", 0, "&lt;", false}, /* decoded once, not twice */
        {"&#233;", 0, "\xc3\xa9", false},
        {"&#x20AC;", 0, "\xe2\x82\xac", false},
        {"&#x1F600;", 0, "\xf0\x9f\x98\x80", false},
        {"&#128512;", 0, "\xf0\x9f\x98\x80", false},
        {"&#x10FFFF;", 0, "\xf4\x8f\xbf\xbf", false},
        {"&#x110000;", 0, "&#x110000;", true},
        {"&#99999999999999999999;", 0, "&#99999999999999999999;", true},
        {"&#0;", 0, "&#0;", true},
        {"&#x0;", 0, "&#x0;", true},
        {"&#xD800;", 0, "&#xD800;", true},
        {"&#57343;", 0, "&#57343;", true},
        {"&#;&#x;&#12a;&#X41;", 0, "&#;&#x;&#12a;&#X41;", true},
        {"&nbsp;", 0, "&nbsp;", true},
        {"&AMP;", 0, "&AMP;", true},
        {"&;", 0, "&;", true},
        {"tail &amp", 0, "tail &amp", false},
        {"&&amp;", 0, "&&", false},
        {"&lt&gt;", 0, "&lt>", false},
        {"a & b", -1, "a & b", false},
        {"&amp; &x\tz;", -1, "&amp; &x\tz;", false},
        {"&lt;\n&#65\n;", -1, "&lt;\n&#65\n;", false},
        {"plain", 0, "plain", false},
        {"", 0, "", false},
    };
    for (auto &c : cases) {
        LogCapture log;
        Decoded d = unescape(c.in);
        EXPECT_EQ(d.rc, c.rc) << c.in;
        EXPECT_EQ(d.text, c.out) << c.in;
        EXPECT_EQ(log.contains("UNHANDLED ESCAPE SEQUENCE"), c.logs) << c.in;
    }
}

TEST(BrXmlUnescape, EntitiesBeyondTheLengthAreNotRead)
{
    char text[] = "a&lt;";
    // The ';' at index 4 lies outside the given length, so "&lt" is not decoded and the length
    // stays 4.
    int len = 4; /* "a&lt" */
    EXPECT_EQ(brxml_unescape(text, &len, 0), 0);
    EXPECT_EQ(len, 4);
    EXPECT_STREQ(text, "a&lt");
    // A null text or a null length pointer is refused with -1.
    EXPECT_EQ(brxml_unescape(nullptr, &len, 0), -1);
    EXPECT_EQ(brxml_unescape(text, nullptr, 0), -1);
}

TEST(BrXmlUnescape, HostileRuns)
{
    /* Long runs of ampersands, semicolons and digits stay in bounds. */
    std::string many;
    for (int i = 0; i < 2000; i++)
        many += (i % 3) ? "&#x1F600;" : "&&;#";
    Decoded d = unescape(many);
    EXPECT_EQ(d.rc, 0);
    // Decoding never lengthens the text, so the result fits the input's size.
    EXPECT_LE(d.text.size(), many.size());
    // Five thousand digits overflow any code point, so the text is kept as it was.
    std::string digits = "&#" + std::string(5000, '9') + ";";
    d = unescape(digits);
    EXPECT_EQ(d.text, digits);
}

/* ---- tokenizer --------------------------------------------------------- */

struct Recorder {
    // Events in order: DS and DE for document start and end, "S:name k=v ..." for a start tag,
    // "E:name" for an end tag and "C:text" for character data.
    std::vector<std::string> ev;
    static Recorder *of(void *c) { return static_cast<Recorder *>(c); }
    static void ds(brxml_parser_s *, void *c) { of(c)->ev.push_back("DS"); }
    static void de(brxml_parser_s *, void *c) { of(c)->ev.push_back("DE"); }
    static void se(brxml_parser_s *, void *c, const char *name, const char **a)
    {
        std::string s = std::string("S:") + name;
        // Attributes arrive as a null-terminated array of name, value pairs.
        for (; a && *a; a += 2)
            s += std::string(" ") + a[0] + "=" + a[1];
        of(c)->ev.push_back(s);
    }
    static void ee(brxml_parser_s *, void *c, const char *name)
    {
        of(c)->ev.push_back(std::string("E:") + name);
    }
    static void ch(brxml_parser_s *, void *c, const char *t, int n)
    {
        of(c)->ev.push_back("C:" + std::string(t, (size_t)n));
    }
    /* Adjacent character runs joined: the view of a whole-document parse. */
    std::vector<std::string> merged() const
    {
        std::vector<std::string> out;
        for (auto &e : ev) {
            // Split input may cut one text into several events, for example "C:hel" and "C:lo".
            // Here they are joined into "C:hello" so any split compares equal to a whole parse.
            if (e.rfind("C:", 0) == 0 && !out.empty() && out.back().rfind("C:", 0) == 0)
                out.back() += e.substr(2);
            else
                out.push_back(e);
        }
        return out;
    }
};

// The sixth callback is not used by these tests and is left null.
const brxml_callbacks_s kRecord = {Recorder::ds, Recorder::de, Recorder::se,
                                   Recorder::ee, Recorder::ch, nullptr};

/* Feeds the pieces the way a reader with a window does: the unconsumed rest
 * is passed again in front of the next piece. */
int feed(Recorder &r, const std::vector<std::string> &pieces, std::string *rest = nullptr)
{
    brxml_parser_s st;
    memset(&st, 0, sizeof st);
    brxml_initParser(&st);
    std::string pending;
    int rc = 0;
    for (auto &p : pieces) {
        pending += p;
        // n goes in as the bytes available and comes back as the bytes consumed.
        int n = (int)pending.size();
        rc = brxml_parse(&st, pending.data(), &n, &kRecord, &r);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, (int)pending.size());
        // Only consumed bytes are dropped; the remainder is parsed again with the next piece.
        pending.erase(0, (size_t)n);
        if (rc < 0)
            break;
    }
    if (rest)
        *rest = pending;
    brxml_freeParser(&st);
    return rc;
}

TEST(BrXmlParse, TwoPiecesCutInsideText)
{
    Recorder r;
    // A cut inside text gives two character events, and DE follows as soon as the root element
    // closes.
    EXPECT_EQ(feed(r, {"<a><b>hel", "lo</b></a>"}), 0);
    EXPECT_EQ(r.ev, (std::vector<std::string>{"DS", "S:a", "S:b", "C:hel", "C:lo", "E:b", "E:a",
                                              "DE"}));
}

TEST(BrXmlParse, TagCutAcrossPiecesIsPassedAgain)
{
    brxml_parser_s st;
    brxml_initParser(&st);
    Recorder r;
    const char *doc = "<a>x</a";
    int n = (int)strlen(doc);
    EXPECT_EQ(brxml_parse(&st, doc, &n, &kRecord, &r), 0);
    // "<a>x" is 4 bytes, so the unfinished "</a" is left for the caller.
    EXPECT_EQ(n, 4) << "the unfinished end tag must stay unconsumed";
    EXPECT_EQ(r.ev, (std::vector<std::string>{"DS", "S:a", "C:x"}));
    // The caller passes the kept "</a" again, now completed as "</a>".
    n = 4;
    EXPECT_EQ(brxml_parse(&st, "</a>", &n, &kRecord, &r), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(r.ev.back(), "DE");
    brxml_freeParser(&st);
}

TEST(BrXmlParse, Documents)
{
    using V = std::vector<std::string>;
    struct {
        const char *doc;
        int rc;
        V ev;
    } cases[] = {
        {"<a/>", 0, {"DS", "S:a", "E:a", "DE"}},
        {"<a><b x='1' y=\"2\" z=3 w/></a>", 0,
         {"DS", "S:a", "S:b x=1 y=2 z=3 w=", "E:b", "E:a", "DE"}},
        {"<a q=\"x>y\" r = 'a\"b'>t</a>", 0, {"DS", "S:a q=x>y r=a\"b", "C:t", "E:a", "DE"}},
        {" \r\n\t<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a><!-- c > d --><?pi x?>v</a>", 0,
         {"DS", "S:a", "C:v", "E:a", "DE"}},
        {"<s:Env xmlns:s=\"u\"><s:B>1</s:B ></s:Env>", 0,
         {"DS", "S:s:Env xmlns:s=u", "S:s:B", "C:1", "E:s:B", "E:s:Env", "DE"}},
        {"<a><a>in</a>out</a>trailing <junk", 0,
         {"DS", "S:a", "S:a", "C:in", "E:a", "C:out", "E:a", "DE"}},
        {"text<a/>", BRERR_UNSUPPORTED, {}},
        {"  \xef\xbb\xbf<a/>", BRERR_UNSUPPORTED, {}},
        {"</a>", BRERR_UNSUPPORTED, {}},
        {"<a>< b></a>", BRERR_UNSUPPORTED, {"DS", "S:a"}},
        {"<a></></a>", BRERR_UNSUPPORTED, {"DS", "S:a"}},
        {"<a><>", BRERR_UNSUPPORTED, {"DS", "S:a"}},
    };
    for (auto &c : cases) {
        Recorder r;
        LogCapture log;
        EXPECT_EQ(feed(r, {c.doc}), c.rc) << c.doc;
        EXPECT_EQ(r.ev, c.ev) << c.doc;
        if (c.rc == BRERR_UNSUPPORTED) {
            EXPECT_TRUE(log.contains("Bad XML input")) << c.doc;
        }
    }
}

TEST(BrXmlParse, NulInsideATagIsRefused)
{
    Recorder r;
    LogCapture log;
    // The explicit length of 16 keeps both NUL bytes. The NUL in text passes through as character
    // data, but the one inside the tag ends the parse.
    EXPECT_EQ(feed(r, {std::string("<a>t\0x<b\0c/></a>", 16)}), BRERR_UNSUPPORTED);
    EXPECT_EQ(r.ev, (std::vector<std::string>{"DS", "S:a", std::string("C:t\0x", 5)}));
}

TEST(BrXmlParse, AttributesBeyondTheCapAreDropped)
{
    std::string tag = "<a";
    for (int i = 0; i < 60; i++)
        tag += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    tag += "/>";
    struct Count {
        int attrs = -1;
        static void se(brxml_parser_s *, void *c, const char *, const char **a)
        {
            int n = 0;
            // Attributes are counted as pairs up to the null name that ends the array.
            while (a[2 * n])
                n++;
            static_cast<Count *>(c)->attrs = n;
        }
    } count;
    brxml_callbacks_s cb = {nullptr, nullptr, Count::se, nullptr, nullptr, nullptr};
    brxml_parser_s st;
    brxml_initParser(&st);
    int n = (int)tag.size();
    EXPECT_EQ(brxml_parse(&st, tag.data(), &n, &cb, &count), 0);
    // The 60 attributes are cut down to BRXML_MAX_ATTRIBUTES, and the parse still succeeds.
    EXPECT_EQ(count.attrs, BRXML_MAX_ATTRIBUTES);
}

TEST(BrXmlParse, EverySplitGivesTheSameEvents)
{
    const std::string doc =
        "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"urn:x\"><soap:Body>"
        "<m:getR xmlns:m=\"urn:m\"><name xsi:type=\"xsd:string\"> a &amp; b </name>"
        "<!-- note --><list><item>1</item><item/></list></m:getR></soap:Body></soap:Envelope>";
    Recorder whole;
    ASSERT_EQ(feed(whole, {doc}), 0);
    const auto expect = whole.merged();
    // Every cut point is tried, including cut 0, which makes the first piece empty, and the end,
    // which makes the second piece empty.
    for (size_t cut = 0; cut <= doc.size(); cut++) {
        Recorder r;
        ASSERT_EQ(feed(r, {doc.substr(0, cut), doc.substr(cut)}), 0) << cut;
        EXPECT_EQ(r.merged(), expect) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    // One byte per piece forces every construct to be carried over many times.
    for (char c : doc)
        bytes.emplace_back(1, c);
    Recorder r;
    ASSERT_EQ(feed(r, bytes), 0);
    EXPECT_EQ(r.merged(), expect);
}

struct Source {
    std::string data;
    size_t at = 0;
    int chunk = 7;
    int failWith = 0;
    static int read(void *ctx, char *buf, int size)
    {
        auto *s = static_cast<Source *>(ctx);
        if (s->at >= s->data.size())
            return s->failWith;
        // Each read returns at most chunk bytes and never more than the caller's size. Once the
        // data is used up it returns failWith, which defaults to 0.
        int n = std::min({size, s->chunk, (int)(s->data.size() - s->at)});
        memcpy(buf, s->data.data() + s->at, (size_t)n);
        s->at += (size_t)n;
        return n;
    }
};

TEST(BrXmlParseStream, ReadsInChunksAndFreesItsBuffer)
{
    Source src;
    src.data = "<r><v>12345</v><w a='b'/></r>";
    Recorder r;
    brxml_parser_s st;
    brxml_initParser(&st);
    EXPECT_EQ(brxml_parseStream(&st, Source::read, &src, &kRecord, &r), 0);
    EXPECT_EQ(r.merged(), (std::vector<std::string>{"DS", "S:r", "S:v", "C:12345", "E:v",
                                                    "S:w a=b", "E:w", "E:r", "DE"}));
    // After a successful stream parse the parser's buffer has been released.
    EXPECT_EQ(st.buffer, nullptr);
}

TEST(BrXmlParseStream, ErrorsAndKeptBuffer)
{
    Source failing;
    failing.data = "<r><v>1";
    failing.failWith = BRERR_IO;
    brxml_parser_s st;
    brxml_initParser(&st);
    // keepBuffer makes the parser keep its buffer after the read error, so only brxml_freeParser
    // releases it.
    st.keepBuffer = 1;
    EXPECT_EQ(brxml_parseStream(&st, Source::read, &failing, nullptr, nullptr), BRERR_IO);
    EXPECT_NE(st.buffer, nullptr);
    brxml_freeParser(&st);
    EXPECT_EQ(st.buffer, nullptr);
    brxml_initParser(&st);

    Source bad;
    bad.data = "oops";
    // Data that never starts with a tag is refused as unsupported.
    EXPECT_EQ(brxml_parseStream(&st, Source::read, &bad, nullptr, nullptr), BRERR_UNSUPPORTED);

    Source huge;
    huge.data = "<r a=\"" + std::string(5000, 'x') + "\"/>";
    huge.chunk = 1000;
    brxml_initParser(&st);
    // A single tag of over 5000 bytes ends with BRERR_NOSPACE, and the buffer is not left
    // allocated afterwards.
    EXPECT_EQ(brxml_parseStream(&st, Source::read, &huge, nullptr, nullptr), BRERR_NOSPACE);
    EXPECT_EQ(st.buffer, nullptr);
}

} // namespace
