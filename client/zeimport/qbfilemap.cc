/* The auto-import file map over SQLite; see qbfilemap.h. */
#include "client/zeimport/qbfilemap.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "core/brfile.h"
#include "core/brlog.h"
#include "core/brstr.h"
#include "core/vojson.h"
#include "core/voiter.h"
#include "core/vomap.h"
#include "core/vostream_win32.h"

// Log tag passed to every brlog call of this file.
#define TAG "AIMPORT"

// All five columns are declared VARCHAR, so SQLite gives them text affinity: the decimal times and
// sizes that put binds as text are stored as text and read back through columnNumber.
static const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   "
    "f_fileSize VARCHAR(255),   f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID VARCHAR(255) "
    "DEFAULT NULL)";
/* Lookups by key: without it every lookup reads the whole table, and a
 * rescan of n unchanged files costs n * n / 2 row reads. Equal keys stay
 * in insertion order in the index, so the first row of a key is still the
 * first one inserted. */
static const char kIndex[] = "CREATE INDEX IF NOT EXISTS filedb_f_id ON filedb (f_id)";
// Used when the node has a service file ID; kInsert leaves f_fileID at its NULL default. Neither
// statement writes f_updateID, so rows inserted here always have a NULL update ID.
static const char kInsertID[] =
    "INSERT INTO filedb (f_id,f_modTime,f_fileSize,f_fileID) VALUES (?1, ?2, ?3, ?4)";
static const char kInsert[] = "INSERT INTO filedb (f_id,f_modTime,f_fileSize) VALUES (?1, ?2, ?3)";
static const char kSelect[] =
    "SELECT f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb WHERE f_id = ?1";
// Deletes every row of the key, not only the first, which is why remove erases the single index
// entry.
static const char kDelete[] = "DELETE FROM filedb WHERE f_id=?1";
static const char kVersion[] = "PRAGMA data_version";
/* Every row in insertion order, so the first row read of a key is the one
 * kSelect answers first. */
static const char kScan[] =
    "SELECT f_id,f_modTime,f_fileSize,f_fileID,f_updateID FROM filedb ORDER BY rowid";
// Indexed by Stmt, so the order must stay kInsert, kInsertID, kDelete, kVersion to match
// STMT_INSERT, STMT_INSERT_ID, STMT_DELETE, STMT_VERSION; a reordering would run the wrong SQL.
static const char *const kStmtSQL[] = {kInsert, kInsertID, kDelete, kVersion};

// Gives the log lines a printable text for NULL IDs.
static const char *orNull(const char *s) { return s ? s : "(NULL)"; }

/* A copy of a text column (NULL stays NULL): 0 or BRERR_NOMEM. */
static int copyText(const unsigned char *t, std::unique_ptr<char[]> *out)
{
    if (!t)
        return 0;
    // The terminator is copied too, so the copy is a complete C string.
    size_t n = strlen((const char *)t) + 1;
    out->reset(new (std::nothrow) char[n]);
    if (!*out)
        return BRERR_NOMEM;
    memcpy(out->get(), t, n);
    return 0;
}

// Sets *rc only on failure, so one result can collect several calls and keeps any earlier
// BRERR_NOMEM.
static char *dupOrNull(const char *s, int *rc)
{
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        *rc = BRERR_NOMEM;
    return d;
}

/* ---- node ---------------------------------------------------------------- */

int QBFileMapNode::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

QBFileMapNode::~QBFileMapNode()
{
    // Frees the three heap copies; members left NULL are passed to free, which accepts NULL.
    free(key);
    free(fileID);
    free(updateID);
}

int QBFileMapNode::setFileID(const char *id)
{
    int rc = 0;
    // The copy is made before the old ID is freed, so a failed copy leaves the old ID in place,
    // and passing the node's own fileID still works.
    char *copy = dupOrNull(id, &rc);
    if (rc < 0)
        return rc;
    free(fileID);
    fileID = copy;
    return 0;
}

