/*
 * Tests the buffered reader VoBufStream over a scripted child stream. ChunkStream plays a queue of
 * byte chunks and error codes and counts reads and closes. Reader wraps it and turns each readLine
 * result into a string whose terminator can be checked. The cases cover line ends at LF or CRLF,
 * lines cut by the caller's buffer or the internal buffer, which child errors line mode retries or
 * returns, plain reads, detaching the child, sendTo, and a caller-supplied buffer.
 */
#include "core/vobufstream.h"

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

/* A child that answers reads from a script: each step is either a chunk of
 * bytes (served whole when the caller's room allows, else in part) or an
 * error code. An empty script means the end of the stream. */
class ChunkStream final : public IVoStream {
public:
    // One scripted answer; a byte step stays at the front of the queue until all its bytes are
    // served.
    struct Step {
        std::string bytes;
        int rc; /* 0: serve bytes; negative: answer this code */
    };
    VOOBJ_REFCOUNT_IMPL();
    // Answers only the object and stream interfaces, adding a reference that the caller must drop.
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVOSTREAM)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoStream *>(this);
        return 0;
    }
    // Each call, including those at the end, bumps reads, so tests can prove the child was left
    // alone. A chunk longer than len is served over several calls by erasing its served prefix. An
    // error step is popped, so the next call goes on with the steps after it.
    int read(void *buf, unsigned len) override
    {
        reads++;
        // An empty queue answers 0 on every call, so the end repeats.
        if (steps.empty())
            return 0;
        Step &s = steps.front();
        if (s.rc < 0) {
            int rc = s.rc;
            steps.pop_front();
            return rc;
        }
        size_t n = std::min<size_t>(len, s.bytes.size());
        memcpy(buf, s.bytes.data(), n);
        s.bytes.erase(0, n);
        if (s.bytes.empty())
            steps.pop_front();
        return (int)n;
    }
    int write(const void *, unsigned) override { return BRERR_INVAL; }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override { return 0; }
    int close() override
    {
        // Counted so tests can tell whether the buffered stream closed its child.
        closes++;
        return 0;
    }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }

    void chunk(const std::string &b) { steps.push_back({b, 0}); }
    void fail(int rc) { steps.push_back({"", rc}); }

    std::deque<Step> steps;
    int reads = 0;
    int closes = 0;
};

struct Reader {
    VoRef<ChunkStream> child{new ChunkStream};
    VoRef<VoBufStream> s;
    explicit Reader(const std::vector<std::string> &chunks = {})
    {
        for (auto &c : chunks)
            child->chunk(c);
        // EXPECT, not ASSERT, because a constructor cannot return early from a test.
        EXPECT_EQ(0, VoBufStream__new(s.out(), child.get()));
    }
    /* readLine into a buffer of `len` (+ guard bytes); "" on 0, "#<rc>" on error. */
    std::string line(unsigned len, bool *terminated = nullptr)
    {
        // Eight guard bytes filled with 'X' let buf[n] be read even when n equals len, and keep an
        // unwritten byte from looking like a NUL.
        std::vector<char> buf(len + 8, 'X');
        int n = s->readLine(buf.data(), len);
        if (n < 0)
            return "#" + std::to_string(n);
        if (terminated)
            *terminated = (unsigned)n < len && buf[n] == '\0';
        return std::string(buf.data(), (size_t)n);
    }
};

TEST(VoBufStreamTest, LinesEndAtLfOrCrLf)
{
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines; /* expected, then "" for the end */
    };
    const Case cases[] = {
        {"crlf and lf", {std::string("ab\r\ncd\nef")}, {"ab\r\n", "cd\n", "ef", ""}},
        {"cr and lf in two reads", {"a\r", "\nb"}, {"a\r\n", "b", ""}},
        {"lone cr is a byte", {"a\rb\nc"}, {"a\rb\n", "c", ""}},
        {"line spread over reads", {"ab", "c", "d\nx"}, {"abcd\n", "x", ""}},
        {"empty lines", {"\n\n\r\n"}, {"\n", "\n", "\r\n", ""}},
        {"empty child", {}, {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.chunks);
        for (const std::string &want : c.lines) {
            bool term = false;
            EXPECT_EQ(want, r.line(64, &term));
            // Every result, the final "" included, must be NUL-terminated inside the caller's
            // room.
            EXPECT_TRUE(term);
        }
        EXPECT_EQ("", r.line(64)); /* the end stays the end */
    }
}

