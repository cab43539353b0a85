/* The drive-process manager with the real drive program against the
 * stand-in: the settings decide which children run on which letters with
 * which arguments; sign-out leaves no process, no zombie and no mount; the
 * token reaches no command line, environment or log line; a child that
 * will not quit is killed; a child that ends on its own is reaped.
 *
 * Each case has its own XDG folders (settings store, mount folders, logs),
 * set in this process's environment, which the children inherit. */
#include "win2/qbfsmanager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/win32/qbfs/qbfs_settings.h"
#include "tests/qbfs/mountinfo.h"
#include "tests/qbfs/programfixture.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char kToken[] = "tok-SECRET-7f3a9c";

/* A private set of XDG folders for this process and its children. */
struct Env {
    Env()
    {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        mkdir(dir.file("run").c_str(), 0700);
        mkdir(dir.file("bin").c_str(), 0700);
        path = std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", (dir.file("bin") + ":" + path).c_str(), 1);
    }
    ~Env() { setenv("PATH", path.c_str(), 1); }
    std::string drive(char letter) const { return dir.file("run") + "/Quillbox/drives/" + letter; }
    /* Marks a letter taken as a new mount would see it. */
    void take(char letter) const
    {
        mkdir((dir.file("run") + "/Quillbox").c_str(), 0700);
        mkdir((dir.file("run") + "/Quillbox/drives").c_str(), 0700);
        std::ofstream(drive(letter)) << "taken";
    }
    void set(const std::map<std::string, std::string> &values) const
    {
        brreg_key_s *key = nullptr;
        ASSERT_EQ(brreg__openKey(&key, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
        for (auto &v : values)
            EXPECT_EQ(brreg__setString(key, v.first.c_str(), v.second.c_str()), 0) << v.first;
        brreg__closeKey(key);
    }
    std::string get(const char *name) const
    {
        brreg_key_s *key = nullptr;
        char buf[64] = "";
        if (brreg__openKey(&key, QBFS_SETTINGS_KEY, BRREG_READ) == 0)
            brreg__getString(key, name, buf, sizeof buf, nullptr);
        brreg__closeKey(key);
        return buf;
    }
    /* Every file the children logged into, as one text. */
    std::string childLogs() const
    {
        std::string all;
        std::string folder = dir.file("data") + "/Quillbox";
        if (DIR *d = opendir(folder.c_str())) {
            while (struct dirent *e = readdir(d))
                all += slurp(folder + "/" + e->d_name);
            closedir(d);
        }
        return all;
    }
    TempDir dir;
    std::string path;
};

std::vector<std::string> cmdline(pid_t pid)
{
    std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t a = 0, b; a < raw.size(); a = b + 1) {
        b = raw.find('\0', a);
        if (b == std::string::npos)
            b = raw.size();
        args.push_back(raw.substr(a, b - a));
    }
    return args;
}

/* Gone means reaped: a zombie keeps its /proc entry. */
bool gone(pid_t pid)
{
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

struct Want {
    char letter;
    std::vector<std::string> args; /* after "qbfs -d -l X --valtoken-fd 3" */
};

std::string serviceItem(const std::string &id, const std::string &type, const std::string &online)
{
    return R"({"deviceid": "dev1", "serviceid": ")" + id + R"(", "name": "Name )" + id +
           R"(", "type": ")" + type + R"(", "online": ")" + online + R"("})";
}

struct ManagerTest : ::testing::Test {
    void SetUp() override
    {
        /* The drive children sign in on the secure address, over TLS. */
        ASSERT_EQ(standin.startTLS(), 0);
        setenv("SSL_CERT_FILE", (Standin::sharedTestCA() + "/ca.pem").c_str(), 1);
        std::string list = serviceItem("s1", "xze:plugfs", "1") + "," +
                           serviceItem("s2", "xze:plugfs:cloud", "true") + "," +
                           serviceItem("s3", "xze:plugfs", "1") + "," +
                           serviceItem("off", "xze:plugfs", "0") + "," +
                           serviceItem("pc", "xze:qbpc", "1");
        ASSERT_EQ(standin.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" +
                               list + "]}}}"),
                  0);
    }
    /* A manager over the drive program (or `program`) and the stand-in. */
    VoRef<QBFSManager> manager(const Env &env, const std::string &program = qbfsProgram())
    {
        env.set({{"svcurl", standin.url("/svc/api")}, {"svcurlsecure", standin.tlsUrl("/svc/api")}});
        VoRef<QBFSManager> m;
        EXPECT_EQ(QBFSManager__new(m.out(), program.c_str(), standin.url("/svc/api").c_str()), 0);
        return m;
    }
    /* Whether FUSE mounts work here: the child of `record` mounted, or it
     * ended without a mount. */
    bool mounted(const Env &env, QBFSManager *m, int record)
    {
        const QBFSMountRecord &r = m->record(record);
        std::string folder = env.drive((char)r.letter);
        pid_t pid = r.pid;
        until([&] { return isMounted(folder) || gone(pid); });
        return isMounted(folder);
    }
    /* Nothing is left: every child reaped, no drive mounted. */
    void expectNothingLeft(const Env &env, QBFSManager *m, const std::vector<pid_t> &pids)
    {
        for (int i = 0; i < QBFSMGR_RECORDS; i++)
            EXPECT_EQ(m->record(i).pid, 0) << "record " << i;
        for (pid_t p : pids) {
            EXPECT_TRUE(until([&] { return gone(p); })) << "child " << p << " runs on";
            EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1) << "child " << p << " not reaped";
        }
        for (char c = 'A'; c <= 'Z'; c++)
            EXPECT_TRUE(until([&] { return !isMounted(env.drive(c)); })) << c << " stays mounted";
    }

    Standin standin;
};

} // namespace

