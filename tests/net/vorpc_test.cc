/*
 * Tests the RPC value writers, the per-thread context slot and the request envelope. Two test
 * doubles feed the writers. PairIter yields fixed (votype, value) pairs as an IVoIter. Record is
 * an IVoRPCSerializable whose property table, values and texts each test sets; it records the
 * objects on the path it was reached through. Out wraps a growing memory stream so the written
 * bytes can be compared as a string, and json and xml run the top-level writers into one. The
 * context test must run first because it checks the slot before VoRPCContext__initSlot creates it.
 */
#include "net/vorpc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/brlist.h"
#include "core/brlog.h"
#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

// Plain int copies of the type codes, so the pair tables and property tables need no casts.
const int CSTR = (int)VOTYPE_CSTR;
const int INT32 = (int)VOTYPE_INT32;
const int IVOMAP = (int)VOTYPE_IID_IVOMAP;
const int IVOITER = (int)VOTYPE_IID_IVOITER;
const int IVOOBJ = (int)VOTYPE_IID_IVOOBJ;

// ref owns the memory stream and s is a borrowed pointer to the same object for the writer calls.
// The stream grows from 64 bytes and owns its buffer, so no length of output is cut.
struct Out {
    VoRef<IVoMemStream> ref;
    IVoMemStream *s = nullptr;
    Out()
    {
        VoMemStream__new(ref.out(), nullptr, 64,
                         VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC |
                             VOMEMSTREAM_OWNED);
        s = ref.get();
    }
    // Copies exactly the n bytes written so far, so embedded NUL bytes survive into the compared
    // string.
    std::string text()
    {
        char *d = nullptr;
        int n = 0;
        s->getBuffer(&d, &n);
        return std::string(d, (size_t)n);
    }
};

// VOMAP_ORDERED makes the keys come out in insertion order, which the exact expected JSON and XML
// texts depend on.
VoRef<VoMap> newMap()
{
    VoRef<VoMap> m;
    EXPECT_EQ(VoMap__new(m.out(), nullptr, 256, 256, nullptr), 0);
    m->setFlags(m->getFlags() | VOMAP_ORDERED);
    return m;
}

/* An iterator over fixed (votype, value) pairs; objects handed out with a
 * new reference, as lists do. */
class PairIter final : public IVoIter {
public:
    // items_ keeps raw pointers while held_ retains each object item, so those objects stay alive
    // as long as the iterator does, whoever else drops them.
    explicit PairIter(std::vector<std::pair<int, void *>> items) : items_(std::move(items))
    {
        for (auto &it : items_)
            if (votype__isObject((uint32_t)it.first))
                held_.push_back(VoRef<IVoObj>::retain(static_cast<IVoObj *>(it.second)));
    }
    VOOBJ_REFCOUNT_IMPL();
    // Only IVoObj and IVoIter are answered, and each success adds a reference that the caller must
    // release.
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVOITER)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoIter *>(this);
        return 0;
    }
    // Each object item is handed out with an extra reference for the caller to release, as lists
    // do. After the last item every call returns BRERR_RANGE, because pos_ never goes back.
    int next(int *votype, void **out) override
    {
        if (pos_ >= items_.size())
            return BRERR_RANGE;
        auto &it = items_[pos_++];
        *votype = it.first;
        *out = it.second;
        if (votype__isObject((uint32_t)it.first))
            vo__retain(static_cast<IVoObj *>(it.second));
        return 0;
    }
    // Fills at most count slots and returns how many it filled. It returns BRERR_RANGE only when
    // none were left to fill.
    int nextN(int *votypes, void **outs, int count) override
    {
        int i = 0;
        while (i < count && next(&votypes[i], &outs[i]) == 0)
            i++;
        return i ? i : BRERR_RANGE;
    }

private:
    // The destructor is private, so the object can only go away through its last reference
    // release.
    ~PairIter() = default;
    std::vector<std::pair<int, void *>> items_;
    std::vector<VoRef<IVoObj>> held_; /* the object items */
    size_t pos_ = 0;
};

/* A record with a configurable property table. It notes the chain of objects
 * that its path shows while it is written. */