TEST(VoBufStreamTest, ShortCallerBufferGetsPiecesWithoutTerminator)
{
    // "abcdef\n" with room for 3 comes as "abc" and "def" with no terminator, because n reaches
    // len, then "\n" with one.
    Reader r({"abcdef\n"});
    bool term = true;
    EXPECT_EQ("abc", r.line(3, &term));
    EXPECT_FALSE(term);
    EXPECT_EQ("def", r.line(3, &term));
    EXPECT_FALSE(term);
    EXPECT_EQ("\n", r.line(3, &term));
    EXPECT_TRUE(term);
    EXPECT_EQ("", r.line(3));
}

TEST(VoBufStreamTest, LineLongerThanBufferComesInBufferSizedPieces)
{
    std::string big(5000, 'q');
    Reader r({big.substr(0, 1000), big.substr(1000), "\nz"});
    // The internal buffer holds 4096 bytes, so the 5000-byte line comes first as 4096 bytes
    // despite room for 8192. Then the remaining 904 bytes and the LF follow, gathered from child
    // reads of 1000 and 4000 bytes.
    EXPECT_EQ(big.substr(0, 4096), r.line(8192));
    EXPECT_EQ(big.substr(4096) + "\n", r.line(8192));
    EXPECT_EQ("z", r.line(8192));
    EXPECT_EQ("", r.line(8192));
}

TEST(VoBufStreamTest, LineModeRetriesWouldBlockButReturnsOtherErrors)
{
    {
        Reader r;
        // Both BRERR_AGAIN and BRERR_TIMEDOUT are retried inside one readLine, so the line is
        // "abc\n" across the two failures.
        r.child->chunk("ab");
        r.child->fail(BRERR_AGAIN);
        r.child->fail(BRERR_TIMEDOUT);
        r.child->chunk("c\n");
        EXPECT_EQ("abc\n", r.line(64));
    }
    {
        /* An error while completing a buffered line ends the line with
         * what is buffered; the next call reads on. */
        Reader r;
        r.child->chunk("ab\ncd");
        r.child->fail(BRERR_IO);
        r.child->chunk("ef\n");
        EXPECT_EQ("ab\n", r.line(64));
        EXPECT_EQ("cd", r.line(64));
        EXPECT_EQ("ef\n", r.line(64));
    }
    {
        /* An error on the first fill is returned; the bytes read before it
         * stay buffered for the next call. */
        Reader r;
        r.child->chunk("ab");
        r.child->fail(BRERR_IO);
        r.child->chunk("cd\n");
        // BRERR_IO comes back as -8, and "ab" is kept to be joined with the next fill.
        EXPECT_EQ("#-8", r.line(64));
        EXPECT_EQ("abcd\n", r.line(64));
    }
    {
        /* Nothing buffered: the error itself. */
        Reader r;
        r.child->fail(BRERR_IO);
        r.child->chunk("x\n");
        EXPECT_EQ("#-8", r.line(64));
        EXPECT_EQ("x\n", r.line(64));
    }
}

TEST(VoBufStreamTest, ReadPassesErrorsAndServesBufferedBytesFirst)
{
    Reader r;
    r.child->fail(BRERR_AGAIN);
    r.child->chunk("hello\nworld");
    r.child->fail(BRERR_IO);
    char buf[16];
    /* outside line mode BRERR_AGAIN is the caller's */
    EXPECT_EQ(BRERR_AGAIN, r.s->read(buf, sizeof buf));
    EXPECT_EQ("hello\n", r.line(64));
    // The 5 bytes of "world" left from the child's chunk after the line are buffered.
    EXPECT_EQ(5, r.s->getBuffered());
    EXPECT_EQ(3, r.s->read(buf, 3));
    EXPECT_EQ(0, memcmp(buf, "wor", 3));
    EXPECT_EQ(2, r.s->read(buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "ld", 2));
    // The error queued after the chunk is seen only once the buffer is drained. After that the
    // child's end gives 0 on every call.
    EXPECT_EQ(BRERR_IO, r.s->read(buf, sizeof buf));
    EXPECT_EQ(0, r.s->read(buf, sizeof buf));
    EXPECT_EQ(0, r.s->read(buf, sizeof buf));
}

