/* The temporary files of downloads that never ended: an export killed
 * (SIGKILL) while a download's answer is held leaves one; the next export
 * into that folder removes it and nothing else of that form that is not
 * its own (another user's, a linked one, another name); a download that is
 * live keeps its temporary file while another export cleans the folder.
 *
 * The killed export runs in a child process: this test program again, told
 * by QB_EXPORT_CHILD to run ExportCrashChild.DISABLED_Run (disabled
 * otherwise). The download is held by the stand-in, so no step sleeps. */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/zeimport/zeclienttasks.h"
#include "client/zeimport/zeexporttask.h"
#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "net/voqburi.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *kToken = "tok-EXPORT-5150";
const char *kHoldGet = R"({"method": "GET", "path": "/svc/files", "set": {"hold": true}})";

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

std::string readAll(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* The names in `dir` that begin as a download's temporary file does. */
std::set<std::string> temporaries(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (!strncmp(e->d_name, ZEIMPORT_TEMP_PREFIX, strlen(ZEIMPORT_TEMP_PREFIX)))
            out.insert(e->d_name);
    if (d)
        closedir(d);
    return out;
}

/* The service the stand-in plays, known to the service cache. */
int knowService(Standin &s, const std::string &api)
{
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

/* An export of the service folder `id` into `out`. */
VoRef<ZeClientExportTask> exportTask(const std::string &id, const std::string &out)
{
    ZeClientTaskReference *r = nullptr;
    EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
    VoRef<IZeClientTaskReference> src(r);
    IVoQBURI *u = nullptr;
    EXPECT_EQ(VoQBURI__new3(&u, "dev1", "svc1", id.c_str()), 0);
    VoRef<IVoURI> from(u);
    EXPECT_EQ(r->addURI(from.get()), 0);
    VoRef<IVoURL> dest;
    EXPECT_EQ(VoURL__newFromPath(dest.out(), out.c_str()), 0);
    VoRef<ZeClientExportTask> t;
    EXPECT_EQ(vo__make(t.out(), "x1", src.get(), dest.get()), 0);
    return t;
}

} // namespace

/* The child (disabled, so a plain run of the program never starts it):
 * one export of folder QB_EXPORT_FOLDER into QB_EXPORT_DEST from the
 * service at QB_EXPORT_API. The parent kills it. */
TEST(ExportCrashChild, DISABLED_Run)
{
    ASSERT_NE(getenv("QB_EXPORT_CHILD"), nullptr) << "run by ExportCrash as its child";
    ASSERT_EQ(zesvccache__setServiceURL(env("QB_EXPORT_API")), 0);
    ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
    ASSERT_EQ(zesvccache__updateAll(), 0);
    auto t = exportTask(env("QB_EXPORT_FOLDER"), env("QB_EXPORT_DEST"));
    ASSERT_EQ(t->run(kToken), 0);
    zesvccache__shutdown();
}

class ExportCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        api_ = s_.url("/svc/api");
        ASSERT_EQ(knowService(s_, api_), 0);
        out_ = dir_.file("Export");
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        docs_ = add(R"({"parent": "0", "name": "Docs", "type": 1})");
        for (int i = 0; i < 3; i++) {
            std::string name = "f" + std::to_string(i) + ".bin";
            content_[name] = std::string(50000 + 1000 * i, (char)('a' + i));
            std::string id = add(R"({"parent": ")" + docs_ + R"(", "name": ")" + name + R"("})");
            ASSERT_EQ(s_.putFile("dev1/svc1/" + id, content_[name]), 0);
        }
    }
    void TearDown() override { zesvccache__shutdown(); }

    /* Adds one service entry (a JSON object for /_ctl/tree): its id. */
    std::string add(const std::string &json)
    {
        std::string reply;
        EXPECT_EQ(s_.control("POST", "/_ctl/tree", json, &reply), 200) << json << reply;
        size_t at = reply.find('"', reply.find('['));
        return at == std::string::npos ? "" : reply.substr(at + 1, reply.find('"', at + 1) - at - 1);
    }
    bool oneHeld()
    {
        return waitUntil([&] { return s_.heldReplies() == 1; });
    }
    void expectWhole()
    {
        for (auto &c : content_)
            EXPECT_TRUE(readAll(out_ + "/Docs/" + c.first) == c.second) << c.first;
    }

    Standin s_;
    TempDir dir_;
    std::string api_, out_, docs_;
    std::map<std::string, std::string> content_;
};

