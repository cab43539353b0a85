/* The partner-edition login (log tag "ORVEL"): one JSON POST of the user's
 * name and password to the partner's login service, run on the
 * application's thread pool; the answer is kept as text for the page, which
 * fetches it later and interprets it itself.
 *
 * Threads: start and fetch run on the main thread, the login on a pool
 * thread. The busy counter (1 while a login is queued or running) keeps them
 * apart: while it is 1 the credentials are not replaced and the response is
 * not read. The password is kept only in memory, wiped when replaced, and
 * never logged; the request body is built with JSON escaping, so a name
 * cannot add or change fields. */
#ifndef WIN2_ORVELLOGIN_H
#define WIN2_ORVELLOGIN_H

#include "core/brthreadpool.h"
#include "core/vostr.h"

/* The partner's login endpoint when none is set. The password travels only
 * over TLS to it. */
#define ORVEL_LOGIN_URL "https://login.orvelcloud.com/OrvelCloud/LogIn"
#define ORVEL_LOGIN_PATH "/OrvelCloud/LogIn"
/* Longest request body (bytes, without the terminator). */
#define ORVEL_BODY_MAX 4095
/* Longest response body kept (bytes). */
#define ORVEL_RESPONSE_MAX 65536
/* Longest host name of the endpoint (bytes). */
#define ORVEL_HOST_MAX 63
/* Settings (the process-wide settings store) naming the application at the
 * partner: the AppID and AppPassword headers and the "AppID" and
 * "AppPassword" fields of the body. Absent (or longer than
 * ORVEL_APPVALUE_MAX bytes), each takes its built-in default. The passwords
 * never reach a log line. */
#define ORVEL_SETTING_APPID "orvelappid"
#define ORVEL_SETTING_APPPASSWORD "orvelapppassword"
#define ORVEL_SETTING_BODY_APPID "orvelbodyappid"
#define ORVEL_SETTING_BODY_APPPASSWORD "orvelbodyapppassword"
#define ORVEL_APPVALUE_MAX 511
/* Connect, read and write time-outs (ms). */
#define ORVEL_TIMEOUT_MS 30000

/* Replaces the endpoint URL (NULL: the built-in one). 0, or BRERR_INVAL for a URL
 * that does not split into scheme, host and path. */
int orvellogin__setEndpoint(const char *url);

/* Starts a login with the texts (UTF-8) when none runs: the previous
 * credentials and response are dropped and the job is queued on `pool`.
 * 0 when queued; BRERR_BUSY when a login is running (nothing changes); BRERR_INVAL for a
 * NULL text or pool; the pool's code when it refused the job (the login is
 * then not pending). */
int startOrvelLogin(brthreadpool_s *pool, const char *user, const char *password);

/* The response text of the last login (a new reference), or NULL before
 * any login and while one runs. A failed login answers its HTTP status as
 * decimal text, or "-1" when no status was read. */
IVoStr *getOrvelLoginResponse(void);

/* 1 while a login is queued or running. */
int orvellogin__isBusy(void);

/* The pool job: orvelLogin with the kept credentials, then the busy
 * counter goes back to 0. */
void orvelLoginWorker(void *arg);

/* The request itself, on the calling thread: keeps the response text and
 * answers the HTTP status, or a negative code (then the response text is
 * "-1", or the status when one was read). */
int orvelLogin(const char *user, const char *password);

/* Writes `text` as the inside of a JSON string: '"', '\' and control bytes
 * escaped, other bytes as they are. The length written (without the
 * terminator), or BRERR_NOSPACE when it does not fit `size`. */
int orvellogin__jsonEscape(const char *text, char *buf, int size);

#endif
