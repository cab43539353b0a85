/* The import task (log tag "IMPORT"): copies the files of its source -
 * local folders given as file URLs, or service folders given as product
 * URIs - into one destination folder of the user's storage service. A run
 * makes two passes over every source URI: prepare counts the files and
 * bytes to send, perform sends them one at a time (local files through
 * zeimport__importLocalFile, service files through the copy engine).
 *
 * Local walks never follow a symbolic link, never open a FIFO, socket or
 * device (each is counted as skipped), record an entry whose path is
 * longer than Linux allows (4,096 bytes) as that entry's error and go on,
 * stop entering folders at depth ZEIMPORTTASK_MAX_DEPTH (the folder is
 * recorded as an error), pass over names beginning with ".ze" or ".."
 * below the root, and never enter the application's own data folders
 * (logs, maps, settings), even when the user imports the whole home
 * folder. Names that are not valid UTF-8 are
 * converted (zeimport__toServiceName) before they reach a service call.
 * The local walk is in zeimportlocal.cc, the service walk in zeimportwalk.cc.
 * Map keys of walked paths are zeimport__fileMapID (client/zeimport/zeimport.h).
 *
 * The auto-import task is an import task with a file map: it answers
 * shouldTransfer and createFolder itself and reuses the walks; the walk
 * state below is protected for it.
 *
 * Threads: a run happens on the task queue's thread. Any thread may ask for
 * the progress or cancel; the current-file fields and the progress object
 * are written and read under the task lock (the counters the transfer
 * writes are single aligned words read with atomic loads). */
#ifndef CLIENT_ZEIMPORT_ZEIMPORTTASK_H
#define CLIENT_ZEIMPORT_ZEIMPORTTASK_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/zeimport/zeclienttask.h"
#include "client/zeimport/zeimport.h"
#include "client/zeimport/zeimportfailure.h"
#include "client/zeimport/zeimportjournal.h"
#include "core/brfs.h"
#include "net/voqburi.h"

/* Walk depths that keep a folder ID (0-63); a local folder at the last
 * depth is not entered. */
#define ZEIMPORTTASK_DEPTHS 64
#define ZEIMPORTTASK_MAX_DEPTH (ZEIMPORTTASK_DEPTHS - 1)
/* Defaults of the settings read at construction. */
#define ZEIMPORTTASK_MAX_NOSPACE_ERRORS 10
#define ZEIMPORTTASK_MIN_RETRY_FILE_SIZE 10485760LL
#define ZEIMPORTTASK_MIN_RETRY_FREE_SPACE 10485760LL
/* A folder the service refused with a temporary fault (607, 608) is asked
 * for this many times in all, this long apart, before it is an error. */
#define ZEIMPORTTASK_FOLDER_TRIES ZEIMPORTFAILURE_FOLDER_TRIES /* zeimportfailure__judge's */
#define ZEIMPORTTASK_FOLDER_RETRY_MS 1000

/* Local files are handled ahead of their turn so that the waits for the
 * service's answers overlap instead of following one another (over a link
 * of 50 ms a round trip costs more than sending a small file's bytes):
 * once files of the run have been stored and recorded after long waits
 * (ZEIMPORTTASK_EARLY_WAIT_MS), their records are asked for ("createFile")
 * in the walk's order, and their content goes
 * in that order, one file's bytes at a time, while the files before them
 * still wait for their uploads' answers. Each waiting call holds a kept
 * connection of the pool. Every outcome is applied at the file's turn, in
 * the walk's order, as if the files went one after another; a run that
 * stops removes again what the files behind the stop had made.
 *   RECORDS_AHEAD  "createFile" calls waiting for their answers at once;
 *   ANSWERS_AHEAD  uploads waiting for their answers at once;
 *   LOOKAHEAD      files queued between two entries of the walk: those
 *                  that wait for either, and no more. */
#define ZEIMPORTTASK_RECORDS_AHEAD 4
#define ZEIMPORTTASK_ANSWERS_AHEAD 4
#define ZEIMPORTTASK_LOOKAHEAD (ZEIMPORTTASK_RECORDS_AHEAD + ZEIMPORTTASK_ANSWERS_AHEAD)
/* Records and content go early only once the service's answers are seen
 * to be slow: the turns of EARLY_SLOW_TURNS stored files or made folders
 * in a row each waited at least EARLY_WAIT_MS (by brtime__getTicks; one
 * turn alone may have opened its connections), the last of them a stored
 * file's. From a near service the answers come about as soon as the next
 * file could go, and overlapping them only adds calls it must serve at
 * once. Over 50 ms, counting the folder made before the first file let
 * the second go early, and 200 files of 1 MiB took 0.3 s less. */
