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
    int getifc(unsigned, void **) override { return -3; }
    int read(void *, unsigned) override { return -6; }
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
    int64_t seek(int64_t, int) override { return -6; }
    int sync() override
    {
        syncs++;
        return 0;
    }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return -6; }
    virtual ~Sink() {}

    std::string out;
    std::vector<unsigned> writes;
    std::deque<int> script;
    int syncs = 0;
};

std::string contents(IVoMemStream *s)
{
    char *p = nullptr;
    int n = -1;
    EXPECT_EQ(s->getBuffer(&p, &n), 0);
    return std::string(p, (size_t)n);
}

} // namespace

TEST(VoMemStream, FactoryNeedsAnAccessBitAndAnswersStreamIds)
{
    IVoMemStream *s = nullptr;
    EXPECT_EQ(VoMemStream__new(&s, nullptr, 16, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED), BRERR_INVAL);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(VoMemStream__new(&s, nullptr, 16, 0x70003), 0);
    void *p = nullptr;
    for (unsigned iid : {VOTYPE_IID_IVOOBJ, VOTYPE_IID_IVOSTREAM, VOTYPE_IID_IVOSEEKABLESTREAM}) {
        ASSERT_EQ(s->getifc(iid, &p), 0);
        EXPECT_EQ(p, static_cast<void *>(s));
        s->dnref();
    }
    EXPECT_EQ(s->getifc(VOTYPE_IID_IVOFILESTREAM, &p), BRERR_NOENT);
    EXPECT_EQ(s->dnref(), 0);
}

TEST(VoMemStream, AccessBitsGuardReadAndWrite)
{
    char buf[8] = "abcdefg";
    IVoMemStream *ro, *wo;
    ASSERT_EQ(VoMemStream__new(&ro, buf, 7, VOSTREAM_READ), 0);
    ASSERT_EQ(VoMemStream__new(&wo, buf, 7, VOSTREAM_WRITE), 0);
    EXPECT_EQ(ro->write("x", 1), BRERR_INVAL);
    EXPECT_EQ(wo->read(buf, 1), BRERR_INVAL);
    char got[16];
    /* a read-only stream reads up to its capacity */
    EXPECT_EQ(ro->read(got, 16), 7);
    EXPECT_EQ(ro->read(got, 16), 0);
    ro->dnref();
    wo->dnref();
}

