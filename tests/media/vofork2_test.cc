/*
 * Runs real programs through IVoFork2. The flags given to VoFork2__new choose which of the child's
 * stdin, stdout and stderr get pipes; exec starts the child, getStream hands out the pipe ends,
 * and wait and kill end it. The tests cover data both ways through cat, exit codes and signal
 * statuses, timeouts, conflicting flags, a failed exec, and the run helpers that log the child's
 * output.
 */
#include "media/vofork2.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "core/brthread.h"
#include "tests/testutil.h"

namespace {

// Every string goes into s before any pointer is taken, because growing s can move its strings and
// leave earlier c_str() pointers dangling. p ends with the null that an exec-style argument array
// needs.
struct Argv {
    std::vector<std::string> s;
    std::vector<char *> p;
    Argv(std::initializer_list<const char *> a)
    {
        for (const char *x : a)
            s.push_back(x);
        for (auto &x : s)
            p.push_back(const_cast<char *>(x.c_str()));
        p.push_back(nullptr);
    }
    char **get() { return p.data(); }
};

VoRef<IVoFork2> start(int flags, Argv argv)
{
    VoRef<IVoFork2> f;
    EXPECT_EQ(VoFork2__new(flags, f.out()), 0);
    EXPECT_EQ(f->exec(argv.get(), nullptr), 0);
    return f;
}

// Reads until the end of the stream or an error, treating BRERR_TIMEDOUT as a reason to try again
// rather than to stop.
std::string readAll(IVoStream *s)
{
    std::string out;
    char buf[4096];
    int n;
    while ((n = s->read(buf, sizeof(buf))) > 0 || n == BRERR_TIMEDOUT)
        if (n > 0)
            out.append(buf, n);
    return out;
}

// Writes and reads alternate under a timeout, so both sides keep moving and neither pipe has to
// hold all 300000 bytes at once.
TEST(VoFork2, CatPipesBothWays)
{
    VoRef<IVoFork2> f = start(VOFORK2_STDIN | VOFORK2_STDOUT, {"/bin/cat"});
    f->setTimeout(20);
    VoRef<IVoStream> in, out;
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDIN, in.out()), 0);
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, out.out()), 0);
    std::string data(300000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + i / 1000);
    std::string got;
    size_t sent = 0;
    char buf[8192];
    while (sent < data.size()) {
        int w = in->write(data.data() + sent, (unsigned)(data.size() - sent));
        ASSERT_TRUE(w > 0 || w == BRERR_TIMEDOUT) << w;
        if (w > 0)
            sent += (size_t)w;
        int n = out->read(buf, sizeof(buf));
        ASSERT_TRUE(n > 0 || n == BRERR_TIMEDOUT) << n;
        if (n > 0)
            got.append(buf, n);
    }
    // Closing stdin lets cat see the end of its input and exit, after which readAll drains what is
    // left.
    in->close();
    got += readAll(out.get());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(in->read(buf, 1), BRERR_INVAL);
    EXPECT_EQ(out->write("x", 1), BRERR_INVAL);
    EXPECT_EQ(out->seek(0, VOSTREAM_SEEK_SET), BRERR_UNSUPPORTED);
    int status = -1;
    EXPECT_EQ(f->wait(-1, &status), 0);
    EXPECT_EQ(status, 0);
    // Once the child has been reaped, a second wait answers BRERR_HANDLED.
    EXPECT_EQ(f->wait(0, &status), BRERR_HANDLED);
}

TEST(VoFork2, ExitCodesAndArguments)
{
    for (int code : {0, 1, 7, 200}) {
        VoRef<IVoFork2> f = start(0, {"/bin/sh", "-c", ("exit " + std::to_string(code)).c_str()});
        int status = -1;
        EXPECT_EQ(f->wait(-1, &status), 0);
        EXPECT_EQ(status, code);
    }
    EXPECT_EQ(vofork2__runShell(0, "exit 9", nullptr), 9);
    /* Arguments arrive as given: blanks and quotes are no syntax. */
    VoRef<IVoFork2> f = start(VOFORK2_STDOUT, {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "\"q\"", "$HOME;x"});
    VoRef<IVoStream> out;
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, out.out()), 0);
    EXPECT_EQ(readAll(out.get()), "a b|\"q\"|$HOME;x|");
    out.reset();
    EXPECT_EQ(f->wait(-1, nullptr), 0);
}

