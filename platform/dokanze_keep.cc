/* The keep-alive mount through the system's FUSE mount helper. See
 * dokanze_keep.h. */
#include "platform/dokanze_keep.h"

#include "platform/dokanze_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace dokanze {

namespace {

const char kHelper[] = "fusermount3";
const char *const kHelperPaths[] = {"/usr/bin/fusermount3", "/bin/fusermount3"};
const char kCommEnv[] = "_FUSE_COMMFD"; /* the helper's name for its socket */
const int kCommFd = 3;                  /* where the helper finds its socket */

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

/* Starts the helper with `args`, its standard streams on /dev/null and,
 * when `comm` >= 0, that socket as its descriptor kCommFd (named in its
 * environment). Returns the helper's pid, or -1. */
pid_t spawnHelper(const std::vector<std::string> &args, int comm)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, kCommEnv, sizeof kCommEnv - 1) != 0 || (*e)[sizeof kCommEnv - 1] != '=')
            env.push_back(*e);
    if (comm >= 0)
        env.push_back(std::string(kCommEnv) + "=" + std::to_string(kCommFd));
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return -1;
    /* `comm` is above the standard streams (see keepMount), so the opens
     * below cannot replace it before it is copied. */
    if (comm >= 0)
        posix_spawn_file_actions_adddup2(&fa, comm, kCommFd);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = ENOENT;
    for (const char *path : kHelperPaths) {
        err = posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data());
        if (err != ENOENT)
            break;
    }
    if (err == ENOENT)
        err = posix_spawnp(&pid, kHelper, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        dbgText("dokanze: %s: %s\n", kHelper, strerror(err));
        return -1;
    }
    return pid;
}

/* The device the helper sends over `sock`, close-on-exec; -1 when it ends
 * without sending one (it refused the mount). */
int receiveDevice(int sock)
{
    char byte;
    struct iovec iov = {&byte, 1};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl.buf;
    msg.msg_controllen = sizeof ctl.buf;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

/* Closes every descriptor but the three given (async-signal-safe). */
void closeAllBut(int a, int b, int c)
{
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; i++)
        for (int j = i + 1; j < 3; j++)
            if (keep[j] < keep[i]) {
                int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
    unsigned from = 0;
    for (int fd : keep) {
        if ((unsigned)fd > from)
            close_range(from, (unsigned)fd - 1, 0);
        from = (unsigned)fd + 1;
    }
    close_range(from, ~0U, 0);
}

bool sameMount(int root, const char *mountpoint)
{
    struct statx a, b;
    return statx(root, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &a) == 0 &&
           statx(AT_FDCWD, mountpoint, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID,
                 &b) == 0 &&
           (a.stx_mask & b.stx_mask & STATX_MNT_ID) && a.stx_mnt_id == b.stx_mnt_id;
}

/* Forks the watcher. It keeps only `comm`, `root` (the mount's root) and a
 * pidfd of this process; once that reads as ready (this process has ended
 * and its device is closed, so the connection is dead) it detaches the
 * mount itself, the very mount `root` names, rather than leave it to the
 * helper's own check, which other mounts and unmounts made at the same
 * moment can mislead. Where it may not unmount, it runs the helper's
 * unmount, on the folder, if that still holds this mount. It then ends,
 * closing `comm`, and the helper finds the mount gone. After the fork it
 * makes system calls only (other threads' locks may be held). Returns its
 * pid, or -1. */
pid_t startWatcher(int comm, int root, const char *mountpoint)
{
    int self = (int)syscall(SYS_pidfd_open, getpid(), 0); /* close-on-exec */
    if (self < 0) {
        dbgText("dokanze: pidfd_open: %s\n", strerror(errno));
        return -1;
    }
    std::string byFd = "/proc/self/fd/" + std::to_string(root);
    const char *unmountArgs[] = {kHelper, "-u", "-q", "-z", "--", mountpoint, nullptr};
    /* The watcher is born with every signal blocked: no handler of this
     * process runs in it, and it ends by SIGKILL only. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        closeAllBut(self, comm, root);
        struct pollfd p = {self, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        if (umount2(byFd.c_str(), MNT_DETACH) != 0 && errno == EPERM &&
            sameMount(root, mountpoint)) {
            close(root);
            for (const char *path : kHelperPaths)
                execve(path, const_cast<char **>(unmountArgs), environ);
        }
        _exit(0);
    }
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        dbgText("dokanze: fork: %s\n", strerror(err));
    close(self);
    return pid;
}

} // namespace

int keepMount(const char *mountpoint, const char *opts, KeepAlive *k)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        dbgText("dokanze: socketpair: %s\n", strerror(errno));
        return -1;
    }
    /* The helper's end goes above the standard streams (see spawnHelper). */
    int theirs = fcntl(sv[1], F_DUPFD_CLOEXEC, kCommFd + 1);
    close(sv[1]);
    if (theirs < 0) {
        close(sv[0]);
        return -1;
    }
    std::string o = std::string(opts) + ",auto_unmount";
    pid_t helper = spawnHelper({kHelper, "-o", o, "--", mountpoint}, theirs);
    close(theirs);
    if (helper < 0) {
        close(sv[0]);
        return -1;
    }
    int dev = receiveDevice(sv[0]);
    if (dev < 0) {
        dbgText("dokanze: %s refused the mount of %s\n", kHelper, mountpoint);
        close(sv[0]);
        reap(helper);
        return -1;
    }
    k->comm = sv[0];
    k->helper = helper;
    /* Without a watcher the mount still goes with the process, but only
     * when the helper's check meets a dead connection. (Opening the root
     * for its path only asks nothing of the file system.) */
    int root = open(mountpoint, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        k->watcher = startWatcher(k->comm, root, mountpoint);
        close(root);
    } else {
        dbgText("dokanze: %s: %s\n", mountpoint, strerror(errno));
    }
    return dev;
}

void keepDetach(KeepAlive *k, const char *mountpoint, int dev)
{
    if (k->watcher > 0) { /* it holds the mount's root */
        kill(k->watcher, SIGKILL);
        reap(k->watcher);
        k->watcher = -1;
    }
    struct pollfd p = {dev, 0, 0};
    bool gone = poll(&p, 1, 0) == 1 && (p.revents & POLLERR); /* unmounted from outside */
    if (!gone && umount2(mountpoint, MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
        if (errno == EPERM) {
            pid_t pid = spawnHelper({kHelper, "-u", "-q", "-z", "--", mountpoint}, -1);
            if (pid > 0)
                reap(pid);
        } else {
            dbgText("dokanze: unmount of %s: %s\n", mountpoint, strerror(errno));
        }
    }
    /* The device number stays libfuse's, to close with its session, but
     * the device goes now, as at the unmount of a mount of libfuse's own:
     * once the workers leave it the connection is aborted, which fails a
     * request no worker will answer. */
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup3(null, dev, O_CLOEXEC) < 0)
        dbgText("dokanze: device of %s kept open: %s\n", mountpoint, strerror(errno));
    if (null >= 0)
        close(null);
}

void keepRelease(KeepAlive *k)
{
    if (k->watcher > 0) {
        kill(k->watcher, SIGKILL);
        reap(k->watcher);
    }
    if (k->comm >= 0)
        close(k->comm);
    /* With its socket closed and the mount gone the helper ends at once. */
    if (k->helper > 0)
        reap(k->helper);
    *k = KeepAlive();
}

} // namespace dokanze
