/* The backup application as a process: its options, one instance per
 * user with the second start's relay, the end in order on --shutdown and
 * on signals, a missing browser, and the sign-in page in a headless
 * browser. Without XDG_RUNTIME_DIR, both programs (this one and the drive
 * program) keep their locks and windows in a private folder of the user's
 * own, never in the shared temporary folder another user can reach first,
 * and refuse a folder of theirs that is not private. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "platform/browser.h"
#include "tests/net/httpserver_peer.h"
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"
#include "win2/uiserver.h"

namespace {

const char kRunning[] = "voplex is already running!\n";
const char kExitLine[] = "Application Gracefully exiting (0)...";

const std::string &qbbrowserProgram()
{
    static const std::string p = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowser";
    return p;
}

struct QBBrowserTest : ProgramTest {
    void TearDown() override
    {
        /* Ended in order, so the windows' browsers go with it. */
        for (pid_t p : std::set<pid_t>(started)) {
            killChild(p, SIGTERM);
            wait(p);
        }
        ProgramTest::TearDown();
    }
    pid_t app(const std::vector<std::string> &args = {}) { return run(qbbrowserProgram(), args); }
    std::string log() { return slurp(logFile("qbbrowser.log")); }
    /* The log holds `text`; kPageHangMs for what a browser does. */
    bool logHas(const std::string &text, int hangMs = kTestHangMs)
    {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, hangMs);
    }
    /* The first instance up to its loop: its window takes messages and the
     * sign-in window was asked for (or left out without a browser). */
    pid_t startFirst(const std::vector<std::string> &args = {})
    {
        pid_t p = app(args);
        EXPECT_GT(p, 0);
        EXPECT_TRUE(logHas("Login->Navigate(")) << log();
        return p;
    }
    void noBrowser() { env.push_back("BRBROWSER_PATH=" + dir.file("no-such-browser")); }
};

TEST_F(QBBrowserTest, OptionsThatActEndAtOnce)
{
    struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{"--ver"}, "5.3.3.8\n"},
        {{"--version"}, "Version:    5.3.3.8 [4.5.5.27]\nBuild Date: Jun 30 2015 15:56:04\n"},
        {{"--bogus", "plain", "--ver"}, "5.3.3.8\n"},
        {{"--shutdown"}, ""}, /* nothing runs: nothing to end, nothing said */
        {{"/stop"}, ""},
        {{"--runnonelevated"}, ""},
    };
    for (auto &c : cases) {
        pid_t p = app(c.args);
        ASSERT_GT(p, 0);
        EXPECT_EQ(wait(p), 0) << c.args[0];
        EXPECT_EQ(outOf(p), c.out) << c.args[0];
    }
    EXPECT_EQ(log(), ""); /* none of them started the application */
}

TEST_F(QBBrowserTest, SecondStartRelaysOpenAndShutdownEndsTheFirstInOrder)
{
    noBrowser();
    pid_t first = startFirst({"--bogus-option"});
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    EXPECT_EQ(outOf(second), kRunning);
    /* The relay reached the first: Open shows the sign-in page again. */
    EXPECT_TRUE(logHas("Login->Navigate('ui/signin.html')\n"));
    EXPECT_FALSE(ended(first));

    pid_t stop = app({"--shutdown"});
    EXPECT_EQ(wait(stop), 0);
    EXPECT_EQ(outOf(stop), "");
    EXPECT_EQ(wait(first), 0);
    std::string l = log();
    size_t tasks = l.find("*** Shutting down now!"), last = l.find(kExitLine);
    ASSERT_NE(last, std::string::npos) << l;
    ASSERT_NE(tasks, std::string::npos) << l;
    EXPECT_LT(tasks, last); /* the task queue goes first */
    /* The next start is a first start again. */
    pid_t again = startFirst();
    EXPECT_FALSE(ended(again));
}

TEST_F(QBBrowserTest, SignalsEndItInOrder)
{
    noBrowser();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        pid_t p = startFirst();
        ASSERT_EQ(killChild(p, sig), 0);
        EXPECT_EQ(wait(p), 0) << sig;
        EXPECT_NE(log().find(kExitLine), std::string::npos) << sig;
        ASSERT_EQ(truncate(logFile("qbbrowser.log").c_str(), 0), 0);
    }
}

