/*
 * Unit tests that drive VoMap through its IVoMap interface and check the error codes, key orders,
 * reference counts and log output it produces. They then exercise VoListIterator, VoObjIter and
 * VoObj__dump on maps and lists built here. newMap creates a map and applies flags after
 * construction, and keysOf collects whatever keys a fresh iterator yields. CountedStr bumps the
 * shared g_destroyed counter in its destructor, so every test that reads that counter zeroes it
 * first. ForeignMap is a minimal IVoMap that is not a VoMap, used to show that the free functions
 * and the dump work through the interface alone.
 */
#include "core/vomap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/voiter.h"
#include "core/vostr.h"
#include "tests/testutil.h"

namespace {

// Int aliases of the type tags, because set, get and the iterator's next take the type as an int,
// where -1 means "any, tell me which".
const int CSTR = (int)VOTYPE_CSTR;
const int INT32 = (int)VOTYPE_INT32;
const int IVOSTR = (int)VOTYPE_IID_IVOSTR;

// Destruction counter shared by all tests; it is only meaningful after a test sets it to zero
// itself.
int g_destroyed;
// A heap string whose destruction can be observed, used to see exactly when the map drops the last
// reference to a stored object.
class CountedStr : public VoStrHeap {
public:
    explicit CountedStr(const char *t) : VoStrHeap(t) {}
    ~CountedStr() override { g_destroyed++; }
};

// Both size arguments are 256; the reset test later expects the fresh arena to total exactly 256.
// Flags 0 give the default key-sorted iteration.
VoMap *newMap(const char *name = nullptr, unsigned flags = 0)
{
    VoMap *m = nullptr;
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(VoMap__new(&m, name, 256, 256, nullptr), 0);
    m->setFlags(flags);
    return m;
}

// Drains one key iterator into a vector in the map's own iteration order, expecting every key to
// come back as a C string.
std::vector<std::string> keysOf(IVoMap *m)
{
    std::vector<std::string> out;
    VoRef<IVoIter> it;
    EXPECT_EQ(m->iterate(it.out()), 0);
    int t = -1;
    void *k = nullptr;
    // t is reset to -1 before each call so the iterator reports the key's own type instead of
    // being asked for the type it wrote last time; the loop stops on the first nonzero return.
    while ((t = -1, it->next(&t, &k)) == 0) {
        EXPECT_EQ(t, CSTR);
        out.push_back(static_cast<const char *>(k));
    }
    // The iterator is dropped here; the keys were already copied into std::string.
    it.reset();
    return out;
}

// A null value is refused with BRERR_NULLOBJ for object, string and binary types and nothing is
// stored, while pointer and numeric types take null as a real value.
TEST(VoMap, SetRefusesNullObjectsButKeepsNullNumbers)
{
    VoRef<VoMap> m(newMap());
    struct {
        int votype;
        int rc;
    } cases[] = {
        {IVOSTR, BRERR_NULLOBJ},
        {(int)VOTYPE_IID_IVOMAP, BRERR_NULLOBJ},
        {CSTR, BRERR_NULLOBJ},
        {(int)VOTYPE_BIN16, BRERR_NULLOBJ},
        {(int)VOTYPE_PTR, 0},
        {INT32, 0},
        {(int)VOTYPE_NUMBER, 0},
    };
    for (auto &c : cases) {
        // Each case gets its own key, built from the type number, so the cases cannot overwrite
        // each other.
        std::string key = "k" + std::to_string(c.votype);
        EXPECT_EQ(m->set(key.c_str(), c.votype, nullptr, 0), c.rc) << std::hex << c.votype;
        // With both type and out pointers null, get is a pure existence check: 0 if the set stored
        // an entry, BRERR_NOENT if it was refused.
        EXPECT_EQ(m->get(key.c_str(), nullptr, nullptr), c.rc ? BRERR_NOENT : 0);
    }
    // setString follows the same rule as a CSTR set with a null value.
    EXPECT_EQ(m->setString("s", nullptr, 0), BRERR_NULLOBJ);
    int t = INT32;
    // Seeded with a non-null marker so the next check proves get really wrote the stored null
    // back.
    void *v = reinterpret_cast<void *>(1);
    ASSERT_EQ(m->get("k" "1073790976", &t, &v), 0); /* VOTYPE_INT32 */
    EXPECT_EQ(v, nullptr);
    // A null key is an argument error, distinct from the null-value error above.
    EXPECT_EQ(m->set(nullptr, INT32, nullptr, 0), BRERR_INVAL);
}

// get converts on request: with -1 it reports the stored type, with a concrete type it succeeds
// only when the value can be given in that form, and t holds the requested type afterwards even on
// failure.
TEST(VoMap, TypedAccess)
{
    VoRef<VoMap> m(newMap());
    ASSERT_EQ(m->setInt("n", -42), 0);
    ASSERT_EQ(m->setString("s", "text", 0), 0);
    VoRef<VoStrHeap> str(new VoStrHeap("object text"));
    ASSERT_EQ(m->set("o", IVOSTR, static_cast<IVoStr *>(str.get()), 0), 0);
    // Two references: the test's own and the one the map took on set.
    EXPECT_EQ(str->refCount(), 2);

    // Rows give key, requested type, expected result and the type left in t. An int is never
    // served as a string, an object can be asked for another interface it supports, an interface
    // it lacks gives BRERR_NOENT, and a missing key leaves t at -1.
    struct {
        const char *key;
        int votype;
        int rc;
        int typeAfter;
    } cases[] = {
        {"n", CSTR, BRERR_UNSUPPORTED, CSTR},
        {"n", INT32, 0, INT32},
        {"n", -1, 0, INT32},
        {"s", -1, 0, CSTR},
        {"s", INT32, BRERR_UNSUPPORTED, INT32},
        {"o", -1, 0, IVOSTR},
        {"o", (int)VOTYPE_IID_IVORPCARGUMENTVALUE, 0, (int)VOTYPE_IID_IVORPCARGUMENTVALUE},
        {"o", (int)VOTYPE_IID_IVOMAP, BRERR_NOENT, (int)VOTYPE_IID_IVOMAP},
        {"missing", -1, BRERR_NOENT, -1},
    };
    for (auto &c : cases) {
        int t = c.votype;
        void *v = nullptr;
        EXPECT_EQ(m->get(c.key, &t, &v), c.rc) << c.key << " " << std::hex << c.votype;
        EXPECT_EQ(t, c.typeAfter) << c.key;
        // A successful object result carries a new reference; dropping it here keeps the refcount
        // check at the end of the test exact.
        if (c.rc == 0 && votype__isObject((uint32_t)t))
            static_cast<IVoObj *>(v)->dnref();
    }
    EXPECT_EQ(m->get("n", nullptr, nullptr), 0); /* existence */
    int t = -1;
    // A null out pointer still reports the stored type.
    EXPECT_EQ(m->get("n", &t, nullptr), 0);
    EXPECT_EQ(t, INT32);

    // getString yields text for string values and for IVoStr objects, and nullptr for numbers.
    EXPECT_STREQ(m->getString("s"), "text");
    EXPECT_STREQ(m->getString("o"), "object text");
    EXPECT_EQ(m->getString("n"), nullptr);
    // The free function gives the same answer through a plain IVoMap pointer.
    EXPECT_STREQ(VoMap__getString(static_cast<IVoMap *>(m.get()), "o"), "object text");

    void *p = nullptr;
    // getAs takes a fixed type and has no in/out type; numbers come back inside the pointer
    // itself, so -42 is read back through intptr_t.
    EXPECT_EQ(m->getAs("n", VOTYPE_INT32, &p), 0);
    EXPECT_EQ((intptr_t)p, -42);
    // Where get answers BRERR_UNSUPPORTED for a type mismatch, getAs answers BRERR_NOENT.
    EXPECT_EQ(m->getAs("n", VOTYPE_CSTR, &p), BRERR_NOENT);
    ASSERT_EQ(m->getAs("o", VOTYPE_IID_IVOSTR, &p), 0);
    // getAs on an object hands out a reference, which is released here.
    static_cast<IVoStr *>(p)->dnref();
    EXPECT_EQ(m->getAs("zz", VOTYPE_CSTR, &p), BRERR_NOENT);
    // Back to 2, so every reference handed out by get and getAs was balanced.
    EXPECT_EQ(str->refCount(), 2);
    m.reset();
    // Destroying the map releases its own reference.
    EXPECT_EQ(str->refCount(), 1);
}

// VOMAP_SET_NOREPLACE refuses an existing key and logs the collision; a plain set replaces and
// releases the old value. Without VOMAP_SET_NOCOPY the key and string value are copied.
TEST(VoMap, DuplicateAndReplaceFlags)
{
    g_destroyed = 0;
    VoRef<VoMap> m(newMap());
    VoRef<CountedStr> a(new CountedStr("a"));
    ASSERT_EQ(m->set("k", IVOSTR, static_cast<IVoStr *>(a.get()), 0), 0);
    a.reset(); /* the map holds the only reference now */
    LogCapture log;
    VoRef<CountedStr> b(new CountedStr("b"));
    // The refused set must leave the stored "a" alone, so nothing is destroyed yet.
    EXPECT_EQ(m->set("k", IVOSTR, static_cast<IVoStr *>(b.get()), VOMAP_SET_NOREPLACE), BRERR_EXISTS);
    EXPECT_TRUE(log.contains("VOMAP|1|Collision in Map: 'k'\n"));
    EXPECT_EQ(g_destroyed, 0);
    // Replacing drops the map's reference to "a", the only one left, so it is destroyed.
    EXPECT_EQ(m->set("k", IVOSTR, static_cast<IVoStr *>(b.get()), 0), 0);
    EXPECT_EQ(g_destroyed, 1); /* the old value was released */
    EXPECT_EQ(m->count(), 1);
    EXPECT_STREQ(m->getString("k"), "b");
    /* Setting the very object the key holds keeps it alive. */
    EXPECT_EQ(m->set("k", IVOSTR, static_cast<IVoStr *>(b.get()), 0), 0);
    EXPECT_EQ(g_destroyed, 1);
    // Still 2, so re-setting the same object neither kept an extra reference nor dropped the map's
    // own.
    EXPECT_EQ(b->refCount(), 2);
    b.reset();

    /* Without copying, the map stores the caller's pointers. */
    static const char key[] = "static-key";
    // Static storage, because under NOCOPY the map keeps pointing at these arrays after the call
    // returns.
    static const char val[] = "static-val";
    ASSERT_EQ(m->setString(key, val, VOMAP_SET_NOCOPY), 0);
    // A pointer comparison rather than a string compare, proving the key was not copied.
    EXPECT_EQ(m->findEntry("static-key")->key, key);
    EXPECT_EQ(m->getString("static-key"), val);
    char buf[] = "copied";
    // Default flags copy the value, so changing buf afterwards does not show through the map.
    ASSERT_EQ(m->setString("c", buf, 0), 0);
    buf[0] = 'X';
    EXPECT_STREQ(m->getString("c"), "copied");
    m.reset();
    // Destroying the map releases "b", the second CountedStr.
    EXPECT_EQ(g_destroyed, 2);
}

// A default map iterates by key, with uppercase before lowercase as in a byte-wise compare;
// VOMAP_ORDERED keeps insertion order.
TEST(VoMap, SortedAndInsertionOrder)
{
    VoRef<VoMap> sorted(newMap());
    VoRef<VoMap> ordered(newMap(nullptr, VOMAP_ORDERED));
    for (const char *k : {"b", "a", "B", "c", "A"}) {
        sorted->setInt(k, 1);
        ordered->setInt(k, 1);
    }
    EXPECT_EQ(keysOf(sorted.get()), (std::vector<std::string>{"A", "B", "a", "b", "c"}));
    EXPECT_EQ(keysOf(ordered.get()), (std::vector<std::string>{"b", "a", "B", "c", "A"}));
    ordered->setInt("a", 2); /* a replaced key moves to the end */
    EXPECT_EQ(keysOf(ordered.get()), (std::vector<std::string>{"b", "B", "c", "A", "a"}));
    EXPECT_EQ(ordered->remove("B"), 0);
    // Removing a key that is already gone reports BRERR_NOENT.
    EXPECT_EQ(ordered->remove("B"), BRERR_NOENT);
    EXPECT_EQ(keysOf(ordered.get()), (std::vector<std::string>{"b", "c", "A", "a"}));
}

// Compares an ordered map against a vector model over 3000 random sets and removes on 50 keys,
// with a replaced key moving to the end.
TEST(VoMap, RandomOperationsMatchModel)
{
    // Fixed seed so a failure reproduces with the same sequence of operations.
    std::mt19937 rng(99);
    VoRef<VoMap> m(newMap(nullptr, VOMAP_ORDERED));
    std::vector<std::pair<std::string, int>> model; /* insertion order */
    for (int step = 0; step < 3000; step++) {
        std::string key = "key" + std::to_string(rng() % 50);
        auto it = std::find_if(model.begin(), model.end(),
                               [&](auto &p) { return p.first == key; });
        // A nonzero remainder, about two steps in three, is a set; the rest are removes.
        if (rng() % 3) {
            int v = (int)rng();
            ASSERT_EQ(m->setInt(key.c_str(), v), 0);
            // Erasing then appending mirrors the map moving a replaced key to the end.
            if (it != model.end())
                model.erase(it);
            model.emplace_back(key, v);
        } else {
            // Removing an absent key must report BRERR_NOENT, not success.
            ASSERT_EQ(m->remove(key.c_str()), it == model.end() ? BRERR_NOENT : 0);
            if (it != model.end())
                model.erase(it);
        }
        ASSERT_EQ(m->count(), (int)model.size());
    }
    auto keys = keysOf(m.get());
    ASSERT_EQ(keys.size(), model.size());
    for (size_t i = 0; i < keys.size(); i++) {
        ASSERT_EQ(keys[i], model[i].first);
        int t = INT32;
        void *v = nullptr;
        ASSERT_EQ(m->get(keys[i].c_str(), &t, &v), 0);
        // The int was stored inside the pointer; casting through intptr_t recovers it, negative
        // values included.
        ASSERT_EQ((int)(intptr_t)v, model[i].second);
    }
}

// removeValue finds an entry by its value, clear drops every entry and releases its objects, and
// reset also swaps in a fresh arena of the initial size.
TEST(VoMap, RemoveValueClearAndReset)
{
    g_destroyed = 0;
    VoRef<VoMap> m(newMap());
    VoRef<CountedStr> s(new CountedStr("x"));
    m->set("z", IVOSTR, static_cast<IVoStr *>(s.get()), 0);
    // The same object under two keys gives it three references: the test's and two held by the
    // map.
    m->set("y", IVOSTR, static_cast<IVoStr *>(s.get()), 0);
    m->setInt("w", 5);
    // A type that does not match the stored one finds nothing.
    EXPECT_EQ(m->removeValue(INT32, static_cast<IVoStr *>(s.get())), BRERR_NOENT);
    // -1 matches any type, and only the first match in iteration order is removed.
    EXPECT_EQ(m->removeValue(-1, static_cast<IVoStr *>(s.get())), 0); /* "y" first in key order */
    EXPECT_EQ(keysOf(m.get()), (std::vector<std::string>{"w", "z"}));
    EXPECT_EQ(m->removeValue(IVOSTR, static_cast<IVoStr *>(s.get())), 0);
    // Both removals released their references, leaving only the test's.
    EXPECT_EQ(s->refCount(), 1);
    m->set("a", IVOSTR, static_cast<IVoStr *>(s.get()), 0);
    // The map now holds the only reference under "a", so clear destroys it.
    s.reset();
    EXPECT_EQ(m->clear(), 0);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(m->count(), 0);
    // 200 copied key and value strings force the arena beyond its initial 256.
    for (int i = 0; i < 200; i++)
        m->setString(("key" + std::to_string(i)).c_str(), "some value text", 0);
    int grown = m->arena()->totalSize();
    EXPECT_GT(grown, 256);
    // After reset the arena is back to its initial total, and the map still accepts new entries.
    EXPECT_EQ(m->reset(), 0);
    EXPECT_EQ(m->count(), 0);
    EXPECT_EQ(m->arena()->totalSize(), 256);
    m->setString("after", "reset", 0);
    EXPECT_STREQ(m->getString("after"), "reset");
}

// A child shares its parent's arena. Resetting the root gives the root a new arena, while the old
// one stays alive for the child and the arena string that still reference it.
TEST(VoMap, ResetOfSharedArenaLeavesOtherOwnersIntact)
{
    VoRef<VoMap> root(newMap("root"));
    VoRef<VoMap> child(root->createChild("child"));
    ASSERT_NE(child.get(), nullptr);
    for (int i = 0; i < 50; i++)
        child->setString(("k" + std::to_string(i)).c_str(), "child value", 0);
    VoRef<VoStrSA> s;
    // The string is allocated from the root's current arena, which is then reset away.
    ASSERT_EQ(VoStrSA__new(s.out(), root->arena(), "arena string", -1), 0);
    VoStringAllocator *old = root->arena();
    EXPECT_EQ(root->reset(), 0);
    EXPECT_NE(root->arena(), old); /* a fresh arena for the map */
    EXPECT_EQ(child->arena(), old);
    EXPECT_STREQ(child->getString("k49"), "child value");
    EXPECT_STREQ(s->text(), "arena string");
    // The map's name survives reset.
    EXPECT_STREQ(root->name(), "root");
    root->setString("again", "ok", 0);
    EXPECT_STREQ(root->getString("again"), "ok");
}

// An iterator taken before reset answers BRERR_RANGE afterwards; it does not walk into entries
// added after the reset.
TEST(VoMap, IteratorEndsAfterReset)
{
    VoRef<VoMap> m(newMap());
    m->setInt("a", 1);
    m->setInt("b", 2);
    VoRef<IVoIter> it;
    ASSERT_EQ(m->iterate(it.out()), 0);
    int t = -1;
    void *k = nullptr;
    ASSERT_EQ(it->next(&t, &k), 0);
    m->reset();
    m->setInt("c", 3);
    EXPECT_EQ(it->next(&t, &k), BRERR_RANGE);
}

// Asking for a type the key cannot be given fails but still moves past that key. nextN returns how
// many it filled, here 1 of the 4 requested, and BRERR_RANGE once nothing is left, even for a
// count of 0.
TEST(VoMap, KeyIteratorTypes)
{
    VoRef<VoMap> m(newMap());
    m->setInt("a", 1);
    m->setInt("b", 2);
    m->setInt("c", 3);
    VoRef<IVoIter> it;
    ASSERT_EQ(m->iterate(it.out()), 0);
    int t = IVOSTR;
    void *k = nullptr;
    EXPECT_EQ(it->next(&t, &k), BRERR_UNSUPPORTED); /* consumed all the same */
    t = CSTR;
    ASSERT_EQ(it->next(&t, &k), 0);
    EXPECT_STREQ(static_cast<char *>(k), "b");
    int ts[4] = {-1, -1, -1, -1};
    void *ks[4] = {};
    EXPECT_EQ(it->nextN(ts, ks, 4), 1);
    EXPECT_STREQ(static_cast<char *>(ks[0]), "c");
    EXPECT_EQ(it->nextN(ts, ks, 4), BRERR_RANGE);
    EXPECT_EQ(it->nextN(ts, ks, 0), BRERR_RANGE);
}

// Only a named map offers IVoNamedArgument, and a failed query leaves the out pointer untouched.
// The interface comes back as a different pointer from the IVoMap one, shares the map's count and
// reports the map's name; VOTYPE_IID_VOMAP gives the map itself.
TEST(VoMap, NamedArgumentInterface)
{
    VoRef<VoMap> plain(newMap());
    // A marker to prove the failed query writes nothing.
    void *p = reinterpret_cast<void *>(1);
    EXPECT_EQ(plain->getifc(VOTYPE_IID_IVONAMEDARGUMENT, &p), BRERR_NOENT);
    EXPECT_EQ(p, reinterpret_cast<void *>(1));
    plain.reset();

    VoRef<VoMap> named(newMap("args"));
    ASSERT_EQ(named->getifc(VOTYPE_IID_IVONAMEDARGUMENT, &p), 0);
    auto *na = static_cast<IVoNamedArgument *>(p);
    EXPECT_NE(p, static_cast<void *>(static_cast<IVoMap *>(named.get())));
    EXPECT_STREQ(na->name(), "args");
    // dnref returns the count left after dropping, so getifc had added exactly one.
    EXPECT_EQ(na->dnref(), 1); /* the map's one count */
    ASSERT_EQ(named->getifc(VOTYPE_IID_VOMAP, &p), 0);
    VoRef<IVoMap> asMap(static_cast<IVoMap *>(p));
    EXPECT_EQ(asMap.get(), static_cast<IVoMap *>(named.get()));
    asMap.reset();
    EXPECT_EQ(named.release()->dnref(), 0); /* the count is what is tested */
}

// The root gets VOMAP_OWNARENA besides the caller's bits; a child inherits the caller's bits but
// not that one, and shares the root's arena, whose count becomes 2.
TEST(VoMap, ChildrenParentsAndFlags)
{
    VoRef<VoMap> root(newMap(nullptr, VOMAP_ORDERED | 0x200));
    EXPECT_EQ(root->getFlags(), VOMAP_OWNARENA | VOMAP_ORDERED | 0x200);
    VoRef<VoMap> child(root->createChild(nullptr));
    EXPECT_EQ(child->getFlags(), VOMAP_ORDERED | 0x200u);
    EXPECT_EQ(child->arena(), root->arena());
    EXPECT_EQ(root->arena()->refCount(), 2);
    child->setFlags(0x8000 | 0x01); /* the low bits are not the caller's */
    EXPECT_EQ(child->getFlags(), 0x8000u);
    // Done while the child is still empty; the death test shows the order flag of a filled map
    // cannot change.
    child->setFlags(VOMAP_ORDERED);

    /* A parent lives as long as the map. */
    g_destroyed = 0;
    VoRef<CountedStr> owner(new CountedStr("owner"));
    // setParent takes a reference, so the CountedStr survives the test dropping its own.
    child->setParent(static_cast<IVoStr *>(owner.get()));
    owner.reset();
    EXPECT_EQ(g_destroyed, 0);
    root->set("child", (int)VOTYPE_IID_IVOMAP, static_cast<IVoMap *>(child.get()), 0);
    child.reset();
    // The root's entry was the child's last holder; destroying the root destroys the child, which
    // releases its parent.
    root.reset();
    EXPECT_EQ(g_destroyed, 1);
}

// Changing VOMAP_ORDERED on a map that holds a key ends the process; the threadsafe style re-runs
// the test binary for the death check.
TEST(VoMapDeathTest, OrderFlagOfFilledMapCannotChange)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VoRef<VoMap> m(newMap());
    m->setInt("a", 1);
    EXPECT_DEATH(m->setFlags(VOMAP_ORDERED), "");
    m->setFlags(0x200); /* other caller bits are fine */
}

