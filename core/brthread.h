/* Threads, thread-local keys, time, locks, semaphores, condition variables,
 * interlocked arithmetic and reader/writer locks of the C layer, over POSIX.
 *
 * Every call returns 0 or a brerr_e code unless it returns a value. Time is
 * read only through brtime__getTicks (monotonic ms) and brtime__getWallClockMs
 * (ms since 1970); tests replace both through brtime__setSource.
 *
 * Prefixes: brinterlocked__, brsys__, brtime__. */
#ifndef CORE_BRTHREAD_H
#define CORE_BRTHREAD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define BRTHREAD_NAME_MAX 31   /* characters, without the terminator */
#define BRTLS_MAX_KEYS 31
#define BRTHREAD_STACK_SIZE (256 * 1024)
#define BRSEM_MAX 10000

struct brthread_s;
typedef void *(*brthread_fn)(void *arg);

/* Starts a thread named `name` (NULL: its decimal id). BRERR_UNSPECIFIED when
 * the system
 * refuses; the record is then freed. */
int brthread__create(brthread_s **out, brthread_fn fn, void *arg, const char *name);
/* Waits for the thread without limit; 0, or BRERR_UNSPECIFIED when the wait
 * fails. The
 * record stays valid until brthread__free. */
int brthread__join(brthread_s *t);
/* Joins when still joinable, then frees the record. */
int brthread__free(brthread_s *t);
/* Lets the thread free its own record when it ends. Do not touch `t` after. */
int brthread__detach(brthread_s *t);
/* The calling thread's record; threads not made by brthread__create get one
 * on first use, freed (with their key destructors run) when they exit. */
brthread_s *brthread__self(void);
const char *brthread__getName(brthread_s *t);
unsigned long brthread__getId(brthread_s *t);
int brthread__getStack(brthread_s *t, void **base, size_t *size);
int brthread__setName(const char *name);

/* Giving up a blocked wait. A layer whose threads serve requests that the
 * requester may abandon (the drive binding's workers, whose caller was
 * killed) installs a check answering non-zero on the calling thread once
 * its current request was abandoned; that layer also breaks the thread's
 * wait with a signal. A wait broken by a signal (BRERR_INTR from the socket
 * layer) asks brthread__interrupted and ends with BRERR_INTR instead of
 * waiting again. One check per process, installed before the threads that
 * ask it run; NULL removes it. brthread__interrupted answers 0 without one. */
typedef int (*brthread_interrupt_fn)(void);
void brthread__setInterruptCheck(brthread_interrupt_fn check);
int brthread__interrupted(void);

/* Time. */
int brtime__sleep(int ms);
int64_t brtime__getTicks(void);
int64_t brtime__getWallClockMs(void);
/* The real monotonic clock in ms, which the seam below does not replace:
 * the clock of brcond's timed waits. */
int64_t brtime__monotonicMs(void);
/* The time seam: NULL restores the real clocks. Installing a source is a
 * test-only act done while no other thread reads the time. */
typedef int64_t (*brtime_source_fn)(void);
void brtime__setSource(brtime_source_fn ticks, brtime_source_fn wall);

/* Extends 32-bit tick readings across their wrap: when a reading is lower
 * than the last one the wrap count grows. Returns wraps * 2^32 + reading and
 * sets *wrapped when this reading wrapped. Pure; the caller logs. */
struct brtime_wrap_s {
    uint32_t last;
    int64_t wraps;
};
int64_t brtime__extend32(brtime_wrap_s *state, uint32_t reading, int *wrapped);

int brsys__getComputerName(char *buf, int size);

/* Thread-local keys: at most 31 in a process, never reused. The destructor
 * runs with the old value when a set value is replaced and at thread exit. */
struct brtls;
typedef void (*brtls_destructor)(void *value);
int brtls__newKey(brtls **out, brtls_destructor destructor);
int brtls__freeKey(brtls *key);
void *brtls__get(brtls *key);
int brtls__set(brtls *key, void *value);

