#include "platform/winmsg.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "core/brfile.h"
#include "core/brthread.h"
#include "core/voobj.h"

/* Wire form of one message: fixed 32 bytes, host byte order (both ends are
 * processes of one machine). The answer of a sent message is 8 bytes; with
 * kFlagText the result is followed by a 4-byte length and that many bytes
 * of text. */
namespace {

const uint32_t kMagic = 0x4d574251; /* "QBWM" */
const uint32_t kFlagReply = 1;
const uint32_t kFlagText = 2; /* with kFlagReply: the sender takes a text answer */

struct Wire {
    uint32_t magic;
    uint32_t id;
    uint32_t flags;
    uint32_t pad;
    uint64_t wparam;
    int64_t lparam;
};
static_assert(sizeof(Wire) == 32, "wire record is 32 bytes");

std::atomic<long> g_peerUid{-1};

/* Classes that have a window in this process; guards the one-per-class rule. */
constinit brmutex_s g_classesLock{BRMUTEX_PLAIN, "winmsg classes"};
std::set<std::string> &classes()
{
    /* Made on first use: windows may be created before static construction ends. */
    static std::set<std::string> *s = new std::set<std::string>;
    return *s;
}

uid_t peerUid()
{
    long v = g_peerUid.load();
    return v < 0 ? getuid() : (uid_t)v;
}

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const int kPollForever = -1; /* poll()'s wait without limit */

/* Remaining wait of a deadline for poll(): kPollForever without limit. */
int remaining(int64_t deadline)
{
    if (deadline < 0)
        return kPollForever;
    int64_t r = deadline - nowMs();
    return r < 0 ? 0 : (int)std::min<int64_t>(r, 1 << 30);
}

/* Creates the folder when missing and checks it is ours and private. */
int privateDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return BRERR_IO;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
        return BRERR_IO;
    return 0;
}

/* The user's private runtime folder, made private on the way; BRERR_IO
 * when it cannot be used. */
int baseDir(std::string *out)
{
    char dir[BRFILE_PATH_MAX];
    if (brfile_privateFolder(BRFILE_PRIVATE_RUN, dir, sizeof dir) < 0)
        return BRERR_IO;
    *out = dir;
    return 0;
}

/* The windows folder, made private on the way. */
int windowsDir(std::string *out)
{
    std::string base;
    int rc = baseDir(&base);
    if (rc < 0)
        return rc;
    *out = base + "/windows";
    return privateDir(*out);
}

bool validClass(const char *cls)
{
    if (!cls || !cls[0] || strlen(cls) > WINMSG_CLASS_MAX)
        return false;
    return !strchr(cls, '/') && !strchr(cls, '.');
}

int socketPath(const std::string &dir, const char *cls, pid_t pid, sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    int n = snprintf(sa->sun_path, sizeof sa->sun_path, "%s/%s.%ld", dir.c_str(), cls, (long)pid);
    return (n < 0 || (size_t)n >= sizeof sa->sun_path) ? BRERR_NAMETOOLONG : 0;
}

bool peerIsUser(int fd, pid_t *pid = nullptr)
{
    struct ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
        return false;
    if (pid)
        *pid = cr.pid;
    return cr.uid == peerUid();
}

/* Reads exactly n bytes before the deadline; 0, BRERR_EOF at the peer's end,
 * BRERR_TIMEDOUT on time-out, BRERR_IO when the socket fails. */
int readFull(int fd, void *buf, size_t n, int64_t deadline)
{
    size_t got = 0;
    while (got < n) {
        struct pollfd p = {fd, POLLIN, 0};
        int pr = poll(&p, 1, remaining(deadline));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            return pr == 0 ? BRERR_TIMEDOUT : BRERR_IO;
        ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            return r == 0 ? BRERR_EOF : BRERR_IO;
        got += (size_t)r;
    }
    return 0;
}

int writeFull(int fd, const void *buf, size_t n)
{
    size_t put = 0;
    while (put < n) {
        ssize_t w = send(fd, (const char *)buf + put, n - put, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, WINMSG_RECV_MS) <= 0)
                return BRERR_TIMEDOUT;
            continue;
        }
        if (w <= 0)
            return BRERR_CONNRESET;
        put += (size_t)w;
    }
    return 0;
}

/* Connects to a window. BRERR_NOENT when nobody listens there (the entry is
 * stale), BRERR_NOTAUTH for a listener of another user, BRERR_TIMEDOUT when
 * its backlog stays full, BRERR_IO otherwise. */
