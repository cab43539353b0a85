/*
 * Exercises the packet message codec end to end: messages are built through the setters, encoded
 * by the size pass, the buffer writer and the stream writer, and parsed back by the buffer and
 * stream parsers, and every path must produce the same bytes. The helpers near the top hold each
 * message through a VoRef so reference counts stay balanced. The encode and parseAll helpers run
 * their cross-checks inside every test that uses them. Later tests feed truncated, oversized and
 * deeply nested input, check the layout and masking of the debug dump, and compare bytes with a
 * Python codec run as a child process.
 */
#include "net/vopktmessage.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

/* A new empty message the test holds (with a parent: on the parent's arena). */
VoRef<VoPKTMessage> newMsg(VoPKTMessage *parent = nullptr)
{
    // If the constructor fails, the nonzero result is recorded as a test failure and an empty ref
    // is returned.
    VoRef<VoPKTMessage> m;
    EXPECT_EQ(VoPKTMessage__new(m.out(), parent), 0);
    return m;
}

// Lower-case hex, two digits per byte with the high nibble first, so byte 0xac gives "ac"; the
// unsigned char loop variable keeps bytes from 0x80 up from sign-extending into the shift.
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

// Inverse of hexOf: reads the input two digits at a time, and a trailing odd digit is ignored.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

/* A message the test holds: the one given, else an empty root. */
struct Msg {
    // ref owns the message; m is a plain copy of its pointer and is valid only while ref holds it.
    VoRef<VoPKTMessage> ref;
    VoPKTMessage *m;
    Msg() : Msg(newMsg()) {}
    explicit Msg(VoRef<VoPKTMessage> p) : ref(std::move(p)), m(ref.get()) {}
    VoPKTMessage *operator->() { return m; }
};

/* The bytes parsed into a new root message. */
VoRef<VoPKTMessage> parsed(const std::string &bytes)
{
    VoRef<VoPKTMessage> m;
    // The flags are 0; a failing parse is recorded as a test failure, and the ref is returned as
    // it stands.
    EXPECT_EQ(VoPKTMessage__parse(m.out(), bytes.data(), (int)bytes.size(), 0), 0);
    return m;
}

/* Both writers; they must agree with each other and with the size pass. */
std::string encode(VoPKTMessage *m)
{
    // A null buffer makes serialize a size pass: it returns the byte count without writing
    // anything. The second call must then fill exactly that many bytes.
    int size = m->serialize(nullptr, 0);
    EXPECT_GE(size, 0);
    std::string buf((size_t)size, '\0');
    EXPECT_EQ(m->serialize(buf.data(), size), size);
    VoRef<IVoMemStream> s;
    // A growable, owned memory stream starting at 64 bytes, so the stream writer is never short of
    // room.
    EXPECT_EQ(VoMemStream__new(s.out(), nullptr, 64, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW |
                                                         VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED),
              0);
    // With a null stream, write only counts the bytes, and the count must match the size pass.
    EXPECT_EQ(m->write(nullptr), size);
    EXPECT_EQ(m->write(s.get()), size);
    char *data = nullptr;
    int len = 0;
    // getBuffer exposes what the stream writer produced, which must equal the buffer writer's
    // bytes.
    s->getBuffer(&data, &len);
    EXPECT_EQ(std::string(data, (size_t)len), buf);
    return buf;
}

VoRef<IVoMemStream> streamOver(const std::string &bytes)
{
    VoRef<IVoMemStream> s;
    // The stream reads directly over the string's own bytes, so the string must outlive the
    // stream.
    EXPECT_EQ(VoMemStream__new(s.out(), (void *)bytes.data(), bytes.size(), VOSTREAM_READ), 0);
    return s;
}

/* Parses with the buffer parser and the unbounded and bounded stream parsers;
 * they must consume the same and give the same bytes back. */
VoRef<VoPKTMessage> parseAll(const std::string &bytes, int64_t *consumed)
{
    VoRef<VoPKTMessage> a = parsed(bytes);
    *consumed = a->parseBuffer(nullptr, 0, 0);
    // The consumed count comes from one full parse into a fresh, empty message.
    Msg probe;
    *consumed = probe->parseBuffer(bytes.data(), (int64_t)bytes.size(), 0);
    // A bound of -1 lets the stream parser read to the end of the stream, and bytes.size() bounds
    // it to the whole input. Both must consume what the buffer parser did and re-encode to the
    // same bytes.
    for (int bound : {-1, (int)bytes.size()}) {
        VoRef<IVoMemStream> s = streamOver(bytes);
        Msg b;
        int n = b->parseStream(s.get(), bound, 0);
        EXPECT_EQ(n, *consumed) << "bound " << bound;
        EXPECT_EQ(hexOf(encode(b.m)), hexOf(encode(a.get()))) << "bound " << bound;
    }
    return a;
}

