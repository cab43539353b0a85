/* The local folder watcher: every watcher's folder tree is watched through
 * one shared watch set (platform/dirwatch.h), and one shared thread,
 * "FSEVENT", tells a watcher's sinks about a change below its root once
 * 30000 ms have passed without a further change there: one event for the
 * root (type 1, the root URI, a folder) per burst of changes.
 *
 * At most ZEFSEVENT_MAX_WATCHERS watchers hold a slot of the shared table
 * (lock label "zefsevent_win:215", taken before any watcher's own lock); a
 * watcher made when the table is full exists but never reports. The shared
 * set holds at most ZEFSEVENT_MAX_FOLDERS watched folders for all watchers
 * together. The shared lock, set and thread are made by the first watcher
 * and live until the process ends. */
#ifndef CLIENT_ZEIMPORT_ZEFSEVENT_WIN_H
#define CLIENT_ZEIMPORT_ZEFSEVENT_WIN_H

#include <stdint.h>

#include "client/zeimport/zefsevent.h"

#define ZEFSEVENT_MAX_WATCHERS 64
#define ZEFSEVENT_MAX_FOLDERS 65536
#define ZEFSEVENT_SETTLE_MS 30000 /* quiet time before a change is reported */

class ZeFSEventerWin final : public ZeFSEventer {
public:
    /* Made by ZeFSEventerWin__new. */
    ZeFSEventerWin() = default;
    ~ZeFSEventerWin() override;

    /* Monotonic ms of the latest change not yet reported, 0 when none is
     * pending. */
    int64_t lastChange();
    /* Whether the watcher holds a slot (and so may report). */
    bool watching() const { return tree_ > 0; }

private:
    friend int ZeFSEventerWin__new(IZeFSEventer **out, IVoURI *uri, int flags);
    friend void *zefsevent__winThread(void *);

    char *path_ = nullptr; /* the watched folder */
    int tree_ = 0;         /* its tree in the shared set, 0 when none */
    int64_t lastChange_ = 0;
};

/* BRERR_INVAL when the URI is not a "file" URL with a path; otherwise 0 and a new
 * watcher, BRERR_UNSPECIFIED when the folder cannot be stat'ed or watched (logged), BRERR_TOOMANY
 * when watching it would pass the cap on watched folders (logged), or BRERR_NOMEM.
 * A failed creation uses no slot. */
int ZeFSEventerWin__new(IZeFSEventer **out, IVoURI *uri, int flags);

/* Asks the "FSEVENT" thread for one full round (settled watchers told,
 * then every notice queued before this call read) that starts after this
 * call, and waits for its end at most
 * `timeoutMs`: 0, BRERR_TIMEDOUT on time-out, BRERR_BADSTATE when no watcher was ever made. */
int zefsevent__winKick(int timeoutMs);

#endif
