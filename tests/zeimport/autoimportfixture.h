/* The auto-import tests' fixture: the service stand-in with one service in
 * the service cache, a private data folder for the file maps, a source
 * folder "Docs", a queue without a store, a task class whose test can act
 * in the middle of a run, and helpers that read the map and what the
 * stand-in received. */
#ifndef TESTS_ZEIMPORT_AUTOIMPORTFIXTURE_H
#define TESTS_ZEIMPORT_AUTOIMPORTFIXTURE_H

#include "client/zeimport/zeautoimporttask.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client/zeimport/zeclienttaskstore.h"
#include "client/zeimport/zeclienttasks.h"
#include "client/zeimport/zefsevent_win.h"
#include "client/zeimport/zeimport.h"
#include "client/zeimport/zesvccache.h"
#include "core/brthread.h"
#include "core/voproperties_posix.h"
#include "net/vorpcgeneric.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *kToken = "tok-SECRET-5107";
const int64_t kGiB = 1073741824LL;

void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

/* Gives the file a modification time of its own (seconds since 1970). */
void setMtime(const std::string &path, time_t sec)
{
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

/* Waits for `cond` with a deadline only a hang reaches. */
bool waitFor(const std::function<bool()> &cond) { return waitUntil(cond); }

std::string mapKey(const std::string &path)
{
    char key[ZEIMPORT_MAPID_MAX];
    EXPECT_GE(zeimport__fileMapID(path.c_str(), key, sizeof key), 0);
    return key;
}

/* Rows of the map file for `key` (all keys when empty), read through a
 * connection of its own. */
[[maybe_unused]] int mapRows(const std::string &file, const std::string &key = "")
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt *st = nullptr;
    std::string sql = "SELECT count(*) FROM filedb" + std::string(key.empty() ? "" : " WHERE f_id = ?");
    int n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        (key.empty() || sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

/* An auto-import task whose test can act in the middle of a run (on the
 * queue's thread, with no lock of the task held): `during` at the first
 * file asked about while sending, once per run; `sending` for each file
 * about to be sent, with its map key. */
class HookedTask : public ZeClientAutoImportTask {
public:
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        bool asking = kind == ZEIMPORTTASK_ASK && getTaskState() == ZECLIENTTASK_RUNNING;
        if (asking && during && hookedRun != runsEnded()) {
            hookedRun = runsEnded();
            during(this);
        }
        int answer = ZeClientAutoImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
        if (asking && answer && sending)
            sending(fileID ? fileID : "");
        return answer;
    }
    int tick(int reason) override
    {
        if (reason == ZECLIENTTASK_TICK_AFTER_RUN) { /* before runsEnded() counts it */
            std::lock_guard<std::mutex> g(countsMu_);
            runCounts_.push_back({getTotalFiles(), getSkippedFiles()});
        }
        return ZeClientAutoImportTask::tick(reason);
    }
    /* (total, skipped) at the end of run `run` (from 1), or (-1, -1). */
    std::pair<int, int> countsOfRun(int run)
    {
        std::lock_guard<std::mutex> g(countsMu_);
        return run >= 1 && run <= (int)runCounts_.size() ? runCounts_[run - 1]
                                                          : std::make_pair(-1, -1);
    }
    std::mutex countsMu_;
    std::vector<std::pair<int, int>> runCounts_;
    std::function<void(const std::string &key)> sending;
    /* A state as if a run had ended in it. */
    void forceState(int s) { setState(s); }
    std::function<void(HookedTask *)> during;
    int hookedRun = -1;
};

class AutoImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        root_ = dir_.file("Docs");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        const char *old = getenv("XDG_DATA_HOME");
        hadData_ = old != nullptr;
        oldData_ = old ? old : "";
        setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
        fillCache();
        ASSERT_EQ(ZeClientTaskQueue__new(q_.out(), ZECLIENTTASKQUEUE_NOSAVE), 0);
    }
    void TearDown() override
    {
        for (auto &t : tasks_)
            t->tick(ZECLIENTTASK_TICK_REMOVED);
        tasks_.clear();
        if (q_)
            q_->shutdown();
        q_.reset();
        zesvccache__shutdown();
        if (hadData_)
            setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    void fillCache()
    {
        std::string api = s_.url("/svc/api");
        std::string space = std::to_string(8 * kGiB) + "/" + std::to_string(16 * kGiB);
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          api + R"(", "space": ")" + space + R"(", "version": "3.2.0.1"})";
        ASSERT_EQ(zesvccache__setServiceURL(api.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
        s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
        s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        ASSERT_EQ(zesvccache__updateAll(), 0);
        s_.clear();
    }
    VoRef<IZeClientTaskReference> source()
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IVoURL> u;
        EXPECT_EQ(VoURL__newFromPath(u.out(), root_.c_str()), 0);
        EXPECT_EQ(r->addURI(u.get()), 0);
        return VoRef<IZeClientTaskReference>(r);
    }
    VoRef<IVoURI> dest(const std::string &id = "0")
    {
        IVoQBURI *u = nullptr;
        EXPECT_EQ(VoQBURI__parse(&u, ("xzeqb://dev1:svc1:" + id).c_str()), 0);
        return VoRef<IVoURI>(u);
    }
    /* A new task on the fixture's queue, removed at the end of the test. */
    VoRef<HookedTask> task(int flags = ZECLIENTTASK_FLAG_MIRROR, const char *id = "auto1")
    {
        VoRef<HookedTask> t;
        auto src = source();
        auto dst = dest();
        EXPECT_EQ(vo__make(t.out(), id, ZECLIENTTASK_CLASS_USER, flags, src.get(), dst.get(),
                           q_.get()),
                  0);
        if (t)
            tasks_.push_back(VoRef<HookedTask>::retain(t.get()));
        return t;
    }
    /* Waits until `runs` runs have ended and the task rests. */
    bool waitRuns(HookedTask *t, int runs)
    {
        return waitFor([&] {
            int s = t->getTaskState();
            return t->runsEnded() >= runs && s != ZECLIENTTASK_PENDING &&
                   s != ZECLIENTTASK_PREPARING && s != ZECLIENTTASK_RUNNING &&
                   s != ZECLIENTTASK_CANCELING;
        });
    }
    /* Ends the folder watcher's quiet time: notices read, the clock moved
     * past the settle time, the due watchers told. */
    void settle()
    {
        ASSERT_EQ(zefsevent__winKick(5000), 0);
        clock_.advance(ZEFSEVENT_SETTLE_MS + 1);
        ASSERT_EQ(zefsevent__winKick(5000), 0);
    }
    /* Files made ("createFile" of a file), folders made, contents sent. */
    struct Sent {
        std::vector<std::string> files, folders, lookups;
        int puts = 0, failedPuts = 0;
    };
    Sent sent(int since = 0)
    {
        Sent out;
        for (auto &r : s_.requests(since)) {
            if (r.op == "createFile")
                (r.arg("type") && *r.arg("type") == "1" ? out.folders : out.files)
                    .push_back(r.arg("filename") ? *r.arg("filename") : "");
            if (r.op == "getFile")
                out.lookups.push_back(r.arg("filename") ? *r.arg("filename") : "");
            if (r.method == "PUT")
                (r.status == 500 ? out.failedPuts : out.puts)++;
        }
        std::sort(out.files.begin(), out.files.end());
        std::sort(out.folders.begin(), out.folders.end());
        return out;
    }
    /* The "parentid" of the first "createFile" of `name` after `since`. */
    std::string parentOf(const std::string &name, int since = 0)
    {
        for (auto &r : s_.requests(since))
            if (r.op == "createFile" && r.arg("filename") && *r.arg("filename") == name)
                return r.arg("parentid") ? *r.arg("parentid") : "<none>";
        return "<not sent>";
    }
    int lastRequest()
    {
        auto r = s_.requests();
        return r.empty() ? 0 : r.back().id;
    }
    /* While `*refuse` holds, the stand-in answers 500 to the content of
     * each named file of the root (a rule for that file's next upload, set
     * as the task decides to send it: the task may ask about a file while
     * the one before it is still being sent). */
    void refuseContentOf(HookedTask *t, const std::vector<std::string> &names,
                         std::atomic<bool> *refuse)
    {
        std::map<std::string, std::string> byKey;
        for (auto &n : names)
            byKey[mapKey(root_ + "/" + n)] = n;
        t->sending = [this, byKey, refuse](const std::string &key) {
            auto it = byKey.find(key);
            if (refuse->load() && it != byKey.end())
                s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + it->second +
                        R"(", "set": {"status": 500}})");
        };
    }
    /* "name<parent name" of every record of the service's tree, sorted. */
    std::string treeShape()
    {
        std::string tree;
        EXPECT_EQ(s_.control("GET", "/_ctl/tree", "", &tree), 200);
        return pythonEach(R"(import json
for b in ins:
    recs = json.loads(b)["files"]
    byid = dict((r["fileid"], r) for r in recs)
    print(";".join(sorted("%s<%s" % (r["filename"], byid[r["parentid"]]["filename"] if r["parentid"] in byid else "?") for r in recs if r["fileid"] != "0")))
)",
                          {tree})[0];
    }
    void smallTree()
    {
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
        writeFile(root_ + "/a.txt", "alpha");
        writeFile(root_ + "/sub/b.txt", "beta");
    }

    FakeClock clock_; /* before every thread the test starts */
    Standin s_;
    TempDir dir_;
    std::string root_, oldData_;
    bool hadData_ = false;
    VoRef<ZeClientTaskQueue> q_;
    std::vector<VoRef<HookedTask>> tasks_;
};

} // namespace

#endif