class Record final : public IVoRPCSerializable {
public:
    // name and votype form the table entry; text is what getPropertyString copies out, and obj is
    // what getPropertyValue hands out.
    struct Prop {
        const char *name;
        int votype;
        std::string text;
        IVoObj *obj = nullptr; /* its reference goes to the record */
    };
    // table_ is built parallel to props_, so a property index means the same entry in both. held_
    // takes over each obj's reference, a null one included, and releases it when the record is
    // destroyed.
    Record(const char *type, std::vector<Prop> props) : type_(type), props_(std::move(props))
    {
        for (auto &p : props_) {
            table_.push_back({p.name, p.votype});
            held_.emplace_back(p.obj);
        }
        // The entry with a null name ends the table that getProperties returns.
        table_.push_back({nullptr, 0});
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVORPCSERIALIZABLE)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoRPCSerializable *>(this);
        return 0;
    }
    const char *getTypeName() override { return type_; }
    // Walks the path from the innermost object out to the root, so chain[0] is the record itself.
    // Each call clears chain first, so it only describes the latest write.
    const VoRPCProperty *getProperties(IVoRPCPath *path) override
    {
        chain.clear();
        VoRef<IVoRPCPath> p = VoRef<IVoRPCPath>::retain(path);
        while (p) {
            // getObject returns a new reference, which o releases at the end of each step; the raw
            // pointer stays valid while the path holds the object.
            VoRef<IVoObj> o(p->getObject());
            chain.push_back(o.get()); /* the path holds it */
            p.reset(p->getParent());
        }
        return table_.data();
    }
    // BRERR_NOENT for a property without obj tells the writer there is no value; the tests show
    // such an INT32 property written as "___UNSUPPORTED_TYPE___".
    int getPropertyValue(int index, int *votype, void **value) override
    {
        Prop &p = props_[(size_t)index];
        if (!p.obj)
            return BRERR_NOENT;
        *votype = p.votype;
        *value = vo__retain(p.obj);
        return 0;
    }
    /* snprintf-style: the full length even when cut. */
    int getPropertyString(int index, char *buf, int size) override
    {
        Prop &p = props_[(size_t)index];
        // The copy is cut to size bytes with a terminator, but the return value is the full text
        // length, so a caller can see that its buffer was too small.
        snprintf(buf, (size_t)size, "%s", p.text.c_str());
        return (int)p.text.size();
    }
    std::vector<IVoObj *> chain;

private:
    ~Record() = default;
    const char *type_;
    std::vector<Prop> props_;
    std::vector<VoRef<IVoObj>> held_;
    std::vector<VoRPCProperty> table_;
};

// first=1 means no comma is written before the value, and the null name means it is written
// without a key.
std::string json(IVoObj *v)
{
    Out o;
    int first = 1;
    EXPECT_EQ(VoRPCPath__writeJSON(o.s, v, nullptr, &first, nullptr, 0), 0);
    return o.text();
}

// The value is written as an element named by name, or with no name when none is given.
std::string xml(IVoObj *v, const char *name = nullptr)
{
    Out o;
    EXPECT_EQ(VoRPCPath__writeXMLValue(o.s, name, v, 0, nullptr, 0), 0);
    return o.text();
}

/* ---- context slot (first: before any test creates it) ------------------- */

