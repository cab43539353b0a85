/*
 * Tests VoMemStream, an in-memory stream over an owned, borrowed or caller-supplied buffer that
 * can grow up to a limit, serve positional reads and writes, and stage writes in front of another
 * stream. Sink is a scripted IVoStream that records each write length and can cap or fail
 * individual writes, so the tests can watch how the stage batches, flushes and retries. make
 * builds through vo__make to reach the concrete class, while fromFactory goes through
 * VoMemStream__new and the interface. kGrowing and kStage are the two common flag sets.
 */
#include "core/vomemstream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

/* A sink that records each write; queued results are answered first
 * (a positive one caps that write). */
class Sink final : public IVoStream {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *, unsigned) override { return BRERR_INVAL; }
    // Logs each requested length; a queued result of zero or less is returned with nothing taken,
    // and a positive one caps how many bytes this call takes.
    int write(const void *buf, unsigned len) override
    {
        writes.push_back(len);
        int n = (int)len;
        if (!script.empty()) {
            int r = script.front();
            script.pop_front();
            if (r <= 0)
                return r;
            n = std::min(n, r);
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
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }
    virtual ~Sink() {}

    // out holds the bytes accepted, writes the length asked for on each call, script the queued
    // results, and syncs the number of sync calls.
    std::string out;
    std::vector<unsigned> writes;
    std::deque<int> script;
    int syncs = 0;
};

// getBuffer gives the start of the data and its length.
std::string contents(IVoMemStream *s)
{
    char *p = nullptr;
    int n = -1;
    EXPECT_EQ(s->getBuffer(&p, &n), 0);
    return std::string(p, (size_t)n);
}

/* The flags most tests use: read and write into an owned buffer that grows. */
const unsigned kGrowing = VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW | VOMEMSTREAM_ALLOC;
/* A write-through stage in front of a sink, over the caller's buffer. */
const unsigned kStage = VOSTREAM_WRITE | VOMEMSTREAM_BORROWED | VOMEMSTREAM_WRITETHROUGH;

VoRef<VoMemStream> make(unsigned flags, void *buffer, uint64_t size, IVoStream *sink = nullptr)
{
    VoRef<VoMemStream> s;
    EXPECT_EQ(vo__make(s.out(), flags, buffer, size, sink), 0);
    return s;
}

VoRef<IVoMemStream> fromFactory(void *buffer, uint64_t size, unsigned flags)
{
    VoRef<IVoMemStream> s;
    EXPECT_EQ(VoMemStream__new(s.out(), buffer, size, flags), 0);
    return s;
}

} // namespace

// Without VOSTREAM_READ or VOSTREAM_WRITE creation fails and out stays null. A stream answers
// IVoObj, IVoStream and IVoSeekableStream with its own pointer, but not IVoFileStream.
TEST(VoMemStream, FactoryNeedsAnAccessBitAndAnswersStreamIds)
{
    VoRef<IVoMemStream> s;
    EXPECT_EQ(VoMemStream__new(s.out(), nullptr, 16, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), BRERR_INVAL);
    EXPECT_EQ(s.get(), nullptr);
    ASSERT_EQ(VoMemStream__new(s.out(), nullptr, 16, kGrowing), 0);
    for (unsigned iid : {VOTYPE_IID_IVOOBJ, VOTYPE_IID_IVOSTREAM, VOTYPE_IID_IVOSEEKABLESTREAM}) {
        VoRef<IVoObj> ifc;
        ASSERT_EQ(ifc.query(s.get(), iid), 0);
        EXPECT_EQ(static_cast<void *>(ifc.get()), static_cast<void *>(s.get()));
    }
    VoRef<IVoObj> none;
    EXPECT_EQ(none.query(s.get(), VOTYPE_IID_IVOFILESTREAM), BRERR_NOENT);
    // A final count of 0 shows every query's reference was balanced.
    EXPECT_EQ(s.release()->dnref(), 0);
}

