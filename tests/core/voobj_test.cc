/*
 * Exercises the reference-counted object model: brstrerror's code-to-text table, interface lookup
 * through getifc on a hand-written class and a helper-based class, the VoRef holder, construction
 * through vo__make, and counting under concurrent threads. Tests that check destruction reset the
 * shared g_destroyed counter first and read it after the last dnref, so a destructor that runs too
 * early or too late shows up. The test classes get their counts from VOOBJ_REFCOUNT_IMPL and
 * supply their own getifc.
 */
#include "core/voobj.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/brthread.h"

// Table-driven check of brstrerror. Gaps in the numbering and codes past the table's end answer
// "Unknown Error", and zero or any positive value answers "No Error".
TEST(BrErr, EveryCodeHasItsText)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {-1, "Unspecified Error"}, {-2, "Try Again"}, {-3, "No Entry"}, {-4, "Not Implemented"},
        {-5, "Bad State"}, {-6, "Invalid Argument"}, {-7, "Out Of Range"}, {-8, "I/O Error"},
        {-9, "Key or Service Busy"}, {-10, "No Connection"}, {-11, "Timed Out"},
        {-12, "No Space"}, {-13, "Too Few"}, {-14, "Too Many"}, {-15, "Fault"},
        {-16, "Unsupported"}, {-17, "Not Authorized"}, {-18, "Operation Canceled"},
        {-19, "Not enough memory"}, {-20, "No Such File"}, {-21, "Interrupted"},
        {-22, "Inprogress"}, {-23, "Exists"}, {-24, "EOF"}, {-25, "Already Handled"},
        {-26, "Expired"}, {-27, "Read-only"}, {-28, "Unknown Error"}, {-29, "Unknown Error"},
        {-30, "Unknown Error"}, {-31, "Unknown Error"}, {-32, "Skipped"},
        {-33, "Unknown Error"}, {-34, "Not Empty"}, {-35, "Connection Reset"},
        {-36, "Connection Aborted"}, {-37, "Changed While Read"}, {-38, "Certificate Not Trusted"},
        {-39, "Unknown Error"}, {-100, "Unknown Error"},
        {0, "No Error"}, {5, "No Error"},
    };
    // The code is streamed into the failure message so a mismatch names its row.
    for (auto &c : cases)
        EXPECT_STREQ(brstrerror(c.code), c.text) << c.code;
}

namespace {

// Test interface with one method, found under IID_THING. IExtra below is a second, separate
// interface.
struct IThing : IVoObj {
    virtual int value() = 0;
};
// Interface ids for the two test interfaces, which getifc compares against the requested id.
#define IID_THING (0x30000000 | 0x7777)
#define IID_EXTRA (0x30000000 | 0x7778)

struct IExtra : IVoObj {
    virtual int extra() = 0;
};

// Counts destructor runs of Thing and Made.
int g_destroyed;

/* A class with one further interface: the sub-object forwards its counts. */
class Thing final : public IThing {
public:
    // Supplies the refs_ counter with upref and dnref. The tests read refs_.get() directly and
    // expect a new object to hold 1.
    VOOBJ_REFCOUNT_IMPL();
    // Every successful lookup adds one reference before writing *out, so the caller owns what it
    // receives and must dnref it. An unknown id returns BRERR_NOENT and leaves *out as it was.
    int getifc(unsigned iid, void **out) override
    {
        if (iid == VOTYPE_IID_IVOOBJ || iid == IID_THING) {
            upref();
            *out = static_cast<IThing *>(this);
            return 0;
        }
        if (iid == IID_EXTRA) {
            upref();
            *out = &extra_;
            return 0;
        }
        return BRERR_NOENT;
    }
    int value() override { return 42; }
    virtual ~Thing() { g_destroyed++; }

private:
    // A second interface held as a member rather than a base. Every count and lookup is forwarded
    // to the owning Thing, so the last dnref through an IExtra pointer destroys the Thing.
    struct Extra final : IExtra {
        explicit Extra(Thing *o) : owner_(o) {}
        Thing *owner_;
        Thing *owner() { return owner_; }
        int upref() override { return owner()->upref(); }
        int dnref() override { return owner()->dnref(); }
        int getifc(unsigned iid, void **out) override { return owner()->getifc(iid, out); }
        int extra() override { return 7; }
    } extra_{this};
};

} // namespace