TEST_F(QBBrowserTest, WithoutABrowserItSaysSoAndRunsOn)
{
    noBrowser();
    pid_t p = startFirst();
    EXPECT_TRUE(waitUntil([&] { return errOf(p).find("running without windows") != std::string::npos; }))
        << errOf(p);
    EXPECT_NE(errOf(p).find("chromium"), std::string::npos) << errOf(p);
    EXPECT_FALSE(ended(p));
    /* It still answers a second start. */
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    EXPECT_FALSE(ended(p));
}

TEST_F(QBBrowserTest, TheServiceAddressComesFromItsSetting)
{
    const std::string config = QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig";
    ASSERT_EQ(wait(run(config, {"set", "svcurl", "http://127.0.0.1:9/svc/api"})), 0);
    pid_t get = run(config, {"get", "svcurl"});
    EXPECT_EQ(wait(get), 0);
    EXPECT_EQ(outOf(get), "http://127.0.0.1:9/svc/api\n");
    EXPECT_EQ(wait(run(config, {"set", "valtoken", "t"})), 1); /* only through "token" */
    noBrowser();
    startFirst();
    EXPECT_NE(log().find("SVCURL Override: 'http://127.0.0.1:9/svc/api'"), std::string::npos) << log();
    EXPECT_EQ(log().find("SVCURLSECURE Override"), std::string::npos);
}

TEST_F(QBBrowserTest, AWindowThatCannotBeMadeIsAFailure)
{
    pid_t p = app({"--signinpath", "../../etc/passwd"});
    ASSERT_GT(p, 0);
    EXPECT_EQ(wait(p), 1);
    EXPECT_NE(errOf(p).find("a window cannot be made"), std::string::npos) << errOf(p);
    EXPECT_NE(log().find("Application Gracefully exiting (1)..."), std::string::npos) << log();
}

TEST_F(QBBrowserTest, HeadlessRunReachesTheSignInPage)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) != 0)
        GTEST_SKIP() << "no chromium installed";
    pid_t p = startFirst();
    EXPECT_TRUE(logHas("Login: page loaded", kPageHangMs)) << log();
    /* Without a display the address is given on the terminal, never in the log. */
    std::string out = outWith(p, "the sign-in page is at http://127.0.0.1:");
    size_t at = out.find("http://");
    ASSERT_NE(at, std::string::npos) << out;
    std::string url = out.substr(at, out.find('\n', at) - at);
    /* The UI server's one-time entry (its key never in the log either). */
    size_t key = url.rfind("/" UISERVER_ENTRY_PATH);
    ASSERT_NE(key, std::string::npos) << url;
    key += strlen("/" UISERVER_ENTRY_PATH);
    EXPECT_EQ(url.size() - key, 2u * UISERVER_ENTRY_BYTES) << url;
    EXPECT_EQ(log().find(url.substr(key)), std::string::npos);
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 0);
    EXPECT_NE(log().find(kExitLine), std::string::npos);
}

/* The entry address after "the LABEL is at " in `out`, the `nth` (from 1). */
std::string printedAddress(const std::string &out, const std::string &label, int nth = 1)
{
    size_t at = 0;
    for (int i = 0; i < nth; i++) {
        at = out.find("the " + label + " is at http://", at ? at + 1 : 0);
        if (at == std::string::npos)
            return "";
    }
    at = out.find("http://", at);
    size_t end = out.find('\n', at);
    return end == std::string::npos ? "" : out.substr(at, end - at);
}

