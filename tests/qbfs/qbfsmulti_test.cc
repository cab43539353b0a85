/* The multi-drive parent as a process against the stand-in: one child
 * process and drive per online service plus one for the shared folders,
 * on the next free letters; children stopped and started again as
 * services go offline and come back; nothing left behind when the parent
 * is told to quit or the session ends. */
#include <gtest/gtest.h>

#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

struct Multi : ProgramTest {
    void SetUp() override
    {
        ProgramTest::SetUp();
        ASSERT_EQ(standin.startTLS(), 0);
        useStandin(standin);
        ASSERT_EQ(config({"set", "multidrive", "1"}), 0);
    }

    /* The parent's live children: letter -> what the drive shows
     * ("shares" or the service id), read from their command lines; their
     * processes by letter in *pids when given. */
    std::map<char, std::string> children(pid_t parent, std::map<char, pid_t> *pids = nullptr)
    {
        std::map<char, std::string> out;
        DIR *d = opendir("/proc");
        if (!d)
            return out;
        while (struct dirent *e = readdir(d)) {
            pid_t pid = atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
            size_t close = stat.rfind(')');
            char state = 0;
            int ppid = 0;
            if (close == std::string::npos ||
                sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
                ppid != parent || state == 'Z')
                continue;
            std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
            std::vector<std::string> args;
            for (size_t a = 0, b; a < cmd.size(); a = b + 1) {
                b = cmd.find('\0', a);
                if (b == std::string::npos)
                    b = cmd.size();
                args.push_back(cmd.substr(a, b - a));
            }
            char letter = 0;
            std::string what;
            for (size_t i = 0; i < args.size(); i++) {
                if (args[i] == "-l" && i + 1 < args.size())
                    letter = args[i + 1][0];
                if (args[i] == "--justshares")
                    what = "shares";
                if (args[i] == "--service" && i + 1 < args.size())
                    what = args[i + 1];
            }
            others.insert(pid);
            out[letter] = what;
            if (pids)
                (*pids)[letter] = pid;
        }
        closedir(d);
        return out;
    }
    /* Waits until the parent's children are `want`, each mounted, and no
     * other letter is; prints what was seen on failure. */
    void expectDrives(pid_t parent, const std::map<char, std::string> &want)
    {
        bool ok = until([&] {
            if (children(parent) != want)
                return false;
            for (char c = 'A'; c <= 'Z'; c++)
                if (isMounted(drive(c)) != (want.count(c) == 1))
                    return false;
            return true;
        });
        std::string seen;
        for (auto &c : children(parent))
            seen += std::string(1, c.first) + "=" + c.second +
                    (isMounted(drive(c.first)) ? " " : "(no mount) ");
        EXPECT_TRUE(ok) << "children: " << seen << "\nparent: " << errOf(parent);
    }
    /* Nothing of the drive program is left: every child seen has ended,
     * and no drive is mounted. */
    void expectNothingLeft()
    {
        for (pid_t p : others)
            EXPECT_TRUE(until([&] { return !ours(p); })) << "child " << p << " runs on";
        for (char c = 'A'; c <= 'Z'; c++)
            EXPECT_TRUE(until([&] { return !isMounted(drive(c)); })) << c << " stays mounted";
    }
    /* Starts the parent; skips where FUSE cannot be used here. */
    pid_t startParent(bool *skip)
    {
        pid_t p = start({});
        /* The shared folders' child comes first; see whether it mounts. */
        until([&] {
            return isMounted(drive('P')) ||
                   slurp(logFile("qbfs_justshares.log")).find("Dokan Status: -") !=
                       std::string::npos;
        });
        *skip = !isMounted(drive('P')) &&
                slurp(logFile("qbfs_justshares.log")).find("Dokan Status: -") !=
                    std::string::npos;
        return p;
    }

    /* The parent with svc1 online, once its two drives are up (P the
     * shared folders, Q svc1); *skip where FUSE cannot be used here. */
    pid_t startWithOneService(bool *skip)
    {
        EXPECT_EQ(standin.soap(servicesAnswer({{"svc1", true}})), 0);
        pid_t parent = startParent(skip);
        if (!*skip)
            expectDrives(parent, {{'P', "shares"}, {'Q', "svc1"}});
        return parent;
    }

    Standin standin;
};

} // namespace

