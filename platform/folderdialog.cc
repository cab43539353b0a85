/*
 * Shows a folder picker in one of three ways and reports the chosen path or a failure code. A
 * preset answer from the environment variable is taken at once. Otherwise the desktop portal's
 * FileChooser is asked over D-Bus, and zenity is spawned when the portal is absent or has no
 * chooser. The owner polls the descriptor from folderdialog__pollSet and calls
 * folderdialog__process, which either dispatches bus messages or drains zenity's pipe and reaps
 * it. Every route ends in finish, which keeps only the first answer and checks a chosen path
 * before storing it.
 */
#include "platform/folderdialog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "core/brstr.h"
#include "core/voobj.h"
#include "platform/dbusconn.h"

extern char **environ;

namespace {

const char kPortalName[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kChooserIfc[] = "org.freedesktop.portal.FileChooser";
const char kRequestIfc[] = "org.freedesktop.portal.Request";
const char kFilePrefix[] = "file://";

/* The portal's answers in Response. */
const uint32_t kPortalChosen = 0;
const uint32_t kPortalCancelled = 1;

/* zenity's exit codes. */
const int kZenityChosen = 0;
const int kZenityCancelled = 1;

// Numbers each portal request in this process, so dialogs opened from different threads still get
// distinct handle tokens.
std::atomic<unsigned> g_requests{0};

enum class Kind { Preset, Portal, Zenity };

} // namespace

struct folderdialog_s {
    Kind kind = Kind::Preset;
    // Stays BRERR_INPROGRESS until finish stores 0 or a negative code; pollSet and process stop
    // working once it changes.
    int answer = BRERR_INPROGRESS; /* the final code once known */
    std::string path;
    std::string title;
    unsigned long parent = 0; /* the X window it belongs to, 0 when not known */

    /* portal */
    dbusconn_s *conn = nullptr;
    sd_bus_slot *call = nullptr, *response = nullptr;
    std::string handle; /* the request object's path */

    /* zenity */
    pid_t pid = -1;
    int outFd = -1, pidFd = -1;
    std::string output;
    // eof means the pipe reached end or failed; after it, the pidfd is polled instead of the pipe.
    // overflow makes a zero exit still end as BRERR_IO.
    bool overflow = false, eof = false;