/* The status of a GET of `url` (http://127.0.0.1:PORT/...) without cookies. */
int statusOfGet(const std::string &url)
{
    size_t hostAt = url.find("//") + 2, pathAt = url.find('/', hostAt);
    std::string host = url.substr(hostAt, pathAt - hostAt);
    httptest::Peer peer(atoi(host.c_str() + host.find(':') + 1));
    if (!peer.ok())
        return -1;
    peer.send("GET " + url.substr(pathAt) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    std::string r = peer.readResponse();
    return r.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(r.c_str() + 9) : -1;
}

/* Without a display, running the program again is the way to a new
 * address: the second start prints it on its own terminal, and the first
 * prints nothing more. */
TEST_F(QBBrowserTest, WithoutADisplayASecondStartPrintsTheNewAddress)
{
    char path[4096];
    if (brbrowser__find(path, sizeof path) != 0)
        GTEST_SKIP() << "no chromium installed";
    pid_t first = startFirst();
    std::string old = printedAddress(outWith(first, "the sign-in page is at http://"), "sign-in page");
    ASSERT_NE(old, "") << outOf(first);
    pid_t second = app();
    EXPECT_EQ(wait(second), 123);
    std::string out = outOf(second);
    EXPECT_EQ(out.compare(0, strlen(kRunning), kRunning), 0) << out;
    std::string url = printedAddress(out, "sign-in page");
    ASSERT_NE(url, "") << out;
    EXPECT_NE(url, old);
    EXPECT_EQ(printedAddress(outOf(first), "sign-in page", 2), "") << outOf(first);
    /* The new address is the one that lets in; the old one is void. */
    EXPECT_EQ(statusOfGet(old), 403);
    EXPECT_EQ(statusOfGet(url), 303);
    EXPECT_EQ(log().find(url.substr(url.rfind('/') + 1)), std::string::npos);
    EXPECT_FALSE(ended(first));
}

/* Without XDG_RUNTIME_DIR, with HOME (and nothing else) saying where the
 * user's folders are. */
struct NoRuntimeDirTest : QBBrowserTest {
    void SetUp() override
    {
        QBBrowserTest::SetUp();
        useHome(dir.path());
    }
    void useHome(const std::string &home)
    {
        std::vector<std::string> kept;
        for (auto &e : env)
            if (e.compare(0, 16, "XDG_RUNTIME_DIR=") != 0 && e.compare(0, 5, "HOME=") != 0)
                kept.push_back(e);
        kept.push_back("HOME=" + home);
        env = kept;
        home_ = home;
    }
    std::string runFolder() const { return home_ + "/.cache/Quillbox/run"; }
    std::string qbfsLog() { return slurp(logFile("qbfs.log")); }
    std::string home_;
};

/* A /tmp of this test's own (a tmpfs in a mount namespace of its own, which
 * the programs it starts inherit), so what it makes there meets no other
 * test. False where the system gives none. */
bool privateTmp()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("qbtest", "/tmp", "tmpfs", 0, "mode=1777,size=16m") == 0;
}

/* Another local user (nobody) who came first to the names in the shared
 * temporary folder the programs once used for this user: it makes each a
 * folder open to all (or a link to a folder of its own), puts the
 * programs' lock files and windows folder in it and holds the locks, until
 * the test ends. */
