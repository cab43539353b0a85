/* Work handed to the main thread: a bounded in-process queue and the
 * descriptor that wakes the main loop when work is waiting.
 *
 * Other threads (the UI server's workers with the pages' bridge calls, the
 * browsers' reader threads with their events) post closures; the main loop
 * waits for wakeFd() to become readable and calls runPending(), which runs
 * them in the order they were posted. Nothing crosses a process: the items
 * are closures of this process, never window messages carrying pointers.
 *
 * Threads: post from any thread; runPending on the main thread only. */
#ifndef WIN2_UIMAINQUEUE_H
#define WIN2_UIMAINQUEUE_H

#include <deque>
#include <functional>

#include "core/brthread.h"

#define UIMAINQUEUE_CAPACITY 256 /* items waiting at once; more are refused */

class UIMainQueue {
public:
    UIMainQueue() = default;
    UIMainQueue(const UIMainQueue &) = delete;
    UIMainQueue &operator=(const UIMainQueue &) = delete;
    /* Drops what is still queued without running it. */
    ~UIMainQueue();

    /* Makes the wake-up descriptor: 0, or BRERR_NOSPACE when the process has
     * no descriptor left. */
    int init(int capacity = UIMAINQUEUE_CAPACITY);
    /* Queues `work` and wakes the main loop: 0, or BRERR_BUSY when the queue
     * is full (nothing queued). */
    int post(std::function<void()> work);
    /* Readable while work is waiting (an eventfd). */
    int wakeFd() const { return fd_; }
    /* Runs everything queued now (work posted meanwhile waits for the next
     * call): the count run. */
    int runPending();
    /* Waits up to `timeoutMs` (-1 without limit) for work, then runs it:
     * the count run. For loops that do nothing else (tests). */
    int runFor(int timeoutMs);

private:
    brmutex_s mu_{BRMUTEX_PLAIN, "uimainqueue"};
    std::deque<std::function<void()>> items_;
    int capacity_ = UIMAINQUEUE_CAPACITY;
    int fd_ = -1;
};

#endif
