/*
 * Tests the conversion between value objects (maps, list iterators, strings, numbers and
 * serializable records) and packet messages, in both directions. Writer tests check results
 * through fields(), which renders a message's fields in id order, and through hexOf(bytesOf()),
 * which pins the exact serialized bytes. Reader tests take messages either built by the writers
 * and reparsed, or parsed from literal hex. Record serves a property table and keeps the path it
 * was reached through, while Opaque answers only the base interface, so writers have nothing to
 * write for it. The last test runs a Python codec through popen to check that both sides agree on
 * the layout.
 */
#include "net/vopktconvrpcpath.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/brlist.h"
#include "core/brlog.h"
#include "core/vostr.h"
#include "tests/testutil.h"

namespace {

// Int forms of the value-type ids, because argument tables and map calls take the type as a plain
// int.
const int CSTR = (int)VOTYPE_CSTR;
const int INT32 = (int)VOTYPE_INT32;
const int IVOMAP = (int)VOTYPE_IID_IVOMAP;
const int IVOITER = (int)VOTYPE_IID_IVOITER;
const int IVOOBJ = (int)VOTYPE_IID_IVOOBJ;

// Lower-case hex of each byte, high nibble first, so byte 0x1c gives "1c"; tests compare the
// result against literal hex strings.
std::string hexOf(const std::string &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Reverse of hexOf, reading two characters at a time; the i + 1 < size bound drops a trailing odd
// character, and stoi throws on a non-hex pair.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

std::string bytesOf(VoPKTMessage *m)
{
    // The first call passes no buffer to get the size; the second call must then write exactly
    // that many bytes.
    int n = m->serialize(nullptr, 0);
    EXPECT_GE(n, 0);
    std::string b((size_t)n, '\0');
    EXPECT_EQ(m->serialize(b.data(), n), n);
    return b;
}

/* The fields of a message as "id:text" (strings), "id:#n" (SINT) or
 * "id:{...}" (nested), in field-id order. */
std::string fields(VoPKTMessage *m)
{
    std::string out;
    // Only ids 0 to 63 are scanned, so any field above 63 never shows in the rendered text.
    for (int id = 0; id < 64; id++) {
        VoPKTValue *v = m->getValueRecord(id);
        if (!v)
            continue;
        out += std::to_string(id) + ":";
        if (v->type == VOPKT_STR)
            out += std::string(v->v.bytes, (size_t)v->size);
        else if (v->type == VOPKT_SINT)
            out += "#" + std::to_string(v->v.i);
        else if (v->type == VOPKT_MSG)
            out += "{" + fields(v->v.msg) + "}";
        else
            out += "?";
        out += " ";
    }
    // Drops the trailing space; a message with no fields renders as an empty string.
    if (!out.empty())
        out.pop_back();
    return out;
}

VoRef<VoMap> newMap()
{
    VoRef<VoMap> m;
    EXPECT_EQ(VoMap__new(m.out(), nullptr, 256, 256, nullptr), 0);
    // The ordered flag makes the map iterate in insertion order, and the expected field orders
    // below depend on it.
    m->setFlags(m->getFlags() | VOMAP_ORDERED);
    return m;
}

VoRef<VoListIterator> listOf(std::vector<const char *> texts)
{
    brlist_s *l = nullptr;
    EXPECT_EQ(brlist__new(&l), 0);
    for (const char *t : texts)
        brlist__append(l, (void *)t);
    VoRef<VoListIterator> it;
    // Unlike listOfObjects, this function does not free the list: with VOLIST_OWNLIST it stays
    // with the iterator, and it holds only pointers to the literal texts.
    EXPECT_EQ(VoListIterator__new(it.out(), l, CSTR, VOLIST_OWNLIST, nullptr), 0);
    return it;
}

VoRef<VoListIterator> listOfObjects(std::vector<IVoObj *> objs, int votype)
{
    brlist_s *l = nullptr;
    EXPECT_EQ(brlist__new(&l), 0);
    for (IVoObj *o : objs)
        brlist__append(l, o);
    VoRef<VoListIterator> it;
    // With VOLIST_COPY the iterator is built from a copy, so the brlist is freed right away; the
    // caller keeps its own references to the objects.
    EXPECT_EQ(VoListIterator__new(it.out(), l, votype, VOLIST_COPY, nullptr), 0);
    brlist__free(l);
    return it;
}

/* A record with a fixed property table; it notes its path's objects. */
class Record final : public IVoRPCSerializable {
public:
    // One property: name and votype go into the table, text answers getPropertyString, and obj
    // answers getPropertyValue.
    struct Prop {
        const char *name;
        int votype;
        std::string text;
        IVoObj *obj = nullptr; /* its reference goes to the record */
    };
    // held_ adopts each obj reference, nulls included, so the record releases them when it is
    // destroyed.
    explicit Record(std::vector<Prop> props) : props_(std::move(props))
    {
        for (auto &p : props_) {
            table_.push_back({p.name, p.votype});
            held_.emplace_back(p.obj);
        }
        // Null-name entry that ends the table returned by getProperties.
        table_.push_back({nullptr, 0});
    }
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // Answers only the base and serializable interfaces, and adds a reference for the caller
        // on success.
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVORPCSERIALIZABLE)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoRPCSerializable *>(this);
        return 0;
    }
    const char *getTypeName() override { return "file"; }
    // Walks parent links from the given path outward and records each object, so chain[0] is the
    // record itself and the outermost container comes last.
    const VoRPCProperty *getProperties(IVoRPCPath *path) override
    {
        // Cleared first so that chain reflects only the most recent call.
        chain.clear();
        VoRef<IVoRPCPath> p = VoRef<IVoRPCPath>::retain(path);
        while (p) {
            VoRef<IVoObj> o(p->getObject());
            chain.push_back(o.get()); /* the path holds it */
            p.reset(p->getParent());
        }
        return table_.data();
    }
    int getPropertyValue(int index, int *votype, void **value) override
    {
        // A missing obj gives BRERR_NOENT; otherwise the caller receives a new reference to the
        // object.
        Prop &p = props_[(size_t)index];
        if (!p.obj)
            return BRERR_NOENT;
        *votype = p.votype;
        *value = vo__retain(p.obj);
        return 0;
    }
    int getPropertyString(int index, char *buf, int size) override
    {
        Prop &p = props_[(size_t)index];
        // Returns the full text length even when snprintf had to truncate, so a caller can tell a
        // larger buffer is needed; the 3000-character property relies on this.
        snprintf(buf, (size_t)size, "%s", p.text.c_str());
        return (int)p.text.size();
    }
    // Raw pointers, valid only while their owners keep the objects alive.
    std::vector<IVoObj *> chain;

private:
    // Private, so the record is destroyed only through its reference count.
    ~Record() = default;
    std::vector<Prop> props_;
    std::vector<VoRef<IVoObj>> held_;
    std::vector<VoRPCProperty> table_;
};

