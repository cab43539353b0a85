/* The auto-import file map (log tag "AIMPORT"): one SQLite database per
 * auto-import task, "QBFileMap_<task id>.db" in the user's private data
 * folder ($XDG_DATA_HOME/Quillbox, 0700; the database 0600), with one row
 * per local file the task has sent and per service folder it has made.
 * Table "filedb": key (f_id), modification time, size, the service file ID
 * of a folder and an update ID, all stored as text; no primary key, an
 * index on f_id (made when missing) for the lookups.
 *
 * Keys and IDs come from file names and service replies: every statement
 * takes its values as bound parameters, never spliced into the SQL text.
 * An older JSON form of the map ("QBFileMap_<task id>", same folder) is
 * read into the database by migrateJSON and left in place.
 *
 * A corrupt database (SQLite's "malformed" or "not a database", met on
 * opening, on the schema or on a row operation) is never taken for an empty
 * one in silence: the file is set aside beside itself as "<name>.corrupt"
 * (its journal as "<name>.corrupt-journal"; any earlier set-aside copy is
 * replaced), a log line names it, a new map is made in its place (the older
 * JSON map read into it again) and wasRebuilt() answers true from then on,
 * so the task can note that every file will look unsent.
 *
 * Lookups are answered from memory: the first lookup after load (or after
 * a rebuild, or after refresh saw another connection's change) reads every
 * row once into an index (key -> the key's first row, as the SQL lookup
 * answers), which put and remove keep in step with the rows they write.
 * Writes still go to the database at once, one statement each, so a crash
 * loses nothing already recorded. The index costs about 150 bytes a key
 * (100,000 files: some 15 MB); a map of more than QBFILEMAP_INDEX_MAX keys
 * is answered from the database alone.
 *
 * A map is used by one thread at a time: the owning task calls it on the
 * queue thread or under its own task lock. */
#ifndef CLIENT_ZEIMPORT_QBFILEMAP_H
#define CLIENT_ZEIMPORT_QBFILEMAP_H

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/voobj.h"

struct sqlite3;
struct sqlite3_stmt;

/* Longest path of the database or JSON file, terminator included. */
#define QBFILEMAP_PATH_MAX 1024
/* Busy time-out while another process holds the database (ms). */
#define QBFILEMAP_BUSY_MS 60000
/* The private folder below the user's data folder. */
#define QBFILEMAP_FOLDER "Quillbox"
/* Most keys the in-memory index holds; a bigger map is looked up in the
 * database (about 150 MB of index at the cap). */
#define QBFILEMAP_INDEX_MAX 1000000

/* One row in memory. A NULL column reads as -1 for the numbers and NULL for
 * the texts. */
class QBFileMapNode final : public IVoObj {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* Only VOTYPE_IID_IVOOBJ. */
    int getifc(unsigned iid, void **out) override;
    ~QBFileMapNode();

    /* Replaces the file ID (NULL clears it): 0 or BRERR_NOMEM. */
    int setFileID(const char *fileID);

    char *key = nullptr;      /* heap copies */
    int64_t modTime = 0;
    int64_t size = 0;
    char *fileID = nullptr;
    char *updateID = nullptr;
};

/* A new node (fileID and updateID may be NULL): 0, BRERR_INVAL without a key, BRERR_NOMEM. */
int QBFileMapNode__new(QBFileMapNode **out, const char *key, int64_t modTime, int64_t size,
                       const char *fileID, const char *updateID);

/* "<folder>/QBFileMap_<id><suffix>" with every '+' of the task ID made '_'
 * and every '/' made '-': its length, BRERR_INVAL for an empty ID or folder, BRERR_NOSPACE
 * when it does not fit. */
int qbfilemap__fileName(const char *folder, const char *taskID, const char *suffix, char *buf,
                        int size);
/* The private data folder ($XDG_DATA_HOME/Quillbox, else the roaming
 * config folder's), created 0700: its length, or BRERR_UNSPECIFIED when no user folder is
 * known. */
int qbfilemap__folder(char *buf, int size);

class QBFileMap {
public:
    QBFileMap() = default;
    ~QBFileMap() { close(0); }
    QBFileMap(const QBFileMap &) = delete;
    QBFileMap &operator=(const QBFileMap &) = delete;

    /* Opens or creates the task's map in `folder` (NULL: qbfilemap__folder),
     * makes the table and reads an older JSON map into it. A corrupt file is
     * set aside and a new map made (wasRebuilt). 0; BRERR_INVAL when one
     * is open already or the ID is empty; BRERR_UNSPECIFIED when it cannot be
     * opened (nor a new one made in place of a corrupt one). */
    int load(const char *taskID, const char *folder = nullptr);
    /* Closes the map; with `remove` also deletes its file. 0. */
    int close(int remove);
    bool isOpen() const { return db_ != nullptr; }
    /* True once a corrupt database was set aside and a new, empty map made
     * in its place (until close). */
    bool wasRebuilt() const { return rebuilt_; }
    const char *path() const { return path_; }

