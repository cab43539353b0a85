/* The drive-process manager of the backup application (log tags "QBFSMGR"
 * and "QBFS"): shows the signed-in user's storage as drives by running the
 * drive program (client/win32/qbfs) as child processes, one per mount, on
 * drive letters (mount folders, platform/dokanze.h). It decides from the
 * drive settings and the session token which mounts exist, starts them,
 * stops them, answers which letters are free and opens the single drive.
 *
 * Settings: the drive program's own key "SOFTWARE\Quillbox\qbfs" ("showdrive",
 * "multidrive", "show.filessharedwithme", "drive.letter"), read on every
 * question and written by the setters as "1"/"0" and one upper-case letter.
 *
 * Mount records: 0 the single drive of all services, 1 the folders shared
 * with the user, 2 to 63 one drive per online service; a record is in use
 * while its process id is not 0.
 *
 * Children: each gets its arguments as an array (no shell) and the session
 * token through an inherited pipe (--valtoken-fd), never on its command
 * line, in its environment or in a log line. Each child has a reaper thread
 * that collects its exit status as soon as it ends, so no child is ever
 * left a zombie; a child that ended on its own has its record freed at the
 * manager's next call. Stopping a mount posts QBFS_WM_QUIT to the child's
 * window, tests up to QBFSMGR_QUIT_TESTS times, QBFSMGR_QUIT_PAUSE_MS
 * apart, whether its drive has gone, then waits for the process to end,
 * sends SIGTERM and at last SIGKILL to a child that will not end, and
 * detaches a mount left on its folder: nothing outlives a stop.
 *
 * Threads: every method runs on the caller's (main) thread, which alone
 * touches the records and the settings; the token is guarded by the
 * manager's lock, because it is copied out before children start. The
 * reaper threads only wait for their child and touch nothing else. A stop
 * blocks the caller for up to about 5 s per mount (more for one that must
 * be killed). */
#ifndef WIN2_QBFSMANAGER_H
#define WIN2_QBFSMANAGER_H

#include <string>
#include <thread>

#include "client/win32/qbfs/qbfsdrives.h"
#include "core/brthread.h"
#include "core/vomap.h"
#include "core/voproperties.h"
#include "platform/registry.h"

#define QBFSMGR_RECORDS 64          /* mount records */
#define QBFSMGR_SINGLE 0            /* record of the single drive */
#define QBFSMGR_SHARES 1            /* record of the shared-with-me drive */
#define QBFSMGR_FIRST_SERVICE 2     /* first record of a service drive */
#define QBFSMGR_QUIT_TESTS 25       /* tests whether a told drive has gone */
#define QBFSMGR_QUIT_PAUSE_MS 200   /* between those tests */
#define QBFSMGR_EXIT_WAIT_MS 5000   /* wait for a child to end after quit or SIGTERM */
#define QBFSMGR_LETTERS_SIZE 24     /* the letters D to Z and a terminator */
#define QBFSMGR_CALL_TIMEOUT_MS 30000 /* connect, write and read of "listServices" */
#define QBFSMGR_DEFAULT_LETTER 'P'

class QBFSManager final : public IVoObj {
public:
    QBFSManager() = default;
    QBFSManager(const QBFSManager &) = delete;
    QBFSManager &operator=(const QBFSManager &) = delete;

    /* Opens (or creates) the drive settings key; when it cannot be opened
     * the process-wide properties are used instead. `program` is the drive
     * program to start (NULL: "qbfs" in the folder of the running program);
     * `apiUrl` the secure service API URL for "listServices", which
     * carries the token (NULL: the secure address of the settings
     * "svcurl" and "svcurlsecure", core/vosecureurl.h). 0; BRERR_NOMEM; BRERR_NOENT when
     * neither the key nor process-wide properties exist; BRERR_INVAL when no
     * program is given and the running program's folder cannot be found. */
    int init(const char *program, const char *apiUrl);

