/* The settings command: which values it takes, and what it stores, shows
 * and keeps to itself, against a private settings store. */
#include "client/win32/qbfs/qbfs_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/win32/qbfs/qbfs_settings.h"
#include "platform/registry.h"
#include "tests/testutil.h"

namespace {

// Exit code plus the captured standard output and error of one run of the settings command.
struct Result {
    int code;
    std::string out, err;
};

// Each test points XDG_CONFIG_HOME at its own fresh folder, so the settings store starts empty and
// a user's real settings are never touched; TearDown removes the variable again.
struct Config : ::testing::Test {
    void SetUp() override { setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1); }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    // Runs qbfsconfig__main in this process with "qbfsconfig" prepended. The input is written into
    // a pipe and the write end closed before the call, so the command reads the input and then end
    // of file; the input must fit the pipe's buffer because it is written before anything reads
    // it.
    Result run(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), "qbfsconfig");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], input.data(), input.size()), (ssize_t)input.size());
        close(p[1]);
        char *o = nullptr, *e = nullptr;
        size_t ol = 0, el = 0;
        FILE *out = open_memstream(&o, &ol), *err = open_memstream(&e, &el);
        Result r;
        r.code = qbfsconfig__main((int)args.size(), argv.data(), p[0], out, err);
        // The memory streams' buffer and size are final only after fclose, so both streams are
        // closed before o and ol are read.
        fclose(out);
        fclose(err);
        close(p[0]);
        r.out.assign(o, ol);
        r.err.assign(e, el);
        free(o);
        free(e);
        return r;
    }
    /* The value as the drive program reads it, or "(none)". */
    std::string stored(const char *name)
    {
        brreg_key_s *k = nullptr;
        if (brreg__openKey(&k, QBFS_SETTINGS_KEY, BRREG_READ) < 0)
            return "(none)";
        char buf[2048];
        int rc = brreg__getString(k, name, buf, sizeof buf, nullptr);
        brreg__closeKey(k);
        return rc < 0 ? "(none)" : buf;
    }
    TempDir dir;
};

} // namespace

// A code of 0 accepts the value, -6 refuses the value, -3 refuses the name as not settable here
// (the token, a misspelling, an unknown name); why is set exactly when a case is refused.
TEST(ConfigCheck, TakesOnlyValuesTheirReadersUnderstand)
{
    struct {
        const char *name;
        std::string value;
        int rc;
    } cases[] = {
        {"svcurl", "http://127.0.0.1:8080/svc/api", 0},
        {"svcurl", "https://svc.example.com/svc/api", 0},
        {"svcurl", "ftp://svc.example.com/svc/api", -6},
        {"svcurl", "svc.example.com/svc/api", -6},
        {"svcurl", "http:///svc/api", -6},
        {"svcurl", "http://127.0.0.1:99999/svc/api", -6},
        /* The core keeps 127 bytes of an address; a longer one would be cut. */
        {"svcurl", "http://h/" + std::string(118, 'a'), 0},
        {"svcfileurl", "http://h/" + std::string(119, 'a'), -6},
        {"svcurl", "http://h/a\nb", -6},
        {"multidrive", "1", 0},
        {"multidrive", "0", 0},
        {"multidrive", "yes", -6},
        {"logseverity", "0x20", 0},
        {"logseverity", "-1", -6},
        {"logseverity", "8 ", -6},
        {"userdir", "/home/u/q", 0},
        {"userdir", "relative/dir", -6},
        {"customfstype", "QBFS", 0},
        {"customfstype", std::string(32, 'x'), -6},
        {"svcurl", "", -6},
        {"valtoken", "abc", -3},
        {"svcurll", "http://h/svc/api", -3},
        {"drive.letter", "P", -3},
    };
    for (auto &c : cases) {
        const char *why = nullptr;
        EXPECT_EQ(qbfsconfig__check(c.name, c.value.c_str(), &why), c.rc)
            << c.name << " " << c.value;
        EXPECT_EQ(why && *why, c.rc != 0) << c.name;
    }
}

TEST_F(Config, StoresShowsAndRemovesSettings)
{
    Result r = run({"set", "svcurl", "http://127.0.0.1:8080/svc/api"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(stored("svcurl"), "http://127.0.0.1:8080/svc/api");
    r = run({"get", "svcurl"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "http://127.0.0.1:8080/svc/api\n");

    /* A refused value changes nothing and says why. */
    r = run({"set", "svcurl", "nonsense"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qbfsconfig: svcurl: not an http:// or https:// address with a host\n");
    EXPECT_EQ(stored("svcurl"), "http://127.0.0.1:8080/svc/api");

    r = run({"unset", "svcurl"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(stored("svcurl"), "(none)");
    r = run({"get", "svcurl"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qbfsconfig: svcurl is not set\n");
    // Removing a setting that is absent still succeeds.
    EXPECT_EQ(run({"unset", "svcurl"}).code, 0); /* nothing to remove */
    /* "unset" as a value removes the setting: it is never stored. */
    EXPECT_EQ(run({"set", "customfstype", "QBFS"}).code, 0);
    EXPECT_EQ(run({"set", "customfstype", "unset"}).code, 0);
    EXPECT_EQ(stored("customfstype"), "(none)");

    /* Usage errors. */
    EXPECT_EQ(run({}).code, 2);
    EXPECT_EQ(run({"set", "svcurl"}).code, 2);
    EXPECT_EQ(run({"frobnicate"}).code, 2);
    r = run({"get", "nosuch"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no such setting: nosuch"), std::string::npos);
    r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("token"), std::string::npos);
}

TEST_F(Config, TheTokenComesFromStandardInputAndIsNeverShown)
{
    /* Never from the command line. */
    Result r = run({"set", "valtoken", "secret-1"});
    // The token is refused as a "set" value, so it never appears on a command line.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(stored("valtoken"), "(none)");

    // "token" reads standard input and strips the trailing "\r\n" before storing.
    r = run({"token"}, "secret-2\r\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(stored("valtoken"), "secret-2");
    // Both "list" and "get" show the placeholder "(stored)" for the token and never its text.
    const std::vector<std::string> shows[] = {{"list"}, {"get", "valtoken"}};
    for (auto &args : shows) {
        r = run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(stored)"), std::string::npos) << r.out;
    }

    /* An empty or oversized token keeps the stored one. */
    EXPECT_EQ(run({"token"}, "").code, 1);
    EXPECT_EQ(run({"token"}, std::string(1025, 't')).code, 1);
    EXPECT_EQ(stored("valtoken"), "secret-2");
    EXPECT_EQ(run({"unset", "valtoken"}).code, 0);
    EXPECT_EQ(stored("valtoken"), "(none)");
}
