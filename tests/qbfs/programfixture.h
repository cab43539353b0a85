/* Fixture of the tests that run the drive program as a process: a private
 * set of XDG folders, the program and its settings command started with
 * them, their standard output and error kept in files, waits with
 * deadlines, and the window messages a user's other processes send.
 *
 * Conditions are polled until a deadline that only a hang reaches; no
 * test waits for a fixed time. */
#ifndef TESTS_QBFS_PROGRAMFIXTURE_H
#define TESTS_QBFS_PROGRAMFIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/win32/qbfs/qbfsdrives.h"
#include "platform/winmsg.h"
#include "tests/qbfs/mountinfo.h"
#include "tests/standin.h"
#include "tests/testutil.h"

/* What ProgramTest::wait answers for a child still running at its deadline
 * (an exit status is 0..255, a signal its negative number). */
#define PROGRAMFIXTURE_STILL_RUNNING (-1000)
/* What it answers for a child that never started (run() answered -1):
 * never an exit status, so a program missing from the build fails the
 * test instead of passing for one that exited cleanly. */
#define PROGRAMFIXTURE_NOT_STARTED (-1001)

inline const std::string &qbfsProgram()
{
    static const std::string p = QB_BINARY_DIR "/client/win32/qbfs/qbfs";
    return p;
}

inline const std::string &qbfsConfigProgram()
{
    static const std::string p = QB_BINARY_DIR "/client/win32/qbfs/qbfsconfig";
    return p;
}

/* Polls `cond` until it holds or `ms` pass (a hang's deadline). */
inline bool until(const std::function<bool()> &cond, int ms = 60000)
{
    for (int t = 0; t < ms / 20; t++) {
        if (cond())
            return true;
        usleep(20 * 1000);
    }
    return cond();
}

