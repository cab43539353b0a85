/* The import task over a service that is lost or refuses mid-run, with the
 * look-ahead on (the stand-in answers late, so the next files' records are
 * asked for while the files before them still wait): a reply cut inside
 * its head or body, a reply framed by the connection's end and cut, a
 * service that stops, a connection reset, each while a file's record or
 * the top folder is made, stops the run as "unreachable" with every file
 * not sent counted; a refusal every later file would meet (no space, the
 * destination gone, not allowed, a fault the service does not name) ends
 * the run too, counts what was not tried, and leaves the next source
 * unwalked. */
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
#include <vector>

#include "client/zeimport/zesvccache.h"
#include "net/brhttp_ssl.h"
#include "net/vohttpconnpool.h"
#include "tests/standin.h"
#include "tests/testutil.h"
#include "tests/zeimport/testtasks.h"

namespace {

const char *kToken = "tok-SECRET-5121";
const int kFiles = 6;
/* The pool's read time-out; no case here waits for it. */
const int kTimeoutMs = 60000;
/* Every reply this late: the turns wait, and the files go ahead. */
const int kLateMs = 30;
static_assert(kLateMs > ZEIMPORTTASK_EARLY_WAIT_MS, "the look-ahead comes on");

class ImportStopTest : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(s_.start(), 0);
        ASSERT_EQ(VoHTTPConnPool__new(pool_.out(), nullptr, kTimeoutMs, 8), 0);
        ASSERT_EQ(VoHTTPConnPool__setDefault(pool_.get()), 0);
        for (const char *folder : {"Trip", "Later"}) {
            std::string root = dir_.file(folder);
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            for (int i = 1; i <= kFiles; i++)
                std::ofstream(root + "/" + folder + std::to_string(i) + ".txt", std::ios::binary)
                    << "content of " << folder << i;
        }
        root_ = dir_.file("Trip");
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
    /* A fresh service: its records, rules and switches gone; the cache
     * knows it; every reply kLateMs late. */
    void freshService(const std::string &apiurl = "")
    {
        if (s_.port() < 0) { /* the case before stopped it */
            ASSERT_EQ(s_.start(), 0);
        }
        s_.control("POST", "/_ctl/release", "{}");
        ASSERT_EQ(s_.reset(), 0);
        std::string api = s_.url("/svc/api");
        std::string svc = R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
                          (apiurl.empty() ? api : apiurl) + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
        ASSERT_EQ(zesvccache__setServiceURL(api.c_str()), 0);
        s_.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
        s_.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
        s_.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
        ASSERT_EQ(zesvccache__setUser(kToken, 0), 0);
        ASSERT_EQ(zesvccache__updateAll(), 0);
        ASSERT_EQ(s_.set(R"({"delay_ms": )" + std::to_string(kLateMs) + "}"), 0);
        s_.clear();
    }
    std::string name(int i) { return walk_[i - 1]; }
    /* What the file met `i`th holds ("content of Trip3" for "Trip3.txt"). */
    std::string content(int i) { return "content of " + name(i).substr(0, name(i).size() - 4); }
    std::string fileURL(int i) { return "file://" + root_ + "/" + name(i); }
    VoRef<ZeClientImportTask> task(int flags, bool later = false)
    {
        ZeClientTaskReference *r = nullptr;
        EXPECT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
        VoRef<IZeClientTaskReference> src(r);
        for (const char *folder : {"Trip", "Later"}) {
            if (!later && !strcmp(folder, "Later"))
                continue;
            VoRef<IVoURL> from;
            EXPECT_EQ(VoURL__newFromPath(from.out(), dir_.file(folder).c_str()), 0);
            EXPECT_EQ(r->addURI(from.get()), 0);
        }
        IVoQBURI *to = nullptr;
        EXPECT_EQ(VoQBURI__parse(&to, "xzeqb://dev1:svc1:0"), 0);
        VoRef<IVoURI> dst(to);
        VoRef<ZeClientImportTask> t;
        EXPECT_EQ(vo__make(t.out(), "t1", ZECLIENTTASK_CLASS_USER, flags, src.get(), dst.get()), 0);
        return t;
    }
    /* The names of the files the service holds with their whole content. */
    std::vector<std::string> whole()
    {
        std::vector<std::string> out;
        for (auto &f : s_.storedFiles()) {
            std::string base = f.first.substr(0, f.first.size() - 4);
            if (f.second == "content of " + base)
                out.push_back(f.first);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> names(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i <= to; i++)
            out.push_back(name(i));
        std::sort(out.begin(), out.end());
        return out;
    }
    /* Whether the service met a "createFile" of that name. */
    bool asked(const std::vector<StandinRequest> &reqs, const std::string &n)
    {
        for (auto &r : reqs)
            if (r.op == "createFile" && r.arg("filename") && *r.arg("filename") == n)
                return true;
        return false;
    }
    Standin s_;
    TempDir dir_;
    std::string root_;
    std::vector<std::string> walk_;
    VoRef<IVoHTTPConnPool> pool_;
};

/* A record's reply cut or lost, with the next files' records out: the run
 * stops as "unreachable", the file is its error, and every file not sent
 * is counted; the files before it are stored whole. */
TEST_F(ImportStopTest, CutRepliesStopTheRunWithItsReason)
{
    struct Case {
        const char *name;
        const char *set; /* the switches of the fourth file's "createFile" */
        int times;       /* calls they meet: a second try on a new connection too */
        bool stopService;
    } cases[] = {
        {"cut in the status line's head", R"({"drop_at": 100})", 1, false},
        {"cut in the headers", R"({"drop_at": 150})", 1, false},
        {"cut in the body", R"({"drop_at": 400})", 1, false},
        {"body framed by the end, cut", R"({"framing": "eof", "drop_at": 400})", 1, false},
        {"connections reset", R"({"drop_at": 0, "reset": true})", 2, false},
        {"service stopped", R"({"hold": true})", 1, true},
    };
    const int at = 4;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshService();
        ASSERT_EQ(s_.rule(R"({"op": "createFile", "filename": ")" + name(at) + R"(", "times": )" +
                          std::to_string(c.times) + R"(, "set": )" + c.set + "}"),
                  0);
        auto t = task(0);
        auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
        std::vector<StandinRequest> reqs;
        if (c.stopService) {
            /* The file before it was answered: only its reply is lost. */
            ASSERT_TRUE(waitUntil([&] {
                if (s_.heldReplies() != 1)
                    return false;
                for (auto &r : s_.requests())
                    if (r.method == "PUT" && r.body == content(at - 1))
                        return r.bytesSent > 0;
                return false;
            }));
            reqs = s_.requests();
            s_.stop();
        }
        ASSERT_EQ(run.get(), 0);
        if (!c.stopService)
            reqs = s_.requests();
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
        EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOCONN);
        EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(at)});
        EXPECT_EQ(t->getTotalFiles(), kFiles);
        EXPECT_EQ(t->getFilesDone(), at);
        EXPECT_EQ(t->getNotSent(), kFiles - at);
        /* The look-ahead was on: a later record was asked for before the
         * cut one's turn. */
        EXPECT_TRUE(asked(reqs, name(at + 1)));
        if (!c.stopService) {
            EXPECT_EQ(whole(), names(1, at - 1));
        }
    }
}

