/* The import benchmark's driver (bench/importbench runs it): one import
 * task, as a process, over a local folder into the root of the service
 * "dev1"/"svc1" at --api, the way the application runs one. The session
 * token comes on standard input, never on the command line.
 *
 *   importdriver --api URL --src DIR [--auto ID] < token
 *
 * With --auto, one run of the auto-import task ID instead, on a task
 * queue's thread: its file map ($XDG_DATA_HOME/Quillbox) stays for the
 * next process, so a second run over an unchanged tree is a rescan.
 *
 * Connections are kept alive in a default pool, as the application's
 * start-up makes one. Prints "files N errors E state S" and exits 0 when
 * the task finished without errors, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <time.h>

#include "client/zeimport/zeautoimporttask.h"
#include "client/zeimport/zeimporttask.h"
#include "client/zeimport/zesvccache.h"
#include "net/brhttp_ssl.h"
#include "net/vohttpconnpool.h"
#include "net/voqburi.h"

#define DRIVER_TIMEOUT_MS 30000 /* the pool's connection time-outs */
#define DRIVER_IDLE_MAX 64       /* idle connections the pool keeps */
#define DRIVER_POLL_NS 200000    /* how often the end of an auto-import run is looked for */

namespace {

int usage()
{
    fprintf(stderr, "usage: importdriver --api URL --src DIR [--auto ID] < token\n");
    return 2;
}

/* The token from standard input, without its line end. */
std::string readToken()
{
    char buf[512] = "";
    if (!fgets(buf, sizeof buf, stdin))
        return "";
    buf[strcspn(buf, "\r\n")] = 0;
    return buf;
}

/* One run of the auto-import task `id` on a queue's thread, to its end. */
int runAuto(ZeClientTask **out, const char *id, IZeClientTaskReference *source, IVoURI *dest,
            const std::string &token)
{
    VoRef<ZeClientTaskQueue> queue;
    VoRef<ZeClientTask> task;
    int rc = ZeClientTaskQueue__new(queue.out(), ZECLIENTTASKQUEUE_NOSAVE);
    if (rc >= 0)
        rc = queue->setUser(token.c_str());
    if (rc >= 0)
        rc = ZeClientAutoImportTask__new(task.out(), id, ZECLIENTTASK_CLASS_USER,
                                         ZECLIENTTASK_FLAG_MIRROR, source, dest, queue.get());
    auto *autoTask = static_cast<ZeClientAutoImportTask *>(task.get());
    int ended = rc >= 0 ? autoTask->runsEnded() : 0;
    if (rc >= 0)
        rc = task->pause(0);
    /* The task tells no one when a run ends: look every DRIVER_POLL_NS. */
    while (rc >= 0 && autoTask->runsEnded() == ended) {
        struct timespec ts = {0, DRIVER_POLL_NS};
        nanosleep(&ts, nullptr);
    }
    if (queue)
        queue->shutdown();
    *out = task.release();
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    const char *api = nullptr, *src = nullptr, *autoID = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--api"))
            api = argv[i + 1];
        else if (!strcmp(argv[i], "--src"))
            src = argv[i + 1];
        else if (!strcmp(argv[i], "--auto"))
            autoID = argv[i + 1];
        else
            return usage();
    }
    if (!api || !src)
        return usage();
    std::string token = readToken();
    if (token.empty())
        return usage();
    /* The service's calls carry the token, so they go over TLS: the
     * system's authorities (SSL_CERT_FILE names a test one), as the
     * programs start it. */
    if (brhttp_ssl__init(nullptr, nullptr) < 0) {
        fprintf(stderr, "importdriver: TLS could not be set up\n");
        return 1;
    }
    VoRef<IVoHTTPConnPool> pool;
    if (VoHTTPConnPool__new(pool.out(), nullptr, DRIVER_TIMEOUT_MS, DRIVER_IDLE_MAX) < 0 ||
        VoHTTPConnPool__setDefault(pool.get()) < 0) {
        fprintf(stderr, "importdriver: no connection pool\n");
        return 1;
    }
    int step = zesvccache__setServiceURL(api);
    const char *what = "its address";
    if (step >= 0) {
        step = zesvccache__setUser(token.c_str(), 0);
        what = "the user";
    }
    if (step >= 0) {
        step = zesvccache__updateAll();
        what = "the services";
    }
    if (step < 0) {
        fprintf(stderr, "importdriver: the service cache could not be filled (%s: %d)\n", what,
                step);
        return 1;
    }
    ZeClientTaskReference *ref = nullptr;
    VoRef<IVoURL> from;
    VoRef<IVoQBURI> to;
    if (ZeClientTaskReference__new(&ref, "bench", nullptr, nullptr, 0) < 0)
        return 1;
    VoRef<IZeClientTaskReference> source(ref);
    VoRef<ZeClientTask> task;
    int rc = VoURL__newFromPath(from.out(), src);
    if (rc >= 0)
        rc = ref->addURI(from.get());
    if (rc >= 0)
        rc = VoQBURI__parse(to.out(), "xzeqb://dev1:svc1:0");
    if (rc >= 0 && autoID) {
        rc = runAuto(task.out(), autoID, source.get(), to.get(), token);
    } else if (rc >= 0) {
        rc = ZeClientImportTask__new(task.out(), "bench", ZECLIENTTASK_CLASS_USER,
                                     ZECLIENTTASK_FLAG_MIRROR, source.get(), to.get());
        if (rc >= 0)
            rc = task->run(token.c_str());
    }
    if (rc < 0) {
        fprintf(stderr, "importdriver: %d\n", rc);
        return 1;
    }
    printf("files %d errors %d state %d\n", task->getFilesDone(), task->getErrorCount(),
           task->getTaskState());
    bool clean = task->getTaskState() == ZECLIENTTASK_FINISHED && task->getErrorCount() == 0;
    task.reset();
    zesvccache__shutdown();
    VoHTTPConnPool__setDefault(nullptr);
    return clean ? 0 : 1;
}
