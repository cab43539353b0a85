/* The Drive program's start-up, mount and end (log tag "QBFS"): reads the
 * command line, keeps one parent instance per user, sets up the settings
 * and the log, chooses a free drive letter, initialises TLS and the
 * file-system core, creates the window, creates the core for the chosen
 * view (with the event sink in the parent states), mounts it through the
 * drive binding with the callbacks of qbfs_fsops.h (a multi-drive parent
 * mounts nothing and runs one child process per service instead), runs
 * the window's loop and takes everything down in order.
 *
 * Every failure to start is said on standard error ("qbfs: ..."); a
 * mounted drive is announced on standard output ("qbfs: VIEW mounted on
 * FOLDER"). Exit codes: 0 normal end or an acting option; 1 for an unknown
 * short option, an unreadable token, a second parent instance, a failed
 * core initialisation, or a parent whose last mount failed (it keeps
 * running without a drive until told to quit); a child state (3-6) whose
 * mount failed exits at once with the failure (a negative number, seen by
 * the parent modulo 256).
 *
 * Threads: everything here runs on the main thread, which owns the window,
 * the mount and the child table; the binding's workers run the callbacks
 * while a mount exists; the core's thread hands service events to the
 * window through the event sink. The process ends its loop on SIGTERM,
 * SIGINT or SIGHUP (the end of the session) as on QBFS_WM_QUIT. */
#ifndef CLIENT_WIN32_QBFS_QBFS_STARTUP_H
#define CLIENT_WIN32_QBFS_QBFS_STARTUP_H

#include "client/win32/qbfs/qbfs_cmdline.h"
#include "platform/dokanze.h"

/* The program's entry: the exit code. */
int qbfs__main(int argc, char **argv);

/* The options record handed to the binding for the letter, thread count
 * and debug flag (0x8 always set, 0x1 with debug). */
DOKAN_OPTIONS qbfs__dokanOptions(int letter, uint16_t threads, int debug);

#endif
