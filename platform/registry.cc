/* The settings store over SQLite; see registry.h.
 *
 * Each handle owns one database connection. A handle's own mutex serialises
 * its statements so that a change count read after a statement belongs to
 * it, and guards its wait budget. Across processes SQLite's locks serialise
 * writers; its write-ahead log with full syncing makes each single-statement
 * write atomic and durable (one sync per write) and lets readers go on while
 * another process writes. The log and its index files are created with the
 * database file's mode.
 *
 * SQLite's locks are POSIX record locks, which belong to the process and
 * fall when the process closes any descriptor of the file. So nothing here
 * opens the database file while a connection may exist: the file is made
 * (0600) only when it is missing, and a looser mode is tightened by path.
 * The process-wide mutex below makes sure no other thread of this process
 * opens a connection between the making and the closing of that one
 * descriptor. */
#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/brthread.h"
#include "core/voobj.h"

struct brreg_key_s {
    sqlite3 *db;
    brmutex_s mu{BRMUTEX_PLAIN, "registry key"}; /* serialises statements; guards waitLeftMs */
    std::string path;
    unsigned access;
    int busyMs;      /* the bound of one call's waits for other writers */
    int waitLeftMs;  /* what the call running now may still wait */
};

/* Held while the store file is checked or made (see the top of the file). */
static constinit brmutex_s g_fileMu{BRMUTEX_PLAIN, "registry file"};

static const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS vals(path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE, value TEXT NOT NULL, PRIMARY KEY(path, name));";

static int sqliteErr(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return BRERR_BUSY;
    case SQLITE_NOMEM:
        return BRERR_NOMEM;
    default:
        return BRERR_IO;
    }
}

/* The store's folder: $XDG_CONFIG_HOME/Quillbox when that variable holds an
 * absolute path, else <home>/.config/Quillbox. */
static int folderPath(std::string &out)
{
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        out = xdg;
    } else {
        const char *home = getenv("HOME");
        std::string h;
        if (home && home[0] == '/') {
            h = home;
        } else {
            struct passwd pw, *res = nullptr;
            char buf[4096];
            if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir ||
                pw.pw_dir[0] != '/')
                return BRERR_NOENT;
            h = pw.pw_dir;
        }
        out = h + "/.config";
    }
    out += "/Quillbox";
    return 0;
}

int brreg__storePath(char *buf, int size)
{
    std::string p;
    int rc = folderPath(p);
    if (rc != 0) {
        if (buf && size > 0)
            buf[0] = 0;
        return rc;
    }
    p += "/settings.db";
    if (!buf || size <= 0 || p.size() >= (size_t)size) {
        if (buf && size > 0)
            buf[0] = 0;
        return BRERR_RANGE;
    }
    memcpy(buf, p.c_str(), p.size() + 1);
    return (int)p.size();
}

/* Creates each missing folder of `path` with mode 0700. The last one must
 * end up a directory of ours with no access for others. */
static int makePrivateFolder(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return BRERR_IO;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return BRERR_IO;
    if ((st.st_mode & 077) && chmod(path.c_str(), 0700) != 0)
        return BRERR_IO;
    return 0;
}

/* Makes sure the store file exists as a regular file of ours, mode 0600,
 * before SQLite opens it (SQLite would create it with a mode of its own).
 * An existing file is never opened here (see the top of the file). */
static int makePrivateFile(const std::string &path)
{
    BrMutexGuard g(g_fileMu);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return BRERR_IO;
        /* Missing: no connection of this process can be on it. */
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            return BRERR_IO;
        if (fd >= 0) {
            int rc = fchmod(fd, 0600) == 0 ? 0 : BRERR_IO; /* whatever the umask took */
            close(fd);
            return rc;
        }
        if (lstat(path.c_str(), &st) != 0) /* another process made it just now */
            return BRERR_IO;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return BRERR_IO;
    /* The folder is ours and private: the name cannot be swapped under us. */
    if ((st.st_mode & 0777) != 0600 && chmod(path.c_str(), 0600) != 0)
        return BRERR_IO;
    return 0;
}

/* The bound of a call's waits: BRREG_BUSY_MS, or the shorter one the
 * environment's BRREG_BUSY_MS names (a seam for tests; it never lengthens
 * the promised bound). */
static int busyBound()
{
    const char *env = getenv("BRREG_BUSY_MS");
    if (!env || !*env)
        return BRREG_BUSY_MS;
    char *end = nullptr;
    long ms = strtol(env, &end, 10);
    return (*end == 0 && ms > 0 && ms < BRREG_BUSY_MS) ? (int)ms : BRREG_BUSY_MS;
}

