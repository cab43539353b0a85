/* The listeners ("sinks") an event source calls: each held by one
 * reference from add to remove (or the list's end), and handed out as a
 * snapshot of new references so that the source calls them with no lock
 * held (a sink may add or remove sinks from inside its call).
 *
 * Threads: any; the list's own mutex guards it and is never held while a
 * sink runs. */
#ifndef CORE_VOSINKLIST_H
#define CORE_VOSINKLIST_H

#include <stddef.h>

#include <algorithm>
#include <vector>

#include "core/brthread.h"
#include "core/voobj.h"

#define VOSINKLIST_MAX 1024 /* sinks one source keeps */

template <class S> class VoSinkList {
public:
    /* 0 and the list holds a reference to sink; BRERR_INVAL for NULL,
     * BRERR_TOOMANY when VOSINKLIST_MAX sinks are listed already. */
    int add(S *sink)
    {
        if (!sink)
            return BRERR_INVAL;
        BrMutexGuard g(mu_);
        if (sinks_.size() >= VOSINKLIST_MAX)
            return BRERR_TOOMANY;
        sinks_.push_back(VoRef<S>::retain(sink));
        return 0;
    }
    /* 0, or BRERR_NOENT when sink is not listed. The list's reference is
     * given back after the mutex is left (the sink may go with it). */
    int remove(S *sink)
    {
        VoRef<S> gone;
        {
            BrMutexGuard g(mu_);
            auto it = std::find_if(sinks_.begin(), sinks_.end(),
                                   [sink](const VoRef<S> &s) { return s.get() == sink; });
            if (it == sinks_.end())
                return BRERR_NOENT;
            gone = std::move(*it);
            sinks_.erase(it);
        }
        return 0;
    }
    /* A new reference to every listed sink, in the order they were added. */
    std::vector<VoRef<S>> snapshot()
    {
        BrMutexGuard g(mu_);
        std::vector<VoRef<S>> out;
        out.reserve(sinks_.size());
        for (const VoRef<S> &s : sinks_)
            out.push_back(VoRef<S>::retain(s.get()));
        return out;
    }

private:
    brmutex_s mu_;
    std::vector<VoRef<S>> sinks_;
};

#endif
