/*
 * Exercises a settings store that keeps named string values under backslash-separated key paths in
 * an SQLite file under the user's config folder. The fixture points XDG_CONFIG_HOME at a fresh
 * temporary folder for each test, and every key opened through brreg__openKey is closed by its
 * TestHandle or by brreg__closeKey. The tests cover file and folder modes, the fallback to HOME,
 * key creation and case-blind paths, value sizes in bytes and UTF-16 units, access masks, one
 * handle shared by threads, several processes writing one key, a writer killed mid-write, and a
 * file that is not a database.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

// Key path used by most tests; backslashes separate its levels.
const char kQbfs[] = "SOFTWARE\\Quillbox\\qbfs";
// The create bit lets openKey make a missing key and its parents.
const unsigned kAll = BRREG_READ | BRREG_WRITE | BRREG_CREATE;

/* Points the store at a fresh folder for one test. */
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config folder is not created here; the store makes it, and the mode test checks it
        // comes out 0700.
        cfg_ = tmp_.file("config");
        setenv("XDG_CONFIG_HOME", cfg_.c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    std::string folder() const { return cfg_ + "/Quillbox"; }
    std::string file() const { return folder() + "/settings.db"; }
    static int mode(const std::string &p)
    {
        struct stat st;
        // Keeps only the permission bits, or -1 when stat fails, so a missing file never matches
        // an expected mode.
        return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    }

    TempDir tmp_;
    std::string cfg_;
};

using Key = TestHandle<brreg_key_s, brreg__closeKey>;

std::string get(brreg_key_s *k, const char *name, int *rc = nullptr)
{
    char buf[4096];
    int r = brreg__getString(k, name, buf, sizeof buf, nullptr);
    if (rc)
        *rc = r;
    // On failure the text is "<" plus the code plus ">", so an EXPECT_EQ mismatch shows the error
    // code.
    return r >= 0 ? std::string(buf) : std::string("<") + std::to_string(r) + ">";
}

/* Waits for a child and answers its exit status, or -1. */
int reap(pid_t pid)
{
    int st = 0;
    // A wrong pid or a child ended by a signal gives -1, so only a normal exit compares equal to
    // an exit code.
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

} // namespace

TEST_F(Store, PrivateFolderAndFileWhateverTheUmask)
{
    // With umask 0 the files would come out open to all unless the store sets their modes itself.
    mode_t old = umask(0);
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    ASSERT_EQ(brreg__setString(k, "valtoken", "secret"), 0);
    /* The write-ahead log and its index exist while a handle is open. */
    EXPECT_EQ(mode(file() + "-wal"), 0600);
    EXPECT_EQ(mode(file() + "-shm"), 0600);
    k.reset();
    umask(old);
    EXPECT_EQ(mode(cfg_), 0700);
    EXPECT_EQ(mode(folder()), 0700);
    EXPECT_EQ(mode(file()), 0600);

    char path[1024];
    // The store path's length without its terminator; a 10-byte buffer gets BRERR_RANGE and an
    // empty string.
    EXPECT_EQ(brreg__storePath(path, sizeof path), (int)file().size());
    EXPECT_EQ(std::string(path), file());
    EXPECT_EQ(brreg__storePath(path, 10), BRERR_RANGE);
    EXPECT_STREQ(path, "");

    /* Looser modes left by someone else are tightened on the next open. */
    chmod(folder().c_str(), 0755);
    chmod(file().c_str(), 0644);
    // Even a read-only open tightens the loosened modes.
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, BRREG_READ), 0);
    EXPECT_EQ(get(k, "valtoken"), "secret");
    k.reset();
    EXPECT_EQ(mode(folder()), 0700);
    EXPECT_EQ(mode(file()), 0600);
}

TEST_F(Store, FolderFallsBackToHomeDotConfig)
{
    std::string home = tmp_.file("home");
    mkdir(home.c_str(), 0700);
    const char *oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    // An empty or relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
    for (const char *xdg : {"", "relative/path"}) {
        setenv("XDG_CONFIG_HOME", xdg, 1);
        char path[1024];
        ASSERT_GT(brreg__storePath(path, sizeof path), 0);
        EXPECT_EQ(std::string(path), home + "/.config/Quillbox/settings.db") << xdg;
    }
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    k.reset();
    EXPECT_EQ(mode(home + "/.config/Quillbox/settings.db"), 0600);
    // HOME is restored only if it was set; TearDown unsets XDG_CONFIG_HOME.
    if (oldHome)
        setenv("HOME", saved.c_str(), 1);
}