// A VoStrSA keeps its arena alive after the map that owned the arena is gone.
TEST(VoMap, ArenaStringOutlivesItsMap)
{
    VoRef<VoMap> m(newMap());
    VoRef<VoStrSA> s;
    ASSERT_EQ(VoStrSA__new(s.out(), m->arena(), "survivor", -1), 0);
    m.reset();
    EXPECT_STREQ(s->text(), "survivor");
}

/* An IVoMap that is not a VoMap: one string key and one IVoStr key. */
class ForeignMap final : public IVoMap {
public:
    VOOBJ_REFCOUNT_IMPL();
    // The object value served under "obj".
    VoStrStatic str_{"foreign str"};
    // Answers IVoObj and IVoMap only, adding a reference before handing out this.
    int getifc(unsigned iid, void **out) override
    {
        if (iid == VOTYPE_IID_IVOOBJ || iid == VOTYPE_IID_IVOMAP) {
            upref();
            *out = static_cast<IVoMap *>(this);
            return 0;
        }
        return BRERR_NOENT;
    }
    // "plain" serves only CSTR, with -1 resolved to CSTR; "obj" leaves type matching to
    // str_.getifc, so an interface it lacks yields that call's error.
    int get(const char *key, int *votype, void **out) override
    {
        if (!strcmp(key, "plain")) {
            if (*votype == -1)
                *votype = CSTR;
            if (*votype != CSTR)
                return BRERR_UNSUPPORTED;
            *out = const_cast<char *>("plain text");
            return 0;
        }
        if (!strcmp(key, "obj")) {
            if (*votype == -1)
                *votype = IVOSTR;
            return str_.getifc((unsigned)*votype, out);
        }
        return BRERR_NOENT;
    }
    // Always nullptr, yet VoMap__getString still finds "plain text" below, so the free function
    // reads through get rather than through getString.
    const char *getString(const char *) override { return nullptr; }
    // Builds a list of the two key literals and gives it to the iterator with VOLIST_OWNLIST, so
    // the iterator frees the list.
    int iterate(IVoIter **keys) override
    {
        brlist_s *l = nullptr;
        brlist__new(&l);
        brlist__append(l, const_cast<char *>("plain"));
        brlist__append(l, const_cast<char *>("obj"));
        VoListIterator *it = nullptr;
        int rc = VoListIterator__new(&it, l, CSTR, VOLIST_OWNLIST, nullptr);
        *keys = it;
        return rc;
    }
    virtual ~ForeignMap() = default;
};