// Each key byte holds the id shifted left by three, plus a type in the low bits: 0 for uint, 1 for
// sint, 2 for fix, 4 for str and 5 for msg, so a msg at id 3 gives 0x18 + 5 = 0x1d. Unsigned
// values are base-128 varints with the low group first: 300 = 0x12c gives 0xac (the low seven bits
// 0x2c plus the continuation bit), then 0x02. Signed values follow the data's zigzag mapping,
// where -1 gives 1, 1 gives 2 and 5 gives 10.
TEST(VoPKTMessage, ValuesHaveTheirExactBytes)
{
    struct {
        const char *what;
        void (*build)(VoPKTMessage *);
        const char *hex;
    } cases[] = {
        {"uint 0", [](VoPKTMessage *m) { m->setUInt(1, 0); }, "0800"},
        {"uint 127", [](VoPKTMessage *m) { m->setUInt(1, 127); }, "087f"},
        {"uint 128", [](VoPKTMessage *m) { m->setUInt(1, 128); }, "088001"},
        {"uint 300", [](VoPKTMessage *m) { m->setUInt(1, 300); }, "08ac02"},
        {"uint max", [](VoPKTMessage *m) { m->setUInt(1, UINT64_MAX); }, "08ffffffffffffffffff01"},
        {"sint -1", [](VoPKTMessage *m) { m->setSInt(1, -1); }, "0901"},
        {"sint 1", [](VoPKTMessage *m) { m->setSInt(1, 1); }, "0902"},
        {"sint 5", [](VoPKTMessage *m) { m->setSInt(1, 5); }, "090a"},
        {"sint min", [](VoPKTMessage *m) { m->setSInt(1, INT64_MIN); }, "09ffffffffffffffffff01"},
        {"fix -2.75", [](VoPKTMessage *m) { m->setFix(1, -2.75); }, "0a00000000000006c0"},
        {"str map", [](VoPKTMessage *m) { m->setStr(0, "map", -1); }, "04036d6170"},
        {"str empty", [](VoPKTMessage *m) { m->setStr(2, "", 0); }, "1400"},
        {"str null", [](VoPKTMessage *m) { m->setStr(2, nullptr, 5); }, "1400"},
        {"str binary", [](VoPKTMessage *m) { m->setStr(1, "a\0b", 3); }, "0c03610062"},
        {"big id", [](VoPKTMessage *m) { m->setUInt((1 << 29) - 1, 1); }, "f8ffffff0f01"},
        {"nested", [](VoPKTMessage *m) {
             // The child is created with m as its parent, and its VoRef releases it when the
             // lambda returns; setMsg gives the parent a reference of its own, as
             // SettersRemoveAndReplace checks.
             VoRef<VoPKTMessage> c = newMsg(m);
             c->setUInt(1, 1);
             m->setMsg(3, c.get());
         }, "1d020801"},
        {"nested twice", [](VoPKTMessage *m) {
             VoRef<VoPKTMessage> c = newMsg(m);
             VoRef<VoPKTMessage> g = newMsg(c.get());
             g->setStr(0, "iter", -1);
             c->setMsg(2, g.get());
             m->setMsg(1, c.get());
         }, "0d081506040469746572"},
    };
    // Every case must encode to its exact hex, parse back consuming every byte (the hex length
    // over two), and re-encode unchanged.
    for (auto &c : cases) {
        Msg m;
        c.build(m.m);
        std::string expect = c.hex;
        EXPECT_EQ(hexOf(encode(m.m)), expect) << c.what;
        int64_t used = 0;
        Msg back(parseAll(unhex(expect), &used));
        EXPECT_EQ(used, (int64_t)expect.size() / 2) << c.what;
        EXPECT_EQ(hexOf(encode(back.m)), expect) << c.what;
    }
}

// Extremes of both integer types, a negative fix and a string must survive the round trip through
// all parsers.
TEST(VoPKTMessage, NumbersAndStringsReadBack)
{
    Msg m;
    m->setUInt(1, UINT64_MAX);
    m->setSInt(2, INT64_MIN);
    m->setSInt(3, -7);
    m->setFix(4, -2.75);
    m->setStr(5, "hello", -1);
    int64_t used = 0;
    Msg b(parseAll(encode(m.m), &used));
    EXPECT_EQ(b->getUInt(1), UINT64_MAX);
    EXPECT_EQ(b->getSInt(2), INT64_MIN);
    EXPECT_EQ(b->getSInt(3), -7);
    EXPECT_EQ(b->getFix(4), -2.75);
    const char *s = nullptr;
    ASSERT_EQ(b->getStr(5, &s), 5);
    EXPECT_EQ(std::string(s, 5), "hello");
    /* Wrong types answer 0 or -1. */
    EXPECT_EQ(b->getUInt(2), 0u);
    EXPECT_EQ(b->getSInt(1), 0);
    EXPECT_EQ(b->getFix(5), 0.0);
    EXPECT_EQ(b->getStr(1, &s), -1);
    EXPECT_EQ(b->getMsg(5), nullptr);
    EXPECT_EQ(b->getUInt(9), 0u);
    /* Type 3 is read as a double too. */
    std::string t3 = "\x0b" + unhex("00000000000006c0");
    Msg f(parsed(t3));
    EXPECT_EQ(f->getFix(1), -2.75);
}

