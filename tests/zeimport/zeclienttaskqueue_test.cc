/*
 * Tests the task queue against two settings stores, a properties file and a registry-style store,
 * by running each parameterized test once per store. The queue runs QTask objects one at a time on
 * its own thread. Each run records start, end or skip in a shared Journal, may block at the
 * Journal's gate until it is opened or the task is canceled, and moves a fake clock on by
 * advanceMs, which drives the queue's periodic ticks. Tests wait on the worker only through
 * Journal::waitFor, then check task states and the stored user-source and auto-import documents
 * across sign-in, sign-out and shutdown. A busy-settings wrapper and a store held by another
 * process exercise saves that fail and are retried.
 */
#include "client/zeimport/zeclienttaskqueue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/zeimport/zeclienttaskstore.h"
#include "core/vojson.h"
#include "core/voproperties_posix.h"
#include "platform/voproperties_win32.h"
#include "net/voqburi.h"
#include "platform/registry.h"
#include "tests/heldstore.h"
#include "tests/testutil.h"
#include "tests/zeimport/testtasks.h"

namespace {

/* What the test tasks report, shared by all of them in one test. */
struct Journal {
    // Guards the vectors and the gate flag; cv is notified on every add, on every gate change and
    // on every cancel.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> runs;  /* "start:ID", "end:ID" */
    std::vector<std::string> ticks; /* "ID:reason" */
    std::vector<std::string> tokens;
    bool open = true;       /* a gated run waits while false */
    int64_t advanceMs = 0;  /* each run moves the fake clock on by this */

    // Appends under the lock and wakes every waiter, both waitFor callers and runs blocked at the
    // gate.
    void add(std::vector<std::string> &v, const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        v.push_back(s);
        cv.notify_all();
    }
    // pred is evaluated while mu is held, so it may read the vectors directly without locking.
    bool waitFor(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(60), pred); /* only a hang reaches it */
    }
    size_t count(const std::vector<std::string> &v, const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        return std::count(v.begin(), v.end(), s);
    }
    // Opening the gate wakes every run blocked on it.
    void setOpen(bool o)
    {
        std::lock_guard<std::mutex> g(mu);
        open = o;
        cv.notify_all();
    }
};

// SetUp points it at the fixture's journal and TearDown clears it; every QTask reports through it.
Journal *g_journal;

/* A task kind for the queue: its run records itself, waits at the gate
 * (or until canceled) and moves the fake clock on. */
class QTask : public ZeClientTask {
public:
    // Keeps the queue for resuming. An auto-import task starts CANCELED, which its run treats as a
    // skip, so it stays paused until it is resumed.
    int init(const char *id, int type, int cls, int flags, IZeClientTaskReference *src,
             IVoURI *dest, ZeClientTaskQueue *q)
    {
        int rc = ZeClientTask::init(id, type, cls, flags, src, dest);
        queue_ = q;
        if (type == ZECLIENTTASK_TYPE_AUTOIMPORT)
            setState(ZECLIENTTASK_CANCELED);
        return rc;
    }
    // A task already canceling or canceled is marked canceled and logged as a skip, without
    // recording a token or waiting at the gate. Otherwise the run records its valtoken, or
    // "(none)", and blocks until the gate opens or a cancel is requested. It then moves the clock
    // on and ends FINISHED or CANCELED according to the cancel flag.
    int run(const char *valtoken) override
    {
        Journal *j = g_journal;
        int s = getTaskState();
        if (s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED) {
            setState(ZECLIENTTASK_CANCELED);
            j->add(j->runs, std::string("skip:") + id_);
            return 0;
        }
        setState(ZECLIENTTASK_RUNNING);
        j->add(j->tokens, valtoken ? valtoken : "(none)");
        j->add(j->runs, std::string("start:") + id_);
        {
            // Waiting on the journal's own mutex and cv lets both setOpen and the cancel override
            // wake this run.
            std::unique_lock<std::mutex> g(j->mu);
            j->cv.wait(g, [&] { return j->open || cancelRequested(); });
        }
        if (j->advanceMs)
            fake_->advance(j->advanceMs);
        setState(cancelRequested() ? ZECLIENTTASK_CANCELED : ZECLIENTTASK_FINISHED);
        j->add(j->runs, std::string("end:") + id_);
        return 0;
    }
    // Notifies under the journal lock after the base cancel has set the flag. A run blocked at the
    // gate therefore rechecks cancelRequested and cannot miss the wakeup.
    int cancel() override
    {
        int rc = ZeClientTask::cancel();
        std::lock_guard<std::mutex> g(g_journal->mu);
        g_journal->cv.notify_all();
        return rc;
    }
    // Records "ID:reason". The tests look for reason 3 after the periodic interval, 4 at shutdown
    // and 5 on discard.
    int tick(int reason) override
    {
        g_journal->add(g_journal->ticks, std::string(id_) + ":" + std::to_string(reason));
        return 0;
    }
    // Only resuming an auto-import task differs from the base: it returns to PENDING, its cancel
    // flag is cleared and it is put back on the queue. Every other call uses the base rules.
    int pause(int paused) override
    {
        if (type_ != ZECLIENTTASK_TYPE_AUTOIMPORT || paused)
            return ZeClientTask::pause(paused);
        setState(ZECLIENTTASK_PENDING);
        // Clearing the flag before requeueing keeps the next run from ending at once as canceled.
        store(cancelRequested_, 0);
        return queue_->requeueTask(this);
    }
    // The fixture's fake clock, set in SetUp and moved on by run.
    static FakeClock *fake_;

private:
    ZeClientTaskQueue *queue_ = nullptr;
};
FakeClock *QTask::fake_;
using QTasks = TestTaskMakers<QTask>;


/* The auto-import kind with one ID it cannot make (a fault of the kind). */
std::string g_unmakeable;
// Refuses the ID held in g_unmakeable with BRERR_NOMEM and a null task, so a test can store an
// entry the kind cannot make. Every other ID goes to the usual auto-import maker.
int newAutoOrFail(ZeClientTask **out, const char *id, int cls, int flags,
                  IZeClientTaskReference *src, IVoURI *dest, ZeClientTaskQueue *q)
{
    if (g_unmakeable == id) {
        *out = nullptr;
        return BRERR_NOMEM;
    }
    return QTasks::newAuto(out, id, cls, flags, src, dest, q);
}