// The access flags decide which of read and write are allowed; a read-only stream reads its whole
// given size, 7 bytes, then 0.
TEST(VoMemStream, AccessBitsGuardReadAndWrite)
{
    char buf[8] = "abcdefg";
    VoRef<IVoMemStream> ro = fromFactory(buf, 7, VOSTREAM_READ);
    VoRef<IVoMemStream> wo = fromFactory(buf, 7, VOSTREAM_WRITE);
    ASSERT_TRUE(ro && wo);
    EXPECT_EQ(ro->write("x", 1), BRERR_INVAL);
    EXPECT_EQ(wo->read(buf, 1), BRERR_INVAL);
    char got[16];
    /* a read-only stream reads up to its capacity */
    EXPECT_EQ(ro->read(got, 16), 7);
    EXPECT_EQ(ro->read(got, 16), 0);
}

TEST(VoMemStream, ReadsBackWhatWasWritten)
{
    VoRef<IVoMemStream> s = fromFactory(nullptr, 16, kGrowing);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->write("abc", 3), 3);
    char buf[10];
    EXPECT_EQ(s->read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(s->read(buf, 10), 0);
}

// Without VOMEMSTREAM_GROW a write takes only what fits, 4 of 6, and a full buffer answers 0
// rather than an error.
TEST(VoMemStream, FixedBufferTakesWhatFits)
{
    VoRef<IVoMemStream> s =
        fromFactory(nullptr, 4, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOSTREAM_READ | VOSTREAM_WRITE);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->write("abcdef", 6), 4);
    EXPECT_EQ(s->write("gh", 2), 0);
    EXPECT_EQ(contents(s.get()), "abcd");
}

// Growth adds the initial size to what is needed: 20 bytes into 16 gives 20 + 16 = 36, and 40
// bytes in total give 40 + 16 = 56.
TEST(VoMemStream, GrowthAddsTheInitialSize)
{
    VoRef<VoMemStream> s = make(kGrowing, nullptr, 16);
    ASSERT_TRUE(s);
    std::string twenty(20, 'z');
    EXPECT_EQ(s->write(twenty.data(), 20), 20);
    EXPECT_EQ(s->capacity(), 36u);
    EXPECT_EQ(s->write(twenty.data(), 20), 20);
    EXPECT_EQ(s->capacity(), 40u + 16u);
    EXPECT_EQ(contents(s.get()), twenty + twenty);
}

// A borrowed buffer is used until full; growing copies the data into a new owned buffer and flips
// the flags to owned. The guard byte shows nothing was written past the 8 bytes given.
TEST(VoMemStream, BorrowedBufferIsCopiedOnGrowthAndNeverFreed)
{
    std::vector<char> mine(8, '#');
    mine.push_back('!'); /* a guard byte past the size given */
    VoRef<VoMemStream> s =
        make(VOMEMSTREAM_BORROWED | VOMEMSTREAM_GROW | VOSTREAM_READ | VOSTREAM_WRITE, mine.data(), 8);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->write("12345678", 8), 8);
    EXPECT_EQ(s->data(), mine.data());
    EXPECT_EQ(s->write("9", 1), 1);
    EXPECT_NE(s->data(), mine.data());
    EXPECT_TRUE(s->flags() & VOMEMSTREAM_OWNED);
    EXPECT_FALSE(s->flags() & VOMEMSTREAM_BORROWED);
    EXPECT_EQ(std::string(mine.data(), 9), "12345678!");
    EXPECT_EQ(contents(s.get()), "123456789");
    s.reset(); /* ASan would report freeing `mine` */
}

// Without the borrowed flag, a caller's buffer is still left behind on growth: the data moves to a
// new buffer.
TEST(VoMemStream, CallersBufferWithoutBorrowedFlagIsNotReallocated)
{
    char mine[4];
    VoRef<VoMemStream> s = make(VOMEMSTREAM_GROW | VOSTREAM_READ | VOSTREAM_WRITE, mine, 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->write("abcdefgh", 8), 8);
    EXPECT_NE(s->data(), mine);
    EXPECT_EQ(contents(s.get()), "abcdefgh");
}

