/* Reading through a real mount: a file read whole, and one descriptor read
 * at once from several threads in any order (the binding serves them on
 * several workers), with the kernel's cached pages dropped between; the
 * ranges a sequential read asks for, and what a reader gets when the
 * service fails a range while it is being read ahead. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/vohttpstream.h"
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

const int64_t W = VOHTTPSTREAM_WINDOW_FIRST;
const int64_t M = VOHTTPSTREAM_WINDOW_MAX;

struct Reading : Mounted {
    /* Photos/Docs/big.bin holding data; its path on the mount. */
    std::string addBig(const std::string &data)
    {
        std::string docs = add("svc1", "0", "Docs", 1);
        std::string id = add("svc1", docs, "big.bin");
        EXPECT_EQ(standin.putFile("dev1/svc1/" + id, data), 0);
        return at("Photos/Docs/big.bin");
    }
    /* Reads fd on to its end or to the first failure (errno kept in
     * *err, 0 at the end) in reads of 1 MiB, as `dd bs=1M` does. */
    static std::string readAll(int fd, int *err)
    {
        std::string got;
        std::vector<char> buf(1 << 20);
        *err = 0;
        for (;;) {
            ssize_t r = read(fd, buf.data(), buf.size());
            if (r < 0) {
                *err = errno;
                break;
            }
            if (r == 0)
                break;
            got.append(buf.data(), (size_t)r);
        }
        return got;
    }
    /* The file GETs recorded, and the Range of each. */
    std::vector<StandinRequest> fileGets()
    {
        std::vector<StandinRequest> out;
        for (auto &r : standin.requests())
            if (!r.fileKey.empty() && r.method == "GET")
                out.push_back(r);
        return out;
    }
    std::vector<std::string> ranges()
    {
        std::vector<std::string> out;
        for (auto &r : fileGets())
            out.push_back(r.header("Range") ? *r.header("Range") : "(none)");
        return out;
    }
    static std::string rangeText(int64_t from, int64_t count)
    {
        return "bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1);
    }
};

/* A reader that stays sequential gets a first range, then the rest in one,
 * on the same connection: over a slow link every new GET costs a round
 * trip, and a new connection a new start. */
TEST_F(Reading, ASequentialReadAsksForAFirstRangeThenTheRestOnItsConnection)
{
    const int64_t size = 5 * W + 4321;
    std::string data = pattern((size_t)size);
    std::string path = addBig(data);
    MOUNT_OR_SKIP();
    ASSERT_EQ(standin.clear(), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    /* Without the kernel's read-ahead each read is one request at a time:
     * a read and the read-ahead beside it are two requests at once, which
     * the drive's threads may take in either order, and a read that lands
     * behind the stream is then a range of its own. */
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    int err = -1;
    std::string got = readAll(fd, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(ranges(), (std::vector<std::string>{rangeText(0, W), rangeText(W, M)}));
    auto gets = fileGets();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].conn, gets[0].conn);
}

/* The service fails the ranges after the first while they are read ahead:
 * the reader gets the bytes before the fault and then EIO, never wrong
 * bytes nor an early end of the file. A fault of one range only is asked
 * again: the reader gets every byte right, whatever it saw on the way. */
TEST_F(Reading, AFailedRangeReachesTheReaderAsAnErrorNeverAsBytes)
{
    const int64_t size = 8 * W + 99;
    std::string data = pattern((size_t)size);
    struct Case {
        const char *name;
        const char *set; /* the switches of the GETs after the first */
        int times;       /* how many of them fail (-1: all) */
    } cases[] = {
        {"refused", R"({"status": 500, "status_body": "no"})", -1},
        {"dropped before its header ended", R"({"drop_at": 20})", -1},
        {"Content-Range elsewhere", R"({"status": 206, "status_body": "abcd",
            "extra_headers": [["Content-Range", "bytes 0-3/9999999"]]})", -1},
        {"dropped mid-body once", R"({"drop_at": 300000})", 1},
        {"refused once", R"({"status": 503, "status_body": "busy"})", 1},
    };
    std::string path = addBig(data);
    MOUNT_OR_SKIP();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(standin.clear(), 0);
        /* The first GET goes as it is; those after it meet the fault. */
        ASSERT_EQ(standin.rule(R"({"method": "GET", "path": "/svc/files", "times": 1,
                                   "set": {}})"),
                  0);
        ASSERT_EQ(standin.rule(std::string(R"({"method": "GET", "path": "/svc/files", "times": )") +
                               std::to_string(c.times) + R"(, "set": )" + c.set + "}"),
                  0);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        /* Nothing of the file in the kernel's cache from the case before. */
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        int err = -1;
        std::string got = readAll(fd, &err);
        if (c.times < 0) {
            EXPECT_EQ(err, EIO);
            EXPECT_LT((int64_t)got.size(), size);
            EXPECT_TRUE(got == data.substr(0, got.size())) << got.size();
        } else {
            /* A read that met the fault may fail; reading on from there
             * asks again. */
            int failures = 0;
            while (err == EIO && ++failures <= 2)
                got += readAll(fd, &err);
            EXPECT_EQ(err, 0);
            EXPECT_TRUE(got == data) << got.size();
        }
        EXPECT_EQ(close(fd), 0);
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
    }
}

/* A file closed while its second range is still coming (larger than the
 * pump's ring, so its GET is still open): the close ends that GET, and its
 * connection with it, rather than leaving it to wait for a reader. */
TEST_F(Reading, ClosingAFileEndsTheRangeStillComing)
{
    const int64_t second = W; /* where the second range starts */
    /* Read W into it; twice the ring still to come. */
    const int64_t size = second + W + 2 * (int64_t)VOHTTPSTREAM_PUMP_RING;
    std::string data = pattern((size_t)size);
    std::string path = addBig(data);
    MOUNT_OR_SKIP();
    ASSERT_EQ(standin.clear(), 0);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < second + W; off += (int64_t)buf.size()) {
        ASSERT_EQ(read(fd, buf.data(), buf.size()), (ssize_t)buf.size()) << off;
        ASSERT_EQ(memcmp(buf.data(), data.data() + off, buf.size()), 0) << off;
    }
    auto gets = fileGets();
    ASSERT_EQ(gets.size(), 2u);
    int conn = gets[1].conn;
    auto ended = [&] {
        for (auto &c : standin.record().connections)
            if (c.conn == conn)
                return true;
        return false;
    };
    EXPECT_FALSE(ended()) << "the connection ended before the close";
    EXPECT_EQ(close(fd), 0);
    EXPECT_TRUE(waitUntil(ended));
    EXPECT_EQ(fileGets().size(), 2u);
}

} // namespace
