/* The import journal; see zeimportjournal.h. */
#include "client/zeimport/zeimportjournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "client/zeimport/qbfilemap.h"
#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "IMPORT"

namespace {

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS made (row INTEGER PRIMARY KEY, owner TEXT NOT NULL, "
    "device TEXT NOT NULL, service TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL, "
    "path TEXT NOT NULL, record TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS made_place ON made (device, service);";

/* The journals open in this process, by number: their rows are a live
 * run's. */
constinit brmutex_s g_lock{BRMUTEX_PLAIN, "zeimportjournal"};
std::set<uint64_t> *g_open = nullptr; /* under g_lock; made on first use */
uint64_t g_next = 0;                  /* under g_lock */

/* The start time of process `pid` (clock ticks since boot, field 22 of
 * its stat file), or "" when there is no such process. */
std::string startTime(long pid)
{
    char name[64], buf[1024];
    snprintf(name, sizeof name, "/proc/%ld/stat", pid);
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return "";
    buf[n] = 0;
    /* After the command's name, which may hold anything up to its last ')'. */
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    if (!p)
        return "";
    return std::string(p + 1, strcspn(p + 1, " "));
}

/* Whether `st` is a file of the user's alone: owned by the process's
 * user, nothing for group or others, of the kind `type` (S_IFDIR or
 * S_IFREG; a link is neither). */
bool privateEntry(const struct stat &st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() && !(st.st_mode & 077);
}

/* Checks that the journal `db` and its folder `dir` are the user's alone
 * and makes the database (0600) when it is missing: 0, BRERR_NOTAUTH
 * (logged) when they are not, BRERR_UNSPECIFIED when the folder or the
 * database cannot be reached. The folder is checked first: once it is the
 * user's, no other user can put or swap an entry in it. */
int checkPrivate(const std::string &dir, const std::string &db)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return BRERR_UNSPECIFIED;
    std::string what;
    if (!privateEntry(st, S_IFDIR))
        what = dir;
    static const char *const kBeside[] = {"-wal", "-shm", "-journal"};
    for (const char *suffix : kBeside) {
        std::string beside = db + suffix;
        if (what.empty() && (lstat(beside.c_str(), &st) == 0 ? !privateEntry(st, S_IFREG)
                                                             : errno != ENOENT))
            what = beside;
    }
    if (what.empty()) {
        int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != ELOOP)
            return BRERR_UNSPECIFIED;
        if (fd < 0 || fstat(fd, &st) != 0 || !privateEntry(st, S_IFREG))
            what = db;
        if (fd >= 0)
            ::close(fd);
    }
    if (what.empty())
        return 0;
    brlog(TAG, BRLOG_ERROR,
          "Import journal refused: '%s' is not the user's alone (another owner, access for "
          "group or others, or a link)\n",
          what.c_str());
    return BRERR_NOTAUTH;
}

int sqlError(sqlite3 *db, int rc)
{
    brlog(TAG, BRLOG_WARNING, "Import journal: %s\n", db ? sqlite3_errmsg(db) : "closed");
    return (rc & 0xff) == SQLITE_FULL ? BRERR_NOSPACE : BRERR_IO;
}

/* A prepared statement, finalized on every path. */
struct Stmt {
    sqlite3_stmt *st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
};

const char *column(sqlite3_stmt *st, int i)
{
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? (const char *)t : "";
}

} // namespace

int ZeImportJournal::open(const char *folder)
{
    if (db_)
        return BRERR_INVAL;
    char dir[QBFILEMAP_PATH_MAX];
    if (folder)
        snprintf(dir, sizeof dir, "%s", folder);
    else if (qbfilemap__folder(dir, sizeof dir) < 0)
        return BRERR_UNSPECIFIED;
    path_ = std::string(dir) + "/" + ZEIMPORTJOURNAL_FILE;
    int checked = checkPrivate(dir, path_);
    if (checked < 0)
        return checked;
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, ZEIMPORTJOURNAL_BUSY_MS);
        /* A killed process loses nothing the system has been handed; a
         * machine that loses power may lose the last rows, as a run it
         * stops leaves what the journal cannot tell either. In WAL a
         * commit is an append without a flush, and NORMAL never lets a
         * lost power damage the database. A file system without the
         * shared memory WAL needs keeps the rollback form (logged). */
        std::string mode;
        int walRc = sqlite3_exec(
            db_, "PRAGMA journal_mode=WAL;",
            [](void *out, int n, char **values, char **) {
                if (n > 0 && values[0])
                    static_cast<std::string *>(out)->assign(values[0], strnlen(values[0], 16));
                return 0;
            },
            &mode, nullptr);
        if (walRc != SQLITE_OK || mode != "wal")
            brlog(TAG, BRLOG_WARNING, "Import journal [%s] stays in the '%s' form: %s\n",
                  path_.c_str(), mode.c_str(), sqlite3_errmsg(db_));
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        brlog(TAG, BRLOG_WARNING, "Import journal [%s] cannot be opened: %s\n", path_.c_str(),
              db_ ? sqlite3_errmsg(db_) : "no memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return BRERR_UNSPECIFIED;
    }
    {
        BrMutexGuard g(g_lock);
        if (!g_open)
            g_open = new (std::nothrow) std::set<uint64_t>;
        number_ = ++g_next;
        if (g_open)
            g_open->insert(number_);
    }
    owner_ = std::to_string((long)getpid()) + ":" + startTime((long)getpid()) + ":" +
             std::to_string((unsigned long long)number_);
    return 0;
}