TEST(VoFork2, WaitTimeOutsAndKill)
{
    VoRef<IVoFork2> f = start(0, {"/bin/sh", "-c", "sleep 5"});
    /* The child sleeps far longer than either wait: both answer the time-out,
     * and the child is still there to be killed. */
    EXPECT_EQ(f->wait(0, nullptr), BRERR_TIMEDOUT);
    EXPECT_EQ(f->wait(120, nullptr), BRERR_TIMEDOUT);
    // A kill from the owner gives VOFORK2_KILLED_STATUS, not the 128 + SIGTERM that the
    // self-killed shell below reports.
    EXPECT_EQ(f->kill(15), 0);
    int status = -1;
    EXPECT_EQ(f->wait(-1, &status), 0);
    EXPECT_EQ(status, VOFORK2_KILLED_STATUS);

    /* A child ended by another signal reports 128 + the signal. */
    f = start(0, {"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(f->wait(-1, &status), 0);
    EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(VoFork2, StreamsByFlags)
{
    VoRef<IVoFork2> f;
    // Giving stderr its own pipe and also merging it into stdout is refused.
    EXPECT_EQ(VoFork2__new(VOFORK2_STDERR | VOFORK2_STDERR_TO_STDOUT, f.out()), BRERR_INVAL);

    f = start(VOFORK2_STDERR, {"/bin/sh", "-c", "echo out; echo err >&2"});
    VoRef<IVoStream> s;
    EXPECT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, s.out()), BRERR_NOENT);
    EXPECT_EQ(f->getStream(VOFORK2_STREAM_STDIN, s.out()), BRERR_NOENT);
    EXPECT_EQ(f->getStream(VOFORK2_STREAM_STDERR + 4, s.out()), BRERR_NOENT);
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDERR, s.out()), 0);
    EXPECT_EQ(readAll(s.get()), "err\n");
    s.reset();
    f->wait(-1, nullptr);

    f = start(VOFORK2_STDOUT | VOFORK2_STDERR_TO_STDOUT, {"/bin/sh", "-c", "echo out; echo err >&2"});
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, s.out()), 0);
    EXPECT_EQ(readAll(s.get()), "out\nerr\n");
    s.reset();
    Argv again{"/bin/true"};
    // An object whose child has already started cannot exec again.
    EXPECT_EQ(f->exec(again.get(), nullptr), BRERR_BADSTATE);
    f->wait(-1, nullptr);
}

TEST(VoFork2, ReadTimeOutAndGoneReader)
{
    VoRef<IVoFork2> f = start(VOFORK2_STDIN | VOFORK2_STDOUT, {"/bin/sh", "-c", "sleep 0.3; exit 3"});
    f->setTimeout(50);
    VoRef<IVoStream> out, in;
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, out.out()), 0);
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDIN, in.out()), 0);
    char buf[16];
    // The child writes nothing while it sleeps, so the read gives up with BRERR_TIMEDOUT.
    EXPECT_EQ(out->read(buf, sizeof(buf)), BRERR_TIMEDOUT);
    int status = -1;
    EXPECT_EQ(f->wait(-1, &status), 0);
    EXPECT_EQ(status, 3);
    /* The child is gone: its output ends, and writing answers BRERR_NOCONN
     * without a SIGPIPE ending this test. */
    EXPECT_EQ(out->read(buf, sizeof(buf)), 0);
    std::string big(100000, 'x');
    int w = 0;
    // Up to three large writes are tried; the first error ends the loop and must be BRERR_NOCONN.
    for (int i = 0; i < 3 && w >= 0; i++)
        w = in->write(big.data(), (unsigned)big.size());
    EXPECT_EQ(w, BRERR_NOCONN);
}

TEST(VoFork2, FailuresAndDestruction)
{
    VoRef<IVoFork2> f;
    ASSERT_EQ(VoFork2__new(VOFORK2_STDOUT, f.out()), 0);
    Argv missing{"/nonexistent/program-xyz"};
    // A program that cannot be run makes exec fail, and it leaves no stream and no child to wait
    // for.
    EXPECT_EQ(f->exec(missing.get(), nullptr), BRERR_UNSPECIFIED);
    VoRef<IVoStream> s;
    EXPECT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, s.out()), BRERR_NOENT);
    EXPECT_EQ(f->wait(0, nullptr), BRERR_HANDLED);
    f.reset();

    /* Dropping the object while the child runs waits for its end. */
    TempDir dir;
    std::string ended = dir.file("ended");
    // The path goes in as $0, so the file exists only once the child has slept and run its last
    // command.
    f = start(VOFORK2_STDOUT, {"/bin/sh", "-c", "sleep 0.2; : > \"$0\"", ended.c_str()});
    ASSERT_EQ(f->getStream(VOFORK2_STREAM_STDOUT, s.out()), 0);
    f.reset();
    EXPECT_EQ(access(ended.c_str(), F_OK), 0) << "the child had not ended";
    char buf[4];
    EXPECT_EQ(s->read(buf, sizeof(buf)), BRERR_INVAL); /* closed with its owner */
}

TEST(VoFork2, RunAndLogMergesOutput)
{
    LogCapture log(BRLOG_INFO);
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "echo line-one; echo line-two >&2; exit 4";
    char *argv[] = {sh, c, cmd, nullptr};
    // run sends both output streams to the log, one line each with the CHILD prefix, and returns
    // the exit code; runAndLog with VOFORK2_STDERR logs only what went to stderr.
    EXPECT_EQ(vofork2__run(argv), 4);
    EXPECT_TRUE(log.contains("CHILD|8|line-one"));
    EXPECT_TRUE(log.contains("CHILD|8|line-two"));
    log.clear();
    EXPECT_EQ(vofork2__runAndLog(VOFORK2_STDERR, argv, nullptr), 4);
    EXPECT_FALSE(log.contains("CHILD|8|line-one"));
    EXPECT_TRUE(log.contains("CHILD|8|line-two"));
    EXPECT_EQ(vofork2__shell("exit 0"), 0);
}

} // namespace
