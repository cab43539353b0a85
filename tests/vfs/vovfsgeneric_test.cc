/*
 * Tests the generic file-system base's push, pull and lookupFile over a single in-memory record.
 * PosStream gives each open its own position over the record's shared memory buffer, so a write at
 * an offset lands inside existing content. MemFile logs the flags and options of the last open and
 * can be made to fail on demand. TestFS answers every lookup with its one MemFile, and Tracker
 * counts progress reports and cancels after a chosen number of them.
 */
#include "vfs/vovfsgeneric.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vomemstream.h"
#include "tests/testutil.h"

namespace {

/* One position over a shared memory stream, for both reads and writes. */
class PosStream final : public IVoStream {
public:
    // Holds a reference to the shared memory stream, so every PosStream opened on one MemFile
    // reads and writes the same bytes.
    explicit PosStream(IVoMemStream *m) : m_(VoRef<IVoMemStream>::retain(m)) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    int read(void *buf, unsigned len) override
    {
        // Reads at this stream's own position. The position moves only on a positive result, so an
        // error or end of data leaves it where it was.
        int n = m_->pread(buf, len, pos_);
        if (n > 0)
            pos_ += n;
        return n;
    }
    int write(const void *buf, unsigned len) override
    {
        int n = m_->pwrite(buf, len, pos_);
        if (n > 0)
            pos_ += n;
        return n;
    }
    // Only SEEK_SET moves the position; any other whence just reports the current one.
    int64_t seek(int64_t off, int whence) override
    {
        if (whence == VOSTREAM_SEEK_SET)
            pos_ = off;
        return pos_;
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *, int64_t) override { return BRERR_NOTIMPL; }

private:
    VoRef<IVoMemStream> m_;
    int64_t pos_ = 0;
};

/* A record whose primary contents live in a memory stream; records the
 * open flags and options of the last open. */
class MemFile : public VoVFSMetadata {
public:
    MemFile() : VoVFSMetadata(nullptr) { storeTexts("F1", nullptr, nullptr, nullptr); }
    int openMetadataFileStream(int type, unsigned flags, IVoStream **out, void *,
                               const char *options, void *) override
    {
        // Flags and options are recorded before the failure check, so a failed open still shows
        // what was asked.
        lastFlags = flags;
        lastOptions = options ? options : "";
        if (failOpen)
            return failOpen;
        // The growable buffer is created on the first successful open and reused afterwards, so
        // contents persist from push to pull within a test.
        if (!data &&
            VoMemStream__new(data.out(), nullptr, 64, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW | VOSTREAM_READ | VOSTREAM_WRITE) != 0)
            return BRERR_NOMEM;
        // Truncation is only noted; the buffer is not emptied.
        if (flags & VOVFS_OPEN_TRUNC)
            truncated = true;
        *out = new PosStream(data.get());
        return 0;
    }
    std::string contents()
    {
        char *p = nullptr;
        int n = 0;
        // Needs `data`, so call it only after at least one successful open.
        data->getBuffer(&p, &n);
        return std::string(p, (size_t)n);
    }
    VoRef<IVoMemStream> data;
    unsigned lastFlags = 0;
    std::string lastOptions;
    bool truncated = false;
    // When nonzero, every open returns this code.
    int failOpen = 0;
};

class TestFS : public VoVFSGeneric {
public:
    TestFS() : VoVFSGeneric(nullptr) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned, void **) override { return BRERR_NOENT; }
    const char *getID() override { return "t"; }
    // Every lookup, whatever it asks for, gets a new reference to the one file.
    int lookup(VoVFSLookupRequest *req) override
    {
        req->file = vo__retain(file.get());
        return 0;
    }
    int getFileByID(void *, const char *, int, IVoMetadataFile **) override { return BRERR_NOTIMPL; }
    int createFile(void *, IVoMetadataFile *, const char *, int, int, IVoMap *,
                   IVoMetadataFile **) override
    {
        return BRERR_NOTIMPL;
    }
    int reserved14() override { return BRERR_UNSUPPORTED; }
    int moveFile(void *, IVoMetadataFile *, IVoMetadataFile *, const char *, int,
                 IVoMetadataFile **) override
    {
        return BRERR_NOTIMPL;
    }
    // Opens the primary rendition (type 0) with no mime or options.
    int openFileStream(IVoMetadataFile *f, unsigned flags, IVoStream **out) override
    {
        return f->openMetadataFileStream(0, flags, out, nullptr, nullptr, nullptr);
    }
    int statFS(VoVFSStatFS *) override { return BRERR_NOTIMPL; }
    int reserved18() override { return 0; }
    VoRef<MemFile> file;
};

