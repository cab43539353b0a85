/* The service folder watcher: watches a folder of the storage service (a
 * product URI) through the change events its file system reports, reduces
 * the changed files (a folder's change covers what lies inside it; too many
 * changes become one change of the watched root) and hands them to the
 * sinks once ZEFSEVENT_SETTLE_MS have passed without a further change.
 *
 * Events arrive on the file system's threads and take only the watcher's
 * lock. One shared thread, "FSEVENT", fetches the changed files, reduces
 * them and delivers every watcher's batch with no lock held. The shared
 * list of watchers (one reference each) has its own lock, label
 * "zefsevent_vfs:659", taken before any watcher's lock; the list, its lock
 * and the thread are made by the first watcher and live until the process
 * ends.
 *
 * A watcher needs the root object (vfs/voroot.h) and its file system for
 * the URI's device and service, and that file system's change-event
 * registry; without them no watcher is made. */
#ifndef CLIENT_ZEIMPORT_ZEFSEVENT_VFS_H
#define CLIENT_ZEIMPORT_ZEFSEVENT_VFS_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "client/zeimport/zefsevent.h"
#include "net/voqburi.h"
#include "vfs/vovfsgeneric.h"

/* Kinds of a file-system change event; a watcher looks only at these. */
#define VOVFS_EVENT_CREATED 0x01u
#define VOVFS_EVENT_CHANGED 0x02u
#define VOVFS_EVENT_DELETED 0x20u
#define ZEFSEVENT_VFS_KINDS (VOVFS_EVENT_CREATED | VOVFS_EVENT_CHANGED | VOVFS_EVENT_DELETED)

#define ZEFSEVENT_VFS_MAX_PENDING 255  /* more pending events become one root event */
#define ZEFSEVENT_VFS_MAX_URIS 4096    /* changed files held before the root is evented */
#define ZEFSEVENT_VFS_MAX_DEPTH 256    /* parents walked up from a changed file */

#ifndef ZEFSEVENT_SETTLE_MS
#define ZEFSEVENT_SETTLE_MS 30000
#endif

/* One change reported by a file system: kind bits and the changed file's
 * ID (the reporter's; read only during the call). */
struct VoVFSEvent {
    unsigned kind;
    const char *fileID;
};

struct IVoVFSEventListenerExt : IVoObj {
    /* Called on a thread of the file system; must not block. */
    virtual int onVFSEvent(const VoVFSEvent *event) = 0;
};

/* Answered by a file system under VOTYPE_IID_IVOVFSEVENTREGISTRY. The
 * registry holds one reference to every listener it lists. */
struct IVoVFSEventRegistry : IVoObj {
    virtual int addListener(IVoVFSEventListenerExt *listener) = 0;
    /* 0, or BRERR_NOENT when the listener is not listed. */
    virtual int removeListener(IVoVFSEventListenerExt *listener) = 0;
};

class ZeFSEventerVFS final : public ZeFSEventer, public IVoVFSEventListenerExt {
public:
    /* A reduced change waiting for delivery. */
    struct Pending {
        VoRef<IZeFSEvent> event;
        std::string id;                     /* the file's ID */
        std::vector<std::string> ancestors; /* its parents' IDs up to the root */
    };

    /* Made by ZeFSEventerVFS__new. */
    ZeFSEventerVFS() = default;
    int upref() override { return ZeFSEventer::upref(); }
    /* When only the shared list and the event registry still hold the
     * watcher, it unregisters and leaves the list, which ends it. */
    int dnref() override;
    /* IVoObj gives the watcher face; the listener face by its own id is not
     * asked for (the registry is handed it directly). */
    int getifc(unsigned iid, void **out) override { return ZeFSEventer::getifc(iid, out); }
    int onVFSEvent(const VoVFSEvent *event) override;
    ~ZeFSEventerVFS() override;

    /* Reduces one changed file (NULL: the root) into the pending events;
     * runs on the "FSEVENT" thread and fetches files from the service. */
    void coalesce(IVoQBURI *uri);
    /* Monotonic ms of the latest change not yet delivered, 0 when none. */
    int64_t lastEvent();
    /* How many events are pending and whether the root is evented. */
    int pendingCount();
    bool rootEvented();

private:
    friend int ZeFSEventerVFS__new(IZeFSEventer **out, IVoURI *uri, int flags);
    friend void *zefsevent__vfsThread(void *);
    void eventRoot();                      /* under lock_ */
    int walk(IVoMetadataFile *file, std::vector<std::string> *ancestors);
    /* Hands one batch to the sinks with no lock held; `seen` is the last
     * event the batch was made for. */
    void deliver(std::vector<Pending> &batch, int64_t seen);

    VoRef<IVoVFS> vfs_;
    VoRef<IVoVFSEventRegistry> events_;
    std::string rootID_;               /* the root's file ID, "0" when none */
    std::string rootText_;
    int64_t lastEvent_ = 0;            /* guarded by lock_, like the rest */
    std::set<std::string> *uris_ = nullptr; /* changed file IDs, made on first use */
    bool overflow_ = false;            /* more changes came than uris_ holds */
    bool eventRoot_ = false;
    std::vector<Pending> pending_;
    bool registered_ = false;
    int closing_ = 0;                  /* interlocked: 1 once leaving */
};

/* 0 and a new watcher for a product URI naming a service folder; BRERR_INVAL
 * without a product URI; without the root object, its file system for the
 * URI's device and service or that file system's event registry, their
 * error (BRERR_NOENT when no root object is installed, BRERR_NOTIMPL when a part answers
 * nothing); BRERR_NOMEM. */
int ZeFSEventerVFS__new(IZeFSEventer **out, IVoURI *uri, int flags);

/* Asks the "FSEVENT" thread of the service watchers for one full round
 * (changes reduced, settled batches delivered) that starts after this call
 * and waits for its end at most `timeoutMs`: 0, BRERR_TIMEDOUT on time-out, BRERR_BADSTATE when
 * no watcher was ever made. */
int zefsevent__vfsKick(int timeoutMs);

#endif