// The free helpers on a map that is not a VoMap, on null input and on a plain object.
TEST(VoMap, FreeFunctionsOnAnyMap)
{
    VoRef<ForeignMap> f(new ForeignMap);
    EXPECT_STREQ(VoMap__getString(f.get(), "plain"), "plain text");
    // The object value's text is reached through its IVoStr interface.
    EXPECT_STREQ(VoMap__getString(f.get(), "obj"), "foreign str");
    EXPECT_EQ(VoMap__getString(f.get(), "none"), nullptr);
    EXPECT_EQ(VoMap__getString(nullptr, "none"), nullptr);
    // With null type and out, iterateValues just counts values, here both keys.
    EXPECT_EQ(VoMap__iterateValues(f.get(), nullptr, nullptr), 2);
    f.reset();

    LogCapture log;
    // A null map is rejected with BRERR_INVAL and a logged VERIFY failure.
    EXPECT_EQ(VoMap__iterateValues(nullptr, nullptr, nullptr), BRERR_INVAL);
    EXPECT_TRUE(log.contains("VERIFY|1|vomap:666 VERIFY(inMap != ((brptrint_t)0)) failed!\n"));

    int t = -1;
    void *out = nullptr;
    VoRef<VoStrHeap> s(new VoStrHeap("typed"));
    // VoObj__getTyped: a null object gives BRERR_NOENT, a null out pointer only checks the type,
    // and a real out pointer receives a new reference.
    EXPECT_EQ(VoObj__getTyped(&t, &out, nullptr, IVOSTR), BRERR_NOENT);
    EXPECT_EQ(VoObj__getTyped(&t, nullptr, static_cast<IVoStr *>(s.get()), IVOSTR), 0);
    EXPECT_EQ(VoObj__getTyped(&t, &out, static_cast<IVoStr *>(s.get()), IVOSTR), 0);
    VoRef<IVoObj> asObj(static_cast<IVoObj *>(out));
    EXPECT_EQ(t, IVOSTR);
    EXPECT_EQ(s->refCount(), 2);
    t = (int)VOTYPE_IID_IVORPCARGUMENTVALUE;
    // Asking for another interface the object supports adds one more reference, bringing the count
    // to 3.
    EXPECT_EQ(VoObj__getTyped(&t, &out, static_cast<IVoStr *>(s.get()), IVOSTR), 0);
    VoRef<IVoRPCArgumentValue> asValue(static_cast<IVoRPCArgumentValue *>(out));
    EXPECT_EQ(s->refCount(), 3);
    t = (int)VOTYPE_IID_IVOMAP;
    // An interface the object lacks gives BRERR_NOENT.
    EXPECT_EQ(VoObj__getTyped(&t, &out, static_cast<IVoStr *>(s.get()), IVOSTR), BRERR_NOENT);
}