/* Counts progress and cancels after `cancelAfter` reports. Lives on the
 * test's stack: its own count is only watched, never frees it. */
struct Tracker : IVoVFSProgressTracker, IVoVFSOpCanceller {
    int upref() override { return refs.up(); }
    int dnref() override { return refs.down(); }
    // Hands out only its canceller interface, counting the extra reference. The count is never
    // used to free the object.
    int getifc(unsigned iid, void **out) override
    {
        if (iid != VOTYPE_IID_IVOVFSOPCANCELLER)
            return BRERR_NOENT;
        refs.up();
        *out = static_cast<IVoVFSOpCanceller *>(this);
        return 0;
    }
    // In both pushes here the reported total is -1, even in the one that was given the size.
    int progress(const char *name, int64_t done, int64_t total) override
    {
        reports++;
        last = done;
        EXPECT_STREQ(name, "F1");
        EXPECT_EQ(total, -1);
        return 0;
    }
    int getProgress(int64_t *, int64_t *) override { return 0; }
    // With -1 it never cancels. With 1 it cancels as soon as one report has been made.
    int isCancelled() override { return cancelAfter >= 0 && reports >= cancelAfter; }
    int setCancelled(int) override { return 0; }
    VoRefCount refs;
    int reports = 0;
    int64_t last = 0;
    int cancelAfter = -1;
};

/* n bytes of the alphabet over and over, at the start, held. */
VoRef<IVoMemStream> source(size_t n)
{
    VoRef<IVoMemStream> m;
    EXPECT_EQ(VoMemStream__new(m.out(), nullptr, 64, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW | VOSTREAM_READ | VOSTREAM_WRITE), 0);
    std::string s(n, 'x');
    // Byte i is 'a' + i % 26, so offset 40 holds 'a' + 14 = 'o'.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + i % 26);
    m->write(s.data(), (unsigned)n);
    // Rewinds so push reads from the first byte.
    m->seek(0, VOSTREAM_SEEK_SET);
    return m;
}

struct Generic : ::testing::Test {
    void SetUp() override
    {
        // A fresh file system and file for each test, so no buffer contents carry over.
        fs.reset(new TestFS());
        fs->file.reset(new MemFile());
    }
    VoRef<TestFS> fs;
};

} // namespace

TEST_F(Generic, PushTruncatesAtMinusOneAndSeeksToAnOffset)
{
    VoRef<IVoMemStream> src = source(300);
    // An offset of -1 opens with TRUNC, and the size argument becomes the "fsize=300" option.
    EXPECT_EQ(fs->push(fs->file.get(), nullptr, src.get(), -1, 300, nullptr, nullptr), 0);
    EXPECT_EQ(fs->file->lastFlags, VOVFS_OPEN_WRITE | VOVFS_OPEN_CREATE | VOVFS_OPEN_TRUNC);
    EXPECT_EQ(fs->file->lastOptions, "fsize=300");
    EXPECT_TRUE(fs->file->truncated);
    EXPECT_EQ(fs->file->contents().size(), 300u);

    LogCapture log;
    src = source(10);
    // Offset 100 with size 0 opens without TRUNC and with no options. The mime type does not reach
    // the options either.
    EXPECT_EQ(fs->push(fs->file.get(), "text/plain", src.get(), 100, 0, nullptr, nullptr), 0);
    EXPECT_EQ(fs->file->lastFlags, VOVFS_OPEN_WRITE | VOVFS_OPEN_CREATE);
    EXPECT_EQ(fs->file->lastOptions, "");
    EXPECT_TRUE(log.contains("Attempting to seek to 100"));
    std::string c = fs->file->contents();
    // The ten bytes overwrite offsets 100 to 109, so the length stays 300.
    EXPECT_EQ(c.size(), 300u);
    EXPECT_EQ(c.substr(100, 10), "abcdefghij");
}

