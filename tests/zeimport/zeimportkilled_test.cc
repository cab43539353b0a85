/* An import killed (SIGKILL) after a file's record was made and before
 * its content went in: the next import of the same files into the same
 * folder leaves no empty record for a local file that is not empty, and
 * the service holds every file once, whole.
 *
 * The killed import runs in a child process: this test program again,
 * told by QB_KILLED_CHILD to run ImportKilledChild.DISABLED_Run (disabled
 * otherwise). The stand-in holds the answer the child is killed at, so no
 * step sleeps. */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/zeimport/zeimporttask.h"
#include "client/zeimport/zesvccache.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/zeimport/testtasks.h"

namespace {

const char *kToken = "tok-KILLED-2718";
const int kFiles = 5;

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

/* An import of `root` into the service's root folder, its journal in
 * `journal`. */
VoRef<ZeClientImportTask> importTask(const std::string &root, const std::string &journal)
{
    ZeClientTaskReference *r = nullptr;
    EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
    VoRef<IZeClientTaskReference> src(r);
    VoRef<IVoURL> from;
    EXPECT_EQ(VoURL__newFromPath(from.out(), root.c_str()), 0);
    EXPECT_EQ(r->addURI(from.get()), 0);
    IVoQBURI *to = nullptr;
    EXPECT_EQ(VoQBURI__parse(&to, "xzeqb://dev1:svc1:0"), 0);
    VoRef<IVoURI> dst(to);
    VoRef<ZeClientImportTask> t;
    EXPECT_EQ(vo__make(t.out(), "k1", ZECLIENTTASK_CLASS_USER, 0, src.get(), dst.get()), 0);
    if (t)
        t->setJournalFolder(journal.c_str());
    return t;
}

int knowService(Standin &s)
{
    std::string api = s.url("/svc/api");
    std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                      api + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
    if (s.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})") != 0 ||
        s.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" +
               svc + "]}}}") != 0 ||
        s.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}") != 0)
        return -1;
    if (zesvccache__setServiceURL(api.c_str()) != 0 || zesvccache__setUser(kToken, 0) != 0)
        return -1;
    return zesvccache__updateAll();
}

} // namespace

/* The child (disabled, so a plain run of the program never starts it): one
 * import of QB_KILLED_SRC into the service at QB_KILLED_API, its journal in
 * QB_KILLED_JOURNAL, one file at a time (no turn looks slow). The parent
 * kills it. */
TEST(ImportKilledChild, DISABLED_Run)
{
    ASSERT_NE(getenv("QB_KILLED_CHILD"), nullptr) << "run by ImportKilled as its child";
    FakeClock clock;
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, kTestHangMs, 8), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    ASSERT_EQ(zesvccache__setServiceURL(env("QB_KILLED_API")), 0);
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    auto t = importTask(env("QB_KILLED_SRC"), env("QB_KILLED_JOURNAL"));
    ASSERT_EQ(t->run(kToken), 0);
    zesvccache__shutdown();
    VoHTTPConnPool__setDefault(nullptr);
}