// With a type given, only values of that type are collected and each skipped key is logged; the
// result follows key order, so "a" yields "one" before "b" yields "two".
TEST(VoMap, IterateValues)
{
    VoRef<VoMap> m(newMap());
    m->setString("b", "two", 0);
    m->setString("a", "one", 0);
    m->setInt("c", 3);
    EXPECT_EQ(VoMap__iterateValues(m.get(), nullptr, nullptr), 3);
    int t = CSTR;
    VoRef<IVoIter> vals;
    LogCapture log;
    // Three values exist, but the int under "c" is not a CSTR, so two are returned.
    EXPECT_EQ(VoMap__iterateValues(m.get(), &t, vals.out()), 2);
    EXPECT_TRUE(log.contains("VoMap__iterateValues couldn't find value at key: c."));
    m.reset(); /* the values are copies: they outlive the map */
    std::vector<std::string> got;
    int et = -1;
    void *v = nullptr;
    while ((et = -1, vals->next(&et, &v)) == 0)
        got.push_back(static_cast<char *>(v));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    vals.reset();

    /* Object values: the list holds references. */
    g_destroyed = 0;
    VoRef<VoMap> om(newMap());
    for (const char *k : {"x", "y"}) {
        VoRef<CountedStr> s(new CountedStr(k));
        om->set(k, IVOSTR, static_cast<IVoStr *>(s.get()), 0);
        s.reset();
    }
    t = IVOSTR;
    ASSERT_EQ(VoMap__iterateValues(om.get(), &t, vals.out()), 2);
    om.reset();
    // The value list holds its own references, so both CountedStr outlive the map.
    EXPECT_EQ(g_destroyed, 0);
    et = IVOSTR;
    ASSERT_EQ(vals->next(&et, &v), 0);
    EXPECT_STREQ(static_cast<IVoStr *>(v)->text(), "x");
    // next hands out a reference beyond the list's own, which is dropped here.
    static_cast<IVoStr *>(v)->dnref();
    vals.reset();
    // Dropping the list releases the last references to both strings.
    EXPECT_EQ(g_destroyed, 2);
}

