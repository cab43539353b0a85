/* The browser driver: the process, its profile folder, the pipe and the two
 * threads that serve it (see browser.h; the conversation itself is in
 * browserproto.cc).
 *
 * Who reaps: the reader thread alone. It watches the pipe and a pidfd of the
 * process; once the process has ended (and is still a zombie, so its process
 * group cannot be reused) it kills what is left of the group (renderers,
 * the zygote), reaps the process and reports the end. brbrowser__close only
 * signals through the pidfd and waits for the reader. */
#include "platform/browser.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"
#include "platform/browserproto.h"

#define TAG "BROWSER"

/* The owner's messages are refused once the queue holds this many, so the
 * conversation's own answers (a held request waits for one) still fit. */
#define BRBROWSER_QUEUE_CALLER_MAX (BRBROWSER_QUEUE_MAX * 3 / 4)

extern char **environ;

namespace {

/* The browser's command line after its path, the profile and the window:
 * nothing of the user's, nothing secret. */
const char *const kFlags[] = {
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-sync",
    "--disable-extensions",
    "--disable-component-extensions-with-background-pages",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    /* The crash handler still starts (in a session of its own, ending with
     * the browser): --disable-crashpad-for-testing would stop it, but with
     * it the browser-wide request interception never reports a request. */
    "--disable-breakpad",
    "--no-pings",
    /* No keyring prompt: the profile is thrown away anyway. */
    "--password-store=basic",
    /* An http link of another origin must reach us as written, not first
     * tried as https. */
    "--disable-features=HttpsUpgrades,Translate,MediaRouter,OptimizationHints",
    "--class=" BRBROWSER_WM_CLASS,
    "--name=" BRBROWSER_WM_INSTANCE,
};

bool isExecutable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

/* A folder of ours, made 0700 when missing; BRERR_IO when it is not a
 * folder (a link included), not ours, or (with `closed`) open to others. */
int ownFolder(const std::string &path, bool closed)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return BRERR_IO;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (closed && (st.st_mode & 077)))
        return BRERR_IO;
    return 0;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    if (remove(path) != 0)
        brlog(TAG, BRLOG_WARNING, "Could not remove '%s' (%d)\n", path, errno);
    return 0;
}

/* What the browser would offer on our pages and must not: to save the
 * password typed into the sign-in page, to fill forms, to translate. */
const char kPreferences[] =
    "{\"credentials_enable_service\":false,"
    "\"profile\":{\"password_manager_enabled\":false},"
    "\"autofill\":{\"profile_enabled\":false,\"credit_card_enabled\":false},"
    "\"translate\":{\"enabled\":false},"
    "\"browser\":{\"check_default_browser\":false}}";

/* Writes the profile's first preferences (kPreferences) into its "Default"
 * folder, private as the profile is. BRERR_IO when it cannot. */
int writePreferences(const std::string &profile)
{
    std::string dir = profile + "/Default";
    if (mkdir(dir.c_str(), 0700) != 0)
        return BRERR_IO;
    int fd = open((dir + "/Preferences").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0)
        return BRERR_IO;
    size_t n = sizeof kPreferences - 1;
    bool ok = write(fd, kPreferences, n) == (ssize_t)n;
    if (close(fd) != 0)
        ok = false;
    return ok ? 0 : BRERR_IO;
}

/* The app window's empty first page, with the window's title. A data: URL
 * (the browser makes no app window of about:blank), the title's bytes
 * outside letters and digits percent-encoded. */
std::string emptyPage(const char *title)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "data:text/html;charset=utf-8,%3Ctitle%3E";
    for (const char *p = title ? title : ""; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            url += (char)c;
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url + "%3C/title%3E";
}

/* Whether `url` may be the window's first page (brbrowser_options): of the
 * allowed origin, short, and one plain word on the command line. */
bool plainFirstPage(const BrowserProtocol &proto, const char *url)
{
    size_t n = strnlen(url, BRBROWSER_FIRST_PAGE_MAX + 1);
    if (n == 0 || n > BRBROWSER_FIRST_PAGE_MAX)
        return false;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)url[i] < 0x21 || (unsigned char)url[i] > 0x7e)
            return false;
    return proto.allowed(url);
}

/* The browser keeps its single-instance socket in a folder of its own under
 * TMPDIR, named by the profile's SingletonSocket link; it removes that
 * folder when it ends cleanly, not when it is killed. A browser killed
 * while it ends (one that did not close in time) may have removed the link
 * and not yet the folder: the close reads the link before it asks the
 * browser to end. The folder's path, "" when there is no link. */
