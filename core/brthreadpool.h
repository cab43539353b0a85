/* A fixed set of named worker threads that run queued work items in
 * first-in, first-out order, with a bound on the items queued or running.
 *
 * The pool is reference counted: one reference for the creator, given up by
 * brthreadpool__shutdown, and one for each worker thread, given up when the
 * thread ends. Whoever drops the last one destroys the pool; items that never
 * ran then get their cancel function, once each. Items run concurrently on
 * the workers, each at most once. Messages go to the tag "BRTP" at BRLOG_VERBOSE4. */
#ifndef CORE_BRTHREADPOOL_H
#define CORE_BRTHREADPOOL_H

#include <stdint.h>

#define BRTHREADPOOL_NAME_MAX 28      /* pool-name characters in a thread name */
#define BRTHREADPOOL_WORKNAME_MAX 32  /* characters of a work item's name */
#define BRTHREADPOOL_MAX_THREADS 100  /* worker indexes stay two digits */

struct brthreadpool_s;
typedef void (*brthreadpool_fn)(void *arg);

/* Creates a pool of `threads` workers named "%.28s%02d" from `name` ("TP"
 * when NULL) and the worker's index. `limit` bounds pending plus running
 * items; -1 sets no bound. 0 and the pool; BRERR_INVAL for a thread count outside
 * 1..BRTHREADPOOL_MAX_THREADS or a limit below -1; BRERR_NOMEM when memory runs out;
 * the error of a thread that failed to start (the pool is then shut down,
 * waiting for the threads already started, and *out is left unset). */
int brthreadpool__new(brthreadpool_s **out, const char *name, int threads, int limit);

/* Queues `fn(arg)`. `cancel(arg)` (may be NULL) runs instead, once, when the
 * pool is destroyed before the item started. 0, BRERR_NOSPACE when the pool's limit
 * is reached (logged as "No Room in Queue"), BRERR_NOMEM when memory runs out. */
int brthreadpool__queueWork(brthreadpool_s *pool, brthreadpool_fn fn, brthreadpool_fn cancel,
                            void *arg);
int brthreadpool__queue(brthreadpool_s *pool, brthreadpool_fn fn, void *arg);

/* Stops the pool: no further item starts, running items finish. With `wait`
 * set, waits for every worker thread to end (a worker that calls this does
 * not wait for itself). Gives up the creator's reference: the caller must
 * not use `pool` afterwards. 0. */
int brthreadpool__shutdown(brthreadpool_s *pool, int wait);

/* Names the item the calling worker runs, for diagnostics (at most 32
 * characters). 0, or BRERR_BADSTATE outside a worker thread (no effect). */
int brthreadpool__setWorkName(const char *name);
/* Copies the calling worker's current item name into buf (terminated);
 * the name's length, or BRERR_BADSTATE outside a worker thread. */
int brthreadpool__getWorkName(char *buf, int size);

/* The process-wide default pool. setDefault stores the pointer (NULL
 * clears it; no reference is taken: the caller keeps the pool alive while it
 * is the default). queueDefault and queueDefaultNoCancel queue on it under
 * the default-pool lock and answer BRERR_BADSTATE when no pool is set. */
int brthreadpool__setDefault(brthreadpool_s *pool);
int brthreadpool__queueDefault(brthreadpool_fn fn, brthreadpool_fn cancel, void *arg);
int brthreadpool__queueDefaultNoCancel(brthreadpool_fn fn, void *arg);

#endif