    /* Inserts one row: 0; BRERR_INVAL without a map, node or key;
     * BRERR_NOSPACE when the disk is full, BRERR_IO when it could not be
     * written, BRERR_UNSPECIFIED when the statement fails otherwise. A
     * corrupt map is rebuilt and the row inserted into the new one. */
    int put(QBFileMapNode *node);
    /* The first row of the key as a new node: 0; BRERR_NOENT when there is
     * none (or the statement fails); BRERR_IO when the lookup found the map
     * corrupt: it has been rebuilt (empty) and the key's state is unknown;
     * BRERR_UNSPECIFIED when no new map could be made either (none open);
     * BRERR_INVAL without a map or key. */
    int find(const char *key, QBFileMapNode **out);
    /* The key of a row other than `exceptKey`'s whose service file ID is
     * `fileID` into *key: 0; BRERR_NOENT when there is none (or the
     * statement fails); BRERR_INVAL without a map or ID. */
    int findKeyOfFileID(const char *fileID, const char *exceptKey, std::string *key);
    /* Deletes every row of the key: 0 (also when a corrupt map was rebuilt
     * without it); BRERR_NOSPACE when the disk is full; BRERR_NOENT when
     * the statement fails otherwise; BRERR_INVAL
     * without a map or key. */
    int remove(const char *key);
    /* Called before each run: when another connection changed the database
     * since its rows were read, the next lookup reads them again. 0, or
     * BRERR_INVAL without a map. */
    int refresh();
    /* Reads the older JSON map of the task (when there is one) into the
     * database; the JSON file stays. Number of rows inserted, or BRERR_INVAL without
     * a map. */
    int migrateJSON();

private:
    /* One key's first row; a NULL text is a null pointer. */
    struct Row {
        int64_t modTime = -1;
        int64_t size = -1;
        std::unique_ptr<char[]> fileID;
        std::unique_ptr<char[]> updateID;
    };
    /* Keys are looked up as they come, without a copy. Not noexcept on
     * purpose: the table then keeps each key's hash in its node, and a
     * lookup walks a bucket without hashing the keys it passes. */
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view k) const
        {
            return std::hash<std::string_view>{}(k);
        }
    };
    using Index = std::unordered_map<std::string, Row, KeyHash, std::equal_to<>>;
    /* The statements run often, prepared once per open database. */
    enum Stmt { STMT_INSERT, STMT_INSERT_ID, STMT_DELETE, STMT_VERSION, STMT_COUNT };

    /* Reads every row into index_: SQLite's code (SQLITE_FULL when there
     * are more than QBFILEMAP_INDEX_MAX keys: no index then). */
    int readIndex();
    /* Adds a row just inserted to the index when it is the key's first;
     * past QBFILEMAP_INDEX_MAX keys, or out of memory, drops the index. */
    void indexRow(const QBFileMapNode *node);
    /* find's two ways: from index_, or with kSelect (a corrupt map is
     * rebuilt there). */
    int findIndexed(const char *key, QBFileMapNode **out);
    int findStored(const char *key, QBFileMapNode **out);
    /* Forgets the index (the next lookup reads the rows again). */
    void dropIndex();
    /* The database's data version (PRAGMA data_version), or -1. */
    int64_t dataVersion();
    /* Finalizes the cached statements and closes db_. */
    void closeDB();
    /* Opens path_ (made 0600 first) and runs the schema: SQLite's code, the
     * handle kept open when it was made. */
    int openFile();
    /* Closes the corrupt database, sets it aside, opens a new one: 0 or
     * BRERR_UNSPECIFIED (no map open then). */
    int rebuild();
    int exec(Stmt which, const char *const *texts, int count);
    void logError(int rc);

    bool rebuilt_ = false;
    bool rebuilding_ = false; /* reading the JSON map into a new map */
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmts_[STMT_COUNT] = {};
    Index index_;
    bool indexed_ = false;   /* index_ holds every key of the database */
    bool indexOff_ = false;  /* the rows could not all be read (too many keys,
                              * no memory, an error): lookups go to the
                              * database until refresh or the next open */
    int64_t version_ = -1;   /* dataVersion() when the index was read */
    char path_[QBFILEMAP_PATH_MAX] = "";
    char json_[QBFILEMAP_PATH_MAX] = "";
    char task_[64] = "";
};

#endif
