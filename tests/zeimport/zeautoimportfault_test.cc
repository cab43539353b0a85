/* The auto-import task against a failing service and a failing disk: two
 * local names that meet on the service, a service that goes away or holds
 * its replies (and the run that says since when it waits), a full data
 * folder under the file map, a temporary fault on the root folder, the
 * records a stopped run could not remove again, and the counts a run
 * reports. */
#include <dirent.h>
#include <sys/mount.h>

#include "net/vorpc.h"
#include "net/vohttpconnpool.h"
#include "tests/zeimport/autoimportfixture.h"

namespace {

/* A property of a record as the pages read it ("" when it has none). */
std::string property(IVoObj *obj, const char *name)
{
    VoRef<IVoRPCSerializable> s;
    if (s.query(obj, VOTYPE_IID_IVORPCSERIALIZABLE) != 0)
        return "<not serializable>";
    const VoRPCProperty *p = s->getProperties(nullptr);
    for (int i = 0; p[i].name; i++) {
        if (strcmp(p[i].name, name) != 0)
            continue;
        char buf[4096] = "";
        return s->getPropertyString(i, buf, sizeof buf) >= 0 ? buf : "";
    }
    return "<no such property>";
}

/* Each error of the task as "uri|takenby". */
std::vector<std::string> errorList(ZeClientTask *t)
{
    std::vector<std::string> out;
    VoRef<IVoIter> it;
    if (t->getErrors(it.out()) < 0 || !it)
        return out;
    int type = -1;
    void *v = nullptr;
    while (it->next(&type, &v) == 0) {
        VoRef<IZeClientTaskError> e(static_cast<IZeClientTaskError *>(v));
        out.push_back(property(e.get(), "uri") + "|" + property(e.get(), "takenby"));
        type = -1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string fileURL(const std::string &path)
{
    VoRef<IVoURL> u;
    EXPECT_EQ(VoURL__newFromPath(u.out(), path.c_str()), 0);
    char *text = u ? zeclienttask__uriText(u.get()) : nullptr;
    std::string s = text ? text : "";
    free(text);
    return s;
}

class AutoImportFaultTest : public AutoImportTest {
protected:
    void TearDown() override
    {
        s_.control("POST", "/_ctl/release", "{}");
        VoHTTPConnPool__setDefault(nullptr);
        AutoImportTest::TearDown();
    }
    /* `count` files f00.txt ... of their own contents in the root. */
    void manyFiles(int count)
    {
        for (int i = 0; i < count; i++) {
            char name[16];
            snprintf(name, sizeof name, "f%02d.txt", i);
            writeFile(root_ + "/" + name, std::string("content of ") + name);
        }
    }
    /* The name of the file the walk meets `nth` (from 1): the root's
     * entries come in the order the folder lists them. */
    std::string walked(int nth)
    {
        std::vector<std::string> names;
        DIR *d = opendir(root_.c_str());
        EXPECT_TRUE(d);
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        return nth >= 1 && nth <= (int)names.size() ? names[nth - 1] : "";
    }
    /* Holds the reply to the upload of the file named `name` until
     * released (or the stand-in stops). */
    void holdUpload(const std::string &name)
    {
        ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + name +
                          R"(", "set": {"hold": true}})"),
                  0);
    }
    /* 20 files; `fault` is set up before the run to fail the fourth file's
     * upload, and `during` runs while the run goes: the run stops there. */
    void unreachableMidRun(std::function<void(const std::string &fourth)> fault,
                           std::function<void(HookedTask *)> during = nullptr)
    {
        manyFiles(20);
        auto t = task(0);
        fault(walked(4));
        ASSERT_EQ(t->pause(0), 0);
        if (during)
            during(t.get());
        ASSERT_TRUE(waitRuns(t.get(), 1));
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getErrorCount(), 1);
        EXPECT_EQ(t->getFilesDone(), 4);
        EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "notsent"), "16");
        EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "stopreason"), "unreachable");
        EXPECT_NE(property(static_cast<IZeClientTask *>(t.get()), "retryat"), "");
    }
    /* The uploads that reached the service, for a run stopped at its
     * fourth file: the four files' own. The fixture's clock stands still,
     * so no turn is seen to wait ZEIMPORTTASK_EARLY_WAIT_MS and every file
     * goes at its turn; what files sent ahead of a stop leave is the
     * look-ahead tests' (zeimportahead_test.cc). */
    void expectUploadsOfAStopAtTheFourth(int puts) { EXPECT_EQ(puts, 4); }
    /* Contents of the records whose content was sent: one per record. */
    std::vector<std::string> storedContents()
    {
        std::vector<std::string> keys, out;
        for (auto &r : s_.requests())
            if (r.method == "PUT" && r.status / 100 == 2 &&
                std::find(keys.begin(), keys.end(), r.fileKey) == keys.end())
                keys.push_back(r.fileKey);
        for (auto &k : keys) {
            std::string data;
            if (s_.getFile(k, &data) == 200)
                out.push_back(data);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

/* Two local names that are one name on the service: the file walked
 * second never replaces the first one's record, in this run or any later
 * one; it is its own error, listed with the name of the file that holds
 * the record. A later run does not ask the service about it again, nor
 * does its error bring a retry, until the file or its folder changes. */
TEST_F(AutoImportFaultTest, NamesThatMeetOnTheServiceNeverReplaceEachOther)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"q?.txt", "q_.txt"}, {"lat\xe9.txt", "lat\xc3\xa9.txt"}};
    for (auto &p : pairs) {
        writeFile(root_ + "/" + p.first, "first " + p.first);
        writeFile(root_ + "/" + p.second, "second " + p.second);
    }
    auto t = task();
    std::vector<std::string> losers; /* local names of the files that lost, by pair */
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE(run);
        int since = lastRequest();
        if (run == 3) /* the first pair's loser changes: asked again */
            writeFile(root_ + "/" + losers[0], "changed");
        if (run > 1) {
            ASSERT_EQ(t->pause(1), 0);
            ASSERT_EQ(t->pause(0), 0);
        } else {
            ASSERT_EQ(t->pause(0), 0);
        }
        ASSERT_TRUE(waitRuns(t.get(), run));
        EXPECT_EQ(t->getErrorCount(), 2);
        std::vector<std::string> errors = errorList(t.get());
        ASSERT_EQ(errors.size(), 2u);
        std::vector<std::string> owners, lost;
        for (auto &p : pairs) {
            std::string a = fileURL(root_ + "/" + p.first), b = fileURL(root_ + "/" + p.second);
            bool aLost = std::find(errors.begin(), errors.end(), a + "|" + b) != errors.end();
            bool bLost = std::find(errors.begin(), errors.end(), b + "|" + a) != errors.end();
            EXPECT_TRUE(aLost != bLost) << "one of " << a << " and " << b << " in "
                                        << errors[0] << " " << errors[1];
            owners.push_back(aLost ? "second " + p.second : "first " + p.first);
            lost.push_back(aLost ? p.first : p.second);
        }
        if (run == 1)
            losers = lost;
        EXPECT_EQ(lost, losers);
        std::sort(owners.begin(), owners.end());
        /* Each record holds its owner's content, sent once. */
        EXPECT_EQ(storedContents(), owners);
        EXPECT_EQ(sent().puts, 2);
        /* The service is asked about a losing name in the first run and
         * once its file changed; only then does the task try again. */
        std::vector<std::string> asked = sent(since).files;
        EXPECT_EQ(asked.size(), run == 1 ? 4u : run == 3 ? 1u : 0u);
        if (run == 3 && !asked.empty()) {
            EXPECT_EQ(asked[0], pairs[0].second); /* "q?.txt" as the service takes it */
        }
        EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "retryat") != "", run != 2);
    }
    EXPECT_EQ(treeShape(), "Docs<;lat\xc3\xa9.txt<Docs;q_.txt<Docs");
}