/* Killed while a download's answer is held, the export leaves its
 * temporary file; the next export removes it, keeps every look-alike that
 * is not a download's own, and writes every file whole. */
TEST_F(ExportCrash, KilledExportsLeftoversGoWithTheNextRun)
{
    ASSERT_EQ(s_.rule(kHoldGet), 0);
    setenv("QB_EXPORT_API", api_.c_str(), 1);
    setenv("QB_EXPORT_FOLDER", docs_.c_str(), 1);
    setenv("QB_EXPORT_DEST", out_.c_str(), 1);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QB_EXPORT_CHILD", "1", 1);
        execl("/proc/self/exe", "exportchild", "--gtest_filter=ExportCrashChild.DISABLED_Run",
              "--gtest_also_run_disabled_tests", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool held = oneHeld();
    killChild(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(held);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::string docs = out_ + "/Docs/";
    std::set<std::string> left = temporaries(docs);
    ASSERT_EQ(left.size(), 1u); /* the killed download's */

    /* Look-alikes that are no download's own leftover. */
    std::ofstream(docs + "mine.txt") << "the user's";
    struct Keep {
        const char *name;
        const char *what;
    } keep[] = {
        {".qbexport-0000beef", "linked to the user's file"},
        {".qbexport-0000cafe", "mode 0644"},
        {".qbexport-0000f00d", "a symbolic link"},
        {".qbexport-0000dead", "a folder"},
        {".qbexport-0000abc", "seven digits"},
        {".qbexport-0000ABCD", "upper-case digits"},
        {".qbexport-0000abcd.txt", "a longer name"},
        {".qbexport-0000face", "another user's"},
    };
    ASSERT_EQ(link((docs + "mine.txt").c_str(), (docs + keep[0].name).c_str()), 0);
    for (int i = 1; i < (int)(sizeof keep / sizeof keep[0]); i++) {
        std::string p = docs + keep[i].name;
        if (!strcmp(keep[i].what, "a symbolic link")) {
            ASSERT_EQ(symlink("mine.txt", p.c_str()), 0);
        } else if (!strcmp(keep[i].what, "a folder")) {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        } else {
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << p;
            close(fd);
            ASSERT_EQ(chmod(p.c_str(), !strcmp(keep[i].what, "mode 0644") ? 0644 : 0600), 0);
        }
    }
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(lchown((docs + ".qbexport-0000face").c_str(), 65534, 65534), 0);
    }

    ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    auto t = exportTask(docs_, out_);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    expectWhole();
    std::set<std::string> now = temporaries(docs);
    EXPECT_EQ(now.count(*left.begin()), 0u) << "the killed download's file stayed";
    for (auto &k : keep) {
        if (!root && !strcmp(k.what, "another user's"))
            continue; /* a file of this user: removed */
        EXPECT_EQ(now.count(k.name), 1u) << k.name << " (" << k.what << ") was removed";
    }
    EXPECT_EQ(readAll(docs + "mine.txt"), "the user's");
    if (!root)
        GTEST_SKIP() << "another user's file needs root to be made";
}

/* A download whose answer is held keeps its temporary file while a second
 * export cleans the same folder; released, it ends without a failure that
 * is not the name the second export took meanwhile, and no temporary
 * file is left. */
TEST_F(ExportCrash, LiveDownloadsTemporaryFileStays)
{
    ASSERT_EQ(s_.rule(kHoldGet), 0);
    auto first = exportTask(docs_, out_);
    std::thread runner([&] { first->run(kToken); });
    bool held = oneHeld();
    std::string docs = out_ + "/Docs/";
    std::set<std::string> live = temporaries(docs);

    auto second = exportTask(docs_, out_);
    int rc = held ? second->run(kToken) : -1;
    std::set<std::string> after = temporaries(docs);
    s_.control("POST", "/_ctl/release", "{}");
    runner.join();
    ASSERT_TRUE(held);
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(second->getErrorCount(), 0);
    EXPECT_EQ(after.count(*live.begin()), 1u) << "a live download's file was removed";
    EXPECT_EQ(first->getTaskState(), ZECLIENTTASK_FINISHED);
    expectWhole();
    EXPECT_TRUE(temporaries(docs).empty());
}