// Ids 0 to 31, set in shuffled order, must still come out in ascending order.
TEST(VoPKTMessage, FieldOrderFollowsTheBucketTable)
{
    std::vector<int> ids(32);
    for (int i = 0; i < 32; i++)
        ids[i] = i;
    // The fixed seed keeps the shuffle the same on every run.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    Msg m;
    for (int id : ids)
        m->setUInt(id, (uint64_t)id);
    std::string expect;
    for (int i = 0; i < 32; i++) {
        uint8_t key[10];
        // The expected bytes are each id's key varint with type 0, then a one-byte value, since
        // every id here is below 128.
        expect.append((char *)key, (size_t)VoPKTMessage__encodeVarint((uint64_t)i << 3, key));
        expect += (char)i;
    }
    EXPECT_EQ(hexOf(encode(m.m)), hexOf(expect));

    /* Within a bucket the newest id first: 33 was created after 1. */
    Msg o;
    o->setUInt(1, 1);
    o->setUInt(2, 2);
    o->setUInt(33, 33);
    o->setUInt(65, 65);
    // Ids 65 and 33 share id 1's bucket, since both leave 1 modulo 32. 65 << 3 = 0x208 encodes as
    // 88 04 with value 0x41, and 33 << 3 = 0x108 as 88 02 with value 0x21, so the bucket runs 65,
    // 33, 1 before bucket 2 starts.
    EXPECT_EQ(hexOf(encode(o.m)), "88044188022108011002");

    /* Repeated values keep the order they were added in. */
    Msg r;
    // addUInt appends another value under the same id, whereas the set calls replace.
    r->addUInt(4, 10);
    r->addUInt(4, 11);
    r->addUInt(4, 12);
    EXPECT_EQ(hexOf(encode(r.m)), "200a200b200c");
    EXPECT_EQ(r->count(4), 3);
    // Index 2 is the third value added.
    EXPECT_EQ(r->getUInt(4, 2), 12u);
    int64_t used = 0;
    Msg back(parseAll(encode(r.m), &used));
    EXPECT_EQ(back->count(4), 3);
    EXPECT_EQ(back->getUInt(4, 2), 12u);
}

// Five hundred ids push the message past its index threshold, so lookups change while order and
// values must stay the same.
TEST(VoPKTMessage, ManyIdsKeepTheirOrderOnceIndexed)
{
    /* Past the index threshold lookups change; order and values must not. */
    Msg m;
    for (int i = 0; i < 500; i++)
        m->setSInt(i, i);
    // Ids that are multiples of seven get their negation; has() and getSInt() below must see
    // exactly one value for each.
    for (int i = 0; i < 500; i += 7)
        m->setSInt(i, -i); /* replace keeps counts right */
    m->remove(64);
    /* Bucket 0 holds 0, 32, ... 480 (64 removed); 448 was re-created last. */
    ASSERT_NE(m->firstValue(), nullptr);
    // 448 is in bucket 0 and is a multiple of seven, so it was replaced in the second loop.
    EXPECT_EQ(m->firstValue()->id, 448);
    int64_t used = 0;
    Msg b(parseAll(encode(m.m), &used));
    for (int i = 0; i < 500; i++) {
        EXPECT_EQ(b->has(i), i != 64) << i;
        if (i != 64) {
            // The ids replaced in the second loop read back negated; every other id keeps its own
            // value.
            EXPECT_EQ(b->getSInt(i), i % 7 ? i : -i) << i;
        }
    }
}

