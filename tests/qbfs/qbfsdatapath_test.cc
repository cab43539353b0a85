/* The drive's data path through a real mount: what a descriptor writes is
 * what every descriptor reads, close and fsync return once the service
 * holds the bytes (or fail when it refused them), writes set the modified
 * time, and a file removed while open lives on until its last close. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qbfs/mountfixture.h"

namespace {

struct DataPath : Mounted {
    /* The folder "Photos/Docs" (dev1/svc1); call after MOUNT_OR_SKIP. */
    void makeDocs() { docsId = add("svc1", "0", "Docs", 1); }
    std::string docs(const std::string &name) const { return at("Photos/Docs/" + name); }

    /* The stand-in's records of dev1/svc1, as JSON text. */
    std::string tree()
    {
        std::string out;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &out);
        return out;
    }
    /* A field of the record named `name`, or "" when there is none. */
    std::string field(const std::string &name, const std::string &key)
    {
        std::string t = tree();
        size_t at = t.find("\"filename\": \"" + name + "\"");
        if (at == std::string::npos)
            return "";
        size_t start = t.rfind('{', at);
        size_t k = t.find("\"" + key + "\": \"", start);
        if (k == std::string::npos)
            return "";
        k += key.size() + 5;
        return t.substr(k, t.find('"', k) - k);
    }
    /* What the service holds for the record named `name` ("<none>" when
     * nothing was ever stored). */
    std::string stored(const std::string &name)
    {
        std::string id = field(name, "fileid"), out;
        if (id.empty() || standin.getFile("dev1/svc1/" + id, &out) != 200)
            return "<none>";
        return out;
    }
    /* Names of the stand-in's records under Docs. */
    std::vector<std::string> namesInDocs()
    {
        std::vector<std::string> out;
        std::string t = tree(), key = "\"filename\": \"";
        for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
            size_t start = t.rfind('{', at);
            if (t.find("\"parentid\": \"" + docsId + "\"", start) > at)
                continue;
            size_t n = at + key.size();
            out.push_back(t.substr(n, t.find('"', n) - n));
        }
        return out;
    }

    std::string docsId;
};

std::string pattern(int round, size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = (char)('a' + (i * 31 + (size_t)round * 7) % 26);
    return s;
}

bool writeAll(int fd, const std::string &data, off_t at = 0)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + (off_t)done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

/* Up to `max` bytes from `at`, or "<error n>". */
std::string readAt(int fd, size_t max, off_t at = 0)
{
    std::string out(max, '\0');
    size_t got = 0;
    while (got < max) {
        ssize_t n = pread(fd, &out[got], max - got, at + (off_t)got);
        if (n < 0)
            return "<error " + std::to_string(errno) + ">";
        if (n == 0)
            break;
        got += (size_t)n;
    }
    out.resize(got);
    return out;
}

std::string readFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<open error " + std::to_string(errno) + ">";
    std::string s = readAt(fd, 1 << 20);
    close(fd);
    return s;
}

/* Waits for `done` with a deadline only a hang reaches. */
bool eventually(const std::function<bool()> &done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST_F(DataPath, RefusedUploadsMakeCopiesAndFsyncFail)
{
    MOUNT_OR_SKIP();
    makeDocs();
    std::string data = pattern(1, 200000);
    {
        std::ofstream f(local.file("src.bin"), std::ios::binary);
        f << data;
    }
    /* An existing file gets the same treatment as a new one. */
    ASSERT_EQ(runCmd("printf old > " + q("Photos/Docs/old.bin") + " && echo ok"), "ok\n");
    ASSERT_EQ(stored("old.bin"), "old");
    ASSERT_EQ(standin.rule(R"({"method": "PUT", "times": -1, "set": {"status": 500}})"), 0);

    const std::string src = "'" + local.file("src.bin") + "'";
    struct Case {
        const char *what, *name;
        std::string cmd;
    } cases[] = {
        {"cp to a new file", "cp.bin", "cp " + src + " " + q("Photos/Docs/cp.bin")},
        {"cp over a file", "old.bin", "cp " + src + " " + q("Photos/Docs/old.bin")},
        {"dd conv=fsync", "dd.bin",
         "dd if=" + src + " of=" + q("Photos/Docs/dd.bin") + " bs=64k conv=fsync status=none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = runCmd(c.cmd + " 2>/dev/null; echo rc=$?");
        EXPECT_NE(out, "rc=0\n");
        /* Nothing on the drive or on the service claims the copy. */
        EXPECT_NE(stored(c.name), data);
        struct stat sb;
        ASSERT_EQ(stat(docs(c.name).c_str(), &sb), 0);
        EXPECT_NE(sb.st_size, (off_t)data.size());
        EXPECT_NE(readFile(docs(c.name)), data);
    }

    /* The kernel's view of a file still open (size, cached bytes) drops
     * what was not stored. */
    int fd = open(docs("fd.bin").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, "unsaved bytes"));
    struct stat sb;
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, 13);
    EXPECT_NE(fsync(fd), 0);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
    EXPECT_EQ(readAt(fd, 100), "");
    EXPECT_EQ(close(fd), 0);
}