// A failed lookup neither writes out nor takes a reference. The IExtra lookup gives a different
// address but shares the count: refs go from 1 to 2, dnref through e gives 1, and dnref through t
// gives 0 and runs the destructor once.
TEST(VoObj, GetifcUnknownLeavesOutUntouched)
{
    g_destroyed = 0;
    Thing *t = new Thing;
    // A recognisable non-null sentinel, so any write by a failed lookup shows.
    void *out = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(t->getifc(0x10000999, &out), BRERR_NOENT);
    EXPECT_EQ(out, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(t->refs_.get(), 1);

    IExtra *e = nullptr;
    ASSERT_EQ(t->getifc(IID_EXTRA, reinterpret_cast<void **>(&e)), 0);
    EXPECT_NE(static_cast<void *>(e), static_cast<void *>(t));
    EXPECT_EQ(e->extra(), 7);
    EXPECT_EQ(t->refs_.get(), 2);
    EXPECT_EQ(e->dnref(), 1); /* one count per object */
    EXPECT_EQ(t->dnref(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

namespace {

/* Two interfaces as two bases: the IExtra pointer is not the object's
 * address, so handing out the wrong base is seen by calling through it. */
class Both final : public IThing, public IExtra {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // vo__getifc matches iid against the listed ids. The expected pointers in the test below
        // show that the base-object id resolves through IThing, which is needed because Both holds
        // two IVoObj bases.
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IThing>, VoIfc<IID_THING, IThing>,
                          VoIfc<IID_EXTRA, IExtra>>(this, iid, out);
    }
    int value() override { return 42; }
    int extra() override { return 7; }
    virtual ~Both() = default;
};

} // namespace

// Each successful lookup must add one reference and hand out exactly the named base's address.
// Failures must return BRERR_NOENT, leave out alone and keep the count. refs tracks the expected
// count, starting from the creator's 1.
TEST(VoObj, GetifcHelperHandsOutTheNamedBase)
{
    Both *b = new Both;
    struct {
        unsigned iid;
        int rc;
        void *want; /* the pointer expected in out, for rc 0 */
    } cases[] = {
        {VOTYPE_IID_IVOOBJ, 0, static_cast<IVoObj *>(static_cast<IThing *>(b))},
        {IID_THING, 0, static_cast<IThing *>(b)},
        {IID_EXTRA, 0, static_cast<IExtra *>(b)},
        {VOTYPE_IID_IVOSTREAM, BRERR_NOENT, nullptr},
        {0, BRERR_NOENT, nullptr},
    };
    int refs = 1;
    for (auto &c : cases) {
        // Preloads out with an address no lookup would return, so a write on failure is detected.
        void *out = &refs;
        EXPECT_EQ(b->getifc(c.iid, &out), c.rc) << std::hex << c.iid;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.want) << std::hex << c.iid;
            refs++;
        } else {
            EXPECT_EQ(out, &refs) << std::hex << c.iid;
        }
        EXPECT_EQ(b->refs_.get(), refs) << std::hex << c.iid;
    }
    void *p = nullptr;
    ASSERT_EQ(b->getifc(IID_EXTRA, &p), 0);
    // Calling through the returned pointers means a wrong base would reach the wrong virtual
    // table.
    EXPECT_EQ(static_cast<IExtra *>(p)->extra(), 7);
    ASSERT_EQ(b->getifc(IID_THING, &p), 0);
    EXPECT_EQ(static_cast<IThing *>(p)->value(), 42);
    // The two lookups above each added a reference.
    refs += 2;
    // A null out is refused with BRERR_INVAL and takes no reference, as the next check confirms.
    EXPECT_EQ(b->getifc(IID_THING, nullptr), BRERR_INVAL);
    EXPECT_EQ(b->refs_.get(), refs);
    // With refs at 6 this loop calls dnref five times, leaving the creator's count, so the final
    // dnref must report 0.
    while (refs-- > 1)
        b->dnref();
    EXPECT_EQ(b->dnref(), 0);
}

// Traces the count through every VoRef path. retain adds one, a move transfers without adding, and
// query adds one only on success. out() releases what was held, the raw-pointer constructor adopts
// without adding, release hands back without dropping, and reset drops.
TEST(VoRef, EveryPathGivesBackItsReference)
{
    g_destroyed = 0;
    Thing *t = new Thing;
    {
        VoRef<IThing> a = VoRef<IThing>::retain(t);
        EXPECT_EQ(t->refs_.get(), 2);
        VoRef<IThing> b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b->value(), 42);
        VoRef<IExtra> e;
        EXPECT_EQ(e.query(b.get(), 0x10000999), BRERR_NOENT);
        EXPECT_FALSE(e);
        ASSERT_EQ(e.query(b.get(), IID_EXTRA), 0);
        EXPECT_EQ(e->extra(), 7);
        EXPECT_EQ(t->refs_.get(), 3);
        /* out() gives back what was held before the slot is filled. */
        IThing **slot = b.out();
        EXPECT_EQ(*slot, nullptr);
        // The count fell from 3 to 2 because out() released b's reference.
        EXPECT_EQ(t->refs_.get(), 2);
        // A null source is refused with BRERR_INVAL, and the count drops from 2 to 1, so query
        // releases e's earlier reference even when it fails.
        EXPECT_EQ(e.query(static_cast<IThing *>(nullptr), IID_EXTRA), BRERR_INVAL);
        EXPECT_EQ(t->refs_.get(), 1);
    }
    // Leaving the scope changes nothing, because a, b and e were all already empty.
    EXPECT_EQ(t->refs_.get(), 1);
    VoRef<IThing> last(t); /* adopts the creator's reference */
    // release gives up ownership without a dnref, so nothing is destroyed yet.
    IThing *handed = last.release();
    EXPECT_EQ(handed, t);
    EXPECT_EQ(g_destroyed, 0);
    // reset with a pointer adopts it as the constructor does. The empty reset then drops the last
    // count and runs the destructor.
    last.reset(handed);
    last.reset();
    EXPECT_EQ(g_destroyed, 1);
}

