/* qbbrowserconfig: shows and changes the backup application's settings
 * (key "SOFTWARE\Quillbox\browser" of the per-user store), so nobody edits
 * the store by hand:
 *   qbbrowserconfig set svcurl http://127.0.0.1:8080/svc/api
 *   qbbrowserconfig unset svcurl
 *   qbbrowserconfig get svcurl
 * Only the settings a user sets are taken ("svcurl", "svcurlsecure",
 * "logseverity", "testlang"); the session token is the application's own.
 * Exit codes: 0, 1 for a failure (said on standard error), 2 for a usage
 * error. Main thread. */
#ifndef CLIENT_WIN32_QBBROWSER_QBBROWSER_CONFIG_H
#define CLIENT_WIN32_QBBROWSER_QBBROWSER_CONFIG_H

#include <stdio.h>

int qbbrowserconfig__main(int argc, char **argv, FILE *out, FILE *err);

#endif