void ZeImportJournal::close()
{
    if (!db_)
        return;
    sqlite3_close(db_);
    db_ = nullptr;
    BrMutexGuard g(g_lock);
    if (g_open)
        g_open->erase(number_);
}

bool ZeImportJournal::ownerGone(const std::string &owner) const
{
    long pid = 0;
    char start[32] = "";
    unsigned long long number = 0;
    if (sscanf(owner.c_str(), "%ld:%31[0-9]:%llu", &pid, start, &number) != 3)
        return true; /* no run writes such an owner */
    if (pid == (long)getpid()) {
        BrMutexGuard g(g_lock);
        return !g_open || !g_open->count(number);
    }
    /* Another process: gone when no process of that ID started then. */
    return startTime(pid) != start;
}

int ZeImportJournal::write(const char *sql, const char *const *texts, int count, int64_t row,
                           int64_t *newRow)
{
    if (!db_)
        return BRERR_INVAL;
    Stmt s;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &s.st, nullptr);
    for (int i = 0; rc == SQLITE_OK && i < count; i++)
        rc = texts[i] ? sqlite3_bind_text(s.st, i + 1, texts[i], -1, SQLITE_TRANSIENT)
                      : SQLITE_MISUSE;
    if (rc == SQLITE_OK && row > 0)
        rc = sqlite3_bind_int64(s.st, count + 1, row);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s.st);
    if (rc != SQLITE_DONE)
        return rc == SQLITE_MISUSE ? BRERR_INVAL : sqlError(db_, rc);
    if (newRow)
        *newRow = sqlite3_last_insert_rowid(db_);
    return 0;
}

int64_t ZeImportJournal::note(const char *device, const char *service, const char *parent,
                              const char *name, const char *path)
{
    const char *texts[] = {owner_.c_str(), device, service, parent ? parent : "", name, path};
    int64_t row = 0;
    int rc = write("INSERT INTO made (owner, device, service, parent, name, path) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   texts, 6, 0, &row);
    return rc < 0 ? rc : row;
}

int ZeImportJournal::setRecord(int64_t row, const char *recordID)
{
    const char *texts[] = {recordID};
    return row > 0 ? write("UPDATE made SET record = ? WHERE row = ?", texts, 1, row, nullptr)
                   : BRERR_INVAL;
}

int ZeImportJournal::forget(int64_t row)
{
    return row > 0 ? write("DELETE FROM made WHERE row = ?", nullptr, 0, row, nullptr)
                   : BRERR_INVAL;
}

int ZeImportJournal::leftovers(const char *device, const char *service, int most,
                               std::vector<ZeImportJournalEntry> *out)
{
    if (!db_ || !device || !service || !out)
        return BRERR_INVAL;
    out->clear();
    Stmt s;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT row, owner, parent, name, path, record FROM made "
                                "WHERE device = ? AND service = ? ORDER BY row",
                                -1, &s.st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s.st, 1, device, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s.st, 2, service, -1, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(s.st);
        if (rc != SQLITE_ROW || (int)out->size() >= most)
            break;
        if (!ownerGone(column(s.st, 1)))
            continue;
        ZeImportJournalEntry e;
        e.row = sqlite3_column_int64(s.st, 0);
        e.parent = column(s.st, 2);
        e.name = column(s.st, 3);
        e.path = column(s.st, 4);
        e.record = column(s.st, 5);
        out->push_back(std::move(e));
    }
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : sqlError(db_, rc);
}

int ZeImportJournal::findLeftover(const char *device, const char *service, const char *parent,
                                  const char *name, const char *path, ZeImportJournalEntry *out)
{
    if (!db_ || !device || !service || !name || !path || !out)
        return BRERR_INVAL;
    Stmt s;
    const char *texts[] = {device, service, parent ? parent : "", name, path};
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT row, owner, record FROM made WHERE device = ? AND "
                                "service = ? AND parent = ? AND name = ? AND path = ? ORDER BY row",
                                -1, &s.st, nullptr);
    for (int i = 0; rc == SQLITE_OK && i < 5; i++)
        rc = sqlite3_bind_text(s.st, i + 1, texts[i], -1, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(s.st);
        if (rc != SQLITE_ROW)
            break;
        if (!ownerGone(column(s.st, 1)))
            continue;
        out->row = sqlite3_column_int64(s.st, 0);
        out->parent = texts[2];
        out->name = name;
        out->path = path;
        out->record = column(s.st, 2);
        return 0;
    }
    return BRERR_NOENT;
}

int ZeImportJournal::forgetUnanswered(const char *device, const char *service, const char *parent,
                                     const char *name, const char *path)
{
    ZeImportJournalEntry e;
    int rc = 0;
    /* Each pass forgets one; a row with an ID ends it (a removal's). */
    for (int i = 0; rc == 0 && i < ZEIMPORTJOURNAL_TAKE_MAX &&
                    findLeftover(device, service, parent, name, path, &e) == 0 && e.record.empty();
         i++)
        rc = forget(e.row);
    return rc;
}