namespace {

/* Made by vo__make: init fails when asked, and counts what it made. */
class Made final : public IVoObj {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    // Lets the test choose init's result. vo__make forwards its trailing arguments here, as value_
    // shows.
    int init(int rc, int value)
    {
        value_ = value;
        return rc;
    }
    int value_ = 0;
    virtual ~Made() { g_destroyed++; }
};

} // namespace

// A failing init must destroy the new object and null the output. A succeeding one hands out the
// object with one reference. A null output gives BRERR_INVAL with nothing built, since g_destroyed
// reaches only 2.
TEST(VoMake, HandsOutOnlyWhatInitCompleted)
{
    g_destroyed = 0;
    // A non-null sentinel, so the failure path is seen clearing it.
    Made *m = reinterpret_cast<Made *>(0x1);
    EXPECT_EQ(vo__make(&m, (int)BRERR_IO, 5), BRERR_IO);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(g_destroyed, 1);
    ASSERT_EQ(vo__make(&m, 0, 5), 0);
    EXPECT_EQ(m->value_, 5);
    EXPECT_EQ(m->refs_.get(), 1);
    EXPECT_EQ(vo__make<Made>(nullptr, 0, 5), BRERR_INVAL);
    m->dnref();
    EXPECT_EQ(g_destroyed, 2);
}

TEST(VoObj, CountsStayRightAcrossThreads)
{
    g_destroyed = 0;
    Thing *t = new Thing;
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([t] {
            for (int j = 0; j < 100000; j++) {
                t->upref();
                t->dnref();
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(t->refs_.get(), 1);
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(t->dnref(), 0);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(VoType, PlainAndObjectTypes)
{
    // votype__isObject accepts an interface id and rejects a plain value type. votype__isNumber
    // accepts VOTYPE_INT32 and rejects VOTYPE_BIN16.
    EXPECT_TRUE(votype__isObject(VOTYPE_IID_IVOMAP));
    EXPECT_FALSE(votype__isObject(VOTYPE_CSTR));
    EXPECT_TRUE(votype__isNumber(VOTYPE_INT32));
    EXPECT_FALSE(votype__isNumber(VOTYPE_BIN16));
}