/* The plain import lists a file whose service name another local file of
 * the run took with that file, as the auto-import does. */
TEST_F(AutoImportFaultTest, PlainImportNamesTheHolderOfATakenName)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"q?.txt", "q_.txt"}, {"lat\xe9.txt", "lat\xc3\xa9.txt"}};
    for (auto &p : pairs) {
        writeFile(root_ + "/" + p.first, "first " + p.first);
        writeFile(root_ + "/" + p.second, "second " + p.second);
    }
    VoRef<ZeClientImportTask> t;
    ASSERT_EQ(vo__make(t.out(), "plain1", ZECLIENTTASK_CLASS_USER, 0, source().get(),
                       dest().get()),
              0);
    ASSERT_EQ(t->run(kToken), 0);
    EXPECT_EQ(t->getErrorCount(), 2);
    std::vector<std::string> errors = errorList(t.get());
    ASSERT_EQ(errors.size(), 2u);
    for (auto &p : pairs) {
        std::string a = fileURL(root_ + "/" + p.first), b = fileURL(root_ + "/" + p.second);
        bool aLost = std::find(errors.begin(), errors.end(), a + "|" + b) != errors.end();
        bool bLost = std::find(errors.begin(), errors.end(), b + "|" + a) != errors.end();
        EXPECT_TRUE(aLost != bLost) << "one of " << a << " and " << b << " in " << errors[0]
                                    << " " << errors[1];
    }
}

