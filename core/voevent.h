/* The process-wide publish/subscribe bus.
 *
 * A post names a dotted domain (an IVoStr) and carries an optional value and
 * source object. It reaches every listener whose domain equals the posted one
 * or is a dotted prefix of it ("vfs.file" and "vfs" receive
 * "vfs.file.created"; "vfs.fil" does not), and every listener added without
 * a domain. Synchronous listeners run on the posting thread (or on the bus's
 * thread for deferred posts); the others run one at a time on the bus's own
 * thread "EVT", in the order of posting, fed through a queue of
 * VOEVENT_QUEUE_SIZE posts. Listeners are always called without the bus's
 * lock held, so a listener may post again. Any thread may post and add
 * listeners. */
#ifndef CORE_VOEVENT_H
#define CORE_VOEVENT_H

#include "core/voobj.h"
#include "core/vostr.h"

#define VOEVENT_QUEUE_SIZE 128

/* Flags of a listener. */
#define VOEVENT_LISTEN_SYNC 0x1 /* run on the posting thread */
/* Flags of a post. */
#define VOEVENT_POST_DEFER 0x1 /* synchronous listeners run on "EVT" too */

/* A listener: the bus calls handleEvent with the post's flags, domain,
 * value and source (each may be NULL and is only borrowed for the call). */
struct IVoEventListener : IVoObj {
    virtual int handleEvent(int flags, IVoStr *domain, IVoObj *value, IVoObj *source) = 0;
};

/* The domains the system uses. Static objects: counting them does nothing. */
extern VoStrStatic VOEVENT_PROPERTY_CHANGED;   /* "core.property.changed" */
extern VoStrStatic VOEVENT_SETTINGS_RESET;     /* "voplex.settings.reset" */
extern VoStrStatic VOEVENT_VFS_FILE_CREATED;   /* "vfs.file.created" */
extern VoStrStatic VOEVENT_VFS_FILE_UPDATED;   /* "vfs.file.updated" */
extern VoStrStatic VOEVENT_VFS_FILE_DELETED;   /* "vfs.file.deleted" */
extern VoStrStatic VOEVENT_VFS_RESOURCE_CREATED; /* "vfs.resource.created" */
extern VoStrStatic VOEVENT_VFS_RESOURCE_UPDATED; /* "vfs.resource.updated" */
extern VoStrStatic VOEVENT_VFS_RESOURCE_DELETED; /* "vfs.resource.deleted" */

/* Creates the bus and its thread "EVT" when there is none; 0 (also when it
 * already runs), or the error of a part that could not be made. */
int voevent__init(void);
/* Stops the bus: listeners are released, the thread ends after the posts
 * queued before the stop; posts still on their way are dropped with their
 * references released. 0, or BRERR_BADSTATE when there is no bus. After it, posts and
 * additions answer BRERR_BADSTATE until the next voevent__init. */
int voevent__shutdown(void);

/* Adds a listener on `domain` (referenced; NULL: every domain) that holds a
 * reference to `listener` until the bus stops. 0; BRERR_BADSTATE without bus; BRERR_INVAL for a
 * NULL listener; BRERR_NOMEM when memory runs out. */
int voevent__addListener(IVoStr *domain, IVoEventListener *listener, int flags);
int voevent__addListenerAll(IVoEventListener *listener, int flags);
/* Listeners cannot be removed: BRERR_NOENT, or BRERR_BADSTATE without bus. */
int voevent__removeListener(IVoStr *domain, IVoEventListener *listener);
int voevent__removeListenerAll(IVoEventListener *listener);

/* Posts an event. 0; BRERR_BADSTATE without bus; BRERR_UNSPECIFIED when the
 * queue of the bus thread is full (logged as "--- EVENT QUEUE OVERFLOW! ---";
 * nothing is kept). A post that no listener of the bus thread wants is
 * logged at BRLOG_VERBOSE3 and answers 0. */
int voevent__post(int flags, IVoStr *domain, IVoObj *value, IVoObj *source);

#endif
