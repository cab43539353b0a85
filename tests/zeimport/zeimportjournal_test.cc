/* The import journal between processes: the rows of a run in a process
 * that is alive stay its own, those of a process that is gone (or whose ID
 * now names a process started at another time) are the next run's; an
 * older journal is read and then written ahead (WAL); a journal that is
 * not the user's alone is refused untouched.
 *
 * The other process is this test program again, told by
 * QB_JOURNAL_CHILD to run JournalChild.DISABLED_Hold (disabled
 * otherwise): it writes its rows, says so on a pipe, and waits on its
 * standard input until it is killed. */
#include "client/zeimport/zeimportjournal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/voobj.h"
#include "tests/testutil.h"

namespace {

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

/* The start time of `pid` as /proc/<pid>/stat gives it (field 22). */
std::string startOf(pid_t pid)
{
    char name[64], buf[1024] = "";
    snprintf(name, sizeof name, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(name, "r");
    if (!f)
        return "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    return p ? std::string(p + 1, strcspn(p + 1, " ")) : "";
}

/* A SQL text run on the journal of `dir` through a connection of its own:
 * the first column of the last row, "" without one. */
std::string sql(const std::string &dir, const std::string &text)
{
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2((dir + "/" ZEIMPORTJOURNAL_FILE).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, kTestHangMs);
        char *err = nullptr;
        int rc = sqlite3_exec(
            db, text.c_str(),
            [](void *o, int n, char **v, char **) {
                *static_cast<std::string *>(o) = n > 0 && v[0] ? v[0] : "";
                return 0;
            },
            &out, &err);
        EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << text;
        sqlite3_free(err);
    }
    sqlite3_close(db);
    return out;
}

/* Every entry below `top` with its mode, owner and size, as lstat sees
 * them. */
std::string listing(const std::string &top)
{
    return pythonEach(R"(import os
for b in ins:
    top = b.decode()
    out = []
    for d, ds, fs in os.walk(top):
        for n in ds + fs:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out.append("%s %o %d %d" % (p[len(top):], st.st_mode, st.st_uid, st.st_size))
    print(";".join(sorted(out)))
)",
                      {top})[0];
}

std::vector<std::string> names(const std::vector<ZeImportJournalEntry> &rows)
{
    std::vector<std::string> out;
    for (auto &e : rows)
        out.push_back(e.name + (e.record.empty() ? "" : "=" + e.record));
    return out;
}

/* Another process holding a journal open with its rows in it. */
class Holder {
public:
    ~Holder() { kill(); }
    /* Starts it on the journal in `dir`: true once its rows are written. */
    bool start(const std::string &dir)
    {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(hold[0], 0);
            dup2(ready[1], 9);
            setenv("QB_JOURNAL_CHILD", "1", 1);
            setenv("QB_JOURNAL_DIR", dir.c_str(), 1);
            execl("/proc/self/exe", "journalchild", "--gtest_filter=JournalChild.DISABLED_Hold",
                  "--gtest_also_run_disabled_tests", (char *)nullptr);
            _exit(127);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char said[8] = "";
        struct pollfd p = {ready[0], POLLIN, 0};
        bool ok = pid_ > 0 && poll(&p, 1, kTestHangMs) == 1 && read(ready[0], said, 4) == 4 &&
                  !memcmp(said, "HELD", 4);
        close(ready[0]);
        return ok;
    }
    /* SIGKILL, and the child reaped: true once it died of it. */
    bool kill()
    {
        if (pid_ <= 0)
            return false;
        killChild(pid_, SIGKILL);
        int status = 0;
        bool killed = waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status);
        pid_ = -1;
        if (hold_ >= 0)
            close(hold_);
        hold_ = -1;
        return killed;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

} // namespace

/* The other process (disabled, so a plain run of the program never starts
 * it): an open journal in QB_JOURNAL_DIR with a record answered (a.txt)
 * and one whose answer never came (b.txt); "HELD" on descriptor 9; then it
 * waits until its standard input ends or it is killed. */
