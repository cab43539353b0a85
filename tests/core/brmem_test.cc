/*
 * Tests the tracking allocator behind brmalloc, brcalloc, brrealloc, brfree and the dup helpers,
 * running most cases once per mode through the BrMemModes fixture. Its counters (allocations,
 * frees, blocks and bytes in use, and their peaks) are shared by the whole process, so each test
 * snapshots them with stats() first and checks differences. Pointers that are not live blocks are
 * reported on stderr and left alone, and refused sizes move no counter. Further tests cover the
 * OpenSSL and zlib hooks, blocks crossing a mode switch, threads, and where the allocation dump is
 * written.
 */
#include "core/brmem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* Puts the allocator in one mode for a test and restores the old one. */
class ModeGuard {
public:
    // setMode returns the mode it replaces; the destructor puts it back, so a failed assertion
    // still restores the mode.
    explicit ModeGuard(int mode) : old_(brmalloc__setMode(mode)) {}
    ~ModeGuard() { brmalloc__setMode(old_); }

private:
    int old_;
};

brmalloc_stats_s stats()
{
    brmalloc_stats_s s;
    brmalloc__getStats(&s);
    return s;
}

// Builds the exact stderr line the allocator is expected to print when given a pointer that is not
// one of its live blocks.
std::string warning(const void *p, const char *file, int line)
{
    char b[256];
    snprintf(b, sizeof b, "WARNING: POINTER NOT ALLOCATED: %p -- %s:%d!\n", p, file, line);
    return b;
}

// A member initialised at fixture construction, so each TEST_P body runs in its parameter's mode
// and the old mode returns at teardown.
class BrMemModes : public ::testing::TestWithParam<int> {
protected:
    ModeGuard guard_{GetParam()};
};

} // namespace

TEST(BrMem, SanitizerBuildsStartPlainOthersDebug)
{
#ifdef QB_SANITIZED
    EXPECT_EQ(brmalloc__getMode(), BRMALLOC_MODE_PLAIN);
#else
    EXPECT_EQ(brmalloc__getMode(), BRMALLOC_MODE_DEBUG);
#endif
    EXPECT_EQ(brmalloc__setMode(7), BRERR_INVAL);
}

TEST_P(BrMemModes, CountersFollowAllocAndFreeAndKeepThePeak)
{
    brmalloc_stats_s a = stats();
    void *p = brmalloc(100, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5a, 100);
    brmalloc_stats_s b = stats();
    EXPECT_EQ(b.allocs, a.allocs + 1);
    EXPECT_EQ(b.blocksInUse, a.blocksInUse + 1);
    EXPECT_EQ(b.bytesInUse, a.bytesInUse + 100);
    // Peaks use >= because earlier code may have raised them higher; after the free, the peak
    // stays at b's value.
    EXPECT_GE(b.maxBytesInUse, a.bytesInUse + 100);
    EXPECT_GE(b.maxBlocksInUse, a.blocksInUse + 1);
    brfree(p, __FILE__, __LINE__);
    brmalloc_stats_s c = stats();
    EXPECT_EQ(c.frees, a.frees + 1);
    EXPECT_EQ(c.blocksInUse, a.blocksInUse);
    EXPECT_EQ(c.bytesInUse, a.bytesInUse);
    EXPECT_EQ(c.maxBytesInUse, b.maxBytesInUse);

    if (GetParam() == BRMALLOC_MODE_DEBUG) {
        int *q = (int *)brmalloc(24, __FILE__, __LINE__);
        ASSERT_NE(q, nullptr);
        // A debug block's header keeps the requested size four ints before the user pointer and
        // the magic three ints before it.
        EXPECT_EQ(q[-4], 24);
        EXPECT_EQ(q[-3], BRMALLOC_MAGIC_ALLOCATED);
        brfree(q, __FILE__, __LINE__);
    }
}