/* ---- list and object iterators ---- */

TEST(VoListIterator, NextInEveryMode)
{
    // VOLIST_COPY copies the list and references each object in it. next with -1 reports IVOOBJ, a
    // null element yields null with success, and an interface an element lacks gives BRERR_NOENT
    // yet moves on; reset rewinds to the start.
    VoRef<VoStrHeap> a(new VoStrHeap("a"));
    VoRef<VoStrHeap> b(new VoStrHeap("b"));
    brlist_s *l = nullptr;
    brlist__new(&l);
    brlist__append(l, static_cast<IVoObj *>(static_cast<IVoStr *>(a.get())));
    brlist__append(l, nullptr);
    brlist__append(l, static_cast<IVoObj *>(static_cast<IVoStr *>(b.get())));
    VoRef<VoListIterator> it;
    ASSERT_EQ(VoListIterator__new(it.out(), l, (int)VOTYPE_IID_IVOOBJ, VOLIST_COPY, "items"), 0);
    // The iterator has its own copy, so the caller's list can be freed at once.
    brlist__free(l);
    EXPECT_EQ(a->refCount(), 2);
    EXPECT_EQ(it->count(), 3);

    int t = -1;
    void *out = nullptr;
    ASSERT_EQ(it->next(&t, &out), 0);
    EXPECT_EQ(t, (int)VOTYPE_IID_IVOOBJ);
    // next added a reference on top of the caller's and the iterator's.
    EXPECT_EQ(a->refCount(), 3);
    static_cast<IVoObj *>(out)->dnref();
    t = IVOSTR;
    // A marker so the check proves the null element was written out.
    out = reinterpret_cast<void *>(1);
    EXPECT_EQ(it->next(&t, &out), 0); /* a NULL element */
    EXPECT_EQ(out, nullptr);
    t = (int)VOTYPE_IID_IVOMAP;
    EXPECT_EQ(it->next(&t, &out), BRERR_NOENT); /* b has no such interface; moved on */
    EXPECT_EQ(it->next(&t, &out), BRERR_RANGE);
    it->reset();
    // Null type and out pointers skip one element, here "a".
    EXPECT_EQ(it->next(nullptr, nullptr), 0); /* skip */
    int ts[3] = {-1, -1, -1};
    void *os[3] = {};
    // Two remain: the null element and "b", which carries a reference.
    EXPECT_EQ(it->nextN(ts, os, 3), 2);
    EXPECT_EQ(os[0], nullptr);
    static_cast<IVoObj *>(os[1])->dnref();

    void *p = nullptr;
    // The name given at creation is exposed through IVoNamedArgument.
    ASSERT_EQ(it->getifc(VOTYPE_IID_IVONAMEDARGUMENT, &p), 0);
    EXPECT_STREQ(static_cast<IVoNamedArgument *>(p)->name(), "items");
    static_cast<IVoNamedArgument *>(p)->dnref();
    it.reset();
    // Dropping the iterator releases the references its copy held.
    EXPECT_EQ(a->refCount(), 1);
}