std::string singletonFolder(const std::string &profile)
{
    char target[PATH_MAX];
    ssize_t n = readlink((profile + "/SingletonSocket").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    target[n] = 0;
    char *slash = strrchr(target, '/');
    if (target[0] != '/' || !slash || slash == target)
        return std::string();
    *slash = 0;
    return target;
}

/* Removes `folder` (from singletonFolder) when it is still a folder of ours
 * named as the browser names them. */
void removeSingletonFolder(const std::string &folder)
{
    const char *name = strrchr(folder.c_str(), '/');
    struct stat st;
    if (!name || strncmp(name + 1, "org.chromium.", 13) != 0 || lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return;
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

/* Removes a profile and the socket folder it names; `singleton` is that
 * folder when it was read earlier, while the browser still ran. */
void removeProfile(const std::string &path, const std::string &singleton = std::string())
{
    if (path.empty())
        return;
    std::string named = singletonFolder(path);
    if (!singleton.empty() && singleton != named)
        removeSingletonFolder(singleton);
    if (!named.empty())
        removeSingletonFolder(named);
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

/* The folder the profiles live in: $XDG_CACHE_HOME/Quillbox/browser, else
 * ~/.cache/..., else $XDG_RUNTIME_DIR/...; made private. */
int profileBase(std::string *out)
{
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME");
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (cache && cache[0] == '/')
        base = cache;
    else if (home && home[0] == '/')
        base = std::string(home) + "/.cache";
    else if (runtime && runtime[0] == '/')
        base = runtime;
    else
        return BRERR_IO;
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        return BRERR_IO;
    base += "/Quillbox";
    int rc = ownFolder(base, false);
    if (rc == 0)
        rc = ownFolder(base += "/browser", true);
    *out = base;
    return rc;
}

/* Each live profile folder is locked (flock on the folder) by the driver
 * that made it; one whose lock can be taken was left by a process that
 * ended without closing its browser, and is removed. */
void sweepStale(const std::string &base)
{
    DIR *d = opendir(base.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "profile-", 8) != 0)
            continue;
        std::string path = base + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            brlog(TAG, BRLOG_INFO, "Removing a browser profile left behind\n");
            removeProfile(path);
        }
        close(fd);
    }
    if (d)
        closedir(d);
}

/* A fresh profile folder (0700), named into *out and locked through *lockFd.
 * It is made and locked under a name the sweep passes over, then renamed,
 * so no sweep ever sees it unlocked. */
int makeProfile(std::string *out, int *lockFd)
{
    std::string base;
    int rc = profileBase(&base);
    if (rc < 0)
        return rc;
    sweepStale(base);
    for (int attempt = 0; attempt < 8; attempt++) {
        std::string tmpl = base + "/new-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            return BRERR_IO;
        std::string made = buf.data();
        std::string name = base + "/profile-" + made.substr(made.size() - 6);
        int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            *out = name;
            *lockFd = fd;
            return writePreferences(name);
        }
        /* A name taken by a folder in use: try another. */
        bool taken = errno == EEXIST;
        if (fd >= 0)
            close(fd);
        rmdir(made.c_str());
        if (!taken)
            return BRERR_IO;
    }
    return BRERR_IO;
}

/* A close-on-exec pipe whose ends sit at 10 or above, clear of the
 * descriptors 3 and 4 the child is given. */
bool highPipe(int fds[2])
{
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; i++) {
        fds[i] = fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        close(raw[i]);
    }
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    return false;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

struct brbrowser_s final : BrowserPort {
    BrowserProtocol proto;
    std::string profile;
    pid_t pid = 0;
    int pidfd = -1;
    int toChild = -1;   /* our end of the child's fd 3 */
    int fromChild = -1; /* our end of the child's fd 4 */
    int profileLock = -1; /* holds the profile folder's lock while it is in use */

    /* The writer's queue. */
    brmutex_s qmu{BRMUTEX_PLAIN, "browser queue"};
    brcond_s qcv;
    std::deque<std::string> queue;
    bool writerStop = false;
    bool pipeGone = false;

    /* Set by the reader once the process is reaped. */
    brmutex_s rmu{BRMUTEX_PLAIN, "browser reaped"};
    brcond_s rcv;
    bool reaped = false;

    std::thread writer, reader;

    int send(std::string &&message, bool fromCaller) override
    {
        BrMutexGuard g(qmu);
        if (pipeGone || writerStop)
            return BRERR_NOCONN;
        if (queue.size() >= (fromCaller ? BRBROWSER_QUEUE_CALLER_MAX : BRBROWSER_QUEUE_MAX))
            return BRERR_BUSY;
        queue.push_back(std::move(message));
        brcond__signal(&qcv);
        return 0;
    }