int QBFileMapNode__new(QBFileMapNode **out, const char *key, int64_t modTime, int64_t size,
                       const char *fileID, const char *updateID)
{
    if (!out || !key || !*key)
        return BRERR_INVAL;
    *out = nullptr;
    // On any early return the VoRef drops the node, and the destructor frees whichever copies were
    // made.
    VoRef<QBFileMapNode> n(new (std::nothrow) QBFileMapNode());
    if (!n)
        return BRERR_NOMEM;
    int rc = 0;
    n->key = dupOrNull(key, &rc);
    n->fileID = dupOrNull(fileID, &rc);
    n->updateID = dupOrNull(updateID, &rc);
    n->modTime = modTime;
    n->size = size;
    // rc is negative when any of the three copies failed, because dupOrNull never resets it.
    if (rc < 0)
        return rc;
    *out = n.release();
    return 0;
}

/* ---- names --------------------------------------------------------------- */

int qbfilemap__fileName(const char *folder, const char *taskID, const char *suffix, char *buf,
                        int size)
{
    if (!folder || !*folder || !taskID || !*taskID || !buf || size <= 0)
        return BRERR_INVAL;
    // Example: folder "/d", task "a+b/c", suffix ".db" gives "/d/QBFileMap_a_b-c.db" once the loop
    // below runs; n is its length, 21.
    int n = snprintf(buf, size, "%s/QBFileMap_%s%s", folder, taskID, suffix ? suffix : "");
    // A result that was cut off is emptied so no truncated path can be used.
    if (n < 0 || n >= size) {
        buf[0] = 0;
        return BRERR_NOSPACE;
    }
    /* Only the task-ID part is mapped: the folder keeps its own slashes. */
    char *id = buf + strlen(folder) + strlen("/QBFileMap_");
    // The loop covers exactly strlen(taskID) bytes, which the successful snprintf guarantees lie
    // inside buf.
    for (char *p = id; p < id + strlen(taskID); p++) {
        if (*p == '+')
            *p = '_';
        else if (*p == '/')
            *p = '-';
    }
    return n;
}

int qbfilemap__folder(char *buf, int size)
{
    char base[QBFILEMAP_PATH_MAX];
    // The local folder is tried first, then the roaming one; only when both fail is there no
    // folder.
    if (brfile_getFolder(BRFOLDER_LOCAL_APPDATA, base, sizeof(base)) < 0 &&
        brfile_getFolder(BRFOLDER_APPDATA, base, sizeof(base)) < 0)
        return BRERR_UNSPECIFIED;
    int n = snprintf(buf, size, "%s/%s", base, QBFILEMAP_FOLDER);
    if (n < 0 || n >= size)
        return BRERR_UNSPECIFIED;
    // The result of creating the folder is not checked here; a missing folder shows up when the
    // database is opened.
    brfile_mkdirsMode(buf, 0700);
    return n;
}

/* ---- map ----------------------------------------------------------------- */

void QBFileMap::logError(int rc)
{
    if (!db_)
        return;
    // Reports the connection's most recent SQLite error rather than decoding rc; nothing is logged
    // when SQLite has no message.
    const char *msg = sqlite3_errmsg(db_);
    int code = sqlite3_errcode(db_);
    if (msg && *msg)
        brlog(TAG, BRLOG_WARNING, "SQLERR:  %d 0x%x %s\n", code, sqlite3_extended_errcode(db_), msg);
}