// Flags 0 borrow the caller's list. Without a name there is no IVoNamedArgument, a wrong type
// gives BRERR_INVAL and skips the element, and append on a borrowed list is refused.
TEST(VoListIterator, PlainElementsAndBorrowedLists)
{
    brlist_s *l = nullptr;
    brlist__new(&l);
    brlist__append(l, (void *)(intptr_t)7);
    brlist__append(l, (void *)(intptr_t)8);
    {
        VoRef<VoListIterator> it;
        ASSERT_EQ(VoListIterator__new(it.out(), l, INT32, 0, nullptr), 0); /* borrowed */
        void *p = nullptr;
        EXPECT_EQ(it->getifc(VOTYPE_IID_IVONAMEDARGUMENT, &p), BRERR_NOENT);
        int t = CSTR;
        void *v = nullptr;
        EXPECT_EQ(it->next(&t, &v), BRERR_INVAL); /* wrong type: skipped */
        t = INT32;
        ASSERT_EQ(it->next(&t, &v), 0);
        // The 7 was skipped by the failed call, so 8 comes next.
        EXPECT_EQ((intptr_t)v, 8);
        VoRef<VoStrHeap> s(new VoStrHeap("x"));
        EXPECT_EQ(it->append(static_cast<IVoStr *>(s.get())), BRERR_INVAL);
    }
    EXPECT_EQ(brlist__count(l), 2); /* still the caller's */
    brlist__free(l);
}