/* One stored "autoimports" entry as the writer forms it. */
std::string autoEntry(const std::string &id, int state, const std::string &srcRef,
                      const char *dest = "xzeqb://d:s:f1")
{
    // Class 2, flags 96 (0x60) and the given state. srcRef is spliced in as raw JSON, while dest
    // is written as a quoted string.
    return "{\"taskID\":\"" + id + "\",\"taskClass\":\"2\",\"taskFlags\":\"96\",\"taskState\":\"" +
           std::to_string(state) + "\",\"taskSrcRef\":" + srcRef + ",\"taskDestURI\":\"" + dest +
           "\"}";
}

/* A session token for user `u`: a 52-byte record of a known version with
 * the 16-byte user id at offset 4, URL-safe Base64 without padding. */
std::string token(uint8_t u, uint8_t variant = 0)
{
    // The initializer sets only byte 0; every other byte starts at zero.
    uint8_t rec[52] = {0x2F};
    memset(rec + 4, u, 16);
    // variant changes a byte outside the user id, which gives a different token for the same user.
    rec[40] = variant;
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    // Each group of three bytes becomes four characters. 52 = 17 * 3 + 1, so the last group, at i
    // = 51, holds one byte and gives (52 - 51) + 1 = 2 characters, 70 in all, with no padding.
    for (int i = 0; i < 52; i += 3) {
        uint32_t v = rec[i] << 16 | (i + 1 < 52 ? rec[i + 1] << 8 : 0) | (i + 2 < 52 ? rec[i + 2] : 0);
        int n = i + 3 <= 52 ? 4 : (52 - i) + 1;
        for (int k = 0; k < n; k++)
            s += a[(v >> (18 - 6 * k)) & 63];
    }
    return s;
}

VoRef<IVoURI> qb(const char *text)
{
    IVoQBURI *u = nullptr;
    EXPECT_EQ(VoQBURI__parse(&u, text), 0) << text;
    return VoRef<IVoURI>(u);
}

/* Settings in a private store; both kinds run the same tests. */
class QueueTest : public ::testing::TestWithParam<bool> {
protected:
    // With the parameter set, XDG_CONFIG_HOME points into the temp dir and a registry-style store
    // is opened under a key unique to the process and the call. Otherwise a properties file in the
    // temp dir is used. Either store becomes the global settings the queue reads.
    void SetUp() override
    {
        g_journal = &journal_;
        QTask::fake_ = &clock_;
        if (GetParam()) {
            setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
            static int seq;
            key_ = "SOFTWARE\\QuillboxTest\\" + std::to_string(getpid()) + "-" + std::to_string(++seq);
            ASSERT_EQ(brreg__openKey(&reg_, key_.c_str(), BRREG_READ | BRREG_WRITE | BRREG_CREATE), 0);
            ASSERT_EQ(VoPropertiesWIN32__new(props_.out(), reg_, 0, nullptr), 0);
        } else {
            ASSERT_EQ(VoPropertiesPOSIX__new(props_.out(), dir_.file("q.conf").c_str(), 0, nullptr),
                      0);
        }
        VoProperties__setGlobal(props_.get());
    }
    void TearDown() override
    {
        // The queues are released before the global settings and the journal pointer are cleared,
        // because their tasks report through the journal.
        queues_.clear();
        VoProperties__setGlobal(nullptr);
        props_.reset();
        if (reg_)
            brreg__closeKey(reg_);
        if (GetParam())
            unsetenv("XDG_CONFIG_HOME");
        g_journal = nullptr;
    }
    // Queues stay alive until TearDown. Each gets the QTask factory, so every task it makes is a
    // QTask.
    ZeClientTaskQueue *newQueue(int flags = 0)
    {
        VoRef<ZeClientTaskQueue> q;
        EXPECT_EQ(ZeClientTaskQueue__new(q.out(), flags), 0);
        q->setFactory(QTasks::factory());
        queues_.push_back(std::move(q));
        return queues_.back().get();
    }
    // Returns the raw stored text, or "(absent)" when getString fails; the buffer is sized to the
    // store's largest document.
    std::string stored(const char *name)
    {
        char buf[ZECLIENTTASKSTORE_DOC_MAX] = {0};
        return props_->getString(name, buf, sizeof buf) >= 0 ? std::string(buf) : "(absent)";
    }
    // Texts that start with "file:" are made into URLs and all others into queue URIs. persist = 0
    // keeps the source out of the saved user sources, as SourcesRoundTripByteForByte shows.
    VoRef<IZeClientTaskReferenceMutable> source(ZeClientTaskQueue *q, const char *cls,
                                                const char *name, const char *id,
                                                std::vector<const char *> uris, int persist = 1)
    {
        IZeClientTaskReference *r = nullptr;
        EXPECT_EQ(q->createReference(&r, cls, name, id, persist), 0);
        // createReference hands out a counted reference, which ref adopts through the mutable face
        // so that URIs can be added.
        VoRef<IZeClientTaskReferenceMutable> ref(static_cast<IZeClientTaskReferenceMutable *>(r));
        for (const char *u : uris) {
            VoRef<IVoURI> uri;
            if (strncmp(u, "file:", 5) == 0) {
                IVoURL *url = nullptr;
                EXPECT_EQ(VoURL__new(&url, u), 0);
                uri.reset(url);
            } else {
                uri = qb(u);
            }
            EXPECT_EQ(ref->addURI(uri.get()), 0);
        }
        return ref;
    }

    TempDir dir_;
    FakeClock clock_;
    Journal journal_;
    std::string key_;
    brreg_key_s *reg_ = nullptr;
    VoRef<VoProperties> props_;
    std::vector<VoRef<ZeClientTaskQueue>> queues_;
};

/* The elements of `list` (whose reference this takes) as texts. */
std::vector<std::string> texts(IVoIter *list)
{
    VoRef<IVoIter> it(list);
    std::vector<std::string> out;
    int t = -1;
    void *v = nullptr;
    while (it->next(&t, &v) == 0) {
        VoRef<IVoObj> element(static_cast<IVoObj *>(v));
        VoRef<IZeClientTaskReference> ref;
        VoRef<IZeClientTask> task;
        if (ref.query(element.get(), VOTYPE_IID_IZECLIENTTASKREFERENCE) == 0) {
            char buf[ZECLIENTTASKSTORE_SOURCE_MAX];
            zeclienttask__referenceToJSON(ref.get(), buf, sizeof buf);
            out.push_back(buf);
        } else if (task.query(element.get(), VOTYPE_IID_IZECLIENTTASK) == 0) {
            out.push_back(std::string(task->getTaskID()) + ":" + std::to_string(task->getTaskState()));
        }
        t = -1;
    }
    return out;
}

} // namespace