int connectTo(const std::string &dir, const char *cls, pid_t pid, int *out)
{
    sockaddr_un sa;
    int rc = socketPath(dir, cls, pid, &sa);
    if (rc < 0)
        return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return BRERR_IO;
    int64_t deadline = nowMs() + WINMSG_RECV_MS;
    for (;;) {
        if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && remaining(deadline) > 0) {
            struct timespec ts = {0, 5 * 1000000};
            nanosleep(&ts, nullptr);
            continue;
        }
        int e = errno;
        close(fd);
        if (e == ECONNREFUSED || e == ENOENT)
            return BRERR_NOENT;
        return e == EAGAIN ? BRERR_TIMEDOUT : BRERR_IO;
    }
    if (!peerIsUser(fd)) {
        close(fd);
        return BRERR_NOTAUTH;
    }
    *out = fd;
    return 0;
}

/* Removes an entry whose listener is gone, unless it was replaced meanwhile. */
void removeStale(const std::string &path, const struct stat &seen)
{
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev)
        unlink(path.c_str());
}

int deliver(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam, uint32_t flags,
            int *fd_out)
{
    if (!to || !validClass(to->cls) || to->pid <= 0)
        return BRERR_INVAL;
    std::string dir;
    int rc = windowsDir(&dir);
    if (rc < 0)
        return rc;
    int fd = -1;
    rc = connectTo(dir, to->cls, to->pid, &fd);
    if (rc == BRERR_NOENT) {
        sockaddr_un sa;
        struct stat st;
        if (socketPath(dir, to->cls, to->pid, &sa) == 0 && lstat(sa.sun_path, &st) == 0 &&
            kill(to->pid, 0) != 0 && errno == ESRCH)
            removeStale(sa.sun_path, st);
    }
    if (rc < 0)
        return rc;
    Wire w = {kMagic, id, flags, 0, wparam, lparam};
    rc = writeFull(fd, &w, sizeof w);
    if (rc < 0 || !(flags & kFlagReply)) {
        close(fd);
        return rc;
    }
    *fd_out = fd;
    return 0;
}

/* A connection accepted but whose message has not all come yet. */
struct Peer {
    int fd;
    pid_t pid;
    int64_t deadline; /* WINMSG_RECV_MS after it was accepted */
    size_t got;       /* bytes of `w` read so far */
    Wire w;
};

} // namespace

/* The owner's loop never waits for one peer: accepted connections are read
 * without blocking as their bytes come, each until its own deadline, at
 * most WINMSG_PEERS_MAX at a time (the oldest is let go for a new one), so
 * that silent or slow peers cannot hold up the messages of others. */
struct winmsg_window_s {
    std::string cls;
    std::string path;
    int listen_fd = -1;
    int quit_fd = -1; /* eventfd: wakes the owner's poll for a quit */
    std::atomic<bool> quit{false};
    std::atomic<int> quit_code{0};
    winmsg_proc_fn proc = nullptr;
    void *user = nullptr;
    Peer peers[WINMSG_PEERS_MAX]; /* owner's thread only; oldest first */
    int npeers = 0;
};

