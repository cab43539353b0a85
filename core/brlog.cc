/* Logging dispatch. The global level is an atomic word; the global sink pair
 * sits behind a reader-preferring rwlock so that it is never seen torn and
 * clearSink waits for records in flight. Sinks may log recursively: a read
 * lock taken twice by one thread cannot deadlock with reader preference. */
#include "core/brlog.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/brthread.h"
#include "core/voobj.h"

namespace {

struct ThreadSink {
    int level;
    brlog_sink_fn sink;
    void *user;
    brlog_cleanup_fn cleanup;
};

std::atomic<int> g_level{BRLOG_INFO};
std::atomic<int> g_threadMax{0};        /* highest level any thread sink asked for */
/* Statically initialised, so that logging works from static constructors
 * on. Records hold it shared, setting a sink holds it exclusive. */
constinit brrwlock_s g_sinkLock;
brlog_sink_fn g_sink;
void *g_user;

/* Holds g_sinkLock for a scope, shared or exclusive. */
class SinkLock {
public:
    explicit SinkLock(bool exclusive)
        : hold_(g_sinkLock, exclusive ? BRRWLOCK_EXCLUSIVE : BRRWLOCK_SHARED)
    {
    }

private:
    BrRwLockGuard hold_;
};

std::atomic<brtls *> g_key{nullptr};
constinit brmutex_s g_keyCreate{BRMUTEX_PLAIN, "brlog key"};

void threadSinkDestroy(void *p)
{
    ThreadSink *r = (ThreadSink *)p;
    if (r->cleanup)
        r->cleanup(r->sink, r->user);
    delete r;
}

brtls *ensureKey()
{
    brtls *k = g_key.load(std::memory_order_acquire);
    if (k)
        return k;
    BrMutexGuard hold(g_keyCreate);
    k = g_key.load(std::memory_order_relaxed);
    if (!k && brtls__newKey(&k, threadSinkDestroy) == 0)
        g_key.store(k, std::memory_order_release);
    return k;
}

} // namespace

void brlog__v(const char *tag, int level, const char *format, va_list args)
{
    int global = g_level.load(std::memory_order_relaxed);
    ThreadSink *rec = nullptr;
    brtls *key = g_key.load(std::memory_order_acquire);
    /* The thread record is looked at only when some thread sink could take
     * this level: the common case costs two atomic loads. */
    if (key && level <= g_threadMax.load(std::memory_order_relaxed))
        rec = (ThreadSink *)brtls__get(key);
    int to_thread = rec && rec->sink && rec->level >= level;
    int to_global = global >= level;
    if (!to_thread && !to_global)
        return;
    if (to_thread) {
        va_list copy;
        va_copy(copy, args);
        rec->sink(rec->user, tag, level, format, copy);
        va_end(copy);
    }
    if (to_global) {
        SinkLock hold(false);
        if (g_sink) {
            va_list copy;
            va_copy(copy, args);
            g_sink(g_user, tag, level, format, copy);
            va_end(copy);
        }
    }
}

void brlog(const char *tag, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    brlog__v(tag, level, format, ap);
    va_end(ap);
}

int brlog__getLevel(void) { return g_level.load(std::memory_order_relaxed); }
void brlog__setLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int brlog__wouldLog(int level)
{
    if (g_level.load(std::memory_order_relaxed) >= level)
        return 1;
    brtls *key = g_key.load(std::memory_order_acquire);
    if (!key || level > g_threadMax.load(std::memory_order_relaxed))
        return 0;
    ThreadSink *rec = (ThreadSink *)brtls__get(key);
    return rec && rec->sink && rec->level >= level;
}

int brlog__setSink(brlog_sink_fn sink, void *user)
{
    ensureKey();
    SinkLock hold(true);
    g_sink = sink;
    g_user = user;
    return 0;
}

int brlog__clearSink(brlog_sink_fn sink, void *user)
{
    SinkLock hold(true);
    if (g_sink != sink || g_user != user)
        return BRERR_UNSPECIFIED;
    g_sink = nullptr;
    g_user = nullptr;
    return 0;
}

int brlog__setThreadSink(brlog_sink_fn sink, int level, void *user, brlog_cleanup_fn cleanup)
{
    brtls *key = ensureKey();
    if (!key)
        return BRERR_TOOMANY;
    ThreadSink *rec = nullptr;
    if (sink) {
        rec = new (std::nothrow) ThreadSink{level, sink, user, cleanup};
        if (!rec)
            return BRERR_NOMEM;
        int cur = g_threadMax.load();
        while (level > cur && !g_threadMax.compare_exchange_weak(cur, level)) {
        }
    }
    if (rec || brtls__get(key))
        brtls__set(key, rec);
    return 0;
}

void brabrt(const char *where, int line)
{
    brlog("BRABRT", BRLOG_ERROR, "%s:%d   .ABORTING.\n", where, line);
    brlog("BRABRT", BRLOG_ERROR, "%s:%d  ..ABORTING..\n", where, line);
    brlog("BRABRT", BRLOG_ERROR, "%s:%d ...ABORTING...\n", where, line);
    abort();
}

const char *brlog__baseName(const char *path, char *buf, int size)
{
    const char *b = strrchr(path, '/');
    b = b ? b + 1 : path;
    const char *dot = strchr(b, '.');
    int n = dot ? (int)(dot - b) : (int)strlen(b);
    if (n >= size)
        n = size - 1;
    memcpy(buf, b, (size_t)n);
    buf[n] = 0;
    return buf;
}

void brlog__verifyFailed(const char *file, int line, const char *cond)
{
    char base[64];
    brlog("VERIFY", BRLOG_ERROR, "%s:%d VERIFY(%s) failed!\n",
          brlog__baseName(file, base, sizeof base), line, cond);
}