// Each parameterized test runs twice, named File and Registry.
INSTANTIATE_TEST_SUITE_P(Stores, QueueTest, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Registry" : "File"; });

TEST_P(QueueTest, RunsTasksOneAtATimeInOrder)
{
    ZeClientTaskQueue *q = newQueue();
    VoRef<IZeClientTaskReferenceMutable> src = source(q, nullptr, nullptr, "s", {});
    VoRef<IVoURI> dest = qb("xzeqb://d:s:f");
    // Closing the gate holds the first run, so the second task can be seen still pending in state
    // 0.
    journal_.setOpen(false);
    VoRef<IZeClientTask> a, b;
    ASSERT_EQ(q->createImportTask(a.out(), src.get(), dest.get(), 0, 0), 0);
    ASSERT_EQ(q->createExportTask(b.out(), src.get(), dest.get()), 0);
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 1; }));
    /* The second task waits while the first one's run has not returned. */
    EXPECT_EQ(journal_.runs[0], std::string("start:") + a->getTaskID());
    EXPECT_EQ(b->getTaskState(), 0);
    journal_.setOpen(true);
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 4; }));
    EXPECT_EQ(journal_.runs[1], std::string("end:") + a->getTaskID());
    EXPECT_EQ(journal_.runs[2], std::string("start:") + b->getTaskID());
    // IDs made by the queue are 32 characters long.
    EXPECT_EQ(strlen(a->getTaskID()), 32u);
    // No user is set, so the run gets no token.
    EXPECT_EQ(journal_.tokens[0], "(none)");
    IVoIter *it = nullptr;
    // Type 1 lists the one import task, and type 4 answers BRERR_NOENT. findTask with a null out
    // only reports whether the task exists.
    ASSERT_EQ(q->getTasks(1, &it), 0);
    EXPECT_EQ(texts(it).size(), 1u);
    EXPECT_EQ(q->getTasks(4, &it), BRERR_NOENT);
    VoRef<IZeClientTask> found;
    ASSERT_EQ(q->findTask(found.out(), b->getTaskID()), 0);
    EXPECT_EQ(found.get(), b.get());
    EXPECT_EQ(q->findTask(nullptr, "nope"), BRERR_NOENT);
}

/* The periodic tick follows the time spent waiting and running, measured
 * on the tick source: three 4-s runs make one tick, a long run ticks at
 * once. */
TEST_P(QueueTest, TicksEveryTaskAfterTenSeconds)
{
    ZeClientTaskQueue *q = newQueue();
    VoRef<IZeClientTaskReferenceMutable> src = source(q, nullptr, nullptr, "s", {});
    VoRef<IVoURI> dest = qb("xzeqb://d:s:f");
    // Each run moves the clock 4 s on. After the third run 12 s have passed, over the 10 s
    // interval, so each of the three listed tasks gets one reason-3 tick.
    journal_.advanceMs = 4000;
    VoRef<IZeClientTask> t[3];
    for (auto &task : t)
        ASSERT_EQ(q->createImportTask(task.out(), src.get(), dest.get(), 0, 0), 0);
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.ticks.size() == 3; }));
    EXPECT_EQ(journal_.runs.size(), 6u);
    for (auto &task : t)
        EXPECT_EQ(journal_.count(journal_.ticks, std::string(task->getTaskID()) + ":3"), 1u);

    /* Two more 4-s runs stay within the fresh budget: no tick. A long one
     * ticks right after it. */
    VoRef<IZeClientTask> more[2];
    for (auto &task : more)
        ASSERT_EQ(q->createExportTask(task.out(), src.get(), dest.get()), 0);
    // Two more runs add 8 s to a fresh interval, still under 10 s, so the tick count stays at 3.
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 10; }));
    EXPECT_EQ(journal_.ticks.size(), 3u);
    // A single run of 10001 ms goes over the interval by itself.
    journal_.advanceMs = 10001;
    VoRef<IZeClientTask> longRun;
    ASSERT_EQ(q->createImportTask(longRun.out(), src.get(), dest.get(), 0, 0), 0);
    /* Every listed task is ticked right after the long run. */
    auto ticked = [&](const VoRef<IZeClientTask> &task) {
        return std::count(journal_.ticks.begin(), journal_.ticks.end(),
                          std::string(task->getTaskID()) + ":3");
    };
    ASSERT_TRUE(journal_.waitFor([&] {
        return ticked(t[0]) == 2 && ticked(t[1]) == 2 && ticked(t[2]) == 2 && ticked(more[0]) == 1 &&
               ticked(more[1]) == 1 && ticked(longRun) == 1;
    })) << ::testing::PrintToString(journal_.ticks);
    size_t n = journal_.ticks.size();
    // tickAll ticks each of the six listed tasks once, before it returns.
    q->tickAll();
    EXPECT_EQ(journal_.ticks.size(), n + 6);
}