struct ProgramTest : ::testing::Test {
    void SetUp() override
    {
        env = {"XDG_CONFIG_HOME=" + dir.file("config"), "XDG_DATA_HOME=" + dir.file("data"),
               "XDG_RUNTIME_DIR=" + runtime.path(), "HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
    }
    void TearDown() override
    {
        for (pid_t p : started) {
            killChild(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        for (pid_t p : others)
            if (ours(p))
                killChild(p, SIGKILL);
        /* Mounts of processes that were killed: the mount helper takes them
         * down by itself, but not necessarily before the folder goes. */
        for (char c = 'A'; c <= 'Z'; c++)
            if (isMounted(drive(c)))
                system(("fusermount3 -u -z '" + drive(c) + "' 2>/dev/null").c_str());
    }

    /* Whether `pid` is (still) a drive program of this test: its number
     * may have gone to another process since. */
    bool ours(pid_t pid) const
    {
        std::string proc = "/proc/" + std::to_string(pid);
        std::string env = slurp(proc + "/environ");
        std::string mine = "XDG_RUNTIME_DIR=" + runtime.path();
        char exe[4096];
        ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            return false;
        exe[n] = 0;
        return std::string(exe).compare(0, qbfsProgram().size(), qbfsProgram()) == 0 &&
               env.find(mine + '\0') != std::string::npos;
    }

    std::string drive(char letter) const
    {
        return runtime.path() + "/Quillbox/drives/" + std::string(1, letter);
    }
    std::string logFile(const std::string &name) const
    {
        return dir.file("data") + "/Quillbox/" + name;
    }

    /* Starts `program` with the fixture's environment; `input` goes to its
     * standard input, its output and error to files (outOf, errOf). */
    pid_t run(const std::string &program, const std::vector<std::string> &args,
              const std::string &input = "")
    {
        int n = (int)io.size();
        std::string out = dir.file("io" + std::to_string(n) + ".out");
        std::string err = dir.file("io" + std::to_string(n) + ".err");
        int p[2];
        if (pipe(p) != 0)
            return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[1]);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (auto &s : all)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        for (auto &s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        pid_t child = -1;
        int rc = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        if (rc == 0 && write(p[1], input.data(), input.size()) != (ssize_t)input.size())
            rc = -1;
        close(p[1]);
        if (rc != 0)
            return -1;
        io[child] = {out, err};
        started.insert(child);
        return child;
    }
    pid_t start(const std::vector<std::string> &args, const std::string &input = "")
    {
        return run(qbfsProgram(), args, input);
    }
    std::string outOf(pid_t p) { return slurp(io[p].first); }
    /* p's standard output once it holds `text` (a line is printed just
     * after what it reports has happened). */
    std::string outWith(pid_t p, const std::string &text)
    {
        until([&] { return outOf(p).find(text) != std::string::npos; });
        return outOf(p);
    }
    std::string errOf(pid_t p) { return slurp(io[p].second); }

    /* The exit status (negative: the signal), PROGRAMFIXTURE_STILL_RUNNING
     * when it still runs after `ms`, or PROGRAMFIXTURE_NOT_STARTED for a
     * child run() could not start (waitpid on -1 would reap any child). */
    int wait(pid_t child, int ms = 60000)
    {
        if (child <= 0)
            return PROGRAMFIXTURE_NOT_STARTED;
        int st = 0;
        bool ended = until([&] { return waitpid(child, &st, WNOHANG) == child; }, ms);
        if (!ended)
            return PROGRAMFIXTURE_STILL_RUNNING;
        started.erase(child);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    /* Whether `child` has ended, without waiting. */
    bool ended(pid_t child)
    {
        if (child <= 0)
            return true;
        int st = 0;
        if (waitpid(child, &st, WNOHANG) != child)
            return false;
        started.erase(child);
        return true;
    }

    /* Runs the settings command; its exit code. */
    int config(const std::vector<std::string> &args, const std::string &input = "")
    {
        return wait(run(qbfsConfigProgram(), args, input));
    }
    /* Points the drive at the stand-in (started with startTLS): the plain
     * API address, and the secure one every call with the token goes to,
     * on the stand-in's TLS port whose test authority the programs trust. */
    void pointAt(Standin &s)
    {
        ASSERT_GT(s.tlsPort(), 0) << "the stand-in needs its TLS port (startTLS)";
        ASSERT_EQ(config({"set", "svcurl", s.url("/svc/api")}), 0);
        ASSERT_EQ(config({"set", "svcurlsecure", s.tlsUrl("/svc/api")}), 0);
        env.push_back("SSL_CERT_FILE=" + Standin::sharedTestCA() + "/ca.pem");
    }
    /* pointAt, and the session token stored. */
    void useStandin(Standin &s, const std::string &token = "tok-1")
    {
        pointAt(s);
        ASSERT_EQ(config({"token"}, token + "\n"), 0);
    }

    /* The drive program's running instance answers the letters query:
     * what it printed ("Drive Letters: ..."). */
    std::string letters()
    {
        pid_t q = start({"--querydriveletters"});
        wait(q);
        return errOf(q);
    }
    /* Posts a window message to the running parent instance, as another
     * process of the user does. */
    int postToParent(uint32_t id)
    {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        winmsg_hwnd h;
        int rc = winmsg__find(QBFS_ROOT_CLASS, 0, &h);
        if (rc == 0)
            rc = winmsg__post(&h, id, 0, 0);
        unsetenv("XDG_RUNTIME_DIR");
        return rc;
    }

    TempDir dir;
    MountRoot runtime; /* XDG_RUNTIME_DIR: the drives' mount points */
    std::vector<std::string> env;
    std::map<pid_t, std::pair<std::string, std::string>> io;
    std::set<pid_t> started; /* our children not yet reaped */
    std::set<pid_t> others;  /* processes of the program's own making */
};

/* A "listServices" answer of the stand-in: device dev1's services with
 * their online state. */
inline std::string servicesAnswer(const std::vector<std::pair<std::string, bool>> &svcs)
{
    std::string list;
    for (auto &s : svcs)
        list += std::string(list.empty() ? "" : ", ") + R"({"deviceid": "dev1", "serviceid": ")" +
                s.first + R"(", "name": "Name )" + s.first +
                R"(", "type": "xze:plugfs", "online": ")" + (s.second ? "1" : "0") + R"("})";
    return R"({"op": "listServices", "result": {"services": {"service": [)" + list + "]}}}";
}

#endif
