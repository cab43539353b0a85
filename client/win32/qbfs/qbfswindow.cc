/*
 * Implements the drive program's hidden window. qbfswindow__run waits for messages, runs the
 * multi-drive parent's periodic tick and the one-shot timer, and hands each message to
 * qbfswindow__proc, whose return value becomes the reply. On the core's thread, the event sink
 * keeps the screen name under its mutex and forwards service events by posting a retained record
 * address, which qbfswindow__proc adopts only when the sender is this process. Events arriving
 * before setWindow are dropped.
 */
#include "client/win32/qbfs/qbfswindow.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "core/brlog.h"
#include "core/brthread.h"
#include "core/voobj.h"

#define TAG "QBFS"

int qbfswindow__create(QBFSWindow *w, int state)
{
    w->state = state;
    // Any state up to 2, including 0 or negative values, gets the root class; 3 and above get the
    // child class.
    const char *cls = state <= 2 ? QBFS_ROOT_CLASS : QBFS_CHILD_CLASS;
    return winmsg__create(&w->win, cls, nullptr, nullptr);
}

int qbfswindow__destroy(QBFSWindow *w)
{
    int rc = winmsg__destroy(w->win);
    w->win = nullptr;
    return rc;
}

int qbfswindow__setTimer(QBFSWindow *w, unsigned id, int ms)
{
    w->timerId = id;
    // There is a single timer slot, so a new id replaces a pending one; a negative ms is clamped
    // so the timer fires on the loop's next turn.
    w->timerDue = brtime__getTicks() + (ms < 0 ? 0 : ms);
    return 0;
}

int qbfswindow__killTimer(QBFSWindow *w, unsigned id)
{
    // A different id leaves the pending timer armed.
    if (w->timerId == id)
        w->timerDue = -1;
    return 0;
}

int qbfswindow__post(QBFSWindow *w, uint32_t id, uint64_t wparam, int64_t lparam)
{
    winmsg_hwnd h;
    int rc = winmsg__handle(w->win, &h);
    // The handle is fetched on each post so callers need only the window; a failure to get it is
    // returned without posting.
    return rc < 0 ? rc : winmsg__post(&h, id, wparam, lparam);
}

int64_t qbfswindow__proc(QBFSWindow *w, uint32_t id, uint64_t wparam, int64_t lparam, pid_t sender)
{
    switch (id) {
    case QBFS_WM_QUIT:
    case QBFS_WM_QUERYENDSESSION:
    case QBFS_WM_ENDSESSION:
        winmsg__postQuit(w->win, 0);
        return 0;
    case QBFS_WM_TIMER:
        // Only a timer posted by this process counts, so another process sending QBFS_WM_TIMER
        // with id 3 cannot start a reconnect. The timer is disarmed before the callback, so the
        // callback may arm it again.
        if (wparam == QBFS_RECONNECT_TIMER && sender == getpid()) {
            qbfswindow__killTimer(w, QBFS_RECONNECT_TIMER);
            if (w->onReconnect)
                w->onReconnect(w->ctx);
        }
        return 0;
    case QBFS_WM_TRAY:
        // Only a double click on the tray icon opens the drive, and only in single-drive state 1.
        if (lparam == QBFS_WM_LBUTTONDBLCLK && w->state == 1 && w->onOpenDrive)
            w->onOpenDrive(w->ctx);
        return 0;
    case QBFS_WM_SERVICE_EVENT: {
        /* Only the own process may hand over a record's address; the
         * message carried the sink's reference, adopted here. */
        VoRef<IVoMap> rec(sender == getpid() ? (IVoMap *)(intptr_t)lparam : nullptr);
        // rec adopts the reference before this check, so it is released on return in every case,
        // including a window not in state 2. QBFS_JUST_SHARES needs no record; any other wparam
        // that comes with a record, such as QBFS_SERVICE_REMOVED, stops that service's child.
        if (w->state == 2 && w->multi && sender == getpid()) {
            if (wparam == QBFS_JUST_SHARES)
                qbfsdrives__spawnChild(w->multi, nullptr, QBFS_JUST_SHARES, w->valtoken.c_str());
            else if (wparam == QBFS_SERVICE_ADDED && rec)
                qbfsdrives__serviceAdded(w->multi, rec.get(), w->valtoken.c_str());
            else if (rec)
                qbfsdrives__killChild(w->multi, rec.get());
        }
        return 0;
    }
    case QBFS_WM_QUERY_DRIVE_LETTERS:
        // The mask is returned as the message's reply value through winmsg__reply in the loop.
        return qbfsdrives__queryAnswer(w->state, w->ownLetter, w->multi);
    case QBFS_WM_REFRESH_SERVICES:
        if (w->onRefresh)
            w->onRefresh(w->ctx);
        return 0;
    }
    return 0;
}

