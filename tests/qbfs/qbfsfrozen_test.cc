/* The drive over a service that stops answering: file requests fail with
 * EIO within the service time-out (set small here through "svctimeout"),
 * never with "no such file", nothing learnt while the service was away is
 * kept as "missing", and a process blocked on the drive is freed by
 * SIGTERM long before any time-out. Through a real mount and ordinary
 * programs. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qbfs/mountfixture.h"
#include "tests/testutil.h"

extern char **environ;

namespace {

/* Deadlines that only a hang reaches. */
const int kHangMs = 60000;

struct Frozen : Mounted {
    void configure() override
    {
        props->setString("svctimeout", std::to_string(timeoutMs()).c_str());
    }
    /* Small enough to keep the test short, large enough that a loaded
     * machine's stand-in still answers the calls that should succeed. */
    virtual int timeoutMs() const { return 2000; }

    /* A program's standard output and error, then "rc=N". */
    std::string run(const std::string &cmd)
    {
        return runCmd("LC_ALL=C " + cmd + " 2>&1; echo rc=$?");
    }
    /* Waits until the stand-in has recorded a request for which `match`
     * holds; false at the deadline. */
    template <class F> bool waitRequest(F match, int since = 0)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        while (std::chrono::steady_clock::now() < end) {
            for (auto &r : standin.requests(since))
                if (match(r))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

/* Service time-outs far beyond the test's deadlines: only an interrupt can
 * free a blocked process in time. */
struct FrozenLong : Frozen {
    int timeoutMs() const override { return 600000; }
};

/* Waits for the child's end (a pidfd, no sleeping); its wait status, or -1
 * at the deadline. */
int waitChild(pid_t pid, int ms)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    close(fd);
    int status = 0;
    if (r != 1 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

pid_t spawnQuiet(const std::vector<std::string> &argv)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

} // namespace

/* A service that gives no answer in time, and one that refuses every call
 * without saying why: each file request fails with EIO (not ENOENT), and
 * once the service is back the same names work again. */
TEST_F(Frozen, RequestsFailWithEioAndNothingIsRememberedAsMissing)
{
    MOUNT_OR_SKIP();
    struct Mode {
        const char *name, *freeze, *thaw;
    } modes[] = {
        {"silent", R"({"delay_ms": 600000})", R"({"delay_ms": 0})"},
        {"refusing", R"({"status": 503})", R"({"status": 0})"},
    };
    /* Every name is on the service before the drive first looks: a
     * complete listing of Photos (the drive's, or that of any program
     * walking the mount) answers for a while for the names it did not
     * hold, so a name made after one is rightly missing until then. */
    auto seed = [&](const std::string &folder, const std::string &file, const std::string &text) {
        standin.putFile("dev1/svc1/" + add("svc1", add("svc1", "0", folder, 1), file), text);
    };
    for (const Mode &m : modes) {
        seed(std::string("Docs-") + m.name, "note.txt", "note\n");
        seed(std::string("Seen-") + m.name, "seen.txt", "seen\n");
    }
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        std::string docs = std::string("Docs-") + m.name, seen = std::string("Seen-") + m.name;
        /* Seen before: its names are known, its contents are not kept. */
        ASSERT_EQ(run("cat " + q("Photos/" + seen + "/seen.txt")), "seen\nrc=0\n");

        ASSERT_EQ(standin.set(m.freeze), 0);
        struct stat sb;
        errno = 0;
        EXPECT_EQ(stat(at("Photos/" + docs).c_str(), &sb), -1);
        EXPECT_EQ(errno, EIO);
        /* A name to look up, a listing, a transfer. */
        std::string out = run("ls " + q("Photos/" + docs));
        EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
        EXPECT_NE(out.find("rc=2"), std::string::npos) << out;
        out = run("ls " + q("Photos/" + seen));
        EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
        EXPECT_NE(out.find("rc=2"), std::string::npos) << out;
        out = run("cat " + q("Photos/" + seen + "/seen.txt"));
        EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
        EXPECT_NE(out.find("rc=1"), std::string::npos) << out;

        ASSERT_EQ(standin.set(m.thaw), 0);
        /* Back: the folder lists again. A loaded machine may still make an
         * attempt run out of time; none may say the folder is missing. */
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        std::string listed;
        do {
            listed = run("ls " + q("Photos/" + docs));
            if (listed.find("No such file") != std::string::npos)
                break;
        } while (listed != "note.txt\nrc=0\n" && std::chrono::steady_clock::now() < end);
        EXPECT_EQ(listed, "note.txt\nrc=0\n");
        EXPECT_EQ(run("cat " + q("Photos/" + docs + "/note.txt")), "note\nrc=0\n");
    }
}

/* A process blocked on the drive (a name being looked up, a read, a
 * listing waiting for a page asked ahead on another thread) ends at
 * SIGTERM although the service would keep it waiting for minutes. */
TEST_F(FrozenLong, SigtermFreesAProcessBlockedOnTheDrive)
{
    MOUNT_OR_SKIP();
    std::string docs = add("svc1", "0", "Docs", 1);
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": ")" + docs +
                                  R"(", "name": "e", "count": 60})"),
              200);
    std::string id = add("svc1", docs, "big.bin");
    standin.putFile("dev1/svc1/" + id, std::string(1 << 20, 'x'));
    /* The file and its service are known before the service freezes. */
    ASSERT_EQ(run("wc -c < " + q("Photos/Docs/big.bin")), "1048576\nrc=0\n");

    struct Case {
        const char *what;
        std::vector<std::string> argv;
        std::function<bool(const StandinRequest &)> blocked;
    } cases[] = {
        /* The second unknown name of the folder in a row: looked up, or
         * answered by a listing of the folder for the run. */
        {"lookup", {"/usr/bin/stat", at("Photos/Docs/absent.txt")},
         [&](const StandinRequest &r) {
             auto n = r.arg("filename");
             auto p = r.arg("parentid");
             return (r.op == "getFile" && n && *n == "absent.txt") ||
                    (r.op == "listFiles" && p && *p == docs);
         }},
        {"read", {"/usr/bin/cat", at("Photos/Docs/big.bin")},
         [&](const StandinRequest &r) { return r.method == "GET" && r.fileKey == "dev1/svc1/" + id; }},
        /* The first page answers at once (the rule below); the second,
         * asked ahead, never comes. */
        {"listing", {"/bin/ls", at("Photos/Docs")},
         [&](const StandinRequest &r) {
             auto o = r.arg("offset");
             return r.op == "listFiles" && o && *o == "50";
         }},
    };
    ASSERT_EQ(standin.set(R"({"delay_ms": 600000})"), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto before = standin.requests();
        int since = before.empty() ? 0 : before.back().id;
        if (std::string(c.what) == "listing") {
            ASSERT_EQ(standin.rule(R"({"method": "POST", "times": 1, "set": {"delay_ms": 0}})"), 0);
        }
        pid_t pid = spawnQuiet(c.argv);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitRequest(c.blocked, since));
        ASSERT_EQ(killChild(pid, SIGTERM), 0);
        int status = waitChild(pid, kHangMs);
        if (status == -1) {
            ADD_FAILURE() << "the blocked process did not end";
            standin.stop(); /* frees the drive's wait, and with it the process */
            waitChild(pid, kHangMs);
            return;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    /* A read ahead the kernel gave up without asking the drive may still
     * wait on the service: the stand-in's end frees it for the unmount. */
    standin.stop();
}
