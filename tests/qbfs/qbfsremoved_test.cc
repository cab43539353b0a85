/* A file removed while open, through a real mount, as on a local file
 * system: the name is free at once and listed nowhere (neither on the
 * mount nor in the service), its folder can be removed, the descriptors
 * already open keep reading, writing, truncating and stat'ing it, and
 * nothing of it reaches the service again by the last close. A removal
 * whose private copy cannot be made fails with the reason and deletes
 * nothing. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/qbfs/fsmodel.h"
#include "tests/qbfs/mountfixture.h"

namespace {

struct Removed : Mounted {
    void SetUp() override
    {
        Mounted::SetUp();
        const char *old = getenv("XDG_CACHE_HOME");
        hadCache = old != nullptr;
        oldCache = old ? old : "";
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    }
    void TearDown() override
    {
        Mounted::TearDown();
        if (hadCache)
            setenv("XDG_CACHE_HOME", oldCache.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }
    /* The folder "Photos/R" (dev1/svc1); call after MOUNT_OR_SKIP. */
    void makeRoot() { rootId = add("svc1", "0", "R", 1); }
    std::string r(const std::string &rel) const { return at("Photos/R/" + rel); }
    /* The service's tree below R: path -> bytes ("/" for a folder). */
    std::map<std::string, std::string> service()
    {
        fsmodel::Tree t;
        std::string why;
        std::map<std::string, std::string> out;
        if (!fsmodel::serviceTree(standin, "dev1", "svc1", rootId, &t, &why)) {
            ADD_FAILURE() << why;
            return out;
        }
        for (auto &e : t)
            out[e.first] = e.second.dir ? "/" : e.second.data;
        return out;
    }
    /* Entries of the copy folder (the copies have no names: always none). */
    std::string copyFolderEntries()
    {
        return runCmd("ls -A '" + cache.path() + "/Quillbox' 2>/dev/null");
    }

    TempDir cache;
    bool hadCache = false;
    std::string oldCache, rootId;
};

std::string readAt(int fd, off_t off, size_t len = 100)
{
    std::string s(len, '\0');
    ssize_t n = pread(fd, &s[0], len, off);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
}

long long sizeOf(int fd)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 ? (long long)sb.st_size : -errno;
}

} // namespace

TEST_F(Removed, DescriptorsKeepTheFileAndTheNameIsFreeAtOnce)
{
    MOUNT_OR_SKIP();
    makeRoot();
    struct Case {
        const char *what;
        bool unsent;      /* bytes written and not yet sent when it goes */
        bool replace;     /* removed by a rename over it, not by rm */
    };
    const Case cases[] = {
        {"rm", false, false},
        {"rm with unsent bytes", true, false},
        {"mv over it", false, true},
        {"mv over it with unsent bytes", true, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = "d" + std::to_string(round++);
        ASSERT_EQ(mkdir(r(d).c_str(), 0700), 0);
        ASSERT_EQ(runCmd("printf first > '" + r(d + "/f") + "' && echo ok"), "ok\n");
        int rw = open(r(d + "/f").c_str(), O_RDWR);
        int ro = open(r(d + "/f").c_str(), O_RDONLY);
        ASSERT_GE(rw, 0);
        ASSERT_GE(ro, 0);
        std::string want = "first";
        if (c.unsent) {
            ASSERT_EQ(pwrite(rw, "XY", 2, 5), 2);
            want = "firstXY";
        }
        if (c.replace) {
            ASSERT_EQ(runCmd("printf other > '" + r(d + "/g") + "' && mv '" + r(d + "/g") + "' '" +
                             r(d + "/f") + "' && echo ok"),
                      "ok\n");
        } else {
            ASSERT_EQ(runCmd("rm '" + r(d + "/f") + "' && echo ok"), "ok\n");
        }

        /* Both descriptors keep the file as it was, with every byte
         * written; it has no name left. */
        struct stat sb;
        ASSERT_EQ(fstat(rw, &sb), 0) << strerror(errno);
        EXPECT_EQ(sb.st_size, (off_t)want.size());
        EXPECT_EQ(sb.st_nlink, 0u);
        EXPECT_EQ(readAt(rw, 0), want);
        EXPECT_EQ(readAt(ro, 0), want);
        ASSERT_EQ(pwrite(rw, "Z", 1, (off_t)want.size()), 1);
        want += "Z";
        EXPECT_EQ(readAt(ro, 0), want);
        EXPECT_EQ(sizeOf(ro), (long long)want.size());
        EXPECT_EQ(fsync(rw), 0);

        /* Listed nowhere: the name is free or holds the new file alone. */
        std::string listed = c.replace ? "f\n" : "";
        EXPECT_EQ(runCmd("ls -A '" + r(d) + "'"), listed);
        std::map<std::string, std::string> svc = {{d, "/"}};
        if (c.replace) {
            svc[d + "/f"] = "other";
            EXPECT_EQ(runCmd("cat '" + r(d + "/f") + "'"), "other");
        }
        EXPECT_EQ(service(), svc);

        /* The folder goes as on a local file system; the descriptors keep
         * reading, writing and truncating. */
        if (!c.replace) {
            EXPECT_EQ(runCmd("rmdir '" + r(d) + "' && echo ok"), "ok\n");
            EXPECT_NE(access(r(d).c_str(), F_OK), 0);
            EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
            ASSERT_EQ(pwrite(rw, "W", 1, 0), 1);
            want[0] = 'W';
            EXPECT_EQ(readAt(ro, 0), want);
            ASSERT_EQ(pwrite(rw, "V", 1, (off_t)want.size()), 1);
            want += "V";
            ASSERT_EQ(fstat(ro, &sb), 0) << strerror(errno);
            EXPECT_EQ(sb.st_size, (off_t)want.size());
            EXPECT_EQ(sb.st_nlink, 0u);
            ASSERT_EQ(ftruncate(rw, 3), 0);
            want.resize(3);
            EXPECT_EQ(readAt(ro, 0), want);
            EXPECT_EQ(sizeOf(rw), 3);
        }

        /* Nothing comes back at the last close, and no copy is left. */
        EXPECT_EQ(close(ro), 0);
        EXPECT_EQ(close(rw), 0);
        if (c.replace) {
            EXPECT_EQ(runCmd("rm -r '" + r(d) + "' && echo ok"), "ok\n");
        }
        EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
        EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), "");
        EXPECT_EQ(copyFolderEntries(), "");
    }
}

