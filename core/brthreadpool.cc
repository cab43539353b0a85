/* Thread pool; see brthreadpool.h.
 *
 * The pool mutex guards the pending list, the idle count, the running flag
 * and each worker's current item; it is never held while an item runs or is
 * cancelled. Worker records live in one array made with the pool; each
 * worker finds its own record through a process-wide thread-local key. Lock
 * order: the default-pool lock before a pool's lock. */
#include "core/brthreadpool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

namespace {

struct WorkItem {
    brthreadpool_fn fn;
    brthreadpool_fn cancel;
    void *arg;
    int64_t queuedTicks;
    int64_t startedTicks;
    char name[BRTHREADPOOL_WORKNAME_MAX + 1];
    WorkItem *next;
};

struct Worker {
    brthread_s *thread; /* NULL once joined or detached by shutdown */
    brthreadpool_s *pool;
    WorkItem *current;
};

std::once_flag g_keyOnce;
brtls *g_workerKey;
int g_keyRc;

constinit brmutex_s g_defaultLock{BRMUTEX_PLAIN, "brthreadpool default"};
brthreadpool_s *g_default;

} // namespace

struct brthreadpool_s {
    VoRefCount refs;
    int running;
    int level;
    int threads;
    int limit;
    int idle;
    int started; /* workers whose thread was created */
    char *name;
    Worker *workers;
    WorkItem *head;
    WorkItem *tail;
    int pending;
    brmutex_s *lock;
    brcond_s *cond;
};

static void poolDestroy(brthreadpool_s *p)
{
    brlog("BRTP", p->level, "Destroying Thread Pool '%s' [%d, %d]\n", p->name, p->threads,
          p->limit);
    /* No thread can reach the pool any more: cancel outside any lock. */
    while (p->head) {
        WorkItem *it = p->head;
        p->head = it->next;
        if (it->cancel)
            it->cancel(it->arg);
        free(it);
    }
    free(p->workers);
    brcond__free(p->cond);
    brmutex__free(p->lock);
    free(p->name);
    delete p;
}

static void poolRelease(brthreadpool_s *p)
{
    if (p->refs.down() == 0)
        poolDestroy(p);
}

static void *workerMain(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    brthreadpool_s *p = w->pool;
    brtls__set(g_workerKey, w);
    {
        BrMutexGuard hold(p->lock);
        for (;;) {
            while (p->running && !p->head) {
                brlog("BRTP", p->level, "Thread waiting for work [%d]\n", p->idle);
                brcond__wait(p->cond, p->lock);
            }
            if (!p->running)
                break; /* pending items are cancelled when the pool is destroyed */
            WorkItem *it = p->head;
            p->head = it->next;
            if (!p->head)
                p->tail = nullptr;
            p->pending--;
            p->idle--;
            w->current = it;
            it->startedTicks = brtime__getTicks();
            hold.unlock(); /* the work runs without the pool's lock */

            brlog("BRTP", p->level, "+++Thread executing work item [%p(%p)]\n", (void *)it->fn, it->arg);
            it->fn(it->arg);
            brlog("BRTP", p->level, "---Thread work item complete  [%p(%p)]\n", (void *)it->fn, it->arg);

            hold.lock(p->lock);
            w->current = nullptr;
            p->idle++;
            free(it);
        }
    }
    brtls__set(g_workerKey, nullptr);
    poolRelease(p); /* may destroy the pool, and with it `w` */
    return nullptr;
}

int brthreadpool__new(brthreadpool_s **out, const char *name, int threads, int limit)
{
    if (!out || threads < 1 || threads > BRTHREADPOOL_MAX_THREADS || limit < -1)
        return BRERR_INVAL;
    std::call_once(g_keyOnce, [] { g_keyRc = brtls__newKey(&g_workerKey, nullptr); });
    if (g_keyRc != 0)
        return g_keyRc;

    brthreadpool_s *p = new (std::nothrow) brthreadpool_s{};
    if (!p)
        return BRERR_NOMEM;
    p->running = 1;
    p->level = BRLOG_VERBOSE4;
    p->threads = threads;
    p->limit = limit;
    p->name = strdup(name ? name : "TP");
    p->workers = static_cast<Worker *>(calloc((size_t)threads, sizeof(Worker)));
    if (!p->name || !p->workers || brmutex__new(&p->lock, BRMUTEX_PLAIN, "brthreadpool") != 0 ||
        brcond__new(&p->cond) != 0) {
        if (p->lock)
            brmutex__free(p->lock);
        free(p->workers);
        free(p->name);
        delete p;
        return BRERR_NOMEM;
    }
    brlog("BRTP", p->level, "Creating Thread Pool '%s' [%d, %d]\n", p->name, threads, limit);

    int rc = 0;
    for (int i = 0; i < threads && rc == 0; i++) {
        Worker *w = &p->workers[i];
        char tname[BRTHREAD_NAME_MAX + 1];
        snprintf(tname, sizeof tname, "%.28s%02d", p->name, i);
        w->pool = p;
        p->refs.up();
        /* The lock keeps the new worker from looking at its record (or a
         * shutdown from a worker from reading `thread`) before it is set. */
        BrMutexGuard hold(p->lock);
        p->idle++;
        rc = brthread__create(&w->thread, workerMain, w, tname);
        if (rc != 0) {
            p->idle--;
            w->thread = nullptr;
            w->pool = nullptr;
            p->refs.down(); /* the creator's reference remains */
        } else {
            p->started++;
        }
    }
    if (rc != 0) {
        brthreadpool__shutdown(p, 1);
        return rc;
    }
    *out = p;
    return 0;
}

