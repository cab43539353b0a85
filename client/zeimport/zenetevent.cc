#include "client/zeimport/zenetevent.h"

#include <new>
#include <vector>

int ZeNetEvent::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeNetEvent__new(IZeNetEvent **out, int type, int value)
{
    *out = new (std::nothrow) ZeNetEvent(type, value);
    return *out ? 0 : -19;
}

ZeNetEventer::ZeNetEventer(int flags) : flags_(flags)
{
    brlist__init(&sinks_, brallocator__default());
    if (brmutex__new(&lock_, "zenetevent:80") < 0)
        status_ = -19;
}

ZeNetEventer::~ZeNetEventer()
{
    while (sinks_.head)
        static_cast<IZeNetEventSink *>(brlist__popFront(&sinks_))->dnref();
    if (lock_)
        brmutex__free(lock_);
}

int ZeNetEventer::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeNetEventer::tryUpref()
{
    int n = __atomic_load_n(&refs_.n, __ATOMIC_RELAXED);
    while (n > 0)
        if (__atomic_compare_exchange_n(&refs_.n, &n, n + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return 1;
    return 0;
}

int ZeNetEventer::addSink(IZeNetEventSink *sink, int flags)
{
    if (!sink)
        return -6;
    brmutex__lock(lock_);
    int rc = brlist__append(&sinks_, sink) ? 0 : -19;
    if (rc == 0)
        sink->upref();
    brmutex__unlock(lock_);
    return rc;
}

int ZeNetEventer::removeSink(IZeNetEventSink *sink)
{
    brmutex__lock(lock_);
    int rc = brlist__remove(&sinks_, sink);
    brmutex__unlock(lock_);
    if (rc == 0)
        sink->dnref();
    return rc < 0 ? -3 : 0;
}

int ZeNetEventer::notify(IZeNetEvent *event)
{
    std::vector<IZeNetEventSink *> held;
    brmutex__lock(lock_);
    try {
        held.reserve((size_t)sinks_.count);
        for (brlist_node_s *n = sinks_.head; n; n = n->next) {
            auto *s = static_cast<IZeNetEventSink *>(n->value);
            s->upref();
            held.push_back(s);
        }
    } catch (const std::bad_alloc &) {
        /* The sinks taken so far are still called and released. */
    }
    brmutex__unlock(lock_);
    for (IZeNetEventSink *s : held) {
        s->onNetEvent(event);
        s->dnref();
    }
    return 0;
}
