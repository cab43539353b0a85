/* Bounded message ring; see brmsgqueue.h.
 *
 * One mutex guards the ring and its counters; `notEmpty` is signalled after
 * each put and `notFull` after each get. Waiters always re-check the count
 * after waking, since another thread may have taken the slot or message. */
#include "core/brmsgqueue.h"

#include <stdlib.h>

#include "core/brthread.h"
#include "core/voobj.h"

namespace {

struct Entry {
    intptr_t w1;
    intptr_t w2;
};

} // namespace

struct brmsgqueue_s {
    brmutex_s *lock;
    brcond_s *notEmpty;
    brcond_s *notFull;
    int capacity;
    int count;
    int wpos;
    int rpos;
    Entry ring[]; /* capacity entries, in the same block */
};

int brmsgqueue__new(brmsgqueue_s **out, int capacity)
{
    if (!out || capacity < 1 || capacity > BRMSGQUEUE_MAX_CAPACITY)
        return BRERR_INVAL;
    size_t bytes = sizeof(brmsgqueue_s) + (size_t)capacity * sizeof(Entry);
    brmsgqueue_s *q = static_cast<brmsgqueue_s *>(calloc(1, bytes));
    if (!q)
        return BRERR_UNSPECIFIED;
    q->capacity = capacity;
    if (brmutex__new(&q->lock, BRMUTEX_PLAIN, "brmsgqueue") != 0 || brcond__new(&q->notEmpty) != 0 ||
        brcond__new(&q->notFull) != 0) {
        brmsgqueue__free(q);
        return BRERR_UNSPECIFIED;
    }
    *out = q;
    return 0;
}

int brmsgqueue__free(brmsgqueue_s *q)
{
    if (!q)
        return 0;
    brcond__free(q->notFull);
    brcond__free(q->notEmpty);
    brmutex__free(q->lock);
    free(q);
    return 0;
}

int brmsgqueue__put(brmsgqueue_s *q, intptr_t word1, intptr_t word2, int block)
{
    BrMutexGuard hold(q->lock);
    while (q->count == q->capacity) {
        if (!block || brcond__wait(q->notFull, q->lock) != 0)
            return BRERR_UNSPECIFIED;
    }
    q->ring[q->wpos].w1 = word1;
    q->ring[q->wpos].w2 = word2;
    q->wpos = (q->wpos + 1 == q->capacity) ? 0 : q->wpos + 1;
    q->count++;
    brcond__signal(q->notEmpty);
    return 0;
}

int brmsgqueue__get(brmsgqueue_s *q, intptr_t *word1, intptr_t *word2, int timeoutMs)
{
    int64_t deadline = timeoutMs >= 0 ? brtime__getTicks() + timeoutMs : 0;
    BrMutexGuard hold(q->lock);
    while (q->count == 0) {
        if (timeoutMs < 0) {
            if (brcond__wait(q->notEmpty, q->lock) != 0)
                return BRERR_UNSPECIFIED;
            continue;
        }
        int64_t left = deadline - brtime__getTicks();
        if (left <= 0)
            return BRERR_AGAIN;
        /* A wait that runs out ends the get even when the tick source says
         * otherwise: the ticks only fix the deadline, the wait is real. */
        int w = brcond__timedWait(q->notEmpty, q->lock, left > INT32_MAX ? INT32_MAX : (int)left);
        if (w != 0 && q->count == 0)
            return w == BRERR_AGAIN ? BRERR_AGAIN : BRERR_UNSPECIFIED;
    }
    if (word1)
        *word1 = q->ring[q->rpos].w1;
    if (word2)
        *word2 = q->ring[q->rpos].w2;
    q->ring[q->rpos] = Entry{0, 0};
    q->rpos = (q->rpos + 1 == q->capacity) ? 0 : q->rpos + 1;
    q->count--;
    brcond__signal(q->notFull);
    return 0;
}

int brmsgqueue__count(brmsgqueue_s *q)
{
    BrMutexGuard hold(q->lock);
    return q->count;
}