    bool writeAll(const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = write(toChild, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }

    void writeLoop()
    {
        brthread__setName("BROWSERW");
        /* A browser gone must not end this process: the write fails with
         * EPIPE instead, and the signal stays pending on this thread alone,
         * dropped when it ends. */
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        BrMutexGuard lk(qmu);
        for (;;) {
            brcond__waitFor(&qcv, &qmu, -1, [&] { return writerStop || !queue.empty(); });
            if (writerStop)
                return;
            std::string msg = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            bool ok = writeAll(msg.c_str(), msg.size() + 1); /* with its NUL */
            lk.lock(qmu);
            if (!ok) {
                brlog(TAG, BRLOG_VERBOSE, "The browser's pipe closed (%d)\n", errno);
                pipeGone = true;
                queue.clear();
                return;
            }
        }
    }

    void readLoop()
    {
        brthread__setName("BROWSERR");
        BrowserFramer framer(BRBROWSER_MESSAGE_MAX);
        bool eof = false, exited = false;
        char chunk[64 * 1024];
        while (!eof || !exited) {
            struct pollfd p[2] = {{eof ? -1 : fromChild, POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                /* Cannot watch it any more: end it, so the reaping below
                 * cannot wait for ever. */
                brlog(TAG, BRLOG_ERROR, "poll failed (%d)\n", errno);
                sendSignal(SIGKILL);
                break;
            }
            if (p[1].revents) {
                /* Ended: its group still belongs to it until it is reaped. */
                exited = true;
                kill(-pid, SIGKILL);
            }
            if (!p[0].revents)
                continue;
            ssize_t n = read(fromChild, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                eof = true;
                continue;
            }
            framer.feed(chunk, (size_t)n, [&](const char *m, size_t len) { proto.handle(m, len); });
        }
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        {
            BrMutexGuard g(rmu);
            reaped = true;
        }
        brcond__broadcast(&rcv);
        brlog(TAG, BRLOG_INFO, "The browser (%d) ended\n", (int)pid);
        proto.ended();
    }

    bool waitReaped(int ms)
    {
        BrMutexGuard lk(rmu);
        return brcond__waitFor(&rcv, &rmu, ms, [&] { return reaped; });
    }

    void sendSignal(int sig) { syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

    int spawn(const std::string &path, const brbrowser_options *o);
};

int brbrowser__haveDisplay(void)
{
    const char *x = getenv("DISPLAY"), *w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

int brbrowser__find(char *path, int size)
{
    if (!path || size <= 0)
        return BRERR_INVAL;
    std::string found;
    const char *forced = getenv("BRBROWSER_PATH");
    if (forced && *forced) {
        if (isExecutable(forced))
            found = forced;
    } else {
        const char *env = getenv("PATH");
        std::string dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
        for (const char *name : {"chromium", "chromium-browser"}) {
            size_t at = 0;
            while (found.empty() && at <= dirs.size()) {
                size_t colon = dirs.find(':', at);
                if (colon == std::string::npos)
                    colon = dirs.size();
                std::string dir = dirs.substr(at, colon - at);
                at = colon + 1;
                if (dir.empty() || dir[0] != '/')
                    continue; /* a relative entry would depend on our working folder */
                if (isExecutable(dir + "/" + name))
                    found = dir + "/" + name;
            }
            if (!found.empty())
                break;
        }
    }
    if (found.empty())
        return BRERR_NOENT;
    if (found.size() >= (size_t)size)
        return BRERR_NOSPACE;
    memcpy(path, found.c_str(), found.size() + 1);
    return 0;
}

int brbrowser_s::spawn(const std::string &path, const brbrowser_options *o)
{
    bool headless = o->headless || !brbrowser__haveDisplay();
    std::vector<std::string> args = {path, "--user-data-dir=" + profile};
    for (const char *f : kFlags)
        args.push_back(f);
    if (o->width > 0 && o->height > 0)
        args.push_back("--window-size=" + std::to_string(o->width) + "," + std::to_string(o->height));
    /* The browser refuses to run as root with its sandbox; without it, it
     * warns in a bar across the page, which --test-type leaves out. */
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        if (!headless)
            args.push_back("--test-type");
    }
    /* A headless browser has no app windows; its one tab serves. */
    if (headless) {
        args.push_back("--headless");
        args.push_back("about:blank");
    } else {
        args.push_back("--app=" + (o->firstPage ? std::string(o->firstPage) : emptyPage(o->title)));
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int in[2], out[2];
    if (!highPipe(in))
        return BRERR_FAULT;
    if (!highPipe(out)) {
        close(in[0]);
        close(in[1]);
        return BRERR_FAULT;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    bool ok = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, 1, 2) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, in[0], 3) == 0 &&
              posix_spawn_file_actions_adddup2(&fa, out[1], 4) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&fa, 5) == 0 &&
              /* Its own process group, so what it starts ends with it. */
              posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF) == 0;
    int err = ok ? posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ) : ENOMEM;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    if (err != 0) {
        brlog(TAG, BRLOG_ERROR, "Could not start the browser '%s' (%d)\n", path.c_str(), err);
        pid = 0;
        return BRERR_FAULT;
    }
    pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        brlog(TAG, BRLOG_ERROR, "pidfd_open failed (%d)\n", errno);
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
        return BRERR_FAULT;
    }
    brlog(TAG, BRLOG_INFO, "Started the browser (%d)%s\n", (int)pid, headless ? " headless" : "");
    return 0;
}

