/* Child processes over posix_spawn and pipes. The parent's pipe ends are
 * close-on-exec and non-blocking; the child's ends are put in place by the
 * spawn's file actions, so no other descriptor of the parent leaks into the
 * child. */
#include "media/vofork2.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/vobufstream.h"

// exec passes environ to posix_spawn, so the child receives this process's environment.
extern char **environ;

#define TAG "FORK2"

namespace {

// wait polls waitpid and sleeps in steps of this many milliseconds between polls.
const int kWaitStepMs = 50;
// The destructor waits this long for the child before each SIGKILL.
const int kDestroyWaitMs = 5000;

class VoFork2Posix;

// The stream wraps one parent end of a child pipe. kind_ fixes its direction: the stdin stream
// only writes and the others only read, and its time-out comes from owner_.
class VoFork2PosixStream : public IVoStream {
public:
    VoFork2PosixStream(int kind, int fd, VoFork2Posix *owner) : kind_(kind), fd_(fd), owner_(owner) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int read(void *buf, unsigned len) override;
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t, int) override { return BRERR_UNSUPPORTED; }
    int sync() override { return BRERR_UNSUPPORTED; }
    // close sets fd_ to -1, so a second close, such as the destructor's after an explicit one,
    // does nothing.
    int close() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return 0;
    }
    int64_t sendTo(IVoStream *dst, int64_t length) override { return VoStream__sendTo(this, dst, length); }
    virtual ~VoFork2PosixStream() { close(); }
    /* The owner goes before its streams may: they then use the default. */
    void detach() { owner_ = nullptr; }

private:
    int timeout() const;
    /* poll for `events` up to the time-out: 1 ready, 0 timed out,
     * BRERR_UNSPECIFIED when poll fails. */
    int waitFor(short events);

    int kind_;
    int fd_;
    // owner_ is a plain pointer that holds no reference. The owner clears it through detach in its
    // destructor.
    VoFork2Posix *owner_;
};

// The object runs one child at a time. exec sets pid_, exec refuses to start another while pid_ >
// 0, and wait clears pid_ once the child is reaped.
class VoFork2Posix : public IVoFork2 {
public:
    explicit VoFork2Posix(int flags) : flags_(flags) {}
    VOOBJ_REFCOUNT_IMPL();
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
    }
    int exec(char **argv, char **env) override;
    int kill(int signal) override;
    int setTimeout(int ms) override
    {
        timeout_ = ms;
        return 0;
    }
    int getStream(int id, IVoStream **out) override;
    int wait(int timeoutMs, int *status) override;
    int reserved() override { return 0; }
    virtual ~VoFork2Posix();

    int timeout() const { return timeout_; }

private:
    int flags_;
    int reserved_ = 0;
    pid_t pid_ = -1;
    // killed_ records that this object itself sent SIGKILL, so wait reports VOFORK2_KILLED_STATUS
    // instead of 128 plus the signal number.
    bool killed_ = false;
    // timeout_ is the per-call wait, in milliseconds, for a stream read or write. A negative value
    // waits without limit, because poll is then given -1.
    int timeout_ = 1000;
    // exec fills streams_ as [0] stdin, [1] stdout and [2] stderr, and getStream indexes it by id
    // - 1.
    VoRef<VoFork2PosixStream> streams_[3]; /* by stream id - 1 */
};

// After detach, the stream falls back to 1000 ms, the same as timeout_'s initial value.
int VoFork2PosixStream::timeout() const { return owner_ ? owner_->timeout() : 1000; }

int VoFork2PosixStream::waitFor(short events)
{
    int ms = timeout();
    // The deadline is fixed once, so EINTR retries do not stretch the wait. With 1000 ms and a
    // signal at 300 ms, poll is called again with about 700.
    int64_t deadline = brtime__getTicks() + (ms < 0 ? 0 : ms);
    for (;;) {
        struct pollfd p = {fd_, events, 0};
        int left = ms < 0 ? -1 : (int)(deadline - brtime__getTicks());
        // left is clamped to 0 because poll treats a negative time-out as waiting forever.
        if (ms >= 0 && left < 0)
            left = 0;
        int rc = poll(&p, 1, left);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return BRERR_UNSPECIFIED;
    }
}