class Squatter {
public:
    ~Squatter()
    {
        if (hold_ >= 0)
            close(hold_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    /* True once the squatter holds its locks. */
    bool start(const std::vector<std::string> &paths, bool asLink)
    {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            umask(0);
            std::vector<int> fds;
            for (auto &p : paths) {
                std::string real = asLink ? p + "-theirs" : p;
                if (mkdir(real.c_str(), 0777) != 0 || (asLink && symlink(real.c_str(), p.c_str()) != 0) ||
                    mkdir((real + "/windows").c_str(), 0777) != 0)
                    _exit(4);
                for (const char *lock : {"qbfs-parent.lock", "qbbrowser.lock"}) {
                    int fd = open((real + "/" + lock).c_str(), O_RDWR | O_CREAT, 0666);
                    struct flock fl = {};
                    fl.l_type = F_WRLCK;
                    fl.l_whence = SEEK_SET;
                    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
                        _exit(5);
                    /* The instance lock is a record lock: another descriptor
                     * of the file holds it beside the flock. */
                    int rec = open((real + "/" + lock).c_str(), O_RDWR);
                    if (rec < 0 || fcntl(rec, F_SETLK, &fl) != 0)
                        _exit(6);
                    fds.push_back(fd);
                    fds.push_back(rec);
                }
            }
            (void)!write(ready[1], "r", 1);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char c;
        bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok;
    }
    /* The names in a folder (nested one level: "windows/x"). */
    static std::set<std::string> entries(const std::string &folder)
    {
        std::set<std::string> out;
        for (const std::string &sub : {std::string(), std::string("windows")}) {
            DIR *d = opendir((folder + (sub.empty() ? "" : "/" + sub)).c_str());
            while (struct dirent *e = d ? readdir(d) : nullptr)
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    out.insert(sub.empty() ? e->d_name : sub + "/" + e->d_name);
            if (d)
                closedir(d);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

/* Another user who made the shared temporary folder's names first, as a
 * folder open to all with the locks held inside or as a link to a folder
 * of its own, stops neither program: each runs, answers a second start and
 * --shutdown, and nothing of theirs lands in the other user's folder. */
TEST_F(NoRuntimeDirTest, AnotherUsersFolderInTheSharedTemporaryFolderIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running the other user (nobody) needs root";
    ASSERT_TRUE(privateTmp()) << "no mount namespace of the test's own: " << strerror(errno);
    /* A short home: the windows' socket names stay far from their limit. */
    ASSERT_EQ(mkdir("/tmp/h", 0700), 0);
    useHome("/tmp/h");
    std::string uid = std::to_string(getuid());
    std::vector<std::string> theirs = {"/tmp/quillbox-" + uid, "/tmp/quillbox-pipes-" + uid};
    const std::set<std::string> planted = {"qbbrowser.lock", "qbfs-parent.lock", "windows"};
    noBrowser();
    for (bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a link to a folder of theirs" : "a folder open to all");
        ASSERT_EQ(system("rm -rf /tmp/quillbox-* /tmp/h/.cache"), 0);
        Squatter other;
        ASSERT_TRUE(other.start(theirs, asLink));

        pid_t drive = start({});
        ASSERT_TRUE(until([&] { return letters() == "Drive Letters: (none)\n" || ended(drive); }))
            << errOf(drive);
        EXPECT_FALSE(ended(drive)) << errOf(drive);
        pid_t second = start({});
        EXPECT_EQ(wait(second), 1);
        EXPECT_NE(errOf(second).find("runs already"), std::string::npos) << errOf(second);

        pid_t first = app();
        ASSERT_GT(first, 0);
        EXPECT_TRUE(waitUntil([&] {
            return log().find("Login->Navigate(") != std::string::npos || ended(first);
        })) << errOf(first);
        EXPECT_FALSE(ended(first)) << errOf(first);
        pid_t again = app();
        EXPECT_EQ(wait(again), QBBROWSER_EXIT_RUNNING) << errOf(again);
        EXPECT_EQ(outOf(again), kRunning);

        EXPECT_EQ(wait(app({"--shutdown"})), 0);
        EXPECT_EQ(wait(first), 0) << errOf(first);
        EXPECT_EQ(wait(start({"--shutdown"})), 0);
        EXPECT_EQ(wait(drive), 1) << errOf(drive);

        /* Their folders hold what they put there, nothing more. */
        for (auto &t : theirs)
            EXPECT_EQ(Squatter::entries(asLink ? t + "-theirs" : t), planted) << t;
        /* The programs' own folder: the user's, private. */
        struct stat st;
        ASSERT_EQ(lstat(runFolder().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(Squatter::entries(runFolder()).count("qbbrowser.lock"));
        ASSERT_EQ(truncate(logFile("qbbrowser.log").c_str(), 0), 0);
    }
}

/* A runtime folder of the user's own that others could reach (open to
 * them, or a link to elsewhere) is refused by both programs, which name it
 * on standard error and in the log, and left as it is. */
TEST_F(NoRuntimeDirTest, AFolderOfTheUsersOwnThatIsNotPrivateIsRefused)
{
    struct Case {
        const char *name;
        bool asLink;
        mode_t mode;
    } cases[] = {
        {"open to the group and others", false, 0755},
        {"open to the group", false, 0770},
        {"a link to a private folder", true, 0700},
    };
    noBrowser();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + home_ + "/.cache' '" + home_ + "/elsewhere'").c_str()), 0);
        ASSERT_EQ(mkdir((home_ + "/.cache").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home_ + "/.cache/Quillbox").c_str(), 0700), 0);
        std::string made = c.asLink ? home_ + "/elsewhere" : runFolder();
        ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
        ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
        if (c.asLink) {
            ASSERT_EQ(symlink(made.c_str(), runFolder().c_str()), 0);
        }

        pid_t drive = start({});
        EXPECT_EQ(wait(drive), 1);
        EXPECT_NE(errOf(drive).find(runFolder()), std::string::npos) << errOf(drive);
        EXPECT_NE(errOf(drive).find("not private"), std::string::npos) << errOf(drive);
        EXPECT_NE(qbfsLog().find(runFolder()), std::string::npos) << qbfsLog();

        pid_t browser = app();
        EXPECT_EQ(wait(browser), QBBROWSER_EXIT_FAILED);
        EXPECT_NE(errOf(browser).find(runFolder()), std::string::npos) << errOf(browser);
        EXPECT_NE(errOf(browser).find("not private"), std::string::npos) << errOf(browser);
        EXPECT_NE(log().find(runFolder()), std::string::npos) << log();

        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(Squatter::entries(made).empty());
        (void)!truncate(logFile("qbbrowser.log").c_str(), 0);
        (void)!truncate(logFile("qbfs.log").c_str(), 0);
    }
}

} // namespace