int brbrowser__open(brbrowser_s **out, const brbrowser_options *options)
{
    if (!out || !options || !options->url ||
        (options->title && strlen(options->title) > BRBROWSER_TITLE_MAX))
        return BRERR_INVAL;
    *out = nullptr;
    char path[PATH_MAX];
    int rc = brbrowser__find(path, sizeof path);
    if (rc < 0) {
        brlog(TAG, BRLOG_ERROR, "No browser is installed\n");
        return rc == BRERR_NOSPACE ? BRERR_NOENT : rc;
    }
    brbrowser_s *b = new (std::nothrow) brbrowser_s;
    if (!b)
        return BRERR_NOMEM;
    rc = b->proto.init(b, options->url, options->allowedOrigin, options->onEvent, options->user);
    if (rc == 0 && options->firstPage && !plainFirstPage(b->proto, options->firstPage))
        rc = BRERR_INVAL;
    if (rc == 0 && (options->credential || options->credentialName || options->credentialPath))
        rc = b->proto.setCredential(options->credentialName, options->credential,
                                    options->credentialPath);
    if (rc == 0)
        rc = makeProfile(&b->profile, &b->profileLock);
    if (rc == 0)
        rc = b->spawn(path, options);
    if (rc < 0) {
        closeFd(b->toChild);
        closeFd(b->fromChild);
        removeProfile(b->profile);
        closeFd(b->profileLock);
        delete b;
        return rc;
    }
    b->writer = std::thread([b] { b->writeLoop(); });
    b->reader = std::thread([b] { b->readLoop(); });
    b->proto.start();
    *out = b;
    return 0;
}

int brbrowser__navigate(brbrowser_s *b, const char *url)
{
    return b ? b->proto.navigate(url) : BRERR_INVAL;
}

int brbrowser__reload(brbrowser_s *b) { return b ? b->proto.reload() : BRERR_INVAL; }

int brbrowser__show(brbrowser_s *b) { return b ? b->proto.setVisible(true) : BRERR_INVAL; }

int brbrowser__hide(brbrowser_s *b) { return b ? b->proto.setVisible(false) : BRERR_INVAL; }

int brbrowser__evaluate(brbrowser_s *b, const char *expression,
                        void (*done)(void *user, int rc, const char *json), void *user)
{
    return b ? b->proto.evaluate(expression, done, user) : BRERR_INVAL;
}

int brbrowser__pid(const brbrowser_s *b) { return b ? (int)b->pid : 0; }

void brbrowser__close(brbrowser_s *b)
{
    if (!b)
        return;
    std::string singleton = singletonFolder(b->profile);
    if (!b->waitReaped(0)) {
        if (b->proto.closeBrowser() < 0 || !b->waitReaped(BRBROWSER_CLOSE_MS)) {
            brlog(TAG, BRLOG_WARNING, "The browser (%d) did not close; terminating it\n", (int)b->pid);
            b->sendSignal(SIGTERM);
            if (!b->waitReaped(BRBROWSER_CLOSE_MS)) {
                brlog(TAG, BRLOG_WARNING, "The browser (%d) did not end; killing it\n", (int)b->pid);
                b->sendSignal(SIGKILL);
                b->waitReaped(-1);
            }
        }
    }
    {
        BrMutexGuard g(b->qmu);
        b->writerStop = true;
    }
    brcond__broadcast(&b->qcv);
    b->writer.join();
    b->reader.join();
    closeFd(b->toChild);
    closeFd(b->fromChild);
    closeFd(b->pidfd);
    removeProfile(b->profile, singleton);
    closeFd(b->profileLock);
    b->proto.cancelAll(BRERR_CANCELED);
    delete b;
}