// read answers the bytes read (at most len), 0 once the child has closed its end, or
// BRERR_TIMEDOUT when nothing arrives in time. EAGAIN after a ready poll goes back to waitFor,
// which starts a fresh full time-out.
int VoFork2PosixStream::read(void *buf, unsigned len)
{
    if (kind_ == VOFORK2_STREAM_STDIN) {
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Tried to read from a writer\n", (void *)owner_, (void *)this);
        return BRERR_INVAL;
    }
    if (fd_ < 0) {
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Tried to read from an invalid handle\n", (void *)owner_, (void *)this);
        return BRERR_INVAL;
    }
    brlog(TAG, BRLOG_VERBOSE3, "  +++ {%p}{%p} Reading %d bytes\n", (void *)owner_, (void *)this, (int)len);
    for (;;) {
        int w = waitFor(POLLIN);
        if (w < 0)
            return BRERR_UNSPECIFIED;
        if (w == 0) {
            brlog(TAG, BRLOG_WARNING, "  +++ {%p}{%p} Can't read from STDIN after %dms\n", (void *)owner_,
                  (void *)this, timeout());
            return BRERR_TIMEDOUT;
        }
        ssize_t n = ::read(fd_, buf, len);
        if (n > 0) {
            brlog(TAG, BRLOG_VERBOSE3, "  +++ {%p}{%p} Read %d bytes\n", (void *)owner_, (void *)this, (int)n);
            return (int)n;
        }
        if (n == 0) {
            brlog(TAG, BRLOG_WARNING, "  +++ {%p}{%p} Broken pipe (process exited?)\n", (void *)owner_, (void *)this);
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Read error: %lu\n", (void *)owner_, (void *)this,
              (unsigned long)errno);
        return BRERR_UNSPECIFIED;
    }
}

