#include "client/zeimport/qbfilemap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "core/brlog.h"
#include "tests/testutil.h"

namespace {

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

int countRows(const std::string &db)
{
    sqlite3 *h = nullptr;
    int n = -1;
    if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM filedb", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

TEST(QBFileMap, FileNameMapsTaskIDCharacters)
{
    char buf[QBFILEMAP_PATH_MAX];
    EXPECT_GT(qbfilemap__fileName("/x/y", "a+b/c", ".db", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/x/y/QBFileMap_a_b-c.db");
    EXPECT_GT(qbfilemap__fileName("/x+/y", "../t", nullptr, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/x+/y/QBFileMap_..-t");
    EXPECT_EQ(qbfilemap__fileName("/x", "", ".db", buf, sizeof(buf)), BRERR_INVAL);
    EXPECT_EQ(qbfilemap__fileName("/x", "abc", ".db", buf, 10), BRERR_NOSPACE);
}

TEST(QBFileMap, DefaultFolderIsPrivateAndDatabaseTooAndDeleteRemovesIt)
{
    TempDir tmp;
    const char *old = getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    QBFileMap map;
    ASSERT_EQ(map.load("task+1/x"), 0);
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    std::string db = tmp.path() + "/Quillbox/QBFileMap_task_1-x.db";
    EXPECT_EQ(std::string(map.path()), db);
    struct stat st;
    ASSERT_EQ(stat((tmp.path() + "/Quillbox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(map.load("other"), BRERR_INVAL);
    EXPECT_EQ(map.close(1), 0);
    EXPECT_FALSE(exists(db));
    EXPECT_FALSE(map.isOpen());
}

/* Keys and IDs come from file names and replies: SQL metacharacters are
 * stored and matched as plain text and never change the statement. */
TEST(QBFileMap, HostileKeysAreStoredAsText)
{
    TempDir tmp;
    QBFileMap map;
    ASSERT_EQ(map.load("t1", tmp.path().c_str()), 0);
    const char *keys[] = {
        "plain",
        "quote\"inside",
        "it's",
        "x\"); DROP TABLE filedb; --",
        "\" OR \"\"=\"",
        "semi;colon%_*",
    };
    int i = 0;
    for (const char *k : keys) {
        VoRef<QBFileMapNode> n;
        ASSERT_EQ(QBFileMapNode__new(n.out(), k, 1000 + i, 10 + i, i % 2 ? "id\"'x" : nullptr,
                                     nullptr),
                  0);
        ASSERT_EQ(map.put(n.get()), 0) << k;
        i++;
    }
    EXPECT_EQ(countRows(map.path()), 6);
    i = 0;
    for (const char *k : keys) {
        VoRef<QBFileMapNode> f;
        ASSERT_EQ(map.find(k, f.out()), 0) << k;
        EXPECT_STREQ(f->key, k);
        EXPECT_EQ(f->modTime, 1000 + i);
        EXPECT_EQ(f->size, 10 + i);
        if (i % 2)
            EXPECT_STREQ(f->fileID, "id\"'x");
        else
            EXPECT_EQ(f->fileID, nullptr);
        EXPECT_EQ(f->updateID, nullptr);
        i++;
    }
    VoRef<QBFileMapNode> none;
    EXPECT_EQ(map.find("\" OR 1=1 OR \"", none.out()), BRERR_NOENT);
    EXPECT_FALSE(none);
    /* Removal of an injected key deletes only rows of exactly that key. */
    EXPECT_EQ(map.remove("\" OR \"\"=\""), 0);
    EXPECT_EQ(countRows(map.path()), 5);
    EXPECT_EQ(map.remove("nothing\" OR \"1\"=\"1"), 0);
    EXPECT_EQ(countRows(map.path()), 5);
    EXPECT_EQ(map.remove(""), BRERR_INVAL);
    EXPECT_EQ(map.put(nullptr), BRERR_INVAL);
    map.close(0);
    VoRef<QBFileMapNode> n;
    EXPECT_EQ(map.find("plain", n.out()), BRERR_INVAL);
}

TEST(QBFileMap, RowsSurviveReopenFirstRowWinsAndNullColumnsReadAsUnknown)
{
    TempDir tmp;
    {
        QBFileMap map;
        ASSERT_EQ(map.load("t2", tmp.path().c_str()), 0);
        VoRef<QBFileMapNode> a, b;
        ASSERT_EQ(QBFileMapNode__new(a.out(), "k", 5, 6, "F1", nullptr), 0);
        ASSERT_EQ(QBFileMapNode__new(b.out(), "k", 7, 8, nullptr, nullptr), 0);
        ASSERT_EQ(map.put(a.get()), 0);
        ASSERT_EQ(map.put(b.get()), 0);
    }
    std::string db = tmp.path() + "/QBFileMap_t2.db";
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "INSERT INTO filedb (f_id, f_updateID) VALUES ('n', 'U')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);

    QBFileMap map;
    ASSERT_EQ(map.load("t2", tmp.path().c_str()), 0);
    VoRef<QBFileMapNode> f;
    ASSERT_EQ(map.find("k", f.out()), 0);
    EXPECT_EQ(f->modTime, 5);
    EXPECT_STREQ(f->fileID, "F1");
    VoRef<QBFileMapNode> g;
    ASSERT_EQ(map.find("n", g.out()), 0);
    EXPECT_EQ(g->modTime, -1);
    EXPECT_EQ(g->size, -1);
    EXPECT_EQ(g->fileID, nullptr);
    EXPECT_STREQ(g->updateID, "U");
    EXPECT_EQ(map.remove("k"), 0);
    VoRef<QBFileMapNode> h2;
    EXPECT_EQ(map.find("k", h2.out()), BRERR_NOENT);
}

TEST(QBFileMap, OlderJSONMapIsReadInAndKept)
{
    TempDir tmp;
    std::string json = tmp.path() + "/QBFileMap_a_b-c";
    {
        std::ofstream o(json);
        o << "{\"files\": [{\"id\": \"k1\", \"modTime\": \"1300\", \"fileSize\": \"0x10\"},"
             " {\"id\": \"k\\\"2'; DELETE FROM filedb; --\", \"modTime\": \"5\", \"fileSize\": \"6\","
             " \"fileID\": \"FID\"},"
             " {\"id\": \"incomplete\", \"modTime\": \"5\"}]}";
    }
    QBFileMap map;
    ASSERT_EQ(map.load("a+b/c", tmp.path().c_str()), 0);
    EXPECT_TRUE(exists(json));
    EXPECT_EQ(countRows(map.path()), 2);
    VoRef<QBFileMapNode> a, b, c;
    ASSERT_EQ(map.find("k1", a.out()), 0);
    EXPECT_EQ(a->modTime, 1300);
    EXPECT_EQ(a->size, 16);
    ASSERT_EQ(map.find("k\"2'; DELETE FROM filedb; --", b.out()), 0);
    EXPECT_STREQ(b->fileID, "FID");
    EXPECT_EQ(map.find("incomplete", c.out()), BRERR_NOENT);
}

TEST(QBFileMap, UnopenableDatabaseFailsCleanly)
{
    TempDir tmp;
    std::string blocker = tmp.path() + "/file";
    std::ofstream(blocker) << "x";
    QBFileMap map;
    LogCapture log(BRLOG_INFO);
    EXPECT_EQ(map.load("t", blocker.c_str()), -1);
    EXPECT_FALSE(map.isOpen());
    EXPECT_TRUE(log.contains("DB Open ["));
    /* A garbage file in place of the database: the schema fails, the file
     * is set aside and a new map made (see the corrupt-map tests below). */
    std::ofstream(tmp.path() + "/QBFileMap_g.db") << std::string(4096, 'Z');
    QBFileMap bad;
    EXPECT_EQ(bad.load("g", tmp.path().c_str()), 0);
    EXPECT_TRUE(log.contains("SQLERR:"));
    EXPECT_TRUE(bad.wasRebuilt());
    bad.close(0);
}

std::string readAll(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Overwrites the file from `offset` to its end with a byte no SQLite page
 * starts with. */
void damage(const std::string &p, long offset)
{
    std::string all = readAll(p);
    ASSERT_GT((long)all.size(), offset);
    std::fill(all.begin() + offset, all.end(), '\xa5');
    std::ofstream(p, std::ios::binary | std::ios::trunc) << all;
}

/* A corrupt database is never read as an empty one in silence: it is set
 * aside (private, beside itself), a new map is made (the older JSON map
 * read into it again), a log line says so, wasRebuilt tells the task, and
 * the lookup that met the damage answers BRERR_IO, not BRERR_NOENT. */
TEST(QBFileMap, CorruptDatabaseIsSetAsideAndRebuilt)
{
    const struct {
        const char *what;
        int how;          /* 0: not a database; 1: header page; 2: table pages */
        bool onLoad;      /* found on opening, else on the first lookup */
    } cases[] = {{"a text file", 0, true},
                 {"header page overwritten", 1, true},
                 {"table pages overwritten", 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string db = tmp.path() + "/QBFileMap_t.db";
        /* An older JSON map (its insert would meet damaged table pages on
         * opening: only with the first two kinds). */
        bool json = c.onLoad;
        if (json)
            std::ofstream(tmp.path() + "/QBFileMap_t")
                << "{\"files\": [{\"id\": \"old\", \"modTime\": \"1\", \"fileSize\": \"2\"}]}";
        if (c.how == 0) {
            std::ofstream(db) << std::string(3000, 'x') << "not a database\n";
        } else {
            QBFileMap fill;
            ASSERT_EQ(fill.load("t", tmp.path().c_str()), 0);
            fill.close(0);
            sqlite3 *h = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
            /* Rows over several pages, keys "k<n>ppp...". */
            ASSERT_EQ(sqlite3_exec(h,
                                   "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
                                   "WHERE x < 399) INSERT INTO filedb (f_id, f_modTime, f_fileSize) "
                                   "SELECT 'k' || x || printf('%.60c', 'p'), x, x FROM c",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            int pageSize = 0;
            sqlite3_stmt *st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA page_size", -1, &st, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
            pageSize = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
            sqlite3_close(h);
            damage(db, c.how == 1 ? 0 : pageSize);
        }
        std::string before = readAll(db);

        LogCapture log(BRLOG_INFO);
        QBFileMap map;
        ASSERT_EQ(map.load("t", tmp.path().c_str()), 0);
        EXPECT_EQ(map.wasRebuilt(), c.onLoad);
        VoRef<QBFileMapNode> n;
        if (!c.onLoad) {
            std::string key = "k1" + std::string(60, 'p');
            EXPECT_EQ(map.find(key.c_str(), n.out()), BRERR_IO);
            EXPECT_TRUE(map.wasRebuilt());
        }
        EXPECT_TRUE(log.contains("File DB corrupt: set aside as '" + db + ".corrupt'"));
        /* The damaged file is kept whole, private, beside the new map. */
        struct stat st;
        ASSERT_EQ(stat((db + ".corrupt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(readAll(db + ".corrupt"), before);
        ASSERT_EQ(stat(db.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        /* The new map works: the JSON rows are in, others are unknown. */
        EXPECT_EQ(map.find("old", n.out()), json ? 0 : BRERR_NOENT);
        EXPECT_EQ(map.find("k1", n.out()), BRERR_NOENT);
        ASSERT_EQ(QBFileMapNode__new(n.out(), "new", 3, 4, nullptr, nullptr), 0);
        EXPECT_EQ(map.put(n.get()), 0);
        EXPECT_EQ(countRows(db), json ? 2 : 1);
        map.close(0);
        /* A sound map opened again is not "rebuilt". */
        QBFileMap again;
        ASSERT_EQ(again.load("t", tmp.path().c_str()), 0);
        EXPECT_FALSE(again.wasRebuilt());
        EXPECT_EQ(again.find("new", n.out()), 0);
    }
}

/* Lookups answer from rows read once, kept in step with this map's own
 * writes (the first row of a key wins, a removed key is gone) and read
 * again after refresh when another map object wrote to the database. */
TEST(QBFileMap, LookupsFollowThisMapsWritesAndOthersAfterRefresh)
{
    TempDir tmp;
    QBFileMap a, b;
    ASSERT_EQ(a.load("t", tmp.path().c_str()), 0);
    ASSERT_EQ(b.load("t", tmp.path().c_str()), 0);
    auto put = [](QBFileMap &m, const char *key, int64_t t, const char *fid) {
        VoRef<QBFileMapNode> n;
        ASSERT_EQ(QBFileMapNode__new(n.out(), key, t, t + 1, fid, nullptr), 0);
        ASSERT_EQ(m.put(n.get()), 0);
    };
    auto timeOf = [](QBFileMap &m, const char *key) -> int64_t {
        VoRef<QBFileMapNode> n;
        int rc = m.find(key, n.out());
        return rc < 0 ? rc : n->modTime;
    };
    EXPECT_EQ(timeOf(a, "k1"), BRERR_NOENT); /* the rows are read here */
    EXPECT_EQ(timeOf(b, "k1"), BRERR_NOENT);
    put(a, "k1", 5, nullptr);
    put(a, "k1", 7, nullptr); /* a second row: the first still answers */
    EXPECT_EQ(timeOf(a, "k1"), 5);
    EXPECT_EQ(a.remove("k1"), 0);
    EXPECT_EQ(timeOf(a, "k1"), BRERR_NOENT);
    put(a, "k1", 9, "F9");
    VoRef<QBFileMapNode> n;
    ASSERT_EQ(a.find("k1", n.out()), 0);
    EXPECT_EQ(n->size, 10);
    EXPECT_STREQ(n->fileID, "F9");
    EXPECT_EQ(a.refresh(), 0); /* only its own writes: still right */
    EXPECT_EQ(timeOf(a, "k1"), 9);

    /* The other map object sees a's rows once it refreshes, and a map
     * opened later sees them at once. */
    EXPECT_EQ(b.refresh(), 0);
    EXPECT_EQ(timeOf(b, "k1"), 9);
    put(b, "k2", 11, nullptr);
    EXPECT_EQ(b.remove("k1"), 0);
    EXPECT_EQ(a.refresh(), 0);
    EXPECT_EQ(timeOf(a, "k2"), 11);
    EXPECT_EQ(timeOf(a, "k1"), BRERR_NOENT);
    QBFileMap c;
    ASSERT_EQ(c.load("t", tmp.path().c_str()), 0);
    EXPECT_EQ(timeOf(c, "k2"), 11);
    EXPECT_EQ(timeOf(c, "k1"), BRERR_NOENT);
    EXPECT_EQ(countRows(a.path()), 1);
}

/* A map whose rows are in memory and whose file is then damaged under it:
 * whichever call meets the damage (a write, or the lookup after refresh),
 * the map is rebuilt and no lookup answers a row of the set-aside file. */
TEST(QBFileMap, RebuiltMapNeverAnswersFromTheRowsItHeldBefore)
{
    enum { BY_PUT, BY_REMOVE, BY_REFRESH };
    const struct {
        const char *what;
        int how;
    } cases[] = {{"a write", BY_PUT}, {"a removal", BY_REMOVE}, {"a refresh", BY_REFRESH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        QBFileMap map;
        ASSERT_EQ(map.load("t", tmp.path().c_str()), 0);
        VoRef<QBFileMapNode> n;
        ASSERT_EQ(QBFileMapNode__new(n.out(), "old", 1, 2, nullptr, nullptr), 0);
        ASSERT_EQ(map.put(n.get()), 0);
        ASSERT_EQ(map.find("old", n.out()), 0);
        damage(map.path(), 0);
        LogCapture log(BRLOG_INFO);
        if (c.how == BY_PUT) {
            ASSERT_EQ(QBFileMapNode__new(n.out(), "new", 3, 4, nullptr, nullptr), 0);
            EXPECT_EQ(map.put(n.get()), 0);
        } else if (c.how == BY_REMOVE) {
            EXPECT_EQ(map.remove("other"), 0);
        } else {
            EXPECT_EQ(map.refresh(), 0);
            EXPECT_EQ(map.find("old", n.out()), BRERR_IO);
        }
        EXPECT_TRUE(map.wasRebuilt());
        EXPECT_TRUE(log.contains("File DB corrupt: set aside as '"));
        EXPECT_EQ(map.find("old", n.out()), BRERR_NOENT);
        EXPECT_EQ(map.find("new", n.out()), c.how == BY_PUT ? 0 : BRERR_NOENT);
        EXPECT_EQ(countRows(map.path()), c.how == BY_PUT ? 1 : 0);
    }
}

}  // namespace