// The limit caps growth: 60 bytes give 64 rather than 60 + 16 = 76. A write that would pass the
// limit is refused whole with BRERR_NOSPACE, while 4 bytes fit exactly.
TEST(VoMemStream, GrowthStopsAtTheLimit)
{
    VoRef<VoMemStream> s = make(kGrowing, nullptr, 16);
    ASSERT_TRUE(s);
    s->setLimit(64);
    std::string big(60, 'x');
    EXPECT_EQ(s->write(big.data(), 60), 60);
    EXPECT_EQ(s->capacity(), 64u);
    EXPECT_EQ(s->write(big.data(), 10), BRERR_NOSPACE);
    EXPECT_EQ(s->write(big.data(), 4), 4);
}

// A read/write stream keeps separate read and write positions and seek moves only the read one; a
// bad whence is logged and treated as SEEK_SET. On a write-only stream seek moves the write
// position.
TEST(VoMemStream, SeekMovesTheRightPosition)
{
    LogCapture log;
    VoRef<IVoMemStream> rw = fromFactory(nullptr, 16, kGrowing);
    ASSERT_TRUE(rw);
    rw->write("0123456789", 10);
    char c;
    EXPECT_EQ(rw->read(&c, 1), 1);
    EXPECT_EQ(rw->seek(0, VOSTREAM_SEEK_CUR), 1);
    EXPECT_EQ(rw->seek(5, 7), 5);
    EXPECT_TRUE(log.contains("VOSTRM|2|Invalid whence: 7 -- Setting to SEEK_SET"));
    EXPECT_TRUE(log.contains("VOSTRM|16|Stream is read/write -- just seeking read pointer from 1 to 5 at 7 = 5"));
    EXPECT_EQ(rw->read(&c, 1), 1);
    EXPECT_EQ(c, '5');
    /* the write position did not move: the next write appends */
    rw->write("X", 1);
    EXPECT_EQ(contents(rw.get()), "0123456789X");
    // SEEK_END counts from the capacity, not from the end of the data.
    EXPECT_EQ(rw->seek(0, VOSTREAM_SEEK_END), (int64_t)static_cast<VoMemStream *>(rw.get())->capacity());
    EXPECT_EQ(rw->seek(-1, VOSTREAM_SEEK_SET), BRERR_INVAL);
    // The current position plus INT64_MAX cannot be represented, so the seek fails with
    // BRERR_NOSPACE.
    EXPECT_EQ(rw->seek(INT64_MAX, VOSTREAM_SEEK_CUR), BRERR_NOSPACE);
    /* reading past the data moves nothing */
    EXPECT_EQ(rw->seek(100, VOSTREAM_SEEK_SET), 100);
    EXPECT_EQ(rw->read(&c, 1), 0);

    VoRef<IVoMemStream> wo = fromFactory(nullptr, 16, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOSTREAM_WRITE);
    ASSERT_TRUE(wo);
    wo->write("abcdef", 6);
    EXPECT_EQ(wo->seek(-4, VOSTREAM_SEEK_CUR), 2);
    wo->write("XY", 2);
    /* patching earlier bytes keeps the ones after them */
    EXPECT_EQ(contents(wo.get()), "abXYef");
}

