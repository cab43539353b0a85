/* Once the service is seen to answer slowly, the import task asks for the
 * next files' records and sends their bytes while the files before them
 * wait for their answers. Over the service stand-in and its fault
 * switches: a failure of a later file's record, an upload refused, a
 * connection lost or a reply held past the time-out while the files behind
 * are sent, the service out of space, and a cancel while several answers
 * wait each end the run as files sent one after another do (the task's
 * state, counters, errors and stop reason, the records the service keeps);
 * a near service meets one call at a time; from a slow one the next
 * "createFile" reaches the service while the current upload still waits
 * for its answer, and the next uploads go while an answer is held. */
#include "client/zeimport/zeimporttask.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/zeimport/zesvccache.h"
#include "net/brhttp_ssl.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/zeimport/testtasks.h"

namespace {

const char *kToken = "tok-SECRET-5120";
const int kFiles = 5;
/* The pool's read time-out: what a held reply waits before it fails. */
const int kTimeoutMs = 5000;

class ImportAheadTest : public ::testing::Test {
public: /* the cases of a table reach it from their lambdas */
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool_.out(), nullptr, kTimeoutMs, 8), 0);
        ASSERT_EQ(VoHTTPConnPool__setDefault(pool_.get()), 0);
        root_ = dir_.file("Trip");
        ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
        for (int i = 1; i <= kFiles; i++)
            std::ofstream(root_ + "/f" + std::to_string(i) + ".txt", std::ios::binary)
                << "content of f" << i << ".txt";
        /* The walk meets a folder's entries in the order the folder lists
         * them. */
        DIR *d = opendir(root_.c_str());
        ASSERT_TRUE(d);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                walk_.push_back(e->d_name);
        closedir(d);
        ASSERT_EQ(walk_.size(), (size_t)kFiles);
        fillCache();
    }
    /* Every file with its own content again. */
    void writeFiles()
    {
        for (int i = 1; i <= kFiles; i++)
            std::ofstream(root_ + "/f" + std::to_string(i) + ".txt", std::ios::binary | std::ios::trunc)
                << "content of f" << i << ".txt";
    }
    void TearDown() override
    {
        s_.control("POST", "/_ctl/release", "{}");
        zesvccache__shutdown();
        VoHTTPConnPool__setDefault(nullptr);
    }
    /* The name of the file the walk meets `i`th (from 1). */
    std::string name(int i) { return walk_[i - 1]; }
    /* The cache knows the stand-in's service, with room to spare. */
    void fillCache(const std::string &space = "8589934592/17179869184", Standin *service = nullptr)
    {
        Standin &s_ = service ? *service : this->s_;
        std::string api = service ? s_.tlsUrl("/svc/api") : s_.url("/svc/api");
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
    /* The task backing up the files' folder; `flags` ZECLIENTTASK_FLAG_*. */
    VoRef<ZeClientImportTask> task(unsigned flags = 0)
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IZeClientTaskReference> src(r);
        VoRef<IVoURL> from;
        EXPECT_EQ(VoURL__newFromPath(from.out(), root_.c_str()), 0);
        EXPECT_EQ(r->addURI(from.get()), 0);
        IVoQBURI *to = nullptr;
        EXPECT_EQ(VoQBURI__parse(&to, "xzeqb://dev1:svc1:0"), 0);
        VoRef<IVoURI> dst(to);
        VoRef<ZeClientImportTask> t;
        EXPECT_EQ(vo__make(t.out(), "t1", ZECLIENTTASK_CLASS_USER, flags, src.get(), dst.get()), 0);
        return t;
    }
    /* "name:content" of every file record of the service (the fixture's
     * stand-in unless another is named), sorted. */
    std::string stored(Standin *service = nullptr)
    {
        std::vector<std::string> out;
        for (auto &f : (service ? *service : s_).storedFiles())
            out.push_back(f.first + ":" + f.second);
        std::sort(out.begin(), out.end());
        std::string all;
        for (auto &o : out)
            all += (all.empty() ? "" : " ") + o;
        return all;
    }
    /* What stored() shows for the files met `i`th. */
    std::string kept(const std::vector<int> &files)
    {
        std::vector<std::string> out;
        for (int i : files)
            out.push_back(name(i) + ":content of " + name(i));
        std::sort(out.begin(), out.end());
        std::string all;
        for (auto &o : out)
            all += (all.empty() ? "" : " ") + o;
        return all;
    }
    std::string fileURL(int i) { return "file://" + root_ + "/" + name(i); }
    /* The task's current file ("" for none), with its progress state and
     * percentage. */
    std::string current(ZeClientImportTask *t, int *state = nullptr, int *percent = nullptr)
    {
        VoRef<IZeClientTaskProgress> p;
        if (t->getTaskProgress(p.out()) < 0 || !p)
            return "";
        VoRef<IVoURI> uri(p->getCurrentFile());
        char *text = uri ? zeclienttask__uriText(uri.get()) : nullptr;
        std::string out = text ? text : "";
        free(text);
        if (state)
            *state = p->getProgressState();
        if (percent)
            *percent = p->getFileProgress();
        return out;
    }
    /* The first files' uploads are answered late, as over a long link:
     * the files behind them then go early (ZEIMPORTTASK_EARLY_WAIT_MS). */
    void slowFirstFiles()
    {
        for (int i = 1; i <= ZEIMPORTTASK_EARLY_SLOW_TURNS; i++)
            ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(i) +
                              R"(", "set": {"delay_ms": )" +
                              std::to_string(2 * ZEIMPORTTASK_EARLY_WAIT_MS) + "}}"),
                      0);
    }
    /* Holds the reply to the upload of file `i` until released. */
    void holdUpload(int i)
    {
        ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(i) +
                          R"(", "set": {"hold": true}})"),
                  0);
    }
    /* The service over TLS (`tls`, started here; brhttp_ssl__cleanup is
     * the case's): the pool gives up on a hang only, the first file's
     * upload is answered late and the second's held until released, so
     * that files 3 to 5 are asked for together once it is let go. */
    void heldSecondFileOverTLS(Standin &tls)
    {
        static_assert(ZEIMPORTTASK_EARLY_SLOW_TURNS == 2, "files 3 to 5 are asked for together");
        static_assert(ZEIMPORTTASK_RECORDS_AHEAD >= kFiles - 2, "in one batch");
        ASSERT_EQ(tls.startTLS(), 0);
        ASSERT_EQ(brhttp_ssl__init((Standin::sharedTestCA() + "/ca.pem").c_str(), nullptr), 0);
        /* A held handshake fails no call before the case's waits end. */
        ASSERT_EQ(VoHTTPConnPool__new(pool_.out(), nullptr, kTestHangMs, 8), 0);
        ASSERT_EQ(VoHTTPConnPool__setDefault(pool_.get()), 0);
        ASSERT_NO_FATAL_FAILURE(fillCache("8589934592/17179869184", &tls));
        for (int i = 1; i <= 2; i++)
            ASSERT_EQ(tls.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(i) +
                               R"(", "set": {"delay_ms": )" +
                               std::to_string(2 * ZEIMPORTTASK_EARLY_WAIT_MS) +
                               (i == 2 ? R"(, "hold": true)" : "") + "}}"),
                      0);
    }

    Standin s_;
    TempDir dir_;
    std::string root_;
    std::vector<std::string> walk_;
    VoRef<IVoHTTPConnPool> pool_;
};