/* The service lost while the run makes its top folder: nothing inside is
 * tried, the run says the service cannot be reached, and every file inside
 * is counted as not sent. */
TEST_F(ImportStopTest, ServiceLostWhileTheTopFolderIsMade)
{
    struct Case {
        const char *name;
        const char *set;
        int times; /* calls they meet: a second try on a new connection too */
        bool stopService;
    } cases[] = {
        {"reply cut in its headers", R"({"drop_at": 150})", 1, false},
        {"connections reset", R"({"drop_at": 0, "reset": true})", 2, false},
        {"service stopped", R"({"hold": true})", 1, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshService();
        ASSERT_EQ(s_.rule(R"({"op": "createFile", "filename": "Trip", "times": )" +
                          std::to_string(c.times) + R"(, "set": )" + c.set + "}"),
                  0);
        auto t = task(ZECLIENTTASK_FLAG_MIRROR);
        auto run = std::async(std::launch::async, [&] { return t->run(kToken); });
        if (c.stopService) {
            ASSERT_TRUE(waitUntil([this] { return s_.heldReplies() == 1; }));
            s_.stop();
        }
        ASSERT_EQ(run.get(), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_UNREACHABLE);
        EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOCONN);
        EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{"file://" + root_});
        EXPECT_EQ(t->getTotalFiles(), kFiles); /* the folder is not counted */
        EXPECT_EQ(t->getFilesDone(), 0);
        EXPECT_EQ(t->getNotSent(), kFiles);
    }
}

