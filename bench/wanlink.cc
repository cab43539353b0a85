/* One direction of the emulated link: see wanlink.h. */
#include "bench/wanlink.h"

#include <string.h>

#include <new>

#include "core/voobj.h"

int WanLink::init(const WanLinkConfig &cfg)
{
    // A refused configuration returns here, before the slots, counters or line time change.
    if (cfg.delayNs < 0 || cfg.rateBitsPerSec < 1 || cfg.queueBytes < 0 || cfg.slots < 1 ||
        cfg.slots > WANLINK_SLOTS_MAX)
        return BRERR_INVAL;
    slots_.reset(new (std::nothrow) Slot[cfg.slots]);
    if (!slots_)
        return BRERR_NOMEM;
    cfg_ = cfg;
    head_ = count_ = 0;
    lineFreeNs_ = 0;
    counts_ = WanLinkCounts();
    return 0;
}

int64_t WanLink::backlogBytes(int64_t nowNs) const
{
    if (lineFreeNs_ <= nowNs)
        return 0;
    /* Whole bits still to send; the product stays far below 2^63 for any
     * backlog the cap lets build up. */
    __int128 bits = (__int128)(lineFreeNs_ - nowNs) * cfg_.rateBitsPerSec / WANLINK_NS_PER_SEC;
    // Partial bytes round up: 120000 ns left at 100 Mbit/s is 12000 bits, so 1500 bytes.
    return (int64_t)((bits + 7) / 8);
}

int WanLink::offer(int64_t nowNs, const uint8_t *data, size_t len)
{
    if (len == 0 || len > WANLINK_PACKET_MAX) {
        counts_.tooBig++;
        return BRERR_RANGE;
    }
    // The bytes still waiting plus this packet must fit queueBytes; a link with no slots drops
    // every packet.
    if (!slots_ || count_ == cfg_.slots || backlogBytes(nowNs) + (int64_t)len > cfg_.queueBytes) {
        counts_.dropped++;
        counts_.droppedBytes += len;
        return BRERR_NOSPACE;
    }
    int64_t start = lineFreeNs_ > nowNs ? lineFreeNs_ : nowNs;
    // Serialisation time: 1500 bytes at 100 Mbit/s take 120000 ns. The 128-bit product keeps
    // len*8*1e9 from overflowing.
    int64_t sendNs = (int64_t)((__int128)len * 8 * WANLINK_NS_PER_SEC / cfg_.rateBitsPerSec);
    lineFreeNs_ = start + sendNs;
    // The ring's tail: the slot just after the newest held packet.
    Slot &s = slots_[(head_ + count_) % cfg_.slots];
    // Due one propagation delay after its last bit leaves, so due times never decrease and the
    // ring stays in due order.
    s.dueNs = lineFreeNs_ + cfg_.delayNs;
    s.len = (uint32_t)len;
    memcpy(s.data, data, len);
    count_++;
    counts_.packets++;
    counts_.bytes += len;
    return 0;
}

int64_t WanLink::nextDue() const
{
    return count_ ? slots_[head_].dueNs : -1;
}

const uint8_t *WanLink::due(int64_t nowNs, size_t *len) const
{
    // Only the head is checked, because no later packet is due earlier.
    if (!count_ || slots_[head_].dueNs > nowNs)
        return nullptr;
    *len = slots_[head_].len;
    return slots_[head_].data;
}

void WanLink::pop()
{
    if (!count_)
        return;
    head_ = (head_ + 1) % cfg_.slots;
    count_--;
}
