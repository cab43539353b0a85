/*
 * Implements the event object, the shared base of every folder watcher and the factory that picks
 * a watcher by URI scheme. ZeFSEvent only carries a type, a retained URI and a folder flag.
 * ZeFSEventer holds the root URI, the lock made by init and the sink list. Its notifyList drains
 * an event iterator once into a held list, snapshots the sinks, and then gives each sink its own
 * iterator over the same events. notify wraps one event in an iterator and goes through
 * notifyList.
 */
#include "client/zeimport/zefsevent.h"

#include <string.h>
#include <strings.h>

#include <new>
#include <vector>

#include "client/zeimport/zefsevent_vfs.h"
#include "client/zeimport/zefsevent_win.h"

ZeFSEvent::ZeFSEvent(int type, IVoURI *uri, int isDir)
    : type_(type), uri_(VoRef<IVoURI>::retain(uri)), isDir_(isDir)
{
}

int ZeFSEvent::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IZEFSEVENT, IZeFSEvent>>(this, iid, out);
}

IVoURI *ZeFSEvent::getURI() { return vo__retain(uri_.get()); }

int ZeFSEvent__new(IZeFSEvent **out, int type, IVoURI *uri, int isDir)
{
    *out = nullptr;
    if (!uri)
        return BRERR_INVAL;
    *out = new (std::nothrow) ZeFSEvent(type, uri, isDir);
    return *out ? 0 : BRERR_NOMEM;
}

int ZeFSEventer::init(IVoURI *root, int flags)
{
    root_ = VoRef<IVoURI>::retain(root);
    flags_ = flags;
    // The root and flags are stored even when the lock cannot be made; that failure is reported as
    // BRERR_NOMEM.
    return brmutex__new(&lock_, BRMUTEX_PLAIN, "zefsevent watcher") < 0 ? BRERR_NOMEM : 0;
}

ZeFSEventer::~ZeFSEventer()
{
    if (lock_)
        brmutex__free(lock_);
}

int ZeFSEventer::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeFSEventer::addSink(IZeFSEventSink *sink, int flags)
{
    return sinks_.add(sink);
}

int ZeFSEventer::removeSink(IZeFSEventSink *sink)
{
    return sinks_.remove(sink);
}

int ZeFSEventer::notifyList(IVoIter *events)
{
    brlist_s held; /* one reference per event, given back at the end */
    brlist__init(&held, brallocator__default());
    std::vector<VoRef<IZeFSEventSink>> sinks;
    int rc = 0;

    /* The given iterator can be read only once; each sink gets its own
     * iterator over this copy. */
    for (int i = 0; events && i < ZEFSEVENT_MAX_LIST; i++) {
        int type = -1;
        void *value = nullptr;
        if (events->next(&type, &value) < 0)
            break;
        // Non-object and null values are dropped silently; the reference that next hands over for
        // an object is the one kept in held.
        if (!votype__isObject((votype)type) || !value)
            continue;
        if (!brlist__append(&held, value)) {
            static_cast<IVoObj *>(value)->dnref(); /* next's reference, not held */
            rc = BRERR_NOMEM;
            break;
        }
    }
    // On BRERR_NOMEM the sink list stays empty, so no sink is called with a partial set of events.
    if (rc == 0)
        sinks = sinks_.snapshot();
    int failed = 0;
    for (const VoRef<IZeFSEventSink> &s : sinks) {
        VoRef<VoListIterator> it;
        // Each sink gets a new iterator over held; a failure to make it counts the same as a
        // failing sink.
        int r = VoListIterator__new(it.out(), &held, VOTYPE_IID_IZEFSEVENT, VOLIST_COPY, nullptr);
        if (r == 0)
            r = s->onFSEvents(it.get());
        if (r < 0)
            failed = r;
    }
    // Example: with two sinks where the second answers -5, rc is -5; with one sink answering -5,
    // rc is BRERR_UNSPECIFIED.
    if (rc == 0 && failed < 0)
        rc = sinks.size() == 1 ? BRERR_UNSPECIFIED : failed;
    // The sink references are dropped before the events are released.
    sinks.clear();
    while (held.head)
        static_cast<IVoObj *>(brlist__popFront(&held))->dnref(); /* the C list's references */
    return rc;
}

int ZeFSEventer::notify(IZeFSEvent *event)
{
    VoRef<IVoObj> obj;
    // A one-element iterator is built, queried for IVoIter, and then the builder's own reference
    // is released.
    int rc = VoObjIter__newSingle(obj.out(), VOTYPE_IID_IZEFSEVENT, static_cast<IVoObj *>(event), 0);
    if (rc < 0)
        return rc;
    VoRef<IVoIter> it;
    rc = it.query(obj.get(), VOTYPE_IID_IVOITER);
    obj.reset();
    if (rc < 0)
        return rc;
    return notifyList(it.get());
}

int ZeFSEventer__new(IZeFSEventer **out, IVoURI *uri, int flags)
{
    *out = nullptr;
    // A missing URI or scheme makes no watcher.
    const char *scheme = uri ? uri->getScheme() : nullptr;
    if (!scheme)
        return BRERR_UNSUPPORTED;
    if (!strcasecmp(scheme, "file")) {
        VoRef<IVoURL> url;
        if (url.query(uri, VOTYPE_IID_IVOURL) < 0 || !url)
            return BRERR_UNSUPPORTED;
        const char *path = url->getPath();
        // A file URL with an empty path is refused like an unknown scheme.
        return path && *path ? ZeFSEventerWin__new(out, uri, flags) : BRERR_UNSUPPORTED;
    }
    if (!strcasecmp(scheme, "xzeqb"))
        return ZeFSEventerVFS__new(out, uri, flags);
    return BRERR_UNSUPPORTED;
}
