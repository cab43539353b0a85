/* The drive program as a process: exit codes and what it says on its
 * standard streams, one drive mounted, used and ended, the free-letter
 * choice, new services shown after a refresh, and what an fsync promised
 * when the process is killed. */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <algorithm>

#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

struct Program : ProgramTest {
    /* Waits for the mount of `letter` by `p`; skips the test where FUSE
     * cannot be used here. False when the program ended otherwise. */
    bool mounts(pid_t p, char letter, std::string *skip)
    {
        std::string mp = drive(letter);
        /* A failure ends a child; a parent runs on after saying it. */
        until([&] {
            return isMounted(mp) || ended(p) || errOf(p).find("(-") != std::string::npos;
        });
        if (isMounted(mp))
            return true;
        std::string err = errOf(p);
        if (err.find("(-3)") != std::string::npos)
            *skip = "FUSE is not usable here";
        else if (err.find("(-5)") != std::string::npos)
            *skip = "FUSE mounts are not permitted here";
        else
            ADD_FAILURE() << "no mount on " << letter << ": " << err;
        return false;
    }
    std::vector<std::string> names(const std::string &folder)
    {
        std::vector<std::string> out;
        DIR *d = opendir(folder.c_str());
        if (!d)
            return out;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

#define MOUNTS_OR_SKIP(p, letter)                 \
    do {                                          \
        std::string skip_;                        \
        bool up_ = mounts(p, letter, &skip_);     \
        if (!skip_.empty())                       \
            GTEST_SKIP() << skip_;                \
        ASSERT_TRUE(up_);                         \
    } while (0)

/* A port nothing listens on. */
int closedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (struct sockaddr *)&a, sizeof a) == 0 &&
        getsockname(s, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

} // namespace

TEST_F(Program, ExitCodes)
{
    EXPECT_EQ(wait(start({"--ver"})), 0);
    EXPECT_EQ(wait(start({"-x"})), 1);
    /* A child without a token ends with the mount's BRERR_NOCONN and says why. */
    pid_t c = start({"--device", "dev1", "--service", "svc1"});
    EXPECT_EQ(wait(c), (-10) & 0xff);
    EXPECT_NE(errOf(c).find("qbfs: no session token"), std::string::npos) << errOf(c);
    /* An unreadable token ends with 1. */
    EXPECT_EQ(wait(start({"--valtoken", "-"}, "")), 1);
    /* A parent without any token keeps running until told to end, then
     * reports the failed mount. */
    pid_t q = start({"--querydriveletters"});
    EXPECT_EQ(wait(q), 0x80000002u & 0xff);
    EXPECT_EQ(errOf(q), "qbfs: no drive program runs\n");
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    pid_t first = start({});
    ASSERT_TRUE(until([&] { return letters() == "Drive Letters: (none)\n"; }));
    EXPECT_FALSE(ended(first));
    /* A second parent is refused and says so; --shutdown ends the first. */
    pid_t second = start({});
    EXPECT_EQ(wait(second), 1);
    EXPECT_NE(errOf(second).find("runs already"), std::string::npos) << errOf(second);
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(first), 1);
    EXPECT_NE(errOf(first).find("running without a drive"), std::string::npos) << errOf(first);
    /* A signal ends a parent the same way. */
    pid_t p = start({});
    ASSERT_TRUE(until([&] { return letters() == "Drive Letters: (none)\n"; }));
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 1);
}

TEST_F(Program, HelpPrintsTheOptionsAndEndsAtOnce)
{
    pid_t h = start({"--help"});
    EXPECT_EQ(wait(h), 0);
    std::string out = outOf(h);
    for (const char *want : {"Usage: qbfs", "--multidrive", "--valtoken -", "--shutdown",
                             "qbfsconfig"})
        EXPECT_NE(out.find(want), std::string::npos) << want;
    EXPECT_EQ(errOf(h), "");
    /* It held no instance: a parent starts afterwards. */
    pid_t p = start({});
    ASSERT_TRUE(until([&] { return letters() == "Drive Letters: (none)\n"; }));
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 1);
}