// write may write fewer than len bytes, since the non-blocking pipe takes only what fits. The
// count is answered, so callers loop until everything is written.
int VoFork2PosixStream::write(const void *buf, unsigned len)
{
    if (kind_ != VOFORK2_STREAM_STDIN) {
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Tried to write to a reader\n", (void *)owner_, (void *)this);
        return BRERR_INVAL;
    }
    if (fd_ < 0) {
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Tried to write to an invalid handle\n", (void *)owner_, (void *)this);
        return BRERR_INVAL;
    }
    brlog(TAG, BRLOG_VERBOSE3, "  +++ {%p}{%p} Writing %d bytes\n", (void *)owner_, (void *)this, (int)len);
    for (;;) {
        int w = waitFor(POLLOUT);
        if (w < 0)
            return BRERR_UNSPECIFIED;
        if (w == 0) {
            brlog(TAG, BRLOG_WARNING, "  +++ {%p}{%p} Can't write to STDIN after! %dms\n", (void *)owner_,
                  (void *)this, timeout());
            return BRERR_TIMEDOUT;
        }
        /* A reader that has gone must not end this process: SIGPIPE is
         * blocked around the write and a pending one taken back. */
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Standard signals do not queue, so if SIGPIPE was already pending, this write's signal
        // merges into it. Nothing is taken back, and the earlier signal is delivered once the mask
        // is restored.
        bool wasPending = sigismember(&pending, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        ssize_t n = ::write(fd_, buf, len);
        // errno is saved at once because sigtimedwait and pthread_sigmask can change it before the
        // result is examined.
        int err = errno;
        if (n < 0 && err == EPIPE && !wasPending) {
            struct timespec zero = {0, 0};
            // A zero time-out consumes the SIGPIPE raised by this write without waiting; the call
            // is retried only on EINTR.
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        // The caller's signal mask is restored on every path before the result is examined.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (n >= 0) {
            brlog(TAG, BRLOG_VERBOSE3, "  +++ {%p}{%p} Wrote %lu bytes\n", (void *)owner_, (void *)this,
                  (unsigned long)n);
            return (int)n;
        }
        if (err == EINTR || err == EAGAIN)
            continue;
        if (err == EPIPE) {
            brlog(TAG, BRLOG_WARNING, "  +++ {%p}{%p} Broken pipe (process exited?)\n", (void *)owner_, (void *)this);
            return BRERR_NOCONN;
        }
        brlog(TAG, BRLOG_ERROR, "  +++ {%p}{%p} Write error: %lu\n", (void *)owner_, (void *)this,
              (unsigned long)err);
        return BRERR_UNSPECIFIED;
    }
}

/* A pipe whose both ends are close-on-exec; the parent's end non-blocking. */
bool makePipe(int fds[2], int parentEnd)
{
    // Both ends are close-on-exec, so no spawned child inherits them by accident. The child gets
    // its end only through a dup2 file action, and the descriptor dup2 creates has close-on-exec
    // cleared.
    if (pipe2(fds, O_CLOEXEC) < 0) {
        brlog(TAG, BRLOG_ERROR, "CreatePipe() failed %d\n", errno);
        return false;
    }
    // parentEnd is 1 for the stdin pipe, where the parent writes in[1], and 0 for the output
    // pipes, where the parent reads.
    int fl = fcntl(fds[parentEnd], F_GETFL);
    fcntl(fds[parentEnd], F_SETFL, fl | O_NONBLOCK);
    return true;
}

int VoFork2Posix::exec(char **argv, char **env)
{
    // exec answers BRERR_BADSTATE while a child is still recorded, and BRERR_INVAL for a missing
    // or empty argv.
    if (pid_ > 0 || !argv || !argv[0])
        return pid_ > 0 ? BRERR_BADSTATE : BRERR_INVAL;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int rc = BRERR_UNSPECIFIED;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    bool ok = true;
    // The child's stdin becomes a pipe with VOFORK2_STDIN, or /dev/null when only outputs are
    // redirected. With no flags, the child inherits this process's stdin.
    if (flags_ & VOFORK2_STDIN) {
        brlog(TAG, BRLOG_VERBOSE2, "  +++ Writing to stdin\n");
        ok = makePipe(in, 1) && posix_spawn_file_actions_adddup2(&fa, in[0], 0) == 0;
    } else if (flags_ & (VOFORK2_STDOUT | VOFORK2_STDERR | VOFORK2_STDERR_TO_STDOUT)) {
        /* A child with redirected handles gets no console input. */
        ok = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0;
    }
    if (ok && (flags_ & VOFORK2_STDOUT)) {
        brlog(TAG, BRLOG_VERBOSE2, "  +++ Reading from stdout\n");
        ok = makePipe(out, 0) && posix_spawn_file_actions_adddup2(&fa, out[1], 1) == 0;
    }
    // File actions run in order inside the child. With VOFORK2_STDOUT, stderr duplicates out[1];
    // without it, dup2(1, 2) points stderr at whatever stdout the child inherited.
    if (ok && (flags_ & VOFORK2_STDERR_TO_STDOUT)) {
        if (flags_ & VOFORK2_STDOUT) {
            brlog(TAG, BRLOG_VERBOSE2, "  +++ Redirecting stderr to NEW stdout\n");
            ok = posix_spawn_file_actions_adddup2(&fa, out[1], 2) == 0;
        } else {
            brlog(TAG, BRLOG_VERBOSE2, "  +++ Redirecting stderr to OLD stdout\n");
            ok = posix_spawn_file_actions_adddup2(&fa, 1, 2) == 0;
        }
    } else if (ok && (flags_ & VOFORK2_STDERR)) {
        brlog(TAG, BRLOG_VERBOSE2, "  +++ Reading from stderr\n");
        ok = makePipe(err, 0) && posix_spawn_file_actions_adddup2(&fa, err[1], 2) == 0;
    }
    // line is built only for the logs. snprintf answers the length it wanted, so used can run past
    // the buffer after a cut argument. For example, 1000 bytes used plus a 100-character argument
    // gives 1101, which is clamped to 1023.
    char line[1024];
    size_t used = 0;
    line[0] = 0;
    for (int i = 0; argv[i] && used < sizeof(line) - 1; i++) {
        int n = snprintf(line + used, sizeof(line) - used, "%s%s", i ? " " : "", argv[i]);
        if (n < 0)
            break;
        used += (size_t)n;
    }
    if (used > sizeof(line) - 1)
        used = sizeof(line) - 1;
    line[used] = 0;
    if (ok) {
        brlog(TAG, BRLOG_INFO, "  +++ Forking '%s'...\n", line);
        pid_t pid = -1;
        // posix_spawn treats argv[0] as a path and does not search PATH.
        int sr = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        if (sr == 0) {
            pid_ = pid;
            killed_ = false;
            brlog(TAG, BRLOG_INFO, "  +++ [%lu] Forked child process\n", (unsigned long)pid);
            if (in[1] >= 0) {
                streams_[0].reset(new (std::nothrow) VoFork2PosixStream(VOFORK2_STREAM_STDIN, in[1], this));
                brlog(TAG, BRLOG_VERBOSE2, "  +++ [%lu]{%p}{%p} Writing to child process stdin\n", (unsigned long)pid,
                      (void *)this, (void *)streams_[0].get());
                // If the stream cannot be allocated, the end stays in in[1] and is closed below.
                // getStream then answers BRERR_NOENT, yet exec still answers 0.
                in[1] = streams_[0] ? -1 : in[1];
            }
            if (out[0] >= 0) {
                streams_[1].reset(new (std::nothrow) VoFork2PosixStream(VOFORK2_STREAM_STDOUT, out[0], this));
                brlog(TAG, BRLOG_VERBOSE2, "  +++ [%lu]{%p}{%p} Reading from child process stdout\n",
                      (unsigned long)pid, (void *)this, (void *)streams_[1].get());
                out[0] = streams_[1] ? -1 : out[0];
            }
            if (err[0] >= 0) {
                streams_[2].reset(new (std::nothrow) VoFork2PosixStream(VOFORK2_STREAM_STDERR, err[0], this));
                brlog(TAG, BRLOG_VERBOSE2, "  +++ [%lu]{%p}{%p} Reading from child process stderr\n",
                      (unsigned long)pid, (void *)this, (void *)streams_[2].get());
                err[0] = streams_[2] ? -1 : err[0];
            }
            rc = 0;
        } else {
            brlog(TAG, BRLOG_ERROR, "CreateProcess('%s') failed %d\n", line, sr);
        }
    }
    // The parent must not keep its copies of the child's write ends. Otherwise reading the stdout
    // pipe would never reach 0 after the child exits, because the parent's copy would hold the
    // pipe open.
    posix_spawn_file_actions_destroy(&fa);
    /* The child's ends always, and the parent's ends not handed to a stream. */
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd >= 0)
            ::close(fd);
    return rc;
}

