/* The fixture of the tests of local files that change or fail while their
 * bytes go to the service (zeimportchanged_test.cc,
 * zeimportunreadable_test.cc): a service stand-in that holds a file's
 * request body at a chosen byte (kHoldAt) until the test lets it go, a
 * connection pool, a source folder "Trip" of kFiles small files of its own,
 * the import task over it, and what the service stored. */
#ifndef TESTS_ZEIMPORT_IMPORTCHANGEFIXTURE_H
#define TESTS_ZEIMPORT_IMPORTCHANGEFIXTURE_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/zeimport/zeimporttask.h"
#include "client/zeimport/zesvccache.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/zeimport/testtasks.h"

constexpr const char *kToken = "tok-SECRET-5120";
constexpr int kFiles = 5;
constexpr int64_t kMiB = 1048576;
/* Where the stand-in holds a changing file's body. */
constexpr int64_t kHoldAt = kMiB;
/* The stand-in's receive buffer (its "rcvbuf" switch): with the client's
 * send buffer, what the client can read and send past the held byte. */
constexpr int kRcvBuf = 128 * 1024;

/* The most a client's socket keeps unsent: the kernel's ceiling of an
 * automatically sized send buffer (its third figure). */
inline int64_t sendBufferCeiling()
{
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    int64_t low = 0, def = 0, max = 0;
    if (!(f >> low >> def >> max) || max <= 0)
        return 4 * kMiB;
    return max;
}

/* The size of a file whose bytes are held at kHoldAt: whatever the sockets
 * take past the held byte, the client is still short of the file's last
 * piece (and has not compared the file again) while the body is held. */
inline int64_t heldFileSize()
{
    return kHoldAt + sendBufferCeiling() + 4 * kRcvBuf + 3 * kMiB;
}

/* Bytes of version `v` of a file: each version differs from the others at
 * every stretch. Letters only: the stand-in's record of a request, which
 * a test reads, carries the first MiB of its body as JSON text, where
 * other bytes take six characters each. */
inline std::string content(int v, int64_t size)
{
    std::string s((size_t)size, '\0');
    uint32_t x = 2654435761u * (uint32_t)(v + 1);
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        c = (char)('a' + (x >> 24) % 26);
    }
    return s;
}

/* Sets the file's last-write time to a second of its own: the change shows
 * however coarsely the file system stamps its times. */