int brthreadpool__queueWork(brthreadpool_s *p, brthreadpool_fn fn, brthreadpool_fn cancel,
                            void *arg)
{
    if (!p || !fn)
        return BRERR_INVAL;
    BrMutexGuard hold(p->lock);
    if (p->limit >= 0 && p->pending + (p->threads - p->idle) >= p->limit) {
        brlog("BRTP", p->level, "No Room in Queue: [%d, %d, %d, %d]\n", p->limit, p->idle,
              p->pending, p->threads);
        return BRERR_NOSPACE;
    }
    {
        WorkItem *it = static_cast<WorkItem *>(calloc(1, sizeof(WorkItem)));
        if (!it)
            return BRERR_NOMEM;
        it->fn = fn;
        it->cancel = cancel;
        it->arg = arg;
        it->queuedTicks = brtime__getTicks();
        if (p->idle == 0)
            brlog("BRTP", p->level,
                  "+++ PENDING WORK ITEM (inqueue, no threads available) [%p(%p)]\n", (void *)fn,
                  arg);
        if (p->tail)
            p->tail->next = it;
        else
            p->head = it;
        p->tail = it;
        p->pending++;
        brcond__signal(p->cond);
    }
    return 0;
}

int brthreadpool__queue(brthreadpool_s *p, brthreadpool_fn fn, void *arg)
{
    return brthreadpool__queueWork(p, fn, nullptr, arg);
}

int brthreadpool__shutdown(brthreadpool_s *p, int wait)
{
    if (!p)
        return BRERR_INVAL;
    brlog("BRTP", p->level, "Shutting Down Thread Pool '%s'\n", p->name);
    {
        BrMutexGuard hold(p->lock);
        p->running = 0;
        brcond__broadcast(p->cond);
    }

    /* The creator's reference keeps the pool and its worker array alive
     * until the end of this function, whatever the workers do meanwhile. */
    brthread_s *self = brthread__self();
    for (int i = 0; i < p->started; i++) {
        Worker *w = &p->workers[i];
        brthread_s *t = w->thread;
        if (!t)
            continue;
        w->thread = nullptr;
        if (wait && t != self) {
            brlog("BRTP", p->level, "Waiting for thread '%s'\n", brthread__getName(t));
            brthread__free(t);
        } else {
            brthread__detach(t);
        }
    }
    if (wait)
        brlog("BRTP", p->level, "Shutdown complete\n");
    else
        brlog("BRTP", p->level, "Shutting down in background...\n");
    poolRelease(p);
    return 0;
}

static Worker *currentWorker(void)
{
    if (!g_workerKey)
        return nullptr;
    return static_cast<Worker *>(brtls__get(g_workerKey));
}

int brthreadpool__setWorkName(const char *name)
{
    Worker *w = currentWorker();
    if (!w)
        return BRERR_BADSTATE;
    BrMutexGuard hold(w->pool->lock);
    if (!w->current)
        return BRERR_BADSTATE;
    snprintf(w->current->name, sizeof w->current->name, "%s", name ? name : "");
    return 0;
}

int brthreadpool__getWorkName(char *buf, int size)
{
    Worker *w = currentWorker();
    if (!w)
        return BRERR_BADSTATE;
    BrMutexGuard hold(w->pool->lock);
    if (!w->current)
        return BRERR_BADSTATE;
    if (buf && size > 0)
        snprintf(buf, (size_t)size, "%s", w->current->name);
    return (int)strlen(w->current->name);
}

int brthreadpool__setDefault(brthreadpool_s *pool)
{
    BrMutexGuard hold(g_defaultLock);
    g_default = pool;
    return 0;
}

int brthreadpool__queueDefault(brthreadpool_fn fn, brthreadpool_fn cancel, void *arg)
{
    BrMutexGuard hold(g_defaultLock);
    return g_default ? brthreadpool__queueWork(g_default, fn, cancel, arg) : BRERR_BADSTATE;
}

int brthreadpool__queueDefaultNoCancel(brthreadpool_fn fn, void *arg)
{
    return brthreadpool__queueDefault(fn, nullptr, arg);
}