TEST_F(Program, AnUnreachableServiceIsNamedOnStandardError)
{
    std::string url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/svc/api";
    ASSERT_EQ(config({"set", "svcurl", url}), 0);
    ASSERT_EQ(config({"token"}, "tok-1\n"), 0);
    const std::string why = "qbfs: cannot sign in to the service at " + url + ": ";

    /* A child ends with the sign-in's code. */
    pid_t c = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1"}, "tok-1\n");
    int code = wait(c);
    EXPECT_GT(code, 128) << "a negative code modulo 256";
    EXPECT_EQ(errOf(c).find(why), 0u) << errOf(c);

    /* A parent says the same and runs on without a drive. */
    pid_t p = start({});
    ASSERT_TRUE(
        until([&] { return errOf(p).find("running without a drive") != std::string::npos; }));
    EXPECT_EQ(errOf(p).find(why), 0u) << errOf(p);
    EXPECT_FALSE(ended(p));
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(p), 1);
}

/* A service whose certificate the system does not trust (self-signed):
 * no request reaches it, and the drive program says that the certificate
 * is not trusted and names the setting the address came from
 * (svcurlsecure), not that the service cannot be reached. */
TEST_F(Program, AnUntrustedCertificateIsNamedWithTheSettingUsed)
{
    TempDir ca;
    ASSERT_EQ(Standin::makeTestCA(ca.path()), 0);
    Standin standin;
    Standin::Options o;
    o.cert = ca.file("selfsigned.pem");
    o.key = ca.file("selfsigned.key");
    ASSERT_EQ(standin.start(o), 0);
    std::string url = standin.tlsUrl("/svc/api");
    ASSERT_EQ(config({"set", "svcurl", standin.url("/svc/api")}), 0);
    ASSERT_EQ(config({"set", "svcurlsecure", url}), 0);
    pid_t c = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1"}, "tok-1\n");
    EXPECT_GT(wait(c), 128) << "a negative code modulo 256";
    std::string err = errOf(c);
    EXPECT_EQ(err.find("qbfs: cannot sign in to the service at " + url + ": "), 0u) << err;
    EXPECT_NE(err.find("certificate is not trusted"), std::string::npos) << err;
    EXPECT_NE(err.find("qbfsconfig set svcurlsecure"), std::string::npos) << err;
    EXPECT_EQ(err.find("set svcurl "), std::string::npos) << err;
    EXPECT_EQ(err.find("No Connection"), std::string::npos) << err;
    EXPECT_TRUE(standin.requests().empty()) << "no request may reach an unverified peer";
}

TEST_F(Program, MountsOneServiceWithTheTokenFromStandardInput)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    pointAt(standin);
    standin.putFile("dev1/svc1/x", "");
    pid_t p = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1", "-l", "Q"},
                    "tok-1\n");
    ASSERT_GT(p, 0);
    MOUNTS_OR_SKIP(p, 'Q');
    /* Where it mounted, on standard output. */
    std::string said = "qbfs: service dev1/svc1 mounted on " + drive('Q') + "\n";
    EXPECT_EQ(outWith(p, said), said);
    std::string f = drive('Q') + "/hello.txt";
    {
        std::ofstream o(f);
        o << "hello drive\n";
    }
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "hello drive");
    /* The token never reached the command line of the process. */
    std::string args = slurp("/proc/" + std::to_string(p) + "/cmdline");
    EXPECT_EQ(args.find("tok-1"), std::string::npos);
    killChild(p, SIGTERM);
    EXPECT_EQ(wait(p), 0);
    EXPECT_FALSE(isMounted(drive('Q')));
    /* The log went to the service's file in the user folder. */
    std::string text = slurp(logFile("qbfs_dev1_svc1.log"));
    EXPECT_NE(text.find("Dokan Status: 0"), std::string::npos);
    EXPECT_EQ(text.find("tok-1"), std::string::npos);
}

