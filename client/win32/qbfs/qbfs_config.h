/* The settings command of the drive program, `qbfsconfig`: shows and
 * changes the values of the settings key "SOFTWARE\Quillbox\qbfs" (the
 * service's address, the session token, the multi-drive choice, the log
 * level ...) without touching the store's database by hand.
 *
 *   qbfsconfig list                  every setting and its value
 *   qbfsconfig get NAME              one value (exit 1 when unset)
 *   qbfsconfig set NAME VALUE        checks and stores a value ("unset"
 *                                    removes it)
 *   qbfsconfig unset NAME            removes a value (the default applies)
 *   qbfsconfig token                 reads the session token from standard
 *                                    input and stores it
 *
 * Only the settings listed by "list" are taken, so a mistyped name fails
 * instead of storing something nothing reads. The session token never
 * comes from the command line (other users can read it there) and is never
 * printed: "list" and "get" only say whether one is stored.
 *
 * Exit codes: 0 done; 1 the store refused, a value is unset or invalid;
 * 2 a usage error. Messages go to `err`, results to `out`. Runs on the
 * caller's thread; a drive program that runs already reads the new values
 * at its next start. The commands are those of every settings command
 * (client/win32/qbfs/settingscmd.h); this module holds the drive program's table. */
#ifndef CLIENT_WIN32_QBFS_QBFS_CONFIG_H
#define CLIENT_WIN32_QBFS_QBFS_CONFIG_H

#include <stdio.h>

/* The command with its arguments (argv[0] is the program); `in` is the
 * descriptor read by "token". The exit code. */
int qbfsconfig__main(int argc, char **argv, int in, FILE *out, FILE *err);

/* Checks a value for a known setting: 0; BRERR_NOENT for an unknown name (or one
 * that is not set here, such as "valtoken"); BRERR_INVAL for a bad value, with the
 * reason in `why` (a static text). */
int qbfsconfig__check(const char *name, const char *value, const char **why);

#endif
