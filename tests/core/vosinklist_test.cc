/*
 * Tests that VoSinkList takes exactly one reference per added sink, refuses null and anything past
 * VOSINKLIST_MAX entries, and that a snapshot holds its own references until it goes out of scope.
 * It also tests that VoRefCount::tryUp takes nothing once the count has fallen to zero.
 */
#include "core/vosinklist.h"

#include <gtest/gtest.h>

namespace {

struct Sink final : IVoObj {
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    virtual ~Sink() = default;
};

} // namespace

TEST(VoSinkList, HoldsOneReferencePerSinkUpToItsCap)
{
    VoRef<Sink> a(new Sink), b(new Sink);
    {
        VoSinkList<Sink> list;
        EXPECT_EQ(list.add(nullptr), BRERR_INVAL);
        ASSERT_EQ(list.add(a.get()), 0);
        ASSERT_EQ(list.add(b.get()), 0);
        // The test's VoRef holds one reference and the list holds the second.
        EXPECT_EQ(a->refs_.get(), 2);
        {
            auto snap = list.snapshot();
            ASSERT_EQ(snap.size(), 2u);
            EXPECT_EQ(snap[0].get(), a.get());
            EXPECT_EQ(a->refs_.get(), 3);
        }
        EXPECT_EQ(list.remove(a.get()), 0);
        EXPECT_EQ(list.remove(a.get()), BRERR_NOENT);
        EXPECT_EQ(a->refs_.get(), 1);
        // After a's removal only b is in the list, so VOSINKLIST_MAX - 1 copies of a fill it;
        // duplicates are accepted, each with its own reference, so a's count becomes 1 +
        // (VOSINKLIST_MAX - 1).
        for (int i = 1; i < VOSINKLIST_MAX; i++)
            ASSERT_EQ(list.add(a.get()), 0);
        EXPECT_EQ(list.add(a.get()), BRERR_TOOMANY);
        EXPECT_EQ(a->refs_.get(), VOSINKLIST_MAX);
    }
    /* The list's end gives every reference back. */
    EXPECT_EQ(a->refs_.get(), 1);
    EXPECT_EQ(b->refs_.get(), 1);
}

TEST(VoRefCount, TryUpTakesNothingOnceTheCountReachedZero)
{
    // A new count starts at 1, so a successful tryUp reads 2 and two downs bring it to 0.
    VoRefCount c;
    EXPECT_TRUE(c.tryUp());
    EXPECT_EQ(c.get(), 2);
    c.down();
    c.down();
    EXPECT_FALSE(c.tryUp());
    EXPECT_EQ(c.get(), 0);
}