inline void stamp(const std::string &path, int v)
{
    struct timespec t[2] = {{1500000000 + v, 0}, {1500000000 + v, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

/* Writes version `v` over the file in place (same descriptor, no new file). */
inline void rewrite(const std::string &path, int v, int64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string data = content(v, size);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    stamp(path, v);
}

/* A summary of a content that a failed comparison can print. */
inline std::string summary(const std::string &data)
{
    return std::to_string(data.size()) + " bytes #" +
           std::to_string(std::hash<std::string>()(data) % 1000000007u);
}

class ImportChangeFixture : public ::testing::Test {
protected:
    /* A stand-in, a pool and a source folder of kFiles small files of
     * their own; `slow` the walk's first files' uploads are answered late,
     * so the files behind them go early (ZEIMPORTTASK_EARLY_WAIT_MS). */
    void start()
    {
        stop();
        dir_.reset(new TempDir);
        walk_.clear();
        Standin::Options opts;
        opts.set.push_back(R"({"rcvbuf": )" + std::to_string(kRcvBuf) + "}");
        ASSERT_EQ(s_.start(opts), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool_.out(), nullptr, kTestHangMs, 8), 0);
        ASSERT_EQ(VoHTTPConnPool__setDefault(pool_.get()), 0);
        root_ = dir_->file("Trip");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        for (int i = 1; i <= kFiles; i++)
            std::ofstream(root_ + "/f" + std::to_string(i) + ".txt", std::ios::binary)
                << "content of f" << i << ".txt";
        /* The walk meets a folder's entries in the order the folder lists
         * them. */
        DIR *d = opendir(root_.c_str());
        ASSERT_TRUE(d);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                walk_.push_back(e->d_name);
        closedir(d);
        ASSERT_EQ(walk_.size(), (size_t)kFiles);
        std::string api = s_.url("/svc/api");
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          api + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
        ASSERT_EQ(zesvccache__setServiceURL(api.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
        s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
        s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        ASSERT_EQ(zesvccache__updateAll(), 0);
        s_.clear();
    }
    /* Everything start made goes (a held body is let go first). */
    void stop()
    {
        if (s_.port() > 0)
            s_.control("POST", "/_ctl/release", "{}");
        zesvccache__shutdown();
        VoHTTPConnPool__setDefault(nullptr);
        pool_.reset();
        s_.stop();
    }
    void TearDown() override { stop(); }
    std::string name(int i) { return walk_[i - 1]; }
    std::string path(int i) { return root_ + "/" + name(i); }
    std::string fileURL(int i) { return "file://" + path(i); }
    void slowFirstFiles()
    {
        for (int i = 1; i <= ZEIMPORTTASK_EARLY_SLOW_TURNS; i++)
            ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(i) +
                              R"(", "set": {"delay_ms": )" +
                              std::to_string(2 * ZEIMPORTTASK_EARLY_WAIT_MS) + "}}"),
                      0);
    }
    /* The next `times` bodies of file `i` are held at kHoldAt. */
    void holdBodies(int i, int times)
    {
        ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": )" + std::to_string(times) +
                          R"(, "filename": ")" + name(i) + R"(", "set": {"body_hold_at": )" +
                          std::to_string(kHoldAt) + "}}"),
                  0);
    }
    /* Once a body is held: `change`, then the body goes on. */
    void atHold(const std::function<void()> &change)
    {
        ASSERT_TRUE(waitUntil([this] { return s_.heldReplies() == 1; }));
        change();
        ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    }
    VoRef<ZeClientImportTask> task()
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IZeClientTaskReference> src(r);
        VoRef<IVoURL> from;
        EXPECT_EQ(VoURL__newFromPath(from.out(), root_.c_str()), 0);
        EXPECT_EQ(r->addURI(from.get()), 0);
        IVoQBURI *to = nullptr;
        EXPECT_EQ(VoQBURI__parse(&to, "xzeqb://dev1:svc1:0"), 0);
        VoRef<IVoURI> dst(to);
        VoRef<ZeClientImportTask> t;
        EXPECT_EQ(vo__make(t.out(), "t1", ZECLIENTTASK_CLASS_USER, 0, src.get(), dst.get()), 0);
        return t;
    }
    /* "name: summary" of every file record of the service, sorted. */
    std::vector<std::string> stored()
    {
        std::vector<std::string> out;
        for (auto &f : s_.storedFiles())
            out.push_back(f.first + ": " + summary(f.second));
        std::sort(out.begin(), out.end());
        return out;
    }
    /* What stored() shows for files `i` with their contents now. */
    std::vector<std::string> kept(const std::vector<int> &files)
    {
        std::vector<std::string> out;
        for (int i : files) {
            std::ifstream f(path(i), std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            out.push_back(name(i) + ": " + summary(data));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    /* The record once the stand-in has read `count` uploads into the
     * record of the file held at kHoldAt (the only file of its size): a
     * body cut off is read to its end after the run may have ended. */
    std::vector<StandinRequest> settled(size_t count)
    {
        std::vector<StandinRequest> reqs;
        waitUntil([&] {
            reqs = s_.requests();
            return heldUploads(reqs).size() >= count;
        });
        return reqs;
    }
    /* Of those uploads, whether each came whole, those cut off first. */
    static std::vector<bool> heldUploads(const std::vector<StandinRequest> &reqs)
    {
        std::string target; /* a body cut off is recorded without its file's key */
        for (auto &r : reqs)
            if (target.empty() && r.method == "PUT" && r.bodyLen >= kHoldAt)
                target = r.target;
        std::vector<bool> whole;
        for (auto &r : reqs)
            if (!target.empty() && r.method == "PUT" && r.target == target)
                whole.push_back(r.complete);
        std::sort(whole.begin(), whole.end());
        return whole;
    }
    /* Records made and not removed again. */
    static int recordsLeft(const std::vector<StandinRequest> &reqs)
    {
        int made = 0;
        for (auto &r : reqs)
            made += (r.op == "createFile" && r.status == 200) - (r.op == "removeFile" && r.status == 200);
        return made;
    }

    Standin s_;
    std::unique_ptr<TempDir> dir_;
    std::string root_;
    std::vector<std::string> walk_;
    VoRef<IVoHTTPConnPool> pool_;
};

#endif
