/* The auto-import task against the real network watcher: each test runs in
 * a child process inside a network namespace of its own (inNetns), where
 * the test unplugs and plugs a link while a run is under way. This program
 * holds only such tests, so that its own process never starts the shared
 * watcher threads a child would inherit without them. */
#include "client/zeimport/zeautoimporttask.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "client/zeimport/zenetevent_win.h"
#include "client/zeimport/zesvccache.h"
#include "core/brthread.h"
#include "tests/standin.h"
#include "tests/testutil.h"

namespace {

const char *kToken = "tok-SECRET-5109";

bool waitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 60000; i++) {
        if (cond())
            return true;
        usleep(1000);
    }
    return cond();
}

/* Tells the task's watcher about the change just made: waits until the
 * platform shows it (a carrier change lands a moment after the command) and
 * the "NETEVENT" thread has seen it at the fake clock's reading, then ends
 * the quiet time and runs the round that reports it. */
bool report(IZeNetEventer *w, FakeClock &clock, int available)
{
    auto *win = static_cast<ZeNetEventerWin *>(w);
    if (!waitFor([&] { return w->isNetworkAvailable() == available; }) || !waitFor([&] {
            zenetevent__winKick(2000);
            return win->lastChange() == brtime__getTicks();
        }))
        return false;
    clock.advance(ZENETEVENT_SETTLE_MS + 1);
    return zenetevent__winKick(5000) == 0;
}

/* A task that unplugs the link at its first file while sending. */
class UnpluggingTask : public ZeClientAutoImportTask {
public:
    int shouldTransfer(int kind, const char *fileID, const char *mime, int64_t mtime,
                       int64_t size) override
    {
        if (kind == ZEIMPORTTASK_ASK && getTaskState() == ZECLIENTTASK_RUNNING && !unplugged) {
            unplugged = true;
            shOrSay("ip link set qa1 down");
            VoRef<IZeNetEventer> w(netWatcher());
            reported = w && report(w.get(), *clock, 0);
            stateAfter = getTaskState();
            if (plugBackAtOnce) {
                shOrSay("ip link set qa1 up");
                reported = reported && report(w.get(), *clock, 1);
            }
        }
        return ZeClientAutoImportTask::shouldTransfer(kind, fileID, mime, mtime, size);
    }
    FakeClock *clock = nullptr;
    bool plugBackAtOnce = false; /* while the run is still ending */
    bool unplugged = false, reported = false;
    int stateAfter = -1;
};

const char kSetup[] = "ip link set lo up\n"
                      "ip link add qa0 type veth peer name qa1\n"
                      "ip link set qa0 up\nip link set qa1 up\n"
                      "ip addr add 10.73.0.1/24 dev qa0";

/* Runs an import of four files in which the link goes at the first file;
 * `resume` brings the task back once that run has ended. "OK" or the
 * failed checks. */