/* A write whose upload failed, or a resize whose reply was lost, and the
 * service not answering the drive's question about the file right after:
 * the failure reaches the caller, the size shown is the service's, and a
 * later write that succeeds sends and shows exactly its own change. */
TEST_F(DataPath, AfterAFailedSyncOrResizeTheSizeIsTheServices)
{
    MOUNT_OR_SKIP();
    makeDocs();
    const char *refusedOnce = R"({"op": "getFile", "times": 1, "status": 500,
                                  "fault": {"errorCode": "901"}})";
    struct Case {
        const char *what;
        size_t size;    /* of the file before */
        bool resize;    /* else a write and its fsync */
        off_t at;       /* where the failing write goes, or the new size */
        size_t len;
        off_t thenAt;   /* the write that succeeds */
        size_t thenLen;
    } cases[] = {
        {"an upload refused", 3622, false, 3622, 3993, 0, 3},
        {"a resize whose reply was lost", 7558, true, 1783, 0, 2286, 113},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string(c.resize ? "resize" : "sync") + ".bin";
        std::string old = pattern(7, c.size);
        int fd = open(docs(name).c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, old));
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(stored(name), old);

        ASSERT_EQ(standin.soap(refusedOnce), 0);
        std::string want = old;
        if (c.resize) {
            /* The service makes the change; its reply is lost. */
            ASSERT_EQ(standin.soap(R"({"op": "updateFile", "times": 1, "status": 500})"), 0);
            EXPECT_NE(ftruncate(fd, c.at), 0);
            EXPECT_EQ(errno, EIO);
            want.resize((size_t)c.at);
        } else {
            ASSERT_EQ(standin.rule(R"({"method": "PUT", "times": 1, "set": {"status": 500}})"), 0);
            EXPECT_TRUE(writeAll(fd, pattern(8, c.len), c.at));
            EXPECT_NE(fsync(fd), 0);
            EXPECT_EQ(errno, EIO);
        }
        standin.soap(R"({"op": "getFile", "times": 0})");
        standin.soap(R"({"op": "updateFile", "times": 0})");
        standin.control("POST", "/_ctl/clear_rules", "");
        EXPECT_EQ(stored(name), want);
        struct stat sb;
        ASSERT_EQ(fstat(fd, &sb), 0);
        EXPECT_EQ(sb.st_size, (off_t)want.size());

        std::string more = pattern(9, c.thenLen);
        ASSERT_TRUE(writeAll(fd, more, c.thenAt));
        EXPECT_EQ(fsync(fd), 0);
        if (want.size() < (size_t)c.thenAt + c.thenLen)
            want.resize((size_t)c.thenAt + c.thenLen, '\0');
        want.replace((size_t)c.thenAt, c.thenLen, more);
        EXPECT_EQ(stored(name), want);
        ASSERT_EQ(fstat(fd, &sb), 0);
        EXPECT_EQ(sb.st_size, (off_t)want.size());
        ASSERT_EQ(stat(docs(name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_size, (off_t)want.size());
        EXPECT_EQ(readAt(fd, 20000), want);
        EXPECT_EQ(close(fd), 0);
    }
}

TEST_F(DataPath, EveryDescriptorReadsWhatWasJustWritten)
{
    MOUNT_OR_SKIP();
    makeDocs();
    const std::string path = docs("c.bin");
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    /* A descriptor open all along, which reads before and after writes. */
    int keep = open(path.c_str(), O_RDONLY);
    ASSERT_GE(keep, 0);
    std::string last;
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        /* Sizes that shrink and grow across page boundaries. */
        size_t size = 1 + (size_t)round * 7919 % 70000;
        std::string data = pattern(round, size);
        EXPECT_EQ(readAt(keep, 80000), last);
        int w = open(path.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(w, 0);
        ASSERT_TRUE(writeAll(w, data));
        /* Before the close: a new descriptor, the old one and the writer
         * itself. */
        EXPECT_EQ(readFile(path), data);
        EXPECT_EQ(readAt(keep, 80000), data);
        EXPECT_EQ(readAt(w, 80000), data);
        ASSERT_EQ(close(w), 0);
        /* After it: the service holds them, and every descriptor reads them. */
        EXPECT_EQ(stored("c.bin"), data);
        EXPECT_EQ(readFile(path), data);
        EXPECT_EQ(readAt(keep, 80000), data);
        last = data;
        if (HasFailure())
            break;
    }
    EXPECT_EQ(close(keep), 0);
    EXPECT_EQ(stored("c.bin"), last);
}

