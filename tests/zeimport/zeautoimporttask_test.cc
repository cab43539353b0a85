#include "tests/zeimport/autoimportfixture.h"

namespace {

/* A new task is paused and sends nothing, whatever the ticks; pause(0)
 * imports the tree; a second run finds every entry in the map and sends
 * nothing; touching one file sends that file alone, into the folder the
 * map remembers. */
TEST_F(AutoImportTest, ImportsOnceThenOnlyWhatChanged)
{
    smallTree();
    auto t = task();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getTaskType(), ZECLIENTTASK_TYPE_AUTOIMPORT);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    {
        VoRef<IZeClientTaskMutable> self;
        ASSERT_EQ(self.query(static_cast<IZeClientTaskMutable *>(t.get()),
                             VOTYPE_IID_ZECLIENTAUTOIMPORTTASK),
                  0);
        EXPECT_EQ(static_cast<ZeClientTask *>(self.get()), static_cast<ZeClientTask *>(t.get()));
    }
    for (int i = 0; i < 3; i++) {
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        clock_.advance(70000);
    }
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_TRUE(s_.requests().empty());

    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(treeShape(), "Docs<;a.txt<Docs;b.txt<sub;sub<Docs");
    std::string map = t->mapPath();
    EXPECT_EQ(mapRows(map), 4); /* two folders, two files */

    /* Run again (the user pauses and resumes): the map holds everything. */
    int mark = lastRequest();
    ASSERT_EQ(t->pause(1), 0);
    EXPECT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    EXPECT_EQ(t->pause(0), BRERR_BADSTATE); /* only a paused task resumes */
    ASSERT_TRUE(waitRuns(t.get(), 2));
    Sent again = sent(mark);
    EXPECT_TRUE(again.files.empty());
    EXPECT_TRUE(again.folders.empty());
    EXPECT_EQ(again.puts, 0);
    EXPECT_EQ(t->getSkippedFiles(), 2); /* the two files: folders are not counted */

    /* A touched file: the folder watcher starts a run after its quiet
     * time, which sends that file alone; the folder comes from the map. */
    mark = lastRequest();
    writeFile(root_ + "/sub/b.txt", "beta, longer now");
    setMtime(root_ + "/sub/b.txt", 1800000000);
    settle();
    ASSERT_TRUE(waitRuns(t.get(), 3));
    Sent touched = sent(mark);
    EXPECT_EQ(touched.files, std::vector<std::string>{"b.txt"});
    EXPECT_EQ(touched.puts, 1);
    EXPECT_TRUE(touched.folders.empty());
    EXPECT_EQ(touched.lookups, std::vector<std::string>{"b.txt"}); /* its record, no folder */
    EXPECT_EQ(parentOf("b.txt", mark), parentOf("b.txt"));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(mapRows(map, mapKey(root_ + "/sub/b.txt")), 1);
    EXPECT_EQ(mapRows(map), 4);
    /* The service's record of the file holds the new content. */
    EXPECT_EQ(treeShape(), "Docs<;a.txt<Docs;b.txt<sub;sub<Docs");
    std::string stored;
    for (auto &r : s_.requests(mark)) {
        if (r.method == "PUT") {
            EXPECT_EQ(s_.getFile(r.fileKey, &stored), 200);
        }
    }
    EXPECT_EQ(stored, "beta, longer now");
}

/* Writes ten folders down make one run once the quiet time has passed,
 * and none before. */
TEST_F(AutoImportTest, DeepWritesGiveOneRunAfterTheSettleTime)
{
    std::string deep = root_;
    for (int i = 0; i < 10; i++) {
        deep += "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    auto t = task();
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getErrorCount(), 0);

    int mark = lastRequest();
    for (int i = 0; i < 3; i++)
        writeFile(deep + "/f" + std::to_string(i) + ".txt", "deep " + std::to_string(i));
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    clock_.advance(ZEFSEVENT_SETTLE_MS - 1);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED); /* still quiet */
    EXPECT_EQ(t->runsEnded(), 1);
    clock_.advance(2);
    ASSERT_EQ(zefsevent__winKick(5000), 0);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    Sent s = sent(mark);
    EXPECT_EQ(s.files, (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt"}));
    EXPECT_EQ(s.puts, 3);
    EXPECT_TRUE(s.folders.empty());
    /* Nothing more is reported. */
    settle();
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->runsEnded(), 2);
}

