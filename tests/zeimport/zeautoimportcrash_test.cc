/* An auto-import killed (SIGKILL) at points chosen by a seed, then started
 * again and run to its end: the service holds every file once, byte for
 * byte; the stored task list and the file map are whole.
 *
 * The auto-import runs in a child process: this test program again, told
 * by QB_CRASH_CHILD to run AutoImportCrashChild.DISABLED_Run (disabled otherwise).
 * The kill points are counts of requests the stand-in saw (it answers a
 * wait for a count), so no step sleeps. QB_CRASH_SEED picks other points. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/zeimport/qbfilemap.h"
#include "client/zeimport/zeautoimporttask.h"
#include "client/zeimport/zeclienttasks.h"
#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "core/voproperties_posix.h"
#include "net/vohttpconnpool.h"
#include "net/voqburi.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const int CRASH_KILLS = 3;         /* kills before the run that must finish */
const int CRASH_CHILD_WAIT_MS = 300000; /* only a hang takes this long */
const unsigned CRASH_DEFAULT_SEED = 20261213;
const int CRASH_WAIT_SLICE_MS = 500; /* the child's end is looked for between waits */

/* Ends of runs of the auto-import tasks the child's queue makes. */
struct RunEnds {
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0;
} g_ends;

/* The real auto-import task, telling the child when a run has ended. */
class NotingAutoImport : public ZeClientAutoImportTask {
public:
    int tick(int reason) override
    {
        int rc = ZeClientAutoImportTask::tick(reason);
        if (reason == ZECLIENTTASK_TICK_AFTER_RUN) {
            std::lock_guard<std::mutex> g(g_ends.mu);
            g_ends.ended++;
            g_ends.cv.notify_all();
        }
        return rc;
    }
};

int newNotingAutoImport(ZeClientTask **out, const char *id, int cls, int flags,
                        IZeClientTaskReference *source, IVoURI *dest, ZeClientTaskQueue *queue)
{
    NotingAutoImport *t = nullptr;
    int rc = vo__make(&t, id, cls, flags, source, dest, queue);
    *out = t;
    return rc;
}

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

/* The local tree: folder -> file -> content. */
std::map<std::string, std::map<std::string, std::string>> localTree()
{
    std::map<std::string, std::map<std::string, std::string>> tree;
    for (int d = 0; d < 3; d++) {
        for (int f = 0; f < 8; f++) {
            std::string name = "f" + std::to_string(f) + ".bin";
            size_t size = f % 3 == 0 ? 200000 : 1000 + 37 * f;
            std::string content(size, '\0');
            for (size_t i = 0; i < size; i++)
                content[i] = (char)((i * 31 + d * 7 + f) & 0xff);
            tree["d" + std::to_string(d)][name] = content;
        }
    }
    return tree;
}

/* A child running this program's AutoImportCrashChild.DISABLED_Run, the token on its
 * standard input. */
