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
    return *out ? 0 : BRERR_NOMEM;
}

ZeNetEventer::ZeNetEventer() { brlist__init(&sinks_, brallocator__default()); }

int ZeNetEventer::init(int flags)
{
    flags_ = flags;
    return brmutex__new(&lock_, "zenetevent:80") < 0 ? BRERR_NOMEM : 0;
}

ZeNetEventer::~ZeNetEventer()
{
    /* The C list holds its references as plain pointers. */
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
        return BRERR_INVAL;
    BrMutexGuard g(lock_);
    if (!brlist__append(&sinks_, sink))
        return BRERR_NOMEM;
    sink->upref(); /* the list's */
    return 0;
}

int ZeNetEventer::removeSink(IZeNetEventSink *sink)
{
    BrMutexGuard g(lock_);
    if (brlist__remove(&sinks_, sink) < 0)
        return BRERR_NOENT;
    g.unlock();
    sink->dnref(); /* the list's reference, taken by addSink */
    return 0;
}

int ZeNetEventer::notify(IZeNetEvent *event)
{
    std::vector<VoRef<IZeNetEventSink>> held;
    {
        BrMutexGuard g(lock_);
        held.reserve((size_t)sinks_.count);
        for (brlist_node_s *n = sinks_.head; n; n = n->next)
            held.push_back(VoRef<IZeNetEventSink>::retain(static_cast<IZeNetEventSink *>(n->value)));
    }
    for (VoRef<IZeNetEventSink> &s : held) {
        s->onNetEvent(event);
        s.reset();
    }
    return 0;
}
