/* The main thread's work queue over an eventfd. */
#include "win2/uimainqueue.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/brthread.h"
#include "core/voobj.h"

UIMainQueue::~UIMainQueue()
{
    if (fd_ >= 0)
        close(fd_);
}

int UIMainQueue::init(int capacity)
{
    if (capacity < 1)
        return BRERR_INVAL;
    capacity_ = capacity;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0 ? 0 : BRERR_NOSPACE;
}

int UIMainQueue::post(std::function<void()> work)
{
    {
        BrMutexGuard g(mu_);
        if ((int)items_.size() >= capacity_)
            return BRERR_BUSY;
        items_.push_back(std::move(work));
    }
    uint64_t one = 1;
    /* Fails only when the counter is saturated: it is readable then anyway. */
    ssize_t w = write(fd_, &one, sizeof one);
    (void)w;
    return 0;
}

int UIMainQueue::runPending()
{
    uint64_t n;
    ssize_t r = read(fd_, &n, sizeof n); /* clears the wake-up before taking the items */
    (void)r;
    std::deque<std::function<void()>> batch;
    {
        BrMutexGuard g(mu_);
        batch.swap(items_);
    }
    for (auto &work : batch)
        work();
    return (int)batch.size();
}

int UIMainQueue::runFor(int timeoutMs)
{
    pollfd p = {fd_, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 ? runPending() : 0;
}