// pread and pwrite leave both positions where they were; a pwrite past the end zero-fills the gap,
// and negative offsets are rejected.
TEST(VoMemStream, PositionalAccessKeepsPositions)
{
    VoRef<IVoMemStream> s = fromFactory(nullptr, 16, kGrowing);
    ASSERT_TRUE(s);
    s->write("0123456789", 10);
    char buf[4] = {};
    EXPECT_EQ(s->pread(buf, 3, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_CUR), 0);
    /* pwrite writes at its offset, not at the write position */
    EXPECT_EQ(s->pwrite("ab", 2, 2), 2);
    EXPECT_EQ(contents(s.get()), "01ab456789");
    EXPECT_EQ(s->write("Z", 1), 1);
    EXPECT_EQ(contents(s.get()), "01ab456789Z");
    /* past the end: the gap reads as zeros and the write position stays */
    EXPECT_EQ(s->pwrite("q", 1, 13), 1);
    EXPECT_EQ(contents(s.get()), std::string("01ab456789Z\0\0q", 14));
    EXPECT_EQ(s->write("W", 1), 1);
    // The write position was 11, so "W" overwrites the first zero byte of the gap; the zero at 12
    // and "q" at 13 remain.
    EXPECT_EQ(contents(s.get()), std::string("01ab456789ZW\0q", 14));
    EXPECT_EQ(s->pwrite("x", 1, -1), BRERR_INVAL);
    EXPECT_EQ(s->pread(buf, 1, -1), BRERR_INVAL);
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_CUR), 0);

    char fixed[4];
    VoRef<VoMemStream> f = make(VOSTREAM_READ | VOSTREAM_WRITE, fixed, 4);
    ASSERT_TRUE(f);
    // A fixed 4-byte buffer takes 2 bytes at offset 2, and nothing at an offset far past the end.
    EXPECT_EQ(f->pwrite("abc", 3, 2), 2);
    EXPECT_EQ(f->pwrite("abc", 3, 1ll << 40), 0);
}

// Numbers are written as decimal text; a null string writes "(null)", and the return is the byte
// count, so -5 gives 2.
TEST(VoMemStream, NumbersAndStrings)
{
    VoRef<IVoMemStream> s = fromFactory(nullptr, 8, kGrowing);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->writeString(nullptr), 6);
    EXPECT_EQ(s->writeI32(-5), 2);
    s->writeU32(4294967295u);
    s->writeI64(INT64_MIN);
    s->writeU64(UINT64_MAX);
    EXPECT_EQ(contents(s.get()), "(null)-54294967295-922337203685477580818446744073709551615");
}

// Through the stage, small writes pile up in the buffer until sync flushes them in one sink write
// and then syncs the sink. A write larger than the buffer flushes what is pending and goes to the
// sink directly.
TEST(VoMemStream, WriteThroughBatchesSmallWritesAndPassesLargeOnes)
{
    VoRef<Sink> sink(new Sink);
    char stack[4096];
    VoRef<VoMemStream> s = make(kStage, stack, sizeof stack, sink.get());
    ASSERT_TRUE(s);
    std::string hundred(100, 'a');
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(s->write(hundred.data(), 100), 100);
    EXPECT_TRUE(sink->writes.empty());
    EXPECT_EQ(s->sync(), 0);
    EXPECT_EQ(sink->writes, std::vector<unsigned>{1000});
    EXPECT_EQ(sink->syncs, 1);

    std::string big(5000, 'b');
    s->write("xyz", 3);
    EXPECT_EQ(s->write(big.data(), 5000), 5000);
    EXPECT_EQ(sink->writes, (std::vector<unsigned>{1000, 3, 5000}));
    EXPECT_EQ(sink->out, std::string(1000, 'a') + "xyz" + big);

    s->write("tail", 4);
    // A write of nothing flushes the pending bytes.
    EXPECT_EQ(s->write(nullptr, 0), 0); /* a flush */
    EXPECT_EQ(sink->out.substr(sink->out.size() - 4), "tail");

    s->write("last", 4);
    s.reset(); /* flushes, releases the sink without syncing it */
    EXPECT_EQ(sink->out.substr(sink->out.size() - 4), "last");
    EXPECT_EQ(sink->syncs, 1);
    // A count of 0 shows the stream released its reference to the sink.
    EXPECT_EQ(sink.release()->dnref(), 0);
}

TEST(VoMemStream, WriteThroughFlushOverflowingTheBuffer)
{
    VoRef<Sink> sink(new Sink);
    char stack[16];
    VoRef<VoMemStream> s = make(kStage, stack, sizeof stack, sink.get());
    ASSERT_TRUE(s);
    s->write("0123456789", 10);
    s->write("abcdefghij", 10); /* does not fit behind: flush first */
    EXPECT_EQ(sink->out, "0123456789");
    s.reset();
    EXPECT_EQ(sink->out, "0123456789abcdefghij");
}