/* An object answering none of the value interfaces. */
class Opaque final : public IVoObj {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // Only the base interface, so no value writer finds a form to write it in.
        if (iid != VOTYPE_IID_IVOOBJ)
            return BRERR_NOENT;
        upref();
        *out = this;
        return 0;
    }
    virtual ~Opaque() = default;
};

/* An empty root message the test holds. */
struct Msg {
    Msg()
    {
        // ref owns the message; m is a raw alias used to keep the calls short.
        EXPECT_EQ(VoPKTMessage__new(ref.out(), nullptr), 0);
        m = ref.get();
    }
    VoRef<VoPKTMessage> ref;
    VoPKTMessage *m = nullptr;
};

/* ---- writers ------------------------------------------------------------ */

TEST(VoPKTConv, PairsAndArgumentsHaveTheirLayout)
{
    Msg a;
    VoPKTTextPair pairs[] = {{"user", "a"}, {"path", "/x"}, {nullptr, nullptr}};
    // Pairs become a "map" kind at field 0 followed by alternating key and value strings.
    EXPECT_EQ(VoPKTConvRPCPath__pairsToMessage(pairs, a.m), 0);
    EXPECT_EQ(hexOf(bytesOf(a.m)), "04036d6170" "0c0475736572" "140161" "1c0470617468" "24022f78");

    VoRef<VoListIterator> list = listOf({"a", "b"});
    VoRef<VoMap> map = newMap();
    map->setString("k", "v", 0);
    // Type 0 is written as a C string; VOTYPE_PTR cannot be written, so "skip" leaves no key; the
    // map and the list become nested messages that carry their own kind.
    VoRPCArgument args[] = {{"valtoken", (void *)"t", 0},
                            {"names", static_cast<IVoIter *>(list.get()), IVOITER},
                            {"skip", (void *)"x", (int)VOTYPE_PTR},
                            {"opts", static_cast<IVoMap *>(map.get()), IVOMAP},
                            {"s", (void *)"y", CSTR}};
    Msg b;
    EXPECT_EQ(VoPKTConvRPCPath__argsToMessage(args, 5, b.m), 0);
    EXPECT_EQ(fields(b.m), "0:map 1:valtoken 2:t 3:names 4:{0:iter 1:a 2:b} 5:opts 6:{0:map 1:k 2:v} 7:s 8:y");

    /* The nested list's exact bytes. */
    VoRef<VoListIterator> ab = listOf({"a", "b"});
    VoRPCArgument one[] = {{"n", static_cast<IVoIter *>(ab.get()), IVOITER}};
    Msg c;
    VoPKTConvRPCPath__argsToMessage(one, 1, c.m);
    EXPECT_EQ(hexOf(bytesOf(c.m)), "04036d6170" "0c016e" "150c" "040469746572" "0c0161" "140162");
}