TEST(VoRPCContext, CurrentContextPerThread)
{
    // Before initSlot, both getCurrent and setCurrent answer BRERR_NOENT. After it, getCurrent
    // still answers BRERR_NOENT until a context is set.
    VoRef<VoRPCContext> cur;
    EXPECT_EQ(VoRPCContext__getCurrent(cur.out()), BRERR_NOENT);
    EXPECT_EQ(VoRPCContext__setCurrent(nullptr), BRERR_NOENT);
    ASSERT_EQ(VoRPCContext__initSlot(), 0);
    EXPECT_EQ(VoRPCContext__getCurrent(cur.out()), BRERR_NOENT);

    VoRef<VoRPCEnvelope> req;
    ASSERT_EQ(VoRPCEnvelope__newFromQuery(req.out(), "a=1"), 0);
    VoRef<VoRPCContext> ctx;
    ASSERT_EQ(VoRPCContext__new(ctx.out(), nullptr, nullptr, nullptr, req.get(), nullptr, 4, nullptr), 0);
    /* The counts themselves are checked: each upref here is paired by hand. */
    EXPECT_EQ(req->upref(), 3);
    // The count of 3 above is the test's reference, the one the context keeps and the upref just
    // taken; this drops the last.
    req->dnref();
    // The slot takes its own reference to the context, which the count check after clearing the
    // slot relies on.
    ASSERT_EQ(VoRPCContext__setCurrent(ctx.get()), 0);
    ASSERT_EQ(VoRPCContext__getCurrent(cur.out()), 0);
    EXPECT_EQ(cur.get(), ctx.get());
    cur.reset();

    VoRef<VoRPCEnvelope> e;
    ASSERT_EQ(ctx->getRequestEnvelope(e.out()), 0);
    EXPECT_STREQ(e->getArg("a"), "1");
    EXPECT_EQ(ctx->getResponseEnvelope(e.out()), BRERR_NOENT);
    EXPECT_EQ(ctx->setProperty("file.serialize.allprops", CSTR, (void *)"1"), 0);
    int t = -1;
    void *v = nullptr;
    ASSERT_EQ(ctx->getProperty("file.serialize.allprops", &t, &v), 0);
    EXPECT_STREQ(static_cast<const char *>(v), "1");
    // The encoding comes back unchanged from the value passed to VoRPCContext__new.
    EXPECT_EQ(ctx->encoding(), 4u);
    EXPECT_EQ(ctx->getServerObject(), nullptr);

    /* Another thread sees none of it. */
    int other = 0;
    // The slot is per thread: the new thread sees no context even while this one has one set.
    std::thread([&] { other = VoRPCContext__getCurrent(cur.out()); }).join();
    EXPECT_EQ(other, BRERR_NOENT);

    /* Clearing the slot releases its reference. */
    ASSERT_EQ(VoRPCContext__setCurrent(nullptr), 0);
    EXPECT_EQ(VoRPCContext__getCurrent(cur.out()), BRERR_NOENT);
    // A count of 2 is now only ctx and this upref, so clearing the slot dropped its reference.
    EXPECT_EQ(ctx->upref(), 2);
    ctx->dnref();
    ctx.reset();
    // After the context goes away, req is back to its own reference plus this upref, so the
    // context released its request.
    EXPECT_EQ(req->upref(), 2);
    req->dnref();
    req.reset();
}

/* ---- JSON --------------------------------------------------------------- */

TEST(VoRPCPath, JSONOfMapsAndLists)
{
    // The VOTYPE_PTR value under "p" points at the map itself but is written as the
    // "___UNSUPPORTED_TYPE___" string and not followed. inner is released early, yet it is still
    // written because the map holds it.
    VoRef<VoMap> m = newMap();
    VoRef<VoMap> inner = newMap();
    m->setString("a", "x", 0);
    inner->setString("c", "y", 0);
    m->set("b", IVOMAP, static_cast<IVoMap *>(inner.get()), 0);
    m->setInt("i", -42);
    m->set("p", (int)VOTYPE_PTR, (void *)m.get(), 0);
    inner.reset();
    EXPECT_EQ(json(static_cast<IVoMap *>(m.get())), "{\"a\":\"x\",\"b\":{\"c\":\"y\"},\"i\":-42,\"p\":\"___UNSUPPORTED_TYPE___\"}");

    // A null object item is written as a JSON null.
    VoRef<PairIter> list(new PairIter({{CSTR, (void *)"t"}, {IVOOBJ, nullptr}}));
    EXPECT_EQ(json(list.get()), "[\"t\",null]");
    list.reset();

    /* A map inside a list inside a map, and a named null. */
    VoRef<PairIter> l2(
        new PairIter({{IVOMAP, static_cast<IVoMap *>(m.get())}, {INT32, (void *)(intptr_t)7}}));
    Out o;
    // first=0 makes the writer start with a comma. The named null is written with a space after
    // the colon, unlike the other key–value pairs.
    int first = 0;
    EXPECT_EQ(VoRPCPath__writeJSON(o.s, l2.get(), "l", &first, nullptr, 0), 0);
    EXPECT_EQ(VoRPCPath__writeJSON(o.s, nullptr, "n", &first, nullptr, 0), 0);
    EXPECT_EQ(o.text(), ",\"l\":[{\"a\":\"x\",\"b\":{\"c\":\"y\"},\"i\":-42,\"p\":\"___UNSUPPORTED_TYPE___\"},7],\"n\": null");
    l2.reset();
    m.reset();

    // A string behind IVoStr is written quoted and escaped like a plain C string.
    VoRef<VoStrHeap> s;
    ASSERT_EQ(VoStrHeap__new(s.out(), "q\"uote"), 0);
    EXPECT_EQ(json(static_cast<IVoStr *>(s.get())), "\"q\\\"uote\"");
}