TEST_F(ManagerTest, SettingsGiveTheRightChildrenOnTheRightLetters)
{
    const std::vector<std::string> svc1 = {"--volname", "Name s1", "--device", "dev1", "--service", "s1"};
    const std::vector<std::string> svc2 = {"--volname", "Name s2", "--device", "dev1", "--service", "s2"};
    const std::vector<std::string> svc3 = {"--volname", "Name s3", "--device", "dev1", "--service", "s3"};
    const std::string all = "DEFGHIJKLMNOPQRSTUVWXYZ";
    struct Case {
        const char *name;
        std::map<std::string, std::string> settings;
        std::string taken;
        std::map<int, Want> want;
        bool listRefused = false; /* the service refuses "listServices" */
    } cases[] = {
        {"drives off", {}, "", {}},
        {"single drive on P", {{"showdrive", "1"}}, "", {{0, {'P', {}}}}},
        {"P taken: the next letter", {{"showdrive", "Y"}}, "P", {{0, {'Q', {}}}}},
        {"Z taken: on to D", {{"showdrive", "1"}, {"drive.letter", "Z"}}, "Z", {{0, {'D', {}}}}},
        {"no letter free", {{"showdrive", "1"}}, all, {}},
        {"multi-drive with the shared folders",
         {{"showdrive", "1"}, {"multidrive", "1"}, {"show.filessharedwithme", "t"}},
         "",
         {{1, {'P', {"--justshares"}}}, {2, {'Q', svc1}}, {3, {'R', svc2}}, {4, {'S', svc3}}}},
        /* Last: it replaces the stand-in's list. */
        {"service list refused: the shared folders alone",
         {{"showdrive", "1"}, {"multidrive", "1"}, {"show.filessharedwithme", "1"}},
         "",
         {{1, {'P', {"--justshares"}}}},
         true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.set(c.settings);
        for (char t : c.taken)
            env.take(t);
        VoRef<QBFSManager> m = manager(env);
        ASSERT_TRUE(m);
        LogCapture log(BRLOG_DEBUG5);
        if (c.listRefused) {
            ASSERT_EQ(standin.reset(), 0);
            ASSERT_EQ(standin.soap(R"({"op": "listServices", "times": -1, "fault": {"errorCode": "500"}})"), 0);
            EXPECT_LT(m->setValtoken(kToken), 0);
        } else {
            ASSERT_EQ(m->setValtoken(kToken), 0);
        }

        std::vector<pid_t> pids;
        for (int i = 0; i < QBFSMGR_RECORDS; i++) {
            const QBFSMountRecord &r = m->record(i);
            if (!c.want.count(i)) {
                EXPECT_EQ(r.pid, 0) << "record " << i;
                continue;
            }
            ASSERT_NE(r.pid, 0) << "record " << i;
            pids.push_back(r.pid);
            const Want &w = c.want[i];
            EXPECT_EQ(r.letter, w.letter) << "record " << i;
            std::vector<std::string> args = {"qbfs", "-d", "-l", std::string(1, w.letter),
                                             "--valtoken-fd", "3"};
            args.insert(args.end(), w.args.begin(), w.args.end());
            /* The spawn returns while the new program is still being set up. */
            std::vector<std::string> seen;
            until([&] { return !(seen = cmdline(r.pid)).empty(); });
            EXPECT_EQ(seen, args) << "record " << i;
            std::string environ = slurp("/proc/" + std::to_string(r.pid) + "/environ");
            EXPECT_EQ(environ.find(kToken), std::string::npos);
        }
        bool usable = true;
        for (auto &w : c.want) {
            if (!mounted(env, m.get(), w.first)) {
                usable = false;
                break;
            }
        }
        m->signOut();
        expectNothingLeft(env, m.get(), pids);
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(env.childLogs().find(kToken), std::string::npos);
        /* Mounted children are told to quit through their windows. */
        if (!c.want.empty() && usable) {
            EXPECT_TRUE(log.contains("QBFS: GOING TO MOUNT"));
            EXPECT_TRUE(log.contains("QBFS: TELLING PID"));
        }
        if (!usable) {
            GTEST_SKIP() << "FUSE mounts are not usable here";
        }
    }
}

TEST_F(ManagerTest, LettersSettersOpenAndAChildThatEndsOnItsOwn)
{
    Env env;
    env.set({{"showdrive", "1"}, {"drive.letter", "Q"}});
    env.take('E');
    VoRef<QBFSManager> m = manager(env);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->setValtoken(kToken), 0);
    pid_t first = m->record(0).pid;
    ASSERT_NE(first, 0);
    ASSERT_EQ(m->record(0).letter, 'Q');
    if (!mounted(env, m.get(), 0)) {
        m->signOut();
        GTEST_SKIP() << "FUSE mounts are not usable here";
    }

    /* Its own drive's letter counts as available; a taken one does not. */
    char letters[QBFSMGR_LETTERS_SIZE];
    ASSERT_EQ(m->getAvailableDriveLetters(letters, sizeof letters), 22);
    EXPECT_STREQ(letters, "DFGHIJKLMNOPQRSTUVWXYZ");

    /* The same letter in lower case changes nothing. */
    ASSERT_EQ(m->setFirstDriveLetter('q'), 0);
    EXPECT_EQ(m->record(0).pid, first);
    EXPECT_EQ(env.get("drive.letter"), "Q");
    EXPECT_EQ(m->setFirstDriveLetter('1'), BRERR_INVAL);

    /* The same token again changes nothing either. */
    ASSERT_EQ(m->setValtoken(kToken), 0);
    EXPECT_EQ(m->record(0).pid, first);

    /* Another letter is stored in upper case and the drive moves. */
    ASSERT_EQ(m->setFirstDriveLetter('p'), 0);
    EXPECT_EQ(env.get("drive.letter"), "P");
    pid_t second = m->record(0).pid;
    ASSERT_NE(second, 0);
    EXPECT_EQ(m->record(0).letter, 'P');
    EXPECT_TRUE(gone(first));
    ASSERT_TRUE(mounted(env, m.get(), 0));
    EXPECT_FALSE(isMounted(env.drive('Q')));

    /* The drive opens in the desktop's opener, given the folder as one
     * argument. */
    std::string opened = env.dir.file("opened");
    std::ofstream(env.dir.file("bin/xdg-open")) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened
                                                << ".tmp' && mv '" << opened << ".tmp' '" << opened << "'\n";
    chmod(env.dir.file("bin/xdg-open").c_str(), 0700);
    ASSERT_EQ(m->openDrive(), 0);
    EXPECT_TRUE(until([&] { return slurp(opened) == env.drive('P'); })) << slurp(opened);

    /* A child that ends on its own is reaped at once and its record freed. */
    killChild(second, SIGKILL);
    EXPECT_TRUE(until([&] { return gone(second); }));
    EXPECT_GT(m->getAvailableDriveLetters(letters, sizeof letters), 0);
    EXPECT_EQ(m->record(0).pid, 0);
    EXPECT_EQ(m->openDrive(), BRERR_NOENT);
    m->signOut();
    expectNothingLeft(env, m.get(), {first, second});
}

TEST_F(ManagerTest, AChildThatWillNotQuitIsKilled)
{
    /* A stand-in for the drive program that keeps the token it was handed,
     * has no window and ignores SIGTERM. */
    Env env;
    std::string program = env.dir.file("stubborn");
    std::ofstream(program) << "#!/bin/sh\ncat <&3 > \"$0.token\"\ntrap '' TERM HUP INT\nexec sleep 600\n";
    chmod(program.c_str(), 0700);
    env.set({{"showdrive", "1"}});
    VoRef<QBFSManager> m = manager(env, program);
    ASSERT_TRUE(m);
    LogCapture log(BRLOG_INFO);
    ASSERT_EQ(m->setValtoken(kToken), 0);
    pid_t pid = m->record(0).pid;
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(until([&] { return slurp(program + ".token") == kToken; })) << slurp(program + ".token");
    /* Wait until it ignores SIGTERM (the sleep has taken its place). */
    EXPECT_TRUE(until([&] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
    m->signOut();
    expectNothingLeft(env, m.get(), {pid});
    EXPECT_TRUE(log.contains("QBFS: KILLING PID"));
}