TEST_P(QueueTest, CancelReachesARunningTaskAndShutdownWaitsForIt)
{
    ZeClientTaskQueue *q = newQueue();
    std::string tok = token(1);
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    VoRef<IZeClientTaskReferenceMutable> src = source(q, nullptr, nullptr, "s", {});
    VoRef<IVoURI> dest = qb("xzeqb://d:s:f");
    journal_.setOpen(false);
    VoRef<IZeClientTask> a, b, c;
    ASSERT_EQ(q->createImportTask(a.out(), src.get(), dest.get(), 0, 0), 0);
    ASSERT_EQ(q->createImportTask(b.out(), src.get(), dest.get(), 0, 0), 0);
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 1; }));
    EXPECT_EQ(journal_.tokens[0], tok); /* the run gets its own copy */
    EXPECT_EQ(a->getTaskState(), ZECLIENTTASK_RUNNING);
    // On a running task pause(1) acts as a cancel. The cancel override wakes the gated run, which
    // ends CANCELED, and b then starts and blocks at the still-closed gate.
    EXPECT_EQ(a->pause(1), 0);
    int s = a->getTaskState(); /* the run may already have seen it */
    EXPECT_TRUE(s == ZECLIENTTASK_CANCELING || s == ZECLIENTTASK_CANCELED) << s;
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 3; }));
    EXPECT_EQ(a->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_EQ(journal_.runs[2], std::string("start:") + b->getTaskID());

    /* Shutdown signs out, which cancels the task running now and the one
     * queued behind it; the thread ends after both. */
    ASSERT_EQ(q->createImportTask(c.out(), src.get(), dest.get(), 0, 0), 0);
    LogCapture log;
    // Shutdown cancels b at the gate and c in the queue. c's run then skips, and c gets one
    // reason-4 tick.
    EXPECT_EQ(q->shutdown(), 0);
    EXPECT_EQ(b->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_EQ(c->getTaskState(), ZECLIENTTASK_CANCELED);
    EXPECT_EQ(journal_.count(journal_.ticks, std::string(c->getTaskID()) + ":4"), 1u);
    EXPECT_TRUE(log.contains("TASKQ|8|*** Canceling and removing all tasks!\n"));
    EXPECT_TRUE(log.contains("TASKQ|8|*** Shutting down now!\n"));
    EXPECT_TRUE(log.contains("TASKQ|8|Thread Exiting\n"));
    IVoIter *it = nullptr;
    ASSERT_EQ(q->getTasks(1, &it), 0);
    EXPECT_TRUE(texts(it).empty());
    // No log line may contain the session token.
    for (auto &l : log.lines())
        EXPECT_EQ(l.find(tok), std::string::npos) << l;
    // A second shutdown still returns 0.
    EXPECT_EQ(q->shutdown(), 0);
}

TEST_P(QueueTest, AFullQueueRefusesTheRun)
{
    ZeClientTaskQueue *q = newQueue();
    VoRef<IZeClientTaskReferenceMutable> src = source(q, nullptr, nullptr, "s", {});
    VoRef<IVoURI> dest = qb("xzeqb://d:s:f");
    journal_.setOpen(false);
    VoRef<IZeClientTask> first;
    // The first export is held at the gate, so every task made after it stays queued.
    ASSERT_EQ(q->createExportTask(first.out(), src.get(), dest.get()), 0);
    ASSERT_TRUE(journal_.waitFor([&] { return journal_.runs.size() == 1; }));
    // ZECLIENTTASKQUEUE_CAPACITY more tasks fill the queue. One more is refused with -1, a null
    // out pointer and a log line, for an export and an import alike.
    for (int i = 0; i < ZECLIENTTASKQUEUE_CAPACITY; i++)
        ASSERT_EQ(q->createExportTask(nullptr, src.get(), dest.get()), 0) << i;
    LogCapture log;
    IZeClientTask *refused = nullptr;
    EXPECT_EQ(q->createExportTask(&refused, src.get(), dest.get()), -1);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(log.contains("No root in queue for task"));
    EXPECT_EQ(q->createImportTask(&refused, src.get(), dest.get(), 0, 0), -1);
    EXPECT_EQ(refused, nullptr);
    IVoIter *it = nullptr;
    // Type 2 lists the held task plus the full queue, and type 1 is empty because the import was
    // refused.
    ASSERT_EQ(q->getTasks(2, &it), 0);
    EXPECT_EQ(texts(it).size(), 1u + ZECLIENTTASKQUEUE_CAPACITY);
    ASSERT_EQ(q->getTasks(1, &it), 0);
    EXPECT_TRUE(texts(it).empty());
    // Opening the gate lets the held runs drain before TearDown.
    journal_.setOpen(true);
}

TEST_P(QueueTest, SourcesRoundTripByteForByte)
{
    ZeClientTaskQueue *q = newQueue();
    std::string tok = token(7);
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    // The name mixes a backslash, quotes, control characters and multibyte UTF-8, so every byte
    // must survive being escaped and read back.
    const char *awkward = "back\\slash \"quoted\" tab\there\nline\x01\x1f end \xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7 /'";
    VoRef<IZeClientTaskReferenceMutable> plain = source(q, nullptr, nullptr, "plain", {});
    VoRef<IZeClientTaskReferenceMutable> odd = source(
        q, "photo", awkward, "odd", {"file:///home/u/My%20Pics%5C%22x", "xzeqb://d:s:f/a\\b\"c"});
    VoRef<IZeClientTaskReferenceMutable> app = source(q, "music", "Music", "default", {}, 0);
    ASSERT_EQ(q->addSource(plain.get(), 0), 0);
    ASSERT_EQ(q->addSource(odd.get(), 0), 0);
    // Only the flagged add writes the document. It then holds every persistent source on one line,
    // plain first, and leaves out the non-persistent default.
    ASSERT_EQ(q->addSource(app.get(), ZECLIENTTASKQUEUE_ADD_SAVE), 0);
    std::string doc = stored("usersources");
    EXPECT_EQ(doc.rfind("{\"userSources\":[{\"taskRefID\":\"plain\",\"taskRefURIs\":[]},", 0), 0u) << doc;
    EXPECT_EQ(doc.find("default"), std::string::npos);
    EXPECT_EQ(doc.find('\n'), std::string::npos);
    IVoIter *it = nullptr;
    ASSERT_EQ(q->getSources(&it), 0);
    std::vector<std::string> before = texts(it);

    /* Sign out (saved, persistent sources dropped), then in again. */
    ASSERT_EQ(q->setUser(nullptr), 0);
    ASSERT_EQ(q->getSources(&it), 0);
    // Only the non-persistent source survives sign-out.
    EXPECT_EQ(texts(it), std::vector<std::string>{before[2]});
    // Signing in loads the saved sources after it, so each index moves on by one.
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    ASSERT_EQ(q->getSources(&it), 0);
    std::vector<std::string> after = texts(it);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], before[0]);
    EXPECT_EQ(after[2], before[1]);
    VoRef<IZeClientTaskReference> back;
    ASSERT_EQ(q->findSource(back.out(), "odd"), 0);
    VoRef<IVoStr> name(back->getTaskRefName());
    ASSERT_TRUE(name);
    EXPECT_EQ(std::string(name->text()), std::string(awkward));
    /* Setting the same valtoken again loads nothing. */
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    ASSERT_EQ(q->getSources(&it), 0);
    EXPECT_EQ(texts(it).size(), 3u);

    /* removeSource does not rewrite the store: a restart brings it back. */
    EXPECT_EQ(q->removeSource(odd.get()), 0);
    EXPECT_EQ(q->removeSource(odd.get()), BRERR_NOENT);
    // A second queue for the same user loads odd again from the unchanged store.
    ZeClientTaskQueue *q2 = newQueue();
    ASSERT_EQ(q2->setUser(tok.c_str()), 0);
    EXPECT_EQ(q2->findSource(nullptr, "odd"), 0);
}