/* SQLite's codes for a damaged file or one that is no database. */
static bool isCorrupt(int rc)
{
    // Extended result codes keep the primary code in the low byte, so for example
    // SQLITE_CORRUPT_VTAB is also taken as corrupt.
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

int QBFileMap::openFile()
{
    /* The file is made private before SQLite sees it; SQLite gives its
     * journal the database's mode. */
    int fd = ::open(path_, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        // fchmod narrows a file that already existed with a wider mode; the mode given to open
        // applies only to a new file and is further reduced by the umask.
        fchmod(fd, 0600);
        ::close(fd);
    }
    // When opening fails SQLite may still hand back a handle, which has to be closed; when it
    // returns no handle with SQLITE_OK, the code reports SQLITE_NOMEM.
    int rc = sqlite3_open_v2(path_, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (!db_ || rc != SQLITE_OK) {
        brlog(TAG, BRLOG_WARNING, "DB Open [%s] Failed\n", path_);
        if (db_) {
            logError(rc);
            sqlite3_close(db_);
        }
        db_ = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_NOMEM;
    }
    // Waits up to QBFILEMAP_BUSY_MS for another process's lock instead of failing with SQLITE_BUSY
    // at once.
    sqlite3_busy_timeout(db_, QBFILEMAP_BUSY_MS);
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db_, kIndex, nullptr, nullptr, nullptr);
        // A corrupt code from the index statement is returned so load rebuilds; any other failure
        // only loses the index.
        if (rc != SQLITE_OK && !isCorrupt(rc)) {
            logError(rc); /* slower lookups, the same answers */
            rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK)
        logError(rc);
    return rc;
}

int QBFileMap::rebuild()
{
    char aside[QBFILEMAP_PATH_MAX + 32], journal[QBFILEMAP_PATH_MAX + 32],
        asideJournal[QBFILEMAP_PATH_MAX + 48];
    snprintf(aside, sizeof aside, "%s.corrupt", path_);
    snprintf(journal, sizeof journal, "%s-journal", path_);
    snprintf(asideJournal, sizeof asideJournal, "%s.corrupt-journal", path_);
    // migrateJSON calls put, and a put that finds the new map corrupt calls rebuild again; this
    // flag stops that second round.
    if (rebuilding_)
        return BRERR_UNSPECIFIED; /* the new map itself failed: no second round */
    // The connection must be closed before its file is renamed.
    closeDB();
    // Set before the rename, so wasRebuilt answers true even when setting the file aside fails.
    rebuilt_ = true;
    // rename replaces any earlier "<name>.corrupt", so only the latest set-aside copy is kept.
    if (rename(path_, aside) != 0) {
        brlog(TAG, BRLOG_ERROR, "[%s]File DB corrupt: cannot set '%s' aside: %s\n", task_, path_,
              strerror(errno));
        return BRERR_UNSPECIFIED;
    }
    chmod(aside, 0600);
    /* The journal goes with its database: a hot journal must never be
     * rolled into the new, empty one. */
    if (rename(journal, asideJournal) == 0)
        chmod(asideJournal, 0600);
    else if (errno != ENOENT)
        unlink(journal);
    // The JSON map is read into the new database below, so files recorded only in SQLite are the
    // ones that will look unsent.
    brlog(TAG, BRLOG_ERROR,
          "[%s]File DB corrupt: set aside as '%s', a new one is made -- its files count as unsent\n",
          task_, aside);
    // openFile creates a new, empty database at path_; on failure closeDB leaves no map open.
    if (openFile() != SQLITE_OK) {
        closeDB();
        return BRERR_UNSPECIFIED;
    }
    rebuilding_ = true;
    migrateJSON();
    rebuilding_ = false;
    return 0;
}

void QBFileMap::closeDB()
{
    // Cached statements are finalized first because SQLite will not close a connection that still
    // has unfinalized statements.
    for (sqlite3_stmt *&st : stmts_) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    dropIndex();
    // A newly opened database gets a fresh attempt at reading the index.
    indexOff_ = false;
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
}

void QBFileMap::dropIndex()
{
    index_.clear();
    // rehash(0) on the empty table lets it shrink its bucket array, so a dropped index of many
    // keys does not keep that memory.
    index_.rehash(0);
    indexed_ = false;
    version_ = -1;
}

/* Runs one cached statement with `count` text parameters (NULL binds
 * NULL): 0 or the SQLite code. */
int QBFileMap::exec(Stmt which, const char *const *texts, int count)
{
    // A reference into stmts_, so a statement prepared here stays cached until closeDB.
    sqlite3_stmt *&st = stmts_[which];
    int rc = SQLITE_OK;
    if (!st)
        rc = sqlite3_prepare_v3(db_, kStmtSQL[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    // Parameters are numbered from 1; TRANSIENT makes SQLite copy each text, so the caller's
    // buffers need not outlive the call.
    for (int i = 0; rc == SQLITE_OK && i < count; i++)
        rc = texts[i] ? sqlite3_bind_text(st, i + 1, texts[i], -1, SQLITE_TRANSIENT)
                      : sqlite3_bind_null(st, i + 1);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW)
            rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK)
        logError(rc);
    // Reset and cleared after every run, success or not, so the cached statement can run again and
    // holds no bindings from this call.
    if (st) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    return rc;
}

int64_t QBFileMap::dataVersion()
{
    sqlite3_stmt *&st = stmts_[STMT_VERSION];
    // Shares the STMT_VERSION slot with exec, so either path prepares it once.
    if (!st && sqlite3_prepare_v3(db_, kVersion, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
                   SQLITE_OK)
        return -1;
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return v;
}

static int64_t columnNumber(sqlite3_stmt *st, int col)
{
    const unsigned char *t = sqlite3_column_text(st, col);
    // Reads the stored text in base 10; a NULL column gives -1, as the node documents.
    return t ? brstrtoll((const char *)t, nullptr, 10) : -1;
}

int QBFileMap::readIndex()
{
    dropIndex();
    // The version is taken before the scan, so a write by another connection during the scan
    // leaves the stored version behind and the next refresh drops the index.
    int64_t version = dataVersion();
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db_, kScan, -1, &st, nullptr);
    /* The index is a container: running out of memory there ends the
     * process, as everywhere in the tree. */
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        /* kSelect compares text to text: a key of another type never matches. */
        if (sqlite3_column_type(st, 0) != SQLITE_TEXT) {
            rc = SQLITE_OK;
            continue;
        }
        std::string_view key((const char *)sqlite3_column_text(st, 0),
                             (size_t)sqlite3_column_bytes(st, 0));
        rc = SQLITE_OK;
        // The cap is checked on each text row: when QBFILEMAP_INDEX_MAX entries are already held,
        // the scan stops with SQLITE_FULL and no index is kept.
        if (index_.size() >= QBFILEMAP_INDEX_MAX) {
            rc = SQLITE_FULL;
            break;
        }
        auto [it, added] = index_.try_emplace(std::string(key));
        if (!added)
            continue; /* a later row of the key: lookups answer the first */
        Row &row = it->second;
        row.modTime = columnNumber(st, 1);
        row.size = columnNumber(st, 2);
        if (copyText(sqlite3_column_text(st, 3), &row.fileID) < 0 ||
            copyText(sqlite3_column_text(st, 4), &row.updateID) < 0) {
            rc = SQLITE_NOMEM;
            break; /* the index is dropped below */
        }
    }
    // SQLITE_FULL is this code's own cap and not an SQLite error, so it is not logged.
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    else if (rc != SQLITE_FULL)
        logError(rc);
    sqlite3_finalize(st);
    // Any failure leaves no partial index: find then goes to the database.
    if (rc != SQLITE_OK) {
        dropIndex();
        return rc;
    }
    // Only a complete scan marks the index as holding every key.
    indexed_ = true;
    version_ = version;
    brlog(TAG, BRLOG_VERBOSE, "[%s]File DB read: %zu keys\n", task_, index_.size());
    return SQLITE_OK;
}

