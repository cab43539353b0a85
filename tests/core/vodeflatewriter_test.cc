#include "core/vodeflatewriter.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testutil.h"

namespace {

/* A child that keeps every byte written to it. It accepts at most `maxWrite`
 * bytes per call, answers queued results first, and counts syncs and
 * closes. */
class SinkStream final : public IVoStream {
public:
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOOBJ && iid != VOTYPE_IID_IVOSTREAM)
            return BRERR_NOENT;
        upref();
        *out = static_cast<IVoStream *>(this);
        return 0;
    }
    int read(void *, unsigned) override { return BRERR_INVAL; }
    int write(const void *buf, unsigned len) override
    {
        writes++;
        if (!script.empty()) {
            int r = script.front();
            script.pop_front();
            if (r <= 0)
                return r;
        }
        unsigned n = len < maxWrite ? len : maxWrite;
        data.append((const char *)buf, n);
        return (int)n;
    }
    int64_t seek(int64_t, int) override { return BRERR_INVAL; }
    int sync() override
    {
        syncs++;
        return syncResult;
    }
    int close() override
    {
        closes++;
        return closeResult;
    }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_INVAL; }

    std::string data;
    std::deque<int> script; /* <= 0: answer it; > 0: serve normally */
    unsigned maxWrite = ~0u;
    int writes = 0, syncs = 0, closes = 0;
    int syncResult = 0, closeResult = 0;
};

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

/* Decompresses a gzip member with both outside decoders; each result is
 * compared by the caller. "#fail" when a decoder refuses it. */
std::string gunzipWith(const TempDir &dir, const std::string &gz, bool python)
{
    std::string in = dir.file("in.gz"), out = dir.file(python ? "out.py" : "out.gz");
    writeFile(in, gz);
    std::string cmd = python
                          ? "/usr/bin/python3 -c \"import sys,zlib;"
                            "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read(),31))\" '" +
                                in + "' > '" + out + "'"
                          : "gzip -dc < '" + in + "' > '" + out + "'";
    if (system(cmd.c_str()) != 0)
        return "#fail";
    return readFile(out);
}

/* Text with long repeats and pseudo-random stretches, so that the output
 * spans many 16 KiB buffers. */
std::string sampleData(size_t n)
{
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 3 == 0)
            s += "the quick brown fox jumps over the lazy dog\n";
        else
            for (int i = 0; i < 64; i++) {
                x = x * 1103515245u + 12345u;
                s += (char)(x >> 24);
            }
    }
    s.resize(n);
    return s;
}

struct Writer {
    VoRef<SinkStream> child{new SinkStream};
    VoRef<VoDeflateWriter> w;
    Writer() { EXPECT_EQ(0, VoDeflateWriter__new(w.out(), child.get())); }
    void release() { w.reset(); }
};

TEST(VoDeflateWriterTest, OutsideDecodersRestoreTheInput)
{
    TempDir dir;
    const std::string inputs[] = {"hello", "", sampleData(300000)};
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input.size());
        Writer t;
        /* Uneven pieces, so the compressor sees many calls. */
        size_t pos = 0, step = 1;
        while (pos < input.size()) {
            size_t n = std::min(step, input.size() - pos);
            ASSERT_EQ((int)n, t.w->write(input.data() + pos, (unsigned)n));
            pos += n;
            step = step * 7 % 40000 + 1;
        }
        ASSERT_EQ(0, t.w->sync());
        EXPECT_EQ(1, t.child->syncs);
        ASSERT_GE(t.child->data.size(), 18u);
        EXPECT_EQ('\x1f', t.child->data[0]);
        EXPECT_EQ('\x8b', t.child->data[1]);
        EXPECT_EQ(input, gunzipWith(dir, t.child->data, false));
        EXPECT_EQ(input, gunzipWith(dir, t.child->data, true));
    }
}

TEST(VoDeflateWriterTest, SecondSyncWritesNothingAndLaterWritesFail)
{
    Writer t;
    ASSERT_EQ(5, t.w->write("hello", 5));
    ASSERT_EQ(0, t.w->sync());
    size_t size = t.child->data.size();
    EXPECT_EQ(0, t.w->sync());
    EXPECT_EQ(size, t.child->data.size());
    EXPECT_EQ(1, t.child->syncs);
    LogCapture log(BRLOG_DEBUG5);
    EXPECT_EQ(BRERR_RANGE, t.w->write("more", 4));
    EXPECT_TRUE(log.contains("DEFLATE|1|Stream Error from zlib! Did we already sync!?\n"));
    EXPECT_EQ(size, t.child->data.size());
}