/* Two files the service refuses: retried 60 s after the first periodic
 * tick that saw the failed run, three times at most, then not until the
 * task is resumed; a clean run resets the count. */
TEST_F(AutoImportTest, FailedFilesAreRetriedThreeTimes)
{
    writeFile(root_ + "/good.txt", "fine");
    writeFile(root_ + "/bad1.txt", "refused one");
    writeFile(root_ + "/bad2.txt", "refused two");
    auto t = task(0);
    std::atomic<bool> refuse{true};
    refuseContentOf(t.get(), {"bad1.txt", "bad2.txt"}, &refuse);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getErrorCount(), 2);
    Sent first = sent();
    EXPECT_EQ(first.puts, 1);
    EXPECT_EQ(first.failedPuts, 2);

    for (int retry = 1; retry <= ZEAUTOIMPORT_MAX_RETRIES; retry++) {
        SCOPED_TRACE(retry);
        int mark = lastRequest();
        t->tick(ZECLIENTTASK_TICK_PERIODIC); /* starts the timer */
        clock_.advance(ZEAUTOIMPORT_RETRY_MS);
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
        clock_.advance(1);
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        ASSERT_TRUE(waitRuns(t.get(), 1 + retry));
        EXPECT_EQ(t->retryCount(), retry);
        Sent s = sent(mark);
        EXPECT_EQ(s.failedPuts, 2); /* only the failed ones again */
        EXPECT_EQ(s.puts, 0);
        EXPECT_EQ(t->getErrorCount(), 2);
    }
    for (int i = 0; i < 3; i++) {
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        clock_.advance(ZEAUTOIMPORT_RETRY_MS + 1);
    }
    t->tick(ZECLIENTTASK_TICK_PERIODIC);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->runsEnded(), 1 + ZEAUTOIMPORT_MAX_RETRIES);

    /* Resumed, and the service takes the files now: the clean run resets
     * the count. */
    refuse = false;
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 2 + ZEAUTOIMPORT_MAX_RETRIES));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->retryCount(), 0);
}

/* A clean retry resets the count, so a later failure gets all three
 * retries again. */
TEST_F(AutoImportTest, CleanRetryResetsTheRetryCount)
{
    writeFile(root_ + "/bad.txt", "refused twice");
    auto t = task(0);
    std::atomic<bool> refuse{true};
    refuseContentOf(t.get(), {"bad.txt"}, &refuse);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(t->getErrorCount(), 1);
    auto retry = [&](int runs) {
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        clock_.advance(ZEAUTOIMPORT_RETRY_MS + 1);
        t->tick(ZECLIENTTASK_TICK_PERIODIC);
        return waitRuns(t.get(), runs);
    };
    ASSERT_TRUE(retry(2));
    EXPECT_EQ(t->retryCount(), 1);
    refuse = false;
    ASSERT_TRUE(retry(3));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(t->retryCount(), 0);

    /* A later failure has all its retries again. */
    refuse = true;
    writeFile(root_ + "/bad.txt", "refused again");
    setMtime(root_ + "/bad.txt", 1800000000);
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 4));
    EXPECT_EQ(t->getErrorCount(), 1);
    /* The refused new content left the earlier record and its content. */
    EXPECT_EQ(treeShape(), "bad.txt<");
    std::string stored, key;
    for (auto &r : s_.requests())
        if (r.method == "PUT" && r.status / 100 == 2)
            key = r.fileKey; /* the record the clean retry made */
    EXPECT_EQ(s_.getFile(key, &stored), 200);
    EXPECT_EQ(stored, "refused twice");
    for (int i = 1; i <= ZEAUTOIMPORT_MAX_RETRIES; i++) {
        ASSERT_TRUE(retry(4 + i));
        EXPECT_EQ(t->retryCount(), i);
    }
}

/* A change refused while a run is under way (the watcher does not offer
 * it again) is sent by one more run right after it. */
