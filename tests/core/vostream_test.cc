/*
 * Tests the generic stream helpers against ScriptStream, a fake whose reads and writes follow a
 * queue of scripted results. VoStream__sendTo and its Ex and WithProgress forms copy in chunks of
 * at most 128 KiB. They retry would-block results, finish short writes, give up on a stalled
 * source or a destination that takes nothing, report the bytes written so far on failure, and log
 * statistics. VoStream__writev either collates small vectors into one write or writes large ones
 * separately, and the C adapters pass calls through to the stream.
 */
#include "core/vostream.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/brlog.h"
#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

/* A stream with scripted results. As a source it serves `data` in reads of
 * at most the asked size; a queued result (negative, or the marker kServe)
 * is answered first. As a destination it records every write's size and
 * bytes, again answering queued results first. */
class ScriptStream final : public IVoStream {
public:
    // A value the scripts use only as a marker, meaning "serve normally"; it is never returned as
    // a result.
    static constexpr int kServe = 1 << 30;
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        // Only the object and stream interfaces are answered, and each success takes a reference
        // just as a real object does.
        if (iid == VOTYPE_IID_IVOOBJ || iid == VOTYPE_IID_IVOSTREAM) {
            upref();
            *out = static_cast<IVoStream *>(this);
            return 0;
        }
        return BRERR_NOENT;
    }
    int read(void *buf, unsigned len) override
    {
        reads.push_back(len);
        // Runs before the scripted result is taken, so a test can advance a clock on every read
        // attempt, including ones that fail.
        if (onRead)
            onRead();
        if (!readScript.empty()) {
            int r = readScript.front();
            readScript.pop_front();
            if (r != kServe)
                return r;
        }
        // Serves at most what was asked from what is left; once data is used up this returns 0,
        // which the copy loop treats as end of input.
        size_t n = std::min<size_t>(len, data.size() - rpos);
        memcpy(buf, data.data() + rpos, n);
        rpos += n;
        return (int)n;
    }
    int write(const void *buf, unsigned len) override
    {
        writes.push_back(len);
        if (onWrite)
            onWrite();
        int n = (int)len;
        if (!writeScript.empty()) {
            int r = writeScript.front();
            writeScript.pop_front();
            if (r != kServe) {
                // A scripted zero or negative result is returned unchanged, and a positive one
                // smaller than len becomes a short write.
                if (r <= 0)
                    return r;
                n = std::min(n, r); /* a short write */
            }
        } else if (maxWrite > 0) {
            n = std::min(n, maxWrite);
        }
        out.append(static_cast<const char *>(buf), (size_t)n);
        return n;
    }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override
    {
        syncs++;
        return 0;
    }
    int close() override { return 0; }
    // Sends through the generic read/write loop under test.
    int64_t sendTo(IVoStream *dst, int64_t length) override { return VoStream__sendTo(this, dst, length); }
    virtual ~ScriptStream() {}

    std::string data;
    size_t rpos = 0;
    std::deque<int> readScript, writeScript;
    std::vector<unsigned> reads, writes;
    std::string out;
    int maxWrite = 0;
    int syncs = 0;
    std::function<void()> onRead, onWrite;
};

// Gives bytes that vary with position, so a chunk that is dropped, repeated or misplaced would
// change the compared output.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 251);
    return s;
}

struct Streams {
    VoRef<ScriptStream> src{new ScriptStream};
    VoRef<ScriptStream> dst{new ScriptStream};
};

} // namespace

// Each read asks for min(131072, bytes still wanted). For 300000 of 400000: 131072, 131072, then
// 300000 - 262144 = 37856. With length -1, reads continue until one returns 0, which is why 131072
// bytes of data take two reads and an empty source takes one.
TEST(SendTo, CopiesInChunksOf128KiB)
{
    struct {
        size_t have;
        int64_t length;
        std::vector<unsigned> reads;
        int64_t result;
    } cases[] = {
        {400000, 300000, {131072, 131072, 37856}, 300000},
        {300000, -1, {131072, 131072, 131072, 131072}, 300000},
        {131072, -1, {131072, 131072}, 131072},
        {0, -1, {131072}, 0},
        {10, 100, {100, 90}, 10},
    };
    for (auto &c : cases) {
        Streams s;
        s.src->data = pattern(c.have);
        EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), c.length), c.result) << c.have;
        EXPECT_EQ(s.src->reads, c.reads) << c.have;
        EXPECT_EQ(s.dst->out, s.src->data.substr(0, (size_t)c.result));
    }
}