TEST_P(BrMemModes, ForeignAndTwiceFreedPointersAreReportedAndLeftAlone)
{
    brmalloc_stats_s a = stats();
    char *libc = (char *)malloc(64);
    strcpy(libc, "still mine");
    char stack[64] = {0};

    testing::internal::CaptureStderr();
    // Neither the libc block nor the stack address belongs to the allocator: each call only warns,
    // so libc keeps its text and goes back to free.
    brfree(libc, "caller.cc", 42);
    brfree(stack + 32, "other.cc", 7);
    void *r = brrealloc(libc, 10, "caller.cc", 43);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, warning(libc, "caller.cc", 42) + warning(stack + 32, "other.cc", 7) +
                       warning(libc, "caller.cc", 43));
    EXPECT_STREQ(libc, "still mine");
    free(libc);

    void *p = brmalloc(32, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    brfree(p, __FILE__, __LINE__);
    testing::internal::CaptureStderr();
    brfree(p, "twice.cc", 9);
    err = testing::internal::GetCapturedStderr();
    // The second free of p only warns, so across the test frees rise by one and the in-use counts
    // return to the start.
    EXPECT_EQ(err, warning(p, "twice.cc", 9));

    brmalloc_stats_s b = stats();
    EXPECT_EQ(b.frees, a.frees + 1);
    EXPECT_EQ(b.blocksInUse, a.blocksInUse);
    EXPECT_EQ(b.bytesInUse, a.bytesInUse);
}