    ~folderdialog_s()
    {
        // Close is sent only while the portal request is still pending; after a fallback to zenity
        // the kind is no longer Portal, so no Close goes out.
        if (kind == Kind::Portal && answer == BRERR_INPROGRESS && !handle.empty() && conn) {
            /* Takes the portal's dialog down; nobody waits for the answer. */
            sd_bus_call_method_async(dbusconn__bus(conn), nullptr, kPortalName, handle.c_str(),
                                     kRequestIfc, "Close", nullptr, nullptr, "");
            // Pushes the Close out now, because the connection is closed next and nothing will
            // dispatch it later.
            sd_bus_flush(dbusconn__bus(conn));
        }
        sd_bus_slot_unref(call);
        sd_bus_slot_unref(response);
        dbusconn__close(conn);
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Reaps the killed child so it is not left as a zombie; the wait is retried only when
            // interrupted by a signal.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (outFd >= 0)
            close(outFd);
        if (pidFd >= 0)
            close(pidFd);
    }
};

namespace {

/* Records the answer; a chosen path must be an absolute path to a folder
 * without control bytes. */
void finish(folderdialog_s *d, int code, const std::string &path = std::string())
{
    // Only the first answer counts, so a late signal or a second call cannot overwrite it.
    if (d->answer != BRERR_INPROGRESS)
        return;
    if (code == 0) {
        bool ok = !path.empty() && path[0] == '/' && path.size() <= FOLDERDIALOG_PATH_MAX;
        for (unsigned char c : path)
            if (c < 0x20 || c == 0x7f)
                ok = false;
        struct stat st;
        // stat follows symlinks, so a link to a folder is accepted. Any failure on this path turns
        // the answer into BRERR_INVAL, not BRERR_IO.
        if (!ok || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            code = BRERR_INVAL;
        else
            d->path = path;
    }
    d->answer = code;
}

/* The local path of a "file://" URI (host empty or "localhost"), its
 * escapes decoded; false for anything else. */
bool uriPath(const char *uri, std::string *out)
{
    if (strncmp(uri, kFilePrefix, sizeof kFilePrefix - 1))
        return false;
    const char *p = uri + sizeof kFilePrefix - 1;
    if (!strncmp(p, "localhost/", 10))
        p += 9;
    if (*p != '/')
        return false;
    out->clear();
    for (; *p; p++) {
        if (*p != '%') {
            *out += *p;
            continue;
        }
        // p[2] is read only when p[1] gave a value of at least 0, so a '%' at the very end never
        // reads past the terminator. For "%20", hi 2 and lo 0 give 32.
        int hi = brstr__hexValue(p[1]), lo = hi < 0 ? -1 : brstr__hexValue(p[2]);
        if (lo < 0)
            return false;
        *out += (char)(hi * 16 + lo);
        // The loop's own p++ then steps past the second digit. Decoded control bytes such as "%0A"
        // pass here but are rejected later by finish.
        p += 2;
    }
    return true;
}

/* ---- the portal ---- */

/* Reads the first of the "uris" in the results a{sv}. */
int firstUri(sd_bus_message *m, std::string *uri)
{
    // Walks every {sv} entry and skips each value that is not "uris". A result of 0 at the end of
    // the array ends the loop without an error.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0) {
        r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r <= 0)
            break;
        const char *key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r >= 0 && !strcmp(key, "uris")) {
            char **uris = nullptr;
            r = sd_bus_message_enter_container(m, 'v', "as");
            if (r > 0)
                r = sd_bus_message_read_strv(m, &uris);
            if (r >= 0 && uris && uris[0])
                *uri = uris[0];
            // The string array from sd_bus_message_read_strv belongs to the caller, so each string
            // and then the array are freed.
            for (char **p = uris; p && *p; p++)
                free(*p);
            free(uris);
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        } else if (r >= 0) {
            r = sd_bus_message_skip(m, "v");
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
    }
    return r;
}

int onResponse(sd_bus_message *m, void *user, sd_bus_error *)
{
    folderdialog_s *d = (folderdialog_s *)user;
    uint32_t response = 0;
    std::string uri, path;
    if (sd_bus_message_read(m, "u", &response) < 0)
        finish(d, BRERR_IO);
    else if (response == kPortalCancelled)
        finish(d, BRERR_CANCELED);
    else if (response != kPortalChosen || firstUri(m, &uri) < 0 || uri.empty())
        finish(d, BRERR_IO);
    else if (!uriPath(uri.c_str(), &path))
        finish(d, BRERR_INVAL);
    else
        finish(d, 0, path);
    // Returning 1 marks the signal as handled; the message itself is never treated as a failure.
    return 1;
}

int watchResponse(folderdialog_s *d, const std::string &handle)
{
    // Drops any earlier match before subscribing, so only one Response watch exists, for the
    // current handle.
    d->response = sd_bus_slot_unref(d->response);
    d->handle = handle;
    return sd_bus_match_signal(dbusconn__bus(d->conn), &d->response, kPortalName, handle.c_str(),
                               kRequestIfc, "Response", onResponse, d);
}

int openZenity(folderdialog_s *d);

/* A portal without a file chooser (no backend for it) answers this way;
 * zenity may still ask. */
bool noChooser(sd_bus_message *m)
{
    return sd_bus_message_is_method_error(m, SD_BUS_ERROR_UNKNOWN_METHOD) ||
           sd_bus_message_is_method_error(m, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
           sd_bus_message_is_method_error(m, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_message_is_method_error(m, SD_BUS_ERROR_SERVICE_UNKNOWN);
}

int onOpened(sd_bus_message *m, void *user, sd_bus_error *)
{
    folderdialog_s *d = (folderdialog_s *)user;
    // The reply has arrived, so the call slot is no longer needed.
    d->call = sd_bus_slot_unref(d->call);
    const char *handle = nullptr;
    if (noChooser(m)) {
        /* The connection stays open (we are inside its dispatch) until
         * the dialog is closed; nothing more arrives on it. */
        d->response = sd_bus_slot_unref(d->response);
        int rc = openZenity(d);
        if (rc < 0)
            finish(d, rc);
        return 1;
    }
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "o", &handle) < 0) {
        finish(d, BRERR_IO);
        return 1;
    }
    /* Portals older than handle_token choose their own request path. */
    if (d->handle != handle && watchResponse(d, handle) < 0)
        finish(d, BRERR_IO);
    return 1;
}

/* The request path the portal makes from our unique name and token. */
std::string requestPath(const char *unique, const std::string &token)
{
    // The unique name loses its ':' and its dots become '_', so ":1.42" and token "qb4711_3" give
    // "/org/freedesktop/portal/desktop/request/1_42/qb4711_3".
    std::string sender = unique[0] == ':' ? unique + 1 : unique;
    for (char &c : sender)
        if (c == '.')
            c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

/* 0 when the portal took the request; 1 when there is no portal to ask;
 * a brerr_e code when asking failed. */
int openPortal(folderdialog_s *d)
{
    // A session bus that cannot be opened is treated like a missing portal, and zenity is tried
    // instead.
    if (dbusconn__open(&d->conn) < 0)
        return 1;
    sd_bus *bus = dbusconn__bus(d->conn);
    int present = dbusconn__nameAvailable(bus, kPortalName);
    if (present <= 0) {
        dbusconn__close(d->conn);
        d->conn = nullptr;
        // A failure to check for the name is returned as an error, while a plain absence returns 1
        // and leads to zenity.
        return present < 0 ? present : 1;
    }
    // From here on, an error return makes the caller delete d, and its destructor releases the
    // connection and any slot.
    d->kind = Kind::Portal;
    const char *unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0)
        return BRERR_IO;
    std::string token = "qb" + std::to_string(getpid()) + "_" + std::to_string(++g_requests);
    /* Listen before asking: the answer may come at once. */
    if (watchResponse(d, requestPath(unique, token)) < 0)
        return BRERR_IO;
    sd_bus_message *req = nullptr;
    int r = sd_bus_message_new_method_call(bus, &req, kPortalName, kPortalPath, kChooserIfc,
                                           "OpenFile");
    /* The window the dialog belongs to, in the portal's form for X
     * ("x11:" and its id in hexadecimal): the desktop keeps the dialog
     * above it. */
    char parent[32] = "";
    // For example, window 0x3a00007 becomes "x11:3a00007". With no parent the string stays empty,
    // which tells the portal there is none.
    if (d->parent)
        snprintf(parent, sizeof parent, "x11:%lx", d->parent);
    if (r >= 0)
        r = sd_bus_message_append(req, "ss", parent, d->title.c_str());
    if (r >= 0)
        r = sd_bus_message_append(req, "a{sv}", 4, "handle_token", "s", token.c_str(),
                                  "directory", "b", 1, "modal", "b", 1, "multiple", "b", 0);
    if (r >= 0)
        r = sd_bus_call_async(bus, &d->call, req, onOpened, d, 0);
    sd_bus_message_unref(req);
    return r < 0 ? BRERR_IO : 0;
}

/* ---- zenity ---- */

int openZenity(folderdialog_s *d)
{
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except for the write end that dup2 places on its
    // stdout.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return BRERR_IO;
    d->kind = Kind::Zenity;
    d->outFd = fds[0];
    std::string titleArg = "--title=" + d->title;
    char *argv[] = {(char *)"zenity", (char *)"--file-selection", (char *)"--directory",
                    titleArg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, "zenity", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the pipe would never reach end of file after zenity
    // exits.
    close(fds[1]);
    if (err != 0)
        return err == ENOENT ? BRERR_UNSUPPORTED : BRERR_IO;
    d->pid = pid;
    d->pidFd = (int)syscall(SYS_pidfd_open, pid, 0);
    // Both later steps need these: the pidfd signals the child's exit, and the nonblocking pipe
    // lets process return on EAGAIN. A failure here still leaves pid set, so the destructor kills
    // and reaps the child.
    if (d->pidFd < 0 || fcntl(d->outFd, F_SETFL, O_NONBLOCK) != 0)
        return BRERR_IO;
    return 0;
}

void processZenity(folderdialog_s *d)
{
    char buf[4096];
    while (!d->eof) {
        ssize_t n = read(d->outFd, buf, sizeof buf);
        if (n > 0) {
            /* Room for the path and its newline; more is not a path of ours. */
            if (d->output.size() + (size_t)n > FOLDERDIALOG_PATH_MAX + 1)
                d->overflow = true;
            else
                d->output.append(buf, (size_t)n);
        } else if (n == 0) {
            d->eof = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            return;
        } else {
            d->eof = true;
            // A read error is treated as end of output marked as overflow, so it ends as BRERR_IO.
            d->overflow = true;
        }
    }
    int status = 0;
    pid_t r = waitpid(d->pid, &status, WNOHANG);
    if (r == 0)
        return; /* stdout closed, process not ended yet: the pidfd wakes us */
    // The child has been reaped, so the destructor must not kill or wait for it.
    d->pid = -1;
    if (r < 0 || !WIFEXITED(status)) {
        finish(d, BRERR_IO);
    } else if (WEXITSTATUS(status) == kZenityCancelled) {
        finish(d, BRERR_CANCELED);
    } else if (WEXITSTATUS(status) != kZenityChosen || d->overflow || d->output.empty()) {
        finish(d, BRERR_IO);
    } else {
        std::string path = d->output;
        // zenity ends its output with a newline, which is not part of the path.
        if (path.back() == '\n')
            path.pop_back();
        finish(d, 0, path);
    }
}

} // namespace

int folderdialog__open(folderdialog_s **out, const char *title)
{
    return folderdialog__openFor(out, title, 0);
}

int folderdialog__openFor(folderdialog_s **out, const char *title, unsigned long parent)
{
    if (!out || !dbusconn__validText(title, FOLDERDIALOG_TITLE_MAX, false))
        return BRERR_INVAL;
    *out = nullptr;
    folderdialog_s *d = new (std::nothrow) folderdialog_s;
    if (!d)
        return BRERR_NOMEM;
    int rc = 0;
    const char *preset = getenv(FOLDERDIALOG_ANSWER_ENV);
    if (preset) {
        d->kind = Kind::Preset;
        // An empty value means the dialog was cancelled. Any other value goes through the same
        // checks in finish as a real answer, so an invalid preset yields BRERR_INVAL.
        finish(d, preset[0] ? 0 : BRERR_CANCELED, preset);
    } else {
        d->title = title;
        d->parent = parent;
        rc = openPortal(d);
        // Only a return of 1, meaning no portal, falls through to zenity. Negative codes from the
        // portal are returned as they are.
        if (rc == 1) /* no portal: zenity asks */
            rc = openZenity(d);
    }
    if (rc < 0) {
        delete d;
        return rc;
    }
    *out = d;
    return 0;
}

int folderdialog__close(folderdialog_s *dlg)
{
    delete dlg;
    return 0;
}

int folderdialog__pollSet(folderdialog_s *dlg, int *fd, short *events, int *timeout_ms)
{
    if (!dlg || !fd || !events || !timeout_ms)
        return BRERR_INVAL;
    *fd = -1;
    *events = 0;
    *timeout_ms = 0;
    // Once the answer is in, fd is left at -1, including for preset dialogs, whose answer is set
    // during open.
    if (dlg->answer != BRERR_INPROGRESS)
        return 0;
    if (dlg->kind == Kind::Portal)
        return dbusconn__pollSet(dlg->conn, fd, events, timeout_ms);
    *fd = dlg->eof ? dlg->pidFd : dlg->outFd;
    *events = POLLIN;
    *timeout_ms = -1;
    return 0;
}

int folderdialog__process(folderdialog_s *dlg)
{
    if (!dlg)
        return BRERR_INVAL;
    if (dlg->answer != BRERR_INPROGRESS)
        return dlg->answer;
    if (dlg->kind == Kind::Portal) {
        if (dbusconn__process(dlg->conn) < 0)
            finish(dlg, BRERR_IO);
    } else if (dlg->kind == Kind::Zenity) {
        processZenity(dlg);
    }
    return dlg->answer;
}

int folderdialog__result(folderdialog_s *dlg, char *path, size_t size)
{
    if (!dlg || !path)
        return BRERR_INVAL;
    if (dlg->answer != 0)
        return dlg->answer;
    // The terminator needs room too, so "/home" needs a size of at least 6.
    if (dlg->path.size() + 1 > size)
        return BRERR_NOSPACE;
    memcpy(path, dlg->path.c_str(), dlg->path.size() + 1);
    return 0;
}

int folderdialog__choose(const char *title, char *path, size_t size)
{
    folderdialog_s *dlg = nullptr;
    int rc = folderdialog__open(&dlg, title);
    while (rc == 0 && folderdialog__process(dlg) == BRERR_INPROGRESS) {
        struct pollfd pfd;
        int timeout = 0;
        rc = folderdialog__pollSet(dlg, &pfd.fd, &pfd.events, &timeout);
        // A poll interrupted by a signal just loops again. Any other poll failure ends the wait as
        // BRERR_IO.
        if (rc == 0 && poll(&pfd, 1, timeout) < 0 && errno != EINTR)
            rc = BRERR_IO;
    }
    if (rc == 0)
        rc = folderdialog__result(dlg, path, size);
    folderdialog__close(dlg);
    return rc;
}

int folderdialog__pid(const folderdialog_s *dlg)
{
    // Once processZenity has reaped the child, pid is set to -1, so the result becomes 0.
    return dlg && dlg->kind == Kind::Zenity && dlg->pid > 0 ? (int)dlg->pid : 0;
}
