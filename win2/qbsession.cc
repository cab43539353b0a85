/* The session token's store and its sign-out; see qbsession.h.
 *
 * Locks, in this order: g_write, held across every write of the token (a
 * sign-in's, a removal's), each waiting for the store at most its bound;
 * g_state, which guards the settings, the pending flag and the retry
 * thread, and is never held while the store is waited for, so asking for
 * the token answers at once while a removal waits. The retry thread waits
 * on g_wake (under g_state) between tries. */
#include "win2/qbsession.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/brlog.h"
#include "core/brthread.h"
#include "platform/registry.h"

#define TAG "SESSION"
#define QBSESSION_TOKEN_MAX 4096 /* bytes of a token read back */

namespace {

constinit brmutex_s g_write{BRMUTEX_PLAIN, "qbsession write"};
constinit brmutex_s g_state{BRMUTEX_PLAIN, "qbsession state"};
brcond_s g_wake;
VoProperties *g_props = nullptr; /* under g_state: while pending, the settings the removal writes */
bool g_pending = false;          /* under g_state */
bool g_stopping = false;         /* under g_state: the retry thread ends */
brthread_s *g_thread = nullptr;  /* under g_state */
bool g_threadDone = false;       /* under g_state: g_thread has left its loop */

/* The marker's path and its folder's. */
int markerPath(std::string *file, std::string *folder)
{
    char store[4096];
    if (brreg__storePath(store, sizeof store) < 0)
        return BRERR_NOENT;
    *folder = store;
    size_t slash = folder->rfind('/');
    if (slash == std::string::npos)
        return BRERR_NOENT;
    folder->resize(slash);
    *file = *folder + "/" QBSESSION_MARKER;
    return 0;
}

int syncFolder(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return BRERR_IO;
    int rc = fsync(fd) == 0 ? 0 : BRERR_IO;
    close(fd);
    return rc;
}

bool markerExists()
{
    std::string file, folder;
    struct stat st;
    return markerPath(&file, &folder) == 0 && lstat(file.c_str(), &st) == 0;
}

/* Writes the marker, synced with its folder, so a crash right after the
 * sign-out still finds it. The folder is the store's private one. */
int writeMarker()
{
    std::string file, folder;
    if (markerPath(&file, &folder) < 0)
        return BRERR_IO;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return BRERR_IO;
    int rc = fchmod(fd, 0600) == 0 && fsync(fd) == 0 ? 0 : BRERR_IO;
    close(fd);
    return rc == 0 ? syncFolder(folder) : rc;
}

void removeMarker()
{
    std::string file, folder;
    if (markerPath(&file, &folder) < 0)
        return;
    if (unlink(file.c_str()) == 0)
        syncFolder(folder);
    else if (errno != ENOENT)
        brlog(TAG, BRLOG_WARNING, "The sign-out marker %s could not be removed (%d)\n",
              file.c_str(), errno);
}

/* Keeps `props` (a reference) for the removals; g_state held. */
void keepSettingsLocked(VoProperties *props)
{
    if (props)
        props->upref();
    if (g_props)
        g_props->dnref();
    g_props = props;
}

/* The settings (a new reference), or empty; g_state not held. */
VoRef<VoProperties> settings()
{
    BrMutexGuard g(g_state);
    return g_props ? VoRef<VoProperties>::retain(g_props) : VoRef<VoProperties>();
}

/* One try of the removal, when a sign-out is pending: 0 once the token is
 * gone (the pending state then ends), else the store's failure. */
int removeToken()
{
    BrMutexGuard w(g_write);
    {
        BrMutexGuard g(g_state);
        if (!g_pending)
            return 0;
    }
    VoRef<VoProperties> props = settings();
    int rc = props ? props->setString(QBSESSION_TOKEN_NAME, nullptr) : BRERR_NOENT;
    if (rc == BRERR_NOENT)
        rc = 0;
    if (rc < 0)
        return rc;
    BrMutexGuard g(g_state);
    if (g_pending) {
        g_pending = false;
        keepSettingsLocked(nullptr);
        removeMarker();
        brlog(TAG, BRLOG_INFO, "The sign-out is finished: the stored session token is removed\n");
    }
    return 0;
}

void *retryMain(void *)
{
    for (;;) {
        {
            BrMutexGuard g(g_state);
            if (g_stopping || !g_pending)
                break;
        }
        int rc = removeToken();
        if (rc == 0)
            break;
        brlog(TAG, BRLOG_WARNING, "The stored session token could not be removed yet: %s (%d)\n",
              brstrerror(rc), rc);
        BrMutexGuard g(g_state);
        brcond__waitFor(&g_wake, &g_state, QBSESSION_RETRY_MS, [] { return g_stopping; });
    }
    BrMutexGuard g(g_state);
    g_threadDone = true;
    return nullptr;
}

/* Starts the retry thread when none runs; g_state held. A thread that left
 * its loop is joined first (it holds no lock any more once it said so). */
void startRetriesLocked()
{
    if (g_thread && g_threadDone) {
        brthread__free(g_thread);
        g_thread = nullptr;
    }
    if (g_thread || g_stopping)
        return;
    g_threadDone = false;
    if (brthread__create(&g_thread, retryMain, nullptr, "SIGNOUT") != 0) {
        g_thread = nullptr;
        brlog(TAG, BRLOG_ERROR, "The sign-out cannot be tried again now; the next start will\n");
    }
}

/* Ends the retry thread (after the try under way); g_state not held. */
void stopRetries()
{
    brthread_s *t;
    {
        BrMutexGuard g(g_state);
        g_stopping = true;
        brcond__broadcast(&g_wake);
        t = g_thread;
        g_thread = nullptr;
    }
    if (t)
        brthread__free(t);
}

} // namespace