// An iterator over a null list starts empty; appending after the end lets next yield the new
// element, and the iterator keeps a reference once the caller drops theirs.
TEST(VoListIterator, AppendAfterTheEnd)
{
    VoRef<VoListIterator> it;
    ASSERT_EQ(VoListIterator__new(it.out(), nullptr, IVOSTR, 0, nullptr), 0);
    int t = -1;
    void *v = nullptr;
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);
    VoRef<VoStrHeap> a(new VoStrHeap("first"));
    ASSERT_EQ(it->append(static_cast<IVoStr *>(a.get())), 0);
    a.reset();
    t = IVOSTR;
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_STREQ(static_cast<IVoStr *>(v)->text(), "first");
    static_cast<IVoStr *>(v)->dnref();
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);
    VoRef<VoStrHeap> b(new VoStrHeap("second"));
    it->append(static_cast<IVoStr *>(b.get()));
    b.reset();
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_STREQ(static_cast<IVoStr *>(v)->text(), "second");
    static_cast<IVoStr *>(v)->dnref();
}

// A single-value iterator: a wrong type fails with BRERR_INVAL without moving on, a skip consumes
// the value, and an unsupported votype is logged at creation although creation still succeeds.
TEST(VoObjIter, SingleValuesAndLists)
{
    IVoObj *o = nullptr;
    ASSERT_EQ(VoObjIter__newSingle(&o, CSTR, const_cast<char *>("copied"), 0), 0);
    VoRef<IVoIter> it(static_cast<IVoIter *>(o));
    int t = INT32;
    void *v = nullptr;
    LogCapture log;
    EXPECT_EQ(it->next(&t, &v), BRERR_INVAL); /* not moved on */
    EXPECT_TRUE(log.contains("OBJITR|2|Asked for invalid type"));
    t = -1;
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_EQ(t, CSTR);
    EXPECT_STREQ(static_cast<char *>(v), "copied");
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);
    ASSERT_EQ(VoObjIter__newSingle(&o, CSTR, const_cast<char *>("skip"), 0), 0);
    it.reset(static_cast<IVoIter *>(o));
    EXPECT_EQ(it->next(nullptr, nullptr), BRERR_RANGE); /* skipped... */
    t = -1;
    EXPECT_EQ(it->next(&t, &v), BRERR_RANGE);            /* ...and gone */
    log.clear();
    ASSERT_EQ(VoObjIter__newSingle(&o, INT32, nullptr, 0), 0);
    it.reset(static_cast<IVoIter *>(o));
    // Creation returned 0 despite the unsupported type; only the log shows the problem.
    EXPECT_TRUE(log.contains("OBJITR|1|Unsupported object-iterator votype: 1073790976"));

    /* Taking over the caller's reference. */
    auto *s = new VoStrHeap("taken");
    ASSERT_EQ(VoObjIter__newSingle(&o, IVOSTR, static_cast<IVoStr *>(s), VOOBJITER_TAKE), 0);
    // VOOBJITER_TAKE adopts the caller's reference instead of adding one.
    EXPECT_EQ(s->refCount(), 1);
    it.reset(static_cast<IVoIter *>(o));
    t = IVOSTR;
    void *outs[1] = {};
    // Only one value exists, so only the first slot is filled even though 5 are requested.
    EXPECT_EQ(it->nextN(&t, outs, 5), 1);
    static_cast<IVoStr *>(outs[0])->dnref();
    // At the end nextN returns -1.
    EXPECT_EQ(it->nextN(&t, outs, 5), -1);

    brlist_s *l = nullptr;
    brlist__new(&l);
    brlist__append(l, const_cast<char *>("x"));
    brlist__append(l, const_cast<char *>("y"));
    // VoObjIter__new copies the list, so the caller frees its own right after.
    ASSERT_EQ(VoObjIter__new(&o, CSTR, l, 0), 0);
    brlist__free(l); /* copied */
    it.reset(static_cast<IVoIter *>(o));
    t = CSTR;
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_STREQ(static_cast<char *>(v), "x");
    ASSERT_EQ(it->next(&t, &v), 0);
    EXPECT_STREQ(static_cast<char *>(v), "y");
}

/* ---- dump ---- */

