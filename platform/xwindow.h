/* The program's own watch of the X display: which process shows which
 * top-level window, when a process's last window goes away, and keeping a
 * dialog of another process above the window it belongs to.
 *
 * The browsers our windows run in and the folder dialog (zenity) are
 * processes of their own, so the program learns of their windows from the
 * X server, as the desktop does: the window manager's list of its clients
 * (_NET_CLIENT_LIST on the root window), each client's process
 * (_NET_WM_PID). The list is read again each time the window manager
 * changes it (a PropertyNotify on the root). One rule finds a process's
 * window: the first client of that process in the list.
 *
 * - A process that had a window in the list and has none in a later one
 *   is reported to `gone`: its window was closed or destroyed (by the
 *   window manager, `xdotool windowclose`, or the process hid it). The
 *   watch does not know which; the owner decides what it means.
 * - xwindow__nameClass: every client of the given WM_CLASS class is given
 *   the given instance name. The browser names its app windows' instance
 *   after their first address and only their class after its command line;
 *   the desktop groups windows and matches launchers by both. The name is
 *   given as the window enters the list (the window manager has it mapped
 *   by then, so the window manager read the browser's; desktops follow the
 *   property's change).
 * - xwindow__watch: every window process `pid` shows from then on is made
 *   transient for (WM_TRANSIENT_FOR) the owner window, told by its id or,
 *   when that is 0 or gone, by the owner's process (its window as the rule
 *   above finds it, once it has one), so the window manager keeps it above
 *   its owner. At most XWINDOW_WATCHED_MAX processes are watched.
 *
 * Without a window manager that keeps the list, nothing is reported and no
 * owner is found. The connection is xcb's: a request on a window that has
 * gone meanwhile fails alone, with no process-wide error handler.
 *
 * Calls answer 0 or a negative brerr_e code (core/voobj.h); nothing here
 * logs. Threads: one watch belongs to the thread that opened it (the
 * program's main loop); `gone` runs inside xwindow__process.
 *
 * A read of the list is a few round trips to the X server, made by the
 * loop when the list changed. */
#ifndef PLATFORM_XWINDOW_H
#define PLATFORM_XWINDOW_H

#define XWINDOW_CLIENTS_MAX 1024 /* clients of the window manager's list read */
#define XWINDOW_WATCHED_MAX 16   /* processes whose windows are kept above an owner */
#define XWINDOW_CLASS_MAX 128    /* bytes of a WM_CLASS read or given */

struct xwindow_s;

/* Told, inside xwindow__process, that process `pid` shows no window any
 * more. */
typedef void (*xwindow_gone_fn)(void *user, int pid);

/* Connects to the display of DISPLAY and reads the list once. 0 and the
 * watch; BRERR_UNSUPPORTED without DISPLAY; BRERR_NOCONN when the
 * display cannot be reached; BRERR_NOMEM. `gone` may be NULL. */
int xwindow__open(xwindow_s **out, xwindow_gone_fn gone, void *user);
/* Disconnects and frees. NULL allowed. */
void xwindow__close(xwindow_s *x);

/* The descriptor the loop polls for reading. */
int xwindow__fd(const xwindow_s *x);
/* Takes what the X server sent without blocking; when the list changed,
 * reads it again, reports the processes whose last window went, and keeps
 * the watched processes' new windows above their owners. 0;
 * BRERR_CONNRESET once the display has gone (the watch is then useless). */
int xwindow__process(xwindow_s *x);

/* The window of process `pid` in the last list read, 0 when it has none. */
unsigned long xwindow__windowOf(const xwindow_s *x, int pid);

/* Gives every client whose WM_CLASS class is `cls` the instance name
 * `instance` (WM_CLASS "instance", "cls"), from the next pass on; a window
 * already shown is named at once. Naming again replaces the rule. 0;
 * BRERR_INVAL for an empty name or class, or both together over
 * XWINDOW_CLASS_MAX bytes (with their NULs). */
int xwindow__nameClass(xwindow_s *x, const char *cls, const char *instance);

/* Keeps the windows of process `pid` above `transientFor` (a window id;
 * 0 when not known) or, failing that, above the window of process
 * `transientForPid` (0: none), from the next pass on; a window already
 * shown is taken at once. Watching `pid` again replaces its owner. 0;
 * BRERR_INVAL for a pid <= 0 or no owner at all; BRERR_NOSPACE past
 * XWINDOW_WATCHED_MAX. */
int xwindow__watch(xwindow_s *x, int pid, unsigned long transientFor, int transientForPid);
/* Stops watching `pid` (its dialog ended). Nothing when not watched. */
void xwindow__forget(xwindow_s *x, int pid);

#endif
