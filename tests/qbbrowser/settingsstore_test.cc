/* The settings store shared by the processes of a session: the
 * application (its own key and the drives' key open for its whole life),
 * a drive child (the drives' key, read-only) and the settings commands, each
 * a process of its own on one store. Whatever ends and in what order, a
 * value one of them wrote is seen by the others at once, survives the
 * writer's SIGKILL, is not undone by another process's clean exit, and the
 * database stays whole. A store held by another writer answers busy within
 * the bound instead of waiting it out, and reads go on meanwhile. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/win32/qbbrowser/qbbrowser_app.h"
#include "client/win32/qbfs/qbfs_settings.h"
#include "core/brutil.h"
#include "platform/voproperties_win32.h"
#include "platform/registry.h"
#include "tests/heldstore.h"
#include "tests/qbfs/programfixture.h"
#include "tests/testutil.h"

namespace {

#define STORE_LINE_MAX 4096 /* bytes of a command or an answer line */

/* One line from `fd` (without its LF): false at its end, on an error, or
 * when nothing comes before a hang's deadline. */
bool readLine(int fd, std::string *line)
{
    line->clear();
    for (;;) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, kTestHangMs) != 1)
            return false;
        char c;
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        if (line->size() >= STORE_LINE_MAX)
            return false;
        *line += c;
    }
}

/* The settings as a process of the session uses them, in a process of its
 * own (forked): each command line names a slot (0-3) and a verb, and gets
 * one answer line ("ok", the value, or the error code).
 *   open SLOT KEY rw|r   close SLOT   set SLOT NAME VALUE   del SLOT NAME
 *   get SLOT NAME
 * The end of its input closes every key and ends it with 0. Values are
 * written through the properties object both programs use. */