    VOOBJ_REFCOUNT_IMPL();
    /* Answers only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;

    /* The flags: 1 when the value begins with '1', 'T', 'Y', 't' or 'y';
     * 0 when absent or without settings. */
    int isDriveEnabled();
    int isMultiDrive();
    int isShowSharedWithMe();
    /* "drive.letter"'s first character, QBFSMGR_DEFAULT_LETTER when absent,
     * 0 without settings. */
    int getFirstDriveLetter();
    /* The letters 'D' to 'Z', in order, that are free or held by one of
     * the manager's own mounts, as text without separators. Its length;
     * BRERR_NOSPACE when `size` is too small (QBFSMGR_LETTERS_SIZE always does). */
    int getAvailableDriveLetters(char *buf, int size);

    /* A new session token (NULL: none). The same token as the kept one
     * changes nothing; another one stops every mount and, with a token and
     * drives enabled, starts them again. 0, or the start's failure. */
    int setValtoken(const char *token);
    /* Each stores the flag when it differs from the stored one, stops every
     * mount and starts them again when drives are enabled. 0 (also when
     * nothing changed); the store's failure (nothing else is done then). */
    int setDriveEnabled(int flag);
    int setMultiDrive(int flag);
    /* As above, but only the shared-with-me mount is stopped, and started
     * again when drives are enabled, multi-drive is on and the flag set. */
    int setShowSharedWithMe(int flag);
    /* The letter is upper-cased; BRERR_INVAL for anything but a letter. */
    int setFirstDriveLetter(int letter);
    /* Stops every mount and starts them again when drives are enabled. */
    int reloadDrives();
    /* Drops the token and stops every mount. */
    int signOut();
    /* Opens the single drive's folder with the desktop's opener (xdg-open)
     * when drives are enabled and multi-drive is off. 0; BRERR_NOENT when that
     * drive is not mounted; BRERR_FAULT when the opener cannot start. */
    int openDrive();

    /* Starts the mounts the settings ask for. 0; BRERR_NOTAUTH without a
     * token. A failing "listServices" starts no service drive (its failure is
     * answered once the other mounts are started). */
    int startDrives();
    /* Mounts one listed service when its "type" begins with "xze:plugfs" and
     * its "online" value is true, in the first free record from
     * QBFSMGR_FIRST_SERVICE. 0 (also when it is not mounted); errors of
     * spawnDrive. */
    int mountService(IVoMap *service);
    /* Starts the drive of `service` (NULL for records 0 and 1) into record
     * `index` on the first free letter. 0 (also when no letter is free:
     * nothing starts); BRERR_NOTAUTH without a token; BRERR_INVAL for a bad index;
     * BRERR_FAULT when the process cannot start (the record stays free). */
    int spawnDrive(IVoMap *service, int index);
    /* The first free letter from "drive.letter" (upper-cased; from 'D' when
     * it is not 'D' to 'Z'), going on at 'D' after 'Z', each letter once; 0 when none.
     * A letter is free when its mount folder holds no mount and no record
     * in use holds it. */
    int findFreeDriveLetter();
    /* Stops the mount of record `index` (see above) and clears the record. 0;
     * BRERR_INVAL for a bad index. */
    int stopDrive(int index);
    /* stopDrive on every record in order. */
    int stopAllDrives();

    /* Record `index` as it is now (for the application's status and tests). */
    const QBFSMountRecord &record(int index) const;

private:
    ~QBFSManager();
    struct Slot {
        QBFSMountRecord rec;
        int pidfd = -1;     /* refers to the child even once reaped */
        std::thread reaper; /* collects the child's exit status */
    };
    VoProperties *settings() const;
    int readFlag(const char *name);
    int storeFlag(const char *name, int flag, int *changed);
    std::string tokenCopy();
    bool letterHeld(int letter) const;
    void sweepEnded();
    void finish(Slot &s);

    brmutex_s *lock_ = nullptr;   /* guards token_ */
    std::string token_;           /* empty: none */
    brreg_key_s *key_ = nullptr;
    VoRef<VoProperties> props_;
    std::string program_, workdir_, apiUrl_;
    Slot slots_[QBFSMGR_RECORDS];
};

/* Makes a manager (see QBFSManager::init): 0 and the caller's reference. */
int QBFSManager__new(QBFSManager **out, const char *program, const char *apiUrl);

#endif