TEST_F(Multi, ParentRunsOneChildPerOnlineServiceAndFollowsTheServices)
{
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", true}, {"svc2", false}})), 0);
    bool skip = false;
    pid_t parent = startParent(&skip);
    if (skip)
        GTEST_SKIP() << "FUSE mounts are not usable here";
    /* The shared folders on P, then the online service on the next free
     * letter; the parent mounts nothing itself. */
    expectDrives(parent, {{'P', "shares"}, {'Q', "svc1"}});
    EXPECT_EQ(letters(), "Drive Letters: P,Q\n");
    for (std::string said : {"qbfs: the shared folders mounted on " + drive('P') + "\n",
                             "qbfs: service dev1/svc1 mounted on " + drive('Q') + "\n"}) {
        std::string out = outWith(parent, said);
        EXPECT_NE(out.find(said), std::string::npos) << out;
    }

    /* A service comes online: its child gets the next letter. */
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", true}, {"svc2", true}})), 0);
    ASSERT_EQ(postToParent(QBFS_WM_REFRESH_SERVICES), 0);
    expectDrives(parent, {{'P', "shares"}, {'Q', "svc1"}, {'R', "svc2"}});

    /* A service goes offline: its child ends and its drive goes. */
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", false}, {"svc2", true}})), 0);
    ASSERT_EQ(postToParent(QBFS_WM_REFRESH_SERVICES), 0);
    expectDrives(parent, {{'P', "shares"}, {'R', "svc2"}});
    EXPECT_EQ(letters(), "Drive Letters: P,R\n");

    /* It comes back: a new child, on the letter it left free. */
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", true}, {"svc2", true}})), 0);
    ASSERT_EQ(postToParent(QBFS_WM_REFRESH_SERVICES), 0);
    expectDrives(parent, {{'P', "shares"}, {'Q', "svc1"}, {'R', "svc2"}});

    /* Quit: the parent stops every child before it ends. */
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(parent), 0);
    expectNothingLeft();
    /* No token on any command line. */
    EXPECT_EQ(slurp(logFile("qbfs.log")).find("tok-1"), std::string::npos);
}

/* A child killed from outside: the parent reaps it (no zombie), its
 * letter leaves the parent's letters, and a new child mounts the service
 * again, on that letter once its mount has gone. */
TEST_F(Multi, AChildThatDiesIsReapedAndReplaced)
{
    bool skip = false;
    pid_t parent = startWithOneService(&skip);
    if (skip)
        GTEST_SKIP() << "FUSE mounts are not usable here";
    std::map<char, pid_t> pids;
    children(parent, &pids);
    pid_t dying = pids['Q'];
    ASSERT_GT(dying, 0);
    ASSERT_EQ(killChild(dying, SIGKILL), 0);
    /* Reaped: the process is gone from the table, not a zombie. */
    std::string stat = "/proc/" + std::to_string(dying) + "/stat";
    EXPECT_TRUE(until([&] {
        std::string st = slurp(stat);
        size_t close = st.rfind(')');
        int ppid = 0;
        char state = 0;
        return close == std::string::npos ||
               sscanf(st.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent;
    })) << slurp(stat);
    expectDrives(parent, {{'P', "shares"}, {'Q', "svc1"}});
    children(parent, &pids);
    EXPECT_NE(pids['Q'], dying);
    EXPECT_EQ(letters(), "Drive Letters: P,Q\n");
    EXPECT_NE(slurp(logFile("qbfs.log")).find("MULTI: Process " + std::to_string(dying)),
              std::string::npos);

    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(parent), 0);
    expectNothingLeft();
}

TEST_F(Multi, EndOfTheSessionLeavesNoDriveAndNoProcess)
{
    /* A killed parent cannot stop its children: they end with it. */
    struct {
        const char *how;
        int signal;
        int status;
    } ends[] = {{"hang-up (sign-out)", SIGHUP, 0},
                {"terminate", SIGTERM, 0},
                {"kill", SIGKILL, -SIGKILL}};
    for (auto &e : ends) {
        SCOPED_TRACE(e.how);
        bool skip = false;
        pid_t parent = startWithOneService(&skip);
        if (skip)
            GTEST_SKIP() << "FUSE mounts are not usable here";
        killChild(parent, e.signal);
        EXPECT_EQ(wait(parent), e.status);
        expectNothingLeft();
    }
}