TEST_F(Store, OpeningAndCreatingKeys)
{
    Key k;
    // A read-only open of a missing key is BRERR_NOENT; only an open with create makes it.
    EXPECT_EQ(brreg__openKey(k.out(), kQbfs, BRREG_READ), BRERR_NOENT);
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    k.reset();
    /* The key and its parents exist now, whatever the case of the path. */
    for (const char *p : {"SOFTWARE\\Quillbox\\qbfs", "software\\quillbox\\QBFS", "SOFTWARE\\Quillbox",
                          "SOFTWARE"}) {
        ASSERT_EQ(brreg__openKey(k.out(), p, BRREG_READ), 0) << p;
        k.reset();
    }
    EXPECT_EQ(brreg__openKey(k.out(), "SOFTWARE\\Quillbox\\browser", BRREG_READ), BRERR_NOENT);
    std::string longPath(BRREG_PATH_MAX + 1, 'a');
    // Empty paths, a leading or trailing backslash, an empty level and an over-long path are all
    // refused.
    for (const char *p : {"", "\\SOFTWARE", "SOFTWARE\\", "SOFTWARE\\\\Quillbox", longPath.c_str()})
        EXPECT_EQ(brreg__openKey(k.out(), p, kAll), BRERR_INVAL) << p;
    EXPECT_EQ(brreg__openKey(k.out(), nullptr, kAll), BRERR_INVAL);
    // Closing a null key is allowed and returns 0.
    EXPECT_EQ(brreg__closeKey(nullptr), 0);
}

