/*
 * Exercises the arena string allocator: an optional first buffer, growth buffers sized in
 * multiples of a growth step, 8-byte aligned blocks, reference counting through saupref and
 * sadnref, flush, and lists and trees built inside the arena. The numbers in these tests show each
 * request taking its size plus 7 bytes of slack, so buffer totals can be traced by hand.
 * Allocators made with new are released with sadnref. Allocators held as local objects are ended
 * by their scope and must not be counted.
 */
#include "core/vostringallocator.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

bool aligned8(const void *p) { return ((uintptr_t)p & 7) == 0; }

TEST(VoStringAllocator, FirstBufferTakenOnFirstAlloc)
{
    LogCapture log;
    // A zero first size means no buffer exists until the first alloc takes one whole growth step
    // of 256 bytes.
    auto *sa = new VoStringAllocator(0, 256);
    EXPECT_EQ(sa->totalSize(), 0);
    void *p = sa->alloc(10);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned8(p));
    EXPECT_EQ(sa->totalSize(), 256);
    EXPECT_TRUE(log.contains("STRALLOC|16|m_buffer newly alloced"));
    // Dropping the only reference returns 0 and frees the allocator, so sa must not be touched
    // afterwards.
    EXPECT_EQ(sa->sadnref(), 0);
}

TEST(VoStringAllocator, GrowthBufferIsSmallestMultipleThatHolds)
{
    auto *sa = new VoStringAllocator(16, 64);
    EXPECT_EQ(sa->totalSize(), 16);
    void *p = sa->alloc(100); /* needs 107 bytes: 128 */
    ASSERT_NE(p, nullptr);
    memset(p, 0xab, 100);
    EXPECT_EQ(sa->totalSize(), 16 + 128);
    void *q = sa->alloc(30); /* 107 + 37 > 128: a plain 64-byte buffer */
    ASSERT_NE(q, nullptr);
    // 30 plus 7 is 37, which fits in one step. The total becomes 16 + 128 + 64 = 208.
    EXPECT_EQ(sa->totalSize(), 16 + 128 + 64);
    sa->sadnref();
}

TEST(VoStringAllocator, FixedArenaRefusesWhenSlackWouldNotFit)
{
    auto *sa = new VoStringAllocator(64, 0);
    // Sizes of zero or below are refused before any buffer space is looked at.
    EXPECT_EQ(sa->alloc(0), nullptr);
    EXPECT_EQ(sa->alloc(-5), nullptr);
    ASSERT_NE(sa->alloc(50), nullptr); /* 57 of 64 */
    EXPECT_EQ(sa->alloc(1), nullptr);  /* 57 + 8 > 64 */
    // With no growth step, a refusal adds no buffer, so the total stays at the first 64.
    EXPECT_EQ(sa->totalSize(), 64);
    sa->sadnref();

    /* No buffer and no growth: strings are refused outright. */
    auto *none = new VoStringAllocator(0, 0);
    EXPECT_EQ(none->allocString("x", -1), nullptr);
    EXPECT_EQ(none->alloc(1), nullptr);
    LogCapture log;
    none->sadnref();
    // Releasing an allocator that never got a buffer is logged on the way out.
    EXPECT_TRUE(log.contains("m_buffer was null when it really ought not to be!"));
}

TEST(VoStringAllocator, AllocString)
{
    auto *sa = new VoStringAllocator(128, 128);
    EXPECT_EQ(sa->allocString(nullptr, 3), nullptr);
    char *empty = sa->allocString("", -1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    // A length of 3 copies only the first three characters and still terminates the copy, while -1
    // takes the whole string.
    char *part = sa->allocString("abcdef", 3);
    EXPECT_STREQ(part, "abc");
    char *whole = sa->allocString("hello", -1);
    EXPECT_STREQ(whole, "hello");
    EXPECT_TRUE(aligned8(part) && aligned8(whole));
    std::string big(1000, 'z');
    // 1000 characters exceed the 128-byte step, so this lands in a larger growth buffer instead of
    // moving earlier strings.
    char *b = sa->allocString(big.c_str(), -1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b), big);
    EXPECT_STREQ(whole, "hello"); /* earlier buffers stay put */
    sa->sadnref();
}

TEST(VoStringAllocator, FlushRestartsAtTheCurrentBuffer)
{
    LogCapture log;
    auto *sa = new VoStringAllocator(64, 64);
    sa->alloc(40);
    sa->alloc(40);
    void *third = sa->alloc(100); /* current buffer: 128 bytes */
    EXPECT_EQ(sa->totalSize(), 64 + 64 + 128);
    // Flush succeeds with 0 when there is a single owner.
    EXPECT_EQ(sa->flush(), 0);
    /* Only the current buffer is left, and the total says so. */
    EXPECT_EQ(sa->totalSize(), 128);
    // After a flush, allocation restarts at the start of the kept buffer, so the first block has
    // the same address as before.
    EXPECT_EQ(sa->alloc(8), third);
    EXPECT_FALSE(log.contains("Too many allocs"));
    sa->sadnref();
    EXPECT_FALSE(log.contains("Too many allocs"));
}