pid_t spawnChild(const std::string &token)
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        setenv("QB_CRASH_CHILD", "1", 1);
        execl("/proc/self/exe", "crashchild", "--gtest_filter=AutoImportCrashChild.DISABLED_Run",
              "--gtest_also_run_disabled_tests",
              (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    std::string line = token + "\n";
    if (pid > 0 && write(in[1], line.data(), line.size()) != (ssize_t)line.size()) {
        killChild(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(in[1]);
    return pid;
}

/* Waits for the child's end (at most CRASH_CHILD_WAIT_MS): its wait status,
 * or -1 when it did not end (it is killed then). */
int waitChild(pid_t pid)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, CRASH_CHILD_WAIT_MS);
        close(fd);
        if (n <= 0)
            killChild(pid, SIGKILL);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

} // namespace

/* The child (disabled, so a plain run of the program never starts it): one
 * auto-import of QB_CRASH_SRC into the service at
 * QB_CRASH_API, its task list in QB_CRASH_SETTINGS (made there on the first
 * start, restored on the next ones), run until a run ends clean. */
TEST(AutoImportCrashChild, DISABLED_Run)
{
    ASSERT_NE(getenv("QB_CRASH_CHILD"), nullptr) << "run by AutoImportCrash as its child";
    char token[256] = "";
    ASSERT_NE(fgets(token, sizeof token, stdin), nullptr);
    token[strcspn(token, "\n")] = 0;
    VoRef<VoProperties> props;
    ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), env("QB_CRASH_SETTINGS"), 0, nullptr), 0);
    VoProperties__setGlobal(props.get());
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 30000, 16), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    ASSERT_EQ(zesvccache__setServiceURL(env("QB_CRASH_API")), 0);
    ASSERT_EQ(zesvccache__setUser(token, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);

    VoRef<ZeClientTaskQueue> q;
    ASSERT_EQ(ZeClientTaskQueue__new(q.out(), 0), 0);
    ZeClientTaskFactory f = zeclienttasks__factory();
    f.newAutoImport = newNotingAutoImport;
    q->setFactory(f);
    ASSERT_EQ(q->setUser(token), 0);
    VoRef<IZeClientTask> task;
    {
        VoRef<IVoIter> listed;
        int t = -1;
        void *v = nullptr;
        if (q->getTasks(ZECLIENTTASK_TYPE_AUTOIMPORT, listed.out()) == 0 &&
            listed->next(&t, &v) == 0) {
            VoRef<IVoObj> o(static_cast<IVoObj *>(v));
            ASSERT_EQ(task.query(o.get(), VOTYPE_IID_IZECLIENTTASK), 0);
        }
    }
    if (!task) {
        IZeClientTaskReference *r = nullptr;
        ASSERT_EQ(q->createReference(&r, nullptr, "crash", "crashsrc", 1), 0);
        VoRef<IZeClientTaskReference> src(r);
        VoRef<IVoURL> from;
        ASSERT_EQ(VoURL__newFromPath(from.out(), env("QB_CRASH_SRC")), 0);
        ASSERT_EQ(static_cast<IZeClientTaskReferenceMutable *>(r)->addURI(from.get()), 0);
        VoRef<IVoQBURI> to;
        ASSERT_EQ(VoQBURI__parse(to.out(), "xzeqb://dev1:svc1:0"), 0);
        ASSERT_EQ(q->createAutoImportTask(task.out(), src.get(), to.get(), ZECLIENTTASK_CLASS_USER,
                                          ZECLIENTTASK_FLAG_MIRROR),
                  0);
    }
    if (task->getTaskState() == ZECLIENTTASK_CANCELED) {
        ASSERT_EQ(task->pause(0), 0);
    }
    {
        std::unique_lock<std::mutex> g(g_ends.mu);
        ASSERT_TRUE(g_ends.cv.wait_for(g, std::chrono::milliseconds(CRASH_CHILD_WAIT_MS), [&] {
            return g_ends.ended > 0 && task->getTaskState() == ZECLIENTTASK_FINISHED;
        }));
    }
    EXPECT_EQ(task->getErrorCount(), 0);
    VoRef<IVoIter> errors;
    int t = -1;
    void *v = nullptr;
    for (task->getErrors(errors.out()); errors && errors->next(&t, &v) == 0; t = -1) {
        VoRef<IZeClientTaskError> e(static_cast<IZeClientTaskError *>(v));
        char *uri = zeclienttask__uriText(VoRef<IVoURI>(e->getURI()).get());
        ADD_FAILURE() << "failed: " << (uri ? uri : "") << " mask " << e->getErrorMask();
        free(uri);
    }
    task.reset();
    q->setUser(nullptr); /* saves the task list */
    q->shutdown();
    zesvccache__shutdown();
    VoHTTPConnPool__setDefault(nullptr);
    VoProperties__setGlobal(nullptr);
}

/* The stand-in with the service's records, the local tree, and the
 * child's settings, data folder and service address in its environment. */
class AutoImportCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        std::string api = s_.url("/svc/api");
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          api + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
        ASSERT_EQ(s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})"), 0);
        ASSERT_EQ(s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" +
                          svc + "]}}}"),
                  0);
        ASSERT_EQ(s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}"),
                  0);
        src_ = dir_.file("Photos");
        data_ = dir_.file("data");
        ASSERT_EQ(mkdir(src_.c_str(), 0700), 0);
        tree_ = localTree();
        for (auto &folder : tree_) {
            ASSERT_EQ(mkdir((src_ + "/" + folder.first).c_str(), 0700), 0);
            for (auto &file : folder.second) {
                std::ofstream(src_ + "/" + folder.first + "/" + file.first, std::ios::binary)
                    << file.second;
                files_++;
            }
        }
        setenv("QB_CRASH_API", api.c_str(), 1);
        setenv("QB_CRASH_SRC", src_.c_str(), 1);
        setenv("QB_CRASH_SETTINGS", dir_.file("settings.conf").c_str(), 1);
        oldData_ = env("XDG_DATA_HOME");
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
    }
    void TearDown() override
    {
        if (oldData_.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
    }

    /* A child run to its end: 0 when it ended clean. */
    int runToTheEnd()
    {
        pid_t pid = spawnChild(token_);
        if (pid <= 0)
            return -1;
        int status = waitChild(pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }
    /* The stored task list holds one task: its ID. */
    std::string storedTaskID()
    {
        VoRef<VoProperties> props;
        EXPECT_EQ(VoPropertiesPOSIX__new(props.out(), dir_.file("settings.conf").c_str(), 0, nullptr),
                  0);
        char doc[8192] = "";
        EXPECT_GE(props->getString("autoimports", doc, sizeof doc), 0);
        std::string text = doc;
        size_t at = text.find("{\"taskID\":\"");
        EXPECT_NE(at, std::string::npos) << text;
        if (at == std::string::npos)
            return "";
        EXPECT_EQ(text.find("{\"taskID\":\"", at + 1), std::string::npos) << text;
        return text.substr(at + 11, text.find('"', at + 11) - at - 11);
    }
    /* The service holds each local folder and file once, each file byte
     * for byte (its tree read by an independent parser); the file map of
     * the stored task is whole, with a row for every file. */
    void expectMirrored()
    {
        std::string listing;
        ASSERT_EQ(s_.control("GET", "/_ctl/tree?dev=dev1&svc=svc1", "", &listing), 200);
        std::string paths = pythonEach(R"(import json
for b in ins:
    recs = json.loads(b)["files"]
    byid = dict((r["fileid"], r) for r in recs)
    def path(r):
        p = r["filename"]
        while r["parentid"] in byid and r["parentid"] != "0":
            r = byid[r["parentid"]]
            p = r["filename"] + "/" + p
        return p
    print(";".join(sorted("%s\t%s\t%s" % (path(r), r["fileid"], r["type"]) for r in recs if r["fileid"] != "0")))
)",
                                       {listing})[0];
        std::multiset<std::string> seen;
        std::map<std::string, std::string> idOf;
        std::stringstream rows(paths);
        std::string row;
        while (std::getline(rows, row, ';')) {
            size_t a = row.find('\t'), b = row.rfind('\t');
            ASSERT_NE(a, b) << row;
            seen.insert(row.substr(0, a));
            idOf[row.substr(0, a)] = row.substr(a + 1, b - a - 1);
        }
        std::multiset<std::string> want = {"Photos"};
        for (auto &folder : tree_) {
            want.insert("Photos/" + folder.first);
            for (auto &file : folder.second)
                want.insert("Photos/" + folder.first + "/" + file.first);
        }
        EXPECT_EQ(seen, want);
        for (auto &folder : tree_) {
            for (auto &file : folder.second) {
                std::string p = "Photos/" + folder.first + "/" + file.first, stored;
                ASSERT_EQ(s_.getFile("dev1/svc1/" + idOf[p], &stored), 200) << p;
                EXPECT_TRUE(stored == file.second) << p << ": " << stored.size() << " bytes";
            }
        }

        std::string id = storedTaskID();
        ASSERT_FALSE(id.empty());
        QBFileMap map;
        ASSERT_EQ(map.load(id.c_str(), mapFolder().c_str()), 0);
        EXPECT_FALSE(map.wasRebuilt());
        for (auto &folder : tree_) {
            for (auto &file : folder.second) {
                std::string p = src_ + "/" + folder.first + "/" + file.first;
                char key[ZEIMPORT_MAPID_MAX];
                ASSERT_GE(zeimport__fileMapID(p.c_str(), key, sizeof key), 0);
                VoRef<QBFileMapNode> node;
                ASSERT_EQ(map.find(key, node.out()), 0) << p;
                EXPECT_EQ(node->size, (int64_t)file.second.size()) << p;
            }
        }
    }
    std::string mapFolder() const { return data_ + "/" + QBFILEMAP_FOLDER; }

    Standin s_;
    TempDir dir_;
    std::string src_, data_, oldData_;
    std::map<std::string, std::map<std::string, std::string>> tree_;
    size_t files_ = 0;
    const std::string token_ = "crash-token-4411";
};