/* SQLite's busy handler: sleeps while the call's budget lasts, growing the
 * step as SQLite's own handler does. The budget counts the sleeps, not the
 * clock, so a test's clock never stretches it. Runs on the thread of the
 * statement, under the handle's mutex (or before the handle is shared). */
static int waitForLock(void *arg, int count)
{
    static const int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const int nSteps = (int)(sizeof kSteps / sizeof kSteps[0]);
    brreg_key_s *k = static_cast<brreg_key_s *>(arg);
    if (k->waitLeftMs <= 0)
        return 0;
    int ms = count < nSteps ? kSteps[count] : kSteps[nSteps - 1];
    if (ms > k->waitLeftMs)
        ms = k->waitLeftMs;
    usleep((useconds_t)ms * 1000);
    k->waitLeftMs -= ms;
    return 1;
}

static int validKeyPath(const char *path)
{
    if (!path || !path[0] || strlen(path) > BRREG_PATH_MAX)
        return 0;
    const char *seg = path;
    for (const char *p = path;; p++) {
        if (*p == '\\' || *p == 0) {
            if (p == seg)
                return 0; /* empty segment: leading, trailing or doubled '\' */
            if (*p == 0)
                return 1;
            seg = p + 1;
        }
    }
}

static int execStep(sqlite3_stmt *st)
{
    int rc = sqlite3_step(st);
    return (rc == SQLITE_DONE || rc == SQLITE_ROW) ? 0 : sqliteErr(rc);
}

/* Inserts the key and every parent key in one transaction. */
static int createKey(sqlite3 *db, const char *path)
{
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return sqliteErr(rc);
    sqlite3_stmt *st = nullptr;
    rc = sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO keys(path) VALUES(?)", -1, &st, nullptr);
    int err = rc == SQLITE_OK ? 0 : sqliteErr(rc);
    for (const char *p = path; err == 0; p++) {
        if (*p != '\\' && *p != 0)
            continue;
        sqlite3_bind_text(st, 1, path, (int)(p - path), SQLITE_STATIC);
        err = execStep(st);
        sqlite3_reset(st);
        if (*p == 0)
            break;
    }
    sqlite3_finalize(st);
    rc = sqlite3_exec(db, err == 0 ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (err == 0 && rc != SQLITE_OK) {
        err = sqliteErr(rc);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return err;
}

static int keyExists(sqlite3 *db, const char *path)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM keys WHERE path = ?", -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return sqliteErr(rc);
    sqlite3_bind_text(st, 1, path, -1, SQLITE_STATIC);
    rc = sqlite3_step(st);
    int res = rc == SQLITE_ROW ? 0 : rc == SQLITE_DONE ? BRERR_NOENT : sqliteErr(rc);
    sqlite3_finalize(st);
    return res;
}

/* Prepares a new connection: log mode, schema, and the key itself. On a
 * store that has its schema and the key, every step only reads: the mode
 * and the schema are there already, and the key is looked up before a
 * write transaction is begun to create it. So an open, like any read,
 * never waits for another process's write (a reader of the write-ahead log
 * does not), and a command that only reads answers while a write is held. */
static int setup(sqlite3 *db, const char *path, unsigned access)
{
    int src = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr,
                           nullptr, nullptr);
    if (src == SQLITE_OK)
        src = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (src != SQLITE_OK)
        return sqliteErr(src);
    int rc = keyExists(db, path);
    if (rc == BRERR_NOENT && (access & BRREG_CREATE))
        rc = createKey(db, path);
    return rc;
}

int brreg__openKey(brreg_key_s **out, const char *path, unsigned access)
{
    if (!out || !validKeyPath(path))
        return BRERR_INVAL;
    std::string folder;
    int rc = folderPath(folder);
    if (rc != 0)
        return BRERR_IO;
    rc = makePrivateFolder(folder);
    if (rc != 0)
        return rc;
    std::string file = folder + "/settings.db";
    rc = makePrivateFile(file);
    if (rc != 0)
        return rc;

    brreg_key_s *k = new (std::nothrow) brreg_key_s();
    if (!k)
        return BRERR_NOMEM;
    k->path = path;
    k->access = access;
    k->busyMs = busyBound();
    k->waitLeftMs = k->busyMs; /* one budget for the whole open */
    int src = sqlite3_open_v2(file.c_str(), &k->db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                              nullptr);
    if (src != SQLITE_OK) {
        rc = BRERR_IO;
        goto fail;
    }
    sqlite3_busy_handler(k->db, waitForLock, k);
    /* Switching a new store to the write-ahead log takes the database for a
     * moment without calling the busy handler: processes opening a new
     * store together retry here, within the same budget. */
    for (;;) {
        rc = setup(k->db, path, access);
        if (rc != BRERR_BUSY || waitForLock(k, 3) == 0)
            break;
    }
    if (rc != 0)
        goto fail;
    *out = k;
    return 0;
fail:
    sqlite3_close(k->db);
    delete k;
    return rc;
}