int qbfswindow__run(QBFSWindow *w)
{
    // reapDue starts at 0 so the first turn ticks at once.
    int64_t reapDue = 0;
    for (;;) {
        int wait = -1;
        /* A multi-drive parent looks for children that ended every
         * QBFS_REAP_INTERVAL_MS, whatever the messages. */
        if (w->multi) {
            int64_t now = brtime__getTicks();
            if (now >= reapDue) {
                qbfsdrives__tick(w->multi, w->valtoken.c_str());
                reapDue = now + QBFS_REAP_INTERVAL_MS;
            }
            // Example: a tick at now=1000 sets reapDue to 1500 and the wait to 500 ms; a message
            // handled at 1200 leaves the next wait at 300 ms.
            wait = (int)std::min<int64_t>(std::max<int64_t>(reapDue - now, 0), QBFS_REAP_INTERVAL_MS);
        }
        if (w->timerDue >= 0) {
            int64_t left = w->timerDue - brtime__getTicks();
            if (left <= 0) {
                unsigned id = w->timerId;
                w->timerDue = -1;
                // The expired timer is delivered through the procedure as a message from this
                // process, so the sender check passes; continue re-checks the tick and the timer
                // before waiting.
                qbfswindow__proc(w, QBFS_WM_TIMER, id, 0, getpid());
                continue;
            }
            /* Short slices keep a test clock's jumps visible. */
            wait = (int)std::min<int64_t>(std::min<int64_t>(left, 100), wait < 0 ? 100 : wait);
        }
        winmsg_msg m;
        int rc = winmsg__getMessage(w->win, &m, wait);
        // 0 is the quit message; its wparam carries the code given to winmsg__postQuit.
        if (rc == 0)
            return (int)m.wparam;
        // BRERR_AGAIN is a wait that ended with no message.
        if (rc == BRERR_AGAIN)
            continue;
        if (rc < 0)
            return rc;
        int64_t r = qbfswindow__proc(w, m.id, m.wparam, m.lparam, m.sender);
        winmsg__reply(&m, r);
    }
}

int QBFSZeFSEventSink::upref()
{
    // The sink is a static object, so neither count change ever frees it.
    return ++refs_;
}

int QBFSZeFSEventSink::dnref()
{
    return --refs_;
}

int QBFSZeFSEventSink::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>>(this, iid, out);
}

void QBFSZeFSEventSink::setWindow(const winmsg_hwnd &h)
{
    BrMutexGuard g(mu_);
    hwnd_ = h;
    hasWindow_ = true;
}

std::string QBFSZeFSEventSink::screenName()
{
    BrMutexGuard g(mu_);
    return screenName_;
}

int QBFSZeFSEventSink::notifyZeFSAppEvent(int event, unsigned edatatype, void *edata)
{
    if (event == ZEFSAPP_EVENT_SERVICE_ADDED || event == ZEFSAPP_EVENT_SERVICE_REMOVED ||
        event == ZEFSAPP_EVENT_USER) {
        BRASSERT(edatatype == VOTYPE_IID_IVOMAP);
        IVoMap *map = (IVoMap *)edata;
        // A null record ends the event without a post.
        if (!map)
            return 0;
        if (event == ZEFSAPP_EVENT_USER) {
            // The user event only updates the screen name; a record without a screenname keeps the
            // previous one.
            const char *name = map->getString("screenname");
            if (name) {
                BrMutexGuard g(mu_);
                screenName_ = name;
            }
            return 0;
        }
        winmsg_hwnd h;
        {
            // The handle is copied under the lock and posted outside it, so setWindow on another
            // thread cannot change it mid-copy and the post holds no lock.
            BrMutexGuard g(mu_);
            if (!hasWindow_)
                return 0;
            h = hwnd_;
        }
        /* A delivered message carries the reference to the window's thread
         * (qbfswindow__proc adopts it); an undelivered one is released here. */
        VoRef<IVoMap> ref = VoRef<IVoMap>::retain(map);
        int64_t address = (int64_t)(intptr_t)ref.get();
        if (winmsg__post(&h, QBFS_WM_SERVICE_EVENT, (uint64_t)event, address) >= 0)
            ref.release();
        return 0;
    }
    brlog(TAG, BRLOG_WARNING, "Unhandled ZeFSApp Event: 0x%x\n", event);
    return 0;
}

QBFSZeFSEventSink *qbfswindow__eventSink(void)
{
    // A function-local static: one sink per process, built on the first call and never freed.
    static QBFSZeFSEventSink sink;
    return &sink;
}