/* A service whose certificate the system does not trust (self-signed):
 * no request reaches it, and the run stops as "untrusted", not as
 * "unreachable", with what was not sent counted and the service counted
 * as not reached. */
TEST_F(ImportStopTest, AnUntrustedCertificateStopsTheRunAsUntrusted)
{
    TempDir ca;
    ASSERT_EQ(Standin::makeTestCA(ca.path()), 0);
    Standin tls;
    Standin::Options o;
    o.cert = ca.file("selfsigned.pem");
    o.key = ca.file("selfsigned.key");
    ASSERT_EQ(tls.start(o), 0);
    ASSERT_EQ(brhttp_ssl__init(nullptr, nullptr), 0); /* the system's trust alone */
    for (int flags : {0, (int)ZECLIENTTASK_FLAG_MIRROR}) {
        SCOPED_TRACE(flags ? "top folder first" : "files first");
        freshService(tls.tlsUrl("/svc/api"));
        auto t = task(flags);
        ASSERT_EQ(t->run(kToken), 0);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_STREQ(zeclienttask__stopReasonName(t->getStopReason()), "untrusted");
        EXPECT_EQ(t->getErrorMask(), ZEIMPORTTASK_ERR_NOCONN);
        EXPECT_EQ(errorURITexts(t.get()).size(), 1u);
        EXPECT_GT(t->getNotSent(), 0);
        EXPECT_EQ(t->getNotSent(), t->getTotalFiles() - t->getFilesDone());
    }
    brhttp_ssl__cleanup();
    EXPECT_TRUE(tls.requests().empty()) << "no request may reach an unverified peer";
}

/* A refusal every later file would meet ends the run at the file that met
 * it: the files not tried are counted as not sent, and the next source is
 * not walked (nothing of it reaches the service). */
TEST_F(ImportStopTest, RefusalsThatStopTheRunCountWhatWasNotSent)
{
    struct Case {
        const char *code;
        int mask;
    } cases[] = {
        {"817", ZEIMPORTTASK_ERR_NOSPACE},   {"802", ZEIMPORTTASK_ERR_NOSERVICE},
        {"800", ZEIMPORTTASK_ERR_NOTAUTH},   {"606", ZEIMPORTTASK_ERR_NOTAUTH},
        {"805", ZEIMPORTTASK_ERR_FILE}, /* one the run does not name */
    };
    const int at = 4;
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        freshService();
        ASSERT_EQ(s_.soap(R"({"op": "createFile", "filename": ")" + name(at) +
                          R"(", "times": 1, "status": 500, "fault": {"errorCode": ")" + c.code +
                          R"("}})"),
                  0);
        auto t = task(0, true);
        ASSERT_EQ(t->run(kToken), 0);
        auto reqs = s_.requests();
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
        EXPECT_EQ(t->getErrorMask(), c.mask);
        EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{fileURL(at)});
        EXPECT_EQ(t->getTotalFiles(), 2 * kFiles);
        EXPECT_EQ(t->getFilesDone(), at);
        EXPECT_EQ(t->getNotSent(), 2 * kFiles - at);
        EXPECT_TRUE(asked(reqs, name(at + 1))); /* the look-ahead was on */
        for (int i = 1; i <= kFiles; i++) {
            EXPECT_FALSE(asked(reqs, "Later" + std::to_string(i) + ".txt")) << i;
        }
        EXPECT_EQ(whole(), names(1, at - 1));
    }
}