TEST(VoRPCPath, JSONStringEscapesQuotesBackslashesAndControlBytes)
{
    struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"a\"b\nc", "\"a\\\"b\\nc\""},
        {"back\\slash\r", "\"back\\\\slash\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\t\x7f", "\"\\u0001\\u001f\\t\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"", "\"\""},
    };
    for (auto &c : cases) {
        Out o;
        EXPECT_EQ(VoRPCPath__writeJSONString(o.s, c.in.data(), (int)c.in.size()), 0);
        EXPECT_EQ(o.text(), c.out);
    }
    Out o;
    // A null pointer with length -1 is written as the bare word null.
    EXPECT_EQ(VoRPCPath__writeJSONString(o.s, nullptr, -1), 0);
    EXPECT_EQ(o.text(), "null");
}

TEST(VoRPCPath, JSONOfSerialisableObjects)
{
    // In JSON, an INT32 property without an object value is written as "___UNSUPPORTED_TYPE___",
    // and the CSTR property "e" with empty text is left out.
    VoRef<Record> rec(new Record("file", {{"n", INT32, ""}, {"s", CSTR, "v"}, {"e", CSTR, ""}}));
    EXPECT_EQ(json(rec.get()), "{\"n\":\"___UNSUPPORTED_TYPE___\",\"s\":\"v\"}");
    rec.reset();

    /* Long texts are not cut; object properties nest; the path shows the
     * enclosing values. */
    std::string longText(2000, 'L');
    auto *child = new Record("file", {{"name", CSTR, longText}});
    auto *parentList = new PairIter({{CSTR, (void *)"a"}});
    /* The record adopts `child` and `parentList`. */
    VoRef<Record> top(new Record("dir", {{"kids", IVOITER, "", parentList},
                                         {"one", IVOOBJ, "", child},
                                         {"missing", IVOOBJ, ""}}));
    VoRef<VoMap> m = newMap();
    m->set("top", IVOOBJ, static_cast<IVoRPCSerializable *>(top.get()), 0);
    // The iterator property becomes an array, the object property nests as an object, and
    // "missing", whose getPropertyValue answers BRERR_NOENT, is left out. The 2000-character text
    // is written whole.
    EXPECT_EQ(json(static_cast<IVoMap *>(m.get())), "{\"top\":{\"kids\":[\"a\"],\"one\":{\"name\":\"" + longText + "\"}}}");
    // The child saw three path objects, innermost first: itself, the record holding it, then the
    // map at the top.
    ASSERT_EQ(child->chain.size(), 3u);
    EXPECT_EQ(child->chain[0], static_cast<IVoObj *>(child));
    EXPECT_EQ(child->chain[1], static_cast<IVoObj *>(top.get()));
    EXPECT_EQ(child->chain[2], static_cast<IVoObj *>(static_cast<IVoMap *>(m.get())));
    m.reset();
}

TEST(VoRPCPath, ArgumentValuesAndOpaqueObjects)
{
    VoStr s("plain");
    Out o;
    // A VoStr with text is written as a quoted string; a default-constructed one, below, is
    // written as null.
    EXPECT_EQ(VoRPCPath__writeJSONArgValue(o.s, &s, nullptr, 0), 0);
    EXPECT_EQ(o.text(), "\"plain\"");
    VoStr none;
    Out o2;
    EXPECT_EQ(VoRPCPath__writeJSONArgValue(o2.s, &none, nullptr, 0), 0);
    EXPECT_EQ(o2.text(), "null");

    Out stream; /* a stream is none of the value interfaces */
    // A memory stream answers none of the value interfaces, so both writers put "___OPAQUE___" in
    // its place.
    EXPECT_EQ(json(stream.s), "\"___OPAQUE___\"");
    EXPECT_EQ(xml(stream.s, "x"), "<x>___OPAQUE___</x>");
}

