/*
 * Tests the drive program's command-line parser, qbfs__parseArgs, by feeding it argument vectors
 * and checking the action it picks, the exit code, the options it fills in and what it writes to
 * its output and error streams. Parse prefixes the program name, builds a writable argv over its
 * own strings, hands the parser two temporary files as output and error plus a descriptor for
 * standard input, then reads both files back. pipeWith gives a pipe preloaded with text so the
 * token-reading paths run without a terminal. The cases cover printing options, unknown options,
 * the order-dependent running state, value options, acting options, scrubbing the token from argv
 * and reading it from a descriptor.
 */
#include "client/win32/qbfs/qbfs_cmdline.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

/* Runs the parser over a writable copy of the arguments. */
struct Parse {
    // The arguments are kept in the member args and argv points into those strings, so whatever
    // the parser writes through argv (the scrubbed token) can be checked afterwards; args is
    // complete before argv is built, so no push can move the buffers argv points at.
    explicit Parse(std::vector<std::string> a, int stdinFd = 0)
    {
        args.push_back("qbfs");
        for (auto &s : a)
            args.push_back(s);
        std::vector<char *> argv;
        for (auto &s : args)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        FILE *o = tmpfile(), *e = tmpfile();
        // stdinFd defaults to 0, so "--valtoken -" reads the test process's own standard input
        // unless a pipe is passed in.
        action = qbfs__parseArgs((int)args.size(), argv.data(), &opts, o, e, &code, stdinFd);
        out = slurp(o);
        err = slurp(e);
    }
    // The parser leaves each stream positioned after what it wrote, so the file is rewound before
    // reading; it is closed here, so each stream can be read only once.
    static std::string slurp(FILE *f)
    {
        std::string s;
        rewind(f);
        int c;
        while ((c = fgetc(f)) != EOF)
            s.push_back((char)c);
        fclose(f);
        return s;
    }
    std::vector<std::string> args;
    QBFSOptions opts;
    // Both start at -1 so a field the parser never set does not pass for a result.
    int action = -1, code = -1;
    std::string out, err;
};

/* A descriptor whose input is `text`. */
int pipeWith(const std::string &text)
{
    // The whole text is written before the read end is returned and the write end is closed, so
    // the reader meets end of file right after it; this only works for text that fits in the
    // pipe's buffer, as the 5000-byte case does.
    int p[2];
    if (pipe(p) != 0)
        return -1;
    if (write(p[1], text.data(), text.size()) != (ssize_t)text.size())
        return -1;
    close(p[1]);
    return p[0];
}

} // namespace

// Each printing option ends the reading with exit code 0 even with "-x" after it; since "-x" alone
// ends with code 1, a clean exit shows the rest of the arguments is never read.
TEST(QBFSCmdline, PrintingOptions)
{
    struct {
        const char *arg;
        std::string text;
    } cases[] = {
        {"--version", "WIN32 ZADUDUR - 4.5.5.27\n"},
        {"--ver", "4.5.5.27\n"},
        {"--sku", "ZADUDUR\n"},
        {"--build-date", __DATE__ " " __TIME__ "\n"},
        {"--builddate", ""},
        {"--compiler", std::string(qbfs__compilerText()) + "\n"},
    };
    for (auto &c : cases) {
        Parse r({c.arg, "-x"});
        EXPECT_EQ(r.action, QBFS_ACTION_EXIT) << c.arg;
        EXPECT_EQ(r.code, 0) << c.arg;
        EXPECT_EQ(r.err, "") << c.arg;
        // The build-date text depends on when each side was compiled, and "--builddate" has no
        // expected text, so these two are checked only for having some length.
        if (!c.text.empty() && strcmp(c.arg, "--build-date") != 0)
            EXPECT_EQ(r.out, c.text) << c.arg;
        else
            EXPECT_GT(r.out.size(), 10u) << c.arg;
    }
    /* Build date and time as "Jun 30 2015 15:56:04". */
    Parse d({"--builddate"});
    // The date and time are fixed-width, "Mmm dd yyyy hh:mm:ss" plus a newline, 21 bytes, so the
    // length can be checked though the value cannot.
    EXPECT_EQ(d.out.size(), strlen("Jun 30 2015 15:56:04\n"));
    EXPECT_NE(std::string(qbfs__compilerText()).find(' '), std::string::npos);
}

// "-x", "/x" and a lone "-" are each an unknown short option: the reading stops there with code 1
// and a message naming it, and the "--version" after it is never reached, so nothing is printed.
TEST(QBFSCmdline, UnknownShortOptionEndsWithOne)
{
    for (const char *a : {"-x", "/x", "-"}) {
        Parse r({"--valtoken", "T", a, "--version"});
        EXPECT_EQ(r.action, QBFS_ACTION_EXIT) << a;
        EXPECT_EQ(r.code, 1) << a;
        EXPECT_EQ(r.err, std::string("unknown command: ") + a + "\n");
        EXPECT_EQ(r.out, "");
    }
    /* An unknown long option and plain arguments are ignored. */
    Parse r({"--nonsense", "plain", "--version2"});
    EXPECT_EQ(r.action, QBFS_ACTION_RUN);
    EXPECT_EQ(r.opts.state, QBFS_STATE_SINGLE);
    EXPECT_EQ(r.err, "");
}