TEST_F(Removed, TheRemovalFailsAndKeepsTheFileWhenNoCopyCanBeMade)
{
    MOUNT_OR_SKIP();
    makeRoot();
    /* A tiny file system for the copies, where one fits; skipped where no
     * such mount can be made. */
    TempDir small;
    bool tiny = ::mount("tmpfs", small.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=16k,mode=0700") == 0;
    std::string notAFolder = cache.file("plain");
    ASSERT_EQ(runCmd("printf x > '" + notAFolder + "' && echo ok"), "ok\n");
    struct Case {
        const char *what;
        std::string cacheHome;
        int err;
    };
    std::vector<Case> cases = {{"the copy folder cannot be made", notAFolder, EIO}};
    if (tiny)
        cases.push_back({"no room for the copy", small.path(), ENOSPC});
    std::string data(64 * 1024, 'q');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open(r("f").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        setenv("XDG_CACHE_HOME", c.cacheHome.c_str(), 1);
        EXPECT_EQ(unlink(r("f").c_str()), -1);
        EXPECT_EQ(errno, c.err);
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);

        /* Nothing changed: the name, the service's file and the
         * descriptor, whose later writes still reach the service. */
        EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), "f\n");
        ASSERT_EQ(pwrite(fd, "end", 3, (off_t)data.size()), 3);
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(service(), (std::map<std::string, std::string>{{"f", data + "end"}}));
        EXPECT_EQ(unlink(r("f").c_str()), 0);
        EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
    }
    if (tiny)
        umount2(small.path().c_str(), MNT_DETACH);
}

/* rm of an open file answers the service's delete. A delete the service
 * refuses, or fails with an error status, fails rm with its meaning and
 * keeps the file under its name, the descriptor still on the service's
 * file; a delete whose reply was lost after the service made it is
 * learnt from the service and answers as done, the descriptor keeping
 * the file. */