TEST_F(Program, SingleDriveTakesTheNextFreeLetterAndShowsNewServicesOnRefresh)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    useStandin(standin);
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", true}, {"svc2", false}})), 0);
    /* Q's mount folder is taken by something else. */
    ASSERT_EQ(mkdir((runtime.path() + "/Quillbox").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime.path() + "/Quillbox/drives").c_str(), 0700), 0);
    int taken = open(drive('Q').c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(taken, 0);
    close(taken);

    pid_t p = start({"-l", "Q"});
    MOUNTS_OR_SKIP(p, 'R');
    std::string said = "qbfs: all services mounted on " + drive('R') + "\n";
    EXPECT_EQ(outWith(p, said), said);
    EXPECT_TRUE(until([&] {
        return slurp(logFile("qbfs.log")).find("Using Drive Letter: 'R'") != std::string::npos;
    }));
    EXPECT_EQ(letters(), "Drive Letters: R\n");
    EXPECT_EQ(names(drive('R')), (std::vector<std::string>{"Name svc1", "Team Folders"}));

    /* A service comes online: the drive shows it after the service
     * refresh, here asked for at once instead of after 180 s. */
    ASSERT_EQ(standin.soap(servicesAnswer({{"svc1", true}, {"svc2", true}})), 0);
    ASSERT_EQ(postToParent(QBFS_WM_REFRESH_SERVICES), 0);
    /* (Under the 60 s after which a root listing refreshes by itself.) */
    EXPECT_TRUE(until(
        [&] {
            return names(drive('R')) ==
                   std::vector<std::string>{"Name svc1", "Name svc2", "Team Folders"};
        },
        30000));

    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(p), 0);
    EXPECT_FALSE(isMounted(drive('R')));
}

/* A drive started with the token on standard input is the same program
 * as one started with the stored token: one instance, its letters
 * answered, ended by --shutdown; the token is not stored. */
TEST_F(Program, ADriveStartedWithTheTokenOnStandardInputIsShutDown)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    pointAt(standin);
    pid_t p = start({"--valtoken", "-"}, "tok-1\n");
    MOUNTS_OR_SKIP(p, 'P');
    std::string said = "qbfs: all services mounted on " + drive('P') + "\n";
    EXPECT_EQ(outWith(p, said), said);
    EXPECT_EQ(letters(), "Drive Letters: P\n");
    pid_t second = start({"--valtoken", "-"}, "tok-1\n");
    EXPECT_EQ(wait(second), 1);
    EXPECT_NE(errOf(second).find("runs already"), std::string::npos) << errOf(second);
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(p), 0);
    EXPECT_FALSE(isMounted(drive('P')));
    pid_t shown = run(qbfsConfigProgram(), {"list"});
    EXPECT_EQ(wait(shown), 0);
    EXPECT_NE(outOf(shown).find("svcurl"), std::string::npos) << outOf(shown);
    EXPECT_EQ(outOf(shown).find("(stored)"), std::string::npos) << outOf(shown);
}

/* The kernel interface unusable at start (here /dev/fuse hidden by a
 * socket in a private mount namespace): the single drive says nothing,
 * tries again after 5 s, and mounts once the interface is back.
 *
 * The interface comes back while the program is stopped and has not begun
 * its retry (one sign-in in its log; the retry signs in again before it
 * opens /dev/fuse), so the retry cannot meet the socket or hold it busy
 * during the unmount. A machine so slow that the retry began before the
 * program was stopped loses only that attempt. */