TEST_F(Store, ValuesAndTheirSizes)
{
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    struct Case {
        const char *value;
        int bytes;
        int units; /* UTF-16 units with the terminator */
    } cases[] = {
        {"", 0, 1},
        {"abc", 3, 4},
        {"caf\xc3\xa9", 5, 5},          /* é: two bytes, one unit */
        {"\xe2\x82\xac", 3, 2},         /* €: three bytes, one unit */
        {"\xf0\x9f\x98\x80!", 5, 4},    /* an emoji is a surrogate pair */
        {"\xff\xfe", 2, 3},             /* stray bytes count one unit each */
    };
    for (auto &c : cases) {
        ASSERT_EQ(brreg__setString(k, "v", c.value), 0);
        int units = -1;
        // A null buffer of size 0 only asks the size: the byte count is returned and units is
        // filled in.
        EXPECT_EQ(brreg__getString(k, "v", nullptr, 0, &units), c.bytes) << c.value;
        EXPECT_EQ(units, c.units) << c.value;
        char buf[16];
        units = -1;
        EXPECT_EQ(brreg__getString(k, "v", buf, sizeof buf, &units), c.bytes);
        EXPECT_EQ(units, c.units);
        EXPECT_STREQ(buf, c.value);
    }

    /* Too small a buffer: BRERR_NOSPACE, the empty text, and the size all the same. */
    ASSERT_EQ(brreg__setString(k, "v", "abc"), 0);
    char small[3] = {'x', 'x', 'x'};
    int units = -1;
    EXPECT_EQ(brreg__getString(k, "v", small, sizeof small, &units), BRERR_NOSPACE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(units, 4);
    char exact[4];
    // Four bytes hold "abc" and its terminator, so an exact fit succeeds.
    EXPECT_EQ(brreg__getString(k, "v", exact, sizeof exact, nullptr), 3);

    /* Names compare without regard to case; a set replaces. */
    ASSERT_EQ(brreg__setString(k, "LogSeverity", "8"), 0);
    EXPECT_EQ(get(k, "logseverity"), "8");
    ASSERT_EQ(brreg__setString(k, "LOGSEVERITY", "16"), 0);
    EXPECT_EQ(get(k, "LogSeverity"), "16");

    /* Absent values and deletes. */
    int rc;
    get(k, "missing", &rc);
    EXPECT_EQ(rc, BRERR_NOENT);
    EXPECT_EQ(brreg__deleteValue(k, "missing"), BRERR_NOENT);
    EXPECT_EQ(brreg__deleteValue(k, "logseverity"), 0);
    get(k, "LogSeverity", &rc);
    EXPECT_EQ(rc, BRERR_NOENT);
    EXPECT_EQ(brreg__deleteValue(k, "logseverity"), BRERR_NOENT);

    /* Limits. */
    std::string big(BRREG_VALUE_MAX, 'x');
    // BRREG_VALUE_MAX ASCII bytes are accepted and count BRREG_VALUE_MAX + 1 units; one byte more
    // is refused.
    EXPECT_EQ(brreg__setString(k, "big", big.c_str()), 0);
    EXPECT_EQ(brreg__getString(k, "big", nullptr, 0, &units), BRREG_VALUE_MAX);
    EXPECT_EQ(units, BRREG_VALUE_MAX + 1);
    big += 'x';
    EXPECT_EQ(brreg__setString(k, "big", big.c_str()), BRERR_INVAL);
    std::string longName(BRREG_NAME_MAX + 1, 'n');
    EXPECT_EQ(brreg__setString(k, longName.c_str(), "x"), BRERR_INVAL);
    EXPECT_EQ(brreg__getString(k, longName.c_str(), nullptr, 0, nullptr), BRERR_INVAL);
    EXPECT_EQ(brreg__setString(k, nullptr, "x"), BRERR_INVAL);
    EXPECT_EQ(brreg__setString(k, "x", nullptr), BRERR_INVAL);
    k.reset();
}

TEST_F(Store, KeysKeepTheirOwnValues)
{
    Key a, b;
    ASSERT_EQ(brreg__openKey(a.out(), "SOFTWARE\\Quillbox\\browser", kAll), 0);
    ASSERT_EQ(brreg__openKey(b.out(), kQbfs, kAll), 0);
    ASSERT_EQ(brreg__setString(a, "svcurl", "http://a"), 0);
    // The same value name under two keys holds two separate values.
    ASSERT_EQ(brreg__setString(b, "svcurl", "http://b"), 0);
    EXPECT_EQ(get(a, "svcurl"), "http://a");
    EXPECT_EQ(get(b, "svcurl"), "http://b");
    a.reset();
    b.reset();
}

TEST_F(Store, AccessIsChecked)
{
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    ASSERT_EQ(brreg__setString(k, "a", "1"), 0);
    k.reset();

    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, BRREG_READ), 0);
    // A read-only key refuses writes and deletes with BRERR_READONLY and leaves the stored value
    // as it was.
    EXPECT_EQ(brreg__setString(k, "a", "2"), BRERR_READONLY);
    EXPECT_EQ(brreg__deleteValue(k, "a"), BRERR_READONLY);
    EXPECT_EQ(get(k, "a"), "1");
    k.reset();

    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, BRREG_WRITE), 0);
    // A write-only key refuses reads with BRERR_READONLY as well.
    EXPECT_EQ(brreg__getString(k, "a", nullptr, 0, nullptr), BRERR_READONLY);
    EXPECT_EQ(brreg__setString(k, "a", "3"), 0);
    k.reset();
}

TEST_F(Store, ThreadsShareOneHandle)
{
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                std::string n = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (brreg__setString(k, n.c_str(), n.c_str()) != 0 || get(k, n.c_str()) != n ||
                    brreg__deleteValue(k, n.c_str()) != 0 || brreg__setString(k, n.c_str(), "kept") != 0)
                    failures++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 25; i++)
            EXPECT_EQ(get(k, ("t" + std::to_string(t) + "_" + std::to_string(i)).c_str()), "kept");
    k.reset();
}

/* Each value carries a long body so that a torn write would show. */
static std::string bodyOf(int child, int i)
{
    std::string head = "c" + std::to_string(child) + "-" + std::to_string(i) + ":";
    // The fill letter depends on child and i: child 1, write 2 gives (7 + 2) % 26 = 9, the letter
    // 'j', after "c1-2:".
    return head + std::string(3000, (char)('a' + (child * 7 + i) % 26));
}

static bool wellFormed(const std::string &v)
{
    int child, i;
    if (sscanf(v.c_str(), "c%d-%d:", &child, &i) != 2)
        return false;
    // The head is parsed and the whole body rebuilt, so a value mixing two writes fails the
    // comparison.
    return v == bodyOf(child, i);
}

