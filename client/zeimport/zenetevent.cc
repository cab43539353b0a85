/*
 * Implements the reference-counted network event and the watcher base class. A watcher keeps its
 * sinks in a VoSinkList. notify copies that list into held references before calling any sink, so
 * a sink may change the list during its own call.
 */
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

int ZeNetEventer::init(int flags)
{
    flags_ = flags;
    return 0;
}

int ZeNetEventer::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeNetEventer::addSink(IZeNetEventSink *sink, int flags)
{
    return sinks_.add(sink);
}

int ZeNetEventer::removeSink(IZeNetEventSink *sink)
{
    return sinks_.remove(sink);
}

int ZeNetEventer::notify(IZeNetEvent *event)
{
    std::vector<VoRef<IZeNetEventSink>> held = sinks_.snapshot();
    for (VoRef<IZeNetEventSink> &s : held) {
        s->onNetEvent(event);
        // Each sink's reference is dropped right after its call, not when the whole loop ends.
        s.reset();
    }
    return 0;
}
