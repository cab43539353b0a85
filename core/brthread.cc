/* Threads and synchronisation over pthreads.
 *
 * Each thread's record lives in one pthread key. Threads made here clear
 * their key themselves at the end of the start routine after running the
 * brtls destructors; for threads made elsewhere the pthread key destructor
 * does the same work at their exit. */
#include "core/brthread.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/brlog.h"
#include "core/voobj.h"

// Each thread has one record. Records from brthread__create belong to the creator until
// brthread__free or brthread__detach. Records that brthread__self makes for other threads are
// freed by foreignExit when those threads exit. `new ()` value-initialises the record, so all
// fields start at zero and the name starts empty.
struct brthread_s {
    pthread_t handle;
    int has_handle;          /* 0 once detached, or for foreign threads */
    int foreign;             /* not made by brthread__create */
    unsigned long tid;
    std::atomic<int> joinable;
    // The state is 0 at first. It becomes 1 when detach comes first, and the ending thread then
    // deletes the record. It becomes 2 when the thread ends first, and detach then deletes the
    // record.
    std::atomic<int> detached;
    brthread_fn fn;
    void *arg;
    void *stack_base;
    size_t stack_size;
    char name[BRTHREAD_NAME_MAX + 1];
    // One slot for each brtls index. A null slot is skipped at exit and never passed to a
    // destructor.
    void *values[BRTLS_MAX_KEYS];
};

struct brtls {
    int index;
};

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_key_t g_selfKey;
static constinit brmutex_s g_keyLock{BRMUTEX_PLAIN, "brtls keys"};
static brtls_destructor g_destructors[BRTLS_MAX_KEYS];
// g_keyLock guards g_destructors and g_nkeys. It is constant-initialised, so keys can be made
// before static constructors run.
static int g_nkeys;

// Each destructor is read under g_keyLock but called after the guard's scope ends. A destructor
// that makes a key or sets a value therefore does not take the plain lock again, which would
// abort. The slot is cleared before the call, so a destructor that reads its own key sees null.
static void runKeyDestructors(brthread_s *t)
{
    for (int i = 0; i < BRTLS_MAX_KEYS; i++) {
        void *v = t->values[i];
        if (!v)
            continue;
        brtls_destructor d;
        {
            BrMutexGuard hold(g_keyLock);
            d = i < g_nkeys ? g_destructors[i] : nullptr;
        }
        t->values[i] = nullptr;
        if (d)
            d(v);
    }
}

/* Runs at the exit of threads the system did not make here. */
static void foreignExit(void *p)
{
    // pthreads clears the key's value before it calls the key destructor, so the record is put
    // back for the destructors' own lookups.
    brthread_s *t = (brthread_s *)p;
    /* Destructors may log, which may look the record up again. */
    pthread_setspecific(g_selfKey, t);
    runKeyDestructors(t);
    pthread_setspecific(g_selfKey, nullptr);
    delete t;
}

static void moduleInit(void)
{
    // pthreads calls foreignExit only for a thread whose value is non-null at exit. threadStart
    // clears its own value before returning.
    pthread_key_create(&g_selfKey, foreignExit);
}

static unsigned long currentTid(void)
{
    return (unsigned long)syscall(SYS_gettid);
}

static void fillStack(brthread_s *t)
{
    pthread_attr_t a;
    // The stack fields stay 0 when the attributes cannot be read.
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        void *addr;
        size_t size;
        if (pthread_attr_getstack(&a, &addr, &size) == 0) {
            // pthread_attr_getstack gives the lowest address, so the base is the top. For example,
            // a 262144-byte stack at X has base X + 262144.
            t->stack_base = (char *)addr + size;
            t->stack_size = size;
        }
        pthread_attr_destroy(&a);
    }
}

brthread_s *brthread__self(void)
{
    // pthread_once makes sure g_selfKey exists before any thread reads it.
    pthread_once(&g_once, moduleInit);
    brthread_s *t = (brthread_s *)pthread_getspecific(g_selfKey);
    if (t)
        return t;
    t = new (std::nothrow) brthread_s();
    if (!t)
        return nullptr;
    // A foreign record has no handle, so brthread__join refuses it.
    t->foreign = 1;
    t->handle = pthread_self();
    t->tid = currentTid();
    snprintf(t->name, sizeof t->name, "%lu", t->tid);
    fillStack(t);
    pthread_setspecific(g_selfKey, t);
    return t;
}