TEST_F(AutoImportTest, ChangeRefusedDuringARunIsSentAfterIt)
{
    writeFile(root_ + "/a.txt", "alpha");
    auto t = task(0);
    std::atomic<int> refused{0};
    t->during = [&](HookedTask *self) {
        if (self->runsEnded() != 0)
            return;
        writeFile(root_ + "/late.txt", "came late");
        LogCapture log(BRLOG_WARNING);
        zefsevent__winKick(5000);
        clock_.advance(ZEFSEVENT_SETTLE_MS + 1);
        zefsevent__winKick(5000);
        if (log.contains("NOT READY TO RECEIVE FS EVENTS"))
            refused++;
    };
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(refused.load(), 1);
    Sent s = sent();
    EXPECT_EQ(s.files, (std::vector<std::string>{"a.txt", "late.txt"}));
    EXPECT_EQ(s.puts, 2);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
}

/* The network lost during a run cancels it; its return while the run is
 * still ending cannot resume it yet, and the flag stays; a later return
 * resumes it and the rest is sent. */
TEST_F(AutoImportTest, NetworkLossPausesAndItsReturnResumes)
{
    for (int i = 0; i < 4; i++)
        writeFile(root_ + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    auto t = task(0);
    VoRef<IZeNetEventer> net(t->netWatcher());
    ASSERT_TRUE(net);
    auto tell = [&](int up) {
        VoRef<IZeNetEvent> ev;
        ASSERT_EQ(ZeNetEvent__new(ev.out(), ZENETEVENT_TYPE_CONNECTIVITY, up), 0);
        net->notify(ev.get());
    };
    std::atomic<int> seenDuring{-1};
    t->during = [&](HookedTask *self) {
        if (self->runsEnded() != 0)
            return;
        tell(0);
        int s = self->getTaskState();
        tell(1); /* back at once: the run is still ending */
        seenDuring = s * 10 + self->pausedByNetwork();
    };
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(seenDuring.load(), ZECLIENTTASK_CANCELING * 10 + 1);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_EQ(t->pausedByNetwork(), 1);
    EXPECT_LT(sent().puts, 4);

    tell(1);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(t->pausedByNetwork(), 0);
    EXPECT_EQ(t->getErrorCount(), 0);
    Sent s = sent();
    EXPECT_EQ(s.puts, 4);
    EXPECT_EQ(s.files, (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt"}));
}

/* A new destination stops the run and, once it has finished, the next
 * periodic tick renews the map and imports everything into it. */
TEST_F(AutoImportTest, NewDestinationRenewsTheMapAndImportsEverything)
{
    std::string reply;
    ASSERT_EQ(s_.control("POST", "/_ctl/tree",
                         R"({"dev": "dev1", "svc": "svc1", "parent": "0", "name": "Other", "type": 1})",
                         &reply),
              200);
    std::string other = reply.substr(reply.find_first_of("0123456789"));
    other = other.substr(0, other.find_first_not_of("0123456789"));
    smallTree();
    auto t = task();
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    std::string map = t->mapPath();
    EXPECT_EQ(mapRows(map), 4);

    EXPECT_EQ(t->setTaskDestination(dest().get()), BRERR_HANDLED);
    EXPECT_EQ(t->setTaskDestination(dest(other).get()), BRERR_UNSUPPORTED);
    VoRef<IVoURI> now;
    ASSERT_EQ(t->getTaskDestination(now.out()), 0);
    VoRef<IVoQBURI> qb;
    ASSERT_EQ(qb.query(now.get(), VOTYPE_IID_IVOQBURI), 0);
    EXPECT_STREQ(qb->getFileid(), other.c_str());
    t->tick(ZECLIENTTASK_TICK_PERIODIC);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(treeShape(),
              "Docs<;Docs<Other;Other<;a.txt<Docs;a.txt<Docs;b.txt<sub;b.txt<sub;sub<Docs;sub<Docs");
    EXPECT_EQ(mapRows(map), 4);
}

/* A destination changed during a run stops it before the next file; the
 * next periodic tick sends everything into the new destination. */
TEST_F(AutoImportTest, DestinationChangedDuringARunStopsItThenImportsThere)
{
    std::string reply;
    ASSERT_EQ(s_.control("POST", "/_ctl/tree",
                         R"({"dev": "dev1", "svc": "svc1", "parent": "0", "name": "Other", "type": 1})",
                         &reply),
              200);
    std::string other = reply.substr(reply.find_first_of("0123456789"));
    other = other.substr(0, other.find_first_not_of("0123456789"));
    for (int i = 0; i < 3; i++)
        writeFile(root_ + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    /* The files go straight into the destination folder. */
    auto t = task(ZECLIENTTASK_FLAG_MIRROR | ZECLIENTTASK_FLAG_NO_ROOT_FOLDER);
    std::atomic<int> changed{0};
    t->during = [&](HookedTask *self) {
        if (self->runsEnded() == 0)
            changed = self->setTaskDestination(dest(other).get());
    };
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_EQ(changed.load(), BRERR_UNSUPPORTED);
    EXPECT_EQ(sent().puts, 0);
    t->tick(ZECLIENTTASK_TICK_PERIODIC);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(sent().puts, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(parentOf("f" + std::to_string(i) + ".txt"), other);
}

/* A folder of the map that the service lost: a new file for it fails once,
 * and the retry looks the folder up again - making it anew - and sends the
 * new file and the ones the service lost with the folder into it. */
TEST_F(AutoImportTest, FolderTheServiceLostIsMadeAgainByTheRetry)
{
    smallTree();
    auto t = task();
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    std::string oldSub = parentOf("b.txt");
    VoRef<IVoURL> api;
    ASSERT_EQ(VoURL__new(api.out(), s_.url("/svc/api").c_str()), 0);
    VoRef<VoRPCGeneric> g;
    ASSERT_EQ(VoRPCGeneric__new(api.get(), g.out()), 0);
    ASSERT_EQ(VoRPCGeneric__call(g.get(), "removeFile", "valtoken", kToken, "deviceid", "dev1",
                                 "serviceid", "svc1", "fileid", oldSub.c_str(), "recurse", "1",
                                 (const char *)nullptr),
              0);

    writeFile(root_ + "/sub/c.txt", "gamma");
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(t->getErrorCount(), 1); /* into the lost folder */

    int mark = lastRequest();
    t->tick(ZECLIENTTASK_TICK_PERIODIC);
    clock_.advance(ZEAUTOIMPORT_RETRY_MS + 1);
    t->tick(ZECLIENTTASK_TICK_PERIODIC);
    ASSERT_TRUE(waitRuns(t.get(), 3));
    EXPECT_EQ(t->getErrorCount(), 0);
    /* The counts say what the run did to files: the two files of the
     * folder made again sent, a.txt skipped (a change event may run the
     * task once more after it). */
    EXPECT_EQ(t->countsOfRun(3), std::make_pair(2, 1));
    Sent s = sent(mark);
    EXPECT_EQ(s.folders, std::vector<std::string>{"sub"});
    EXPECT_EQ(s.files, (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(s.puts, 2);
    EXPECT_NE(parentOf("c.txt", mark), oldSub);
    EXPECT_EQ(treeShape(), "Docs<;a.txt<Docs;b.txt<sub;c.txt<sub;sub<Docs");

    /* From then on the map holds the new folder: nothing more to send. */
    mark = lastRequest();
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 4));
    Sent after = sent(mark);
    EXPECT_TRUE(after.files.empty());
    EXPECT_TRUE(after.folders.empty());
    EXPECT_TRUE(after.lookups.empty());
}

/* Removal with REMOVED_DELETE deletes the map file; plain removal keeps it
 * for a task restored under the same ID. */
TEST_F(AutoImportTest, RemovalDeletesTheMapOnlyWhenAsked)
{
    writeFile(root_ + "/a.txt", "alpha");
    auto kept = task(0, "keep1");
    auto gone = task(0, "gone1");
    std::string keptMap = kept->mapPath(), goneMap = gone->mapPath();
    ASSERT_FALSE(keptMap.empty());
    ASSERT_NE(keptMap, goneMap);
    EXPECT_EQ(access(goneMap.c_str(), F_OK), 0);
    kept->tick(ZECLIENTTASK_TICK_REMOVED);
    gone->tick(ZECLIENTTASK_TICK_REMOVED_DELETE);
    EXPECT_EQ(access(keptMap.c_str(), F_OK), 0);
    EXPECT_NE(access(goneMap.c_str(), F_OK), 0);
    EXPECT_EQ(gone->pause(0), BRERR_BADSTATE); /* removed: no queue to run on */
}

/* Without a map nothing is sent and no folder made, and the run says so
 * once. */
/* A map damaged between two runs (its rows already read by the task) is
 * found at the next run, set aside and rebuilt: the task says so once,
 * naming itself, and that run sends every file again into its own record. */
TEST_F(AutoImportTest, MapFoundCorruptIsNotedOnceAndEverythingSentAgain)
{
    smallTree();
    auto t = task();
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    std::string map = t->mapPath();
    ASSERT_EQ(mapRows(map), 4);
    std::ofstream(map, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5a');
    LogCapture log(BRLOG_WARNING);
    int mark = lastRequest();
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 2));
    EXPECT_EQ(t->getErrorCount(), 0);
    EXPECT_EQ(sent(mark).puts, 2);
    EXPECT_EQ(treeShape(), "Docs<;a.txt<Docs;b.txt<sub;sub<Docs");
    EXPECT_EQ(mapRows(map), 4);
    ASSERT_EQ(t->pause(1), 0);
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 3));
    int said = 0;
    for (auto &l : log.lines())
        said += l.find("[auto1]File map was corrupt: set aside and rebuilt, every file is sent "
                       "again") != std::string::npos;
    EXPECT_EQ(said, 1);
}

TEST_F(AutoImportTest, WithoutAMapNothingIsSentAndItIsLoggedOnce)
{
    smallTree();
    writeFile(root_ + "/c.txt", "gamma");
    writeFile(dir_.file("notafolder"), "");
    setenv("XDG_DATA_HOME", dir_.file("notafolder").c_str(), 1);
    LogCapture log(BRLOG_ERROR);
    auto t = task();
    EXPECT_TRUE(log.contains("Error loading file map"));
    EXPECT_EQ(t->mapPath(), "");
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(waitRuns(t.get(), 1));
    Sent s = sent();
    EXPECT_TRUE(s.files.empty());
    EXPECT_TRUE(s.folders.empty());
    EXPECT_EQ(s.puts, 0);
    int said = 0;
    for (auto &l : log.lines())
        said += l.find("No file DB!") != std::string::npos;
    EXPECT_EQ(said, 1);
}

/* A change event racing a pause: whichever comes first, the task ends
 * paused, so that it can be resumed - never pending or finished with the
 * pause lost. (The queue is shut down, so that no run moves the state.) */
TEST_F(AutoImportTest, ChangeEventRacingAPauseNeverLosesIt)
{
    auto t = task(0);
    q_->shutdown();
    VoRef<IVoURL> u;
    ASSERT_EQ(VoURL__newFromPath(u.out(), root_.c_str()), 0);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE(i);
        t->forceState(ZECLIENTTASK_FINISHED);
        VoRef<IZeFSEvent> ev;
        ASSERT_EQ(ZeFSEvent__new(ev.out(), ZEFSEVENT_TYPE_BELOW, u.get(), 1), 0);
        VoRef<IVoObj> obj;
        ASSERT_EQ(VoObjIter__newSingle(obj.out(), VOTYPE_IID_IZEFSEVENT, ev.get(), 0), 0);
        VoRef<IVoIter> it;
        ASSERT_EQ(it.query(obj.get(), VOTYPE_IID_IVOITER), 0);
        std::atomic<int> go{0};
        std::thread watcher([&] {
            while (!go.load()) {
            }
            t->onFSEvents(it.get());
        });
        go = 1;
        ASSERT_EQ(t->pause(1), 0);
        watcher.join();
        ASSERT_EQ(t->getTaskState(), ZECLIENTTASK_CANCELED);
        ASSERT_EQ(t->cancelRequested(), 1);
    }
}

/* Calls `act` once, on the logging thread, at the first record whose
 * format begins with `prefix`: a seam into the middle of a step that logs. */
class OnLog {
public:
    OnLog(const char *prefix, std::function<void()> act)
        : prefix_(prefix), act_(std::move(act)), oldLevel_(brlog__getLevel())
    {
        brlog__setLevel(BRLOG_INFO);
        brlog__setSink(&OnLog::sink, this);
    }
    ~OnLog()
    {
        brlog__clearSink(&OnLog::sink, this);
        brlog__setLevel(oldLevel_);
    }
    bool fired() const { return fired_.load(); }

private:
    static void sink(void *user, const char *, int, const char *format, va_list)
    {
        auto *self = static_cast<OnLog *>(user);
        if (!strncmp(format, self->prefix_, strlen(self->prefix_)) && !self->fired_.exchange(true))
            self->act_();
    }
    const char *prefix_;
    std::function<void()> act_;
    std::atomic<bool> fired_{false};
    int oldLevel_;
};

/* A run posted while the task is paused (as the queue posts one for every
 * task it lists) is resumed in the middle of finding it paused: the resume
 * stands and its own run comes. */
TEST_F(AutoImportTest, ResumeRacingAPausedTasksRunStands)
{
    writeFile(root_ + "/a.txt", "alpha");
    auto t = task(0);
    int resumed = 1;
    OnLog hook("--- Task[%s] Already Canceled", [&] { resumed = t->pause(0); });
    ASSERT_EQ(q_->requeueTask(t.get()), 0); /* finds it paused */
    ASSERT_TRUE(waitRuns(t.get(), 1));
    EXPECT_TRUE(hook.fired());
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(sent().puts, 1);
}

/* A new task is resumed before the queue takes the run it posted when it
 * listed the task (the page resumes the task it just made): both posts find
 * it pending, and one run comes of them, not a second one over nothing. */
TEST_F(AutoImportTest, TwoPostsOfOneResumeMakeOneRun)
{
    writeFile(root_ + "/a.txt", "alpha");
    auto t = task(0);
    ASSERT_EQ(t->pause(0), 0);              /* pending, its run posted */
    ASSERT_EQ(q_->requeueTask(t.get()), 0); /* the listing's post, taken later */
    ASSERT_TRUE(waitRuns(t.get(), 1));
    /* A paused task's post, taken after both of them. */
    auto marker = task(0, "auto2");
    OnLog taken("--- Task[%s] Already Canceled", [] {});
    ASSERT_EQ(q_->requeueTask(marker.get()), 0);
    ASSERT_TRUE(waitFor([&] { return taken.fired(); }));
    EXPECT_EQ(t->runsEnded(), 1);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    EXPECT_EQ(sent().puts, 1);
}

/* The queue's create operation makes real auto-import tasks: listed,
 * paused, and removed with their map. */
TEST_F(AutoImportTest, QueueMakesRealAutoImportTasks)
{
    ZeClientTaskFactory f = zeclienttasks__factory();
    ASSERT_NE(f.newAutoImport, nullptr);
    auto src = source();
    VoRef<IZeClientTask> made;
    ASSERT_EQ(q_->createAutoImportTask(made.out(), src.get(), dest().get(),
                                       ZECLIENTTASK_CLASS_USER, 0),
              0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getTaskType(), ZECLIENTTASK_TYPE_AUTOIMPORT);
    VoRef<IZeClientTaskMutable> self;
    ASSERT_EQ(self.query(made.get(), VOTYPE_IID_ZECLIENTAUTOIMPORTTASK), 0);
    auto *t = static_cast<ZeClientAutoImportTask *>(static_cast<ZeClientTask *>(self.get()));
    std::string map = t->mapPath();
    ASSERT_FALSE(map.empty());
    ASSERT_TRUE(waitFor([&] { return made->getTaskState() == ZECLIENTTASK_CANCELED; }));
    VoRef<IVoIter> listed;
    ASSERT_EQ(q_->getTasks(ZECLIENTTASK_TYPE_AUTOIMPORT, listed.out()), 0);
    int type = -1;
    void *v = nullptr;
    ASSERT_EQ(listed->next(&type, &v), 0);
    VoRef<IVoObj>(static_cast<IVoObj *>(v)).reset();
    ASSERT_EQ(q_->discardTask(made.get(), ZECLIENTTASKQUEUE_DISCARD_DELETE |
                                              ZECLIENTTASKQUEUE_DISCARD_NOSAVE),
              0);
    EXPECT_NE(access(map.c_str(), F_OK), 0);
}

/* An auto-import task whose end the test counts. */
std::atomic<int> g_probesFreed{0};
class ProbeTask : public ZeClientAutoImportTask {
public:
    ~ProbeTask() override { g_probesFreed++; }
};
int newProbe(ZeClientTask **out, const char *id, int cls, int flags, IZeClientTaskReference *src,
             IVoURI *dest, ZeClientTaskQueue *q)
{
    ProbeTask *t = nullptr;
    int rc = vo__make(&t, id, cls, flags, src, dest, q);
    *out = t;
    return rc;
}

/* Each auto-import task holds its queue: a queue that made and restored
 * some and is shut down with no one signed in (so no sign-out removes
 * them) still lets go of every task and of itself, and leaves the stored
 * list as the last save wrote it - the entry it could not restore too. */
TEST_F(AutoImportTest, ShutdownWithoutSignOutFreesTheQueuesTasks)
{
    VoRef<VoProperties> props;
    ASSERT_EQ(VoPropertiesPOSIX__new(props.out(), dir_.file("q.conf").c_str(), 0, nullptr), 0);
    VoProperties__setGlobal(props.get());
    struct Unset {
        ~Unset() { VoProperties__setGlobal(nullptr); }
    } unset;
    std::string url = "file://" + root_;
    const std::string restorable = "{\"taskID\":\"stored1\",\"taskClass\":\"2\",\"taskFlags\":\"0\","
                                   "\"taskState\":\"5\",\"taskSrcRef\":{\"taskRefID\":\"src\","
                                   "\"taskRefURIs\":[\"" + url + "\"]},"
                                   "\"taskDestURI\":\"xzeqb://dev1:svc1:0\"}";
    const std::string unreadable = "{\"taskID\":\"odd\"}";
    ASSERT_EQ(props->setString("autoimports",
                               ("{\"autoImports\":[" + restorable + "," + unreadable + "]}").c_str()),
              0);

    g_probesFreed = 0;
    VoRef<ZeClientTaskQueue> q;
    ASSERT_EQ(ZeClientTaskQueue__new(q.out(), 0), 0);
    ZeClientTaskFactory f = zeclienttasks__factory();
    f.newAutoImport = newProbe;
    q->setFactory(f);
    VoRef<IVoIter> restored;
    ASSERT_EQ(q->loadAutoImports(nullptr, restored.out()), 0);
    int type = -1, count = 0;
    void *v = nullptr;
    for (; restored->next(&type, &v) == 0; type = -1)
        VoRef<IVoObj>(static_cast<IVoObj *>(v)).reset(), count++;
    ASSERT_EQ(count, 1);
    restored.reset();
    auto src = source();
    VoRef<IZeClientTask> made;
    ASSERT_EQ(q->createAutoImportTask(made.out(), src.get(), dest().get(), ZECLIENTTASK_CLASS_USER, 0),
              0);
    ASSERT_TRUE(made);
    made.reset();
    char buf[ZECLIENTTASKSTORE_DOC_MAX] = {0};
    ASSERT_GE(props->getString("autoimports", buf, sizeof buf), 0);
    const std::string saved = buf;
    ASSERT_NE(saved.find("\"taskID\":\"stored1\""), std::string::npos) << saved;
    ASSERT_NE(saved.find(unreadable), std::string::npos) << saved;

    ASSERT_EQ(q->shutdown(), 0);
    EXPECT_EQ(g_probesFreed.load(), 2);
    int refs = q->upref();
    q->dnref();
    EXPECT_EQ(refs, 2) << "only the test holds the queue";
    q.reset();
    memset(buf, 0, sizeof buf);
    ASSERT_GE(props->getString("autoimports", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), saved);
}

} // namespace