TEST(VoPKTConv, PlainValuesByType)
{
    Msg m;
    uint8_t id[16];
    // Sixteen distinct bytes, so the BIN16 round trip is checked byte by byte.
    for (int i = 0; i < 16; i++)
        id[i] = (uint8_t)(i * 17);
    EXPECT_EQ(VoPKTConvRPCPath__writeValue(CSTR, (void *)"t", m.m, 1, nullptr), 0);
    EXPECT_EQ(VoPKTConvRPCPath__writeValue((int)VOTYPE_BIN16, id, m.m, 2, nullptr), 0);
    EXPECT_EQ(VoPKTConvRPCPath__writeValue(INT32, (void *)(intptr_t)-5, m.m, 3, nullptr), 0);
    // 0xffffffff written as NUMBER reads back as -1 through getSInt below.
    EXPECT_EQ(VoPKTConvRPCPath__writeValue((int)VOTYPE_NUMBER, (void *)(intptr_t)0xffffffffLL,
                                           m.m, 4, nullptr),
              0);
    // VOTYPE_PTR is refused, and field 5 stays empty.
    EXPECT_EQ(VoPKTConvRPCPath__writeValue((int)VOTYPE_PTR, id, m.m, 5, nullptr),
              BRERR_UNSUPPORTED);
    // One VoStr serves both the argument-value and the string interfaces, and both write
    // "argtext".
    VoStr s("argtext");
    EXPECT_EQ(VoPKTConvRPCPath__writeValue((int)VOTYPE_IID_IVORPCARGUMENTVALUE,
                                           static_cast<IVoRPCArgumentValue *>(&s), m.m, 6, nullptr),
              0);
    EXPECT_EQ(VoPKTConvRPCPath__writeValue((int)VOTYPE_IID_IVOSTR, static_cast<IVoStr *>(&s), m.m,
                                           7, nullptr),
              0);
    Opaque op;
    // An object with no usable interface returns 0 yet writes nothing, not even a kind at field 0.
    EXPECT_EQ(VoPKTConvRPCPath__valueToMessage(&op, m.m), 0);
    EXPECT_FALSE(m.m->has(0));
    EXPECT_EQ(fields(m.m).substr(0, 4), "1:t ");
    const char *b = nullptr;
    ASSERT_EQ(m.m->getStr(2, &b), 16);
    EXPECT_EQ(memcmp(b, id, 16), 0);
    EXPECT_EQ(m.m->getSInt(3), -5);
    EXPECT_EQ(m.m->getSInt(4), -1);
    EXPECT_FALSE(m.m->has(5));
    char text[16];
    EXPECT_EQ(m.m->copyStr(6, text, sizeof text), 7);
    EXPECT_STREQ(text, "argtext");
    EXPECT_EQ(m.m->copyStr(7, text, sizeof text), 7);
}

