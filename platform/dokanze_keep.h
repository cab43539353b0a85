/* The keep-alive mount of the drive binding: a mount that goes when the
 * mounting process ends for any reason, SIGKILL included.
 *
 * The system's FUSE mount helper (fusermount3) makes the mount with its
 * auto_unmount option and then waits for its end of a socket pair to read
 * end-of-file; it then unmounts if the mount's connection is dead (an open
 * of the mount folder fails with ENOTCONN). The binding holds the other end,
 * close-on-exec, so no program it or its process spawns keeps the helper
 * waiting.
 *
 * That check is fragile when the process is killed. Its files are released
 * one after the other, and the socket can close before the FUSE device:
 * the helper's open then meets a connection not yet aborted (ECONNABORTED,
 * not ENOTCONN) and it leaves the dead mount behind. And it finds the mount
 * by its place in the mount table, which other mounts and unmounts made at
 * the same moment shift. So a watcher process holds the socket too and
 * waits until the mounting process has ended entirely (its pidfd reads as
 * ready only after all its files, the device among them, are released);
 * it then detaches the mount itself and only then lets the helper go.
 *
 * Threads: these run on the thread that starts or stops the drive. */
#ifndef PLATFORM_DOKANZE_KEEP_H
#define PLATFORM_DOKANZE_KEEP_H

#include <sys/types.h>

namespace dokanze {

struct KeepAlive {
    int comm = -1;      /* this process's end of the helper's socket */
    pid_t helper = -1;  /* the mount helper, waiting on the socket */
    pid_t watcher = -1; /* holds the socket until this process has ended */
};

/* Mounts `mountpoint` through the helper with the mount options `opts`.
 * Returns the FUSE device (close-on-exec, the caller's to close), or -1 (no
 * descriptor) when the helper is missing or refused the mount (the reason
 * goes to the debug-text sink); `k` then holds nothing. */
int keepMount(const char *mountpoint, const char *opts, KeepAlive *k);

/* Ends the watcher, detaches the mount on `mountpoint` lazily, unless the
 * connection of `dev` is already gone (unmounted from outside or aborted),
 * and closes the device `dev` while keeping its number (it then names
 * /dev/null), so its owner still closes it once. */
void keepDetach(KeepAlive *k, const char *mountpoint, int dev);

/* After the device is closed: ends the watcher if still there and closes
 * the socket, so the helper ends; reaps both. */
void keepRelease(KeepAlive *k);

} // namespace dokanze

#endif