TEST(VoDeflateWriterTest, TrailerAndCloseHappenOnceWhateverTheOrder)
{
    TempDir dir;
    enum Order { RELEASE_ONLY, SYNC_THEN_RELEASE, CLOSE_THEN_RELEASE, SYNC_CLOSE_CLOSE };
    for (Order o : {RELEASE_ONLY, SYNC_THEN_RELEASE, CLOSE_THEN_RELEASE, SYNC_CLOSE_CLOSE}) {
        SCOPED_TRACE(o);
        Writer t;
        ASSERT_EQ(6, t.w->write("abcdef", 6));
        if (o == SYNC_THEN_RELEASE || o == SYNC_CLOSE_CLOSE) {
            EXPECT_EQ(0, t.w->sync());
        }
        if (o == CLOSE_THEN_RELEASE || o == SYNC_CLOSE_CLOSE) {
            EXPECT_EQ(0, t.w->close());
        }
        if (o == SYNC_CLOSE_CLOSE) {
            EXPECT_EQ(0, t.w->close());
        }
        t.release();
        EXPECT_EQ(1, t.child->closes);
        EXPECT_EQ(1, t.child->syncs);
        EXPECT_EQ("abcdef", gunzipWith(dir, t.child->data, true));
        EXPECT_EQ(1, t.child->refs_.get()); /* the writer's reference is gone */
    }
}

TEST(VoDeflateWriterTest, ChildTakingSmallPiecesGetsEveryByteInOrder)
{
    TempDir dir;
    Writer t;
    t.child->maxWrite = 100;
    t.child->script = {0, BRERR_AGAIN, 1, BRERR_TIMEDOUT}; /* a stalled and a would-block child are waited for */
    std::string input = sampleData(100000);
    ASSERT_EQ((int)input.size(), t.w->write(input.data(), (unsigned)input.size()));
    ASSERT_EQ(0, t.w->close());
    EXPECT_GT(t.child->writes, (int)(t.child->data.size() / 100));
    EXPECT_EQ(input, gunzipWith(dir, t.child->data, false));
}

TEST(VoDeflateWriterTest, ChildErrorsAreReported)
{
    {
        /* A failing write during compression is returned. */
        Writer t;
        std::string input = sampleData(200000);
        t.child->script = {BRERR_IO};
        LogCapture log(BRLOG_DEBUG5);
        EXPECT_EQ(-8, t.w->write(input.data(), (unsigned)input.size()));
        EXPECT_TRUE(log.contains("DEFLATE|1|Error writing to child stream: -8!\n"));
        /* The member lost bytes: close says so although the trailer and the
         * child's close went through. */
        EXPECT_EQ(BRERR_IO, t.w->close());
        EXPECT_EQ(1, t.child->closes);
    }
    {
        /* The trailer cannot be written: close reports it, and still closes
         * the child once. */
        Writer t;
        ASSERT_EQ(3, t.w->write("abc", 3));
        t.child->script = {-17};
        LogCapture log(BRLOG_DEBUG5);
        EXPECT_EQ(BRERR_NOTAUTH, t.w->close());
        EXPECT_EQ(1, t.child->closes);
        EXPECT_EQ(0, t.child->syncs);
        EXPECT_EQ(0, t.w->close());
        EXPECT_EQ(0, t.w->sync()); /* the member is over, nothing more is tried */
        t.release();
        EXPECT_EQ(1, t.child->closes);
    }
    {
        /* A trailer that went out, then a failing child close. */
        Writer t;
        t.child->closeResult = BRERR_IO;
        ASSERT_EQ(3, t.w->write("abc", 3));
        EXPECT_EQ(BRERR_IO, t.w->close());
    }
    {
        /* The child's sync result is the result of sync, and close keeps
         * reporting it. */
        Writer t;
        t.child->syncResult = -10;
        EXPECT_EQ(BRERR_NOCONN, t.w->sync());
        EXPECT_EQ(BRERR_NOCONN, t.w->close());
        EXPECT_EQ(0, t.w->close());
    }
}

TEST(VoDeflateWriterTest, WriteOnlyStream)
{
    Writer t;
    char buf[4];
    EXPECT_EQ(BRERR_INVAL, t.w->read(buf, sizeof buf));
    EXPECT_EQ(BRERR_INVAL, t.w->seek(0, VOSTREAM_SEEK_CUR));
    EXPECT_EQ(BRERR_INVAL, t.w->sendTo(t.child.get(), -1));
    EXPECT_EQ(0, t.w->write(buf, 0));
    void *p = nullptr;
    EXPECT_EQ(BRERR_NOENT, t.w->getifc(VOTYPE_IID_IVOSEEKABLESTREAM, &p));
    ASSERT_EQ(0, t.w->getifc(VOTYPE_IID_IVOOBJ, &p));
    static_cast<IVoObj *>(p)->dnref();

    VoDeflateWriter *none = reinterpret_cast<VoDeflateWriter *>(1);
    EXPECT_EQ(BRERR_INVAL, VoDeflateWriter__new(&none, nullptr));
    EXPECT_EQ(nullptr, none);
    VoRef<IVoStream> s;
    ASSERT_EQ(0, VoDeflateWriter__newStream(s.out(), t.child.get()));
    EXPECT_EQ(2, s->write("zz", 2));
    s.reset();
    EXPECT_EQ(1, t.child->closes);
}

} // namespace
