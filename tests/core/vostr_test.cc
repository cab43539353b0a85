/*
 * Tests the string objects: a heap string that copies or adopts its text, a borrowing VoStr, a
 * static string whose count never moves, and a string stored in a VoStringAllocator arena that
 * holds a reference on that arena. It checks interface lookup, including a second interface that
 * is a separate sub-object sharing the one reference count, how getValue handles requested types,
 * that destruction happens exactly once, and that counting holds up under concurrent threads.
 */
#include "core/vostr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "core/vostringallocator.h"

namespace {

// Reset at the start of each test that reads it, because CountedStr's destructor bumps this one
// global.
int g_destroyed;

/* Counts destructions so that "destroyed exactly once" can be checked. */
class CountedStr : public VoStrHeap {
public:
    explicit CountedStr(const char *t) : VoStrHeap(t) {}
    ~CountedStr() override { g_destroyed++; }
};

TEST(VoStr, InterfacesAndCounting)
{
    g_destroyed = 0;
    auto *s = new CountedStr("hello");
    void *p = nullptr;
    ASSERT_EQ(s->getifc(VOTYPE_IID_IVOOBJ, &p), 0);
    EXPECT_EQ(p, static_cast<IVoStr *>(s));
    ASSERT_EQ(s->getifc(VOTYPE_IID_IVOSTR, &p), 0);
    EXPECT_STREQ(static_cast<IVoStr *>(p)->text(), "hello");
    // Creation gives 1, and each successful getifc adds a reference, so two lookups make 3.
    EXPECT_EQ(s->refCount(), 3);

    void *untouched = reinterpret_cast<void *>(0x1);
    // A failed lookup must leave the out pointer as it was, which the 0x1 sentinel shows.
    EXPECT_EQ(s->getifc(VOTYPE_IID_IVOMAP, &untouched), BRERR_NOENT);
    EXPECT_EQ(untouched, reinterpret_cast<void *>(0x1));

    /* The second interface is a distinct sub-object sharing the one count. */
    ASSERT_EQ(s->getifc(VOTYPE_IID_IVORPCARGUMENTVALUE, &p), 0);
    auto *arg = static_cast<IVoRPCArgumentValue *>(p);
    EXPECT_NE(static_cast<void *>(arg), static_cast<void *>(static_cast<IVoStr *>(s)));
    EXPECT_EQ(s->refCount(), 4);
    void *back = nullptr;
    ASSERT_EQ(arg->getifc(VOTYPE_IID_IVOSTR, &back), 0);
    EXPECT_EQ(back, static_cast<IVoStr *>(s));
    // The count was 4; the lookup back to IVoStr added one, making 5, so this upref returns 6 and
    // the dnref returns 5.
    EXPECT_EQ(arg->upref(), 6);
    EXPECT_EQ(arg->dnref(), 5);
    // Steps the count down from 5 to 1, so only the creating reference is left and nothing has
    // been destroyed yet.
    for (int i = 5; i > 1; i--)
        EXPECT_EQ(arg->dnref(), i - 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(s->dnref(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(VoStr, GetValue)
{
    VoRef<VoStrHeap> s;
    ASSERT_EQ(VoStrHeap__new(s.out(), "v"), 0);
    struct {
        int in;
        int rc;
        int out;
    } cases[] = {
        {-1, 0, (int)VOTYPE_CSTR},
        {(int)VOTYPE_CSTR, 0, (int)VOTYPE_CSTR},
        {(int)VOTYPE_INT32, BRERR_INVAL, (int)VOTYPE_INT32},
        {(int)VOTYPE_IID_IVOSTR, BRERR_INVAL, (int)VOTYPE_IID_IVOSTR},
    };
    for (auto &c : cases) {
        // A type of -1 asks for the native type: getValue answers VOTYPE_CSTR and the text. Any
        // other type except VOTYPE_CSTR is refused with BRERR_INVAL, leaves t as asked, and sets
        // out to null.
        int t = c.in;
        void *out = nullptr;
        EXPECT_EQ(s->getValue(&t, &out), c.rc) << c.in;
        EXPECT_EQ(t, c.out);
        if (c.rc == 0)
            EXPECT_STREQ(static_cast<char *>(out), "v");
        else
            EXPECT_EQ(out, nullptr);
    }
    s.reset();

    /* A heap string built from NULL hands out NULL as text. */
    VoRef<VoStrHeap> n(new VoStrHeap(nullptr));
    EXPECT_EQ(n->text(), nullptr);
    int t = -1;
    void *out = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(n->getValue(&t, &out), 0);
    EXPECT_EQ(t, (int)VOTYPE_CSTR);
    EXPECT_EQ(out, nullptr);
}

TEST(VoStr, HeapCopiesAndAdopts)
{
    char buf[] = "mutable";
    VoRef<VoStrHeap> copy(new VoStrHeap(buf));
    buf[0] = 'X';
    EXPECT_STREQ(copy->text(), "mutable");
    copy.reset();

    char *owned = strdup("adopted");
    VoRef<VoStrHeap> a(VoStrHeap__adopt(owned));
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(a->text(), owned); /* no copy; freed with the object */
    a.reset();

    VoStr borrowed("borrowed"); /* VoStr itself never frees */
    EXPECT_STREQ(borrowed.text(), "borrowed");
    VoStr empty;
    EXPECT_EQ(empty.text(), nullptr);
}

TEST(VoStr, StaticIsNeverDestroyed)
{
    static VoStrStatic domain("core.property.changed");
    // A static string's upref and dnref both report 1 every time, so no number of releases can
    // destroy it.
    EXPECT_EQ(domain.upref(), 1);
    EXPECT_EQ(domain.dnref(), 1);
    EXPECT_EQ(domain.dnref(), 1);
    void *p = nullptr;
    ASSERT_EQ(domain.getifc(VOTYPE_IID_IVOSTR, &p), 0);
    EXPECT_STREQ(static_cast<IVoStr *>(p)->text(), "core.property.changed");
}

TEST(VoStr, ArenaStringKeepsItsArenaAlive)
{
    auto *arena = new VoStringAllocator(64, 64);
    VoRef<VoStrSA> s;
    ASSERT_EQ(VoStrSA__new(s.out(), arena, "in the arena!", 6), 0);
    EXPECT_STREQ(s->text(), "in the");
    // The arena's own creation reference plus the one taken by the string.
    EXPECT_EQ(arena->refCount(), 2);
    /* The arena's first owner (a map, say) lets go: the string still reads. */
    EXPECT_EQ(arena->sadnref(), 1);
    EXPECT_STREQ(s->text(), "in the");
    s.reset(); /* last reference: the arena goes with it */

    auto *arena2 = new VoStringAllocator(64, 64);
    // A null text with length -1 stores nothing in the arena.
    VoRef<VoStrSA> nul(new VoStrSA(arena2, nullptr, -1));
    EXPECT_EQ(nul->text(), nullptr);
    EXPECT_EQ(arena2->refCount(), 1); /* no copy, no reference */
    nul.reset();
    auto *full = new VoStringAllocator(16, 0);
    VoStrSA *big = nullptr;
    // The text does not fit the small arena, so creation fails with BRERR_NOMEM, leaves the out
    // pointer null and takes no arena reference.
    EXPECT_EQ(VoStrSA__new(&big, full, "far too long for sixteen bytes", -1), BRERR_NOMEM);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(full->refCount(), 1);
    // Neither arena is held by a string any longer, so the test gives back the creation references
    // itself.
    full->sadnref();
    arena2->sadnref();
}

TEST(VoStr, CountsAreInterlocked)
{
    auto *s = new VoStrHeap("shared"); /* the counting itself is tested */
    std::vector<std::thread> threads;
    // Four threads each do 10000 paired upref/dnref calls; unless each change is atomic, lost
    // updates would leave the final count different from 1.
    for (int i = 0; i < 4; i++)
        threads.emplace_back([s] {
            for (int j = 0; j < 10000; j++) {
                s->upref();
                s->dnref();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(s->refCount(), 1);
    EXPECT_EQ(s->dnref(), 0);
}

} // namespace