TEST_F(DataPath, WritesSetTheModifiedTimeAndSetTimesStay)
{
    MOUNT_OR_SKIP();
    makeDocs();
    const std::string path = docs("t.txt");
    ASSERT_EQ(runCmd("printf aaaa > " + q("Photos/Docs/t.txt") + " && echo ok"), "ok\n");
    const time_t old = 1000000000;
    struct timespec ts[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, old);
    /* The shell's descriptor may not be released yet: a time set while a
     * writer is open reaches the service with that writer's close. */
    EXPECT_TRUE(eventually([&] { return field("t.txt", "mtime") == "1000000000000"; }));

    /* A same-size edit through a descriptor. */
    time_t before = time(nullptr);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, "bbbb"));
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_GE(sb.st_mtime, before);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 4);
    EXPECT_GE(sb.st_mtime, before);
    EXPECT_GE(std::stoll("0" + field("t.txt", "mtime")), (long long)before * 1000);
    EXPECT_EQ(stored("t.txt"), "bbbb");

    /* A time set after the writes (cp keeping the time; the drive refuses
     * the local file's mode) is the one that stays. */
    {
        std::ofstream f(local.file("p.txt"), std::ios::binary);
        f << "preserved";
    }
    ASSERT_EQ(utimensat(AT_FDCWD, local.file("p.txt").c_str(), ts, 0), 0);
    ASSERT_EQ(runCmd("cp --preserve=timestamps '" + local.file("p.txt") + "' " + q("Photos/Docs/p.txt") +
                     " && echo ok"),
              "ok\n");
    ASSERT_EQ(stat(docs("p.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, old);
    EXPECT_EQ(field("p.txt", "mtime"), "1000000000000");
    EXPECT_EQ(stored("p.txt"), "preserved");
}

TEST_F(DataPath, ARemovedOpenFileLivesUntilItsLastClose)
{
    MOUNT_OR_SKIP();
    makeDocs();
    const std::string path = docs("u.txt");
    ASSERT_EQ(runCmd("printf first > " + q("Photos/Docs/u.txt") + " && echo ok"), "ok\n");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);

    /* The descriptor keeps the file: stat, read, write. */
    struct stat sb;
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, 5);
    EXPECT_EQ(readAt(fd, 100), "first");
    ASSERT_TRUE(writeAll(fd, "SECOND", 5));
    EXPECT_EQ(readAt(fd, 100), "firstSECOND");
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, 11);
    ASSERT_EQ(fsync(fd), 0);

    /* The name is free at once, for a new file of its own. */
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_EQ(runCmd("printf new > " + q("Photos/Docs/u.txt") + " && echo ok"), "ok\n");
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readAt(fd, 100), "firstSECOND");
    EXPECT_EQ(runCmd("ls " + q("Photos/Docs")), "u.txt\n");
    EXPECT_EQ(stored("u.txt"), "new");
    /* The removed file is gone from the service already; the descriptor
     * works on the drive's private copy. */
    EXPECT_EQ(namesInDocs(), std::vector<std::string>{"u.txt"});

    /* Nothing comes back at the last close. */
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(eventually([&] { return namesInDocs().size() == 1; }));
    EXPECT_EQ(namesInDocs(), std::vector<std::string>{"u.txt"});
    EXPECT_EQ(stored("u.txt"), "new");

    /* A file replaced by a rename while open keeps its old contents too. */
    ASSERT_EQ(runCmd("printf other > " + q("Photos/Docs/v.txt") + " && echo ok"), "ok\n");
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(docs("v.txt").c_str(), path.c_str()), 0);
    EXPECT_EQ(readAt(fd, 100), "new");
    EXPECT_EQ(readFile(path), "other");
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(eventually([&] { return namesInDocs().size() == 1; }));
    EXPECT_EQ(stored("u.txt"), "other");
}

TEST_F(DataPath, EverythingWrittenIsThereAfterMountingAgain)
{
    MOUNT_OR_SKIP();
    makeDocs();
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < 6; i++) {
        std::string name = "f" + std::to_string(i) + ".bin";
        std::string data = pattern(i, (size_t)1 << (i * 3));
        int fd = open(docs(name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, data));
        ASSERT_EQ(close(fd), 0);
        want.emplace_back(name, data);
    }
    /* Two descriptors writing over each other: the later bytes win, in
     * whichever order the descriptors close. */
    {
        int a = open(docs("two.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        int b = open(docs("two.bin").c_str(), O_WRONLY);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_TRUE(writeAll(a, "0123456789"));
        ASSERT_TRUE(writeAll(b, "abcdef", 8));
        ASSERT_EQ(close(b), 0);
        ASSERT_TRUE(writeAll(a, "XY", 2));
        ASSERT_EQ(close(a), 0);
        want.emplace_back("two.bin", "01XY4567abcdef");
    }
    /* Appends. */
    ASSERT_EQ(runCmd("printf one > " + q("Photos/Docs/log.txt") + " && printf two >> " +
                     q("Photos/Docs/log.txt") + " && echo ok"),
              "ok\n");
    want.emplace_back("log.txt", "onetwo");

    EXPECT_EQ(DokanZECleanup(inst), 0);
    inst = nullptr;
    ASSERT_FALSE(isMounted(mp));
    /* A new core, so that nothing comes from the old one's caches. */
    qbfsfsops__setCore(nullptr);
    release();
    startMulti();
    qbfsfsops__setCore(app.get());
    ASSERT_EQ(mount(), DOKAN_SUCCESS);
    for (auto &w : want) {
        SCOPED_TRACE(w.first);
        EXPECT_EQ(readFile(docs(w.first)), w.second);
        EXPECT_EQ(stored(w.first), w.second);
    }
}
