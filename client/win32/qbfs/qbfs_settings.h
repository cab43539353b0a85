/* The Drive program's settings and log (log tag "QBFS"): the per-user
 * settings key "SOFTWARE\Quillbox\qbfs" installed as the process-wide
 * properties (read-only in the child states 3-6), the user folder
 * ("userdir") that holds the log, the log file chosen by state, the socket
 * layer's vectored-send setting, "installdir" and "customfstype", and the
 * stored session token ("valtoken"), which is never logged.
 *
 * Threads: everything here runs on the main thread at start-up, after a
 * mount and at the end. */
#ifndef CLIENT_WIN32_QBFS_QBFS_SETTINGS_H
#define CLIENT_WIN32_QBFS_QBFS_SETTINGS_H

#include <string>

#include "client/win32/qbfs/qbfs_cmdline.h"
#include "core/voproperties.h"
#include "platform/registry.h"

#define QBFS_SETTINGS_KEY "SOFTWARE\\Quillbox\\qbfs"
#define QBFS_LOG_PATH_MAX 1024 /* bytes of the log file's path */

struct QBFSSettings {
    brreg_key_s *key = nullptr;
    VoRef<VoProperties> props;     /* also installed process-wide */
    std::string userdir;
    std::string logPath;           /* empty when no log was started */
    std::string fsType;            /* "customfstype", empty when unset */
    int logStarted = 0;
};

/* Opens the key and installs the properties, then sets up the user
 * folder, the log, the vectored-send setting, "installdir" (the folder of
 * `programPath`, written only when it differs from the stored one) and
 * reads "customfstype". In states 1 and 2 a
 * "multidrive" value beginning with '1' makes the state 2. 0; the store's
 * code when the key cannot be opened (BRERR_BUSY when another process held
 * the store past its bound), BRERR_NOMEM when the properties could not be
 * made (the rest is then skipped). A
 * user folder that cannot be made is reported on standard error and in the
 * log, and start-up goes on. */
int qbfs__setupSettings(QBFSOptions *opts, QBFSSettings *s, const char *programPath);
/* Stops the log, removes the process-wide properties and closes the key. */
void qbfs__closeSettings(QBFSSettings *s);

/* The log file's name within the user folder by state: "qbfs.log",
 * "qbfs_<dev>_<svc>.log", "qbfs_<dev>.log" or "qbfs_justshares.log"; the
 * ids with '/', '\' and control bytes replaced by '_'. */
std::string qbfs__logName(const QBFSOptions &opts);

/* The stored token: 1 and the text, 0 when absent or empty. */
int qbfs__readStoredToken(VoProperties *props, std::string *out);

#endif