TEST(VoPKTConv, SerialisableObjects)
{
    // "size" is INT32 with no obj, so its value fails and its key is kept with a placeholder;
    // "empty" has empty text and leaves no field at all.
    VoRef<Record> rec(new Record({{"name", CSTR, "n"}, {"size", INT32, ""}, {"empty", CSTR, ""}}));
    Msg m;
    EXPECT_EQ(VoPKTConvRPCPath__objectToMessage(m.m, rec.get()), 0);
    EXPECT_EQ(fields(m.m), "0:map 1:name 2:n 3:size 4:___UNSUPPORTED_TYPE___");

    /* An object value (a list) takes one field; the next key follows it. A
     * property whose value cannot be written leaves no key behind. */
    std::string longText(3000, 'q');
    // release() hands the list's reference to the record. "junk" (an Opaque) and "missing" (no
    // obj) leave neither key nor value, so "long" follows "kids" directly.
    VoRef<Record> withList(
        new Record({{"name", CSTR, "n"},
                    {"kids", IVOITER, "", static_cast<IVoIter *>(listOf({"x"}).release())},
                    {"junk", IVOOBJ, "", new Opaque()},
                    {"missing", IVOOBJ, ""},
                    {"long", CSTR, longText}}));
    Msg w;
    VoPKTConvRPCPath__objectToMessage(w.m, withList.get());
    EXPECT_EQ(fields(w.m), "0:map 1:name 2:n 3:kids 4:{0:iter 1:x} 5:long 6:" + longText);
}

TEST(VoPKTConv, AValueThatFailsTakesItsKeyAlong)
{
    LogCapture log(BRLOG_WARNING);
    VoRef<VoMap> m = newMap();
    m->setString("a", "x", 0);
    // A PTR value cannot be written, so "bad" is left out with a warning.
    m->set("bad", (int)VOTYPE_PTR, (void *)m.get(), 0);
    VoRef<Opaque> op(new Opaque());
    m->set("opaque", IVOOBJ, op.get(), 0);
    op.reset();
    m->setString("c", "y", 0);
    m->setInt("n", 9);
    Msg msg;
    EXPECT_EQ(VoPKTConvRPCPath__mapToMessage(m.get(), msg.m), 0);
    // Ids stay contiguous: "bad" and "opaque" take no ids, so "c" lands at field 3.
    EXPECT_EQ(fields(msg.m), "0:map 1:a 2:x 3:c 4:y 5:n 6:#9");
    EXPECT_TRUE(log.contains("Leaving out 'bad'"));

    /* Lists keep no gaps either. */
    VoRef<Opaque> op2(new Opaque());
    VoRef<VoMap> inner = newMap();
    inner->setString("k", "v", 0);
    VoRef<VoListIterator> objs =
        listOfObjects({op2.get(), static_cast<IVoMap *>(inner.get()), op2.get()}, IVOOBJ);
    Msg l;
    VoPKTConvRPCPath__listToMessage(objs.get(), l.m);
    EXPECT_EQ(fields(l.m), "0:iter 1:{0:map 1:k 2:v}");
    objs.reset();
    op2.reset();

    /* A map that holds itself is cut at the depth cap, without a fault. */
    inner->set("self", IVOMAP, static_cast<IVoMap *>(inner.get()), 0);
    Msg s;
    EXPECT_EQ(VoPKTConvRPCPath__mapToMessage(inner.get(), s.m), 0);
    EXPECT_GE(s.m->serialize(nullptr, 0), 0);
    EXPECT_TRUE(log.contains("Value nested deeper than 64"));
    // Removed to break the reference cycle, so the map can be freed.
    inner->remove("self");
}