TEST_P(QueueTest, AutoImportsComeBackInTheirStates)
{
    ZeClientTaskQueue *q = newQueue();
    std::string tok = token(9);
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    VoRef<IZeClientTaskReferenceMutable> shared =
        source(q, "photo", "Shared", "shared", {"file:///srv/a"});
    ASSERT_EQ(q->addSource(shared.get(), 0), 0);
    // run6 refers to the listed shared source, and paused4 brings its own source with an escaped
    // name. odd3 gives a destination reference instead of a URI. The last three lack a
    // destination, an ID or an object, and they make no task.
    std::string doc =
        "{\"autoImports\":["
        "{\"taskID\":\"run6\",\"taskClass\":\"2\",\"taskFlags\":\"0x60\",\"taskState\":\"6\","
        "\"taskSrcRef\":{\"taskRefID\":\"shared\",\"taskRefURIs\":[]},\"taskDestURI\":\"xzeqb://d:s:f1\"},"
        "{\"taskID\":\"paused4\",\"taskClass\":\"0\",\"taskState\":\"4\","
        "\"taskSrcRef\":{\"taskRefID\":\"own\",\"taskRefName\":\"N\\\\\\\"\",\"taskRefURIs\":[\"file:///x\"]},"
        "\"taskDestURI\":\"xzeqb://d:s:f2\"},"
        "{\"taskID\":\"odd3\",\"taskClass\":\"0\",\"taskState\":\"3\","
        "\"taskSrcRef\":{\"taskRefID\":\"o\",\"taskRefURIs\":[]},"
        "\"taskDestRef\":{\"taskRefID\":\"dr\",\"taskRefURIs\":[\"xzeqb://d:s:old\"]}},"
        "{\"taskID\":\"nodest\",\"taskClass\":\"0\",\"taskSrcRef\":{\"taskRefID\":\"x\"}},"
        "{\"taskClass\":\"0\",\"taskSrcRef\":{},\"taskDestURI\":\"xzeqb://d:s:f\"},"
        "\"text\"]}";
    ASSERT_EQ(props_->setString("autoimports", doc.c_str()), 0);
    IVoIter *made = nullptr;
    // made lists the three tasks created. paused4 and odd3 show state 5, and run6 runs.
    ASSERT_EQ(q->loadAutoImports(nullptr, &made), 0);
    ASSERT_TRUE(journal_.waitFor(
        [&] { return std::count(journal_.runs.begin(), journal_.runs.end(), "skip:odd3") == 1; })) << ::testing::PrintToString(journal_.runs) << stored("autoimports").size();
    std::vector<std::string> states = texts(made);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1], "paused4:5");
    EXPECT_EQ(states[2], "odd3:5");
    VoRef<IZeClientTask> t;
    ASSERT_EQ(q->findTask(t.out(), "run6"), 0);
    EXPECT_EQ(t->getTaskState(), ZECLIENTTASK_FINISHED);
    // The flags text "0x60" is read as hex.
    EXPECT_EQ(t->getTaskFlags(), 0x60);
    EXPECT_EQ(t->getTaskClass(), 2);
    VoRef<IZeClientTaskReference> src;
    ASSERT_EQ(t->getTaskSource(src.out()), 0);
    EXPECT_EQ(src.get(), static_cast<IZeClientTaskReference *>(shared.get())); /* the listed object */
    ASSERT_EQ(q->findTask(t.out(), "odd3"), 0);
    VoRef<IVoURI> d;
    ASSERT_EQ(t->getTaskDestination(d.out()), 0);
    // odd3 takes its destination from the reference's URI. uriText returns allocated text, which
    // is freed below.
    char *dt = zeclienttask__uriText(d.get());
    EXPECT_STREQ(dt, "xzeqb://d:s:old");
    free(dt);
    EXPECT_EQ(q->findSource(nullptr, "own"), BRERR_NOENT); /* held by its task only */

    /* Saved and read back: the same entries, byte for byte. */
    ASSERT_EQ(q->saveAutoImports(nullptr, nullptr), 0);
    std::string first = stored("autoimports");
    EXPECT_NE(first.find("{\"taskID\":\"paused4\",\"taskClass\":\"0\",\"taskFlags\":\"0\","
                         "\"taskState\":\"5\",\"taskSrcRef\":{\"taskRefID\":\"own\","
                         "\"taskRefName\":\"N\\\\\\\"\",\"taskRefURIs\":[\"file:///x\"]},"
                         "\"taskDestURI\":\"xzeqb://d:s:f2\"}"),
              std::string::npos)
        << first;

    /* Discarding with cancel and delete ticks 5 and rewrites both lists. */
    ASSERT_EQ(q->findTask(t.out(), "paused4"), 0);
    // Discarding with cancel and delete gives a reason-5 tick and rewrites the stored list without
    // paused4; a second discard answers BRERR_NOENT.
    ASSERT_EQ(q->discardTask(t.get(), ZECLIENTTASKQUEUE_DISCARD_CANCEL | ZECLIENTTASKQUEUE_DISCARD_DELETE), 0);
    EXPECT_EQ(journal_.count(journal_.ticks, "paused4:5"), 1u);
    EXPECT_EQ(stored("autoimports").find("paused4"), std::string::npos);
    EXPECT_EQ(q->discardTask(t.get(), 0), BRERR_NOENT);
}