// A zero length returns at once, before any read and before the statistics logging.
TEST(SendTo, ZeroLengthReadsNothingAndLogsNothing)
{
    LogCapture log;
    Streams s;
    s.src->data = "abc";
    EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), 0), 0);
    EXPECT_TRUE(s.src->reads.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(SendTo, LogsStatisticsAtVerbose)
{
    LogCapture log;
    Streams s;
    s.src->data = pattern(200000);
    EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), -1), 200000);
    EXPECT_TRUE(log.contains("SENDTO|16|USING read/write loop to send -1 bytes"));
    EXPECT_TRUE(log.contains("SENDTO|16|read/write loop sent 200000 bytes in"));
    // nreads counts only reads that returned data, since the third read, which returned 0, is not
    // counted; 200000 / 2 gives avgreads 100000.
    EXPECT_TRUE(log.contains("SENDTO|16|    nreads:    2\n"));
    EXPECT_TRUE(log.contains("SENDTO|16|    nwrites:   2\n"));
    EXPECT_TRUE(log.contains("SENDTO|16|    totread:   200000\n"));
    EXPECT_TRUE(log.contains("SENDTO|16|    avgreads:  100000\n"));
}

// The written count must match what reached the destination even when the call fails. The fourth
// case writes a full 131072, then a short 1000, then hits an error, leaving 132072.
TEST(SendTo, FailuresAreReportedEvenAfterSomeBytes)
{
    struct {
        std::deque<int> readScript, writeScript;
        int64_t result, written;
        const char *logged;
    } cases[] = {
        {{BRERR_IO}, {}, BRERR_IO, 0, "SENDTO|1|Failed to read src @ 0 in 0ms: -8 I/O Error"},
        {{ScriptStream::kServe, BRERR_NOFILE}, {}, BRERR_NOFILE, 131072, "Failed to read src @ 131072"},
        {{}, {BRERR_CONNRESET}, BRERR_CONNRESET, 0, "SENDTO|1|Failed to write dst @ 0 in 0ms: -35 Connection Reset"},
        {{}, {ScriptStream::kServe, 1000, BRERR_IO}, BRERR_IO, 132072, "Failed to write dst @ 132072"},
    };
    for (auto &c : cases) {
        FakeClock clock;
        LogCapture log;
        Streams s;
        s.src->data = pattern(400000);
        s.src->readScript = c.readScript;
        s.dst->writeScript = c.writeScript;
        int64_t written = -1;
        EXPECT_EQ(VoStream__sendToEx(s.src.get(), s.dst.get(), -1, nullptr, nullptr, &written), c.result);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(s.dst->out.size(), (size_t)c.written);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        // A failed copy leaves nothing that stops a later zero-length call from returning 0.
        EXPECT_EQ(VoStream__sendToWithProgress(s.src.get(), s.dst.get(), 0, nullptr, nullptr), 0);
    }
}

TEST(SendTo, ShortWritesAreCompleted)
{
    // Each 131072-byte chunk needs several 50000-byte writes; the loop keeps writing the rest of
    // the chunk until all of it is taken.
    Streams s;
    s.src->data = pattern(300000);
    s.dst->maxWrite = 50000;
    EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), -1), 300000);
    EXPECT_EQ(s.dst->out, s.src->data);
}

TEST(SendTo, WouldBlockIsRetriedAfterWaiting)
{
    Streams s;
    s.src->data = pattern(200000);
    // The scripted -2 and -11 results, like the zero-byte writes, are retried after a wait rather
    // than ending the copy, and all 200000 bytes still arrive in order.
    s.src->readScript = {-2, -11, ScriptStream::kServe, -2};
    s.dst->writeScript = {-11, ScriptStream::kServe, -2, 0, 0};
    EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), -1), 200000);
    EXPECT_EQ(s.dst->out, s.src->data);
}

TEST(SendTo, StalledSourceGivesUpWithTimedOut)
{
    FakeClock clock;
    Streams s;
    s.src->data = pattern(200000);
    /* The first chunk moves, then the source blocks forever while the
     * clock runs 10 s per try. */
    s.src->readScript = {ScriptStream::kServe};
    for (int i = 0; i < 100; i++)
        s.src->readScript.push_back(BRERR_AGAIN);
    // Each read attempt moves the fake clock 10 s, so the wait limit is reached after a fixed
    // number of attempts rather than in real time.
    s.src->onRead = [&] { clock.advance(10000); };
    int64_t written = 0;
    EXPECT_EQ(VoStream__sendToEx(s.src.get(), s.dst.get(), -1, nullptr, nullptr, &written), BRERR_TIMEDOUT);
    EXPECT_EQ(written, 131072);
    /* one read that moved, six that waited (0..50 s), the one at 60 s */
    EXPECT_EQ(s.src->reads.size(), 1u + 6u + 1u);
}

TEST(SendTo, DestinationTakingNothingEndsWithIoError)
{
    Streams s;
    s.src->data = pattern(1000);
    // Every write accepts nothing; the loop gives up after VOSTREAM_COPY_ZERO_WRITES such writes
    // in a row with BRERR_IO.
    s.dst->maxWrite = 0;
    for (int i = 0; i < 1000; i++)
        s.dst->writeScript.push_back(0);
    int64_t written = -1;
    EXPECT_EQ(VoStream__sendToEx(s.src.get(), s.dst.get(), -1, nullptr, nullptr, &written), BRERR_IO);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(s.dst->writes.size(), (size_t)VOSTREAM_COPY_ZERO_WRITES);
}