TEST(VoPKTConv, PathShowsTheEnclosingContainers)
{
    VoRef<Record> rec(new Record({{"name", CSTR, "n"}}));
    // The map holds the list and the list holds the record, so getProperties sees the path record,
    // list, map.
    VoRef<VoListIterator> list =
        listOfObjects({static_cast<IVoRPCSerializable *>(rec.get())}, IVOOBJ);
    VoRef<VoMap> m = newMap();
    m->set("files", IVOITER, static_cast<IVoIter *>(list.get()), 0);
    Msg msg;
    VoPKTConvRPCPath__mapToMessage(m.get(), msg.m);
    EXPECT_EQ(fields(msg.m), "0:map 1:files 2:{0:iter 1:{0:map 1:name 2:n}}");
    ASSERT_EQ(rec->chain.size(), 3u);
    EXPECT_EQ(rec->chain[0], static_cast<IVoObj *>(rec.get()));
    EXPECT_EQ(rec->chain[1], static_cast<IVoObj *>(static_cast<IVoIter *>(list.get())));
    EXPECT_EQ(rec->chain[2], static_cast<IVoObj *>(static_cast<IVoMap *>(m.get())));
}

/* ---- readers ------------------------------------------------------------ */

VoRef<VoPKTMessage> parseHex(const std::string &hex)
{
    // Fails the test, but does not stop it, if the hex does not parse.
    std::string b = unhex(hex);
    VoRef<VoPKTMessage> m;
    EXPECT_EQ(VoPKTMessage__parse(m.out(), b.data(), (int)b.size(), 0), 0);
    return m;
}

TEST(VoPKTConv, ResultMapReadsStringsAndNestedContainers)
{
    LogCapture log;
    /* {"user": "a", "empty": "", "files": [{"k": "v"}, {"k": "w"}]} */
    Msg src;
    VoRef<VoMap> f1 = newMap(), f2 = newMap();
    f1->setString("k", "v", 0);
    f2->setString("k", "w", 0);
    VoRef<VoListIterator> files = listOfObjects(
        {static_cast<IVoMap *>(f1.get()), static_cast<IVoMap *>(f2.get())}, IVOMAP);
    VoRef<VoMap> top = newMap();
    top->setString("user", "a", 0);
    top->setString("empty", "", 0);
    // A distinctive value, used below to check that no log line carries string values.
    top->setString("password", "hunter2", 0);
    top->set("files", IVOITER, static_cast<IVoIter *>(files.get()), 0);
    VoPKTConvRPCPath__mapToMessage(top.get(), src.m);
    std::string bytes = bytesOf(src.m);

    VoRef<VoPKTMessage> in;
    ASSERT_EQ(VoPKTMessage__parse(in.out(), bytes.data(), (int)bytes.size(), 0), 0);
    VoRef<VoMap> out;
    ASSERT_EQ(VoMap__new(out.out(), nullptr, 1024, 1024, nullptr), 0);
    ASSERT_EQ(VoPKTConvRPCPath__messageToResultMap(in.get(), out.get()), 0);
    // The message is released before the results are read, so the map's values must not depend on
    // it.
    in.reset();
    EXPECT_STREQ(out->getString("user"), "a");
    EXPECT_STREQ(out->getString("empty"), "");
    // The empty string still reads back as "", with a log line saying so.
    EXPECT_TRUE(log.contains("assuming empty string"));
    EXPECT_STREQ(out->getString("password"), "hunter2");
    for (auto &l : log.lines())
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    int t = IVOITER;
    void *v = nullptr;
    ASSERT_EQ(out->get("files", &t, &v), 0);
    VoRef<IVoIter> it(static_cast<IVoIter *>(v));
    std::string seen;
    int et = -1;
    void *e = nullptr;
    // et is set to -1 before each call, and next() returns nonzero once the items run out.
    while ((et = -1, it->next(&et, &e)) == 0) {
        EXPECT_EQ(et, IVOMAP);
        VoRef<IVoMap> item(static_cast<IVoMap *>(e));
        seen += item->getString("k");
    }
    EXPECT_EQ(seen, "vw");
}

