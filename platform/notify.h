/* Desktop notifications: the balloon the tray icon shows.
 *
 * A notification goes to the desktop's org.freedesktop.Notifications
 * server with a title, a text, a time-out and optionally the "default"
 * action (what a click on the notification does). The server's
 * ActionInvoked for that action calls the `clicked` callback with the tag
 * the caller gave the notification; its NotificationClosed calls `closed`.
 * Only signals from the server that took the notification count.
 *
 * Texts are plain UTF-8; servers that read markup in the text see '<' and
 * '&' as markup, so callers keep them out. At most NOTIFY_FOLLOW_MAX
 * notifications are followed at once: showing one more forgets the oldest
 * (its click then calls nothing).
 *
 * Threads: everything runs on the thread that owns the dbusconn
 * (platform/dbusconn.h); the callbacks run inside dbusconn__process and may
 * show further notifications, but not close the notifier. Calls answer 0 or
 * a positive value, or a negative brerr_e code (core/voobj.h); nothing here
 * logs. */
#ifndef PLATFORM_NOTIFY_H
#define PLATFORM_NOTIFY_H

#include <stdint.h>

#include "platform/dbusconn.h"

#define NOTIFY_TITLE_MAX 255 /* bytes of a title or an action's label */
#define NOTIFY_TEXT_MAX 1023 /* bytes of a text */
#define NOTIFY_FOLLOW_MAX 16 /* notifications followed for their click and close */

/* Why a notification went away (the server's reasons, and ours). */
#define NOTIFY_CLOSED_REFUSED 0   /* the server answered the request with an error */
#define NOTIFY_CLOSED_EXPIRED 1   /* its time ran out */
#define NOTIFY_CLOSED_DISMISSED 2 /* the user closed it */
#define NOTIFY_CLOSED_CALLED 3    /* closed on request */
#define NOTIFY_CLOSED_OTHER 4     /* any other reason the server gives */

struct notify_message {
    const char *title;       /* UTF-8, 1 to NOTIFY_TITLE_MAX bytes */
    const char *text;        /* UTF-8, at most NOTIFY_TEXT_MAX bytes */
    int timeout_ms;          /* -1 the server's choice, 0 until dismissed */
    const char *clickLabel;  /* label of the "default" action; NULL for no action */
    uint64_t tag;            /* handed back to the callbacks */
};

struct notify_callbacks {
    /* The notification's "default" action was invoked (it was clicked). */
    void (*clicked)(void *user, uint64_t tag);
    /* It went away, for the NOTIFY_CLOSED_* reason. */
    void (*closed)(void *user, uint64_t tag, int reason);
    void *user;
};

struct notify_s;

/* A notifier on `conn` that names itself `appName` (UTF-8, at most
 * NOTIFY_TITLE_MAX bytes) to the server. 0; BRERR_INVAL; BRERR_IO when the
 * bus refuses the signal match; BRERR_NOMEM. */
int notify__open(notify_s **out, dbusconn_s *conn, const char *appName,
                 const notify_callbacks *cb);
/* Stops following its notifications (they stay on screen). NULL allowed. */
int notify__close(notify_s *n);

/* Sends a notification; the server's answer arrives in dbusconn__process
 * (a refusal calls `closed` with NOTIFY_CLOSED_REFUSED). 0 when sent;
 * BRERR_NOENT when no notification server runs on the bus and none can be
 * started; BRERR_INVAL for a missing or oversized text, invalid UTF-8 or a
 * time-out below -1; BRERR_IO when the bus does not answer. */
int notify__show(notify_s *n, const notify_message *msg);

#endif