TEST(VoStringAllocator, FlushOfSharedArenaLeavesBlocksInUse)
{
    LogCapture log;
    // A 32-byte buffer holds only a couple of these short strings, so ten of them force several
    // growth buffers.
    auto *sa = new VoStringAllocator(32, 32);
    std::vector<char *> held;
    for (int i = 0; i < 10; i++)
        held.push_back(sa->allocString(("piece" + std::to_string(i)).c_str(), -1));
    int total = sa->totalSize();
    ASSERT_GT(total, 32);
    EXPECT_EQ(sa->saupref(), 2); /* a second owner */
    // With two owners, flush refuses with BRERR_BUSY and frees nothing, so the total is unchanged.
    EXPECT_EQ(sa->flush(), BRERR_BUSY);
    EXPECT_TRUE(log.contains("STRALLOC|2|You are flushing a string alocator that is multi-owned: 2"));
    EXPECT_EQ(sa->totalSize(), total);
    /* New pieces never overlap what the other owner still reads. */
    for (int i = 0; i < 10; i++)
        sa->allocString("XXXXXXXXXXXX", -1);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(std::string(held[i]), "piece" + std::to_string(i));
    // Back to one owner, the next flush goes ahead and keeps only the current 32-byte buffer.
    EXPECT_EQ(sa->sadnref(), 1);
    EXPECT_EQ(sa->flush(), 0);
    EXPECT_EQ(sa->totalSize(), 32);
    sa->sadnref();
}

TEST(VoStringAllocator, ManyBuffersAreReported)
{
    LogCapture log;
    auto *sa = new VoStringAllocator(8, 8);
    // Each alloc(1) takes 8 bytes with its slack and fills a whole 8-byte buffer. The first fits
    // in the initial buffer, and the other 102 each add one, which passes the logged count of 101.
    for (int i = 0; i < 103; i++)
        ASSERT_NE(sa->alloc(1), nullptr);
    EXPECT_TRUE(log.contains("Allocated 101 extra buffers. Maybe larger growsize?"));
    sa->sadnref();
}

TEST(VoStringAllocator, CallerBufferFreedUnlessAsked)
{
    /* Heap buffer handed over: freed with the arena (the leak checker would
     * catch it otherwise). */
    {
        // A local object given a malloc'd buffer frees it in its destructor at the end of the
        // block.
        VoStringAllocator sa(malloc(64), 64, 0);
        EXPECT_NE(sa.allocString("abc", -1), nullptr);
    }
    /* Stack buffer kept by the caller: never freed. */
    alignas(8) char stack[64];
    {
        VoStringAllocatorOnStack sa(stack, sizeof stack, VOSA_NOFREE);
        char *s = sa.allocString("on stack", -1);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s >= stack && s < stack + sizeof stack);
        // "on stack" takes 9 + 7 = 16 bytes, and 60 + 7 = 67 more would reach 83, past 64. With no
        // growth the call fails.
        EXPECT_EQ(sa.alloc(60), nullptr);
    }
}

TEST(VoStringAllocatorDeathTest, OnStackArenaCannotBeCounted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(8) char stack[64];
    VoStringAllocatorOnStack sa(stack, sizeof stack, VOSA_NOFREE);
    // Reference counting is only for allocators made with new, so either call on a stack one ends
    // the process.
    EXPECT_DEATH(sa.saupref(), "");
    EXPECT_DEATH(sa.sadnref(), "");
}

int cmpInt(const void *a, const void *b)
{
    // Keys are small integers stored in the pointer itself, so their difference gives the order,
    // and keys 0 to 99 stay far from overflow.
    return (int)(intptr_t)a - (int)(intptr_t)b;
}

TEST(VoStringAllocator, ContainersLiveInTheArena)
{
    auto *sa = new VoStringAllocator(256, 256);
    // Both containers take their memory from the arena and are not freed on their own.
    brlist_s *l = VoStringAllocator__newList(sa);
    brtree_s *t = VoStringAllocator__newTree(sa, cmpInt);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(t, nullptr);
    for (intptr_t i = 0; i < 100; i++) {
        ASSERT_NE(brlist__append(l, (void *)i), nullptr);
        // Keys go in descending, so the ascending walk below shows the tree sorts them.
        ASSERT_NE(brtree__insert(t, (void *)(99 - i), nullptr), nullptr);
    }
    EXPECT_EQ(brlist__popFront(l), (void *)0);
    EXPECT_EQ(brtree__remove(t, (void *)50, nullptr), 0);
    EXPECT_EQ(brlist__count(l), 99);
    EXPECT_EQ(brtree__count(t), 99);
    intptr_t prev = -1;
    for (brtree_node_s *n = brtree__first(t); n; n = brtree__next(n)) {
        EXPECT_LT(prev, (intptr_t)n->key);
        prev = (intptr_t)n->key;
    }
    EXPECT_GT(sa->totalSize(), 256);
    sa->sadnref(); /* the containers go with it */

    auto *fixed = new VoStringAllocator(16, 0);
    // A 16-byte arena with no growth cannot hold a tree, so creation fails with null.
    EXPECT_EQ(VoStringAllocator__newTree(fixed, cmpInt), nullptr);
    fixed->sadnref();
}

} // namespace
