/* One instance per user, with real processes racing for it. */
#include "platform/instance.h"
#include "core/voobj.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

const char kName[] = "qbbrowser";

using Instance = TestHandle<instance_s, instance__release>;

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp creates the folder with mode 0700, and each test gets its own, so locks from
        // other runs cannot interfere.
        char tmpl[] = "/tmp/qbinst-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        rt_ = tmpl;
        setenv("XDG_RUNTIME_DIR", rt_.c_str(), 1);
    }
    void TearDown() override
    {
        // Every child still listed is killed and reaped, so a failed assertion leaves no process
        // holding a lock; tests that reap a child themselves clear kids_.
        for (pid_t p : kids_) {
            killChild(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        unsetenv("XDG_RUNTIME_DIR");
        std::string cmd = "rm -rf '" + rt_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* A child that waits for `go` to close, tries to become first, writes
     * "pid rc firstpid" to `out` and, when first, holds on until `hold`
     * closes. */
    pid_t start(const int go[2], const int out[2], const int hold[2])
    {
        pid_t pid = fork();
        if (pid == 0) {
            /* Only the parent may hold the write ends it closes. */
            close(go[1]);
            close(out[0]);
            close(hold[1]);
            char c;
            // read returns 0 only once every write end of go is closed, which releases all
            // children at the same moment.
            while (read(go[0], &c, 1) > 0) {
            }
            instance_s *inst = nullptr;
            pid_t first = -1;
            int rc = instance__acquire(&inst, kName, &first);
            char line[64];
            int n = snprintf(line, sizeof line, "%d %d %d\n", (int)getpid(), rc, (int)first);
            if (write(out[1], line, (size_t)n) != n)
                _exit(2);
            // Only the winner waits on hold, keeping the instance until the parent closes hold[1];
            // losers exit at once.
            if (rc == 0)
                while (read(hold[0], &c, 1) > 0) {
                }
            _exit(0);
        }
        kids_.push_back(pid);
        return pid;
    }

    /* Reads `count` lines from `fd`, waiting only as long as a hang. */
    std::vector<std::string> lines(int fd, size_t count)
    {
        std::string all;
        std::vector<std::string> out;
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[512];
        // Stops once `count` lines arrived, on a poll timeout or error, or at end of file; an
        // unfinished last line stays in `all`.
        while (out.size() < count && poll(&pfd, 1, kTestHangMs) == 1) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, (size_t)n);
            size_t nl;
            while ((nl = all.find('\n')) != std::string::npos) {
                out.push_back(all.substr(0, nl));
                all.erase(0, nl + 1);
            }
        }
        return out;
    }

    std::string rt_;
    std::vector<pid_t> kids_;
};

TEST_F(InstanceTest, ManyStartsAtOnceHaveExactlyOneFirst)
{
    const int kStarts = 24;
    int go[2], out[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(hold), 0);
    for (int i = 0; i < kStarts; i++)
        start(go, out, hold);
    close(go[0]);
    close(out[1]);
    close(hold[0]);
    // The parent's copies are the last write ends of go, so closing them starts every child
    // together.
    close(go[1]); /* all of them go */

    std::vector<std::string> got = lines(out[0], kStarts);
    close(out[0]);
    ASSERT_EQ(got.size(), (size_t)kStarts);
    int firsts = 0, firstPid = -1;
    std::vector<std::pair<int, int>> seconds; /* rc, the pid they learned */
    for (auto &l : got) {
        std::istringstream in(l);
        int pid, rc, learned;
        in >> pid >> rc >> learned;
        if (rc == 0) {
            firsts++;
            firstPid = pid;
        } else {
            seconds.push_back({rc, learned});
        }
    }
    EXPECT_EQ(firsts, 1);
    // Every loser must report BRERR_EXISTS together with the winner's pid.
    for (auto &s : seconds)
        EXPECT_EQ(s, (std::pair<int, int>{BRERR_EXISTS, firstPid}));
    close(hold[1]);
}

TEST_F(InstanceTest, TheFirstEndingFreesTheName)
{
    int go[2], out[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = start(go, out, hold);
    close(go[1]);
    close(out[1]);
    std::vector<std::string> got = lines(out[0], 1);
    ASSERT_EQ(got.size(), 1u);
    // A winning child reports 0 as the first holder's pid.
    EXPECT_EQ(got[0], std::to_string(child) + " 0 0");

    Instance inst;
    pid_t first = -1;
    EXPECT_EQ(instance__acquire(inst.out(), kName, &first), BRERR_EXISTS);
    EXPECT_EQ(first, child);
    EXPECT_EQ(inst.get(), nullptr);

    /* Killed, it leaves the lock behind in no way. */
    killChild(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The child is already reaped; clearing kids_ keeps TearDown from signalling a pid that may be
    // reused.
    kids_.clear();
    // The killed holder's lock must not block the next acquire.
    ASSERT_EQ(instance__acquire(inst.out(), kName, &first), 0);
    /* Another name is another program. */
    Instance other;
    EXPECT_EQ(instance__acquire(other.out(), "qbfs", nullptr), 0);

    /* The holding process asking again is told it holds it. */
    Instance again;
    // Acquiring again in the holding process still reports BRERR_EXISTS with its own pid; after
    // reset the name is free.
    EXPECT_EQ(instance__acquire(again.out(), kName, &first), BRERR_EXISTS);
    EXPECT_EQ(first, getpid());
    inst.reset();
    EXPECT_EQ(instance__acquire(again.out(), kName, &first), 0);
    for (int fd : {go[0], out[0], hold[0], hold[1]})
        close(fd);
}

TEST_F(InstanceTest, RefusesBadNamesAndAFolderOthersCanReach)
{
    Instance inst;
    std::string longName(INSTANCE_NAME_MAX + 1, 'q');
    // Empty names, path separators, a space and an over-long name are all refused.
    for (const char *bad : {"", "../qbbrowser", "a/b", "qb browser", longName.c_str()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(instance__acquire(inst.out(), bad, nullptr), BRERR_INVAL);
    }
    ASSERT_EQ(instance__acquire(inst.out(), kName, nullptr), 0);
    inst.reset();

    /* A lock file that is a link elsewhere is not followed. */
    std::string lock = rt_ + "/Quillbox/" + kName + ".lock";
    // The lock file made by the acquire above is replaced with a symlink to a path that does not
    // exist.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(symlink((rt_ + "/elsewhere").c_str(), lock.c_str()), 0);
    EXPECT_EQ(instance__acquire(inst.out(), kName, nullptr), BRERR_IO);
    ASSERT_EQ(unlink(lock.c_str()), 0);

    // A lock folder that group and others can read and enter makes acquire refuse with BRERR_IO.
    ASSERT_EQ(chmod((rt_ + "/Quillbox").c_str(), 0755), 0);
    EXPECT_EQ(instance__acquire(inst.out(), kName, nullptr), BRERR_IO);
}

} // namespace
