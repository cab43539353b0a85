/* Bounded queues of two-word messages between an owner thread and its
 * callers (the task queue, the watchers, the service cache, the event bus).
 *
 * A queue is a fixed ring allocated in one block when it is made; put either
 * waits for room or answers BRERR_UNSPECIFIED, get waits up to a time-out for the oldest
 * message. Any number of threads may put and get at once. */
#ifndef CORE_BRMSGQUEUE_H
#define CORE_BRMSGQUEUE_H

#include <stdint.h>

/* Largest capacity a queue may be made with. */
#define BRMSGQUEUE_MAX_CAPACITY (1 << 20)

struct brmsgqueue_s;

/* 0 and a new empty queue of `capacity` messages; BRERR_INVAL for a capacity outside
 * 1..BRMSGQUEUE_MAX_CAPACITY, BRERR_UNSPECIFIED when memory runs out. */
int brmsgqueue__new(brmsgqueue_s **out, int capacity);
/* Frees the queue and drops any messages still in it (the words are not
 * owned). No thread may be inside put or get. NULL is allowed. */
int brmsgqueue__free(brmsgqueue_s *q);

/* Appends a message. When the ring is full: with `block` set wait until there
 * is room, else answer BRERR_UNSPECIFIED at once and leave the queue unchanged. */
int brmsgqueue__put(brmsgqueue_s *q, intptr_t word1, intptr_t word2, int block);

/* 0 and the oldest message; BRERR_AGAIN when `timeoutMs` passed with the queue empty
 * (0: do not wait), BRERR_UNSPECIFIED when the wait failed. A time-out of -1 waits without
 * limit. The time-out is one deadline, read from brtime__getTicks at entry:
 * waking to find the queue empty (another getter took the message) waits only
 * for what is left of it. Either out-pointer may be NULL. */
int brmsgqueue__get(brmsgqueue_s *q, intptr_t *word1, intptr_t *word2, int timeoutMs);

/* Messages queued now. */
int brmsgqueue__count(brmsgqueue_s *q);

#endif