TEST(VoPKTConv, MalformedMapsAreRefused)
{
    // Each case pairs literal hex with the expected return code and, optionally, a log fragment
    // that must match the reader's wording exactly.
    struct {
        const char *what;
        const char *hex;
        int rc;
        const char *log;
    } cases[] = {
        {"iter at the top", "040469746572", BRERR_INVAL, nullptr},
        {"no kind", "0c0161", BRERR_INVAL, nullptr},
        {"uint value", "04036d6170" "0c0161" "1005", BRERR_INVAL,
         "no entry specified for field: 2 key: a!!!"},
        {"missing value", "04036d6170" "0c0161", BRERR_INVAL, "no entry specified"},
        {"empty key", "04036d6170" "0c00" "140161", BRERR_INVAL,
         "Supposedly parsing a map-message, but I have not key at field: 1"},
        {"broken nested map", "04036d6170" "0c0161" "1508" "04036d6170" "0c0162", BRERR_INVAL,
         "no entry specified"},
        {"nested neither", "04036d6170" "0c0161" "15020801" "1c0162" "240163", 0, nullptr},
    };
    for (auto &c : cases) {
        LogCapture log;
        VoRef<VoPKTMessage> m = parseHex(c.hex);
        VoRef<VoMap> out;
        ASSERT_EQ(VoMap__new(out.out(), nullptr, 256, 256, nullptr), 0);
        EXPECT_EQ(VoPKTConvRPCPath__messageToResultMap(m.get(), out.get()), c.rc) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.what;
        }
        // Only the last case succeeds, and only its "b" entry survives in the result map.
        if (c.rc == 0) {
            EXPECT_EQ(out->count(), 1) << c.what;
            EXPECT_STREQ(out->getString("b"), "c");
        }
    }
}