/* Each fault, met while the next file's record has been asked for, gives
 * the result the files sent one after another give. */
TEST_F(ImportAheadTest, FaultsEndTheRunAsWithoutLookingAhead)
{
    struct Case {
        const char *name;
        std::function<void(ImportAheadTest *)> fault; /* before the run */
        std::function<void(ImportAheadTest *, ZeClientImportTask *)> during;
        int state, done, errors, mask, notSent, stop;
        std::vector<int> failed; /* the files in the error list */
        std::vector<int> kept;   /* the files whose records the service keeps */
        /* The uploads the service met: files behind a failure whose bytes
         * went while it waited for its answer. */
        int puts;
    } cases[] = {
        {"createFile refused for a later file",
         [](ImportAheadTest *f) {
             /* By name: the calls asked together reach the service in any order. */
             f->s_.soap(R"({"op": "createFile", "filename": ")" + f->name(3) +
                        R"(", "times": 1, "status": 500,
                 "fault": {"errorCode": "822", "errorDescription": "Invalid name"}})");
         },
         nullptr, ZECLIENTTASK_FINISHED, kFiles, 1, ZEIMPORTTASK_ERR_NAME, 0,
         ZECLIENTTASK_STOP_NONE, {3}, {1, 2, 4, 5}, 4},
        /* The answers of the files behind a stop are held: an answer in
         * before the stop keeps its file (AnswersInBeforeAStopAreKept). */
        {"connection lost while a file is sent",
         [](ImportAheadTest *f) {
             f->s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + f->name(3) +
                        R"(", "set": {"drop_at": 0}})");
             f->holdUpload(4);
             f->holdUpload(5);
         },
         nullptr, ZECLIENTTASK_FINISHED, 3, 1, ZEIMPORTTASK_ERR_NOCONN, kFiles - 3,
         ZECLIENTTASK_STOP_UNREACHABLE, {3}, {1, 2}, 5},
        /* A service that went silent is asked nothing more: the records
         * made stay, for the next run's journal to clear. The answers of
         * the files behind are held too: none is in at the stop. */
        {"reply held past the time-out",
         [](ImportAheadTest *f) {
             for (int i = 3; i <= kFiles; i++)
                 f->holdUpload(i);
         },
         nullptr,
         ZECLIENTTASK_FINISHED, 3, 1, ZEIMPORTTASK_ERR_NOCONN, kFiles - 3,
         ZECLIENTTASK_STOP_UNREACHABLE, {3}, {1, 2, 3, 4, 5}, 5},
        {"upload refused while the files behind it are sent",
         [](ImportAheadTest *f) {
             f->s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + f->name(3) +
                        R"(", "set": {"status": 500}})");
         },
         nullptr, ZECLIENTTASK_FINISHED, kFiles, 1, ZEIMPORTTASK_ERR_FILE, 0,
         ZECLIENTTASK_STOP_NONE, {3}, {1, 2, 4, 5}, 5},
        {"connection lost on a file sent while the one before waits",
         [](ImportAheadTest *f) {
             f->s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + f->name(4) +
                        R"(", "set": {"drop_at": 0, "reset": true}})");
             f->holdUpload(5);
         },
         nullptr, ZECLIENTTASK_FINISHED, 4, 1, ZEIMPORTTASK_ERR_NOCONN, kFiles - 4,
         ZECLIENTTASK_STOP_UNREACHABLE, {4}, {1, 2, 3}, 5},
        {"out of space at a file while the next one's record is asked",
         [](ImportAheadTest *f) {
             /* The third file is larger than the service's free space. */
             std::ofstream(f->root_ + "/" + f->name(3), std::ios::binary | std::ios::trunc)
                 << std::string(200, 'x');
             f->s_.clear();
             ASSERT_EQ(f->s_.control("POST", "/_ctl/space", R"({"free": 100, "total": 1000})"), 200);
             f->fillCache("100/1000");
         },
         nullptr, ZECLIENTTASK_FINISHED, 3, 1, ZEIMPORTTASK_ERR_NOSPACE, kFiles - 3,
         ZECLIENTTASK_STOP_NONE, {3}, {1, 2}, 2},
        {"canceled while a file is sent", [](ImportAheadTest *f) { f->holdUpload(3); },
         [](ImportAheadTest *f, ZeClientImportTask *t) {
             /* The third file's turn: its answer is awaited, the files
              * behind it went. */
             ASSERT_TRUE(waitUntil([f, t] {
                 return f->s_.heldReplies() == 1 && f->current(t) == f->fileURL(3);
             }));
             t->cancel();
             f->s_.control("POST", "/_ctl/release", "{}");
         },
         ZECLIENTTASK_CANCELED, 3, 0, 0, 0, ZECLIENTTASK_STOP_NONE, {}, {1, 2, 3}, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        s_.control("POST", "/_ctl/release", "{}");
        ASSERT_EQ(s_.reset(), 0); /* the last case's records and rules go */
        writeFiles();
        fillCache();
        slowFirstFiles();
        c.fault(this);
        auto t = task();
        auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
        if (c.during)
            c.during(this, t.get());
        ASSERT_EQ(run.get(), 0);
        EXPECT_EQ(t->getTaskState(), c.state);
        EXPECT_EQ(t->getFilesDone(), c.done);
        EXPECT_EQ(t->getTotalFiles(), kFiles);
        EXPECT_EQ(t->getErrorCount(), c.errors);
        EXPECT_EQ(t->getErrorMask(), c.mask);
        EXPECT_EQ(t->getNotSent(), c.notSent);
        EXPECT_EQ(t->getStopReason(), c.stop);
        std::vector<std::string> failed;
        for (int i : c.failed)
            failed.push_back(fileURL(i));
        EXPECT_EQ(errorURITexts(t.get()), failed);
        EXPECT_EQ(stored(), kept(c.kept));
        /* Every record the service made is kept or was removed again. */
        int removed = 0;
        for (auto &r : s_.requests())
            removed += r.op == "removeFile" && r.status == 200;
        int made = 0;
        for (auto &r : s_.requests())
            made += r.op == "createFile" && r.status == 200;
        EXPECT_EQ(made - removed, (int)c.kept.size());
        int puts = 0;
        for (auto &r : s_.requests())
            puts += r.method == "PUT";
        EXPECT_EQ(puts, c.puts);
    }
}