TEST(VoPKTMessage, SettersRemoveAndReplace)
{
    Msg m;
    m->addStr(1, "a", -1);
    m->addStr(1, "b", -1);
    // setStr drops both values added above, leaving a single one.
    EXPECT_EQ(m->setStr(1, "c", -1), 0);
    EXPECT_EQ(m->count(1), 1);
    EXPECT_EQ(m->remove(1), 0);
    EXPECT_FALSE(m->has(1));
    // A second remove finds nothing and reports BRERR_NOENT.
    EXPECT_EQ(m->remove(1), BRERR_NOENT);
    // Ids must lie in 0 to (1 << 29) - 1; both -1 and 1 << 29 are refused, as are a null child and
    // type 6.
    EXPECT_EQ(m->setUInt(-1, 1), BRERR_INVAL);
    EXPECT_EQ(m->setUInt(1 << 29, 1), BRERR_INVAL);
    EXPECT_EQ(m->setMsg(2, nullptr), BRERR_INVAL);
    EXPECT_EQ(m->set(2, 6, 8, 0, 0), BRERR_INVAL);

    m->addUInt(3, 1);
    m->addUInt(3, 2);
    // Index 1 is the second value under id 3; it becomes a string. Index 2 is past the end and is
    // refused.
    EXPECT_EQ(m->replaceStrAt(3, 1, "x", -1), 0);
    EXPECT_EQ(m->replaceUIntAt(3, 2, 1), BRERR_INVAL);
    // Id 3 keeps uint 1 (18 01), then type 4 with key 0x1c, length 1 and 'x' (0x78).
    EXPECT_EQ(hexOf(encode(m.m)), "18011c0178");

    /* copyStr: the full length; terminated only when it fits. */
    m->setStr(5, "hello", -1);
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // A buffer of six holds the five characters plus the terminator.
    EXPECT_EQ(m->copyStr(5, buf, 6), 5);
    EXPECT_STREQ(buf, "hello");
    memset(buf, 'z', sizeof buf);
    // With room for three, only "hel" is copied and no terminator is written (the fourth byte
    // keeps its 'z'), but the full length 5 is still returned.
    EXPECT_EQ(m->copyStr(5, buf, 3), 5);
    EXPECT_EQ(std::string(buf, 4), "helz");
    // A null buffer with size 0 just reports the length.
    EXPECT_EQ(m->copyStr(5, nullptr, 0), 5);
    // A missing id gives -1, while an empty string gives 0 and still writes the terminator.
    EXPECT_EQ(m->copyStr(6, buf, 8), -1);
    m->setStr(6, "", 0);
    buf[0] = 'z';
    EXPECT_EQ(m->copyStr(6, buf, 8), 0);
    EXPECT_EQ(buf[0], 0);

    /* A nested message is held with a reference of its own. */
    VoRef<VoPKTMessage> c = newMsg(m.m);
    c->setUInt(1, 1);
    m->setMsg(7, c.get());
    /* The counts themselves are checked: each upref here is paired by hand. */
    EXPECT_EQ(c->upref(), 3);
    c->dnref();
    // getMsg returns a counted reference that g takes over and releases on reset; the later count
    // of 2 shows it was given back.
    VoRef<VoPKTMessage> g(m->getMsg(7));
    EXPECT_EQ(g.get(), c.get());
    g.reset();
    // Removing field 7 drops the parent's reference, which leaves c's own plus the upref just
    // below.
    m->remove(7);
    EXPECT_EQ(c->upref(), 2);
    c->dnref();
    c.reset();
    VoRef<IVoObj> ifc;
    // The message answers queries for the object interface, but not for the map interface.
    EXPECT_EQ(ifc.query(m.m, VOTYPE_IID_IVOOBJ), 0);
    EXPECT_EQ(ifc.query(m.m, VOTYPE_IID_IVOMAP), BRERR_NOENT);
}

TEST(VoPKTMessage, NestedMessageOutlivesItsRoot)
{
    VoRef<VoPKTMessage> root = newMsg();
    // Field 3 holds an 11-byte child whose field 1 is the nine-byte string checked below.
    std::string in = unhex("1d0b0c096c6f6e672074657874");
    root->parseBuffer(in.data(), (int64_t)in.size(), 0);
    VoRef<VoPKTMessage> kept(root->getMsg(3));
    ASSERT_TRUE(kept);
    // Releasing the root must leave the kept child and its string readable.
    root.reset();
    const char *s = nullptr;
    ASSERT_EQ(kept->getStr(1, &s), 9);
    EXPECT_EQ(std::string(s, 9), "long text");
}

// Both the empty child and the holder whose only field is that empty child are dropped, so only
// ids 1 and 4 are encoded (08 01, then 20 04).
TEST(VoPKTMessage, EmptyChildIsLeftOutWithoutAssertion)
{
    LogCapture log;
    Msg m;
    m->setUInt(1, 1);
    VoRef<VoPKTMessage> empty = newMsg(m.m);
    VoRef<VoPKTMessage> holder = newMsg(m.m);
    holder->setMsg(1, empty.get()); /* a child whose only field is itself empty */
    m->setMsg(2, empty.get());
    m->setMsg(3, holder.get());
    m->setUInt(4, 4);
    // The parent keeps its own references, so releasing these leaves the tree intact.
    empty.reset();
    holder.reset();
    EXPECT_EQ(hexOf(encode(m.m)), "08012004");
    EXPECT_TRUE(log.contains("Leaving out the empty nested message of field 2"));
}

// The chain is VOPKT_MAX_DEPTH + 2 levels deep, and every writer path must refuse it with
// BRERR_TOOMANY rather than emit partial output.
TEST(VoPKTMessage, WritersRefuseTreesDeeperThanTheCap)
{
    Msg root;
    VoPKTMessage *cur = root.m;
    for (int d = 0; d < VOPKT_MAX_DEPTH + 2; d++) {
        VoRef<VoPKTMessage> c = newMsg(cur);
        c->setUInt(1, 1);
        cur->setMsg(2, c.get());
        cur = c.get(); /* held by its parent */
    }
    // Captures the log so that the refusals do not reach the test output.
    LogCapture log;
    EXPECT_EQ(root->serialize(nullptr, 0), BRERR_TOOMANY);
    EXPECT_EQ(root->write(nullptr), BRERR_TOOMANY);
    char buf[16];
    EXPECT_EQ(root->serialize(buf, sizeof buf), BRERR_TOOMANY);
}