TEST(VoRPCPath, WritersStopAtAFailingStreamAndAtTheDepthCap)
{
    VoRef<VoMap> m = newMap();
    m->setString("key", "a long enough value to overflow", 0);
    VoRef<IVoMemStream> small;
    // An 8-byte stream without VOMEMSTREAM_GROW cannot take the value, so the writer returns the
    // stream's negative error.
    ASSERT_EQ(VoMemStream__new(small.out(), nullptr, 8, VOSTREAM_WRITE | VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), 0);
    int first = 1;
    EXPECT_LT(VoRPCPath__writeJSON(small.get(), static_cast<IVoMap *>(m.get()), nullptr, &first, nullptr, 0), 0);
    small.reset();

    /* A map that holds itself. */
    LogCapture log(BRLOG_ERROR);
    // The map now contains itself, so writing recurses until the depth cap of 64. Both the JSON
    // and the XML writer stop with BRERR_TOOMANY and log at error level.
    m->set("self", IVOMAP, static_cast<IVoMap *>(m.get()), 0);
    Out o;
    first = 1;
    EXPECT_EQ(VoRPCPath__writeJSON(o.s, static_cast<IVoMap *>(m.get()), nullptr, &first, nullptr, 0),
              BRERR_TOOMANY);
    Out x;
    EXPECT_EQ(VoRPCPath__writeXMLMap(x.s, m.get(), nullptr, 0), BRERR_TOOMANY);
    EXPECT_TRUE(log.contains("Value nested deeper than 64"));
    // Removing "self" breaks the reference cycle, so releasing m can free the map.
    m->remove("self");
}

/* ---- XML ---------------------------------------------------------------- */