static void *threadStart(void *p)
{
    brthread_s *t = (brthread_s *)p;
    // The key is set first, so brthread__self inside fn finds this record instead of making a
    // foreign one.
    pthread_setspecific(g_selfKey, t);
    t->tid = currentTid();
    if (!t->name[0])
        snprintf(t->name, sizeof t->name, "%lu", t->tid);
    char kname[16];
    // Linux allows 15 name characters and a NUL, so a 31-character name is cut to its first 15 for
    // the kernel. The full name stays in t->name.
    snprintf(kname, sizeof kname, "%.15s", t->name);
    pthread_setname_np(pthread_self(), kname);
    fillStack(t);
    t->fn(t->arg);
    // Destructors run while the key still holds the record, because a destructor that logs may
    // look it up.
    runKeyDestructors(t);
    pthread_setspecific(g_selfKey, nullptr);
    /* Whoever sees joinable drop to 0 last must not race with our free. */
    t->joinable.store(0);
    // The exchange decides who deletes. If detach already stored 1, this thread deletes the
    // record. Otherwise detach sees 2 and deletes it, or brthread__free does after joining.
    if (t->detached.exchange(2) == 1)
        delete t;
    return nullptr;
}

int brthread__create(brthread_s **out, brthread_fn fn, void *arg, const char *name)
{
    pthread_once(&g_once, moduleInit);
    brthread_s *t = new (std::nothrow) brthread_s();
    if (!t)
        return BRERR_NOMEM;
    t->fn = fn;
    t->arg = arg;
    if (name)
        snprintf(t->name, sizeof t->name, "%s", name);
    // This is set before pthread_create, because the new thread may run before the call returns.
    t->joinable.store(1);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, BRTHREAD_STACK_SIZE);
    int rc = pthread_create(&t->handle, &a, threadStart, t);
    pthread_attr_destroy(&a);
    // On failure *out is left untouched and the thread never ran, so deleting here is the only
    // free.
    if (rc != 0) {
        delete t;
        return BRERR_UNSPECIFIED;
    }
    t->has_handle = 1;
    *out = t;
    return 0;
}

int brthread__join(brthread_s *t)
{
    // A missing handle means the thread was already joined or detached, or is foreign. Joining it
    // again is refused.
    if (!t || !t->has_handle || t->foreign)
        return BRERR_UNSPECIFIED;
    if (pthread_join(t->handle, nullptr) != 0)
        return BRERR_UNSPECIFIED;
    // Clearing the flag lets brthread__free delete the record without joining twice.
    t->has_handle = 0;
    return 0;
}

int brthread__free(brthread_s *t)
{
    if (!t)
        return 0;
    // The join comes first, so the thread can no longer touch the record when it is deleted.
    if (t->has_handle && brthread__join(t) != 0)
        return BRERR_UNSPECIFIED;
    delete t;
    return 0;
}

int brthread__detach(brthread_s *t)
{
    // Calling detach again, or after a join, answers 0 and leaves the record alone.
    if (!t || !t->has_handle)
        return 0;
    pthread_detach(t->handle);
    t->has_handle = 0;
    /* 0 -> 1: the thread frees the record; 2 means it already ended. */
    int expected = 0;
    // If the exchange fails, expected now holds 2: the thread has finished, so the record is freed
    // here.
    if (!t->detached.compare_exchange_strong(expected, 1))
        delete t;
    return 0;
}

const char *brthread__getName(brthread_s *t) { return t ? t->name : ""; }
unsigned long brthread__getId(brthread_s *t) { return t ? t->tid : 0; }

int brthread__getStack(brthread_s *t, void **base, size_t *size)
{
    if (!t)
        return BRERR_INVAL;
    if (base)
        *base = t->stack_base;
    if (size)
        *size = t->stack_size;
    return 0;
}