TEST_F(Store, TwoProcessesWritingOneKeyLoseNothing)
{
    const int children = 3, writes = 40;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char b;
            // read returns 0 only at end of file, once the parent closes go; each exit code names
            // the step that failed.
            if (read(go[0], &b, 1) != 0)
                _exit(10);
            brreg_key_s *k;
            if (brreg__openKey(&k, kQbfs, kAll) != 0)
                _exit(11);
            for (int i = 0; i < writes; i++) {
                std::string own = "c" + std::to_string(c) + "_" + std::to_string(i);
                if (brreg__setString(k, own.c_str(), bodyOf(c, i).c_str()) != 0)
                    _exit(12);
                if (brreg__setString(k, "shared", bodyOf(c, i).c_str()) != 0)
                    _exit(13);
                /* Whatever another process wrote, a read sees a whole value. */
                std::vector<char> buf(8192);
                // 8192 bytes hold a body of about 3010 bytes and its terminator.
                if (brreg__getString(k, "shared", buf.data(), (int)buf.size(), nullptr) < 0 ||
                    !wellFormed(buf.data()))
                    _exit(14);
            }
            brreg__closeKey(k);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]); /* every child starts at once */
    for (pid_t p : pids)
        EXPECT_EQ(reap(p), 0);

    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, BRREG_READ), 0);
    // Every value each child wrote under its own name must survive the contention.
    for (int c = 0; c < children; c++)
        for (int i = 0; i < writes; i++) {
            std::string own = "c" + std::to_string(c) + "_" + std::to_string(i);
            std::vector<char> buf(8192);
            ASSERT_GE(brreg__getString(k, own.c_str(), buf.data(), (int)buf.size(), nullptr), 0) << own;
            EXPECT_EQ(std::string(buf.data()), bodyOf(c, i)) << own;
        }
    /* The shared value is the last write of one of the writers. */
    std::vector<char> buf(8192);
    ASSERT_GE(brreg__getString(k, "shared", buf.data(), (int)buf.size(), nullptr), 0);
    bool last = false;
    for (int c = 0; c < children; c++)
        last = last || std::string(buf.data()) == bodyOf(c, writes - 1);
    EXPECT_TRUE(last);
    k.reset();
}

TEST_F(Store, AKilledWriterLeavesAWholeStore)
{
    Key k;
    ASSERT_EQ(brreg__openKey(k.out(), kQbfs, kAll), 0);
    // The shared value starts as child 9's body, so the wait below can tell when this round's
    // child has written.
    ASSERT_EQ(brreg__setString(k, "shared", bodyOf(9, 0).c_str()), 0);
    for (int round = 0; round < 3; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            brreg_key_s *ck;
            if (brreg__openKey(&ck, kQbfs, kAll) != 0)
                _exit(11);
            // The child writes with rising i until it is killed.
            for (int i = 1;; i++)
                brreg__setString(ck, "shared", bodyOf(round, i).c_str());
        }
        /* Killed once it has written, a few more writes later each round
         * (the kill lands somewhere inside a later write). */
        std::string mine = "c" + std::to_string(round) + "-";
        // Round 0 waits for write 1, round 1 for write 21, round 2 for write 41; atoi stops at the
        // colon after the number.
        int atLeast = 1 + 20 * round;
        EXPECT_TRUE(waitUntil([&] {
            std::string v = get(k, "shared");
            return v.rfind(mine, 0) == 0 && atoi(v.c_str() + mine.size()) >= atLeast;
        }));
        killChild(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);

        std::vector<char> buf(8192);
        ASSERT_GE(brreg__getString(k, "shared", buf.data(), (int)buf.size(), nullptr), 0);
        // After the kill the value must still be whole and the store still writable.
        EXPECT_TRUE(wellFormed(buf.data()));
        ASSERT_EQ(brreg__setString(k, "after", "ok"), 0);
        EXPECT_EQ(get(k, "after"), "ok");
    }
    k.reset();

    sqlite3 *db;
    // Opened straight through SQLite after every key is closed, so the integrity check sees the
    // file as left on disk.
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 0), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(Store, ANonDatabaseFileIsAnError)
{
    mkdir(cfg_.c_str(), 0700);
    mkdir(folder().c_str(), 0700);
    FILE *f = fopen(file().c_str(), "w");
    ASSERT_TRUE(f);
    // Text in place of the database must make openKey fail with BRERR_IO and leave the handle
    // null.
    fputs("this is not a database, just some text that is long enough to look like a header\n", f);
    fclose(f);
    Key k;
    EXPECT_EQ(brreg__openKey(k.out(), kQbfs, kAll), BRERR_IO);
    EXPECT_EQ(k.get(), nullptr);
}