// The device option alone gives the device state and device plus service the service state in
// either order; a service without a device stays single, and a given token never changes the
// state.
TEST(QBFSCmdline, StatesFollowTheOrderOfOptions)
{
    struct {
        std::vector<std::string> args;
        int state;
    } cases[] = {
        {{}, QBFS_STATE_SINGLE},
        /* A token the user gives leaves the state; the single drive uses it. */
        {{"--valtoken", "T"}, QBFS_STATE_SINGLE},
        {{"--valtoken", "T", "--multidrive"}, QBFS_STATE_MULTI},
        {{"--valtoken", "T", "--device", "D"}, QBFS_STATE_DEVICE},
        {{"--device", "D", "--valtoken", "T"}, QBFS_STATE_DEVICE},
        {{"--valtoken", "T", "--device", "D", "--service", "S"}, QBFS_STATE_SERVICE},
        {{"--deviceid", "D", "--valtoken", "T", "--serviceid", "S"}, QBFS_STATE_SERVICE},
        {{"--service", "S", "--device", "D"}, QBFS_STATE_SERVICE},
        {{"--service", "S"}, QBFS_STATE_SINGLE},
        {{"--service", "S", "--valtoken", "T"}, QBFS_STATE_SINGLE},
        {{"--multidrive"}, QBFS_STATE_MULTI},
        {{"--valtoken", "T", "--justshares"}, QBFS_STATE_JUSTSHARES},
    };
    for (auto &c : cases) {
        Parse r(c.args);
        EXPECT_EQ(r.action, QBFS_ACTION_RUN);
        EXPECT_EQ(r.opts.state, c.state) << ::testing::PrintToString(c.args);
    }
    Parse r({"--valtoken", "T", "--device", "D", "--service", "S"});
    EXPECT_EQ(r.opts.deviceId, "D");
    EXPECT_EQ(r.opts.serviceId, "S");
    EXPECT_EQ(r.opts.valtoken, "T");
    EXPECT_EQ(r.opts.tokenGiven, 1);
}