// A sink that takes 4 bytes and then fails makes the flush fail while keeping the untaken 6, which
// the next flush sends and reports.
TEST(VoMemStream, FailedFlushKeepsOnlyWhatTheSinkDidNotTake)
{
    VoRef<Sink> sink(new Sink);
    char stack[16];
    VoRef<VoMemStream> s = make(kStage, stack, sizeof stack, sink.get());
    ASSERT_TRUE(s);
    s->write("0123456789", 10);
    sink->script = {4, BRERR_IO};
    EXPECT_EQ(s->flushStream(), BRERR_IO);
    EXPECT_EQ(sink->out, "0123");
    EXPECT_EQ(s->flushStream(), 6);
    EXPECT_EQ(sink->out, "0123456789");
    /* a failing flush fails the write that needed it */
    s->write("0123456789", 10);
    sink->script = {BRERR_CONNRESET};
    // The flush this write needs fails, and the sink's error is returned; the bytes of this write
    // never reach the sink.
    EXPECT_EQ(s->write("abcdefghij", 10), BRERR_CONNRESET);
    /* would-block results are waited out */
    sink->script = {BRERR_AGAIN, BRERR_TIMEDOUT, 3};
    // BRERR_AGAIN and BRERR_TIMEDOUT are retried, the 3 caps one write, and the empty script then
    // lets the rest through: 3 + 7 = 10.
    EXPECT_EQ(s->flushStream(), 10);
    EXPECT_EQ(sink->out, "01234567890123456789");
    // Positional writes are not offered on a write-through stage.
    EXPECT_EQ(s->pwrite("x", 1, 0), BRERR_UNSUPPORTED);
}

// A sink that takes 0 bytes on every one of 100 queued answers ends the flush with BRERR_IO; the
// data stays and goes out at destruction once the script is empty.
TEST(VoMemStream, SinkThatTakesNothingEndsTheFlush)
{
    VoRef<Sink> sink(new Sink);
    char stack[16];
    VoRef<VoMemStream> s = make(kStage, stack, sizeof stack, sink.get());
    ASSERT_TRUE(s);
    s->write("abc", 3);
    for (int i = 0; i < 100; i++)
        sink->script.push_back(0);
    EXPECT_EQ(s->flushStream(), BRERR_IO);
    sink->script.clear();
    s.reset();
    EXPECT_EQ(sink->out, "abc");
}

// sendTo with -1 sends everything; the repeating alphabet pattern makes any misplaced chunk show
// up in the comparison.
TEST(VoMemStream, SendToCopiesTheData)
{
    VoRef<IVoMemStream> a = fromFactory(nullptr, 1024, kGrowing);
    VoRef<IVoMemStream> b = fromFactory(nullptr, 1024, kGrowing);
    ASSERT_TRUE(a && b);
    std::string text(300000, 'q');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    ASSERT_EQ(a->write(text.data(), (unsigned)text.size()), (int)text.size());
    EXPECT_EQ(a->sendTo(b.get(), -1), 300000);
    EXPECT_EQ(contents(b.get()), text);
}

// An initial size too large to allocate fails with BRERR_NOMEM through both factories, leaving the
// out pointer null.
TEST(VoMemStream, FailedAllocationAnswersNoMemory)
{
    VoRef<IVoMemStream> s;
    EXPECT_EQ(VoMemStream__new(s.out(), nullptr, UINT64_MAX / 2, kGrowing), BRERR_NOMEM);
    EXPECT_EQ(s.get(), nullptr);
    VoRef<VoMemStream> m;
    EXPECT_EQ(vo__make(m.out(), kGrowing, nullptr, UINT64_MAX / 2, nullptr), BRERR_NOMEM);
    EXPECT_EQ(m.get(), nullptr);
}

/* The huge allocation above must fail rather than abort the sanitizer. */
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
