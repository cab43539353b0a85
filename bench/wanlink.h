/* One direction of the emulated wide-area link the WAN benchmark's relay
 * (bench/wanrelay.cc) plays between two network namespaces: a router's
 * drop-tail queue in front of a line of a fixed rate, then a fixed
 * propagation delay.
 *
 * A packet offered at time T starts on the line when the packets before it
 * are out (at T, or when the line comes free), takes its size in bits at
 * the line's rate to send, and is due at the far end the propagation delay
 * after its last bit left. A packet that finds more than the queue's cap of
 * bytes still waiting for the line is dropped, as a router's full buffer
 * drops it; so is one when every slot holds a packet in flight. Packets
 * leave in the order they came (one line, one delay).
 *
 * Time is a number of nanoseconds the caller passes in (a monotonic clock
 * in the relay, made-up times in tests): nothing here reads a clock. Not
 * thread-safe: the relay's one thread owns both directions. */
#ifndef QB_BENCH_WANLINK_H
#define QB_BENCH_WANLINK_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#define WANLINK_PACKET_MAX 2048   /* the largest packet a slot holds (MTU 1500 fits) */
#define WANLINK_SLOTS_MAX 65536   /* slots a direction may be given */
#define WANLINK_NS_PER_SEC 1000000000LL

struct WanLinkConfig {
    int64_t delayNs = 25 * 1000000LL;    /* one-way propagation delay */
    int64_t rateBitsPerSec = 100000000;  /* the line's rate */
    int64_t queueBytes = 625000;         /* the router's buffer: drop-tail above it */
    size_t slots = 8192;                 /* packets held at most (queued and in flight) */
};

struct WanLinkCounts {
    uint64_t packets = 0;     /* taken to be sent */
    uint64_t bytes = 0;
    uint64_t dropped = 0;     /* the queue was full (or every slot in use) */
    uint64_t droppedBytes = 0;
    uint64_t tooBig = 0;      /* larger than WANLINK_PACKET_MAX: refused */
};

class WanLink {
public:
    /* Takes the configuration and makes the slots. BRERR_INVAL for a
     * negative delay, a rate below 1 bit/s, a negative queue, or slots
     * outside 1..WANLINK_SLOTS_MAX; BRERR_NOMEM when the slots cannot be
     * made. A link already in use starts empty again. */
    int init(const WanLinkConfig &cfg);

    /* A packet of `len` bytes seen at `nowNs` (times never go back): 0 when
     * taken, BRERR_NOSPACE when dropped because the queue or the slots are
     * full, BRERR_RANGE when larger than WANLINK_PACKET_MAX (or empty).
     * Either way nothing is kept of a packet not taken. */
    int offer(int64_t nowNs, const uint8_t *data, size_t len);

    /* When the oldest packet is due at the far end, or -1 with none held. */
    int64_t nextDue() const;

    /* The oldest packet when it is due at `nowNs` (its bytes stay valid
     * until pop), else nullptr. */
    const uint8_t *due(int64_t nowNs, size_t *len) const;

    /* Lets the oldest packet go (after it was written, or failed to be). */
    void pop();

    /* Bytes still waiting for the line at `nowNs`, the one being sent
     * included. */
    int64_t backlogBytes(int64_t nowNs) const;

    size_t held() const { return count_; }
    const WanLinkCounts &counts() const { return counts_; }

private:
    struct Slot {
        int64_t dueNs;
        uint32_t len;
        uint8_t data[WANLINK_PACKET_MAX];
    };
    WanLinkConfig cfg_;
    std::unique_ptr<Slot[]> slots_;
    size_t head_ = 0;          /* the oldest packet */
    size_t count_ = 0;
    int64_t lineFreeNs_ = 0;   /* when the last packet taken has left the line */
    WanLinkCounts counts_;
};

#endif