/* From a near service (no turn is seen to wait: the task's clock stands
 * still) each file's record is asked for at its turn, once the upload
 * before it was answered, even while that answer is held: the service
 * meets one call at a time, in the walk's order. */
TEST_F(ImportAheadTest, NearServiceMeetsOneCallAtATime)
{
    FakeClock clock;
    holdUpload(1);
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    ASSERT_TRUE(waitUntil([this] { return s_.heldReplies() == 1; }));
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    std::vector<std::string> calls, expected;
    for (auto &r : s_.requests()) {
        if (r.op == "createFile")
            calls.push_back("createFile " + (r.arg("filename") ? *r.arg("filename") : "?"));
        else if (r.method == "PUT" && r.body.rfind("content of ", 0) == 0)
            calls.push_back("PUT " + r.body.substr(strlen("content of ")));
    }
    for (int i = 1; i <= kFiles; i++) {
        expected.push_back("createFile " + name(i));
        expected.push_back("PUT " + name(i));
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
}

/* Once a file is stored after a long wait, the next files' records are
 * asked for and their uploads go while an earlier one waits for its held
 * answer: at most ZEIMPORTTASK_ANSWERS_AHEAD wait at once; the outcomes are
 * those of files sent one at a time. */
TEST_F(ImportAheadTest, NextUploadsGoWhileAnAnswerIsHeld)
{
    static_assert(ZEIMPORTTASK_EARLY_SLOW_TURNS == 2, "the third file's answer is held");
    slowFirstFiles();
    holdUpload(3);
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    ASSERT_TRUE(waitUntil([this] { return s_.heldReplies() == 1; }));
    auto puts = [this] {
        std::vector<std::string> names;
        for (auto &r : s_.requests())
            if (r.method == "PUT" && r.body.rfind("content of ", 0) == 0)
                names.push_back(r.body.substr(strlen("content of ")));
        return names;
    };
    bool behind = waitUntil([&] { return puts().size() == (size_t)kFiles; });
    /* The current file is the one whose answer is awaited, all its bytes
     * sent - not one of the files that went behind it. */
    int state = -1, percent = -1;
    bool turn = waitUntil([&] { return current(t.get(), &state, &percent) == fileURL(3); });
    /* The uploads reach the service over several connections, in any
     * order there: the set is what shows. */
    std::vector<std::string> order = puts(), walked = walk_;
    std::sort(order.begin(), order.end());
    std::sort(walked.begin(), walked.end());
    int done = t->getFilesDone();
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    EXPECT_TRUE(behind) << "the files behind the held answer were not recorded and sent";
    EXPECT_TRUE(turn);
    EXPECT_EQ(state, ZECLIENTTASK_PROGRESS_SENDING_ORIGINAL);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(order, walked);
    EXPECT_EQ(done, 2) << "a file counts at its turn, after the held one";
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->getFilesDone(), kFiles);
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
}

