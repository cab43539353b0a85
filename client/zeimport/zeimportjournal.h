/* The import journal (log tag "IMPORT"): the service records an import
 * makes for files whose content has not gone in yet. A record is made
 * ("createFile") before its content is sent; a run killed, stopped, or cut
 * off from the service in between would leave it on the service as an
 * empty file, and a later run would meet its name taken ("File Exists")
 * and keep it empty for good. So each record is written here before its
 * "createFile" is sent, its ID once the answer names it, and forgotten
 * once its content is in or the record removed again. The next run of an
 * import into that service removes the records whose IDs it knows before
 * it walks (and keeps the rows whose removal fails, for the run after),
 * and a file that meets its own name taken by a record whose answer never
 * came fills that record (see ZeTransferRequest's journal).
 *
 * One SQLite database per user, "QBImportJournal.db" in the private data
 * folder (qbfilemap__folder), shared by every process of the user; values
 * are bound, never spliced into SQL. It is written ahead (WAL, synchronous
 * NORMAL): a row is the system's once its write returned, so a killed
 * process loses none, and three writes a file cost no flush; a machine
 * that loses power may lose the last rows, never the database. A journal
 * found in the older rollback form is read as it is and turned to WAL.
 *
 * Its rows tell the run which service records to fill or remove, so only
 * the user may write it: before SQLite opens it, the folder must be the
 * user's (owned by the process's user, no access for group or others, no
 * symbolic link), and so must the database and its "-wal", "-shm" and
 * "-journal" files where they exist (regular files, owned by the user,
 * no access for group or others). A new database is made 0600; SQLite
 * gives the files beside it the database's mode.
 *
 * Each row names the run that wrote it (its process, by ID and start time
 * from /proc/<pid>/stat, and a number unique in the process): rows of a
 * run that is still going (an open journal of a live process) are never
 * taken by another run; the rows of a process that is gone, or whose ID
 * now belongs to a process started at another time, are.
 *
 * A journal that cannot be opened or written leaves the import as it was
 * without one (a log line says so): the journal is a help, never a reason
 * for a file to fail. A journal that is not the user's alone is refused
 * (BRERR_NOTAUTH), and its task stops the run (the task's own data). One
 * thread at a time uses one journal (the run's queue thread); processes
 * share the file under SQLite's locking. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORTJOURNAL_H
#define CLIENT_ZEIMPORT_ZEIMPORTJOURNAL_H

#include <stdint.h>

#include <string>
#include <vector>

struct sqlite3;

#define ZEIMPORTJOURNAL_FILE "QBImportJournal.db"
/* Rows one run takes over from the runs before it, at most. */
#define ZEIMPORTJOURNAL_TAKE_MAX 1000
/* Busy time-out while another process writes the journal (ms). */
#define ZEIMPORTJOURNAL_BUSY_MS 10000

/* One record left by a run that is over. */
struct ZeImportJournalEntry {
    int64_t row = 0;
    std::string parent; /* the "parentid" asked for ("" for none) */
    std::string name;   /* the "filename" asked for */
    std::string path;   /* the local file */
    std::string record; /* the record's ID; "" when the answer never came */
};

class ZeImportJournal {
public:
    ZeImportJournal() = default;
    ~ZeImportJournal() { close(); }
    ZeImportJournal(const ZeImportJournal &) = delete;
    ZeImportJournal &operator=(const ZeImportJournal &) = delete;

    /* Opens (or makes) the journal in `folder` (NULL: the private data
     * folder) for one run. 0; BRERR_INVAL when one is open already;
     * BRERR_NOTAUTH when the folder or a file of the journal is not the
     * user's alone (nothing is opened, and no file changed, a missing
     * database aside); BRERR_UNSPECIFIED when it cannot be opened. */
    int open(const char *folder = nullptr);
    void close();
    bool isOpen() const { return db_ != nullptr; }

    /* Writes a record about to be asked for: its row (> 0), or a negative
     * code (BRERR_INVAL without a journal or with a missing text,
     * BRERR_NOSPACE for a full disk, BRERR_IO otherwise). */
    int64_t note(const char *device, const char *service, const char *parent, const char *name,
                 const char *path);
    /* The record's ID, once the answer named it. 0 or as note. */
    int setRecord(int64_t row, const char *recordID);
    /* The record is filled or gone: the row goes. 0 or as note. */
    int forget(int64_t row);

    /* The rows of (device, service) that runs now over left, oldest first,
     * at most `most`: 0 and *out, or BRERR_INVAL / BRERR_IO. */
    int leftovers(const char *device, const char *service, int most,
                  std::vector<ZeImportJournalEntry> *out);
    /* A row a run now over left for this very record request (device,
     * service, parent, name and local path): 0 and *out, BRERR_NOENT when
     * there is none, BRERR_INVAL without a journal. */
    int findLeftover(const char *device, const char *service, const char *parent, const char *name,
                     const char *path, ZeImportJournalEntry *out);

    /* Forgets the rows runs now over left for this record request
     * without a record ID (its name was found free since: they made no
     * record that lasted). 0 or as note. */
    int forgetUnanswered(const char *device, const char *service, const char *parent,
                         const char *name, const char *path);

    const char *path() const { return path_.c_str(); }

private:
    /* Whether the run that wrote `owner` is over. */
    bool ownerGone(const std::string &owner) const;
    int write(const char *sql, const char *const *texts, int count, int64_t row, int64_t *newRow);

    sqlite3 *db_ = nullptr;
    std::string path_;
    std::string owner_; /* "pid:start:number" of this run */
    uint64_t number_ = 0;
};

#endif