// The size of 14 comes from a key, a length and ten characters, plus a key and a one-byte value.
TEST(VoPKTMessage, BufferWriterStopsAtTheBufferEnd)
{
    Msg m;
    m->setStr(1, "0123456789", -1);
    m->setUInt(2, 5);
    ASSERT_EQ(m->serialize(nullptr, 0), 14);
    std::string buf(16, '#');
    // For every buffer too small to hold it all, the writer returns at most len and less than the
    // full size, and never touches the byte at len.
    for (int len = 0; len < 14; len++) {
        int n = m->serialize(buf.data(), len);
        EXPECT_LE(n, len);
        EXPECT_LT(n, 14);
        EXPECT_EQ(buf[(size_t)len], '#') << len;
    }
}

/* ---- hostile input ------------------------------------------------------ */

std::string nest(int depth)
{
    // The innermost message is uint 1 at id 1; each pass wraps it as a field 1 message (key 0x0d)
    // with a varint length, giving depth levels of nesting.
    std::string inner = unhex("0801");
    for (int i = 0; i < depth; i++) {
        std::string len;
        uint8_t v[10];
        int n = VoPKTMessage__encodeVarint(inner.size(), v);
        len.assign((char *)v, (size_t)n);
        inner = "\x0d" + len + inner;
    }
    return inner;
}

// Each case gives the buffer parser's consumed count, the re-encoding of what it kept, an expected
// log fragment, and what the stream parser keeps when that differs.
TEST(VoPKTMessage, HostileInputsAreRefusedWithinBounds)
{
    struct {
        const char *what;
        std::string in;
        int64_t consumed; /* buffer parse */
        const char *kept; /* re-encoding of what was kept */
        const char *log;
        const char *streamKept = nullptr; /* when the stream parser keeps less */
    } cases[] = {
        {"truncated key", unhex("080180"), 2, "0801", nullptr},
        {"truncated value", unhex("0801088080"), 2, "0801", nullptr},
        {"key of 11 bytes", unhex("0801") + std::string(10, '\x80') + "\x00", 2, "0801",
         "Refusing a varint longer than 10 bytes"},
        {"value of 11 bytes", unhex("0801") + "\x08" + std::string(10, '\xff') + "\x01", 2,
         "0801", "Refusing a varint longer than 10 bytes"},
        {"ten-byte key overflow", unhex("f8ffffffffffffffff7f00"), 0, "", "Refusing field id"},
        {"id beyond the table", unhex("0801808080801001"), 2, "0801", "Refusing field id"},
        {"huge string length", unhex("0801") + "\x14" + unhex("ffffffffffffffff7f") + "abc", 2,
         "0801", "Wanted to consume"},
        {"string past the end", unhex("08011406616263"), 2, "0801",
         "Wanted to consume 6 bytes for string, but I only have 5 left!"},
        {"string cut after length", unhex("08011404616263"), 2, "0801", nullptr},
        {"huge msg length", unhex("08011dffffffff0f0801"), 2, "0801", "for msg"},
        {"truncated fix", unhex("08010a0000"), 2, "0801", nullptr},
        {"unknown types skipped", unhex("0e0f0801"), 4, "0801", "Did not recognize type: 6"},
        {"empty nested message", unhex("1d000801"), 4, "0801", nullptr},
        {"nested garbage", unhex("1d01800801"), 5, "0801", "Got some bytes but could not parse",
         ""},
        {"only garbage", unhex("80"), 0, "", "Got some bytes but could not parse anything!"},
    };
    for (auto &c : cases) {
        // The capture is made at error level so that the expected refusal messages are recorded.
        LogCapture log(BRLOG_ERROR);
        Msg m(parsed(c.in));
        Msg probe;
        // The consumed count comes from a parse into a fresh message, just as in parseAll.
        EXPECT_EQ(probe->parseBuffer(c.in.data(), (int64_t)c.in.size(), 0), c.consumed) << c.what;
        EXPECT_EQ(hexOf(encode(m.m)), c.kept) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.what;
        }
        // Even when lengths near 2^64 are claimed, the arena must stay under 64 KiB.
        EXPECT_LT(m->arena()->totalSize(), 64 * 1024) << c.what;
        /* The stream parser keeps the same fields. */
        VoRef<IVoMemStream> s = streamOver(c.in);
        Msg st;
        st->parseStream(s.get(), -1, 0);
        // Only the nested garbage case gives streamKept, as an empty string, because the stream
        // parser keeps nothing there.
        EXPECT_EQ(hexOf(encode(st.m)), c.streamKept ? c.streamKept : c.kept) << c.what;
        EXPECT_LT(st->arena()->totalSize(), 64 * 1024) << c.what;
    }
}