TEST_F(AutoImportCrash, KilledAtSeededPointsThenFinished)
{
    const char *seedText = getenv("QB_CRASH_SEED");
    unsigned seed = seedText ? (unsigned)strtoul(seedText, nullptr, 10) : CRASH_DEFAULT_SEED;
    SCOPED_TRACE("QB_CRASH_SEED=" + std::to_string(seed));
    /* A clean run makes about two requests per file and folder: the kill
     * points fall inside it, in order. */
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(1, (int)(2 * (files_ + tree_.size())));
    std::vector<int> points;
    for (int i = 0; i < CRASH_KILLS; i++)
        points.push_back(pick(rng));
    std::sort(points.begin(), points.end());
    int offset = 0; /* requests of the runs before, as the record counts all */
    int kills = 0;
    for (int point : points) {
        pid_t pid = spawnChild(token_);
        ASSERT_GT(pid, 0);
        /* Until the point, or the child's end before it. */
        int seen = 0;
        for (int waited = 0; waited < CRASH_CHILD_WAIT_MS && seen >= 0 && seen < offset + point;
             waited += CRASH_WAIT_SLICE_MS) {
            siginfo_t info = {};
            if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid)
                break; /* ended: waitChild collects it */
            seen = s_.waitRequests(offset + point, CRASH_WAIT_SLICE_MS);
        }
        killChild(pid, SIGKILL);
        int status = waitChild(pid);
        ASSERT_NE(seen, -1);
        offset = (int)s_.requests().size();
        kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            /* It ended before the point: nothing left to break. */
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            break;
        }
    }
    EXPECT_GE(kills, 1) << "no point fell inside a run: " << ::testing::PrintToString(points);
    ASSERT_EQ(runToTheEnd(), 0);
    expectMirrored();
}

/* A map found corrupt at the next start is set aside (kept whole), a new
 * one made; the run sends the files again into their own records, so the
 * service still holds each once, and the new map is whole. */
TEST_F(AutoImportCrash, CorruptMapIsSetAsideAndTheRunCompletes)
{
    ASSERT_EQ(runToTheEnd(), 0);
    std::string id = storedTaskID();
    ASSERT_FALSE(id.empty());
    char path[QBFILEMAP_PATH_MAX];
    ASSERT_GT(qbfilemap__fileName(mapFolder().c_str(), id.c_str(), ".db", path, sizeof path), 0);
    std::string garbage(8192, '\x5a');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << garbage;
    ASSERT_EQ(runToTheEnd(), 0);
    std::ifstream aside(std::string(path) + ".corrupt", std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(kept == garbage);
    expectMirrored();
}