void QBFileMap::indexRow(const QBFileMapNode *node)
{
    // The index holds a key's first row, as kSelect answers, so a later insert of the same key
    // leaves it unchanged.
    if (index_.find(std::string_view(node->key)) != index_.end())
        return; /* not the key's first row */
    Row row{node->modTime, node->size, nullptr, nullptr};
    if (index_.size() >= QBFILEMAP_INDEX_MAX) {
        brlog(TAG, BRLOG_INFO, "[%s]File DB past %d keys: looked up in the database\n", task_,
              QBFILEMAP_INDEX_MAX);
        // Once the map outgrows the cap, indexOff_ stops find from reading all rows again; refresh
        // clears it.
        dropIndex();
        indexOff_ = true;
        return;
    }
    if (copyText((const unsigned char *)node->fileID, &row.fileID) < 0 ||
        copyText((const unsigned char *)node->updateID, &row.updateID) < 0) {
        // indexOff_ stays false, so the next find reads every row again.
        dropIndex(); /* read again by the next lookup */
        return;
    }
    index_.emplace(node->key, std::move(row));
}

int QBFileMap::refresh()
{
    if (!db_)
        return BRERR_INVAL;
    // An unchanged version keeps the index; a changed one, including -1 from a failed read, forces
    // a full read on the next lookup.
    if (indexed_ && dataVersion() != version_)
        dropIndex(); /* another connection wrote rows */
    // Lets the next lookup try to build the index again after a cap or error turned it off.
    indexOff_ = false;
    return 0;
}