TEST(VoPKTMessage, NestingIsCappedOnInput)
{
    LogCapture log(BRLOG_ERROR);
    // The depths checked are the cap itself, one level past it, and far past it.
    for (int depth : {VOPKT_MAX_DEPTH, VOPKT_MAX_DEPTH + 1, 5000}) {
        std::string in = nest(depth);
        Msg m(parsed(in));
        VoRef<IVoMemStream> s = streamOver(in);
        Msg st;
        st->parseStream(s.get(), (int)in.size(), 0);
        for (VoPKTMessage *root : {m.m, st.m}) {
            /* Below the cap the buffer parse keeps the levels above the
             * refused one; the stream parse cannot resynchronise inside a
             * refused child and keeps nothing of it. */
            int expectLevels = depth <= VOPKT_MAX_DEPTH ? depth
                               : root == m.m          ? VOPKT_MAX_DEPTH - 1
                                                      : 0;
            int levels = 0;
            // retain adds a reference to the root so that the first reset does not release the
            // hold that Msg has.
            VoRef<VoPKTMessage> cur = VoRef<VoPKTMessage>::retain(root);
            while (VoPKTMessage *c = cur->getMsg(1)) {
                // Takes over the reference returned by getMsg and releases the previous level.
                cur.reset(c);
                levels++;
            }
            // The innermost uint 1 is present only when the whole chain was kept.
            EXPECT_EQ(cur->getUInt(1), depth <= VOPKT_MAX_DEPTH ? 1u : 0u) << depth;
            cur.reset();
            EXPECT_EQ(levels, expectLevels) << depth;
            // Whatever was kept must still serialize.
            EXPECT_GE(root->serialize(nullptr, 0), 0);
        }
    }
    EXPECT_TRUE(log.contains("Refusing a message nested deeper than 64"));
}

TEST(VoPKTMessage, StreamStringsAreCappedAndNeverHalfStored)
{
    // 4096 bytes is the largest string the stream parser accepts; at 4097 the whole parse consumes
    // nothing and keeps no field, not even id 2 after the string.
    for (int n : {4096, 4097}) {
        LogCapture log(BRLOG_ERROR);
        Msg m;
        m->setStr(1, std::string((size_t)n, 'x').c_str(), n);
        m->setUInt(2, 1);
        std::string bytes = encode(m.m);
        VoRef<IVoMemStream> s = streamOver(bytes);
        Msg b;
        int used = b->parseStream(s.get(), -1, 0);
        EXPECT_EQ(b->has(1), n == 4096);
        EXPECT_EQ(b->count(1) + b->count(2), n == 4096 ? 2 : 0);
        EXPECT_EQ(used, n == 4096 ? (int)bytes.size() : 0);
        EXPECT_EQ(log.contains("PKTM|1|Cowardly refusing to allocate more than 4k in a shot!"),
                  n == 4097);
    }
    /* A stream that ends inside a string drops it. */
    std::string cut = unhex("08011405616263");
    VoRef<IVoMemStream> s = streamOver(cut);
    Msg b;
    // Only the two bytes of field 1 count as consumed, and the cut string is not stored.
    EXPECT_EQ(b->parseStream(s.get(), -1, 0), 2);
    EXPECT_FALSE(b->has(2));
    EXPECT_EQ(hexOf(encode(b.m)), "0801");
}

TEST(VoPKTMessage, StreamNestedMessageIsBoundedByItsParent)
{
    /* 1:MSG of 4 bytes claims 3 inside a bound of 5; the parse stops there. */
    std::string in = unhex("0d04") + unhex("1d05") + unhex("0801") + unhex("1001");
    LogCapture log(BRLOG_ERROR);
    VoRef<IVoMemStream> s = streamOver(in);
    Msg b;
    // The parse consumes nothing and keeps no part of field 1, as the log line shows.
    int used = b->parseStream(s.get(), (int)in.size(), 0);
    EXPECT_EQ(used, 0);
    EXPECT_FALSE(b->has(1));
    EXPECT_TRUE(log.contains("Wanted to consume 5 bytes for msg, but I only have 2 left!"));

    /* A bounded parse stops at its bound. */
    std::string two = unhex("08011002");
    s = streamOver(two);
    Msg c;
    // A bound of 2 covers only the first field, so id 2 is never read.
    EXPECT_EQ(c->parseStream(s.get(), 2, 0), 2);
    EXPECT_TRUE(c->has(1));
    EXPECT_FALSE(c->has(2));
}