std::vector<std::string> dumpLines(IVoObj *obj)
{
    // Runs the dump into a log capture, keeps only lines with the DUMP tag prefix, and strips that
    // 7-character prefix.
    LogCapture log;
    VoObj__dump("DUMP", BRLOG_INFO, obj);
    std::vector<std::string> out;
    for (auto &l : log.lines())
        if (l.rfind("DUMP|8|", 0) == 0)
            out.push_back(l.substr(7));
    return out;
}

// Each entry prints as "-- [key] -> [value]", indented three more spaces per nesting level.
// Objects print their brace tag and address, then their contents one level deeper; a null object
// prints nothing.
TEST(VoObjDump, NestedTree)
{
    VoRef<VoMap> root(newMap(nullptr, VOMAP_ORDERED));
    root->setString("name", "value", 0);
    root->setInt("n", 12);
    VoRef<VoMap> child(root->createChild(nullptr));
    child->setString("inner", "x", 0);
    root->set("child", (int)VOTYPE_IID_IVOMAP, static_cast<IVoMap *>(child.get()), 0);
    VoRef<VoListIterator> list;
    VoListIterator__new(list.out(), nullptr, (int)VOTYPE_IID_IVOOBJ, 0, nullptr);
    VoRef<VoStrSA> s;
    VoStrSA__new(s.out(), root->arena(), "elem", -1);
    list->append(static_cast<IVoStr *>(s.get()));
    root->set("list", (int)VOTYPE_IID_IVOITER, static_cast<IVoIter *>(list.get()), 0);

    char buf[256];
    auto lines = dumpLines(static_cast<IVoMap *>(root.get()));
    std::vector<std::string> expect = {"  -- [name] -> [value]\n", "  -- [n] -> [12]\n"};
    // The address is formatted with %p, as the dump prints it.
    snprintf(buf, sizeof buf, "  -- [child] -> {0x10000001} %p\n",
             (void *)static_cast<IVoMap *>(child.get()));
    expect.push_back(buf);
    expect.push_back("     -- [inner] -> [x]\n");
    snprintf(buf, sizeof buf, "  -- [list] -> {0x10000002} %p\n",
             (void *)static_cast<IVoIter *>(list.get()));
    expect.push_back(buf);
    snprintf(buf, sizeof buf, "     -- [0] -> {0x10000000} %p\n",
             (void *)static_cast<IVoStr *>(s.get()));
    expect.push_back(buf);
    // A string object inside a list prints as Str with its text.
    expect.push_back("        -- Str -> [elem]\n");
    EXPECT_EQ(lines, expect);
    EXPECT_TRUE(dumpLines(nullptr).empty());

    /* Plain string lists are shown one level deeper, with their name. */
    brlist_s *l = nullptr;
    brlist__new(&l);
    brlist__append(l, const_cast<char *>("s1"));
    VoRef<VoListIterator> named;
    ASSERT_EQ(VoListIterator__new(named.out(), l, CSTR, VOLIST_OWNLIST, "tags"), 0);
    EXPECT_EQ(dumpLines(static_cast<IVoIter *>(named.get())),
              (std::vector<std::string>{"     -- Str(tags) -> [s1]\n"}));

    VoRef<IVoObj> oi;
    // An object iterator is not a kind the dump looks into, so it prints as UNKNOWN-IVOOBJ with
    // its address.
    VoObjIter__newSingle(oi.out(), CSTR, const_cast<char *>("q"), 0);
    snprintf(buf, sizeof buf, "  ---> {UNKNOWN-IVOOBJ} %p\n", (void *)oi.get());
    EXPECT_EQ(dumpLines(oi.get()), (std::vector<std::string>{buf}));
    oi.reset();

    VoRef<ForeignMap> f(new ForeignMap);
    lines = dumpLines(f.get());
    // Three lines; the middle one is the object header, whose address is not checked.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  -- [plain] -> [plain text]\n");
    EXPECT_EQ(lines[2], "     -- Str -> [foreign str]\n");
    f.reset();

}

// A 100-map chain and a map that contains itself both stop after VOOBJ_DUMP_MAX_DEPTH + 1 lines,
// the last marked TOO DEEP.
TEST(VoObjDump, DepthIsCapped)
{
    /* A chain deeper than the cap, and a map that holds itself. */
    VoRef<VoMap> root(newMap());
    VoMap *cur = root.get();
    for (int i = 0; i < 100; i++) {
        VoRef<VoMap> c(root->createChild(nullptr));
        // Each new child is stored in the previous map and created from the root, so the whole
        // chain shares the root's arena.
        cur->set("c", (int)VOTYPE_IID_IVOMAP, static_cast<IVoMap *>(c.get()), 0);
        cur = c.get(); /* held by the map it was set in */
    }
    auto lines = dumpLines(static_cast<IVoMap *>(root.get()));
    ASSERT_EQ(lines.size(), (size_t)VOOBJ_DUMP_MAX_DEPTH + 1);
    EXPECT_NE(lines.back().find("{TOO DEEP}"), std::string::npos);
    // Indentation is 3 spaces per depth plus 2: depth 0 starts at column 2, depth 4 at column 14.
    EXPECT_EQ(lines.back().find_first_not_of(' '), (size_t)VOOBJ_DUMP_MAX_DEPTH * 3 + 2);
    root.reset();

    VoRef<VoMap> self(newMap());
    // The map now holds a reference to itself, so the dump would recurse without the cap.
    self->set("me", (int)VOTYPE_IID_IVOMAP, static_cast<IVoMap *>(self.get()), 0);
    lines = dumpLines(static_cast<IVoMap *>(self.get()));
    EXPECT_EQ(lines.size(), (size_t)VOOBJ_DUMP_MAX_DEPTH + 1);
    self->remove("me"); /* break the cycle so the map can go */
}

} // namespace