/* A folder made after a long wait counts as a slow turn: with the folder
 * the run makes (its root, mirrored) and the first file answered late,
 * the files behind the second go early while its answer is held (the
 * first file's turn alone would not let them). */
TEST_F(ImportAheadTest, AFolderAnsweredLateCountsAsASlowTurn)
{
    static_assert(ZEIMPORTTASK_EARLY_SLOW_TURNS == 2, "the folder and the first file");
    static_assert(ZEIMPORTTASK_ANSWERS_AHEAD >= kFiles - 1, "all go behind the held one");
    const std::string late = R"(, "times": 1, "set": {"delay_ms": )" +
                             std::to_string(2 * ZEIMPORTTASK_EARLY_WAIT_MS) + "}}";
    ASSERT_EQ(s_.rule(R"({"op": "createFile", "filename": "Trip")" + late), 0);
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "filename": ")" + name(1) + "\"" + late), 0);
    holdUpload(2);
    auto t = task(ZECLIENTTASK_FLAG_MIRROR);
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    bool held = waitUntil([this] { return s_.heldReplies() == 1; });
    bool behind = waitUntil([this] {
        int puts = 0;
        for (auto &r : s_.requests())
            puts += r.method == "PUT" && r.body.rfind("content of ", 0) == 0;
        return puts == kFiles;
    });
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    EXPECT_TRUE(held);
    EXPECT_TRUE(behind) << "the files behind the held answer did not go early";
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
}

