/* The folder watcher's faces: the change event handed to auto-import tasks,
 * the sink they register, the base class of every watcher (root URI, sink
 * list, fan-out of events), and the factory that picks the kind of watcher
 * by the URI's scheme.
 *
 * Sinks are called on a watcher thread with no lock held; each watcher's
 * sink list is guarded by the watcher's own lock (label "zefsevent watcher").
 * Every object here is reference counted; counts are interlocked. */
#ifndef CLIENT_ZEIMPORT_ZEFSEVENT_H
#define CLIENT_ZEIMPORT_ZEFSEVENT_H

#include "core/brlist.h"
#include "core/brthread.h"
#include "core/voiter.h"
#include "core/voobj.h"
#include "core/vosinklist.h"
#include "core/vourl.h"

#define ZEFSEVENT_TYPE_URI 0     /* this URI changed */
#define ZEFSEVENT_TYPE_BELOW 1   /* something anywhere below the root changed */
#define ZEFSEVENT_MAX_LIST 4096  /* events handed on by one notifyList */

struct IZeFSEvent : IVoObj {
    virtual int getType() = 0;
    /* The URI (a new reference). */
    virtual IVoURI *getURI() = 0;
    /* 1 when the URI is a folder. */
    virtual int isDirectory() = 0;
};

struct IZeFSEventSink : IVoObj {
    /* Called on a watcher thread with an iterator of IZeFSEvent that is the
     * sink's own; 0 or an error code. */
    virtual int onFSEvents(IVoIter *events) = 0;
};

struct IZeFSEventer : IVoObj {
    /* Appends the sink (one reference kept): 0 or BRERR_NOMEM. */
    virtual int addSink(IZeFSEventSink *sink, int flags) = 0;
    /* Removes and releases it: 0, or BRERR_NOENT when it is not listed. */
    virtual int removeSink(IZeFSEventSink *sink) = 0;
    virtual ~IZeFSEventer() = default;
    /* Hands the events to every sink; see ZeFSEventer::notifyList. */
    virtual int notifyList(IVoIter *events) = 0;
    /* notifyList over this one event. */
    virtual int notify(IZeFSEvent *event) = 0;
};

class ZeFSEvent final : public IZeFSEvent {
public:
    ZeFSEvent(int type, IVoURI *uri, int isDir);
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj and IZeFSEvent. */
    int getifc(unsigned iid, void **out) override;
    int getType() override { return type_; }
    IVoURI *getURI() override;
    int isDirectory() override { return isDir_; }
    virtual ~ZeFSEvent() = default;

private:
    int type_;
    VoRef<IVoURI> uri_;
    int isDir_;
};

/* 0 and a new event (the URI referenced), BRERR_INVAL without a URI, or BRERR_NOMEM. */
int ZeFSEvent__new(IZeFSEvent **out, int type, IVoURI *uri, int isDir);

/* Base of the watchers. */
class ZeFSEventer : public IZeFSEventer {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj only. */
    int getifc(unsigned iid, void **out) override;
    int addSink(IZeFSEventSink *sink, int flags) override;
    int removeSink(IZeFSEventSink *sink) override;
    /* A watcher kind is made by vo__make, which runs this init (or the
     * kind's, which calls it first): the root URI (referenced) and the
     * lock. 0, or BRERR_NOMEM when the lock could not be made. */
    int init(IVoURI *root, int flags);
    /* Releases the sinks, the lock and the root URI. */
    ~ZeFSEventer() override;
    /* Reads the events once (at most ZEFSEVENT_MAX_LIST objects), takes a
     * reference to every sink under the lock, then outside it calls each
     * sink with an iterator of its own over those events, so that every
     * sink sees all of them. 0 when every sink answered 0; otherwise BRERR_UNSPECIFIED
     * when one sink was called, else the last failing sink's answer; BRERR_NOMEM
     * when the events cannot be held. */
    int notifyList(IVoIter *events) override;
    int notify(IZeFSEvent *event) override;

    IVoURI *rootURI() { return root_.get(); }
    /* 1 and a new reference while the object lives, 0 once its count
     * reached zero (for holders racing with the last dnref). */
    int tryUpref() { return refs_.tryUp() ? 1 : 0; }

protected:
    ZeFSEventer() = default;

    VoRef<IVoURI> root_;
    int flags_ = 0;
    VoSinkList<IZeFSEventSink> sinks_;
    brmutex_s *lock_ = nullptr; /* the watcher kind's own state */
};

/* By the URI's scheme: "file" (a URL with a path) gives a local folder
 * watcher (ZeFSEventerWin__new); "xzeqb" a service folder watcher
 * (ZeFSEventerVFS__new, which answers BRERR_NOENT while no root object is
 * installed); any other scheme, or a file URI without a path, BRERR_UNSUPPORTED. */
int ZeFSEventer__new(IZeFSEventer **out, IVoURI *uri, int flags);

#endif