/* Locks. One family serves the whole tree: brmutex_s (with BrMutexGuard),
 * brcond_s and brrwlock_s (with BrRwLockGuard). Each is a value that cannot
 * fail to make (a member or a static, constant-initialised, so a lock is
 * ready before any static constructor runs) or, where a C-style record
 * holds a pointer, is made by brmutex__new / brcond__new / brrwlock__new,
 * whose result the caller checks. A lock is taken only through a guard;
 * brmutex__lock and brmutex__unlock are the guards' own tools.
 *
 * A mutex is BRMUTEX_PLAIN unless a comment beside it says which call path
 * takes it again on the thread that holds it; only then is it
 * BRMUTEX_RECURSIVE. A plain mutex taken again by its owner, or unlocked by
 * a thread that does not hold it, ends the process with the mutex's label
 * on standard error (the mutex is of the error-checking kind), so a test
 * that re-enters shows where instead of hanging. A recursive mutex is held
 * once when a brcond waits on it. trylock answers BRERR_HANDLED when the
 * mutex is held (by another thread, or by the caller for a plain one). */
enum brmutex_kind_e { BRMUTEX_PLAIN, BRMUTEX_RECURSIVE };
struct brmutex_s {
    constexpr brmutex_s() = default;
    constexpr explicit brmutex_s(brmutex_kind_e kind, const char *label = nullptr)
        : m(kind == BRMUTEX_RECURSIVE ? pthread_mutex_t PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
                                      : pthread_mutex_t PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP),
          label(label)
    {
    }
    brmutex_s(const brmutex_s &) = delete;
    brmutex_s &operator=(const brmutex_s &) = delete;

    pthread_mutex_t m = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
    const char *label = nullptr; /* named when a misuse ends the process */
};
/* A heap mutex of `kind`; BRERR_NOMEM leaves *out untouched. `label`
 * (a string literal, kept by pointer) names it when a misuse is reported. */
int brmutex__new(brmutex_s **out, brmutex_kind_e kind, const char *label);
int brmutex__free(brmutex_s *m);
int brmutex__lock(brmutex_s *m);
int brmutex__unlock(brmutex_s *m);
int brmutex__trylock(brmutex_s *m);
/* brmutex__lock for a thread serving a request that may be abandoned:
 * gives up with BRERR_INTR once brthread__interrupted answers non-zero
 * (asked every BRMUTEX_INTERRUPT_POLL_MS while the mutex is held by
 * another thread), since the holder may wait on a silent peer for long.
 * 0 when the mutex is taken. */
#define BRMUTEX_INTERRUPT_POLL_MS 200
int brmutex__lockInterruptible(brmutex_s *m);

/* Holds a brmutex for a scope: locked by lock() or lockInterruptible(),
 * unlocked by unlock() or when the guard leaves scope, so no return path
 * keeps it. A guard built from a mutex locks it at once.
 *   BrMutexGuard g(lock_);            // held until the end of the scope
 *   BrMutexGuard g;                   // or, for a request that may end:
 *   int rc = g.lockInterruptible(lock_);
 *   if (rc < 0) return rc;            // BRERR_INTR: not held */
class BrMutexGuard {
public:
    BrMutexGuard() = default;
    explicit BrMutexGuard(brmutex_s *m) { lock(m); }
    explicit BrMutexGuard(brmutex_s &m) { lock(&m); }
    BrMutexGuard(const BrMutexGuard &) = delete;
    BrMutexGuard &operator=(const BrMutexGuard &) = delete;
    BrMutexGuard(BrMutexGuard &&o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    ~BrMutexGuard() { unlock(); }

    void lock(brmutex_s *m)
    {
        unlock();
        brmutex__lock(m);
        m_ = m;
    }
    void lock(brmutex_s &m) { lock(&m); }
    int lockInterruptible(brmutex_s *m)
    {
        unlock();
        int rc = brmutex__lockInterruptible(m);
        if (rc >= 0)
            m_ = m;
        return rc;
    }
    int lockInterruptible(brmutex_s &m) { return lockInterruptible(&m); }
    void unlock()
    {
        if (m_) {
            brmutex__unlock(m_);
            m_ = nullptr;
        }
    }
    bool held() const { return m_ != nullptr; }

private:
    brmutex_s *m_ = nullptr;
};

/* Counting semaphores, capped at BRSEM_MAX. Waits answer 0 or
 * BRERR_UNSPECIFIED. */
struct brsem_s;
int brsem__new(brsem_s **out, int initial);
int brsem__free(brsem_s *s);
int brsem__post(brsem_s *s);
int brsem__wait(brsem_s *s);
int brsem__tryWait(brsem_s *s);
int brsem__timedWait(brsem_s *s, int ms);

/* Condition variables over CLOCK_MONOTONIC. The mutex is held (by a
 * guard) on entry and again on return; timedWait answers BRERR_AGAIN when
 * the time ran out. A value brcond_s is made by its constructor, which
 * cannot fail; brcond__new makes one on the heap (BRERR_NOMEM). */
struct brcond_s {
    brcond_s();
    ~brcond_s();
    brcond_s(const brcond_s &) = delete;
    brcond_s &operator=(const brcond_s &) = delete;