TEST_F(Removed, RmAnswersTheServicesDelete)
{
    MOUNT_OR_SKIP();
    makeRoot();
    struct Case {
        const char *what;
        std::string soap, rule; /* a canned answer of the delete, or a rule for the next POST */
        int err;                /* of rm; 0 when it succeeds */
        int status;             /* the stand-in's answer to the delete */
    };
    const std::string fault = R"({"op": "removeFile", "times": 1, "status": 500, "fault": )"
                              R"({"errorDescription": "refused", "errorCode": ")";
    const Case cases[] = {
        {"refused on permission grounds", fault + R"(805"}})", "", EACCES, 500},
        {"refused", fault + R"(901"}})", "", EIO, 500},
        {"failed with an error status", "", R"({"method": "POST", "set": {"status": 500}})",
         EIO, 500},
        {"done, its reply lost", "", R"({"method": "POST", "set": {"drop_at": 0}})", 0, 200},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(round++);
        ASSERT_EQ(runCmd("printf data > '" + r(name) + "' && cat '" + r(name) + "'"), "data");
        int fd = open(r(name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readAt(fd, 0), "data");
        int since = 0;
        for (auto &q : standin.requests())
            since = q.id;
        if (!c.soap.empty()) {
            ASSERT_EQ(standin.soap(c.soap), 0);
        }
        if (!c.rule.empty()) {
            ASSERT_EQ(standin.rule(c.rule), 0);
        }
        errno = 0;
        int rc = unlink(r(name).c_str());
        int err = errno;
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
        standin.soap(R"({"op": "removeFile", "times": 0})");
        /* The service was asked to delete it, and answered as the case says
         * (an error status goes before the call is read: no operation). */
        int deletes = 0;
        for (auto &q : standin.requests(since))
            deletes += q.method == "POST" && (q.op == "removeFile" || q.op.empty()) &&
                       q.status == c.status;
        EXPECT_EQ(deletes, 1);
        if (c.err) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err) << strerror(err);
            /* The file keeps its name, and the descriptor writes to it. */
            EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), name + "\n");
            EXPECT_EQ(service(), (std::map<std::string, std::string>{{name, "data"}}));
            ASSERT_EQ(pwrite(fd, "!", 1, 4), 1);
            EXPECT_EQ(close(fd), 0);
            EXPECT_EQ(service(), (std::map<std::string, std::string>{{name, "data!"}}));
            EXPECT_EQ(runCmd("cat '" + r(name) + "' && rm '" + r(name) + "' && echo ok"),
                      "data!ok\n");
        } else {
            EXPECT_EQ(rc, 0) << strerror(err);
            /* Gone from the service when rm returns, before anything else
             * reaches the drive. */
            EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
            EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), "");
            ASSERT_EQ(pwrite(fd, "!", 1, 4), 1);
            EXPECT_EQ(readAt(fd, 0), "data!");
            EXPECT_EQ(sizeOf(fd), 5);
            EXPECT_EQ(close(fd), 0);
        }
        EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
        EXPECT_EQ(copyFolderEntries(), "");
    }
}

/* A file too large to copy stays in the service under a hidden name until
 * its last close; the mount lists it nowhere, and the name is free. */
TEST_F(Removed, ALargeFileKeepsAHiddenNameOutOfListingsUntilItsLastClose)
{
    MOUNT_OR_SKIP();
    makeRoot();
    const long long size = 100LL << 20; /* a record's size alone: nothing is sent */
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              "{\"dev\": \"dev1\", \"svc\": \"svc1\", \"parent\": \"" + rootId +
                                  "\", \"name\": \"big\", \"size\": " + std::to_string(size) +
                                  "}"),
              200);
    int fd = open(r("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(r("big").c_str()), 0);
    EXPECT_EQ(sizeOf(fd), size);
    EXPECT_NE(access(r("big").c_str(), F_OK), 0);
    EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), "");
    auto inService = [&](const std::string &name) {
        std::string t;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &t);
        return t.find("\"filename\": \"" + name) != std::string::npos;
    };
    EXPECT_FALSE(inService("big"));
    EXPECT_TRUE(inService(".fuse_hidden"));

    /* Gone from the service by the last close (the release follows the
     * close: a deadline only a hang reaches). */
    EXPECT_EQ(close(fd), 0);
    for (int i = 0; i < 3000 && inService(".fuse_hidden"); i++)
        usleep(10 * 1000);
    EXPECT_FALSE(inService(".fuse_hidden"));
    EXPECT_EQ(copyFolderEntries(), "");
}

/* A new file that takes a freed name, removed while open in turn, is
 * another file: each descriptor keeps its own. (The kernel's cached pages
 * are dropped, so that the reads come from the drive.) */