TEST(SendTo, ProgressCallbackSeesTotalsAndCanStop)
{
    struct Seen {
        std::vector<int64_t> totals;
        int stopAfter;
    };
    // Records each running total; a nonzero return stops the copy. A stopAfter of -1 never equals
    // the count, so the first case runs to the end.
    auto cb = [](const vostream_progress_s *p) -> int {
        auto *seen = static_cast<Seen *>(p->user);
        seen->totals.push_back(p->written);
        return (int)seen->totals.size() == seen->stopAfter;
    };
    {
        Streams s;
        s.src->data = pattern(300000);
        Seen seen{{}, -1};
        EXPECT_EQ(VoStream__sendToWithProgress(s.src.get(), s.dst.get(), -1, cb, &seen), 300000);
        EXPECT_EQ(seen.totals, (std::vector<int64_t>{131072, 262144, 300000}));
    }
    {
        LogCapture log;
        Streams s;
        s.src->data = pattern(300000);
        Seen seen{{}, 1};
        int64_t written = 0;
        // Stopping after the first chunk returns BRERR_CANCELED and reports the 131072 bytes
        // already written.
        EXPECT_EQ(VoStream__sendToEx(s.src.get(), s.dst.get(), -1, cb, &seen, &written), BRERR_CANCELED);
        EXPECT_EQ(written, 131072);
        EXPECT_EQ(s.dst->out.size(), 131072u);
        EXPECT_TRUE(log.contains("SENDTO|2|read/write loop break!"));
    }
}

TEST(SendTo, SourceClaimingMoreThanAskedIsAnError)
{
    Streams s;
    s.src->data = pattern(100);
    // A read that claims 200000 bytes when at most 131072 were asked is treated as an I/O error
    // before anything is written.
    s.src->readScript = {200000};
    EXPECT_EQ(VoStream__sendTo(s.src.get(), s.dst.get(), -1), BRERR_IO);
    EXPECT_TRUE(s.dst->out.empty());
}

// 100 and 200 bytes go out as one 300-byte write rather than two; a vector count of zero writes
// nothing and returns 0.
TEST(Writev, SmallVectorsAreCollatedIntoOneWrite)
{
    LogCapture log;
    Streams s;
    std::string a = pattern(100), b = pattern(200);
    struct iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(VoStream__writev(s.dst.get(), v, 2), 300);
    EXPECT_EQ(s.dst->writes, std::vector<unsigned>{300});
    EXPECT_EQ(s.dst->out, a + b);
    EXPECT_TRUE(log.contains("WRITEV|34|Calling Send on Collated - Length 300:"));
    EXPECT_EQ(VoStream__writev(s.dst.get(), v, 0), 0);
}

// 3000-byte vectors are each written separately. A short write stops at once and returns the bytes
// written, an error on the first write returns that error, and an error after a full first write
// returns the 3000 bytes that did go out, with the failure logged.
TEST(Writev, LargeVectorsAreWrittenOneByOne)
{
    std::string a = pattern(3000), b = pattern(3000);
    struct iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    {
        Streams s;
        EXPECT_EQ(VoStream__writev(s.dst.get(), v, 2), 6000);
        EXPECT_EQ(s.dst->writes, (std::vector<unsigned>{3000, 3000}));
    }
    {
        LogCapture log;
        Streams s;
        s.dst->writeScript = {1000};
        EXPECT_EQ(VoStream__writev(s.dst.get(), v, 2), 1000);
        EXPECT_EQ(s.dst->writes, std::vector<unsigned>{3000});
        EXPECT_TRUE(log.contains("BRSOCK|16|Short write in simulated writev (0): 1000 != 3000"));
    }
    {
        Streams s;
        s.dst->writeScript = {BRERR_CONNRESET};
        EXPECT_EQ(VoStream__writev(s.dst.get(), v, 2), BRERR_CONNRESET);
    }
    {
        LogCapture log;
        Streams s;
        s.dst->writeScript = {ScriptStream::kServe, -35};
        EXPECT_EQ(VoStream__writev(s.dst.get(), v, 2), 3000);
        EXPECT_TRUE(log.contains("BRSOCK|1|Stream write failed: -35!"));
    }
}

TEST(CAdapters, CallTheStream)
{
    Streams s;
    s.src->data = "hello";
    char buf[8];
    EXPECT_EQ(VoStream__read(static_cast<IVoStream *>(s.src.get()), buf, 8), 5);
    EXPECT_EQ(VoStream__write(static_cast<IVoStream *>(s.dst.get()), "xyz", 3), 3);
    EXPECT_EQ(s.dst->out, "xyz");
    // The write adapter refuses a null stream with BRERR_INVAL instead of calling through it.
    EXPECT_EQ(VoStream__write(nullptr, "xyz", 3), BRERR_INVAL);
}