/* A service that goes away mid-run, or a reply cut mid-run: the run stops
 * at the first file that could not reach the service, the files it did not
 * try are counted as not sent, and the task says why it stopped and when it
 * tries again. */
TEST_F(AutoImportFaultTest, ReplyCutMidRunStopsTheRun)
{
    unreachableMidRun([this](const std::string &fourth) {
        s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + fourth +
                R"(", "set": {"drop_at": 0}})");
    });
    expectUploadsOfAStopAtTheFourth(sent().puts);
}

/* The service goes while the fourth file's answer is awaited, once the
 * three before it were answered. */
TEST_F(AutoImportFaultTest, ServiceGoneMidRunStopsTheRun)
{
    int puts = 0;
    unreachableMidRun([this](const std::string &fourth) { holdUpload(fourth); },
                      [&](HookedTask *t) {
                          ASSERT_TRUE(waitUntil([&] {
                              return s_.heldReplies() == 1 && t->getFilesDone() == 3;
                          }));
                          puts = sent().puts;
                          s_.stop();
                      });
    expectUploadsOfAStopAtTheFourth(puts);
}

/* A held reply ends at the time-out set (the default pool's, short here),
 * and the run stops there instead of trying each remaining file. */
TEST_F(AutoImportFaultTest, HeldReplyEndsAtTheTimeOutSetAndStopsTheRun)
{
    VoRef<IVoHTTPConnPool> pool;
    ASSERT_EQ(VoHTTPConnPool__new(pool.out(), nullptr, 10000, 8), 0);
    ASSERT_EQ(VoHTTPConnPool__setDefault(pool.get()), 0);
    manyFiles(20);
    auto t = task(0);
    holdUpload(walked(4));
    ASSERT_EQ(t->pause(0), 0);
    bool ended = waitRuns(t.get(), 1);
    if (!ended) { /* let the run go before the fixture waits for it */
        t->pause(1);
        s_.control("POST", "/_ctl/clear_rules", "{}");
        s_.control("POST", "/_ctl/release", "{}");
    }
    ASSERT_TRUE(ended) << "a held reply outlived its time-out";
    int puts = 0;
    for (auto &r : s_.requests())
        puts += r.method == "PUT";
    expectUploadsOfAStopAtTheFourth(puts);
    EXPECT_EQ(t->getErrorCount(), 1);
    EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "notsent"), "16");
    EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "stopreason"), "unreachable");
}

/* A reply the service holds back: once the run has waited for it
 * ZECLIENTTASK_SILENT_MS (on the fixture's clock), the task's record says
 * since when; not before, and not once the answer came. */
TEST_F(AutoImportFaultTest, HeldReplySaysSinceWhenTheRunWaits)
{
    manyFiles(3);
    auto t = task(0);
    IZeClientTask *record = static_cast<IZeClientTask *>(t.get());
    ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "set": {"hold": true}})"), 0);
    ASSERT_EQ(t->pause(0), 0);
    /* The stand-in holds the reply, and the run waits for it. */
    std::string held;
    ASSERT_TRUE(waitUntil([&] {
        return s_.control("GET", "/_ctl/held", "", &held) == 200 &&
               held.find("\"held\": 1") != std::string::npos &&
               __atomic_load_n(t->serviceWaitWatch(), __ATOMIC_ACQUIRE) != 0;
    })) << held;
    int64_t began = brtime__getWallClockMs();
    EXPECT_EQ(property(record, "waitingsince"), "");
    clock_.advance(ZECLIENTTASK_SILENT_MS - 1);
    EXPECT_EQ(property(record, "waitingsince"), "");
    clock_.advance(1);
    EXPECT_EQ(property(record, "waitingsince"), std::to_string(began));
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_RUNNING);

    ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(sent().puts, 3);
    EXPECT_EQ(property(record, "waitingsince"), "");
}