int brreg__closeKey(brreg_key_s *key)
{
    if (key) {
        sqlite3_close(key->db);
        delete key;
    }
    return 0;
}

/* UTF-16 units of a UTF-8 text, plus one for the terminator. A byte that
 * starts no valid sequence counts as one unit (it would become U+FFFD). */
static int utf16Units(const unsigned char *s, int n)
{
    int units = 1;
    auto cont = [&](int i) { return i < n && (s[i] & 0xc0) == 0x80; };
    for (int i = 0; i < n;) {
        unsigned c = s[i];
        int len = 1, u = 1;
        if (c >= 0xc2 && c <= 0xdf && cont(i + 1))
            len = 2;
        else if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2))
            len = 3;
        else if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3))
            len = 4, u = 2;
        i += len;
        units += u;
    }
    return units;
}

static int validName(const char *name)
{
    return name && strlen(name) <= BRREG_NAME_MAX;
}

int brreg__getString(brreg_key_s *key, const char *name, char *buf, int size, int *units)
{
    if (!key || !validName(name))
        return BRERR_INVAL;
    if (!(key->access & BRREG_READ))
        return BRERR_READONLY;
    BrMutexGuard g(key->mu);
    key->waitLeftMs = key->busyMs;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(key->db, "SELECT value FROM vals WHERE path = ? AND name = ?", -1,
                                &st, nullptr);
    if (rc != SQLITE_OK)
        return sqliteErr(rc);
    sqlite3_bind_text(st, 1, key->path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    rc = sqlite3_step(st);
    int res;
    if (rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(st, 0);
        int n = sqlite3_column_bytes(st, 0);
        if (!text) {
            res = BRERR_NOMEM;
        } else {
            if (units)
                *units = utf16Units(text, n);
            if (!buf) {
                res = n;
            } else if (n < size) {
                memcpy(buf, text, (size_t)n);
                buf[n] = 0;
                res = n;
            } else {
                if (size > 0)
                    buf[0] = 0;
                res = BRERR_NOSPACE;
            }
        }
    } else {
        res = rc == SQLITE_DONE ? BRERR_NOENT : sqliteErr(rc);
    }
    sqlite3_finalize(st);
    return res;
}

/* Runs one writing statement with the key's path and `name` bound as the
 * first two parameters and `value` (when given) as the third; answers the
 * number of rows it changed. */
static int writeValue(brreg_key_s *key, const char *sql, const char *name, const char *value)
{
    BrMutexGuard g(key->mu);
    key->waitLeftMs = key->busyMs;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(key->db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return sqliteErr(rc);
    sqlite3_bind_text(st, 1, key->path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
    if (value)
        sqlite3_bind_text(st, 3, value, -1, SQLITE_STATIC);
    int res = execStep(st);
    if (res == 0)
        res = sqlite3_changes(key->db);
    sqlite3_finalize(st);
    return res;
}

int brreg__setString(brreg_key_s *key, const char *name, const char *value)
{
    if (!key || !validName(name) || !value || strlen(value) > BRREG_VALUE_MAX)
        return BRERR_INVAL;
    if (!(key->access & BRREG_WRITE))
        return BRERR_READONLY;
    int rc = writeValue(key,
                         "INSERT INTO vals(path, name, value) VALUES(?, ?, ?)"
                         " ON CONFLICT(path, name) DO UPDATE SET value = excluded.value",
                         name, value);
    return rc < 0 ? rc : 0;
}

int brreg__deleteValue(brreg_key_s *key, const char *name)
{
    if (!key || !validName(name))
        return BRERR_INVAL;
    if (!(key->access & BRREG_WRITE))
        return BRERR_READONLY;
    int rc = writeValue(key, "DELETE FROM vals WHERE path = ? AND name = ?", name, nullptr);
    if (rc < 0)
        return rc;
    return rc == 0 ? BRERR_NOENT : 0;
}