TEST(QBFSCmdline, ValuesAndFlags)
{
    // The volume name's UTF-8 bytes are kept exactly as given, and volnameGiven records that the
    // default was replaced.
    Parse r({"-d", "-l", "R", "-t", "12", "--volname", "Mes fichiers \xc3\xa9t\xc3\xa9", "--skip-deviceid",
           "dev9", "--skip-local"});
    EXPECT_EQ(r.action, QBFS_ACTION_RUN);
    EXPECT_EQ(r.opts.debug, 1);
    EXPECT_EQ(r.opts.letter, 'R');
    EXPECT_EQ(r.opts.threads, 12);
    EXPECT_EQ(r.opts.volname, "Mes fichiers \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(r.opts.volnameGiven, 1);
    EXPECT_EQ(r.opts.skipDevice, "dev9");
    EXPECT_EQ(r.opts.skipLocal, 1);

    /* Any argument beginning with -d is the debug option; '/' works too. */
    EXPECT_EQ(Parse({"-debug"}).opts.debug, 1);
    EXPECT_EQ(Parse({"/d"}).opts.debug, 1);
    EXPECT_EQ(Parse({"/l", "S"}).opts.letter, 'S');
    /* A value-taking option as the last argument is ignored. */
    EXPECT_EQ(Parse({"-l"}).opts.letter, 'P');
    EXPECT_EQ(Parse({"-t"}).opts.threads, 0);
    EXPECT_EQ(Parse({"--valtoken"}).opts.state, QBFS_STATE_SINGLE);
    // The mount point gives its first character as the letter: "Q:\\" yields 'Q'.
    EXPECT_EQ(Parse({"--mountpoint", "Q:\\"}).opts.letter, 'Q');
    /* atoi rules, held to 16 bits. */
    EXPECT_EQ(Parse({"-t", "7abc"}).opts.threads, 7);
    EXPECT_EQ(Parse({"-t", "-3"}).opts.threads, 0);
    EXPECT_EQ(Parse({"-t", "99999"}).opts.threads, 65535);
    Parse dflt({});
    EXPECT_EQ(dflt.opts.volname, "Quillbox");
    EXPECT_EQ(dflt.opts.volnameGiven, 0);
    /* A long volume name is cut at a character boundary. */
    std::string longName;
    // 600 two-byte characters make 1200 bytes; the name is cut to 1022 bytes, 511 whole
    // characters, so no two-byte sequence is split.
    for (int i = 0; i < 600; i++)
        longName += "\xc3\xa9";
    Parse v({"--volname", longName});
    EXPECT_EQ(v.opts.volname.size(), 1022u);
}

TEST(QBFSCmdline, ActingOptionsStopTheReading)
{
    // Each acting option returns its action at once, so "-x" after "--shutdown" is never read and
    // does not turn the result into an error.
    EXPECT_EQ(Parse({"--shutdown", "-x"}).action, QBFS_ACTION_SHUTDOWN);
    EXPECT_EQ(Parse({"--killall"}).action, QBFS_ACTION_KILLALL);
    EXPECT_EQ(Parse({"-d", "--querydriveletters", "--version"}).action, QBFS_ACTION_QUERY);
    EXPECT_EQ(Parse({"--fixfirewall"}).action, QBFS_ACTION_FIXFIREWALL);
    /* Met after a printing option: the printing option wins. */
    EXPECT_EQ(Parse({"--ver", "--shutdown"}).action, QBFS_ACTION_EXIT);
}

TEST(QBFSCmdline, TokenArgumentIsScrubbedFromTheCommandLine)
{
    Parse r({"--valtoken", "secret-token", "--device", "D"});
    EXPECT_EQ(r.opts.valtoken, "secret-token");
    // args[2] is the token's slot ("qbfs", "--valtoken", token); the parser overwrote it in place
    // with twelve asterisks, as many as "secret-token" has characters, so the token no longer
    // shows in the process's argument list.
    EXPECT_EQ(r.args[2], "************");
    EXPECT_EQ(r.out + r.err, "");
}

TEST(QBFSCmdline, TokenFromDescriptorOrStandardInput)
{
    // The trailing "\r\n" is stripped from the token.
    int fd = pipeWith("tok-from-fd\r\n");
    ASSERT_GE(fd, 0);
    Parse a({"--valtoken-fd", std::to_string(fd), "--device", "D"});
    EXPECT_EQ(a.action, QBFS_ACTION_RUN);
    EXPECT_EQ(a.opts.valtoken, "tok-from-fd");
    EXPECT_EQ(a.opts.state, QBFS_STATE_DEVICE);
    /* The descriptor is closed after reading. */
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    int in = pipeWith("tok-from-stdin\n");
    // "-" reads the token from the descriptor given as standard input; the test closes that pipe
    // itself.
    Parse b({"--valtoken", "-"}, in);
    close(in);
    EXPECT_EQ(b.opts.valtoken, "tok-from-stdin");
    EXPECT_EQ(b.opts.state, QBFS_STATE_SINGLE);

    /* Alone on a descriptor, it is a parent's drive of all services. */
    fd = pipeWith("tok-from-parent");
    ASSERT_GE(fd, 0);
    Parse c({"--valtoken-fd", std::to_string(fd), "-l", "R"});
    EXPECT_EQ(c.opts.valtoken, "tok-from-parent");
    EXPECT_EQ(c.opts.state, QBFS_STATE_ALL_SERVICES);

    /* Unreadable, empty, oversized or multi-line tokens end with 1 and
     * never echo the token. */
    struct {
        std::string input;
        int rc;
    } bad[] = {
        {"", BRERR_INVAL},
        {"\n", BRERR_INVAL},
        {"a\nb", BRERR_INVAL},
        {std::string(QBFS_TOKEN_MAX + 1, 'x'), BRERR_NOSPACE},
        {std::string(5000, 'x'), BRERR_NOSPACE},
    };
    // Each bad input is read twice from fresh pipes: once straight through qbfs__readToken for its
    // code, once through the parser, which must exit with 1; the search for "xxxx" checks the long
    // inputs are never echoed to the error stream.
    for (auto &c : bad) {
        int p = pipeWith(c.input);
        std::string tok;
        EXPECT_EQ(qbfs__readToken(p, &tok), c.rc);
        close(p);
        p = pipeWith(c.input);
        Parse r({"--valtoken", "-"}, p);
        close(p);
        EXPECT_EQ(r.action, QBFS_ACTION_EXIT);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.find("xxxx"), std::string::npos);
    }
    // Exactly QBFS_TOKEN_MAX bytes is accepted; one more is refused above.
    int p = pipeWith(std::string(QBFS_TOKEN_MAX, 'y'));
    std::string tok;
    EXPECT_EQ(qbfs__readToken(p, &tok), 0);
    EXPECT_EQ(tok.size(), (size_t)QBFS_TOKEN_MAX);
    close(p);
    // A descriptor that is not a number and one that is not open (999) both end with code 1.
    EXPECT_EQ(Parse({"--valtoken-fd", "notanumber"}).code, 1);
    EXPECT_EQ(Parse({"--valtoken-fd", "999"}).code, 1);
}