TEST_P(BrMemModes, ReallocKeepsContentsAndTheOldBlockOnFailure)
{
    brmalloc_stats_s a = stats();
    char *p = (char *)brrealloc(nullptr, 10, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789", 10);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 10);

    p = (char *)brrealloc(p, 4, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    p = (char *)brrealloc(p, 1000, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    brmalloc_stats_s b = stats();
    EXPECT_EQ(b.bytesInUse, a.bytesInUse + 1000);
    EXPECT_EQ(b.blocksInUse, a.blocksInUse + 1);
    // Each successful brrealloc counts as one allocation and no free: three calls give allocs +3,
    // frees +0, and a single 1000-byte block.
    EXPECT_EQ(b.allocs, a.allocs + 3);
    EXPECT_EQ(b.frees, a.frees);

    /* A request that cannot be met leaves the old block valid and counted:
     * the caller still owns it and frees it once. */
    EXPECT_EQ(brrealloc(p, -1, __FILE__, __LINE__), nullptr);
    // Like the -1 request above, a size past BRMALLOC_MAX_SIZE is refused while p stays valid with
    // its 1000 counted bytes; the silent brfree below shows it was still live.
    EXPECT_EQ(brrealloc(p, BRMALLOC_MAX_SIZE + 1, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 1000);
    testing::internal::CaptureStderr();
    brfree(p, __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse);
}

TEST_P(BrMemModes, SizesThatOverflowAreRefused)
{
    brmalloc_stats_s a = stats();
    EXPECT_EQ(brmalloc(-1, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(brmalloc(BRMALLOC_MAX_SIZE + 1, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(brcalloc(0x10000, 0x10000, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(brcalloc(-1, 4, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(brmalloc__zalloc(nullptr, 0x10000, 0x10000), nullptr);
    // None of the five refused requests, including 0x10000 × 0x10000 elements and a zalloc with a
    // null opaque pointer, moves the allocation counter.
    EXPECT_EQ(stats().allocs, a.allocs);

    unsigned char *z = (unsigned char *)brcalloc(7, 9, __FILE__, __LINE__);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 63; i++)
        EXPECT_EQ(z[i], 0);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 63);
    brfree(z, __FILE__, __LINE__);
}

TEST_P(BrMemModes, Duplicates)
{
    // brstrndup copies at most n chars, 4 here, and stops earlier at a shorter source, as the ab
    // case shows.
    char *s = brstrndup("0123456789", 4, __FILE__, __LINE__);
    EXPECT_STREQ(s, "0123");
    brfree(s, __FILE__, __LINE__);
    s = brstrndup("ab", 10, __FILE__, __LINE__);
    EXPECT_STREQ(s, "ab");
    brfree(s, __FILE__, __LINE__);
    s = brstrdup("hello", __FILE__, __LINE__);
    EXPECT_STREQ(s, "hello");
    brfree(s, __FILE__, __LINE__);
    EXPECT_EQ(brstrdup(nullptr, __FILE__, __LINE__), nullptr);

    brmalloc_stats_s a = stats();
    const uint16_t w[] = {'h', 0x20ac, 'i', 0};
    uint16_t *wd = brwcsdup(w, __FILE__, __LINE__);
    ASSERT_NE(wd, nullptr);
    EXPECT_EQ(memcmp(wd, w, sizeof w), 0);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 8);
    brfree(wd, __FILE__, __LINE__);

    void *m = brmemdup("\0\1\2", 3, __FILE__, __LINE__);
    EXPECT_EQ(memcmp(m, "\0\1\2", 3), 0);
    brfree(m, __FILE__, __LINE__);
}

TEST_P(BrMemModes, OpenSslAndZlibAllocateThroughIt)
{
    // With the hooks in place, OpenSSL's allocation macros go through the allocator, so raw is
    // counted and, in debug mode, carries its header.
    ASSERT_EQ(brmalloc__installLibraryHooks(), 0);
    brmalloc_stats_s a = stats();
    void *raw = OPENSSL_malloc(40);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 40);
    if (GetParam() == BRMALLOC_MODE_DEBUG) {
        EXPECT_EQ(((int *)raw)[-3], BRMALLOC_MAGIC_ALLOCATED);
    }
    raw = OPENSSL_realloc(raw, 400);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse + 400);
    OPENSSL_free(raw);

    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    // OPENSSL_malloc and OPENSSL_realloc already added 2 to allocs, so exceeding a.allocs + 2
    // shows that EVP_MD_CTX_new allocated through the hooks too.
    EXPECT_GT(stats().allocs, a.allocs + 2);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(stats().blocksInUse, a.blocksInUse);

    /* A gzip stream with the allocator as its hooks. */
    std::string text(20000, 'q');
    z_stream zs = {};
    zs.zalloc = brmalloc__zalloc;
    zs.zfree = brmalloc__zfree;
    // Level -1 is zlib's default, and windowBits 31 means a 32 KiB window with a gzip wrapper; the
    // window alone is held twice over, so the counted bytes exceed 65536.
    ASSERT_EQ(deflateInit2(&zs, -1, 8, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    brmalloc_stats_s b = stats();
    EXPECT_GT(b.bytesInUse, a.bytesInUse + 65536);
    std::vector<unsigned char> out(1024);
    zs.next_in = (Bytef *)text.data();
    zs.avail_in = (uInt)text.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    // 20000 copies of one byte compress far below 1024 bytes, so a single Z_FINISH call ends the
    // stream; n is the compressed size.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    size_t n = out.size() - zs.avail_out;
    ASSERT_EQ(deflateEnd(&zs), Z_OK);
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse);

    std::vector<unsigned char> back(text.size() + 1);
    z_stream is = {};
    // Decoding uses zlib's own allocator; back has one spare byte, so the 20000 decoded bytes
    // never fill it.
    ASSERT_EQ(inflateInit2(&is, 31), Z_OK);
    is.next_in = out.data();
    is.avail_in = (uInt)n;
    is.next_out = back.data();
    is.avail_out = (uInt)back.size();
    EXPECT_EQ(inflate(&is, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(is.total_out, text.size());
    inflateEnd(&is);
}

TEST(BrMem, BlocksSurviveAModeSwitch)
{
    brmalloc_stats_s a = stats();
    void *plain, *debug;
    {
        ModeGuard g(BRMALLOC_MODE_PLAIN);
        plain = brmalloc(10, __FILE__, __LINE__);
    }
    {
        ModeGuard g(BRMALLOC_MODE_DEBUG);
        debug = brmalloc(20, __FILE__, __LINE__);
        testing::internal::CaptureStderr();
        // A plain block grown under debug mode becomes a debug block without any warning, and a
        // debug block is likewise freed under plain mode below, so each block is recognised by its
        // own kind, not by the current mode.
        plain = brrealloc(plain, 30, __FILE__, __LINE__); /* now a debug block */
        brfree(plain, __FILE__, __LINE__);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        ModeGuard g(BRMALLOC_MODE_PLAIN);
        testing::internal::CaptureStderr();
        brfree(debug, __FILE__, __LINE__);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(stats().bytesInUse, a.bytesInUse);
    EXPECT_EQ(stats().blocksInUse, a.blocksInUse);
}

TEST(BrMem, ThreadsShareTheCounters)
{
    brmalloc_stats_s a = stats();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([t] {
            ModeGuard g(t & 1); /* the mode is process-wide; both paths race */
            std::vector<void *> held;
            // Sizes cycle from 1 to 64; a thread holds at most 50 blocks after each step, freeing
            // the oldest when a 51st arrives, and frees the rest at the end.
            for (int i = 0; i < 5000; i++) {
                held.push_back(brmalloc(i % 64 + 1, __FILE__, __LINE__));
                if (held.size() > 50) {
                    brfree(held.front(), __FILE__, __LINE__);
                    held.erase(held.begin());
                }
            }
            for (void *p : held)
                brfree(p, __FILE__, __LINE__);
        });
    }
    for (auto &t : ts)
        t.join();
    brmalloc_stats_s b = stats();
    // 4 threads × 5000 gives 20000 allocations and as many frees; any update lost between threads
    // would change these differences.
    EXPECT_EQ(b.allocs - a.allocs, 20000);
    EXPECT_EQ(b.frees - a.frees, 20000);
    EXPECT_EQ(b.bytesInUse, a.bytesInUse);
    EXPECT_EQ(b.blocksInUse, a.blocksInUse);
}

TEST(BrMem, DumpGoesToThePrivateDataFolder)
{
    TempDir dir;
    std::string old_xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    std::string data = dir.file("data/deeper");
    setenv("XDG_DATA_HOME", data.c_str(), 1);

    char path[512];
    ASSERT_GT(brmalloc__dumpPath(path, sizeof path), 0);
    // An absolute XDG_DATA_HOME is used as given, with the program's folder and allocs.txt
    // appended.
    EXPECT_EQ(std::string(path), data + "/Quillbox/allocs.txt");
    ASSERT_EQ(brmalloc__dumpToFile(), 0);
    struct stat st;
    // lstat rather than stat, so a link at the name would not pass as a regular file; the folder
    // must be 0700 and the file 0600.
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((data + "/Quillbox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    /* A second dump replaces the first. */
    EXPECT_EQ(brmalloc__dumpToFile(), 0);

    /* A link planted at the name is replaced, its target left untouched. */
    std::string victim = dir.file("victim");
    FILE *f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    unlink(path);
    ASSERT_EQ(symlink(victim.c_str(), path), 0);
    EXPECT_EQ(brmalloc__dumpToFile(), 0);
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    char buf[8] = {0};
    f = fopen(victim.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
    fclose(f);
    EXPECT_STREQ(buf, "keep");

    /* A linked folder is refused. */
    std::string linked = dir.file("linked");
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), (linked + "/Quillbox").c_str()), 0);
    setenv("XDG_DATA_HOME", linked.c_str(), 1);
    // The program's folder under XDG_DATA_HOME is itself a symlink here, so the dump fails and
    // writes nothing into its target.
    EXPECT_LT(brmalloc__dumpToFile(), 0);
    EXPECT_NE(access(dir.file("real/allocs.txt").c_str(), F_OK), 0);

    /* Without the variable (or with a relative one) the home folder is used. */
    setenv("XDG_DATA_HOME", "relative/path", 1);
    setenv("HOME", dir.path().c_str(), 1);
    ASSERT_GT(brmalloc__dumpPath(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir.path() + "/.local/share/Quillbox/allocs.txt");
    // An 8-byte buffer cannot hold the path, so dumpPath gives BRERR_NOSPACE instead of a positive
    // result.
    EXPECT_EQ(brmalloc__dumpPath(path, 8), BRERR_NOSPACE);

    if (old_xdg.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrMemModes,
                         ::testing::Values(BRMALLOC_MODE_PLAIN, BRMALLOC_MODE_DEBUG),
                         [](const auto &info) {
                             // A zero parameter is named Plain and any other Debug, so test names
                             // end in /Plain or /Debug.
                             return std::string(info.param ? "Debug" : "Plain");
                         });