/* A run some time after the last one: its first call goes over a kept
 * connection that the service ended without a word just as it was taken
 * (closed before the call was served). The call goes once more on a new
 * connection, and the run sends every file. */
TEST_F(ImportStopTest, RunAfterARestOutlivesKeptConnectionsTheServiceEnded)
{
    freshService();
    auto first = task(0);
    ASSERT_EQ(first->run(kToken), 0);
    ASSERT_EQ(first->getErrorCount(), 0);
    s_.clear();
    /* The first call of the next run: closed unanswered, not carried out. */
    ASSERT_EQ(s_.rule(R"({"method": "POST", "times": 1, "set": {"status": 500, "drop_at": 0}})"), 0);
    ZeClientTaskReference *r = nullptr;
    ASSERT_EQ(ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0), 0);
    VoRef<IZeClientTaskReference> src(r);
    VoRef<IVoURL> from;
    ASSERT_EQ(VoURL__newFromPath(from.out(), dir_.file("Later").c_str()), 0);
    ASSERT_EQ(r->addURI(from.get()), 0);
    IVoQBURI *to = nullptr;
    ASSERT_EQ(VoQBURI__parse(&to, "xzeqb://dev1:svc1:0"), 0);
    VoRef<IVoURI> dst(to);
    VoRef<ZeClientImportTask> next;
    ASSERT_EQ(vo__make(next.out(), "t2", ZECLIENTTASK_CLASS_USER, 0, src.get(), dst.get()), 0);
    ASSERT_EQ(next->run(kToken), 0);
    EXPECT_EQ(next->getStopReason(), ZECLIENTTASK_STOP_NONE);
    EXPECT_EQ(next->getErrorCount(), 0);
    EXPECT_EQ(next->getFilesDone(), kFiles);
    EXPECT_EQ(whole().size(), (size_t)(2 * kFiles));
    auto reqs = s_.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].op, "createFile");
    EXPECT_EQ(reqs[0].body, reqs[1].body) << "the call went once more";
    EXPECT_NE(reqs[0].conn, reqs[1].conn) << "on a new connection";
}

/* A "createFile" the service carried out whose reply was lost on a kept
 * connection goes once more, meets the name taken by the record it made
 * itself (time, size, origin and type its own), and fills that record:
 * one record of the file, stored whole, no error. */
TEST_F(ImportStopTest, CreateFileSentTwiceTakesItsOwnRecord)
{
    freshService();
    const int at = 2;
    ASSERT_EQ(s_.rule(R"({"op": "createFile", "filename": ")" + name(at) +
                      R"(", "set": {"drop_at": 0}})"),
              0);
    auto t = task(0);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getStopReason(), ZECLIENTTASK_STOP_NONE);
    EXPECT_EQ(errorURITexts(t.get()), std::vector<std::string>{});
    EXPECT_EQ(t->getFilesDone(), kFiles);
    EXPECT_EQ(whole(), names(1, kFiles));
    EXPECT_EQ(s_.storedFiles().size(), (size_t)kFiles) << "no second record";
    int creates = 0;
    for (auto &r : s_.requests())
        creates += r.op == "createFile" && r.arg("filename") && *r.arg("filename") == name(at);
    EXPECT_EQ(creates, 2);
}

} // namespace
