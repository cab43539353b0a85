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

/* Recursive mutexes. trylock answers BRERR_HANDLED when another thread holds it. */
struct brmutex_s;
#define brmutex__newL(out) brmutex__new((out), __FILE__ ":" BR_STR(__LINE__))
#define BR_STR2(x) #x
#define BR_STR(x) BR_STR2(x)
int brmutex__new(brmutex_s **out, const char *label);
int brmutex__newNoLabel(brmutex_s **out);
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
    BrMutexGuard(const BrMutexGuard &) = delete;
    BrMutexGuard &operator=(const BrMutexGuard &) = delete;
    ~BrMutexGuard() { unlock(); }

    void lock(brmutex_s *m)
    {
        unlock();
        brmutex__lock(m);
        m_ = m;
    }
    int lockInterruptible(brmutex_s *m)
    {
        unlock();
        int rc = brmutex__lockInterruptible(m);
        if (rc >= 0)
            m_ = m;
        return rc;
    }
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

/* Condition variables over CLOCK_MONOTONIC. The mutex is held on entry and
 * again on return; timedWait answers BRERR_AGAIN when the time ran out. */
struct brcond_s;
int brcond__new(brcond_s **out);
int brcond__free(brcond_s *c);
int brcond__signal(brcond_s *c);
int brcond__broadcast(brcond_s *c);
int brcond__wait(brcond_s *c, brmutex_s *m);
int brcond__timedWait(brcond_s *c, brmutex_s *m, int ms);

/* Interlocked arithmetic: increment/decrement return the new value,
 * exchangeAdd the old one. */
int32_t brinterlocked__increment(volatile int32_t *p);
int32_t brinterlocked__decrement(volatile int32_t *p);
int32_t brinterlocked__exchangeAdd(volatile int32_t *p, int32_t v);
int64_t brinterlocked__increment64(volatile int64_t *p);
int64_t brinterlocked__decrement64(volatile int64_t *p);
int64_t brinterlocked__exchangeAdd64(volatile int64_t *p, int64_t v);

/* Reader/writer locks (real here: the drive's core is called from many
 * worker threads at once). */
struct brrwlock_s;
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
    BrRwLockGuard(const BrRwLockGuard &) = delete;
    BrRwLockGuard &operator=(const BrRwLockGuard &) = delete;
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