std::string lostDuringARun(bool plugBackAtOnce,
                           const std::function<bool(UnpluggingTask *, ChildChecks &)> &resume)
{
    ChildChecks c;
    FakeClock clock;
    TempDir dir;
    Standin s;
    if (!c.expect(s.start() == 0, "stand-in started"))
        return c.result();
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    std::string api = s.url("/svc/api");
    std::string svc =
        R"({"deviceid": "dev1", "serviceid": "svc1", "name": "P", "type": "xze:plugfs", "apiurl": ")" +
        api + R"(", "space": "8589934592/17179869184", "version": "3.2.0.1"})";
    zesvccache__setServiceURL(api.c_str());
    s.soap(R"({"op": "listAlbums", "times": -1, "result": {"albums": ""}})");
    s.soap(R"({"op": "listServices", "times": -1, "result": {"services": {"service": [)" + svc + "]}}}");
    s.soap(R"({"op": "getService", "times": -1, "result": {"service": )" + svc + "}}");
    c.expect(zesvccache__setUser(kToken, 0) == 0 && zesvccache__updateAll() == 0, "cache filled");
    s.clear();
    std::string root = dir.file("Docs");
    mkdir(root.c_str(), 0700);
    for (int i = 0; i < 4; i++)
        std::ofstream(root + "/f" + std::to_string(i) + ".txt") << "file " << i;

    VoRef<ZeClientTaskQueue> q;
    c.expect(ZeClientTaskQueue__new(q.out(), ZECLIENTTASKQUEUE_NOSAVE) == 0, "queue");
    ZeClientTaskReference *r = nullptr;
    ZeClientTaskReference__new(&r, "src", nullptr, nullptr, 0);
    VoRef<IZeClientTaskReference> src(r);
    VoRef<IVoURL> u;
    VoURL__newFromPath(u.out(), root.c_str());
    r->addURI(u.get());
    IVoQBURI *d = nullptr;
    VoQBURI__parse(&d, "xzeqb://dev1:svc1:0");
    VoRef<IVoURI> dest(d);
    VoRef<UnpluggingTask> t;
    if (!c.expect(vo__make(t.out(), "net1", ZECLIENTTASK_CLASS_USER, 0, src.get(), dest.get(),
                           q.get()) == 0,
                  "task made"))
        return c.result();
    t->clock = &clock;
    t->plugBackAtOnce = plugBackAtOnce;
    c.expect(t->pausedByNetwork() == 0, "a network at the start");

    c.expect(t->pause(0) == 0, "resumed");
    c.expect(waitFor([&] {
                 return t->runsEnded() == 1 && t->getTaskState() == ZECLIENTTASK_CANCELED;
             }),
             "run canceled");
    c.expect(t->reported, "the watcher reported the loss");
    c.expect(t->stateAfter == ZECLIENTTASK_CANCELING,
             "canceling at once: " + std::to_string(t->stateAfter));
    c.expect(t->pausedByNetwork() == 1, "paused by the network");
    int putsBefore = 0;
    for (auto &req : s.requests())
        putsBefore += req.method == "PUT";
    c.expect(putsBefore == 0, "nothing sent once the link went");

    if (!c.expect(resume(t.get(), c), "resumed"))
        return c.result();
    c.expect(waitFor([&] {
                 return t->runsEnded() == 2 && t->getTaskState() == ZECLIENTTASK_FINISHED;
             }),
             "resumed run finished");
    c.expect(t->pausedByNetwork() == 0, "no longer paused by the network");
    int puts = 0;
    for (auto &req : s.requests())
        puts += req.method == "PUT" && req.status / 100 == 2;
    c.expect(puts == 4, "every file sent: " + std::to_string(puts));
    t->tick(ZECLIENTTASK_TICK_REMOVED);
    t.reset();
    q->shutdown();
    return c.result();
}

} // namespace

/* The link goes while files are sent: the watcher's report cancels the run
 * (canceling, then canceled) and marks the task paused by the network; the
 * link's return resumes it and the rest is sent. */
TEST(AutoImportNetwork, LinkLostDuringARunPausesItsReturnResumes)
{
    RUN_IN_NETNS(kSetup, [] {
        return lostDuringARun(false, [](UnpluggingTask *t, ChildChecks &c) {
            shOrSay("ip link set qa1 up");
            return c.expect(report(VoRef<IZeNetEventer>(t->netWatcher()).get(), *t->clock, 1),
                            "the watcher reported the return");
        });
    });
}

/* The link comes back while the canceled run is still ending: that resume
 * cannot be made yet, so the task stays paused by the network, and the next
 * periodic tick, finding a network, resumes it. */
TEST(AutoImportNetwork, ReturnWhileTheRunEndsResumesAtTheNextTick)
{
    RUN_IN_NETNS(kSetup, [] {
        return lostDuringARun(true, [](UnpluggingTask *t, ChildChecks &c) {
            c.expect(t->getTaskState() == ZECLIENTTASK_CANCELED, "still paused after the run");
            /* The first tick that finds the link running again (its carrier
             * lands a moment after the command). */
            return c.expect(waitFor([&] {
                                t->tick(ZECLIENTTASK_TICK_PERIODIC);
                                return t->getTaskState() != ZECLIENTTASK_CANCELED;
                            }),
                            "a tick resumed it");
        });
    });
}