// kill sends SIGKILL whatever signal is passed, and answers 0 even when no child is running.
int VoFork2Posix::kill(int signal)
{
    if (pid_ > 0) {
        brlog(TAG, BRLOG_INFO, "  +++ [%d] (KILL) Terminating child process with code: 255\n", (int)pid_);
        killed_ = true;
        ::kill(pid_, SIGKILL);
    }
    return 0;
}

int VoFork2Posix::getStream(int id, IVoStream **out)
{
    // BRERR_NOENT covers an id out of range and an id with no stream, either because its flag was
    // not given or because its allocation failed.
    if (id < VOFORK2_STREAM_STDIN || id > VOFORK2_STREAM_STDERR || !streams_[id - 1]) {
        brlog(TAG, BRLOG_ERROR, "  +++ [%p] Failed to get stream ID: %d\n", (void *)this, id);
        return BRERR_NOENT;
    }
    *out = vo__retain(streams_[id - 1].get());
    return 0;
}

// wait answers BRERR_HANDLED when no child is recorded. rounds is timeoutMs / 50: 5000 gives 100
// sleeps of 50 ms, while 30 gives 0 rounds, so one 30 ms sleep ends in BRERR_TIMEDOUT. A negative
// timeoutMs never times out.
int VoFork2Posix::wait(int timeoutMs, int *status)
{
    if (pid_ <= 0)
        return BRERR_HANDLED;
    int rounds = timeoutMs / kWaitStepMs;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            int code;
            // A normal exit gives the exit code. A signal death gives 128 plus the signal number,
            // so SIGTERM (15) gives 143, unless killed_ marks the kill as this object's.
            if (WIFEXITED(st))
                code = WEXITSTATUS(st);
            else if (WIFSIGNALED(st))
                code = killed_ ? VOFORK2_KILLED_STATUS : 128 + WTERMSIG(st);
            else
                code = -1;
            brlog(TAG, BRLOG_ERROR, "  +++ [%d] (WAIT) Child process exited: %d\n", (int)pid_, code);
            // pid_ is cleared when the child is reaped, and also when waitpid fails, so a later
            // wait answers BRERR_HANDLED and the destructor's loop ends.
            pid_ = -1;
            if (status)
                *status = code;
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            brlog(TAG, BRLOG_ERROR, "  +++ [%d] (WAIT) waitpid failed %lu\n", (int)pid_, (unsigned long)errno);
            pid_ = -1;
            return BRERR_UNSPECIFIED;
        }
        if (timeoutMs > kWaitStepMs)
            brtime__sleep(kWaitStepMs);
        else if (timeoutMs > 0)
            brtime__sleep(timeoutMs);
        if (timeoutMs >= 0 && --rounds <= 0) {
            brlog(TAG, BRLOG_VERBOSE4, "  +++ [%d] (WAIT) waitpid timed out %lu\n", (int)pid_, 258ul);
            return BRERR_TIMEDOUT;
        }
    }
}

