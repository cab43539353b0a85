#include "client/zeimport/qbfilemap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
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
    /* A garbage file in place of the database: the schema fails. */
    std::ofstream(tmp.path() + "/QBFileMap_g.db") << std::string(4096, 'Z');
    QBFileMap bad;
    EXPECT_EQ(bad.load("g", tmp.path().c_str()), -1);
    EXPECT_TRUE(log.contains("SQLERR:"));
    bad.close(0);
}

}  // namespace