class Peer {
public:
    ~Peer()
    {
        if (pid_ > 0) {
            killChild(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeFds();
    }
    bool start()
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(in[1]);
            close(out[0]);
            _exit(serve(in[0], out[1]));
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return pid_ > 0;
    }
    /* The answer to one command ("<hang>" when none came). */
    std::string ask(const std::string &cmd)
    {
        std::string line = cmd + "\n", answer;
        if (write(to_, line.data(), line.size()) != (ssize_t)line.size() || !readLine(from_, &answer))
            return "<hang>";
        return answer;
    }
    /* Ends it by closing its input: its exit status. */
    int finish()
    {
        closeFds();
        return reap();
    }
    /* Ends it with SIGKILL, between two commands. */
    void kill9()
    {
        killChild(pid_, SIGKILL);
        reap();
        closeFds();
    }

private:
    static int serve(int in, int out)
    {
        brreg_key_s *keys[4] = {};
        VoProperties *props[4] = {};
        std::string line;
        while (readLine(in, &line)) {
            std::istringstream words(line);
            std::string verb, a, b, c;
            int slot = -1;
            words >> verb >> slot >> a >> b;
            std::getline(words, c);
            if (!c.empty() && c[0] == ' ')
                c.erase(0, 1);
            std::string answer;
            int rc = 0;
            if (slot < 0 || slot >= 4) {
                rc = BRERR_INVAL;
            } else if (verb == "open") {
                unsigned access = b == "rw" ? BRREG_READ | BRREG_WRITE | BRREG_CREATE : BRREG_READ;
                rc = brreg__openKey(&keys[slot], a.c_str(), access);
                if (rc == 0)
                    rc = VoPropertiesWIN32__new(&props[slot], keys[slot], 0, nullptr);
            } else if (verb == "close") {
                if (props[slot])
                    props[slot]->dnref();
                props[slot] = nullptr;
                brreg__closeKey(keys[slot]);
                keys[slot] = nullptr;
            } else if (!props[slot]) {
                rc = BRERR_BADSTATE;
            } else if (verb == "set") {
                rc = props[slot]->setString(a.c_str(), (b + (c.empty() ? "" : " " + c)).c_str());
            } else if (verb == "del") {
                rc = props[slot]->setString(a.c_str(), nullptr);
            } else if (verb == "get") {
                char buf[STORE_LINE_MAX];
                rc = props[slot]->getString(a.c_str(), buf, sizeof buf);
                if (rc >= 0)
                    answer = buf;
            } else {
                rc = BRERR_INVAL;
            }
            if (answer.empty())
                answer = rc < 0 ? std::to_string(rc) : "ok";
            answer += '\n';
            if (write(out, answer.data(), answer.size()) != (ssize_t)answer.size())
                break;
        }
        for (int i = 0; i < 4; i++) {
            if (props[i])
                props[i]->dnref();
            brreg__closeKey(keys[i]);
        }
        return 0;
    }
    int reap()
    {
        int st = 0;
        pid_t p = pid_;
        pid_ = -1;
        if (p <= 0 || waitpid(p, &st, 0) != p)
            return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    void closeFds()
    {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        to_ = from_ = -1;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

const std::string kBrowser = QBBROWSER_SETTINGS_KEY;
const std::string kDrives = QBFS_SETTINGS_KEY;

struct SettingsStore : ProgramTest {
    void SetUp() override
    {
        ProgramTest::SetUp();
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        ProgramTest::TearDown();
    }

    /* The application as it runs: its own key, then the drives' key its
     * drive manager opens, both kept open. */
    void startApplication(Peer &app)
    {
        ASSERT_TRUE(app.start());
        ASSERT_EQ(app.ask("open 0 " + kBrowser + " rw"), "ok");
        ASSERT_EQ(app.ask("set 0 valtoken tok-1"), "ok");
        ASSERT_EQ(app.ask("open 1 " + kDrives + " rw"), "ok");
    }
    /* A drive child: reads the drives' key and ends. */
    void runDriveChild()
    {
        Peer child;
        ASSERT_TRUE(child.start());
        ASSERT_EQ(child.ask("open 0 " + kDrives + " r"), "ok");
        child.ask("get 0 svcurl");
        ASSERT_EQ(child.finish(), 0);
    }
    int browserConfig(const std::vector<std::string> &args)
    {
        return wait(run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig", args));
    }
    /* A value of the application's key as a new process reads it. */
    std::string readFresh(const std::string &name)
    {
        Peer reader;
        if (!reader.start() || reader.ask("open 0 " + kBrowser + " r") != "ok")
            return "<no store>";
        std::string v = reader.ask("get 0 " + name);
        reader.finish();
        return v;
    }
    std::string integrity()
    {
        std::string file = dir.file("config") + "/Quillbox/settings.db";
        sqlite3 *db = nullptr;
        std::string result = "<cannot open>";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            result = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return result;
    }
};

/* Each case runs its steps with the application started as startApplication
 * leaves it:
 *   "child"             a drive child opens the drives' key, reads and ends
 *   "config NAME VALUE" qbbrowserconfig set, in a process of its own
 *   "app COMMAND"       a command of the application, answered "ok"
 *   "kill", "exit"      the application killed with SIGKILL, or ending cleanly
 *   "expect NAME VALUE" a new process reads VALUE (or the error code) */
TEST_F(SettingsStore, EveryProcessSeesTheOthersWritesWhateverEnds)
{
    const std::string absent = std::to_string(BRERR_NOENT);
    const struct Case {
        const char *what;
        std::vector<std::string> steps;
    } cases[] = {
        {"sign-out is seen at once and after a kill",
         {"child", "config testlang fr", "expect valtoken tok-1", "app del 0 valtoken",
          "expect valtoken " + absent, "kill", "expect valtoken " + absent, "expect testlang fr"}},
        {"a write outlives the writer's kill",
         {"config testlang ja", "child", "app set 0 ui.lastpage main", "kill",
          "expect ui.lastpage main", "expect testlang ja", "expect valtoken tok-1"}},
        {"a command's set outlives the application's clean exit",
         {"child", "app set 0 ui.lastpage prefs", "config svcurl http://127.0.0.1:9/svc/api",
          "exit", "expect svcurl http://127.0.0.1:9/svc/api", "expect ui.lastpage prefs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string store = dir.file("config") + "/Quillbox";
        ASSERT_EQ(system(("rm -rf '" + store + "'").c_str()), 0);
        Peer app;
        ASSERT_NO_FATAL_FAILURE(startApplication(app));
        for (const std::string &step : c.steps) {
            SCOPED_TRACE(step);
            std::string verb = step.substr(0, step.find(' '));
            std::string rest = step.size() > verb.size() ? step.substr(verb.size() + 1) : "";
            std::string name = rest.substr(0, rest.find(' '));
            std::string value = rest.size() > name.size() ? rest.substr(name.size() + 1) : "";
            if (verb == "child") {
                ASSERT_NO_FATAL_FAILURE(runDriveChild());
            } else if (verb == "config") {
                ASSERT_EQ(browserConfig({"set", name, value}), 0);
            } else if (verb == "app") {
                ASSERT_EQ(app.ask(rest), "ok");
            } else if (verb == "kill") {
                app.kill9();
            } else if (verb == "exit") {
                ASSERT_EQ(app.finish(), 0);
            } else {
                ASSERT_EQ(verb, "expect");
                EXPECT_EQ(readFresh(name), value);
            }
        }
        EXPECT_EQ(integrity(), "ok");
    }
}

/* Another process holds the store's write lock for as long as the test
 * runs: the command and a key's write answer busy (the store's own code)
 * once the bound, shortened here, is used up. */
TEST_F(SettingsStore, AHeldStoreAnswersBusyWithinTheBound)
{
    Peer app;
    ASSERT_NO_FATAL_FAILURE(startApplication(app));
    ASSERT_EQ(app.finish(), 0);
    env.push_back("BRREG_BUSY_MS=200");
    setenv("BRREG_BUSY_MS", "200", 1);

    std::string file = dir.file("config") + "/Quillbox/settings.db";
    Peer writer;
    ASSERT_TRUE(writer.start());
    ASSERT_EQ(writer.ask("open 0 " + kBrowser + " rw"), "ok");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    pid_t p = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig", {"set", "testlang", "he"});
    EXPECT_EQ(wait(p), 1);
    EXPECT_NE(errOf(p).find(brstrerror(BRERR_BUSY)), std::string::npos) << errOf(p);
    EXPECT_EQ(writer.ask("set 0 testlang ko"), std::to_string(BRERR_BUSY));

    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(writer.ask("set 0 testlang ko"), "ok");
    EXPECT_EQ(writer.finish(), 0);
    unsetenv("BRREG_BUSY_MS");
    EXPECT_EQ(readFresh("testlang"), "ko");
    EXPECT_EQ(integrity(), "ok");
}

/* Another process holds a write transaction with a write in it: a read
 * answers at once (readers of the write-ahead log never wait for a writer),
 * through a key opened as the programs open theirs (to write, creating it
 * when missing) and through the settings command. The bound is not
 * shortened for the reads: one that waited for the writer would fail busy
 * when it ends, long before the holder lets go. */
TEST_F(SettingsStore, ReadsAnswerWhileAnotherProcessHoldsAWrite)
{
    Peer app;
    ASSERT_NO_FATAL_FAILURE(startApplication(app));
    ASSERT_EQ(app.ask("set 0 testlang fr"), "ok");
    ASSERT_EQ(app.finish(), 0);
    HeldStore held;
    ASSERT_TRUE(held.hold(dir.file("config") + "/Quillbox/settings.db")) << held.said();

    for (const char *access : {"rw", "r"}) {
        SCOPED_TRACE(access);
        Peer reader;
        ASSERT_TRUE(reader.start());
        ASSERT_EQ(reader.ask("open 0 " + kBrowser + " " + access), "ok");
        EXPECT_EQ(reader.ask("get 0 testlang"), "fr");
        EXPECT_EQ(reader.finish(), 0);
    }
    pid_t get = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig", {"get", "testlang"});
    EXPECT_EQ(wait(get), 0) << errOf(get);
    EXPECT_EQ(outOf(get), "fr\n");

    /* The store was held all along: a write still waits and fails. */
    std::vector<std::string> plain = env;
    env.push_back("BRREG_BUSY_MS=200");
    pid_t set = run(QB_BINARY_DIR "/client/win32/qbbrowser/qbbrowserconfig", {"set", "testlang", "he"});
    EXPECT_EQ(wait(set), 1);
    EXPECT_NE(errOf(set).find(brstrerror(BRERR_BUSY)), std::string::npos) << errOf(set);
    env = plain;
    EXPECT_EQ(held.release(), 0);
    EXPECT_EQ(readFresh("testlang"), "fr");
    EXPECT_EQ(integrity(), "ok");
}

} // namespace
