/* The drive program as a process: exit codes, and one service mounted with
 * the token handed over on standard input, used and ended by a signal. */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/win32/qbfs/qbfs_settings.h"
#include "tests/standin.h"
#include "tests/testutil.h"

extern char **environ;

namespace {

const std::string kProgram = QB_BINARY_DIR "/client/win32/qbfs/qbfs";

bool isMounted(const std::string &mp)
{
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.find(" " + mp + " ") != std::string::npos)
            return true;
    return false;
}

struct Program : ::testing::Test {
    void SetUp() override
    {
        env = {"XDG_CONFIG_HOME=" + dir.file("config"), "XDG_DATA_HOME=" + dir.file("data"),
               "XDG_RUNTIME_DIR=" + dir.file("run"), "HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (isMounted(mp()))
            system(("fusermount3 -u -z '" + mp() + "' 2>/dev/null").c_str());
    }
    std::string mp() const { return dir.file("run") + "/Quillbox/drives/Q"; }
    /* Starts the program; `input` goes to its standard input. */
    pid_t start(const std::vector<std::string> &args, const std::string &input = "")
    {
        int p[2];
        if (pipe(p) != 0)
            return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[1]);
        std::vector<std::string> all = {kProgram};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (auto &s : all)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        for (auto &s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        pid_t child = -1;
        int rc = posix_spawn(&child, kProgram.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        if (write(p[1], input.data(), input.size()) != (ssize_t)input.size())
            rc = -1;
        close(p[1]);
        return rc == 0 ? child : -1;
    }
    /* The exit status, or -1000 when it runs on after `ms`. */
    int wait(pid_t child, int ms = 10000)
    {
        for (int t = 0; t < ms / 20; t++) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) {
                if (child == pid)
                    pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            }
            usleep(20000);
        }
        return -1000;
    }
    /* The letters query's exit code once a parent answers it. */
    int windowUp()
    {
        int q = -1;
        for (int t = 0; t < 250 && q != 0; t++) {
            q = wait(start({"--querydriveletters"}));
            if (q != 0)
                usleep(20000);
        }
        return q;
    }
    void preset(const char *name, const std::string &value)
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        brreg_key_s *k = nullptr;
        ASSERT_EQ(brreg__openKey(&k, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
        ASSERT_EQ(brreg__setString(k, name, value.c_str()), 0);
        brreg__closeKey(k);
        unsetenv("XDG_CONFIG_HOME");
    }
    TempDir dir;
    std::vector<std::string> env;
    pid_t pid = -1;
};

} // namespace

TEST_F(Program, ExitCodes)
{
    EXPECT_EQ(wait(start({"--ver"})), 0);
    EXPECT_EQ(wait(start({"-x"})), 1);
    /* A child without a token ends with the mount's -10. */
    EXPECT_EQ(wait(start({"--device", "dev1", "--service", "svc1"})), (-10) & 0xff);
    /* An unreadable token ends with 1. */
    EXPECT_EQ(wait(start({"--valtoken", "-"}, "")), 1);
    /* A parent without any token keeps running until told to end, then
     * reports the failed mount. */
    EXPECT_EQ(wait(start({"--querydriveletters"})), 0x80000002u & 0xff);
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    pid = start({});
    EXPECT_EQ(windowUp(), 0); /* running, no drive mounted */
    EXPECT_EQ(wait(pid, 100), -1000);
    /* A second parent is refused; --shutdown ends the first. */
    EXPECT_EQ(wait(start({})), 1);
    pid_t first = pid;
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(first), 1);
    /* A signal ends a parent the same way. */
    pid = start({});
    ASSERT_EQ(windowUp(), 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait(pid), 1);
}

TEST_F(Program, MountsOneServiceWithTheTokenFromStandardInput)
{
    Standin standin;
    ASSERT_EQ(standin.start(), 0);
    preset("svcurl", standin.url("/svc/api"));
    preset("svcurlsecure", standin.url("/svc/api"));
    preset("svcfileurl", standin.url("/svc/files"));
    standin.putFile("dev1/svc1/x", "");
    pid = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1", "-l", "Q"},
                "tok-1\n");
    ASSERT_GT(pid, 0);
    bool up = false;
    for (int t = 0; t < 250 && !up; t++) {
        up = isMounted(mp());
        if (!up) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                int code = WIFEXITED(st) ? (int)(signed char)WEXITSTATUS(st) : -99;
                if (code == -3)
                    GTEST_SKIP() << "FUSE is not usable here";
                if (code == -5)
                    GTEST_SKIP() << "FUSE mounts are not permitted here";
                FAIL() << "the program ended with " << code;
            }
            usleep(20000);
        }
    }
    ASSERT_TRUE(up);
    std::string f = mp() + "/hello.txt";
    {
        std::ofstream o(f);
        o << "hello drive\n";
    }
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "hello drive");
    /* The token never reached the command line of the process. */
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args.find("tok-1"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait(pid), 0);
    EXPECT_FALSE(isMounted(mp()));
    /* The log went to the service's file in the user folder. */
    std::ifstream log(dir.file("data") + "/Quillbox/qbfs_dev1_svc1.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Dokan Status: 0"), std::string::npos);
    EXPECT_EQ(text.find("tok-1"), std::string::npos);
}