TEST(VoRPCPath, XMLOfObjectsMapsAndLists)
{
    // String properties carry an xsi:type attribute and their text is XML-escaped. An empty CSTR
    // property is written as an empty element here, where the JSON writer leaves it out.
    VoRef<Record> rec(new Record("file", {{"name", CSTR, "a<b"}, {"size", INT32, ""}, {"e", CSTR, ""}}));
    EXPECT_EQ(xml(rec.get()), "<file><name xsi:type=\"xsd:string\">a&lt;b</name>"
                        "<size>___UNSUPPORTED_TYPE___</size><e xsi:type=\"xsd:string\"></e></file>");

    VoRef<VoMap> m = newMap();
    m->setString("a b", "x<&'y", 0);
    m->setInt("n", 3);
    m->set("rec", IVOOBJ, static_cast<IVoRPCSerializable *>(rec.get()), 0);
    Out o;
    // A key's space becomes an underscore in the element name, and &, < and ' are written as
    // &amp;, &lt; and &#x27;. The record inside the map is named by its key "rec", not by its type
    // name.
    EXPECT_EQ(VoRPCPath__writeXMLMap(o.s, m.get(), nullptr, 0), 0);
    EXPECT_EQ(o.text(), "<a_b>x&lt;&amp;&#x27;y</a_b><n>3</n><rec><name xsi:type=\"xsd:string\">"
                        "a&lt;b</name><size>___UNSUPPORTED_TYPE___</size><e xsi:type=\"xsd:string\"></e></rec>");
    rec.reset();

    /* A named list names its items; a nameless one writes plain texts bare
     * and object items as "item" elements. */
    brlist_s *items = nullptr;
    ASSERT_EQ(brlist__new(&items), 0);
    VoRef<VoMap> entry = newMap();
    entry->setString("k", "v", 0);
    brlist__append(items, static_cast<IVoMap *>(entry.get()));
    VoRef<VoListIterator> named;
    /* The list copies the C list's items with references of its own. */
    int made = VoListIterator__new(named.out(), items, IVOMAP, VOLIST_COPY, "entry");
    // The C list is freed before the iterator is used, which VOLIST_COPY allows because the
    // iterator holds its own references.
    brlist__free(items);
    ASSERT_EQ(made, 0);
    Out l;
    EXPECT_EQ(VoRPCPath__writeXMLList(l.s, named.get(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(l.text(), "<entry><k>v</k></entry>");
    named.reset();

    // The warning about the missing tag name is checked at warning level.
    LogCapture log(BRLOG_WARNING);
    VoRef<PairIter> bare(new PairIter({{CSTR, (void *)"t1"}, {CSTR, (void *)"t2"},
                                       {IVOMAP, static_cast<IVoMap *>(entry.get())}, {IVOOBJ, nullptr}}));
    Out b;
    EXPECT_EQ(VoRPCPath__writeXMLList(b.s, bare.get(), nullptr, nullptr, 0), 0);
    // The nameless list writes texts bare and each map or null item as an "item" element, a null
    // one self-closed.
    EXPECT_EQ(b.text(), "t1t2<item><k>v</k></item><item/>");
    EXPECT_TRUE(log.contains("RPCSRV|2|XML TAG WITHOUT NAME -- USING 'item'"));
    bare.reset();
    entry.reset();

    /* Argument values and strings. */
    VoStr s("v&w");
    EXPECT_EQ(xml(static_cast<IVoStr *>(&s), "arg"), "<arg>v&amp;w</arg>");
    // A null value with a name is written as a self-closing element.
    EXPECT_EQ(xml(nullptr, "nil"), "<nil/>");
    {
        // The inner scope drops the test's reference right after set, so the map's reference alone
        // keeps the list alive.
        VoRef<PairIter> list(new PairIter({{CSTR, (void *)"z"}}));
        m->set("list", IVOITER, static_cast<IVoIter *>(list.get()), 0);
    }
    m->remove("a b");
    m->remove("rec");
    // Removing "a b" and "rec" leaves n and the list, so the output stays short; the list item is
    // written bare inside the "list" element.
    EXPECT_EQ(xml(static_cast<IVoMap *>(m.get()), "args"), "<args><n>3</n><list>z</list></args>");
}

TEST(VoRPCPath, LongStringPropertiesAreNotCut)
{
    // 5003 characters, so a writer that cut the text at a fixed buffer would lose "END".
    std::string longText(5000, 'x');
    longText += "END";
    VoRef<Record> rec(new Record("file", {{"t", CSTR, longText}}));
    EXPECT_EQ(xml(rec.get()), "<file><t xsi:type=\"xsd:string\">" + longText + "</t></file>");
    EXPECT_EQ(json(rec.get()), "{\"t\":\"" + longText + "\"}");
}

/* ---- envelope ----------------------------------------------------------- */

TEST(VoRPCEnvelope, FromQueryDecodesValuesAndHidesSecrets)
{
    LogCapture log;
    VoRef<VoRPCEnvelope> e;
    // Values are percent-decoded, with "+" read as a space. A key without "=" has no value, and a
    // malformed escape such as "%zz" is kept literally. "e=" gives an empty string, not null.
    ASSERT_EQ(VoRPCEnvelope__newFromQuery(e.out(), "z=1&b=x%20y+z&flag&valtoken=s%33cret&bad=%zz&e="),
              0);
    EXPECT_STREQ(e->getArg("z"), "1");
    EXPECT_STREQ(e->getArg("b"), "x y z");
    EXPECT_EQ(e->getArg("flag"), nullptr);
    EXPECT_STREQ(e->getArg("valtoken"), "s3cret");
    EXPECT_STREQ(e->getArg("bad"), "%zz");
    EXPECT_STREQ(e->getArg("e"), "");
    std::string all;
    for (auto &l : log.lines())
        all += l;
    // The valtoken value is masked as ******** in the log, and neither its decoded nor its encoded
    // form is written anywhere.
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_EQ(all.find("s%33cret"), std::string::npos) << all;
    EXPECT_TRUE(log.contains("RPCSRV|16|    -- 'b' -> 'x y z'\n"));
    EXPECT_TRUE(log.contains("RPCSRV|16|    -- 'valtoken' -> '********'\n"));
    EXPECT_TRUE(log.contains("RPCSRV|16|    -- 'bad' -> '%zz'\n"));

    /* Arguments keep their order. */
    VoRef<IVoIter> keys;
    ASSERT_EQ(e->iterateArgs(keys.out()), 0);
    std::string order;
    int t = -1;
    void *k = nullptr;
    // The comma expression resets t before every next call, so each step starts from a known type.
    while ((t = -1, keys->next(&t, &k)) == 0)
        order += std::string(static_cast<const char *>(k)) + ",";
    keys.reset();
    // "flag" is missing from the order because a key without a value is not stored.
    EXPECT_EQ(order, "z,b,valtoken,bad,e,");

    // Writing through e.out() replaces and releases the previous envelope; a null query gives an
    // empty one.
    ASSERT_EQ(VoRPCEnvelope__newFromQuery(e.out(), nullptr), 0);
    EXPECT_EQ(e->getArg("z"), nullptr);
}

TEST(VoRPCEnvelope, TypedGettersAndSetters)
{
    VoRef<VoRPCEnvelope> e;
    ASSERT_EQ(VoRPCEnvelope__new(e.out()), 0);
    EXPECT_STREQ(e->method(), "");
    EXPECT_EQ(e->setMethod("getFileList"), 0);
    // A 64-character method name is refused with BRERR_NAMETOOLONG, and the earlier name stays
    // set.
    EXPECT_EQ(e->setMethod(std::string(64, 'm').c_str()), BRERR_NAMETOOLONG);
    EXPECT_STREQ(e->method(), "getFileList");

    e->setString("n", "0x10");
    e->setString("big", "5000000000");
    // "0x10" reads as 16, so the prefix chooses the base. A missing argument gives -1, and
    // getInt64 reads a value that does not fit in 32 bits.
    EXPECT_EQ(e->getInt("n"), 16);
    EXPECT_EQ(e->getInt("none"), -1);
    EXPECT_EQ(e->getInt64("big"), 5000000000LL);
    EXPECT_EQ(e->getInt64("none"), -1);
    e->replaceString("n", "7");
    EXPECT_EQ(e->getInt("n"), 7);

    VoRef<VoStrHeap> s;
    ASSERT_EQ(VoStrHeap__new(s.out(), "obj"), 0);
    EXPECT_EQ(e->setObject("o", static_cast<IVoStr *>(s.get())), 0);
    VoRef<IVoObj> o(e->getObject("o"));
    EXPECT_EQ(o.get(), static_cast<IVoObj *>(static_cast<IVoStr *>(s.get())));
    o.reset();
    void *as = nullptr;
    // getArgAs queries the stored object for the interface and hands back a new reference, which
    // str adopts.
    EXPECT_EQ(e->getArgAs("o", VOTYPE_IID_IVOSTR, &as), 0);
    VoRef<IVoStr> str(static_cast<IVoStr *>(as));
    EXPECT_STREQ(str->text(), "obj");
    str.reset();
    s.reset();

    // getMap returns the argument map with a reference of its own. The envelope also answers a
    // query for IVoMap but not for IVoStr.
    VoRef<IVoMap> m(e->getMap());
    EXPECT_STREQ(m->getString("big"), "5000000000");
    m.reset();
    VoRef<IVoMap> ifc;
    ASSERT_EQ(ifc.query(e.get(), VOTYPE_IID_IVOMAP), 0);
    EXPECT_STREQ(ifc->getString("n"), "7");
    VoRef<IVoStr> noStr;
    EXPECT_EQ(noStr.query(e.get(), VOTYPE_IID_IVOSTR), BRERR_NOENT);
}

TEST(VoRPCEnvelope, DatesFollowDaylightSavingOfTheLocalZone)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    // This rule puts the zone one hour ahead of UTC in winter and two in summer, so 12:00 local
    // maps to 11:00 and 10:00 UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    VoRef<VoRPCEnvelope> e;
    ASSERT_EQ(VoRPCEnvelope__new(e.out()), 0);
    e->setString("summer", "2024-07-01 12:00:00");
    e->setString("frac", "2024-07-01 12:00:00.750");
    e->setString("winter", "2024-01-15 12:00:00");
    e->setString("digits", "1700000000123");
    EXPECT_EQ(e->getDate("summer"), 1719828000000LL); /* 10:00 UTC */
    // The ".750" fraction is dropped: the value equals the whole-second summer time.
    EXPECT_EQ(e->getDate("frac"), 1719828000000LL);
    EXPECT_EQ(e->getDate("winter"), 1705316400000LL); /* 11:00 UTC */
    // A text of digits only is read directly as milliseconds since the epoch, and a missing
    // argument gives 0.
    EXPECT_EQ(e->getDate("digits"), 1700000000123LL);
    EXPECT_EQ(e->getDate("none"), 0);
    e.reset();
    // The old TZ value is put back, or the variable removed if it was unset, and tzset rereads it
    // so later tests see the original zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