    pthread_cond_t c;
};
int brcond__new(brcond_s **out);
int brcond__free(brcond_s *c);
int brcond__signal(brcond_s *c);
int brcond__broadcast(brcond_s *c);
int brcond__wait(brcond_s *c, brmutex_s *m);
int brcond__timedWait(brcond_s *c, brmutex_s *m, int ms);
/* Waits on `c` until pred() holds, with `m` held by the caller's guard;
 * with ms >= 0 gives up after ms on the monotonic clock (the tick seam does
 * not move it). Answers pred() as it stands at the end. */
template <class Pred>
bool brcond__waitFor(brcond_s *c, brmutex_s *m, int ms, Pred pred)
{
    int64_t end = ms < 0 ? -1 : brtime__monotonicMs() + ms;
    while (!pred()) {
        if (end < 0) {
            brcond__wait(c, m);
            continue;
        }
        int64_t left = end - brtime__monotonicMs();
        if (left <= 0)
            return false;
        brcond__timedWait(c, m, left > INT32_MAX ? INT32_MAX : (int)left);
    }
    return true;
}

/* Interlocked arithmetic: increment/decrement return the new value,
 * exchangeAdd the old one. */
int32_t brinterlocked__increment(volatile int32_t *p);
int32_t brinterlocked__decrement(volatile int32_t *p);
int32_t brinterlocked__exchangeAdd(volatile int32_t *p, int32_t v);
int64_t brinterlocked__increment64(volatile int64_t *p);
int64_t brinterlocked__decrement64(volatile int64_t *p);
int64_t brinterlocked__exchangeAdd64(volatile int64_t *p, int64_t v);

/* Reader/writer locks (real here: the drive's core is called from many
 * worker threads at once). A value brrwlock_s is ready at once;
 * brrwlock__new makes one on the heap (BRERR_NOMEM). Readers are
 * preferred, so a reader may take it again while a writer waits; a writer
 * never takes it again. */
struct brrwlock_s {
    constexpr brrwlock_s() = default;
    brrwlock_s(const brrwlock_s &) = delete;
    brrwlock_s &operator=(const brrwlock_s &) = delete;

    pthread_rwlock_t l = PTHREAD_RWLOCK_INITIALIZER;
};
int brrwlock__new(brrwlock_s **out);
int brrwlock__free(brrwlock_s *l);
int brrwlock__readLock(brrwlock_s *l);
int brrwlock__writeLock(brrwlock_s *l);
int brrwlock__unlock(brrwlock_s *l);

/* Holds a brrwlock for a scope, shared or exclusive, as BrMutexGuard. */
enum brrwlock_mode_e { BRRWLOCK_SHARED, BRRWLOCK_EXCLUSIVE };
class BrRwLockGuard {
public:
    BrRwLockGuard() = default;
    BrRwLockGuard(brrwlock_s *l, brrwlock_mode_e mode) { lock(l, mode); }
    BrRwLockGuard(brrwlock_s &l, brrwlock_mode_e mode) { lock(&l, mode); }
    BrRwLockGuard(const BrRwLockGuard &) = delete;
    BrRwLockGuard &operator=(const BrRwLockGuard &) = delete;
    /* Moving hands the held lock on (a vector of guards holds several). */
    BrRwLockGuard(BrRwLockGuard &&o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    ~BrRwLockGuard() { unlock(); }

    void lock(brrwlock_s *l, brrwlock_mode_e mode)
    {
        unlock();
        if (mode == BRRWLOCK_EXCLUSIVE)
            brrwlock__writeLock(l);
        else
            brrwlock__readLock(l);
        l_ = l;
    }
    void unlock()
    {
        if (l_) {
            brrwlock__unlock(l_);
            l_ = nullptr;
        }
    }

private:
    brrwlock_s *l_ = nullptr;
};

#endif