TEST(VoMemStream, ReadsBackWhatWasWritten)
{
    IVoMemStream *s;
    ASSERT_EQ(VoMemStream__new(&s, nullptr, 16, 0x70003), 0);
    EXPECT_EQ(s->write("abc", 3), 3);
    char buf[10];
    EXPECT_EQ(s->read(buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(s->read(buf, 10), 0);
    s->dnref();
}

TEST(VoMemStream, FixedBufferTakesWhatFits)
{
    IVoMemStream *s;
    ASSERT_EQ(VoMemStream__new(&s, nullptr, 4, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | 3), 0);
    EXPECT_EQ(s->write("abcdef", 6), 4);
    EXPECT_EQ(s->write("gh", 2), 0);
    EXPECT_EQ(contents(s), "abcd");
    s->dnref();
}

TEST(VoMemStream, GrowthAddsTheInitialSize)
{
    auto *s = new VoMemStream(0x70003, nullptr, 16, nullptr);
    std::string twenty(20, 'z');
    EXPECT_EQ(s->write(twenty.data(), 20), 20);
    EXPECT_EQ(s->capacity(), 36u);
    EXPECT_EQ(s->write(twenty.data(), 20), 20);
    EXPECT_EQ(s->capacity(), 40u + 16u);
    EXPECT_EQ(contents(s), twenty + twenty);
    s->dnref();
}

TEST(VoMemStream, BorrowedBufferIsCopiedOnGrowthAndNeverFreed)
{
    std::vector<char> mine(8, '#');
    mine.push_back('!'); /* a guard byte past the size given */
    auto *s = new VoMemStream(VOMEMSTREAM_BORROWED | VOMEMSTREAM_GROW | 3, mine.data(), 8, nullptr);
    EXPECT_EQ(s->write("12345678", 8), 8);
    EXPECT_EQ(s->data(), mine.data());
    EXPECT_EQ(s->write("9", 1), 1);
    EXPECT_NE(s->data(), mine.data());
    EXPECT_TRUE(s->flags() & VOMEMSTREAM_OWNED);
    EXPECT_FALSE(s->flags() & VOMEMSTREAM_BORROWED);
    EXPECT_EQ(std::string(mine.data(), 9), "12345678!");
    EXPECT_EQ(contents(s), "123456789");
    s->dnref(); /* ASan would report freeing `mine` */
}

TEST(VoMemStream, CallersBufferWithoutBorrowedFlagIsNotReallocated)
{
    char mine[4];
    auto *s = new VoMemStream(VOMEMSTREAM_GROW | 3, mine, 4, nullptr);
    EXPECT_EQ(s->write("abcdefgh", 8), 8);
    EXPECT_NE(s->data(), mine);
    EXPECT_EQ(contents(s), "abcdefgh");
    s->dnref();
}

TEST(VoMemStream, GrowthStopsAtTheLimit)
{
    auto *s = new VoMemStream(0x70003, nullptr, 16, nullptr);
    s->setLimit(64);
    std::string big(60, 'x');
    EXPECT_EQ(s->write(big.data(), 60), 60);
    EXPECT_EQ(s->capacity(), 64u);
    EXPECT_EQ(s->write(big.data(), 10), BRERR_NOSPACE);
    EXPECT_EQ(s->write(big.data(), 4), 4);
    s->dnref();
}

TEST(VoMemStream, SeekMovesTheRightPosition)
{
    LogCapture log;
    IVoMemStream *rw;
    ASSERT_EQ(VoMemStream__new(&rw, nullptr, 16, 0x70003), 0);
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
    EXPECT_EQ(contents(rw), "0123456789X");
    EXPECT_EQ(rw->seek(0, VOSTREAM_SEEK_END), (int64_t)static_cast<VoMemStream *>(rw)->capacity());
    EXPECT_EQ(rw->seek(-1, VOSTREAM_SEEK_SET), BRERR_INVAL);
    EXPECT_EQ(rw->seek(INT64_MAX, VOSTREAM_SEEK_CUR), BRERR_NOSPACE);
    /* reading past the data moves nothing */
    EXPECT_EQ(rw->seek(100, VOSTREAM_SEEK_SET), 100);
    EXPECT_EQ(rw->read(&c, 1), 0);
    rw->dnref();

    IVoMemStream *wo;
    ASSERT_EQ(VoMemStream__new(&wo, nullptr, 16, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOSTREAM_WRITE), 0);
    wo->write("abcdef", 6);
    EXPECT_EQ(wo->seek(-4, VOSTREAM_SEEK_CUR), 2);
    wo->write("XY", 2);
    /* patching earlier bytes keeps the ones after them */
    EXPECT_EQ(contents(wo), "abXYef");
    wo->dnref();
}

TEST(VoMemStream, PositionalAccessKeepsPositions)
{
    IVoMemStream *s;
    ASSERT_EQ(VoMemStream__new(&s, nullptr, 16, 0x70003), 0);
    s->write("0123456789", 10);
    char buf[4] = {};
    EXPECT_EQ(s->pread(buf, 3, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_CUR), 0);
    /* pwrite writes at its offset, not at the write position */
    EXPECT_EQ(s->pwrite("ab", 2, 2), 2);
    EXPECT_EQ(contents(s), "01ab456789");
    EXPECT_EQ(s->write("Z", 1), 1);
    EXPECT_EQ(contents(s), "01ab456789Z");
    /* past the end: the gap reads as zeros and the write position stays */
    EXPECT_EQ(s->pwrite("q", 1, 13), 1);
    EXPECT_EQ(contents(s), std::string("01ab456789Z\0\0q", 14));
    EXPECT_EQ(s->write("W", 1), 1);
    EXPECT_EQ(contents(s), std::string("01ab456789ZW\0q", 14));
    EXPECT_EQ(s->pwrite("x", 1, -1), BRERR_INVAL);
    EXPECT_EQ(s->pread(buf, 1, -1), BRERR_INVAL);
    EXPECT_EQ(s->seek(0, VOSTREAM_SEEK_CUR), 0);
    s->dnref();

    char fixed[4];
    auto *f = new VoMemStream(3, fixed, 4, nullptr);
    EXPECT_EQ(f->pwrite("abc", 3, 2), 2);
    EXPECT_EQ(f->pwrite("abc", 3, 1ll << 40), 0);
    f->dnref();
}

TEST(VoMemStream, NumbersAndStrings)
{
    IVoMemStream *s;
    ASSERT_EQ(VoMemStream__new(&s, nullptr, 8, 0x70003), 0);
    EXPECT_EQ(s->writeString(nullptr), 6);
    EXPECT_EQ(s->writeI32(-5), 2);
    s->writeU32(4294967295u);
    s->writeI64(INT64_MIN);
    s->writeU64(UINT64_MAX);
    EXPECT_EQ(contents(s), "(null)-54294967295-922337203685477580818446744073709551615");
    s->dnref();
}

TEST(VoMemStream, WriteThroughBatchesSmallWritesAndPassesLargeOnes)
{
    auto *sink = new Sink;
    char stack[4096];
    auto *s = new VoMemStream(0x180002, stack, sizeof stack, sink);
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
    EXPECT_EQ(s->write(nullptr, 0), 0); /* a flush */
    EXPECT_EQ(sink->out.substr(sink->out.size() - 4), "tail");

    s->write("last", 4);
    s->dnref(); /* flushes, releases the sink without syncing it */
    EXPECT_EQ(sink->out.substr(sink->out.size() - 4), "last");
    EXPECT_EQ(sink->syncs, 1);
    EXPECT_EQ(sink->dnref(), 0);
}

TEST(VoMemStream, WriteThroughFlushOverflowingTheBuffer)
{
    auto *sink = new Sink;
    char stack[16];
    auto *s = new VoMemStream(0x180002, stack, sizeof stack, sink);
    s->write("0123456789", 10);
    s->write("abcdefghij", 10); /* does not fit behind: flush first */
    EXPECT_EQ(sink->out, "0123456789");
    s->dnref();
    EXPECT_EQ(sink->out, "0123456789abcdefghij");
    sink->dnref();
}

TEST(VoMemStream, FailedFlushKeepsOnlyWhatTheSinkDidNotTake)
{
    auto *sink = new Sink;
    char stack[16];
    auto *s = new VoMemStream(0x180002, stack, sizeof stack, sink);
    s->write("0123456789", 10);
    sink->script = {4, -8};
    EXPECT_EQ(s->flushStream(), BRERR_IO);
    EXPECT_EQ(sink->out, "0123");
    EXPECT_EQ(s->flushStream(), 6);
    EXPECT_EQ(sink->out, "0123456789");
    /* a failing flush fails the write that needed it */
    s->write("0123456789", 10);
    sink->script = {-35};
    EXPECT_EQ(s->write("abcdefghij", 10), BRERR_CONNRESET);
    /* would-block results are waited out */
    sink->script = {-2, -11, 3};
    EXPECT_EQ(s->flushStream(), 10);
    EXPECT_EQ(sink->out, "01234567890123456789");
    EXPECT_EQ(s->pwrite("x", 1, 0), BRERR_UNSUPPORTED);
    s->dnref();
    sink->dnref();
}

TEST(VoMemStream, SinkThatTakesNothingEndsTheFlush)
{
    auto *sink = new Sink;
    char stack[16];
    auto *s = new VoMemStream(0x180002, stack, sizeof stack, sink);
    s->write("abc", 3);
    for (int i = 0; i < 100; i++)
        sink->script.push_back(0);
    EXPECT_EQ(s->flushStream(), BRERR_IO);
    sink->script.clear();
    s->dnref();
    EXPECT_EQ(sink->out, "abc");
    sink->dnref();
}

TEST(VoMemStream, SendToCopiesTheData)
{
    IVoMemStream *a, *b;
    ASSERT_EQ(VoMemStream__new(&a, nullptr, 1024, 0x70003), 0);
    ASSERT_EQ(VoMemStream__new(&b, nullptr, 1024, 0x70003), 0);
    std::string text(300000, 'q');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    ASSERT_EQ(a->write(text.data(), (unsigned)text.size()), (int)text.size());
    EXPECT_EQ(a->sendTo(b, -1), 300000);
    EXPECT_EQ(contents(b), text);
    a->dnref();
    b->dnref();
}

TEST(VoMemStream, FailedAllocationAnswersNoMemory)
{
    IVoMemStream *s = nullptr;
    EXPECT_EQ(VoMemStream__new(&s, nullptr, UINT64_MAX / 2, 0x70003), BRERR_NOMEM);
    EXPECT_EQ(s, nullptr);
}

/* The huge allocation above must fail rather than abort the sanitizer. */
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
