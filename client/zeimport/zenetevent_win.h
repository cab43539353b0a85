/* The platform network watcher: each watcher listens to the kernel's
 * routing notices (platform/netlink.h); one shared thread, "NETEVENT",
 * waits on every watcher's listener and tells a watcher's sinks about a
 * change once 10000 ms have passed without a further change.
 *
 * At most ZENETEVENT_MAX_WATCHERS watchers hold a slot of the shared table
 * (lock label "zenetevent_win:255", taken before any watcher's own lock);
 * a watcher made when the table is full exists but never reports. The
 * shared lock and the thread are made by the first watcher and live until
 * the process ends. Network availability is worked out from the kernel's
 * link and address lists: this platform has no network-location lookup. */
#ifndef CLIENT_ZEIMPORT_ZENETEVENT_WIN_H
#define CLIENT_ZEIMPORT_ZENETEVENT_WIN_H

#include <stdint.h>

#include "client/zeimport/zenetevent.h"
#include "platform/netlink.h"

#define ZENETEVENT_MAX_WATCHERS 64
#define ZENETEVENT_SETTLE_MS 10000 /* quiet time before a change is reported */

class ZeNetEventerWin final : public ZeNetEventer {
public:
    /* Made by ZeNetEventer__new. */
    ZeNetEventerWin() = default;
    int isNetworkAvailable() override;
    ~ZeNetEventerWin() override;

    /* Monotonic ms of the latest change not yet reported, 0 when none is
     * pending. Read under the shared lock. */
    int64_t lastChange();
    /* Whether the watcher holds a slot (and so may report). */
    bool watching() const { return listener_ != nullptr; }

private:
    friend int ZeNetEventer__new(IZeNetEventer **out, int flags);
    friend void *zenetevent__winThread(void *);

    brnetlink_s *listener_ = nullptr; /* handed to the slot table */
    int64_t lastChange_ = 0;
};

/* Asks the "NETEVENT" thread for one full round (settled watchers told,
 * listeners read) that starts after this call, and waits for its end at
 * most `timeoutMs`: 0, BRERR_TIMEDOUT on time-out, BRERR_BADSTATE when no watcher was ever made. */
int zenetevent__winKick(int timeoutMs);

#endif