TEST_P(QueueTest, AnotherUserStartsWithEmptyLists)
{
    // The stored user id is 32 hex digits beginning with 01. token(2) carries user bytes 0x02, so
    // nothing stored is loaded: both lists are emptied and the id becomes "02" repeated 16 times.
    ASSERT_EQ(props_->setString("ui.user-id", std::string(32, '0').replace(0, 2, "01").c_str()), 0);
    ZeClientTaskQueue *q = newQueue();
    ASSERT_EQ(props_->setString("usersources",
                                "{\"userSources\":[{\"taskRefID\":\"a\",\"taskRefURIs\":[]}]}"),
              0);
    ASSERT_EQ(props_->setString("autoimports",
                                "{\"autoImports\":[{\"taskID\":\"t\",\"taskClass\":\"0\",\"taskSrcRef\":"
                                "{\"taskRefID\":\"a\"},\"taskDestURI\":\"xzeqb://d:s:f\"}]}"),
              0);
    std::string other = token(2);
    ASSERT_EQ(q->setUser(other.c_str()), 0);
    IVoIter *it = nullptr;
    ASSERT_EQ(q->getSources(&it), 0);
    EXPECT_TRUE(texts(it).empty());
    ASSERT_EQ(q->getTasks(3, &it), 0);
    EXPECT_TRUE(texts(it).empty());
    EXPECT_EQ(stored("usersources"), "{\"userSources\":[]}");
    EXPECT_EQ(stored("autoimports"), "{\"autoImports\":[]}");
    EXPECT_EQ(stored("ui.user-id"), std::string(32, '0').replace(0, 32, "02020202020202020202020202020202"));
    /* The next start sees this user as the stored one and loads. */
    ASSERT_EQ(q->setUser(nullptr), 0);
    ASSERT_EQ(props_->setString("usersources",
                                "{\"userSources\":[{\"taskRefID\":\"b\",\"taskRefURIs\":[]}]}"),
              0);
    // token(2, 1) has the same user bytes and a different variant byte, so the stored id matches
    // and b is loaded.
    ZeClientTaskQueue *q2 = newQueue(ZECLIENTTASKQUEUE_NOSAVE);
    ASSERT_EQ(q2->setUser(token(2, 1).c_str()), 0);
    EXPECT_EQ(q2->findSource(nullptr, "b"), 0);
}

TEST_P(QueueTest, ADocumentTooLargeStaysValid)
{
    ZeClientTaskQueue *q = newQueue();
    // Twelve sources named with about 1000 bytes each, plus one of 5000 bytes, exceed the document
    // limit. The save logs this and writes a shorter document that still ends in "]}".
    std::string name(1000, 'n');
    for (int i = 0; i < 12; i++) {
        VoRef<IZeClientTaskReferenceMutable> r =
            source(q, nullptr, name.c_str(), std::to_string(i).c_str(), {});
        ASSERT_EQ(q->addSource(r.get(), 0), 0);
    }
    std::string huge(5000, 'h');
    VoRef<IZeClientTaskReferenceMutable> r = source(q, nullptr, huge.c_str(), "huge", {});
    ASSERT_EQ(q->addSource(r.get(), 0), 0);
    LogCapture log;
    ASSERT_EQ(q->saveUserSources(), 0);
    EXPECT_TRUE(log.contains("too large to save"));
    std::string doc = stored("usersources");
    EXPECT_LT(doc.size(), (size_t)ZECLIENTTASKSTORE_DOC_MAX);
    EXPECT_EQ(doc.substr(doc.size() - 2), "]}");
    // Dropping the persistent sources in memory first makes the count reflect only what the store
    // holds. Only seven fit, and huge is not among them.
    q->dropPersistentSources();
    ASSERT_EQ(q->loadUserSources(), 0);
    IVoIter *it = nullptr;
    ASSERT_EQ(q->getSources(&it), 0);
    EXPECT_EQ(texts(it).size(), 7u);
    EXPECT_EQ(q->findSource(nullptr, "huge"), BRERR_NOENT);
}

TEST_P(QueueTest, StoredAutoImportsComeBackInEveryState)
{
    /* Each stored state and what the restore makes of it: 0, 1, 2 and 6
     * start (the test kind then finishes, state 6); 4 and 5 stay paused;
     * 3 and an unknown value stay as the kind starts them (paused). A
     * source name and class holding a quote and a backslash read back. */
    const struct {
        int stored;
        bool runs;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false},
                 {4, false}, {5, false}, {6, true}, {7, false}};
    const std::string src = "{\"taskRefID\":\"s\",\"taskRefClass\":\"c\\\\l\","
                            "\"taskRefName\":\"say \\\"hi\\\" \\\\ bye\","
                            "\"taskRefURIs\":[\"file:///home/u/Pictures\"]}";
    std::string doc = "{\"autoImports\":[", expected = doc;
    for (const auto &c : cases) {
        std::string id = "state" + std::to_string(c.stored);
        // Entries after the first (stored state 0) are preceded by a comma.
        doc += (c.stored ? "," : "") + autoEntry(id, c.stored, src);
        // expected is what the save should write: FINISHED for entries that run, CANCELED for the
        // rest, with the source text unchanged.
        expected += (c.stored ? "," : "") + autoEntry(id, c.runs ? ZECLIENTTASK_FINISHED
                                                                 : ZECLIENTTASK_CANCELED, src);
    }
    doc += "]}";
    expected += "]}";
    ASSERT_EQ(props_->setString("autoimports", doc.c_str()), 0);

    ZeClientTaskQueue *q = newQueue(ZECLIENTTASKQUEUE_NOSAVE);
    IVoIter *made = nullptr;
    ASSERT_EQ(q->loadAutoImports(nullptr, &made), 0);
    EXPECT_EQ(texts(made).size(), 8u);
    /* Every run was posted before the load returned: one per task, one
     * more per started one. Each ends as a skip or a start and an end. */
    ASSERT_TRUE(journal_.waitFor([&] {
        return std::count_if(journal_.runs.begin(), journal_.runs.end(), [](const std::string &r) {
                   return r.rfind("end:", 0) == 0 || r.rfind("skip:", 0) == 0;
               }) == 12;
    })) << ::testing::PrintToString(journal_.runs);
    for (const auto &c : cases) {
        std::string id = "state" + std::to_string(c.stored);
        SCOPED_TRACE(id);
        VoRef<IZeClientTask> t;
        ASSERT_EQ(q->findTask(t.out(), id.c_str()), 0);
        EXPECT_EQ(journal_.count(journal_.runs, "start:" + id) > 0, c.runs);
        EXPECT_EQ(t->getTaskState(), c.runs ? ZECLIENTTASK_FINISHED : ZECLIENTTASK_CANCELED);
        EXPECT_EQ(t->getTaskFlags(), 96);
        VoRef<IZeClientTaskReference> ref;
        ASSERT_EQ(t->getTaskSource(ref.out()), 0);
        VoRef<IVoStr> name(ref->getTaskRefName()), cls(ref->getTaskRefClass());
        ASSERT_TRUE(name && cls);
        EXPECT_STREQ(name->text(), "say \"hi\" \\ bye");
        EXPECT_STREQ(cls->text(), "c\\l");
    }
    ASSERT_EQ(q->saveAutoImports(nullptr, nullptr), 0);
    EXPECT_EQ(stored("autoimports"), expected);
}