TEST(VoPKTMessage, Base64)
{
    VoRef<VoPKTMessage> decoded;
    // The encoded text must parse to a message whose field 0 is a three-character string.
    ASSERT_EQ(VoPKTMessage__parseBase64(decoded.out(), "BANtYXA=", -1, VOPKT_PARSE_NOCOPY), 0);
    Msg m(std::move(decoded));
    ASSERT_NE(m.m, nullptr);
    char kind[8];
    EXPECT_EQ(m->copyStr(0, kind, sizeof kind), 3);
    EXPECT_STREQ(kind, "map");
    VoRef<VoPKTMessage> none;
    // Empty input and invalid characters both give BRERR_INVAL and leave the ref empty.
    EXPECT_EQ(VoPKTMessage__parseBase64(none.out(), "", 0, 0), BRERR_INVAL);
    EXPECT_FALSE(none);
    EXPECT_EQ(VoPKTMessage__parseBase64(none.out(), "!!!!", 4, 0), BRERR_INVAL);
    EXPECT_FALSE(none);
    std::string big(8000, 'A');
    // 8000 characters are refused with BRERR_NOSPACE.
    EXPECT_EQ(VoPKTMessage__parseBase64(none.out(), big.c_str(), -1, 0), BRERR_NOSPACE);
    EXPECT_FALSE(none);
    EXPECT_EQ(VoPKTMessage__parseBase64(none.out(), nullptr, -1, 0), BRERR_INVAL);
}

/* ---- dump --------------------------------------------------------------- */

