/*
 * Opens the per-user settings key, wraps it as properties installed process-wide (read-only for
 * child states), and from them sets up the user folder, the log file named by state, the socket
 * layer's vectored-send mode, "installdir" and the custom file-system type. qbfs__closeSettings
 * undoes what setup did: it stops a started log, removes the global properties only when they are
 * still these, and closes the key. The stored token is read apart from setup, from any properties
 * given.
 */
#include "client/win32/qbfs/qbfs_settings.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brsocket.h"
#include "core/vologsink.h"
#include "platform/voproperties_win32.h"

#define TAG "QBFS"

namespace {

// Keeps an id from adding folder levels or control bytes to the log's file name, e.g. "a/b"
// becomes "a_b".
std::string safeId(const std::string &id)
{
    std::string out = id;
    for (char &c : out)
        if (c == '/' || c == '\\' || (unsigned char)c < 0x20)
            c = '_';
    return out;
}

/* A short setting (at most 32 bytes), or "" when absent. */
std::string readShort(VoProperties *p, const char *name)
{
    char buf[32];
    if (p->getString(name, buf, sizeof buf) < 0)
        return "";
    return buf;
}

/* "userdir": the stored one, else the local application-data folder (else
 * the roaming one) followed by "/Quillbox", written back. */
std::string userFolder(VoProperties *p)
{
    char buf[QBFS_LOG_PATH_MAX];
    // A stored but empty "userdir" counts as absent.
    if (p->getString("userdir", buf, sizeof buf) >= 0 && buf[0])
        return buf;
    // The roaming folder is tried only when the local one cannot be had; with neither, nothing is
    // stored and the result is empty.
    if (brfile_getFolder(BRFOLDER_LOCAL_APPDATA, buf, sizeof buf) < 0 &&
        brfile_getFolder(BRFOLDER_APPDATA, buf, sizeof buf) < 0)
        return "";
    std::string dir = std::string(buf) + "/Quillbox";
    // Stored so later runs, including read-only children, use the same folder.
    p->setString("userdir", dir.c_str());
    return dir;
}

// A program path containing '/' is used as given; otherwise the link /proc/self/exe names the
// program. The result is everything before the last '/', e.g. "./bin/qbfs" gives "./bin"; no '/'
// gives "".
std::string programFolder(const char *programPath)
{
    char buf[PATH_MAX];
    std::string path;
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (programPath && strchr(programPath, '/')) {
        path = programPath;
    } else if (n > 0) {
        buf[n] = 0;
        path = buf;
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

} // namespace

std::string qbfs__logName(const QBFSOptions &o)
{
    switch (o.state) {
    case QBFS_STATE_SERVICE:
        return "qbfs_" + safeId(o.deviceId) + "_" + safeId(o.serviceId) + ".log";
    case QBFS_STATE_DEVICE:
        return "qbfs_" + safeId(o.deviceId) + ".log";
    case QBFS_STATE_JUSTSHARES:
        return "qbfs_justshares.log";
    default:
        return "qbfs.log";
    }
}

int qbfs__setupSettings(QBFSOptions *o, QBFSSettings *s, const char *programPath)
{
    // The child states get read-only properties: they read the settings and never write them.
    bool child = o->state >= QBFS_STATE_ALL_SERVICES;
    int rc = brreg__openKey(&s->key, QBFS_SETTINGS_KEY, BRREG_READ | BRREG_WRITE | BRREG_CREATE);
    if (rc < 0)
        return rc;
    rc = VoPropertiesWIN32__new(s->props.out(), s->key, child ? VOPROPERTIES_READONLY : 0, nullptr);
    if (rc < 0) {
        // The key is closed and nulled, so the struct keeps no closed key.
        brreg__closeKey(s->key);
        s->key = nullptr;
        return rc;
    }
    VoProperties__setGlobal(s->props.get());

    s->userdir = userFolder(s->props.get());
    bool dirFailed = false;
    // Failure is only noted here: the log does not exist yet, so it is written there once the log
    // is started.
    if (!s->userdir.empty() && brfile_mkdirsMode(s->userdir.c_str(), 0700) < 0) {
        fprintf(stderr, "Failed to Install!: Failed to create instalation directory!\n");
        dirFailed = true;
    }

    if (o->state == QBFS_STATE_SINGLE || o->state == QBFS_STATE_MULTI) {
        // An absent value is "", whose [0] is the terminating 0, so the state stays as it was.
        if (readShort(s->props.get(), "multidrive")[0] == '1')
            o->state = QBFS_STATE_MULTI;
    }
    std::string path = s->userdir + "/" + qbfs__logName(*o);
    // Cut to fit the QBFS_LOG_PATH_MAX-byte path with room for its terminator.
    if (path.size() >= QBFS_LOG_PATH_MAX)
        path.resize(QBFS_LOG_PATH_MAX - 1);

    vologsink__setLevel((int)VoProperties__readUInt(s->props.get(), "logseverity", 8));
    // A log is started only inside a known user folder; otherwise logPath stays empty and
    // logStarted 0.
    if (!s->userdir.empty() && vologsink__init("qbfs", path.c_str(), nullptr, 0, 0) == 0) {
        s->logPath = path;
        s->logStarted = 1;
    } else {
        fprintf(stderr, "qbfs: no log: cannot write %s\n", path.c_str());
    }
    if (dirFailed)
        brlog(TAG, BRLOG_ERROR, "Failed to create instalation directory!\n");

    // Defaults 0 and 34. strtol with base 0 also takes hex and octal, e.g. "0x10" is 16.
    int wvmode = 0, wvlog = 34;
    std::string v = readShort(s->props.get(), "wvmode");
    if (!v.empty())
        wvmode = (int)strtol(v.c_str(), nullptr, 0);
    v = readShort(s->props.get(), "wvlog");
    if (!v.empty())
        wvlog = (int)strtol(v.c_str(), nullptr, 0);
    brsocket_set_writev_mode(wvmode, wvlog);

    /* Written only when it changed: other processes share the store. */
    std::string dir = programFolder(programPath);
    char stored[PATH_MAX];
    // Written when nothing is stored or the stored folder differs.
    if (!dir.empty() && (s->props->getString("installdir", stored, sizeof stored) < 0 || dir != stored))
        s->props->setString("installdir", dir.c_str());
    s->fsType = readShort(s->props.get(), "customfstype");
    return 0;
}

void qbfs__closeSettings(QBFSSettings *s)
{
    if (s->logStarted)
        vologsink__uninit();
    s->logStarted = 0;
    if (s->props) {
        VoRef<VoProperties> cur;
        // Cleared only when the global properties are still these, so a replacement installed
        // since is left alone.
        if (VoProperties__getGlobal(cur.out()) == 0 && cur.get() == s->props.get())
            VoProperties__setGlobal(nullptr);
        s->props.reset();
    }
    brreg__closeKey(s->key);
    s->key = nullptr;
}

int qbfs__readStoredToken(VoProperties *props, std::string *out)
{
    char buf[QBFS_TOKEN_MAX + 1];
    if (!props || props->getString("valtoken", buf, sizeof buf) < 0 || !buf[0]) {
        out->clear();
        return 0;
    }
    out->assign(buf);
    // Wipes the token's stack copy once it is in `out`.
    memset(buf, 0, sizeof buf);
    return 1;
}