TEST_F(Program, SingleDriveRetriesOnceWhenTheKernelInterfaceIsMissing)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    useStandin(standin);
    std::string sock = dir.file("fuse.sock");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof a), 0);
    close(s);
    std::string log = logFile("qbfs.log");
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    auto stopped = [](pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren, 4, ") T ") == 0;
    };
    const int kAttempts = 5;
    pid_t p = -1;
    bool held = false;
    for (int attempt = 0; attempt < kAttempts && !held; attempt++) {
        size_t from = slurp(log).size();
        auto since = [&] { return slurp(log).substr(std::min(from, slurp(log).size())); };
        p = run("/usr/bin/unshare",
                {"-m", "/bin/sh", "-c",
                 "mount --make-rprivate / && mount --bind '" + sock + "' /dev/fuse && exec '" +
                     qbfsProgram() + "' -l Q"});
        until([&] {
            return since().find("trying again in 5000ms") != std::string::npos || ended(p);
        });
        if (since().find("trying again in 5000ms") == std::string::npos)
            GTEST_SKIP() << "no private mount namespace here: " << errOf(p);
        EXPECT_EQ(errOf(p), "");
        ASSERT_EQ(killChild(p, SIGSTOP), 0);
        ASSERT_TRUE(until([&] { return stopped(p); }));
        held = count(since(), "Logged in as") == 1;
        if (!held) {
            killChild(p, SIGCONT);
            EXPECT_EQ(wait(start({"--shutdown"})), 0);
            EXPECT_EQ(wait(p), 0);
        }
    }
    ASSERT_TRUE(held) << "the program's retry began before it could be stopped, "
                      << kAttempts << " times";
    std::string ns = "/proc/" + std::to_string(p) + "/mountinfo";
    ASSERT_EQ(system(("nsenter -t " + std::to_string(p) + " -m umount /dev/fuse").c_str()), 0);
    ASSERT_EQ(killChild(p, SIGCONT), 0);
    EXPECT_TRUE(
        until([&] { return slurp(ns).find(" " + drive('Q') + " ") != std::string::npos; }));
    std::string said = "qbfs: all services mounted on " + drive('Q') + "\n";
    EXPECT_EQ(outWith(p, said), said);
    EXPECT_EQ(errOf(p), "");
    EXPECT_EQ(wait(start({"--shutdown"})), 0);
    EXPECT_EQ(wait(p), 0);
}

/* The bytes of a file whose fsync returned 0 are in the service even when
 * the drive program is killed right after. */
TEST_F(Program, FsyncedBytesSurviveSigkill)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    pointAt(standin);
    std::string reply;
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": "0", "name": "sync.bin"})",
                              &reply),
              200);
    size_t q = reply.find("[\"");
    ASSERT_NE(q, std::string::npos) << reply;
    std::string id = reply.substr(q + 2, reply.find('"', q + 2) - q - 2);
    pid_t p = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1", "-l", "Q"},
                    "tok-1\n");
    MOUNTS_OR_SKIP(p, 'Q');

    std::string data;
    for (int k = 0; k < 200000; k++)
        data.push_back((char)(k * 13 % 251));
    int fd = open((drive('Q') + "/sync.bin").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(fsync(fd), 0);
    killChild(p, SIGKILL);
    EXPECT_EQ(wait(p), -SIGKILL);
    close(fd);
    std::string held;
    EXPECT_EQ(standin.getFile("dev1/svc1/" + id, &held), 200);
    EXPECT_EQ(held.size(), data.size());
    EXPECT_TRUE(held == data);
}

/* A file removed while open leaves nothing behind when the drive program
 * is killed before its last close: not in the service (under any name),
 * not on the local disk. */
TEST_F(Program, ARemovedOpenFileLeavesNothingWhenKilled)
{
    Standin standin;
    ASSERT_EQ(standin.startTLS(), 0);
    pointAt(standin);
    std::string reply;
    ASSERT_EQ(standin.control("POST", "/_ctl/tree",
                              R"({"dev": "dev1", "svc": "svc1", "parent": "0", "name": "gone.bin"})",
                              &reply),
              200);
    pid_t p = start({"--valtoken", "-", "--device", "dev1", "--service", "svc1", "-l", "Q"},
                    "tok-1\n");
    MOUNTS_OR_SKIP(p, 'Q');

    std::string path = drive('Q') + "/gone.bin";
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "unsent", 6, 0), 6);
    ASSERT_EQ(unlink(path.c_str()), 0);
    char buf[16] = {0};
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf), "unsent");
    killChild(p, SIGKILL);
    EXPECT_EQ(wait(p), -SIGKILL);
    close(fd);

    ASSERT_EQ(standin.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &reply), 200);
    /* The root folder's record alone. */
    EXPECT_EQ(reply.find("\"parentid\": \"0\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"fileid\": \"0\""), std::string::npos) << reply;
    /* The private copy had no name: the copy folder holds nothing. */
    EXPECT_EQ(names(dir.path() + "/.cache/Quillbox"), std::vector<std::string>{});
}