int qbsession__start(VoProperties *props)
{
    stopRetries();
    {
        BrMutexGuard g(g_state);
        g_stopping = false;
        g_pending = markerExists();
        if (!g_pending)
            return 0;
        keepSettingsLocked(props);
    }
    brlog(TAG, BRLOG_INFO, "An earlier sign-out is not finished: the stored token goes first\n");
    int rc = removeToken();
    if (rc < 0) {
        BrMutexGuard g(g_state);
        startRetriesLocked();
    }
    return rc;
}

int qbsession__token(VoProperties *props, std::string *out)
{
    if (!props)
        return BRERR_NOENT;
    {
        BrMutexGuard g(g_state);
        if (g_pending)
            return BRERR_NOENT;
    }
    /* The stores answer different units: the text itself is measured. */
    char buf[QBSESSION_TOKEN_MAX];
    int rc = props->getString(QBSESSION_TOKEN_NAME, buf, sizeof buf);
    size_t n = rc >= 0 ? strnlen(buf, sizeof buf) : 0;
    if (rc >= 0)
        out->assign(buf, n);
    explicit_bzero(buf, sizeof buf);
    if (rc < 0)
        return rc;
    /* A sign-out may have begun during the read: it wins. */
    BrMutexGuard g(g_state);
    if (g_pending || n == 0) {
        explicit_bzero(&(*out)[0], out->size());
        out->clear();
        return BRERR_NOENT;
    }
    return (int)n;
}

int qbsession__signIn(VoProperties *props, const char *token)
{
    BrMutexGuard w(g_write);
    int rc = props ? props->setString(QBSESSION_TOKEN_NAME, token) : BRERR_NOENT;
    if (rc < 0)
        return rc;
    BrMutexGuard g(g_state);
    if (g_pending) {
        /* The new token replaced the old one: nothing is left to remove. */
        g_pending = false;
        keepSettingsLocked(nullptr);
        removeMarker();
    }
    return 0;
}

int qbsession__signOut(VoProperties *props)
{
    int marked;
    {
        BrMutexGuard g(g_state);
        keepSettingsLocked(props);
        g_pending = true;
        marked = writeMarker();
    }
    if (marked < 0)
        brlog(TAG, BRLOG_ERROR,
              "The sign-out marker could not be written: a crash before the token is removed "
              "would keep it\n");
    int rc = removeToken();
    if (rc == 0)
        return marked;
    brlog(TAG, BRLOG_ERROR, "The stored session token could not be removed: %s (%d); tried again\n",
          brstrerror(rc), rc);
    BrMutexGuard g(g_state);
    if (g_pending)
        startRetriesLocked();
    return rc;
}

int qbsession__signOutPending()
{
    BrMutexGuard g(g_state);
    return g_pending ? 1 : 0;
}

void qbsession__stop()
{
    stopRetries();
    BrMutexGuard g(g_state);
    keepSettingsLocked(nullptr);
    g_pending = false;
}