namespace {

/* Takes peer i out of the set, which stays in the order of arrival. */
void removePeer(winmsg_window_s *win, int i)
{
    win->npeers--;
    std::copy(win->peers + i + 1, win->peers + win->npeers + 1, win->peers + i);
}

void dropPeer(winmsg_window_s *win, int i)
{
    close(win->peers[i].fd);
    removePeer(win, i);
}

/* Reads what the peer has sent so far. 1 when its message is complete
 * (then it is in `msg`, which owns the peer's descriptor when the sender
 * waits for an answer, else the descriptor is closed); 0 while more is to
 * come; -1 when the peer ended, failed or sent no message of ours. */
int readPeer(Peer &p, winmsg_msg *msg)
{
    while (p.got < sizeof p.w) {
        ssize_t r = recv(p.fd, (char *)&p.w + p.got, sizeof p.w - p.got, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (r <= 0)
            return -1;
        p.got += (size_t)r;
    }
    if (p.w.magic != kMagic || (p.w.flags & ~(kFlagReply | kFlagText)) != 0 ||
        (p.w.flags & (kFlagReply | kFlagText)) == kFlagText)
        return -1;
    msg->id = p.w.id;
    msg->wparam = p.w.wparam;
    msg->lparam = p.w.lparam;
    msg->reply_fd = (p.w.flags & kFlagReply) ? p.fd : -1;
    msg->text_reply = (p.w.flags & kFlagText) ? 1 : 0;
    msg->sender = p.pid;
    if (msg->reply_fd < 0)
        close(p.fd);
    return 1;
}

/* Reads peer i of the set; it leaves the set when its message is complete
 * (1 and `msg`) or it is dropped (0). */
int serveSetPeer(winmsg_window_s *win, int i, winmsg_msg *msg)
{
    int rc = readPeer(win->peers[i], msg);
    if (rc == 1)
        removePeer(win, i);
    else if (rc < 0)
        dropPeer(win, i);
    return rc == 1 ? 1 : 0;
}

/* Accepts one waiting connection of this user and reads what it sent
 * already: 1 and `msg` when that is a whole message. One still to come
 * joins the set, letting the oldest peer go when the set is full. */
int acceptPeer(winmsg_window_s *win, winmsg_msg *msg)
{
    int fd = accept4(win->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return 0;
    Peer p = {fd, 0, nowMs() + WINMSG_RECV_MS, 0, {}};
    if (!peerIsUser(fd, &p.pid)) {
        close(fd);
        return 0;
    }
    int rc = readPeer(p, msg);
    if (rc != 0) {
        if (rc < 0)
            close(fd);
        return rc == 1 ? 1 : 0;
    }
    if (win->npeers == WINMSG_PEERS_MAX)
        dropPeer(win, 0); /* the oldest */
    win->peers[win->npeers++] = p;
    return 0;
}

/* Lets go the peers whose deadline passed; the wait until the next
 * deadline (kPollForever without peers). */
int expirePeers(winmsg_window_s *win)
{
    int64_t now = nowMs();
    int64_t next = -1;
    for (int i = win->npeers - 1; i >= 0; i--) {
        if (win->peers[i].deadline <= now)
            dropPeer(win, i);
        else if (next < 0 || win->peers[i].deadline < next)
            next = win->peers[i].deadline;
    }
    return next < 0 ? kPollForever : (int)std::min<int64_t>(next - now, 1 << 30);
}

} // namespace

int winmsg__create(winmsg_window_s **out, const char *cls, winmsg_proc_fn proc, void *user)
{
    if (!out || !validClass(cls))
        return BRERR_INVAL;
    *out = nullptr;
    std::string dir;
    int rc = windowsDir(&dir);
    if (rc < 0)
        return rc;
    sockaddr_un sa;
    rc = socketPath(dir, cls, getpid(), &sa);
    if (rc < 0)
        return rc;
    {
        BrMutexGuard g(g_classesLock);
        if (!classes().insert(cls).second)
            return BRERR_EXISTS;
    }
    winmsg_window_s *win = new (std::nothrow) winmsg_window_s;
    if (!win) {
        BrMutexGuard g(g_classesLock);
        classes().erase(cls);
        return BRERR_NOMEM;
    }
    win->cls = cls;
    win->path = sa.sun_path;
    win->proc = proc;
    win->user = user;
    /* An entry with our process id is a leftover of an earlier process. */
    unlink(sa.sun_path);
    win->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    win->quit_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rc = BRERR_IO;
    if (win->listen_fd >= 0 && win->quit_fd >= 0 &&
        bind(win->listen_fd, (sockaddr *)&sa, sizeof sa) == 0) {
        chmod(sa.sun_path, 0600);
        if (listen(win->listen_fd, 64) == 0)
            rc = 0;
        else
            unlink(sa.sun_path);
    }
    if (rc < 0) {
        win->path.clear();
        winmsg__destroy(win);
        return rc;
    }
    *out = win;
    return 0;
}

int winmsg__destroy(winmsg_window_s *win)
{
    if (!win)
        return 0;
    if (!win->path.empty())
        unlink(win->path.c_str());
    if (win->listen_fd >= 0)
        close(win->listen_fd);
    if (win->quit_fd >= 0)
        close(win->quit_fd);
    for (int i = 0; i < win->npeers; i++)
        close(win->peers[i].fd);
    {
        BrMutexGuard g(g_classesLock);
        classes().erase(win->cls);
    }
    delete win;
    return 0;
}

int winmsg__handle(winmsg_window_s *win, winmsg_hwnd *out)
{
    if (!win || !out)
        return BRERR_INVAL;
    memset(out, 0, sizeof *out);
    snprintf(out->cls, sizeof out->cls, "%s", win->cls.c_str());
    out->pid = getpid();
    return 0;
}

int winmsg__getMessage(winmsg_window_s *win, winmsg_msg *msg, int timeout_ms)
{
    if (!win || !msg)
        return BRERR_INVAL;
    int64_t deadline = timeout_ms < 0 ? -1 : nowMs() + timeout_ms;
    for (;;) {
        /* Messages already waiting go before a quit, as posted order asks. */
        bool quitting = win->quit.load();
        int peerWait = expirePeers(win);
        int wait = quitting ? 0 : remaining(deadline);
        if (peerWait != kPollForever && (wait == kPollForever || peerWait < wait))
            wait = peerWait;
        struct pollfd p[2 + WINMSG_PEERS_MAX];
        p[0] = {win->listen_fd, POLLIN, 0};
        p[1] = {win->quit_fd, POLLIN, 0};
        int n = 2;
        for (int i = 0; i < win->npeers; i++)
            p[n++] = {win->peers[i].fd, POLLIN, 0};
        int pr = poll(p, (nfds_t)n, wait);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            return BRERR_IO;
        /* Peers that came earlier first; the set changes as they are read,
         * so each is found again by its descriptor. */
        bool busy = false;
        for (int k = 2; k < n; k++) {
            if (!p[k].revents)
                continue;
            busy = true;
            for (int i = 0; i < win->npeers; i++)
                if (win->peers[i].fd == p[k].fd) {
                    if (serveSetPeer(win, i, msg) == 1)
                        return 1;
                    break;
                }
        }
        if (p[0].revents & POLLIN) {
            if (acceptPeer(win, msg) == 1)
                return 1;
            continue;
        }
        if (busy)
            continue;
        if (quitting || win->quit.load()) {
            uint64_t v;
            (void)!read(win->quit_fd, &v, sizeof v);
            win->quit = false;
            memset(msg, 0, sizeof *msg);
            msg->reply_fd = -1;
            msg->text_reply = 0;
            msg->sender = getpid();
            msg->wparam = (uint64_t)(int64_t)win->quit_code.load();
            return 0;
        }
        if (p[1].revents & POLLIN) {
            /* A wake-up left by a quit already taken. */
            uint64_t v;
            (void)!read(win->quit_fd, &v, sizeof v);
            continue;
        }
        if (remaining(deadline) == 0)
            return BRERR_AGAIN;
    }
}

int winmsg__reply(winmsg_msg *msg, int64_t result)
{
    return winmsg__replyText(msg, result, nullptr, 0);
}

int winmsg__replyText(winmsg_msg *msg, int64_t result, const char *text, size_t length)
{
    if (!msg || (length > 0 && !text))
        return BRERR_INVAL;
    if (msg->reply_fd < 0)
        return 0;
    if (length > WINMSG_TEXT_MAX)
        return BRERR_NOSPACE;
    /* One buffer, one write: the sender may close as soon as it has read
     * the whole answer. */
    char buf[sizeof(int64_t) + sizeof(uint32_t) + WINMSG_TEXT_MAX];
    size_t n = sizeof result;
    memcpy(buf, &result, sizeof result);
    if (msg->text_reply) {
        uint32_t len = (uint32_t)length;
        memcpy(buf + n, &len, sizeof len);
        n += sizeof len;
        if (length > 0)
            memcpy(buf + n, text, length);
        n += length;
    }
    int rc = writeFull(msg->reply_fd, buf, n);
    explicit_bzero(buf, n);
    close(msg->reply_fd);
    msg->reply_fd = -1;
    return rc;
}

int winmsg__dispatch(winmsg_window_s *win, winmsg_msg *msg)
{
    if (!win || !msg)
        return BRERR_INVAL;
    int64_t r = win->proc ? win->proc(win, msg->id, msg->wparam, msg->lparam, win->user) : 0;
    winmsg__reply(msg, r);
    return (int)std::clamp<int64_t>(r, INT32_MIN, INT32_MAX);
}

int winmsg__postQuit(winmsg_window_s *win, int code)
{
    if (!win)
        return BRERR_INVAL;
    win->quit_code = code;
    win->quit = true;
    uint64_t one = 1;
    (void)!write(win->quit_fd, &one, sizeof one);
    return 0;
}

int winmsg__findAll(const char *cls, winmsg_hwnd *out, int cap)
{
    if (!validClass(cls) || (cap > 0 && !out) || cap < 0)
        return BRERR_INVAL;
    std::string dir;
    int rc = windowsDir(&dir);
    if (rc < 0)
        return rc;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return BRERR_IO;
    size_t cl = strlen(cls);
    pid_t pids[WINMSG_MAX_FOUND];
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr && n < WINMSG_MAX_FOUND) {
        if (strncmp(e->d_name, cls, cl) != 0 || e->d_name[cl] != '.')
            continue;
        const char *num = e->d_name + cl + 1;
        char *end = nullptr;
        errno = 0;
        long pid = strtol(num, &end, 10);
        if (!*num || *end || errno || pid <= 0 || pid > INT32_MAX)
            continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int fd = -1;
        int c = connectTo(dir, cls, (pid_t)pid, &fd);
        if (c == 0) {
            close(fd);
            pids[n++] = (pid_t)pid;
        } else if (c == BRERR_NOENT && kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            /* Only a dead owner's entry is stale: a live one may be between
             * bind and listen, when a connect is refused too. */
            removeStale(path, st);
        }
    }
    closedir(d);
    std::sort(pids, pids + n);
    int k = std::min(n, cap);
    for (int i = 0; i < k; i++) {
        memset(&out[i], 0, sizeof out[i]);
        snprintf(out[i].cls, sizeof out[i].cls, "%s", cls);
        out[i].pid = pids[i];
    }
    return k;
}

int winmsg__find(const char *cls, pid_t pid, winmsg_hwnd *out)
{
    if (!out || pid < 0)
        return BRERR_INVAL;
    winmsg_hwnd all[WINMSG_MAX_FOUND];
    int n = winmsg__findAll(cls, all, WINMSG_MAX_FOUND);
    if (n < 0)
        return n;
    for (int i = 0; i < n; i++) {
        if (pid == 0 || all[i].pid == pid) {
            *out = all[i];
            return 0;
        }
    }
    return BRERR_NOENT;
}

int winmsg__post(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam)
{
    return deliver(to, id, wparam, lparam, 0, nullptr);
}

namespace {

/* Sends and reads the answer: its text too when `text` is given. */
int sendAndRead(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam,
                int timeout_ms, int64_t *result, char *text, size_t size)
{
    int fd = -1;
    int rc = deliver(to, id, wparam, lparam, kFlagReply | (text ? kFlagText : 0u), &fd);
    if (rc < 0)
        return rc;
    int64_t deadline = timeout_ms < 0 ? -1 : nowMs() + timeout_ms;
    int64_t v = 0;
    uint32_t len = 0;
    rc = readFull(fd, &v, sizeof v, deadline);
    if (rc == 0 && text)
        rc = readFull(fd, &len, sizeof len, deadline);
    if (rc == 0 && text && len > WINMSG_TEXT_MAX)
        rc = BRERR_IO; /* no answer of ours */
    else if (rc == 0 && text && len >= size)
        rc = BRERR_NOSPACE;
    else if (rc == 0 && text)
        rc = readFull(fd, text, len, deadline);
    close(fd);
    if (rc == BRERR_TIMEDOUT)
        return BRERR_AGAIN;
    if (rc == BRERR_NOSPACE)
        return rc;
    if (rc < 0)
        return BRERR_CONNRESET;
    if (text)
        text[len] = 0;
    *result = v;
    return 0;
}

} // namespace

int winmsg__send(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam,
                 int timeout_ms, int64_t *result)
{
    if (!result)
        return BRERR_INVAL;
    return sendAndRead(to, id, wparam, lparam, timeout_ms, result, nullptr, 0);
}

int winmsg__sendText(const winmsg_hwnd *to, uint32_t id, uint64_t wparam, int64_t lparam,
                     int timeout_ms, int64_t *result, char *text, size_t size)
{
    if (!result || !text || size == 0)
        return BRERR_INVAL;
    text[0] = 0;
    int rc = sendAndRead(to, id, wparam, lparam, timeout_ms, result, text, size);
    if (rc < 0)
        explicit_bzero(text, size);
    return rc;
}

void winmsg__setPeerUidForTest(uid_t uid)
{
    g_peerUid = uid == (uid_t)-1 ? -1L : (long)uid;
}

int winmsg__privateFolder(char *out, size_t size)
{
    if (!out || size == 0)
        return BRERR_INVAL;
    char dir[BRFILE_PATH_MAX];
    int rc = brfile_privateFolder(BRFILE_PRIVATE_RUN, dir, sizeof dir);
    size_t n = strlen(dir);
    if (n + 1 > size) {
        out[0] = 0;
        return BRERR_NAMETOOLONG;
    }
    memcpy(out, dir, n + 1);
    return rc == BRERR_NOSPACE ? BRERR_NAMETOOLONG : rc;
}

const char *winmsg__privateFolderProblem(int code)
{
    switch (code) {
    case BRERR_NOTAUTH:
        return "it is not private (it must be a folder of this user with mode 0700, not a link)";
    case BRERR_NOENT:
        return "no home folder is known";
    case BRERR_NAMETOOLONG:
        return "its path is too long";
    default:
        return "it cannot be made or opened";
    }
}
