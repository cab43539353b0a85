/* One connection to the user's D-Bus session bus, driven by its owner's
 * main loop.
 *
 * The tray icon (platform/tray.h) and the desktop notifications
 * (platform/notify.h) speak over a connection made here. It has no thread
 * of its own: the owner polls the descriptor dbusconn__pollSet hands out
 * and calls dbusconn__process whenever it wakes; every callback of the
 * modules attached to the connection runs inside dbusconn__process, on that
 * thread. A connection and everything attached to it belong to one thread.
 *
 * The bus is the one DBUS_SESSION_BUS_ADDRESS names, else
 * $XDG_RUNTIME_DIR/bus. Calls answer 0 or a positive count, or a negative
 * brerr_e code (core/voobj.h); nothing here logs. */
#ifndef PLATFORM_DBUSCONN_H
#define PLATFORM_DBUSCONN_H

#include <stddef.h>
#include <stdint.h>

#define DBUSCONN_PROCESS_MAX 64   /* messages one dbusconn__process handles */
#define DBUSCONN_CALL_MS 25000    /* wait for a method call's answer (D-Bus's usual) */

struct dbusconn_s;
typedef struct sd_bus sd_bus;

/* Connects to the session bus. 0 and the connection; BRERR_NOCONN when no
 * session bus can be reached (none named, or its socket refuses);
 * BRERR_NOMEM. */
int dbusconn__open(dbusconn_s **out);
/* Closes the connection. Modules attached to it are closed first by their
 * owner. NULL allowed. */
int dbusconn__close(dbusconn_s *conn);

/* What the owner's poll() waits for: the descriptor, its events and the
 * longest wait in milliseconds (-1 without limit; 0 when work is already
 * queued). BRERR_CONNRESET once the bus went away. */
int dbusconn__pollSet(dbusconn_s *conn, int *fd, short *events, int *timeout_ms);
/* Reads, writes and dispatches what is pending without blocking: at most
 * DBUSCONN_PROCESS_MAX messages (dbusconn__pollSet then answers a zero
 * wait when more are queued). Answers the number handled;
 * BRERR_CONNRESET once the bus went away (the owner then closes everything
 * attached and may open a new connection). */
int dbusconn__process(dbusconn_s *conn);

/* The connection itself, for the modules of this folder built on it. */
sd_bus *dbusconn__bus(dbusconn_s *conn);

/* Whether `s` is text a peer takes: UTF-8 without NUL, at most `max`
 * bytes. Empty text passes unless `nonEmpty`. */
bool dbusconn__validText(const char *s, size_t max, bool nonEmpty);

/* Whether `name` has an owner on the bus or can be started by the bus on
 * first call. 1 or 0; BRERR_IO when the bus does not answer. */
int dbusconn__nameAvailable(sd_bus *bus, const char *name);

#endif