#define ZEIMPORTTASK_EARLY_WAIT_MS 20
#define ZEIMPORTTASK_EARLY_SLOW_TURNS 2
/* Service names a run remembers the local holders of (madeNames_). */
#define ZEIMPORTTASK_NAMES_MAX 100000

/* shouldTransfer kinds. */
enum ZeImportTransferKind {
    ZEIMPORTTASK_ASK = 1,    /* is the file to be sent? */
    ZEIMPORTTASK_RECORD = 2, /* it was sent (or the folder exists) */
};

/* shouldTransfer's answers to ZEIMPORTTASK_ASK. */
enum ZeImportTransferAnswer {
    ZEIMPORTTASK_SKIP = 0,
    ZEIMPORTTASK_SEND = 1,
    /* Send it: it was sent before and has changed since, so its record on
     * the service (same name, same folder) takes the new content
     * (ZEIMPORT_FLAG_REPLACE). */
    ZEIMPORTTASK_SEND_REPLACE = 2,
};

/* Error masks of the task's error list and mask. */
enum ZeImportErrorMask {
    ZEIMPORTTASK_ERR_FILE = 0x01,     /* one file or folder failed */
    ZEIMPORTTASK_ERR_NOSPACE = 0x02,  /* the service ran out of space */
    ZEIMPORTTASK_ERR_NOCONN = 0x04,   /* no connection */
    ZEIMPORTTASK_ERR_NOSERVICE = 0x08,/* the destination service is gone */
    ZEIMPORTTASK_ERR_NOTAUTH = 0x10,  /* not signed in or not allowed */
    ZEIMPORTTASK_ERR_SOURCE = 0x20,   /* a source URI could not be walked */
    ZEIMPORTTASK_ERR_DATAFULL = 0x40, /* the task's own data could not be written */
    ZEIMPORTTASK_ERR_NAME = 0x80,     /* the service refused the file's name */
    ZEIMPORTTASK_ERR_CHANGED = 0x100, /* the local file changed while it was sent */
    ZEIMPORTTASK_ERR_UNREADABLE = 0x200, /* a local file or folder could not be read */
};

/* The walks' answers (as the directory walk of core/brfs.h reads them). */
enum ZeImportWalkAnswer {
    ZEIMPORTTASK_WALK_ON = 0,
    ZEIMPORTTASK_WALK_STOP = 1,
    ZEIMPORTTASK_WALK_SKIP = 2,
};

/* The two passes of a run. */
enum ZeImportPass {
    ZEIMPORTTASK_PREPARE = 0,
    ZEIMPORTTASK_PERFORM = 1,
};

struct ZeServiceWalk;
struct IVoVFSFile;

class ZeClientImportTask : public ZeClientTask {
public:
    /* Made by ZeClientImportTask__new (vo__make). Reads the three
     * "import.*" settings and narrows the media bits by the source's class.
     * BRERR_NOMEM. */
    int init(const char *id, int cls, int flags, IZeClientTaskReference *source, IVoURI *dest);

    /* ZECLIENTTASK_PENDING, _PREPARING, _RUNNING, _FINISHED:
     * tick(ZECLIENTTASK_TICK_BEFORE_RUN), prepare, perform,
     * tick(ZECLIENTTASK_TICK_AFTER_RUN), progress timestamp;
     * ZECLIENTTASK_CANCELING, _CANCELED: ZECLIENTTASK_CANCELED;
     * ZECLIENTTASK_UNNAMED: nothing. 0. `valtoken` NULL: the service cache's. */
    int run(const char *valtoken) override;
    /* Refreshes the percentages (each at most 100), then a copy. */
    int getTaskProgress(IZeClientTaskProgress **out) override;