/* A temporary fault on the root folder is tried again within the run. */
TEST_F(AutoImportFaultTest, TemporaryFaultOnTheRootFolderIsRetried)
{
    smallTree();
    s_.soap(R"({"op": "createFile", "times": 1, "status": 500, "fault": {"errorCode": "608"}})");
    auto t = task();
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(treeShape(), "Docs<;a.txt<Docs;b.txt<sub;sub<Docs");
}

/* A small file system for the maps, filled up: the run whose map write
 * fails stops and says its data folder is full; runs while it stays full
 * send nothing; once there is room again only what changed meanwhile is
 * sent, once. */
TEST_F(AutoImportFaultTest, FullDataFolderStopsTheRunAndLosesNothing)
{
    std::string data = dir_.file("data");
    mkdir(data.c_str(), 0700);
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{data};
    manyFiles(10);
    auto t = task(0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    ASSERT_EQ(t->getErrorCount(), 0);
    ASSERT_EQ(sent().puts, 10);

    std::string filler = data + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    writeFile(root_ + "/new.txt", "new one");
    writeFile(root_ + "/f03.txt", "changed three");
    setMtime(root_ + "/f03.txt", 1800000000);

    int mark = lastRequest();
    for (int run = 2; run <= 3; run++) {
        SCOPED_TRACE(run);
        ASSERT_EQ(t->pause(1), 0);
        ASSERT_EQ(t->pause(0), 0);
        ASSERT_TRUE(waitRuns(t.get(), run));
        EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "stopreason"), "datafull");
        EXPECT_GT(t->getErrorCount(), 0);
        EXPECT_NE(property(static_cast<IZeClientTask *>(t.get()), "notsent"), "");
    }
    EXPECT_LE(sent(mark).puts, 1) << "a run stops at its first failed map write";

    unlink(filler.c_str());
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 4));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "stopreason"), "");
    EXPECT_EQ(sent(mark).puts, 2) << "each changed file once";

    int again = lastRequest();
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 5));
    EXPECT_EQ(sent(again).puts, 0);
}

/* A run whose files went ahead of their turn stops (canceled, or the
 * service's answer lost) while the service refuses to remove what it made
 * for the files behind the stop: their records stay, some without
 * content. Once it takes calls again, the next run stores each of those
 * files, with its own content under its own name, and counts them as sent
 * - a leftover record is never taken for the file's copy. */