TEST_P(QueueTest, AutoImportsThatCannotBeRestoredStayStored)
{
    const std::string src = "{\"taskRefID\":\"s\",\"taskRefName\":\"q\\\"b\\\\\","
                            "\"taskRefURIs\":[\"file:///x\"]}";
    const std::string good = autoEntry("good", ZECLIENTTASK_CANCELED, src);
    const std::string broken = autoEntry("broken", ZECLIENTTASK_FINISHED, src, "xzeqb://d:s:f2");
    const std::string doc = "{\"autoImports\":[" + good + "," + broken + "]}";
    const struct {
        const char *what;
        bool hasKind;          /* the factory makes auto-import tasks at all */
        const char *restored;  /* the task made, or "" */
    } cases[] = {{"no auto-import kind", false, ""}, {"one entry not made", true, "good"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(props_->setString("autoimports", doc.c_str()), 0);
        // Set before the queue loads at sign-in, so the load meets the refused ID.
        g_unmakeable = "broken";
        ZeClientTaskQueue *q = newQueue();
        // The three makers are import, export and auto-import; a null auto-import maker makes
        // none.
        q->setFactory({QTasks::newImport, QTasks::newExport, c.hasKind ? newAutoOrFail : nullptr});
        std::string tok = token(5);
        LogCapture log;
        ASSERT_EQ(q->setUser(tok.c_str()), 0);
        EXPECT_TRUE(log.contains("Task[broken] -- not restored"));
        IVoIter *it = nullptr;
        std::vector<std::string> restored;
        if (q->getTasks(ZECLIENTTASK_TYPE_AUTOIMPORT, &it) == 0)
            restored = texts(it);
        ASSERT_EQ(restored.size(), *c.restored ? 1u : 0u);

        /* A save (also one caused by a new task) writes the unrestored
         * entries back as they were stored. */
        ASSERT_EQ(q->saveAutoImports(nullptr, nullptr), 0);
        std::string saved = stored("autoimports");
        EXPECT_NE(saved.find(broken), std::string::npos) << saved;
        EXPECT_NE(saved.find("\"taskID\":\"good\""), std::string::npos) << saved;
        if (c.hasKind) {
            VoRef<IZeClientTaskReferenceMutable> s2 = source(q, nullptr, nullptr, "s2", {});
            VoRef<IVoURI> d = qb("xzeqb://d:s:f3");
            VoRef<IZeClientTask> added;
            ASSERT_EQ(q->createAutoImportTask(added.out(), s2.get(), d.get(), 0, 0), 0);
            saved = stored("autoimports");
            EXPECT_NE(saved.find(broken), std::string::npos) << saved;
            EXPECT_NE(saved.find(added->getTaskID()), std::string::npos) << saved;
        }

        /* Signing out saves them once more; the next start with a kind
         * that can make them restores them all, in their stored states. */
        ASSERT_EQ(q->setUser(nullptr), 0);
        EXPECT_NE(stored("autoimports").find(broken), std::string::npos);
        // Clearing the refused ID lets q2 make broken. ends holds the earlier end:broken count, so
        // the wait sees a run from this pass.
        g_unmakeable.clear();
        size_t ends = journal_.count(journal_.runs, "end:broken");
        ZeClientTaskQueue *q2 = newQueue(ZECLIENTTASKQUEUE_NOSAVE);
        ASSERT_EQ(q2->setUser(tok.c_str()), 0);
        VoRef<IZeClientTask> back;
        ASSERT_EQ(q2->findTask(back.out(), "broken"), 0);
        VoRef<IZeClientTaskReference> ref;
        ASSERT_EQ(back->getTaskSource(ref.out()), 0);
        VoRef<IVoStr> name(ref->getTaskRefName());
        ASSERT_TRUE(name);
        EXPECT_STREQ(name->text(), "q\"b\\");
        ASSERT_TRUE(journal_.waitFor([&] { return (size_t)std::count(journal_.runs.begin(), journal_.runs.end(), "end:broken") > ends; }));
        EXPECT_EQ(q2->findTask(nullptr, "good"), 0);
        // Both queues shut down so that the next pass starts with no threads left from this one.
        q2->shutdown();
        q->shutdown();
    }
}

TEST_P(QueueTest, ASignOutWritesOnlyWhatThisProcessChanged)
{
    const std::string src = "{\"taskRefID\":\"s\",\"taskRefURIs\":[\"file:///x\"]}";
    const std::string doc = "{\"autoImports\":[" + autoEntry("paused", ZECLIENTTASK_CANCELED, src) + "]}";
    const std::string tok = token(5);
    ASSERT_EQ(props_->setString("autoimports", doc.c_str()), 0);
    ZeClientTaskQueue *q = newQueue();
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    ASSERT_EQ(q->findTask(nullptr, "paused"), 0);

    /* Another process (the settings command, another session) writes both
     * documents meanwhile: a sign-out that changed nothing keeps them. */
    const std::string others = "{\"autoImports\":[]}";
    const std::string sources = "{\"userSources\":[{\"taskRefID\":\"b\",\"taskRefURIs\":[]}]}";
    ASSERT_EQ(props_->setString("autoimports", others.c_str()), 0);
    ASSERT_EQ(props_->setString("usersources", sources.c_str()), 0);
    // A sign-out with nothing changed leaves the other process's documents as written.
    ASSERT_EQ(q->setUser(nullptr), 0);
    EXPECT_EQ(stored("autoimports"), others);
    EXPECT_EQ(stored("usersources"), sources);

    /* A change of this process is written: the user resumed the task. */
    ASSERT_EQ(props_->setString("autoimports", doc.c_str()), 0);
    ASSERT_EQ(q->setUser(tok.c_str()), 0);
    VoRef<IZeClientTask> t;
    ASSERT_EQ(q->findTask(t.out(), "paused"), 0);
    // Resuming requeues the task through QTask::pause, and its run ends FINISHED. The shutdown
    // save then writes it without the CANCELED state, while usersources, unchanged here, keeps the
    // other process's text.
    ASSERT_EQ(t->pause(0), 0);
    ASSERT_TRUE(journal_.waitFor([&] {
        return std::count(journal_.runs.begin(), journal_.runs.end(), "end:paused") >= 1;
    }));
    EXPECT_EQ(q->shutdown(), 0);
    std::string saved = stored("autoimports");
    EXPECT_NE(saved.find("{\"taskID\":\"paused\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"taskState\":\"" + std::to_string(ZECLIENTTASK_CANCELED)),
              std::string::npos)
        << saved;
    EXPECT_EQ(stored("usersources"), sources);
}

/* Settings whose first `failures` writes of "autoimports" answer
 * BRERR_BUSY, as a store another process holds past the bound does. */
class BusyProps : public VoPropertiesBase {
public:
    BusyProps(VoProperties *inner, int failures)
        : VoPropertiesBase(0, nullptr), inner_(VoRef<VoProperties>::retain(inner)), failures_(failures)
    {
    }
    int getString(const char *name, char *buf, int size) override
    {
        return inner_->getString(name, buf, size);
    }
    int setString(const char *name, const char *value) override
    {
        // fetch_sub returns the old value. With failures = 2, the first two autoimports writes see
        // 2 and 1 and fail, and the third sees 0 and goes through. The counter keeps falling below
        // zero, and every write after that passes.
        if (strcmp(name, "autoimports") == 0 && failures_.fetch_sub(1) > 0)
            return BRERR_BUSY;
        return inner_->setString(name, value);
    }

private:
    VoRef<VoProperties> inner_;
    std::atomic<int> failures_;
};

TEST_P(QueueTest, ASaveThatFailsIsTriedAgainAtShutdownElseReported)
{
    // With 2 failures both failed writes are used up by the time shutdown finishes: it returns 0
    // and drops nothing. With 1000, shutdown returns BRERR_BUSY and lists autoimports as dropped.
    const struct {
        int failures;
        int result;
        std::vector<std::string> dropped;
    } cases[] = {{2, 0, {}}, {1000, BRERR_BUSY, {"autoimports"}}};
    const std::string src = "{\"taskRefID\":\"s\",\"taskRefURIs\":[\"file:///x\"]}";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        ASSERT_EQ(props_->setString("autoimports", "{\"autoImports\":[]}"), 0);
        ZeClientTaskQueue *q = newQueue();
        std::string tok = token(6);
        ASSERT_EQ(q->setUser(tok.c_str()), 0);
        // The wrapper becomes the global only after sign-in, so only later writes meet it; props_
        // is restored at the end of each pass.
        VoRef<BusyProps> busy(new BusyProps(props_.get(), c.failures));
        VoProperties__setGlobal(busy.get());
        VoRef<IZeClientTaskReferenceMutable> s = source(q, nullptr, nullptr, "s", {"file:///x"});
        VoRef<IVoURI> d = qb("xzeqb://d:s:f1");
        VoRef<IZeClientTask> added;
        // Captures warnings and above.
        LogCapture log(BRLOG_WARNING);
        ASSERT_EQ(q->createAutoImportTask(added.out(), s.get(), d.get(), 0, 0), 0);
        EXPECT_TRUE(log.contains("Saving 'autoimports' failed: " + std::to_string(BRERR_BUSY)));
        EXPECT_EQ(q->shutdown(), c.result);
        EXPECT_EQ(q->droppedSaves(), c.dropped);
        bool written = stored("autoimports").find(added->getTaskID()) != std::string::npos;
        EXPECT_EQ(written, c.result == 0);
        VoProperties__setGlobal(props_.get());
    }
}