    /* ZEIMPORTTASK_ASK: a ZeImportTransferAnswer; here by MIME type against
     * the media bits (NULL mime: send), never ZEIMPORTTASK_SEND_REPLACE.
     * ZEIMPORTTASK_RECORD: 1 here; a kind that keeps a record of what it
     * sent answers a negative code when it could not keep it, after
     * stopping the run (stopRun). */
    virtual int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                               int64_t size);
    /* Makes the service folder `name` for walk depth `depth` ("createFile"
     * type 1; an existing one, fault 808, is looked up with "getFile") and
     * keeps its ID for that depth. 0; a local failure's code; minus the
     * service's fault code; BRERR_NOENT when the reply has no "fileid";
     * BRERR_RANGE for a depth outside 0-63. */
    virtual int createFolder(int depth, const char *fileID, const char *name, int64_t mtime,
                             int64_t ctime);
    /* The service file ID an entry at `depth` goes into. */
    std::string getParentID(int depth);
    /* 1 go on, 0 stop, for a failed file of `size` bytes whose failure
     * `code` came at `stage` (a ZeImportStage; a record's by default); *mask
     * gets the error's mask. The meaning is zeimportfailure__judge's: a
     * stop with a reason stops the run with it (stopRun); a stop without
     * one (a refusal every later file would meet) ends the run as well
     * (runEnded), and in both the files not tried are counted as not sent.
     * Out-of-space failures of single files stop once there were too many
     * or the files or the space left are too small. A local file that
     * kept changing while it was sent (BRERR_CHANGED) is that file's error
     * (ZEIMPORTTASK_ERR_CHANGED): the run goes on. In a run stopped
     * because the task's own data could not be written, every failure is
     * that. */
    int classifyError(int code, int64_t size, int *mask);
    int classifyFailure(int stage, int code, int64_t size, int *mask);
    /* Whether the run ends before its other files: stopped with a reason,
     * or by a refusal of the service (classifyFailure). */
    bool runEnded() { return runStopped() || refused_; }

    /* Where runs keep the journal of the records they make before their
     * content (client/zeimport/zeimportjournal.h): in `folder`, NULL for
     * the private data folder. ZeClientImportTask__new and the
     * auto-import's keep it in the private data folder; a task made
     * otherwise keeps none until told. Call it between runs. */
    void setJournalFolder(const char *folder);

    int maxNoSpaceErrors() const { return maxNoSpace_; }
    int64_t minRetryFileSize() const { return minRetrySize_; }
    int64_t minRetryFreeSpace() const { return minRetryFree_; }

