/* The import task's walk over a service folder (log tag "VFSFTW") and the
 * copy of each service file into the destination through the copy engine
 * (vfs/vovfs2copy.h). The root object's file-system registry (vfs/voroot.h,
 * IVoVFSRoot) gives the file system of the source's device and of the
 * destination's, each presented through the second-generation adapters.
 *
 * The walk behaves like the local directory walk of core/brfs.h: a folder
 * is reported before its contents and, while sending, after them; a
 * callback answer of ZEIMPORTTASK_WALK_STOP ends the walk and
 * ZEIMPORTTASK_WALK_SKIP passes over a folder's contents; a folder at depth
 * ZEIMPORTTASK_MAX_DEPTH is not entered (and is recorded as an error while
 * sending), so a deep or cyclic service tree never outgrows the folder-ID
 * slots or the stack. Paths are built to at most ZEIMPORTWALK_PATH_MAX
 * bytes; a longer one is passed over and recorded. A service file is asked
 * about (shouldTransfer) under a file-map key made from its device, service
 * and file ID, apart from the keys of local paths; one the answer says was
 * sent before (ZEIMPORTTASK_SEND_REPLACE) is copied into the destination's
 * file of that name (VOVFS2COPY_FLAG_REPLACE), which keeps its earlier
 * content when the copy fails.
 *
 * Runs on the task's thread (the queue's); the copy runs there too. The
 * copy tracker is read by the copy only; cancel reaches it through the
 * task's state and cancel flag. */
#ifndef CLIENT_ZEIMPORT_ZEIMPORTWALK_H
#define CLIENT_ZEIMPORT_ZEIMPORTWALK_H

#include "client/zeimport/zeimporttask.h"
#include "vfs/vovfsbase.h"

#define ZEIMPORTWALK_PATH_MAX 4096

/* One service walk: what every level shares. */
struct ZeServiceWalk {
    int pass;               /* ZeImportPass */
    IVoVFS2 *vfs;           /* the source's file system */
    const char *device;     /* the source's device and service */
    const char *service;
    VoRef<IVoVFS2> dstVfs;  /* the destination's, found at the first copy */
};

/* 0 and the file system of one device's service as a second-generation
 * file system (a new reference); BRERR_NOENT without a root object,
 * BRERR_NOTIMPL when the root has no registry, else the registry's
 * failure. */
int zeimportwalk__serviceVFS(const char *device, const char *service, IVoVFS2 **out);

#endif
