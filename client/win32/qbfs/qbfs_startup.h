/* The Drive program's start-up, mount and end (log tag "QBFS"): reads the
 * command line, keeps one parent instance per user, sets up the settings
 * and the log, initialises TLS and the file-system core, creates the core
 * for the chosen view, mounts it through the drive binding with the
 * callbacks of qbfs_fsops.h, waits for the end and takes everything down
 * in order.
 *
 * Exit codes: 0 normal end or an acting option; 1 for an unknown short
 * option, an unreadable token, a second parent instance or a failed core
 * initialisation; a child state (3-6) whose mount failed exits with the
 * binding's status (a negative number, seen by the parent modulo 256).
 *
 * Threads: everything here runs on the main thread; the binding's workers
 * run the callbacks while a mount exists. The process ends its wait on
 * SIGTERM, SIGINT or SIGHUP (the end of the session). */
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
