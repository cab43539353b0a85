#include "client/zeimport/zefsevent.h"

#include <string.h>
#include <strings.h>

#include <new>
#include <vector>

#include "client/zeimport/zefsevent_vfs.h"
#include "client/zeimport/zefsevent_win.h"

ZeFSEvent::ZeFSEvent(int type, IVoURI *uri, int isDir) : type_(type), uri_(uri), isDir_(isDir)
{
    uri_->upref();
}

ZeFSEvent::~ZeFSEvent() { uri_->dnref(); }

int ZeFSEvent::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IZEFSEVENT, IZeFSEvent>>(this, iid, out);
}

IVoURI *ZeFSEvent::getURI()
{
    uri_->upref();
    return uri_;
}

int ZeFSEvent__new(IZeFSEvent **out, int type, IVoURI *uri, int isDir)
{
    *out = nullptr;
    if (!uri)
        return -6;
    *out = new (std::nothrow) ZeFSEvent(type, uri, isDir);
    return *out ? 0 : -19;
}

ZeFSEventer::ZeFSEventer(IVoURI *root, int flags) : root_(root), flags_(flags)
{
    root_->upref();
    brlist__init(&sinks_, brallocator__default());
    if (brmutex__new(&lock_, "zefsevent:50") < 0)
        status_ = -19;
}

ZeFSEventer::~ZeFSEventer()
{
    while (sinks_.head)
        static_cast<IZeFSEventSink *>(brlist__popFront(&sinks_))->dnref();
    if (lock_)
        brmutex__free(lock_);
    root_->dnref();
}

int ZeFSEventer::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

int ZeFSEventer::tryUpref()
{
    int n = __atomic_load_n(&refs_.n, __ATOMIC_RELAXED);
    while (n > 0)
        if (__atomic_compare_exchange_n(&refs_.n, &n, n + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return 1;
    return 0;
}

int ZeFSEventer::addSink(IZeFSEventSink *sink, int flags)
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

int ZeFSEventer::removeSink(IZeFSEventSink *sink)
{
    brmutex__lock(lock_);
    int rc = brlist__remove(&sinks_, sink);
    brmutex__unlock(lock_);
    if (rc == 0)
        sink->dnref();
    return rc < 0 ? -3 : 0;
}

int ZeFSEventer::notifyList(IVoIter *events)
{
    brlist_s held;
    brlist__init(&held, brallocator__default());
    std::vector<IZeFSEventSink *> sinks;
    int rc = 0;

    /* The given iterator can be read only once; each sink gets its own
     * iterator over this copy. */
    for (int i = 0; events && i < ZEFSEVENT_MAX_LIST; i++) {
        int type = -1;
        void *value = nullptr;
        if (events->next(&type, &value) < 0)
            break;
        if (!votype__isObject((votype)type) || !value)
            continue;
        if (!brlist__append(&held, value)) {
            static_cast<IVoObj *>(value)->dnref();
            rc = -19;
            break;
        }
    }
    if (rc == 0) {
        brmutex__lock(lock_);
        try {
            sinks.reserve((size_t)sinks_.count);
            for (brlist_node_s *n = sinks_.head; n; n = n->next) {
                auto *s = static_cast<IZeFSEventSink *>(n->value);
                s->upref();
                sinks.push_back(s);
            }
        } catch (const std::bad_alloc &) {
            rc = -19;
        }
        brmutex__unlock(lock_);
    }
    int failed = 0;
    for (IZeFSEventSink *s : sinks) {
        VoListIterator *it = nullptr;
        int r = VoListIterator__new(&it, &held, VOTYPE_IID_IZEFSEVENT, VOLIST_COPY, nullptr);
        if (r == 0) {
            r = s->onFSEvents(it);
            it->dnref();
        }
        if (r < 0)
            failed = r;
        s->dnref();
    }
    if (rc == 0 && failed < 0)
        rc = sinks.size() == 1 ? -1 : failed;
    while (held.head)
        static_cast<IVoObj *>(brlist__popFront(&held))->dnref();
    return rc;
}

int ZeFSEventer::notify(IZeFSEvent *event)
{
    IVoObj *obj = nullptr;
    IVoIter *it = nullptr;
    int rc = VoObjIter__newSingle(&obj, VOTYPE_IID_IZEFSEVENT, static_cast<IVoObj *>(event), 0);
    if (rc < 0)
        return rc;
    rc = obj->getifc(VOTYPE_IID_IVOITER, (void **)&it);
    obj->dnref();
    if (rc < 0)
        return rc;
    rc = notifyList(it);
    it->dnref();
    return rc;
}

int ZeFSEventer__new(IZeFSEventer **out, IVoURI *uri, int flags)
{
    *out = nullptr;
    const char *scheme = uri ? uri->getScheme() : nullptr;
    if (!scheme)
        return -16;
    if (!strcasecmp(scheme, "file")) {
        IVoURL *url = nullptr;
        if (uri->getifc(VOTYPE_IID_IVOURL, (void **)&url) < 0 || !url)
            return -16;
        const char *path = url->getPath();
        bool ok = path && *path;
        url->dnref();
        return ok ? ZeFSEventerWin__new(out, uri, flags) : -16;
    }
    if (!strcasecmp(scheme, "xzeqb"))
        return ZeFSEventerVFS__new(out, uri, flags);
    return -16;
}