// This renames only the calling thread, making it a record first when it has none.
int brthread__setName(const char *name)
{
    brthread_s *t = brthread__self();
    if (!t || !name)
        return BRERR_INVAL;
    snprintf(t->name, sizeof t->name, "%s", name);
    char kname[16];
    snprintf(kname, sizeof kname, "%.15s", t->name);
    pthread_setname_np(pthread_self(), kname);
    return 0;
}


static std::atomic<brthread_interrupt_fn> g_interruptCheck{nullptr};

void brthread__setInterruptCheck(brthread_interrupt_fn check)
{
    g_interruptCheck.store(check);
}

int brthread__interrupted(void)
{
    brthread_interrupt_fn check = g_interruptCheck.load();
    return check ? check() : 0;
}

/* ---- time ---- */

static std::atomic<brtime_source_fn> g_ticksSource{nullptr};
static std::atomic<brtime_source_fn> g_wallSource{nullptr};

void brtime__setSource(brtime_source_fn ticks, brtime_source_fn wall)
{
    g_ticksSource.store(ticks);
    g_wallSource.store(wall);
}

int brtime__sleep(int ms)
{
    // For example, 1500 ms becomes {1 s, 500000000 ns}. nanosleep writes the remaining time back
    // into ts, so a repeat after EINTR does not lengthen the total sleep.
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

int64_t brtime__getTicks(void)
{
    // A relaxed load is enough because a source is installed only while no other thread reads the
    // time.
    brtime_source_fn f = g_ticksSource.load(std::memory_order_relaxed);
    if (f)
        return f();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// This ignores the seam, so a timed wait's deadline stays on the clock that pthread waits use.
int64_t brtime__monotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t brtime__getWallClockMs(void)
{
    brtime_source_fn f = g_wallSource.load(std::memory_order_relaxed);
    if (f)
        return f();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t brtime__extend32(brtime_wrap_s *st, uint32_t reading, int *wrapped)
{
    // Only a strictly lower reading counts as a wrap. Example: last 0xFFFFFFF0 and reading 16
    // gives wraps 1 and a result of 4294967312. An equal reading is not a wrap.
    int w = reading < st->last;
    if (w)
        st->wraps++;
    st->last = reading;
    if (wrapped)
        *wrapped = w;
    return st->wraps * 4294967296LL + reading;
}

int brsys__getComputerName(char *buf, int size)
{
    if (!buf || size <= 0)
        return BRERR_INVAL;
    // gethostname may leave a cut name unterminated, so the last byte is always zeroed. A failed
    // call leaves the empty string and still answers 0.
    if (gethostname(buf, (size_t)size) != 0)
        buf[0] = 0;
    buf[size - 1] = 0;
    return 0;
}

/* ---- thread-local keys ---- */

int brtls__newKey(brtls **out, brtls_destructor destructor)
{
    // Indices come from g_nkeys and are never given back, so after 31 keys every further call
    // fails. brtls__freeKey deletes only the handle; its destructor stays registered.
    BrMutexGuard hold(g_keyLock);
    if (g_nkeys >= BRTLS_MAX_KEYS)
        return BRERR_UNSPECIFIED;
    brtls *k = new (std::nothrow) brtls;
    if (!k)
        return BRERR_NOMEM;
    k->index = g_nkeys;
    g_destructors[g_nkeys++] = destructor;
    *out = k;
    return 0;
}

int brtls__freeKey(brtls *key)
{
    delete key;
    return 0;
}

void *brtls__get(brtls *key)
{
    brthread_s *t = brthread__self();
    return (t && key) ? t->values[key->index] : nullptr;
}

// The destructor runs only for a non-null old value that differs from the new one. Setting the
// same pointer again keeps it. The destructor is called after the guard's scope ends.
int brtls__set(brtls *key, void *value)
{
    brthread_s *t = brthread__self();
    if (!t || !key)
        return BRERR_INVAL;
    void *old = t->values[key->index];
    t->values[key->index] = value;
    if (old && old != value) {
        brtls_destructor d;
        {
            BrMutexGuard hold(g_keyLock);
            d = g_destructors[key->index];
        }
        if (d)
            d(old);
    }
    return 0;
}

/* ---- mutexes ---- */

/* A plain mutex taken again by its owner, or any mutex unlocked by a thread
 * that does not hold it: the program's lock logic is wrong, and going on
 * would deadlock or corrupt what the mutex guards. Written without the log,
 * whose own locks may be the ones misused. */
[[noreturn]] static void misuse(const brmutex_s *m, const char *what)
{
    fprintf(stderr, "brmutex: %s (%s, thread %lu)\n", what, m->label ? m->label : "unlabelled",
            currentTid());
    abort();
}

int brmutex__new(brmutex_s **out, brmutex_kind_e kind, const char *label)
{
    brmutex_s *m = new (std::nothrow) brmutex_s(kind, label);
    if (!m)
        return BRERR_NOMEM;
    *out = m;
    return 0;
}

int brmutex__free(brmutex_s *m)
{
    if (m) {
        pthread_mutex_destroy(&m->m);
        delete m;
    }
    return 0;
}

int brmutex__lock(brmutex_s *m)
{
    int r = pthread_mutex_lock(&m->m);
    // Only the error-checking kind reports EDEADLK, because the recursive kind counts a relock. So
    // this abort applies to plain mutexes only.
    if (r == EDEADLK)
        misuse(m, "a plain mutex taken again by the thread that holds it");
    return r == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brmutex__unlock(brmutex_s *m)
{
    // Both kinds answer EPERM to an unlock by a non-owner. Any other error is ignored and the call
    // answers 0.
    if (pthread_mutex_unlock(&m->m) == EPERM)
        misuse(m, "a mutex unlocked by a thread that does not hold it");
    return 0;
}

int brmutex__trylock(brmutex_s *m)
{
    // An error-checking mutex held by its caller answers EBUSY, the same as one held by another
    // thread. A recursive mutex held by its caller is taken again and answers 0.
    return pthread_mutex_trylock(&m->m) == 0 ? 0 : BRERR_HANDLED;
}

int brmutex__lockInterruptible(brmutex_s *m)
{
    int r = pthread_mutex_trylock(&m->m);
    if (r == 0)
        return 0;
    for (;;) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The deadline is 200 ms ahead and normalised. For example, 900000000 ns plus 200000000 ns
        // becomes one more second and 100000000 ns.
        ts.tv_nsec += (long)BRMUTEX_INTERRUPT_POLL_MS * 1000000L;
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
        r = pthread_mutex_clocklock(&m->m, CLOCK_MONOTONIC, &ts);
        if (r == 0)
            return 0;
        if (r == EDEADLK)
            misuse(m, "a plain mutex taken again by the thread that holds it");
        if (r != ETIMEDOUT)
            return BRERR_UNSPECIFIED;
        // Interruption is asked only after a full poll period ran out, so giving up takes up to
        // 200 ms.
        if (brthread__interrupted())
            return BRERR_INTR;
    }
}

/* ---- condition variables ---- */

static struct timespec deadlineAfter(int ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    // Both parts are below 1e9 before the addition, so one carry is enough. For example, 1500 ms
    // from 800000000 ns gives 2 more seconds and 300000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

/* Only the clock attribute is set; with it both calls succeed. */
brcond_s::brcond_s()
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // A monotonic clock here matches the CLOCK_MONOTONIC deadlines from deadlineAfter.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&c, &a);
    pthread_condattr_destroy(&a);
}

brcond_s::~brcond_s() { pthread_cond_destroy(&c); }

int brcond__new(brcond_s **out)
{
    brcond_s *c = new (std::nothrow) brcond_s;
    if (!c)
        return BRERR_NOMEM;
    *out = c;
    return 0;
}

int brcond__free(brcond_s *c)
{
    delete c;
    return 0;
}

int brcond__signal(brcond_s *c)
{
    return pthread_cond_signal(&c->c) == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brcond__broadcast(brcond_s *c)
{
    return pthread_cond_broadcast(&c->c) == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brcond__wait(brcond_s *c, brmutex_s *m)
{
    return pthread_cond_wait(&c->c, &m->m) == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brcond__timedWait(brcond_s *c, brmutex_s *m, int ms)
{
    if (ms < 0)
        return brcond__wait(c, m);
    struct timespec ts = deadlineAfter(ms);
    // A spurious wakeup answers 0, so callers check their condition again, as brcond__waitFor
    // does.
    int rc = pthread_cond_timedwait(&c->c, &m->m, &ts);
    if (rc == 0)
        return 0;
    return rc == ETIMEDOUT ? BRERR_AGAIN : BRERR_UNSPECIFIED;
}

/* ---- semaphores: a count under a mutex, capped at BRSEM_MAX ---- */

struct brsem_s {
    // count is read and changed only under m. Each post signals c once.
    brmutex_s m{BRMUTEX_PLAIN, "brsem"};
    brcond_s c;
    int count = 0;
};

int brsem__new(brsem_s **out, int initial)
{
    if (initial < 0 || initial > BRSEM_MAX)
        return BRERR_UNSPECIFIED;
    brsem_s *s = new (std::nothrow) brsem_s;
    if (!s)
        return BRERR_UNSPECIFIED;
    s->count = initial;
    *out = s;
    return 0;
}

int brsem__free(brsem_s *s)
{
    delete s;
    return 0;
}

int brsem__post(brsem_s *s)
{
    BrMutexGuard hold(s->m);
    // At the cap the count is unchanged and the call answers -1.
    if (s->count >= BRSEM_MAX)
        return -1;
    s->count++;
    brcond__signal(&s->c);
    return 0;
}

static int semWaitUntil(brsem_s *s, const struct timespec *deadline)
{
    BrMutexGuard hold(s->m);
    // The loop absorbs spurious wakeups.
    while (s->count == 0) {
        if (!deadline) {
            pthread_cond_wait(&s->c.c, &s->m.m);
        } else if (pthread_cond_timedwait(&s->c.c, &s->m.m, deadline) == ETIMEDOUT) {
            // A post may land between the timeout and the relock. In that case its count is taken
            // instead of failing.
            if (s->count == 0)
                return -1;
            break;
        }
    }
    s->count--;
    return 0;
}

int brsem__wait(brsem_s *s) { return semWaitUntil(s, nullptr); }

int brsem__tryWait(brsem_s *s)
{
    BrMutexGuard hold(s->m);
    if (s->count == 0)
        return -1;
    s->count--;
    return 0;
}

int brsem__timedWait(brsem_s *s, int ms)
{
    // A negative ms waits without limit.
    if (ms < 0)
        return brsem__wait(s);
    struct timespec ts = deadlineAfter(ms);
    return semWaitUntil(s, &ts);
}

/* ---- interlocked ---- */

int32_t brinterlocked__increment(volatile int32_t *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
int32_t brinterlocked__decrement(volatile int32_t *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
// This returns the value before the add. For example, with *p = 5 and v = 3 it answers 5 and
// leaves 8.
int32_t brinterlocked__exchangeAdd(volatile int32_t *p, int32_t v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
int64_t brinterlocked__increment64(volatile int64_t *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
int64_t brinterlocked__decrement64(volatile int64_t *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
int64_t brinterlocked__exchangeAdd64(volatile int64_t *p, int64_t v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }

/* ---- reader/writer locks ---- */

int brrwlock__new(brrwlock_s **out)
{
    brrwlock_s *l = new (std::nothrow) brrwlock_s;
    if (!l)
        return BRERR_NOMEM;
    *out = l;
    return 0;
}

int brrwlock__free(brrwlock_s *l)
{
    if (l) {
        // The lock is destroyed before its memory is freed, and a NULL lock is ignored.
        pthread_rwlock_destroy(&l->l);
        delete l;
    }
    return 0;
}

int brrwlock__readLock(brrwlock_s *l)
{
    // A reader may take the lock again while a writer waits, because pthreads' default rwlock
    // prefers readers.
    return pthread_rwlock_rdlock(&l->l) == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brrwlock__writeLock(brrwlock_s *l)
{
    return pthread_rwlock_wrlock(&l->l) == 0 ? 0 : BRERR_UNSPECIFIED;
}

int brrwlock__unlock(brrwlock_s *l)
{
    return pthread_rwlock_unlock(&l->l) == 0 ? 0 : BRERR_UNSPECIFIED;
}
