/*
 * Exercises the JSON-like map parser through its whole-buffer call, its incremental feed and its
 * stream readers. The dialect allows single or double quotes, bare tokens stored as text and a
 * closer of either kind; it refuses signs, decimals, trailing commas and top-level lists. canon
 * renders any parsed tree as one string so that results can be compared as text. parseWhole and
 * parseInTwo turn the one-shot call and a two-piece feed into the same Result, and
 * EveryCutGivesTheSameTree requires them to agree at every cut. ChunkStream hands text out in
 * fixed-size reads so the stream readers' refill and buffer-limit paths can be driven. The tests
 * also cover the 32-entry nesting limit and the errors each entry point returns.
 */
#include "core/vojson.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "core/vostr.h"
#include "tests/testutil.h"

namespace {

/* A canonical text of a tree: maps {k=v,...} in iteration order, lists
 * [...], map strings "..." and string objects s"...". */
std::string canon(IVoObj *obj);

// Walks entries in the map's own iteration order. A VOTYPE_CSTR value is printed quoted; any other
// value is rendered by canon as an object. For example, parsed {a:1,b:[x]} gives {a="1",b=[s"x"]}.
std::string canonMap(VoMap *m)
{
    std::string out = "{";
    void *pos = nullptr;
    bool first = true;
    for (VoMapEntry *e = m->firstEntry(&pos); e; e = m->nextEntry(&pos)) {
        out += first ? "" : ",";
        first = false;
        out += e->key;
        out += "=";
        if ((uint32_t)e->votype == VOTYPE_CSTR)
            out += "\"" + std::string(static_cast<char *>(e->value)) + "\"";
        else
            out += canon(static_cast<IVoObj *>(e->value));
    }
    return out + "}";
}

// Tries the map interface first, then the list iterator, then the string interface. Anything else
// prints "?" and a null pointer prints "NULL".
std::string canon(IVoObj *obj)
{
    if (!obj)
        return "NULL";
    VoRef<IVoMap> m;
    VoRef<IVoIter> l;
    VoRef<IVoStr> str;
    std::string out;
    if (m.query(obj, VOTYPE_IID_VOMAP) == 0) {
        out = canonMap(static_cast<VoMap *>(m.get()));
    } else if (l.query(obj, VOTYPE_IID_VOLISTITERATOR) == 0) {
        out = "[";
        // Walks the underlying list nodes directly instead of calling next(), so rendering does
        // not advance or use up the iterator.
        for (brlist_node_s *n = static_cast<VoListIterator *>(l.get())->list()->head; n;
             n = n->next)
            out += canon(static_cast<IVoObj *>(n->value)) + (n->next ? "," : "");
        out += "]";
    } else if (str.query(obj, VOTYPE_IID_IVOSTR) == 0) {
        out = "s\"" + std::string(str->text()) + "\"";
    } else {
        out = "?";
    }
    return out;
}

struct Result {
    int rc;
    std::string tree;
};

// rc is the parser's return: bytes consumed when non-negative, an error code otherwise. tree is ""
// when no map came back.
Result parseWhole(const std::string &text)
{
    VoRef<VoMap> m;
    int rc = VoJSONParser__parse(m.out(), text.data(), (int)text.size());
    return Result{rc, m ? canon(static_cast<IVoMap *>(m.get())) : ""};
}

// Numbers and true are stored as string objects ("1", "true") inside the list, not as typed
// values.
TEST(VoJSON, NestedMapsListsAndTextsInKeyOrder)
{
    std::string text = "{'a': 'x', 'b': {'c': [1, true, 'y']}}";
    VoRef<VoMap> m;
    ASSERT_EQ(VoJSONParser__parse(m.out(), text.data(), (int)text.size()), (int)text.size());
    EXPECT_STREQ(m->getString("a"), "x");
    int t = (int)VOTYPE_IID_VOMAP;
    void *p = nullptr;
    ASSERT_EQ(m->get("b", &t, &p), 0);
    VoRef<VoMap> b(static_cast<VoMap *>(static_cast<IVoMap *>(p)));
    t = (int)VOTYPE_IID_VOLISTITERATOR;
    ASSERT_EQ(b->get("c", &t, &p), 0);
    VoRef<VoListIterator> c(static_cast<VoListIterator *>(static_cast<IVoIter *>(p)));
    std::vector<std::string> items;
    int et = (int)VOTYPE_IID_IVOSTR;
    void *v = nullptr;
    // next() takes the wanted type in et and may overwrite it, so the comma expression resets et
    // before every call; the loop ends at the first non-zero return.
    while ((et = (int)VOTYPE_IID_IVOSTR, c->next(&et, &v)) == 0) {
        VoRef<IVoStr> item(static_cast<IVoStr *>(v));
        items.push_back(item->text());
    }
    EXPECT_EQ(items, (std::vector<std::string>{"1", "true", "y"}));
    EXPECT_EQ(canon(static_cast<IVoMap *>(m.get())),
              "{a=\"x\",b={c=[s\"1\",s\"true\",s\"y\"]}}");
}

// Rules shown by the table: a sign or decimal point is BRERR_INVAL. null, true and false are kept
// as text. An empty top-level map is refused, but nested {} and [] are fine, and "{]" closes a
// map. Only whitespace may follow the root; other text gives BRERR_BADSTATE. A key without a value
// is dropped, and with a repeated key the last one wins. Cut input returns the bytes consumed, or
// BRERR_AGAIN while a token or quoted string is still open. Bytes above ASCII pass inside quotes
// but are refused in bare tokens.
TEST(VoJSON, DialectAndErrors)
{
    struct {
        const char *text;
        int rc; /* >= 0: bytes consumed */
        const char *tree;
    } cases[] = {
        {"{a:-1}", BRERR_INVAL, ""},
        {"{a:2.5}", BRERR_INVAL, ""},
        {"{+a:1}", BRERR_INVAL, ""},
        {"{a:null,b:true,c:false}", 23, "{a=\"null\",b=\"true\",c=\"false\"}"},
        {"{}", BRERR_INVAL, ""},
        {" \t\r\n{a:{},b:[]}", 15, "{a={},b=[]}"},
        {"{a:{],b:[}}", 11, "{a={},b=[]}"},
        {"{a:1} x", BRERR_BADSTATE, ""},
        {"{a:1} \n", 7, "{a=\"1\"}"},
        {"{a,b:1}", BRERR_INVAL, ""},
        {"{a:1,}", BRERR_INVAL, ""},
        {"{a:[1,]}", BRERR_INVAL, ""},
        {"{a:1 b:2}", BRERR_INVAL, ""},
        {"{a}", 3, "{}"},
        {"{a:1,a:2}", 9, "{a=\"2\"}"},
        {"[1]", BRERR_INVAL, ""},
        {"", 0, "{}"},
        {"{", 1, "{}"},
        {"{a:1,", 5, "{a=\"1\"}"},
        {"{a:[x,{k:v}", 11, "{}"}, /* unfinished containers are not stored yet */
        {"{a:1", BRERR_AGAIN, ""},
        {"{'a", BRERR_AGAIN, ""},
        {"{\"a':1}", BRERR_AGAIN, ""},     /* the closing quote must match */
        {"{\"a'b\":'c\"d'}", 13, "{a'b=\"c\"d\"}"},
        {"{_9:Z_}", 7, "{_9=\"Z_\"}"},
        {"{a:\"\xc3\xa9\"}", 8, "{a=\"\xc3\xa9\"}"},
        {"{a:\xc3\xa9}", BRERR_INVAL, ""},
    };
    for (auto &c : cases) {
        Result r = parseWhole(c.text);
        EXPECT_EQ(r.rc, c.rc) << c.text;
        EXPECT_EQ(r.tree, c.tree) << c.text;
    }
}

TEST(VoJSON, StringEscapes)
{
    struct {
        const char *json;
        const char *value;
    } cases[] = {
        {"{k:\"b\\\"c\"}", "b\"c"},
        {"{k:'b\\'c'}", "b'c"},
        {"{k:\"\\\\ \\/ \\b\\f\\n\\r\\t\"}", "\\ / \b\f\n\r\t"},
        {"{k:\"\\u00e9\\u20AC\"}", "\xc3\xa9\xe2\x82\xac"},
        {"{k:\"\\ud83d\\ude00\"}", "\xf0\x9f\x98\x80"},
        {"{k:\"\\ud800x\"}", "\xef\xbf\xbdx"},
        {"{k:\"\\udc00\"}", "\xef\xbf\xbd"},
        {"{k:\"\\ud800\\u0041\"}", "\xef\xbf\xbd" "A"},
        {"{k:\"a\\u0000b\"}", "a\xef\xbf\xbd" "b"},
        {"{k:\"\\q\\u12\\uZZZZ\"}", "\\q\\u12\\uZZZZ"},
        {"{\"k\\n\":\"v\"}", nullptr}, /* keys are decoded too: see below */
    };
    for (auto &c : cases) {
        VoRef<VoMap> m;
        ASSERT_GT(VoJSONParser__parse(m.out(), c.json, (int)strlen(c.json)), 0) << c.json;
        if (c.value)
            EXPECT_STREQ(m->getString("k"), c.value) << c.json;
        else
            EXPECT_STREQ(m->getString("k\n"), "v");
    }
}

// Builds "{a:" followed by n copies of open and then inner, with no closers. nested("[", 2, "1")
// is "{a:[[1".
std::string nested(const char *open, int n, const char *inner)
{
    std::string s = "{a:";
    for (int i = 0; i < n; i++)
        s += open;
    return s + inner;
}

// Worked position: nested("[", 31, "1]") has 3 + 31 characters before the '1', so the '1' sits at
// offset 34 in state 31, as the logged line says. nested("[", 31, "]") is 35 bytes and parses in
// full, because closing an empty array needs no new entry.
TEST(VoJSON, NestingLimit)
{
    LogCapture log;
    /* The root is entry 1; 30 arrays and a value fill all 32 entries. */
    EXPECT_EQ(parseWhole(nested("[", 30, "1")).rc, BRERR_AGAIN); /* cut token, no error */
    EXPECT_GT(parseWhole(nested("[", 30, "1]")).rc, 0);
    /* The first element of the 31st nested array needs a 33rd entry. */
    EXPECT_EQ(parseWhole(nested("[", 31, "1]")).rc, BRERR_NOMEM);
    EXPECT_TRUE(log.contains("VOJSON|2|DEPTH EXCEEDED IN STATE 31 - 'ARRAYSEP': '1' @ 34\n"));
    EXPECT_EQ(parseWhole(nested("[", 31, "]")).rc, 35); /* an empty one still fits */
    EXPECT_EQ(parseWhole(nested("[", 32, "")).rc, BRERR_NOMEM);
    EXPECT_EQ(parseWhole(nested("{a:", 31, "1}")).rc, BRERR_NOMEM); /* keys count too */
    EXPECT_GT(parseWhole(nested("{a:", 30, "1}")).rc, 0);
    EXPECT_EQ(parseWhole(nested("[", 31, "'s'")).rc, BRERR_NOMEM);
    EXPECT_EQ(parseWhole(nested("[", 31, "{")).rc, BRERR_NOMEM);
}

// The log names the state, the offending character and its byte offset. In "{a: 1, b: -2}" the '-'
// is at offset 10; a control byte is printed as '?'.
TEST(VoJSON, BadCharacterIsLogged)
{
    LogCapture log;
    EXPECT_EQ(parseWhole("{a: 1, b: -2}").rc, BRERR_INVAL);
    EXPECT_TRUE(log.contains("VOJSON|2|BAD CHARACTER IN STATE 0 - 'MAPVAL': '-' @ 10\n"));
    log.clear();
    EXPECT_EQ(parseWhole(std::string("{a:\x01}", 6)).rc, BRERR_INVAL);
    EXPECT_TRUE(log.contains("BAD CHARACTER IN STATE 0 - 'MAPVAL': '?' @ 3\n"));
}

// Indices 0 to 11 have names; anything outside that range, negative values included, gives
// "UNKNOWN".
TEST(VoJSON, StateNames)
{
    const char *names[] = {"TOP",        "MAPSTART", "MAPKEY", "MAPKEYSEP", "MAPVAL",
                           "MAPSEP",     "ARRAYSTART", "ARRAYVAL", "ARRAYSEP", "TOKEN",
                           "QSTRING",    "FINISHED"};
    for (int i = 0; i < 12; i++)
        EXPECT_STREQ(VoJSONParser::stateName(i), names[i]);
    EXPECT_STREQ(VoJSONParser::stateName(12), "UNKNOWN");
    EXPECT_STREQ(VoJSONParser::stateName(-1), "UNKNOWN");
}

// feed takes len in and out. On BRERR_AGAIN the unconsumed tail ("val", 3 bytes) is moved to the
// start of buf and len is set to its size. The caller appends the next bytes after it and feeds
// again; a finished document leaves len 0.
TEST(VoJSON, FeedInTwoPiecesInsideAString)
{
    VoJSONParser p;
    ASSERT_EQ(p.init(nullptr), 0);
    char buf[64];
    strcpy(buf, "{'key': 'val");
    int len = (int)strlen(buf);
    EXPECT_EQ(p.feed(buf, &len), BRERR_AGAIN);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(std::string(buf, 3), "val");
    EXPECT_EQ(p.state(), VOJSON_QSTRING);
    memcpy(buf + len, "'}", 2);
    len += 2;
    EXPECT_EQ(p.feed(buf, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(p.root()->getString("key"), "val");
    EXPECT_EQ(p.state(), VOJSON_FINISHED);
}

/* Feeds the text cut at `cut` as the stream reader would: the first piece,
 * then the unconsumed tail followed by the rest. */
Result parseInTwo(const std::string &text, size_t cut)
{
    // buf has one spare byte. The first feed gets `cut` bytes; after 0 or BRERR_AGAIN the rest is
    // appended after whatever tail the parser left and fed again. Any other error ends the attempt
    // with that code.
    VoJSONParser p;
    p.init(nullptr);
    std::vector<char> buf(text.size() + 1);
    memcpy(buf.data(), text.data(), cut);
    int len = (int)cut;
    int rc = p.feed(buf.data(), &len);
    if (rc == 0 || rc == BRERR_AGAIN) {
        memcpy(buf.data() + len, text.data() + cut, text.size() - cut);
        len += (int)(text.size() - cut);
        rc = p.feed(buf.data(), &len);
    }
    Result r{rc, rc == 0 ? canon(static_cast<IVoMap *>(p.root())) : ""};
    return r;
}

TEST(VoJSON, EveryCutGivesTheSameTree)
{
    const char *docs[] = {
        "{'a': 'x', 'b': {'c': [1, true, 'y']}}",
        "{\"key\": \"va\\\"l\\u00e9\\ud83d\\ude00\", list: [ [], {}, [a,[b]], 'q\\\\' ], "
        "tok_en: 12345 , e:{x:{y:{z:[z]}}}}\n",
        "{a:{],b:[}}  ",
        "{a:1 b:2}",
        "{a:-1}",
        "{a:1} x",
    };
    for (const char *d : docs) {
        std::string text = d;
        Result whole = parseWhole(text);
        // feed answers 0 for a finished document, not a byte count, so a successful whole parse is
        // reduced to 0 before comparing.
        if (whole.rc >= 0)
            whole.rc = 0;
        // Cuts run from 0 (an empty first feed) to text.size() (an empty second feed), including
        // cuts inside escapes, tokens and whitespace. Error documents must fail with the same code
        // at every cut.
        for (size_t cut = 0; cut <= text.size(); cut++) {
            Result two = parseInTwo(text, cut);
            EXPECT_EQ(two.rc, whole.rc) << d << " cut " << cut;
            EXPECT_EQ(two.tree, whole.tree) << d << " cut " << cut;
        }
    }
}

TEST(VoJSON, InitOnAGivenRoot)
{
    VoRef<VoMap> root;
    ASSERT_EQ(VoMap__new(root.out(), "given", 128, 128, nullptr), 0);
    VoJSONParser p;
    // Given a root, init marks it VOMAP_ORDERED so that entries keep document order: z before a.
    ASSERT_EQ(p.init(root.get()), 0);
    EXPECT_EQ(root->getFlags() & VOMAP_ORDERED, VOMAP_ORDERED);
    char buf[] = "{z:1,a:[q]}";
    int len = (int)strlen(buf);
    ASSERT_EQ(p.feed(buf, &len), 0);
    // reset drops the parser's hold on the tree, and root() then returns null. The filled map
    // stays with the caller, and further feeds return BRERR_BADSTATE.
    p.reset();
    EXPECT_EQ(p.root(), nullptr);
    EXPECT_EQ(canon(static_cast<IVoMap *>(root.get())), "{z=\"1\",a=[s\"q\"]}");
    root.reset();
    char more[] = "{}";
    len = 2;
    EXPECT_EQ(p.feed(more, &len), BRERR_BADSTATE); /* no tree after reset */
}

/* Hands out its text `chunk` bytes at a time, then `endCode`. */
class ChunkStream final : public IVoStream {
public:
    ChunkStream(std::string text, unsigned chunk, int endCode)
        : text_(std::move(text)), chunk_(chunk), end_(endCode) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // Each read returns min(len, chunk, remaining) bytes. Once the text is used up, every read
    // returns endCode: 0 acts as end of input and a negative value as a failed read.
    int read(void *buf, unsigned len) override
    {
        if (pos_ >= text_.size())
            return end_;
        unsigned n = std::min<unsigned>({len, chunk_, (unsigned)(text_.size() - pos_)});
        memcpy(buf, text_.data() + pos_, n);
        pos_ += n;
        return (int)n;
    }
    int write(const void *, unsigned) override { return BRERR_NOTIMPL; }
    int64_t seek(int64_t, int) override { return BRERR_NOTIMPL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_NOTIMPL; }
    virtual ~ChunkStream() = default;

private:
    std::string text_;
    size_t pos_ = 0;
    unsigned chunk_;
    int end_;
};

// 600 entries make the text more than three stream buffers long, so the stream reader must refill
// and carry tails across buffers many times.
std::string bigDoc()
{
    std::string s = "{";
    for (int i = 0; i < 600; i++)
        s += "'key" + std::to_string(i) + "': ['v" + std::to_string(i) + "', x], ";
    return s + "last: 'done'}";
}

TEST(VoJSON, ParseStream)
{
    std::string doc = bigDoc();
    ASSERT_GT(doc.size(), 3u * VOJSON_STREAM_BUFFER);
    Result whole = parseWhole(doc);
    ASSERT_GT(whole.rc, 0);
    // Chunk sizes of 1 and 7 bytes cut the text at nearly every position; larger chunks fill whole
    // buffers. Every size must yield the same tree as the one-shot parse.
    for (unsigned chunk : {1u, 7u, 1000u, 5000u}) {
        VoRef<ChunkStream> s(new ChunkStream(doc, chunk, 0));
        VoRef<VoMap> m;
        ASSERT_EQ(VoJSONParser__parseStream(m.out(), s.get()), 0) << chunk;
        EXPECT_EQ(canon(static_cast<IVoMap *>(m.get())), whole.tree);
    }

    /* Through the memory stream as well. */
    VoRef<IVoMemStream> ms;
    ASSERT_EQ(VoMemStream__new(ms.out(), doc.data(), doc.size(), VOSTREAM_READ), 0);
    VoRef<VoMap> m;
    ASSERT_EQ(VoJSONParser__parseStream(m.out(), ms.get()), 0);
    EXPECT_EQ(canon(static_cast<IVoMap *>(m.get())), whole.tree);
}

// A quoted string or token longer than the 4096-byte buffer gives BRERR_NOSPACE with a log line.
// "{a:" plus 4093 bytes fits because the 3 consumed bytes let the token move to the buffer start
// before "}" is read. A read error at the end is returned as is. At end of input an open token is
// BRERR_AGAIN, and empty input succeeds.
TEST(VoJSON, ParseStreamErrors)
{
    struct {
        std::string text;
        int endCode;
        int rc;
    } cases[] = {
        {"{a:'" + std::string(5000, 'x') + "'}", 0, BRERR_NOSPACE},
        {"{a:" + std::string(4096, 'x') + "}", 0, BRERR_NOSPACE}, /* token fills the buffer */
        {"{a:" + std::string(4093, 'x') + "}", 0, 0}, /* the tail moves and fits */
        {"{a:1,b:", BRERR_IO, BRERR_IO},
        {"{a:1", 0, BRERR_AGAIN},
        {"{a:'open", 0, BRERR_AGAIN},
        {"{a:-1}", 0, BRERR_INVAL},
        {"", 0, 0},
    };
    for (auto &c : cases) {
        LogCapture log;
        VoRef<ChunkStream> s(new ChunkStream(c.text, 4096, c.endCode));
        VoMap *m = reinterpret_cast<VoMap *>(1); /* a failure must clear it */
        EXPECT_EQ(VoJSONParser__parseStream(&m, s.get()), c.rc) << c.text.substr(0, 20);
        if (c.rc == 0) {
            // Adopts the returned map so it is released at the end of the iteration.
            VoRef<VoMap> held(m);
            ASSERT_NE(m, nullptr);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        if (c.rc == BRERR_NOSPACE) {
            EXPECT_TRUE(log.contains("VOJSON|2|NOT ENOUGH BUFFER ROOM TO PARSE: 4096\n"));
        }
    }
}

/* A peer's reply must be whole: the whole-text form refuses what the
 * generic reader hands out unfinished, and keeps its other answers. */
TEST(VoJSON, ParseStreamWholeRefusesUnfinishedTexts)
{
    struct {
        std::string text;
        int lenient; /* VoJSONParser__parseStream */
        int whole;   /* VoJSONParser__parseStreamWhole */
    } cases[] = {
        {"{a: 'b'}", 0, 0},
        {"  {a: {b: [x, y]}}  \n", 0, 0},
        {"", 0, BRERR_INVAL},
        {"{", 0, BRERR_INVAL},
        {"{a: 'b'", 0, BRERR_INVAL},
        {"{a: {b: [x, y]}", 0, BRERR_INVAL},
        {"{a: {b: [x, ", 0, BRERR_INVAL},
        {"{a: 'b", BRERR_AGAIN, BRERR_INVAL},
        {"{a: tok", BRERR_AGAIN, BRERR_INVAL},
        {"{a: -1}", BRERR_INVAL, BRERR_INVAL},
        {"{a: 1} x", BRERR_BADSTATE, BRERR_BADSTATE},
    };
    for (auto &c : cases) {
        for (unsigned chunk : {1u, 4096u}) {
            for (int whole = 0; whole < 2; whole++) {
                LogCapture log;
                VoRef<ChunkStream> s(new ChunkStream(c.text, chunk, 0));
                VoMap *m = reinterpret_cast<VoMap *>(1); /* a failure must clear it */
                int r = whole ? VoJSONParser__parseStreamWhole(&m, s.get())
                              : VoJSONParser__parseStream(&m, s.get());
                EXPECT_EQ(r, whole ? c.whole : c.lenient) << c.text << " chunk " << chunk;
                // Only a successful call hands over a map, so only then is m adopted.
                VoRef<VoMap> held(r == 0 ? m : nullptr);
                EXPECT_EQ(m != nullptr, r == 0) << c.text;
            }
        }
    }
}

/* A read that fails inside the text answers its own code in both forms
 * (a peer's time-out is no malformed reply). */
TEST(VoJSON, ParseStreamKeepsTheCodeOfAFailedRead)
{
    // Each code is what the stream returns after the cut text. Both forms must return it
    // unchanged, not as BRERR_INVAL, and must leave m null.
    for (int code : {BRERR_AGAIN, BRERR_TIMEDOUT, BRERR_CONNRESET}) {
        for (int whole = 0; whole < 2; whole++) {
            LogCapture log;
            VoRef<ChunkStream> s(new ChunkStream("{a: 'b', c: 1", 4096, code));
            VoMap *m = nullptr;
            int r = whole ? VoJSONParser__parseStreamWhole(&m, s.get())
                          : VoJSONParser__parseStream(&m, s.get());
            EXPECT_EQ(r, code) << "whole " << whole;
            EXPECT_EQ(m, nullptr);
        }
    }
}

} // namespace