TEST_F(Removed, ANameTakenAgainAndRemovedAgainIsAnotherFile)
{
    MOUNT_OR_SKIP();
    makeRoot();
    const std::string first(900, 'a'), second = "bb";
    int fds[2];
    for (int k = 0; k < 2; k++) {
        fds[k] = open(r("f").c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fds[k], 0);
        const std::string &data = k ? second : first;
        ASSERT_EQ(pwrite(fds[k], data.data(), data.size(), 0), (ssize_t)data.size());
        ASSERT_EQ(unlink(r("f").c_str()), 0);
    }
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(posix_fadvise(fds[k], 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(readAt(fds[k], 0, 4096), k ? second : first);
        EXPECT_EQ(sizeOf(fds[k]), (long long)(k ? second : first).size());
        EXPECT_EQ(close(fds[k]), 0);
    }
    EXPECT_EQ(service(), (std::map<std::string, std::string>{}));
}

/* libfuse picks the hidden name of a file removed while open by asking
 * the stat of candidate names until one is absent, and fails the unlink
 * with EBUSY when that stat fails otherwise. Those candidates are never
 * the service's to answer: with the service failing every look-up in a
 * folder the drive has not listed, rm of an open file answers the delete
 * alone, done or failed, and the descriptor keeps the file. */
TEST_F(Removed, RmOfAnOpenFileAnswersTheDeleteWhileLookUpsFail)
{
    MOUNT_OR_SKIP();
    makeRoot();
    struct Case {
        const char *what;
        std::vector<std::string> soaps, rules; /* in force during the unlink */
        int err;                               /* of rm; 0 when it succeeds */
    };
    const std::string fail = R"("times": -1, "status": 500, "fault": {"errorCode": "901"}})";
    const Case cases[] = {
        {"look-ups and listings fail", {R"({"op": "getFile", )" + fail, R"({"op": "listFiles", )" + fail}, {}, 0},
        {"every call fails, the delete too", {}, {R"({"method": "POST", "times": -1, "set": {"status": 500}})"}, EIO},
    };
    int round = 0;
    std::map<std::string, std::string> want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Made in the service: the drive knows the file, not its folder. */
        std::string d = "d" + std::to_string(round++);
        std::string id = add("svc1", add("svc1", rootId, d, 1), "f");
        standin.putFile("dev1/svc1/" + id, "data");
        int fd = open(r(d + "/f").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readAt(fd, 0), "data");
        int since = 0;
        for (auto &q : standin.requests())
            since = q.id;
        for (const std::string &soap : c.soaps)
            ASSERT_EQ(standin.soap(soap), 0);
        for (const std::string &rule : c.rules)
            ASSERT_EQ(standin.rule(rule), 0);
        errno = 0;
        int rc = unlink(r(d + "/f").c_str());
        int err = errno;
        ASSERT_EQ(standin.control("POST", "/_ctl/clear_rules", ""), 200);
        standin.soap(R"({"op": "getFile", "times": 0})");
        standin.soap(R"({"op": "listFiles", "times": 0})");
        EXPECT_EQ(rc == 0 ? 0 : err, c.err) << strerror(err);
        /* Asked to delete it (an error status goes before the call is
         * read), and nothing of a hidden name. */
        int deletes = 0;
        for (auto &q : standin.requests(since)) {
            deletes += q.op == "removeFile" || q.body.find("<removeFile") != std::string::npos;
            auto n = q.arg("filename");
            EXPECT_TRUE(!n || n->find(".fuse_hidden") == std::string::npos) << *n;
        }
        EXPECT_EQ(deletes, 1);
        want[d] = "/";
        if (c.err) {
            /* The file keeps its name, and the descriptor writes to it. */
            want[d + "/f"] = "data!";
            ASSERT_EQ(pwrite(fd, "!", 1, 4), 1);
        }
        EXPECT_EQ(readAt(fd, 0), c.err ? "data!" : "data");
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(runCmd("ls -A '" + r(d) + "'"), c.err ? "f\n" : "");
        EXPECT_EQ(service(), want);
    }
    EXPECT_EQ(copyFolderEntries(), "");
}

/* A move onto an open file too large to copy that fails after libfuse
 * hid the target (here a move from another service, EXDEV): the target
 * keeps its name, in the service and on the mount, through its last
 * close and after. */