int QBFileMap::load(const char *taskID, const char *folder)
{
    // Only one map per object: a second load without close is refused.
    if (db_ || path_[0] || !taskID || !*taskID)
        return BRERR_INVAL;
    // The task ID is cut to 63 bytes here; it is used only in log lines.
    snprintf(task_, sizeof(task_), "%s", taskID);
    char dir[QBFILEMAP_PATH_MAX];
    if (folder) {
        if (snprintf(dir, sizeof(dir), "%s", folder) >= (int)sizeof(dir))
            return BRERR_UNSPECIFIED;
        brfile_mkdirsMode(dir, 0700);
    } else if (qbfilemap__folder(dir, sizeof(dir)) < 0) {
        return BRERR_UNSPECIFIED;
    }
    // path_ is the database ("QBFileMap_<id>.db"); json_, with no suffix, is the older JSON map.
    if (qbfilemap__fileName(dir, taskID, ".db", path_, sizeof(path_)) < 0 ||
        qbfilemap__fileName(dir, taskID, nullptr, json_, sizeof(json_)) < 0) {
        path_[0] = json_[0] = 0;
        return BRERR_UNSPECIFIED;
    }
    brlog(TAG, BRLOG_INFO, "[%s]*** loadFileMap {\n", task_);
    int rc = openFile();
    if (!db_) {
        path_[0] = 0;
        return BRERR_UNSPECIFIED;
    }
    // A corrupt file met while opening or on the schema is set aside here; rebuild has already
    // read the JSON map into the new one.
    if (isCorrupt(rc)) {
        if (rebuild() < 0) {
            path_[0] = 0;
            return BRERR_UNSPECIFIED;
        }
    } else if (rc != SQLITE_OK) {
        // path_ and db_ stay set, so isOpen answers true and close must still be called.
        return BRERR_UNSPECIFIED; /* the handle stays open */
    }
    brlog(TAG, BRLOG_INFO, "[%s]*** }\n", task_);
    if (rc == SQLITE_OK)
        migrateJSON(); /* rebuild read it into the new map already */
    return 0;
}

int QBFileMap::close(int remove)
{
    if (db_) {
        brlog(TAG, BRLOG_INFO, "[%s]Closed DB: '%s'\n", task_, path_);
        closeDB();
    }
    // The journal is removed with the database so a later open of the same path cannot roll it
    // back into a new file.
    if (remove && path_[0]) {
        brlog(TAG, BRLOG_INFO, "[%s]Unlinked DB: '%s'\n", task_, path_);
        unlink(path_);
        char extra[QBFILEMAP_PATH_MAX + 16];
        snprintf(extra, sizeof(extra), "%s-journal", path_);
        unlink(extra);
    }
    path_[0] = 0;
    rebuilt_ = false;
    return 0;
}

int QBFileMap::put(QBFileMapNode *node)
{
    if (!db_ || !node || !node->key || !node->key[0])
        return BRERR_INVAL;
    char t[24], s[24];
    // The columns hold text, so numbers are bound as decimal strings; 24 bytes hold any int64
    // including "-9223372036854775808".
    snprintf(t, sizeof(t), "%lld", (long long)node->modTime);
    snprintf(s, sizeof(s), "%lld", (long long)node->size);
    const char *args[4] = {node->key, t, s, node->fileID};
    int rc = node->fileID ? exec(STMT_INSERT_ID, args, 4) : exec(STMT_INSERT, args, 3);
    // A corrupt map is rebuilt and the insert tried once on the new map; if the rebuild fails db_
    // is NULL and the corrupt code stays in rc.
    if (isCorrupt(rc) && rebuild() == 0)
        rc = node->fileID ? exec(STMT_INSERT_ID, args, 4) : exec(STMT_INSERT, args, 3);
    // The index is updated only after the row is really stored, so memory never answers for a row
    // the database lacks.
    if (rc == SQLITE_OK && indexed_)
        indexRow(node);
    brlog(TAG, BRLOG_VERBOSE2,
          rc == SQLITE_OK ? "[%s]Inserted into DB: '%s',%lld,%lld,'%s','%s'\n"
                          : "[%s]Failed inserting into DB: '%s',%lld,%lld,'%s','%s'\n",
          task_, node->key, (long long)node->modTime, (long long)node->size,
          orNull(node->fileID), orNull(node->updateID));
    // The primary code decides the result, so extended I/O and full codes map the same way.
    if ((rc & 0xff) == SQLITE_FULL)
        return BRERR_NOSPACE;
    if ((rc & 0xff) == SQLITE_IOERR)
        return BRERR_IO;
    return rc == SQLITE_OK ? 0 : BRERR_UNSPECIFIED;
}