TEST_F(AutoImportFaultTest, RecordsAStoppedRunCouldNotRemoveAreFilledByTheNextRun)
{
    const int files = 12;
    struct Case {
        const char *name, *id;
        const char *third; /* the switches of the third file's held answer */
        bool cancel;
        int flags;
        int kept; /* files the first run stored and recorded */
    } cases[] = {
        {"canceled", "left1", R"({"hold": true})", true, 0, 3},
        /* The files behind the third whose uploads were answered before
         * the stop are kept too. */
        {"answer lost", "left2", R"({"hold": true, "drop_at": 0})", false, 0,
         2 + ZEIMPORTTASK_ANSWERS_AHEAD - 1},
        {"answer lost, folders mirrored", "left3", R"({"hold": true, "drop_at": 0})", false,
         ZECLIENTTASK_FLAG_MIRROR, 2 + ZEIMPORTTASK_ANSWERS_AHEAD - 1},
    };
    manyFiles(files);
    /* "name:content" of every file record ("-" for none), sorted. */
    auto records = [this] {
        std::string tree;
        EXPECT_EQ(s_.control("GET", "/_ctl/tree", "", &tree), 200);
        std::string ids = pythonEach(R"(import json
for b in ins:
    print(" ".join("%s:%s" % (r["fileid"], r["filename"]) for r in json.loads(b)["files"] if r["type"] == "0"))
)",
                                     {tree})[0];
        std::vector<std::string> out;
        size_t at = 0;
        while (at < ids.size()) {
            size_t end = ids.find(' ', at);
            std::string word = ids.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? ids.size() : end + 1;
            size_t colon = word.find(':');
            std::string data;
            if (s_.getFile("dev1/svc1/" + word.substr(0, colon), &data) != 200)
                data = "-";
            out.push_back(word.substr(colon + 1) + ":" + data);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> whole;
    for (int i = 0; i < files; i++) {
        char name[16];
        snprintf(name, sizeof name, "f%02d.txt", i);
        whole.push_back(std::string(name) + ":content of " + name);
    }
    /* Uploads whose answers are out. */
    auto answered = [this] {
        int n = 0;
        for (auto &r : s_.requests())
            n += r.method == "PUT" && r.bytesSent > 0;
        return n;
    };
    /* Requests of the record: uploads, or calls of `what` on files. */
    auto count = [this](const char *what) {
        int n = 0;
        for (auto &r : s_.requests())
            n += !strcmp(what, "PUT") ? r.method == "PUT"
                                      : r.op == what && !(r.arg("type") && *r.arg("type") == "1");
        return n;
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        s_.control("POST", "/_ctl/release", "{}");
        ASSERT_EQ(s_.reset(), 0);
        fillCache();
        VoRef<HookedTask> t = task(c.flags, c.id);
        /* The first two turns wait long on the task's clock: the files
         * behind the third go while its answer is held. */
        for (int i = 1; i <= ZEIMPORTTASK_EARLY_SLOW_TURNS; i++)
            holdUpload(walked(i));
        ASSERT_EQ(s_.rule(R"({"method": "PUT", "times": 1, "filename": ")" + walked(3) +
                          R"(", "set": )" + c.third + "}"),
                  0);
        ASSERT_EQ(t->pause(0), 0);
        for (int i = 1; i <= ZEIMPORTTASK_EARLY_SLOW_TURNS; i++) {
            ASSERT_TRUE(waitUntil([&] { return s_.heldReplies() == 1 && count("PUT") == i; }));
            clock_.advance(ZEIMPORTTASK_EARLY_WAIT_MS);
            ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
        }
        /* The third file's turn waits for its answer; the files behind it
         * went, and records were made for files whose content has not
         * gone yet. */
        std::string third = fileURL(root_ + "/" + walked(3));
        ASSERT_TRUE(waitUntil([&] {
            return s_.heldReplies() == 1 && count("PUT") == 2 + ZEIMPORTTASK_ANSWERS_AHEAD &&
                   answered() == 2 + ZEIMPORTTASK_ANSWERS_AHEAD - 1 &&
                   count("createFile") > 2 + ZEIMPORTTASK_ANSWERS_AHEAD &&
                   property(static_cast<IZeClientTask *>(t.get()), "currentfile") == third;
        }));
        ASSERT_EQ(s_.soap(R"({"op": "removeFile", "times": -1, "status": 503,
                              "raw_body": "service unavailable"})"),
                  0);
        if (c.cancel) {
            ASSERT_EQ(t->pause(1), 0);
        }
        ASSERT_EQ(s_.control("POST", "/_ctl/release", "{}"), 200);
        ASSERT_TRUE(waitRuns(t.get(), 1));
        std::vector<std::string> left = records();
        int empty = 0;
        for (auto &r : left)
            empty += r.back() == '-';
        ASSERT_GT(empty, 0) << "no record without content was left";
        ASSERT_GT(count("removeFile"), 0);

        /* The service takes calls again; a second run over the same files. */
        ASSERT_EQ(s_.soap(R"({"op": "removeFile", "times": 0})"), 0);
        s_.clear();
        if (!c.cancel) {
            ASSERT_EQ(t->pause(1), 0);
        }
        ASSERT_EQ(t->pause(0), 0);
        ASSERT_TRUE(waitRuns(t.get(), 2));
        EXPECT_EQ(records(), whole);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        EXPECT_EQ(t->getErrorCount(), 0);
        EXPECT_EQ(property(static_cast<IZeClientTask *>(t.get()), "notsent"), "");
        /* The mirrored root folder, in the map, is not counted: the
         * counts are of files. */
        EXPECT_EQ(t->countsOfRun(2), std::make_pair(files - c.kept, c.kept));
        EXPECT_EQ(t->getFilesDone(), files - c.kept);
        EXPECT_EQ(count("PUT"), files - c.kept);
    }
}

} // namespace