/* The SQLite store, with its bound shortened, held by another process. */
class HeldQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        // The busy bound is set only around SetUp, where the store is opened, and is unset at once
        // so that other tests do not see it.
        setenv("BRREG_BUSY_MS", "200", 1);
        QueueTest::SetUp();
        unsetenv("BRREG_BUSY_MS");
    }
};

// Runs only with the registry-style store, whose database file lives under XDG_CONFIG_HOME.
INSTANTIATE_TEST_SUITE_P(SQLite, HeldQueueTest, ::testing::Values(true));

/* The new task's save fails while another process holds the store; it is
 * written once the holder lets go or is killed, while the queue runs on
 * (no shutdown, which would try it anyway). */
TEST_P(HeldQueueTest, ASaveTheStoreRefusedIsWrittenOnceItIsFree)
{
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder ended");
        ASSERT_EQ(props_->setString("autoimports", "{\"autoImports\":[]}"), 0);
        ZeClientTaskQueue *q = newQueue();
        std::string tok = token(7);
        ASSERT_EQ(q->setUser(tok.c_str()), 0);
        HeldStore held;
        // Another process holds the settings database inside the test's config dir.
        ASSERT_TRUE(held.hold(dir_.file("config") + "/Quillbox/settings.db")) << held.said();
        VoRef<IZeClientTaskReferenceMutable> s = source(q, nullptr, nullptr, "s", {"file:///x"});
        VoRef<IVoURI> d = qb("xzeqb://d:s:f1");
        VoRef<IZeClientTask> added;
        LogCapture log(BRLOG_WARNING);
        ASSERT_EQ(q->createAutoImportTask(added.out(), s.get(), d.get(), 0, 0), 0);
        EXPECT_TRUE(log.contains("Saving 'autoimports' failed: " + std::to_string(BRERR_BUSY)));
        const std::string id = added->getTaskID();
        // The refused save leaves the new ID out of the store.
        EXPECT_EQ(stored("autoimports").find(id), std::string::npos);
        if (killed)
            held.kill9();
        else
            ASSERT_EQ(held.release(), 0);
        // waitUntil polls until the queue's own retry writes the task, whether the holder released
        // the store or was killed.
        EXPECT_TRUE(waitUntil([&] { return stored("autoimports").find(id) != std::string::npos; }))
            << stored("autoimports");
        EXPECT_EQ(q->shutdown(), 0);
        EXPECT_TRUE(q->droppedSaves().empty());
    }
}

TEST(TaskStoreTest, ParsedValuesWriteBackAsJSON)
{
    // The parser accepts a single-quoted key and a bare word. valueText writes every string
    // double-quoted with its escapes and writes an empty array and object as [] and {}.
    const char *text = "{\"a\":\"x\\\"y\",'b':tok,\"c\":[\"1\",{\"d\":[]}],\"e\":{}}";
    VoRef<VoMap> root;
    // parse returns a positive value on success.
    ASSERT_GT(VoJSONParser__parse(root.out(), text, (int)strlen(text)), 0);
    std::string out;
    ASSERT_EQ(zeclienttaskstore__valueText(static_cast<IVoMap *>(root.get()), out), 0);
    EXPECT_EQ(out, "{\"a\":\"x\\\"y\",\"b\":\"tok\",\"c\":[\"1\",{\"d\":[]}],\"e\":{}}");
    // A null value is refused with BRERR_INVAL.
    EXPECT_EQ(zeclienttaskstore__valueText(nullptr, out), BRERR_INVAL);
}
