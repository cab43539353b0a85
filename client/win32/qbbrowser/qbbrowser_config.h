/* qbbrowserconfig: shows and changes the backup application's settings
 * (key "SOFTWARE\Quillbox\browser" of the per-user store), so nobody edits
 * the store by hand:
 *   qbbrowserconfig list                 every setting (the token as "(stored)")
 *   qbbrowserconfig get NAME             one value
 *   qbbrowserconfig set NAME VALUE       checks and stores a value ("unset"
 *                                        removes it)
 *   qbbrowserconfig unset NAME           removes a value
 *   qbbrowserconfig token                the session token, from standard input
 * Only the settings a user sets are taken ("svcurl", "svcurlsecure",
 * "logseverity", "testlang") and the session token, which is never printed.
 * The commands, exit codes and checks are those of every settings command
 * (client/win32/qbfs/settingscmd.h); this module holds the application's table.
 * Main thread. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_CONFIG_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_CONFIG_H

#include <stdio.h>

/* The command with its arguments (argv[0] is the program); `in` is the
 * descriptor read by "token". The exit code. */
int qbbrowserconfig__main(int argc, char **argv, int in, FILE *out, FILE *err);

#endif
