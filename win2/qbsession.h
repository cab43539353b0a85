/* The session token in the settings ("valtoken" of the application's key):
 * handed out, stored at sign-in, and removed at sign-out in a way that
 * holds even while another process keeps the store busy past its bound.
 *
 * A sign-out stops handing the token out at once. Before it removes the
 * token it writes the marker QBSESSION_MARKER (an empty file, 0600, synced
 * with its folder) in the store's private folder; the marker goes only
 * once the token is gone. A removal the store refused is tried again on the
 * thread "SIGNOUT" (each try waits for the store up to its bound, then at
 * most QBSESSION_RETRY_MS until the next), so it is done as soon as the
 * store is free; one the program did not live to finish is done by the
 * next start (qbsession__start), before anything reads the token. Until
 * then the sign-out is pending: the token is handed out to nobody, and
 * the sign-in page says the sign-out is not finished.
 *
 * A sign-in while a sign-out is pending ends it once the new token is
 * written (it replaces the old one); until then the old token is still
 * removed.
 *
 * Threads: any thread; one lock of the module's own, held across each
 * write of "valtoken" (so a removal tried again never lands after a
 * sign-in's write) and taken after no other lock of the caller. */
#ifndef WIN2_QBSESSION_H
#define WIN2_QBSESSION_H

#include <string>

#include "core/voproperties.h"

#define QBSESSION_TOKEN_NAME "valtoken"
#define QBSESSION_MARKER "signout-pending" /* in the store's folder */
#define QBSESSION_RETRY_MS 1000            /* between the tries of a refused removal */

/* At start, with the application's settings: a sign-out left pending by
 * an earlier run is finished now (the settings are kept until it is). 0 when none was
 * pending or it is done; the store's failure when it is still pending
 * (tried again on the thread). */
int qbsession__start(VoProperties *props);

/* The token stored in `props` into `out`: its length; BRERR_NOENT when
 * there is none, none may be handed out (a sign-out is pending), or `props`
 * is NULL; the store's failure otherwise. */
int qbsession__token(VoProperties *props, std::string *out);

/* Stores `token` at sign-in: 0, or the store's failure. A pending sign-out
 * ends when the write succeeds. */
int qbsession__signIn(VoProperties *props, const char *token);

/* Signs out of `props` (kept until the removal is done): no token is handed out
 * from now on. 0 when the token is gone
 * (or there was none); BRERR_IO when the marker could not be written (the
 * removal is tried all the same); the store's failure (such as BRERR_BUSY)
 * when the removal is pending and tried again. */
int qbsession__signOut(VoProperties *props);

/* 1 while a sign-out is pending, else 0. */
int qbsession__signOutPending();

/* The end of the program: stops the retries (waiting for the one under
 * way) and forgets the settings. A pending sign-out keeps its marker for
 * the next start. */
void qbsession__stop();

#endif
