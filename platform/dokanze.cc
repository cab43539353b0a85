/* The drive binding over libfuse3's path-based API. See dokanze.h.
 *
 * Threads: DokanZEStart's caller makes the instance and starts the loop
 * thread, which runs fuse_loop_mt; libfuse's workers (at most ThreadCount)
 * run the handlers of dokanze_ops.cc and thereby the callbacks.
 * DokanZECleanup's caller stops the loop, joins it and closes what is left.
 * The instance is read-only while mounted except for its start/stop state
 * (mu) and the set of live handle records (recMu). */
#include "platform/dokanze.h"

#include "platform/dokanze_ops.h"

#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex> /* std::call_once */
#include <string>
#include <thread>

int dokanze::makePrivateDirs(const std::string &path)
{
    /* Only the folders made here get 0700; existing parents are kept. */
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

namespace {

using namespace dokanze;

const int kStartWaitMs = 10000; /* how long a mount may take to answer INIT */
const int kDrainMs = 1000;      /* wait for releases of closed handles at unmount */
const char kMountOpts[] = "nosuid,nodev,fsname=quillbox,subtype=quillbox";

constinit brmutex_s g_rootMu{BRMUTEX_PLAIN, "dokanze root"};
std::string g_root; /* guarded by g_rootMu */

/* ---- mount and unmount ---- */

std::string mountRoot()
{
    {
        BrMutexGuard lk(g_rootMu);
        if (!g_root.empty())
            return g_root;
    }
    const char *rt = getenv("XDG_RUNTIME_DIR");
    if (rt && rt[0] == '/')
        return std::string(rt) + "/Quillbox/drives";
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/Quillbox/drives";
    return std::string();
}

void runLoop(DokanZEInstance *inst)
{
    unsigned n = inst->opts.ThreadCount ? inst->opts.ThreadCount : DOKAN_DEFAULT_THREADS;
    if (n > DOKAN_MAX_THREADS)
        n = DOKAN_MAX_THREADS;
    struct fuse_loop_config *cfg = fuse_loop_cfg_create();
    if (cfg) {
        fuse_loop_cfg_set_max_threads(cfg, n);
        fuse_loop_cfg_set_idle_threads(cfg, n);
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_mt(inst->fuse, cfg);
        fuse_loop_cfg_destroy(cfg);
    }
    {
        BrMutexGuard lk(inst->mu);
        inst->done = true;
    }
    brcond__broadcast(&inst->cv);
}

/* Interrupts. When the caller of a request is interrupted (it caught a
 * signal, or was killed while blocked), the kernel tells libfuse, which
 * (its configuration's intr, set in fsInit) sends kInterruptSignal to the
 * worker serving the request, again each second until the request ends.
 * The handler does nothing and is installed without SA_RESTART, so the
 * signal breaks the worker's blocking wait with EINTR; the wait then asks
 * DokanZEIsInterrupted and gives up. The handler is the binding's,
 * installed once for the process, before the first mount, and kept. */
void onInterruptSignal(int) {}

void installInterruptHandler()
{
    struct sigaction old;
    if (sigaction(kInterruptSignal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return; /* somebody's own handler (or SIG_IGN) stays */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterruptSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(kInterruptSignal, &sa, nullptr);
}

/* Makes the fuse object and mounts it. The keep-alive mount is made by the
 * mount helper (see dokanze_keep.h) and handed to libfuse as its device,
 * which leaves the unmount to this file. */
int mountOnce(DokanZEInstance *inst, bool keepAlive)
{
    const char *argv[] = {"qbfs", "-o", kMountOpts};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    inst->fuse = fuse_new(&args, &kFuseOps, sizeof kFuseOps, inst);
    fuse_opt_free_args(&args);
    if (!inst->fuse)
        return DOKAN_START_ERROR;
    std::string target = inst->mountpoint;
    int dev = -1;
    if (keepAlive) {
        dev = keepMount(inst->mountpoint.c_str(), kMountOpts, &inst->keep);
        if (dev < 0) {
            fuse_destroy(inst->fuse);
            inst->fuse = nullptr;
            return DOKAN_MOUNT_ERROR;
        }
        target = "/dev/fd/" + std::to_string(dev);
    }
    if (fuse_mount(inst->fuse, target.c_str()) != 0) {
        if (dev >= 0) {
            keepDetach(&inst->keep, inst->mountpoint.c_str(), dev);
            close(dev);
            keepRelease(&inst->keep);
        }
        fuse_destroy(inst->fuse);
        inst->fuse = nullptr;
        return DOKAN_MOUNT_ERROR;
    }
    /* The handlers tell an unlink from a rename by the request they serve
     * (see dokanze_remove.cc). */
    if (watchRequests(inst) != 0) {
        if (dev >= 0)
            keepDetach(&inst->keep, inst->mountpoint.c_str(), dev);
        else
            fuse_unmount(inst->fuse);
        fuse_destroy(inst->fuse);
        inst->fuse = nullptr;
        keepRelease(&inst->keep);
        return DOKAN_START_ERROR;
    }
    return 0;
}

/* The kernel reads ahead of a sequential reader at most the mount's
 * read-ahead, its backing device's read_ahead_kb (128 KiB by default), and
 * so sends reads of at most that much however large the reader's read is:
 * a request per 128 KiB, each waited for before the next is asked. With
 * kReadAheadKb the kernel asks for up to libfuse's largest request (1 MiB:
 * libfuse offers its buffer's 256 pages as max_pages in INIT) and asks for
 * the next range while the reader still copies the last. The setting is
 * the superuser's (sysfs); another user's mount keeps the kernel's default,
 * said in the debug text. Called once the mount answers, which may be
 * before or after the kernel took the INIT reply: taking it, the kernel
 * lowers the read-ahead to the reply's, so the reply asks for kReadAheadKb
 * too (fsInit), and either order leaves kReadAheadKb. The device number
 * is read without asking the drive anything (no attribute wanted, none
 * fetched): a request to the drive from here would wait for ever if the
 * loop ended before it answered, as a stop just after the start makes it. */
void raiseReadAhead(DokanZEInstance *inst)
{
    struct statx stx;
    if (statx(inst->rootFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) != 0)
        return;
    char path[96];
    snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", stx.stx_dev_major,
             stx.stx_dev_minor);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    char value[16];
    int n = snprintf(value, sizeof value, "%u", kReadAheadKb);
    if (fd < 0 || write(fd, value, (size_t)n) != n)
        dbgText("dokanze: read-ahead of %s stays the kernel's: %s\n", inst->mountpoint.c_str(),
                strerror(errno));
    if (fd >= 0)
        close(fd);
}

/* Ends the loop and unmounts. Releases the kernel sends for handles closed
 * just before are still served first (a bounded wait). The session is then
 * marked exited and the mount detached, which closes the device; a worker
 * still blocked on it is woken by one request (a statfs) through the root
 * handle and then sees the end. The mount helper of a keep-alive mount goes
 * last. */
void stopLoop(DokanZEInstance *inst)
{
    {
        BrMutexGuard lk(inst->recMu);
        brcond__waitFor(&inst->recCv, &inst->recMu, kDrainMs,
                        [inst] { return inst->live.empty(); });
    }
    fuse_exit(inst->fuse);
    if (inst->keep.helper > 0)
        keepDetach(&inst->keep, inst->mountpoint.c_str(),
                   fuse_session_fd(fuse_get_session(inst->fuse)));
    else
        fuse_unmount(inst->fuse);
    if (inst->rootFd >= 0) {
        bool done;
        {
            BrMutexGuard lk(inst->mu);
            done = inst->done;
        }
        /* A statfs, not a stat: the kernel may answer a stat from its
         * attribute cache without a request, leaving the workers blocked
         * until some file still open is closed; statfs always asks. */
        struct statfs sfs;
        if (!done)
            fstatfs(inst->rootFd, &sfs);
        close(inst->rootFd);
        inst->rootFd = -1;
    }
    if (inst->loop.joinable())
        inst->loop.join();
    unwatchRequests(inst);
    /* Handles whose release never came (still open at the unmount) are
     * closed here, on the stopping thread. */
    for (OpenRec *rec : inst->live) {
        closeInfo(inst, rec->path.c_str(), &rec->info);
        delete rec;
    }
    inst->live.clear();
    fsDestroy(inst);
    fuse_destroy(inst->fuse);
    inst->fuse = nullptr;
    keepRelease(&inst->keep);
}

} // namespace

void DokanSetDbgPrintSinkFP(DokanDbgPrintSinkFP sink)
{
    g_sink.store(sink);
}

void DokanZESetMountRoot(const char *folder)
{
    BrMutexGuard lk(g_rootMu);
    g_root = folder ? folder : "";
}

int DokanZEStart(DokanZEInstance **instance, const DOKAN_OPTIONS *options,
                 const DOKAN_OPERATIONS *operations)
{
    static std::once_flag setupOnce;
    std::call_once(setupOnce, [] {
        fuse_set_log_func(fuseLog);
        installInterruptHandler();
    });
    if (!instance || !options || !operations)
        return DOKAN_ERROR;
    *instance = nullptr;
    uint16_t letter = options->DriveLetter;
    if (letter < 'A' || letter > 'Z')
        return DOKAN_DRIVE_LETTER_ERROR;
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        dbgText("dokanze: /dev/fuse: %s\n", strerror(errno));
        return DOKAN_DRIVER_INSTALL_ERROR;
    }
    close(fd);

    std::string root = mountRoot();
    if (root.empty() || makePrivateDirs(root) != 0)
        return DOKAN_MOUNT_ERROR;
    DokanZEInstance *inst = new (std::nothrow) DokanZEInstance;
    if (!inst)
        return DOKAN_ERROR;
    inst->opts = *options;
    inst->ops = *operations;
    inst->mountpoint = root + "/" + (char)letter;
    struct stat rst, mst;
    int st = DOKAN_SUCCESS;
    if (mkdir(inst->mountpoint.c_str(), 0700) != 0 && errno != EEXIST)
        st = DOKAN_MOUNT_ERROR;
    /* A folder on another device is a live (or dead) mount: letter in use. */
    else if (stat(root.c_str(), &rst) != 0 || stat(inst->mountpoint.c_str(), &mst) != 0 ||
             !S_ISDIR(mst.st_mode) || mst.st_dev != rst.st_dev)
        st = DOKAN_MOUNT_ERROR;
    if (st == DOKAN_SUCCESS) {
        bool keepAlive = (options->Options & DOKAN_OPTION_KEEP_ALIVE) != 0;
        st = mountOnce(inst, keepAlive);
        if (st == DOKAN_MOUNT_ERROR && keepAlive) {
            dbgText("dokanze: mount helper failed; mounting without keep-alive\n");
            st = mountOnce(inst, false);
        }
    }
    if (st != DOKAN_SUCCESS) {
        dbgText("dokanze: mount of %s failed (%d)\n", inst->mountpoint.c_str(), st);
        delete inst;
        return st;
    }
    inst->loop = std::thread(runLoop, inst);
    bool ready;
    {
        BrMutexGuard lk(inst->mu);
        ready = brcond__waitFor(&inst->cv, &inst->mu, kStartWaitMs,
                                [inst] { return inst->ready || inst->done; }) &&
                inst->ready && !inst->done;
    }
    if (ready)
        inst->rootFd = open(inst->mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (ready && inst->rootFd >= 0)
        raiseReadAhead(inst);
    if (!ready || inst->rootFd < 0) {
        stopLoop(inst);
        rmdir(inst->mountpoint.c_str());
        delete inst;
        return DOKAN_START_ERROR;
    }
    *instance = inst;
    return DOKAN_SUCCESS;
}

int DokanZEIsInterrupted(void)
{
    return requestInterrupted() ? 1 : 0;
}

int DokanZECleanup(DokanZEInstance *instance)
{
    if (!instance)
        return 0;
    stopLoop(instance);
    rmdir(instance->mountpoint.c_str());
    delete instance;
    return 0;
}

int DokanZEGetMountPoint(const DokanZEInstance *instance, char *buf, unsigned size)
{
    if (!instance || !buf || size == 0)
        return DOKAN_ERROR;
    size_t n = instance->mountpoint.size();
    if (n + 1 > size) {
        buf[0] = 0;
        return DOKAN_ERROR;
    }
    memcpy(buf, instance->mountpoint.c_str(), n + 1);
    return (int)n;
}

int DokanZEDriveInUse(uint16_t letter)
{
    if (letter < 'A' || letter > 'Z')
        return 1;
    std::string root = mountRoot();
    if (root.empty())
        return 0;
    std::string folder = root + "/" + (char)letter;
    struct stat rst, mst;
    if (lstat(folder.c_str(), &mst) != 0)
        return errno == ENOENT ? 0 : 1; /* a dead mount answers ENOTCONN */
    if (stat(root.c_str(), &rst) != 0)
        return 1;
    return S_ISDIR(mst.st_mode) && mst.st_dev == rst.st_dev ? 0 : 1;
}

int DokanZELetterFolder(uint16_t letter, char *buf, unsigned size)
{
    if (!buf || size == 0)
        return DOKAN_ERROR;
    buf[0] = 0;
    std::string root = mountRoot();
    if (letter < 'A' || letter > 'Z' || root.empty())
        return DOKAN_ERROR;
    std::string folder = root + "/" + (char)letter;
    if (folder.size() + 1 > size)
        return DOKAN_ERROR;
    memcpy(buf, folder.c_str(), folder.size() + 1);
    return (int)folder.size();
}