TEST_F(Generic, PushWithTrackerReportsAndCancels)
{
    // Three full chunks plus five bytes: one report per chunk and one for the tail, four in all,
    // the last at n.
    const size_t n = 3 * VOVFS_COPY_CHUNK + 5;
    VoRef<IVoMemStream> src = source(n);
    Tracker t;
    LogCapture log;
    EXPECT_EQ(fs->push(fs->file.get(), nullptr, src.get(), -1, (int64_t)n, nullptr, &t), 0);
    // This message is logged when push copies through its own loop instead of sendTo.
    EXPECT_TRUE(log.contains("SENDTO NOT USED"));
    EXPECT_EQ(t.reports, 4);
    EXPECT_EQ(t.last, (int64_t)n);

    src = source(n);
    Tracker c;
    c.cancelAfter = 1;
    // Cancelling after the first report stops the copy after one chunk and returns BRERR_CANCELED.
    // A size of -1 is accepted.
    EXPECT_EQ(fs->push(fs->file.get(), nullptr, src.get(), -1, -1, nullptr, &c), BRERR_CANCELED);
    EXPECT_EQ(c.reports, 1);
    EXPECT_EQ(c.last, (int64_t)VOVFS_COPY_CHUNK);
}

TEST_F(Generic, PullCopiesFromAnOffsetAndOpenFailuresPassThrough)
{
    VoRef<IVoMemStream> src = source(50);
    ASSERT_EQ(fs->push(fs->file.get(), nullptr, src.get(), -1, 50, nullptr, nullptr), 0);
    src.reset();
    VoRef<IVoMemStream> dst;
    ASSERT_EQ(VoMemStream__new(dst.out(), nullptr, 64, VOMEMSTREAM_ALLOC | VOMEMSTREAM_OWNED | VOMEMSTREAM_GROW | VOSTREAM_READ | VOSTREAM_WRITE), 0);
    // Copies five bytes from offset 40. Offsets 40 to 44 hold letters 14 to 18 of the alphabet,
    // giving "opqrs". The open uses read-only flags.
    EXPECT_EQ(fs->pull(fs->file.get(), dst.get(), 40, 5), 0);
    EXPECT_EQ(fs->file->lastFlags, VOVFS_OPEN_READ);
    char *p = nullptr;
    int len = 0;
    dst->getBuffer(&p, &len);
    EXPECT_EQ(std::string(p, (size_t)len), "opqrs");
    fs->file->failOpen = BRERR_NOTAUTH;
    // An open failure comes back unchanged from pull, even with length -1.
    EXPECT_EQ(fs->pull(fs->file.get(), dst.get(), 0, -1), BRERR_NOTAUTH);
    EXPECT_EQ(fs->push(fs->file.get(), nullptr, dst.get(), -1, 1, nullptr, nullptr), BRERR_NOTAUTH);
}

TEST_F(Generic, LookupFileHandsOutOrReleasesTheResults)
{
    VoRef<IVoMetadataFile> parent, file;
    // TestFS's lookup fills only the file, so the parent result stays empty.
    EXPECT_EQ(fs->lookupFile(nullptr, "x", 0, parent.out(), file.out()), 0);
    EXPECT_FALSE(parent);
    EXPECT_EQ(file.get(), static_cast<IVoMetadataFile *>(fs->file.get()));
    file.reset();
    // With null outs the results are released inside lookupFile.
    EXPECT_EQ(fs->lookupFile(nullptr, "x", 0, nullptr, nullptr), 0);
    /* Nothing leaked a reference: the file system's is the only one. */
    EXPECT_EQ(fs->file->upref(), 2);
    // Returns the count to the file system's single reference.
    fs->file->dnref();
    // Null arguments are rejected with BRERR_INVAL.
    EXPECT_EQ(fs->deleteFile(nullptr, nullptr, nullptr, 0), BRERR_INVAL);
}