/* The records asked for together open their connections together: over
 * TLS, with the pool holding no connection to spare, the handshakes of
 * the files behind a slow one wait at the service side by side, not one
 * after another (a round trip or two each over a long link). */
TEST_F(ImportAheadTest, RecordsAskedTogetherOpenTheirConnectionsTogether)
{
    Standin tls;
    ASSERT_NO_FATAL_FAILURE(heldSecondFileOverTLS(tls));
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    /* While the second file's answer is held, its connection is the only
     * one the pool will have: the records of files 3 to 5 take it and two
     * new ones. */
    bool second = waitUntil([&] { return tls.heldReplies() == 1; });
    pool_->clear();
    ASSERT_EQ(tls.set(R"({"handshake_hold": true})"), 0);
    ASSERT_EQ(tls.control("POST", "/_ctl/release", "{}"), 200);
    bool together = waitUntil([&] { return tls.heldReplies() == 2; });
    ASSERT_EQ(tls.set(R"({"handshake_hold": false})"), 0);
    ASSERT_EQ(tls.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    brhttp_ssl__cleanup();
    EXPECT_TRUE(second);
    EXPECT_TRUE(together) << "the new connections' handshakes were not made side by side";
    /* One after another, the first handshake waits until the client gives
     * it up; the second then reaches the service. */
    EXPECT_EQ(tls.record().tlsErrors, 0) << "a handshake was given up";
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(stored(&tls), kept({1, 2, 3, 4, 5}));
}

/* A record asked for together with others whose connection fails in its
 * handshake fails its file as a call made at the file's turn would: the
 * files before it are stored, the run stops there as the service out of
 * reach, and the records the calls beside it made are removed again; the
 * next run stores every file once, whole. */
TEST_F(ImportAheadTest, AHandshakeFailingInABatchFailsItsFileAtItsTurn)
{
    Standin tls;
    ASSERT_NO_FATAL_FAILURE(heldSecondFileOverTLS(tls));
    auto t = task();
    t->setJournalFolder(dir_.path().c_str());
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    /* The records of files 3 to 5 need new connections once the second
     * file's answer is let go: the first of them to connect is dropped. */
    bool second = waitUntil([&] { return tls.heldReplies() == 1; });
    pool_->clear();
    ASSERT_EQ(tls.set(R"({"handshake_drop": 1})"), 0);
    ASSERT_EQ(tls.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    ASSERT_TRUE(second);
    EXPECT_EQ(tls.record().tlsErrors, 1) << "the dropped handshake, and no other failed";
    /* The file whose call was dropped is the last one tried. */
    int failed = t->getFilesDone();
    ASSERT_GE(failed, 3);
    ASSERT_LE(failed, kFiles);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOCONN);
    EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(failed)});
    EXPECT_EQ(t->getNotSent(), kFiles - failed);
    std::vector<int> before;
    for (int i = 1; i < failed; i++)
        before.push_back(i);
    EXPECT_EQ(stored(&tls), kept(before));
    /* The records the calls beside it made were removed again. */
    int made = 0, removed = 0;
    for (auto &r : tls.requests()) {
        made += r.op == "createFile" && r.status == 200;
        removed += r.op == "removeFile" && r.status == 200;
    }
    EXPECT_EQ(made - removed, failed - 1);

    auto again = task();
    again->setJournalFolder(dir_.path().c_str());
    ASSERT_EQ(again->run(kToken), 0);
    brhttp_ssl__cleanup();
    EXPECT_EQ(again->getStopReason(), ZECLIENTTASK_STOP_NONE);
    EXPECT_EQ(stored(&tls), kept({1, 2, 3, 4, 5}));
}