int QBFileMap::findKeyOfFileID(const char *fileID, const char *exceptKey, std::string *key)
{
    if (!db_ || !fileID || !*fileID || !key)
        return BRERR_INVAL;
    /* Rare (a name found taken): one scan of the table, no index kept. */
    static const char kOwner[] =
        "SELECT f_id FROM filedb WHERE f_fileID = ?1 AND f_id IS NOT ?2 LIMIT 1";
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db_, kOwner, -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, 1, fileID, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = exceptKey ? sqlite3_bind_text(st, 2, exceptKey, -1, SQLITE_TRANSIENT)
                       : sqlite3_bind_null(st, 2);
    int result = BRERR_NOENT;
    // A row whose key is not text is reported as no match.
    if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW &&
        sqlite3_column_type(st, 0) == SQLITE_TEXT) {
        key->assign((const char *)sqlite3_column_text(st, 0), (size_t)sqlite3_column_bytes(st, 0));
        result = 0;
    } else if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        logError(rc);
    }
    sqlite3_finalize(st);
    return result;
}

int QBFileMap::find(const char *key, QBFileMapNode **out)
{
    // Cleared first so the caller sees NULL on every failure, including bad arguments.
    if (out)
        *out = nullptr;
    if (!db_ || !key || !*key || !out)
        return BRERR_INVAL;
    if (!indexed_ && !indexOff_) {
        int rc = readIndex();
        if (isCorrupt(rc)) {
            brlog(TAG, BRLOG_VERBOSE2, "[%s]Not found in DB: '%s'\n", task_, key);
            // The lookup cannot say whether the key was recorded before the corruption, so a
            // successful rebuild still returns BRERR_IO.
            return rebuild() == 0 ? BRERR_IO : BRERR_UNSPECIFIED;
        }
        if (rc == SQLITE_FULL)
            brlog(TAG, BRLOG_INFO, "[%s]File DB past %d keys: looked up in the database\n",
                  task_, QBFILEMAP_INDEX_MAX);
        // Any failed read, SQLITE_FULL included, sends this and later lookups to the database
        // until refresh or the next open.
        if (rc != SQLITE_OK)
            indexOff_ = true; /* until refresh: no second full read per lookup */
    }
    int result = indexed_ ? findIndexed(key, out) : findStored(key, out);
    if (result == 0)
        brlog(TAG, BRLOG_VERBOSE2, "[%s]Found in DB: '%s' --> '%s',%lld,%lld,'%s','%s'\n", task_, key,
              (*out)->key, (long long)(*out)->modTime, (long long)(*out)->size,
              orNull((*out)->fileID), orNull((*out)->updateID));
    else
        brlog(TAG, BRLOG_VERBOSE2, "[%s]Not found in DB: '%s'\n", task_, key);
    return result;
}

int QBFileMap::findIndexed(const char *key, QBFileMapNode **out)
{
    auto it = index_.find(std::string_view(key));
    if (it == index_.end())
        return BRERR_NOENT;
    const Row &r = it->second;
    // The node gets its own heap copies of the row's texts; a failed allocation is reported as not
    // found.
    int rc = QBFileMapNode__new(out, key, r.modTime, r.size, r.fileID.get(), r.updateID.get());
    return rc < 0 ? BRERR_NOENT : 0;
}