TEST(VoPKTMessage, DumpShowsEveryValueAtDebugLevelAndHidesSecrets)
{
    Msg m;
    m->setStr(0, "map", -1);
    m->setStr(1, "user", -1);
    m->setStr(2, "alice", -1);
    m->setStr(3, "valToken", -1);
    m->setStr(4, "s3cr3t-token", -1);
    VoRef<VoPKTMessage> c = newMsg(m.m);
    c->setStr(0, "iter", -1);
    c->setStr(1, "hunter2", -1);
    m->setStr(5, "Password", -1);
    m->setMsg(6, c.get());
    c.reset();
    m->setUInt(7, 255);
    m->setSInt(8, -3);
    m->setFix(9, 1.0);
    LogCapture log;
    // Every value is dumped, including the nested message, along with the fields the test expects
    // to be masked.
    m->dumpToLog("SOAP", BRLOG_INFO);
    std::vector<std::string> lines = log.lines();
    std::string all;
    for (auto &l : lines) {
        // Every line must start with the tag, followed by a numeric field and a separator.
        EXPECT_EQ(l.rfind("SOAP|32|", 0), 0u) << l;
        all += l;
    }
    // The test expects the values under fields 4 and 6.1 to be absent, while the plain value under
    // field 2 stays visible.
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    EXPECT_NE(all.find("alice"), std::string::npos);
    EXPECT_TRUE(log.contains("SOAP|32|+++ HGPKTMESSAGE +++\n"));
    EXPECT_TRUE(log.contains("SOAP|32| FID  IDX  TYPE  SIZE  VALUE\n"));
    // String values are padded: five characters plus 35 spaces fill a 40-column value field.
    EXPECT_TRUE(log.contains("SOAP|32|   2    0  STR      5  alice" + std::string(35, ' ') + "\n"));
    EXPECT_TRUE(log.contains("SOAP|32|   4    0  STR     12  ********"));
    // Unsigned values are shown in decimal and hex, and fix values as the raw bits of the double.
    EXPECT_TRUE(log.contains("SOAP|32|   7    0  UINT     8    255 (0xff)\n"));
    EXPECT_TRUE(log.contains("SOAP|32|   8    0  SINT     8     -3\n"));
    EXPECT_TRUE(log.contains("SOAP|32|   9    0  FIX      8  0x3ff0000000000000\n"));
    // A MSG row carries no value; the child's header follows on the next line, indented by three
    // spaces.
    EXPECT_TRUE(log.contains("SOAP|32|   6    0  MSG      8\n"));
    EXPECT_TRUE(log.contains("SOAP|32|   +++ HGPKTMESSAGE +++\n"));
    EXPECT_TRUE(log.contains("SOAP|32|--- HGPKTMESSAGE ---\n"));

    /* Nothing is formatted when the level is off. */
    LogCapture quiet(BRLOG_INFO);
    // The dump still returns 0, but no line is captured.
    EXPECT_EQ(m->dumpToLog("SOAP", BRLOG_ERROR), 0);
    EXPECT_TRUE(quiet.lines().empty());

    VoRef<IVoMemStream> s;
    ASSERT_EQ(VoMemStream__new(s.out(), nullptr, 256, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_GROW |
                                                          VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED),
              0);
    // The stream dump has the same layout without the log prefix, and the nested table is indented
    // by three spaces.
    EXPECT_EQ(m->dumpToStream(s.get()), 0);
    char *data = nullptr;
    int len = 0;
    s->getBuffer(&data, &len);
    std::string text(data, (size_t)len);
    EXPECT_EQ(text.rfind("+++ HGPKTMESSAGE +++\nFID  IDX  TYPE  SIZE  VALUE\n   0    0  STR      3  map", 0), 0u);
    EXPECT_NE(text.find("   +++ HGPKTMESSAGE +++\n   FID  IDX"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("  7    0  UINT     8    255 (0xff)\n"), std::string::npos);
}

// 21 nested levels exceed the dump's limit of 20.
TEST(VoPKTMessage, DumpStopsAtTwentyLevels)
{
    Msg root;
    VoPKTMessage *cur = root.m;
    for (int d = 0; d < 21; d++) {
        VoRef<VoPKTMessage> c = newMsg(cur);
        c->setUInt(1, 1);
        cur->setMsg(2, c.get());
        cur = c.get(); /* held by its parent */
    }
    LogCapture log;
    // The dump prints 20 headers and a single termination line, then returns BRERR_NOSPACE.
    EXPECT_EQ(root->dumpToLog("T", BRLOG_DEBUG), BRERR_NOSPACE);
    int opened = 0, cut = 0;
    for (auto &l : log.lines()) {
        opened += l.find("+++ HGPKTMESSAGE +++") != std::string::npos;
        cut += l.find("---- RECURSION TERMINATED AT 20 DEEP!") != std::string::npos;
    }
    EXPECT_EQ(opened, 20);
    EXPECT_EQ(cut, 1);
}

/* ---- cross-check with the stand-in's codec ------------------------------ */

std::string runPython(const std::string &script)
{
    TempDir dir;
    {
        // The script is prefixed with a sys.path entry so that import pktm resolves to the module
        // under the source tree's tests directory.
        std::ofstream f(dir.file("t.py"));
        f << "import sys\nsys.path.insert(0, '" << QB_SOURCE_DIR << "/tests/standin')\n"
          << script;
    }
    // -B stops Python from writing bytecode files, and 2>&1 folds tracebacks into the captured
    // output.
    std::string cmd = "/usr/bin/python3 -B " + dir.file("t.py") + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // If popen fails, the loop never runs and the result is empty.
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    // Trailing newlines from print are stripped so the result can be compared as hex directly.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(VoPKTMessage, StandinCodecReadsAndWritesTheSameBytes)
{
    // Field 0 holds "map", then keys and values alternate on odd and even ids; id 6 is a list
    // message with field 0 "iter" and the strings "1" to "40".
    Msg m;
    m->setStr(0, "map", -1);
    m->setStr(1, "name", -1);
    m->setStr(2, "caf\xc3\xa9", -1);
    m->setStr(3, "size", -1);
    m->setSInt(4, -123456789012LL);
    m->setStr(5, "items", -1);
    VoRef<VoPKTMessage> list = newMsg(m.m);
    list->setStr(0, "iter", -1);
    for (int i = 1; i <= 40; i++)
        list->setStr(i, std::to_string(i).c_str(), -1);
    m->setMsg(6, list.get());
    list.reset();
    m->setStr(7, "ratio", -1);
    m->setFix(8, -2.75);
    std::string hex = hexOf(encode(m.m));

    // Python must decode these bytes into the expected dict and re-encode it identically, then
    // print the hex of a new encoding for the C++ side to parse.
    std::string out = runPython(
        "import pktm\n"
        "msg = pktm.decode(bytes.fromhex('" + hex + "'))\n"
        "v = pktm.to_map(msg)\n"
        "assert v == {'name': 'caf\\u00e9', 'size': -123456789012,"
        " 'items': [str(i) for i in range(1, 41)], 'ratio': -2.75}, v\n"
        "assert pktm.from_value(v).encode().hex() == '" + hex + "'\n"
        "print(pktm.from_value({'user': 'bob', 'n': 7, 'deep': {'k': ['x', {'y': 'z'}]},"
        " 'big': (1 << 63) - 1}).encode().hex())\n");
    // Any non-hex output, such as a Python traceback, fails here and is printed.
    ASSERT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos) << out;

    std::string bytes = unhex(out);
    int64_t used = 0;
    Msg b(parseAll(bytes, &used));
    EXPECT_EQ(used, (int64_t)bytes.size());
    EXPECT_EQ(hexOf(encode(b.m)), out);
    char text[32];
    EXPECT_EQ(b->copyStr(1, text, sizeof text), 4);
    EXPECT_STREQ(text, "user");
    EXPECT_EQ(b->copyStr(2, text, sizeof text), 3);
    EXPECT_STREQ(text, "bob");
    EXPECT_EQ(b->getSInt(4), 7);
    // (1 << 63) - 1 from the script reads back as INT64_MAX at id 8.
    EXPECT_EQ(b->getSInt(8), INT64_MAX);
    // The nested value under "deep" is at id 6; inside it, the list sits at id 2 and the map
    // within that list at id 2, whose value at id 2 is the one-character string.
    VoRef<VoPKTMessage> deep(b->getMsg(6));
    ASSERT_TRUE(deep);
    VoRef<VoPKTMessage> l(deep->getMsg(2));
    ASSERT_TRUE(l);
    VoRef<VoPKTMessage> y(l->getMsg(2));
    ASSERT_TRUE(y);
    EXPECT_EQ(y->copyStr(2, text, sizeof text), 1);
    EXPECT_STREQ(text, "z");
}

} // namespace
