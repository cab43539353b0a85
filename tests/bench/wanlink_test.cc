/* The WAN benchmark's line model (bench/wanlink.h), driven with made-up
 * times: when packets are due, what a full queue drops, and what the slots
 * hold. */
#include <gtest/gtest.h>

#include <vector>

#include "bench/wanlink.h"
#include "core/voobj.h"

namespace {

const int64_t kMs = 1000000;

/* 100 Mbit/s: 1,250 bytes take 100 us on the line. */
WanLinkConfig line(int64_t queueBytes = 625000, size_t slots = 64)
{
    WanLinkConfig c;
    c.delayNs = 25 * kMs;
    c.rateBitsPerSec = 100000000;
    c.queueBytes = queueBytes;
    c.slots = slots;
    return c;
}

std::vector<uint8_t> packet(size_t len, uint8_t fill)
{
    return std::vector<uint8_t>(len, fill);
}

TEST(WanLink, PacketsAreDueAfterTheirLineTimeAndTheDelayInOrder)
{
    WanLink link;
    ASSERT_EQ(link.init(line()), 0);
    EXPECT_EQ(link.nextDue(), -1);
    auto a = packet(1250, 'a'), b = packet(1250, 'b');
    ASSERT_EQ(link.offer(0, a.data(), a.size()), 0);
    ASSERT_EQ(link.offer(0, b.data(), b.size()), 0);   // waits for a's 100 us
    EXPECT_EQ(link.nextDue(), 25 * kMs + 100000);
    size_t len = 0;
    EXPECT_EQ(link.due(25 * kMs + 99999, &len), nullptr);
    const uint8_t *p = link.due(25 * kMs + 100000, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 1250u);
    EXPECT_EQ(p[0], 'a');
    link.pop();
    EXPECT_EQ(link.nextDue(), 25 * kMs + 200000);
    p = link.due(30 * kMs, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 'b');
    link.pop();
    EXPECT_EQ(link.held(), 0u);
    // An idle line starts the next packet at once.
    ASSERT_EQ(link.offer(40 * kMs, a.data(), 125), 0);
    EXPECT_EQ(link.nextDue(), 40 * kMs + 10000 + 25 * kMs);
}

TEST(WanLink, AFullQueueDropsTheTailUntilTheLineDrainsIt)
{
    WanLink link;
    ASSERT_EQ(link.init(line(3000)), 0);
    auto p = packet(1000, 'x');
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(link.offer(0, p.data(), p.size()), 0) << i;
    EXPECT_EQ(link.backlogBytes(0), 3000);
    EXPECT_EQ(link.offer(0, p.data(), p.size()), BRERR_NOSPACE);
    EXPECT_EQ(link.counts().dropped, 1u);
    EXPECT_EQ(link.counts().droppedBytes, 1000u);
    // 80 us later the first packet is out: room for one more.
    EXPECT_EQ(link.backlogBytes(80000), 2000);
    EXPECT_EQ(link.offer(80000, p.data(), p.size()), 0);
    EXPECT_EQ(link.counts().packets, 4u);
    EXPECT_EQ(link.counts().bytes, 4000u);
    // The dropped packet took no place on the line.
    EXPECT_EQ(link.held(), 4u);
}

TEST(WanLink, SlotsBoundWhatIsInFlightAndWrapAround)
{
    WanLink link;
    ASSERT_EQ(link.init(line(1 << 20, 4)), 0);
    auto p = packet(40, 0);
    for (int round = 0; round < 3; round++) {
        int64_t t = round * 100 * kMs;
        for (uint8_t i = 0; i < 4; i++) {
            p[0] = i;
            ASSERT_EQ(link.offer(t, p.data(), p.size()), 0);
        }
        EXPECT_EQ(link.offer(t, p.data(), p.size()), BRERR_NOSPACE);
        size_t len = 0;
        for (uint8_t i = 0; i < 4; i++) {
            const uint8_t *got = link.due(t + 50 * kMs, &len);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got[0], i);
            link.pop();
        }
        EXPECT_EQ(link.due(t + 50 * kMs, &len), nullptr);
    }
    EXPECT_EQ(link.counts().dropped, 3u);
}

TEST(WanLink, RefusesBadPacketsAndConfigurations)
{
    WanLink link;
    ASSERT_EQ(link.init(line()), 0);
    auto big = packet(WANLINK_PACKET_MAX + 1, 0);
    EXPECT_EQ(link.offer(0, big.data(), big.size()), BRERR_RANGE);
    EXPECT_EQ(link.offer(0, big.data(), 0), BRERR_RANGE);
    EXPECT_EQ(link.offer(0, big.data(), WANLINK_PACKET_MAX), 0);
    EXPECT_EQ(link.counts().tooBig, 2u);

    struct Case {
        const char *what;
        WanLinkConfig cfg;
    } cases[] = {
        {"no slots", line(1000, 0)},
        {"too many slots", line(1000, WANLINK_SLOTS_MAX + 1)},
        {"negative queue", line(-1)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(link.init(c.cfg), BRERR_INVAL) << c.what;
    WanLinkConfig cfg = line();
    cfg.rateBitsPerSec = 0;
    EXPECT_EQ(link.init(cfg), BRERR_INVAL);
    cfg = line();
    cfg.delayNs = -1;
    EXPECT_EQ(link.init(cfg), BRERR_INVAL);
}

} // namespace