/* A service whose answers all go silent while uploads wait: the first
 * answer that times out stops the run as unreachable, and nothing more is
 * asked or waited for - no removal of the records the files behind made,
 * no answer of theirs awaited. The next run, the service back, clears
 * them through the journal: every file is on the service once, whole. */
TEST_F(ImportAheadTest, SilentServiceIsAskedNothingMore)
{
    slowFirstFiles();
    holdUpload(3);
    auto t = task();
    t->setJournalFolder(dir_.path().c_str());
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    /* From the third file's held answer on, no answer leaves. */
    bool held = waitUntil([this] { return s_.heldReplies() == 1; });
    int silent = s_.set(R"({"hold": true})");
    ASSERT_EQ(run.get(), 0);
    ASSERT_TRUE(held);
    ASSERT_EQ(silent, 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
    EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOCONN);
    for (auto &r : s_.requests())
        EXPECT_NE(r.op, "removeFile") << "a silent service was asked to remove a record";

    ASSERT_EQ(s_.set(R"({"hold": false})"), 0);
    ASSERT_EQ(s_.control("POST", "/_ctl/clear_rules", "{}"), 200);
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    auto again = task();
    again->setJournalFolder(dir_.path().c_str());
    ASSERT_EQ(again->run(kToken), 0);
    EXPECT_EQ(again->getStopReason(), ZECLIENTTASK_STOP_NONE);
    /* The files the first run stored meet their names taken; the rest
     * are stored whole, each once. */
    EXPECT_EQ(stored(), kept({1, 2, 3, 4, 5}));
}

/* A run that stops at one file's turn keeps the files behind it whose
 * uploads the service answered before the stop: stored whole, they count
 * as done and are not sent again; only the files not answered are not
 * sent. */
TEST_F(ImportAheadTest, AnswersInBeforeAStopAreKept)
{
    slowFirstFiles();
    /* The third file's answer is held until the files behind it were
     * answered, then its connection is cut: the run stops there. */
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(3) +
                      R"(", "set": {"hold": true, "drop_at": 0, "reset": true}})"),
              0);
    /* The fifth file's answer is late past the end of the case: a release
     * does not free it, and no answer of it is in at the stop. */
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name(5) +
                      R"(", "set": {"delay_ms": 600000}})"),
              0);
    auto t = task();
    auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
    auto answered = [this](int i) {
        for (auto &r : s_.requests())
            if (r.method == "PUT" && r.body == "content of " + name(i))
                return r.bytesSent > 0;
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return s_.heldReplies() == 1 && answered(4); }));
    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_EQ(run.get(), 0);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
    EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(3)});
    EXPECT_EQ(t->getFilesDone(), 4);
    EXPECT_EQ(t->getNotSent(), 1);
    EXPECT_EQ(stored(), kept({1, 2, 4}));
    int removes = 0;
    for (auto &r : s_.requests())
        removes += r.op == "removeFile";
    EXPECT_EQ(removes, 2) << "the third and fifth files' records go, the fourth stays";
}

} // namespace
