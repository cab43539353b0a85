/*
 * Tests the process-wide root slot and the version parser. An empty slot answers BRERR_NOENT
 * without touching the out pointer, and a set slot holds its own reference and hands out another.
 * vovfs__parseVersion fills four fields from text and logs bad characters.
 */
#include "vfs/voroot.h"

#include <gtest/gtest.h>

#include "core/vostr.h"
#include "tests/testutil.h"

TEST(VoRoot, EmptySlotAnswersNoentAndLeavesOut)
{
    IVoObj *marker = reinterpret_cast<IVoObj *>(0x1234);
    IVoObj *out = marker;
    EXPECT_EQ(voroot__get(&out), BRERR_NOENT);
    EXPECT_EQ(out, marker);
}

TEST(VoRoot, SetKeepsAReferenceAndGetHandsOneOut)
{
    VoRef<VoStrHeap> s;
    ASSERT_EQ(VoStrHeap__new(s.out(), "root"), 0);
    IVoObj *root = static_cast<IVoStr *>(s.get());
    ASSERT_EQ(voroot__set(root), 0);
    VoRef<IVoObj> out;
    ASSERT_EQ(voroot__get(out.out()), 0);
    EXPECT_EQ(out.get(), root);
    out.reset();
    ASSERT_EQ(voroot__set(nullptr), 0);
    EXPECT_EQ(voroot__get(out.out()), BRERR_NOENT);
    /* The slot let its reference go: ours is the last. */
    EXPECT_EQ(s.release()->dnref(), 0);
}

TEST(VoVersion, Table)
{
    struct Case {
        const char *text;
        uint32_t v[4];
        bool invalid;
    } cases[] = {
        {"4.5.5.27", {4, 5, 5, 27}, false},
        {"Firmware version 3.1", {3, 1, 0, 0}, false},
        {"3_2", {3, 2, 0, 0}, false},
        {"3.x", {3, 0, 0, 0}, true},
        {"1.2.3.4.5", {1, 2, 3, 4}, false},
        {"", {0, 0, 0, 0}, false},
        {"2.9.1 ", {0, 0, 0, 0}, false},
        {"9.8-beta", {9, 8, 0, 0}, true},
    };
    for (const Case &c : cases) {
        LogCapture log;
        uint32_t v[4] = {9, 9, 9, 9};
        EXPECT_EQ(vovfs__parseVersion(c.text, v), 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(v[i], c.v[i]) << c.text << " field " << i;
        // Parsing returns 0 in every case. Only an invalid character, as in "3.x" or "9.8-beta",
        // adds the warning, and fields parsed before it are kept.
        EXPECT_EQ(log.contains("Invalid character in version"), c.invalid) << c.text;
        EXPECT_TRUE(log.contains("Parsed Version")) << c.text;
    }
    uint32_t v[4] = {1, 1, 1, 1};
    EXPECT_EQ(vovfs__parseVersion(nullptr, v), 0);
    EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0u);
}