// The streams are closed first, so a child reading stdin sees end of input and can exit. They are
// detached because callers may still hold stream references after the owner is gone. The
// destructor then waits 5 s, kills the child if it is still running, and repeats until it is
// reaped.
VoFork2Posix::~VoFork2Posix()
{
    for (VoRef<VoFork2PosixStream> &s : streams_) {
        if (s) {
            s->close();
            s->detach();
            s.reset();
        }
    }
    if (pid_ > 0) {
        brlog(TAG, BRLOG_INFO, "  +++ [%d] (DESTROY) Waiting for child process...\n", (int)pid_);
        while (pid_ > 0) {
            if (wait(kDestroyWaitMs, nullptr) == BRERR_TIMEDOUT) {
                brlog(TAG, BRLOG_INFO, "  +++ [%d] (DESTROY) Signaling child process [%d]...\n", (int)pid_, (int)pid_);
                killed_ = true;
                ::kill(pid_, SIGKILL);
            }
        }
    }
}

} // namespace

int VoFork2__new(int flags, IVoFork2 **out)
{
    if (!out)
        return BRERR_INVAL;
    // stderr either gets its own pipe or joins stdout, never both, so the two flags together are
    // refused.
    if ((flags & VOFORK2_STDERR) && (flags & VOFORK2_STDERR_TO_STDOUT)) {
        brlog("ASSERT", BRLOG_ERROR, "VOFORK2_STDERR with VOFORK2_STDERR_TO_STDOUT\n");
        return BRERR_INVAL;
    }
    VoFork2Posix *f = new (std::nothrow) VoFork2Posix(flags);
    if (!f)
        return BRERR_NOMEM;
    *out = f;
    return 0;
}

// With VOFORK2_STDOUT, stderr is merged into the stdout pipe when VOFORK2_STDERR is also given, so
// one stream carries both in order. VOFORK2_STDERR alone reads the stderr pipe, and with neither
// flag nothing is read and the child is only waited for. The result is the child's code from wait,
// or a negative error.
int vofork2__runAndLog(int flags, char **argv, char **env)
{
    int childFlags = 0;
    if (flags & VOFORK2_STDOUT)
        childFlags = VOFORK2_STDOUT | ((flags & VOFORK2_STDERR) ? VOFORK2_STDERR_TO_STDOUT : 0);
    else if (flags & VOFORK2_STDERR)
        childFlags = VOFORK2_STDERR;
    VoRef<IVoFork2> f;
    int rc = VoFork2__new(childFlags, f.out());
    if (rc < 0)
        return rc;
    rc = f->exec(argv, env);
    if (rc < 0)
        return rc;
    VoRef<IVoStream> s;
    int id = (childFlags & VOFORK2_STDOUT) ? VOFORK2_STREAM_STDOUT : VOFORK2_STREAM_STDERR;
    if (childFlags && f->getStream(id, s.out()) == 0) {
        VoRef<VoBufStream> b;
        if (VoBufStream__new(b.out(), s.get()) == 0) {
            char line[1024];
            for (;;) {
                // Reading at most sizeof(line) - 1 bytes leaves room for the terminator stored at
                // line[n].
                int n = b->readLine(line, sizeof(line) - 1);
                /* A quiet child is waited for: stopping to read could leave
                 * it blocked on a full pipe while we wait for its end. */
                if (VoStream__wouldBlock(n))
                    continue;
                if (n <= 0)
                    break;
                line[n] = 0;
                brlog("CHILD", BRLOG_INFO, "%s", line);
            }
            b.reset();
        }
        s->close();
        s.reset();
    }
    int status = 0;
    // -1 waits for the child without a time limit.
    rc = f->wait(-1, &status);
    return rc < 0 ? rc : status;
}

// The command runs through /bin/sh -c as a single argument, so shell syntax in it is interpreted.
int vofork2__runShell(int flags, const char *command, char **env)
{
    char sh[] = "/bin/sh", c[] = "-c";
    char *argv[] = {sh, c, const_cast<char *>(command), nullptr};
    return vofork2__runAndLog(flags, argv, env);
}

// vofork2__run sends both outputs of the child to the log as one merged stream.
int vofork2__run(char **argv) { return vofork2__runAndLog(VOFORK2_STDOUT | VOFORK2_STDERR, argv, nullptr); }

int vofork2__shell(const char *command)
{
    return vofork2__runShell(VOFORK2_STDOUT | VOFORK2_STDERR, command, nullptr);
}