TEST(JournalChild, DISABLED_Hold)
{
    ASSERT_NE(getenv("QB_JOURNAL_CHILD"), nullptr) << "run by ImportJournal as its child";
    ZeImportJournal j;
    ASSERT_EQ(j.open(env("QB_JOURNAL_DIR")), 0);
    int64_t a = j.note("dev1", "svc1", "0", "a.txt", "/src/a.txt");
    ASSERT_GT(a, 0);
    ASSERT_EQ(j.setRecord(a, "r-child"), 0);
    ASSERT_GT(j.note("dev1", "svc1", "0", "b.txt", "/src/b.txt"), 0);
    ASSERT_EQ(write(9, "HELD", 4), 4);
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

/* Two processes on one journal: while the other is alive its rows are
 * neither listed, found nor forgotten by this one, and both write at
 * once; killed, its rows are this run's to take. A run of this process
 * that is over leaves its rows to the next. */
TEST(ImportJournal, ALiveProcessKeepsItsRowsAndADeadOnesAreTaken)
{
    TempDir dir;
    Holder other;
    ASSERT_TRUE(other.start(dir.path()));
    ZeImportJournal mine;
    ASSERT_EQ(mine.open(dir.path().c_str()), 0);
    EXPECT_EQ(sql(dir.path(), "PRAGMA journal_mode;"), "wal");
    ASSERT_GT(mine.note("dev1", "svc1", "0", "c.txt", "/src/c.txt"), 0);
    std::vector<ZeImportJournalEntry> left;
    ASSERT_EQ(mine.leftovers("dev1", "svc1", ZEIMPORTJOURNAL_TAKE_MAX, &left), 0);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(names(left));
    ZeImportJournalEntry e;
    EXPECT_EQ(mine.findLeftover("dev1", "svc1", "0", "a.txt", "/src/a.txt", &e), BRERR_NOENT);
    EXPECT_EQ(mine.forgetUnanswered("dev1", "svc1", "0", "b.txt", "/src/b.txt"), 0);
    EXPECT_EQ(sql(dir.path(), "SELECT count(*) FROM made;"), "3");

    ASSERT_TRUE(other.kill());
    ASSERT_EQ(mine.leftovers("dev1", "svc1", ZEIMPORTJOURNAL_TAKE_MAX, &left), 0);
    EXPECT_EQ(names(left), (std::vector<std::string>{"a.txt=r-child", "b.txt"}));
    ASSERT_EQ(mine.findLeftover("dev1", "svc1", "0", "a.txt", "/src/a.txt", &e), 0);
    EXPECT_EQ(e.record, "r-child");
    ASSERT_EQ(mine.forgetUnanswered("dev1", "svc1", "0", "b.txt", "/src/b.txt"), 0);
    EXPECT_EQ(mine.findLeftover("dev1", "svc1", "0", "b.txt", "/src/b.txt", &e), BRERR_NOENT);
    mine.close();

    ZeImportJournal next;
    ASSERT_EQ(next.open(dir.path().c_str()), 0);
    ASSERT_EQ(next.leftovers("dev1", "svc1", ZEIMPORTJOURNAL_TAKE_MAX, &left), 0);
    EXPECT_EQ(names(left), (std::vector<std::string>{"a.txt=r-child", "c.txt"}));
}

/* A journal as an older build left it (the rollback form, the same table)
 * is read: a row of a process that is gone, and one whose process ID now
 * names a process started at another time, are taken; one of a live
 * process stays its own. The journal is written ahead from then on. */
TEST(ImportJournal, AnOlderJournalIsReadAndItsDeadOwnersRowsTaken)
{
    TempDir dir;
    /* A process that is gone, with the start time it had. */
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, gone, &info, WEXITED | WNOWAIT), 0);
    std::string goneStart = startOf(gone);
    ASSERT_FALSE(goneStart.empty());
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    pid_t live = getppid();
    std::string liveStart = startOf(live);
    ASSERT_FALSE(liveStart.empty());
    std::string owners[] = {std::to_string(gone) + ":" + goneStart + ":1",
                            std::to_string(live) + ":" + liveStart + "1:1",
                            std::to_string(live) + ":" + liveStart + ":1"};
    sql(dir.path(),
        "PRAGMA journal_mode=DELETE;"
        "CREATE TABLE made (row INTEGER PRIMARY KEY, owner TEXT NOT NULL, device TEXT NOT NULL, "
        "service TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL, "
        "record TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX made_place ON made (device, service);"
        "INSERT INTO made (owner, device, service, parent, name, path, record) VALUES "
        "('" + owners[0] + "', 'dev1', 'svc1', '0', 'gone.txt', '/s/gone.txt', 'r1'),"
        "('" + owners[1] + "', 'dev1', 'svc1', '0', 'reused.txt', '/s/reused.txt', ''),"
        "('" + owners[2] + "', 'dev1', 'svc1', '0', 'live.txt', '/s/live.txt', 'r3');");
    ASSERT_EQ(chmod((dir.path() + "/" ZEIMPORTJOURNAL_FILE).c_str(), 0600), 0);
    ASSERT_EQ(sql(dir.path(), "PRAGMA journal_mode;"), "delete");

    ZeImportJournal j;
    ASSERT_EQ(j.open(dir.path().c_str()), 0);
    std::vector<ZeImportJournalEntry> left;
    ASSERT_EQ(j.leftovers("dev1", "svc1", ZEIMPORTJOURNAL_TAKE_MAX, &left), 0);
    EXPECT_EQ(names(left), (std::vector<std::string>{"gone.txt=r1", "reused.txt"}));
    ASSERT_GT(j.note("dev1", "svc1", "0", "new.txt", "/s/new.txt"), 0);
    EXPECT_EQ(sql(dir.path(), "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(sql(dir.path(), "SELECT count(*) FROM made;"), "4");
}

/* A journal whose folder or files another user could write or read, or
 * that is a link, is refused and left as it is; the same in a private
 * folder opens. */
TEST(ImportJournal, AJournalNotTheUsersAloneIsRefusedUntouched)
{
    const std::string db = ZEIMPORTJOURNAL_FILE;
    struct Case {
        const char *name;
        bool needsRoot; /* gives a file to another user */
        std::function<void(const std::string &top, std::string *folder)> setUp;
    } cases[] = {
        {"folder open to the group", false,
         [](const std::string &, std::string *f) { ASSERT_EQ(chmod(f->c_str(), 0750), 0); }},
        {"folder open to others", false,
         [](const std::string &, std::string *f) { ASSERT_EQ(chmod(f->c_str(), 0701), 0); }},
        {"folder a link", false,
         [](const std::string &top, std::string *f) {
             ASSERT_EQ(symlink(f->c_str(), (top + "/linked").c_str()), 0);
             *f = top + "/linked";
         }},
        {"database readable by others", false,
         [db](const std::string &, std::string *f) {
             int fd = open((*f + "/" + db).c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(fchmod(fd, 0644), 0);
             close(fd);
         }},
        {"database a link", false,
         [db](const std::string &top, std::string *f) {
             ASSERT_EQ(symlink((top + "/elsewhere.db").c_str(), (*f + "/" + db).c_str()), 0);
         }},
        {"write-ahead file open to the group", false,
         [db](const std::string &, std::string *f) {
             int fd = open((*f + "/" + db + "-wal").c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(fchmod(fd, 0660), 0);
             close(fd);
         }},
        {"rollback file a link", false,
         [db](const std::string &top, std::string *f) {
             ASSERT_EQ(symlink((top + "/elsewhere.db").c_str(), (*f + "/" + db + "-journal").c_str()), 0);
         }},
        {"shared-memory file another user's", true,
         [db](const std::string &, std::string *f) {
             std::string shm = *f + "/" + db + "-shm";
             int fd = open(shm.c_str(), O_CREAT | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             close(fd);
             ASSERT_EQ(chown(shm.c_str(), 65534, 65534), 0);
         }},
        {"folder another user's", true,
         [](const std::string &, std::string *f) { ASSERT_EQ(chown(f->c_str(), 65534, 65534), 0); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue; /* only root gives a file to another user */
        TempDir top;
        std::string folder = top.file("data");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        c.setUp(top.path(), &folder);
        if (::testing::Test::HasFatalFailure())
            return;
        std::string before = listing(top.path());
        ZeImportJournal j;
        LogCapture log;
        EXPECT_EQ(j.open(folder.c_str()), BRERR_NOTAUTH);
        EXPECT_FALSE(j.isOpen());
        EXPECT_TRUE(log.contains("is not the user's alone"));
        std::string after = listing(top.path());
        EXPECT_EQ(after, before);
    }
    TempDir top;
    ZeImportJournal j;
    ASSERT_EQ(j.open(top.path().c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(top.file(db).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