TEST(VoBufStreamTest, DetachKeepsBufferedBytesThenEnds)
{
    Reader r({"one\ntwo\nthree"});
    EXPECT_EQ("one\n", r.line(64));
    VoRef<IVoStream> child;
    // Hands the child and a reference to the caller. Later reads serve only what is already
    // buffered.
    EXPECT_EQ(0, r.s->detachChild(child.out()));
    EXPECT_EQ(r.child.get(), child.get());
    child.reset(); /* the reference handed over */
    int reads = r.child->reads;
    EXPECT_EQ("two\n", r.line(64));
    EXPECT_EQ("three", r.line(64));
    EXPECT_EQ("", r.line(64));
    // No read reached the child after the detach.
    EXPECT_EQ(reads, r.child->reads);
    EXPECT_EQ(0, r.s->close()); /* no child left to close */
    EXPECT_EQ(0, r.child->closes);
}

TEST(VoBufStreamTest, StreamSlotsAndInterfaces)
{
    Reader r({"abc"});
    {
        LogCapture log(BRLOG_DEBUG5);
        EXPECT_EQ(BRERR_INVAL, r.s->seek(0, VOSTREAM_SEEK_SET));
        // Seeking is refused and logged at debug level.
        EXPECT_TRUE(log.contains("BUFSTR|2|SEEKING NOT IMPLEMENTED!\n"));
    }
    EXPECT_EQ(BRERR_INVAL, r.s->write("x", 1));
    EXPECT_EQ(0, r.s->sync());
    void *p = nullptr;
    // The buffered stream offers no seekable interface.
    EXPECT_EQ(BRERR_NOENT, r.s->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, &p));
    ASSERT_EQ(0, r.s->getifc(VOTYPE_IID_IVOSTREAM, &p));
    EXPECT_EQ(static_cast<IVoStream *>(r.s.get()), p);
    r.s->dnref(); /* the reference getifc gave */
    EXPECT_EQ(0, r.s->close());
    // Closing the buffered stream closes its child once.
    EXPECT_EQ(1, r.child->closes);
    VoBufStream *none = nullptr;
    // A null child is refused and the out pointer is left null.
    EXPECT_EQ(BRERR_INVAL, VoBufStream__new(&none, nullptr));
    EXPECT_EQ(nullptr, none);
}

TEST(VoBufStreamTest, SendToCopiesWhatIsLeft)
{
    std::string body(10000, 'b');
    Reader r({"head\n", body});
    EXPECT_EQ("head\n", r.line(64));
    VoRef<VoMemStream> dst;
    // A growable, self-allocating memory stream opened for reading and writing collects what
    // sendTo copies.
    ASSERT_EQ(0, vo__make(dst.out(), VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW |
                                          VOMEMSTREAM_ALLOC,
                          nullptr, 64, nullptr));
    // A length of -1 copies to the end. The 10000 bytes count both the buffered part of the body
    // and what is still in the child.
    EXPECT_EQ((int64_t)body.size(), r.s->sendTo(dst.get(), -1));
    char *data = nullptr;
    int len = 0;
    dst->getBuffer(&data, &len);
    EXPECT_EQ(body, std::string(data, (size_t)len));
}

TEST(VoBufStreamTest, CallerBufferOfOtherSize)
{
    VoRef<ChunkStream> child(new ChunkStream);
    child->chunk("abcdefgh\nij");
    char storage[4];
    VoRef<VoBufStream> s;
    // A 4-byte caller storage becomes the internal buffer, so "abcdefgh\nij" comes as "abcd",
    // "efgh", "\n" and "ij".
    ASSERT_EQ(0, vo__make(s.out(), child.get(), (int)sizeof storage, storage));
    char buf[32];
    EXPECT_EQ(4, s->readLine(buf, sizeof buf)); /* the buffer is full: a piece */
    EXPECT_EQ(0, memcmp(buf, "abcd", 4));
    EXPECT_EQ(4, s->readLine(buf, sizeof buf));
    EXPECT_EQ(1, s->readLine(buf, sizeof buf));
    EXPECT_STREQ("\n", buf);
    EXPECT_EQ(2, s->readLine(buf, sizeof buf));
    EXPECT_STREQ("ij", buf);
}

} // namespace
