/* Reading through a real mount: a file read whole, and one descriptor read
 * at once from several threads in any order (the binding serves them on
 * several workers), with the kernel's cached pages dropped between. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/qbfs/mountfixture.h"

namespace {

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + i / 4093) % 251);
    return s;
}

TEST_F(Mounted, AFileReadsRightWholeAndOnManyThreadsInAnyOrder)
{
    MOUNT_OR_SKIP();
    /* Several of the stream's windows, and a short last block. */
    const size_t size = (6u << 20) + 4321;
    std::string data = pattern(size);
    std::string docs = add("svc1", "0", "Docs", 1);
    std::string id = add("svc1", docs, "big.bin");
    ASSERT_EQ(standin.putFile("dev1/svc1/" + id, data), 0);
    std::string path = at("Photos/Docs/big.bin");

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got;
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t r = read(fd, buf.data(), buf.size());
        ASSERT_GE(r, 0);
        if (r == 0)
            break;
        got.append(buf.data(), (size_t)r);
    }
    EXPECT_TRUE(got == data) << got.size();

    const size_t block = 64 * 1024;
    const int threads = 4;
    const size_t blocks = (size + block - 1) / block;
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        /* The kernel asks the drive again for every byte. */
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                std::vector<char> b(block);
                for (size_t i = (size_t)t; i < blocks; i += threads) {
                    /* Pass 0 goes forward, pass 1 backward. */
                    size_t k = pass == 0 ? i : blocks - 1 - i;
                    size_t off = k * block;
                    size_t want = std::min(block, size - off);
                    ssize_t r = pread(fd, b.data(), block, (off_t)off);
                    if (r != (ssize_t)want || memcmp(b.data(), data.data() + off, want) != 0)
                        bad++;
                }
            });
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(bad.load(), 0);
    }
    EXPECT_EQ(pread(fd, buf.data(), 100, (off_t)size), 0);
    EXPECT_EQ(close(fd), 0);
}

} // namespace
