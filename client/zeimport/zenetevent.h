/* The network watcher's faces: the change event handed to auto-import
 * tasks, the sink they register, and the base class of every watcher (its
 * sink list and the fan-out of an event to the sinks).
 *
 * Sinks are called on the watcher thread with no lock held; each watcher's
 * sink list is guarded by the watcher's own lock (label "zenetevent:80").
 * Every object here is reference counted; counts are interlocked. */
#ifndef CLIENT_ZEIMPORT_ZENETEVENT_H
#define CLIENT_ZEIMPORT_ZENETEVENT_H

#include "core/brlist.h"
#include "core/brthread.h"
#include "core/voobj.h"
#include "core/vosinklist.h"

#define ZENETEVENT_TYPE_CONNECTIVITY 1 /* the only event type made */

struct IZeNetEvent : IVoObj {
    virtual int getType() = 0;
    /* 1 when a network is available, 0 when none is. */
    virtual int getValue() = 0;
};

struct IZeNetEventSink : IVoObj {
    /* Called on the watcher thread; the answer is not looked at. */
    virtual int onNetEvent(IZeNetEvent *event) = 0;
};

struct IZeNetEventer : IVoObj {
    /* 1 when the platform lists at least one network, else 0. */
    virtual int isNetworkAvailable() = 0;
    /* Appends the sink (one reference kept): 0 or BRERR_NOMEM. */
    virtual int addSink(IZeNetEventSink *sink, int flags) = 0;
    /* Removes and releases it: 0, or BRERR_NOENT when it is not listed. */
    virtual int removeSink(IZeNetEventSink *sink) = 0;
    virtual ~IZeNetEventer() = default;
    /* Hands the event to every sink (see ZeNetEventer::notify): 0. */
    virtual int notify(IZeNetEvent *event) = 0;
};

class ZeNetEvent final : public IZeNetEvent {
public:
    ZeNetEvent(int type, int value) : type_(type), value_(value) {}
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj only. */
    int getifc(unsigned iid, void **out) override;
    int getType() override { return type_; }
    int getValue() override { return value_; }
    virtual ~ZeNetEvent() = default;

private:
    int type_;
    int value_;
};

/* 0 and a new event, or BRERR_NOMEM. */
int ZeNetEvent__new(IZeNetEvent **out, int type, int value);

/* Base of the watchers: the sinks and their lock. The platform watcher
 * supplies isNetworkAvailable. */
class ZeNetEventer : public IZeNetEventer {
public:
    VOOBJ_REFCOUNT_IMPL();
    /* IVoObj only. */
    int getifc(unsigned iid, void **out) override;
    int addSink(IZeNetEventSink *sink, int flags) override;
    int removeSink(IZeNetEventSink *sink) override;
    /* A watcher kind is made by vo__make, which runs this init (or the
     * kind's, which calls it first). 0. */
    int init(int flags);
    ~ZeNetEventer() override = default;
    /* Takes a reference to every sink, then calls each one with no lock
     * held, so that a sink may add or remove sinks (even itself). */
    int notify(IZeNetEvent *event) override;

    /* A reference for a holder that may race with the last dnref: 1 and a
     * new reference while the object lives, 0 once its count reached zero
     * (its destructor is running or about to run). */
    int tryUpref() { return refs_.tryUp() ? 1 : 0; }

protected:
    ZeNetEventer() = default;

    int flags_ = 0;
    VoSinkList<IZeNetEventSink> sinks_;
};

/* 0 and a new platform watcher, or BRERR_UNSPECIFIED (the platform
 * notification cannot be set up) or BRERR_NOMEM. Defined by the platform
 * watcher. */
int ZeNetEventer__new(IZeNetEventer **out, int flags);

#endif