protected:
    /* The shared part of init, for this kind and the auto-import task. */
    int initImport(const char *id, int type, int cls, int flags, IZeClientTaskReference *source,
                   IVoURI *dest);
    int prepare();
    int perform();
    /* Walks one source URI for a pass (other schemes than "file" and
     * product URIs are passed over): the walk's result. A source that
     * cannot be walked is logged and, while sending, recorded with
     * ZEIMPORTTASK_ERR_SOURCE. */
    int walkSource(int pass, IVoURI *uri);
    /* Whether the record `recordID` that holds the service name of the
     * local file `path` (map key `key`) may take that file's content: 0
     * yes; BRERR_EXISTS when it is another local file's, with that file
     * (when known) left in takenBy_. Here always 0. */
    virtual int mayReplace(const char *path, const char *key, const char *recordID);
    /* Walks one local folder (or file) for a pass: the directory walk's
     * result (BRERR_NOSPACE, recorded, when a path below it does not fit). */
    int walkLocal(int pass, const char *path);
    /* Walks one service folder through the file-system registry of the
     * root object (zeimportwalk.cc): 0 once walked; BRERR_NOENT without a
     * root object, BRERR_NOTIMPL without a registry, or the failure to
     * fetch the folder. */
    int walkService(int pass, IVoQBURI *uri);
    /* One entry of a local walk: a ZeImportWalkAnswer. */
    virtual int onLocalEntry(int pass, const char *path, brfs_stat_s *st, int kind,
                             brfs_walker *w);
    /* A local file met by perform's walk, waiting for its turn. */
    struct AheadFile {
        ZeClientImportTask *task;
        std::string path;
        brfs_stat_s st;
        int depth;
        int ask;           /* shouldTransfer's answer */
        int started;       /* what ZeImportFile::startLocal answered */
        const char *mime;
        char key[ZEIMPORT_MAPID_MAX];
        std::string parent;
        ZeTransferRequest req;
        /* The transfer's progress while it is not the file's turn; from its
         * turn on, the task's current-file fields (importOne). */
        int64_t sent;
        int state;
        ZeImportFile file; /* abandoned when it goes before its turn */
        /* The holder of its service name when nameStillHeld: it is listed
         * so at its turn, the service not asked. */
        VoRef<IVoURI> heldBy;
    };
    /* Whether the file's service name is still another local file's, as
     * a run before found it (that file into *holder): the file is then
     * its name's error again without a call. Here never. */
    virtual bool nameStillHeld(const AheadFile &f, VoRef<IVoURI> *holder) { return false; }
    /* The file met its name held by the local file in takenBy_ (asked of
     * the service this run). Here nothing. */
    virtual void nameTaken(const AheadFile &f) {}
    /* A file stored: its service name is its (madeNames_). */
    void noteName(const AheadFile &f);
    /* For a file whose name was taken: whether a local file of the task
     * holds it (known before its turn, met by the transfer, or stored by
     * this run), that file in takenBy_. */
    bool nameHolder(const AheadFile &f);
    /* perform's work on one local file: asks whether it is to be sent,
     * has its record asked for and queues it, then gives the files more
     * than ZEIMPORTTASK_LOOKAHEAD ahead of it their turn (importOne). A
     * ZeImportWalkAnswer; on a stop the queue is abandoned. */
    int queueFile(const char *path, brfs_stat_s *st, int depth);
    /* The queued files' "createFile" calls waiting for their answers. */
    int recordsAsked() const;
    /* Reads the answers of the oldest "createFile" calls of the queue until
     * at most `most` wait. */
    void awaitRecords(int most);
    /* Once the service is seen to be slow (goEarly_), asks for the records
     * of queued files not yet asked for, in the walk's order, while fewer
     * than ZEIMPORTTASK_RECORDS_AHEAD wait for answers; with `wait` the
     * oldest answers are read to make room, else it stops there. The
     * calls that fit go out together (ZeImportFile::askRecords). */
    void askRecords(bool wait);
    /* Whether f's record could take the name of one of the n files of
     * `batch` (the same folder, the same name without regard to case). */
    static bool nameInBatch(const AheadFile &f, const AheadFile *const *batch, int n);
    /* Sends the content of queued files ahead of their turn (see
     * ZEIMPORTTASK_LOOKAHEAD), in order, while fewer than
     * ZEIMPORTTASK_ANSWERS_AHEAD uploads wait for answers; it stops at the
     * first file that cannot go early (its record not answered - unless
     * `wait`, when it is awaited -, no room for it in the service's free
     * space as the cache knows it, a file that is no plain upload) and
     * after a failure, which may stop the run at its turn. */
    void sendEarly(bool wait);
    /* Gives the queued files their turn, in order, each followed by
     * sendEarly, until `keep` are left (0: every one, before any other
     * entry of the walk is handled and at its end): the walk's answer; on
     * a stop the rest is abandoned. */
    int sendAhead(size_t keep);
    /* Whether a file queued behind the current one made the record
     * `recordID` by its early "createFile": records asked for together
     * reach the service in any order, so a name two local files meet on
     * may go to the later one. BRERR_EXISTS then, with that file in
     * takenBy_: the record is its, never replaced; else 0. */
    int heldAhead(const char *recordID);
    /* Abandons the queued files (a stopped walk): records asked for them
     * are removed from the service (unless it went silent: the journal
     * keeps them then); none is counted. Unless the run was canceled, a
     * file whose content went early and whose answer is in is finished
     * instead: answered 2xx, it is kept, counted and recorded
     * (keepAnswered), as it is stored whole. */
    void dropAhead();
    void keepAnswered(AheadFile &f);
    /* Opens the run's journal and clears what runs before left in the
     * destination (zeimport__clearLeftoverRecords), before the walk. A
     * journal that is not the user's alone stops the run with
     * ZECLIENTTASK_STOP_DATAFAILED (listed with ZEIMPORTTASK_ERR_DATAFULL):
     * nothing is sent. */
    void clearLeftovers();
    /* One queued file's turn: a ZeImportWalkAnswer. */
    int importOne(AheadFile &f);
    /* perform's work on one folder before its contents. */
    int mirrorFolder(const char *path, brfs_stat_s *st, brfs_walker *w);
    /* An entry `name` of `folder` whose path is longer than a path can be:
     * recorded as its own error while sending (the walk goes on). */
    int pathTooLong(int pass, const char *folder, const char *name);
    /* Whether `path` is one of the application's own data folders (found
     * by findOwnFolders at the start of each pass). */
    bool isOwnFolder(const char *path);
    void findOwnFolders();
    /* A name passed over below a walk's root: ".ze*" (the application's
     * own files) and "..*". */
    static bool isSkippedName(const char *name)
    {
        return name[0] == '.' && (name[1] == '.' || (name[1] == 'z' && name[2] == 'e'));
    }
    /* The current file's fields around one transfer (under the task lock). */
    void beginFile(IVoURI *uri, int64_t size);
    void endFile(int64_t size);
    /* A failed file or folder: classified (at `stage`) and recorded. `goOn`
     * is the answer when the walk survives it; else ZEIMPORTTASK_WALK_STOP. */
    int recordFailure(int rc, int64_t size, IVoURI *uri, int goOn,
                      int stage = ZEIMPORTFAILURE_RECORD);
    /* The service walk (zeimportwalk.cc): one folder or file and what lies
     * below it, and one entry. ZeImportWalkAnswer values. */
    int walkServiceLevel(ZeServiceWalk &k, IVoVFSFile *f, int depth, std::string &path);
    virtual int onServiceEntry(ZeServiceWalk &k, IVoVFSFile *f, bool folder, bool pre, int depth,
                               const std::string &path);
    int copyOne(ZeServiceWalk &k, IVoVFSFile *f, int depth, const std::string &path);
    /* Copies one service file into the folder for `depth`: 0 (also for an
     * exact match under ZECLIENTTASK_FLAG_CHECK_SERVICE), BRERR_INVAL when a
     * file system or folder is missing, else the copy engine's failure.
     * `replace` (the answer ZEIMPORTTASK_SEND_REPLACE): a file of that name
     * in the folder takes the new content (VOVFS2COPY_FLAG_REPLACE). */
    int copyFile(ZeServiceWalk &k, IVoVFSFile *f, int depth, int64_t mtime, int64_t size,
                 bool replace);
    /* Sets or clears (NULL) the folder ID of a depth. */
    void setFolderID(int depth, const char *id);
    /* The destination's device or service ID ("" without a destination). */
    const char *destDevice() const;
    const char *destService() const;

    /* Walk state: written by the run on the queue thread only. */
    VoRef<IVoQBURI> runDest_; /* the destination, refreshed by each run */
    std::string valtoken_;    /* the run's */
    bool haveValtoken_ = false;
    std::string folderIDs_[ZEIMPORTTASK_DEPTHS];
    /* The file of the walk: the service record its content went into
     * (ZEIMPORT_ID_MAX bytes, "" when none), and the local file holding
     * the name it needed (see mayReplace). */
    char recordID_[ZEIMPORT_ID_MAX] = "";
    VoRef<IVoURI> takenBy_;
    bool haveFolderID_[ZEIMPORTTASK_DEPTHS] = {};
    int noSpaceCount_ = 0;
    /* The run ended at a refusal of the service without a stop reason of
     * its own (classifyFailure); reset by each run. */
    bool refused_ = false;
    int maxNoSpace_ = ZEIMPORTTASK_MAX_NOSPACE_ERRORS;
    int64_t minRetrySize_ = ZEIMPORTTASK_MIN_RETRY_FILE_SIZE;
    int64_t minRetryFree_ = ZEIMPORTTASK_MIN_RETRY_FREE_SPACE;
    /* Written by the transfer, read by any thread. */
    int64_t curSize_ = 0;
    int64_t curSent_ = 0;
    int progressState_ = ZECLIENTTASK_PROGRESS_PARSING;
    /* Files of perform's local walk waiting for their turn, oldest first
     * (at most ZEIMPORTTASK_LOOKAHEAD between two entries of the walk);
     * empty outside a walk. */
    std::deque<std::unique_ptr<AheadFile>> ahead_;
    /* Stored files and made folders in a row of this run whose turn
     * waited ZEIMPORTTASK_EARLY_WAIT_MS or more; once a stored file makes
     * them ZEIMPORTTASK_EARLY_SLOW_TURNS, files may go early. */
    int slowTurns_ = 0;
    bool goEarly_ = false;
    /* The journal (open during perform when journalOn_) and the run's
     * word that the service went silent (ZeTransferRequest's). */
    /* Service names this run's files took ("parent/name" -> local path,
     * at most ZEIMPORTTASK_NAMES_MAX), and the name errors it listed
     * again without a call (nameStillHeld). */
    std::unordered_map<std::string, std::string> madeNames_;
    int settledNames_ = 0;
    bool journalOn_ = false;
    std::string journalFolder_; /* "" for the private data folder */
    ZeImportJournal journal_;
    int serviceGone_ = 0;
    /* (device, inode) of the application's own data folders, never walked. */
    std::vector<std::pair<uint64_t, uint64_t>> ownFolders_;

private:
    friend struct ZeImportLocalWalk;
};

/* 0 and a new pending import task (one reference), or BRERR_NOMEM. */
int ZeClientImportTask__new(ZeClientTask **out, const char *id, int cls, int flags,
                            IZeClientTaskReference *source, IVoURI *dest);

/* The folder name for the root of a volume: the label of the volume
 * mounted at `mountPoint`, found through `mountInfo` (the form of
 * /proc/self/mountinfo, octal escapes undone) and the links of `labelDir`
 * (the form of /dev/disk/by-label, "\x20" escapes undone); "ROOT" when
 * either cannot be read or names none. Always a terminated text in out. */
void zeimporttask__volumeLabel(const char *mountPoint, const char *mountInfo, const char *labelDir,
                               char *out, int size);

#endif