class ImportKilled : public ::testing::Test {
public: /* the cases of a table reach it from their lambdas */
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool_.out(), nullptr, kTestHangMs, 8), 0);
        ASSERT_EQ(VoHTTPConnPool__setDefault(pool_.get()), 0);
        root_ = dir_.file("Trip");
        journal_ = dir_.file("data");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(journal_.c_str(), 0700), 0);
        for (int i = 1; i <= kFiles; i++) {
            std::string name = "f" + std::to_string(i) + ".txt";
            content_[name] = "content of " + name + std::string(1000 * i, 'x');
            std::ofstream(root_ + "/" + name, std::ios::binary) << content_[name];
        }
        /* The walk meets a folder's entries in the order the folder lists
         * them. */
        DIR *d = opendir(root_.c_str());
        ASSERT_TRUE(d);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                walk_.push_back(e->d_name);
        closedir(d);
        ASSERT_EQ(walk_.size(), (size_t)kFiles);
    }
    void TearDown() override
    {
        s_.control("POST", "/_ctl/release", "{}");
        zesvccache__shutdown();
        VoHTTPConnPool__setDefault(nullptr);
    }
    pid_t spawnChild()
    {
        setenv("QB_KILLED_API", s_.url("/svc/api").c_str(), 1);
        setenv("QB_KILLED_SRC", root_.c_str(), 1);
        setenv("QB_KILLED_JOURNAL", journal_.c_str(), 1);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QB_KILLED_CHILD", "1", 1);
            execl("/proc/self/exe", "killedchild", "--gtest_filter=ImportKilledChild.DISABLED_Run",
                  "--gtest_also_run_disabled_tests", (char *)nullptr);
            _exit(127);
        }
        return pid;
    }
    bool createAsked(const std::string &name)
    {
        for (auto &r : s_.requests())
            if (r.op == "createFile" && r.arg("filename") && *r.arg("filename") == name)
                return true;
        return false;
    }

    Standin s_;
    TempDir dir_;
    std::string root_, journal_;
    std::map<std::string, std::string> content_;
    std::vector<std::string> walk_; /* the files in the walk's order */
    VoRef<IVoHTTPConnPool> pool_;
};

/* Killed once the third file walked has its record made: its answer held, or its
 * upload refused and that answer held. The next import leaves each file
 * once and whole on the service; only the files the killed run stored are
 * its errors (their names are taken, as for any import of them again). */
TEST_F(ImportKilled, RecordsLeftEmptyAreFilledByTheNextRun)
{
    struct Case {
        const char *name;
        std::function<bool(ImportKilled *)> killPoint; /* once the child reached it */
    } cases[] = {
        {"the record's answer held",
         [](ImportKilled *f) {
             /* The answer after the second upload's is the third record's. */
             if (f->s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + f->walk_[1] +
                            R"(", "set": {"hold": true}})") != 0 ||
                 !waitUntil([f] { return f->s_.heldReplies() == 1; }) ||
                 f->s_.rule(R"({"method": "POST", "path": "/svc/api", "times": 1, "set": {"hold": true}})") != 0 ||
                 f->s_.control("POST", "/_ctl/release", "{}") != 200)
                 return false;
             return waitUntil([f] { return f->createAsked(f->walk_[2]) && f->s_.heldReplies() == 1; });
         }},
        {"the upload refused and its answer held",
         [](ImportKilled *f) {
             if (f->s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + f->walk_[2] +
                            R"(", "set": {"status": 500, "hold": true}})") != 0)
                 return false;
             return waitUntil([f] { return f->s_.heldReplies() == 1; });
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        s_.control("POST", "/_ctl/release", "{}");
        ASSERT_EQ(s_.reset(), 0);
        ASSERT_EQ(knowService(s_), 0);
        pid_t pid = spawnChild();
        ASSERT_GT(pid, 0);
        bool reached = c.killPoint(this);
        killChild(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        /* The killed run left the third file's record without its content
         * (the stand-in answers its content with a "no such file" text). */
        bool left = false;
        for (auto &f : s_.storedFiles())
            left |= f.first == walk_[2] && f.second != content_[walk_[2]];
        ASSERT_TRUE(left);

        ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);
        ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
        auto t = importTask(root_, journal_);
        ASSERT_EQ(t->run(kToken), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
        std::vector<std::string> failed = errorURITexts(t.get()), want;
        for (int i = 0; i < 2; i++)
            want.push_back("file://" + root_ + "/" + walk_[i]);
        std::sort(failed.begin(), failed.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(failed, want);
        std::map<std::string, std::string> stored;
        for (auto &f : s_.storedFiles()) {
            EXPECT_EQ(stored.count(f.first), 0u) << f.first << " is stored twice";
            stored[f.first] = f.second;
        }
        EXPECT_EQ(stored.size(), content_.size());
        for (auto &f : content_)
            EXPECT_TRUE(stored[f.first] == f.second)
                << f.first << ": " << stored[f.first].size() << " bytes";
    }
}