TEST(VoPKTConv, ListsReadBackTheirContainersOnly)
{
    /* items: map, map, list, plain string */
    Msg src;
    // A hand-built list message: two maps, then a nested list at field 3 and a plain string at
    // field 4.
    src.m->setStr(0, "iter", -1);
    for (int i = 1; i <= 2; i++) {
        VoRef<VoPKTMessage> c;
        ASSERT_EQ(VoPKTMessage__new(c.out(), src.m), 0);
        VoPKTTextPair p[] = {{"k", i == 1 ? "v" : "w"}, {nullptr, nullptr}};
        VoPKTConvRPCPath__pairsToMessage(p, c.get());
        src.m->setMsg(i, c.get());
    }
    VoRef<VoPKTMessage> l;
    ASSERT_EQ(VoPKTMessage__new(l.out(), src.m), 0);
    l->setStr(0, "iter", -1);
    src.m->setMsg(3, l.get());
    l.reset();
    src.m->setStr(4, "plain", -1);

    VoRef<IVoIter> it;
    // Only nested messages become items; the plain string is skipped, which leaves three, each
    // reported as IVOOBJ.
    ASSERT_EQ(VoPKTConvRPCPath__messageToList(src.m, nullptr, it.out()), 0);
    int types[8];
    std::vector<VoRef<IVoObj>> vals;
    int n = 0, t = -1;
    void *v = nullptr;
    while (n < 8 && (t = -1, it->next(&t, &v)) == 0) {
        types[n++] = t;
        vals.emplace_back(static_cast<IVoObj *>(v));
    }
    ASSERT_EQ(n, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(types[i], IVOOBJ);
    vals.clear();
    it.reset();

    // With the nested list removed, messageToValue sees the iter kind and returns an iterator
    // whose first item comes back typed as a map.
    src.m->remove(3);
    int vt = 0;
    void *value = nullptr;
    ASSERT_EQ(VoPKTConvRPCPath__messageToValue(src.m, nullptr, &vt, &value), 0);
    EXPECT_EQ(vt, IVOITER);
    it.reset(static_cast<IVoIter *>(value));
    t = -1;
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_EQ(t, IVOMAP);
    VoRef<IVoMap> first(static_cast<IVoMap *>(v));
    EXPECT_STREQ(first->getString("k"), "v");
}

/* ---- cross-check with the stand-in's codec ------------------------------ */

std::string runPython(const std::string &script)
{
    // Writes the script into a temporary directory, after a path insert that lets "import pktm"
    // resolve from the source tree. Runs it with stderr merged into stdout and returns the output
    // without trailing newlines; if popen fails, the result is empty.
    TempDir dir;
    {
        std::ofstream f(dir.file("t.py"));
        f << "import sys\nsys.path.insert(0, '" << QB_SOURCE_DIR << "/tests/standin')\n"
          << script;
    }
    // -B keeps Python from writing bytecode caches.
    std::string cmd = "/usr/bin/python3 -B " + dir.file("t.py") + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(VoPKTConv, StandinCodecAgreesOnTheLayout)
{
    /* Ours to the stand-in: typed arguments with a nested map and list. */
    VoRef<VoMap> opts = newMap();
    opts->setString("mode", "fast", 0);
    VoRef<VoListIterator> names = listOf({"a", "b", "c"});
    VoRPCArgument args[] = {{"path", (void *)"/x y", 0},
                            {"opts", static_cast<IVoMap *>(opts.get()), IVOMAP},
                            {"names", static_cast<IVoIter *>(names.get()), IVOITER}};
    Msg m;
    VoPKTConvRPCPath__argsToMessage(args, 3, m.m);
    opts.reset();
    names.reset();
    // The script asserts that our bytes decode to the expected dict, which prints a traceback on
    // mismatch, then prints its own encoding of a reply as hex.
    std::string out = runPython(
        "import pktm\n"
        "v = pktm.to_map(pktm.decode(bytes.fromhex('" + hexOf(bytesOf(m.m)) + "')))\n"
        "assert v == {'path': '/x y', 'opts': {'mode': 'fast'}, 'names': ['a', 'b', 'c']}, v\n"
        "print(pktm.from_value({'status': 'ok', 'files': [{'name': 'f1', 'size': '10'},"
        " {'name': 'f2', 'size': '20'}], 'info': {'quota': '5'}}).encode().hex())\n");
    // Any non-hex output means the script failed, and that output is shown.
    ASSERT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos) << out;

    /* The stand-in's reply to ours. */
    VoRef<VoPKTMessage> reply = parseHex(out);
    VoRef<VoMap> res;
    ASSERT_EQ(VoMap__new(res.out(), nullptr, 1024, 1024, nullptr), 0);
    // Reading the reply checks the other direction: status, the nested info map, and the files
    // list of maps.
    ASSERT_EQ(VoPKTConvRPCPath__messageToResultMap(reply.get(), res.get()), 0);
    reply.reset();
    EXPECT_STREQ(res->getString("status"), "ok");
    int t = IVOMAP;
    void *v = nullptr;
    ASSERT_EQ(res->get("info", &t, &v), 0);
    VoRef<IVoMap> info(static_cast<IVoMap *>(v));
    EXPECT_STREQ(info->getString("quota"), "5");
    info.reset();
    t = IVOITER;
    ASSERT_EQ(res->get("files", &t, &v), 0);
    VoRef<IVoIter> it(static_cast<IVoIter *>(v));
    std::string seen;
    int et = -1;
    void *e = nullptr;
    // Each item is a map, and the names and sizes are joined in list order.
    while ((et = -1, it->next(&et, &e)) == 0) {
        VoRef<IVoMap> f(static_cast<IVoMap *>(e));
        seen += std::string(f->getString("name")) + "=" + f->getString("size") + ";";
    }
    EXPECT_EQ(seen, "f1=10;f2=20;");
}

} // namespace