TEST_F(Removed, AFailedMoveOntoAnOpenLargeFileKeepsItsName)
{
    MOUNT_OR_SKIP();
    makeRoot();
    const long long size = 100LL << 20; /* a record's size alone: nothing is sent */
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              "{\"dev\": \"dev1\", \"svc\": \"svc1\", \"parent\": \"" + rootId +
                                  "\", \"name\": \"big\", \"size\": " + std::to_string(size) +
                                  "}"),
              200);
    ASSERT_EQ(runCmd("printf new > '" + at("Backup/x") + "' && echo ok"), "ok\n");
    int fd = open(r("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(rename(at("Backup/x").c_str(), r("big").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    auto names = [&] {
        std::string t, out;
        standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &t);
        for (const char *n : {"\"big\"", "\".fuse_hidden"})
            out += t.find("\"filename\": " + std::string(n)) != std::string::npos ? "1" : "0";
        return out; /* big, a hidden name */
    };
    EXPECT_EQ(names(), "10");
    EXPECT_EQ(runCmd("ls -A '" + r("") + "'"), "big\n");
    EXPECT_EQ(sizeOf(fd), size);
    EXPECT_EQ(runCmd("stat -c %s '" + r("big") + "'"), std::to_string(size) + "\n");
    EXPECT_EQ(close(fd), 0);
    /* The unmount serves the release first, and with it libfuse's unlink
     * of the hidden name. */
    DokanZECleanup(inst);
    inst = nullptr;
    EXPECT_EQ(names(), "10");
}

/* A move onto an open file that fails (here a move from another service,
 * EXDEV) leaves the file's first inode under a hidden name standing for
 * its name, and a look-up of the name (a listing) gives the kernel a
 * second inode of the same file. A descriptor of either inode sees at once
 * what a descriptor of the other wrote or cut, while the file keeps its
 * name and once the name is removed (both then work on the copy). */
TEST_F(Removed, TheTwoInodesOfAFileAFailedMoveKeptSeeEachOthersChanges)
{
    MOUNT_OR_SKIP();
    makeRoot();
    ASSERT_EQ(runCmd("printf new > '" + at("Backup/x") + "' && echo ok"), "ok\n");
    const std::string data = "0123456789";
    int round = 0;
    for (bool unlinked : {false, true})
        for (bool throughOld : {true, false})
            for (bool cut : {false, true}) {
                std::string name = r("c" + std::to_string(round++));
                SCOPED_TRACE(name + (unlinked ? ", name removed" : "") +
                             (throughOld ? ", through the first inode" : ", through the second") +
                             (cut ? ", cut" : ", written"));
                int oldFd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                ASSERT_GE(oldFd, 0);
                ASSERT_EQ(pwrite(oldFd, data.data(), data.size(), 0), (ssize_t)data.size());
                errno = 0;
                EXPECT_EQ(rename(at("Backup/x").c_str(), name.c_str()), -1);
                EXPECT_EQ(errno, EXDEV);
                std::string listed = runCmd("ls -A '" + r("") + "'");
                EXPECT_NE(listed.find(name.substr(name.rfind('/') + 1) + "\n"),
                          std::string::npos);
                int newFd = open(name.c_str(), O_RDWR);
                ASSERT_GE(newFd, 0);
                struct stat so, sn;
                ASSERT_EQ(fstat(oldFd, &so), 0);
                ASSERT_EQ(fstat(newFd, &sn), 0);
                ASSERT_NE(so.st_ino, sn.st_ino); /* the state this test is about */
                /* Both inodes hold the size and the bytes in the kernel. */
                EXPECT_EQ(readAt(oldFd, 0), data);
                EXPECT_EQ(readAt(newFd, 0), data);
                if (unlinked) {
                    ASSERT_EQ(unlink(name.c_str()), 0);
                }
                int through = throughOld ? oldFd : newFd, other = throughOld ? newFd : oldFd;
                std::string want;
                if (cut) {
                    /* By name (the second inode's) while the file has one. */
                    if (!unlinked && !throughOld) {
                        ASSERT_EQ(truncate(name.c_str(), 4), 0);
                    } else {
                        ASSERT_EQ(ftruncate(through, 4), 0);
                    }
                    want = data.substr(0, 4);
                } else {
                    ASSERT_EQ(pwrite(through, "abcdefghij", 10, 20), 10);
                    want = data + std::string(10, '\0') + "abcdefghij";
                }
                EXPECT_EQ(readAt(other, 0), want);
                EXPECT_EQ(sizeOf(other), (long long)want.size());
                EXPECT_EQ(readAt(through, 0), want);
                EXPECT_EQ(close(newFd), 0);
                EXPECT_EQ(close(oldFd), 0);
            }
    EXPECT_EQ(copyFolderEntries(), "");
}