int QBFileMap::findStored(const char *key, QBFileMapNode **out)
{
    sqlite3_stmt *st = nullptr;
    int result = BRERR_NOENT;
    int rc = sqlite3_prepare_v2(db_, kSelect, -1, &st, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        // Only the first row stepped is used, so a key with several rows answers one.
        result = QBFileMapNode__new(out, key, columnNumber(st, 0), columnNumber(st, 1),
                                    (const char *)sqlite3_column_text(st, 2),
                                    (const char *)sqlite3_column_text(st, 3));
        if (result < 0)
            result = BRERR_NOENT;
    } else if (rc != SQLITE_DONE) {
        logError(rc);
    }
    // The statement is finalized before rebuild closes the connection, because it is not one of
    // the cached statements closeDB finalizes.
    sqlite3_finalize(st);
    if (isCorrupt(rc))
        result = rebuild() == 0 ? BRERR_IO : BRERR_UNSPECIFIED;
    return result;
}

int QBFileMap::remove(const char *key)
{
    if (!db_ || !key || !*key)
        return BRERR_INVAL;
    const char *args[1] = {key};
    int rc = exec(STMT_DELETE, args, 1);
    // A rebuilt map holds no row of the key; if the rebuild fails the corrupt code stays and the
    // call returns BRERR_NOENT.
    if (isCorrupt(rc) && rebuild() == 0)
        rc = SQLITE_OK; /* the new map holds no row of the key */
    else if (rc == SQLITE_OK && indexed_) {
        // One entry per key matches the DELETE of all the key's rows.
        auto it = index_.find(std::string_view(key));
        if (it != index_.end())
            index_.erase(it);
    }
    brlog(TAG, BRLOG_VERBOSE2, rc == SQLITE_OK ? "[%s]Removed from DB: '%s'\n" : "[%s]Not removed from DB: '%s'\n",
          task_, key);
    if ((rc & 0xff) == SQLITE_FULL)
        return BRERR_NOSPACE;
    return rc == SQLITE_OK ? 0 : BRERR_NOENT;
}

int QBFileMap::migrateJSON()
{
    if (!db_)
        return BRERR_INVAL;
    VoRef<VoStreamWin32> in;
    // A missing or unreadable JSON map is not an error: nothing is inserted and 0 is returned.
    if (VoStreamWin32__open(in.out(), json_, VOSTREAM_READ) < 0 || !in)
        return 0;
    brlog(TAG, BRLOG_INFO, "[%s]*** migrateJSONFileMap {\n", task_);
    int inserted = 0;
    VoRef<VoMap> root;
    VoRef<IVoIter> files;
    if (VoJSONParser__parseStream(root.out(), in.get()) == 0 && root &&
        root->getAs("files", VOTYPE_IID_IVOITER, (void **)files.out()) == 0 && files) {
        for (;;) {
            int type = -1;
            void *elem = nullptr;
            if (files->next(&type, &elem) < 0)
                break;
            /* next gave a reference with an object */
            VoRef<IVoObj> element(votype__isObject((uint32_t)type) ? (IVoObj *)elem : nullptr);
            VoRef<IVoMap> m;
            if (element && m.query(element.get(), VOTYPE_IID_IVOMAP) == 0 && m) {
                const char *id = m->getString("id");
                const char *mt = m->getString("modTime");
                const char *sz = m->getString("fileSize");
                const char *fid = m->getString("fileID");
                brlog(TAG, BRLOG_VERBOSE2, "[%s]*** [%s] [%s] [%s] [%s]\n", task_, id ? id : "NULL",
                      mt ? mt : "NULL", sz ? sz : "NULL", fid ? fid : "NULL");
                VoRef<QBFileMapNode> node;
                // Entries without an id, modTime or fileSize are skipped; the numbers parse in any
                // C base, so "0x10" reads as 16, and the update ID is never taken from JSON.
                if (id && mt && sz &&
                    QBFileMapNode__new(node.out(), id, brstrtoll(mt, nullptr, 0),
                                       brstrtoll(sz, nullptr, 0), fid, nullptr) == 0 &&
                    put(node.get()) == 0)
                    inserted++;
            }
        }
    }
    // The parsed tree and iterator are released before the input stream is closed.
    files.reset();
    root.reset();
    in->close();
    brlog(TAG, BRLOG_INFO, "[%s]*** }\n", task_);
    // Counts only rows put accepted, so a rerun over the same JSON adds them again as extra rows,
    // which lookups ignore behind each key's first row.
    return inserted;
}
